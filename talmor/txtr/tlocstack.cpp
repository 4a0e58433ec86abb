/*
** Texture-locator stacks as texture layers query them.
**
** Not yet complete: the texture-locator unit is not built yet; these least
** forms stand in for its stack queries (see txtr.h): a stack holds no
** locator filter, so it maps nothing and fades nothing.
*/
#include <string.h>

#include "talmor/txtr.h"

/* TLocStackCopy: see txtr.h. */
TLocStack *TLocStackCopy(TLocStack *stack) { return stack ? EvalStackAddRef(stack) : NULL; }

/* TLocStackCountEvaluate: not yet complete, one copy. */
int32_t TLocStackCountEvaluate(TLocStack *stack, XObject evaluator, GV *sample) {
  (void)stack, (void)evaluator, (void)sample;
  return 1;
}

/* TLocStackFalloffEvaluate: not yet complete, no fade. */
double TLocStackFalloffEvaluate(TLocStack *stack, XObject evaluator, GV *sample, int32_t sprite) {
  (void)stack, (void)evaluator, (void)sample, (void)sprite;
  return 0.0;
}

/* TLocStackMapEvaluate: not yet complete, the sample and out are left alone. */
void TLocStackMapEvaluate(TLocStack *stack, XObject evaluator, GV *sample, double out[3], int32_t sprite) {
  (void)stack, (void)evaluator, (void)sample, (void)out, (void)sprite;
}

/* TLocStackSpotEvaluate: not yet complete, no footprint. */
double TLocStackSpotEvaluate(TLocStack *stack, XObject evaluator, GV *sample) {
  (void)stack, (void)evaluator, (void)sample;
  return 0.0;
}

/* TLocStackUVMap: not yet complete, no UV map; the given settings are zero. */
int32_t TLocStackUVMap(TLocStack *stack, const char **name, int32_t tile[2], double wrap[2], int32_t *projType,
                       int32_t *projAxis, double offset[2], double *rotation, int32_t *udim, int32_t *randomMode,
                       double matrix[9]) {
  (void)stack;
  if (name)
    *name = NULL;
  if (tile)
    tile[0] = tile[1] = 0;
  if (wrap)
    wrap[0] = wrap[1] = 0.0;
  if (projType)
    *projType = 0;
  if (projAxis)
    *projAxis = 0;
  if (offset)
    offset[0] = offset[1] = 0.0;
  if (rotation)
    *rotation = 0.0;
  if (udim)
    *udim = 0;
  if (randomMode)
    *randomMode = 0;
  if (matrix)
    memset(matrix, 0, sizeof(double) * 9);
  return 0;
}

/* TLocStackVectorMap: not yet complete, no locator: null and 0. */
int32_t TLocStackVectorMap(TLocStack *stack, const char **name) {
  (void)stack;
  if (name)
    *name = NULL;
  return 0;
}

/* TLocStackAddFilter: see txtr.h.  Not yet complete: the filter goes on as it stands (the
   stack's reuse of an equal filter compares records by identity). */
void TLocStackAddFilter(TLocStack *stack, XObject filter) {
  if (!stack) {
    if (filter)
      XObjectRelease(filter);
    return;
  }
  EvalStackAddFilter(stack, filter);
}

/* UVMapApplyTransform: not yet complete, the coordinates pass unchanged. */
void UVMapApplyTransform(const SVPktTxtrInput *input, const double in[3], double out[3]) {
  (void)input;
  if (in && out && in != out)
    memmove(out, in, sizeof(double) * 3);
}

/* UVMapApplyRepeat: not yet complete, every pair is accepted as it is. */
int32_t UVMapApplyRepeat(const SVPktTxtrInput *input, float uv[2]) {
  (void)input, (void)uv;
  return 1;
}
