/*
** Single-polygon tessellation records: buffers sized once for the largest
** polygon of a mesh, into which one polygon at a time is tessellated by
** its own type, and handed out as runs of those buffers.
**
** Not yet complete: positions come from the record's own buffers; the
** displaced positions of the viewport buffers come with the bins' buffers.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"

struct MeshPolyInfo {
  Mesh *mesh;
  VMap *map;
  PolyVBuf *buf;
  PolyVBufAttr attr[4];
  int32_t attrCount;
  uint32_t flags;
  uint32_t maxPrims, maxVerts, totalPrims;
  AVB viewportPositions;
  MeshOT *octree;
  double maxDisp;
};

namespace {

/* Sizing: the largest tessellation of a surface polygon of three points or more. */
int32_t CountPolygon(Polygon *p, void *data, void *) {
  MeshPolyInfo *info = (MeshPolyInfo *)data;
  if (!p->type || !(p->type->flags & 0x1) || p->vertexCount < 3)
    return 0;
  PolyVBufResetCount(info->buf);
  PolyVBufCountPoly(p, info->buf);
  uint32_t prims = (uint32_t)info->attr[0].primCursor, verts = (uint32_t)info->attr[0].vertexCursor;
  if (prims > info->maxPrims)
    info->maxPrims = prims;
  if (verts > info->maxVerts)
    info->maxVerts = verts;
  info->totalPrims += prims;
  return 0;
}

void ReleaseArm(void *p) { MeshPolyInfoDestroy((MeshPolyInfo *)p); }

}  // namespace

/*
** MeshPolyInfoCreate: takes (mesh, map or null, flags); the record with
** its buffers open for update, or null when a failure was caught (what was
** made is released).
*/
MeshPolyInfo *MeshPolyInfoCreate(Mesh *mesh, VMap *map, uint32_t flags) {
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  MeshPolyInfo *info = (MeshPolyInfo *)PVAlloc(1, sizeof(MeshPolyInfo));
  memset(info, 0, sizeof *info);
  CkptArm1(0, ReleaseArm, info);
  info->mesh = mesh;
  info->map = map;
  info->flags = flags;
  info->octree = MeshOTValidateItem(mesh, IMeshGetItem(mesh, NULL));
  info->maxDisp = MeshVBGetMaxDisp(info->octree);
  const uint32_t kinds[4] = {POLYVB_TRIANGLES, POLYVB_POSITION, POLYVB_NORMAL, POLYVB_VMAP};
  info->attrCount = (flags & 8) && map ? 4 : 3;
  for (int32_t i = 0; i < info->attrCount; i++) {
    info->attr[i].mode = POLYVB_FILL;
    info->attr[i].kind = kinds[i];
  }
  if (info->attrCount == 4)
    info->attr[3].vmap = map;
  info->buf = PolyVBufCreate(mesh, info->attr, info->attrCount);
  MeshEnumeratePols(mesh, 0, NULL, CountPolygon, info, NULL, NULL);
  PolyVBufSetCount(info->buf, (int32_t)info->maxPrims, (int32_t)info->maxVerts);
  PolyVBufAllocate(info->buf, AVB_CLASS_HYBRID);
  for (int32_t i = 0; i < info->attrCount; i++)
    if (info->attr[i].buffer)
      AVBUpdateBegin(info->attr[i].buffer, 0);
  CkptEnd();
  return info;
}

MeshPolyInfo *MeshPolyInfoCreatePrivate(Mesh *mesh, VMap *map) {
  return MeshPolyInfoCreate(mesh, map, 13);
}

/* MeshPolyInfoDestroy: takes a record (null does nothing); its buffers ended and destroyed. */
void MeshPolyInfoDestroy(MeshPolyInfo *info) {
  if (!info)
    return;
  if (info->buf)
    PolyVBufDestroy(info->buf);
  for (int32_t i = 0; i < info->attrCount; i++)
    if (info->attr[i].buffer) {
      AVBUpdateEnd(info->attr[i].buffer);
      AVBDestroy(info->attr[i].buffer);
    }
  PVFree(info, 1, sizeof(MeshPolyInfo));
}

/*
** MeshPolyInfoGetData: takes (record, polygon, data); the polygon's runs
** as the record's flags ask, or null when a failure was caught (data then
** holds nothing to free).
*/
MeshPolyInfoData *MeshPolyInfoGetData(MeshPolyInfo *info, Polygon *polygon,
                                      MeshPolyInfoData *data) {
  if (!info || !polygon || !data)
    return NULL;
  memset(data, 0, sizeof *data);
  if (CKPT_BEGIN()) {
    memset(data, 0, sizeof *data);
    return NULL;
  }
  PolyVBufResetCount(info->buf);
  PolyVBufGenPoly(polygon, info->buf);
  data->primCount = (uint32_t)info->attr[0].primCursor;
  data->vertexCount = (uint32_t)info->attr[0].vertexCursor;
  if ((info->flags & 4) && info->attr[0].buffer)
    data->indices = (uint32_t *)AVBGrab(info->attr[0].buffer, 0, data->primCount);
  if ((info->flags & 1) && info->attr[1].buffer)
    data->positions =
        (float *)AVBGrab(info->attr[1].buffer, 0, (uint32_t)info->attr[1].vertexCursor);
  if ((info->flags & 2) && info->attr[2].buffer)
    data->normals =
        (float *)AVBGrab(info->attr[2].buffer, 0, (uint32_t)info->attr[2].vertexCursor);
  if ((info->flags & 8) && info->attrCount == 4 && info->attr[3].buffer)
    data->values = (float *)AVBGrab(info->attr[3].buffer, 0, (uint32_t)info->attr[3].vertexCursor);
  CkptEnd();
  return data;
}

/* MeshPolyInfoFreeData: takes (record, data); drops every run handed out and clears it. */
void MeshPolyInfoFreeData(MeshPolyInfo *info, MeshPolyInfoData *data) {
  if (!info || !data)
    return;
  void **runs[4] = {(void **)&data->indices, (void **)&data->positions, (void **)&data->normals,
                    (void **)&data->values};
  for (int32_t i = 0; i < 4; i++)
    if (*runs[i]) {
      AVBDrop(info->attr[i].buffer);
      *runs[i] = NULL;
    }
}

/* ---- One polygon of the viewport buffers ------------------------------------------------
** The tessellation of one polygon as its bin's buffers hold it: positions
** and normals read at the polygon's first vertex, triangles and map values
** from a fresh write of the polygon into a scratch buffer (numbering the
** polygon's own vertices from 0), and normalised UV derivatives.  One set
** of scratch arrays for the process: main thread, one call at a time. */

namespace {

struct PolyVrtsScratch {
  PolyVBuf *buf;
  PolyVBufAttr attr[2]; /* {fill, triangles}, {fill, map values} */
  Mesh *mesh;
  VMap *map;
  uint32_t primCapacity, vertexCapacity;
  int32_t fresh;
  float *positions, *normals, *values;
  uint32_t *indices;
  uint32_t capacity; /* floats of each of the four arrays */
  float *derivatives;
  uint32_t derivCapacity;
} gVrts;

void Grow(void **array, uint32_t *capacity, uint32_t need, size_t unit) {
  if (need <= *capacity)
    return;
  if (*array)
    PVFree(*array, *capacity, unit);
  *array = NULL;
  *capacity = 0;
  *array = PVAlloc(need, unit);
  *capacity = need;
}

void GrowFour(uint32_t need) {
  if (need <= gVrts.capacity)
    return;
  void *arrays[4] = {gVrts.positions, gVrts.normals, gVrts.values, gVrts.indices};
  for (int i = 0; i < 4; i++)
    if (arrays[i])
      PVFree(arrays[i], gVrts.capacity, sizeof(float));
  gVrts.positions = gVrts.normals = gVrts.values = NULL;
  gVrts.indices = NULL;
  gVrts.capacity = 0;
  gVrts.positions = (float *)PVAlloc(need, sizeof(float));
  gVrts.normals = (float *)PVAlloc(need, sizeof(float));
  gVrts.values = (float *)PVAlloc(need, sizeof(float));
  gVrts.indices = (uint32_t *)PVAlloc(need, sizeof(uint32_t));
  gVrts.capacity = need;
}

/* Copies count elements of dim floats from a buffer at first (a read-only update). */
void ReadRun(AVB buffer, uint32_t first, uint32_t count, uint32_t dim, void *out) {
  AVBUpdateBegin(buffer, AVB_MODE_READ);
  const void *run = AVBGrab(buffer, first, count);
  memcpy(out, run, (size_t)count * dim * sizeof(float));
  AVBDrop(buffer);
  AVBUpdateEnd(buffer);
}

void DestroyBufferAt(AVB *b) {
  if (*b)
    AVBDestroy(*b);
  *b = NULL;
}

struct DerivTemp {
  PolyVBuf *buf;
  PolyVBufAttr attr;
};

void DerivTempArm(void *data) {
  DerivTemp *t = (DerivTemp *)data;
  if (t->buf)
    PolyVBufDestroy(t->buf);
  DestroyBufferAt(&t->attr.buffer);
}

}  // namespace

/* Drops the scratch buffer of the per-polygon queries (its attribute buffers stay). */
void PVPolyVrtsDrop(void) {
  if (gVrts.buf)
    PolyVBufDestroy(gVrts.buf);
  gVrts.buf = NULL;
  gVrts.mesh = NULL;
  gVrts.map = NULL;
}

/* Frees every scratch of the per-polygon queries (the unit's stop). */
void PVPolyVrtsFree(void) {
  PVPolyVrtsDrop();
  for (PolyVBufAttr &a : gVrts.attr)
    DestroyBufferAt(&a.buffer);
  void *arrays[4] = {gVrts.positions, gVrts.normals, gVrts.values, gVrts.indices};
  for (int i = 0; i < 4; i++)
    if (arrays[i])
      PVFree(arrays[i], gVrts.capacity, sizeof(float));
  if (gVrts.derivatives)
    PVFree(gVrts.derivatives, gVrts.derivCapacity, sizeof(float));
  memset(&gVrts, 0, sizeof gVrts);
}

/*
** MeshVBGetPolyVrts: takes (polygon, mesh, normals out or null, triangle
** indices out or null, map or null, map values out or null, derivatives
** out or null, primitive count out, vertex count out or null); the
** polygon's vertex positions (3 floats a vertex) as its bin's buffers hold
** them, in process-wide arrays valid until the next call, or null (with a
** primitive count of 0) when the polygon adds no vertices or its bin has
** no buffer, or a failure was caught.  Indices (3 per triangle) number the
** polygon's own vertices; map values come with the indices; derivatives
** (dP/du then dP/dv, each normalised) only for a two-dimensional map.
** Main thread only.
*/
float *MeshVBGetPolyVrts(Polygon *polygon, Mesh *mesh, float **outNormals, uint32_t **outIndices,
                         VMap *map, float **outMapValues, float **outDerivatives,
                         uint32_t *outPrimitiveCount, uint32_t *outVertexCount) {
  if (outPrimitiveCount)
    *outPrimitiveCount = 0;
  if (!polygon || !mesh)
    return NULL;
#ifndef NDEBUG
  if (!MTSysMainThread())
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, "MeshVBGetPolyVrts",
              "off the main thread");
#endif
  if (CKPT_BEGIN()) {
    if (outPrimitiveCount)
      *outPrimitiveCount = 0;
    return NULL;
  }
  MeshOT *ot = MeshVBValidateItem(mesh, IMeshGetItem(mesh, NULL));
  if (!gVrts.buf || gVrts.mesh != mesh || gVrts.map != map) {
    PVPolyVrtsDrop();
    gVrts.attr[0].mode = gVrts.attr[1].mode = POLYVB_FILL;
    gVrts.attr[0].kind = POLYVB_TRIANGLES;
    gVrts.attr[1].kind = POLYVB_VMAP;
    gVrts.attr[1].vmap = map;
    gVrts.buf = PolyVBufCreate(mesh, gVrts.attr, map ? 2 : 1);
    gVrts.mesh = mesh;
    gVrts.map = map;
    gVrts.fresh = 1;
  }
  uint32_t d = map ? (uint32_t)VMapDimension(map) : 0;
  PolyVBufResetCount(gVrts.buf);
  PolyVBufCountPoly(polygon, gVrts.buf);
  uint32_t V = (uint32_t)gVrts.attr[0].vertexCursor, P = (uint32_t)gVrts.attr[0].primCursor;
  if (outVertexCount)
    *outVertexCount = V;
  uint32_t first = 0, firstPrim = 0;
  AVB pos = V && ot ? MeshVBGetPolyAVB(polygon, ot, &first, NULL, &firstPrim) : NULL;
  if (!pos) {
    CkptEnd();
    return NULL;
  }
  uint32_t need = 3 * (V > P ? V : P);
  if (need < V * d)
    need = V * d;
  GrowFour(need);
  if (outMapValues)
    *outMapValues = gVrts.values;
  ReadRun(pos, first, V, 3, gVrts.positions);
  if (outPrimitiveCount)
    *outPrimitiveCount = P;
  if (outNormals) {
    OTPolyEntry *pe = (OTPolyEntry *)XtraGetAlloc(ot->polyXtra, polygon);
    BinAVBSet *set = BinAVBSetOf(pe->entry);
    AVB nb = NULL;
    for (int32_t i = 0; i < set->layoutCount && !nb; i++)
      if (set->layout[i].mode == POLYVB_FILL && set->layout[i].kind == POLYVB_NORMAL)
        nb = set->layout[i].buffer;
    if (nb)
      ReadRun(nb, first, V, 3, gVrts.normals);
    *outNormals = nb ? gVrts.normals : NULL;
  }
  if (outIndices) {
    PolyVBufAttr *t = &gVrts.attr[0], *m = &gVrts.attr[1];
    if (!t->buffer || (map && !m->buffer) || gVrts.primCapacity < P || gVrts.vertexCapacity < V ||
        gVrts.fresh) {
      DestroyBufferAt(&t->buffer);
      DestroyBufferAt(&m->buffer);
      PolyVBufAllocate(gVrts.buf, AVB_CLASS_HYBRID);
      gVrts.primCapacity = P;
      gVrts.vertexCapacity = V;
      gVrts.fresh = 0;
    }
    PolyVBufResetCount(gVrts.buf);
    AVBUpdateBegin(t->buffer, 0);
    if (map)
      AVBUpdateBegin(m->buffer, 0);
    PolyVBufGenPoly(polygon, gVrts.buf);
    if (map)
      AVBUpdateEnd(m->buffer);
    memcpy(gVrts.indices, AVBGrab(t->buffer, 0, P), (size_t)P * 3 * sizeof(uint32_t));
    AVBDrop(t->buffer);
    AVBUpdateEnd(t->buffer);
    *outIndices = gVrts.indices;
    if (outMapValues && map && d)
      ReadRun(m->buffer, 0, (uint32_t)m->vertexCursor, d, gVrts.values);
  }
  if (outDerivatives && map && d == 2) {
    Grow((void **)&gVrts.derivatives, &gVrts.derivCapacity, 6 * V, sizeof(float));
    UVDerivVBufData cb = {map, MeshUVDerivValidate(mesh)};
    DerivTemp tmp;
    memset(&tmp, 0, sizeof tmp);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    CkptArm1(1, DerivTempArm, &tmp);
    tmp.attr.mode = POLYVB_FILL;
    tmp.attr.kind = POLYVB_VALUE;
    tmp.attr.segment = 6;
    tmp.attr.value = MeshUVDerivVBufValue;
    tmp.attr.valueData = &cb;
    tmp.attr.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 6, V, NULL, 0);
    tmp.buf = PolyVBufCreate(mesh, &tmp.attr, 1);
    PolyVBufResetCount(tmp.buf);
    AVBUpdateBegin(tmp.attr.buffer, 1);
    PolyVBufGenPoly(polygon, tmp.buf);
    const float *run = (const float *)AVBGrab(tmp.attr.buffer, 0, V);
    for (uint32_t k = 0; k < V; k++) {
      FVector du = {run[6 * k], run[6 * k + 1], run[6 * k + 2]};
      FVector dv = {run[6 * k + 3], run[6 * k + 4], run[6 * k + 5]};
      VNormalizeF(&du);
      VNormalizeF(&dv);
      float *o = gVrts.derivatives + 6 * k;
      o[0] = du.x, o[1] = du.y, o[2] = du.z, o[3] = dv.x, o[4] = dv.y, o[5] = dv.z;
    }
    AVBDrop(tmp.attr.buffer);
    AVBUpdateEnd(tmp.attr.buffer);
    CkptEnd();
    *outDerivatives = gVrts.derivatives;
  }
  CkptEnd();
  return gVrts.positions;
}
