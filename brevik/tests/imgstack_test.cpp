// Image stacks: sizes cached per node and the three modes of picking a
// cached image, required formats, the placeholder, filters in their three
// modes, metrics through the paths, shared entries of base nodes of one
// file (and the layer they keep), invalidation, sampling, and a stack as
// the base of another.
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "stacksupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

struct Size {
  int32_t w, h;
};

Size SizeOf(Image image) {
  Size s{0, 0};
  ImageGetSize(image, &s.w, &s.h);
  return s;
}

// A base and its stack, released together.
struct Stack {
  StackNode base;
  EvalStack *stack;
  Stack() : stack(MakeStack(&base)) {}
  ~Stack() { DestroyStack(stack); }
};

TEST(StackEvaluation, SizesAreCachedAndPickedByMode) {
  Stack s;
  Image a = ImageStackEvaluate(s.stack, 100, 100, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ImageStackEvaluate(s.stack, 100, 100, 1), a);
  EXPECT_EQ(s.base.generated, 1);
  Image big = ImageStackEvaluate(s.stack, 400, 400, 1);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(s.base.generated, 2);

  EXPECT_EQ(ImageStackEvaluate(s.stack, 200, 200, 0), a);    // largest not larger
  EXPECT_EQ(ImageStackEvaluate(s.stack, 200, 200, 2), big);  // smallest not smaller
  Image mid = ImageStackEvaluate(s.stack, 200, 200, 1);      // resampled to size
  ASSERT_NE(mid, nullptr);
  EXPECT_NE(mid, big);
  EXPECT_EQ(SizeOf(mid).w, 200);
  EXPECT_EQ(SizeOf(mid).h, 200);
  EXPECT_EQ(s.base.generated, 2);
  EXPECT_EQ(ImageStackEvaluate(s.stack, 200, 200, 1), mid);  // kept too
  // The resampled pixels: (x, y) of the 400 image holds (x, y, 7); halved
  // by a Gaussian, the middle keeps the seed exactly.
  uint8_t px[4];
  ASSERT_EQ(ImageGetPixel(mid, 100, 60, IMAGE_RGBA, px), 0);
  EXPECT_EQ(px[2], 7);
  EXPECT_EQ(px[3], 255);

  EXPECT_EQ(ImageStackEvaluate(s.stack, 0, 10, 1), nullptr);
  EXPECT_EQ(ImageStackEvaluate(s.stack, 10, -1, 1), nullptr);
}

TEST(StackEvaluation, NoCandidateEvaluatesAfresh) {
  Stack s;
  Image wide = ImageStackEvaluate(s.stack, 300, 100, 1);
  ASSERT_NE(wide, nullptr);
  Image square = ImageStackEvaluate(s.stack, 200, 200, 0);
  ASSERT_NE(square, nullptr);
  EXPECT_NE(square, wide);
  EXPECT_EQ(s.base.generated, 2);
  EXPECT_EQ(SizeOf(square).w, 200);
}

TEST(StackEvaluation, ARequiredFormatResamplesTheExactSize) {
  Stack s;
  Image bytes = ImageStackEvaluate(s.stack, 16, 8, 1);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(ImageStackEvaluateFormat(s.stack, 16, 8, 1, IMAGE_RGBA), bytes);
  Image floats = ImageStackEvaluateFormat(s.stack, 16, 8, 1, IMAGE_RGBAFP);
  ASSERT_NE(floats, nullptr);
  EXPECT_NE(floats, bytes);
  EXPECT_EQ(ImageGetFormat(floats), IMAGE_RGBAFP);
  EXPECT_EQ(s.base.generated, 1);
  // Same size: the pixels are the bytes as floats.
  EXPECT_EQ(ImageBytes(floats, IMAGE_RGBA), ImageBytes(bytes, IMAGE_RGBA));
  EXPECT_EQ(ImageStackEvaluateFormat(s.stack, 16, 8, 2, IMAGE_RGBAFP), floats);
}

TEST(StackEvaluation, NothingMadeGivesThePlaceholder) {
  Stack s;
  s.base.none = true;
  Image image = ImageStackEvaluate(s.stack, 10, 10, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image, ImagePlaceholder());
  EXPECT_EQ(SizeOf(image).w, 1);
  EXPECT_EQ(SizeOf(image).h, 1);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGBA);
  EXPECT_EQ(ImageBytes(image, IMAGE_RGBA), std::string(4, '\0'));
}

TEST(StackEvaluation, ABaseOfAFixedSizeIsResampledToTheSizeAsked) {
  Stack s;
  s.base.fixed = true;
  s.base.width = 40;
  s.base.height = 20;
  Image image = ImageStackEvaluate(s.stack, 20, 10, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(SizeOf(image).w, 20);
  EXPECT_EQ(SizeOf(image).h, 10);
  // The natural size is kept as well.
  Image natural = ImageStackEvaluate(s.stack, 40, 20, 2);
  EXPECT_EQ(SizeOf(natural).w, 40);
  EXPECT_EQ(s.base.generated, 1);
}

TEST(StackFilters, TheThreeModesAndNoImage) {
  for (int32_t mode : {1, 2, 3, 0}) {
    StackNode base, filter;
    filter.filterMode = mode;
    EvalStack *stack = MakeStack(&base, &filter);
    Image image = ImageStackEvaluate(stack, 6, 4, 1);
    ASSERT_NE(image, nullptr) << mode;
    if (mode == 0) {
      EXPECT_EQ(image, ImagePlaceholder());
    } else {
      float px[4];
      ASSERT_EQ(ImageGetPixel(image, 5, 3, IMAGE_RGBAFP, px), 0) << mode;
      EXPECT_FLOAT_EQ(px[0], 1 - 5 / 255.0f);
      EXPECT_FLOAT_EQ(px[1], 1 - 3 / 255.0f);
      EXPECT_FLOAT_EQ(px[2], 1 - 7 / 255.0f);
      EXPECT_FLOAT_EQ(px[3], 1);
      EXPECT_EQ(filter.applied, mode == 2 ? 1 : 0);
      EXPECT_EQ(ImageStackEvaluate(stack, 6, 4, 1), image);  // cached in the filter's node
    }
    EXPECT_EQ(base.generated, 1);
    DestroyStack(stack);
  }
}

TEST(StackMetrics, FetchedThroughThePathsOnceAndAdjustedByFilters) {
  StackNode base, filter;
  base.file = "/images/base.tga";
  base.width = 80;
  base.height = 30;
  filter.halve = true;
  EvalStack *stack = MakeStack(&base, &filter);
  ImageMetrics *m = new ImageMetrics();
  ImageStackFetchMetrics(stack, m);
  EXPECT_EQ(m->width, 40);
  EXPECT_EQ(m->height, 30);
  EXPECT_EQ(m->format, IMAGE_RGBAFP);
  EXPECT_STREQ(m->fileName, "");  // filters clear the file facts
  ImageStackFetchMetrics(stack, m);
  EXPECT_EQ(filter.adjusted, 1);
  // The base's metrics are asked once to find its entry, once to fill it.
  EXPECT_EQ(base.metricsAsked, 2);

  // The base image: the result at the size the metrics give.
  Image image = ImageStackBaseImage(stack);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(SizeOf(image).w, 40);
  EXPECT_EQ(SizeOf(image).h, 30);
  DestroyStack(stack);
  delete m;
}

TEST(StackEntries, BaseNodesOfOneFileShareAnEntryPreFilledByName) {
  Image prefilled = MakeImage(IMAGE_RGB, 12, 6, RandomPixels(IMAGE_RGB, 72, 4));
  ASSERT_EQ(ImageCacheSetImageLayer(prefilled, "/shared/file.tga", -1), 1);
  StackNode first, second;
  first.file = second.file = "/shared/file.tga";
  EvalStack *a = MakeStack(&first);
  EvalStack *b = MakeStack(&second);
  EXPECT_EQ(ImageStackEvaluate(a, 12, 6, 1), prefilled);
  EXPECT_EQ(first.generated, 0);
  Image made = ImageStackEvaluate(a, 24, 12, 1);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(ImageStackEvaluate(b, 24, 12, 1), made);  // the other stack's base shares it
  EXPECT_EQ(second.generated, 0);
  EXPECT_EQ(ImageCacheBaseImage("/shared/file.tga", nullptr), prefilled);

  // Invalidating the file drops the shared entry: both bases make their images anew.
  ImageCacheInvalidate("/shared/file.tga");
  EXPECT_EQ(ImageCacheBaseImage("/shared/file.tga", nullptr), nullptr);
  Image again = ImageStackEvaluate(b, 24, 12, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(first.generated, 1);
  EXPECT_EQ(second.generated, 1);
  DestroyStack(a);
  DestroyStack(b);
  XObjectRelease(prefilled);
}

TEST(StackEntries, ALayersEntryDoesNotAnswerForTheWholeFile) {
  StackNode base;
  base.file = "/layers/x.psd";
  base.layer = 2;
  EvalStack *stack = MakeStack(&base);
  ImageMetrics *m = new ImageMetrics();
  ImageStackFetchMetrics(stack, m);
  EXPECT_EQ(m->layer, 2);
  Image image = ImageStackEvaluate(stack, 8, 8, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageCacheBaseImageLayer("/layers/x.psd", 2, nullptr), image);
  EXPECT_EQ(ImageCacheBaseImage("/layers/x.psd", nullptr), nullptr);
  DestroyStack(stack);
  delete m;
}

TEST(StackEntries, InvalidationDropsFilterResults) {
  StackNode base, filter;
  base.file = "/inv/base.tga";
  filter.filterMode = 2;
  EvalStack *stack = MakeStack(&base, &filter);
  ASSERT_NE(ImageStackEvaluate(stack, 5, 5, 1), nullptr);
  EXPECT_EQ(filter.applied, 1);
  ImageCacheInvalidate("/other/name.tga");  // unnamed slots go whatever the name
  ASSERT_NE(ImageStackEvaluate(stack, 5, 5, 1), nullptr);
  EXPECT_EQ(filter.applied, 2);
  EXPECT_EQ(base.generated, 1);  // the base's named entry stays
  ImageCacheMetricsInvalidate("/inv/base.tga");
  ImageMetrics *m = new ImageMetrics();
  int32_t asked = base.metricsAsked;
  ImageStackFetchMetrics(stack, m);
  EXPECT_GT(base.metricsAsked, asked);
  DestroyStack(stack);
  delete m;
}

TEST(StackSampling, BilinearBetweenTheFourNearestPixels) {
  Stack s;
  s.base.width = 9;
  s.base.height = 5;
  float out[4];
  ASSERT_EQ(ImageStackEvaluateSample(s.stack, 1.0f, 1.0f, 0.5f, out), 1);
  EXPECT_FLOAT_EQ(out[0], 8 / 255.0f);  // the last pixel
  EXPECT_FLOAT_EQ(out[1], 4 / 255.0f);
  ASSERT_EQ(ImageStackEvaluateSample(s.stack, 0.5f, 0.5f, 0.0f, out), 1);
  // px = 4.5, py = 2.5: halfway between columns 4 and 5 and rows 2 and 3.
  EXPECT_NEAR(out[0], 4.5f / 255.0f, 1e-6);
  EXPECT_NEAR(out[1], 2.5f / 255.0f, 1e-6);
  EXPECT_NEAR(out[2], 7 / 255.0f, 1e-6);
  EXPECT_EQ(ImageStackEvaluateSample(s.stack, 1.5f, 0.5f, 0.0f, out), 0);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(ImageStackEvaluateSample(s.stack, 0.5f, 0.5f, -1.0f, out), 0);
  // A size above 1: the 1 x 1 result.
  ASSERT_EQ(ImageStackEvaluateSample(s.stack, 0.2f, 0.2f, 2.0f, out), 1);
  EXPECT_FLOAT_EQ(out[2], 7 / 255.0f);
}

TEST(NestedStacks, AStackIsTheBaseOfAnotherThroughItsWrapper) {
  Stack inner;
  inner.base.width = 30;
  inner.base.height = 10;
  XObject object = EvalStackToExport(inner.stack);
  ASSERT_NE(object, nullptr);
  XObject path = XObjectQuery(object, GUIDLookup(IMAGESTACKPATH_IID_TEXT));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(XObjectType(path), "imgstack.filter");
  XObjectRelease(path);
  StackNode outerBase;
  outerBase.forward = object;
  EvalStack *outer = MakeStack(&outerBase);
  Image image = ImageStackEvaluate(outer, 15, 5, 1);
  ASSERT_NE(image, nullptr);
  // Made by the inner stack (evaluated in mode 1), not by the wrapper's object.
  EXPECT_EQ(inner.base.generated, 1);
  EXPECT_EQ(outerBase.generated, 0);
  EXPECT_EQ(ImageStackEvaluate(inner.stack, 15, 5, 0), image);
  ImageMetrics *m = new ImageMetrics();
  ImageStackFetchMetrics(outer, m);
  EXPECT_EQ(m->width, 30);
  EXPECT_EQ(m->height, 10);
  DestroyStack(outer);
  XObjectRelease(object);
  delete m;
}

}  // namespace
