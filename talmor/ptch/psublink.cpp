/*
** The topology of the multiresolution quad trees: the linking of the base
** quads across cage edges, the splitting of leaf quads level by level into
** rings of children, the detection of regular quads (evaluated later as
** one bicubic B-spline patch each), and the corner queries the refinement
** rules ask: valence, crease sharpness and the cage vertex record.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

const uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');

inline int32_t Level(const PSQuad *q) { return q->levelFlags & PSQ_LEVEL; }
inline int32_t Regular(const PSQuad *q) { return (q->levelFlags & PSQ_REGULAR) != 0; }

/* Does edge e of X join a and b (either order)? */
inline int32_t EdgeIs(const PSQuad *X, int32_t e, const PSUBNode *a, const PSUBNode *b) {
  const PSUBNode *p = X->corner[e], *q = X->corner[(e + 1) & 3];
  return p && q && ((p == a && q == b) || (p == b && q == a));
}

/* Links Q across the cage edge E to the first base quad of the other polygon sharing an edge with Q. */
void LinkAcross(PSUBChannel *ch, Polygon *p, PSUBPolyRec *R, PSQuad *Q, PSUBEdgeRec *E, int32_t slot) {
  if (!E)
    return;
  Polygon *O = E->poly1 == p ? E->poly2 : E->poly2 == p ? E->poly1 : NULL;
  PSUBPolyRec *OR = O ? PSUBPolyRecOf(ch, O) : NULL;
  if (!OR || !OR->quads)
    return;
  for (int32_t x = 0; x < OR->count; x++) {
    PSQuad *X = &OR->quads[x];
    int32_t shared = 0;
    for (int32_t f = 0; f < 4; f++)
      for (int32_t e = 0; e < 4; e++)
        if (Q->corner[f] && Q->corner[(f + 1) & 3] && EdgeIs(X, e, Q->corner[f], Q->corner[(f + 1) & 3])) {
          X->nbr[e] = Q;
          shared = 1;
        }
    if (shared) {
      Q->nbr[slot] = X;
      R->flags |= 0x10;
      return;
    }
  }
}

/* Ownership over a closed ring: each node goes to the first quad in ring order that lists it. */
void Own(PSQuad *start) {
  if (!start)
    return;
  PSQuad *q = start;
  do {
    for (int k = 0; k < 4; k++)
      if (q->corner[k])
        q->corner[k]->state &= (uint16_t)~PSUBN_CLAIMED;
    q = q->next;
  } while (q && q != start);
  q = start;
  do {
    q->levelFlags &= 0x0FFF;
    for (int k = 0; k < 4; k++)
      if (q->corner[k] && !(q->corner[k]->state & PSUBN_CLAIMED)) {
        q->corner[k]->state |= PSUBN_CLAIMED;
        q->levelFlags |= (uint16_t)PSQ_OWNS(k);
      }
    q = q->next;
  } while (q && q != start);
}

/*
** The record of the polygon a base quad belongs to: found through the cage
** edges of its polygon's base quads (an edge of three polygons names none,
** so the ring is walked on), the record whose quad array holds it.
*/
PSUBPolyRec *BaseRecord(PSUBChannel *ch, PSQuad *B) {
  PSQuad *q = B;
  for (int32_t step = 0; q && step < 255; step++, q = q->nbr[1]) {
    PSUBEdgeRec *E = q->edge;
    Polygon *both[2] = {E ? E->poly1 : NULL, E ? E->poly2 : NULL};
    for (Polygon *P : both) {
      PSUBPolyRec *R = P ? PSUBPolyRecOf(ch, P) : NULL;
      if (R && R->quads && B >= R->quads && B < R->quads + R->count)
        return R;
    }
    if (q->nbr[1] == B)
      break;
  }
  return NULL;
}

float Limit(double r) { return (float)(r < 0 ? 0 : r > 10 ? 10 : r); }

}  // namespace

PSQuad *PSQuad_Base(PSQuad *q) {
  while (q && q->parent)
    q = q->parent;
  return q;
}

int32_t PSQuad_Index(const PSQuad *q, const PSUBNode *node) {
  for (int32_t k = 0; q && k < 4; k++)
    if (q->corner[k] == node)
      return k;
  return -1;
}

/*
** PSQuad_LinkBase: polygon visitor; sets the base quads' corners, their
** neighbours inside the polygon and across its cage edges (completing
** those of polygons linked earlier), level 1 and the base ring's
** ownership.  0.
*/
int32_t PSQuad_LinkBase(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *R = PSUBPolyRecOf(ch, p);
  if (!R || !R->quads)
    return 0;
  int32_t n = R->count;
  for (int32_t i = 0; i < n; i++) {
    PSQuad *Q = &R->quads[i], *P = &R->quads[(i + n - 1) % n];
    Q->corner[0] = Q->vert ? Q->vert->node : NULL;
    Q->corner[1] = Q->edge ? Q->edge->node : NULL;
    Q->corner[2] = R->centre;
    Q->corner[3] = P->edge ? P->edge->node : NULL;
  }
  for (int32_t i = 0; i < n; i++) {
    PSQuad *Q = &R->quads[i], *P = &R->quads[(i + n - 1) % n];
    Q->nbr[1] = &R->quads[(i + 1) % n];
    Q->nbr[2] = P;
    LinkAcross(ch, p, R, Q, Q->edge, 0);
    LinkAcross(ch, p, R, Q, P->edge, 3);
    Q->levelFlags = (uint16_t)((Q->levelFlags & 0xFF00) + 1);
  }
  Own(R->ringStart);
  return 0;
}

/* PSQuad_SplitLevel: polygon visitor; splits the polygon's leaves one level and rings the new children.  0. */
int32_t PSQuad_SplitLevel(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *R = PSUBPolyRecOf(ch, p);
  if (!R || !R->quads)
    return 0;
  PSUBData *D = ch->state;
  D->ringPolygon = R;
  D->ringTail = NULL;
  R->ringStart = NULL;
  for (int32_t i = 0; i < R->count; i++)
    PSQuad_Split(ch, &R->quads[i]);
  if (D->ringTail) {
    D->ringTail->next = R->ringStart;
    Own(R->ringStart);
  }
  D->ringPolygon = NULL;
  D->ringTail = NULL;
  return 0;
}

PSQuad *PSQuad_Child(PSQuad *q, int32_t k) { return q && q->children ? &q->children[k & 3] : NULL; }

PSUBNode *PSQuad_NbrEdgeNode(PSQuad *N, PSUBNode *a, PSUBNode *b) {
  for (int32_t k = 0; N && k < 4; k++)
    if (EdgeIs(N, k, a, b))
      return N->edgeNode[k];
  return NULL;
}

PSQuad *PSQuad_NbrChild(PSQuad *N, PSUBNode *a, PSUBNode *b, int32_t *edge) {
  if (!N || !N->children)
    return NULL;
  for (int32_t k = 0; k < 4; k++) {
    if (N->corner[k] != a)
      continue;
    PSQuad *C = &N->children[k];
    for (int32_t e = 0; e < 4; e++)
      if (EdgeIs(C, e, a, b)) {
        *edge = e;
        return C;
      }
  }
  return NULL;
}

/*
** PSQuad_Split: takes a channel and a quad; splits the leaves below it by
** one level (a quad regular with its eight neighbours stays a leaf).  1
** when split or descended into, else 0.  Raises 0x80000002 (quads split
** before keep their children).
*/
int32_t PSQuad_Split(PSUBChannel *ch, PSQuad *Q) {
  if (PSQuad_RegularAround(ch, Q))
    return 0;
  if (Q->children) {
    if (!Regular(Q))
      for (int32_t k = 0; k < 4; k++)
        PSQuad_Split(ch, &Q->children[k]);
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  for (int32_t k = 0; k < 4; k++) {
    if (Q->edgeNode[k])
      continue;
    PSUBNode *a = Q->corner[k], *b = Q->corner[(k + 1) & 3];
    PSUBNode *e = Q->nbr[k] ? PSQuad_NbrEdgeNode(Q->nbr[k], a, b) : NULL;
    if (!e) {
      e = PSUBNodeAlloc(ch, Q);
      for (int i = 0; i < 3; i++)
        e->pos[i] = a->pos[i] + (b->pos[i] - a->pos[i]) * 0.5f;
      if ((a->state & PSUBN_EDGE) && (b->state & PSUBN_EDGE))
        e->state |= PSUBN_EDGE;
    }
    Q->edgeNode[k] = e;
  }
  PSUBNode *c = PSUBNodeAlloc(ch, Q);
  c->state |= PSUBN_FACE;
  for (int i = 0; i < 3; i++)
    c->pos[i] = (Q->corner[0]->pos[i] + Q->corner[1]->pos[i] + Q->corner[2]->pos[i] + Q->corner[3]->pos[i]) * 0.25f;
  Q->centre = c;
  PSQuad *kids = (PSQuad *)StdAlloc(sizeof(PSQuad) * 4);
  Q->children = kids;
  ch->corners += 4;
  PSUBData *D = ch->state;
  for (int32_t k = 0; k < 4; k++) {
    PSQuad *C = &kids[k];
    C->parent = Q;
    C->levelFlags = (uint16_t)(Level(Q) + 1);
    C->corner[0] = Q->corner[k];
    C->corner[1] = Q->edgeNode[k];
    C->corner[2] = c;
    C->corner[3] = Q->edgeNode[(k + 3) & 3];
    C->nbr[1] = &kids[(k + 1) & 3];
    C->nbr[2] = &kids[(k + 3) & 3];
    int32_t f = 0;
    PSQuad *X;
    if (Q->nbr[k] && (X = PSQuad_NbrChild(Q->nbr[k], C->corner[0], C->corner[1], &f)) != NULL)
      C->nbr[0] = X, X->nbr[f] = C;
    if (Q->nbr[(k + 3) & 3] && (X = PSQuad_NbrChild(Q->nbr[(k + 3) & 3], C->corner[0], C->corner[3], &f)) != NULL)
      C->nbr[3] = X, X->nbr[f] = C;
    if (D->ringPolygon && !D->ringPolygon->ringStart)
      D->ringPolygon->ringStart = C;
    if (D->ringTail)
      D->ringTail->next = C;
    D->ringTail = C;
    for (int i = 0; i < 4; i++)
      C->corner[i]->state &= (uint16_t)~PSUBN_CLAIMED;
  }
  if (Q->vert)
    kids[0].edge = Q->edge, kids[0].vert = Q->vert;
  CkptEnd();
  return 1;
}

/* PSQuad_RegularAround: 1 when the quad and its eight neighbours are regular. */
int32_t PSQuad_RegularAround(PSUBChannel *, PSQuad *Q) {
  if (!Regular(Q))
    return 0;
  for (int32_t k = 0; k < 4; k++)
    if (!Q->nbr[k] || !Regular(Q->nbr[k]))
      return 0;
  for (int32_t k = 0; k < 4; k++) {
    PSQuad *N = Q->nbr[k];
    int32_t j = PSQuad_Index(N, Q->corner[k]);
    if (j < 0)
      return 0;
    PSQuad *G = N->nbr[j] == Q ? N->nbr[(j + 3) & 3] : N->nbr[(j + 3) & 3] == Q ? N->nbr[j] : NULL;
    if (!G || PSQuad_Index(G, Q->corner[k]) < 0 || !Regular(G))
      return 0;
  }
  return 1;
}

/* PSQuad_MarkRegularPoly: polygon visitor; marks the regular quads of the pass level.  0. */
int32_t PSQuad_MarkRegularPoly(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *R = PSUBPolyRecOf(ch, p);
  if (!R || !R->quads)
    return 0;
  if (p->vertexCount > 4) {
    for (uint32_t i = 0; i < p->vertexCount; i++)
      MeshMarkVertex(p->vertices[i], 0x400000);
    for (uint32_t i = 0; i < p->vertexCount; i++) {
      if (p->vertices[i]->hdr.marks & 0x40)
        return 0;
      MeshMarkVertex(p->vertices[i], 0x40);
    }
  }
  for (int32_t i = 0; i < R->count; i++) {
    PSQuad *B = &R->quads[i];
    if (Level(B) == (int32_t)ch->passLevel)
      PSQuad_MarkRegular(ch, B);
    else if (Level(B) < (int32_t)ch->passLevel && B->children && !Regular(B))
      for (int32_t k = 0; k < 4; k++)
        PSQuad_MarkRegularDown(ch, &B->children[k]);
  }
  return 0;
}

int32_t PSQuad_MarkRegularDown(PSUBChannel *ch, PSQuad *Q) {
  if (Level(Q) == (int32_t)ch->passLevel)
    return PSQuad_MarkRegular(ch, Q);
  if (Level(Q) < (int32_t)ch->passLevel && Q->children && !Regular(Q))
    for (int32_t k = 0; k < 4; k++)
      PSQuad_MarkRegularDown(ch, &Q->children[k]);
  return 0;
}

/*
** PSQuad_MarkRegular: takes a channel and a quad; 1 when the quad is (or
** now becomes) regular: every corner of valence 4, on no UV seam, no mixed
** cage vertex, no crease on its edges or the neighbours' edges at it.  A
** new regular quad gets a zeroed 4x4 net.  Never with uniform refinement.
*/
int32_t PSQuad_MarkRegular(PSUBChannel *ch, PSQuad *Q) {
  if (PSUB_FLAGS(ch->state) & 0x20)
    return 0;
  if (Regular(Q))
    return 1;
  for (int32_t k = 0; k < 4; k++) {
    PSUBNode *c = Q->corner[k];
    if (!c)
      return 0;
    if (ch->map && (c->state & PSUBN_VERTEX)) {
      PSUBVertRec *V = PSQuad_CornerVertRec(ch, Q, c);
      if (V && (V->flags & 0x4))
        return 0;
    }
    if (PSQuad_CornerValence(ch, Q, k) != 4 || PSQuad_MixedCorner(ch, Q, k))
      return 0;
    if (PSQuad_EdgeCrease(ch, Q, k) > 0 || PSQuad_VertexCrease(ch, Q, k) > 0)
      return 0;
    PSQuad *X[2];
    int32_t J[2];
    if (!PSQuad_CornerQuads(ch, Q, k, &X[0], &J[0], &X[1], &J[1]) || !X[0] || !X[1])
      return 0;
    for (int32_t i = 0; i < 2; i++) {
      int32_t j = J[i];
      PSUBNode *nx = X[i]->corner[(j + 1) & 3];
      int32_t e = nx == Q->corner[(k + 1) & 3] || nx == Q->corner[(k + 3) & 3] ? (j + 3) & 3 : j;
      if (PSQuad_EdgeCrease(ch, X[i], e) > 0)
        return 0;
    }
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Q->vectors = (float *)StdAlloc(sizeof(float) * 48);
  Q->levelFlags |= PSQ_REGULAR;
  CkptEnd();
  return 1;
}

/* PSQuad_EdgeCrease: the remaining sharpness (0..10) of the cage edge under edge e of the quad, 0 off the cage edges. */
float PSQuad_EdgeCrease(PSUBChannel *ch, PSQuad *Q, int32_t e) {
  e &= 3;
  if (!Q->corner[e] || !(Q->corner[e]->state & PSUBN_EDGE) || e == 1 || e == 2)
    return 0.0f;
  int32_t edge3 = e == 3;
  PSQuad *cur = Q;
  while (cur->parent) {
    PSQuad *P = cur->parent;
    int32_t c = (int32_t)(cur - P->children);
    if (!edge3 && c == 0)
      edge3 = 0;
    else if (!edge3 && c == 3)
      edge3 = 1;
    else if (edge3 && c == 1)
      edge3 = 0;
    else if (edge3 && c == 0)
      edge3 = 1;
    else
      return 0.0f;
    cur = P;
  }
  PSUBEdgeRec *E = edge3 ? (cur->nbr[2] ? cur->nbr[2]->edge : NULL) : cur->edge;
  if (!E)
    return 0.0f;
  double s;
  if (!E->poly2 || !Q->nbr[e])
    s = 10.0;
  else {
    float x = ch->edgeSharpness(ch, E->a->vertex, E->b->vertex);
    float y = ch->edgeSharpness(ch, E->b->vertex, E->a->vertex);
    s = x > y ? x : y;
  }
  return Limit(s - Level(Q));
}

/* PSQuad_VertexCrease: the remaining sharpness (0..10) of the cage vertex at corner k, 0 elsewhere. */
float PSQuad_VertexCrease(PSUBChannel *ch, PSQuad *Q, int32_t k) {
  PSUBNode *c = Q->corner[k & 3];
  if (!c || !(c->state & PSUBN_VERTEX))
    return 0.0f;
  PSUBVertRec *V = PSQuad_CornerVertRec(ch, Q, c);
  if (!V)
    return 0.0f;
  return Limit((double)ch->vertexSharpness(ch, V->vertex) - Level(Q));
}

/* PSQuad_CornerVertRec: the cage vertex record whose node is the corner node, or null. */
PSUBVertRec *PSQuad_CornerVertRec(PSUBChannel *ch, PSQuad *Q, PSUBNode *node) {
  if (Q->vert && Q->vert->node == node)
    return Q->vert;
  PSUBPolyRec *R = BaseRecord(ch, PSQuad_Base(Q));
  for (int32_t i = 0; R && R->quads && i < R->count; i++)
    if (R->quads[i].vert && R->quads[i].vert->node == node)
      return R->quads[i].vert;
  return NULL;
}

/* PSQuad_MixedCorner: 1 when corner k is a cage vertex that also belongs to a polygon of another type. */
int32_t PSQuad_MixedCorner(PSUBChannel *ch, PSQuad *Q, int32_t k) {
  PSUBNode *c = Q->corner[k & 3];
  if (!c || !(c->state & PSUBN_VERTEX) || !ch->icData)
    return 0;
  PSUBVertRec *V = PSQuad_CornerVertRec(ch, Q, c);
  if (!V)
    return 0;
  uint32_t n = 0;
  Polygon **pols = MeshICPolygonList(ch->icData, V->vertex, &n);
  for (uint32_t i = 0; i < n; i++)
    if (!pols[i]->type || pols[i]->type->code != kPsub)
      return 1;
  return 0;
}

/* PSQuad_CornerValence: the valence of corner k (cage vertex by adjacency, centre by corner count, else 4, 3 or 2). */
int32_t PSQuad_CornerValence(PSUBChannel *ch, PSQuad *Q, int32_t k) {
  k &= 3;
  PSUBNode *c = Q->corner[k];
  if (!c)
    return 0;
  if ((c->state & PSUBN_VERTEX) && ch->icData) {
    if (PSUBVertRec *V = PSQuad_CornerVertRec(ch, Q, c)) {
      uint32_t n = 0;
      MeshICVertexList(ch->icData, V->vertex, &n);
      return (int32_t)n;
    }
  }
  if (c->state & PSUBN_FACE) {
    PSUBPolyRec *R = BaseRecord(ch, PSQuad_Base(Q));
    if (R && R->centre == c)
      return R->count;
  }
  if (!(c->state & PSUBN_EDGE))
    return 4;
  int32_t missing = !Q->nbr[k] + !Q->nbr[(k + 3) & 3];
  return 4 - missing;
}
