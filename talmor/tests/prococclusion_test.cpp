// The occlusion layer's evaluator on traced scenes: a point under an
// infinite plane against scipy's expectation of the free distance over the
// cosine hemisphere, at two heights and two distances, and in the crease of
// the plane and a wall against scipy's dblquad of it; an open sky, the
// first tone without a bucket; the per-thread record (a repeat traces
// nothing, Setup and a second layer trace again); the corner cache with
// no hit polygon and over a triangle (its corners measured once, a point
// inside their weighted sum), and the smoothing weights against
// numpy's cone formula.
#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <talmor/proc.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>

#include "../proc/procint.h"
#include "faultinject.h"
#include "girig.h"
#include "pyoracle.h"
#include "svectest.h"
#include "tracescene.h"

namespace {

int32_t Start() {
  return StartInOrder({{StartGiProgram, StopGiProgram},
                       {[] { return (int32_t)(ProcStartup() == 1); }, ProcShutdown}});
}
void Stop() {
  ProcShutdown();
  StopGiProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// The plane z = h over [-100, 100]^2, facing down; with a wall at x = a
// (above 0), the plane ends there and the wall x = a, facing -x, runs from
// below the origin up to the crease.
struct Ceiling {
  TraceScene scene{true};
  GiRig *rig = nullptr;
  explicit Ceiling(float h, float a = 0.0f) {
    std::vector<float> t;
    const float x1 = a > 0.0f ? a : 100.0f;
    const float c[4][3] = {{-100, -100, h}, {x1, -100, h}, {x1, 100, h}, {-100, 100, h}};
    const float w[4][3] = {{a, -100, -1}, {a, 100, -1}, {a, 100, h}, {a, -100, h}};
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int i : order)
      t.insert(t.end(), c[i], c[i] + 3);
    for (int i : order)
      if (a > 0.0f)
        t.insert(t.end(), w[i], w[i] + 3);
    const float inside[3] = {x1 + 1, 0, h + 1};
    EXPECT_EQ(Catch([&] {
                scene.AddSurface(t.data(), t.size() / 9, 8);
                scene.FaceNormals(inside);
                scene.Finish();
              }),
              0);
    rig = new GiRig(&scene);
    rig->Reset();
  }
  ~Ceiling() { delete rig; }
};

// Plain layer parameters: hemisphere, the shaping an identity, tones 0 / 1.
OcclusionData Params(int32_t rays, float dist, float spread) {
  OcclusionData d;
  memset(&d, 0, sizeof d);
  d.head.value1 = 0, d.head.value2 = 1, d.head.alpha1 = d.head.alpha2 = 1;
  d.head.bias = d.head.gain = d.head.gainComp = 0.5f;
  d.dist = dist, d.spread = spread, d.rays = rays, d.varScl = 1.0f;
  return d;
}

// Each layer is set up as a frame sets its layers up before evaluating them: that voids the
// thread's measurement record, which is keyed by the evaluator's address, so a layer made
// where an earlier case's layer lay never answers with that case's value.
struct Layer {
  XObject e = nullptr;
  explicit Layer(const OcclusionData &d) {
    EXPECT_EQ(Catch([&] { e = Proc_OcclusionMake(&d, nullptr); }), 0);
    if (e) {
      EXPECT_EQ(M()->Setup(e, 0), 0);
    }
  }
  ~Layer() {
    if (e)
      XObjectRelease(e);
  }
  const TextureEvalMethods *M() const { return (const TextureEvalMethods *)e->methods; }
  // The shaped occlusion (the mix t) at the level-0 sample of v.
  double Run(GV *v) {
    SVPktTxtrOutput *out = SVTxtrOutputPacket(v);
    memset(out, 0, sizeof *out);
    out->outAlpha0 = out->outAlpha1 = 1.0;
    M()->Evaluate(e, nullptr, v, 0);
    return out->outMix;
  }
};

// The sample's hit polygon: a triangle of the corners (normal up), equal weights.
struct Triangle {
  GeoVert corners[3];
  SVPktGeometry *g;
  Triangle(GV *v, const float at[3][3]) : g(SVGeometryPacket(v)) {
    memset(corners, 0, sizeof corners);
    for (int i = 0; i < 3; i++) {
      memcpy(corners[i].pos, at[i], sizeof at[i]);
      corners[i].normal[2] = 1.0f;
      g->vertices[i] = &corners[i], g->weights[i] = 1.0f / 3.0f;
    }
  }
};

}  // namespace

// Under a plane at height h with the whole hemisphere: o = 1 - E[min(h/mu, d)]/d, mu of
// density 2 mu, from scipy's quad; an open sky (h beyond d) gives 0.
TEST(OcclusionLayer, UnderAPlaneMatchesTheFreeDistanceExpectation) {
  const std::vector<double> o = RunPythonOracle(R"(
from scipy.integrate import quad
for h, d in ((0.1, 0.2), (0.05, 0.2), (0.1, 0.4)):
    e = quad(lambda mu: min(h / mu, d) * 2 * mu, 0, 1, points=[h / d])[0]
    print(1 - e / d)
)",
                                                "");
  ASSERT_EQ(o.size(), 3u);
  EXPECT_NEAR(o[0], 0.25, 1e-9);  // (1 - h/d)^2
  const struct {
    float h, d;
    double want;
  } cases[] = {{0.1f, 0.2f, o[0]}, {0.05f, 0.2f, o[1]}, {0.1f, 0.4f, o[2]}, {1.0f, 0.2f, 0.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "h " << c.h << " d " << c.d);
    Ceiling scene(c.h);
    Layer layer(Params(4096, c.d, (float)M_PI));
    EXPECT_NEAR(layer.Run(scene.rig->v()), c.want, 0.02 * c.want + 1e-6);
  }
}

// In the crease of the plane and a wall at distance a: o = 1 - E[min(t, d)]/d with t the
// nearer of h / cos(theta) and a / (sin(theta) cos(phi)) over the cosine hemisphere, from
// scipy's dblquad, for the directional type and for the up-axis type (the axis is the
// normal here), corner cache off and on.
TEST(OcclusionLayer, InACreaseMatchesTheFreeDistanceExpectation) {
  const std::vector<double> o = RunPythonOracle(R"(
from math import cos, sin, pi, inf
from scipy.integrate import dblquad
for h, a, d in ((0.1, 0.1, 0.2), (0.1, 0.05, 0.3)):
    def f(th, ph):
        ct, st, cp = cos(th), sin(th), cos(ph)
        t = h / ct if ct > 0 else inf
        if st * cp > 0:
            t = min(t, a / (st * cp))
        return min(t, d) * ct * st / pi
    e = dblquad(f, 0, 2 * pi, 0, pi / 2, epsabs=1e-8, epsrel=1e-6)[0]
    print(1 - e / d)
)",
                                                "");
  ASSERT_EQ(o.size(), 2u);
  const struct {
    float h, a, d;
    double want;
  } cases[] = {{0.1f, 0.1f, 0.2f, o[0]}, {0.1f, 0.05f, 0.3f, o[1]}};
  for (const auto &c : cases)
    for (int32_t type : {0, 1})
      for (int32_t cache : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "a " << c.a << " d " << c.d << " type " << type << " cache " << cache);
        Ceiling scene(c.h, c.a);
        scene.rig->rs->upAxis = 2;
        OcclusionData d = Params(4096, c.d, (float)M_PI);
        d.type = type, d.useCache = cache;
        Layer layer(d);
            EXPECT_NEAR(layer.Run(scene.rig->v()), c.want, 0.02 * c.want);
      }
}

// Without a bucket the occlusion is 1 (the first tone); a sample reached by the samplers' own
// rays, or too deep, writes nothing; an effect that never traces writes nothing.
TEST(OcclusionLayer, NoBucketShowsTheFirstToneAndReentryWritesNothing) {
  Ceiling scene(0.1f);
  GiRig &rig = *scene.rig;
  GV *v = rig.v();
  Layer layer(Params(64, 0.2f, (float)M_PI));
  SVPktRay *ray = SVRayPacket(v);
  const int32_t before = rig.b->numOcclusionRays;
  ray->rayFlags |= RAYf_OCCLUSION;
  EXPECT_EQ(layer.Run(v), 0.0);  // the prefilled mix
  EXPECT_EQ(SVTxtrOutputPacket(v)->outValue0, 0.0);
  rig.Reset();
  rig.b->rayDepth = 9;
  EXPECT_EQ(layer.Run(v), 0.0);
  EXPECT_EQ(rig.b->numOcclusionRays, before);
  rig.Reset();
  for (const char *effect : {"stencil", "RGBA", "displacement", "vectorDisplacement", "furLength", "subsurfaceAmt"})
    EXPECT_EQ(Proc_OcclusionSkips(effect), 1) << effect;
  for (const char *effect : {"diffColor", "stencils", "", "FUR"})
    EXPECT_EQ(Proc_OcclusionSkips(effect), 0) << effect;
  // A sample vector that belongs to no bucket.
  GVRef alone;
  ASSERT_EQ(Catch([&] { alone.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  EXPECT_EQ(layer.Run(alone.get()), 1.0);
  EXPECT_EQ(SVTxtrOutputPacket(alone.get())->outValue1, 0.0);  // value1: the first tone
}

// A repeat at the same point traces nothing; Setup voids the record; a second layer that
// differs only in useCache or spot traces for itself and keeps its own value.
TEST(OcclusionLayer, ThreadRecordAnswersRepeatsUntilSetup) {
  Ceiling scene(0.1f);
  GiRig &rig = *scene.rig;
  GV *v = rig.v();
  OcclusionData d = Params(256, 0.2f, (float)M_PI);
  Layer layer(d);
  int32_t n0 = rig.b->numOcclusionRays;
  const double first = layer.Run(v);
  const int32_t traced = rig.b->numOcclusionRays - n0;
  EXPECT_GT(traced, 0);
  n0 = rig.b->numOcclusionRays;
  EXPECT_EQ(layer.Run(v), first);
  EXPECT_EQ(rig.b->numOcclusionRays, n0);
  EXPECT_EQ(layer.M()->Setup(layer.e, 0), 0);
  layer.Run(v);
  EXPECT_EQ(rig.b->numOcclusionRays - n0, traced);
  // Smoothing over a spot with nothing cached leaves the value; the cache path traces too.
  d.useCache = 1, d.spot = 0.05f;
  Layer other(d);
  n0 = rig.b->numOcclusionRays;
  const double cached = other.Run(v);
  EXPECT_GT(rig.b->numOcclusionRays, n0);
  EXPECT_NEAR(cached, 0.25, 0.03);
  n0 = rig.b->numOcclusionRays;
  layer.Run(v);
  EXPECT_GT(rig.b->numOcclusionRays, n0);  // not the other layer's record
}

// The making of a layer voids every thread's record, as Setup does: a new layer may take the
// block of one released (the records know a layer by its block), and no record made for that
// one may answer it.  A repeat after a layer was made traces again.
TEST(OcclusionLayer, MakingALayerVoidsTheThreadsRecords) {
  Ceiling scene(0.1f);
  GiRig &rig = *scene.rig;
  GV *v = rig.v();
  const OcclusionData d = Params(256, 0.2f, (float)M_PI);
  Layer layer(d);
  int32_t n0 = rig.b->numOcclusionRays;
  EXPECT_NEAR(layer.Run(v), 0.25, 0.05);
  const int32_t traced = rig.b->numOcclusionRays - n0;
  EXPECT_GT(traced, 0);
  {  // made and released without the set-up a frame makes (which would void the records too)
    XObject made = nullptr;
    EXPECT_EQ(Catch([&] { made = Proc_OcclusionMake(&d, nullptr); }), 0);
    if (made)
      XObjectRelease(made);
  }
  n0 = rig.b->numOcclusionRays;
  EXPECT_NEAR(layer.Run(v), 0.25, 0.05);
  EXPECT_EQ(rig.b->numOcclusionRays - n0, traced);
}

// useCache over a triangle under the plane: each corner measured once under the plane (all at
// height h: the same closed form), the interpolation their weighted sum; a second sample on the
// triangle traces nothing; the sample's position and normal come back bit for bit.
TEST(OcclusionLayer, CornerCacheMeasuresEachCornerOnce) {
  Ceiling scene(0.1f);
  GiRig &rig = *scene.rig;
  GV *v = rig.v();
  const float at[3][3] = {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}};
  Triangle tri(v, at);
  SVPktGeometry *g = tri.g;
  OcclusionData d = Params(1024, 0.2f, (float)M_PI);
  d.useCache = 1;
  Layer layer(d);
  SVPktPosition *p = SVPositionPacket(v);
  p->wPos[0] = 0.1, p->wPos[1] = 0.1;
  const double pos[3] = {p->wPos[0], p->wPos[1], p->wPos[2]};
  float norm[3];
  memcpy(norm, SVSurfNormalPacket(v)->wNorm, sizeof norm);
  const double o = layer.Run(v);
  EXPECT_NEAR(o, 0.25, 0.02 * 0.25);
  EXPECT_EQ(memcmp(pos, p->wPos, sizeof pos), 0);
  EXPECT_EQ(memcmp(norm, SVSurfNormalPacket(v)->wNorm, sizeof norm), 0);
  EXPECT_EQ(layer.M()->Setup(layer.e, 0), 0);  // void the thread's record
  const int32_t n0 = rig.b->numOcclusionRays;
  g->weights[0] = 1.0f, g->weights[1] = g->weights[2] = 0.0f;
  p->wPos[0] = 0.2;
  const double corner = layer.Run(v);
  EXPECT_EQ(rig.b->numOcclusionRays, n0);  // the corners are cached
  EXPECT_NEAR(corner, 0.25, 0.02 * 0.25);
}

// Corners that differ (beside a wall): once measured, each corner reads back as it is and a
// point inside the triangle is their weighted sum, with no ray traced.
TEST(OcclusionLayer, CornerCacheInterpolatesTheCorners) {
  Ceiling scene(0.1f, 0.1f);
  GiRig &rig = *scene.rig;
  GV *v = rig.v();
  const float at[3][3] = {{-0.1f, 0, 0}, {0.06f, 0, 0}, {-0.1f, 0.1f, 0}};
  Triangle tri(v, at);
  SVPktGeometry *g = tri.g;
  OcclusionData d = Params(512, 0.2f, (float)M_PI);
  d.useCache = 1;
  Layer layer(d);
  SVPktPosition *p = SVPositionPacket(v);
  layer.Run(v);
  const int32_t n0 = rig.b->numOcclusionRays;
  auto runAt = [&](const float w[3]) {
    EXPECT_EQ(layer.M()->Setup(layer.e, 0), 0);  // void the thread's record
    for (int i = 0; i < 3; i++)
      g->weights[i] = w[i];
    for (int k = 0; k < 3; k++)
      p->wPos[k] = w[0] * at[0][k] + w[1] * at[1][k] + w[2] * at[2][k];
    return layer.Run(v);
  };
  double c[3];
  for (int i = 0; i < 3; i++) {
    const float w[3] = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
    c[i] = runAt(w);
  }
  EXPECT_GT(c[1], c[0] + 0.02);  // nearer the wall
  const float mixes[2][3] = {{0.2f, 0.3f, 0.5f}, {0.6f, 0.3f, 0.1f}};
  for (const float *w : mixes)
    EXPECT_NEAR(runAt(w), w[0] * c[0] + w[1] * c[1] + w[2] * c[2], 1e-5);
  EXPECT_EQ(rig.b->numOcclusionRays, n0);
}

// The smoothing weights: 1 - |p - origin| / spot inside spot, nothing at spot or beyond.
TEST(OcclusionLayer, GatherWeightsFollowTheCone) {
  const std::vector<double> o = RunPythonOracle(R"(
import numpy as np
origin = np.array([1.0, 2.0, 3.0]); spot = 0.5
pts = np.array([[1, 2, 3], [1.25, 2, 3], [1, 2.3, 3.4], [1.5, 2, 3], [2, 2, 3]], np.float32)
vals = np.array([0.2, 0.4, 0.8, 1.0, 1.0])
d = np.linalg.norm(pts - origin, axis=1)
w = np.where(d < spot, 1 - d / spot, 0)
print((0.5 + (w * vals).sum()) / (1 + w.sum()))
)",
                                                "");
  ASSERT_EQ(o.size(), 1u);
  OcclusionQuery q;
  memset(&q, 0, sizeof q);
  q.origin[0] = 1, q.origin[1] = 2, q.origin[2] = 3;
  q.sum = 0.5f, q.weight = 1.0f, q.spotSquared = 0.25f;
  const float pts[5][3] = {{1, 2, 3}, {1.25f, 2, 3}, {1, 2.3f, 3.4f}, {1.5f, 2, 3}, {2, 2, 3}};
  const float vals[5] = {0.2f, 0.4f, 0.8f, 1.0f, 1.0f};
  for (int i = 0; i < 5; i++)
    OcclusionGather(&q, pts[i], vals[i]);
  EXPECT_NEAR(q.sum / q.weight, o[0], 1e-6);
}
