// Image objects and pixel conversion: every pair of the six formats
// converts line by line as numpy computes the rules, and a pixel as a line
// of one; the rows in blocks of at least 4 KB; creation's refusals; the
// wrappers, spans, whole-image operations and attributes of plain images;
// the clean-up when memory runs out.
#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

const ImagePixelFormat kFormats[] = {IMAGE_GREY,   IMAGE_RGB,   IMAGE_RGBA,
                                     IMAGE_GREYFP, IMAGE_RGBFP, IMAGE_RGBAFP};

// ---- Conversion against numpy --------------------------------------------------------

// Reads "count seed from to" lines and, for each, the source pixels in
// <seed>-<from>.in; writes the converted pixels as <seed>-<from>-<to>.out.
const char kConvert[] = R"(
import sys, numpy as np
f32 = np.float32
def channels(f): return f & 7
def is_float(f): return bool(f & 8)
def grey(a, flt):
    r, g, b = a[:, 0], a[:, 1], a[:, 2]
    if flt:
        return ((r * f32(77) + g * f32(150)) + b * f32(29)) * f32(0.00390625)
    return ((r.astype(np.uint32) * 77 + g.astype(np.uint32) * 150 + b.astype(np.uint32) * 29) >> 8).astype(np.uint8)
def to_channels(a, sc, dc, flt):
    one = f32(1.0) if flt else np.uint8(255)
    if sc == dc: return a
    if dc == 1: return grey(a, flt)[:, None]
    if sc == 1: c = np.repeat(a, 3, axis=1)
    else: c = a[:, :3]
    if dc == 4: c = np.concatenate([c, np.full((len(a), 1), one, a.dtype)], axis=1)
    return c
def to_bytes(a):
    c = np.nan_to_num(a, nan=0.0)
    c = np.clip(c, 0, 1).astype(np.float64)
    return np.floor(c * 255.0 + 0.5).astype(np.uint8)
for line in sys.stdin:
    count, seed, sf, df = map(int, line.split())
    raw = open('%d-%d.in' % (seed, sf), 'rb').read()
    a = np.frombuffer(raw, f32 if is_float(sf) else np.uint8).reshape(count, channels(sf))
    c = to_channels(a, channels(sf), channels(df), is_float(sf))
    if is_float(sf) != is_float(df):
        c = to_bytes(c) if is_float(sf) else c.astype(f32) * (f32(1) / f32(255))
    open('%d-%d-%d.out' % (seed, sf, df), 'wb').write(np.ascontiguousarray(c).tobytes())
    print('ok')
)";

TEST(ImageConversion, EveryPairAsNumpyComputesAndPixelsAsLinesOfOne) {
  ScratchDir dir("imgconv");
  const uint32_t kCount = 301;  // an odd count, longer than the conversion's stack line
  std::string requests;
  std::vector<std::string> sources;
  for (ImagePixelFormat sf : kFormats) {
    std::string src = RandomPixels(sf, kCount, (uint32_t)sf);
    sources.push_back(src);
    WriteWholeFile(dir.Path((std::to_string(sf) + "-" + std::to_string(sf) + ".in").c_str()), src);
    for (ImagePixelFormat df : kFormats)
      if (df != sf)
        requests += std::to_string(kCount) + " " + std::to_string(sf) + " " + std::to_string(sf) +
                    " " + std::to_string(df) + "\n";
  }
  RunPython(dir.path(), kConvert, requests);
  for (size_t i = 0; i < 6; i++) {
    ImagePixelFormat sf = kFormats[i];
    // The source as an image of one row: its pixels read in every format.
    Image image = MakeImage(sf, (int32_t)kCount, 1, sources[i]);
    ASSERT_NE(image, nullptr);
    for (ImagePixelFormat df : kFormats) {
      if (df == sf)
        continue;
      SCOPED_TRACE(std::to_string(sf) + " -> " + std::to_string(df));
      std::string expect = ReadWholeFile(dir.Path(
          (std::to_string(sf) + "-" + std::to_string(sf) + "-" + std::to_string(df) + ".out")
              .c_str()));
      ASSERT_EQ(expect.size(), kCount * PixelBytes(df));
      std::string line(expect.size(), '\0');
      ImageLineTranslate(sources[i].data(), &line[0], sf, df, kCount);
      EXPECT_EQ(line, expect);
      std::string pixels(expect.size(), '\0');
      for (uint32_t x = 0; x < kCount; x++)
        ASSERT_EQ(ImageGetPixel(image, x, 0, df, &pixels[x * PixelBytes(df)]), 0);
      EXPECT_EQ(pixels, expect);
      // Writing: the pixels of df stored into an image of sf, pixel by pixel
      // and line by line, give the same bytes.
      Image a = ImageCreate(sf, (int32_t)kCount, 1), b = ImageCreate(sf, (int32_t)kCount, 1);
      XObject wa = ImageToWritable(a), wb = ImageToWritable(b);
      for (uint32_t x = 0; x < kCount; x++)
        ASSERT_EQ(ImageSetPixel(wa, x, 0, df, &expect[x * PixelBytes(df)]), 0);
      ImageSetLine(wb, 0, df, expect.data());
      EXPECT_EQ(ImageBytes(a, sf), ImageBytes(b, sf));
      XObjectRelease(wa);
      XObjectRelease(wb);
      XObjectRelease(a);
      XObjectRelease(b);
    }
    XObjectRelease(image);
  }
}

TEST(ImageConversion, EdgeValues) {
  struct Case {
    ImagePixelFormat from, to;
    std::vector<float> in;
    std::vector<float> out;  // bytes as their values
  } cases[] = {
      {IMAGE_GREYFP, IMAGE_GREY, {1.5f}, {255}},
      {IMAGE_GREYFP, IMAGE_GREY, {-0.2f}, {0}},
      {IMAGE_GREYFP, IMAGE_GREY, {0.5f}, {128}},  // 127.5 rounds away from zero
      {IMAGE_GREYFP, IMAGE_GREY, {NAN}, {0}},
      {IMAGE_GREY, IMAGE_GREYFP, {255}, {1.0f}},
      {IMAGE_GREY, IMAGE_GREYFP, {128}, {128.0f / 255.0f}},
      {IMAGE_RGB, IMAGE_GREY, {255, 255, 255}, {255}},
      {IMAGE_RGB, IMAGE_GREY, {255, 0, 0}, {76}},
      {IMAGE_GREYFP, IMAGE_RGBA, {0.25f}, {64, 64, 64, 255}},
      {IMAGE_GREY, IMAGE_RGBAFP, {7}, {7 * (1.0f / 255), 7 * (1.0f / 255), 7 * (1.0f / 255), 1.0f}},
      {IMAGE_RGBAFP, IMAGE_GREYFP, {2.0f, 2.0f, 2.0f, 0.0f}, {2.0f}},  // not clamped
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    uint8_t in[64], out[64];
    ASSERT_LE(c.in.size(), 4u);  // one pixel: at most four channels
    if (c.from & IMAGE_FLOAT_BIT) {
      memcpy(in, c.in.data(), c.in.size() * sizeof(float));
    } else {
      for (size_t i = 0; i < c.in.size(); i++)
        in[i] = (uint8_t)c.in[i];
    }
    ImageLineTranslate(in, out, c.from, c.to, 1);
    for (size_t i = 0; i < c.out.size(); i++) {
      if (c.to & IMAGE_FLOAT_BIT) {
        float f;
        memcpy(&f, out + 4 * i, 4);
        EXPECT_EQ(f, c.out[i]) << i;
      } else {
        EXPECT_EQ(out[i], (uint8_t)c.out[i]) << i;
      }
    }
  }
}

TEST(ImageConversion, OverlappingLinesConvertAsIfApart) {
  // In place, growing and shrinking: the same bytes as from a copy.
  for (ImagePixelFormat sf : kFormats)
    for (ImagePixelFormat df : kFormats) {
      std::string src = RandomPixels(sf, 50, 7);
      std::string expect(50 * PixelBytes(df), '\0');
      ImageLineTranslate(src.data(), &expect[0], sf, df, 50);
      std::vector<char> both(50 * 16);
      memcpy(both.data(), src.data(), src.size());
      ImageLineTranslate(both.data(), both.data(), sf, df, 50);
      if (sf != df) {
        EXPECT_EQ(std::string(both.data(), expect.size()), expect) << sf << " -> " << df;
      }
    }
}

// Lines are read and written within their ends: every pair at counts
// below, at and past the wide loops' steps, from a source that ends where
// its heap block ends (a read past it trips the sanitiser) into a line
// followed by guard bytes that stay as they were; each pixel of the line
// is what that pixel converts to as a line of one.
TEST(ImageConversion, LinesStayWithinTheirEnds) {
  for (ImagePixelFormat sf : kFormats)
    for (ImagePixelFormat df : kFormats)
      for (uint32_t count : {1u, 2u, 3u, 5u, 6u, 17u, 257u}) {
        if (sf == df)
          continue;  // equal formats are the caller's copy
        SCOPED_TRACE(std::to_string(sf) + " -> " + std::to_string(df) + " x " +
                     std::to_string(count));
        const std::string pixels = RandomPixels(sf, count, count + 3);
        std::vector<uint8_t> src(pixels.begin(), pixels.end());
        const size_t bytes = (size_t)count * PixelBytes(df);
        std::vector<uint8_t> dst(bytes + 16, 0xA5);
        ImageLineTranslate(src.data(), dst.data(), sf, df, count);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin() + (long)bytes, dst.end()),
                  std::vector<uint8_t>(16, 0xA5));
        std::vector<uint8_t> one(16);
        for (uint32_t x = 0; x < count; x++) {
          ImageLineTranslate(&src[x * PixelBytes(sf)], one.data(), sf, df, 1);
          ASSERT_EQ(memcmp(one.data(), &dst[x * PixelBytes(df)], PixelBytes(df)), 0) << x;
        }
      }
}

// ---- Plain images --------------------------------------------------------------------------

TEST(PlainImage, RowsLiveInBlocksOfAtLeastFourKilobytes) {
  struct Case {
    ImagePixelFormat format;
    int32_t w, h;
    int blocks;
  } cases[] = {
      {IMAGE_RGB, 100, 50, 4},      // 16 rows of 300 bytes a block, the last holding 2
      {IMAGE_GREY, 10, 3, 1},       // 30 bytes: one block
      {IMAGE_RGBAFP, 300, 5, 5},    // a row of 4800 bytes is a block by itself
      {IMAGE_RGBA, 1024, 7, 7},     // exactly 4096 bytes a row
      {IMAGE_GREY, 4095, 4, 2},     // two rows reach 4096
  };
  for (const Case &c : cases) {
    Image image = ImageCreate(c.format, c.w, c.h);
    ASSERT_NE(image, nullptr);
    DirectImageData *d = ImageRawPointer(image);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->store.rowBytes, (uint64_t)c.w * PixelBytes(c.format));
    int blocks = 1;
    for (int32_t y = 1; y < c.h; y++)
      if (d->store.rows[y] != d->store.rows[y - 1] + d->store.rowBytes)
        blocks++;
    EXPECT_EQ(blocks, c.blocks) << c.w << " x " << c.h;
    EXPECT_EQ(ImageRawPixel(d, 3, c.h - 1), d->store.rows[c.h - 1] + 3 * PixelBytes(c.format));
    XObjectRelease(image);
  }
}

TEST(PlainImage, CreationRefusesBadSizesAndFormats) {
  for (ImagePixelFormat bad : {0, 2, 5, 8, 10, 13, 0x102, -1}) {
    DbCapture capture(1);
    KxResult code = Catch([&] { EXPECT_EQ(ImageCreate(bad, 4, 4), nullptr); });
    EXPECT_EQ(code, KXe_BADARG) << bad;
    EXPECT_TRUE(capture.contains("Unknown pixel format, cannot continue!")) << bad;
  }
  EXPECT_EQ(Catch([] { ImageCreate(IMAGE_RGB, 0, 4); }), KXe_BADARG);
  EXPECT_EQ(Catch([] { ImageCreate(IMAGE_RGB, 4, -1); }), KXe_BADARG);
  Image image = ImageCreate(IMAGE_RGBA | IMAGE_INDEXED, 2, 2);  // the flag is dropped
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGBA);
  EXPECT_EQ(ImageIsOpaque(image), 0);
  XObjectRelease(image);
}

TEST(PlainImage, PixelsLinesAndSpans) {
  Image image = ImageCreate(IMAGE_RGBA, 1, 1);
  ImageClear(image);
  uint8_t b[4] = {9, 9, 9, 9};
  float f[4] = {9, 9, 9, 9};
  ASSERT_EQ(ImageGetPixel(image, 0, 0, IMAGE_RGBA, b), 0);
  ASSERT_EQ(ImageGetPixel(image, 0, 0, IMAGE_RGBAFP, f), 0);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(b[i], 0);
    EXPECT_EQ(f[i], 0.0f);
  }
  XObjectRelease(image);

  image = MakeImage(IMAGE_RGB, 4, 3, RandomPixels(IMAGE_RGB, 12, 3));
  uint8_t px[3];
  EXPECT_EQ(ImageGetPixel(image, 4, 0, IMAGE_RGB, px), IMAGE_E_RANGE);
  EXPECT_EQ(ImageGetPixel(image, 0, 3, IMAGE_RGB, px), IMAGE_E_RANGE);
  EXPECT_EQ(ImageGetPixel(image, 0, 0, 2, px), KXe_BADARG);
  void *row = ImageDataLine(image, 1, IMAGE_RGB, nullptr);
  EXPECT_EQ(row, ImageRawPointer(image)->store.rows[1]);
  EXPECT_EQ(ImageDataLine(image, 1, IMAGE_RGB, px), row);  // the row itself every time
  EXPECT_EQ(ImageDataLine(image, 3, IMAGE_RGB, px), nullptr);
  XObject w = ImageToWritable(image);
  EXPECT_EQ(ImageSetPixel(w, 0, 3, IMAGE_RGB, px), IMAGE_E_RANGE);
  EXPECT_EQ(Catch([&] { ImageSetLine(w, 3, IMAGE_RGB, px); }), IMAGE_E_RANGE);
  const GUID *spanIID = GUIDLookup(IMAGESPAN_IID_TEXT);
  XObject span = XObjectQuery(image, spanIID);
  ASSERT_NE(span, nullptr);
  float out[4 * 4];
  auto get = XCOM_METHOD(span, SPAN_SLOT_GET, ImageGetSpanFunc);
  auto put = XCOM_METHOD(span, SPAN_SLOT_PUT, ImagePutSpanFunc);
  ASSERT_EQ(get(span, 2, 1, 4, out), 0);
  float expect[16];
  ImageLineTranslate((uint8_t *)ImageDataLine(image, 2, IMAGE_RGB, nullptr) + 3, expect, IMAGE_RGB,
                     IMAGE_RGBAFP, 3);
  EXPECT_EQ(memcmp(out, expect, 3 * 16), 0);
  EXPECT_EQ(get(span, 2, 4, 4, out), IMAGE_E_RANGE);
  EXPECT_EQ(get(span, 2, 1, 5, out), IMAGE_E_RANGE);  // would run past the row
  EXPECT_EQ(get(span, 3, 0, 1, out), IMAGE_E_RANGE);
  const uint8_t grey[2] = {10, 200};
  ASSERT_EQ(put(span, 0, 2, 4, IMAGE_GREY, grey), 0);
  EXPECT_EQ(ImageGetPixel(image, 3, 0, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[2], 200);
  XObjectRelease(span);
  XObjectRelease(w);
  XObjectRelease(image);
}

TEST(PlainImage, WrappersOfOtherObjects) {
  LayeredImage layered = LayeredImageCreate(2, 2, 0);
  XObjectAddRef(layered);
  EXPECT_EQ(ImageObjToImageID(layered), nullptr);  // not an image: still released
  EXPECT_EQ(XObjectRelease(layered), 0);
  EXPECT_EQ(ImageObjToImageID(nullptr), nullptr);
  Image stereo = StereoImageCreate(IMAGE_RGB, 2, 2);
  EXPECT_EQ(ImageIsOpaque(stereo), 1);
  EXPECT_EQ(ImageRawPointer(stereo), nullptr);
  XObjectRelease(stereo);
  Image indexed = ImageIndexCreate(4, IMAGE_RGB, 2, 2);
  EXPECT_EQ(ImageRawPointer(indexed), nullptr);
  XObject wi = ImageToWritable(indexed);  // the writable indexed interface
  EXPECT_NE(XObjectQuery(wi, GUIDLookup(WRITABLEINDEXED_IID_TEXT)), nullptr);
  XObjectRelease(wi);
  XObjectRelease(wi);
  XObjectRelease(indexed);
}

TEST(PlainImage, SetClearAndCopy) {
  Image image = ImageCreate(IMAGE_RGBFP, 3, 2);
  const float value[4] = {0.25f, -1.0f, 3.0f, 0.5f};
  ImageSet(image, value);
  float px[4];
  ASSERT_EQ(ImageGetPixel(image, 2, 1, IMAGE_RGBAFP, px), 0);
  EXPECT_EQ(px[0], 0.25f);
  EXPECT_EQ(px[1], -1.0f);
  EXPECT_EQ(px[2], 3.0f);
  EXPECT_EQ(px[3], 1.0f);
  // A copy onto an image of another size and format takes the source's.
  Image target = ImageCreate(IMAGE_GREY, 10, 10);
  ImageCopy(target, image);
  EXPECT_EQ(ImageWidth(target), 3);
  EXPECT_EQ(ImageHeight(target), 2);
  EXPECT_EQ(ImageGetFormat(target), IMAGE_RGBFP);
  EXPECT_EQ(ImageBytes(target, IMAGE_RGBFP), ImageBytes(image, IMAGE_RGBFP));
  ImageClear(target);
  EXPECT_EQ(ImageBytes(target, IMAGE_RGBFP), std::string(3 * 2 * 12, '\0'));
  // Only a plain image takes a copy.
  Image stereo = StereoImageCreate(IMAGE_RGB, 3, 2);
  EXPECT_EQ(Catch([&] { ImageCopy(stereo, image); }), KXe_BADARG);
  XObjectRelease(stereo);
  XObjectRelease(target);
  XObjectRelease(image);
}

TEST(PlainImage, AttributesThroughTheContainer) {
  Image image = ImageCreate(IMAGE_RGB, 2, 2);
  XObject w = ImageToWritable(image);
  int32_t index = -1;
  ASSERT_EQ(XCOM_METHOD(w, WRITABLE_SLOT_ADDATTR, ImageAddAttrFunc)(w, "gain", "float", &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(AttribCount(image), 1);
  EXPECT_STREQ(AttribName(image, 0), "gain");
  double gain = 2.5;
  AttribSet(image, 0, &gain);
  // Duplicates carry the attributes and their values.
  Image copy = ImageDuplicate(image, IMAGE_RGBA);
  ASSERT_EQ(AttribCount(copy), 1);
  double got = 0;
  EXPECT_EQ(AttribGet(copy, 0, &got), 1);
  EXPECT_EQ(got, 2.5);
  XObjectRelease(copy);
  XObjectRelease(w);
  XObjectRelease(image);
}

TEST(PlainImage, RangesSizesAndDuplicates) {
  Image bytes = ImageCreate(IMAGE_RGB, 3, 2);
  float lo = 9, hi = 9;
  ImageRangeValidate(bytes, &lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 1.0f);
  EXPECT_EQ(ImageSizeOf(bytes), 18u);
  Image floats = ImageCreate(IMAGE_RGBAFP, 4, 3);
  const float grey[4] = {0.5f, 0.5f, 0.5f, 7.0f};
  ImageSet(floats, grey);
  XObject w = ImageToWritable(floats);
  const float odd[4] = {2.0f, 0.5f, -1.0f, 9.0f};
  ASSERT_EQ(ImageSetPixel(w, 3, 2, IMAGE_RGBAFP, odd), 0);
  ImageRangeValidate(floats, &lo, &hi);
  EXPECT_EQ(lo, -1.0f);  // alpha is not looked at
  EXPECT_EQ(hi, 2.0f);
  // Kept: a later change is not seen until the range is made again.
  const float big[4] = {5.0f, 5.0f, 5.0f, 1.0f};
  ASSERT_EQ(ImageSetPixel(w, 0, 0, IMAGE_RGBAFP, big), 0);
  ImageRangeValidate(floats, &lo, &hi);
  EXPECT_EQ(hi, 2.0f);
  EXPECT_EQ(ImageSizeOf(floats), 4u * 3 * 4 * 4);
  // A duplicate through the band workers: the same pixels in the format.
  Image wide = MakeImage(IMAGE_RGBA, 20000, 3, RandomPixels(IMAGE_RGBA, 60000, 12));
  Image copy = ImageDuplicateWithColorMapping(wide, IMAGE_RGBAFP, nullptr, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, wide);
  EXPECT_EQ(ImageGetFormat(copy), IMAGE_RGBAFP);
  EXPECT_EQ(ImageBytes(copy, IMAGE_RGBA), ImageBytes(wide, IMAGE_RGBA));
  XObjectRelease(copy);
  XObjectRelease(wide);
  XObjectRelease(w);
  XObjectRelease(floats);
  XObjectRelease(bytes);
}

// ---- Out of memory ---------------------------------------------------------------------------

void ReleaseImage(XObject image) { XObjectRelease(image); }

TEST(PlainImage, FailedAllocationsReleaseWhatWasMade) {
  struct Op {
    static void Create(void *) {
      Image image = ImageCreate(IMAGE_RGBA, 300, 40);
      XObjectRelease(image);
    }
    static void Duplicate(void *src) {
      Image copy = ImageDuplicate((Image)src, IMAGE_RGBFP);
      XObjectRelease(copy);
    }
    static void Copy(void *src) {
      Image target = ImageCreate(IMAGE_GREY, 5, 5);
      CkptArm1(1, Arm1<XObject, ReleaseImage>, target);
      ImageCopy(target, (Image)src);
    }
  };
  EXPECT_GT(SweepAllocationFailures(Op::Create, nullptr), 0);
  Image source = MakeImage(IMAGE_RGB, 200, 30, RandomPixels(IMAGE_RGB, 6000, 1));
  // One run first, so that the temporary-buffer pool holds the lines the
  // conversions take (the pool keeps what it grows).
  for (FaultOp op : {Op::Duplicate, Op::Copy}) {
    EXPECT_EQ(RunInCkptFrame(op, source), 0);
    EXPECT_GT(SweepAllocationFailures(op, source), 0);
  }
  XObjectRelease(source);
}

}  // namespace
