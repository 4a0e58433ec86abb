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
#include <assert.h>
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
    /* Only a walk that marks its nodes writes them: the threaded walk carries
       no mask, and its workers share border nodes they must only read. */
    if (R->mask) {
      assert(!R->threaded);
      N->state |= (uint16_t)R->mask;
    }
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

namespace {

/* The polygon's UVs in map when they lie in one unit cell (every corner has one), else 0. */
int32_t CellUVs(VMap *map, Polygon *p, float (*uv)[2]) {
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  for (uint32_t i = 0; i < p->vertexCount; i++) {
    const float *v = map ? VMapEval(map, p->vertices[i], p) : NULL;
    if (!v)
      return 0;
    uv[i][0] = v[0], uv[i][1] = v[1];
    for (int a = 0; a < 2; a++) {
      lo[a] = i == 0 || v[a] < lo[a] ? v[a] : lo[a];
      hi[a] = i == 0 || v[a] > hi[a] ? v[a] : hi[a];
    }
  }
  return hi[0] - lo[0] < 1 && hi[1] - lo[1] < 1 && (int64_t)(lo[0] + 0.5) == (int64_t)(hi[0] + 0.5);
}

void Mid(const float *a, const float *b, float *o) {
  o[0] = (float)(((double)a[0] + b[0]) * 0.5);
  o[1] = (float)(((double)a[1] + b[1]) * 0.5);
}

/* The linear UVs of the quad's children's nodes from its corners', then down to the level. */
void SplitUVs(PSQuad *q, int32_t T, float (*uv)[2]) {
  if (!q->children || (int32_t)(q->levelFlags & PSQ_LEVEL) >= T)
    return;
  const float *c[4];
  for (int k = 0; k < 4; k++)
    c[k] = uv[q->corner[k]->index];
  if (q->centre)
    for (int a = 0; a < 2; a++)
      uv[q->centre->index][a] = (float)(((double)c[0][a] + c[1][a] + c[2][a] + c[3][a]) * 0.25);
  for (int k = 0; k < 4; k++)
    if (q->edgeNode[k])
      Mid(c[k], c[(k + 1) & 3], uv[q->edgeNode[k]->index]);
  for (int k = 0; k < 4; k++)
    SplitUVs(&q->children[k], T, uv);
}

}  // namespace

/*
** PSUBEnumeratePolyUVNodes: takes a mesh, a UV map, a polygon, a visitor,
** flags (0x8: the data's level) and user data; hands each distinct node of
** the polygon at the target level to the visitor with its UV (the corner
** UVs subdivided linearly) and its displacement (the edit offset while
** editing); a non-zero answer stores the displacement back, making the
** node's record when it has none.  Nothing for another polygon, UVs
** missing at a corner or spanning a whole unit cell, cage mode or no
** record.  The UVs are kept in a side array indexed by node index, so the
** nodes' owner words are never touched.  Raises 0x80000002 and what the
** visitor raises; the arrays are freed on every path.
*/
void PSUBEnumeratePolyUVNodes(Mesh *mesh, VMap *map, Polygon *polygon, PSUBUVNodeVisitFunc visitor,
                              int32_t flags, void *user) {
  if (!visitor || !PSUBPolyTest(polygon, mesh))
    return;
  float corners[255][2];
  if (!CellUVs(map, polygon, corners))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PSUBChannel *C = PSUBPolyGeometry(mesh, polygon);
  PSUBData *D = C->state;
  PSUBPolyRec *r = PSUBPolyRecOf(C, polygon);
  if ((D->flags2 & 0x2) || !r || !r->quads) {
    CkptEnd();
    return;
  }
  int32_t n = 0;
  PSUBNode **list = PSUBPolyNodeList(mesh, polygon, flags, 0, &n, NULL, NULL, NULL);
  if (!list) {
    CkptEnd();
    return;
  }
  CkptArm2PS(1, StdFreeArm, list, sizeof(PSUBNode *) * (size_t)n);
  size_t bytes = sizeof(float[2]) * (size_t)(C->nodes.count ? C->nodes.count : 1);
  float(*uv)[2] = (float(*)[2])StdAlloc(bytes);
  CkptArm2PS(1, StdFreeArm, uv, bytes);
  memset(uv, 0, bytes);
  int32_t count = r->count, T = (flags & 0x8) ? D->level : D->currentLevel;
  double centre[2] = {0, 0};
  for (int32_t i = 0; i < count; i++)
    centre[0] += corners[i][0], centre[1] += corners[i][1];
  for (int32_t i = 0; i < count; i++) {
    PSQuad *q = &r->quads[i];
    memcpy(uv[q->corner[0]->index], corners[i], sizeof(float[2]));
    Mid(corners[i], corners[(i + 1) % count], uv[q->corner[1]->index]);
    uv[q->corner[2]->index][0] = (float)(centre[0] / count);
    uv[q->corner[2]->index][1] = (float)(centre[1] / count);
  }
  for (int32_t i = 0; i < count; i++)
    SplitUVs(&r->quads[i], T, uv);
  int32_t editing = (PSUB_FLAGS(D) & 0x40) != 0;
  for (int32_t i = 0; i < n; i++) {
    PSUBNode *N = list[i];
    float disp[3] = {0, 0, 0};
    if (editing) {
      if ((N->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP))
        memcpy(disp, PSUBNodeEditRec(N, 0)->editOffset, sizeof disp);
    } else if (PSUBDispRec *d = PSUBNodeDispRec(N, 0)) {
      memcpy(disp, d->disp, sizeof disp);
    }
    if (!visitor(user, C, polygon, N, uv[N->index], disp))
      continue;
    if (editing)
      memcpy(PSUBNodeEditRec(N, 1)->editOffset, disp, sizeof disp);
    else if (PSUBDispRec *d = PSUBNodeDispRec(N, 1))
      memcpy(d->disp, disp, sizeof disp);
  }
  CkptEnd();
}
