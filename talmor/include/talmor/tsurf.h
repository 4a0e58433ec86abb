/*
** Triangle surfaces, triangle groups and the triangle generator (unit tsurf).
**
** A triangle surface (TriSurf) is a compact triangle mesh: a vertex count,
** triangles as three vertex indices each, named per-vertex vectors stored
** as flat float arrays (vector 0 is always the position, OPOS "opos") and
** string tags.  A triangle group (TriGroup) is an ordered list of surfaces.
** Both live behind reference-counted objects ("trisurf", "trigroup") that
** TriSurfStartup defines; whoever holds a surface or a group holds a
** reference to its object.
**
** The generator (TriGen) welds a stream of corners into one surface: a
** corner whose position and declared vector values all lie within 1e-5 of
** an earlier vertex (each component, compared in double) reuses it.
**
** Caches: the bound, the UV gradients and the hit index are made when a
** surface is finished (TriGenMakeSurf, a block load, a conversion) or by
** TriSurfFinish.  A query that finds one missing builds it under the
** surface's own lock (a leaf; the hit index's nodes under the box tree's
** own) and publishes it; after that many threads may query one surface at
** once.  Writes (set size, vector and triangle writes, transforms, blends)
** belong to one thread with no query running.
**
** Failures travel by checkpoints: the exported functions raise into the
** caller's frame (0x80000002 out of memory, 0x80000003 a bad argument);
** the interface methods answer the code as their KxResult instead.
*/
#ifndef TALMOR_TSURF_H
#define TALMOR_TSURF_H

#include <stdint.h>

#include <brevik/avb.h>
#include <brevik/bbox.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct CineAction CineAction;
typedef struct CineEval CineEval;
typedef struct CineItem CineItem;
typedef struct Mesh Mesh;
typedef struct MeshBin MeshBin;
typedef struct TriGroup TriGroup;
typedef struct TriSurf TriSurf;
typedef struct TriGen TriGen;

/* Interface identifiers. */
#define IKXTRISURF_IID_TEXT   "B1D985A7-34D6-4251-94AA-EEFB2C7527F9"
#define IKXTRIGROUP_IID_TEXT  "3A0597DF-EA75-4272-8831-6B7A2BA5FEE3"
#define IKXTRIGROUP1_IID_TEXT "6975B2A4-69E8-4ED2-9058-9C0948CBB43C"

/*
** IKxTriSurf, by slot: 3 set size; 4 add vector (index out); 5 and 11 a
** vector's values at a vertex for writing, for reading (null past the last
** vector); 6 and 9 a triangle for writing, the triangle data for reading;
** 7 compute normals; 8 the sizes; 10 a vector's type, name and dimension
** (0x80000015 past the last vector); 12 set the explicit edge count; 13 an
** edge for writing.  Write pointers past the end of a buffer are null.
*/
#define IKXTRISURF_METHODS(X)                                                                     \
  X(3, SetSize, KxResult, (XObject self, uint32_t vertices, uint32_t triangles))                  \
  X(4, AddVector, KxResult, (XObject self, uint32_t type, const char *name, uint32_t *index))     \
  X(5, VectorWrite, float *, (XObject self, uint32_t vector, uint32_t vertex))                    \
  X(6, TriangleWrite, uint32_t *, (XObject self, uint32_t triangle))                              \
  X(7, ComputeNormals, KxResult, (XObject self))                                                  \
  X(8, Sizes, KxResult, (XObject self, uint32_t *vertices, uint32_t *triangles))                  \
  X(9, TriangleRead, const uint32_t *, (XObject self))                                            \
  X(10, VectorInfo, KxResult,                                                                     \
    (XObject self, uint32_t vector, uint32_t *type, const char **name, uint32_t *dimension))      \
  X(11, VectorRead, const float *, (XObject self, uint32_t vector))                               \
  X(12, SetEdgeCount, KxResult, (XObject self, uint32_t count))                                   \
  X(13, EdgeWrite, uint32_t *, (XObject self, uint32_t edge))
#define IKXTRISURF_SLOTS 14

/* IKxTriGroup: 3 add surface, 4 surface by index (0x80000015 at or past the
** count), 5 clear.  IKxTriGroup1 has slots 3 and 4 only. */
#define IKXTRIGROUP_METHODS(X)                                                                    \
  X(3, AddSurface, KxResult, (XObject self, XObject *surface))                                    \
  X(4, SurfaceByIndex, KxResult, (XObject self, uint32_t index, XObject *surface))                \
  X(5, Clear, KxResult, (XObject self))
#define IKXTRIGROUP_SLOTS 6

#define IKX_TSURF_DECLARE_(prefix, type, slot, name, result, params) \
  enum { prefix##_SLOT_##name = slot };                              \
  typedef result(*type##name##Func) params;
#define IKX_TRISURF_(s, n, r, p) IKX_TSURF_DECLARE_(IKXTRISURF, IKxTriSurf, s, n, r, p)
#define IKX_TRIGROUP_(s, n, r, p) IKX_TSURF_DECLARE_(IKXTRIGROUP, IKxTriGroup, s, n, r, p)
IKXTRISURF_METHODS(IKX_TRISURF_)
IKXTRIGROUP_METHODS(IKX_TRIGROUP_)

/* Box test of the enumerations and partial conversion: 0 skips the box. */
typedef int32_t (*TriBoxTestFunc)(void *data, const float minimum[3], const float maximum[3]);
/* Visit of TriGroupEnumerate: non-zero ends the enumeration and is its result. */
typedef int32_t (*TriVisitFunc)(void *data, TriSurf *surface, uint32_t triangle, const float *a,
                                const float *b, const float *c);
/* Surface filter of TriGroupHitTestByRayF: 0 skips the surface. */
typedef int32_t (*TriSurfFilterFunc)(void *data, TriSurf *surface);

TALMOR_BEGIN_DECLS

/*
** TriSurfStartup: counted start of the unit: starts the value-type system
** and the object model, defines the "trigroup" and "trisurf" objects, the
** IKxTriGroup translator over IKxTriGroup1, the "soup.triSurf" receiver
** that TriGroupFromSurf samples into, the "tgroup" value type, and the
** "triSurf" item type (under the locator) with its package (one channel
** "surf" of type "tgroup") and the objects through which its surface is
** read ("triSurf.item" offering "surfaceItem", "surface.triSurf" offering
** "surface", "surfBin.triSurf" offering "surfaceBin"), the item's render
** element objects ("tsurf.element", "tsurf.surfElement"), the map of
** per-item render records and the package's Tableau source.  It starts the
** value types, object model, mesh data, render scene and locator items it
** stands on.  1, or 0 when the first start failed (what it made is
** undone, the count goes back to 0).  Types and objects are defined once
** per process, so a later start keeps the first type code.
** TriSurfShutdown: counted stop; the last one destroys the map of render
** records and the shared box edge buffer and stops the units the start
** started.
*/
TALMOR_API int32_t TriSurfStartup(void);
TALMOR_API void TriSurfShutdown(void);

/* ---- Surfaces ---------------------------------------------------------------------------- */

/*
** TriSurfCreate: an empty surface (no triangles, no vertices, the position
** vector only) whose object holds one reference; raises 0x80000002, or
** 0x80000017 before TriSurfStartup.  TriSurfDestroy releases that
** reference.  TriSurfToExport: the object with a reference added.
*/
TALMOR_API TriSurf *TriSurfCreate(void);
TALMOR_API void TriSurfDestroy(TriSurf *surface);
TALMOR_API XObject TriSurfToExport(TriSurf *surface);
/* TriSurfFromExport: the surface behind a "trisurf" object, or null. */
TALMOR_API TriSurf *TriSurfFromExport(XObject object);

/*
** TriSurfSetSize: as IKxTriSurf set size: a count that changes replaces its
** buffers (zero-filled); equal counts keep every value.  Raises 0x80000002.
*/
TALMOR_API void TriSurfSetSize(TriSurf *surface, uint32_t vertices, uint32_t triangles);
/* TriSurfAddVector: appends a vector of the type and name (dimension from
** the vertex feature registry); its index.  Raises 0x80000002. */
TALMOR_API uint32_t TriSurfAddVector(TriSurf *surface, uint32_t type, const char *name);
/* TriSurfVectorWrite / TriSurfTriangleWrite: write addresses; they mark the
** bound and the hit index stale.  Null past the buffer. */
TALMOR_API float *TriSurfVectorWrite(TriSurf *surface, uint32_t vector, uint32_t vertex);
TALMOR_API uint32_t *TriSurfTriangleWrite(TriSurf *surface, uint32_t triangle);
/*
** TriSurfComputeNormals: normalises the surface's NORM vector, flipping it
** when more than three quarters of the first 100 triangles face away from
** it; without one adds "Normals" from the summed unit face normals.  Unused
** or zero normals become (0, 0, 1).  Raises 0x80000002.
*/
TALMOR_API void TriSurfComputeNormals(TriSurf *surface);
/* TriSurfFinish: builds the bound, the UV gradients and the hit index now
** (call when the surface's contents are complete).  Raises 0x80000002. */
TALMOR_API void TriSurfFinish(TriSurf *surface);

TALMOR_API uint32_t TriSurfNumVrts(TriSurf *surface);
TALMOR_API uint32_t TriSurfNumTris(TriSurf *surface);
/* The triangle buffer (3 indices per triangle), the edge buffer (built from
** the triangles when none: 3 per triangle) and the point buffer. */
TALMOR_API AVB TriSurfTriList(TriSurf *surface);
TALMOR_API AVB TriSurfEdgeList(TriSurf *surface);
TALMOR_API AVB TriSurfPointList(TriSurf *surface);
/* TriSurfGetTag: the tag text of the type, or null.  TriSurfSetTag sets it
** (one node per type, first-set order); raises 0x80000002. */
TALMOR_API const char *TriSurfGetTag(TriSurf *surface, uint32_t type);
TALMOR_API void TriSurfSetTag(TriSurf *surface, uint32_t type, const char *text);
/* TriSurfTagCount / TriSurfTagByIndex: the tags in list order (null past them). */
TALMOR_API uint32_t TriSurfTagCount(TriSurf *surface);
TALMOR_API const char *TriSurfTagByIndex(TriSurf *surface, uint32_t index, uint32_t *type);
/* TriSurfBound: the cached bound of the positions (built when stale).
** TriSurfXfrmBound: the bound under the transform (null or identity: the
** cached one) into box; the vertex count (box untouched when 0). */
TALMOR_API const BBox *TriSurfBound(TriSurf *surface);
TALMOR_API uint32_t TriSurfXfrmBound(TriSurf *surface, const Matrix4 *matrix, BBox *box);
/* Vectors: the count; type, name, dimension and value buffer by index (no
** range check); the first index of the type with exactly that name, -1 when
** none; the name of the first TXUV vector or null; a TXUV vector's per-vertex
** dP/du, dP/dv (6 floats per vertex, average over its triangles; zero for an
** unused vertex), null for another type. */
TALMOR_API uint32_t TriSurfNumVectors(TriSurf *surface);
TALMOR_API uint32_t TriSurfVecType(TriSurf *surface, uint32_t index);
TALMOR_API const char *TriSurfVecName(TriSurf *surface, uint32_t index);
TALMOR_API uint32_t TriSurfVecDimension(TriSurf *surface, uint32_t index);
TALMOR_API AVB TriSurfVector(TriSurf *surface, uint32_t index);
TALMOR_API int32_t TriSurfLookupVec(TriSurf *surface, uint32_t type, const char *name);
TALMOR_API const char *TriSurfFirstUV(TriSurf *surface);
TALMOR_API AVB TriSurfVecGradient(TriSurf *surface, uint32_t index);
/* TriSurfVectorData: the vector's floats (vertex count x dimension). */
TALMOR_API float *TriSurfVectorData(TriSurf *surface, uint32_t index);
/* TriSurfTriangleData: the triangle indices (3 x triangle count). */
TALMOR_API uint32_t *TriSurfTriangleData(TriSurf *surface);
/*
** TriSurfTransform: positions times the 4 x 4 row-vector transform; a NORM
** vector after the position by the inverse transpose of its 3 x 3 part,
** normalised.  0; 0x80000003 for a null surface or matrix.
*/
TALMOR_API KxResult TriSurfTransform(TriSurf *surface, const Matrix4 *matrix);
/* TriSurfMeshBin: the item's mesh bin for the surface's tags (made when
** missing), the bin its render elements shade with; null for a null
** surface or item, or when no bin can be had. */
TALMOR_API MeshBin *TriSurfMeshBin(TriSurf *surface, CineItem *item);

/* ---- Groups ------------------------------------------------------------------------------ */

/* TriGroupCreate: an empty group whose object holds one reference (raises as
** TriSurfCreate).  TriGroupDestroy releases it. */
TALMOR_API TriGroup *TriGroupCreate(void);
TALMOR_API void TriGroupDestroy(TriGroup *group);
/* TriGroupAddSurf: a new surface appended to the group, which owns it.  Raises. */
TALMOR_API TriSurf *TriGroupAddSurf(TriGroup *group);
/* TriGroupClear: releases every surface; the group is empty again. */
TALMOR_API void TriGroupClear(TriGroup *group);
/* TriGroupCount / TriGroupByIndex: the group's surfaces (0 / null for a null
** group; an index past the count gives null). */
TALMOR_API int32_t TriGroupCount(TriGroup *group);
TALMOR_API TriSurf *TriGroupByIndex(TriGroup *group, int32_t index);
/* TriGroupBound: the cached group bound into box; the vertex total (0, box
** untouched, while no surface has vertices).  TriGroupXfrmBound: recomputed
** under the transform; 0 for a null or empty group. */
TALMOR_API uint32_t TriGroupBound(TriGroup *group, BBox *box);
TALMOR_API uint32_t TriGroupXfrmBound(TriGroup *group, const Matrix4 *matrix, BBox *box);
/* TriGroupBoxAVB: the box's eight corners (made once); with edges, also the
** shared twelve-edge index buffer.  Raises 0x80000002. */
TALMOR_API AVB TriGroupBoxAVB(TriGroup *group, AVB *edges);
/* TriGroupToExport: the object with a reference added; ...Owned without. */
TALMOR_API XObject TriGroupToExport(TriGroup *group);
TALMOR_API XObject TriGroupToExportOwned(TriGroup *group);
/* TriGroupFromExport: the group behind a "trigroup" object (looking through
** translators), or null. */
TALMOR_API TriGroup *TriGroupFromExport(XObject object);

/*
** TriGroupExoExtract: the group of a "tgroup" value (its cell), or null.
** TriGroupBlend: when both groups have as many surfaces, moves every
** destination surface toward the source surface of its index by weight
** (d + (s - d) weight): vertex to vertex by their 'prti' "id" vectors when
** both have one (unmatched vertices keep their values), else over the
** vertices both have; vectors pair by type and name, the position with the
** position.  Raises 0x80000002.
*/
TALMOR_API TriGroup *TriGroupExoExtract(void *value);
TALMOR_API void TriGroupBlend(TriGroup *destination, TriGroup *source, double weight);

/* ---- Generator --------------------------------------------------------------------------- */

/* TriGenCreate: an empty generator (3 components).  Raises 0x80000002. */
TALMOR_API TriGen *TriGenCreate(void);
/*
** TriGenAddVector: declares a vector (vertex-map type dimension); its first
** component.  Only before the first vertex: later raises 0x80000003 (the
** records already stored keep their layout).  Raises 0x80000002.
*/
TALMOR_API uint32_t TriGenAddVector(TriGen *gen, uint32_t type, const char *name);
/* TriGenSetVector: the vector's values of the current vertex. */
TALMOR_API void TriGenSetVector(TriGen *gen, uint32_t first, const float *values);
/* TriGenAddVert: the index of the current vertex at the position, welded to
** an earlier twin within 1e-5.  Raises 0x80000002, 0x80000003 (not finite). */
TALMOR_API uint32_t TriGenAddVert(TriGen *gen, const float *position);
/* TriGenAddTriangle: a triangle of indices TriGenAddVert returned.  Raises. */
TALMOR_API void TriGenAddTriangle(TriGen *gen, uint32_t a, uint32_t b, uint32_t c);
/* TriGenMakeSurf: moves the vertices and triangles into the surface (its
** vectors after the position are replaced) and finishes it.  Raises. */
TALMOR_API void TriGenMakeSurf(TriGen *gen, TriSurf *surface);
TALMOR_API void TriGenDestroy(TriGen *gen);
/* TriGenVertexCount: the distinct vertices so far. */
TALMOR_API uint32_t TriGenVertexCount(TriGen *gen);

/* ---- Queries ----------------------------------------------------------------------------- */

/*
** TriSurfHitTestByRay: the intersection of origin + t dir with the surface
** that the mode keeps: 0 the smallest |t| on the line, 1 the smallest t >= 0,
** 2 the smallest t on the line.  side non-zero: front faces only.  1 with
** the outputs (each may be null: triangle, t, barycentric u and v of the
** second and third corners, the triangle's unit normal); 0 without a hit.
** TriGroupHitTestByRay(F): the nearest over the surfaces in group order
** (ties keep the earlier; F skips the surfaces the filter rejects).
*/
TALMOR_API int32_t TriSurfHitTestByRay(TriSurf *surface, int32_t side, int32_t mode,
                                       const double origin[3], const double direction[3],
                                       uint32_t *triangle, double *distance, double *u, double *v,
                                       double normal[3]);
TALMOR_API int32_t TriGroupHitTestByRay(TriGroup *group, int32_t side, int32_t mode,
                                        const double origin[3], const double direction[3],
                                        TriSurf **surface, uint32_t *triangle, double *distance,
                                        double *u, double *v, double normal[3]);
TALMOR_API int32_t TriGroupHitTestByRayF(TriGroup *group, int32_t side, int32_t mode,
                                         const double origin[3], const double direction[3],
                                         TriSurf **surface, uint32_t *triangle, double *distance,
                                         double *u, double *v, double normal[3],
                                         TriSurfFilterFunc filter, void *filterData);
/*
** TriSurfDistanceToPoint: the nearest surface point to point (radius > 0
** limits the search to the cube of that half-size, the first candidate
** shrinking it); 1 with the triangle, Euclidean distance, barycentric u, v,
** closest point and unit normal; 0 for no triangle.  The flag is not used.
** TriGroupDistanceToPoint: the nearest over the surfaces (ties keep the
** earlier).
*/
TALMOR_API int32_t TriSurfDistanceToPoint(TriSurf *surface, int32_t flag, const double point[3],
                                          double radius, uint32_t *triangle, double *distance,
                                          double *u, double *v, double closest[3],
                                          double normal[3]);
TALMOR_API int32_t TriGroupDistanceToPoint(TriGroup *group, int32_t flag, const double point[3],
                                           double radius, TriSurf **surface, uint32_t *triangle,
                                           double *distance, double *u, double *v,
                                           double closest[3], double normal[3]);
/*
** TriGroupEnumerate: visits the triangles whose boxes pass the test (all
** when null), surface by surface; the first non-zero visit result, else 0.
** A surface without triangles raises 0x80000000.
*/
TALMOR_API int32_t TriGroupEnumerate(TriGroup *group, TriBoxTestFunc test, TriVisitFunc visit,
                                     void *data);

/* ---- Conversions ------------------------------------------------------------------------- */

/*
** TriGroupItemType: the type code of "triSurf" items, 0 before the first
** TriSurfStartup.
** TriGroupFromItem: the group of the item's "surf" channel stored in the
** action; TriGroupFromEval: its evaluated group in the evaluation.  Null
** for a null argument, an item without the channel or without a value.
** A new "triSurf" item made in place of another item (a convert) takes
** its group from that item: a mesh item's mesh, a mesh instance's source
** (a mesh's mesh, a triSurf item's group copied), else the item's surface
** sampled from the edit action at time 0.
*/
/*
** TriGroupAsParticles: a new "tsurf.element" render element (one
** reference) of kind 1 (particles) over every surface of the group in
** order, holding a reference to the group object; it has no item and
** answers the identity transform.  Null when the object is no group or
** the element cannot be made.
*/
TALMOR_API XObject TriGroupAsParticles(XObject group);

TALMOR_API int32_t TriGroupItemType(void);
TALMOR_API TriGroup *TriGroupFromItem(CineItem *item, CineAction *action);
TALMOR_API TriGroup *TriGroupFromEval(CineItem *item, CineEval *evaluation);

/*
** TriGroupFromMesh: adds one welded surface per distinct set of polygon
** tags, with normals and the mesh's public vertex maps; 1 (also for a mesh
** without polygons), 0 when a failure was not passed on.
** TriGroupFromSurf (item or null, an object offering the "surface"
** interface, group): samples every bin that offers a Tableau surface
** element as the renderer does (welded as the generator welds, with
** normals, the element's weight and UV features and, for an item, the
** features its shaders need) into one surface per bin that gave
** triangles, tagged with the bin's tags (MATR "Default" when none is a
** material); 0, or the failure code of the bin count, a bin lookup or a
** bin's sampling, which end the walk (surfaces already added stay); a bin
** whose set-up fails is skipped.  0x80000003 for a null surface or group,
** 0x80000017 before TriSurfStartup.
** TriGroupToMesh: adds the group's triangles to the mesh as FACE polygons
** sharing vertices at equal positions, with tags and vertex maps; 0 done, or
** the failure code.  TriGroupToMeshPartial: the same with a box test
** (surface boxes, then triangle boxes) and flags (1 tags, 2 vertex maps); 1.
** Each adds to what the group or mesh holds.  TriGroupFromMesh and
** TriGroupToMeshPartial raise into the caller's frame (0x80000002).
*/
TALMOR_API int32_t TriGroupFromMesh(TriGroup *group, Mesh *mesh);
TALMOR_API KxResult TriGroupFromSurf(void *context, XObject surface, TriGroup *group);
TALMOR_API KxResult TriGroupToMesh(TriGroup *group, Mesh *mesh);
TALMOR_API int32_t TriGroupToMeshPartial(TriGroup *group, Mesh *mesh, TriBoxTestFunc test,
                                         void *data, uint32_t flags);

TALMOR_END_DECLS

#endif
