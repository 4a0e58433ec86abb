/*
** Position change lists: points to move grouped under caller keys, new
** positions computed chunk by chunk by a caller callback on several
** threads, written into the instance's own position map, and the points
** that really moved reported afterwards.
*/
#include <string.h>

#include <mutex>

#include <brevik/db.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/workq.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"

/* One key's points. */
typedef struct CramGroup {
  struct CramGroup *next; /* hash chain */
  uint32_t key;
  Ord points;
  Ord deltas;    /* with old positions: the points, cleared when unmoved */
  float *old;    /* with old positions: three floats per point */
  uint32_t oldCapacity;
  float **dest;  /* while writing: each point's floats in the own position map */
  uint32_t destCapacity;
} CramGroup;

struct MeshCramList {
  Mesh *mesh;
  Hash *groups;
  uint32_t count;
  uint32_t keepOld;
  /* Every point added, for refusing a second add (open addressing). */
  Vertex **seen;
  uint32_t seenCapacity;
};

namespace {

const int32_t kChunk = MESH_CRAM_CHUNK;

uint32_t GroupHash(const void *entry) { return ((const CramGroup *)entry)->key; }

void FreeGroup(CramGroup *g) {
  OrdFree(&g->points);
  OrdFree(&g->deltas);
  if (g->old)
    FreeHeap(g->old, sizeof(float) * 3 * g->oldCapacity);
  if (g->dest)
    FreeHeap(g->dest, sizeof(float *) * g->destCapacity);
  FreeHeap(g, sizeof *g);
}

void GroupFreeArm(void *g, size_t) { FreeGroup((CramGroup *)g); }
void ListFreeArm(void *list) { MeshCramListDestroy((MeshCramList *)list); }

CramGroup *FindGroup(MeshCramList *list, uint32_t key) {
  for (CramGroup *g = (CramGroup *)HashLookupDB(list->groups, key); g; g = g->next)
    if (g->key == key)
      return g;
  return NULL;
}

uint32_t Slot(const Vertex *v, uint32_t capacity) {
  uintptr_t h = (uintptr_t)v;
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  return (uint32_t)(h >> 32) & (capacity - 1);
}

void SeenPut(Vertex **table, uint32_t capacity, Vertex *v) {
  uint32_t j = Slot(v, capacity);
  while (table[j])
    j = (j + 1) & (capacity - 1);
  table[j] = v;
}

/* Room in the set of added points for one more (raises 0x80000002). */
void SeenReserve(MeshCramList *list) {
  if ((list->count + 1) * 2 <= list->seenCapacity)
    return;
  uint32_t capacity = list->seenCapacity ? list->seenCapacity * 2 : 64;
  Vertex **table = (Vertex **)StdAlloc(sizeof(Vertex *) * capacity);
  for (uint32_t i = 0; i < list->seenCapacity; i++)
    if (list->seen[i])
      SeenPut(table, capacity, list->seen[i]);
  if (list->seen)
    FreeHeap(list->seen, sizeof(Vertex *) * list->seenCapacity);
  list->seen = table;
  list->seenCapacity = capacity;
}

/* 1 when the point was added before; else records it. */
int32_t SeenInsert(MeshCramList *list, Vertex *v) {
  for (uint32_t i = Slot(v, list->seenCapacity);; i = (i + 1) & (list->seenCapacity - 1)) {
    if (list->seen[i] == v)
      return 1;
    if (!list->seen[i]) {
      list->seen[i] = v;
      return 0;
    }
  }
}

void GrowOld(CramGroup *g, uint32_t need) {
  if (need <= g->oldCapacity)
    return;
  uint32_t capacity = g->oldCapacity ? g->oldCapacity * 2 : 16;
  while (capacity < need)
    capacity *= 2;
  float *old = (float *)StdAlloc(sizeof(float) * 3 * capacity);
  if (g->old) {
    memcpy(old, g->old, sizeof(float) * 3 * g->oldCapacity);
    FreeHeap(g->old, sizeof(float) * 3 * g->oldCapacity);
  }
  g->old = old;
  g->oldCapacity = capacity;
}

/* ---- Writing ------------------------------------------------------------------------ */

/* The process-wide write state: one MeshCramPositions at a time. */
struct WriteState {
  std::mutex call;  /* serialises whole writes */
  std::mutex take;  /* guards taking chunks */
  MeshCramChunk *records;
  int32_t recordCount;
  /* The write under way. */
  MeshCramList *list;
  MeshCramFunc callback;
  void *data;
  VMap *readMap;
  CramGroup **order;
  uint32_t orderCount;
  uint32_t current;
  uint32_t index;
  int32_t chunk;
};

WriteState gWrite;

void FreeRecord(MeshCramChunk *r) {
  float *arrays[6] = {r->inX, r->inY, r->inZ, r->outX, r->outY, r->outZ};
  for (float *a : arrays)
    if (a)
      FreeHeap(a, sizeof(float) * kChunk);
}

/* Makes chunk records up to count (the calling thread, inside the write lock). */
void EnsureRecords(int32_t count) {
  if (count <= gWrite.recordCount)
    return;
  MeshCramChunk *records = (MeshCramChunk *)StdAlloc(sizeof(MeshCramChunk) * (size_t)count);
  if (gWrite.records) {
    memcpy(records, gWrite.records, sizeof(MeshCramChunk) * (size_t)gWrite.recordCount);
    FreeHeap(gWrite.records, sizeof(MeshCramChunk) * (size_t)gWrite.recordCount);
  }
  gWrite.records = records;
  int32_t made = gWrite.recordCount;
  gWrite.recordCount = count;
  for (int32_t i = made; i < count; i++) {
    MeshCramChunk *r = &records[i];
    r->index = (uint32_t)i;
    float **arrays[6] = {&r->inX, &r->inY, &r->inZ, &r->outX, &r->outY, &r->outZ};
    for (float **a : arrays)
      *a = (float *)StdAlloc(sizeof(float) * kChunk);
  }
}

/* The next chunk into the record; 0 when no group is left. */
int32_t TakeChunk(MeshCramChunk *r, CramGroup **group, uint32_t *start) {
  std::lock_guard<std::mutex> hold(gWrite.take);
  while (gWrite.current < gWrite.orderCount) {
    CramGroup *g = gWrite.order[gWrite.current];
    if (gWrite.index >= g->points.count) {
      gWrite.current++;
      gWrite.index = 0;
      continue;
    }
    uint32_t left = g->points.count - gWrite.index;
    uint32_t n = left < (uint32_t)gWrite.chunk ? left : (uint32_t)gWrite.chunk;
    *group = g;
    *start = gWrite.index;
    r->points = (Vertex **)g->points.elements + gWrite.index;
    r->deltas = g->deltas.elements ? (Vertex **)g->deltas.elements + gWrite.index : NULL;
    r->old = g->old ? g->old + 3 * gWrite.index : NULL;
    r->key = g->key;
    r->count = (int32_t)n;
    gWrite.index += n;
    return 1;
  }
  return 0;
}

void Work(MeshCramChunk *r) {
  CramGroup *g = NULL;
  uint32_t start = 0;
  int32_t keepOld = gWrite.list->keepOld != 0;
  while (TakeChunk(r, &g, &start)) {
    for (int32_t i = 0; i < r->count; i++) {
      const float *p = VMapPGet(gWrite.readMap, r->points[i], NULL);
      if (p)
        r->inX[i] = p[0], r->inY[i] = p[1], r->inZ[i] = p[2];
    }
    gWrite.callback(gWrite.data, r);
    for (int32_t i = 0; i < r->count; i++) {
      if (keepOld && FCompare(r->outX[i], r->old[3 * i]) == 0 &&
          FCompare(r->outY[i], r->old[3 * i + 1]) == 0 &&
          FCompare(r->outZ[i], r->old[3 * i + 2]) == 0)
        r->deltas[i] = NULL;
      float *d = g->dest[start + (uint32_t)i];
      d[0] = r->outX[i], d[1] = r->outY[i], d[2] = r->outZ[i];
    }
    r->total += r->count;
  }
}

/* Pool task k: chunks into record k until none is left. */
void WorkTask(void *data, int32_t k) {
  (void)data;
  Work(&gWrite.records[k]);
}

/* Each point's floats in the own position map, made on this thread (workers never allocate). */
void FillDestinations(VMap *own) {
  for (uint32_t i = 0; i < gWrite.orderCount; i++) {
    CramGroup *g = gWrite.order[i];
    if (g->destCapacity < g->points.count) {
      float **d = (float **)StdAlloc(sizeof(float *) * g->points.count);
      if (g->dest)
        FreeHeap(g->dest, sizeof(float *) * g->destCapacity);
      g->dest = d;
      g->destCapacity = g->points.count;
    }
    for (uint32_t j = 0; j < g->points.count; j++)
      g->dest[j] = VMapOwnValues(own, (Vertex *)g->points.elements[j]);
  }
}

void OrderFreeArm(void *order, size_t size) { FreeHeap(order, size); }
void UnlockCallArm(void) { gWrite.call.unlock(); }

}  // namespace

/* ---- Plan ---------------------------------------------------------------------------- */

void MeshCramPlan(uint32_t points, int32_t processors, int32_t *threads, int32_t *chunk) {
  int32_t p = processors > 0 ? processors : 1;
  if (points / (uint32_t)p >= (uint32_t)kChunk) {
    *threads = p;
    *chunk = kChunk;
    return;
  }
  uint32_t blocks = (points + kChunk - 1) / kChunk;
  int32_t t = (uint32_t)p < blocks ? p : (int32_t)blocks;
  if (t < 1)
    t = 1;
  uint32_t c = points / (uint32_t)t;
  c &= ~7u;
  if (t == 1 || c == 0) {
    /* Small writes run on the calling thread in whole chunks. */
    *threads = 1;
    *chunk = kChunk;
    return;
  }
  *threads = t;
  *chunk = c < (uint32_t)kChunk ? (int32_t)c : kChunk;
}

/* ---- Lists ------------------------------------------------------------------------------ */

/* MeshCramListCreate: takes (mesh, keepOld); a new empty list.  Raises 0x80000002; null for null. */
MeshCramList *MeshCramListCreate(Mesh *mesh, int32_t keepOld) {
  MeshCramList *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshCramList *l = (MeshCramList *)StdAlloc(sizeof *l);
  CkptArm1(0, ListFreeArm, l);
  l->mesh = mesh;
  l->keepOld = keepOld ? 1 : 0;
  l->groups = HashCreate(GroupHash);
  made = l;
  CkptEnd();
  return made;
}

void MeshCramListDestroy(MeshCramList *list) {
  if (!list)
    return;
  if (list->groups) {
    for (uint32_t b = 0; b < list->groups->bucketCount; b++) {
      CramGroup *g = (CramGroup *)list->groups->buckets[b];
      while (g) {
        CramGroup *next = g->next;
        FreeGroup(g);
        g = next;
      }
      list->groups->buckets[b] = NULL;
    }
    HashDestroy(list->groups);
  }
  if (list->seen)
    FreeHeap(list->seen, sizeof(Vertex *) * list->seenCapacity);
  FreeHeap(list, sizeof *list);
}

/*
** MeshCramListAdd: takes (list, point, key); adds the point to the key's
** group (with its current position when the list keeps old positions).  A
** point already in the list is left where it is (a failed-check line): two
** workers would write one value.  Raises 0x80000002 with the list as it was.
*/
void MeshCramListAdd(MeshCramList *list, Vertex *point, uint32_t key) {
  if (!list || !point)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SeenReserve(list);
  CramGroup *g = FindGroup(list, key);
  int32_t fresh = !g;
  if (fresh) {
    g = (CramGroup *)StdAlloc(sizeof *g);
    CkptArm2PS(0, GroupFreeArm, g, sizeof *g);
    g->key = key;
  }
  OrdIncrementMax(&g->points, 1);
  if (list->keepOld) {
    OrdIncrementMax(&g->deltas, 1);
    GrowOld(g, g->points.count + 1);
  }
  CkptEnd();
  /* Nothing below raises. */
  if (SeenInsert(list, point)) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshCramListAdd:",
              "point added twice");
    if (fresh)
      FreeGroup(g);
    return;
  }
  if (fresh)
    HashAdd(list->groups, g);
  if (list->keepOld) {
    MeshVertexPosF(list->mesh, point, g->old + 3 * g->points.count);
    OrdAppend(&g->deltas, point);
  }
  OrdAppend(&g->points, point);
  list->count++;
}

uint32_t MeshCramListSize(MeshCramList *list) { return list ? list->count : 0; }

/*
** MeshCramPositions: takes (list, callback, data); the new positions of the
** list's points, computed by callback(data, chunk) on the calling thread
** and the process's parked pool (one record per processor at most, one per
** 512 points), written into the mesh's own position map.  Calls are
** serialised.  Raises 0x80000002 before any callback runs, and a
** callback's failure once every chunk taken has ended.
*/
void MeshCramPositions(MeshCramList *list, MeshCramFunc callback, void *data) {
  if (!list || !callback || !list->count)
    return;
  size_t orderBytes = sizeof(CramGroup *) * HashNumEntries(list->groups);
  gWrite.call.lock();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnlockCallArm);
  CramGroup **order = (CramGroup **)StdAlloc(orderBytes);
  CkptArm2PS(1, OrderFreeArm, order, orderBytes);
  uint32_t n = 0;
  for (uint32_t b = 0; b < list->groups->bucketCount; b++)
    for (CramGroup *g = (CramGroup *)list->groups->buckets[b]; g; g = g->next)
      order[n++] = g;
  Mesh *mesh = list->mesh;
  Mesh *source = mesh->source ? mesh->source : mesh;
  VMap *read = MeshPositionMap(source, 0);
  VMap *own = MeshPositionMap(mesh, 1);
  gWrite.order = order;
  gWrite.orderCount = n;
  FillDestinations(own);
  int32_t threads = 1, chunk = kChunk;
  MeshCramPlan(list->count, MeshWalkWorkers(), &threads, &chunk);
  EnsureRecords(threads);
  gWrite.list = list;
  gWrite.callback = callback;
  gWrite.data = data;
  gWrite.readMap = read;
  gWrite.current = 0;
  gWrite.index = 0;
  gWrite.chunk = chunk;
  /* On the process's parked pool, the calling thread taking records too; without it
     the calling thread takes every chunk. */
  if (threads == 1 || !MTPoolRun(WorkTask, NULL, threads))
    Work(&gWrite.records[0]);
  gWrite.list = NULL;
  gWrite.order = NULL;
  CkptEnd();
}

/*
** MeshCramEnumerateDeltas: takes (list, visitor, data1, data2); with old
** positions kept, visitor(point, data1, data2) for every point of every
** group still in the delta list (after a write: the points that moved); a
** non-zero result stops the walk.
*/
void MeshCramEnumerateDeltas(MeshCramList *list, MeshVrtVisitFunc visitor, void *data1,
                             void *data2) {
  if (!list || !visitor || !list->count || !list->keepOld)
    return;
  for (uint32_t b = 0; b < list->groups->bucketCount; b++)
    for (CramGroup *g = (CramGroup *)list->groups->buckets[b]; g; g = g->next)
      for (uint32_t i = 0; i < g->deltas.count; i++) {
        Vertex *v = (Vertex *)g->deltas.elements[i];
        if (v && visitor(v, data1, data2))
          return;
      }
}

/* MeshCramShutdown: frees the chunk records (library shut-down). */
void MeshCramShutdown(void) {
  for (int32_t i = 0; i < gWrite.recordCount; i++)
    FreeRecord(&gWrite.records[i]);
  if (gWrite.records)
    FreeHeap(gWrite.records, sizeof(MeshCramChunk) * (size_t)gWrite.recordCount);
  gWrite.records = NULL;
  gWrite.recordCount = 0;
}
