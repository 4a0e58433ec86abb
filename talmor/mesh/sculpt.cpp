/*
** Sculpt strokes and delta lists: stroke instances attached to their mesh,
** the delta lists of the points and polygons a stroke touched (membership
** by the delta mark 0x400, order of addition kept), and their closing over
** one ring of neighbours.
*/
#include "mesh/meshint.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kStrokeKind = 0x200000u;
const uint16_t kStrokeMorph = 0x1, kStrokeDeform = 0x2;

MeshStrokeInvalFunc gInval;
void *gInvalData;

/* Appends and marks a polygon unless it carries the mark. */
void AddPolygon(Mesh *mesh, Polygon *p) {
  if (p->hdr.marks & MESH_MARK_DELTA)
    return;
  OrdAppend(&mesh->deltaPolygons, p);
  p->hdr.marks |= MESH_MARK_DELTA;
}

void Collected(Mesh *stroke) {
  stroke->deltaMode = 2;
  if (stroke->source)
    stroke->source->deltaMode = 0;
}

}  // namespace

/* ---- Shared delta steps ------------------------------------------------------------- */

void MeshDeltaQueuePoint(Mesh *mesh, void *interconnect, Vertex *point) {
  if (point->hdr.marks & MESH_MARK_DELTA)
    return;
  OrdAppend(&mesh->deltaPoints, point);
  point->hdr.marks |= MESH_MARK_DELTA;
  uint32_t n = 0;
  Polygon **around = MeshICPolygonList((MeshIC *)interconnect, point, &n);
  for (uint32_t i = 0; i < n; i++)
    AddPolygon(mesh, around[i]);
}

void MeshDeltaExpand(Mesh *mesh, void *interconnect) {
  uint32_t first = mesh->deltaPoints.count;
  uint32_t polygons = mesh->deltaPolygons.count;
  for (uint32_t i = 0; i < polygons; i++) {
    Polygon *p = (Polygon *)mesh->deltaPolygons.elements[i];
    for (uint32_t j = 0; j < p->vertexCount; j++) {
      Vertex *v = p->vertices[j];
      if (v->hdr.marks & MESH_MARK_DELTA)
        continue;
      OrdAppend(&mesh->deltaPoints, v);
      v->hdr.marks |= MESH_MARK_DELTA;
    }
  }
  uint32_t last = mesh->deltaPoints.count;
  MeshIC *ic = (MeshIC *)interconnect;
  for (uint32_t i = first; i < last; i++) {
    Vertex *v = (Vertex *)mesh->deltaPoints.elements[i];
    uint32_t n = 0;
    Vertex **near = MeshICVertexList(ic, v, &n);
    for (uint32_t j = 0; j < n; j++)
      if (!(near[j]->hdr.marks & MESH_MARK_DELTA))
        OrdAppend(&mesh->deltaPoints, near[j]);
    Polygon **around = MeshICPolygonList(ic, v, &n);
    for (uint32_t j = 0; j < n; j++)
      AddPolygon(mesh, around[j]);
  }
}

/* ---- Strokes ---------------------------------------------------------------------------- */

/* MeshStrokeCreate: takes a mesh; a new non-locking instance of the stroke kind, not attached. */
Mesh *MeshStrokeCreate(Mesh *mesh) {
  Mesh *s = MeshInstCreate(mesh, 0);
  if (s)
    s->flags |= kStrokeKind;
  return s;
}

/*
** MeshSetStroke: takes (mesh, stroke, deform, arg); attaches the stroke
** when it is an instance of mesh, else detaches; sets the deformation flag;
** the invalidation callback's answer, or 0 without one.
*/
int32_t MeshSetStroke(Mesh *mesh, Mesh *stroke, int32_t deform, void *arg) {
  if (!mesh)
    return 0;
  mesh->stroke = stroke && stroke->source == mesh ? stroke : NULL;
  if (deform)
    mesh->strokeFlags |= kStrokeDeform;
  else
    mesh->strokeFlags &= (uint16_t)~kStrokeDeform;
  return gInval ? gInval(gInvalData, stroke, deform, arg) : 0;
}

void MeshStrokeSetInvalFunc(MeshStrokeInvalFunc callback, void *userData) {
  gInval = callback;
  gInvalData = callback ? userData : NULL;
}

Mesh *MeshStroke(Mesh *mesh) { return mesh ? mesh->stroke : NULL; }

int32_t MeshIsStroke(Mesh *mesh) {
  return mesh && mesh->root && mesh->root->stroke == mesh ? 1 : 0;
}

Mesh *MeshHasStroke(Mesh *mesh) {
  if (!mesh)
    return NULL;
  if (mesh->stroke)
    return mesh->stroke;
  for (uint32_t i = 0; i < mesh->instances.count; i++) {
    Mesh *m = (Mesh *)mesh->instances.elements[i];
    if ((m->flags & MESH_KIND_MASK) == kStrokeKind)
      return m;
  }
  return NULL;
}

void MeshSetStrokeMorph(Mesh *mesh, int32_t on) {
  if (!mesh)
    return;
  if (on)
    mesh->strokeFlags |= kStrokeMorph;
  else
    mesh->strokeFlags &= (uint16_t)~kStrokeMorph;
}

int32_t MeshStrokeMorph(Mesh *mesh) { return mesh && (mesh->strokeFlags & kStrokeMorph) ? 1 : 0; }
int32_t MeshStrokeIsDeform(Mesh *mesh) {
  return mesh && (mesh->strokeFlags & kStrokeDeform) ? 1 : 0;
}

const Ord *MeshStrokePolygonList(Mesh *stroke) { return stroke ? &stroke->deltaPolygons : NULL; }
const Ord *MeshStrokeVertexList(Mesh *stroke) { return stroke ? &stroke->deltaPoints : NULL; }

void MeshStrokeClearDeltas(Mesh *stroke) {
  if (!stroke)
    return;
  OrdFree(&stroke->deltaPolygons);
  OrdFree(&stroke->deltaPoints);
}

/*
** MeshStrokeAddVertex: takes (stroke, point); an unmarked point joins the
** delta points with its unmarked polygons (marked).  Raises 0x80000002.
*/
void MeshStrokeAddVertex(Mesh *stroke, Vertex *point) {
  if (!stroke || !point || (point->hdr.marks & MESH_MARK_DELTA))
    return;
  MeshIC *ic = MeshICValidate(stroke);
  OrdIncrementMax(&stroke->deltaPoints, 1);
  MeshDeltaQueuePoint(stroke, ic, point);
  Collected(stroke);
}

/*
** MeshStrokeAddPolygon: takes (stroke, polygon, copyPositions); with
** copyPositions the stroke first takes its own position of each point;
** then the polygon joins the delta polygons unless it is there.  Raises
** 0x80000002.
*/
void MeshStrokeAddPolygon(Mesh *stroke, Polygon *polygon, int32_t copyPositions) {
  if (!stroke || !polygon)
    return;
  if (copyPositions && polygon->vertexCount) {
    VMap *own = MeshPositionMap(stroke, 1);
    for (uint32_t i = 0; i < polygon->vertexCount; i++) {
      float f[3];
      MeshVertexPosF(stroke, polygon->vertices[i], f);
      VMapSet(own, polygon->vertices[i], f);
    }
  }
  if (polygon->hdr.marks & MESH_MARK_DELTA)
    return;
  AddPolygon(stroke, polygon);
  Collected(stroke);
}

/* MeshStrokeEndDeltas: takes (stroke, expand); closes the region when asked; delta mode 2. */
void MeshStrokeEndDeltas(Mesh *stroke, int32_t expand) {
  if (!stroke)
    return;
  if (expand)
    MeshDeltaExpand(stroke, MeshICValidate(stroke));
  stroke->deltaMode = 2;
}

/*
** MeshDeltaAddPolygon: takes (mesh, polygon); while the mesh collects
** deltas (mode 1) the polygon joins the delta polygons with its points,
** each once.  Raises 0x80000002.
*/
void MeshDeltaAddPolygon(Mesh *mesh, Polygon *polygon) {
  if (!mesh || !polygon || mesh->deltaMode != 1)
    return;
  if (polygon->hdr.marks & MESH_MARK_DELTA)
    return;
  AddPolygon(mesh, polygon);
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    Vertex *v = polygon->vertices[i];
    if (v->hdr.marks & MESH_MARK_DELTA)
      continue;
    OrdAppend(&mesh->deltaPoints, v);
    v->hdr.marks |= MESH_MARK_DELTA;
  }
}
