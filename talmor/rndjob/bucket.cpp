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

static int32_t FindMask(const BucketOutputMasks *list, void *item) {
  for (int32_t i = 0; i < list->count; i++)
    if (list->entry[i].item == item)
      return i;
  return -1;
}

static void PutMask(BucketOutputMasks *list, void *item, float value) {
  int32_t at = FindMask(list, item);
  if (at < 0) {
    if (list->count >= BUCKET_OUTPUT_MASKS)
      return; /* full: dropped */
    at = list->count++;
    list->entry[at].item = item;
  }
  list->entry[at].value = value;
}

/* BucketSetOutputMask: not yet complete, see rndjob.h. */
void BucketSetOutputMask(Bucket *bucket, void *item, float value) {
  if (bucket)
    PutMask(&bucket->outputMasks, item, value);
}

/* BucketMergeOutputMasks: not yet complete, see rndjob.h. */
void BucketMergeOutputMasks(Bucket *bucket, BucketOutputMasks *saved, float weight) {
  if (!bucket || !saved)
    return;
  const BucketOutputMasks *cur = &bucket->outputMasks;
  for (int32_t i = 0; i < cur->count; i++) {
    int32_t at = FindMask(saved, cur->entry[i].item);
    float s = at < 0 ? 0.0f : saved->entry[at].value;
    PutMask(saved, cur->entry[i].item, s + weight * (cur->entry[i].value - s));
  }
}
