// The render settings of a small test frame and render-buffer pixels.
#include "testframe.h"

#include <stdio.h>
#include <string.h>

// Sets up the render settings of a small test frame and reads pixels through a render buffer's
// method table.
void FillTestFrame(RenderSettings *s, int32_t width, int32_t height, int32_t count,
                   const int32_t *types, float gamma) {
  s->width = width;
  s->height = height;
  s->bucketWidth = s->bucketHeight = 32;
  // Both ends are inclusive: a 64 x 48 frame gives {0, 63, 0, 47}.
  const int32_t region[4] = {0, width - 1, 0, height - 1};
  memcpy(s->region, region, sizeof region);
  s->outputCount = count;
  for (int32_t i = 0; i < count; i++) {
    RenderOutput *o = &s->outputs[i];
    // Has to precede the assignments, which it could otherwise overwrite.
    RenderOutputInit(o);
    o->type = types[i];
    o->process.enabled = 1;
    o->process.gamma = gamma;
    o->process.invGamma = 1.0f / gamma;
    snprintf(o->name, sizeof o->name, "out%d", i);
    snprintf(o->process.identity, sizeof o->process.identity, "id%d", i);
  }
}

float *RenderBufferPixel(XObject rb, int32_t x, int32_t y) {
  typedef float *(*PixelFn)(XObject, int32_t, int32_t);
  // Slots are untyped, so PixelFn must match the method's real signature.
  return reinterpret_cast<PixelFn>(rb->methods[RENDERBUFFER_SLOT_PIXEL])(rb, x, y);
}
