// Texture projection through a locator stack: ten thousand random points
// per projection mode against numpy formulas of the locator's frame
// (scipy's random rotations, non-uniform scales, a UV rotation, a UV
// transform and the repeat and mirror tile modes); the tile modes of a
// layer's own coordinates; the UV transform; "front" through the render
// camera's screen mapping and through a perspective and a parallel
// projector against numpy's pinhole and parallel models; the stack's
// walk and the top filter's settings.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <talmor/render_records.h>
#include <talmor/rndjob.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "layerkindtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartLayerKindProgram, StopLayerKindProgram, true);

#define PACKET_NAME(name, type, fields, bytes, accessor, slot) name,
const char *const kPackets[] = {SVPKT_TABLE(PACKET_NAME)};
#undef PACKET_NAME

// A "sample" vector of every standard packet, the camera frustum and the bucket.
GVRef NewSample() {
  std::vector<std::pair<const char *, uint32_t>> packets;
  for (const char *name : kPackets)
    packets.push_back({name, 3});
  packets.push_back({"camera.frustum", 3});
  packets.push_back({"renderBucket", 3});
  ObjectRef type = MakeType("sample", packets);
  return GVRef(GVCreate("sample", type.get(), 0));
}

// The values of a locator: projection, axis, tile modes, repeats, the
// world flag, identity UV transform, unit scale, at the origin.
TLocInputs Inputs(int32_t projType, int32_t axis) {
  TLocInputs in;
  memset(&in, 0, sizeof in);
  in.projType = projType, in.projAxis = axis, in.tileU = in.tileV = 1;
  in.wrapU = in.wrapV = 1.0;
  in.world = 1, in.worldXfrm = 1, in.legacyRotation = 1, in.legacyUVRotation = 1;
  in.m[0] = in.m[4] = in.m[8] = 1.0;
  in.scale[0] = in.scale[1] = in.scale[2] = 1.0;
  for (int k = 0; k < 4; k++)
    in.world4.m[k][k] = in.local4.m[k][k] = in.projector4.m[k][k] = 1.0;
  return in;
}

// A stack holding one "tfilt.locator" filter over a record of the values; the stack owns it.
struct Locator {
  TLocStack *stack = nullptr;
  TLocFilterData *data = nullptr;
  ~Locator() {
    if (stack)
      TLocStackDestroy(stack);
  }
};

TLocFilterData *NewRecord(const TLocInputs &in) {
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  TLocFilterData *d = new (raw) TLocFilterData();
  OrdInit(&d->falloffs);
  EXPECT_EQ(Catch([&] { TLocFilterDataFill(d, &in); }), 0);
  return d;
}

void Push(TLocStack *stack, TLocFilterData *d) {
  XObject filter = XObjectAllocate("tfilt.locator", d, GUIDLookup(EVALFILTER_IID_TEXT));
  ASSERT_NE(filter, nullptr);
  ASSERT_EQ(Catch([&] { EXPECT_EQ(TLocStackAddFilter(stack, filter), 1); }), 0);
}

std::unique_ptr<Locator> MakeLocator(const TLocInputs &in) {
  auto l = std::make_unique<Locator>();
  l->stack = TLocStackCreate();
  EXPECT_NE(l->stack, nullptr);
  l->data = NewRecord(in);
  Push(l->stack, l->data);
  return l;
}

struct FreeSettings {
  void operator()(RenderSettings *s) const { free(s); }
};

// The shared oracle prelude: the UV rotation (0.3), UV transform and repeats of the modes'
// locators, and the tile rules (U repeats, V mirrors).
const char *const kPrelude = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
UA, VA = [2, 0, 0], [1, 2, 1]
ANGLE = 0.3
M = np.array([[1.2, 0.1, 0.05], [-0.2, 0.9, 0.1], [0.0, 0.0, 1.0]])
WRAP = np.array([2.0, 3.0])
def rotate(u, v):
    c, s = np.cos(ANGLE), np.sin(ANGLE)
    x, y = u - 0.5, v - 0.5
    return c * x - s * y + 0.5, s * x + c * y + 0.5
def transform(u, v):
    return M[0, 0] * u + M[0, 1] * v + M[0, 2], M[1, 0] * u + M[1, 1] * v + M[1, 2]
def tile(u, v):
    inside = (u >= 0) & (u <= 1) & (v >= 0) & (v <= 1)
    f = v - np.floor(v)
    mirrored = np.where(v / 2 - np.floor(v / 2) < 0.5, f, 1 - f)
    return np.where(inside, u, u - np.floor(u)), np.where(inside, v, mirrored)
def out(*columns):
    for row in zip(*columns):
        print(' '.join(repr(float(x)) for x in row))
)";

}  // namespace

// Each mode's locator turned by a random rotation, scaled (0.5 to 2 per
// axis) and moved; random points around it with random unit normals (uv:
// random map coordinates).  The oracle takes each point into the locator's
// frame (q = R^T (p - P)) and applies the mode's formula.
TEST(TextureProjection, EveryModeMatchesTheLocatorFrameFormulas) {
  const int N = 10000;
  std::string script = std::string(kPrelude) + R"(
N = int(sys.stdin.read().split()[0])
rng = np.random.default_rng(139)
f32 = lambda a: a.astype(np.float32).astype(np.float64)
for mode, axis in [(1, 2), (2, 1), (3, 0), (4, 2), (9, 2), (7, 1), (6, 2)]:
    R = Rotation.random(random_state=int(rng.integers(1 << 30))).as_matrix()
    S = rng.uniform(0.5, 2.0, 3)
    P = rng.uniform(-2.0, 2.0, 3)
    p = P + rng.uniform(-3.0, 3.0, (N, 3))
    n = rng.normal(size=(N, 3))
    n = f32(n / np.linalg.norm(n, axis=1)[:, None])
    uv = f32(rng.uniform(-1.0, 2.0, (N, 2)))
    out(R.ravel()); out(S); out(P)
    q = (p - P) @ R
    t = q / S ** 2
    k, A, B = axis, UA[axis], VA[axis]
    if mode == 1:
        u, v = q[:, A] / S[A] + 0.5, q[:, B] / S[B] + 0.5
    elif mode == 2:
        u = WRAP[0] * (np.arctan2(t[:, A], t[:, B]) / (2 * np.pi) + 0.5)
        v = WRAP[1] * q[:, k] / S[k] + 0.5
    elif mode == 3:
        u = WRAP[0] * (np.arctan2(t[:, A], t[:, B]) / (2 * np.pi) + 0.5)
        rho = np.hypot(t[:, A], t[:, B]).astype(np.float32).astype(np.float64)
        v = WRAP[1] * (np.arctan2(t[:, k], rho) / np.pi + 0.5)
    elif mode in (4, 9):
        nl = n @ R if mode == 4 else n
        ax = np.argmax(np.abs(nl), axis=1)
        neg = nl[np.arange(N), ax] < 0
        d = q if mode == 4 else p - P
        Ai, Bi = np.array(UA)[ax], np.array(VA)[ax]
        da, db = d[np.arange(N), Ai], d[np.arange(N), Bi]
        if mode == 4:
            u, v = da / S[Ai] + 0.5, db / S[Bi] + 0.5
            u = np.where(((ax == 0) & ~neg) | ((ax == 2) & neg), 1 - u, u)
            v = np.where((ax == 1) & ~neg, 1 - v, v)
        else:
            u = np.where(ax == 0, db / S[0], da / S[0]) + 0.5
            v = np.where(ax == 0, da / S[1], db / S[1]) + 0.5
            u = np.where(((ax == 0) & neg) | ((ax == 1) & ~neg), 1 - u, u)
            v = np.where((ax == 2) & neg, 1 - v, v)
    elif mode == 7:
        nl = n @ R
        r = np.hypot(nl[:, k], nl[:, A])
        f = np.where(r > 0, np.arccos(np.clip(nl[:, B], -1, 1)) / (2 * np.pi) / np.where(r > 0, r, 1), 0)
        u = np.clip(nl[:, A] * f + 0.5, 0, 1)
        v = np.clip(0.5 - nl[:, k] * f, 0, 1)
    else:
        c, s = np.cos(ANGLE), np.sin(ANGLE)
        x, y = uv[:, 0] - 0.5, uv[:, 1] - 0.5
        x, y = (c * x - s * y) * WRAP[0], (s * x + c * y) * WRAP[1]
        u, v = transform(x, y)
        u, v = tile(u + 0.5, v + 0.5)
    if mode not in (6, 7):
        u, v = tile(*transform(*rotate(u, v)))
    out(p[:, 0], p[:, 1], p[:, 2], n[:, 0], n[:, 1], n[:, 2], uv[:, 0], uv[:, 1], u, v)
)";
  const std::vector<double> o = RunPythonOracle(script.c_str(), std::to_string(N));
  const int modes[7][2] = {{1, 2}, {2, 1}, {3, 0}, {4, 2}, {9, 2}, {7, 1}, {6, 2}};
  ASSERT_EQ(o.size(), 7u * (15 + 10 * N));
  GVRef v = NewSample();
  SVPktPosition *pos = SVPositionPacket(v.get());
  SVPktSurfNormal *normal = SVSurfNormalPacket(v.get());
  SVPktTxtrInput *in = SVTxtrInputPacket(v.get());
  float values[2];
  size_t at = 0;
  for (const auto &mode : modes) {
    SCOPED_TRACE("projType " + std::to_string(mode[0]));
    TLocInputs inputs = Inputs(mode[0], mode[1]);
    const double *R = &o[at], *S = &o[at + 9], *P = &o[at + 12];
    at += 15;
    for (int r = 0; r < 3; r++)  // row r of the row-vector matrix: axis r, scaled
      for (int c = 0; c < 3; c++)
        inputs.world4.m[r][c] = R[3 * c + r] * S[r];
    for (int k = 0; k < 3; k++)
      inputs.world4.m[3][k] = P[k], inputs.scale[k] = S[k];
    inputs.wrapU = 2.0, inputs.wrapV = 3.0, inputs.tileV = 2;
    inputs.uvRotation = 0.3, inputs.legacyUVRotation = 0, inputs.uvMap = "Texture";
    const double m[9] = {1.2, 0.1, 0.05, -0.2, 0.9, 0.1, 0.0, 0.0, 1.0};
    memcpy(inputs.m, m, sizeof m);
    auto l = MakeLocator(inputs);
    pos->vmapValues = values;
    in->basisIndex = 12;
    int bad = 0;
    for (int i = 0; i < N; i++, at += 10) {
      const double *row = &o[at];
      for (int k = 0; k < 3; k++) {
        pos->wPos[k] = pos->oPos[k] = row[k];
        normal->wNorm0[k] = normal->wNorm[k] = (float)row[3 + k];
      }
      values[0] = (float)row[6], values[1] = (float)row[7];
      double uvw[3] = {-9, -9, -9};
      TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
      if ((fabs(uvw[0] - row[8]) > 1e-6 || fabs(uvw[1] - row[9]) > 1e-6) && bad++ < 5)
        ADD_FAILURE() << "point " << i << ": (" << uvw[0] << ", " << uvw[1] << ") want (" << row[8] << ", "
                      << row[9] << ")";
      EXPECT_EQ(uvw[2], 0.0);
    }
    EXPECT_EQ(bad, 0);
    pos->vmapValues = nullptr;
  }
}

// The tile modes of a layer's own coordinates (U under each mode, V inside).
TEST(TextureProjection, TileModesOfALayersCoordinates) {
  GVRef v = NewSample();
  SVPktTxtrInput *in = SVTxtrInputPacket(v.get());
  const struct {
    const char *what;
    int32_t mode;
    float u, wantU;
    int32_t usable;
  } rows[] = {
      {"reset past the edge: unusable, unchanged", 0, 1.2f, 1.2f, 0},
      {"repeat", 1, 1.2f, 0.2f, 1},
      {"mirror at 1.2", 2, 1.2f, 0.8f, 1},
      {"mirror at 2.2", 2, 2.2f, 0.2f, 1},
      {"mirror at 3.0 keeps the edge", 2, 3.0f, 1.0f, 1},
      {"mirror at -1.0 keeps the edge", 2, -1.0f, 1.0f, 1},
      {"edge above", 3, 1.2f, 0.99999f, 1},
      {"edge below", 3, -0.3f, 0.00001f, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    in->tileU = row.mode, in->tileV = 0, in->noWrap = 0;
    float uv[2] = {row.u, 0.5f};
    EXPECT_EQ(UVMapApplyRepeat(in, uv), row.usable);
    EXPECT_NEAR(uv[0], row.wantU, 2e-7);
    EXPECT_EQ(uv[1], 0.5f);
    EXPECT_EQ(in->uvw[0], uv[0]);
  }
  in->tileU = 3;
  float uv[2] = {1.2f, 0.5f};
  UVMapApplyRepeat(in, uv);
  uint32_t bits;
  memcpy(&bits, &uv[0], sizeof bits);
  EXPECT_EQ(bits, 0x3F7FFF58u);
  // Tiling skipped: nothing changes.
  in->noWrap = 1, in->tileU = 0;
  uv[0] = 7.5f;
  EXPECT_EQ(UVMapApplyRepeat(in, uv), 1);
  EXPECT_EQ(uv[0], 7.5f);
}

// The UV transform of both rotation conventions against numpy.
TEST(TextureProjection, UVTransformMatchesNumpy) {
  std::string script = std::string(kPrelude) + R"(
for legacy in (0, 1):
    for u, v, z in [(0.3, 0.8, 0.0), (1.7, -0.4, 0.5)]:
        c, s = np.cos(ANGLE), np.sin(ANGLE)
        R = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])
        if legacy == 0:
            x = R @ [u - 0.5, v - 0.5, z]
            r = M @ [x[0] * WRAP[0], x[1] * WRAP[1], 1.0] + [0.5, 0.5, 0]
        else:
            x = R @ [u - 0.5, v - 0.5, z] + [0.5, 0.5, 0]
            r = M @ [x[0] * WRAP[0], x[1] * WRAP[1], 1.0]
        out([u], [v], [z], [r[0]], [r[1]], [r[2]])
)";
  const std::vector<double> o = RunPythonOracle(script.c_str(), "");
  ASSERT_EQ(o.size(), 24u);
  GVRef v = NewSample();
  SVPktTxtrInput *in = SVTxtrInputPacket(v.get());
  const double m[9] = {1.2, 0.1, 0.05, -0.2, 0.9, 0.1, 0.0, 0.0, 1.0};
  memcpy(in->uvMatrix.m, m, sizeof m);
  const double c = cos(0.3), s = sin(0.3);
  const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  memcpy(in->uvRotMatrix.m, r, sizeof r);
  in->uvRotation = 0.3f, in->wrapU = 2.0f, in->wrapV = 3.0f;
  for (int i = 0; i < 4; i++) {
    in->uvPivotMode = i / 2;
    double uvw[3] = {o[6 * i], o[6 * i + 1], o[6 * i + 2]};
    UVMapApplyTransform(in, uvw, uvw);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(uvw[k], o[6 * i + 3 + k], 1e-12) << i << " " << k;
  }
}

// "front" through the render camera's screen mapping: the pixel's centre.
TEST(TextureProjection, FrontThroughTheRenderCameraScreenMapping) {
  GVRef v = NewSample();
  TLocInputs inputs = Inputs(5, 2);
  auto l = MakeLocator(inputs);
  int camera = 0;
  l->data->projector = &camera;
  CameraFrustumPacket *f = (CameraFrustumPacket *)SVCameraFrustumPacket(v.get());
  f->camera = &camera, f->projType = 1;
  for (int k = 0; k < 3; k++)
    f->inverse[k][k] = 1.0;
  std::unique_ptr<RenderSettings, FreeSettings> settings((RenderSettings *)calloc(1, sizeof(RenderSettings)));
  settings->width = 32, settings->height = 24;
  Bucket bucket;
  memset(&bucket, 0, sizeof bucket);
  bucket.settings = settings.get();
  bucket.rayDepth = 1;
  ASSERT_EQ(Catch([&] { SVSetBucket(v.get(), &bucket); }), 0);
  std::mt19937 rng(139);
  for (int i = 0; i < 100; i++) {
    bucket.pixelX = (int32_t)(rng() % 32), bucket.pixelY = (int32_t)(rng() % 24);
    double uvw[3];
    TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
    EXPECT_NEAR(uvw[0], (bucket.pixelX + 0.5) / 32.0, 1e-7);
    EXPECT_NEAR(uvw[1], 1.0 - (bucket.pixelY + 0.5) / 24.0, 1e-7);
  }
  // A primary sample hands its coordinates to the UV outputs of this locator or of none.
  float triples[9] = {0};
  int mine = 0, other = 0;
  l->data->item = &mine;
  bucket.outputTriples = triples, bucket.rayDepth = 0;
  settings->uvLocatorCount = 3;
  settings->uvLocators[0] = nullptr, settings->uvLocators[1] = &other, settings->uvLocators[2] = &mine;
  double uvw[3];
  TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
  EXPECT_EQ(triples[0], (float)uvw[0]);
  EXPECT_EQ(triples[3], 0.0f);
  EXPECT_EQ(triples[7], (float)uvw[1]);
  bucket.outputTriples = nullptr;
}

// "front" through another camera: perspective (kind 0) and parallel (kind 1) against numpy's
// pinhole and parallel models of a camera turned by scipy's rotation.
TEST(TextureProjection, FrontThroughAPerspectiveAndAParallelProjector) {
  std::string script = std::string(kPrelude) + R"(
rng = np.random.default_rng(7)
R = Rotation.from_euler('xyz', [0.4, -0.7, 0.2]).as_matrix()   # the camera's axes, columns
C = np.array([1.0, -2.0, 6.0])
f, fd, ax, ay, ox, oy, over = 0.05, 4.0, 0.036, 0.024, 0.003, -0.002, 0.1
out(R.ravel()); out(C)
for kind in (0, 1):
    depth = rng.uniform(1.0, 10.0, 100)
    x, y = rng.uniform(-0.3, 0.3, (2, 100)) * depth
    cam = np.stack([x, y, -depth], axis=1)            # in front of the camera (looking down -z)
    p = C + cam @ R.T
    if kind == 0:
        u = ((over + 1) * f * cam[:, 0] / depth - ox) / ax + 0.5
        v = ((over + 1) * f * cam[:, 1] / depth - oy) / ay + 0.5
    else:
        u = ((over + 1) * f / fd * cam[:, 0] - ox) / ax + 0.5
        v = ((over + 1) * f / fd * cam[:, 1] - oy) / ay + 0.5
    out(p[:, 0], p[:, 1], p[:, 2], u, v)
)";
  const std::vector<double> o = RunPythonOracle(script.c_str(), "");
  ASSERT_EQ(o.size(), 12u + 2 * 500);
  GVRef v = NewSample();
  for (int kind = 0; kind < 2; kind++) {
    SCOPED_TRACE(kind ? "parallel" : "perspective");
    TLocInputs inputs = Inputs(5, 2);
    inputs.projector = TLOC_PROJECTOR_CAMERA, inputs.cameraKind = kind;
    inputs.focalLength = 0.05, inputs.focusDistance = 4.0, inputs.apertureX = 0.036, inputs.apertureY = 0.024;
    inputs.offsetX = 0.003, inputs.offsetY = -0.002, inputs.overscan = 0.1;
    inputs.tileU = inputs.tileV = 0;
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        inputs.projector4.m[r][c] = o[3 * c + r];  // the rows of a row-vector matrix: the axes
    for (int k = 0; k < 3; k++)
      inputs.projector4.m[3][k] = o[9 + k];
    auto l = MakeLocator(inputs);
    int camera = 0;
    l->data->projector = &camera;  // not the render camera (the frustum names none)
    for (int i = 0; i < 100; i++) {
      const double *row = &o[12 + 500 * kind + 5 * i];
      memcpy(SVPositionPacket(v.get())->wPos, row, 3 * sizeof(double));
      double uvw[3];
      TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
      EXPECT_NEAR(uvw[0], row[3], 2e-6) << i;
      EXPECT_NEAR(uvw[1], row[4], 2e-6) << i;
      // No fade in front of the projector; a full one at the point mirrored through its centre.
      EXPECT_EQ(TLocStackFalloffEvaluate(l->stack, nullptr, v.get(), -1), 0.0) << i;
      double *w = SVPositionPacket(v.get())->wPos;
      for (int k = 0; k < 3; k++)
        w[k] = 2.0 * o[9 + k] - row[k];
      EXPECT_EQ(TLocStackFalloffEvaluate(l->stack, nullptr, v.get(), -1), 1.0) << i;
    }
  }
}

// Two locator filters: the map runs both, bottom first, and the top one's coordinates win; the
// count is the larger; the settings come from the top filter.
TEST(TextureLocatorStack, TheTopFilterWinsAndAnswersTheSettings) {
  GVRef v = NewSample();
  TLocInputs bottom = Inputs(1, 2), top = Inputs(1, 0);
  bottom.world4.m[3][0] = 0.25;  // moved: the planar coordinates differ
  top.tileU = 2, top.tileV = 3, top.wrapU = 4.0, top.wrapV = 5.0, top.m[2] = 0.5, top.m[5] = -0.25;
  top.uvRotation = 0.75, top.useUDIM = 0, top.randOffset = 2;
  top.uvMap = "Texture", top.vectorMap = "(none)", top.tangentType = 1;
  auto both = MakeLocator(bottom);
  Push(both->stack, NewRecord(top));
  auto alone = MakeLocator(top);
  double *p = SVPositionPacket(v.get())->wPos;
  p[0] = 0.1, p[1] = 0.2, p[2] = 0.3;
  double a[3], b[3];
  TLocStackMapEvaluate(both->stack, nullptr, v.get(), a, -1);
  TLocStackMapEvaluate(alone->stack, nullptr, v.get(), b, -1);
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(a[k], b[k]) << k;
  EXPECT_EQ(TLocStackCountEvaluate(both->stack, nullptr, v.get()), 1);
  EXPECT_EQ(TLocStackSpotEvaluate(both->stack, nullptr, v.get()), 0.0);
  EXPECT_EQ(TLocStackFalloffEvaluate(both->stack, nullptr, v.get(), -1), 0.0);

  // "planar": no UV map, but the settings are filled.
  const char *name = "x";
  int32_t tile[2], type = -1, axis = -1, udim = -1, random = -1;
  double wrap[2], offset[2], rotation = 0, matrix[9];
  EXPECT_EQ(TLocStackUVMap(both->stack, &name, tile, wrap, &type, &axis, offset, &rotation, &udim, &random, matrix), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(tile[0], 2);
  EXPECT_EQ(tile[1], 3);
  EXPECT_EQ(wrap[0], 4.0);
  EXPECT_EQ(wrap[1], 5.0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(axis, 0);
  EXPECT_EQ(udim, 0);
  EXPECT_EQ(random, 2);
  EXPECT_EQ(offset[0], 0.5);
  EXPECT_EQ(offset[1], -0.25);
  EXPECT_EQ(rotation, 0.75);
  EXPECT_EQ(matrix[0], 1.0);
  EXPECT_EQ(matrix[2], 0.5);
  EXPECT_EQ(matrix[4], 1.0);
  int32_t tangent = -1;
  EXPECT_EQ(TLocStackUVTBasis(both->stack, &tangent), 0);
  EXPECT_EQ(tangent, 1);
  // "(none)" is no vector map.
  name = "x";
  EXPECT_EQ(TLocStackVectorMap(both->stack, &name), 1);
  EXPECT_EQ(name, nullptr);

  // A "uv" locator names its map; without a map it maps to (0, 0, 0).
  TLocInputs uv = Inputs(6, 2);
  uv.uvMap = "Texture";
  auto named = MakeLocator(uv);
  EXPECT_EQ(TLocStackUVMap(named->stack, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            1);
  EXPECT_STREQ(name, "Texture");
  EXPECT_EQ(TLocStackUVTBasis(named->stack, nullptr), 1);
  SVPositionPacket(v.get())->vmapValues = nullptr;
  double c[3] = {5, 5, 5};
  TLocStackMapEvaluate(named->stack, nullptr, v.get(), c, -1);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], 0.0);
  EXPECT_EQ(c[2], 0.0);

  // A stack without filters: no map, one evaluation, no settings.
  TLocStack *empty = TLocStackCreate();
  double d[3] = {5, 5, 5};
  TLocStackMapEvaluate(empty, nullptr, v.get(), d, -1);
  EXPECT_EQ(d[0], 5.0);
  EXPECT_EQ(TLocStackCountEvaluate(empty, nullptr, v.get()), 1);
  name = "x";
  EXPECT_EQ(TLocStackUVMap(empty, &name, tile, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(tile[0], 0);
  EXPECT_EQ(TLocStackVectorMap(empty, &name), 0);
  EXPECT_EQ(TLocStackUVTBasis(empty, nullptr), 0);
  EXPECT_EQ(TLocStackCopy(empty), empty);
  TLocStackDestroy(empty);
  TLocStackDestroy(empty);
}

// "none" without wantUV gives solid coordinates in the locator's frame, never tiled; with it,
// the cubic map of the normal.
TEST(TextureProjection, SolidCoordinatesAreNeverTiled) {
  GVRef v = NewSample();
  TLocInputs inputs = Inputs(0, 2);
  inputs.world4.m[3][0] = 1.0;
  inputs.tileU = inputs.tileV = 0;
  auto l = MakeLocator(inputs);
  double *p = SVPositionPacket(v.get())->wPos;
  p[0] = 4.5, p[1] = -3.25, p[2] = 2.0;
  SVTxtrInputPacket(v.get())->globalMapping = 0;
  double uvw[3];
  TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
  EXPECT_EQ(uvw[0], 3.5);
  EXPECT_EQ(uvw[1], -3.25);
  EXPECT_EQ(uvw[2], 2.0);
  SVTxtrInputPacket(v.get())->globalMapping = 1;
  float *n = SVSurfNormalPacket(v.get())->wNorm0;
  n[0] = 0, n[1] = 0, n[2] = 1;
  p[0] = 1.25, p[1] = 0.25, p[2] = 0.0;
  TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
  EXPECT_NEAR(uvw[0], 0.75, 1e-7);  // +Z: u = x + 0.5 (unflipped), v = y + 0.5
  EXPECT_NEAR(uvw[1], 0.75, 1e-7);
  SVTxtrInputPacket(v.get())->globalMapping = 0;
}

// Past a "reset" edge in U: a planar map is unusable and keeps its coordinates; a cylindrical
// map never tests U, so V still repeats.
TEST(TextureProjection, CylindricalMapsTestOnlyTheirV) {
  GVRef v = NewSample();
  double *p = SVPositionPacket(v.get())->wPos;
  float *n = SVSurfNormalPacket(v.get())->wNorm0;
  n[0] = 0, n[1] = 0, n[2] = 1;
  for (int32_t type : {1, 2}) {
    SCOPED_TRACE(type == 1 ? "planar" : "cylindrical");
    TLocInputs inputs = Inputs(type, type == 1 ? 2 : 1);
    inputs.tileU = 0, inputs.tileV = 1, inputs.wrapU = 2.0;
    auto l = MakeLocator(inputs);
    // Planar along Z: u = x + 0.5 = 1.7, v = y + 0.5 = 1.25.  Cylindrical along Y: u = 2 (atan2(x,
    // z) / 2 pi + 0.5), about 1.97, v = y + 0.5 = 1.25.
    p[0] = type == 1 ? 1.2 : 0.1, p[1] = 0.75, p[2] = type == 1 ? 0.0 : -1.0;
    double uvw[3];
    TLocStackMapEvaluate(l->stack, nullptr, v.get(), uvw, -1);
    EXPECT_NEAR(uvw[1], type == 1 ? 1.25 : 0.25, 1e-7);
    EXPECT_NEAR(uvw[0], type == 1 ? 1.7 : 2.0 * (atan2(0.1, -1.0) / (2 * M_PI) + 0.5), 1e-6);
  }
}

// ---- Falloff ----------------------------------------------------------------------------------

namespace {

// A falloff object of a fixed weight, shaped as the deformer unit's falloff interface (slot 4).
float FixedWeight(XObject self, const FVector *, void *, void *) { return *(float *)XObjectCastTrans(self); }
XCOMMethod gFixedFalloff[8] = {nullptr, nullptr, nullptr, nullptr, (XCOMMethod)FixedWeight};

double FalloffAt(Locator *l, GV *v, double x, double y, double z, int32_t sprite = -1) {
  SVPktPosition *pos = SVPositionPacket(v);
  pos->wPos[0] = pos->oPos[0] = x, pos->wPos[1] = pos->oPos[1] = y, pos->wPos[2] = pos->oPos[2] = z;
  return TLocStackFalloffEvaluate(l->stack, nullptr, v, sprite);
}

}  // namespace

// Each fall type's distance in the locator's frame (turned and moved), against numpy.
TEST(TextureFalloff, FallTypesFollowTheLocatorFrameDistance) {
  const char *script = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
R = Rotation.from_euler('xyz', [0.3, -0.5, 0.9]).as_matrix()
P = np.array([0.5, -1.0, 2.0]); F = np.array([0.7, 2.0, 0.3])
rng = np.random.default_rng(5)
p = P + rng.uniform(-1.5, 1.5, (200, 3))
d = (p - P) @ R
f = [np.abs(d) @ F, np.sqrt(((F * d) ** 2).sum(1)), np.abs(d[:, 0] * F[0]), np.abs(d[:, 1] * F[1]), np.abs(d[:, 2] * F[2])]
for i in range(200):
    print(' '.join(repr(float(x)) for x in list(R.ravel()) + list(p[i]) + [min(max(g[i], 0.0), 1.0) for g in f]))
)";
  const std::vector<double> o = RunPythonOracle(script, "");
  ASSERT_EQ(o.size(), 200u * 17);
  for (int32_t type = 0; type < 5; type++) {
    SCOPED_TRACE(type);
    TLocInputs in = Inputs(1, 2);
    in.fallType = type;
    in.falloff[0] = 0.7, in.falloff[1] = 2.0, in.falloff[2] = 0.3;
    const double P[3] = {0.5, -1.0, 2.0};
    for (int r = 0; r < 3; r++) {
      in.world4.m[3][r] = P[r];
      in.translation[r] = P[r];
      for (int c = 0; c < 3; c++)
        in.world4.m[r][c] = o[3 * c + r]; /* row vectors: the rotation's transpose */
    }
    auto l = MakeLocator(in);
    GVRef v = NewSample();
    for (int i = 0; i < 200; i++) {
      const double *row = &o[17 * i];
      ASSERT_NEAR(FalloffAt(l.get(), v.get(), row[9], row[10], row[11]), row[12 + type], 1e-6) << i;
    }
  }
}

TEST(TextureFalloff, LinearYRatesObjectsAndModesWithoutFade) {
  TLocInputs in = Inputs(1, 2);
  in.fallType = 3; // "linearY"
  in.falloff[1] = 2.0;
  auto l = MakeLocator(in);
  GVRef v = NewSample();
  EXPECT_DOUBLE_EQ(FalloffAt(l.get(), v.get(), 0.0, 0.25, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(FalloffAt(l.get(), v.get(), 0.0, 1.0, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(FalloffAt(l.get(), v.get(), 3.0, -0.05, 9.0), 0.1);
  // All rates 0: no fade.
  auto none = MakeLocator(Inputs(1, 2));
  EXPECT_EQ(FalloffAt(none.get(), v.get(), 5.0, 5.0, 5.0), 0.0);
  // Two falloff objects of 0.4 beside a distance fade of 0.1: 1 - (0.8 + 0.1).
  ASSERT_EQ(Catch([] {
              if (!XCOMObjectDefined("test.fixedFalloff")) {
                XCOMDefineObject("test.fixedFalloff", nullptr);
                XCOMAddInterface("test.fixedFalloff", GUIDLookup("B75CFFA3-D25C-4520-B1C6-3CB3924BF597"),
                                 gFixedFalloff);
              }
            }),
            0);
  static float weight = 0.4f;
  for (int k = 0; k < 2; k++)
    OrdAppend(&l->data->falloffs,
              XObjectAllocate("test.fixedFalloff", &weight, GUIDLookup("B75CFFA3-D25C-4520-B1C6-3CB3924BF597")));
  EXPECT_NEAR(FalloffAt(l.get(), v.get(), 0.0, 0.05, 0.0), 0.1, 1e-7);
  // "uv" without a map slot fades fully; "implicitUV" never.
  TLocInputs uv = Inputs(6, 2);
  uv.falloff[1] = 2.0;
  auto u = MakeLocator(uv);
  SVTxtrInputPacket(v.get())->basisIndex = -1;
  EXPECT_EQ(FalloffAt(u.get(), v.get(), 0.0, 0.1, 0.0), 1.0);
  TLocInputs implicit = Inputs(8, 2);
  implicit.falloff[1] = 2.0;
  auto i = MakeLocator(implicit);
  EXPECT_EQ(FalloffAt(i.get(), v.get(), 0.0, 0.4, 0.0), 0.0);
}

// ---- Footprint --------------------------------------------------------------------------------

// A planar locator on the XY plane: dP/du = x, dP/dv = y, so the footprint of spot rho seen
// along d is rho / sin(angle(d, x)) in U and rho / sin(angle(d, y)) in V (numpy); a light
// probe's is sqrt(rho^2 / (|d . n| + 1e-6)); "uv" reads the map's delta times the repeat.
TEST(TextureFootprint, PlanarLightProbeAndUVAgainstClosedForms) {
  const char *script = R"(
import numpy as np
rng = np.random.default_rng(8)
for i in range(100):
    d = rng.normal(size=3); rho = rng.uniform(0.001, 0.1)
    x, y = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    su = rho / np.sqrt(1 - (d @ x) ** 2 / (d @ d)); sv = rho / np.sqrt(1 - (d @ y) ** 2 / (d @ d))
    n = np.array([0, 0, 1.0]); c = abs(d @ n) / np.linalg.norm(d)
    print(' '.join(repr(float(v)) for v in list(d / np.linalg.norm(d)) + [rho, su, sv, np.sqrt(rho ** 2 / (c + 1e-6))]))
)";
  const std::vector<double> o = RunPythonOracle(script, "");
  ASSERT_EQ(o.size(), 100u * 7);
  auto planar = MakeLocator(Inputs(1, 2));
  auto probe = MakeLocator(Inputs(7, 2));
  GVRef v = NewSample();
  SVPktFacet *facet = SVFacetPacket(v.get());
  const double corners[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  memcpy(facet->facetPos, corners, sizeof corners);
  memcpy(facet->facetPosA, corners, sizeof corners);
  SVPktSurfNormal *n = SVSurfNormalPacket(v.get());
  n->gNorm[0] = n->gNorm[1] = 0.0f, n->gNorm[2] = 1.0f;
  for (int i = 0; i < 100; i++) {
    const double *row = &o[7 * i];
    SVPktPosition *pos = SVPositionPacket(v.get());
    pos->wPos[0] = pos->oPos[0] = 0.25, pos->wPos[1] = pos->oPos[1] = 0.25, pos->wPos[2] = pos->oPos[2] = 0.0;
    pos->spot = (float)row[3];
    SVPktRay *ray = SVRayPacket(v.get());
    for (int k = 0; k < 3; k++)
      ray->direction[k] = (float)row[k];
    const double larger = TLocStackSpotEvaluate(planar->stack, nullptr, v.get());
    const SVPktTxtrInput *in = SVTxtrInputPacket(v.get());
    ASSERT_NEAR(in->filterWidthU, row[4], 1e-4 * row[4]) << i;
    ASSERT_NEAR(in->filterWidthV, row[5], 1e-4 * row[5]) << i;
    EXPECT_NEAR(larger, std::max(row[4], row[5]), 1e-4 * std::max(row[4], row[5]));
    EXPECT_NEAR(TLocStackSpotEvaluate(probe->stack, nullptr, v.get()), row[6], 1e-4 * row[6]) << i;
  }
  // "uv": the map's footprint times the repeats, at its slot; without a slot nothing.
  TLocInputs uv = Inputs(6, 2);
  uv.wrapU = 2.0, uv.wrapV = 3.0;
  uv.uvMap = "Texture";
  auto u = MakeLocator(uv);
  float deltas[2] = {0.01f, 0.02f};
  SVPositionPacket(v.get())->uvDelta = deltas;
  SVTxtrInputPacket(v.get())->basisIndex = 12;
  EXPECT_NEAR(TLocStackSpotEvaluate(u->stack, nullptr, v.get()), 0.06, 1e-7);
  EXPECT_NEAR(SVTxtrInputPacket(v.get())->filterWidthU, 0.02, 1e-7);
  SVTxtrInputPacket(v.get())->basisIndex = -1;
  EXPECT_EQ(TLocStackSpotEvaluate(u->stack, nullptr, v.get()), 0.0);
  SVPositionPacket(v.get())->uvDelta = nullptr;
  // "none": no footprint, unless coordinates are wanted: then the cubic one, which on a face
  // facing Z is the planar footprint above (the last row's).
  auto none = MakeLocator(Inputs(0, 2));
  n->wNorm0[0] = n->wNorm0[1] = 0.0f, n->wNorm0[2] = 1.0f;
  const double *last = &o[7 * 99];
  for (int32_t wanted : {0, 1}) {
    SVTxtrInputPacket(v.get())->globalMapping = wanted;
    SVTxtrInputPacket(v.get())->filterWidth = -1.0f;
    const double larger = TLocStackSpotEvaluate(none->stack, nullptr, v.get());
    if (wanted) {
      EXPECT_NEAR(larger, std::max(last[4], last[5]), 1e-4 * std::max(last[4], last[5]));
    } else {
      EXPECT_EQ(larger, 0.0);
      EXPECT_EQ(SVTxtrInputPacket(v.get())->filterWidth, -1.0f) << "nothing written";
    }
  }
  SVTxtrInputPacket(v.get())->globalMapping = 0;
}
