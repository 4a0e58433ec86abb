// Cached point positions and polygon normals on the shared mesh fixtures,
// against numpy's float32 positions and normalised first-corner cross
// products of the same files, before and after a delta edit moving 1% of
// the points (which rewrites only the touched values); point normals; the
// frame of a point and the vector maps stored in it.
#include <brevik/workq.h>
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <set>
#include <sstream>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/pvmath.h"
#include "../pvmath/pvint.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// stdin: the fixture's path, then lines "point x y z" of moved points.
// Prints every position, then every face's unit normal of its first corner
// (p1 - p0) x (pl - p0), all in float32 (zeros below 3 points or for a zero
// cross product).
const char kGeometry[] = R"(
lines = sys.stdin.read().split('\n')
pos, faces, _, _ = fixture(lines[0].strip())
for line in lines[1:]:
    if line.strip():
        w = line.split()
        pos[int(w[0])] = np.array([float(x) for x in w[1:4]], dtype=np.float32)
normals = np.zeros((len(faces), 3), dtype=np.float32)
for f, face in enumerate(faces):
    if len(face) < 3:
        continue
    p0, p1, pl = pos[face[0]], pos[face[1]], pos[face[-1]]
    n = np.cross(p1 - p0, pl - p0).astype(np.float32)
    l = np.float32(np.sqrt(np.float64(n @ n)))
    if l > 0:
        normals[f] = n / l
print(' '.join('%.9g' % v for v in np.concatenate([pos.ravel(), normals.ravel()])))
)";

struct Moved {
  int point;
  float xyz[3];
};

// Every cached value against the oracle's: positions exactly, normals to 1e-6.
void ExpectCachesMatch(const FixtureMesh &f, const std::vector<double> &want) {
  ASSERT_EQ(want.size(), 3 * (f.points.size() + f.polygons.size()));
  MeshPointPositions *pp = MeshPPValidate(f.mesh);
  MeshGeoNormals *gn = MeshGNValidate(f.mesh);
  ASSERT_TRUE(pp && gn);
  for (size_t i = 0; i < f.points.size(); i++) {
    const float *p = MeshPPosition(pp, f.points[i]);
    ASSERT_NE(p, nullptr) << i;
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(p[k], (float)want[3 * i + k]) << "point " << i;
  }
  size_t base = 3 * f.points.size();
  for (size_t i = 0; i < f.polygons.size(); i++) {
    const float *n = MeshPolyGeoNormal(gn, f.polygons[i]);
    ASSERT_NE(n, nullptr) << i;
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(n[k], want[base + 3 * i + k], 1e-6) << "polygon " << i;
  }
}

std::vector<double> Oracle(const std::string &name, const std::vector<Moved> &moved) {
  std::ostringstream in;
  in << FixturePath(name) << "\n";
  in.precision(9);
  for (const Moved &m : moved)
    in << m.point << " " << m.xyz[0] << " " << m.xyz[1] << " " << m.xyz[2] << "\n";
  return RunPythonOracle((std::string(kPyFixtures) + kGeometry).c_str(), in.str());
}

// A counting kind refreshed in place by position edits: the change bits of each validation.
std::vector<uint32_t> gBits;
int32_t Record(void *, Mesh *, uint32_t bits) {
  gBits.push_back(bits);
  return 1;
}
const MeshMetaCallbacks kRecorder = {nullptr, nullptr, Record, nullptr, 0};
MeshMeta *Recorder() {
  static MeshMeta *kind = MeshMetaDefinePri("geo.recorder", &kRecorder, 0xA3, 0, 100);
  return kind;
}

// Moves the points as one delta edit: collected with their polygons
// (mark 0x400, the mesh's delta lists), moved, announced with 0x20 | 0x80,
// then the lists and marks cleared.
void DeltaMove(Mesh *m, const std::vector<Vertex *> &points, const std::vector<Moved> &moved) {
  MeshBatchBegin(m);
  for (const Moved &mv : moved)
    MeshStrokeAddVertex(m, points[mv.point]);
  for (const Moved &mv : moved) {
    double p[3] = {mv.xyz[0], mv.xyz[1], mv.xyz[2]};
    MeshVertexSet(m, points[mv.point], p);
  }
  MeshChangeEvent(m, MESH_CHG_POSITIONS | MESH_CHG_DELTA);
  MeshBatchEnd(m);
  for (const Ord *list : {MeshStrokeVertexList(m), MeshStrokePolygonList(m)})
    for (uint32_t i = 0; i < list->count; i++)
      ((MeshElt *)list->elements[i])->marks &= (uint16_t)~MESH_MARK_DELTA;
  MeshStrokeClearDeltas(m);
  m->deltaMode = 0;
}

// 1% of the points (at least one), each moved by up to 0.1 on every axis.
std::vector<Moved> OnePercent(const FixtureMesh &f, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Moved> out;
  size_t n = std::max<size_t>(1, f.points.size() / 100);
  std::uniform_int_distribution<int> which(0, (int)f.points.size() - 1);
  std::uniform_real_distribution<float> by(-0.1f, 0.1f);
  for (size_t i = 0; i < n; i++) {
    Moved m;
    m.point = which(rng);
    double at[3];
    MeshVertexPos(f.mesh, f.points[m.point], at);
    for (int k = 0; k < 3; k++)
      m.xyz[k] = (float)at[k] + by(rng);
    out.push_back(m);
  }
  return out;
}

// The walk workers of a scope (0: one per processor).
struct WalkWorkers {
  int32_t before;
  explicit WalkWorkers(int32_t workers) : before(MeshWalkSetWorkers(workers)) {}
  ~WalkWorkers() { MeshWalkSetWorkers(before); }
};

// Each fixture at the processors' walk workers (the serial walk fills these small meshes) and
// at one (the threaded walk's visitor fills them on the calling thread).
TEST(MeshGeo, PositionsAndNormalsMatchNumpyBeforeAndAfterADeltaEdit) {
  Recorder();
  for (const std::string &name : FixtureNames()) {
    std::vector<double> before = Oracle(name, {});
    std::vector<Moved> moved;
    std::vector<double> after;
    for (int32_t workers : {0, 1}) {
      SCOPED_TRACE(testing::Message() << name << ", workers " << workers);
      WalkWorkers scope(workers);
      FixtureMesh f = LoadFixture(name);
      ASSERT_NE(f.mesh, nullptr);
      ExpectCachesMatch(f, before);
      if (after.empty()) {
        moved = OnePercent(f, 52);
        after = Oracle(name, moved);
      }
      MeshMetaValidate(Recorder(), f.mesh);
      gBits.clear();
      DeltaMove(f.mesh, f.points, moved);
      // Refreshed in place (the delta bit passed), not made stale.
      EXPECT_EQ(gBits, (std::vector<uint32_t>{MESH_CHG_POSITIONS | MESH_CHG_DELTA}));
      EXPECT_EQ(MeshMetaTestValid(Recorder(), f.mesh), 1);
      ExpectCachesMatch(f, after);
      MeshDestroy(f.mesh);
    }
  }
}

TEST(MeshGeo, ADeltaRefreshRewritesOnlyTheTouchedValues) {
  FixtureMesh f = LoadFixture("torus");
  ASSERT_NE(f.mesh, nullptr);
  MeshPointPositions *pp = MeshPPValidate(f.mesh);
  MeshGeoNormals *gn = MeshGNValidate(f.mesh);
  MeshPointNormals *pn = MeshVNValidate(f.mesh);
  // Stale-looking values on every element; the edit moves point 0 only.
  const float mark[3] = {-7, -7, -7};
  for (Vertex *v : f.points)
    memcpy((float *)MeshPPosition(pp, v), mark, sizeof mark);
  for (Polygon *p : f.polygons)
    memcpy((float *)MeshPolyGeoNormal(gn, p), mark, sizeof mark);
  for (Vertex *v : f.points)
    memcpy((float *)MeshVertexGeoNormal(pn, f.mesh, v), mark, sizeof mark);
  double at[3];
  MeshVertexPos(f.mesh, f.points[0], at);
  Moved mv = {0, {(float)at[0], (float)at[1], (float)(at[2] + 0.25)}};
  DeltaMove(f.mesh, f.points, {mv});
  uint32_t n = 0;
  Polygon **around = MeshICPolygonList(MeshICValidate(f.mesh), f.points[0], &n);
  ASSERT_EQ(n, 4u);
  std::set<Polygon *> touched(around, around + n);
  int rewrittenPoints = 0, rewrittenPolys = 0, zeroedNormals = 0;
  for (Vertex *v : f.points) {
    rewrittenPoints += MeshPPosition(pp, v)[0] != -7;
    zeroedNormals += MeshVertexGeoNormal(pn, f.mesh, v)[0] != -7;
  }
  for (Polygon *p : f.polygons) {
    bool rewritten = MeshPolyGeoNormal(gn, p)[0] != -7;
    rewrittenPolys += rewritten;
    EXPECT_EQ(rewritten, touched.count(p) == 1);
  }
  EXPECT_EQ(rewrittenPoints, 1);
  EXPECT_EQ(MeshPPosition(pp, f.points[0])[2], mv.xyz[2]);
  EXPECT_EQ(rewrittenPolys, 4);
  EXPECT_EQ(zeroedNormals, 1);  // refilled from the polygons on request
  MeshDestroy(f.mesh);
}

// ---- Point normals and the corner cases of polygon normals -----------------------------

TEST(MeshGeo, PointNormalsAreZeroedByValidationAndFilledOnRequest) {
  FixtureMesh f = LoadFixture("grid");
  ASSERT_NE(f.mesh, nullptr);
  MeshPointNormals *pn = MeshVNValidate(f.mesh);
  ASSERT_NE(pn, nullptr);
  const float *n = MeshVertexGeoNormal(pn, f.mesh, f.points[12]);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::vector<float>(n, n + 3), (std::vector<float>{0, 0, 1}));
  // Stale, then validated again: every point's stored value is exactly zero.
  MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
  ASSERT_EQ(MeshVNValidate(f.mesh), pn);
  for (Vertex *v : f.points) {
    const float *raw = (const float *)XtraFastGetDB(pn->slot, v);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(std::vector<float>(raw, raw + 3), (std::vector<float>{0, 0, 0}));
  }
  double out[3];
  EXPECT_EQ(VertexGeoNormal(f.mesh, f.points[12], out), 1);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{0, 0, 1}));
  MeshDestroy(f.mesh);
}

TEST(MeshGeo, DegeneratePolygonsHaveTheZeroNormal) {
  struct Case {
    const char *what;
    std::vector<double> xyz;
    double normal[3];
  } cases[] = {
      {"a triangle", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1}},
      {"two points", {0, 0, 0, 1, 0, 0}, {0, 0, 0}},
      {"one point", {0, 0, 0}, {0, 0, 0}},
      {"p1 on p0", {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 0, 0}},
      {"pl on p0", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 0}},
      {"a collinear first corner, the rest not", {0, 0, 0, 1, 0, 0, 3, 5, 0, -1, 0, 0}, {0, 0, 0}},
      {"a non-planar quad: its first corner's normal", {0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0}, {0, 0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddPoints(m, c.xyz);
    Polygon *p = MeshNewPolygon(m, Face(), (uint32_t)v.size(), v.data(), 0);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    const float *n = MeshPolyGeoNormal(MeshGNValidate(m), p);
    ASSERT_NE(n, nullptr);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(n[k], (float)c.normal[k]) << k;
    MeshDestroy(m);
  }
}

// A full refresh of a mesh large enough to be filled on the walk's workers gives, at every
// worker count, the values of the fill on one thread, bit for bit: an uneven grid (its quads
// not planar) with a fan of triangles, a polygon of two points and one whose first corner
// repeats a point.
TEST(MeshGeo, NormalsFilledOnWorkersAreTheOneThreadFillsBitForBit) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  auto build = [] {
    Mesh *m = QuadGrid(72);
    std::vector<Vertex *> pts = LivePoints(m);
    for (size_t i = 0; i < pts.size(); i++) {
      double at[3];
      MeshVertexPos(m, pts[i], at);
      at[2] = 0.37 * sin(0.9 * at[0]) * cos(1.3 * at[1]) + 1e-3 * (double)(i % 7);
      MeshVertexSet(m, pts[i], at);
    }
    for (int i = 0; i < 20; i++) {
      Vertex *t[3] = {pts[100], pts[(size_t)(i * 53 + 7) % pts.size()], pts[(size_t)(i * 29 + 3) % pts.size()]};
      MeshNewPolygon(m, Face(), 3, t, 0);
    }
    Vertex *two[2] = {pts[1], pts[2]};
    MeshNewPolygon(m, Face(), 2, two, 0);
    Vertex *repeat[4] = {pts[5], pts[5], pts[80], pts[79]};
    MeshNewPolygon(m, Face(), 4, repeat, 0);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    return m;
  };
  auto normals = [](Mesh *m) {
    std::vector<float> out;
    MeshGeoNormals *gn = MeshGNValidate(m);
    for (Polygon *p : LivePolygons(m)) {
      const float *n = MeshPolyGeoNormal(gn, p);
      out.insert(out.end(), n, n + 3);
    }
    return out;
  };
  const int32_t before = MeshWalkSetWorkers(1);
  Mesh *one = build();
  const std::vector<float> want = normals(one);
  MeshDestroy(one);
  ASSERT_GT(want.size(), 3u * 4096);
  EXPECT_EQ(std::vector<float>(want.end() - 6, want.end()), std::vector<float>(6, 0.0f));
  for (int32_t workers : {3, 8}) {
    SCOPED_TRACE(workers);
    MeshWalkSetWorkers(workers);
    Mesh *m = build();
    std::vector<float> got = normals(m);
    MeshDestroy(m);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(memcmp(got.data(), want.data(), sizeof(float) * got.size()), 0);
  }
  MeshWalkSetWorkers(before);
}

// A full refresh of the cached positions of a mesh large enough to be filled on the walk's
// workers holds, at every worker count, the float32 of every position set: on a first
// validation and after every point moved.
TEST(MeshGeo, PositionsFilledOnWorkersAreThePositionsSet) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t before = MeshWalkSetWorkers(1);
  for (int32_t workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    MeshWalkSetWorkers(workers);
    Mesh *m = QuadGrid(72);
    std::vector<Vertex *> pts = LivePoints(m);
    ASSERT_GT(pts.size(), 4096u);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      std::vector<float> want;
      for (size_t i = 0; i < pts.size(); i++) {
        double at[3];
        MeshVertexPos(m, pts[i], at);
        at[2] = 0.37 * sin(0.9 * at[0] + round) * cos(1.3 * at[1]) + 1e-3 * (double)(i % 7);
        at[0] += 0.1 * round;
        MeshVertexSet(m, pts[i], at);
        want.insert(want.end(), {(float)at[0], (float)at[1], (float)at[2]});
      }
      MeshChangeEvent(m, MESH_CHG_POINTS);
      MeshPointPositions *pp = MeshPPValidate(m);
      std::vector<float> got;
      for (Vertex *v : pts) {
        const float *f = MeshPPosition(pp, v);
        ASSERT_NE(f, nullptr);
        got.insert(got.end(), f, f + 3);
      }
      ASSERT_EQ(got, want);
    }
    MeshDestroy(m);
  }
  MeshWalkSetWorkers(before);
}

// ---- The frame of a point and vector maps ------------------------------------------------

TEST(MeshGeo, VectorMapsStoredInThePointFrameComeBack) {
  FixtureMesh f = LoadFixture("sphere");
  VMap *map = VMapCreate(f.mesh, VMAP_VECT);
  ASSERT_NE(map, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> which(0, (int)f.points.size() - 1);
  std::uniform_real_distribution<float> comp(-2.0f, 2.0f);
  for (int i = 0; i < 200; i++) {
    Vertex *v = f.points[which(rng)];
    float vec[3] = {comp(rng), comp(rng), comp(rng)}, back[3];
    ASSERT_EQ(VectorMapEncode(f.mesh, map, v, vec), 1);
    ASSERT_EQ(VectorMapEvaluate(f.mesh, map, v, back), 1);
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(back[k], vec[k], 1e-6 * 4) << i;  // 1e-6 of the vector's size (up to 4)
    // Stored in the frame: the normal component is the vector along the point's normal.
    float n[3];
    ASSERT_EQ(MeshVertexBaseNormal(f.mesh, v, n), 1);
    EXPECT_NEAR(VMapEval(map, v, nullptr)[1], vec[0] * n[0] + vec[1] * n[1] + vec[2] * n[2], 1e-5);
  }
  // A point without a value reads zeros.
  float out[3] = {1, 1, 1};
  VMapUnset(map, f.points[0]);
  EXPECT_EQ(VectorMapEvaluate(f.mesh, map, f.points[0], out), 0);
  EXPECT_EQ(out[0] + out[1] + out[2], 0.0f);
  MeshDestroy(f.mesh);
}

TEST(MeshGeo, AnIsolatedPointHasNoFrameAndKeepsTheRawVector) {
  FixtureMesh f = LoadFixture("holed");
  Vertex *lone = f.points[5 * 11 + 5];  // row 5, column 5: in the hole
  float out[3] = {9, 9, 9};
  EXPECT_EQ(MeshVertexBaseVector(f.mesh, lone, out), 0);
  EXPECT_EQ(MeshVertexBaseNormal(f.mesh, lone, out), 0);
  EXPECT_EQ(out[0], 9.0f);  // untouched
  VMap *map = VMapCreate(f.mesh, VMAP_VECT);
  float vec[3] = {0.5f, -1.5f, 2.0f}, back[3];
  EXPECT_EQ(VectorMapEncode(f.mesh, map, lone, vec), 1);
  const float *raw = VMapEval(map, lone, nullptr);
  EXPECT_EQ(std::vector<float>(raw, raw + 3), std::vector<float>(vec, vec + 3));
  EXPECT_EQ(VectorMapEvaluate(f.mesh, map, lone, back), 1);
  EXPECT_EQ(std::vector<float>(back, back + 3), std::vector<float>(vec, vec + 3));
  MeshDestroy(f.mesh);
}

TEST(MeshGeo, BaseVectorAndNormalOfAPoint) {
  FixtureMesh grid = LoadFixture("grid"), key = LoadFixture("keyhole");
  float t[3], n[3];
  // Grid point (1, 1): its first neighbour is a point of its first polygon.
  ASSERT_EQ(MeshVertexBaseVector(grid.mesh, grid.points[12], t), 1);
  EXPECT_EQ(fabsf(t[0]) + fabsf(t[1]), 1.0f);
  EXPECT_EQ(t[2], 0.0f);
  ASSERT_EQ(MeshVertexBaseNormal(grid.mesh, grid.points[12], n), 1);
  EXPECT_EQ(std::vector<float>(n, n + 3), (std::vector<float>{0, 0, 1}));
  // The keyhole's point 0 is used twice by its one polygon: counted once.
  ASSERT_EQ(MeshVertexBaseNormal(key.mesh, key.points[0], n), 1);
  const float *one = MeshPolyGeoNormal(MeshGNValidate(key.mesh), key.polygons[0]);
  EXPECT_EQ(std::vector<float>(n, n + 3), std::vector<float>(one, one + 3));
  MeshDestroy(grid.mesh);
  MeshDestroy(key.mesh);
}

}  // namespace
