/*
** Image stacks (see image.h).
**
** Not yet complete: image stacks, their evaluation through cached filter
** chains and their metrics are still to come; until then a stack
** evaluates to nothing.
*/
#include "image/imageint.h"

Image ImageStackEvaluate(XObject stack, int32_t width, int32_t height, int32_t mode) {
  (void)stack;
  (void)width;
  (void)height;
  (void)mode;
  return NULL;
}
