/*
** Limit evaluation of multiresolution surfaces: node normals with their
** per-node cache and crease blend, the normal of a regular quad at (u, v),
** the surface point and normal at a point of a base quad, the bounds of a
** quad subtree and the type's bound, edge-curve and hard-edge operations,
** and the triangle count of a level.
**
** Coordinates of a base quad: (u, v) in [0, 1]^2, u from corner 0 towards
** corner 1, v from corner 0 towards corner 3.  A leaf's quadrant numbers
** its corner: 0 (u, v <= 1/2), 1 (u > 1/2), 2 (both > 1/2), 3 (v > 1/2).
**
** Regular-quad grids are read under the meta-data lock (the data's lock
** is taken inside it by the grid computation, never around it).
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/patch.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"

namespace {

const uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');
const uint32_t kPsubTypes[] = {kPsub, 0};

PSUBData *Holder(PSUBData *d) { return d->source ? d->source : d; }

int32_t Level(const PSQuad *q) { return q->levelFlags & PSQ_LEVEL; }

void Sub(const float *a, const float *b, float *o) {
  o[0] = a[0] - b[0], o[1] = a[1] - b[1], o[2] = a[2] - b[2];
}

void CrossAdd(const float *a, const float *b, float *o) {
  o[0] += a[1] * b[2] - a[2] * b[1];
  o[1] += a[2] * b[0] - a[0] * b[2];
  o[2] += a[0] * b[1] - a[1] * b[0];
}

int32_t Normalize(float *v) { return VNormalizeF((FVector *)v); }

/* The quadrant of (s, t) as a corner index. */
int32_t Quadrant(float s, float t) {
  if (s <= 0.5f)
    return t <= 0.5f ? 0 : 3;
  return t <= 0.5f ? 1 : 2;
}

/* The polygon on the crease side of the quad's cage edge, or null. */
Polygon *CreasePolygon(PSQuad *q) {
  PSQuad *b = PSQuad_Base(q);
  PSUBEdgeRec *e = b ? b->edge : NULL;
  if (!e)
    return NULL;
  return e->poly2 && e->b == b->vert ? e->poly2 : e->poly1;
}

/* The cage sharpness of edge e (0 or 3) of a base quad: 10 on a border, else the larger of both orders. */
float CageEdgeSharpness(PSUBChannel *ch, PSQuad *b, int32_t e) {
  PSQuad *owner = e == 0 ? b : b->nbr[2];
  PSUBEdgeRec *r = owner ? owner->edge : NULL;
  if (!r)
    return 0;
  if (!r->poly2 || !b->nbr[e])
    return 10.0f;
  if (!ch->edgeSharpness || !r->a || !r->b)
    return r->sharpness;
  float x = ch->edgeSharpness(ch, r->a->vertex, r->b->vertex), y = ch->edgeSharpness(ch, r->b->vertex, r->a->vertex);
  return x > y ? x : y;
}

/*
** Whether quad edge e (corner e to e + 1) is sharp: its first node on the
** cage's edge network and the edge along a cage edge of sharpness above 0
** (climbing the parents: child 0 keeps the side, child 1 turns edge 3 into
** 0, child 3 edge 0 into 3; anything else leaves the cage edge).
*/
int32_t SharpEdge(PSUBChannel *ch, PSQuad *q, int32_t e) {
  PSUBNode *first = q->corner[e & 3];
  if (!first || !(first->state & PSUBN_EDGE) || (e != 0 && e != 3))
    return 0;
  for (PSQuad *c = q; c->parent; c = c->parent) {
    int32_t child = (int32_t)(c - c->parent->children);
    if (child == 1 && e == 3)
      e = 0;
    else if (child == 3 && e == 0)
      e = 3;
    else if (child != 0)
      return 0;
  }
  PSQuad *b = PSQuad_Base(q);
  return b && CageEdgeSharpness(ch, b, e) > 0;
}

/* Marks in sector the quads around node N reached from Q across edge `edge` without crossing a sharp edge. */
void SectorWalk(PSUBChannel *ch, PSQuad *Q, PSUBNode *N, int32_t edge, PSQuad **sector, int32_t *count, int32_t room) {
  PSQuad *cur = Q;
  for (int32_t steps = 0; steps < 64; steps++) {
    if (SharpEdge(ch, cur, edge))
      return;
    PSQuad *next = cur->nbr[edge & 3];
    if (!next || next == Q)
      return;
    int32_t j = PSQuad_Index(next, N);
    if (j < 0)
      return;
    if (*count < room)
      sector[(*count)++] = next;
    edge = next->nbr[j] == cur ? (j + 3) & 3 : j;
    cur = next;
  }
}

/* Whether the channel's cache may serve the node normal (the holder's switches). */
int32_t CacheServes(PSUBChannel *ch, int32_t followSource) {
  PSUBData *M = Holder(ch->state);
  return (followSource || !(M->flags & 0x40)) && M->normalCache && (M->flags & 0x10);
}

void ArmUnlockMeta(void *mesh) { MeshMetaUnlock((Mesh *)mesh); }

/* A regular quad's point at (s, t): its grid point, or its net's value without a grid. */
void RegularPoint(PSUBChannel *ch, PSQuad *q, float s, float t, float *out) {
  PSUBData *D = ch->state;
  Mesh *mesh = D->mesh;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshMetaLock(mesh);
  CkptArm1(1, ArmUnlockMeta, mesh);
  int32_t m = 1 << (D->currentLevel - Level(q));
  if (PSQuadGrid *g = PSQuad_Grid(ch, q)) {
    int32_t i = (int32_t)(s * (float)m), j = (int32_t)(t * (float)m);
    i = i < 0 ? 0 : i > m ? m : i;
    j = j < 0 ? 0 : j > m ? m : j;
    memcpy(out, g->points[(size_t)(m + 1) * (size_t)j + (size_t)i], sizeof(float[3]));
  } else {
    FVector p;
    CubicPatchEval0F(CUBICPATCH_BSPLINE, (const FVector *)q->vectors, s, t, &p);
    out[0] = p.x, out[1] = p.y, out[2] = p.z;
  }
  CkptEnd();
}

}  // namespace

namespace {

/* Whether the data keeps the node-normal cache (geometry channel, no source, switch on, multiresolution). */
int32_t KeepsCache(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  return !ch->map && !D->source && D->normalCache && (D->flags & 0x10);
}

/* Sizes the cache for every node of the channel (a smaller one is dropped first).  Raises 0x80000002. */
void CacheFit(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  int32_t count = (int32_t)ch->nodes.count;
  if (D->normalCount > 0 && D->normalCount < count) {
    FreeHeap(D->normals, sizeof(float[3]) * (size_t)D->normalCount);
    D->normals = NULL, D->normalCount = 0;
  }
  if (D->normalCount == 0 && count > 0) {
    float(*n)[3] = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)count);
    memset(n, 0, sizeof(float[3]) * (size_t)count);
    D->normals = n;
    D->normalCount = count;
  }
}

/* A cache entry read and written one float at a time with relaxed atomics (workers may share a border node). */
void CacheLoad(const float *entry, float *out) {
  for (int c = 0; c < 3; c++)
    __atomic_load(&entry[c], &out[c], __ATOMIC_RELAXED);
}
void CacheStore(float *entry, const float *v) {
  for (int c = 0; c < 3; c++) {
    float value = v[c]; /* the value's address is of a float that may be written (clang) */
    __atomic_store(&entry[c], &value, __ATOMIC_RELAXED);
  }
}

}  // namespace

/*
** PSUBNodeNormalReserve: takes a channel; sizes the node-normal cache for
** every node where the channel keeps one, so that walks on worker threads
** only write entries.  Raises 0x80000002.
*/
void PSUBNodeNormalReserve(PSUBChannel *ch) {
  if (ch && KeepsCache(ch))
    CacheFit(ch);
}

/*
** PSUBNodeNormalStore: takes a channel, a node and a normal; files the
** normal in the node-normal cache of a geometry channel whose data has no
** source, caches normals and is multiresolution (on the main thread the
** cache is sized for every node first; elsewhere only an entry of a cache
** already sized is written).  1 when stored, else 0.  Raises 0x80000002.
*/
int32_t PSUBNodeNormalStore(PSUBChannel *ch, PSUBNode *node, const float *normal) {
  if (!ch || !node || !KeepsCache(ch) || node->index >= ch->nodes.count)
    return 0;
  PSUBData *D = ch->state;
  if (MTSysMainThread())
    CacheFit(ch);
  if ((int32_t)node->index >= D->normalCount)
    return 0;
  CacheStore(D->normals[node->index], normal);
  return 1;
}

/*
** PSUBNodeNormal: takes a channel, a quad, a corner k, followSource and
** out; the area-weighted normal of the quads around the node in corner k
** (at current level 0 the quad's own corner cross product), blended
** towards the crease side by the node's sharpness for a creased node;
** served from and filed in the node-normal cache where it applies.
** Non-zero when a normal was produced.  Raises what the quad list and the
** cache raise.
*/
int32_t PSUBNodeNormal(PSUBChannel *ch, PSQuad *Q, int32_t k, int32_t followSource, float *out) {
  k &= 3;
  PSUBNode *N = Q->corner[k];
  PSUBData *D = ch->state;
  out[0] = out[1] = out[2] = 0;
  if (!N)
    return 0;
  if (D->currentLevel <= 0) {
    float a[3], b[3];
    Sub(Q->corner[(k + 1) & 3]->pos, N->pos, a);
    Sub(Q->corner[(k + 3) & 3]->pos, N->pos, b);
    CrossAdd(a, b, out);
    return Normalize(out);
  }
  Polygon *crease = (N->state & PSUBN_CREASE) ? CreasePolygon(Q) : NULL;
  float s = N->sharpness;
  int32_t cache = !crease && CacheServes(ch, followSource);
  if (cache && !ch->map && !D->source && (int32_t)N->index < D->normalCount) {
    float c[3];
    CacheLoad(D->normals[N->index], c);
    if (c[0] != 0 || c[1] != 0 || c[2] != 0) {
      memcpy(out, c, sizeof(float[3]));
      return 1;
    }
  }
  float C[3] = {0, 0, 0};
  int32_t count = 0, allocated = 0;
  PSQuad **ring = PSQuad_QuadIC(ch, Q, k, &count, &allocated);
  PSQuad *sector[64];
  int32_t inSector = 0;
  if (crease && ring && !(k == 2 && (N->state & PSUBN_FACE))) {
    SectorWalk(ch, Q, N, k, sector, &inSector, 32);
    SectorWalk(ch, Q, N, (k + 3) & 3, sector, &inSector, 64);
  }
  for (int32_t i = 0; ring && i < count; i++) {
    PSQuad *q = ring[i];
    int32_t j = PSQuad_Index(q, N);
    if (j < 0)
      continue;
    float P0[3], P1[3], P3[3], a[3], b[3];
    PSUBNodeLayeredPos(ch, q->corner[j], followSource, P0);
    PSUBNodeLayeredPos(ch, q->corner[(j + 1) & 3], followSource, P1);
    PSUBNodeLayeredPos(ch, q->corner[(j + 3) & 3], followSource, P3);
    Sub(P1, P0, a);
    Sub(P3, P0, b);
    CrossAdd(a, b, out);
    int32_t side = crease && CreasePolygon(q) == crease;
    for (int32_t t = 0; crease && !side && t < inSector; t++)
      side = sector[t] == q;
    if (side)
      CrossAdd(a, b, C);
  }
  if (ring && allocated > 0)
    FreeHeap(ring, sizeof(PSQuad *) * (size_t)allocated);
  if (crease) {
    if (s >= 1.0f) {
      memcpy(out, C, sizeof C);
    } else if (s > 0) {
      Normalize(out);
      Normalize(C);
      for (int c = 0; c < 3; c++)
        out[c] = out[c] + (C[c] - out[c]) * s;
      return out[0] != 0 || out[1] != 0 || out[2] != 0;
    }
  }
  int32_t r = Normalize(out);
  if (r && cache)
    PSUBNodeNormalStore(ch, N, out);
  return r;
}

/*
** PSUBRegularQuadNormal: takes a channel, a regular quad, (u, v) and out;
** at an interior grid point the normalised sum of the cross products of
** its four neighbour directions, elsewhere (the border, no grid, or a
** quad at or below the current level) the cross product of the net's
** derivatives.
*/
void PSUBRegularQuadNormal(PSUBChannel *ch, PSQuad *Q, float u, float v, float *out) {
  int32_t e = (ch->state->currentLevel > 0 ? ch->state->currentLevel : 0) - Level(Q);
  if (e > 0 && e <= 12) {
    int32_t n = 1 << e;
    int32_t i = (int32_t)(u * (float)n), j = (int32_t)((float)n * v);
    if (i > 0 && i < n && j > 0 && j < n) {
      Mesh *mesh = ch->state->mesh;
      volatile int32_t done = 0;
      if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
      }
      MeshMetaLock(mesh);
      CkptArm1(1, ArmUnlockMeta, mesh);
      if (PSQuadGrid *g = PSQuad_Grid(ch, Q)) {
        const float(*P)[3] = g->points;
        size_t c = (size_t)i + (size_t)(n + 1) * (size_t)j, w = (size_t)n + 1;
        float r[3], a[3], l[3], d[3];
        Sub(P[c + 1], P[c], r);
        Sub(P[c + w], P[c], a);
        Sub(P[c - 1], P[c], l);
        Sub(P[c - w], P[c], d);
        out[0] = out[1] = out[2] = 0;
        CrossAdd(r, a, out);
        CrossAdd(a, l, out);
        CrossAdd(l, d, out);
        CrossAdd(d, r, out);
        Normalize(out);
        done = 1;
      }
      CkptEnd();
      if (done)
        return;
    }
  }
  out[0] = out[1] = out[2] = 0;
  if (!Q->vectors)
    return;
  FVector du, dv;
  CubicPatchEval1uF(CUBICPATCH_BSPLINE, (const FVector *)Q->vectors, u, v, &du);
  CubicPatchEval1vF(CUBICPATCH_BSPLINE, (const FVector *)Q->vectors, u, v, &dv);
  float a[3] = {du.x, du.y, du.z}, b[3] = {dv.x, dv.y, dv.z};
  CrossAdd(a, b, out);
  Normalize(out);
}

/*
** PSUBQuadSurfacePoint: takes a channel, a base quad, (u, v) and out; the
** surface position there at the current level: the layered position of
** the leaf's quadrant node, or a regular quad's grid point (its net's
** value without a grid).
*/
void PSUBQuadSurfacePoint(PSUBChannel *ch, PSQuad *base, float u, float v, float *out) {
  PSQuad *q = PSUBQuadLocate(ch, base, &u, &v);
  if (!(q->levelFlags & PSQ_REGULAR) || Level(q) >= ch->state->currentLevel || !q->vectors)
    PSUBNodeLayeredPos(ch, q->corner[Quadrant(u, v)], 1, out);
  else
    RegularPoint(ch, q, u, v, out);
}

/*
** PSUBQuadEval: takes an evaluation context, out position, out normal and
** a template sample's (u, v) (the base-quad point (1 - v, 1 - u)); the
** limit position and normal there ((0, 0, 0) when no normal is made).
*/
void PSUBQuadEval(PSUBEvalContext *ctx, float *P, float *N, float u, float v) {
  PSUBChannel *ch = ctx->channel;
  float s = 1 - v, t = 1 - u;
  PSQuad *q = PSUBQuadLocate(ch, ctx->quad, &s, &t);
  int32_t leaf = !(q->levelFlags & PSQ_REGULAR) || Level(q) >= ch->state->currentLevel || !q->vectors;
  int32_t k = Quadrant(s, t);
  if (leaf)
    PSUBNodeLayeredPos(ch, q->corner[k], 1, P);
  else
    RegularPoint(ch, q, s, t, P);
  if (!N)
    return;
  if (leaf) {
    if (!PSUBNodeNormal(ch, q, k, 1, N))
      N[0] = N[1] = N[2] = 0;
  } else {
    PSUBRegularQuadNormal(ch, q, s, t, N);
  }
}

namespace {

void Widen(PSUBChannel *ch, float *box, const float *p) {
  for (int a = 0; a < 3; a++) {
    if (ch->touchedPolys == 0 || p[a] < box[a])
      box[a] = p[a];
    if (ch->touchedPolys == 0 || p[a] > box[3 + a])
      box[3 + a] = p[a];
  }
  ch->touchedPolys++;
}

}  // namespace

/*
** PSUBQuadBound: takes a channel, a quad and a box; widens the box by the
** quad subtree at the current level: leaf corners at their weighted
** positions, a regular quad by the grid of this thread's entry when that
** entry holds it, else by its 4x4 B-spline net (whose hull holds both the
** limit patch and the refined grid points drawn).  The channel's touchedPolys
** counts the points added (0: the next point starts the box).
*/
void PSUBQuadBound(PSUBChannel *ch, PSQuad *q, float *box) {
  int32_t L = ch->state->currentLevel;
  if (!(q->levelFlags & PSQ_REGULAR) || !q->vectors) {
    if (q->children && Level(q) < L) {
      for (int32_t c = 0; c < 4; c++)
        PSUBQuadBound(ch, &q->children[c], box);
      return;
    }
    for (int32_t k = 0; k < 4; k++) {
      if (!q->corner[k])
        continue;
      float p[3];
      PSUBNodeWeightedPos(ch, q->corner[k], 1, 1.0, p);
      Widen(ch, box, p);
    }
    return;
  }
  PSQuadGrid *g = PSQuad_GridCache(ch->state);
  int32_t e = L - Level(q);
  if (g && g->quad == q && g->channel == ch && g->generation == ch->generation && e > 0 &&
      g->side == (1 << e) + 1) {
    for (int32_t i = 0; i < g->count; i++)
      Widen(ch, box, g->points[i]);
    return;
  }
  /* The B-spline net's hull holds the limit patch and every refined point of the quad. */
  const float(*net)[3] = (const float(*)[3])q->vectors;
  for (int32_t i = 0; i < 16; i++)
    Widen(ch, box, net[i]);
}

namespace {

/* The channel serving a usable multiresolution polygon, or null (nothing raised). */
PSUBChannel *ChannelOf(Polygon *polygon, Mesh *mesh) {
  if (!PSUBPolyTest(polygon, mesh))
    return NULL;
  PSUBChannel *volatile ch = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ch = PSUBPolyGeometry(mesh, polygon);
  CkptEnd();
  return ch;
}

PolyType *Face() { return PolyTypeCodeLookup(POLYTYPE_FACE_CODE); }


/* The face coordinates of base-quad point (u, v) in the child face of corner c. */
void ObjectFaceCoords(int32_t n, int32_t c, float u, float v, float *s, float *t) {
  if (n != 4) {
    *s = u, *t = v;
    return;
  }
  switch (c & 3) {
  case 0: *s = u, *t = v; break;
  case 1: *s = 1 - v, *t = u; break;
  case 2: *s = 1 - u, *t = 1 - v; break;
  default: *s = v, *t = 1 - u; break;
  }
}

}  // namespace

/* PSUBObjectInCharge: takes a channel; 1 when the attached subdivision object answers for its data. */
int32_t PSUBObjectInCharge(PSUBChannel *ch) {
  PSUBData *D = ch->state, *T = Holder(D);
  return T->subdivObject && !(T->flags & 0x10) && !(D->flags2 & 0x40) && D->objectFailed == 0;
}

/*
** PSUBObjectSampleVertex: takes a channel, a polygon, a corner c and a
** base-quad point (u, v) of corner c; the attached object's vertex there:
** the point in face coordinates of the child face of corner c (a quarter
** turn per corner on quads), descended by quadrant to the current level
** (at most 8 steps), the final face's vertex at the point's quadrant.
** -1 when the object has no such face.
*/
int32_t PSUBObjectSampleVertex(PSUBChannel *ch, Polygon *polygon, int32_t c, float u, float v) {
  PSUBData *D = ch->state, *T = Holder(D);
  XObject O = T->subdivObject;
  if (!O)
    return -1;
  const PSUBSubdivMethods *m = PSUB_SUBDIV(O);
  int32_t F = m->faceOfPolygon(O, polygon);
  int32_t f = F < 0 ? -1 : m->childFaceAtCorner(O, F, c);
  float s, t;
  ObjectFaceCoords((int32_t)polygon->vertexCount, c, u, v, &s, &t);
  for (int32_t step = 0; f >= 0 && m->faceLevel(O, f) < D->currentLevel && step < PSUB_MAX_STEPS; step++) {
    f = m->childFaceAtCorner(O, f, Quadrant(s, t));
    s = s > 0.5f ? 2 * s - 1 : 2 * s;
    t = t > 0.5f ? 2 * t - 1 : 2 * t;
  }
  return f < 0 ? -1 : m->vertexAtCorner(O, f, Quadrant(s, t));
}

namespace {

/* The object's point at base-quad point (u, v) of corner c; 0 without one. */
int32_t ObjectPoint(PSUBChannel *ch, Polygon *polygon, int32_t c, float u, float v, float *out) {
  int32_t id = PSUBObjectSampleVertex(ch, polygon, c, u, v);
  XObject O = Holder(ch->state)->subdivObject;
  const float *p = id < 0 ? NULL : PSUB_SUBDIV(O)->vertexPosition(O, id);
  if (!p)
    return 0;
  memcpy(out, p, sizeof(float[3]));
  return 1;
}

}  // namespace

/*
** PSUBBound: the type's bound slot; takes a polygon, its mesh, the point
** positions and the box (minimum, then maximum).  The face type's box in
** cage mode; the attached object's face points while it is in charge;
** else the polygon's quad trees at the current level, cached in its record
** until its points change.  The box is left as passed without a record.
*/
void PSUBBound(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions, float *box) {
  PSUBChannel *ch = ChannelOf(polygon, mesh);
  if (!ch)
    return;
  PSUBData *D = ch->state, *T = Holder(D);
  if (D->flags2 & 0x2) {
    PolyType *face = Face();
    if (face && face->bound)
      ((PolyTypeBoundFunc)face->bound)(polygon, mesh, positions, box);
    return;
  }
  if (PSUBObjectInCharge(ch)) {
    XObject O = T->subdivObject;
    const PSUBSubdivMethods *m = PSUB_SUBDIV(O);
    int32_t F = m->faceOfPolygon(O, polygon), count = 0;
    for (uint32_t i = 0; F >= 0 && i < polygon->vertexCount; i++) {
      int32_t f = m->childFaceAtCorner(O, F, (int32_t)i);
      if (f < 0)
        continue;
      if (m->faceLevel(O, f) < D->level) {
        int32_t k = m->faceCornerCount(O, f);
        for (int32_t c = 0; c < k; c++)
          PSUBObjectBounds(ch, O, m->childFaceAtCorner(O, f, c), &count, box);
      } else {
        int32_t k = m->faceCornerCount(O, f);
        for (int32_t c = 0; c < k; c++) {
          const float *p = m->vertexPosition(O, m->vertexAtCorner(O, f, c));
          for (int a = 0; p && a < 3; a++) {
            if (count == 0 || p[a] < box[a])
              box[a] = p[a];
            if (count == 0 || p[a] > box[3 + a])
              box[3 + a] = p[a];
          }
          count += p != NULL;
        }
      }
    }
    return;
  }
  PSUBPolyRec *r = PSUBPolyRecOf(ch, polygon);
  if (!r || !r->quads)
    return;
  if ((r->flags & 0x4) && r->boxGeneration == ch->generation) {
    memcpy(box, r->bbox, sizeof r->bbox);
    return;
  }
  if (positions)
    ch->ppData = positions;
  ch->touchedPolys = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (!(PSUB_FLAGS(D) & 0x20)) {
    for (int32_t i = 0; i < r->count; i++)
      PSUBQuadBound(ch, &r->quads[i], box);
  } else {
    PSQuad *S = r->ringStart = PSQuad_FirstAtLevel(r, D->currentLevel);
    for (PSQuad *q = S; q;) {
      for (int32_t k = 0; k < 4; k++) {
        if (!(q->levelFlags & PSQ_OWNS(k)) || !q->corner[k])
          continue;
        float p[3];
        PSUBNodeLayeredPos(ch, q->corner[k], 1, p);
        Widen(ch, box, p);
      }
      q = q->next;
      if (q == S)
        break;
    }
  }
  CkptEnd();
  memcpy(r->bbox, box, sizeof r->bbox);
  r->boxGeneration = ch->generation;
  r->flags |= 0x4;
}

/*
** PSUBEdgeCurve: the type's curve-segment slot; takes a polygon, its mesh
** and the record naming the edge; 2h + 1 points of the edge at the current
** level (h = 2^max(L - 1, 0)) in the data's sample buffer (valid until
** the next call), the edge's middle made once by the second base quad; the
** face type's segment in cage mode; count 0 when none is made.
*/
void PSUBEdgeCurve(Polygon *polygon, Mesh *mesh, PolyCurveSeg *seg) {
  seg->count = 0, seg->count2 = 0, seg->second = NULL;
  int32_t e = seg->segment;
  PSUBChannel *ch = ChannelOf(polygon, mesh);
  if (!ch || e < 0 || e >= (int32_t)polygon->vertexCount)
    return;
  PSUBData *D = ch->state;
  if (D->flags2 & 0x2) {
    PolyType *face = Face();
    if (face && face->curveSegment)
      ((PolyTypeCurveSegFunc)face->curveSegment)(polygon, mesh, seg);
    return;
  }
  if (!(ch->flags & 0x1))
    return;
  int32_t n = (int32_t)polygon->vertexCount;
  int32_t L = D->currentLevel, h = 1 << (L - 1 > 0 ? L - 1 : 0);
  if (!PSUBTessTemplateGet(ch, NULL, n) || !D->sampleBuf || D->sampleBuf->capacity < (uint32_t)(2 * h + 1))
    return;
  float *pts = D->sampleBuf->positions;
  int32_t object = PSUBObjectInCharge(ch) && !ch->map;
  PSUBPolyRec *r = object ? NULL : PSUBPolyRecOf(ch, polygon);
  if (!object && (!r || !r->quads || e >= r->count))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  int32_t e1 = (e + 1) % n;
  double step = 0;
  for (int32_t k = 0; k <= 2 * h; k++) {
    int32_t c = k < h ? e : e1;
    float u, v;
    if (k < h)
      u = (float)step, v = 0;
    else if (k < 2 * h)
      u = 0, v = (float)(1 - step);
    else
      u = 0, v = 0;
    step = k + 1 == h ? 0 : step + 1.0 / h;
    float *out = pts + 3 * k;
    if (object) {
      if (!ObjectPoint(ch, polygon, c, u, v, out))
        memset(out, 0, sizeof(float[3]));
    } else {
      PSUBQuadSurfacePoint(ch, &r->quads[c], u, v, out);
    }
  }
  CkptEnd();
  seg->count = 2 * h + 1;
  seg->positions = pts;
}

/* PSUBEdgeIsHard: the type's edge slot; 1 when edge e's cage sharpness is at least 1.0 or nothing is known, else 0. */
int32_t PSUBEdgeIsHard(Polygon *polygon, Mesh *mesh, int32_t e) {
  PSUBChannel *ch = ChannelOf(polygon, mesh);
  if (!ch || e < 0 || e >= (int32_t)polygon->vertexCount)
    return 1;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, polygon);
  if (!r || !r->quads || e >= r->count || !r->quads[e].edge)
    return 1;
  return r->quads[e].edge->sharpness >= 1.0f;
}

namespace {

struct GLCount {
  uint32_t count;
  int32_t level;
};

int32_t CountTriangles(Polygon *p, void *data, void *) {
  GLCount *g = (GLCount *)data;
  if (!p || p->vertexCount < 3 || p->vertexCount > 255 || !p->type || p->type->code != kPsub)
    return 0;
  uint32_t n = p->vertexCount;
  g->count += g->level < 2 ? 2 * n : (n << (2 * (g->level - 1))) * 2;
  return 0;
}

}  // namespace

/* PSUBGLCount: takes a mesh and a level; the triangles its multiresolution polygons make at that level. */
int32_t PSUBGLCount(Mesh *mesh, int32_t level) {
  if (!mesh)
    return 0;
  GLCount g = {0, level};
  MeshEnumeratePols(mesh, 0, kPsubTypes, CountTriangles, &g, NULL, NULL);
  return (int32_t)g.count;
}
