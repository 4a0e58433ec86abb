// Vertex symmetrize across an oblique and an upright plane.  A mesh made
// symmetric (numpy mirrors one half), recorded, then one side jittered as a
// drag would: after the apply each point and its counterpart are exact
// mirrors (numpy's reflection of the source side, within float rounding)
// and points of the plane lie on it, for both source sides; morph and
// absolute-position maps are mirrored alike with the positions left alone;
// nothing happens while the symmetry is off; an allocation-failure sweep of
// the creation leaves nothing allocated.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

const uint32_t kMORF = MESH_CODE('M', 'O', 'R', 'F'), kSPOT = MESH_CODE('S', 'P', 'O', 'T');
// A symmetry plane n.p = d: an oblique one, and one whose points floats hold exactly (the
// plane test's tolerance is far below a float's rounding of an oblique plane's points).
struct Plane {
  double n[3], t[3], d;
  bool exact;
};
const Plane kOblique = {{0.6, 0.8, 0}, {-0.8, 0.6, 0}, 0.5, false};
const Plane kUpright = {{1, 0, 0}, {0, 1, 0}, 0.5, true};

// Prints the reflections of the input points (x y z per line) across the plane n.p = d.
const char *const kMirror = R"(
import sys
import numpy as np
f = np.array([float(x) for x in sys.stdin.read().split()])
n, d, p = f[:3], f[3], f[4:].reshape(-1, 3)
n = n / np.linalg.norm(n)
q = p - 2.0 * ((p @ n) - d)[:, None] * n[None, :]
print(' '.join('%.17g' % v for v in q.ravel()))
)";

std::vector<double> Mirror(const Plane &plane, const std::vector<double> &p) {
  std::string in;
  double head[4] = {plane.n[0], plane.n[1], plane.n[2], plane.d};
  PutNumbers(&in, head, 4);
  PutNumbers(&in, p.data(), p.size());
  return RunPythonOracle(kMirror, in);
}

// The symmetry set to the plane while the object lives, reset after.
struct Symmetry {
  Symmetry(bool on, const Plane &plane) {
    SymmetryGlobalReset();
    SymmetryState s;
    SymmetryGlobalGet(&s);
    s.active = on ? 1 : 0;
    s.axis.x = plane.n[0], s.axis.y = plane.n[1], s.axis.z = plane.n[2];
    s.offset = (float)plane.d;
    SymmetryGlobalSet(&s);
  }
  ~Symmetry() { SymmetryGlobalReset(); }
};

// A strip of quads symmetric about the plane: half points, their mirrors, points on the plane.
struct Strip {
  Mesh *m = MeshCreate();
  const Plane &plane;
  std::vector<Vertex *> half, mirrored, centre;
  std::vector<double> halfXYZ;
  explicit Strip(const Plane &p) : plane(p) {
    const double *n = p.n, *t = p.t;
    std::vector<double> on;
    for (int i = 0; i < 6; i++)
      for (int k = 0; k < 3; k++)
        on.push_back(p.d * n[k] + i * t[k] + (k == 2 ? 0.25 * i : 0.0));
    for (int row = 1; row <= 2; row++)  // the side where n.p < d
      for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++)
          halfXYZ.push_back(on[3 * i + k] - row * 0.7 * n[k] + (k == 2 ? 0.1 * row : 0.0));
    std::vector<double> mirror = Mirror(p, halfXYZ);
    centre = AddPoints(m, on);
    half = AddPoints(m, halfXYZ);
    mirrored = AddPoints(m, mirror);
    for (int side = 0; side < 2; side++) {
      std::vector<Vertex *> &s = side ? mirrored : half;
      for (int row = 0; row < 2; row++)
        for (int i = 0; i < 5; i++) {
          auto at = [&](int r, int c) { return r == 0 ? centre[c] : s[(r - 1) * 6 + c]; };
          Vertex *q[4] = {at(row, i), at(row, i + 1), at(row + 1, i + 1), at(row + 1, i)};
          MeshNewPolygon(m, Face(), 4, q, side);
        }
    }
  }
  ~Strip() { MeshDestroy(m); }
  std::vector<double> Positions(const std::vector<Vertex *> &vs) const {
    std::vector<double> out;
    for (Vertex *v : vs) {
      float f[3];
      MeshVertexPosF(m, v, f);
      out.insert(out.end(), {f[0], f[1], f[2]});
    }
    return out;
  }
  void Jitter(const std::vector<Vertex *> &vs, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    for (Vertex *v : vs) {
      double p[3];
      MeshVertexPos(m, v, p);
      for (double &x : p)
        x += u(rng);
      MeshVertexSet(m, v, p);
    }
  }
};

double PlaneDistance(const Plane &plane, const double *p) {
  return plane.n[0] * p[0] + plane.n[1] * p[1] + plane.n[2] * p[2] - plane.d;
}

TEST(VertSymmetrize, MirrorsTheChosenSideAndProjectsThePlane) {
  for (const Plane *plane : {&kOblique, &kUpright}) {
    Symmetry on(true, *plane);
    for (int fromNegative : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "oblique " << !plane->exact << " from negative "
                                      << fromNegative);
      Strip s(*plane);
      VertSymmetrize *r = VertSymmetrizeCreate(s.m, 0);
      ASSERT_NE(r, nullptr);
      const std::vector<Vertex *> &source = fromNegative ? s.half : s.mirrored;
      const std::vector<Vertex *> &target = fromNegative ? s.mirrored : s.half;
      s.Jitter(target, 5);
      // Points off the plane by a float's rounding have no counterpart and are left alone.
      std::vector<double> centre = s.Positions(s.centre);
      if (plane->exact)
        s.Jitter(s.centre, 6);
      std::vector<double> before = s.Positions(source);
      VertSymmetrizeApply(r, s.m, nullptr, fromNegative);
      EXPECT_EQ(s.Positions(source), before);  // the source side stays
      std::vector<double> want = Mirror(*plane, before), got = s.Positions(target);
      ASSERT_EQ(want.size(), got.size());
      for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 2e-6) << i / 3;
      std::vector<double> c = s.Positions(s.centre);
      for (size_t i = 0; i < s.centre.size(); i++) {
        if (plane->exact) {
          EXPECT_NEAR(PlaneDistance(*plane, &c[3 * i]), 0.0, 1e-7) << i;
        } else {
          EXPECT_EQ(c[3 * i], centre[3 * i]);
        }
      }
      VertSymmetrizeDestroy(r);
    }
  }
}

TEST(VertSymmetrize, MorphAndSpotMapsMirroredAlike) {
  Symmetry on(true, kOblique);
  for (uint32_t type : {kMORF, kSPOT}) {
    SCOPED_TRACE(type == kMORF ? "MORF" : "SPOT");
    Strip s(kOblique);
    VMap *map = VMapCreate(s.m, type);
    ASSERT_NE(map, nullptr);
    // Values on every other source point; the rest are mirrored from their base positions.
    std::vector<double> source = s.Positions(s.half), moved = source;
    for (size_t i = 0; i < s.half.size(); i += 2) {
      float value[3];
      for (int k = 0; k < 3; k++) {
        double off = 0.05 * (k + 1) * (i % 3 == 0 ? 1 : -1);
        moved[3 * i + k] += off;
        value[k] = type == kMORF ? (float)off : (float)moved[3 * i + k];
      }
      VMapSet(map, s.half[i], value);
    }
    VertSymmetrize *r = VertSymmetrizeCreate(s.m, 0);
    ASSERT_NE(r, nullptr);
    std::vector<double> positions = s.Positions(s.mirrored);
    VertSymmetrizeApply(r, s.m, map, 1);
    EXPECT_EQ(s.Positions(s.mirrored), positions);  // the positions stay
    std::vector<double> want = Mirror(kOblique, moved);
    for (size_t i = 0; i < s.mirrored.size(); i++) {
      const float *v = VMapGet(map, s.mirrored[i]);
      ASSERT_NE(v, nullptr) << i;
      for (int k = 0; k < 3; k++) {
        double got = type == kMORF ? positions[3 * i + k] + v[k] : v[k];
        EXPECT_NEAR(got, want[3 * i + k], 2e-6) << i;
      }
    }
    VertSymmetrizeDestroy(r);
  }
}

// A mark mode records only the points that pass it (and so moves only their counterparts); a
// record applied again after a second drag mirrors the new positions.
TEST(VertSymmetrize, MarkModeAndASecondDrag) {
  Symmetry on(true, kOblique);
  for (uint32_t mode : {0x4u, 0x00040000u}) {  // points with mark 0x4, points without it
    SCOPED_TRACE(testing::Message() << "mark mode " << std::hex << mode);
    Strip s(kOblique);
    std::vector<bool> marked(s.half.size());
    for (size_t i = 0; i < s.half.size(); i++)
      if ((marked[i] = i % 3 == 1))
        MeshMarkVertex(s.half[i], 0x4);
    VertSymmetrize *r = VertSymmetrizeCreate(s.m, mode);
    ASSERT_NE(r, nullptr);
    for (uint32_t seed : {3u, 4u}) {
      s.Jitter(s.half, seed);
      s.Jitter(s.mirrored, seed + 10);
      std::vector<double> before = s.Positions(s.mirrored);
      VertSymmetrizeApply(r, s.m, nullptr, 1);
      std::vector<double> want = Mirror(kOblique, s.Positions(s.half)),
                          got = s.Positions(s.mirrored);
      for (size_t i = 0; i < s.half.size(); i++) {
        bool recorded = marked[i] == (mode == 0x4u);
        for (int k = 0; k < 3; k++) {
          if (recorded) {
            EXPECT_NEAR(got[3 * i + k], want[3 * i + k], 2e-6) << i;
          } else {
            EXPECT_EQ(got[3 * i + k], before[3 * i + k]) << i;
          }
        }
      }
    }
    VertSymmetrizeDestroy(r);
  }
}

TEST(VertSymmetrize, SymmetryOffAndAllocationFailures) {
  Strip s(kUpright);
  {
    Symmetry off(false, kUpright);
    EXPECT_EQ(VertSymmetrizeCreate(s.m, 0), nullptr);
  }
  Symmetry on(true, kUpright);
  VertSymmetrize *r = VertSymmetrizeCreate(s.m, 0);
  ASSERT_NE(r, nullptr);
  s.Jitter(s.mirrored, 9);
  std::vector<double> before = s.Positions(s.mirrored);
  SymSetActive(0);
  VertSymmetrizeApply(r, s.m, nullptr, 1);
  EXPECT_EQ(s.Positions(s.mirrored), before);
  SymSetActive(1);
  VertSymmetrizeDestroy(r);
  // The mesh's symmetry map and point positions exist now; a sweep keeps nothing of its own.
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) { VertSymmetrizeDestroy(VertSymmetrizeCreate((Mesh *)c, 0)); }, s.m),
            0);
}

}  // namespace
