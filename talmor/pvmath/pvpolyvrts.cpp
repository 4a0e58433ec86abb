/*
** The tessellation of one polygon into process-wide scratch, for the
** main-thread queries (hit tests, distance queries, the hit-test cache).
**
** Not yet complete: the polygon is tessellated afresh by its type through
** one scratch PolyVBuf (remade for another mesh or map, its buffers grown
** for a larger polygon) instead of being read from its bin's viewport
** buffers, and no UV derivatives are given.
**
** Threads: main thread only (the scratch is process-wide and unlocked).
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"

namespace {

struct Scratch {
  Mesh *mesh;
  VMap *map;
  PolyVBuf *buf;
  PolyVBufAttr attr[4];
  int32_t attrCount;
  uint32_t capPrims, capVerts; /* of the attribute buffers */
  float *arrays[4];            /* positions, normals, map values, indices */
  size_t capFloats;
};
Scratch gScratch;

void DropBuffers(Scratch &s) {
  for (int32_t i = 0; i < s.attrCount; i++)
    if (s.attr[i].buffer) {
      AVBUpdateEnd(s.attr[i].buffer);
      AVBDestroy(s.attr[i].buffer);
      s.attr[i].buffer = NULL;
    }
  s.capPrims = s.capVerts = 0;
}

void DropAll(Scratch &s) {
  DropBuffers(s);
  if (s.buf)
    PolyVBufDestroy(s.buf);
  s.buf = NULL;
  s.mesh = NULL;
  s.map = NULL;
}

/* The scratch PolyVBuf for the mesh and map (made anew for others). */
void Prepare(Mesh *mesh, VMap *map) {
  Scratch &s = gScratch;
  if (s.buf && s.mesh == mesh && s.map == map)
    return;
  DropAll(s);
  memset(s.attr, 0, sizeof s.attr);
  const uint32_t kinds[4] = {POLYVB_TRIANGLES, POLYVB_POSITION, POLYVB_NORMAL, POLYVB_VMAP};
  s.attrCount = map ? 4 : 3;
  for (int32_t i = 0; i < s.attrCount; i++) {
    s.attr[i].mode = POLYVB_FILL;
    s.attr[i].kind = kinds[i];
  }
  if (map)
    s.attr[3].vmap = map;
  s.buf = PolyVBufCreate(mesh, s.attr, s.attrCount);
  s.mesh = mesh;
  s.map = map;
}

/* Attribute buffers of at least prims primitives and verts vertices, open for update. */
void Reserve(uint32_t prims, uint32_t verts) {
  Scratch &s = gScratch;
  if (s.attr[0].buffer && prims <= s.capPrims && verts <= s.capVerts)
    return;
  DropBuffers(s);
  uint32_t p = prims > 2 * s.capPrims ? prims : 2 * s.capPrims;
  uint32_t v = verts > 2 * s.capVerts ? verts : 2 * s.capVerts;
  PolyVBufSetCount(s.buf, (int32_t)(p ? p : 1), (int32_t)(v ? v : 1));
  PolyVBufAllocate(s.buf, AVB_CLASS_HYBRID);
  for (int32_t i = 0; i < s.attrCount; i++)
    if (s.attr[i].buffer)
      AVBUpdateBegin(s.attr[i].buffer, 0);
  s.capPrims = p;
  s.capVerts = v;
}

void GrowArrays(size_t floats) {
  Scratch &s = gScratch;
  if (floats <= s.capFloats)
    return;
  for (float *&a : s.arrays) {
    if (a)
      FreeHeap(a, s.capFloats * sizeof(float));
    a = NULL;
  }
  s.capFloats = 0;
  for (float *&a : s.arrays)
    a = (float *)StdAlloc(floats * sizeof(float));
  s.capFloats = floats;
}

/* Copies count elements of size bytes out of an attribute's buffer. */
void CopyRun(AVB buffer, void *to, uint32_t count, size_t size) {
  if (!buffer || !count)
    return;
  const void *run = AVBGrab(buffer, 0, count);
  memcpy(to, run, count * size);
  AVBDrop(buffer);
}

}  // namespace

/* Frees the scratch (the unit's shut-down; also safe when nothing was made). */
void PVPolyVrtsStop(void) {
  Scratch &s = gScratch;
  DropAll(s);
  for (float *&a : s.arrays) {
    if (a)
      FreeHeap(a, s.capFloats * sizeof(float));
    a = NULL;
  }
  s.capFloats = 0;
}

/*
** MeshVBGetPolyVrts: takes (polygon, mesh, normals out, indices out, map,
** map values out, derivatives out, triangle count out, vertex count out);
** the positions, or null (triangle count 0) for a polygon that gives no
** vertices or after a caught failure.  Arms nothing that outlives the call.
*/
float *MeshVBGetPolyVrts(Polygon *polygon, Mesh *mesh, float **outNormals, uint32_t **outIndices,
                         VMap *map, float **outMapValues, float **outDerivatives,
                         uint32_t *outPrimitiveCount, uint32_t *outVertexCount) {
  (void)outDerivatives;
  if (outPrimitiveCount)
    *outPrimitiveCount = 0;
  if (!polygon || !mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    DropAll(gScratch);
    if (outPrimitiveCount)
      *outPrimitiveCount = 0;
    return NULL;
  }
  Scratch &s = gScratch;
  Prepare(mesh, map);
  PolyVBufResetCount(s.buf);
  PolyVBufCountPoly(polygon, s.buf);
  uint32_t V = (uint32_t)s.attr[0].vertexCursor, P = (uint32_t)s.attr[0].primCursor;
  if (outVertexCount)
    *outVertexCount = V;
  if (!V) {
    CkptEnd();
    return NULL;
  }
  int32_t d = map ? VMapDimension(map) : 0;
  size_t need = 3 * (size_t)(V > P ? V : P);
  if ((size_t)d * V > need)
    need = (size_t)d * V;
  GrowArrays(need);
  Reserve(P, V);
  PolyVBufResetCount(s.buf);
  PolyVBufGenPoly(polygon, s.buf);
  CopyRun(s.attr[1].buffer, s.arrays[0], V, 3 * sizeof(float));
  if (outNormals) {
    CopyRun(s.attr[2].buffer, s.arrays[1], V, 3 * sizeof(float));
    *outNormals = s.arrays[1];
  }
  if (outIndices) {
    CopyRun(s.attr[0].buffer, s.arrays[3], P, 3 * sizeof(uint32_t));
    *outIndices = (uint32_t *)s.arrays[3];
  }
  if (outMapValues && map && s.attrCount == 4) {
    CopyRun(s.attr[3].buffer, s.arrays[2], V, (size_t)d * sizeof(float));
    *outMapValues = s.arrays[2];
  }
  if (outPrimitiveCount)
    *outPrimitiveCount = P;
  CkptEnd();
  return s.arrays[0];
}
