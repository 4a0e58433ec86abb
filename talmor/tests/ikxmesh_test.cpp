// The mesh plug-in interfaces: the start-up's aliases, classes and counted
// second call, every failed allocation of a first start taken back, the
// change mask both ways, listeners of both generations on a mesh, the
// translators seen from a C plug-in through a recording object, and the
// mesh service's answers.
#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/exotype.h>
#include <brevik/undo.h>

#include "faultinject.h"
#include "meshobj.h"
#include "meshplugin.h"
#include "meshtest.h"
#include "talmor/mesh.h"
#include "talmor/ikxmesh.h"
#include "talmor/poly.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <set>
#include <strings.h>
#include <string>
#include <vector>

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Starts the unit once for a test and stops it at the end.
struct Started {
  Started() {
    EXPECT_EQ(Catch([] { EXPECT_EQ(IKxMeshStartup(), 1); }), 0);
    EXPECT_EQ(MeshPlugRegister(), 1);
  }
  ~Started() { IKxMeshShutdown(); }
};

XObject Service() {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  XObject s = XObjectQuery(global, GUIDLookup("meshservice"));
  XObjectRelease(global);
  return s;
}

template <class F>
F Slot(XObject o, int slot) {
  return XCOM_METHOD(o, slot, F);
}
#define SVC(s, name) Slot<IKxMeshService_##name##Func>(s, IKXMESHSERVICE_SLOT_##name)

TEST(IKxMeshStart, AliasesClassesAndACountedSecondCall) {
  Started on;
  const struct {
    const char *alias, *text;
  } kAliases[] = {
      {"meshservice", "82B739EC-F92E-4CC9-A5FB-584A866D5897"},
      {"mesh3", "8C7F1CF3-8CE8-4395-9324-A16DD63B4AFE"},
      {"mesh2", "A9E30646-D729-4850-B4C4-F00A5E93FE25"},
      {"mesh", "1F1BB7BF-A862-4810-95FF-3346AF738209"},
      {"point", "37B477FE-ED3C-4EDC-A4A8-9BB24F58A4E6"},
      {"polygon2", "DD64141D-DC92-4348-B45B-F73FC64F1E52"},
      {"polygon", "5839056D-28BF-4D72-8A26-E4AA00DA788F"},
      {"edge", "19A44432-E2CF-4BCF-9EA6-D696E7A0F16E"},
      {"meshmap", "2AEBA454-2AC4-4F1E-B892-7A16F7601030"},
      {"meshoperation2", "71D124CB-8D2A-4E5A-814D-3921D9986D3A"},
      {"meshmetadata", "2C6633EE-BFB0-41B5-BB36-2B1EBE310D3E"},
      {"meshxtradata", "A9CC9F05-AB4F-45AD-AEB0-F3A2D1F66A98"},
  };
  for (const auto &a : kAliases) {
    GUID want;
    ASSERT_NE(GUIDDecode(&want, a.text), nullptr) << a.text;
    const GUID *got = GUIDLookup(a.alias);
    ASSERT_NE(got, nullptr) << a.alias;
    EXPECT_EQ(GUIDCompare(got, &want), 0) << a.alias;
  }
  // The older operation interface is a member of the newer one's class; the meta-data interface is a class.
  EXPECT_EQ(GUIDClassPtr(GUIDLookup("98103095-54AC-45CD-8685-84614D996AC2")), GUIDLookup("meshoperation2"));
  EXPECT_EQ(GUIDClassPtr(GUIDLookup("meshmetadata")), GUIDLookup("meshmetadata"));
  // The classes this unit defines, the service on the global object, IKxMesh3 on a mesh object.
  for (const char *type : {"meshservice.sq", "acc.point", "acc.polygon", "acc.edge", "acc.vmap"})
    EXPECT_EQ(XCOMObjectDefined(type), 1) << type;
  XObject s = Service();
  ASSERT_NE(s, nullptr);
  XObjectRelease(s);
  Mesh *m = MeshCreate();
  XObject o = MeshToExportNEW(m, 1);
  EXPECT_STREQ(XObjectType(o), "mesh.rw");
  EXPECT_EQ(MeshExtractNEW(o), m);
  XObject m2 = XObjectQuery(o, GUIDLookup("mesh2"));
  EXPECT_NE(m2, nullptr);  // the older forms through the translators
  EXPECT_EQ(MeshExtractNEW(m2), m);
  XObjectRelease(m2);
  XObjectRelease(o);
  o = MeshToExportNEW(m, 0);
  EXPECT_STREQ(XObjectType(o), "mesh.ro");
  XObjectRelease(o);
  MeshDestroy(m);

  // A second call registers nothing: it allocates nothing at all.
  FaultRun r = RunWithAllocationBudget([](void *) { EXPECT_EQ(IKxMeshStartup(), 1); }, nullptr, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.counts.injected, 0);
  IKxMeshShutdown();
}

// The whole registration answers: the service, the accessor classes, a
// mesh object's IKxMesh3 and the older form the translator presents on it.
bool StartedInFull() {
  XObject s = Service();
  bool full = s && XCOMObjectDefined("acc.vmap") && XCOMObjectDefined("meshservice.sq");
  XObjectRelease(s);
  Mesh *m = MeshCreate();
  XObject o = MeshToExportNEW(m, 1);
  XObject older = o ? XObjectQuery(o, GUIDLookup("mesh")) : nullptr;
  full = full && o && older && MeshExtractNEW(older) == m;
  XObjectRelease(older);
  XObjectRelease(o);
  MeshDestroy(m);
  return full;
}

// Each allocation of a first start fails in turn, on an object model of
// its own started without the mesh library (so the first start does all
// its work): the failure reaches the caller's frame, the count is back at
// 0, and the next call starts in full (what was registered lives with the
// object model).
TEST(IKxMeshStart, AFailureAtEachAllocationLeavesAStateALaterCallCompletes) {
  StopMeshUnits();
  ASSERT_TRUE(XCOMStartup() && PortsStartup() && ExoTypeStartup() && UndoSysStartup());
  int64_t budget = 0;
  for (;; budget++) {
    FaultRun r = RunWithAllocationBudget([](void *) { IKxMeshStartup(); }, nullptr, budget);
    if (r.counts.injected == 0)
      break;
    ASSERT_LT(r.code, 0) << budget;  // passed on to the caller's frame
    // The count is back at 0: the next call does the work again.
    FaultRun again = RunWithAllocationBudget([](void *) { ASSERT_EQ(IKxMeshStartup(), 1); }, nullptr,
                                             INT64_MAX / 2);
    ASSERT_EQ(again.code, 0) << budget;
    ASSERT_GT(again.counts.allocations, 0) << budget;
    ASSERT_TRUE(StartedInFull()) << budget;
    IKxMeshShutdown();
    ASSERT_LT(budget, 5000);
  }
  EXPECT_GT(budget, 20);
  IKxMeshShutdown();
  UndoSysShutdown();
  ExoTypeShutdown();
  PortsShutdown();
  XCOMShutdown();
  ASSERT_EQ(StartMeshUnits(), 1);
}

TEST(IKxMeshMask, EveryElevenBitMaskRoundTripsAndOtherBitsDrop) {
  for (uint32_t m = 0; m < (1u << 11); m++)
    ASSERT_EQ(MeshSDKChangeMaskFromInternal(MeshSDKChangeMask(m)), m) << m;
  for (uint32_t bit : {0x0008u, 0x0040u, 0x1000u, 0x2000u, 0x4000u})
    EXPECT_EQ(MeshSDKChangeMaskFromInternal(bit), 0u) << bit;
  EXPECT_EQ(MeshSDKChangeMask(0xFFFFF800u), 0u);
}

TEST(IKxMeshListen, BothGenerationsOnAMeshPort) {
  Started on;
  int32_t destroys = 0, changes = 0, olderDestroys = 0;
  uint32_t mask = 0xFFFF;
  XObject newer = MeshPlugListener(&destroys, &changes, &mask);
  XObject older = MeshPlugOlderListener(&olderDestroys);
  Mesh *m = MeshCreate();
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(m), newer), 1);
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(m), older), 1);  // through the kind-1 listener translator
  MeshChangeEvent(m, 0x20);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(mask, 0x001u);
  MeshChangeEvent(m, 0x8);  // the map list alone: no SDK bit, mask 0
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(destroys + olderDestroys, 0);
  MeshDestroy(m);  // 0x110000: slot 3 of each, no change call
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(olderDestroys, 1);
  XObjectRelease(newer);
  XObjectRelease(older);
}

TEST(IKxMeshTranslate, OlderInterfacesReachTheNewerSlotsWithTheSameArguments) {
  Started on;
  MeshPlugCall c[16];
  int32_t n = MeshPlugCallOlder(c, 16);
  ASSERT_EQ(n, 14);
  const MeshPlugCall &results = c[12], &addr = c[13];
  ASSERT_EQ(results.slot, -1);
  ASSERT_EQ(addr.slot, -2);
  const int64_t fake = addr.ints[0], values = addr.ints[1], points = addr.ints[2], distance = addr.ints[3];
  // {wrapped slot, integer arguments, double arguments}; 0 where not recorded.
  const struct {
    int32_t slot;
    int64_t ints[4];
    double doubles[2];
  } want[12] = {
      {3, {0}, {0, 0}},  // the count pointer is checked below
      {37, {7}, {0.625, 0}},
      {39, {0}, {0, 0}},
      {40, {fake, 0x3FF07F}, {0, 0}},
      {41, {0}, {0, 0}},
      {28, {5}, {0, 0}},
      {38, {0}, {0, 0}},
      {39, {0}, {0, 0}},
      {18, {0x11, 0x22, values}, {0, 0}},
      {20, {0x46414345, points, 3, 1}, {0, 0}},
      {33, {distance}, {0.375, -2.5}},
      {45, {0x10002, fake}, {1.25, -0.5}},
  };
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].slot, want[i].slot);
    for (int k = i == 0 ? 1 : 0; k < 4; k++)
      EXPECT_EQ(c[i].ints[k], want[i].ints[k]) << k;
    EXPECT_EQ(c[i].doubles[0], want[i].doubles[0]);
    EXPECT_EQ(c[i].doubles[1], want[i].doubles[1]);
  }
  EXPECT_NE(c[0].ints[0], 0);
  // Results come back unchanged: the count, the clear's code, the map's 1, the new polygon.
  EXPECT_EQ(results.ints[0], 17);
  EXPECT_EQ(results.ints[1], 5);
  EXPECT_EQ(results.ints[2], 1);
  EXPECT_EQ(results.ints[3], 0x5150);
}

TEST(IKxMeshService, MarkModesAndMapTypes) {
  Started on;
  XObject s = Service();
  ASSERT_NE(s, nullptr);
  const struct {
    const char *set, *clear;
    KxResult rc;
    uint32_t mode;
  } kModes[] = {
      {"select", "hide", 0, 0x80001000u},
      {"", "", 0, 0},
      {nullptr, nullptr, 0, 0},
      {"  select\tlock ", "user0 user7", 0, 0x00813000u},
      {"delta halo", nullptr, 0, 0x4400u},
      {"select nosuch", "hide", (KxResult)0x80000017, 0xDEADu},
      {"user3", "bogus", (KxResult)0x80000017, 0xDEADu},
  };
  for (const auto &k : kModes) {
    uint32_t mode = 0xDEAD;
    EXPECT_EQ(SVC(s, ComposeMarkMode)(s, k.set, k.clear, &mode), k.rc) << k.set;
    EXPECT_EQ(mode, k.mode) << (k.set ? k.set : "null");
  }
  EXPECT_EQ(SVC(s, ScriptQueryStub)(s), (KxResult)0x80000001);
  const uint32_t epck = MESH_CODE('E', 'P', 'C', 'K'), txuv = MESH_CODE('T', 'X', 'U', 'V'), none = 0x12345678;
  EXPECT_EQ(SVC(s, MapTypeIsEdgeMap)(s, epck), 0);
  EXPECT_EQ(SVC(s, MapTypeIsEdgeMap)(s, txuv), 1);
  EXPECT_EQ(SVC(s, MapTypeIsEdgeMap)(s, none), (KxResult)0x80000017);
  EXPECT_EQ(SVC(s, MapTypeIsContinuous)(s, none), (KxResult)0x80000017);
  uint32_t dim = 0, type = 0;
  const char *name = nullptr;
  EXPECT_EQ(SVC(s, MapTypeDimension)(s, txuv, &dim), 0);
  EXPECT_EQ(dim, (uint32_t)VMapTypeDimension(txuv));
  EXPECT_EQ(SVC(s, MapTypeToName)(s, txuv, &name), 0);
  EXPECT_STREQ(name, VMapTypeName(txuv));
  EXPECT_EQ(SVC(s, MapTypeFromName)(s, name, &type), 0);
  EXPECT_EQ(type, txuv);
  EXPECT_EQ(SVC(s, MapTypeFromName)(s, "no such map type", &type), (KxResult)0x80000017);
  EXPECT_EQ(SVC(s, MapTypeDimension)(s, none, &dim), (KxResult)0x80000017);
  XObjectRelease(s);
}

TEST(IKxMeshService, ScratchMeshesWrappingAndObjectsThatAreNoMesh) {
  Started on;
  XObject s = Service();
  ASSERT_NE(s, nullptr);
  XObject scratch = nullptr;
  ASSERT_EQ(SVC(s, CreateScratchMesh)(s, &scratch), 0);
  EXPECT_STREQ(XObjectType(scratch), "mesh.rw");
  Mesh *m = SVC(s, UnwrapMesh)(s, scratch);
  ASSERT_NE(m, nullptr);
  int32_t destroys = 0, changes = 0;
  uint32_t mask = 0;
  XObject watch = MeshPlugListener(&destroys, &changes, &mask);
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(m), watch), 1);
  // A scratch mesh has no item; the out argument stays as it was.
  XObject item = (XObject)&mask;
  EXPECT_EQ(SVC(s, ItemOfMesh)(s, scratch, &item), (KxResult)0x80000000);
  EXPECT_EQ(item, (XObject)&mask);
  XObject surface = (XObject)&mask;
  EXPECT_EQ(SVC(s, SurfaceOfMesh)(s, scratch, nullptr, &surface), (KxResult)0x80000000);
  EXPECT_EQ(surface, nullptr);
  XObjectRelease(scratch);  // its last release destroys the mesh
  EXPECT_EQ(destroys, 1);
  XObjectRelease(watch);

  // Wrapping: a read-only object over the mesh, which stays the caller's.
  Mesh *own = MeshCreate();
  XObject wrapped = nullptr;
  ASSERT_EQ(SVC(s, WrapMesh)(s, own, &wrapped), 0);
  EXPECT_STREQ(XObjectType(wrapped), "mesh.ro");
  EXPECT_EQ(SVC(s, UnwrapMesh)(s, wrapped), own);
  XObjectRelease(wrapped);
  EXPECT_EQ(SVC(s, WrapMesh)(s, nullptr, &wrapped), (KxResult)0x80000003);
  EXPECT_EQ(wrapped, nullptr);

  // Objects that are no mesh object: no mesh, a bad argument or the method's "no mesh".
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  for (XObject other : {s, global}) {
    EXPECT_EQ(SVC(s, UnwrapMesh)(s, other), nullptr);
    EXPECT_EQ(MeshExtractNEW(other), nullptr);
    EXPECT_EQ(MeshExtractTake(other), nullptr);
    XObject out = nullptr;
    EXPECT_EQ(SVC(s, ItemOfMesh)(s, other, &out), (KxResult)0x80000000);
    EXPECT_EQ(SVC(s, MetaDataOfMesh)(s, other, "x", &out), (KxResult)0x80000003);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SVC(s, IsProceduralMeshItem)(s, other), (KxResult)0x80000003);
  }
  EXPECT_EQ(SVC(s, UnwrapMesh)(s, nullptr), nullptr);
  XObjectRelease(global);
  MeshDestroy(own);
  XObjectRelease(s);
}

}  // namespace

// ---- The mesh interface and the point accessor, called through their tables ----------------

namespace {

#define M3(o, name) Slot<IKxMesh3_##name##Func>(o, IKXMESH3_SLOT_##name)
#define PT(o, name) Slot<IKxPoint_##name##Func>(o, IKXPOINT_SLOT_##name)
const KxResult kFailed = (KxResult)0x80000000u, kBadArg = (KxResult)0x80000003u;
const KxResult kReadOnly = (KxResult)0x80000009u, kRange = (KxResult)0x80000015u;

// The unit cube from (0,0,0) to (1,1,1) plus one free point at (5,5,5): eight corners, six FACE quads.
struct CubeMesh {
  Mesh *m = MeshCreate();
  Vertex *v[9];
  Polygon *faces[6];
  CubeMesh() {
    for (int i = 0; i < 8; i++) {
      const double p[3] = {double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)};
      v[i] = MeshNewVertex(m, p);
    }
    const double far[3] = {5, 5, 5};
    v[8] = MeshNewVertex(m, far);
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (int f = 0; f < 6; f++) {
      Vertex *q[4] = {v[quads[f][0]], v[quads[f][1]], v[quads[f][2]], v[quads[f][3]]};
      faces[f] = MeshNewPolygon(m, PolyTypeCodeLookup(MESH_CODE('F', 'A', 'C', 'E')), 4, q, 0);
    }
  }
  ~CubeMesh() { MeshDestroy(m); }
};

// A visitor object: counts its calls and fails with its code from call number failAt on.
struct VisitCount {
  int32_t calls, failAt;
  KxResult code;
  XObject accessor;
  KxPointID seen[16];
};
KxResult VisitEvaluate(XObject self) {
  VisitCount *c = *(VisitCount **)((XCOMInstance *)self->instance)->data;
  if (c->calls < 16)
    c->seen[c->calls] = PT(c->accessor, Current)(c->accessor);
  return ++c->calls >= c->failAt ? c->code : 0;
}
XObject Visitor(VisitCount *c) {
  static XCOMMethod methods[4];
  if (!XCOMObjectDefined("test.visitor")) {
    methods[3] = (XCOMMethod)VisitEvaluate;
    XCOMDefineObject("test.visitor", nullptr);
    XCOMSetPacket("test.visitor", sizeof c, nullptr, nullptr);
    XCOMAddInterface("test.visitor", GUIDLookup(IKXVISITOR_IID_TEXT), methods);
  }
  return XObjectAllocate("test.visitor", &c, GUIDLookup(IKXVISITOR_IID_TEXT));
}

XObject NewPoints(XObject mesh);

// The cube under a writable mesh object and a point accessor made from it.
struct CubePoints {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1);
  XObject a = NewPoints(rw);
  ~CubePoints() {
    XObjectRelease(a);
    XObjectRelease(rw);
  }
};

XObject NewPoints(XObject mesh) {
  XObject a = nullptr;
  EXPECT_EQ(M3(mesh, NewPointAccessor)(mesh, &a), 0);
  return a;
}

}  // namespace

TEST(IKxMeshObject, CountsBoxesTagsAndTheWriteTest) {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  int32_t n = -1;
  const struct {
    int slot;
    int32_t want;
  } kCounts[] = {
      {IKXMESH3_SLOT_PointCount, 9},
      {IKXMESH3_SLOT_PolygonCount, 6},
      {IKXMESH3_SLOT_EdgeCount, 12},  // a cube's twelve edges
  };
  for (const auto &k : kCounts) {
    EXPECT_EQ(Slot<IKxMesh3_PointCountFunc>(ro, k.slot)(ro, &n), 0) << k.slot;
    EXPECT_EQ(n, k.want) << k.slot;
  }
  EXPECT_EQ(M3(ro, MostPolygonsAtPoint)(ro, 0, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(M3(ro, LargestPolygonSize)(ro, 0, &n), 0);
  EXPECT_EQ(n, 4);

  // The box of the points passing a mark mode: corners 1 (1,0,0) and 3 (1,1,0) carry mark 0x1.
  c.v[1]->hdr.marks |= 1;
  c.v[3]->hdr.marks |= 1;
  BBox box;
  EXPECT_EQ(M3(ro, BoundingBox)(ro, 0x1, &box), 0);
  const double lo[3] = {1, 0, 0}, hi[3] = {1, 1, 0};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(box.minimum[k], lo[k]) << k;
    EXPECT_EQ(box.maximum[k], hi[k]) << k;
    EXPECT_EQ(box.extent[k], hi[k] - lo[k]) << k;
    EXPECT_EQ(box.centre[k], (hi[k] + lo[k]) / 2) << k;
  }
  // Points lacking mark 0x1 (high half): the other six corners and the free point.
  EXPECT_EQ(M3(ro, BoundingBox)(ro, 0x10000, &box), 0);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(box.minimum[k], 0.0);
    EXPECT_EQ(box.maximum[k], 5.0);
  }

  // Every writing method refuses a read-only object and leaves the setting.
  int32_t before = -1, after = -1;
  EXPECT_EQ(M3(ro, SubdivLevel)(ro, &before), 0);
  const struct {
    const char *name;
    KxResult (*call)(XObject);
  } kWrites[] = {
      {"SetDefaultTag", [](XObject o) { return M3(o, SetDefaultTag)(o, MESH_CODE('M', 'A', 'T', 'R'), "x"); }},
      {"SetChanged", [](XObject o) { return M3(o, SetChanged)(o, 1); }},
      {"SetSubdivLevel", [](XObject o) { return M3(o, SetSubdivLevel)(o, 3); }},
      {"SetSubdivLinearUV", [](XObject o) { return M3(o, SetSubdivLinearUV)(o, 1); }},
      {"SetMultiresBoundRule", [](XObject o) { return M3(o, SetMultiresBoundRule)(o, 1); }},
      {"SetMultiresLevel", [](XObject o) { return M3(o, SetMultiresLevel)(o, 2); }},
      {"SetMultiresCurrentLevel", [](XObject o) { return M3(o, SetMultiresCurrentLevel)(o, 1); }},
  };
  for (const auto &w : kWrites)
    EXPECT_EQ(w.call(ro), kReadOnly) << w.name;
  EXPECT_EQ(M3(ro, SubdivLevel)(ro, &after), 0);
  EXPECT_EQ(after, before);
  for (const auto &w : kWrites)
    EXPECT_EQ(w.call(rw), 0) << w.name;
  EXPECT_EQ(M3(ro, SubdivLevel)(ro, &after), 0);
  EXPECT_EQ(after, 3);

  // Tag strings: distinct, sorted; an index at the count is out of range with a null text.
  PTagSet(c.faces[0], MESH_CODE('M', 'A', 'T', 'R'), "b");
  PTagSet(c.faces[1], MESH_CODE('M', 'A', 'T', 'R'), "a");
  PTagSet(c.faces[2], MESH_CODE('M', 'A', 'T', 'R'), "b");
  MeshChangeEvent(c.m, 0x46);
  const uint32_t matr = MESH_CODE('M', 'A', 'T', 'R');
  int32_t count = M3(ro, TagStringCount)(ro, matr);
  std::vector<std::string> got;
  for (int32_t i = 0; i < count; i++) {
    const char *t = nullptr;
    EXPECT_EQ(M3(ro, TagStringByIndex)(ro, matr, (uint32_t)i, &t), 0);
    got.push_back(t ? t : "(null)");
  }
  // The oracle: the faces' own tags, distinct, in case-blind order (as a user's list sorts).
  auto blind = [](const std::string &x, const std::string &y) { return strcasecmp(x.c_str(), y.c_str()) < 0; };
  std::set<std::string, decltype(blind)> want(blind);
  for (Polygon *f : c.faces)
    if (PTagGet(f, matr))
      want.insert(PTagGet(f, matr));
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
  const char *t = "unchanged";
  EXPECT_EQ(M3(ro, TagStringByIndex)(ro, matr, (uint32_t)count, &t), kRange);
  EXPECT_EQ(t, nullptr);

  // Displacement layers: an empty name finds none.
  EXPECT_EQ(M3(ro, DispLayerLookup)(ro, "", &n), kFailed);
  EXPECT_EQ(M3(ro, DispLayerLookup)(ro, nullptr, &n), kFailed);
  XObjectRelease(rw);
  XObjectRelease(ro);
}

TEST(IKxMeshObject, ChangeMasksSameMeshMergeTrackerAndClear) {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  int32_t destroys = 0, changes = 0;
  uint32_t mask = 0;
  XObject watch = MeshPlugListener(&destroys, &changes, &mask);
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(c.m), watch), 1);
  // SDK 0x401 is internal 0x20 | 0x80: SetChanged drops 0x80, NotifyChanged (read-only too) keeps it.
  EXPECT_EQ(M3(rw, SetChanged)(rw, 0x401), 0);
  EXPECT_EQ(mask, 0x001u);
  EXPECT_EQ(M3(ro, NotifyChanged)(ro, 0x401), 0);
  EXPECT_EQ(mask, 0x401u);
  EXPECT_EQ(MeshSDKChangeMask(0x401), 0xA0u);

  // IsSameMesh: 0 for one mesh under two objects, 1 for another mesh, 0x80000003 for no mesh object.
  CubeMesh other;
  XObject o2 = MeshToExportNEW(other.m, 0);
  XObject acc = NewPoints(ro);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, ro), 0);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, o2), 1);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, acc), kBadArg);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, nullptr), kBadArg);
  EXPECT_EQ(M3(rw, Merge)(rw, acc, 0), kBadArg);
  EXPECT_EQ(M3(acc, PointCount)(acc, nullptr), kBadArg);  // a point accessor is no mesh object

  // Merge with a type filter: a line polygon beside the six faces of the other mesh.
  Vertex *line[2] = {other.v[0], other.v[8]};
  ASSERT_NE(MeshNewPolygon(other.m, PolyTypeCodeLookup(MESH_CODE('L', 'I', 'N', 'E')), 2, line, 0), nullptr);
  const struct {
    uint32_t mode;
    bool matrix;
    int32_t points, polygons;  // added to this mesh
  } kMerges[] = {
      {0x001000, false, 9, 6},  // FACE only
      {0x080000, true, 9, 1},   // LINE only, moved by the matrix
      {0x000000, false, 9, 7},  // no type bit: every polygon
      {0x400000, false, 9, 0},  // a bit naming no type
  };
  for (const auto &k : kMerges) {
    Mesh *into = MeshCreate();
    XObject target = MeshToExportNEW(into, 1);
    Matrix4 flip;  // x mirrored: the same in either matrix convention
    memset(&flip, 0, sizeof flip);
    flip.m[0][0] = -1;
    flip.m[1][1] = flip.m[2][2] = flip.m[3][3] = 1;
    EXPECT_EQ(M3(target, MergeTransformed)(target, o2, k.matrix ? &flip : nullptr, k.mode), 0) << k.mode;
    EXPECT_EQ((int32_t)MeshNumVrts(into), k.points) << k.mode;
    EXPECT_EQ((int32_t)MeshNumPols(into), k.polygons) << k.mode;
    double lo[3] = {1e9, 1e9, 1e9};
    for (int32_t i = 0; i < (int32_t)MeshNumVrts(into); i++) {
      double p[3];
      MeshVertexPos(into, MeshVrtByIndex(into, i), p);
      lo[0] = std::min(lo[0], p[0]);
    }
    EXPECT_EQ(lo[0], k.matrix ? -5.0 : 0.0) << k.mode;
    XObjectRelease(target);
    MeshDestroy(into);
  }
  // Merge is slot 43 without a matrix.
  Mesh *into = MeshCreate();
  XObject target = MeshToExportNEW(into, 1);
  EXPECT_EQ(M3(target, Merge)(target, o2, 0x001000), 0);
  EXPECT_EQ(MeshNumPols(into), 6u);
  EXPECT_EQ(M3(target, Clear)(target), 0);
  EXPECT_EQ(MeshNumVrts(into) + MeshNumPols(into), 0u);
  XObjectRelease(target);
  MeshDestroy(into);

  XObject tracker = reinterpret_cast<XObject>(1);
  KxResult tr = M3(ro, ChangeTracker)(ro, &tracker);
  EXPECT_TRUE((tr == 0 && tracker) || (tr == kFailed && !tracker)) << std::hex << tr;
  if (tracker)
    XObjectRelease(tracker);
  XObjectRelease(acc);
  XObjectRelease(o2);
  XObjectRelease(watch);
  XObjectRelease(rw);
  XObjectRelease(ro);
}

TEST(IKxPointAccess, CurrentWriteAndArgumentChecks) {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  XObject a = NewPoints(rw), r = NewPoints(ro);
  ASSERT_NE(a, nullptr);
  float f[3];
  double d[3] = {0, 0, 0};
  int32_t n;
  KxPointID p;
  KxPolyID q;
  KxEdgeID e;
  // Every method that needs a current point refuses a fresh accessor.
  const struct {
    const char *name;
    KxResult (*call)(XObject, float *, double *, int32_t *, KxPointID *, KxPolyID *, KxEdgeID *);
  } kCurrent[] = {
#define C(name, expr) {#name, [](XObject o, float *f, double *d, int32_t *n, KxPointID *p, KxPolyID *q, KxEdgeID *e) { (void)f, (void)d, (void)n, (void)p, (void)q, (void)e; return expr; }}
      C(MarksMatch, PT(o, MarksMatch)(o, 0)), C(ChangeMarks, PT(o, ChangeMarks)(o, 0)),
      C(Index, PT(o, Index)(o, n)), C(Position, PT(o, Position)(o, f)),
      C(Normal, PT(o, Normal)(o, nullptr, d)), C(PolygonCount, PT(o, PolygonCount)(o, n)),
      C(PolygonByIndex, PT(o, PolygonByIndex)(o, 0, q)), C(Copy, PT(o, Copy)(o, p)),
      C(Delete, PT(o, Delete)(o)), C(SetPosition, PT(o, SetPosition)(o, d)),
      C(CornerPosition, PT(o, CornerPosition)(o, f)), C(NeighbourCount, PT(o, NeighbourCount)(o, n)),
      C(NeighbourByIndex, PT(o, NeighbourByIndex)(o, 0, p)), C(EdgeCount, PT(o, EdgeCount)(o, n)),
      C(EdgeByIndex, PT(o, EdgeByIndex)(o, 0, e)), C(Symmetric, PT(o, Symmetric)(o, p)),
      C(OnSymmetryPlane, PT(o, OnSymmetryPlane)(o)), C(Part, PT(o, Part)(o, n)),
#undef C
  };
  for (const auto &k : kCurrent) {
    EXPECT_EQ(k.call(a, f, d, &n, &p, &q, &e), kFailed) << k.name;
    EXPECT_EQ(k.call(r, f, d, &n, &p, &q, &e), kFailed) << k.name;
  }
  // Writes on a read-only accessor, tested after the current point.
  EXPECT_EQ(PT(r, New)(r, d, &p), kReadOnly);
  EXPECT_EQ(PT(r, Select)(r, (KxPointID)c.v[2]), 0);
  EXPECT_EQ(PT(r, SetPosition)(r, d), kReadOnly);
  EXPECT_EQ(PT(r, Delete)(r), kReadOnly);
  EXPECT_EQ(PT(r, Copy)(r, &p), kReadOnly);
  // Arguments: null points, out-of-range indices and corners.
  EXPECT_EQ(PT(a, Select)(a, nullptr), kBadArg);
  EXPECT_EQ(PT(a, SelectByIndex)(a, 9), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, nullptr, 0), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, (KxPolyID)c.faces[0], 4), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, (KxPolyID)c.faces[0], -1), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, (KxPolyID)c.faces[0], 2), 0);
  EXPECT_EQ(PT(a, Current)(a), (KxPointID)c.v[3]);
  EXPECT_EQ(PT(a, PolygonByIndex)(a, 3, &q), kBadArg);
  EXPECT_EQ(PT(a, NeighbourByIndex)(a, -1, &p), kBadArg);
  XObject polys = nullptr;
  ASSERT_EQ(M3(rw, NewPolygonAccessor)(rw, &polys), 0);
  EXPECT_STREQ(XObjectType(polys), "acc.polygon");
  XObjectRelease(polys);
  // The mesh object of a writable accessor is read-only.
  XObject mo = nullptr;
  EXPECT_EQ(PT(a, MeshObject)(a, &mo), 0);
  EXPECT_STREQ(XObjectType(mo), "mesh.ro");
  XObjectRelease(mo);
  XObjectRelease(a);
  XObjectRelease(r);
  XObjectRelease(rw);
  XObjectRelease(ro);
}

TEST(IKxPointAccess, QueriesEditsMapsAndWalks) {
  CubePoints f0;
  CubeMesh &c = f0.c;
  XObject rw = f0.rw, a = f0.a;
  // Each corner of the cube: its index, position, three polygons, three neighbours, three edges.
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(PT(a, SelectByIndex)(a, (uint32_t)i), 0);
    ASSERT_EQ(PT(a, Current)(a), (KxPointID)c.v[i]);
    int32_t n = -1;
    EXPECT_EQ(PT(a, Index)(a, &n), 0);
    EXPECT_EQ(n, i);
    float f[3];
    EXPECT_EQ(PT(a, Position)(a, f), 0);
    EXPECT_EQ(f[0], float(i & 1));
    EXPECT_EQ(f[2], float((i >> 2) & 1));
    EXPECT_EQ(PT(a, PolygonCount)(a, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(PT(a, NeighbourCount)(a, &n), 0);
    EXPECT_EQ(n, 3);
    // Neighbours differ from the corner in exactly one coordinate bit.
    for (int k = 0; k < 3; k++) {
      KxPointID p = nullptr;
      EXPECT_EQ(PT(a, NeighbourByIndex)(a, k, &p), 0);
      int j = int(std::find(c.v, c.v + 9, (Vertex *)p) - c.v);
      ASSERT_LT(j, 8);
      EXPECT_EQ(__builtin_popcount(unsigned(i ^ j)), 1) << i << " " << j;
    }
    EXPECT_EQ(PT(a, EdgeCount)(a, &n), 0);
    EXPECT_EQ(n, 3);
  }
  // The free point: no polygon; Set then read its position back.
  ASSERT_EQ(PT(a, Select)(a, (KxPointID)c.v[8]), 0);
  int32_t n = -1;
  EXPECT_EQ(PT(a, PolygonCount)(a, &n), 0);
  EXPECT_EQ(n, 0);
  const double to[3] = {-1.5, 2.25, 7};
  EXPECT_EQ(PT(a, SetPosition)(a, to), 0);
  float f[3];
  EXPECT_EQ(PT(a, Position)(a, f), 0);
  EXPECT_EQ(f[0], -1.5f);
  EXPECT_EQ(f[1], 2.25f);
  EXPECT_EQ(f[2], 7.0f);

  // Marks: a new point carries 0x0200; ChangeMarks sets the low half and clears the high half.
  KxPointID made = nullptr;
  EXPECT_EQ(PT(a, New)(a, to, &made), 0);
  ASSERT_EQ(PT(a, Select)(a, made), 0);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0200), 0);
  EXPECT_EQ(PT(a, ChangeMarks)(a, 0x0001 | (0x0200u << 16)), 0);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0200), 1);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0001), 0);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0001u << 16), 1);

  // A weight map: a point without a value reads as missing (stored) and as zeros (effective).
  VMap *w = VMapCreate(c.m, VMAP_WGHT);
  ASSERT_NE(w, nullptr);
  float value[1] = {9};
  EXPECT_EQ(PT(a, StoredMapValue)(a, (KxMapID)w, value), 1);
  if (VMapFlags(w) & 4) {
    EXPECT_EQ(PT(a, EffectiveMapValue)(a, (KxMapID)w, value), 0);
    EXPECT_EQ(value[0], 0.0f);
  }
  const float half[1] = {0.5f};
  EXPECT_EQ(PT(a, StoreMapValue)(a, (KxMapID)w, half), 0);
  EXPECT_EQ(PT(a, StoredMapValue)(a, (KxMapID)w, value), 0);
  EXPECT_EQ(value[0], 0.5f);
  EXPECT_EQ(PT(a, DropMapValue)(a, (KxMapID)w), 0);
  EXPECT_EQ(PT(a, StoredMapValue)(a, (KxMapID)w, value), 1);
  EXPECT_EQ(PT(a, StoredMapValue)(a, nullptr, value), kBadArg);

  // Enumerate: the visitor sees the live points in order; its failure stops the walk and is the result.
  VisitCount all = {0, 1 << 30, 0, a, {}};
  XObject v = Visitor(&all);
  EXPECT_EQ(PT(a, Enumerate)(a, 0, v, nullptr), 0);
  EXPECT_EQ(all.calls, 10);
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(all.seen[i], (KxPointID)c.v[i]) << i;
  XObjectRelease(v);
  VisitCount stop = {0, 3, (KxResult)0x80004005u, a, {}};
  v = Visitor(&stop);
  EXPECT_EQ(PT(a, Enumerate)(a, 0, v, nullptr), (KxResult)0x80004005u);
  EXPECT_EQ(stop.calls, 3);
  EXPECT_EQ(PT(a, Enumerate)(a, 0, nullptr, nullptr), kBadArg);
  XObjectRelease(v);

  // Delete leaves no current point; the clone keeps the mesh and the current point.
  ASSERT_EQ(PT(a, Select)(a, made), 0);
  XObject twin = nullptr;
  EXPECT_EQ(PT(a, CloneAccessor)(a, &twin), 0);
  EXPECT_EQ(PT(twin, Current)(twin), made);
  EXPECT_EQ(PT(a, Delete)(a), 0);
  EXPECT_EQ(PT(a, Current)(a), nullptr);
  EXPECT_EQ(PT(a, Position)(a, f), kFailed);
  XObjectRelease(twin);
}

// Selection by index after deletions follows the live points in enumeration
// order, also after one deletion and one addition that keep the count.
TEST(IKxPointAccess, SelectByIndexFollowsTheLivePoints) {
  CubePoints f0;
  CubeMesh &c = f0.c;
  XObject rw = f0.rw, a = f0.a;
  std::vector<Vertex *> live(c.v, c.v + 9);
  auto check = [&](const char *step) {
    for (size_t i = 0; i < live.size(); i++) {
      ASSERT_EQ(PT(a, SelectByIndex)(a, (uint32_t)i), 0) << step << " " << i;
      EXPECT_EQ(PT(a, Current)(a), (KxPointID)live[i]) << step << " " << i;
    }
    EXPECT_EQ(PT(a, SelectByIndex)(a, (uint32_t)live.size()), kBadArg) << step;
  };
  auto remove = [&](int i) {
    ASSERT_EQ(PT(a, Select)(a, (KxPointID)c.v[i]), 0);
    ASSERT_EQ(PT(a, Delete)(a), 0);
    live.erase(std::find(live.begin(), live.end(), c.v[i]));
  };
  // Inside an edit batch deleted points stay in the mesh's lists until it ends.
  ASSERT_EQ(M3(rw, BatchBegin)(rw), 0);
  remove(1);
  ASSERT_GT(MeshNumDeadVrts(c.m), 0u);
  check("one deleted");
  remove(2);
  const double p[3] = {3, 3, 3};
  KxPointID added = nullptr;
  ASSERT_EQ(PT(a, New)(a, p, &added), 0);
  live.push_back((Vertex *)added);
  check("one deleted, one added");
  ASSERT_EQ(M3(rw, BatchEnd)(rw), 0);
  check("after the batch");
}

// A plug-in's walk of an imported sphere: the points in file order with the
// file's positions, and at each the polygons and neighbours the file's faces
// give (parsed here from the OBJ text itself, not through the mesh).
TEST(IKxPointAccess, AWalkOfAnImportedSphereMatchesTheFile) {
  Started on;
  const std::string text = Sphere(5, 7);
  std::vector<std::array<double, 3>> pos;
  std::vector<int> uses;
  std::vector<std::set<int>> joined;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string tag;
    l >> tag;
    if (tag == "v") {
      std::array<double, 3> p;
      l >> p[0] >> p[1] >> p[2];
      pos.push_back(p);
      uses.push_back(0);
      joined.emplace_back();
    } else if (tag == "f") {
      std::vector<int> f;
      for (std::string corner; l >> corner;) {
        int k = std::stoi(corner);
        f.push_back(k < 0 ? int(pos.size()) + k : k - 1);
      }
      for (size_t i = 0; i < f.size(); i++) {
        uses[f[i]]++;
        int next = f[(i + 1) % f.size()];
        joined[f[i]].insert(next);
        joined[next].insert(f[i]);
      }
    }
  }
  Imported im = Import(text);
  ASSERT_NE(im.mesh, nullptr);
  XObject ro = MeshToExportNEW(im.mesh, 0);
  XObject a = NewPoints(ro);
  VisitCount walk = {0, 1 << 30, 0, a, {}};
  XObject v = Visitor(&walk);
  ASSERT_EQ(PT(a, Enumerate)(a, 0, v, nullptr), 0);
  ASSERT_EQ(walk.calls, int32_t(pos.size()));
  for (size_t i = 0; i < pos.size(); i++) {
    ASSERT_EQ(PT(a, SelectByIndex)(a, (uint32_t)i), 0);
    if (i < 16)
      EXPECT_EQ(PT(a, Current)(a), walk.seen[i]) << i;
    float f[3];
    int32_t n = -1;
    EXPECT_EQ(PT(a, Position)(a, f), 0);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(f[k], float(pos[i][k])) << i << " " << k;
    EXPECT_EQ(PT(a, PolygonCount)(a, &n), 0);
    EXPECT_EQ(n, uses[i]) << i;
    EXPECT_EQ(PT(a, NeighbourCount)(a, &n), 0);
    EXPECT_EQ(n, int32_t(joined[i].size())) << i;
    EXPECT_EQ(PT(a, EdgeCount)(a, &n), 0);
    EXPECT_EQ(n, int32_t(joined[i].size())) << i;
  }
  XObjectRelease(v);
  XObjectRelease(a);
  XObjectRelease(ro);
  MeshDestroy(im.mesh);
}
