// Test support of the render driver: the render settings of a small frame
// and the pixels of its render buffers.
#ifndef ORVAN_TESTS_TESTFRAME_H
#define ORVAN_TESTS_TESTFRAME_H

#include <stdint.h>

#include <brevik/xcom.h>
#include <talmor/rndjob.h>

// Fills settings for a width x height frame of 32-pixel buckets with the whole frame as
// the region and count outputs of the given types, each with neutral finishing, the gamma
// given (its inverse too) and the name and identity "out<i>" and "id<i>".
void FillTestFrame(RenderSettings *settings, int32_t width, int32_t height, int32_t count,
                   const int32_t *types, float gamma);

// The floats of pixel (x, y) of a render buffer (renderBuffer slot 12).
float *RenderBufferPixel(XObject renderBuffer, int32_t x, int32_t y);

#endif
