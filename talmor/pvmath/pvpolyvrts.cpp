/*
** The tessellation of one polygon into process-wide scratch, for the
** main-thread queries (hit tests, distance queries, the hit-test cache).
**
** Not yet complete: the polygon is tessellated afresh by its type through
** one scratch PolyVBuf (remade for another mesh or map, its buffers grown
** for a larger polygon) instead of being read from its bin's viewport
** buffers, and no UV derivatives are given.
**
** PVPolyBuf, the one-polygon buffer under it, also serves the threaded
** distance query's curves (a wire buffer of the call's own).
**
** Threads: MeshVBGetPolyVrts on the main thread only (the scratch is
** process-wide and unlocked); a PVPolyBuf serves one thread at a time.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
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

/* ---- The main thread's scratch ---------------------------------------------------------- */

namespace {

struct Scratch {
  PVPolyBuf pb;
  MeshPointPositions *positions; /* the record pb reads positions through */
  float *arrays[4]; /* positions, normals, map values, indices */
  size_t capFloats;
};
Scratch gScratch;

/*
** The scratch buffer for the mesh and map, made anew for others and when
** the mesh's point positions are another record than the one it was made
** over (the buffer reads positions through it).
*/
void Prepare(Mesh *mesh, VMap *map) {
  PVPolyBuf *pb = &gScratch.pb;
  MeshPointPositions *positions = MeshPPValidate(mesh);
  if (pb->buf && pb->mesh == mesh && pb->map == map && gScratch.positions == positions)
    return;
  PVPolyBufFree(pb);
  const uint32_t kinds[4] = {POLYVB_TRIANGLES, POLYVB_POSITION, POLYVB_NORMAL, POLYVB_VMAP};
  PVPolyBufInit(pb, mesh, POLYVB_FILL, kinds, map ? 4 : 3, map);
  gScratch.positions = positions;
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

}  // namespace

/* Frees the scratch (the unit's shut-down; also safe when nothing was made). */
void PVPolyVrtsForget(Mesh *mesh) {
  if (mesh && gScratch.pb.mesh == mesh)
    PVPolyBufFree(&gScratch.pb);
}

void PVPolyVrtsStop(void) {
  Scratch &s = gScratch;
  PVPolyBufFree(&s.pb);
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
    PVPolyBufFree(&gScratch.pb);
    if (outPrimitiveCount)
      *outPrimitiveCount = 0;
    return NULL;
  }
  Scratch &s = gScratch;
  Prepare(mesh, map);
  uint32_t V = 0, P = 0;
  int32_t made = PVPolyBufGen(&s.pb, polygon, &P, &V);
  if (outVertexCount)
    *outVertexCount = V;
  if (!made) {
    CkptEnd();
    return NULL;
  }
  int32_t d = map ? VMapDimension(map) : 0;
  size_t need = 3 * (size_t)(V > P ? V : P);
  if ((size_t)d * V > need)
    need = (size_t)d * V;
  GrowArrays(need);
  PVPolyBufCopy(&s.pb, 1, s.arrays[0], V, 3 * sizeof(float));
  if (outNormals) {
    PVPolyBufCopy(&s.pb, 2, s.arrays[1], V, 3 * sizeof(float));
    *outNormals = s.arrays[1];
  }
  if (outIndices) {
    PVPolyBufCopy(&s.pb, 0, s.arrays[3], P, 3 * sizeof(uint32_t));
    *outIndices = (uint32_t *)s.arrays[3];
  }
  if (outMapValues && map && s.pb.attrCount == 4) {
    PVPolyBufCopy(&s.pb, 3, s.arrays[2], V, (size_t)d * sizeof(float));
    *outMapValues = s.arrays[2];
  }
  if (outPrimitiveCount)
    *outPrimitiveCount = P;
  CkptEnd();
  return s.arrays[0];
}
