/*
** UV distortion colours: each polygon's 3D and UV areas, their totals over
** the mesh or a connected part, and a colour per polygon that shows where
** the UV layout stretches or compresses the surface.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

// The comparison is strict, so a mesh of exactly 10000 polygons is still measured on the calling
// thread and one of 10001 goes to the workers.
const uint32_t kThreshold = 10000; /* polygons measured in one pass on the calling thread */

struct Areas {
  double area3D, areaUV;
};

/*
** The context of one call.  The per-polygon areas are an array in the
** order of the element index, made before any worker runs, so that each
** worker writes only its own polygon's entry.
*/
struct Distortion {
  Mesh *mesh;
  MeshPointPositions *positions;
  MeshIndexTable *index;
  VMap *uv, *colour;
  uint32_t colourType;
  // The totals restart at zero for each pass, and the scale is worked out from them only after
  // every polygon of that pass is merged.
  double total3D, totalUV, scale;
  Areas *areas;
  uint32_t areaCount;
  // Part being measured and coloured, or -1 for the whole mesh.
  int32_t part;
};

/* A polygon's entry; null for a polygon the index does not number. */
Areas *EntryOf(Distortion *d, Polygon *polygon) {
  int32_t i = MeshPolygonIndex(d->index, polygon);
  return i >= 0 && (uint32_t)i < d->areaCount ? &d->areas[i] : NULL;
}

// The first vertex alone decides the part; a polygon without vertices belongs to none.
int32_t InPart(Distortion *d, Polygon *polygon) {
  if (d->part < 0)
    return 1;
  return polygon->vertexCount > 0 && MeshVertexPart(d->index, polygon->vertices[0]) == d->part;
}

struct Measure {
  Distortion *d;
  Areas *entry;
};

// Adds one triangle to the entry. A triangle lacking a UV or a position at some corner adds to
// neither sum, so both areas cover the same triangles. Absolute values keep mirrored UV triangles
// from cancelling the others.
void MeasureTriangle(void *client, Polygon *polygon, Vertex *a, Vertex *b, Vertex *c) {
  Measure *m = (Measure *)client;
  const float *ua = VMapEval(m->d->uv, a, polygon), *ub = VMapEval(m->d->uv, b, polygon);
  const float *uc = VMapEval(m->d->uv, c, polygon);
  const float *pa = MeshPPosition(m->d->positions, a), *pb = MeshPPosition(m->d->positions, b);
  const float *pc = MeshPPosition(m->d->positions, c);
  if (!ua || !ub || !uc || !pa || !pb || !pc)
    return;
  m->entry->areaUV += fabs(AreaTriangle2D(ua[0], ua[1], ub[0], ub[1], uc[0], uc[1]));
  m->entry->area3D += fabs(AreaTriangleF((const FVector *)pa, (const FVector *)pb, (const FVector *)pc));
}

/* Measures one polygon into its entry; the polygon when measured, 0 when passed over. */
intptr_t MeasurePolygon(Polygon *polygon, void *data1, void *, uint32_t) {
  Distortion *d = (Distortion *)data1;
  MeshMarkPolygon(polygon, 0x800000);
  if (!polygon->type || !(polygon->type->flags & POLYTYPE_SURFACE) || !VMapTestPolygon(d->uv, polygon) ||
      !InPart(d, polygon))
    return 0;
  Areas *entry = EntryOf(d, polygon);
  if (!entry)
    return 0;
  entry->area3D = entry->areaUV = 0;
  Measure m = {d, entry};
  if (polygon->vertexCount == 3)
    MeasureTriangle(&m, polygon, polygon->vertices[0], polygon->vertices[1], polygon->vertices[2]);
  else
    PolygonTriangulate(d->mesh, polygon, MeasureTriangle, &m, 0);
  return (intptr_t)polygon;
}

// The shared totals change here and not in MeasurePolygon, which may run on several workers at
// once. The entry needs no null test, since a nonzero value means MeasurePolygon already found it.
void Merge(intptr_t value, void *data1, void *) {
  if (!value)
    return;
  Distortion *d = (Distortion *)data1;
  Polygon *polygon = (Polygon *)value;
  Areas *entry = EntryOf(d, polygon);
  d->total3D += entry->area3D;
  d->totalUV += entry->areaUV;
  MeshMarkPolygon(polygon, 0x80);
}

int32_t MeasureInTurn(Polygon *polygon, void *data1, void *data2) {
  Merge(MeasurePolygon(polygon, data1, data2, 0), data1, data2);
  return 0;
}

int32_t ColourPolygon(Polygon *polygon, void *data1, void *) {
  Distortion *d = (Distortion *)data1;
  if ((polygon->hdr.marks & 0x8000) || !InPart(d, polygon))
    return 0;
  Areas *entry = EntryOf(d, polygon);
  // A zero UV area would divide by zero below, so such a polygon gets no colour.
  if (!entry || entry->areaUV <= 0)
    return 0;
  // Zero means the polygon is stretched like the average of its pass. With a scale of 0.1, areas
  // of 4 in 3D and 0.01 in UV give 20 * 0.1 - 1 = 1, pure red; areas of 1 and 0.04 give -0.5,
  // halfway from grey to blue. The value cannot fall below -1 but has no upper limit, so red can
  // exceed 1.
  double dist = sqrt(entry->area3D / entry->areaUV) * d->scale - 1;
  const double base[3] = {0.5019608f, 0.54901963f, 0.5019608f};
  // The fourth component carries the signed distortion itself, not an opacity.
  float colour[4] = {(float)base[0], (float)base[1], (float)base[2], (float)dist};
  if (dist > 0) {
    double e = dist >= 1 ? 0 : 1 - dist;
    colour[0] = (float)(dist + e * base[0]), colour[1] = (float)(e * base[1]), colour[2] = (float)(e * base[2]);
  } else if (dist < 0) {
    double m = -dist, e = m >= 1 ? 0 : 1 - m;
    colour[0] = (float)(e * base[0]), colour[1] = (float)(e * base[1]), colour[2] = (float)(m + e * base[2]);
  }
  for (uint32_t i = 0; i < polygon->vertexCount; i++)
    VMapAssign(d->colour, polygon->vertices[i], polygon, colour);
  return 0;
}

// Armed before the array exists, so the null test covers a failure ahead of the allocation.
void FreeAreasArm(void *data) {
  Distortion *d = (Distortion *)data;
  if (d->areas)
    FreeHeap(d->areas, sizeof(Areas) * d->areaCount);
  d->areas = NULL;
}

}  // namespace

extern "C" {

// Returns 1 when at least one pass was coloured, 0 when none had area to compare, and -1 for
// unsuitable arguments or a failure inside.
int32_t VMapSetUVDistotionColor(Mesh *mesh, VMap *uvMap, VMap *colourMap, uint32_t perPart) {
  if (!mesh || !uvMap || !colourMap || VMapType(uvMap) != VMAP_TXUV ||
      (VMapType(colourMap) != VMAP_RGB && VMapType(colourMap) != VMAP_RGBA))
    return -1;
  Distortion d;
  memset(&d, 0, sizeof d);
  // Errors raised further down land in this branch, which turns them into -1.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  CkptArm1(1, FreeAreasArm, &d);
  d.mesh = mesh;
  d.positions = MeshPPValidate(mesh);
  d.index = MeshIndexValidate(mesh);
  if (!d.positions || !d.index)
    CkptRecover((KxResult)0x80000000u);
  d.uv = uvMap;
  d.colour = colourMap;
  d.colourType = VMapType(colourMap);
  d.part = -1;
  uint32_t polygons = MeshNumPols(mesh);
  d.areaCount = polygons;
  d.areas = (Areas *)StdAlloc(sizeof(Areas) * (polygons ? polygons : 1));
  memset(d.areas, 0, sizeof(Areas) * (polygons ? polygons : 1));
  if (!polygons)
    d.areaCount = 0;
  int32_t threaded = polygons > kThreshold;
  int32_t passes = perPart ? MeshElementPartCount(d.index) : 1;
  int32_t coloured = 0;
  for (int32_t p = 0; p < passes; p++) {
    d.part = perPart ? p : -1;
    d.total3D = d.totalUV = 0;
    if (threaded)
      MeshEnumPolsThreaded(mesh, 0, NULL, MeasurePolygon, Merge, &d, mesh, NULL);
    else
      MeshEnumeratePols(mesh, 0, NULL, MeasureInTurn, &d, mesh, NULL);
    // A part without 3D or UV area has no usable scale and is left out, while later parts still
    // run.
    if (d.total3D <= 0 || d.totalUV <= 0)
      continue;
    // Clearing waits for the first pass that can be coloured: the old colours survive when there
    // is none, and later parts do not wipe earlier ones.
    if (!coloured)
      VMapClear(colourMap);
    coloured = 1;
    // Cancels the overall size difference between surface and layout: totals of 100 in 3D and 1 in
    // UV give 0.1.
    d.scale = sqrt(d.totalUV / d.total3D);
    MeshEnumeratePols(mesh, 0x80, NULL, ColourPolygon, &d, NULL, NULL);
  }
  CkptEnd();
  return coloured;
}

}  // extern "C"
