/*
** The "imesh.surface" element of a surface bin record: its bound, vertex
** features, vertex description and Sample, which tessellates the bin's
** polygons through polygon vertex buffers and sends their vertices and
** triangles to a triangle soup (a vertex equal in every bit to one its
** part has already sent is sent once, shared by its triangles), with the
** element's own transform and dissolve through the instance interface.
**
** The vertex layout: floats 0-2 the position plus the record's start
** offset, 3-5 the reference position (the 'rOBJ' map, the reference mesh,
** else the position itself), 6-8 the unit normal, 9-11 the motion over the
** shutter (from the end-of-shutter or blend mesh when the record has one),
** then the features of the description: vertex maps of the mesh, the
** vertex tension and torsion, evaluated vector maps, texture derivatives
** and "partID".  The subdivision level follows the sampling rate for
** subdivision polygons (the mesh's render level otherwise); cages are off
** and multiresolution levels set for the call, and put back after it.
**
** Curve bins (modes 2 and 3) send strands and tubes (imeshcurve.cpp).
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/poly.h"
#include "talmor/proc.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/svpacket.h"

namespace {

#define HIDE_TAG 0x48494445u
#define BASE_FEATURE 0x20767274u
#define MAX_DESCRIPTORS 40

SurfaceBinRecord *BinOf(XObject self) { return (SurfaceBinRecord *)XObjectCastTrans(self); }

void UnlockArm(void *p) { MeshMetaUnlock((Mesh *)p); }

/* The callback context of a computed (value callback) descriptor. */
struct Computed {
  int32_t what; /* 1 tension, 2 torsion, 3 vector map, 4 texture derivatives */
  Mesh *mesh;
  MeshIC *ic;
  VMap *map;
  MeshUVDerivs *derivs;
  float out[6];
};

/* One Sample call's state.  The end and reference buffers have one descriptor each. */
struct SampleContext {
  SurfaceBinRecord *bin;
  MeshRenderRecord *record;
  XObject soup;
  Mesh *mesh, *ref, *endMesh, *blendMesh;
  PolyVBuf *indexBuf, *allBuf, *endBuf, *refBuf;
  PolyVBufAttr indexAttr[1], endAttr[1], refAttr[1];
  PolyVBufAttr attr[MAX_DESCRIPTORS];
  Computed computed[MAX_DESCRIPTORS];
  int32_t offsets[MAX_DESCRIPTORS], dims[MAX_DESCRIPTORS];
  void *grabbed[MAX_DESCRIPTORS];
  const float *endData, *refData;
  int32_t count;
  int32_t maxPrims, maxVerts;
  int32_t partIDOffset, radOffset, plenOffset, tensionOffset, torsionOffset, uvOffset;
  uint32_t vertexSize;
  float *scratch;
  uint32_t running; /* vertices sent in the open part */
  /* The open part's distinct vertices: slots (a power of two, 0 empty, else the vertex number
  ** plus 1) over values (a vertex's vertexSize floats, then the number of the slot it took);
  ** map gives a polygon's vertices their numbers in the part (mapRoom = maxVerts entries). */
  uint32_t *slots, *map;
  float *values;
  uint32_t slotCount, valueRoom, mapRoom;
  int32_t motion, noRefPos, adaptive, blend;
  MeshIndexTable *index, *meshIndex;
  /* Pass A: the largest extents of the subdivision polygons of one type. */
  uint32_t extentType;
  int32_t extentSeen;
  double extent[3];
  /* The meshes whose cage modes and levels the call changes, and what they were. */
  Mesh *meshes[3];
  int32_t meshCount, cageOff, psubCageOff, psubSaved;
  int32_t psubLevels[3];
};

/* Pass B: the largest primitive and vertex counts of the selected polygons. */
int32_t SizeVisit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  PolyVBufResetCount(c->indexBuf);
  PolyVBufCountPoly(p, c->indexBuf);
  if (c->indexAttr[0].primCursor > c->maxPrims)
    c->maxPrims = c->indexAttr[0].primCursor;
  if (c->indexAttr[0].vertexCursor > c->maxVerts)
    c->maxVerts = c->indexAttr[0].vertexCursor;
  return 1;
}

int32_t SoupBox(void *data, const float *min, const float *max) {
  SampleContext *c = (SampleContext *)data;
  const float box[6] = {min[0], min[1], min[2], max[0], max[1], max[2]};
  return TBX_CALL(TBXSOUP, TbxSoup, c->soup, TestBox)(c->soup, box);
}

/* The values of vertex e of the part, and the slot it took. */
float *PartVertex(const SampleContext *c, uint32_t e) {
  return c->values + (size_t)e * (c->vertexSize + 1);
}
uint32_t SlotOf(const SampleContext *c, uint32_t e) {
  uint32_t i;
  memcpy(&i, PartVertex(c, e) + c->vertexSize, sizeof i);
  return i;
}
void SetSlot(SampleContext *c, uint32_t e, uint32_t i) {
  memcpy(PartVertex(c, e) + c->vertexSize, &i, sizeof i);
}

/* The segment filter of pass C: the soup takes triangles of the segment or skips it. */
int32_t SoupSegment(void *data, uint32_t node) {
  SampleContext *c = (SampleContext *)data;
  const uint32_t mode = c->bin->mode;
  const int32_t lines =
      mode == 2 || (mode == 1 && (c->bin->binState.load(std::memory_order_relaxed) & SBR_FURTAGS));
  KxResult r = TBX_CALL(TBXSOUP, TbxSoup, c->soup, Segment)(c->soup, node, lines ? 2 : 3);
  if (r != 0)
    return 0;
  for (uint32_t e = 0; e < c->running; e++)
    c->slots[SlotOf(c, e)] = 0;
  c->running = 0;
  return 1;
}

/* The hash of one vertex's bits. */
uint32_t VertexHash(const float *v, uint32_t size) {
  uint32_t h = 2166136261u;
  for (uint32_t k = 0; k < size; k++) {
    uint32_t w;
    memcpy(&w, v + k, sizeof w);
    h = (h ^ w) * 16777619u;
  }
  return h ^ (h >> 15);
}

/* The slot of v: the slot holding a vertex of the same bits, else the empty slot it would take. */
uint32_t VertexSlot(const SampleContext *c, const float *v, uint32_t hash) {
  const size_t bytes = c->vertexSize * sizeof(float);
  for (uint32_t i = hash & (c->slotCount - 1);; i = (i + 1) & (c->slotCount - 1)) {
    const uint32_t e = c->slots[i];
    if (!e || !memcmp(PartVertex(c, e - 1), v, bytes))
      return i;
  }
}

/* Room for one more distinct vertex in the part: the values grow by half, the slots stay at
** most half full.  Raises 0x80000002 (what was held stays for the arm to free). */
void VertexRoom(SampleContext *c) {
  const uint32_t need = c->running + 1;
  if (need > c->valueRoom) {
    const uint32_t room = c->valueRoom < 16 ? 16 : c->valueRoom + c->valueRoom / 2;
    const size_t size = (size_t)(c->vertexSize + 1) * sizeof(float);
    c->values = (float *)StdRealloc(c->values, c->valueRoom * size, room * size);
    c->valueRoom = room;
  }
  if (2 * need <= c->slotCount)
    return;
  const uint32_t count = c->slotCount ? 2 * c->slotCount : 64;
  uint32_t *slots = (uint32_t *)StdAlloc(count * sizeof(uint32_t));
  memset(slots, 0, count * sizeof(uint32_t));
  FreeHeap(c->slots, c->slotCount * sizeof(uint32_t));
  c->slots = slots;
  c->slotCount = count;
  for (uint32_t e = 0; e < c->running; e++) {
    const float *v = PartVertex(c, e);
    const uint32_t i = VertexSlot(c, v, VertexHash(v, c->vertexSize));
    c->slots[i] = e + 1;
    SetSlot(c, e, i);
  }
}

void FreeVerticesArm(void *p) {
  SampleContext *c = (SampleContext *)p;
  FreeHeap(c->slots, c->slotCount * sizeof(uint32_t));
  FreeHeap(c->values, (size_t)c->valueRoom * (c->vertexSize + 1) * sizeof(float));
  FreeHeap(c->map, c->mapRoom * sizeof(uint32_t));
}

inline void Raise(KxResult r) { IMesh_Raise(r); }

}  // namespace

/*
** IMesh_ShutterEnd: the mesh the end of the shutter is read from: with an
** end stack, a blend mesh when the stacks are procedural and one can be made
** (*blend set; the caller destroys it), else the end stack's mesh; null
** without an end stack.  Raises.
*/
Mesh *IMesh_ShutterEnd(MeshRenderRecord *r, int32_t *blend) {
  *blend = 0;
  Mesh *end = r->meshStackEnd ? IMesh_EndMesh(r) : NULL;
  if (!end)
    return NULL;
  if (MeshStackHasProcedural(r->meshStackEnd) || MeshStackHasProcedural(r->refStack)) {
    Mesh *mixed = PModelCreateBlendMesh(r->refStack, r->meshStackEnd, 1.0);
    if (mixed) {
      *blend = 1;
      return mixed;
    }
  }
  return end;
}

/* IMesh_EndBuffer: see imeshint.h. */
void IMesh_EndBuffer(PolyVBufAttr *a, int32_t update) {
  if (!a->buffer)
    return;
  if (update)
    AVBUpdateEnd(a->buffer);
  AVBDestroy(a->buffer);
  a->buffer = NULL;
}

/*
** IMesh_PlaceVertex: the vertex's start position is read from the reference
** slot (floats 3-5) when the positions were generated there (no reference
** positions) or the end comes from a blend mesh (blendEnd), else from floats
** 0-2; it is moved by the record's offset into floats 0-2.  Floats 9-11 get
** the motion: to the point's end position (end, or null) moved by the end
** offset, else the change of offset under motion, else 0.
*/
void IMesh_PlaceVertex(float *v, const MeshRenderRecord *r, int32_t noRefPos,
                       const float *end, int32_t blendEnd, int32_t motion) {
  const float *from = noRefPos || blendEnd ? v + 3 : v;
  double position[3];
  for (int k = 0; k < 3; k++)
    position[k] = (double)from[k] + r->offset[k];
  for (int k = 0; k < 3; k++) {
    v[k] = (float)position[k];
    if (end)
      v[9 + k] = (float)((double)end[k] + r->offsetEnd[k] - position[k]);
    else
      v[9 + k] = motion ? (float)(r->offsetEnd[k] - r->offset[k]) : 0.0f;
  }
}

namespace {

/* Sends one surface polygon's vertices and triangles; 1 (the walk goes on). */
int32_t SurfacePolygonEmit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  if (PTagGet(p, HIDE_TAG))
    return 1;
  int32_t n = 0;
  if (!IMesh_PolyFill(p, c->indexBuf, c->indexAttr, c->allBuf, c->maxPrims, c->maxVerts,
                      "SurfacePolygonEmit:", &n))
    return 1;
  const int32_t prims = c->indexAttr[0].primCursor;
  if (c->adaptive && p->type && p->type->code == POLYTYPE_SUBD_CODE && c->attr[2].buffer)
    SUBDVBufSmoothEdge(c->allBuf, p, c->attr[2].buffer, 0);
  int32_t endPresent = 0;
  c->endData = c->refData = NULL;
  if (c->endBuf) {
    Polygon *q = p;
    if (c->blend)
      q = c->meshIndex ? MeshPolByIndex(c->blendMesh, MeshPolygonIndex(c->meshIndex, p)) : NULL;
    if (q) {
      PolyVBufResetCount(c->endBuf);
      PolyVBufGenPoly(q, c->endBuf);
      endPresent = 1;
    }
  }
  if (c->refBuf) {
    PolyVBufResetCount(c->refBuf);
    PolyVBufGenPoly(p, c->refBuf);
  }
  for (int32_t d = 0; d < c->count; d++) {
    const uint32_t items = d == 0 ? (uint32_t)prims : (uint32_t)n;
    c->grabbed[d] = c->attr[d].buffer ? AVBGrab(c->attr[d].buffer, 0, items) : NULL;
    if (c->attr[d].buffer)
      AVBDrop(c->attr[d].buffer);
  }
  if (endPresent && c->endAttr[0].buffer) {
    c->endData = (const float *)AVBGrab(c->endAttr[0].buffer, 0, (uint32_t)n);
    AVBDrop(c->endAttr[0].buffer);
  }
  if (c->refBuf && c->refAttr[0].buffer) {
    c->refData = (const float *)AVBGrab(c->refAttr[0].buffer, 0, (uint32_t)n);
    AVBDrop(c->refAttr[0].buffer);
  }
  float partID = 0;
  if (c->partIDOffset && c->index)
    partID = (float)Jitter(12, 34, MeshPolygonPart(c->index, p));
  MeshRenderRecord *r = c->record;
  float *v = c->scratch;
  for (int32_t i = 0; i < n; i++) {
    memset(v, 0, c->vertexSize * sizeof(float));
    for (int32_t d = 1; d < c->count; d++)
      if (c->grabbed[d] && c->offsets[d] >= 0)
        memcpy(v + c->offsets[d], (const float *)c->grabbed[d] + (size_t)i * c->dims[d],
               (size_t)c->dims[d] * sizeof(float));
    if (c->refData)
      memcpy(v + 3, c->refData + (size_t)i * 3, 3 * sizeof(float));
    const double l2 = (double)v[6] * v[6] + (double)v[7] * v[7] + (double)v[8] * v[8];
    if (l2 == 0.0) {
      v[6] = v[7] = 0.0f;
      v[8] = 1.0f;
    } else if (l2 < 0.999 || l2 > 1.001) {
      const double l = sqrt(l2);
      for (int k = 6; k < 9; k++)
        v[k] = (float)(v[k] / l);
    }
    /* Position and motion: from the end data when there is some, else the record's offsets. */
    IMesh_PlaceVertex(v, r, c->noRefPos, c->endData ? c->endData + (size_t)i * 3 : NULL,
                      c->endData && c->blend, c->motion);
    if (c->partIDOffset)
      v[c->partIDOffset] = partID;
    /* A vertex equal in every bit to one the part has sent is sent once, shared. */
    const uint32_t hash = VertexHash(v, c->vertexSize);
    uint32_t slot = VertexSlot(c, v, hash);
    if (c->slots[slot]) {
      c->map[i] = c->slots[slot] - 1;
      continue;
    }
    VertexRoom(c);
    slot = VertexSlot(c, v, hash);
    uint32_t index = 0;
    Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Vertex)(c->soup, v, &index));
    memcpy(PartVertex(c, c->running), v, c->vertexSize * sizeof(float));
    SetSlot(c, c->running, slot);
    c->slots[slot] = c->running + 1;
    c->map[i] = c->running++;
  }
  /* A corner number outside the polygon's vertices names no vertex sent (the soup drops it). */
  const int32_t *ix = (const int32_t *)c->grabbed[0];
  uint32_t corner[3];
  for (int32_t j = 0; ix && j < prims; j++) {
    for (int k = 0; k < 3; k++) {
      const int32_t at = ix[3 * j + k];
      corner[k] = at >= 0 && at < n ? c->map[at] : UINT32_MAX;
    }
    Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Polygon)(c->soup, corner[0], corner[1], corner[2]));
  }
  return 1;
}

void DestroyBufArm(void *p) { PolyVBufDestroy((PolyVBuf *)p); }
void EndBuffersArm(void *p) {
  SampleContext *c = (SampleContext *)p;
  for (int32_t d = 0; d < c->count; d++)
    IMesh_EndBuffer(&c->attr[d], 1);
  IMesh_EndBuffer(&c->endAttr[0], 1);
  IMesh_EndBuffer(&c->refAttr[0], 1);
  IMesh_EndBuffer(&c->indexAttr[0], 0);
}
void FreeScratchArm(void *p, size_t size) { FreeHeap(p, size); }
void DestroyMeshArm(void *p) { MeshDestroy((Mesh *)p); }
void ResetContextArm(void) { MeshBinSetContext(NULL); }

/* ---- Computed descriptors ------------------------------------------------------------------ */

const float *ComputedValue(void *data, Vertex *vertex, Polygon *polygon) {
  Computed *k = (Computed *)data;
  memset(k->out, 0, sizeof k->out);
  switch (k->what) {
    case 1:
      k->out[0] = MeshICVertexTension(k->ic, k->mesh, vertex);
      break;
    case 2:
      k->out[0] = MeshICVertexTorsion(k->ic, k->mesh, vertex);
      break;
    case 3:
      VectorMapEvaluate(k->mesh, k->map, vertex, k->out);
      break;
    case 4:
      MeshUVDerivGet(k->derivs, vertex, polygon, k->map, k->out, k->out + 3);
      break;
  }
  return k->out;
}

#define VECT_CODE 0x56454354u
#define TBAS_CODE 0x54424153u
#define DPDU_CODE 0x64706475u
#define TXUV_CODE 0x54585556u
#define ROBJ_CODE 0x724F424Au
#define PSUB_CODE 0x50535542u

/* Appends a descriptor at the feature's offset (room for its dimension given).  0 when full. */
PolyVBufAttr *Descriptor(SampleContext *c, uint32_t kind, int32_t offset, int32_t dimension) {
  if (c->count >= MAX_DESCRIPTORS || offset < 0 || (uint32_t)(offset + dimension) > c->vertexSize)
    return NULL;
  PolyVBufAttr *a = &c->attr[c->count];
  a->mode = POLYVB_FILL;
  a->kind = kind;
  c->offsets[c->count] = offset;
  c->dims[c->count] = dimension;
  c->count++;
  return a;
}

/* A computed descriptor of the given dimension. */
Computed *ComputedDescriptor(SampleContext *c, int32_t what, int32_t offset, int32_t dimension) {
  Computed *k = &c->computed[c->count];
  PolyVBufAttr *a = Descriptor(c, POLYVB_VALUE, offset, dimension);
  if (!a)
    return NULL;
  k->what = what;
  k->mesh = c->mesh;
  a->value = ComputedValue;
  a->valueData = k;
  a->segment = dimension;
  return k;
}

/* The descriptor of one named feature of the description from index 4 on.  Raises. */
void AddFeature(SampleContext *c, uint32_t code, const char *name, uint32_t offset) {
  if (!name || !*name)
    return;
  const int32_t at = (int32_t)offset;
  if (code == BASE_FEATURE) {
    if (!strcmp(name, "partID")) {
      c->partIDOffset = at;
    } else if (!strcmp(name, "rad")) {
      c->radOffset = at;
    } else if (!strcmp(name, "plen")) {
      c->plenOffset = at;
    } else if (!strcmp(name, "tension") || !strcmp(name, "torsion")) {
      const int32_t tension = name[1] == 'e';
      Computed *k = ComputedDescriptor(c, tension ? 1 : 2, at, 1);
      if (k) {
        k->ic = MeshICValidate(c->mesh);
        (tension ? c->tensionOffset : c->torsionOffset) = at;
      }
    } else {
      VMap *map = VMapFindPublic(c->mesh, code, name, 0);
      PolyVBufAttr *a = map ? Descriptor(c, POLYVB_VMAP, at, VMapDimension(map)) : NULL;
      if (a)
        a->vmap = map;
    }
    return;
  }
  if (code == DPDU_CODE) {
    VMap *map = VMapFindPublic(c->mesh, TXUV_CODE, name, 0);
    Computed *k = map ? ComputedDescriptor(c, 4, at, 6) : NULL;
    if (k) {
      k->map = map;
      k->derivs = MeshUVDerivValidate(c->mesh);
    }
    return;
  }
  VMap *map = VMapFindPublic(c->mesh, code, name, 0);
  if (!map || VMapDimension(map) <= 0)
    return;
  if (code == VECT_CODE) {
    Computed *k = ComputedDescriptor(c, 3, at, 3);
    if (k)
      k->map = map;
    return;
  }
  PolyVBufAttr *a = Descriptor(c, POLYVB_VMAP, at, VMapDimension(map));
  if (!a)
    return;
  a->vmap = map;
  if (code == TXUV_CODE && c->uvOffset < 0)
    c->uvOffset = at;
}

/* ---- Levels and cages ---------------------------------------------------------------------- */

/* Pass A: the largest absolute extents of the selected polygons of one subdivision type. */
int32_t ExtentVisit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  if (!p->type || p->type->code != c->extentType || !p->type->bound)
    return 1;
  float box[6];
  ((PolyTypeBoundFunc)p->type->bound)(p, c->mesh, MeshPPValidate(c->mesh), box);
  for (int a = 0; a < 3; a++) {
    const double e = fabs((double)box[a + 3] - (double)box[a]);
    if (e > c->extent[a])
      c->extent[a] = e;
  }
  c->extentSeen = 1;
  return 1;
}

/*
** The level for a rate from the largest polygon of the type: the box from
** the origin to its extents in world space, trunc(largest extent / (2
** rate)) clamped to 1..8; 0 when no such polygon is selected.
*/
int32_t AdaptiveLevel(SampleContext *c, uint32_t type, float rate) {
  c->extentType = type;
  c->extentSeen = 0;
  c->extent[0] = c->extent[1] = c->extent[2] = 0.0;
  IMesh_WalkBin(c->bin, c->ref, SoupBox, ExtentVisit, c);
  if (!c->extentSeen)
    return 0;
  BBox box;
  const Vector origin = {0, 0, 0}, corner = {c->extent[0], c->extent[1], c->extent[2]};
  BBoxInit(&box, &origin);
  BBoxExpand(&box, &corner);
  BBoxTransform(&box, &c->record->xfrm);
  double largest = 0;
  for (int a = 0; a < 3; a++)
    largest = fmax(largest, box.maximum[a] - box.minimum[a]);
  const double level = trunc(largest / (2.0 * (double)rate));
  return level < 1 ? 1 : level > 8 ? 8 : (int32_t)level;
}

/* Puts back the cage modes and multiresolution levels the call changed (reverse order). */
void RestoreMeshesArm(void *p) {
  SampleContext *c = (SampleContext *)p;
  for (int32_t i = c->meshCount; i-- > 0;) {
    Mesh *m = c->meshes[i];
    if (c->psubSaved)
      PSUBSetLevel(m, c->psubLevels[i]);
    if (c->psubCageOff)
      PSUBSetCageMode(m, 1);
    if (c->cageOff)
      SUBDSetCageMode(m, 1);
  }
}

/* Steps 5 and 6 of Sample: the subdivision level of the buffers, cages off for the call and
** the multiresolution levels.  Arms the restore.  Raises. */
int32_t ChooseLevels(SampleContext *c, float rate) {
  const int32_t preview = (c->record->stateFlags.load(std::memory_order_relaxed) & MRR_PREVIEW) != 0;
  int32_t level = c->adaptive && rate > 0 ? AdaptiveLevel(c, POLYTYPE_SUBD_CODE, rate) : 0;
  if (!level)
    level = preview && !SUBDGetPreviewRenderLevel() ? SUBDGetLevel(c->mesh) : SUBDGetRenderLevel(c->mesh);
  CkptArm1(1, RestoreMeshesArm, c);
  if (!(preview && SUBDGetPreviewCage()) && SUBDGetCageMode(c->mesh)) {
    for (int32_t i = 0; i < c->meshCount; i++)
      SUBDSetCageMode(c->meshes[i], 0);
    c->cageOff = 1;
  }
  if (PSUBNumPols(c->mesh) > 0) {
    for (int32_t i = 0; i < c->meshCount; i++)
      c->psubLevels[i] = PSUBGetLevel(c->meshes[i]);
    c->psubSaved = 1;
    if (!(preview && SUBDGetPreviewCage()) && PSUBGetCageMode(c->mesh)) {
      for (int32_t i = 0; i < c->meshCount; i++)
        PSUBSetCageMode(c->meshes[i], 0);
      c->psubCageOff = 1;
    }
    if (rate > 0) {
      int32_t psub = 0;
      if (PSUBGetMultiReso(c->mesh))
        psub = PSUBGetLevel(c->mesh);
      else if ((psub = AdaptiveLevel(c, PSUB_CODE, rate)) != 0)
        psub = PSUBConvertLevel(psub);
      if (psub)
        for (int32_t i = 0; i < c->meshCount; i++)
          PSUBSetLevel(c->meshes[i], psub);
    } else if (!(preview && !PSUBGetPreviewRenderLevel())) {
      for (int32_t i = 0; i < c->meshCount; i++)
        PSUBSetLevel(c->meshes[i], PSUBGetRenderLevel(c->meshes[i]));
    }
  }
  return level;
}

/* ---- tableauSurface ----------------------------------------------------------------------- */

KxResult S_Bound(XObject self, float box[6]) {
  SurfaceBinRecord *b = BinOf(self);
  Mesh *lockMesh = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  lockMesh = b->mesh ? b->mesh : MeshRenderRecordMesh(b->record);
  MeshMetaLock(lockMesh);
  CkptArm1(1, UnlockArm, lockMesh);
  if (b->binState.load(std::memory_order_relaxed) & SBR_BOXSTALE) {
    SurfaceBinBounds(b->mesh, b->mesh, b, &b->localBox);
    b->binState.fetch_and(~(uint32_t)SBR_BOXSTALE, std::memory_order_relaxed);
  }
  for (int i = 0; i < 3; i++) {
    box[i] = (float)b->localBox.minimum[i];
    box[i + 3] = (float)b->localBox.maximum[i];
  }
  CkptEnd();
  return b->hasSubdivision ? (KxResult)0x05500002 : 0;
}
int32_t S_FeatureCount(XObject self, uint32_t type) {
  return VertexFeatureTableCount(BinOf(self)->vertexFeatures, type);
}
KxResult S_FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  return VertexFeatureTableByIndex(BinOf(self)->vertexFeatures, type, index, name);
}

typedef uint32_t (*TvSizeF)(XObject);
typedef KxResult (*TvByIndexF)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

/* SetVertex: keeps the description; the texture maps it names get their subdivision UVs. */
KxResult S_SetVertex(XObject self, XObject vertex) {
  SurfaceBinRecord *b = BinOf(self);
  XObject old = b->vertexObject;
  b->vertexObject = vertex ? XObjectAddRef(vertex) : NULL;
  XObjectRelease(old);
  if (!vertex)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = b->mesh ? b->mesh : MeshRenderRecordMesh(b->record);
  const uint32_t features = XCOM_METHOD(vertex, TVERTEX_SLOT_COUNT, TvSizeF)(vertex);
  for (uint32_t f = 4; mesh && f < features; f++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    if (KX_FAILED(XCOM_METHOD(vertex, TVERTEX_SLOT_INDEX, TvByIndexF)(vertex, (int32_t)f, &code,
                                                                       &name, &offset)))
      continue;
    if ((code != TXUV_CODE && code != DPDU_CODE) || !name || !*name)
      continue;
    VMap *map = VMapFindPublic(mesh, TXUV_CODE, name, 0);
    if (map)
      SUBDSolveUVs(mesh, map);
  }
  CkptEnd();
  return 0;
}

KxResult S_Sample(XObject self, const float *, float rate, XObject soup) {
  SurfaceBinRecord *b = BinOf(self);
  MeshRenderRecord *r = b->record;
  SampleContext *c = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = b->mesh ? b->mesh : MeshRenderRecordMesh(r);
  if (!mesh) {
    CkptEnd();
    return 0;
  }
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockArm, mesh);
  if (r->meshFlags.load(std::memory_order_relaxed) & (MRRm_REEVALUATE | MRRm_REVALIDATE))
    CkptRecover((KxResult)0x80000007u);
  Mesh *ref = b->mesh ? b->mesh : IMesh_RefMesh(r);
  MeshPPValidate(mesh);
  MeshOTValidateItem(ref, r->item);
  if (b->mode == 2 || b->mode == 3) {
    IMesh_SampleCurves(b, mesh, ref, soup);
    CkptEnd();
    return 0;
  }

  c = (SampleContext *)StdAlloc(sizeof *c);
  memset((void *)c, 0, sizeof *c);
  CkptArm2PS(1, FreeScratchArm, c, sizeof *c);
  c->bin = b;
  c->record = r;
  c->soup = soup;
  c->mesh = mesh;
  c->ref = ref;
  c->uvOffset = -1;
  c->noRefPos = 1;
  const uint8_t state = r->stateFlags.load(std::memory_order_relaxed);
  c->motion = (state & MRR_MOTION) != 0;
  c->adaptive = !(state & MRR_DRAFT) && b->mode != 1;
  c->meshes[c->meshCount++] = mesh;
  c->vertexSize = 12;
  XObject desc = b->vertexObject;
  uint32_t features = 0;
  if (desc) {
    const uint32_t size = XCOM_METHOD(desc, TVERTEX_SLOT_SIZE, TvSizeF)(desc);
    if (size > c->vertexSize)
      c->vertexSize = size;
    features = XCOM_METHOD(desc, TVERTEX_SLOT_COUNT, TvSizeF)(desc);
  }
  /* Descriptors: triangles, positions (reference slot), normals, the 'rOBJ' map, then the
  ** features'. */
  const uint32_t kinds[3] = {POLYVB_TRIANGLES, POLYVB_POSITION, POLYVB_NORMAL};
  const int32_t offsets[3] = {-1, 3, 6};
  for (int32_t d = 0; d < 3; d++) {
    c->attr[d].mode = POLYVB_FILL;
    c->attr[d].kind = kinds[d];
    c->offsets[d] = offsets[d];
    c->dims[d] = 3;
  }
  c->count = 3;
  VMap *rOBJ = VMapByIndex(mesh, ROBJ_CODE, 0);
  if (rOBJ) {
    PolyVBufAttr *a = Descriptor(c, POLYVB_VMAP, 3, 3);
    a->vmap = rOBJ;
    c->offsets[1] = 0;
    c->noRefPos = 0;
  }
  for (uint32_t f = 4; f < features; f++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    if (KX_FAILED(XCOM_METHOD(desc, TVERTEX_SLOT_INDEX, TvByIndexF)(desc, (int32_t)f, &code, &name,
                                                                     &offset)))
      continue;
    AddFeature(c, code, name, offset);
  }
  if (c->partIDOffset)
    c->index = MeshIndexValidate(mesh);
  c->scratch = (float *)StdAlloc(c->vertexSize * sizeof(float));
  CkptArm2PS(1, FreeScratchArm, c->scratch, c->vertexSize * sizeof(float));

  /* The end of the shutter: the end mesh, or a blend mesh for procedural stacks. */
  CkptArm1(1, EndBuffersArm, c);
  if (!b->mesh && (c->endMesh = IMesh_ShutterEnd(r, &c->blend)) != NULL) {
    c->endAttr[0].mode = POLYVB_FILL;
    c->endAttr[0].kind = POLYVB_POSITION;
    if (c->blend) {
      c->blendMesh = c->endMesh;
      CkptArm1(1, DestroyMeshArm, c->blendMesh);
      c->meshIndex = MeshIndexValidate(mesh);
    } else {
      c->meshes[c->meshCount++] = c->endMesh;
    }
  }
  if (ref != mesh) {
    c->refAttr[0].mode = POLYVB_FILL;
    c->refAttr[0].kind = POLYVB_POSITION;
    c->offsets[1] = 0;
    c->noRefPos = 0;
    c->meshes[c->meshCount++] = ref;
  }
  const int32_t level = ChooseLevels(c, rate);

  c->indexAttr[0].mode = POLYVB_FILL;
  c->indexAttr[0].kind = POLYVB_TRIANGLES;
  c->indexBuf = PolyVBufCreate(mesh, c->indexAttr, 1);
  CkptArm1(1, DestroyBufArm, c->indexBuf);
  c->allBuf = PolyVBufCreate(mesh, c->attr, c->count);
  CkptArm1(1, DestroyBufArm, c->allBuf);
  SUBDVBufSetLevel(c->indexBuf, level);
  SUBDVBufSetLevel(c->allBuf, level);
  if (c->endAttr[0].kind == POLYVB_POSITION && (c->blend || c->endMesh)) {
    c->endBuf = PolyVBufCreate(c->blend ? c->blendMesh : c->endMesh, c->endAttr, 1);
    CkptArm1(1, DestroyBufArm, c->endBuf);
    SUBDVBufSetLevel(c->endBuf, level);
  }
  if (ref != mesh) {
    c->refBuf = PolyVBufCreate(ref, c->refAttr, 1);
    CkptArm1(1, DestroyBufArm, c->refBuf);
    SUBDVBufSetLevel(c->refBuf, level);
  }

  IMesh_WalkBin(b, ref, SoupBox, SizeVisit, c);
  if (c->maxPrims > 0 && c->maxVerts > 0) {
    CkptArm1(1, FreeVerticesArm, c);
    c->map = (uint32_t *)StdAlloc((size_t)c->maxVerts * sizeof(uint32_t));
    c->mapRoom = (uint32_t)c->maxVerts;
    c->slots = (uint32_t *)StdAlloc(64 * sizeof(uint32_t));
    memset(c->slots, 0, 64 * sizeof(uint32_t));
    c->slotCount = 64;
    PolyVBuf *buffers[3] = {c->allBuf, c->endBuf, c->refBuf};
    for (PolyVBuf *buf : buffers)
      if (buf) {
        PolyVBufSetCount(buf, c->maxPrims, c->maxVerts);
        PolyVBufAllocate(buf, AVB_CLASS_HYBRID);
      }
    for (int32_t d = 0; d < c->count; d++)
      if (c->attr[d].buffer)
        AVBUpdateBegin(c->attr[d].buffer, 0);
    for (PolyVBufAttr *a : {&c->endAttr[0], &c->refAttr[0]})
      if (a->buffer)
        AVBUpdateBegin(a->buffer, 0);
    if (b->meshBin) {
      MeshBinSetContext(r->item);
      CkptArm0(1, ResetContextArm);
      MeshOT *tree = MeshOTValidateItem(ref, r->item);
      if (tree)
        MeshOTEnumerateMBinCull(tree, 14, b->meshBin, SoupBox, SoupSegment, SurfacePolygonEmit, c);
    } else if (SoupSegment(c, 1)) {
      IMesh_WalkBin(b, ref, NULL, SurfacePolygonEmit, c);
    }
  }
  CkptEnd();
  return 0;
}

KxResult S_MaxDisplacement(XObject self, float *value) {
  SurfaceBinRecord *b = BinOf(self);
  *value = (b->binState.load(std::memory_order_relaxed) & (SBR_FURPROPS | SBR_VECTORDISP))
               ? b->furReach
               : 0.0f;
  return 0;
}
KxResult S_Reserved(XObject) { return KXe_NOTIMPL; }

#define SURF_ENTRY_(s, n, r, p) (XCOMMethod)S_##n,
XCOMMethod gSurfaceMethods[TABLEAUSURFACE_SLOTS] = {NULL, NULL, NULL,
                                                    TABLEAUSURFACE_METHODS(SURF_ENTRY_)};
#undef SURF_ENTRY_

/* ---- tableauInstance ---------------------------------------------------------------------- */

/* The particle identifier of the sample moves by the record's value, wrapped into 0..1. */
KxResult I_InitParticleSample(XObject self, GV *sample) {
  SVPktParticle *p = SVParticleSample(sample);
  if (p) {
    const double id = (double)p->ID + BinOf(self)->record->particleValue;
    p->ID = (float)(id > 1.0 ? id - 1.0 : id);
  }
  return 0;
}
KxResult I_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  MeshRenderRecord *r = BinOf(self)->record;
  const int32_t end = which == 1 && (r->stateFlags.load(std::memory_order_relaxed) & MRR_MOTION);
  if (matrix)
    *matrix = end ? r->xfrmEnd : r->xfrm;
  if (position)
    memcpy(position, end ? r->pivotEnd : r->pivot, 3 * sizeof(double));
  return 0;
}
KxResult I_Dissolve(XObject self, double *value) {
  *value = BinOf(self)->record->instanceDissolve;
  return 0;
}
XCOMMethod gInstanceMethods[TABLEAUINSTANCE_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)I_InitParticleSample, (XCOMMethod)I_Transform,
    (XCOMMethod)I_Dissolve, (XCOMMethod)IMesh_NoVertexDescription, (XCOMMethod)IMesh_NoCopyVertex};

/* The object marks its bin record while it exists. */
void SurfaceRef(void *data, int32_t first) {
  SurfaceBinRecord *b = (SurfaceBinRecord *)data;
  if (first) {
    b->binState.fetch_or(SBR_OBJECT, std::memory_order_relaxed);
    return;
  }
  const uint32_t state = b->binState.fetch_and(~(uint32_t)SBR_OBJECT, std::memory_order_relaxed);
  if (state & SBR_OWNSRECORD)
    MeshRenderRecordFree(b->record);
}

}  // namespace

/* IMesh_NoVertexDescription, IMesh_NoCopyVertex: see imeshint.h. */
KxResult IMesh_NoVertexDescription(XObject, XObject *) { return KXe_NOTIMPL; }
KxResult IMesh_NoCopyVertex(XObject, float *) { return KXe_NOTIMPL; }

/* IMesh_DefineSurfaceObjects: "imesh.surface" with its two interfaces.  Raises. */
void IMesh_DefineSurfaceObjects(void) {
  XCOMDefineObject("imesh.surface", SurfaceRef);
  XCOMAddInterface("imesh.surface", gIMesh.surfaceIID, gSurfaceMethods);
  XCOMAddInterface("imesh.surface", gIMesh.instanceIID, gInstanceMethods);
}

/* IMesh_Raise: see imeshint.h. */
void IMesh_Raise(KxResult r) {
  if (KX_FAILED(r))
    CkptRecover(r);
}

/* IMesh_PolyFill: see imeshint.h. */
int32_t IMesh_PolyFill(Polygon *p, PolyVBuf *indexBuf, const PolyVBufAttr *indexAttr,
                       PolyVBuf *allBuf, int32_t maxPrims, int32_t maxVerts, const char *who,
                       int32_t *vertices) {
  PolyVBufResetCount(indexBuf);
  PolyVBufCountPoly(p, indexBuf);
  const int32_t n = indexAttr[0].vertexCursor, prims = indexAttr[0].primCursor;
  if (!n || !prims)
    return 0;
  if (prims > maxPrims || n > maxVerts) {
    /* The buffers were sized by the counting pass: such a polygon does not fit them. */
    IMESH_FAIL(who, "poly too large");
    return 0;
  }
  PolyVBufResetCount(allBuf);
  PolyVBufGenPoly(p, allBuf);
  *vertices = n;
  return 1;
}
