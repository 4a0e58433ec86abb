/*
** Buckets as sample vectors see them.
**
** Not yet complete: the render jobs store each bucket in its sample
** vectors; until they do, no vector has a bucket.
*/
#include "talmor/rndjob.h"

/* SVGetBucket: not yet complete, null. */
Bucket *SVGetBucket(GV *vector) {
  (void)vector;
  return NULL;
}
