// Displacement layers of multiresolution meshes: unique names, new and
// duplicate layers, property edits, install, compact copies, save and
// load, remove, clear, apply and merge, each undone and redone through the
// undo system; the shown surface (every layer at its weight) is the
// invariant that merging and undo must keep.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../../mesh/meshint.h"
#include "../../ptch/ptchint.h"
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/undo.h>
#include <talmor/tpipe.h>

#include "faultinject.h"
#include "meshtest.h"
#include "osdoracle.h"

namespace {

// The node's edit record, a displacement record converted, else a new one.
PSUBEditRec *EditRecOf(PSUBNode *x) {
  // The bit and a non-null owner must both hold before converting: with a record on the node its
  // owner word points at that record, and the word it held before has moved into the record's own
  // owner field.
  if ((x->state & PSUBN_DISP) && x->owner)
    return PSUBNodeDispToEdit(x);
  return PSUBNodeEditRec(x, 1);
}

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

PolyType *Psub() { return PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B')); }

// A flat n x n grid of multiresolution quads (a triangle more with tri set) at the level, undo history cleared around it.
struct Grid {
  // Owned by the grid and destroyed with it, so no layer, node or polygon pointer taken from it
  // may outlive the Grid object.
  Mesh *mesh = nullptr;
  // Taken once at the end of construction. A test that changes the current level or forces a
  // rebuild asks PSUBGeometry for it again before it reads nodes.
  PSUBChannel *ch = nullptr;
  // Quads row by row, then the triangle if there is one, so polys.back() is the triangle on a grid
  // built with tri set.
  std::vector<Polygon *> polys;
  // The default gives 9 points and 4 quads at level 2. The default surface is bumpy; flat puts the
  // grid points at height 0, for tests that need refined points to stay in the plane.
  explicit Grid(int n = 2, int level = 2, bool tri = false, bool flat = false) {
    // Steps left by an earlier test would otherwise be within reach of Undo() in this one, and
    // they belong to a mesh that is gone.
    UndoSysClear();
    mesh = MeshCreate();
    std::vector<Vertex *> pts;
    for (int i = 0; i <= n; i++)
      for (int j = 0; j <= n; j++) {
        // Point i * (n + 1) + j lies at x = j, y = i. The height cycles through five steps of 0.1:
        // i = 1, j = 2 gives 13 % 5 = 3, so 0.3.
        double p[3] = {(double)j, (double)i, flat ? 0.0 : 0.1 * ((i * 7 + j * 3) % 5)};
        pts.push_back(MeshNewVertex(mesh, p));
      }
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        // Counterclockwise seen from above: with n = 2 the first cell takes points 0, 1, 4, 3. A
        // reversed order would turn the normal, and with it the node frames the displacements are
        // expressed in.
        Vertex *v[4] = {pts[i * (n + 1) + j], pts[i * (n + 1) + j + 1], pts[(i + 1) * (n + 1) + j + 1],
                        pts[(i + 1) * (n + 1) + j]};
        polys.push_back(MeshNewPolygon(mesh, Psub(), 4, v, 0));
      }
    if (tri) {
      double p[3] = {-1.0, 0.5, 0.2};
      // Joins the ends of the left column to a new point outside the grid. With n = 2 these are
      // points 0 and 6, with point 3 between them, so the triangle shares two vertices with the
      // quads but no edge.
      Vertex *v[3] = {pts[0], pts[(n + 1) * n], MeshNewVertex(mesh, p)};
      polys.push_back(MeshNewPolygon(mesh, Psub(), 3, v, 0));
    }
    MeshChangeEvent(mesh, 0x3);
    PSUBSetMultiReso(mesh, 1);
    PSUBSetLevel(mesh, level);
    PSUBSetCurrentLevel(mesh, level);
    PSUBUpdateTopology(mesh);
    // Fetched last, once the level is set and the topology is built, since node count and node
    // addresses depend on both.
    ch = PSUBGeometry(mesh);
  }
  ~Grid() {
    // History goes before the mesh: undo steps concern its layers and nodes, and a layer taken out
    // by an edit comes back as the same object on undo, so the steps must be released while the
    // mesh still exists.
    UndoSysClear();
    MeshDestroy(mesh);
  }
  PSUBData *state() { return ch->state; }
  uint32_t nodes() { return ch->nodes.count; }
  PSUBDispLayer *layer(int i) { return PSUBDispLayerByIndex(mesh, i); }
  // Fills layer i's array with a reproducible field scaled by s (vectors in node frames).
  void fill(int i, float s, unsigned seed) {
    // Writes straight into the layer's array and leaves the node records alone. A test that wants
    // the vectors live on the nodes must call PSUBDispLoadFromLayer afterwards. A missing layer
    // ends the fill through the assertion, leaving nothing changed.
    PSUBDispLayer *l = layer(i);
    ASSERT_NE(l, nullptr);
    PSUBDispLayerResize(l, (int32_t)nodes());
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    // Nodes 0, 3, 6 and so on get a zero vector and draw no random number, so each field mixes
    // displaced and undisplaced nodes. The same seed and node count give the same field again.
    for (uint32_t k = 0; k < nodes(); k++)
      for (int c = 0; c < 3; c++)
        l->disp[k][c] = (k % 3 == 0) ? 0.0f : s * u(g);
  }
  std::vector<float> shown() {
    // Flat list of x, y, z per node in index order, so component i of a mismatch belongs to node i
    // / 3. Two results can be compared as long as the channel was not rebuilt between them.
    std::vector<float> out;
    for (uint32_t k = 0; k < nodes(); k++) {
      float p[3];
      PSUBNodeLayeredPos(ch, PSUB_NODE(ch, k), 1, p);
      out.insert(out.end(), p, p + 3);
    }
    return out;
  }
};

void ExpectNear(const std::vector<float> &a, const std::vector<float> &b, double tol) {
  // The sizes must agree before the loop indexes both lists. A failed assertion leaves this helper
  // but not the calling test, which runs on with the failure recorded.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++)
    ASSERT_NEAR(a[i], b[i], tol) << "component " << i;
}

// The default name may be null, and building a std::string from a null pointer is undefined, hence
// the test before the conversion.
std::string Base() { return MeshDefaultMultiresoLayer() ? MeshDefaultMultiresoLayer() : ""; }

// Answers 1 when a step was undone. The loops that run the history to its end rely on another
// value coming back once nothing is left.
int32_t Undo() { return UndoSysUndo(0); }
int32_t Redo() { return UndoSysRedo(0); }

// The candidate is the default name with the current layer count, then a bracketed counter from 1
// while the name is taken. Two layers named "X" and "Y" give number 2 at once; with "Base 2" and
// "Base 2 (1)" both taken, the answer is "Base 2 (2)".
TEST(PsubLayers, UniqueNamesSkipTakenCandidates) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{Base() + " 2", Base() + " 2 (1)"}, Base() + " 2 (2)"},
      {{"X", "Y"}, Base() + " 2"},
      {{"X", "Y", Base() + " 3"}, Base() + " 3 (1)"},
  };
  for (const Case &c : cases) {
    Grid g;
    // Turning multiresolution on has already made layer 0, so the first name is a rename and the
    // loop below adds layers from the second name on.
    ASSERT_EQ(PSUBDispLayerSetName(g.mesh, g.layer(0), c.names[0].c_str()), 0);
    for (size_t i = 1; i < c.names.size(); i++)
      ASSERT_EQ(PSUBDispNewLayer(g.mesh, c.names[i].c_str(), nullptr), 0);
    DString s;
    DStringInit(&s);
    EXPECT_EQ(PSUBDispGetUniqueName(g.mesh, &s), 0);
    EXPECT_EQ(std::string(DStringString(&s)), c.want);
    DStringFree(&s);
  }
  // The literal 0x80000000 is unsigned; the cast turns it into the negative int32_t that these
  // calls return when they refuse.
  EXPECT_EQ(PSUBDispGetUniqueName(nullptr, nullptr), (int32_t)0x80000000);
}

TEST(PsubLayers, NewLayerBecomesCurrentAndUndoRestoresTheIndex) {
  Grid g;
  // The value is one the call cannot produce, so a call that forgets to write the index is
  // noticed.
  int32_t idx = -5;
  ASSERT_EQ(PSUBDispNewLayer(g.mesh, "sculpt", &idx), 0);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(PSUBDispCurrentIndex(g.mesh), 1);
  PSUBDispLayer *l = PSUBDispCurrentLayer(g.mesh);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->name, "sculpt");
  EXPECT_EQ(l->opacity, 1.0);
  EXPECT_EQ(l->enable, 1);
  EXPECT_EQ(PSUBDispLayerByName(g.mesh, "sculpt"), l);
  EXPECT_EQ(PSUBDispLayerIndex(g.mesh, l), 1);

  idx = -5;
  // A taken name is refused, yet the index is still written: it names the layer that already has
  // the name, here 1, and the layer count stays at 2.
  EXPECT_EQ(PSUBDispNewLayer(g.mesh, "sculpt", &idx), (int32_t)0x80000000);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(PSUBDispNumLayer(g.mesh), 2);

  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(PSUBDispNumLayer(g.mesh), 1);
  EXPECT_EQ(PSUBDispCurrentIndex(g.mesh), 0);
  ASSERT_EQ(Redo(), 1);
  EXPECT_EQ(PSUBDispNumLayer(g.mesh), 2);
  // Redo brings back the same object and not a copy, so the pointer taken before the undo is valid
  // again. Code that caches layer pointers across undo and redo depends on this.
  EXPECT_EQ(PSUBDispCurrentLayer(g.mesh), l);

  // An index outside the list: lookups answer nothing, the current index reads 0.
  g.state()->currentLayer = 9;
  // With two layers, 9 is past the end. The current index then reads 0 although there is no
  // current layer, so a caller that needs the layer must test the pointer and not the index.
  EXPECT_EQ(PSUBDispCurrentLayer(g.mesh), nullptr);
  EXPECT_EQ(PSUBDispCurrentIndex(g.mesh), 0);
  EXPECT_EQ(PSUBDispLayerByIndex(g.mesh, -1), nullptr);
  EXPECT_EQ(PSUBDispLayerByIndex(g.mesh, 2), nullptr);
  // Merging folds into the current layer, so without a valid one it refuses and leaves both layers
  // in place.
  EXPECT_EQ(PSUBDispMergeLayers(g.mesh), (int32_t)0x80000000);
  EXPECT_EQ(PSUBDispNumLayer(g.mesh), 2);
}

TEST(PsubLayers, PropertyEditsToggleAndEqualOpacityRecordsNothing) {
  Grid g;
  PSUBDispLayer *l = g.layer(0);
  ASSERT_EQ(PSUBDispLayerSetName(g.mesh, l, "detail"), 0);
  ASSERT_EQ(PSUBDispLayerSetOpacity(g.mesh, l, 0.25), 0);
  ASSERT_EQ(PSUBDispLayerSetEnable(g.mesh, l, 0), 0);
  EXPECT_STREQ(l->name, "detail");
  EXPECT_EQ(l->opacity, 0.25);
  EXPECT_EQ(l->enable, 0);
  // The check for a taken name does not exempt the layer itself, so setting the name it already
  // has counts as a duplicate and is refused.
  EXPECT_EQ(PSUBDispLayerSetName(g.mesh, l, "detail"), (int32_t)0x80000000);
  ASSERT_EQ(PSUBDispLayerSetOpacity(g.mesh, l, 0.25), 0); // no action: the next undo is the enable
  // Three recorded edits come back newest first: enable, then opacity, then name. Had the repeated
  // 0.25 been recorded, this undo would leave enable at 0.
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(l->enable, 1);
  EXPECT_EQ(l->opacity, 0.25);
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(l->opacity, 1.0);
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(std::string(l->name), Base() + " 0");
  // After three undos redo starts again from the oldest edit, the rename.
  ASSERT_EQ(Redo(), 1);
  EXPECT_STREQ(l->name, "detail");
}

TEST(PsubLayers, DuplicateCopiesUnderAUniqueNameAndRefusesBadIndices) {
  Grid g;
  g.fill(0, 0.1f, 3);
  PSUBDispLayerSetOpacity(g.mesh, g.layer(0), 0.5);
  int32_t out = -1;
  // With one layer in the list index 1 is just past the end. A refused copy leaves the output
  // index untouched, unlike a refused new layer, which reports the layer it collided with.
  for (int32_t bad : {-1, 1, 100})
    EXPECT_EQ(PSUBDispDuplicateLayer(g.mesh, bad, &out), (int32_t)0x80000000) << bad;
  EXPECT_EQ(out, -1);
  ASSERT_EQ(PSUBDispDuplicateLayer(g.mesh, 0, &out), 0);
  ASSERT_EQ(out, 1);
  PSUBDispLayer *a = g.layer(0), *b = g.layer(1);
  EXPECT_EQ(std::string(b->name), Base() + " 1");
  EXPECT_EQ(b->opacity, 0.5);
  // Must hold before the comparison below, which reads a->count vectors from both arrays.
  ASSERT_EQ(b->count, a->count);
  EXPECT_EQ(memcmp(a->disp, b->disp, sizeof(float[3]) * (size_t)a->count), 0);
  // Unlike a new layer, a duplicate does not become the current one.
  EXPECT_EQ(PSUBDispCurrentIndex(g.mesh), 0);
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(PSUBDispNumLayer(g.mesh), 1);
}

// Three layers pull index 7 down to 2 and -1 up to 0. An empty list has no valid index to clamp
// to, so 4 is stored as it came, and lookups of the current layer must cope with that.
TEST(PsubLayers, InstallClampsTheCurrentIndex) {
  struct Case {
    int32_t index, count, want;
  } cases[] = {{7, 3, 2}, {-1, 3, 0}, {1, 3, 1}, {4, 0, 4}};
  for (const Case &c : cases) {
    Grid g;
    std::vector<PSUBDispLayer *> ls;
    for (int i = 0; i < c.count; i++) {
      // The layers go over to the mesh on installation; the test does not release them afterwards,
      // and doing so would free them twice.
      PSUBDispLayer *l = (PSUBDispLayer *)StdAlloc(sizeof *l);
      l->name = StringCopy(("L" + std::to_string(i)).c_str());
      l->opacity = 1.0, l->enable = 1;
      ls.push_back(l);
    }
    ASSERT_EQ(PSUBDispInstallLayers(g.mesh, ls.data(), c.count, c.index), 0);
    EXPECT_EQ(g.state()->currentLayer, c.want) << c.index;
    EXPECT_EQ(PSUBDispNumLayer(g.mesh), c.count);
  }
}

TEST(PsubLayers, CompactCopyKeepsNonZeroVectorsAndRestoresAnyLength) {
  PSUBDispLayer *l = (PSUBDispLayer *)StdAlloc(sizeof *l);
  PSUBDispLayerResize(l, 5);
  l->disp[1][0] = 2.0f;
  // NaN is unequal to zero, so it counts as a value to store. A copy that dropped it would turn a
  // broken vector into a clean zero on restore.
  l->disp[3][2] = NAN;
  PSUBDispCompactLayer *c = PSUBDispCreateCompactLayer(l);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->count, 5);
  // Of five vectors those at 1 and 3 have a non-zero component, so two entries are stored, each
  // with its index, while count keeps the full length of 5 for the restore.
  ASSERT_EQ(c->stored, 2);
  EXPECT_EQ(c->entries[0].index, 1);
  EXPECT_EQ(c->entries[1].index, 3);
  // The target is empty, shorter, equal and longer than the copy. In each case the restore must
  // resize it to 5 and zero the vectors that have no entry, or the 7.0 written here would show
  // through.
  for (int32_t len : {0, 2, 5, 9}) {
    PSUBDispLayer *m = (PSUBDispLayer *)StdAlloc(sizeof *m);
    if (len) {
      PSUBDispLayerResize(m, len);
      for (int32_t i = 0; i < len; i++)
        m->disp[i][1] = 7.0f;
    }
    ASSERT_EQ(PSUBDispRestoreCompactLayer(m, c), 0);
    ASSERT_EQ(m->count, 5) << len;
    for (int i = 0; i < 5; i++)
      for (int k = 0; k < 3; k++)
        if ((i == 1 && k == 0))
          EXPECT_EQ(m->disp[i][k], 2.0f);
        else if (i == 3 && k == 2)
          EXPECT_TRUE(isnan(m->disp[i][k]));
        else
          EXPECT_EQ(m->disp[i][k], 0.0f) << len << " " << i << " " << k;
    PSUBDispLayerRelease(m);
  }
  PSUBDispFreeCompactLayer(c);
  PSUBDispLayerRelease(l);
}

// Three layers: the current one with live displacement d1, one at opacity 0.5 with d2, one disabled with d3.
void ThreeLayers(Grid &g) {
  // Each new layer becomes current, so after these two calls layer 2 is current. Loading layer 0
  // switches back and puts its vectors on the nodes; layers 1 and 2 are filled after that switch.
  // The shown offset of a node is then d1 + 0.5 * d2, with d3 contributing nothing.
  ASSERT_EQ(PSUBDispNewLayer(g.mesh, "two", nullptr), 0);
  ASSERT_EQ(PSUBDispNewLayer(g.mesh, "three", nullptr), 0);
  g.fill(0, 0.2f, 1);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  g.fill(1, 0.3f, 2);
  g.fill(2, 0.4f, 3);
  ASSERT_EQ(PSUBDispLayerSetOpacity(g.mesh, g.layer(1), 0.5), 0);
  ASSERT_EQ(PSUBDispLayerSetEnable(g.mesh, g.layer(2), 0), 0);
}

TEST(PsubLayers, MergeKeepsTheShownSurfaceAndUndoGivesBackEveryLayer) {
  Grid g;
  ThreeLayers(g);
  std::vector<float> before = g.shown();
  PSUBDispLayer *ls[3] = {g.layer(0), g.layer(1), g.layer(2)};
  {
    // The block has a scope of its own so that it closes before Undo() runs, and the whole merge
    // goes back in a single step.
    MeshUndoBlock b;
    ASSERT_EQ(PSUBDispMergeLayers(g.mesh), 0);
  }
  ASSERT_EQ(PSUBDispNumLayer(g.mesh), 1);
  EXPECT_EQ(PSUBDispCurrentIndex(g.mesh), 0);
  // The current layer survives as the same object and takes in the others at their weight. Its
  // opacity must be 1 afterwards, or the baked sum would be scaled a second time.
  EXPECT_EQ(g.layer(0), ls[0]);
  EXPECT_EQ(g.layer(0)->opacity, 1.0);
  ExpectNear(g.shown(), before, 1e-5);

  ASSERT_EQ(Undo(), 1);
  ASSERT_EQ(PSUBDispNumLayer(g.mesh), 3);
  // The first layer keeps its default name, which is not compared; the null entry skips it.
  const char *names[3] = {nullptr, "two", "three"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(g.layer(i), ls[i]);
    if (names[i]) {
      EXPECT_STREQ(g.layer(i)->name, names[i]);
    }
  }
  EXPECT_EQ(g.layer(1)->opacity, 0.5);
  EXPECT_EQ(g.layer(2)->enable, 0);
  EXPECT_EQ(PSUBDispCurrentIndex(g.mesh), 0);
  ExpectNear(g.shown(), before, 1e-5);
  ASSERT_EQ(Redo(), 1);
  EXPECT_EQ(PSUBDispNumLayer(g.mesh), 1);
  ExpectNear(g.shown(), before, 1e-5);
}

// Removing the current layer 2 steps down to 1; removing a layer below the current one shifts 2 to
// 1 so that the same layer stays current; removing one above changes nothing. With 1 current and
// removed, index 1 remains and now means the former layer 2.
TEST(PsubLayers, RemovalFollowsTheCurrentIndex) {
  struct Case {
    int32_t current, removed, wantCurrent;
  } cases[] = {{2, 2, 1}, {2, 0, 1}, {0, 2, 0}, {1, 1, 1}};
  for (const Case &c : cases) {
    Grid g;
    ThreeLayers(g);
    ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, c.current), 0);
    PSUBDispLayer *cur = g.layer(c.current), *gone = g.layer(c.removed);
    // Taken after the switch of the current layer, because this is the state that undoing the
    // removal must return to.
    std::vector<float> shownBefore = g.shown();
    ASSERT_EQ(PSUBDispRemoveLayer(g.mesh, c.removed), 0);
    EXPECT_EQ(PSUBDispNumLayer(g.mesh), 2);
    EXPECT_EQ(g.state()->currentLayer, c.wantCurrent) << c.current << " " << c.removed;
    if (c.current != c.removed) {
      EXPECT_EQ(PSUBDispCurrentLayer(g.mesh), cur);
    }
    ASSERT_EQ(Undo(), 1);
    EXPECT_EQ(g.layer(c.removed), gone);
    EXPECT_EQ(g.state()->currentLayer, c.current);
    ExpectNear(g.shown(), shownBefore, 1e-5);
  }
  Grid one;
  // A mesh with multiresolution keeps at least one layer, so the last one cannot be removed.
  EXPECT_EQ(PSUBDispRemoveLayer(one.mesh, 0), (int32_t)0x80000000);
  EXPECT_EQ(PSUBDispRemoveLayer(one.mesh, 3), (int32_t)0x80000000);
}

TEST(PsubLayers, ApplyBakesOpacityAndUndoRecoversEvenFromZero) {
  for (double opacity : {0.5, 0.0}) {
    Grid g;
    ThreeLayers(g);
    PSUBDispLayer *l = g.layer(1);
    // The array holds float[3] vectors back to back, so 3 * count floats from the first component
    // cover the whole layer. The copy is needed because applying overwrites the array in place.
    std::vector<float> orig(&l->disp[0][0], &l->disp[0][0] + 3 * l->count);
    if (opacity != 0.5) {
      ASSERT_EQ(PSUBDispLayerSetOpacity(g.mesh, l, opacity), 0);
    }
    // Multiplies the vectors by the opacity and resets it to 1, so the layer shows the same as
    // before. At opacity 0 this wipes the array: undo has to bring back saved vectors, as dividing
    // by the opacity could not recover them.
    ASSERT_EQ(PSUBDispApplyLayer(g.mesh, 1), 0);
    EXPECT_EQ(l->opacity, 1.0);
    for (size_t i = 0; i < orig.size(); i++)
      ASSERT_FLOAT_EQ((&l->disp[0][0])[i], (float)(orig[i] * opacity));
    ASSERT_EQ(Undo(), 1);
    EXPECT_EQ(l->opacity, opacity);
    // Exact equality here, against the rounding tolerance allowed above: undo must return the
    // stored bits and not a recomputed value.
    for (size_t i = 0; i < orig.size(); i++)
      ASSERT_EQ((&l->disp[0][0])[i], orig[i]) << opacity;
  }
  Grid g;
  EXPECT_EQ(PSUBDispApplyLayer(g.mesh, 5), (int32_t)0x80000000);
}

TEST(PsubLayers, ClearZeroesAnotherLayerAndDropsEveryLiveRecord) {
  Grid g;
  ThreeLayers(g);
  // Layer 2 is not current, so its data sits in its array and clearing it does not concern the
  // node records. The second half clears layer 0, whose vectors are live on the nodes.
  PSUBDispLayer *l = g.layer(2);
  std::vector<float> orig(&l->disp[0][0], &l->disp[0][0] + 3 * l->count);
  ASSERT_EQ(PSUBDispClearLayer(g.mesh, 2), 0);
  for (int32_t i = 0; i < l->count; i++)
    ASSERT_TRUE(l->disp[i][0] == 0 && l->disp[i][1] == 0 && l->disp[i][2] == 0);
  ASSERT_EQ(Undo(), 1);
  ASSERT_EQ(std::vector<float>(&l->disp[0][0], &l->disp[0][0] + 3 * l->count), orig);

  // The current layer: in an open block the node records go, a snapshot brings them back.
  auto records = [&] {
    int n = 0;
    for (uint32_t k = 0; k < g.nodes(); k++)
      n += (PSUB_NODE(g.ch, k)->state & PSUBN_DISP) != 0;
    return n;
  };
  int had = records();
  // Without live records at the start, the counts of zero below would prove nothing.
  ASSERT_GT(had, 0);
  {
    MeshUndoBlock b;
    ASSERT_EQ(PSUBDispClearLayer(g.mesh, 0), 0);
  }
  EXPECT_EQ(records(), 0);
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(records(), had);
  ASSERT_EQ(Redo(), 1);
  EXPECT_EQ(records(), 0);
  // A second undo after the redo shows that the snapshot is still usable after one round trip.
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(records(), had);
  EXPECT_EQ(PSUBDispClearLayer(g.mesh, -1), (int32_t)0x80000000);
}

// Every layer's name, opacity, enable and the current index, with the shown surface.
struct Snapshot {
  std::vector<std::string> names;
  std::vector<double> opacity;
  std::vector<int> enable;
  int current;
  std::vector<float> shown;
};

// The current index is read from the state and not through PSUBDispCurrentIndex, which answers 0
// for an index outside the list and would hide a wrong value.
Snapshot Take(Grid &g) {
  Snapshot s;
  for (int i = 0; i < PSUBDispNumLayer(g.mesh); i++) {
    s.names.push_back(g.layer(i)->name);
    s.opacity.push_back(g.layer(i)->opacity);
    s.enable.push_back(g.layer(i)->enable);
  }
  s.current = g.state()->currentLayer;
  s.shown = g.shown();
  return s;
}

void ExpectSame(const Snapshot &a, const Snapshot &b) {
  // Names, opacities and switches are stored values and must match exactly; the surface is
  // recomputed from node frames, so it gets a tolerance.
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.opacity, b.opacity);
  EXPECT_EQ(a.enable, b.enable);
  EXPECT_EQ(a.current, b.current);
  ExpectNear(a.shown, b.shown, 1e-5);
}

TEST(PsubLayers, RandomEditSequencesUndoAndRedoExactly) {
  for (unsigned seed = 1; seed <= 16; seed++) {
    Grid g;
    ThreeLayers(g);
    // Drops the steps that ThreeLayers recorded. Otherwise the undo loop below would run past the
    // state held in first and end at the bare grid.
    UndoSysClear();
    Snapshot first = Take(g);
    // The generator's output is fixed by the standard, and it is used with plain remainders and no
    // library distribution, so a failing seed gives the same edits on any platform.
    std::mt19937 rng(seed);
    int blocks = 0;
    for (int step = 0; step < 14; step++) {
      int n = PSUBDispNumLayer(g.mesh);
      // n is at least 1, since the last layer cannot be removed and a merge leaves one, so the
      // remainder never divides by zero.
      int i = (int)(rng() % (unsigned)n);
      // Lives until the end of the loop body, so whatever one step records forms one undo unit.
      // Edits that are refused, such as removing the last layer, still pass through here.
      MeshUndoBlock b;
      switch (rng() % 10) {
      case 0: PSUBDispNewLayer(g.mesh, ("n" + std::to_string(step)).c_str(), nullptr); break;
      case 1: PSUBDispDuplicateLayer(g.mesh, i, nullptr); break;
      case 2: PSUBDispLayerSetName(g.mesh, g.layer(i), ("r" + std::to_string(step)).c_str()); break;
      case 3: PSUBDispLayerSetOpacity(g.mesh, g.layer(i), (rng() % 5) * 0.25); break;
      case 4: PSUBDispLayerSetEnable(g.mesh, g.layer(i), (int)(rng() % 2)); break;
      case 5: PSUBDispClearLayer(g.mesh, i); break;
      case 6: PSUBDispRemoveLayer(g.mesh, i); break;
      case 7: PSUBDispApplyLayer(g.mesh, i); break;
      case 8: PSUBDispMergeLayers(g.mesh); break;
      // A second way to remove, aimed at layer 0, so removals come up in two draws of ten and the
      // list also shrinks from the front.
      default: PSUBDispRemoveLayer(g.mesh, 0); break;
      }
      blocks++;
    }
    Snapshot last = Take(g);
    while (Undo() == 1)
      blocks--;
    // Counts down from 14, so at least as many undos as blocks must have succeeded. A history that
    // stopped early would leave a positive rest.
    ASSERT_LE(blocks, 0);
    SCOPED_TRACE(seed);
    ExpectSame(Take(g), first);
    while (Redo() == 1) {
    }
    ExpectSame(Take(g), last);
  }
}

TEST(PsubLayers, UndoRecordsOutliveInstallAndMultiresolutionOff) {
  Grid g;
  ThreeLayers(g);
  PSUBDispLayerSetName(g.mesh, g.layer(1), "renamed");
  PSUBDispClearLayer(g.mesh, 2);
  PSUBDispRemoveLayer(g.mesh, 1);
  PSUBDispLayer *fresh = (PSUBDispLayer *)StdAlloc(sizeof *fresh);
  fresh->name = StringCopy("fresh");
  fresh->opacity = 1.0, fresh->enable = 1;
  // Replaces the layers that the three recorded edits concern while those steps are still in the
  // history. Multiresolution is then switched off too, so undo and redo run against a mesh that no
  // longer looks as it did when they were recorded.
  ASSERT_EQ(PSUBDispInstallLayers(g.mesh, &fresh, 1, 0), 0);
  PSUBSetMultiReso(g.mesh, 0);
  while (Undo() == 1) {
  }
  while (Redo() == 1) {
  }
  while (Undo() == 1) {
  }
  SUCCEED(); // the sanitizers judge: no use after free, no leak
}

TEST(PsubTables, GridSizeFollowsTheLevel) {
  // The size is 2^(level - 1) + 1 per side of a corner grid: level 1 gives 2, level 3 gives 4 + 1
  // = 5, level 8 gives 128 + 1 = 129.
  struct Case {
    int level, size;
  } cases[] = {{1, 2}, {3, 5}, {8, 129}};
  for (const Case &c : cases) {
    Grid g(1, c.level);
    // The last argument chooses the arrays: bit 1 the displacements, bit 2 the base points, bit 4
    // the nodes, so 7 asks for the three together. With no bit set no table is made, and arrays
    // that were not asked for stay null.
    PSUBDispTable *t = PSUBDispTableCreate(g.mesh, g.polys[0], 7);
    ASSERT_NE(t, nullptr) << c.level;
    EXPECT_EQ(t->gridSize, c.size);
    EXPECT_EQ(t->cornerCount, 4);
    EXPECT_EQ(t->level, c.level);
    // Every cell of a uniformly refined quad holds a node; corner grids meet at the centre.
    int cells = c.size * c.size;
    for (int k = 0; k < 4; k++)
      for (int i = 0; i < cells; i++)
        ASSERT_NE(t->corners[k].nodes[i], nullptr) << c.level << " " << k << " " << i;
    for (int k = 1; k < 4; k++)
      EXPECT_EQ(t->corners[k].nodes[cells - 1], t->corners[0].nodes[cells - 1]);
    // Corner k's last column (edge midpoint to centre) is corner k + 1's last row.
    int m = c.size - 1;
    // With size 5, entry 4 + 5y of one corner equals entry y + 20 of the next; at y = 4 both are
    // entry 24, the centre. The remainder closes the ring from corner 3 back to corner 0.
    for (int k = 0; k < 4; k++)
      for (int y = 0; y < c.size; y++)
        EXPECT_EQ(t->corners[k].nodes[m + y * c.size], t->corners[(k + 1) % 4].nodes[y + m * c.size]) << k << " " << y;
    PSUBDispTableDestroy(t);
  }
  Grid g;
  EXPECT_EQ(PSUBDispTableCreate(g.mesh, g.polys[0], 0), nullptr);
  EXPECT_EQ(PSUBDispTableCreate(g.mesh, nullptr, 1), nullptr);
  PSUBDispTable *b = PSUBDispTableCreate(g.mesh, g.polys[0], 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->corners[0].disp, nullptr);
  EXPECT_EQ(b->corners[0].nodes, nullptr);
  EXPECT_NE(b->corners[0].base, nullptr);
  PSUBDispTableDestroy(b);
}

// Gives the conversion the signature the allocation harness calls. The result is dropped; the test
// judges by flag 0x40 and by the surface.
void ToObject(void *mesh) { PSUBDispToObject((Mesh *)mesh); }

// Memory running out part way through the conversion to object space: the surface shown
// stays, in edit mode, and the way back gives the displacements back.
TEST(PsubTables, AConversionCutShortKeepsTheSurfaceAndGoesBack) {
  Grid g(2, 2, true);
  g.fill(0, 0.2f, 9);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  std::vector<float> before = g.shown();
  // Each round allows one allocation more. The loop has no upper limit of its own and ends at the
  // first run in which no failure was injected, or as soon as a check has failed.
  for (int64_t allowed = 0;; allowed++) {
    SCOPED_TRACE(testing::Message() << allowed << " allocations allowed");
    FaultRun run = RunWithAllocationBudget(ToObject, g.mesh, allowed);
    EXPECT_EQ(run.code, run.counts.injected ? KXe_OUTOFMEMORY : 0);
    EXPECT_TRUE(g.state()->flags & 0x40);
    ExpectNear(g.shown(), before, 1e-5);
    // Converting back restores the starting state as well as being tested, so the next round
    // begins from the same displacements.
    EXPECT_EQ(PSUBDispToLocal(g.mesh), 0);
    EXPECT_FALSE(g.state()->flags & 0x40);
    ExpectNear(g.shown(), before, 1e-5);
    if (!run.counts.injected || HasFailure())
      break;
  }
}

TEST(PsubTables, PasteInObjectSpaceGivesBackTheSurface) {
  Grid g(2, 2, true);
  g.fill(0, 0.2f, 9);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  std::vector<float> before = g.shown();
  std::vector<PSUBDispTable *> ts;
  // Tables are taken while the displacements still sit in the node records; the conversion below
  // moves what is shown into the edit offsets, which are then wiped.
  for (Polygon *p : g.polys)
    ts.push_back(PSUBDispTableCreate(g.mesh, p, 1));
  EXPECT_EQ(PSUBDispToObject(g.mesh), 1);
  EXPECT_TRUE(g.state()->flags & 0x40);
  // Wipe every offset, then paste them back from the tables.
  for (uint32_t k = 0; k < g.nodes(); k++)
    if (PSUBEditRec *e = PSUBNodeEditRec(PSUB_NODE(g.ch, k), 0))
      memset(e->editOffset, 0, sizeof e->editOffset);
  for (size_t i = 0; i < g.polys.size(); i++)
    PSUBDispTablePaste(g.mesh, g.polys[i], ts[i]);
  // A triangle's table on a quad: nothing changes.
  PSUBEditRec *probe = PSUBNodeEditRec(g.ch->nodes.count ? PSUB_NODE(g.ch, 0) : nullptr, 0);
  // Node 0 stands for the quad: its offset is saved before the mismatched paste and compared bit
  // for bit after it. The table has three corners and the quad four, so the paste must refuse it.
  float keep[3] = {0, 0, 0};
  if (probe)
    memcpy(keep, probe->editOffset, sizeof keep);
  PSUBDispTablePaste(g.mesh, g.polys[0], ts.back());
  if (probe) {
    EXPECT_EQ(memcmp(keep, probe->editOffset, sizeof keep), 0);
  }
  EXPECT_EQ(PSUBDispToLocal(g.mesh), 0);
  EXPECT_FALSE(g.state()->flags & 0x40);
  ExpectNear(g.shown(), before, 1e-5);
  for (PSUBDispTable *t : ts)
    PSUBDispTableDestroy(t);
}

TEST(PsubTables, TranslationMovesBasesOnlyAndListsFindTheFirstName) {
  Grid g;
  g.fill(0, 0.2f, 4);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  PSUBDispTable *t = PSUBDispTableCreate(g.mesh, g.polys[0], 3);
  ASSERT_NE(t, nullptr);
  // The copy has arrays of its own, so moving it leaves t as the reference for the comparison. The
  // name is not copied, and the test later gives u a separate string.
  PSUBDispTable *u = PSUBDispTableDuplicate(t);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->name, nullptr);
  TVXfrm x;
  TVXfrmIdentity(&x);
  x.translation.x = 1.5, x.translation.y = -2, x.translation.z = 0.25;
  x.flags = TVXFRM_TRANSLATE;
  // Displacements are directions and do not change under a translation, while base points move
  // with it: a base x of 0.5 becomes 2.0.
  PSUBDispTableTransform(u, &x);
  int cells = t->gridSize * t->gridSize;
  for (int k = 0; k < 4; k++)
    for (int i = 0; i < cells; i++) {
      for (int c = 0; c < 3; c++)
        EXPECT_NEAR(u->corners[k].disp[i][c], t->corners[k].disp[i][c], 1e-5);
      EXPECT_FLOAT_EQ(u->corners[k].base[i][0], t->corners[k].base[i][0] + 1.5f);
      EXPECT_FLOAT_EQ(u->corners[k].base[i][1], t->corners[k].base[i][1] - 2.0f);
      EXPECT_FLOAT_EQ(u->corners[k].base[i][2], t->corners[k].base[i][2] + 0.25f);
    }
  u->name = StringCopy(t->name);
  PSUBDispTable *w = PSUBDispTableCreate(g.mesh, g.polys[1], 1);
  PSUBDispTableAppend(t, u);
  PSUBDispTableAppend(t, w);
  // The search starts at the table it is given and follows the list from there, so the same name
  // finds t from t but u from u.
  EXPECT_EQ(PSUBDispTableFindByName(t, t->name), t);
  EXPECT_EQ(PSUBDispTableFindByName(u, t->name), u);
  EXPECT_EQ(PSUBDispTableFindByName(t, "absent"), nullptr);
  EXPECT_EQ(PSUBDispTableFindByName(nullptr, "absent"), nullptr);
  // By now u and w hang on the list that starts at t, and this one call disposes of the three.
  // Destroying them separately would free them twice.
  PSUBDispTableDestroy(t);
}

TEST(PsubLayers, CopyMeshCarriesRecordsLayersAndTheCurrentIndex) {
  Grid src;
  ThreeLayers(src);
  ASSERT_EQ(PSUBDispLoadFromLayer(src.mesh, 1), 0);
  Grid dst;
  // Multiresolution is off on the target, so what is compared below has come from the copy. The
  // copy sets it up again, which is why the channel is fetched anew afterwards.
  PSUBSetMultiReso(dst.mesh, 0);
  PSUBCopyMesh(dst.mesh, src.mesh);
  dst.ch = PSUBGeometry(dst.mesh);
  ASSERT_EQ(dst.nodes(), src.nodes());
  int records = 0;
  for (uint32_t k = 0; k < src.nodes(); k++) {
    PSUBNode *a = PSUB_NODE(src.ch, k), *b = PSUB_NODE(dst.ch, k);
    ASSERT_EQ(a->state & PSUBN_DISP, b->state & PSUBN_DISP) << k;
    if (a->state & PSUBN_DISP) {
      records++;
      EXPECT_EQ(memcmp(((PSUBDispRec *)a->owner)->disp, ((PSUBDispRec *)b->owner)->disp, sizeof(float[3])), 0);
    }
  }
  EXPECT_GT(records, 0);
  ASSERT_EQ(PSUBDispNumLayer(dst.mesh), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(dst.layer(i)->name, src.layer(i)->name);
    EXPECT_EQ(dst.layer(i)->opacity, src.layer(i)->opacity);
    EXPECT_EQ(dst.layer(i)->enable, src.layer(i)->enable);
    ASSERT_EQ(dst.layer(i)->count, src.layer(i)->count);
    // Equal content but separate objects: each mesh releases its own layers, so a shared one would
    // be freed twice.
    EXPECT_NE(dst.layer(i), src.layer(i));
  }
  EXPECT_EQ(dst.state()->currentLayer, 1);
  ExpectNear(dst.shown(), src.shown(), 1e-5);

  // Nine quads against four: the topologies do not match, so the copy must leave the target's
  // layer list as it was.
  Grid other(3, 2);
  int before = PSUBDispNumLayer(other.mesh);
  PSUBCopyMesh(other.mesh, src.mesh);
  EXPECT_EQ(PSUBDispNumLayer(other.mesh), before);
}

// Asking for an edit record converts a displacement record in place: one
// record on the node, its owner word and vector kept, and dropping it gives
// the node back as it was.
TEST(PsubSculptEdit, EditRecordConvertsADisplacementRecord) {
  Grid g(1, 2);
  struct Case {
    bool disp;
    float v[3];
  } cases[] = {{false, {0, 0, 0}}, {true, {0.25f, -1.5f, 3.0f}}};
  uint32_t k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disp);
    // Each case takes a node of its own, so the second does not start from what the first left
    // behind.
    PSUBNode *x = PSUB_NODE(g.ch, k++);
    ASSERT_FALSE(x->state & PSUBN_DISP);
    void *owner = x->owner;
    if (c.disp)
      memcpy(PSUBNodeDispRec(x, 1)->disp, c.v, sizeof c.v);
    PSUBEditRec *e = PSUBNodeEditRec(x, 1);
    ASSERT_NE(e, nullptr);
    // The record takes the node's owner word for itself and keeps the previous word in its own
    // owner field. Dropping the record puts that word back, so losing it would cut the node off
    // from its owner.
    EXPECT_EQ((void *)e, x->owner);
    EXPECT_EQ(e->owner, owner);
    // An edit record carries both bits. Code that tests for a displacement record therefore meets
    // edit records too, and has to test the edit bit to tell them apart.
    EXPECT_EQ(x->state & (PSUBN_EDIT | PSUBN_DISP), PSUBN_EDIT | PSUBN_DISP);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(e->disp[i], c.v[i]);
      EXPECT_EQ(e->editOffset[i], 0.0f);
    }
    EXPECT_EQ(PSUBNodeEditRec(x, 1), e);
    float t[3], b[3], n[3];
    // The frame is computed while the owner word points at a record, so the lookup has to go
    // through the record to the original owner. The result itself is not compared.
    PSUBNodeFrame(g.ch, x, 0, t, b, n);
    PSUBNodeDropRec(x);
    EXPECT_EQ(x->owner, owner);
    EXPECT_FALSE(x->state & PSUBN_DISP);
  }
}

TEST(PsubSculptEdit, LinearStrokeHalvesOnEdgesAndQuartersOnCentres) {
  Grid g(2, 4);
  PSUBSetCurrentLevel(g.mesh, 2);
  PSUBUpdateTopology(g.mesh);
  g.ch = PSUBGeometry(g.mesh);
  ASSERT_EQ(g.state()->currentLevel, 2);
  PSUBEditEnd(g.mesh); // no edit open: nothing
  EXPECT_FALSE(g.state()->flags & 0x40);
  ASSERT_EQ(PSUBEditBegin(g.mesh), 1);
  // Edits do not nest: a second begin is refused and leaves the open one running.
  EXPECT_EQ(PSUBEditBegin(g.mesh), 0);
  // The cage vertex at (1, 1) carries the offset.
  PSUBData *D = g.state();
  // Base positions are looked up by the node's own index field and not by the loop counter.
  auto base = [&](PSUBNode *x) { return D->basePositions[x->index]; };
  PSUBNode *v = nullptr;
  for (uint32_t k = 0; k < g.nodes(); k++) {
    PSUBNode *x = PSUB_NODE(g.ch, k);
    if ((x->state & PSUBN_LEVEL) == 0 && fabs(base(x)[0] - 1) < 1e-6 && fabs(base(x)[1] - 1) < 1e-6)
      v = x;
  }
  ASSERT_NE(v, nullptr);
  const float o[3] = {0.1f, -0.2f, 0.4f};
  memcpy(PSUBNodeEditRec(v, 1)->editOffset, o, sizeof o);
  PSUBEditStroke(g.mesh, 0, 0);
  int halves = 0, quarters = 0;
  for (uint32_t k = 0; k < g.nodes(); k++) {
    PSUBNode *x = PSUB_NODE(g.ch, k);
    // Nodes made by the first pass below the current level carry that level in their state.
    if ((x->state & PSUBN_LEVEL) != 2)
      continue;
    // At current level 2 the coarse nodes are 0.25 apart, so the first finer ones lie 0.125 away.
    // A node on an edge averages the offset with a zero neighbour and gets half; one in a face
    // averages four corners and gets a quarter. For the x offset 0.1 that is 0.05 and 0.025.
    double dx = fabs(base(x)[0] - base(v)[0]), dy = fabs(base(x)[1] - base(v)[1]);
    double want = -1;
    if ((fabs(dx - 0.125) < 1e-3 && dy < 1e-3) || (fabs(dy - 0.125) < 1e-3 && dx < 1e-3))
      want = 0.5, halves++;
    else if (fabs(dx - 0.125) < 1e-3 && fabs(dy - 0.125) < 1e-3)
      want = 0.25, quarters++;
    if (want < 0)
      continue;
    // Asked for with 0, so a missing record is reported as null and not created by the test
    // itself.
    PSUBEditRec *e = PSUBNodeEditRec(x, 0);
    ASSERT_NE(e, nullptr);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(e->editOffset[c], o[c] * want, 1e-6);
  }
  // An interior grid vertex has four edges and four faces around it. The counts make sure the
  // position test above matched each of them and did not pass for lack of nodes.
  EXPECT_EQ(halves, 4);
  EXPECT_EQ(quarters, 4);
  // Clearing during the edit leaves no record of either kind.
  PSUBClearDisp(g.mesh, 0);
  for (uint32_t k = 0; k < g.nodes(); k++)
    ASSERT_FALSE(PSUB_NODE(g.ch, k)->state & PSUBN_DISP) << k;
  PSUBEditEnd(g.mesh);
  EXPECT_FALSE(g.state()->flags & 0x40);
}

TEST(PsubSculptEdit, ResetPutsNodesOnTheirBase) {
  Grid g;
  g.fill(0, 0.2f, 5);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  // A mark set by hand. The reset below moves nodes whose state has the bits of its mask, so node
  // 1 goes to its base and the unmarked node 2 stays; a mask of 0 applies to the whole mesh.
  PSUB_NODE(g.ch, 1)->state |= 0x1000;
  float keep[3];
  memcpy(keep, PSUB_NODE(g.ch, 2)->pos, sizeof keep);
  PSUBResetDispPositions(g.mesh, 0x1000);
  EXPECT_EQ(memcmp(PSUB_NODE(g.ch, 1)->pos, g.state()->basePositions[PSUB_NODE(g.ch, 1)->index], sizeof keep), 0);
  EXPECT_EQ(memcmp(PSUB_NODE(g.ch, 2)->pos, keep, sizeof keep), 0);
  PSUBResetDispPositions(g.mesh, 0);
  for (uint32_t k = 0; k < g.nodes(); k++)
    ASSERT_EQ(memcmp(PSUB_NODE(g.ch, k)->pos, g.state()->basePositions[PSUB_NODE(g.ch, k)->index], sizeof keep), 0);
}

TEST(PsubSculptEdit, RepeatedStrokesBakeIntoRecords) {
  Grid g(3, 4);
  PSUBSetCurrentLevel(g.mesh, 2);
  PSUBUpdateTopology(g.mesh);
  g.ch = PSUBGeometry(g.mesh);
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(PSUBEditBegin(g.mesh), 1);
    for (uint32_t k = 0; k < 16 && k < g.nodes(); k++)
      EditRecOf(PSUB_NODE(g.ch, k))->editOffset[2] = 0.01f;
    // The last argument alternates 0, 1, 0, so linear and smooth strokes are baked on top of each
    // other. From the second round on, edited nodes already carry displacement records, which
    // EditRecOf converts.
    PSUBEditStroke(g.mesh, 0, round & 1);
    PSUBEditEnd(g.mesh);
  }
  int records = 0;
  for (uint32_t k = 0; k < g.nodes(); k++)
    records += (PSUB_NODE(g.ch, k)->state & PSUBN_DISP) != 0;
  // At most 16 nodes were edited by hand, so more records than that means the strokes carried the
  // offsets on to further nodes.
  EXPECT_GT(records, 16);
}

// Appends without looking for duplicates, so a node handed over twice shows up twice in the list
// and the uniqueness check can find it.
int32_t Collect(void *user, PSUBChannel *, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *, float *,
                float) {
  ((std::vector<PSUBNode *> *)user)->push_back(n);
  return 0;
}

// Each node's record kind and vector.
std::vector<float> Records(Grid &g) {
  // Four floats per node: a presence mark, then the vector. The mark keeps a record with a zero
  // vector distinct from no record at all.
  std::vector<float> out;
  for (uint32_t k = 0; k < g.nodes(); k++) {
    PSUBNode *x = PSUB_NODE(g.ch, k);
    bool has = (x->state & PSUBN_DISP) && x->owner;
    out.push_back(has ? 1.0f : 0.0f);
    for (int c = 0; c < 3; c++)
      out.push_back(has ? ((PSUBDispRec *)x->owner)->disp[c] : 0.0f);
  }
  return out;
}

TEST(PsubPolyUndo, PolygonActionRestoresItsNodesAndSkipsARebuiltChannel) {
  Grid g;
  g.fill(0, 0.2f, 11);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  std::vector<PSUBNode *> nodes;
  uint32_t visits = 0;
  PSUBEnumeratePolyNodes(g.mesh, g.polys[0], 0, Collect, 9, &visits, &nodes, 0);
  ASSERT_GT(nodes.size(), 9u);
  EXPECT_GE(visits, nodes.size());
  std::vector<PSUBNode *> sorted = nodes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a node visited twice";

  std::vector<float> before = Records(g);
  {
    MeshUndoBlock b;
    // The action captures the polygon's state as it is now, so it has to come before the changes
    // inside the block.
    PSUBPolyAddUndoAction(g.mesh, g.polys[0], 0);
    for (size_t i = 0; i < nodes.size(); i++) {
      // Covers the three ways a record can differ on undo: every third node loses the one it has,
      // others have theirs changed, and nodes without one gain it.
      PSUBNode *x = nodes[i];
      if (i % 3 == 0 && (x->state & PSUBN_DISP))
        PSUBNodeDropRec(x);
      else if (PSUBDispRec *d = PSUBNodeDispRec(x, 1))
        d->disp[0] += 1.0f;
    }
  }
  std::vector<float> after = Records(g);
  ASSERT_NE(after, before);
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(Records(g), before);
  ASSERT_EQ(Redo(), 1);
  EXPECT_EQ(Records(g), after);

  // Taken before a full rebuild, undone after it: nothing changes.
  {
    MeshUndoBlock b;
    PSUBPolyAddUndoAction(g.mesh, g.polys[0], 0);
  }
  // Clearing flag 0x1 before the update forces a full rebuild. The nodes captured by the action
  // above are then no longer the polygon's nodes.
  g.ch->flags &= (uint8_t)~0x1;
  PSUBChannelUpdate(g.ch, 0x3);
  g.ch = PSUBGeometry(g.mesh);
  std::vector<float> rebuilt = Records(g);
  // The step still counts as undone although it changes nothing, so a skipped step does not block
  // older history.
  ASSERT_EQ(Undo(), 1);
  EXPECT_EQ(Records(g), rebuilt);
}

// A mesh undo context as the mesh runs one: undo walks the steps from the
// last to the first with direction 1, redo from the first with direction 0,
// and the steps are freed with the record's state at the end.
struct UndoContext {
  MeshUndoRecord rec;
  // The record has no constructor of its own that would clear it; the step list must start out
  // empty for the count and the final walk to be right.
  UndoContext() { memset(&rec, 0, sizeof rec); }
  ~UndoContext() {
    for (uint32_t i = 0; i < rec.steps.count; i++) {
      MeshUndoStep *s = (MeshUndoStep *)rec.steps.elements[i];
      // The free callback may be null. It releases the step's data; the step itself is released
      // separately afterwards, and the list last.
      if (s->free)
        s->free(s->data, rec.state);
      FreeHeap(s, sizeof *s);
    }
    OrdFree(&rec.steps);
  }
  uint32_t steps() { return rec.steps.count; }
  void undo() {
    // Tests before it decrements, so three steps run as 2, 1, 0 and an empty list makes no pass,
    // where a plain unsigned countdown would wrap.
    for (uint32_t i = rec.steps.count; i-- > 0;) {
      MeshUndoStep *s = (MeshUndoStep *)rec.steps.elements[i];
      s->apply(s->data, 1, &rec);
    }
  }
  void redo() {
    for (uint32_t i = 0; i < rec.steps.count; i++) {
      MeshUndoStep *s = (MeshUndoStep *)rec.steps.elements[i];
      s->apply(s->data, 0, &rec);
    }
  }
};

void ExpectRecordsNear(const std::vector<float> &a, const std::vector<float> &b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i += 4) {
    // Presence must match exactly whatever the tolerance, because i advances by four and a[i] is
    // the mark written by Records.
    ASSERT_EQ(a[i], b[i]) << "record presence of node " << i / 4;
    for (int c = 1; c < 4; c++)
      ASSERT_NEAR(a[i + c], b[i + c], tol) << "node " << i / 4;
  }
}

// The slots record nothing for another type, a mesh without
// multiresolution, or a polygon that carries no displacements.
TEST(PsubPolyUndo, SlotsRecordNothingWithoutMultiresolutionDisplacements) {
  Grid g(1, 2);
  Polygon *P = g.polys[0];
  // A copy on the stack in the role of the saved polygon. It shares the original's pointers and is
  // never destroyed as a polygon, and its link leads back to P.
  Polygon S = *P;
  S.hdr.link = P;
  UndoContext u;
  ASSERT_NE(Psub()->undoSave, nullptr);
  // The slots are stored under a general function type, so they are cast to their real signatures
  // before the call. The two differ: saving takes the saved copy and the target polygon, restoring
  // a single polygon.
  auto save = (int32_t(*)(Polygon *, void *, Polygon *, Mesh *, MeshUndoRecord *))Psub()->undoSave;
  auto restore = (int32_t(*)(Polygon *, void *, Mesh *, MeshUndoRecord *))Psub()->undoRestore;
  // No displacement anywhere: nothing to record.
  EXPECT_EQ(save(&S, nullptr, P, g.mesh, &u.rec), 0);
  PSUBPolyRecOf(g.ch, P)->flags &= (uint16_t)~0x2;
  // Node 0 now has a record while the polygon's flag 0x2 is off. The flag decides whether the slot
  // acts, so the record must survive the call.
  PSUBNodeDispRec(PSUB_NODE(g.ch, 0), 1)->disp[0] = 1.0f;
  EXPECT_EQ(restore(P, nullptr, g.mesh, &u.rec), 0) << "the record lacks flag 0x2";
  EXPECT_TRUE(PSUB_NODE(g.ch, 0)->state & PSUBN_DISP) << "stripped without flag 0x2";
  Polygon other = S;
  other.type = PolyTypeCodeLookup(POLYTYPE_FACE_CODE);
  EXPECT_EQ(save(&other, nullptr, P, g.mesh, &u.rec), 0);
  PSUBSetMultiReso(g.mesh, 0);
  EXPECT_EQ(save(&S, nullptr, P, g.mesh, &u.rec), 0);
  // One count covers the four calls above, which share this context.
  EXPECT_EQ(u.steps(), 0u);
}

// Outside an edit the first slot captures the polygon's records in object
// axes and its undo gives them back node by node, dropping records made
// since; the second slot strips the records and its undo gives them back.
// Either taken before a full rebuild and undone after it changes nothing.
TEST(PsubPolyUndo, SlotsOutsideAnEditRestoreEveryNodeAndSkipARebuild) {
  for (int strip = 0; strip < 2; strip++) {
    SCOPED_TRACE(strip ? "second slot" : "first slot");
    Grid g(1, 3);
    g.fill(0, 0.3f, 5);
    ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
    Polygon *P = g.polys[0];
    Polygon S = *P;
    S.hdr.link = P;
    // Set by hand because the slots look at this flag before they look at any node.
    PSUBPolyRecOf(g.ch, P)->flags |= 0x2;
    std::vector<float> before = Records(g);
    UndoContext u;
    if (strip) {
      ASSERT_EQ(((int32_t(*)(Polygon *, void *, Mesh *, MeshUndoRecord *))Psub()->undoRestore)(P, nullptr, g.mesh,
                                                                                               &u.rec), 1);
      for (uint32_t k = 0; k < g.nodes(); k++)
        ASSERT_FALSE(PSUB_NODE(g.ch, k)->state & PSUBN_DISP) << "node " << k << " kept its record";
    } else {
      ASSERT_EQ(((int32_t(*)(Polygon *, void *, Polygon *, Mesh *, MeshUndoRecord *))Psub()->undoSave)(
                    &S, nullptr, P, g.mesh, &u.rec), 1);
      // Records change, vanish and appear after the capture.
      for (uint32_t k = 0; k < g.nodes(); k++) {
        // Node 1, 5, 9 and so on lose their record; the others have theirs changed, or get a new
        // one where there was none, which undo must then remove.
        PSUBNode *x = PSUB_NODE(g.ch, k);
        if (k % 4 == 1)
          PSUBNodeDropRec(x);
        else
          PSUBNodeDispRec(x, 1)->disp[2] += 0.5f;
      }
    }
    ASSERT_EQ(u.steps(), 1u);
    u.redo(); // redo leaves the polygon as the change left it
    u.undo();
    // The vectors go through object axes and back, so they return with rounding error. The macro
    // is needed because an assertion inside the helper would end the helper alone.
    ASSERT_NO_FATAL_FAILURE(ExpectRecordsNear(Records(g), before, 1e-5));
    EXPECT_TRUE(PSUBPolyRecOf(g.ch, P)->flags & 0x2);

    UndoContext late;
    // Set again so that the second capture records a step, whatever the round before left in the
    // flag.
    PSUBPolyRecOf(g.ch, P)->flags |= 0x2;
    if (strip)
      ((int32_t(*)(Polygon *, void *, Mesh *, MeshUndoRecord *))Psub()->undoRestore)(P, nullptr, g.mesh, &late.rec);
    else
      PSUBPolyUndoUnedited(g.ch, P, g.mesh, &late.rec);
    ASSERT_EQ(late.steps(), 1u);
    g.ch->flags &= (uint8_t)~0x1;
    PSUBChannelUpdate(g.ch, 0x3);
    g.ch = PSUBGeometry(g.mesh);
    std::vector<float> rebuilt = Records(g);
    // The capture callback is a plain function pointer, so its lambda can capture nothing and has
    // to count in a static. A static outlives the loop round, hence the reset on the next line.
    static int logged;
    logged = 0;
    DBselect("psub", DB_ON);
    DBcapture([](const char *channel, const char *) { logged += strcmp(channel, "psub") == 0; });
    late.undo();
    // Capture ends right after the undo, so messages from later calls cannot raise the count.
    DBcapture(nullptr);
    DBselect("psub", DB_OFF);
    EXPECT_EQ(Records(g), rebuilt);
    EXPECT_EQ(logged, 1) << "the skipped step is reported once on psub";
  }
}

// During an edit the first slot gives the recorded nodes edit records (a
// displacement record converted, its vector kept), lends the polygon's
// quads to the undo copy's record (freed once, with the polygon), and its
// step swaps the baked stroke out on undo and back in on redo.
TEST(PsubPolyUndo, FirstSlotDuringAnEditUndoesTheStroke) {
  Grid g(1, 3);
  Polygon *P = g.polys[0];
  // The undo copy: a plain face over the same corners.
  Vertex *corners[4];
  for (int k = 0; k < 4; k++)
    corners[k] = P->vertices[k];
  Polygon *C = MeshNewPolygon(g.mesh, PolyTypeCodeLookup(POLYTYPE_FACE_CODE), 4, corners, 0);
  ASSERT_NE(C, nullptr);
  Polygon S = *P;
  S.hdr.link = P;
  // The first corner of the polygon's first quad is a cage vertex, as the level check confirms, so
  // its offset spreads to finer nodes during the stroke.
  PSUBNode *v = PSUBPolyRecOf(g.ch, P)->quads[0].corner[0];
  ASSERT_EQ(v->state & PSUBN_LEVEL, 0u);
  const float old[3] = {0.05f, 0.0f, -0.1f};
  memcpy(PSUBNodeDispRec(v, 1)->disp, old, sizeof old);
  std::vector<float> before = Records(g);

  ASSERT_EQ(PSUBEditBegin(g.mesh), 1);
  const float o[3] = {0.0f, 0.0f, 0.3f};
  memcpy(PSUBNodeEditRec(v, 1)->editOffset, o, sizeof o);
  UndoContext u;
  // Captured after the offset is written but before the stroke is baked, so the step holds the
  // displacement from before the edit.
  ASSERT_EQ(((int32_t(*)(Polygon *, void *, Polygon *, Mesh *, MeshUndoRecord *))Psub()->undoSave)(
                &S, nullptr, C, g.mesh, &u.rec), 1);
  ASSERT_EQ(u.steps(), 1u);
  PSUBEditRec *e = PSUBNodeEditRec(v, 0);
  ASSERT_NE(e, nullptr);
  for (int c = 0; c < 3; c++)
    EXPECT_EQ(e->disp[c], old[c]);
  PSUBPolyRec *cr = PSUBPolyRecOf(g.ch, C);
  ASSERT_NE(cr, nullptr);
  // Both records point at the same quads and not at equal copies. One of them must therefore not
  // free them when the mesh is destroyed.
  EXPECT_EQ(cr->quads, PSUBPolyRecOf(g.ch, P)->quads);
  EXPECT_EQ(cr->count, 4);
  PSUBEditStroke(g.mesh, 0, 0);
  PSUBEditEnd(g.mesh);
  std::vector<float> after = Records(g);
  ASSERT_NE(after, before);

  u.undo();
  EXPECT_EQ(Records(g), before);
  u.redo();
  EXPECT_EQ(Records(g), after);
  // A second undo after the redo checks that swapping keeps both states and can be repeated. The
  // comparisons are exact because stored values change places and nothing is recomputed.
  u.undo();
  EXPECT_EQ(Records(g), before);
  // After a full rebuild the step's node indices name other nodes: it is skipped.
  g.ch->flags &= (uint8_t)~0x1;
  PSUBChannelUpdate(g.ch, 0x3);
  g.ch = PSUBGeometry(g.mesh);
  std::vector<float> rebuilt = Records(g);
  u.redo();
  EXPECT_EQ(Records(g), rebuilt);
}

// A smooth stroke refines the coarse edit offsets as Catmull-Clark refines
// a vertex field: on a flat grid (whose refined points stay on the grid),
// OpenSubdiv's uniform refinement of the current level's mesh with the
// offset as its only non-zero value gives every finer node's offset.
TEST(PsubSculptEdit, SmoothStrokeRefinesOffsetsAsOpenSubdiv) {
  // 4 quads at current level 1 give side = 4 << 1 = 8 quads, spaced 4 / 8 = 0.5 apart.
  const int n = 4, level = 3, current = 1, side = n << current;
  Grid g(n, level, false, true);
  PSUBSetCurrentLevel(g.mesh, current);
  PSUBUpdateTopology(g.mesh);
  g.ch = PSUBGeometry(g.mesh);
  ASSERT_EQ(g.state()->currentLevel, current);
  // The current level's mesh: a grid of side x side quads of the cage's extent.
  OsdCage shape, field;
  const float step = (float)n / (float)side;
  for (int i = 0; i <= side; i++)
    for (int j = 0; j <= side; j++) {
      float p[3] = {step * (float)j, step * (float)i, 0.0f};
      shape.positions.insert(shape.positions.end(), p, p + 3);
    }
  for (int i = 0; i < side; i++)
    for (int j = 0; j < side; j++) {
      int v[4] = {i * (side + 1) + j, i * (side + 1) + j + 1, (i + 1) * (side + 1) + j + 1,
                  (i + 1) * (side + 1) + j};
      shape.counts.push_back(4);
      shape.indices.insert(shape.indices.end(), v, v + 4);
    }
  shape.boundary = 1; // the cage's corners stay put
  field = shape;
  const float o[3] = {0.1f, -0.2f, 0.4f};
  // With side 8 this is 4 * 9 + 4 = 40, the vertex at (2, 2), the same point that the node search
  // below looks for.
  const int centre = (side / 2) * (side + 1) + side / 2;
  std::fill(field.positions.begin(), field.positions.end(), 0.0f);
  memcpy(&field.positions[3 * centre], o, sizeof o);
  int faces = 0;
  // Both refinements use the same topology, so entry i of the one is the position and entry i of
  // the other the offset of the same refined vertex. Two passes take 8 quads a side to 32, which
  // is 33 * 33 = 1089 vertices and must equal the node count.
  std::vector<float> where = OsdRefine(shape, level - current, &faces);
  std::vector<float> want = OsdRefine(field, level - current, &faces);
  ASSERT_EQ(where.size(), 3 * (size_t)g.nodes());

  ASSERT_EQ(PSUBEditBegin(g.mesh), 1);
  PSUBData *D = g.state();
  PSUBNode *v = nullptr;
  for (uint32_t k = 0; k < g.nodes(); k++) {
    PSUBNode *x = PSUB_NODE(g.ch, k);
    const float *b = D->basePositions[x->index];
    if ((x->state & PSUBN_LEVEL) == 0 && fabs(b[0] - n / 2) < 1e-6 && fabs(b[1] - n / 2) < 1e-6)
      v = x;
  }
  ASSERT_NE(v, nullptr);
  memcpy(PSUBNodeEditRec(v, 1)->editOffset, o, sizeof o);
  PSUBEditStroke(g.mesh, 0, 1);
  int moved = 0;
  for (uint32_t k = 0; k < g.nodes(); k++) {
    PSUBNode *x = PSUB_NODE(g.ch, k);
    if ((x->state & PSUBN_LEVEL) <= (uint32_t)current)
      continue;
    // The finest OpenSubdiv vertex nearest the node's position.
    const float *b = D->basePositions[x->index];
    // The two sides number their vertices differently, so they are matched by position with a full
    // search. The limit of 1e-8 is a squared distance, that is 1e-4 in length.
    size_t best = 0;
    double bestD = 1e30;
    for (size_t i = 0; i < where.size(); i += 3) {
      double d = 0;
      for (int c = 0; c < 3; c++)
        d += (where[i + c] - b[c]) * (where[i + c] - b[c]);
      if (d < bestD)
        bestD = d, best = i;
    }
    ASSERT_LT(bestD, 1e-8) << "node " << k << " has no refined vertex";
    // A finer node out of the offset's reach may have no edit record; that counts as a zero
    // offset.
    PSUBEditRec *e = PSUBNodeEditRec(x, 0);
    for (int c = 0; c < 3; c++)
      ASSERT_NEAR(e ? e->editOffset[c] : 0.0f, want[best + c], 1e-5) << "node " << k << " component " << c;
    moved += e && (e->editOffset[0] != 0 || e->editOffset[1] != 0 || e->editOffset[2] != 0);
  }
  // Guards against a stroke that leaves the finer nodes at zero in places where the expected
  // offset is below the tolerance too.
  EXPECT_GT(moved, 8);
  PSUBEditEnd(g.mesh);
}

// Refreshing a stroke's polygons runs only on a stroke instance; on one it
// validates the instance's octree and rewrites its polygons, stopping at
// nothing.
TEST(PsubSculptEdit, StrokeRefreshRunsOnStrokeInstancesOnly) {
  Grid g(2, 2);
  // 0 is the answer for a plain mesh, for null and for a refresh that ran, so a caller cannot tell
  // from the result whether anything was rewritten.
  EXPECT_EQ(PSUBEditStrokeRefresh(g.mesh, 0), 0);
  EXPECT_EQ(PSUBEditStrokeRefresh(nullptr, 0), 0);
  Mesh *stroke = MeshStrokeCreate(g.mesh);
  ASSERT_NE(stroke, nullptr);
  ASSERT_EQ(MeshSetStroke(g.mesh, stroke, 0, nullptr), 0);
  ASSERT_EQ(MeshIsStroke(stroke), 1);
  for (uint32_t mode : {0u, 0x400u})
    EXPECT_EQ(PSUBEditStrokeRefresh(stroke, mode), 0);
  // Detaches the stroke before the grid's destructor destroys the mesh it was made from.
  MeshSetStroke(g.mesh, nullptr, 0, nullptr);
}

// A capture that runs out of memory anywhere adds no step and leaks nothing.
struct CaptureRun {
  Grid *g;
  MeshUndoRecord *rec;
};

void CaptureAndDrop(void *p) {
  CaptureRun *c = (CaptureRun *)p;
  PSUBPolyUndoUnedited(c->g->ch, c->g->polys[0], c->g->mesh, c->rec);
  // The harness calls this repeatedly with the same record, so the steps of a successful capture
  // are released here and the list is left empty. After a failed capture there is no step and the
  // loop does nothing.
  for (uint32_t i = 0; i < c->rec->steps.count; i++) {
    MeshUndoStep *s = (MeshUndoStep *)c->rec->steps.elements[i];
    s->free(s->data, 1);
    FreeHeap(s, sizeof *s);
  }
  OrdFree(&c->rec->steps);
}

TEST(PsubPolyUndo, CaptureSurvivesEveryAllocationFailure) {
  Grid g(1, 3);
  g.fill(0, 0.3f, 7);
  ASSERT_EQ(PSUBDispLoadFromLayer(g.mesh, 0), 0);
  UndoContext u;
  CaptureRun c = {&g, &u.rec};
  // The lower bound makes sure the sweep met several allocations; a capture that returned early
  // would have next to nothing to fail.
  EXPECT_GT(SweepAllocationFailures(CaptureAndDrop, &c), 2);
}

} // namespace
