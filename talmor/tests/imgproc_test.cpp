// ctest label: thread (also run under ThreadSanitizer)
// The post-processing of output pixels: tone mapping, the vignette, hue and
// saturation against numpy and Python's colorsys, the stages' edge cases as
// one table, the chosen variants and whole lines against the general
// functions bit for bit.
// Image-processing objects and the engine: the setters' stores, clamps and
// notices as one table heard by a recording listener, the colour mapping's
// references and the colour-space name's ownership; whole images against
// numpy's power and across worker counts; the tile worker's 8-bit output
// and zoom.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/colormgmt.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>

#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"
#include "pyoracle.h"

namespace {

int32_t Start() {
  return StartInOrder({{XCOMStartup, XCOMShutdown},
                       {ExoTypeStartup, ExoTypeShutdown},
                       {ImageStartup, ImageShutdown},
                       {SVecStartup, SVecShutdown}});
}
// Undoes Start in reverse, the last system started going first. A system added to Start needs its
// shutdown here at the mirrored place.
void Stop() {
  SVecShutdown();
  ImageShutdown();
  ExoTypeShutdown();
  XCOMShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// Calls method number slot of the interface, with the object as the first argument. The function
// type is built from the argument types as written at the call, so they must match the method
// exactly: 2.0 for a double, (int32_t)1 for an integer. A plain 2 to a method that takes a double
// would compile and pass the value in the wrong form.
template <class R, class... A>
R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}
// Starting from -1 makes a getter that writes nothing visible, as long as the expected value is
// not -1 itself. GetI works the same way for integers.
double GetD(XObject o, int slot) {
  double v = -1;
  Slot<KxResult>(o, slot, &v);
  return v;
}
int32_t GetI(XObject o, int slot) {
  int32_t v = -1;
  Slot<KxResult>(o, slot, &v);
  return v;
}

// The listener: every notice as (slot, name, event).
std::vector<std::pair<std::string, uint32_t>> gHeard;
// Both callbacks append to one list, so a test can check the order across the two kinds. A notice
// for a whole record carries no event and is kept as "all:" plus the name with event 0.
void Changed(XObject, const char *name, uint32_t event) { gHeard.push_back({name, event}); }
void AllChanged(XObject, const char *name) { gHeard.push_back({std::string("all:") + name, 0}); }

// Gives a test a fresh image-processing object and a listener on the global port that records its
// notices in gHeard. TearDown releases the object without asking, so a test that releases it
// earlier has to put a new one in its place.
class ImageProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RenderJobStartup(), 1);
    // The callbacks sit in slots 3 and 4, where the object calls them; the first three entries are
    // left null in this table. It is static, so it outlives SetUp for as long as the listener uses
    // it.
    static XCOMMethod methods[5] = {nullptr, nullptr, nullptr, (XCOMMethod)Changed, (XCOMMethod)AllChanged};
    listener = new TestObject;
    listener->Add(GUIDLookup(IMAGEPROCESSINGLISTENER_IID_TEXT), methods);
    port = GlobalPortAcquire("imageprocessingglobal", nullptr, nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    GlobalPortAcquire("imageprocessingglobal", port, port, nullptr);  // its own source, as the unit leaves it
    ASSERT_EQ(PortAttachObject(port, listener->Ifc()), 1);
    // Cleared before the object is made, so a notice sent during creation would still be seen by
    // the test that expects none.
    gHeard.clear();
    object = ImageProcessingCreate();
    ASSERT_NE(object, nullptr);
  }
  void TearDown() override {
    XObjectRelease(object);
    PortDetachObject(port, listener->Ifc());
    XObjectRelease(listener->Ifc());
    // The worker count is not part of the object, and some tests set it to 1 or 8. Setting 0 keeps
    // that from reaching the next test.
    ImageProcessSetWorkers(0);
    RenderJobShutdown();
  }
  TestObject *listener = nullptr;
  Port *port = nullptr;
  XObject object = nullptr;
};

TEST_F(ImageProcessing, ANewObjectHasTheDefaultsAndSendsNothing) {
  EXPECT_EQ(GetI(object, 17), (int32_t)0xfefffffe);
  EXPECT_EQ(GetI(object, 24), 1);
  EXPECT_EQ(GetD(object, 68), 100.0);
  EXPECT_FLOAT_EQ(GetD(object, 32), 1.0f);
  EXPECT_FLOAT_EQ(GetD(object, 34), 0.02f);
  RenderProcess p;
  memset(&p, 0, sizeof p);
  Slot<KxResult>(object, 7, &p);
  EXPECT_FLOAT_EQ(p.shutter, 1.0f / 48);
  EXPECT_FLOAT_EQ(p.fStop, 4.0f);
  EXPECT_EQ(p.invWidth, 0.0f);  // no image size loaded: no vignette radius
  // Slot 39 sets the input black, which the next test hears announced once slot 4 has given the
  // object a name. Without a name the same change stays silent.
  Slot<KxResult>(object, 39, 0.5);
  EXPECT_TRUE(gHeard.empty());  // no name
}

// One setter, its value, the fields it leaves and the notice heard.
TEST_F(ImageProcessing, SettersStoreClampAndAnnounce) {
  // Notices carry this name, and without one none would be heard. It also survives the reset in
  // slot 6, since the notices after it still say "view".
  Slot<KxResult>(object, 4, "view");
  struct Case {
    const char *what;
    int setSlot;
    double value;
    std::vector<std::pair<int, double>> expect;  // getter slot, value
    uint32_t event;
  };
  // Exposure type 1 gives iso * 1.48 * shutter / fStop^2. With the defaults this is 100 * 1.48 /
  // 48 / 16, about 0.1927.
  const double photo = 100 * 1.48 * (1.0 / 48) / 16;
  // The rows run on one object in this order, so a value set by one row is still there for those
  // after it. Several rows also read a second slot: inputGray 0.001 is stored as 0.01 and slot 41
  // then holds its reciprocal 100, and blueGray 4 leaves 0.25 in slot 62.
  const Case cases[] = {
      {"inputGray 0.001", 42, 0.001, {{40, 0.01}, {41, 100}}, 0x40001000},
      {"white 4 under type 1", 44, 4, {{43, 4}}, 0x40002000},
      {"iso 200 under type 1", 69, 200, {{68, 200}}, 0x40020000},
      {"inputBlack -0.5", 39, -0.5, {{38, 0}}, 0x40000800},
      {"inputBlack 1.5", 39, 1.5, {{38, 1}}, 0x40000800},
      {"outputWhite 20000", 85, 20000, {{84, 10000}}, 0x40800000},
      {"outputBlack 2", 83, 2, {{82, 1}}, 0x40400000},
      {"outputMaxBlue 1e6", 97, 1e6, {{96, 10000}}, 0x42000000},
      {"minGreen 3", 53, 3, {{52, 1}}, 0x40004000},
      {"redWhite 0", 51, 0, {{50, 0.0001}, {48, 1}}, 0x40010000},
      {"blueGray 4", 63, 4, {{61, 4}, {62, 0.25}}, 0x40008000},
      {"gamma 0", 100, 0, {{98, 0.01}, {99, 100}}, 0x44000000},
      {"source gamma 0", 21, 0, {{20, 0.01}}, 0x40000020},
      {"vignette", 37, 0.5, {{36, 0.5}}, 0x50000000},
      {"saturation", 77, 2, {{76, 2}}, 0x40080000},
      {"hue", 75, 1, {{74, 1}}, 0x40040000},
      {"bloom radius", 35, 0.1, {{34, 0.1}}, 0x40000200},
  };
  // White 2 under exposure type 0 gives exposure 0.5; type 1 takes it from iso, shutter and f-stop.
  RenderProcess p;
  Slot<KxResult>(object, 44, 2.0);
  Slot<KxResult>(object, 7, &p);
  EXPECT_FLOAT_EQ(p.exposure, 0.5f);
  // The white setter above has sent its own notice. The list is emptied so that the check below
  // sees the one from the exposure type alone.
  gHeard.clear();
  Slot<KxResult>(object, 67, (int32_t)1);
  EXPECT_EQ(GetI(object, 66), 1);
  Slot<KxResult>(object, 7, &p);
  EXPECT_NEAR(p.exposure, photo, 1e-6);
  EXPECT_EQ(gHeard, (std::vector<std::pair<std::string, uint32_t>>{{"view", 0x40020000}}));
  for (const Case &c : cases) {
    gHeard.clear();
    EXPECT_EQ(Slot<KxResult>(object, c.setSlot, c.value), 0) << c.what;
    // The allowance grows with the value: 1e-6 around 0, about 0.01 around 10000, which is near
    // what a float can hold at that size.
    for (const auto &e : c.expect)
      EXPECT_NEAR(GetD(object, e.first), e.second, 1e-6 * (1 + fabs(e.second))) << c.what << " slot " << e.first;
    EXPECT_EQ(gHeard, (std::vector<std::pair<std::string, uint32_t>>{{"view", c.event}})) << c.what;
  }
  Slot<KxResult>(object, 7, &p);
  EXPECT_NEAR(p.exposure, 2 * photo, 1e-6);  // iso 200 doubles it
  // Integer setters and the two whole-record operations.
  gHeard.clear();
  // The five calls give five notices in the order expected below. The reset in slot 6 and the
  // record store in slot 8 each send one notice for the whole object in place of one per field. p
  // was read before the reset, while the exposure type was 1, so slot 8 brings that type back.
  Slot<KxResult>(object, 29, (int32_t)3);
  Slot<KxResult>(object, 18, (int32_t)1);
  Slot<KxResult>(object, 6);
  Slot<KxResult>(object, 8, &p);
  IProc_NotifyColorspaceSet(object);
  EXPECT_EQ(gHeard, (std::vector<std::pair<std::string, uint32_t>>{
                        {"view", 0x40000000}, {"view", 0x40000010}, {"all:view", 0}, {"all:view", 0}, {"view", 0x50000000}}));
  EXPECT_EQ(GetI(object, 17), (int32_t)0xfefffffe);  // reset, and set process keeps flags
  EXPECT_EQ(GetI(object, 66), 1);                   // set process brought type 1 back
  // Slot 19: stereo flag word even with bloom off.
  Slot<KxResult>(object, 18, (int32_t)1);
  EXPECT_EQ(GetI(object, 19), 1);
}

// A colour mapping that counts its references.
XObject CountingMapping(TestObject **out) {
  // The method table is all null, so this mapping can be held and released but not asked to map
  // anything. The caller owns the reference returned, and out gives access to the count.
  static XCOMMethod methods[8] = {};
  auto *m = new TestObject;
  m->Add(GUIDLookup(COLORMAPPING_IID_TEXT), methods);
  *out = m;
  return m->Ifc();
}

TEST_F(ImageProcessing, ColourMappingReferencesAndColourSpaceNameAreOwned) {
  TestObject *m = nullptr;
  XObject mapping = CountingMapping(&m);
  // Later counts are compared with this starting value. first + 1 means that the object holds one
  // reference, first that it holds none.
  const int32_t first = m->refs;
  EXPECT_EQ(Slot<KxResult>(object, 104, mapping), 0);
  EXPECT_EQ(m->refs, first + 1);
  EXPECT_EQ(Slot<XObject>(object, 103), mapping);
  // Storing the mapping it already has must balance out: one reference taken, one given back. The
  // count also shows that the getter in slot 103 added none of its own.
  EXPECT_EQ(Slot<KxResult>(object, 104, mapping), 0);  // the second store releases the first
  EXPECT_EQ(m->refs, first + 1);
  Slot<KxResult>(object, 6);  // reset
  EXPECT_EQ(m->refs, first);
  RenderProcess p;
  // Reading the record first fills in all its fields, so that slot 8 changes the mapping and
  // leaves the rest. The object takes its own reference to the pointer it finds in the record.
  Slot<KxResult>(object, 7, &p);
  p.colorMapping = mapping;
  p.colorSpaceName = nullptr;
  Slot<KxResult>(object, 8, &p);
  EXPECT_EQ(m->refs, first + 1);
  // Load from a frame buffer: the output's mapping and colour-space name.
  RenderSettings *settings = RenderSettingsAllocate();
  settings->width = 40;
  settings->height = 20;
  settings->outputCount = 1;
  RenderOutputInit(&settings->outputs[0]);
  strcpy(settings->outputs[0].colorSpace, "linear sRGB");
  // The output gets the bare pointer and no reference is added for it. After the load the count is
  // still first + 1: the object gives back the mapping it held and takes the output's, which is
  // the same one.
  settings->outputs[0].process.colorMapping = mapping;
  settings->outputs[0].process.white = 3;
  XFrameBuffer *fb = nullptr;
  ASSERT_EQ(Catch([&] { fb = XFrameBufferCreate(settings, 40, 20, 0, 0, 0, 0); }), 0);
  XFrameBufferRenderBegin(fb, settings);
  XObject exported = nullptr;
  ASSERT_EQ(Catch([&] { exported = XFrameBufferToExport(fb); }), 0);
  EXPECT_EQ(Slot<KxResult>(object, 9, exported, (int32_t)0), 0);
  EXPECT_EQ(m->refs, first + 1);
  EXPECT_EQ(GetD(object, 43), 3.0);
  Slot<KxResult>(object, 7, &p);
  EXPECT_FLOAT_EQ(p.invWidth, 1.0f / 40);
  // Store writes the settings back into the output.
  Slot<KxResult>(object, 39, 0.25);
  EXPECT_EQ(Slot<KxResult>(object, 10, exported, (int32_t)0), 0);
  EXPECT_EQ(settings->outputs[0].process.inputBlack, 0.25f);
  XObjectRelease(exported);
  XFrameBufferDestroy(fb);
  RenderSettingsFree(settings);
  // The frame buffer and its settings are gone; the name is the object's own.
  EXPECT_STREQ(Slot<const char *>(object, 101), "linear sRGB");
  // The release must drop the object's reference to the mapping, which brings the count back to
  // first. The new object is for TearDown to release, and the last line gives up the test's own
  // reference.
  XObjectRelease(object);
  object = ImageProcessingCreate();
  EXPECT_EQ(m->refs, first);
  XObjectRelease(mapping);
}

// A float image of the format filled from the values (channels per pixel).
Image FloatImage(ImagePixelFormat format, int w, int h, const std::vector<float> &v) {
  // The channel count is read out of the format's bits, so one function serves grey, RGB and RGBA.
  // v must hold w * h * channels floats, as row y is read from offset y * w * channels.
  Image image = ImageCreate(format, w, h);
  XObject writable = ImageToWritable(image);
  const int ch = format & IMAGE_CHANNELS_MASK;
  for (int y = 0; y < h; y++)
    ImageSetLine(writable, y, format, v.data() + (size_t)y * w * ch);
  XObjectRelease(writable);
  return image;
}

// The output row itself is offered as the buffer. If the call used it, the pixels are already in
// place and the copy is skipped, since memcpy may not be given overlapping ranges. The image must
// have a float format.
std::vector<float> Pixels(Image image) {
  const ImagePixelFormat format = ImageGetFormat(image);
  const int w = ImageWidth(image), h = ImageHeight(image), ch = format & IMAGE_CHANNELS_MASK;
  std::vector<float> out((size_t)w * h * ch);
  for (int y = 0; y < h; y++) {
    const float *line = (const float *)ImageDataLine(image, y, format, out.data() + (size_t)y * w * ch);
    if (line != out.data() + (size_t)y * w * ch)
      memcpy(out.data() + (size_t)y * w * ch, line, sizeof(float) * w * ch);
  }
  return out;
}

// A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same values
// on each platform. The upper 24 bits divided by 2^24 lie in [0, 1) and fit a float exactly;
// scaling puts them between -0.25 and about 1.25, which gives both negatives and values above 1.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = (float)(seed >> 8) / (1u << 24) * 1.5f - 0.25f;
  }
  return v;
}

TEST_F(ImageProcessing, NeutralSettingsRaiseNegativesAndGammaIsNumpysPower) {
  const int W = 37, H = 23;
  for (ImagePixelFormat format : {IMAGE_RGBFP, IMAGE_RGBAFP}) {
    const int ch = format & IMAGE_CHANNELS_MASK;
    std::vector<float> in = Random((size_t)W * H * ch, 5 + ch);
    Image src = FloatImage(format, W, H, in), dst = ImageCreate(format, W, H);
    // Neutral settings must add no rounding at all, so the comparison is exact. Colours are raised
    // to 0 where negative; alpha is copied even then.
    ASSERT_EQ(ImageProcessApply(object, src, dst, RPROCf_DEFAULT), 0);
    std::vector<float> got = Pixels(dst);
    for (size_t i = 0; i < in.size(); i++) {
      const bool alpha = ch == 4 && i % 4 == 3;
      ASSERT_EQ(got[i], alpha ? in[i] : (in[i] > 0 ? in[i] : 0.0f)) << i;
    }
    // Gamma 2.2: numpy's power of the raised input.
    Slot<KxResult>(object, 100, 2.2);
    // The exponent is 1 / 2.2, so 0.5 should come out near 0.73. The script clips the input at 0
    // before the power, as the object does. Two per cent is allowed, so this checks the curve and
    // not the last bits.
    ASSERT_EQ(ImageProcessApply(object, src, dst, RPROCf_DEFAULT), 0);
    got = Pixels(dst);
    std::string input;
    std::vector<double> values(in.begin(), in.end());
    AppendNumbers(&input, values.data(), values.size());
    std::vector<double> want = RunPythonOracle(
        "import sys, numpy as np\n"
        "v = np.maximum(np.array(sys.stdin.read().split(), dtype=np.float32), 0)\n"
        "print(' '.join(repr(float(x)) for x in np.power(v, np.float32(1) / np.float32(2.2))))\n",
        input);
    ASSERT_EQ(want.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
      // The script applies the power to the whole list, alpha included, but alpha does not go
      // through the gamma, so its entries are passed over.
      if (ch == 4 && i % 4 == 3)
        continue;
      EXPECT_NEAR(got[i], want[i], 0.02 * want[i] + 1e-6) << i;
    }
    // The reset takes gamma back to its default. Without it the second format would fail the exact
    // neutral comparison at the top of the loop.
    Slot<KxResult>(object, 6);
    XObjectRelease(src);
    XObjectRelease(dst);
  }
}

TEST_F(ImageProcessing, OneAndEightWorkersAgreeAndMismatchesWriteNothing) {
  const int W = 64, H = 1000;
  std::vector<float> in = Random((size_t)W * H * 3, 9);
  Image src = FloatImage(IMAGE_RGBFP, W, H, in);
  Slot<KxResult>(object, 100, 1.8);
  Slot<KxResult>(object, 73, 0.7);
  Slot<KxResult>(object, 77, 1.4);
  Slot<KxResult>(object, 85, 2.0);
  std::vector<float> results[2];
  for (int k = 0; k < 2; k++) {
    // The image is 1000 rows high, so that eight workers have rows to divide. The two results must
    // be equal to the last bit, and the check that they differ from the input shows that the
    // settings had an effect.
    ImageProcessSetWorkers(k == 0 ? 1 : 8);
    Image dst = ImageCreate(IMAGE_RGBFP, W, H);
    ASSERT_EQ(ImageProcessApply(object, src, dst, RPROCf_DEFAULT), 0);
    results[k] = Pixels(dst);
    XObjectRelease(dst);
  }
  EXPECT_TRUE(results[0] == results[1]);
  EXPECT_NE(results[0], in);
  // Mismatched size, format, or an 8-bit source: 0x80000000 and the destination untouched.
  std::vector<float> marker((size_t)W * 4 * 3, 7.0f);
  struct Case {
    ImagePixelFormat srcFormat, dstFormat;
    int dstW, dstH;
  } cases[] = {{IMAGE_RGBFP, IMAGE_RGBFP, W, 4}, {IMAGE_RGBFP, IMAGE_RGBAFP, W, H}, {IMAGE_RGB, IMAGE_RGB, W, H}};
  for (const Case &c : cases) {
    // The float cases borrow src and add a reference to it, so the release at the end of the loop
    // is right for both branches and src lives on.
    Image s = c.srcFormat == IMAGE_RGBFP ? (XObjectAddRef(src), src) : ImageCreate(c.srcFormat, W, H);
    std::vector<float> fill((size_t)c.dstW * c.dstH * (c.dstFormat & IMAGE_CHANNELS_MASK), 7.0f);
    Image d = c.dstFormat == IMAGE_RGB ? ImageCreate(c.dstFormat, c.dstW, c.dstH) : FloatImage(c.dstFormat, c.dstW, c.dstH, fill);
    // The first case differs in height, the second in channel count, and the third matches but has
    // 8-bit pixels. Float destinations are filled with 7 beforehand, so a partial write before the
    // refusal would show.
    EXPECT_EQ(ImageProcessApply(object, s, d, RPROCf_DEFAULT), KXe_FAILED);
    if (c.dstFormat != IMAGE_RGB) {
      EXPECT_TRUE(Pixels(d) == fill);
    }
    XObjectRelease(s);
    XObjectRelease(d);
  }
  // Apply with the stereo bit and an eye that is not 0, 1 or 2.
  Slot<KxResult>(object, 27, (int32_t)3);
  Image d = ImageCreate(IMAGE_RGBFP, W, H);
  EXPECT_EQ(Slot<KxResult>(object, 16, src, d, (uint32_t)(RPROCf_DEFAULT | RPROCf_STEREO)), KXe_FAILED);
  XObjectRelease(d);
  XObjectRelease(src);
}

TEST_F(ImageProcessing, OneChannelImagesRunOnTheCallingThread) {
  ImageProcessSetWorkers(8);
  std::vector<float> in = Random(50 * 20, 3);
  Image src = FloatImage(IMAGE_GREYFP, 50, 20, in), dst = ImageCreate(IMAGE_GREYFP, 50, 20);
  // The expected value is the input raised to 0 and doubled, so -0.1 gives 0 and 0.4 gives 0.8.
  // Eight workers are asked for, and the result must not depend on that.
  Slot<KxResult>(object, 85, 2.0);  // output white 2 doubles
  ASSERT_EQ(ImageProcessApply(object, src, dst, RPROCf_DEFAULT), 0);
  std::vector<float> got = Pixels(dst);
  for (size_t i = 0; i < in.size(); i++)
    EXPECT_FLOAT_EQ(got[i], in[i] > 0 ? 2 * in[i] : 0.0f) << i;
  XObjectRelease(src);
  XObjectRelease(dst);
}

// A tile job over a 256 x 256 tile image whose pixel (x, y) is (x, y, 0.5) / 256 ... and a neutral record.
struct TileFixture {
  // job points at tile and process in the same struct, so a fixture must stay where it was built;
  // a copy would point into the first one.
  RenderProcess process;
  RenderTile tile;
  RegionTileJob job;
  Image tileImage = nullptr;
  // Fills the record from a default output, whose bins are freed once the record is made. pixels
  // must hold 256 * 256 * 3 floats.
  TileFixture(const std::vector<float> &pixels) {
    RenderOutput o;
    RenderOutputInit(&o);
    memset(&process, 0, sizeof process);
    RenderOutputToRenderProcess(&o, &process, nullptr);
    OrdFree(&o.bins);
    tileImage = FloatImage(IMAGE_RGBFP, 256, 256, pixels);
    memset(&tile, 0, sizeof tile);
    tile.image = tileImage;
    memset(&job, 0, sizeof job);
    job.tile = &tile;
    job.process = &process;
    // After the memset these would be 0, and as a factor and an exponent that would wipe out the
    // picture. 1 leaves values as they are.
    job.invGamma = 1;
    job.scale = 1;
    // The two functions are chosen for the neutral record. A test that later changes hue,
    // saturation or output levels in process has to choose again; the tests below change enabled
    // alone.
    job.hueSatOperation = RenderChooseHueSat(&process, process.flags);
    job.outputLevelOperation = RenderChooseOutputLevel(&process, process.flags);
  }
  ~TileFixture() { XObjectRelease(tileImage); }
};

TEST_F(ImageProcessing, TileWorkerWritesBytesAndZooms) {
  // Channel values 0.5, 1.2 and -0.1 in 8-bit output.
  std::vector<float> px((size_t)256 * 256 * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = 0.5f;
    px[i + 1] = 1.2f;
    px[i + 2] = -0.1f;
  }
  {
    TileFixture t(px);
    t.process.enabled = 0;  // the raw values reach the conversion
    Image out = ImageCreate(IMAGE_RGB, 4, 4);
    // The writable interface is a reference besides out, so both are released at the end of the
    // block. The tile must be processed before either goes.
    t.job.image = ImageToWritable(out);
    t.job.pixelFormat = IMAGE_RGB;
    t.job.imageX1 = t.job.imageY1 = 4;
    ASSERT_EQ(RegionTileProcess(&t.job), 0);
    unsigned char b[3] = {};
    ImageGetPixel(out, 3, 2, IMAGE_RGB, b);
    // 0.5 gives 128, while 1.2 is held at 255 and -0.1 at 0. Without the clamp the last two would
    // wrap round in a byte.
    EXPECT_EQ(b[0], 128);
    EXPECT_EQ(b[1], 255);
    EXPECT_EQ(b[2], 0);
    XObjectRelease(t.job.image);
    XObjectRelease(out);
  }
  // Zoom: pixel (x, y) of the tile holds (x, y, 0).
  for (size_t i = 0; i < px.size(); i += 3) {
    // i / 3 is the pixel's index, so its remainder by 256 is x and its quotient y. These are small
    // whole numbers and exact in float, so a wrong source pixel can be read off directly from the
    // result.
    px[i] = (float)((i / 3) % 256);
    px[i + 1] = (float)((i / 3) / 256);
    px[i + 2] = 0;
  }
  for (int shift : {1, -1}) {
    TileFixture t(px);
    t.process.enabled = 0;
    Image out = ImageCreate(IMAGE_RGBFP, 16, 16);
    t.job.image = ImageToWritable(out);
    t.job.pixelFormat = IMAGE_RGBFP;
    t.job.imageX1 = t.job.imageY1 = 16;
    t.job.shift = shift;
    t.job.originX = 10;
    t.job.originY = 20;
    ASSERT_EQ(RegionTileProcess(&t.job), 0);
    std::vector<float> got = Pixels(out);
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        // With shift 1 a tile pixel covers 2 x 2 output pixels: i = 5 reads x = 10 + 2 = 12. With
        // shift -1 each step skips a pixel: i = 5 reads x = 10 + 10 = 20.
        const int fx = shift > 0 ? 10 + (i >> 1) : 10 + 2 * i, fy = shift > 0 ? 20 + (j >> 1) : 20 + 2 * j;
        ASSERT_EQ(got[3 * (j * 16 + i)], fx) << shift << " " << i << "," << j;
        ASSERT_EQ(got[3 * (j * 16 + i) + 1], fy) << shift << " " << i << "," << j;
      }
    int32_t x = 0, y = 0, ix = 0, iy = 0;
    // The point (14, 28) lies 4 and 8 from the origin (10, 20). Both distances are even, so
    // halving and doubling lose nothing and the way there and back must end at the same point,
    // packed as 14 * 100 + 28 = 1428.
    FrameToImagePoint(10, 20, -shift, &ix, &iy, 14, 28);
    ImageToFramePoint(10, 20, -shift, &x, &y, ix, iy);
    EXPECT_EQ(x * 100 + y, 1428) << shift;
    XObjectRelease(t.job.image);
    XObjectRelease(out);
  }
  // Bloom: a grid of two columns and one row; neighbours outside it clamp to the edge cell.
  {
    std::vector<float> flat((size_t)256 * 256 * 3, 0.8f);
    TileFixture t(flat);
    t.process.enabled = 0;
    // Two cells of three floats, so the row stride is 6. The pixels are 0.8 and the threshold 0.5,
    // and 0.5 is what is left of a pixel before the bloom is added.
    const float grid[6] = {1, 2, 3, 10, 20, 30};
    t.job.bloom = 1;
    t.job.bloomThreshold = 0.5f;
    t.job.bloomGrid = grid;
    t.job.gridStride = 6;
    t.job.gridLastColumn = 1;
    Image out = ImageCreate(IMAGE_RGBFP, 4, 2);
    t.job.image = ImageToWritable(out);
    t.job.pixelFormat = IMAGE_RGBFP;
    t.job.imageX1 = 4;
    t.job.imageY1 = 2;
    ASSERT_EQ(RegionTileProcess(&t.job), 0);
    std::vector<float> got = Pixels(out);
    // Column i of row 0 mixes cells (i/2) with weight 0.625 and its pair; the rows all clamp to 0.
    const float a[4] = {1, 0.75f * 1 + 0.25f * 10, 0.25f * 1 + 0.75f * 10, 10};
    // The second cell is ten times the first, and channel k of a cell is k + 1 times its red.
    // Column 1 mixes 0.75 * 1 + 0.25 * 10 = 3.25, so its blue is 0.5 + 3.25 * 3 = 10.25. Columns 0
    // and 3 lie beyond the cell centres and take the edge cell unmixed.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 2; j++)
        for (int k = 0; k < 3; k++)
          EXPECT_FLOAT_EQ(got[3 * (j * 4 + i) + k], 0.5f + a[i] * (float)(k + 1)) << i << "," << j;
    XObjectRelease(t.job.image);
    XObjectRelease(out);
  }
  uint32_t tx = 0, ty = 0;
  // Level 2 divides by 4: 1500 becomes 375 and 3000 becomes 750, which fall in tiles 1 and 2 of
  // size 256.
  TileIndexAtLevel(2, 1500, 3000, 256, &tx, &ty);
  EXPECT_EQ(tx * 10 + ty, 12u);
}

// ---- Pixel operations ----

// A neutral record as an output with default finishing settings gives it.
RenderProcess Neutral() {
  RenderOutput output;
  RenderOutputInit(&output);
  RenderProcess p;
  // Cleared first, because the conversion does not write all the fields; stereoEye, for one, keeps
  // what it had.
  memset(&p, 0, sizeof p);
  RenderOutputToRenderProcess(&output, &p, nullptr);
  OrdFree(&output.bins);
  return p;
}

struct Rgb {
  float c[3];
};

// The whole colour path of one pixel.
Rgb Finish(const RenderProcess &p, Rgb in, int x = -1, int y = -1) {
  // The steps must run in this order, each reading the result of the one before from an array of
  // its own. The default position of -1, -1 lies off the image and so leaves the vignette out.
  Rgb a, b, c;
  RenderInputLevelAndToneMapColor(&p, in.c, a.c, x, y);
  RenderHueSatPixelColor(&p, a.c, b.c);
  RenderOutputLevelPixelColor(&p, b.c, c.c);
  return c;
}

// Full amount scales a colour by 1 / (1 + L), where L is 0.3 R + 0.59 G + 0.11 B. A grey of 3 has
// L = 3 and becomes 0.75. The three channels share one factor, which keeps their ratios; random
// colours up to 8 would show a per-channel curve at once.
TEST(PostProcess, ToneMappingAtFullAmountIsReinhardOnLuminance) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 8.0f);
  RenderProcess lum = Neutral();
  lum.toneAmount = 1.0f;
  std::string input;
  std::vector<Rgb> in(500), got(500);
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = {{u(rng), u(rng), u(rng)}};
    RenderInputLevelAndToneMapColor(&lum, in[i].c, got[i].c, -1, -1);
    double v[3] = {in[i].c[0], in[i].c[1], in[i].c[2]};
    AppendNumbers(&input, v, 3);
  }
  std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\n"
      "c = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 3)\n"
      "L = 0.3 * c[:, 0] + 0.59 * c[:, 1] + 0.11 * c[:, 2]\n"
      "print(' '.join(repr(x) for x in (c * (1.0 / (1.0 + L))[:, None]).ravel()))\n",
      input);
  ASSERT_EQ(want.size(), 3 * in.size());
  for (size_t i = 0; i < in.size(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got[i].c[k], want[3 * i + k], 2e-6 * (1 + want[3 * i + k])) << i;
}

TEST(PostProcess, VignetteIsCosineFourthOfTheScaledRadius) {
  // Width and height differ, so swapped axes would fail. The script takes pixel centres, (x + 0.5)
  // * 2 / w - 1, and scales the radius by 12 / 50; the amount blends between 1 and the full
  // darkening, so at 0.5 half of it remains.
  const int W = 40, H = 30;
  for (float amount : {1.0f, 0.5f}) {
    RenderProcess p = Neutral();
    p.vignette = amount;
    p.invWidth = 1.0f / W;
    p.invHeight = 1.0f / H;
    std::vector<double> got;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        float one[3] = {1, 1, 1}, out[3];
        RenderInputLevelAndToneMapColor(&p, one, out, x, y);
        // The input is white, so the output is the vignette factor itself, and one channel is
        // enough to read it.
        got.push_back(out[1]);
      }
    std::string input = std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(amount);
    std::vector<double> want = RunPythonOracle(
        "import sys, numpy as np\n"
        "w, h, a = sys.stdin.read().split(); w = int(w); h = int(h); a = float(a)\n"
        "y, x = np.mgrid[0:h, 0:w]\n"
        "u = (x + 0.5) * 2 / w - 1; v = 1 - (y + 0.5) * 2 / h\n"
        "r = np.hypot(u, v) * 12 / 50\n"
        "print(' '.join(repr(f) for f in (1 + a * (np.cos(np.arctan(r)) ** 4 - 1)).ravel()))\n",
        input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], want[i], 1e-6) << i;
  }
  // The corner of a large image at amount 1, and no vignette off the image.
  RenderProcess p = Neutral();
  p.vignette = 1.0f;
  // On so large an image the centre of pixel 0 lies almost at the corner. The radius is sqrt(2) *
  // 0.24, about 0.339, and cos(atan(r))^4 equals 1 / (1 + r^2)^2, about 0.804.
  p.invWidth = p.invHeight = 1.0f / 100000;
  float one[3] = {1, 1, 1}, out[3];
  RenderInputLevelAndToneMapColor(&p, one, out, 0, 0);
  EXPECT_NEAR(out[0], pow(cos(atan(sqrt(2.0) * 12 / 50)), 4), 1e-4);
  EXPECT_NEAR(out[0], 0.804, 0.001);
  RenderInputLevelAndToneMapColor(&p, one, out, -1, 0);
  EXPECT_EQ(out[0], 1.0f);
}

TEST(PostProcess, HueSaturationAndColorizationFollowColorsys) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> c01(0.0f, 1.0f), hue(-3.1f, 3.1f), sat(0.0f, 2.5f);
  std::string input;
  std::vector<Rgb> got;
  for (int i = 0; i < 400; i++) {
    RenderProcess p = Neutral();
    // The remainders by 4 cover mixtures of settings: 0 has hue and saturation, 1 saturation and
    // colorization, 2 hue alone, 3 all three. A fault in one stage can then be told from a fault
    // in how they join.
    p.hueOffset = (i % 4 == 1) ? 0.0f : hue(rng);
    p.saturation = (i % 4 == 2) ? 1.0f : sat(rng);
    p.colorization = (i % 2) ? c01(rng) : 0.0f;
    for (int k = 0; k < 3; k++)
      p.targetColor[k] = c01(rng);
    Rgb in = {{c01(rng), c01(rng), c01(rng)}}, out;
    RenderHueSatPixelColor(&p, in.c, out.c);
    got.push_back(out);
    // Nine numbers make a record, and the script walks the list in steps of 9. Hue offsets are in
    // radians, while colorsys counts hue in turns, hence its factor 2 * pi. A saturation above 1
    // is cut to 1 and the excess goes into the brightness.
    double v[9] = {in.c[0], in.c[1], in.c[2], p.hueOffset, p.saturation, p.colorization,
                   p.targetColor[0], p.targetColor[1], p.targetColor[2]};
    AppendNumbers(&input, v, 9);
  }
  std::vector<double> want = RunPythonOracle(
      "import sys, colorsys, math\n"
      "a = [float(t) for t in sys.stdin.read().split()]\n"
      "out = []\n"
      "for i in range(0, len(a), 9):\n"
      "    r, g, b, off, sat, col, tr, tg, tb = a[i:i + 9]\n"
      "    h, s, v = colorsys.rgb_to_hsv(r, g, b)\n"
      "    h = h * 2 * math.pi + off\n"
      "    s = s * sat\n"
      "    if s > 1: v, s = v * s, 1.0\n"
      "    rgb = colorsys.hsv_to_rgb((h / (2 * math.pi)) % 1.0, s, v)\n"
      "    out += [c + col * (t - c) for c, t in zip(rgb, (tr, tg, tb))]\n"
      "print(' '.join(repr(x) for x in out))\n",
      input);
  ASSERT_EQ(want.size(), 3 * got.size());
  for (size_t i = 0; i < got.size(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got[i].c[k], want[3 * i + k], 2e-5) << i;
}

// The stages' edge cases: one record change, one pixel, the expected result.
TEST(PostProcess, EdgeCasesOfTheColourPath) {
  // set changes a neutral record, in runs through Finish, and want is the colour after all three
  // steps. The functions take no captures, so they fit a plain function pointer.
  struct Case {
    const char *what;
    void (*set)(RenderProcess *);
    Rgb in, want;
  };
  const float third = 1.0f / 3;
  const Case cases[] = {
      {"processing off passes negatives and all", [](RenderProcess *p) {
         // Exposure and output black would both change the pixel if they were applied, so its
         // coming through untouched shows that the switch stops every step.
         p->enabled = 0;
         p->exposure = 4;
         p->outputBlack = 0.5f;
       }, {{-0.5f, 2, 0.25f}}, {{-0.5f, 2, 0.25f}}},
      {"neutral raises negatives to 0", [](RenderProcess *) {}, {{-0.5f, 2, 0.25f}}, {{0, 2, 0.25f}}},
      {"neutral black stays black", [](RenderProcess *) {}, {{0, 0, 0}}, {{0, 0, 0}}},
      {"input black 0.2 maps grey 0.2 to 0", [](RenderProcess *p) { p->inputBlack = 0.2f; },
       {{0.2f, 0.2f, 0.2f}}, {{0, 0, 0}}},
      {"input black 0.2 keeps grey 1", [](RenderProcess *p) { p->inputBlack = 0.2f; },
       {{1, 1, 1}}, {{1, 1, 1}}},
      {"tone map grey 1 to 0.5", [](RenderProcess *p) { p->toneAmount = 1; }, {{1, 1, 1}},
       {{0.5f, 0.5f, 0.5f}}},
      {"tone map grey 3 to 0.75", [](RenderProcess *p) { p->toneAmount = 1; }, {{3, 3, 3}},
       {{0.75f, 0.75f, 0.75f}}},
      {"per-channel tone map grey 3 to 0.75", [](RenderProcess *p) {
         // toneMap 1 works on the channels one by one: 3 / (1 + 3) = 0.75. For a grey the
         // luminance equals the channel, so both forms must agree here.
         p->toneAmount = 1;
         p->toneMap = 1;
       }, {{3, 3, 3}}, {{0.75f, 0.75f, 0.75f}}},
      {"hue pi turns red to cyan", [](RenderProcess *p) { p->hueOffset = (float)M_PI; },
       {{1, 0, 0}}, {{0, 1, 1}}},
      {"saturation 2 of 0.75 brightens by 1.5", [](RenderProcess *p) { p->saturation = 2; },
       {{0.8f, 0.2f, 0.2f}}, {{1.2f, 0, 0}}},
      {"colorization 1 gives the target", [](RenderProcess *p) {
         // At amount 1 the target replaces the colour whatever the input was; at 0.5, in the next
         // row, a black target halves it.
         p->colorization = 1;
         p->targetColor[0] = 0.25;
         p->targetColor[1] = 0.5;
         p->targetColor[2] = 0.75;
       }, {{0.9f, 0.1f, 0.4f}}, {{0.25f, 0.5f, 0.75f}}},
      {"colorization 0.5 gives the midpoint", [](RenderProcess *p) {
         p->colorization = 0.5f;
         p->targetColor[0] = p->targetColor[1] = p->targetColor[2] = 0;
       }, {{1, 0.5f, 0.25f}}, {{0.5f, 0.25f, 0.125f}}},
      {"output black 0.1 on black", [](RenderProcess *p) { p->outputBlack = 0.1f; }, {{0, 0, 0}},
       {{0.1f, 0.1f, 0.1f}}},
      {"output minimums on black", [](RenderProcess *p) {
         p->outputMinRed = 0.1f;
         p->outputMinGreen = 0.2f;
         p->outputMinBlue = 0.3f;
       }, {{0, 0, 0}}, {{0.1f, 0.2f, 0.3f}}},
      {"output white 2 doubles", [](RenderProcess *p) { p->outputWhite = 2; }, {{third, 0.25f, 0.5f}},
       {{2 * third, 0.5f, 1}}},
      {"exposure 0.5", [](RenderProcess *p) { p->exposure = 0.5f; }, {{1, 2, 4}},
       {{0.5f, 1, 2}}},
      {"input gray 2 takes square roots", [](RenderProcess *p) {
         // The record holds both the value and its reciprocal. The object's setters keep the pair
         // in step, but a record changed by hand has to set both.
         p->inputGray = 2;
         p->invInputGray = 0.5f;
       }, {{0.25f, 1, 4}}, {{0.5f, 1, 2}}},
  };
  for (const Case &c : cases) {
    // Each row starts from a new neutral record, so the rows do not depend on their order.
    RenderProcess p = Neutral();
    c.set(&p);
    Rgb got = Finish(p, c.in);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got.c[k], c.want.c[k], 2e-6) << c.what << " channel " << k;
  }
}

TEST(PostProcess, LevelsOfOneAndValuesStayFinite) {
  RenderProcess p = Neutral();
  // Black at 1 meets white at 1, so the range between them is 0 wide. Dividing by it would give an
  // infinity, or NaN for a pixel that is itself 1; the results have to stay finite all the same.
  p.inputBlack = 1;
  p.minRed = 1;
  p.minGreen = 1;
  p.redWhite = p.greenWhite = 1;
  p.outputBlack = 0;
  const Rgb pixels[] = {{{0.5f, 2, 1}}, {{1, 1, 1}}, {{3, 0, 0.5f}}};
  for (const Rgb &in : pixels) {
    Rgb got = Finish(p, in);
    for (float c : got.c)
      EXPECT_TRUE(std::isfinite(c));
    EXPECT_TRUE(std::isfinite(RenderInputLevelAndToneMapValue(&p, in.c[0])));
    EXPECT_TRUE(std::isfinite(RenderOutputLevelPixelValue(&p, in.c[0])));
  }
  // Single values: never negative, and an undefined one ends as 0.
  RenderProcess q = Neutral();
  q.inputBlack = 0.2f;
  q.outputBlack = 0.1f;
  for (float v : {-3.0f, -0.1f, 0.0f, 0.1f, 0.5f, 7.0f}) {
    EXPECT_GE(RenderOutputLevelPixelValue(&q, v), 0.0f) << v;
    EXPECT_GE(RenderInputLevelAndToneMapValue(&q, v), 0.0f) << v;
  }
  q.inputGray = 2;
  q.invInputGray = 0.5f;  // the square root of a negative value is undefined
  // With input black 0.2 the value is below 0 when the root is taken, which makes a NaN. A NaN
  // fails ordinary comparisons, so the final clamp has to be one that turns it into 0.
  EXPECT_EQ(RenderInputLevelAndToneMapValue(&q, -1.0f), 0.0f);
  q.toneAmount = 1;
  q.inputBlack = 0;
  // With an exponent of 1 and no input black, the tone mapping is left alone to act: 3 / (1 + 3) =
  // 0.75.
  q.invInputGray = 1;
  EXPECT_FLOAT_EQ(RenderInputLevelAndToneMapValue(&q, 3.0f), 0.75f);
}

TEST(PostProcess, RecordFromAnOutputCutsNamesAndKeepsFStopPositive) {
  RenderOutput output;
  RenderOutputInit(&output);
  output.type = 11;
  output.components = 1;
  // The last byte of both arrays stays as RenderOutputInit left it and ends the string. The
  // record's own fields are expected to hold 63 and 255 characters, so a longer name is cut and
  // still ends properly.
  memset(output.name, 'n', sizeof output.name - 1);
  memset(output.process.identity, 'i', sizeof output.process.identity - 1);
  output.process.fStop = 0;
  output.process.vignette = 0.5f;
  RenderSettings *settings = RenderSettingsAllocate();
  settings->width = 200;
  settings->height = 50;
  RenderProcess p;
  memset(&p, 0, sizeof p);
  // Set beforehand to a value other than 0, so that the check below can tell a field left alone
  // from one written as 0.
  p.stereoEye = 2;
  RenderOutputToRenderProcess(&output, &p, settings);
  EXPECT_EQ(p.flags, 0xfefffffeu);
  EXPECT_EQ(p.outputType, 11);
  EXPECT_EQ(p.components, 1);
  EXPECT_EQ(p.alphaBuffer, -1);
  EXPECT_EQ(p.enabled, 1);
  EXPECT_EQ(p.sourceGamma, 1.0f);
  EXPECT_EQ(p.stereoEye, 2);  // not written
  // The exposure formula divides by the f-stop squared, so an f-stop of 0 is raised to 0.0001. The
  // inverse sizes come from the settings: 1 / 200 and 1 / 50.
  EXPECT_FLOAT_EQ(p.fStop, 0.0001f);
  EXPECT_FLOAT_EQ(p.invWidth, 0.005f);
  EXPECT_FLOAT_EQ(p.invHeight, 0.02f);
  EXPECT_EQ(strlen(p.name), 63u);
  EXPECT_EQ(strlen(p.identity), 255u);
  RenderSettingsFree(settings);
  OrdFree(&output.bins);
}

// Random records whose settings are each neutral or not, with every bit allowed.
RenderProcess RandomRecord(std::mt19937 &rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Gives the neutral value half the time and otherwise one between lo and hi. The neutral half
  // matters, since the special variants are chosen when settings are exactly neutral, which a
  // purely random value would hardly hit.
  auto maybe = [&](float neutral, float lo, float hi) {
    return u(rng) < 0.5f ? neutral : lo + (hi - lo) * u(rng);
  };
  RenderProcess p = Neutral();
  p.hueOffset = maybe(0, -3, 3);
  p.saturation = maybe(1, 0, 2);
  p.colorization = maybe(0, 0, 1);
  for (int k = 0; k < 3; k++) {
    p.targetColor[k] = u(rng);
  }
  p.inputBlack = maybe(0, 0, 0.5f);
  p.outputBlack = maybe(0, 0, 0.3f);
  p.outputWhite = maybe(1, 0.5f, 3);
  p.minRed = maybe(0, 0, 0.3f);
  p.greenWhite = maybe(1, 0.5f, 2);
  p.outputMinBlue = maybe(0, 0, 0.2f);
  p.outputMaxRed = maybe(1, 0.5f, 2);
  return p;
}

TEST(PostProcess, ChosenVariantsEqualTheGeneralFunctionsBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pix(-0.5f, 4.0f);
  int hueVariants[8] = {}, levelVariants[4] = {};
  const RenderPixelColorFunc levels[4] = {
      RenderOutputLevelPixelColor_NOP, RenderOutputLevelPixelColor_BlackWhite,
      RenderOutputLevelPixelColor_ComponentRGB, RenderOutputLevelPixelColor_BlackWhite_ComponentRGB};
  for (int i = 0; i < 100000; i++) {
    RenderProcess p = RandomRecord(rng);
    // Now and then processing is off or the pixel is black. Black has no hue and no saturation to
    // divide out, so it takes a path of its own.
    if (i % 97 == 0)
      p.enabled = 0;
    float in[3] = {pix(rng), pix(rng), pix(rng)};
    if (i % 13 == 0)
      in[0] = in[1] = in[2] = 0;
    float general[3], variant[3];
    RenderHueSatPixelColor(&p, in, general);
    RenderPixelColorFunc hs = RenderChooseHueSat(&p, p.flags);
    hs(&p, in, variant);
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(general[k], variant[k]) << "hue/sat record " << i;
    // The index packs three bits: 1 for hue, 2 for saturation, 4 for colorization, so hue with
    // colorization counts under 5. Each setting is neutral about half the time, which gives some
    // 12000 records for each of the 8 entries, well over the 1000 asked for below.
    if (p.enabled)
      hueVariants[(p.hueOffset != 0) | (p.saturation != 1) << 1 | (p.colorization != 0) << 2]++;
    RenderOutputLevelPixelColor(&p, in, general);
    RenderPixelColorFunc ol = RenderChooseOutputLevel(&p, p.flags);
    ol(&p, in, variant);
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(general[k], variant[k]) << "output-level record " << i;
    // The variant is recognised by its function address. If the chooser stopped returning one of
    // the four, its count would stay 0 and the last loop would fail, even though the results still
    // agreed.
    for (int v = 0; v < 4; v++)
      levelVariants[v] += ol == levels[v];
  }
  for (int n : hueVariants)
    EXPECT_GT(n, 1000);
  for (int n : levelVariants)
    EXPECT_GT(n, 1000);
}

// A line through the three colour steps at once against the steps per colour, bit for bit: records
// neutral (the line's shortcut), neutral but for one setting, and random; colours with the values
// where a shortcut could slip (infinities, NaN, -0, subnormals, negatives, overflowing luminance).
TEST(PostProcess, ALineEqualsTheThreeStepsPerColourBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pix(-0.5f, 4.0f);
  const float inf = INFINITY, nan = NAN, tiny = 1.4e-45f, big = 3e38f;
  // tiny is the smallest positive float, and big is close to the largest, so an exposure of 2
  // takes it over the limit. 0.0 and -0.0 are both here because they compare as equal but differ
  // in their bits.
  const float special[] = {0.0f, -0.0f, inf, -inf, nan, tiny, -tiny, 1e-38f, big, -1.0f, 1.0f, 0.5f};
  const int kWidth = 64, kStride = 4;
  std::vector<float> line(kWidth * kStride), expected(kWidth * kStride);
  for (int r = 0; r < 3000; r++) {
    RenderProcess p = Neutral();
    // Records take turns: neutral, neutral with one change, random. Dividing r by 3 first lets the
    // switch walk through all 8 changes, 125 times each in 3000 records.
    if (r % 3 == 1) {
      switch (r / 3 % 8) {
      case 0: p.exposure = 2.0f; break;
      case 1: p.toneAmount = 0.5f; break;
      case 2: p.vignette = 0.5f, p.invWidth = 1.0f / kWidth, p.invHeight = 0.01f; break;
      // -0.0f equals 0 in a comparison, so a test for neutral settings accepts it, yet its sign
      // could reach the output. The bits have to agree even then.
      case 3: p.outputMinRed = -0.0f; break;
      case 4: p.invGreenGray = 0.8f; break;
      case 5: p.outputWhite = 2.0f; break;
      case 6: p.saturation = 0.5f; break;
      case 7: p.enabled = 0; break;
      }
    } else if (r % 3 == 2) {
      p = RandomRecord(rng);
    }
    for (int x = 0; x < kWidth; x++)
      for (int k = 0; k < kStride; k++) {
        // About a quarter of the values come from the special list, so a colour often mixes them
        // with ordinary ones. The fourth float of each pixel is filled as well.
        const uint32_t pick = rng() % 4;
        line[x * kStride + k] = pick == 0 ? special[rng() % (sizeof special / sizeof *special)] : pix(rng);
      }
    if (r % 5 == 0)
      std::fill(line.begin(), line.begin() + 3, 0.0f);
    // expected starts as a copy and gets three floats per pixel from Finish. The fourth keeps its
    // input, so the comparison also shows that the line function leaves it alone.
    expected = line;
    for (int x = 0; x < kWidth; x++) {
      const Rgb out = Finish(p, Rgb{{line[x * kStride], line[x * kStride + 1], line[x * kStride + 2]}}, x, r);
      memcpy(&expected[x * kStride], out.c, sizeof out.c);
    }
    RenderLevelAndToneMapLine(&p, line.data(), kWidth, kStride, r);
    // Bytes are compared because == would call two equal NaNs different and would not tell -0 from
    // 0.
    ASSERT_EQ(0, memcmp(line.data(), expected.data(), line.size() * sizeof(float))) << "record " << r;
  }
}

}  // namespace

// ---- Stereo composition ------------------------------------------------------------

namespace {

// The published red-cyan mixes, Dubois' least-squares matrices and the DG
// 2 x 3 mix, in numpy: one row of 24 outputs (eight functions) per pair.
const char kAnaglyphOracle[] = R"(import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 6)
L, R = v[:, :3], v[:, 3:]
y601 = np.array([0.299, 0.587, 0.114]); y709 = np.array([0.2126, 0.7152, 0.0722])
out = [np.column_stack((L[:, 0], R[:, 1], R[:, 2])),
       np.column_stack((L @ y601, R @ y601, R @ y601)),
       np.column_stack((L @ y601, R[:, 1], R[:, 2])),
       np.column_stack((0.7 * L[:, 1] + 0.3 * L[:, 2], R[:, 1], R[:, 2]))]
ML = np.array([[0.437, 0.449, 0.164], [-0.062, -0.062, -0.024], [-0.048, -0.050, -0.017]])
MR = np.array([[-0.011, -0.032, -0.007], [0.377, 0.761, 0.009], [-0.026, -0.093, 1.234]])
out.append(np.clip(L @ ML.T, 0, 1) + np.clip(R @ MR.T, 0, 1))
M = 1.0909884 * np.array([[0.9906, -0.074, 0.0037922827], [-0.0094, 0.926, 0.11109225], [-0.0094, 0.926, -0.8055077]])
d = R[:, 1] - R[:, 2]
for l, r, dd in ((L @ [0.926, 0.0612, 0.0128], R @ [0.0094, 0.8705, 0.12009997], d),
                 (L @ y709, R @ y709, 0 * d), (L @ y709, R @ y709, d)):
    out.append(np.column_stack((l, r, dd)) @ M.T)
print(' '.join(repr(float(x)) for x in np.hstack(out).ravel()))
)";

TEST(Anaglyph, MixesEqualThePublishedMatrices) {
  typedef void (*Mix)(const float *, const float *, float *);
  // The order must be that of the blocks in the script's out list, since mix m is read from
  // columns 3 * m to 3 * m + 2. The first five are also methods 1 to 5 of ApplyAnaglyph.
  const Mix mixes[8] = {AnaglyphRedCyan,     AnaglyphGrayscale, AnaglyphHalfColor,
                        AnaglyphOptimized,   AnaglyphDuboisBlend, AnaglyphDGRedCyan,
                        AnaglyphDGGrayscale, AnaglyphDGHalfColor};
  const int N = 10000;
  std::vector<float> pairs = Random((size_t)N * 6, 74);
  std::string input;
  std::vector<double> values(pairs.begin(), pairs.end());
  AppendNumbers(&input, values.data(), values.size());
  std::vector<double> want = RunPythonOracle(kAnaglyphOracle, input);
  ASSERT_EQ(want.size(), (size_t)N * 24);
  for (int i = 0; i < N; i++) {
    const float *l = &pairs[6 * i], *r = l + 3;
    for (int m = 0; m < 8; m++) {
      // The fourth float is a guard: the mixes may write three, and -9 has to be there afterwards.
      float out[4] = {-9, -9, -9, -9};
      mixes[m](l, r, out);
      float via[3] = {-9, -9, -9};
      if (m < 5) {
        ApplyAnaglyph(m + 1, l, r, via);
        for (int k = 0; k < 3; k++)
          ASSERT_EQ(via[k], out[k]) << "method " << m + 1;
      }
      EXPECT_EQ(out[3], -9) << "mix " << m << " wrote a fourth float";
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(out[k], want[(size_t)i * 24 + 3 * m + k], 1e-6) << "mix " << m << " pair " << i;
    }
  }
  const float white[3] = {1, 1, 1};
  float out[3];
  // The three matrix rows for white sum to 1.05, -0.148 and -0.115 on the left and to -0.05, 1.147
  // and 1.115 on the right. Clipping each side to 0..1 before adding gives exactly 1 in each
  // channel; clipping after the sum would not be the same mix.
  AnaglyphDuboisBlend(white, white, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 1.0f);
  // Numbers outside 1 to 5 are not anaglyphs. 6 and 9 are valid layouts for StereoCompose but must
  // leave the pixel untouched here.
  for (int method : {0, 6, 9, -1}) {
    float untouched[3] = {5, 6, 7};
    ApplyAnaglyph(method, white, white, untouched);
    EXPECT_EQ(untouched[0], 5);
    EXPECT_EQ(untouched[1], 6);
    EXPECT_EQ(untouched[2], 7);
  }
}

// A stereo image of RGBA float eyes filled from the values.
Image StereoFrom(int w, int h, const std::vector<float> &left, const std::vector<float> &right) {
  // Asking for an eye gives a reference, and the writable view of it another. Both are released
  // for each eye, so the caller gets the stereo image as the single thing to release.
  Image stereo = StereoImageCreate(IMAGE_RGBAFP, w, h);
  for (int eye = 0; eye < 2; eye++) {
    Image e = eye ? StereoImageRight(stereo) : StereoImageLeft(stereo);
    XObject writable = ImageToWritable(e);
    const std::vector<float> &v = eye ? right : left;
    for (int y = 0; y < h; y++)
      ImageSetLine(writable, y, IMAGE_RGBAFP, v.data() + (size_t)y * w * 4);
    XObjectRelease(writable);
    XObjectRelease(e);
  }
  return stereo;
}

}  // namespace

// numpy's hstack of every second column of each eye, crossed layouts swapped.
TEST_F(ImageProcessing, SideBySideCompositionIsNumpysHstack) {
  const int H = 3;
  // An odd, an even and a large width. Half of 5 rounds down, so the first eye gets 2 columns and
  // the second 3. The seeds differ between the eyes, so a swap cannot go unseen.
  for (int W : {5, 6, 800}) {
    std::vector<float> left = Random((size_t)W * H * 4, W), right = Random((size_t)W * H * 4, W + 1);
    Image stereo = StereoFrom(W, H, left, right);
    std::string input = std::to_string(W) + " " + std::to_string(H) + " ";
    std::vector<double> values(left.begin(), left.end());
    values.insert(values.end(), right.begin(), right.end());
    AppendNumbers(&input, values.data(), values.size());
    std::vector<double> want = RunPythonOracle(
        "import sys, numpy as np\n"
        "v = sys.stdin.read().split(); W, H = int(v[0]), int(v[1])\n"
        "a = np.array(v[2:], dtype=np.float64).reshape(2, H, W, 4); L, R = a[0], a[1]; h = W // 2\n"
        "side = np.hstack((L[:, ::2][:, :h], R[:, ::2][:, :W - h]))\n"
        "cross = np.hstack((R[:, ::2][:, :h], L[:, ::2][:, :W - h]))\n"
        "out = np.stack((side, cross)); out[..., 3] = 1\n"
        "print(' '.join(repr(float(x)) for x in out.ravel()))\n",
        input);
    ASSERT_EQ(want.size(), (size_t)2 * W * H * 4);
    // The script prints the plain layout and then the crossed one, each W * H * 4 numbers; offset
    // picks the block. Methods 6 and 7 are expected to give the same picture, and so are 8 and 9.
    const struct {
      int32_t method;
      size_t offset;
    } layouts[] = {{6, 0}, {7, 0}, {8, 1}, {9, 1}};
    for (const auto &c : layouts) {
      Slot<KxResult>(object, 29, c.method);
      Image dst = ImageCreate(IMAGE_RGBAFP, W, H);
      ASSERT_EQ(StereoCompose(object, stereo, dst), 0);
      std::vector<float> got = Pixels(dst);
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], (float)want[c.offset * W * H * 4 + i]) << "width " << W << " method " << c.method;
      XObjectRelease(dst);
    }
    if (W == 5) {  // column 1 comes from left column 2, column 2 from right column 0
      Slot<KxResult>(object, 29, (int32_t)6);
      Image dst = ImageCreate(IMAGE_RGBAFP, W, H);
      ASSERT_EQ(StereoCompose(object, stereo, dst), 0);
      std::vector<float> got = Pixels(dst);
      // A pixel is four floats, so got[4] is column 1 and left[8] is column 2 of the left eye.
      // got[16], the last column, comes from column 4 of the right eye.
      EXPECT_EQ(got[4], left[8]);
      EXPECT_EQ(got[8], right[0]);
      EXPECT_EQ(got[16], right[16]);
      XObjectRelease(dst);
    }
    XObjectRelease(stereo);
  }
}

// Anaglyphs, black, refused sizes and sources; a left eye cut out of a side-by-side frame.
TEST_F(ImageProcessing, StereoFunctionsComposeProcessAndRefuse) {
  const int W = 8, H = 2;
  std::vector<float> left = Random((size_t)W * H * 4, 3), right = Random((size_t)W * H * 4, 4);
  Image stereo = StereoFrom(W, H, left, right);
  // Anaglyph 5 of the unprocessed eyes (alpha 1), and of the processed eyes (negatives raised, alpha 0).
  for (int processed = 0; processed < 2; processed++) {
    Slot<KxResult>(object, 29, (int32_t)5);
    Image dst = ImageCreate(IMAGE_RGBAFP, W, H);
    // Composing takes the eyes as they are, while processing runs them through the object's
    // settings first. With neutral settings that means negatives raised to 0, which l and r below
    // repeat before the mix.
    ASSERT_EQ(processed ? StereoProcessBoth(object, stereo, dst, RPROCf_DEFAULT | RPROCf_STEREO)
                        : StereoCompose(object, stereo, dst),
              0);
    std::vector<float> got = Pixels(dst);
    for (int i = 0; i < W * H; i++) {
      float l[3], r[3], want[3];
      for (int k = 0; k < 3; k++) {
        l[k] = processed ? std::max(left[4 * i + k], 0.0f) : left[4 * i + k];
        r[k] = processed ? std::max(right[4 * i + k], 0.0f) : right[4 * i + k];
      }
      AnaglyphDuboisBlend(l, r, want);
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(got[4 * i + k], want[k]) << i;
      EXPECT_EQ(got[4 * i + 3], processed ? 0.0f : 1.0f);
    }
    XObjectRelease(dst);
  }
  // Method 0 paints black with alpha 1.
  Slot<KxResult>(object, 29, (int32_t)0);
  Image black = ImageCreate(IMAGE_RGBAFP, W, H);
  ASSERT_EQ(StereoCompose(object, stereo, black), 0);
  std::vector<float> got = Pixels(black);
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], i % 4 == 3 ? 1.0f : 0.0f);
  XObjectRelease(black);
  // A destination one pixel narrower: 1 and nothing written; a plain source: 0x80000000.
  Slot<KxResult>(object, 29, (int32_t)1);
  // Filled with 7, which no composition here would leave behind, so the one comparison after all
  // the refused calls shows that none of them wrote.
  std::vector<float> fill((size_t)(W - 1) * H * 4, 7.0f);
  Image narrow = FloatImage(IMAGE_RGBAFP, W - 1, H, fill);
  Image plain = FloatImage(IMAGE_RGBAFP, W - 1, H, fill);
  // The two refusals have different codes: 1 for a destination of the wrong size, KXe_FAILED for a
  // source without two eyes or a missing destination.
  EXPECT_EQ(StereoCompose(object, stereo, narrow), 1);
  EXPECT_EQ(StereoProcessBoth(object, stereo, narrow, RPROCf_DEFAULT), 1);
  EXPECT_EQ(StereoProcessLeft(object, stereo, narrow, RPROCf_DEFAULT), 1);
  EXPECT_EQ(StereoCompose(object, plain, narrow), KXe_FAILED);
  EXPECT_EQ(StereoProcessRight(object, plain, narrow, RPROCf_DEFAULT), KXe_FAILED);
  EXPECT_EQ(StereoCompose(object, stereo, nullptr), KXe_FAILED);
  EXPECT_TRUE(Pixels(narrow) == fill);
  XObjectRelease(narrow);
  XObjectRelease(plain);
  XObjectRelease(stereo);
  // The left eye of an 800-wide side-by-side frame, through apply with the stereo bit.
  const int SW = 800;
  std::vector<float> frame = Random((size_t)SW * H * 4, 5);
  Image src = FloatImage(IMAGE_RGBAFP, SW, H, frame);
  // Slot 23 says how the source holds its two eyes and slot 27 picks the left one. Apply looks at
  // them because the stereo bit is set.
  Slot<KxResult>(object, 23, (int32_t)1);
  Slot<KxResult>(object, 27, (int32_t)0);
  Image dst = ImageCreate(IMAGE_RGBAFP, SW, H);
  ASSERT_EQ(Slot<KxResult>(object, 16, src, dst, (uint32_t)(RPROCf_DEFAULT | RPROCf_STEREO)), 0);
  got = Pixels(dst);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < SW; x++)
      for (int k = 0; k < 4; k++) {
        // The left eye is the first 400 columns of the frame. It lands in the middle of the 800,
        // so x = 200 shows column 0 and x = 599 column 399, and the sides are black with alpha 0.
        // Alpha inside is copied without being raised.
        const bool centre = x >= 200 && x < 600;
        const float in = centre ? frame[((size_t)y * SW + x - 200) * 4 + k] : 0.0f;
        const float want = k == 3 ? in : std::max(in, 0.0f);
        ASSERT_EQ(got[((size_t)y * SW + x) * 4 + k], want) << x << "," << y;
      }
  XObjectRelease(dst);
  XObjectRelease(src);
}

// A read view shows the object's current settings and keeps it alive.
TEST_F(ImageProcessing, ReadViewForwardsToItsObjectAndHoldsIt) {
  XObject view = nullptr;
  ASSERT_EQ(Slot<KxResult>(object, 3, &view), 0);
  ASSERT_NE(view, nullptr);
  XObject again = nullptr;
  // A second request makes a second view, so a view belongs to the one who asked and is released
  // by them.
  ASSERT_EQ(Slot<KxResult>(object, 3, &again), 0);
  EXPECT_NE(again, view);
  XObjectRelease(again);
  // Setter slot and value; the view's getter slot (doubles, or integers when isInt).
  const struct {
    int set;
    double value;
    int get;
    bool isInt;
    double want;
  } cases[] = {{44, 2.0, 25, false, 2.0},  {39, 1.7, 22, false, 1.0}, {29, 5, 18, true, 5},
               {100, 2.0, 55, false, 0.5}, {85, -3, 47, false, -3},    {49, 0.001, 28, false, 100}};
  // The view was made before these changes and still has to show them, so it reads the object and
  // keeps no copy. The expected values are those stored: 1.7 is cut to 1, and 0.001 in slot 49 is
  // raised to 0.01, whose reciprocal 100 is read in slot 28.
  for (const auto &c : cases) {
    // The cast picks the type that Slot uses for the call, so the integer setter must not go
    // through the other branch.
    if (c.isInt)
      Slot<KxResult>(object, c.set, (int32_t)c.value);
    else
      Slot<KxResult>(object, c.set, c.value);
    if (c.isInt)
      EXPECT_EQ(GetI(view, c.get), (int32_t)c.want) << c.set;
    else
      EXPECT_NEAR(GetD(view, c.get), c.want, 1e-6) << c.set;
  }
  Slot<KxResult>(object, 4, "seen");
  const char *name = nullptr;
  EXPECT_EQ(Slot<KxResult>(view, 3, &name), 0);
  EXPECT_STREQ(name, "seen");
  RenderProcess p;
  memset(&p, 0, sizeof p);
  EXPECT_EQ(Slot<KxResult>(view, 4, &p), 0);
  EXPECT_EQ(p.white, 2.0f);
  EXPECT_EQ(Slot<KxResult>(view, 8), 0);
  // The object's own reference goes; the view still reads it, and frees it with its own end.
  XObjectRelease(object);
  // TearDown releases object, so the stale pointer is cleared at once and a new object is made at
  // the end. In between, the view's reference alone keeps the first one alive.
  object = nullptr;
  EXPECT_EQ(GetD(view, 25), 2.0);
  EXPECT_EQ(Slot<const char *>(view, 56), nullptr);
  XObjectRelease(view);
  object = ImageProcessingCreate();
}
