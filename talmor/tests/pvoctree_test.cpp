// The polygon octree and its queries: nearest ray hits against Embree on
// the same triangles (also after a position-only move), the walks against
// brute-force box tests, the tree's structure, layer and bin boxes against
// numpy, and concurrent first queries.
#include <gtest/gtest.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <brevik/avb.h>
#include <brevik/bboxops.h>
#include <brevik/matrix.h>
#include <brevik/xtra.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>
#include <talmor/tpipe.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "testbins.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// A fixture cut into fan triangles, one triangle polygon each (the same triangles go to Embree).
struct TriMesh {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> tris;
  std::vector<uint32_t> index;  // 3 per triangle
  VMap *uv = nullptr;           // the fixture's corner UVs, when it has them
  std::vector<float> cornerUV;  // 6 per triangle
};

TriMesh Triangulated(const std::string &name) {
  FixtureMesh f = LoadFixture(name);
  TriMesh t;
  t.mesh = MeshCreate();
  std::vector<double> xyz;
  std::map<Vertex *, uint32_t> at;
  for (size_t i = 0; i < f.points.size(); i++) {
    double p[3];
    MeshVertexPos(f.mesh, f.points[i], p);
    xyz.insert(xyz.end(), p, p + 3);
    at[f.points[i]] = (uint32_t)i;
  }
  t.points = AddPoints(t.mesh, xyz);
  if (f.uv)
    t.uv = VMapCreate(t.mesh, VMAP_TXUV);
  for (Polygon *p : f.polygons) {
    uint32_t n = MeshNumVrtInPol(p);
    for (uint32_t k = 2; k < n; k++) {
      Vertex *from[3] = {MeshPolVrtByIndex(p, 0), MeshPolVrtByIndex(p, (int32_t)k - 1),
                         MeshPolVrtByIndex(p, (int32_t)k)};
      uint32_t c[3] = {at[from[0]], at[from[1]], at[from[2]]};
      Vertex *v[3] = {t.points[c[0]], t.points[c[1]], t.points[c[2]]};
      Polygon *tri = MeshNewPolygon(t.mesh, Face(), 3, v, 0);
      t.tris.push_back(tri);
      t.index.insert(t.index.end(), c, c + 3);
      for (int j = 0; t.uv && j < 3; j++) {
        const float *uv = VMapEval(f.uv, from[j], p);
        float keep[2] = {uv ? uv[0] : 0, uv ? uv[1] : 0};
        VMapPSet(t.uv, v[j], tri, keep);
        t.cornerUV.insert(t.cornerUV.end(), keep, keep + 2);
      }
    }
  }
  MeshDestroy(f.mesh);
  return t;
}

// Embree's scene of the mesh's current positions.
struct EmbreeScene {
  RTCDevice device;
  RTCScene scene;
  explicit EmbreeScene(const TriMesh &t) {
    device = rtcNewDevice("threads=1");
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                3 * sizeof(float), t.points.size());
    for (size_t i = 0; i < t.points.size(); i++) {
      double p[3];
      MeshVertexPos(t.mesh, t.points[i], p);
      v[3 * i] = (float)p[0], v[3 * i + 1] = (float)p[1], v[3 * i + 2] = (float)p[2];
    }
    unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(
        g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), t.tris.size());
    std::copy(t.index.begin(), t.index.end(), ix);
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
  ~EmbreeScene() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
  // The nearest triangle hit beyond 0.0001 and its t (and barycentrics u, v), or -1.
  int32_t Hit(const Vector &o, const Vector &d, double *t, double *bary = nullptr) const {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh = {};
    rh.ray.org_x = (float)o.x, rh.ray.org_y = (float)o.y, rh.ray.org_z = (float)o.z;
    rh.ray.dir_x = (float)d.x, rh.ray.dir_y = (float)d.y, rh.ray.dir_z = (float)d.z;
    rh.ray.tnear = 0.0001f;
    rh.ray.tfar = INFINITY;
    rh.ray.mask = 0xFFFFFFFF;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
      return -1;
    *t = rh.ray.tfar;
    if (bary)
      bary[0] = rh.hit.u, bary[1] = rh.hit.v;
    return (int32_t)rh.hit.primID;
  }
};

// Rays from a box around the mesh, half of them aimed at points inside it (float-exact inputs).
std::vector<std::pair<Vector, Vector>> Rays(Mesh *mesh, int count, uint32_t seed) {
  BBox box;
  MeshGetBBox(mesh, 0, &box);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::pair<Vector, Vector>> rays;
  for (int i = 0; i < count; i++) {
    double o[3], aim[3];
    for (int k = 0; k < 3; k++) {
      double h = box.extent[k] / 2 + 0.1;
      o[k] = (float)(box.centre[k] + 1.6 * h * u(rng));
      aim[k] = box.centre[k] + 0.8 * h * u(rng);
    }
    Vector d = {aim[0] - o[0], aim[1] - o[1], aim[2] - o[2]};
    if (i % 2)
      d = {u(rng), u(rng), u(rng)};
    d = {(float)d.x, (float)d.y, (float)d.z};
    rays.push_back({{o[0], o[1], o[2]}, d});
  }
  return rays;
}

// Ours against Embree: the same polygon (or a tie at a shared edge), t within 1e-5 relative,
// the same misses; disagreements only for rays that graze an edge (at most 1 in 2000).
void CompareWithEmbree(const TriMesh &t, int count, uint32_t seed) {
  EmbreeScene e(t);
  std::map<Polygon *, int32_t> id;
  for (size_t i = 0; i < t.tris.size(); i++)
    id[t.tris[i]] = (int32_t)i;
  MeshOT *ot = MeshOTValidatePCount(t.mesh, nullptr);
  ASSERT_NE(ot, nullptr);
  int hits = 0, graze = 0;
  for (auto &r : Rays(t.mesh, count, seed)) {
    double tEmb = 0, tOurs = -7;
    int32_t want = e.Hit(r.first, r.second, &tEmb);
    Vector n;
    Polygon *got = MeshOTPolygonIntersect(ot, &r.first, &r.second, &n, &tOurs);
    if (want < 0 && !got) {
      EXPECT_EQ(tOurs, -7) << "t is left alone on a miss";
      continue;
    }
    if ((want < 0) != !got || fabs(tOurs - tEmb) > 1e-5 * fabs(tEmb)) {
      graze++;
      continue;
    }
    hits++;
    if (id[got] != want) {
      // Two triangles met at one t: a shared edge.
      EXPECT_NEAR(tOurs, tEmb, 1e-5 * tEmb);
    }
  }
  EXPECT_LE(graze, count / 2000) << "disagreements";
  EXPECT_GT(hits, count / 10);
}

class RayQuery : public ::testing::TestWithParam<std::string> {};

TEST_P(RayQuery, NearestHitsMatchEmbree) {
  TriMesh t = Triangulated(GetParam());
  CompareWithEmbree(t, 4000, 7);
  MeshDestroy(t.mesh);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RayQuery,
                         ::testing::Values("sphere", "torus", "cube", "stairs", "cylinder",
                                           "grid"));

TEST(RayQuery, PositionOnlyMoveOnAMeshWithoutViewportBuffers) {
  TriMesh t = Triangulated("torus");
  ASSERT_NE(MeshOTValidatePCount(t.mesh, nullptr), nullptr);
  Vector o = {0, 0, 0}, d = {1, 0.01, 0.02};
  double t0 = 0;
  ASSERT_NE(MeshOTPolygonIntersect(MeshOTValidatePCount(t.mesh, nullptr), &o, &d, nullptr, &t0),
            nullptr);
  // Every point moved and stretched: a change of positions alone.
  for (Vertex *v : t.points) {
    double p[3];
    MeshVertexPos(t.mesh, v, p);
    double q[3] = {1.75 * p[0] + 3, 0.5 * p[1] - 1, p[2] + 0.25};
    MeshVertexSet(t.mesh, v, q);
  }
  MeshChangeEvent(t.mesh, MESH_CHG_POSITIONS);
  CompareWithEmbree(t, 3000, 11);
  MeshDestroy(t.mesh);
}

TEST(RayQuery, InsideAClosedMeshTheFirstHitInFront) {
  TriMesh t = Triangulated("sphere");
  EmbreeScene e(t);
  MeshOT *ot = MeshOTValidatePCount(t.mesh, nullptr);
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  for (int i = 0; i < 200; i++) {
    Vector o = {(float)(0.1 * g(rng)), (float)(0.1 * g(rng)), (float)(0.1 * g(rng))};
    Vector d = {(float)g(rng), (float)g(rng), (float)g(rng)};
    double tOurs = 0, tEmb = 0;
    ASSERT_GE(e.Hit(o, d, &tEmb), 0);
    ASSERT_NE(MeshOTPolygonIntersect(ot, &o, &d, nullptr, &tOurs), nullptr) << i;
    EXPECT_GT(tOurs, 0) << i;
    EXPECT_NEAR(tOurs, tEmb, 1e-5 * tEmb) << i;
  }
  MeshDestroy(t.mesh);
}

TEST(PolygonRayIntersect, QuadUVNormalAndBothSidesOfTheOrigin) {
  Mesh *mesh = MeshCreate();
  // Two parallel quads z = 0 and z = 2, hit by a vertical line through x = 0.75, y = 0.5.
  auto p = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1, 2});
  Vertex *lo[] = {p[0], p[1], p[2], p[3]}, *hi[] = {p[4], p[5], p[6], p[7]};
  Polygon *a = MeshNewPolygon(mesh, Face(), 4, lo, 0);
  Polygon *b = MeshNewPolygon(mesh, Face(), 4, hi, 0);
  Vector o = {0.75, 0.5, 1}, down = {0, 0, -1};
  Vector n = {9, 9, 9};
  EXPECT_DOUBLE_EQ(PolygonRayIntersect(mesh, a, &o, &down, &n, nullptr, nullptr), 1.0);
  EXPECT_NEAR(n.z / sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0, 1e-6);
  // The line meets the upper quad behind the origin: the plain answer keeps the negative t.
  EXPECT_DOUBLE_EQ(PolygonRayIntersect(mesh, b, &o, &down, nullptr, nullptr, nullptr), -1.0);
  Vector far = {5, 5, 1};
  Vector keep = {9, 9, 9};
  EXPECT_EQ(PolygonRayIntersect(mesh, a, &far, &down, &keep, nullptr, nullptr), -1.0);
  EXPECT_EQ(keep.x, 9);
  // The nearest-hit search sees only what lies in front.
  MeshOT *ot = MeshOTValidatePCount(mesh, nullptr);
  double t = 0;
  EXPECT_EQ(MeshOTPolygonIntersect(ot, &o, &down, nullptr, &t), a);
  EXPECT_DOUBLE_EQ(t, 1.0);
  Vector up = {0, 0, 1};
  EXPECT_EQ(MeshOTPolygonIntersect(ot, &o, &up, nullptr, &t), b);
  // A hit at t <= 0.0001 is ignored.
  Vector onA = {0.75, 0.5, 0.00005};
  EXPECT_EQ(MeshOTPolygonIntersect(ot, &onA, &down, nullptr, &t), nullptr);
  MeshDestroy(mesh);
}

// ---- Walks -------------------------------------------------------------------------------

struct Visits {
  std::vector<Polygon *> order;
  int32_t answer = 1;
};

int32_t Collect(void *data, Polygon *p) {
  auto *box = (OTBoxVisit *)data;
  auto *v = (Visits *)box->user;
  v->order.push_back(p);
  return v->answer;
}

int32_t CollectShape(void *data, Polygon *p) {
  auto *v = (Visits *)((OTShape *)data)->user;
  v->order.push_back(p);
  return v->answer;
}

bool Overlaps(const float *f, const BBox &b) {
  for (int k = 0; k < 3; k++)
    if (f[3 + k] < b.minimum[k] || f[k] > b.maximum[k])
      return false;
  return true;
}

// Slab test of the ray o + t d, t > 0, against the box (the ends included).
bool RaySlab(const float *f, const Vector &o, const Vector &d) {
  double lo = 0, hi = INFINITY;
  const double oo[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z};
  for (int k = 0; k < 3; k++) {
    if (dd[k] == 0) {
      if (oo[k] < f[k] || oo[k] > f[3 + k])
        return false;
      continue;
    }
    double a = (f[k] - oo[k]) / dd[k], b = (f[3 + k] - oo[k]) / dd[k];
    lo = fmax(lo, fmin(a, b));
    hi = fmin(hi, fmax(a, b));
  }
  return lo <= hi;
}

TEST(OctreeWalks, BoxAndRayWalksVisitExactlyThePolygonsWhoseBoxesPass) {
  FixtureMesh f = LoadFixture("torus");
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  ASSERT_NE(ot, nullptr);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int i = 0; i < 60; i++) {
    BBox b = {};
    for (int k = 0; k < 3; k++) {
      double c = u(rng), h = fabs(u(rng)) / 2;
      b.minimum[k] = c - h, b.maximum[k] = c + h;
    }
    Visits v;
    ASSERT_EQ(MeshOTEnumerateBBox(ot, 2, &b, Collect, &v), 1);
    std::set<Polygon *> got(v.order.begin(), v.order.end()), want;
    EXPECT_EQ(got.size(), v.order.size()) << "each polygon once";
    for (Polygon *p : f.polygons)
      if (Overlaps(MeshBBGet(ot, p), b))
        want.insert(p);
    EXPECT_EQ(got, want) << i;
    Vector o = {u(rng), u(rng), u(rng)}, d = {u(rng), u(rng), u(rng)};
    Visits r;
    MeshOTEnumerateRay(ot, 2, &o, &d, nullptr, CollectShape, &r);
    std::set<Polygon *> rgot(r.order.begin(), r.order.end()), rwant;
    for (Polygon *p : f.polygons)
      if (RaySlab(MeshBBGet(ot, p), o, d))
        rwant.insert(p);
    // Boxes the ray only touches may go either way; every box it crosses is visited.
    for (Polygon *p : rwant)
      EXPECT_TRUE(rgot.count(p) || !RaySlab(MeshBBGet(ot, p), o, {d.x * 1.0000001, d.y, d.z}))
          << i;
  }
  // The whole box, twice: the same order in one process (bins are walked in order of creation).
  BBox all;
  MeshGetBBox(f.mesh, 0, &all);
  Visits a, b2;
  MeshOTEnumerateBBox(ot, 3, &all, Collect, &a);
  MeshOTEnumerateBBox(ot, 3, &all, Collect, &b2);
  EXPECT_EQ(a.order.size(), f.polygons.size());
  EXPECT_EQ(a.order, b2.order);
  // A visitor answering 0 ends only its node: fewer visits, at least one per bin.
  Visits stop;
  stop.answer = 0;
  MeshOTEnumerateBBox(ot, 3, &all, Collect, &stop);
  EXPECT_GE(stop.order.size(), 1u);
  EXPECT_LT(stop.order.size(), f.polygons.size());
  MeshDestroy(f.mesh);
}

// The parts walk as it goes: the node tests' ids and the polygons visited after each; a polygon
// in refuse answers 0.
struct PartsWalk {
  std::vector<uint32_t> ids;
  std::vector<std::vector<Polygon *>> parts;
  std::set<Polygon *> refuse;
  uint32_t longest = 0;
};
int32_t PartsNode(void *data, uint32_t id) {
  auto *w = (PartsWalk *)data;
  w->ids.push_back(id);
  w->parts.emplace_back();
  return 1;
}
int32_t PartsPolygon(void *data, Polygon *p) {
  auto *w = (PartsWalk *)data;
  w->parts.back().push_back(p);
  return !w->refuse.count(p);
}
// The same in runs: a run's polygons up to one in refuse, then 0; the longest run kept.
int32_t PartsRun(void *data, Polygon *const *polygons, uint32_t count) {
  auto *w = (PartsWalk *)data;
  w->longest = std::max(w->longest, count);
  for (uint32_t i = 0; i < count; i++)
    if (!PartsPolygon(data, polygons[i]))
      return 0;
  return 1;
}
std::vector<Polygon *> Flat(const PartsWalk &w) {
  std::vector<Polygon *> all;
  for (const auto &part : w.parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(OctreeWalks, APartsWalkGoesInNodeOrderAndAZeroEndsOnlyItsPart) {
  // A bumpy 48 x 48 grid of quads: parts of many sizes, some of several runs of visits.
  Mesh *mesh = MeshCreate();
  const int n = 48;
  std::vector<double> xyz;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++)
      xyz.insert(xyz.end(), {i * 0.1, j * 0.1, 0.05 * sin(0.7 * i + 1.3 * j)});
  const std::vector<Vertex *> pts = AddPoints(mesh, xyz);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      const int a = j * (n + 1) + i;
      Vertex *v[4] = {pts[a], pts[a + 1], pts[a + n + 2], pts[a + n + 1]};
      MeshNewPolygon(mesh, Face(), 4, v, 0);
    }
  MeshOT *ot = MeshOTValidatePCount(mesh, nullptr);
  ASSERT_NE(ot, nullptr);
  PartsWalk nodes;
  MeshOTEnumerateMBinCull(ot, 3, nullptr, nullptr, PartsNode, PartsPolygon, &nodes);
  const std::vector<Polygon *> order = Flat(nodes);
  ASSERT_EQ(std::set<Polygon *>(order.begin(), order.end()).size(), (size_t)n * n);
  // Polygon by polygon, then in runs: the same visits and the same ends.
  for (const bool runs : {false, true}) {
    for (uint32_t most : {1u, 8u, 63u, 64u, 65u, 130u, 256u, 100000u}) {
      SCOPED_TRACE(testing::Message() << most << (runs ? " in runs" : ""));
      auto walk = [&](PartsWalk *w) {
        if (runs)
          MeshOTEnumerateMBinPartRuns(ot, 3, nullptr, most, nullptr, PartsNode, PartsRun, w);
        else
          MeshOTEnumerateMBinParts(ot, 3, nullptr, most, nullptr, PartsNode, PartsPolygon, w);
      };
      PartsWalk whole;
      walk(&whole);
      EXPECT_EQ(Flat(whole), order);
      if (runs) {
        PartsWalk single;
        MeshOTEnumerateMBinParts(ot, 3, nullptr, most, nullptr, PartsNode, PartsPolygon, &single);
        EXPECT_EQ(whole.ids, single.ids);
        EXPECT_EQ(whole.parts, single.parts);
        if (most >= 8) {
          EXPECT_GT(whole.longest, 1u) << "parts go in runs";
        }
      }
      size_t largest = 0;
      for (const auto &part : whole.parts)
        largest = std::max(largest, part.size());
      if (most >= 130) {
        EXPECT_GT(largest, 128u) << "some part needs several runs";
      }
      // The middle polygon of each part answers 0 (the first part's only when it is the one): each
      // part visited ends there (a node's own list refused skips its children's parts), and the
      // walk goes on after it.
      PartsWalk stopped;
      for (size_t q = whole.parts.size() > 1; q < whole.parts.size(); q++)
        stopped.refuse.insert(whole.parts[q][whole.parts[q].size() / 2]);
      walk(&stopped);
      size_t q = 0, firstRefused = SIZE_MAX;
      for (size_t s = 0; s < stopped.parts.size(); s++) {
        while (q < whole.ids.size() && whole.ids[q] != stopped.ids[s])
          q++;
        ASSERT_LT(q, whole.ids.size()) << "part " << s << " in walk order";
        std::vector<Polygon *> want;
        for (Polygon *p : whole.parts[q]) {
          want.push_back(p);
          if (stopped.refuse.count(p))
            break;
        }
        EXPECT_EQ(stopped.parts[s], want) << "part " << s;
        if (want.size() < whole.parts[q].size() && firstRefused == SIZE_MAX)
          firstRefused = s;
      }
      if (most < 100000) {
        ASSERT_NE(firstRefused, SIZE_MAX);
        EXPECT_LT(firstRefused + 1, stopped.parts.size()) << "the walk goes on";
      } else {
        EXPECT_EQ(stopped.parts.size(), 1u);
        EXPECT_EQ(stopped.parts[0].size(), order.size() / 2 + 1);
      }
    }
  }
  MeshDestroy(mesh);
}

// The per-bin walk hands each node's polygons with the node's box and id.
struct NodeWalk {
  const float *box = nullptr;
  std::map<uint32_t, std::pair<std::array<float, 6>, std::vector<Polygon *>>> nodes;
  uint32_t current = 0;
};
int32_t NodeBox(void *data, const float *min, const float *max) {
  auto *w = (NodeWalk *)data;
  static thread_local float b[6];
  std::copy(min, min + 3, b);
  std::copy(max, max + 3, b + 3);
  w->box = b;
  return 1;
}
int32_t NodeId(void *data, uint32_t id) {
  auto *w = (NodeWalk *)data;
  w->current = id;
  std::copy(w->box, w->box + 6, w->nodes[id].first.begin());
  return 1;
}
int32_t NodePolygon(void *data, Polygon *p) {
  auto *w = (NodeWalk *)data;
  w->nodes[w->current].second.push_back(p);
  return 1;
}

TEST(OctreeStructure, EveryPolygonInOneNodeWhoseBoxHoldsIt) {
  for (const char *name : {"sphere", "torus", "stairs"}) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
    NodeWalk w;
    MeshOTEnumerateMBinCull(ot, 3, nullptr, NodeBox, NodeId, NodePolygon, &w);
    std::map<Polygon *, int> seen;
    for (auto &n : w.nodes)
      for (Polygon *p : n.second.second) {
        seen[p]++;
        const float *pb = MeshBBGet(ot, p), *nb = n.second.first.data();
        for (int k = 0; k < 3; k++) {
          EXPECT_LE(nb[k], pb[k]);
          EXPECT_GE(nb[3 + k], pb[3 + k]);
        }
      }
    EXPECT_EQ(seen.size(), f.polygons.size());
    for (auto &s : seen)
      EXPECT_EQ(s.second, 1);
    EXPECT_GT(w.nodes.size(), 1u) << "the tree was split";
    MeshDestroy(f.mesh);
  }
}

// Triangles of a given box: one corner at lo, one at hi, one between (boxes exactly lo..hi).
void AddBoxTriangle(Mesh *mesh, const double lo[3], const double hi[3]) {
  auto p = AddPoints(mesh, {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], hi[0], lo[1], hi[2]});
  Vertex *v[] = {p[0], p[1], p[2]};
  MeshNewPolygon(mesh, Face(), 3, v, 0);
}

// Splits by case: how many nodes hold polygons and how many the root holds.
TEST(OctreeStructure, SplitCases) {
  struct Group {
    int count;
    double lo[3], hi[3];
  };
  struct Case {
    const char *what;
    std::vector<Group> groups;
    size_t nodes, root;
  } cases[] = {
      {"nine boxes at one point stay a leaf", {{9, {1, 2, 3}, {1, 2, 3}}}, 1, 9},
      {"eight spread boxes are never split",
       {{4, {-1, -1, -1}, {-0.9, -0.9, -0.9}}, {4, {0.9, 0.9, 0.9}, {1, 1, 1}}}, 1, 8},
      {"boxes straddling every centre plane stay in the node",
       {{12, {-1, -1, -1}, {1, 1, 1}}}, 1, 12},
      {"a sparse octant merges back, the full ones stay children",
       {{5, {-1, -1, -1}, {1, 1, 1}},
        {3, {-0.5, -0.5, -0.5}, {-0.49, -0.49, -0.49}},
        {6, {0.5, 0.5, 0.5}, {0.51, 0.51, 0.51}},
        {6, {0.5, -0.5, -0.5}, {0.51, -0.49, -0.49}}},
       3, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Mesh *mesh = MeshCreate();
    for (const Group &g : c.groups)
      for (int i = 0; i < g.count; i++)
        AddBoxTriangle(mesh, g.lo, g.hi);
    MeshOT *ot = MeshOTValidatePCount(mesh, nullptr);
    NodeWalk w;
    MeshOTEnumerateMBinCull(ot, 2, nullptr, NodeBox, NodeId, NodePolygon, &w);
    EXPECT_EQ(w.nodes.size(), c.nodes);
    ASSERT_FALSE(w.nodes.empty());
    EXPECT_EQ(w.nodes.begin()->second.second.size(), c.root) << "the root has the first id";
    MeshDestroy(mesh);
  }
}

TEST(OctreeStructure, HiddenPolygonsInTheirOwnLayerAndNeverHit) {
  Mesh *mesh = MeshCreate();
  double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 0}, lo2[3] = {0, 0, 1}, hi2[3] = {1, 1, 1};
  AddBoxTriangle(mesh, lo, hi);
  AddBoxTriangle(mesh, lo2, hi2);
  std::vector<Polygon *> pols;
  MeshEnumeratePols(
      mesh, 0, nullptr,
      [](Polygon *p, void *d, void *) {
        ((std::vector<Polygon *> *)d)->push_back(p);
        return 0;
      },
      &pols, nullptr, nullptr);
  ASSERT_EQ(pols.size(), 2u);
  MeshMarkPolygon(pols[1], 0x8000);
  MeshOT *ot = MeshOTValidatePCount(mesh, nullptr);
  BBox all = {{-5, -5, -5}, {5, 5, 5}, {}, {}};
  Visits hidden, visible;
  MeshOTEnumerateBBox(ot, 1, &all, Collect, &hidden);
  MeshOTEnumerateBBox(ot, 2, &all, Collect, &visible);
  EXPECT_EQ(hidden.order, std::vector<Polygon *>{pols[1]});
  EXPECT_EQ(visible.order, std::vector<Polygon *>{pols[0]});
  // Seen from above, the hidden triangle at z = 1 is passed by; the visible one is hit.
  Vector o = {0.9, 0.5, 3}, down = {0, 0, -1};
  double t = 0;
  EXPECT_EQ(MeshOTPolygonIntersect(ot, &o, &down, nullptr, &t), pols[0]);
  EXPECT_DOUBLE_EQ(t, 3);
  BBox b;
  MeshBBGroupBox(ot, &b, 1, nullptr);
  EXPECT_EQ(b.minimum[2], 1);
  MeshBBGroupBox(ot, &b, 3, nullptr);
  EXPECT_EQ(b.minimum[2], 0);
  EXPECT_EQ(b.maximum[2], 1);
  MeshDestroy(mesh);
}

// ---- Boxes -------------------------------------------------------------------------------

const char kBoxOracle[] = R"(
pos, faces, mats, _ = fixture(sys.stdin.read().strip())
used = np.unique(np.concatenate([np.asarray(f) for f in faces]))
p64 = pos.astype(np.float64)
print(*p64[used].min(axis=0), *p64[used].max(axis=0))
for m in sorted(set(x for x in mats if x)):
    idx = np.unique(np.concatenate([np.asarray(f) for f, n in zip(faces, mats) if n == m]))
    print(*p64[idx].min(axis=0), *p64[idx].max(axis=0))
)";


TEST(OctreeBoxes, LayerAndBinBoxesMatchNumpy) {
  MeshSetBinFunctions(&kTestBins);
  for (const char *name : {"torus", "cube", "sphere"}) {
    SCOPED_TRACE(name);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kBoxOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    MeshOT *ot = MeshBBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    BBox b;
    MeshBBGroupBox(ot, &b, 14, nullptr);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(b.minimum[k], o[k]);
      EXPECT_EQ(b.maximum[k], o[3 + k]);
      EXPECT_EQ(b.extent[k], o[3 + k] - o[k]);
    }
    BBox safe;
    MeshBBGroupSafeBox(f.mesh, &safe);
    EXPECT_EQ(memcmp(safe.minimum, b.minimum, sizeof b.minimum), 0);
    // Per material, in sorted name order.
    std::map<std::string, Polygon *> one;
    for (Polygon *p : f.polygons)
      if (const char *m = PTagGet(p, PTAG_MATR))
        one[m] = p;
    size_t row = 1;
    for (auto &m : one) {
      MeshBin *bin = MeshOTPolyBin(f.mesh, m.second);
      ASSERT_EQ(bin, TestBinOf(nullptr, m.second));
      MeshBBGroupBox(ot, &b, 2, bin);
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(b.minimum[k], o[6 * row + k]) << m.first;
        EXPECT_EQ(b.maximum[k], o[6 * row + 3 + k]) << m.first;
      }
      row++;
    }
    EXPECT_EQ(o.size(), 6 * row);
    // No polygon hidden: the hidden layer's box is zero.
    MeshBBGroupBox(ot, &b, 1, nullptr);
    EXPECT_EQ(b.minimum[0], 0);
    EXPECT_EQ(b.maximum[2], 0);
    MeshDestroy(f.mesh);
  }
  MeshSetBinFunctions(nullptr);
}

// The box of the visible points, and the box of the points whose polygons lie wholly in
// front of a plane (differences rounded to float before the products, as the buffers read).
const char kFrontOracle[] = R"(
pos, faces, _, _ = fixture(sys.stdin.readline().strip())
p64 = pos.astype(np.float64)
print(*p64.min(axis=0), *p64.max(axis=0))
for line in sys.stdin:
    v = np.array(line.split(), float)
    o, n = v[:3], v[3:]
    d = ((pos.astype(np.float64) - o).astype(np.float32).astype(np.float64)) @ n
    out = np.zeros(len(pos), bool)
    for f in faces:
        if np.any(d[f] < 0):
            out[f] = True
    keep = p64[~out]
    if len(keep):
        print(1, *keep.min(axis=0), *keep.max(axis=0))
    else:
        print(0, 0, 0, 0, 0, 0, 0)
)";

TEST(OctreeBoxes, PointBoxBuffersAndFrontBoxesMatchNumpy) {
  const double planes[][6] = {
      {0, 0, 0.2, 0, 0, 1}, {0.1, -0.3, 0, 0.6, 0, 0.8}, {0, 0, -5, 0, 0, 1}, {0, 0, 5, 0, 0, 1}};
  for (const char *name : {"cube", "torus", "holed"}) {
    SCOPED_TRACE(name);
    std::string input = FixturePath(name) + "\n";
    for (auto &pl : planes) {
      char row[256];
      snprintf(row, sizeof row, "%.17g %.17g %.17g %.17g %.17g %.17g\n", pl[0], pl[1], pl[2],
               pl[3], pl[4], pl[5]);
      input += row;
    }
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kFrontOracle).c_str(), input);
    ASSERT_EQ(o.size(), 6 + 7 * std::size(planes));
    FixtureMesh f = LoadFixture(name);
    AVB edges = nullptr;
    AVB corners = MeshBBGroupAVB(f.mesh, &edges);
    ASSERT_NE(corners, nullptr);
    ASSERT_NE(edges, nullptr);
    const BBox *box = MeshBBGroupAVBBox(f.mesh);
    ASSERT_NE(box, nullptr);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(box->minimum[k], o[k]);
      EXPECT_EQ(box->maximum[k], o[3 + k]);
    }
    const float *c = (const float *)AVBGrab(corners, 0, 8);
    for (int corner = 0; corner < 8; corner++)
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(c[3 * corner + k], (float)((corner >> k & 1) ? o[3 + k] : o[k])) << corner;
    AVBDrop(corners);
    for (size_t i = 0; i < std::size(planes); i++) {
      BBox front;
      MeshBinFrontBox(f.mesh, nullptr, planes[i], planes[i] + 3, &front);
      const double *w = &o[6 + 7 * i];
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(front.minimum[k], w[1 + k]) << i;
        EXPECT_EQ(front.maximum[k], w[4 + k]) << i;
      }
    }
    // Purging all but the box kind: the octree goes (nothing is left for a second purge), the
    // box record stays.
    ASSERT_NE(MeshOTValidatePCount(f.mesh, nullptr), nullptr);
    EXPECT_EQ(MeshBBPurgeNonAVB(f.mesh), 1u);
    EXPECT_EQ(MeshBBPurgeNonAVB(f.mesh), 0u);
    EXPECT_EQ(MeshBBGroupAVBBox(f.mesh), box);
    MeshDestroy(f.mesh);
  }
}

// ---- Closest vertices ------------------------------------------------------------------

// Brute force per case (plane or line): the nearest point by distance, then by the distance
// of its foot from the reference point (squared for a line); then the next one.
const char kClosestOracle[] = R"(
pos, faces, _, _ = fixture(sys.stdin.readline().strip())
p = pos.astype(np.float64)
for line in sys.stdin:
    kind, *v = line.split()
    o, n = np.array(v[:3], float), np.array(v[3:6], float)
    if kind == "plane":
        s = (p - o) @ n
        d = np.abs(s)
        foot = p - np.outer(s, n)
        tie = np.linalg.norm(foot - o, axis=1)
    else:
        u = n / np.linalg.norm(n)
        along = (p - o) @ u
        foot = o + np.outer(along, u)
        d = np.linalg.norm(p - foot, axis=1)
        tie = np.sum((foot - o) ** 2, axis=1)
    order = np.lexsort((tie, d))
    print(order[0], d[order[0]], order[1])
)";

TEST(ClosestVertex, PlanesAndLinesMatchABruteForce) {
  struct Case {
    const char *fixture, *kind;
    Vector point, dir;
    double radius;
  } cases[] = {
      {"torus", "plane", {0.3, -0.2, 0.1}, {0.48, 0.6, 0.64}, 0},
      {"torus", "plane", {0.3, -0.2, 0.1}, {0.48, 0.6, 0.64}, 0.4},
      {"torus", "line", {1, 2, 3}, {0.1, -0.3, 2}, 0},
      {"torus", "line", {1, 2, 3}, {0.1, -0.3, 2}, 0.6},
      {"sphere", "line", {0.2, 0.1, -3}, {0, 0, 2}, 0.5},
      // Every point of the grid lies in the plane z = 0.3 apart: the foot nearest wins.
      {"grid", "plane", {3.2, 4.7, 0.3}, {0, 0, 1}, 0},
      {"grid", "plane", {3.2, 4.7, 0.3}, {0, 0, 1}, 0.5},
      // The holed grid's free point (5, 5) is found although no polygon holds it.
      {"holed", "plane", {5, 5.1, 0}, {1, 0, 0}, 0.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.kind + " radius " + std::to_string(c.radius));
    char input[512];
    snprintf(input, sizeof input, "%s\n%s %.17g %.17g %.17g %.17g %.17g %.17g\n",
             FixturePath(c.fixture).c_str(), c.kind, c.point.x, c.point.y, c.point.z, c.dir.x,
             c.dir.y, c.dir.z);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kClosestOracle).c_str(), input);
    ASSERT_EQ(o.size(), 3u);
    FixtureMesh f = LoadFixture(c.fixture);
    bool plane = c.kind[0] == 'p';
    auto query = [&](double *d, Vector *at) {
      return plane ? MeshClosestVertexToPlane(f.mesh, 0, 0, &c.point, &c.dir, c.radius, d, at)
                   : MeshClosestVertexToLine(f.mesh, 0, 0, &c.point, &c.dir, c.radius, d, at);
    };
    double d = -1;
    Vector at;
    Vertex *v = query(&d, &at);
    EXPECT_EQ(v, f.points[(size_t)o[0]]);
    EXPECT_NEAR(d, o[1], 1e-9);
    double p[3];
    MeshVertexPos(f.mesh, f.points[(size_t)o[0]], p);
    EXPECT_EQ(at.x, p[0]);
    EXPECT_EQ(at.z, p[2]);
    // Hidden, it is passed over for the next.
    MeshMarkVertex(f.points[(size_t)o[0]], 0x8000);
    EXPECT_EQ(query(nullptr, nullptr), f.points[(size_t)o[2]]);
    MeshDestroy(f.mesh);
  }
}

TEST(ClosestVertex, NoPointPassingTheMarkModeGivesNull) {
  FixtureMesh f = LoadFixture("cube");
  Vector o = {0, 0, 0}, n = {0, 0, 1};
  double d = 7;
  EXPECT_EQ(MeshClosestVertexToPlane(f.mesh, 0x0001, 0, &o, &n, 0, &d, nullptr), nullptr);
  EXPECT_EQ(MeshClosestVertexToLine(f.mesh, 0x0001, 0, &o, &n, 1, &d, nullptr), nullptr);
  EXPECT_EQ(d, 7);
  // Marked, one point is the only candidate.
  MeshMarkVertex(f.points[3], 0x0001);
  EXPECT_EQ(MeshClosestVertexToPlane(f.mesh, 0x0001, 0, &o, &n, 0, &d, nullptr), f.points[3]);
  MeshDestroy(f.mesh);
}

// ---- Single-polygon tessellations -----------------------------------------------------------

const char kAreaOracle[] = R"(
pos, faces, _, _ = fixture(sys.stdin.read().strip())
p64 = pos.astype(np.float64)
for f in faces:
    q = p64[f]
    n = np.sum(np.cross(q, np.roll(q, -1, axis=0)), axis=0)
    print(np.linalg.norm(n) / 2)
)";

TEST(PolyInfo, EachPolygonsTrianglesPositionsAndUVs) {
  for (const char *name : {"sphere", "cube", "keyhole"}) {
    SCOPED_TRACE(name);
    std::vector<double> area =
        RunPythonOracle((std::string(kPyFixtures) + kAreaOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    ASSERT_EQ(area.size(), f.polygons.size());
    MeshPolyInfo *info = MeshPolyInfoCreatePrivate(f.mesh, f.uv);
    ASSERT_NE(info, nullptr);
    for (size_t i = 0; i < f.polygons.size(); i++) {
      Polygon *p = f.polygons[i];
      uint32_t n = MeshNumVrtInPol(p);
      MeshPolyInfoData d;
      ASSERT_EQ(MeshPolyInfoGetData(info, p, &d), &d);
      ASSERT_EQ(d.vertexCount, n);
      ASSERT_EQ(d.primCount, n - 2);
      ASSERT_NE(d.positions, nullptr);
      ASSERT_NE(d.indices, nullptr);
      EXPECT_EQ(d.normals, nullptr) << "not asked for";
      double sum = 0;
      for (uint32_t t = 0; t < d.primCount; t++) {
        const float *a = d.positions + 3 * d.indices[3 * t], *b = d.positions + 3 * d.indices[3 * t + 1],
                    *c = d.positions + 3 * d.indices[3 * t + 2];
        double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
        sum += sqrt(x * x + y * y + z * z) / 2;
      }
      EXPECT_NEAR(sum, area[i], 1e-5 * area[i]) << i;
      for (uint32_t k = 0; k < n; k++) {
        double at[3];
        MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, (int32_t)k), at);
        EXPECT_EQ(d.positions[3 * k], (float)at[0]);
        EXPECT_EQ(d.positions[3 * k + 2], (float)at[2]);
        if (f.uv) {
          ASSERT_NE(d.values, nullptr);
          const float *uv = VMapEval(f.uv, MeshPolVrtByIndex(p, (int32_t)k), p);
          ASSERT_NE(uv, nullptr);
          EXPECT_EQ(d.values[2 * k], uv[0]);
          EXPECT_EQ(d.values[2 * k + 1], uv[1]);
        }
      }
      MeshPolyInfoFreeData(info, &d);
      EXPECT_EQ(d.positions, nullptr);
      EXPECT_EQ(d.indices, nullptr);
    }
    MeshPolyInfoDestroy(info);
    MeshDestroy(f.mesh);
  }
}

// ---- Viewport buffer clients ---------------------------------------------------------------

// The registry is process-wide: one test walks it from its start through a table of steps.
TEST(BufferClients, CountsAndLayoutStepByStep) {
  std::vector<MeshVBClient *> made;
  struct Step {
    const char *what;
    int32_t registerKind;  // -1: remove the last registered, -2: layout only
    uint32_t normals;
    std::array<uint32_t, 5> counts;
    std::vector<uint32_t> layout;  // kinds of the fill entries
  } steps[] = {
      {"no client ever: one of every kind is counted", -2, 0, {1, 1, 1, 1, 1}, {0, 4, 5, 1}},
      {"the first registration adds the two default clients", 2, 0, {2, 2, 2, 1, 3}, {0, 4, 5, 1}},
      {"a kind 3 client with normals", 3, 1, {2, 2, 2, 2, 4}, {0, 4, 5, 1}},
      {"removing it", -1, 0, {2, 2, 2, 1, 3}, {0, 4, 5, 1}},
      {"a kind 0 client without normals", 0, 0, {3, 2, 2, 1, 3}, {0, 4, 5, 1}},
      {"a kind outside 0 to 3 is refused", 4, 0, {3, 2, 2, 1, 3}, {0, 4, 5, 1}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.registerKind == -1) {
      MeshVBClientRemove(made.back());
      made.pop_back();
    } else if (s.registerKind >= 0) {
      MeshVBClient *c = MeshVBClientRegister(7, s.registerKind, s.normals, 3);
      EXPECT_EQ(c != nullptr, s.registerKind <= 3);
      if (c)
        made.push_back(c);
    }
    PolyVBufAttr layout[20];
    memset(layout, 0xFF, sizeof layout);
    int32_t n = MeshVBLayout(layout);
    std::array<uint32_t, 5> counts;
    MeshVBClientCounts(counts.data());
    EXPECT_EQ(counts, s.counts);
    ASSERT_EQ(n, (int32_t)s.layout.size());
    for (int32_t i = 0; i < n; i++) {
      EXPECT_EQ(layout[i].mode, (uint32_t)POLYVB_FILL);
      EXPECT_EQ(layout[i].kind, s.layout[(size_t)i]);
    }
    EXPECT_EQ(layout[n].kind, 0u) << "the rest zeroed";
    EXPECT_EQ(layout[19].buffer, nullptr);
  }
  for (MeshVBClient *c : made)
    MeshVBClientRemove(c);
  MeshVBSetAVBType(5);
  EXPECT_EQ(MeshVBGetAVBType(), 3u);
  EXPECT_EQ(MeshDispPixelBlending(), 1u);
  // Caching: only a new value runs the invalidation callback.
  static int calls;
  static int one = 1;
  AVBClientSetInvalFunc([](void *d) { calls += *(int *)d; }, &one);
  EXPECT_EQ(MeshVBCachingEnabled(), 1u);
  MeshVBCachingSetEnabled(1);
  EXPECT_EQ(calls, 0);
  MeshVBCachingSetEnabled(0);
  MeshVBCachingSetEnabled(1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(MeshVBGetMaxDisp(nullptr), 0.0);
}

// Walks that tessellate nothing may run on any thread; the first ones sort the layer once.
TEST(OctreeBoxes, ABinChangeRebinsThePolygons) {
  MeshSetBinFunctions(&kTestBins);
  FixtureMesh f = LoadFixture("cube");
  MeshOT *ot = MeshBBValidate(f.mesh);
  ASSERT_NE(ot, nullptr);
  Polygon *p = f.polygons[0];
  MeshBin *was = MeshOTPolyBin(f.mesh, p);
  EXPECT_EQ(was, TestBinOf(nullptr, p));
  // Nothing moved between bins: every polygon keeps its bin.
  MeshOTBinInvalidate(f.mesh);
  EXPECT_EQ(MeshOTPolyBin(f.mesh, p), was);
  // A polygon given a material of its own needs a bin the octree has no entry for.
  ASSERT_EQ(PTagSet(p, PTAG_MATR, "metal"), 0);
  MeshOTBinInvalidate(f.mesh);
  MeshBin *now = MeshOTPolyBin(f.mesh, p);
  EXPECT_NE(now, was);
  EXPECT_EQ(now, TestBinOf(nullptr, p));
  BBox b;
  MeshBBGroupBox(MeshBBValidate(f.mesh), &b, 2, now);
  BBox own;
  MeshBBGetBox(MeshBBValidate(f.mesh), p, &own);
  EXPECT_EQ(memcmp(b.minimum, own.minimum, sizeof b.minimum), 0);
  EXPECT_EQ(memcmp(b.maximum, own.maximum, sizeof b.maximum), 0);
  MeshDestroy(f.mesh);
  MeshSetBinFunctions(nullptr);
}

// An allocation failure anywhere in binning, sorting and querying an instance's octree is
// taken back with the instance, and the failure reaches the caller.
void BuildAndQuery(void *base) {
  Mesh *inst = MeshInstCreate((Mesh *)base, 0);
  CkptArm1(1, Arm1<Mesh *, MeshDestroy>, inst);
  MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshOT *ot = MeshOTValidatePCount(inst, nullptr);
  if (!ot)
    CkptThrow(KXe_OUTOFMEMORY);  // the validation caught it and answered null
  // The walk sorts the layer (the face type's tessellation, which keeps its own failures, is
  // left out).
  Vector o = {0, 0, 5}, d = {0.01, 0.02, -1};
  Visits v;
  MeshOTEnumerateRay(ot, 3, &o, &d, nullptr, CollectShape, &v);
  BBox b;
  MeshBBGroupBox(ot, &b, 3, nullptr);
}

// One instance's octree kept while another's is built and destroyed: the slot arrays of the
// shared root then have room for the runs' slots (which reuse the destroyed one's indices).
void Warm(void *base) {
  Mesh *inst = MeshInstCreate((Mesh *)base, 0);
  MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshOTValidatePCount(inst, nullptr);
  MeshDestroy(inst);
}

TEST(OctreeFailures, EveryAllocationFailureIsTakenBack) {
  FixtureMesh f = LoadFixture("sphere");
  Mesh *kept = MeshInstCreate(f.mesh, 0);
  MeshChangeEvent(kept, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshOTValidatePCount(kept, nullptr);
  Warm(f.mesh);
  RunInCkptFrame(BuildAndQuery, f.mesh);
  EXPECT_GT(SweepAllocationFailures(BuildAndQuery, f.mesh), 8);
  MeshDestroy(kept);
  MeshDestroy(f.mesh);
}

// A sort cut short by a failure leaves a layer the next sort builds whole.
void SortOnly(void *ot) {
  BBox away = {{-9, -9, -9}, {-8, -8, -8}, {}, {}};
  Visits v;
  MeshOTEnumerateBBox((MeshOT *)ot, 2, &away, Collect, &v);
}

TEST(OctreeFailures, AFailedSortLeavesEveryPolygonReachable) {
  FixtureMesh f = LoadFixture("torus");
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  BBox all;
  MeshGetBBox(f.mesh, 0, &all);
  for (int64_t allowed = 0;; allowed++) {
    MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);  // flat again
    ASSERT_EQ(MeshOTValidatePCount(f.mesh, nullptr), ot);
    FaultRun run = RunWithAllocationBudget(SortOnly, ot, allowed);
    Visits v;
    MeshOTEnumerateBBox(ot, 2, &all, Collect, &v);
    ASSERT_EQ(v.order.size(), f.polygons.size()) << allowed;
    if (!run.counts.injected)
      break;
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  }
  MeshDestroy(f.mesh);
}

// A tree flattened by a move holds no node: sorting and flattening again and again builds the
// same nodes of the same polygons each time and takes and gives back the same bytes.
TEST(OctreeFailures, SortsAfterMovesBuildOneTreeAndGiveBackItsNodes) {
  FixtureMesh f = LoadFixture("torus");
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  using Shape = std::vector<std::pair<std::array<float, 6>, std::vector<Polygon *>>>;
  std::vector<Shape> shapes;
  std::vector<int64_t> sorted, flat;
  HeapTestFailAfter(INT64_MAX);  // counts the live bytes from here on
  for (int round = 0; round < 4; round++) {
    NodeWalk w;
    MeshOTEnumerateMBinCull(ot, 3, nullptr, NodeBox, NodeId, NodePolygon, &w);
    HeapTestCounts c;
    HeapTestGetCounts(&c);
    sorted.push_back(c.liveBytes);
    Shape shape;  // a flattening reorders the lists, so nodes and lists are compared sorted
    for (auto &n : w.nodes) {
      shape.push_back(n.second);
      std::sort(shape.back().second.begin(), shape.back().second.end());
    }
    std::sort(shape.begin(), shape.end());
    shapes.push_back(shape);
    MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);  // flat again
    ASSERT_EQ(MeshOTValidatePCount(f.mesh, nullptr), ot);
    HeapTestGetCounts(&c);
    flat.push_back(c.liveBytes);
  }
  HeapTestFailAfter(-1);
  ASSERT_GT(shapes[0].size(), 40u) << "nodes enough for several blocks";
  for (int round = 1; round < 4; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(shapes[round], shapes[0]);
    EXPECT_EQ(sorted[round], sorted[0]);
    EXPECT_EQ(flat[round], flat[0]);
  }
  EXPECT_GE(sorted[0] - flat[0], (int64_t)(shapes[0].size() - 1) * 100)
      << "the sort's nodes are given back by the flattening";
  MeshDestroy(f.mesh);
}

TEST(OctreeThreads, EightThreadsOnAnUnsortedLayerSeeOneTree) {
  for (int round = 0; round < 3; round++) {
    FixtureMesh f = LoadFixture("torus");
    MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
    BBox all;
    MeshGetBBox(f.mesh, 0, &all);
    std::vector<Visits> got(8);
    std::vector<std::thread> pool;
    for (int k = 0; k < 8; k++)
      pool.push_back(EngineThread([&, k] { MeshOTEnumerateBBox(ot, 2, &all, Collect, &got[k]); }));
    for (auto &th : pool)
      th.join();
    Visits want;
    MeshOTEnumerateBBox(ot, 2, &all, Collect, &want);
    EXPECT_EQ(want.order.size(), f.polygons.size());
    for (int k = 0; k < 8; k++)
      EXPECT_EQ(got[k].order, want.order) << k;
    MeshDestroy(f.mesh);
  }
}

// ---- Mesh hit tests, the triangle cache and distances -------------------------------------

// Embree's nearest hit of the line through o along d: the nearer of the forward and the
// backward ray by |t| (t negative behind), -1 for none.
int32_t EmbreeLine(const EmbreeScene &e, const Vector &o, const Vector &d, double *t) {
  double tf = 0, tb = 0;
  Vector back = {-d.x, -d.y, -d.z};
  int32_t f = e.Hit(o, d, &tf), b = e.Hit(o, back, &tb);
  if (f < 0 && b < 0)
    return -1;
  if (b < 0 || (f >= 0 && tf <= tb)) {
    *t = tf;
    return f;
  }
  *t = -tb;
  return b;
}

// The unit normal of triangle k of the fixture (corner order), from its points.
Vector TriNormal(const TriMesh &t, size_t k) {
  double p[3][3];
  for (int c = 0; c < 3; c++)
    MeshVertexPos(t.mesh, t.points[t.index[3 * k + c]], p[c]);
  double e1[3], e2[3];
  for (int i = 0; i < 3; i++)
    e1[i] = p[1][i] - p[0][i], e2[i] = p[2][i] - p[0][i];
  Vector n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
              e1[0] * e2[1] - e1[1] * e2[0]};
  double l = sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  return {n.x / l, n.y / l, n.z / l};
}

// The unit square at z = 0 as one face of the mesh (its points through points).
Polygon *UnitQuad(Mesh *mesh, std::vector<Vertex *> *points) {
  *points = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  Vertex *q[] = {(*points)[0], (*points)[1], (*points)[2], (*points)[3]};
  return MeshNewPolygon(mesh, Face(), 4, q, 0);
}

// The centroids of a quad's two tessellated triangles (its tessellation must give two).
std::array<std::array<double, 3>, 2> TriangleCentroids(Mesh *mesh, Polygon *quad) {
  std::array<std::array<double, 3>, 2> c = {};
  MeshPolyInfo *info = MeshPolyInfoCreatePrivate(mesh, nullptr);
  MeshPolyInfoData data;
  EXPECT_EQ(MeshPolyInfoGetData(info, quad, &data), &data);
  EXPECT_EQ(data.primCount, 2u);
  for (uint32_t k = 0; k < 2 && k < data.primCount; k++)
    for (int j = 0; j < 3; j++)
      for (int m = 0; m < 3; m++)
        c[k][m] += data.positions[3 * data.indices[3 * k + j] + m] / 3.0;
  MeshPolyInfoFreeData(info, &data);
  MeshPolyInfoDestroy(info);
  return c;
}

class HitTest : public ::testing::TestWithParam<std::string> {};

// Every variant (main thread, any thread with and without a shared tessellation, the batch)
// against Embree: ray and line mode, the same triangle (or a tie at a shared edge), t, the
// triangle's own normal; the batch equals the single rays.
TEST_P(HitTest, RaysAndLinesMatchEmbree) {
  TriMesh t = Triangulated(GetParam());
  EmbreeScene e(t);
  std::map<Polygon *, size_t> id;
  for (size_t i = 0; i < t.tris.size(); i++)
    id[t.tris[i]] = i;
  MeshPolyInfo *shared = MeshPolyInfoCreatePrivate(t.mesh, nullptr);
  ASSERT_NE(shared, nullptr);
  auto rays = Rays(t.mesh, 1200, 23);
  std::vector<MeshRayBatchRecord> batch(rays.size());
  for (size_t i = 0; i < rays.size(); i++)
    batch[i].origin = rays[i].first, batch[i].direction = rays[i].second;
  int graze = 0, hits = 0;
  for (int line = 0; line < 2; line++) {
    for (size_t i = 0; i < rays.size(); i++) {
      const Vector &o = rays[i].first, &d = rays[i].second;
      double tEmb = 0;
      int32_t want = line ? EmbreeLine(e, o, d, &tEmb) : e.Hit(o, d, &tEmb);
      double tGot[3] = {7, 7, 7};
      Vector n = {0, 0, 0};
      Polygon *got[3] = {
          MeshHitTestByRay(t.mesh, 14, 0, 0, !line, &o, &d, nullptr, &tGot[0], &n, nullptr,
                           nullptr),
          MeshHitTestByRayThread(t.mesh, 14, 0, 0, !line, &o, &d, nullptr, &tGot[1], nullptr,
                                 nullptr, nullptr, shared),
          i % 50 ? nullptr
                 : MeshHitTestByRayThread(t.mesh, 14, 0, 0, !line, &o, &d, nullptr, &tGot[2],
                                          nullptr, nullptr, nullptr, nullptr)};
      EXPECT_EQ(got[1], got[0]) << i;
      EXPECT_EQ(tGot[1], tGot[0]) << i;
      if (!(i % 50)) {
        EXPECT_EQ(got[2], got[0]) << i;
      }
      if (!line && got[0]) {
        EXPECT_EQ(batch[i].hitPolygon, nullptr);
      }
      if (want < 0 && !got[0]) {
        EXPECT_EQ(tGot[0], 7) << "outputs untouched on a miss";
        continue;
      }
      if ((want < 0) != !got[0] || fabs(tGot[0] - tEmb) > 1e-5 * fabs(tEmb) + 1e-6) {
        graze++;
        continue;
      }
      hits++;
      if (id[got[0]] == (size_t)want) {
        Vector w = TriNormal(t, want);
        EXPECT_NEAR(n.x * w.x + n.y * w.y + n.z * w.z, 1.0, 1e-6) << i;
      }
    }
  }
  EXPECT_LE(graze, (int)rays.size() / 500) << "disagreements";
  EXPECT_GT(hits, (int)rays.size() / 5);
  // The batch walk equals the single rays.
  MeshHitTestByRayBatch(t.mesh, 14, 0, 0, 1, nullptr, nullptr, batch.data(), (int32_t)batch.size());
  for (size_t i = 0; i < rays.size(); i++) {
    double ts = 0;
    Vector n;
    Polygon *p = MeshHitTestByRay(t.mesh, 14, 0, 0, 1, &rays[i].first, &rays[i].second, nullptr,
                                  &ts, &n, nullptr, nullptr);
    ASSERT_EQ(batch[i].hitPolygon, p) << i;
    if (p) {
      EXPECT_EQ(batch[i].hitDistance, ts) << i;
      EXPECT_EQ(batch[i].hitNormal.z, n.z) << i;
    }
  }
  MeshPolyInfoDestroy(shared);
  MeshDestroy(t.mesh);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HitTest, ::testing::Values("sphere", "torus", "stairs"));

// The UV at the hit against Embree's barycentrics over the fixture's corner UVs (as written in
// the OBJ file), on both the main-thread and the any-thread test.
TEST(HitTest, UVsAtTheHitMatchEmbreesBarycentrics) {
  for (const char *name : {"sphere", "cylinder", "cube"}) {
    SCOPED_TRACE(name);
    TriMesh t = Triangulated(name);
    ASSERT_NE(t.uv, nullptr);
    EmbreeScene e(t);
    std::map<Polygon *, size_t> id;
    for (size_t i = 0; i < t.tris.size(); i++)
      id[t.tris[i]] = i;
    MeshPolyInfo *shared = MeshPolyInfoCreatePrivate(t.mesh, t.uv);
    int checked = 0;
    for (auto &r : Rays(t.mesh, 600, 31)) {
      double tEmb = 0, bary[2] = {0, 0}, tGot = 0, tOther = 0, uv[2][2];
      int32_t want = e.Hit(r.first, r.second, &tEmb, bary);
      Polygon *got = MeshHitTestByRay(t.mesh, 14, 0, 0, 1, &r.first, &r.second, nullptr, &tGot,
                                      nullptr, t.uv, uv[0]);
      Polygon *other = MeshHitTestByRayThread(t.mesh, 14, 0, 0, 1, &r.first, &r.second, nullptr,
                                              &tOther, nullptr, t.uv, uv[1], shared);
      EXPECT_EQ(other, got);
      EXPECT_EQ(tOther, tGot);
      if (want < 0 || !got || id[got] != (size_t)want)
        continue;
      const float *c = &t.cornerUV[6 * want];
      double w0 = 1 - bary[0] - bary[1];
      for (int k = 0; k < 2; k++) {
        double expect = w0 * c[k] + bary[0] * c[2 + k] + bary[1] * c[4 + k];
        EXPECT_NEAR(uv[0][k], expect, 2e-5);
        EXPECT_EQ(uv[1][k], uv[0][k]);
      }
      checked++;
    }
    EXPECT_GT(checked, 100);
    MeshPolyInfoDestroy(shared);
    MeshDestroy(t.mesh);
  }
}

// The rules that pick among hits on a flat quad (z = 0, UV u = x, v = y): one-sided tests, rays
// and lines, hidden and excluded polygons, scale and the UV at the hit.
TEST(HitTest, OneSidedLinesMarksScaleAndUV) {
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> p;
  Polygon *quad = UnitQuad(mesh, &p);
  VMap *uv = VMapCreate(mesh, VMAP_TXUV);
  const float uvs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int k = 0; k < 4; k++)
    VMapSet(uv, p[k], uvs[k]);
  struct Case {
    Vector o, d;
    int32_t oneSided, forwardOnly;
    double t;  // NAN: no hit
  };
  const Case cases[] = {
      {{0.75, 0.25, 1}, {0, 0, -1}, 0, 1, 1.0},       // from above
      {{0.75, 0.25, 1}, {0, 0, -1}, 1, 1, 1.0},       // its normal (+z) faces the origin
      {{0.75, 0.25, -1}, {0, 0, 1}, 1, 1, NAN},       // from behind, one-sided: nothing
      {{0.75, 0.25, -1}, {0, 0, 1}, 0, 1, 1.0},       // two-sided
      {{0.75, 0.25, 1}, {0, 0, 1}, 0, 1, NAN},        // the quad behind a ray
      {{0.75, 0.25, 1}, {0, 0, 1}, 0, 0, -1.0},       // but not behind a line
      {{0.75, 0.25, 0.5}, {0, 0, 0.25}, 0, 0, -2.0},  // t in units of the direction
      {{1.0, 0.5, 1}, {0, 0, -1}, 0, 1, 1.0},         // on the quad's edge
      {{1.01, 0.5, 1}, {0, 0, -1}, 0, 1, NAN},        // just beside it
  };
  for (const Case &c : cases) {
    double t = 99, uvOut[2] = {9, 9};
    Vector n;
    Polygon *got = MeshHitTestByRay(mesh, 14, 0, c.oneSided, c.forwardOnly, &c.o, &c.d, nullptr,
                                    &t, &n, uv, uvOut);
    if (std::isnan(c.t)) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(t, 99);
      continue;
    }
    ASSERT_EQ(got, quad);
    EXPECT_NEAR(t, c.t, 1e-12);
    EXPECT_NEAR(n.z, 1.0, 1e-12);
    EXPECT_NEAR(uvOut[0], c.o.x, 1e-6);
    EXPECT_NEAR(uvOut[1], c.o.y, 1e-6);
  }
  // scale (2, 1, 1): the quad tested as if x were doubled.
  Vector o = {1.5, 0.25, 1}, d = {0, 0, -1}, s = {2, 1, 1};
  double t = 0;
  EXPECT_EQ(MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, &s, &t, nullptr, nullptr, nullptr), quad);
  EXPECT_EQ(MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr, nullptr),
            nullptr);
  // Marks: an excluded mark or the "hide" mark hides the quad.
  o = {0.75, 0.25, 1};
  MeshMarkPolygon(quad, 0x0080);
  EXPECT_EQ(MeshHitTestByRay(mesh, 14, 0x80, 0, 1, &o, &d, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            nullptr);
  EXPECT_EQ(MeshHitTestByRay(mesh, 14, 0x40, 0, 1, &o, &d, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            quad);
  MeshMarkPolygon(quad, 0x8000);
  EXPECT_EQ(MeshHitTestByRayThread(mesh, 14, 0, 0, 1, &o, &d, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
            nullptr);
  // A curve and a two-point polygon across the ray are never hit: the triangle below them is.
  auto c = AddPoints(mesh, {0.5, 0.25, 0.5, 1, 0.25, 0.5, 0.5, 0, 0.2, 1, 0.5, 0.2, 0, 0, 0.1});
  MeshNewPolygon(mesh, PolyTypeLookup("curve"), 3, c.data(), 0);
  Vertex *two[] = {c[2], c[3]};
  MeshNewPolygon(mesh, Face(), 2, two, 0);
  Vertex *tri[] = {c[4], c[1], c[3]};
  Polygon *drawn = MeshNewPolygon(mesh, Face(), 3, tri, 0);
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  double t2 = 0;
  EXPECT_EQ(MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t2, nullptr, nullptr, nullptr),
            drawn);
  EXPECT_GT(t2, 0.5);
  EXPECT_EQ(MeshHitTestByRayThread(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t2, nullptr, nullptr,
                                   nullptr, nullptr),
            drawn);
  Mesh *empty = MeshCreate();
  EXPECT_EQ(MeshHitTestByRay(empty, 14, 0, 0, 0, &o, &d, nullptr, &t2, nullptr, nullptr, nullptr),
            nullptr);
  MeshDestroy(empty);
  MeshDestroy(mesh);
}

// A folded (non-planar) quad met twice by a ray reports the nearer hit, as Embree finds it on
// the quad's own triangles; an edge through the fold finds its crossing inside the edge.
TEST(HitTest, AFoldedQuadGivesItsNearerHit) {
  Mesh *mesh = MeshCreate();
  auto p = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 1.5, 0, 1, 0});
  Vertex *q[] = {p[0], p[1], p[2], p[3]};
  Polygon *quad = MeshNewPolygon(mesh, Face(), 4, q, 0);
  MeshPolyInfo *info = MeshPolyInfoCreatePrivate(mesh, nullptr);
  MeshPolyInfoData data;
  ASSERT_EQ(MeshPolyInfoGetData(info, quad, &data), &data);
  ASSERT_EQ(data.primCount, 2u);
  TriMesh tm;
  tm.mesh = MeshCreate();
  std::vector<double> xyz(data.positions, data.positions + 3 * data.vertexCount);
  tm.points = AddPoints(tm.mesh, xyz);
  tm.index.assign(data.indices, data.indices + 6);
  tm.tris = {nullptr, nullptr};
  MeshPolyInfoFreeData(info, &data);
  MeshPolyInfoDestroy(info);
  EmbreeScene e(tm);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1, 2);
  std::normal_distribution<double> g;
  int twice = 0;
  for (int i = 0; i < 1000; i++) {
    Vector o = {(float)u(rng), (float)u(rng), (float)u(rng)};
    Vector d = {(float)g(rng), (float)g(rng), (float)(0.3 * g(rng))};
    double tEmb = 0, t = -1;
    int32_t want = e.Hit(o, d, &tEmb);
    Polygon *got = MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr,
                                    nullptr);
    ASSERT_EQ(got != nullptr, want >= 0) << i;
    if (!got)
      continue;
    EXPECT_NEAR(t, tEmb, 1e-5 * tEmb) << i;
  }
  // The line through the two triangles' centroids meets the quad twice: from either side the
  // nearer centroid (t = 1), and in line mode from between them the nearer by |t|.
  auto c = TriangleCentroids(mesh, quad);
  for (int k = 0; k < 2; k++) {
    const double *a = c[k].data(), *b = c[1 - k].data();
    Vector d = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    Vector o = {a[0] - d.x, a[1] - d.y, a[2] - d.z};
    double t = 0;
    ASSERT_EQ(MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr, nullptr),
              quad);
    EXPECT_NEAR(t, 1.0, 1e-9);
    Vector mid = {a[0] + 0.4 * d.x, a[1] + 0.4 * d.y, a[2] + 0.4 * d.z};
    ASSERT_EQ(MeshHitTestByRay(mesh, 14, 0, 0, 0, &mid, &d, nullptr, &t, nullptr, nullptr,
                               nullptr),
              quad);
    EXPECT_NEAR(t, -0.4, 1e-9);
    twice++;
  }
  EXPECT_EQ(twice, 2);
  MeshDestroy(tm.mesh);
  MeshDestroy(mesh);
}

// A nested opening for another mesh only counts; lookups add once and hand out the same arrays.
TEST(HitTestCache, OpeningsLookupsAndAQuadsTwoTriangles) {
  Mesh *a = MeshCreate(), *b = MeshCreate();
  std::vector<Vertex *> p;
  Polygon *quad = UnitQuad(a, &p);
  uint32_t *ix = nullptr, n = 0;
  EXPECT_EQ(MeshHitTestCacheEnabled(a), 0);
  EXPECT_EQ(MeshHitTestCacheLookup(quad, a, &ix, &n, 1), nullptr);
  MeshHitTestCacheBegin(a);
  MeshHitTestCacheBegin(b);
  EXPECT_EQ(MeshHitTestCacheEnabled(a), 2);
  EXPECT_EQ(MeshHitTestCacheEnabled(b), 0);
  EXPECT_EQ(MeshHitTestCacheLookup(quad, b, &ix, &n, 1), nullptr);
  EXPECT_EQ(MeshHitTestCacheLookup(quad, a, &ix, &n, 0), nullptr);
  float *pos = MeshHitTestCacheLookup(quad, a, &ix, &n, 1);
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(n, 2u);
  uint32_t *ix2 = nullptr, n2 = 0;
  EXPECT_EQ(MeshHitTestCacheLookup(quad, a, &ix2, &n2, 0), pos);
  EXPECT_EQ(ix2, ix);
  // Both triangles read the quad's four corners.
  std::set<std::array<float, 3>> corners;
  for (uint32_t k = 0; k < 6; k++) {
    ASSERT_LT(ix[k], 4u);
    corners.insert({pos[3 * ix[k]], pos[3 * ix[k] + 1], pos[3 * ix[k] + 2]});
  }
  EXPECT_EQ(corners.size(), 4u);
  // A hit test with the cache open reads the cached triangles: moving a point is not seen.
  double before[3] = {1, 1, 0}, moved[3] = {1, 1, 5};
  MeshVertexSet(a, p[2], moved);
  MeshChangeEvent(a, MESH_CHG_POSITIONS);
  Vector o = {0.75, 0.5, 10}, d = {0, 0, -1};
  double t = 0;
  EXPECT_EQ(MeshHitTestByRay(a, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr, nullptr), quad);
  EXPECT_NEAR(t, 10.0, 1e-12);
  MeshHitTestCacheEnd();
  EXPECT_EQ(MeshHitTestCacheEnabled(a), 1);
  MeshHitTestCacheEnd();
  EXPECT_EQ(MeshHitTestCacheEnabled(a), 0);
  ASSERT_EQ(MeshHitTestByRay(a, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr, nullptr), quad);
  EXPECT_GT(fabs(t - 10.0), 0.1);
  MeshVertexSet(a, p[2], before);
  // A new opening starts empty.
  MeshHitTestCacheBegin(a);
  EXPECT_EQ(MeshHitTestCacheLookup(quad, a, &ix, &n, 0), nullptr);
  MeshHitTestCacheEnd();
  MeshDestroy(a);
  MeshDestroy(b);
}

// numpy: the distance of each query point from the nearest of the triangles (plane distance
// where the point's foot falls inside, else the nearest of the three edges; a triangle that
// spans no plane by its edges alone).
const char *const kDistanceOracle = R"(
sets = list(point_sets())
tri = sets[0].reshape(-1, 3, 3)
a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
n = np.cross(b - a, c - a)
nn = np.einsum('ij,ij->i', n, n)
flat = nn <= 1e-12 * np.einsum('ij,ij->i', b - a, b - a) * np.einsum('ij,ij->i', c - a, c - a)
nn = np.where(flat, 1.0, nn)
def seg(p, s, e):
    d = e - s
    dd = np.maximum(np.einsum('ij,ij->i', d, d), 1e-300)
    t = np.clip(np.einsum('ij,ij->i', p - s, d) / dd, 0, 1)
    q = s + t[:, None] * d
    return np.linalg.norm(p - q, axis=1)
out = []
for p in sets[1]:
    w = np.einsum('ij,ij->i', p - a, n) / nn
    f = p - w[:, None] * n
    def side(u, v):
        return np.einsum('ij,ij->i', np.cross(v - u, f - u), n) >= 0
    inside = side(a, b) & side(b, c) & side(c, a) & ~flat
    plane = np.abs(w) * np.sqrt(nn)
    edge = np.minimum(np.minimum(seg(p, a, b), seg(p, b, c)), seg(p, c, a))
    out.append(np.min(np.where(inside, plane, edge)))
print(' '.join('%.17g' % v for v in out))
)";

// numpy's distance of each point (x, y, z each) from the nearest of the triangles (9 each).
std::vector<double> NumpyDistances(const std::vector<double> &corners,
                                   const std::vector<double> &points) {
  std::string input;
  AppendPointSet(&input, corners.data(), corners.size() / 3);
  AppendPointSet(&input, points.data(), points.size() / 3);
  return RunPythonOracle((std::string(kPyPointSets) + kDistanceOracle).c_str(), input);
}

// Both variants against numpy at points inside, outside and far from the fixtures; the
// position lies on the mesh at that distance; with a radius nothing lies beyond it.
TEST(MeshDistance, MatchesNumpyAtPointsNearAndFar) {
  for (const char *name : {"torus", "cube"}) {
    SCOPED_TRACE(name);
    TriMesh t = Triangulated(name);
    std::vector<double> corners, points;
    for (uint32_t i : t.index) {
      double p[3];
      MeshVertexPos(t.mesh, t.points[i], p);
      corners.insert(corners.end(), p, p + 3);
    }
    BBox box;
    MeshGetBBox(t.mesh, 0, &box);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 300; i++) {
      double spread = i < 100 ? 0.6 : i < 250 ? 1.5 : 8;
      for (int k = 0; k < 3; k++)
        points.push_back(box.centre[k] + spread * box.extent[k] / 2 * u(rng));
    }
    std::vector<double> want = NumpyDistances(corners, points);
    ASSERT_EQ(want.size(), points.size() / 3);
    for (size_t i = 0; i < want.size(); i++) {
      Vector p = {points[3 * i], points[3 * i + 1], points[3 * i + 2]}, at, n;
      double d = -1, d2 = -1, uvOut[2] = {5, 5};
      Polygon *got = MeshDistanceToPoint(t.mesh, 14, 0, &p, 0, &d, &at, &n, nullptr, uvOut);
      ASSERT_NE(got, nullptr) << i;
      EXPECT_NEAR(d, want[i], 1e-6) << i;
      double gap = sqrt((at.x - p.x) * (at.x - p.x) + (at.y - p.y) * (at.y - p.y) +
                        (at.z - p.z) * (at.z - p.z));
      EXPECT_NEAR(gap, d, 1e-9) << i;
      EXPECT_EQ(uvOut[0], 0);
      EXPECT_EQ(MeshDistanceToPointThread(t.mesh, 14, 0, &p, 0, &d2, nullptr, nullptr, nullptr,
                                          nullptr),
                got)
          << i;
      EXPECT_EQ(d2, d) << i;
      // A radius just below the distance finds nothing; just above it finds the same distance.
      EXPECT_EQ(MeshDistanceToPoint(t.mesh, 14, 0, &p, want[i] * 0.999 - 1e-9, &d2, nullptr,
                                    nullptr, nullptr, nullptr),
                nullptr)
          << i;
      ASSERT_NE(MeshDistanceToPoint(t.mesh, 14, 0, &p, want[i] * 1.001 + 1e-9, &d2, nullptr,
                                    nullptr, nullptr, nullptr),
                nullptr)
          << i;
      EXPECT_NEAR(d2, want[i], 1e-6) << i;
    }
    MeshDestroy(t.mesh);
  }
}

// Faces that span no plane (collinear triangles, quads that repeat a point) among proper
// triangles: each measured by its edges, so no point finds one at a distance it does not
// have; against numpy's brute force over every triangle and edge.  A point with a NaN or
// infinite coordinate finds no polygon.
TEST(MeshDistance, FacesSpanningNoPlaneByTheirEdges) {
  Mesh *mesh = MeshCreate();
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(0, 10);
  std::vector<double> corners;  // the faces' triangles, as the oracle reads them
  auto add = [&](std::vector<double> xyz, std::vector<int> order) {
    for (double &x : xyz)
      x = (double)(float)x;  // the positions the queries read
    auto v = AddPoints(mesh, xyz);
    std::vector<Vertex *> q;
    for (int k : order)
      q.push_back(v[(size_t)k]);
    MeshNewPolygon(mesh, Face(), (uint32_t)q.size(), q.data(), 0);
    for (size_t k = 2; k < order.size(); k++)
      for (size_t j : {(size_t)0, k - 1, k})
        corners.insert(corners.end(), &xyz[3 * (size_t)order[j]], &xyz[3 * (size_t)order[j]] + 3);
  };
  for (int i = 0; i < 40; i++) {
    std::vector<double> xyz;
    for (int k = 0; k < 9; k++)
      xyz.push_back(u(rng));
    add(xyz, {0, 1, 2});
  }
  for (int i = 0; i < 25; i++) {
    double a[3] = {u(rng), u(rng), u(rng)}, d[3] = {u(rng) - 5, u(rng) - 5, u(rng) - 5};
    std::vector<double> xyz;
    for (double f : {0.0, 0.3, 1.0})
      for (int k = 0; k < 3; k++)
        xyz.push_back(a[k] + f * d[k] / 5);
    if (i % 2)
      add(xyz, {0, 2, 1});  // collinear, the middle point last
    else
      add(xyz, {0, 1, 1, 2});  // a quad that repeats a point, its corners on one line
  }
  std::vector<double> points;
  for (int i = 0; i < 1000; i++)
    points.insert(points.end(), {u(rng) * 1.4 - 2, u(rng) * 1.4 - 2, u(rng) * 1.4 - 2});
  std::vector<double> want = NumpyDistances(corners, points);
  ASSERT_EQ(want.size(), points.size() / 3);
  for (size_t i = 0; i < want.size(); i++) {
    Vector p = {points[3 * i], points[3 * i + 1], points[3 * i + 2]}, at[2];
    double d[2] = {-1, -1};
    ASSERT_NE(MeshDistanceToPoint(mesh, 14, 0, &p, 0, &d[0], &at[0], nullptr, nullptr, nullptr),
              nullptr);
    ASSERT_NE(MeshDistanceToPointThread(mesh, 14, 0, &p, 0, &d[1], &at[1], nullptr, nullptr,
                                        nullptr),
              nullptr);
    for (int k = 0; k < 2; k++) {
      EXPECT_NEAR(d[k], want[i], 1e-9) << i;
      double gap = sqrt((at[k].x - p.x) * (at[k].x - p.x) + (at[k].y - p.y) * (at[k].y - p.y) +
                        (at[k].z - p.z) * (at[k].z - p.z));
      EXPECT_NEAR(gap, d[k], 1e-9) << i;
    }
  }
  for (double bad : {(double)NAN, (double)INFINITY}) {
    Vector p = {1, bad, 1};
    double d = -1;
    EXPECT_EQ(MeshDistanceToPoint(mesh, 14, 0, &p, 0, &d, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(MeshDistanceToPointThread(mesh, 14, 0, &p, 0, &d, nullptr, nullptr, nullptr,
                                        nullptr),
              nullptr);
    EXPECT_EQ(d, -1);
  }
  MeshDestroy(mesh);
}

// A point polygon, a curve and a face: each measured by its own kind; hidden ones never win.
TEST(MeshDistance, PointsCurvesFacesAndMarks) {
  Mesh *mesh = MeshCreate();
  auto p = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 5, 5, 5, 3, 0, 0, 3, 2, 0});
  Vertex *q[] = {p[0], p[1], p[2], p[3]};
  Polygon *face = MeshNewPolygon(mesh, Face(), 4, q, 0);
  Polygon *dot = MeshNewPolygon(mesh, Face(), 1, &p[4], 0);
  Vertex *seg[] = {p[5], p[6]};
  Polygon *line = MeshNewPolygon(mesh, Face(), 2, seg, 0);
  VMap *uv = VMapCreate(mesh, VMAP_TXUV);
  struct Case {
    Vector at;
    Polygon *want;
    double distance, u;
    Vector position;
  };
  const Case cases[] = {
      {{0.5, 0.5, 0}, face, 0, 0, {0.5, 0.5, 0}},   // on the face
      {{0.5, 0.25, 2}, face, 2, 0, {0.5, 0.25, 0}}, // above it
      {{5, 5, 6}, dot, 1, 0, {5, 5, 5}},            // the point polygon
      {{4, 1.5, 0}, line, 1, 0.75, {3, 1.5, 0}},    // the two-point polygon: u along it
  };
  for (const Case &c : cases) {
    double d = -1, uvOut[2] = {9, 9};
    Vector pos, n;
    ASSERT_EQ(MeshDistanceToPoint(mesh, 14, 0, &c.at, 0, &d, &pos, &n, uv, uvOut), c.want);
    EXPECT_NEAR(d, c.distance, 1e-12);
    EXPECT_NEAR(pos.x, c.position.x, 1e-12);
    EXPECT_NEAR(pos.y, c.position.y, 1e-12);
    EXPECT_NEAR(pos.z, c.position.z, 1e-12);
    EXPECT_NEAR(uvOut[0], c.u, 1e-6);
    EXPECT_EQ(uvOut[1], 0);
    EXPECT_EQ(n.z, c.want == face ? 1.0 : 0.0);
  }
  MeshMarkPolygon(dot, 0x8000);
  Vector near = {5, 5, 6};
  EXPECT_NE(MeshDistanceToPoint(mesh, 14, 0, &near, 0, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
            dot);
  Mesh *empty = MeshCreate();
  EXPECT_EQ(MeshDistanceToPointThread(empty, 14, 0, &near, 0, nullptr, nullptr, nullptr, nullptr,
                                      nullptr),
            nullptr);
  MeshDestroy(empty);
  MeshDestroy(mesh);
}

// A mesh without an item keeps its polygons in a box tree as its meta-data: filed again after
// the positions change or a polygon is added, so that the queries (distances against numpy,
// hits against Embree) follow the mesh.
TEST(MeshDistance, AMeshWithoutAnItemKeepsItsPolygonTreeUntilItChanges) {
  TriMesh t = Triangulated("torus");
  auto corners = [&t] {
    std::vector<double> c;
    for (uint32_t i : t.index) {
      double p[3];
      MeshVertexPos(t.mesh, t.points[i], p);
      c.insert(c.end(), p, p + 3);
    }
    return c;
  };
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-3, 3);
  std::vector<double> points;
  for (int i = 0; i < 60; i++)
    points.insert(points.end(), {u(rng), u(rng), u(rng) / 2});
  auto check = [&](const char *what) {
    SCOPED_TRACE(what);
    std::vector<double> want = NumpyDistances(corners(), points);
    ASSERT_EQ(want.size(), points.size() / 3);
    for (size_t i = 0; i < want.size(); i++) {
      Vector p = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
      double d[2] = {-1, -1};
      ASSERT_NE(MeshDistanceToPoint(t.mesh, 14, 0, &p, 0, &d[0], nullptr, nullptr, nullptr,
                                    nullptr),
                nullptr);
      ASSERT_NE(MeshDistanceToPointThread(t.mesh, 14, 0, &p, 0.5, &d[1], nullptr, nullptr,
                                          nullptr, nullptr) == nullptr,
                want[i] < 0.5 * 0.999)
          << i;
      EXPECT_NEAR(d[0], want[i], 1e-6) << i;
      if (want[i] < 0.5 * 0.999) {
        EXPECT_NEAR(d[1], want[i], 1e-6) << i;
      }
    }
    EmbreeScene e(t);
    for (auto &r : Rays(t.mesh, 200, 5)) {
      double tEmb = 0, tOurs = -1;
      int32_t hit = e.Hit(r.first, r.second, &tEmb);
      Polygon *got = MeshHitTestByRayThread(t.mesh, 14, 0, 0, 1, &r.first, &r.second, nullptr,
                                            &tOurs, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(got != nullptr, hit >= 0);
      if (got && hit >= 0) {
        EXPECT_NEAR(tOurs, tEmb, 1e-5 * fabs(tEmb));
      }
    }
  };
  check("as loaded");
  for (Vertex *v : t.points) {
    double p[3];
    MeshVertexPos(t.mesh, v, p);
    double q[3] = {1.5 * p[0] + 0.5, 0.75 * p[1] - 0.25, p[2] + 0.25};
    MeshVertexSet(t.mesh, v, q);
  }
  MeshChangeEvent(t.mesh, MESH_CHG_POSITIONS);
  check("moved");
  // A triangle far away, nearest to a point beside it.
  auto far = AddPoints(t.mesh, {20, 0, 0, 21, 0, 0, 20, 1, 0});
  Vertex *v[3] = {far[0], far[1], far[2]};
  Polygon *added = MeshNewPolygon(t.mesh, Face(), 3, v, 0);
  MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  Vector beside = {20.25, 0.25, 2};
  double d = -1;
  EXPECT_EQ(MeshDistanceToPoint(t.mesh, 14, 0, &beside, 0, &d, nullptr, nullptr, nullptr,
                                nullptr),
            added);
  EXPECT_NEAR(d, 2, 1e-9);
  MeshDestroy(t.mesh);
}

// numpy: each query point's distance from the nearest segment of the polylines.
const char *const kPolylineOracle = R"(
sets = list(point_sets())
lines = sets[0].reshape(-1, 2, 3)
a, b = lines[:, 0], lines[:, 1]
d = b - a
dd = np.maximum(np.einsum('ij,ij->i', d, d), 1e-300)
out = []
for p in sets[1]:
    t = np.clip(np.einsum('ij,ij->i', p - a, d) / dd, 0, 1)
    out.append(np.min(np.linalg.norm(p - (a + t[:, None] * d), axis=1)))
print(' '.join('%.17g' % v for v in out))
)";

// A curve polygon is measured by its drawn polyline, on the main thread and off it.
TEST(MeshDistance, CurvesByTheirSampledLines) {
  Mesh *mesh = MeshCreate();
  auto p = AddPoints(mesh, {0, 0, 0, 1, 2, 0, 3, 2, 1, 4, 0, 1, 6, 1, 0});
  PolyType *curve = PolyTypeLookup("curve");
  ASSERT_NE(curve, nullptr);
  Polygon *c = MeshNewPolygon(mesh, curve, (uint32_t)p.size(), p.data(), 0);
  PolyTess tess;
  memset(&tess, 0, sizeof tess);
  ((PolyTypeTessFunc)curve->tessellate)(c, mesh, &tess);
  ASSERT_GT(tess.vertexCount, 5);
  std::vector<double> segs, points;
  auto corner = [&](uint32_t i) {
    segs.insert(segs.end(), {tess.positions[3 * i], tess.positions[3 * i + 1],
                             tess.positions[3 * i + 2]});
  };
  if (tess.indices && tess.primSize >= 2) {
    for (int32_t k = 0; k < tess.primCount; k++)
      corner(tess.indices[k * tess.primSize]), corner(tess.indices[k * tess.primSize + 1]);
  } else {
    for (int32_t j = 1; j < tess.vertexCount; j++)
      corner((uint32_t)j - 1), corner((uint32_t)j);
  }
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(-2, 8);
  for (int i = 0; i < 200; i++)
    points.insert(points.end(), {u(rng), u(rng) / 2, u(rng) / 3});
  std::string input;
  AppendPointSet(&input, segs.data(), segs.size() / 3);
  AppendPointSet(&input, points.data(), points.size() / 3);
  std::vector<double> want =
      RunPythonOracle((std::string(kPyPointSets) + kPolylineOracle).c_str(), input);
  ASSERT_EQ(want.size(), points.size() / 3);
  for (size_t i = 0; i < want.size(); i++) {
    Vector q = {points[3 * i], points[3 * i + 1], points[3 * i + 2]}, n;
    double d[2] = {-1, -1};
    ASSERT_EQ(MeshDistanceToPoint(mesh, 14, 0, &q, 0, &d[0], nullptr, &n, nullptr, nullptr), c);
    ASSERT_EQ(MeshDistanceToPointThread(mesh, 14, 0, &q, 0, &d[1], nullptr, nullptr, nullptr,
                                        nullptr),
              c);
    EXPECT_NEAR(d[0], want[i], 1e-6) << i;
    EXPECT_NEAR(d[1], want[i], 1e-6) << i;
    EXPECT_EQ(n.x, 0);
    EXPECT_EQ(n.z, 0);
  }
  MeshDestroy(mesh);
}

// The hit tests, the cache and the distance queries under every allocation failure: each
// frees what it made (box tree, elements, tessellations, cache entries) and passes it on.
void HitAndMeasure(void *data) {
  Mesh *mesh = (Mesh *)data;
  Vector o = {0.1, 0.2, 3}, d = {0.01, -0.02, -1}, p = {0.3, 0.1, 2};
  double t, dist;
  MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr, nullptr);
  MeshHitTestByRayThread(mesh, 14, 0, 0, 0, &o, &d, nullptr, &t, nullptr, nullptr, nullptr,
                         nullptr);
  MeshRayBatchRecord r[2] = {};
  r[0].origin = r[1].origin = o;
  r[0].direction = d, r[1].direction = {0, 0, -1};
  MeshHitTestByRayBatch(mesh, 14, 0, 0, 1, nullptr, nullptr, r, 2);
  CkptArm0(1, MeshHitTestCacheEnd);
  MeshHitTestCacheBegin(mesh);
  MeshHitTestByRay(mesh, 14, 0, 0, 1, &o, &d, nullptr, &t, nullptr, nullptr, nullptr);
  MeshDistanceToPoint(mesh, 14, 0, &p, 0, &dist, nullptr, nullptr, nullptr, nullptr);
  MeshDistanceToPointThread(mesh, 14, 0, &p, 0.5, &dist, nullptr, nullptr, nullptr, nullptr);
}

TEST(HitTestFailures, EveryAllocationFailureIsTakenBack) {
  FixtureMesh f = LoadFixture("cube");
  RunInCkptFrame(HitAndMeasure, f.mesh);
  EXPECT_GT(SweepAllocationFailures(HitAndMeasure, f.mesh), 8);
  EXPECT_EQ(MeshHitTestCacheEnabled(f.mesh), 0);
  MeshDestroy(f.mesh);
}

// An edge of one mesh against a face of another: the crossing's fraction along the edge and
// its position in the face mesh's space, through both meshes' transforms; the nearest
// crossing inside the edge wins over one behind its start.
TEST(PolygonIntersectEdge, CrossingsThroughTransformsAndFolds) {
  Mesh *faces = MeshCreate(), *edges = MeshCreate();
  std::vector<Vertex *> p;
  Polygon *quad = UnitQuad(faces, &p);
  auto e = AddPoints(edges, {0.5, 0.25, -1, 0.5, 0.25, 1, 0.5, 0.75, 0.5});
  Vertex *tri[] = {e[0], e[1], e[2]};
  MeshNewPolygon(edges, Face(), 3, tri, 0);
  MeshEdge *edge = MeshGetEdge(edges, MeshEdgesValidate(edges), e[0], e[1]);
  ASSERT_NE(edge, nullptr);
  int32_t at = -1;
  Polygon *drawing = MeshEdgeRepresentativePol(edges, edge, &at);
  EXPECT_NE(drawing, nullptr);
  EXPECT_EQ(at, 0);
  MeshMarkPolygon(drawing, 0x8000);
  EXPECT_EQ(MeshEdgeRepresentativePol(edges, edge, nullptr), nullptr) << "only hidden polygons";
  MeshMarkPolygon(drawing, 0x80000000u);
  TVXfrm up, lift;
  TVXfrmIdentity(&up);
  TVXfrmIdentity(&lift);
  up.translation = {0, 0, 0.5};
  up.flags = TVXFRM_TRANSLATE;
  lift.translation = {0, 0, 1};
  lift.flags = TVXFRM_TRANSLATE;
  struct Case {
    const TVXfrm *polygonXfrm, *edgeXfrm;
    int32_t maxHits;
    double t;  // NAN: no hit
  };
  const Case cases[] = {
      {nullptr, nullptr, 4, 0.5},  // z from -1 to 1 crosses z = 0 half way
      {nullptr, &up, 4, 0.25},     // moved up: from -0.5 to 1.5
      {&lift, &up, 4, 0.75},       // and the face lifted to z = 1
      {&lift, nullptr, 4, 1.0},    // the face at the edge's end
      {nullptr, nullptr, 0, NAN},  // room for no hit
  };
  for (const Case &c : cases) {
    PolygonEdgeHit hits[4] = {};
    int32_t n = PolygonIntersectEdge(faces, quad, c.polygonXfrm, edges, edge, c.edgeXfrm,
                                     c.maxHits, hits);
    if (std::isnan(c.t)) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_EQ(n, 1);
    EXPECT_NEAR(hits[0].t, c.t, 1e-12);
    EXPECT_NEAR(hits[0].position[0], 0.5, 1e-12);
    EXPECT_NEAR(hits[0].position[1], 0.25, 1e-12);
    EXPECT_NEAR(hits[0].position[2], 0, 1e-12);
  }
  // A folded quad whose other half lies on the edge's line behind its start.
  double moved[3] = {1, 1, 1.5};
  MeshVertexSet(faces, p[2], moved);
  MeshChangeEvent(faces, MESH_CHG_POSITIONS);
  auto c = TriangleCentroids(faces, quad);
  for (int k = 0; k < 2; k++) {
    const double *a = c[k].data(), *b = c[1 - k].data();
    double s[3], t[3];
    for (int m = 0; m < 3; m++)
      s[m] = a[m] + 0.4 * (b[m] - a[m]), t[m] = a[m] + 1.2 * (b[m] - a[m]);
    MeshVertexSet(edges, e[0], s);
    MeshVertexSet(edges, e[1], t);
    MeshChangeEvent(edges, MESH_CHG_POSITIONS);
    PolygonEdgeHit hit = {};
    ASSERT_EQ(PolygonIntersectEdge(faces, quad, nullptr, edges, edge, nullptr, 1, &hit), 1);
    EXPECT_NEAR(hit.t, 0.75, 1e-6);
    for (int m = 0; m < 3; m++)
      EXPECT_NEAR(hit.position[m], b[m], 1e-6);
  }
  MeshDestroy(faces);
  MeshDestroy(edges);
}

// The inverse undoes the transform: a translation with a rotation (undone through its
// transpose) or with a general matrix (through its stored inverse).
TEST(PolygonIntersectEdge, TransformInverseUndoesTheTransform) {
  TVXfrm x;
  TVXfrmIdentity(&x);
  x.translation = {1, -2, 3};
  const double rotation[3][3] = {{2 / 3.0, -1 / 3.0, 2 / 3.0},
                                 {2 / 3.0, 2 / 3.0, -1 / 3.0},
                                 {-1 / 3.0, 2 / 3.0, 2 / 3.0}};
  const double general[3][3] = {{2, 0.5, 0}, {0, 1, -1}, {0.25, 0, 3}};
  for (int stored = 0; stored < 2; stored++) {
    memcpy(x.matrix.m, stored ? general : rotation, sizeof general);
    x.flags = TVXFRM_TRANSLATE | TVXFRM_MATRIX;
    if (stored) {
      ASSERT_TRUE(MatrixInvert(&x.inverse, &x.matrix));
      x.flags |= TVXFRM_INVERSE;
    }
    double p[3] = {0.3, -0.7, 1.9}, q[3] = {0.3, -0.7, 1.9};
    TVXfrmApply(&x, q);
    EXPECT_GT(fabs(q[0] - p[0]), 0.1);
    TVXfrmApplyInverse(&x, q);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(q[k], p[k], 1e-12);
  }
}

}  // namespace

// An instance is answered from its source's record while its own changes miss the octree's
// masks, and from a record of its own once they meet them; a pending bin change on the
// record in use is validated first, a pending move alone is not.
int gBinCalls;
MeshBin *CountedBinOf(MeshBinCache *c, Polygon *p) {
  gBinCalls++;
  return TestBinOf(c, p);
}
const MeshBinFunctions kCountedBins = {TestBinSet, CountedBinOf, nullptr};

TEST(OctreeBoxes, InstancesTakeTheBinOfTheServingRecord) {
  MeshSetBinFunctions(&kCountedBins);
  struct Case {
    uint32_t delta;
    const char *material;
    bool ownRecord;  // the instance bins its polygons into a record of its own
  } cases[] = {{MESH_CHG_MAPLIST, "wood", false}, {MESH_CHG_POLYGONS, "stone", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.delta);
    FixtureMesh f = LoadFixture("cube");
    ASSERT_NE(MeshOTValidatePCount(f.mesh, nullptr), nullptr);
    Mesh *inst = MeshInstCreate(f.mesh, 0);
    MeshChangeEvent(inst, k.delta);
    Polygon *p = f.polygons[1];
    gBinCalls = 0;
    MeshBin *was = MeshOTPolyBin(inst, p);
    EXPECT_EQ(gBinCalls > 0, k.ownRecord);
    EXPECT_EQ(was, TestBinOf(nullptr, p));
    // A new material with a bin change pending: the record is validated and rebinned.
    ASSERT_EQ(PTagSet(p, PTAG_MATR, k.material), 0);
    MeshOTBinInvalidateAll(f.mesh);
    MeshBin *now = MeshOTPolyBin(inst, p);
    EXPECT_NE(now, was);
    EXPECT_EQ(now, TestBinOf(nullptr, p));
    // A pending move alone: the record is taken as it stands, nothing is binned.
    MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
    gBinCalls = 0;
    EXPECT_EQ(MeshOTPolyBin(inst, p), now);
    EXPECT_EQ(gBinCalls, 0);
    EXPECT_EQ(MeshOTPolyBin(inst, nullptr), nullptr);
    MeshDestroy(inst);
    MeshDestroy(f.mesh);
  }
  MeshSetBinFunctions(nullptr);
}

// A restart of the unit while the container system stays up (other units hold it): meshes
// made afterwards still get their octree, binned as before.
TEST(OctreeRestart, ASecondStartKeepsTheMeshContainers) {
  ASSERT_EQ(XConStartup(), 1);
  PVMathShutdown();
  ASSERT_EQ(PVMathStartup(), 1);
  MeshSetBinFunctions(&kTestBins);
  FixtureMesh f = LoadFixture("cube");
  uint32_t n = 0;
  EXPECT_NE(MeshOTValidatePCount(f.mesh, &n), nullptr);
  EXPECT_EQ(n, f.polygons.size());
  EXPECT_NE(MeshOTValidateItem(f.mesh, nullptr), nullptr);
  EXPECT_EQ(MeshOTPolyBin(f.mesh, f.polygons[0]), TestBinOf(nullptr, f.polygons[0]));
  // The polygon types' container ('PTYP') is the first start's too, where a slot of a
  // type's group is allocated.
  Xtra *typeSlot = nullptr;
  EXPECT_EQ(Catch([&] { typeSlot = XtraAlloc(0x50545950, PolyTypeByIndex(0), 0, nullptr, nullptr); }), 0);
  EXPECT_NE(typeSlot, nullptr);
  XtraFree(typeSlot);
  MeshDestroy(f.mesh);
  MeshSetBinFunctions(nullptr);
  XConShutdown();
}
