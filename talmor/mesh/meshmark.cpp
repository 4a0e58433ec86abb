/*
** Mark modes, element walks (on the calling thread and on worker threads)
** and element counts.
**
** Every walk first chooses what it walks (WalkSelect): the list in use with
** the deleted rule and the mark test, or, for a test with the delta mark,
** the delta holder's delta list.  The threaded walks fill one work record
** per worker for each call, so two walks started at once on two threads
** share nothing but the mesh they read.
*/
#include <atomic>

#include <brevik/bboxops.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/strm.h>
#include <brevik/workq.h>

#include "meshint.h"

namespace {

/* What one walk visits and how it tests each element. */
struct Walk {
  const Ord *list;
  uint32_t required;
  uint32_t refused;
  const uint32_t *types;
  int32_t skipDeleted;
  int32_t delta;   /* a delta walk: the visitor sees the marks restricted to the required bits */
  int32_t tested;  /* 0: the fast walk, no mark test */
};

inline MeshElt *Hdr(void *element) { return (MeshElt *)element; }

inline uint16_t EditMarks(uint16_t marks, MarkMode mode) {
  return (uint16_t)((marks & ~(mode >> 16)) | (mode & 0xFFFFu));
}

int32_t TypeAccepted(const uint32_t *types, const Polygon *polygon) {
  if (!types)
    return 1;
  uint32_t code = PolyTypeGetID(polygon->type);
  for (const uint32_t *t = types; *t; t++)
    if (*t == code)
      return 1;
  return 0;
}

/* The element passes the deleted rule and the mark test (the type list is apart). */
inline int32_t Passes(const Walk *w, void *element) {
  MeshElt *e = Hdr(element);
  if (w->skipDeleted && (e->flags & MESH_ELT_DELETED))
    return 0;
  return !w->tested || ((e->marks & w->required) == w->required && !(e->marks & w->refused));
}

inline uint32_t VisitorMarks(const Walk *w, void *element) {
  uint32_t marks = Hdr(element)->marks;
  return w->delta ? marks & w->required : marks;
}

/*
** WalkSelect: the walk of a kind (0 points, 1 polygons) under the mode.
** useDelta: the delta rules apply; fastOk: nothing but the mode keeps the
** walk from being the fast one (no monitor, visitor or type list).
*/
void WalkSelect(Mesh *mesh, int32_t kind, MarkMode mode, const uint32_t *types, int32_t useDelta,
                int32_t fastOk, Walk *w) {
  w->required = mode & 0xFFFFu;
  w->refused = mode >> 16;
  w->types = kind == 1 ? types : NULL;
  w->delta = 0;
  if (useDelta && (w->required & MESH_MARK_DELTA)) {
    Mesh *holder = mesh->source && mesh->source->deltaMode == 2 ? mesh->source : mesh;
    if (holder->deltaMode == 2) {
      w->delta = 1;
      w->skipDeleted = 0;
      w->tested = 1;
      if (kind == 0) {
        w->list = &holder->deltaPoints;
        w->required &= ~MESH_MARK_DELTA;
      } else if (!holder->deltaPolygons.count && holder->stroke) {
        w->list = &holder->stroke->deltaPolygons;
        w->required = 0;
      } else {
        w->list = &holder->deltaPolygons;
      }
      return;
    }
    mesh = holder;
  }
  w->list = &MeshListInUse(mesh, kind)->elements;
  w->skipDeleted = mesh->lockCount == 0;
  w->tested = !(fastOk && mode == 0);
}

inline int32_t MonitorStopped(XObject monitor) {
  return monitor &&
         XCOM_METHOD(monitor, STRM_MONITOR_SLOT_STEP, StrmMonitorStepFunc)(monitor, 1) < 0;
}

/* The number of elements a walk visits. */
uint32_t WalkCount(const Walk *w) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < w->list->count; i++) {
    void *e = w->list->elements[i];
    if (Passes(w, e) && (!w->types || TypeAccepted(w->types, (Polygon *)e)))
      n++;
  }
  return n;
}

/* Visits what a walk selects; the visitor's first non-zero result, 1 when the monitor stops it, else 0. */
int32_t RunWalk(const Walk *w, int32_t kind, void *visitor, void *data1, void *data2,
                XObject monitor) {
  for (uint32_t i = 0; i < w->list->count; i++) {
    void *e = w->list->elements[i];
    if (!Passes(w, e) || (w->types && !TypeAccepted(w->types, (Polygon *)e)))
      continue;
    int32_t r = kind == 0 ? ((MeshVrtVisitFunc)visitor)((Vertex *)e, data1, data2)
                          : ((MeshPolVisitFunc)visitor)((Polygon *)e, data1, data2);
    if (r)
      return r;
    if (MonitorStopped(monitor))
      return 1;
  }
  return 0;
}

/* ---- Threaded walks ---------------------------------------------------------- */

/* The shared part of one threaded walk. */
struct ThreadWalk {
  Walk walk;
  int32_t kind;
  void *visitor;
  MeshCombineFunc combiner;
  void *data1, *data2;
  std::atomic<uint32_t> abort;
  std::atomic<uint32_t> handled; /* counted only for a monitor */
  int32_t counting;
};

/* One worker's record. */
struct WorkRecord {
  ThreadWalk *walk;
  uint32_t index, count;
  Ord results;
};

std::atomic<int32_t> gWalkWorkers{0};

intptr_t CallThreadVisitor(const ThreadWalk *t, void *element, uint32_t marks) {
  if (t->kind == 0)
    return ((MeshVrtThreadFunc)t->visitor)((Vertex *)element, t->data1, t->data2, marks);
  return ((MeshPolThreadFunc)t->visitor)((Polygon *)element, t->data1, t->data2, marks);
}

/*
** A worker's pass: the i-th of N equal runs of list positions, so that each
** worker reads only the records it handles, in order, and no two workers
** share a cache line but at the runs' ends; results are kept in the record's
** own list.  Only a walk with a monitor counts the elements handled (the
** monitor steps by them): without one no worker writes a shared word.
*/
void WorkShare(WorkRecord *r) {
  ThreadWalk *t = r->walk;
  const Walk *w = &t->walk;
  uint64_t count = w->list->count;
  uint32_t begin = (uint32_t)(count * r->index / r->count);
  uint32_t end = (uint32_t)(count * (r->index + 1) / r->count);
  for (uint32_t i = begin; i < end; i++) {
    void *e = w->list->elements[i];
    if (!Passes(w, e))
      continue;
    if (w->types && !TypeAccepted(w->types, (Polygon *)e))
      continue;
    if (t->abort.load(std::memory_order_acquire))
      break;
    intptr_t v = CallThreadVisitor(t, e, VisitorMarks(w, e));
    /* The list was presized to hold every element this record can handle. */
    if (v && t->combiner)
      OrdAppend(&r->results, (void *)v);
    if (t->counting)
      t->handled.fetch_add(1, std::memory_order_relaxed);
  }
}

void WorkItem(RWorker, void *item, intptr_t *result, void *) {
  WorkShare((WorkRecord *)item);
  *result = (intptr_t)item;
}

/* A pool task: the share of record k. */
void PoolShare(void *records, int32_t k) { WorkShare((WorkRecord *)records + k); }

/* Runs under the queue's lock: the record's results reach the combiner in order. */
void WorkFinish(RWorker, intptr_t result, void *) {
  WorkRecord *r = (WorkRecord *)result;
  if (!r)
    return;
  ThreadWalk *t = r->walk;
  for (uint32_t i = 0; i < r->results.count; i++)
    t->combiner((intptr_t)r->results.elements[i], t->data1, t->data2);
  OrdFree(&r->results);
}

struct ThreadCall {
  RWorker queue;
  WorkRecord *records;
  uint32_t count;
  ThreadWalk *walk;
};

void ThreadCallFreeArm(void *p) {
  ThreadCall *c = (ThreadCall *)p;
  if (c->queue)
    RWorkerDestroy(c->queue);
  if (c->records) {
    for (uint32_t i = 0; i < c->count; i++)
      OrdFree(&c->records[i].results);
    FreeHeap(c->records, sizeof(WorkRecord) * c->count);
  }
}

/* The walk on the calling thread: every visitor value goes to the combiner. */
int32_t ThreadWalkInline(ThreadWalk *t, XObject monitor) {
  const Walk *w = &t->walk;
  for (uint32_t i = 0; i < w->list->count; i++) {
    void *e = w->list->elements[i];
    if (!Passes(w, e) || (w->types && !TypeAccepted(w->types, (Polygon *)e)))
      continue;
    intptr_t v = CallThreadVisitor(t, e, VisitorMarks(w, e));
    if (t->combiner)
      t->combiner(v, t->data1, t->data2);
    if (MonitorStopped(monitor))
      return 1;
  }
  return 0;
}

int32_t ThreadedWalk(Mesh *mesh, int32_t kind, MarkMode mode, const uint32_t *types,
                     void *visitor, MeshCombineFunc combiner, void *data1, void *data2,
                     XObject monitor) {
  if (!mesh || !visitor)
    return 0;
  ThreadWalk t;
  WalkSelect(mesh, kind, mode, types, 1, !monitor && !(kind == 1 && types), &t.walk);
  t.kind = kind;
  t.visitor = visitor;
  t.combiner = combiner;
  t.data1 = data1;
  t.data2 = data2;
  t.abort.store(0);
  t.handled.store(0);
  t.counting = monitor != NULL;
  int32_t n = gWalkWorkers.load(std::memory_order_relaxed);
  if (n <= 0)
    n = MTSysNumProcessors();
  if (n <= 1)
    return ThreadWalkInline(&t, monitor);

  ThreadCall call = {NULL, NULL, (uint32_t)n, &t};
  volatile int32_t stopped = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, ThreadCallFreeArm, &call);
  call.records = (WorkRecord *)StdAlloc(sizeof(WorkRecord) * (size_t)n);
  uint32_t live = t.walk.list->count / (uint32_t)n + 1;
  for (int32_t i = 0; i < n; i++) {
    WorkRecord *r = &call.records[i];
    r->walk = &t;
    r->index = (uint32_t)i;
    r->count = (uint32_t)n;
    OrdInit(&r->results);
    if (combiner)
      OrdSetMax(&r->results, live);
  }
  if (!monitor && MTPoolRun(PoolShare, call.records, n)) {
    /* On the parked pool: the records' results reach the combiner in record order here. */
    for (int32_t i = 0; combiner && i < n; i++)
      WorkFinish(NULL, (intptr_t)&call.records[i], NULL);
    CkptEnd();
    return (int32_t)t.abort.load();
  }
  /* With a monitor, or before the pool is made: workers of this walk's own. */
  call.queue = RWorkerCreate(NULL, WorkItem, WorkFinish);
  for (int32_t i = 0; i < n; i++)
    RWorkerAddWork(call.queue, &call.records[i]);
  if (!monitor) {
    RWorkerProcessWork(call.queue, n);
  } else {
    RWorkerProcessWorkAsync(call.queue, n, 0, MT_PRIORITY_NORMAL);
    uint32_t stepped = 0;
    for (;;) {
      int32_t running = RWorkerWaitCompletion(call.queue, 100);
      uint32_t now = t.handled.load(std::memory_order_relaxed);
      for (; stepped < now; stepped++)
        if (MonitorStopped(monitor)) {
          t.abort.store(1, std::memory_order_release);
          stopped = 1;
          break;
        }
      if (stopped || !running)
        break;
    }
    RWorkerWaitCompletion(call.queue, -1);
  }
  CkptEnd();
  return stopped ? 1 : (int32_t)t.abort.load();
}

int32_t DeadWalk(Mesh *mesh, int32_t kind, void *visitor, void *data1, void *data2) {
  if (!mesh || !visitor || !(mesh->flags & (1u << kind)))
    return 0;
  const Ord *list = &mesh->lists[kind].elements;
  for (uint32_t i = 0; i < list->count; i++) {
    void *e = list->elements[i];
    if (!(Hdr(e)->flags & MESH_ELT_DELETED))
      continue;
    int32_t r = kind == 0 ? ((MeshVrtVisitFunc)visitor)((Vertex *)e, data1, data2)
                          : ((MeshPolVisitFunc)visitor)((Polygon *)e, data1, data2);
    if (r)
      return r;
  }
  return 0;
}

}  // namespace

/* ---- Marking ------------------------------------------------------------------- */

void MeshMarkVertex(Vertex *vertex, MarkMode mode) {
  if (vertex)
    vertex->hdr.marks = EditMarks(vertex->hdr.marks, mode);
}

void MeshMarkPolygon(Polygon *polygon, MarkMode mode) {
  if (polygon)
    polygon->hdr.marks = EditMarks(polygon->hdr.marks, mode);
}

/*
** MeshMarkVrts: takes a mesh, a test and an edit mode, an optional visitor
** (its non-zero answer lets the edit happen) and two data words.  The fast
** walk (mode 0, no visitor) edits every live point without testing.
*/
void MeshMarkVrts(Mesh *mesh, MarkMode test, MarkMode edit, MeshVrtMarkFunc visitor,
                  void *data1, void *data2) {
  if (!mesh)
    return;
  Walk w;
  WalkSelect(mesh, 0, test, NULL, 0, !visitor, &w);
  for (uint32_t i = 0; i < w.list->count; i++) {
    Vertex *v = (Vertex *)w.list->elements[i];
    if (!Passes(&w, v))
      continue;
    if (!visitor || visitor(v, data1, data2, v->hdr.marks))
      v->hdr.marks = EditMarks(v->hdr.marks, edit);
  }
}

/* MeshMarkPols: as MeshMarkVrts over polygons, the type list applied after the test. */
void MeshMarkPols(Mesh *mesh, MarkMode test, MarkMode edit, const uint32_t *types,
                  MeshPolMarkFunc visitor, void *data1, void *data2) {
  if (!mesh)
    return;
  Walk w;
  WalkSelect(mesh, 1, test, types, 0, !visitor && !types, &w);
  for (uint32_t i = 0; i < w.list->count; i++) {
    Polygon *p = (Polygon *)w.list->elements[i];
    if (!Passes(&w, p) || !TypeAccepted(types, p))
      continue;
    if (!visitor || visitor(p, data1, data2, p->hdr.marks))
      p->hdr.marks = EditMarks(p->hdr.marks, edit);
  }
}

/* MeshMarkVrtsOfPols: the points of each passing polygon are edited (their marks untested). */
void MeshMarkVrtsOfPols(Mesh *mesh, MarkMode test, MarkMode edit, const uint32_t *types) {
  if (!mesh)
    return;
  Walk w;
  WalkSelect(mesh, 1, test, types, 0, 0, &w);
  for (uint32_t i = 0; i < w.list->count; i++) {
    Polygon *p = (Polygon *)w.list->elements[i];
    if (!Passes(&w, p) || !TypeAccepted(types, p))
      continue;
    for (uint32_t k = 0; k < p->vertexCount; k++)
      MeshMarkVertex(p->vertices[k], edit);
  }
}

/*
** MeshMarkPolsOfVrts: every polygon of the type list that uses a passing
** point is edited.  The edit is the same for each such point, so one pass
** over the polygons that asks whether any of its points passes gives what
** a pass over the points and their adjacent polygons gives.
*/
void MeshMarkPolsOfVrts(Mesh *mesh, MarkMode test, MarkMode edit, const uint32_t *types) {
  if (!mesh)
    return;
  Walk pw, vw;
  WalkSelect(mesh, 0, test, NULL, 0, 0, &vw);
  WalkSelect(mesh, 1, 0, types, 0, 0, &pw);
  for (uint32_t i = 0; i < pw.list->count; i++) {
    Polygon *p = (Polygon *)pw.list->elements[i];
    if (!Passes(&pw, p) || !TypeAccepted(types, p))
      continue;
    for (uint32_t k = 0; k < p->vertexCount; k++)
      if (p->vertices[k] && Passes(&vw, p->vertices[k])) {
        MeshMarkPolygon(p, edit);
        break;
      }
  }
}

int32_t MeshPolTestDelta(Polygon *polygon) {
  return polygon && (polygon->hdr.marks & MESH_MARK_DELTA) ? 1 : 0;
}

/* ---- Walks ------------------------------------------------------------------------ */

/* MeshEnumerateVrts: results as the header says; no frame, nothing armed. */
int32_t MeshEnumerateVrts(Mesh *mesh, MarkMode test, MeshVrtVisitFunc visitor, void *data1,
                          void *data2, XObject monitor) {
  if (!mesh || !visitor)
    return 0;
  Walk w;
  WalkSelect(mesh, 0, test, NULL, 1, !monitor, &w);
  return RunWalk(&w, 0, (void *)visitor, data1, data2, monitor);
}

/*
** MeshEnumVrtsThreaded, MeshEnumPolsThreaded: 0 or 1 as the header says.
** Arms nothing that outlives the call; a failure to make the work records
** or the queue is raised into the caller's frame before any visit.
*/
int32_t MeshEnumVrtsThreaded(Mesh *mesh, MarkMode test, MeshVrtThreadFunc visitor,
                             MeshCombineFunc combiner, void *data1, void *data2,
                             XObject monitor) {
  return ThreadedWalk(mesh, 0, test, NULL, (void *)visitor, combiner, data1, data2, monitor);
}

int32_t MeshEnumPolsThreaded(Mesh *mesh, MarkMode test, const uint32_t *types,
                             MeshPolThreadFunc visitor, MeshCombineFunc combiner, void *data1,
                             void *data2, XObject monitor) {
  return ThreadedWalk(mesh, 1, test, types, (void *)visitor, combiner, data1, data2, monitor);
}

int32_t MeshWalkSetWorkers(int32_t workers) {
  return gWalkWorkers.exchange(workers < 0 ? 0 : workers);
}

/* MeshWalkWorkers: the worker count a threaded walk uses now (the setting, else the processors). */
int32_t MeshWalkWorkers(void) {
  int32_t n = gWalkWorkers.load(std::memory_order_relaxed);
  return n > 0 ? n : MTSysNumProcessors();
}

/* MeshWalkShares: four per walk worker, so that workers woken late still find some and a pass
** does not wait long for its last share; one with one worker. */
uint32_t MeshWalkShares(void) {
  const int32_t workers = MeshWalkWorkers();
  return workers > 1 ? 4u * (uint32_t)workers : 1u;
}

int32_t MeshEnumDeadVrts(Mesh *mesh, MeshVrtVisitFunc visitor, void *data1, void *data2) {
  return DeadWalk(mesh, 0, (void *)visitor, data1, data2);
}

int32_t MeshEnumDeadPols(Mesh *mesh, MeshPolVisitFunc visitor, void *data1, void *data2) {
  return DeadWalk(mesh, 1, (void *)visitor, data1, data2);
}

/* ---- Counts ------------------------------------------------------------------------ */

uint32_t MeshNumVrts(Mesh *mesh) { return MeshListCount(mesh, 0) - MeshListDeletedCount(mesh, 0); }
uint32_t MeshNumPols(Mesh *mesh) { return MeshListCount(mesh, 1) - MeshListDeletedCount(mesh, 1); }
uint32_t MeshNumDeadVrts(Mesh *mesh) { return MeshListDeletedCount(mesh, 0); }
uint32_t MeshNumDeadPols(Mesh *mesh) { return MeshListDeletedCount(mesh, 1); }
uint32_t MeshNumDeltaVrts(Mesh *mesh) { return mesh ? mesh->deltaPoints.count : 0; }
uint32_t MeshNumDeltaPols(Mesh *mesh) { return mesh ? mesh->deltaPolygons.count : 0; }

uint32_t MeshNumMarkedVertices(Mesh *mesh, MarkMode test) {
  if (!mesh)
    return 0;
  Walk w;
  WalkSelect(mesh, 0, test, NULL, 1, 1, &w);
  return WalkCount(&w);
}

uint32_t MeshNumMarkedPolygons(Mesh *mesh, MarkMode test) {
  if (!mesh)
    return 0;
  Walk w;
  WalkSelect(mesh, 1, test, NULL, 1, 1, &w);
  return WalkCount(&w);
}

uint16_t MeshNumVrtInPol(Polygon *polygon) { return polygon ? polygon->vertexCount : 0; }

Vertex *MeshPolVrtByIndex(Polygon *polygon, int32_t index) {
  if (!polygon || index < 0 || index >= (int32_t)polygon->vertexCount)
    return NULL;
  return polygon->vertices[index];
}

/* ---- Polygon enumeration and whole-mesh queries ------------------------------------ */

/*
** MeshEnumeratePols: the polygon walk by marks, types and deltas; the
** visitor's first non-zero result, 1 when the monitor stopped it, else 0.
*/
int32_t MeshEnumeratePols(Mesh *mesh, MarkMode mode, const uint32_t *types,
                          MeshPolVisitFunc visitor, void *data1, void *data2, XObject monitor) {
  if (!mesh || !visitor)
    return 0;
  Walk w;
  WalkSelect(mesh, 1, mode, types, 1, !monitor && !types, &w);
  return RunWalk(&w, 1, (void *)visitor, data1, data2, monitor);
}

/* MeshEnumMeshes: visitor(data, mesh) for every mesh in order of creation, under the mesh-list lock. */
void MeshEnumMeshes(MeshInstVisitFunc visitor, void *data) {
  if (!visitor)
    return;
  MTEnterCS(gMeshLib.listLock);
  for (Mesh *m = gMeshLib.first; m; m = m->next)
    visitor(data, m);
  MTLeaveCS(gMeshLib.listLock);
}

/*
** MeshClear: deletes every polygon and then every point in one batch
** (0x3 announced); the maps stay.  Raises 0x80000002 with the batch closed.
*/
void MeshClear(Mesh *mesh) {
  if (!mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshBatchBegin(mesh);
  CkptArm1(1, MeshBatchEndArm, mesh);
  for (int32_t kind = MESH_KIND_POLYGON; kind >= MESH_KIND_POINT; kind--) {
    /* A deletion may give the mesh its own copy of the list: read the list in use each time. */
    for (uint32_t i = 0; i < MeshListInUse(mesh, kind)->elements.count; i++) {
      void *e = MeshListInUse(mesh, kind)->elements.elements[i];
      if (!(Hdr(e)->flags & MESH_ELT_DELETED))
        MeshDeleteElement(mesh, kind, e);
    }
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  CkptEnd();
}

int32_t MeshIsEmpty(Mesh *mesh) {
  if (!mesh)
    return 1;
  for (int32_t kind = MESH_KIND_POINT; kind <= MESH_KIND_POLYGON; kind++) {
    const Ord *list = &MeshListInUse(mesh, kind)->elements;
    for (uint32_t i = 0; i < list->count; i++)
      if (!(Hdr(list->elements[i])->flags & MESH_ELT_DELETED))
        return 0;
  }
  return 1;
}

/* MeshGetBBox: the box of the live points (sharing a bit with marks when non-zero). */
void MeshGetBBox(Mesh *mesh, uint32_t marks, BBox *box) {
  if (!mesh || !box)
    return;
  const Ord *list = &MeshListInUse(mesh, MESH_KIND_POINT)->elements;
  int32_t first = 1;
  for (uint32_t i = 0; i < list->count; i++) {
    Vertex *v = (Vertex *)list->elements[i];
    if (((v->hdr.flags & MESH_ELT_DELETED) && !mesh->lockCount) || (marks && !(v->hdr.marks & marks)))
      continue;
    const float *f = MeshVertexPosV(mesh, v);
    if (!f)
      continue;
    Vector p = {f[0], f[1], f[2]};
    if (first)
      BBoxInit(box, &p);
    else
      BBoxExpand(box, &p);
    first = 0;
  }
  BBoxSetExtent(box);
}

uint64_t MeshSizeOf(Mesh *mesh) { return 32ull * MeshNumVrts(mesh) + 64ull * MeshNumPols(mesh); }

float MeshPercentChanged(Mesh *mesh) {
  if (!mesh || !mesh->lists[MESH_KIND_POINT].elements.count)
    return 0.0f;
  return (float)mesh->deltaPoints.count / (float)mesh->lists[MESH_KIND_POINT].elements.count;
}
