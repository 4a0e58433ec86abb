// Mesh trackers (recording, enumeration across lists and up the chain, reset,
// the "mesh.tracker" object) and the mesh library's editing settings.
#include <gtest/gtest.h>

#include <brevik/guid.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Element and merged flags of one walk, in the order in which they were reported.
struct Seen {
  std::vector<std::pair<void *, uint32_t>> items;
};

// The walk's data pointer must be a Seen. Returning 0 never asks the walk to stop, so a walk with
// this callback runs to its end.
int32_t Collect(MeshTracker *, void *element, uint32_t flags, void *data) {
  static_cast<Seen *>(data)->items.push_back({element, flags});
  return 0;
}

// The default mask 127 has the bits 0x1 to 0x40 set, which covers the kinds 1, 4 and 8 recorded in
// these tests.
std::vector<std::pair<void *, uint32_t>> Points(MeshTracker *t, int32_t mask = 127) {
  Seen s;
  EXPECT_EQ(MeshTrackerEnumerateVrts(t, Collect, &s, mask), 0);
  return s.items;
}

// Recording into a mesh's new tracker is refused with KXe_ALREADYSET until the lock is taken off,
// so tests that record into one call this first.
MeshTracker *Unlocked(MeshTracker *t) {
  MeshTrackerSetLocked(t, 0);
  return t;
}

TEST(MeshTracker, NewTrackerIsLockedAndActive) {
  Mesh *m = MeshCreate();
  MeshTracker *t = m->tracker;
  Vertex *v = AddLine(m, 1)[0];
  EXPECT_EQ(MeshTrackerIsLocked(t), 1);
  EXPECT_EQ(MeshTrackerIsActive(t), 1);
  // The arguments are good here; the lock alone refuses the element and the change bits.
  EXPECT_EQ(MeshTrackerAddElement(t, v, 0, MESH_TRACK_ADDED), KXe_ALREADYSET);
  EXPECT_EQ(MeshTrackerAddChange(t, 0x20), KXe_ALREADYSET);
  Unlocked(t);
  // The third argument is the element kind, 0 for a point. Kind 2 is out of range and has an error
  // code of its own, unlike a null element or tracker.
  EXPECT_EQ(MeshTrackerAddElement(t, v, 2, MESH_TRACK_ADDED), KXe_BADARG);
  EXPECT_EQ(MeshTrackerAddElement(t, nullptr, 0, 1), KXe_FAILED);
  EXPECT_EQ(MeshTrackerAddElement(nullptr, v, 0, 1), KXe_FAILED);
  // Bit 0x8000 is dropped without an error: 0x8020 is accepted and reads back as 0x20.
  EXPECT_EQ(MeshTrackerAddChange(t, 0x8020), 0);
  EXPECT_EQ(MeshTrackerChanges(t), 0x20u);
  EXPECT_EQ(MeshTrackerChanges(nullptr), 0u);
  // Without a tracker the walk hands back its mask argument, here 77. The callback must not run,
  // as Collect would write through the null data pointer.
  EXPECT_EQ(MeshTrackerEnumerateVrts(nullptr, Collect, nullptr, 77), 77);
  MeshDestroy(m);
}

// Flags of one element are joined over the tracker's lists before the callback sees them. v[0] is
// added in one list and removed in the other, so it drops out; v[1] comes once with 1 | 8 = 9, and
// v[2] with 4.
TEST(MeshTracker, AddedInOneListRemovedInAnotherIsSkipped) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  MeshTracker *t = Unlocked(m->tracker);
  MeshTrackerAddElement(t, v[0], 0, MESH_TRACK_ADDED);
  MeshTrackerAddElement(t, v[1], 0, MESH_TRACK_ADDED);
  MeshTrackerList *other = MeshTrackerListCreate();
  MeshTrackerListAddElement(other, v[0], 0, MESH_TRACK_REMOVED);
  MeshTrackerListAddElement(other, v[2], 0, 4);
  MeshTrackerListAddElement(other, v[1], 0, 8);
  // The tracker holds its own reference to the list, so the test can release its one at once and
  // the walk below still reads the entries.
  EXPECT_EQ(MeshTrackerAddList(t, other), 0);
  MeshTrackerListRelease(other);
  auto seen = Points(t);
  // Both sides are sorted because the comparison must not depend on the walk's order or on where
  // the points were allocated.
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<void *, uint32_t>> want = {{v[1], 1u | 8u}, {v[2], 4u}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  // The mask selects by the merged flags.
  EXPECT_EQ(Points(t, 4).size(), 1u);
  MeshDestroy(m);
}

TEST(MeshTracker, InactiveTrackerRecordsIntoItsActiveChildren) {
  Mesh *base = MeshCreate();
  Vertex *v = AddLine(base, 1)[0];
  MeshInst *a = MeshInstCreate(base, 0);
  MeshInst *b = MeshInstCreate(base, 0);
  MeshTracker *t = Unlocked(base->tracker);
  MeshTrackerSetActive(t, 0);
  MeshTrackerAddElement(t, v, 0, MESH_TRACK_ADDED);
  MeshTrackerAddChange(t, 0x3);
  // The current list is made by the first record. It stays null here because the point and the
  // change bits went to the trackers of both instances instead.
  EXPECT_EQ(t->current, nullptr);
  ASSERT_NE(a->tracker->current, nullptr);
  ASSERT_NE(b->tracker->current, nullptr);
  EXPECT_EQ(Points(a->tracker).size(), 1u);
  EXPECT_EQ(MeshTrackerChanges(b->tracker), 0x3u);
  MeshDestroy(base);
}

// The chain is base, mid, then low1 and low2. Resetting mid's tracker also empties base's above
// it, and the lists of both move down to the two trackers below mid.
TEST(MeshTracker, ResetEmptiesTheChainAndHandsEachListDownOnce) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  MeshInst *mid = MeshInstCreate(base, 0);
  MeshInst *low1 = MeshInstCreate(mid, 0);
  MeshInst *low2 = MeshInstCreate(mid, 0);
  MeshTracker *tb = Unlocked(base->tracker), *tm = Unlocked(mid->tracker);
  MeshTrackerAddElement(tb, v[0], 0, 1);
  MeshTrackerList *stored = MeshTrackerListCreate();
  MeshTrackerListAddElement(stored, v[1], 0, 4);
  MeshTrackerAddList(tb, stored);
  MeshTrackerListRelease(stored);
  MeshTrackerAddElement(tm, v[2], 0, 1);
  // The pointers are kept now because the reset clears both current fields. They stay valid
  // afterwards through the references that the low trackers take.
  MeshTrackerList *baseCurrent = tb->current, *midCurrent = tm->current;
  EXPECT_EQ(MeshTrackerReset(tm), 0);
  for (MeshTracker *t : {tb, tm}) {
    EXPECT_EQ(t->current, nullptr);
    EXPECT_EQ(t->lists.count, 0u);
  }
  for (MeshInst *low : {low1, low2}) {
    MeshTracker *t = low->tracker;
    // Three lists arrive: base's current one, the stored one and mid's current one. They hold one
    // different point each, so the walk below finds three.
    ASSERT_EQ(t->lists.count, 3u);
    for (MeshTrackerList *l : {baseCurrent, stored, midCurrent})
      EXPECT_NE(OrdLookup(&t->lists, l, nullptr), -1);
    EXPECT_EQ(Points(t).size(), 3u);
  }
  // One reference for low1's tracker and one for low2's; base's tracker has given up its own.
  EXPECT_EQ(baseCurrent->refs, 2u);
  EXPECT_EQ(MeshTrackerReset(nullptr), KXe_FAILED);
  MeshDestroy(base);
}

// Methods are called by slot number: 3 starts, 4 stops, 5 asks for the state, 6 resets, 7 reads
// the changes, 11 adds changes, 12 adds a point, 14 sets the filter and 15 reads it.
TEST(MeshTracker, ObjectMethods) {
  Mesh *m = MeshCreate();
  Vertex *v = AddLine(m, 1)[0];
  MeshTracker *t = Unlocked(m->tracker);
  XObject o = MeshTrackerToExport(t);
  ASSERT_NE(o, nullptr);
  // One reference is the mesh's, the other the object's.
  EXPECT_EQ(t->refs, 2u);
  typedef KxResult (*Fn0)(XObject);
  typedef KxResult (*FnU)(XObject, uint32_t);
  typedef KxResult (*FnOut)(XObject, uint32_t *);
  typedef KxResult (*FnAdd)(XObject, void *, uint32_t);
  EXPECT_EQ(XCOM_METHOD(o, 4, Fn0)(o), 0);  // stop
  // Slot 5 answers 0 for active and 1 for inactive, the reverse of MeshTrackerIsActive.
  EXPECT_EQ(XCOM_METHOD(o, 5, Fn0)(o), 1);  // inactive
  EXPECT_EQ(XCOM_METHOD(o, 3, Fn0)(o), 0);  // start
  EXPECT_EQ(XCOM_METHOD(o, 5, Fn0)(o), 0);
  // An element without a kind bit is refused.
  EXPECT_EQ(XCOM_METHOD(o, 12, FnAdd)(o, v, 0), KXe_FAILED);
  EXPECT_EQ(XCOM_METHOD(o, 12, FnAdd)(o, v, 1), 0);
  EXPECT_EQ(XCOM_METHOD(o, 11, FnU)(o, 0x8021), 0);
  uint32_t bits = 0;
  EXPECT_EQ(XCOM_METHOD(o, 7, FnOut)(o, &bits), 0);
  EXPECT_EQ(bits, 0x21u);
  // A filter of 0 stands for all kinds and reads back as 127.
  EXPECT_EQ(XCOM_METHOD(o, 14, FnU)(o, 0), 0);
  EXPECT_EQ(XCOM_METHOD(o, 15, FnOut)(o, &bits), 0);
  EXPECT_EQ(bits, 127u);
  EXPECT_EQ(XCOM_METHOD(o, 6, Fn0)(o), 0);  // reset
  EXPECT_EQ(t->current, nullptr);
  // The object outlives the mesh with its tracker.
  MeshDestroy(m);
  // The object's reference keeps the tracker alive, with its mesh pointer cleared. After the
  // release below, t must not be used.
  EXPECT_EQ(t->mesh, nullptr);
  EXPECT_EQ(XCOM_METHOD(o, 5, Fn0)(o), 0);
  XObjectRelease(o);
}

// ---- Settings ------------------------------------------------------------------

TEST(MeshSettings, DefaultsAndClamps) {
  // These are the values before a test sets them, so tests that change a setting have to put it
  // back.
  EXPECT_EQ(MeshFlatnessLimit(), 0.005);
  EXPECT_EQ(MeshTriangleQualityThreshold(), 0.5);
  EXPECT_EQ(MeshTriangleQualityMinimum(), 0.01);
  EXPECT_EQ(MeshDeleteMode(), 0u);
  EXPECT_EQ(MeshPolygonMode(), 1u);
  EXPECT_EQ(MeshDefaultPolygonType(), 1u);
  EXPECT_EQ(MeshPasteSelection(), 1u);
  EXPECT_EQ(MeshCopyDeSelection(), 0u);
  EXPECT_EQ(MeshPasteDeSelection(), 1u);
  EXPECT_EQ(MeshSymmetricPrimitive(), 1u);
  // Both settings are held to the range 0 to 0.866025: -1 becomes 0, 2 becomes 0.866025, and 0.3
  // passes unchanged.
  struct Case {
    double in, want;
  } cases[] = {{-1, 0}, {2, 0.866025}, {0.3, 0.3}, {0.866025, 0.866025}, {0, 0}};
  for (const Case &c : cases) {
    MeshSetTriangleQualityThreshold(c.in);
    EXPECT_EQ(MeshTriangleQualityThreshold(), c.want) << c.in;
    MeshSetTriangleQualityMinimum(c.in);
    EXPECT_EQ(MeshTriangleQualityMinimum(), c.want) << c.in;
  }
  // The settings belong to the library, not to a mesh, so a changed value would reach later tests.
  MeshSetTriangleQualityThreshold(0.5);
  MeshSetTriangleQualityMinimum(0.01);
}

TEST(MeshSettings, DefaultNames) {
  const char *names[15] = {"Weight", "Texture", "Morph", "Color", "Size",
                           "Dissolve", "Transform", "Vector", "Subdivision", "Pick",
                           "Edge Pick", "Vertex Normal", "B-Spline Weight", "Hard Edge", "UV Seam"};
  for (int i = 0; i < 15; i++)
    EXPECT_STREQ(MeshDefaultVMapName(i), names[i]);
  EXPECT_EQ(MeshDefaultVMapName(15), nullptr);
  EXPECT_EQ(MeshDefaultVMapName(-1), nullptr);
  // An index past the last name changes nothing and needs no check by the caller.
  MeshSetDefaultVMapName(15, "ignored");
  const char *before = MeshDefaultVMapName(1);
  MeshSetDefaultVMapName(1, "UV");
  EXPECT_STREQ(MeshDefaultVMapName(1), "UV");
  EXPECT_STREQ(before, "Texture");  // the text handed out earlier stays readable
  MeshSetDefaultVMapName(1, "Texture");
  EXPECT_STREQ(MeshDefaultMultiresoLayer(), "Layer");
  // The default material is read through a mesh and through an instance of it; both answer the
  // name set here.
  MeshSetDefaultMaterialName("Steel");
  Mesh *m = MeshCreate();
  EXPECT_STREQ(MeshDefaultTag(m, PTAG_MATR), "Steel");
  MeshInst *inst = MeshInstCreate(m, 0);
  EXPECT_STREQ(MeshDefaultTag(inst, PTAG_MATR), "Steel");
  MeshSetDefaultMaterialName("Default");
  // Repeated calls answer the same clipboard, not a new one per call.
  EXPECT_EQ(MeshClipboard(), MeshClipboard());
  MeshDestroy(m);
}

}  // namespace
