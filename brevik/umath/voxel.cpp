/*
** Uniform voxel subdivision: a grid of at most 100 cells per axis over a
** fixed set of boxed elements, with per-cell runs of element numbers, a
** voxel walk along rays and a scan over boxes.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/voxel.h>

#define CELL_ROOM ((size_t)USUB_MAX_CELLS * USUB_MAX_CELLS * USUB_MAX_CELLS)

/* ---- Cells and voxels ------------------------------------------------------ */

void USubGridReset(USub *grid) {
  grid->elementCount = 0;
  grid->cells[0].run = nullptr;
  grid->nx = grid->ny = grid->nz = USUB_MAX_CELLS;
  for (int z = 0; z < USUB_MAX_CELLS; z++)
    for (int y = 0; y < USUB_MAX_CELLS; y++)
      for (int x = 0; x < USUB_MAX_CELLS; x++)
        grid->cells[x + USUB_MAX_CELLS * y + USUB_MAX_CELLS * grid->ny * z].count = 0;
}

/* The voxel rule on one axis: -1 on an axis of zero extent. */
static int32_t VoxelAxis(const USub *g, int k, double v) {
  if (!(v >= g->minimum[k])) v = g->minimum[k]; /* also for NaN */
  if (v > g->maximum[k]) v = g->maximum[k];
  if (g->cellsPerUnit[k] == 0.0) return -1;
  return (int32_t)((v - g->minimum[k] + 1e-7) * g->cellsPerUnit[k]);
}

static const int32_t *Counts(const USub *g) { return &g->nx; }

/* The voxel of a point held inside the grid (voxel 0 on a flat axis). */
static void WalkVoxel(const USub *g, const double p[3], int32_t v[3]) {
  for (int k = 0; k < 3; k++) {
    int32_t i = VoxelAxis(g, k, p[k]);
    int32_t n = Counts(g)[k];
    v[k] = i < 0 ? 0 : (i >= n ? n - 1 : i);
  }
}

void USubVectorToVoxel(const USub *grid, const Vector *p, int32_t voxel[3]) {
  voxel[0] = VoxelAxis(grid, 0, p->x);
  voxel[1] = VoxelAxis(grid, 1, p->y);
  voxel[2] = VoxelAxis(grid, 2, p->z);
}

void USubVectorToVoxelF(const USub *grid, const FVector *p, int32_t voxel[3]) {
  voxel[0] = VoxelAxis(grid, 0, p->x);
  voxel[1] = VoxelAxis(grid, 1, p->y);
  voxel[2] = VoxelAxis(grid, 2, p->z);
}

static USubCell *CellAt(const USub *g, int32_t x, int32_t y, int32_t z) {
  return &g->cells[((size_t)z * (size_t)g->ny + (size_t)y) * (size_t)g->nx + (size_t)x];
}

static int InGrid(const USub *g, int32_t x, int32_t y, int32_t z) {
  return x >= 0 && x < g->nx && y >= 0 && y < g->ny && z >= 0 && z < g->nz;
}

USubCell *USubVoxelToIndex(const USub *grid, const int32_t voxel[3]) {
  if (!InGrid(grid, voxel[0], voxel[1], voxel[2])) return nullptr;
  return CellAt(grid, voxel[0], voxel[1], voxel[2]);
}

void *USubIndexToObject(const USub *grid, int32_t number) {
  return grid->elements[number];
}

/* ---- Build ------------------------------------------------------------------ */

/* The cell range of an element: its voxel range widened by one cell on each
** side, clipped to the grid. */
static void ElementRange(const USub *g, const float *box, int32_t lo[3], int32_t hi[3]) {
  for (int k = 0; k < 3; k++) {
    int32_t n = Counts(g)[k];
    lo[k] = VoxelAxis(g, k, box[k]) - 1;
    hi[k] = VoxelAxis(g, k, box[k + 3]) + 1;
    if (lo[k] < 0) lo[k] = 0;
    if (hi[k] > n - 1) hi[k] = n - 1;
  }
}

static void DestroySlotArm(void *slot) { MTSlotDestroy(static_cast<MTSlot>(slot)); }

/* Cells per axis: the square root of the element count, scaled by the
** axis's share of the mean extent, held to 2..100. */
static int32_t AxisCells(double extent, double mean, int32_t b) {
  double n = mean > 0.0 ? (extent / mean) * b : 0.0;
  if (!(n >= 2.0)) return 2;
  if (n >= USUB_MAX_CELLS) return USUB_MAX_CELLS;
  return (int32_t)n;
}

USub *USubCreate(void *const elements[]) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  USub *g = static_cast<USub *>(StdAlloc(sizeof(USub)));
  if (!g) { /* no frame of the caller's takes the failure */
    CkptEnd();
    return nullptr;
  }
  CkptArm2PS(0, StdFreeArm, g, sizeof(USub));
  g->querySlot = MTSlotCreate(sizeof(USubQuery), USubThreadRecordFree, nullptr);
  CkptArm1(0, DestroySlotArm, g->querySlot);
  g->cells = static_cast<USubCell *>(StdAlloc(CELL_ROOM * sizeof(USubCell)));
  CkptArm2PS(0, StdFreeArm, g->cells, CELL_ROOM * sizeof(USubCell));
  USubGridReset(g);
  g->elements = elements;

  int32_t count = 0;
  double sizeSum = 0.0;
  for (int k = 0; k < 3; k++) {
    g->minimum[k] = 1e24;
    g->maximum[k] = -1e24;
  }
  for (; elements[count]; count++) {
    const float *box = static_cast<const float *>(elements[count]);
    for (int k = 0; k < 3; k++) {
      if (box[k] < g->minimum[k]) g->minimum[k] = box[k];
      if (box[k + 3] > g->maximum[k]) g->maximum[k] = box[k + 3];
    }
    sizeSum += (((double)box[3] - box[0]) + ((double)box[4] - box[1]) +
                ((double)box[5] - box[2])) / 3.0;
  }
  g->elementCount = count;
  if (count == 0) {
    /* No elements: an empty box at the origin, queries find nothing. */
    for (int k = 0; k < 3; k++) g->minimum[k] = g->maximum[k] = 0.0;
  }
  for (int k = 0; k < 3; k++) {
    g->extent[k] = g->maximum[k] - g->minimum[k];
    g->centre[k] = g->minimum[k] + g->extent[k] / 2.0;
  }
  g->volume = g->extent[0] * g->extent[1] * g->extent[2];
  g->diagonal = sqrt(g->extent[0] * g->extent[0] + g->extent[1] * g->extent[1] +
                     g->extent[2] * g->extent[2]);
  g->meanElementSize = count > 0 ? sizeSum / count : 0.0;

  double mean = (g->extent[0] + g->extent[1] + g->extent[2]) / 3.0;
  int32_t b = (int32_t)sqrt((double)count);
  if (b < 2) b = 2;
  if (b > USUB_MAX_CELLS) b = USUB_MAX_CELLS;
  g->nx = AxisCells(g->extent[0], mean, b);
  g->ny = AxisCells(g->extent[1], mean, b);
  g->nz = AxisCells(g->extent[2], mean, b);
  for (int k = 0; k < 3; k++)
    g->cellsPerUnit[k] = g->extent[k] != 0.0 ? (Counts(g)[k] - 1) / g->extent[k] : 0.0;

  g->bounds.type = PRIM_CUBE;
  MatrixIdent(&g->bounds.xfrm);
  MatrixIdent(&g->bounds.ixfrm);
  Vector centre = {g->centre[0], g->centre[1], g->centre[2]};
  PrimObjSetPos(&g->bounds, &centre);
  PCubeSetSize(&g->bounds, g->extent[0] / 2.0, g->extent[1] / 2.0, g->extent[2] / 2.0);

  /* Counting pass.  The total is kept in 64 bits: the run array is indexed
  ** by 32-bit numbers, so more references than that cannot be stored. */
  int64_t total = 0;
  int32_t lo[3], hi[3];
  for (int32_t i = 0; i < count; i++) {
    ElementRange(g, static_cast<const float *>(elements[i]), lo, hi);
    for (int32_t x = lo[0]; x <= hi[0]; x++)
      for (int32_t y = lo[1]; y <= hi[1]; y++)
        for (int32_t z = lo[2]; z <= hi[2]; z++) {
          CellAt(g, x, y, z)->count++;
          total++;
        }
  }
  if (total + 1 > INT32_MAX) {
    DBLprintf(1, "voxel grid of %lld cell references is too large\n", (long long)total);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  g->runLength = (int32_t)(total + 1);
  g->runs = static_cast<int32_t *>(StdAlloc((size_t)g->runLength * sizeof(int32_t)));

  int32_t *next = g->runs;
  for (int32_t x = 0; x < g->nx; x++)
    for (int32_t y = 0; y < g->ny; y++)
      for (int32_t z = 0; z < g->nz; z++) {
        USubCell *c = CellAt(g, x, y, z);
        if (c->count) {
          c->run = next;
          next += c->count;
          c->count = 0;
        } else {
          c->run = nullptr;
        }
      }

  for (int32_t i = 0; i < count; i++) {
    ElementRange(g, static_cast<const float *>(elements[i]), lo, hi);
    for (int32_t x = lo[0]; x <= hi[0]; x++)
      for (int32_t y = lo[1]; y <= hi[1]; y++)
        for (int32_t z = lo[2]; z <= hi[2]; z++) {
          USubCell *c = CellAt(g, x, y, z);
          c->run[c->count++] = i;
        }
  }
  CkptEnd();
  return g;
}

void USubThreadRecordFree(void *record, void *data) {
  (void)data;
  USubQuery *q = static_cast<USubQuery *>(record);
  FreeHeap(q->stamps, (size_t)q->capacity * sizeof(uint32_t));
  FreeHeap(q->results, (size_t)q->capacity * sizeof(void *));
  q->stamps = nullptr;
  q->results = nullptr;
  q->resultCount = 0;
  q->stamp = 0;
  q->capacity = 0;
  q->initialised = 0;
}

void USubDestroy(USub *grid) {
  if (!grid) return;
  MTSlotDestroy(grid->querySlot);
  FreeHeap(grid->cells, CELL_ROOM * sizeof(USubCell));
  FreeHeap(grid->runs, (size_t)grid->runLength * sizeof(int32_t));
  FreeHeap(grid, sizeof(USub));
}

/* ---- Queries -------------------------------------------------------------- */

/* Visitor of the voxel walk: a non-zero result ends it. */
typedef int32_t (*VoxelVisit)(USub *g, const int32_t voxel[3], void *context);

/*
** Walks from voxel a to voxel b one face at a time (ax + ay + az + 1
** voxels), stepping the axis that lags most behind the straight line.
*/
static int32_t Walk(USub *g, const int32_t a[3], const int32_t b[3], VoxelVisit visit,
                    void *context) {
  int32_t v[3] = {a[0], a[1], a[2]}, s[3], d[3];
  for (int k = 0; k < 3; k++) {
    int32_t diff = b[k] - a[k];
    s[k] = (diff > 0) - (diff < 0);
    d[k] = diff < 0 ? -diff : diff;
  }
  int32_t eyx = d[1] - d[0], ezx = d[2] - d[0], eyz = d[1] - d[2];
  int32_t steps = d[0] + d[1] + d[2] + 1;
  for (int32_t i = 0; i < steps; i++) {
    if (InGrid(g, v[0], v[1], v[2])) {
      int32_t r = visit(g, v, context);
      if (r) return r;
    }
    if (eyx < 0 && ezx < 0) {
      v[0] += s[0];
      eyx += 2 * d[1];
      ezx += 2 * d[2];
    } else if (eyx < 0 || eyz < 0) {
      v[2] += s[2];
      ezx -= 2 * d[0];
      eyz += 2 * d[1];
    } else {
      v[1] += s[1];
      eyx -= 2 * d[0];
      eyz -= 2 * d[2];
    }
  }
  return 0;
}

/* The walk's ends: where the ray enters the grid's box (or its origin when it
** starts inside) and where it leaves.  0 when it misses the box. */
static int RayEnds(USub *g, const Vector *origin, const Vector *dir, int32_t a[3], int32_t b[3]) {
  if (g->elementCount == 0) return 0;
  PrimHit hits[2];
  int32_t n = PrimObjIntersect(&g->bounds, origin, dir, hits, 0);
  if (n == 0) return 0;
  double p[3] = {hits[0].worldPos.x, hits[0].worldPos.y, hits[0].worldPos.z};
  WalkVoxel(g, p, a);
  if (n >= 2) {
    double q[3] = {hits[1].worldPos.x, hits[1].worldPos.y, hits[1].worldPos.z};
    WalkVoxel(g, q, b);
  } else {
    /* One crossing only (a grazing ray): the walk stays where it starts. */
    memcpy(b, a, 3 * sizeof(int32_t));
  }
  return 1;
}

/* The calling thread's query record, its arrays made on first use. */
static USubQuery *QueryRecord(USub *g) {
  USubQuery *q = static_cast<USubQuery *>(MTSlotGet(g->querySlot));
  if (!q) {
    if (!MTSysGetThreadID())
      DB_CHECK_FAILED("umath", KXe_FAILED, "USubIntersect", "thread without a thread record");
    return nullptr;
  }
  if (q->initialised) return q;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  int32_t capacity = g->elementCount + 1;
  uint32_t *stamps = static_cast<uint32_t *>(StdAlloc((size_t)capacity * sizeof(uint32_t)));
  CkptArm2PS(0, StdFreeArm, stamps, (size_t)capacity * sizeof(uint32_t));
  void **results = static_cast<void **>(StdAlloc((size_t)capacity * sizeof(void *)));
  if (!stamps || !results) { /* no frame of the caller's takes the failure */
    FreeHeap(stamps, (size_t)capacity * sizeof(uint32_t));
    CkptEnd();
    return nullptr;
  }
  q->stamps = stamps;
  q->results = results;
  q->capacity = capacity;
  q->resultCount = 0;
  q->stamp = 1;
  q->initialised = 1;
  CkptEnd();
  return q;
}

static int32_t CollectVisit(USub *g, const int32_t voxel[3], void *context) {
  USubQuery *q = static_cast<USubQuery *>(context);
  const USubCell *c = CellAt(g, voxel[0], voxel[1], voxel[2]);
  for (uint32_t i = 0; i < c->count; i++) {
    int32_t e = c->run[i];
    if (q->stamps[e] != q->stamp) {
      q->stamps[e] = q->stamp;
      q->results[q->resultCount++] = g->elements[e];
    }
  }
  return 0;
}

void **USubIntersect(USub *grid, const Vector *origin, const Vector *dir) {
  int32_t a[3], b[3];
  if (!RayEnds(grid, origin, dir, a, b)) return nullptr;
  USubQuery *q = QueryRecord(grid);
  if (!q) return nullptr;
  if (++q->stamp == 0) {
    /* The stamp wrapped: old marks could match again, so clear them. */
    memset(q->stamps, 0, (size_t)q->capacity * sizeof(uint32_t));
    q->stamp = 1;
  }
  q->resultCount = 0;
  Walk(grid, a, b, CollectVisit, q);
  q->results[q->resultCount] = nullptr;
  return q->results;
}

/* The caller's scan callback and its two values. */
typedef struct ScanContext {
  USubScanFn callback;
  void *a;
  void *user;
} ScanContext;

static int32_t ScanVisit(USub *g, const int32_t voxel[3], void *context) {
  const ScanContext *s = static_cast<const ScanContext *>(context);
  return s->callback ? s->callback(g, voxel, s->a, s->user) : 0;
}

int32_t USubRayScanVoxels(USub *grid, const Vector *origin, const Vector *dir,
                          USubScanFn callback, void *a, void *user) {
  int32_t from[3], to[3];
  if (!RayEnds(grid, origin, dir, from, to)) return 0;
  ScanContext s = {callback, a, user};
  return Walk(grid, from, to, ScanVisit, &s);
}

int32_t USubBoxScanVoxels(USub *grid, const Vector *min, const Vector *max, USubScanFn callback,
                          void *a, void *user) {
  if (grid->elementCount == 0) return 0;
  double p[3] = {min->x, min->y, min->z}, q[3] = {max->x, max->y, max->z};
  int32_t lo[3], hi[3];
  WalkVoxel(grid, p, lo);
  WalkVoxel(grid, q, hi);
  if (hi[0] < lo[0]) return 0;
  if (!callback) return 0;
  int32_t v[3];
  for (v[0] = lo[0]; v[0] <= hi[0]; v[0]++)
    for (v[1] = lo[1]; v[1] <= hi[1]; v[1]++)
      for (v[2] = lo[2]; v[2] <= hi[2]; v[2]++) {
        int32_t r = callback(grid, v, a, user);
        if (r) return r;
      }
  return 0;
}
