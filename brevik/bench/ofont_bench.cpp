// Building Type 1 glyph outlines (OFontBuildChar on a font read once:
// running the charstring program and handing its segments to callbacks)
// beside FreeType doing the same for the same file (FT_Load_Glyph unscaled
// and unhinted, then FT_Outline_Decompose into callbacks), over the printable
// Latin-1 characters of a fonts-urw-base35 font.  Also the reading of the
// whole font file, beside FT_New_Face.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/ofont.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <string>
#include <vector>

namespace {

// Times outline building and font loading for both libraries on one font file. Both sides walk the
// character list from Codes and feed end points into a Sink, so the outline work has a visible
// result. On the OFont side a failure comes back as a nonzero CKPT_BEGIN, so LoadFont and the
// build loop each open a checkpoint around their calls. FreeType reports errors by return value.
const char kFont[] = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";

// Does nothing when checkpoint data already exists, so it can be called before every load. It must
// come before CKPT_BEGIN.
void Start() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// Segment sinks: sum the end points so the work is not dropped.
struct Sink {
  int64_t sum = 0;
};
void OnLine(void *u, int32_t, int32_t, int32_t x1, int32_t y1, int32_t) {
  ((Sink *)u)->sum += x1 + y1;
}
void OnCurve(void *u, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t x3,
             int32_t y3, int32_t) {
  ((Sink *)u)->sum += x3 + y3;
}

// FreeType stops decomposing at the first nonzero return, so these callbacks return 0 to receive
// the whole outline.
int FtMove(const FT_Vector *p, void *u) {
  ((Sink *)u)->sum += p->x;
  return 0;
}
int FtLine(const FT_Vector *p, void *u) {
  ((Sink *)u)->sum += p->x + p->y;
  return 0;
}
int FtConic(const FT_Vector *, const FT_Vector *p, void *u) { return FtLine(p, u); }
int FtCubic(const FT_Vector *, const FT_Vector *, const FT_Vector *p, void *u) {
  return FtLine(p, u);
}

// Gives 32 to 126 and 160 to 255, which is 95 + 96 = 191 codes. The gap holds DEL and the C1
// control codes.
std::vector<int32_t> Codes() {
  std::vector<int32_t> codes;
  for (int32_t c = 32; c < 256; c++)
    if (c < 127 || c >= 160)
      codes.push_back(c);
  return codes;
}

OFont *LoadFont() {
  Start();
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return nullptr;
  }
  OFont *f = OFontLoad(kFont);
  // Closes the checkpoint on the normal path only; the failure branch above returns without it.
  CkptEnd();
  return f;
}

void BM_OFontBuildChar(benchmark::State &state) {
  OFont *font = LoadFont();
  if (!font) {
    state.SkipWithError("font did not load");
    return;
  }
  std::vector<int32_t> codes = Codes();
  Sink sink;
  for (auto _ : state) {
    // One checkpoint covers a whole pass over the characters, so its cost is spread over 191
    // glyphs.
    if (CKPT_BEGIN()) {
      state.SkipWithError("build failed");
      break;
    }
    for (int32_t c : codes)
      sink.sum += OFontBuildChar(font, c, OnLine, OnCurve, &sink);
    CkptEnd();
  }
  benchmark::DoNotOptimize(sink.sum);
  state.SetItemsProcessed(state.iterations() * (int64_t)codes.size());
  // The break after a failed build also arrives here, so the font is released either way.
  OFontDestroy(font);
}
BENCHMARK(BM_OFontBuildChar);

void BM_FreeTypeLoadAndDecompose(benchmark::State &state) {
  FT_Library lib;
  FT_Face face;
  // FreeType returns 0 for success, and the short circuit keeps FT_New_Face from running on a
  // library that did not initialise.
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, kFont, 0, &face)) {
    state.SkipWithError("FreeType did not open the font");
    return;
  }
  // Indices are looked up ahead of the loop, so character mapping is not timed. A code the font
  // lacks maps to glyph 0 and is still loaded.
  std::vector<FT_UInt> glyphs;
  for (int32_t c : Codes())
    glyphs.push_back(FT_Get_Char_Index(face, (FT_ULong)c));
  // The last two fields are shift and delta; zero leaves the coordinates unchanged.
  const FT_Outline_Funcs funcs = {FtMove, FtLine, FtConic, FtCubic, 0, 0};
  Sink sink;
  for (auto _ : state) {
    for (FT_UInt g : glyphs) {
      // Each load overwrites the face's single glyph slot, so the outline must be decomposed
      // before the next load.
      FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
      FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink);
      sink.sum += face->glyph->metrics.horiAdvance;
    }
  }
  benchmark::DoNotOptimize(sink.sum);
  state.SetItemsProcessed(state.iterations() * (int64_t)glyphs.size());
  // The face goes first, because closing the library also discards the faces it still holds.
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}
BENCHMARK(BM_FreeTypeLoadAndDecompose);

void BM_OFontLoadFile(benchmark::State &state) {
  // Setup runs before timing, so the first iteration does not pay for it.
  Start();
  for (auto _ : state) {
    OFont *f = LoadFont();
    if (!f) {
      state.SkipWithError("font did not load");
      break;
    }
    OFontDestroy(f);
  }
}
BENCHMARK(BM_OFontLoadFile);

void BM_FreeTypeNewFace(benchmark::State &state) {
  FT_Library lib;
  FT_Init_FreeType(&lib);
  for (auto _ : state) {
    FT_Face face;
    if (FT_New_Face(lib, kFont, 0, &face)) {
      state.SkipWithError("FreeType did not open the font");
      break;
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
}
BENCHMARK(BM_FreeTypeNewFace);

}  // namespace
