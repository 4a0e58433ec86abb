// Meta-data kinds of plug-in servers of class "meshmetadata", offered by a
// test module in C: a server the host settles before the configuration is
// enabled gets its kind at once, the others at the enable; the server's
// validate gets the plug-ins' mask of each change, stores values through
// the element-value object (refused after the call), and destroying the
// mesh releases every uncounted value through the server's release slot
// once and every counted value by its reference.
#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/plug.h>

#include "faultinject.h"
#include "meshtest.h"
#include "metaplugin.h"
#include "talmor/ikxmesh.h"
#include "talmor/pvmath.h"

namespace {

// The host first (its start clears the configuration's queue), then the
// class and interface names the mesh plug-in interfaces register, then the
// mesh units, whose start queues the servers' sweep for the enable.
int32_t NameMetaData() {
  GUIDSetAlias("meshmetadata", MESHMETADATA_IID_TEXT);
  GUIDSetClass(nullptr, "meshmetadata");
  GUIDSetAlias("meshxtradata", MESHXTRADATA_IID_TEXT);
  return 1;
}

int32_t StartWithHost() {
  return StartInOrder({{HostStartup, HostShutdown}, {NameMetaData, nullptr}, {StartMeshUnits, StopMeshUnits}});
}
void StopWithHost() {
  StopMeshUnits();
  HostShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartWithHost, StopWithHost, true);

KxResult ValidateNamed(Mesh *mesh, const char *name, XObject *out) {
  struct Ctx {
    Mesh *mesh;
    const char *name;
    XObject *out;
  } c = {mesh, name, out};
  return RunInCkptFrame(
      [](void *p) {
        Ctx *x = (Ctx *)p;
        *x->out = MeshMetaServerValidate(x->mesh, x->name);
      },
      &c);
}

TEST(MetaServers, KindsOfServersFromSettlingAndTheEnable) {
  MetaPlugReset();
  Mesh *m = QuadGrid(2);
  std::vector<Vertex *> points = LivePoints(m);
  MetaPlugTargets((void **)points.data(), 4);
  MetaPlugProbe *probe = MetaPlugProbeGet();
  XObject got = nullptr;

  // Settled before the enable: defined at once.
  ASSERT_NE(MetaPlugRegisterLate(), nullptr);
  ASSERT_EQ(HostNumServers("meshmetadata"), 1);  // a lookup settles the registry
  ASSERT_EQ(ValidateNamed(m, "metaplug.late", &got), 0);
  ASSERT_NE(got, nullptr);
  XObjectRelease(got);
  EXPECT_EQ(probe->masks[0], MeshSDKChangeMaskFromInternal(MESH_CHG_POLYGONS));
  // Offered but not settled: no kind until the enable's sweep.
  ASSERT_EQ(MetaPlugRegister(), 1);
  EXPECT_EQ(ValidateNamed(m, "metaplug.points", &got), KXe_NOTFOUND);
  ConfigMasterEnable();
  MetaPlugReset();

  // Validation: the plug-ins' mask of the kind's whole change mask first.
  ASSERT_EQ(ValidateNamed(m, "metaplug.points", &got), 0);
  ASSERT_NE(got, nullptr);
  XObjectRelease(got);
  ASSERT_EQ(probe->validates, 1);
  EXPECT_EQ(probe->masks[0], MeshSDKChangeMaskFromInternal(MESH_CHG_POINTS | MESH_CHG_POSITIONS));
  EXPECT_EQ(probe->setRc, 0);
  EXPECT_EQ(probe->readRc, 0);  // every value read back as stored
  EXPECT_EQ(probe->uncountedSet, 4);
  EXPECT_EQ(probe->polygonRc, KXe_FAILED);  // the server keeps no polygon values
  EXPECT_EQ(MetaPlugLateSet(), KXe_FAILED);  // refused once validate returned
  // A change the mask misses leaves it valid; one it meets comes with its bits.
  MeshChangeEvent(m, MESH_CHG_POLYGONS);
  ASSERT_EQ(ValidateNamed(m, "metaplug.points", &got), 0);
  XObjectRelease(got);
  EXPECT_EQ(probe->validates, 1);
  MeshChangeEvent(m, MESH_CHG_POSITIONS);
  ASSERT_EQ(ValidateNamed(m, "metaplug.points", &got), 0);
  XObjectRelease(got);
  ASSERT_EQ(probe->validates, 2);
  EXPECT_EQ(probe->masks[1], MeshSDKChangeMaskFromInternal(MESH_CHG_POSITIONS));
  EXPECT_EQ(probe->pointFrees, 4);  // the first values, replaced
  EXPECT_EQ(probe->valueFrees, 1);

  // An unknown flag word gives every bit.
  ASSERT_EQ(ValidateNamed(m, "metaplug.every", &got), 0);
  XObjectRelease(got);
  ASSERT_EQ(probe->validates, 3);
  EXPECT_EQ(probe->masks[2], MeshSDKChangeMaskFromInternal(0xFFFFFFFFu & ~MESH_CHG_DELTA));

  // The mesh goes: each uncounted value through the release slot, once.
  MetaPlugReset();
  MeshDestroy(m);
  EXPECT_EQ(probe->pointFrees, 8);  // four values of each of the two kinds
  EXPECT_EQ(probe->polygonFrees, 0);
  EXPECT_EQ(probe->valueFrees, 2);  // the counted value of each kind
}

TEST(MetaServers, NamesWithoutAKind) {
  Mesh *m = MeshCreate();
  XObject got = (XObject)1;
  EXPECT_EQ(ValidateNamed(m, "no.such.server", &got), KXe_NOTFOUND);
  EXPECT_EQ(ValidateNamed(m, nullptr, &got), 0);
  EXPECT_EQ(got, nullptr);
  got = (XObject)1;
  EXPECT_EQ(ValidateNamed(m, "", &got), 0);
  EXPECT_EQ(got, nullptr);
  MeshDestroy(m);
}

}  // namespace
