/*
** Per-vertex accessibility of meshes for shaders and plug-ins (unit
** raytrace): how open the surface is around each vertex, and its smoothed
** normal.
*/
#ifndef TALMOR_RAYACCESS_H
#define TALMOR_RAYACCESS_H

#include "talmor/export.h"
#include "talmor/mesh.h"

TALMOR_BEGIN_DECLS

/*
** The per-vertex "accessibility" mesh meta-data kind, defined by RayStartup.
** MeshAccessibilityValidate (mesh): the mesh's record, made or revalidated
** under the meta-data lock (every vertex visited: its smoothed normal, the
** first polygon's with all neighbours smoothed together, (0, 1, 0) for a
** vertex of no polygon; its accessibility (1 - sum of N . unit edge) / 2
** over its edge neighbours, 0 without any).  Moving points keeps it; a
** topology change makes it stale.  Null for a null mesh or before the
** start; failures of the validation raise into the caller's frame.
** MeshVertexAccessibility (record, vertex): the vertex's value (a vertex
** not visited gets a zero value made first); MeshVertexNormal: the address
** of its smoothed normal (three floats after the value).  Readers read a
** validated record only; out of memory raises 0x80000002.
** AccessibilityVisitVertex (vertex, record, interconnect): fills one
** vertex's value; 0 (the enumeration goes on).
*/
typedef struct AccessRecord AccessRecord;
TALMOR_API AccessRecord *MeshAccessibilityValidate(Mesh *mesh);
TALMOR_API float MeshVertexAccessibility(AccessRecord *record, Vertex *vertex);
TALMOR_API float *MeshVertexNormal(AccessRecord *record, Vertex *vertex);
TALMOR_API int32_t AccessibilityVisitVertex(Vertex *vertex, void *record, void *interconnect);

TALMOR_END_DECLS

#endif
