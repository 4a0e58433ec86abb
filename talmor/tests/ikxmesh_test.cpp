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
#include "meshplugin.h"
#include "meshtest.h"
#include "talmor/mesh.h"
#include "talmor/ikxmesh.h"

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
