/*
 * Runs clip tests on a scene with the clip unit, colour management and a small test colour mapping
 * in place. SetUp starts the units and registers the mapping before it creates the scene, and
 * TearDown undoes this in reverse. Items get their values through the setup action, and At
 * evaluates the edit action and keeps the context for TearDown to destroy. The free functions make
 * image files from raw bytes and read images back as floats for comparison.
 */
#include "cliptest.h"

#include <stdlib.h>

#include <brevik/colormgmt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

const char *const kHalve = "halve";

namespace {

struct Halve {
  int32_t direction = 0;
};

// Reaches the Halve that AllocHalve handed to XObjectAllocate, through the instance's data
// pointer.
Halve *Of(XObject self) { return (Halve *)((XCOMInstance *)self->instance)->data; }
KxResult Direction(XObject self, int32_t direction) {
  Of(self)->direction = direction;
  return 0;
}
KxResult Unused(XObject) { return KXe_NOTIMPL; }
KxResult Line(XObject self, float *pixels, int32_t count) {
  float f = Of(self)->direction == 1 ? 0.5f : 2.0f;
  for (int32_t i = 0; i < count; i++)
    for (int c = 0; c < 3; c++)
      pixels[4 * i + c] *= f;
  return 0;
}
// Methods are found by position, so the slots must keep the interface's order. The casts stop the
// compiler from checking the signatures.
XCOMMethod gMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)Direction, (XCOMMethod)Unused,
                         (XCOMMethod)Unused, (XCOMMethod)Line, (XCOMMethod)Line};

// Deletes the data only on a call with first equal to 0; a call with first set leaves it alone.
void FreeHalve(void *data, int32_t first) {
  if (!first)
    delete (Halve *)data;
}

XObject AllocHalve(void *, Server *) {
  return XObjectAllocate("test.halve", new Halve, GUIDLookup(COLORMAPPING_IID_TEXT));
}

void DefineHalve() {
  if (!XCOMObjectDefined("test.halve")) {  // once per life of the object model
    XCOMDefineObject("test.halve", FreeHalve);
    XCOMAddInterface("test.halve", GUIDLookup(COLORMAPPING_IID_TEXT), gMethods);
  }
  // Stands outside the guard, so the mapping is registered again at every SetUp, while the class
  // is defined just once.
  HostAddBuiltIn(COLORMAPPING_ALIAS, kHalve, AllocHalve, nullptr);
}

}  // namespace

void ClipTest::SetUp() {
  SceneTest::SetUp();
  if (getenv("CLIPTEST_DEBUG"))
    DBenable(3);
  ASSERT_EQ(Catch([] {
              ASSERT_EQ(ClipStartup(), 1);
              ASSERT_EQ(ColorMappingStartup(), 1);
              DefineHalve();
            }),
            0);
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  ASSERT_NE(scene, nullptr);
}

void ClipTest::TearDown() {
  // Contexts go before the scenes they were created on.
  for (CineEval *e : contexts)
    CineEvalDestroy(e);
  contexts.clear();
  // The scenes go first: their values hold image stacks of the image
  // system the clip unit stops.
  SceneTest::TearDown();
  ColorMappingShutdown();
  ClipShutdown();
}

CineItem *ClipTest::NewItem(const char *type, Cinema *s) {
  CineItem *made = nullptr;
  int32_t code = CineLookupType(type);
  EXPECT_GT(code, 0) << type;
  EXPECT_EQ(InBlock([&] { made = CineItemCreate(s ? s : scene, code); }), 0);
  return made;
}

void ClipTest::SetText(CineItem *item, const char *channel, const std::string &text) {
  int32_t c = CineItemLookupChannel(item, channel);
  ASSERT_GE(c, 0) << channel;
  // The action comes from the item's own scene, so an item made in a second scene is written there
  // and not in the fixture's scene.
  ASSERT_EQ(InBlock([&] {
              CineActionSetString(CineActionGetDefault(CineItemContext(item), 0), item, c,
                                  text.c_str());
            }),
            0);
}

void ClipTest::SetInt(CineItem *item, const char *channel, int32_t value) {
  int32_t c = CineItemLookupChannel(item, channel);
  ASSERT_GE(c, 0) << channel;
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstantInt(CineActionGetDefault(CineItemContext(item), 0), item, c,
                                       value);
            }),
            0);
}

void ClipTest::SetFloat(CineItem *item, const char *channel, double value) {
  int32_t c = CineItemLookupChannel(item, channel);
  ASSERT_GE(c, 0) << channel;
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstant(CineActionGetDefault(CineItemContext(item), 0), item, c,
                                    value);
            }),
            0);
}

CineEval *ClipTest::At(double time, Cinema *s) {
  CineEval *e = nullptr;
  Cinema *on = s ? s : scene;
  EXPECT_EQ(Catch([&] {
              e = CineEvalCreate(on);
              CineEvalSetAction(e, CineActionGetDefault(on, 9));
              CineEvalSetTime(e, time);
              EXPECT_EQ(CinemaEvaluate(e), 0);
            }),
            0);
  // Done outside the Catch, so a context whose evaluation failed is still destroyed by TearDown.
  // Callers must not destroy it themselves.
  if (e)
    contexts.push_back(e);
  return e;
}

EvalStack *ClipTest::StackOf(CineEval *context, CineItem *item) {
  EvalStack *stack = nullptr;
  EXPECT_EQ(Catch([&] {
              stack = (EvalStack *)CineEvalChannelVal(context, item,
                                                      CineItemLookupChannel(item, "imageStack"));
            }),
            0);
  return stack;
}

CineItem *ClipTest::Still(const std::string &file) {
  CineItem *item = NewItem("videoStill");
  if (item)
    SetText(item, "filename", file);
  return item;
}

// A null image gives an empty vector. A 3 x 2 image gives 24 floats, with row 1 starting at index
// 12.
std::vector<float> Pixels(Image image) {
  std::vector<float> out;
  if (!image)
    return out;
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  out.resize(4 * (size_t)w * (size_t)h);
  std::vector<float> line(4 * (size_t)w);
  for (int32_t y = 0; y < h; y++) {
    // Copy from the returned pointer, not from line, which is only the buffer offered for the
    // conversion. A null row leaves its zeros in out.
    const float *row = (const float *)ImageDataLine(image, (uint32_t)y, IMAGE_RGBAFP, line.data());
    if (row)
      std::copy(row, row + 4 * (size_t)w, out.begin() + 4 * (size_t)w * (size_t)y);
  }
  return out;
}

// The raw file has no header, so size and depth must be given on the command line, and bytes must
// hold 4 * width * height bytes.
void WriteRgba(const std::string &path, int32_t width, int32_t height, const std::string &bytes) {
  std::string raw = path + ".rgba";
  WriteWholeFile(raw, bytes);
  RunCommand("/usr/bin/convert -size " + std::to_string(width) + "x" + std::to_string(height) +
             " -depth 8 rgba:'" + raw + "' '" + path + "'");
}

// A linear congruential generator whose unsigned arithmetic wraps at 32 bits, so a seed gives the
// same bytes on every platform. The top byte is taken because the low bits of such a generator
// repeat after short periods.
std::string SomeRgba(int32_t width, int32_t height, uint32_t seed) {
  std::string bytes(4 * (size_t)width * (size_t)height, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (char &c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = (char)(x >> 24);
  }
  return bytes;
}
