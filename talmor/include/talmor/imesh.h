/*
** Render meshes (unit imesh).
*/
#ifndef TALMOR_IMESH_H
#define TALMOR_IMESH_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct CineItem CineItem;
typedef struct Cinema Cinema;
typedef struct TxCon TxCon;
typedef struct MeshBin MeshBin;
typedef struct MeshEdge MeshEdge;
typedef struct MeshRenderRecord MeshRenderRecord;
typedef struct Polygon Polygon;

/* ---- Surface objects of mesh items ------------------------------------------------------- */

/*
** The read-only surface view of a mesh item's evaluated mesh ("surface.imesh",
** interface "surface"), its bins ("surfBin.imesh", "surfaceBin") and the
** items' source of surfaces ("meshSurf.item" and "surfItem.instance",
** "surfaceItem").  Methods are X(slot, Name, result, parameters); every one
** answers a KxResult, 0 on success, and runs in a checkpoint frame of its
** own (a failure inside is its latched code; out objects carry one
** reference).  Boxes are of the visible layers and bins (polygon mask 14).
**
** A surface holds its item (may be null) and its mesh.  When the mesh came
** from a mesh filter (an evaluated mesh stack) the surface keeps a
** reference on the filter and watches the mesh: a mesh the cache frees
** meanwhile is taken again from the filter at the next call, so a surface
** never reads a freed mesh.  A mesh handed in directly is the caller's to
** keep alive; when it is destroyed the surface answers as one without a
** mesh.  Surfaces are made and released on the thread that edits their
** meshes; their queries may run on any thread (CastRay uses the
** thread-safe hit test off the main thread).
*/
#define SURFACEBIN_IID_TEXT  "48B534C1-7B7C-4147-ADBC-154850898E7F"

/* A ray of CastRay: the two words go to the hit test unchanged; a named map (type and
** public name) gives the hit's map coordinates. */
typedef struct SurfaceRay {
  double origin[3];
  double direction[3];
  int32_t oneSided;    /* only triangles facing the origin */
  int32_t forwardOnly; /* only hits at or beyond the origin */
  const char *mapName; /* null: no map */
  uint32_t mapType;
} SurfaceRay;

/* What CastRay writes: position, normal, map coordinates (u, v, 0), ray parameter, and the
** polygon hit (null for none) with its bin (with an item only). */
typedef struct SurfaceHit {
  double position[3];
  double normal[3];
  double uv[3];
  double distance;
  MeshBin *bin;
  Polygon *polygon;
} SurfaceHit;

#define IMESHSURFACE_METHODS(X)                                                                   \
  X(3, Bounds, KxResult, (XObject self, BBox *box))                                               \
  X(4, FrontBounds, KxResult, (XObject self, const double *origin, const double *normal, BBox *out)) \
  X(5, CastRay, KxResult, (XObject self, const SurfaceRay *ray, SurfaceHit *hit))                 \
  X(6, BinCount, KxResult, (XObject self, int32_t *count))                                        \
  X(7, BinByIndex, KxResult, (XObject self, int32_t index, XObject *bin))                         \
  X(8, TagCount, KxResult, (XObject self, uint32_t type, int32_t *count))                         \
  X(9, TagByIndex, KxResult, (XObject self, uint32_t type, int32_t index, const char **value))    \
  X(10, DisplayPolygonCount, KxResult, (XObject self, int32_t *count))
#define IMESHSURFACE_SLOTS 11
#define IMESHSURFBIN_METHODS(X)                                                                   \
  X(3, Bounds, KxResult, (XObject self, BBox *box))                                               \
  X(4, FrontBounds, KxResult, (XObject self, const double *origin, const double *normal, BBox *out))
#define IMESHSURFBIN_SLOTS 5
/* channels: an object with the channel read interface (an evaluation or an action at a time). */
#define IMESHSURFITEM_METHODS(X)                                                                  \
  X(3, SurfaceFromChannels, KxResult, (XObject self, XObject channels, int32_t morph, XObject *out)) \
  X(4, AddEvaluationInputs, KxResult, (XObject self, XObject evaluation, int32_t *index))         \
  X(5, SurfaceFromAttributes, KxResult, (XObject self, XObject attributes, int32_t index, XObject *out))
#define IMESHSURFITEM_SLOTS 6

/* Slot constants IMSURF_SLOT_<Name> (IMSBIN_, IMSITEM_) and types ImSurf<Name>Func. */
#define IMESH_DECLARE_(prefix, type, slot, name, result, params) \
  enum { prefix##_SLOT_##name = slot };                          \
  typedef result(*type##name##Func) params;
#define IMESH_SURF_(s, n, r, p) IMESH_DECLARE_(IMSURF, ImSurf, s, n, r, p)
#define IMESH_SBIN_(s, n, r, p) IMESH_DECLARE_(IMSBIN, ImSBin, s, n, r, p)
#define IMESH_SITEM_(s, n, r, p) IMESH_DECLARE_(IMSITEM, ImSItem, s, n, r, p)
IMESHSURFACE_METHODS(IMESH_SURF_)
IMESHSURFBIN_METHODS(IMESH_SBIN_)
IMESHSURFITEM_METHODS(IMESH_SITEM_)
#define IMESH_CALL(prefix, type, obj, name) XCOM_METHOD((obj), prefix##_SLOT_##name, type##name##Func)

TALMOR_BEGIN_DECLS

/*
** MeshAllocateSurface: a new "surface.imesh" object over (item, mesh) (its
** "surface" interface, one reference); the item may be null (bins are then
** those of no item and CastRay gives no bin).  Null before IMeshStartup or
** when memory runs out (nothing kept).
** MeshSurfaceFromValue: the surface of the mesh a value object holds: a
** mesh filter object (IKxMeshFilter) gives its generated mesh, which the
** surface keeps the filter for; any other value object is asked for its
** mesh (MeshFromExport), replaced by its primary morph when morph is set.
** Null without a mesh; raises what the filter's generation raises.
** MeshBinSurfaceElement: a stand-alone Tableau surface element
** ("imesh.surface", one reference) of the bin of mesh as item's (a null
** bin: an explicit polygon list, empty, for the caller to fill), which
** owns its render record; curves set samples strand curves; validate
** prepares the polygon types and the octree first.  Raises.
*/
TALMOR_API XObject MeshAllocateSurface(Mesh *mesh, CineItem *item);
TALMOR_API XObject MeshSurfaceFromValue(CineItem *item, XObject value, int32_t morph);
TALMOR_API XObject MeshBinSurfaceElement(CineItem *item, Mesh *mesh, MeshBin *bin, TxCon *context,
                                         int32_t curves, int32_t validate);

/*
** Instances, kept as links from a source to its instance items in the
** scene's "meshInst" graph.  IInstGetSource: the source of an instance
** item (its first reverse link), or null.  IMeshInstCount: the number of
** instances of an item (its forward links).  IMeshInstByIndex: the
** index-th instance, null out of range.  IInstSetSource: links the
** instance item from source followed through instance items to its own
** source; a result that is neither a mesh item nor a triangle-surface item
** ("triSurf") changes nothing, else the instance's other links are
** cleared first.  Main thread (scene edits).
*/
TALMOR_API CineItem *IInstGetSource(CineItem *item);
TALMOR_API int32_t IMeshInstCount(CineItem *item);
TALMOR_API CineItem *IMeshInstByIndex(CineItem *item, int32_t index);
TALMOR_API void IInstSetSource(CineItem *instance, CineItem *source);
/*
** InstSourceNewborn: with flags bit 1 set, the instances of the old item
** move to the new item followed through instance items to its source;
** nothing moves when that is neither a mesh nor a triangle-surface item
** (or is the old item itself), or without an old item.
*/
TALMOR_API void InstSourceNewborn(CineItem *item, CineItem *old, int32_t flags);

/*
** The primary morph: every rendered mesh takes its positions from the
** morph map of the type and name set (none at start).
** MeshMorphSetPrimary: sets them (a copy of the name; null: none); the
** same type and name again, or null with none set, changes nothing; the
** cached morph instances are re-targeted and sent a position change.
** MeshMorphPrimary: the mesh's sculpt stroke when it is no deformation;
** else the mesh itself without a primary morph, or its morph instance.
** MeshMorphInstance: the mesh's cached morph instance, made on first use
** (then *flag, when given, is set to 0): an instance whose positions are
** the source's plus the map's value ('MORF') or the map's value ('SPOT'),
** the source's without such a map or where the map has no value.
** MeshMorphClearCache: destroys the mesh's cached instance.  Raise
** 0x80000002.  Main thread.
*/
TALMOR_API void MeshMorphSetPrimary(uint32_t type, const char *name);
TALMOR_API Mesh *MeshMorphPrimary(Mesh *mesh);
TALMOR_API Mesh *MeshMorphInstance(Mesh *mesh, void *unused1, void *unused2, int32_t *flag);
TALMOR_API void MeshMorphClearCache(Mesh *mesh);

/*
** IMeshAutoMesh: the base mesh of a mesh item (type 4 or below): the value
** of its "mesh" channel (38) in the scene's edit action; null for any other
** item or without a value.
*/
TALMOR_API Mesh *IMeshAutoMesh(CineItem *item);

/*
** IMeshCountWithMap (scene, type, name): the number of mesh items of the
** scene whose base mesh has a map of the type and name (0 for null).
** IMeshMapEventApplies (event, data, scene): 1 when a "vmaps" event is a
** removal or a rename, with a map and a name, of a map of that scene (or of
** no scene), outside the clipboard mesh and while undo is not replaying;
** else 0.  Listeners that keep map names in channels test both.
*/
struct MeshVMapEvent;
TALMOR_API int32_t IMeshCountWithMap(Cinema *scene, uint32_t type, const char *name);
TALMOR_API int32_t IMeshMapEventApplies(uint32_t event, const struct MeshVMapEvent *data, Cinema *scene);
/*
** IMeshFollowMapEvent (scene, event, data, type, channels): for an event
** that applies (see above), every item of the type whose first channel of
** the null-ended names stores the map's name, in every action: a rename
** stores the new name; a removal clears it unless two or more mesh items
** (the removed map's among them) have a map of that name.  Failures are
** kept inside (what was stored stays).
*/
TALMOR_API void IMeshFollowMapEvent(Cinema *scene, uint32_t event, const struct MeshVMapEvent *data,
                                    int32_t type, const char *const *channels);
/* IMeshFollowMapEventExcept: as IMeshFollowMapEvent, passing by the items of the
** type except (when positive), whose channels of those names hold other maps. */
TALMOR_API void IMeshFollowMapEventExcept(Cinema *scene, uint32_t event, const struct MeshVMapEvent *data,
                                          int32_t type, int32_t except, const char *const *channels);

/*
** MeshProxyAllocate: the render record of item in the texture context's
** current Tableau: a record already made for (Tableau, item) is returned
** as it is; else a new one, with one surface bin record per mesh bin of the
** item's mesh that has surface polygons and a shader, is added to the
** Tableau as one "imesh.proxy" element (which owns it) and kept in the
** unit's Tableau map (null before IMeshStartup).  The proxy adds the surface elements ("imesh.surface")
** of the bins a sampled box overlaps.  Null when the context takes no
** proxy element (the record is gone then) or has no Tableau.  Raises.
** MeshProxyAllocateOptional: the same with the context's item filter
** deciding whether the item is rendered itself.
*/
TALMOR_API MeshRenderRecord *MeshProxyAllocate(TxCon *context, CineItem *item);
TALMOR_API MeshRenderRecord *MeshProxyAllocateOptional(TxCon *context, CineItem *item);

/*
** IMeshStartup: counted; the first call starts the scene core, the mesh
** library, the mesh meta-data, the render scene and the locators, then
** defines the "mesh" (type 4) and "meshInst" (type 7) item types with
** their channels, the mesh graphs, the render-mesh Tableau map and the
** mesh element objects.  1 when started (also when it already was), 0
** when the first start failed: everything undone and the count lowered
** again.  IMeshShutdown: the call that brings the count to 0 releases
** what the start made and stops the units (types and objects stay).
*/
TALMOR_API int32_t IMeshStartup(void);
TALMOR_API void IMeshShutdown(void);

/*
** IMeshGetItem: the mesh item owning the mesh (its undo context) when the
** mesh is not temporary and the owner is a live mesh item (of the scene,
** when one is given); else null.
** IMeshIsProcedural: non-zero when the item's deformer list holds a
** procedural item (type 58).  IMeshHasDeformations: non-zero when it holds
** a deformer and no procedural item; 0 for a null item.
*/
typedef struct Cinema Cinema;
TALMOR_API CineItem *IMeshGetItem(Mesh *mesh, Cinema *scene);
TALMOR_API int32_t IMeshIsProcedural(CineItem *item);
TALMOR_API int32_t IMeshHasDeformations(CineItem *item);

/*
** Meshes of mesh items at an evaluation.  IMeshGetEvalMesh: the evaluated
** stack of the "mesh" channel (38), null without a value.
** IMeshGetEvalMeshIdent: the stack of channel 30 (instance items) or 38
** evaluated up to the filter named ident (null or "__top__": all of it).
** IInstGetEvalMesh: the evaluated stack of an instance item's channel 30.
** These raise what the stack's evaluation raises.  IMeshIsDeformed,
** IInstIsDeformed: non-zero when channel 38's / 30's stack has a
** deformation; IMeshHasModifyFilter: when channel 38's stack holds a
** modifier.  IMeshGetMesh: the stored (unevaluated) mesh of channel 38 in
** the action, or null.  IMeshIsEmpty: 1 when the stored (which non-zero:
** the source's, for an instance item, in the edit action) or evaluated
** (which 0) mesh is missing or empty; 1 for a null item or evaluation;
** never fails.  Main thread.
*/
typedef struct CineEval CineEval;
typedef struct CineAction CineAction;
TALMOR_API Mesh *IMeshGetEvalMesh(CineItem *item, CineEval *evaluation);
TALMOR_API Mesh *IMeshGetEvalMeshIdent(CineItem *item, CineEval *evaluation, const char *ident);
TALMOR_API Mesh *IInstGetEvalMesh(CineItem *item, CineEval *evaluation);
TALMOR_API int32_t IMeshIsDeformed(CineItem *item, CineEval *evaluation);
TALMOR_API int32_t IInstIsDeformed(CineItem *item, CineEval *evaluation);
TALMOR_API int32_t IMeshHasModifyFilter(CineItem *item, CineEval *evaluation);
TALMOR_API Mesh *IMeshGetMesh(CineItem *item, CineAction *action);
TALMOR_API int32_t IMeshIsEmpty(CineItem *item, int32_t which, CineEval *evaluation);

/*
** Surfaces into meshes.  The surface's bins are sampled as the renderer
** samples them into a receiver that welds vertices within 1e-5 on every
** axis (with equal data) and builds face and curve polygons in mesh.
** Mode bits: 1 copies the bins' 'MATR', 'PART', 'PICK' and 'SMGP' tags, 2
** writes the corner normals into the "normals" map ('NORM', made when
** missing) and the texture coordinates the bins' features name into the
** UV maps of those names.  A filter, when given, is asked
** filter(data, minimum, maximum) (three floats each) for each bin's box and
** each polygon's box, and keeps what it answers non-zero for.  A bin that
** cannot be prepared is skipped; a failure while sampling ends the walk
** over the bins (what earlier bins made stays); the mesh is sent a
** topology change (bits 3) in every case.  A polygon stops at 65,535
** points (a failed-check line; the rest of the curve starts a new one).
** MeshFromSurface: a new mesh (the caller's) of the item's surface in the
** scene's setup action at time 0, mode 3; null without a surface.
** MeshDataFromSurface: the surface object (its "surface" interface) into
** mesh, mode 3; its latched code (0 on success, 0x80000003 for a null mesh
** or surface).  MeshFromSurfacePartial: the item's surface (as above) into
** mesh with the filter and mode; 1, or 0 without a surface.
** Main thread.
*/
typedef int32_t (*MeshSurfaceFilterFunc)(void *data, const float *minimum, const float *maximum);
TALMOR_API Mesh *MeshFromSurface(CineItem *item);
TALMOR_API KxResult MeshDataFromSurface(Mesh *mesh, XObject surface, CineItem *item);
TALMOR_API int32_t MeshFromSurfacePartial(CineItem *item, Mesh *mesh, MeshSurfaceFilterFunc filter,
                                          void *data, uint32_t mode);

/*
** FurElt_Allocate: a "fur.elt" tags object (IKxTags, one reference)
** holding the tag text (not copied: the caller keeps it alive) under its
** type, 'MATR', 'PART' or 'PICK' (any other type holds none).  Its get
** answers those three types (0x80000017 for others, the output left
** alone), its set does nothing, its count is 3 and byIndex 0 to 2 gives
** them in that order (0x80000015 past them).  Raises 0x80000002.
*/
TALMOR_API XObject FurElt_Allocate(const char *value, uint32_t type);
/*
** FurGuideElementCreate (record, mesh bin, the fur layer's shader, its
** "fur" packet, layer index, whether the bin has curve polygons): for a
** layer growing along a guide item's curves (packet word 57 clear), the
** surface element of the curve polygons of the guide item (the packet's,
** or the bin's item) carrying the packet's tag (type at word 64, text at
** byte 248), asked of its Tableau source with a "fur.elt" object (one
** reference; null when the item has no source or gives none); for a layer
** growing along the bin's own curves, a strand record (shader type 0, the
** layer index, mode 2) appended to the record when the bin has curves,
** which then has guides, and null.  Raises what the source raises.
*/
TALMOR_API XObject FurGuideElementCreate(MeshRenderRecord *record, MeshBin *bin, XObject shader,
                                         void *fur, int32_t layer, int32_t hasCurves);

/*
** Baked features: items holding a feature baked from a mesh item, linked
** from it in the scene's "meshFeature" graph and tagged 'FEAT' with the
** type's text: 0 "occlusion", 1 "curvature", 2 "normal", 3 "displacement",
** 4 "illumination".  IMeshAddBakedFeature: links mesh item -> feature item
** and, for a type 0 to 4, sets the tag (that result; else the link's).
** IMeshBakedFeatureCount / ByIndex: the mesh item's feature items (0, null
** out of range).  IMeshBakedFeatureToMesh: the feature item's mesh item
** (its first reverse link), or null.  IMeshBakedFeatureType: the type the
** 'FEAT' tag names exactly, -1 for none.  IMeshBakedFeatureByType: the
** first feature item of that type (-1: the first without a known type), or
** null.  IMeshBakedFeatureTypeToName: the text of type 0 to 4, null for any
** other.
** Resolution levels: links from a low- to a high-resolution mesh item in
** the scene's "meshLOD" graph.  IMeshSetHighResMesh: the item's first
** forward link is removed, then the link to high (when not null) is made;
** the last step's result (0 when there was nothing to do).
** IMeshGetHighResMesh / IMeshGetLowResMesh: the first forward / reverse
** link, or null.
** All read the graphs of the item's scene; null items give 0, -1 or null.
** Main thread.
*/
#define IMESH_FEATURE_TAG 0x46454154u /* 'FEAT' */
TALMOR_API int32_t IMeshAddBakedFeature(CineItem *mesh, CineItem *feature, int32_t type);
TALMOR_API int32_t IMeshBakedFeatureCount(CineItem *mesh);
TALMOR_API CineItem *IMeshBakedFeatureByIndex(CineItem *mesh, int32_t index);
TALMOR_API CineItem *IMeshBakedFeatureToMesh(CineItem *feature);
TALMOR_API int32_t IMeshBakedFeatureType(CineItem *feature);
TALMOR_API CineItem *IMeshBakedFeatureByType(CineItem *mesh, int32_t type);
TALMOR_API const char *IMeshBakedFeatureTypeToName(int32_t type);
TALMOR_API int32_t IMeshSetHighResMesh(CineItem *mesh, CineItem *high);
TALMOR_API CineItem *IMeshGetHighResMesh(CineItem *mesh);
TALMOR_API CineItem *IMeshGetLowResMesh(CineItem *mesh);

/*
** MeshAllocateCurveGroup: a "crvGrp.mesh" object (IKxCurveGroup, one
** reference) over the mesh, else the evaluation of the mesh stack, which
** the group takes (destroyed with it, also when null comes back), with a
** copy of the matrix (null: identity).  Its methods validate it once: the
** curve polygons (type flag 4) in polygon order and their box; 0x80000000
** without mesh and stack.  Bounds(BBox *), Count(int32_t *), ByIndex(index,
** XObject *curve): a curve accessor over the polygon's spline, the matrix
** and its tags; 0x80000015 out of range or without a spline.  Any thread.
** Null before IMeshStartup or when memory runs out.
*/
#define IKXCURVEGROUP_IID_TEXT "20F1B298-84E2-4DA2-BA66-8883B4B0D7FF"
typedef struct Matrix4 Matrix4;
TALMOR_API XObject MeshAllocateCurveGroup(Mesh *mesh, void *stack, const Matrix4 *matrix);

/*
** Mesh feature clients: clients that want optional mesh features computed
** (the feature codes 'SMOO' smoothing, 'DISP' displacement, 'TXTR'
** textures).  MeshFeatureAddClient: appends a client {data, callback}, its
** handle (raises 0x80000002).  MeshFeatureRemoveClient: removes a listed
** handle (others are ignored).  MeshFeatureNumClients: how many clients
** want the feature (every callback is asked).  MeshFeatureAnyClient: 1 at
** the first client, in order, that wants it, else 0.  MeshSmoothingClients,
** MeshDisplacementClients, MeshTextureClients: MeshFeatureAnyClient of
** 'SMOO', 'DISP' and 'TXTR'.  Any thread.  Every query asks the callbacks
** anew; queries take no lock, so callbacks may run on several threads at
** once.  A removal returns once no query still runs the removed client's
** callback.  A callback must not add or remove clients.
*/
typedef int32_t (*MeshFeatureFunc)(void *data, uint32_t feature);
typedef struct MeshFeatureClient MeshFeatureClient;
#define MESHFEATURE_SMOOTHING    0x534D4F4Fu
#define MESHFEATURE_DISPLACEMENT 0x44495350u
#define MESHFEATURE_TEXTURE      0x54585452u
TALMOR_API MeshFeatureClient *MeshFeatureAddClient(void *data, MeshFeatureFunc callback);
TALMOR_API void MeshFeatureRemoveClient(MeshFeatureClient *client);
TALMOR_API uint32_t MeshFeatureNumClients(uint32_t feature);
TALMOR_API int32_t MeshFeatureAnyClient(uint32_t feature);
TALMOR_API int32_t MeshSmoothingClients(void);
TALMOR_API int32_t MeshDisplacementClients(void);
TALMOR_API int32_t MeshTextureClients(void);

/*
** Material smoothing of polygons: the smoothing settings the shader
** tree's advanced materials give the polygons of a mesh item's mesh
** through their masks (mask item, 'MATR', 'PART', 'PICK' selection sets),
** the entry found first in the tree winning.  A tracker caches them per
** masking string for one mesh; the "face" polygon type's material
** callbacks make one for every mesh a managed mesh item holds.
** IMeshMaterialTrackerCreate: a tracker of mesh as item's mesh (a mesh
** item, after IMeshStartup), or null.  IMeshMaterialLookup: the polygon's
** {smooth, cosine of smAngle, smoothWeight, normalMethod, smoothCrease};
** the defaults {1, cos 40 degrees, 0, 0, 11} for a null tracker, when no
** entry matches or when the lookup fails.  Any thread (the scene's list
** is built under its own lock); not with the tracker destroyed.
*/
typedef struct IMeshMaterialTracker IMeshMaterialTracker;
typedef struct Polygon Polygon;
TALMOR_API IMeshMaterialTracker *IMeshMaterialTrackerCreate(Mesh *mesh, CineItem *item);
TALMOR_API void IMeshMaterialTrackerDestroy(IMeshMaterialTracker *tracker);
TALMOR_API void IMeshMaterialLookup(IMeshMaterialTracker *tracker, Polygon *polygon,
                                    double values[5]);

/*
** IMeshSmoothNormals: clears the normal map and writes, for every corner
** of every polygon of the mesh, the sum of the polygon's geometric normal
** and those of the other polygons at the point whose absolute dot product
** with it exceeds the cosine threshold, normalised, blended as amount x
** sum + (1 - amount) x normal.  The parameters {amount 1, cosine threshold
** 0.5, enabled 1} hold for every polygon unless callback (may be null)
** changes them for one: callback(data, polygon, parameters); a polygon
** with enabled below 0.5 is left without values.  1, or 0 when a failure
** inside was caught (what was written stays).  The item is not used.
*/
typedef struct VMap VMap;
typedef void (*IMeshSmoothFunc)(void *data, Polygon *polygon, double parameters[3]);
TALMOR_API int32_t IMeshSmoothNormals(CineItem *item, Mesh *mesh, VMap *normalMap,
                                      IMeshSmoothFunc callback, void *data);

/*
** UV seam maps.  A map describes, for one UV map name, the seams of the
** meshes that use it: every polygon edge shared by more than one polygon
** that is a boundary of the UV map becomes one segment record per line of
** the polygon's tessellated edge, in UV space, with the segment on the
** other side (its twin), the direction into its own polygon and the
** rotation between the two sides' tangent frames; a quadtree over the UV
** square indexes them.  A map is made for (shader-tree item, name) over
** the meshes of the mesh items whose base mesh carries a bin the item
** applies to, or for one mesh (item null).  Maps live until IMeshShutdown;
** mesh changes (the "meshes" port, bits 0xE0B) and UVSMapGet mark them
** stale, and the next validation on the main thread rebuilds them.
**
** Threads.  Maps are made and validated on the main thread only (one at a
** time under the seam-map semaphore); lookups run on any thread without a
** lock.  A rebuild publishes its new records and tree whole, and keeps the
** old ones until no render can read them (freed at a later validation
** when no render job is live and no render readers are counted, or at
** IMeshShutdown).  Off the main thread a stale map finds nothing.
**
** UVSMapGet (item, name, mesh): null for a null name; with an item, the
** map of that item and name (exact), else a new map (with a null item,
** always a new one, made for mesh).  Marks it stale.  Raises 0x80000002.
** UVSMapValidate: rebuilds a stale map (main thread; elsewhere nothing).
** UVSMapEdgeLookup / UVSMapEdgeLookupWithGeoBorder (map, u, v, bin): the
** nearest segment within 1e-7 of (u, v) (of the bin's mesh, by instance
** root, when a bin with a mesh is given), or null.
** UVSMapEdgeNeighbors: the segments whose start or end lies exactly on the
** edge's start, and on its end (the last found; the edge itself counts);
** 2 when both were found, else 0; nothing written for a stale map.
** UVSMapOppositePixel (map, unused, u, v, radius, bin, out u, v, angle): for
** a seam segment with a twin within radius of (u, v), the matching point
** across the seam (the distance into the neighbour scaled by the ratio of
** the two segments' lengths) and the frames' rotation there; 1, else 0.
** UVSMapBlendPixel (map, sample, finish, data, u, v, resolution, unused,
** polygon): within half a pixel (0.5 / resolution) of a seam with a twin,
** sample(data, w, u, v, 0) and sample(data, 1 - w, u', v', angle) at the
** matching point across the seam, w = 0.5 on the seam rising to 1 at half
** a pixel; else sample(data, 1, u, v, 0); then finish(data).  Either
** callback may be null; polygon (may be null) limits the seams to its
** mesh's instance root.  1.  None of the lookups raises.
*/
typedef struct UVSMap UVSMap;
typedef struct UVSMapEdge {
  struct UVSMapEdge *next; /* the build's hash chain */
  struct UVSMapEdge *twin; /* the segment across the seam, or null */
  Polygon *polygon;        /* whose tessellated edge this is */
  MeshEdge *meshEdge;      /* its edge of the mesh's edge table */
  float tangentU0[3], tangentU1[3], tangentV0[3], tangentV1[3]; /* frames at start and end */
  float start[2], end[2];  /* UV positions */
  float inward[2];         /* unit, towards the polygon's UV centre */
  float length;            /* UV length, never 0 */
  float angle0, angle1;    /* rotation from the twin's frame, at start and end */
  uint32_t index, count;   /* the segment's place among its edge's segments */
  int32_t reversed;        /* 1: runs against the edge's first to second point */
} UVSMapEdge;
typedef void (*UVSMapSampleFunc)(void *data, float weight, float u, float v, float angle);
typedef void (*UVSMapFinishFunc)(void *data);
TALMOR_API UVSMap *UVSMapGet(CineItem *item, const char *mapName, Mesh *mesh);
TALMOR_API void UVSMapValidate(UVSMap *map);
TALMOR_API UVSMapEdge *UVSMapEdgeLookup(UVSMap *map, float u, float v, MeshBin *bin);
TALMOR_API UVSMapEdge *UVSMapEdgeLookupWithGeoBorder(UVSMap *map, float u, float v, MeshBin *bin);
TALMOR_API int32_t UVSMapEdgeNeighbors(UVSMap *map, UVSMapEdge *edge, UVSMapEdge **atStart,
                                       UVSMapEdge **atEnd);
TALMOR_API int32_t UVSMapOppositePixel(UVSMap *map, void *unused, float u, float v, float radius,
                                       MeshBin *bin, float *outU, float *outV, float *outAngle);
TALMOR_API int32_t UVSMapBlendPixel(UVSMap *map, UVSMapSampleFunc sample, UVSMapFinishFunc finish,
                                    void *data, float u, float v, int32_t resolution, float unused,
                                    Polygon *polygon);

TALMOR_END_DECLS

#endif
