/*
** Private header of the deform unit: the deformer descriptors, the per-scene
** and per-item records of the deformer tree, the override record, the
** influence interfaces with their identifiers (in slot order), the change
** codes and the unit's globals.
**
** Threads: the tree, the scene record, the item records and the group
** weights are built and changed only on the scene-evaluation thread; the
** batch step of the point pass on the worker group only reads them.
*/
#ifndef TALMOR_DFRM_DFRMINT_H
#define TALMOR_DFRM_DFRMINT_H

#include <stdint.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/hash.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/quaternion.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/dfrm.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"

typedef struct Vertex Vertex;

/* ---- Item types and channels ---------------------------------------------------------------- */

#define DFRM_TYPE_LOCATOR  3
#define DFRM_TYPE_MESH     4
#define DFRM_TYPE_MESHINST 7
#define DFRM_TYPE_FALLOFF  26
#define DFRM_TYPE_GROUP    27
#define DFRM_TYPE_FOLDER   28
#define DFRM_TYPE_SCENE    48
#define DFRM_TYPE_MESHOP   58
#define DFRM_TYPE_TOOLOP   59

#define DFRM_CHAN_FALLOFF_OBJ   29 /* "falloffObj" of a falloff item */
#define DFRM_CHAN_FALLOFF_DEF   30 /* "deformerObj" */
#define DFRM_CHAN_FALLOFF_ENAB  32 /* "enableDeform" */
#define DFRM_CHAN_MESH_STACK    38 /* a mesh's "evalstack" */
#define DFRM_CHAN_INST_STACK    30 /* a mesh instance's "evalstack" */
#define DFRM_CHAN_INST_ALLOW    29 /* a mesh instance's "allowDeform" */
#define DFRM_CHAN_WORLD_MATRIX  7
#define DFRM_CHAN_WPOS          2  /* world position, rotation and scale matrices */
#define DFRM_CHAN_WROT          3
#define DFRM_CHAN_WSCL          4

/* ---- Change codes ----------------------------------------------------------------------------
** What an evaluation tells the readers of its outputs: nothing changed,
** only point positions, only polygon-type settings, or 0 for anything.
*/
#define DFRM_CHANGE_NONE      0x6500001u
#define DFRM_CHANGE_POSITIONS 0x6600015u
#define DFRM_CHANGE_POLYTYPES 0x6600016u

/* ChangeCodeMerge: the larger of two codes in the order 0x6500001 <
** 0x6600015 < 0x6600016 < any other code (which is answered as 0). */
uint32_t ChangeCodeMerge(uint32_t a, uint32_t b);

/* ---- Descriptors ----------------------------------------------------------------------------- */

/* Kinds of a deformer type. */
#define DFRM_KIND_DEFORMER    1  /* offers IKxDeformer: it lists its own meshes */
#define DFRM_KIND_ITEMS       2  /* offers IKxItemInfluence: it moves whole items */
#define DFRM_KIND_GRAPH       4  /* with 1: its meshes come from the "deformers" graph */
#define DFRM_KIND_WITHMESHES  8  /* listed only while it has meshes */
#define DFRM_KIND_INCREMENTAL 16 /* offers IKxIncrementalWeights */
#define DFRM_KIND_TOOL        32 /* procedural-modelling tool */

/* Flags of a deformer type ("deformer.flags" hints, then the unit's own). */
#define DFRM_FLAG_W          1
#define DFRM_FLAG_O          2  /* a locator may be the primary override */
#define DFRM_FLAG_E          8  /* no falloff overrides */
#define DFRM_FLAG_S          16 /* no deformation override */
#define DFRM_FLAG_NOCOMPOSITE 32 /* falloff: no composite */
#define DFRM_FLAG_TOOL       64

/* One per item type code, kept for the unit's life in gDfrm.types (32 bytes). */
typedef struct DeformerTypeInfo {
  struct DeformerTypeInfo *next; /* the table's bucket chain */
  uint32_t type;
  int32_t deformerChannel;    /* -1 none */
  int32_t deformationChannel; /* -1 none */
  int32_t enableChannel;      /* -1 none */
  uint32_t kinds;
  uint32_t flags;
} DeformerTypeInfo;

/* The per-scene record of the tree (scene extra-data slot). */
typedef struct DeformSceneCache {
  CinemaGraph *tree;  /* "deformTree", looked up on first use */
  HyGraph *treeGraph;
  CineItem *sceneItem;
  Ord roots;          /* DeformerRootList */
  uint32_t rootsValid;
  uint32_t treeValid;
  uint32_t looked;    /* the graph and scene item were looked up */
} DeformSceneCache;

/* One target of a deformer (owned by the deformer's DeformItemCache). */
#define DFRM_TARGET_MESH     0
#define DFRM_TARGET_MESHINST 1
#define DFRM_TARGET_ITEM     2
typedef struct DeformTarget {
  CineItem *target;
  CineItem *next; /* the deformer acting on the same target right after this one */
  uint32_t kind;
} DeformTarget;

/* The per-item record (item extra-data slot, 32 bytes): on a deformer its
** targets and its enable chain (itself and each enclosing folder with an
** enable channel, innermost first); on a mesh or mesh instance the
** deformers that act on it, last-applied first. */
typedef struct DeformItemCache {
  Ord targets; /* DeformTarget */
  Ord chain;   /* CineItem */
} DeformItemCache;

/* One override input of a deformer. */
typedef struct DeformerOverrideEntry {
  const GUID *iid;
  CineItem *item;
  int32_t channel;
  int32_t attribute;
} DeformerOverrideEntry;

/* The override items of a deformer (DeformerOverridesBuild): entry 0, when
** there is a primary item, is its deformation channel (IKxDeformation);
** each further entry a falloff's "falloffObj" (IKxFalloff). */
typedef struct DeformerOverrides {
  CineItem *item;
  CineItem *primary;
  Ord others;
  uint32_t flags;
  uint32_t count;
  DeformerOverrideEntry *entries;
} DeformerOverrides;

/* An enable chain with the input attributes of its enable channels. */
typedef struct DeformEnableRecord {
  Ord items;
  int32_t *attributes;
  uint32_t count;
} DeformEnableRecord;

/* ---- Interfaces -------------------------------------------------------------------------------
** Every table begins with query, add reference and release; an operation
** an object does not offer answers 0x80000001 and callers of a batch form
** fall back to the single form.  Points are Vertex handles; positions of a
** batch are three float arrays.
*/
#define IKX_MESHINFLUENCE_IID_TEXT   "F029A563-A937-4DB2-992E-1592081F64CC"
#define IKX_DEFORMER_IID_TEXT        "D70AA410-75BB-480E-90E2-17E2059EB40B"
#define IKX_ITEMINFLUENCE_IID_TEXT   "2141BD0B-DEFC-4A92-A4A5-30760C09F18B"
#define IKX_INFLUENCEVISITOR_IID_TEXT "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
#define IKX_FALLOFF_IID_TEXT         "B75CFFA3-D25C-4520-B1C6-3CB3924BF597"
#define IKX_FALLOFF1_IID_TEXT        "B7D1DEF8-1F45-4924-B518-E2F2A76D0259"
#define IKX_DEFORMATION_IID_TEXT     ILOC_DEFORM_IID_TEXT
#define IKX_GROUPDEFORMER_IID_TEXT   "6C1F0D52-8E3A-4B7D-9A41-2F5D3C8E7B10"
#define IKX_INCREMENTALWEIGHTS_IID_TEXT "A3E94B27-51C6-4F08-B2D3-7E6F1A9C4D55"
#define IKX_DEFORMERSERVICE_IID_TEXT "4D8B2E61-0F73-4A9C-8E15-C2B7D6A3F948"

/* Influence flags. */
#define DFRM_INFL_NOWEIGHTS   0x1u
#define DFRM_INFL_NODEFORM    0x2u
#define DFRM_INFL_SCALEAFTER  0x100u
#define DFRM_INFL_RIGID       0x20000u

typedef struct IKxMeshInfluenceMethods {
  XCOMMethod query, addRef, release;
  uint32_t (*Flags)(XObject self);
  uint32_t (*PartitionCount)(XObject self);
  KxResult (*Enumerate)(XObject self, XObject visitor, int32_t partition);
  Vertex *(*CurrentPoint)(XObject self, uint32_t *groupKey);
  KxResult (*SelectPartition)(XObject self, int32_t partition);
  float (*Weight)(XObject self, Vertex *point, const FVector *position);
  void (*Offset)(XObject self, Vertex *point, float weight, const FVector *position, FVector *offset);
  KxResult (*BatchWeights)(XObject self, uint32_t groupKey, Vertex *const *points, const VFarray *positions,
                           float *weights, int32_t count);
  KxResult (*BatchOffsets)(XObject self, uint32_t groupKey, Vertex *const *points, const VFarray *positions,
                           const float *weights, VFarray *offsets, int32_t count);
} IKxMeshInfluenceMethods;

typedef struct IKxDeformerMethods {
  XCOMMethod query, addRef, release;
  uint32_t (*MeshCount)(XObject self);
  KxResult (*MeshItem)(XObject self, uint32_t index, XObject *item);
  uint32_t (*Partition)(XObject self, uint32_t index);
  KxResult (*Bind)(XObject self, uint32_t index, XObject mesh, XObject item);
  KxResult (*SetTransform)(XObject self, uint32_t index, const Matrix4 *transform);
  KxResult (*Invalidate)(XObject self, uint32_t index, uint32_t code);
} IKxDeformerMethods;

/* Item flags of IKxItemInfluence. */
#define DFRM_ITEM_POSITION 1u
#define DFRM_ITEM_ROTATION 2u
#define DFRM_ITEM_SCALE    4u
#define DFRM_ITEM_REWEIGHT 8u
typedef struct IKxItemInfluenceMethods {
  XCOMMethod query, addRef, release;
  KxResult (*NoItems)(XObject self); /* 1 when it moves no items */
  KxResult (*Enumerate)(XObject self, XObject visitor);
  KxResult (*CurrentItem)(XObject self, XObject *item);
  KxResult (*Flags)(XObject self, uint32_t index, uint32_t *flags);
} IKxItemInfluenceMethods;

typedef struct IKxInfluenceVisitorMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Visit)(XObject self);
} IKxInfluenceVisitorMethods;

/* Bounds of a falloff; 0x80000019 from Bounds: no influence anywhere. */
#define DFRM_NO_INFLUENCE 0x80000019u
typedef struct DeformBounds {
  FVector min, max;
} DeformBounds;
typedef struct IKxFalloffMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Bounds)(XObject self, DeformBounds *bounds);
  float (*Weight)(XObject self, const FVector *position, Vertex *point, void *polygon);
  KxResult (*BatchWeights)(XObject self, const VFarray *positions, Vertex *const *points, void *const *polygons,
                           float *weights, int32_t count);
  KxResult (*Bind)(XObject self, XObject mesh, const Matrix4 *transform);
} IKxFalloffMethods;

/* The deformation override: the locator unit's table. */
typedef ILocDeformMethods IKxDeformationMethods;

typedef struct IKxGroupDeformerMethods {
  XCOMMethod query, addRef, release;
  uint32_t (*MemberCount)(XObject self);
  KxResult (*MemberItem)(XObject self, uint32_t index, XObject *item);
  KxResult (*PointWeights)(XObject self, uint32_t mesh, Vertex *point, uint32_t *members, float *weights,
                           uint32_t *count, uint32_t capacity);
} IKxGroupDeformerMethods;

/* Incremental weights: a member that can weigh single points again. */
typedef struct IKxIncrementalWeightsMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Reserved)(XObject self);
} IKxIncrementalWeightsMethods;

/* ---- Unit globals ---------------------------------------------------------------------------- */

typedef struct DfrmGlobals {
  int32_t registered; /* the registrations below are in place */
  Hash *types;        /* DeformerTypeInfo by type code */
  Xtra *sceneSlot;    /* DeformSceneCache, 48 bytes */
  Xtra *itemSlot;     /* DeformItemCache, 32 bytes */
  int32_t listening;  /* the tree listener is attached to "cinema-db" */
  CineTypeList *typeList; /* DeformerTypeList, made on first call */
  const GUID *meshInfluenceIID, *deformerIID, *itemInfluenceIID, *visitorIID, *falloffIID,
      *deformationIID, *groupDeformerIID, *incrementalIID, *serviceIID;
} DfrmGlobals;
extern DfrmGlobals gDfrm;
/* Set on a worker while it runs a batch of the point pass. */
extern thread_local int32_t gDfrmInBatch;

/* The unit's registrations, in the order the start-up makes them; each
** raises, and each undo is safe when its registration never happened. */
void Dfrm_RegisterTree(void);  /* identifiers, descriptor table, slots, tree listener, graphs */
void Dfrm_UnregisterTree(void);
void Dfrm_RegisterService(void); /* the deformer service on "global" */
void Dfrm_RegisterInfluences(void); /* "weight.sum", the composites, "dimi.wrapper", "$dicomp" */
void Dfrm_RegisterModifier(void);   /* "meshi.filter", "meshi.visitor", "$dfrm" */

/* Non-zero when the point's mark word has its top bit (0x8000) set: such a
** point is left out of every influence's point list and group weights. */
int32_t Dfrm_PointMarked(const Vertex *point);

/* The object an "objref" input holds (its value is a cell of one XObject), or null. */
XObject Dfrm_ReadObject(CineModAttrs *attrs, int32_t index);

/* The falloff items' registrations (falloff.cpp), each once past a stop of the unit: the
** objects "falloff.nil" and "falloff.remap"; the older falloff interface over the falloff
** interface; "$fallDef"; the "falloff" package, its channels, type 26, post-load function and
** tags; the default-gradient listener on "cinema-db" (detached again by the second). */
void Dfrm_RegisterFalloffObjects(void);
void Dfrm_RegisterFalloffTranslators(void);
void Dfrm_RegisterFalloffModifiers(void);
void Dfrm_RegisterFalloffItem(void);
void Dfrm_AttachFalloffListener(void);
void Dfrm_DetachFalloffListener(void);

/* Triangle-group deformation (tgdeform.cpp): the "mfilt.TGDeform" object (once), and the
** bake conversion of "mesh" channels to "tgroup" samples. */
void Dfrm_RegisterTGDeform(void);
void Dfrm_RegisterBakeConversion(void);

/* The other item types (dfrmtypes.cpp), each once past a stop of the unit: the aliases
** "falloff2" and "falloff1"; the "deformGroup" package, its channels, attach, interface test
** and post-load functions and type 27 with its deformer channel tag; "deformFolder" and type 28; "deform" (51) and "locdeform" (52). */
void Dfrm_RegisterAliases(void);
void Dfrm_RegisterGroupType(void);
void Dfrm_RegisterFolderType(void);
void Dfrm_RegisterDeformTypes(void);

/* 1 when the list holds x. */
int32_t Dfrm_ListHas(const Ord *list, const void *x);

/* ---- The tree (tree.cpp) --------------------------------------------------------------------- */

/* DeformerTypeInfoGet: the item's descriptor, made on first request for its
** type code (null for null or before start-up).  Raises 0x80000002. */
DeformerTypeInfo *DeformerTypeInfoGet(CineItem *item);
/* The descriptor of a type code already made, or null. */
DeformerTypeInfo *DeformerTypeInfoFind(int32_t type);
/* The scene's record, the graph and scene item looked up on first use; null
** without a scene or before start-up. */
DeformSceneCache *DeformSceneCacheGet(Cinema *scene);
TALMOR_BEGIN_DECLS
/* The item's record, or null.  Exported for the tests, as the order below. */
TALMOR_API DeformItemCache *DeformItemCacheGet(CineItem *item);
/* The deformers under a node in application order. */
TALMOR_API void DeformTreeCollectOrdered(CineItem *node, HyGraph *tree, Ord *items);
/* DeformTreePostLoad: after a scene load (the group package's post-load
** step), every deformer or folder without a tree parent is linked under the
** scene item at position 0; an import leaves reference items alone.  Raises. */
TALMOR_API void DeformTreePostLoad(Cinema *scene);
TALMOR_END_DECLS
/* Rebuilds every item record when the tree valid flag is clear.  Raises. */
void DeformTreeRebuild(Cinema *scene);
/* The meshes a deformer acts on, with their partitions when wanted (int32
** values stored in the Ord's pointers).  Raises. */
void DeformerCollectTargets(CineItem *item, Ord *items, Ord *partitions);
/* The whole items an IKxItemInfluence deformer moves.  Raises. */
void DeformerCollectItemTargets(CineItem *item, Ord *items);
/* The mesh and mesh-instance items the item links to in "deformers". */
void DeformersGraphMeshes(CineItem *item, Ord *items);

/* Do the two lists hold the same elements in the same order? */
static inline int32_t Dfrm_SameOrd(const Ord *a, const Ord *b) {
  return a->count == b->count && (!a->count || !memcmp(a->elements, b->elements, a->count * sizeof(void *)));
}
/* A checkpoint action that frees the Ord list it is given. */
static inline void Dfrm_FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }
/* Does collect give, for the item, the list had (element for element)?  0 also when collecting
   raises: the failure is taken and the caller's instance is made again. */
int32_t Dfrm_SameCollected(CineItem *item, void (*collect)(CineItem *, Ord *), const Ord *had);
/* A deformer group type or a type with a "deformer.channel" tag. */
int32_t DeformerTypeTest(int32_t type);
/* The "deformTree" and "deformers" graphs of the item's scene, or null. */
HyGraph *Dfrm_TreeGraph(CineItem *item);
HyGraph *Dfrm_DeformersGraph(CineItem *item);
/* The item's deformer object (its deformer channel's value in the
** evaluation, one reference), or null. */
XObject Dfrm_ItemObject(CineItem *item);

/* ---- Overrides and enable records (items.cpp) ------------------------------------------------- */

/* Builds the record (zeroed first); 0, or 0x80000017 for a non-deformer and
** 0x80000003 for a falloff-type deformer (flag 32).  Raises other failures. */
KxResult DeformerOverridesBuild(DeformerOverrides *o, CineItem *item);
void DeformerOverridesFree(DeformerOverrides *o);
/* Adds each entry's channel as an input; reads the entry objects (converted
** to each entry's interface; null where missing) into objects[count]. */
void DeformerOverridesAddInputs(DeformerOverrides *o, CineModEvalObj *eval);
void DeformerOverridesRead(DeformerOverrides *o, CineModAttrs *attrs, XObject *objects);
/* 1 when a record built now would have the same primary and other items. */
int32_t DeformerOverridesValid(DeformerOverrides *o);

/* Copies the item's enable chain and adds its enable channels as inputs. */
void DeformEnableRecordInit(DeformEnableRecord *r, CineItem *item, CineModEvalObj *eval);
void DeformEnableRecordFree(DeformEnableRecord *r);
/* 1 when every enable input reads non-zero (also with none). */
int32_t DeformEnableRecordTest(const DeformEnableRecord *r, CineModAttrs *attrs);
/* 1 when the item's enable chain now equals the record's. */
int32_t DeformEnableRecordSame(const DeformEnableRecord *r, CineItem *item);

/* ---- Influences (composite.cpp) --------------------------------------------------------------- */

TALMOR_BEGIN_DECLS
/*
** DeformCompositeCreate: the influence itself (a reference added) without
** override objects, else a composite over it: objects[0] is the
** deformation override when hasOverride, the others falloffs (null entries
** left out; two or more are summed).  DeformCompositeUpdate refills one in
** place.  DeformWrapperCreate: a "dimi.wrapper" serving the mesh items
** with a single-mesh influence.  Raise; exported for the tests.
*/
TALMOR_API XObject DeformCompositeCreate(XObject influence, XObject *objects, uint32_t count, int32_t hasOverride);
TALMOR_API void DeformCompositeUpdate(XObject composite, XObject influence, XObject *objects, uint32_t count,
                                      int32_t hasOverride);
TALMOR_API XObject DeformWrapperCreate(XObject influence, const Ord *meshes);
/* DeformDefaultCreate: a "meshi.default" of as many (mesh, item) pairs:
** every point of a bound mesh at weight 1, no deformation.  Raises. */
TALMOR_API XObject DeformDefaultCreate(uint32_t meshes);
TALMOR_END_DECLS

/* ---- The point pass (modifier.cpp) ----------------------------------------------------------- */

TALMOR_BEGIN_DECLS
/*
** DeformPointPass: moves count points (positions in place) by the
** influence's weights and offsets, in batches of at most 512 points that
** share a group key (keys may be null), on threads workers (0 or less: one
** per processor; 1: the calling thread).  flags are the influence's: 1 no
** weights, 0x100 offsets at full weight scaled afterwards.  Batch forms
** are asked first, the single forms are the fallback.  Raises what the
** worker group raises.  Exported for the tests and benchmarks.
*/
TALMOR_API void DeformPointPass(XObject influence, Vertex *const *points, const uint32_t *keys, VFarray *positions,
                                int32_t count, uint32_t flags, int32_t threads);
/*
** DeformItemMove: one whole item moved by the influence (the item as its
** element): flags from items' method 4 for index (all on failure or
** without items) choose the translation of pos, the turn composed after
** rot and the scale factors of scl, measured by probes a small step along
** each axis.
*/
TALMOR_API void DeformItemMove(XObject influence, XObject items, uint32_t index, Vertex *element, Matrix4 *pos,
                               Matrix4 *rot, Matrix4 *scl);
TALMOR_END_DECLS

/* ---- Groups (group.cpp) ----------------------------------------------------------------------- */

#define DFRM_BLEND_LOCAL  0
#define DFRM_BLEND_LINEAR 1
#define DFRM_BLEND_DQS    2

/* A group's settings: limit (0 none), threshold, exponent (2 to the
** sharpness, 0 none) and interpolation. */
typedef struct DeformGroupSettings {
  uint32_t limit;
  double threshold;
  double exponent;
  uint32_t interpolation;
} DeformGroupSettings;

void Dfrm_RegisterGroups(void); /* "dgroup.deform" and its visitor */
void Dfrm_RegisterGroupItems(void); /* "dgroup.inst" and "$dfrmgroup" */
/* Frees the entries of a list built by DeformGroupBuildEntries; 1 when two
** lists have the same targets with the same nodes in the same order. */
void DeformGroupFreeEntries(Ord *entries);
int32_t DeformGroupEntriesEqual(const Ord *a, const Ord *b);
void Dfrm_UnregisterGroups(void);

/* Dfrm_SetCacheData: hands a new cache block of `size` bytes to the modifier
** instance; frees the block when that raises.  Returns 1, or 0 when it failed
** (the block is gone and the failure propagates to the caller's frame). */
int32_t Dfrm_SetCacheData(CineModInst *inst, void *block, size_t size);

TALMOR_BEGIN_DECLS
/*
** DeformReshapeWeights: one list of member weights (with their member
** indexes) sharpened by the exponent (0 none), normalised, cut below the
** threshold (negative: none) and to the limit largest (0: none), then
** normalised again when something was cut.  In place; the new count.  The
** power is taken of each weight divided by the largest, which normalising
** makes the same, so that a large exponent cannot send every weight to 0.
*/
TALMOR_API uint32_t DeformReshapeWeights(double *weights, uint32_t *members, uint32_t count, double exponent,
                                         double threshold, uint32_t limit);
/*
** DeformGroupBlendCreate: a "dgroup.deform" over the member items and
** their influence objects (null: the member is disabled), with the entries
** of their targets.  DeformGroupBlendUpdate: new settings and objects in
** place; the weights survive a pure position change (code 0x6600015) while
** the same members have objects.  DeformGroupBuildEntries: the mesh and item
** entries of members (those without an object skipped when objects is
** given).  Raise.
*/
TALMOR_API XObject DeformGroupBlendCreate(CineItem *const *members, const XObject *objects, uint32_t count,
                                          const DeformGroupSettings *settings);
TALMOR_API void DeformGroupBlendUpdate(XObject object, CineItem *const *members, const XObject *objects,
                                       const DeformGroupSettings *settings, uint32_t code);
TALMOR_API void DeformGroupBuildEntries(CineItem *const *members, const XObject *objects, uint32_t count,
                                        Ord *meshEntries, Ord *itemEntries, uint8_t *hasItems);
/* DeformGroupMembers: the group's members in order (folders entered in
** place).  DeformGroupInstCreate: the group item's "dgroup.inst" object,
** listening to the scene's port (what the group package's attach function
** returns); DeformGroupInstTest: the package's interface test.
** DeformGroupReadSettings: the group channels as settings (limit
** max(limitMax, 1) when enabled, exponent 2 to the sharpness).  Raise. */
TALMOR_API void DeformGroupMembers(CineItem *group, Ord *members);
TALMOR_API XObject DeformGroupInstCreate(CineItem *group);
TALMOR_API int32_t DeformGroupInstTest(const GUID *iid);
TALMOR_API void DeformGroupReadSettings(int32_t limitOn, int32_t limitMax, double threshold, double sharpness,
                                        int32_t interpolation, DeformGroupSettings *settings);
/* DeformCompositeRigid: the rigid transform of a composite's deformation
** override; 0, or 0x80000017 for another object or one without override. */
TALMOR_API KxResult DeformCompositeRigid(XObject composite, Matrix4 *out);
TALMOR_END_DECLS

#endif
