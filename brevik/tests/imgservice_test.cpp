// The image service of "global", load targets reached by a loader through
// the older target interface (plain and indexed loads), incremental images,
// the image block codec through a PNG plug-in over libpng, and the image
// utilities the service calls.
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/plug.h>
#include <brevik/sky.h>
#include <brevik/xcom.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// The caller owns the reference it gets: each test that calls this checks it for null and releases
// it at its end.
XObject Service() { return GlobalService(GUIDLookup(IMAGESERVICE_IID_TEXT)); }

// ---- A loader that reports through the older target interface ----------------------------------

// Files "TESTIMG <width> <height> <map size>": an RGB image (indexed when
// the map size is not 0) whose pixel (x, y) is (x, y, 7), or index
// (x + y) mod map size in a map of entry e = (e, 2e, 3e).
struct TestFile {
  int32_t w = 0, h = 0, map = 0;
};
const GUID kOldTarget = {0x9F124A7B, 0xDFC7, 0x42E6, {0x97, 0x7B, 0x71, 0xAE, 0x2E, 0x33, 0xB0, 0x17}};

// Declines a file unless the tag and three numbers are all read, then reports the size and map
// through the target queried from info. The numbers stay in the TestFile behind self, where
// LoadObject reads them, so this has to run first.
KxResult Recognise(XObject self, const char *file, XObject info) {
  TestFile *f = (TestFile *)TestObject::Of(self)->user;
  std::string text = ReadWholeFile(file);
  if (sscanf(text.c_str(), "TESTIMG %d %d %d", &f->w, &f->h, &f->map) != 3)
    return KXe_NOTFOUND;
  XObject target = XObjectQuery(info, &kOldTarget);
  if (!target)
    return KXe_NOINTERFACE;
  // The format is plain RGB even for an indexed file; only the map size in the next call tells the
  // two apart. With a map of 16 the loaded image comes out as RGB with the indexed flag.
  XCOM_METHOD(target, 3, LoadTargetMetricsFunc)(target, IMAGE_RGB, f->w, f->h);
  XCOM_METHOD(target, 4, LoadTargetIntFunc)(target, f->map);
  XObjectRelease(target);
  return 0;
}
// Declining here leaves the load to LoadObject, which fills an object it is given.
KxResult LoadInstance(XObject, XObject, XObject, XObject *) { return KXe_NOTIMPL; }
// Writes indices or RGB pixels depending on the map size, going by what Recognise stored and not
// by the file, which it does not read again.
KxResult LoadObject(XObject self, XObject, XObject, XObject object) {
  TestFile *f = (TestFile *)TestObject::Of(self)->user;
  for (int32_t y = 0; y < f->h; y++)
    for (int32_t x = 0; x < f->w; x++) {
      if (f->map) {
        // The remainder keeps the index inside the map: with 16 entries, pixel (3, 1) gets index
        // 4.
        XCOM_METHOD(object, WINDEXED_SLOT_SETINDEX, IndexedSetIndexFunc)(object, x, y,
                                                                         (x + y) % f->map);
      } else {
        uint8_t px[3] = {(uint8_t)x, (uint8_t)y, 7};
        XCOM_METHOD(object, WRITABLE_SLOT_SETPIXEL, ImageSetPixelFunc)(object, x, y, IMAGE_RGB, px);
      }
    }
  // Entry 4 becomes (4, 8, 12), the blue of 12 the test looks for. A plain file has a map size of
  // 0, so the loop does not run.
  for (int32_t e = 0; e < f->map; e++) {
    uint8_t px[3] = {(uint8_t)e, (uint8_t)(2 * e), (uint8_t)(3 * e)};
    XCOM_METHOD(object, WINDEXED_SLOT_SETMAP, IndexedSetMapFunc)(object, e, IMAGE_RGB, px);
  }
  return 0;
}
void Cleanup(XObject) {}
KxResult Options(XObject, XObject *out) {
  *out = nullptr;
  return KXe_NOTIMPL;
}
// The position in this table is the slot number, and the loader's own methods begin at slot 3. The
// casts hide the signatures from the compiler, so a wrong order or a changed parameter list would
// show only when the method is called.
XCOMMethod gLoaderMethods[] = {nullptr,
                               nullptr,
                               nullptr,
                               (XCOMMethod)Recognise,
                               (XCOMMethod)LoadInstance,
                               (XCOMMethod)LoadObject,
                               (XCOMMethod)Cleanup,
                               (XCOMMethod)Options};

// Every instance points here, so what one call of Recognise stored is overwritten by the next.
TestFile gFile;  // the loader's instances run on this test's thread only

XObject AllocateLoader(void *, Server *) {
  TestObject *o = new TestObject();
  o->user = &gFile;
  o->Add(GUIDLookup(HOST_LOADER2_GUID), gLoaderMethods);
  return o->Ifc();
}

// A failed ASSERT leaves only this function, not the test that called it; it also requires the
// void return type.
void AddTestLoader() {
  if (HostTestServer("loader2", "testimg"))  // once per life of the host
    return;
  Server *s = HostAddBuiltIn("loader2", "testimg", AllocateLoader, nullptr);
  ASSERT_NE(s, nullptr);
  HostAddTag(s, "loader.classList", IMAGE_ALIAS);
  HostAddTag(s, "loader.threadsafe", "Yes");
}

// The two files take the two branches of LoadObject: the plain one through ImageLoad, the indexed
// one through the service.
TEST(LoadTargets, LoadersReportPlainAndIndexedImages) {
  AddTestLoader();
  ScratchDir dir("imgsvc-load");
  std::string plain = dir.Path("plain.txt"), indexed = dir.Path("indexed.txt");
  WriteWholeFile(plain, "TESTIMG 5 3 0");
  WriteWholeFile(indexed, "TESTIMG 4 2 16");
  Image image = ImageLoad(plain.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGB);
  uint8_t px[3];
  // The last pixel of the 5 x 3 image; its x and y differ, so swapped coordinates would not pass.
  ASSERT_EQ(ImageGetPixel(image, 4, 2, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[0], 4);
  EXPECT_EQ(px[1], 2);
  EXPECT_EQ(px[2], 7);
  XObjectRelease(image);
  // Through the service, the indexed one.
  XObject svc = Service();
  ASSERT_NE(svc, nullptr);
  Image out = nullptr;
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_LOADNC, ImageSvcLoadFunc)(svc, indexed.c_str(), &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ImageGetFormat(out), IMAGE_RGB | IMAGE_INDEXED);
  EXPECT_EQ(ImageMapSize(out), 16);
  EXPECT_EQ(ImageGetIndex(out, 3, 1), 4u);
  // Index 4 is looked up in the map, whose entry 4 has a blue of 3 * 4 = 12.
  ASSERT_EQ(ImageGetPixel(out, 3, 1, IMAGE_RGB, px), 0);
  EXPECT_EQ(px[2], 12);
  XObjectRelease(out);
  EXPECT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_LOAD, ImageSvcLoadFunc)(svc, dir.Path("none").c_str(),
                                                                   &out),
            KXe_FAILED);
  XObjectRelease(svc);
}

// ---- The image service --------------------------------------------------------------------------

TEST(ImageService, CreateDuplicateReadAndCrop) {
  XObject svc = Service();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(XCOM_METHOD(svc, 3, KxResult (*)(XObject))(svc), KXe_NOTIMPL);
  Image indexed = nullptr, plain = nullptr;
  auto create = XCOM_METHOD(svc, IMAGESVC_SLOT_CREATE, ImageSvcCreateFunc);
  ASSERT_EQ(create(svc, 4, 3, IMAGE_RGB, 16, &indexed), 0);
  // The map size of 16 turned the RGB asked for into an indexed format; the literal pins the
  // number itself, not just the names.
  EXPECT_EQ(ImageGetFormat(indexed), 0x103);
  ASSERT_EQ(create(svc, 4, 3, IMAGE_RGBA, 0, &plain), 0);
  // A format of 7 is refused. The lines below go on using plain, so the refused call must leave
  // the pointer as it was.
  EXPECT_EQ(create(svc, 4, 3, 7, 0, &plain), KXe_BADARG);
  XObject w = ImageToWritable(plain);
  std::string bytes = RandomPixels(IMAGE_RGBA, 12, 8);
  // A row is 4 pixels of 4 bytes, hence the step of 16 through the 48 random bytes.
  for (uint32_t y = 0; y < 3; y++)
    ImageSetLine(w, y, IMAGE_RGBA, bytes.data() + 16 * y);
  XObjectRelease(w);
  // Room for 12 pixels of 3 bytes with no padding between the rows.
  std::vector<uint8_t> packed(12 * 3);
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_READPIXELS, ImageSvcReadPixelsFunc)(svc, plain, IMAGE_RGB,
                                                                              packed.data()),
            0);
  EXPECT_EQ(std::string((char *)packed.data(), packed.size()), ImageBytes(plain, IMAGE_RGB));
  Image copy = nullptr;
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_DUPLICATE, ImageSvcDuplicateFunc)(svc, plain,
                                                                            IMAGE_RGBAFP, &copy),
            0);
  EXPECT_EQ(ImageGetFormat(copy), IMAGE_RGBAFP);
  // Bytes turned into floats and back must come out unchanged.
  EXPECT_EQ(ImageBytes(copy, IMAGE_RGBA), bytes);
  Image small = ImageCreate(IMAGE_RGBA, 2, 1);
  EXPECT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_RESAMPLE, ImageSvcResampleFunc)(svc, small, copy,
                                                                          IMAGE_RESAMPLE_POINT),
            0);
  XObjectRelease(small);
  Image crop = nullptr;
  // The rectangle is given in fractions of the image: starting at 0.5 with a width of 0.5 takes
  // columns 2 and 3 of 4. The first row of the crop is therefore bytes 8 to 15 of the source.
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_CROP, ImageSvcCropFunc)(svc, plain, 0.5, 0, 0.5, 1, &crop),
            0);
  EXPECT_EQ(ImageWidth(crop), 2);
  EXPECT_EQ(ImageBytes(crop, IMAGE_RGBA).substr(0, 8), bytes.substr(8, 8));
  XObjectRelease(crop);
  LayeredImage layered = LayeredImageCreate(1, 1, 0);
  EXPECT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_CROP, ImageSvcCropFunc)(svc, layered, 0, 0, 1, 1, &crop),
            KXe_NOINTERFACE);
  XObjectRelease(layered);
  XObjectRelease(copy);
  XObjectRelease(plain);
  XObjectRelease(indexed);
  XObjectRelease(svc);
}

TEST(ImageService, SaveCompositeAndLines) {
  ScratchDir dir("imgsvc-save");
  XObject svc = Service();
  Image dst = ImageCreate(IMAGE_RGBA, 6, 4);
  // The cleared alpha of 0 is what later shows that a pixel was left alone.
  ImageClear(dst);
  Image src = ImageCreate(IMAGE_RGBA, 2, 2);
  const float red[4] = {1, 0, 0, 1};
  ImageSet(src, red);
  // The position is cut to column 4 and row -1, so the 2 x 2 source covers columns 4 and 5 and
  // rows -1 and 0. Only its second row lands in the image, which makes (4, 0) red and leaves (4,
  // 1) clear.
  const float at[2] = {4.7f, -1.0f};
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_COMPOSITE, ImageSvcCompositeFunc)(svc, dst, src, at), 0);
  uint8_t px[4];
  ASSERT_EQ(ImageGetPixel(dst, 4, 0, IMAGE_RGBA, px), 0);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[3], 255);
  ASSERT_EQ(ImageGetPixel(dst, 4, 1, IMAGE_RGBA, px), 0);
  EXPECT_EQ(px[3], 0);  // outside the source
  // The source would span columns -5 and -4, wholly outside; that counts as success, not as an
  // error.
  const float far[2] = {-5, 0};
  EXPECT_EQ(ImageComposite(dst, src, far), 0);
  const float from[2] = {0, 3}, to[2] = {5, 3}, blue[4] = {0, 0, 1, 0.5f};
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_DRAWLINE, ImageSvcDrawLineFunc)(svc, dst, from, to, blue),
            0);
  // Both end points belong to the line, so all six columns are set. Alpha 0.5 * 255 = 127.5 is cut
  // to 127, while blue stays at 255 and is not scaled by the alpha.
  for (uint32_t x = 0; x < 6; x++) {
    ASSERT_EQ(ImageGetPixel(dst, x, 3, IMAGE_RGBA, px), 0);
    EXPECT_EQ(px[2], 255) << x;
    EXPECT_EQ(px[3], 127) << x;
  }
  std::string path = dir.Path("s.tga");
  ASSERT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_SAVE, ImageSvcSaveFunc)(svc, dst, IMAGE_TARGA_FORMAT,
                                                                   path.c_str(), nullptr),
            0);
  Image back = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageBytes(back, IMAGE_RGBA), ImageBytes(dst, IMAGE_RGBA));
  XObjectRelease(back);
  EXPECT_EQ(XCOM_METHOD(svc, IMAGESVC_SLOT_SAVE, ImageSvcSaveFunc)(svc, dst, "$Nothing",
                                                                   path.c_str(), nullptr),
            KXe_NOTFOUND);
  XObjectRelease(src);
  XObjectRelease(dst);
  XObjectRelease(svc);
}

TEST(ImageService, ColourTemperatureFindsTheBlackBody) {
  XObject svc = Service();
  auto colour = XCOM_METHOD(svc, IMAGESVC_SLOT_BLACKBODY, ImageSvcBlackbodyFunc);
  auto temperature = XCOM_METHOD(svc, IMAGESVC_SLOT_COLORTEMP, ImageSvcColorTempFunc);
  for (float kelvin : {1500.0f, 3200.0f, 5000.0f, 6500.0f, 12000.0f}) {
    float rgb[3];
    ASSERT_EQ(colour(svc, kelvin, rgb), 0);
    double expect[3];
    // The service must give the same red as the utility called directly, once the double is
    // narrowed to float.
    BlackbodyColor(kelvin, expect, 1.0);
    EXPECT_FLOAT_EQ(rgb[0], (float)expect[0]);
    float found = 0;
    ASSERT_EQ(temperature(svc, rgb, &found), 0);
    // Going back from colour to temperature is approximate: 1% allows 15 K at 1500 and 120 K at
    // 12000.
    EXPECT_NEAR(found, kelvin, kelvin * 0.01) << kelvin;
  }
  XObjectRelease(svc);
}

// ---- Incremental images ------------------------------------------------------------------------------

struct Producer {
  // The test must size calls to one count per row and line to 3 bytes per pixel before the first
  // call of Produce, which indexes both without a check.
  int32_t width;
  std::vector<int> calls;
  std::vector<uint8_t> line;
  bool ended = false;
};
// Makes row y as RGB whatever format is passed, and counts the call. The one buffer is reused, so
// the pointer returned holds row y only until the next call.
void *Produce(void *data, ImagePixelFormat, int32_t y) {
  Producer *p = (Producer *)data;
  p->calls[y]++;
  for (int32_t x = 0; x < p->width; x++) {
    p->line[3 * x] = (uint8_t)(x * 10);
    p->line[3 * x + 1] = (uint8_t)y;
    p->line[3 * x + 2] = 99;
  }
  return p->line.data();
}
void End(void *data) { ((Producer *)data)->ended = true; }

TEST(IncrementalImage, LinesAreMadeOnceEach) {
  Producer p;
  p.width = 7;
  p.calls.assign(5, 0);
  p.line.resize(7 * 3);
  // The indexed flag is dropped from the format. The image keeps the address of p and calls End on
  // it at the last release, so p has to outlive the image.
  Image image = ImageCreateIncremental(IMAGE_RGB | IMAGE_INDEXED, 7, 5, Produce, &p, End);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGB);
  uint8_t px[4];
  ASSERT_EQ(ImageGetPixel(image, 3, 2, IMAGE_RGBA, px), 0);
  // A second pixel of the same row is answered from the line already made, so the count for row 2
  // stays at 1. Red is 4 * 10 = 40, and the alpha that RGB lacks is filled in as 255.
  ASSERT_EQ(ImageGetPixel(image, 4, 2, IMAGE_RGBA, px), 0);
  EXPECT_EQ(px[0], 40);
  EXPECT_EQ(px[3], 255);
  EXPECT_EQ(p.calls[2], 1);
  EXPECT_EQ(ImageGetPixel(image, 7, 2, IMAGE_RGBA, px), IMAGE_E_RANGE);
  // Saved as Targa: the saver reads each line once; the producer makes it once.
  ScratchDir dir("incr");
  std::string path = dir.Path("i.tga");
  // Row 2 was the last one made before this reset, yet the save must make it again: lines are not
  // kept once others have been asked for.
  p.calls.assign(5, 0);
  ASSERT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr), 0);
  EXPECT_EQ(p.calls, std::vector<int>(5, 1));
  // The same line twice in a row: made once.
  std::vector<uint8_t> buffer(7 * 16);
  // Row 4 still has its count of 1 from the save, so neither of these two reads may call the
  // producer. The buffer serves the conversion to 16 bytes per pixel; RGB needs none, so the
  // producer's own line comes back and the buffer may be null.
  EXPECT_NE(ImageDataLine(image, 4, IMAGE_RGBAFP, buffer.data()), nullptr);
  EXPECT_EQ(ImageDataLine(image, 4, IMAGE_RGB, nullptr), p.line.data());
  EXPECT_EQ(p.calls[4], 1);
  XObject w = ImageToWritable(image);
  // The writable interface exists but refuses pixels, which come from the producer alone;
  // attributes are still accepted.
  EXPECT_EQ(ImageSetPixel(w, 0, 0, IMAGE_RGB, px), KXe_NOTIMPL);
  int32_t at;
  EXPECT_EQ(XCOM_METHOD(w, WRITABLE_SLOT_ADDATTR, ImageAddAttrFunc)(w, "note", "integer", &at), 0);
  XObjectRelease(w);
  EXPECT_FALSE(p.ended);
  XObjectRelease(image);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(ImageCreateIncremental(2, 7, 5, Produce, &p, End), nullptr);
  EXPECT_EQ(ImageCreateIncremental(IMAGE_RGB, 0, 5, Produce, &p, End), nullptr);
}

// ---- The block codec ------------------------------------------------------------------------------------

void *gCodecModule;
// Looks the factory up by name at each call, so gCodecModule must be open before the host first
// asks for a codec.
XObject AllocateCodec(void *, Server *) {
  auto create = (XObject(*)(void))dlsym(gCodecModule, "PngCodecCreate");
  return create ? create() : nullptr;
}

TEST(BlockCodec, ImagesTravelAsPngBlocks) {
  Image image = MakeImage(IMAGE_RGBA, 13, 9, RandomPixels(IMAGE_RGBA, 13 * 9, 77));
  // No codec yet: nothing, and nothing kept.
  uint64_t size = 0;
  // These calls have to come before the registration below. Their failure must not be remembered,
  // or the codec added later would not be found.
  EXPECT_EQ(ImageCodecCompress(image, &size), nullptr);
  EXPECT_EQ(ImageCodecDecompress("x", 1), nullptr);
  EXPECT_EQ(ImageCodecFree(nullptr, 0), KXe_NOTFOUND);
  // RTLD_NOW resolves the module's symbols here, so an unresolved function fails this check and
  // not a later call.
  gCodecModule = dlopen((ProgramDir() + "/testmodules/pngcodec.so").c_str(), RTLD_NOW);
  ASSERT_NE(gCodecModule, nullptr) << dlerror();
  ASSERT_NE(HostAddBuiltIn(IMAGEBLOCKCODEC_ALIAS, IMAGE_CODEC_NAME, AllocateCodec, nullptr),
            nullptr);
  void *block = ImageCodecCompress(image, &size);
  ASSERT_NE(block, nullptr);
  // The first four bytes of the PNG signature.
  EXPECT_EQ(memcmp(block, "\x89PNG", 4), 0);
  Image back = ImageCodecDecompress(block, size);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageBytes(back, IMAGE_RGBA), ImageBytes(image, IMAGE_RGBA));
  // The block goes back through the codec that made it, together with its size.
  EXPECT_EQ(ImageCodecFree(block, size), 0);
  // Bad data raises an error instead of returning null, as the call without a codec did; Catch
  // turns it into a code.
  EXPECT_EQ(Catch([] { ImageCodecDecompress("not a png", 9); }), KXe_BADARG);
  auto live = (int32_t(*)(void))dlsym(gCodecModule, "PngCodecLive");
  EXPECT_EQ(live(), 1);  // one instance serves every call
  XObjectRelease(back);
  XObjectRelease(image);
}

}  // namespace
