/*
** Node walks of multiresolution surfaces: every node of a polygon at the
** target level once (through the quad that owns it, or by a mask of state
** bits), with its shown position, displacement and normal; the mesh-wide
** walk serially or on the worker threads; mark modes on a polygon's nodes;
** and the neighbours of a node joined by quad edges.
**
** The threaded walk is read-only: each polygon is walked with its own copy
** of the enumeration record, the node-normal cache is sized before the
** workers start and its entries are written with relaxed atomic stores,
** and edit-record normals are not written back.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/tempbuf.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

const uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');
const uint32_t kPsubTypes[] = {kPsub, 0};

int32_t Target(const PSUBNodeEnum *R) {
  PSUBData *D = R->channel->state;
  return (R->flags & 0x8) ? D->level : D->currentLevel;
}

/* The node as shown with every layer other than the current one (whose displacement disp carries). */
void VisitPosition(PSUBNodeEnum *R, PSUBNode *N, float *pos, float *disp) {
  PSUBChannel *C = R->channel;
  PSUBData *D = C->state, *L = D->source ? D->source : D;
  memcpy(pos, N->pos, sizeof(float[3]));
  PSUBNode *M = PSUBSourceNode(C, N);
  if ((PSUB_FLAGS(D) & 0x40) && !C->map) {
    PSUBEditRec *e = (M->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP) ? PSUBNodeEditRec(M, 0) : NULL;
    if (e)
      memcpy(disp, e->editOffset, sizeof(float[3]));
  } else if (M->state & PSUBN_DISP) {
    PSUBDispRec *d = PSUBNodeDispRec(M, 0);
    if (d)
      memcpy(disp, d->disp, sizeof(float[3]));
  }
  for (uint32_t j = 0; j < L->layers.count; j++) {
    PSUBDispLayer *l = (PSUBDispLayer *)L->layers.elements[j];
    if ((int32_t)j == L->currentLayer || !l || !l->disp || (int32_t)M->index >= l->count)
      continue;
    double w = l->enable ? l->opacity : 0.0;
    float o[3];
    PSUBFrameToObject(L->geometry, M, l->disp[M->index], o);
    for (int c = 0; c < 3; c++)
      pos[c] = (float)(pos[c] + (double)o[c] * w);
  }
}

}  // namespace

/*
** PSUBNodeVisit: takes a quad, a corner k and an enumeration record; the
** corner visit of the node in corner k: its position and displacement when
** wanted, the pre-visit (which may skip it), its normal when wanted, and
** the visit, whose answer goes to the record's result.
*/
void PSUBNodeVisit(PSQuad *Q, int32_t k, PSUBNodeEnum *R) {
  PSUBNode *N = Q->corner[k];
  PSUBChannel *C = R->channel;
  float pos[3] = {0, 0, 0}, disp[3] = {0, 0, 0}, normal[3] = {0, 0, 0};
  float weight = 1.0f;
  if (R->wantPos)
    VisitPosition(R, N, pos, disp);
  if (R->preVisit && !R->preVisit(R->userData, C, R->polygon, N, Q, (uint32_t)k, pos, disp, &weight))
    return;
  if (R->wantNormal) {
    if (R->normalOption == 0 && (PSUB_FLAGS(C->state) & 0x40)) {
      PSUBNodeNormal(C, Q, k, 1, normal);
    } else {
      PSUBEditRec *e = (N->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP) ? PSUBNodeEditRec(N, 0) : NULL;
      if (e && (e->normal[0] != 0 || e->normal[1] != 0 || e->normal[2] != 0)) {
        memcpy(normal, e->normal, sizeof normal);
      } else {
        PSUBNodeNormal(C, Q, k, 0, normal);
        if (e && !R->threaded)
          memcpy(e->normal, normal, sizeof normal);
      }
    }
  }
  if (R->visit)
    R->result = R->visit(R->userData, C, R->polygon, N, Q, (uint32_t)k, pos, disp, normal, weight);
}

namespace {

/* The leaf visit of a quad; non-zero when a visit stopped the walk. */
int32_t Leaf(PSQuad *Q, PSUBNodeEnum *R) {
  if (R->markMode) {
    for (int k = 0; k < 4; k++)
      if (Q->corner[k])
        PSUBSetNodeMark(Q->corner[k], R->markMode);
    return 0;
  }
  for (int32_t k = 0; k < 4; k++) {
    PSUBNode *N = Q->corner[k];
    R->counter++;
    if (!N)
      continue;
    if (R->mask == 0 ? !(Q->levelFlags & PSQ_OWNS(k)) : (N->state & R->mask) != 0)
      continue;
    PSUBNodeVisit(Q, k, R);
    if (R->result)
      return R->result;
    N->state |= (uint16_t)R->mask;
  }
  return 0;
}

}  // namespace

/*
** PSUBNodeQuadWalk: takes a channel, a quad and an enumeration record; the
** leaf visit of the quad at or below the target level (every quad in
** uniform refinement), else the walk of its four children.  The first
** non-zero visit answer, else 0.
*/
int32_t PSUBNodeQuadWalk(PSUBChannel *C, PSQuad *Q, PSUBNodeEnum *R) {
  int32_t T = Target(R);
  if (R->levelLimit && T > R->levelLimit)
    return 0;
  if ((PSUB_FLAGS(C->state) & 0x20) || !Q->children || (int32_t)(Q->levelFlags & PSQ_LEVEL) >= T)
    return Leaf(Q, R);
  for (int32_t c = 0; c < 4; c++)
    if (int32_t r = PSUBNodeQuadWalk(C, &Q->children[c], R))
      return r;
  return 0;
}

namespace {

/* The per-polygon walk of the record's channel and polygon. */
int32_t WalkPoly(PSUBPolyRec *P, PSUBNodeEnum *R) {
  PSUBChannel *C = R->channel;
  int32_t T = Target(R);
  if (R->levelLimit && T > R->levelLimit)
    return 0;
  if (!(PSUB_FLAGS(C->state) & 0x20)) {
    for (int32_t i = 0; i < P->count; i++) {
      PSQuad *B = &P->quads[i];
      int32_t r = !B->children || (int32_t)(B->levelFlags & PSQ_LEVEL) >= T ? Leaf(B, R) : 0;
      for (int32_t c = 0; !r && B->children && (int32_t)(B->levelFlags & PSQ_LEVEL) < T && c < 4; c++)
        r = PSUBNodeQuadWalk(C, &B->children[c], R);
      if (r)
        return r;
    }
    return 0;
  }
  PSQuad *S = P->ringStart = PSQuad_FirstAtLevel(P, T);
  for (PSQuad *q = S; q;) {
    if (int32_t r = Leaf(q, R))
      return r;
    q = q->next;
    if (q == S)
      break;
  }
  return 0;
}

}  // namespace

/*
** PSUBNodeVisitPoly: takes a polygon, an enumeration record and the mesh;
** the polygon visitor of the node walk: every node of the polygon at the
** target level once.  The stopping visit's answer, else 0; 0 for another
** polygon or one without a record.  Raises what the visits raise.
*/
int32_t PSUBNodeVisitPoly(Polygon *polygon, void *record, void *mesh) {
  PSUBNodeEnum *R = (PSUBNodeEnum *)record;
  if (!PSUBPolyTest(polygon, (Mesh *)mesh))
    return 0;
  PSUBChannel *C = PSUBPolyGeometry((Mesh *)mesh, polygon);
  R->polygon = polygon;
  R->channel = C;
  PSUBPolyRec *P = PSUBPolyRecOf(C, polygon);
  if (!P || !P->quads)
    return 0;
  R->result = 0;
  return WalkPoly(P, R) ? R->result : 0;
}

namespace {

/* The threaded form: a copy of the record per polygon, so workers share nothing they write. */
intptr_t VisitPolyThreaded(Polygon *polygon, void *record, void *mesh, uint32_t) {
  PSUBNodeEnum R = *(const PSUBNodeEnum *)record;
  R.counter = 0;
  R.threaded = 1;
  PSUBNodeVisitPoly(polygon, &R, mesh);
  return 0;
}

}  // namespace

/*
** PSUBClearVisited: takes a channel, all and the bits; clears the bits on
** the nodes of the current level (the first lastCount) when all is 0 and
** that count is known, else on every node.
*/
void PSUBClearVisited(PSUBChannel *C, int32_t all, uint16_t bits) {
  uint32_t n = !all && (C->flags & 0x2) && C->lastCount <= C->nodes.count ? C->lastCount : C->nodes.count;
  for (uint32_t i = 0; i < n; i++)
    PSUB_NODE(C, i)->state &= (uint16_t)~bits;
}

/*
** PSUBEnumerateNodes: takes a mesh, a mark mode of the polygons, a node
** visitor, flags (0x1 positions, 0x2 normals, 0x4 cached edit normals,
** 0x8 the data's level, 0x10 on the worker threads), user data and a
** monitor; visits every node of every multiresolution polygon passing the
** mode.  Serially the first non-zero visit answer (which ends the walk),
** else 0; threaded, a non-zero answer ends its polygon's walk only, and the
** result is 0, or 1 when the monitor stopped the walk.  0 in cage mode or
** when the mesh has no multiresolution data.
*/
int32_t PSUBEnumerateNodes(Mesh *mesh, uint32_t markMode, PSUBNodeVisitFunc visitor, int32_t flags, void *user,
                           XObject monitor) {
  PSUBNodeEnum R;
  memset(&R, 0, sizeof R);
  R.visit = visitor;
  R.userData = user;
  R.flags = (uint32_t)flags;
  R.wantPos = (flags & 0x1) != 0;
  R.wantNormal = (flags & 0x2) != 0;
  R.normalOption = (flags & 0x4) != 0;
  PSUBNodeEnum *volatile rp = &R;
  volatile int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  PSUBChannel *C = PSUBGeometry(mesh);
  if (C->state->flags2 & 0x2) {
    CkptEnd();
    return 0;
  }
  rp->channel = C;
  PSUBClearVisited(C, flags & 0x8, PSUBN_CLAIMED);
  if (!(flags & 0x10)) {
    result = MeshEnumeratePols(mesh, markMode, kPsubTypes, PSUBNodeVisitPoly, rp, mesh, monitor);
  } else {
    if (R.wantNormal)
      PSUBNodeNormalReserve(C);
    result = MeshEnumPolsThreaded(mesh, markMode, kPsubTypes, VisitPolyThreaded, NULL, rp, mesh, monitor);
  }
  CkptEnd();
  return result;
}

/*
** PSUBMarkPolyNodes: takes a mesh, a polygon, flags (0x8: the data's level)
** and a mark mode; applies the mode to the corner nodes of the polygon's
** leaf quads at the target level.  1 when walked, 0 for another polygon or
** one without a record.
*/
int32_t PSUBMarkPolyNodes(Mesh *mesh, Polygon *polygon, int32_t flags, uint32_t markMode) {
  if (!PSUBPolyTest(polygon, mesh))
    return 0;
  PSUBNodeEnum R;
  memset(&R, 0, sizeof R);
  R.polygon = polygon;
  R.flags = (uint32_t)flags;
  R.markMode = markMode;
  PSUBNodeEnum *volatile rp = &R;
  volatile int32_t done = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  rp->channel = PSUBPolyGeometry(mesh, polygon);
  PSUBPolyRec *P = PSUBPolyRecOf(rp->channel, polygon);
  if (P && P->quads) {
    WalkPoly(P, rp);
    done = 1;
  }
  CkptEnd();
  return done;
}

/* PSUBQuadListFree: takes a word (unread), a quad list and its count; frees the list when count is not 0. */
void PSUBQuadListFree(void *, PSQuad **list, int32_t count) {
  if (list && count)
    FreeHeap(list, sizeof(PSQuad *) * (size_t)count);
}

/*
** PSUBICNodeList: takes a mesh, a quad, a corner k and out count; the
** nodes joined by a quad edge to the node in corner k, each with its shown
** position (the stroke's offsets on a stroke instance) and normal, at most
** one per quad around the node, in the calling thread's rolling buffer
** (valid until it wraps).  Null (count 0) when none or on failure.
*/
PSUBNodeNbr *PSUBICNodeList(Mesh *mesh, PSQuad *Q, int32_t k, int32_t *count) {
  *count = 0;
  if (!mesh || !Q || !Q->corner[k & 3])
    return NULL;
  k &= 3;
  PSUBNodeNbr *volatile out = NULL;
  PSQuad **volatile copy = NULL;
  volatile int32_t n = 0;
  if (CKPT_BEGIN()) {
    if (copy)
      FreeHeap(copy, sizeof(PSQuad *) * (size_t)n);
    CkptSuckCode(NULL);
    *count = 0;
    return NULL;
  }
  int32_t stroke = 0;
  Mesh *m = mesh;
  if (MeshIsStroke(mesh)) {
    if (!MeshStrokeMorph(mesh))
      m = MeshInstSource(mesh);
    stroke = 1;
  }
  PSUBChannel *C = PSUBGeometry(m);
  PSUBNode *N = Q->corner[k];
  int32_t got = 0, allocated = 0;
  PSQuad **ring = PSQuad_QuadIC(C, Q, k, &got, &allocated);
  if (!ring || got == 0) {
    PSUBQuadListFree(NULL, ring, allocated);
    CkptEnd();
    return NULL;
  }
  PSQuad **list = (PSQuad **)StdAlloc(sizeof(PSQuad *) * (size_t)got);
  memcpy(list, ring, sizeof(PSQuad *) * (size_t)got);
  copy = list;
  n = got;
  PSUBQuadListFree(NULL, ring, allocated);
  PSUBNodeNbr *e = (PSUBNodeNbr *)RollBuf(sizeof(PSUBNodeNbr) * (size_t)got);
  out = e;
  for (int32_t i = 0; i < got; i++)
    for (int32_t c = 0; c < 4; c++)
      if (list[i]->corner[c])
        list[i]->corner[c]->state &= (uint16_t)~PSUBN_DONE;
  int32_t listed = 0;
  for (int32_t i = 0; i < got && listed < got; i++) {
    PSQuad *q = list[i];
    int32_t j = PSQuad_Index(q, N);
    if (j < 0)
      continue;
    for (int32_t t = 1; t <= 3; t += 2) {
      int32_t side = (j + t) & 3;
      PSUBNode *M = q->corner[side];
      if (listed >= got)
        break;
      if (!M || (M->state & PSUBN_DONE))
        continue;
      e[listed].node = M;
      PSUBNodeStrokePos(C, M, stroke, e[listed].position);
      if (!PSUBNodeNormal(C, q, side, stroke, e[listed].normal))
        memset(e[listed].normal, 0, sizeof e[listed].normal);
      M->state |= PSUBN_DONE;
      listed++;
    }
  }
  copy = NULL;
  FreeHeap(list, sizeof(PSQuad *) * (size_t)got);
  CkptEnd();
  *count = listed;
  return listed ? out : NULL;
}
