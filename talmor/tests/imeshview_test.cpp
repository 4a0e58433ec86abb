// Surface views of mesh items and what stands on them: bounds, tags and
// display counts against python3-tinyobjloader and numpy reading the OBJ
// fixtures, ray casts against Embree's rtcIntersect1 on the same triangles
// (on the main thread and a worker), bin objects and their locks, instance
// items, a surface whose mesh the cache frees; surfaces converted into
// meshes against the same oracles; the fur tags object and fur guide
// elements; baked features and resolution links.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <talmor/eval.h>
#include <talmor/ikxitem.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>
#include <talmor/tsurf.h>

#include "../imesh/imeshint.h"
#include "../mbin/mbinint.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "imeshtest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

constexpr KxResult kRange = (KxResult)0x80000015u, kNotFound = (KxResult)0x80000017u;
constexpr uint32_t kMatr = 0x4D415452u, kPart = 0x50415254u, kPick = 0x5049434Bu,
                   kSmgp = 0x534D4750u;

// A fixture with every face cut into a fan of triangles, each keeping its face's tags.
struct Fan {
  Mesh *mesh = nullptr;
  std::vector<std::string> material;  // per triangle
  std::vector<float> xyz;             // 9 per triangle
};
Fan FanOf(const std::string &name) {
  Fan out;
  FixtureMesh f = LoadFixture(name);
  out.mesh = MeshCreate();
  MeshBatchBegin(out.mesh);
  std::vector<Vertex *> points;
  for (Vertex *v : f.points) {
    double p[3];
    MeshVertexPos(f.mesh, v, p);
    points.push_back(MeshNewVertex(out.mesh, p));
  }
  std::map<Vertex *, size_t> index;
  for (size_t i = 0; i < f.points.size(); i++)
    index[f.points[i]] = i;
  for (Polygon *p : f.polygons) {
    const uint32_t n = p->vertexCount;
    const char *m = PTagGet(p, kMatr);
    for (uint32_t k = 1; k + 1 < n; k++) {
      Vertex *tri[3] = {points[index[p->vertices[0]]], points[index[p->vertices[k]]],
                        points[index[p->vertices[k + 1]]]};
      Polygon *t = MeshNewPolygon(out.mesh, Face(), 3, tri, 0);
      PTagSet(t, kMatr, m);
      out.material.push_back(m ? m : "");
      for (Vertex *v : tri) {
        double q[3];
        MeshVertexPos(out.mesh, v, q);
        out.xyz.insert(out.xyz.end(), {(float)q[0], (float)q[1], (float)q[2]});
      }
    }
  }
  MeshChangeEvent(out.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(out.mesh);
  MeshDestroy(f.mesh);
  return out;
}

// Embree's nearest hit of a triangle soup.
struct Embree {
  RTCDevice device;
  RTCScene scene;
  explicit Embree(const std::vector<float> &xyz) {
    device = rtcNewDevice("threads=1");
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    const size_t n = xyz.size() / 9;
    float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                3 * sizeof(float), 3 * n);
    std::copy(xyz.begin(), xyz.end(), v);
    unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                       3 * sizeof(unsigned), n);
    for (size_t i = 0; i < 3 * n; i++)
      ix[i] = (unsigned)i;
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
  ~Embree() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
  int32_t Hit(const float o[3], const float d[3], double *t) const {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh = {};
    rh.ray.org_x = o[0], rh.ray.org_y = o[1], rh.ray.org_z = o[2];
    rh.ray.dir_x = d[0], rh.ray.dir_y = d[1], rh.ray.dir_z = d[2];
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = INFINITY;
    rh.ray.mask = 0xFFFFFFFF;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
      return -1;
    *t = rh.ray.tfar;
    return (int32_t)rh.hit.primID;
  }
};

// The used points' box, the number of triangles (sum of n - 2), the sorted distinct materials,
// the total area, and per material its triangles and its unique positions rounded to 1e-5.
const char *const kFixtureOracle = R"(
pos, faces, mats, groups = fixture(sys.stdin.readline().strip())
used = sorted({i for f in faces for i in f})
lo, hi = pos[used].min(axis=0), pos[used].max(axis=0)
print(*lo, *hi, sum(len(f) - 2 for f in faces))
names = sorted({m for m in mats if m is not None})
print(len(names))
area = 0.0
for f in faces:
    p = pos[f].astype(np.float64)
    n = np.zeros(3)
    for a in range(len(f)):
        n += np.cross(p[a], p[(a + 1) % len(f)])
    area += 0.5 * np.linalg.norm(n)
print(repr(area))
for m in names:
    fs = [f for f, k in zip(faces, mats) if k == m]
    uniq = {tuple(np.round(pos[i].astype(np.float64), 5)) for f in fs for i in f}
    print(sum(len(f) - 2 for f in fs), len(uniq))
)";
struct FixtureFacts {
  double lo[3], hi[3];
  int32_t triangles;
  std::vector<std::string> materials;  // sorted
  double area;
  std::map<std::string, std::pair<int32_t, int32_t>> perMaterial;  // triangles, unique points
};
FixtureFacts Facts(const std::string &name) {
  FixtureFacts f;
  std::vector<double> o = RunPythonOracle((std::string(kPyFixtures) + kFixtureOracle).c_str(),
                                          FixturePath(name) + "\n");
  EXPECT_GE(o.size(), 9u);
  if (o.size() < 9)
    return f;
  for (int a = 0; a < 3; a++)
    f.lo[a] = o[a], f.hi[a] = o[3 + a];
  f.triangles = (int32_t)o[6];
  const size_t count = (size_t)o[7];
  f.area = o[8];
  // The names: the fixtures' materials as the loader tags them.
  FixtureMesh m = LoadFixture(name);
  std::set<std::string> names;
  for (Polygon *p : m.polygons)
    if (PTagGet(p, kMatr))
      names.insert(PTagGet(p, kMatr));
  MeshDestroy(m.mesh);
  f.materials.assign(names.begin(), names.end());
  EXPECT_EQ(f.materials.size(), count);
  for (size_t k = 0; k < count && 10 + 2 * k < o.size(); k++)
    f.perMaterial[f.materials[k]] = {(int32_t)o[9 + 2 * k], (int32_t)o[10 + 2 * k]};
  return f;
}

void ReleaseAll(std::initializer_list<XObject> objects) {
  for (XObject o : objects)
    if (o)
      XObjectRelease(o);
}

class IMeshViewTest : public IMeshSceneTest {
 protected:
  CineAction *Action(int32_t kind) { return CineActionGetDefault(scene, kind); }
  // A mesh item storing the mesh (taken over) in the action of the kind.
  CineItem *MeshItem(Mesh *mesh, int32_t kind = CINE_ACTION_EDIT) {
    CineItem *item = Make(CineLookupType("mesh"));
    EXPECT_TRUE(item);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(Action(kind), item, 38, mesh); }), 0);
    return item;
  }
  // A material mask (a group under the render item with a material item) per name.
  void MaterialMasks(const std::vector<std::string> &names) {
    for (const std::string &name : names)
      ASSERT_EQ(InBlock([&] {
                  CineItem *group = Make(ShaderGroupItemType(), render);
                  Make(MaterialItemType(), group);
                  CineActionSetString(Action(CINE_ACTION_EDIT), group,
                                      CineItemLookupChannel(group, "ptyp"), "Material");
                  CineActionSetString(Action(CINE_ACTION_EDIT), group,
                                      CineItemLookupChannel(group, "ptag"), name.c_str());
                }),
                0);
  }
  static KxResult Bounds(XObject s, BBox *box) { return IMESH_CALL(IMSURF, ImSurf, s, Bounds)(s, box); }
  static KxResult Cast(XObject s, const SurfaceRay *ray, SurfaceHit *hit) {
    return IMESH_CALL(IMSURF, ImSurf, s, CastRay)(s, ray, hit);
  }
};

// Bounds, the front box of a plane below everything, the display triangles and the sorted
// material tags of fixture items equal the oracle's; the index past the tags and the bins
// answers 0x80000015 (bins after the failed-check line), a type no polygon carries counts 0.
TEST_F(IMeshViewTest, BoundsTagsAndCountsOfFixtureItems) {
  for (const char *name : {"cube", "sphere", "torus"}) {
    SCOPED_TRACE(name);
    FixtureFacts want = Facts(name);
    MaterialMasks(want.materials);
    CineItem *item = MeshItem(LoadFixture(name).mesh);
    XObject s = CineItemGetEvalSurface(item, nullptr);
    ASSERT_TRUE(s);
    BBox box, front;
    memset(&box, 0, sizeof box);
    memset(&front, 0, sizeof front);
    ASSERT_EQ(Bounds(s, &box), 0);
    const double origin[3] = {0, 0, -10}, normal[3] = {0, 0, 1};
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, FrontBounds)(s, origin, normal, &front), 0);
    for (int a = 0; a < 3; a++) {
      EXPECT_NEAR(box.minimum[a], want.lo[a], 1e-6) << a;
      EXPECT_NEAR(box.maximum[a], want.hi[a], 1e-6) << a;
      EXPECT_NEAR(front.minimum[a], want.lo[a], 1e-6) << a;
      EXPECT_NEAR(front.maximum[a], want.hi[a], 1e-6) << a;
    }
    int32_t count = -1;
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, DisplayPolygonCount)(s, &count), 0);
    EXPECT_EQ(count, want.triangles);
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagCount)(s, kMatr, &count), 0);
    ASSERT_EQ(count, (int32_t)want.materials.size());
    for (int32_t i = 0; i < count; i++) {
      const char *tag = nullptr;
      ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagByIndex)(s, kMatr, i, &tag), 0);
      EXPECT_STREQ(tag, want.materials[i].c_str()) << i;
    }
    const char *tag = nullptr;
    EXPECT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagByIndex)(s, kMatr, count, &tag), kRange);
    EXPECT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagCount)(s, kSmgp, &count), 0);
    EXPECT_EQ(count, 0);
    int32_t bins = 0;
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinCount)(s, &bins), 0);
    EXPECT_EQ(bins, (int32_t)want.materials.size());
    XObject bin = nullptr;
    {
      DbCapture lines(1);
      EXPECT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinByIndex)(s, bins, &bin), kRange);
      EXPECT_TRUE(lines.contains("#[fail] <imesh>:10945  \n")) << lines.text();
    }
    EXPECT_EQ(bin, nullptr);
    XObjectRelease(s);
  }
}

// 1,000 rays at a fan-cut fixture: hit or miss as Embree says, the distance within 1e-5
// relative, the position on the ray and the bin of the hit triangle's material; a worker
// thread gets the same answers through the thread-safe hit test.
TEST_F(IMeshViewTest, CastRayAgreesWithEmbree) {
  for (const char *name : {"cube", "torus"}) {
    SCOPED_TRACE(name);
    Fan fan = FanOf(name);
    std::set<std::string> names(fan.material.begin(), fan.material.end());
    MaterialMasks(std::vector<std::string>(names.begin(), names.end()));
    CineItem *item = MeshItem(fan.mesh);
    XObject s = CineItemGetEvalSurface(item, nullptr);
    ASSERT_TRUE(s);
    BBox box;
    ASSERT_EQ(Bounds(s, &box), 0);
    Embree embree(fan.xyz);
    std::mt19937 rng(129);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    struct Ray {
      float o[3], d[3];
    };
    std::vector<Ray> rays(1000);
    for (Ray &r : rays)
      for (int a = 0; a < 3; a++) {
        const float c = (float)(box.minimum[a] + box.maximum[a]) * 0.5f;
        const float h = (float)(box.maximum[a] - box.minimum[a]) * 0.5f + 0.5f;
        r.o[a] = c + 3.0f * h * (a == 0 ? 1.0f : unit(rng));
        r.d[a] = c + 1.3f * h * unit(rng) - r.o[a];
      }
    auto castAll = [&](std::vector<SurfaceHit> *out) {
      for (const Ray &r : rays) {
        SurfaceRay ray = {{r.o[0], r.o[1], r.o[2]}, {r.d[0], r.d[1], r.d[2]}, 0, 1, nullptr, 0};
        SurfaceHit hit;
        memset(&hit, 0, sizeof hit);
        hit.distance = -1;
        EXPECT_EQ(Cast(s, &ray, &hit), 0);
        out->push_back(hit);
      }
    };
    std::vector<SurfaceHit> main, worker;
    castAll(&main);
    std::thread t = EngineThread([&] { castAll(&worker); });
    t.join();
    ASSERT_EQ(worker.size(), rays.size());
    int32_t hits = 0;
    for (size_t i = 0; i < rays.size(); i++) {
      double t = 0;
      const int32_t prim = embree.Hit(rays[i].o, rays[i].d, &t);
      const SurfaceHit &h = main[i];
      ASSERT_EQ(h.polygon != nullptr, prim >= 0) << i;
      EXPECT_EQ(worker[i].polygon, h.polygon) << i;
      if (prim < 0)
        continue;
      hits++;
      EXPECT_NEAR(h.distance, t, 1e-5 * t) << i;
      EXPECT_NEAR(worker[i].distance, t, 1e-5 * t) << i;
      for (int a = 0; a < 3; a++)
        EXPECT_NEAR(h.position[a], rays[i].o[a] + rays[i].d[a] * h.distance, 1e-9) << i;
      ASSERT_TRUE(h.bin) << i;
      EXPECT_STREQ(MeshBinMaterialPTag(h.bin), fan.material[prim].c_str()) << i;
      EXPECT_STREQ(PTagGet(h.polygon, kMatr), fan.material[prim].c_str()) << i;
    }
    EXPECT_GT(hits, 300);
    EXPECT_LT(hits, 1000);
    XObjectRelease(s);
  }
}

// Two bin objects on one bin keep it locked until both are gone.
TEST_F(IMeshViewTest, BinObjectsCountTheirLocks) {
  MaterialMasks({"blue", "green", "red"});
  CineItem *item = MeshItem(LoadFixture("cube").mesh);
  XObject s = CineItemGetEvalSurface(item, nullptr);
  ASSERT_TRUE(s);
  XObject a = nullptr, b = nullptr, c = nullptr;
  int32_t bins = 0;
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinCount)(s, &bins), 0);  // bins the polygons
  ASSERT_EQ(bins, 3);
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinByIndex)(s, 0, &a), 0);
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinByIndex)(s, 0, &b), 0);
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinByIndex)(s, 1, &c), 0);
  MeshBin *bin0 = (MeshBin *)MeshBinListItem(IMeshAutoMesh(item), item, 1)->elements[0];
  MeshBin *bin1 = (MeshBin *)MeshBinListItem(IMeshAutoMesh(item), item, 1)->elements[1];
  EXPECT_EQ(bin0->lock, 1);
  EXPECT_EQ(bin1->lock, 1);
  // The bin's own box and its tags through the container.
  BBox box;
  memset(&box, 0, sizeof box);
  ASSERT_EQ(IMESH_CALL(IMSBIN, ImSBin, a, Bounds)(a, &box), 0);
  EXPECT_GT(box.maximum[0] - box.minimum[0] + box.maximum[1] - box.minimum[1], 0.5);
  XObject tags = XObjectQuery(a, GUIDLookup(IKXTAGS_IID_TEXT));
  ASSERT_TRUE(tags);
  const char *m = nullptr;
  EXPECT_EQ(IKXTAGS_CALL(tags, Get)(tags, kMatr, &m), 0);
  EXPECT_STREQ(m, MeshBinMaterialPTag(bin0));
  XObjectRelease(tags);
  XObjectRelease(a);
  EXPECT_EQ(bin0->lock, 1);
  XObjectRelease(b);
  EXPECT_EQ(bin0->lock, 0);
  XObjectRelease(c);
  EXPECT_EQ(bin1->lock, 0);
  XObjectRelease(s);
}

// "allowDeform" on with a mesh source: the instance's own mesh, no item (a cast gives no bin);
// off: what the source gives; without a source 0x80000017.  A mesh object's surface has no
// item either.
TEST_F(IMeshViewTest, InstanceItemsAndMeshObjects) {
  MaterialMasks({"blue", "green", "red"});
  CineItem *source = MeshItem(LoadFixture("cube").mesh);
  CineItem *inst = Make(CineLookupType("meshInst")), *lonely = Make(CineLookupType("meshInst"));
  ASSERT_EQ(InBlock([&] { IInstSetSource(inst, source); }), 0);
  const SurfaceRay ray = {{0.1, 0.2, 5}, {0, 0, -1}, 0, 1, nullptr, 0};
  MeshBin *const kUntouched = (MeshBin *)&ray;
  for (int32_t deform : {0, 1}) {
    SCOPED_TRACE(deform);
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Action(CINE_ACTION_EDIT), inst, 29, deform); }), 0);
    XObject s = CineItemGetEvalSurface(inst, nullptr);
    ASSERT_TRUE(s);
    int32_t bins = 0;  // the count validates the item's bins, as a surface's user does first
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinCount)(s, &bins), 0);
    if (!deform) {
      EXPECT_EQ(bins, 3);
    }
    SurfaceHit hit;
    memset(&hit, 0, sizeof hit);
    hit.bin = kUntouched;
    ASSERT_EQ(Cast(s, &ray, &hit), 0);
    ASSERT_TRUE(hit.polygon);
    EXPECT_NEAR(hit.distance, 4.5, 1e-12);
    if (deform) {
      EXPECT_EQ(hit.bin, kUntouched);
    } else {
      ASSERT_NE(hit.bin, kUntouched);
      EXPECT_STREQ(MeshBinMaterialPTag(hit.bin), "red");  // the cube's top is red
    }
    XObjectRelease(s);
  }
  XObject view = CineItemInterface(lonely, GUIDLookup(SURFACEITEM_IID_TEXT));
  ASSERT_TRUE(view);
  CineEval *e = CineEvalCreate(scene);
  XObject channels = CineEvalToExport(e, 0), out = nullptr;
  EXPECT_EQ(IMESH_CALL(IMSITEM, ImSItem, view, SurfaceFromChannels)(view, channels, 0, &out),
            kNotFound);
  EXPECT_EQ(out, nullptr);
  ReleaseAll({channels, view});
  CineEvalDestroy(e);
  // The surface a mesh object answers.
  XObject object = MeshToExport(IMeshAutoMesh(source), 0);
  XObject s = XObjectQuery(object, GUIDLookup(SURFACE_IID_TEXT));
  ASSERT_TRUE(s);
  SurfaceHit hit;
  memset(&hit, 0, sizeof hit);
  hit.bin = kUntouched;
  ASSERT_EQ(Cast(s, &ray, &hit), 0);
  EXPECT_TRUE(hit.polygon);
  EXPECT_EQ(hit.bin, kUntouched);
  ReleaseAll({s, object});
}

// A modifier on top of a base mesh: the stack's result belongs to the mesh cache.
KxResult Lift(void *, Mesh *mesh, void *) {
  std::vector<Vertex *> points = LivePoints(mesh);
  for (Vertex *v : points) {
    double p[3];
    MeshVertexPos(mesh, v, p);
    p[2] += 2.0;
    MeshVertexSet(mesh, v, p);
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS);
  return 0;
}
const MeshFilterTable kLift = {nullptr, nullptr, nullptr, nullptr, nullptr, Lift, nullptr, nullptr};

// A surface over an evaluated stack whose mesh the cache frees answers from the mesh the
// stack gives again (run under AddressSanitizer: no freed mesh is read).
TEST_F(IMeshViewTest, SurfaceOutlivesTheCachedMesh) {
  Mesh *base = LoadFixture("cube").mesh;
  MeshStack *stack = MeshStackCreate(), *other = MeshStackCreate();
  ASSERT_TRUE(stack && other);
  ASSERT_EQ(MeshStackApplyMesh(stack, base, MESHAPPLY_GENERATOR, "__base__"), 1);
  ASSERT_EQ(MeshStackAddFilter(stack, &kLift, nullptr, 0), 1);
  Mesh *spare = QuadGrid(2);
  ASSERT_EQ(MeshStackApplyMesh(other, spare, MESHAPPLY_GENERATOR, "__base__"), 1);
  XObject value = EvalStackToExport(stack);
  XObject s = nullptr;
  ASSERT_EQ(Catch([&] { s = MeshSurfaceFromValue(nullptr, value, 0); }), 0);
  ASSERT_TRUE(s);
  BBox before, after;
  ASSERT_EQ(Bounds(s, &before), 0);
  EXPECT_NEAR(before.minimum[2], 1.5, 1e-9);
  EXPECT_NEAR(before.maximum[2], 2.5, 1e-9);
  // The mesh the surface reads (the stack's result, the cache's), and what its port hears.
  Mesh *first = nullptr;
  ASSERT_EQ(Catch([&] { first = MeshStackEvaluate(stack); }), 0);
  ASSERT_TRUE(first && first != base);
  PortRecorder heard((Port *)MeshPort(first));
  CachePurge(MeshCache(), nullptr, nullptr, 0);
  ASSERT_EQ(Catch([&] { MeshStackEvaluate(other); }), 0);  // the freed records' teardown
  EXPECT_EQ(std::count_if(heard.events.begin(), heard.events.end(),
                          [](const PortEvent &e) { return e.code == MESH_NOTE_DESTROY; }),
            1);
  memset(&after, 0, sizeof after);
  ASSERT_EQ(Bounds(s, &after), 0);
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(after.minimum[a], before.minimum[a]) << a;
    EXPECT_EQ(after.maximum[a], before.maximum[a]) << a;
  }
  int32_t tags = 0;
  EXPECT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagCount)(s, kMatr, &tags), 0);
  EXPECT_EQ(tags, 3);
  ReleaseAll({s, value});
  MeshStackDestroy(stack);
  MeshStackDestroy(other);
  MeshDestroy(base);
  MeshDestroy(spare);
}

// Items stored in the setup action convert into meshes as python3-tinyobjloader and numpy
// see their OBJ files: the triangles (sum of n - 2) with their materials, the welded points
// (per bin, so per material: the unique positions of that material's faces), the area, and a
// "normals" map; a filter refusing every box adds nothing; mode 1 copies the tags only.
TEST_F(IMeshViewTest, SurfacesConvertIntoMeshes) {
  for (const char *name : {"cube", "sphere", "torus"}) {
    SCOPED_TRACE(name);
    FixtureFacts want = Facts(name);
    MaterialMasks(want.materials);
    CineItem *item = MeshItem(LoadFixture(name).mesh, CINE_ACTION_SETUP);
    Mesh *mesh = MeshFromSurface(item);
    ASSERT_TRUE(mesh);
    std::map<std::string, int32_t> triangles;
    double area = 0;
    for (Polygon *p : LivePolygons(mesh)) {
      ASSERT_EQ(p->vertexCount, 3u);
      const char *m = PTagGet(p, kMatr);
      triangles[m ? m : ""]++;
      double q[3][3];
      for (int k = 0; k < 3; k++)
        MeshVertexPos(mesh, p->vertices[k], q[k]);
      const double u[3] = {q[1][0] - q[0][0], q[1][1] - q[0][1], q[1][2] - q[0][2]};
      const double v[3] = {q[2][0] - q[0][0], q[2][1] - q[0][1], q[2][2] - q[0][2]};
      area += 0.5 * sqrt(pow(u[1] * v[2] - u[2] * v[1], 2) + pow(u[2] * v[0] - u[0] * v[2], 2) +
                         pow(u[0] * v[1] - u[1] * v[0], 2));
    }
    int32_t points = 0;
    for (const auto &[m, counts] : want.perMaterial) {
      EXPECT_EQ(triangles[m], counts.first) << m;
      points += counts.second;
    }
    EXPECT_EQ((int32_t)LivePoints(mesh).size(), points);
    EXPECT_NEAR(area, want.area, 1e-6 * want.area);
    VMap *normals = VMapFindPublic(mesh, 0x4E4F524Du, "normals", 0);
    ASSERT_TRUE(normals);
    EXPECT_GT(VMapNumEntries(normals), 0u);
    MeshDestroy(mesh);
    // A filter refusing every box; then mode 1 alone.
    Mesh *none = MeshCreate(), *tagged = MeshCreate();
    auto refuse = [](void *, const float *, const float *) -> int32_t { return 0; };
    EXPECT_EQ(MeshFromSurfacePartial(item, none, refuse, nullptr, 3), 1);
    EXPECT_TRUE(MeshIsEmpty(none));
    EXPECT_EQ(MeshFromSurfacePartial(item, tagged, nullptr, nullptr, 1), 1);
    EXPECT_EQ((int32_t)LivePolygons(tagged).size(), want.triangles);
    EXPECT_EQ(VMapFindPublic(tagged, 0x4E4F524Du, "normals", 0), nullptr);
    EXPECT_TRUE(PTagGet(LivePolygons(tagged)[0], kMatr));
    MeshDestroy(none);
    MeshDestroy(tagged);
  }
  // No surface: a locator.
  EXPECT_EQ(MeshFromSurface(Make(3)), nullptr);
  Mesh *mesh = MeshCreate();
  EXPECT_EQ(MeshFromSurfacePartial(Make(3), mesh, nullptr, nullptr, 3), 0);
  MeshDestroy(mesh);
}

// Mesh items' surfaces sampled into triangle groups, with the item's shaders and without an
// item: one surface per material holding the triangles python3-tinyobjloader and numpy count
// for it (sum of n - 2) over exactly its unique positions, with unit normals, and together the
// oracle's area within 1e-9 relative; the same as the group made from the mesh directly.  Each
// surface's mesh bin in the item is its material's.
TEST_F(IMeshViewTest, SurfacesSampleIntoTriangleGroups) {
  ASSERT_EQ(TriSurfStartup(), 1);
  const uint32_t kNorm = 0x4E4F524Du;
  auto area = [](TriSurf *t) {
    const float *p = TriSurfVectorData(t, 0);
    const uint32_t *ix = TriSurfTriangleData(t);
    double sum = 0;
    for (uint32_t k = 0; k < TriSurfNumTris(t); k++) {
      const float *a = p + 3 * ix[3 * k], *b = p + 3 * ix[3 * k + 1], *c = p + 3 * ix[3 * k + 2];
      const double u[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
      const double v[3] = {(double)c[0] - a[0], (double)c[1] - a[1], (double)c[2] - a[2]};
      sum += 0.5 * sqrt(pow(u[1] * v[2] - u[2] * v[1], 2) + pow(u[2] * v[0] - u[0] * v[2], 2) +
                        pow(u[0] * v[1] - u[1] * v[0], 2));
    }
    return sum;
  };
  for (const char *name : {"cube", "sphere", "torus"}) {
    SCOPED_TRACE(name);
    FixtureFacts want = Facts(name);
    MaterialMasks(want.materials);
    FixtureMesh f = LoadFixture(name);
    TriGroup *direct = TriGroupCreate();
    ASSERT_EQ(TriGroupFromMesh(direct, f.mesh), 1);
    double directArea = 0;
    for (int32_t i = 0; i < TriGroupCount(direct); i++)
      directArea += area(TriGroupByIndex(direct, i));
    CineItem *item = MeshItem(f.mesh);
    XObject s = CineItemGetEvalSurface(item, nullptr);
    ASSERT_TRUE(s);
    for (CineItem *with : {item, (CineItem *)nullptr}) {
      SCOPED_TRACE(with ? "item" : "no item");
      TriGroup *g = TriGroupCreate();
      ASSERT_EQ(TriGroupFromSurf(with, s, g), 0);
      ASSERT_EQ(TriGroupCount(g), (int32_t)want.materials.size());
      double total = 0;
      std::set<std::string> seen;
      for (int32_t i = 0; i < TriGroupCount(g); i++) {
        TriSurf *t = TriGroupByIndex(g, i);
        const char *m = TriSurfGetTag(t, kMatr);
        ASSERT_TRUE(m && want.perMaterial.count(m)) << i;
        seen.insert(m);
        EXPECT_EQ((int32_t)TriSurfNumTris(t), want.perMaterial[m].first) << m;
        std::set<std::array<long long, 3>> points;
        const float *p = TriSurfVectorData(t, 0);
        for (uint32_t k = 0; k < TriSurfNumVrts(t); k++)
          points.insert({llround(p[3 * k] * 1e5), llround(p[3 * k + 1] * 1e5), llround(p[3 * k + 2] * 1e5)});
        EXPECT_EQ((int32_t)points.size(), want.perMaterial[m].second) << m;
        const int32_t n = TriSurfLookupVec(t, kNorm, "normals");
        ASSERT_GT(n, 0) << m;
        const float *nv = TriSurfVectorData(t, (uint32_t)n);
        for (uint32_t k = 0; k < TriSurfNumVrts(t); k++)
          ASSERT_NEAR(sqrt(nv[3 * k] * nv[3 * k] + nv[3 * k + 1] * nv[3 * k + 1] + nv[3 * k + 2] * nv[3 * k + 2]),
                      1.0, 1e-5) << m << " vertex " << k;
        total += area(t);
        // The item's bin for the surface's tags: the material's.
        MeshBin *bin = TriSurfMeshBin(t, item);
        ASSERT_TRUE(bin) << m;
        EXPECT_STREQ(MeshBinMaterialPTag(bin), m);
      }
      EXPECT_EQ(seen.size(), want.materials.size());
      EXPECT_NEAR(total, want.area, 1e-9 * want.area);
      EXPECT_NEAR(total, directArea, 1e-9 * want.area);
      TriGroupDestroy(g);
    }
    XObjectRelease(s);
    TriGroupDestroy(direct);
  }
  TriSurfShutdown();
}

// Mesh items converted into "triSurf" items: the new item's group holds one surface per tag
// set, together per material the triangles python3-tinyobjloader counts for it; its surface
// object read from the edit action answers the oracle's box, the surfaces' material tags in
// surface order, the triangle total and a ray down
// the middle hitting the top face at the oracle's height (a missing ray leaves the record as
// filled); bins lock their mesh bins and hand out the bin's tags.  An instance of the item
// converts to a copy of its group.  Three start-ups keep one type code.
TEST_F(IMeshViewTest, ConvertedTriSurfItemsKeepTheirMeshesTriangles) {
  int32_t code = 0;
  for (int k = 0; k < 3; k++) {
    ASSERT_EQ(TriSurfStartup(), 1);
    if (k == 0)
      code = TriGroupItemType();
    EXPECT_EQ(TriGroupItemType(), code);
    if (k < 2)
      TriSurfShutdown();
  }
  ASSERT_GT(code, 0);
  EXPECT_TRUE(CineTypeTest(code, 3));
  EXPECT_STREQ(CineTypeGetTag(code, "pkg.convertCmd", 0), "-");
  const char *name = "cube";
  FixtureFacts want = Facts(name);
  MaterialMasks(want.materials);
  CineItem *mesh = MeshItem(LoadFixture(name).mesh);
  CineItem *item = nullptr;
  ASSERT_EQ(InBlock([&] { item = CineItemReplace(mesh, code); }), 0);
  ASSERT_TRUE(item && CineItemTestType(item, code));
  TriGroup *g = TriGroupFromItem(item, Action(CINE_ACTION_SETUP));
  ASSERT_TRUE(g);
  std::map<std::string, int32_t> perMaterial;
  for (int32_t i = 0; i < TriGroupCount(g); i++) {
    const char *m = TriSurfGetTag(TriGroupByIndex(g, i), kMatr);
    ASSERT_TRUE(m && want.perMaterial.count(m));
    perMaterial[m] += (int32_t)TriSurfNumTris(TriGroupByIndex(g, i));
  }
  ASSERT_EQ(perMaterial.size(), want.materials.size());
  for (const auto &[m, n] : perMaterial)
    EXPECT_EQ(n, want.perMaterial[m].first) << m;

  XObject s = CineItemGetActionSurface(item, Action(CINE_ACTION_EDIT), 0.0);
  ASSERT_TRUE(s);
  BBox box;
  ASSERT_EQ(Bounds(s, &box), 0);
  for (int a = 0; a < 3; a++) {
    EXPECT_NEAR(box.minimum[a], want.lo[a], 1e-6);
    EXPECT_NEAR(box.maximum[a], want.hi[a], 1e-6);
  }
  int32_t count = -1;
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagCount)(s, kMatr, &count), 0);
  ASSERT_EQ(count, TriGroupCount(g));
  for (int32_t i = 0; i < count; i++) {
    const char *text = nullptr;
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, TagByIndex)(s, kMatr, i, &text), 0);
    EXPECT_STREQ(text, TriSurfGetTag(TriGroupByIndex(g, i), kMatr));
  }
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, DisplayPolygonCount)(s, &count), 0);
  EXPECT_EQ(count, want.triangles);

  const double mid[2] = {(want.lo[0] + want.hi[0]) / 2, (want.lo[1] + want.hi[1]) / 2};
  SurfaceRay down = {{mid[0], mid[1], want.hi[2] + 1}, {0, 0, -1}, 0, 1, nullptr, 0};
  SurfaceHit hit;
  memset(&hit, 0, sizeof hit);
  ASSERT_EQ(Cast(s, &down, &hit), 0);
  EXPECT_NEAR(hit.position[2], want.hi[2], 1e-6);
  EXPECT_NEAR(hit.distance, 1.0, 1e-6);
  EXPECT_NEAR(fabs(hit.normal[2]), 1.0, 1e-6);
  EXPECT_TRUE(hit.bin);
  SurfaceRay away = {{mid[0], mid[1], want.hi[2] + 1}, {0, 0, 1}, 0, 1, nullptr, 0};
  SurfaceHit kept;
  memset(&kept, 0x5a, sizeof kept);
  SurfaceHit before = kept;
  ASSERT_EQ(Cast(s, &away, &kept), 0);
  EXPECT_EQ(memcmp(&kept, &before, sizeof kept), 0);

  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinCount)(s, &count), 0);
  ASSERT_EQ(count, TriGroupCount(g));
  for (int32_t i = 0; i < count; i++) {
    XObject bin = nullptr;
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, s, BinByIndex)(s, i, &bin), 0);
    ASSERT_TRUE(bin);
    MeshBin *mb = TriSurfMeshBin(TriGroupByIndex(g, i), item);
    EXPECT_EQ(mb->lock, 1);
    BBox b;
    ASSERT_EQ(IMESH_CALL(IMSBIN, ImSBin, bin, Bounds)(bin, &b), 0);
    for (int a = 0; a < 3; a++)
      EXPECT_TRUE(b.minimum[a] >= want.lo[a] - 1e-6 && b.maximum[a] <= want.hi[a] + 1e-6);
    XObject t = XObjectQuery(bin, GUIDLookup(IKXTAGS_IID_TEXT));
    ASSERT_TRUE(t);
    const char *m = nullptr;
    EXPECT_EQ(IKXTAGS_CALL(t, Get)(t, kMatr, &m), 0);
    EXPECT_STREQ(m, TriSurfGetTag(TriGroupByIndex(g, i), kMatr));
    ReleaseAll({t, bin});
    EXPECT_EQ(mb->lock, 0);
  }
  XObjectRelease(s);

  // An instance of the triSurf item converts into a copy of its group.
  CineItem *inst = Make(CineLookupType("meshInst")), *copy = nullptr;
  ASSERT_EQ(InBlock([&] { IInstSetSource(inst, item); }), 0);
  ASSERT_EQ(InBlock([&] { copy = CineItemReplace(inst, code); }), 0);
  TriGroup *c = TriGroupFromItem(copy, Action(CINE_ACTION_SETUP));
  ASSERT_TRUE(c);
  ASSERT_EQ(TriGroupCount(c), TriGroupCount(g));
  for (int32_t i = 0; i < TriGroupCount(g); i++)
    EXPECT_EQ(TriSurfNumTris(TriGroupByIndex(c, i)), TriSurfNumTris(TriGroupByIndex(g, i)));

  // An empty group: the plane box answers 0x80000017.
  CineItem *bare = Make(code);
  ASSERT_EQ(InBlock([&] {
              CineActionWriteCustom2(Action(CINE_ACTION_SETUP), bare,
                                     CineItemLookupChannel(bare, "surf"));
            }),
            0);
  XObject none = CineItemGetActionSurface(bare, Action(CINE_ACTION_EDIT), 0.0);
  ASSERT_TRUE(none);
  BBox out;
  const double p[3] = {0, 0, 0}, n[3] = {0, 0, 1};
  EXPECT_EQ(IMESH_CALL(IMSURF, ImSurf, none, FrontBounds)(none, p, n, &out), kNotFound);
  XObjectRelease(none);
  TriSurfShutdown();
}

// A new mesh item stores an empty mesh in the setup action; one made in place of an instance
// of a mesh item takes that item's mesh, one made in place of a locator stays empty.
TEST_F(IMeshViewTest, NewMeshItemsTakeTheGeometryTheyReplace) {
  CineItem *source = MeshItem(LoadFixture("cube").mesh);
  CineItem *inst = Make(CineLookupType("meshInst")), *loc = Make(3);
  ASSERT_EQ(InBlock([&] { IInstSetSource(inst, source); }), 0);
  CineItem *fromInst = nullptr, *fromLoc = nullptr;
  ASSERT_EQ(InBlock([&] { fromInst = CineItemReplace(inst, 4); }), 0);
  ASSERT_EQ(InBlock([&] { fromLoc = CineItemReplace(loc, 4); }), 0);
  ASSERT_TRUE(fromInst && fromLoc);
  Mesh *copied = (Mesh *)CineActionValueCust(Action(CINE_ACTION_SETUP), fromInst, 38);
  ASSERT_TRUE(copied);
  EXPECT_EQ(MeshDump(copied), MeshDump(IMeshAutoMesh(source)));
  Mesh *empty = (Mesh *)CineActionValueCust(Action(CINE_ACTION_SETUP), fromLoc, 38);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(MeshIsEmpty(empty));
}

// "fur.elt": the value under its type, null under the other two (all three for another
// type), count 3, byIndex 0 to 2 in order, 0x80000015 past them, 0x80000017 for another type
// with the output left alone, and set does nothing.
TEST_F(IMeshViewTest, FurTagsObject) {
  const char *const kValue = "guides";
  const struct {
    uint32_t type;
    int slot;  // which of MATR, PART, PICK holds the value; -1 none
  } cases[] = {{kMatr, 0}, {kPart, 1}, {kPick, 2}, {kSmgp, -1}};
  const uint32_t order[3] = {kMatr, kPart, kPick};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.slot);
    XObject t = nullptr;
    ASSERT_EQ(Catch([&] { t = FurElt_Allocate(kValue, c.type); }), 0);
    ASSERT_TRUE(t);
    int32_t count = 0;
    EXPECT_EQ(IKXTAGS_CALL(t, Count)(t, &count), 0);
    EXPECT_EQ(count, 3);
    for (int i = 0; i < 3; i++) {
      const char *text = "x";
      uint32_t code = 0;
      EXPECT_EQ(IKXTAGS_CALL(t, Get)(t, order[i], &text), 0);
      EXPECT_EQ(text, i == c.slot ? kValue : nullptr) << i;
      EXPECT_EQ(IKXTAGS_CALL(t, ByIndex)(t, i, &code, &text), 0);
      EXPECT_EQ(code, order[i]);
      EXPECT_EQ(text, i == c.slot ? kValue : nullptr) << i;
    }
    const char *kept = "kept";
    EXPECT_EQ(IKXTAGS_CALL(t, Get)(t, kSmgp, &kept), kNotFound);
    EXPECT_STREQ(kept, "kept");
    uint32_t code = 0;
    EXPECT_EQ(IKXTAGS_CALL(t, ByIndex)(t, 3, &code, &kept), kRange);
    EXPECT_EQ(IKXTAGS_CALL(t, Set)(t, kMatr, "other"), 0);
    XObjectRelease(t);
  }
}

// The "fur" packet words the guide code reads.
struct FurPacket {
  uint32_t words[116] = {};
  void Set(int32_t ownCurves, const char *tag, uint32_t type, CineItem *guide) {
    words[56] = 1;
    words[57] = (uint32_t)ownCurves;
    words[64] = type;
    memcpy((char *)words + 248, &tag, sizeof tag);
    memcpy((char *)words + 264, &guide, sizeof guide);
  }
};

// Guides from the bin's own curves: a strand record with the layer's shader and index when the
// bin has curves, nothing without; from a guide item: its element of the curve polygons
// carrying the packet's tag (the bin's own item for a null guide item), none from an item
// without a Tableau source.
TEST_F(IMeshViewTest, FurGuideElements) {
  Mesh *mesh = LoadFixture("cube").mesh;
  PolyType *curve = PolyTypeCodeLookup(0x43555256u);
  ASSERT_TRUE(curve);
  for (int k = 0; k < 5; k++) {
    std::vector<Vertex *> pts = AddPoints(mesh, {0, 0, 1.0 + k, 0.2, 0, 1.2 + k, 0.4, 0.1, 1.5 + k});
    Polygon *p = MeshNewPolygon(mesh, curve, 3, pts.data(), 0);
    PTagSet(p, kPart, k < 3 ? "guides" : "other");
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  CineItem *item = MeshItem(mesh);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  MeshRenderRecord *r = nullptr;
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
  ASSERT_TRUE(r && r->bins.count);
  MeshBin *bin = ((SurfaceBinRecord *)r->bins.elements[0])->meshBin;
  XObject shader = MakeShader();
  FurPacket fur;
  const uint32_t before = r->bins.count;
  fur.Set(1, nullptr, 0, nullptr);
  XObject got = nullptr;
  ASSERT_EQ(Catch([&] { got = FurGuideElementCreate(r, bin, shader, fur.words, 2, 0); }), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(r->bins.count, before);
  EXPECT_FALSE(r->meshFlags.load() & MRRm_HASGUIDES);
  ASSERT_EQ(Catch([&] { got = FurGuideElementCreate(r, bin, shader, fur.words, 2, 1); }), 0);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(r->bins.count, before + 1);
  const SurfaceBinRecord *strand = (SurfaceBinRecord *)r->bins.elements[before];
  EXPECT_EQ(strand->shader, shader);
  EXPECT_EQ(strand->layerIndex, 2u);
  EXPECT_EQ(strand->mode, 2u);
  EXPECT_EQ(strand->shaderType, 0u);
  EXPECT_TRUE(r->meshFlags.load() & MRRm_HASGUIDES);
  // From the bin's own item, by tag: the three curves tagged "guides".
  fur.Set(0, "guides", kPart, nullptr);
  ASSERT_EQ(Catch([&] { got = FurGuideElementCreate(r, bin, shader, fur.words, 0, 0); }), 0);
  ASSERT_TRUE(got);
  const SurfaceBinRecord *guides = (SurfaceBinRecord *)XObjectCastTrans(got);
  ASSERT_TRUE(guides && guides->polygons);
  EXPECT_EQ(guides->polygons->count, 3u);
  EXPECT_EQ(guides->mode, 2u);
  for (uint32_t i = 0; i < guides->polygons->count; i++)
    EXPECT_STREQ(PTagGet((Polygon *)guides->polygons->elements[i], kPart), "guides");
  XObjectRelease(got);
  // A guide item without a Tableau source gives none.
  fur.Set(0, "guides", kPart, Make(ShaderGroupItemType()));
  ASSERT_EQ(Catch([&] { got = FurGuideElementCreate(r, bin, shader, fur.words, 0, 0); }), 0);
  EXPECT_EQ(got, nullptr);
  XObjectRelease(shader);
}

// Baked features by index and type (an unknown 'FEAT' text is type -1), their mesh item, the
// type names; resolution links read both ways, replaced and removed.
TEST_F(IMeshViewTest, BakedFeaturesAndResolutionLinks) {
  CineItem *mesh = Make(4);
  const int32_t types[4] = {3, 0, 7, 4};
  std::vector<CineItem *> features;
  for (int k = 0; k < 4; k++)
    features.push_back(Make(3));
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(InBlock([&] { IMeshAddBakedFeature(mesh, features[k], types[k]); }), 0);
  CineItem *glow = Make(3);
  ASSERT_EQ(InBlock([&] {
              CineItemSetTag(glow, IMESH_FEATURE_TAG, "glow");
              IMeshAddBakedFeature(mesh, glow, 9);
            }),
            0);
  EXPECT_EQ(IMeshBakedFeatureCount(mesh), 5);
  EXPECT_STREQ(CineItemGetTag(features[0], IMESH_FEATURE_TAG), "displacement");
  EXPECT_EQ(CineItemGetTag(features[2], IMESH_FEATURE_TAG), nullptr);
  const int32_t wantTypes[5] = {3, 0, -1, 4, -1};
  for (int32_t i = 0; i < 5; i++) {
    CineItem *f = IMeshBakedFeatureByIndex(mesh, i);
    EXPECT_EQ(f, i < 4 ? features[i] : glow) << i;
    EXPECT_EQ(IMeshBakedFeatureType(f), wantTypes[i]) << i;
    EXPECT_EQ(IMeshBakedFeatureToMesh(f), mesh) << i;
  }
  EXPECT_EQ(IMeshBakedFeatureByIndex(mesh, 5), nullptr);
  EXPECT_EQ(IMeshBakedFeatureByType(mesh, 3), features[0]);
  EXPECT_EQ(IMeshBakedFeatureByType(mesh, 4), features[3]);
  EXPECT_EQ(IMeshBakedFeatureByType(mesh, -1), features[2]);
  EXPECT_EQ(IMeshBakedFeatureByType(mesh, 1), nullptr);
  EXPECT_EQ(IMeshBakedFeatureToMesh(mesh), nullptr);
  const char *const names[5] = {"occlusion", "curvature", "normal", "displacement", "illumination"};
  for (int32_t t = 0; t < 5; t++)
    EXPECT_STREQ(IMeshBakedFeatureTypeToName(t), names[t]);
  for (int32_t t : {5, 6, -1})
    EXPECT_EQ(IMeshBakedFeatureTypeToName(t), nullptr) << t;
  // Resolution levels.
  CineItem *low = Make(4), *high = Make(4), *higher = Make(4);
  EXPECT_EQ(IMeshGetHighResMesh(low), nullptr);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(IMeshSetHighResMesh(low, high), 0); }), 0);
  EXPECT_EQ(IMeshGetHighResMesh(low), high);
  EXPECT_EQ(IMeshGetLowResMesh(high), low);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(IMeshSetHighResMesh(low, higher), 0); }), 0);
  EXPECT_EQ(IMeshGetHighResMesh(low), higher);
  EXPECT_EQ(IMeshGetLowResMesh(high), nullptr);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(IMeshSetHighResMesh(low, nullptr), 0); }), 0);
  EXPECT_EQ(IMeshGetHighResMesh(low), nullptr);
  EXPECT_EQ(IMeshGetLowResMesh(higher), nullptr);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(IMeshSetHighResMesh(low, nullptr), 0); }), 0);
}

// The graph caches forget a destroyed scene: the next scene's items read that scene's graphs.
TEST_F(IMeshViewTest, FeatureLookupsFollowANewScene) {
  CineItem *a = Make(4), *f = Make(3);
  ASSERT_EQ(InBlock([&] { IMeshAddBakedFeature(a, f, 1); }), 0);
  EXPECT_EQ(IMeshBakedFeatureCount(a), 1);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(scene); }), 0);
  Cinema *next = nullptr;
  ASSERT_EQ(InBlock([&] { next = CinemaCreate(0); }), 0);
  ASSERT_TRUE(next);
  scene = next;
  CineItem *b = nullptr, *g = nullptr;
  ASSERT_EQ(InBlock([&] {
              b = CineItemCreate(next, 4);
              g = CineItemCreate(next, 3);
            }),
            0);
  EXPECT_EQ(IMeshBakedFeatureCount(b), 0);
  ASSERT_EQ(InBlock([&] { IMeshAddBakedFeature(b, g, 2); }), 0);
  EXPECT_EQ(IMeshBakedFeatureCount(b), 1);
  EXPECT_EQ(IMeshBakedFeatureType(IMeshBakedFeatureByIndex(b, 0)), 2);
}

}  // namespace
