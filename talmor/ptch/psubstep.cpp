/*
** Catmull-Clark refinement of the multiresolution quad trees: the first
** step on the cage (face, edge and vertex points of the cage's polygons,
** edges and vertices, with semi-sharp creases, corners, boundary rules and
** UV seams) and the per-level passes on the quads (face, edge and vertex
** points of each split quad, creases decaying by one per level), with the
** quad ring and edge fan around a corner and the control nets of regular
** quads.  Vertex points of a level go to the update list, applied once the
** level's quads are done, so every rule reads the level's own positions.
*/
#include <math.h>
#include <string.h>

#include <algorithm>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/patch.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

const uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');
const float kZero[3] = {0, 0, 0};

inline int32_t Level(const PSQuad *q) { return q->levelFlags & PSQ_LEVEL; }

/* The boundary rule of the channel's kind, from the source state when there is one. */
int32_t BoundRule(PSUBChannel *ch) {
  PSUBData *s = ch->state->source ? ch->state->source : ch->state;
  return ch->map ? (s->flags2 >> 2) & 0xF : s->flags & 0xF;
}

void Copy3(float *o, const float *a) {
  a = a ? a : kZero;
  o[0] = a[0], o[1] = a[1], o[2] = a[2];
}

/* A channel value copied out (the UV source reuses one buffer). */
void Value(PSUBChannel *ch, Vertex *v, Polygon *p, float *out) { Copy3(out, ch->value(ch, v, p)); }

/* The sum of the polygon's values, in double precision. */
void SumValues(PSUBChannel *ch, Polygon *p, double *s) {
  float x[3];
  s[0] = s[1] = s[2] = 0;
  for (uint32_t i = 0; i < p->vertexCount; i++) {
    Value(ch, p->vertices[i], p, x);
    for (int k = 0; k < 3; k++)
      s[k] += x[k];
  }
}

/* The face point of a cage polygon: its centre node, or with flag 0x8 the mean of its values. */
int32_t CageFace(PSUBChannel *ch, Polygon *p, double *out) {
  PSUBPolyRec *r = p ? PSUBPolyRecOf(ch, p) : NULL;
  if (!r || !r->quads)
    return 0;
  if (!(ch->flags & 0x8)) {
    if (!r->centre)
      return 0;
    for (int k = 0; k < 3; k++)
      out[k] = r->centre->pos[k];
    return 1;
  }
  double s[3];
  SumValues(ch, p, s);
  float inv = 1.0f / (float)p->vertexCount;
  for (int k = 0; k < 3; k++)
    out[k] = s[k] * inv;
  return 1;
}

/* The edge record joining V and W (V's list, then W's), or null. */
PSUBEdgeRec *Joining(PSUBChannel *ch, PSUBVertRec *V, PSUBVertRec *W) {
  PSUBVertRec *fv = PSUBVertRecOf(ch, V->vertex), *fw = PSUBVertRecOf(ch, W->vertex);
  for (PSUBEdgeRec *e = fv ? fv->edges : NULL; e; e = e->next)
    if (e->a == V && e->b == W)
      return e;
  for (PSUBEdgeRec *e = fw ? fw->edges : NULL; e; e = e->next)
    if (e->a == W && e->b == V)
      return e;
  return NULL;
}

}  // namespace

/*
** PSUBClearNodeNormal: takes a channel and a node (null: all); forgets its
** cached normal in a geometry channel whose owner state caches normals
** with multiresolution on.
*/
void PSUBClearNodeNormal(PSUBChannel *ch, PSUBNode *node) {
  if (!ch || ch->map)
    return;
  PSUBData *d = ch->state, *o = d->source ? d->source : d;
  if (!o->normalCache || !(o->flags & 0x10) || !d->normals)
    return;
  if (node) {
    if ((int32_t)node->index < d->normalCount)
      memset(d->normals[node->index], 0, sizeof(float[3]));
  } else {
    memset(d->normals, 0, sizeof(float[3]) * (size_t)d->normalCount);
  }
}

/* ---- First step on the cage ---- */

/* PSUBFacePoints: polygon visitor; the centre node becomes the mean of the polygon's values.  0. */
int32_t PSUBFacePoints(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads || !r->centre || p->vertexCount < 3 || p->vertexCount > 255)
    return 0;
  r->flags &= (uint16_t)~0x5;
  double s[3];
  SumValues(ch, p, s);
  for (int k = 0; k < 3; k++)
    r->centre->pos[k] = (float)(s[k] / p->vertexCount);
  r->centre->state |= PSUBN_DONE;
  ch->touchedPolys++;
  PSUBClearNodeNormal(ch, r->centre);
  return 0;
}

/* PSUBEdgePointSmooth: (A + B + F1 + F2) / 4 with the face points of the two polygons. */
void PSUBEdgePointSmooth(PSUBChannel *ch, const float *va, const float *vb, Polygon *poly1,
                         Polygon *poly2, float *out) {
  double f1[3], f2[3];
  int32_t h1 = CageFace(ch, poly1, f1), h2 = CageFace(ch, poly2, f2);
  for (int k = 0; k < 3; k++) {
    double m = (va[k] + (double)vb[k]) * 0.5;
    out[k] = (float)((va[k] + (double)vb[k] + (h1 ? f1[k] : m) + (h2 ? f2[k] : m)) * 0.25);
  }
}

/* PSUBEdgePoints: vertex visitor; the edge points of the edges listed at the vertex.  0. */
int32_t PSUBEdgePoints(Vertex *v, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBVertRec *R = PSUBVertRecOf(ch, v);
  if (!R)
    return 0;
  for (PSUBVertRec *r = R; r; r = r->next)
    r->flags &= (uint16_t)~0x2;
  for (PSUBEdgeRec *e = R->edges; e; e = e->next) {
    float A[3], B[3], M[3], P[3];
    Value(ch, e->a->vertex, e->poly1, A);
    Value(ch, e->b->vertex, e->poly1, B);
    float s = e->poly2 ? ch->edgeSharpness(ch, e->a->vertex, e->b->vertex) : 10.0f;
    e->sharpness = s;
    PSUBNode *n = e->node;
    n->state = (uint16_t)((n->state & ~PSUBN_CREASE) | PSUBN_DONE);
    for (int k = 0; k < 3; k++)
      M[k] = (A[k] + B[k]) * 0.5f;
    if (ch->state->currentLevel == 0) {
      Copy3(n->pos, M);
    } else {
      PSUBEdgePointSmooth(ch, A, B, e->poly1, e->poly2, P);
      if (s == 0.0f)
        Copy3(n->pos, P);
      else if (s < 1.0f)
        for (int k = 0; k < 3; k++)
          n->pos[k] = P[k] + (M[k] - P[k]) * s;
      else
        Copy3(n->pos, M);
      if (s > 0.0f) {
        n->state |= PSUBN_CREASE;
        n->sharpness = s;
      }
    }
    PSUBClearNodeNormal(ch, n);
  }
  return 0;
}

/* PSUBVertexPoints: vertex visitor; the vertex points of every record of the vertex.  0. */
int32_t PSUBVertexPoints(Vertex *v, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBVertRec *R = PSUBVertRecOf(ch, v);
  if (!R || !ch->icData)
    return 0;
  R->flags &= (uint16_t)~0x1;
  uint32_t nf = 0, nv = 0;
  Polygon **pols = MeshICPolygonList(ch->icData, v, &nf);
  Vertex **nbrs = MeshICVertexList(ch->icData, v, &nv);
  if (ch->map && !(R->flags & 0x2)) {
    uint32_t T = 0, u = 0;
    int32_t seam = 0;
    for (PSUBVertRec *r = R; r; r = r->next) {
      T += PSUBV_USES(r);
      u += PSUBV_USES(r) > 0;
      seam |= (r->flags & 0x4) != 0;
    }
    for (PSUBVertRec *r = R; r; r = r->next) {
      int32_t fixed = u == 1 ? seam : !(T == 4 && PSUBV_USES(r) == 2);
      r->flags = (uint16_t)(fixed ? r->flags | 0x2 : r->flags & ~0x2);
    }
  }
  int32_t rule = BoundRule(ch);
  for (PSUBVertRec *V = R; V; V = V->next) {
    if (PSUBV_USES(V) == 0)
      continue;
    PSUBNode *node = V->node;
    float X[3];
    Value(ch, v, V->polygon, X);
    if ((V->flags & 0x2) || ch->state->currentLevel == 0) {
      Copy3(node->pos, X);
      continue;
    }
    int32_t n = 0, k = 0, b = 0;
    double SE[3] = {0, 0, 0}, S = 0, M = 0;
    PSUBEdgeRec *keep[2] = {NULL, NULL};
    PSUBVertRec *keepFar[2] = {NULL, NULL};
    for (uint32_t i = 0; i < nv; i++) {
      for (PSUBVertRec *W = PSUBVertRecOf(ch, nbrs[i]); W; W = W->next) {
        PSUBEdgeRec *e = Joining(ch, V, W);
        if (!e)
          continue;
        n++;
        float y[3];
        Value(ch, nbrs[i], e->poly1, y);
        for (int c = 0; c < 3; c++)
          SE[c] += y[c];
        float s = e->sharpness;
        if (s <= 0.0f) {
          b += !e->poly2;
          continue;
        }
        k++;
        if (!keep[0] || !keep[1]) {
          int32_t at = keep[0] ? 1 : 0;
          keep[at] = e, keepFar[at] = W;
        } else if (s > keep[0]->sharpness && s > keep[1]->sharpness) {
          int32_t at = keep[1]->sharpness < keep[0]->sharpness ? 1 : 0;
          keep[at] = e, keepFar[at] = W;
        } else if (s > keep[0]->sharpness) {
          keep[0] = e, keepFar[0] = W;
        } else if (s > keep[1]->sharpness) {
          keep[1] = e, keepFar[1] = W;
        }
        if (e->poly2) {
          S += s;
          M = s > M ? s : M;
        } else {
          b++;
        }
      }
    }
    double SF[3] = {0, 0, 0};
    for (uint32_t i = 0; i < nf; i++) {
      double f[3];
      if (pols[i]->type && pols[i]->type->code == kPsub && CageFace(ch, pols[i], f))
        for (int c = 0; c < 3; c++)
          SF[c] += f[c];
    }
    float vs = ch->vertexSharpness(ch, v);
    if (b <= 1) {
      if (vs > 0)
        k = 3, S = 3.0 * vs;
    } else if (k > b) {
      k = b;
      S = rule == 0 ? 0.0 : b * M;
    } else if (n == 2) {
      S = rule == 1 ? k : 0.0;
    } else if (vs > 0) {
      k = 3, S = 3.0 * vs;
    }
    float Q[3], C[3], out[3];
    if (n >= 3 || nf >= 2) {
      float w0 = (float)(n - 2) / (float)n, w1 = 1.0f / ((float)n * (float)n);
      for (int c = 0; c < 3; c++)
        Q[c] = (float)(X[c] * (double)w0 + SE[c] * w1 + SF[c] * w1);
    } else {
      Copy3(Q, X);
    }
    float Y[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < 2; i++)
      if (keep[i])
        Value(ch, keepFar[i]->vertex, keep[i]->poly1, Y[i]);
    for (int c = 0; c < 3; c++)
      C[c] = 0.75f * X[c] + 0.125f * (Y[0][c] + Y[1][c]);
    double t;
    if (k == 2) {
      t = S * 0.5;
      if (b == 0) {
        for (int c = 0; c < 3; c++)
          out[c] = t >= 1 ? C[c] : t > 0 ? (float)(Q[c] + (C[c] - Q[c]) * t) : Q[c];
      } else {
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        for (int c = 0; c < 3; c++)
          out[c] = (float)(C[c] + (X[c] - C[c]) * t);
      }
    } else if (n - (int32_t)PSUBV_USES(V) < 2) {
      if (k < 2) {
        Copy3(out, Q);
        t = 0;
      } else {
        t = S / k;
        for (int c = 0; c < 3; c++)
          out[c] = t >= 1 ? X[c] : t <= 0 ? Q[c] : (float)(X[c] * t + Q[c] * (1 - t));
      }
    } else {
      Copy3(out, X);
      t = S;
    }
    node->state = (uint16_t)((node->state & ~PSUBN_CREASE) | PSUBN_DONE);
    if (t > 0) {
      node->state |= PSUBN_CREASE;
      node->sharpness = (float)t;
    }
    Copy3(node->pos, out);
    PSUBClearNodeNormal(ch, node);
  }
  return 0;
}

/* ---- Per-level passes ---- */

namespace {

/* The face value of a quad: its centre, the limit of its net at the middle, or its corners' mean. */
void FaceValue(const PSQuad *q, double *out) {
  if (q->centre) {
    for (int k = 0; k < 3; k++)
      out[k] = q->centre->pos[k];
    return;
  }
  if ((q->levelFlags & PSQ_REGULAR) && q->vectors) {
    FVector p;
    CubicPatchEval0F(CUBICPATCH_BSPLINE, (const FVector *)q->vectors, 0.5, 0.5, &p);
    out[0] = p.x, out[1] = p.y, out[2] = p.z;
    return;
  }
  for (int k = 0; k < 3; k++)
    out[k] = ((double)q->corner[0]->pos[k] + q->corner[1]->pos[k] + q->corner[2]->pos[k] +
              q->corner[3]->pos[k]) * 0.25;
}

/* The cage edge under edge e (0 or 3) of a quad, found through its parents; null off the cage edges. */
PSUBEdgeRec *CageEdge(PSQuad *Q, int32_t e) {
  if ((e != 0 && e != 3) || !Q->corner[e] || !(Q->corner[e]->state & PSUBN_EDGE))
    return NULL;
  int32_t edge3 = e == 3;
  PSQuad *cur = Q;
  while (cur->parent) {
    int32_t c = (int32_t)(cur - cur->parent->children);
    if (!edge3 && (c == 0 || c == 3))
      edge3 = c == 3;
    else if (edge3 && (c == 1 || c == 0))
      edge3 = c == 0;
    else
      return NULL;
    cur = cur->parent;
  }
  return edge3 ? (cur->nbr[2] ? cur->nbr[2]->edge : NULL) : cur->edge;
}

typedef void (*QuadWork)(PSUBChannel *ch, PSQuad *q);

void WalkDown(PSUBChannel *ch, PSQuad *q, int32_t L, QuadWork work) {
  int32_t l = Level(q);
  if (l == L)
    work(ch, q);
  else if (l < L && q->children)
    for (int32_t k = 0; k < 4; k++)
      WalkDown(ch, &q->children[k], L, work);
}

/* Visits the polygon's quads of the pass level (the ring, found again unless reuse is set, with uniform refinement). */
void WalkLevel(PSUBChannel *ch, Polygon *p, QuadWork work, int32_t reuse) {
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads)
    return;
  int32_t L = (int32_t)ch->passLevel;
  if (PSUB_FLAGS(ch->state) & 0x20) {
    if (!reuse) {
      PSQuad *q = &r->quads[0];
      while (q && Level(q) < L)
        q = q->children ? &q->children[0] : NULL;
      r->ringStart = q && Level(q) == L ? q : NULL;
    }
    PSQuad *q = r->ringStart;
    if (!q)
      return;
    do {
      work(ch, q);
      q = q->next;
    } while (q && q != r->ringStart);
  } else {
    for (int32_t i = 0; i < r->count; i++)
      WalkDown(ch, &r->quads[i], L, work);
  }
}

void FaceWork(PSUBChannel *ch, PSQuad *q) {
  if (q->levelFlags & PSQ_REGULAR)
    PSQuad_GatherNet(q);
  if (!q->centre)
    return;
  for (int k = 0; k < 3; k++)
    q->centre->pos[k] = (q->corner[0]->pos[k] + q->corner[1]->pos[k] + q->corner[2]->pos[k] +
                         q->corner[3]->pos[k]) * 0.25f;
  q->centre->state |= PSUBN_DONE;
  PSUBClearNodeNormal(ch, q->centre);
}

void EdgeWork(PSUBChannel *ch, PSQuad *q) {
  if (!q->centre)
    return;
  for (int32_t k = 0; k < 4; k++) {
    PSUBNode *n = q->edgeNode[k];
    if (!n || (n->state & PSUBN_DONE))
      continue;
    const float *a = q->corner[k]->pos, *b = q->corner[(k + 1) & 3]->pos;
    double s = PSQuad_EdgeCrease(ch, q, k);
    PSQuad *R = q->nbr[k];
    if (!R && q->parent && (q->parent->levelFlags & PSQ_REGULAR))
      s = 10 - Level(q);
    float P[3], M[3];
    for (int c = 0; c < 3; c++)
      M[c] = (float)(a[c] + (b[c] - (double)a[c]) * 0.5);
    if (R) {
      double fq[3], fr[3];
      FaceValue(q, fq);
      FaceValue(R, fr);
      for (int c = 0; c < 3; c++)
        P[c] = (float)((a[c] + (double)b[c] + fq[c] + fr[c]) * 0.25);
    } else {
      Copy3(P, n->pos);
    }
    for (int c = 0; c < 3; c++)
      n->pos[c] = s == 0 ? P[c] : s < 1 ? (float)(P[c] + (M[c] - P[c]) * s) : M[c];
    n->state = (uint16_t)((n->state & ~PSUBN_CREASE) | PSUBN_DONE);
    if (s > 0) {
      n->state |= PSUBN_CREASE;
      n->sharpness = (float)s;
    }
    PSUBClearNodeNormal(ch, n);
  }
}

/* The quad of level L in polygon p's tree that has node as a corner (its corner index in *k), or null. */
PSQuad *QuadAtNode(PSUBChannel *ch, Polygon *p, PSUBNode *node, int32_t L, int32_t *k) {
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  auto cornerOf = [node](const PSQuad *q) {
    int32_t c = 0;
    while (c < 4 && q->corner[c] != node)
      c++;
    return c;
  };
  for (int32_t i = 0; r && r->quads && i < r->count; i++) {
    PSQuad *q = &r->quads[i];
    while (q && cornerOf(q) < 4) {
      if (Level(q) == L) {
        *k = cornerOf(q);
        return q;
      }
      PSQuad *next = NULL;
      for (int32_t j = 0; q->children && Level(q) < L && j < 4 && !next; j++)
        if (cornerOf(&q->children[j]) < 4)
          next = &q->children[j];
      q = next;
    }
  }
  return NULL;
}

/*
** The quad to take a cage vertex's vertex point from.  Where the vertex is
** non-manifold (polygons around it that no ring of quads joins, as at a
** bow tie), each ring is a fan and gives another crease point: the fan of
** the multiresolution polygon of the lowest index around the vertex is
** taken, whichever polygon the pass meets the vertex in first.  Else q
** and k.  ring and count are q's quad ring.
*/
PSQuad *FanQuad(PSUBChannel *ch, PSQuad *q, int32_t *k, PSUBVertRec *V, PSQuad **ring,
                int32_t count) {
  if (!V || !ch->icData)
    return q;
  uint32_t n = 0, psub = 0;
  Polygon **around = MeshICPolygonList(ch->icData, V->vertex, &n);
  for (uint32_t i = 0; i < n; i++)
    psub += around[i]->type && around[i]->type->code == kPsub;
  if ((uint32_t)count >= psub)
    return q; /* one ring holds a quad of each: a single fan */
  MeshIndexTable *index = MeshIndexValidate(ch->state->mesh);
  Polygon *lowest = NULL;
  int32_t at = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!around[i]->type || around[i]->type->code != kPsub)
      continue;
    int32_t x = MeshPolygonIndex(index, around[i]);
    if (!lowest || (uint32_t)x < (uint32_t)at)
      lowest = around[i], at = x;
  }
  int32_t c = 0;
  PSQuad *w = lowest ? QuadAtNode(ch, lowest, q->corner[*k], Level(q), &c) : NULL;
  if (!w)
    return q;
  for (int32_t i = 0; ring && i < count; i++)
    if (ring[i] == w)
      return q; /* the same fan */
  *k = c;
  return w;
}

void VertexWork(PSUBChannel *ch, PSQuad *q0) {
  if (!q0->centre)
    return;
  PSUBData *D = ch->state;
  for (int32_t k0 = 0; k0 < 4; k0++) {
    PSQuad *q = q0;
    int32_t k = k0;
    PSUBNode *node = q->corner[k];
    if (!node || (node->state & PSUBN_DONE))
      continue;
    PSUBVertRec *V = (node->state & PSUBN_VERTEX) ? PSQuad_CornerVertRec(ch, q, node) : NULL;
    if (ch->map && V && (V->flags & 0x2))
      continue;
    double SF[3] = {0, 0, 0};
    int32_t count = 0, allocated = 0;
    PSQuad **ring = PSQuad_QuadIC(ch, q, k, &count, &allocated);
    PSQuad *from = FanQuad(ch, q, &k, V, ring, count);
    if (from != q) {
      if (allocated)
        FreeHeap(ring, sizeof(PSQuad *) * (size_t)allocated);
      q = from;
      count = allocated = 0;
      ring = PSQuad_QuadIC(ch, q, k, &count, &allocated);
    }
    for (int32_t i = 0; ring && i < count; i++) {
      double f[3];
      FaceValue(ring[i], f);
      for (int c = 0; c < 3; c++)
        SF[c] += f[c];
    }
    if (allocated)
      FreeHeap(ring, sizeof(PSQuad *) * (size_t)allocated);
    PSQuadFan fan[256];
    int32_t m = PSQuad_EdgeFan(ch, q, k, fan);
    double SE[3] = {0, 0, 0}, S = 0, Mx = 0;
    int32_t ks = 0, b = 0;
    for (int32_t i = 0; i < m; i++) {
      for (int c = 0; c < 3; c++)
        SE[c] += fan[i].far->pos[c];
      ks += fan[i].sharpness > 0;
      if (fan[i].edge && !fan[i].edge->poly2)
        b++;
      else if (fan[i].edge) {
        S += fan[i].sharpness;
        Mx = fan[i].sharpness > Mx ? fan[i].sharpness : Mx;
      }
    }
    int32_t rule = BoundRule(ch);
    if (m < 1 || b <= 1 || (ks <= b && m != 2)) {
      if (V) {
        double vs = (double)ch->vertexSharpness(ch, V->vertex) - Level(q);
        vs = vs < 0 ? 0 : vs > 10 ? 10 : vs;
        if (vs > 0)
          ks = 3, S = 3 * vs;
      }
    } else if (ks > b) {
      ks = b;
      S = rule == 0 ? 0 : b * Mx;
    } else {
      S = rule == 1 ? ks : 0;
    }
    const float *X = node->pos;
    double Q[3], C[3], out[3], t = 0;
    for (int c = 0; c < 3; c++) {
      Q[c] = m > 2 ? X[c] * ((m - 2) / (double)m) + SE[c] / ((double)m * m) + SF[c] / ((double)m * m) : X[c];
      double y0 = m > 0 ? fan[0].far->pos[c] : 0, y1 = m > 1 ? fan[1].far->pos[c] : 0;
      C[c] = 0.75 * X[c] + 0.125 * (y0 + y1);
    }
    if (ks == 2) {
      t = S * 0.5;
      if (b == 0) {
        for (int c = 0; c < 3; c++)
          out[c] = t >= 1 ? C[c] : t > 0 ? Q[c] + (C[c] - Q[c]) * t : Q[c];
      } else {
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        for (int c = 0; c < 3; c++)
          out[c] = C[c] + (X[c] - C[c]) * t;
      }
    } else if (ks < 2) {
      for (int c = 0; c < 3; c++)
        out[c] = Q[c];
      t = 0;
    } else {
      t = S / ks;
      for (int c = 0; c < 3; c++)
        out[c] = t >= 1 ? X[c] : t > 0 ? X[c] * t + Q[c] * (1 - t) : Q[c];
    }
    if (D->pendingCount < D->pendingRoom) {
      PSUBPending *u = &D->pending[D->pendingCount++];
      u->node = node;
      for (int c = 0; c < 3; c++)
        u->pos[c] = (float)out[c];
    }
    node->state = (uint16_t)((node->state & ~PSUBN_CREASE) | PSUBN_DONE);
    if (t > 0) {
      node->state |= PSUBN_CREASE;
      node->sharpness = (float)t;
    }
    PSUBClearNodeNormal(ch, node);
  }
}

}  // namespace

/* PSQuad_FacePoints, PSQuad_EdgePoints, PSQuad_VertexPoints: the pass visitors of the pass level.  0. */
int32_t PSQuad_FacePoints(Polygon *p, void *chp, void *) {
  WalkLevel((PSUBChannel *)chp, p, FaceWork, 0);
  return 0;
}

int32_t PSQuad_EdgePoints(Polygon *p, void *chp, void *) {
  WalkLevel((PSUBChannel *)chp, p, EdgeWork, 0);
  return 0;
}

int32_t PSQuad_VertexPoints(Polygon *p, void *chp, void *) {
  WalkLevel((PSUBChannel *)chp, p, VertexWork, 1);
  return 0;
}

/*
** PSQuad_PassReset: takes a channel and a level; clears state 0x20 on the
** nodes of levels up to it and empties the update list, made to hold one
** entry per node.  Raises 0x80000002.
*/
void PSQuad_PassReset(PSUBChannel *ch, uint32_t level) {
  PSUBData *D = ch->state;
  uint32_t n = ch->nodes.count;
  if (D->pendingRoom < n) {
    D->pending = (PSUBPending *)StdRealloc(D->pending, sizeof(PSUBPending) * D->pendingRoom,
                                           sizeof(PSUBPending) * n);
    D->pendingRoom = n;
  }
  D->pendingCount = 0;
  ch->passLevel = level;
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if ((uint32_t)(x->state & PSUBN_LEVEL) <= level)
      x->state &= (uint16_t)~PSUBN_DONE;
  }
}

/* PSQuad_PassApply: the update list's positions become the nodes' positions. */
void PSQuad_PassApply(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  for (uint32_t i = 0; i < D->pendingCount; i++)
    Copy3(D->pending[i].node->pos, D->pending[i].pos);
  D->pendingCount = 0;
}

/* PSQuad_GatherNet: refreshes a regular quad's 4x4 net from its neighbours (stops at a missing one). */
void PSQuad_GatherNet(PSQuad *q) {
  static const int8_t kAt[4][4][2] = {{{1, 1}, {1, 0}, {0, 0}, {0, 1}},
                                      {{1, 2}, {0, 2}, {0, 3}, {1, 3}},
                                      {{2, 2}, {2, 3}, {3, 3}, {3, 2}},
                                      {{2, 1}, {3, 1}, {3, 0}, {2, 0}}};
  float(*net)[3] = (float(*)[3])q->vectors;
  if (!net)
    return;
  for (int32_t k = 0; k < 4; k++) {
    PSUBNode *c = q->corner[k];
    PSQuad *N = q->nbr[k];
    int32_t j = PSQuad_Index(N, c);
    if (j < 0)
      return;
    PSQuad *D = N->nbr[j] == q ? N->nbr[(j + 3) & 3] : N->nbr[(j + 3) & 3] == q ? N->nbr[j] : NULL;
    int32_t i = PSQuad_Index(D, c);
    if (i < 0)
      return;
    for (int32_t s = 0; s < 4; s++) {
      PSUBNode *x = D->corner[(i + s) & 3];
      if (!x)
        return;
      Copy3(net[4 * kAt[k][s][0] + kAt[k][s][1]], x->pos);
    }
  }
}

/*
** PSQuad_CornerQuads: the neighbours across the two edges at corner k that
** hold corner k's node, with its index in each; 1 when either exists.
*/
int32_t PSQuad_CornerQuads(PSUBChannel *, PSQuad *q, int32_t k, PSQuad **across,
                           int32_t *acrossIndex, PSQuad **before, int32_t *beforeIndex) {
  PSUBNode *c = q->corner[k & 3];
  *across = q->nbr[k & 3];
  *before = q->nbr[(k + 3) & 3];
  *acrossIndex = PSQuad_Index(*across, c);
  *beforeIndex = PSQuad_Index(*before, c);
  if (*acrossIndex < 0)
    *across = NULL;
  if (*beforeIndex < 0)
    *before = NULL;
  return *across || *before;
}

/*
** PSQuad_QuadIC: takes a channel, a quad and a corner; the quads around
** the corner's node, null-terminated, their number in count.  On the main
** thread the state's ring buffer (allocated 0), elsewhere a block of
** allocated entries the caller frees.  A polygon centre whose ring does not
** close within its valence reports "invalid topology" and gives an empty
** list.  Null when memory runs out.
*/
PSQuad **PSQuad_QuadIC(PSUBChannel *ch, PSQuad *q, int32_t k, int32_t *count, int32_t *allocated) {
  PSQuad **volatile buf = NULL;
  volatile int32_t room = 0;
  *count = 0;
  *allocated = 0;
  k &= 3;
  PSUBNode *node = q->corner[k];
  int32_t v = PSQuad_CornerValence(ch, q, k);
  v = v < 1 ? 1 : v > 4096 ? 4096 : v;
  PSUBData *D = ch->state;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  if (MTSysMainThread()) {
    if (v + 1 > D->quadRingSize) {
      D->quadRing = (PSQuad **)StdRealloc(D->quadRing, sizeof(PSQuad *) * (size_t)D->quadRingSize,
                                          sizeof(PSQuad *) * (size_t)(v + 1));
      D->quadRingSize = v + 1;
    }
    buf = D->quadRing;
    room = D->quadRingSize;
  } else {
    buf = (PSQuad **)StdAlloc(sizeof(PSQuad *) * (size_t)(v + 1));
    room = v + 1;
    *allocated = v + 1;
  }
  CkptEnd();
  PSQuad **b = buf;
  int32_t n = 0, cap = room - 1 < v ? room - 1 : v;
  b[n++] = q;
  if (k == 2 && (node->state & PSUBN_FACE)) {
    for (PSQuad *cur = q->nbr[1]; cur && cur != q; cur = cur->nbr[1]) {
      if (n >= cap) {
        DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "PSQuad_QuadIC:", "invalid topology");
        DBLprintf(1, "\tn (%d) nval (%d) bufSize (%d)\n", n, v, room);
        n = 0;
        break;
      }
      b[n++] = cur;
    }
  } else {
    auto listed = [&](PSQuad *x) {
      for (int32_t i = 0; i < n; i++)
        if (b[i] == x)
          return true;
      return false;
    };
    /* Forward (across first), then from q the other way (before first). */
    for (int32_t pass = 0; pass < 2 && n < cap; pass++) {
      PSQuad *cur = q;
      int32_t ci = k;
      for (;;) {
        if (n >= cap)
          break;
        PSQuad *a, *bb;
        int32_t ai, bi;
        PSUBNode *c = cur->corner[ci];
        a = cur->nbr[ci];
        bb = cur->nbr[(ci + 3) & 3];
        ai = PSQuad_Index(a, c);
        bi = PSQuad_Index(bb, c);
        PSQuad *first = pass == 0 ? a : bb, *second = pass == 0 ? bb : a;
        int32_t fi = pass == 0 ? ai : bi, si = pass == 0 ? bi : ai;
        if (first && fi >= 0 && !listed(first))
          cur = first, ci = fi;
        else if (second && si >= 0 && !listed(second))
          cur = second, ci = si;
        else
          break;
        b[n++] = cur;
      }
    }
  }
  b[n] = NULL;
  *count = n;
  return b;
}

/*
** PSQuad_EdgeFan: takes a channel, a quad, a corner and room for 256
** entries; the edges around the corner's node, each once, with the cage
** edge they lie on and their inherited sharpness, sharpest first.  The
** number of entries.
*/
int32_t PSQuad_EdgeFan(PSUBChannel *ch, PSQuad *q, int32_t k, PSQuadFan *entries) {
  int32_t count = 0, allocated = 0, m = 0;
  PSQuad **ring = PSQuad_QuadIC(ch, q, k, &count, &allocated);
  PSUBNode *node = q->corner[k & 3];
  for (int32_t i = 0; ring && i < count; i++)
    for (int32_t c = 0; c < 4; c++)
      if (ring[i]->corner[c])
        ring[i]->corner[c]->state &= (uint16_t)~PSUBN_CLAIMED;
  for (int32_t i = 0; ring && i < count && m < 256; i++) {
    PSQuad *r = ring[i];
    int32_t j = PSQuad_Index(r, node);
    if (j < 0)
      continue;
    const int32_t ends[2][2] = {{(j + 1) & 3, j}, {(j + 3) & 3, (j + 3) & 3}};
    for (int32_t s = 0; s < 2 && m < 256; s++) {
      PSUBNode *far = r->corner[ends[s][0]];
      if (!far || (far->state & PSUBN_CLAIMED))
        continue;
      int32_t e = ends[s][1];
      PSQuadFan *f = &entries[m++];
      f->edge = CageEdge(r, e);
      f->node = node;
      f->far = far;
      f->sharpness = PSQuad_EdgeCrease(ch, r, e);
      far->state |= PSUBN_CLAIMED;
    }
  }
  if (allocated)
    FreeHeap(ring, sizeof(PSQuad *) * (size_t)allocated);
  std::sort(entries, entries + m, [](const PSQuadFan &a, const PSQuadFan &b) { return a.sharpness > b.sharpness; });
  return m;
}
