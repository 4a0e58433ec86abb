/*
** Colour and boundary-edge buffers of mesh bins.
**
** Colours tint a bin by a vertex map (colour maps as they are, weight maps
** through a fixed mapping in one of two styles) or by the host's
** evaluation function; boundary lines draw, over the bin's own positions,
** the UV seams of a map, the border edges, or the edges an edge map gives
** a value.  Every buffer is counted before it is allocated and written at
** each polygon's first vertex, so it lines up with the bin's buffers.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvvbint.h"

namespace {

void DestroyGeneratorArm(void *g) { PVVBDestroyGenerator((PolyVBuf **)g); }
void DestroyBufferArm(void *b) { PVVBDestroyBuffer((AVB *)b); }
void EndUpdateArm(void *b) { AVBUpdateEnd((AVB)b); }
void UnlockArm(void) { MeshMetaUnlock(NULL); }

void BeginArmed(AVB b) {
  AVBUpdateBegin(b, 0);
  CkptArm1(1, EndUpdateArm, b);
}

/* The colour of a weight in a style. */
void WeightColour(float w, uint32_t style, float *c) {
  if (!style) {
    if (IEEEFloatTest(w)) {
      c[0] = 1, c[1] = 0, c[2] = 1, c[3] = 1;
    } else if (w > 0) {
      c[0] = 1, c[1] = 0, c[2] = 0, c[3] = w;
    } else if (w < 0) {
      c[0] = 0, c[1] = 0, c[2] = 1, c[3] = -w;
    } else {
      c[0] = 1, c[1] = 0, c[2] = 0, c[3] = 0;
    }
    return;
  }
  float a = fabsf(w), t = a < 1 ? 1 - a : 0;
  if (w > 0) {
    c[0] = 2 * w + 0.5f * t, c[1] = 0.55f * t, c[2] = 0.5f * t;
  } else if (w == 0) {
    c[0] = 0.5f, c[1] = 0.55f, c[2] = 0.5f;
  } else {
    c[0] = 0.5f * t, c[1] = 0.55f * t, c[2] = 2 * a + 0.5f * t;
  }
  c[3] = 1;
}

void Neutral(uint32_t style, float *c) { WeightColour(0, style, c); }

/* Every bin entry of a layer. */
template <class Visit>
void EachEntry(MeshOT *ot, int32_t layer, Visit visit) {
  for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
    visit((OTEntry *)ot->byOrder[layer].elements[i]);
}

void DropColours(BinAVBSet *set) {
  PVVBDestroyBuffer(&set->colourValues.buffer);
  PVVBDestroyBuffer(&set->colour2);
}

void ReleaseStyles(MeshOT *ot, int32_t zeroStyle) {
  for (uint32_t s = 0; s < 2; s++)
    if (ot->colourStyle[s]) {
      if (ot->colourMake)
        ot->colourMake(NULL, ot->colourStyle[s], zeroStyle ? 0 : s);
      ot->colourStyle[s] = NULL;
    }
}

/* The process-wide colour of each style's evaluation wrapper. */
float gStyleColour[2][4];

const float *StyleValue(MeshOT *ot, int32_t s, Vertex *v) {
  float *out = gStyleColour[s];
  out[0] = out[1] = out[2] = 0;
  out[3] = ot->colourEval ? ot->colourEval(ot->colourStyle[s], v, out) : 0;
  return out;
}
const float *StyleValue0(void *ot, Vertex *v, Polygon *) { return StyleValue((MeshOT *)ot, 0, v); }
const float *StyleValue1(void *ot, Vertex *v, Polygon *) { return StyleValue((MeshOT *)ot, 1, v); }

/* The evaluated colours of a node's polygons, then its children's (the loop check after a
** polygon that wrote vertices). */
void EvaluatedWalk(OTNode *n, OTEntry *e, PolyVBufAttr *a, PolyVBuf *g, AVB result,
                   uint32_t room) {
  if (!n)
    return;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    PolyVBufResetCount(g);
    PolyVBufGenPoly(pe->polygon, g);
    uint32_t k = (uint32_t)a->vertexCursor < room ? (uint32_t)a->vertexCursor : room;
    if (k && pe->firstVertex + k <= e->vertexCount) {
      AVBSet(result, AVBGrab(a->buffer, 0, k), pe->firstVertex, k);
      AVBDrop(a->buffer);
    }
    /* A list linked to itself is left in any case; it is reported after a written polygon. */
    if (pe->next == pe) {
      if (k)
        PVVBLoopReport(17317, "OTAVB_WeightEnumerate: loop in octree");
      break;
    }
  }
  for (int i = 0; i < 8; i++)
    EvaluatedWalk(n->child[i], e, a, g, result, room);
}

/* Builds the evaluation-function colours of a bin for a style. */
AVB EvaluatedColours(MeshOT *ot, OTEntry *e, uint32_t style) {
  BinAVBSet *set = e->vb;
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.kind = POLYVB_VALUE;
  a.segment = 4;
  a.value = style ? StyleValue1 : StyleValue0;
  a.valueData = ot;
  PolyVBuf *g = NULL;
  uint32_t room = e->maxPolyVertices ? e->maxPolyVertices : 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DestroyBufferArm, &a.buffer);
  CkptArm1(1, DestroyGeneratorArm, &g);
  a.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 4, room, NULL, 0);
  g = PolyVBufCreate(ot->mesh, &a, 1);
  AVB *result = style ? &set->colour2 : &set->colourValues.buffer;
  *result = AVBCreateVCopy(AVB_CLASS_HYBRID, 4, e->vertexCount, NULL, 0);
  BeginArmed(*result);
  BeginArmed(a.buffer);
  EvaluatedWalk(e->root, e, &a, g, *result, room);
  CkptEnd();
  return *result;
}

/* Colours of a colour map: the map's own values per vertex. */
AVB MapColours(MeshOT *ot, OTEntry *e, VMap *map) {
  BinAVBSet *set = e->vb;
  uint32_t dim = (uint32_t)VMapDimension(map);
  PolyVBuf *g = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DestroyGeneratorArm, &g);
  set->colourValues.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, dim, e->vertexCount, NULL, 0);
  set->colourValues.vmap = map;
  g = PolyVBufCreate(ot->mesh, &set->colourValues, 1);
  BeginArmed(set->colourValues.buffer);
  auto write = [&](OTPolyEntry *pe) {
    if (pe->polygon->hdr.flags & PV_POLY_CURVE)
      return;
    set->colourValues.vertexCursor = (int32_t)pe->firstVertex;
    PolyVBufGenPoly(pe->polygon, g);
  };
  PVVBWalk(e->root, write, 16465, "OTAVB_VMAPEnumerate: loop in octree");
  CkptEnd();
  return set->colourValues.buffer;
}

/* The edge-number search of an edge within its polygon. */
uint32_t EdgeNumber(Polygon *p, Vertex *a, Vertex *b) {
  EdgePairCount pair = {a, b, 0};
  return PolygonEnumerateEdges(p, EdgeCountToPair, &pair) ? (uint32_t)pair.count : 0;
}

struct WeightWalk {
  MeshOT *ot;
  OTEntry *e;
  VMap *map;
  uint32_t style;
  AVB result;
  PolyVBufAttr *scratch;
  PolyVBuf *g;
  float *seen;
  uint32_t room;
  MeshIC *ic;
  MeshEdgeTable *table;
};

float PointWeight(VMap *map, Vertex *v) {
  const float *x = VMapEval(map, v, NULL);
  return x ? x[0] : 0.0f;
}

void WeightPolygon(WeightWalk *w, OTPolyEntry *pe) {
  Polygon *p = pe->polygon;
  PolyVBufResetCount(w->g);
  PolyVBufGenPoly(p, w->g);
  uint32_t n = (uint32_t)w->scratch->vertexCursor < w->room ? (uint32_t)w->scratch->vertexCursor
                                                              : w->room;
  if (!n || pe->firstVertex + n > w->e->vertexCount)
    return;
  float *out = (float *)AVBGrab(w->result, pe->firstVertex, n);
  const float *x = (const float *)AVBGrab(w->scratch->buffer, 0, n);
  for (uint32_t i = 0; i < n; i++)
    WeightColour(x[i], w->style, out + 4 * i);
  AVBDrop(w->scratch->buffer);
  AVBDrop(w->result);
}

void EdgeWeightPolygon(WeightWalk *w, OTPolyEntry *pe) {
  Polygon *p = pe->polygon;
  uint32_t m = p->vertexCount;
  if (!p->type || !(p->type->flags & 0x1) || m <= 2)
    return;
  PolyVBufAttr *s = w->scratch;
  s->segment = 0;
  PolyVBufResetCount(w->g);
  PolyVBufGenPoly(p, w->g);
  uint32_t n = (uint32_t)s->vertexCursor < w->room ? (uint32_t)s->vertexCursor : w->room;
  if (!n || pe->firstVertex + n > w->e->vertexCount)
    return;
  float neutral[4];
  Neutral(w->style, neutral);
  float *out = (float *)AVBGrab(w->result, pe->firstVertex, n);
  for (uint32_t i = 0; i < n; i++)
    memcpy(out + 4 * i, neutral, sizeof neutral);
  memset(w->seen, 0, n * sizeof(float));
  for (uint32_t k = 0; k < m; k++) {
    uint32_t j = (k + 1) % m;
    Vertex *a = p->vertices[k], *b = p->vertices[j];
    float w0 = PointWeight(w->map, a), w1 = PointWeight(w->map, b);
    const float *ev = VMapEdgeEval(w->map, a, b);
    float ew = ev ? ev[0] : 0.0f;
    if (fabsf(ew) > fabsf(w0))
      w0 = ew;
    if (fabsf(ew) > fabsf(w1))
      w1 = ew;
    if (!(fabsf(w0) > (k < n ? w->seen[k] : 0)) && !(fabsf(w1) > (j < n ? w->seen[j] : 0)))
      continue;
    uint32_t nn = 0;
    Vertex **near = MeshICVertexList(w->ic, a, &nn);
    bool joined = false;
    for (uint32_t q = 0; q < nn && !joined; q++)
      joined = near[q] == b;
    if (!joined)
      continue;
    MeshEdge *edge = MeshGetEdge(w->ot->mesh, w->table, a, b);
    if (!edge)
      edge = MeshEdgeAlloc(w->ot->mesh, w->table, a, b);
    if (!edge)
      continue;
    s->segment = (int32_t)EdgeNumber(p, a, b);
    PolyVBufResetCount(w->g);
    PolyVBufGenPoly(p, w->g);
    uint32_t lines = (uint32_t)s->primCursor;
    if (!lines)
      continue;
    const uint32_t *ix = (const uint32_t *)AVBGrab(s->buffer, 0, lines);
    for (uint32_t i = 0; i < 2 * lines; i++) {
      uint32_t at = ix[i];
      float v = i % 2 ? w1 : w0;
      if (at < n && fabsf(v) > w->seen[at]) {
        WeightColour(v, w->style, out + 4 * at);
        w->seen[at] = fabsf(v);
      }
    }
    AVBDrop(s->buffer);
  }
  AVBDrop(w->result);
}

/* Weight-map colours of a bin: the result and the scratch of the map's kind. */
void FreeSeenArm(void *data) {
  WeightWalk *w = (WeightWalk *)data;
  if (w->seen)
    PVFree(w->seen, w->room, sizeof(float));
  w->seen = NULL;
}

AVB WeightColours(MeshOT *ot, OTEntry *e, VMap *map, uint32_t style) {
  BinAVBSet *set = e->vb;
  WeightWalk w;
  memset(&w, 0, sizeof w);
  w.ot = ot, w.e = e, w.map = map, w.style = style;
  w.room = e->maxPolyVertices ? e->maxPolyVertices : 1;
  int32_t edgeMap = (VMapFlags(map) & 0x2) != 0;
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.kind = edgeMap ? POLYVB_EDGE : POLYVB_VMAP;
  a.vmap = map;
  w.scratch = &a;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DestroyBufferArm, &a.buffer);
  CkptArm1(1, DestroyGeneratorArm, &w.g);
  if (edgeMap) {
    a.buffer = AVBCreateICopy(AVB_CLASS_HYBRID, 2, w.room, NULL, 0);
    w.seen = (float *)PVAlloc(w.room, sizeof(float));
    CkptArm1(1, FreeSeenArm, &w);
    w.ic = MeshICValidate(ot->mesh);
  } else {
    a.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 1, w.room, NULL, 0);
  }
  w.table = MeshEdgesValidate(ot->mesh);
  w.g = PolyVBufCreate(ot->mesh, &a, 1);
  AVB *result = style ? &set->colour2 : &set->colourValues.buffer;
  *result = w.result = AVBCreateVCopy(AVB_CLASS_HYBRID, 4, e->vertexCount, NULL, 0);
  BeginArmed(w.result);
  BeginArmed(a.buffer);
  auto visit = [&](OTPolyEntry *pe) {
    if (!(pe->polygon->hdr.flags & PV_POLY_CURVE)) {
      if (edgeMap)
        EdgeWeightPolygon(&w, pe);
      else
        WeightPolygon(&w, pe);
    }
  };
  PVVBWalk(e->root, visit, 0, NULL);
  CkptEnd();
  return w.result;
}

/* Colour from a map, in a frame of its own: null on a failure (a stored result stays). */
AVB ColourFromMap(MeshOT *ot, OTEntry *e, VMap *map, uint32_t style) {
  int32_t dim = map ? VMapDimension(map) : 0;
  if (dim != 1 && dim <= 2)
    return NULL;
  AVB volatile result = NULL;
  if (CKPT_BEGIN())
    return NULL;
  result = dim > 2 ? MapColours(ot, e, map) : WeightColours(ot, e, map, style);
  CkptEnd();
  return result;
}

/* ---- Boundary lines -------------------------------------------------------------------- */

struct Emit {
  MeshOT *ot;
  OTEntry *e;
  int32_t kind;
  VMap *map;
  int32_t writing;
  PolyVBufAttr *attr;
  PolyVBuf *g;
};

/* The holder of an edge that draws it: a visible surface polygon, else the first holder. */
Polygon *ChooseHolder(Mesh *mesh, MeshEdge *edge) {
  uint32_t count = MeshEdgePolyCount(mesh, edge);
  for (uint32_t i = 0; i < count; i++) {
    Polygon *p = MeshEdgePolyByIndex(mesh, edge, (int32_t)i);
    if (p && p->type && (p->type->flags & 0x1) && !(p->hdr.marks & 0x8000))
      return p;
  }
  return count ? MeshEdgePolyByIndex(mesh, edge, 0) : NULL;
}

void EmitEdge(Emit *x, MeshEdge *edge) {
  Mesh *mesh = x->ot->mesh;
  switch (x->kind) {
    case 0:
      if (!MeshEdgeIsUVBoundary(mesh, edge, x->map))
        return;
      break;
    case 1:
      if (!MeshEdgeIsBorder(mesh, edge))
        return;
      break;
    default:
      if (!VMapEdgeEval(x->map, edge->a, edge->b))
        return;
  }
  Polygon *p = ChooseHolder(mesh, edge);
  OTPolyEntry *pe = p ? (OTPolyEntry *)XtraGetAlloc(x->ot->polyXtra, p) : NULL;
  /* The polygon must lie in this bin: the octree binned it by the bin functions. */
  if (!pe || pe->entry != x->e)
    return;
  BinAVBSet *set = x->e->vb;
  AVB positions;
  if (p->hdr.flags & PV_POLY_CURVE) {
    positions = set->curvePositions.buffer;
  } else {
    PolyVBufAttr *a = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_POSITION);
    positions = a && a->vertexCursor ? a->buffer : NULL;
  }
  if (!positions)
    return;
  x->attr->segment = (int32_t)EdgeNumber(p, edge->a, edge->b);
  if (x->writing) {
    x->attr->vertexCursor = (int32_t)pe->firstVertex;
    PolyVBufGenPoly(p, x->g);
  } else {
    PolyVBufCountPoly(p, x->g);
  }
}

void RunEmitter(Emit *x, MeshEdgeIndexTable *index) {
  for (uint32_t i = 0; i < index->edges.count; i++)
    EmitEdge(x, (MeshEdge *)index->edges.elements[i]);
}

void BuildBoundary(MeshOT *ot, OTEntry *e, int32_t kind, VMap *map) {
  BinAVBSet *set = e->vb;
  PolyVBufAttr *attr = &set->boundary[kind];
  if (attr->segment == -1)
    return;
  Mesh *mesh = ot->mesh;
  /* The edge table brought up to date for boundaries once, under the meta-data lock. */
  MeshMetaLock(NULL);
  CkptArm0(1, UnlockArm);
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  if (table && !(__atomic_load_n(&table->state, __ATOMIC_ACQUIRE) & 0x4)) {
    table = MeshEdgesAllocate(mesh);
    if (table)
      __atomic_fetch_or(&table->state, 0x4u, __ATOMIC_RELEASE);
  }
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(mesh);
  if (!table || !index)
    return;
  PolyVBuf *g = e->generators[OT_GEN_BOUNDARY + kind];
  if (!g)
    g = e->generators[OT_GEN_BOUNDARY + kind] = PolyVBufCreate(mesh, attr, 1);
  Emit x = {ot, e, kind, map, 0, attr, g};
  PolyVBufResetCount(g);
  RunEmitter(&x, index);
  if (!attr->primCursor) {
    attr->segment = -1;
    return;
  }
  CkptArm1(0, DestroyBufferArm, &attr->buffer);
  PolyVBufAllocate(g, AVB_CLASS_HYBRID);
  PolyVBufResetCount(g);
  BeginArmed(attr->buffer);
  x.writing = 1;
  RunEmitter(&x, index);
}

}  // namespace

void PVVBColourRelease(MeshOT *ot) { ReleaseStyles(ot, 1); }

/*
** MeshVBValidateColorMap: takes (octree, layer, a word not read, bin, map,
** evaluation function, make function, source, style); the bin's colour
** buffer for the style (built when missing), null without an entry, for a
** map of two dimensions, or when a map build failed.  A new source or map
** drops the colours of every bin of the layer; every call releases the
** style objects and makes the one it needs.  Other failures pass to the
** caller's frame.
*/
AVB MeshVBValidateColorMap(MeshOT *octree, int32_t layer, void *reserved, MeshBin *bin,
                           VMap *map, MeshVBColourEval evaluate, MeshVBColourMake make,
                           void *source, uint32_t style) {
  (void)reserved;
  if (!octree || layer < 0 || layer > 1)
    return NULL;
  if (source != octree->colourSource || map != octree->colourMap) {
    octree->colourMap = map;
    EachEntry(octree, layer, [](OTEntry *e) { DropColours(BinAVBSetOf(e)); });
  }
  ReleaseStyles(octree, 0);
  if (source) {
    octree->colourMake = make;
    octree->colourSource = source;
    uint32_t s = style ? 1 : 0;
    octree->colourStyle[s] = make ? make(source, NULL, style ? style : 0) : NULL;
    octree->colourEval = evaluate;
  }
  OTEntry *e = OTEntryFindBin(octree, layer, bin);
  if (!e)
    return NULL;
  BinAVBSet *set = e->vb;
  if (set->colour2) {
    if (style)
      return set->colour2;
    if (set->colourValues.buffer)
      return set->colourValues.buffer;
  } else if (set->colourValues.buffer) {
    if (!style || (octree->colourMap && VMapDimension(octree->colourMap) > 2))
      return set->colourValues.buffer;
  }
  if (!e->vertexCount)
    return NULL;
  if (!source)
    return ColourFromMap(octree, e, map, style);
  AVB result = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  result = EvaluatedColours(octree, e, style);
  CkptEnd();
  return result;
}

/* MeshVBRemoveColorMap: takes (octree, keep buffers); the colour state released (buffers too unless kept). */
void MeshVBRemoveColorMap(MeshOT *octree, int32_t keepBuffers) {
  if (!octree)
    return;
  ReleaseStyles(octree, 1);
  octree->colourMap = NULL;
  octree->colourEval = NULL;
  octree->colourSource = NULL;
  if (!keepBuffers)
    for (int32_t layer = 0; layer < 2; layer++)
      EachEntry(octree, layer, [](OTEntry *e) { DropColours(e->vb); });
}

/* MeshVBInvalidateColorAVB: takes an octree; MeshVBRemoveColorMap without keeping buffers. */
void MeshVBInvalidateColorAVB(MeshOT *octree) { MeshVBRemoveColorMap(octree, 0); }

/*
** MeshVBValidateBoundary: takes (octree, bin, layer, kind 0 to 2, map or
** null); the bin's boundary lines of the kind (built when missing), null
** without an entry, for another kind, without the map kinds 0 and 2 need,
** or when no edge qualifies (then not built again until invalidated).
** Main thread only.  Raises 0x80000002.
*/
AVB MeshVBValidateBoundary(MeshOT *octree, MeshBin *bin, int32_t layer, int32_t kind,
                           VMap *map) {
  PVCheckMainThread("MeshVBValidateBoundary");
  if (!octree || layer < 0 || layer > 1 || kind < 0 || kind > 2)
    return NULL;
  OTEntry *e = OTEntryFindBin(octree, layer, bin);
  if (!e)
    return NULL;
  BinAVBSet *set = e->vb;
  /* Without the map it needs, a kind has nothing to draw yet: nothing is marked. */
  if (kind != 1 && !map)
    return NULL;
  if (!set->boundary[kind].buffer) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    BuildBoundary(octree, e, kind, map);
    CkptEnd();
  }
  return set->boundary[kind].buffer;
}

/* MeshVBInvalidateBoundary: takes (octree, layer, kind); the kind's lines dropped in every bin. */
void MeshVBInvalidateBoundary(MeshOT *octree, int32_t layer, int32_t kind) {
  if (!octree || layer < 0 || layer > 1 || kind < 0 || kind > 2)
    return;
  for (uint32_t i = 0; i < octree->byOrder[layer].count; i++) {
    BinAVBSet *set = ((OTEntry *)octree->byOrder[layer].elements[i])->vb;
    PVVBDestroyBuffer(&set->boundary[kind].buffer);
    set->boundary[kind].segment = 0;
  }
}
