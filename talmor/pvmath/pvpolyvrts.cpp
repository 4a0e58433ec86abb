/*
** The vertices of one polygon for the main-thread queries (hit tests,
** distance queries, the hit-test cache): positions and normals as its
** bin's viewport buffers hold them, triangles and map values written
** afresh, UV derivatives.
**
** PVPolyBuf, a one-polygon buffer, serves the threaded distance query's
** curves (a wire buffer of the call's own).
**
** Threads: MeshVBGetPolyVrts on the main thread only (the scratch is
** process-wide and unlocked); a PVPolyBuf serves one thread at a time.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"

/* ---- One-polygon buffers ------------------------------------------------------------------ */

void PVPolyBufInit(PVPolyBuf *pb, Mesh *mesh, uint32_t mode, const uint32_t *kinds, int32_t count,
                   VMap *map) {
  memset(pb, 0, sizeof *pb);
  pb->mesh = mesh;
  pb->map = map;
  pb->attrCount = count;
  for (int32_t i = 0; i < count; i++) {
    pb->attr[i].mode = mode;
    pb->attr[i].kind = kinds[i];
    if (kinds[i] == POLYVB_VMAP)
      pb->attr[i].vmap = map;
  }
  pb->buf = PolyVBufCreate(mesh, pb->attr, count);
}

namespace {

void DropBuffers(PVPolyBuf *pb) {
  for (int32_t i = 0; i < pb->attrCount; i++)
    if (pb->attr[i].buffer) {
      AVBUpdateEnd(pb->attr[i].buffer);
      AVBDestroy(pb->attr[i].buffer);
      pb->attr[i].buffer = NULL;
    }
  pb->capPrims = pb->capVerts = 0;
}

/* Attribute buffers of at least prims primitives and verts vertices, open for update. */
void Reserve(PVPolyBuf *pb, uint32_t prims, uint32_t verts) {
  if (pb->attr[0].buffer && prims <= pb->capPrims && verts <= pb->capVerts)
    return;
  DropBuffers(pb);
  uint32_t p = prims > 2 * pb->capPrims ? prims : 2 * pb->capPrims;
  uint32_t v = verts > 2 * pb->capVerts ? verts : 2 * pb->capVerts;
  PolyVBufSetCount(pb->buf, (int32_t)(p ? p : 1), (int32_t)(v ? v : 1));
  PolyVBufAllocate(pb->buf, AVB_CLASS_HYBRID);
  for (int32_t i = 0; i < pb->attrCount; i++)
    if (pb->attr[i].buffer)
      AVBUpdateBegin(pb->attr[i].buffer, 0);
  pb->capPrims = p;
  pb->capVerts = v;
}

}  // namespace

int32_t PVPolyBufGen(PVPolyBuf *pb, Polygon *polygon, uint32_t *prims, uint32_t *verts) {
  PolyVBufResetCount(pb->buf);
  PolyVBufCountPoly(polygon, pb->buf);
  *verts = (uint32_t)pb->attr[0].vertexCursor;
  *prims = (uint32_t)pb->attr[0].primCursor;
  if (!*verts)
    return 0;
  Reserve(pb, *prims, *verts);
  PolyVBufResetCount(pb->buf);
  PolyVBufGenPoly(polygon, pb->buf);
  return 1;
}

void PVPolyBufCopy(PVPolyBuf *pb, int32_t attribute, void *to, uint32_t count, size_t size) {
  AVB buffer = pb->attr[attribute].buffer;
  if (!buffer || !count)
    return;
  const void *run = AVBGrab(buffer, 0, count);
  memcpy(to, run, count * size);
  AVBDrop(buffer);
}

void PVPolyBufFree(PVPolyBuf *pb) {
  DropBuffers(pb);
  if (pb->buf)
    PolyVBufDestroy(pb->buf);
  pb->buf = NULL;
  pb->mesh = NULL;
  pb->map = NULL;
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

/* Drops the scratch buffer when it was made for the mesh (a mesh being destroyed). */
void PVPolyVrtsForget(Mesh *mesh) {
  if (mesh && gVrts.mesh == mesh)
    PVPolyVrtsDrop();
}

/* Frees every scratch of the per-polygon queries (the unit's stop; also when nothing was made). */
void PVPolyVrtsStop(void) {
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
