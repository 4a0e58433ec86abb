// Image attributes (added through each image kind's writable interface,
// read back by storage, texts in a buffer of the reading thread) and value
// ranges (kept, widened, reset and scanned).
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "faultinject.h"
#include "imagesupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// The pixels run row by row with four floats each, so the vector must hold w * h * 4 values; they
// are handed on as raw bytes, without conversion.
Image FloatImage(int32_t w, int32_t h, const std::vector<float> &pixels) {
  std::string bytes(reinterpret_cast<const char *>(pixels.data()), pixels.size() * sizeof(float));
  return MakeImage(IMAGE_RGBAFP, w, h, bytes);
}

TEST(ImageAttributes, AddedAndFoundOnEveryImageKind) {
  Image plain = ImageCreate(IMAGE_RGB, 4, 4);
  Image indexed = ImageIndexCreate(16, IMAGE_RGB, 4, 4);
  LayeredImage layered = LayeredImageCreate(4, 4, -1);
  // Each image numbers its attributes from 0, so the same indices are expected on every pass. An
  // add returns the new index, or -1 when the value is null or the type name is unknown.
  for (XObject image : {plain, indexed, layered}) {
    int32_t frames = 24, got = 0;
    double gamma = 2.2, gotGamma = 0;
    EXPECT_EQ(ImageAddAttribute(image, "frames", "integer", &frames), 0);
    EXPECT_EQ(ImageAddAttribute(image, "gamma", "float", &gamma), 1);
    EXPECT_EQ(ImageAddAttribute(image, "author", "string", "Ada"), 2);
    EXPECT_EQ(ImageAddAttribute(image, "none", "integer", nullptr), -1);
    EXPECT_EQ(ImageAddAttribute(image, "odd", "no-such-type", &frames), -1);
    EXPECT_EQ(ImageFindAttribute(image, "frames", "integer", &got), 0);
    EXPECT_EQ(got, 24);
    // A null type matches an attribute of any type, so the caller must supply storage that fits. A
    // "float" attribute is read as a double, which is why 2.2 comes back exactly.
    EXPECT_EQ(ImageFindAttribute(image, "gamma", nullptr, &gotGamma), 1);
    EXPECT_EQ(gotGamma, 2.2);
    const char *text = nullptr;
    EXPECT_EQ(ImageFindAttribute(image, "author", "string", &text), 2);
    EXPECT_STREQ(text, "Ada");
    // A value no attribute holds, so that a write by the failed lookup would show.
    got = -7;
    EXPECT_EQ(ImageFindAttribute(image, "frames", "float", &got), -1);  // another type
    EXPECT_EQ(got, -7);                                                  // nothing read
    EXPECT_EQ(ImageFindAttribute(image, "missing", nullptr, &got), -1);
  }
  XObjectRelease(plain);
  XObjectRelease(indexed);
  XObjectRelease(layered);
}

TEST(ImageAttributes, TextsReadOnAnotherThreadDoNotOverwriteOurs) {
  Image image = ImageCreate(IMAGE_GREY, 2, 2);
  ASSERT_EQ(ImageAddAttribute(image, "a", "string", "first"), 0);
  ASSERT_EQ(ImageAddAttribute(image, "b", "string", "second"), 1);
  std::string longText(400, 'x');
  ASSERT_EQ(ImageAddAttribute(image, "c", "string", longText.c_str()), 2);
  const char *mine = nullptr;
  ASSERT_EQ(ImageFindAttribute(image, "a", nullptr, &mine), 0);
  std::string theirs;
  // The text is copied inside the thread because t points into that thread's own buffer. The join
  // comes before the checks, so theirs is complete and the other read has already had its chance
  // to disturb mine.
  EngineThread([&] {
    const char *t = nullptr;
    ImageFindAttribute(image, "b", nullptr, &t);
    theirs = t ? t : "";
  }).join();
  EXPECT_EQ(theirs, "second");
  EXPECT_STREQ(mine, "first");
  const char *cut = nullptr;
  ASSERT_EQ(ImageFindAttribute(image, "c", nullptr, &cut), 2);
  EXPECT_EQ(std::string(cut), longText.substr(0, 255));  // at most 256 bytes with the terminator
  XObjectRelease(image);
}

TEST(ImageRanges, KeptWidenedResetAndScanned) {
  float lo = 0, hi = 0;
  Image bytes = ImageCreate(IMAGE_RGB, 3, 2);
  ImageRangeValidate(bytes, &lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 1.0f);
  EXPECT_EQ(ImageRawPointer(bytes)->rangeKnown, 1);
  ImageGetRange(bytes, &lo, &hi, 0);
  EXPECT_EQ(hi, 1.0f);
  XObjectRelease(bytes);

  // Alpha takes no part in the range: 7 and 9 are ignored, and the colours 2, 0.5, -1 and 0.25,
  // 0.5, 0.75 give -1 .. 2.
  Image floats = FloatImage(2, 1, {2.0f, 0.5f, -1.0f, 7.0f, 0.25f, 0.5f, 0.75f, 9.0f});
  ImageRangeValidate(floats, &lo, &hi);
  EXPECT_EQ(lo, -1.0f);
  EXPECT_EQ(hi, 2.0f);
  // Kept: a change of the pixels is not seen until the range is reset.
  float brighter[4] = {5.0f, 0, 0, 1};
  XObject writable = ImageToWritable(floats);
  ImageSetPixel(writable, 0, 0, IMAGE_RGBAFP, brighter);
  ImageRangeValidate(floats, &lo, &hi);
  EXPECT_EQ(hi, 2.0f);
  ImageRangeInvalidate(floats);
  EXPECT_EQ(ImageRawPointer(floats)->rangeKnown, 0);
  // The new scan sees 5, 0, 0 beside the untouched 0.25, 0.5, 0.75, hence 0 .. 5.
  ImageRangeValidate(floats, &lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 5.0f);
  ImageRangeInvalidate(floats);
  // Expanding also marks the range as known: the validation below returns -5 .. 5, where a scan of
  // the pixels would give 0 as the low end.
  ImageRangeExpand(floats, -5.0f, 5.0f);  // from the reset 0 .. 1
  ImageRangeValidate(floats, &lo, &hi);
  EXPECT_EQ(lo, -5.0f);
  EXPECT_EQ(hi, 5.0f);
  XObjectRelease(writable);
  XObjectRelease(floats);

  Image one = FloatImage(1, 1, {0.25f, 0.5f, 0.75f, 9.0f});
  ImageGetRange(one, &lo, &hi, 0);
  EXPECT_EQ(lo, 0.25f);
  EXPECT_EQ(hi, 0.75f);
  lo = -1.0f;
  hi = 0.5f;
  // With a last argument of 1 the scan widens the range passed in, where 0 replaces it: -1 stays
  // below 0.25, and 0.5 grows to 0.75.
  ImageGetRange(one, &lo, &hi, 1);
  EXPECT_EQ(lo, -1.0f);
  EXPECT_EQ(hi, 0.75f);
  // Images that keep no range are left alone; any image can be scanned.
  Image crop = SimpleCropImageCreate(one);
  // 42 lies outside the pixel values, so finding it afterwards proves that validation wrote
  // nothing.
  lo = hi = 42.0f;
  ImageRangeValidate(crop, &lo, &hi);
  EXPECT_EQ(lo, 42.0f);
  ImageGetRange(crop, &lo, &hi, 0);
  EXPECT_EQ(lo, 0.25f);
  XObjectRelease(crop);
  XObjectRelease(one);
}

}  // namespace
