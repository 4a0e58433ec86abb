// ctest label: thread (also run under ThreadSanitizer)
// Text polygons and what the text and curve-fill types hand out.  Glyph
// outlines of DejaVu Sans against fontTools (the on-curve points, implied
// ones included, of every character at its advance) and their triangles
// against shapely's even-odd area with every centroid inside; the
// justification, spacing, flip and frame of a text; texts without data.
// The types' callbacks: tessellations and vertex buffers of one text and one
// curve-fill polygon agree, flat normals sit at the third corner, the side
// runs of a curve fill, and eight threads reading them at once.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <brevik/avb.h>
#include <parlo/fonts.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "vbuftest.h"
#include "../../poly/polyint.h"
#include "talmor/poly.h"
#include "talmor/pvedit.h"
#include "talmor/tpipe.h"

// After the engine's headers: Qt's keyword macros (emit) would meet their names.
#include <QGuiApplication>

// fontconfig keeps what its configuration parse allocated in mapped cache
// memory that LeakSanitizer does not scan, and frees it only in FcFini,
// which Qt's own font database may still need: not leaks of this code.
// Qt's offscreen platform makes its one screen once, when the application
// below starts, and holds it in Qt's own records; in a run of the whole
// program that also loaded a plug-in module (which links Qt as well), Qt's
// records no longer lead to it when the process ends, although the
// application is never deleted: the screen's blocks are Qt's, not this code's.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}

namespace {

int32_t StartWithFonts() {
  static int argc = 1;
  static char arg0[] = "talmor_textpoly_test";
  static char *argv[] = {arg0, nullptr};
  if (!QGuiApplication::instance()) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Kept to the end: deleting the offscreen application leaves its screens behind.
    static QGuiApplication *app = new QGuiApplication(argc, argv);
    (void)app;
  }
  return StartMeshUnits();
}

::testing::Environment *const gEnv = AddStartedEnvironment(StartWithFonts, StopMeshUnits, true);

const uint32_t kTEXT = MESH_CODE('T', 'E', 'X', 'T'), kFONT = MESH_CODE('F', 'O', 'N', 'T'),
               kJUST = MESH_CODE('J', 'U', 'S', 'T');

// The cache name of DejaVu Sans (Book) in the installed font list.
const char *DejaVu() {
  for (const char *name : {"DejaVu Sans Book", "DejaVu Sans"})
    for (int32_t i = 0; i < ParloFontCount(); i++)
      if (std::string(ParloFontName(i)) == name)
        return ParloFontCacheName(i);
  return nullptr;
}

// A text polygon over origin, baseline and up points; tags set and announced.
Polygon *AddText(Mesh *m, const std::vector<double> &xyz, const char *text, const char *font,
                 const char *just = nullptr) {
  std::vector<Vertex *> v = AddPoints(m, xyz);
  Polygon *p = MeshNewPolygon(m, PolyTypeLookup("text"), (uint32_t)v.size(), v.data(), 0);
  if (text)
    PTagSet(p, kTEXT, text);
  if (font)
    PTagSet(p, kFONT, font);
  if (just)
    PTagSet(p, kJUST, just);
  MeshChangeEvent(m, MESH_CHG_EDIT4);
  return p;
}

// The polygon's text data after the kind's validation, when it has geometry.
TextData *DataOf(Mesh *m, Polygon *p) {
  TextMeta *e = (TextMeta *)MeshMetaValidate((MeshMeta *)PolyTypeLookup("text")->metaKind, m);
  TextData *d = e && e->valid ? (TextData *)XtraOptGetDB(e->texts, p) : nullptr;
  return d && d->edgeCount ? d : nullptr;
}

PolyTess Tess(Mesh *m, Polygon *p) {
  PolyTess t;
  memset(&t, 0, sizeof t);
  ((PolyTypeTessFunc)p->type->tessellate)(p, m, &t);
  return t;
}

int32_t HasGeometry(Mesh *m, Polygon *p) {
  return ((int32_t(*)(Polygon *, Mesh *))p->type->hasGeometry)(p, m);
}

// The signed area of triangle t of a tessellation along direction n.
double SignedArea(const PolyTess &t, int32_t k, const double n[3]) {
  const float *a = t.positions + 3 * t.indices[3 * k], *b = t.positions + 3 * t.indices[3 * k + 1],
              *c = t.positions + 3 * t.indices[3 * k + 2];
  double u[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
  double w[3] = {(double)c[0] - a[0], (double)c[1] - a[1], (double)c[2] - a[2]};
  return ((u[1] * w[2] - u[2] * w[1]) * n[0] + (u[2] * w[0] - u[0] * w[2]) * n[1] +
          (u[0] * w[1] - u[1] * w[0]) * n[2]) / 2;
}

// ---- Glyphs against fontTools ------------------------------------------------------------

// Input: the text.  Per character: its pen (font units, 1000 per em, advances
// rounded as a 1000-unit font gives them), its on-curve points (implied
// points included), then its even-odd area; after all characters the number
// of our triangle centroids (character, x, y in glyph units) outside, then
// per character the number of separate pieces of its glyph.
const char *kGlyphOracle = R"(
import sys
from fontTools.ttLib import TTFont
from fontTools.pens.basePen import BasePen
from shapely.geometry import Polygon, Point
lines = sys.stdin.read().split('\n')
text = lines[0]
cents = [tuple(map(float, l.split())) for l in lines[1:] if l.strip()]
font = TTFont('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')
em = font['head'].unitsPerEm
k = 1000.0 / em
cmap = font.getBestCmap()
gs = font.getGlyphSet()
glyf = font['glyf']
class Flat(BasePen):
    def __init__(self, gs):
        super().__init__(gs)
        self.rings = []
    def _moveTo(self, p):
        self.c = [p]
    def _lineTo(self, p):
        self.c.append(p)
    def _curveToOne(self, p1, p2, p3):
        p0 = self.c[-1]
        for i in range(1, 65):
            t = i / 64.0; s = 1 - t
            self.c.append(tuple(s*s*s*a + 3*s*s*t*b + 3*s*t*t*c + t*t*t*d for a, b, c, d in zip(p0, p1, p2, p3)))
    def _qCurveToOne(self, p1, p2):
        p0 = self.c[-1]
        for i in range(1, 65):
            t = i / 64.0; s = 1 - t
            self.c.append(tuple(s*s*a + 2*s*t*b + t*t*c for a, b, c in zip(p0, p1, p2)))
    def _closePath(self):
        self.rings.append(self.c)
    _endPath = _closePath
pen = 0
shapes = []
out = []
for ch in text:
    name = cmap[ord(ch)]
    g = glyf[name]
    pts = []
    if g.numberOfContours > 0:
        coords, ends, flags = g.getCoordinates(glyf)
        start = 0
        for e in ends:
            c = list(range(start, e + 1))
            n = len(c)
            for j in range(n):
                a, b = c[j], c[(j + 1) % n]
                if flags[a] & 1:
                    pts.append(coords[a])
                elif not (flags[b] & 1):
                    pts.append(((coords[a][0] + coords[b][0]) / 2, (coords[a][1] + coords[b][1]) / 2))
            start = e + 1
    f = Flat(gs)
    gs[name].draw(f)
    shape = None
    for r in f.rings:
        if len(r) < 3:
            continue
        p = Polygon([(x * k, y * k) for x, y in r]).buffer(0)
        shape = p if shape is None else shape.symmetric_difference(p)
    shapes.append(shape)
    out.append(pen)
    out.append(len(pts))
    for x, y in pts:
        out += [x * k, y * k]
    out.append(shape.area if shape is not None else 0.0)
    pen += round(font['hmtx'][name][0] * k)
outside = 0
for c, x, y in cents:
    s = shapes[int(c)]
    if s is None or not s.buffer(2.0).contains(Point(x, y)):
        outside += 1
out.append(outside)
for s in shapes:
    out.append(0 if s is None or s.is_empty else len(getattr(s, 'geoms', [s])))
print(' '.join(repr(float(v)) for v in out))
)";

struct Seg {
  double a[3], b[3];
  int32_t character;
};

TEST(TextPolygon, GlyphsAndTrianglesMatchFontTools) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr) << "DejaVu Sans is installed (fonts-dejavu-core)";
  const std::string text = "Hamburgefonstiv 0123";
  const double height = 2;  // model units per em: 0.002 per font unit
  Mesh *m = MeshCreate();
  Polygon *p = AddText(m, {0, 0, 0, height, 0, 0, 0, height, 0}, text.c_str(), font);
  std::vector<Seg> segs;
  auto line = [](void *u, const double *a, const double *b, int32_t, int32_t c) {
    Seg s;
    memcpy(s.a, a, sizeof s.a), memcpy(s.b, b, sizeof s.b), s.character = c;
    ((std::vector<Seg> *)u)->push_back(s);
  };
  auto curve = [](void *u, const double *a, const double *, const double *, const double *d,
                  int32_t, int32_t c) {
    Seg s;
    memcpy(s.a, a, sizeof s.a), memcpy(s.b, d, sizeof s.b), s.character = c;
    ((std::vector<Seg> *)u)->push_back(s);
  };
  ASSERT_EQ(TEXTScanGlyphs(m, p, line, curve, &segs), (int32_t)text.size());
  TextData *d = DataOf(m, p);
  ASSERT_NE(d, nullptr);
  std::string input = text + "\n";
  for (uint32_t k = 0; k < d->triangleCount; k++) {
    const uint32_t *t = d->triangles[k];
    const TextGlyphPoint *g[3];
    for (int j = 0; j < 3; j++)
      g[j] = (const TextGlyphPoint *)d->points.elements[t[j]];
    input += std::to_string(g[0]->character) + " " + std::to_string((g[0]->x + g[1]->x + g[2]->x) / 3) +
             " " + std::to_string((g[0]->y + g[1]->y + g[2]->y) / 3) + "\n";
  }
  std::vector<double> o = RunPythonOracle(kGlyphOracle, input);
  ASSERT_FALSE(o.empty());
  const double unit = 0.001 * height;
  size_t at = 0;
  double wantArea = 0;
  for (size_t c = 0; c < text.size(); c++) {
    SCOPED_TRACE(testing::Message() << "character " << c << " '" << text[c] << "'");
    double pen = o[at++];
    size_t n = (size_t)o[at++];
    std::vector<std::pair<double, double>> want;
    for (size_t i = 0; i < n; i++, at += 2)
      want.push_back({o[at] + pen, o[at + 1]});
    wantArea += o[at++];
    std::vector<std::pair<double, double>> got;
    for (const Seg &s : segs)
      if (s.character == (int32_t)c) {
        got.push_back({s.a[0] / unit, s.a[1] / unit});
        got.push_back({s.b[0] / unit, s.b[1] / unit});
        EXPECT_EQ(s.a[2], 0);
      }
    // Every end point is an on-curve point and every on-curve point an end point.
    auto near = [](const std::vector<std::pair<double, double>> &set, std::pair<double, double> q) {
      // Whole units of a 1000-unit instance: an implied point between two rounded
      // off-curve points lands up to 1.5 units from the exact one.
      const double kTol = 1.5;
      for (auto &r : set)
        if (fabs(r.first - q.first) <= kTol && fabs(r.second - q.second) <= kTol)
          return true;
      return false;
    };
    for (auto &q : got)
      EXPECT_TRUE(near(want, q)) << q.first << ", " << q.second << " is no on-curve point";
    for (auto &q : want)
      EXPECT_TRUE(near(got, q)) << q.first << ", " << q.second << " ends no segment";
  }
  // The triangles' area (font units squared) and their facing (+z for this frame).
  PolyTess t = Tess(m, p);
  ASSERT_EQ(t.primCount, (int32_t)d->triangleCount);
  double area = 0, z[3] = {0, 0, 1};
  int32_t backwards = 0;
  for (int32_t k = 0; k < t.primCount; k++) {
    double a = SignedArea(t, k, z);
    area += a;
    backwards += a < -1e-12;
  }
  EXPECT_EQ(backwards, 0);
  EXPECT_NEAR(area / (unit * unit), wantArea, 0.005 * wantArea);
  EXPECT_EQ(o[at], 0) << "triangle centroids outside their glyph";
  MeshDestroy(m);
}

// ---- Layout --------------------------------------------------------------------------------

// The box (min x, y, max x, y) of the tessellation's points.
std::vector<double> Box(const PolyTess &t) {
  std::vector<double> b = {1e30, 1e30, -1e30, -1e30};
  for (int32_t i = 0; i < t.vertexCount; i++)
    for (int j = 0; j < 2; j++)
      b[j] = std::min(b[j], (double)t.positions[3 * i + j]),
      b[2 + j] = std::max(b[2 + j], (double)t.positions[3 * i + j]);
  return b;
}

TEST(TextPolygon, JustificationMovesTheBoxAndFlipReversesTheTriangles) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  Mesh *m = MeshCreate();
  struct Case {
    const char *just;
    double du, dv;  // where the box's lower left lands, as fractions of its size, from the origin
    bool flipped;
    Polygon *p;
  } cases[] = {{"CM", -0.5, -0.5, false, nullptr}, {"rt", -1, -1, false, nullptr},
               {"f", 0, 0, true, nullptr},         {"BLxyz", 0, 0, false, nullptr},
               {"TBRL", 0, 0, false, nullptr},     {"cF", -0.5, 0, true, nullptr}};
  // Polygons first: a change of the topology makes every text's data again.
  Polygon *plain = AddText(m, {1, 2, 0, 2, 2, 0, 1, 3, 0}, "Tx", font);
  for (Case &k : cases)
    k.p = AddText(m, {1, 2, 0, 2, 2, 0, 1, 3, 0}, "Tx", font, k.just);
  Polygon *q = AddText(m, {0, 0, 0, 1, 0, 0, 0, 1, 0}, "o", font, "L");
  PolyTess t0 = Tess(m, plain);
  std::vector<double> b0 = Box(t0);
  double z[3] = {0, 0, 1};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.just);
    Polygon *p = k.p;
    PolyTess t = Tess(m, p);
    ASSERT_EQ(t.vertexCount, t0.vertexCount);
    std::vector<double> b = Box(t);
    double w = b0[2] - b0[0], h = b0[3] - b0[1];
    EXPECT_NEAR(b[2] - b[0], w, 1e-5);
    double lowU = k.du == 0 ? b0[0] : 1 + k.du * w, lowV = k.dv == 0 ? b0[1] : 2 + k.dv * h;
    EXPECT_NEAR(b[0], lowU, 1e-5);
    EXPECT_NEAR(b[1], lowV, 1e-5);
    for (int32_t i = 0; i < t.primCount; i++)
      ASSERT_EQ(SignedArea(t, i, z) < 0, k.flipped && SignedArea(t, i, z) != 0) << "triangle " << i;
    // The corners are those of the box the text has left and baseline aligned.
    float c[4][3];
    ASSERT_EQ(TEXTGetCorners(m, p, c[0], c[1], c[2], c[3]), 1);
    EXPECT_NEAR(c[0][0], b0[0], 1e-5);
    EXPECT_NEAR(c[0][1], b0[1], 1e-5);
    EXPECT_NEAR(c[2][0], b0[2], 1e-5);
    EXPECT_NEAR(c[2][1], b0[3], 1e-5);
    EXPECT_NEAR(c[1][0], b0[2], 1e-5);
    EXPECT_NEAR(c[3][1], b0[3], 1e-5);
    TextPolyInfo info;
    ASSERT_EQ(TEXTGetPolyInfo(m, p, &info), 1);
    EXPECT_EQ(info.flip, k.flipped ? 1u : 0u);
    EXPECT_STREQ(info.text, "Tx");
    EXPECT_NEAR(info.height, 1, 1e-12);
    EXPECT_NEAR(info.spacing, 0, 1e-12);
  }
  // Letters but F change the shift only: the glyph points stay.
  TextData *d = DataOf(m, q);
  ASSERT_NE(d, nullptr);
  void *first = d->points.elements[0];
  PTagSet(q, kJUST, "RT");
  MeshChangeEvent(m, MESH_CHG_EDIT4);
  d = DataOf(m, q);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->points.elements[0], first);
  EXPECT_LT(d->frame.shiftU, 0);
  // The mesh's curve angle samples the curves: 14 steps per cubic at the default, 7 at
  // 0.2 radians, so every cubic loses 7 interior samples.
  uint32_t before = d->points.count;
  CURVSetMaxAngle(m, 0, 0.2);
  d = DataOf(m, q);
  ASSERT_NE(d, nullptr);
  ASSERT_LT(d->points.count, before);
  EXPECT_EQ((before - d->points.count) % 7, 0u);
  MeshDestroy(m);
}

TEST(TextPolygon, SpacingHeightAndATiltedFrame) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  Mesh *m = MeshCreate();
  struct Case {
    double height, extra;  // up distance, baseline distance beyond it
    double tilt;           // the frame turned about the baseline (x axis)
  } cases[] = {{1, 0, 0}, {1, 1, 0}, {2.5, 0.5, 0}, {1, 0.25, 0.7}};
  // Reference: "ii" at height 1, no spacing, in the xy plane.
  Polygon *ref = AddText(m, {0, 0, 0, 1, 0, 0, 0, 1, 0}, "ii", font);
  std::vector<Polygon *> made;
  for (const Case &k : cases) {
    double c = cos(k.tilt), s = sin(k.tilt), H = k.height;
    made.push_back(AddText(m, {0, 0, 0, H + k.extra, 0, 0, 0, H * c, H * s}, "ii", font));
  }
  TextData *r = DataOf(m, ref);
  ASSERT_NE(r, nullptr);
  for (size_t i = 0; i < made.size(); i++) {
    const Case &k = cases[i];
    SCOPED_TRACE(testing::Message() << k.height << " + " << k.extra << " tilt " << k.tilt);
    double c = cos(k.tilt), s = sin(k.tilt), H = k.height;
    Polygon *p = made[i];
    TextData *d = DataOf(m, p);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->points.count, r->points.count);
    double up[3] = {0, c, s}, n[3] = {0, -s, c};
    for (uint32_t i = 0; i < d->points.count; i++) {
      const TextGlyphPoint *g = (const TextGlyphPoint *)d->points.elements[i];
      const float *ref3 = r->arrays.positions[i], *got = d->arrays.positions[i];
      // model = height * reference layout + character * extra along the baseline
      double u = H * ref3[0] + g->character * k.extra, v = H * ref3[1];
      EXPECT_NEAR(got[0], u, 1e-5 * H);
      for (int j = 1; j < 3; j++)
        EXPECT_NEAR(got[j], v * up[j], 1e-5 * H);
      for (int j = 0; j < 3; j++)
        ASSERT_NEAR(d->arrays.normals[i][j], n[j], 1e-6) << "the normal the triangles face";
    }
    PolyTess t = Tess(m, p);
    for (int32_t i = 0; i < t.primCount; i++)
      ASSERT_GE(SignedArea(t, i, n), -1e-12) << "triangle " << i << " faces its normal";
  }
  MeshDestroy(m);
}

TEST(TextPolygon, WithoutTextDataNothingIsDrawn) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  Mesh *m = MeshCreate();
  struct Case {
    const char *text, *font;
    bool data;
  } cases[] = {{"A", nullptr, false}, {nullptr, "x", false}, {"", font, false}, {"  ", font, false},
               {"A", "@T:Nowhere Sans:No Such Family,1000,-1,5,50,0,0,0,0,0", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << (k.text ? k.text : "(no text)") << " / "
                                    << (k.font ? k.font : "(no font)"));
    Polygon *p = AddText(m, {0, 0, 0, 1, 0, 0, 0, 1, 0}, k.text, k.font);
    EXPECT_EQ(HasGeometry(m, p), k.data ? 1 : 0);
    PolyTess t;
    memset(&t, 0, sizeof t);
    ((PolyTypeTessFunc)p->type->tessSize)(p, m, &t);
    EXPECT_EQ(t.vertexCount > 0, k.data);
    EXPECT_EQ(t.primCount > 0, k.data);
    TextPolyInfo info;
    EXPECT_EQ(TEXTGetPolyInfo(m, p, &info), k.data ? 1 : 0);
    if (k.data) {  // an unknown family falls back to the list's first font
      EXPECT_STREQ(info.fontCacheName, ParloFontCacheName(0));
    }
    float c[4][3];
    EXPECT_EQ(TEXTGetCorners(m, p, c[0], c[1], c[2], c[3]), k.data ? 1 : 0);
  }
  // One or two points: scale 0.001 (1000 font units a model unit), identity frame, origin at point 0.
  Polygon *one = AddText(m, {3, 4, 5}, "l", font);
  TextData *d = DataOf(m, one);
  ASSERT_NE(d, nullptr);
  EXPECT_FLOAT_EQ(d->frame.scale, 0.001f);
  const TextGlyphPoint *g = (const TextGlyphPoint *)d->points.elements[0];
  EXPECT_NEAR(d->arrays.positions[0][0], 3 + g->x * 0.001, 1e-5);
  EXPECT_NEAR(d->arrays.positions[0][1], 4 + g->y * 0.001, 1e-5);
  EXPECT_NEAR(d->arrays.positions[0][2], 5, 1e-6);
  MeshDestroy(m);
}

struct Frozen {
  std::vector<int32_t> characters, sizes;
  std::vector<std::array<float, 3>> positions;
};

TEST(TextPolygon, FreezeHandsEveryFaceToTheHook) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  Mesh *m = MeshCreate();
  Polygon *p = AddText(m, {1, 0, 0, 3, 0, 0, 1, 2, 0}, "iO", font);  // height 2, spacing 0
  TextData *d = DataOf(m, p);
  ASSERT_NE(d, nullptr);
  uint32_t triangles = d->triangleCount;
  Frozen f;
  auto hook = [](void *u, Polygon *, int32_t n, const float (*pos)[3], int32_t c) {
    Frozen *f = (Frozen *)u;
    f->characters.push_back(c), f->sizes.push_back(n);
    for (int32_t i = 0; i < n; i++)
      f->positions.push_back({pos[i][0], pos[i][1], pos[i][2]});
  };
  ASSERT_EQ(TEXTFreeze(m, p, hook, &f), 1);
  // The O is one face, its hole joined by a bridge; the i's stem and dot, apart, give a face each.
  EXPECT_EQ(std::count(f.characters.begin(), f.characters.end(), 1), 1);
  EXPECT_EQ(std::count(f.characters.begin(), f.characters.end(), 0), 2);
  EXPECT_EQ(f.characters.size(), 3u);
  d = DataOf(m, p);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->triangleCount, triangles) << "the same geometry again";
  // Every position handed over is a glyph point's model position.
  for (auto &q : f.positions) {
    bool found = false;
    for (uint32_t i = 0; i < d->arrays.count && !found; i++)
      found = fabsf(d->arrays.positions[i][0] - q[0]) < 1e-5f && fabsf(d->arrays.positions[i][1] - q[1]) < 1e-5f &&
              q[2] == 0;
    ASSERT_TRUE(found) << q[0] << ", " << q[1];
  }
  // The O's face walks the bridge twice: both its contours' points and the bridge's ends again.
  uint32_t ring = 0;
  for (uint32_t i = 0; i < d->points.count; i++)
    ring += ((const TextGlyphPoint *)d->points.elements[i])->character == 1;
  EXPECT_EQ((uint32_t)f.sizes[2], ring + 2);
  EXPECT_EQ(TEXTFreeze(m, nullptr, hook, &f), 0);
  MeshDestroy(m);
}

TEST(TextPolygon, FreezesIntoItsGlyphFaces) {
  // Each separate piece of a glyph (fontTools' outlines, pieced by shapely) becomes one
  // face, its holes joined in; the faces cover the glyphs' even-odd area; every glyph
  // point is one vertex; the faces carry the tag, and UVs follow the text's UV frame.
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  const std::string text = "iO8e";
  const double height = 2, unit = 0.001 * height;
  Mesh *m = MeshCreate();
  Polygon *p = AddText(m, {0, 0, 0, height, 0, 0, 0, height, 0}, text.c_str(), font);
  PTagSet(p, PTAG_MATR, "ink");
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  auto uvOf = [](const float *at, float out[2]) { out[0] = 0.5f * at[0] + 0.25f, out[1] = 0.5f * at[1] - 0.1f; };
  for (uint32_t k = 0; k < 3; k++) {
    float f[2];
    uvOf(MeshVertexPosV(m, p->vertices[k]), f);
    VMapSet(uv, p->vertices[k], f);
  }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  std::vector<double> o = RunPythonOracle(kGlyphOracle, text + "\n");
  ASSERT_FALSE(o.empty());
  size_t at = 0;
  double wantArea = 0;
  for (size_t c = 0; c < text.size(); c++) {
    at += 1;
    at += 2 * (size_t)o[at] + 1;
    wantArea += o[at++];
  }
  at++;  // no centroids asked
  size_t pieces = 0;
  for (size_t c = 0; c < text.size(); c++)
    pieces += (size_t)o[at++];
  ASSERT_EQ(at, o.size());
  uint32_t points = (uint32_t)Tess(m, p).vertexCount;
  Mesh *frozen = MeshGenerateFreeze(m, 0, 0, nullptr, nullptr);
  ASSERT_NE(frozen, nullptr);
  VMap *fuv = VMapFindPublic(frozen, VMAP_TXUV, "uv", 0);
  ASSERT_NE(fuv, nullptr);
  EXPECT_EQ(MeshNumPols(frozen), pieces);
  EXPECT_EQ(MeshNumVrts(frozen), points);
  double area = 0;
  std::set<Vertex *> used;
  for (uint32_t f = 0; f < MeshNumPols(frozen); f++) {
    Polygon *q = MeshPolByIndex(frozen, (int32_t)f);
    EXPECT_STREQ(PTagGet(q, PTAG_MATR), "ink");
    for (uint32_t k = 0; k < q->vertexCount; k++) {
      const float *a = MeshVertexPosV(frozen, q->vertices[k]);
      const float *b = MeshVertexPosV(frozen, q->vertices[(k + 1) % q->vertexCount]);
      area += ((double)a[0] * b[1] - (double)b[0] * a[1]) / 2;
      EXPECT_EQ(a[2], 0);
      EXPECT_NE(q->vertices[k], q->vertices[(k + 1) % q->vertexCount]);
      used.insert(q->vertices[k]);
      const float *t = VMapEval(fuv, q->vertices[k], q);
      ASSERT_NE(t, nullptr);
      float want[2];
      uvOf(a, want);
      EXPECT_NEAR(t[0], want[0], 1e-5);
      EXPECT_NEAR(t[1], want[1], 1e-5);
    }
  }
  EXPECT_NEAR(area / (unit * unit), wantArea, 0.005 * wantArea);
  EXPECT_EQ(used.size(), (size_t)MeshNumVrts(frozen)) << "every vertex on a face";
  // No two vertices at one place.
  for (uint32_t i = 0; i < MeshNumVrts(frozen); i++)
    for (uint32_t j = i + 1; j < MeshNumVrts(frozen); j++) {
      const float *a = MeshVertexPosV(frozen, MeshVrtByIndex(frozen, (int32_t)i));
      const float *b = MeshVertexPosV(frozen, MeshVrtByIndex(frozen, (int32_t)j));
      ASSERT_GT(fabs(a[0] - b[0]) + fabs(a[1] - b[1]) + fabs(a[2] - b[2]), 1e-6) << i << " " << j;
    }
  MeshDestroyFreeze(frozen);
  // One allocation failing, whichever, leaves nothing behind and the text as it was
  // drawn; a freeze that comes back is whole (one face over every point of the "o").
  struct Run {
    Mesh *mesh;
    int32_t points;
  };
  auto freeze = [](void *data) {
    Run *r = (Run *)data;
    Mesh *f = MeshGenerateFreeze(r->mesh, 0, 2, nullptr, nullptr);
    if (!f)
      CkptRecover(KXe_OUTOFMEMORY);
    int32_t whole = MeshNumPols(f) == 1 && (int32_t)MeshNumVrts(f) == r->points;
    MeshDestroyFreeze(f);
    if (!whole)
      CkptRecover(KXe_FAILED);
  };
  Mesh *small = MeshCreate();  // a coarse "o": one hole, few points, a short sweep
  CURVSetMaxAngle(small, 0, 60 * M_PI / 180);
  Polygon *ring = AddText(small, {0, 0, 0, height, 0, 0, 0, height, 0}, "o", font);
  Run run = {small, Tess(small, ring).vertexCount};
  ASSERT_EQ(RunInCkptFrame(freeze, &run), 0);  // the source's caches made once
  for (int64_t n = 0;; n++) {
    HeapTestFailOnce(n);
    KxResult code = RunInCkptFrame(freeze, &run);
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    ASSERT_EQ(counts.liveBytes, 0) << "allocation " << n << " failing";
    ASSERT_TRUE(code == 0 || code == KXe_OUTOFMEMORY) << std::hex << code << " at allocation " << n;
    ASSERT_EQ(Tess(small, ring).vertexCount, run.points) << "allocation " << n << " failing";
    if (!counts.injected)
      break;
  }
  MeshDestroy(small);
  MeshDestroy(m);
}

TEST(TextPolygon, FrozenTextKeepsItsFrameJustificationAndValues) {
  // A standing text turned about z and moved, at three justifications: the frozen
  // faces lie in the text's plane, facing its normal, cover fontTools' even-odd
  // area, and sit where the justification puts the box; every corner carries the
  // mean of the three points' weights (an unset weight counting as 0), and no
  // vector where one of the three points has none; a reshape
  // after the text turned and moved puts every frozen point at its turned place.
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  const std::string text = "Ao8";
  std::vector<double> o = RunPythonOracle(kGlyphOracle, text + "\n");
  ASSERT_FALSE(o.empty());
  double wantArea = 0;  // font units squared
  for (size_t c = 0, at = 0; c < text.size(); c++) {
    at += 1;
    at += 2 * (size_t)o[at] + 1;
    wantArea += o[at++];
  }
  const double H = 1.5, B[3] = {0.6, 0.8, 0}, A[3] = {0, 0, 1}, O[3] = {1, 2, 3};
  const double N[3] = {A[1] * B[2] - A[2] * B[1], A[2] * B[0] - A[0] * B[2], A[0] * B[1] - A[1] * B[0]};
  auto dot = [](const float *p, const double *O, const double *d) {
    return (p[0] - O[0]) * d[0] + (p[1] - O[1]) * d[1] + (p[2] - O[2]) * d[2];
  };
  std::vector<double> box0;  // left and baseline: the box the others are placed by
  for (const char *just : {"LB", "CM", "RT"}) {
    SCOPED_TRACE(just);
    Mesh *m = MeshCreate();
    std::vector<double> xyz;
    for (int k = 0; k < 3; k++)
      xyz.push_back(O[k]);
    for (int k = 0; k < 3; k++)
      xyz.push_back(O[k] + H * B[k]);
    for (int k = 0; k < 3; k++)
      xyz.push_back(O[k] + H * A[k]);
    Polygon *p = AddText(m, xyz, text.c_str(), font, just);
    VMap *w = VMapFindPublic(m, VMAP_WGHT, "w", 1), *part = VMapFindPublic(m, VMAP_WGHT, "part", 1);
    VMap *vec = VMapFindPublic(m, VMAP_VECT, "vec", 1);
    const float values[3] = {0.3f, 0.6f, 1.5f}, v3[3] = {1, 2, 3};
    for (uint32_t k = 0; k < 3; k++) {
      VMapSet(w, p->vertices[k], &values[k]);
      if (k)
        VMapSet(part, p->vertices[k], &values[k]), VMapSet(vec, p->vertices[k], v3);
    }
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    Mesh *frozen = MeshGenerateFreeze(m, 0, 2, nullptr, nullptr);
    ASSERT_NE(frozen, nullptr);
    EXPECT_EQ(MeshNumPols(frozen), 3u) << "one face a letter, holes joined in";
    VMap *fw = VMapFindPublic(frozen, VMAP_WGHT, "w", 0), *fpart = VMapFindPublic(frozen, VMAP_WGHT, "part", 0);
    VMap *fvec = VMapFindPublic(frozen, VMAP_VECT, "vec", 0);
    ASSERT_NE(fw, nullptr);
    ASSERT_NE(fpart, nullptr);
    const double unit = 0.001 * H;
    double area = 0, off = 0;
    std::vector<double> box = {1e30, 1e30, -1e30, -1e30};
    for (uint32_t f = 0; f < MeshNumPols(frozen); f++) {
      Polygon *q = MeshPolByIndex(frozen, (int32_t)f);
      for (uint32_t k = 0; k < q->vertexCount; k++) {
        const float *a = MeshVertexPosV(frozen, q->vertices[k]);
        const float *b = MeshVertexPosV(frozen, q->vertices[(k + 1) % q->vertexCount]);
        double ua = dot(a, O, B) / unit, va = dot(a, O, A) / unit;
        double ub = dot(b, O, B) / unit, vb = dot(b, O, A) / unit;
        area += (ua * vb - ub * va) / 2;
        off = std::max(off, fabs(dot(a, O, N)));
        box = {std::min(box[0], ua), std::min(box[1], va), std::max(box[2], ua), std::max(box[3], va)};
        const float *got = VMapEval(fw, q->vertices[k], q), *partly = VMapEval(fpart, q->vertices[k], q);
        ASSERT_NE(got, nullptr);
        ASSERT_NE(partly, nullptr);
        EXPECT_NEAR(got[0], 0.8, 1e-6);
        EXPECT_NEAR(partly[0], 0.7, 1e-6);
        EXPECT_TRUE(!fvec || !VMapEval(fvec, q->vertices[k], q)) << "a vector blended with one missing";
      }
    }
    EXPECT_LT(off, 1e-5);
    EXPECT_NEAR(area, wantArea, 0.005 * wantArea) << "positive: the faces face the text's normal";
    if (box0.empty())
      box0 = box;
    double wide = box0[2] - box0[0], high = box0[3] - box0[1];
    EXPECT_NEAR(box[2] - box[0], wide, 0.01);
    EXPECT_NEAR(box[3] - box[1], high, 0.01);
    const double atU = just[0] == 'L' ? box0[0] : just[0] == 'C' ? -wide / 2 : -wide;
    const double atV = just[1] == 'B' ? box0[1] : just[1] == 'M' ? -high / 2 : -high;
    EXPECT_NEAR(box[0], atU, 0.01);  // font units
    EXPECT_NEAR(box[1], atV, 0.01);
    // Turned a quarter about z through the origin and moved by t: so must the frozen points be.
    std::vector<std::array<double, 3>> before;
    for (uint32_t i = 0; i < MeshNumVrts(frozen); i++) {
      const float *a = MeshVertexPosV(frozen, MeshVrtByIndex(frozen, (int32_t)i));
      before.push_back({a[0], a[1], a[2]});
    }
    const double t[3] = {0.25, -1, 2};
    for (uint32_t k = 0; k < 3; k++) {
      double q[3];
      MeshVertexPos(m, p->vertices[k], q);
      double turned[3] = {-q[1] + t[0], q[0] + t[1], q[2] + t[2]};
      MeshVertexSet(m, p->vertices[k], turned);
    }
    MeshChangeEvent(m, MESH_CHG_POSITIONS);
    ASSERT_EQ(MeshReshapeFreeze(frozen, m, 0), 1);
    for (uint32_t i = 0; i < MeshNumVrts(frozen); i++) {
      const float *a = MeshVertexPosV(frozen, MeshVrtByIndex(frozen, (int32_t)i));
      const std::array<double, 3> &q = before[i];
      ASSERT_NEAR(a[0], -q[1] + t[0], 2e-5) << "point " << i;
      ASSERT_NEAR(a[1], q[0] + t[1], 2e-5) << "point " << i;
      ASSERT_NEAR(a[2], q[2] + t[2], 2e-5) << "point " << i;
    }
    MeshDestroyFreeze(frozen);
    MeshDestroy(m);
  }
}

TEST(TextPolygon, FreezeCountsCharactersAndRefusesTextsWithoutData) {
  // The hook's character index counts every character before the face's, spaces
  // included; a text of spaces only and a font that does not load ("@T" names a
  // system font of no description) have no data: 0, the hook never called, and
  // the freeze makes an empty mesh.
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  struct Case {
    const char *text, *font;
    std::vector<int32_t> faces;  // the character index of each face, in order
  } cases[] = {{" a b ", font, {1, 3}}, {"ab ", font, {0, 1}}, {"a", font, {0}},
               {"   ", font, {}},        {"ab", "@T", {}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "'" << k.text << "' in " << k.font);
    Mesh *m = MeshCreate();
    Polygon *p = AddText(m, {0, 0, 0, 1, 0, 0, 0, 1, 0}, k.text, k.font);
    std::vector<int32_t> got;
    auto hook = [](void *u, Polygon *, int32_t, const float (*)[3], int32_t c) {
      ((std::vector<int32_t> *)u)->push_back(c);
    };
    EXPECT_EQ(TEXTFreeze(m, p, hook, &got), k.faces.empty() ? 0 : 1);
    EXPECT_EQ(got, k.faces);
    Mesh *frozen = MeshGenerateFreeze(m, 0, 0, nullptr, nullptr);
    ASSERT_NE(frozen, nullptr);
    EXPECT_EQ(MeshNumPols(frozen), k.faces.size());
    MeshDestroyFreeze(frozen);
    MeshDestroy(m);
  }
}

// ---- The types' callbacks --------------------------------------------------------------------

// A mesh with one text polygon ("Ab", UV map over its points) and one curve fill
// (a square with a square hole, of straight pieces).
struct TwoTypes {
  Mesh *m = MeshCreate();
  Polygon *text = nullptr, *fill = nullptr;
  VMap *uv = nullptr;
  TwoTypes() {
    text = AddText(m, {0, 0, 0, 1, 0, 0, 0, 1, 0}, "Ab", DejaVu());
    uv = VMapCreate(m, VMAP_TXUV);
    const float uvs[3][2] = {{0, 0}, {0.5f, 0}, {0, 0.5f}};
    for (uint32_t k = 0; k < 3; k++)
      VMapSet(uv, text->vertices[k], uvs[k]);
    std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0,  // outline
                                            1, 1, 0, 1, 3, 0, 3, 3, 0, 3, 1, 0}); // hole
    std::vector<Vertex *> list = {v[0], v[1], v[2], v[3], v[0], v[4], v[5], v[6], v[7]};
    fill = MeshNewPolygon(m, PolyTypeLookup("curveFill"), (uint32_t)list.size(), list.data(), 0);
    for (Vertex *p : v) {
      double xyz[3];
      MeshVertexPos(m, p, xyz);
      const float f[2] = {(float)xyz[0] / 4, (float)xyz[1] / 4};
      VMapSet(uv, p, f);
    }
  }
  ~TwoTypes() { MeshDestroy(m); }
};

const float *ValueOf(void *, Vertex *v, Polygon *) {
  static thread_local float f[2];
  f[0] = (float)((uintptr_t)v % 7), f[1] = 1;
  return f;
}

TEST(PolygonTypeCallbacks, VertexBuffersCarryTheTessellation) {
  TwoTypes w;
  std::vector<PolyVBufAttr> a = {Req(POLYVB_FILL, POLYVB_TRIANGLES),  Req(POLYVB_FILL, POLYVB_POSITION),
                                 Req(POLYVB_FILL, POLYVB_NORMAL),     Req(POLYVB_FILL, POLYVB_FACENORMAL),
                                 Req(POLYVB_WIRE, POLYVB_OUTLINE),    Req(POLYVB_WIRE, POLYVB_POINT),
                                 Req(POLYVB_FILL, POLYVB_VALUE, 2),   Req(POLYVB_FILL, POLYVB_VMAP, 0, w.uv),
                                 Req(POLYVB_FILL, POLYVB_POINT)};
  a[6].value = ValueOf;
  PolyVBuf *buf = PolyVBufCreate(w.m, a.data(), (int32_t)a.size());
  ASSERT_NE(buf, nullptr);
  Polygon *order[2] = {w.text, w.fill};
  PolyVBufResetCount(buf);
  for (Polygon *p : order)
    PolyVBufCountPoly(p, buf);
  PolyTess t[2] = {Tess(w.m, w.text), Tess(w.m, w.fill)};
  ASSERT_GT(t[0].primCount, 0);
  ASSERT_GT(t[1].primCount, 0);
  // The fill: 8 points, 8 triangles (a ring), 8 outline edges.
  EXPECT_EQ(t[1].vertexCount, 8);
  EXPECT_EQ(t[1].primCount, 8);
  int32_t points = t[0].vertexCount + t[1].vertexCount;
  EXPECT_EQ(a[0].primCursor, t[0].primCount + t[1].primCount);
  EXPECT_EQ(a[1].vertexCursor, points);
  EXPECT_EQ(a[5].primCursor, 2);
  EXPECT_EQ(a[8].primCursor, 0) << "points are written for the wire only";
  ASSERT_EQ(PolyVBufAllocate(buf, AVB_CLASS_FLAT), 1);
  PolyVBufResetCount(buf);
  for (Polygon *p : order)
    PolyVBufGenPoly(p, buf);
  std::vector<int32_t> tri = Contents<int32_t>(a[0].buffer), lines = Contents<int32_t>(a[4].buffer),
                       dots = Contents<int32_t>(a[5].buffer);
  std::vector<float> pos = Contents<float>(a[1].buffer), nor = Contents<float>(a[2].buffer),
                     flat = Contents<float>(a[3].buffer), val = Contents<float>(a[6].buffer),
                     uvs = Contents<float>(a[7].buffer);
  ASSERT_EQ(pos.size(), 3u * points);
  ASSERT_EQ(uvs.size(), 2u * points);
  int32_t base = 0, prim = 0;
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k ? "curve fill" : "text");
    Polygon *p = order[k];
    for (int32_t i = 0; i < t[k].primCount; i++)
      for (int j = 0; j < 3; j++)
        ASSERT_EQ(tri[3 * (prim + i) + j], (int32_t)t[k].indices[3 * i + j] + base);
    for (int32_t i = 0; i < 3 * t[k].vertexCount; i++) {
      ASSERT_EQ(pos[3 * base + i], t[k].positions[i]);
      ASSERT_EQ(nor[3 * base + i], t[k].normals[i]);
    }
    EXPECT_EQ(dots[k], base);
    // Flat normals: each triangle's at its third corner, the first written kept; zero elsewhere.
    std::vector<float> want(3 * t[k].vertexCount, 0.0f);
    for (int32_t i = 0; i < t[k].primCount; i++) {
      float *c = &want[3 * t[k].indices[3 * i + 2]];
      if (c[0] != 0 || c[1] != 0 || c[2] != 0)
        continue;
      double area = SignedArea(t[k], i, std::vector<double>{0, 0, 1}.data());
      c[2] = area > 0 ? 1.0f : area < 0 ? -1.0f : 0.0f;
    }
    for (int32_t i = 0; i < 3 * t[k].vertexCount; i++)
      ASSERT_NEAR(flat[3 * base + i], want[i], 1e-6) << "flat normal " << i / 3;
    // Values: the mean of the polygon's points 0, 1 and 2 at every point.
    float mean = 0;
    for (int j = 0; j < 3; j++)
      mean += ValueOf(nullptr, p->vertices[j], p)[0] / 3;
    for (int32_t i = 0; i < t[k].vertexCount; i++) {
      ASSERT_NEAR(val[2 * (base + i)], mean, 1e-6);
      ASSERT_NEAR(val[2 * (base + i) + 1], 1, 1e-6);
    }
    // UVs: the text in its UV frame (half size), the fill at a quarter of its positions.
    for (int32_t i = 0; i < t[k].vertexCount; i++) {
      double scale = k ? 0.25 : 0.5;
      ASSERT_NEAR(uvs[2 * (base + i)], scale * t[k].positions[3 * i], 1e-5) << "point " << i;
      ASSERT_NEAR(uvs[2 * (base + i) + 1], scale * t[k].positions[3 * i + 1], 1e-5) << "point " << i;
    }
    base += t[k].vertexCount;
    prim += t[k].primCount;
  }
  // The outline: every edge of both polygons, indices within their polygon's run.
  PolyCurveSeg seg;
  memset(&seg, 0, sizeof seg);
  ((PolyTypeCurveSegFunc)w.text->type->curveSegment)(w.text, w.m, &seg);
  ASSERT_GT(seg.count2, 0);
  EXPECT_EQ(lines.size(), 2u * (seg.count2 + 8));
  for (int32_t i = 0; i < seg.count2; i++)
    for (int j = 0; j < 2; j++)
      ASSERT_EQ(lines[2 * i + j], (int32_t)((const uint32_t *)seg.second)[2 * i + j]);
  // The bounds: the fill's box, the text's glyph points and its own points.
  float box[6];
  ((PolyTypeBoundFunc)w.fill->type->bound)(w.fill, w.m, nullptr, box);
  EXPECT_EQ(std::vector<float>(box, box + 6), (std::vector<float>{0, 0, 0, 4, 4, 0}));
  ((PolyTypeBoundFunc)w.text->type->bound)(w.text, w.m, nullptr, box);
  std::vector<double> b = Box(t[0]);
  EXPECT_FLOAT_EQ(box[0], std::min(0.0, b[0]));
  EXPECT_FLOAT_EQ(box[4], 1.0f) << "the up point is higher than the glyphs";
  EXPECT_FLOAT_EQ(box[3], std::max(1.0, b[2]));
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
}

TEST(PolygonTypeCallbacks, CurveFillSideRuns) {
  TwoTypes w;
  struct Case {
    int32_t side;
    int32_t run;  // edges along it, 0 for none
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {5, 1}, {8, 0}, {-1, 0}, {9, 1}};
  PolyCurveSeg all;
  memset(&all, 0, sizeof all);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.side);
    PolyCurveSeg seg;
    memset(&seg, 0, sizeof seg);
    seg.segment = k.side;
    ((PolyTypeCurveSegFunc)w.fill->type->curveSegment)(w.fill, w.m, &seg);
    EXPECT_EQ(seg.count, 8);
    EXPECT_EQ(seg.count2, k.run);
    if (!k.run)
      continue;
    // The run goes from the side's first point to its second.
    int32_t n = (int32_t)w.fill->vertexCount, s = ((k.side % n) + n) % n;
    const uint32_t *pair = (const uint32_t *)seg.second;
    double from[3], to[3];
    MeshVertexPos(w.m, w.fill->vertices[s], from);
    MeshVertexPos(w.m, w.fill->vertices[(s + 1) % n], to);
    for (int j = 0; j < 3; j++) {
      EXPECT_NEAR(seg.positions[3 * pair[0] + j], from[j], 1e-6);
      EXPECT_NEAR(seg.positions[3 * pair[1] + j], to[j], 1e-6);
    }
  }
}

TEST(PolygonTypeCallbacks, EightThreadsReadTheSameGeometry) {
  TwoTypes w;
  Polygon *order[2] = {w.text, w.fill};
  PolyTess want[2] = {Tess(w.m, w.text), Tess(w.m, w.fill)};
  std::vector<int> bad(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      for (int r = 0; r < 200; r++)
        for (int k = 0; k < 2; k++) {
          PolyTess t = Tess(w.m, order[k]);
          float box[6];
          ((PolyTypeBoundFunc)order[k]->type->bound)(order[k], w.m, nullptr, box);
          bad[i] += t.vertexCount != want[k].vertexCount || t.primCount != want[k].primCount ||
                    memcmp(t.positions, want[k].positions, sizeof(float) * 3 * t.vertexCount) != 0 ||
                    memcmp(t.indices, want[k].indices, sizeof(uint32_t) * 3 * t.primCount) != 0;
        }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

// ---- The text tool's polygons ------------------------------------------------------------------

// Input: the text.  Per character: its advance (1000 units per em, rounded as a 1000-unit font
// gives it), its contour count, then per contour its on-curve points (implied ones included) as
// a count and x, y pairs in 1000-unit em.
const char *kOutlineOracle = R"(
import sys
from fontTools.ttLib import TTFont
text = sys.stdin.read().split('\n')[0]
font = TTFont('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')
k = 1000.0 / font['head'].unitsPerEm
cmap = font.getBestCmap()
glyf = font['glyf']
out = []
for ch in text:
    name = cmap[ord(ch)]
    g = glyf[name]
    out.append(round(font['hmtx'][name][0] * k))
    n = max(g.numberOfContours, 0)
    out.append(n)
    if n:
        coords, ends, flags = g.getCoordinates(glyf)
        start = 0
        for e in ends:
            c = list(range(start, e + 1))
            pts = []
            for j in range(len(c)):
                a, b = c[j], c[(j + 1) % len(c)]
                if flags[a] & 1:
                    pts.append(coords[a])
                elif not (flags[b] & 1):
                    pts.append(((coords[a][0] + coords[b][0]) / 2, (coords[a][1] + coords[b][1]) / 2))
            out.append(len(pts))
            for x, y in pts:
                out += [x * k, y * k]
            start = e + 1
print(' '.join(repr(float(v)) for v in out))
)";

struct FontOutline {
  double advance;
  std::vector<std::vector<std::pair<double, double>>> contours;
};

std::vector<FontOutline> Outlines(const std::string &text) {
  std::vector<double> o = RunPythonOracle(kOutlineOracle, text + "\n");
  std::vector<FontOutline> out;
  size_t at = 0;
  for (size_t c = 0; c < text.size() && at < o.size(); c++) {
    FontOutline f;
    f.advance = o[at++];
    size_t n = (size_t)o[at++];
    for (size_t k = 0; k < n; k++) {
      size_t m = (size_t)o[at++];
      std::vector<std::pair<double, double>> pts;
      for (size_t i = 0; i < m; i++, at += 2)
        pts.push_back({o[at], o[at + 1]});
      f.contours.push_back(pts);
    }
    out.push_back(f);
  }
  return out;
}

std::vector<double> Pos(Mesh *m, Vertex *v) {
  double p[3];
  MeshVertexPos(m, v, p);
  return {p[0], p[1], p[2]};
}

TEST(TextTool, CharactersAdvanceByTheFontsWidthsAndBecomeBezierContours) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  const std::string text = "Ag%8";
  std::vector<FontOutline> want = Outlines(text);
  ASSERT_EQ(want.size(), text.size());
  for (double size : {1.0, 0.5})
    for (double spacing : {0.0, 0.1}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " spacing " << spacing);
      Mesh *m = MeshCreate();
      TextPolyParams params = {};
      params.text = text.c_str(), params.font = font, params.size = size;
      params.spacing = spacing, params.vertical = 2, params.horizontal = 0;
      const double position[3] = {0.25, -0.5, 0}, up[3] = {0, 1, 0}, baseline[3] = {1, 0, 0};
      Ord made;
      Polygon *first = TextPolyCreate(m, &params, position, up, baseline, 2, &made);
      ASSERT_EQ(made.count, text.size());
      EXPECT_EQ(first, made.elements[0]);
      double pen = 0;
      for (size_t c = 0; c < text.size(); c++) {
        Polygon *p = (Polygon *)made.elements[c];
        ASSERT_EQ(p->vertexCount, 3);
        EXPECT_EQ(p->type, PolyTypeLookup("text"));
        EXPECT_EQ(std::string(TagText(p, kTEXT)), text.substr(c, 1));
        EXPECT_STREQ(TagText(p, kFONT), font);
        EXPECT_STREQ(TagText(p, kJUST), "LB");
        std::vector<double> o = Pos(m, p->vertices[0]), b = Pos(m, p->vertices[1]),
                            u = Pos(m, p->vertices[2]);
        EXPECT_NEAR(o[0], position[0] + pen, 1e-6) << c;
        EXPECT_NEAR(o[1], position[1], 1e-6);
        EXPECT_NEAR(b[0] - o[0], size + spacing, 1e-6);
        EXPECT_NEAR(u[1] - o[1], size, 1e-6);
        pen += want[c].advance * size / 1000 + spacing;
      }
      // Each character's contours as Bezier polygons: as many as the glyph has, their
      // on-curve points (every third point) the font's, in whole units of a 1000-unit em.
      MeshChangeEvent(m, MESH_CHG_EDIT4);
      const double unit = 0.001 * size;
      for (size_t c = 0; c < text.size(); c++) {
        SCOPED_TRACE(testing::Message() << "character '" << text[c] << "'");
        uint32_t before = MeshListCount(m, MESH_KIND_POLYGON);
        Ord one;
        OrdInit(&one);
        OrdAppend(&one, made.elements[c]);
        TextPolyToBezier(m, &one, 0, 0);
        OrdFree(&one);
        uint32_t after = MeshListCount(m, MESH_KIND_POLYGON);
        ASSERT_EQ(after - before, want[c].contours.size());
        double x0 = Pos(m, ((Polygon *)made.elements[c])->vertices[0])[0];
        double y0 = Pos(m, ((Polygon *)made.elements[c])->vertices[0])[1];
        std::vector<std::pair<double, double>> got, all;
        for (uint32_t k = before; k < after; k++) {
          Polygon *z = (Polygon *)MeshListElement(m, MESH_KIND_POLYGON, k);
          EXPECT_EQ(z->type->code, MESH_CODE('B', 'E', 'Z', 'R'));
          ASSERT_EQ(z->vertexCount % 3, 1);
          EXPECT_EQ(z->vertices[z->vertexCount - 1], z->vertices[0]);  // closed on its first point
          for (int i = 0; i + 1 < z->vertexCount; i += 3) {
            std::vector<double> q = Pos(m, z->vertices[i]);
            got.push_back({(q[0] - x0) / unit, (q[1] - y0) / unit});
          }
        }
        for (auto &contour : want[c].contours)
          all.insert(all.end(), contour.begin(), contour.end());
        auto near = [](const std::vector<std::pair<double, double>> &set,
                       std::pair<double, double> q) {
          for (auto &r : set)  // whole units of a 1000-unit instance, implied points rounded
            if (fabs(r.first - q.first) <= 1.5 && fabs(r.second - q.second) <= 1.5)
              return true;
          return false;
        };
        for (auto &q : got)
          EXPECT_TRUE(near(all, q)) << q.first << ", " << q.second;
        for (auto &q : all)
          EXPECT_TRUE(near(got, q)) << q.first << ", " << q.second;
      }
      OrdFree(&made);
      MeshDestroy(m);
    }
}

TEST(TextTool, AListOfTextsBecomesContoursAndGoesWithItsOwnPoints) {
  // Two character polygons turned into Bezier contours in one call (the second
  // scanned after the first one's contours changed the mesh), with and without
  // the list reversed; with the remove flag the texts go with the points only
  // they used: a face that shares the first text's origin keeps it.
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  const std::string text = "o8";
  std::vector<FontOutline> want = Outlines(text);
  ASSERT_EQ(want.size(), text.size());
  const size_t contours = want[0].contours.size() + want[1].contours.size();
  const double position[3] = {0, 0, 0}, up[3] = {0, 1, 0}, baseline[3] = {1, 0, 0};
  double outerArea[2] = {0, 0};
  for (int32_t reverse : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "reverse " << reverse);
    Mesh *m = MeshCreate();
    TextPolyParams params = {};
    params.text = text.c_str(), params.font = font, params.size = 1, params.vertical = 2;
    Ord made;
    ASSERT_NE(TextPolyCreate(m, &params, position, up, baseline, 2, &made), nullptr);
    ASSERT_EQ(made.count, 2u);
    Polygon *first = (Polygon *)made.elements[0];
    Vertex *shared = first->vertices[0];
    double far[2][3] = {{-1, -1, 0}, {-1, -2, 0}};
    Vertex *face[3] = {shared, MeshNewVertex(m, far[0]), MeshNewVertex(m, far[1])};
    MeshNewPolygon(m, PolyTypeCodeLookup(MESH_CODE('F', 'A', 'C', 'E')), 3, face, 0);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    const uint32_t polygons = MeshListCount(m, MESH_KIND_POLYGON), points = MeshNumVrts(m);
    TextPolyToBezier(m, &made, 1, reverse);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    uint32_t beziers = 0, bezierPoints = 0;
    for (uint32_t k = 0; k < MeshListCount(m, MESH_KIND_POLYGON); k++) {
      Polygon *z = (Polygon *)MeshListElement(m, MESH_KIND_POLYGON, k);
      ASSERT_NE(z->type->code, MESH_CODE('T', 'E', 'X', 'T')) << "the texts are gone";
      if (z->type->code != MESH_CODE('B', 'E', 'Z', 'R'))
        continue;
      beziers++;
      bezierPoints += z->vertexCount - 1;  // closed on its first point
      ASSERT_EQ(z->vertices[z->vertexCount - 1], z->vertices[0]);
      if (beziers == 1) {  // the o's first contour, by its on-curve points
        for (uint32_t i = 0; i + 3 < z->vertexCount; i += 3) {
          std::vector<double> a = Pos(m, z->vertices[i]), b = Pos(m, z->vertices[i + 3]);
          outerArea[reverse] += (a[0] * b[1] - b[0] * a[1]) / 2;
        }
      }
    }
    EXPECT_EQ(beziers, contours);
    EXPECT_EQ(MeshListCount(m, MESH_KIND_POLYGON), polygons - 2 + contours);
    EXPECT_EQ(MeshNumVrts(m), points - 5 + bezierPoints) << "the shared origin stays";
    OrdFree(&made);
    MeshDestroy(m);
  }
  EXPECT_NE(outerArea[0], 0);
  EXPECT_NEAR(outerArea[1], -outerArea[0], 1e-9) << "reversed: the contour runs the other way";
}

TEST(TextTool, WordsJustificationRefusalsAndUpdates) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  std::vector<FontOutline> adv = Outlines("Hello world");
  ASSERT_EQ(adv.size(), 11u);
  const double position[3] = {0, 0, 0}, up[3] = {0, 1, 0}, baseline[3] = {1, 0, 0};
  Mesh *m = MeshCreate();
  TextPolyParams params = {};
  params.text = "Hello world", params.font = font, params.size = 1.0;
  Ord made;
  ASSERT_NE(TextPolyCreate(m, &params, position, up, baseline, 1, &made), nullptr);
  ASSERT_EQ(made.count, 2u);
  EXPECT_STREQ(TagText((Polygon *)made.elements[0], kTEXT), "Hello ");
  EXPECT_STREQ(TagText((Polygon *)made.elements[1], kTEXT), "world");
  double six = 0, word = 0;
  for (int c = 0; c < 6; c++)
    six += adv[c].advance / 1000;
  for (int c = 6; c < 11; c++)
    word += adv[c].advance / 1000;
  EXPECT_NEAR(Pos(m, ((Polygon *)made.elements[1])->vertices[0])[0], six, 1e-6);
  OrdFree(&made);

  // Characters: a space joins the previous character's text.
  ASSERT_NE(TextPolyCreate(m, &params, position, up, baseline, 2, &made), nullptr);
  ASSERT_EQ(made.count, 10u);
  EXPECT_STREQ(TagText((Polygon *)made.elements[4], kTEXT), "o ");
  EXPECT_STREQ(TagText((Polygon *)made.elements[5], kTEXT), "w");
  OrdFree(&made);

  // Centred, middle, mirrored: the letters, and each word's origin moved by half its width.
  params.horizontal = 1, params.vertical = 1, params.mirror = 1;
  ASSERT_NE(TextPolyCreate(m, &params, position, up, baseline, 1, &made), nullptr);
  EXPECT_STREQ(TagText((Polygon *)made.elements[0], kJUST), "CMF");
  EXPECT_NEAR(Pos(m, ((Polygon *)made.elements[1])->vertices[0])[0], six + word / 2, 1e-6);
  OrdFree(&made);
  params.horizontal = 2, params.vertical = 0, params.mirror = 0;
  ASSERT_NE(TextPolyCreate(m, &params, position, up, baseline, 1, &made), nullptr);
  EXPECT_STREQ(TagText((Polygon *)made.elements[0], kJUST), "RT");
  EXPECT_NEAR(Pos(m, ((Polygon *)made.elements[1])->vertices[0])[0], six + word, 1e-6);
  OrdFree(&made);

  // Refusals: empty text, no font name, a font that does not load, modes that do not exist.
  for (auto bad : {std::make_pair("", font), std::make_pair("x", ""),
                   std::make_pair("x", "@T:No Such Font"), std::make_pair("x", "/no/such.pfb")}) {
    TextPolyParams p = params;
    p.text = bad.first, p.font = bad.second;
    uint32_t polygons = MeshListCount(m, MESH_KIND_POLYGON);
    EXPECT_EQ(TextPolyCreate(m, &p, position, up, baseline, 0, &made), nullptr) << bad.second;
    EXPECT_EQ(TextPolyCreate(m, &params, position, up, baseline, bad.first[0] ? 3 : -1, &made),
              nullptr);
    EXPECT_EQ(made.count, 0u);
    EXPECT_EQ(MeshListCount(m, MESH_KIND_POLYGON), polygons);
  }
  MeshDestroy(m);

  // Updates: the same word count moves and retags the old polygons; another count makes new
  // ones and deletes the old with their own points, keeping a point another polygon shares.
  m = MeshCreate();
  params = {};
  params.text = "ab cd", params.font = font, params.size = 1.0;
  Ord old, now;
  TextPolyCreate(m, &params, position, up, baseline, 1, &old);
  ASSERT_EQ(old.count, 2u);
  Polygon *keep[2] = {(Polygon *)old.elements[0], (Polygon *)old.elements[1]};
  Vertex *shared = keep[1]->vertices[2];
  Vertex *other[3] = {shared, AddPoints(m, {5, 5, 0})[0], AddPoints(m, {6, 5, 0})[0]};
  Polygon *neighbour = MeshNewPolygon(m, Face(), 3, other, 0);
  const double moved[3] = {0, 3, 0};
  params.text = "xy zw";
  ASSERT_NE(TextPolyUpdate(m, &params, moved, up, baseline, 1, &old, &now), nullptr);
  ASSERT_EQ(now.count, 2u);
  EXPECT_EQ(now.elements[0], keep[0]);
  EXPECT_EQ(now.elements[1], keep[1]);
  EXPECT_STREQ(TagText(keep[0], kTEXT), "xy ");
  EXPECT_NEAR(Pos(m, keep[0]->vertices[0])[1], 3.0, 1e-6);
  uint32_t points = MeshListCount(m, MESH_KIND_POINT) - MeshListDeletedCount(m, MESH_KIND_POINT);
  params.text = "one two three";
  Ord newer;
  ASSERT_NE(TextPolyUpdate(m, &params, moved, up, baseline, 1, &now, &newer), nullptr);
  ASSERT_EQ(newer.count, 3u);
  std::vector<Polygon *> live = LivePolygons(m);
  EXPECT_EQ(live.size(), 4u);  // three new texts and the neighbour
  EXPECT_EQ(std::count(live.begin(), live.end(), keep[0]), 0);
  EXPECT_EQ(std::count(live.begin(), live.end(), neighbour), 1);
  std::vector<Vertex *> livePoints = LivePoints(m);
  EXPECT_EQ(std::count(livePoints.begin(), livePoints.end(), shared), 1);
  // Three points a new text, five old points gone (the shared one stays).
  EXPECT_EQ(livePoints.size(), points + 9 - 5);
  // A count that does not fit and a font that does not load: nothing is made and the old
  // polygons go all the same.
  params.text = "a b", params.font = "@T:No Such Font";
  Ord none;
  EXPECT_EQ(TextPolyUpdate(m, &params, moved, up, baseline, 1, &newer, &none), nullptr);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(LivePolygons(m).size(), 1u);  // the neighbour alone
  OrdFree(&old);
  OrdFree(&now);
  OrdFree(&newer);
  MeshDestroy(m);
}

// A path (slot 3 position, slot 5 tangent) and a point source (slot 3 count, slot 4 element)
// as plain method tables; text along a half circle and on three rotated points, through a
// tool transform's inverse.
int32_t PathPosition(XObject, uintptr_t, double t, double *out) {
  out[0] = 3 * cos(M_PI * t), out[1] = 3 * sin(M_PI * t), out[2] = 0;
  return 0;
}
int32_t PathTangent(XObject, uintptr_t, double t, double *out) {
  out[0] = -3 * M_PI * sin(M_PI * t), out[1] = 3 * M_PI * cos(M_PI * t), out[2] = 0;
  return 0;
}
int32_t SourceCount(XObject, uintptr_t) { return 3; }
int32_t SourceElement(XObject, uintptr_t, int32_t i, float *position, double *matrix) {
  double a = 0.5 * i;  // a turn about z
  position[0] = (float)i, position[1] = 2.0f * i, position[2] = 0.5f;
  const double m[9] = {cos(a), -sin(a), 0, sin(a), cos(a), 0, 0, 0, 1};
  memcpy(matrix, m, sizeof m);
  return 0;
}

TEST(TextTool, AlongAPathAndOnAPointSourceThroughTheToolTransform) {
  const char *font = DejaVu();
  ASSERT_NE(font, nullptr);
  const std::string text = "ab cd";
  std::vector<FontOutline> adv = Outlines(text);
  ASSERT_EQ(adv.size(), text.size());
  double total = 0;
  for (auto &a : adv)
    total += a.advance / 1000;
  XCOMMethod pathMethods[6] = {nullptr, nullptr, nullptr, (XCOMMethod)PathPosition, nullptr,
                               (XCOMMethod)PathTangent};
  XCOMMethod sourceMethods[5] = {nullptr, nullptr, nullptr, (XCOMMethod)SourceCount,
                                 (XCOMMethod)SourceElement};
  XObjectPair path = {pathMethods, nullptr}, source = {sourceMethods, nullptr};
  TVXfrm xfrm = {};
  xfrm.translation = {0.5, -1, 2};
  xfrm.flags = TVXFRM_TRANSLATE;
  const double position[3] = {0, 0, 0}, up[3] = {0, 1, 0}, baseline[3] = {1, 0, 0};
  for (bool onPath : {true, false}) {
    SCOPED_TRACE(onPath ? "path" : "point source");
    Mesh *m = MeshCreate();
    TextPolyParams params = {};
    params.text = text.c_str(), params.font = font, params.size = 1.0, params.xfrm = &xfrm;
    (onPath ? params.path : params.points) = onPath ? &path : &source;
    Ord made;
    ASSERT_NE(TextPolyCreate(m, &params, position, up, baseline, 2, &made), nullptr);
    ASSERT_EQ(made.count, 4u);
    double pen = 0;
    int index = 0, piece = 0;
    for (size_t c = 0; c < text.size(); c++) {
      if (text[c] != ' ') {
        double o[3], b[3];
        if (onPath) {
          PathPosition(&path, 0, pen / total, o);
          PathTangent(&path, 0, pen / total, b);
        } else {
          float f[3];
          double mtx[9];
          SourceElement(&source, 0, index % 3, f, mtx);
          o[0] = f[0], o[1] = f[1], o[2] = f[2];
          b[0] = mtx[0], b[1] = mtx[3], b[2] = mtx[6];  // the matrix's first column
        }
        double l = sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        b[0] /= l, b[1] /= l, b[2] /= l;
        const double u[3] = {-b[1], b[0], 0};  // (0, 0, 1) x baseline
        Polygon *p = (Polygon *)made.elements[piece++];
        std::vector<double> v0 = Pos(m, p->vertices[0]), v1 = Pos(m, p->vertices[1]),
                            v2 = Pos(m, p->vertices[2]);
        const double *t = &xfrm.translation.x;
        for (int k = 0; k < 3; k++) {
          EXPECT_NEAR(v0[k], o[k] - t[k], 1e-6) << c;
          EXPECT_NEAR(v1[k], o[k] + b[k] - t[k], 1e-6) << c;
          EXPECT_NEAR(v2[k], o[k] + u[k] - t[k], 1e-6) << c;
        }
      }
      pen += adv[c].advance / 1000;
      index++;
    }
    OrdFree(&made);
    MeshDestroy(m);
  }
}

}  // namespace
