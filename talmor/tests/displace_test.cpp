// Displacement node and spin-quad stores on multiresolution quads at level 2: A and C share an
// edge, B stands apart.  A and C carry a displacement that is affine in a (x, y) texture map,
// so interpolation inside A's disc must reproduce it exactly wherever B's implicit UVs are put;
// nodes that find no disc keep theirs and lose the found mark; untouched polygons get theirs back
// node for node; the halves of a sliced quad take what they covered; a stored pentagon still
// resamples when no polygon left has five corners; spin-quad pairs round-trip and odd lists are
// refused.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <array>
#include <vector>

#include "../../mesh/meshint.h"
#include "../../ptch/ptchint.h"
#include <brevik/undo.h>
#include <talmor/ptch.h>
#include <talmor/pvedit.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const uint32_t kTxuv = MESH_CODE('T', 'X', 'U', 'V');
// The texture is (x, y) scaled so that every polygon lies inside one unit cell of it.
const double kScale = 0.2;

// The field A and C carry, affine in the (x, y) texture coordinates.
std::array<float, 3> Field(double s, double t) {
  return {(float)(0.1 * s), (float)(-0.2 * t), (float)(0.3 * s + 0.15 * t + 0.05)};
}

struct NodeValue {
  PSUBNode *node;
  float uv[2];
  float disp[3];
};

struct Collect {
  std::vector<NodeValue> out;
  int32_t set; // write Field(uv) instead of reading
};

int32_t CollectVisit(void *user, PSUBChannel *, Polygon *, PSUBNode *node, float *uv, float *disp) {
  Collect *c = static_cast<Collect *>(user);
  if (c->set) {
    std::array<float, 3> f = Field(uv[0], uv[1]);
    memcpy(disp, f.data(), sizeof(float[3]));
  }
  NodeValue v = {node, {uv[0], uv[1]}, {disp[0], disp[1], disp[2]}};
  c->out.push_back(v);
  return c->set;
}

// The mesh's polygons made multiresolution at level 2.
void MakeMultiresolution(Mesh *mesh) {
  MeshChangeEvent(mesh, 0x3);
  PSUBSetMultiReso(mesh, 1);
  PSUBSetLevel(mesh, 2);
  PSUBSetCurrentLevel(mesh, 2);
  PSUBUpdateTopology(mesh);
}

// The polygon's nodes with their positions in map and their object-space displacements.
std::vector<NodeValue> ReadNodes(Mesh *mesh, VMap *map, Polygon *p) {
  PSUBDispToObject(mesh);
  Collect got = {{}, 0};
  PSUBEnumeratePolyUVNodes(mesh, map, p, CollectVisit, 8, &got);
  PSUBDispToLocal(mesh);
  return got.out;
}

struct PsubQuads {
  Mesh *mesh;
  VMap *uv;
  Polygon *a, *b, *c;
  PsubQuads() {
    UndoSysClear();
    mesh = MeshCreate();
    PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
    uv = VMapFindPublic(mesh, kTxuv, "uv", 1);
    a = Quad(psub, 0, 0);
    b = Quad(psub, 3, 1);
    std::vector<Vertex *> shared = {a->vertices[1], a->vertices[2]};
    double p0[3] = {2, 0, 0}, p1[3] = {2, 1, 0};
    Vertex *q[4] = {shared[0], MeshNewVertex(mesh, p0), MeshNewVertex(mesh, p1), shared[1]};
    c = MeshNewPolygon(mesh, psub, 4, q, 0);
    const float cuv[4][2] = {{1, 0}, {2, 0}, {2, 1}, {1, 1}};
    for (int k = 0; k < 4; k++)
      {
      float t[2] = {(float)(kScale * cuv[k][0]), (float)(kScale * cuv[k][1])};
      VMapPSet(uv, c->vertices[k], c, t);
    }
    MakeMultiresolution(mesh);
    // A and C take the field (B none), written as object-space offsets.
    PSUBDispToObject(mesh);
    for (Polygon *p : {a, c}) {
      Collect set = {{}, 1};
      PSUBEnumeratePolyUVNodes(mesh, uv, p, CollectVisit, 8, &set);
    }
    PSUBDispToLocal(mesh);
  }
  // A unit quad at x0 with the scaled (x, y) texture; B (ownUV) takes the texture of a quad at 0.
  Polygon *Quad(PolyType *type, double x0, int ownUV) {
    const double corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    Vertex *v[4];
    for (int k = 0; k < 4; k++) {
      double p[3] = {x0 + corner[k][0], corner[k][1], 0};
      v[k] = MeshNewVertex(mesh, p);
    }
    Polygon *p = MeshNewPolygon(mesh, type, 4, v, 0);
    for (int k = 0; k < 4; k++) {
      float t[2] = {(float)(kScale * (corner[k][0] + (ownUV ? 0 : x0))), (float)(kScale * corner[k][1])};
      VMapPSet(uv, v[k], p, t);
    }
    return p;
  }
  ~PsubQuads() {
    UndoSysClear();
    MeshDestroy(mesh);
  }
  std::vector<NodeValue> Read(VMap *map, Polygon *p) { return ReadNodes(mesh, map, p); }
  // B's implicit corners placed at the points of A's disc where A's texture is (0.25 + 0.5 s,
  // 0.25 + 0.5 t) for B's own texture (s, t), shifted by (du, dv).
  void PlaceB(VMap *implicit, double du, double dv) {
    float c[4][2];
    for (int k = 0; k < 4; k++)
      memcpy(c[k], VMapEval(implicit, a->vertices[k], a), sizeof c[k]);
    for (int k = 0; k < 4; k++) {
      const float *own = VMapEval(uv, b->vertices[k], b);
      double s = 0.25 + 0.5 * own[0] / kScale, t = 0.25 + 0.5 * own[1] / kScale;
      float at[2];
      for (int i = 0; i < 2; i++)
        at[i] = (float)(c[0][i] + s * (c[1][i] - c[0][i]) + t * (c[3][i] - c[0][i]) +
                        (i ? dv : du));
      VMapPSet(implicit, b->vertices[k], b, at);
    }
  }
};

void ExpectSame(const std::vector<NodeValue> &got, const std::vector<NodeValue> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(got[i].disp[c], want[i].disp[c], 1e-5) << i;
}

TEST(DisplaceStore, NodesFollowTheirImplicitUVsIntoTheStoredDiscs) {
  PsubQuads g;
  std::vector<NodeValue> a0 = g.Read(g.uv, g.a), c0 = g.Read(g.uv, g.c);
  ASSERT_FALSE(a0.empty());
  for (const NodeValue &n : a0) {
    std::array<float, 3> f = Field(n.uv[0], n.uv[1]);
    for (int c = 0; c < 3; c++)
      ASSERT_NEAR(n.disp[c], f[c], 1e-6);
  }
  PolEdit *e = PolEditCreate();
  PolEditSetMesh(e, g.mesh, g.mesh);
  DisplaceMesh *store = PolEditStoreDisplaceNodes(e);
  ASSERT_NE(store, nullptr);
  VMap *implicit = VMapFindPublic(g.mesh, kTxuv, "_displace_implicit_uvmap", 0);
  ASSERT_NE(implicit, nullptr);
  // As if an edit had carried B's corners into the middle of A's disc.
  g.PlaceB(implicit, 0, 0);
  PolEditRestoreDisplaceNodes(e, 0);
  ExpectSame(g.Read(g.uv, g.a), a0);
  ExpectSame(g.Read(g.uv, g.c), c0);
  std::vector<NodeValue> b = g.Read(g.uv, g.b);
  ASSERT_FALSE(b.empty());
  for (const NodeValue &n : b) {
    std::array<float, 3> f = Field(kScale * 0.25 + 0.5 * n.uv[0], kScale * 0.25 + 0.5 * n.uv[1]);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(n.disp[c], f[c], 1e-5) << n.uv[0] << " " << n.uv[1];
    EXPECT_TRUE(PSUBGetNodeMark(n.node) & 0x1000);
  }
  PolEditDestroy(e);
}

TEST(DisplaceStore, BothHalvesOfASlicedQuadTakeWhatTheyCovered) {
  // One displacement layer, and two (the second a copy, so every layer must follow the cut).
  for (int32_t layers = 1; layers <= 2; layers++) {
    PsubQuads g;
    if (layers == 2) {
      int32_t copy = -1;
      ASSERT_EQ(PSUBDispDuplicateLayer(g.mesh, 0, &copy), 0);
      ASSERT_EQ(copy, 1);
      PSUBDispLoadFromLayer(g.mesh, 0);
    }
    std::vector<NodeValue> c0 = g.Read(g.uv, g.c);
    PolEdit *e = PolEditCreate();
    PolEditSetMesh(e, g.mesh, g.mesh);
    ASSERT_NE(PolEditStoreDisplaceNodes(e), nullptr);
    const char *maps[2][2] = {{"_displace_implicit_uvmap", nullptr},
                              {"_displace_implicit_uvmap 0\n", "_displace_implicit_uvmap 1\n"}};
    for (const char *name : maps[layers - 1]) {
      if (name) {
        EXPECT_NE(VMapFindPublic(g.mesh, kTxuv, name, 0), nullptr) << name;
      }
    }
    // Cut A's corner at the origin off (a triangle and a pentagon, their nodes off the stored
    // grid's lines); the slice carries the implicit and the texture values.
    PolySlice *slice = SliceCreate();
    SliceStart(slice, g.mesh, g.mesh, g.a, 1);
    Vector from = {0.6, -0.1, 0}, to = {-0.1, 0.6, 0};
    SliceKnifeByLine(slice, &from, &to);
    ASSERT_EQ(SliceDone(slice), 1u);
    SliceDestroy(slice);
    MeshChangeEvent(g.mesh, 0x3);
    PSUBUpdateTopology(g.mesh);
    PolEditRestoreDisplaceNodes(e, 0);
    std::vector<Polygon *> halves;
    for (Polygon *p : LivePolygons(g.mesh))
      if (p != g.b && p != g.c)
        halves.push_back(p);
    ASSERT_EQ(halves.size(), 2u);
    for (int32_t layer = layers - 1; layer >= 0; layer--) {
      if (layers > 1)
        PSUBDispLoadFromLayer(g.mesh, layer);
      for (Polygon *p : halves) {
        std::vector<NodeValue> nodes = g.Read(g.uv, p);
        ASSERT_FALSE(nodes.empty());
        for (const NodeValue &n : nodes) {
          std::array<float, 3> f = Field(n.uv[0], n.uv[1]);
          for (int c = 0; c < 3; c++)
            EXPECT_NEAR(n.disp[c], f[c], 1e-5)
                << layer << ": " << n.uv[0] / kScale << " " << n.uv[1] / kScale;
        }
      }
      ExpectSame(g.Read(g.uv, g.c), c0);
    }
    PolEditDestroy(e);
  }
}

TEST(DisplaceStore, UndoGivesTheOtherLayersTheirContentsBack) {
  PsubQuads g;
  int32_t copy = -1;
  ASSERT_EQ(PSUBDispDuplicateLayer(g.mesh, 0, &copy), 0);
  PSUBDispLoadFromLayer(g.mesh, 0);
  PolEdit *e = PolEditCreate();
  PolEditSetMesh(e, g.mesh, g.mesh);
  {
    MeshUndoBlock block;
    ASSERT_NE(PolEditStoreDisplaceNodes(e), nullptr);
    // B moves into A's disc in both layers' maps: both layers give B the field.
    for (const char *name : {"_displace_implicit_uvmap 0\n", "_displace_implicit_uvmap 1\n"}) {
      VMap *implicit = VMapFindPublic(g.mesh, kTxuv, name, 0);
      ASSERT_NE(implicit, nullptr);
      g.PlaceB(implicit, 0, 0);
    }
    PolEditRestoreDisplaceNodes(e, 0);
  }
  auto bMoved = [&]() {
    PSUBDispLoadFromLayer(g.mesh, 1);
    std::vector<NodeValue> b = g.Read(g.uv, g.b);
    PSUBDispLoadFromLayer(g.mesh, 0);
    int moved = 0;
    for (const NodeValue &n : b)
      moved += n.disp[2] != 0;
    return moved;
  };
  EXPECT_GT(bMoved(), 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(bMoved(), 0);
  PolEditDestroy(e);
}

TEST(DisplaceStore, AnUndisplacedCurrentLayerGetsAnEmptyStoreAndStaysEmpty) {
  PsubQuads g;
  std::vector<NodeValue> a0 = g.Read(g.uv, g.a);
  int32_t copy = -1;
  ASSERT_EQ(PSUBDispDuplicateLayer(g.mesh, 0, &copy), 0);
  ASSERT_EQ(PSUBDispClearLayer(g.mesh, 0), 0);
  ASSERT_EQ(PSUBDispSaveToLayer(g.mesh, 0), 0);
  PolEdit *e = PolEditCreate();
  PolEditSetMesh(e, g.mesh, g.mesh);
  EXPECT_NE(PolEditStoreDisplaceNodes(e), nullptr);
  PolEditRestoreDisplaceNodes(e, 0);
  // Loading layer 1 saves the live nodes (the current layer's) into layer 0 first.
  PSUBDispLoadFromLayer(g.mesh, 1);
  ExpectSame(g.Read(g.uv, g.a), a0);
  PSUBDispLoadFromLayer(g.mesh, 0);
  for (const NodeValue &n : g.Read(g.uv, g.a))
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(n.disp[c], 0.0f);
  PolEditDestroy(e);
}

TEST(DisplaceStore, NodesOutsideEveryDiscKeepTheirDisplacement) {
  // v beyond the unit square around the discs, u past the last record, u before the first.
  const double shifts[][2] = {{0, 5}, {7, 0}, {-3, 0}};
  for (const auto &shift : shifts) {
    PsubQuads g;
    DisplaceMesh *store = DisplaceStoreNodes(g.mesh, 0);
    ASSERT_NE(store, nullptr);
    VMap *implicit = VMapFindPublic(g.mesh, kTxuv, "implicit", 1);
    DisplaceWriteToUVMap(store, implicit);
    g.PlaceB(implicit, shift[0], shift[1]);
    DisplaceRestoreNodes(store, 0, implicit);
    std::vector<NodeValue> b = g.Read(g.uv, g.b);
    ASSERT_FALSE(b.empty());
    for (const NodeValue &n : b) {
      for (int c = 0; c < 3; c++)
        EXPECT_EQ(n.disp[c], 0.0f) << shift[0] << " " << shift[1];
      EXPECT_FALSE(PSUBGetNodeMark(n.node) & 0x1000);
    }
    DisplaceMeshDestory(store);
  }
}

TEST(DisplaceStore, UntouchedNeighboursGetTheirNodesBack) {
  PsubQuads g;
  std::vector<NodeValue> a0 = g.Read(g.uv, g.a), c0 = g.Read(g.uv, g.c);
  DisplaceMesh *store = DisplaceStoreNodes(g.mesh, 0);
  ASSERT_NE(store, nullptr);
  VMap *implicit = VMapFindPublic(g.mesh, kTxuv, "implicit", 1);
  DisplaceWriteToUVMap(store, implicit);
  g.PlaceB(implicit, 0, 0);
  PSUBResetDispPositions(g.mesh, 0);
  MeshMarkPolygon(g.c, 0x1);
  DisplaceRestoreNodes(store, 0x1, implicit);
  // A lies around C's points without the mark: put back; C resampled; B is not around C.
  ExpectSame(g.Read(g.uv, g.a), a0);
  ExpectSame(g.Read(g.uv, g.c), c0);
  for (const NodeValue &n : g.Read(g.uv, g.b))
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(n.disp[c], 0.0f);
  DisplaceMeshDestory(store);
  // Nothing displaced, or not multiresolution: no store.
  Mesh *plain = QuadGrid(2);
  EXPECT_EQ(DisplaceStoreNodes(plain, 0), nullptr);
  MeshDestroy(plain);
  PSUBResetDispPositions(g.mesh, 0);
  PSUBClearDisp(g.mesh, 0);
  EXPECT_EQ(DisplaceStoreNodes(g.mesh, 0), nullptr);
  DisplaceMeshDestory(nullptr);
}

// A displaced pentagon stored, then deleted, so that no polygon left has five corners: a quad
// whose implicit corners all sit where the pentagon's most displaced node sat in its disc takes,
// at every node, that node's displacement.
TEST(DisplaceStore, ARecordLargerThanEveryPolygonLeftStillResamples) {
  UndoSysClear();
  Mesh *mesh = MeshCreate();
  PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  VMap *uv = VMapFindPublic(mesh, kTxuv, "uv", 1);
  const double house[5][2] = {{0, 0}, {1, 0}, {1, 1}, {0.5, 1.5}, {0, 1}};
  Vertex *v[5];
  for (int k = 0; k < 5; k++) {
    double p[3] = {house[k][0], house[k][1], 0};
    v[k] = MeshNewVertex(mesh, p);
  }
  Polygon *pent = MeshNewPolygon(mesh, psub, 5, v, 0);
  for (int k = 0; k < 5; k++) {
    float t[2] = {(float)(kScale * house[k][0]), (float)(kScale * house[k][1])};
    VMapPSet(uv, v[k], pent, t);
  }
  Vertex *q[4];
  for (int k = 0; k < 4; k++) {
    double p[3] = {3.0 + (k == 1 || k == 2), (double)(k >= 2), 0};
    q[k] = MeshNewVertex(mesh, p);
  }
  Polygon *quad = MeshNewPolygon(mesh, psub, 4, q, 0);
  MakeMultiresolution(mesh);
  PSUBDispToObject(mesh);
  Collect set = {{}, 1};
  PSUBEnumeratePolyUVNodes(mesh, uv, pent, CollectVisit, 8, &set);
  PSUBDispToLocal(mesh);
  VMap *implicit = VMapFindPublic(mesh, kTxuv, "implicit", 1);
  // The displacements before the store, the disc places after it (the node lists' order).
  std::vector<NodeValue> before = ReadNodes(mesh, uv, pent);
  DisplaceMesh *store = DisplaceStoreNodes(mesh, 0);
  ASSERT_NE(store, nullptr);
  DisplaceWriteToUVMap(store, implicit);
  std::vector<NodeValue> disc = ReadNodes(mesh, implicit, pent);
  ASSERT_EQ(disc.size(), before.size());
  std::array<float, 3> want = {0, 0, 0};
  float corner[2] = {0, 0};
  for (size_t i = 0; i < before.size(); i++)
    if (fabsf(before[i].disp[2]) > fabsf(want[2])) {
      memcpy(want.data(), before[i].disp, sizeof(float[3]));
      memcpy(corner, disc[i].uv, sizeof corner);
    }
  ASSERT_GT(fabsf(want[2]), 0.05f);
  MeshFreePolygon(mesh, pent);
  MeshChangeEvent(mesh, 0x3);
  PSUBUpdateTopology(mesh);
  for (int k = 0; k < 4; k++)
    VMapPSet(implicit, q[k], quad, corner);
  PSUBResetDispPositions(mesh, 0);
  DisplaceRestoreNodes(store, 0, implicit);
  std::vector<NodeValue> nodes = ReadNodes(mesh, implicit, quad);
  ASSERT_FALSE(nodes.empty());
  for (const NodeValue &n : nodes) {
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(n.disp[c], want[c], 1e-5);
    EXPECT_TRUE(PSUBGetNodeMark(n.node) & 0x1000);
  }
  DisplaceMeshDestory(store);
  UndoSysClear();
  MeshDestroy(mesh);
}

TEST(DisplaceStore, SpinQuadPairsRoundTripAndOddListsAreRefused) {
  PsubQuads g;
  std::vector<NodeValue> a0 = g.Read(g.uv, g.a), c0 = g.Read(g.uv, g.c);
  Ord one, pair;
  OrdInit(&one);
  OrdInit(&pair);
  OrdAppend(&one, g.a);
  OrdAppend(&pair, g.a);
  OrdAppend(&pair, g.c);
  EXPECT_EQ(DisplaceStoreSpinQuad(g.mesh, &one), nullptr);
  OrdAppend(&one, g.c);
  OrdAppend(&one, g.b);
  EXPECT_EQ(DisplaceStoreSpinQuad(g.mesh, &one), nullptr);
  PolEdit *e = PolEditCreate();
  PolEditSetMesh(e, g.mesh, g.mesh);
  DisplaceMesh *store = PolEditStoreDisplaceSpinQuad(e, &pair);
  ASSERT_NE(store, nullptr);
  VMap *implicit = VMapFindPublic(g.mesh, kTxuv, "_displace_implicit_uvmap", 0);
  ASSERT_NE(implicit, nullptr);
  // The ends of the shared edge sit at one place of the pair's disc from both polygons.
  for (int k = 1; k <= 2; k++) {
    const float *fromA = VMapEval(implicit, g.a->vertices[k], g.a);
    const float *fromC = VMapEval(implicit, g.a->vertices[k], g.c);
    EXPECT_EQ(fromA[0], fromC[0]);
    EXPECT_EQ(fromA[1], fromC[1]);
  }
  PolEditRestoreDisplaceNodes(e, 0);
  ExpectSame(g.Read(g.uv, g.a), a0);
  ExpectSame(g.Read(g.uv, g.c), c0);
  PolEditDestroy(e);
  OrdFree(&one);
  OrdFree(&pair);
}

void CountEntry(Polygon *, PSUBDispTable *, void *data) { ++*(int *)data; }

TEST(DisplaceStore, AContextHoldsOneFamilyOfStoresAtATime) {
  // While tables wait for their restore, node and spin-quad stores are refused and a node
  // restore leaves the tables alone (each restore reads every entry as its own kind); the
  // tables' restore then hands on their entries.  The other way round the same.
  for (int tablesFirst = 0; tablesFirst < 2; tablesFirst++) {
    PsubQuads g;
    std::vector<NodeValue> a0 = g.Read(g.uv, g.a), c0 = g.Read(g.uv, g.c);
    Ord pair;
    OrdInit(&pair);
    OrdAppend(&pair, g.a);
    OrdAppend(&pair, g.c);
    PolEdit *e = PolEditCreate();
    PolEditSetMesh(e, g.mesh, g.mesh);
    int entries = 0;
    if (tablesFirst) {
      ASSERT_NE(PolEditStoreDisplaceTable(e, 0), nullptr);
      EXPECT_EQ(PolEditStoreDisplaceNodes(e), nullptr);
      EXPECT_EQ(PolEditStoreDisplaceSpinQuad(e, &pair), nullptr);
      PolEditRestoreDisplaceNodes(e, 0);
      PolEditRestoreDisplaceTable(e, 0, CountEntry, &entries);
      EXPECT_EQ(entries, 3);  // one for each multiresolution polygon
    } else {
      ASSERT_NE(PolEditStoreDisplaceNodes(e), nullptr);
      EXPECT_EQ(PolEditStoreDisplaceTable(e, 0), nullptr);
      PolEditRestoreDisplaceTable(e, 0, CountEntry, &entries);
      EXPECT_EQ(entries, 0);
      PolEditRestoreDisplaceNodes(e, 0);
    }
    ExpectSame(g.Read(g.uv, g.a), a0);
    ExpectSame(g.Read(g.uv, g.c), c0);
    // Emptied by its own restore, the list takes the other family.
    if (tablesFirst) {
      ASSERT_NE(PolEditStoreDisplaceNodes(e), nullptr);
      PolEditRestoreDisplaceNodes(e, 0);
    } else {
      ASSERT_NE(PolEditStoreDisplaceTable(e, 0), nullptr);
      PolEditRestoreDisplaceTable(e, 0, NULL, NULL);
    }
    ExpectSame(g.Read(g.uv, g.a), a0);
    PolEditDestroy(e);
    OrdFree(&pair);
  }
}

TEST(DisplaceStore, AContextDestroyedBeforeItsRestoreFreesWhatItStored) {
  // Node stores, and tables (LeakSanitizer sees either left behind); stroke merging ends.
  for (int family = 0; family < 2; family++) {
    PsubQuads g;
    PolEdit *e = PolEditCreate();
    PolEditSetMesh(e, g.mesh, g.mesh);
    if (family == 0) {
      ASSERT_NE(PolEditStoreDisplaceNodes(e), nullptr);
      EXPECT_NE(PSUBStrokeMergeMark(), 0);
    } else {
      ASSERT_NE(PolEditStoreDisplaceTable(e, 0), nullptr);
    }
    PolEditDestroy(e);
    EXPECT_EQ(PSUBStrokeMergeMark(), 0);
  }
}

}  // namespace
