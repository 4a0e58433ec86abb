// Loading and saving through the loaders and savers: the load cache in
// front of the loaders (ImageMagick Targa files, names that differ only in
// letter case), the load limit (64-bit areas), load metrics read from the
// header alone (a Targa cut short), format recognition, saving compared by
// ImageMagick, incremental saving, layered loads and saves, loads for a
// loader's own job.
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// ---- A loader of files "TESTLOAD <width> <height> <map size>" ----------------------------------
//
// It reports the size through the load target (format IMAGE_RGB, the map
// size, colour-space hint 7 and name "test-space") and fills pixel (x, y)
// with (x, y, 9) (map entries e = (e, e, e) and index x mod map size).
// Load counts the fills.

int gFills;

struct LoadFile {
  int32_t w = 0, h = 0, map = 0;
};

KxResult Recognise(XObject self, const char *file, XObject info) {
  LoadFile *f = static_cast<LoadFile *>(TestObject::Of(self)->user);
  FILE *in = fopen(file, "rb");
  if (!in)
    return KXe_NOTFOUND;
  int n = fscanf(in, "TESTLOAD %d %d %d", &f->w, &f->h, &f->map);
  fclose(in);
  if (n != 3)
    return KXe_NOTFOUND;
  XObject target = XObjectQuery(info, GUIDLookup(IMAGELOADTARGET_IID_TEXT));
  if (!target)
    return KXe_NOINTERFACE;
  XCOM_METHOD(target, LOADTARGET_SLOT_METRICS, LoadTargetMetricsFunc)(target, IMAGE_RGB, f->w, f->h);
  XCOM_METHOD(target, LOADTARGET_SLOT_MAPSIZE, LoadTargetIntFunc)(target, f->map);
  XCOM_METHOD(target, LOADTARGET_SLOT_HINT, LoadTargetIntFunc)(target, 7);
  XCOM_METHOD(target, LOADTARGET_SLOT_NAME, LoadTargetNameFunc)(target, "test-space");
  XObjectRelease(target);
  return 0;
}

KxResult LoadInstance(XObject, XObject, XObject, XObject *) { return KXe_NOTIMPL; }

KxResult LoadObject(XObject self, XObject, XObject, XObject object) {
  LoadFile *f = static_cast<LoadFile *>(TestObject::Of(self)->user);
  gFills++;
  std::vector<uint8_t> line(3 * (size_t)f->w);
  for (int32_t y = 0; y < f->h; y++) {
    for (int32_t x = 0; x < f->w; x++) {
      if (f->map) {
        XCOM_METHOD(object, WINDEXED_SLOT_SETINDEX, IndexedSetIndexFunc)(object, x, y, x % f->map);
      } else {
        line[3 * x] = (uint8_t)x;
        line[3 * x + 1] = (uint8_t)y;
        line[3 * x + 2] = 9;
      }
    }
    if (!f->map)
      XCOM_METHOD(object, WRITABLE_SLOT_SETLINE, ImageSetLineFunc)(object, y, IMAGE_RGB, line.data());
  }
  for (int32_t e = 0; e < f->map; e++) {
    uint8_t px[3] = {(uint8_t)e, (uint8_t)e, (uint8_t)e};
    XCOM_METHOD(object, WINDEXED_SLOT_SETMAP, IndexedSetMapFunc)(object, e, IMAGE_RGB, px);
  }
  return 0;
}

void Cleanup(XObject) {}

KxResult Options(XObject, XObject *out) {
  *out = nullptr;
  return KXe_NOTIMPL;
}

XCOMMethod gLoaderMethods[] = {nullptr,
                               nullptr,
                               nullptr,
                               (XCOMMethod)Recognise,
                               (XCOMMethod)LoadInstance,
                               (XCOMMethod)LoadObject,
                               (XCOMMethod)Cleanup,
                               (XCOMMethod)Options};

std::deque<LoadFile> gLoadFiles;  // one per loader instance, kept for the program

XObject AllocateLoader(void *, Server *) {
  TestObject *o = new TestObject();
  gLoadFiles.emplace_back();
  o->user = &gLoadFiles.back();
  o->Add(GUIDLookup(HOST_LOADER2_GUID), gLoaderMethods);
  return o->Ifc();
}

void AddTestLoader() {
  if (HostTestServer("loader2", "$testload"))  // once per life of the host
    return;
  Server *s = HostAddBuiltIn("loader2", "$testload", AllocateLoader, nullptr);
  ASSERT_NE(s, nullptr);
  HostAddTag(s, "loader.classList", IMAGE_ALIAS);
}

// The load limit for the life of one object.
struct LoadLimit {
  LoadLimit(int32_t flag, int32_t limit) {
    ImageSetIsLoadLimited(flag);
    ImageSetLoadLimit(limit);
  }
  ~LoadLimit() {
    ImageSetIsLoadLimited(0);
    ImageSetLoadLimit(4096);
  }
};

// The pixels of a file as ImageMagick reads them.
std::string MagickPixels(const std::string &path, const char *map) {
  return RunCommand("/usr/bin/convert '" + path + "' -auto-orient -depth 8 " + map + ":-");
}

ImageMetrics *NewMetrics() { return new ImageMetrics(); }

TEST(LoadCache, ASecondLoadGivesTheSameImageWithoutTheFile) {
  ScratchDir dir("imgload-cache");
  std::string path = dir.Path("gradient.tga");
  RunCommand("/usr/bin/convert -size 64x32 gradient:red-blue -depth 8 -compress none 'tga:" + path +
             "'");
  Image first = ImageLoad(path.c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ImageBytes(first, IMAGE_RGB), MagickPixels(path, "rgb"));
  Image second = ImageLoad(path.c_str(), nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ILoadCacheBaseImage(path.c_str(), nullptr), first);
  Image fresh = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, first);
  XObjectRelease(fresh);

  // Recognition and metrics come from the cache now.
  DString format;
  DStringInit(&format);
  EXPECT_STREQ(ImageRecognizeFormat(path.c_str(), 0, &format), IMAGE_TARGA_FORMAT);
  ImageMetrics *m = NewMetrics();
  EXPECT_EQ(ImageLoadMetrics(path.c_str(), m), 0);
  EXPECT_EQ(m->width, 64);
  EXPECT_EQ(m->height, 32);
  EXPECT_EQ(m->format, IMAGE_RGB);
  EXPECT_EQ(m->pixelAspect, 1.0);
  EXPECT_EQ(m->layer, -1);
  EXPECT_EQ(std::string(m->fileName), path);
  EXPECT_STREQ(m->formatName, IMAGE_TARGA_FORMAT);
  EXPECT_EQ(ILoadCacheMetrics(path.c_str())->width, 64);

  // Once the cache lets go, the file is read again.  A second immediate
  // purge of the name finds nothing of the cache's left to give back.
  ILoadCachePurgeImmediate(path.c_str());
  ILoadCachePurgeImmediate(path.c_str());
  XObjectRelease(first);
  XObjectRelease(second);
  EXPECT_EQ(ILoadCacheBaseImage(path.c_str(), nullptr), nullptr);
  Image again = ImageLoad(path.c_str(), nullptr);
  ASSERT_NE(again, nullptr);
  XObjectRelease(again);
  ILoadCachePurgeImmediate(path.c_str());
  DStringFree(&format);
  delete m;
}

TEST(LoadCache, NamesDifferingInLetterCaseAreTwoFiles) {
  ScratchDir dir("imgload-case");
  std::string lower = dir.Path("a.tga"), upper = dir.Path("A.tga");
  RunCommand("/usr/bin/convert -size 8x4 xc:red -depth 8 'tga:" + lower + "'");
  RunCommand("/usr/bin/convert -size 8x4 xc:blue -depth 8 'tga:" + upper + "'");
  Image a = ImageLoad(lower.c_str(), nullptr);
  Image b = ImageLoad(upper.c_str(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(ImageBytes(a, IMAGE_RGB), MagickPixels(lower, "rgb"));
  EXPECT_EQ(ImageBytes(b, IMAGE_RGB), MagickPixels(upper, "rgb"));
  EXPECT_NE(ImageBytes(a, IMAGE_RGB), ImageBytes(b, IMAGE_RGB));
  EXPECT_EQ(ILoadCacheBaseImage(lower.c_str(), nullptr), a);
  EXPECT_EQ(ILoadCacheBaseImage(upper.c_str(), nullptr), b);
  XObjectRelease(a);
  XObjectRelease(b);
  ILoadCachePurgeImmediate(lower.c_str());
  ILoadCachePurgeImmediate(upper.c_str());
}

TEST(LoadLimit, LargeImagesAreScaledToTheLimitsArea) {
  AddTestLoader();
  ScratchDir dir("imgload-limit");
  struct Case {
    int32_t flag, limit, w, h, wantW, wantH;
  } cases[] = {
      {1, 100, 1000, 100, 316, 31},
      {1, 100, 100000, 1, 31622, 1},  // a side never drops below 1
      {1, 4096, 10000, 10, 10000, 10}, // below 4096 x 4096: untouched
      {0, 100, 1000, 100, 1000, 100},  // the flag off
      {1, 0, 1000, 100, 1000, 100},    // no limit
      {1, 100, 100, 100, 100, 100},    // exactly the area
  };
  for (const Case &c : cases) {
    LoadLimit limit(c.flag, c.limit);
    std::string path = dir.Path(("f" + std::to_string(c.w) + "x" + std::to_string(c.h)).c_str());
    WriteWholeFile(path, "TESTLOAD " + std::to_string(c.w) + " " + std::to_string(c.h) + " 0");
    ImageMetrics *m = NewMetrics();
    EXPECT_EQ(ImageLoadMetrics(path.c_str(), m), 1);
    EXPECT_EQ(m->width, c.wantW) << c.w << "x" << c.h << " at " << c.limit;
    EXPECT_EQ(m->height, c.wantH) << c.w << "x" << c.h << " at " << c.limit;
    Image image = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(ImageWidth(image), c.wantW);
    EXPECT_EQ(ImageHeight(image), c.wantH);
    EXPECT_EQ(ImageGetFormat(image), IMAGE_RGB);
    XObjectRelease(image);
    delete m;
  }
  // Areas beyond 32 bits, reported by the header alone: 60000 x 60000 at
  // 50000 (L x L = 2.5e9) becomes 50000 x 50000; 65536 x 65536 at 4096
  // becomes 4096 x 4096.
  struct Wide {
    int32_t limit, side, want;
  } wide[] = {{50000, 60000, 50000}, {4096, 65536, 4096}, {50000, 40000, 40000}};
  for (const Wide &c : wide) {
    LoadLimit limit(1, c.limit);
    std::string path = dir.Path("wide");
    WriteWholeFile(path, "TESTLOAD " + std::to_string(c.side) + " " + std::to_string(c.side) + " 0");
    ImageMetrics *m = NewMetrics();
    EXPECT_EQ(ImageLoadMetrics(path.c_str(), m), 1);
    EXPECT_EQ(m->width, c.want) << c.side << " at " << c.limit;
    EXPECT_EQ(m->height, c.want) << c.side << " at " << c.limit;
    delete m;
  }
}

// A large Targa (run-length coded, so the file is small) under the default
// limit of 4096.  ImageMagick's resource policy refuses a picture this
// large, so Pillow writes it.
TEST(LoadLimit, An8192SquareTargaLoadsAs4096Square) {
  ScratchDir dir("imgload-big");
  std::string path = dir.Path("big.tga");
  RunPython(dir.path(), R"(
from PIL import Image
Image.new('L', (8192, 8192), 128).save('big.tga', compression='tga_rle')
)");
  LoadLimit limit(1, 4096);
  Image image = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageWidth(image), 4096);
  EXPECT_EQ(ImageHeight(image), 4096);
  uint8_t px = 0;
  ASSERT_EQ(ImageGetPixel(image, 2048, 2048, IMAGE_GREY, &px), 0);
  EXPECT_NEAR(px, 128, 1);
  XObjectRelease(image);
  // An ImageMagick file of 1000 x 100 under a limit of 100.
  std::string wide = dir.Path("wide.tga");
  RunCommand("/usr/bin/convert -size 1000x100 gradient:white-black -depth 8 'tga:" + wide + "'");
  LoadLimit small(1, 100);
  image = ImageLoad(wide.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageWidth(image), 316);
  EXPECT_EQ(ImageHeight(image), 31);
  ImageMetrics *m = NewMetrics();
  EXPECT_EQ(ILoadCacheBaseImage(wide.c_str(), m), image);
  EXPECT_EQ(m->width, 316);
  EXPECT_EQ(m->height, 31);
  XObjectRelease(image);
  ILoadCachePurgeImmediate(wide.c_str());
  delete m;
}

TEST(LoadMetrics, AreReadFromTheHeaderAloneAndLoadsOfCutFilesFail) {
  ScratchDir dir("imgload-cut");
  std::string whole = dir.Path("whole.tga"), cut = dir.Path("cut.tga");
  ImageMetrics *m = NewMetrics();
  // Files ImageMagick writes, run-length coded or plain, grey or colour,
  // cut inside their pixels (or right after the header): the metrics are
  // the header's, as ImageMagick reads them from the whole file; loads fail.
  struct CutCase {
    const char *options;
    ImagePixelFormat format;
  } cases[] = {
      {"-alpha on -compress RLE", IMAGE_RGBA},
      {"-alpha on -compress None", IMAGE_RGBA},
      {"-alpha off -compress None", IMAGE_RGB},
      {"-colorspace gray -compress None", IMAGE_GREY},
  };
  for (const CutCase &c : cases) {
    RunCommand(std::string("/usr/bin/convert -size 40x30 plasma:fractal -seed 3 -depth 8 ") + c.options +
               " 'tga:" + whole + "'");
    std::string size = RunCommand("/usr/bin/identify -format '%w %h' '" + whole + "'");
    std::string bytes = ReadWholeFile(whole);
    ASSERT_GT(bytes.size(), 40u * 30);
    for (size_t keep : {bytes.size() / 2, bytes.size() - 1, (size_t)18}) {
      WriteWholeFile(cut, bytes.substr(0, keep));
      SCOPED_TRACE(std::string(c.options) + ", " + std::to_string(keep) + " bytes");
      ASSERT_EQ(ImageLoadMetrics(cut.c_str(), m), 1);
      EXPECT_EQ(std::to_string(m->width) + " " + std::to_string(m->height), size);
      EXPECT_EQ(m->format, c.format);
      EXPECT_STREQ(m->formatName, IMAGE_TARGA_FORMAT);
      EXPECT_EQ(std::string(m->fileName), cut);
      EXPECT_EQ(ImageLoad(cut.c_str(), nullptr), nullptr);
      EXPECT_EQ(ILoadCacheBaseImage(cut.c_str(), nullptr), nullptr);
      EXPECT_EQ(ILoadCacheMetrics(cut.c_str()), nullptr);
    }
  }
  // A header that claims the largest size a Targa file can have, and no
  // pixels: the metrics say so, the load fails.
  std::string lying(18, '\0');
  lying[2] = 2, lying[12] = lying[13] = lying[14] = lying[15] = '\xff', lying[16] = 32, lying[17] = 0x20;
  WriteWholeFile(cut, lying);
  ASSERT_EQ(ImageLoadMetrics(cut.c_str(), m), 1);
  EXPECT_EQ(m->width, 65535);
  EXPECT_EQ(m->height, 65535);
  EXPECT_EQ(ImageLoadNoCache(cut.c_str(), nullptr), nullptr);
  // A file no loader reads.
  WriteWholeFile(dir.Path("junk"), "not an image");
  EXPECT_EQ(ImageLoadMetrics(dir.Path("junk").c_str(), m), 0);
  EXPECT_EQ(m->width, -1);
  EXPECT_EQ(ImageLoadMetrics(dir.Path("missing.tga").c_str(), m), 0);
  EXPECT_EQ(m->width, -1);
  DString format;
  DStringInit(&format);
  EXPECT_EQ(ImageRecognizeFormat(dir.Path("junk").c_str(), 0, &format), nullptr);
  EXPECT_STREQ(ImageRecognizeFormat(cut.c_str(), 0, &format), IMAGE_TARGA_FORMAT);
  EXPECT_EQ(ImageRecognizeFormat(cut.c_str(), 1, &format), nullptr);  // no layered loader reads it
  EXPECT_EQ(LayeredImageLoad(whole.c_str(), nullptr), nullptr);
  DStringFree(&format);
  delete m;
}

TEST(LoadMetrics, ReportedColourSpaceAndIndexedFiles) {
  AddTestLoader();
  ScratchDir dir("imgload-indexed");
  std::string path = dir.Path("indexed");
  WriteWholeFile(path, "TESTLOAD 6 4 16");
  Image image = ImageLoad(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGB | IMAGE_INDEXED);
  ImageMetrics *m = NewMetrics();
  EXPECT_EQ(ILoadCacheBaseImage(path.c_str(), m), image);
  EXPECT_EQ(m->format, IMAGE_RGB | IMAGE_INDEXED);
  EXPECT_EQ(m->colorHint, 7);
  EXPECT_STREQ(m->colorName, "test-space");
  EXPECT_STREQ(m->formatName, "$testload");
  XObjectRelease(image);
  ILoadCachePurgeImmediate(path.c_str());
  delete m;
}

// A loader client that loads the job it was given.
KxResult AccessClient(void *data, LoadJob *job) {
  *static_cast<Image *>(data) = ImageLoadAccess(job);
  return 0;
}

TEST(LoadCache, ALoadersJobLoadsThroughTheCache) {
  AddTestLoader();
  ScratchDir dir("imgload-access");
  std::string path = dir.Path("job");
  WriteWholeFile(path, "TESTLOAD 5 5 0");
  Image image = nullptr;
  int fills = gFills;
  ASSERT_EQ(LoaderFind(path.c_str(), IMAGE_ALIAS, AccessClient, &image, nullptr), 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gFills, fills + 1);
  EXPECT_EQ(ILoadCacheBaseImage(path.c_str(), nullptr), image);
  Image again = nullptr;
  ASSERT_EQ(LoaderFind(path.c_str(), IMAGE_ALIAS, AccessClient, &again, nullptr), 1);
  EXPECT_EQ(again, image);
  EXPECT_EQ(gFills, fills + 1);
  XObjectRelease(image);
  XObjectRelease(again);
  ILoadCachePurgeImmediate(path.c_str());
}

TEST(Saving, ATargaSavedComparesEqualInImageMagick) {
  ScratchDir dir("imgload-save");
  std::string src = dir.Path("src.tga"), out = dir.Path("out.tga");
  // Stored top row first, as the saver writes: compare reads rows as stored.
  RunCommand("/usr/bin/convert -size 53x21 plasma:fractal -seed 9 -alpha on -channel A -evaluate set 60% +channel "
             "-depth 8 -compress none -orient TopLeft 'tga:" + src + "'");
  Image image = ImageLoadNoCache(src.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, out.c_str(), nullptr), 0);
  EXPECT_EQ(RunCommand("/usr/bin/compare -metric AE '" + src + "' '" + out + "' null: 2>&1 || true"), "0");
  EXPECT_EQ(ImageSave(image, IMAGE_TARGA_FORMAT, out.c_str(), nullptr), 1);
  EXPECT_EQ(ImageSave2(image, "$NoSuchFormat", out.c_str(), nullptr), KXe_NOTFOUND);
  EXPECT_EQ(ImageSave(image, "$NoSuchFormat", out.c_str(), nullptr), 0);
  EXPECT_EQ(ImageSave(image, IMAGE_TARGA_FORMAT, dir.Path("no/such.tga").c_str(), nullptr), 0);
  // No saver writes layered images.
  LayeredImage layered = LayeredImageCreate(4, 4, -1);
  EXPECT_EQ(LayeredImageSave(layered, nullptr, out.c_str(), nullptr, nullptr), 0);
  XObjectRelease(layered);
  XObjectRelease(image);
}

struct Lines {
  int32_t w;
  std::vector<int32_t> asked;
  std::vector<uint8_t> line;
};

void *Produce(void *data, ImagePixelFormat, int32_t y) {
  Lines *l = static_cast<Lines *>(data);
  l->asked.push_back(y);
  for (int32_t x = 0; x < l->w; x++) {
    l->line[3 * x] = (uint8_t)(x * 5);
    l->line[3 * x + 1] = (uint8_t)(y * 9);
    l->line[3 * x + 2] = (uint8_t)(x ^ y);
  }
  return l->line.data();
}

void AddFrames(void *, Image image) {
  int32_t frames = 12;
  ImageSaveIncAttribute(image, "frames", "integer", &frames);
}

TEST(Saving, IncrementalImagesAreWrittenLineByLine) {
  ScratchDir dir("imgload-incr");
  std::string out = dir.Path("incr.tga");
  Lines lines{11, {}, std::vector<uint8_t>(33)};
  EXPECT_EQ(ImageSaveIncremental(IMAGE_RGB, 11, 6, Produce, AddFrames, &lines, IMAGE_TARGA_FORMAT,
                                 out.c_str(), nullptr, nullptr),
            1);
  // Each line is made once, in order, whatever the saver reads.
  EXPECT_EQ(lines.asked, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  Image back = ImageLoadNoCache(out.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  uint8_t px[3];
  ASSERT_EQ(ImageGetPixel(back, 10, 5, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[0], 50);
  EXPECT_EQ(px[1], 45);
  EXPECT_EQ(px[2], 15);
  XObjectRelease(back);
  // A failed save tells the message object; an unknown saver refuses.
  TestObject *message = NewMessage();
  EXPECT_EQ(ImageSaveIncremental(IMAGE_RGB, 11, 6, Produce, nullptr, &lines, IMAGE_TARGA_FORMAT,
                                 dir.Path("no/such.tga").c_str(), nullptr, message->Ifc()),
            0);
  EXPECT_LT(message->code, 0);
  XObjectRelease(message->Ifc());
  EXPECT_EQ(ImageSaveIncremental(IMAGE_RGB, 11, 6, Produce, nullptr, &lines, "$NoSuchFormat",
                                 out.c_str(), nullptr, nullptr),
            0);
  EXPECT_EQ(ImageSaveIncremental(77, 11, 6, Produce, nullptr, &lines, IMAGE_TARGA_FORMAT,
                                 out.c_str(), nullptr, nullptr),
            0);
}

// A producer that answers in the format asked for when the save says so, else in the
// image's own format (floats): values a float line and a byte line tell apart.
struct AskedLines {
  int32_t w;
  bool asAsked;
  std::vector<ImagePixelFormat> asked;
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
};

void *ProduceAsAsked(void *data, ImagePixelFormat format, int32_t y) {
  AskedLines *l = static_cast<AskedLines *>(data);
  l->asked.push_back(format);
  if (l->asAsked && format == IMAGE_RGB) {
    for (int32_t x = 0; x < l->w; x++) {
      l->bytes[3 * x] = (uint8_t)(x * 5);
      l->bytes[3 * x + 1] = (uint8_t)(y * 9);
      l->bytes[3 * x + 2] = (uint8_t)(x ^ y);
    }
    return l->bytes.data();
  }
  for (int32_t x = 0; x < l->w; x++) {
    l->floats[3 * x] = (float)x / 20.0f;
    l->floats[3 * x + 1] = (float)y / 10.0f;
    l->floats[3 * x + 2] = 0.75f;
  }
  return l->floats.data();
}

// The Targa saver asks for 8-bit lines of a float image: a producer that answers as asked
// hands it the bytes it wrote itself; the plain save converts the producer's floats.
TEST(Saving, AnAsAskedProducerGivesTheSaverLinesInItsOwnFormat) {
  ScratchDir dir("imgload-asked");
  for (bool asAsked : {true, false}) {
    const std::string out = dir.Path(asAsked ? "asked.tga" : "plain.tga");
    AskedLines l{11, asAsked, {}, std::vector<float>(33), std::vector<uint8_t>(33)};
    const int32_t saved =
        asAsked ? ImageSaveIncrementalAsAsked(IMAGE_RGBFP, 11, 6, ProduceAsAsked, nullptr, &l,
                                              IMAGE_TARGA_FORMAT, out.c_str(), nullptr, nullptr)
                : ImageSaveIncremental(IMAGE_RGBFP, 11, 6, ProduceAsAsked, nullptr, &l,
                                       IMAGE_TARGA_FORMAT, out.c_str(), nullptr, nullptr);
    ASSERT_EQ(saved, 1) << asAsked;
    EXPECT_EQ(l.asked, std::vector<ImagePixelFormat>(6, IMAGE_RGB)) << asAsked;
    Image back = ImageLoadNoCache(out.c_str(), nullptr);
    ASSERT_NE(back, nullptr);
    for (int32_t y : {0, 5})
      for (int32_t x : {0, 4, 10}) {
        uint8_t px[3];
        ASSERT_EQ(ImageGetPixel(back, x, y, IMAGE_RGB, px), 0);
        const int want[3] = {asAsked ? x * 5 : (int)floor(x / 20.0 * 255.0 + 0.5),
                             asAsked ? y * 9 : (int)floor(y / 10.0 * 255.0 + 0.5),
                             asAsked ? x ^ y : 191};
        for (int k = 0; k < 3; k++)
          EXPECT_EQ(px[k], want[k]) << asAsked << " x " << x << " y " << y << " channel " << k;
      }
    XObjectRelease(back);
  }
}

}  // namespace
