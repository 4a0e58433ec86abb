// Triangle surfaces and groups: records, objects and caches, normals and
// transforms against numpy, the welding generator against a scipy
// clustering, ray tests against Embree and a numpy brute force, and
// distances against a numpy closest-point brute force; conversions with
// meshes against OBJ fixtures read by tinyobjloader and numpy.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/blk.h>
#include <brevik/recstore.h>
#include <brevik/strmunit.h>
#include <brevik/matrix4.h>
#include <talmor/eval.h>
#include <talmor/ikxitem.h>
#include <talmor/tblx.h>
#include <talmor/vertex.h>
#include <talmor/tsurf.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "../eval/evalint.h"
#include "../tsurf/tsurfint.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

// Record stores for the bake tests; the render scene's vertex features for sampling.
int32_t StartUnits() {
  return StartInOrder({{StartMeshGeometryUnits, StopMeshGeometryUnits},
                       {TriSurfStartup, TriSurfShutdown},
                       {StreamStartup, StreamShutdown},
                       {TableauStartup, TableauShutdown}});
}
void StopUnits() {
  TableauShutdown();
  StreamShutdown();
  TriSurfShutdown();
  StopMeshGeometryUnits();
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartUnits, StopUnits, true);

const uint32_t kNORM = MESH_CODE('N', 'O', 'R', 'M');
const uint32_t kTXUV = MESH_CODE('T', 'X', 'U', 'V');
const uint32_t kMATR = MESH_CODE('M', 'A', 'T', 'R');
const uint32_t kPART = MESH_CODE('P', 'A', 'R', 'T');

// A numpy oracle: the script runs after the point-set prelude.
std::vector<double> Oracle(const char *body, const std::string &input) {
  return RunPythonOracle((std::string(kPyPointSets) + body).c_str(), input);
}

// A surface holding the positions and triangles given.
TriSurf *MakeSurf(TriGroup *g, const std::vector<float> &p, const std::vector<uint32_t> &t) {
  TriSurf *s = TriGroupAddSurf(g);
  TriSurfSetSize(s, (uint32_t)(p.size() / 3), (uint32_t)(t.size() / 3));
  if (!p.empty())
    memcpy(TriSurfVectorData(s, 0), p.data(), p.size() * sizeof(float));
  if (!t.empty())
    memcpy(TriSurfTriangleData(s), t.data(), t.size() * sizeof(uint32_t));
  TriSurfFinish(s);
  return s;
}

// A random soup of n triangles in the unit cube, each with edges of at most 0.3.
void RandomSoup(std::mt19937 &rng, int n, std::vector<float> *p, std::vector<uint32_t> *t) {
  std::uniform_real_distribution<float> c(0.0f, 1.0f), d(-0.15f, 0.15f);
  for (int k = 0; k < n; k++) {
    float x = c(rng), y = c(rng), z = c(rng);
    for (int j = 0; j < 3; j++) {
      p->push_back(x + d(rng));
      p->push_back(y + d(rng));
      p->push_back(z + d(rng));
      t->push_back(3 * k + j);
    }
  }
}

void AppendSurface(std::string *in, TriSurf *s) {
  std::vector<double> p(TriSurfVectorData(s, 0), TriSurfVectorData(s, 0) + 3 * TriSurfNumVrts(s));
  AppendPointSet(in, p.data(), p.size() / 3);
  std::vector<double> t(TriSurfTriangleData(s), TriSurfTriangleData(s) + 3 * TriSurfNumTris(s));
  AppendPointSet(in, t.data(), t.size() / 3);
}

TEST(TriSurf, RecordsSizesEdgesTagsAndObjects) {
  TriGroup *g = TriGroupCreate();
  TriSurf *s = TriGroupAddSurf(g);
  EXPECT_EQ(TriSurfNumVrts(s), 0u);
  EXPECT_EQ(TriSurfNumTris(s), 0u);
  ASSERT_EQ(TriSurfNumVectors(s), 1u);
  EXPECT_EQ(TriSurfVecDimension(s, 0), 3u);
  EXPECT_EQ(TriSurfLookupVec(s, MESH_CODE('O', 'P', 'O', 'S'), "opos"), 0);

  // Equal counts keep the values; a triangle change keeps the vectors and drops automatic edges.
  TriSurfSetSize(s, 4, 2);
  const float p[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  memcpy(TriSurfVectorData(s, 0), p, sizeof p);
  const uint32_t t[] = {0, 1, 2, 0, 2, 3};
  memcpy(TriSurfTriangleData(s), t, sizeof t);
  AVB edges = TriSurfEdgeList(s);
  uint32_t count = 0, components = 0;
  const uint32_t *e = (const uint32_t *)AVBGetSystemData(edges, NULL, &count, &components, NULL);
  ASSERT_EQ(count * components, 12u);  // the shared edge (0, 2) comes twice
  const uint32_t want[] = {0, 1, 1, 2, 2, 0, 0, 2, 2, 3, 3, 0};
  EXPECT_EQ(0, memcmp(e, want, sizeof want));
  TriSurfSetSize(s, 4, 2);
  EXPECT_EQ(TriSurfVectorData(s, 0)[3], 1.0f);
  TriSurfSetSize(s, 4, 3);
  EXPECT_EQ(TriSurfVectorData(s, 0)[3], 1.0f);
  EXPECT_EQ(TriSurfTriangleData(s)[5], 0u);  // new triangle buffer, zero-filled
  EXPECT_NE(TriSurfEdgeList(s), edges);

  // Tags: one node per type, first-set order; the interface answers absent types.
  EXPECT_EQ(TriSurfGetTag(s, kMATR), nullptr);
  TriSurfSetTag(s, kMATR, "Wood");
  TriSurfSetTag(s, kPART, "Leg");
  TriSurfSetTag(s, kMATR, "Steel");
  EXPECT_STREQ(TriSurfGetTag(s, kMATR), "Steel");
  ASSERT_EQ(TriSurfTagCount(s), 2u);
  uint32_t type = 0;
  EXPECT_STREQ(TriSurfTagByIndex(s, 1, &type), "Leg");
  EXPECT_EQ(type, kPART);

  XObject so = TriSurfToExport(s);
  XObject tags = XObjectQuery(so, GUIDLookup(IKXTAGS_IID_TEXT));
  ASSERT_NE(tags, nullptr);
  const char *text = "x";
  EXPECT_EQ(XCOM_METHOD(tags, 3, IKxTagsGetFunc)(tags, MESH_CODE('S', 'M', 'G', 'P'), &text),
            (KxResult)0x80000017u);
  EXPECT_EQ(text, nullptr);
  XObjectRelease(tags);
  EXPECT_EQ(XCOM_METHOD(so, IKXTRISURF_SLOT_VectorInfo, IKxTriSurfVectorInfoFunc)(so, 1, NULL, NULL, NULL),
            (KxResult)0x80000015u);
  EXPECT_EQ(XCOM_METHOD(so, IKXTRISURF_SLOT_VectorRead, IKxTriSurfVectorReadFunc)(so, 1), nullptr);
  EXPECT_EQ(TriSurfFromExport(so), s);
  XObjectRelease(so);

  // The group interface: out of range at the count; clear empties it.
  XObject go = TriGroupToExport(g);
  EXPECT_EQ(TriGroupFromExport(go), g);
  XObject got = NULL;
  EXPECT_EQ(XCOM_METHOD(go, IKXTRIGROUP_SLOT_SurfaceByIndex, IKxTriGroupSurfaceByIndexFunc)(go, 1, &got),
            (KxResult)0x80000015u);
  EXPECT_EQ(XCOM_METHOD(go, IKXTRIGROUP_SLOT_AddSurface, IKxTriGroupAddSurfaceFunc)(go, &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(TriGroupCount(g), 2);
  XObjectRelease(got);

  // Group bound: surfaces without vertices are skipped; the total is cached.
  BBox b;
  EXPECT_EQ(TriGroupBound(g, &b), 4u);
  EXPECT_EQ(b.maximum[0], 1.0);
  EXPECT_EQ(b.minimum[1], 0.0);
  BBox untouched;
  memset(&untouched, 0x5a, sizeof untouched);
  EXPECT_EQ(TriGroupXfrmBound(NULL, NULL, &untouched), 0u);
  EXPECT_EQ(XCOM_METHOD(go, IKXTRIGROUP_SLOT_Clear, IKxTriGroupClearFunc)(go), 0);
  EXPECT_EQ(TriGroupCount(g), 0);
  XObjectRelease(go);
  TriGroupDestroy(g);
}

// Normals: numpy's normalised sum of unit face normals, (0, 0, 1) for an unused vertex;
// stored normals opposing the winding are flipped, a half-opposing set is kept.
TEST(TriSurf, NormalsAndTransformsAgreeWithNumpy) {
  TriGroup *g = TriGroupCreate();
  std::mt19937 rng(7);
  std::vector<float> p;
  std::vector<uint32_t> t;
  std::uniform_real_distribution<float> c(-1.0f, 1.0f);
  for (int i = 0; i < 40 * 3; i++)
    p.push_back(c(rng));
  std::uniform_int_distribution<uint32_t> pick(0, 38);  // vertex 39 stays unused
  for (int k = 0; k < 60; k++) {
    uint32_t a = pick(rng), b = pick(rng), d = pick(rng);
    if (a == b || b == d || a == d)
      continue;
    t.insert(t.end(), {a, b, d});
  }
  TriSurf *s = MakeSurf(g, p, t);
  TriSurfComputeNormals(s);
  int32_t n = TriSurfLookupVec(s, kNORM, "Normals");
  ASSERT_EQ(n, 1);
  std::string in;
  AppendSurface(&in, s);
  std::vector<double> want = Oracle(
      R"(
p, t = point_sets()
t = t.astype(int)
f = np.cross(p[t[:,1]] - p[t[:,0]], p[t[:,2]] - p[t[:,0]])
f /= np.linalg.norm(f, axis=1)[:, None]
n = np.zeros_like(p)
for j in range(3):
    np.add.at(n, t[:, j], f)
l = np.linalg.norm(n, axis=1)
n[l == 0] = [0, 0, 1]
l[l == 0] = 1
print(' '.join(repr(x) for x in (n / l[:, None]).ravel()))
)",
      in);
  ASSERT_EQ(want.size(), 3u * 40);
  const float *got = TriSurfVectorData(s, (uint32_t)n);
  for (int i = 0; i < 120; i++)
    EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  EXPECT_EQ(got[117], 0.0f);
  EXPECT_EQ(got[119], 1.0f);

  // Flip: all stored normals negated then scaled by 2 come back as numpy's normals.
  float *w = TriSurfVectorWrite(s, (uint32_t)n, 0);
  for (int i = 0; i < 117; i++)
    w[i] = -2.0f * (float)want[i];
  TriSurfComputeNormals(s);
  for (int i = 0; i < 117; i++)
    EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  EXPECT_EQ(got[119], -1.0f);  // the replacement is flipped too

  // Transform: positions p M, normals by the inverse transpose, against numpy.
  Matrix4 m = {{{2, 0.5, 0, 0}, {0, 1, 0.25, 0}, {0.3, 0, -1.5, 0}, {1, -2, 3, 1}}};
  std::vector<float> before(TriSurfVectorData(s, 0), TriSurfVectorData(s, 0) + 120);
  std::vector<float> nb(got, got + 120);
  ASSERT_EQ(TriSurfTransform(s, &m), 0);
  std::string tin;
  std::vector<double> pb(before.begin(), before.end()), nbd(nb.begin(), nb.end());
  AppendPointSet(&tin, pb.data(), 40);
  AppendPointSet(&tin, nbd.data(), 40);
  std::vector<double> mm(&m.m[0][0], &m.m[0][0] + 16);
  mm.resize(18);  // six rows of three; the first 16 values are the matrix
  AppendPointSet(&tin, mm.data(), 6);
  std::vector<double> tw = Oracle(
      R"(
p, n, m = point_sets()
M = m.ravel()[:16].reshape(4, 4)
q = np.hstack([p, np.ones((len(p), 1))]) @ M
r = n @ np.linalg.inv(M[:3, :3]).T
r /= np.linalg.norm(r, axis=1)[:, None]
print(' '.join(repr(x) for x in np.concatenate([q[:, :3].ravel(), r.ravel()])))
)",
      tin);
  ASSERT_EQ(tw.size(), 240u);
  for (int i = 0; i < 120; i++) {
    EXPECT_NEAR(TriSurfVectorData(s, 0)[i], tw[i], 1e-5) << i;
    EXPECT_NEAR(got[i], tw[120 + i], 1e-5) << i;
  }
  TriGroupDestroy(g);
}

// Welding: 10^5 corners near 2 * 10^4 grid points, with near-duplicates at 0.5e-5 (weld) and
// 2e-5 (kept apart) in positions and normals, against scipy's Chebyshev clustering.
TEST(TriGen, WeldsAsChebyshevClustering) {
  std::mt19937 rng(11);
  const int kBase = 20000, kCorners = 100000;
  std::vector<float> base(6 * kBase);
  for (int i = 0; i < kBase; i++) {
    base[6 * i] = (float)(i % 40) * 0.01f;
    base[6 * i + 1] = (float)((i / 40) % 25) * 0.01f;
    base[6 * i + 2] = (float)(i / 1000) * 0.01f;
    base[6 * i + 3] = 0.0f, base[6 * i + 4] = 0.0f, base[6 * i + 5] = (float)(i % 3);
  }
  std::uniform_int_distribution<int> which(0, kBase - 1), comp(0, 5), kind(0, 2);
  std::vector<double> corners(6 * (size_t)kCorners);
  TriGen *gen = TriGenCreate();
  uint32_t nf = TriGenAddVector(gen, kNORM, "normals");
  EXPECT_EQ(nf, 3u);
  for (int k = 0; k < kCorners; k++) {
    float v[6];
    memcpy(v, &base[6 * which(rng)], sizeof v);
    int kd = kind(rng);
    if (kd)
      v[comp(rng)] += kd == 1 ? 0.5e-5f : 2e-5f;
    TriGenSetVector(gen, nf, v + 3);
    TriGenAddVert(gen, v);
    for (int j = 0; j < 6; j++)
      corners[6 * (size_t)k + j] = v[j];
  }
  std::string in;
  AppendPointSet(&in, corners.data(), 2 * (size_t)kCorners);
  std::vector<double> want = Oracle(
      R"(
from scipy.spatial import cKDTree
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
(c,) = point_sets()
c = c.reshape(-1, 6)
pairs = cKDTree(c).query_pairs(1e-5 * (1 + 1e-9), p=np.inf, output_type='ndarray')
g = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(c), len(c)))
print(connected_components(g, directed=False)[0])
)",
      in);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(TriGenVertexCount(gen), (uint32_t)want[0]);
  TriGenDestroy(gen);
}

TEST(TriGen, SurfaceLayoutBlocksAndLateVectors) {
  TriGroup *g = TriGroupCreate();
  TriGen *gen = TriGenCreate();
  uint32_t uv = TriGenAddVector(gen, kTXUV, "uvmap");
  for (int i = 0; i < 2502; i++) {
    const float q[3] = {(float)i, (float)(i % 7), 0}, w[2] = {0.5f * (i % 3), 1.0f - 0.5f * (i % 3)};
    TriGenSetVector(gen, uv, w);
    EXPECT_EQ(TriGenAddVert(gen, q), (uint32_t)i);
  }
  // The layout is fixed by the first vertex: a later vector is refused.
  {
    DbCapture cap(1);
    EXPECT_EQ(Catch([&] { TriGenAddVector(gen, kNORM, "late"); }), KXe_BADARG);
    EXPECT_NE(cap.text().find("attempting to add a vector to a non-empty TriGen"), std::string::npos);
  }
  for (uint32_t k = 0; k < 2500; k++)
    TriGenAddTriangle(gen, k, k + 1, k + 2);  // the first index tells the input order
  TriSurf *s = TriGroupAddSurf(g);
  TriGenMakeSurf(gen, s);
  TriGenDestroy(gen);
  ASSERT_EQ(TriSurfNumVectors(s), 2u);
  EXPECT_STREQ(TriSurfVecName(s, 1), "uvmap");
  EXPECT_EQ(TriSurfVectorData(s, 1)[5], 0.0f);
  EXPECT_EQ(TriSurfVectorData(s, 0)[3 * 9 + 1], 2.0f);
  ASSERT_EQ(TriSurfNumTris(s), 2500u);
  const uint32_t *t = TriSurfTriangleData(s);
  EXPECT_EQ(t[0], 2000u);  // the newest block first
  EXPECT_EQ(t[3 * 499], 2499u);
  EXPECT_EQ(t[3 * 500], 1000u);
  EXPECT_EQ(t[3 * 1500], 0u);
  EXPECT_EQ(t[3 * 1500 + 2], 2u);
  TriGroupDestroy(g);
}

struct Hit {
  int hit;
  uint32_t tri;
  double t, u, v;
};

// Ray tests: mode 1 on both sides against Embree's rtcIntersect1; modes 0 and 2 and front
// faces only against a numpy Moller-Trumbore brute force.
TEST(TriSurfQuery, RayTestsAgreeWithEmbreeAndBruteForce) {
  std::mt19937 rng(3);
  std::vector<float> p;
  std::vector<uint32_t> t;
  RandomSoup(rng, 1500, &p, &t);
  TriGroup *g = TriGroupCreate();
  TriSurf *s = MakeSurf(g, p, t);
  const int kRays = 10000;
  std::vector<double> rays(6 * kRays);
  std::uniform_real_distribution<double> o(-0.5, 1.5), d(-1.0, 1.0);
  for (double &x : rays)
    x = 0;
  for (int i = 0; i < kRays; i++)
    for (int j = 0; j < 3; j++)
      rays[6 * i + j] = (float)o(rng), rays[6 * i + 3 + j] = (float)d(rng);  // the same rays for Embree

  RTCDevice device = rtcNewDevice(NULL);
  RTCScene scene = rtcNewScene(device);
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *vb = (float *)rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                               3 * sizeof(float), p.size() / 3);
  memcpy(vb, p.data(), p.size() * sizeof(float));
  unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                     3 * sizeof(unsigned), t.size() / 3);
  memcpy(ib, t.data(), t.size() * sizeof(unsigned));
  rtcCommitGeometry(geom);
  rtcAttachGeometry(scene, geom);
  rtcReleaseGeometry(geom);
  rtcCommitScene(scene);
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);
  int hits = 0, compared = 0;
  for (int i = 0; i < kRays; i++) {
    const double *r = &rays[6 * i];
    RTCRayHit rh;
    memset(&rh, 0, sizeof rh);
    rh.ray.org_x = (float)r[0], rh.ray.org_y = (float)r[1], rh.ray.org_z = (float)r[2];
    rh.ray.dir_x = (float)r[3], rh.ray.dir_y = (float)r[4], rh.ray.dir_z = (float)r[5];
    rh.ray.tnear = 0, rh.ray.tfar = INFINITY, rh.ray.mask = ~0u;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    Hit h = {};
    h.hit = TriSurfHitTestByRay(s, 0, 1, r, r + 3, &h.tri, &h.t, &h.u, &h.v, NULL);
    bool eh = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    ASSERT_EQ(h.hit != 0, eh) << "ray " << i;
    if (!eh)
      continue;
    hits++;
    if (h.tri != rh.hit.primID) {  // a tie: Embree's triangle must lie at the same distance
      EXPECT_NEAR(h.t, rh.ray.tfar, 1e-5 * (1 + h.t)) << "ray " << i;
      continue;
    }
    compared++;
    // Embree works in single precision: grazing rays differ by a few float steps.
    EXPECT_NEAR(h.t, rh.ray.tfar, 1e-5 * (1 + h.t)) << "ray " << i;
    EXPECT_NEAR(h.u, rh.hit.u, 1e-4) << "ray " << i;
    EXPECT_NEAR(h.v, rh.hit.v, 1e-4) << "ray " << i;
  }
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  EXPECT_GT(hits, kRays / 4);
  EXPECT_GT(compared, hits * 9 / 10);

  // Modes 0 and 2 on both sides, mode 1 on front faces: the brute force's (hit, t) per ray.
  std::string in;
  AppendSurface(&in, s);
  AppendPointSet(&in, rays.data(), 2 * kRays);
  std::vector<double> want = Oracle(
      R"(
p, t, r = point_sets()
t = t.astype(int)
r = r.reshape(-1, 6)
A, B, C = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
e1, e2 = B - A, C - A
out = []
for o, d in zip(r[:, :3], r[:, 3:]):
    h = np.cross(d, e2)
    det = np.einsum('ij,ij->i', e1, h)
    res = []
    for cull in (0, 1):
        ok = det > 1e-10 if cull else np.abs(det) > 1e-12
        inv = np.where(ok, 1 / np.where(ok, det, 1), 0)
        s = o - A
        u = np.einsum('ij,ij->i', s, h) * inv
        q = np.cross(s, e1)
        v = (q @ d) * inv
        tt = np.einsum('ij,ij->i', e2, q) * inv
        good = ok & (u >= 0) & (v >= 0) & (u + v <= 1)
        res.append(tt[good])
    a, f = res
    out += [len(a), a[np.argmin(np.abs(a))] if len(a) else 0, a.min() if len(a) else 0]
    fp = f[f >= 0]
    out += [len(fp), fp.min() if len(fp) else 0]
print(' '.join(repr(float(x)) for x in out))
)",
      in);
  ASSERT_EQ(want.size(), 5u * kRays);
  int checked = 0;
  for (int i = 0; i < kRays; i++) {
    const double *r = &rays[6 * i], *w = &want[5 * i];
    double t0 = 0, t2 = 0, tf = 0;
    int h0 = TriSurfHitTestByRay(s, 0, 0, r, r + 3, NULL, &t0, NULL, NULL, NULL);
    int h2 = TriSurfHitTestByRay(s, 0, 2, r, r + 3, NULL, &t2, NULL, NULL, NULL);
    int hf = TriSurfHitTestByRay(s, 1, 1, r, r + 3, NULL, &tf, NULL, NULL, NULL);
    ASSERT_EQ(h0 != 0, w[0] > 0) << "ray " << i;
    ASSERT_EQ(h2, h0);
    if (h0) {
      EXPECT_NEAR(fabs(t0), fabs(w[1]), 1e-9 * (1 + fabs(t0))) << "ray " << i;
      EXPECT_NEAR(t2, w[2], 1e-9 * (1 + fabs(t2))) << "ray " << i;
      checked++;
    }
    ASSERT_EQ(hf != 0, w[3] > 0) << "ray " << i;
    if (hf) {
      EXPECT_NEAR(tf, w[4], 1e-9 * (1 + tf)) << "ray " << i;
    }
  }
  EXPECT_GT(checked, kRays / 3);
  TriGroupDestroy(g);
}

TEST(TriSurfQuery, ModesOnTwoParallelTrianglesAndGroups) {
  // Two triangles facing +z at z = 1 and z = -2; a line from the origin along -z.
  TriGroup *g = TriGroupCreate();
  TriSurf *a = MakeSurf(g, {-1, -1, 1, 1, -1, 1, 0, 1, 1, -1, -1, -2, 1, -1, -2, 0, 1, -2},
                        {0, 1, 2, 3, 4, 5});
  const double o[3] = {0, 0, 0}, d[3] = {0, 0, -1};
  struct Case {
    int side, mode, hit;
    double t;
  } cases[] = {{0, 0, 1, -1}, {0, 2, 1, -1}, {0, 1, 1, 2}, {1, 1, 1, 2}, {0, 7, 1, -1}};
  for (const Case &c : cases) {
    double t = 0;
    EXPECT_EQ(TriSurfHitTestByRay(a, c.side, c.mode, o, d, NULL, &t, NULL, NULL, NULL), c.hit);
    EXPECT_EQ(t, c.t) << c.side << " " << c.mode;
  }
  const double up[3] = {0, 0, 1};  // meets only back faces in front of the origin
  EXPECT_EQ(TriSurfHitTestByRay(a, 1, 1, o, up, NULL, NULL, NULL, NULL, NULL), 0);
  double n[3];
  EXPECT_EQ(TriSurfHitTestByRay(a, 0, 1, o, up, NULL, NULL, NULL, NULL, n), 1);
  EXPECT_EQ(n[2], 1.0);

  // A second surface with the same triangles: ties keep the first in group order.
  TriSurf *b = MakeSurf(g, {-1, -1, 1, 1, -1, 1, 0, 1, 1}, {0, 1, 2});
  TriSurf *hitS = NULL;
  double t = 0;
  EXPECT_EQ(TriGroupHitTestByRay(g, 0, 1, o, up, &hitS, NULL, &t, NULL, NULL, NULL), 1);
  EXPECT_EQ(hitS, a);
  auto skipA = [](void *data, TriSurf *s) -> int32_t { return s != (TriSurf *)data; };
  EXPECT_EQ(TriGroupHitTestByRayF(g, 0, 1, o, up, &hitS, NULL, &t, NULL, NULL, NULL, skipA, a), 1);
  EXPECT_EQ(hitS, b);

  // Enumeration stops at the first non-zero visit; an empty surface fails the whole call.
  auto seven = [](void *, TriSurf *, uint32_t, const float *, const float *, const float *) -> int32_t {
    return 7;
  };
  EXPECT_EQ(TriGroupEnumerate(g, NULL, seven, NULL), 7);
  TriSurf *empty = TriGroupAddSurf(g);
  EXPECT_EQ(TriSurfHitTestByRay(empty, 0, 1, o, up, NULL, NULL, NULL, NULL, NULL), 0);
  EXPECT_EQ(TriSurfDistanceToPoint(empty, 0, o, 0, NULL, NULL, NULL, NULL, NULL, NULL), 0);
  auto none = [](void *, TriSurf *, uint32_t, const float *, const float *, const float *) -> int32_t {
    return 0;
  };
  EXPECT_EQ(Catch([&] { TriGroupEnumerate(g, NULL, none, NULL); }), KXe_FAILED);

  // A query that must build an unfinished surface's hit index still answers; debug builds
  // mark it with the failed-check line, once.  Finished surfaces answer without a line.
  TriSurf *raw = TriGroupAddSurf(g);
  TriSurfSetSize(raw, 3, 1);
  memcpy(TriSurfVectorData(raw, 0), (const float[9]){-1, -1, 1, 1, -1, 1, 0, 1, 1}, 9 * sizeof(float));
  memcpy(TriSurfTriangleData(raw), (const uint32_t[3]){0, 1, 2}, 3 * sizeof(uint32_t));
  const std::pair<TriSurf *, bool> queries[] = {{raw, true}, {raw, false}, {b, false}};
  for (const auto &[q, marked] : queries) {
    DbCapture lines(1);
    EXPECT_EQ(TriSurfHitTestByRay(q, 0, 1, o, up, NULL, &t, NULL, NULL, NULL), 1);
    EXPECT_EQ(t, 1.0);
#ifndef NDEBUG
    EXPECT_EQ(lines.contains("#[fail] <tsurf>"), marked) << lines.text();
    EXPECT_EQ(lines.contains("query on an unfinished surface: no hit index"), marked);
#endif
  }
  TriGroupDestroy(g);
}

// Three flat 16 x 16 grids facing +z at z = 0, 0.5 and 1 (boxes without thickness) and steep
// rays from above, between and below the layers: each mode must find the layer the closed form
// t = (z - oz) / dz ranks first, not the first one a walk of the tree meets; front faces only
// are met by rays going down.
TEST(TriSurfQuery, RaysThroughStackedGridsMeetTheLayerEachModeRanks) {
  const double layers[3] = {0, 0.5, 1};
  std::vector<float> p;
  std::vector<uint32_t> t;
  const int n = 16;
  for (double z : layers) {
    uint32_t base = (uint32_t)(p.size() / 3);
    for (int j = 0; j <= n; j++)
      for (int i = 0; i <= n; i++)
        p.insert(p.end(), {(float)i / n, (float)j / n, (float)z});
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) {
        uint32_t a = base + j * (n + 1) + i;
        t.insert(t.end(), {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1});
      }
  }
  TriGroup *g = TriGroupCreate();
  TriSurf *s = MakeSurf(g, p, t);
  // Finishing built the whole hit index: queries only read it.
  ASSERT_NE(s->hitIndex, nullptr);
  EXPECT_TRUE(s->hitIndex->valid);

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> xy(0.3, 0.7), slope(-0.1, 0.1);
  const double heights[] = {2, 0.8, 0.3, -1};
  int checked = 0;
  for (int r = 0; r < 300; r++) {
    const double oz = heights[r % 4], dz = (r / 4) % 2 ? 1.0 : -1.0;
    // Axis-parallel rays now and then: directions with zero components.
    const double o[3] = {xy(rng), xy(rng), oz};
    const double d[3] = {r % 3 ? slope(rng) : 0.0, r % 3 ? slope(rng) : 0.0, dz};
    double ts[3], want[3] = {INFINITY, INFINITY, INFINITY};  // modes 0, 1, 2
    for (int l = 0; l < 3; l++) {
      ts[l] = (layers[l] - oz) / dz;
      if (fabs(ts[l]) < fabs(want[0]))
        want[0] = ts[l];
      if (ts[l] >= 0 && ts[l] < want[1])
        want[1] = ts[l];
      want[2] = std::min(want[2], ts[l]);
    }
    for (int side = 0; side < 2; side++)
      for (int mode = 0; mode < 3; mode++) {
        double got = 0, nrm[3] = {0, 0, 0};
        int hit = TriSurfHitTestByRay(s, side, mode, o, d, NULL, &got, NULL, NULL, nrm);
        bool expect = (mode != 1 || want[1] < INFINITY) && (!side || dz < 0);
        ASSERT_EQ(hit != 0, expect) << "ray " << r << " side " << side << " mode " << mode;
        if (!hit)
          continue;
        // Front faces from above: every layer is met, so the ranking is the same.
        EXPECT_NEAR(got, want[mode], 1e-12) << "ray " << r << " side " << side << " mode " << mode;
        EXPECT_EQ(nrm[2], 1.0);
        checked++;
      }
  }
  EXPECT_GT(checked, 1000);

  // A write marks the index stale; finishing again rebuilds it before any query.
  TriSurfVectorWrite(s, 0, 0)[2] = 0.0f;
  EXPECT_FALSE(s->hitIndex->valid);
  TriSurfFinish(s);
  EXPECT_TRUE(s->hitIndex->valid);
  TriGroupDestroy(g);
}

// Distances: radius 0 (nearest first) and a small radius against a numpy closest-point brute force.
TEST(TriSurfQuery, DistancesAgreeWithBruteForce) {
  std::mt19937 rng(5);
  std::vector<float> p;
  std::vector<uint32_t> t;
  RandomSoup(rng, 800, &p, &t);
  TriGroup *g = TriGroupCreate();
  TriSurf *s = MakeSurf(g, p, t);
  const int kPoints = 2000;
  std::vector<double> q(3 * kPoints);
  std::uniform_real_distribution<double> c(-0.3, 1.3);
  for (double &x : q)
    x = c(rng);
  std::string in;
  AppendSurface(&in, s);
  AppendPointSet(&in, q.data(), kPoints);
  std::vector<double> want = Oracle(
      R"(
p, t, q = point_sets()
t = t.astype(int)
A, B, C = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
def seg(x, a, b):
    ab = b - a
    s = np.clip(np.einsum('ij,ij->i', x - a, ab) / np.einsum('ij,ij->i', ab, ab), 0, 1)
    return np.linalg.norm(a + s[:, None] * ab - x, axis=1)
n = np.cross(B - A, C - A)
n /= np.linalg.norm(n, axis=1)[:, None]
out = []
for x in q:
    h = np.einsum('ij,ij->i', x - A, n)
    y = x - h[:, None] * n
    # inside test by same-side signs of the sub-triangle normals
    def side(a, b):
        return np.einsum('ij,ij->i', np.cross(b - a, y - a), n) >= 0
    inside = side(A, B) & side(B, C) & side(C, A)
    d = np.minimum(np.minimum(seg(x, A, B), seg(x, B, C)), seg(x, C, A))
    d = np.where(inside, np.abs(h), d)
    out.append(d.min())
print(' '.join(repr(float(v)) for v in out))
)",
      in);
  ASSERT_EQ(want.size(), (size_t)kPoints);
  int inRadius = 0;
  for (int i = 0; i < kPoints; i++) {
    double d = -1, cl[3];
    ASSERT_EQ(TriSurfDistanceToPoint(s, 0, &q[3 * i], 0, NULL, &d, NULL, NULL, cl, NULL), 1);
    EXPECT_NEAR(d, want[i], 1e-6) << i;
    double e = sqrt((cl[0] - q[3 * i]) * (cl[0] - q[3 * i]) + (cl[1] - q[3 * i + 1]) * (cl[1] - q[3 * i + 1]) +
                    (cl[2] - q[3 * i + 2]) * (cl[2] - q[3 * i + 2]));
    EXPECT_NEAR(e, d, 1e-9);
    double r = 0.05, dr = -1;
    int h = TriSurfDistanceToPoint(s, 0, &q[3 * i], r, NULL, &dr, NULL, NULL, NULL, NULL);
    if (want[i] <= r) {  // every point within the radius is found exactly
      inRadius++;
      ASSERT_EQ(h, 1) << i;
      EXPECT_NEAR(dr, want[i], 1e-6) << i;
    }
  }
  EXPECT_GT(inRadius, kPoints / 10);
  TriGroupDestroy(g);
}

}  // namespace

// ---- Conversions with meshes -------------------------------------------------------------

const uint32_t kVECT = MESH_CODE('V', 'E', 'C', 'T');

double SurfaceArea(TriSurf *s) {
  const float *p = TriSurfVectorData(s, 0);
  const uint32_t *t = TriSurfTriangleData(s);
  double area = 0;
  for (uint32_t k = 0; k < TriSurfNumTris(s); k++) {
    const float *a = p + 3 * t[3 * k], *b = p + 3 * t[3 * k + 1], *c = p + 3 * t[3 * k + 2];
    double e[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
    double f[3] = {(double)c[0] - a[0], (double)c[1] - a[1], (double)c[2] - a[2]};
    double x = e[1] * f[2] - e[2] * f[1], y = e[2] * f[0] - e[0] * f[2], z = e[0] * f[1] - e[1] * f[0];
    area += 0.5 * sqrt(x * x + y * y + z * z);
  }
  return area;
}

std::string TagOr(TriSurf *s, uint32_t type) {
  const char *t = TriSurfGetTag(s, type);
  return t ? t : "";
}

// Per OBJ fixture, read by tinyobjloader: the number of tag sets and of
// distinct used positions, then per (material, group) in sorted order the
// triangles, the distinct (position, face normal, uv) corner rows at
// Chebyshev 1e-5 and the fan area.
const char *const kPyFromMesh = R"(
from scipy.spatial import cKDTree
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
path = sys.stdin.readline().strip()
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
def clusters(rows):
    rows = np.asarray(rows, dtype=np.float64)
    pairs = cKDTree(rows).query_pairs(1e-5 * (1 + 1e-9), p=np.inf, output_type='ndarray')
    g = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(rows), len(rows)))
    return connected_components(g, directed=False)[0]
sets = collections.defaultdict(list)
for f in range(len(faces)):
    sets[(mats[f] or '', groups[f] or '')].append(f)
out = [len(sets), clusters(pos[sorted({i for c in faces for i in c})])]
for key in sorted(sets):
    rows, tris, area = [], 0, 0.0
    for f in sets[key]:
        p = pos[faces[f]].astype(np.float64)
        n = sum(np.cross(p[k], p[(k + 1) % len(p)]) for k in range(len(p)))
        n /= np.linalg.norm(n)
        uv = tex[tfaces[f]].astype(np.float64) if len(tex) else np.zeros((len(p), 2))
        rows += [np.concatenate([p[k], n, uv[k]]) for k in range(len(p))]
        tris += len(p) - 2
        area += sum(0.5 * np.linalg.norm(np.cross(p[k] - p[0], p[k + 1] - p[0])) for k in range(1, len(p) - 1))
    out += [tris, clusters(rows), area]
print(*out)
)";

TEST(TriGroupConvert, FromMeshAndBackAgreeWithTinyobjloader) {
  for (const char *name : {"cube", "sphere", "grid"}) {
    SCOPED_TRACE(name);
    FixtureMesh fm = LoadFixture(name);
    ASSERT_NE(fm.mesh, nullptr);
    if (fm.uv && !VMapPublicName(fm.uv))
      VMapSetDefaultName(fm.mesh, fm.uv);
    std::vector<double> want =
        RunPythonOracle((std::string(kPyFixtures) + kPyFromMesh).c_str(), FixturePath(name) + "\n");
    ASSERT_GE(want.size(), 2u);
    TriGroup *g = TriGroupCreate();
    EXPECT_EQ(TriGroupFromMesh(g, fm.mesh), 1);
    ASSERT_EQ((double)TriGroupCount(g), want[0]);
    std::vector<TriSurf *> order;
    for (int i = 0; i < TriGroupCount(g); i++)
      order.push_back(TriGroupByIndex(g, i));
    std::sort(order.begin(), order.end(), [](TriSurf *a, TriSurf *b) {
      return std::make_pair(TagOr(a, kMATR), TagOr(a, kPART)) < std::make_pair(TagOr(b, kMATR), TagOr(b, kPART));
    });
    uint32_t triangles = 0;
    for (size_t i = 0; i < order.size(); i++) {
      TriSurf *s = order[i];
      SCOPED_TRACE(TagOr(s, kMATR) + "/" + TagOr(s, kPART));
      EXPECT_EQ((double)TriSurfNumTris(s), want[2 + 3 * i]);
      EXPECT_EQ((double)TriSurfNumVrts(s), want[3 + 3 * i]);
      EXPECT_NEAR(SurfaceArea(s), want[4 + 3 * i], 1e-9 * want[4 + 3 * i]);
      // Normals after the position, and the carried UV map.
      EXPECT_EQ(TriSurfVecType(s, 1), kNORM);
      EXPECT_STREQ(TriSurfVecName(s, 1), "normals");
      EXPECT_EQ(TriSurfLookupVec(s, kTXUV, fm.uv ? VMapPublicName(fm.uv) : "") >= 0, fm.uv != nullptr);
      triangles += TriSurfNumTris(s);
    }
    // Back to a mesh: corners at one position share a point again, tags carry over.
    Mesh *back = MeshCreate();
    EXPECT_EQ(TriGroupToMesh(g, back), 0);
    EXPECT_EQ((double)LivePoints(back).size(), want[1]);
    std::vector<Polygon *> pols = LivePolygons(back);
    ASSERT_EQ(pols.size(), triangles);
    const char *m0 = TriSurfGetTag(TriGroupByIndex(g, 0), kMATR);
    if (m0) {
      EXPECT_STREQ(TagText(pols[0], kMATR), m0);
    }
    MeshDestroy(back);
    TriGroupDestroy(g);
    MeshDestroy(fm.mesh);
  }
}

// Two unit quads sharing the edge x = 1, each corner with a UV; seam: the
// right quad's UVs at the shared edge differ.
Mesh *TwoQuads(bool seam, VMap **uvOut) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0});
  VMap *uv = VMapFindPublic(m, kTXUV, "uvs", 1);
  Vertex *a[4] = {v[0], v[1], v[4], v[3]}, *b[4] = {v[1], v[2], v[5], v[4]};
  Polygon *pa = MeshNewPolygon(m, Face(), 4, a, 0), *pb = MeshNewPolygon(m, Face(), 4, b, 0);
  for (int i = 0; i < 6; i++) {
    float t[2] = {(float)(i % 3) * 0.5f, (float)(i / 3)};
    VMapSet(uv, v[i], t);
  }
  if (seam)
    for (Vertex *x : {v[1], v[4]}) {
      float t[2] = {0.9f, VMapGet(uv, x)[1]};
      VMapPSet(uv, x, pb, t);
    }
  (void)pa;
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  if (uvOut)
    *uvOut = uv;
  return m;
}

TEST(TriGroupConvert, FromMeshWeldsSeamsAndChoosesMaps) {
  struct Case {
    bool seam;
    uint32_t vertices;
  } cases[] = {{false, 6}, {true, 8}};
  for (const Case &c : cases) {
    Mesh *m = TwoQuads(c.seam, nullptr);
    TriGroup *g = TriGroupCreate();
    EXPECT_EQ(TriGroupFromMesh(g, m), 1);
    ASSERT_EQ(TriGroupCount(g), 1);
    EXPECT_EQ(TriSurfNumTris(TriGroupByIndex(g, 0)), 4u);
    EXPECT_EQ(TriSurfNumVrts(TriGroupByIndex(g, 0)), c.vertices) << "seam " << c.seam;
    TriGroupDestroy(g);
    MeshDestroy(m);
  }
  // Maps that are unnamed, of dimension 0, not carried by conversions (flag 2),
  // positions or normals stay behind; a named weight map comes along.
  Mesh *m = TwoQuads(false, nullptr);
  VMapFindPublic(m, VMAP_WGHT, "w", 1);
  VMapFindPublic(m, VMAP_SUBV, "sv", 1);
  VMapFindPublic(m, VMAP_PICK, "sel", 1);
  VMapFindPublic(m, VMAP_NORM, "vn", 1);
  VMapFindPublic(m, VMAP_MORF, "", 1);
  TriGroup *g = TriGroupCreate();
  TriGroupFromMesh(g, m);
  TriSurf *s = TriGroupByIndex(g, 0);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < TriSurfNumVectors(s); i++)
    names.push_back(TriSurfVecName(s, i));
  // (A new mesh has its B-spline weight map.)
  EXPECT_EQ(names, (std::vector<std::string>{"opos", "normals", "B-Spline", "uvs", "w"}));
  // Every polygon's tags: one surface holding them in the polygon's order.
  EXPECT_EQ(TriSurfTagCount(s), PTagCount(LivePolygons(m)[0]));
  TriGroupDestroy(g);
  MeshDestroy(m);
  // A mesh without polygons leaves the group as it was.
  Mesh *empty = MeshCreate();
  AddPoints(empty, {0, 0, 0});
  g = TriGroupCreate();
  TriGroupAddSurf(g);
  EXPECT_EQ(TriGroupFromMesh(g, empty), 1);
  EXPECT_EQ(TriGroupCount(g), 1);
  TriGroupDestroy(g);
  MeshDestroy(empty);
}

int32_t RejectAll(void *, const float *, const float *) { return 0; }

TEST(TriGroupConvert, ToMeshSplitsContinuousMapsAndHonoursBoxTests) {
  // Two triangles over coincident corners: 3 and 4 at the positions of 1 and
  // 2; a continuous vector map agrees at 3 and differs at 4.
  TriGroup *g = TriGroupCreate();
  TriSurf *s = MakeSurf(g, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 3, 5, 4});
  uint32_t vec = TriSurfAddVector(s, kVECT, "dir");
  for (uint32_t i = 0; i < 6; i++)
    TriSurfVectorWrite(s, vec, i)[0] = (i == 4) ? 7.0f : (float)(i == 3 ? 1 : i);
  TriSurfSetTag(s, kMATR, "steel");
  struct Case {
    uint32_t flags;
    size_t points;
    const char *material;
  } cases[] = {{1, 4, "steel"}, {3, 5, "steel"}, {2, 5, "Default"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    Mesh *m = MeshCreate();
    EXPECT_EQ(TriGroupToMeshPartial(g, m, nullptr, nullptr, c.flags), 1);
    EXPECT_EQ(LivePoints(m).size(), c.points);
    std::vector<Polygon *> pols = LivePolygons(m);
    ASSERT_EQ(pols.size(), 2u);
    EXPECT_STREQ(TagText(pols[1], kMATR), c.material);
    VMap *map = VMapFindPublic(m, kVECT, "dir", 0);
    EXPECT_EQ(map != nullptr, (c.flags & 2) != 0);
    MeshDestroy(m);
  }
  // A box test rejecting everything adds nothing.
  Mesh *m = MeshCreate();
  EXPECT_EQ(TriGroupToMeshPartial(g, m, RejectAll, nullptr, 3), 1);
  EXPECT_TRUE(LivePolygons(m).empty());
  EXPECT_TRUE(LivePoints(m).empty());
  MeshDestroy(m);
  TriGroupDestroy(g);
}

// ---- Sampling render surfaces ------------------------------------------------------------

namespace {

const uint32_t kSampWGHT = MESH_CODE('W', 'G', 'H', 'T');
const uint32_t kSampPICK = MESH_CODE('P', 'I', 'C', 'K');
const uint32_t kSampSMGP = MESH_CODE('S', 'M', 'G', 'P');

// A bin of a hand-made render surface: its tags (a count answering 0x80000001: only Get
// answers), and, when it has a surface element, the batches it samples: a batch of lines
// first (to be refused), then per batch its corners (positions; the normal is +z, the
// weight feature "weight" x and the UV feature "uvmap" (x, y)) and triangles of batch-local
// corner numbers.  sample: what the element answers after feeding the batches.
struct SampBin {
  bool element = true;
  bool tagsNotImplemented = false;
  std::vector<std::pair<uint32_t, std::string>> tags;
  std::vector<std::vector<float>> corners;
  std::vector<std::vector<uint32_t>> triangles;
  KxResult sample = 0;
  XObject vertex = nullptr;
};
struct SampSurface {
  std::vector<SampBin> bins;
  KxResult count = 0;
};

typedef KxResult (*VtxLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*VtxSizeFn)(XObject);
SampBin *BinOf(XObject self) { return (SampBin *)XObjectCastTrans(self); }

KxResult FkTagGet(XObject self, uint32_t type, const char **text) {
  for (auto &t : BinOf(self)->tags)
    if (t.first == type)
      return *text = t.second.c_str(), 0;
  *text = nullptr;
  return (KxResult)0x80000017u;
}
KxResult FkTagSet(XObject, uint32_t, const char *) { return KXe_NOTIMPL; }
KxResult FkTagCount(XObject self, int32_t *count) {
  if (BinOf(self)->tagsNotImplemented)
    return KXe_NOTIMPL;
  *count = (int32_t)BinOf(self)->tags.size();
  return 0;
}
KxResult FkTagByIndex(XObject self, int32_t i, uint32_t *type, const char **text) {
  *type = BinOf(self)->tags[i].first;
  *text = BinOf(self)->tags[i].second.c_str();
  return 0;
}
KxResult FkBound(XObject, float box[6]) {
  for (int a = 0; a < 6; a++)
    box[a] = a < 3 ? -1.0f : 2.0f;
  return 0;
}
int32_t FkFeatureCount(XObject, uint32_t type) { return type == kSampWGHT || type == kTXUV; }
KxResult FkFeatureByIndex(XObject, uint32_t type, int32_t, const char **name) {
  *name = type == kSampWGHT ? "weight" : "uvmap";
  return 0;
}
KxResult FkSetVertex(XObject self, XObject vertex) { return BinOf(self)->vertex = vertex, 0; }
KxResult FkSample(XObject self, const float *, float, XObject soup) {
  SampBin *b = BinOf(self);
  XObject v = b->vertex;
  uint32_t at[4] = {};
  const std::pair<uint32_t, const char *> features[4] = {
      {0x20767274u, "pos"}, {0x20767274u, "norm"}, {kSampWGHT, "weight"}, {kTXUV, "uvmap"}};
  for (int k = 0; k < 4; k++)
    if (XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, VtxLookupFn)(v, features[k].first, features[k].second, &at[k]))
      return KXe_FAILED;
  std::vector<float> values(XCOM_METHOD(v, TVERTEX_SLOT_SIZE, VtxSizeFn)(v));
  if (XCOM_METHOD(soup, 4, KxResult (*)(XObject, uint32_t, int32_t))(soup, 0, 2) != 1)
    return KXe_FAILED;  // lines are refused
  for (size_t n = 0; n < b->corners.size(); n++) {
    if (KxResult r = XCOM_METHOD(soup, 4, KxResult (*)(XObject, uint32_t, int32_t))(soup, 1 + n, 3))
      return r;
    for (size_t c = 0; c + 2 < b->corners[n].size(); c += 3) {
      const float *p = &b->corners[n][c];
      std::fill(values.begin(), values.end(), 0.0f);
      std::copy(p, p + 3, &values[at[0]]);
      values[at[1] + 2] = 1.0f;
      values[at[2]] = p[0];
      values[at[3]] = p[0], values[at[3] + 1] = p[1];
      uint32_t index = 99;
      KxResult r = XCOM_METHOD(soup, 5, KxResult (*)(XObject, const float *, uint32_t *))(soup, values.data(), &index);
      if (r || index != c / 3)
        return r ? r : KXe_FAILED;
    }
    const std::vector<uint32_t> &t = b->triangles[n];
    for (size_t k = 0; k + 2 < t.size(); k += 3)
      if (KxResult r = XCOM_METHOD(soup, 6, KxResult (*)(XObject, uint32_t, uint32_t, uint32_t))(
              soup, t[k], t[k + 1], t[k + 2]))
        return r;
  }
  return b->sample;
}
KxResult FkNothing(XObject) { return KXe_NOTIMPL; }
KxResult FkCount(XObject self, int32_t *count) {
  SampSurface *s = (SampSurface *)XObjectCastTrans(self);
  *count = (int32_t)s->bins.size();
  return s->count;
}
KxResult FkByIndex(XObject self, int32_t i, XObject *bin) {
  SampSurface *s = (SampSurface *)XObjectCastTrans(self);
  const GUID *tags = GUIDLookup(IKXTAGS_IID_TEXT);
  *bin = XObjectAllocate(s->bins[i].element ? "tst.sampBin" : "tst.sampBare", &s->bins[i], tags);
  return *bin ? 0 : KXe_OUTOFMEMORY;
}

XObject SampSurfaceObject(SampSurface *s) {
  const GUID *surface = GUIDLookup(SURFACE_IID_TEXT), *tags = GUIDLookup(IKXTAGS_IID_TEXT),
             *element = GUIDLookup(TABLEAUSURFACE_IID_TEXT);
  if (!XCOMObjectDefined("tst.sampSurf")) {
    static XCOMMethod surf[SURFACE_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)FkNothing,
                                             (XCOMMethod)FkNothing, (XCOMMethod)FkNothing,
                                             (XCOMMethod)FkCount, (XCOMMethod)FkByIndex,
                                             (XCOMMethod)FkNothing, (XCOMMethod)FkNothing,
                                             (XCOMMethod)FkNothing};
    static XCOMMethod tag[IKXTAGS_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)FkTagGet,
                                            (XCOMMethod)FkTagSet, (XCOMMethod)FkTagCount,
                                            (XCOMMethod)FkTagByIndex};
    static XCOMMethod elt[TABLEAUSURFACE_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)FkBound,
                                                   (XCOMMethod)FkFeatureCount,
                                                   (XCOMMethod)FkFeatureByIndex,
                                                   (XCOMMethod)FkSetVertex, (XCOMMethod)FkSample,
                                                   (XCOMMethod)FkNothing, (XCOMMethod)FkNothing};
    XCOMDefineObject("tst.sampSurf", nullptr);
    XCOMAddInterface("tst.sampSurf", surface, surf);
    for (const char *bin : {"tst.sampBin", "tst.sampBare"}) {
      XCOMDefineObject(bin, nullptr);
      XCOMAddInterface(bin, tags, tag);
    }
    XCOMAddInterface("tst.sampBin", element, elt);
  }
  return XObjectAllocate("tst.sampSurf", s, surface);
}

// Two triangles of a unit quad at z = 0 (its first corner sent twice: welded), then a
// triangle at z = 1 in a second batch of its own corner numbers.
SampBin QuadAndTriangle() {
  SampBin b;
  b.corners = {{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 1, 0, 1, 1}};
  b.triangles = {{0, 1, 2, 4, 2, 3}, {0, 1, 2}};
  return b;
}

}  // namespace

// A hand-made render surface: the sampled corners weld (a corner sent twice is one vertex),
// batch-local corner numbers follow their batch, lines are refused; normals, the weight and
// the UV features land in vectors; a bin without a surface element and a bin that samples
// nothing give no surface; tags come by index, or through Get when the count is not
// implemented, with MATR "Default" when none is a material.
TEST(TriGroupConvert, FromSurfSamplesBinsWithTheirTags) {
  SampSurface surf;
  surf.bins.resize(4);
  surf.bins[0] = QuadAndTriangle();
  surf.bins[0].tagsNotImplemented = true;
  surf.bins[0].tags = {{kPART, "p1"}, {kSampSMGP, "s1"}, {kSampPICK, "k1"}};
  surf.bins[1].element = false;
  surf.bins[1].corners = {{0, 0, 0, 1, 0, 0, 0, 1, 0}};
  surf.bins[1].triangles = {{0, 1, 2}};
  surf.bins[2].corners = {{0, 0, 0, 2, 0, 0, 0, 2, 0}};
  surf.bins[2].triangles = {{0, 2, 1}};
  surf.bins[2].tags = {{kSampPICK, "sel"}, {kMATR, "red"}};
  XObject s = SampSurfaceObject(&surf);
  ASSERT_TRUE(s);
  TriGroup *g = TriGroupCreate();
  ASSERT_EQ(TriGroupFromSurf(nullptr, s, g), 0);
  ASSERT_EQ(TriGroupCount(g), 2);
  TriSurf *a = TriGroupByIndex(g, 0), *b = TriGroupByIndex(g, 1);
  ASSERT_EQ(TriSurfNumVrts(a), 7u);
  ASSERT_EQ(TriSurfNumTris(a), 3u);
  const float *p = TriSurfVectorData(a, 0);
  const uint32_t *t = TriSurfTriangleData(a);
  const float want[3][9] = {{0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 0, 1, 1, 0, 1, 0, 1, 1}};
  for (int k = 0; k < 3; k++)
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < 3; x++)
        EXPECT_EQ(p[3 * t[3 * k + c] + x], want[k][3 * c + x]) << k << " " << c;
  EXPECT_EQ(t[0], t[3]);  // the corner sent twice
  const int32_t n = TriSurfLookupVec(a, kNORM, "normals"), w = TriSurfLookupVec(a, kSampWGHT, "weight"),
                uv = TriSurfLookupVec(a, kTXUV, "uvmap");
  ASSERT_TRUE(n > 0 && w > 0 && uv > 0);
  for (uint32_t v = 0; v < 7; v++) {
    EXPECT_EQ(TriSurfVectorData(a, n)[3 * v + 2], 1.0f) << v;
    EXPECT_EQ(TriSurfVectorData(a, w)[v], p[3 * v]) << v;
    EXPECT_EQ(TriSurfVectorData(a, uv)[2 * v], p[3 * v]) << v;
    EXPECT_EQ(TriSurfVectorData(a, uv)[2 * v + 1], p[3 * v + 1]) << v;
  }
  // Tags: the four kinds through Get, in their order, then the default material; by index.
  std::vector<std::pair<uint32_t, std::string>> tags;
  for (uint32_t i = 0; i < TriSurfTagCount(a); i++) {
    uint32_t type = 0;
    const char *text = TriSurfTagByIndex(a, i, &type);
    tags.push_back({type, text ? text : ""});
  }
  const std::vector<std::pair<uint32_t, std::string>> wantTags = {
      {kPART, "p1"}, {kSampPICK, "k1"}, {kSampSMGP, "s1"}, {kMATR, "Default"}};
  EXPECT_EQ(tags, wantTags);
  EXPECT_EQ(TriSurfNumTris(b), 1u);
  EXPECT_EQ(TriSurfTagCount(b), 2u);
  EXPECT_STREQ(TriSurfGetTag(b, kMATR), "red");
  EXPECT_STREQ(TriSurfGetTag(b, kSampPICK), "sel");
  TriGroupDestroy(g);
  XObjectRelease(s);
}

// A failing bin count, a failing sampling and a triangle naming a corner its batch did not
// send end the walk with their code; surfaces of earlier bins stay.
TEST(TriGroupConvert, FromSurfFailuresEndTheWalk) {
  struct Case {
    const char *what;
    KxResult count, sample;
    uint32_t badCorner;  // 0: none
    KxResult code;
    int32_t surfaces;
  } cases[] = {
      {"count", KXe_OUTOFMEMORY, 0, 0, KXe_OUTOFMEMORY, 0},
      {"sampling", 0, (KxResult)0x8000000Bu, 0, (KxResult)0x8000000Bu, 1},
      {"corner", 0, 0, 3, KXe_BADARG, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SampSurface surf;
    surf.count = c.count;
    surf.bins = {QuadAndTriangle(), QuadAndTriangle()};
    surf.bins[1].sample = c.sample;
    if (c.badCorner)
      surf.bins[1].triangles[1] = {0, 1, c.badCorner};
    XObject s = SampSurfaceObject(&surf);
    TriGroup *g = TriGroupCreate();
    EXPECT_EQ(TriGroupFromSurf(nullptr, s, g), c.code);
    EXPECT_EQ(TriGroupCount(g), c.surfaces);
    TriGroupDestroy(g);
    XObjectRelease(s);
  }
  TriGroup *g = TriGroupCreate();
  EXPECT_EQ(TriGroupFromSurf(nullptr, nullptr, g), KXe_BADARG);
  TriGroupDestroy(g);
}

// ---- Group values and blending -----------------------------------------------------------

const uint32_t kPRTI = MESH_CODE('p', 'r', 't', 'i');
const uint32_t kWGHT = MESH_CODE('W', 'G', 'H', 'T');

// A surface of the positions with an identifier vector (ids empty: none)
// and a weight vector "w".
TriSurf *IdSurface(TriGroup *g, const std::vector<float> &p, const std::vector<float> &ids,
                   const std::vector<float> &w) {
  TriSurf *s = MakeSurf(g, p, {});
  if (!ids.empty()) {
    uint32_t id = TriSurfAddVector(s, kPRTI, "id");
    for (size_t i = 0; i < ids.size(); i++)
      TriSurfVectorWrite(s, id, (uint32_t)i)[0] = ids[i];
  }
  uint32_t wv = TriSurfAddVector(s, kWGHT, "w");
  for (size_t i = 0; i < w.size(); i++)
    TriSurfVectorWrite(s, wv, (uint32_t)i)[0] = w[i];
  return s;
}

TEST(TriGroupValue, BlendMatchesIdentifiersAsNumpy) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> dp(18), sp(15), dw(6), sw(5);
  for (float *v : {dp.data(), sp.data()})
    for (int i = 0; i < (v == dp.data() ? 18 : 15); i++)
      v[i] = u(rng);
  for (float &x : dw)
    x = u(rng);
  for (float &x : sw)
    x = u(rng);
  const std::vector<float> dIds = {5, 3, 9, 1, 7, 2}, sIds = {7, 1, 5, 2, 3};  // 9 has no match
  for (double t : {0.25, 1.0}) {
    SCOPED_TRACE(t);
    TriGroup *d = TriGroupCreate(), *s = TriGroupCreate();
    TriSurf *ds = IdSurface(d, dp, dIds, dw);
    uint32_t only = TriSurfAddVector(ds, kTXUV, "only");  // no source: unchanged
    TriSurfVectorWrite(ds, only, 0)[0] = 0.5f;
    IdSurface(s, sp, sIds, sw);
    TriGroupBlend(d, s, t);
    std::string in;
    std::vector<double> a(dp.begin(), dp.end()), b(sp.begin(), sp.end()), c, e;
    for (size_t i = 0; i < 6; i++)
      c.insert(c.end(), {(double)dIds[i], (double)dw[i], 0});
    for (size_t i = 0; i < 5; i++)
      e.insert(e.end(), {(double)sIds[i], (double)sw[i], 0});
    double tt[3] = {t, 0, 0};
    AppendPointSet(&in, a.data(), 6);
    AppendPointSet(&in, b.data(), 5);
    AppendPointSet(&in, c.data(), 6);
    AppendPointSet(&in, e.data(), 5);
    AppendPointSet(&in, tt, 1);
    std::vector<double> want = Oracle(R"(
dp, sp, da, sa, tt = point_sets()
t = tt[0, 0]
out, w = dp.copy(), da[:, 1].copy()
where = {v: j for j, v in enumerate(sa[:, 0])}
for i, v in enumerate(da[:, 0]):
    if v in where:
        j = where[v]
        out[i] = dp[i] + (sp[j] - dp[i]) * t
        w[i] = da[i, 1] + (sa[j, 1] - da[i, 1]) * t
print(*out.ravel(), *w)
)",
                                      in);
    ASSERT_EQ(want.size(), 24u);
    for (int i = 0; i < 18; i++)
      EXPECT_NEAR(TriSurfVectorData(ds, 0)[i], want[i], 1e-6) << i;
    int32_t wv = TriSurfLookupVec(ds, kWGHT, "w");
    for (int i = 0; i < 6; i++)
      EXPECT_NEAR(TriSurfVectorData(ds, (uint32_t)wv)[i], want[18 + i], 1e-6) << i;
    EXPECT_EQ(TriSurfVectorData(ds, only)[0], 0.5f);
    EXPECT_EQ(TriSurfVectorData(ds, TriSurfLookupVec(ds, kPRTI, "id"))[2], 9.0f);
    TriGroupDestroy(d);
    TriGroupDestroy(s);
  }
  // Without identifiers, 10 vertices toward 8: only the first 8 move.
  std::vector<float> ten(30, 1.0f), eight(24, 3.0f);
  TriGroup *d = TriGroupCreate(), *s = TriGroupCreate();
  TriSurf *ds = IdSurface(d, ten, {}, {});
  IdSurface(s, eight, {}, {});
  TriGroupBlend(d, s, 0.5);
  for (int i = 0; i < 30; i++)
    EXPECT_EQ(TriSurfVectorData(ds, 0)[i], i < 24 ? 2.0f : 1.0f) << i;
  // Different surface counts: nothing is blended.
  TriGroupAddSurf(s);
  TriGroupBlend(d, s, 1.0);
  EXPECT_EQ(TriSurfVectorData(ds, 0)[0], 2.0f);
  TriGroupDestroy(d);
  TriGroupDestroy(s);
}

TEST(TriGroupValue, SharedValuesInterpolateOnACopyThatKeepsTags) {
  ExoType *type = ExoTypeLookup(0, "tgroup");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ((intptr_t)type->info(type, nullptr, 22, nullptr), 2);
  void *a = type->alloc(type), *b = type->alloc(type), *c = type->alloc(type);
  TriSurf *sa = MakeSurf(TriGroupExoExtract(a), {0, 0, 0, 2, 0, 0, 0, 2, 0}, {0, 1, 2});
  TriSurfSetTag(sa, kMATR, "steel");
  MakeSurf(TriGroupExoExtract(c), {4, 0, 0, 6, 0, 0, 4, 2, 0}, {0, 1, 2});
  EXPECT_EQ(type->method(type, b, 0xFFF0, a), 1);
  EXPECT_EQ(TriGroupExoExtract(b), TriGroupExoExtract(a));
  EXPECT_EQ(type->info(type, b, 0xFFF1, nullptr), (void *)TriGroupExoExtract(a));
  ExoBlend blend = {c, 0.25};
  EXPECT_EQ(type->method(type, a, 17, &blend), 1);
  TriGroup *ga = TriGroupExoExtract(a), *gb = TriGroupExoExtract(b);
  ASSERT_NE(ga, gb);
  EXPECT_EQ(TriSurfVectorData(TriGroupByIndex(gb, 0), 0)[0], 0.0f);  // the sharer keeps its group
  TriSurf *s = TriGroupByIndex(ga, 0);
  EXPECT_EQ(TriSurfVectorData(s, 0)[0], 1.0f);
  EXPECT_EQ(TriSurfVectorData(s, 0)[3], 3.0f);
  EXPECT_EQ(TriSurfNumTris(s), 1u);
  EXPECT_STREQ(TriSurfGetTag(s, kMATR), "steel");
  XObject object = (XObject)type->info(type, a, 9, nullptr);
  EXPECT_EQ(TriGroupFromExport(object), ga);
  XObjectRelease(object);
  EXPECT_EQ(type->method(type, a, 14, nullptr), 1);
  EXPECT_EQ(TriGroupCount(TriGroupExoExtract(a)), 0);
  EXPECT_EQ(type->method(type, a, 99, nullptr), -1);
  for (void *v : {a, b, c})
    type->free(type, v);
}

// ---- Groups in bake stores ---------------------------------------------------------------

const GUID kBakeWriter = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};
const uint32_t kSAMP = 0x53414D50u;

// A random group: 0 to 3 surfaces with tags, triangles, and TXUV, WGHT and NORM vectors.
void RandomGroup(std::mt19937 &rng, TriGroup *g) {
  std::uniform_int_distribution<int> count(0, 3), verts(0, 9);
  std::uniform_real_distribution<float> u(-5, 5);
  for (int i = 0, n = count(rng); i < n; i++) {
    TriSurf *s = TriGroupAddSurf(g);
    uint32_t nv = (uint32_t)verts(rng), nt = nv ? (uint32_t)verts(rng) : 0;
    TriSurfSetSize(s, nv, nt);
    for (uint32_t k = 0; k < 3 * nt; k++)
      TriSurfTriangleData(s)[k] = (uint32_t)(rng() % nv);
    if (i != 1) {
      TriSurfAddVector(s, kTXUV, "uv:main");  // a name with its own ':'
      TriSurfAddVector(s, kWGHT, "w");
      TriSurfAddVector(s, kNORM, "normals");
    }
    for (uint32_t j = 0; j < TriSurfNumVectors(s); j++)
      for (uint32_t k = 0; k < nv * TriSurfVecDimension(s, j); k++)
        TriSurfVectorData(s, j)[k] = u(rng);
    if (i != 2) {
      TriSurfSetTag(s, kMATR, "steel");
      TriSurfSetTag(s, kPART, i ? "lid" : "");
    }
  }
}

// Surfaces equal bit for bit: sizes, triangles, vectors (types, names and
// values; the store lists vectors in its own order) and tags.
void ExpectSameGroup(TriGroup *a, TriGroup *b) {
  ASSERT_EQ(TriGroupCount(a), TriGroupCount(b));
  for (int i = 0; i < TriGroupCount(a); i++) {
    TriSurf *x = TriGroupByIndex(a, i), *y = TriGroupByIndex(b, i);
    ASSERT_EQ(TriSurfNumVrts(x), TriSurfNumVrts(y)) << i;
    ASSERT_EQ(TriSurfNumTris(x), TriSurfNumTris(y)) << i;
    EXPECT_EQ(memcmp(TriSurfTriangleData(x), TriSurfTriangleData(y), 12 * TriSurfNumTris(x)), 0);
    ASSERT_EQ(TriSurfNumVectors(x), TriSurfNumVectors(y)) << i;
    for (uint32_t j = 0; j < TriSurfNumVectors(x); j++) {
      int32_t k = j ? TriSurfLookupVec(y, TriSurfVecType(x, j), TriSurfVecName(x, j)) : 0;
      ASSERT_GT(k, j ? 0 : -1) << TriSurfVecName(x, j);
      EXPECT_EQ(memcmp(TriSurfVectorData(x, j), TriSurfVectorData(y, (uint32_t)k),
                       4 * TriSurfNumVrts(x) * TriSurfVecDimension(x, j)),
                0);
    }
    ASSERT_EQ(TriSurfTagCount(x), TriSurfTagCount(y));
    for (uint32_t k = 0; k < TriSurfTagCount(x); k++) {
      uint32_t tx = 0, ty = 0;
      EXPECT_STREQ(TriSurfTagByIndex(x, k, &tx), TriSurfTagByIndex(y, k, &ty));
      EXPECT_EQ(tx, ty);
    }
  }
}

// Writes one bake of the tgroup value into a new store file.
void WriteBake(const std::string &path, void *value) {
  ExoType *type = ExoTypeLookup(0, "tgroup");
  RecordStore store = nullptr;
  ASSERT_GE(RecordStoreOpen(path.c_str(), "bakes", RECSTORE_WRITE, &store), 0);
  ASSERT_EQ(RecSelect(store, 0x4348414E, "i$surf", nullptr), 1);
  RecBookmark *mark = nullptr;
  RecNewBookmark(store, &mark);
  RecMark(store, mark);
  BlkWrite w = XObjectQuery(store, &kBakeWriter);
  EXPECT_EQ(Catch([&] {
              BlkWriteString(w, "u");
              BlkWriteString(w, "tgroup");
              float times[2] = {0.0f, 24.0f};
              BlkWriteFP(w, times, 2);
              uint32_t count = 1;
              BlkWriteU4(w, &count, 1);
              RecSelect(store, kSAMP, "0", mark);
              type->info(type, value, 23, store);
            }),
            0);
  XObjectRelease(w);
  XObjectRelease(store);
}

// Loads the store's bakes; the group of the first sample (null when none).
KxResult LoadBake(const std::string &path, EList **list) {
  RecordStore store = nullptr;
  *list = nullptr;
  if (RecordStoreOpen(path.c_str(), "bakes", 0, &store) < 0 || !store)
    return KXe_FAILED;
  KxResult r = Catch([&] { *list = CineBakeLoad(store); });
  XObjectRelease(store);
  return r;
}

void *FirstSample(EList *list) {
  CineBakeTransfer *t = reinterpret_cast<CineBakeTransfer *>(list->head);
  return t->node.succ && t->samples.count ? t->samples.elements[0] : nullptr;
}

// A reader of the store's file layout: the input is the file's path, then
// record paths ("CODE name/CODE name..."), one a line; it prints the number
// of records below the first bake's sample, then each path's data size (-1
// without data, -9 when there is no such record).
const char *const kPyRecords = R"(
import struct
import sys
lines = sys.stdin.read().split('\n')
data = open(lines[0], 'rb').read()
assert data[:4] == b'ISIS'
entries, chunk = {}, 16
while chunk:
    nxt, size = struct.unpack_from('<QQ', data, chunk)
    at, end = chunk + 16, chunk + size
    while at < end:
        if data[at] == 0x33:
            off, dsize, parent = struct.unpack_from('<QQQ', data, at + 1)
            stop = data.index(b'\0', at + 29)
            entries[at] = (data[at + 25:at + 29].decode('latin-1'), data[at + 29:stop].decode(), parent,
                           dsize if off else -1)
            at = stop + 1
        elif data[at] == 0x55:
            at += struct.unpack_from('<Q', data, at + 1)[0]
        else:
            at += 1
    chunk = nxt
def path(e):
    code, name, parent, _ = entries[e]
    return (path(parent) + '/' if parent else '') + code + ' ' + name
paths = {path(e): entries[e][3] for e in entries}
below = [q for q in paths if q.startswith('CHAN i$surf/SAMP 0/')]
print(len(below), *[paths.get(q, -9) for q in lines[1:] if q])
)";

TEST(TriGroupBlocks, BakesRoundTripAndFollowTheRecordLayout) {
  ScratchDir dir("tgroup");
  ExoType *type = ExoTypeLookup(0, "tgroup");
  std::mt19937 rng(21);
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    void *value = type->alloc(type);
    RandomGroup(rng, TriGroupExoExtract(value));
    std::string first = dir.Path("first.isis"), second = dir.Path("second.isis");
    unlink(first.c_str());
    unlink(second.c_str());
    WriteBake(first, value);
    // The layout, from the file itself.
    TriGroup *g = TriGroupExoExtract(value);
    std::vector<std::pair<std::string, double>> want;  // a tag record's size is the writer's
    for (int i = 0; i < TriGroupCount(g); i++) {
      TriSurf *s = TriGroupByIndex(g, i);
      std::string n = std::to_string(i), base = "CHAN i$surf/SAMP 0/";
      if (TriSurfTagCount(s))
        want.push_back({base + "TAGS " + n, -1});
      if (TriSurfNumTris(s))
        want.push_back({base + "TRIS " + n, 12.0 * TriSurfNumTris(s)});
      want.push_back({base + "SURF " + n, 4});
      for (uint32_t j = 0; j < TriSurfNumVectors(s); j++) {
        const char *ident = VertexFeatureIdent(TriSurfVecType(s, j), TriSurfVecName(s, j));
        ASSERT_NE(ident, nullptr);
        double bytes = 4.0 * TriSurfNumVrts(s) * TriSurfVecDimension(s, j);
        want.push_back({base + "SURF " + n + "/VECT " + ident + ":" + TriSurfVecName(s, j),
                        bytes ? bytes : -1});
      }
    }
    std::string in = first + "\n";
    for (const auto &w : want)
      in += w.first + "\n";
    std::vector<double> sizes = RunPythonOracle(kPyRecords, in);
    ASSERT_EQ(sizes.size(), want.size() + 1);
    EXPECT_EQ(sizes[0], (double)want.size()) << "no other records";
    for (size_t k = 0; k < want.size(); k++)
      if (want[k].second >= 0)
        EXPECT_EQ(sizes[k + 1], want[k].second) << want[k].first;
      else
        EXPECT_NE(sizes[k + 1], -9) << want[k].first;
    EList *list = nullptr;
    ASSERT_EQ(LoadBake(first, &list), 0);
    ASSERT_NE(FirstSample(list), nullptr);
    ExpectSameGroup(g, TriGroupExoExtract(FirstSample(list)));
    // Saved again by the bake saver and loaded: still the same.
    RecordStore store = nullptr;
    ASSERT_GE(RecordStoreOpen(second.c_str(), "bakes", RECSTORE_WRITE, &store), 0);
    EXPECT_EQ(Catch([&] { CineBakeSave(list, store); }), 0);
    XObjectRelease(store);
    CineBakeDestroy(list);
    ASSERT_EQ(LoadBake(second, &list), 0);
    ExpectSameGroup(g, TriGroupExoExtract(FirstSample(list)));
    CineBakeDestroy(list);
    type->free(type, value);
  }
}

// A sample record below a bake record, its children written by fill (store, bookmark of the sample).
template <typename F>
void WriteSample(const std::string &path, F fill) {
  RecordStore store = nullptr;
  ASSERT_GE(RecordStoreOpen(path.c_str(), "bakes", RECSTORE_WRITE, &store), 0);
  RecBookmark *chan = nullptr, *samp = nullptr;
  RecNewBookmark(store, &chan);
  RecNewBookmark(store, &samp);
  RecSelect(store, 0x4348414E, "i$surf", nullptr);
  RecMark(store, chan);
  RecSelect(store, kSAMP, "0", chan);
  RecSetSize(store, 0);
  RecMark(store, samp);
  BlkWrite w = XObjectQuery(store, &kBakeWriter);
  EXPECT_EQ(Catch([&] { fill(store, w, samp); }), 0);
  XObjectRelease(w);
  XObjectRelease(store);
}

// Loads the sample into value (method 23); the code raised.
KxResult LoadSample(const std::string &path, void *value) {
  ExoType *type = ExoTypeLookup(0, "tgroup");
  RecordStore store = nullptr;
  if (RecordStoreOpen(path.c_str(), "bakes", 0, &store) < 0 || !store)
    return KXe_FAILED;
  RecBookmark *chan = nullptr;
  RecNewBookmark(store, &chan);
  RecSelect(store, 0x4348414E, "i$surf", nullptr);
  RecMark(store, chan);
  RecSelect(store, kSAMP, "0", chan);
  KxResult r = Catch([&] { type->method(type, value, 23, store); });
  XObjectRelease(store);
  return r;
}

TEST(TriGroupBlocks, MalformedStoresFailAndKeepTheValue) {
  ScratchDir dir("tgroupbad");
  const std::string path = dir.Path("bad.isis");
  const uint32_t TRIS = 0x54524953, SURF = 0x53555246, VECT = 0x56454354;
  const char *pos = VertexFeatureIdent(MESH_CODE('O', 'P', 'O', 'S'), "opos");
  ASSERT_NE(pos, nullptr);
  const std::string opos = std::string(pos) + ":opos";
  const char *torsion = VertexFeatureIdent(TBX_FEATURE_BASE, "torsion");
  ASSERT_NE(torsion, nullptr);
  // One surface of 3 vertices: its triangle, vector name and value count as given.
  auto surface = [&](std::vector<uint32_t> tris, std::string vector, int floats) {
    return [=](RecordStore s, BlkWrite w, RecBookmark *a) {
      RecBookmark *b = nullptr;
      RecNewBookmark(s, &b);
      if (!tris.empty()) {
        RecSelect(s, TRIS, "0", a);
        BlkWriteU4(w, tris.data(), (int32_t)tris.size());
      }
      RecSelect(s, SURF, "0", a);
      RecMark(s, b);
      uint32_t three = 3;
      BlkWriteU4(w, &three, 1);
      RecSelect(s, VECT, vector.c_str(), b);
      std::vector<float> v(floats, 0.5f);
      BlkWriteFP(w, v.data(), floats);
      RecGoTo(s, a);
    };
  };
  struct Case {
    const char *what;
    std::function<void(RecordStore, BlkWrite, RecBookmark *)> fill;
    KxResult code;
  } cases[] = {
      {"sound", surface({0, 1, 2}, opos, 9), 0},
      {"index out of range", surface({0, 1, 3}, opos, 9), (KxResult)0x84000001u},
      {"vector name without ':'", surface({0, 1, 2}, pos, 9), (KxResult)0x84000001u},
      {"short vector record", surface({0, 1, 2}, opos, 8), (KxResult)0x84000001u},
      {"unknown vector feature", surface({0, 1, 2}, "nosuch:x", 9), (KxResult)0x84000001u},
      // A feature keyed by its vector name: another name finds no such feature.
      {"vector name of another feature", surface({0, 1, 2}, std::string(torsion) + ":uv", 3),
       (KxResult)0x84000001u},
      {"vertices without positions", surface({0, 1, 2}, std::string(torsion) + ":torsion", 3),
       (KxResult)0x84000001u},
      {"no surface record",
       [&](RecordStore s, BlkWrite w, RecBookmark *a) {
         uint32_t t[3] = {0, 0, 0};
         RecSelect(s, TRIS, "0", a);
         BlkWriteU4(w, t, 3);
         RecSelect(s, SURF, "1", a);  // counted, but not surface 0
         BlkWriteU4(w, t, 1);
         RecGoTo(s, a);
       },
       (KxResult)0x84000001u},
  };
  ExoType *type = ExoTypeLookup(0, "tgroup");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    WriteSample(path, c.fill);
    void *value = type->alloc(type);
    TriGroup *before = TriGroupExoExtract(value);
    TriGroupAddSurf(before);
    EXPECT_EQ(LoadSample(path, value), c.code);
    if (c.code) {
      EXPECT_EQ(TriGroupExoExtract(value), before);
      EXPECT_EQ(TriGroupCount(before), 1);
    } else {
      TriGroup *g = TriGroupExoExtract(value);
      ASSERT_EQ(TriGroupCount(g), 1);
      EXPECT_EQ(TriSurfNumTris(TriGroupByIndex(g, 0)), 1u);
      EXPECT_EQ(TriSurfVectorData(TriGroupByIndex(g, 0), 0)[8], 0.5f);
    }
    type->free(type, value);
  }
}
