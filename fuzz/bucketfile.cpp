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
** file where it was.  The render driver's two readers then take the same
** file (from the bucket folder, then as the network cache's
** "bkt%04d%04d.tmp"): each accepts it exactly when it holds the rasters of
** the cell cut to the region, apron included, or the cell lies outside the
** region; the first keeps what it accepts, the second deletes what it read.
*/
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <orvan/bucket.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "fuzz.h"

/* The render driver's readers of the bucket file at path (its bytes at data). */
static void DriverReaders(RenderSettings *s, int32_t row, int32_t col, const char *path, const uint8_t *data,
                          size_t bytes) {
  const int64_t x0 = (int64_t)col * s->bucketWidth, y0 = (int64_t)row * s->bucketHeight;
  const int64_t x1 = x0 + s->bucketWidth - 1, y1 = y0 + s->bucketHeight - 1;
  const int32_t *g = s->region;
  const bool outside = x1 < g[0] || x0 > g[1] || y1 < g[2] || y0 > g[3];
  uint64_t floats = 0;
  for (int i = 0; i < s->outputCount; i++)
    floats += s->outputs[i].components == 3 ? 3 : 1;
  const int64_t w = (x1 < g[1] ? x1 : g[1]) - (x0 > g[0] ? x0 : g[0]) + 3;
  const int64_t h = (y1 < g[3] ? y1 : g[3]) - (y0 > g[2] ? y0 : g[2]) + 3;
  const bool accepted = outside || bytes == 4 * floats * (uint64_t)w * (uint64_t)h;
  RSrvSetTempStateForTest(0, 0, 0);
  RSrvSetFrameStateForTest(s, NULL, NULL, 1.0, 0, 0, NULL, 0, 0);
  if ((BucketReadFromFile(NULL, s, row, col, 1, NULL) == 1) != accepted)
    FuzzFail("the bucket folder's reader accepts exactly a whole bucket");
  if ((access(path, F_OK) == 0) != accepted)
    FuzzFail("the bucket folder's reader keeps what it accepts and only that");
  char cached[2048];
  snprintf(cached, sizeof cached, "%s/bkt%04d%04d.tmp", FuzzScratchFolder(), (int)row, (int)col);
  FuzzWriteFile(cached, data, bytes);
  OrvanNetworkForTest net = {};
  net.cacheFolder = FuzzScratchFolder();
  OrvanSetNetworkForTest(&net);
  const int32_t read = BucketReadToFrame(NULL, row, col, NULL);
  OrvanSetNetworkForTest(NULL);
  RSrvSetFrameStateForTest(NULL, NULL, NULL, 0, 0, 0, NULL, 0, 0);
  if ((read == 1) != accepted)
    FuzzFail("the network cache's reader accepts exactly a whole bucket");
  if (access(cached, F_OK) == 0)
    FuzzFail("the network cache's reader deletes what it read");
  unlink(cached);
}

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
  XFrameBufferDestroy(fb);
  DriverReaders(s, row, col, path, data + 8, size - 8);
  unlink(path);
  return 0;
}
