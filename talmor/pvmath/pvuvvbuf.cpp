/*
** UV-space buffers: the UVs of a UV map's surface polygons copied into
** plain arrays (outline vertices, fill vertices, fill triangles) with each
** polygon's range in them and its UV box, and the side of the UV symmetry
** axis a polygon lies on.  A snapshot: it does not follow later edits.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kPolyKey = MESH_CODE('P', 'O', 'L', 'Y');

/* Streams: 0 wire UVs, 1 fill UVs (both per vertex), 2 triangles (per primitive). */
struct Build {
  UVPolyVBuf *buf;
  PolyVBuf *vbuf;
  PolyVBufAttr attr[3];
  int32_t stream[3]; /* attribute index of each stream, -1 when absent */
  int32_t count;
  int32_t seen[3];
  float *cursor[2];
  uint32_t *triCursor;
};

int32_t Surface(const Polygon *p) {
  return p->type && (p->type->flags & POLYTYPE_SURFACE) && p->vertexCount > 2;
}

int32_t StreamCount(const Build *b, int32_t s) {
  const PolyVBufAttr &a = b->attr[b->stream[s]];
  return s == 2 ? a.primCursor : a.vertexCursor;
}

/* The counting pass: each polygon's share of every stream in its slot (made when it has one). */
int32_t UVPolyVBufCountVisit(Polygon *p, void *data, void *) {
  Build *b = (Build *)data;
  if (!Surface(p))
    return 0;
  PolyVBufCountPoly(p, b->vbuf);
  uint32_t share[3] = {0, 0, 0};
  int32_t any = 0;
  for (int32_t s = 0; s < 3; s++)
    if (b->stream[s] >= 0) {
      int32_t now = StreamCount(b, s);
      if (now > b->seen[s])
        share[s] = (uint32_t)(now - b->seen[s]), any = 1;
      b->seen[s] = now;
    }
  if (any) {
    UVPolyVBufSlot *slot = (UVPolyVBufSlot *)XtraGetAlloc(b->buf->slot, p);
    slot->wireCount = share[0], slot->fillCount = share[1], slot->triCount = share[2];
  }
  return 0;
}

int32_t UVPolyVBufGenVisit(Polygon *p, void *data, void *) {
  Build *b = (Build *)data;
  if (Surface(p) && XtraOptGetDB(b->buf->slot, p))
    PolyVBufGenPoly(p, b->vbuf);
  return 0;
}

/* The placing pass: each slot's pointers at running cursors, its UV box from its wire (else fill) UVs. */
int32_t UVPolyVBufPlaceVisit(Polygon *p, void *data, void *) {
  Build *b = (Build *)data;
  UVPolyVBufSlot *slot = (UVPolyVBufSlot *)XtraOptGetDB(b->buf->slot, p);
  if (!slot)
    return 0;
  if (b->cursor[0])
    slot->wire = b->cursor[0], b->cursor[0] += 2 * slot->wireCount;
  if (b->cursor[1])
    slot->fill = b->cursor[1], b->cursor[1] += 2 * slot->fillCount;
  if (b->triCursor)
    slot->triangles = b->triCursor, b->triCursor += 3 * slot->triCount;
  const float *uv = b->buf->wire ? slot->wire : slot->fill;
  uint32_t n = b->buf->wire ? slot->wireCount : slot->fillCount;
  for (uint32_t i = 0; uv && i < n; i++)
    for (int a = 0; a < 2; a++) {
      if (!i || uv[2 * i + a] < slot->min[a])
        slot->min[a] = uv[2 * i + a];
      if (!i || uv[2 * i + a] > slot->max[a])
        slot->max[a] = uv[2 * i + a];
    }
  return 0;
}

void BuildFree(void *data) {
  Build *b = (Build *)data;
  if (b->vbuf)
    PolyVBufDestroy(b->vbuf);
  b->vbuf = NULL;
  for (int32_t i = 0; i < b->count; i++)
    if (b->attr[i].buffer) {
      AVBUpdateEnd(b->attr[i].buffer);
      AVBDestroy(b->attr[i].buffer);
      b->attr[i].buffer = NULL;
    }
}

void *CopyOut(AVB buffer, uint32_t count, size_t size) {
  if (!buffer || !count)
    return NULL;
  void *to = StdAlloc(count * size);
  memcpy(to, AVBGrab(buffer, 0, count), count * size);
  AVBDrop(buffer);
  return to;
}

void FreeArrays(UVPolyVBuf *buf) {
  if (buf->wire)
    FreeHeap(buf->wire, (size_t)buf->wireCount * 2 * sizeof(float));
  if (buf->fill)
    FreeHeap(buf->fill, (size_t)buf->fillCount * 2 * sizeof(float));
  if (buf->triangles)
    FreeHeap(buf->triangles, (size_t)buf->triCount * 3 * sizeof(uint32_t));
  buf->wire = buf->fill = NULL;
  buf->triangles = NULL;
}

void DestroyArm(void *buf) { UVPolyVBufDestroy((UVPolyVBuf *)buf); }

UVPolyVBufSlot *SlotOf(UVPolyVBuf *buf, Polygon *polygon) {
  return buf && polygon ? (UVPolyVBufSlot *)XtraOptGetDB(buf->slot, polygon) : NULL;
}

}  // namespace

extern "C" {

/*
** UVPolyVBufCreate: takes (UV map, mark mode, flags: bit 0 outline UVs,
** bit 1 fill UVs and triangles); the UVs of the surface polygons of three
** points or more that the mark mode selects, or null for a null map or a
** failure (nothing is then left allocated).  Arms nothing in the caller's
** frame.
*/
UVPolyVBuf *UVPolyVBufCreate(VMap *map, uint32_t markMode, uint32_t flags) {
  UVPolyVBuf *volatile made = NULL;
  Build b;
  memset(&b, 0, sizeof b);
  if (!map || !VMapMesh(map))
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  CkptArm1(1, BuildFree, &b);
  UVPolyVBuf *buf = (UVPolyVBuf *)StdAlloc(sizeof(UVPolyVBuf));
  memset(buf, 0, sizeof *buf);
  made = buf;
  CkptArm1(0, DestroyArm, buf);
  buf->map = map;
  buf->mesh = VMapMesh(map);
  buf->slot = XtraAlloc((int32_t)kPolyKey, MeshInstRoot(buf->mesh), (int32_t)sizeof(UVPolyVBufSlot), NULL, NULL);
  b.buf = buf;
  b.stream[0] = b.stream[1] = b.stream[2] = -1;
  if (flags & 1) {
    b.stream[0] = b.count;
    b.attr[b.count++] = {POLYVB_WIRE, POLYVB_VMAP, map, NULL, NULL, NULL, 0, 0, 0};
  }
  if (flags & 2) {
    b.stream[1] = b.count;
    b.attr[b.count++] = {POLYVB_FILL, POLYVB_VMAP, map, NULL, NULL, NULL, 0, 0, 0};
    b.stream[2] = b.count;
    b.attr[b.count++] = {POLYVB_FILL, POLYVB_TRIANGLES, NULL, NULL, NULL, NULL, 0, 0, 0};
  }
  if (b.count) {
    b.vbuf = PolyVBufCreate(buf->mesh, b.attr, b.count);
    PolyVBufResetCount(b.vbuf);
    MeshEnumeratePols(buf->mesh, markMode, NULL, UVPolyVBufCountVisit, &b, NULL, NULL);
    PolyVBufAllocate(b.vbuf, 0);
    PolyVBufResetCount(b.vbuf);
    for (int32_t i = 0; i < b.count; i++)
      if (b.attr[i].buffer)
        AVBUpdateBegin(b.attr[i].buffer, 0);
    MeshEnumeratePols(buf->mesh, markMode, NULL, UVPolyVBufGenVisit, &b, NULL, NULL);
    if (b.stream[0] >= 0) {
      buf->wireCount = b.attr[b.stream[0]].vertexCursor;
      buf->wire = (float *)CopyOut(b.attr[b.stream[0]].buffer, (uint32_t)buf->wireCount, 2 * sizeof(float));
    }
    if (b.stream[1] >= 0) {
      buf->fillCount = b.attr[b.stream[1]].vertexCursor;
      buf->fill = (float *)CopyOut(b.attr[b.stream[1]].buffer, (uint32_t)buf->fillCount, 2 * sizeof(float));
      buf->triCount = b.attr[b.stream[2]].primCursor;
      buf->triangles =
          (uint32_t *)CopyOut(b.attr[b.stream[2]].buffer, (uint32_t)buf->triCount, 3 * sizeof(uint32_t));
    }
    b.cursor[0] = buf->wire, b.cursor[1] = buf->fill, b.triCursor = buf->triangles;
    if (buf->wire || buf->fill || buf->triangles)
      MeshEnumeratePols(buf->mesh, markMode, NULL, UVPolyVBufPlaceVisit, &b, NULL, NULL);
  }
  CkptEnd();
  return made;
}

/* UVPolyVBufDestroy: takes a buffer (null does nothing); its arrays, slot and record freed. */
void UVPolyVBufDestroy(UVPolyVBuf *buf) {
  if (!buf)
    return;
  FreeArrays(buf);
  XtraFree(buf->slot);
  FreeHeap(buf, sizeof *buf);
}

/* The polygon's outline UVs, fill UVs or triangles with their count; null (count untouched) without a slot. */
const float *UVPolyVBufGetPolyWire(UVPolyVBuf *buf, Polygon *polygon, uint32_t *count) {
  UVPolyVBufSlot *s = SlotOf(buf, polygon);
  if (!s)
    return NULL;
  if (count)
    *count = s->wireCount;
  return s->wire;
}
const float *UVPolyVBufGetPolyFill(UVPolyVBuf *buf, Polygon *polygon, uint32_t *count) {
  UVPolyVBufSlot *s = SlotOf(buf, polygon);
  if (!s)
    return NULL;
  if (count)
    *count = s->fillCount;
  return s->fill;
}
const uint32_t *UVPolyVBufGetPolyIndex(UVPolyVBuf *buf, Polygon *polygon, uint32_t *count) {
  UVPolyVBufSlot *s = SlotOf(buf, polygon);
  if (!s)
    return NULL;
  if (count)
    *count = s->triCount;
  return s->triangles;
}

/* The whole arrays with their counts (vertices, vertices, triangles); null for a null buffer. */
const float *UVPolyVBufGetAllWire(UVPolyVBuf *buf, uint32_t *count) {
  if (count)
    *count = buf ? (uint32_t)buf->wireCount : 0;
  return buf ? buf->wire : NULL;
}
const float *UVPolyVBufGetAllFill(UVPolyVBuf *buf, uint32_t *count) {
  if (count)
    *count = buf ? (uint32_t)buf->fillCount : 0;
  return buf ? buf->fill : NULL;
}
const uint32_t *UVPolyVBufGetAllIndex(UVPolyVBuf *buf, uint32_t *count) {
  if (count)
    *count = buf ? (uint32_t)buf->triCount : 0;
  return buf ? buf->triangles : NULL;
}

/* UVPolyVBufGetMinMax: the polygon's UV box; 1 when it has outline or fill UVs, else 0 (untouched without a slot). */
int32_t UVPolyVBufGetMinMax(UVPolyVBuf *buf, Polygon *polygon, float *minimum, float *maximum) {
  UVPolyVBufSlot *s = SlotOf(buf, polygon);
  if (!s)
    return 0;
  if (minimum)
    minimum[0] = s->min[0], minimum[1] = s->min[1];
  if (maximum)
    maximum[0] = s->max[0], maximum[1] = s->max[1];
  return s->wireCount || s->fillCount;
}

/*
** UVPolyVBufSymTestSide: takes (buffer, polygon); 1 when the polygon's UV
** box lies on the positive side of the UV symmetry axis or on it, -1 on
** the negative side, 0 for a polygon across it (by its outline UVs), with
** UV symmetry off or without a slot.
*/
int32_t UVPolyVBufSymTestSide(UVPolyVBuf *buf, Polygon *polygon) {
  UVPolyVBufSlot *s = SlotOf(buf, polygon);
  if (!UVSymActive() || !s)
    return 0;
  static const Vector kAxes[3] = {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  int32_t axis = 0;
  float offset = 0;
  PVUVSymAxis(&axis, &offset);
  const Vector *n = &kAxes[axis >= 0 && axis < 3 ? axis : 0];
  Vector lo = {s->min[0], s->min[1], 0}, hi = {s->max[0], s->max[1], 0}, mirror;
  int s1 = AxisSymmetryPos(n, offset, &lo, &mirror), s2 = AxisSymmetryPos(n, offset, &hi, &mirror);
  if (s1 >= 0 && s2 >= 0)
    return 1;
  int side = s1 >= 0 ? s1 : s2;
  if (side <= 0)
    return -1;
  int reference = 0;
  for (uint32_t i = 0; s->wire && i < s->wireCount; i++) {
    Vector p = {s->wire[2 * i], s->wire[2 * i + 1], 0};
    int at = AxisSymmetryPos(n, offset, &p, &mirror);
    if (!at)
      continue;
    if (!reference)
      reference = at;
    else if (at != reference)
      return 0;
  }
  return reference;
}

}  // extern "C"
