/*
** Render meshes (unit imesh).
**
** Not yet complete: no render surface object is made for a mesh
** (MeshAllocateSurface gives null, MeshDataFromSurface answers
** 0x80000001), and no UV seam map is built (UVSMapGet raises 0x80000001).
*/
#ifndef TALMOR_IMESH_H
#define TALMOR_IMESH_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct CineItem CineItem;
typedef struct Cinema Cinema;
typedef struct TxCon TxCon;
typedef struct MeshRenderRecord MeshRenderRecord;

TALMOR_BEGIN_DECLS

/*
** MeshAllocateSurface: a new render surface object for the mesh (its
** "surface" interface, one reference).  Not yet complete: null (no render
** surface object is made yet).
*/
TALMOR_API XObject MeshAllocateSurface(Mesh *mesh, uint32_t flags);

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
** MeshDataFromSurface: converts the render surface (its record) into the
** mesh; 0 on success.  Not yet complete: 0x80000001 (no render surface
** object is made yet).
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
TALMOR_API KxResult MeshDataFromSurface(Mesh *mesh, void *surface, CineItem *item);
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
** 'SMOO', 'DISP' and 'TXTR'.  Any thread; a callback must not add or
** remove clients.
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
** UV seam maps: for a UV map of a mesh, the pairs of elements that meet
** along a seam, each with an optional record of a value and a flags word.
** UVSMapGet: takes (reserved 0, UV map name, mesh); the seam map or null.
** UVSMapValidate: rebuilds a stale seam map.  Not yet complete: no seam
** map is built (UVSMapGet raises 0x80000001, UVSMapValidate does nothing).
*/
typedef struct UVSeamRecord {
  const float *value;
  uint32_t flags;
} UVSeamRecord;
typedef struct UVSeamEntry {
  UVSeamRecord *record;
  void *element1;
  void *element2;
} UVSeamEntry;
typedef struct UVSMap {
  UVSeamEntry *entries;
  uint32_t count;
} UVSMap;
TALMOR_API UVSMap *UVSMapGet(void *reserved, const char *mapName, Mesh *mesh);
TALMOR_API void UVSMapValidate(UVSMap *map);
/*
** UVSMapBlendPixel: calls sample(data, weight, u, v, angle) for the
** position and its counterparts across the map's seams within half a
** pixel of the resolution, the weights summing to 1, then finish(data);
** either callback may be null; weight is not used; polygon, the polygon
** of the surface hit, limits the seams to its mesh.  1.  Raises nothing.
** Not yet complete: one sample at (u, v) with weight 1 and angle 0, then
** finish (the seams come with the render meshes' UV data).
*/
typedef void (*UVSMapSampleFunc)(void *data, float weight, float u, float v, float angle);
typedef void (*UVSMapFinishFunc)(void *data);
TALMOR_API int32_t UVSMapBlendPixel(UVSMap *map, UVSMapSampleFunc sample, UVSMapFinishFunc finish,
                                    void *data, float u, float v, int32_t resolution, float weight,
                                    Polygon *polygon);

TALMOR_END_DECLS

#endif
