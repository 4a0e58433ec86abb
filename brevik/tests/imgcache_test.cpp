// The image caches: keys (the length cut, layers, letter case kept), the
// setters and getters of the three caches, replacement, the purges (the
// cache's own reference given back once), "images" events as images leave,
// the edit cache's saving with failed saves logged and reported, and
// duplication limits and 64-bit sizes.
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/log.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "logsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

int32_t Refs(XObject o) {
  XObjectAddRef(o);
  return XObjectRelease(o);
}

Image Solid(int32_t w, int32_t h, uint8_t v) {
  return MakeImage(IMAGE_GREY, w, h, std::string((size_t)w * h, (char)v));
}

// The events of "images" while alive: "code image" pairs.
struct ImageEvents {
  std::vector<std::pair<uint32_t, Image>> seen;
  ImageEvents() { GlobalPortAttach(IMAGE_PORT, this, Listen); }
  ~ImageEvents() { GlobalPortDetach(IMAGE_PORT, this); }
  int Count(uint32_t code, Image image) const {
    int n = 0;
    for (const auto &e : seen)
      n += e.first == code && e.second == image;
    return n;
  }
  static void Listen(void *key, void *, uint32_t event, uint64_t data) {
    static_cast<ImageEvents *>(key)->seen.push_back(
        {event, reinterpret_cast<ImageEvent *>(data)->image});
  }
};

// An image that only reports a size and format (no pixels).
struct SizeOnly {
  XObjectPair pair;
  int32_t w, h;
  ImagePixelFormat f;
  int32_t refs = 1;
  static SizeOnly *Of(XObject self) { return static_cast<SizeOnly *>(self->instance); }
  static KxResult Query(XObject self, const GUID *iid, XObject *out) {
    if (GUIDCompare(iid, GUIDLookup(IMAGE_IID_TEXT)) != 0)
      return KXe_NOINTERFACE;
    Of(self)->refs++;
    *out = self;
    return 0;
  }
  static int32_t AddRef(XObject self) { return ++Of(self)->refs; }
  static int32_t Release(XObject self) { return --Of(self)->refs; }
  static void Size(XObject self, int32_t *w, int32_t *h) {
    *w = Of(self)->w;
    *h = Of(self)->h;
  }
  static ImagePixelFormat Format(XObject self) { return Of(self)->f; }
  static KxResult Pixel(XObject, uint32_t, uint32_t, ImagePixelFormat, void *) { return KXe_FAILED; }
  static void *Line(XObject, uint32_t, ImagePixelFormat, void *) { return nullptr; }
  SizeOnly(int32_t w, int32_t h, ImagePixelFormat f) : w(w), h(h), f(f) {
    static XCOMMethod methods[] = {(XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release,
                                   (XCOMMethod)Size,  (XCOMMethod)Format, (XCOMMethod)Pixel,
                                   (XCOMMethod)Line};
    pair = {methods, this};
  }
};

TEST(CacheKeys, CutToTheLimitLayersAppendedCaseKept) {
  char key[IMAGE_KEY_MAX + 1];
  std::string longName(5000, 'n');
  EXPECT_EQ(std::string(ImageCacheKey(longName.c_str(), -1, key)), longName.substr(0, 4095));
  EXPECT_EQ(std::string(ImageCacheKey(longName.c_str(), 3, key)), longName.substr(0, 4095));
  EXPECT_STREQ(ImageCacheKey("C:/A.TGA", -1, key), "C:/A.TGA");
  EXPECT_STREQ(ImageCacheKey("x.psd", 2, key), "x.psd:layer(2)");
  std::string near(4090, 'm');
  EXPECT_EQ(std::string(ImageCacheKey(near.c_str(), 12, key)), near + ":laye");

  // Long names share the entry of their first 4095 bytes.
  Image image = Solid(2, 2, 9);
  ASSERT_EQ(ILoadCacheSetImage(longName.c_str(), image, nullptr), 1);
  EXPECT_EQ(ILoadCacheBaseImage((longName.substr(0, 4095) + "zzz").c_str(), nullptr), image);
  ILoadCachePurgeImmediate(longName.c_str());
  EXPECT_EQ(ILoadCacheBaseImage(longName.c_str(), nullptr), nullptr);
  XObjectRelease(image);
}

TEST(CacheSetters, LayersReplacementAndMetrics) {
  Image layer2 = Solid(3, 5, 1), whole = Solid(4, 4, 2);
  ASSERT_EQ(ImageCacheSetImageLayer(layer2, "x.psd", 2), 1);
  ImageMetrics *m = new ImageMetrics();
  EXPECT_EQ(ImageCacheBaseImageLayer("x.psd", 2, m), layer2);
  EXPECT_EQ(m->layer, 2);
  EXPECT_EQ(m->width, 3);
  EXPECT_EQ(m->height, 5);
  EXPECT_EQ(m->format, IMAGE_GREY);
  EXPECT_EQ(ImageCacheBaseImage("x.psd", nullptr), nullptr);
  EXPECT_EQ(ImageCacheBaseImageLayer("x.psd", 3, nullptr), nullptr);
  EXPECT_EQ(ImageCacheBaseImageLayer("X.psd", 2, nullptr), nullptr);

  // A second image under the key replaces the first, which loses the cache's reference.
  ASSERT_EQ(ILoadCacheSetImage("r.tga", layer2, nullptr), 1);
  int32_t before = Refs(layer2);
  ASSERT_EQ(ILoadCacheSetImage("r.tga", whole, nullptr), 1);
  EXPECT_EQ(Refs(layer2), before - 1);
  EXPECT_EQ(ILoadCacheBaseImage("r.tga", nullptr), whole);
  // Metrics given are kept; a getter asked for them copies them.
  m->width = 4;
  m->layer = -1;
  snprintf(m->formatName, sizeof m->formatName, "%s", "$Targa");
  ASSERT_EQ(ILoadCacheSetImage("r.tga", whole, m), 1);
  ImageMetrics *back = new ImageMetrics();
  EXPECT_EQ(ILoadCacheBaseImage("r.tga", back), whole);
  EXPECT_STREQ(back->formatName, "$Targa");
  EXPECT_EQ(ILoadCacheMetrics("r.tga"), ILoadCacheMetrics("r.tga"));
  EXPECT_EQ(ILoadCacheMetrics("none.tga"), nullptr);

  // Layered images: kept, never handed out; the metrics copied.
  LayeredImage layered = LayeredImageCreate(4, 4, -1);
  ASSERT_EQ(ILoadCacheSetLayeredImage("l.psd", layered, m), 1);
  memset(back, 0, sizeof *back);
  EXPECT_EQ(ILoadCacheBaseLayeredImage("l.psd", back), nullptr);
  EXPECT_EQ(back->width, 4);
  XObjectRelease(layered);

  EXPECT_EQ(ILoadCacheSetImage(nullptr, whole, nullptr), 0);
  EXPECT_EQ(ILoadCacheSetImage("n.tga", nullptr, nullptr), 0);
  ImageCachePurgeByName("x.psd:layer(2)");
  ILoadCachePurgeImmediate("r.tga");
  ILoadCachePurgeImmediate("l.psd");
  XObjectRelease(layer2);
  XObjectRelease(whole);
  delete m;
  delete back;
}

TEST(CachePurges, ImagesLeaveWithAnEventAndTheCachesReferenceGoesOnce) {
  ImageEvents events;
  Image a = Solid(2, 2, 1), b = Solid(2, 2, 2), c = Solid(2, 2, 3);
  ASSERT_EQ(ILoadCacheSetImage("/data/textures/a.tga", a, nullptr), 1);
  ASSERT_EQ(ILoadCacheSetImage("/data/TEXTURES/b.tga", b, nullptr), 1);
  ASSERT_EQ(ILoadCacheSetImage("/data/other/c.tga", c, nullptr), 1);
  ILoadCachePurgeImmediatePattern("textures/");
  EXPECT_EQ(ILoadCacheBaseImage("/data/textures/a.tga", nullptr), nullptr);
  EXPECT_EQ(ILoadCacheBaseImage("/data/TEXTURES/b.tga", nullptr), b);
  EXPECT_EQ(events.Count(IMAGE_EVENT_UNCACHED, a), 1);
  ILoadCachePurgeImmediatePattern("TEXTURES/");
  EXPECT_EQ(ILoadCacheBaseImage("/data/TEXTURES/b.tga", nullptr), nullptr);
  EXPECT_EQ(ILoadCacheBaseImage("/data/other/c.tga", nullptr), c);

  // Fresh entries survive the periodic purges; unused ones go with the immediate one.
  ILoadCachePurge();
  ImageCachePurge();
  EXPECT_EQ(ILoadCacheBaseImage("/data/other/c.tga", nullptr), c);
  usleep(3000);
  ILoadCachePurgeImmediate(nullptr);
  EXPECT_EQ(ILoadCacheBaseImage("/data/other/c.tga", nullptr), nullptr);
  EXPECT_EQ(events.Count(IMAGE_EVENT_UNCACHED, c), 1);

  // Dropping the cache's reference of a slot that a caller still holds:
  // the image stays until the caller lets go, and a second drop finds
  // nothing of the cache's left (the caller's reference is not taken).
  ASSERT_EQ(ILoadCacheSetImage("held.tga", a, nullptr), 1);
  Cache *loads = CacheLookup(IMAGE_LOAD_CACHE);
  CacheEnterCS(loads);
  CacheSlot *slot = CacheSlotAddRef(CacheSlotLookup(loads, "held.tga"));
  CacheLeaveCS(loads);
  ASSERT_NE(slot, nullptr);
  int32_t refs = Refs(a);
  ILoadCachePurgeImmediate("held.tga");
  ILoadCachePurgeImmediate("held.tga");
  CacheSlotInfo info;
  CacheSlotGetInfo(slot, &info);
  EXPECT_EQ(info.refCount, 1);  // ours alone
  EXPECT_EQ(ILoadCacheBaseImage("held.tga", nullptr), a);
  EXPECT_EQ(Refs(a), refs);
  CacheSlotRelease(slot);        // the last: the slot, its entry and the image's reference go
  EXPECT_EQ(Refs(a), refs - 1);
  EXPECT_EQ(ILoadCacheBaseImage("held.tga", nullptr), nullptr);

  // The image cache's purge by name drops the images and keeps the slot.
  ASSERT_EQ(ImageCacheSetImageLayer(b, "n.tga", -1), 1);
  EXPECT_NE(ImageCachePurgeByName("n.tga"), nullptr);
  EXPECT_EQ(ImageCacheBaseImage("n.tga", nullptr), nullptr);
  EXPECT_EQ(ImageCachePurgeByName("never.tga"), nullptr);
  XObjectRelease(a);
  XObjectRelease(b);
  XObjectRelease(c);
}

ImageMetrics *SaveMetrics(const std::string &file) {
  ImageMetrics *m = new ImageMetrics();
  m->layer = -1;
  snprintf(m->fileName, sizeof m->fileName, "%s", file.c_str());
  snprintf(m->formatName, sizeof m->formatName, "%s", IMAGE_TARGA_FORMAT);
  return m;
}

TEST(EditCache, SavesTheDocumentsImagesAndReportsFailedSaves) {
  ScratchDir dir("imgcache-edit");
  Image one = Solid(5, 3, 40), two = Solid(2, 2, 80), other = Solid(1, 1, 1);
  ImageMetrics *m1 = SaveMetrics(dir.Path("one.tga"));
  ImageMetrics *m2 = SaveMetrics(dir.Path("missing/two.tga"));
  ImageMetrics *m3 = SaveMetrics(dir.Path("other.tga"));
  ASSERT_EQ(IEditCacheSetImage("doc", "one", one, m1), 1);
  ASSERT_EQ(IEditCacheSetImage("doc", "two", two, m2), 1);
  ASSERT_EQ(IEditCacheSetImage("else", "other", other, m3), 1);
  EXPECT_EQ(IEditCacheBaseImage("one", nullptr), one);
  EXPECT_EQ(IEditCacheSave("nobody", nullptr), 0);

  LogSubSystem log = LogSubSystemLookup("Image");
  ASSERT_NE(log, nullptr);
  size_t entries = EntryTexts(log).size();
  DbCapture capture(1);
  EXPECT_EQ(IEditCacheSave("doc", nullptr), 2);
  // The good one is written; the failed one is logged and reported.
  Image back = ImageLoadNoCache(dir.Path("one.tga").c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageBytes(back, IMAGE_GREY), std::string(15, (char)40));
  XObjectRelease(back);
  EXPECT_TRUE(capture.contains("IEditCacheSave()")) << capture.text();
  EXPECT_TRUE(capture.contains("missing/two.tga")) << capture.text();
  std::vector<std::string> texts = EntryTexts(log);
  ASSERT_EQ(texts.size(), entries + 1);
  EXPECT_NE(texts.back().find("missing/two.tga"), std::string::npos) << texts.back();
  EXPECT_EQ(access(dir.Path("other.tga").c_str(), F_OK), -1);  // another document

  IEditCachePurge("doc");
  EXPECT_EQ(IEditCacheBaseImage("one", nullptr), nullptr);
  EXPECT_EQ(IEditCacheBaseImage("two", nullptr), nullptr);
  EXPECT_EQ(IEditCacheBaseImage("other", nullptr), other);
  IEditCachePurge("else");
  EXPECT_EQ(IEditCacheBaseImage("other", nullptr), nullptr);
  XObjectRelease(log);
  XObjectRelease(one);
  XObjectRelease(two);
  XObjectRelease(other);
  delete m1;
  delete m2;
  delete m3;
}

TEST(CacheSizes, DuplicationCapAndSixtyFourBitSizes) {
  SizeOnly huge(20000, 20000, IMAGE_RGBA);
  Image same = ImageDuplicateWithColorMapping(&huge.pair, IMAGE_RGBA, nullptr, 0);
  EXPECT_EQ(same, &huge.pair);
  XObjectRelease(same);
  EXPECT_EQ(ImageSizeOf(&huge.pair), 20000ull * 20000 * 4);
  SizeOnly wide(70000, 70000, IMAGE_RGBAFP);
  EXPECT_EQ(ImageSizeOf(&wide.pair), 70000ull * 70000 * 16);

  Image strip = Solid(20000, 100, 77);
  Image copy = ImageDuplicateWithColorMapping(strip, IMAGE_GREY, nullptr, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, strip);
  EXPECT_EQ(ImageBytes(copy, IMAGE_GREY), ImageBytes(strip, IMAGE_GREY));
  XObjectRelease(copy);
  XObjectRelease(strip);
  // A source that cannot give its lines: no copy.
  SizeOnly blind(5, 5, IMAGE_RGB);
  EXPECT_EQ(ImageDuplicateWithColorMapping(&blind.pair, IMAGE_RGB, nullptr, 0), nullptr);
}

}  // namespace
