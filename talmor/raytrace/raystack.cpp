/*
** The ray stack of a bucket and ray evaluation.
**
** Not yet complete: buckets carry no ray stack yet and there is no
** geometry to trace against.
*/
#include "talmor/raytrace.h"

/* RayPush: not yet complete, no level can be pushed. */
GV *RayPush(Bucket *bucket) {
  (void)bucket;
  return NULL;
}

/* RayPop: not yet complete, nothing to give back. */
void RayPop(Bucket *bucket) { (void)bucket; }

/* RayEvaluate: not yet complete, nothing is hit. */
float RayEvaluate(Bucket *bucket, GV *vector) {
  (void)bucket;
  (void)vector;
  return -1.0f;
}
