/*
** Multiresolution quad-tree records: nodes, the first-level records of a
** polygon (its base quads, vertex, edge and centre nodes), the release of
** quads below a level or of whole polygons, and the marking of the
** neighbourhood of edited elements for incremental updates.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

/* Armed clean-ups in the exact type of their actions. */
static void BZFreeArm(void *zone, void *record) { BZFree((BZ *)zone, record); }

namespace {

const uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');

int32_t IsPsub(const Polygon *p) {
  return p && p->type && p->type->code == kPsub && p->vertexCount >= 3 && p->vertexCount <= 255;
}

/* The owner word's place: the record's first field when a record is attached. */
void **OwnerSlot(PSUBNode *n) {
  if ((n->state & PSUBN_DISP) && n->owner)
    return (void **)n->owner;
  return &n->owner;
}

void Use(PSUBVertRec *r) { r->uses = (r->uses & 0xFF000000u) | ((PSUBV_USES(r) + 1) & 0xFFFFFFu); }

void DropPoly(PSUBChannel *ch, Polygon *p) {
  if (XtraOptGetDB(ch->polySlot, p))
    XtraSet(ch->polySlot, p, NULL);
}

}  // namespace

void *PSUBNodeOwner(const PSUBNode *n) {
  if (!n)
    return NULL;
  if ((n->state & PSUBN_DISP) && n->owner)
    return *(void *const *)n->owner;
  return n->owner;
}

PSUBPolyRec *PSUBPolyRecOf(PSUBChannel *ch, Polygon *p) {
  return ch && p ? (PSUBPolyRec *)XtraOptGetDB(ch->polySlot, p) : NULL;
}

PSUBVertRec *PSUBVertRecOf(PSUBChannel *ch, Vertex *v) {
  return ch && v ? (PSUBVertRec *)XtraOptGetDB(ch->vertSlot, v) : NULL;
}

/*
** PSUBNodeAlloc: takes a channel and the node's owner; a zeroed node of
** the channel's zone at index nodeCount, appended to the node list, its
** level bits the pass level.  Raises 0x80000002 through the caller's frame.
*/
PSUBNode *PSUBNodeAlloc(PSUBChannel *ch, void *owner) {
  PSUBNode *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSUBNode *n = (PSUBNode *)BZAlloc(ch->nodeZone);
  CkptArm2(0, BZFreeArm, ch->nodeZone, n);
  n->index = ch->nodes.count;
  OrdAppend(&ch->nodes, n);
  n->state = (uint16_t)(ch->passLevel & PSUBN_LEVEL);
  n->owner = owner;
  ch->lastCount = ch->nodes.count;
  made = n;
  CkptEnd();
  return made;
}

/*
** PSQuad_VertRec: takes a channel, a vertex, the polygon and its UV at the
** corner (null in a position channel); the vertex record the corner uses,
** made with its node on first use, a seam value getting a record of its
** own.  Raises 0x80000002.
*/
PSUBVertRec *PSQuad_VertRec(PSUBChannel *ch, Vertex *v, Polygon *p, const float *uv) {
  PSUBVertRec *first = PSUBVertRecOf(ch, v);
  if (!first) {
    first = (PSUBVertRec *)BZAlloc(ch->vertZone);
    first->node = PSUBNodeAlloc(ch, first);
    first->node->state |= PSUBN_VERTEX | PSUBN_EDGE;
    if (const float *x = ch->value(ch, v, p))
      memcpy(first->node->pos, x, sizeof first->node->pos);
    if ((PSUB_FLAGS(ch->state) & 0x10) && ch->vnData) {
      const float *nv = MeshVertexGeoNormal(ch->vnData, MeshInstRoot(ch->state->mesh), v);
      if (nv) {
        memcpy(first->normal, nv, sizeof first->normal);
        VNormalizeF((FVector *)first->normal);
      }
    }
    first->vertex = v;
    XtraSet(ch->vertSlot, v, first);
  }
  if (!ch->seamTest(ch, v, p)) {
    Use(first);
    return first;
  }
  for (PSUBVertRec *r = first; r; r = r->next) {
    const float *x = ch->value(ch, v, r->polygon);
    if (x && uv && FVecEqual(x, uv, 2)) {
      Use(r);
      return r;
    }
  }
  PSUBVertRec *r = (PSUBVertRec *)BZAlloc(ch->vertZone);
  r->node = PSUBNodeAlloc(ch, r);
  r->node->state |= PSUBN_VERTEX | PSUBN_EDGE;
  if (const float *x = ch->value(ch, v, p))
    memcpy(r->node->pos, x, sizeof r->node->pos);
  r->vertex = v;
  r->polygon = p;
  r->uses = 1;
  r->next = first->next;
  first->next = r;
  return r;
}

/*
** PSQuad_BuildPoly: polygon visitor of a full rebuild; gives a
** multiresolution polygon its record with n base quads (old quads freed)
** and vertex records, linked into their ring.  Other polygons, and in a UV
** channel polygons without a value at some corner, get no record.  0.
** Raises 0x80000002.
*/
int32_t PSQuad_BuildPoly(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  if (!IsPsub(p)) {
    DropPoly(ch, p);
    return 0;
  }
  int32_t n = p->vertexCount;
  float uv[255][2];
  if (ch->map) {
    for (int32_t i = 0; i < n; i++) {
      const float *x = ch->value(ch, p->vertices[i], p);
      if (!x) {
        DropPoly(ch, p);
        return 0;
      }
      uv[i][0] = x[0], uv[i][1] = x[1];
    }
  }
  PSUBPolyRec *rec = PSUBPolyRecOf(ch, p);
  if (!rec) {
    rec = (PSUBPolyRec *)BZAlloc(ch->polyZone);
    XtraSet(ch->polySlot, p, rec);
  }
  if (rec->quads)
    PSQuad_FreeBase(ch, rec, rec->count);
  rec->flags = 0;
  rec->centre = NULL;
  rec->quads = (PSQuad *)StdAlloc(sizeof(PSQuad) * (size_t)n);
  rec->count = (uint8_t)n;
  ch->corners += (uint32_t)n;
  if (!ch->map)
    ch->state->polygonCount++;
  for (int32_t i = 0; i < n; i++) {
    float at[3] = {0, 0, 0};
    if (ch->map)
      at[0] = uv[i][0], at[1] = uv[i][1];
    rec->quads[i].vert = PSQuad_VertRec(ch, p->vertices[i], p, ch->map ? at : NULL);
  }
  for (int32_t i = 0; i < n; i++) {
    rec->quads[i].nbr[1] = &rec->quads[(i + 1) % n];
    rec->quads[i].nbr[2] = &rec->quads[(i + n - 1) % n];
    rec->quads[i].next = rec->quads[i].nbr[1];
  }
  rec->ringStart = rec->quads;
  return 0;
}

/* PSQuad_PolyCentre: polygon visitor; the record's centre node at the mean of its vertex nodes.  0. */
int32_t PSQuad_PolyCentre(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *rec = PSUBPolyRecOf(ch, p);
  if (!rec || !rec->quads)
    return 0;
  PSUBNode *c = PSUBNodeAlloc(ch, rec);
  c->state |= PSUBN_FACE;
  rec->centre = c;
  double s[3] = {0, 0, 0};
  for (int32_t i = 0; i < rec->count; i++)
    for (int k = 0; k < 3; k++)
      s[k] += rec->quads[i].vert->node->pos[k];
  for (int k = 0; k < 3; k++)
    c->pos[k] = (float)(s[k] / rec->count);
  return 0;
}

namespace {

PSUBEdgeRec *FindEdge(PSUBChannel *ch, PSUBVertRec *a, PSUBVertRec *b) {
  PSUBVertRec *f = PSUBVertRecOf(ch, a->vertex);
  for (PSUBEdgeRec *e = f ? f->edges : NULL; e; e = e->next)
    if (e->a == a && e->b == b)
      return e;
  return NULL;
}

/* An edge in the list of from's vertex joining from's vertex to to's vertex. */
int32_t HasCageEdge(PSUBChannel *ch, Vertex *from, Vertex *to) {
  PSUBVertRec *f = PSUBVertRecOf(ch, from);
  for (PSUBEdgeRec *e = f ? f->edges : NULL; e; e = e->next)
    if (e->a->vertex == from && e->b->vertex == to)
      return 1;
  return 0;
}

void MarkSeam(PSUBChannel *ch, Vertex *v) {
  for (PSUBVertRec *r = PSUBVertRecOf(ch, v); r; r = r->next)
    r->flags |= 0x4;
}

}  // namespace

/*
** PSQuad_BuildEdges: polygon visitor; makes or completes the edge records
** of the polygon's sides (a third polygon on an edge clears both
** polygons, which makes the edge a boundary).  0.  Raises 0x80000002.
*/
int32_t PSQuad_BuildEdges(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *rec = PSUBPolyRecOf(ch, p);
  if (!rec || !rec->quads)
    return 0;
  int32_t n = rec->count;
  for (int32_t i = 0; i < n; i++) {
    int32_t j = (i + 1) % n;
    PSUBVertRec *A = rec->quads[i].vert, *B = rec->quads[j].vert;
    PSUBEdgeRec *e = FindEdge(ch, A, B);
    if (!e)
      e = FindEdge(ch, B, A);
    if (!e) {
      if (ch->map && (HasCageEdge(ch, A->vertex, B->vertex) || HasCageEdge(ch, B->vertex, A->vertex))) {
        MarkSeam(ch, A->vertex);
        MarkSeam(ch, B->vertex);
      }
      e = (PSUBEdgeRec *)BZAlloc(ch->edgeZone);
      e->node = PSUBNodeAlloc(ch, rec);
      e->node->state |= PSUBN_EDGE;
      for (int k = 0; k < 3; k++)
        e->node->pos[k] = A->node->pos[k] + (B->node->pos[k] - A->node->pos[k]) * 0.5f;
      e->poly1 = p;
      e->a = A, e->b = B;
      e->aCorner1 = (uint8_t)i, e->bCorner1 = (uint8_t)j;
      PSUBVertRec *f = PSUBVertRecOf(ch, A->vertex);
      e->next = f->edges;
      f->edges = e;
    } else if (e->poly1 && !e->poly2) {
      e->poly2 = p;
      if (e->a == A)
        e->aCorner2 = (uint8_t)i, e->bCorner2 = (uint8_t)j;
      else
        e->aCorner2 = (uint8_t)j, e->bCorner2 = (uint8_t)i;
    } else if (e->poly1 && e->poly2) {
      if (!ch->map || (ch->value(ch, A->vertex, NULL) && ch->value(ch, B->vertex, NULL)))
        e->poly1 = e->poly2 = NULL;
    }
    rec->quads[i].edge = e;
  }
  ch->edgedPolys++;
  return 0;
}

namespace {

/* Steps 3 to 6 of freeing a block: nets, the parent test, node owners, the block. */
int32_t ReleaseBlock(PSUBChannel *ch, PSQuad **block, int32_t count) {
  PSQuad *b = *block;
  for (int32_t i = 0; i < count; i++) {
    PSQuad *q = &b[i];
    if (!q->vectors)
      continue;
    if (q->levelFlags & PSQ_REGULAR)
      FreeHeap(q->vectors, sizeof(float) * ((q->levelFlags & PSQ_SNAPPED) ? 96 : 48));
    else if (q->levelFlags & PSQ_THREE)
      FreeHeap(q->vectors, sizeof(float) * 9);
    else {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "PSQuad_Free",
                "Unknown vectors are allocated in quad.");
      continue;
    }
    q->vectors = NULL;
  }
  if (b[0].parent && b[0].parent->children != b)
    return 0;
  for (int32_t i = 0; i < count; i++) {
    PSQuad *q = &b[i];
    PSUBNode *made[5] = {q->centre, q->edgeNode[0], q->edgeNode[1], q->edgeNode[2], q->edgeNode[3]};
    for (PSUBNode *n : made)
      if (n && (n->state & PSUBN_LEVEL) && PSUBNodeOwner(n) == q)
        *OwnerSlot(n) = NULL;
  }
  FreeHeap(b, sizeof(PSQuad) * (size_t)count);
  *block = NULL;
  (void)ch;
  return 1;
}

}  // namespace

/*
** PSQuad_Free: takes a channel, the caller's pointer to a block of count
** quads and a keep level; frees the block and everything below it unless
** its level is at most the keep level (then it is kept: its corners get
** state 0x10, a quad at the data's level forgets its edge and centre
** nodes, and the block becomes the ring tail when none is set).  1 when
** freed (the pointer cleared), 0 when kept.  A kept child block stays
** linked to its parent.
*/
int32_t PSQuad_Free(PSUBChannel *ch, PSQuad **block, int32_t count, int32_t keepLevel) {
  PSQuad *b = *block;
  if (!b)
    return 0;
  for (int32_t i = count - 1; i >= 0; i--)
    if (b[i].children)
      PSQuad_Free(ch, &b[i].children, 4, keepLevel);
  if ((int32_t)(b[0].levelFlags & PSQ_LEVEL) <= keepLevel) {
    for (int32_t i = 0; i < count; i++) {
      PSQuad *q = &b[i];
      for (int k = 0; k < 4; k++)
        if (q->corner[k])
          q->corner[k]->state |= PSUBN_CLAIMED;
      if ((int32_t)(q->levelFlags & PSQ_LEVEL) == ch->state->level) {
        memset(q->edgeNode, 0, sizeof q->edgeNode);
        q->centre = NULL;
      }
    }
    if (!ch->state->ringTail)
      ch->state->ringTail = b;
    return 0;
  }
  return ReleaseBlock(ch, block, count);
}

/* PSQuad_FreeBase: takes a channel, a polygon record and its corner count; frees all its quads (lent ones only let go). */
void PSQuad_FreeBase(PSUBChannel *ch, PSUBPolyRec *rec, int32_t count) {
  if (!rec || !rec->quads)
    return;
  if (rec->flags & PSUBPOLY_LENT) {
    rec->quads = NULL;
    rec->ringStart = NULL;
    return;
  }
  for (int32_t i = count - 1; i >= 0; i--)
    if (rec->quads[i].children)
      PSQuad_Free(ch, &rec->quads[i].children, 4, 0);
  ReleaseBlock(ch, &rec->quads, count);
  rec->quads = NULL;
  rec->ringStart = NULL;
}

/* PSQuad_FreePoly: the polygon slot's free callback: the record's quads and frame block; flag 0x8. */
void PSQuad_FreePoly(void *record, void *chp) {
  PSUBPolyRec *rec = (PSUBPolyRec *)record;
  if (!rec)
    return;
  if (rec->quads)
    PSQuad_FreeBase((PSUBChannel *)chp, rec, rec->count);
  if (rec->aux) {
    FreeHeap(rec->aux, sizeof(float) * 6);
    rec->aux = NULL;
  }
  rec->count = 0;
  rec->flags |= 0x8;
}

/*
** PSQuad_CountValid: polygon visitor with a counter; counts the
** multiresolution polygons whose record matches them, 1 (stop) at the
** first one without a record or with one of another corner count.
*/
int32_t PSQuad_CountValid(Polygon *p, void *chp, void *counter) {
  if (!IsPsub(p))
    return 0;
  PSUBPolyRec *rec = PSUBPolyRecOf((PSUBChannel *)chp, p);
  if (!rec || rec->count != p->vertexCount)
    return 1;
  (*(int32_t *)counter)++;
  return 0;
}

namespace {

void MarkAround(PSUBChannel *ch, Vertex *v, uint32_t mode, int32_t andVertices) {
  uint32_t n = 0;
  Polygon **pols = ch->icData ? MeshICPolygonList(ch->icData, v, &n) : NULL;
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = pols[i];
    if (!p->type || p->type->code != kPsub)
      continue;
    MeshMarkPolygon(p, mode);
    if (andVertices)
      for (uint32_t k = 0; k < p->vertexCount; k++)
        MeshMarkVertex(p->vertices[k], mode);
  }
}

}  // namespace

/* PSQuad_MarkAroundVertex: vertex visitor; the multiresolution polygons around it and their vertices get mark 0x80. */
int32_t PSQuad_MarkAroundVertex(Vertex *v, void *chp, void *) {
  MarkAround((PSUBChannel *)chp, v, 0x80, 1);
  return 0;
}

/* PSQuad_MarkAroundPolygon: polygon visitor; the same around each of its vertices without mark 0x400. */
int32_t PSQuad_MarkAroundPolygon(Polygon *p, void *chp, void *) {
  for (uint32_t k = 0; k < p->vertexCount; k++)
    if (!(p->vertices[k]->hdr.marks & 0x400))
      MarkAround((PSUBChannel *)chp, p->vertices[k], 0x80, 1);
  return 0;
}

/* PSQuad_MarkRing: vertex visitor; the multiresolution polygons around it get mark 0x40. */
int32_t PSQuad_MarkRing(Vertex *v, void *chp, void *) {
  MarkAround((PSUBChannel *)chp, v, 0x40, 0);
  return 0;
}
