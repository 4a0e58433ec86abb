/*
** Grids of regular quads.  A quad whose neighbourhood is regular keeps
** only its 4x4 control net; the points of the current level are produced
** on request by uniform Catmull-Clark steps on windows of the net and kept
** in a grid entry of the asking thread (the main thread's is entry 0; every
** other thread registers one of its own in the data on first use, so a
** grid stays valid for its thread until that thread's next request).
** Entries are registered and grids computed under the data's lock, which
** is taken after the meta-data lock, never before.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

/* The calling thread's identity and its last few entries, keyed by the data's serial. */
thread_local char tAnchor;
struct ThreadEntry {
  uint64_t serial;
  PSQuadGrid *entry;
};
thread_local ThreadEntry tEntries[4];
thread_local uint32_t tNext;

void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/* Output bits of the refinement mask: faces 0..8, edges 9..20, vertices 21..24. */
inline bool Want(uint32_t mask, int bit) { return (mask >> bit) & 1u; }

void GrowPoints(PSQuadGrid *g, int32_t count) {
  if (g->capacity >= count)
    return;
  if (g->capacity > 0)
    FreeHeap(g->points, sizeof(float[3]) * (size_t)g->capacity);
  g->points = NULL;
  g->capacity = 0;
  g->points = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)count);
  g->capacity = count;
}

}  // namespace

/*
** PSQuad_RefineWindow: one Catmull-Clark step on the 4x4 window of a float
** grid at (row + i stride, col + j stride) of a grid width points wide;
** the 9 face, 12 edge and 4 vertex points it computes go to the step
** buffers, only those whose mask bit is set.
*/
void PSQuad_RefineWindow(const float (*grid)[3], int32_t col, int32_t row, int32_t width,
                         int32_t stride, double (*faces)[3], double (*edges)[3],
                         double (*verts)[3], uint32_t mask) {
  auto P = [&](int32_t i, int32_t j) { return grid[(size_t)(row + i * stride) * width + col + j * stride]; };
  double F[9][3];
  for (int32_t i = 0; i < 3; i++)
    for (int32_t j = 0; j < 3; j++)
      for (int c = 0; c < 3; c++) {
        float s = P(i, j)[c] + P(i, j + 1)[c] + P(i + 1, j)[c] + P(i + 1, j + 1)[c];
        F[3 * i + j][c] = s * 0.25;
      }
  for (int32_t f = 0; f < 9; f++)
    if (Want(mask, f))
      memcpy(faces[f], F[f], sizeof F[f]);
  for (int32_t e = 0; e < 12; e++) {
    if (!Want(mask, 9 + e))
      continue;
    int32_t t = e % 3;
    const float *a, *b;
    const double *f1, *f2;
    if (e < 6) { /* horizontal, window row 1 or 2 between columns t and t + 1 */
      int32_t r = e < 3 ? 1 : 2;
      a = P(r, t), b = P(r, t + 1), f1 = F[3 * (r - 1) + t], f2 = F[3 * r + t];
    } else { /* vertical, window column 1 or 2 between rows t and t + 1 */
      int32_t c = e < 9 ? 1 : 2;
      a = P(t, c), b = P(t + 1, c), f1 = F[3 * t + c - 1], f2 = F[3 * t + c];
    }
    for (int c = 0; c < 3; c++) {
      float s = a[c] + b[c] + (float)f1[c] + (float)f2[c];
      edges[e][c] = s * 0.25;
    }
  }
  static const int32_t kVert[4][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
  for (int32_t v = 0; v < 4; v++) {
    if (!Want(mask, 21 + v))
      continue;
    int32_t i = kVert[v][0], j = kVert[v][1];
    for (int c = 0; c < 3; c++) {
      float s = P(i - 1, j)[c] + P(i + 1, j)[c] + P(i, j - 1)[c] + P(i, j + 1)[c] +
                (float)F[3 * (i - 1) + j - 1][c] + (float)F[3 * (i - 1) + j][c] +
                (float)F[3 * i + j - 1][c] + (float)F[3 * i + j][c];
      verts[v][c] = s * 0.0625 + P(i, j)[c] * 0.5;
    }
  }
}

/*
** PSQuad_BlockIO: moves the 5x5 block at (row + i stride, col + j stride)
** of a grid width points wide between the grid and the step buffers (read
** non-zero: grid to buffers).  Faces at the even rows and columns, vertex
** points at the odd ones, edge points between.
*/
void PSQuad_BlockIO(float (*grid)[3], int32_t col, int32_t row, int32_t stride, int32_t width,
                    double (*faces)[3], double (*edges)[3], double (*verts)[3], int32_t read) {
  for (int32_t a = 0; a < 5; a++)
    for (int32_t b = 0; b < 5; b++) {
      double *x;
      if (!(a & 1) && !(b & 1))
        x = faces[3 * (a / 2) + b / 2];
      else if ((a & 1) && (b & 1))
        x = verts[2 * (a / 2) + b / 2];
      else if (!(a & 1))
        x = edges[(b == 1 ? 6 : 9) + a / 2];
      else
        x = edges[(a == 1 ? 0 : 3) + b / 2];
      float *g = grid[(size_t)(row + a * stride) * width + col + b * stride];
      for (int c = 0; c < 3; c++) {
        if (read)
          x[c] = g[c];
        else
          g[c] = (float)x[c];
      }
    }
}

/*
** PSQuad_GridCache: takes a state; the calling thread's grid entry (entry 0
** on the main thread), registered on first use.  Null when memory runs out.
*/
PSQuadGrid *PSQuad_GridCache(PSUBData *d) {
  if (!d)
    return NULL;
  if (MTSysMainThread())
    return d->mainGrid; /* the array may be growing under the lock */
  for (ThreadEntry &t : tEntries)
    if (t.serial == d->serial && t.entry)
      return t.entry;
  PSQuadGrid *volatile found = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  /* The entry array is read under the lock only: another thread may be
     growing it. */
  MTLockLock(d->lock);
  CkptArm1(1, UnlockArm, d->lock);
  for (int32_t i = 1; d->gridCaches && i < d->gridCacheCount && !found; i++)
    if (d->gridCaches[i]->thread == &tAnchor)
      found = d->gridCaches[i];
  if (!found && d->gridCaches) {
    if (d->gridCacheCount == d->gridCacheRoom) {
      int32_t room = d->gridCacheRoom * 2;
      d->gridCaches = (PSQuadGrid **)StdRealloc(d->gridCaches, sizeof(PSQuadGrid *) * (size_t)d->gridCacheRoom,
                                                 sizeof(PSQuadGrid *) * (size_t)room);
      d->gridCacheRoom = room;
    }
    PSQuadGrid *g = (PSQuadGrid *)StdAlloc(sizeof *g);
    g->thread = &tAnchor;
    d->gridCaches[d->gridCacheCount++] = g;
    found = g;
  }
  CkptEnd();
  if (!found)
    return NULL;
  ThreadEntry &slot = tEntries[tNext++ & 3];
  slot.serial = d->serial;
  slot.entry = found;
  return found;
}

/* PSUBGridCachesFree: frees every registered grid entry with its points. */
void PSUBGridCachesFree(PSUBData *d) {
  for (int32_t i = 0; d->gridCaches && i < d->gridCacheCount; i++) {
    PSQuadGrid *g = d->gridCaches[i];
    if (g && g->capacity > 0)
      FreeHeap(g->points, sizeof(float[3]) * (size_t)g->capacity);
    if (g)
      FreeHeap(g, sizeof *g);
  }
  if (d->gridCacheRoom > 0)
    FreeHeap(d->gridCaches, sizeof(PSQuadGrid *) * (size_t)d->gridCacheRoom);
  d->gridCaches = NULL;
  d->mainGrid = NULL;
  d->gridCacheCount = 0;
  d->gridCacheRoom = 0;
}

/*
** PSQuad_Grid: takes a channel and a regular quad; the calling thread's
** entry holding the (2^n + 1)^2 points of the quad at the current level,
** n the current level less the quad's level, row by row from corner 0
** ((0, 0)) towards corner 1 ((0, 2^n)); corner 2 at (2^n, 2^n).  Null for
** a quad without a net and when n is 0 or less (a quad at or above the
** current level has no grid), or when memory runs out.
*/
PSQuadGrid *PSQuad_Grid(PSUBChannel *ch, PSQuad *q) {
  if (!ch || !q || !(q->levelFlags & PSQ_REGULAR) || !q->vectors)
    return NULL;
  PSUBData *D = ch->state;
  PSQuadGrid *g = PSQuad_GridCache(D);
  if (!g)
    return NULL;
  int32_t n = D->currentLevel - (q->levelFlags & PSQ_LEVEL);
  if (n <= 0 || n > 12)
    return NULL;
  int32_t side = (1 << n) + 1;
  if (g->quad == q && g->side == side && g->channel == ch && g->generation == ch->generation)
    return g;
  PSQuadGrid *volatile result = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    g->quad = NULL;
    return NULL;
  }
  MTLockLock(D->lock);
  CkptArm1(1, UnlockArm, D->lock);
  g->quad = NULL;
  double F[9][3], E[12][3], V[4][3];
  PSQuad_RefineWindow((const float(*)[3])q->vectors, 0, 0, 4, 1, F, E, V, 0x1FFFFFFu);
  if (n == 1) {
    GrowPoints(g, 9);
    const double *order[9] = {V[0], E[1], V[1], E[7], F[4], E[10], V[2], E[4], V[3]};
    for (int i = 0; i < 9; i++)
      for (int c = 0; c < 3; c++)
        g->points[i][c] = (float)order[i][c];
  } else {
    int32_t s = (1 << (n + 1)) + 1;
    GrowPoints(g, 2 * s * s);
    float(*A)[3] = g->points, (*B)[3] = g->points + (size_t)s * s;
    PSQuad_BlockIO(A, 0, 0, 1 << (n - 1), s, F, E, V, 0);
    int32_t o = 0;
    for (int32_t l = 1; l <= n - 1; l++) {
      memcpy(B, A, sizeof(float[3]) * (size_t)s * s);
      int32_t h = 1 << (n - l), w = 1 << l;
      for (int32_t i = 0; i < w; i++)
        for (int32_t j = 0; j < w; j++) {
          PSQuad_RefineWindow((const float(*)[3])B, o + j * h, o + i * h, s, h, F, E, V, 0x1FFFFFFu);
          PSQuad_BlockIO(A, o + j * h + h / 2, o + i * h + h / 2, h / 2, s, F, E, V, 0);
        }
      o += h / 2;
    }
    int32_t from = 1 << (n - 1);
    for (int32_t r = 0; r < side; r++)
      memmove(g->points[(size_t)r * side], A[(size_t)(r + from) * s + from], sizeof(float[3]) * (size_t)side);
  }
  g->quad = q;
  g->channel = ch;
  g->generation = ch->generation;
  g->side = side;
  g->count = side * side;
  result = g;
  CkptEnd();
  return result;
}
