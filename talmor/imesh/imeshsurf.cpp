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
** A large bin of face polygons is made on helper threads: the walk is
** recorded on the sampling thread (its box tests, in walk order; the pool's
** threads take its parts' polygons from the octree), which fills the face caches the
** polygons read as it goes (it holds the mesh meta-data lock; the helpers
** take none of the mesh's locks), the helpers make the polygons' vertices
** in windows a few ahead of the sampling thread, a part at a time, and
** number them as the part's send would (equal vertices share a number),
** and it replays the walk, sending what they made in walk order by those
** numbers: the soup receives what a walk on one thread sends, for any
** number of helpers (MeshWalkWorkers).  The
** replay reads the recorded walk and the normal caches alone, so a
** record's only surface bin gives back the octree its record made, and the
** interconnect, before the replay begins (unless the render's geometry
** cache is too small for the mesh: its reloads read them).
**
** A surface bin goes to the soup in parts of whole octree subtrees (up to
** PART_POLYGONS polygons), each right after the test of its subtree's box.
**
** Curve bins (modes 2 and 3) send strands and tubes (imeshcurve.cpp).
*/
#include <math.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>

#include <brevik/avb.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/workq.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/poly.h"
#include "talmor/proc.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/rndr.h"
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
  TableauSoupDirect direct; /* the soup's callbacks when it has them (vertex null: none) */
  Mesh *mesh, *ref, *endMesh, *blendMesh;
  PolyVBuf *indexBuf, *allBuf, *endBuf, *refBuf;
  PolyVBufAttr indexAttr[1], endAttr[1], refAttr[1];
  PolyVBufAttr attr[MAX_DESCRIPTORS];
  Computed computed[MAX_DESCRIPTORS];
  int32_t offsets[MAX_DESCRIPTORS], dims[MAX_DESCRIPTORS];
  /* The values of the descriptors' buffers (null: no buffer), taken once they are made (their
  ** values stay in place), and the copies a made vertex takes from them: copyCount of them in
  ** descriptor order; zeroFirst when some float of a vertex is written neither by them nor by
  ** its placing (the vertex is then zeroed before its copies). */
  const void *bufferValues[MAX_DESCRIPTORS];
  const float *endValues, *refValues;
  struct VertexCopy {
    const float *from;
    int32_t offset, dim;
  } copies[MAX_DESCRIPTORS];
  int32_t copyCount, zeroFirst;
  const float *endData, *refData;
  int32_t count;
  int32_t maxPrims, maxVerts;
  int32_t partIDOffset, radOffset, plenOffset, tensionOffset, torsionOffset, uvOffset;
  uint32_t vertexSize;
  /* One polygon made on this thread: maxVerts vertices of vertexSize + 1 floats (the values,
  ** then the bits of their hash), 3 maxPrims corner numbers. */
  float *scratch;
  int32_t *corners;
  uint32_t running; /* vertices sent in the open part */
  /* The open part's distinct vertices: slots (a power of two, 0 empty, else the vertex number
  ** plus 1) over values (a vertex's vertexSize floats, then the number of the slot it took);
  ** map gives a polygon's vertices their numbers in the part (mapRoom = maxVerts entries). */
  uint32_t *slots, *map;
  float *values;
  uint32_t slotCount, valueRoom, mapRoom;
  uint32_t partMost; /* the walk's parts: subtrees of at most this many polygons (0: nodes) */
  /* The replay of helped sampling: the helpers numbered each made vertex in its part and put
  ** those new to it first, so no table is kept here. */
  int32_t numbered;
  int32_t motion, noRefPos, adaptive, blend;
  MeshIndexTable *index, *meshIndex;
  /* Pass A: the largest extents of the subdivision polygons of one type. */
  uint32_t extentType;
  int32_t extentSeen;
  double extent[3];
  /* The meshes whose cage modes and levels the call changes, and what they were. */
  Mesh *meshes[3];
  int32_t meshCount, cageOff, psubCageOff, psubSaved;
  /* Each mesh's multiresolution level, current level and render level before the call. */
  int32_t psubLevels[3], psubCurrent[3], psubRender[3];
};

/* The counts of the polygon just counted on the index buffer, kept when the largest yet. */
void KeepMost(SampleContext *c) {
  if (c->indexAttr[0].primCursor > c->maxPrims)
    c->maxPrims = c->indexAttr[0].primCursor;
  if (c->indexAttr[0].vertexCursor > c->maxVerts)
    c->maxVerts = c->indexAttr[0].vertexCursor;
}

/* Pass B: the largest primitive and vertex counts of the selected polygons. */
int32_t SizeVisit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  PolyVBufResetCount(c->indexBuf);
  PolyVBufCountPoly(p, c->indexBuf);
  KeepMost(c);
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

/*
** A surface bin's octree is sent in parts of whole subtrees of up to this
** many polygons, so that a part shares the vertices of neighbouring leaves
** (a leaf holds up to 8).  Fur bins keep a part per node (their strands are
** placed per part), and so do subdivision bins and meshes with multiresolution
** polygons (a polygon is many triangles).
*/
#define PART_POLYGONS 256

uint32_t PartMost(const SurfaceBinRecord *b) {
  const uint32_t fur = SBR_FURTAGS | SBR_FURPROPS;
  return b->meshBin && b->mode == 0 && !b->hasSubdivision &&
                 !(b->binState.load(std::memory_order_relaxed) & fur)
             ? PART_POLYGONS
             : 0;
}

int32_t AnyPart(void *, uint32_t) { return 1; }

/* The open part emptied: its table holds no vertex. */
void ClearPart(SampleContext *c) {
  for (uint32_t e = 0; e < c->running; e++)
    c->slots[SlotOf(c, e)] = 0;
  c->running = 0;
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
  if (c->numbered)
    c->running = 0;
  else
    ClearPart(c);
  return 1;
}

/* The vertex size of the layout without features, whose hashes and sends are made in line. */
const uint32_t kPlainVertex = 12;

/* The hash of one vertex's bits, two floats at a time (Size the vertex size when the caller knows
** it: the same hash, made in line). */
template <uint32_t Size = 0>
uint32_t VertexHash(const float *v, uint32_t size) {
  const uint32_t n = Size ? Size : size;
  const uint64_t mix = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull;
  uint32_t k = 0;
  for (; k + 2 <= n; k += 2) {
    uint64_t w;
    memcpy(&w, v + k, sizeof w);
    h = (h ^ w) * mix;
  }
  if (k < n) {
    uint32_t w;
    memcpy(&w, v + k, sizeof w);
    h = (h ^ w) * mix;
  }
  /* The high bits take in every bit of the words: folded down and mixed once more. */
  h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  return (uint32_t)(h >> 32);
}

/* The open part's table of distinct vertices as a lookup reads it (taken again once a vertex is
** added: the table may be made anew). */
struct PartTable {
  const uint32_t *slots;
  const float *values;
  uint32_t mask, stride;
  size_t bytes;
};

PartTable TableOf(const SampleContext *c) {
  return {c->slots, c->values, c->slotCount - 1, c->vertexSize + 1, c->vertexSize * sizeof(float)};
}

/* The slot of v: the slot holding a vertex of the same bits, else the empty slot it would take.
** Bytes is the vertex size when the caller knows it (the compare is then made in line), else 0. */
template <size_t Bytes = 0>
uint32_t TableSlot(const PartTable &t, const float *v, uint32_t hash) {
  const size_t bytes = Bytes ? Bytes : t.bytes;
  for (uint32_t i = hash & t.mask;; i = (i + 1) & t.mask) {
    const uint32_t e = t.slots[i];
    if (!e || !memcmp(t.values + (size_t)(e - 1) * t.stride, v, bytes))
      return i;
  }
}

uint32_t VertexSlot(const SampleContext *c, const float *v, uint32_t hash) {
  return TableSlot(TableOf(c), v, hash);
}

/* Room for one more distinct vertex in the part: the values grow by half, the slots stay at
** most half full; 1 when the slots were made anew (a slot found before names nothing now).
** Raises 0x80000002 (what was held stays for the arm to free). */
int32_t VertexRoom(SampleContext *c) {
  const uint32_t need = c->running + 1;
  if (need > c->valueRoom) {
    const uint32_t room = c->valueRoom < 16 ? 16 : c->valueRoom + c->valueRoom / 2;
    const size_t size = (size_t)(c->vertexSize + 1) * sizeof(float);
    c->values = (float *)StdRealloc(c->values, c->valueRoom * size, room * size);
    c->valueRoom = room;
  }
  if (2 * need <= c->slotCount)
    return 0;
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
  return 1;
}

void FreeVerticesArm(void *p) {
  SampleContext *c = (SampleContext *)p;
  FreeHeap(c->slots, c->slotCount * sizeof(uint32_t));
  FreeHeap(c->values, (size_t)c->valueRoom * (c->vertexSize + 1) * sizeof(float));
  FreeHeap(c->map, c->mapRoom * sizeof(uint32_t));
  FreeHeap(c->scratch, (size_t)c->mapRoom * (c->vertexSize + 1) * sizeof(float));
  FreeHeap(c->corners, (size_t)c->maxPrims * 3 * sizeof(int32_t));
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

namespace {

/* Floats 0-2 of a vertex from `from` moved by the record's offset, and 9-11 the motion: to end
** (null: none) moved by the end offset, else still. */
inline void Place(float *v, const MeshRenderRecord *r, const float *from, const float *end,
                  const float still[3]) {
  double position[3];
  for (int k = 0; k < 3; k++)
    position[k] = (double)from[k] + r->offset[k];
  for (int k = 0; k < 3; k++) {
    v[k] = (float)position[k];
    v[9 + k] = end ? (float)((double)end[k] + r->offsetEnd[k] - position[k]) : still[k];
  }
}

/* The motion of a vertex without an end position: the change of offset under motion, else 0. */
void StillMotion(const MeshRenderRecord *r, int32_t motion, float still[3]) {
  for (int k = 0; k < 3; k++)
    still[k] = motion ? (float)(r->offsetEnd[k] - r->offset[k]) : 0.0f;
}

}  // namespace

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
  float still[3];
  StillMotion(r, motion, still);
  Place(v, r, noRefPos || blendEnd ? v + 3 : v, end, still);
}

namespace {

/*
** Takes the values of the context's buffers, once they are made and opened
** (a flat buffer's values stay where they are made), and plans the copies of
** a made vertex: each descriptor's from the second on, in order, and whether
** a float is left that no copy, position, motion or "partID" writes.
*/
void TakeValues(SampleContext *c) {
  c->copyCount = 0;
  for (int32_t d = 0; d < c->count; d++) {
    AVB buffer = c->attr[d].buffer;
    c->bufferValues[d] = buffer ? AVBGetSystemData(buffer, NULL, NULL, NULL, NULL) : NULL;
    if (d > 0 && c->bufferValues[d] && c->offsets[d] >= 0)
      c->copies[c->copyCount++] = {(const float *)c->bufferValues[d], c->offsets[d], c->dims[d]};
  }
  AVB end = c->endAttr[0].buffer, ref = c->refAttr[0].buffer;
  c->endValues = end ? (const float *)AVBGetSystemData(end, NULL, NULL, NULL, NULL) : NULL;
  c->refValues = ref ? (const float *)AVBGetSystemData(ref, NULL, NULL, NULL, NULL) : NULL;
  c->zeroFirst = 0;
  for (int32_t f = 0; f < (int32_t)c->vertexSize && !c->zeroFirst; f++) {
    /* Floats 0-2 are written from 3-5 without reference positions, from themselves else. */
    int32_t written = (f >= 9 && f < 12) || (f < 3 && c->noRefPos) ||
                      (f == c->partIDOffset && f > 0) ||
                      (c->refBuf && c->refValues && f >= 3 && f < 6);
    for (int32_t k = 0; k < c->copyCount && !written; k++)
      written = f >= c->copies[k].offset && f < c->copies[k].offset + c->copies[k].dim;
    c->zeroFirst = !written;
  }
}

/*
** Makes one surface polygon on the context's buffers: its vertices into out
** (vertexSize + 1 floats each: the values, then the bits of their hash) and
** its triangles' corners (numbers of its vertices) into corners; *vertices
** and *triangles their counts.  0 for a polygon that sends nothing (hidden,
** or nothing to fill).  Reads the mesh's caches: a cache not yet filled is
** filled under the meta-data lock, so a helper is given polygons whose
** caches the sampling thread filled.  The buffers' values are read where
** TakeValues found them.  Raises what the polygon's type raises filling the
** buffers.
*/
int32_t PolygonMake(SampleContext *c, Polygon *p, float *out, int32_t *corners, int32_t *vertices,
                    int32_t *triangles) {
  if (PTagGet(p, HIDE_TAG))
    return 0;
  int32_t n = 0;
  if (!IMesh_PolyFill(p, c->indexBuf, c->indexAttr, c->allBuf, c->maxPrims, c->maxVerts,
                      "SurfacePolygonEmit:", &n))
    return 0;
  const int32_t prims = c->indexAttr[0].primCursor;
  if (c->adaptive && p->type && p->type->code == POLYTYPE_SUBD_CODE && c->attr[2].buffer)
    SUBDVBufSmoothEdge(c->allBuf, p, c->attr[2].buffer, 0);
  c->endData = c->refData = NULL;
  if (c->endBuf) {
    Polygon *q = p;
    if (c->blend)
      q = c->meshIndex ? MeshPolByIndex(c->blendMesh, MeshPolygonIndex(c->meshIndex, p)) : NULL;
    if (q) {
      PolyVBufResetCount(c->endBuf);
      PolyVBufGenPoly(q, c->endBuf);
      c->endData = c->endValues;
    }
  }
  if (c->refBuf) {
    PolyVBufResetCount(c->refBuf);
    PolyVBufGenPoly(p, c->refBuf);
    c->refData = c->refValues;
  }
  float partID = 0;
  if (c->partIDOffset && c->index)
    partID = (float)Jitter(12, 34, MeshPolygonPart(c->index, p));
  const MeshRenderRecord *r = c->record;
  float still[3];
  StillMotion(r, c->motion, still);
  const int32_t fromRef = c->noRefPos || (c->endData && c->blend);
  const uint32_t stride = c->vertexSize + 1;
  const SampleContext::VertexCopy *copies = c->copies, *copiesEnd = copies + c->copyCount;
  for (int32_t i = 0; i < n; i++) {
    float *v = out + (size_t)i * stride;
    if (c->zeroFirst)
      memset(v, 0, c->vertexSize * sizeof(float));
    for (const SampleContext::VertexCopy *copy = copies; copy < copiesEnd; copy++) {
      const SampleContext::VertexCopy k = *copy;
      if (k.dim == 3)
        memcpy(v + k.offset, k.from + (size_t)i * 3, 3 * sizeof(float));
      else
        memcpy(v + k.offset, k.from + (size_t)i * k.dim, (size_t)k.dim * sizeof(float));
    }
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
    Place(v, r, fromRef ? v + 3 : v, c->endData ? c->endData + (size_t)i * 3 : NULL, still);
    if (c->partIDOffset)
      v[c->partIDOffset] = partID;
    const uint32_t hash = c->vertexSize == kPlainVertex ? VertexHash<kPlainVertex>(v, kPlainVertex)
                                                        : VertexHash(v, c->vertexSize);
    memcpy(v + c->vertexSize, &hash, sizeof hash);
  }
  const int32_t *ix = (const int32_t *)c->bufferValues[0];
  if (ix && prims == 1)
    memcpy(corners, ix, 3 * sizeof(int32_t));
  else if (ix)
    memcpy(corners, ix, (size_t)prims * 3 * sizeof(int32_t));
  *vertices = n;
  *triangles = ix ? prims : 0;
  return 1;
}

/* A triangle to the soup (straight to its callbacks when it has them).  Raises what the soup
** raises. */
inline void SendTriangle(const TableauSoupDirect &direct, XObject soup, const uint32_t corner[3]) {
  if (direct.vertex)
    direct.polygon(direct.data, corner[0], corner[1], corner[2]);
  else
    Raise(TBX_CALL(TBXSOUP, TbxSoup, soup, Polygon)(soup, corner[0], corner[1], corner[2]));
}

/* A vertex to the soup (straight to its callbacks when it has them).  Raises what the soup
** raises. */
inline void SendVertex(const SampleContext *c, const float *v) {
  if (c->direct.vertex) {
    c->direct.vertex(c->direct.data, v);
    ++*c->direct.counter;
  } else {
    uint32_t index = 0;
    Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Vertex)(c->soup, v, &index));
  }
}

/*
** Numbers one made polygon's vertices in the open part (map[i] vertex i's
** number): a vertex equal in every bit to one the part holds takes its
** number, another the part's next one and is kept; with Send a new vertex
** goes to the soup as it is kept.  Raises 0x80000002, and what the soup
** raises.
*/
template <size_t Bytes, bool Send>
void NumberVertices(SampleContext *c, const float *made, int32_t n, uint32_t *map) {
  const uint32_t size = c->vertexSize, stride = size + 1;
  PartTable t = TableOf(c);
  for (int32_t i = 0; i < n; i++) {
    const float *v = made + (size_t)i * stride;
    uint32_t hash;
    memcpy(&hash, v + size, sizeof hash);
    uint32_t slot = TableSlot<Bytes>(t, v, hash);
    if (const uint32_t e = t.slots[slot]) {
      map[i] = e - 1;
      continue;
    }
    if (VertexRoom(c))
      slot = VertexSlot(c, v, hash);
    if (Send)
      SendVertex(c, v);
    memcpy(PartVertex(c, c->running), v, size * sizeof(float));
    SetSlot(c, c->running, slot);
    c->slots[slot] = c->running + 1;
    map[i] = c->running++;
    t = TableOf(c);
  }
}

/* A triangle's corner as the soup numbers it: a number outside the polygon's vertices names no
** vertex sent (the soup drops it). */
inline uint32_t CornerOf(const uint32_t *map, int32_t n, int32_t at) {
  return at >= 0 && at < n ? map[at] : UINT32_MAX;
}

/*
** Sends one made polygon to the soup: a vertex equal in every bit to one the
** part has sent is sent once, shared; then its triangles.  Raises what the
** soup raises.
*/
template <size_t Bytes>
void SendPolygon(SampleContext *c, const float *made, int32_t n, const int32_t *corners,
                 int32_t prims) {
  const uint32_t *map = c->map;
  NumberVertices<Bytes, true>(c, made, n, c->map);
  const TableauSoupDirect direct = c->direct;
  uint32_t corner[3];
  for (int32_t j = 0; j < prims; j++) {
    for (int k = 0; k < 3; k++)
      corner[k] = CornerOf(map, n, corners[3 * j + k]);
    SendTriangle(direct, c->soup, corner);
  }
}

void PolygonSend(SampleContext *c, const float *made, int32_t n, const int32_t *corners,
                 int32_t prims) {
  if (c->vertexSize == kPlainVertex)
    SendPolygon<kPlainVertex * sizeof(float)>(c, made, n, corners, prims);
  else
    SendPolygon<0>(c, made, n, corners, prims);
}

/*
** A helper's part of the send, on its own table: a made polygon's vertices
** numbered in the open part, those new to it (each taking the part's next
** number) moved to the front in order, and its triangles' corners turned
** into the numbers (UINT32_MAX for a corner outside the polygon), so that
** the replay sends what PolygonSend sends without a table or reading the
** vertices the part has.  The new vertices' count.  Raises 0x80000002.
*/
int32_t PolygonNumber(SampleContext *c, float *made, int32_t n, int32_t *corners, int32_t prims) {
  uint32_t *map = c->map;
  const uint32_t before = c->running;
  if (c->vertexSize == kPlainVertex)
    NumberVertices<kPlainVertex * sizeof(float), false>(c, made, n, map);
  else
    NumberVertices<0, false>(c, made, n, map);
  const uint32_t stride = c->vertexSize + 1;
  int32_t fresh = 0;
  for (int32_t i = 0; i < n; i++)
    if (map[i] == before + (uint32_t)fresh) {
      if (fresh != i)
        memcpy(made + (size_t)fresh * stride, made + (size_t)i * stride,
               c->vertexSize * sizeof(float));
      fresh++;
    }
  for (int32_t j = 0; j < 3 * prims; j++) {
    const uint32_t corner = CornerOf(map, n, corners[j]);
    memcpy(&corners[j], &corner, sizeof corner);
  }
  return fresh;
}

/* The replay's send of a polygon a helper numbered (PolygonNumber): its first `fresh`
** vertices, new to the part, go to the soup, then the triangles.  Raises what the soup
** raises. */
void NumberedSend(SampleContext *c, const float *made, int32_t fresh, const int32_t *corners,
                  int32_t prims) {
  const uint32_t stride = c->vertexSize + 1;
  for (int32_t i = 0; i < fresh; i++)
    SendVertex(c, made + (size_t)i * stride);
  c->running += (uint32_t)fresh;
  const TableauSoupDirect direct = c->direct;
  uint32_t corner[3];
  for (int32_t j = 0; j < prims; j++) {
    memcpy(corner, corners + 3 * j, sizeof corner);
    SendTriangle(direct, c->soup, corner);
  }
}

/* Makes and sends one surface polygon on the sampling thread; 1 (the walk goes on). */
int32_t SurfacePolygonEmit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  int32_t n = 0, prims = 0;
  if (PolygonMake(c, p, c->scratch, c->corners, &n, &prims))
    PolygonSend(c, c->scratch, n, c->corners, prims);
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

/* Puts back the cage modes and multiresolution levels the call changed (reverse order).  Setting
** the level also sets the render level and the current level, so both are put back after it:
** the current level through its setter (it is the level itself unless the mesh is edited at a
** lower one), the render level as it was stored, which its setter would raise the level to. */
void RestoreMeshesArm(void *p) {
  SampleContext *c = (SampleContext *)p;
  for (int32_t i = c->meshCount; i-- > 0;) {
    Mesh *m = c->meshes[i];
    if (c->psubSaved) {
      PSUBSetLevel(m, c->psubLevels[i]);
      PSUBSetCurrentLevel(m, c->psubCurrent[i]);
      PolyTypeGetLevels(m)->psubRenderLevel = c->psubRender[i];
    }
    if (c->psubCageOff)
      PSUBSetCageMode(m, 1);
    if (c->cageOff)
      SUBDSetCageMode(m, 1);
  }
}

/* 1 when multiresolution polygons are among the mesh's visible ones.  The answer is the mesh
** library's list of the types its polygons use, the list the buffers of this sampling are
** made from (a hidden polygon's type gets no buffer, so its levels do not matter): a change
** that adds, removes or retypes polygons marks the list stale and the next look rebuilds it;
** otherwise it is read without a walk, so a segment's reload does not visit the whole mesh
** under the cache lock. */
int32_t HasMultiresoPolygons(Mesh *mesh) {
  const Ord *used = PolyTypeVisibleList(mesh);
  for (uint32_t i = 0; used && i < used->count; i++)
    if (PolyTypeGetID((const PolyType *)used->elements[i]) == PSUB_CODE)
      return 1;
  return 0;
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
  if (HasMultiresoPolygons(c->mesh)) {
    for (int32_t i = 0; i < c->meshCount; i++) {
      c->psubLevels[i] = PSUBGetLevel(c->meshes[i]);
      c->psubCurrent[i] = PSUBGetCurrentLevel(c->meshes[i]);
      c->psubRender[i] = PSUBGetRenderLevel(c->meshes[i]);
    }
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

/* ---- Sampling on helper threads ---------------------------------------------------------- */

#define HELP_FROM   4096  /* polygons a walk records before helpers make them */
#define HELP_WINDOW 2048  /* polygons of one window: whole parts, at most this many unless one part
                             alone has more */
#define HELP_RING   4     /* windows made ahead of the one being sent, and that one */
#define HELP_CHUNK  64    /* polygons a helper takes at a time: whole parts of one window, this
                             many or more unless the window ends first */
#define CHECK_CHUNK 512   /* polygons a helper checks at a time */

/* One step of a recorded walk: a box tested (its copy: the octree may go before the replay), or
** a node's polygons. */
struct WalkStep {
  float box[6];
  uint32_t boxed, node, first, count;
};

/* A helper: a copy of the sampling context with buffers and a vertex table of its own. */
struct Helper {
  SampleContext c;
};

/* One of the window buffers: the made polygons of the window it is ready for. */
struct WindowBuffer {
  int32_t window;      /* ready for this window (-1: none); set under the lock */
  uint32_t done;       /* polygons of it made; under the lock */
  float *out;          /* the window's vertices (vertexSize floats each, then one unread) */
  int32_t *corners;    /* its triangles' corners (numbers of the part's vertices) */
  int32_t *made, *tris; /* per polygon: its first vertices new to the part, and its triangles */
  /* Each part's sends, gathered as the part is made (k its first polygon, first the window's):
  ** its polygons' new vertices in order from sends[sums[k][0] - sums[first][0]], its triangles'
  ** corners moved down in corners to follow each other from polygon k's place, and their counts
  ** in sent[k - first]. */
  const float **sends;
  uint32_t (*sent)[2];
  size_t outRoom, cornerRoom, madeRoom, trisRoom, sendRoom, sentRoom;
};

/* A helper's share: parts from part on, up to the next share's, of one window. */
struct HelpShare {
  uint32_t part, window;
};

/* A node of the walk taken for its polygons (RecordTake): whole, a part, whose polygons take
** their places first .. first + count later (count its split's); else the node's own list,
** recorded when taken.  step is the node's step. */
struct RecordPiece {
  const OTNode *node;
  int32_t whole;
  uint32_t step, first, count;
};

/* The recorded walk and the helpers' shared state. */
struct Help {
  SampleContext *c;
  int32_t helpable, workers;
  /* The sampling let the lock go before it recorded the walk (DetachEarly): nothing the lock
  ** guards is read after that, and the walk counts faces alone. */
  int32_t detached;
  /* The face type's count on the context's index buffer, taken once for the record (null when
  ** the buffer holds no face data: faces count through the buffer then, as other types do). */
  const PolyType *face;
  PolyTypeVBufCountFunc faceCount;
  void *faceData;
  /* The last face counted so: its sides, and the vertices and triangles it counted (a face's
  ** count on the buffer follows from its sides alone: the next face of as many takes them). */
  int32_t faceSides, faceVertices, faceTriangles;
  WalkStep *steps;
  uint32_t stepCount, stepRoom;
  uint32_t open; /* the step whose polygons are being recorded */
  /* The nodes the walk took for their polygons, in walk order (null once recorded). */
  RecordPiece *pieces;
  uint32_t pieceCount, pieceRoom;
  int32_t odd; /* a part held a polygon other than a face, or not its count (atomic) */
  /* The recorded polygons; polygon k's vertices and triangles are numbered from sums[2k] and
  ** sums[2k + 1] over the whole walk (an entry beyond the last polygon holds the totals). */
  Polygon **polygons;
  uint32_t (*sums)[2];
  uint32_t polygonCount, polygonRoom, sumRoom;
  /* The walk's parts that hold polygons: part p is polygons parts[p] up to parts[p + 1] (an entry
  ** beyond the last part holds the total); window w is polygons windows[w] up to windows[w + 1];
  ** the helpers take shares (an entry beyond the last share: the part and window counts). */
  uint32_t *parts, *windows;
  HelpShare *shares;
  uint32_t partCount, windowCount, shareCount, planRoom;
  uint32_t mostPolygons, mostVertices, mostTriangles; /* the largest window's */
  Helper *helpers;         /* workers for the helpers, then the sampling thread's own */
  int32_t helperCount;     /* those made */
  pthread_t owner;         /* the sampling thread: its first task of the run replays */
  SampleContext *own;      /* the context of the shares the replay makes (AwaitWindow) */
  int32_t only;            /* the interconnect goes back before the replay (OnlyBin) */
  int32_t replaying;       /* the replay runs in a task of the run: helpers may wait (the lock) */
  int32_t replayed;        /* the replay began (the sampling thread's alone; the lock too) */
  int32_t told;            /* the soup was told what the replay sends: no task is lent after that
                              (the lock) */
  uint32_t seated;         /* pool tasks that took a helper's context (atomic) */
  uint32_t ready;          /* windows readied, in order (atomic; set under the lock) */
  MTLock lock;
  MTConditionVar changed;  /* signalled when a window is made or a buffer made ready */
  WindowBuffer buffers[HELP_RING]; /* window w in buffers[w % HELP_RING] */
  uint32_t next;           /* the next share a helper takes */
  /* Before making polygons, the helpers mark which recorded faces have every cache filled
  ** (made[k] 1), when checking: the sampling thread fills the others. */
  int32_t checking;
  FaceFillCheck check;
  uint8_t *made;
  uint32_t nextCheck;      /* the next polygon a helper checks */
  uint32_t checked;        /* polygons checked; under the lock */
  int32_t stop;            /* the helpers end (under the lock) */
  KxResult failure;        /* the first failure of a helper (under the lock) */
  /* Tasks the soup runs on the helpers while the replay tells it what it sends (LendHelpers):
  ** lentCount of them, the next taken lentNext (both atomic, set under the lock), lentDone ended
  ** (under the lock). */
  void (*lentTask)(void *data, int32_t k);
  void *lentData;
  int32_t lentCount, lentNext, lentDone;
};

/* Grows an array of size-byte entries to hold need of them (by half, or to need).  Raises. */
void *Grown(void *array, uint32_t *room, uint32_t need, size_t size) {
  if (need <= *room)
    return array;
  uint32_t more = *room < 256 ? 256 : *room + *room / 2;
  if (more < need)
    more = need;
  array = StdRealloc(array, (size_t)*room * size, (size_t)more * size);
  *room = more;
  return array;
}

/* Gives *array room for need entries: kept when it has it, else made anew (the old one freed
** first, the array null and its room 0 until the new one is made).  Raises 0x80000002. */
template <class T>
void Room(T **array, size_t *room, size_t need) {
  if (need <= *room)
    return;
  FreeHeap(*array, *room * sizeof(T));
  *array = NULL;
  *room = 0;
  *array = (T *)StdAlloc(need * sizeof(T));
  *room = need;
}

uint32_t WindowCount(const Help *h) { return h->windowCount; }
uint32_t WindowStart(const Help *h, uint32_t w) { return h->windows[w]; }
uint32_t WindowSize(const Help *h, uint32_t w) { return h->windows[w + 1] - h->windows[w]; }

/*
** The recorded walk cut for the helpers: its parts (the nodes that hold
** polygons, whose polygons follow each other in the record), windows of
** whole parts (a window closes before a part that would take it beyond
** HELP_WINDOW polygons) and shares of whole parts within one window (a share
** closes at a part once it holds HELP_CHUNK polygons).  Raises 0x80000002.
*/
void PlanShares(Help *h) {
  uint32_t most = 0;
  for (uint32_t i = 0; i < h->stepCount; i++)
    most += !h->steps[i].boxed && h->steps[i].count;
  h->planRoom = most + 1;
  h->parts = (uint32_t *)StdAlloc((size_t)h->planRoom * sizeof(uint32_t));
  h->windows = (uint32_t *)StdAlloc((size_t)h->planRoom * sizeof(uint32_t));
  h->shares = (HelpShare *)StdAlloc((size_t)h->planRoom * sizeof(HelpShare));
  for (uint32_t i = 0; i < h->stepCount; i++)
    if (!h->steps[i].boxed && h->steps[i].count)
      h->parts[h->partCount++] = h->steps[i].first;
  h->parts[h->partCount] = h->polygonCount;
  uint32_t w = 0, shareFirst = 0;
  h->windows[0] = 0;
  for (uint32_t p = 0; p < h->partCount; p++) {
    const uint32_t first = h->parts[p], end = h->parts[p + 1];
    const int32_t opens = first > h->windows[w] && end - h->windows[w] > HELP_WINDOW;
    if (opens)
      h->windows[++w] = first;
    if (!p || opens || first - shareFirst >= HELP_CHUNK) {
      h->shares[h->shareCount++] = {p, w};
      shareFirst = first;
    }
  }
  h->windowCount = w + 1;
  h->windows[h->windowCount] = h->polygonCount;
  h->shares[h->shareCount] = {h->partCount, h->windowCount};
  for (w = 0; w < h->windowCount; w++) {
    const uint32_t first = h->windows[w], last = h->windows[w + 1];
    h->mostPolygons = std::max(h->mostPolygons, last - first);
    h->mostVertices = std::max(h->mostVertices, h->sums[last][0] - h->sums[first][0]);
    h->mostTriangles = std::max(h->mostTriangles, h->sums[last][1] - h->sums[first][1]);
  }
}

void FreeHelpArm(void *p) {
  Help *h = (Help *)p;
  if (h->changed)
    MTDestroyConditionVar(h->changed);
  if (h->lock)
    MTDestroyLock(h->lock);
  for (int32_t i = 0; i < h->helperCount; i++) {
    SampleContext *c = &h->helpers[i].c;
    EndBuffersArm(c);
    PolyVBufDestroy(c->allBuf);
    PolyVBufDestroy(c->indexBuf);
    FreeHeap(c->slots, c->slotCount * sizeof(uint32_t));
    FreeHeap(c->values, (size_t)c->valueRoom * (c->vertexSize + 1) * sizeof(float));
    FreeHeap(c->map, c->mapRoom * sizeof(uint32_t));
  }
  FreeHeap(h->parts, (size_t)h->planRoom * sizeof(uint32_t));
  FreeHeap(h->windows, (size_t)h->planRoom * sizeof(uint32_t));
  FreeHeap(h->shares, (size_t)h->planRoom * sizeof(HelpShare));
  FreeHeap(h->helpers, h->helpers ? (size_t)(h->workers + 1) * sizeof(Helper) : 0);
  FreeHeap(h->steps, (size_t)h->stepRoom * sizeof(WalkStep));
  FreeHeap(h->pieces, (size_t)h->pieceRoom * sizeof(RecordPiece));
  FreeHeap(h->polygons, (size_t)h->polygonRoom * sizeof(Polygon *));
  FreeHeap(h->sums, (size_t)h->sumRoom * sizeof *h->sums);
  FreeHeap(h->made, h->made ? h->polygonCount : 0);
  for (WindowBuffer &w : h->buffers) {
    FreeHeap(w.out, w.outRoom * sizeof(float));
    FreeHeap(w.corners, w.cornerRoom * sizeof(int32_t));
    FreeHeap(w.made, w.madeRoom * sizeof(int32_t));
    FreeHeap(w.tris, w.trisRoom * sizeof(int32_t));
    FreeHeap(w.sends, w.sendRoom * sizeof(const float *));
    FreeHeap(w.sent, w.sentRoom * sizeof *w.sent);
  }
}

int32_t RecordBox(void *data, const float *min, const float *max) {
  Help *h = (Help *)data;
  h->steps = (WalkStep *)Grown(h->steps, &h->stepRoom, h->stepCount + 1, sizeof(WalkStep));
  h->steps[h->stepCount++] = {{min[0], min[1], min[2], max[0], max[1], max[2]}, 1, 0, 0, 0};
  return SoupBox(h->c, min, max);
}

/* A node's polygons are recorded whatever the soup answers for the node on the replay. */
int32_t RecordNode(void *data, uint32_t node) {
  Help *h = (Help *)data;
  h->steps = (WalkStep *)Grown(h->steps, &h->stepRoom, h->stepCount + 1, sizeof(WalkStep));
  h->open = h->stepCount;
  h->steps[h->stepCount++] = {{0, 0, 0, 0, 0, 0}, 0, node, h->polygonCount, 0};
  return 1;
}

/* Room in the record for count polygons after those recorded, and their sums.  Raises. */
void RecordRoom(Help *h, uint32_t count) {
  const uint32_t k = h->polygonCount;
  h->polygons = (Polygon **)Grown(h->polygons, &h->polygonRoom, k + count, sizeof(Polygon *));
  h->sums = (uint32_t(*)[2])Grown(h->sums, &h->sumRoom, k + count + 1, sizeof *h->sums);
  if (!k)
    h->sums[0][0] = h->sums[0][1] = 0;
}

/* A run of the open step's polygons put in the record, not yet counted.  Raises. */
int32_t StoreRun(void *data, Polygon *const *polygons, uint32_t count) {
  Help *h = (Help *)data;
  RecordRoom(h, count);
  memcpy(h->polygons + h->polygonCount, polygons, (size_t)count * sizeof(Polygon *));
  h->polygonCount += count;
  h->steps[h->open].count += count;
  return 1;
}

/* Face p, of other sides than the last counted, counted through the face type's count taken
** for the record, as the index buffer would count it (the faces after it of as many sides take
** its counts: once for each run of faces of as many sides). */
void RecountFace(Help *h, Polygon *p) {
  PolyVBufAttr *a = &h->c->indexAttr[0]; /* the buffer's one */
  a->primCursor = a->vertexCursor = 0;
  h->faceCount(h->faceData, p);
  KeepMost(h->c);
  h->faceSides = p->vertexCount;
  h->faceVertices = a->vertexCursor;
  h->faceTriangles = a->primCursor;
}

/* The running sums at a run's end: no helper makes polygons whose numbers reach beyond a
** corner's (the sums only grow: none before is too large when these are not). */
void CheckSums(Help *h, uint64_t vertices, uint64_t triangles) {
  if (vertices > INT32_MAX || triangles > INT32_MAX)
    h->helpable = 0;
}

/* Recorded polygons k .. k + count counted (the sizing pass's maxima kept): their sums from
** sums[k] on; a face through RecountFace, another polygon through its type. */
void CountRecorded(Help *h, uint32_t k, uint32_t count) {
  SampleContext *c = h->c;
  const PolyVBufAttr *a = &c->indexAttr[0];
  uint64_t vertices = h->sums[k][0], triangles = h->sums[k][1];
  for (uint32_t i = k; i < k + count; i++) {
    Polygon *p = h->polygons[i];
    if (p->type == h->face && h->faceCount) {
      if (p->vertexCount != h->faceSides)
        RecountFace(h, p);
      vertices += (uint32_t)h->faceVertices;
      triangles += (uint32_t)h->faceTriangles;
    } else {
      if (!(p->type && p->type->code == POLYTYPE_FACE_CODE)) {
        h->helpable = 0;
        if (h->detached)
          return; /* another type's count may need the lock: the sampling is made again */
      }
      SizeVisit(c, p);
      vertices += (uint32_t)a->vertexCursor;
      triangles += (uint32_t)a->primCursor;
    }
    h->sums[i + 1][0] = (uint32_t)vertices;
    h->sums[i + 1][1] = (uint32_t)triangles;
  }
  CheckSums(h, vertices, triangles);
}

/* Placed faces k .. k + count counted as CountRecorded counts them, from the sides their sums
** entries hold (PlaceRun). */
void CountPlaced(Help *h, uint32_t k, uint32_t count) {
  uint32_t(*sums)[2] = h->sums;
  uint64_t vertices = sums[k][0], triangles = sums[k][1];
  int32_t sides = h->faceSides;
  uint32_t most = (uint32_t)h->faceVertices, made = (uint32_t)h->faceTriangles;
  for (uint32_t j = k + 1; j <= k + count; j++) {
    if ((int32_t)sums[j][0] != sides) {
      RecountFace(h, h->polygons[j - 1]);
      sides = h->faceSides;
      most = (uint32_t)h->faceVertices;
      made = (uint32_t)h->faceTriangles;
    }
    vertices += most;
    triangles += made;
    sums[j][0] = (uint32_t)vertices;
    sums[j][1] = (uint32_t)triangles;
  }
  CheckSums(h, vertices, triangles);
}

/* A run of the open step's polygons recorded and counted.  Raises. */
int32_t RecordPolygons(void *data, Polygon *const *polygons, uint32_t count) {
  Help *h = (Help *)data;
  const uint32_t k = h->polygonCount;
  StoreRun(h, polygons, count);
  CountRecorded(h, k, count);
  return 1;
}

/* A node the walk takes for its polygons: a part's get their places, recorded later
** (RecordParts; its step counts the split's count meanwhile), a larger node's own list is
** recorded now and counted with the parts.  Raises 0x80000002. */
int32_t RecordTake(void *data, const OTNode *node, int32_t whole, uint32_t count) {
  Help *h = (Help *)data;
  h->pieces =
      (RecordPiece *)Grown(h->pieces, &h->pieceRoom, h->pieceCount + 1, sizeof(RecordPiece));
  RecordPiece *piece = &h->pieces[h->pieceCount++];
  *piece = {node, whole, h->open, h->polygonCount, 0};
  if (whole) {
    RecordRoom(h, count);
    h->polygonCount += count;
    h->steps[h->open].count = count;
  } else {
    MeshOTVisitNode(node, 0, StoreRun, h);
  }
  piece->count = h->polygonCount - piece->first;
  return 1;
}

/* The parts' polygons put in their places by shares of the pieces, on the pool's threads. */
#define RECORD_SHARES 64
struct RecordShares {
  Help *h;
  uint32_t count;
  uint32_t start[RECORD_SHARES + 1]; /* share k: pieces start[k] up to start[k + 1] */
};

/* A part being put in place: its polygons' places from at up to end. */
struct PartPlace {
  Help *h;
  uint32_t at, end;
};

/* A run of a part's polygons in their places, each face's sides in its sums entry; 0 (the
** part left) at a polygon that is not a face the record counts, or one beyond the part. */
int32_t PlaceRun(void *data, Polygon *const *polygons, uint32_t count) {
  PartPlace *f = (PartPlace *)data;
  Help *h = f->h;
  if (count > f->end - f->at)
    return 0;
  for (uint32_t i = 0; i < count; i++) {
    Polygon *p = polygons[i];
    if (p->type != h->face)
      return 0;
    h->polygons[f->at + i] = p;
    h->sums[f->at + i + 1][0] = p->vertexCount;
  }
  f->at += count;
  return 1;
}

/* Share k: each of its parts' polygons in place; the record odd (the share left) at a part
** that fills other than its places with faces. */
void PlaceShare(void *data, int32_t k) {
  RecordShares *s = (RecordShares *)data;
  Help *h = s->h;
  for (uint32_t i = s->start[k]; i < s->start[k + 1]; i++) {
    const RecordPiece *piece = &h->pieces[i];
    if (!piece->whole)
      continue;
    if (__atomic_load_n(&h->odd, __ATOMIC_RELAXED))
      return;
    PartPlace f = {h, piece->first, piece->first + piece->count};
    if (!MeshOTVisitNode(piece->node, 1, PlaceRun, &f) || f.at != f.end) {
      __atomic_store_n(&h->odd, 1, __ATOMIC_RELAXED);
      return;
    }
  }
}

/*
** The taken parts' polygons recorded and every piece counted in walk order:
** the parts filled in shares on the pool (a large walk) and counted here
** from the sides they left; when a part is odd, every piece is recorded
** again here as the walk would record it.  Raises.
*/
void RecordParts(Help *h, int32_t workers) {
  RecordShares s;
  s.h = h;
  s.count = workers > 1 && h->polygonCount >= HELP_FROM ? MeshWalkShares() : 1;
  if (s.count > RECORD_SHARES)
    s.count = RECORD_SHARES;
  for (uint32_t k = 0, i = 0; k <= s.count; k++) {
    const uint64_t from = (uint64_t)h->polygonCount * k / s.count;
    while (i < h->pieceCount && (k == s.count || h->pieces[i].first < from))
      i++;
    s.start[k] = i;
  }
  if (s.count < 2 || !MTPoolRun(PlaceShare, &s, (int32_t)s.count))
    for (uint32_t k = 0; k < s.count; k++)
      PlaceShare(&s, (int32_t)k);
  if (!h->odd) {
    for (uint32_t i = 0; i < h->pieceCount; i++) {
      const RecordPiece *piece = &h->pieces[i];
      const uint32_t k = piece->first;
      if (!piece->whole) {
        CountRecorded(h, k, piece->count);
        continue;
      }
      CountPlaced(h, k, piece->count);
    }
    return;
  }
  h->polygonCount = 0;
  for (uint32_t i = 0; i < h->pieceCount; i++) {
    const RecordPiece *piece = &h->pieces[i];
    h->open = piece->step;
    h->steps[h->open].first = h->polygonCount;
    h->steps[h->open].count = 0;
    MeshOTVisitNode(piece->node, piece->whole, RecordPolygons, h);
  }
}

/* Whether helpers may make this sampling's polygons: every value they read is a cache. */
int32_t Helpable(const SampleContext *c) {
  if (c->endBuf || c->refBuf)
    return 0;
  for (int32_t d = 0; d < c->count; d++) {
    const PolyVBufAttr *a = &c->attr[d];
    if (a->kind == POLYVB_VMAP) {
      if (!a->vmap || (a->vmap->hdr.flags & MESH_ELT_VIRTUAL))
        return 0;
    } else if (a->kind != POLYVB_TRIANGLES && a->kind != POLYVB_POSITION &&
               a->kind != POLYVB_NORMAL) {
      return 0;
    }
  }
  const VMap *normals = VMapByIndex(c->mesh, VMAP_NORM, 0);
  return !normals || !(normals->hdr.flags & MESH_ELT_VIRTUAL);
}

/* Checks the recorded faces a chunk at a time until every chunk is taken (see Help::checking).
** Raises what the check raises. */
void CheckChunks(Help *h) {
  while (h->checking) {
    const uint32_t k = __atomic_fetch_add(&h->nextCheck, CHECK_CHUNK, __ATOMIC_RELAXED);
    if (k >= h->polygonCount)
      break;
    const uint32_t n = k + CHECK_CHUNK < h->polygonCount ? CHECK_CHUNK : h->polygonCount - k;
    FACEFillCheck(&h->check, h->polygons + k, n, h->made + k);
    MTLockLock(h->lock);
    h->checked += n;
    if (h->checked == h->polygonCount)
      MTConditionVarSignalAll(h->changed);
    MTLockUnlock(h->lock);
  }
}

/* Share k made on context c into its window's buffer, which is ready for that window: each
** part's polygons made and numbered on the context's own table.  Raises. */
void MakeShare(Help *h, SampleContext *c, uint32_t k) {
  const uint32_t stride = c->vertexSize + 1;
  const HelpShare share = h->shares[k];
  const uint32_t w = share.window, first = WindowStart(h, w);
  WindowBuffer *b = &h->buffers[w % HELP_RING];
  for (uint32_t p = share.part; p < h->shares[k + 1].part; p++) {
    ClearPart(c);
    const uint32_t start = h->parts[p];
    const float **sends = b->sends + (h->sums[start][0] - h->sums[first][0]);
    int32_t *gathered = b->corners + (size_t)(h->sums[start][1] - h->sums[first][1]) * 3;
    uint32_t vertices = 0, triangles = 0;
    for (uint32_t j = start; j < h->parts[p + 1]; j++) {
      float *out = b->out + (size_t)(h->sums[j][0] - h->sums[first][0]) * stride;
      int32_t *corners = b->corners + (size_t)(h->sums[j][1] - h->sums[first][1]) * 3;
      int32_t n = 0, t = 0;
      if (!PolygonMake(c, h->polygons[j], out, corners, &n, &t) || !n)
        n = t = 0; /* sends nothing */
      else
        n = PolygonNumber(c, out, n, corners, t);
      b->made[j - first] = n;
      b->tris[j - first] = t;
      for (int32_t i = 0; i < n; i++)
        sends[vertices++] = out + (size_t)i * stride;
      /* Below the polygon's own corners or on them: the polygons before it took no more. */
      int32_t *to = gathered + (size_t)triangles * 3;
      if (t && to != corners)
        memmove(to, corners, (size_t)t * 3 * sizeof(int32_t));
      triangles += (uint32_t)t;
    }
    b->sent[start - first][0] = vertices;
    b->sent[start - first][1] = triangles;
  }
  const uint32_t made = h->parts[h->shares[k + 1].part] - h->parts[share.part];
  MTLockLock(h->lock);
  b->done += made;
  if (b->done == WindowSize(h, w))
    MTConditionVarSignalAll(h->changed);
  MTLockUnlock(h->lock);
}

/* The next share, taken when its window is before window `before` (its buffer readied);
** shareCount when there is none. */
uint32_t TakeReadyShare(Help *h, uint32_t before) {
  uint32_t k = __atomic_load_n(&h->next, __ATOMIC_RELAXED);
  while (k < h->shareCount && h->shares[k].window < before)
    if (__atomic_compare_exchange_n(&h->next, &k, k + 1, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return k;
  return h->shareCount;
}

/* 1 when a share is left that no one has taken but whose window is not readied yet (under the
** lock). */
int32_t ShareWaits(const Help *h) {
  const uint32_t k = __atomic_load_n(&h->next, __ATOMIC_RELAXED);
  return k < h->shareCount && h->shares[k].window >= __atomic_load_n(&h->ready, __ATOMIC_RELAXED);
}

/* 1 when the next share is left untaken with its window readied (under the lock). */
int32_t ShareReady(const Help *h) {
  const uint32_t k = __atomic_load_n(&h->next, __ATOMIC_RELAXED);
  return k < h->shareCount && h->shares[k].window < __atomic_load_n(&h->ready, __ATOMIC_RELAXED);
}

/* 1 when a lent task is left that no one has taken (no lock needed). */
int32_t LentWaits(const Help *h) {
  return __atomic_load_n(&h->lentNext, __ATOMIC_RELAXED) <
         __atomic_load_n(&h->lentCount, __ATOMIC_RELAXED);
}

/* Runs the lent tasks no one has taken yet, one at a time, each taken and counted under the
** lock and run outside it. */
void RunLent(Help *h) {
  if (!LentWaits(h))
    return;
  MTLockLock(h->lock);
  while (h->lentNext < h->lentCount) {
    const int32_t k = h->lentNext;
    __atomic_store_n(&h->lentNext, k + 1, __ATOMIC_RELAXED);
    void (*const task)(void *, int32_t) = h->lentTask;
    void *const data = h->lentData;
    MTLockUnlock(h->lock);
    task(data, k);
    MTLockLock(h->lock);
    if (++h->lentDone == h->lentCount)
      MTConditionVarSignalAll(h->changed);
  }
  MTLockUnlock(h->lock);
}

/*
** The helpers lent to the soup (TableauThreads, runner the Help): task(data,
** k) for each k below count, taken by waiting helpers and by the sampling
** thread, which runs those left and returns when every one has ended.  No
** helper may be there (no pool): the sampling thread then runs them all.
*/
void LendHelpers(void *runner, void (*task)(void *data, int32_t k), void *data, int32_t count) {
  Help *h = (Help *)runner;
  if (count <= 0)
    return;
  MTLockLock(h->lock);
  h->lentTask = task;
  h->lentData = data;
  h->lentDone = 0;
  __atomic_store_n(&h->lentNext, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&h->lentCount, count, __ATOMIC_RELAXED);
  MTConditionVarSignalAll(h->changed);
  MTLockUnlock(h->lock);
  RunLent(h);
  MTLockLock(h->lock);
  while (h->lentDone != h->lentCount)
    MTConditionVarWaitAndUnlock(h->changed, h->lock);
  __atomic_store_n(&h->lentCount, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&h->lentNext, 0, __ATOMIC_RELAXED);
  h->lentTask = NULL;
  h->lentData = NULL;
  MTLockUnlock(h->lock);
}

/* A helper, on a pool thread, with context c: the faces checked, then the shares of whole parts
** in order, each taken once its window's buffer is readied, and the tasks lent to the soup
** (LendHelpers) while they wait to be taken, until no share is left and the soup has been told
** what the replay sends (no task is lent after that), the replay ends or does not run (a
** helper never waits for a replay that has not begun: the sampling thread would wait for it in
** turn), or the helpers are told to stop.  A failure is kept for the replay to raise. */
void HelperRun(Help *h, SampleContext *c) {
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    MTLockLock(h->lock);
    if (!h->failure)
      h->failure = code ? code : KXe_FAILED;
    h->stop = 1;
    MTConditionVarSignalAll(h->changed);
    MTLockUnlock(h->lock);
    return;
  }
  CheckChunks(h);
  for (;;) {
    RunLent(h);
    const uint32_t k = TakeReadyShare(h, __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE));
    if (k < h->shareCount) {
      MakeShare(h, c, k);
      continue;
    }
    MTLockLock(h->lock);
    while (!h->stop && h->replaying && !LentWaits(h) && !ShareReady(h) &&
           (ShareWaits(h) || !h->told))
      MTConditionVarWaitAndUnlock(h->changed, h->lock);
    const int32_t go = !h->stop && h->replaying && (LentWaits(h) || ShareReady(h));
    MTLockUnlock(h->lock);
    if (!go)
      break;
  }
  CkptEnd();
}


/* Makes buffer b room for window w: the largest window's, made once.  Raises 0x80000002. */
void BufferRoom(Help *h, uint32_t w) {
  WindowBuffer *b = &h->buffers[w % HELP_RING];
  Room(&b->out, &b->outRoom, (size_t)h->mostVertices * (h->c->vertexSize + 1));
  Room(&b->corners, &b->cornerRoom, (size_t)h->mostTriangles * 3);
  Room(&b->made, &b->madeRoom, h->mostPolygons);
  Room(&b->tris, &b->trisRoom, h->mostPolygons);
  Room(&b->sends, &b->sendRoom, h->mostVertices);
  Room(&b->sent, &b->sentRoom, h->mostPolygons);
}

/* Makes buffer b room for window w (BufferRoom) and hands it to the helpers.  Raises
** 0x80000002. */
void ReadyBuffer(Help *h, uint32_t w) {
  WindowBuffer *b = &h->buffers[w % HELP_RING];
  BufferRoom(h, w);
  MTLockLock(h->lock);
  b->done = 0;
  b->window = (int32_t)w;
  __atomic_store_n(&h->ready, w + 1, __ATOMIC_RELEASE);
  MTConditionVarSignalAll(h->changed);
  MTLockUnlock(h->lock);
}

/* Waits until window w is made (the windows before it sent, the buffers of the next HELP_RING
** ready), meanwhile making on the sampling thread's own context the shares no helper has taken
** yet.  Raises a helper's failure, and what making a share raises. */
void AwaitWindow(Help *h, uint32_t w) {
  WindowBuffer *b = &h->buffers[w % HELP_RING];
  for (;;) {
    MTLockLock(h->lock);
    const int32_t made = b->window == (int32_t)w && b->done == WindowSize(h, w);
    MTLockUnlock(h->lock);
    const uint32_t k = made ? h->shareCount : TakeReadyShare(h, w + HELP_RING);
    if (k == h->shareCount)
      break;
    MakeShare(h, h->own, k);
  }
  MTLockLock(h->lock);
  while (!h->failure && (b->window != (int32_t)w || b->done != WindowSize(h, w)))
    MTConditionVarWaitAndUnlock(h->changed, h->lock);
  const KxResult failure = h->failure;
  MTLockUnlock(h->lock);
  if (failure)
    CkptRecover(failure);
}

/* Waits until every recorded face is checked, checking those no helper has taken yet.  Raises a
** helper's failure, and what the check raises. */
void AwaitCheck(Help *h) {
  CheckChunks(h);
  MTLockLock(h->lock);
  while (!h->failure && h->checked != h->polygonCount)
    MTConditionVarWaitAndUnlock(h->changed, h->lock);
  const KxResult failure = h->failure;
  MTLockUnlock(h->lock);
  if (failure)
    CkptRecover(failure);
}

/* The faces' caches filled: the faces the helpers found wanting, in order, when they checked,
** else every face. */
void FillUnmade(Help *h) {
  Mesh *mesh = h->c->mesh;
  if (!h->checking) {
    FACEPolygonsValidateEach(mesh, h->polygons, h->polygonCount);
    return;
  }
  AwaitCheck(h);
  for (uint32_t k = 0; k < h->polygonCount;) {
    if (h->made[k]) {
      k++;
      continue;
    }
    uint32_t end = k + 1;
    while (end < h->polygonCount && !h->made[end])
      end++;
    FACEPolygonsValidateEach(mesh, h->polygons + k, end - k);
    k = end;
  }
}

/* The contexts of the helpers' run, one per task, each with buffers made as the sampling
** context's are, the lock and the condition (no window readied yet).  Raises. */
void MakeHelpers(Help *h, int32_t level) {
  SampleContext *c = h->c;
  h->helpers = (Helper *)StdAlloc((size_t)(h->workers + 1) * sizeof(Helper));
  for (int32_t i = 0; i <= h->workers; i++) {
    SampleContext *w = &h->helpers[i].c;
    memcpy((void *)w, (const void *)c, sizeof *w);
    w->indexBuf = w->allBuf = w->endBuf = w->refBuf = NULL;
    w->indexAttr[0].buffer = w->endAttr[0].buffer = w->refAttr[0].buffer = NULL;
    for (int32_t d = 0; d < w->count; d++)
      w->attr[d].buffer = NULL;
    w->slots = w->map = NULL;
    w->values = w->scratch = NULL;
    w->corners = NULL;
    w->running = w->slotCount = w->valueRoom = w->mapRoom = 0;
    h->helperCount = i + 1;
    w->map = (uint32_t *)StdAlloc((size_t)c->maxVerts * sizeof(uint32_t));
    w->mapRoom = (uint32_t)c->maxVerts;
    w->slots = (uint32_t *)StdAlloc(64 * sizeof(uint32_t));
    memset(w->slots, 0, 64 * sizeof(uint32_t));
    w->slotCount = 64;
    w->indexBuf = PolyVBufCreate(c->mesh, w->indexAttr, 1);
    w->allBuf = PolyVBufCreate(c->mesh, w->attr, w->count);
    SUBDVBufSetLevel(w->indexBuf, level);
    SUBDVBufSetLevel(w->allBuf, level);
    PolyVBufSetCount(w->allBuf, c->maxPrims, c->maxVerts);
    PolyVBufAllocate(w->allBuf, AVB_CLASS_HYBRID);
    for (int32_t d = 0; d < w->count; d++)
      if (w->attr[d].buffer)
        AVBUpdateBegin(w->attr[d].buffer, 0);
    TakeValues(w);
  }
  for (WindowBuffer &b : h->buffers)
    b.window = -1;
  h->lock = MTCreateLock();
  h->changed = MTCreateConditionVar();
}

/*
** Whether what the replay of a recorded walk does not read may go before
** it: the record's one surface bin samples the record's own mesh (no other
** bin, no replica of the record, may read the mesh's data meanwhile).
*/
int32_t OnlyBin(const SampleContext *c) {
  const SurfaceBinRecord *b = c->bin;
  const MeshRenderRecord *r = c->record;
  return !b->mesh && b->mode <= 1 && c->ref == c->mesh && r->bins.count == 1 &&
         r->bins.elements[0] == (void *)b &&
         !(r->meshFlags.load(std::memory_order_relaxed) & MRRm_REPLICA);
}

/*
** Whether the render's geometry cache is too small for the mesh: its
** polygons alone would fill it (each takes at least its 72-byte record and
** three 8-byte corner entries there), so the cache will drop some of its
** segments and sample them again.  A segment's reload reads the octree,
** the interconnect and the face data; given back after the first sampling,
** the first reload would make them all again while every other worker
** waits for the lock, and then keep them.  So they stay instead.
*/
std::atomic<int32_t> gFaceDataKept{0};

int32_t ReloadsDue(Mesh *mesh) {
  return gFaceDataKept.load(std::memory_order_relaxed) ||
         (uint64_t)MeshNumPols(mesh) * (72 + 3 * 8) > RenderCacheSize();
}

/*
** The sizing pass of a bin's tree that records the walk for helpers: the
** box tests asked of the soup as it goes, every node's polygons taken and
** their counts (the largest kept as the sizing pass keeps them).  A parts
** walk of faces asks the box tests on this thread alone, in walk order (the
** soup's test may keep what it was asked last), and leaves the parts, which
** no box test divides, to RecordParts.  The only
** bin of a mesh records at most the mesh's polygons: on the record's first
** sampling (its face data not yet given back and kept) its arrays get that
** room at once, without the slack of growing beside the octree.  A later
** sampling, such as a segment's reload under a cache limit, records a small
** part of the walk: its arrays grow as it goes, not a whole mesh's worth
** made and cleared per reload.  Raises (the caller's arm frees the record).
*/
void RecordWalk(Help *h, SampleContext *c, MeshOT *tree, int32_t workers) {
  h->c = c;
  h->helpable = 1;
  h->workers = workers;
  h->face = PolyTypeCodeLookup(POLYTYPE_FACE_CODE);
  h->faceData = h->face ? PolyVBufGetData(c->indexBuf, (PolyType *)h->face) : NULL;
  h->faceCount = h->faceData ? (PolyTypeVBufCountFunc)h->face->vbufCount : NULL;
  h->faceSides = -1;
  const int32_t first =
      !(c->record->meshFlags.load(std::memory_order_relaxed) & MRRm_FACEKEPT);
  if (const uint32_t n = first && OnlyBin(c) ? MeshNumPols(c->mesh) : 0) {
    h->polygons = (Polygon **)StdAlloc((size_t)n * sizeof(Polygon *));
    h->polygonRoom = n;
    h->sums = (uint32_t(*)[2])StdAlloc((size_t)(n + 1) * sizeof *h->sums);
    h->sumRoom = n + 1;
  }
  if (!c->partMost || !h->faceCount) {
    MeshOTEnumerateMBinPartRuns(tree, 14, c->bin->meshBin, c->partMost, RecordBox, RecordNode,
                                RecordPolygons, h);
    return;
  }
  MeshOTEnumerateMBinPartNodes(tree, 14, c->bin->meshBin, c->partMost, RecordBox, RecordNode,
                               RecordTake, h);
  RecordParts(h, workers);
  FreeHeap(h->pieces, (size_t)h->pieceRoom * sizeof(RecordPiece));
  h->pieces = NULL;
  h->pieceCount = h->pieceRoom = 0;
}

/*
** What the replay does not read, given back under the meta-data lock before
** any helper runs: first (normals 0) the octree a record made for the
** render (the replay reads the recorded walk; MeshOTDiscardRendered), then,
** once every recorded polygon's normals are cached (normals 1) and when the
** face data is the record's own (not kept), the interconnect they were made
** from.  A later sampling (a reload, a frame after a change) makes them anew
** and keeps them.  Raises.
*/
void GiveBackUnread(SampleContext *c, int32_t normals) {
  Mesh *mesh = c->mesh;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockArm, mesh);
  int32_t given = 0;
  if (!normals)
    given = MeshOTDiscardRendered(mesh);
  else if (!(c->record->meshFlags.load(std::memory_order_relaxed) & MRRm_FACEKEPT))
    given = FACEMetaDiscardInterconnect(mesh);
  CkptEnd();
  /* The octree's blocks are small, among the arena's others, and what is made next does not
     reuse them: their pages go back to the system, else they stay resident. */
  if (given)
    HeapGiveBack();
}

/*
** The vertices the replay sends, as the soup is told them before it: each
** part's a patch of its polygons without holes, whose distinct vertices
** Euler's formula gives from its polygons F, their corners C and its
** border's edges B (taken as a square patch's, 4 sqrt F): 1 + (C + B) / 2
** - F, at most C.  Borders cut by seams or parts in pieces add vertices
** the estimate leaves to come as they are taken.
*/
uint64_t PatchVertices(const Help *h) {
  uint64_t total = 0;
  for (uint32_t p = 0; p < h->partCount; p++) {
    const uint32_t first = h->parts[p], end = h->parts[p + 1];
    const double faces = (double)(end - first);
    const double corners = (double)(h->sums[end][0] - h->sums[first][0]);
    const double v = 1.0 + (corners + 4.0 * sqrt(faces)) * 0.5 - faces;
    total += (uint64_t)(v < 1.0 ? 1.0 : v > corners ? corners : v);
  }
  return total;
}

/* A replay of the recorded walk: from step *i on, the box tests asked of the soup again and
** the nodes asked for, up to the next node the soup takes (null at the walk's end). */
const WalkStep *NextTaken(Help *h, uint32_t *i) {
  while (*i < h->stepCount) {
    const WalkStep *step = &h->steps[(*i)++];
    if (step->boxed)
      SoupBox(h->c, step->box, step->box + 3);
    else if (SoupSegment(h->c, step->node))
      return step;
  }
  return NULL;
}

/*
** Samples a recorded walk with helpers when the bin is large and its
** polygons are all faces: fills the face caches of the recorded polygons
** in walk order (once the faces whose caches are all made, which need
** nothing, are marked), giving back what the replay does not read
** (OnlyBin, unless ReloadsDue), tells the soup what the replay will send
** (its triangles, its vertices as PatchVertices counts them: room made for
** them then comes after what was given back), then replays the walk to the
** soup (its box tests again, each node asked for, the polygons of the nodes
** it takes sent in order) while the helpers make the polygons a few windows
** ahead of it: they begin on the first windows once the caches are filled
** and what the replay does not read given back, while the soup is told.
** The helpers are the tasks of a run on the process's parked pool
** (MTPoolRun) whose threads join; the sampling thread's own task replays,
** and it checks faces and makes shares itself while it waits, so the
** sampling ends with or without a pool thread.  1 when sampled so, 0 when
** the caller walks on its own thread (a small walk, such as a reload's:
** its own walk fills what it sends).  Raises; the helpers have ended when
** it returns or raises.
*/
/* The replay (see SampleHelped), the shares it makes while it waits on context own: the first
** windows' buffers made while the helpers check the faces, handed to them once the faces are
** filled and the interconnect given back, so that they make those windows while the soup is
** told (and take the tasks it lends between their shares).  Raises. */
void Replay(Help *h, SampleContext *own) {
  SampleContext *c = h->c;
  h->own = own;
  for (uint32_t w = 0; w < HELP_RING && w < WindowCount(h); w++)
    BufferRoom(h, w);
  FillUnmade(h);
  if (h->only)
    GiveBackUnread(c, 1);
  c->numbered = 1;
  for (uint32_t w = 0; w < HELP_RING && w < WindowCount(h); w++)
    ReadyBuffer(h, w);
  if (c->direct.reserve) {
    const TableauThreads helpers = {LendHelpers, h};
    c->direct.reserve(c->direct.data, PatchVertices(h), h->sums[h->polygonCount][1], &helpers);
  }
  MTLockLock(h->lock);
  h->told = 1;
  MTConditionVarSignalAll(h->changed);
  MTLockUnlock(h->lock);
  const uint32_t stride = c->vertexSize + 1;
  /* A soup that takes runs takes each part's vertices and triangles as one run each. */
  const int32_t runs = c->direct.vertex && c->direct.vertices && c->direct.polygons;
  int32_t window = -1; /* the window being sent */
  uint32_t i = 0;
  while (const WalkStep *step = NextTaken(h, &i)) {
    const uint32_t start = step->first;
    if (!step->count)
      continue;
    /* Windows are taken in order (a part is in one); the buffer of one done with goes to the
       window a ring on. */
    while (window < 0 || start >= WindowStart(h, (uint32_t)window + 1)) {
      if (window >= 0 && (uint32_t)window + HELP_RING < WindowCount(h))
        ReadyBuffer(h, (uint32_t)window + HELP_RING);
      AwaitWindow(h, (uint32_t)++window);
    }
    const uint32_t first = WindowStart(h, (uint32_t)window);
    const WindowBuffer *b = &h->buffers[window % HELP_RING];
    const int32_t *corners = b->corners + (size_t)(h->sums[start][1] - h->sums[first][1]) * 3;
    if (runs) {
      const uint32_t vertices = b->sent[start - first][0], triangles = b->sent[start - first][1];
      if (vertices) {
        c->direct.vertices(c->direct.data, b->sends + (h->sums[start][0] - h->sums[first][0]),
                           vertices);
        *c->direct.counter += vertices;
        c->running += vertices;
      }
      if (triangles)
        c->direct.polygons(c->direct.data, (const uint32_t *)corners, triangles);
      continue;
    }
    for (uint32_t k = start; k < start + step->count; k++) {
      const int32_t fresh = b->made[k - first], tris = b->tris[k - first];
      const float *made = b->out + (size_t)(h->sums[k][0] - h->sums[first][0]) * stride;
      NumberedSend(c, made, fresh, corners, tris);
      corners += (size_t)tris * 3;
    }
  }
}

/* Ends the replay's part in the run: waiting helpers leave. */
void ReplayEnded(Help *h) {
  MTLockLock(h->lock);
  h->replaying = 0;
  MTConditionVarSignalAll(h->changed);
  MTLockUnlock(h->lock);
}

/* The replay as a task of the helpers' run: the helpers are told to stop when it fails. */
void ReplayTask(Help *h, SampleContext *own) {
  if (CKPT_BEGIN()) {
    MTLockLock(h->lock);
    h->stop = 1;
    MTLockUnlock(h->lock);
    ReplayEnded(h);
    CkptPropagate();
    return;
  }
  MTLockLock(h->lock);
  h->replaying = h->replayed = 1;
  MTConditionVarSignalAll(h->changed);
  MTLockUnlock(h->lock);
  Replay(h, own);
  ReplayEnded(h);
  CkptEnd();
}

/* A task of the helpers' run: the replay on the sampling thread (its first task), on its own
** context; on a pool thread, once the replay has begun, a helper while a helper's context is
** free.  A pool thread waits for the replay to begin holding its one task, so the run has more
** tasks than the pool has threads (see SampleHelped) and the sampling thread takes one. */
void HelpTask(void *data, int32_t) {
  Help *h = (Help *)data;
  if (pthread_equal(pthread_self(), h->owner)) {
    if (!h->replayed)
      ReplayTask(h, &h->helpers[h->workers].c);
    return;
  }
  MTLockLock(h->lock);
  while (!h->replayed && !h->stop)
    MTConditionVarWaitAndUnlock(h->changed, h->lock);
  const int32_t stop = h->stop;
  MTLockUnlock(h->lock);
  const uint32_t seat = stop ? UINT32_MAX : __atomic_fetch_add(&h->seated, 1, __ATOMIC_RELAXED);
  if (seat < (uint32_t)h->workers)
    HelperRun(h, &h->helpers[seat].c);
}

int32_t SampleHelped(Help *h, int32_t level) {
  SampleContext *c = h->c;
  if (!h->helpable || h->polygonCount < HELP_FROM)
    return 0;
  h->only = OnlyBin(c) && !ReloadsDue(c->mesh);
  if (h->only)
    GiveBackUnread(c, 0);
  FACEPolygonsPrefill(c->mesh, h->polygons, h->polygonCount);
  if (FACEFillCheckBegin(c->mesh, &h->check)) {
    h->made = (uint8_t *)StdAlloc(h->polygonCount);
    h->checking = 1;
  }
  PlanShares(h);
  MakeHelpers(h, level);
  h->owner = pthread_self();
  /* The pool has fewer threads than the processors: one task more than those is the sampling
     thread's at least.  Without a pool the replay runs alone. */
  MTPoolRun(HelpTask, h, MTSysNumProcessors() + 1);
  if (!h->replayed) {
    h->replayed = 1;
    Replay(h, &h->helpers[h->workers].c);
  }
  return 1;
}

/* S_Sample's hold of the meta-data lock: let go while an unlocked walk sends. */
struct MetaHold {
  Mesh *mesh;
  int32_t locked;
  int32_t sending; /* an unlocked walk sends: the soup is told if a failure cuts it short */
  SampleContext *c;
};

void UnlockHeldArm(void *p) {
  MetaHold *h = (MetaHold *)p;
  if (h->locked)
    MeshMetaUnlock(h->mesh);
  h->locked = 0;
}

/* A failure while an unlocked walk sent: the soup told (it gives back what the part delivered
   and lets its claim go).  The lock is not taken again: the clean-ups armed before the send
   need nothing it guards (SampleUnlocked), and UnlockHeldArm finds it let go. */
void UnlockedFailedArm(void *p) {
  MetaHold *h = (MetaHold *)p;
  if (h->sending) {
    h->sending = 0;
    h->c->direct.unlocked(h->c->direct.data, 2);
  }
}

/* Whether every recorded polygon has the face caches its making reads (FACEFillCheck), checked
   a run at a time. */
int32_t RecordedMade(const Help *h, const FaceFillCheck *check) {
  uint8_t made[256];
  for (uint32_t k = 0; k < h->polygonCount; k += sizeof made) {
    const uint32_t n = h->polygonCount - k < sizeof made ? h->polygonCount - k : sizeof made;
    FACEFillCheck(check, h->polygons + k, n, made);
    if (memchr(made, 0, n))
      return 0;
  }
  return 1;
}

/* Whether a recorded walk's polygons may be sent without the lock as far as the context tells
** (SampleUnlocked, which also needs every recorded polygon a face). */
int32_t UnlockedDue(const SampleContext *c) {
  return c->direct.unlocked && !c->cageOff && !c->psubCageOff && !c->psubSaved &&
         ReloadsDue(c->mesh) &&
         (c->record->meshFlags.load(std::memory_order_relaxed) & MRRm_FACEKEPT);
}

/*
** Lets the meta-data lock go before the walk is recorded, when the soup
** takes the send without it (UnlockedDue, the soup's step 0) and the
** recorded faces can be checked without it (FACEFillCheckBegin, taken
** first): the walk, its record and the buffers' making then read no more
** than the unlocked send reads (the validated octree and polygons, the face
** counts, this sampling's own buffers), and a polygon of another type ends
** the count (CountRecorded).  Raises (the soup told).
*/
void DetachEarly(Help *h, SampleContext *c, MetaHold *hold) {
  if (!UnlockedDue(c) || !FACEFillCheckBegin(c->mesh, &h->check) ||
      !c->direct.unlocked(c->direct.data, 0))
    return;
  hold->c = c;
  hold->sending = 1;
  CkptArm1(0, UnlockedFailedArm, hold);
  MeshMetaUnlock(hold->mesh);
  hold->locked = 0;
  h->detached = 1;
}

/*
** Sends a recorded walk without the meta-data lock when the soup takes it
** so (a segment's reload under a cache limit, which holds the segment's
** own claim): its box tests again, each node asked for, the polygons of
** the nodes it takes made and sent in order on this thread, as the direct
** walk sends them.  Only when every value a polygon reads is a cache that
** stays for the render: faces alone (Helpable, RecordPolygons), no cage or
** level changed on the meshes (RestoreMeshesArm changes nothing), and the
** face data kept (ReloadsDue: no discard runs, and caches only grow).  A
** sampling that let the lock go before its walk (DetachEarly) checks the
** recorded polygons' caches (FACEFillCheck, as the helpers check them:
** once made they stay) and reads them as the helpers read them; a polygon
** other than a face, or one whose caches are not all made, sends nothing:
** the soup is told the sampling needs the lock after all (step 3) and
** samples again holding it.  Else (the faces cannot be checked so: a
** normal map, fast meta-data) the caches are filled under the lock first.
** 1 when sent so (or handed back so), 0 when the caller walks under the
** lock.  Raises (the soup told).
**
** Once sent the lock stays let go (hold->locked 0): S_Sample's clean-ups
** armed before the send, on its end or on a raise, then run without it, as
** each touches only what this sampling made, which no other thread reaches,
** and the heap: the vertex table and polygon scratch (FreeVerticesArm); the
** recorded walk (FreeRecordArm: no helper was started, so no work queue,
** window lock or helper buffers are there); the bin context
** (ResetContextArm: this thread's own, and the channel tracker it marks is
** the main thread's alone); the vertex buffers, their type states and
** attribute buffers (DestroyBufArm, EndBuffersArm: each type's state is a
** record of its own, made from the mesh under the lock but reading nothing
** of it when freed); the meshes' cages and levels (RestoreMeshesArm puts
** back nothing: none was changed); the context (FreeScratchArm).  No end,
** blend or reference mesh is read (Helpable), so no mesh is destroyed.
*/
int32_t SampleUnlocked(Help *h, MetaHold *hold) {
  SampleContext *c = h->c;
  if (h->detached) {
    if (!h->helpable || !RecordedMade(h, &h->check)) {
      hold->sending = 0;
      c->direct.unlocked(c->direct.data, 3);
      return 1;
    }
  } else {
    if (!h->helpable || !UnlockedDue(c))
      return 0;
    FACEPolygonsValidateEach(c->mesh, h->polygons, h->polygonCount);
    if (!c->direct.unlocked(c->direct.data, 0))
      return 0;
    hold->c = c;
    hold->sending = 1;
    CkptArm1(0, UnlockedFailedArm, hold);
    MeshMetaUnlock(hold->mesh);
    hold->locked = 0;
  }
  uint32_t i = 0;
  while (const WalkStep *step = NextTaken(h, &i))
    for (uint32_t k = step->first; k < step->first + step->count; k++)
      SurfacePolygonEmit(c, h->polygons[k]);
  c->direct.unlocked(c->direct.data, 1);
  hold->sending = 0;
  return 1;
}

void FreeRecordArm(void *p) {
  FreeHelpArm(p);
  FreeHeap(p, sizeof(Help));
}

/*
** A bin of the record's own mesh sampled: once all its surface and fur bins
** are, the mesh's face data and what it was made from are given back, once
** per record, when the record's preparation made them (data that was there
** before has other readers).  Only sampling reads them in a render: a
** reload under a cache limit would make them anew, so S_Sample keeps them
** when the cache is too small for the mesh (ReloadsDue).
*/
int32_t DiscardDue(SurfaceBinRecord *b) {
  MeshRenderRecord *r = b->record;
  if (b->mesh || b->mode > 1)
    return 0;
  b->binState.fetch_or(SBR_SAMPLED, std::memory_order_relaxed);
  for (uint32_t i = 0; i < r->bins.count; i++) {
    const SurfaceBinRecord *o = (const SurfaceBinRecord *)r->bins.elements[i];
    if (!o->mesh && o->mode <= 1 && !(o->binState.load(std::memory_order_relaxed) & SBR_SAMPLED))
      return 0;
  }
  return !(r->meshFlags.fetch_or(MRRm_FACEKEPT, std::memory_order_relaxed) & MRRm_FACEKEPT);
}

/* The discard, after the sampling's buffers went: the data taken from the mesh under the lock
   again, then freed after letting go of it (deferred, the render's workers that wait for the
   lock meanwhile, to claim their first geometry, need not wait for the free). */
KxResult DiscardSampled(MeshRenderRecord *r) {
  FACETaken taken;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = MeshRenderRecordMesh(r);
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockArm, mesh);
  FACEMetaTake(mesh, &taken);
  CkptEnd();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  FACEMetaFreeTaken(&taken);
  CkptEnd();
  return 0;
}
void DiscardSampledAction(void *r) { DiscardSampled((MeshRenderRecord *)r); }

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
  MetaHold hold = {mesh, 1, 0, NULL};
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockHeldArm, &hold);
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
  TableauSoupGetDirect(soup, &c->direct);
  c->mesh = mesh;
  c->ref = ref;
  c->uvOffset = -1;
  c->noRefPos = 1;
  const uint8_t state = r->stateFlags.load(std::memory_order_relaxed);
  c->motion = (state & MRR_MOTION) != 0;
  c->adaptive = !(state & MRR_DRAFT) && b->mode != 1;
  c->partMost = PartMost(b);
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
  if (c->psubSaved)
    c->partMost = 0; /* multiresolution polygons are many triangles each: a part per node */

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

  /* The sizing pass; a large bin's records its walk for helpers. */
  Help *help = NULL;
  const int32_t workers = b->meshBin ? MeshWalkWorkers() : 1;
  if (workers > 1 && Helpable(c)) {
    MeshBinSetContext(r->item);
    CkptArm0(1, ResetContextArm);
    MeshOT *tree = MeshOTValidateItem(ref, r->item);
    if (tree) {
      help = (Help *)StdAlloc(sizeof(Help));
      memset((void *)help, 0, sizeof *help);
      CkptArm1(1, FreeRecordArm, help);
      DetachEarly(help, c, &hold);
      RecordWalk(help, c, tree, workers);
    }
  } else if (c->partMost) {
    /* Sized over the parts pass C sends: a part's polygons are not box-tested one node apart. */
    MeshBinSetContext(r->item);
    CkptArm0(1, ResetContextArm);
    if (MeshOT *tree = MeshOTValidateItem(ref, r->item))
      MeshOTEnumerateMBinParts(tree, 14, b->meshBin, c->partMost, SoupBox, AnyPart, SizeVisit, c);
  } else {
    IMesh_WalkBin(b, ref, SoupBox, SizeVisit, c);
  }
  if (c->maxPrims > 0 && c->maxVerts > 0) {
    CkptArm1(1, FreeVerticesArm, c);
    c->map = (uint32_t *)StdAlloc((size_t)c->maxVerts * sizeof(uint32_t));
    c->mapRoom = (uint32_t)c->maxVerts;
    c->slots = (uint32_t *)StdAlloc(64 * sizeof(uint32_t));
    memset(c->slots, 0, 64 * sizeof(uint32_t));
    c->slotCount = 64;
    c->scratch = (float *)StdAlloc((size_t)c->maxVerts * (c->vertexSize + 1) * sizeof(float));
    c->corners = (int32_t *)StdAlloc((size_t)c->maxPrims * 3 * sizeof(int32_t));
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
    TakeValues(c);
    if (b->meshBin) {
      MeshBinSetContext(r->item);
      CkptArm0(1, ResetContextArm);
      if (!(help && (SampleUnlocked(help, &hold) || SampleHelped(help, level))))
        if (MeshOT *tree = MeshOTValidateItem(ref, r->item))
          MeshOTEnumerateMBinParts(tree, 14, b->meshBin, c->partMost, SoupBox, SoupSegment,
                                   SurfacePolygonEmit, c);
    } else if (SoupSegment(c, 1)) {
      IMesh_WalkBin(b, ref, NULL, SurfacePolygonEmit, c);
    }
  }
  if (hold.sending) {
    /* Let go before a walk that found nothing to send. */
    hold.sending = 0;
    c->direct.unlocked(c->direct.data, 1);
  }
  CkptEnd();
  if (!DiscardDue(b) || ReloadsDue(mesh))
    return 0;
  /* Where the caller hands the sampled surface to the threads waiting for it first, the
     discard follows that (one that fails there keeps the data, as one here would). */
  return TableauDefer(DiscardSampledAction, r) ? 0 : DiscardSampled(r);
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
  TableauShiftParticleId(sample, BinOf(self)->record->particleValue);
  return 0;
}
/* The record's value that I_InitParticleSample adds: the record outlives its bins' objects. */
const double *InstanceIdShift(XObject self) { return &BinOf(self)->record->particleValue; }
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

/* IMesh_SetFaceDataKept: see imeshint.h. */
int32_t IMesh_SetFaceDataKept(int32_t on) { return gFaceDataKept.exchange(on ? 1 : 0); }

/* IMesh_NoVertexDescription, IMesh_NoCopyVertex: see imeshint.h. */
KxResult IMesh_NoVertexDescription(XObject, XObject *) { return KXe_NOTIMPL; }
KxResult IMesh_NoCopyVertex(XObject, float *) { return KXe_NOTIMPL; }

/* IMesh_DefineSurfaceObjects: "imesh.surface" with its two interfaces.  Raises. */
void IMesh_DefineSurfaceObjects(void) {
  XCOMDefineObject("imesh.surface", SurfaceRef);
  XCOMAddInterface("imesh.surface", gIMesh.surfaceIID, gSurfaceMethods);
  XCOMAddInterface("imesh.surface", gIMesh.instanceIID, gInstanceMethods);
  TableauSetIdShift((XCOMMethod)I_InitParticleSample, InstanceIdShift);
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
