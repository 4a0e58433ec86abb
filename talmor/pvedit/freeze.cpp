/*
** Freezing: the polygons whose shape their type generates (subdivision
** and multiresolution surfaces, patches, curves; on request plain faces)
** made into ordinary faces of a new mesh.  Each polygon's type generates
** its points and quads or triangles (the tessellate operation, asked for
** the points' blend of source corners); the points become vertices of the
** new mesh, welded by position through a vertex table within one connected
** part (interior points, but for text, are always new), with their
** vertex-map values blended from the source corners, and the generated
** polygons become faces with the source polygon's tags and corner values.
** The 'TXUV' maps of surface polygons take the UVs the polygon's type
** writes for its own tessellation (subdivided UVs stay subdivided).  A kept
** freeze record lets MeshReshapeFreeze move the frozen points after the
** source changed.
**
** Subdivision polygons ('SUBD', 'PSUB') also share their borders by
** topology: each frozen one keeps its border vertices, and a neighbour
** frozen later in the same part takes them along the common edge (and at
** common corners), so the seam has no crack even where the two surfaces
** disagree.  Borders of different lengths (other levels) are not stitched.
**
** Text polygons come out as their glyphs' faces (the text type builds
** them again and hands each to a hook), over the text's points found
** again in the vertex table.
**
** Edge values follow each valued source edge's drawn segments.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"

namespace {

const int32_t kVerxKey = (int32_t)MESH_CODE('V', 'E', 'R', 'X');
const int32_t kPolyKey = (int32_t)MESH_CODE('P', 'O', 'L', 'Y');
const uint32_t kFace = MESH_CODE('F', 'A', 'C', 'E');
const uint32_t kSubd = MESH_CODE('S', 'U', 'B', 'D');
const uint32_t kPsub = MESH_CODE('P', 'S', 'U', 'B');
const uint32_t kText = MESH_CODE('T', 'E', 'X', 'T');
const uint32_t kOpos = MESH_CODE('O', 'P', 'O', 'S');
const uint32_t kTxuv = MESH_CODE('T', 'X', 'U', 'V');
const uint32_t kWeldTypes[] = {MESH_CODE('M', 'O', 'R', 'F'), MESH_CODE('S', 'P', 'O', 'T'), 0};
const uint32_t kFaceTypes[] = {MESH_CODE('F', 'A', 'C', 'E'), 0};
const uint32_t kCageTypes[] = {MESH_CODE('P', 'S', 'U', 'B'), MESH_CODE('S', 'U', 'B', 'D'), 0};

struct FreezeContext {
  Mesh *source;
  Mesh *mesh; /* the new mesh */
  uint32_t flags;
  VerxTable *table;
  FreezeRecord *record;
  double *accumulator;
  float *buffer;
  Vertex **pointVertex;
  Vertex **ownedVertex;
  Vertex **borderVertex; /* per point: the vertex its border place holds, or null */
  int32_t *border;       /* the border list: border place -> generated point */
  uint32_t capacity;     /* of the three point arrays and the border list */
  uint32_t borderCount;  /* of the current polygon; 0 when it shares nothing */
  int32_t maxDimension;
  Ord sourceMaps;
  Ord targets;
  XObject monitor;
  Xtra *cornerSlot; /* source point -> frozen point at its subdivision corner */
  Xtra *borderSlot; /* source polygon -> its BorderRecord */
  int32_t part;
  MeshIndexTable *index;
  MeshEdgeTable *edges;
  MeshIC *ic;
  int32_t cage;
  PolyType *face;
  Vertex **corners; /* one generated polygon's corners */
  uint32_t cornerCapacity;
  MeshOT *octree; /* the source's viewport buffers, for edge values */
  /* The UV requests: one fill-mode map request per 'TXUV' map with a target, each
  ** with a buffer of two floats a point (open for update), and the polygon vertex
  ** buffer over them; requestOf gives a source map's request, or -1. */
  PolyVBufAttr *requests;
  int32_t requestCount;
  int32_t *requestOf;
  uint32_t mapCount; /* of requestOf */
  PolyVBuf *uvBuffer;
  const float **uvValues; /* per request, its buffer's floats */
  int32_t uvReady;        /* the buffers hold the current polygon's UVs, point by point */
};

int32_t TypeIs(const Polygon *p, uint32_t code) { return p->type && p->type->code == code; }

/* The bytes of the per-point block for n points. */
size_t PointBlockSize(uint32_t n) { return (size_t)n * (3 * sizeof(Vertex *) + sizeof(int32_t)); }

void GrowPoints(FreezeContext *c, uint32_t n) {
  if (n <= c->capacity)
    return;
  /* One block: the point, owned and border vertices, then the border list. */
  Vertex **block = (Vertex **)StdAlloc(PointBlockSize(n));
  if (c->pointVertex)
    FreeHeap(c->pointVertex, PointBlockSize(c->capacity));
  c->pointVertex = block;
  c->ownedVertex = block + n;
  c->borderVertex = block + 2 * (size_t)n;
  c->border = (int32_t *)(block + 3 * (size_t)n);
  c->capacity = n;
  /* The UV buffers follow the capacity: two floats a point, open for update. */
  for (int32_t r = 0; r < c->requestCount; r++) {
    PolyVBufAttr *a = &c->requests[r];
    if (a->buffer) {
      AVBUpdateEnd(a->buffer);
      AVBDestroy(a->buffer);
      a->buffer = NULL;
    }
    a->buffer = AVBCreateVCopy(AVB_CLASS_FLAT, 2, n, NULL, 0);
    if (!a->buffer)
      CkptRecover(KXe_OUTOFMEMORY);
    AVBUpdateBegin(a->buffer, 0);
    c->uvValues[r] = (const float *)AVBGetSystemData(a->buffer, NULL, NULL, NULL, NULL);
  }
}

void GrowCorners(FreezeContext *c, uint32_t n) {
  if (n <= c->cornerCapacity)
    return;
  Vertex **grown = (Vertex **)StdAlloc((size_t)n * sizeof(Vertex *));
  if (c->corners)
    FreeHeap(c->corners, (size_t)c->cornerCapacity * sizeof(Vertex *));
  c->corners = grown;
  c->cornerCapacity = n;
}

/* What a frozen subdivision polygon leaves its neighbours: its border vertices, in
** border-list order. */
struct BorderRecord {
  Vertex **vertices;
  int32_t count;
};

void FreeBorderRecord(void *value, void *) {
  BorderRecord *r = (BorderRecord *)value;
  if (r->vertices)
    FreeHeap(r->vertices, (size_t)r->count * sizeof(Vertex *));
  r->vertices = NULL;
  r->count = 0;
}

/* The border record of a polygon frozen in the current part, or null. */
BorderRecord *BorderOf(FreezeContext *c, Polygon *q) {
  BorderRecord *r = (BorderRecord *)XtraOptGetDB(c->borderSlot, q);
  return r && r->vertices && q->vertexCount && MeshPolygonPart(c->index, q) == c->part ? r : NULL;
}

/*
** The border list of a subdivision polygon: its quads come as n regions of
** g x g, region k at source vertex k, row by row.  Edge k (vertex k to
** k + 1) takes places k * 2g to (k + 1) * 2g, the first being the point
** at vertex k: the third corners of region k's last row from its last quad
** backwards, then the second corners of the last quads of region k + 1's
** rows.  The list's length, or 0 when the polygon shares no border.
*/
uint32_t BorderList(FreezeContext *c, Polygon *p, const PolyTess *t) {
  uint32_t n = p->vertexCount;
  if (!(TypeIs(p, kSubd) || TypeIs(p, kPsub)) || t->primSize != 4 || n < 3)
    return 0;
  uint32_t per = (uint32_t)t->primCount / n, g = 0;
  while ((g + 1) * (g + 1) <= per)
    g++;
  if (!g || (uint64_t)g * g * n != (uint64_t)t->primCount || 2 * (uint64_t)g * n > c->capacity)
    return 0;
  uint32_t at = 0;
  for (uint32_t k = 0; k < n; k++) {
    const uint32_t *region = t->indices + 4 * (size_t)g * g * k;
    const uint32_t *next = t->indices + 4 * (size_t)g * g * ((k + 1) % n);
    for (uint32_t j = g; j-- > 0;)
      c->border[at++] = (int32_t)region[4 * ((g - 1) * g + j) + 2];
    for (uint32_t i = 0; i < g; i++)
      c->border[at++] = (int32_t)next[4 * (i * g + g - 1) + 1];
  }
  for (uint32_t j = 0; j < at; j++)
    if (c->border[j] < 0 || c->border[j] >= t->vertexCount)
      return 0;
  return at;
}

/*
** The border vertices the polygon takes from its neighbours already frozen
** in this part: along each edge held by exactly one other polygon whose
** border has as many places per edge (the edge runs either way in it),
** then at each corner still empty from any polygon around the vertex.
** Gives the polygon its border record, empty.
*/
void ShareBorders(FreezeContext *c, Polygon *p, uint32_t points) {
  uint32_t B = c->borderCount, n = p->vertexCount, m = B / n;
  memset(c->borderVertex, 0, (size_t)points * sizeof(Vertex *));
  BorderRecord *own = (BorderRecord *)XtraGetAlloc(c->borderSlot, p);
  FreeBorderRecord(own, NULL);
  Vertex **vertices = (Vertex **)StdAlloc((size_t)B * sizeof(Vertex *));
  memset(vertices, 0, (size_t)B * sizeof(Vertex *));
  own->vertices = vertices;
  own->count = (int32_t)B;
  for (uint32_t k = 0; k < n; k++) {
    Vertex *a = p->vertices[k], *b = p->vertices[(k + 1) % n];
    MeshEdge *e = MeshGetEdge(c->source, c->edges, a, b);
    if (!e || MeshEdgePolyCount(c->source, e) != 2)
      continue;
    Polygon **two = MeshEdgePolyList(c->source, e);
    Polygon *q = two[0] == p ? two[1] : two[0];
    BorderRecord *r = q != p ? BorderOf(c, q) : NULL;
    uint32_t qn = q->vertexCount;
    /* Borders of other lengths per edge (other levels) are not stitched: their points are made anew. */
    if (!r || (uint32_t)r->count != m * qn)
      continue;
    for (uint32_t f = 0; f < qn; f++) {
      Vertex *qa = q->vertices[f], *qb = q->vertices[(f + 1) % qn];
      int32_t against = qa == b && qb == a;
      if (!against && !(qa == a && qb == b))
        continue;
      for (uint32_t j = 0; j <= m; j++) {
        Vertex *v = r->vertices[(f * m + j) % (uint32_t)r->count];
        uint32_t at = against ? ((k + 1) * m + B - j) % B : (k * m + j) % B;
        if (v)
          c->borderVertex[c->border[at]] = v;
      }
      break;
    }
  }
  for (uint32_t k = 0; k < n; k++) {
    int32_t at = c->border[k * m];
    uint32_t count = 0;
    Polygon **around = c->borderVertex[at] ? NULL : MeshICPolygonList(c->ic, p->vertices[k], &count);
    for (uint32_t i = 0; i < count; i++) {
      Polygon *q = around[i];
      BorderRecord *r = q != p ? BorderOf(c, q) : NULL;
      uint32_t f = 0, qn = q->vertexCount;
      while (r && f < qn && q->vertices[f] != p->vertices[k])
        f++;
      if (!r || f == qn || !r->vertices[f * ((uint32_t)r->count / qn)])
        continue;
      c->borderVertex[at] = r->vertices[f * ((uint32_t)r->count / qn)];
      break;
    }
  }
}

void StepMonitor(XObject monitor) {
  if (!monitor)
    return;
  typedef KxResult (*StepFn)(XObject, uint32_t);
  KxResult r = XCOM_METHOD(monitor, 4, StepFn)(monitor, 1);
  if (r < 0)
    CkptRecover(r);
}

/* The point's value in one map, blended from the source corners; 0 when it has none. */
int32_t BlendValue(FreezeContext *c, VMap *map, Polygon *p, const PolyTess *t, int32_t i) {
  int32_t dim = VMapDimension(map);
  if (t->influences <= 0 || dim <= 0)
    return 0; /* no blend: no value (the accumulator would never be filled) */
  for (int32_t d = 0; d < dim; d++)
    c->accumulator[d] = 0.0;
  int32_t any = 0;
  uint32_t flags = VMapFlags(map);
  for (int32_t b = 0; b < t->influences; b++) {
    float w = t->weights[i * t->influences + b];
    int32_t k = t->sources[i * t->influences + b];
    if (w < 1e-20f || k < 0 || k >= (int32_t)p->vertexCount)
      continue;
    const float *value = VMapEval(map, p->vertices[k], p);
    if (!value) {
      if (flags & 4)
        continue;
      return 0;
    }
    for (int32_t d = 0; d < dim; d++)
      c->accumulator[d] += (double)w * value[d];
    any = 1;
  }
  if (!any && !(flags & 4))
    return 0;
  for (int32_t d = 0; d < dim; d++)
    c->buffer[d] = (float)c->accumulator[d];
  return 1;
}

/*
** The point's UV in one 'TXUV' map from the polygon's tessellated UV buffer,
** which holds the surface's own UVs (subdivided, unless the mesh asks for
** linear ones).  Every source corner the point is blended from must have a
** UV (a text polygon's UVs come from its frame alone); 0 when it has none.
*/
int32_t BufferedUV(FreezeContext *c, VMap *map, int32_t request, Polygon *p, const PolyTess *t,
                   int32_t i) {
  if (!TypeIs(p, kText))
    for (int32_t b = 0; b < t->influences; b++) {
      int32_t k = t->sources[i * t->influences + b];
      if (k < 0 || k >= (int32_t)p->vertexCount || !VMapEval(map, p->vertices[k], p))
        return 0;
    }
  c->buffer[0] = c->uvValues[request][2 * i];
  c->buffer[1] = c->uvValues[request][2 * i + 1];
  return 1;
}

void StoreValues(FreezeContext *c, Polygon *p, const PolyTess *t, int32_t i, Vertex *v,
                 int32_t interior) {
  for (uint32_t k = 0; k < c->sourceMaps.count; k++) {
    VMap *target = (VMap *)c->targets.elements[k];
    VMap *map = (VMap *)c->sourceMaps.elements[k];
    if (!target || (VMapFlags(map) & 2))
      continue;
    int32_t request = c->uvReady ? c->requestOf[k] : -1;
    if (!(request >= 0 ? BufferedUV(c, map, request, p, t, i) : BlendValue(c, map, p, t, i)))
      continue;
    int32_t dim = VMapDimension(map);
    const float *now = VMapGet(target, v);
    if (interior || (VMapFlags(map) & 1) || !now || FVecEqual(now, c->buffer, dim))
      VMapSet(target, v, c->buffer);
    else
      VMapPSet(target, v, p, c->buffer);
  }
}

/* A UV request for every 'TXUV' map with a target, and the polygon vertex buffer over them. */
void MakeUVRequests(FreezeContext *c) {
  uint32_t maps = c->sourceMaps.count;
  int32_t count = 0;
  if (!maps)
    return;
  c->requestOf = (int32_t *)StdAlloc((size_t)maps * sizeof(int32_t));
  c->mapCount = maps;
  for (uint32_t k = 0; k < maps; k++) {
    VMap *map = (VMap *)c->sourceMaps.elements[k];
    int32_t uv = c->targets.elements[k] && VMapType(map) == kTxuv && VMapDimension(map) == 2;
    c->requestOf[k] = uv ? count++ : -1;
  }
  if (!count)
    return;
  c->requests = (PolyVBufAttr *)StdAlloc((size_t)count * sizeof(PolyVBufAttr));
  memset(c->requests, 0, (size_t)count * sizeof(PolyVBufAttr));
  c->requestCount = count;
  c->uvValues = (const float **)StdAlloc((size_t)count * sizeof(float *));
  memset(c->uvValues, 0, (size_t)count * sizeof(float *));
  for (uint32_t k = 0; k < maps; k++)
    if (c->requestOf[k] >= 0) {
      PolyVBufAttr *a = &c->requests[c->requestOf[k]];
      a->mode = POLYVB_FILL;
      a->kind = POLYVB_VMAP;
      a->vmap = (VMap *)c->sourceMaps.elements[k];
    }
  c->uvBuffer = PolyVBufCreate(c->source, c->requests, count);
  if (!c->uvBuffer)
    CkptRecover(KXe_OUTOFMEMORY);
}

/*
** The polygon's UVs into the UV buffers, when its type writes them point
** for point as it generated the points (a count that differs, as from a
** drawing level of its own, leaves the UVs to the blend).
*/
void TessellateUVs(FreezeContext *c, Polygon *p, uint32_t points) {
  c->uvReady = 0;
  if (!c->uvBuffer || !(p->type->flags & 1))
    return;
  PolyVBufResetCount(c->uvBuffer);
  PolyVBufCountPoly(p, c->uvBuffer);
  for (int32_t r = 0; r < c->requestCount; r++)
    if (c->requests[r].vertexCursor != (int32_t)points)
      return;
  PolyVBufResetCount(c->uvBuffer);
  PolyVBufGenPoly(p, c->uvBuffer);
  c->uvReady = 1;
}

/* The frozen point of generated point i: reused from the table or a corner, or made. */
Vertex *PlacePoint(FreezeContext *c, Polygon *p, const PolyTess *t, int32_t i, const float *at,
                   int32_t interior, Vertex **owned) {
  double pos[3] = {at[0], at[1], at[2]};
  if (interior && !TypeIs(p, kText)) {
    Vertex *v = MeshNewVertex(c->mesh, pos);
    if (!v)
      CkptRecover(KXe_OUTOFMEMORY);
    *owned = v;
    return v;
  }
  Vertex *found = (Vertex *)VerxTableFindPos(c->table, at);
  if (found) {
    *owned = NULL;
    return found;
  }
  if ((c->flags & 4) && (TypeIs(p, kSubd) || TypeIs(p, kPsub))) {
    const float *gen = t->positions + 3 * i;
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      float corner[3];
      int32_t ok = TypeIs(p, kSubd) ? SUBDGetCorner(c->source, p->vertices[k], corner)
                                    : PSUBGetCorner(c->source, p->vertices[k], corner);
      if (!ok || !FVecEqual(corner, gen, 3))
        continue;
      Vertex *kept = (Vertex *)XtraOptGetDB(c->cornerSlot, p->vertices[k]);
      if (kept) {
        *owned = NULL;
        return kept;
      }
      Vertex *v = MeshNewVertex(c->mesh, pos);
      if (!v)
        CkptRecover(KXe_OUTOFMEMORY);
      VerxTableAdd(c->table, v);
      XtraSet(c->cornerSlot, p->vertices[k], v);
      *owned = v;
      return v;
    }
  }
  Vertex *v = MeshNewVertex(c->mesh, pos);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  VerxTableAdd(c->table, v);
  *owned = v;
  return v;
}

void KeepPolyRecord(FreezeContext *c, Polygon *p, uint32_t points) {
  uint32_t first = 0, last = points;
  while (first < points && !c->ownedVertex[first])
    first++;
  while (last > first && !c->ownedVertex[last - 1])
    last--;
  if (first >= last)
    return;
  uint32_t n = last - first;
  if (first > 0x7FFF || n > 0x7FFF)
    return; /* beyond what a record indexes */
  FreezePolyRecord *r = (FreezePolyRecord *)StdAlloc(sizeof *r);
  memset(r, 0, sizeof *r);
  r->polygon = p;
  r->first = (int16_t)first;
  r->count = (int16_t)n;
  AddTail(&c->record->polygons, &r->node);
  r->vertices = (Vertex **)StdAlloc((size_t)n * sizeof(Vertex *));
  memcpy(r->vertices, c->ownedVertex + first, (size_t)n * sizeof(Vertex *));
}

/* A face over the first kept entries of the context's corners, with the source polygon's
** tags and per-polygon values. */
void EmitFace(FreezeContext *c, Polygon *p, uint32_t kept) {
  if (kept < 3)
    return;
  Polygon *made = MeshNewPolygon(c->mesh, c->face, kept, c->corners, 0);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  PTagDuplicate(made, p);
  for (uint32_t k = 0; k < kept; k++)
    VMapCopyPolygon(c->corners[k], p, made);
}

/* One face over the corners (each equal to the first or the previous kept one dropped). */
void MakeFace(FreezeContext *c, Polygon *p, Vertex *const *corners, uint32_t n) {
  uint32_t kept = 0;
  GrowCorners(c, n);
  for (uint32_t k = 0; k < n; k++) {
    Vertex *v = corners[k];
    if (kept && (v == c->corners[0] || v == c->corners[kept - 1]))
      continue;
    c->corners[kept++] = v;
  }
  EmitFace(c, p, kept);
}

/*
** The text type's hook: one face of a character's glyph (holes joined to
** their outline by a bridge walked both ways, so a point may come twice,
** though never twice in a row), its points found again in the vertex table
** where the text's tessellated points went; a point the tessellation did
** not give is made (nothing of the glyph is lost).
*/
struct TextHook {
  FreezeContext *c;
  Polygon *p;
};
void TextFace(void *user, Polygon *, int32_t n, const float (*positions)[3], int32_t) {
  FreezeContext *c = ((TextHook *)user)->c;
  Polygon *p = ((TextHook *)user)->p;
  if (n < 3)
    return;
  uint32_t kept = 0;
  GrowCorners(c, (uint32_t)n);
  for (int32_t k = 0; k < n; k++) {
    Vertex *v = (Vertex *)VerxTableFindPos(c->table, positions[k]);
    if (!v) {
      double at[3] = {positions[k][0], positions[k][1], positions[k][2]};
      v = MeshNewVertex(c->mesh, at);
      if (!v)
        CkptRecover(KXe_OUTOFMEMORY);
      VerxTableAdd(c->table, v);
    }
    if (kept && v == c->corners[kept - 1])
      continue;
    c->corners[kept++] = v;
  }
  if (kept > 1 && c->corners[kept - 1] == c->corners[0])
    kept--;
  EmitFace(c, p, kept);
}

/* Edge values: each valued source edge's drawn segments, found again in the vertex table,
** take the edge's value. */
void FreezeEdges(FreezeContext *c, Polygon *p) {
  uint32_t n = p->vertexCount;
  for (uint32_t k = 0; k < c->sourceMaps.count; k++) {
    VMap *target = (VMap *)c->targets.elements[k];
    VMap *map = (VMap *)c->sourceMaps.elements[k];
    if (!target || !(VMapFlags(map) & 2))
      continue;
    for (uint32_t e = 0; e < n; e++) {
      const float *value = VMapEdgeEval(map, p->vertices[e], p->vertices[(e + 1) % n]);
      if (!value)
        continue;
      if (!c->octree)
        c->octree = MeshVBValidate(c->source);
      PolyEdgeVerts ev;
      memset(&ev, 0, sizeof ev);
      ev.edge = (int32_t)e;
      if (!c->octree || PolygonVBGenEdge(p, c->source, c->octree, &ev) <= 0)
        continue;
      for (int32_t l = 0; l < ev.lineCount; l++) {
        int32_t ia = ev.lines ? ev.lines[2 * l] : l, ib = ev.lines ? ev.lines[2 * l + 1] : l + 1;
        if (ia < 0 || ib < 0 || ia >= ev.vertexCount || ib >= ev.vertexCount)
          continue;
        Vertex *a = (Vertex *)VerxTableFindPos(c->table, ev.positions + 3 * ia);
        Vertex *b = (Vertex *)VerxTableFindPos(c->table, ev.positions + 3 * ib);
        if (a && b && a != b)
          VMapESet(target, a, b, value);
      }
    }
  }
}

int32_t FreezePolygon(Polygon *p, void *data, void *) {
  FreezeContext *c = (FreezeContext *)data;
  if (TypeIs(p, kFace) && (!(c->flags & 8) || (c->flags & 16)))
    return 0;
  if (c->cage && (TypeIs(p, kPsub) || TypeIs(p, kSubd)))
    return 0;
  if (MeshPolygonPart(c->index, p) != c->part)
    return 0;
  if (!p->type || !p->type->tessellate)
    return 0;
  PolyTess t;
  memset(&t, 0, sizeof t);
  t.request = POLYTESS_RENDER | POLYTESS_INFLUENCES;
  ((PolyTypeTessFunc)p->type->tessellate)(p, c->source, &t);
  if (!t.primSize || t.vertexCount <= 0 || t.primCount <= 0 || !t.positions || !t.indices)
    return 0;
  uint32_t points = (uint32_t)t.vertexCount;
  GrowPoints(c, points);
  TessellateUVs(c, p, points);
  c->borderCount = BorderList(c, p, &t);
  if (c->borderCount)
    ShareBorders(c, p, points);
  const float *positions = t.positions;
  if ((c->flags & 4) && (p->type->flags & 1) && !(p->type->flags & 2)) {
    uint32_t prims = 0, count = 0;
    float *drawn = MeshVBGetPolyVrts(p, c->source, NULL, NULL, NULL, NULL, NULL, &prims, &count);
    if (drawn && count == points)
      positions = drawn;
  }
  float limit = 1.0f / (float)points;
  for (uint32_t i = 0; i < points; i++) {
    int32_t strong = 0;
    for (int32_t b = 0; b < t.influences; b++)
      strong += t.weights && t.weights[i * t.influences + b] > limit;
    int32_t interior = t.influences > 0 && strong >= 3;
    Vertex *owned = NULL;
    Vertex *v = c->borderCount ? c->borderVertex[i] : NULL;
    if (!v)
      v = PlacePoint(c, p, &t, (int32_t)i, positions + 3 * i, interior, &owned);
    if (c->borderCount)
      c->borderVertex[i] = v;
    c->pointVertex[i] = v;
    c->ownedVertex[i] = owned;
    StoreValues(c, p, &t, (int32_t)i, v, interior);
  }
  if (c->record)
    KeepPolyRecord(c, p, points);
  if (c->borderCount) {
    BorderRecord *own = (BorderRecord *)XtraOptGetDB(c->borderSlot, p);
    for (uint32_t j = 0; j < c->borderCount; j++)
      own->vertices[j] = c->borderVertex[c->border[j]];
  }
  uint32_t sides = t.primSize;
  Vertex *quad[4];
  if (TypeIs(p, kText)) {
    /* The glyph faces themselves, built again by the text type. */
    TextHook hook = {c, p};
    TEXTFreeze(c->source, p, TextFace, &hook);
    sides = 0;
  }
  for (int32_t q = 0; sides && q < t.primCount; q++) {
    const uint32_t *ix = t.indices + (size_t)q * sides;
    if ((c->flags & 1) && sides == 4) {
      Vertex *a[3] = {c->pointVertex[ix[0]], c->pointVertex[ix[1]], c->pointVertex[ix[2]]};
      Vertex *b[3] = {c->pointVertex[ix[0]], c->pointVertex[ix[2]], c->pointVertex[ix[3]]};
      MakeFace(c, p, a, 3);
      MakeFace(c, p, b, 3);
      continue;
    }
    if (sides <= 4) {
      for (uint32_t k = 0; k < sides; k++)
        quad[k] = c->pointVertex[ix[k]];
      MakeFace(c, p, quad, sides);
    }
  }
  /* The per-polygon values keyed to the source polygon were only carriers. */
  for (uint32_t i = 0; i < points; i++)
    VMapRemovePolygon(c->pointVertex[i], p);
  if (p->type->flags & 1)
    FreezeEdges(c, p);
  StepMonitor(c->monitor);
  return 0;
}

int32_t CopyFace(Polygon *p, void *data, void *) {
  FreezeContext *c = (FreezeContext *)data;
  if (!MeshCopyPolygon(c->mesh, c->source, p, 0))
    CkptRecover(KXe_OUTOFMEMORY);
  return 0;
}

int32_t CopyCage(Polygon *p, void *data, void *) {
  FreezeContext *c = (FreezeContext *)data;
  Polygon *made = MeshCopyPolygon(c->mesh, c->source, p, 0);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshRetypePolygon(c->mesh, made, c->face);
  return 0;
}

void ReleaseContext(void *data) {
  FreezeContext *c = (FreezeContext *)data;
  for (int32_t r = 0; r < c->requestCount; r++)
    if (c->requests[r].buffer) {
      AVBUpdateEnd(c->requests[r].buffer);
      AVBDestroy(c->requests[r].buffer);
    }
  if (c->uvBuffer)
    PolyVBufDestroy(c->uvBuffer);
  if (c->requests)
    FreeHeap(c->requests, (size_t)c->requestCount * sizeof(PolyVBufAttr));
  if (c->uvValues)
    FreeHeap(c->uvValues, (size_t)c->requestCount * sizeof(float *));
  if (c->requestOf)
    FreeHeap(c->requestOf, (size_t)c->mapCount * sizeof(int32_t));
  if (c->borderSlot)
    XtraFree(c->borderSlot);
  if (c->cornerSlot)
    XtraFree(c->cornerSlot);
  OrdFree(&c->targets);
  OrdFree(&c->sourceMaps);
  if (c->pointVertex)
    FreeHeap(c->pointVertex, PointBlockSize(c->capacity));
  if (c->corners)
    FreeHeap(c->corners, (size_t)c->cornerCapacity * sizeof(Vertex *));
  if (c->accumulator)
    FreeHeap(c->accumulator, (size_t)c->maxDimension * (sizeof(double) + sizeof(float)));
  VerxTableDestroy(c->table);
  memset(c, 0, sizeof *c);
}

void FreeRecord(FreezeRecord *r) {
  ENode *n;
  while ((n = r->polygons.head)->succ) {
    FreezePolyRecord *pr = (FreezePolyRecord *)n;
    Remove(n);
    if (pr->vertices)
      FreeHeap(pr->vertices, (size_t)pr->count * sizeof(Vertex *));
    FreeHeap(pr, sizeof *pr);
  }
  Remove(&r->node);
  FreeHeap(r, sizeof *r);
}

FreezeRecord *RecordOf(Mesh *mesh) {
  EList *list = PVEditFreezeRecords();
  for (ENode *n = list->head; n->succ; n = n->succ)
    if (((FreezeRecord *)n)->mesh == mesh)
      return (FreezeRecord *)n;
  return NULL;
}

/* On failure: the partly built mesh goes with its record, so nothing is left behind. */
struct Made {
  Mesh *mesh;
  FreezeRecord *record;
};
void DropMade(void *data) {
  Made *m = (Made *)data;
  if (m->record)
    FreeRecord(m->record);
  if (m->mesh)
    MeshDestroy(m->mesh);
}

void RemoveClient(void *client) { MeshVBClientRemove((MeshVBClient *)client); }

}  // namespace

extern "C" {

/*
** MeshGenerateFreeze: takes (mesh, mark mode, flags, zero-ended type list
** or null, progress monitor or null); a new mesh of faces frozen from the
** polygons that pass the mark mode and the list (see above).  Flags: 1
** split quads into triangles (0, 1, 2 and 0, 2, 3); 2 keep a freeze record
** for MeshReshapeFreeze; 4 surface points from the viewport tessellation,
** border points welded to subdivision corners; 8 also freeze faces (into
** triangles); 16 copy faces unchanged (over 8).  In cage mode subdivision
** polygons come out as their cage faces.  Runs in its own frame: a
** failure, or a monitor's failing step, destroys the partly built mesh
** and its record and passes the code on (null).
*/
Mesh *MeshGenerateFreeze(Mesh *mesh, uint32_t mode, uint32_t flags, const uint32_t *types,
                         XObject monitor) {
  if (!mesh)
    return NULL;
  FreezeContext c;
  memset(&c, 0, sizeof c);
  Made made = {NULL, NULL};
  Mesh *volatile result = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, DropMade, &made);
  CkptArm1(1, ReleaseContext, &c);
  /* Without its client the viewport buffers, and the welding tolerance read from them,
  ** would not be those asked for: a client that cannot be made fails the freeze. */
  MeshVBClient *client = MeshVBClientRegister(0, 0, 1, MeshVBGetAVBType());
  if (!client)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, RemoveClient, client);
  c.source = mesh;
  c.flags = flags;
  c.monitor = monitor;
  c.face = PolyTypeCodeLookup(kFace);
  c.cage = PSUBGetCageMode(mesh);
  OrdInit(&c.targets);
  OrdInit(&c.sourceMaps);
  c.table = VerxTableCreate(kWeldTypes);
  BBox *box = MeshBBGroupAVBBox(mesh);
  VerxTableSetTolerance(c.table, 1, box ? BBoxTolerance(box) : 0.0);
  made.mesh = c.mesh = MeshCreate();
  if (!c.mesh)
    CkptRecover(KXe_OUTOFMEMORY);
  c.cornerSlot = XtraAlloc(kVerxKey, MeshInstRoot(mesh), 0, NULL, NULL);
  c.borderSlot = XtraAlloc(kPolyKey, MeshInstRoot(mesh), (int32_t)sizeof(BorderRecord),
                           FreeBorderRecord, NULL);
  if (flags & 2) {
    FreezeRecord *r = (FreezeRecord *)StdAlloc(sizeof *r);
    memset(r, 0, sizeof *r);
    NewList(&r->polygons);
    r->mesh = c.mesh;
    AddTail(PVEditFreezeRecords(), &r->node);
    made.record = c.record = r;
  }
  VMapGetList(&c.sourceMaps, mesh, NULL);
  for (uint32_t k = 0; k < c.sourceMaps.count; k++) {
    VMap *map = (VMap *)c.sourceMaps.elements[k];
    const char *name = VMapPublicName(map);
    uint32_t type = VMapType(map);
    VMap *target = !name || type == kOpos ? NULL : VMapFindPublic(c.mesh, type, name, 1);
    OrdAppend(&c.targets, target);
    if (VMapDimension(map) > c.maxDimension)
      c.maxDimension = VMapDimension(map);
  }
  if (c.maxDimension > 0) {
    /* One block: the accumulator's doubles, then the buffer's floats. */
    c.accumulator = (double *)StdAlloc((size_t)c.maxDimension * (sizeof(double) + sizeof(float)));
    c.buffer = (float *)(c.accumulator + c.maxDimension);
  }
  MakeUVRequests(&c);
  MeshBatchBegin(c.mesh);
  c.index = MeshIndexValidate(mesh);
  c.ic = c.index ? MeshICValidate(mesh) : NULL;
  c.edges = c.ic ? MeshEdgesValidate(mesh) : NULL;
  if (!c.edges)
    CkptRecover(KXe_OUTOFMEMORY);
  int32_t parts = MeshElementPartCount(c.index);
  for (c.part = 0; c.part < parts; c.part++) {
    MeshEnumeratePols(mesh, mode, types, FreezePolygon, &c, NULL, NULL);
    VerxTableClear(c.table);
  }
  if (flags & 16)
    MeshEnumeratePols(mesh, mode, kFaceTypes, CopyFace, &c, NULL, NULL);
  if (c.cage)
    MeshEnumeratePols(mesh, mode, kCageTypes, CopyCage, &c, NULL, NULL);
  MeshChangeEvent(c.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(c.mesh);
  result = c.mesh;
  made.mesh = NULL;
  made.record = NULL;
  CkptEnd();
  return result;
}

/*
** MeshReshapeFreeze: takes (frozen mesh, source mesh, flags: 4 positions
** from the viewport tessellation); moves every point each kept polygon
** record owns to its generated point's place now.  1 when the mesh has a
** freeze record, else 0 (nothing changes).
*/
int32_t MeshReshapeFreeze(Mesh *frozen, Mesh *source, uint32_t flags) {
  FreezeRecord *r = frozen ? RecordOf(frozen) : NULL;
  if (!r || !source)
    return 0;
  for (ENode *n = r->polygons.head; n->succ; n = n->succ) {
    FreezePolyRecord *pr = (FreezePolyRecord *)n;
    Polygon *p = pr->polygon;
    if (!p->type || !p->type->tessellate)
      continue;
    PolyTess t;
    memset(&t, 0, sizeof t);
    ((PolyTypeTessFunc)p->type->tessellate)(p, source, &t);
    const float *positions = t.primSize ? t.positions : NULL;
    uint32_t points = t.primSize ? (uint32_t)t.vertexCount : 0;
    if ((flags & 4) && (p->type->flags & 1) && !(p->type->flags & 2)) {
      uint32_t prims = 0, count = 0;
      float *drawn = MeshVBGetPolyVrts(p, source, NULL, NULL, NULL, NULL, NULL, &prims, &count);
      if (drawn) {
        positions = drawn;
        points = count;
      }
    }
    for (int32_t k = 0; positions && k < pr->count; k++)
      if (pr->vertices[k] && (uint32_t)(pr->first + k) < points)
        MeshVertexSetF(frozen, pr->vertices[k], positions + 3 * (pr->first + k));
  }
  MeshChangeEvent(frozen, MESH_CHG_POSITIONS);
  return 1;
}

/* MeshDestroyFreeze: takes (frozen mesh); frees its freeze record, if any, and destroys it. */
void MeshDestroyFreeze(Mesh *frozen) {
  if (!frozen)
    return;
  FreezeRecord *r = RecordOf(frozen);
  if (r)
    FreeRecord(r);
  MeshDestroy(frozen);
}

}  // extern "C"
