// The shading kernels that work on a bucket, over a started render system:
// the bump of a surface sample and the per-layer normal update (bump and
// displacement slices of the test's own that write linear height fields,
// against numpy's normal of the tilted plane), environment shading (lookup
// directions against numpy's ray-sphere and ray-plane solution) and fog
// (numpy closed forms and scipy's quadrature of the height fog's density).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderSystem, StopRenderSystem, true);

// A slice of the test: a height field h = a x + b y (+ c for the first
// layer index only) over the object position, or (displacement) the
// vector (0, 0, h) with h the displacement amount.  Layer index i uses
// slopes scaled by (i + 1).  The radius query writes radius.
struct SliceData {
  double a = 0, b = 0, c = 0;
  float amplitude = 1.0f;
  float radius = 0.0f;
  bool displace = false;
  int calls = 0, radiusCalls = 0;
};

KxResult SliceEvaluate(XObject self, GV *sample) {
  SliceData *d = (SliceData *)((XCOMInstance *)self->instance)->data;
  SVPktBump *bump = SVBumpPacket(sample);
  if (bump->bumpExtraB) {
    d->radiusCalls++;
    bump->rndWidth = d->radius;
    return 0;
  }
  d->calls++;
  const double *o = SVPositionPacket(sample)->oPos;
  const double k = d->displace ? 1.0 : (double)(bump->bumpLayerLimit + 1);
  const double h = k * (d->a * o[0] + d->b * o[1]) + d->c;
  if (d->displace) {
    SVPktDisplace *disp = SVDisplace(sample);
    disp->dispVector[2] = (float)h;
    disp->dispHeight = (float)h;
  } else {
    bump->bumpScale = d->amplitude;
    bump->bumpAmp = (float)h;
  }
  return 0;
}

XCOMMethod gSliceMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)SliceEvaluate};

// A bucket made by hand: two depth vectors (the sample and a probe level),
// three bump records a depth, settings with bump layers on and the camera
// frame along x and y; a surface with the facet flag.  The sample lies near
// the origin: heights are single precision, and their differences over the
// facet's edges (a tenth of the footprint) give the slope.
struct BumpFixture {
  ObjectRef type;
  GVRef sample, probe;
  Bucket bucket;
  RenderSettings *settings;
  GeoSurface surface;
  SVPktBump records[2][3];
  SliceData bumpData, dispData;
  XObject bumpSlice = nullptr, dispSlice = nullptr;
  BumpFixture() {
    type = MakeType("sample", {{"sample.position", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                               {"sample.bump", 3}, {"sample.facet", 3}, {"displace", 3},
                               {"sample.parms", 3}, {"sample.parmsUT", 3}, {"sample.parmsGLTF", 3},
                               {"renderBucket", 3}});
    sample.reset(GVCreate("sample", type.get(), 0));
    probe.reset(GVCreate("sample", type.get(), 0));
    memset(&bucket, 0, sizeof bucket);
    memset(&surface, 0, sizeof surface);
    memset(records, 0, sizeof records);
    settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    settings->bumpOn = 1;
    settings->viewRight[0] = 1.0f;
    settings->viewUp[1] = 1.0f;
    bucket.settings = settings;
    bucket.depthVectors[0] = sample.get();
    bucket.depthVectors[1] = probe.get();
    bucket.bumpRecordCount = 3;
    bucket.bumpRecords[0] = records[0];
    bucket.bumpRecords[1] = records[1];
    surface.frame = settings;
    surface.flags3 = GEOf3_FACET;
    EXPECT_EQ(Catch([&] { SVSetBucket(sample.get(), &bucket); }), 0);
    SVPktPosition *pos = SVPositionPacket(sample.get());
    pos->wPos[0] = 0.02, pos->wPos[1] = -0.01, pos->wPos[2] = 0.005;
    memcpy(pos->oPos, pos->wPos, sizeof pos->oPos);
    memcpy(pos->uPos, pos->wPos, sizeof pos->uPos);
    pos->spot = 0.01f;
    SVPktSurfNormal *n = SVSurfNormalPacket(sample.get());
    n->gNorm[2] = n->wNorm0[2] = n->wNorm[2] = 1.0f;
    SVRayPacket(sample.get())->importance = 1.0f;
    bumpSlice = MakeSlice("shadebucket.bump", gSliceMethods, &bumpData);
    dispData.displace = true;
    dispSlice = MakeSlice("shadebucket.bump", gSliceMethods, &dispData);
  }
  ~BumpFixture() {
    XObjectRelease(bumpSlice);
    XObjectRelease(dispSlice);
    for (int d = 0; d < 2; d++)
      BucketFreeOutputMasks(&bucket.outputMasks[d]);
    free(settings);
  }
  SVPktBump *bump() { return SVBumpPacket(sample.get()); }
  SVPktSurfNormal *normal() { return SVSurfNormalPacket(sample.get()); }
};

// numpy's unit normal of the plane z = A (a x + b y) after the rotation R
// (rows of nine numbers: A, a, b, R), one normal a row.
std::vector<double> TiltedNormals(const std::vector<std::vector<double>> &rows) {
  std::string input;
  for (const std::vector<double> &r : rows)
    AppendNumbers(&input, r.data(), r.size());
  return RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 12)\n"
      "n = np.stack([-a[:, 0] * a[:, 1], -a[:, 0] * a[:, 2], np.ones(len(a))], axis=1)\n"
      "n /= np.linalg.norm(n, axis=1)[:, None]\n"
      "R = a[:, 3:].reshape(-1, 3, 3)\n"
      "w = np.einsum('kij,kj->ki', R, n)\n"
      "print(' '.join(repr(x) for x in w.ravel()))\n",
      input);
}

// A rotation about the axis (1, 2, 3) by the angle.
Matrix Rotation(double angle) {
  const double l = sqrt(14.0), x = 1 / l, y = 2 / l, z = 3 / l, c = cos(angle), s = sin(angle);
  Matrix m = {{{c + x * x * (1 - c), x * y * (1 - c) - z * s, x * z * (1 - c) + y * s},
               {y * x * (1 - c) + z * s, c + y * y * (1 - c), y * z * (1 - c) - x * s},
               {z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)}}};
  return m;
}

// One bump layer h = a x + b y on a flat facet: the bumped normal is the
// tilted plane's, on a plain and on a rotated surface, whatever the slopes.
TEST(SurfaceBump, LinearHeightGivesTheTiltedPlaneNormal) {
  struct Case {
    double A, a, b, angle;
  } cases[] = {{1.0, 0.5, -0.25, 0.0}, {0.2, 3.0, 1.0, 0.0}, {2.0, -0.1, 0.7, 0.8}, {1.0, 0.0, 0.0, 2.0}};
  std::vector<std::vector<double>> rows;
  std::vector<double> got;
  for (const Case &c : cases) {
    BumpFixture f;
    f.surface.bumpSlice = f.bumpSlice;
    f.surface.bumpLevel = 1;
    f.bumpData.a = c.a, f.bumpData.b = c.b, f.bumpData.c = 0.001;
    f.bumpData.amplitude = (float)c.A;
    const Matrix R = Rotation(c.angle);
    if (c.angle != 0.0) {
      f.surface.flags0 = GEOf0_HAS_XFRM;
      f.surface.xfrm0 = R;
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
          f.surface.invXfrm0.m[i][j] = R.m[j][i];
      SVPktSurfNormal *n = f.normal();
      for (int i = 0; i < 3; i++)
        n->gNorm[i] = n->wNorm0[i] = n->wNorm[i] = (float)R.m[i][2];
      SVPktPosition *pos = SVPositionPacket(f.sample.get());
      double w[3];
      for (int i = 0; i < 3; i++)
        w[i] = R.m[i][0] * pos->oPos[0] + R.m[i][1] * pos->oPos[1] + R.m[i][2] * pos->oPos[2];
      memcpy(pos->wPos, w, sizeof w);
    }
    SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 1);
    EXPECT_EQ(f.bumpData.calls, 3);
    EXPECT_EQ(f.bucket.rayDepth, 0);
    for (int i = 0; i < 3; i++)
      got.push_back(f.normal()->wNorm[i]);
    // The record holds the bumped normal and the mean height over the facet.
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(f.records[0][0].bumpVector[i], f.normal()->wNorm[i], 1e-6);
    EXPECT_EQ(f.bump()->bumpOffsetOn, 0);
    std::vector<double> row = {c.A, c.a, c.b};
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        row.push_back(R.m[i][j]);
    rows.push_back(row);
  }
  const std::vector<double> want = TiltedNormals(rows);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 1e-5) << i / 3;
}

// Displacement as bump: the displaced facet's normal, the mean amount as
// height, every layer's record; skipped beyond depth 1.
TEST(SurfaceBump, DisplacementAsBump) {
  BumpFixture f;
  f.surface.displaceSlice = f.dispSlice;
  f.surface.bumpLevel = 2;
  f.settings->dispBump = 1.0f;
  f.dispData.a = 0.5, f.dispData.b = 0.25;
  SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 1);
  EXPECT_EQ(f.dispData.calls, 3);
  const std::vector<double> want = TiltedNormals({{1.0, 0.5, 0.25, 1, 0, 0, 0, 1, 0, 0, 0, 1}});
  ASSERT_EQ(want.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(f.normal()->wNorm0[i], want[i], 1e-5);
    EXPECT_NEAR(f.normal()->wNorm[i], want[i], 1e-5);
    EXPECT_NEAR(f.records[0][1].bumpVector[i], want[i], 1e-5);
  }
  // The position is restored; the height is 0.3333 x the three amounts.
  const double *p = SVPositionPacket(f.sample.get())->wPos;
  EXPECT_EQ(p[0], 0.02);
  const SVPktFacet *facet = SVFacetPacket(f.sample.get());
  double sum = 0;
  for (int k = 0; k < 3; k++)
    sum += 0.5 * facet->facetPosB[k][0] + 0.25 * facet->facetPosB[k][1];
  EXPECT_NEAR(f.records[0][0].bumpAmp, sum * 0.3333, 1e-5);
  EXPECT_EQ(f.records[0][2].bumpAmp, 0.0f);  // beyond the surface's two layers
  // At depth 2 the displacement slice is not run.
  BumpFixture g;
  g.surface.displaceSlice = g.dispSlice;
  g.surface.bumpLevel = 1;
  g.settings->dispBump = 1.0f;
  g.bucket.rayDepth = 2;
  SVPktBump deep[3] = {};
  g.bucket.bumpRecords[2] = deep;
  SurfaceSampleBump(&g.surface, &g.bucket, g.sample.get(), 1);
  EXPECT_EQ(g.dispData.calls, 0);
}

// Mode 0, a surface needing no facet, bump off, several layers, and a
// surface with more layers than the bucket keeps records for.
TEST(SurfaceBump, ModesRecordsAndLayers) {
  {
    BumpFixture f;
    f.surface.bumpSlice = f.bumpSlice;
    f.surface.bumpLevel = 3;
    f.bump()->bumpAmp = 0.7f;
    f.bump()->bumpLayer = 2;
    SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 0);
    EXPECT_EQ(f.bumpData.calls, 0);
    EXPECT_EQ(SVFacetPacket(f.sample.get())->facetFlags & 4u, 4u);  // the facet is built
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(f.records[0][i].bumpAmp, 0.0f) << i;
      EXPECT_EQ(f.records[0][i].bumpLayer, 0) << i;
    }
  }
  {
    BumpFixture f;
    f.surface.bumpSlice = f.bumpSlice;
    f.surface.bumpLevel = 1;
    f.settings->bumpOn = 0;
    SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 1);
    EXPECT_EQ(f.bumpData.calls, 0);
    EXPECT_EQ(SVFacetPacket(f.sample.get())->facetFlags, 0u);
  }
  {
    // Two layers (layer 1 twice as steep): the packet ends as layer 0's result.
    BumpFixture f;
    f.surface.bumpSlice = f.bumpSlice;
    f.surface.bumpLevel = 2;
    f.bumpData.a = 0.5;
    SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 1);
    EXPECT_EQ(f.bumpData.calls, 6);
    const std::vector<double> want =
        TiltedNormals({{1.0, 0.5, 0.0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {1.0, 1.0, 0.0, 1, 0, 0, 0, 1, 0, 0, 0, 1}});
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(f.records[0][0].bumpVector[i], want[i], 1e-5);
      EXPECT_NEAR(f.records[0][1].bumpVector[i], want[3 + i], 1e-5);
      EXPECT_NEAR(f.normal()->wNorm[i], want[i], 1e-5);
      EXPECT_NEAR(f.bump()->bumpVector[i], want[i], 1e-5);
    }
  }
  {
    // A flat layer (height 0 everywhere) leaves wNorm; five layers write
    // only the bucket's three records (the arrays are exactly that long).
    BumpFixture f;
    f.surface.bumpSlice = f.bumpSlice;
    f.surface.bumpLevel = 5;
    f.bucket.bumpRecordCount = 3;
    SVPktBump *tight = (SVPktBump *)calloc(3, sizeof(SVPktBump));
    f.bucket.bumpRecords[0] = tight;
    f.normal()->wNorm[0] = 0.6f, f.normal()->wNorm[2] = 0.8f;
    SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 1);
    EXPECT_EQ(f.bumpData.calls, 15);
    EXPECT_EQ(f.normal()->wNorm[0], 0.6f);
    EXPECT_EQ(tight[2].bumpLayerLimit, 2);
    free(tight);
  }
}

// Without bump or displacement the facet is built only for a reader: a layer
// of the surface's own shader, or a light's or volume's shader (they run on
// the same sample vector).  Unread, the packet keeps what the hit put there.
TEST(SurfaceBump, FacetBuiltOnlyForItsReaders) {
  const struct {
    bool surfaceReads, lightsRead, built;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto &c : cases) {
    BumpFixture f;
    if (c.surfaceReads)
      f.surface.flags3 |= GEOf3_FACET_READ;
    f.bucket.lightFacetRead = c.lightsRead;
    SVPktFacet *facet = SVFacetPacket(f.sample.get());
    facet->facetFlags = 1;
    facet->facetPos[1][0] = 7.0;
    f.bump()->bumpLayer = 2;
    f.bump()->bumpOffsetOn = 1;
    SurfaceSampleBump(&f.surface, &f.bucket, f.sample.get(), 1);
    // Built or not, the hit starts at layer 0 with no bump offset.
    EXPECT_EQ(f.bump()->bumpLayer, 0);
    EXPECT_EQ(f.bump()->bumpOffsetOn, 0);
    const SVPktPosition *pos = SVPositionPacket(f.sample.get());
    if (!c.built) {
      EXPECT_EQ(facet->facetFlags, 1u);
      EXPECT_EQ(facet->facetPos[1][0], 7.0);
      continue;
    }
    // Corners a tenth of the footprint along the camera's right and up axes.
    EXPECT_EQ(facet->facetFlags, 5u) << c.surfaceReads << c.lightsRead;
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(facet->facetPos[0][k], pos->wPos[k]) << k;
      EXPECT_NEAR(facet->facetPos[1][k] - pos->wPos[k], k == 0 ? 0.001 : 0.0, 1e-9) << k;
      EXPECT_NEAR(facet->facetPos[2][k] - pos->wPos[k], k == 1 ? 0.001 : 0.0, 1e-9) << k;
    }
  }
}

// The normal update takes the bucket's records in order.
TEST(NormalUpdate, TakesRecordsInOrder) {
  BumpFixture f;
  SVPktSurfNormal *n = f.normal();
  f.records[0][0].bumpScale = 0.5f;
  f.records[0][0].bumpVector[0] = 0.6, f.records[0][0].bumpVector[2] = 0.8;
  f.records[0][1].bumpScale = 0.0f;  // amplitude 0: the smooth normal
  f.records[0][1].bumpVector[1] = 1.0;
  f.records[0][2].bumpScale = 2.0f;  // a zero normal: the smooth normal
  ShaderUpdateNormal(f.sample.get());
  EXPECT_EQ(f.bump()->bumpLayer, 1);
  EXPECT_EQ(f.bump()->bumpScale, 0.5f);
  EXPECT_EQ(n->wNorm[0], 0.6f);
  EXPECT_EQ(n->coatNorm[2], 1.0f);
  ShaderUpdateNormal(f.sample.get());
  EXPECT_EQ(n->wNorm[1], 0.0f);
  EXPECT_EQ(n->wNorm[2], 1.0f);
  ShaderUpdateNormal(f.sample.get());
  EXPECT_EQ(f.bump()->bumpScale, 2.0f);
  EXPECT_EQ(n->wNorm[2], 1.0f);
  // The counter at the bucket's count: nothing changes.
  n->wNorm[0] = 7.0f;
  ShaderUpdateNormal(f.sample.get());
  EXPECT_EQ(f.bump()->bumpLayer, 3);
  EXPECT_EQ(n->wNorm[0], 7.0f);
}

// Normal maps by model: Unity's (x, y) with z from the unit disc, glTF's
// normalised value, any other model's offset, the second normal's offset,
// and the override normal over everything.  The frame is turned about z so
// the offset is not the map value itself.
TEST(NormalUpdate, NormalMapsByModel) {
  const float c = (float)cos(0.3), s = (float)sin(0.3);
  struct Case {
    int32_t model;
    float value[3], scale;
    float want[3];
  } cases[] = {
      {2, {0.0f, 0.0f, 0.0f}, 1.0f, {0, 0, 1}},                        // (0, 0): unchanged
      {2, {0.3f, 0.4f, 0.0f}, 1.0f, {0.3f * c - 0.4f * s, 0.3f * s + 0.4f * c, (float)sqrt(0.75)}},
      {2, {0.9f, 0.9f, 0.0f}, 1.0f, {0.9f * c - 0.9f * s, 0.9f * s + 0.9f * c, 0.0f}},  // z = 0
      {6, {0.2f, 0.0f, 0.5f}, 2.0f, {0.4f * c, 0.4f * s, 0.5f}},
      {0, {0.0f, 0.0f, 0.0f}, 1.0f, {0.1f, 0.0f, 1.0f}},
  };
  for (const Case &k : cases) {
    BumpFixture f;
    SVPktSurfNormal *n = f.normal();
    n->nmapOffset[0] = 0.1f;  // any non-zero offset asks for the map
    SVParmsPacket(f.sample.get())->materialModel = k.model;
    const float T[3] = {c, s, 0}, B[3] = {-s, c, 0}, N[3] = {0, 0, 1};
    SVPktParmsUT *ut = SVParmsUnityPacket(f.sample.get());
    SVPktParmsGLTF *g = SVParmsGLTFPacket(f.sample.get());
    memcpy(ut->utColorB, k.value, sizeof k.value), ut->normalScaleUT = k.scale;
    memcpy(ut->utColorC, T, sizeof T), memcpy(ut->utColorD, B, sizeof B), memcpy(ut->utColorE, N, sizeof N);
    memcpy(g->gltfColorB, k.value, sizeof k.value), g->gltfNormalScale = k.scale;
    memcpy(g->gltfColorC, T, sizeof T), memcpy(g->gltfColorD, B, sizeof B), memcpy(g->gltfColorE, N, sizeof N);
    ShaderUpdateNormal(f.sample.get());
    const double l = sqrt(k.want[0] * k.want[0] + k.want[1] * k.want[1] + k.want[2] * k.want[2]);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(n->wNorm[i], k.want[i] / l, 1e-6) << k.model << " " << i;
  }
  BumpFixture f;
  SVPktSurfNormal *n = f.normal();
  n->coatOffset[1] = 1.0f;
  n->oNorm[0] = 1.0f;
  ShaderUpdateNormal(f.sample.get());
  EXPECT_NEAR(n->coatNorm[1], sqrt(0.5), 1e-6);
  EXPECT_EQ(n->wNorm[0], 1.0f);
  EXPECT_EQ(n->wNorm[2], 0.0f);
}


// An environment slice of the test: its result is the lookup direction it
// was handed (the "camera.ray" input), times 1, plus the indirect flag.
KxResult EnvEvaluate(XObject self, GV *sample) {
  int *calls = (int *)((XCOMInstance *)self->instance)->data;
  ++*calls;
  const float *in = (const float *)SVCameraRayPacket(sample);
  const float color[3] = {in[0] + in[6], in[1] + in[6], in[2] + in[6]};
  WriteEnvColor(sample, color);
  return 0;
}
XCOMMethod gEnvMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)EnvEvaluate};

// A bucket with two ray levels and an environment sample whose four slices
// are the test's; rays from the depth-0 ray's origin (the path has bounced,
// so the pixel's camera direction is not taken).
struct EnvFixture {
  ObjectRef type;
  GVRef levels[2], env;
  Bucket bucket;
  RenderSettings *settings;
  XObject slice = nullptr;
  int calls = 0;
  EnvFixture() {
    type = MakeType("sample", {{"sample.position", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                               {"geometry", 3}, {"shade.components", 3}, {"shade.output", 3},
                               {"sample.facet", 3}, {"camera.ray", 3}, {"environment.color", 3},
                               {"camera.frustum", 3}, {"light.source", 3}, {"light.color", 3}});
    for (GVRef &l : levels)
      l.reset(GVCreate("sample", type.get(), 0));
    env.reset(GVCreate("sample", type.get(), 0));
    memset(&bucket, 0, sizeof bucket);
    settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    bucket.settings = settings;
    bucket.depthVectors[0] = levels[0].get();
    bucket.depthVectors[1] = levels[1].get();
    bucket.envVector = env.get();
    bucket.cameraRayPacket = SVCameraRayPacket(env.get());
    bucket.envColorPacket = SVEnvInfiniteColorPacket(env.get());
    bucket.reflectionBounces = 1;
    slice = MakeSlice("shadebucket.env", gEnvMethods, &calls);
    for (XObject &k : bucket.envSlices)
      k = slice;
  }
  ~EnvFixture() {
    XObjectRelease(slice);
    BucketFreeOutputMasks(&bucket.outputMasks[1]);
    free(settings);
  }
  // The sphere of radius r about c in the frame of the rotation M (rows), its ground at height h.
  void Shape(double r, const double c[3], const Matrix &M, int ground, float h) {
    uint8_t *b = bucket.envShape;
    const int32_t on = 1, g = ground;
    const float radius = (float)r;
    memcpy(b, &on, 4), memcpy(b + 4, &g, 4), memcpy(b + 8, &h, 4), memcpy(b + 12, &radius, 4);
    memcpy(b + 16, c, 24);
    memcpy(b + 40, M.m, 72);
  }
  SVPktRay *ray() { return SVRayPacket(levels[0].get()); }
};

// Uniform numbers in [0, 1) from a fixed seed (a linear congruence).
struct Uniform {
  uint32_t seed;
  double operator()() {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0);
  }
};

// Lookup directions of rays from inside, outside and on the sphere, with
// and without the ground plane, against numpy's solution of
// |p + t d|^2 = r^2 (the larger root) and of the plane y = -r clamp(h).
// Origins on the sphere sit on its axes in a plain frame, so that they are
// on it exactly (c = 0: one root is 0) rather than a rounding either side.
TEST(EnvironmentShading, LookupDirectionsMatchTheSphereAndGround) {
  EnvFixture f;
  const Matrix M = Rotation(0.7), I = Rotation(0.0);
  const double r = 10.0, centre[3] = {1.0, 2.0, -3.0}, zero[3] = {0, 0, 0};
  Uniform uni{5u};
  std::string input;
  std::vector<double> got;
  const int n = 10000;
  for (int i = 0; i < n; i++) {
    const int ground = i % 2;
    const float h = (i % 4 < 2) ? 0.3f : 0.004f;  // the plane clamps 0.004 to 0.01
    const int where = (i / 4) % 3;                // inside, outside, on the sphere
    const Matrix &R = where == 2 ? I : M;
    const double *c = where == 2 ? zero : centre;
    double local[3];
    if (where == 2) {
      const int axis = (i / 12) % 3;
      local[0] = local[1] = local[2] = 0.0;
      local[axis] = (i / 36) % 2 ? -r : r;
    } else {
      const double rad = where == 0 ? r * 0.8 * uni() : r * (1.05 + 2 * uni());
      const double th = acos(2 * uni() - 1), ph = 2 * M_PI * uni();
      local[0] = rad * sin(th) * cos(ph), local[1] = rad * sin(th) * sin(ph), local[2] = rad * cos(th);
    }
    if (ground)
      local[1] += r * (double)h;
    // origin = centre + R^T local, so that R (origin - centre) = local.
    double o[3];
    for (int k = 0; k < 3; k++)
      o[k] = c[k] + R.m[0][k] * local[0] + R.m[1][k] * local[1] + R.m[2][k] * local[2];
    const double dt = acos(2 * uni() - 1), dp = 2 * M_PI * uni();
    const float D[3] = {(float)(sin(dt) * cos(dp)), (float)(sin(dt) * sin(dp)), (float)cos(dt)};
    f.Shape(r, c, R, ground, h);
    memcpy(f.ray()->origin, o, sizeof o);
    memcpy(f.ray()->direction, D, sizeof D);
    f.ray()->rayFlags = 0x4u;
    EnvironmentShade(&f.bucket, f.levels[0].get());
    for (int k = 0; k < 3; k++) {
      ASSERT_FALSE(std::isnan(f.ray()->color[k])) << i;
      got.push_back(f.ray()->color[k]);
    }
    const double row[12] = {o[0], o[1], o[2], D[0], D[1], D[2], (double)ground, (double)h,
                            (double)(where == 2), 0, 0, 0};
    AppendNumbers(&input, row, 12);
  }
  std::string frame;
  const double head[12] = {r, centre[0], centre[1], centre[2], M.m[0][0], M.m[0][1], M.m[0][2],
                           M.m[1][0], M.m[1][1], M.m[1][2], M.m[2][0], M.m[2][1]};
  AppendNumbers(&frame, head, 12);
  const double last[12] = {M.m[2][2], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  AppendNumbers(&frame, last, 12);
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 12)\n"
      "r = a[0, 0]; C = a[0, 1:4]; M = np.array(list(a[0, 4:12]) + [a[1, 0]]).reshape(3, 3)\n"
      "out = []\n"
      "for o0, o1, o2, d0, d1, d2, g, h, plain, *_ in a[2:]:\n"
      "  R, c = (np.eye(3), np.zeros(3)) if plain else (M, C)\n"
      "  p = R @ (np.array([o0, o1, o2]) - c); d = R @ np.array([d0, d1, d2])\n"
      "  if g: p[1] -= r * np.float32(h)\n"
      "  A = d @ d; B = 2 * d @ p; Q = p @ p - r * r; disc = B * B - 4 * A * Q\n"
      "  if disc < 0: out += [0, 0, 0]; continue\n"
      "  t = (-B + np.sqrt(disc)) / (2 * A)\n"
      "  if t < 0: out += [0, 0, 0]; continue\n"
      "  x = p + t * d\n"
      "  if g:\n"
      "    gy = -r * min(max(np.float32(h), 0.01), 1.0)\n"
      "    if x[1] < gy and p[1] > gy: x = p + (gy - p[1]) / d[1] * d\n"
      "  out += list(x / np.linalg.norm(x))\n"
      "print(' '.join(repr(float(v)) for v in out))\n",
      frame + input);
  ASSERT_EQ(want.size(), got.size());
  int mismatches = 0, black = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (fabs(got[i] - want[i]) > 1e-6 && ++mismatches < 10)
      ADD_FAILURE() << "ray " << i / 3 << ": " << got[i] << " against " << want[i];
  EXPECT_EQ(mismatches, 0);
  for (size_t i = 0; i < want.size(); i += 3)
    black += want[i] == 0.0 && want[i + 1] == 0.0 && want[i + 2] == 0.0;
  EXPECT_GT(black, 0);  // some rays from outside miss or have the sphere behind them
  EXPECT_EQ(f.calls, n - black);
}

// The environment's kinds, the geometry packet, the volumetric slots, the
// result's multiplier, and the missing slice.
TEST(EnvironmentShading, KindsSlotsAndGeometry) {
  EnvFixture f;
  SVPktGeometry *geo = SVGeometryPacket(f.levels[0].get());
  int64_t word = 0;
  geo->surface = (GeoSurface *)&word;
  geo->segment = &word;
  SVShadeComponentsPacket(f.levels[0].get())->volumeOpacity[2] = 5.0f;
  SVShadeOutputPacket(f.levels[0].get())->volumeDepth = 3.0f;
  const float D[3] = {0.0f, 0.6f, 0.8f};
  memcpy(f.ray()->direction, D, sizeof D);
  f.ray()->rayFlags = 0x4u | 0x2u | 0x40000u;  // a reflection ray: no projection
  f.Shape(1.0, (const double[3]){0, 0, 0}, Rotation(0.0), 0, 0.0f);
  f.ray()->origin[0] = 100.0;  // far outside the sphere: a camera-kind ray would miss it
  EnvironmentShade(&f.bucket, f.levels[0].get());
  EXPECT_EQ(geo->surface, nullptr);
  EXPECT_EQ(geo->segment, nullptr);
  EXPECT_EQ(SVShadeComponentsPacket(f.levels[0].get())->volumeOpacity[2], 0.0f);
  EXPECT_EQ(SVShadeOutputPacket(f.levels[0].get())->volumeDepth, -1.0f);  // no volumes along the ray
  for (int i = 0; i < 3; i++)
    EXPECT_FLOAT_EQ(f.ray()->color[i], D[i]);
  // The same ray of no kind misses the sphere: black, the result too.
  f.ray()->rayFlags = 0x4u;
  EnvironmentShade(&f.bucket, f.levels[0].get());
  EXPECT_EQ(f.ray()->color[1], 0.0f);
  EXPECT_EQ(((EnvColorPacket *)f.bucket.envColorPacket)->word, 0u);
  // Without the environment flag the ray is black; an indirect path raises the flag the shader reads.
  f.ray()->rayFlags = 0x40000u;
  EnvironmentShade(&f.bucket, f.levels[0].get());
  EXPECT_EQ(f.ray()->color[2], 0.0f);
  f.ray()->rayFlags = 0x4u | 0x100000u;
  f.bucket.nestingCounters[3] = 1;
  EnvironmentShade(&f.bucket, f.levels[0].get());
  EXPECT_FLOAT_EQ(f.ray()->color[2], D[2] + 1.0f);
  f.bucket.envSlices[BUCKET_ENV_INDIRECT] = nullptr;
  EnvironmentShade(&f.bucket, f.levels[0].get());
  EXPECT_EQ(f.ray()->color[2], 0.0f);
}

// A camera ray sees the backdrop: an opaque pixel is the whole answer (no
// environment shader runs); a half-transparent one is laid over the
// environment's colour by its alpha.
TEST(EnvironmentShading, Backdrop) {
  ASSERT_EQ(IUtilStartup(), 1);
  const struct {
    unsigned char alpha;
    bool shaderRuns;
  } cases[] = {{255, false}, {128, true}};
  for (const auto &c : cases) {
    EnvFixture f;
    std::string pixels;
    for (int i = 0; i < 16; i++)
      pixels += std::string{'\x40', '\x80', '\xc0', (char)c.alpha};
    Image image = MakeImage(IMAGE_RGBA, 4, 4, pixels);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(Catch([&] { f.settings->mipMaps[1] = MIPmapCreate(image, 0, 0, 0, 1.0f, 1.0f); }), 0);
    XObjectRelease(image);
    f.settings->backdropScale[0] = f.settings->backdropScale[1] = 0.25f;
    f.bucket.pixelX = 1, f.bucket.pixelY = 2;
    const float D[3] = {0.0f, 0.0f, 1.0f};
    memcpy(f.ray()->direction, D, sizeof D);
    f.ray()->rayFlags = 0x10000u | 0x4u;
    EnvironmentShade(&f.bucket, f.levels[0].get());
    const float a = c.alpha / 255.0f, env[3] = {0.0f, 0.0f, 1.0f};
    const float bd[3] = {0x40 / 255.0f, 0x80 / 255.0f, 0xc0 / 255.0f};
    EXPECT_EQ(f.calls, c.shaderRuns ? 1 : 0);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(f.ray()->color[i], c.shaderRuns ? env[i] + a * (bd[i] - env[i]) : bd[i], 2e-3) << i;
    MIPmapDestroy((MIPmap *)f.settings->mipMaps[1]);
  }
  IUtilShutdown();
}

// A distant light's colour slice: writes its colour and specular factor
// into "light.color" and records the vector it ran on.
struct DiscLight {
  float color[3];
  float specular;
  int calls = 0;
  GV *ranOn = nullptr;
};
KxResult DiscEvaluate(XObject self, GV *sample) {
  DiscLight *d = (DiscLight *)((XCOMInstance *)self->instance)->data;
  d->calls++;
  d->ranOn = sample;
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  memcpy(c->color, d->color, sizeof c->color);
  c->specular = d->specular;
  return 0;
}
XCOMMethod gDiscMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)DiscEvaluate};

// Four light records over the fixture's bucket: two overlapping suns with
// visible discs (the first seen by camera and reflection rays, the second
// by all three kinds), a point light whose geometry is visible and a sun
// without geometry (neither is ever seen).  A sun's direction is the way its
// light goes: its disc lies along -dir, about the axis below.
struct DiscFixture : EnvFixture {
  LgtCache cache{};
  LgtSource lights[4] = {};
  GeoSurface discs[3] = {};
  DiscLight data[2] = {{{1.0f, 0.5f, 0.25f}, 0.5f}, {{0.2f, 0.3f, 0.4f}, 0.25f}};
  XObject slices[2] = {};
  const double radius[2] = {0.3, 0.4};
  const double axis[2][3] = {{0.3, 0.4, 0.8660254037844386}, {0.1, 0.2, 0.9746794344808963}};
  const float scale[2] = {2.0f, 1.0f};
  DiscFixture() {
    bucket.lightCache = &cache;
    cache.firstSource = &lights[0];
    for (int i = 0; i < 2; i++)
      slices[i] = MakeSlice("shadebucket.disc", gDiscMethods, &data[i]);
    for (int i = 0; i < 4; i++) {
      lights[i].next = i < 3 ? &lights[i + 1] : nullptr;
      lights[i].directional = i != 2;
      lights[i].linkMode = 1;
      lights[i].coneCos = -1.0f;
      lights[i].surface = i < 3 ? &discs[i] : nullptr;
      lights[i].colorSlice = slices[i % 2];
    }
    for (int i = 0; i < 2; i++) {
      const double l = sqrt(axis[i][0] * axis[i][0] + axis[i][1] * axis[i][1] + axis[i][2] * axis[i][2]);
      for (int k = 0; k < 3; k++)
        lights[i].dir[k] = (float)(-axis[i][k] / l);
      lights[i].coneCos = (float)cos(radius[i]);
      discs[i].lightScale = scale[i];
    }
    discs[0].flags2 = GEOf2_VIS_CAMERA | GEOf2_VIS_REFLECTION;
    discs[1].flags2 = GEOf2_VIS_CAMERA | GEOf2_VIS_REFLECTION | GEOf2_VIS_REFRACTION;
    discs[2].flags2 = GEOf2_VISIBILITY;
  }
  ~DiscFixture() {
    for (XObject s : slices)
      XObjectRelease(s);
  }
};

// The discs of distant lights a ray sees, against numpy's test of the
// angle between the ray and the way towards each light (against its
// direction) against its angular radius: camera rays (and rays of no kind), reflection rays (with and
// without the specular factor) and refraction rays see the discs visible
// to their kind, overlapping discs both add, indirect rays see none.  The
// geometry packet names the last disc seen, the current level's
// "light.source" direction is -D, and the colour slice runs on that level.
TEST(EnvironmentShading, LightDiscsMatchTheAngularRadius) {
  DiscFixture f;
  const uint32_t kinds[5] = {0x10000u, 0x40000u, 0x80000u, 0x100000u, 0u};
  Uniform uni{9u};
  std::string input;
  std::vector<double> got;
  std::vector<int> lastSeen;
  const int n = 4000;
  for (int i = 0; i < n; i++) {
    const int kind = i % 5;
    const int keep = (i / 5) % 2;
    f.settings->lightGeometryFlags = keep ? RENDER_LGEO_KEEP_SPECULAR : 0u;
    const double th = 0.8 * sqrt(uni()), ph = 2 * M_PI * uni();  // a cap about +z holding both discs
    float D[3] = {(float)(sin(th) * cos(ph)), (float)(sin(th) * sin(ph)), (float)cos(th)};
    memcpy(f.ray()->direction, D, sizeof D);
    f.ray()->rayFlags = kinds[kind];
    SVGeometryPacket(f.levels[0].get())->surface = (GeoSurface *)&f;
    EnvironmentShade(&f.bucket, f.levels[0].get());
    got.insert(got.end(), f.ray()->color, f.ray()->color + 3);
    const GeoSurface *g = SVGeometryPacket(f.levels[0].get())->surface;
    lastSeen.push_back(g == &f.discs[0] ? 0 : g == &f.discs[1] ? 1 : g ? 9 : -1);
    if (g) {
      const float *dir = ((LightSourcePacket *)SVLightSourcePacket(f.levels[0].get()))->direction;
      EXPECT_TRUE(dir[0] == -D[0] && dir[1] == -D[1] && dir[2] == -D[2]) << i;
    }
    const double row[6] = {D[0], D[1], D[2], (double)(kind == 4 ? 0 : kind), (double)keep, 0.0};
    AppendNumbers(&input, row, 6);
  }
  std::string head;
  const double lights[12] = {-f.lights[0].dir[0], -f.lights[0].dir[1], -f.lights[0].dir[2], f.radius[0],
                             -f.lights[1].dir[0], -f.lights[1].dir[1], -f.lights[1].dir[2], f.radius[1],
                             0, 0, 0, 0};
  AppendNumbers(&head, lights, 12);
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float)\n"
      "L = a[:12].reshape(3, 4)[:2]; rays = a[12:].reshape(-1, 6)\n"
      "colour = np.array([[1.0, 0.5, 0.25], [0.2, 0.3, 0.4]]); scale = [2.0, 1.0]; spec = [0.5, 0.25]\n"
      "visible = [[1, 1, 0, 0], [1, 1, 1, 0]]  # camera, reflection, refraction, indirect\n"
      "out = []\n"
      "for d0, d1, d2, kind, keep, _ in rays:\n"
      "  d = np.array([d0, d1, d2]); c = np.zeros(3); last = -1; edge = 0\n"
      "  for j in range(2):\n"
      "    ang = np.arccos(np.clip(d @ L[j, :3] / np.linalg.norm(d) / np.linalg.norm(L[j, :3]), -1, 1))\n"
      "    edge |= abs(ang - L[j, 3]) < 1e-5\n"
      "    if visible[j][int(kind)] and ang < L[j, 3]:\n"
      "      c += colour[j] * scale[j] * (spec[j] if kind == 1 and keep else 1.0); last = j\n"
      "  out += list(c) + [last, edge]\n"
      "print(' '.join(repr(float(v)) for v in out))\n",
      head + input);
  ASSERT_EQ(want.size(), (size_t)n * 5);
  int compared = 0, wrong = 0, both = 0;
  for (int i = 0; i < n; i++) {
    const double *w = &want[5 * i];
    if (w[4] != 0.0)
      continue;  // within rounding of a disc's rim
    compared++;
    bool ok = lastSeen[i] == (int)w[3];
    for (int k = 0; k < 3; k++)
      ok = ok && fabs(got[3 * i + k] - w[k]) <= 1e-6;
    if (!ok && ++wrong < 10)
      ADD_FAILURE() << "ray " << i << ": " << got[3 * i] << " " << got[3 * i + 1] << " " << got[3 * i + 2]
                    << " last " << lastSeen[i] << " against " << w[0] << " " << w[1] << " " << w[2]
                    << " last " << w[3];
    both += w[0] > 1.0;  // only the two discs together pass 1 in red
  }
  EXPECT_GT(compared, n * 99 / 100);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(both, 0);
  EXPECT_EQ(f.data[0].ranOn, f.levels[0].get());
}

// The discs are linked to the surface that shot the ray, the hit of the
// level below: a zero-filled surface (include mode, no group) lets no light
// reach it, an exclude-mode one every light; at depth 0 nothing shot the
// ray.  The light's colour runs on the current level's vector.
TEST(EnvironmentShading, LightDiscsFollowTheShootersLinks) {
  DiscFixture f;
  const float D[3] = {(float)f.axis[1][0], (float)f.axis[1][1], (float)f.axis[1][2]};
  GeoSurface shooter{};
  const struct {
    int32_t depth;
    uint8_t flags3;
    bool seen;
  } cases[] = {{1, 0, false}, {1, GEOf3_OPTION, true}, {0, 0, true}};
  for (const auto &c : cases) {
    f.bucket.rayDepth = c.depth;
    GV *level = f.levels[c.depth].get();
    shooter.flags3 = c.flags3;
    SVGeometryPacket(f.levels[0].get())->surface = c.depth ? &shooter : nullptr;
    SVPktRay *ray = SVRayPacket(level);
    memcpy(ray->direction, D, sizeof D);
    ray->rayFlags = 0x10000u;
    f.data[1].ranOn = nullptr;
    EnvironmentShade(&f.bucket, level);
    EXPECT_EQ(SVGeometryPacket(level)->surface, c.seen ? &f.discs[1] : nullptr) << c.depth << c.flags3;
    EXPECT_EQ(ray->color[2] > 0.0f, c.seen);
    EXPECT_EQ(f.data[1].ranOn, c.seen ? level : nullptr);
  }
  f.bucket.rayDepth = 0;
}

// Fog models against numpy and scipy: exponential, per wavelength, linear
// and height fog (its unclamped value the integral of rho exp(-k (h + t dy))
// over the distance, by scipy's quad).
TEST(Fog, ModelsMatchClosedFormsAndQuadrature) {
  struct Case {
    int32_t type;
    float start, end, density, base, falloff;
    double oy, dy, distance;
  } cases[] = {
      {2, 1.0f, 0.0f, 0.3f, 0, 0, 0, 0, 4.0},     {2, 0.0f, 0.0f, 0.0f, 0, 0, 0, 0, 4.0},
      {3, 0.5f, 0.0f, 2.0f, 0, 0, 0, 0, 3.0},     {1, 1.0f, 5.0f, 0.0f, 0, 0, 0, 0, 3.0},
      {0, 1.0f, 5.0f, 0.0f, 0, 0, 0, 0, 9.0},     {0, 1.0f, 5.0f, 0.0f, 0, 0, 0, 0, 0.5},
      {4, 0.0f, 0.0f, 0.05f, 1.0f, 0.5f, 2.0, 0.3, 3.0}, {4, 1.0f, 0.0f, 0.1f, -1.0f, 0.2f, 0.5, -0.4, 6.0},
      {4, 0.0f, 0.0f, 0.05f, 0.0f, 0.7f, 1.0, 0.0, 2.0},
  };
  std::string input;
  std::vector<double> got;
  for (const Case &c : cases) {
    SVPktShadeFog fog;
    memset(&fog, 0, sizeof fog);
    fog.fogColor[0] = 1.0f, fog.fogColor[1] = 0.5f, fog.fogColor[2] = 0.0f;
    fog.fogStart = c.start, fog.fogEnd = c.end, fog.fogDensity = c.density, fog.fogType = c.type;
    memcpy(&fog.fogWordA, &c.base, 4);
    memcpy(&fog.fogWordB, &c.falloff, 4);
    SVPktRay ray;
    memset(&ray, 0, sizeof ray);
    ray.origin[1] = c.oy;
    ray.direction[1] = (float)c.dy;
    ray.distance = (float)c.distance;
    float colour[3] = {0.0f, 0.25f, 1.0f};
    FogEvaluate(nullptr, &ray, &fog, colour);
    got.insert(got.end(), colour, colour + 3);
    const double row[9] = {(double)c.type, c.start, c.end, c.density, c.base, c.falloff, c.oy,
                           (double)(float)c.dy, (double)(float)c.distance};
    AppendNumbers(&input, row, 9);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\nfrom scipy.integrate import quad\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 9)\n"
      "F = np.array([1.0, 0.5, 0.0]); C = np.array([0.0, 0.25, 1.0]); out = []\n"
      "for ty, s, e, rho, base, k, oy, dy, dist in a:\n"
      "  d = max(0.0, dist - s)\n"
      "  if ty == 2: f = np.full(3, 1 - np.exp(-rho * d))\n"
      "  elif ty == 3: f = 1 - np.exp(-rho * 1e11 * d / np.array([445.0, 540.0, 620.0]) ** 4)\n"
      "  elif ty == 4:\n"
      "    h = oy - base\n"
      "    f = np.full(3, min(1.0, quad(lambda t: rho * np.exp(-k * (h + t * dy)), 0, d)[0]))\n"
      "  else: f = np.full(3, np.clip(d / (e - s), 0, 1))\n"
      "  out += list(C + (F - C) * f)\n"
      "print(' '.join(repr(float(v)) for v in out))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 1e-6) << "case " << i / 3 << " channel " << i % 3;
  // The wavelength model (case 2) fogs the first channel most and the third least.
  const double a0 = got[6], a1 = (got[7] - 0.25) / 0.25, a2 = 1.0 - got[8];
  EXPECT_GT(a0, a1);
  EXPECT_GT(a1, a2);
  EXPECT_GT(a2, 0.0);
}

// Edges of the fog models: linear fog with its end at its start, the height
// model's jump between k = 0 and a tiny k (kept: the k = 0 form is the
// exponential fog, any other the clamped optical depth), and the
// environment's colour along the ray with and without a bucket.
TEST(Fog, EdgesAndTheEnvironmentColour) {
  SVPktShadeFog fog;
  memset(&fog, 0, sizeof fog);
  fog.fogColor[0] = 1.0f;
  fog.fogStart = fog.fogEnd = 2.0f;
  SVPktRay ray;
  memset(&ray, 0, sizeof ray);
  ray.distance = 2.0f;
  float colour[3] = {0.0f, 0.0f, 0.0f};
  FogEvaluate(nullptr, &ray, &fog, colour);
  EXPECT_EQ(colour[0], 0.0f);  // at the start: no fog, and no 0/0
  ray.distance = 2.5f;
  FogEvaluate(nullptr, &ray, &fog, colour);
  EXPECT_EQ(colour[0], 1.0f);
  fog.fogType = 4, fog.fogStart = 0.0f, fog.fogDensity = 0.5f;
  ray.distance = 2.0f;
  ray.direction[1] = 0.1f;
  const float ks[2] = {0.0f, 1e-6f};
  const double wants[2] = {1 - exp(-1.0), 1.0};
  for (int i = 0; i < 2; i++) {
    memcpy(&fog.fogWordB, &ks[i], 4);
    float c[3] = {0.0f, 0.0f, 0.0f};
    FogEvaluate(nullptr, &ray, &fog, c);
    EXPECT_NEAR(c[0], wants[i], 1e-6) << ks[i];
  }
  // The environment's colour: the slice's along the ray (no kind: projected
  // on the sphere about the origin, from its centre: the direction itself).
  EnvFixture f;
  f.Shape(5.0, (const double[3]){0, 0, 0}, Rotation(0.0), 0, 0.0f);
  memset(&fog, 0, sizeof fog);
  fog.fogEnvironment = 1;
  fog.fogEnd = 1.0f;
  SVPktRay shot;
  memset(&shot, 0, sizeof shot);
  shot.direction[0] = 0.6f, shot.direction[2] = 0.8f;
  shot.distance = 10.0f;
  float c[3] = {0.0f, 0.0f, 0.0f};
  FogEvaluate(&f.bucket, &shot, &fog, c);
  EXPECT_FLOAT_EQ(c[0], 0.6f + 1.0f);  // the indirect depth was raised for the lookup
  EXPECT_FLOAT_EQ(c[2], 0.8f + 1.0f);
  EXPECT_EQ(f.bucket.rayDepth, 0);
  EXPECT_EQ(f.bucket.nestingCounters[3], 0);
  EXPECT_EQ(f.calls, 1);
  // No bucket: the stored fog colour (black here).
  float d[3] = {0.5f, 0.5f, 0.5f};
  FogEvaluate(nullptr, &shot, &fog, d);
  EXPECT_EQ(d[0], 0.0f);
}

}  // namespace
