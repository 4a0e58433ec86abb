/*
** Mesh bins (unit mbin).
**
** A mesh bin is the set of polygons of one mesh item that pass exactly the
** same shader-tree masks, so one layered shader serves all of them.  The
** bins of an item live in its bin cache; each bin is keyed by a descriptor,
** the concatenation in mask-tree order of one two-byte code per applying
** mask group (group index i coded as the bytes i % 128 + 1, i / 128 + 1),
** ended by a zero byte.  At most MBIN_MAX_GROUPS groups can be coded; a
** scene with more gets a failed check and its further groups no index.
**
** Binning runs through the three bin functions installed with
** MeshSetBinFunctions: binSetOf(mesh) -> cache, binOfPolygon(cache,
** polygon) -> bin, binSetFinish(cache).  A polygon's MATR and PART tags are compared with a
** mask's tag for equality; its PICK tag is a ";" list in which the mask's
** tag must be a whole element (MeshBinPickHasElement).
**
** Events on the global port "mbinPort" (data: the bin): MBINe_CREATE,
** MBINe_DESTROY, MBINe_REBIN, MBINe_LAYER and the update flags.
**
** Threads.  The binning context (MeshBinContext) is per thread, so octree
** workers bin into the item they were given.  The global list of caches
** and every bin's layer table are changed under the unit's lock; the rest
** belongs to the thread that owns the scene.  Layer tables dropped while a
** walk runs are retired and freed when no walk is left.  Callers of
** MeshBinScanInit that may run on several threads take the cache's scan
** lock (MeshBinScanLock), ranked just below the render-scene lock.
*/
#ifndef TALMOR_MBIN_H
#define TALMOR_MBIN_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/cache.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/export.h"
#include "talmor/item.h"

typedef struct MeshBin MeshBin;
typedef struct MeshBinCache MeshBinCache;
typedef struct Polygon Polygon;
typedef struct Mesh Mesh;

/* The key of the bins' extra-data container. */
#define MBIN_XTRA_KEY 0x4D42494Eu

/* Events on "mbinPort". */
#define MBINe_CREATE  0
#define MBINe_DESTROY 1
#define MBINe_REBIN   2
#define MBINe_LAYER   3
/* Update flags (announced as the event code). */
#define MBINe_UPDATE_SHADING   0x100u
#define MBINe_UPDATE_TEXC      0x200u
#define MBINe_UPDATE_DISP      0x400u
#define MBINe_UPDATE_VERX      0x800u
#define MBINe_UPDATE_FUR       0x1000u
#define MBINe_UPDATE_SMOOTHING 0x2000u
#define MBINe_VIEWPORT         0x80000000u

/* The number of group indices a descriptor code holds (0 .. 16383). */
#define MBIN_MAX_GROUPS 16384

/* A visitor of a bin's layers: non-zero stops the walk. */
typedef int32_t (*MeshBinLayerVisitor)(void *data, CineItem *layer);
/* A visitor of bins; its result is ignored by the enumerations. */
typedef int32_t (*MeshBinVisitor)(void *data, MeshBin *bin);
/* Client callbacks of a bin's viewport surfaces. */
typedef void (*MeshBinClientFree)(void *data);
typedef void (*MeshBinClientNotify)(void *data, int32_t code);
typedef int32_t (*MeshBinGLSurfVisitor)(void *data, MeshBin *bin, void *surface, CineItem *key,
                                        int32_t valid);
/* The three bin functions a mesh calls around each binning. */
typedef struct MeshBinFunctions {
  MeshBinCache *(*binSetOf)(Mesh *mesh);
  MeshBin *(*binOfPolygon)(MeshBinCache *cache, Polygon *polygon);
  void (*binSetFinish)(MeshBinCache *cache);
} MeshBinFunctions;
/*
** A record of nodal offsets of a bin (MeshBinGetNodalOffsets): its subkey,
** then the caller's array of offsets and bookkeeping (the node layers'
** bind fills: count offsets, the offset of the last UV or vector map with
** its tangent-basis flag, the "partID" offset), the array's capacity in
** entries last (the bin frees the array by it).
*/
typedef struct MeshBinNodalOffsets {
  void *subkey;
  int32_t *offsets;
  uint32_t count;
  uint32_t used;
  uint32_t flags;
  int32_t uvOffset;
  int32_t basisFlag;
  int32_t partOffset;
  uint32_t capacity;
} MeshBinNodalOffsets;
/* The viewport hooks. */
typedef int32_t (*MBinTamborFunc)(void);
typedef void (*MBinEnvChannelChangeFunc)(CineItem *item, int32_t channel);
typedef void (*MBinGLClipInvalidate)(CineItem *clip);

TALMOR_BEGIN_DECLS

/* ---- Start-up and hold ------------------------------------------------------------------------- */

/*
** MBinStartup: counted; the first call makes the cache slots (per item and
** per bare mesh), the port "mbinPort", the unit's lock and installs the
** bin functions.  1; 0 when the first start failed (undone, nothing
** raised).  MBinShutdown: the call that brings the count to 0 frees every
** cache and undoes the start.
*/
TALMOR_API int32_t MBinStartup(void);
TALMOR_API void MBinShutdown(void);

/*
** MeshBinHoldChanges: non-zero holds back channel-change processing, 0
** lets it run again.  MeshBinChangesHeld: the hold flag.
** MeshBinSetUpdateFilter: update flags that state validation and smoothing
** record but no longer announce.  MeshBinningBegin / MeshBinningEnd: the
** binning depth; invalidations wait while it is above 0.
*/
TALMOR_API void MeshBinHoldChanges(int32_t hold);
TALMOR_API int32_t MeshBinChangesHeld(void);
TALMOR_API void MeshBinSetUpdateFilter(uint32_t filter);
TALMOR_API void MeshBinningBegin(void);
TALMOR_API void MeshBinningEnd(void);

/*
** The binning context: the item whose bins the calling thread's binning
** fills.  MeshBinSetContext: the item's primary reference (a reference item
** stands for the first scene-reference item that maps it); per thread.
** MeshBinContext: the calling thread's context item.  MeshBinPrimaryRef:
** the item a reference item stands for, else the item itself.
*/
TALMOR_API void MeshBinSetContext(CineItem *item);
TALMOR_API CineItem *MeshBinContext(void);
TALMOR_API CineItem *MeshBinPrimaryRef(CineItem *item);

/*
** The shading context (main thread).  ShadeSetContext: the scene becomes
** current at time (a null scene does nothing; the same scene only sets
** the time).  ShadeSetTime: the time of the current context.
** ShadeCineEval: the scene's evaluation context of this unit, evaluated.
** MBinCine_EvalLookup: the scene's context, made on first use, at the
** shade time; null while the unit is stopped.  ShadeClearAction detaches the listener of the edit action
** and forgets the action.
*/
TALMOR_API void ShadeSetContext(Cinema *scene, double time);
TALMOR_API void ShadeSetTime(double time);
TALMOR_API CineEval *ShadeCineEval(Cinema *scene);
TALMOR_API CineEval *MBinCine_EvalLookup(Cinema *scene);
TALMOR_API void ShadeClearAction(void);
TALMOR_API void AutomaticShadeSetContext(int32_t on);

/* ---- Caches and binning ------------------------------------------------------------------------ */

/*
** MeshBinFindCache: the cache of (mesh, item), made when create is set.
** Without item the mesh is required (else a failed check and null) and the
** cache is the mesh's own bare-mesh cache.  A cache being freed answers
** null.  Raises 0x80000002 when it cannot be made.
** MeshBinRemoveCache: frees the item's cache (its bins announced destroyed).
*/
TALMOR_API MeshBinCache *MeshBinFindCache(Mesh *mesh, CineItem *item, int32_t create);
TALMOR_API void MeshBinRemoveCache(CineItem *item);

/*
** MeshBinAllocXtra: a slot of extra data of every bin, size bytes a value
** (0: values the caller sets), in the container MBIN_XTRA_KEY ('MBIN').
** MeshBinAllocXtraF: the same with a free callback, called as
** freeFn(value, freeData) on each value released.  The values are read and
** written with the slot functions of brevik/xtra.h, the bin as the item;
** each bin of a cache with an item holds them (a bare-mesh cache's bins
** hold none), and a bin's values are released when it is destroyed.  Free
** the slot with XtraFree.  Raises 0x80000002, or 0x80000017 before the
** unit is started; null when no frame takes the failure.
*/
TALMOR_API Xtra *MeshBinAllocXtra(int32_t size);
TALMOR_API Xtra *MeshBinAllocXtraF(int32_t size, XtraFreeFunc freeFn, void *freeData);

/*
** MeshBinLookup: the bin of the item for the tags (an IKxTags object, may
** be null: no tags), made when missing.  MeshBinLookupObj: the same with an
** object that offers IKxTags.  Null on a failure.
*/
TALMOR_API MeshBin *MeshBinLookup(CineItem *item, XObject tags);
TALMOR_API MeshBin *MeshBinLookupObj(CineItem *item, XObject object);

/*
** The bin functions (installed at start-up).  MeshBinBegin: the cache of
** the mesh for the calling thread's binning context (IMeshGetItem when
** there is none).  MeshBinOfPolygon: the bin of one polygon, counted.
** MeshBinEnd: destroys bins left without polygons and announces
** MBINe_REBIN for the others.
*/
TALMOR_API MeshBinCache *MeshBinBegin(Mesh *mesh);
TALMOR_API MeshBin *MeshBinOfPolygon(MeshBinCache *cache, Polygon *polygon);
TALMOR_API void MeshBinEnd(MeshBinCache *cache);

/*
** MeshBinPickHasElement: 1 when element is a whole element of the ";"
** list (it starts the list or follows a ";", and ends it or is followed
** by a ";"); 0 for a null or empty element or list.
*/
TALMOR_API int32_t MeshBinPickHasElement(const char *list, const char *element);

/*
** MeshBinTestPol: 1 when the polygon belongs to the bin (the bin's kept
** tags match the polygon's, the item passes the bin's mask items).
** MeshBinFromPol: the item's bin of a polygon (the cache is not made):
** of the bins whose tags match, the one with the greatest descriptor hash.
*/
TALMOR_API int32_t MeshBinTestPol(MeshBin *bin, Polygon *polygon, CineItem *item);
TALMOR_API MeshBin *MeshBinFromPol(CineItem *item, Polygon *polygon);

/*
** Enumerations: the visitor gets (data, bin) for every bin.  MeshBinEnumerate
** for the binning context's cache of mesh (validate: the octree for that
** item first); PreviewMeshBinEnumerate for the mesh's bare cache;
** MeshBinEnumerateMesh / Item / All for caches with item and root in the
** scene (null: every scene).
*/
TALMOR_API void MeshBinEnumerate(Mesh *mesh, MeshBinVisitor visitor, void *data, int32_t validate);
TALMOR_API void PreviewMeshBinEnumerate(void *ignored, Mesh *mesh, MeshBinVisitor visitor, void *data,
                                        int32_t validate);
TALMOR_API void MeshBinEnumerateMesh(Cinema *scene, Mesh *mesh, MeshBinVisitor visitor, void *data,
                                     int32_t validate);
TALMOR_API void MeshBinEnumerateItem(Cinema *scene, CineItem *item, MeshBinVisitor visitor, void *data,
                                     int32_t validate);
TALMOR_API void MeshBinEnumerateAll(Cinema *scene, MeshBinVisitor visitor, void *data, int32_t validate);

/*
** MeshBinList / MeshBinListItem: the cache's bin list (owned by the cache,
** rebuilt on every call; descriptor order), or null.  MeshNumBins /
** MeshNumBinsItem: its count.  The plain forms use the binning context.
*/
TALMOR_API Ord *MeshBinList(Mesh *mesh, int32_t create);
TALMOR_API Ord *MeshBinListItem(Mesh *mesh, CineItem *item, int32_t create);
TALMOR_API int32_t MeshNumBins(Mesh *mesh);
TALMOR_API int32_t MeshNumBinsItem(Mesh *mesh, CineItem *item);

/* ---- Bin accessors ------------------------------------------------------------------------------ */

TALMOR_API const char *MeshBinDesc(MeshBin *bin);
TALMOR_API const char *MeshBinMaterialPTag(MeshBin *bin);
TALMOR_API const char *MeshBinPartPTag(MeshBin *bin);
TALMOR_API const char *MeshBinPickPTag(MeshBin *bin);
TALMOR_API int32_t MeshBinNumPol(MeshBin *bin);
TALMOR_API uint32_t MeshBinFlagsGet(MeshBin *bin);
TALMOR_API void MeshBinFlagsSet(MeshBin *bin, uint32_t flags);
TALMOR_API void MeshBinSetLock(MeshBin *bin, int32_t lock);
TALMOR_API Ord *MeshBinMasks(MeshBin *bin);
TALMOR_API int32_t MeshBinNumObject(MeshBin *bin);
TALMOR_API Mesh *MeshBinGetMesh(MeshBin *bin);
TALMOR_API CineItem *MeshBinGetItem(MeshBin *bin);
TALMOR_API void MeshBinFurSetAmplitude(MeshBin *bin, double amplitude);
TALMOR_API double MeshBinFurAmplitude(MeshBin *bin);
TALMOR_API Mesh *MeshBinGetEvalMesh(MeshBin *bin, CineEval *evaluation);
TALMOR_API int32_t MeshBinIsCompatible(MeshBin *bin, Mesh *mesh);

/*
** MeshBinDescEncode: writes the two-byte code of group index (0 ..
** MBIN_MAX_GROUPS - 1) into out; 1, or 0 for an index it cannot code.
** MeshBinDescDecode: the index of the code at bytes.
*/
TALMOR_API int32_t MeshBinDescEncode(int32_t index, char out[2]);
TALMOR_API int32_t MeshBinDescDecode(const char *bytes);
/* MeshBinGroupIndex: the group's index after the last validation, -1 without one. */
TALMOR_API int32_t MeshBinGroupIndex(CineItem *group);

/*
** MeshBinSynthName: "Surf(" and the unique names of the bin's mask groups
** separated by a backslash, then ")"; the buffer belongs to the bin.
** MeshBinItemMaskKey: writes into out (size bytes) the addresses of the
** bin's mask items that admit item, then of the cache's self shader.
** MeshBinAcquireTags: a new "mesh.bin" object whose IKxTags reads the
** bin's kept tags (null for a null bin).
*/
TALMOR_API const char *MeshBinSynthName(MeshBin *bin);
TALMOR_API void MeshBinItemMaskKey(MeshBin *bin, CineItem *item, char *out, int32_t size);
TALMOR_API XObject MeshBinAcquireTags(MeshBin *bin);

/* ---- Walks and mask tests ---------------------------------------------------------------------- */

/*
** MeshBinEnumerateLayers: the bin's layers in shading order from the
** cache's root (groups whose mask object excludes item are skipped with
** their contents); a non-zero visitor result stops.  MeshBinEnumerateMasks:
** the bin's mask groups in array order.  MeshBinRootLayers: the layer
** table's entry of the root (built when needed), or null.
*/
TALMOR_API void MeshBinEnumerateLayers(MeshBin *bin, CineItem *item, MeshBinLayerVisitor visitor,
                                       void *data);
TALMOR_API void MeshBinEnumerateMasks(MeshBin *bin, CineItem *item, MeshBinLayerVisitor visitor,
                                      void *data);
TALMOR_API Ord *MeshBinRootLayers(MeshBin *bin);

/*
** Scans: the bin's descriptor cursor and its cache's current group index.
** MeshBinScanLock / MeshBinScanUnlock: the cache's scan lock, which a
** caller holds from MeshBinScanInit to the end of its scan when scans of
** one cache may run on several threads.
*/
TALMOR_API void MeshBinScanInit(MeshBin *bin);
TALMOR_API int32_t MeshBinScanSetNode(MeshBin *bin, CineItem *group);
TALMOR_API int32_t MeshBinScanCurrent(MeshBin *bin);
TALMOR_API void MeshBinScanSetCurrent(MeshBin *bin, int32_t cursor);
TALMOR_API void MeshBinScanLock(MeshBin *bin);
TALMOR_API void MeshBinScanUnlock(MeshBin *bin);

/*
** MeshBinTestMask: 1 when the mask ("textureMask" object) applies to the
** bin for item and surface kind.  MaskExcludes: 1 when the mask item does
** not admit item.  ShadeMaskTestObject: 1 when it admits it.
** MeshBinLayerApplies: 1 when the layer lies in a group the bin runs.
** MeshBinTestItem: the layer or one of its instances applies.
*/
TALMOR_API int32_t MeshBinTestMask(MeshBin *bin, XObject mask, CineItem *item, int32_t kind);
TALMOR_API int32_t MaskExcludes(CineItem *item, CineItem *maskItem);
TALMOR_API int32_t ShadeMaskTestObject(CineItem *maskItem, CineItem *item);
TALMOR_API int32_t MeshBinLayerApplies(MeshBin *bin, CineItem *other, CineItem *layer);
TALMOR_API int32_t MeshBinTestItem(MeshBin *bin, CineItem *other, CineItem *layer);
TALMOR_API int32_t MeshBinTestObject(MeshBin *bin, CineItem *item);
TALMOR_API int32_t MeshBinGLTestObject(MeshBin *bin, CineItem *item);
TALMOR_API int32_t MeshBinHasMaskObject(MeshBin *bin, CineItem *item);
TALMOR_API int32_t MeshBinHasMaskItem(MeshBin *bin, CineItem *group);
TALMOR_API int32_t TextureLayerTestBinItem(CineItem *layer, MeshBin *bin, CineItem *item);
TALMOR_API int32_t RenderOutputTestBinItem(CineItem *output, MeshBin *bin, CineItem *item);
TALMOR_API void TxtrEnumerateMeshBin(CineItem *layer, MeshBinVisitor visitor, void *data);
/*
** FXEnumerateShaders: visitor(data, layer) for every texture layer under
** the scene item of the object's scene (the current scene for a null
** object), depth first; with an object, a group whose mask object is
** another item (or none) is skipped with its contents.  The number of
** layers visited.  Raises what the visitor raises.
*/
TALMOR_API int32_t FXEnumerateShaders(CineItem *object, MeshBinLayerVisitor visitor, void *data);

/* ---- State validation, smoothing ---------------------------------------------------------------- */

/*
** MeshBin_EvalValidate: the evaluation stack binning (binning set) or
** shading reads: the root render item's "binStack" or "shadeStack" value
** in the root scene's context; null without root or stack.
** MeshBin_EvalStateValidate: validates the bin's render or viewport state
** and announces its update flags.
*/
TALMOR_API EvalStack *MeshBin_EvalValidate(MeshBinCache *cache, int32_t binning);
/*
** MeshBinPrepareEval: evaluates, in the root scene's context, the
** "binStack" that a validation of the item's cache (an instance's: its
** source's) reads, so that binning under the mesh meta-data lock reads it
** back without the scene's evaluation locks: outside a render those come
** before that lock.  Call it before a mesh validation that may bin, holding
** no mesh lock.  Failures are kept (the binning evaluates again).
*/
TALMOR_API void MeshBinPrepareEval(CineItem *item);
TALMOR_API void MeshBin_EvalStateValidate(MeshBin *bin, int32_t viewport);
TALMOR_API void MeshBinPreviewStateValidate(CineItem *item, MeshBin *bin);
TALMOR_API void MeshBinGLStateValidate(CineItem *item, MeshBin *bin);
/* MeshBinEvalEnumAnimated: every animated channel of the evaluation is handled as a channel change. */
TALMOR_API void MeshBinEvalEnumAnimated(CineEval *evaluation);

/*
** MeshBinSmoothing: the bin's five smoothing values (first value, angle in
** radians, three integer settings as doubles), evaluated from the shading
** stack when not valid; null for a bin without usable cache.
** MeshSmoothingValidate: evaluates every bin of (mesh, item).
** MeshSmoothingEnable: the global switch (on at start).
** MeshSmoothingSuspendArmed: switches smoothing off for the calling thread
** alone, as the global switch does, until the end of the caller's
** checkpoint frame, where an armed action (run on unwind too) takes it back;
** suspensions nest.  Raises when the action cannot be armed (nothing
** suspended then).
*/
TALMOR_API const double *MeshBinSmoothing(MeshBin *bin, int32_t notify);
TALMOR_API void MeshSmoothingValidate(Mesh *mesh, CineItem *item);
TALMOR_API void MeshSmoothingEnable(int32_t on);
TALMOR_API void MeshSmoothingSuspendArmed(void);

/* ---- Per-bin shader-tree facts ----------------------------------------------------------------- */

/*
** MeshBinGetMatr: the bin's material layer (the last one of its walk; use
** item: masks exclude by the cache's item; enabled in evaluation when one
** is given), or null.  MeshBinIsFurry: 1 when an enabled fur layer runs in
** the bin (kept until invalidated; without compute an undetermined bin
** answers 0).  MeshBinIsNodallyDriven: 1 when the bin's walk (masks
** excluding by item) meets a layer that the nodal graph rigs
** (TLayerIsRigged), else 0, also for a cache without root or being freed.
** MeshBinVertexFeaturesValidate: the bin's (null: every
** bin's) count of layers reading vertex features, summed.
** MeshBinVertexFeaturesChanged: how many bins' counts changed.
** ShadersHaveSharedBin: 1 when some bin runs both shaders.
** MeshBinEnumerateRefItems: the items scene references make stand for a
** reference item (last visitor result).  MeshBinGetNodalOffsets: the
** record of (key, subkey), made zeroed when missing; dropped when the key
** leaves its scene or a "nshadePort" event 1 names the subkey.  Raises
** 0x80000002.
*/
TALMOR_API CineItem *MeshBinGetMatr(MeshBin *bin, int32_t useItem, CineEval *evaluation);
TALMOR_API int32_t MeshBinIsFurry(MeshBin *bin, int32_t compute);
TALMOR_API int32_t MeshBinIsNodallyDriven(MeshBin *bin, CineItem *item);
TALMOR_API int32_t MeshBinVertexFeaturesValidate(MeshBin *bin);
TALMOR_API int32_t MeshBinVertexFeaturesChanged(MeshBin *bin);
TALMOR_API int32_t ShadersHaveSharedBin(CineItem *a, CineItem *b);
TALMOR_API int32_t MeshBinEnumerateRefItems(MeshBin *bin, MeshBinLayerVisitor visitor, void *data);
/*
** MeshBinCollectMaterials: for each mask-type item of items, the layers its
** bins run (a group reference as its source group and itself, another
** layer only with a parent that is not a render item) and the layers
** FXEnumerateShaders visits for it (then the scene item too), each with
** the nodal items that feed it; then every item reached from those by
** forward "shadeLoc" links, through texture layers.  out gets the
** collected items, then the reached ones, each once.  1 when something was
** collected, 0 when nothing was, -1 on a failure (out keeps what it got).
*/
TALMOR_API int32_t MeshBinCollectMaterials(const Ord *items, Ord *out);
TALMOR_API MeshBinNodalOffsets *MeshBinGetNodalOffsets(MeshBin *bin, CineItem *key, void *subkey);

/* ---- Viewport clients -------------------------------------------------------------------------- */

TALMOR_API void MeshBinSetGLSurf(MeshBin *bin, CineItem *object, void *data, MeshBinClientFree freeFn,
                                 MeshBinClientNotify notify);
TALMOR_API void *MeshBinGLSurf(MeshBin *bin, CineItem *object, int32_t *valid);
TALMOR_API int32_t MeshBinGLSurfIsValid(MeshBin *bin, CineItem *object);
TALMOR_API void MeshBinEnumGLSurf(MeshBin *bin, CineItem *layer, MeshBinGLSurfVisitor visitor, void *data);
TALMOR_API void MeshBinGLInvalidate(MeshBin *bin, CineItem *item, CineItem *layer, int32_t code);
TALMOR_API void MeshBinSetTCData(MeshBin *bin, void *data);
TALMOR_API void *MeshBinTCData(MeshBin *bin, int32_t *flag);
TALMOR_API void MeshBinTCInvalidate(MeshBin *bin, CineItem *item, CineItem *layer);
/*
** MeshBinAVBIsValid: 1 when the bin's polygon stamp is non-zero and equals
** the stamp recorded at the last reset (the valid flag is then set), else
** the valid flag.  MeshBinAVBReset: records a non-zero stamp, clears it.
*/
TALMOR_API int32_t MeshBinAVBIsValid(MeshBin *bin);
TALMOR_API void MeshBinAVBReset(MeshBin *bin);
TALMOR_API void MeshBinDispInvalidate(MeshBin *bin, CineItem *item, CineItem *layer);
TALMOR_API int32_t MeshBinIsDisplaced(MeshBin *bin, int32_t compute);
TALMOR_API void MBinSetTamborFunc(MBinTamborFunc function);
TALMOR_API int32_t MBinTamborNumClients(void);
TALMOR_API void MBinSetEnvChannelChangeFunc(MBinEnvChannelChangeFunc function);
TALMOR_API void MBinGLClipInvalidateFunc(MBinGLClipInvalidate function);

/* ---- Invalidation -------------------------------------------------------------------------------- */

/*
** MeshBinningInvalidate: every validated cache of the scene (or a scene
** related to it) re-bins: bins leave their mask groups, record their
** polygon stamps, both states turn invalid, the mesh gets the binning
** change bit, and the cache validates again at the next lookup.  Nothing
** for a null scene or while binning runs.  MeshDisplacementInvalidate,
** MeshSmoothingInvalidate: the displaced field, or the smoothing, of every
** bin of the scene (null: all scenes).  MeshBinDropLayerTables: the layer
** table of every bin becomes invalid (announced as MBINe_REBIN).
*/
TALMOR_API void MeshBinningInvalidate(Cinema *scene);
TALMOR_API void MeshDisplacementInvalidate(Cinema *scene);
TALMOR_API void MeshSmoothingInvalidate(Cinema *scene);
TALMOR_API void MeshBinDropLayerTables(void);

/* ---- Scene surfaces ------------------------------------------------------------------------------ */

/*
** The "surfaceItem" interface of an item type, and the operations of the
** surface object it makes (slots after the three housekeeping entries;
** the first three surface slots are not used here).  Results are KxResult
** codes, negative on a failure; out objects carry one reference.
*/
#define SURFACEITEM_IID_TEXT "65EC0E0E-FFD7-48A3-9E20-62EA82EF4728"
typedef struct SurfaceItemMethods {
  XCOMMethod query, addRef, release;
  /* evaluation: a "cineeval" object or an "action.rw" export at a time. */
  KxResult (*Surface)(XObject self, XObject evaluation, int32_t flags, XObject *surface);
} SurfaceItemMethods;
typedef struct SceneSurfaceMethods {
  XCOMMethod query, addRef, release;
  XCOMMethod bounds, featureCount, featureByIndex;
  KxResult (*BinCount)(XObject self, int32_t *count);
  /* 0x80000004: the bin cannot give the interface (skipped by the scans). */
  KxResult (*BinByIndex)(XObject self, int32_t index, XObject *bin);
  KxResult (*TagCount)(XObject self, uint32_t type, int32_t *count);
  KxResult (*TagByIndex)(XObject self, uint32_t type, int32_t index, const char **tag);
} SceneSurfaceMethods;

typedef struct CineAction CineAction;
typedef int32_t (*CineScanFilter)(void *data, CineItem *item);
typedef void (*CineScanSurfaceVisitor)(void *data, CineItem *item, XObject surface);
typedef void (*CineScanTagVisitor)(void *data, CineItem *item, XObject surface, const char *tag);
/* tags and tableau are null unless asked for (or when the bin lacks them). */
typedef void (*CineScanBinVisitor)(void *data, XObject surface, XObject bin, XObject tags, XObject tableau);

/*
** The scans walk the scene's items of type 3 and its subtypes whose type
** offers "surfaceItem" and that pass the filter (none: all), with the
** binning context set to the item while its surface is made; a surface
** the item cannot make is skipped.  Each scan runs under one failure
** frame: a failure (a visitor's too) ends it, and its code is the result
** (0 when the scan ran through).  A null evaluation stands for a new one
** on the scene's edit action at time 0, destroyed at the end.
*/
TALMOR_API int32_t CineScanSurfaces(Cinema *scene, CineEval *evaluation, CineScanSurfaceVisitor visitor,
                                    CineScanFilter filter, void *data);
TALMOR_API int32_t CineScanSurfaceTags(Cinema *scene, CineEval *evaluation, uint32_t type,
                                       CineScanTagVisitor visitor, CineScanFilter filter, void *data);
TALMOR_API int32_t CineScanSurfaceBins(Cinema *scene, CineEval *evaluation, CineScanBinVisitor visitor, void *data,
                                       int32_t wantTags, int32_t wantSurface);
TALMOR_API int32_t CineScanTestSurfaceBins(Cinema *scene, CineEval *evaluation, CineScanBinVisitor visitor,
                                           void *data, CineScanFilter filter, int32_t wantTags,
                                           int32_t wantSurface);
/* The item's surface for the evaluation (null: a new one) or the action at
** a time (types tagged "allowNonEvalRead" only); null on a failure. */
TALMOR_API XObject CineItemGetEvalSurface(CineItem *item, CineEval *evaluation);
TALMOR_API XObject CineItemGetActionSurface(CineItem *item, CineAction *action, double time);

/* ---- The curve accessor ("crv.spline") ------------------------------------------------------------ */

/*
** CurveAccessorAlloc: a "crv.spline" object over a copy of the spline
** (transformed by a non-null transform) and a copy of the tag entries
** (their strings stay the caller's); null on a failure.  Its attributes:
** "mesh" (type name "mesh", an object) when the spline was encoded from a
** mesh, and "polygon" (type name "objref", a polygon accessor selected to
** it) when it also names its source polygon.  It offers the curve
** interface below, its two older forms (slot
** translators), IKxTags (read-only: set answers 0x80000009) and the
** Attributes interface (integer, number and text access answer
** 0x80000001; a missing name 0x80000000).
**
** Curve interface slots (after the three housekeeping entries): see
** CurveMethods.  The current parameter starts at 0; segment answers
** 0x80000015 past the end; set parameter clamps to 0 .. 1; closest gives
** the parameter and point nearest position and the unit direction from
** position to the point made orthogonal to the tangent there; open: for a
** B-spline source polygon of more than one vertex whether its first and
** last vertex differ, else whether the spline is not closed; scan samples
** start .. end (clamped to 0 .. 1, start below end, step above 0) and,
** per sample, sets the current parameter and evaluates the visitor
** (VISITOR_IID_TEXT), a failing result ending it: 0 when it ran, else
** 0x80000000.
*/
#define CURVE_IID_TEXT  "1A832950-B71E-4BCB-8D56-46ECE4F5BC3F"
#define CURVE1_IID_TEXT "9DDF4A43-691F-4F30-8986-B52FD1D96E34" /* older: no fraction, open or scan */
#define CURVE2_IID_TEXT "E3EF1C95-F295-4FAD-9DF8-9E822EF3202F" /* older: no scan */

typedef struct CurveAccessorTag {
  const char *string;
  uint32_t type;
} CurveAccessorTag;

typedef struct CurveMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Bounds)(XObject self, BBox *box);
  double (*Length)(XObject self);
  KxResult (*SegmentCount)(XObject self, int32_t *count);
  KxResult (*Segment)(XObject self, int32_t index, Vector *p0, Vector *p1, Vector *p2, Vector *p3);
  int32_t (*SampleCount)(XObject self);
  double (*GetParameter)(XObject self);
  KxResult (*SetParameter)(XObject self, double t);
  double (*GetFraction)(XObject self);
  KxResult (*SetFraction)(XObject self, double f);
  KxResult (*Position)(XObject self, double *point);
  KxResult (*Tangent)(XObject self, double *tangent);
  KxResult (*Closest)(XObject self, const double *position, double *parameter, double *point, double *direction);
  int32_t (*Open)(XObject self);
  KxResult (*Scan)(XObject self, double start, double end, double step, XObject visitor);
} CurveMethods;

typedef struct Spline Spline;
TALMOR_API XObject CurveAccessorAlloc(const Spline *spline, const Matrix4 *transform, const CurveAccessorTag *tags,
                                      int32_t count);

TALMOR_END_DECLS

#endif
