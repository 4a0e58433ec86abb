/*
** Mesh trackers: the tracker records and their change lists, recording,
** enumeration, reset and release, and the "mesh.tracker" object.
*/
#include <algorithm>

#include <brevik/heap.h>

#include "mesh/meshint.h"

namespace {

// Keeps per-tracker records of which mesh elements and change bits were touched, in a tree where a
// child holds a reference on its parent. Recording runs downwards: an active tracker takes the
// change into its current list and stops it there, while an inactive one passes it to its
// children. Reading runs upwards, joining a tracker's own lists with those of its ancestors. A
// reset empties a tracker and its ancestors and shares their lists, by reference count, with the
// nearest active trackers below, so those still see the changes. The object methods near the
// middle wrap the same functions behind a slot table and turn raised failures into result codes.
const GUID kTrackerIID = {0x8FAD284F, 0xC289, 0x40AB,
                          {0x97, 0xD2, 0x63, 0x93, 0x23, 0x85, 0xBA, 0xB6}};
const char kTrackerType[] = "mesh.tracker";

// Must give the same value as the key used in MeshTrackerListAddElement's lookup, or an element
// already recorded would be missed and entered twice.
uint32_t EntryHash(const void *entry) {
  return HashPointerIndex(((const MeshTrackEntry *)entry)->element);
}

// Frees the entries and the table but not the mesh elements they point to. A null table is
// accepted because a list whose creation failed halfway is released through here too.
void FreeEntries(Hash *table) {
  if (!table)
    return;
  for (uint32_t b = 0; b < table->bucketCount; b++) {
    MeshTrackEntry *e = (MeshTrackEntry *)table->buckets[b];
    while (e) {
      MeshTrackEntry *next = e->next;
      FreeHeap(e, sizeof *e);
      e = next;
    }
    table->buckets[b] = NULL;
  }
  HashDestroy(table);
}

void ListFreeArm(void *list) { MeshTrackerListRelease((MeshTrackerList *)list); }
void EntryFreeArm(void *entry, size_t size) { FreeHeap(entry, size); }
// Frees the bare record rather than calling MeshTrackerRelease: it runs only while
// MeshTrackerCreate can still fail, when neither the mesh nor the parent has the tracker in its
// lists.
void TrackerFreeArm(void *tracker, size_t size) { FreeHeap(tracker, size); }

// Walks down until it meets active trackers, so one call may record in several branches, but an
// active tracker hides the change from its own children; they receive it later through Reset. The
// current list is made on the first record. Flags are stored as given, without consulting the
// filter, and the lock is tested only by the public entry points.
void RecordElement(MeshTracker *t, void *element, int32_t kind, uint32_t flags) {
  if (t->flags & TRACKER_ACTIVE) {
    if (!t->current)
      t->current = MeshTrackerListCreate();
    MeshTrackerListAddElement(t->current, element, kind, flags);
    return;
  }
  for (uint32_t i = 0; i < t->children.count; i++) {
    MeshTracker *c = (MeshTracker *)t->children.elements[i];
    if (c)
      RecordElement(c, element, kind, flags);
  }
}

void RecordChange(MeshTracker *t, uint32_t bits) {
  if (t->flags & TRACKER_ACTIVE) {
    if (!t->current)
      t->current = MeshTrackerListCreate();
    // Bits 0x80 and 0x8000 are dropped before storing: 0x8081 is kept as 0x1.
    t->current->changes |= bits & ~0x8080u;
    return;
  }
  for (uint32_t i = 0; i < t->children.count; i++) {
    MeshTracker *c = (MeshTracker *)t->children.elements[i];
    if (c)
      RecordChange(c, bits);
  }
}

// A copy of one table entry, so sorting and merging leave the tables alone and a visitor that
// records more changes does not disturb the walk.
struct Pair {
  void *element;
  uint32_t flags;
};

// Appends at *n without a bounds check; the array must have been sized from the same tables, as
// Enumerate does.
void CollectTable(Hash *table, Pair *out, uint32_t *n) {
  if (!table)
    return;
  for (uint32_t b = 0; b < table->bucketCount; b++)
    for (MeshTrackEntry *e = (MeshTrackEntry *)table->buckets[b]; e; e = e->next)
      out[(*n)++] = {e->element, e->flags};
}

// Any non-zero kind selects the polygons, so functions taking a kind from outside check for 0 or 1
// first.
Hash *TableOf(MeshTrackerList *l, int32_t kind) { return kind ? l->polygons : l->points; }

void PairsFreeArm(void *pairs, size_t size) { FreeHeap(pairs, size); }

/* Collects, sorts, merges and visits the pairs; the array freed by the caller's frame. */
void VisitPairs(MeshTracker *tracker, int32_t kind, MeshTrackerVisitFunc visitor, void *data,
                uint32_t mask, Pair *pairs) {
  uint32_t n = 0;
  for (MeshTracker *t = tracker; t; t = t->parent) {
    if (t->current)
      CollectTable(TableOf(t->current, kind), pairs, &n);
    for (uint32_t i = 0; i < t->lists.count; i++)
      CollectTable(TableOf((MeshTrackerList *)t->lists.elements[i], kind), pairs, &n);
  }
  // Sorting by address brings together the entries one element has in different lists, which the
  // merge below depends on. The visiting order is therefore address order, not the order of
  // recording.
  std::sort(pairs, pairs + n, [](const Pair &a, const Pair &b) {
    return (uintptr_t)a.element < (uintptr_t)b.element;
  });
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i;
    uint32_t flags = 0;
    // Joins the flags of one element over all lists before testing them. With flags 1 in the
    // current list and 4 in a parent's, the visitor is called once with 5, provided neither holds
    // the removed bit; a removed bit in any one list hides the element altogether.
    while (j < n && pairs[j].element == pairs[i].element)
      flags |= pairs[j++].flags;
    // The visitor gets the tracker the walk started from, even for an element found only in an
    // ancestor's list, and a non-zero answer ends the walk.
    if (!(flags & MESH_TRACK_REMOVED) && (flags & mask))
      if (visitor(tracker, pairs[i].element, flags, data))
        break;
    i = j;
  }
}

// Counts first and then collects over the same chain of parents, so the total is an upper bound
// for the pairs before merging. A null tracker returns the mask unchanged; every other completed
// call returns 0, also when the visitor stopped the walk.
int32_t Enumerate(MeshTracker *tracker, int32_t kind, MeshTrackerVisitFunc visitor, void *data,
                  int32_t mask) {
  if (!tracker)
    return mask;
  uint32_t total = 0;
  for (MeshTracker *t = tracker; t; t = t->parent) {
    if (t->current && TableOf(t->current, kind))
      total += HashNumEntries(TableOf(t->current, kind));
    for (uint32_t i = 0; i < t->lists.count; i++) {
      Hash *h = TableOf((MeshTrackerList *)t->lists.elements[i], kind);
      if (h)
        total += HashNumEntries(h);
    }
  }
  if (!total)
    return 0;
  size_t bytes = sizeof(Pair) * total;
  Pair *pairs = (Pair *)StdAlloc(bytes);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // Armed with 1, the array is freed at CkptEnd as well as when a visitor raises; arms set with 0
  // in this file are for objects that outlive the frame.
  CkptArm2PS(1, PairsFreeArm, pairs, bytes);
  VisitPairs(tracker, kind, visitor, data, (uint32_t)mask, pairs);
  CkptEnd();
  return 0;
}

/* Hands the held lists to the active trackers below. */
void HandDown(MeshTracker *c, MeshTrackerList **held, uint32_t count) {
  // Stops at the first active tracker on each branch, which passes the lists on at its own reset.
  // A reference is taken only when the list was really inserted, so a tracker already holding it
  // does not count it twice.
  if (c->flags & TRACKER_ACTIVE) {
    for (uint32_t i = 0; i < count; i++)
      if (OrdInsertUnique(&c->lists, held[i], NULL) == 1)
        held[i]->refs++;
    return;
  }
  for (uint32_t i = 0; i < c->children.count; i++) {
    MeshTracker *g = (MeshTracker *)c->children.elements[i];
    if (g)
      HandDown(g, held, count);
  }
}

void HeldFreeArm(void *held, size_t size) { FreeHeap(held, size); }

// Runs inside the frame opened by MeshTrackerReset, which frees the temporary arrays of every
// level when it ends.
void Reset(MeshTracker *t) {
  // The parent goes first because its reset may add lists to this tracker; only then is the count
  // below right. With active trackers P above T above C, resetting T moves P's lists to T, then
  // T's and P's lists to C, leaving P and T empty.
  if (t->parent)
    Reset(t->parent);
  uint32_t count = (t->current ? 1u : 0u) + t->lists.count;
  if (!count)
    return;
  size_t bytes = sizeof(MeshTrackerList *) * count;
  MeshTrackerList **held = (MeshTrackerList **)StdAlloc(bytes);
  CkptArm2PS(1, HeldFreeArm, held, bytes);
  uint32_t n = 0;
  if (t->current)
    held[n++] = t->current;
  for (uint32_t i = 0; i < t->lists.count; i++)
    held[n++] = (MeshTrackerList *)t->lists.elements[i];
  // Every child takes its references before this tracker's are dropped below, so a shared list
  // cannot be freed in between. Clearing the fields only afterwards means that a failure during
  // the hand-down leaves this tracker still holding its lists.
  for (uint32_t i = 0; i < t->children.count; i++) {
    MeshTracker *c = (MeshTracker *)t->children.elements[i];
    if (c)
      HandDown(c, held, n);
  }
  t->current = NULL;
  t->lists.count = 0;
  // Drops this tracker's own references; a list that no active tracker below took is freed here.
  for (uint32_t i = 0; i < n; i++)
    MeshTrackerListRelease(held[i]);
}

// An inactive tracker adds nothing itself but its children are still asked: an inactive tracker
// with filter 1 above an active one with filter 6 gives 6.
uint32_t FilterOf(MeshTracker *t) {
  uint32_t f = (t->flags & TRACKER_ACTIVE) ? t->filter : 0;
  for (uint32_t i = 0; i < t->children.count; i++) {
    MeshTracker *c = (MeshTracker *)t->children.elements[i];
    if (c)
      f |= FilterOf(c);
  }
  return f;
}

/* ---- "mesh.tracker" methods --------------------------------------------------- */

MeshTracker *Of(XObject self) { return (MeshTracker *)((XCOMInstance *)self->instance)->data; }

// Starting and stopping only redirect later records; lists already held stay readable until a
// reset.
KxResult TkStart(XObject self) {
  MeshTracker *t = Of(self);
  if (!t)
    return KXe_FAILED;
  t->flags |= TRACKER_ACTIVE;
  return 0;
}
KxResult TkStop(XObject self) {
  MeshTracker *t = Of(self);
  if (!t)
    return KXe_FAILED;
  t->flags &= ~TRACKER_ACTIVE;
  return 0;
}
// An object without a tracker counts as inactive, where the other methods report a failure.
KxResult TkIsInactive(XObject self) {
  MeshTracker *t = Of(self);
  return !t || !(t->flags & TRACKER_ACTIVE) ? 1 : 0;
}
KxResult TkReset(XObject self) { return MeshTrackerReset(Of(self)); }
KxResult TkChanges(XObject self, uint32_t *out) {
  MeshTracker *t = Of(self);
  if (!t || !out)
    return KXe_FAILED;
  *out = MeshTrackerChanges(t);
  return 0;
}
// Clears the output before anything can fail, so the caller never reads a stale object. The
// exported mesh is the read-only kind.
KxResult TkMesh(XObject self, XObject *out) {
  MeshTracker *t = Of(self);
  if (out)
    *out = NULL;
  if (!t || !t->mesh || !out)
    return KXe_FAILED;
  // The export may raise; this frame turns that into a result code, since these methods report
  // failures by value.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = MeshToExport(t->mesh, 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

/* The accessor walk: selects each element in the accessor, then calls the visitor. */
struct AccessorWalk {
  // Both are the queried interfaces, released by AccessorEnumerate's frame, not the objects the
  // caller passed in.
  XObject accessor;
  XObject visitor;
  KxResult last;
};

typedef KxResult (*SelectFn)(XObject, void *);
typedef KxResult (*VisitFn)(XObject);

// The element reaches the visitor only through the accessor, so the selection must succeed before
// each visit. If it fails, the walk stops and last keeps the result of the previous visit; a
// negative visitor result stops it too and is what the caller gets.
int32_t AccessorVisit(MeshTracker *, void *element, uint32_t, void *data) {
  AccessorWalk *w = (AccessorWalk *)data;
  if (XCOM_METHOD(w->accessor, 7, SelectFn)(w->accessor, element) < 0)
    return 1;
  w->last = XCOM_METHOD(w->visitor, 3, VisitFn)(w->visitor);
  return w->last < 0;
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

const GUID kPointAccIID = {0x37B477FE, 0xED3C, 0x4EDC, {0xA4, 0xA8, 0x9B, 0xB2, 0x4F, 0x58, 0xA4, 0xE6}};
const GUID kPolygonAccIID = {0xDD64141D, 0xDC92, 0x4348, {0xB4, 0x5B, 0xF7, 0x3F, 0xC6, 0x4F, 0x1E, 0x52}};
const GUID kVisitorIID = {0xC8FCAD70, 0xDDDF, 0x499E, {0xA0, 0x3B, 0xA0, 0x8B, 0x90, 0x6D, 0x3E, 0x53}};

/*
** Slots 9 and 10: (mask, visitor object, accessor object); 0x80000000 for a
** missing object, else the visitor's last result (0 when it never ran:
** also when either object lacks its interface).
*/
KxResult AccessorEnumerate(XObject self, int32_t kind, int32_t mask, XObject visitor,
                           XObject accessor) {
  if (!visitor || !accessor)
    return KXe_FAILED;
  MeshTracker *t = Of(self);
  AccessorWalk w = {NULL, NULL, 0};
  if (CKPT_BEGIN())
    return CkptLatchCode();
  w.accessor = XObjectQuery(accessor, kind ? &kPolygonAccIID : &kPointAccIID);
  // Each interface is armed as soon as it is obtained, so it is released even if the second query
  // or a visitor raises, and also when only one of the two was found.
  if (w.accessor)
    CkptArm1(1, ReleaseArm, w.accessor);
  w.visitor = XObjectQuery(visitor, &kVisitorIID);
  if (w.visitor)
    CkptArm1(1, ReleaseArm, w.visitor);
  if (w.accessor && w.visitor)
    Enumerate(t, kind, AccessorVisit, &w, mask);
  CkptEnd();
  return w.last;
}

KxResult TkEnumVrts(XObject self, int32_t mask, XObject visitor, XObject accessor) {
  return AccessorEnumerate(self, 0, mask, visitor, accessor);
}
KxResult TkEnumPols(XObject self, int32_t mask, XObject visitor, XObject accessor) {
  return AccessorEnumerate(self, 1, mask, visitor, accessor);
}
KxResult TkAddChange(XObject self, uint32_t bits) { return MeshTrackerAddChange(Of(self), bits); }
// Refuses zero flags, which would make an entry that no mask can match in VisitPairs. A locked
// tracker still answers with KXe_ALREADYSET.
KxResult TkAddPoint(XObject self, void *element, uint32_t flags) {
  if (!element || !flags)
    return KXe_FAILED;
  return MeshTrackerAddElement(Of(self), element, 0, flags);
}
KxResult TkAddPolygon(XObject self, void *element, uint32_t flags) {
  if (!element || !flags)
    return KXe_FAILED;
  return MeshTrackerAddElement(Of(self), element, 1, flags);
}
KxResult TkSetFilter(XObject self, uint32_t bits) {
  MeshTracker *t = Of(self);
  if (!t)
    return KXe_FAILED;
  t->filter = bits ? bits : 127;
  return 0;
}
KxResult TkFilter(XObject self, uint32_t *out) {
  MeshTracker *t = Of(self);
  if (!t || !out)
    return KXe_FAILED;
  *out = FilterOf(t);
  return 0;
}

// The position is the contract: callers reach a method by its slot number, as AccessorVisit does
// with slots 7 and 3, so entries must not be reordered.
XCOMMethod gTrackerMethods[16] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)TkStart,
    (XCOMMethod)TkStop,
    (XCOMMethod)TkIsInactive,
    (XCOMMethod)TkReset,
    (XCOMMethod)TkChanges,
    (XCOMMethod)TkMesh,
    (XCOMMethod)TkEnumVrts,
    (XCOMMethod)TkEnumPols,
    (XCOMMethod)TkAddChange,
    (XCOMMethod)TkAddPoint,
    (XCOMMethod)TkAddPolygon,
    (XCOMMethod)TkSetFilter,
    (XCOMMethod)TkFilter,
};

/* The object holds one reference of its tracker from its first reference to its last. */
void TrackerObjectRef(void *data, int32_t first) {
  // Several references to one object count as a single tracker reference, which is why
  // MeshTrackerToExport takes none itself.
  if (first)
    MeshTrackerAddRef((MeshTracker *)data);
  else
    MeshTrackerRelease((MeshTracker *)data);
}

}  // namespace

void MeshTrackerDefineObject(void) {
  XCOMDefineObject(kTrackerType, TrackerObjectRef);
  XCOMAddInterface(kTrackerType, &kTrackerIID, gTrackerMethods);
}

XObject MeshTrackerToExport(MeshTracker *tracker) {
  if (!tracker)
    return NULL;
  return XObjectAllocate(kTrackerType, tracker, &kTrackerIID);
}

/*
** MeshTrackerCreate: takes (mesh, parent or null); a new tracker, active and
** locked, appended to the mesh's trackers (and its parent's children, the
** parent gaining a reference).  Raises 0x80000002 (nothing kept).
*/
MeshTracker *MeshTrackerCreate(Mesh *mesh, MeshTracker *parent) {
  MeshTracker *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshTracker *t = (MeshTracker *)StdAlloc(sizeof *t);
  CkptArm2PS(0, TrackerFreeArm, t, sizeof *t);
  // Parent, current list and the child and list arrays are not set here; the code relies on
  // StdAlloc returning zeroed memory.
  t->mesh = mesh;
  t->flags = TRACKER_ACTIVE | TRACKER_LOCKED;
  t->refs = 1;
  t->filter = 127;
  // Room in the mesh's array is reserved before the parent is touched, so the append at the end
  // cannot fail with the tracker already among the parent's children.
  OrdIncrementMax(&mesh->trackers, 1);
  if (parent) {
    OrdAppend(&parent->children, t);
    t->filter = parent->filter;
    t->parent = parent;
    // The child owns a reference on its parent, while the parent's children array holds plain
    // pointers, so a parent outlives its children and no cycle keeps both alive.
    parent->refs++;
  }
  OrdAppend(&mesh->trackers, t);
  made = t;
  CkptEnd();
  return made;
}

// The caller receives a new reference and must give it back with MeshTrackerRelease.
MeshTracker *MeshTrackerForMesh(Mesh *mesh) {
  if (!mesh || !mesh->tracker)
    return NULL;
  mesh->tracker->refs++;
  return mesh->tracker;
}

uint32_t MeshTrackerAddRef(MeshTracker *tracker) { return tracker ? ++tracker->refs : 0; }

// Freeing a tracker also gives back the reference it held on its parent, so the loop moves up and
// may free a whole chain of ancestors. The parent is read before the record is freed. The children
// array can simply be dropped, because a living child would have kept the count above zero.
void MeshTrackerRelease(MeshTracker *tracker) {
  while (tracker) {
    if (!tracker->refs || --tracker->refs)
      return;
    MeshTracker *parent = tracker->parent;
    OrdFree(&tracker->children);
    if (tracker->current)
      MeshTrackerListRelease(tracker->current);
    for (uint32_t i = 0; i < tracker->lists.count; i++)
      MeshTrackerListRelease((MeshTrackerList *)tracker->lists.elements[i]);
    OrdFree(&tracker->lists);
    if (tracker->mesh)
      OrdRemoveElt(&tracker->mesh->trackers, tracker);
    if (parent)
      OrdRemoveElt(&parent->children, tracker);
    FreeHeap(tracker, sizeof *tracker);
    tracker = parent;
  }
}

int32_t MeshTrackerIsActive(MeshTracker *t) { return t && (t->flags & TRACKER_ACTIVE) ? 1 : 0; }
int32_t MeshTrackerIsLocked(MeshTracker *t) { return t && (t->flags & TRACKER_LOCKED) ? 1 : 0; }

// A new tracker starts locked and must be unlocked before MeshTrackerAddElement or
// MeshTrackerAddChange will accept anything.
void MeshTrackerSetLocked(MeshTracker *t, int32_t on) {
  if (t)
    t->flags = on ? (t->flags | TRACKER_LOCKED) : (t->flags & ~TRACKER_LOCKED);
}

/* MeshTrackerSetFilter: the tracker's filter mask (0 means every kind, 127). */
void MeshTrackerSetFilter(MeshTracker *t, uint32_t mask) {
  if (t)
    t->filter = mask ? mask : 127;
}

/* MeshTrackerFilter: the filters of the tracker (while active) and of its children. */
uint32_t MeshTrackerFilter(MeshTracker *t) { return t ? FilterOf(t) : 0; }

KxResult MeshTrackerSetActive(MeshTracker *t, int32_t on) {
  if (!t)
    return KXe_FAILED;
  t->flags = on ? (t->flags | TRACKER_ACTIVE) : (t->flags & ~TRACKER_ACTIVE);
  return 0;
}

/*
** MeshTrackerAddElement: takes (tracker, element, kind 0 or 1, flags);
** 0x80000000 for a null tracker or element, 0x80000009 while locked,
** 0x80000003 for another kind, else 0 (or the failure a frame caught).
*/
KxResult MeshTrackerAddElement(MeshTracker *tracker, void *element, int32_t kind,
                               uint32_t flags) {
  if (!tracker || !element)
    return KXe_FAILED;
  if (tracker->flags & TRACKER_LOCKED)
    return KXe_ALREADYSET;
  if (kind != 0 && kind != 1)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Recording can allocate and so raise. When several children are reached, those recorded before
  // a failure keep their entry.
  RecordElement(tracker, element, kind, flags);
  CkptEnd();
  return 0;
}

KxResult MeshTrackerAddChange(MeshTracker *tracker, uint32_t bits) {
  if (!tracker)
    return KXe_FAILED;
  if (tracker->flags & TRACKER_LOCKED)
    return KXe_ALREADYSET;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RecordChange(tracker, bits);
  CkptEnd();
  return 0;
}

// The null test also ends the recursion above the topmost tracker. With 0x2 in the parent, 0x1 in
// the current list and 0x4 in a held list, the result is 0x7.
uint32_t MeshTrackerChanges(MeshTracker *tracker) {
  if (!tracker)
    return 0;
  uint32_t bits = MeshTrackerChanges(tracker->parent);
  if (tracker->current)
    bits |= tracker->current->changes;
  for (uint32_t i = 0; i < tracker->lists.count; i++)
    bits |= ((MeshTrackerList *)tracker->lists.elements[i])->changes;
  return bits;
}

int32_t MeshTrackerEnumerateVrts(MeshTracker *tracker, MeshTrackerVisitFunc visitor, void *data,
                                 int32_t mask) {
  return Enumerate(tracker, 0, visitor, data, mask);
}

int32_t MeshTrackerEnumeratePols(MeshTracker *tracker, MeshTrackerVisitFunc visitor, void *data,
                                 int32_t mask) {
  return Enumerate(tracker, 1, visitor, data, mask);
}

/*
** MeshTrackerReset: takes a tracker; empties it and every tracker above it,
** handing their lists to the active trackers below.  0x80000000 for null,
** else 0 or the failure its frame caught.
*/
KxResult MeshTrackerReset(MeshTracker *tracker) {
  if (!tracker)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Reset(tracker);
  CkptEnd();
  return 0;
}

MeshTrackerList *MeshTrackerListCreate(void) {
  MeshTrackerList *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshTrackerList *l = (MeshTrackerList *)StdAlloc(sizeof *l);
  // Set before the arm, because the clean-up goes through MeshTrackerListRelease, which does
  // nothing for a count of zero and would leave the list allocated.
  l->refs = 1;
  CkptArm1(0, ListFreeArm, l);
  l->points = HashCreate(EntryHash);
  l->polygons = HashCreate(EntryHash);
  made = l;
  CkptEnd();
  return made;
}

MeshTrackerList *MeshTrackerListAddRef(MeshTrackerList *list) {
  if (list)
    list->refs++;
  return list;
}

// Trackers share lists after a reset, so the entries go only with the last reference.
void MeshTrackerListRelease(MeshTrackerList *list) {
  if (!list || !list->refs || --list->refs)
    return;
  FreeEntries(list->points);
  FreeEntries(list->polygons);
  FreeHeap(list, sizeof *list);
}

// Stores the bits unmasked, unlike RecordChange.
void MeshTrackerListAddChange(MeshTrackerList *list, uint32_t bits) {
  if (list)
    list->changes |= bits;
}

void MeshTrackerListAddElement(MeshTrackerList *list, void *element, int32_t kind,
                               uint32_t flags) {
  if (!list || !element || (kind != 0 && kind != 1))
    return;
  Hash *table = TableOf(list, kind);
  // The lookup yields a chain that may hold other elements with the same hash, so the pointer
  // itself is compared. An element recorded again only gains flags, which keeps one entry per
  // element in each table.
  for (MeshTrackEntry *e = (MeshTrackEntry *)HashLookupDB(table, HashPointerIndex(element)); e;
       e = e->next)
    if (e->element == element) {
      e->flags |= flags;
      return;
    }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshTrackEntry *e = (MeshTrackEntry *)StdAlloc(sizeof *e);
  // Until HashAdd has succeeded nothing else refers to the entry, so a failure frees it here;
  // afterwards the table owns it and FreeEntries frees it.
  CkptArm2PS(0, EntryFreeArm, e, sizeof *e);
  e->element = element;
  e->kind = (uint32_t)kind;
  e->flags = flags;
  HashAdd(table, e);
  CkptEnd();
}

KxResult MeshTrackerAddList(MeshTracker *tracker, MeshTrackerList *list) {
  if (!tracker || !list)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Adding the same list twice keeps one reference, matching the single release made on reset or
  // when the tracker is freed. The caller's own reference is untouched.
  if (OrdInsertUnique(&tracker->lists, list, NULL) == 1)
    list->refs++;
  CkptEnd();
  return 0;
}

/*
** MeshToExport: takes (mesh, writable); a "mesh.ro" (writable 0) or
** "mesh.rw" object over the mesh, which it does not own; one reference,
** null for a null mesh.  Raises as XObjectAllocate.
*/
XObject MeshToExport(Mesh *mesh, uint32_t writable) {
  return MeshObjectAllocate(mesh, writable ? MESHOBJ_WRITABLE : 0);
}
