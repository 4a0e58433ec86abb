// The image kinds over stored pixels and over other images: indexed images
// (packing, maps, coordinate checks), layered images, simple crops (crop
// rounding, alpha and channel modes), crops over a multi-level source,
// stereo images, tile images and their level sampler view, level images
// and filter images.
#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

const GUID *Iid(const char *text) { return GUIDLookup(text); }

// ---- Indexed images ----------------------------------------------------------------------

TEST(IndexedImage, SizesOfIndicesAndMaps) {
  struct Case {
    int32_t mapSize, width;
    int32_t bits, rowBytes, mapCount;
  } cases[] = {
      {2, 10, 1, 2, 2},       {3, 10, 2, 3, 4},      {5, 10, 4, 5, 16},  {256, 10, 8, 10, 256},
      {257, 3, 16, 6, 65536}, {65536, 2, 16, 4, 65536},
  };
  for (const Case &c : cases) {
    Image image = ImageIndexCreate(c.mapSize, IMAGE_RGB, c.width, 2);
    ASSERT_NE(image, nullptr) << c.mapSize;
    EXPECT_EQ(ImageGetFormat(image), IMAGE_RGB | IMAGE_INDEXED);
    EXPECT_EQ(ImageMapSize(image), c.mapCount) << c.mapSize;
    // The last index that fits the rows, and the first that does not.
    uint32_t lastX = (uint32_t)(c.rowBytes * 8 / c.bits) - 1;
    EXPECT_NO_FATAL_FAILURE(ImageSetIndex(image, lastX, 1, 1));
    EXPECT_EQ(Catch([&] { ImageSetIndex(image, lastX + 1, 1, 1); }), IMAGE_E_RANGE) << c.mapSize;
    XObjectRelease(image);
  }
  // 1 bit, width 10: rows of 2 bytes, x = 12 passes the check (on the byte),
  // 16 does not.
  Image image = ImageIndexCreate(2, IMAGE_GREY, 10, 1);
  XObject indexed = XObjectQuery(image, Iid(INDEXEDIMAGE_IID_TEXT));
  uint32_t index;
  EXPECT_EQ(XCOM_METHOD(indexed, INDEXED_SLOT_GETINDEX, IndexedGetIndexFunc)(indexed, 12, 0, &index),
            0);
  EXPECT_EQ(XCOM_METHOD(indexed, INDEXED_SLOT_GETINDEX, IndexedGetIndexFunc)(indexed, 16, 0, &index),
            IMAGE_E_RANGE);
  XObjectRelease(indexed);
  XObjectRelease(image);
  // Refusals.
  DbCapture capture(1);
  for (ImagePixelFormat f : {2, 0x109, 0x10C, 0x200})
    EXPECT_EQ(Catch([&] { ImageIndexCreate(4, f, 2, 2); }), KXe_BADARG) << f;
  EXPECT_TRUE(capture.contains("Unknown pixel format, cannot continue!"));
  for (int32_t size : {0, 1, 65537})
    EXPECT_EQ(Catch([&] { ImageIndexCreate(size, IMAGE_RGB, 2, 2); }), KXe_BADARG) << size;
  EXPECT_EQ(Catch([&] { ImageIndexCreate(4, IMAGE_RGB, 0, 2); }), KXe_BADARG);
}

TEST(IndexedImage, PackingAndMaps) {
  // 4 bits: pixel 1 is the high nibble of byte 0; 0x1F keeps its low bits.
  Image image = ImageIndexCreate(16, IMAGE_RGBA | IMAGE_INDEXED, 5, 2);
  for (uint32_t x = 0; x < 5; x++)
    ImageSetIndex(image, x, 0, 0);
  ImageSetIndex(image, 1, 0, 0x1F);
  ImageSetIndex(image, 2, 0, 3);
  EXPECT_EQ(ImageGetIndex(image, 1, 0), 0xFu);
  EXPECT_EQ(ImageGetIndex(image, 0, 0), 0u);
  EXPECT_EQ(ImageGetIndex(image, 2, 0), 3u);
  XObjectRelease(image);
  // 16 bits, least significant byte first.
  image = ImageIndexCreate(1000, IMAGE_GREY, 4, 1);
  ImageSetIndex(image, 2, 0, 0x1234);
  EXPECT_EQ(ImageGetIndex(image, 2, 0), 0x1234u);
  XObject w = XObjectQuery(image, Iid(WRITABLEINDEXED_IID_TEXT));
  XObjectRelease(w);
  XObjectRelease(image);
  // The map's colours read as pixels and lines, in every format.
  image = ImageIndexCreate(4, IMAGE_RGB, 3, 2);
  const uint8_t colours[4][3] = {{0, 0, 0}, {255, 0, 0}, {10, 20, 30}, {255, 255, 255}};
  for (uint32_t i = 0; i < 4; i++)
    ImageSetMap(image, i, IMAGE_RGB, colours[i]);
  EXPECT_EQ(Catch([&] { ImageSetMap(image, 4, IMAGE_RGB, colours[0]); }), IMAGE_E_RANGE);
  const uint32_t idx[6] = {0, 1, 2, 3, 2, 1};
  for (uint32_t k = 0; k < 6; k++)
    ImageSetIndex(image, k % 3, k / 3, idx[k]);
  std::string rgb;
  for (uint32_t k : idx)
    rgb.append((const char *)colours[k], 3);
  EXPECT_EQ(ImageBytes(image, IMAGE_RGB), rgb);
  std::string expectFloat(6 * 16, '\0');
  ImageLineTranslate(rgb.data(), &expectFloat[0], IMAGE_RGB, IMAGE_RGBAFP, 6);
  EXPECT_EQ(ImageBytes(image, IMAGE_RGBAFP), expectFloat);
  uint8_t grey;
  ASSERT_EQ(ImageGetPixel(image, 1, 0, IMAGE_GREY, &grey), 0);
  EXPECT_EQ(grey, 76);
  float mapped[4];
  EXPECT_EQ(ImageGetMap(image, 3, IMAGE_RGBAFP, mapped), 0);
  EXPECT_EQ(mapped[0], 1.0f);
  EXPECT_EQ(ImageGetMap(image, 4, IMAGE_RGBAFP, mapped), IMAGE_E_RANGE);
  // Attributes and a duplicate in a plain format.
  XObject wi = ImageToWritable(image);
  int32_t at;
  EXPECT_EQ(XCOM_METHOD(wi, WRITABLE_SLOT_ADDATTR, ImageAddAttrFunc)(wi, "note", "integer", &at), 0);
  XObjectRelease(wi);
  Image copy = ImageDuplicate(image, IMAGE_RGB);
  EXPECT_EQ(ImageBytes(copy, IMAGE_RGB), rgb);
  EXPECT_EQ(AttribCount(copy), 1);
  XObjectRelease(copy);
  XObjectRelease(image);
}

// ---- Layered images --------------------------------------------------------------------------

TEST(LayeredImage, LayersAndTheirProperties) {
  LayeredImage layered = LayeredImageCreate(10, 10, 4);
  XObject w = XObjectQuery(layered, Iid(WRITABLELAYERED_IID_TEXT));
  auto size = XCOM_METHOD(layered, LAYERED_SLOT_SIZE, LayeredSizeFunc);
  auto add = XCOM_METHOD(w, WLAYERED_SLOT_ADD, LayeredAddFunc);
  int32_t lw, lh;
  size(layered, &lw, &lh);
  EXPECT_EQ(lw, 10);
  EXPECT_EQ(lh, 10);
  Image wide = ImageCreate(IMAGE_RGBA, 20, 5);
  const char *names[] = {"R", "G", "B", "A"};
  ASSERT_EQ(add(w, wide, "beauty", names), 0);
  size(layered, &lw, &lh);
  EXPECT_EQ(lw, 20);
  EXPECT_EQ(lh, 10);
  ASSERT_EQ(add(w, nullptr, "", nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_COUNT, LayeredCountFunc)(layered), 2);
  Image got = nullptr;
  ASSERT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_IMAGE, LayeredImageFunc)(layered, 0, &got), 0);
  EXPECT_EQ(got, wide);
  XObjectRelease(got);
  const char *text = nullptr;
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_NAME, LayeredTextFunc)(layered, 0, &text), 0);
  EXPECT_STREQ(text, "beauty");
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_NAME, LayeredTextFunc)(layered, 1, &text), 0);
  EXPECT_EQ(text, nullptr);  // an empty name is none
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_NAME, LayeredTextFunc)(layered, 3, &text),
            KXe_FAILED);
  auto channel = XCOM_METHOD(layered, LAYERED_SLOT_CHANNEL, LayeredChannelFunc);
  EXPECT_EQ(channel(layered, 0, 3, &text), 0);
  EXPECT_STREQ(text, "A");
  EXPECT_EQ(channel(layered, 0, 4, &text), KXe_FAILED);
  EXPECT_EQ(channel(layered, 1, 0, &text), 0);
  EXPECT_EQ(text, nullptr);
  int32_t a = 7, b = 7;
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_PROPA, LayeredPropFunc)(layered, 1, &a), 0);
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_PROPB, LayeredPropFunc)(layered, 1, &b), 0);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, 0);
  // Kind, offset, opacity.
  auto kind = XCOM_METHOD(layered, LAYERED_SLOT_KIND, LayeredKindFunc);
  auto setKind = XCOM_METHOD(w, WLAYERED_SLOT_KIND, LayeredSetKindFunc);
  int32_t code;
  EXPECT_EQ(setKind(w, 0, 5, "depth"), 0);
  EXPECT_EQ(kind(layered, 0, &code, &text), 0);
  EXPECT_EQ(code, 5);
  EXPECT_STREQ(text, "depth");
  EXPECT_EQ(setKind(w, 0, 6, ""), 0);
  EXPECT_EQ(kind(layered, 0, &code, &text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(XCOM_METHOD(w, WLAYERED_SLOT_OFFSET, LayeredSetOffsetFunc)(w, 1, -3, 4), 0);
  int32_t ox, oy;
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_OFFSET, LayeredOffsetFunc)(layered, 1, &ox, &oy), 0);
  EXPECT_EQ(ox, -3);
  EXPECT_EQ(oy, 4);
  EXPECT_EQ(XCOM_METHOD(w, WLAYERED_SLOT_OPACITY, LayeredSetOpacityFunc)(w, 0, 0.25f), 0);
  float opacity;
  int32_t mode;
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_BLEND, LayeredBlendFunc)(layered, 0, &opacity, &mode),
            0);
  EXPECT_EQ(opacity, 0.25f);
  EXPECT_EQ(XCOM_METHOD(w, WLAYERED_SLOT_OFFSET, LayeredSetOffsetFunc)(w, 2, 0, 0), KXe_FAILED);
  // The writable interface and attributes.
  XObject writable = ImageToWritable(layered);
  EXPECT_EQ(writable, w);
  XObjectRelease(writable);
  int32_t at;
  EXPECT_EQ(XCOM_METHOD(w, WLAYERED_SLOT_ADDATTR, ImageAddAttrFunc)(w, "frame", "integer", &at), 0);
  EXPECT_EQ(AttribCount(layered), 1);
  XObjectRelease(w);
  XObjectRelease(layered);
  EXPECT_EQ(XObjectRelease(wide), 0);  // the layer's reference went with the layered image
}

// ---- Simple crops --------------------------------------------------------------------------------

TEST(SimpleCrop, CropsByFractionsAndPixels) {
  Image wide = ImageCreate(IMAGE_RGB, 100, 10);
  Image crop = SimpleCropImageCreate(wide);
  SimpleCropImageSetCrop(crop, 0.5, 0, 0.6, 1);
  double x, y, w, h;
  SimpleCropImageGetCrop(crop, &x, &y, &w, &h);
  EXPECT_EQ(x, 0.5);
  EXPECT_EQ(w, 0.5);  // clamped
  EXPECT_EQ(ImageWidth(crop), 50);
  SimpleCropImageSetCropInt(crop, -5, 2, 500, 3);
  SimpleCropImageGetCrop(crop, &x, &y, &w, &h);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.2);
  EXPECT_EQ(w, 1.0);
  EXPECT_EQ(h, 0.3);
  EXPECT_EQ(ImageWidth(crop), 100);
  EXPECT_EQ(ImageHeight(crop), 3);
  XObjectRelease(crop);
  XObjectRelease(wide);
  // 0.25 + 0.75 of 10 pixels: 3 + 8 passes the edge, so the start moves back.
  std::string bytes;
  for (int i = 0; i < 10; i++)
    bytes += std::string(1, (char)i) + std::string(2, '\0');
  Image row = MakeImage(IMAGE_RGB, 10, 1, bytes);
  crop = SimpleCropImageCreate(row);
  SimpleCropImageSetCrop(crop, 0.25, 0, 0.75, 1);
  EXPECT_EQ(ImageWidth(crop), 8);
  uint8_t px[3];
  ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[0], 2);
  EXPECT_EQ(ImageGetPixel(crop, 8, 0, IMAGE_RGB, px), IMAGE_E_RANGE);
  std::string line = ImageBytes(crop, IMAGE_RGB);
  EXPECT_EQ(line, bytes.substr(6, 24));
  XObjectRelease(crop);
  XObjectRelease(row);
  // A source without the image interface.
  LayeredImage layered = LayeredImageCreate(1, 1, 0);
  EXPECT_EQ(Catch([&] { SimpleCropImageCreate(layered); }), KXe_NOINTERFACE);
  XObjectRelease(layered);
}

TEST(SimpleCrop, AlphaAndChannelModes) {
  Image src = MakeImage(IMAGE_RGBA, 1, 1, std::string("\x0a\x14\x1e\x28", 4));  // 10 20 30 40
  Image crop = SimpleCropImageCreate(src);
  struct Case {
    int32_t alpha, channel, isolate;
    double lo, hi;
    uint8_t out[4];
  } cases[] = {
      {1, 0, 0, 0, 1, {10, 20, 30, 40}},
      {2, 0, 0, 0, 1, {10, 20, 30, 255}},
      {3, 0, 0, 0, 1, {40, 40, 40, 255}},
      {3, 0, 0, 0.2, 0.6, {40, 40, 40, 153}},
      {1, 0, 0, 0.2, 0.6, {10, 20, 30, 51}},
      {4, 0, 0, 0.2, 0.6, {10, 20, 30, 40}},  // untouched, not clamped
      {1, 2, 1, 0, 1, {0, 20, 0, 40}},
      {1, 2, 0, 0, 1, {20, 20, 20, 40}},
      {3, 1, 0, 0, 1, {40, 40, 40, 255}},  // alpha as grey: no channel choice after it
  };
  for (const Case &c : cases) {
    SimpleCropImageSetAlphaMode(crop, c.alpha);
    SimpleCropImageSetChannelMode(crop, c.channel, c.isolate);
    SimpleCropImageSetAlphaRange(crop, c.lo, c.hi);
    uint8_t px[4];
    ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_RGBA, px), 0);
    std::string line = ImageBytes(crop, IMAGE_RGBA);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(px[i], c.out[i]) << c.alpha << " " << c.channel << " " << i;
      EXPECT_EQ((uint8_t)line[i], c.out[i]) << c.alpha << " " << c.channel << " " << i;
    }
    float f[4];
    ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_RGBAFP, f), 0);
    if (c.alpha != 4) {
      EXPECT_GE(f[3], (float)c.lo);
    }
  }
  // Grey requests are left alone; three channels get the channel mode only.
  SimpleCropImageSetAlphaMode(crop, 3);
  SimpleCropImageSetChannelMode(crop, 3, 1);
  uint8_t grey, rgb[3];
  ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_GREY, &grey), 0);
  EXPECT_EQ(grey, (10 * 77 + 20 * 150 + 30 * 29) >> 8);
  ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_RGB, rgb), 0);
  EXPECT_EQ(rgb[0], 0);
  EXPECT_EQ(rgb[2], 30);
  // A reported format of its own.
  EXPECT_EQ(SimpleCropImageFormat(crop), -1);
  EXPECT_EQ(ImageGetFormat(crop), IMAGE_RGBA);
  SimpleCropImageSetFormat(crop, IMAGE_RGBAFP);
  EXPECT_EQ(ImageGetFormat(crop), IMAGE_RGBAFP);
  double lo, hi;
  SimpleCropImageSetAlphaRange(crop, -1, 2);
  SimpleCropImageAlphaRange(crop, &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 1.0);
  XObjectRelease(crop);
  XObjectRelease(src);
}

// ---- Stereo images ----------------------------------------------------------------------------------

TEST(StereoImage, ShowsTheChosenEye) {
  Image stereo = StereoImageCreate(IMAGE_RGB, 3, 2);
  Image left = StereoImageLeft(stereo), right = StereoImageRight(stereo);
  XObject wl = ImageToWritable(left), wr = ImageToWritable(right);
  const float l[4] = {1, 0, 0, 1}, r[4] = {0, 0, 1, 1};
  ImageSet(left, l);
  ImageSet(right, r);
  uint8_t px[3];
  EXPECT_EQ(StereoImageEyeMode(stereo), 0);
  ASSERT_EQ(ImageGetPixel(stereo, 2, 1, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[0], 255);
  StereoImageSetEyeMode(stereo, 1);
  ASSERT_EQ(ImageGetPixel(stereo, 2, 1, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(ImageBytes(stereo, IMAGE_RGBA), ImageBytes(right, IMAGE_RGBA));
  EXPECT_EQ(ImageGetPixel(stereo, 3, 0, IMAGE_RGB, px), IMAGE_E_RANGE);
  XObjectRelease(wl);
  XObjectRelease(wr);
  XObjectRelease(left);
  XObjectRelease(right);
  XObjectRelease(stereo);
}

// ---- Tile images and level samplers -------------------------------------------------------------------

TEST(TileImage, TilesComeThroughTheRecentTiles) {
  // Tiles are cached under the tile image\'s address: each test keeps its own
  // tile image alive to the end, so no later one takes its address.
  static TestTiles tiles(64, 40, 16, 3);
  Image a = TileImageGetTile(tiles.Tiles(), 0, 1, 2);
  Image b = TileImageGetTile(tiles.Tiles(), 0, 1, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);  // made once, handed out twice
  EXPECT_EQ(tiles.made.load(), 1);
  uint8_t px[4];
  ASSERT_EQ(ImageGetPixel(a, 3, 4, IMAGE_RGBA, px), 0);
  EXPECT_EQ(px[0], 16 + 3);
  EXPECT_EQ(px[1], 32 + 4);
  XObjectRelease(a);
  XObjectRelease(b);
  tiles.failLevel = 1;
  tiles.failColumn = tiles.failRow = 0;
  EXPECT_EQ(TileImageGetTile(tiles.Tiles(), 1, 0, 0), nullptr);
  EXPECT_EQ(TileImageLevelCount(tiles.Tiles()), 3);
  int32_t w, h, across, down;
  EXPECT_EQ(TileImageGetLevelSize(tiles.Tiles(), 1, &w, &h, &across, &down), 0);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(across, 2);
  XObject tileIfc = ImageToTileImage(tiles.AsImage());
  EXPECT_EQ(tileIfc, tiles.Tiles());
  XObjectRelease(tileIfc);
}

TEST(TileImage, TheLevelSamplerView) {
  // Tiles are cached under the tile image\'s address: each test keeps its own
  // tile image alive to the end, so no later one takes its address.
  static TestTiles tiles(40, 24, 16, 5);  // levels 40, 20, 10, 5, 2 wide
  XObject sampler = XObjectQuery(tiles.Tiles(), Iid(LEVELSAMPLER_IID_TEXT));
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_COUNT, SamplerCountFunc)(sampler), 5);
  int32_t w, h;
  // Sampler level 0 is the tile image's last level.
  ASSERT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_SIZE, SamplerSizeFunc)(sampler, 0, &w, &h), 0);
  EXPECT_EQ(w, 2);
  ASSERT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_SIZE, SamplerSizeFunc)(sampler, 4, &w, &h), 0);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 24);
  float px[4];
  ASSERT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_ONE, SamplerOneFunc)(sampler, 4, 17, 3, IMAGE_RGBAFP,
                                                                   px),
            0);
  EXPECT_EQ(px[0], 17 * (1.0f / 255));
  EXPECT_EQ(px[2], 0.0f);  // the tile image's level 0
  // A line across three tiles, the last one cut at the level's edge.
  std::vector<float> line(40 * 4, -1.0f);
  ASSERT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_LINE, SamplerLineFunc)(sampler, 4, 20, line.data()),
            line.data());
  for (int x = 0; x < 40; x++) {
    EXPECT_EQ(line[4 * x], x * (1.0f / 255)) << x;
    EXPECT_EQ(line[4 * x + 1], 20 * (1.0f / 255)) << x;
  }
  // Points: few and many, sampled as one by one.
  for (int n : {5, 40}) {
    std::vector<float> out(4 * n);
    std::vector<ImageSamplePoint> points(n);
    for (int i = 0; i < n; i++)
      points[i] = {(i * 7) % 40, (i * 5) % 24, &out[4 * i]};
    ASSERT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_POINTS, SamplerPointsFunc)(sampler, 4,
                                                                           points.data(), n),
              0);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(out[4 * i], ((i * 7) % 40) * (1.0f / 255)) << i;
      EXPECT_EQ(out[4 * i + 1], ((i * 5) % 24) * (1.0f / 255)) << i;
    }
  }
  // A tile that cannot be made (one not made before: made tiles stay in the
  // tile cache): the line is missing and says which tile.
  tiles.failLevel = 1;
  tiles.failColumn = 1;
  tiles.failRow = 0;
  {
    DbCapture capture(2);
    EXPECT_EQ(XCOM_METHOD(sampler, SAMPLER_SLOT_LINE, SamplerLineFunc)(sampler, 3, 3, line.data()),
              nullptr);
    EXPECT_TRUE(capture.contains("Tile: 1, 1, 0 \n"));
  }
  // Tiles made once stay: asking again makes nothing.
  int32_t made = tiles.made.load();
  EXPECT_NE(XCOM_METHOD(sampler, SAMPLER_SLOT_LINE, SamplerLineFunc)(sampler, 4, 3, line.data()),
            nullptr);
  EXPECT_EQ(tiles.made.load(), made);
  XObjectRelease(sampler);
}

TEST(TileImage, LevelChoiceAndLevelImages) {
  // Tiles are cached under the tile image\'s address: each test keeps its own
  // tile image alive to the end, so no later one takes its address.
  static TestTiles tiles(512, 512, 64, 4);  // 512, 256, 128, 64
  XObject sampler = XObjectQuery(tiles.Tiles(), Iid(LEVELSAMPLER_IID_TEXT));
  // Resampling reads the best level at least as large: 128 for 100 x 100.
  Image small = ImageCreate(IMAGE_RGBA, 100, 100);
  ImageResample(small, tiles.AsImage(), IMAGE_RESAMPLE_POINT);
  uint8_t px[4];
  ASSERT_EQ(ImageGetPixel(small, 99, 0, IMAGE_RGBA, px), 0);
  EXPECT_EQ(px[2], 2);  // the tile image's level 2 is 128 wide
  EXPECT_EQ(px[0], (99 * 128 + 64) / 100);
  XObjectRelease(small);
  // 600 x 600: no level is as large; the source's own pixels (none here) are read.
  Image big = ImageCreate(IMAGE_RGBA, 600, 600);
  EXPECT_EQ(Catch([&] { ImageResample(big, tiles.AsImage(), IMAGE_RESAMPLE_POINT); }), KXe_FAILED);
  XObjectRelease(big);
  XObjectRelease(sampler);
}

TEST(CropImage, ZoomedViewsOfTheLevels) {
  // Tiles are cached under the tile image\'s address: each test keeps its own
  // tile image alive to the end, so no later one takes its address.
  static TestTiles tiles(256, 256, 32, 3);  // 256, 128, 64
  Image crop = CropImageCreate(tiles.AsImage());
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(ImageGetFormat(crop), IMAGE_RGBAFP);
  EXPECT_EQ(ImageWidth(crop), 256);
  float px[4];
  ASSERT_EQ(ImageGetPixel(crop, 10, 3, IMAGE_RGBAFP, px), 0);
  EXPECT_EQ(px[0], 10 * (1.0f / 255));
  EXPECT_EQ(px[2], 0.0f);
  CropImageSetZoom(crop, 0.5);  // the 128 level, scale 0.5
  ASSERT_EQ(ImageGetPixel(crop, 10, 3, IMAGE_RGBAFP, px), 0);
  EXPECT_EQ(px[0], 5 * (1.0f / 255));
  EXPECT_EQ(px[1], 2 * (1.0f / 255));  // round(1.5)
  EXPECT_EQ(px[2], 1 * (1.0f / 255));
  // Lines in the asked format, in the caller's buffer.
  std::string bytes = ImageBytes(crop, IMAGE_RGBA);
  EXPECT_EQ((uint8_t)bytes[4 * 10], 5);
  const double origin[2] = {0.5, 0.25}, span[2] = {0.5, 0.5};
  CropImageSetCrop(crop, origin, span);
  ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_RGBAFP, px), 0);
  EXPECT_EQ(px[0], 64 * (1.0f / 255));
  EXPECT_EQ(px[1], 32 * (1.0f / 255));
  double o[2], s[2];
  CropImageGetCrop(crop, o, s);
  EXPECT_EQ(o[0], 0.5);
  EXPECT_EQ(s[1], 0.5);
  // Zoomed in past every level: the largest level is read, not level -1.
  CropImageSetZoom(crop, 4.0);
  ASSERT_EQ(ImageGetPixel(crop, 0, 0, IMAGE_RGBAFP, px), 0);
  EXPECT_EQ(px[2], 0.0f);
  EXPECT_EQ(CropImageZoom(crop), 4.0);
  XObjectRelease(crop);
  Image plain = ImageCreate(IMAGE_RGBA, 2, 2);
  EXPECT_EQ(Catch([&] { CropImageCreate(plain); }), KXe_NOINTERFACE);
  XObjectRelease(plain);
}

// ---- Filter images ------------------------------------------------------------------------------------

// A pixel filter that doubles every channel; counts its line calls.
int gLineCalls;
KxResult Double(XObject, const float *in, float *out) {
  for (int i = 0; i < 4; i++)
    out[i] = 2 * in[i];
  return 0;
}
KxResult DoubleLine(XObject self, const float *in, float *out, int32_t n) {
  gLineCalls++;
  for (int32_t i = 0; i < n; i++)
    Double(self, in + 4 * i, out + 4 * i);
  return 0;
}
XCOMMethod gFilterMethods[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               (XCOMMethod)Double, (XCOMMethod)DoubleLine};

TEST(FilterImage, FiltersPixelsAsTheyAreRead) {
  TestObject filter;
  const GUID kFilterIID = {0x1F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  filter.Add(&kFilterIID, gFilterMethods);
  Image input = MakeImage(IMAGE_RGB, 3, 2, std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90"
                                                       "\xa0\xb0\xc0\xd0\xe0\xf0\x01\x02\x03",
                                                       18));
  Image image = ImageFilterCreate(input, filter.Ifc(), IMAGE_RGBAFP, 1);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGBAFP);  // the stack's format, not the input's
  float px[4];
  ASSERT_EQ(ImageGetPixel(image, 1, 0, IMAGE_RGBAFP, px), 0);
  EXPECT_EQ(px[0], 2 * (0x40 * (1.0f / 255)));
  EXPECT_EQ(px[3], 2.0f);
  uint8_t b[4], grey = 99;
  ASSERT_EQ(ImageGetPixel(image, 1, 0, IMAGE_RGBA, b), 0);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[2], 0xC0);
  ASSERT_EQ(ImageGetPixel(image, 2, 1, IMAGE_GREY, &grey), 0);  // converted too
  EXPECT_EQ(grey, 4);  // float grey 3.625 / 255, rounded
  gLineCalls = 0;
  std::string lines = ImageBytes(image, IMAGE_RGBA);
  EXPECT_EQ(gLineCalls, 2);
  EXPECT_EQ((uint8_t)lines[4], 0x80);
  EXPECT_EQ((uint8_t)lines[4 * 5 + 2], 6);
  // No level sampler for a plain input.
  EXPECT_EQ(XObjectQuery(image, Iid(LEVELSAMPLER_IID_TEXT)), nullptr);
  XObjectRelease(image);
  XObjectRelease(input);
}

TEST(FilterImage, FiltersTheLevelsOfAMultiLevelInput) {
  TestObject filter;
  const GUID kFilterIID = {0x1F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF1}};
  filter.Add(&kFilterIID, gFilterMethods);
  // Tiles are cached under the tile image\'s address: each test keeps its own
  // tile image alive to the end, so no later one takes its address.
  static TestTiles tiles(64, 32, 16, 2);
  Image image = ImageFilterCreate(tiles.AsImage(), filter.Ifc(), IMAGE_RGBAFP, 1);
  XObject level = XObjectQuery(image, Iid(LEVELSAMPLER_IID_TEXT));
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(XCOM_METHOD(level, SAMPLER_SLOT_COUNT, SamplerCountFunc)(level), 2);
  uint8_t b[4];
  ASSERT_EQ(XCOM_METHOD(level, SAMPLER_SLOT_ONE, SamplerOneFunc)(level, 1, 200 % 64, 5, IMAGE_RGBA,
                                                                 b),
            0);
  EXPECT_EQ(b[0], 2 * (200 % 64));
  EXPECT_EQ(b[3], 255);  // 2.0 held to 1
  std::vector<float> line(64 * 4);
  ASSERT_NE(XCOM_METHOD(level, SAMPLER_SLOT_LINE, SamplerLineFunc)(level, 1, 7, line.data()),
            nullptr);
  EXPECT_EQ(line[4 * 9], 2 * (9 * (1.0f / 255)));
  float out[4 * 3];
  ImageSamplePoint points[3] = {{1, 1, out}, {2, 2, out + 4}, {3, 3, out + 8}};
  ASSERT_EQ(XCOM_METHOD(level, SAMPLER_SLOT_POINTS, SamplerPointsFunc)(level, 1, points, 3), 0);
  EXPECT_EQ(out[8], 2 * (3 * (1.0f / 255)));
  XObjectRelease(level);
  XObjectRelease(image);
}

}  // namespace
