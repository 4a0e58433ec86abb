/*
 * Builds images from byte strings and reads them back, makes repeatable pixel data, and supplies
 * fixtures for tiles, colour configuration and photometry text. MakeImage and ImageBytes both size
 * their rows with PixelBytes, so the two use the same packed layout. TestTiles is a hand-made
 * object with two interfaces: each pair joins a method table to the same TestTiles, which the
 * table's functions reach through the instance pointer. Its tiles carry their own position in
 * their colours, so a wrong tile or pixel shows in the values.
 */
#include "imagesupport.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <brevik/colormgmt.h>
#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "testfiles.h"

uint32_t PixelBytes(ImagePixelFormat f) {
  switch (f) {
    case IMAGE_GREY: return 1;
    case IMAGE_RGB: return 3;
    case IMAGE_RGBA: return 4;
    case IMAGE_GREYFP: return 4;
    case IMAGE_RGBFP: return 12;
    case IMAGE_RGBAFP: return 16;
    default: return 0;
  }
}

Image MakeImage(ImagePixelFormat format, int32_t width, int32_t height, const std::string &bytes) {
  Image image = ImageCreate(format, width, height);
  if (!image)
    return nullptr;
  XObject w = ImageToWritable(image);
  size_t row = (size_t)width * PixelBytes(format);
  EXPECT_EQ(bytes.size(), row * height);
  // A wrong length is reported above but does not stop the call, so the loop ends before a row
  // that would read past bytes. A 2 by 2 RGB image needs 12 bytes; given 8, only row 0 is written.
  for (int32_t y = 0; y < height && bytes.size() >= row * (y + 1); y++)
    ImageSetLine(w, (uint32_t)y, format, bytes.data() + row * y);
  XObjectRelease(w);
  return image;
}

std::string ImageBytes(Image image, ImagePixelFormat format) {
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  size_t row = (size_t)w * PixelBytes(format);
  std::string out(row * h, '\0');
  std::vector<char> buffer(row ? row : 1);
  for (int32_t y = 0; y < h; y++) {
    // The row is copied from the returned pointer, which need not be buffer. A null row is
    // reported and stays zero in the result.
    const void *line = ImageDataLine(image, (uint32_t)y, format, buffer.data());
    EXPECT_NE(line, nullptr) << "row " << y;
    if (line)
      memcpy(&out[row * y], line, row);
  }
  return out;
}

// The same format, count and seed give the same bytes, so a failing case can be repeated. The
// result holds count times channels values, of four bytes each for float formats and one byte
// otherwise.
std::string RandomPixels(ImagePixelFormat format, uint32_t count, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 12345;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  int channels = format & IMAGE_CHANNELS_MASK;
  std::string out;
  for (uint32_t i = 0; i < count * (uint32_t)channels; i++) {
    if (format & IMAGE_FLOAT_BIT) {
      uint32_t r = next();
      // One residue in sixteen each gives exactly 0, 0.5 and 1; the rest spread from -0.25 to just
      // below 1.25, so values outside the 0 to 1 range occur too.
      float f = (r % 16 == 0)   ? 0.0f
                : (r % 16 == 1) ? 0.5f
                : (r % 16 == 2) ? 1.0f
                                : -0.25f + 1.5f * (float)(r >> 8) / 16777216.0f;
      out.append((const char *)&f, 4);
    } else {
      out += (char)(next() & 0xFF);
    }
  }
  return out;
}

// Both files have fixed names, so a later run in the same folder overwrites them. The quotes let
// the folder path hold spaces, but not a single quote.
std::string RunPython(const std::string &folder, const char *script, const std::string &input) {
  std::string scriptPath = folder + "/oracle.py", inputPath = folder + "/oracle.in";
  WriteWholeFile(scriptPath, script);
  WriteWholeFile(inputPath, input);
  return RunCommand("cd '" + folder + "' && /usr/bin/python3 oracle.py < oracle.in");
}

int32_t StartImages() { return ImageStartup(); }

// ---- The test tile image -----------------------------------------------------------------

namespace {

const GUID kTileIID = {0xBD12D6C3, 0xC08F, 0x4AD1, {0xA0, 0x80, 0x39, 0x9F, 0x95, 0x8D, 0x28, 0xC0}};
const GUID kImageIID = {0x469AFBB8, 0xE6A2, 0x4D88, {0x9C, 0x39, 0x54, 0x30, 0xCA, 0x72, 0xE4, 0x04}};

TestTiles *Of(XObject self) { return (TestTiles *)self->instance; }

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  TestTiles *t = Of(self);
  XObject found = nullptr;
  if (GUIDCompare(iid, &kTileIID) == 0)
    found = &t->pairs[0];
  else if (GUIDCompare(iid, &kImageIID) == 0)
    found = &t->pairs[1];
  if (!found)
    return KXe_NOINTERFACE;
  // Both interfaces share one count, so a reference taken through either is given back through
  // either.
  t->refs++;
  *out = found;
  return 0;
}
int32_t AddRef(XObject self) { return ++Of(self)->refs; }
// Only counts down and frees nothing: the TestTiles belongs to whoever created it, and its
// destructor checks the count.
int32_t Release(XObject self) { return --Of(self)->refs; }

// Each level halves the size but never goes below 1: a width of 100 is 12 at level 3 and 1 at
// level 7.
int32_t LevelW(TestTiles *t, int32_t l) { return t->w >> l > 0 ? t->w >> l : 1; }
int32_t LevelH(TestTiles *t, int32_t l) { return t->h >> l > 0 ? t->h >> l : 1; }

int32_t Count(XObject self) { return Of(self)->levels; }
KxResult Make(XObject self, int32_t l, int32_t c, int32_t r, XObject *out) {
  TestTiles *t = Of(self);
  // The chosen failure comes before the count, so made covers neither that tile nor a level out of
  // range.
  if (l == t->failLevel && c == t->failColumn && r == t->failRow)
    return KXe_FAILED;
  if (l < 0 || l >= t->levels)
    return IMAGE_E_RANGE;
  t->made++;
  Image tile = ImageCreate(IMAGE_RGBA, t->tile, t->tile);
  XObject w = ImageToWritable(tile);
  for (int32_t y = 0; y < t->tile; y++)
    for (int32_t x = 0; x < t->tile; x++) {
      // Red and green hold the pixel's position within the whole level, modulo 256, and blue holds
      // the level. With tiles of 64, column 5 and x 3 give 323, stored as 67. Tiles at the edge
      // are full size too and continue the pattern.
      uint8_t p[4] = {(uint8_t)(c * t->tile + x), (uint8_t)(r * t->tile + y), (uint8_t)l, 255};
      ImageSetPixel(w, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, p);
    }
  XObjectRelease(w);
  *out = tile;
  return 0;
}
KxResult TileSize(XObject self, int32_t, int32_t *w, int32_t *h) {
  *w = *h = Of(self)->tile;
  return 0;
}
KxResult LevelSize(XObject self, int32_t l, int32_t *w, int32_t *h, int32_t *across,
                   int32_t *down) {
  // The tile counts round up so that a partly covered tile counts: width 100 with tiles of 64
  // gives (100 + 63) / 64 = 2 across.
  TestTiles *t = Of(self);
  if (l < 0 || l >= t->levels)
    return IMAGE_E_RANGE;
  *w = LevelW(t, l);
  *h = LevelH(t, l);
  *across = (*w + t->tile - 1) / t->tile;
  *down = (*h + t->tile - 1) / t->tile;
  return 0;
}
// With tiles of 64, x 100 lies in column 1, and WhichPixel gives 36 within it. Neither depends on
// the level.
KxResult WhichTile(XObject self, int32_t, int32_t x, int32_t y, int32_t *c, int32_t *r) {
  *c = x / Of(self)->tile;
  *r = y / Of(self)->tile;
  return 0;
}
KxResult WhichPixel(XObject self, int32_t, int32_t x, int32_t y, int32_t *tx, int32_t *ty) {
  *tx = x % Of(self)->tile;
  *ty = y % Of(self)->tile;
  return 0;
}
// Callers pick a method by its slot, so the order is part of the interface, and the casts drop the
// signatures, so the compiler cannot notice a misplaced entry.
XCOMMethod gTileMethods[] = {(XCOMMethod)Query,     (XCOMMethod)AddRef,    (XCOMMethod)Release,
                             (XCOMMethod)Count,     (XCOMMethod)Make,      (XCOMMethod)TileSize,
                             (XCOMMethod)LevelSize, (XCOMMethod)WhichTile, (XCOMMethod)WhichPixel};

void Size(XObject self, int32_t *w, int32_t *h) {
  *w = Of(self)->w;
  *h = Of(self)->h;
}
ImagePixelFormat Format(XObject) { return IMAGE_RGBA; }
// The image interface answers only size and format; pixels have to come from the tiles.
KxResult Pixel(XObject, uint32_t, uint32_t, ImagePixelFormat, void *) { return KXe_NOTIMPL; }
void *Line(XObject, uint32_t, ImagePixelFormat, void *) { return nullptr; }
XCOMMethod gImageMethods[] = {(XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release,
                              (XCOMMethod)Size,  (XCOMMethod)Format, (XCOMMethod)Pixel,
                              (XCOMMethod)Line};

}  // namespace

TestTiles::TestTiles(int32_t w_, int32_t h_, int32_t tile_, int32_t levels_)
    : w(w_), h(h_), tile(tile_), levels(levels_) {
  // The pairs keep the address of this object, so it must stay where it was built while they are
  // in use.
  pairs[0] = {gTileMethods, this};
  pairs[1] = {gImageMethods, this};
}

TestTiles::~TestTiles() { EXPECT_EQ(refs.load(), 1) << "a reference to the test tiles is left"; }

// Finds the nested parameters first, then the atoms along the same path, with the folder stored
// under the hash entry "main".
void SetColorSearchPath(const std::string &folder) {
  ConfigParm *root = ConfigFindParm(nullptr, "ColorManagement");
  ConfigParm *config = ConfigFindParm(root, "Config");
  ConfigParm *path = ConfigFindParm(config, "OCIOConfigPath");
  ConfigAtom *node = ConfigFindAtom(nullptr, root, 1);
  ConfigAtom *entry = ConfigAddHash(node, config, "main");
  ConfigSet(ConfigFindAtom(entry, path, 1), folder.c_str());
}

void StartColorModule() {
  Server *server = HostLookupServer(COLORMAPPINGMODULE_ALIAS, "ocioserver", 1);
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_NE(server, nullptr);
  XObject module = ServerAllocateIfc(server, GUIDLookup(COLORMAPPINGMODULE_IID_TEXT));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(XCOM_METHOD(module, COLORMAPPINGMODULE_SLOT_START, ColorMappingModuleStartFunc)(module), 0);
  XObjectRelease(module);
}

std::string Lm63Text(const Lm63Table &t, const char *edition, bool tilt, const char *sep) {
  std::string out;
  if (edition && *edition)
    out += std::string(edition) + "\r\n";
  out += "[TEST] photometry fixture\r\n[MANUFAC] none\r\n";
  out += tilt ? "TILT=INCLUDE\r\n1\r\n2\r\n0 90\r\n1.0 0.8\r\n" : "TILT=NONE\r\n";
  // The angle counts come from the vectors and so match what follows; the number of candela values
  // is not checked against them.
  std::vector<double> numbers = {1, -1, t.multiplier, (double)t.vertical.size(),
                                 (double)t.horizontal.size(), 1, (double)t.units, t.width,
                                 t.length, 0.0, t.ballast, 1.0, 100.0};
  numbers.insert(numbers.end(), t.vertical.begin(), t.vertical.end());
  numbers.insert(numbers.end(), t.horizontal.begin(), t.horizontal.end());
  numbers.insert(numbers.end(), t.candela.begin(), t.candela.end());
  for (size_t k = 0; k < numbers.size(); k++) {
    char text[40];
    // Seventeen significant digits let a double be read back exactly; 0.1 is written as
    // 0.10000000000000001.
    snprintf(text, sizeof text, "%.17g", numbers[k]);
    out += text;
    // Lines break after ten numbers wherever that falls, so the 13 leading numbers run on into the
    // line where the angles begin. 25 numbers make lines of 10, 10 and 5.
    out += (k + 1) % 10 == 0 || k + 1 == numbers.size() ? "\r\n" : sep;
  }
  return out;
}
