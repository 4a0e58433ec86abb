/*
** UV seam maps (see talmor/imesh.h): the registry of maps, their
** validation on the main thread under the seam-map semaphore, the quadtree
** and the lookups that bakes run on render threads.
**
** Validation gathers the seam edges of the meshes (an edge of more than
** one polygon that is a boundary of the UV map), tessellates each seam
** edge of each polygon with a polygon vertex buffer (UVs, the edge's line
** segments, normals and the UV derivatives) and makes one record per line
** segment; twins are found through a hash of the edge's two points, so
** matching is linear in the number of segments.  The quadtree splits a
** node of more than 16 segments down to depth 8.
**
** Lifetime.  A validation publishes a new content record and retires the
** one it replaces: retired contents are freed by a later validation once
** no render job is live and no render readers are counted
** (MeshMetaReaders), so a lookup that loaded the old content keeps reading
** it safely; whatever is left goes at IMeshShutdown.  Maps themselves live
** until then.  The registry and UVSMapGet belong to the main thread.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/polytest.h>
#include <brevik/port.h>
#include <brevik/vector.h>

#include "imesh/imeshint.h"
#include "imesh/imeshseam.h"
#include "mesh/meshint.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"

namespace {

#define TXUV_CODE 0x54585556u
#define SPLIT_ENTRIES 16
#define MAX_DEPTH 8
#define SEAM_EVENTS 0xE0Bu

struct Seams {
  MTSemaphore semaphore; /* count 1: one validation at a time */
  Ord registry;          /* UVSMap records, in the order made */
  UVSMapContent *retired;
  int32_t started;
};
Seams gSeams;

/* ---- Contents -------------------------------------------------------------------------------- */

void FreeNode(UVSMapNode *n) {
  if (!n)
    return;
  for (int i = 0; i < n->childCount; i++)
    FreeNode(n->children[i]);
  if (n->entries)
    FreeHeap(n->entries, n->entryCapacity * sizeof(uint32_t));
  FreeHeap(n, sizeof *n);
}

void FreeContent(UVSMapContent *c) {
  if (!c)
    return;
  FreeNode(c->tree);
  for (uint32_t i = 0; i < c->edges.count; i++)
    FreeHeap(c->edges.elements[i], sizeof(UVSMapEdge));
  OrdFree(&c->edges);
  FreeHeap(c, sizeof *c);
}
void FreeContentArm(void *c) { FreeContent((UVSMapContent *)c); }

/* Retired contents go once nothing of a render can hold them. */
void FreeRetired(void) {
  while (gSeams.retired) {
    UVSMapContent *c = gSeams.retired;
    gSeams.retired = c->retired;
    FreeContent(c);
  }
}

int32_t RenderReading(void) { return RSrvJobStatus() == RSRV_LIVE || MeshMetaReaders() > 0; }

/* ---- The quadtree ---------------------------------------------------------------------------- */

void AddEntry(UVSMapNode *n, uint32_t index) {
  if (n->entryCount == n->entryCapacity) {
    const uint32_t capacity = n->entryCapacity ? n->entryCapacity * 2 : 8;
    uint32_t *grown = (uint32_t *)StdAlloc(capacity * sizeof(uint32_t));
    if (n->entries) {
      memcpy(grown, n->entries, n->entryCount * sizeof(uint32_t));
      FreeHeap(n->entries, n->entryCapacity * sizeof(uint32_t));
    }
    n->entries = grown;
    n->entryCapacity = capacity;
  }
  n->entries[n->entryCount++] = index;
}

UVSMapNode *NewNode(UVSMapNode *parent, float minU, float minV, float maxU, float maxV) {
  UVSMapNode *n = (UVSMapNode *)StdAlloc(sizeof *n);
  n->box[0] = minU, n->box[1] = minV, n->box[2] = maxU, n->box[3] = maxV;
  n->parent = parent;
  n->depth = parent ? parent->depth + 1 : 0;
  return n;
}

void SegmentBox(const UVSMapEdge *e, float out[4]) {
  out[0] = fminf(e->start[0], e->end[0]);
  out[1] = fminf(e->start[1], e->end[1]);
  out[2] = fmaxf(e->start[0], e->end[0]);
  out[3] = fmaxf(e->start[1], e->end[1]);
}

/* Splits a node of more than 16 entries down to depth 8; each entry goes to every child its
** segment's box touches.  Raises 0x80000002 (the tree stays whole for FreeNode). */
void Split(UVSMapNode *n, const Ord *edges) {
  if (n->entryCount <= SPLIT_ENTRIES || n->depth >= MAX_DEPTH)
    return;
  const float *b = n->box;
  const float midU = (b[0] + b[2]) * 0.5f, midV = (b[1] + b[3]) * 0.5f;
  const float boxes[4][4] = {{b[0], b[1], midU, midV},
                             {midU, b[1], b[2], midV},
                             {b[0], midV, midU, b[3]},
                             {midU, midV, b[2], b[3]}};
  for (int k = 0; k < 4; k++) {
    n->children[k] = NewNode(n, boxes[k][0], boxes[k][1], boxes[k][2], boxes[k][3]);
    n->childCount = k + 1;
  }
  for (uint32_t i = 0; i < n->entryCount; i++) {
    float s[4];
    SegmentBox((const UVSMapEdge *)edges->elements[n->entries[i]], s);
    for (int k = 0; k < 4; k++) {
      const float *c = boxes[k];
      if (s[0] <= c[2] && c[0] <= s[2] && s[1] <= c[3] && c[1] <= s[3])
        AddEntry(n->children[k], n->entries[i]);
    }
  }
  FreeHeap(n->entries, n->entryCapacity * sizeof(uint32_t));
  n->entries = NULL;
  n->entryCount = n->entryCapacity = 0;
  for (int k = 0; k < 4; k++)
    Split(n->children[k], edges);
}

void BuildTree(UVSMapContent *c) {
  c->tree = NewNode(NULL, c->box[0], c->box[1], c->box[2], c->box[3]);
  for (uint32_t i = 0; i < c->edges.count; i++)
    AddEntry(c->tree, i);
  Split(c->tree, &c->edges);
}

/* ---- Gathering seams --------------------------------------------------------------------------- */

struct Build {
  UVSMap *map;
  UVSMapContent *content;
  Hash *hash;
  Mesh *mesh;
  MeshEdgeTable *table;
  VMap *uv;
  MeshUVDerivs *derivs;
  float derivBuffer[6];
  /* The polygon being gathered and its UV centre. */
  Polygon *polygon;
  int32_t haveCentre;
  float centre[2];
};

uint32_t EdgeHash(const MeshEdge *e) { return HashPointerIndex(e->a) + HashPointerIndex(e->b); }
uint32_t RecordHash(const void *entry) {
  return EdgeHash(((const UVSMapEdge *)entry)->meshEdge);
}

const float *Derivatives(void *data, Vertex *vertex, Polygon *polygon) {
  Build *b = (Build *)data;
  memset(b->derivBuffer, 0, sizeof b->derivBuffer);
  if (b->derivs)
    MeshUVDerivGet(b->derivs, vertex, polygon, b->uv, b->derivBuffer, b->derivBuffer + 3);
  return b->derivBuffer;
}

float Clamp1(float x) { return x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x; }

/* The signed angle between a twin's frame (u, v) and this one's u. */
float FrameAngle(const float *twinU, const float *twinV, const float *u) {
  const float c = Clamp1(twinU[0] * u[0] + twinU[1] * u[1] + twinU[2] * u[2]);
  const float s = Clamp1(u[0] * twinV[0] + u[1] * twinV[1] + u[2] * twinV[2]);
  const float a = s < 0.0f ? acosf(c) : -acosf(c);
  return isfinite(a) ? a : 0.0f;
}

void Frame(const float *normal, const float *derivs, float *u, float *v) {
  const FVector n = {normal[0], normal[1], normal[2]};
  FVector du = {derivs[0], derivs[1], derivs[2]}, dv = {derivs[3], derivs[4], derivs[5]};
  NUVBasisF(&n, &du, &dv);
  u[0] = du.x, u[1] = du.y, u[2] = du.z;
  v[0] = dv.x, v[1] = dv.y, v[2] = dv.z;
}

/* A new zeroed record at the end of the content's list, which frees it.  Raises 0x80000002. */
UVSMapEdge *NewRecord(UVSMapContent *c) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  UVSMapEdge *e = (UVSMapEdge *)StdAlloc(sizeof *e);
  CkptArm2PS(0, FreeHeap, e, sizeof *e);
  OrdAppend(&c->edges, e);
  CkptEnd();
  return e;
}

/* One segment record of a polygon's seam edge.  Raises 0x80000002. */
void MakeRecord(Build *b, Polygon *p, MeshEdge *edge, uint32_t index, uint32_t count,
                const float *uv0, const float *uv1, const float *n0, const float *n1,
                const float *d0, const float *d1) {
  const float *first = VMapEval(b->uv, edge->a, p), *second = VMapEval(b->uv, edge->b, p);
  if (!first || !second)
    return;
  const float du = uv1[0] - uv0[0], dv = uv1[1] - uv0[1];
  const float length = sqrtf(du * du + dv * dv);
  if (length == 0.0f)
    return;
  UVSMapEdge *e = NewRecord(b->content);
  e->polygon = p;
  e->meshEdge = edge;
  e->index = index;
  e->count = count;
  e->length = length;
  e->start[0] = uv0[0], e->start[1] = uv0[1];
  e->end[0] = uv1[0], e->end[1] = uv1[1];
  FVector d = {du / length, dv / length, 0.0f};
  FVector inward = {b->centre[0] - uv0[0], b->centre[1] - uv0[1], 0.0f};
  VOrthogonalizeF(&inward, &d);
  VNormalizeF(&inward);
  e->inward[0] = inward.x, e->inward[1] = inward.y;
  e->reversed = d.x * (second[0] - first[0]) + d.y * (second[1] - first[1]) <= 0.0f;
  Frame(n0, d0, e->tangentU0, e->tangentV0);
  Frame(n1, d1, e->tangentU1, e->tangentV1);
  const uint32_t h = EdgeHash(edge);
  for (UVSMapEdge *r = (UVSMapEdge *)HashLookupDB(b->hash, h); r; r = r->next) {
    if (r->meshEdge != edge || r->polygon == p)
      continue;
    const uint32_t wanted = r->reversed == e->reversed ? index : count - 1 - index;
    if (r->index != wanted)
      continue;
    e->twin = r;
    r->twin = e;
    e->angle0 = FrameAngle(r->tangentU0, r->tangentV0, e->tangentU0);
    e->angle1 = FrameAngle(r->tangentU1, r->tangentV1, e->tangentU1);
    r->angle0 = -e->angle0;
    r->angle1 = -e->angle1;
    break;
  }
  float *box = b->content->box;
  for (const float *q : {e->start, e->end}) {
    box[0] = fminf(box[0], q[0]), box[1] = fminf(box[1], q[1]);
    box[2] = fmaxf(box[2], q[0]), box[3] = fmaxf(box[3], q[1]);
  }
  HashAdd(b->hash, e);
}

void EndBuffersArm(void *p) {
  PolyVBufAttr *a = (PolyVBufAttr *)p;
  for (int i = 0; i < 4; i++)
    IMesh_EndBuffer(&a[i], 1);
}
void DestroyBufArm(void *p) { PolyVBufDestroy((PolyVBuf *)p); }

/* The polygon's UV centre: the mean of its points' UV values (one, or (0, 0) for none). */
void Centre(Build *b, Polygon *p) {
  double su = 0, sv = 0;
  int32_t n = 0;
  for (uint32_t i = 0; i < p->vertexCount; i++) {
    const float *uv = VMapEval(b->uv, p->vertices[i], p);
    if (uv)
      su += uv[0], sv += uv[1], n++;
  }
  b->centre[0] = n ? (float)(su / n) : 0.0f;
  b->centre[1] = n ? (float)(sv / n) : 0.0f;
}

/* The segment records of one seam edge of the polygon, from its tessellation.  Raises. */
void SeamEdge(Build *b, Polygon *p, MeshEdge *edge) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PolyVBufAttr a[4];
  memset(a, 0, sizeof a);
  for (int i = 0; i < 4; i++)
    a[i].mode = POLYVB_FILL;
  a[0].kind = POLYVB_VMAP;
  a[0].vmap = b->uv;
  a[1].kind = POLYVB_EDGE;
  a[1].segment = (int32_t)MeshEdgePolygonIndex(edge, p);
  a[2].kind = POLYVB_NORMAL;
  a[3].kind = POLYVB_VALUE;
  a[3].value = Derivatives;
  a[3].valueData = b;
  a[3].segment = 6;
  CkptArm1(1, EndBuffersArm, a);
  PolyVBuf *buf = PolyVBufCreate(b->mesh, a, 4);
  CkptArm1(1, DestroyBufArm, buf);
  PolyVBufResetCount(buf);
  PolyVBufCountPoly(p, buf);
  const int32_t vertices = a[0].vertexCursor, segments = a[1].primCursor;
  if (vertices <= 0 || segments <= 0) {
    CkptEnd();
    return;
  }
  PolyVBufAllocate(buf, AVB_CLASS_HYBRID);
  for (int i = 0; i < 4; i++)
    if (a[i].buffer)
      AVBUpdateBegin(a[i].buffer, 0);
  PolyVBufResetCount(buf);
  PolyVBufGenPoly(p, buf);
  if (p->type->code == POLYTYPE_SUBD_CODE && a[2].buffer)
    SUBDVBufSmoothEdge(buf, p, a[2].buffer, 0);
  const int32_t *ix = a[1].buffer ? (const int32_t *)AVBGrab(a[1].buffer, 0, (uint32_t)segments) : NULL;
  const float *uv = a[0].buffer ? (const float *)AVBGrab(a[0].buffer, 0, (uint32_t)vertices) : NULL;
  const float *nm = a[2].buffer ? (const float *)AVBGrab(a[2].buffer, 0, (uint32_t)vertices) : NULL;
  const float *dd = a[3].buffer ? (const float *)AVBGrab(a[3].buffer, 0, (uint32_t)vertices) : NULL;
  const int32_t uvDim = VMapDimension(b->uv);
  if (!b->haveCentre) {
    Centre(b, p);
    b->haveCentre = 1;
  }
  for (int32_t j = 0; ix && uv && nm && dd && uvDim >= 2 && j < segments; j++) {
    const int32_t i0 = ix[2 * j], i1 = ix[2 * j + 1];
    if (i0 < 0 || i1 < 0 || i0 >= vertices || i1 >= vertices)
      continue;
    MakeRecord(b, p, edge, (uint32_t)j, (uint32_t)segments, uv + (size_t)i0 * uvDim,
               uv + (size_t)i1 * uvDim, nm + 3 * i0, nm + 3 * i1, dd + 6 * i0, dd + 6 * i1);
  }
  for (int i = 0; i < 4; i++)
    if (a[i].buffer)
      AVBDrop(a[i].buffer);
  CkptEnd();
}

/* A polygon's seam edges; 0 (the walk goes on). */
int32_t GatherPolygon(Polygon *p, void *data1, void *) {
  Build *b = (Build *)data1;
  if ((p->hdr.flags & MESH_ELT_DELETED) || !p->type || !(p->type->flags & POLYTYPE_SURFACE) ||
      !p->vertexCount)
    return 0;
  b->haveCentre = 0;
  const uint32_t n = p->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    Vertex *a = p->vertices[i], *c = p->vertices[(i + 1) % n];
    if (!VMapEval(b->uv, a, p) || !VMapEval(b->uv, c, p))
      continue;
    MeshEdge *edge = MeshGetEdge(b->mesh, b->table, a, c);
    if (edge && MeshEdgePolyCount(b->mesh, edge) > 1 && MeshEdgeIsUVBoundary(b->mesh, edge, b->uv))
      SeamEdge(b, p, edge);
  }
  return 0;
}

/* The seams of one mesh.  Raises. */
void GatherMesh(Build *b, Mesh *mesh) {
  VMap *uv = VMapFindPublic(mesh, TXUV_CODE, b->map->name, 0);
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  if (!uv || !table || VMapNumEntries(uv) < 1)
    return;
  b->mesh = mesh;
  b->table = table;
  b->uv = uv;
  b->derivs = MeshUVDerivValidate(mesh);
  MeshEnumeratePols(mesh, 0, NULL, GatherPolygon, b, NULL, NULL);
}

void FreeOrdArm(void *o) { OrdFree((Ord *)o); }
void DestroyEnumArm(void *e) { CineItemEnumDestroy((CineItemEnum *)e); }
void DestroyHashArm(void *h) { HashDestroy((Hash *)h); }
void SignalArm(void) { MTSemaphoreSignal(gSeams.semaphore); }

/* The seams of the map's mesh, or of the root meshes of the mesh items whose base mesh carries
** a bin the map's item applies to.  Raises. */
void Gather(Build *b) {
  UVSMap *map = b->map;
  if (map->mesh) {
    GatherMesh(b, map->mesh);
    return;
  }
  if (!map->item || !map->scene)
    return;
  Ord bins;
  OrdInit(&bins);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &bins);
  TLayerBins(map->item, &bins);
  CineItemEnum *items = CineItemEnumCreate(map->scene, IMESH_TYPE_MESH);
  if (!items) {
    CkptEnd();
    return;
  }
  CkptArm1(1, DestroyEnumArm, items);
  for (CineItem *item = CineItemEnumFirst(items); item; item = CineItemEnumNext(items)) {
    Mesh *base = IMeshAutoMesh(item);
    Mesh *root = base ? MeshInstRoot(base) : NULL;
    for (uint32_t i = 0; root && i < bins.count; i++)
      if (MeshBinGetMesh((MeshBin *)bins.elements[i]) == root) {
        MeshOTValidateItem(root, item);
        GatherMesh(b, root);
        break;
      }
  }
  CkptEnd();
}

/* ---- Searches ---------------------------------------------------------------------------------- */

struct PointSearch {
  const UVSMapContent *content;
  double u, v, r;
  Mesh *root; /* the instance root the segments must belong to, or null */
  UVSMapEdge *best;
  double distance, t;
};

int32_t Touches(const UVSMapNode *n, double u, double v, double r) {
  return u >= (double)n->box[0] - r && u <= (double)n->box[2] + r && v >= (double)n->box[1] - r &&
         v <= (double)n->box[3] + r;
}

void PointVisit(const UVSMapNode *n, PointSearch *s) {
  if (!Touches(n, s->u, s->v, s->r))
    return;
  for (int k = 0; k < n->childCount; k++)
    PointVisit(n->children[k], s);
  for (uint32_t i = 0; i < n->entryCount; i++) {
    UVSMapEdge *e = (UVSMapEdge *)s->content->edges.elements[n->entries[i]];
    if (s->root && MeshInstRoot(e->polygon->hdr.mesh) != s->root)
      continue;
    const Vector p = {s->u, s->v, 0.0}, a = {e->start[0], e->start[1], 0.0},
                 b = {e->end[0], e->end[1], 0.0};
    double dist = 0.0;
    const double t = DistancePointLineSegment(&p, &a, &b, &dist);
    const double side = (s->u - e->end[0]) * e->inward[0] + (s->v - e->end[1]) * e->inward[1];
    const double signedDistance = side >= 0.0 ? dist : -dist;
    if (!(-s->r < signedDistance && signedDistance < s->r && t >= 0.0 && t <= 1.0))
      continue;
    if (!s->best || fabs(signedDistance) < s->distance) {
      s->best = e;
      s->distance = fabs(signedDistance);
      s->t = t;
    }
  }
}

/* The nearest qualifying segment to (u, v) within r (see imesh.h), or null. */
UVSMapEdge *FindNearest(const UVSMapContent *c, double u, double v, double r, Mesh *root,
                        double *distance, double *t) {
  PointSearch s = {c, u, v, r, root, NULL, 0.0, 0.0};
  if (c && c->tree)
    PointVisit(c->tree, &s);
  if (distance)
    *distance = s.distance;
  if (t)
    *t = s.t;
  return s.best;
}

struct NeighbourSearch {
  const UVSMapContent *content;
  const UVSMapEdge *edge;
  UVSMapEdge *atStart, *atEnd;
};

int32_t Same(const float *a, const float *b) { return a[0] == b[0] && a[1] == b[1]; }

void NeighbourVisit(const UVSMapNode *n, double u, double v, NeighbourSearch *s) {
  if (!Touches(n, u, v, 0.0))
    return;
  for (int k = 0; k < n->childCount; k++)
    NeighbourVisit(n->children[k], u, v, s);
  const UVSMapEdge *r = s->edge;
  for (uint32_t i = 0; i < n->entryCount; i++) {
    UVSMapEdge *e = (UVSMapEdge *)s->content->edges.elements[n->entries[i]];
    if (Same(e->start, r->start) || Same(e->end, r->start))
      s->atStart = e;
    if (Same(e->start, r->end) || Same(e->end, r->end))
      s->atEnd = e;
  }
}

/* The main thread's validation with its failure kept inside (the map stays stale then). */
void ValidateQuietly(UVSMap *map) {
  if (!MTSysMainThread() || map->valid.load(std::memory_order_acquire))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  UVSMapValidate(map);
  CkptEnd();
}

/* The root a bin's mesh gives the lookups, or null. */
Mesh *BinRoot(MeshBin *bin) {
  Mesh *mesh = bin ? MeshBinGetMesh(bin) : NULL;
  return mesh ? MeshInstRoot(mesh) : NULL;
}

/* The matching place across the twin: parameter s on the twin and its UV point. */
float TwinParameter(const UVSMapEdge *e, const UVSMapEdge *twin, double t) {
  float s = (float)(t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t);
  return e->reversed != twin->reversed ? 1.0f - s : s;
}

void SeamsListen(void *, void *, uint32_t, uint64_t) {
  for (uint32_t i = 0; i < gSeams.registry.count; i++)
    ((UVSMap *)gSeams.registry.elements[i])->valid.store(0, std::memory_order_release);
}

void FreeMap(UVSMap *m) {
  FreeContent(m->content.load(std::memory_order_relaxed));
  if (m->name)
    StringFree(m->name);
  FreeHeap(m, sizeof *m);
}

}  // namespace

/*
** UVSMapGet: see imesh.h.  Takes (item, UV map name, mesh); the map
** marked stale, or null (a null name, or the unit not started).  Raises
** 0x80000002; main thread.
*/
UVSMap *UVSMapGet(CineItem *item, const char *mapName, Mesh *mesh) {
  if (!mapName || !gSeams.started)
    return NULL;
  UVSMap *found = NULL;
  for (uint32_t i = 0; item && !found && i < gSeams.registry.count; i++) {
    UVSMap *m = (UVSMap *)gSeams.registry.elements[i];
    if (m->item == item && !strcmp(m->name, mapName))
      found = m;
  }
  if (!found) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    UVSMap *m = (UVSMap *)StdAlloc(sizeof *m);
    CkptArm1(0, (CkptFn1)FreeMap, m);
    m->name = StringCopy(mapName);
    m->item = item;
    m->scene = item ? CineItemContext(item) : NULL;
    m->mesh = mesh;
    OrdAppend(&gSeams.registry, m);
    CkptEnd();
    found = m;
  }
  found->valid.store(0, std::memory_order_release);
  return found;
}

/*
** UVSMapValidate: see imesh.h.  On the main thread: a stale map is rebuilt
** under the seam-map semaphore (its release armed) into a new content
** published whole, the old content retired; retired contents older than
** this validation are freed when no render can read them.  Raises
** 0x80000002 (the map stays stale, nothing published).
*/
void UVSMapValidate(UVSMap *map) {
  if (!map || !MTSysMainThread() || map->valid.load(std::memory_order_acquire))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTSemaphoreWait(gSeams.semaphore);
  CkptArm0(1, SignalArm);
  if (map->valid.load(std::memory_order_acquire)) {
    CkptEnd();
    return;
  }
  if (!RenderReading())
    FreeRetired();
  UVSMapContent *c = (UVSMapContent *)StdAlloc(sizeof *c);
  CkptArm1(0, FreeContentArm, c);
  c->box[0] = c->box[1] = 1e30f;
  c->box[2] = c->box[3] = -1e30f;
  Build b;
  memset((void *)&b, 0, sizeof b);
  b.map = map;
  b.content = c;
  b.hash = HashCreate(RecordHash);
  CkptArm1(1, DestroyHashArm, b.hash);
  Gather(&b);
  BuildTree(c);
  CkptEnd();
  UVSMapContent *old = map->content.exchange(c, std::memory_order_acq_rel);
  if (old) {
    old->retired = gSeams.retired;
    gSeams.retired = old;
  }
  map->valid.store(1, std::memory_order_release);
}

/* UVSMapEdgeLookup: see imesh.h. */
UVSMapEdge *UVSMapEdgeLookup(UVSMap *map, float u, float v, MeshBin *bin) {
  if (!map)
    return NULL;
  ValidateQuietly(map);
  UVSMapContent *c = UVSMap_Content(map);
  return c ? FindNearest(c, u, v, (double)1.0e-7f, BinRoot(bin), NULL, NULL) : NULL;
}

/* UVSMapEdgeLookupWithGeoBorder: see imesh.h. */
UVSMapEdge *UVSMapEdgeLookupWithGeoBorder(UVSMap *map, float u, float v, MeshBin *bin) {
  return UVSMapEdgeLookup(map, u, v, bin);
}

/* UVSMapEdgeNeighbors: see imesh.h. */
int32_t UVSMapEdgeNeighbors(UVSMap *map, UVSMapEdge *edge, UVSMapEdge **atStart,
                            UVSMapEdge **atEnd) {
  if (!map || !edge)
    return 0;
  ValidateQuietly(map);
  UVSMapContent *c = UVSMap_Content(map);
  if (!c)
    return 0;
  NeighbourSearch s = {c, edge, NULL, NULL};
  if (c->tree) {
    NeighbourVisit(c->tree, edge->start[0], edge->start[1], &s);
    NeighbourVisit(c->tree, edge->end[0], edge->end[1], &s);
  }
  if (atStart)
    *atStart = s.atStart;
  if (atEnd)
    *atEnd = s.atEnd;
  return s.atStart && s.atEnd ? 2 : 0;
}

/* UVSMapOppositePixel: see imesh.h. */
int32_t UVSMapOppositePixel(UVSMap *map, void *, float u, float v, float radius, MeshBin *bin,
                            float *outU, float *outV, float *outAngle) {
  if (!map)
    return 0;
  ValidateQuietly(map);
  UVSMapContent *c = UVSMap_Content(map);
  double t = 0.0;
  UVSMapEdge *e = c ? FindNearest(c, u, v, radius, BinRoot(bin), NULL, &t) : NULL;
  UVSMapEdge *twin = e ? e->twin : NULL;
  if (!twin)
    return 0;
  const float d = (twin->length / e->length) *
                  ((u - e->start[0]) * e->inward[0] + (v - e->start[1]) * e->inward[1]);
  const float s = TwinParameter(e, twin, t);
  if (outU)
    *outU = twin->start[0] + (twin->end[0] - twin->start[0]) * s - twin->inward[0] * d;
  if (outV)
    *outV = twin->start[1] + (twin->end[1] - twin->start[1]) * s - twin->inward[1] * d;
  if (outAngle)
    *outAngle = twin->angle0 + s * (twin->angle1 - twin->angle0);
  return 1;
}

/* UVSMapBlendPixel: see imesh.h. */
int32_t UVSMapBlendPixel(UVSMap *map, UVSMapSampleFunc sample, UVSMapFinishFunc finish, void *data,
                         float u, float v, int32_t resolution, float, Polygon *polygon) {
  if (map)
    ValidateQuietly(map);
  UVSMapContent *c = UVSMap_Content(map);
  if (!c) {
    if (sample)
      sample(data, 1.0f, u, v, 0.0f);
    return 1;
  }
  const double r = 0.5 / (double)(resolution > 0 ? resolution : 1);
  double distance = 0.0, t = 0.0;
  Mesh *root = polygon && polygon->hdr.mesh ? MeshInstRoot(polygon->hdr.mesh) : NULL;
  UVSMapEdge *e = c->tree ? FindNearest(c, u, v, r, root, &distance, &t) : NULL;
  UVSMapEdge *twin = e ? e->twin : NULL;
  if (sample && twin) {
    const double cw = cos((1.0 - distance / r) * (M_PI / 4.0));
    const float w = (float)(cw * 1.7071 - 0.7071);
    sample(data, w, u, v, 0.0f);
    const float s = TwinParameter(e, twin, t);
    sample(data, 1.0f - w, twin->start[0] + (twin->end[0] - twin->start[0]) * s,
           twin->start[1] + (twin->end[1] - twin->start[1]) * s,
           twin->angle0 + s * (twin->angle1 - twin->angle0));
  } else if (sample) {
    sample(data, 1.0f, u, v, 0.0f);
  }
  if (finish)
    finish(data);
  return 1;
}

/* IMesh_StartSeams: see imeshint.h.  Raises; a failure leaves nothing made. */
void IMesh_StartSeams(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  gSeams.semaphore = MTCreateSemaphore(1, 1);
  if (!gSeams.semaphore)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, (CkptFn1)MTDestroySemaphore, gSeams.semaphore);
  OrdInit(&gSeams.registry);
  gSeams.retired = NULL;
  if (!GlobalPortAttach("meshes", &gSeams, SeamsListen))
    CkptRecover(KXe_FAILED);
  GlobalPortSetFilter("meshes", &gSeams, SEAM_EVENTS, 0);
  gSeams.started = 1;
  CkptEnd();
}

/* IMesh_StopSeams: see imeshint.h.  Every map, its contents and the retired ones go. */
void IMesh_StopSeams(void) {
  if (!gSeams.started)
    return;
  GlobalPortDetach("meshes", &gSeams);
  for (uint32_t i = 0; i < gSeams.registry.count; i++)
    FreeMap((UVSMap *)gSeams.registry.elements[i]);
  OrdFree(&gSeams.registry);
  FreeRetired();
  MTDestroySemaphore(gSeams.semaphore);
  memset(&gSeams, 0, sizeof gSeams);
}
