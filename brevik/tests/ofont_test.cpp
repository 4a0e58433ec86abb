// ctest program: own (its leak suppressions hold for its process alone)
// Outline fonts: Type 1 fonts of fonts-urw-base35 (plain, segmented and
// converted with t1utils) against FreeType's unscaled, unhinted outlines and
// the fonts' .afm widths; fonts assembled with t1asm for the charstring
// operators, the refused forms and the interpreter's limits; system fonts
// against FreeType and fontconfig; the installed-font list against fc-list.
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ofont.h>
#include <brevik/opalfont.h>
#include <gtest/gtest.h>
#include <parlo/compare.h>
#include <parlo/fonts.h>
#include <stdio.h>
#include <string.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "faultinject.h"
#include "image/fontint.h"
#include "testfiles.h"

// fontconfig keeps what its configuration parse allocated in mapped cache
// memory that LeakSanitizer does not scan, and frees it only in FcFini,
// which Qt's own font database may still need: not leaks of this code.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// The main thread's checkpoint block; fonts need no start-up of their own.
class FontEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EnsureCkptBlock(); }
};
::testing::Environment *const gEnv = ::testing::AddGlobalTestEnvironment(new FontEnvironment);

const char kUrw[] = "/usr/share/fonts/type1/urw-base35/";
const char kX11[] = "/usr/share/fonts/X11/Type1/";

// ---- Outlines as point lists -----------------------------------------------------

struct Pt {
  int32_t x, y;
  bool on;
  bool operator==(const Pt &o) const { return x == o.x && y == o.y && on == o.on; }
  bool operator<(const Pt &o) const {
    return std::tie(x, y, on) < std::tie(o.x, o.y, o.on);
  }
};
using Contour = std::vector<Pt>;

// What the callbacks received.
struct Capture {
  std::vector<Contour> contours;
  std::vector<int32_t> lineFlags, curveFlags;
  int32_t lines = 0, curves = 0;
  bool joined = true;  // every segment began at the previous one's end
  int32_t lastX = 0, lastY = 0;
  std::vector<int32_t> curveOf;  // each curve's first control, x then y

  void Start(int32_t x0, int32_t y0, int32_t flag) {
    if (flag == OFONT_SEG_FIRST || contours.empty()) {
      contours.push_back({{x0, y0, true}});
    } else if (x0 != lastX || y0 != lastY) {
      joined = false;
    }
  }
};

void OnLine(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t flag) {
  Capture *c = (Capture *)user;
  c->Start(x0, y0, flag);
  c->contours.back().push_back({x1, y1, true});
  c->lineFlags.push_back(flag);
  c->lines++;
  c->lastX = x1;
  c->lastY = y1;
}

void OnCurve(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
             int32_t x3, int32_t y3, int32_t flag) {
  Capture *c = (Capture *)user;
  c->Start(x0, y0, flag);
  c->contours.back().push_back({x1, y1, false});
  c->contours.back().push_back({x2, y2, false});
  c->contours.back().push_back({x3, y3, true});
  c->curveFlags.push_back(flag);
  c->curves++;
  c->curveOf.push_back(x1);
  c->curveOf.push_back(y1);
  c->lastX = x3;
  c->lastY = y3;
}

// A contour's last point dropped while it repeats the first (as FreeType
// drops it at closepath).
std::vector<Contour> Normal(std::vector<Contour> cs) {
  for (Contour &c : cs)
    while (c.size() > 1 && c.back() == c.front() && c.back().on)
      c.pop_back();
  return cs;
}

std::string Show(const std::vector<Contour> &cs) {
  std::ostringstream o;
  for (const Contour &c : cs) {
    o << "[";
    for (const Pt &p : c)
      o << " " << p.x << "," << p.y << (p.on ? "" : "*");
    o << " ]";
  }
  return o.str();
}

// ---- Calls in checkpoint frames --------------------------------------------------------

KxResult Load(const char *name, OFont **out) {
  *out = nullptr;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = OFontLoad(name);
  CkptEnd();
  return 0;
}

KxResult Build(OFont *f, int32_t code, Capture *c, int32_t *width) {
  *width = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *width = OFontBuildChar(f, code, OnLine, OnCurve, c);
  CkptEnd();
  return 0;
}

KxResult Width(OFont *f, int32_t code, int32_t *width) {
  *width = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *width = OFontCharWidth(f, code);
  CkptEnd();
  return 0;
}

struct FontDeleter {
  void operator()(OFont *f) const { OFontDestroy(f); }
};
using FontPtr = std::unique_ptr<OFont, FontDeleter>;

FontPtr MustLoad(const std::string &name) {
  OFont *f = nullptr;
  EXPECT_EQ(Load(name.c_str(), &f), 0) << name;
  EXPECT_NE(f, nullptr) << name;
  return FontPtr(f);
}

// ---- FreeType ------------------------------------------------------------------------------

class FtFace {
 public:
  explicit FtFace(const std::string &path, int pixels = 0) {
    EXPECT_EQ(FT_Init_FreeType(&lib_), 0);
    EXPECT_EQ(FT_New_Face(lib_, path.c_str(), 0, &face_), 0) << path;
    if (pixels)
      FT_Set_Pixel_Sizes(face_, 0, pixels);
  }
  ~FtFace() {
    if (face_)
      FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  FT_Face get() const { return face_; }

  // The unscaled, unhinted outline of a glyph and its advance.
  std::vector<Contour> Outline(FT_UInt glyph, int32_t *advance, int32_t flags) const {
    std::vector<Contour> out;
    EXPECT_EQ(FT_Load_Glyph(face_, glyph, flags), 0);
    const FT_Outline &o = face_->glyph->outline;
    int first = 0;
    for (int c = 0; c < o.n_contours; c++) {
      Contour k;
      for (int i = first; i <= o.contours[c]; i++)
        k.push_back({(int32_t)o.points[i].x, (int32_t)o.points[i].y,
                     FT_CURVE_TAG(o.tags[i]) == FT_CURVE_TAG_ON});
      out.push_back(k);
      first = o.contours[c] + 1;
    }
    *advance = (int32_t)face_->glyph->metrics.horiAdvance;
    return out;
  }
  std::string NameOf(FT_UInt glyph) const {
    char name[128] = "";
    FT_Get_Glyph_Name(face_, glyph, name, sizeof name);
    return name;
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// The glyph name of a character code in the fonts' text encoding, found
// through FreeType's Unicode charmap for the codes that Latin-1 and
// Unicode share; the PostScript-only codes by name.
std::string ExpectedName(const FtFace &ft, int32_t code) {
  static const std::map<int32_t, const char *> kNamed = {
      {39, "quoteright"}, {45, "minus"},     {96, "quoteleft"},     {144, "dotlessi"},
      {145, "grave"},     {146, "acute"},    {147, "circumflex"},   {148, "tilde"},
      {149, "macron"},    {150, "breve"},    {151, "dotaccent"},    {152, "tilde"},
      {153, "trademark"}, {154, "ring"},     {155, "cedilla"},      {157, "hungarumlaut"},
      {158, "ogonek"},    {159, "caron"},    {160, "space"},        {173, "hyphen"}};
  auto named = kNamed.find(code);
  if (named != kNamed.end())
    return named->second;
  if ((code >= 32 && code <= 126) || (code >= 161 && code <= 255)) {
    FT_UInt g = FT_Get_Char_Index(ft.get(), (FT_ULong)code);
    return g ? ft.NameOf(g) : ".notdef";
  }
  return ".notdef";
}

// The WX of every glyph of an .afm file.
std::map<std::string, int32_t> AfmWidths(const std::string &path) {
  std::map<std::string, int32_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    int code, wx;
    char name[128];
    if (sscanf(line.c_str(), "C %d ; WX %d ; N %127s", &code, &wx, name) == 3)
      out[name] = wx;
  }
  return out;
}

std::vector<std::string> UrwFonts() {
  std::vector<std::string> out;
  std::string list = RunCommand(std::string("ls ") + kUrw + " | sed -n 's/\\.t1$//p'");
  std::istringstream in(list);
  std::string name;
  while (in >> name)
    out.push_back(name);
  return out;
}

// A segmented file's segments joined: the same font as a plain file with a
// binary encrypted portion.
std::string Unsegment(const std::string &pfb) {
  std::string out;
  size_t at = 0;
  while (at + 6 <= pfb.size() && (uint8_t)pfb[at] == 0x80 && pfb[at + 1] != 3) {
    uint32_t n = (uint8_t)pfb[at + 2] | (uint8_t)pfb[at + 3] << 8 |
                 (uint8_t)pfb[at + 4] << 16 | (uint32_t)(uint8_t)pfb[at + 5] << 24;
    out += pfb.substr(at + 6, n);
    at += 6 + n;
  }
  return out;
}

// Every code's outline and width of a font compared with FreeType's own
// reading of the same file and with the .afm widths.
void CompareWithFreeType(const std::string &path, const std::string &afm) {
  FontPtr font = MustLoad(path);
  ASSERT_TRUE(font);
  FtFace ft(path);
  std::map<std::string, int32_t> widths = AfmWidths(afm);
  for (int32_t code = 0; code < 256; code++) {
    std::string name = ExpectedName(ft, code);
    FT_UInt g = FT_Get_Name_Index(ft.get(), (FT_String *)name.c_str());
    if (!g && name != ".notdef") {
      name = ".notdef";
      g = FT_Get_Name_Index(ft.get(), (FT_String *)".notdef");
    }
    Capture ours;
    int32_t width;
    ASSERT_EQ(Build(font.get(), code, &ours, &width), 0) << path << " code " << code;
    int32_t ftAdvance;
    std::vector<Contour> theirs = ft.Outline(g, &ftAdvance, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
    ASSERT_EQ(Show(Normal(ours.contours)), Show(Normal(theirs)))
        << path << " code " << code << " " << name;
    EXPECT_TRUE(ours.joined) << path << " " << name;
    EXPECT_EQ(width, ftAdvance) << path << " " << name;
    ASSERT_TRUE(widths.count(name)) << afm << " " << name;
    EXPECT_EQ(width, widths[name]) << path << " " << name;
  }
}

// ---- Fonts assembled with t1asm ----------------------------------------------------------------

struct Made {
  std::string pfb, plain;
};

// A font of the given Subrs (programs in t1asm's text form) and glyphs
// (name, program), assembled as a segmented file and as a plain one.
Made MakeFont(const ScratchDir &dir, const std::string &tag,
              const std::vector<std::string> &subrs,
              const std::vector<std::pair<std::string, std::string>> &glyphs,
              const std::string &privateExtra = "") {
  std::ostringstream t;
  t << "%!PS-AdobeFont-1.0: Test-" << tag << " 001.000\n"
    << "11 dict begin\n/FontInfo 2 dict dup begin\n/FullName (Test " << tag
    << ") readonly def\nend readonly def\n/FontName /Test-" << tag << " def\n"
    << "/Encoding StandardEncoding def\n/PaintType 0 def\n/FontType 1 def\n"
    << "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {0 -200 1000 900} readonly def\n"
    << "currentdict end\ncurrentfile eexec\ndup /Private 8 dict dup begin\n"
    << "/RD {string currentfile exch readstring pop} executeonly def\n"
    << "/ND {noaccess def} executeonly def\n/NP {noaccess put} executeonly def\n"
    << privateExtra << "/MinFeature {16 16} def\n/password 5839 def\n";
  t << "/Subrs " << subrs.size() << " array\n";
  for (size_t i = 0; i < subrs.size(); i++)
    t << "dup " << i << " {\n" << subrs[i] << "\n}NP\n";
  t << "ND\n2 index /CharStrings " << glyphs.size() + 1 << " dict dup begin\n"
    << "/.notdef {\n 0 250 hsbw\n endchar\n}ND\n";
  for (const auto &[name, program] : glyphs)
    t << "/" << name << " {\n" << program << "\n}ND\n";
  t << "end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\n"
    << "mark currentfile closefile\n";
  std::string src = dir.Path((tag + ".txt").c_str());
  Made m{dir.Path((tag + ".pfb").c_str()), dir.Path((tag + ".t1").c_str())};
  WriteWholeFile(src, t.str());
  RunCommand("t1asm -b " + src + " " + m.pfb);
  WriteWholeFile(m.plain, Unsegment(ReadWholeFile(m.pfb)));
  return m;
}

// The four subroutines every font with flex and hint replacement has.
const std::vector<std::string> kStdSubrs = {
    "3 0 callothersubr pop pop setcurrentpoint return", "0 1 callothersubr return",
    "0 2 callothersubr return", "return", "3 1 3 callothersubr pop callsubr return"};

class OFontMade : public ::testing::Test {
 protected:
  ScratchDir dir_{"ofont"};
};

// ---- Tests: fonts of fonts-urw-base35 ------------------------------------------------------------

TEST(OFontType1, UrwFontsEqualFreeTypeAndAfm) {
  std::vector<std::string> fonts = UrwFonts();
  ASSERT_EQ(fonts.size(), 35u);
  for (const std::string &f : fonts)
    CompareWithFreeType(kUrw + f + ".t1", kUrw + f + ".afm");
}

TEST(OFontType1, SegmentedAndPlainFilesGiveTheSameGlyphs) {
  ScratchDir dir("ofont-pfb");
  for (const std::string &f : UrwFonts()) {
    std::string t1 = kUrw + f + ".t1";
    // The packaged .pfb, and the .t1 taken apart and put together again as a
    // .pfb by t1disasm and t1asm.  (One package file is damaged after its
    // last whole glyph; its text does not survive that round trip.)
    std::string converted = dir.Path((f + ".pfb").c_str());
    std::string text = dir.Path((f + ".txt").c_str());
    RunCommand("t1disasm " + t1 + " > " + text + " 2>/dev/null || true");
    bool damaged = RunCommand("grep -a -c '[^[:print:][:space:]]' " + text + " || true") != "0\n";
    RunCommand("t1asm -b " + text + " " + converted);
    FontPtr a = MustLoad(t1), b = MustLoad(kX11 + f + ".pfb");
    FontPtr c = damaged ? MustLoad(t1) : MustLoad(converted);
    ASSERT_TRUE(a && b && c);
    EXPECT_STREQ(OFontName(a.get()), OFontName(b.get()));
    for (int32_t code = 0; code < 256; code += 3) {
      Capture ca, cb, cc;
      int32_t wa, wb, wc;
      ASSERT_EQ(Build(a.get(), code, &ca, &wa), 0);
      ASSERT_EQ(Build(b.get(), code, &cb, &wb), 0);
      ASSERT_EQ(Build(c.get(), code, &cc, &wc), 0);
      EXPECT_EQ(Show(ca.contours), Show(cb.contours)) << f << " " << code;
      EXPECT_EQ(Show(ca.contours), Show(cc.contours)) << f << " " << code;
      EXPECT_EQ(wa, wb);
      EXPECT_EQ(wa, wc);
    }
  }
  // The X11 copy's outlines against FreeType too (one font is enough).
  CompareWithFreeType(std::string(kX11) + "NimbusSans-Regular.pfb",
                      std::string(kUrw) + "NimbusSans-Regular.afm");
}

TEST(OFontType1, NamesCacheNamesAndDeferredFonts) {
  std::string path = std::string(kUrw) + "NimbusRoman-Regular.t1";
  FontPtr f = MustLoad(path);
  ASSERT_TRUE(f);
  std::string fullName = RunCommand(std::string("sed -n 's/^FullName //p' ") + kUrw +
                                    "NimbusRoman-Regular.afm | tr -d '\\n'");
  EXPECT_EQ(fullName, "Nimbus Roman Regular");
  EXPECT_EQ(OFontName(f.get()), fullName);
  EXPECT_EQ(std::string(OFontCacheName(f.get())), "@P:" + fullName + ":" + path);
  EXPECT_EQ(OFontWinding(f.get()), 0);
  int32_t width;
  EXPECT_EQ(Width(f.get(), 'A', &width), 0);
  EXPECT_EQ(width, 0);  // Type 1 fonts measure by building

  // The cache name loads a deferred font that reads the file at its first build.
  FontPtr d = MustLoad(OFontCacheName(f.get()));
  ASSERT_TRUE(d);
  EXPECT_EQ(OFontName(d.get()), fullName);
  for (int32_t code : {65, 152, 1, 300, 0, -5, 255}) {
    Capture a, b;
    int32_t wa, wb;
    ASSERT_EQ(Build(f.get(), code, &a, &wa), 0);
    ASSERT_EQ(Build(d.get(), code, &b, &wb), 0);
    EXPECT_EQ(Show(a.contours), Show(b.contours));
    EXPECT_EQ(wa, wb);
  }
  EXPECT_EQ(std::string(OFontCacheName(d.get())), OFontCacheName(f.get()));

  // Codes: 65 is "A", 152 "tilde", 1 and 300 ".notdef".
  std::map<std::string, int32_t> wx = AfmWidths(std::string(kUrw) + "NimbusRoman-Regular.afm");
  for (auto [code, name] : std::vector<std::pair<int32_t, const char *>>{
           {65, "A"}, {152, "tilde"}, {153, "trademark"}, {1, ".notdef"}, {300, ".notdef"}}) {
    Capture c;
    ASSERT_EQ(Build(f.get(), code, &c, &width), 0);
    EXPECT_EQ(width, wx[name]) << code;
  }

  // A deferred font whose file is missing or holds no font fails at its
  // first build, and keeps its names.
  for (const char *name : {"@P:Gone:/nonexistent/font.t1", "@P:NoFile", "@P:Text:/etc/hostname"}) {
    FontPtr g = MustLoad(name);
    ASSERT_TRUE(g);
    Capture c;
    EXPECT_EQ(Build(g.get(), 'A', &c, &width), OFONT_E_READ) << name;
    EXPECT_STREQ(OFontCacheName(g.get()), name);
    EXPECT_EQ(Build(g.get(), 'A', &c, &width), OFONT_E_READ) << name;
  }
  FontPtr g = MustLoad("@P:Gone:/x");
  EXPECT_STREQ(OFontName(g.get()), "Gone");
}

TEST(OFontType1, RefusedFiles) {
  ScratchDir dir("ofont-bad");
  OFont *f = nullptr;
  // Not there, not a font, "@T" and other "@" names that are no files.
  for (const char *name : {"/nonexistent/x.pfb", "/etc/hostname", "@T", "@Q:x"}) {
    EXPECT_EQ(Load(name, &f), 0) << name;
    EXPECT_EQ(f, nullptr) << name;
  }
  EXPECT_EQ(OFontName(nullptr), std::string(""));

  std::string pfb = ReadWholeFile(std::string(kX11) + "NimbusSans-Regular.pfb");
  ASSERT_GT(pfb.size(), 1000u);
  // A hexadecimal encrypted portion (t1ascii) yields no glyph table.
  std::string hex = dir.Path("hex.pfa");
  RunCommand(std::string("t1ascii ") + kX11 + "NimbusSans-Regular.pfb " + hex);
  EXPECT_EQ(Load(hex.c_str(), &f), OFONT_E_READ);
  EXPECT_EQ(f, nullptr);

  // Wrong and short segment headers.
  std::string bad = pfb;
  size_t second = 6 + ((uint8_t)pfb[2] | (uint8_t)pfb[3] << 8 | (uint8_t)pfb[4] << 16);
  bad[second + 1] = 5;
  WriteWholeFile(dir.Path("seg.pfb"), bad);
  EXPECT_EQ(Load(dir.Path("seg.pfb").c_str(), &f), OFONT_E_HEADER);
  WriteWholeFile(dir.Path("short.pfb"), pfb.substr(0, second + 3));
  EXPECT_EQ(Load(dir.Path("short.pfb").c_str(), &f), OFONT_E_HEADER);

  // "eexec" followed by something else than a space.
  std::string t1 = ReadWholeFile(std::string(kUrw) + "NimbusSans-Regular.t1");
  size_t e = t1.find("eexec");
  std::string noSpace = t1;
  noSpace[e + 5] = '{';
  WriteWholeFile(dir.Path("eexec.t1"), noSpace);
  EXPECT_EQ(Load(dir.Path("eexec.t1").c_str(), &f), OFONT_E_READ);

  // A file cut inside its glyph programs: a length beyond the file.
  WriteWholeFile(dir.Path("cut.t1"), t1.substr(0, t1.size() / 2));
  EXPECT_EQ(Load(dir.Path("cut.t1").c_str(), &f), OFONT_E_READ);

  // The resource layout: a 256-byte header, then segments of their own.
  std::string plain = Unsegment(pfb);
  std::string res(256, '\0');
  for (size_t at = 0; at < plain.size(); at += 60000) {
    std::string part = plain.substr(at, 60000);
    uint32_t n = (uint32_t)part.size() + 2;
    res += std::string("\0\0", 2) + (char)(n >> 8) + (char)n + std::string("\1\0", 2) + part;
  }
  WriteWholeFile(dir.Path("res.font"), res);
  FontPtr r = MustLoad(dir.Path("res.font"));
  FontPtr p = MustLoad(std::string(kX11) + "NimbusSans-Regular.pfb");
  ASSERT_TRUE(r && p);
  Capture a, b;
  int32_t wa, wb;
  ASSERT_EQ(Build(r.get(), 'g', &a, &wa), 0);
  ASSERT_EQ(Build(p.get(), 'g', &b, &wb), 0);
  EXPECT_EQ(Show(a.contours), Show(b.contours));
}

// ---- Tests: assembled fonts ----------------------------------------------------------------------

TEST_F(OFontMade, SegmentsFlagsAndWidth) {
  Made m = MakeFont(dir_, "Lines", kStdSubrs,
                    {{"A", "10 600 hsbw 100 0 rmoveto 100 0 rlineto 0 100 rlineto closepath endchar"}});
  for (const std::string &path : {m.pfb, m.plain}) {
    FontPtr f = MustLoad(path);
    ASSERT_TRUE(f);
    EXPECT_STREQ(OFontName(f.get()), "Test Lines");
    Capture c;
    int32_t width;
    ASSERT_EQ(Build(f.get(), 'A', &c, &width), 0);
    EXPECT_EQ(width, 600);
    EXPECT_EQ(c.lineFlags, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(Show(c.contours), "[ 110,0 210,0 210,100 110,0 ]");
    // Without callbacks nothing is drawn and the width stays.
    EXPECT_EQ(OFontBuildChar(f.get(), 'A', nullptr, nullptr, nullptr), 600);
  }
}


// Operators that set the current point without drawing end the open
// contour, so a glyph's segments always join: an hsbw or sbw after a line
// (which a font should not hold, but a damaged one can) starts the next
// segment as a new contour at its point.
TEST_F(OFontMade, SideBearingInsideAContourEndsIt) {
  Made m = MakeFont(dir_, "Sb", kStdSubrs,
                    {{"A", "10 500 hsbw 0 0 rmoveto 100 0 rlineto 100 0 hsbw 0 100 rlineto "
                           "closepath endchar"},
                     {"B", "10 500 hsbw 0 0 rmoveto 100 0 rlineto 20 30 400 0 sbw 0 100 rlineto "
                           "closepath endchar"}});
  FontPtr f = MustLoad(m.pfb);
  ASSERT_TRUE(f);
  for (auto [code, outline, width] : std::vector<std::tuple<int32_t, const char *, int32_t>>{
           {'A', "[ 10,0 110,0 ][ 100,0 100,100 100,0 ]", 0},
           {'B', "[ 10,0 110,0 ][ 20,30 20,130 20,30 ]", 400}}) {
    Capture c;
    int32_t wx;
    ASSERT_EQ(Build(f.get(), code, &c, &wx), 0) << (char)code;
    EXPECT_TRUE(c.joined) << (char)code;
    EXPECT_EQ(c.lineFlags, (std::vector<int32_t>{0, 0, 2})) << (char)code;
    EXPECT_EQ(Show(c.contours), outline) << (char)code;
    EXPECT_EQ(wx, width) << (char)code;
  }
}
// Operators whose outlines FreeType draws the same way: every curve form,
// sbw, flex, hint replacement, div without remainder, seac.
TEST_F(OFontMade, OperatorsEqualFreeType) {
  const char *flex =
      "1 callsubr 100 0 rmoveto 2 callsubr 50 20 rmoveto 2 callsubr 50 10 rmoveto 2 callsubr "
      "50 0 rmoveto 2 callsubr 50 -10 rmoveto 2 callsubr 50 -20 rmoveto 2 callsubr "
      "0 0 rmoveto 2 callsubr 50 400 0 0 callsubr";
  std::vector<std::pair<std::string, std::string>> glyphs = {
      {"A", "20 700 hsbw 0 0 rmoveto 100 200 50 50 100 -250 rrcurveto 50 vlineto -30 hlineto "
            "closepath 300 0 rmoveto 10 20 30 40 vhcurveto 40 30 20 10 hvcurveto closepath endchar"},
      {"B", "30 40 500 0 sbw 0 0 rmoveto 100 hlineto 100 vlineto 50 hmoveto 40 vmoveto 60 hlineto "
            "closepath endchar"},
      {"C", std::string("10 500 hsbw 0 0 rmoveto 100 0 rlineto ") + flex +
                " 0 100 rlineto closepath endchar"},
      {"D", "10 500 hsbw 0 0 rmoveto 4 1 3 callothersubr pop callsubr 90 0 rlineto "
            "0 90 rlineto closepath endchar"},
      {"E", "10 500 hsbw 0 0 rmoveto 600 3 div 0 rlineto 0 900 -3 div rlineto closepath endchar"},
      {"grave", "50 300 hsbw 0 600 rmoveto 100 0 rlineto 0 100 rlineto closepath endchar"},
      {"Agrave", "20 0 100 65 193 seac"},
      {"F", "0 500 hsbw 0 0 rmoveto 100 0 rlineto 0 100 rlineto dotsection 0 1 2 3 4 5 vstem3 "
            "0 100 hstem 0 1 2 3 4 5 hstem3 closepath endchar"}};
  // Subroutine 4 draws a line too, so its call shows.
  std::vector<std::string> subrs = kStdSubrs;
  subrs[3] = "0 50 rlineto return";
  Made m = MakeFont(dir_, "Ops", subrs, glyphs);
  FontPtr f = MustLoad(m.pfb);
  ASSERT_TRUE(f);
  FtFace ft(m.pfb);
  for (auto [code, name] : std::vector<std::pair<int32_t, const char *>>{
           {'A', "A"}, {'B', "B"}, {'C', "C"}, {'D', "D"}, {'E', "E"}, {'F', "F"}, {192, "Agrave"}}) {
    Capture c;
    int32_t width, ftWidth;
    ASSERT_EQ(Build(f.get(), code, &c, &width), 0) << name;
    std::vector<Contour> ours = Normal(c.contours);
    std::vector<Contour> theirs = Normal(ft.Outline(
        FT_Get_Name_Index(ft.get(), (FT_String *)name), &ftWidth,
        FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING));
    if (code == 192) {  // the accent comes first here, after the base in FreeType
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(Show(ours), Show(theirs)) << name;
    EXPECT_EQ(width, ftWidth) << name;
    if (code == 'C') {  // flex: two curves, no line for the seven moves
      EXPECT_EQ(c.curves, 2);
      EXPECT_EQ(c.lines, 3);
    }
  }
}

TEST_F(OFontMade, LenIV) {
  const std::pair<std::string, std::string> glyph = {
      "A", "10 600 hsbw 100 0 rmoveto 100 0 rlineto 0 100 rlineto closepath endchar"};
  for (const char *lenIV : {"", "/lenIV 4 def\n", "/lenIV 0 def\n", "/lenIV 1 def\n",
                            "/lenIV -1 def\n"}) {
    Made m = MakeFont(dir_, "Len", kStdSubrs, {glyph}, lenIV);
    FontPtr f = MustLoad(m.pfb);
    ASSERT_TRUE(f) << lenIV;
    Capture c;
    int32_t width;
    ASSERT_EQ(Build(f.get(), 'A', &c, &width), 0) << lenIV;
    EXPECT_EQ(width, 600) << lenIV;
    EXPECT_EQ(Show(c.contours), "[ 110,0 210,0 210,100 110,0 ]") << lenIV;
  }
}

// Programs the interpreter refuses: each fails its glyph with 0x84500002,
// and the font builds its other glyphs afterwards.
TEST_F(OFontMade, RefusedPrograms) {
  std::string twenty, twentyOne = "1 ";
  for (int i = 0; i < 20; i++)
    twenty += std::to_string(i) + " ";
  twentyOne += twenty;
  // Subroutine 5 calls itself; 6 to 14 call the next down to 15, which returns.
  std::vector<std::string> subrs = kStdSubrs;
  subrs.push_back("5 callsubr return");
  for (int i = 6; i <= 14; i++)
    subrs.push_back(std::to_string(i + 1) + " callsubr return");
  subrs.push_back("return");
  std::vector<std::pair<std::string, std::string>> bad = {
      {"a", "10 600 hsbw 0 0 rmoveto 10 0 rlineto"},          // no endchar
      {"b", "10 600 hsbw pop endchar"},                        // pop without callothersubr
      {"c", "10 600 hsbw " + twentyOne + "hstem endchar"},     // 21 operands
      {"d", "10 600 hsbw 5 callsubr endchar"},                 // endless recursion
      {"e", "10 600 hsbw 1 0 div endchar"},                    // division by 0
      {"f", "10 600 hsbw 0 div endchar"},                      // div of one operand
      {"g", "10 600 hsbw 99 callsubr endchar"},                // no such subroutine
      {"h", "10 600 hsbw 1 2 rlineto 3 endchar"},              // operands left at endchar
      {"i", "10 600 hsbw 0 2 callothersubr endchar"},          // flex point without flex
      {"j", "10 600 hsbw 1 callothersubr endchar"},            // callothersubr of one operand
      {"k", "10 600 hsbw 9 2 0 callothersubr endchar"},        // more arguments than operands
      {"l", "0 0 100 66 193 seac"},                            // base glyph not in the font
      {"m", "10 600 hsbw 1 rlineto endchar"},                  // too few operands
      {"n", "10 600 hsbw setcurrentpoint endchar"},            // setcurrentpoint alone
      {"o", "10 600 hsbw return"},                             // return ends the glyph
      {"p", "10 600 hsbw 6 callsubr 6 callsubr endchar"},      // 10 nested calls: fine
      {"q", "10 600 hsbw " + twenty + "hstem endchar"},        // 20 operands: fine
      {"r", "10 600 hsbw 5 callsubr endchar"},
      {"s", "10 600 hsbw 0 0 rmoveto 9 0 rlineto 1 callsubr 9 0 rlineto endchar"},  // line in a flex
      {"t", "10 600 hsbw 0 0 rmoveto 9 0 rlineto 1 callsubr closepath endchar"}};  // closepath in one
  subrs[3] = "return";
  Made m = MakeFont(dir_, "Bad", subrs, bad);
  FontPtr f = MustLoad(m.pfb);
  ASSERT_TRUE(f);
  for (const auto &[name, program] : bad) {
    int32_t code = name[0];
    Capture c;
    int32_t width;
    KxResult want = name == "p" || name == "q" ? 0 : OFONT_E_GLYPH;
    EXPECT_EQ(Build(f.get(), code, &c, &width), want) << name << ": " << program;
  }
  // 11 nested calls are one too many.
  subrs.back() = "17 callsubr return";
  subrs.push_back("return");
  Made deep = MakeFont(dir_, "Deep", subrs, {{"p", bad[15].second}});
  FontPtr g = MustLoad(deep.pfb);
  Capture c;
  int32_t width;
  EXPECT_EQ(Build(g.get(), 'p', &c, &width), OFONT_E_GLYPH);
}

// The eexec encryption (r = 55665; c = p ^ (r >> 8); r = (c + r) * 52845 + 22719).
std::string Eexec(const std::string &in, bool encrypt) {
  std::string out = in;
  uint16_t r = 55665;
  for (size_t i = 0; i < in.size(); i++) {
    uint8_t c = encrypt ? (uint8_t)(in[i] ^ (r >> 8)) : (uint8_t)in[i];
    out[i] = (char)(encrypt ? c : (uint8_t)(c ^ (r >> 8)));
    r = (uint16_t)((c + r) * 52845u + 22719u);
  }
  return out;
}

// Reading refusals: a subroutine index out of range, a program shorter than
// lenIV, counts beyond the file and no glyph table fail the load with
// 0x84500001.
TEST_F(OFontMade, RefusedStructure) {
  Made m = MakeFont(dir_, "Struct", kStdSubrs, {{"A", "10 600 hsbw endchar"}});
  std::string plain = ReadWholeFile(m.plain);
  size_t body = plain.find("eexec") + 6;
  std::string head = plain.substr(0, body), secret = Eexec(plain.substr(body), false);
  auto remake = [&](const std::string &from, const std::string &to) {
    std::string t = secret;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    WriteWholeFile(dir_.Path("x.t1"), head + Eexec(t, true));
    return dir_.Path("x.t1");
  };
  OFont *f = nullptr;
  ASSERT_EQ(Load(remake("dup 4 ", "dup 4 ").c_str(), &f), 0);  // unchanged: loads
  ASSERT_NE(f, nullptr);
  OFontDestroy(f);
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"dup 4 ", "dup 5 "},
           {"dup 4 ", "dup -1 "},
           {"/password", "/lenIV 400 def /password"},
           {"/Subrs 5", "/Subrs 2000000000"},
           {"/Subrs 5", "/Subrs -3"},
           {"/CharStrings", "/CharStrung"}}) {
    f = nullptr;
    EXPECT_EQ(Load(remake(from, to).c_str(), &f), OFONT_E_READ) << to;
    EXPECT_EQ(f, nullptr);
  }
}

// ---- Tests: system fonts ---------------------------------------------------------------------------

class OFontSystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "brevik_ofont_test";
    static char *argv[] = {arg0, nullptr};
    if (!QGuiApplication::instance()) {
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
      // Kept to the end: deleting the offscreen application leaves its
      // screens behind.
      static QGuiApplication *app = new QGuiApplication(argc, argv);
      (void)app;
    }
  }
};

std::string FcMatch(const std::string &pattern) {
  std::string file = RunCommand("fc-match -f '%{file}' '" + pattern + "'");
  return file;
}

// Closed contours: each contour's last segment ends where it began.
bool Closed(const Capture &c) {
  for (const Contour &k : c.contours)
    if (k.size() < 2 || !(k.back().x == k.front().x && k.back().y == k.front().y))
      return false;
  return c.joined;
}

TEST_F(OFontSystemTest, DejaVuSansEqualsFreeType) {
  const char *name = "@T:DejaVu Sans Book:DejaVu Sans,1000,-1,5,50,0,0,0,0,0,Book";
  FontPtr f = MustLoad(name);
  ASSERT_TRUE(f);
  EXPECT_STREQ(OFontName(f.get()), "DejaVu Sans");
  EXPECT_STREQ(OFontCacheName(f.get()), name);
  EXPECT_EQ(OFontWinding(f.get()), 1);
  FtFace ft(FcMatch("DejaVu Sans:style=Book"), 1000);
  for (int32_t code : {(int32_t)'A', (int32_t)'g', (int32_t)'O', (int32_t)'&', 0xE9, (int32_t)' ', 0x20AC}) {
    Capture c;
    int32_t width, ftWidth, measured;
    ASSERT_EQ(Build(f.get(), code, &c, &width), 0) << code;
    std::vector<Contour> theirs =
        ft.Outline(FT_Get_Char_Index(ft.get(), code), &ftWidth, FT_LOAD_NO_HINTING);
    EXPECT_EQ(width, (int32_t)((ft.get()->glyph->advance.x + 32) >> 6)) << code;
    ASSERT_EQ(Width(f.get(), code, &measured), 0);
    EXPECT_EQ(measured, width);
    EXPECT_TRUE(Closed(c)) << code << Show(c.contours);
    ASSERT_EQ(c.contours.size(), theirs.size()) << code;
    // Every on-curve point of FreeType's outline ends one of our segments.
    for (size_t k = 0; k < theirs.size(); k++) {
      std::set<std::pair<int32_t, int32_t>> ends;
      for (const Pt &p : c.contours[k])
        if (p.on)
          ends.insert({p.x, p.y});
      for (const Pt &p : theirs[k]) {
        if (p.on) {
          EXPECT_TRUE(ends.count({p.x >> 6, p.y >> 6})) << code << " " << p.x << "," << p.y;
        }
      }
    }
    if (code == ' ') {
      EXPECT_EQ(c.lines + c.curves, 0);
    }
  }
}

TEST_F(OFontSystemTest, RecordsFromDescriptions) {
  // The family comes from the Qt font, not from the display name.
  const char *arial = "@T:Something Else:Arial,12,-1,5,75,0,0,0,0,0";
  FontPtr a = MustLoad(arial);
  ASSERT_TRUE(a);
  EXPECT_STREQ(OFontName(a.get()), "Arial");
  EXPECT_STREQ(OFontCacheName(a.get()), arial);
  // An empty display name, and a description holding a further ":".
  FontPtr e = MustLoad("@T::DejaVu Serif,20,-1,5,50,0,0,0,0,0");
  ASSERT_TRUE(e);
  EXPECT_STREQ(OFontName(e.get()), "DejaVu Serif");
  FontPtr c = MustLoad("@T:x:Odd:Name,20,-1,5,50,0,0,0,0,0");
  ASSERT_TRUE(c);
  EXPECT_STREQ(OFontName(c.get()), "Odd:Name");
  // A family fontconfig does not know builds with its nearest font; a
  // description Qt does not take still gives a record.
  for (const char *odd : {"@T:x:No Such Family,30,-1,5,50,0,0,0,0,0", "@T:x:", "@T:x:,,,"}) {
    FontPtr o = MustLoad(odd);
    ASSERT_TRUE(o) << odd;
    Capture k;
    int32_t width;
    EXPECT_EQ(Build(o.get(), 'A', &k, &width), 0) << odd;
  }
  // No second ":": null, nothing made.
  OFont *none = nullptr;
  EXPECT_EQ(Load("@T:OnlyDisplay", &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(OPAL_FontFromDescription("@T:"), nullptr);
  EXPECT_EQ(OPAL_FontRelease(nullptr), 0);
}

// A record without native handle makes one from a cache name of the logical
// form at its first build.
FontPtr LogicalRecord(const char *cache) {
  OFont *model = OPAL_FontFromDescription("@T:m:DejaVu Sans,10,-1,5,50,0,0,0,0,0");
  OPAL_SystemFont *f = (OPAL_SystemFont *)StdAlloc(sizeof *f);
  f->system.font = *model;
  f->system.font.name = StringCopy("old");
  f->system.font.cacheName = StringCopy(cache);
  OFontSharedBufferAddRef();
  OFontDestroy(model);
  return FontPtr(&f->system.font);
}

TEST_F(OFontSystemTest, HandlesFromLogicalNames) {
  FontPtr f = LogicalRecord("@T:Arial 400:32 0 0 400 0 0 0 Arial");
  Capture c;
  int32_t width;
  ASSERT_EQ(Build(f.get(), 'A', &c, &width), 0);
  EXPECT_STREQ(OFontName(f.get()), "Arial 400");
  EXPECT_STREQ(OFontCacheName(f.get()), "@T:Arial 400:32 0 0 400 0 0 0 Arial");
  EXPECT_EQ(((OFontSystem *)f.get())->divisor, 1);
  EXPECT_TRUE(Closed(c));

  // At 2048 pixels the divisor is 2: every coordinate and width is halved.
  FontPtr big = LogicalRecord("@T:x:2048 0 0 700 1 0 0 DejaVu Sans");
  Capture b;
  ASSERT_EQ(Build(big.get(), 'H', &b, &width), 0);
  EXPECT_STREQ(OFontName(big.get()), "DejaVu Sans 700 Italic");
  EXPECT_EQ(((OFontSystem *)big.get())->divisor, 2);
  FtFace ft(FcMatch("DejaVu Sans:weight=200:slant=100"), 2048);
  int32_t ftWidth;
  std::vector<Contour> theirs =
      ft.Outline(FT_Get_Char_Index(ft.get(), 'H'), &ftWidth, FT_LOAD_NO_HINTING);
  EXPECT_EQ(width, (int32_t)((ft.get()->glyph->advance.x + 32) >> 6) / 2);
  ASSERT_EQ(b.contours.size(), theirs.size());
  for (size_t k = 0; k < theirs.size(); k++)
    EXPECT_EQ(b.contours[k].front().x, (int32_t)(theirs[k].front().x >> 6) / 2);

  // Names that do not parse fail with 0x84500001 and keep the record's names.
  for (const char *bad : {"@T:Arial", "@T:Arial:32 0 0", "@T:Arial:x 0 0 400 0 0 0 Arial"}) {
    FontPtr g = LogicalRecord(bad);
    Capture k;
    EXPECT_EQ(Build(g.get(), 'A', &k, &width), OFONT_E_READ) << bad;
    EXPECT_EQ(Width(g.get(), 'A', &width), OFONT_E_READ) << bad;
    EXPECT_STREQ(OFontCacheName(g.get()), bad);
    EXPECT_STREQ(OFontName(g.get()), "old");
  }
}

TEST_F(OFontSystemTest, InstalledFontListEqualsFontconfig) {
  Ord list = {};
  OrdAppend(&list, (void *)"kept");
  EXPECT_EQ(OFontGetList(0, &list), 0);  // other kinds leave the list alone
  EXPECT_EQ(list.count, 1u);
  OrdFree(&list);
  int32_t n = OFontGetList(OFONT_LIST_INSTALLED, &list);
  ASSERT_GT(n, 0);
  ASSERT_EQ(n, ParloFontCount());
  std::set<std::string> families;
  for (int32_t i = 0; i < n; i++) {
    OFontListEntry *e = (OFontListEntry *)list.elements[i];
    if (i) {
      EXPECT_LE(ParloCompare(((OFontListEntry *)list.elements[i - 1])->name, e->name), 0);
    }
    EXPECT_EQ(std::string(e->cacheName), std::string("@T:") + e->name + ":" +
                                             std::string(e->cacheName).substr(4 + strlen(e->name)));
  }
  // The entries are the text library's font list, pair by pair.
  std::multiset<std::pair<std::string, std::string>> ours, parlo;
  for (int32_t i = 0; i < n; i++) {
    OFontListEntry *e = (OFontListEntry *)list.elements[i];
    ours.insert({e->name, e->cacheName});
    parlo.insert({ParloFontName(i), ParloFontCacheName(i)});
  }
  EXPECT_EQ(ours, parlo);
  // Each family fc-list names is the start of some entry's display name: the
  // first family of each font, as its format option writes it (the pattern
  // form "fc-list : family" escapes a "-" as "\-").
  std::istringstream fc(RunCommand("fc-list --format '%{family[0]}\\n' | sort -u"));
  std::string family;
  int32_t seen = 0;
  while (std::getline(fc, family)) {
    bool found = false;
    for (int32_t i = 0; i < n && !found; i++) {
      std::string name = ((OFontListEntry *)list.elements[i])->name;
      found = name.compare(0, family.size() + 1, family + " ") == 0 || name == family;
    }
    EXPECT_TRUE(found) << family;
    seen++;
  }
  EXPECT_GT(seen, 0);
  // Every entry loads as a system font and draws 'A'.
  for (int32_t i = 0; i < n; i++) {
    OFontListEntry *e = (OFontListEntry *)list.elements[i];
    FontPtr f = MustLoad(e->cacheName);
    ASSERT_TRUE(f);
    Capture c;
    int32_t width;
    EXPECT_EQ(Build(f.get(), 'A', &c, &width), 0) << e->cacheName;
    EXPECT_GT(width, 0) << e->cacheName;
  }
  OFontFreeList(&list);
  EXPECT_EQ(list.count, 0u);
}

}  // namespace
