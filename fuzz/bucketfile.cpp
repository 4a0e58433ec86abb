/*
** Fuzzing harness: bucket files, the buckets of a render written to disk
** and read back into tiles.  The input's first eight bytes describe the
** frame: bucket width and height (1 + byte % 40 each), the bucket row and
** column (byte % 3 each), the filter (byte % 5), the output read (byte %
** output count) and two bytes of outputs' component counts (bits 0-1,
** 2-3, 4-5: 0 to 3 components each, three outputs); the rest is the file.
** The frame is 80 x 70 with a region that cuts the first bucket row and
** column.  Whatever the file holds, the reader answers a code or an image
** of the bucket's size, never crashes, overruns or leaks, and leaves the
** file where it was.
*/
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  static RenderSettings *settings;
  if (!started) {
    FuzzStartup();
    if (!XCOMStartup() || !ExoTypeStartup() || !ImageStartup())
      FuzzFail("the images start");
    RenderSetBucketDir(FuzzScratchFolder());
    RenderWithNestedBucketFiles(0);
    settings = RenderSettingsAllocate();
    started = true;
  }
  if (size < 8)
    return 0;
  RenderSettings *s = settings;
  s->width = 80;
  s->height = 70;
  s->bucketWidth = 1 + data[0] % 40;
  s->bucketHeight = 1 + data[1] % 40;
  const int32_t row = data[2] % 3, col = data[3] % 3;
  s->filter = data[4] % 5;
  s->aaSamples = 1 << (data[4] % 6);
  s->outputCount = 3;
  s->region[0] = 3;
  s->region[1] = 77;
  s->region[2] = 5;
  s->region[3] = 69;
  const uint32_t counts = data[6] | (uint32_t)data[7] << 8;
  for (int i = 0; i < 3; i++)
    s->outputs[i].components = (int32_t)((counts >> (2 * i)) & 3);
  const int32_t output = data[5] % 3;
  if (s->filter == 1 || s->filter == 2)
    RenderSettingsInitWeights(s);
  char name[64], path[2048];
  RenderBucketFileName(name, sizeof name, 0, 0, 0, 0, row, col);
  snprintf(path, sizeof path, "%s/%s", FuzzScratchFolder(), name);
  FuzzWriteFile(path, data + 8, size - 8);
  XFrameBuffer *fb = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
  } else {
    fb = XFrameBufferCreate(s, 80, 70, 0, 0, 0, 0);
    CkptEnd();
  }
  if (!fb)
    FuzzFail("a frame buffer is made");
  Image image = NULL;
  const KxResult code = BucketReadFromFileIntoImage(fb, output, 0, 0, row, col, &image);
  if (code == 0) {
    if (!image || ImageWidth(image) != s->bucketWidth || ImageHeight(image) != s->bucketHeight)
      FuzzFail("a bucket reads as an image of the bucket's size");
    XObjectRelease(image);
  } else if (image) {
    FuzzFail("a failed read hands out no image");
  }
  if (access(path, F_OK) != 0)
    FuzzFail("the bucket file stays on disk");
  unlink(path);
  XFrameBufferDestroy(fb);
  return 0;
}
