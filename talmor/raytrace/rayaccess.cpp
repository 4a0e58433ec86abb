/*
** The per-vertex "accessibility" mesh meta-data kind: for every vertex of
** a mesh how open the surface is around it (a peak more than a crevice)
** and its smoothed normal, 16 bytes in a "VERX" slot of the root mesh.
** Its callbacks run under the meta-data lock (MeshMetaValidate); the
** readers only read a validated record.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/xtra.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>
#include <talmor/rayaccess.h>

#include "raytrace_private.h"

/* A mesh's record: the mesh and its vertex slot. */
struct AccessRecord {
  Mesh *mesh;
  Xtra *vertexSlot;
};

namespace {

/* One vertex's value. */
struct AccessValue {
  float accessibility;
  float normal[3];
};
static_assert(sizeof(AccessValue) == 16, "16 bytes a vertex");

void FreeRecordBlock(void *record) { FreeHeap(record, sizeof(AccessRecord)); }

void *AccessibilityCreate(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  AccessRecord *r = (AccessRecord *)StdAlloc(sizeof(AccessRecord));
  CkptArm1(0, FreeRecordBlock, r);
  r->mesh = mesh;
  r->vertexSlot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), mesh ? MeshInstRoot(mesh) : NULL,
                            (int32_t)sizeof(AccessValue), NULL, NULL);
  if (!r->vertexSlot)
    CkptRecover((KxResult)0x80000017u);
  CkptEnd();
  return r;
}

void AccessibilityFree(void *data) {
  AccessRecord *r = (AccessRecord *)data;
  if (!r)
    return;
  XtraFree(r->vertexSlot);
  FreeHeap(r, sizeof(AccessRecord));
}

int32_t AccessibilityValidate(void *data, Mesh *mesh, uint32_t) {
  MeshIC *ic = MeshICValidate(mesh);
  MeshEnumerateVrts(mesh, 0, [](Vertex *v, void *record, void *interconnect) {
    return AccessibilityVisitVertex(v, record, interconnect);
  }, data, ic, NULL);
  return 1;
}

}  // namespace

const MeshMetaCallbacks RayAccessibilityCallbacks = {AccessibilityCreate, AccessibilityFree,
                                                     AccessibilityValidate, NULL, 0};

/*
** AccessibilityVisitVertex: see raytrace.h.  Each term of the sum is
** computed in double precision and the running sum kept as a float.
*/
int32_t AccessibilityVisitVertex(Vertex *vertex, void *record, void *interconnect) {
  AccessRecord *r = (AccessRecord *)record;
  MeshIC *ic = (MeshIC *)interconnect;
  AccessValue *value = (AccessValue *)XtraGetAlloc(r->vertexSlot, vertex);
  double n[3] = {0.0, 1.0, 0.0};
  uint32_t polygons = 0;
  Polygon **list = MeshICPolygonList(ic, vertex, &polygons);
  if (polygons > 0) {
    double smooth[3];
    if (MeshICGetSmoothNormal(ic, r->mesh, list[0], vertex, cos(M_PI), 1.0, smooth))
      memcpy(n, smooth, sizeof n);
  }
  for (int k = 0; k < 3; k++)
    value->normal[k] = (float)n[k];
  uint32_t count = 0;
  Vertex **neighbours = MeshICVertexList(ic, vertex, &count);
  const float *p = count ? MeshVertexPosV(r->mesh, vertex) : NULL;
  if (!p) {
    value->accessibility = 0.0f;
    return 0;
  }
  float sum = 0.0f;
  for (uint32_t i = 0; i < count; i++) {
    const float *q = MeshVertexPosV(r->mesh, neighbours[i]);
    if (!q)
      continue;
    const double e[3] = {(double)q[0] - p[0], (double)q[1] - p[1], (double)q[2] - p[2]};
    const double length = sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    if (length > 0.0)
      sum = (float)((double)sum + (n[0] * e[0] + n[1] * e[1] + n[2] * e[2]) / length);
  }
  value->accessibility = (1.0f - sum) * 0.5f;
  return 0;
}

/* MeshAccessibilityValidate: see raytrace.h. */
AccessRecord *MeshAccessibilityValidate(Mesh *mesh) {
  MeshMeta *kind = RayAccessibilityKind();
  return kind && mesh ? (AccessRecord *)MeshMetaValidate(kind, mesh) : NULL;
}

/* MeshVertexAccessibility: see raytrace.h. */
float MeshVertexAccessibility(AccessRecord *record, Vertex *vertex) {
  return ((AccessValue *)XtraGetAlloc(record->vertexSlot, vertex))->accessibility;
}

/* MeshVertexNormal: see raytrace.h. */
float *MeshVertexNormal(AccessRecord *record, Vertex *vertex) {
  return ((AccessValue *)XtraGetAlloc(record->vertexSlot, vertex))->normal;
}
