// Triangle surfaces and groups: records, objects and caches, normals and
// transforms against numpy, the welding generator against a scipy
// clustering, ray tests against Embree and a numpy brute force, and
// distances against a numpy closest-point brute force.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/matrix4.h>
#include <talmor/ikxitem.h>
#include <talmor/tsurf.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

int32_t StartUnits() { return StartMeshGeometryUnits() && TriSurfStartup(); }
void StopUnits() {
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
    if (hf)
      EXPECT_NEAR(tf, w[4], 1e-9 * (1 + tf)) << "ray " << i;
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
