// ctest label: thread (also run under ThreadSanitizer)
// The image operations on several threads: merging and resampling on 8
// worker threads give the same bits as on one, concurrent callers of the
// shared worker loop, Targa files loading on eight threads at once, and
// images read from several threads while tiles are made once.
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// Runs fn(i) for i < n on n threads of the thread layer at once.
void OnThreads(int n, const std::function<void(int)> &fn) {
  struct Job {
    const std::function<void(int)> *fn;
    int index;
  };
  std::vector<Job> jobs(n);
  std::vector<MTThread> threads(n);
  for (int i = 0; i < n; i++) {
    jobs[i] = {&fn, i};
    threads[i] = MTThreadCreate(
        [](MTThread, void *arg) -> int32_t {
          Job *job = static_cast<Job *>(arg);
          (*job->fn)(job->index);
          return 0;
        },
        &jobs[i], MT_PRIORITY_NORMAL);
    MTThreadRun(threads[i]);
  }
  for (MTThread t : threads) {
    EXPECT_EQ(MTThreadWait(t), 0);
    MTThreadDestroy(t);
  }
}

struct Processors {
  explicit Processors(int32_t n) { ImageTestSetProcessors(n); }
  ~Processors() { ImageTestSetProcessors(0); }
};

TEST(ImageThreads, MergeOnEightThreadsEqualsOne) {
  const int32_t w = 37, h = 29;
  Image src = MakeImage(IMAGE_RGBAFP, w, h, RandomPixels(IMAGE_RGBAFP, w * h, 3));
  std::string start = RandomPixels(IMAGE_RGBA, w * h, 4);
  for (int32_t mode = 0; mode <= 16; mode++) {
    std::string results[2];
    for (int k = 0; k < 2; k++) {
      Processors p(k == 0 ? 1 : 8);
      Image dst = MakeImage(IMAGE_RGBA, w, h, start);
      ImageMerge(dst, src, mode, 0.7f);
      results[k] = ImageBytes(dst, IMAGE_RGBA);
      XObjectRelease(dst);
    }
    EXPECT_EQ(results[0], results[1]) << "mode " << mode;
    EXPECT_NE(results[0], start) << "mode " << mode;
  }
  // Fewer rows than processors: the last band takes them all.
  Processors p(8);
  Image one = MakeImage(IMAGE_RGBA, 3, 2, RandomPixels(IMAGE_RGBA, 6, 9));
  Image top = MakeImage(IMAGE_RGBA, 3, 2, RandomPixels(IMAGE_RGBA, 6, 10));
  ImageMerge(one, top, IMAGE_BLEND_COPY, 1.0f);
  EXPECT_EQ(ImageBytes(one, IMAGE_RGBA), ImageBytes(top, IMAGE_RGBA));
  XObjectRelease(one);
  XObjectRelease(top);
  XObjectRelease(src);
}

TEST(ImageThreads, ResampleOnManyThreadsEqualsOne) {
  struct Case {
    ImagePixelFormat from, to;
    int32_t sw, sh, w, h, mode;
  } cases[] = {
      {IMAGE_RGBA, IMAGE_RGBA, 301, 203, 97, 61, IMAGE_RESAMPLE_BOX},
      {IMAGE_RGB, IMAGE_RGBAFP, 256, 256, 64, 50, IMAGE_RESAMPLE_GAUSSIAN},
      {IMAGE_GREYFP, IMAGE_GREY, 120, 90, 200, 30, IMAGE_RESAMPLE_GAUSSIAN},
      {IMAGE_RGBAFP, IMAGE_RGBFP, 64, 300, 64, 7, IMAGE_RESAMPLE_BOX},
      {IMAGE_RGBA, IMAGE_RGB, 50, 50, 17, 13, IMAGE_RESAMPLE_POINT},
  };
  for (const Case &c : cases) {
    Image src = MakeImage(c.from, c.sw, c.sh, RandomPixels(c.from, c.sw * c.sh, (uint32_t)c.sw));
    Image st = ImageCreate(c.to, c.w, c.h);
    ImageResample_ST(st, src, c.mode);
    std::string expect = ImageBytes(st, c.to);
    for (int32_t threads : {1, 3, 8}) {
      Processors p(threads);
      Image mt = ImageCreate(c.to, c.w, c.h);
      ImageResample(mt, src, c.mode);
      EXPECT_EQ(ImageBytes(mt, c.to), expect) << c.sw << " -> " << c.w << " on " << threads;
      XObjectRelease(mt);
    }
    XObjectRelease(st);
    XObjectRelease(src);
  }
}

TEST(ImageThreads, CallersOfTheWorkerLoopAtOnce) {
  // Four threads resample and merge at once: one run has the worker loop,
  // the others work on their own threads, with the same results.
  Processors p(4);
  Image src = MakeImage(IMAGE_RGBA, 120, 80, RandomPixels(IMAGE_RGBA, 9600, 11));
  Image expect = ImageCreate(IMAGE_RGBA, 40, 30);
  ImageResample_ST(expect, src, IMAGE_RESAMPLE_BOX);
  std::string want = ImageBytes(expect, IMAGE_RGBA);
  std::atomic<int> wrong{0};
  OnThreads(4, [&](int) {
    for (int i = 0; i < 5; i++) {
      Image dst = ImageCreate(IMAGE_RGBA, 40, 30);
      ImageResample(dst, src, IMAGE_RESAMPLE_BOX);
      if (ImageBytes(dst, IMAGE_RGBA) != want)
        wrong++;
      XObjectRelease(dst);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  XObjectRelease(expect);
  XObjectRelease(src);
}

TEST(ImageThreads, TargaFilesLoadOnEightThreadsAtOnce) {
  ScratchDir dir("targa-threads");
  std::vector<std::string> paths, pixels;
  for (int i = 0; i < 8; i++) {
    Image image = MakeImage(IMAGE_RGBA, 33 + i, 20, RandomPixels(IMAGE_RGBA, (33 + i) * 20, 50 + i));
    paths.push_back(dir.Path(("t" + std::to_string(i) + ".tga").c_str()));
    ASSERT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, paths.back().c_str(), nullptr), 0);
    pixels.push_back(ImageBytes(image, IMAGE_RGBA));
    XObjectRelease(image);
  }
  std::atomic<int> wrong{0};
  OnThreads(8, [&](int t) {
    for (int round = 0; round < 6; round++) {
      int i = (t + round) % 8;
      Image image = ImageLoadNoCache(paths[i].c_str(), nullptr);
      if (!image || ImageBytes(image, IMAGE_RGBA) != pixels[i])
        wrong++;
      XObjectRelease(image);
      // Saving on several threads at once: every save has its own state.
      std::string out = paths[i] + ".copy" + std::to_string(t);
      Image again = image ? ImageLoadNoCache(paths[i].c_str(), nullptr) : nullptr;
      if (!again || ImageSave2(again, IMAGE_TARGA_FORMAT, out.c_str(), nullptr) != 0)
        wrong++;
      XObjectRelease(again);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// A render's first saves come from its worker threads: right after the
// image system started (and the main thread processed its queued events),
// with no lookup on the main thread before, saves on eight threads succeed
// and load back.  A process of its own, so nothing has looked a server up.
TEST(ImageThreads, FirstSavesAfterStartupRunOnWorkerThreads) {
  if (!getenv("ORVAN_FIRST_SAVES")) {
    RunTestInChild("ImageThreads.FirstSavesAfterStartupRunOnWorkerThreads", {"ORVAN_FIRST_SAVES=1"});
    return;
  }
  PortProcessQueued();
  ScratchDir dir("first-saves");
  std::vector<Image> images(8);
  std::vector<std::string> paths(8), pixels(8);
  for (int i = 0; i < 8; i++) {
    images[i] = MakeImage(IMAGE_RGBA, 17 + i, 9, RandomPixels(IMAGE_RGBA, (17 + i) * 9, 70 + i));
    paths[i] = dir.Path(("w" + std::to_string(i) + ".tga").c_str());
    pixels[i] = ImageBytes(images[i], IMAGE_RGBA);
  }
  std::vector<KxResult> codes(8, -1);
  OnThreads(8, [&](int t) { codes[t] = ImageSave2(images[t], IMAGE_TARGA_FORMAT, paths[t].c_str(), nullptr); });
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(codes[i], 0) << i;
    Image back = ImageLoadNoCache(paths[i].c_str(), nullptr);
    ASSERT_NE(back, nullptr) << i;
    EXPECT_EQ(ImageBytes(back, IMAGE_RGBA), pixels[i]) << i;
    XObjectRelease(back);
    XObjectRelease(images[i]);
  }
}

TEST(ImageThreads, ImagesReadFromSeveralThreads) {
  // Indexed, filter and crop images use scratch lines or their own state:
  // their lines read alike on every thread.
  Image indexed = ImageIndexCreate(16, IMAGE_RGB, 300, 20);
  for (uint32_t i = 0; i < 16; i++) {
    const uint8_t c[3] = {(uint8_t)(i * 16), (uint8_t)(255 - i), (uint8_t)i};
    ImageSetMap(indexed, i, IMAGE_RGB, c);
  }
  for (uint32_t y = 0; y < 20; y++)
    for (uint32_t x = 0; x < 300; x++)
      ImageSetIndex(indexed, x, y, (x * 7 + y) % 16);
  // Tiles are cached under the tile image\'s address: each test keeps its own
  // tile image alive to the end, so no later one takes its address.
  static TestTiles tiles(128, 64, 32, 3);
  Image crop = CropImageCreate(tiles.AsImage());
  CropImageSetZoom(crop, 0.5);
  std::string wantIndexed = ImageBytes(indexed, IMAGE_RGBAFP);
  std::string wantCrop = ImageBytes(crop, IMAGE_RGBA);
  std::atomic<int> wrong{0};
  OnThreads(6, [&](int) {
    for (int i = 0; i < 10; i++) {
      if (ImageBytes(indexed, IMAGE_RGBAFP) != wantIndexed)
        wrong++;
      if (ImageBytes(crop, IMAGE_RGBA) != wantCrop)
        wrong++;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  XObjectRelease(crop);
  XObjectRelease(indexed);
}

TEST(ImageThreads, EachTileIsMadeOnceWhateverThreadsAsk) {
  // Tiles are cached under the tile image's address: this one stays alive.
  static TestTiles tiles(160, 160, 16, 2);  // 100 + 25 tiles
  std::atomic<int> wrong{0};
  OnThreads(8, [&](int t) {
    for (int k = 0; k < 125; k++) {
      int i = (k * 7 + t * 13) % 125;
      int level = i < 100 ? 0 : 1, index = i < 100 ? i : i - 100, across = level ? 5 : 10;
      int column = index % across, row = index / across;
      Image tile = TileImageGetTile(tiles.Tiles(), level, column, row);
      uint8_t px[4];
      if (!tile || ImageGetPixel(tile, 1, 2, IMAGE_RGBA, px) != 0 || px[0] != column * 16 + 1 ||
          px[1] != row * 16 + 2 || px[2] != level)
        wrong++;
      XObjectRelease(tile);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(tiles.made.load(), 125);
}

}  // namespace
