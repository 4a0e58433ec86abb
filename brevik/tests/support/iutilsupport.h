// Test support for the image utilities: the unit started with the image
// system, the pixels of MIP levels, the "images" port's edit-end event, and
// small foreign objects: an image stack that answers the metrics path, an
// image with its own levels (the level interface) and a progress monitor.
#ifndef BREVIK_TESTS_IUTILSUPPORT_H
#define BREVIK_TESTS_IUTILSUPPORT_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include <brevik/image.h>
#include <brevik/iutils.h>

// ImageStartup and IUtilStartup (1 when both answered 1); the stop undoes both.
int32_t StartUtilities();
void StopUtilities();

// Every texel of a level of the map, rows top to bottom, four floats each
// (the level built first); its size through w and h.
std::vector<float> LevelTexels(MIPmap *map, int32_t level, int32_t *w, int32_t *h);

// Posts the end of an edit of the image on the "images" port (event 2),
// delivered at once (on another thread than the main one too).
void PostEditEnd(Image image);

// One sample of the map as a vector of four floats.
std::vector<float> Sample(MIPmap *map, double u, double v, double width);

// An image stack whose base node (an object of the test's own) answers its
// metrics path's slot 3 with the metrics held here and makes no pixels.
// Object() hands out the stack (made on first use), its cached metrics
// dropped so that what was set since is read.
struct TestStack {
  TestStack();
  ~TestStack();
  EvalStack *Object();
  ImageMetrics metrics;
  KxResult answer = 0;  // slot 3's result
  std::atomic<int32_t> refs{1};
  XObjectPair pairs[2];  // the filter interface, the metrics path
  char kind[32];
  EvalStack *stack = nullptr;
};

// An image with levels of its own (image and level interfaces, foreign):
// level l is max(w >> l, 1) x max(h >> l, 1); its pixel (x, y) is
// (x / 256, y / 256, l / 16, 1).  With fail set, the level read writes
// 1e30 into every point and answers 0x80000000.  The image interface reads
// level 0.
struct TestLevels {
  TestLevels(int32_t w, int32_t h, int32_t levels);
  ~TestLevels();
  XObject AsImage() { return &pairs[0]; }
  int32_t w, h, levels;
  std::atomic<int32_t> fail{0};
  std::atomic<int32_t> reads{0};
  std::atomic<int32_t> refs{1};
  XObjectPair pairs[2];
};

// A progress monitor (foreign) that counts its total and steps and answers
// 0x80000007 from step number failAt on (0: never).
struct TestMonitor {
  TestMonitor();
  ~TestMonitor();
  XObject Object() { return &pair; }
  uint32_t total = 0;
  uint32_t steps = 0;
  uint32_t failAt = 0;
  std::atomic<int32_t> refs{1};
  XObjectPair pair;
};

#endif
