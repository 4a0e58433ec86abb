// ctest label: thread
// Fur on segments: root counts per triangle are Poisson with the mean the
// density gives (scipy), collision keeps roots one spacing apart (cKDTree),
// straight strands end one length along the normal with the step count of
// their length, curled strands wind on circles of the curl radius (numpy
// circle fit), bad densities and switched-off fur leave no strand, regrowth
// is bit for bit, an abort leaves the segment to the next call; clump guides
// are Poisson too, guide curves chain and anchor on the nearest furred
// vertex (cKDTree), and the guide search weighs guides as it should.  Eight
// threads growing the same segments grow each once, as one thread would.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/octree.h>
#include <brevik/ord.h>
#include <brevik/zone.h>
#include <talmor/grad.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderSystem, StopRenderSystem, true);

float gZero[3] = {0, 0, 0};

// The constant fur packet the test slice writes at every evaluation.
struct FurSpec {
  float spacing = 0.1f, length = 1.0f, lengthValue = 1.0f, density = 0.4f, width = 0.0f;
  float curls = 0.0f, curlRadius = 1.0f, clumpDensity = 1.0f, maxLength = 2.0f;
  float rootJitter = 0.0f, directionJitter = 0.0f, lengthJitter = 0.0f;
  float clumps = 0.0f, clumpRange = 0.0f, guideLength = 0.0f;
  int32_t grow = 1, maxSegments = 8, style = 0, guideMode = 0, viewCull = 0;
  int32_t lodEnable = 0, lodFade = 0;
  float lodScale = 0.0f;
  GradStack *curlProfile = nullptr, *clumpProfile = nullptr;
  // Shaping settings: the values and the profiles over the strand.
  float frizz = 0.0f, flex = 0.0f, growthJitter = 0.0f, bend = 0.0f;
  GradStack *frizzProfile = nullptr, *kinkProfile = nullptr, *flexProfile = nullptr,
            *jitterProfile = nullptr;
  int calls = 0;
  int abortAt = 0;             // at this many evaluations the slice sets the abort word
  int32_t *abortWord = nullptr;
};
KxResult FurEvaluate(XObject self, GV *sample) {
  FurSpec *f = (FurSpec *)((XCOMInstance *)self->instance)->data;
  f->calls++;
  if (f->abortWord && f->calls == f->abortAt)
    *f->abortWord = 1;
  FurParms *p = (FurParms *)SVFurParms(sample);
  p->spacing = f->spacing, p->length = f->length, p->lengthValue = f->lengthValue;
  p->density = f->density, p->width = f->width, p->curls = f->curls, p->curlRadius = f->curlRadius;
  p->clumpDensity = f->clumpDensity, p->maxLength = f->maxLength, p->maxSegments = f->maxSegments;
  p->rootJitter = f->rootJitter, p->directionJitter = f->directionJitter;
  p->lengthJitter = f->lengthJitter;
  p->grow = f->grow, p->style = f->style, p->guideMode = f->guideMode, p->viewCull = f->viewCull;
  p->curlProfile = f->curlProfile, p->clumpProfile = f->clumpProfile;
  p->clumps = f->clumps, p->clumpRange = f->clumpRange, p->guideLength = f->guideLength;
  p->frizz = f->frizz, p->flex = f->flex, p->growthJitter = f->growthJitter, p->bend = f->bend;
  p->frizzProfile = f->frizzProfile, p->kinkProfile = f->kinkProfile, p->flexProfile = f->flexProfile;
  p->jitterProfile = f->jitterProfile;
  p->lodEnable = f->lodEnable, p->lodFade = f->lodFade, p->lodScale = f->lodScale;
  return 0;
}
XCOMMethod gFurMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)FurEvaluate};

// A cache on its shared slot with one furred surface holding one segment built by hand.
struct Fur {
  GeoCache cache;
  GeoSurface surface;
  RenderSettings *frame;
  GeoSegment *seg = nullptr;
  FurSpec spec;
  ObjectRef type;

  Fur() {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    frame = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    cache.useSharedSlot = 1;
    surface.cache = &cache;
    surface.frame = frame;
    surface.refPool = BZCreateMT(12);
    surface.vfPool = BZCreateMT(20);
    surface.featurePool = BZCreateMT(4);
    frame->viewForward[2] = -1.0f;
    frame->cosHalfDiagonal = 0.8f;
    frame->cameraPos[0][2] = 50.0;
    frame->upAxis = 1;
    type = MakeType("sample", {{"sample.position", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                               {"displace", 3}, {"sample.xfrm", 3}, {"geometry", 3}, {"fur", 3},
                               {"particleSample", 3}, {"sample.facet", 3}, {"sample.bump", 3},
                               {"shaderType", 3}});
    surface.vtype = type.get();
    surface.furSlice = MakeSlice("geofur.constant", gFurMethods, &spec);
    surface.flags1 |= GEOf1_FUR;
    surface.furReach = 1.0f;
    surface.furSpacing = spec.spacing;
    surface.furSeed = 7;
    Matrix id = Identity();
    surface.xfrm0 = surface.invXfrm0 = id;
    OrdInit(&cache.surfaces);
  }
  ~Fur() {
    XObjectRelease(surface.furSlice);
    surface.furSlice = nullptr;
    GeoSurfaceReleaseGeometry(&surface);
    surface.vtype = nullptr;
    GeoSlotFreeBlocks(&cache.sharedSlot);
    OrdFree(&cache.surfaces);
    free(frame);
  }
  // k disjoint right triangles with legs l on the plane z = 0, 40 to a row two units apart,
  // from triangle number first on; with append the segment follows the surface's others.
  void Grid(int k, float l, uint16_t vertsPerPoly = 3, bool append = false, int first = 0) {
    GeoSegment *made = (GeoSegment *)calloc(1, sizeof(GeoSegment));
    if (append && seg)
      seg->next = made;
    else
      surface.segments = made;
    seg = made;
    seg->surface = &surface;
    seg->flags = vertsPerPoly;
    for (int j = 0; j < 3; j++)
      seg->box[j] = 1e16f, seg->box[3 + j] = -1e16f;
    surface.nSegs++;
    GeoVert *last = nullptr;
    GeoPoly *lastP = nullptr;
    for (int i = first; i < first + k; i++) {
      const float x = (float)(i % 40) * 2.0f, y = (float)(i / 40) * 2.0f;
      const float pts[3][3] = {{x, y, 0}, {x + l, y, 0}, {x, y + l, 0}};
      GeoPoly *p = GeoPolyAlloc(&cache);
      for (int c = 0; c < 3; c++) {
        GeoVert *v = GeoVertAlloc(&cache);
        memcpy(v->pos, pts[c], 12);
        memcpy(v->base, pts[c], 12);
        v->ref = v->pos;
        v->motion = gZero;
        v->normal[2] = 1.0f;
        (last ? last->next : seg->firstVert) = v;
        last = v;
        p->v[c] = v;
      }
      (lastP ? lastP->next : seg->firstPoly) = p;
      lastP = p;
    }
    seg->lastVert = last;
    seg->lastPoly = lastP;
    seg->nVrts = 3 * k;
    seg->nPols = k;
  }
  KxResult Grow() { return Catch([&] { GeoSegmentGenerateFur(seg, &surface, 0); }); }
  // The main chains of the strands (side 0) of a segment (the last made), root first.
  std::vector<std::vector<GeoVert *>> Strands(const GeoSegment *of = nullptr) const {
    std::vector<std::vector<GeoVert *>> out;
    for (GeoVert *v = (of ? of : seg)->firstVert; v; v = v->next) {
      if (v->owned & GEOVf_ROOT)
        out.emplace_back();
      if (!out.empty() && v->vf && v->vf[0] == 0.0f)
        out.back().push_back(v);
    }
    return out;
  }
  int ListPolys() const {
    int n = 0;
    for (GeoPoly *p = seg->firstPoly; p; p = p->next)
      n++;
    return n;
  }
  int ListVerts() const {
    int n = 0;
    for (GeoVert *v = seg->firstVert; v; v = v->next)
      n++;
    return n;
  }
};

// Roots per triangle (numbered by their grid cell): mean and index of dispersion against a
// Poisson law of mean mu, each within 3 standard errors; prints the two pass flags.
const char *const kPoisson = R"(
import sys, numpy as np
from scipy import stats
v = np.array(sys.stdin.read().split(), dtype=np.float64)
mu, k = v[0], int(v[1]); counts = v[2:2 + k]
n = len(counts)
m = counts.mean(); d = counts.var(ddof=1) / m
ok_mean = abs(m - mu) <= 3 * np.sqrt(mu / n)
ok_disp = abs(d - 1) <= 3 * np.sqrt(2.0 / (n - 1))
# and the whole count against the Poisson law of the sum
p = stats.poisson.cdf(counts.sum(), mu * n)
print(int(ok_mean), int(ok_disp), int(1e-4 < p < 1 - 1e-4), m, d)
)";

std::vector<double> PoissonOracle(double mu, const std::vector<int> &counts) {
  std::string in = std::to_string(mu) + " " + std::to_string(counts.size());
  for (int c : counts)
    in += " " + std::to_string(c);
  return RunPythonOracle(kPoisson, in + "\n");
}

std::vector<int> CountPerCell(const std::vector<std::array<float, 3>> &pts, int k) {
  std::vector<int> counts(k, 0);
  for (const auto &p : pts) {
    const int i = (int)floorf(p[0] / 2.0f), j = (int)floorf(p[1] / 2.0f);
    const int cell = j * 40 + i;
    if (cell >= 0 && cell < k)
      counts[cell]++;
  }
  return counts;
}

TEST(GeoSegmentGenerateFur, RootCountsPerTriangleArePoissonWithTheDensitysMean) {
  // spacing, density, legs: mean a density / spacing^2 roots on a triangle of area a = l^2 / 2
  // (no edge above three spacings: the cloud scatters each triangle whole)
  const struct {
    float spacing, density, legs;
  } cases[] = {{0.1f, 2.0f, 0.2f}, {0.2f, 1.5f, 0.4f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spacing);
    Fur f;
    f.spec.spacing = c.spacing, f.spec.density = c.density, f.spec.maxSegments = 0;
    f.Grid(1000, c.legs);
    GeoSurface instance;  // an instance following its master gets the same count changes
    memset(&instance, 0, sizeof instance);
    instance.master = &f.surface;
    f.surface.next = &instance;
    ASSERT_EQ(f.Grow(), 0);
    f.surface.next = nullptr;
    EXPECT_EQ(instance.nVrts, f.surface.nVrts);
    EXPECT_EQ(instance.nPols, f.surface.nPols);
    EXPECT_EQ(f.surface.nPols, f.seg->nPols - 1000);
    EXPECT_EQ(f.cache.nVrts, 2.0 * f.surface.nVrts);
    ASSERT_TRUE(GeoSegFlags(f.seg) & GEOSf_FUR_DONE);
    EXPECT_EQ(f.surface.furSpacing, c.spacing);
    std::vector<std::array<float, 3>> roots;
    for (const auto &s : f.Strands())
      roots.push_back({s[0]->pos[0], s[0]->pos[1], s[0]->pos[2]});
    const double mu = 0.5 * c.legs * c.legs * c.density / (c.spacing * c.spacing);
    std::vector<double> r = PoissonOracle(mu, CountPerCell(roots, 1000));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 1.0) << "mean " << r[3] << " of " << mu;
    EXPECT_EQ(r[1], 1.0) << "dispersion " << r[4];
    EXPECT_EQ(r[2], 1.0) << "total";
    // The triangles gave way to the strands: every listed polygon counted, every vertex too.
    EXPECT_EQ(f.ListPolys(), f.seg->nPols);
    EXPECT_EQ(f.ListVerts(), f.seg->nVrts);
    EXPECT_EQ(f.seg->nPols, 2 * (int)roots.size()) << "one ribbon step: two triangles";
    EXPECT_EQ(f.seg->lastVert->next, nullptr);
  }
}

// Pairs of roots closer than the distance (cKDTree), as a count.
const char *const kPairs = R"(
import sys, numpy as np
from scipy.spatial import cKDTree
v = np.array(sys.stdin.read().split(), dtype=np.float64)
r = v[0]; p = v[2:].reshape(-1, 3)
print(len(cKDTree(p).query_pairs(r)), len(p))
)";

TEST(GeoSegmentGenerateFur, StyleThreeKeepsRootsOneSpacingApartOtherStylesDoNot) {
  for (int style : {3, 0}) {
    SCOPED_TRACE(style);
    Fur f;
    f.spec.style = style, f.spec.density = 3.0f, f.spec.maxSegments = 0, f.spec.spacing = 0.1f;
    f.Grid(100, 1.0f);
    ASSERT_EQ(f.Grow(), 0);
    std::vector<double> xyz;
    for (const auto &s : f.Strands())
      for (int k = 0; k < 3; k++)
        xyz.push_back(s[0]->pos[k]);
    std::string in = "0.0999 ";
    AppendPointSet(&in, xyz.data(), xyz.size() / 3);
    std::vector<double> r = RunPythonOracle(kPairs, in);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_GT(r[1], 500.0);
    if (style == 3)
      EXPECT_EQ(r[0], 0.0) << "roots closer than one spacing";
    else
      EXPECT_GT(r[0], 0.0) << "without collision roots crowd";
  }
}

TEST(FurGrowStrand, StraightStrandsEndOneLengthAlongTheNormalInTheirStepCount) {
  // maxSegments, maxLength, length, steps (z = maxSegments L / maxLength, rounded, + 1,
  // at most maxSegments), two-corner or ribbon segments
  const struct {
    int32_t maxSegments;
    float maxLength, length;
    int steps;
    uint16_t vertsPerPoly;
  } cases[] = {{8, 2.0f, 1.0f, 5, 3}, {3, 2.0f, 1.0f, 3, 2}, {0, 2.0f, 0.5f, 1, 3},
               {8, 0.0f, 1.0f, 1, 2}, {4000, 1.0f, 1.0f, 2048, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.maxSegments);
    Fur f;
    f.spec.maxSegments = c.maxSegments, f.spec.maxLength = c.maxLength, f.spec.lengthValue = c.length;
    f.spec.length = c.length, f.spec.density = 0.05f;
    f.Grid(c.steps > 100 ? 4 : 40, 1.0f, c.vertsPerPoly);
    ASSERT_EQ(f.Grow(), 0);
    auto strands = f.Strands();
    ASSERT_GT(strands.size(), 0u);
    for (const auto &s : strands) {
      ASSERT_EQ((int)s.size(), c.steps + 1);
      EXPECT_TRUE(s.back()->owned & GEOVf_TIP);
      for (int k = 0; k < 2; k++)
        EXPECT_NEAR(s.back()->pos[k], s[0]->pos[k], 1e-5);
      EXPECT_NEAR(s.back()->pos[2], s[0]->pos[2] + c.length, 1e-5);
      EXPECT_EQ(s.back()->normal[2], 0.0f) << "the tip's normal is zero";
      for (size_t i = 0; i < s.size(); i++)
        EXPECT_FLOAT_EQ(s[i]->vf[1], (float)i / (float)c.steps);
    }
    const int perStep = c.vertsPerPoly == 3 ? 2 : 1;
    EXPECT_EQ(f.seg->nPols, perStep * c.steps * (int)strands.size());
    EXPECT_EQ(f.ListPolys(), f.seg->nPols);
    EXPECT_EQ(f.ListVerts(), f.seg->nVrts);
    for (GeoPoly *p = f.seg->firstPoly; p; p = p->next)
      if (c.vertsPerPoly == 2) {
        ASSERT_EQ(p->v[1], p->v[2]) << "two-corner polygons repeat their second corner";
      }
    for (GeoVert *v = f.seg->firstVert; v; v = v->next) {
      if (!v->vf)
        continue;  // the former triangles' vertices: in the list, not in the strands' box
      for (int k = 0; k < 3; k++) {
        ASSERT_GE(v->pos[k], f.seg->box[k]);
        ASSERT_LE(v->pos[k], f.seg->box[3 + k]);
      }
    }
  }
}

// Least-squares circle of each strand's points on the plane z = const: its radius.
const char *const kCircles = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(v[0]); pts = v[1:].reshape(-1, n, 3)
out = []
for s in pts:
    x, y = s[:, 0], s[:, 1]
    A = np.c_[2 * x, 2 * y, np.ones(len(x))]
    c, *_ = np.linalg.lstsq(A, x * x + y * y, rcond=None)
    r = np.sqrt(c[2] + c[0] ** 2 + c[1] ** 2)
    out.append(np.abs(np.hypot(x - c[0], y - c[1]) - r).max())
    out.append(r)
print(*out)
)";

TEST(FurGrowStrand, CurledStrandsWindOnCirclesOfTheCurlRadius) {
  // curls (radius 0.1 x length x min(curls, 1)), length, longest length (five steps each)
  const struct {
    float curls, length, maxLength;
  } cases[] = {{0.5f, 1.0f, 2.0f}, {1.5f, 0.6f, 1.2f}};
  GradStack *one = nullptr;
  ASSERT_EQ(Catch([&] {
              one = GradStackCreate();
              GradStackAddLinear(one, nullptr, 0.0, 1.0);
            }),
            0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.curls);
    Fur f;
    f.spec.curls = c.curls, f.spec.lengthValue = f.spec.length = c.length, f.spec.curlProfile = one;
    f.spec.maxLength = c.maxLength;
    f.spec.density = 0.05f;
    f.Grid(40, 1.0f);
    ASSERT_EQ(f.Grow(), 0);
    auto strands = f.Strands();
    ASSERT_GT(strands.size(), 0u);
    std::string in = std::to_string(strands[0].size());
    for (const auto &s : strands) {
      ASSERT_EQ(s.size(), strands[0].size());
      for (GeoVert *v : s)
        for (int k = 0; k < 3; k++)
          in += " " + std::to_string((double)v->pos[k]);
    }
    std::vector<double> r = RunPythonOracle(kCircles, in + "\n");
    ASSERT_EQ(r.size(), 2 * strands.size());
    const double want = 0.1 * c.length * fmin(c.curls, 1.0);
    for (size_t i = 0; i < strands.size(); i++) {
      EXPECT_LT(r[2 * i], 1e-4) << "off the circle";
      EXPECT_NEAR(r[2 * i + 1], want, 1e-4);
    }
  }
  GradStackRelease(one);
}

// A profile that is v all along the strand.
GradStack *Constant(double v) {
  GradStack *g = nullptr;
  EXPECT_EQ(Catch([&] {
              g = GradStackCreate();
              GradStackAddLinear(g, nullptr, 0.0, v);
            }),
            0);
  return g;
}

TEST(FurGrowStrand, ShapingSettingsBendStrandsMoreAtTheirLargerValueAndKeepEveryStep) {
  // Every step keeps the length h = L / N (each shaping step renormalises); the tips leave
  // the straight line root + L n, farther at the setting's larger value.
  enum { kFrizz, kKink, kFlex, kJitter, kBend, kDirection };
  const struct {
    const char *name;
    int kind;
  } settings[] = {{"frizz", kFrizz},       {"kink", kKink}, {"flex", kFlex}, {"growth jitter", kJitter},
                  {"bend", kBend}, {"direction jitter", kDirection}};
  for (const auto &c : settings) {
    SCOPED_TRACE(c.name);
    double deviation[2];
    for (int at = 0; at < 2; at++) {
      const float v = at ? 0.6f : 0.2f;
      Fur f;
      GradStack *profile = Constant(v), *one = Constant(1.0);
      FurSpec &p = f.spec;
      p.density = 1.0f;
      switch (c.kind) {
      case kFrizz: p.frizz = v, p.frizzProfile = profile; break;
      case kKink: p.kinkProfile = profile; break;
      case kFlex: p.flex = v, p.flexProfile = one; break;
      case kJitter: p.growthJitter = v, p.jitterProfile = one; break;
      case kBend: p.bend = v; break;
      case kDirection: p.directionJitter = v; break;
      }
      f.Grid(20, 0.3f);
      ASSERT_EQ(f.Grow(), 0);
      auto strands = f.Strands();
      ASSERT_GT(strands.size(), 20u);
      double sum = 0.0;
      for (const auto &st : strands) {
        ASSERT_EQ(st.size(), 6u);
        const float h = p.lengthValue / 5.0f;
        for (size_t i = 1; i < st.size(); i++) {
          const float *a = st[i - 1]->pos, *b = st[i]->pos;
          const float d = sqrtf((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                                (b[2] - a[2]) * (b[2] - a[2]));
          ASSERT_NEAR(d, h, 1e-4) << "step " << i;
        }
        const float *r = st[0]->pos, *t = st.back()->pos;
        sum += sqrt(pow(t[0] - r[0], 2) + pow(t[1] - r[1], 2) + pow(t[2] - r[2] - p.lengthValue, 2));
      }
      deviation[at] = sum / (double)strands.size();
      GradStackRelease(profile);
      GradStackRelease(one);
    }
    EXPECT_GT(deviation[0], 1e-3) << "the smaller value already bends";
    EXPECT_GT(deviation[1], deviation[0] * 1.2) << "the larger bends more";
  }
}

TEST(FurGrowStrand, LevelOfDetailThinsDistantStrandsAndShortensTheirSteps) {
  // The camera 50 above: a pixel footprint of 0.002 x distance x lodScale against the
  // spacing 0.1 keeps a strand with the probability q = 0.1 / footprint; without fade the
  // steps shrink to about a footprint (5 steps of 0.2 become 5 / (footprint / 0.2), at
  // least 2), with fade they stay and the thinned strands record their fade.
  auto roots = [](float scale, int32_t enable, int32_t fade, std::vector<int> *steps,
                  std::vector<float> *fades) {
    Fur f;
    f.frame->pixelAngle = 0.002f;
    f.frame->cameraPos[0][0] = 20.0, f.frame->cameraPos[0][1] = 10.0;
    f.spec.lodEnable = enable, f.spec.lodFade = fade, f.spec.lodScale = scale, f.spec.density = 2.0f;
    f.Grid(400, 0.2f);
    EXPECT_EQ(f.Grow(), 0);
    std::vector<std::array<float, 3>> out;
    for (const auto &st : f.Strands()) {
      out.push_back({st[0]->pos[0], st[0]->pos[1], st[0]->pos[2]});
      steps->push_back((int)st.size() - 1);
      fades->push_back(st[0]->vf[4]);
    }
    return out;
  };
  std::vector<int> steps;
  std::vector<float> fades;
  const auto all = roots(0.0f, 0, 0, &steps, &fades);
  ASSERT_GT(all.size(), 1000u);
  const struct {
    float scale;
    int32_t fade;
  } cases[] = {{2.0f, 0}, {4.0f, 0}, {4.0f, 1}};
  std::vector<std::array<float, 3>> half;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scale);
    steps.clear(), fades.clear();
    const auto kept = roots(c.scale, 1, c.fade, &steps, &fades);
    // Each root's footprint from its own distance to the camera.
    auto footprint = [&](const std::array<float, 3> &r) {
      const double d = sqrt(pow(r[0] - 20.0, 2) + pow(r[1] - 10.0, 2) + pow(r[2] - 50.0, 2));
      return 0.002 * d * c.scale;
    };
    double want = 0.0, var = 0.0;
    for (const auto &r : all) {
      const double q = fmin(1.0, 0.1 / footprint(r));
      want += q, var += q * (1.0 - q);
    }
    EXPECT_LT(fabs((double)kept.size() - want), 4.0 * sqrt(var)) << kept.size() << " of " << want;
    for (size_t i = 0; i < kept.size(); i++) {
      const double pix = footprint(kept[i]);
      const int n = c.fade || pix <= 0.2 ? 5 : (int)fmax(2.0, (double)lround(5.0 / (pix / 0.2)));
      ASSERT_EQ(steps[i], n) << pix;
    }
    float most = 0.0f;
    for (float v : fades)
      most = fmaxf(most, v);
    EXPECT_EQ(most > 0.0f, c.fade == 1) << "fade values only with fade";
    if (c.scale == 2.0f && !c.fade) {
      half = kept;
    } else if (!c.fade) {
      for (const auto &r : kept)  // the same draw decides: a strand kept at q is kept above q
        ASSERT_NE(std::find(half.begin(), half.end(), r), half.end());
    }
  }
}

TEST(GeoSegmentGenerateFur, NothingToGrowLeavesTheSegmentAsTheCaseSays) {
  // what is changed; whether polygons remain; whether the segment is furred
  struct Case {
    const char *name;
    int kind;
    bool polygonsKept;
  } cases[] = {{"a density that is not a number", 0, false},
               {"a negative density", 1, false},
               {"grow off", 2, false},
               {"a length below a thousandth of the spacing", 3, false},
               {"spacing 0", 4, false},
               {"no fur on the surface", 5, true},
               {"curve pieces on an unguided surface", 6, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fur f;
    f.Grid(20, 1.0f);
    switch (c.kind) {
    case 0: f.spec.density = NAN; break;
    case 1: f.spec.density = -1.0f; break;
    case 2: f.spec.grow = 0; break;
    case 3: f.spec.lengthValue = 0.00009f; break;
    case 4: f.surface.furSpacing = 0.0f; break;
    case 5: f.surface.flags1 &= (uint8_t)~GEOf1_FUR; break;
    case 6: f.seg->firstPoly->v[2] = f.seg->firstPoly->v[0]; break;
    }
    ASSERT_EQ(f.Grow(), 0);
    EXPECT_TRUE(GeoSegFlags(f.seg) & GEOSf_FUR_DONE);
    EXPECT_EQ(f.Strands().size(), 0u);
    EXPECT_EQ(f.seg->nPols, c.polygonsKept ? 20 : 0);
    EXPECT_EQ(f.ListPolys(), f.seg->nPols);
    EXPECT_EQ(f.seg->nVrts, 60) << "the triangles' vertices stay";
    EXPECT_EQ(GeoCacheTryLock(), 1) << "the cache lock is free";
    GeoCacheUnlock();
  }
}

TEST(GeoSegmentGenerateFur, ViewCullingDropsTheFurOfTrianglesOutsideTheWidenedCone) {
  // camera height, view direction z, culling on: strands grown, the surface marked
  const struct {
    const char *name;
    double camZ;
    float viewZ;
    int32_t cull;
    bool grown, marked;
  } cases[] = {{"in front", 50.0, -1.0f, 1, true, false},
               {"behind the camera", 50.0, 1.0f, 1, false, true},
               {"behind, culling off", 50.0, 1.0f, 0, true, false},
               {"the camera inside the fur's sphere", 0.5, 1.0f, 1, true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fur f;
    f.spec.viewCull = c.cull, f.spec.density = 0.5f;
    f.frame->cameraPos[0][0] = f.frame->cameraPos[0][1] = 0.1;
    f.frame->cameraPos[0][2] = c.camZ;
    f.frame->viewForward[2] = c.viewZ;
    f.Grid(1, 0.3f);
    ASSERT_EQ(f.Grow(), 0);
    EXPECT_EQ(f.Strands().size() > 0, c.grown);
    EXPECT_EQ((f.surface.flags1 & GEOf1_VIEW_CULLED) != 0, c.marked);
    EXPECT_EQ(f.cache.viewDependent, c.marked ? 1 : 0);
    EXPECT_TRUE(GeoSegFlags(f.seg) & GEOSf_FUR_DONE);
  }
}

// Every vertex value of a segment's strands (the last made by default), as bits.
std::vector<uint32_t> Bits(const Fur &f, const GeoSegment *of = nullptr) {
  std::vector<uint32_t> out;
  for (GeoVert *v = (of ? of : f.seg)->firstVert; v; v = v->next) {
    uint32_t w[8];
    memcpy(w, v->pos, 12);
    memcpy(w + 3, v->normal, 12);
    memcpy(w + 6, &v->radius, 4);
    w[7] = v->owned;
    out.insert(out.end(), w, w + 8);
  }
  return out;
}

TEST(GeoSegmentGenerateFur, RegrowthAfterEvictionIsBitForBitAndAnAbortLeavesTheWorkToTheNextCall) {
  Fur f;
  f.spec.rootJitter = 0.4f, f.spec.directionJitter = 0.3f, f.spec.lengthJitter = 0.5f;
  f.spec.width = 0.2f;
  f.Grid(30, 1.0f);
  ASSERT_EQ(f.Grow(), 0);
  const std::vector<uint32_t> first = Bits(f);
  ASSERT_GT(f.Strands().size(), 10u);
  GeoSegmentEvict(f.seg);
  EXPECT_FALSE(GeoSegFlags(f.seg) & GEOSf_FUR_DONE);
  free(f.seg);
  f.seg = nullptr;
  f.surface.nSegs = 0;
  f.Grid(30, 1.0f);
  // A render abort: nothing is done and the flag stays clear.
  int32_t abortWord = 1;
  f.cache.abortFlag = &abortWord;
  ASSERT_EQ(f.Grow(), 0);
  EXPECT_FALSE(GeoSegFlags(f.seg) & GEOSf_FUR_DONE);
  EXPECT_EQ(f.seg->nPols, 30);
  abortWord = 0;
  // An abort raised halfway through the strands: the segment is given back, not furred.
  f.spec.abortWord = &abortWord, f.spec.abortAt = f.spec.calls + 200;
  const int32_t before = f.surface.nVrts;  // the hand-built triangles were never counted in
  ASSERT_EQ(f.Grow(), 0);
  EXPECT_FALSE(GeoSegFlags(f.seg) & GEOSf_FUR_DONE);
  EXPECT_EQ(f.seg->firstVert, nullptr);
  EXPECT_EQ(f.seg->firstPoly, nullptr);
  EXPECT_EQ(f.surface.nVrts, before - 90) << "eviction takes what the segment held, no strand";
  abortWord = 0;
  f.spec.abortWord = nullptr;
  free(f.seg);
  f.seg = nullptr;
  f.surface.nSegs = 0;
  f.Grid(30, 1.0f);
  ASSERT_EQ(f.Grow(), 0);
  EXPECT_EQ(Bits(f), first);
  // The seed changes the strands.
  Fur g;
  g.spec = f.spec;
  g.surface.furSeed = 8;
  g.Grid(30, 1.0f);
  ASSERT_EQ(g.Grow(), 0);
  EXPECT_NE(Bits(g), first);
}

TEST(GeoSegmentGenerateFur, AllocationFailuresEvictTheSegmentAndLeaveNothingBehind) {
  // A growth takes sample types from the records the sample-vector unit keeps for reuse, their
  // packet lists as grown; one growth first grows them, so the sweep counts only what a growth
  // takes for itself, whichever case ran before.
  {
    Fur warm;
    warm.Grid(6, 1.0f);
    ASSERT_EQ(warm.Grow(), 0);
  }
  Fur f;
  f.spec.density = 0.2f;
  struct Ctx {
    Fur *f;
  } ctx = {&f};
  // Whatever a run made goes back: the segment, its pool blocks, the slot's blocks.
  auto cleanup = [](Fur *f) {
    if (f->seg) {
      GeoSegmentEvict(f->seg);
      free(f->seg);
      f->seg = nullptr;
      f->surface.segments = nullptr;
      f->surface.nSegs = 0;
    }
    BZClear(f->surface.refPool);
    BZClear(f->surface.vfPool);
    BZClear(f->surface.featurePool);
    GeoSlotFreeBlocks(&f->cache.sharedSlot);
  };
  static void (*clean)(Fur *) = cleanup;
  auto op = [](void *p) {
    Fur *f = ((Ctx *)p)->f;
    if (CKPT_BEGIN()) {
      EXPECT_FALSE(f->seg && (GeoSegFlags(f->seg) & GEOSf_FUR_DONE)) << "a failed growth is not done";
      EXPECT_EQ(GeoCacheTryLock(), 1);
      GeoCacheUnlock();
      clean(f);
      CkptPropagate();
      return;
    }
    f->Grid(6, 1.0f);
    GeoSegmentGenerateFur(f->seg, &f->surface, 0);
    EXPECT_TRUE(GeoSegFlags(f->seg) & GEOSf_FUR_DONE);
    clean(f);
    CkptEnd();
  };
  // A strand that fails is given up alone (its root's callback takes the failure), so a
  // run ends either furred or out of memory, never with anything left allocated.
  int64_t allowed = 0;
  for (; allowed < 5000; allowed++) {
    FaultRun run = RunWithAllocationBudget(op, &ctx, allowed);
    ASSERT_EQ(run.counts.liveBytes, 0) << allowed;
    ASSERT_TRUE(run.code == 0 || run.code == KXe_OUTOFMEMORY) << allowed;
    if (run.counts.injected == 0)
      break;
  }
  EXPECT_GT(allowed, 3);
  EXPECT_LT(allowed, 5000);
}

TEST(FurGrowStrand, StrandsStayWithinTheReachTheSurfaceBoundGrowsBy) {
  // Root jitter (its offset counts twice), root offset, curls and width, on ribbons and on
  // two-corner strands: every vertex (with its radius on strands) lies within the bound
  // L + 2 sqrt 3 x jitter x spacing + |offset| + 0.1 L min(curls, 1) + width of its triangle.
  GradStack *one = nullptr;
  ASSERT_EQ(Catch([&] {
              one = GradStackCreate();
              GradStackAddLinear(one, nullptr, 0.0, 1.0);
            }),
            0);
  for (uint16_t vpp : {3, 2}) {
    SCOPED_TRACE(vpp);
    Fur f;
    f.spec.rootJitter = 1.0f, f.spec.curls = 0.8f, f.spec.width = 0.3f, f.spec.directionJitter = 0.5f;
    f.spec.curlProfile = one, f.spec.density = 1.0f;
    FurSpec &p = f.spec;
    const float offset = 0.0f, L = p.lengthValue;
    const float bound = L + 2.0f * sqrtf(3.0f) * p.rootJitter * p.spacing + fabsf(offset) +
                        0.1f * L * fminf(p.curls, 1.0f) + p.width * p.spacing;
    f.Grid(40, 0.2f, vpp);
    ASSERT_EQ(f.Grow(), 0);
    ASSERT_GT(f.Strands().size(), 10u);
    float most = 0.0f, x0 = 0.0f, y0 = 0.0f;
    for (GeoVert *v = f.seg->firstVert; v; v = v->next) {
      if (!v->vf)
        continue;
      if (v->owned & GEOVf_ROOT)  // the strand's triangle: the grid corner nearest its root
        x0 = roundf(v->pos[0] / 2.0f) * 2.0f, y0 = roundf(v->pos[1] / 2.0f) * 2.0f;
      const float r = vpp == 2 ? v->radius : 0.0f;
      // Distance beyond the triangle's cell [x, x + 0.2] x [y, y + 0.2] x {0}.
      const float dx = fmaxf(fmaxf(x0 - v->pos[0], v->pos[0] - x0 - 0.2f), 0.0f);
      const float dy = fmaxf(fmaxf(y0 - v->pos[1], v->pos[1] - y0 - 0.2f), 0.0f);
      most = fmaxf(most, fmaxf(fmaxf(dx, dy), fabsf(v->pos[2])) + r);
    }
    EXPECT_LE(most, bound * (1.0f + 1e-5f));
    EXPECT_GT(most, L) << "the jitter and curl reach out beyond the length";
  }
  GradStackRelease(one);
}

TEST(GeoSegmentGenerateFur, EightThreadsGrowEverySegmentOnceAsOneThreadDoes) {
  const int kSegments = 100;
  Fur one, many;
  for (Fur *f : {&one, &many}) {
    f->spec.rootJitter = 0.3f;
    for (int i = 0; i < kSegments; i++)
      f->Grid(4, 0.5f, 3, true, 4 * i);
  }
  auto grow = [](Fur *f, int32_t thread) {
    for (GeoSegment *g = (GeoSegment *)f->surface.segments; g; g = g->next)
      if (!(GeoSegFlags(g) & GEOSf_FUR_DONE))
        GeoSegmentGenerateFur(g, &f->surface, thread);
  };
  ASSERT_EQ(Catch([&] { grow(&one, 0); }), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int32_t t = 0; t < 8; t++)
    threads.push_back(EngineThread([&, t] {
      if (Catch([&] { grow(&many, t); }) != 0)
        failed++;
    }));
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(many.spec.calls, one.spec.calls) << "each segment furred once";
  EXPECT_EQ(many.surface.nVrts, one.surface.nVrts);
  EXPECT_EQ(many.cache.nPols, one.cache.nPols);
  const GeoSegment *a = (GeoSegment *)one.surface.segments, *b = (GeoSegment *)many.surface.segments;
  for (; a && b; a = a->next, b = b->next) {
    ASSERT_TRUE(GeoSegFlags(b) & GEOSf_FUR_DONE);
    ASSERT_EQ(Bits(many, b), Bits(one, a));
  }
}

TEST(GeoGuidesScatter, ClumpGuideCountsArePoissonWithTheSquaredClumpDensity) {
  // clump density, guide spacing, legs: mean a x clumpDensity^2 / spacing^2, a = l^2 / 2
  const struct {
    float clumpDensity, guideSpacing, legs;
  } cases[] = {{4.0f, 0.5f, 0.35f}, {3.0f, 0.3f, 0.2f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.clumpDensity);
    Fur f;
    f.spec.clumpDensity = c.clumpDensity, f.spec.maxSegments = 0, f.spec.lengthValue = 0.3f;
    f.surface.guideSpacing = c.guideSpacing;
    f.Grid(1000, c.legs);
    const int nPols = f.seg->nPols, nVrts = f.seg->nVrts;
    ASSERT_EQ(Catch([&] {
                GeoCacheLock();
                GeoSurfacePrepareFurGuides(&f.surface);
                GeoCacheUnlock();
              }),
              0);
    GeoGuideSet *set = f.surface.guides;
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->flags & GEO_GUIDES_COMPLETE);
    EXPECT_EQ(set->source, nullptr);
    EXPECT_GE(set->capacity, set->count);
    std::vector<std::array<float, 3>> roots;
    for (int32_t i = 0; i < set->count; i++) {
      GeoVert *r = set->roots[i];
      roots.push_back({r->pos[0], r->pos[1], r->pos[2]});
      // Root, then the strand generator's chain of one step: no polygons.
      int n = 0;
      for (GeoVert *v = r; v; v = v->next)
        n++;
      ASSERT_EQ(n, 3);
      EXPECT_NEAR(r->next->next->pos[2], r->pos[2] + 0.3f, 1e-5);
    }
    std::vector<double> o = PoissonOracle(0.5 * c.legs * c.legs * c.clumpDensity * c.clumpDensity /
                                              (c.guideSpacing * c.guideSpacing),
                                          CountPerCell(roots, 1000));
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0], 1.0) << "mean " << o[3];
    EXPECT_EQ(o[1], 1.0) << "dispersion " << o[4];
    EXPECT_EQ(f.seg->nPols, nPols) << "guides make no polygons";
    EXPECT_EQ(f.seg->nVrts, nVrts) << "nor segment vertices";
    // Found through the octree by the surface's own lookup; a second scatter adds none.
    EXPECT_EQ(GeoSurfaceFindGuides(&f.surface, 0), set);
    const int32_t count = set->count;
    GeoFurContext ctx;
    memset(&ctx, 0, sizeof ctx);
    GeoGuidesScatter(&ctx, &f.surface);
    EXPECT_EQ(set->count, count);
  }
}

// A guide of two vertices from root r along d (measured: length |d|, arc 0 and 1).
GeoVert *TwoPointGuide(Fur *f, const float r[3], const float d[3]) {
  double v[12] = {r[0], r[1], r[2], r[0], r[1], r[2], d[0], d[1], d[2], 0, 0, 0};
  GeoVert *root = GeoGuideAddRoot(&f->surface, v);
  GeoVert *tip = GeoVertAlloc(&f->cache);
  tip->ref = tip->pos;
  tip->motion = gZero;
  for (int k = 0; k < 3; k++)
    tip->pos[k] = r[k] + d[k];
  tip->vf = (float *)BZAlloc(f->surface.vfPool);
  tip->owned |= GEOVf_VF;
  tip->vf[1] = 1.0f;
  root->next = tip;
  const float len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  root->vf[0] = len;
  if (len > f->surface.guides->maxGuideLength)
    f->surface.guides->maxGuideLength = len;
  return root;
}

TEST(FurFindGuides, ModesWeighTheNearestGuidesAsTheirDistancesSay) {
  Fur f;
  for (int k = 0; k < 3; k++)
    f.surface.worldBox[k] = -10.0f, f.surface.worldBox[3 + k] = 10.0f;
  ASSERT_EQ(Catch([&] {
              f.surface.guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
              const float up[3] = {0, 0, 1}, a[3] = {1, 0, 0}, b[3] = {-3, 0, 0};
              TwoPointGuide(&f, a, up);
              TwoPointGuide(&f, b, up);
            }),
            0);
  f.surface.guides->flags |= GEO_GUIDES_COMPLETE;
  GeoVert root;
  memset(&root, 0, sizeof root);
  root.ref = root.pos;
  GeoFurContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.surface = &f.surface;
  ctx.guides = f.surface.guides;
  FurParms P;
  SVPktParticle ps;
  // mode, guides followed, stop, weights, length after (from 1)
  const struct {
    int32_t mode;
    float clumps, guideRange;
    int32_t followed, stop;
    float w0, w1, length;
  } cases[] = {
      {4, 0, 0, 2, 0, 0.75f, 0.25f, 1.0f},   // inverse-distance weights of distances 1 and 3
      {2, 0, 0, 0, 0, 0.75f, 0.25f, 1.0f},   // direction only
      {3, 0, 0, 0, 0, 0.75f, 0.25f, 0.5f},   // length x sum of weight x relative length x 0.5
      {5, 0, 0.5f, 0, 1, 0, 0, 1.0f},        // nothing in range, no vector source: stop
      {5, 0, 2.0f, 1, 0, 1.0f, 0, 0.5f},     // one guide at 1 of range 2: weight 1, its length
      {0, 0, 0, 0, 0, 0, 0, 1.0f},           // clump modes without clumps find nothing
      {1, 1.0f, 0, 1, 0, 1.0f, 0, 1.0f},     // the nearest clump guide within range
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    memset(&P, 0, sizeof P);
    memset(&ps, 0, sizeof ps);
    ps.ptVectorA[1] = 1.0f;
    P.guideMode = c.mode, P.clumps = c.clumps, P.clumpRange = 2.0f, P.guideRange = c.guideRange;
    P.guideLength = 0.5f, P.length = 1.0f, P.lengthValue = 1.0f;
    FurGuideState gs;
    memset(&gs, 0, sizeof gs);
    float L = 1.0f;
    int32_t stop = -1, guided = -1;
    const int32_t n = FurFindGuides(&ctx, &gs, &P, &ps, &root, &L, &stop, &guided);
    EXPECT_EQ(n, c.followed);
    EXPECT_EQ(stop, c.stop);
    if (c.w0 > 0.0f) {
      EXPECT_NEAR(gs.weight[0], c.w0, 1e-6);
      EXPECT_NEAR(gs.weight[1], c.w1, 1e-6);
      EXPECT_EQ(gs.guide[0], f.surface.guides->roots[0]) << "the nearest first";
    }
    EXPECT_NEAR(L, c.length, 1e-6);
    if (c.mode == 2) {
      EXPECT_NEAR(ps.ptVectorA[2], 1.0f, 1e-6) << "turned toward the guides";
    }
  }
  // Range 0 with a guide root at the strand root's own position: finite weights.
  root.pos[0] = 1.0f;
  memset(&P, 0, sizeof P);
  P.guideMode = 5, P.guideLength = 1.0f, P.length = 1.0f, P.lengthValue = 1.0f;
  FurGuideState gs;
  memset(&gs, 0, sizeof gs);
  float L = 1.0f;
  int32_t stop = 0, guided = 0;
  EXPECT_EQ(FurFindGuides(&ctx, &gs, &P, &ps, &root, &L, &stop, &guided), 1);
  EXPECT_EQ(gs.weight[0], 1.0f);
  EXPECT_TRUE(isfinite(L));
  // Blending: a guide turned away beyond the angle is dropped, the best keeps the whole weight.
  gs.count = 2;
  gs.guide[1] = f.surface.guides->roots[1];
  gs.weight[0] = 0.75f, gs.weight[1] = 0.25f;
  const float dirs[2][3] = {{0, 0, 1}, {1, 0, 0}};
  memcpy(gs.guideDir, dirs, sizeof dirs);
  P.guideAngle = 0.5f, P.guideBlend = 1.0f;
  const float D[3] = {0, 0, 1};
  FurBlendGuides(&gs, &P, D);
  EXPECT_EQ(gs.best, 0);
  EXPECT_NEAR(gs.weight[0], 1.0f, 1e-6);
  EXPECT_EQ(gs.weight[1], 0.0f);
}

TEST(FurFollowGuides, StrandsBendTowardTheGuideTheyFollowOrClumpTo) {
  // A guide from (0.5, 0.5, 0) leaning toward +x; strands grown on the triangles around it
  // end nearer its tip when they follow it (mode 4) or clump to it (mode 0) than free ones.
  GradStack *one = nullptr;
  ASSERT_EQ(Catch([&] {
              one = GradStackCreate();
              GradStackAddLinear(one, nullptr, 0.0, 1.0);
            }),
            0);
  const float g0[3] = {0.5f, 0.5f, 0.0f}, d[3] = {0.8f, 0.0f, 0.6f};
  auto tipDistance = [&](int32_t mode, float clumps, bool guides) {
    Fur f;
    for (int k = 0; k < 3; k++)
      f.surface.worldBox[k] = -5.0f, f.surface.worldBox[3 + k] = 5.0f;
    f.spec.guideMode = mode, f.spec.clumps = clumps, f.spec.clumpRange = 1.0f, f.spec.guideLength = 1.0f;
    f.spec.clumpProfile = one, f.spec.density = 2.0f;
    if (guides) {
      EXPECT_EQ(Catch([&] {
                  f.surface.guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
                  TwoPointGuide(&f, g0, d);
                }),
                0);
      f.surface.guides->flags |= GEO_GUIDES_COMPLETE;
      f.surface.flags3 |= GEOf3_GUIDED;
    }
    f.Grid(1, 1.0f);
    EXPECT_EQ(f.Grow(), 0);
    double sum = 0.0;
    auto strands = f.Strands();
    for (const auto &st : strands) {
      const float *t = st.back()->pos;
      sum += sqrt(pow(t[0] - g0[0] - d[0], 2) + pow(t[1] - g0[1] - d[1], 2) + pow(t[2] - g0[2] - d[2], 2));
    }
    EXPECT_GT(strands.size(), 20u);
    return sum / (double)strands.size();
  };
  const double free = tipDistance(4, 0.0f, false);
  const struct {
    const char *name;
    int32_t mode;
    float clumps;
  } cases[] = {{"following", 4, 0.0f}, {"clumping", 0, 1.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(tipDistance(c.mode, c.clumps, true), 0.8 * free);
  }
  GradStackRelease(one);
}

TEST(GeoGuidesFromCurves, PiecesChainAtEqualReferencesAndTrianglesSplitThem) {
  Fur f;
  // Vertices: a, b, b2 (b's reference, another record), c, then a triangle's three, d, e.
  const float pts[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 1, 2}, {5, 0, 0},
                           {6, 0, 0}, {5, 1, 0}, {3, 3, 0}};
  const float e[3] = {3, 3, 2};
  f.Grid(0, 1.0f, 2);
  std::vector<GeoVert *> v;
  ASSERT_EQ(Catch([&] {
              for (int i = 0; i < 9; i++) {
                GeoVert *x = GeoVertAlloc(&f.cache);
                memcpy(x->pos, i < 8 ? pts[i] : e, 12);
                x->ref = x->pos;
                x->motion = gZero;
                x->normal[2] = 1.0f;
                v.push_back(x);
              }
              const int polys[4][3] = {{0, 1, 0}, {2, 3, 2}, {4, 5, 6}, {7, 8, 7}};
              GeoPoly *last = nullptr;
              for (const auto &q : polys) {
                GeoPoly *p = GeoPolyAlloc(&f.cache);
                for (int k = 0; k < 3; k++)
                  p->v[k] = v[q[k]];
                (last ? last->next : f.seg->firstPoly) = p;
                last = p;
              }
              f.surface.guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
              GeoGuidesFromCurves(f.seg, &f.surface);
            }),
            0);
  GeoGuideSet *set = f.surface.guides;
  ASSERT_EQ(set->count, 2);
  std::vector<int> lengths;
  for (int i = 0; i < 2; i++) {
    int n = 0;
    for (GeoVert *x = set->roots[i]; x; x = x->next)
      n++;
    lengths.push_back(n);
  }
  EXPECT_EQ(lengths, (std::vector<int>{3, 2}));
  GeoVert *r = set->roots[1], *t = r->next;
  for (GeoVert *x : {r, t}) {
    EXPECT_FLOAT_EQ(x->normal[2], 1.0f) << "from the root to the tip";
    EXPECT_FLOAT_EQ(x->normal[0], 0.0f);
  }
  // The vertices of the segment stay the segment's; the pieces were only read.
  for (GeoVert *x : v)
    GeoVertRelease(&f.cache, &f.surface, x);
}

// Nearest point of every query among the points (cKDTree), as an index.
const char *const kNearest = R"(
import sys, numpy as np
from scipy.spatial import cKDTree
v = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(v[0]); pts = v[1:1 + 3 * n].reshape(-1, 3)
m = int(v[1 + 3 * n]); q = v[2 + 3 * n:].reshape(-1, 3)
print(*cKDTree(pts).query(q)[1])
)";

TEST(GeoGuidesAnchor, EveryGuideLandsOnTheNearestFurredVertexAndIsMeasured) {
  Fur guide, furred;
  static int bin;
  guide.surface.meshBin = furred.surface.meshBin = reinterpret_cast<MeshBin *>(&bin);
  furred.Grid(60, 1.0f);  // 180 vertices on z = 0
  for (int k = 0; k < 3; k++)
    furred.seg->box[k] = -1.0f, furred.seg->box[3 + k] = 100.0f;
  OrdAppend(&guide.cache.surfaces, &guide.surface);
  OrdAppend(&guide.cache.surfaces, &furred.surface);
  furred.surface.cache = &guide.cache;  // one cache; its records stay in its own slot
  std::vector<double> roots;
  ASSERT_EQ(Catch([&] {
              guide.surface.guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
              for (int i = 0; i < 25; i++) {
                const float r[3] = {(float)((i * 37) % 80) * 0.97f, (float)((i * 11) % 7) * 0.61f, 0.0f};
                const float d[3] = {0.0f, 0.0f, 0.5f + 0.02f * (float)i};
                TwoPointGuide(&guide, r, d);
                roots.insert(roots.end(), {r[0], r[1], r[2]});
              }
              GeoGuidesAnchor(&guide.surface, nullptr, nullptr);
            }),
            0);
  furred.surface.cache = &furred.cache;
  std::vector<double> pts;
  for (GeoVert *v = furred.seg->firstVert; v; v = v->next)
    pts.insert(pts.end(), {v->pos[0], v->pos[1], v->pos[2]});
  std::string in = std::to_string(pts.size() / 3);
  for (double x : pts)
    in += " " + std::to_string(x);
  in += " " + std::to_string(roots.size() / 3);
  for (double x : roots)
    in += " " + std::to_string(x);
  std::vector<double> idx = RunPythonOracle(kNearest, in + "\n");
  GeoGuideSet *set = guide.surface.guides;
  ASSERT_EQ(idx.size(), (size_t)set->count);
  EXPECT_TRUE(set->flags & GEO_GUIDES_ANCHORED);
  for (int32_t i = 0; i < set->count; i++) {
    GeoVert *r = set->roots[i];
    const double *want = &pts[3 * (size_t)idx[i]];
    for (int k = 0; k < 3; k++)
      EXPECT_FLOAT_EQ(r->pos[k], (float)want[k]) << i;
    EXPECT_FLOAT_EQ(r->vf[0], 0.5f + 0.02f * (float)i) << "length";
    EXPECT_EQ(r->vf[1], 0.0f);
    EXPECT_EQ(r->next->vf[1], 1.0f);
    EXPECT_FLOAT_EQ(r->next->pos[2], r->pos[2] + r->vf[0]) << "moved with its root";
  }
  EXPECT_FLOAT_EQ(set->maxGuideLength, 0.5f + 0.02f * 24.0f);
  // Found again by reference position through the rebuilt octree.
  GeoFurContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.surface = &guide.surface;
  ctx.guides = set;
  ctx.searchRadius = 1e-3f;
  memcpy(ctx.searchPoint, set->roots[3]->pos, 12);
  const double box[6] = {ctx.searchPoint[0] - 1e-3, ctx.searchPoint[1] - 1e-3, -1e-3,
                         ctx.searchPoint[0] + 1e-3, ctx.searchPoint[1] + 1e-3, 1e-3};
  OctreeScanBBox(set->octree, box, FurGuideCandidate, &ctx);
  EXPECT_TRUE(ctx.bestGuide);
}

}  // namespace
