// Test support for the image objects: images filled from and read into
// packed bytes, the Python oracle run over files of a scratch folder, and
// small foreign images (a tile image with its levels) for the image kinds
// that present other images.
#ifndef BREVIK_TESTS_IMAGESUPPORT_H
#define BREVIK_TESTS_IMAGESUPPORT_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include <brevik/image.h>

// Bytes per pixel of a format (0 for codes that do not exist).
uint32_t PixelBytes(ImagePixelFormat format);

// A plain image of the format and size whose pixels are the packed bytes
// (rows top to bottom); one reference, null on failure.
Image MakeImage(ImagePixelFormat format, int32_t width, int32_t height, const std::string &bytes);
// Every line of the image in the format, packed top to bottom.
std::string ImageBytes(Image image, ImagePixelFormat format);
// Reproducible bytes (a counter-based generator) for pixels; float formats
// get floats in -0.25 .. 1.25 with a few exact 0, 0.5 and 1 among them.
std::string RandomPixels(ImagePixelFormat format, uint32_t count, uint32_t seed);

// Runs the Python script with the folder as its working folder and the
// text on its standard input; its standard output.  A failing script is a
// test failure.
std::string RunPython(const std::string &folder, const char *script, const std::string &input = "");

// A luminaire's table, as an IESNA LM-63 file (type C) holds it: vertical angles from the
// nadir, horizontal angles from the length axis, candela values (the vertical angles' for
// each horizontal angle in turn), the multiplier, ballast factor, units (1 feet, 2 metres)
// and the opening's width and length.
struct Lm63Table {
  std::vector<double> vertical, horizontal, candela;
  double multiplier = 1.0, ballast = 1.0;
  int units = 2;
  double width = 0.0, length = 0.0;
};
// The file's text: the edition's first line (none when empty), two keyword lines, the tilt
// block ("TILT=INCLUDE" with a two-angle block when tilt is set, else "TILT=NONE"), and
// the numbers, separated by sep and broken into lines of at most ten.
std::string Lm63Text(const Lm63Table &t, const char *edition = "IESNA:LM-63-2002",
                     bool tilt = false, const char *sep = " ");

// The image system started for a test program (ImageStartup answering 1).
int32_t StartImages();

// A tile image made here (foreign object): levels of width w >> level and
// height h >> level (level 0 the largest, at least 1), cut in square tiles
// of side tile; pixel (x, y) of level l is (x, y, l, 255) in bytes, in
// plain IMAGE_RGBA tiles.  It also answers the image interface with the
// size of level 0.  Counts the tiles it makes; a tile can be set to fail.
struct TestTiles {
  TestTiles(int32_t w, int32_t h, int32_t tile, int32_t levels);
  ~TestTiles();
  XObject Tiles() { return &pairs[0]; }
  XObject AsImage() { return &pairs[1]; }
  int32_t w, h, tile, levels;
  std::atomic<int32_t> made{0};
  int32_t failLevel = -1, failColumn = -1, failRow = -1;
  std::atomic<int32_t> refs{1};
  XObjectPair pairs[2];
};

// Colour management as the engine starts it: the search folder of colour
// configurations, as a user's configuration names it, and the module
// server "ocioserver" allocated, started and released (test failures when
// it cannot).
void SetColorSearchPath(const std::string &folder);
void StartColorModule();

#endif
