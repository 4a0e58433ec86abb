// ctest label: thread (also run under ThreadSanitizer)
// Render meshes: the unit's counted start-up with the mesh item types, mesh
// items entering a Tableau as one proxy each, the lazy expansion of their
// bins into surface elements, and the triangles those elements send to a
// soup, checked against the OBJ fixtures read by python3-tinyobjloader and
// transformed by numpy.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/port.h>
#include <brevik/matrix4.h>
#include <brevik/undo.h>
#include <brevik/workq.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/mbin.h>
#include <talmor/poly.h>
#include <talmor/proxy.h>
#include <talmor/ptch.h>
#include <talmor/pvmath.h>
#include <talmor/rlock.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>
#include <talmor/tsurf.h>

#include "../imesh/imeshint.h"
#include "../item/itemint.h"
#include "../rndr/geocache_private.h"
#include "../proxy/proxyint.h"  // the record only: its functions are the library's own
#include "faultinject.h"
#include "gradtest.h"
#include "imeshtest.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "osdoracle.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "tblxtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// What a soup received, per surface element: world-space triangle corners.
struct Recorded {
  std::vector<float> vertices;  // 12 floats each, as sent
  std::vector<double> world;    // 9 per triangle
  std::vector<double> motion;   // world position at the shutter's end minus at its start
  std::vector<uint32_t> parts;  // the first vertex of each part
  std::vector<char> named;      // per vertex: a triangle named it
  std::vector<uint32_t> corners;  // 3 per triangle: the vertices it named, counted from the first
  Matrix matrix, matrixEnd;
  double position[3], positionEnd[3];
};
const double kUnitQuad[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

struct Recording {
  std::map<XObject, Recorded> bySurface;
  XObject current = nullptr;
  uint32_t base = 0;
  const GUID *instanceIID = nullptr;
  CineItem *only = nullptr;  // the item whose elements it takes (any when null)
  // kTellingSoup: what each sampler told before it sent, and the vertices it had sent then.
  struct Told {
    uint64_t vertices, primitives;
    size_t sent;
  };
  std::vector<Told> told;
  // kTellingSoup: the tasks run on the threads the sampler lent when it told (kLentTasks of
  // them): how often each ran, whether one ran on a thread other than the teller's.
  bool lent = false;
  std::vector<int> lentRuns;
  std::thread::id teller;
  bool besideTeller = false;
  int tellWaitMs = 0;  // kTellingSoup: how long it takes to be told before it lends
  // kRunSoup: the longest runs of vertices and of triangles it was sent.
  uint32_t longestVertices = 0, longestTriangles = 0;
};

int32_t Take(void *data, TableauElt *e) {
  const Recording *r = static_cast<const Recording *>(data);
  return !r->only || TableauEltItem(e) == r->only;
}
int32_t Segment(void *data, XObject surface, uint32_t, int32_t type) {
  Recording *r = static_cast<Recording *>(data);
  r->current = surface;
  Recorded &rec = r->bySurface[surface];
  r->base = (uint32_t)(rec.vertices.size() / 12);
  rec.parts.push_back(r->base);
  XObject inst = XObjectQuery(surface, r->instanceIID);
  if (inst) {
    TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 0, rec.position, &rec.matrix);
    TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 1, rec.positionEnd, &rec.matrixEnd);
    XObjectRelease(inst);
  }
  return type == 3;
}
void Vertex(void *data, const float *v) {
  Recording *r = static_cast<Recording *>(data);
  Recorded &rec = r->bySurface[r->current];
  rec.vertices.insert(rec.vertices.end(), v, v + 12);
  rec.named.push_back(0);
  // Start: M v + p; end: M' (v + motion) + p'.
  for (int a = 0; a < 3; a++) {
    const Matrix &m = rec.matrix, &e = rec.matrixEnd;
    const double start = m.m[a][0] * v[0] + m.m[a][1] * v[1] + m.m[a][2] * v[2] + rec.position[a];
    const double end = e.m[a][0] * (v[0] + v[9]) + e.m[a][1] * (v[1] + v[10]) +
                       e.m[a][2] * (v[2] + v[11]) + rec.positionEnd[a];
    rec.motion.push_back(end - start);
  }
}
void Triangle(void *data, uint32_t i, uint32_t j, uint32_t k) {
  Recording *r = static_cast<Recording *>(data);
  Recorded &rec = r->bySurface[r->current];
  for (uint32_t corner : {i, j, k}) {
    rec.named.at(r->base + corner) = 1;
    rec.corners.push_back(r->base + corner);
    const float *v = &rec.vertices[(size_t)(r->base + corner) * 12];
    for (int a = 0; a < 3; a++)
      rec.world.push_back(rec.matrix.m[a][0] * v[0] + rec.matrix.m[a][1] * v[1] +
                          rec.matrix.m[a][2] * v[2] + rec.position[a]);
  }
}
const TableauSoupFuncs kRecordSoup = {nullptr, Take, Segment, Vertex, Triangle, nullptr, nullptr, nullptr, nullptr, nullptr};
// The same recording, also taking runs (each recorded as its single calls would be).
void Vertices(void *data, const float *const *values, uint32_t count) {
  Recording *r = static_cast<Recording *>(data);
  r->longestVertices = std::max(r->longestVertices, count);
  for (uint32_t n = 0; n < count; n++)
    Vertex(data, values[n]);
}
void Triangles(void *data, const uint32_t *corners, uint32_t count) {
  Recording *r = static_cast<Recording *>(data);
  r->longestTriangles = std::max(r->longestTriangles, count);
  for (uint32_t n = 0; n < count; n++)
    Triangle(data, corners[3 * n], corners[3 * n + 1], corners[3 * n + 2]);
}
const TableauSoupFuncs kRunSoup = {nullptr, Take, Segment, Vertex, Triangle, nullptr, nullptr, nullptr, Vertices, Triangles};
// A task on the lent threads, counted; on the teller's thread it waits (up to 10 s from the
// first task) until one has run on another thread, so that the helpers must take some.
constexpr int32_t kLentTasks = 16;
std::mutex gLentLock;
std::condition_variable gLentSeen;
void LentTask(void *data, int32_t k) {
  Recording *r = static_cast<Recording *>(data);
  static std::chrono::steady_clock::time_point until;
  std::unique_lock<std::mutex> hold(gLentLock);
  if (std::count(r->lentRuns.begin(), r->lentRuns.end(), 0) == kLentTasks)
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  r->lentRuns.at((size_t)k)++;
  if (std::this_thread::get_id() != r->teller) {
    r->besideTeller = true;
    gLentSeen.notify_all();
  } else {
    gLentSeen.wait_until(hold, until, [r] { return r->besideTeller; });
  }
}
void Tell(void *data, uint64_t vertices, uint64_t primitives, const TableauThreads *threads) {
  Recording *r = static_cast<Recording *>(data);
  size_t sent = 0;
  for (const auto &[surface, rec] : r->bySurface)
    sent += rec.vertices.size() / 12;
  r->told.push_back({vertices, primitives, sent});
  std::this_thread::sleep_for(std::chrono::milliseconds(r->tellWaitMs));
  if (threads && threads->run) {
    r->lent = true;
    r->lentRuns.assign(kLentTasks, 0);
    r->teller = std::this_thread::get_id();
    threads->run(threads->runner, LentTask, r, kLentTasks);
  }
}
const TableauSoupFuncs kTellingSoup = {nullptr, Take, Segment, Vertex, Triangle, nullptr, nullptr, Tell, nullptr, nullptr};

// A face of three to five sides at (x, y) of the given type: a quad; a triangle drops its last
// corner, a pentagon adds one below its first edge.
Polygon *SidedFace(Mesh *mesh, double x, double y, int32_t sides, const char *type = "face") {
  const double c[5][3] = {{x, y, 0.1 * x},     {x + 0.5, y - 0.2, 0.1 * x + 0.02},
                          {x + 1, y, 0.1 * x}, {x + 1, y + 1, 0.1 * x + 0.05},
                          {x, y + 1, 0.1 * x}};
  struct Vertex *v[5];
  int32_t n = 0;
  for (int i = 0; i < 5; i++)
    if ((i != 1 || sides == 5) && (i != 4 || sides > 3))
      v[n++] = MeshNewVertex(mesh, c[i]);
  return MeshNewPolygon(mesh, PolyTypeLookup(type), n, v, 0);
}

// The oracles' input (WorldInput): the fixture path, the 3x3 matrix (row i =
// m[i]), the translation, then the sent triangles' corners, all on the second
// line; kWorldPrelude reads it into the fixture's pos and faces, its points in
// world space and the sent corners.
std::string WorldInput(CineEval *eval, CineItem *item, const std::string &fixture,
                       const std::vector<double> &sent) {
  Matrix m;
  Vector offset;
  XfrmWorldTransform3Off(eval, item, &m, &offset);
  std::string input = FixturePath(fixture) + "\n";
  AppendNumbers(&input, &m.m[0][0], 9);
  const double tr[3] = {offset.x, offset.y, offset.z};
  input += " ";
  AppendNumbers(&input, tr, 3);
  input += " ";
  AppendNumbers(&input, sent.data(), sent.size());
  return input;
}
const char *const kWorldPrelude = R"(
path, rest = sys.stdin.read().split('\n', 1)
pos, faces, mats, groups = fixture(path)
v = np.array([float(x) for x in rest.split()])
m, t, sent = v[:9].reshape(3, 3), v[9:12], v[12:].reshape(-1, 3)
world = pos.astype(np.float64) @ m.T + t
)";
// Per fixture: triangles, area, world box, the largest distance of a sent
// corner from the nearest transformed fixture point, and the fixture's used
// points that no corner reached.
const char *const kSurfaceOracle = R"(
tris = sum(len(f) - 2 for f in faces)
area = 0.0
for f in faces:
    p = world[f]
    n = np.zeros(3)
    for a in range(len(f)):
        n += np.cross(p[a], p[(a + 1) % len(f)])
    area += 0.5 * np.linalg.norm(n)
used = sorted({i for f in faces for i in f})
d = np.linalg.norm(sent[:, None, :] - world[None, used, :], axis=2)
missed = int(np.sum(d.min(axis=0) > 1e-4))
lo, hi = world[used].min(axis=0), world[used].max(axis=0)
print(tris, repr(area), *lo, *hi, d.min(axis=1).max(), missed)
)";

// World matrices are stored values: "$world" composes wsclMatrix,
// wrotMatrix and wposMatrix and never reads the transform stack, so keyed
// transforms move an item only once something stores its world placement
// at each time.  This modifier does what a loader's placement driver does
// for the one item it is given (a root item, so world = local): it splits
// the evaluated localMatrix into wrotMatrix (the 3x3) and wposMatrix (the
// translation row).
CineItem *gPlaced = nullptr;
struct PlaceFromStack {
  static int32_t Test(void *, CineItem *item) { return item == gPlaced; }
  static void *Alloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
    const int32_t local = CineEval2AddChannel(eval, item, XFRM_CHAN_LOCAL, CINE_MODCHAN_INPUT);
    const int32_t rot = CineEval2AddChannel(eval, item, XFRM_CHAN_WROT, CINE_MODCHAN_OUTPUT);
    const int32_t pos = CineEval2AddChannel(eval, item, XFRM_CHAN_WPOS, CINE_MODCHAN_OUTPUT);
    return (void *)(intptr_t)(local * 10000 + rot * 100 + pos + 1);
  }
  static void Evaluate(void *, void *instance, CineModAttrs *attrs, void *) {
    const int32_t code = (int32_t)(intptr_t)instance - 1;
    Matrix4 local;
    const Matrix4 *in = (const Matrix4 *)CineEval2AttrReadVal(attrs, code / 10000);
    if (in)
      local = *in;
    else
      Matrix4Ident(&local);
    Matrix4 *rot = (Matrix4 *)CineEval2AttrWriteVal(attrs, code / 100 % 100);
    Matrix4 *pos = (Matrix4 *)CineEval2AttrWriteVal(attrs, code % 100);
    if (rot) {
      *rot = local;
      rot->m[3][0] = rot->m[3][1] = rot->m[3][2] = 0.0;
    }
    if (pos) {
      Matrix4Ident(pos);
      for (int a = 0; a < 3; a++)
        pos->m[3][a] = local.m[3][a];
    }
  }
};
const CineMod2Callbacks kPlaceFromStack = {PlaceFromStack::Test, PlaceFromStack::Alloc,
                                           PlaceFromStack::Evaluate, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class IMeshTest : public IMeshSceneTest {
 protected:
  static void SetUpTestSuite() {
    IMeshSceneTest::SetUpTestSuite();
    ASSERT_EQ(Catch([] { CineMod2Define("imeshtest.place", "mesh", "xfrmCore", &kPlaceFromStack,
                                        nullptr, 127); }),
              0);
  }
  // A mesh item holding a fixture, with translation (none when t is null),
  // rotation and scale.
  CineItem *MeshItem(const std::string &fixture, const double t[3], const double r[3],
                     double scale, CineItem *parent = nullptr) {
    CineItem *item = Make(CineLookupType("mesh"), parent);
    EXPECT_TRUE(item);
    FixtureMesh f = LoadFixture(fixture);
    EXPECT_TRUE(f.mesh);
    EXPECT_EQ(InBlock([&] {
                CineActionSetCustom(Edit(), item, 38, f.mesh);
                const double *values[3] = {t, r, nullptr};
                const double s[3] = {scale, scale, scale};
                values[2] = s;
                const XfrmStdKind kinds[3] = {XFRM_STD_TRANSLATION, XFRM_STD_ROTATION,
                                              XFRM_STD_SCALE};
                for (int k = 0; k < 3; k++) {
                  if (!values[k])
                    continue;  // no translation: the caller keys its own
                  CineItem *x = XfrmAddStdTransform(item, kinds[k]);
                  for (int a = 0; a < 3; a++)
                    CineActionSetConstant(Edit(), x, XFRM_CHAN_X + a, values[k][a]);
                }
              }),
              0);
    return item;
  }
  static int32_t Count(Tableau *t, int32_t kind) { return TableauEltCount(t, kind); }
  // A mesh item holding polygons of one type: count points, the faces (n points each, indices
  // into points) of the type; *item the item, the result its stored mesh (null on failure).
  Mesh *PolygonsItem(CineItem **item, const double (*points)[3], int count, const int *faces, int faceCount,
                     int n, PolyType *type) {
    *item = Make(CineLookupType("mesh"));
    Mesh *mesh = MeshCreate();
    EXPECT_EQ(Catch([&] {
                MeshBatchBegin(mesh);
                std::vector<struct Vertex *> v((size_t)count), corners((size_t)n);
                for (int i = 0; i < count; i++)
                  v[(size_t)i] = MeshNewVertex(mesh, points[i]);
                for (int f = 0; f < faceCount; f++) {
                  for (int k = 0; k < n; k++)
                    corners[(size_t)k] = v[(size_t)faces[f * n + k]];
                  MeshNewPolygon(mesh, type, n, corners.data(), 0);
                }
                MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
                MeshBatchEnd(mesh);
              }),
              0);
    if (InBlock([&] { CineActionSetCustom(Edit(), *item, IMESH_CHAN_MESH, mesh); }) != 0)
      return nullptr;
    return IMeshGetMesh(*item, Edit());
  }
  // A mesh item holding one face, the unit square kUnitQuad: *item the item, the result its
  // stored mesh (null on failure).
  Mesh *UnitQuadItem(CineItem **item) {
    const int quad[4] = {0, 1, 2, 3};
    return PolygonsItem(item, kUnitQuad, 4, quad, 1, 4, PolyTypeLookup("face"));
  }
  // What a render of the context samples of the item, as each frame makes one (a Tableau made
  // again, its proxies expanded): the item's surfaces sampled at the render level (no rate).
  Recording RenderLevelSample(TxCon *context, CineItem *item) {
    Recording rec;
    rec.instanceIID = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
    Tableau *t = nullptr;
    EXPECT_EQ(Catch([&] {
                t = TxConUpdate(context, 0);
                for (int32_t i = 0; t && i < Count(t, TABLEAU_PROXY); i++)
                  TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, i));
              }),
              0);
    for (int32_t i = 0; t && i < Count(t, TABLEAU_SURFACE); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
      if (TableauEltItem(e) == item) {
        EXPECT_EQ(Catch([&] { TableauSampleSurface(e, nullptr, 0.0f, &kRecordSoup, &rec); }), 0);
      }
    }
    return rec;
  }
  // Gives item's record on context an end-of-shutter mesh, an instance of its evaluated mesh
  // with point i moved by move(i, axis), and motion; *record the record.  The end mesh (the
  // caller destroys it after the contexts; the record destroys its stack), null on failure.
  Mesh *EndOfShutter(TxCon *context, CineItem *item,
                     const std::function<double(int32_t, int)> &move, MeshRenderRecord **record) {
    MeshRenderRecord *r = nullptr;
    *record = nullptr;
    if (Catch([&] { r = MeshProxyAllocate(context, item); }) != 0 || !r || !r->evaluated) {
      ADD_FAILURE() << "no record";
      return nullptr;
    }
    Mesh *mesh = r->evaluated, *end = MeshInstCreate(mesh, 0);
    MeshStack *endStack = end ? MeshStackCreate() : nullptr;
    if (!endStack) {
      ADD_FAILURE() << "no end mesh";
      return nullptr;
    }
    for (int32_t i = 0; i < (int32_t)MeshNumVrts(mesh); i++) {
      float start[3];
      MeshVertexPosF(mesh, MeshVrtByIndex(mesh, i), start);
      double p[3];
      for (int a = 0; a < 3; a++)
        p[a] = (double)start[a] + move(i, a);
      MeshVertexSet(end, MeshVrtByIndex(end, i), p);
    }
    MeshChangeEvent(end, MESH_CHG_POSITIONS);  // reported as a deformer's edits are
    EXPECT_TRUE(MeshStackApplyMesh(endStack, end, MESHAPPLY_GENERATOR, "__base__"));
    r->meshStackEnd = endStack;
    r->stateFlags.fetch_or(MRR_MOTION);
    *record = r;
    return end;
  }
  Recording Sample(Tableau *t, CineItem *only = nullptr,
                   const TableauSoupFuncs *funcs = &kRecordSoup) {
    Recording r;
    r.instanceIID = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
    r.only = only;
    EXPECT_EQ(Catch([&] { TableauAllSurfaces(t, nullptr, funcs, &r); }), 0);
    return r;
  }
};

TEST_F(IMeshTest, StartupIsCountedAndDefinesTheMeshTypes) {
  EXPECT_EQ(IMeshStartup(), 1);  // only counts
  IMeshShutdown();
  EXPECT_EQ(CineLookupType("mesh"), 4);
  EXPECT_EQ(CineLookupType("meshInst"), 7);
  EXPECT_TRUE(CineTypeTest(4, 3));
  CineItem *mesh = Make(4), *inst = Make(7), *loc = Make(3);
  ASSERT_TRUE(mesh && inst && loc);
  const std::pair<int32_t, const char *> channels[] = {
      {29, "curves"}, {31, "radius"}, {34, "polygons"}, {35, "sides"},
      {36, "start"},  {37, "end"},    {38, "mesh"},     {40, "pcrEnable"}};
  for (auto [index, name] : channels)
    EXPECT_STREQ(CineChannelName(mesh, index), name) << index;
  EXPECT_STREQ(CineChannelName(inst, 30), "mesh");
  // The base mesh is the edit action's value of "mesh", for mesh items only: a new mesh item
  // is given an empty one in the setup action, which the edit action reads through to.
  Mesh *base = IMeshAutoMesh(mesh);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base, CineActionValueCust(CineActionGetDefault(scene, CINE_ACTION_SETUP), mesh, 38));
  EXPECT_TRUE(MeshIsEmpty(base));
  EXPECT_EQ(IMeshAutoMesh(inst), nullptr);
  EXPECT_EQ(IMeshAutoMesh(loc), nullptr);
  for (const char *g : {"meshInst", "meshFeature", "meshLOD"})
    EXPECT_NE(CinemaGraphLookup(scene, g), nullptr) << g;
}

TEST_F(IMeshTest, FixturesSampleIntoTheirTransformedTriangles) {
  struct Case {
    const char *fixture;
    double t[3], r[3], scale;
  } cases[] = {{"sphere", {1.5, -2, 0.25}, {0.3, -0.2, 0.7}, 1.25},
               {"cube", {-3, 1, 2}, {0, 0.9, 0}, 0.5},
               {"torus", {0, 0, -4}, {1.1, 0.4, -0.3}, 2.0},
               {"grid", {0.5, 2, -1}, {0.2, 0, 0.1}, 1.5}};
  std::vector<CineItem *> items;
  for (const Case &c : cases)
    items.push_back(MeshItem(c.fixture, c.t, c.r, c.scale));
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  const int32_t n = (int32_t)items.size();
  // One proxy per item, no surface element before the first sample.
  ASSERT_EQ(Count(t, TABLEAU_PROXY), n);
  EXPECT_EQ(Count(t, TABLEAU_SURFACE), 0);
  for (int32_t i = 0; i < n; i++)
    EXPECT_EQ(TableauEltItem(TableauEltByIndex(t, TABLEAU_PROXY, i)), items[i]);
  Recording rec = Sample(t);
  EXPECT_GE(Count(t, TABLEAU_SURFACE), n);
  // Gather the triangles per item.
  std::map<CineItem *, std::vector<double>> perItem;
  for (int32_t i = 0; i < Count(t, TABLEAU_SURFACE); i++) {
    TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
    XObject kind = TableauEltInterface(e);
    auto found = rec.bySurface.find(kind);
    ASSERT_NE(found, rec.bySurface.end()) << i;
    const Recorded &got = found->second;
    std::vector<double> &w = perItem[TableauEltItem(e)];
    w.insert(w.end(), got.world.begin(), got.world.end());
    // Triangles share their corners: within a part no vertex is sent twice (same bits), and
    // every vertex sent is a corner of some triangle.
    for (size_t p = 0; p < got.parts.size(); p++) {
      const size_t end = p + 1 < got.parts.size() ? got.parts[p + 1] : got.named.size();
      std::set<std::string> seen;
      for (size_t v = got.parts[p]; v < end; v++) {
        EXPECT_TRUE(seen.insert(std::string((const char *)&got.vertices[v * 12], 48)).second)
            << "vertex " << v << " of surface " << i;
        EXPECT_TRUE(got.named[v]) << "vertex " << v << " of surface " << i;
      }
    }
  }
  CineEval *eval = TxConGetEvalStart(context);
  for (size_t k = 0; k < items.size(); k++) {
    SCOPED_TRACE(cases[k].fixture);
    const std::vector<double> &w = perItem[items[k]];
    const std::string input = WorldInput(eval, items[k], cases[k].fixture, w);
    std::string script = std::string(kPyFixtures) + kWorldPrelude + kSurfaceOracle;
    std::vector<double> o = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(o.size(), 10u);
    EXPECT_EQ(w.size() / 9, (size_t)o[0]);
    double area = 0;
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (size_t i = 0; i < w.size(); i += 9) {
      const double *p = &w[i];
      const double u[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
      const double v[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
      const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                           u[0] * v[1] - u[1] * v[0]};
      area += 0.5 * sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
      for (int a = 0; a < 9; a++) {
        lo[a % 3] = std::min(lo[a % 3], p[a]);
        hi[a % 3] = std::max(hi[a % 3], p[a]);
      }
    }
    EXPECT_NEAR(area, o[1], 1e-6 * o[1]);
    for (int a = 0; a < 3; a++) {
      EXPECT_NEAR(lo[a], o[2 + a], 1e-5) << a;
      EXPECT_NEAR(hi[a], o[5 + a], 1e-5) << a;
    }
    EXPECT_LT(o[8], 1e-5);   // every corner is a transformed fixture point
    EXPECT_EQ(o[9], 0.0);    // and every used point is reached
  }
}

// Once every bin of a record is sampled its mesh's face data goes (the render reads it no more);
// a second sampling, as a reload after an eviction, makes it anew and sends the same vertices,
// smooth normals included, bit for bit, and keeps it: the data goes once per record.
TEST_F(IMeshTest, ASampledMeshGivesItsFaceDataBackAndSamplesAlikeAgain) {
  const double zero[3] = {0, 0, 0}, away[3] = {4, 0, 0};
  CineItem *items[] = {MeshItem("sphere", zero, zero, 1.0), MeshItem("torus", away, zero, 1.0)};
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  MeshMeta *face = (MeshMeta *)Face()->metaKind;
  Mesh *meshes[2] = {nullptr, nullptr};
  const Recording first = Sample(t);
  for (int i = 0; i < 2; i++) {
    MeshRenderRecord *r = nullptr;
    ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, items[i]); }), 0);
    ASSERT_TRUE(r);
    meshes[i] = r->sampledMesh ? r->sampledMesh : r->evaluated;  // the mesh its bins sample
    ASSERT_TRUE(meshes[i]);
    EXPECT_EQ(FACEMetaHeld(meshes[i]), 0) << i;
    EXPECT_EQ(MeshMetaRetrieve(face, meshes[i], nullptr), nullptr) << i;
    EXPECT_EQ(MeshMetaTestValid(face, meshes[i]), 0) << i;
  }
  const Recording again = Sample(t);
  ASSERT_EQ(again.bySurface.size(), first.bySurface.size());
  ASSERT_GE(first.bySurface.size(), 2u);
  for (const auto &[surface, got] : first.bySurface) {
    auto found = again.bySurface.find(surface);
    ASSERT_NE(found, again.bySurface.end());
    EXPECT_FALSE(got.vertices.empty());
    ASSERT_EQ(found->second.vertices.size(), got.vertices.size());
    EXPECT_EQ(memcmp(found->second.vertices.data(), got.vertices.data(),
                     got.vertices.size() * sizeof(float)), 0);
  }
  for (Mesh *m : meshes)
    EXPECT_EQ(MeshMetaTestValid(face, m), 1);
}

// A bin of thousands of faces is made on helper threads: whatever their number, the soup gets
// what one thread sends, bit for bit and in the same order (parts, vertices, triangles), from
// caches filled by the sampling itself (A alone first on one thread, then B cold beside A warm
// on eight helpers, then both on three), and the triangles are the fixture's (numpy).
TEST_F(IMeshTest, LargeBinsSampleAlikeOnAnyNumberOfHelpers) {
  ASSERT_EQ(MTPoolPrepare(), 1);  // the helpers are tasks on the parked pool
  const double t[3] = {0.5, -1, 2}, r[3] = {0.3, 0.1, -0.2};
  CineItem *a = MeshItem("field", t, r, 0.75), *b = MeshItem("field", t, r, 0.75);
  // Per item, in element order: the part starts, the vertices' bits and the world triangles.
  struct Sent {
    std::vector<uint32_t> parts;
    std::vector<float> vertices;
    std::vector<double> world;
  };
  // The longest runs a soup taking runs was sent, per sampling with it.
  std::vector<std::pair<uint32_t, uint32_t>> longest;
  auto sample = [&](int32_t workers, CineItem *only, const TableauSoupFuncs *funcs = &kRecordSoup) {
    const int32_t was = MeshWalkSetWorkers(workers);
    TxCon *context = Context();
    EXPECT_TRUE(context);
    Tableau *tableau = context ? TxConGetTableau(context) : nullptr;
    Recording rec;
    if (tableau)
      rec = Sample(tableau, only, funcs);
    MeshWalkSetWorkers(was);
    if (funcs == &kRunSoup)
      longest.push_back({rec.longestVertices, rec.longestTriangles});
    std::map<CineItem *, Sent> out;
    for (int32_t i = 0; tableau && i < Count(tableau, TABLEAU_SURFACE); i++) {
      TableauElt *e = TableauEltByIndex(tableau, TABLEAU_SURFACE, i);
      auto found = rec.bySurface.find(TableauEltInterface(e));
      if (found == rec.bySurface.end())
        continue;
      Sent &s = out[TableauEltItem(e)];
      for (uint32_t part : found->second.parts)
        s.parts.push_back(part + (uint32_t)(s.vertices.size() / 12));
      s.vertices.insert(s.vertices.end(), found->second.vertices.begin(),
                        found->second.vertices.end());
      s.world.insert(s.world.end(), found->second.world.begin(), found->second.world.end());
    }
    return out;
  };
  std::map<CineItem *, Sent> one = sample(1, a), eight = sample(8, nullptr),
                             three = sample(3, nullptr);
  // A soup taking runs gets the same, on helpers in runs of a part's new vertices and of its
  // triangles (of a window's part at most, each run longer than a chunk of records).
  std::map<CineItem *, Sent> oneRuns = sample(1, a, &kRunSoup), eightRuns = sample(8, b, &kRunSoup);
  ASSERT_EQ(longest.size(), 2u);
  EXPECT_GT(longest[1].first, 64u);
  EXPECT_GT(longest[1].second, 64u);
  ASSERT_EQ(one.size(), 1u);
  const Sent &reference = one[a];
  ASSERT_EQ(reference.world.size(), 96u * 96 * 2 * 9);
  const struct {
    const char *what;
    const Sent &got;
  } runs[] = {{"A on 8", eight[a]},        {"B on 8", eight[b]},         {"A on 3", three[a]},
              {"B on 3", three[b]},        {"A in runs on 1", oneRuns[a]},
              {"B in runs on 8", eightRuns[b]}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.what);
    EXPECT_EQ(run.got.parts, reference.parts);
    ASSERT_EQ(run.got.vertices.size(), reference.vertices.size());
    EXPECT_EQ(memcmp(run.got.vertices.data(), reference.vertices.data(),
                     reference.vertices.size() * sizeof(float)),
              0);
    EXPECT_EQ(run.got.world, reference.world);
  }
  const std::string input = WorldInput(TxConGetEvalStart(Context()), b, "field", eight[b].world);
  // The oracle: the fixture's triangle count and area, and each corner's nearest transformed
  // fixture point among those within 1e-4 in x (sorted), so no all-pairs distance table.
  const char *const kNearOracle = R"(
by_size = collections.defaultdict(list)
for f in faces:
    by_size[len(f)].append(f)
area = 0.0
for fs in by_size.values():
    p = world[np.array(fs)]
    n = np.cross(p, np.roll(p, -1, axis=1)).sum(axis=1)
    area += 0.5 * np.linalg.norm(n, axis=1).sum()
order = np.argsort(world[:, 0])
wx = world[order, 0]
lo = np.searchsorted(wx, sent[:, 0] - 1e-4)
hi = np.searchsorted(wx, sent[:, 0] + 1e-4, 'right')
best = np.full(len(sent), np.inf)
near = np.zeros(len(sent), dtype=int)
for k in range(int((hi - lo).max(initial=0))):
    at = np.minimum(lo + k, len(wx) - 1)
    d = np.linalg.norm(sent - world[order[at]], axis=1)
    d[lo + k >= hi] = np.inf
    better = d < best
    best[better], near[better] = d[better], order[at][better]
used = np.unique(np.fromiter((i for f in faces for i in f), dtype=int))
reached = np.zeros(len(world), dtype=bool)
reached[near[best < 1e-5]] = True
print(sum(len(f) - 2 for f in faces), repr(area), best.max(), int((~reached[used]).sum()))
)";
  std::string script = std::string(kPyFixtures) + kWorldPrelude + kNearOracle;
  std::vector<double> o = RunPythonOracle(script.c_str(), input);
  ASSERT_EQ(o.size(), 4u);
  const std::vector<double> &w = eight[b].world;
  EXPECT_EQ(w.size() / 9, (size_t)o[0]);
  double area = 0;
  for (size_t i = 0; i < w.size(); i += 9) {
    const double u[3] = {w[i + 3] - w[i], w[i + 4] - w[i + 1], w[i + 5] - w[i + 2]};
    const double v[3] = {w[i + 6] - w[i], w[i + 7] - w[i + 1], w[i + 8] - w[i + 2]};
    const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    area += 0.5 * sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  }
  EXPECT_NEAR(area, o[1], 1e-3 * o[1]);  // each quad split along one of its diagonals
  EXPECT_LT(o[2], 1e-5);  // every corner is a transformed fixture point
  EXPECT_EQ(o[3], 0.0);   // and every point is reached
}

// The helpers number the vertices of whole parts and the replay sends by their numbers, in
// windows of whole parts: the soup gets what one thread sends (the same parts, vertex bits and
// corner numbers) at any helper count, whether every pool thread, one or none joins the run
// (the sampling thread then makes every share), with hidden faces among the parts' polygons, faces
// of three, four and five sides side by side (their vertices and triangles take places of their
// own sizes) and one part of more faces than a window holds (a pile of equal quads: its vertices
// are sent once).
TEST_F(IMeshTest, HelpersNumberWholePartsAsOneThreadSends) {
  ASSERT_EQ(MTPoolPrepare(), 1);  // the helpers are tasks on the parked pool
  const int32_t side = 64, hiddenEvery = 11, piled = 2300;
  CineItem *item = Make(CineLookupType("mesh"));
  Mesh *mesh = MeshCreate();
  ASSERT_TRUE(item && mesh);
  MeshBatchBegin(mesh);
  int32_t shownTriangles = 0;
  auto face = [&](double x, double y, int32_t sides, int32_t hidden) {
    Polygon *p = SidedFace(mesh, x, y, sides);
    if (hidden)
      PTagSet(p, 0x48494445u /* 'HIDE' */, "1");
    shownTriangles += hidden ? 0 : sides - 2;
  };
  for (int32_t i = 0; i < side; i++)
    for (int32_t j = 0; j < side; j++)
      face(i, j, 3 + (i + 2 * j) % 3, (i * side + j) % hiddenEvery == 0);
  for (int32_t k = 0; k < piled; k++)
    face(3 * side, 0, 4, 0);
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  auto sample = [&](int32_t workers, int32_t joining, const TableauSoupFuncs *funcs = &kRecordSoup) {
    const int32_t was = MeshWalkSetWorkers(workers);
    MTPoolSetJoinLimitForTest(joining);
    TxCon *context = Context();
    EXPECT_TRUE(context);
    Recording rec;
    if (context)
      rec = Sample(TxConGetTableau(context), item, funcs);
    MTPoolSetJoinLimitForTest(-1);
    MeshWalkSetWorkers(was);
    EXPECT_EQ(rec.bySurface.size(), 1u);
    return rec.bySurface.empty() ? Recorded() : rec.bySurface.begin()->second;
  };
  const Recorded one = sample(1, -1);
  ASSERT_EQ(one.corners.size(), (size_t)shownTriangles * 3);
  // A soup taking runs gets the same (a part with hidden faces sends fewer triangles than it
  // counted: the rest follow without a gap).
  const struct {
    int32_t workers, joining;  // joining: the most pool threads in the run (-1: all)
    const TableauSoupFuncs *funcs;
  } runs[] = {{2, -1, &kRecordSoup}, {5, -1, &kRecordSoup}, {13, -1, &kRecordSoup},
              {5, 1, &kRecordSoup},  {13, 0, &kRecordSoup}, {5, -1, &kRunSoup},
              {13, 0, &kRunSoup}};
  for (const auto &run : runs) {
    SCOPED_TRACE(testing::Message() << run.workers << " workers, joining " << run.joining
                                    << (run.funcs == &kRunSoup ? ", in runs" : ""));
    const Recorded got = sample(run.workers, run.joining, run.funcs);
    EXPECT_EQ(got.parts, one.parts);
    ASSERT_EQ(got.vertices.size(), one.vertices.size());
    EXPECT_EQ(memcmp(got.vertices.data(), one.vertices.data(), one.vertices.size() * sizeof(float)),
              0);
    EXPECT_EQ(got.corners, one.corners);
  }
  // The pile is one part, its corners sent once.
  size_t pile = 0;
  for (size_t v = 0; v < one.vertices.size() / 12; v++)
    pile += one.vertices[v * 12] >= 3.0f * side;
  EXPECT_EQ(pile, 4u);
}

// A later sampling (the face data given back once) records its walk in arrays that grow as it
// goes, a part's polygons at a time: two far apart patches of 200 quads each, two parts whose
// second takes the arrays past half as much again as their first room, sample alike on one
// thread and on helpers, again and again.
TEST_F(IMeshTest, ALaterSamplingsRecordGrowsByWholeParts) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t side = 10;
  CineItem *item = Make(CineLookupType("mesh"));
  Mesh *mesh = MeshCreate();
  ASSERT_TRUE(item && mesh);
  MeshBatchBegin(mesh);
  for (const double at : {0.0, 100.0})
    for (int32_t i = 0; i < 2 * side; i++)
      for (int32_t j = 0; j < side; j++) {
        const double c[4][3] = {{at + i, at + j, 0}, {at + i + 1, at + j, 0},
                                {at + i + 1, at + j + 1, 0.1}, {at + i, at + j + 1, 0.1}};
        struct Vertex *v[4];
        for (int k = 0; k < 4; k++)
          v[k] = MeshNewVertex(mesh, c[k]);
        MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0);
      }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  auto sample = [&](int32_t workers) {
    const int32_t was = MeshWalkSetWorkers(workers);
    TxCon *context = Context();
    EXPECT_TRUE(context);
    Recording rec;
    if (context)
      rec = Sample(TxConGetTableau(context), item);
    MeshWalkSetWorkers(was);
    EXPECT_EQ(rec.bySurface.size(), 1u);
    return rec.bySurface.empty() ? Recorded() : rec.bySurface.begin()->second;
  };
  const int32_t kept = IMesh_SetFaceDataKept(1);
  const Recorded one = sample(1);
  ASSERT_EQ(one.corners.size(), (size_t)4 * side * side * 2 * 3);
  for (int32_t round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const Recorded got = sample(8);
    EXPECT_EQ(got.parts, one.parts);
    EXPECT_EQ(got.vertices, one.vertices);
    EXPECT_EQ(got.corners, one.corners);
  }
  IMesh_SetFaceDataKept(kept);
}

// Every call a soup got, in order: each box it was asked about and its answer, each part it was
// offered, every vertex's bits and every triangle's corners.  It refuses the boxes that lie wholly
// above a height y (and, with a box wanted, those that miss it), so a walk leaves out whole
// subtrees, as a segment's reload does.
struct TraceSoup {
  CineItem *only = nullptr;
  float above = INFINITY;
  const float *want = nullptr;  // min x, y, z, max x, y, z
  std::vector<uint32_t> calls;  // a code (1 box, 2 part, 3 vertex, 4 triangle), then its values
  size_t boxes = 0, refused = 0;
  void Put(uint32_t code, const float *v, int n) {
    calls.push_back(code);
    for (int k = 0; k < n; k++) {
      uint32_t bits;
      memcpy(&bits, v + k, sizeof bits);
      calls.push_back(bits);
    }
  }
  static int32_t TestBox(void *data, const float b[6]) {
    TraceSoup *s = static_cast<TraceSoup *>(data);
    int32_t yes = b[1] <= s->above;
    for (int k = 0; s->want && k < 3; k++)
      yes &= b[k + 3] >= s->want[k] && b[k] <= s->want[k + 3];
    s->Put(1, b, 6);
    s->calls.push_back((uint32_t)yes);
    s->boxes++;
    s->refused += !yes;
    return yes;
  }
  static int32_t Filter(void *data, TableauElt *e) {
    return TableauEltItem(e) == static_cast<TraceSoup *>(data)->only;
  }
  static int32_t Segment(void *data, XObject, uint32_t id, int32_t type) {
    TraceSoup *s = static_cast<TraceSoup *>(data);
    s->calls.insert(s->calls.end(), {2u, id, (uint32_t)type});
    return type == 3;
  }
  static void Vertex(void *data, const float *v) { static_cast<TraceSoup *>(data)->Put(3, v, 12); }
  static void Triangle(void *data, uint32_t i, uint32_t j, uint32_t k) {
    static_cast<TraceSoup *>(data)->calls.insert(static_cast<TraceSoup *>(data)->calls.end(),
                                                 {4u, i, j, k});
  }
};

// A large bin's walk is recorded with the box tests on the sampling thread, in walk order, and
// the parts' polygons taken and counted in shares on the pool: the soup gets the calls, box tests
// included, that a sampling on one thread makes, in the same order, whether every pool thread
// joins or none (the sampling thread takes every share), for faces of three, four and five sides
// side by side, piles of equal faces that no split parts (a node's own list when larger than a
// part), with boxes refused, and in a later sampling of a mesh whose face data stays, as under a
// cache too small for the mesh (its record grows as it goes), also culled to a part's box as a
// reload.  A mesh with curves and lines among its faces (which no helper makes: the parts are
// recorded again on the sampling thread) gets the same too.
TEST_F(IMeshTest, ARecordTakenInSharesGivesTheSoupWhatOneThreadGives) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t side = 72;
  auto build = [&](bool others) {
    Mesh *mesh = MeshCreate();
    EXPECT_TRUE(mesh);
    MeshBatchBegin(mesh);
    for (int32_t i = 0; i < side; i++)
      for (int32_t j = 0; j < side; j++)
        SidedFace(mesh, i, j, 3 + (i + 2 * j) % 3);
    const struct {
      int32_t sides, count;
      double x, y;
    } piles[] = {{4, 300, 2.0 * side, 0}, {3, 300, 2.0 * side, side}, {5, 200, 0, 2.0 * side}};
    for (const auto &pile : piles)
      for (int32_t k = 0; k < pile.count; k++)
        SidedFace(mesh, pile.x, pile.y, pile.sides);
    for (int32_t k = 0; others && k < 8; k++)
      SidedFace(mesh, 9.0 * k + 0.5, 20.5, 4, k % 2 ? "curve" : "line");
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshBatchEnd(mesh);
    CineItem *item = Make(CineLookupType("mesh"));
    EXPECT_TRUE(item);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
    return item;
  };
  auto sample = [&](CineItem *item, int32_t workers, int32_t joining, float above,
                    const float *want) {
    const int32_t was = MeshWalkSetWorkers(workers);
    MTPoolSetJoinLimitForTest(joining);
    TraceSoup soup;
    soup.only = item;
    soup.above = above;
    soup.want = want;
    const TableauSoupFuncs funcs = {TraceSoup::TestBox, TraceSoup::Filter, TraceSoup::Segment,
                                    TraceSoup::Vertex,  TraceSoup::Triangle, nullptr, nullptr,
                                    nullptr, nullptr, nullptr};
    TxCon *context = Context();
    EXPECT_TRUE(context);
    if (context) {
      EXPECT_EQ(Catch([&] { TableauAllSurfaces(TxConGetTableau(context), nullptr, &funcs, &soup); }),
                0);
    }
    MTPoolSetJoinLimitForTest(-1);
    MeshWalkSetWorkers(was);
    return soup;
  };
  auto alike = [](const TraceSoup &got, const TraceSoup &one) {
    const auto at = std::mismatch(got.calls.begin(), got.calls.end(), one.calls.begin(),
                                  one.calls.end());
    EXPECT_TRUE(at.first == got.calls.end() && at.second == one.calls.end())
        << "calls differ from value " << at.first - got.calls.begin() << " of "
        << got.calls.size() << " (one thread: " << one.calls.size() << ")";
  };
  const float part[6] = {20.5f, 30.5f, -1, 22.5f, 32.5f, 10};  // a few quads' points
  const struct {
    const char *what;
    float above;
  } cuts[] = {{"all", INFINITY}, {"above 60 refused", 60}};
  for (const bool others : {false, true}) {
    CineItem *item = build(others);
    for (const int32_t keep : {0, 1}) {
      const int32_t kept = IMesh_SetFaceDataKept(keep);
      for (const auto &cut : cuts) {
        SCOPED_TRACE(testing::Message() << cut.what << (others ? ", curves and lines" : "")
                                        << (keep ? ", face data kept" : ""));
        const TraceSoup one = sample(item, 1, -1, cut.above, nullptr);
        ASSERT_GT(one.boxes, 100u);
        EXPECT_EQ(one.refused > 0, cut.above < INFINITY);
        const struct {
          int32_t workers, joining;
        } runs[] = {{8, -1}, {8, 0}, {3, -1}};
        for (const auto &run : runs) {
          SCOPED_TRACE(testing::Message() << run.workers << " workers, joining " << run.joining);
          alike(sample(item, run.workers, run.joining, cut.above, nullptr), one);
        }
      }
      if (keep) {
        SCOPED_TRACE(testing::Message() << "a part's box alone" << (others ? ", curves" : ""));
        const TraceSoup one = sample(item, 1, -1, INFINITY, part);
        EXPECT_GT(one.refused, 0u);
        alike(sample(item, 8, -1, INFINITY, part), one);
      }
      IMesh_SetFaceDataKept(kept);
    }
  }
}

// A helped sampling tells the soup, before it sends anything, the triangles it sends and about
// as many vertices, at any helper count: never more than it sends (each told one is then taken);
// for a flat grid of quads sharing their corners (one normal), cut into parts, at least nine in
// ten (each part's
// patch counted by Euler's formula); for quads of corners of their own, fewer.  It lends the
// soup its threads as it tells: each task the soup gives them runs once, and, with a pool, the
// helpers run some beside the sampling thread.
TEST_F(IMeshTest, HelpedSamplingTellsTheSoupWhatItSendsBeforeItSends) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int32_t side = 72;
  auto grid = [&](bool shared) {
    CineItem *item = Make(CineLookupType("mesh"));
    Mesh *mesh = MeshCreate();
    EXPECT_TRUE(item && mesh);
    MeshBatchBegin(mesh);
    std::vector<struct Vertex *> points;
    for (int32_t i = 0; i <= side && shared; i++)
      for (int32_t j = 0; j <= side; j++) {
        const double p[3] = {(double)i, (double)j, 0.0};
        points.push_back(MeshNewVertex(mesh, p));
      }
    for (int32_t i = 0; i < side; i++)
      for (int32_t j = 0; j < side; j++) {
        struct Vertex *v[4];
        const int32_t di[4] = {0, 1, 1, 0}, dj[4] = {0, 0, 1, 1};
        for (int k = 0; k < 4; k++) {
          const int32_t x = i + di[k], y = j + dj[k];
          const double p[3] = {(double)x, (double)y, 0.0};
          v[k] = shared ? points[(size_t)x * (side + 1) + y] : MeshNewVertex(mesh, p);
        }
        MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0);
      }
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshBatchEnd(mesh);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
    return item;
  };
  const struct {
    const char *what;
    bool shared;
    double least;  // of the vertices sent
  } cases[] = {{"shared corners", true, 0.9}, {"corners of their own", false, 0.0}};
  // Workers, and how long the soup takes to be told before it lends (ms).  The grid's faces are
  // few windows, all in the helpers' hands before the soup is told: told slowly, it finds them
  // made, and the helpers must still be there to take the tasks it lends.
  const std::pair<int32_t, int> runs[] = {{2, 0}, {6, 0}, {6, 100}};
  for (const auto &c : cases) {
    CineItem *item = grid(c.shared);
    for (const auto &[workers, wait] : runs) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << workers << " workers, told in "
                                      << wait << " ms");
      const int32_t was = MeshWalkSetWorkers(workers);
      TxCon *context = Context();
      ASSERT_TRUE(context);
      Recording r;
      r.instanceIID = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
      r.only = item;
      r.tellWaitMs = wait;
      EXPECT_EQ(Catch([&] { TableauAllSurfaces(TxConGetTableau(context), nullptr, &kTellingSoup, &r); }),
                0);
      MeshWalkSetWorkers(was);
      ASSERT_EQ(r.bySurface.size(), 1u);
      const Recorded &sent = r.bySurface.begin()->second;
      const size_t vertices = sent.vertices.size() / 12, triangles = sent.corners.size() / 3;
      ASSERT_EQ(triangles, (size_t)side * side * 2);
      ASSERT_EQ(r.told.size(), 1u);
      EXPECT_EQ(r.told[0].sent, 0u);
      EXPECT_EQ(r.told[0].primitives, triangles);
      EXPECT_LE(r.told[0].vertices, vertices);
      EXPECT_GE((double)r.told[0].vertices, c.least * (double)vertices);
      ASSERT_TRUE(r.lent);
      EXPECT_EQ(r.lentRuns, std::vector<int>(kLentTasks, 1));
      if (MTSysNumProcessors() > 1) {
        EXPECT_TRUE(r.besideTeller);
      }
    }
  }
}

// A helped sampling whose allocations fail, each in turn (the sampling thread's and its helpers':
// the record, the shares, the helpers' buffers and vertex tables, the windows), raises out of
// memory or sends what an undisturbed one sends; its helpers end either way, and nothing they
// made is left behind (the sanitised build's leak check).  The next sampling sends the bits an
// undisturbed one sends.
TEST_F(IMeshTest, HelpedSamplingOutOfMemoryRaisesAndLeavesNothing) {
  ASSERT_EQ(MTPoolPrepare(), 1);  // the helpers are tasks on the parked pool
  const double zero[3] = {0, 0, 0};
  CineItem *item = MeshItem("field", zero, zero, 1.0);
  const int32_t was = MeshWalkSetWorkers(4);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  const Recording reference = Sample(t, item);
  ASSERT_EQ(reference.bySurface.size(), 1u);
  const Recorded &want = reference.bySurface.begin()->second;
  ASSERT_EQ(want.world.size(), 96u * 96 * 2 * 9);
  auto attempt = [&](Recording *r) {
    r->instanceIID = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
    r->only = item;
    return Catch([&] { TableauAllSurfaces(t, nullptr, &kRecordSoup, r); });
  };
  Recording again, counted;
  ASSERT_EQ(attempt(&again), 0);  // keeps the octree and face data it makes: the later ones alike
  HeapTestFailAfter(INT64_MAX);
  const KxResult whole = attempt(&counted);
  HeapTestCounts counts;
  HeapTestGetCounts(&counts);
  HeapTestFailAfter(-1);
  ASSERT_EQ(whole, 0);
  ASSERT_GT(counts.allocations, 0);
  int64_t raised = 0;
  for (int64_t n = 0; n < counts.allocations; n++) {
    Recording r;
    HeapTestFailOnce(n);
    const KxResult code = attempt(&r);
    HeapTestCounts got;
    HeapTestGetCounts(&got);
    HeapTestFailAfter(-1);
    // A failure some step absorbs still sends every bit.
    raised += code != 0;
    if (got.injected && code) {
      EXPECT_EQ(code, KXe_OUTOFMEMORY) << "allocation " << n;
      continue;
    }
    ASSERT_EQ(code, 0) << "allocation " << n;
    ASSERT_EQ(r.bySurface.size(), 1u) << "allocation " << n;
    const Recorded &sent = r.bySurface.begin()->second;
    EXPECT_EQ(sent.parts, want.parts) << "allocation " << n;
    EXPECT_EQ(sent.corners, want.corners) << "allocation " << n;
    EXPECT_EQ(sent.world, want.world) << "allocation " << n;
  }
  EXPECT_GT(raised, 0);
  const Recording after = Sample(t, item);
  MeshWalkSetWorkers(was);
  ASSERT_EQ(after.bySurface.size(), 1u);
  const Recorded &b = after.bySurface.begin()->second;
  EXPECT_EQ(b.parts, want.parts);
  ASSERT_EQ(b.vertices.size(), want.vertices.size());
  EXPECT_EQ(memcmp(b.vertices.data(), want.vertices.data(), want.vertices.size() * sizeof(float)),
            0);
  EXPECT_EQ(b.corners, want.corners);
}

// A large bin sampled on helpers replays its recorded walk without the octree, so the octree its
// record made for the render goes before the replay; one drawn before the render (the viewport's
// buffers live in it) stays.  A second sampling, as a reload's, bins the mesh anew, sends the
// same bits and keeps that octree.
TEST_F(IMeshTest, HelpedSamplingGivesBackOnlyTheOctreeItsRecordMade) {
  const double zero[3] = {0, 0, 0};
  const struct {
    const char *what;
    int32_t drawn;  // the viewport's buffers made before the render's records
    int32_t held;   // an octree after the first sampling
  } cases[] = {{"made for the render", 0, 0}, {"drawn before", 1, 1}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    CineItem *item = MeshItem("field", zero, zero, 1.0);
    Mesh *mesh = IMeshAutoMesh(item);
    ASSERT_TRUE(mesh);
    if (k.drawn) {
      ASSERT_EQ(Catch([&] { MeshVBValidateItem(mesh, item); }), 0);
    }
    EXPECT_EQ(MeshOTHeld(mesh), k.drawn);
    const int32_t was = MeshWalkSetWorkers(8);
    TxCon *context = Context();
    ASSERT_TRUE(context);
    Tableau *t = TxConGetTableau(context);
    EXPECT_EQ(MeshOTHeld(mesh), 1);  // the records' building walks it
    const Recording first = Sample(t, item);
    EXPECT_EQ(MeshOTHeld(mesh), k.held);
    const Recording again = Sample(t, item);
    MeshWalkSetWorkers(was);
    EXPECT_EQ(MeshOTHeld(mesh), 1);
    ASSERT_EQ(first.bySurface.size(), 1u);
    ASSERT_EQ(again.bySurface.size(), 1u);
    const auto &a = first.bySurface.begin()->second, &b = again.bySurface.begin()->second;
    EXPECT_EQ(a.world.size(), 96u * 96 * 2 * 9);  // every triangle: the replay sent every part
    EXPECT_EQ(b.parts, a.parts);
    ASSERT_EQ(b.vertices.size(), a.vertices.size());
    EXPECT_EQ(memcmp(b.vertices.data(), a.vertices.data(), a.vertices.size() * sizeof(float)), 0);
    EXPECT_EQ(b.world, a.world);
  }
}

// A flat grid's octree leaves (8 quads at most) reach the soup in parts of whole subtrees, so a
// part shares the vertices of neighbouring leaves (flat, all corners at a point have the same
// bits).  The 96 x 96 grid's octree halves it thrice to blocks of 12 x 12 quads, the first
// subtrees small enough to be parts: 64 parts, each sending its 13 x 13 points once (a part per
// leaf sends about twice the grid's 97 x 97 points).  Each part
// comes right after a box test that holds all its points, and a sampling that refuses every
// box missing a part's points and takes that part alone (as a segment reload samples) gets the
// part's vertices and triangles again, bit for bit; so does the geometry cache's own reload of
// each evicted segment, which after the first (that may make again what the first sampling gave
// back) holds at no time as much as a pointer per polygon of the mesh.
struct PartSoup {
  struct Part {
    uint32_t id;
    int boxed = 0;  // a box was tested right before the part, none among its points
    float tested[6], points[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
  };
  CineItem *only = nullptr;
  std::vector<Part> parts;
  float box[6];
  int fresh = 0;  // a box was tested since the last delivery
  // Reload form: boxes that miss `cull` are refused, only part `target` is taken.
  const Part *want = nullptr;
  int taking = 0;

  static int32_t TestBox(void *data, const float b[6]) {
    PartSoup *s = static_cast<PartSoup *>(data);
    if (s->want)
      for (int k = 0; k < 3; k++)
        if (b[k + 3] < s->want->points[k] || b[k] > s->want->points[k + 3])
          return 0;
    memcpy(s->box, b, sizeof s->box);
    s->fresh = 1;
    return 1;
  }
  static int32_t Filter(void *data, TableauElt *e) {
    return TableauEltItem(e) == static_cast<PartSoup *>(data)->only;
  }
  static int32_t Segment(void *data, XObject, uint32_t id, int32_t type) {
    PartSoup *s = static_cast<PartSoup *>(data);
    s->taking = !s->want || s->want->id == id;
    if (!s->taking)
      return 0;
    Part p;
    p.id = id;
    p.boxed = s->fresh;
    memcpy(p.tested, s->box, sizeof p.tested);
    s->fresh = 0;
    s->parts.push_back(p);
    return type == 3;
  }
  static void Vertex(void *data, const float *v) {
    PartSoup *s = static_cast<PartSoup *>(data);
    if (!s->taking)
      return;
    Part &p = s->parts.back();
    p.boxed &= !s->fresh;
    s->fresh = 0;
    p.vertices.insert(p.vertices.end(), v, v + 12);
    for (int k = 0; k < 3; k++) {
      p.points[k] = std::min(p.points[k], v[k]);
      p.points[k + 3] = std::max(p.points[k + 3], v[k]);
    }
  }
  static void Triangle(void *data, uint32_t i, uint32_t j, uint32_t k) {
    PartSoup *s = static_cast<PartSoup *>(data);
    if (s->taking)
      s->parts.back().triangles.insert(s->parts.back().triangles.end(), {i, j, k});
  }
};

// Reloads of segments on worker threads of the thread layer, one an item, and how many parts
// a reload began holding the cache lock (and how many without it).
struct ThreadReloads {
  GeoSurface *s = nullptr;
  std::vector<GeoSegment *> segments;
  std::vector<KxResult> codes;
  static void Item(RWorker, void *item, intptr_t *, void *data) {
    ThreadReloads *run = static_cast<ThreadReloads *>(data);
    const size_t j = (size_t)(intptr_t)item;
    run->codes[j] = Catch([&] { GeoSegmentReload(run->segments[j], run->s); });
  }
};
std::atomic<int32_t> gHeldParts{0}, gFreeParts{0}, gHeldBoxes{0}, gFreeBoxes{0};
void CountHeldPart(GeoSegment *, int32_t event) {
  if (event == GEO_RELOAD_PART)
    (GeoCacheHeld() ? gHeldParts : gFreeParts)++;
  else if (event == GEO_RELOAD_BOX)
    (GeoCacheHeld() ? gHeldBoxes : gFreeBoxes)++;
}

TEST_F(IMeshTest, AFlatGridGoesInPartsOfWholeSubtreesThatAReloadFindsAlone) {
  const double t[3] = {0.25, 0.5, -1}, r[3] = {0.1, 0.2, 0};
  CineItem *item = MeshItem("flatgrid", t, r, 1.0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *tableau = TxConGetTableau(context);
  const TableauSoupFuncs funcs = {PartSoup::TestBox, PartSoup::Filter, PartSoup::Segment,
                                  PartSoup::Vertex, PartSoup::Triangle, nullptr, nullptr, nullptr, nullptr, nullptr};
  PartSoup whole;
  whole.only = item;
  ASSERT_EQ(Catch([&] { TableauAllSurfaces(tableau, nullptr, &funcs, &whole); }), 0);
  size_t vertices = 0, triangles = 0;
  for (const PartSoup::Part &p : whole.parts) {
    vertices += p.vertices.size() / 12;
    triangles += p.triangles.size() / 3;
    EXPECT_TRUE(p.boxed) << "part " << p.id;
    for (int k = 0; k < 3; k++)
      EXPECT_TRUE(p.points[k] >= p.tested[k] && p.points[k + 3] <= p.tested[k + 3])
          << "part " << p.id << " axis " << k;
  }
  ASSERT_EQ(triangles, 96u * 96 * 2);
  EXPECT_EQ(whole.parts.size(), 64u);
  EXPECT_EQ(vertices, 64u * 13 * 13);
  for (const PartSoup::Part &p : whole.parts) {
    PartSoup alone;
    alone.only = item;
    alone.want = &p;
    ASSERT_EQ(Catch([&] { TableauAllSurfaces(tableau, nullptr, &funcs, &alone); }), 0);
    ASSERT_EQ(alone.parts.size(), 1u) << "part " << p.id;
    EXPECT_EQ(alone.parts[0].triangles, p.triangles) << "part " << p.id;
    ASSERT_EQ(alone.parts[0].vertices.size(), p.vertices.size()) << "part " << p.id;
    EXPECT_EQ(memcmp(alone.parts[0].vertices.data(), p.vertices.data(),
                     p.vertices.size() * sizeof(float)),
              0)
        << "part " << p.id;
  }
  // The geometry cache's reload of each evicted segment, on one thread and with eight walk
  // workers (the recorded walk): the segment's own part again, bit for bit and in order.  With
  // the face data kept (as for a mesh the cache cannot hold) the recorded walk is sent without
  // the cache lock (its walk recorded and its box tests asked without it too), and eight threads
  // reload the segments at once.  Failing: on one thread, each
  // allocation of a few segments' reloads made to fail in turn, before the send and during it
  // without the lock: every failed reload frees all it took, leaves its segment unloaded and
  // unclaimed and the thread holding no lock, and the next reload makes the part again.
  // Lacking: every face's triangles made invalid after the eviction.  A reload checks the
  // faces only after it let the lock go, so each finds its faces lacking, sends nothing, lets
  // its claim go and samples its part again holding the lock: the same part, and the faces'
  // triangles valid again, so the next reloads send without the lock.
  struct Case {
    int32_t workers, threads;
    bool kept, failing, lacking;
  };
  for (const Case &k : {Case{1, 1, false, false, false}, Case{8, 1, false, false, false},
                        Case{8, 8, true, false, false}, Case{8, 1, true, true, false},
                        Case{8, 1, true, false, true}, Case{8, 8, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << k.workers << " workers, " << k.threads << " threads"
                                    << (k.failing ? ", failing" : "")
                                    << (k.lacking ? ", lacking" : ""));
    const int32_t workers = k.workers;
    const int32_t was = MeshWalkSetWorkers(workers);
    const int32_t kept = IMesh_SetFaceDataKept(k.kept);
    GeoCache cache;
    RenderSettings frame;
    memset(&cache, 0, sizeof cache);
    memset(&frame, 0, sizeof frame);
    ASSERT_EQ(Catch([&] {
                GeoCacheAttachTableau(&cache, tableau, 0);
                GeoCacheGetRootSurfaces(&cache, &frame, NULL);
              }),
              0);
    TableauElt *grid = nullptr;
    for (int32_t k = 0; k < Count(tableau, TABLEAU_SURFACE) && !grid; k++)
      if (TableauEltItem(TableauEltByIndex(tableau, TABLEAU_SURFACE, k)) == item)
        grid = TableauEltByIndex(tableau, TABLEAU_SURFACE, k);
    GeoSurface *s = cache.firstSurface;
    while (s && (!grid || s->elt != grid))
      s = s->next;
    ASSERT_TRUE(s);
    GeoCacheLock();
    const KxResult made = Catch([&] { GeoSurfaceGenerateSegments(s); });
    GeoCacheUnlock();
    ASSERT_EQ(made, 0);
    EXPECT_EQ(s->nSegs, 64);
    EXPECT_TRUE(GeoFlags5(s) & GEOf5_RELOAD_CULL);
    auto positions = [](const GeoSegment *g) {
      std::vector<float> p;
      for (const GeoVert *v = g->firstVert; v; v = v->next)
        p.insert(p.end(), v->pos, v->pos + 3);
      return p;
    };
    std::vector<std::vector<float>> first;
    std::vector<int32_t> polygons;
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
      first.push_back(positions(g));
      polygons.push_back(g->nPols);
    }
    cache.memLimit = 1;  // below anything it holds: every segment goes
    ASSERT_EQ(Catch([&] { GeoCacheEnforceSize(&cache); }), 0);
    // The faces' triangles valid (set 0: every one made invalid), and how many are.
    MeshRenderRecord *record = nullptr;  // the record the Tableau holds for the grid
    ASSERT_EQ(Catch([&] { record = MeshProxyAllocate(context, item); }), 0);
    ASSERT_TRUE(record);
    Mesh *mesh = record->sampledMesh ? record->sampledMesh : record->evaluated;
    ASSERT_TRUE(mesh);
    auto validFaces = [&](int32_t set) {
      size_t n = 0;
      GeoCacheLock();
      FaceMeshData *d = (FaceMeshData *)MeshMetaValidate((MeshMeta *)PolyTypeCodeLookup(POLYTYPE_FACE_CODE)->metaKind, mesh);
      for (Polygon *p : LivePolygons(mesh))
        if (FacePolyData *f = d ? const_cast<FacePolyData *>(FACEPolygonData(d, p)) : nullptr) {
          if (!set)
            __atomic_fetch_and(&f->flags, (uint8_t)~FACE_TRIANGLES_VALID, __ATOMIC_RELEASE);
          n += (__atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) & FACE_TRIANGLES_VALID) != 0;
        }
      GeoCacheUnlock();
      return n;
    };
    if (k.lacking) {
      ASSERT_EQ(validFaces(1), 96u * 96);
      ASSERT_EQ(validFaces(0), 0u);
    }
    gHeldParts = 0;
    gHeldBoxes = gFreeBoxes = 0;
    int32_t failedUnlocked = 0;  // failed reloads that had begun their part without the lock
    GeoSetReloadHook(CountHeldPart);
    if (k.threads > 1) {
      ThreadReloads run;
      run.s = s;
      for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
        run.segments.push_back(g);
      run.codes.assign(run.segments.size(), -1);
      RWorker q = RWorkerCreate(&run, ThreadReloads::Item, nullptr);
      for (size_t j = 0; j < run.segments.size(); j++)
        RWorkerAddWork(q, (void *)(intptr_t)j);
      EXPECT_EQ(RWorkerProcessWork(q, k.threads), 1);
      RWorkerDestroy(q);
      EXPECT_EQ(run.codes, std::vector<KxResult>(run.segments.size(), 0));
    }
    size_t i = 0;
    const int64_t whole = 96 * 96 * (int64_t)sizeof(void *);
    for (GeoSegment *g = (GeoSegment *)s->segments; g && k.threads > 1; g = g->next, i++) {
      EXPECT_EQ(g->nPols, polygons[i]) << "segment " << i;
      EXPECT_EQ(positions(g), first[i]) << "segment " << i;
    }
    for (GeoSegment *g = (GeoSegment *)s->segments; g && k.threads == 1; g = g->next, i++) {
      ASSERT_TRUE(!g->firstVert && g->nPols == 0) << "segment " << i;
      for (int64_t n = 0; k.failing && i < 3; n++) {
        gFreeParts = 0;
        HeapTestFailOnce(n);
        const KxResult code = Catch([&] { GeoSegmentReload(g, s); });
        HeapTestCounts failed;
        HeapTestGetCounts(&failed);
        HeapTestFailAfter(-1);
        if (code == 0)
          break;
        ASSERT_GT(failed.injected, 0) << "segment " << i << " allocation " << n;
        EXPECT_EQ(failed.liveBytes, 0) << "segment " << i << " allocation " << n;
        EXPECT_FALSE(GeoCacheHeld()) << "segment " << i << " allocation " << n;
        EXPECT_TRUE(!g->firstVert && g->nPols == 0 && !(GeoSegFlags(g) & GEOSf_LOADING))
            << "segment " << i << " allocation " << n;
        failedUnlocked += gFreeParts > 0;
        if (GeoCacheHeld())
          GeoCacheUnlock();
      }
      HeapTestFailAfter(INT64_MAX);
      const KxResult reloaded = Catch([&] { GeoSegmentReload(g, s); });
      HeapTestCounts held;
      HeapTestGetCounts(&held);
      HeapTestFailAfter(-1);
      ASSERT_EQ(reloaded, 0) << "segment " << i;
      if (i > 0) {
        EXPECT_LT(held.peakLiveBytes, whole) << "segment " << i;
      }
      EXPECT_EQ(g->nPols, polygons[i]) << "segment " << i;
      EXPECT_EQ(positions(g), first[i]) << "segment " << i;
    }
    if (!k.failing) {
      // Each reload's walk: without the lock when the face data is kept, then (lacking) again
      // holding it.
      EXPECT_EQ(gHeldBoxes.load() > 0, !k.kept || k.lacking) << "box tests holding the lock";
      EXPECT_EQ(gFreeBoxes.load() > 0, k.kept) << "box tests without the lock";
    }
    if (k.lacking) {
      EXPECT_EQ(gHeldParts.load(), 64) << "parts of faces lacking their triangles";
      EXPECT_EQ(validFaces(1), 96u * 96);
      ASSERT_EQ(Catch([&] { GeoCacheEnforceSize(&cache); }), 0);
      gHeldParts = 0;
      gHeldBoxes = 0;
      i = 0;
      for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next, i++) {
        ASSERT_TRUE(!g->firstVert && g->nPols == 0) << "segment " << i;
        ASSERT_EQ(Catch([&] { GeoSegmentReload(g, s); }), 0) << "segment " << i;
        EXPECT_EQ(positions(g), first[i]) << "segment " << i;
      }
      EXPECT_EQ(gHeldBoxes.load(), 0) << "box tests holding the lock, the faces made again";
    }
    GeoSetReloadHook(nullptr);
    if (k.failing)
      EXPECT_GT(failedUnlocked, 0) << "reloads failed while sending without the lock";
    else
      EXPECT_EQ(gHeldParts.load(), k.kept ? 0 : 64) << "parts begun holding the cache lock";
    EXPECT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    IMesh_SetFaceDataKept(kept);
    MeshWalkSetWorkers(was);
  }
}

// Instance links: a source's instances in order, an instance's source, and
// a source given through another instance resolves to that one's source.
TEST_F(IMeshTest, InstanceLinksResolveToTheSource) {
  CineItem *mesh = Make(4), *a = Make(7), *b = Make(7), *loc = Make(3);
  ASSERT_TRUE(mesh && a && b && loc);
  ASSERT_EQ(InBlock([&] {
              IInstSetSource(a, mesh);
              IInstSetSource(b, a);    // through the instance: linked from mesh
              IInstSetSource(b, loc);  // not a mesh: nothing changes
            }),
            0);
  EXPECT_EQ(IInstGetSource(a), mesh);
  EXPECT_EQ(IInstGetSource(b), mesh);
  EXPECT_EQ(IInstGetSource(mesh), nullptr);
  ASSERT_EQ(IMeshInstCount(mesh), 2);
  EXPECT_EQ(IMeshInstByIndex(mesh, 0), a);
  EXPECT_EQ(IMeshInstByIndex(mesh, 1), b);
  EXPECT_EQ(IMeshInstByIndex(mesh, 2), nullptr);
  EXPECT_EQ(IMeshInstByIndex(mesh, -1), nullptr);
  EXPECT_EQ(IMeshInstCount(loc), 0);
}

// An instance of a mesh item gets one Tableau instance per bin element, and
// its position cancels the record's offset (vertices carry it).
TEST_F(IMeshTest, InstancesFollowTheSourceElements) {
  const double t[3] = {2, -1, 0.5}, zero[3] = {0, 0, 0};
  CineItem *source = MeshItem("cube", t, zero, 1.0);
  CineItem *instItem = Make(7);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *tableau = TxConGetTableau(context);
  const double p[3] = {10, 20, 30};
  XObject instance = MakeInstance(p, Identity());
  ASSERT_TRUE(instance);
  ASSERT_EQ(Catch([&] { TxConAddInstanceItem(context, source, instItem, instance); }), 0);
  XObjectRelease(instance);
  Recording rec = Sample(tableau);  // expands: the element gets its instance
  ASSERT_EQ(Count(tableau, TABLEAU_SURFACE), 1);
  TableauElt *e = TableauEltByIndex(tableau, TABLEAU_SURFACE, 0);
  ASSERT_EQ(TableauInstCount(e), 1);
  MeshRenderRecord *r = nullptr;
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, source); }), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->instanceCount, 1);
  // The instance's corner = its position + (vertex with the offset) - offset.
  MeshInstanceRecord *m = (MeshInstanceRecord *)r->instances.elements[0];
  double pos[3];
  Matrix mat;
  ASSERT_EQ(TBX_CALL(TBXINST, TbxInst, m->object, Transform)(m->object, 0, pos, &mat), 0);
  for (int a = 0; a < 3; a++)
    EXPECT_NEAR(pos[a] + r->offset[a], p[a], 1e-9) << a;
}

// Motion and dissolve: with a shutter the record carries motion and its
// vertices move with the element's end transform, without one it has no
// motion; the dissolve combines along locator parents, and a fully
// dissolved item shows no surface.  A keyed item (its placement stored at
// each time by the modifier above) moves in world space by the closed-form
// difference of its keys: a rigid move travels in the element's end
// transform, so the vertices' motion floats 9-11 (offsetEnd - offset, the
// move relative to the pivot) stay 0; a still item does not move at all.
TEST_F(IMeshTest, MotionAndDissolveFollowTheItem) {
  struct Case {
    double shutter;
    double dissolve, parentDissolve, expected;
    bool keyed;
  } cases[] = {{0.5, 0.5, 0.5, 0.75, true},
               {0.0, 0.25, 0.0, 0.25, true},
               {0.5, 0.0, 0.0, 0.0, false},
               {0.25, 1.0, 0.3, 1.0, false}};
  const double keyStart[3] = {0.5, -1.0, 2.0}, keyEnd[3] = {1.75, -0.25, 1.5};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.shutter << (c.keyed ? " keyed" : " still"));
    CineItem *parent = Make(3);
    const double t[3] = {1, 2, 3}, zero[3] = {0, 0, 0};
    CineItem *item = MeshItem("cube", c.keyed ? nullptr : t, zero, 1.0, parent);
    ASSERT_EQ(InBlock([&] {
                CineActionSetConstant(Edit(), item, 21, c.dissolve);
                CineActionSetConstant(Edit(), parent, 21, c.parentDissolve);
              }),
              0);
    double motion[3] = {0, 0, 0};
    if (c.keyed) {
      gPlaced = item;  // before the item's first evaluation
      // The keys sit on the shutter's two times, so any interpolation
      // gives them back exactly.
      TxCon *probe = Context(c.shutter);
      ASSERT_TRUE(probe);
      const double t0 = CineEvalTime(TxConGetEvalStart(probe));
      const double t1 = c.shutter != 0 ? CineEvalTime(TxConGetEvalEnd(probe)) : t0;
      ASSERT_EQ(InBlock([&] {
                  CineItem *x = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
                  for (int a = 0; a < 3; a++) {
                    CineActionSetValue(Edit(), x, XFRM_CHAN_X + a, keyStart[a], t0, 0);
                    if (t1 != t0)
                      CineActionSetValue(Edit(), x, XFRM_CHAN_X + a, keyEnd[a], t1, 0);
                  }
                }),
                0);
      if (c.shutter != 0)
        for (int a = 0; a < 3; a++)
          motion[a] = keyEnd[a] - keyStart[a];
    }
    TxCon *context = Context(c.shutter);
    ASSERT_TRUE(context);
    if (c.keyed) {
      Matrix m;
      Vector p;
      XfrmWorldTransform3Off(TxConGetEvalStart(context), item, &m, &p);
      EXPECT_NEAR(p.x, keyStart[0], 1e-12);
      EXPECT_NEAR(p.y, keyStart[1], 1e-12);
      EXPECT_NEAR(p.z, keyStart[2], 1e-12);
    }
    MeshRenderRecord *r = nullptr;
    ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->dissolve, c.expected, 1e-6);
    EXPECT_EQ((r->stateFlags & MRR_SHOWSSURFACE) != 0, c.expected != 1.0);
    EXPECT_EQ((r->stateFlags & MRR_MOTION) != 0, c.shutter != 0);
    Tableau *tableau = TxConGetTableau(context);
    Recording rec = Sample(tableau);
    size_t vertices = 0;
    for (int32_t e = 0; e < Count(tableau, TABLEAU_SURFACE); e++) {
      TableauElt *elt = TableauEltByIndex(tableau, TABLEAU_SURFACE, e);
      if (TableauEltItem(elt) != item)
        continue;  // the earlier cases' items
      const Recorded &got = rec.bySurface[TableauEltInterface(elt)];
      ASSERT_EQ(got.motion.size() * 4, got.vertices.size());
      for (int a = 0; a < 3; a++)
        EXPECT_NEAR(got.positionEnd[a] - got.position[a], motion[a], 1e-9) << a;
      for (size_t i = 0; i < got.motion.size(); i += 3, vertices++)
        for (int a = 0; a < 3; a++) {
          EXPECT_NEAR(got.motion[i + a], motion[a], 1e-6);
          EXPECT_NEAR(got.vertices[i * 4 + 9 + (size_t)a], 0.0, 1e-6);
        }
    }
    EXPECT_EQ(vertices, 24u);  // six quads of four corners
    gPlaced = nullptr;
    for (TxCon *x : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(x); }), 0);
    contexts.clear();
  }
}

// A record's start and end offsets move what it sends: floats 0-2 by the start offset (added in
// double, then rounded), and with motion but no end mesh floats 9-11 become the offsets'
// difference; without motion they stay 0.  The other floats are those of the same item sampled
// without offsets, vertex for vertex.
TEST_F(IMeshTest, ARecordsOffsetsMoveItsVerticesAndTheirMotion) {
  const double t[3] = {0.5, -1, 2}, zero[3] = {0, 0, 0};
  const double offset[3] = {0.25, -1.5, 1e-3}, offsetEnd[3] = {0.75, -1.5, -2.5};
  for (double shutter : {0.0, 0.5}) {
    SCOPED_TRACE(testing::Message() << "shutter " << shutter);
    CineItem *item = MeshItem("sphere", t, zero, 1.0);
    auto sample = [&](bool offsets) {
      TxCon *context = Context(shutter);
      EXPECT_TRUE(context);
      MeshRenderRecord *r = nullptr;
      EXPECT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
      EXPECT_TRUE(r);
      if (r && offsets)
        for (int a = 0; a < 3; a++)
          r->offset[a] = offset[a], r->offsetEnd[a] = offsetEnd[a];
      Recording rec = context ? Sample(TxConGetTableau(context), item) : Recording();
      EXPECT_EQ(rec.bySurface.size(), 1u);
      return rec.bySurface.empty() ? std::vector<float>() : rec.bySurface.begin()->second.vertices;
    };
    const std::vector<float> plain = sample(false), moved = sample(true);
    ASSERT_EQ(moved.size(), plain.size());
    ASSERT_GT(plain.size(), 12u * 32);  // more vertices than a part's first table holds
    for (size_t v = 0; v < plain.size(); v += 12)
      for (int k = 0; k < 12; k++) {
        float want = plain[v + k];
        if (k < 3)
          want = (float)((double)plain[v + k] + offset[k]);
        else if (k >= 9)
          want = shutter != 0 ? (float)(offsetEnd[k - 9] - offset[k - 9]) : 0.0f;
        ASSERT_EQ(moved[v + k], want) << "vertex " << v / 12 << " float " << k;
      }
    for (TxCon *c : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
    contexts.clear();
  }
}

// Expansion of a proxy adds the surface elements once: a second sample of
// the same Tableau adds nothing.
TEST_F(IMeshTest, ExpansionAddsTheElementsOnce) {
  const double zero[3] = {0, 0, 0};
  MeshItem("cube", zero, zero, 1.0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  TableauElt *proxy = TableauEltByIndex(t, TABLEAU_PROXY, 0);
  ASSERT_TRUE(proxy);
  XObject kind = TableauEltInterface(proxy);
  XObject sink = TableauToExport(t);
  const float far[6] = {100, 100, 100, 101, 101, 101}, all[6] = {-10, -10, -10, 10, 10, 10};
  auto sample = [&](const float *box) {
    EXPECT_EQ(TBX_CALL(TBXPROXY, TbxProxy, kind, Sample)(kind, box, sink), 0);
    return Count(t, TABLEAU_SURFACE);
  };
  EXPECT_EQ(sample(far), 0);  // a box beside the item adds nothing
  EXPECT_EQ(sample(all), 1);
  EXPECT_EQ(sample(all), 1);  // expanded: nothing more
  XObjectRelease(sink);
  // The record found again for the same Tableau is the stored one.
  MeshRenderRecord *first = nullptr, *again = nullptr;
  ASSERT_EQ(Catch([&] { first = MeshProxyAllocate(context, TableauEltItem(proxy)); }), 0);
  ASSERT_EQ(Catch([&] { again = MeshProxyAllocate(context, TableauEltItem(proxy)); }), 0);
  EXPECT_EQ(first, again);
  EXPECT_TRUE(first->stateFlags & MRR_EXPANDED);
  EXPECT_EQ(Count(t, TABLEAU_PROXY), 1);
}

// Eight threads expand and sample 64 proxies of one Tableau into soups of
// their own: each gets what one thread alone gets.
TEST_F(IMeshTest, ThreadsExpandAndSampleOneTableau) {
  const int kItems = 64, kThreads = 8;
  for (int i = 0; i < kItems; i++) {
    const double t[3] = {3.0 * (i % 8), 3.0 * (i / 8), 0}, r[3] = {0.1 * i, 0, 0};
    MeshItem(i % 2 ? "cube" : "torus", t, r, 1.0);
  }
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  ASSERT_EQ(Count(t, TABLEAU_PROXY), kItems);
  std::vector<std::vector<double>> perThread(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> expanded{0};
  for (int k = 0; k < kThreads; k++)
    threads.push_back(EngineThread([&, k] {
      EXPECT_EQ(Catch([&] {
                  for (int i = 0; i < kItems; i++)
                    TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, (i + 7 * k) % kItems));
                }),
                0);
      expanded++;
      while (expanded.load() < kThreads)
        std::this_thread::yield();
      Recording rec;
      rec.instanceIID = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
      EXPECT_EQ(Catch([&] {
                  for (int i = 0; i < Count(t, TABLEAU_SURFACE); i++)
                    TableauSampleSurface(TableauEltByIndex(t, TABLEAU_SURFACE, i), nullptr, 1.0f,
                                         &kRecordSoup, &rec);
                }),
                0);
      for (int i = 0; i < Count(t, TABLEAU_SURFACE); i++) {
        const std::vector<double> &w =
            rec.bySurface[TableauEltInterface(TableauEltByIndex(t, TABLEAU_SURFACE, i))].world;
        perThread[k].insert(perThread[k].end(), w.begin(), w.end());
      }
    }));
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(Count(t, TABLEAU_SURFACE), kItems);
  // 32 cubes of 12 triangles and 32 tori of 2 x 48 x 12.
  EXPECT_EQ(perThread[0].size() / 9, 32u * 12 + 32u * 2 * 48 * 12);
  for (int k = 1; k < kThreads; k++)
    EXPECT_EQ(perThread[k], perThread[0]) << k;
}

// A render beside edits: while the scene thread renders one scene, and
// between its frames evaluates and destroys another, a second thread
// evaluates and destroys mesh stacks of its own (over a mesh it only reads:
// making meshes off the scene thread would race the scenes' listeners).  The render's
// collection evaluates its mesh under the meta-data and render-scene locks
// and its end tears the record's stacks down; the other thread's
// evaluations and drains take the same mesh locks outside any render; a
// destroyed scene frees its cached mesh-stack values with its extra data.
// Every round gets its mesh, and the locks the two sides share are taken in
// one order (ThreadSanitizer reports any inversion).
TEST_F(IMeshTest, ARenderRunsBesideMeshEdits) {
  const double zero[3] = {0, 0, 0};
  MeshItem("cube", zero, zero, 1.0);
  FixtureMesh f = LoadFixture("cube");
  ASSERT_TRUE(f.mesh);
  const uint32_t points = MeshNumVrts(f.mesh);
  const int kRounds = 4;
  std::atomic<bool> rendering{true};
  std::atomic<int> edits{0}, wrong{0};
  std::thread editor = EngineThread([&] {
    while (edits.load() < kRounds || rendering.load()) {
      EXPECT_EQ(Catch([&] {
                  MeshStack *s = MeshStackCreate();
                  MeshStackApplyMesh(s, f.mesh, MESHAPPLY_GENERATOR, nullptr);
                  if (MeshStackEvaluate(s) != f.mesh)
                    wrong++;
                  MeshStackDestroy(s);  // drains what the cache let go
                }),
                0);
      edits++;
    }
  });
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    Cinema *other = nullptr;
    CineItem *edited = nullptr;
    FixtureMesh g = LoadFixture("cube");
    ASSERT_EQ(InBlock([&] {
                other = CinemaCreate(0);
                edited = CineItemCreate(other, CineLookupType("mesh"));
                CineActionSetCustom(CineActionGetDefault(other, CINE_ACTION_EDIT), edited, 38,
                                    g.mesh);
              }),
              0);
    size_t sent = 0;
    Mesh *evaluated = nullptr;
    EXPECT_EQ(Catch([&] {
                const double offsets[2] = {0.0, 0.0};
                TxCon *c = TxConCreate(render, Edit());
                TxConSetMultiples(c, 1, offsets);
                TxConSetFrame(c, 0.0);
                TxConUpdate(c, 0);
                Recording rec;
                rec.instanceIID = GUIDLookup(TABLEAUINSTANCE_IID_TEXT);
                TableauAllSurfaces(TxConGetTableau(c), nullptr, &kRecordSoup, &rec);
                for (const auto &[surface, r] : rec.bySurface)
                  sent += r.world.size() / 9;
                CineEval *e = CineEvalCreate(other);
                CineEvalSetAction(e, CineActionGetDefault(other, CINE_ACTION_EDIT));
                evaluated = IMeshGetEvalMesh(edited, e);
                CineEvalDestroy(e);
                TxConDestroy(c);
              }),
              0);
    EXPECT_EQ(sent, 12u);  // the cube's six quads
    EXPECT_TRUE(evaluated && MeshNumVrts(evaluated) == points);
    EXPECT_EQ(InBlock([&] { CinemaDestroy(other); }), 0);
  }
  rendering.store(false);
  editor.join();
  EXPECT_EQ(wrong.load(), 0);
  MeshDestroy(f.mesh);
}

// The world corners of one item's sent triangles against its OBJ file placed
// by the stored world matrices (row vectors: v R T).  Input: the path, then
// wrotMatrix and wposMatrix (16 each), then the corners.  Output: the
// triangles the faces make, the largest distance of a corner from the
// nearest placed point, and the used points no corner reached.
const char *const kPlacedOracle = R"(
path, rest = sys.stdin.read().split('\n', 1)
pos, faces, mats, groups = fixture(path)
v = np.array([float(x) for x in rest.split()])
r, t, sent = v[:16].reshape(4, 4), v[16:32].reshape(4, 4), v[32:].reshape(-1, 3)
world = (np.c_[pos.astype(np.float64), np.ones(len(pos))] @ r @ t)[:, :3]
used = sorted({i for f in faces for i in f})
d = np.linalg.norm(sent[:, None, :] - world[None, used, :], axis=2)
print(sum(len(f) - 2 for f in faces), d.min(axis=1).max(), int(np.sum(d.min(axis=0) > 1e-5)))
)";

// A scene file holding a cube standing on a one-quad plane, each placed by
// its stored world matrices: loaded back, its Tableau holds one proxy per
// item and sampling sends 12 and 2 triangles at the placed corners.
TEST_F(IMeshTest, ASavedSceneSamplesAtItsStoredPlacement) {
  ScratchDir dir("imeshscene");
  const std::string planePath = dir.Path("plane.obj");
  {
    std::ofstream obj(planePath);
    obj << "v -2 -2 0\nv 2 -2 0\nv 2 2 0\nv -2 2 0\nf 1 2 3 4\n";
  }
  const struct {
    const char *name;
    std::string path;
    double angle, t[3];
  } placed[2] = {{"cube", FixturePath("cube"), 0.6, {1.0, -0.5, 0.5}},
                 {"plane", planePath, -0.3, {0.25, 0.0, 0.0}}};
  Matrix4 rot[2], pos[2];
  ExoType *matrixType = ExoTypeLookup(EXO_MATRIX4, nullptr);
  ASSERT_TRUE(matrixType);
  for (int k = 0; k < 2; k++) {
    // A turn about z and a tilt about x, neither symmetric.
    const double c = cos(placed[k].angle), s = sin(placed[k].angle), ct = cos(0.2), st = sin(0.2);
    Matrix4Ident(&rot[k]);
    const double z[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}}, x[3][3] = {{1, 0, 0}, {0, ct, st}, {0, -st, ct}};
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        rot[k].m[i][j] = z[i][0] * x[0][j] + z[i][1] * x[1][j] + z[i][2] * x[2][j];
    Matrix4Ident(&pos[k]);
    for (int a = 0; a < 3; a++)
      pos[k].m[3][a] = placed[k].t[a];
    CineItem *item = Make(CineLookupType("mesh"));
    ASSERT_TRUE(item);
    FixtureMesh f = k == 0 ? LoadFixture("cube") : FixtureMesh{};
    if (k == 1) {
      f.mesh = MeshCreate();
      MeshBatchBegin(f.mesh);
      const double corners[4][3] = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}};
      ::Vertex *v[4];
      for (int i = 0; i < 4; i++)
        v[i] = MeshNewVertex(f.mesh, corners[i]);
      ASSERT_TRUE(MeshNewPolygon(f.mesh, PolyTypeLookup("face"), 4, v, 0));
      MeshChangeEvent(f.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
      MeshBatchEnd(f.mesh);
    }
    ASSERT_TRUE(f.mesh);
    ASSERT_EQ(InBlock([&] {
                CineItemSetName(item, placed[k].name);
                CineActionSetCustom(Edit(), item, 38, f.mesh);
                for (auto [channel, m] : {std::pair{XFRM_CHAN_WROT, &rot[k]}, std::pair{XFRM_CHAN_WPOS, &pos[k]}}) {
                  Matrix4 *value = (Matrix4 *)matrixType->alloc(matrixType);
                  *value = *m;
                  CineActionSetCustom(Edit(), item, channel, value);
                }
              }),
              0);
  }
  const std::string path = dir.Path("stand.ovx");
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CinemaExport(scene, "$Cinema", path.c_str(), nullptr, nullptr), 1); }), 0);
  Cinema *loaded = nullptr;
  ASSERT_EQ(InBlock([&] { loaded = CinemaRawLoad(path.c_str(), nullptr, nullptr); }), 0);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(CineItemCount(loaded, RenderPolyType()), 1);
  TxCon *context = Context(0.0, CineItemByIndex(loaded, RenderPolyType(), 0),
                           CineActionGetDefault(loaded, CINE_ACTION_EDIT));
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  EXPECT_EQ(Count(t, TABLEAU_PROXY), 2);
  Recording rec = Sample(t);
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(placed[k].name);
    CineItem *item = CineLookupItemUniqueName(loaded, placed[k].name);
    ASSERT_TRUE(item);
    std::vector<double> w;
    for (int32_t i = 0; i < Count(t, TABLEAU_SURFACE); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
      if (TableauEltItem(e) != item)
        continue;
      const std::vector<double> &got = rec.bySurface[TableauEltInterface(e)].world;
      w.insert(w.end(), got.begin(), got.end());
    }
    std::string input = placed[k].path + "\n";
    AppendNumbers(&input, &rot[k].m[0][0], 16);
    input += " ";
    AppendNumbers(&input, &pos[k].m[0][0], 16);
    input += " ";
    AppendNumbers(&input, w.data(), w.size());
    const std::string script = std::string(kPyFixtures) + kPlacedOracle;
    const std::vector<double> o = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0], k == 0 ? 12.0 : 2.0);
    EXPECT_EQ(w.size() / 9, (size_t)o[0]);
    EXPECT_LT(o[1], 1e-5);  // every corner is a placed point
    EXPECT_EQ(o[2], 0.0);   // and every point is reached
  }
  EXPECT_EQ(Catch([&] { TxConDestroy(context); }), 0);
  contexts.clear();
  ASSERT_EQ(InBlock([&] { CinemaDestroy(loaded); }), 0);
}

// The accessors of mesh and instance items: stored and evaluated meshes
// (the "mesh" channel's stack has the stored mesh, or the source's, at its
// bottom), emptiness, and the owner item of a mesh.
TEST_F(IMeshTest, AccessorsReadTheStoredAndEvaluatedMeshes) {
  const double zero[3] = {0, 0, 0};
  CineItem *full = MeshItem("cube", zero, zero, 1.0);
  CineItem *bare = Make(4), *inst = Make(7), *lone = Make(7), *loc = Make(3);
  ASSERT_TRUE(bare && inst && lone && loc);
  ASSERT_EQ(InBlock([&] { IInstSetSource(inst, full); }), 0);
  Mesh *stored = IMeshGetMesh(full, Edit());
  ASSERT_TRUE(stored);
  EXPECT_EQ(IMeshAutoMesh(full), stored);
  EXPECT_EQ(IMeshGetMesh(loc, Edit()), nullptr);
  // An unnamed level over the stored mesh waits in limbo, as an earlier stack
  // over a mesh at the same address leaves one: it is no stand-in for the
  // base level "__base__".
  ASSERT_EQ(Catch([&] {
              MeshStack *s = MeshStackCreate();
              MeshStackApplyMesh(s, stored, MESHAPPLY_GENERATOR, nullptr);
              MeshStackEvaluate(s);
              MeshStackDestroy(s);
            }),
            0);
  CineEval *eval = CineEvalCreate(scene);
  ASSERT_TRUE(eval);
  CineEvalSetAction(eval, Edit());
  Mesh *evaluated = nullptr, *viaInst = nullptr, *ident = nullptr, *none = nullptr;
  ASSERT_EQ(Catch([&] {
              evaluated = IMeshGetEvalMesh(full, eval);
              viaInst = IInstGetEvalMesh(inst, eval);
              ident = IMeshGetEvalMeshIdent(inst, eval, "__base__");
              none = IMeshGetEvalMesh(loc, eval);
            }),
            0);
  EXPECT_EQ(evaluated, stored);  // the base filter generates the stored mesh itself
  EXPECT_EQ(viaInst, stored);
  EXPECT_EQ(ident, stored);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(IMeshIsDeformed(full, eval), 0);
  EXPECT_EQ(IInstIsDeformed(inst, eval), 0);
  EXPECT_EQ(IMeshHasModifyFilter(full, eval), 0);
  EXPECT_EQ(IMeshIsProcedural(full), 0);
  EXPECT_EQ(IMeshHasDeformations(full), 0);
  const struct {
    CineItem *item;
    int32_t stored, evaluated;  // IMeshIsEmpty with which 1 and 0
  } rows[] = {{full, 0, 0}, {bare, 1, 1}, {inst, 0, 0}, {lone, 1, 1}, {nullptr, 1, 1}};
  for (const auto &r : rows) {
    EXPECT_EQ(IMeshIsEmpty(r.item, 1, eval), r.stored) << (void *)r.item;
    EXPECT_EQ(IMeshIsEmpty(r.item, 0, eval), r.evaluated) << (void *)r.item;
  }
  EXPECT_EQ(IMeshIsEmpty(full, 0, nullptr), 1);
  CineEvalDestroy(eval);
  // The owner item: the mesh's undo context, when it is a live mesh item of the scene.
  EXPECT_EQ(IMeshGetItem(stored, nullptr), nullptr);
  MeshSetUndoContext(stored, full);
  EXPECT_EQ(IMeshGetItem(stored, nullptr), full);
  EXPECT_EQ(IMeshGetItem(stored, scene), full);
  MeshSetUndoContext(stored, loc);
  EXPECT_EQ(IMeshGetItem(stored, nullptr), nullptr);  // not a mesh item
  MeshSetUndoContext(stored, nullptr);
  Mesh *temp = MeshCreateTemp();
  MeshSetUndoContext(temp, full);
  EXPECT_EQ(IMeshGetItem(temp, nullptr), nullptr);
  MeshSetUndoContext(temp, nullptr);
  MeshDestroy(temp);
}

// A mesh instance item enters the Tableau as an instance of its source's
// elements, placed at the instance item's world transform with its own
// dissolve; an instance item without a source adds nothing.
TEST_F(IMeshTest, InstanceItemsInstanceTheirSource) {
  const double t[3] = {1, 2, 3}, zero[3] = {0, 0, 0};
  CineItem *source = MeshItem("cube", t, zero, 1.0);
  CineItem *inst = Make(7), *lone = Make(7);
  ASSERT_TRUE(inst && lone);
  ASSERT_EQ(InBlock([&] {
              IInstSetSource(inst, source);
              CineActionSetConstant(Edit(), inst, 21, 0.25);
            }),
            0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *tableau = TxConGetTableau(context);
  EXPECT_EQ(Count(tableau, TABLEAU_PROXY), 1);  // the source's only
  Sample(tableau);
  ASSERT_EQ(Count(tableau, TABLEAU_SURFACE), 1);
  TableauElt *e = TableauEltByIndex(tableau, TABLEAU_SURFACE, 0);
  ASSERT_EQ(TableauInstCount(e), 1);
  MeshRenderRecord *r = nullptr;
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, source); }), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->instanceCount, 1);
  MeshInstanceRecord *m = (MeshInstanceRecord *)r->instances.elements[0];
  EXPECT_EQ(m->item, inst);
  EXPECT_NEAR(m->dissolve, 0.25, 1e-12);
  EXPECT_EQ(TableauInstItem(e, 0), inst);
  EXPECT_NEAR(TbxInstanceGetDissolve(TableauInstObject(TableauInstByIndex(e, 0))), 0.25, 1e-12);
  // Vertices carry the source's offset; the instance's position (the
  // instance item's world position) cancels it.
  double pos[3];
  Matrix mat, world;
  Vector w = {0, 0, 0};
  ASSERT_EQ(TBX_CALL(TBXINST, TbxInst, m->object, Transform)(m->object, 0, pos, &mat), 0);
  XfrmWorldTransform3Off(TxConGetEvalStart(context), inst, &world, &w);
  const double expected[3] = {w.x, w.y, w.z};
  for (int a = 0; a < 3; a++)
    EXPECT_NEAR(pos[a] + r->offset[a], expected[a], 1e-9) << a;
}

// Deleting an item while an undo block records it removes the weight maps
// named after it ("__item_" and its ident) from the stored meshes of the
// mesh items; a deletion with undo suspended leaves them.
TEST_F(IMeshTest, DeletingAnItemRemovesTheWeightMapsNamedAfterIt) {
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  CineItem *meshItem = Make(4);
  FixtureMesh f = LoadFixture("cube");
  ASSERT_TRUE(meshItem && f.mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(setup, meshItem, 38, f.mesh); }), 0);
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded);
    CineItem *doomed = Make(3), *other = Make(3);
    ASSERT_TRUE(doomed && other);
    const std::string name = std::string("__item_") + CineItemIdentString(doomed);
    const std::string kept = std::string("__item_") + CineItemIdentString(other);
    Mesh *stored = IMeshGetMesh(meshItem, setup);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(VMapFindPublic(stored, VMAP_WGHT, name.c_str(), 1));
    ASSERT_TRUE(VMapFindPublic(stored, VMAP_WGHT, kept.c_str(), 1));
    if (recorded) {
      ASSERT_EQ(InBlock([&] { CineItemDestroy(doomed); }), 0);
    } else {
      SuspendScope suspended;
      ASSERT_EQ(Catch([&] { CineItemDestroy(doomed); }), 0);
    }
    stored = IMeshGetMesh(meshItem, setup);
    EXPECT_EQ(VMapFindPublic(stored, VMAP_WGHT, name.c_str(), 0) == nullptr, recorded);
    EXPECT_NE(VMapFindPublic(stored, VMAP_WGHT, kept.c_str(), 0), nullptr);
  }
}

// InstSourceNewborn moves the instances of the old item to the new item's
// source only with flags bit 1 set, and never to an item that is no mesh.
TEST_F(IMeshTest, NewbornSourcesTakeOverTheInstances) {
  CineItem *old = Make(4), *fresh = Make(4), *loc = Make(3), *a = Make(7), *b = Make(7);
  ASSERT_TRUE(old && fresh && loc && a && b);
  ASSERT_EQ(InBlock([&] {
              IInstSetSource(a, old);
              IInstSetSource(b, old);
              InstSourceNewborn(fresh, old, 0);    // bit 1 clear: nothing moves
              InstSourceNewborn(loc, old, 1);      // not a mesh: nothing moves
            }),
            0);
  EXPECT_EQ(IMeshInstCount(old), 2);
  ASSERT_EQ(InBlock([&] { InstSourceNewborn(fresh, old, 1); }), 0);
  EXPECT_EQ(IMeshInstCount(old), 0);
  ASSERT_EQ(IMeshInstCount(fresh), 2);
  EXPECT_EQ(IInstGetSource(a), fresh);
  EXPECT_EQ(IInstGetSource(b), fresh);
}

// The primary morph: a mesh's morph instance reads the source position plus
// a 'MORF' map's value, or a 'SPOT' map's value, or the source position
// where the map has no value or the mesh has no map of the name.
TEST_F(IMeshTest, ThePrimaryMorphMovesThePositionsOfItsMeshes) {
  FixtureMesh f = LoadFixture("cube"), g = LoadFixture("cube");
  ASSERT_TRUE(f.mesh && g.mesh);
  VMap *morf = VMapFindPublic(f.mesh, VMAP_MORF, "a", 1);
  VMap *spot = VMapFindPublic(f.mesh, VMAP_SPOT, "a", 1);
  ASSERT_TRUE(morf && spot);
  const float delta[3] = {0.5f, -1.0f, 2.0f}, at[3] = {7.0f, 8.0f, 9.0f};
  VMapSet(morf, f.points[0], delta);
  VMapSet(spot, f.points[1], at);
  EXPECT_EQ(MeshMorphPrimary(f.mesh), f.mesh);  // no primary morph: the mesh itself
  auto pos = [](Mesh *m, struct Vertex *v, int k) {
    float p[3];
    MeshVertexPosF(m, v, p);
    return p[k];
  };
  const struct {
    uint32_t type;
    struct Vertex *moved;
    const float *expected;  // null: the relative delta on the source position
  } rows[] = {{VMAP_MORF, f.points[0], nullptr}, {VMAP_SPOT, f.points[1], at}};
  for (const auto &r : rows) {
    ASSERT_EQ(Catch([&] { MeshMorphSetPrimary(r.type, "a"); }), 0);
    Mesh *inst = nullptr, *other = nullptr;
    ASSERT_EQ(Catch([&] {
                inst = MeshMorphPrimary(f.mesh);
                other = MeshMorphPrimary(g.mesh);
              }),
              0);
    ASSERT_TRUE(inst && inst != f.mesh);
    for (int k = 0; k < 3; k++) {
      const float want = r.expected ? r.expected[k] : pos(f.mesh, r.moved, k) + delta[k];
      EXPECT_FLOAT_EQ(pos(inst, r.moved, k), want) << k;
      EXPECT_FLOAT_EQ(pos(inst, f.points[2], k), pos(f.mesh, f.points[2], k)) << k;  // no value
      EXPECT_FLOAT_EQ(pos(other, g.points[0], k), pos(g.mesh, g.points[0], k)) << k;  // no map
    }
  }
  ASSERT_EQ(Catch([&] { MeshMorphSetPrimary(0, nullptr); }), 0);
  EXPECT_EQ(MeshMorphPrimary(f.mesh), f.mesh);
  MeshMorphClearCache(f.mesh);
  MeshMorphClearCache(g.mesh);
  MeshDestroy(f.mesh);
  MeshDestroy(g.mesh);
}

// A record with an end-of-shutter mesh (the same polygons, every point
// moved by its own displacement) sends each vertex at its sampled position
// with the motion of its point; the positions come from where they were
// generated, also without reference positions (they were sent at the
// origin before).
TEST_F(IMeshTest, AnEndOfShutterMeshMovesTheSurface) {
  const double zero[3] = {0, 0, 0};
  CineItem *item = MeshItem("cube", zero, zero, 1.0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  auto displacement = [](int32_t i, int a) { return 0.01 * (i + 1) * (a + 1); };
  MeshRenderRecord *r = nullptr;
  Mesh *end = EndOfShutter(context, item, displacement, &r);
  ASSERT_TRUE(end);
  Mesh *mesh = r->evaluated;
  const int32_t n = (int32_t)MeshNumVrts(mesh);
  std::vector<std::array<float, 3>> start(n);
  for (int32_t i = 0; i < n; i++)
    MeshVertexPosF(mesh, MeshVrtByIndex(mesh, i), start[i].data());
  Recording rec = Sample(TxConGetTableau(context));
  ASSERT_EQ(rec.bySurface.size(), 1u);
  const std::vector<float> &v = rec.bySurface.begin()->second.vertices;
  ASSERT_EQ(v.size(), 24u * 12);  // six quads, four corners each
  for (size_t k = 0; k < v.size(); k += 12) {
    int32_t found = -1;
    for (int32_t i = 0; i < n; i++)
      if (v[k] == start[i][0] && v[k + 1] == start[i][1] && v[k + 2] == start[i][2])
        found = i;
    ASSERT_GE(found, 0) << "vertex " << k / 12 << " is at no point of the cube";
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(v[k + 9 + a], (float)(start[found][a] + displacement(found, a)) - start[found][a],
                  1e-6)
          << k / 12 << " " << a;
  }
  for (TxCon *c : contexts)
    EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
  contexts.clear();
  MeshDestroy(end);
}

// Corners share a sent vertex only when every float of it is equal: the
// two cubes touch at four pairs of coincident points, whose corners on the
// coplanar faces have the same position and normal.  With the second cube's
// points moved at the shutter's end by a vector along one axis, its
// vertices differ from the first's in that motion float alone (the last
// one for z) and none is shared; without motion eight corner pairs share.
TEST_F(IMeshTest, VerticesDifferingInOneMotionFloatAreSentApart) {
  struct Case {
    double move[3];
    size_t vertices;  // 48 corners, less the shared ones
  };
  const Case cases[] = {
      {{0, 0, 0}, 40}, {{0.25, 0, 0}, 48}, {{0, 0.25, 0}, 48}, {{0, 0, 0.25}, 48}};
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << t.move[0] << " " << t.move[1] << " " << t.move[2]);
    const double zero[3] = {0, 0, 0};
    CineItem *item = MeshItem("twocubes", zero, zero, 1.0);
    TxCon *context = Context();
    ASSERT_TRUE(context);
    // The first cube's eight points, then the second's.
    MeshRenderRecord *r = nullptr;
    Mesh *end = EndOfShutter(
        context, item, [&](int32_t i, int a) { return i >= 8 ? t.move[a] : 0.0; }, &r);
    ASSERT_TRUE(end);
    ASSERT_EQ(MeshNumVrts(r->evaluated), 16u);
    Recording rec = Sample(TxConGetTableau(context), item);
    ASSERT_EQ(rec.bySurface.size(), 1u);
    const Recorded &got = rec.bySurface.begin()->second;
    EXPECT_EQ(got.vertices.size(), t.vertices * 12);
    // Every triangle is one cube's: its corners move alike, by nothing or by the vector.
    ASSERT_EQ(got.corners.size(), 24u * 3);
    size_t moved = 0;
    for (size_t k = 0; k < got.corners.size(); k += 3) {
      const float *first = &got.vertices[(size_t)got.corners[k] * 12 + 9];
      for (int c = 1; c < 3; c++)
        EXPECT_EQ(memcmp(first, &got.vertices[(size_t)got.corners[k + c] * 12 + 9],
                         3 * sizeof(float)),
                  0)
            << "triangle " << k / 3;
      moved += first[0] == (float)t.move[0] && first[1] == (float)t.move[1] &&
               first[2] == (float)t.move[2];
    }
    EXPECT_EQ(moved, t.vertices == 40 ? 24u : 12u);
    for (TxCon *c : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
    contexts.clear();
    MeshDestroy(end);
  }
}

// The stack base of a mesh item's channel 38 reports what its tracker saw
// in the stored mesh since the previous application: moved positions only
// (0x6600015), nothing, or new points and polygons (0, a full rebuild).
TEST_F(IMeshTest, TheStackBaseReportsWhatTheStoredMeshSaw) {
  const double zero[3] = {0, 0, 0};
  CineItem *item = MeshItem("cube", zero, zero, 1.0);
  Mesh *stored = IMeshGetMesh(item, Edit());
  ASSERT_TRUE(stored);
  ExoType *type = ExoTypeLookup(0, "evalstack");
  ASSERT_TRUE(type);
  void *value = type->alloc(type);
  ASSERT_TRUE(value);
  EvalStackSetType(EvalStackExoExtract(value), "meshStack");
  // The channel's stack callback, as the evaluator calls it.
  typedef int32_t (*StackBase)(CineItem *, int32_t, void *, CineAction *);
  StackBase base = nullptr;
  CinePackage *package = CinePackageFind("mesh");
  ASSERT_TRUE(package);
  for (uint32_t i = 0; i < package->channels.count; i++) {
    CineChannelDef *def = (CineChannelDef *)package->channels.elements[i];
    if (!strcmp(def->name, "mesh"))
      base = (StackBase)def->fn[1];
  }
  ASSERT_TRUE(base);
  auto edit = [&](int what) {
    Mesh *inst = MeshInstCreate(stored, 1);
    ASSERT_TRUE(inst);
    if (what == 1) {
      const double p[3] = {5, 6, 7};
      MeshVertexSet(inst, MeshVrtByIndex(inst, 0), p);
      MeshChangeEvent(inst, MESH_CHG_POSITIONS);
    } else if (what == 2) {
      const double p[3][3] = {{9, 9, 0}, {10, 9, 0}, {9, 10, 0}};
      struct Vertex *v[3];
      for (int i = 0; i < 3; i++)
        v[i] = MeshNewVertex(inst, p[i]);
      MeshNewPolygon(inst, Face(), 3, v, 0);
      MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    }
    MeshInstMerge(inst);
  };
  const struct {
    const char *what;
    int edit;  // 0 none, 1 a point moved, 2 a triangle added
    int32_t result;
  } rows[] = {{"first application", 0, 0}, {"a point moved", 1, 0x6600015},
              {"nothing since", 0, 0},     {"a triangle added", 2, 0},
              {"nothing since", 0, 0},     {"moved again", 1, 0x6600015}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Catch([&] { edit(r.edit); }), 0);
    EXPECT_EQ(base(item, 38, value, Edit()), r.result);
  }
  type->free(type, value);
  EXPECT_EQ(MeshNumPols(stored), 7u);  // the cube's six quads and the triangle
}

// IMeshIsEmpty keeps both answers per item until the item's stored mesh
// loses or gains points or polygons (for the item and its instances) or its
// "mesh" channel is reported changed.
TEST_F(IMeshTest, EmptinessIsCachedUntilTheMeshChanges) {
  const double zero[3] = {0, 0, 0};
  CineItem *item = MeshItem("cube", zero, zero, 1.0);
  CineItem *inst = Make(7);
  ASSERT_TRUE(inst);
  ASSERT_EQ(InBlock([&] { IInstSetSource(inst, item); }), 0);
  Mesh *stored = IMeshGetMesh(item, Edit());
  ASSERT_TRUE(stored);
  MeshSetUndoContext(stored, item);  // the stored mesh's owner, as a loaded scene sets it
  CineEval *eval = CineEvalCreate(scene);
  ASSERT_TRUE(eval);
  CineEvalSetAction(eval, Edit());
  auto answers = [&](CineItem *of) {
    return std::make_pair(IMeshIsEmpty(of, 1, eval), IMeshIsEmpty(of, 0, eval));
  };
  EXPECT_EQ(answers(item), std::make_pair(0, 0));
  EXPECT_EQ(answers(inst), std::make_pair(0, 0));
  // Emptied inside an edit batch: the kept answers stand until the batch
  // ends and the mesh reports its lost points and polygons.
  ASSERT_EQ(Catch([&] {
              MeshBatchBegin(stored);
              while (MeshNumPols(stored))
                MeshFreePolygon(stored, MeshPolByIndex(stored, 0));
              while (MeshNumVrts(stored))
                MeshFreeVertex(stored, MeshVrtByIndex(stored, 0));
            }),
            0);
  ASSERT_TRUE(MeshIsEmpty(stored));
  EXPECT_EQ(answers(item), std::make_pair(0, 0));
  EXPECT_EQ(answers(inst), std::make_pair(0, 0));
  ASSERT_EQ(Catch([&] { MeshBatchEnd(stored); }), 0);
  EXPECT_EQ(answers(item), std::make_pair(1, 1));
  EXPECT_EQ(answers(inst), std::make_pair(1, 1));
  // A new stored mesh: the channel's change reaches "evalglobal" for the
  // item and, through the scene listener, for its instance.
  FixtureMesh f = LoadFixture("cube");
  ASSERT_TRUE(f.mesh);
  CinemaValidateEvalTracker(scene);  // a new generation: the channel is named again
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, f.mesh); }), 0);
  EXPECT_EQ(answers(item), std::make_pair(0, 0));
  EXPECT_EQ(answers(inst), std::make_pair(0, 0));
  CineEvalDestroy(eval);
  MeshSetUndoContext(stored, nullptr);
}

// The morph instance cached for a mesh goes when the mesh is destroyed
// (before the mesh takes its instances down), and a 0x400 change of the
// mesh reaches the instance as a position change.
TEST_F(IMeshTest, MorphInstancesFollowTheirMeshes) {
  FixtureMesh f = LoadFixture("cube");
  ASSERT_TRUE(f.mesh);
  ASSERT_EQ(Catch([&] { MeshMorphSetPrimary(VMAP_MORF, "a"); }), 0);
  Mesh *inst = nullptr;
  ASSERT_EQ(Catch([&] { inst = MeshMorphPrimary(f.mesh); }), 0);
  ASSERT_TRUE(inst && inst != f.mesh);
  {
    PortRecorder meshes("meshes");
    ASSERT_EQ(Catch([&] { MeshChangeEvent(f.mesh, 0x400); }), 0);
    auto moved = [&] {
      std::vector<uint32_t> codes = meshes.CodesFor(inst);
      return std::count(codes.begin(), codes.end(), (uint32_t)MESH_CHG_POSITIONS);
    };
    EXPECT_EQ(moved(), 1);
    meshes.Clear();
    ASSERT_EQ(Catch([&] { MeshChangeEvent(f.mesh, MESH_CHG_POINTS); }), 0);
    EXPECT_EQ(moved(), 0);
  }
  MeshDestroy(f.mesh);  // with the instance still cached: no double free under ASan
  ASSERT_EQ(Catch([&] { MeshMorphSetPrimary(0, nullptr); }), 0);
}

// A mesh destroyed without its destroy event (quiet, or by the clean-up of
// a failure being unwound) still lets its cached morph instance go exactly
// once, and the "meshes" listeners hear no destroy event for it.  A new
// mesh then gets an instance of its own.
TEST_F(IMeshTest, MorphInstancesGoOnceWithSilentlyDestroyedMeshes) {
  ExoType *type = ExoTypeLookup(0, "mesh");
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(Catch([&] { MeshMorphSetPrimary(VMAP_MORF, "a"); }), 0);
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "unwinding");
    FixtureMesh f = LoadFixture("cube");
    ASSERT_TRUE(f.mesh);
    Mesh *inst = nullptr;
    ASSERT_EQ(Catch([&] { inst = MeshMorphPrimary(f.mesh); }), 0);
    ASSERT_TRUE(inst && inst != f.mesh);
    PortRecorder meshes("meshes");
    if (quiet) {
      ASSERT_EQ(type->method(type, f.mesh, 21, nullptr), 1);
      MeshDestroy(f.mesh);
    } else {
      Mesh *m = f.mesh;
      EXPECT_EQ(Catch([&] {
                  CkptArm1(0, (Arm1<Mesh *, MeshDestroy>), m);
                  CkptRecover(KXe_FAILED);
                }),
                KXe_FAILED);
    }
    const std::vector<uint32_t> codes = meshes.CodesFor(f.mesh);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), (uint32_t)MESH_NOTE_DESTROY), 0);
  }
  FixtureMesh g = LoadFixture("cube");
  ASSERT_TRUE(g.mesh);
  Mesh *inst = nullptr;
  ASSERT_EQ(Catch([&] { inst = MeshMorphPrimary(g.mesh); }), 0);
  EXPECT_TRUE(inst && inst != g.mesh && MeshInstSource(inst) == g.mesh);
  ASSERT_EQ(Catch([&] { MeshMorphSetPrimary(0, nullptr); }), 0);
  MeshDestroy(g.mesh);
}

// What a soup received from the Tableau's surface elements: per element object its batches
// (index, kind) and the world corners of its triangles (positions at offset 0, placed by the
// element's own transform at the shutter start).
struct TriSoup {
  struct Element {
    std::vector<std::pair<uint32_t, int32_t>> batches;
    std::vector<float> vertices;  // the first three floats of each vertex
    std::vector<double> world;    // 9 per triangle
    Matrix matrix;
    double position[3] = {0, 0, 0};
    size_t base = 0;
  };
  std::map<XObject, Element> elements;
  XObject current = nullptr;
  int32_t refuse = -1;       // a batch kind the soup refuses
  CineItem *only = nullptr;  // the item whose elements it takes (any when null)
  static int32_t Take(void *data, TableauElt *e) {
    TriSoup *s = static_cast<TriSoup *>(data);
    return !s->only || TableauEltItem(e) == s->only;
  }
  static int32_t Segment(void *data, XObject surface, uint32_t index, int32_t kind) {
    TriSoup *s = static_cast<TriSoup *>(data);
    s->current = surface;
    Element &e = s->elements[surface];
    MatrixIdent(&e.matrix);
    if (XObject inst = XObjectQuery(surface, GUIDLookup(TABLEAUINSTANCE_IID_TEXT))) {
      TBX_CALL(TBXINST, TbxInst, inst, Transform)(inst, 0, e.position, &e.matrix);
      XObjectRelease(inst);
    }
    e.batches.push_back({index, kind});
    e.base = e.vertices.size() / 3;
    return kind != s->refuse;
  }
  static void Vertex(void *data, const float *v) {
    TriSoup *s = static_cast<TriSoup *>(data);
    std::vector<float> &out = s->elements[s->current].vertices;
    out.insert(out.end(), v, v + 3);
  }
  static void Triangle(void *data, uint32_t i, uint32_t j, uint32_t k) {
    TriSoup *s = static_cast<TriSoup *>(data);
    Element &e = s->elements[s->current];
    for (uint32_t c : {i, j, k}) {
      const float *v = &e.vertices[(e.base + c) * 3];
      for (int a = 0; a < 3; a++)
        e.world.push_back(e.matrix.m[a][0] * v[0] + e.matrix.m[a][1] * v[1] +
                          e.matrix.m[a][2] * v[2] + e.position[a]);
    }
  }
  size_t Triangles() const {
    size_t n = 0;
    for (const auto &[o, e] : elements)
      n += e.world.size() / 9;
    return n;
  }
};
const TableauSoupFuncs kTriSoup = {nullptr, TriSoup::Take, TriSoup::Segment, TriSoup::Vertex,
                                   TriSoup::Triangle, nullptr, nullptr, nullptr, nullptr, nullptr};

// Counts the events of a Tableau's port by code.
struct PortCounter {
  std::map<uint32_t, int> codes;
  std::vector<int32_t> elementCodes;
  static void Listen(void *key, void *, uint32_t code, uint64_t data) {
    PortCounter *c = static_cast<PortCounter *>(key);
    c->codes[code]++;
    if (code == TABLEAUe_ELEMENT)
      c->elementCodes.push_back(((const TableauEventRec *)(uintptr_t)data)->code);
  }
};

// The corners of each sent triangle as a sorted set, rounded to 1e-5, after scale and shift.
std::multiset<std::array<long long, 9>> Corners(const TriSoup &soup, double scale = 1.0,
                                                const double *shift = nullptr) {
  std::multiset<std::array<long long, 9>> out;
  for (const auto &[object, e] : soup.elements)
    for (size_t k = 0; k + 9 <= e.world.size(); k += 9) {
      std::array<std::array<long long, 3>, 3> c;
      for (int i = 0; i < 3; i++)
        for (int a = 0; a < 3; a++)
          c[i][a] = llround((e.world[k + 3 * i + a] * scale + (shift ? shift[a] : 0.0)) * 1e5);
      std::sort(c.begin(), c.end());
      out.insert({c[0][0], c[0][1], c[0][2], c[1][0], c[1][1], c[1][2], c[2][0], c[2][1], c[2][2]});
    }
  return out;
}

// A cube converted into a triangle-surface item renders through its own elements, one per mesh
// bin of its surfaces: the triangles of a mesh item holding the same cube (the mesh's own render
// path, checked against the OBJ file above) scaled and moved as the item's transform says.
// Moving the item queues one update however often it moves before the update runs; the update
// sends a transform event per element when the transform changed and none when it did not.  A
// soup refusing triangle batches gets no triangle.  A group as particles is one element of kind 1
// with the group's surfaces in order and the identity transform.
TEST_F(IMeshTest, TriSurfItemsRenderTheirMeshesTriangles) {
  ASSERT_EQ(TriSurfStartup(), 1);
  static bool placed = false;  // the world transform of the triSurf item, as of mesh items
  if (!placed) {
    ASSERT_EQ(Catch([] { CineMod2Define("imeshtest.placeTri", "triSurf", "xfrmCore",
                                        &kPlaceFromStack, nullptr, 127); }),
              0);
  }
  placed = true;
  const double shift[3] = {1.5, -2.0, 0.25}, scale = 1.25;
  CineItem *ref = MeshItem("cube", nullptr, nullptr, 1.0);
  CineItem *source = MeshItem("cube", nullptr, nullptr, 1.0), *item = nullptr;
  ASSERT_EQ(InBlock([&] { item = CineItemReplace(source, TriGroupItemType()); }), 0);
  ASSERT_TRUE(item);
  gPlaced = item;
  CineItem *move = nullptr;
  ASSERT_EQ(InBlock([&] {
              const double s[3] = {scale, scale, scale};
              CineItem *x = XfrmAddStdTransform(item, XFRM_STD_SCALE);
              for (int a = 0; a < 3; a++)
                CineActionSetConstant(Edit(), x, XFRM_CHAN_X + a, s[a]);
              move = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
              for (int a = 0; a < 3; a++)
                CineActionSetConstant(Edit(), move, XFRM_CHAN_X + a, shift[a]);
            }),
            0);
  TxCon *context = nullptr;
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {  // with events: the context follows the scene's changes
              const double offsets[2] = {0.0, 0.0};
              context = TxConCreate(render, Edit());
              contexts.push_back(context);
              TxConSetMultiples(context, 1, offsets);
              TxConSetFrame(context, 0.0);
              TxConEnableEvents(context);
              t = TxConUpdate(context, 0);
            }),
            0);
  TriGroup *group = TriGroupFromItem(item, TxConGetAction(context));
  ASSERT_TRUE(group);
  std::set<MeshBin *> bins;
  for (int32_t i = 0; i < TriGroupCount(group); i++)
    bins.insert(TriSurfMeshBin(TriGroupByIndex(group, i), item));
  TriSoup mine, theirs;
  mine.only = item;
  theirs.only = ref;
  ASSERT_EQ(Catch([&] {
              TableauAllSurfaces(t, nullptr, &kTriSoup, &mine);
              TableauAllSurfaces(t, nullptr, &kTriSoup, &theirs);
            }),
            0);
  EXPECT_EQ(mine.elements.size(), bins.size());
  for (const auto &[object, e] : mine.elements)
    for (const auto &[index, kind] : e.batches)
      EXPECT_EQ(kind, 3);
  ASSERT_EQ(mine.Triangles(), 12u);  // the cube's six quads
  EXPECT_EQ(Corners(mine), Corners(theirs, scale, shift));

  PortCounter events;
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &events, PortCounter::Listen));
  TableauEnableEvents(t, 1);
  for (double x : {4.0, 5.0}) {  // two moves before the update: one update
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), move, XFRM_CHAN_X, x); }), 0);
    Settle();
    TableauChannelChange(t, move, XFRM_CHAN_X);
  }
  EXPECT_EQ(events.codes[TABLEAUe_UPDATE], 1);
  ASSERT_EQ(Catch([&] { TableauUpdate(t); }), 0);
  EXPECT_EQ(std::count(events.elementCodes.begin(), events.elementCodes.end(), 3),
            (long)bins.size());
  events.elementCodes.clear();
  TableauChannelChange(t, move, XFRM_CHAN_X);  // unchanged: the update sends nothing
  EXPECT_EQ(events.codes[TABLEAUe_UPDATE], 2);
  ASSERT_EQ(Catch([&] { TableauUpdate(t); }), 0);
  EXPECT_TRUE(events.elementCodes.empty());
  PortDetach(TableauEventPort(t), &events);
  TriSoup moved;
  moved.only = item;
  ASSERT_EQ(Catch([&] { TableauAllSurfaces(t, nullptr, &kTriSoup, &moved); }), 0);
  auto meanX = [](const TriSoup &s) {
    double sum = 0;
    size_t n = 0;
    for (const auto &[object, e] : s.elements)
      for (size_t k = 0; k < e.world.size(); k += 3, n++)
        sum += e.world[k];
    return n ? sum / n : 0.0;
  };
  EXPECT_NEAR(meanX(moved) - meanX(mine), 5.0 - shift[0], 1e-9);

  TriSoup refusing;
  refusing.refuse = 3;
  refusing.only = item;
  ASSERT_EQ(Catch([&] { TableauAllSurfaces(t, nullptr, &kTriSoup, &refusing); }), 0);
  EXPECT_EQ(refusing.Triangles(), 0u);
  // Three surfaces as particles: one element, kind 1, the surfaces in order.
  TriGroup *g = TriGroupCreate();
  const uint32_t sizes[3] = {1, 2, 3};
  ASSERT_EQ(Catch([&] {
  for (uint32_t n : sizes) {
    TriSurf *s = TriGroupAddSurf(g);
    TriSurfSetSize(s, 3 * n, n);
    for (uint32_t k = 0; k < 3 * n; k++) {
      float *p = TriSurfVectorWrite(s, 0, k);
      p[0] = (float)k, p[1] = (float)n, p[2] = (float)(k % 3 == 2);
    }
    for (uint32_t k = 0; k < n; k++) {
      uint32_t *tri = TriSurfTriangleWrite(s, k);
      tri[0] = 3 * k, tri[1] = 3 * k + 1, tri[2] = 3 * k + 2;
    }
    TriSurfFinish(s);
  }
  }), 0);
  XObject groupObject = TriGroupToExport(g);
  XObject particles = TriGroupAsParticles(groupObject);
  ASSERT_TRUE(particles);
  Tableau *own = nullptr;
  TriSoup ps;
  ASSERT_EQ(Catch([&] {
              own = TableauCreate(0, 0);
              TableauAddElement(own, particles, nullptr);
              TableauSampleSurface(TableauEltByIndex(own, TABLEAU_SURFACE, 0), nullptr, 1.0f,
                                   &kTriSoup, &ps);
            }),
            0);
  ASSERT_EQ(ps.elements.size(), 1u);
  const TriSoup::Element &pe = ps.elements.begin()->second;
  ASSERT_EQ(pe.batches.size(), 3u);
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_EQ(pe.batches[k].first, k);
    EXPECT_EQ(pe.batches[k].second, 1);
  }
  ASSERT_EQ(pe.world.size(), 9u * 6);
  EXPECT_EQ(pe.world[1], 1.0);      // the first surface's triangle, untransformed
  EXPECT_EQ(pe.world[9 * 5 + 1], 3.0);  // the last surface's last triangle
  EXPECT_EQ(Catch([&] { TableauDestroy(own); }), 0);
  XObjectRelease(particles);
  XObjectRelease(groupObject);
  TriGroupDestroy(g);
  gPlaced = nullptr;
  TriSurfShutdown();
}

// A triangle-surface item made from two quads far apart, one tagged "red" under a material mask
// and one "blue", renders through two elements, one per bin.  Shading changes of one bin
// ("mbinPort" 0x100 and 0x200) queue one update however many come before it runs; the update
// looks that bin's shader up again, which builds a new one (the change dropped the cached one),
// sets it on that bin's element alone with one element event 4, and leaves the other bin's
// cached shader where it was.  Changes flagged for the viewport and smoothing-only changes touch
// no shader and queue nothing.
TEST_F(IMeshTest, TriSurfShadingChangesRebuildOnlyTheirBinsShaders) {
  ASSERT_EQ(TriSurfStartup(), 1);
  ASSERT_EQ(InBlock([&] {
              CineItem *group = Make(ShaderGroupItemType(), render);
              Make(MaterialItemType(), group);
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptyp"), "Material");
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptag"), "red");
            }),
            0);
  CineItem *source = Make(CineLookupType("mesh")), *item = nullptr;
  Mesh *mesh = MeshCreate();
  ASSERT_TRUE(source && mesh);
  MeshBatchBegin(mesh);
  for (int k = 0; k < 2; k++) {
    const double x = k * 10.0;
    const double c[4][3] = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
    struct Vertex *v[4];
    for (int i = 0; i < 4; i++)
      v[i] = MeshNewVertex(mesh, c[i]);
    PTagSet(MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0), PTAG_MATR, k ? "blue" : "red");
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), source, 38, mesh); }), 0);
  ASSERT_EQ(InBlock([&] { item = CineItemReplace(source, TriGroupItemType()); }), 0);
  ASSERT_TRUE(item);
  TxCon *context = nullptr;
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {
              const double offsets[2] = {0.0, 0.0};
              context = TxConCreate(render, Edit());
              contexts.push_back(context);
              TxConSetMultiples(context, 1, offsets);
              TxConSetFrame(context, 0.0);
              TxConEnableEvents(context);
              t = TxConUpdate(context, 0);
            }),
            0);
  // The item's two elements and its two bins, red then blue, told apart by where they lie.
  TableauElt *elt[2] = {nullptr, nullptr};
  for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_SURFACE); i++) {
    TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
    if (TableauEltItem(e) != item)
      continue;
    TriSoup soup;
    ASSERT_EQ(Catch([&] { TableauSampleSurface(e, nullptr, 1.0f, &kTriSoup, &soup); }), 0);
    ASSERT_EQ(soup.Triangles(), 2u);
    const int which = soup.elements.begin()->second.world[0] > 5.0;
    EXPECT_FALSE(elt[which]);
    elt[which] = e;
  }
  ASSERT_TRUE(elt[0] && elt[1]);
  TriGroup *group = TriGroupFromItem(item, TxConGetAction(context));
  ASSERT_TRUE(group);
  MeshBin *bin[2] = {nullptr, nullptr};
  for (int32_t i = 0; i < TriGroupCount(group); i++) {
    TriSurf *s = TriGroupByIndex(group, i);
    bin[TriSurfVectorData(s, 0)[0] > 5.0f] = TriSurfMeshBin(s, item);
  }
  ASSERT_TRUE(bin[0] && bin[1]);
  ASSERT_NE(bin[0], bin[1]);

  struct Counts {
    std::vector<void *> reshaded;  // elements sent event 4
    static void Listen(void *key, void *, uint32_t code, uint64_t data) {
      const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
      if (code == TABLEAUe_ELEMENT && rec && rec->code == 4)
        static_cast<Counts *>(key)->reshaded.push_back(rec->object);
    }
  } counts;
  PortCounter events;
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &events, PortCounter::Listen));
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &counts, Counts::Listen));
  TableauEnableEvents(t, 1);
  Port *port = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
  ASSERT_TRUE(port);
  struct Outcome {
    int updates;
    bool changed[2];
  };
  // Sends the changes and runs the update they queued; which elements got new shaders.  The old
  // shaders are held while the update runs, so a new one cannot take an old one's address; after
  // it, the cache answers each bin with its element's shader.
  auto change = [&](std::vector<std::pair<uint32_t, int>> sent) {
    XObject before[2] = {XObjectAddRef(TableauEltShader(elt[0])),
                         XObjectAddRef(TableauEltShader(elt[1]))};
    counts.reshaded.clear();
    events.codes.clear();
    EXPECT_EQ(Catch([&] {
                for (const auto &[code, which] : sent)
                  PortNotify(port, nullptr, code, (uint64_t)(uintptr_t)bin[which]);
              }),
              0);
    Outcome o = {events.codes[TABLEAUe_UPDATE], {false, false}};
    EXPECT_TRUE(counts.reshaded.empty()) << "nothing changes before the update runs";
    EXPECT_EQ(TableauEltShader(elt[0]), before[0]);
    EXPECT_EQ(TableauEltShader(elt[1]), before[1]);
    EXPECT_EQ(Catch([&] { TableauUpdate(t); }), 0);
    for (int k = 0; k < 2; k++) {
      XObject now = TableauEltShader(elt[k]), cached = nullptr;
      o.changed[k] = now != before[k];
      EXPECT_TRUE(now);
      EXPECT_EQ(Catch([&] { cached = TxConLookupShader(context, item, bin[k], 1, 0, 0.0); }), 0);
      EXPECT_EQ(cached, now);
      EXPECT_EQ(std::count(counts.reshaded.begin(), counts.reshaded.end(), elt[k]),
                o.changed[k] ? 1 : 0);
      XObjectRelease(before[k]);
    }
    EXPECT_EQ(counts.reshaded.size(), (size_t)(o.changed[0] + o.changed[1]));
    return o;
  };
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k ? "blue" : "red");
    Outcome o = change({{MBINe_UPDATE_SHADING, k}, {MBINe_UPDATE_TEXC, k},
                        {MBINe_UPDATE_SHADING | MBINe_UPDATE_TEXC, k}});
    EXPECT_EQ(o.updates, 1);
    EXPECT_EQ(o.changed[k], true);
    EXPECT_EQ(o.changed[1 - k], false);
  }
  Outcome both = change({{MBINe_UPDATE_TEXC, 1}, {MBINe_UPDATE_SHADING, 0}});
  EXPECT_EQ(both.updates, 1);
  EXPECT_TRUE(both.changed[0] && both.changed[1]);
  for (uint32_t code : {MBINe_VIEWPORT | MBINe_UPDATE_SHADING, MBINe_UPDATE_SMOOTHING}) {
    SCOPED_TRACE(code);
    Outcome o = change({{code, 0}, {code, 1}});
    EXPECT_EQ(o.updates, 0);
    EXPECT_FALSE(o.changed[0] || o.changed[1]);
  }
  PortDetach(TableauEventPort(t), &counts);
  PortDetach(TableauEventPort(t), &events);
  TriSurfShutdown();
}

// A mesh of two quads far apart, one tagged "red" under a material mask and
// one "blue", has two bins.  Sampling is lazy per bin: a box over one quad
// adds its element alone and leaves the record unexpanded, a box over the
// other completes it, and a box over both then adds nothing.
TEST_F(IMeshTest, SamplingExpandsOneBinAtATime) {
  ASSERT_EQ(InBlock([&] {
              CineItem *group = Make(ShaderGroupItemType(), render);
              Make(MaterialItemType(), group);
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptyp"), "Material");
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptag"), "red");
            }),
            0);
  CineItem *item = Make(CineLookupType("mesh"));
  Mesh *mesh = MeshCreate();
  ASSERT_TRUE(item && mesh);
  MeshBatchBegin(mesh);
  for (int k = 0; k < 2; k++) {
    const double x = k * 10.0;
    const double c[4][3] = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
    struct Vertex *v[4];
    for (int i = 0; i < 4; i++)
      v[i] = MeshNewVertex(mesh, c[i]);
    PTagSet(MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0), PTAG_MATR, k ? "blue" : "red");
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  MeshRenderRecord *r = nullptr;
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->binCount, 2u);
  TableauElt *proxy = TableauEltByIndex(t, TABLEAU_PROXY, 0);
  ASSERT_TRUE(proxy);
  XObject kind = TableauEltInterface(proxy), sink = TableauToExport(t);
  const struct {
    const char *what;
    float box[6];
    int32_t elements;
    bool expanded;
  } rows[] = {{"the red quad", {-0.5f, -0.5f, -0.5f, 1.5f, 1.5f, 0.5f}, 1, false},
              {"the red quad again", {-0.5f, -0.5f, -0.5f, 1.5f, 1.5f, 0.5f}, 1, false},
              {"the blue quad", {9.5f, -0.5f, -0.5f, 11.5f, 1.5f, 0.5f}, 2, true},
              {"both", {-1, -1, -1, 12, 2, 1}, 2, true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(TBX_CALL(TBXPROXY, TbxProxy, kind, Sample)(kind, row.box, sink), 0);
    EXPECT_EQ(Count(t, TABLEAU_SURFACE), row.elements);
    EXPECT_EQ((r->stateFlags.load() & MRR_EXPANDED) != 0, row.expanded);
  }
  XObjectRelease(sink);
}

// ---- Proxy items ------------------------------------------------------------------------------

// The parts loader: ".pxl" files hold one line per item, "ident name fixture [sub|listonly]"; a
// listing gives each item its fixture's box (read from the OBJ "v" lines) and a sub-item when
// marked "sub", an import makes mesh items holding the fixtures at the origin, only those the
// filter names when the load was handed one, never those marked "listonly".  Imports and their
// filters are written down.
struct PartsLoader {
  static inline std::string file;
  static inline int imports = 0;
  static inline std::vector<std::string> filter;             // the filter of the load under way
  static inline std::vector<std::vector<std::string>> filters;  // per import
  static inline std::vector<int> finishes;                    // per import: the option value, or -1
  static inline int finish = -1;
  static KxResult Recognise(XObject, const char *path, XObject loadInfo) {
    size_t n = path ? strlen(path) : 0;
    if (n < 4 || strcmp(path + n - 4, ".pxl") != 0)
      return KXe_FAILED;
    file = path;
    if (loadInfo)
      XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETCLASS, LoaderInfoSetClassFunc)(loadInfo, GUIDClass("scene"));
    return 0;
  }
  static KxResult NotImpl(XObject) { return KXe_NOTIMPL; }
  static void Cleanup(XObject) {}
  static void Box(const std::string &fixture, double box[6]) {
    std::ifstream in(FixturePath(fixture));
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      double p[3];
      if (sscanf(line.c_str(), "v %lf %lf %lf", &p[0], &p[1], &p[2]) != 3)
        continue;
      for (int a = 0; a < 3; a++) {
        box[a] = first ? p[a] : std::min(box[a], p[a]);
        box[3 + a] = first ? p[a] : std::max(box[3 + a], p[a]);
      }
      first = false;
    }
  }
  static KxResult Load(XObject, XObject, XObject, XObject object) {
    const char *type = object ? XObjectType(object) : nullptr;
    if (!type)
      return KXe_FAILED;
    const bool listing = strcmp(type, "scene") != 0;
    Cinema *scene = listing ? nullptr : (Cinema *)XObjectCastTrans(object);
    if (!listing) {
      imports++;
      filters.push_back(filter);
      finishes.push_back(finish);
    }
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      char ident[64], name[64], fixture[64], sub[16] = "";
      if (sscanf(line.c_str(), "%63s %63s %63s %15s", ident, name, fixture, sub) < 3)
        continue;
      const int32_t mesh = CineLookupType("mesh");
      if (listing) {
        using AddFn = KxResult (*)(XObject, uint32_t, const char *, const char *);
        using BoxFn = KxResult (*)(XObject, double, double, double, double, double, double);
        double b[6];
        Box(fixture, b);
        XCOM_METHOD(object, SCENECONTENTS_ADDITEM, AddFn)(object, (uint32_t)mesh, ident, name);
        XCOM_METHOD(object, SCENECONTENTS_SETITEMBOX, BoxFn)(object, b[0], b[1], b[2], b[3], b[4], b[5]);
        if (!strcmp(sub, "sub"))
          XCOM_METHOD(object, SCENECONTENTS_ADDSUBITEM, AddFn)(object, (uint32_t)mesh, "lid", "Lid");
        continue;
      }
      if (!strcmp(sub, "listonly") ||
          (!filter.empty() && std::find(filter.begin(), filter.end(), name) == filter.end() &&
           std::find(filter.begin(), filter.end(), ident) == filter.end()))
        continue;
      CineItem *item = CineItemCreate(scene, mesh);
      CineItemSetName(item, name);
      if (strcmp(sub, "nomesh") != 0)  // "nomesh": an item the file gives no mesh
        CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), item, 38, LoadFixture(fixture).mesh);
    }
    filter.clear();
    finish = -1;
    return 0;
  }
  static KxResult List(XObject) { return 0; }
  static KxResult Start(XObject) {
    filter.clear();
    return 0;
  }
  static KxResult Add(XObject, uint32_t, const char *ident, const char *name) {
    filter.push_back(name ? name : ident ? ident : "");
    return 0;
  }
  static KxResult Finish(XObject, uint32_t value) {
    finish = (int)value;
    return 0;
  }
  static void Register() {
    static XCOMMethod loader[] = {nullptr, nullptr, nullptr, (XCOMMethod)Recognise, (XCOMMethod)NotImpl,
                                  (XCOMMethod)Load, (XCOMMethod)Cleanup, (XCOMMethod)NotImpl};
    static XCOMMethod options[] = {nullptr, nullptr, nullptr, (XCOMMethod)List, (XCOMMethod)Start,
                                   (XCOMMethod)Add, (XCOMMethod)Finish};
    if (!HostLookupServer("loader2", "tPartsLoader", 0))  // once per life of the host
      AddTestLoader("tparts.loader", loader, {{PROXYOPTIONS_IID_TEXT, options}}, "tPartsLoader", "scene");
  }
  static void Reset() {
    imports = 0;
    filters.clear();
    finishes.clear();
  }
};

// Proxy items take their world transforms as mesh items do here.
struct PlaceProxies {
  static int32_t Test(void *, CineItem *item) { return ProxyItemType() > 0 && CineItemTestType(item, ProxyItemType()); }
};
const CineMod2Callbacks kPlaceProxies = {PlaceProxies::Test, PlaceFromStack::Alloc,
                                         PlaceFromStack::Evaluate, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class ProxyRenderTest : public IMeshTest {
 protected:
  // Defined for each run of the suite, as the mesh items' own (a definition goes with the
  // units the suite's end stops).
  static void SetUpTestSuite() {
    IMeshTest::SetUpTestSuite();
    ASSERT_EQ(Catch([] { CineMod2Define("imeshtest.placeProxy", "proxy", "xfrmCore", &kPlaceProxies,
                                        nullptr, 127); }),
              0);
  }
  void SetUp() override {
    IMeshTest::SetUp();
    ASSERT_EQ(ProxyStartup(), 1);
    ASSERT_EQ(Catch([] { PartsLoader::Register(); }), 0);
    PartsLoader::Reset();
  }
  void TearDown() override {
    for (TxCon *c : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
    contexts.clear();
    ProxyCinemaUnload(nullptr);
    ProxyShutdown();
    IMeshTest::TearDown();
  }
  // A proxy item showing name of file, at t.
  CineItem *Proxy(const std::string &file, const char *name, const double t[3]) {
    CineItem *item = Make(ProxyItemType());
    EXPECT_TRUE(item);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] {
                CineActionSetString(setup, item, 29, file.c_str());
                if (name)
                  CineActionSetString(setup, item, 30, name);
                CineItem *x = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
                for (int a = 0; a < 3; a++)
                  CineActionSetConstant(Edit(), x, XFRM_CHAN_X + a, t[a]);
              }),
              0);
    Settle();
    return item;
  }
  // The placeholders of the proxy item (its elements of kind proxy that are no mesh's), with
  // their bounds.
  static std::vector<std::array<float, 6>> Placeholders(Tableau *t, CineItem *item) {
    std::vector<std::array<float, 6>> out;
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_PROXY); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_PROXY, i);
      const char *type = XObjectType(TableauEltObject(e));
      if (TableauEltItem(e) != item || !type || strcmp(type, "proxy.tableauProxy"))
        continue;
      std::array<float, 6> b;
      XObject kind = TableauEltInterface(e);
      EXPECT_EQ(TBX_CALL(TBXKIND, TbxKind, kind, Bound)(kind, b.data()), 0);
      out.push_back(b);
    }
    return out;
  }
  static ProxyLocal *Local(CineItem *item) {
    return (ProxyLocal *)CineItemPackageLocal(item, CinePackageFind("proxy"));
  }
  // The number of scenes the table of proxy scenes lists (read from the unit's debug dump).
  static int TableScenes() {
    static std::string dump;
    dump.clear();
    const int32_t level = DBlevel();
    DBenable(2);
    DBcapture([](const char *, const char *line) { dump += line ? line : ""; });
    ProxyDump(nullptr);
    DBcapture(nullptr);
    DBenable(level);
    const size_t at = dump.find("Proxy Cinemas = ");
    return at == std::string::npos ? -1 : atoi(dump.c_str() + at + 16);
  }
  static bool Holds(Cinema *scene, const char *name) {
    for (int32_t i = 0; i < CineItemCount(scene, -1); i++) {
      const char *n = CineItemName(CineItemByIndex(scene, -1, i));
      if (n && !strcmp(n, name))
        return true;
    }
    return false;
  }
  // The triangles the item's surface elements send, world corners (the elements a proxy adds
  // for the item it shows are the proxy's).
  static TriSoup Sampled(Tableau *t, CineItem *item) {
    TriSoup soup;
    soup.only = item;
    EXPECT_EQ(Catch([&] { TableauAllSurfaces(t, nullptr, &kTriSoup, &soup); }), 0);
    return soup;
  }
};

// Two proxies showing two items of one parts file: before loading each stands as one placeholder
// whose bound is the box the file's listing gives; sampling loads the file once per item into
// one shared scene (one table entry, one independent scene), each import filtered to the item
// it wants (the first with the option a first load sets); then both render the triangles of mesh
// items holding the same fixtures where the proxies stand, in a second frame pass too.
TEST_F(ProxyRenderTest, ProxiesRenderTheItemsOfAnotherFileWhereTheyStand) {
  ScratchDir dir("proxyrender");
  const std::string parts = dir.Path("parts.pxl");
  WriteWholeFile(parts, "stairs01 Stairs stairs\ncube01 Box cube\n");
  ASSERT_EQ(InBlock([&] { CinemaSetFilename(scene, dir.Path("host.ovx").c_str()); }), 0);
  const double t1[3] = {2.0, -1.0, 0.5}, t2[3] = {-3.0, 0.25, 4.0};
  CineItem *p1 = Proxy(parts, "Stairs", t1), *p2 = Proxy(parts, "Box", t2);
  // The references stand at the origin: mesh items here take no transform of their own.
  CineItem *ref1 = MeshItem("stairs", nullptr, nullptr, 1.0), *ref2 = MeshItem("cube", nullptr, nullptr, 1.0);
  const int32_t independents = CinemaIndependentCount();
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  const struct {
    CineItem *proxy;
    const char *fixture;
  } shown[] = {{p1, "stairs"}, {p2, "cube"}};
  for (const auto &s : shown) {
    double box[6];
    PartsLoader::Box(s.fixture, box);
    std::vector<std::array<float, 6>> held = Placeholders(t, s.proxy);
    ASSERT_EQ(held.size(), 1u) << s.fixture;
    for (int k = 0; k < 6; k++)
      EXPECT_FLOAT_EQ(held[0][k], (float)box[k]) << s.fixture << " " << k;
  }
  EXPECT_EQ(PartsLoader::imports, 0) << "nothing loads before a sample meets a placeholder";

  BBox everything;
  const Vector lo = {-1e6, -1e6, -1e6}, hi = {1e6, 1e6, 1e6};
  BBoxInit(&everything, &lo);
  BBoxExpand(&everything, &hi);
  ASSERT_EQ(Catch([&] { t = TxConLoadProxyData(context, 0, &everything); }), 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(PartsLoader::imports, 2);
  EXPECT_EQ(PartsLoader::filters, (std::vector<std::vector<std::string>>{{"Stairs"}, {"Box"}}));
  EXPECT_EQ(PartsLoader::finishes, (std::vector<int>{1, -1}));
  EXPECT_EQ(CinemaIndependentCount(), independents + 1);
  ASSERT_TRUE(ProxyItemRender(p1) && ProxyItemRender(p2));
  Cinema *shared = CineItemContext(ProxyItemRender(p1));
  EXPECT_EQ(CineItemContext(ProxyItemRender(p2)), shared);
  EXPECT_TRUE(CinemaIsIndependent(shared));
  EXPECT_EQ(ProxyCinemaIsProxy(shared), 1);
  EXPECT_EQ(ProxyCinemaIsProxy(scene), 0);

  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass ? "second frame pass" : "first frame pass");
    if (pass) {
      ASSERT_EQ(Catch([&] { t = TxConUpdate(context, 0); }), 0);
    }
    const struct {
      CineItem *proxy, *reference;
      const double *shift;
      size_t triangles;
    } rows[] = {{p1, ref1, t1, 0}, {p2, ref2, t2, 12}};
    for (const auto &r : rows) {
      TriSoup mine = Sampled(t, r.proxy), theirs = Sampled(t, r.reference);
      ASSERT_GT(theirs.Triangles(), 0u);
      if (r.triangles) {
        EXPECT_EQ(theirs.Triangles(), r.triangles);
      }
      EXPECT_EQ(Corners(mine), Corners(theirs, 1.0, r.shift));
      EXPECT_TRUE(Placeholders(t, r.proxy).empty()) << "the placeholder went with the load";
    }
  }
  EXPECT_EQ(PartsLoader::imports, 2) << "a second pass loads nothing";

  // A third proxy showing the stairs again instances them at its own place: every surface
  // element of the stairs gets one instance standing where that proxy stands.
  const double t3[3] = {0.5, 3.0, -1.5};
  CineItem *p3 = Proxy(parts, "Stairs", t3);
  ASSERT_EQ(Catch([&] { t = TxConUpdate(context, 0); }), 0);
  ASSERT_EQ(Catch([&] { t = TxConLoadProxyData(context, 0, &everything); }), 0);
  EXPECT_EQ(ProxyItemRender(p3), ProxyItemRender(p1));
  EXPECT_EQ(Local(p3)->instanced, 1u);
  EXPECT_EQ(Local(p1)->instanced, 0u);
  EXPECT_EQ(PartsLoader::imports, 2) << "the stairs were there";
  Sampled(t, p1);  // expands the stairs into their surface elements
  int stairs = 0;
  for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_SURFACE); i++) {
    TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
    if (TableauEltItem(e) != p1)
      continue;
    stairs++;
    ASSERT_EQ(TableauInstCount(e), 1);
    double at[3];
    Matrix m;
    TableauInstXfrm(e, 0, 0, at, &m);
    for (int a = 0; a < 3; a++)
      EXPECT_DOUBLE_EQ(at[a], t3[a]) << a;
  }
  EXPECT_GT(stairs, 0);
}

// What goes wrong ends well: a name the file's listing lacks fails without an import and blocks
// the next load until the names are picked again, which then loads the fixed file; an item the
// listing names but the import lacks fails once and leaves no load under way; files whose names
// differ in case are two scenes; a file listing nested items is imported whole; the last unload
// and purge destroy every independent scene the proxies loaded.
TEST_F(ProxyRenderTest, FailedLoadsCaseAndNestingEndWell) {
  ScratchDir dir("proxyfail");
  const std::string parts = dir.Path("parts.pxl");
  WriteWholeFile(parts, "stairs01 Stairs stairs\nghost01 Ghost cube listonly\n");
  ASSERT_EQ(InBlock([&] { CinemaSetFilename(scene, dir.Path("host.ovx").c_str()); }), 0);
  const int32_t independents = CinemaIndependentCount();
  const double origin[3] = {0, 0, 0};
  CineItem *missing = Proxy(parts, "Missing", origin);
  XObject contents = ProxyItemSceneContents(missing);
  ASSERT_TRUE(contents);
  using FindFn = KxResult (*)(XObject, const char *, int32_t *);
  int32_t at = -1;
  EXPECT_EQ(XCOM_METHOD(contents, SCENECONTENTS_FINDBYIDENT, FindFn)(contents, "stairs01", &at), 0);
  EXPECT_EQ(at, 0);
  for (int attempt = 0; attempt < 2; attempt++)
    EXPECT_EQ(ProxyItemLoad(missing, 0), nullptr) << attempt;
  EXPECT_EQ(PartsLoader::imports, 0) << "the listing already says the item is not there";
  EXPECT_NE(Local(missing)->failed, 0u);

  WriteWholeFile(parts, "stairs01 Stairs stairs\nghost01 Ghost cube listonly\nmiss01 Missing cube\n");
  EXPECT_EQ(ProxyItemLoad(missing, 0), nullptr) << "still marked failed";
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] {  // the user picks the file and the item again
              CineActionSetString(setup, missing, PROXY_CHAN_SCENE, parts.c_str());
              CineActionSetString(setup, missing, PROXY_CHAN_ITEMRENDER, "Missing");
            }),
            0);
  Settle();
  CineItem *loaded = ProxyItemLoad(missing, 0);
  ASSERT_TRUE(loaded);
  EXPECT_STREQ(CineItemName(loaded), "Missing");
  EXPECT_EQ(PartsLoader::imports, 1);

  CineItem *ghost = Proxy(parts, "Ghost", origin);
  EXPECT_EQ(ProxyItemLoad(ghost, 0), nullptr);
  EXPECT_EQ(PartsLoader::imports, 2) << "listed, so imported; the import lacks it";
  EXPECT_EQ(Local(ghost)->loading, 0u) << "the failed load is over";
  EXPECT_NE(Local(ghost)->failed, 0u);
  EXPECT_EQ(Local(ghost)->scene, CineItemContext(loaded)) << "one scene for the file";

  // Two files whose names differ only in case.
  const std::string upper = dir.Path("Scene.pxl"), lower = dir.Path("scene.pxl");
  WriteWholeFile(upper, "stairs01 Stairs stairs\n");
  WriteWholeFile(lower, "stairs01 Stairs stairs\n");
  CineItem *a = Proxy(upper, "Stairs", origin), *b = Proxy(lower, "Stairs", origin);
  CineItem *fromUpper = ProxyItemLoad(a, 0), *fromLower = ProxyItemLoad(b, 0);
  ASSERT_TRUE(fromUpper && fromLower);
  EXPECT_NE(CineItemContext(fromUpper), CineItemContext(fromLower));
  EXPECT_STREQ(CinemaFilename(CineItemContext(fromUpper)), upper.c_str());
  EXPECT_STREQ(CinemaFilename(CineItemContext(fromLower)), lower.c_str());
  EXPECT_EQ(CinemaIndependentCount(), independents + 3);

  // Nested items: the whole file, without a filter.
  const std::string nested = dir.Path("nested.pxl");
  WriteWholeFile(nested, "cube01 Box cube sub\nstairs01 Stairs stairs\n");
  CineItem *box = Proxy(nested, "Box", origin);
  const int before = PartsLoader::imports;
  ASSERT_TRUE(ProxyItemLoad(box, 0));
  ASSERT_EQ(PartsLoader::imports, before + 1);
  EXPECT_TRUE(PartsLoader::filters.back().empty());
  EXPECT_EQ(PartsLoader::finishes.back(), -1);
  EXPECT_TRUE(Holds(Local(box)->scene, "Stairs")) << "the item nobody asked for came too";

  // The last unload: every share back, every independent scene destroyed.
  ProxyCinemaUnload(scene);
  for (CineItem *p : {missing, ghost, a, b, box})
    EXPECT_EQ(Local(p)->scene, nullptr);
  EXPECT_EQ(TableScenes(), 0);
  EXPECT_EQ(CinemaIndependentCount(), independents);
}

// A proxy showing itself (its file is the host's own) and two files showing each other render
// with placeholders where the recursion would begin, and the proxy-data load ends.
TEST_F(ProxyRenderTest, ProxiesShowingThemselvesEndInPlaceholders) {
  ScratchDir dir("proxycycle");
  const std::string self = dir.Path("self.ovx"), first = dir.Path("a.ovx"), second = dir.Path("b.ovx");
  const double origin[3] = {0, 0, 0};
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // b.ovx: a proxy "PB" showing "PA" of a.ovx.
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] {
              other = CinemaCreate(0);
              CineItem *pb = CineItemCreate(other, ProxyItemType());
              CineItemSetName(pb, "PB");
              CineAction *otherSetup = CineActionGetDefault(other, CINE_ACTION_SETUP);
              CineActionSetString(otherSetup, pb, PROXY_CHAN_SCENE, first.c_str());
              CineActionSetString(otherSetup, pb, PROXY_CHAN_ITEMRENDER, "PA");
            }),
            0);
  int32_t saved = 0;
  ASSERT_EQ(InBlock([&] { saved = CinemaSave(other, "$Cinema", second.c_str(), nullptr, nullptr); }), 0);
  ASSERT_EQ(saved, 1);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(other); }), 0);
  // This scene: "Loop" shows itself through self.ovx, "PA" shows "PB" of b.ovx.
  CineItem *loop = Proxy(self, "Loop", origin), *pa = Proxy(second, "PB", origin);
  ASSERT_EQ(InBlock([&] {
              CineItemSetName(loop, "Loop");
              CineItemSetName(pa, "PA");
            }),
            0);
  ASSERT_EQ(InBlock([&] { saved = CinemaSave(scene, "$Cinema", self.c_str(), nullptr, nullptr); }), 0);
  ASSERT_EQ(saved, 1);
  ASSERT_EQ(InBlock([&] { saved = CinemaSave(scene, "$Cinema", first.c_str(), nullptr, nullptr); }), 0);
  ASSERT_EQ(saved, 1);
  ASSERT_EQ(InBlock([&] {
              CinemaSetFilename(scene, self.c_str());
              CineActionSetString(setup, loop, PROXY_CHAN_ITEMRENDER, "Loop");
            }),
            0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  BBox everything;
  const Vector lo = {-1e6, -1e6, -1e6}, hi = {1e6, 1e6, 1e6};
  BBoxInit(&everything, &lo);
  BBoxExpand(&everything, &hi);
  Tableau *t = nullptr;
  for (int pass = 0; pass < 3; pass++) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(Catch([&] { t = TxConLoadProxyData(context, 0, &everything); }), 0);
    ASSERT_TRUE(t);
    EXPECT_FALSE(Placeholders(t, loop).empty());
    EXPECT_FALSE(Placeholders(t, pa).empty());
    EXPECT_EQ(Sampled(t, loop).Triangles(), 0u);
    EXPECT_EQ(Local(loop)->expanding, 0u);
    EXPECT_EQ(Local(pa)->expanding, 0u);
  }
}

// ctest label: thread.  Render workers sampling a placeholder load nothing: the load belongs to
// the thread that made the element, which loads the scene when it samples.
TEST_F(ProxyRenderTest, WorkersSamplingAPlaceholderLoadNothing) {
  ScratchDir dir("proxythreads");
  const std::string parts = dir.Path("parts.pxl");
  WriteWholeFile(parts, "cube01 Box cube\n");
  const double origin[3] = {0, 0, 0};
  CineItem *proxy = Proxy(parts, "Box", origin);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  TableauElt *placeholder = nullptr;
  for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_PROXY) && !placeholder; i++)
    if (TableauEltItem(TableauEltByIndex(t, TABLEAU_PROXY, i)) == proxy)
      placeholder = TableauEltByIndex(t, TABLEAU_PROXY, i);
  ASSERT_TRUE(placeholder);
  XObject kind = TableauEltInterface(placeholder), sink = TableauToExport(t);
  const float box[6] = {-1, -1, -1, 1, 1, 1};
  std::vector<std::thread> workers;
  for (int k = 0; k < 8; k++)
    workers.push_back(EngineThread([&] {
      for (int i = 0; i < 16; i++)
        EXPECT_EQ(TBX_CALL(TBXPROXY, TbxProxy, kind, Sample)(kind, box, sink), 0);
    }));
  for (std::thread &w : workers)
    w.join();
  EXPECT_EQ(PartsLoader::imports, 0);
  EXPECT_FALSE(ProxyItemRender(proxy));
  EXPECT_EQ(TBX_CALL(TBXPROXY, TbxProxy, kind, Sample)(kind, box, sink), 0);
  EXPECT_EQ(PartsLoader::imports, 1) << "the context's own thread loads";
  EXPECT_TRUE(ProxyItemRender(proxy));
  XObjectRelease(sink);
}

// A preview item the file gives no mesh: the proxy's surface is read while the preview's
// mesh channel gets its first value (its mesh stack made under the scene's evaluation
// locks, which take M).  The preview is of the proxy's own scene, which its load evaluates
// holding M and R, so the read takes them first too: one lock order for that scene, which
// the thread checker follows.  The read answers (an empty stack generates no mesh) and
// leaves the locks on every path.
TEST_F(ProxyRenderTest, APreviewWithoutAMeshIsReadUnderTheRenderLocks) {
  ScratchDir dir("proxynomesh");
  const std::string parts = dir.Path("parts.pxl");
  WriteWholeFile(parts, "empty01 Empty cube nomesh\n");
  const double origin[3] = {0, 0, 0};
  CineItem *proxy = Proxy(parts, "Empty", origin);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetString(setup, proxy, PROXY_CHAN_ITEMPREVIEW, "Empty"); }), 0);
  Settle();
  ASSERT_TRUE(ProxyItemPreview(proxy));
  XObject surfaceItem = XObjectQuery(CineItemAsXObject(proxy), GUIDLookup(SURFACEITEM_IID_TEXT));
  ASSERT_TRUE(surfaceItem);
  XObject surface = nullptr;
  const KxResult rc =
      IMESH_CALL(IMSITEM, ImSItem, surfaceItem, SurfaceFromChannels)(surfaceItem, nullptr, 0, &surface);
  XObjectRelease(surfaceItem);
  EXPECT_EQ(RenderSceneLockHeld(), 0);
  EXPECT_EQ(KX_FAILED(rc), surface == nullptr);
  XObjectRelease(surface);
}

// Edits turn into pending clean-ups: from nothing pending, a proxy channel's index, a locator
// channel 29, a second different channel 29; the next resolve runs and resets it.  Picking a
// preview loads it.  Unloading counts the items it drops (one item standing for both counts
// once), clears the preview name unless asked to destroy, and destroys the items of a scene
// that is no independent one.
TEST_F(ProxyRenderTest, EditsPendAndUnloadsCountWhatTheyDrop) {
  ScratchDir dir("proxyedit");
  const std::string parts = dir.Path("parts.pxl");
  WriteWholeFile(parts, "stairs01 Stairs stairs\ncube01 Box cube\n");
  const double origin[3] = {0, 0, 0};
  CineItem *proxy = Proxy(parts, "Stairs", origin);
  ProxyLocal *l = Local(proxy);
  struct Row {
    const char *what;
    uint32_t before;
    int32_t channel;
    uint32_t after;
  } rows[] = {
      {"previewRender from nothing", 0, PROXY_CHAN_PREVIEWRENDER, PROXY_CHAN_PREVIEWRENDER},
      {"replaceShader from nothing", 0, PROXY_CHAN_REPLACESHADER, PROXY_CHAN_REPLACESHADER},
      {"dissolve (a locator channel)", 0, PROXY_CHAN_DISSOLVE, IPROXYc_SCENE},
      {"replaceShader after previewRender", PROXY_CHAN_PREVIEWRENDER, PROXY_CHAN_REPLACESHADER, IPROXYc_SCENE},
      {"previewRender again", PROXY_CHAN_PREVIEWRENDER, PROXY_CHAN_PREVIEWRENDER, PROXY_CHAN_PREVIEWRENDER},
  };
  int32_t value = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    l->pending = r.before;
    value = 1 - value;
    ASSERT_EQ(InBlock([&] {
                if (r.channel == PROXY_CHAN_DISSOLVE)
                  CineActionSetConstant(Edit(), proxy, r.channel, 0.25 * value);
                else
                  CineActionSetConstantInt(Edit(), proxy, r.channel, r.channel == PROXY_CHAN_PREVIEWRENDER ? 2 - value : value);
              }),
              0);
    Settle();
    EXPECT_EQ(l->pending, r.after);
  }
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), proxy, PROXY_CHAN_PREVIEWRENDER, 1); }), 0);
  Settle();
  l->lock = 1;  // a locked record hears nothing
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), proxy, PROXY_CHAN_DISSOLVE, 0.75); }), 0);
  Settle();
  EXPECT_EQ(l->pending, (uint32_t)PROXY_CHAN_PREVIEWRENDER);
  l->lock = 0;
  ASSERT_TRUE(ProxyItemLoad(proxy, 0));
  EXPECT_EQ(l->pending, 0u) << "the resolve ran the clean-up";

  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetString(setup, proxy, PROXY_CHAN_ITEMPREVIEW, "Box"); }), 0);
  Settle();
  ASSERT_TRUE(ProxyItemPreview(proxy)) << "picking a preview loads it";
  EXPECT_STREQ(CineItemName(ProxyItemPreview(proxy)), "Box");
  EXPECT_EQ(ProxyItemValidate(proxy), ProxyItemPreview(proxy));
  // The proxy's surface for bounds and previews is the preview item's: the unit cube.
  XObject surface = nullptr;
  XObject surfaceItem = XObjectQuery(CineItemAsXObject(proxy), GUIDLookup(SURFACEITEM_IID_TEXT));
  ASSERT_TRUE(surfaceItem);
  EXPECT_EQ(IMESH_CALL(IMSITEM, ImSItem, surfaceItem, SurfaceFromChannels)(surfaceItem, nullptr, 0, &surface), 0);
  XObjectRelease(surfaceItem);
  ASSERT_TRUE(surface);
  EXPECT_STRNE(XObjectType(surface), "proxy.surface") << "the preview's own surface, not the box";
  BBox bound;
  EXPECT_EQ(IMESH_CALL(IMSURF, ImSurf, surface, Bounds)(surface, &bound), 0);
  for (int a = 0; a < 3; a++) {
    EXPECT_DOUBLE_EQ(bound.minimum[a], -0.5) << a;
    EXPECT_DOUBLE_EQ(bound.maximum[a], 0.5) << a;
  }
  XObjectRelease(surface);
  // The frame rate of the shown scene follows the host's, at two rates.
  Cinema *shown = CineItemContext(ProxyItemPreview(proxy));
  for (double fps : {12.5, 48.0}) {
    ProxyCinemaSetFPS(scene, fps);
    EXPECT_EQ(CineActionValue(CineActionGetDefault(shown, CINE_ACTION_SETUP), SceneItem(shown), 8, 0.0), fps);
  }
  // Bringing the host's proxies up to date reloads the preview they want.
  ProxyItemUpdateCinema(scene);
  ASSERT_TRUE(ProxyItemPreview(proxy));
  EXPECT_STREQ(CineItemName(ProxyItemPreview(proxy)), "Box");

  // Unloads: what is dropped, and what is left of the names.
  CineItem *same = Proxy(parts, "Box", origin);
  ASSERT_EQ(InBlock([&] { CineActionSetString(setup, same, PROXY_CHAN_ITEMPREVIEW, "Box"); }), 0);
  Settle();
  ASSERT_TRUE(ProxyItemLoad(same, 0) || ProxyItemRender(same));
  ASSERT_TRUE(ProxyItemLoad(same, 1));
  EXPECT_EQ(ProxyItemRender(same), ProxyItemPreview(same));
  EXPECT_EQ(ProxyItemUnload(same, 1 | 2), 1) << "one item stands for both";
  EXPECT_EQ(ProxyItemUnload(proxy, 0), 0);
  int32_t dropped = 0;
  ASSERT_EQ(InBlock([&] { dropped = ProxyItemUnload(proxy, 2); }), 0);  // an edit: it renames
  EXPECT_EQ(dropped, 1);
  const DString *preview = (const DString *)CineActionValueCust(setup, proxy, PROXY_CHAN_ITEMPREVIEW);
  EXPECT_TRUE(!preview || !*DStringString(preview)) << "unloading the preview clears its name";
  EXPECT_FALSE(ProxyItemPreview(proxy));
  EXPECT_TRUE(ProxyItemRender(proxy)) << "the render item stays";
  EXPECT_EQ(ProxyItemUnload(proxy, 1 | 4), 1);
  EXPECT_FALSE(ProxyItemRender(proxy));
}


// Edits of a mesh item whose record is expanded, each followed by the Tableau's update, as the
// element events and requests for a full update that reach the Tableau's port: a move sends
// event 3 for each of the item's two bin elements and moves their world boxes by the move,
// the same values again send nothing, a material change of one bin sends event 4 for its
// element alone, a new mesh sends event 2 for both, and curve settings, a removed bin and a
// change of the mesh of an item with fur guides ask for a full update.
TEST_F(IMeshTest, RecordUpdatesSendTheEventsTheirEditsNeed) {
  ASSERT_EQ(InBlock([&] {
              CineItem *group = Make(ShaderGroupItemType(), render);
              Make(MaterialItemType(), group);
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptyp"), "Material");
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptag"), "red");
            }),
            0);
  CineItem *item = Make(CineLookupType("mesh"));
  CineItem *move = nullptr;
  auto quads = [](double lift) {
    Mesh *mesh = MeshCreate();
    MeshBatchBegin(mesh);
    for (int k = 0; k < 2; k++) {
      const double x = k * 10.0;
      const double c[4][3] = {{x, 0, lift}, {x + 1, 0, lift}, {x + 1, 1, 0}, {x, 1, 0}};
      struct Vertex *v[4];
      for (int i = 0; i < 4; i++)
        v[i] = MeshNewVertex(mesh, c[i]);
      PTagSet(MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0), PTAG_MATR, k ? "blue" : "red");
    }
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshBatchEnd(mesh);
    return mesh;
  };
  gPlaced = item;  // its world placement follows its translation
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), item, IMESH_CHAN_MESH, quads(0.0));
              move = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
            }),
            0);
  TxCon *context = nullptr;
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {
              const double offsets[2] = {0.0, 0.0};
              context = TxConCreate(render, Edit());
              contexts.push_back(context);
              TxConSetMultiples(context, 1, offsets);
              TxConSetFrame(context, 0.0);
              t = TxConUpdate(context, 0);
            }),
            0);
  Sample(t);  // expands the proxy: both bins get their elements
  MeshRenderRecord *r = nullptr;  // the record the Tableau holds for the item
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bins.count, 2u);
  ASSERT_TRUE(r->stateFlags & MRR_EXPANDED);
  TableauElt *elt[2];
  MeshBin *bin[2];
  BBox boxes[2];
  for (int k = 0; k < 2; k++) {
    SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[k];
    ASSERT_TRUE(b->element);
    elt[k] = b->element, bin[k] = b->meshBin, boxes[k] = b->worldBox;
  }
  TableauEnableEvents(t, 1);
  Port *mbins = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
  ASSERT_TRUE(mbins);
  PortCounter events;
  std::vector<std::pair<void *, int32_t>> sent;  // element, code
  struct Sent {
    static void Listen(void *key, void *, uint32_t code, uint64_t data) {
      const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
      if (code == TABLEAUe_ELEMENT)
        static_cast<std::vector<std::pair<void *, int32_t>> *>(key)->push_back({rec->object, rec->code});
    }
  };
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &events, PortCounter::Listen));
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &sent, Sent::Listen));
  const double shift[3] = {2.5, -1.0, 0.75};
  const struct Change {
    const char *what;
    std::function<void()> edit;
    std::vector<std::pair<int, int32_t>> want;  // (bin, code)
    int fullUpdates;
  } edits[] = {
      {"move",
       [&] {
         ASSERT_EQ(InBlock([&] {
                     for (int a = 0; a < 3; a++)
                       CineActionSetConstant(Edit(), move, XFRM_CHAN_X + a, shift[a]);
                   }),
                   0);
         TableauChannelChange(t, move, XFRM_CHAN_X);
       },
       {{0, TBXe_XFRM}, {1, TBXe_XFRM}}, 0},
      {"the same values", [&] { TableauChannelChange(t, move, XFRM_CHAN_X); }, {}, 0},
      {"a material change",
       [&] { PortNotify(mbins, nullptr, MBINe_UPDATE_SHADING, (uint64_t)(uintptr_t)bin[0]); },
       {{0, TBXe_SHADERS}}, 0},
      {"for the viewport only",
       [&] {
         PortNotify(mbins, nullptr, 0x80000000u | MBINe_UPDATE_SHADING, (uint64_t)(uintptr_t)bin[1]);
       },
       {}, 0},
      {"a new mesh",
       [&] {
         ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, IMESH_CHAN_MESH, quads(0.5)); }), 0);
         TableauChannelChange(t, item, IMESH_CHAN_MESH);
       },
       {{0, TBXe_GEOMETRY}, {1, TBXe_GEOMETRY}}, 0},
      {"fur of a bin without fur records",
       [&] { PortNotify(mbins, nullptr, 0x1000u, (uint64_t)(uintptr_t)bin[0]); }, {}, 1},
      {"fur of a fur record: its shader and fur state read again",
       [&] {
         ((SurfaceBinRecord *)r->bins.elements[0])->shaderType = 2;
         PortNotify(mbins, nullptr, 0x1000u, (uint64_t)(uintptr_t)bin[0]);
       },
       {{0, TBXe_GEOMETRY}, {0, TBXe_SHADERS}}, 0},
      {"curves", [&] { TableauChannelChange(t, item, IMESH_CHAN_CURVES); }, {}, 1},
      {"a removed bin", [&] { PortNotify(mbins, nullptr, 1, (uint64_t)(uintptr_t)bin[1]); }, {}, 1},
      {"fur guides",
       [&] {
         r->meshFlags.fetch_or(MRRm_HASGUIDES);
         TableauChannelChange(t, item, IMESH_CHAN_MESH);
         r->meshFlags.fetch_and((uint8_t)~MRRm_HASGUIDES);
       },
       {}, 1},
  };
  for (const Change &e : edits) {
    SCOPED_TRACE(e.what);
    sent.clear();
    events.codes.clear();
    ASSERT_EQ(Catch([&] { e.edit(); }), 0);
    ASSERT_EQ(Catch([&] { TableauUpdate(t); }), 0);
    std::vector<std::pair<void *, int32_t>> want;
    for (const auto &[k, code] : e.want)
      want.push_back({elt[k], code});
    EXPECT_EQ(sent, want);
    EXPECT_EQ(events.codes[TABLEAUe_ALL], e.fullUpdates);
    for (TableauElt *x : elt)
      EXPECT_TRUE(TableauEltShader(x)) << "a lookup that finds nothing keeps the old shader";
    // What a full update asks for is done by rebuilding the Tableau, which this test does not:
    // the marks it leaves are dropped here as the rebuild would drop the record.
    if (e.fullUpdates)
      r->updateFlags.store(0);
    EXPECT_EQ(r->updateFlags & ~MRRu_DELETED, 0) << "the release left nothing pending";
    ((SurfaceBinRecord *)r->bins.elements[0])->shaderType = 1;
  }
  // The move carried the world boxes along (the new mesh lifted two corners by 0.5).
  for (int k = 0; k < 2; k++) {
    const SurfaceBinRecord *b = (const SurfaceBinRecord *)r->bins.elements[k];
    for (int a = 0; a < 3; a++) {
      EXPECT_NEAR(b->worldBox.minimum[a], boxes[k].minimum[a] + shift[a], 1e-9) << a;
      EXPECT_NEAR(b->worldBox.maximum[a], boxes[k].maximum[a] + shift[a] + (a == 2 ? 0.5 : 0.0), 1e-9) << a;
    }
  }
  PortDetach(TableauEventPort(t), &sent);
  PortDetach(TableauEventPort(t), &events);
  gPlaced = nullptr;
}


// One change of a stored mesh in its own batch, announced with the mask.
void EditInBatch(Mesh *mesh, uint32_t mask, const std::function<void()> &change) {
  ASSERT_EQ(Catch([&] {
              MeshBatchBegin(mesh);
              change();
              MeshChangeEvent(mesh, (MeshChangeMask)mask);
              MeshBatchEnd(mesh);
            }),
            0);
}

// The bin records of a Tableau made again after an edit of the stored mesh in place take the
// edited mesh's boxes, not those the octree kept from the first Tableau: the box of each bin
// is the span of the corners the test put there (a moved corner, a polygon added to a bin, a
// bin emptied), and a bin no polygon is left in gets no record.
TEST_F(IMeshTest, BinRecordsMadeAgainFollowEditsOfTheMeshInPlace) {
  ASSERT_EQ(InBlock([&] {
              CineItem *group = Make(ShaderGroupItemType(), render);
              Make(MaterialItemType(), group);
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptyp"), "Material");
              CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptag"), "red");
            }),
            0);
  CineItem *item = Make(CineLookupType("mesh"));
  Mesh *mesh = MeshCreate();
  ASSERT_EQ(Catch([&] {
              MeshBatchBegin(mesh);
              for (int k = 0; k < 2; k++) {
                const double x = k * 10.0;
                const double c[4][3] = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
                struct Vertex *v[4];
                for (int i = 0; i < 4; i++)
                  v[i] = MeshNewVertex(mesh, c[i]);
                PTagSet(MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, v, 0), PTAG_MATR,
                        k ? "blue" : "red");
              }
              MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
              MeshBatchEnd(mesh);
            }),
            0);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, IMESH_CHAN_MESH, mesh); }), 0);
  Mesh *stored = IMeshGetMesh(item, Edit());
  ASSERT_TRUE(stored);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  // The polygon of a material whose box the test knows (red: the first quad, blue: the second).
  auto polygonOf = [&](const char *material) -> Polygon * {
    for (uint32_t i = 0; i < MeshNumPols(stored); i++)
      if (const char *tag = PTagGet(MeshPolByIndex(stored, i), PTAG_MATR); tag && !strcmp(tag, material))
        return MeshPolByIndex(stored, i);
    return nullptr;
  };
  auto edit = [&](uint32_t mask, const std::function<void()> &change) { EditInBatch(stored, mask, change); };
  using Box = std::array<double, 6>;  // minimum, then maximum
  const struct Case {
    const char *what;
    std::function<void()> change;
    std::vector<Box> want;  // one per bin record, in ascending order
  } cases[] = {
      {"as made", [] {}, {{0, 0, 0, 1, 1, 0}, {10, 0, 0, 11, 1, 0}}},
      {"a corner of the red quad lifted",
       [&] {
         edit(MESH_CHG_POSITIONS, [&] {
           const double up[3] = {1, 1, 2.5};
           MeshVertexSet(stored, polygonOf("red")->vertices[2], up);
         });
       },
       {{0, 0, 0, 1, 1, 2.5}, {10, 0, 0, 11, 1, 0}}},
      {"a triangle added to the blue bin",
       [&] {
         edit(MESH_CHG_POINTS | MESH_CHG_POLYGONS, [&] {
           const double c[3][3] = {{-4, 0, 0}, {-3, 0, 0}, {-3, -2, -1}};
           struct Vertex *v[3];
           for (int i = 0; i < 3; i++)
             v[i] = MeshNewVertex(stored, c[i]);
           PTagSet(MeshNewPolygon(stored, PolyTypeLookup("face"), 3, v, 0), PTAG_MATR, "blue");
         });
       },
       {{-4, -2, -1, 11, 1, 0}, {0, 0, 0, 1, 1, 2.5}}},
      {"the red quad deleted",
       [&] { edit(MESH_CHG_POLYGONS, [&] { MeshFreePolygon(stored, polygonOf("red")); }); },
       {{-4, -2, -1, 11, 1, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    Tableau *t = nullptr;
    ASSERT_EQ(Catch([&] { t = TxConUpdate(context, 0); }), 0);
    ASSERT_TRUE(t);
    MeshRenderRecord *r = nullptr;
    ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
    ASSERT_TRUE(r);
    std::vector<Box> got;
    for (uint32_t k = 0; k < r->bins.count; k++) {
      const BBox &x = ((const SurfaceBinRecord *)r->bins.elements[k])->box;
      got.push_back({x.minimum[0], x.minimum[1], x.minimum[2], x.maximum[0], x.maximum[1], x.maximum[2]});
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// A mesh's first multiresolution polygon, made by an edit between two renders, is sampled at
// the level of the rate (the largest extent over twice the rate, 1.0 here, clamped to 1..8,
// to the smallest L with 2^L above it), not at the mesh's editing level, which is the mesh's
// again after each sampling.  A level L quad is 4^L squares, two triangles each.
TEST_F(IMeshTest, AMeshGainingMultiresolutionPolygonsSamplesThemAtTheRatesLevel) {
  CineItem *item = nullptr;
  Mesh *stored = UnitQuadItem(&item);
  ASSERT_TRUE(stored);
  Polygon *quad = MeshPolByIndex(stored, 0);
  PSUBSetLevel(stored, 2);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  auto edit = [&](uint32_t mask, const std::function<void()> &change) { EditInBatch(stored, mask, change); };
  const struct Case {
    const char *what;
    std::function<void()> change;
    size_t triangles;
  } cases[] = {
      {"faces only", [] {}, 2},
      {"the quad made multiresolution (level 1)",
       [&] {
         edit(MESH_CHG_POLYTYPE, [&] {
           MeshRetypePolygon(stored, quad, PolyTypeCodeLookup(MESH_CODE('P', 'S', 'U', 'B')));
         });
       },
       8},
      {"the quad 8 wide (level 3)",
       [&] {
         edit(MESH_CHG_POSITIONS, [&] {
           for (int i = 0; i < 4; i++) {
             const double p[3] = {8 * kUnitQuad[i][0], 8 * kUnitQuad[i][1], 0};
             MeshVertexSet(stored, quad->vertices[i], p);
           }
         });
       },
       128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    Tableau *t = nullptr;
    ASSERT_EQ(Catch([&] { t = TxConUpdate(context, 0); }), 0);
    ASSERT_TRUE(t);
    Recording rec = Sample(t, item);
    size_t triangles = 0;
    for (const auto &[surface, got] : rec.bySurface)
      triangles += got.world.size() / 9;
    EXPECT_EQ(triangles, c.triangles);
    EXPECT_EQ(PSUBGetLevel(stored), 2);
  }
}

// Sampled without a rate, a mesh's multiresolution polygons take its render level for the call,
// and every level is the mesh's own again afterwards: its level, its render level and, with
// multiresolution on, the current level it is edited at, so that the next frame renders at
// the render level again.  Each case samples twice.  A level L quad is 4^L squares, two
// triangles each.
TEST_F(IMeshTest, SamplingAtTheRenderLevelLeavesEveryMultiresolutionLevelAsItWas) {
  CineItem *item = nullptr;
  Mesh *stored = UnitQuadItem(&item);
  ASSERT_TRUE(stored);
  EditInBatch(stored, MESH_CHG_POLYTYPE, [&] {
    MeshRetypePolygon(stored, MeshPolByIndex(stored, 0),
                      PolyTypeCodeLookup(MESH_CODE('P', 'S', 'U', 'B')));
  });
  TxCon *context = Context();
  ASSERT_TRUE(context);
  const struct Case {
    const char *what;
    int32_t multireso, level, current, render;
  } cases[] = {
      {"level 1, render level 3", 0, 1, 1, 3},
      {"multiresolution, level 3 edited at 1", 1, 3, 1, 3},
      {"multiresolution, level 2 edited at 1", 1, 2, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Catch([&] {
                PSUBSetMultiReso(stored, c.multireso);
                PSUBSetLevel(stored, c.level);
                PSUBSetCurrentLevel(stored, c.current);
                PSUBSetRenderLevel(stored, c.render);
              }),
              0);
    ASSERT_EQ(PSUBGetCurrentLevel(stored), c.current);
    ASSERT_EQ(PSUBGetRenderLevel(stored), c.render);
    for (int pass = 0; pass < 2; pass++) {
      SCOPED_TRACE(pass);
      const Recording rec = RenderLevelSample(context, item);
      size_t triangles = 0;
      for (const auto &[surface, got] : rec.bySurface)
        triangles += got.world.size() / 9;
      EXPECT_EQ(triangles, (size_t)2 << (2 * c.render));
      EXPECT_EQ(PSUBGetLevel(stored), c.level);
      EXPECT_EQ(PSUBGetCurrentLevel(stored), c.current);
      EXPECT_EQ(PSUBGetRenderLevel(stored), c.render);
    }
  }
}

// A tracking geometry cache of a view-dependent frame hears the camera move: a channel of the
// camera's transform item asks for one update, which sends a geometry event for each root
// surface whose fur the view culled (not for an instance, nor for one the view did not cull);
// a second move before the update runs asks for nothing more; a move of another item, or with
// the cache not view-dependent, asks for nothing.
TEST_F(IMeshTest, ACameraMoveRefreshesTheViewCulledSurfacesOnce) {
  CineItem *camera = Make(CineLookupType("camera")), *xfrm = nullptr, *other = Make(IMESH_TYPE_LOCATOR);
  ASSERT_TRUE(camera && other);
  const double zero[3] = {0, 0, 0};
  MeshItem("cube", zero, zero, 1.0);
  ASSERT_EQ(InBlock([&] { xfrm = XfrmAddStdTransform(camera, XFRM_STD_TRANSLATION); }), 0);
  ASSERT_TRUE(xfrm);
  MeshItem("cube", zero, zero, 1.0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Tableau *t = TxConGetTableau(context);
  Sample(t);
  ASSERT_GE(TableauEltCount(t, TABLEAU_SURFACE), 2);
  TableauElt *e[2] = {TableauEltByIndex(t, TABLEAU_SURFACE, 0), TableauEltByIndex(t, TABLEAU_SURFACE, 1)};
  // Four surfaces: culled, culled instance, not culled, culled without element.
  GeoCache cache;
  RenderSettings frame;
  GeoSurface s[4];
  memset(&cache, 0, sizeof cache);
  memset(&frame, 0, sizeof frame);
  memset((void *)s, 0, sizeof s);
  frame.cameraItem = camera;
  cache.frame = &frame;
  cache.tableau = t;
  s[0].elt = e[0], s[0].flags1 = GEOf1_VIEW_CULLED;
  s[1].elt = e[0], s[1].flags1 = GEOf1_VIEW_CULLED, s[1].master = &s[0];
  s[2].elt = e[1];
  s[3].flags1 = GEOf1_VIEW_CULLED;
  OrdInit(&cache.surfaces);
  for (GeoSurface &x : s)
    OrdAppend(&cache.surfaces, &x);
  TableauEnableEvents(t, 1);
  PortCounter events;
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &events, PortCounter::Listen));
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &cache, GeoCacheListener));
  const struct Case {
    const char *what;
    int32_t viewDependent;
    std::vector<CineItem *> moved;
    int updates;
    std::vector<int32_t> codes;
  } cases[] = {{"the camera twice", 1, {xfrm, xfrm}, 1, {TBXe_GEOMETRY}},
               {"not view-dependent", 0, {xfrm}, 0, {}},
               {"another item", 1, {other}, 0, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cache.viewDependent = c.viewDependent;
    events.codes.clear();
    events.elementCodes.clear();
    for (CineItem *item : c.moved)
      ASSERT_EQ(Catch([&] { TableauChannelChange(t, item, XFRM_CHAN_X); }), 0);
    EXPECT_EQ(events.codes[TABLEAUe_UPDATE], c.updates);
    EXPECT_EQ(cache.viewUpdatePending, c.updates);
    ASSERT_EQ(Catch([&] { TableauUpdate(t); }), 0);
    EXPECT_EQ(events.elementCodes, c.codes);
    EXPECT_EQ(cache.viewUpdatePending, 0);
  }
  PortDetach(TableauEventPort(t), &cache);
  PortDetach(TableauEventPort(t), &events);
  OrdFree(&cache.surfaces);
}

}  // namespace

namespace {

// The drawn surface of a subdivision cube by numpy's model (kaleidora/tests/oracles/subdscene.py
// over the weighted first step of talmor/tests/oracles/subdweights.py): a biquadratic patch per
// quad of the step, drawn at level L as an L x L grid.  Input: the cage (point count, points,
// face count, each face's size and points), the level, the weighted edges (count, then two
// points and the weight each), then the sampled vertices as a point set.  Prints the farthest
// a sampled vertex lies from the model's grid points, the farthest a grid point lies from the
// samples, and the farthest a sample lies from the plain cube's faces.
const char *const kPySubdCubeModel = R"PY(
import os, sys
import numpy as np
from scipy.spatial import cKDTree
root = os.environ.get("ORVAN_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(root, "talmor", "tests", "oracles"))
sys.path.insert(0, os.path.join(root, "kaleidora", "tests", "oracles"))
from subdscene import weighted_patches, surface
words = sys.stdin.read().split()
at = 0
def take(n):
    global at
    out = words[at:at + n]; at += n
    return out
nv = int(take(1)[0])
P = [tuple(float(x) for x in take(3)) for _ in range(nv)]
faces = []
for _ in range(int(take(1)[0])):
    n = int(take(1)[0]); faces.append(tuple(int(x) for x in take(n)))
level = int(take(1)[0])
weight = {}
for _ in range(int(take(1)[0])):
    a, b, w = take(3); weight[tuple(sorted((int(a), int(b))))] = float(w)
n = int(take(1)[0])
got = np.array([float(x) for x in take(3 * n)]).reshape(n, 3)
with np.errstate(invalid="ignore"):  # the patches' normals, unused, vanish on a plain cube's corners
    grid = np.array([surface(cp, i / level, j / level)[0] for cp in weighted_patches(P, faces, weight)
                     for i in range(level + 1) for j in range(level + 1)])
print(cKDTree(grid).query(got)[0].max(), cKDTree(got).query(grid)[0].max(),
      (1 - np.abs(got).max(axis=1)).max())
)PY";

// A subdivision cube's points (at +-1) and faces (outwards).
const double kCubePoints[8][3] = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                  {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
const int kCubeFaces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                              {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};

// A mesh item of a cube of polygons of one type, and what each render of it samples.
class SubdCubeTest : public IMeshTest {
 protected:
  // The item holding a cube of the type's polygons (stored its stored mesh, points its points
  // in the order of kCubePoints) and a context on it (context); false on failure.
  bool MakeCube(uint32_t type) {
    stored = PolygonsItem(&item, kCubePoints, 8, &kCubeFaces[0][0], 6, 4, PolyTypeCodeLookup(type));
    context = stored ? Context() : nullptr;
    for (int i = 0; i < 8; i++)
      points[i] = stored ? MeshVrtByIndex(stored, i) : nullptr;
    return stored && context;
  }
  // The item's triangles a render of the context samples at the render level, 9 world
  // coordinates each.
  std::vector<double> Render(TxCon *context) {
    std::vector<double> world;
    for (const auto &[surface, got] : RenderLevelSample(context, item).bySurface)
      world.insert(world.end(), got.world.begin(), got.world.end());
    return world;
  }
  CineItem *item = nullptr;
  Mesh *stored = nullptr;
  TxCon *context = nullptr;
  struct Vertex *points[8] = {};
};
// Edits of a subdivision cube's weights and level between renders reach the next render: each
// render (a Tableau made again, as each frame makes one) samples the surface numpy's model of
// the cube with the weights and level in force draws, every sampled vertex on a grid point of
// the model and every grid point sampled.  The edge weights are edited as a plug-in's mesh
// object announces values of a map (0x800, without the incremental bit): the top face's rim at
// 0.3, then 0.7, every edge at 1.0 (the plain cube), then none again; the level set to 3, then
// 1, between them.
TEST_F(SubdCubeTest, EditsOfASubdivisionCubesWeightsAndLevelReachTheNextRender) {
  ASSERT_TRUE(MakeCube(POLYTYPE_SUBD_CODE));
  const std::vector<std::pair<int, int>> rim = {{6, 7}, {3, 7}, {2, 3}, {2, 6}}, every = [] {
    std::vector<std::pair<int, int>> e;
    for (const auto &f : kCubeFaces)
      for (int k = 0; k < 4; k++)
        if (f[k] < f[(k + 1) % 4])
          e.push_back({f[k], f[(k + 1) % 4]});
    return e;
  }();
  std::vector<std::pair<std::pair<int, int>, float>> weights;  // the model's, as edited
  auto weigh = [&](const std::vector<std::pair<int, int>> &edges, float w) {
    EditInBatch(stored, 0x800, [&] {
      VMap *map = VMapFindPublic(stored, VMAP_SUBV, "Subdivision", 1);
      for (const auto &[a, b] : edges)
        VMapESet(map, points[a], points[b], &w);
    });
    weights.clear();
    for (const auto &e : edges)
      weights.push_back({e, w});
  };
  const struct Case {
    const char *what;
    std::function<void()> edit;
    int32_t level;
    bool plain;  // the plain cube: every sample on a face
  } cases[] = {
      {"as made", [] {}, 2, false},
      {"the rim weighted 0.3", [&] { weigh(rim, 0.3f); }, 2, false},
      {"the rim weighted 0.7", [&] { weigh(rim, 0.7f); }, 2, false},
      {"level 3", [&] { ASSERT_EQ(Catch([&] { SUBDSetLevel(stored, 3); }), 0); }, 3, false},
      {"every edge weighted 1", [&] { weigh(every, 1.0f); }, 3, true},
      {"level 1", [&] { ASSERT_EQ(Catch([&] { SUBDSetLevel(stored, 1); }), 0); }, 1, true},
      {"no weights", [&] { weigh(every, 0.0f); }, 1, false},
  };
  PythonOracleProcess python;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.edit();
    const std::vector<double> world = Render(context);
    // 24 quads of the step, L x L squares each, two triangles a square.
    ASSERT_EQ(world.size(), (size_t)9 * 24 * c.level * c.level * 2);
    std::string in = "8\n";
    AppendNumbers(&in, &kCubePoints[0][0], 24);
    in += "\n6\n";
    for (const auto &f : kCubeFaces)
      in += "4 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + " " +
            std::to_string(f[3]) + "\n";
    in += std::to_string(c.level) + "\n" + std::to_string(weights.size()) + "\n";
    for (const auto &[e, w] : weights)
      in += std::to_string(e.first) + " " + std::to_string(e.second) + " " + std::to_string(w) + "\n";
    AppendPointSet(&in, world.data(), world.size() / 3);
    const std::vector<double> far = python.Run(kPySubdCubeModel, in);
    ASSERT_EQ(far.size(), 3u);
    EXPECT_LT(far[0], 1e-5) << "a sample off the model";
    EXPECT_LT(far[1], 1e-5) << "a grid point of the model not sampled";
    if (c.plain)
      EXPECT_LT(far[2], 1e-6) << "a sample inside the plain cube";
    else
      EXPECT_GT(far[2], 0.05) << "the samples on the plain cube";
  }
}

// The farthest a point of the first set lies from the nearest of the second, and back.
const char *const kPyTwoWayDistances = R"PY(
from scipy.spatial import cKDTree
a, b = point_sets()
print(cKDTree(b).query(a)[0].max(), cKDTree(a).query(b)[0].max())
)PY";

// Edits of a multiresolution cube's vertex and edge weights and render level between renders
// reach the next render: each render samples the points of OpenSubdiv's uniform refinement of
// the cage to the level in force, with the sharpness the weights give (ten times the weight),
// every sampled vertex one of them and every one of them sampled.  The weights are edited as a
// plug-in's mesh object announces values of a map (0x800): a corner's weight at 0.3, then 0.15,
// the bottom face's rim at 0.2 beside it, then none again; the render level set to 3, then 1.
TEST_F(SubdCubeTest, EditsOfAMultiresolutionCubesWeightsAndLevelReachTheNextRender) {
  ASSERT_TRUE(MakeCube(MESH_CODE('P', 'S', 'U', 'B')));
  OsdCage cage;  // the oracle's cage, weights as edited
  for (const auto &p : kCubePoints)
    cage.positions.insert(cage.positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
  for (const auto &f : kCubeFaces) {
    cage.counts.push_back(4);
    cage.indices.insert(cage.indices.end(), f, f + 4);
  }
  // The rim of the bottom face, away from the corner: where a vertex weight meets creases the
  // multiresolution rules make a corner of the vertex at every level it stays sharp at, which
  // OpenSubdiv's do not.
  const int corner = 7;
  const std::vector<std::pair<int, int>> rim = {{0, 2}, {2, 3}, {1, 3}, {0, 1}};
  auto weigh = [&](float cornerWeight, float rimWeight) {
    EditInBatch(stored, 0x800, [&] {
      VMap *map = VMapFindPublic(stored, VMAP_SUBV, "Subdivision", 1);
      VMapSet(map, points[corner], &cornerWeight);
      for (const auto &[a, b] : rim)
        VMapESet(map, points[a], points[b], &rimWeight);
    });
    cage.corners = {corner};
    cage.cornerSharpness = {10 * cornerWeight};
    cage.creases.clear();
    cage.sharpness.clear();
    for (const auto &[a, b] : rim) {
      cage.creases.insert(cage.creases.end(), {a, b});
      cage.sharpness.push_back(10 * rimWeight);
    }
  };
  auto level = [&](int32_t l) { ASSERT_EQ(Catch([&] { PSUBSetRenderLevel(stored, l); }), 0); };
  const struct Case {
    const char *what;
    std::function<void()> edit;
    int32_t level;
  } cases[] = {
      {"as made", [] {}, 2},
      {"the corner weighted 0.3", [&] { weigh(0.3f, 0.0f); }, 2},
      {"the corner weighted 0.15", [&] { weigh(0.15f, 0.0f); }, 2},
      {"render level 3", [&] { level(3); }, 3},
      {"the rim weighted 0.2 beside it", [&] { weigh(0.15f, 0.2f); }, 3},
      {"render level 1", [&] { level(1); }, 1},
      {"no weights", [&] { weigh(0.0f, 0.0f); }, 1},
  };
  PythonOracleProcess python;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.edit();
    const std::vector<double> world = Render(context);
    // Six faces of 4^L quads, two triangles each.
    ASSERT_EQ(world.size(), (size_t)9 * 6 * (1 << (2 * c.level)) * 2);
    int faces = 0;
    const std::vector<float> refined = OsdRefine(cage, c.level, &faces);
    const std::vector<double> model(refined.begin(), refined.end());
    std::string in;
    AppendPointSet(&in, world.data(), world.size() / 3);
    AppendPointSet(&in, model.data(), model.size() / 3);
    const std::vector<double> far = python.Run((std::string(kPyPointSets) + kPyTwoWayDistances).c_str(), in);
    ASSERT_EQ(far.size(), 2u);
    EXPECT_LT(far[0], 1e-5) << "a sample off the refined cage";
    EXPECT_LT(far[1], 1e-5) << "a point of the refined cage not sampled";
  }
}

}  // namespace
