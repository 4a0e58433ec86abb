/*
** The mesh plug-in interfaces (unit ikxmesh): their identifiers, slots and
** typed method prototypes, callable from C; the unit's start-up; wrapping
** a mesh into an object and taking it out again; the change mask plug-ins
** see; the translation of mesh port events for mesh listener objects.
**
** Each interface is one X-macro list of its methods,
**     X(slot, Name, result type, (parameters), (arguments))
** from which this header makes the prototype type IKx<Iface>_<Name>Func and
** the slot constant IKX<IFACE>_SLOT_<Name>, and the unit makes its method
** tables and the translators' typed forwarders.  Methods reach their object
** through the interface pointer (first parameter); results are KxResult
** codes unless the prototype says otherwise: 0 success, tests 0 true and 1
** false, 0x80000000 failed, 0x80000001 not implemented, 0x80000003 bad
** argument, 0x80000009 read-only, 0x80000015 index out of range,
** 0x80000017 not found.  An object out-argument carries one reference for
** the caller.
**
** Element handles (points, polygons, edges, vertex maps) are opaque.
**
** Not yet complete: the methods of the polygon, edge and vertex map
** accessors ("acc.polygon", "acc.edge", "acc.vmap") answer 0x80000001
** (null where the result is an element or a text, 0 for the tag string
** count); their signatures are final.  The mesh object's edge and map
** accessor factories and its displacement layer methods answer 0x80000001
** too, until those accessors and the layers are complete.
*/
#ifndef TALMOR_IKXMESH_H
#define TALMOR_IKXMESH_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

/* Turns one method list per interface into what a caller needs to use it: a function pointer type
   for each method and the number of its slot in the method table. A list hands its rows to
   whatever macro it is given, so IKXMESH_DECLARE runs it once with a prototype maker and once with
   a slot maker. Older and newer interfaces share list fragments, so an edit to a fragment reaches
   each interface built from it. The functions at the end start and stop the unit, carry a mesh
   between a bare pointer and an object under differing ownership, and translate change bits
   between two numberings. */
typedef struct Mesh Mesh;
/* The four handle types point to four different incomplete structs, so a compiler reports a point
   handle passed where a polygon is expected, which plain void pointers would let through. Code
   that sees this header alone cannot dereference a handle either. SeamEntry of the map interface
   takes its two elements as void pointers, so that check does not help there. */
typedef struct KxPointHandle *KxPointID;
typedef struct KxPolyHandle *KxPolyID;
typedef struct KxEdgeHandle *KxEdgeID;
/* Map handles travel between interfaces: Current and New of IKxMeshMap answer one, and the map
   value methods of the point, polygon and edge interfaces take one. Mind the argument order in the
   polygon interface: StoredMapValue takes the map and then the point, StoreMapValue and
   DropMapValue the point and then the map. */
typedef struct KxMapHandle *KxMapID;

/* ---- Identifiers (alias, then text) -------------------------------------------------- */

#define IKXMESHSERVICE_IID_TEXT   "82B739EC-F92E-4CC9-A5FB-584A866D5897" /* "meshservice" */
/* The identifier asked for decides which slot constants and prototypes apply to the pointer that
   comes back. The three mesh identifiers stand for three different table layouts, so a pointer got
   with this text goes with the IKXMESH3_ constants and the IKxMesh3_ types. */
#define IKXMESH3_IID_TEXT         "8C7F1CF3-8CE8-4395-9324-A16DD63B4AFE" /* "mesh3" */
/* IKxMesh2 agrees with IKxMesh3 in slots 3 to 39 and 41. Slot 40 is Merge in both but has one
   parameter fewer here, so a call through the IKxMesh3 prototype would not fit the function behind
   it. */
#define IKXMESH2_IID_TEXT         "A9E30646-D729-4850-B4C4-F00A5E93FE25" /* "mesh2" */
/* The oldest layout parts from the newer ones after slot 28. Slot 29 is BatchBegin here but
   SetMultiresSubdivObject in IKxMesh2 and IKxMesh3, so mixing up the constants calls a different
   method instead of failing cleanly. */
#define IKXMESH1_IID_TEXT         "1F1BB7BF-A862-4810-95FF-3346AF738209" /* "mesh" */
#define IKXPOINT_IID_TEXT         "37B477FE-ED3C-4EDC-A4A8-9BB24F58A4E6" /* "point" */
#define IKXPOLYGON2_IID_TEXT      "DD64141D-DC92-4348-B45B-F73FC64F1E52" /* "polygon2" */
/* Slots 3 to 18 mean the same as in IKxPolygon2; from 19 on the numbers differ by one. New, for
   example, is slot 19 through this interface and slot 20 through "polygon2". */
#define IKXPOLYGON1_IID_TEXT      "5839056D-28BF-4D72-8A26-E4AA00DA788F" /* "polygon" */
#define IKXEDGE_IID_TEXT          "19A44432-E2CF-4BCF-9EA6-D696E7A0F16E" /* "edge" */
#define IKXMESHMAP_IID_TEXT       "2AEBA454-2AC4-4F1E-B892-7A16F7601030" /* "meshmap" */
/* A table of this interface begins with the five methods of IKxMeshOperation1 at the same slots
   and adds slots 8 and 9. The two still have separate identifiers, because a holder of the older
   one must not reach past slot 7. */
#define IKXMESHOPERATION2_IID_TEXT "71D124CB-8D2A-4E5A-814D-3921D9986D3A" /* "meshoperation2" */
#define IKXMESHMETADATA_IID_TEXT  "2C6633EE-BFB0-41B5-BB36-2B1EBE310D3E" /* "meshmetadata" */
/* This identifier and those for mesh metadata, script query, visitor and monitor come without a
   method list here, so there are no prototype types or slot constants to go with them. */
#define IKXMESHXTRADATA_IID_TEXT  "A9CC9F05-AB4F-45AD-AEB0-F3A2D1F66A98" /* "meshxtradata" */
/* Without an alias of their own. */
#define IKXMESHOPERATION1_IID_TEXT "98103095-54AC-45CD-8685-84614D996AC2"
/* The current listener interface has two methods, Destroy and Changes; an object that offers this
   identifier must fill both slots. */
#define MESHLISTENER_IID_TEXT     "9373A003-BEBC-44D4-ADEB-36862F0AFC38"
/* The older listener interface has Destroy alone. Its table ends where the Changes slot of the
   newer one would be, so slot 4 must not be called on a pointer got with this identifier. */
#define MESHLISTENER1_IID_TEXT    "957900AC-BC06-45D9-B1B1-9CC5A2AEC026"
#define IKXMESHFILTER_IID_TEXT    "9AA6236A-CF0F-4E72-B8F3-20BBC5532B61"
/* Both filter interfaces have six slots under the same method names, so neither slot numbers nor
   table size tell them apart. The identifier is what says whether Evaluate at slot 4 takes the
   extra integer. */
#define IKXMESHFILTER1_IID_TEXT   "F5896BA1-7EC5-4EE9-852F-BF977E451953"
/* The tag methods have an interface pointer of their own, separate from the polygon interface of
   the same accessor. Slot 3 is TagGet through this one and CloneAccessor through the polygon one,
   so the two pointers cannot stand in for each other. */
#define IKXMESHTAGS_IID_TEXT      "C2004BC7-6A90-4BD3-BDF7-B375C790DB70"
#define IKXMESHSCRIPTQUERY_IID_TEXT "0434F07E-AD4A-492F-AD43-3249BD16994D"
#define IKXVISITOR_IID_TEXT       "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
#define IKXMONITOR_IID_TEXT       "2B514D4C-5142-4687-BCEF-B0FD44A33146"

/* ---- IKxMeshService, on the "global" object ------------------------------------------ */

#define IKXMESHSERVICE_METHODS(X)                                                              \
  X(3, ScriptQueryStub, KxResult, (XObject self), (self))                                      \
  X(4, ComposeMarkMode, KxResult, (XObject self, const char *setNames, const char *clearNames, \
                                   uint32_t *mode), (self, setNames, clearNames, mode))        \
  X(5, MapTypeFromName, KxResult, (XObject self, const char *name, uint32_t *type),            \
    (self, name, type))                                                                        \
  X(6, MapTypeToName, KxResult, (XObject self, uint32_t type, const char **name),              \
    (self, type, name))                                                                        \
  X(7, MapTypeDimension, KxResult, (XObject self, uint32_t type, uint32_t *dimension),         \
    (self, type, dimension))                                                                   \
  X(8, MapTypeIsEdgeMap, KxResult, (XObject self, uint32_t type), (self, type))                \
  X(9, MapTypeIsContinuous, KxResult, (XObject self, uint32_t type), (self, type))             \
  X(10, MapTypeIsZeroDefault, KxResult, (XObject self, uint32_t type), (self, type))           \
  X(11, CreateScratchMesh, KxResult, (XObject self, XObject *mesh), (self, mesh))              \
  X(12, TriGroupFromMeshObject, KxResult, (XObject self, XObject group, XObject mesh),         \
    (self, group, mesh))                                                                       \
  X(13, WrapMesh, KxResult, (XObject self, Mesh *mesh, XObject *object), (self, mesh, object)) \
  X(14, UnwrapMesh, Mesh *, (XObject self, XObject object), (self, object))                    \
  X(15, TriGroupFromSurfaceObject, KxResult, (XObject self, XObject group, XObject surface),   \
    (self, group, surface))                                                                    \
  X(16, TriGroupToMeshObject, KxResult, (XObject self, XObject mesh, XObject group),           \
    (self, mesh, group))                                                                       \
  X(17, TransformTriGroup, KxResult, (XObject self, XObject group, const Matrix4 *matrix),     \
    (self, group, matrix))                                                                     \
  X(18, CreateSlice, KxResult, (XObject self, XObject *object), (self, object))                \
  X(19, CreateSolidDrill, KxResult, (XObject self, XObject *object), (self, object))           \
  X(20, IsProceduralMeshItem, KxResult, (XObject self, XObject item), (self, item))            \
  X(21, ItemOfMesh, KxResult, (XObject self, XObject mesh, XObject *item), (self, mesh, item)) \
  X(22, CurveGroupOfMesh, KxResult, (XObject self, XObject mesh, const Matrix4 *matrix,        \
                                     XObject *curveGroup), (self, mesh, matrix, curveGroup))   \
  X(23, MeshDataOfSurface, KxResult, (XObject self, XObject mesh, XObject surface,             \
                                      int32_t option), (self, mesh, surface, option))          \
  X(24, SurfaceOfMesh, KxResult, (XObject self, XObject mesh, XObject item, XObject *surface), \
    (self, mesh, item, surface))                                                               \
  X(25, MetaDataOfMesh, KxResult, (XObject self, XObject mesh, const char *server,             \
                                   XObject *data), (self, mesh, server, data))
/* The highest slot plus one: the last method, MetaDataOfMesh, is 25, and slots count from 0, so a
   table has 26 entries including 0 to 2, which the lists leave out. A new last method must raise
   this number with it. The mode word ComposeMarkMode answers has two halves: IKXMESH_MARK_SELECT
   in the low 16 bits with IKXMESH_MARK_HIDE moved into the high 16 gives 0x80001000, select mark
   set and hide mark clear. */
#define IKXMESHSERVICE_SLOTS 26

/* ---- IKxMesh3 ("mesh.ro", "mesh.rw"); IKxMesh2 and IKxMesh1 are its older forms -------- */

/* Slots 3 to 28, the same in all three. */
#define IKXMESH_METHODS_COMMON(X)                                                              \
  X(3, PointCount, KxResult, (XObject self, int32_t *count), (self, count))                    \
  X(4, PolygonCount, KxResult, (XObject self, int32_t *count), (self, count))                  \
  X(5, EdgeCount, KxResult, (XObject self, int32_t *count), (self, count))                     \
  X(6, MapCount, KxResult, (XObject self, int32_t *count), (self, count))                      \
  X(7, BoundingBox, KxResult, (XObject self, uint32_t mode, BBox *box), (self, mode, box))     \
  X(8, MostPolygonsAtPoint, KxResult, (XObject self, uint32_t mode, int32_t *count),           \
    (self, mode, count))                                                                       \
  X(9, LargestPolygonSize, KxResult, (XObject self, uint32_t mode, int32_t *count),            \
    (self, mode, count))                                                                       \
  X(10, SetDefaultTag, KxResult, (XObject self, uint32_t type, const char *text),              \
    (self, type, text))                                                                        \
  X(11, NewPointAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))       \
  X(12, NewPolygonAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))     \
  X(13, NewEdgeAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))        \
  X(14, NewMapAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))         \
  X(15, SetChanged, KxResult, (XObject self, uint32_t mask), (self, mask))                     \
  X(16, SubdivLevel, KxResult, (XObject self, int32_t *level), (self, level))                  \
  X(17, SetSubdivLevel, KxResult, (XObject self, int32_t level), (self, level))                \
  X(18, SubdivLinearUV, KxResult, (XObject self, int32_t *flag), (self, flag))                 \
  X(19, SetSubdivLinearUV, KxResult, (XObject self, int32_t flag), (self, flag))               \
  X(20, MultiresBoundRule, KxResult, (XObject self, int32_t *rule), (self, rule))              \
  X(21, SetMultiresBoundRule, KxResult, (XObject self, int32_t rule), (self, rule))            \
  X(22, IsSameMesh, KxResult, (XObject self, XObject other), (self, other))                    \
  X(23, TagStringCount, int32_t, (XObject self, uint32_t type), (self, type))                  \
  X(24, TagStringByIndex, KxResult, (XObject self, uint32_t type, uint32_t index,              \
                                     const char **text), (self, type, index, text))            \
  X(25, MultiresLevel, KxResult, (XObject self, int32_t *level), (self, level))                \
  X(26, SetMultiresLevel, KxResult, (XObject self, int32_t level), (self, level))              \
  X(27, MultiresCurrentLevel, KxResult, (XObject self, int32_t *level), (self, level))         \
  X(28, SetMultiresCurrentLevel, KxResult, (XObject self, int32_t level), (self, level))
/* Slots 29 to 37 of IKxMesh3 and IKxMesh2. */
#define IKXMESH_METHODS_LAYERS(X)                                                              \
  X(29, SetMultiresSubdivObject, KxResult, (XObject self, XObject object), (self, object))     \
  X(30, NotifyChanged, KxResult, (XObject self, uint32_t mask), (self, mask))                  \
  X(31, DispLayerCount, KxResult, (XObject self, int32_t *count), (self, count))               \
  X(32, DispLayerName, const char *, (XObject self, int32_t index), (self, index))             \
  X(33, DispLayerLookup, KxResult, (XObject self, const char *name, int32_t *index),           \
    (self, name, index))                                                                       \
  X(34, CurrentDispLayer, KxResult, (XObject self, int32_t *index), (self, index))             \
  X(35, DispLayerEnabled, KxResult, (XObject self, int32_t index, uint32_t *flag),             \
    (self, index, flag))                                                                       \
  X(36, DispLayerOpacity, KxResult, (XObject self, int32_t index, double *opacity),            \
    (self, index, opacity))                                                                    \
  X(37, SetDispLayerOpacity, KxResult, (XObject self, int32_t index, double opacity),          \
    (self, index, opacity))
/* The batch pair: slots 38 and 39 of IKxMesh3 and IKxMesh2, 29 and 30 of IKxMesh1. */
#define IKXMESH_METHODS_BATCH(X, base)                                                         \
  X(base, BatchBegin, KxResult, (XObject self), (self))                                        \
  X(base + 1, BatchEnd, KxResult, (XObject self), (self))
/* A fragment of its own because IKxMesh3 and IKxMesh2 both have Clear at slot 41, while the Merge
   row just before it differs between them and has to be written out in each list. */
#define IKXMESH_METHODS_CLEAR(X) X(41, Clear, KxResult, (XObject self), (self))
/* The pieces follow slot order: 3 to 28, 29 to 37, 38 and 39, 40, 41, then 42 and 43. Keep it so,
   with the highest slot last, because the closing enumerator made by IKXMESH_DECLARE counts on
   from the final row. A row added to one of the shared fragments would also appear in the older
   interfaces, so new methods belong at the end of this list. */
#define IKXMESH3_METHODS(X)                                                                    \
  IKXMESH_METHODS_COMMON(X)                                                                    \
  IKXMESH_METHODS_LAYERS(X)                                                                    \
  IKXMESH_METHODS_BATCH(X, 38)                                                                 \
  X(40, Merge, KxResult, (XObject self, XObject other, uint32_t mode), (self, other, mode))    \
  IKXMESH_METHODS_CLEAR(X)                                                                     \
  X(42, ChangeTracker, KxResult, (XObject self, XObject *tracker), (self, tracker))            \
  X(43, MergeTransformed, KxResult, (XObject self, XObject other, const Matrix4 *matrix,       \
                                     uint32_t mode), (self, other, matrix, mode))
/* One past MergeTransformed at 43. Not every slot answers a KxResult: TagStringCount (23) gives
   the count itself and DispLayerName (32) gives a text pointer, so a test for result codes does
   not apply to those two. */
#define IKXMESH3_SLOTS 44
/* IKxMesh2: IKxMesh3 without slots 42 and 43; its merge takes no mode (the
** translator passes 0x3FF07F). */
#define IKXMESH2_MERGE_MODE 0x3FF07Fu
/* Built from the same fragments as IKxMesh3 as far as the layouts agree. Merge is spelled out
   again because its parameter list is part of the prototype type: IKxMesh2_MergeFunc takes the
   object and the other mesh, IKxMesh3_MergeFunc a mode as well. */
#define IKXMESH2_METHODS(X)                                                                    \
  IKXMESH_METHODS_COMMON(X)                                                                    \
  IKXMESH_METHODS_LAYERS(X)                                                                    \
  IKXMESH_METHODS_BATCH(X, 38)                                                                 \
  X(40, Merge, KxResult, (XObject self, XObject other), (self, other))                         \
  IKXMESH_METHODS_CLEAR(X)
/* One past Clear at 41. The tracker and transformed merge slots of IKxMesh3 lie beyond this end,
   so a pointer to this interface must not be used with slots 42 and 43. */
#define IKXMESH2_SLOTS 42
/* Without the layer fragment the batch pair moves down to follow the common part directly. The
   fragment takes its first slot as an argument for this reason: 29 gives BatchBegin 29 and
   BatchEnd 29 + 1 = 30, where the newer lists pass 38 and get 38 and 39. */
#define IKXMESH1_METHODS(X)                                                                    \
  IKXMESH_METHODS_COMMON(X)                                                                    \
  IKXMESH_METHODS_BATCH(X, 29)
/* One past BatchEnd at 30. There is no Merge or Clear in this form. */
#define IKXMESH1_SLOTS 31

/* ---- IKxPolygon2 and IKxTags ("acc.polygon"); IKxPolygon1 its older form ----------------- */

/* Slots 3 to 18 of both. */
#define IKXPOLYGON_METHODS_HEAD(X)                                                             \
  X(3, CloneAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))           \
  X(4, Enumerate, KxResult, (XObject self, uint32_t mode, XObject visitor, XObject monitor),   \
    (self, mode, visitor, monitor))                                                            \
  X(5, MarksMatch, KxResult, (XObject self, uint32_t mode), (self, mode))                      \
  X(6, ChangeMarks, KxResult, (XObject self, uint32_t mode), (self, mode))                     \
  X(7, Select, KxResult, (XObject self, KxPolyID polygon), (self, polygon))                    \
  X(8, SelectByIndex, KxResult, (XObject self, int32_t index), (self, index))                  \
  X(9, Current, KxPolyID, (XObject self), (self))                                              \
  X(10, Index, KxResult, (XObject self, int32_t *index), (self, index))                        \
  X(11, Type, KxResult, (XObject self, uint32_t *type), (self, type))                          \
  X(12, VertexCount, KxResult, (XObject self, int32_t *count), (self, count))                  \
  X(13, VertexByIndex, KxResult, (XObject self, int32_t index, KxPointID *point),              \
    (self, index, point))                                                                      \
  X(14, StartFlagSet, KxResult, (XObject self), (self))                                        \
  X(15, EndFlagSet, KxResult, (XObject self), (self))                                          \
  X(16, Normal, KxResult, (XObject self, double *normal), (self, normal))                      \
  X(17, StoredMapValue, KxResult, (XObject self, KxMapID map, KxPointID point, float *values), \
    (self, map, point, values))                                                                \
  X(18, EffectiveMapValue, KxResult,                                                           \
    (XObject self, KxMapID map, KxPointID point, float *values), (self, map, point, values))
/* IKxPolygon2 slots 20 to 45, IKxPolygon1 slots 19 to 44 (numbered here as in IKxPolygon2). */
#define IKXPOLYGON_METHODS_BODY(X)                                                             \
  X(20, New, KxResult, (XObject self, uint32_t type, const KxPointID *points, int32_t count,   \
                        int32_t reversed, KxPolyID *polygon),                                  \
    (self, type, points, count, reversed, polygon))                                            \
  X(21, NewFromPrototype, KxResult, (XObject self, uint32_t type, const KxPointID *points,     \
                                     int32_t count, int32_t reversed, KxPolyID *polygon),      \
    (self, type, points, count, reversed, polygon))                                            \
  X(22, Delete, KxResult, (XObject self), (self))                                              \
  X(23, SetStartFlag, KxResult, (XObject self, int32_t flag), (self, flag))                    \
  X(24, SetEndFlag, KxResult, (XObject self, int32_t flag), (self, flag))                      \
  X(25, SetVertexList, KxResult, (XObject self, const KxPointID *points, int32_t count,        \
                                  int32_t reversed), (self, points, count, reversed))          \
  X(26, StoreMapValue, KxResult, (XObject self, KxPointID point, KxMapID map,                  \
                                  const float *values), (self, point, map, values))            \
  X(27, DropMapValue, KxResult, (XObject self, KxPointID point, KxMapID map),                  \
    (self, point, map))                                                                        \
  X(28, ResetOutline, KxResult, (XObject self), (self))                                        \
  X(29, AddOutlineEdge, KxResult, (XObject self, KxPointID a, KxPointID b), (self, a, b))      \
  X(30, BuildFromOutline, KxResult, (XObject self, uint32_t type, KxPolyID *polygon),          \
    (self, type, polygon))                                                                     \
  X(31, BuildFromOutlineLike, KxResult, (XObject self, KxPolyID *polygon), (self, polygon))    \
  X(32, PickByRay, KxResult, (XObject self, const double *origin, const double *direction,     \
                              double *normal, double *distance),                               \
    (self, origin, direction, normal, distance))                                               \
  X(33, PickNearest, KxResult, (XObject self, double maxDistance, const double *position,      \
                                double *hit, double *normal, double *distance),                \
    (self, maxDistance, position, hit, normal, distance))                                      \
  X(34, IndexOfPoint, KxResult, (XObject self, KxPointID point, int32_t *index),               \
    (self, point, index))                                                                      \
  X(35, IndexOfEdge, KxResult, (XObject self, KxPointID a, KxPointID b, int32_t *index),       \
    (self, a, b, index))                                                                       \
  X(36, CommonEdge, KxResult, (XObject self, KxPolyID other, KxEdgeID *edge),                  \
    (self, other, edge))                                                                       \
  X(37, IsBorder, KxResult, (XObject self), (self))                                            \
  X(38, InsidePoint, KxResult, (XObject self, double *position), (self, position))             \
  X(39, BestEarPoint, KxResult, (XObject self, const KxPointID *points, int32_t count,         \
                                 int32_t *index), (self, points, count, index))                \
  X(40, Triangulate, KxResult, (XObject self, int32_t *count), (self, count))                  \
  X(41, TriangleAt, KxResult, (XObject self, int32_t index, KxPointID *a, KxPointID *b,        \
                               KxPointID *c), (self, index, a, b, c))                          \
  X(42, DropTriangles, KxResult, (XObject self), (self))                                       \
  X(43, VisitInBox, KxResult, (XObject self, uint32_t mode, XObject visitor,                   \
                               const double *minimum, const double *maximum),                  \
    (self, mode, visitor, minimum, maximum))                                                   \
  X(44, VisitAlongRay, KxResult, (XObject self, uint32_t mode, XObject visitor,                \
                                  const double *origin, const double *direction),              \
    (self, mode, visitor, origin, direction))                                                  \
  X(45, VisitAlongLine, KxResult, (XObject self, uint32_t mode, XObject visitor,               \
                                   const double *origin, const double *direction),             \
    (self, mode, visitor, origin, direction))
/* Area sits at slot 19, between the head and the body, and is the reason the two are separate
   fragments: the older interface joins them without it and so has each body method one slot lower.
   The methods from 46 on are found in this interface alone. IsBorder and MarksMatch are tests,
   where 0 means true, so using the result directly as a C condition turns the answer round. */
#define IKXPOLYGON2_METHODS(X)                                                                 \
  IKXPOLYGON_METHODS_HEAD(X)                                                                   \
  X(19, Area, KxResult, (XObject self, double *area), (self, area))                            \
  IKXPOLYGON_METHODS_BODY(X)                                                                   \
  X(46, FillCurves, KxResult, (XObject self, const KxPolyID *curves, int32_t count,            \
                               KxPolyID *polygon), (self, curves, count, polygon))             \
  X(47, Symmetric, KxResult, (XObject self, KxPolyID *polygon), (self, polygon))               \
  X(48, FindAtUV, KxResult, (XObject self, const char *map, const double *uv,                  \
                             double *position, double *normal, double *du, double *dv),        \
    (self, map, uv, position, normal, du, dv))                                                 \
  X(49, VisitAtUV, KxResult, (XObject self, uint32_t mode, const char *map, int32_t search,    \
                              const double *uv, XObject visitor),                              \
    (self, mode, map, search, uv, visitor))                                                    \
  X(50, VisitInBin, KxResult, (XObject self, uint32_t mode, XObject visitor, XObject key),     \
    (self, mode, visitor, key))                                                                \
  X(51, MeshObject, KxResult, (XObject self, XObject *mesh), (self, mesh))                     \
  X(52, VisitByTag, KxResult, (XObject self, uint32_t mode, uint32_t type, const char *tag,    \
                               XObject visitor), (self, mode, type, tag, visitor))             \
  X(53, Part, KxResult, (XObject self, int32_t *part), (self, part))                           \
  X(54, UVIsland, KxResult, (XObject self, KxMapID map, int32_t *part), (self, map, part))
/* One past UVIsland at 54. The out-arguments differ in width across the list: normals, positions
   and the area are double, map values are float, so the buffer has to match the prototype of the
   very method called. */
#define IKXPOLYGON2_SLOTS 55
/* The last body method is written as slot 45 but lies at 44 in this interface, and 44 + 1 = 45.
   The number equals the IKxPolygon2 slot of VisitAlongLine by coincidence of the shift; here it is
   already past the end. */
#define IKXPOLYGON1_SLOTS 45
/* Two ways to reach a tag: TagGet and TagSet go by type, TagByIndex goes by position and answers
   both the type and the text. The position is int32_t here, while TagStringByIndex of the mesh
   interface takes it as uint32_t. Numbering starts again at 3 because each interface has its own
   method table. */
#define IKXTAGS_METHODS(X)                                                                     \
  X(3, TagGet, KxResult, (XObject self, uint32_t type, const char **text), (self, type, text)) \
  X(4, TagSet, KxResult, (XObject self, uint32_t type, const char *text), (self, type, text))  \
  X(5, TagCount, KxResult, (XObject self, int32_t *count), (self, count))                      \
  X(6, TagByIndex, KxResult, (XObject self, int32_t index, uint32_t *type, const char **text), \
    (self, index, type, text))
/* One past TagByIndex at 6; slots 0 to 2 are counted as in the other interfaces. */
#define IKXTAGS_SLOTS 7

/* ---- IKxPoint ("acc.point") ------------------------------------------------------------ */

#define IKXPOINT_METHODS(X)                                                                    \
  X(3, CloneAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))           \
  X(4, Enumerate, KxResult, (XObject self, uint32_t mode, XObject visitor, XObject monitor),   \
    (self, mode, visitor, monitor))                                                            \
  X(5, MarksMatch, KxResult, (XObject self, uint32_t mode), (self, mode))                      \
  X(6, ChangeMarks, KxResult, (XObject self, uint32_t mode), (self, mode))                     \
  X(7, Select, KxResult, (XObject self, KxPointID point), (self, point))                       \
  X(8, SelectByIndex, KxResult, (XObject self, uint32_t index), (self, index))                 \
  X(9, SelectPolygonCorner, KxResult, (XObject self, KxPolyID polygon, int32_t index),         \
    (self, polygon, index))                                                                    \
  X(10, Current, KxPointID, (XObject self), (self))                                            \
  X(11, Index, KxResult, (XObject self, int32_t *index), (self, index))                        \
  X(12, Position, KxResult, (XObject self, float *position), (self, position))                 \
  X(13, Normal, KxResult, (XObject self, KxPolyID polygon, double *normal),                    \
    (self, polygon, normal))                                                                   \
  X(14, StoredMapValue, KxResult, (XObject self, KxMapID map, float *values),                  \
    (self, map, values))                                                                       \
  X(15, EffectiveMapValue, KxResult, (XObject self, KxMapID map, float *values),               \
    (self, map, values))                                                                       \
  X(16, PolygonCount, KxResult, (XObject self, int32_t *count), (self, count))                 \
  X(17, PolygonByIndex, KxResult, (XObject self, int32_t index, KxPolyID *polygon),            \
    (self, index, polygon))                                                                    \
  X(18, New, KxResult, (XObject self, const double *position, KxPointID *point),               \
    (self, position, point))                                                                   \
  X(19, Copy, KxResult, (XObject self, KxPointID *point), (self, point))                       \
  X(20, Delete, KxResult, (XObject self), (self))                                              \
  X(21, SetPosition, KxResult, (XObject self, const double *position), (self, position))       \
  X(22, StoreMapValue, KxResult, (XObject self, KxMapID map, const float *values),             \
    (self, map, values))                                                                       \
  X(23, DropMapValue, KxResult, (XObject self, KxMapID map), (self, map))                      \
  X(24, CornerPosition, KxResult, (XObject self, float *position), (self, position))           \
  X(25, NeighbourCount, KxResult, (XObject self, int32_t *count), (self, count))               \
  X(26, NeighbourByIndex, KxResult, (XObject self, int32_t index, KxPointID *point),           \
    (self, index, point))                                                                      \
  X(27, EdgeCount, KxResult, (XObject self, int32_t *count), (self, count))                    \
  X(28, EdgeByIndex, KxResult, (XObject self, int32_t index, KxEdgeID *edge),                  \
    (self, index, edge))                                                                       \
  X(29, Symmetric, KxResult, (XObject self, KxPointID *point), (self, point))                  \
  X(30, OnSymmetryPlane, KxResult, (XObject self), (self))                                     \
  X(31, MeshObject, KxResult, (XObject self, XObject *mesh), (self, mesh))                     \
  X(32, Part, KxResult, (XObject self, int32_t *part), (self, part))
/* One past Part at 32. Position and CornerPosition fill float arrays, whereas New and SetPosition
   read double and Normal fills double, so a position read from one point has to be widened before
   it is handed to another. SelectByIndex takes an unsigned index here but a signed one in the
   polygon and edge interfaces, so a negative number would arrive as a very large index. */
#define IKXPOINT_SLOTS 33

/* ---- IKxEdge ("acc.edge") -------------------------------------------------------------- */

#define IKXEDGE_METHODS(X)                                                                     \
  X(3, CloneAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))           \
  X(4, Enumerate, KxResult, (XObject self, uint32_t mode, XObject visitor),                    \
    (self, mode, visitor))                                                                     \
  X(5, MarksMatch, KxResult, (XObject self, uint32_t mode), (self, mode))                      \
  X(6, ChangeMarks, KxResult, (XObject self, uint32_t mode), (self, mode))                     \
  X(7, Select, KxResult, (XObject self, KxEdgeID edge), (self, edge))                          \
  X(8, SelectBetween, KxResult, (XObject self, KxPointID a, KxPointID b), (self, a, b))        \
  X(9, Current, KxEdgeID, (XObject self), (self))                                              \
  X(10, EdgePoints, KxResult, (XObject self, KxPointID *a, KxPointID *b), (self, a, b))        \
  X(11, StoredMapValue, KxResult, (XObject self, KxMapID map, float *values),                  \
    (self, map, values))                                                                       \
  X(12, EffectiveMapValue, KxResult, (XObject self, KxMapID map, float *values),               \
    (self, map, values))                                                                       \
  X(13, StoreMapValue, KxResult, (XObject self, KxMapID map, const float *values),             \
    (self, map, values))                                                                       \
  X(14, DropMapValue, KxResult, (XObject self, KxMapID map), (self, map))                      \
  X(15, PolygonCount, KxResult, (XObject self, int32_t *count), (self, count))                 \
  X(16, PolygonByIndex, KxResult, (XObject self, int32_t index, KxPolyID *polygon),            \
    (self, index, polygon))                                                                    \
  X(17, AnyPolygon, KxResult, (XObject self, KxPolyID *polygon, int32_t *number),              \
    (self, polygon, number))                                                                   \
  X(18, CommonPolygon, KxResult, (XObject self, KxEdgeID other, KxPolyID *polygon),            \
    (self, other, polygon))                                                                    \
  X(19, IsBorder, KxResult, (XObject self), (self))                                            \
  X(20, Symmetric, KxResult, (XObject self, KxEdgeID *edge), (self, edge))                     \
  X(21, OnSymmetryPlane, KxResult, (XObject self), (self))                                     \
  X(22, Index, KxResult, (XObject self, int32_t *index), (self, index))                        \
  X(23, SelectByIndex, KxResult, (XObject self, int32_t index), (self, index))                 \
  X(24, MeshObject, KxResult, (XObject self, XObject *mesh), (self, mesh))
/* One past MeshObject at 24. Unlike its counterparts for points, polygons and maps, Enumerate of
   edges has no monitor argument, so the prototypes are not interchangeable although each is slot
   4. IsBorder and OnSymmetryPlane are tests and answer 0 for yes. */
#define IKXEDGE_SLOTS 25

/* ---- IKxMeshMap ("acc.vmap") ----------------------------------------------------------- */

#define IKXMESHMAP_METHODS(X)                                                                  \
  X(3, CloneAccessor, KxResult, (XObject self, XObject *accessor), (self, accessor))           \
  X(4, Enumerate, KxResult, (XObject self, uint32_t mode, XObject visitor, XObject monitor),   \
    (self, mode, visitor, monitor))                                                            \
  X(5, Select, KxResult, (XObject self, KxMapID map), (self, map))                             \
  X(6, SelectByName, KxResult, (XObject self, uint32_t type, const char *name),                \
    (self, type, name))                                                                        \
  X(7, RestrictToType, KxResult, (XObject self, uint32_t type), (self, type))                  \
  X(8, Current, KxMapID, (XObject self), (self))                                               \
  X(9, Name, KxResult, (XObject self, const char **name), (self, name))                        \
  X(10, Type, KxResult, (XObject self, uint32_t *type), (self, type))                          \
  X(11, Dimension, KxResult, (XObject self, uint32_t *dimension), (self, dimension))           \
  X(12, IsEdgeMap, KxResult, (XObject self), (self))                                           \
  X(13, IsContinuous, KxResult, (XObject self), (self))                                        \
  X(14, IsZeroDefault, KxResult, (XObject self), (self))                                       \
  X(15, New, KxResult, (XObject self, uint32_t type, const char *name, KxMapID *map),          \
    (self, type, name, map))                                                                   \
  X(16, Delete, KxResult, (XObject self), (self))                                              \
  X(17, ClearValues, KxResult, (XObject self), (self))                                         \
  X(18, VisitPointValues, KxResult, (XObject self, XObject visitor, XObject points),           \
    (self, visitor, points))                                                                   \
  X(19, VisitCornerValues, KxResult, (XObject self, XObject visitor, XObject points,           \
                                      XObject polygons), (self, visitor, points, polygons))    \
  X(20, VisitEdgeValues, KxResult, (XObject self, XObject visitor, XObject edges),             \
    (self, visitor, edges))                                                                    \
  X(21, SetName, KxResult, (XObject self, const char *name), (self, name))                     \
  X(22, VisitSeams, KxResult, (XObject self, XObject visitor, XObject first, XObject second),  \
    (self, visitor, first, second))                                                            \
  X(23, SeamEntry, KxResult, (XObject self, void *element1, void *element2, const float **value, \
                              uint32_t *flags), (self, element1, element2, value, flags))
/* One past SeamEntry at 23. SeamEntry hands out a pointer to float values through its value
   argument, whereas the StoredMapValue methods elsewhere fill an array the caller brings. Maps are
   selected by handle or by type and name; there is no selection by index as the element accessors
   have. */
#define IKXMESHMAP_SLOTS 24

/* ---- Interfaces plug-ins implement ------------------------------------------------------
** Mesh listeners: IKxMeshListener (destroy, changes with the SDK mask) and
** the older IKxMeshListener1 (destroy only).  A change of the map list
** alone (internal bit 0x8) has no SDK bit and arrives as mask 0.
** Mesh operations: IKxMeshOperation2 (slots 3 to 9) and the older
** IKxMeshOperation1 (3 to 7); the methods are the plug-in's own.
** Mesh filters: IKxMeshFilter (kind word, evaluate with an extra argument,
** one more method) and the older IKxMeshFilter1 (evaluate without it).
*/
#define MESHLISTENER_METHODS(X)                                                                \
  X(3, Destroy, KxResult, (XObject self), (self))                                              \
  X(4, Changes, KxResult, (XObject self, uint32_t mask), (self, mask))
/* One past Changes at 4. The event word decides which slot is reached: 0x110000 has its low 16
   bits clear and so goes to Destroy, while an event of 0x8 has a low bit set and calls Changes,
   although its mask comes out as 0. A listener must therefore not take mask 0 to mean that nothing
   changed. */
#define MESHLISTENER_SLOTS 5
/* The first row of the newer list by itself, with the same slot and the same parameters. It is
   written as a separate list so that the older interface gets its own type and constant names. */
#define MESHLISTENER1_METHODS(X) X(3, Destroy, KxResult, (XObject self), (self))
/* One past Destroy at 3, so a table of this interface ends before the Changes slot. */
#define MESHLISTENER1_SLOTS 4
/* This list serves twice, as the whole of IKxMeshOperation1 and as the start of IKxMeshOperation2.
   A row changed here changes both interfaces, and a row added here at slot 8 would collide with
   Op8 of the newer one. */
#define IKXMESHOPERATION1_METHODS(X)                                                           \
  X(3, Op3, KxResult, (XObject self, void *p, int32_t a, int32_t b), (self, p, a, b))          \
  X(4, Op4, KxResult, (XObject self, void *p), (self, p))                                      \
  X(5, Op5, KxResult, (XObject self, void *p), (self, p))                                      \
  X(6, Op6, KxResult, (XObject self, void *p, int32_t a), (self, p, a))                        \
  X(7, Op7, KxResult, (XObject self, void *p), (self, p))
/* One past Op7 at 7. The next number, 8, is the first slot that the newer interface adds. */
#define IKXMESHOPERATION1_SLOTS 8
/* The macro X is passed on to the older list, so its five rows come out under the names of the
   newer interface: Op3 becomes IKXMESHOPERATION2_SLOT_Op3 here and IKXMESHOPERATION1_SLOT_Op3
   there, both with the value 3. */
#define IKXMESHOPERATION2_METHODS(X)                                                           \
  IKXMESHOPERATION1_METHODS(X)                                                                 \
  X(8, Op8, KxResult, (XObject self), (self))                                                  \
  X(9, Op9, KxResult, (XObject self), (self))
/* One past Op9 at 9: five methods taken over, two added, and the three entries below slot 3. */
#define IKXMESHOPERATION2_SLOTS 10
/* Kind answers its word directly as uint32_t and not as a KxResult, so a failure code returned
   from it would be read as a kind. Evaluate and Other do answer result codes. */
#define IKXMESHFILTER_METHODS(X)                                                               \
  X(3, Kind, uint32_t, (XObject self), (self))                                                 \
  X(4, Evaluate, KxResult, (XObject self, void *mesh, int32_t extra), (self, mesh, extra))     \
  X(5, Other, KxResult, (XObject self, void *p), (self, p))
/* One past Other at 5, the same size as the older filter table, since the two forms differ in a
   parameter and not in the number of methods. */
#define IKXMESHFILTER_SLOTS 6
/* Written out in full because the row that differs, Evaluate, stands between the two that agree.
   Keep Kind and Other in step with the newer list by hand. */
#define IKXMESHFILTER1_METHODS(X)                                                              \
  X(3, Kind, uint32_t, (XObject self), (self))                                                 \
  X(4, Evaluate, KxResult, (XObject self, void *mesh), (self, mesh))                           \
  X(5, Other, KxResult, (XObject self, void *p), (self, p))
/* One past Other at 5. Equal table sizes do not make the two filter tables exchangeable, as
   Evaluate expects different arguments. */
#define IKXMESHFILTER1_SLOTS 6

/* ---- Prototypes and slot constants ----------------------------------------------------- */

#define IKXMESH_PROTO(iface, slot, name, R, params, args) typedef R(*iface##_##name##Func) params;
/* Makes one enumerator, its comma included, because the lists put nothing between their rows. The
   parentheses keep a computed slot whole: a row with base + 1 and base 38 becomes BatchEnd = (38 +
   1), that is 39. The prototype maker likewise brings its own semicolon. */
#define IKXMESH_SLOT(iface, slot, name, R, params, args) iface##_SLOT_##name = (slot),
/* Runs LIST twice, first for the typedefs and then inside an enum for the slot constants. IFACE is
   pasted to find the two helper macros below, so it must be spelled exactly as in their names. The
   closing SLOT_END_ enumerator has no value of its own and takes the last row plus one: 43 gives
   44 for IKxMesh3, equal to IKXMESH3_SLOTS as long as the list ends with its highest slot. The
   macro ends in a semicolon, so its uses need none. */
#define IKXMESH_DECLARE(iface, IFACE, LIST)                                                    \
  LIST(IKXMESH_DECLARE_P_##IFACE)                                                              \
  enum { LIST(IKXMESH_DECLARE_S_##IFACE) IFACE##_SLOT_END_ };

/* The list rows carry five arguments and no interface name, so each interface has a pair of
   helpers that put the name in front. P is for the prototype and uses the mixed-case name. For
   PointCount the IKxMesh3 helper leads to typedef KxResult (*IKxMesh3_PointCountFunc)(XObject
   self, int32_t *count). The parentheses around the parameters in the row make them one macro
   argument despite their commas. */
#define IKXMESH_DECLARE_P_IKXMESHSERVICE(s, n, R, p, a) IKXMESH_PROTO(IKxMeshService, s, n, R, p, a)
/* S is for the slot and uses the upper-case name: the row for ComposeMarkMode becomes
   IKXMESHSERVICE_SLOT_ComposeMarkMode = (4). Result type, parameters and arguments are passed
   along but not used, so that both helpers accept the same rows. */
#define IKXMESH_DECLARE_S_IKXMESHSERVICE(s, n, R, p, a) IKXMESH_SLOT(IKXMESHSERVICE, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXMESH3(s, n, R, p, a) IKXMESH_PROTO(IKxMesh3, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXMESH3(s, n, R, p, a) IKXMESH_SLOT(IKXMESH3, s, n, R, p, a)
/* Separate types are made even for the methods IKxMesh2 shares with IKxMesh3. This is what lets
   Merge have two prototypes without a clash of names. */
#define IKXMESH_DECLARE_P_IKXMESH2(s, n, R, p, a) IKXMESH_PROTO(IKxMesh2, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXMESH2(s, n, R, p, a) IKXMESH_SLOT(IKXMESH2, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXMESH1(s, n, R, p, a) IKXMESH_PROTO(IKxMesh1, s, n, R, p, a)
/* The batch rows show why the constants are made per interface: IKXMESH1_SLOT_BatchBegin is 29,
   while IKXMESH2_SLOT_BatchBegin and IKXMESH3_SLOT_BatchBegin are 38. */
#define IKXMESH_DECLARE_S_IKXMESH1(s, n, R, p, a) IKXMESH_SLOT(IKXMESH1, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXPOLYGON2(s, n, R, p, a) IKXMESH_PROTO(IKxPolygon2, s, n, R, p, a)
/* The slots are taken as written, since the polygon fragments are numbered for this interface. */
#define IKXMESH_DECLARE_S_IKXPOLYGON2(s, n, R, p, a) IKXMESH_SLOT(IKXPOLYGON2, s, n, R, p, a)
/* IKxPolygon1: the head at its own slots, the body one slot lower. */
#define IKXMESH_DECLARE_P_IKXPOLYGON1(s, n, R, p, a) IKXMESH_PROTO(IKxPolygon1, s, n, R, p, a)
/* Does the renumbering, so it does not go through IKXMESH_SLOT. Rows up to 18 keep their number
   and later ones drop by one to close the gap where Area would be: EffectiveMapValue stays 18, New
   goes from 20 to 19 and VisitAlongLine from 45 to 44. The expression is constant, as an
   enumerator requires. */
#define IKXMESH_DECLARE_S_IKXPOLYGON1(s, n, R, p, a) IKXPOLYGON1_SLOT_##n = (s) > 18 ? (s) - 1 : (s),
/* The slot numbers in this list are those of IKxPolygon2, not the real ones. Whoever expands it
   with another macro, to fill a method table for example, must apply the same shift above 18 or
   use the IKXPOLYGON1_SLOT_ constants; otherwise entry 19 stays empty and the last method lands at
   45, outside a table of 45 entries. */
#define IKXPOLYGON1_METHODS(X) IKXPOLYGON_METHODS_HEAD(X) IKXPOLYGON_METHODS_BODY(X)
#define IKXMESH_DECLARE_P_IKXTAGS(s, n, R, p, a) IKXMESH_PROTO(IKxTags, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXTAGS(s, n, R, p, a) IKXMESH_SLOT(IKXTAGS, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXPOINT(s, n, R, p, a) IKXMESH_PROTO(IKxPoint, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXPOINT(s, n, R, p, a) IKXMESH_SLOT(IKXPOINT, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXEDGE(s, n, R, p, a) IKXMESH_PROTO(IKxEdge, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXEDGE(s, n, R, p, a) IKXMESH_SLOT(IKXEDGE, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXMESHMAP(s, n, R, p, a) IKXMESH_PROTO(IKxMeshMap, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXMESHMAP(s, n, R, p, a) IKXMESH_SLOT(IKXMESHMAP, s, n, R, p, a)
/* The listener names do not follow the pattern of the others: the types begin with
   IKxMeshListener, the constants and the list with MESHLISTENER, without the IKX. IKXMESH_DECLARE
   is given both spellings separately, so this works without a special case. */
#define IKXMESH_DECLARE_P_MESHLISTENER(s, n, R, p, a) IKXMESH_PROTO(IKxMeshListener, s, n, R, p, a)
#define IKXMESH_DECLARE_S_MESHLISTENER(s, n, R, p, a) IKXMESH_SLOT(MESHLISTENER, s, n, R, p, a)
#define IKXMESH_DECLARE_P_MESHLISTENER1(s, n, R, p, a) IKXMESH_PROTO(IKxMeshListener1, s, n, R, p, a)
/* Gives MESHLISTENER1_SLOT_Destroy, with the same value 3 as MESHLISTENER_SLOT_Destroy. No Changes
   constant exists under the older name, so a call to it there does not compile. */
#define IKXMESH_DECLARE_S_MESHLISTENER1(s, n, R, p, a) IKXMESH_SLOT(MESHLISTENER1, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXMESHOPERATION1(s, n, R, p, a) IKXMESH_PROTO(IKxMeshOperation1, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXMESHOPERATION1(s, n, R, p, a) IKXMESH_SLOT(IKXMESHOPERATION1, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXMESHOPERATION2(s, n, R, p, a) IKXMESH_PROTO(IKxMeshOperation2, s, n, R, p, a)
/* Rows reached through the nested IKxMeshOperation1 list pass through this helper too, so the
   newer interface has a complete set of constants from Op3 to Op9. */
#define IKXMESH_DECLARE_S_IKXMESHOPERATION2(s, n, R, p, a) IKXMESH_SLOT(IKXMESHOPERATION2, s, n, R, p, a)
#define IKXMESH_DECLARE_P_IKXMESHFILTER(s, n, R, p, a) IKXMESH_PROTO(IKxMeshFilter, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXMESHFILTER(s, n, R, p, a) IKXMESH_SLOT(IKXMESHFILTER, s, n, R, p, a)
/* Gives IKxMeshFilter1_EvaluateFunc with two parameters, against three in
   IKxMeshFilter_EvaluateFunc. As the slot is 4 in both, the choice of type is what matters when
   calling Evaluate. */
#define IKXMESH_DECLARE_P_IKXMESHFILTER1(s, n, R, p, a) IKXMESH_PROTO(IKxMeshFilter1, s, n, R, p, a)
#define IKXMESH_DECLARE_S_IKXMESHFILTER1(s, n, R, p, a) IKXMESH_SLOT(IKXMESHFILTER1, s, n, R, p, a)

/* The helper macros are expanded here and not where they are defined, so all of them must stand
   above this point. Each interface is declared once; a second use for the same one would define
   its enumerators again and not compile. A new interface needs a list, a P and S pair and one such
   use. The order of these uses is free, since no declaration refers to another. */
IKXMESH_DECLARE(IKxMeshService, IKXMESHSERVICE, IKXMESHSERVICE_METHODS)
IKXMESH_DECLARE(IKxMesh3, IKXMESH3, IKXMESH3_METHODS)
IKXMESH_DECLARE(IKxMesh2, IKXMESH2, IKXMESH2_METHODS)
IKXMESH_DECLARE(IKxMesh1, IKXMESH1, IKXMESH1_METHODS)
IKXMESH_DECLARE(IKxPolygon2, IKXPOLYGON2, IKXPOLYGON2_METHODS)
IKXMESH_DECLARE(IKxPolygon1, IKXPOLYGON1, IKXPOLYGON1_METHODS)
IKXMESH_DECLARE(IKxTags, IKXTAGS, IKXTAGS_METHODS)
IKXMESH_DECLARE(IKxPoint, IKXPOINT, IKXPOINT_METHODS)
IKXMESH_DECLARE(IKxEdge, IKXEDGE, IKXEDGE_METHODS)
IKXMESH_DECLARE(IKxMeshMap, IKXMESHMAP, IKXMESHMAP_METHODS)
IKXMESH_DECLARE(IKxMeshListener, MESHLISTENER, MESHLISTENER_METHODS)
IKXMESH_DECLARE(IKxMeshListener1, MESHLISTENER1, MESHLISTENER1_METHODS)
IKXMESH_DECLARE(IKxMeshOperation1, IKXMESHOPERATION1, IKXMESHOPERATION1_METHODS)
IKXMESH_DECLARE(IKxMeshOperation2, IKXMESHOPERATION2, IKXMESHOPERATION2_METHODS)
IKXMESH_DECLARE(IKxMeshFilter, IKXMESHFILTER, IKXMESHFILTER_METHODS)
IKXMESH_DECLARE(IKxMeshFilter1, IKXMESHFILTER1, IKXMESHFILTER1_METHODS)

/* The landed names of the listener's two slots. */
#define MESHLISTENER_SLOT_DESTROY MESHLISTENER_SLOT_Destroy
#define MESHLISTENER_SLOT_CHANGES MESHLISTENER_SLOT_Changes

/* Mark bits of mark modes: low 16 bits must be set, high 16 must be clear. */
#define IKXMESH_MARK_HIDE   0x8000u
#define IKXMESH_MARK_HALO   0x4000u
#define IKXMESH_MARK_LOCK   0x2000u
#define IKXMESH_MARK_SELECT 0x1000u
#define IKXMESH_MARK_DELTA  0x0400u
#define IKXMESH_MARK_NEW    0x0200u /* points and polygons the accessors create */
#define IKXMESH_MARK_USER(i) (0x80u >> (i)) /* "user0" 0x80 ... "user7" 0x01 */

TALMOR_BEGIN_DECLS

/*
** MeshSDKChangeMaskFromInternal: the listener mask of internal change bits
** (0x20->0x1, 0x1->0x2, 0x2->0x4, 0x4->0x8, 0x100->0x10, 0x10->0x20,
** 0x200->0x40, 0x400->0x80, 0x800->0x100, 0x8000->0x200, 0x80->0x400);
** other bits are dropped.  MeshSDKChangeMask: the reverse.
*/
TALMOR_API uint32_t MeshSDKChangeMaskFromInternal(uint32_t internalBits);
/* The two numberings overlap in value but not in meaning, so a mask must be translated exactly
   once in each direction: internal 0x20 is listener 0x1, while listener 0x20 is internal 0x10. A
   mask of 0x21 from a plug-in becomes 0x20 | 0x10 = 0x30. The pairs are one to one, so these bits
   survive a round trip, but internal 0x8 has no partner: 0x28 goes out as 0x1 and comes back as
   0x20. */
TALMOR_API uint32_t MeshSDKChangeMask(uint32_t sdkMask);

/*
** MeshListenerTranslator: the port translator of mesh listener objects.
** 0x110000 calls slot 3; an event with low 16 bits calls slot 4 with the
** listener mask of those bits.
*/
TALMOR_API void MeshListenerTranslator(XObject listener, void *portData, uint32_t event,
                                       uint64_t data);

/*
** IKxMeshStartup: counted; the first call starts the mesh library and
** registers the aliases, classes, interfaces, object classes and
** translators of this header; 1.  A failure is passed to the caller's
** frame after the mesh library was stopped again and the count lowered
** (0 when no frame takes it).  IKxMeshShutdown: the call that brings the
** count to 0 stops the mesh library.
*/
TALMOR_API int32_t IKxMeshStartup(void);
/* Call it once for each start-up that answered 1. After two start-ups the first call here brings
   the count from 2 to 1 and the library goes on running; the second stops it. A start-up that
   failed has already lowered the count itself, and a matching shutdown for it would take away the
   count of another user. */
TALMOR_API void IKxMeshShutdown(void);

/*
** MeshToExportNEW: a new "mesh.rw" (writable non-zero) or "mesh.ro" object
** over the mesh, which it does not own, as its IKxMesh3 interface (one
** reference); null for a null mesh.
** MeshExtractNEW: the mesh of a "mesh.ro" or "mesh.rw" object (also behind
** translators); the object keeps it.  Null for any other object.
** MeshExtractTake: the same mesh handed to the caller: an object that owns
** its mesh gives it up (the object keeps only a view of it), any other
** gives a new copy (MeshClone).  Null for any other object.
*/
TALMOR_API XObject MeshToExportNEW(Mesh *mesh, uint32_t writable);
/* The result is borrowed: the caller must not free it and should not keep it longer than the
   object. For an object made by MeshToExportNEW it is the mesh that was passed in, whose own
   holder has to keep it alive while the object is in use. */
TALMOR_API Mesh *MeshExtractNEW(XObject object);
/* The caller owns the result on either path, but what it shares differs. Taken from an owning
   object, it is the mesh the object still looks at, so freeing it while the object is in use
   leaves that view pointing at nothing. From an object made by MeshToExportNEW, which does not own
   its mesh, it is a clone, and edits to it do not show in the original. A null result leaves
   nothing to free. */
TALMOR_API Mesh *MeshExtractTake(XObject object);

/*
** PolyAccessAlloc: a new "acc.polygon" object over the mesh (one reference
** to its IKxPolygon2 interface), writable when bit 0 of writable is set,
** with no current polygon; Select makes a polygon current and Current
** answers it.  Out of memory is passed to the caller's frame; null when no
** frame takes it.
*/
TALMOR_API XObject PolyAccessAlloc(Mesh *mesh, int32_t writable);

/* Closes the block opened before the change mask functions. The exported functions stand inside
   it; the macros, prototype types and slot constants come before it. */
TALMOR_END_DECLS

#endif
