// Bicubic patches: evaluation in the three bases (against numpy tensor
// products of the textbook basis polynomials), derivatives, conversions and
// Bezier sub-ranges.
#include <brevik/patch.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

void RandomNet(std::mt19937_64 &rng, Vector net[16]) {
  std::uniform_real_distribution<double> u(-5, 5);
  for (int k = 0; k < 16; k++) net[k] = Vector{u(rng), u(rng), u(rng)};
}

void ExpectNear(const Vector &a, const Vector &b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// Evaluates every net of the input in its basis at the listed (u, v) with
// the textbook basis polynomials.
const char *kTensorScript = R"(
import sys
import numpy as np
tok = np.array(sys.stdin.read().split(), dtype=float)
nnets, nuv = int(tok[0]), int(tok[1])
uv = tok[2:2 + 2 * nuv].reshape(nuv, 2)
nets = tok[2 + 2 * nuv:].reshape(nnets, 49)
def weights(basis, t):
    if basis == 0:
        return np.array([(1 - t)**3, 3 * t * (1 - t)**2, 3 * t**2 * (1 - t), t**3])
    if basis == 1:
        return np.array([(1 - t)**3, 3 * t**3 - 6 * t**2 + 4, -3 * t**3 + 3 * t**2 + 3 * t + 1, t**3]) / 6
    return 0.5 * np.array([-t**3 + 2 * t**2 - t, 3 * t**3 - 5 * t**2 + 2, -3 * t**3 + 4 * t**2 + t, t**3 - t**2])
for row in nets:
    basis = int(row[0])
    P = row[1:].reshape(4, 4, 3)   # [v row j][u column i][xyz]
    for u, v in uv:
        p = np.einsum('j,i,jic->c', weights(basis, v), weights(basis, u), P)
        print(' '.join(repr(float(x)) for x in p))
)";

TEST(PatchEval, AllBasesAgreeWithNumpyTensorProducts) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u01(0, 1);
  const int kNets = 30, kUV = 34;
  std::vector<double> uv;
  for (int k = 0; k < 2 * (kUV - 2); k++) uv.push_back(u01(rng));
  uv.insert(uv.end(), {0, 0, 1, 1});  // corners too
  Vector nets[kNets][16];
  std::string in;
  double head[2] = {kNets, kUV};
  AppendNumbers(&in, head, 2);
  AppendNumbers(&in, uv.data(), uv.size());
  for (int n = 0; n < kNets; n++) {
    RandomNet(rng, nets[n]);
    double row[49];
    row[0] = n % 3;
    for (int k = 0; k < 16; k++) {
      row[1 + 3 * k] = nets[n][k].x, row[2 + 3 * k] = nets[n][k].y, row[3 + 3 * k] = nets[n][k].z;
    }
    AppendNumbers(&in, row, 49);
  }
  std::vector<double> r = RunPythonOracle(kTensorScript, in);
  ASSERT_EQ(r.size(), (size_t)kNets * kUV * 3);
  for (int n = 0; n < kNets; n++)
    for (int k = 0; k < kUV; k++) {
      const double *want = &r[3 * (n * kUV + k)];
      Vector got;
      CubicPatchEval0(n % 3, nets[n], uv[2 * k], uv[2 * k + 1], &got);
      ExpectNear(got, Vector{want[0], want[1], want[2]}, 1e-12);
    }
}

TEST(PatchEval, BezierCornersAndEdgeDerivatives) {
  std::mt19937_64 rng(2);
  Vector net[16], p;
  RandomNet(rng, net);
  const struct {
    double u, v;
    int k;
  } corners[] = {{0, 0, 0}, {1, 0, 3}, {0, 1, 12}, {1, 1, 15}};
  for (auto &c : corners) {
    CubicPatchEval0(CUBICPATCH_BEZIER, net, c.u, c.v, &p);
    ExpectNear(p, net[c.k], 1e-13);
  }
  // At u = 0 the u derivative is 3 (P[4j+1] - P[4j]) in the v weights.
  const double v = 0.3, wv[4] = {pow(1 - v, 3), 3 * v * pow(1 - v, 2), 3 * v * v * (1 - v), pow(v, 3)};
  Vector want = {0, 0, 0};
  for (int j = 0; j < 4; j++) {
    want.x += wv[j] * 3 * (net[4 * j + 1].x - net[4 * j].x);
    want.y += wv[j] * 3 * (net[4 * j + 1].y - net[4 * j].y);
    want.z += wv[j] * 3 * (net[4 * j + 1].z - net[4 * j].z);
  }
  CubicPatchEval1u(CUBICPATCH_BEZIER, net, 0, v, &p);
  ExpectNear(p, want, 1e-12);
}

TEST(PatchEval, PartialDerivativesAgreeWithDifferences) {
  std::mt19937_64 rng(3);
  for (int basis = 0; basis < 3; basis++) {
    Vector net[16];
    RandomNet(rng, net);
    FVector fnet[16];
    for (int k = 0; k < 16; k++) fnet[k] = FVector{(float)net[k].x, (float)net[k].y, (float)net[k].z};
    const double u = 0.37, v = 0.61, h = 1e-6;
    Vector a, b, du, dv;
    CubicPatchEval0(basis, net, u + h, v, &a);
    CubicPatchEval0(basis, net, u - h, v, &b);
    CubicPatchEval1u(basis, net, u, v, &du);
    ExpectNear(du, Vector{(a.x - b.x) / (2 * h), (a.y - b.y) / (2 * h), (a.z - b.z) / (2 * h)}, 1e-6);
    CubicPatchEval0(basis, net, u, v + h, &a);
    CubicPatchEval0(basis, net, u, v - h, &b);
    CubicPatchEval1v(basis, net, u, v, &dv);
    ExpectNear(dv, Vector{(a.x - b.x) / (2 * h), (a.y - b.y) / (2 * h), (a.z - b.z) / (2 * h)}, 1e-6);

    FVector f;
    CubicPatchEval0F(basis, fnet, u, v, &f);
    CubicPatchEval0(basis, net, u, v, &a);
    EXPECT_NEAR(f.x, a.x, 1e-5);
    CubicPatchEval1uF(basis, fnet, u, v, &f);
    EXPECT_NEAR(f.y, du.y, 1e-5);
    CubicPatchEval1vF(basis, fnet, u, v, &f);
    EXPECT_NEAR(f.z, dv.z, 1e-5);
  }
}

TEST(PatchEval, CallerMatrices) {
  // The Bezier matrix for u and, for v, a matrix whose t and 1 rows are
  // (0, 0, -1, 1) and (0, 0, 1, 0): rows 2 and 3 of the net blended as
  // (1 - v) row 2 + v row 3.
  Matrix4 bez = {{{-1, 3, -3, 1}, {3, -6, 3, 0}, {-3, 3, 0, 0}, {1, 0, 0, 0}}};
  Matrix4 lin = {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, -1, 1}, {0, 0, 1, 0}}};
  std::mt19937_64 rng(4);
  Vector net[16], got, a, b;
  RandomNet(rng, net);
  CubicPatchEval(&bez, &lin, net, 0.25, 0.75, &got);
  CubicPatchEval(&bez, &bez, net, 0.25, 1, &b);  // the curve of row 3
  Vector row2[16];
  for (int k = 0; k < 16; k++) row2[k] = net[8 + k % 4];
  CubicPatchEval(&bez, &bez, row2, 0.25, 0.5, &a);  // the curve of row 2
  ExpectNear(got, Vector{0.25 * a.x + 0.75 * b.x, 0.25 * a.y + 0.75 * b.y, 0.25 * a.z + 0.75 * b.z}, 1e-12);
  FVector fnet[16], fgot;
  for (int k = 0; k < 16; k++) fnet[k] = FVector{(float)net[k].x, (float)net[k].y, (float)net[k].z};
  CubicPatchEvalF(&bez, &lin, fnet, 0.25, 0.75, &fgot);
  EXPECT_NEAR(fgot.x, got.x, 1e-5);
}

TEST(PatchConvert, ConvertedNetsEvaluateTheSame) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u01(0, 1);
  for (int from = 0; from < 3; from++)
    for (int to = 0; to < 3; to++) {
      Vector src[16], dst[16], back[16];
      RandomNet(rng, src);
      CubicPatchConvert(to, dst, from, src);
      for (int k = 0; k < 20; k++) {
        double u = u01(rng), v = u01(rng);
        Vector a, b;
        CubicPatchEval0(from, src, u, v, &a);
        CubicPatchEval0(to, dst, u, v, &b);
        ExpectNear(a, b, 1e-11);
      }
      CubicPatchConvert(from, back, to, dst);
      for (int k = 0; k < 16; k++) ExpectNear(back[k], src[k], 1e-11);
    }
  // In place, and in floats.
  Vector net[16], copy[16];
  RandomNet(rng, net);
  memcpy(copy, net, sizeof net);
  CubicPatchConvert(CUBICPATCH_BEZIER, net, CUBICPATCH_BSPLINE, net);
  FVector f[16];
  for (int k = 0; k < 16; k++) f[k] = FVector{(float)copy[k].x, (float)copy[k].y, (float)copy[k].z};
  CubicPatchConvertF(CUBICPATCH_BEZIER, f, CUBICPATCH_BSPLINE, f);
  Vector a, b;
  CubicPatchEval0(CUBICPATCH_BSPLINE, copy, 0.4, 0.9, &a);
  CubicPatchEval0(CUBICPATCH_BEZIER, net, 0.4, 0.9, &b);
  ExpectNear(a, b, 1e-12);
  EXPECT_NEAR(f[5].y, net[5].y, 1e-5);
}

TEST(PatchTrim, SubRangesReproduceThePatch) {
  std::mt19937_64 rng(6);
  Vector src[16], dst[16];
  RandomNet(rng, src);
  CubicPatchBezierTrim(dst, 0, 1, 0, 1, src);
  EXPECT_EQ(memcmp(dst, src, sizeof src), 0);

  const double ranges[][4] = {{0.2, 0.7, 0, 1}, {0, 1, 0.1, 0.4}, {0.3, 0.9, 0.25, 0.5}, {0, 0.5, 0.5, 1}};
  for (auto &r : ranges) {
    CubicPatchBezierTrim(dst, r[0], r[1], r[2], r[3], src);
    for (double s = 0; s <= 1; s += 0.25)
      for (double t = 0; t <= 1; t += 0.25) {
        Vector a, b;
        CubicPatchEval0(CUBICPATCH_BEZIER, dst, s, t, &a);
        CubicPatchEval0(CUBICPATCH_BEZIER, src, r[0] + s * (r[1] - r[0]), r[2] + t * (r[3] - r[2]), &b);
        ExpectNear(a, b, 1e-12);
      }
  }

  // Only v: column i of the result depends on column i of the source only.
  Vector changed[16], d2[16];
  memcpy(changed, src, sizeof src);
  for (int j = 0; j < 4; j++) changed[4 * j + 2] = Vector{99, 99, 99};
  CubicPatchBezierTrim(dst, 0, 1, 0.2, 0.6, src);
  CubicPatchBezierTrim(d2, 0, 1, 0.2, 0.6, changed);
  for (int k = 0; k < 16; k++)
    if (k % 4 != 2) ExpectNear(dst[k], d2[k], 0);

  // ua = 1: every row collapses to its last point.
  CubicPatchBezierTrim(dst, 1, 1, 0, 1, src);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) ExpectNear(dst[4 * j + i], src[4 * j + 3], 1e-12);

  // In place and in floats.
  FVector f[16];
  for (int k = 0; k < 16; k++) f[k] = FVector{(float)src[k].x, (float)src[k].y, (float)src[k].z};
  CubicPatchBezierTrim(dst, 0.3, 0.9, 0.25, 0.5, src);
  memcpy(d2, src, sizeof src);
  CubicPatchBezierTrim(d2, 0.3, 0.9, 0.25, 0.5, d2);
  CubicPatchBezierTrimF(f, 0.3, 0.9, 0.25, 0.5, f);
  for (int k = 0; k < 16; k++) {
    ExpectNear(d2[k], dst[k], 0);
    EXPECT_NEAR(f[k].x, dst[k].x, 1e-5);
  }
}

}  // namespace
