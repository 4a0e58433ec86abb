// ctest label: thread (also run under ThreadSanitizer)
// Image stacks and the load cache on eight threads at once, frame after
// frame, while the main thread purges and invalidates between the frames:
// every image handed out during a frame holds the pixels asked for, and
// the announcements raised on the workers reach the main thread.
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "mtsupport.h"
#include "stacksupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

struct EditEnds {
  int seen = 0;
  bool offMain = false;
  EditEnds() { GlobalPortAttach(IMAGE_PORT, this, Listen); }
  ~EditEnds() { GlobalPortDetach(IMAGE_PORT, this); }
  static void Listen(void *key, void *, uint32_t event, uint64_t) {
    EditEnds *e = static_cast<EditEnds *>(key);
    if (!MTSysMainThread())
      e->offMain = true;
    if (event == IMAGE_EVENT_EDITEND)
      e->seen++;
  }
};

// 1 when pixel (x, y) of image holds the blue of a base of the seed
// (inverted by a filter when asked): blue is the same in every pixel, so
// it survives the resampling of a cached size into the size asked.
bool Holds(Image image, int32_t x, int32_t y, int32_t seed, bool inverted) {
  float px[4];
  if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px) != 0)
    return false;
  float blue = (float)seed / 255.0f;
  return fabsf(px[2] - (inverted ? 1 - blue : blue)) < 2e-3f && fabsf(px[3] - 1) < 2e-3f;
}

TEST(ImageStackThreads, EightThreadsEvaluateWhileTheMainThreadPurgesBetweenFrames) {
  ScratchDir dir("imgstack-threads");
  std::vector<std::string> files;
  for (int i = 0; i < 3; i++) {
    files.push_back(dir.Path(("f" + std::to_string(i) + ".tga").c_str()));
    Image image = MakeImage(IMAGE_RGBA, 20 + i, 10, RandomPixels(IMAGE_RGBA, (20 + i) * 10, 30 + i));
    ASSERT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, files.back().c_str(), nullptr), 0);
    XObjectRelease(image);
  }
  const int kStacks = 4;
  StackNode bases[kStacks], filters[kStacks];
  EvalStack *stacks[kStacks];
  for (int i = 0; i < kStacks; i++) {
    bases[i].seed = 10 + i;
    bases[i].file = "/threads/base" + std::to_string(i) + ".tga";
    filters[i].filterMode = 1 + i % 3;
    stacks[i] = i % 2 ? MakeStack(&bases[i], &filters[i]) : MakeStack(&bases[i]);
  }
  EditEnds ends;
  std::atomic<int> bad{0}, evaluated{0};
  const int kFrames = 12;
  for (int frame = 0; frame < kFrames; frame++) {
    OnThreads(8, [&](int t) {
      for (int k = 0; k < 6; k++) {
        int i = (t + k) % kStacks;
        int32_t w = 8 + 4 * ((t + k + frame) % 3), h = 6 + 2 * (k % 2);
        Image image = ImageStackEvaluate(stacks[i], w, h, 1);
        evaluated++;
        if (!image || ImageWidth(image) != w || ImageHeight(image) != h ||
            !Holds(image, w - 1, h - 1, bases[i].seed, i % 2 == 1) ||
            !Holds(image, 0, 1, bases[i].seed, i % 2 == 1))
          bad++;
        ImageStackEvaluateFormat(stacks[i], w, h, 2, IMAGE_RGBAFP);
      }
      const std::string &file = files[(t + frame) % files.size()];
      Image loaded = ImageLoad(file.c_str(), nullptr);
      if (!loaded || ImageHeight(loaded) != 10)
        bad++;
      else
        ImageEditEnd(loaded);
      XObjectRelease(loaded);
    });
    // Between frames: the purges and invalidations of the main thread, and
    // the announcements the workers queued.
    ImageCachePurge();
    ILoadCachePurge();
    if (frame % 2)
      ImageCacheInvalidate(bases[frame % kStacks].file.c_str());
    if (frame % 3 == 2) {
      ILoadCachePurgeImmediate(nullptr);
      ImageCacheMetricsInvalidatePattern("nobody");
    }
    PortProcessQueued();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(evaluated, kFrames * 8 * 6);
  EXPECT_EQ(ends.seen, kFrames * 8);
  EXPECT_FALSE(ends.offMain);
  for (int i = 0; i < kStacks; i++)
    DestroyStack(stacks[i]);
  for (const std::string &f : files)
    ILoadCachePurgeImmediate(f.c_str());
}

}  // namespace
