/*
** SVGetBucket in line, for the shading units of the library on the path every shaded sample
** takes (SVGetBucket is the exported form).
*/
#ifndef TALMOR_BUCKETPACKET_PRIVATE_H
#define TALMOR_BUCKETPACKET_PRIVATE_H

#include "../svec/svecint.h"
#include "talmor/rndjob.h"

/* SVGetBucket in line: at a typed vector's cursor level, the "renderBucket" object at the
   offset its first look-up kept, without the call; any other case, or before the first
   look-up, through it. */
static inline Bucket *SVGetBucketIn(GV *vector) {
  const int32_t at = vector ? __atomic_load_n(&vector->bucketAt, __ATOMIC_RELAXED) : -1;
  if (at < 0 || vector->block.cursorLevel != (int32_t)vector->current)
    return SVGetBucket(vector);
  XObject object = *(XObject *)(vector->block.cursor + at);
  return object && object->instance ? (Bucket *)((XCOMInstance *)object->instance)->data : NULL;
}

#endif
