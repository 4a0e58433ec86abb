/*
** Adaptive edge-split tessellation of displaced segments.
**
** A pass visits every triangle the segment held when it began and splits
** each edge longer than its camera-measured threshold at the midpoint; the
** triangle becomes two, three or four.  A per-thread, direct-mapped table
** of the pass's split edges lets the neighbour across an edge take the same
** midpoint vertex.  Every edge's values (length, threshold, midpoint) are
** computed with its endpoints in one canonical order, so two triangles that
** split one edge independently (its table entry was overwritten) still make
** bit-identical midpoints and the refined surface stays closed.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>
#include <brevik/zone.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

namespace {

constexpr int kEdgeSlots = 1024;

struct EdgeEntry {
  GeoVert *a, *b, *mid;
  float len;
};
static_assert(sizeof(EdgeEntry) * kEdgeSlots <= RENDER_SCRATCH_BYTES, "the edge table fits the slot");

EdgeEntry gFallbackTable[kEdgeSlots]; /* only without a render scratch slot (single-threaded tools) */

EdgeEntry *EdgeTable() {
  MTSlot slot = RenderScratchSlot();
  void *p = slot ? MTSlotGet(slot) : NULL;
  return p ? (EdgeEntry *)p : gFallbackTable;
}

const uint32_t kWeights[12] = {11, 19, 31, 43, 13, 23, 37, 47, 17, 29, 41, 51};

/* The byte-weighted key of two 3-float vectors, modulo the table size. */
uint32_t ByteKey(const float *a, const float *b) {
  uint8_t A[12], B[12];
  memcpy(A, a, 12);
  memcpy(B, b, 12);
  uint32_t sum = 0;
  for (int i = 0; i < 12; i++)
    sum += ((uint32_t)A[i] + (uint32_t)B[i]) * kWeights[i];
  return sum % kEdgeSlots;
}

/* a + (b - a) x 0.5: the difference in float, product and sum in double. */
inline float Mid(float a, float b) { return (float)((double)a + (double)(b - a) * 0.5); }

void MidVec(float *out, const float *a, const float *b) {
  for (int k = 0; k < 3; k++)
    out[k] = Mid(a[k], b[k]);
}

void WorldPos(const GeoSurface *s, const GeoVert *v, float out[3]) {
  if (!(s->flags0 & GEOf0_HAS_XFRM)) {
    memcpy(out, v->pos, 12);
    return;
  }
  FVector p = {v->pos[0], v->pos[1], v->pos[2]}, w;
  MatrixMultiplyF(&w, &s->xfrm0, &p);
  out[0] = w.x + s->pos0[0];
  out[1] = w.y + s->pos0[1];
  out[2] = w.z + s->pos0[2];
}

struct Factors {
  float fin, fout, lmin;
};

/* Whether the edge (a, b), endpoints already in canonical order, is to be split; L its squared length. */
bool WantsSplit(const GeoSurface *s, const RenderSettings *f, const Factors &k, const GeoVert *a,
                const GeoVert *b, float *L) {
  float pa[3], pb[3];
  WorldPos(s, a, pa);
  WorldPos(s, b, pb);
  const float dx = pb[0] - pa[0], dy = pb[1] - pa[1], dz = pb[2] - pa[2];
  *L = dx * dx + dy * dy + dz * dz;
  if (*L <= k.lmin)
    return false;
  float T;
  if (f->projection == 1) {
    T = k.fin * (f->focusDistance * f->focusDistance);
  } else {
    FVector ra, rb;
    float *ca = &ra.x, *cb = &rb.x;
    for (int i = 0; i < 3; i++) {
      ca[i] = (float)((double)pa[i] - f->cameraPos[0][i]);
      cb[i] = (float)((double)pb[i] - f->cameraPos[0][i]);
    }
    float m[3];
    MidVec(m, ca, cb);
    const float m2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    VNormalizeF(&ra);
    VNormalizeF(&rb);
    const float *ax = f->viewForward;
    const float da = ra.x * ax[0] + ra.y * ax[1] + ra.z * ax[2];
    const float db = rb.x * ax[0] + rb.y * ax[1] + rb.z * ax[2];
    const bool outside = da <= f->cosHalfDiagonal || db <= f->cosHalfDiagonal;
    T = m2 * (outside ? k.fout : k.fin);
  }
  if (f->dispJitter != 0.0f) {
    const uint32_t h = ByteKey(a->ref, b->ref);
    const float u = (float)((double)h * 0.000732421875 + 0.75);
    const float j = (float)((double)f->dispJitter * ((double)u - 1.0) + 1.0);
    T = T * j;
  }
  return *L > T;
}

/* Whether a comes after b in the canonical order of edge endpoints (their position bytes). */
bool After(const GeoVert *a, const GeoVert *b) {
  const int c = memcmp(a->pos, b->pos, 12);
  return c > 0 || (c == 0 && a > b);
}

/* A fresh midpoint vertex of the edge (a, b), in canonical order, appended at the cursor. */
GeoVert *MakeMidpoint(GeoSegment *g, GeoSurface *s, const RenderSettings *f, const GeoVert *a,
                      const GeoVert *b, GeoVert **cursor) {
  GeoCache *c = s->cache;
  GeoVert *v = GeoVertAlloc(c);
  MidVec(v->pos, a->pos, b->pos);
  if (((a->owned | b->owned) & GEOVf_REF) && s->refPool) {
    v->ref = (float *)BZAlloc(s->refPool);
    MidVec(v->ref, a->ref, b->ref);
    v->owned |= GEOVf_REF;
  } else {
    v->ref = v->pos;
  }
  if (((a->owned | b->owned) & GEOVf_MOTION) && s->refPool) {
    v->motion = (float *)BZAlloc(s->refPool);
    MidVec(v->motion, a->motion, b->motion);
    v->owned |= GEOVf_MOTION;
  } else {
    v->motion = (float *)kGeoZeroMotion;
  }
  FVector n = {a->normal[0] + b->normal[0], a->normal[1] + b->normal[1], a->normal[2] + b->normal[2]};
  VNormalizeF(&n);
  v->normal[0] = n.x, v->normal[1] = n.y, v->normal[2] = n.z;
  if (g->nFeat > 0 && s->featurePool && a->features && b->features) {
    v->features = (float *)BZAlloc(s->featurePool);
    for (int i = 0; i < g->nFeat; i++)
      v->features[i] = Mid(a->features[i], b->features[i]);
    v->owned |= GEOVf_FEATURES;
  }
  if (f->renderFlags & RENDERf_DISP_SMOOTH) {
    float t = 0.0f;
    for (int k = 0; k < 3; k++)
      t += (b->normal[k] - a->normal[k]) * (b->pos[k] - a->pos[k]);
    t = t * 0.12f;
    for (int k = 0; k < 3; k++)
      v->pos[k] += t * v->normal[k];
  }
  memcpy(v->base, v->pos, 12);
  (*cursor)->next = v;
  *cursor = v;
  g->nVrts++;
  return v;
}

/* The corners of the reused record and of the new polygons of one split, by the split pattern. */
struct Layout {
  int reuse[3];
  int added[3][3];
  int nAdded;
};

/* Corner indices: 0..2 the corners c0..c2, 3..5 the midpoints m0..m2. */
enum { C0, C1, C2, M0, M1, M2 };

Layout Choose(const bool split[3], const float L[3]) {
  const int mask = (split[0] ? 1 : 0) | (split[1] ? 2 : 0) | (split[2] ? 4 : 0);
  switch (mask) {
  case 1:
    return {{C0, C1, M0}, {{C1, C2, M0}}, 1};
  case 2:
    return {{C0, M1, C2}, {{C1, C2, M1}}, 1};
  case 4:
    return {{C0, M2, C2}, {{C0, C1, M2}}, 1};
  case 3:
    if (L[0] <= L[1])
      return {{C0, M1, M0}, {{C2, M0, M1}, {C1, C2, M1}}, 2};
    return {{C0, M1, M0}, {{C2, M0, C1}, {C1, M0, M1}}, 2};
  case 5:
    if (L[0] <= L[2])
      return {{M0, M2, C2}, {{C0, M2, M0}, {C1, M2, C0}}, 2};
    return {{M0, M2, C2}, {{C1, M2, M0}, {C0, C1, M0}}, 2};
  case 6:
    if (L[1] <= L[2])
      return {{M1, C1, M2}, {{C2, C0, M2}, {C0, M1, M2}}, 2};
    return {{M1, C1, M2}, {{C2, M1, M2}, {C0, M1, C2}}, 2};
  default:
    if (L[0] > L[1] && L[0] > L[2])
      return {{M0, C0, M1}, {{M0, M2, C2}, {M0, C1, M2}, {M0, M1, C1}}, 3};
    if (L[0] <= L[1] && L[2] < L[1])
      return {{M1, C1, M2}, {{M1, M0, C0}, {M1, C2, M0}, {M1, M2, C2}}, 3};
    return {{M2, C2, M0}, {{M2, M1, C1}, {M2, C0, M1}, {M2, M0, C0}}, 3};
  }
}

void SplitTriangle(GeoSegment *g, GeoPoly *p, const RenderSettings *f, GeoVert **cursor, EdgeEntry *table) {
  GeoSurface *s = g->surface;
  const float k = 2.0f * f->pixelAngle * f->dispRate;
  Factors fac;
  fac.fin = k * k;
  const float ko = f->dispRatio * k;
  fac.fout = ko * ko;
  if (s->flags3 & GEOf3_COARSE)
    fac.fin = fac.fout;
  fac.lmin = f->dispEdgeMin * f->dispEdgeMin;

  GeoVert *c[3] = {p->v[0], p->v[1], p->v[2]};
  GeoVert *ends[3][2] = {{c[2], c[0]}, {c[0], c[1]}, {c[1], c[2]}};
  enum { KEEP, SPLIT, SHARED } decision[3];
  uint32_t key[3];
  float L[3];
  GeoVert *mid[3] = {NULL, NULL, NULL};
  for (int e = 0; e < 3; e++) {
    GeoVert *a = ends[e][0], *b = ends[e][1];
    key[e] = ByteKey(a->pos, b->pos);
    const EdgeEntry &t = table[key[e]];
    if (t.a == b && t.b == a) {
      decision[e] = SHARED;
      mid[e] = t.mid;
      L[e] = t.len;
      continue;
    }
    const GeoVert *lo = a, *hi = b;
    if (After(lo, hi))
      lo = b, hi = a;
    decision[e] = WantsSplit(s, f, fac, lo, hi, &L[e]) ? SPLIT : KEEP;
  }
  if (decision[0] == KEEP && decision[1] == KEEP && decision[2] == KEEP)
    return;
  bool split[3];
  for (int e = 0; e < 3; e++) {
    split[e] = decision[e] != KEEP;
    if (decision[e] != SPLIT)
      continue;
    const GeoVert *lo = ends[e][0], *hi = ends[e][1];
    if (After(lo, hi))
      lo = ends[e][1], hi = ends[e][0];
    mid[e] = MakeMidpoint(g, s, f, lo, hi, cursor);
    table[key[e]] = {ends[e][0], ends[e][1], mid[e], L[e]};
  }
  GeoVert *const corner[6] = {c[0], c[1], c[2], mid[0], mid[1], mid[2]};
  const Layout lay = Choose(split, L);
  for (int i = 0; i < lay.nAdded; i++) {
    GeoPoly *q = GeoPolyAlloc(s->cache);
    for (int j = 0; j < 3; j++)
      q->v[j] = corner[lay.added[i][j]];
    q->next = p->next;
    p->next = q;
    g->nPols++;
  }
  for (int j = 0; j < 3; j++)
    p->v[j] = corner[lay.reuse[j]];
}

} // namespace

/*
** GeoPolySplitEdges (segment, triangle, frame settings, cursor): splits the
** triangle's edges that are longer than their thresholds, taking midpoints
** the pass's edge table holds; new vertices go behind *cursor (advanced),
** new polygons directly after the triangle.  Call under the cache lock.
** Raises 0x80000002 from the allocators: what was split stays split.
*/
void GeoPolySplitEdges(GeoSegment *g, GeoPoly *p, RenderSettings *frame, GeoVert **cursor) {
  SplitTriangle(g, p, frame, cursor, EdgeTable());
}

/*
** GeoSegmentSplitPass (segment, frame settings, cursor): one refinement
** pass over the triangles the segment holds now; 1 when it added a vertex
** (another pass should follow), else 0.  Segments of anything but
** triangles are never refined: 0 at once.  Call under the cache lock.
** Raises 0x80000002 from the allocators.
*/
int32_t GeoSegmentSplitPass(GeoSegment *g, RenderSettings *frame, GeoVert **cursor) {
  if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) != 3)
    return 0;
  EdgeEntry *table = EdgeTable();
  const int32_t before = g->nVrts;
  for (int i = 0; i < kEdgeSlots; i++)
    table[i].a = NULL;
  GeoPoly *last = NULL;
  for (GeoPoly *p = g->firstPoly; p;) {
    GeoPoly *next = p->next;
    SplitTriangle(g, p, frame, cursor, table);
    last = p;
    for (GeoPoly *q = p->next; q != next; q = q->next)
      last = q;
    p = next;
  }
  g->lastPoly = last;
  return g->nVrts != before ? 1 : 0;
}
