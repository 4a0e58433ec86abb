/*
** Whole-mesh statistics: the maxima that size buffers (polygons at a point,
** valence, polygon size), mark counts of points, polygons, edges and
** corners, the flatness of a selection, deletion of the marked polygons
** with their orphan points, the debug listing of a mesh, and the signed
** triangle determinant on a test plane.
*/
#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>

#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

/* The running maximum the point and polygon visitors raise. */
struct Maximum {
  MeshIC *ic;
  int32_t value;
};

/* Point visitor: the compacted neighbour list's length (signed compare). */
int32_t MaxNeighbourVisit(Vertex *point, void *data, void *) {
  Maximum *m = (Maximum *)data;
  uint32_t n = 0;
  MeshICVertexList(m->ic, point, &n);
  if ((int32_t)n > m->value)
    m->value = (int32_t)n;
  return 0;
}

/* Point visitor: the compacted polygon list's length. */
int32_t MaxPolygonsVisit(Vertex *point, void *data, void *) {
  Maximum *m = (Maximum *)data;
  uint32_t n = 0;
  MeshICPolygonList(m->ic, point, &n);
  if ((int32_t)n > m->value)
    m->value = (int32_t)n;
  return 0;
}

/* Polygon visitor: the point count. */
int32_t MaxSizeVisit(Polygon *polygon, void *data, void *) {
  Maximum *m = (Maximum *)data;
  if ((int32_t)polygon->vertexCount > m->value)
    m->value = polygon->vertexCount;
  return 0;
}

int32_t CountPoint(Vertex *, void *counter, void *) {
  (*(uint32_t *)counter)++;
  return 0;
}

int32_t CountPolygon(Polygon *, void *counter, void *) {
  (*(uint32_t *)counter)++;
  return 0;
}

/* The zero-terminated code list of a type record, or null for all types. */
const uint32_t *TypeList(PolyType *type, uint32_t *codes) {
  if (!type)
    return NULL;
  codes[0] = type->code;
  codes[1] = 0;
  return codes;
}

/* Polygon visitor of the orphan pass: the points of a polygon that stays lose mark 0x80. */
int32_t KeepPointsVisit(Polygon *polygon, void *mode, void *) {
  if (PVMarksPass(polygon->hdr.marks, *(const uint32_t *)mode))
    return 0;
  for (uint32_t k = 0; k < polygon->vertexCount; k++)
    MeshMarkVertex(polygon->vertices[k], 0x800000);
  return 0;
}

void BatchEndArmed(void *mesh) { MeshBatchEnd((Mesh *)mesh); }

int32_t ElementNumber(MeshIndexTable *index, Vertex *point) {
  return index ? MeshVertexIndex(index, point) : -1;
}

}  // namespace

extern "C" {

/*
** MeshMaxVertPolygons, MeshMaxValence: take (mesh, mode); the largest
** number of distinct polygons, or of distinct neighbours, at a point that
** passes the mode (0 for none).  Validate the interconnect; raise
** 0x80000002 through the caller's frame.
*/
uint32_t MeshMaxVertPolygons(Mesh *mesh, uint32_t mode) {
  Maximum m = {mesh ? MeshICValidate(mesh) : NULL, 0};
  if (!m.ic)
    return 0;
  MeshEnumerateVrts(mesh, mode, MaxPolygonsVisit, &m, NULL, NULL);
  return (uint32_t)m.value;
}

uint32_t MeshMaxValence(Mesh *mesh, uint32_t mode) {
  Maximum m = {mesh ? MeshICValidate(mesh) : NULL, 0};
  if (!m.ic)
    return 0;
  MeshEnumerateVrts(mesh, mode, MaxNeighbourVisit, &m, NULL, NULL);
  return (uint32_t)m.value;
}

/* MeshMaxPolygonSize: takes (mesh, mode); the largest point count of a passing polygon. */
uint32_t MeshMaxPolygonSize(Mesh *mesh, uint32_t mode) {
  Maximum m = {NULL, 0};
  if (mesh)
    MeshEnumeratePols(mesh, mode, NULL, MaxSizeVisit, &m, NULL, NULL);
  return (uint32_t)m.value;
}

/* MeshNumMarkVrts / MeshNumMarkPols: take (mesh, [type record or null,] mode); the count. */
uint32_t MeshNumMarkVrts(Mesh *mesh, uint32_t mode) {
  uint32_t n = 0;
  if (mesh)
    MeshEnumerateVrts(mesh, mode, CountPoint, &n, NULL, NULL);
  return n;
}

uint32_t MeshNumMarkPols(Mesh *mesh, PolyType *type, uint32_t mode) {
  uint32_t n = 0, codes[2];
  if (mesh)
    MeshEnumeratePols(mesh, mode, TypeList(type, codes), CountPolygon, &n, NULL,
                      NULL);
  return n;
}

/*
** MeshNumMarkEdges: takes (mesh, mode); the indexed edges whose marks pass
** the mode.  Validates the edge table lazily and the edge indices.
*/
uint32_t MeshNumMarkEdges(Mesh *mesh, uint32_t mode) {
  if (!mesh || !MeshEdgesValidate(mesh))
    return 0;
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(mesh);
  if (!index)
    return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < index->edges.count; i++) {
    MeshEdge *e = (MeshEdge *)index->edges.elements[i];
    if (e && PVMarksPass(e->marks, mode))
      n++;
  }
  return n;
}

/* MeshNumMarkDiscos: takes (mesh, mode); the corner records whose marks pass the mode. */
uint32_t MeshNumMarkDiscos(Mesh *mesh, uint32_t mode) {
  MeshDiscos *table = mesh ? MeshDiscoValidate(mesh) : NULL;
  if (!table || !table->entries)
    return 0;
  uint32_t n = 0;
  HashCursor c = {NULL, 0};
  for (MeshDisco *d = (MeshDisco *)HashIterate(table->entries, &c, NULL); d;
       d = (MeshDisco *)HashIterate(table->entries, &c, d))
    if (PVMarksPass(d->marks, mode))
      n++;
  return n;
}

/*
** MeshIsFlat: takes (mesh, type record or null, mode, tolerance); 1 when
** every passing polygon is flat within the tolerance: open types are
** ignored, a closed type other than a face gives 0, faces below four
** points are flat.
*/
int32_t MeshIsFlat(Mesh *mesh, PolyType *type, uint32_t mode, double tolerance) {
  if (!mesh)
    return 1;
  uint32_t codes[2];
  return MeshEnumeratePols(mesh, mode, TypeList(type, codes), PolygonFlatVisit,
                           &tolerance, mesh, NULL)
             ? 0
             : 1;
}

/*
** MeshDeletePolygons: takes (mesh, mode, orphans); deletes every polygon
** that passes the mode and, with orphans, every point that no remaining
** polygon uses (points no polygon used before included), in one edit
** batch of its own, then sends 0x3 when anything went.  The scratch mark
** 0x80 is left clear on the points that stay.  Returns the number of
** polygons deleted.  The batch is closed by an armed action; a failure
** (0x80000002) passes to the caller's frame with what was deleted so far.
**
** A kept polygon is one whose marks fail the mode: it is tested directly,
** since no swapped mark mode negates a test of several bits.
*/
int32_t MeshDeletePolygons(Mesh *mesh, uint32_t mode, int32_t orphans) {
  if (!mesh)
    return 0;
  volatile int32_t count = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return count;
  }
  MeshBatchBegin(mesh);
  CkptArm1(1, BatchEndArmed, mesh);
  if (orphans) {
    MeshMarkVrts(mesh, 0, 0x80, NULL, NULL, NULL);
    if (mode)
      MeshEnumeratePols(mesh, 0, NULL, KeepPointsVisit, &mode, NULL, NULL);
  }
  int32_t n = 0;
  MeshEnumeratePols(mesh, mode, NULL, PolygonDeleteVisit, mesh, &n, NULL);
  count = n;
  uint32_t points = 0;
  if (orphans) {
    points = MeshNumMarkVrts(mesh, 0x80);
    MeshEnumerateVrts(mesh, 0x80, VertexDeleteVisit, mesh, NULL, NULL);
  }
  CkptEnd();
  if (n || points)
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return n;
}

/*
** MeshPrint: takes (mesh, flags); writes the mesh line, then with 0x1 the
** points, 0x2 the polygons and 0x4 the edges, through DBprintf, numbered by
** the element index table (-1 for an element without an index).
*/
void MeshPrint(Mesh *mesh, uint32_t flags) {
  if (!mesh)
    return;
  DBprintf("** MeshPrint: mesh %p source %p root %p\n", (void *)mesh,
           (void *)MeshInstSource(mesh), (void *)MeshInstRoot(mesh));
  if (!(flags & 0x7))
    return;
  MeshIndexTable *index = MeshIndexValidate(mesh);
  MeshIC *ic = (flags & 0x1) ? MeshICValidate(mesh) : NULL;
  if (flags & 0x1) {
    int32_t n = (int32_t)MeshNumVrts(mesh);
    DBprintf("-- Vertices = %d\n", n);
    for (int32_t i = 0; i < n; i++) {
      Vertex *p = MeshVrtByIndex(mesh, i);
      if (!p)
        continue;
      uint32_t polys = 0;
      if (ic)
        MeshICPolygonList(ic, p, &polys);
      const float *f = MeshVertexPosV(mesh, p);
      float z[3] = {0, 0, 0};
      if (!f)
        f = z;
      DBprintf("[%d] vrt %p (%d) owner %p npol %d fv %f %f %f\n", i, (void *)p,
               ElementNumber(index, p), (void *)p->hdr.mesh, (int32_t)polys, f[0], f[1], f[2]);
    }
  }
  if (flags & 0x2) {
    int32_t n = (int32_t)MeshNumPols(mesh);
    DBprintf("-- Polygons = %d\n", n);
    for (int32_t i = 0; i < n; i++) {
      Polygon *q = MeshPolByIndex(mesh, i);
      if (!q)
        continue;
      const char *matr = PTagGet(q, PTAG_MATR), *part = PTagGet(q, PTAG_PART);
      DBprintf("[%d] pol %p (%d) owner %p nvert %d MATR (%s) PART (%s)\n", i, (void *)q,
               index ? MeshPolygonIndex(index, q) : -1, (void *)q->hdr.mesh,
               (int32_t)q->vertexCount, matr ? matr : "", part ? part : "");
    }
  }
  if (flags & 0x4) {
    MeshEdgeTable *table = MeshEdgesValidate(mesh);
    MeshEdgeIndexTable *edges = table ? MeshEdgeIndexValidate(mesh) : NULL;
    DBprintf("-- Edges = %d\n", table ? (int32_t)HashNumEntries(table->records) : 0);
    int32_t k = 0;
    for (uint32_t i = 0; edges && i < edges->edges.count; i++) {
      MeshEdge *e = (MeshEdge *)edges->edges.elements[i];
      if (!e)
        continue;
      DBprintf("[%d] edge %p A %p (%d) owner %p B %p (%d) owner %p npol %d\n", k++, (void *)e,
               (void *)e->a, ElementNumber(index, e->a), (void *)e->a->hdr.mesh, (void *)e->b,
               ElementNumber(index, e->b), (void *)e->b->hdr.mesh,
               (int32_t)MeshEdgePolyCount(mesh, e));
    }
  }
}

/*
** TriangleDetermMesh: takes (axis test, then three (mesh, point) pairs);
** (B - A)[u] (C - A)[v] - (C - A)[u] (B - A)[v] in the axis frame.
*/
double TriangleDetermMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b,
                          Mesh *meshC, Vertex *c) {
  Vector p[3], q[3];
  PVPos(meshA, a, &p[0]);
  PVPos(meshB, b, &p[1]);
  PVPos(meshC, c, &p[2]);
  for (int k = 0; k < 3; k++)
    AxisTestMultiply(&q[k], axis, &p[k]);
  const double *A = &q[0].x, *B = &q[1].x, *C = &q[2].x;
  int32_t i1 = axis->uAxis, i2 = axis->vAxis;
  return (B[i1] - A[i1]) * (C[i2] - A[i2]) - (C[i1] - A[i1]) * (B[i2] - A[i2]);
}

}  // extern "C"
