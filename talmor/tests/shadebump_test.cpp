// The bump of a surface sample and the per-layer normal update over a
// started render system: bump and displacement slices of the test's own
// that write linear height fields, against numpy's normal of the tilted
// plane, the bump records of a bucket, and the normal update's models.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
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
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"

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

XObject MakeSlice(SliceData *data) {
  const GUID *iid = GUIDLookup(LSHADERSLICE_IID_TEXT);
  static bool defined = false;
  if (!defined) {
    XCOMDefineObject("shadebump.slice", nullptr);
    XCOMAddInterface("shadebump.slice", iid, gSliceMethods);
    defined = true;
  }
  return XObjectAllocate("shadebump.slice", data, iid);
}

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
    bumpSlice = MakeSlice(&bumpData);
    dispData.displace = true;
    dispSlice = MakeSlice(&dispData);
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

}  // namespace
