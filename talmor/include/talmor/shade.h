/*
** The shader tree and texture layers (unit shade).
**
** A texture layer is an item whose type lies below "textureLayer" (code 12,
** under "shader", code 34).  Its relations that are not parent and child
** are links of the scene's item graph "shadeLoc": a layer links forward to
** its texture locator, its image clip, the layer that masks it and a
** camera; a "mask" group links forward to the item it uses as mask.  A
** light or an environment may own a local shader, a "mask" group linked
** from it in the scene's graph "localShader".
**
** Every layer type is registered with TextureLayerDefine2: a type record
** (TextureLayerTypeRec) holding the type's callback table
** (TextureLayerTypeFuncs), its vector type, client data and flags.  Items
** of a type with a table answer the "textureLayer" interface through a
** "txtrLayer.wrapper" object, which asks the type for its flags, adds the
** layer's channels to an evaluation, makes its evaluator object and links
** its channels to per-sample values.  Every texture-layer item also has a
** "tlayer.impl" object answering the "texture" interface and the Tableau
** item query.
**
** Evaluators ("sfilt." objects) answer "textureEval" and are shared read
** only by the render workers: per-sample state lives in the sample vector
** and in the thread's scratch sample vectors, never in an evaluator's
** record.  A layer's evaluator travels in its "filter" channel (value type
** "texFilter") and in evaluation stacks of type "shaderStack", whose four
** paths are "textureEval", "textureMask", "textureVMap" and "textureGL".
**
** Threads.  Types, packages and the queries on the tree belong to the scene
** thread.  The unit's lock guards the publication of the sample-channel
** service; the image-map lock guards the image maps' lazy base images,
** MIP maps and source ranges (docs/ARCHITECTURE.md); the scratch stacks
** are per thread.  Calls that allocate may
** raise (checkpoints): the calling thread must own a checkpoint block.
*/
#ifndef TALMOR_SHADE_H
#define TALMOR_SHADE_H

#include <stdint.h>

#include <brevik/cache.h>
#include <brevik/ord.h>
#include <brevik/plug.h>
#include <brevik/texthint.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"
#include "talmor/svec.h"

/* ---- Interface identifiers ------------------------------------------------------------------- */

#define TEXTURE_IID_TEXT         "6376D941-9437-4cf8-B6EC-AB50791FE60F" /* "texture": "tlayer.impl" */
#define TEXTURELAYER_IID_TEXT    "42369FE7-869E-4c61-8D40-AC62E529DD15" /* "textureLayer" */
#define TEXTUREEVAL_IID_TEXT     "5791A0B4-4B5C-44EC-8D1D-D8CA53830FC9" /* "textureEval", a class */
#define TEXTUREEVAL1_IID_TEXT    "847C1567-1725-4e98-BA09-EA1F9049D76A" /* "textureEval1" */
#define TEXTUREMASK_IID_TEXT     "701E81D3-FFA6-475a-A02D-ECE9AB15B4CD" /* "textureMask" */
#define TEXTUREVMAP_IID_TEXT     "0C68AC79-993C-4823-97FA-EAD5EFF97B64" /* "textureVMap" */
#define TEXTUREGL_IID_TEXT       "55CE355E-C838-4222-ABED-CBDD808209AF" /* "textureGL" */
#define VALUETEXTURE2_IID_TEXT   "9A2DD931-F442-488a-8C6A-AF6BDDC30B32" /* "valueTexture2", a class */
#define VALUETEXTURE_IID_TEXT    "CA0E3524-6F82-44B8-AAC9-DC258F548C02" /* "valueTexture" */
#define COMPSHADER2_IID_TEXT     "371e8b57-3a1e-444b-91f8-5e43c75bf1cb" /* "compShader2", a class */
#define COMPSHADER_IID_TEXT      "06717e9d-610d-439f-935b-af0805827ede" /* "compShader" */
#define CUSTOMMATERIAL4_IID_TEXT "3AEBDFE5-AB69-4B58-8B8F-E1091D5F6DD5" /* "customMaterial4", a class */
#define CUSTOMMATERIAL_IID_TEXT  "d0c4106c-dfd5-4a58-ad48-45b50ae63f59" /* "customMaterial" */
#define CUSTOMMATERIAL2_IID_TEXT "64e2dd96-ff7f-4c9b-967e-24dec83bfb72" /* "customMaterial2" */
#define CUSTOMMATERIAL3_IID_TEXT "B6297ECF-CFE9-4923-A70C-DB87279B0411" /* "customMaterial3" */
/* The Tableau item query and the sample-channel service of "global". */
#define TABLEAUITEMQUERY_IID_TEXT "9CC7F9F4-9540-4EEA-8EE9-710D58EC68F9"
#define SAMPLECHANNELS_IID_TEXT   "2055F206-1682-11E3-9F05-6ACC6088709B"

/* The server tag of a layer type's package that names its category. */
#define TLAYER_CATEGORY_TAG "textureLayer.category"

/* Item type codes of the tree (the layer types' own codes come at start-up). */
#define SHADE_TYPE_SHADER       34 /* "shader" */
#define SHADE_TYPE_TEXTURELAYER 12 /* "textureLayer" */

/* The base channels of every texture layer ("textureLayer" package). */
#define TLAYER_CHAN_ENABLE  0
#define TLAYER_CHAN_OPACITY 1
#define TLAYER_CHAN_BLEND   2
#define TLAYER_CHAN_INVERT  3
#define TLAYER_CHAN_EFFECT  4
#define TLAYER_CHAN_GLDISP  5
#define TLAYER_CHAN_FILTER  6
#define TLAYER_CHAN_FIRST   7 /* a type's own channels */
/* The channels of a "mask" group after the base ones. */
#define TGROUP_CHAN_PTAG      7
#define TGROUP_CHAN_PTYP      8
#define TGROUP_CHAN_SUBMASK   9
#define TGROUP_CHAN_SURFTYPE  10
#define TGROUP_CHAN_ADDLAYER  11
#define TGROUP_CHAN_INSTAPPLY 12
#define TGROUP_CHAN_BINFILTER 13
#define TGROUP_CHAN_SPGFILTER 14

/* Layer flags of the types (bits the tree acts on). */
#define TLAYER_F_LOCATOR   0x1u       /* uses texture locators */
#define TLAYER_F_CLIP      0x2u       /* reads image clips */
#define TLAYER_F_LIGHTS    0x4u
#define TLAYER_F_GROUPS    0x8u
#define TLAYER_F_GROUP     0x10u      /* the group type "mask" */
#define TLAYER_F_EFFECT80  0x80u      /* effect rules */
#define TLAYER_F_EFFECT100 0x100u
#define TLAYER_F_ALL200    0x200u     /* an empty effect means "(all)" */
#define TLAYER_F_NOOUTPUT  0x1800000u /* no "textureOutput" package */
#define TLAYER_F_CAMERA    0x2000000u /* linked to a camera */
#define TLAYER_F_RENDEROUT 0x10000u   /* what a "renderOutput" layer counts as */

/* ---- The evaluator interfaces --------------------------------------------------------------------
** Method tables, slots after the three standard ones.  Null slots are
** allowed where the text says so; the generic layer object answers for an
** inner evaluator's empty ones.
*/

typedef struct LShader LShader;
typedef struct MeshBin MeshBin;
typedef struct Polygon Polygon;

typedef struct TextureEvalMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Setup)(XObject self, int32_t pass);          /* a failure aborts the preparation */
  void (*Cleanup)(XObject self);
  void (*Evaluate)(XObject self, XObject nodal, GV *vector, int32_t pass);
  XObject (*PassPackets)(XObject self, XObject passType, XObject out);
  int32_t (*Bind)(XObject self, XObject passType, const char *context, MeshBin *bin,
                  int32_t surfaceKind);                   /* pass index; negative: not in the pass */
  void (*RequestFeatures)(XObject self, XObject shaderType, XObject request, MeshBin *bin,
                          int32_t surfaceKind);
  int32_t (*Smoothing)(XObject self, double *a, double *b, int32_t *c, int32_t *d, int32_t *e);
  int32_t (*Blend)(XObject self, double *opacity, int32_t *invert, int32_t *mode); /* enable */
  int32_t (*Opaque)(XObject self);
  KxResult (*GetVType)(XObject self, XObject *out);       /* referenced */
  KxResult (*GetMaskVType)(XObject self, XObject *out);   /* referenced, or null */
  KxResult (*GetItem)(XObject self, CineItem **out);
  int32_t (*Implicit)(XObject self);
  int32_t (*Shader)(XObject self);
  int32_t (*Material)(XObject self);
  XCOMMethod unused16, unused17;
} TextureEvalMethods;

/*
** "textureMask", offered by the group evaluator: the group's tag, mask
** item and inner stack, and the settings read from its channels when the
** evaluator was made: SurfaceType its "surfType" (0 all, 1 surface, 2
** fur), SubMask its own "submask", ParentSubMask the "submask" of its
** parent when that is a group too (else 0), AddLayer its "addLayer".
** Entries after Stack may be null, read as 0.
*/
typedef struct TextureMaskMethods {
  XCOMMethod query, addRef, release;
  uint32_t (*TagType)(XObject self);
  KxResult (*Tag)(XObject self, const char **out);
  KxResult (*MaskItem)(XObject self, CineItem **out);
  int32_t (*SurfaceType)(XObject self);
  KxResult (*Stack)(XObject self, EvalStack **out);
  int32_t (*SubMask)(XObject self);
  int32_t (*ParentSubMask)(XObject self);
  int32_t (*AddLayer)(XObject self);
} TextureMaskMethods;

/* "textureVMap": the vertex maps and features an evaluator reads. */
typedef struct TextureVMapMethods {
  XCOMMethod query, addRef, release;
  int32_t (*Count)(XObject self);
  KxResult (*Name)(XObject self, int32_t index, const char **out);
  uint32_t (*Type)(XObject self, int32_t index);
} TextureVMapMethods;

/*
** "textureGL": the viewport's view of an evaluator, two operations that
** take the viewport's drawing context and answer a result code.  The
** layer object "sfilt.textureLayer" forwards both to its inner evaluator's
** view and answers 0 when that has none.
*/
typedef struct TextureGLMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Begin)(XObject self, void *context);
  KxResult (*End)(XObject self, void *context);
} TextureGLMethods;

/*
** The callback table of a layer type (TextureLayerDefine2); every entry may
** be null.  view is the layer's "textureLayer" interface (its wrapper,
** TextureLayerWrapper below); eval the modifier's evaluation while inputs
** are added, attrs its attributes while evaluators are made.
*/
typedef struct TextureLayerChanDesc {
  CineItem *item;
  int32_t code; /* a channel index, -1 for none */
} TextureLayerChanDesc;

typedef struct TextureLayerTypeFuncs {
  void (*unused0)(void), (*unused1)(void);
  uint32_t (*flags)(XObject view, const TextureLayerChanDesc *desc);
  void (*addInputs)(XObject view, CineModEvalObj *eval, CineItem *item);
  XObject (*allocGroup)(XObject view, CineModAttrs *attrs, CineItem *group, int32_t *attribute,
                        int32_t kind);
  XObject (*alloc)(XObject view, CineModAttrs *attrs, CineItem *item, int32_t firstAttribute);
  KxResult (*linkSample)(XObject view, XObject context, CineItem *item, int32_t *map);
  int32_t (*isConstant)(XObject view, int32_t *map);
  void *(*clientCopy)(void *typeData);
  void (*clientFree)(void *typeData, void *layerData);
} TextureLayerTypeFuncs;

/* The record of a registered layer type, freed at the global clean-up. */
typedef struct TextureLayerTypeRec {
  const TextureLayerTypeFuncs *funcs; /* null: the items get no "textureLayer" interface */
  XObject vtype;                      /* the packets the type reads (2) and writes (1) */
  void *clientData;
  uint32_t flags;
} TextureLayerTypeRec;

/*
** The record behind a layer's "txtrLayer.wrapper" object.  Channel maps
** hold one sample-channel index per channel, -1 where none is linked.
*/
typedef struct TextureLayerWrapper {
  TextureLayerTypeRec *type; /* not owned */
  CineItem *item;
  void *clientData;          /* clientCopy's result, else the type's client data */
  int32_t channelCount;
  int32_t *channelMap;
  CineItem *locator;         /* recorded at the first linking */
  int32_t locatorCount;
  int32_t *locatorMap;
  int32_t constant;          /* -1 not settled, 0 constant, 1 varying */
  KxResult locatorLinked;
} TextureLayerWrapper;

/* The "textureLayer" interface of a layer (its wrapper). */
typedef struct TextureLayerMethods {
  XCOMMethod query, addRef, release;
  uint32_t (*Flags)(XObject self);
  KxResult (*GetVType)(XObject self, XObject *out);
  uint32_t (*ChannelFlags)(XObject self, const TextureLayerChanDesc *desc);
  KxResult (*AddInputs)(XObject self, CineModEvalObj *eval);
  KxResult (*AllocGroup)(XObject self, CineModAttrs *attrs, int32_t *attribute, int32_t kind,
                         XObject *out);
  KxResult (*Alloc)(XObject self, CineModAttrs *attrs, int32_t firstAttribute, XObject *out);
  KxResult (*LinkSample)(XObject self, XObject context, int32_t *map, int32_t *locatorMap);
  int32_t (*IsConstant)(XObject self);
} TextureLayerMethods;

/* The "texture" interface of a layer's "tlayer.impl" object; the setup
** action is the one read and written. */
typedef struct TextureMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Locator)(XObject self, XObject *out);
  KxResult (*SetLocator)(XObject self, XObject item);
  KxResult (*Clip)(XObject self, XObject *out);
  KxResult (*SetClip)(XObject self, XObject item);
  const char *(*ClipFile)(XObject self);
  KxResult (*ClipImage)(XObject self, Cinema *scene, XObject *out);
  int32_t (*ProjectionType)(XObject self, double time);
  int32_t (*ProjectionAxis)(XObject self, double time);
  const char *(*Effect)(XObject self);
  KxResult (*SetEffect)(XObject self, const char *text);
} TextureMethods;

/*
** The slots of the plug-in shading interfaces that the layer types call
** (after the three standard ones; results are codes unless said).
*/
#define VALUETX2_SLOT_SETUPCHANNELS 3  /* (XObject addChan) */
#define VALUETX2_SLOT_LINKCHANNELS  4  /* (CineModEvalObj *eval, XObject item) */
#define VALUETX2_SLOT_LINKSAMPLE    5  /* (XObject context, XObject item, int32_t *map) */
#define VALUETX2_SLOT_ALLOCDATA     6  /* (CineModAttrs *attrs, void **data) */
#define VALUETX2_SLOT_BIND          7  /* (XObject evaluator, void *data) */
#define VALUETX2_SLOT_SETUP         8  /* (void *data) */
#define VALUETX2_SLOT_EVALUATE      9  /* (XObject nodal, int32_t *map, GV *vector, void *packet, void *data) */
#define VALUETX2_SLOT_FREEDATA      10 /* (void *data) */
#define VALUETX2_SLOT_CONSTANT      11 /* int32_t (int32_t *map): non-zero when constant */
#define VALUETX_SLOT_COUNT          9  /* the older interface's slots 3 to 8, then its end */
#define COMPSHADER2_SLOT_SETUPCHANNELS 3
#define COMPSHADER2_SLOT_LINKCHANNELS  4
#define COMPSHADER2_SLOT_ALLOCDATA     5
#define COMPSHADER2_SLOT_SHADE         7  /* (GV *vector, XObject raycast, components, output, void *data) */
#define COMPSHADER2_SLOT_SURFFLAGS     8  /* (SVPktSurfFlags *flags) */
#define COMPSHADER2_SLOT_OPACITY       9  /* (int32_t *opaque) */
#define COMPSHADER2_SLOT_PACKET        10 /* (const char **name): its custom packet or null */
#define COMPSHADER2_SLOT_FREEDATA      11 /* (void *data) */
#define COMPSHADER2_SLOT_FLAGS         12 /* uint32_t () */
#define CUSTMAT4_SLOT_SETUPCHANNELS 3
#define CUSTMAT4_SLOT_LINKCHANNELS  4
#define CUSTMAT4_SLOT_LINKSAMPLE    5
#define CUSTMAT4_SLOT_CONSTANT      6
#define CUSTMAT4_SLOT_ALLOCDATA     7
#define CUSTMAT4_SLOT_FULLSHADE     9  /* (XObject nodal, int32_t *map, GV *vector, void *data) */
#define CUSTMAT4_SLOT_SHADE         10 /* (GV *vector, XObject raycast, components, output, void *data) */
#define CUSTMAT4_SLOT_SURFFLAGS     11 /* (SVPktSurfFlags *flags) */
#define CUSTMAT4_SLOT_BUMP          12 /* (float *bump from bumpScale on, uint32_t *clearBump) */
#define CUSTMAT4_SLOT_DISPLACE      13 /* (float *distance): 0 when it gave one */
#define CUSTMAT4_SLOT_OPACITY       14 /* (int32_t *opaque) */
#define CUSTMAT4_SLOT_SMOOTHING     15 /* (double *, double *, int32_t *, int32_t *, int32_t *) */
#define CUSTMAT4_SLOT_PACKET        16
#define CUSTMAT4_SLOT_FREEDATA      17 /* (void *data) */
#define CUSTMAT4_SLOT_CHANFLAGS     18 /* (int32_t index, uint32_t *flags); 0x80000001 not there */
#define CUSTMAT4_SLOT_FLAGS         19 /* uint32_t () */
typedef KxResult (*ShadePlugSetupChannels)(XObject self, XObject addChan);
typedef KxResult (*ShadePlugLinkChannels)(XObject self, CineModEvalObj *eval, XObject item);
typedef KxResult (*ShadePlugLinkSample)(XObject self, XObject context, XObject item, int32_t *map);
typedef KxResult (*ShadePlugAllocData)(XObject self, CineModAttrs *attrs, void **data);
typedef KxResult (*ShadePlugBind)(XObject self, XObject evaluator, void *data);
typedef KxResult (*ShadePlugSetup)(XObject self, void *data);
typedef void (*ShadePlugFreeData)(XObject self, void *data);
typedef int32_t (*ShadePlugConstant)(XObject self, int32_t *map);
typedef KxResult (*ShadePlugPacket)(XObject self, const char **name);
typedef uint32_t (*ShadePlugFlags)(XObject self);
typedef KxResult (*ShadePlugChanFlags)(XObject self, int32_t index, uint32_t *flags);
typedef struct SVPktSurfFlags SVPktSurfFlags;
typedef struct SVPktShadeComponents SVPktShadeComponents;
typedef struct SVPktShadeOutput SVPktShadeOutput;
typedef void (*ShadePlugEvaluate)(XObject self, XObject nodal, int32_t *map, GV *vector, void *packet,
                                  void *data);
typedef KxResult (*ShadePlugShade)(XObject self, GV *vector, XObject raycast, SVPktShadeComponents *components,
                                   SVPktShadeOutput *output, void *data);
typedef KxResult (*ShadePlugFullShade)(XObject self, XObject nodal, int32_t *map, GV *vector, void *data);
typedef KxResult (*ShadePlugSurfFlags)(XObject self, SVPktSurfFlags *flags);
typedef KxResult (*ShadePlugBump)(XObject self, float *bump, uint32_t *clearBump);
typedef KxResult (*ShadePlugDisplace)(XObject self, float *distance);
typedef KxResult (*ShadePlugOpacity)(XObject self, int32_t *opaque);
typedef KxResult (*ShadePlugSmoothing)(XObject self, double *a, double *b, int32_t *c, int32_t *d,
                                       int32_t *e);

/*
** ValueTextureRequest: the interface of a value texture's evaluator
** ("sfilt.valueTx") through which its plug-in, while its data is bound to
** the evaluator, asks for the vertex maps and packets it reads.  AddVMap
** keeps a copy of the name with the map's type code: 0 (0x80000002 when
** out of memory).  AddPacket adds the named "sample" packet, read and
** written, to the evaluator's vector type (the first one makes that type
** from the value textures' base type with "raycast" and "lighting"): 0,
** or the failure code (the type keeps what was added before).
*/
#define VALUETEXTUREREQUEST_IID_TEXT "DE3298A6-1607-4338-B061-185528E6FB51"
typedef struct ValueTextureRequest {
  XCOMMethod query, addRef, release;
  KxResult (*AddVMap)(XObject self, uint32_t type, const char *name);
  KxResult (*AddPacket)(XObject self, const char *name);
} ValueTextureRequest;

/* The context of the walks over a local shader's tree (LocalShaderWalk). */
typedef int32_t (*LocalShaderVisitFunc)(CineItem *item, void *context);

/* Adding walk: the items visited, the evaluation (may be null: only the
** list is built) and the channel kind (6 "filter", 13 "binFilter", 14
** "spgFilter"). */
typedef struct LocalShaderAddContext {
  Ord *items;
  CineModEvalObj *eval;
  int32_t kind;
} LocalShaderAddContext;

/* Reading walk: the attributes, the stack being built, the running
** attribute counter and the kind. */
typedef struct LocalShaderReadContext {
  CineModAttrs *attrs;
  EvalStack *stack;
  int32_t *attribute;
  int32_t kind;
} LocalShaderReadContext;

typedef struct TxCon TxCon;

typedef struct MeshBin MeshBin;
typedef struct Tableau Tableau;
typedef struct SVPktTxtrValue SVPktTxtrValue;

/*
** A shade-inspector record: the value (five words: for a layer the
** "texture.value" fields value, alpha and colour; words 0, 2, 3 and 4 are
** what ShadeInspectorAddValue sums), the item, the extra word (a layer's
** weight), the value kind and the set flag.
*/
typedef struct ShadeInspectorRecord {
  double value[5];
  CineItem *item;
  double extra;
  int32_t kind;
  int32_t set;
} ShadeInspectorRecord;

typedef void (*ShadeInspectorVisitor)(void *data, CineItem *item, const ShadeInspectorRecord *record);

TALMOR_BEGIN_DECLS

/* ---- Start-up -------------------------------------------------------------------------------------- */

/*
** ShadeStartup: counted; the first call starts the scene core, the sample
** vectors and the caches, and registers the graphs "shadeLoc" and
** "localShader", the interface names, the "shaderStack" paths, the value
** type "texFilter", the object types, the item types "shader" and
** "textureLayer" with the "textureLayer" and "textureOutput" packages,
** "shaderFolder" and the built-in layer types, the scratch-vector slot, the
** listeners on "plugin-database", "cinema-db" and "vmaps", the log "shade"
** and the unit's lock and image-map lock, the modifier "$shaderNodes" while
** nodal shading is enabled and the translators of the older plug-in
** interfaces, and queues the fetch of the sample-channel service for the
** configuration's enable.  1; 0 when the first start failed (all
** of it undone, the count back at 0, nothing raised).
** ShadeShutdown: the call that brings the count to 0 undoes all of it.
** The start-up also makes the shade inspector's slot tables (one slot per
** processor).  Not yet complete: the mesh-bin, texture-locator and
** procedural units and the shader modifiers join with the shader-tree
** start-up issue.
*/
TALMOR_API int32_t ShadeStartup(void);
TALMOR_API void ShadeShutdown(void);

/* The start-up's type codes of "shaderFolder", "mask", "advancedMaterial"
** and "defaultShader" (0 before start-up). */
TALMOR_API int32_t TLayerFolderIType(void);
TALMOR_API int32_t ShaderGroupItemType(void);
TALMOR_API int32_t MaterialItemType(void);
TALMOR_API int32_t DefaultShaderIType(void);

/* ---- Evaluators ------------------------------------------------------------------------------------ */

/* The default operations of an evaluator: 0, or nothing for Nil_Cleanup. */
TALMOR_API KxResult Nil_Setup(XObject self, int32_t pass);
TALMOR_API void Nil_Cleanup(XObject self);
TALMOR_API int32_t Nil_Smoothing(XObject self, double *a, double *b, int32_t *c, int32_t *d,
                                 int32_t *e);
TALMOR_API int32_t Nil_Opaque(XObject self);
TALMOR_API int32_t Nil_Implicit(XObject self);
TALMOR_API int32_t Nil_Shader(XObject self);
TALMOR_API int32_t Nil_Material(XObject self);

/*
** The group evaluator "sfilt.txtrGroup" as the layered-shader builder
** drives it.
** TextureGroupSetBuildContext: the nodal evaluator, build word and item of
** the layered shader the calling thread builds; the group's Bind and
** RequestFeatures on this thread key their per-bin contexts by them
** together with the bin and surface kind.  No result; arms nothing.
** TextureGroupSetShader: sets the inner layered shader (a "tableauShader"
** object, referenced; null clears it) of the group's context of (bin,
** kind) and the calling thread's build context, making the context when
** missing.  Takes the group's "textureEval" object.  0, KXe_BADARG for a
** null or foreign object, or the failure of making the context.
** TextureGroupSetVerdict: stores the builder's verdict on the group (2:
** the group mask value is 0 and M is not restored).
** TextureGroupDropContexts: frees every context of the build word, live or
** removed, and the slices of the bound entries made for them (the entries
** stay, without a context: they shade nothing).  The builder calls it when
** the layered shader of that build goes, so no slice of it is in use.
** Null or foreign objects are ignored.  No result; raises nothing.
*/
TALMOR_API void TextureGroupSetBuildContext(XObject nodal, uint32_t word, CineItem *item);
TALMOR_API KxResult TextureGroupSetShader(XObject group, MeshBin *bin, int32_t kind, XObject shader);
TALMOR_API void TextureGroupDropContexts(XObject group, uint32_t word);
TALMOR_API void TextureGroupSetVerdict(XObject group, int32_t verdict);

/* The evaluator, mask view and viewport view of a "shaderStack" stack's top
** filter (no reference added); null for an empty or null stack. */
TALMOR_API XObject TxtrEvalFromStack(EvalStack *stack);
TALMOR_API XObject TxtrMaskFromStack(EvalStack *stack);
TALMOR_API XObject TxtrGLFromStack(EvalStack *stack);

/*
** The calling thread's scratch sample vectors ("sample" category, the
** thread's render sample vector type).  ShadeScratchTake: the vector at the
** thread's current level (made on first use), the level raised by one;
** null when none can be made (a thread the thread layer does not know
** included).  ShadeScratchGive: lowers the level.  Takes and gives are
** strictly nested; a thread's vectors are destroyed when it ends.
*/
TALMOR_API GV *ShadeScratchTake(void);
TALMOR_API void ShadeScratchGive(void);

/* TextureLayerAttachTest: 1 exactly for the "textureLayer" interface. */
TALMOR_API int32_t TextureLayerAttachTest(void *unused, const GUID *iid);

/* ---- Layer types ----------------------------------------------------------------------------------- */

/*
** TextureLayerDefine2: defines the package name of a layer type with its
** record (funcs and vector type kept by reference, a reference to vtype
** taken); with funcs the items answer "textureLayer" through a wrapper;
** with a category (copied) the package's server is tagged.  Raises.
** TextureLayerDefine: the same with null client data.  The caller defines
** the item type afterwards (CineDefineType(0, 12, name)).
*/
TALMOR_API void TextureLayerDefine2(const char *category, const char *name, XObject vtype,
                                    uint32_t flags, const TextureLayerTypeFuncs *funcs,
                                    void *clientData);
TALMOR_API void TextureLayerDefine(const char *category, const char *name, XObject vtype,
                                   uint32_t flags, const TextureLayerTypeFuncs *funcs);

/*
** TextureLayerPluginListener: the "plugin-database" listener: a settled
** server (0x20001) of "valueTexture2", "compShader2" or "customMaterial4"
** becomes the layer type "val.", "shade." or "material." + its name; a name
** that is a type already defines nothing.
*/
TALMOR_API void TextureLayerPluginListener(void *key, void *clientData, uint32_t event,
                                           uint64_t data);

/* ---- Links and masks --------------------------------------------------------------------------------- */

/* The layer's texture locator, clip (a media clip or a group) and masking
** layer: the first forward "shadeLoc" link of that kind, or null. */
TALMOR_API CineItem *TLayerLocator(CineItem *layer);
TALMOR_API CineItem *TLayerClip(CineItem *layer);
TALMOR_API CineItem *TLayerMaskLayer(CineItem *layer);
/* 1 for a "mask" group without children that has a source item. */
TALMOR_API int32_t TLayerIsGroupRef(CineItem *item);
/* Replaces the group's first forward link by one to object (null: none).  Raises. */
TALMOR_API void MaskSetObject(CineItem *group, CineItem *object);
/* The first "mask" group that links to the item, or null. */
TALMOR_API CineItem *ObjectToMask(CineItem *item);
/* The target of the group's first forward "shadeLoc" link (the item it masks), or null. */
TALMOR_API CineItem *MaskObject(CineItem *group);
/* 'MATR' for "Material" and "", 'PART' for "Part", 'PICK' for "Selection Set", else 0. */
TALMOR_API uint32_t PTagTypeToID(const char *name);

/* TLayerFlags: 0x10000 for a "renderOutput" layer, else its type's flags (0
** without a "textureLayer" interface). */
TALMOR_API uint32_t TLayerFlags(CineItem *layer);
/*
** TLayerEffect: the layer's effect as stored: the text of its "effect"
** channel in the setup action by the effect rules (a masking layer writes
** "layerMask", a falloff's layer "falloffValue", a layer in a group with
** an effect of its own that group's effect, ...); "" for layers of types
** without effects, null when nothing is stored.  The text lives until the
** channel is written again.
*/
TALMOR_API const char *TLayerEffect(CineItem *layer);
/* TLayerIsRigged: 1 when the layer, or its texture locator, is the target
** of a "shadeLoc" link (its values may then change per sample), else 0. */
TALMOR_API int32_t TLayerIsRigged(CineItem *layer);

/*
** NShadeItemEnumerateChan: visitor(data, node) for every item that feeds
** item: first the layers and texture locators that item's type tag
** "nodalItemGraph" names (a graph name after an optional "-", forward
** links instead of reverse ones, and "*", item groups expanded into their
** member layers and locators, in either order); then, depth first, each
** source of a "chanLinks" link into one of the listed channels (indices
** ended by 0xFFFFFFFF; null: every channel), followed by what feeds it
** through any of its channels.  A channel-link source is visited once;
** a nodal-graph item may come more than once.  Raises what the visitor
** raises, and 0x80000002.  NShadeItemEnumerate: the same over every
** channel.
*/
typedef void (*NShadeItemVisitor)(void *data, CineItem *node);
TALMOR_API void NShadeItemEnumerateChan(CineItem *item, NShadeItemVisitor visitor, void *data,
                                        const uint32_t *channels);
TALMOR_API void NShadeItemEnumerate(CineItem *item, NShadeItemVisitor visitor, void *data);
/*
** NShadeItemEnumerateRev: visitor(data, target, channel) for the channels
** downstream of item where its values reach a shading tree: depth first
** over the "chanLinks" links out of item's channels, each item once, the
** first link of an item whose target stands in a tree (a render or scene
** item, a light or environment, or a layer, a mask layer standing for the
** layer it masks, whose tree root is not the nodes folder) is recorded and
** ends that item's links; any other target is followed through.  0.
** Raises what the visitor raises, and 0x80000002.
*/
typedef void (*NShadeUserVisitor)(void *data, CineItem *target, int32_t channel);
TALMOR_API int32_t NShadeItemEnumerateRev(CineItem *item, NShadeUserVisitor visitor, void *data);
/*
** TLayerEvaluationEffect: the effect the layer's evaluator is built for,
** from the stored texts: "layerMask" for a mask layer, "falloffValue" for
** a falloff's layer, else the layer's own effect or its group's specific
** one (not over "layerMask" or "groupMask"), with the type's defaults: 0x100
** makes a missing or empty effect the "output" default, 0x80 without 0x200
** the layer's context default; 0x200 makes an empty effect "(all)", and
** without 0x200 "(all)" is the context default.  Null when nothing results.
*/
TALMOR_API const char *TLayerEvaluationEffect(CineItem *layer);

/* ---- Shader-tree queries ------------------------------------------------------------------------------
** They accept items of any type and answer 0, null or "surface" for
** anything else; none changes the scene.
*/
TALMOR_API int32_t TLayerIsGroup(CineItem *item);
TALMOR_API int32_t TLayerIsFolder(CineItem *item);
/* The layer a mask layer masks (its first reverse "shadeLoc" link when a layer). */
TALMOR_API CineItem *TLayerBaseLayer(CineItem *layer);
TALMOR_API int32_t TLayerIsMaskLayer(CineItem *layer);
/* 1 when the layer's stored effect is "groupMask". */
TALMOR_API int32_t TLayerIsGroupMask(CineItem *layer);
/*
** Tags and settings of a shader group ("mask"); the four tests answer 0 for
** any other item.  TLayerIsPresetItem: 1 when the group carries the tag
** 'PRST' or 'PPRT'.  TLayerIsLocked: 1 when it carries 'LOCK' (any text).
** TLayerIsRefMask: 1 when it carries 'XMSK'.  TLayerGroupHasRef: 1 when an
** item uses it as its source.  TLayerGroupApplyToSub: the integer value of
** channel 9 ("submask") of the item passed, whatever it is, in its scene's
** setup action at time 0; 0 without that channel.
*/
TALMOR_API int32_t TLayerIsPresetItem(CineItem *item);
TALMOR_API int32_t TLayerIsLocked(CineItem *item);
TALMOR_API int32_t TLayerIsRefMask(CineItem *item);
TALMOR_API int32_t TLayerGroupHasRef(CineItem *item);
TALMOR_API int32_t TLayerGroupApplyToSub(CineItem *group);
TALMOR_API int32_t TLayerIsFalloffTexture(CineItem *layer);
/* The sub-item after the layer under its parent, or null. */
TALMOR_API CineItem *TLayerNextLayer(CineItem *layer);
/* The "layerMask" layer just before the layer under its parent, or null. */
TALMOR_API CineItem *TLayerIsMasked(CineItem *layer);
/* "surface", "light", "environment" or "scene". */
TALMOR_API const char *TLayerShadeContext(CineItem *item);
/* The first sub-folder whose tree root is tagged "localShaders", or null. */
TALMOR_API CineItem *ShaderGetLocalFolder(CineItem *item);
/* 1 when the item feeds the surface particle generator. */
TALMOR_API int32_t TLayerIsSPG(CineItem *item);
/*
** LayerPacketVType: vtype (a new "sample" type when null) with the layer's
** packets and its effect's packets merged in; null when that fails.
** LayerEffectPacketsMerge: merges the effect object's packets (the layer's
** effect's when null) into vtype.  Raises.
*/
TALMOR_API XObject LayerPacketVType(CineItem *layer, XObject view, XObject vtype);
TALMOR_API void LayerEffectPacketsMerge(CineItem *layer, XObject effect, XObject vtype);
/* LayerTypeAddPackets: merges the packets of the layer's type (its
** "textureLayer" interface view) into vtype.  Raises. */
TALMOR_API void LayerTypeAddPackets(XObject view, XObject vtype);

/*
** Material lookup.  ShadeMaterialLayerVisit: the layer visitor over
** {first group, last material} (see ShadeMaterialLookup): records the first
** group and the last "advancedMaterial" met; 0 (go on).
** ShadeMaterialBinVisit: for a bin that holds the context's polygon, runs
** the layer visitor over the bin's layers; 0.
** ShadeLayerUseVisit: the layer-use visitor over a ShadeLayerUse: 1 once
** a later layer reads what the target writes, -1 on failure, else 0.
*/
typedef struct ShadeMaterialLookup {
  CineItem *item;
  Polygon *polygon;
  CineItem *group;    /* the first group met */
  CineItem *material; /* the last material met */
} ShadeMaterialLookup;
typedef struct ShadeLayerUse {
  CineItem *target;
  XObject targetType;
  XObject workType; /* the packets of every later layer visited */
  int32_t seen, used;
} ShadeLayerUse;
TALMOR_API int32_t ShadeMaterialLayerVisit(void *lookup, CineItem *layer);
TALMOR_API int32_t ShadeMaterialBinVisit(void *lookup, MeshBin *bin);
TALMOR_API int32_t ShadeLayerUseVisit(void *use, CineItem *item);

/* ---- Local shaders and shader stacks ------------------------------------------------------------------ */

/* The item itself for a light or an environment (they own local shaders), else null. */
TALMOR_API CineItem *ItemGetLocalShader(CineItem *item);
/* Non-zero for a "mask" group with an incoming "localShader" link. */
TALMOR_API int32_t ItemIsLocalShader(CineItem *item);
/* Non-zero for a render item, a light or an environment. */
TALMOR_API int32_t ItemIsShaderRoot(CineItem *item);
/* The item that owns the local shader group, or null. */
TALMOR_API CineItem *LocalShaderToItem(CineItem *group);
/*
** LocalShaderWalk: visits the layers that follow the local-shader group
** among its parent's children, then those that follow the parent among the
** grandparent's, and so on up to and including the children of the folder
** of the owner's kind ("lightShaders" or "envShaders"), leaving out
** local-shader groups and shader folders.  0 as soon as a visit answers 0,
** else 1.  scene may be null (the group's).
*/
TALMOR_API int32_t LocalShaderWalk(Cinema *scene, CineItem *group, LocalShaderVisitFunc visit,
                                   void *context);
/* The adding and reading visitors (contexts above); 1.  Raise. */
TALMOR_API int32_t LocalShader_AddChannel(CineItem *item, void *context);
TALMOR_API int32_t LocalShader_ReadChannel(CineItem *item, void *context);
/* A new "shaderStack" stack of the group's members' evaluators read from
** the attributes at *attribute on (advanced), for the kind.  Raises. */
TALMOR_API EvalStack *ShadeGroupStack(CineItem *group, CineModAttrs *attrs, int32_t *attribute,
                                      int32_t kind);
/*
** Small services of the layered-shader builder: the "nshadePort" listener
** whose key is the address of the builder's nodal-evaluator field (event 1
** naming that evaluator clears it); the collector of texture layers and
** texture locators and the plain append, over an Ord (0 each).
*/
TALMOR_API void ShaderBuildPortListener(void *key, void *clientData, uint32_t event,
                                        uint64_t data);
TALMOR_API int32_t ShadeCollectLayers(void *list, CineItem *item);
TALMOR_API int32_t ShadeCollectAppend(void *list, CineItem *item);

/* The nodal-shading switch (1 at first): the sample-channel service
** defined while it is set links channels to the nodal evaluators. */
TALMOR_API void ShadeNodalSetEnable(int32_t flag);
TALMOR_API int32_t ShadeNodalIsEnabled(void);

/* The direct-layer switch (1 at first): while it is set, a layer wrapper with
** nothing of its own to do at a sample runs its inner evaluator without the
** wrapping (the same writes), and a slice made then leaves out a static copy
** that such a run writes over whole where the run takes the sample; cleared,
** every layer takes the general path.
** ShadeLayerHasDirectRun: 1 when the evaluator is a layer wrapper that has
** such a run (enabled at full stored opacity, normal blend, no invert, no
** texture locators, no effect or a shading one), else 0.  For the tests. */
TALMOR_API void ShadeDirectLayersSetEnable(int32_t flag);
TALMOR_API int32_t ShadeLayerHasDirectRun(XObject evaluator);

/* The wide-move switch (1 at first where the processor has 32-byte moves): while
** it is set, a material's output pass stores its parameters in 32-byte moves,
** else in 16-byte ones (the same bytes); it cannot be set without them.
** ShadeWideParmsInUse: 1 while the wide moves are in use.  For the tests. */
TALMOR_API void ShadeWideParmsSetEnable(int32_t flag);
TALMOR_API int32_t ShadeWideParmsInUse(void);

/* ---- The tree's structure ------------------------------------------------------------------------------
** Roots are the render item (type 9), lights (5) and environments (10).
** Root folders are "shaderFolder" items with no parent and no local-shader
** parent; their role is the text of their tag 0x43554520 ('CUE '):
** "lightShaders", "envShaders", "bakeItems", "nodes", "library",
** "materials", "localShaders", "globalShaders".  The root walk of an item
** goes to its local-shader parent, else its parent, else the texture layer
** it is the mask layer of, and ends at a folder, render item or scene item
** (the tree root) or elsewhere (no tree root).  Upward walks end after as
** many steps as the scene has items.  Scene thread only; nothing cached.
*/
#define SHADE_FLATNAME_SIZE 512
typedef int32_t (*TLayerVisitFunc)(void *data, CineItem *layer);

/*
** ShaderGetRootFolder: the folder of render's scene for an item type: 0 or
** the material type the first "library" folder (created "Library" when
** missing and create is set); 9 render itself; 34 the first "nodes" folder
** ("Nodes"); 5, 10 and 57 the first top-level folder of role
** "lightShaders", "envShaders" or "bakeItems" ("Lights", "Environments",
** "Bake Items"); any other type none found, a folder with neither name nor
** role created.  New folders carry the lock tag 'LOCK' = "locked" and no
** parent.  Raises when a creation fails (the folder goes again).
*/
TALMOR_API CineItem *ShaderGetRootFolder(CineItem *render, int32_t type, int32_t create);
/* The first folder in the scene's item order with role "library" (both)
** or "nodes", nested or not; null when none. */
TALMOR_API CineItem *ShaderGetLibraryFolder(Cinema *scene);
TALMOR_API CineItem *ShaderGetMaterialFolder(Cinema *scene);
TALMOR_API CineItem *ShaderGetNodesFolder(Cinema *scene);
/* The item itself (the render item is the global folder). */
TALMOR_API CineItem *ShaderGetGlobalFolder(CineItem *item);
/* The item type of the folder's role: 5, 10, 57, 34 ("nodes"), the
** material type ("materials"), 9 for any other role, -1 without a role. */
TALMOR_API int32_t ShaderFolderType(CineItem *folder);
TALMOR_API int32_t TLayerIsRootFolder(CineItem *item);
/* 1 for a render item or an item whose tree root has role "globalShaders";
** TLayerFolderIsLocal: 1 when the tree root has role "localShaders". */
TALMOR_API int32_t TLayerFolderIsGlobal(CineItem *item);
TALMOR_API int32_t TLayerFolderIsLocal(CineItem *item);
/* 1 when the item's own role is "library", "materials" or "nodes". */
TALMOR_API int32_t TLayerFolderIsLibrary(CineItem *item);
TALMOR_API int32_t TLayerFolderIsMaterial(CineItem *item);
TALMOR_API int32_t TLayerFolderIsNodes(CineItem *item);
/* The item's tree root, or null. */
TALMOR_API CineItem *TLayerRootFolder(CineItem *item);
/* The root that shades the item: a mask layer's owner's tree root, a
** render or scene item itself, another non-layer its local shader
** (ItemGetLocalShader), a layer its tree root. */
TALMOR_API CineItem *TLayerRootItem(CineItem *item);
/* The outermost "mask" group from the layer up to (not including) the
** render item above it; null without a render item above or a group. */
TALMOR_API CineItem *TLayerRootGroup(CineItem *layer);

/*
** Local shaders: a link P -> X of the scene's "localShader" graph makes X
** one of P's local shaders, in link order.  CineShaderParent: X's
** local-shader parent (its first reverse link), or null.
** CineShaderSetParent: moves item under parent at position (negative:
** appended; null parent: only detached); the result of the last link
** operation (0 done); 1, changing nothing, when the link would close a
** loop through local-shader, parent and mask-layer links.  A null scene
** means the item's own.  CineShaderSubIndex: -1 for every item (no order
** of top-level items is kept).
*/
TALMOR_API HyGraph *LocalShaderHyGraph(Cinema *scene);
TALMOR_API CineItem *CineShaderParent(CineItem *item);
TALMOR_API int32_t CineShaderSetParent(CineItem *item, CineItem *parent, int32_t position);
TALMOR_API int32_t CineSubShaderCount(Cinema *scene, CineItem *item);
TALMOR_API CineItem *CineSubShaderByIndex(Cinema *scene, CineItem *item, int32_t index);
TALMOR_API int32_t CineSubShaderIndex(Cinema *scene, CineItem *parent, CineItem *item);
TALMOR_API int32_t CineShaderSubIndex(Cinema *scene, CineItem *item);
/* The group's first child. */
TALMOR_API CineItem *LocalShaderMaterial(CineItem *group);
/* The local-shader hold flag: while non-zero the scene listener makes no
** standard folders and files no new lights or environments. */
TALMOR_API void LocalShaderSetHold(uint32_t flag);
TALMOR_API uint32_t LocalShaderHold(void);
/* The local shader stack of the item; null for every item (local shaders
** are lights and environments, never texture layers). */
TALMOR_API EvalStack *ItemLocalShaderStack(CineEval *eval, CineItem *item, int32_t flag);
/* The folder whose layers override the item's: the Lights or Environments
** folder for a light or an environment, else the render item's first
** child folder of role "localShaders"; never created; null when none. */
TALMOR_API CineItem *LocalShaderOverrideFolder(Cinema *scene, CineItem *item);
/*
** LocalShaderEnumOverrideLayers: visits, at each level from the item up
** to the override folder's, the texture layers after it (not folders, not
** local-shader groups): a shader root walks its local-shader parents,
** anything else its parents (a local-shader group's folder is its owner's
** override folder).  0 when visit answered 0, else 1.  The InScene form
** takes the scene (null: each node's own).
*/
TALMOR_API int32_t LocalShaderEnumOverrideLayers(CineItem *item, LocalShaderVisitFunc visit,
                                                 void *data);
TALMOR_API int32_t LocalShaderEnumOverrideLayersInScene(Cinema *scene, CineItem *item,
                                                        LocalShaderVisitFunc visit, void *data);
/*
** ItemGetSelfShader: the item's default shader: the first "defaultShader"
** member of the first shader item group (type 7) holding the item, else
** the first "shadeLoc" target of the item or its nearest ancestor with one;
** with create set and no "shadeLoc" link of its own a new "defaultShader"
** linked from it.  Null for render items, lights, cameras, environments
** and texture layers.  Raises when the creation fails (nothing kept).
** ItemGetMaskShader: the group masking the item (ObjectToMask); with
** create set and none, a new "mask" group under the scene's render item
** holding a new "advancedMaterial", masked by the item.  Null for render
** items, lights, environments, texture layers and cameras.  Raises when a
** creation fails (nothing kept).
*/
TALMOR_API CineItem *ItemGetSelfShader(CineItem *item, int32_t create);
TALMOR_API CineItem *ItemGetMaskShader(CineItem *item, int32_t create);
/* 1 when the top of the item's local-shader chain (or the item, a root
** folder) has role "lightShaders", "envShaders" or "nodes". */
TALMOR_API int32_t ItemInShaderGraph(CineItem *item);
/* 1 for a folder whose tree root has one of those roles. */
TALMOR_API int32_t ItemUseShaderGraph(CineItem *item);
/* Visits the texture layers below item depth first, a layer before its
** children (others are neither visited nor entered); 1 when visit answered
** non-zero, else 0.  Raises when out of memory. */
TALMOR_API int32_t TLayerEnumerate(CineItem *item, TLayerVisitFunc visit, void *data);
/* Fills buffer (SHADE_FLATNAME_SIZE bytes) with the layer's path of unique
** names joined by " | ", outermost layer first, cut to 511 characters. */
TALMOR_API void TLayerFlatName(CineItem *layer, char *buffer);

/* ---- Opacity and constant layers ---------------------------------------------------------------------- */

/* 1 when a layer of that opacity and blend mode covers what is below it. */
TALMOR_API int32_t TLayerIsOpaque(double opacity, int32_t mode, CineItem *layer);

/* ---- Links of texture layers ------------------------------------------------------------------------
** Every link here is one of the scene's "shadeLoc" graph, read and edited
** in the layer's own scene; an operation always takes the first link of
** the kind it wants.  A layer links forward to its texture locators (the
** first is its locator), its clip (the first "mediaClip" or item "group"),
** its mask layer (the first texture layer) and its camera (the first
** camera); a camera links forward to its background clips and is linked
** from its foreground clips (first for eye 0, second for eye 1).
** Replacing a link of a kind removes the old one (when there is one and it
** differs from the new target), then adds the new one when the target is
** not null.  The setters answer the last graph operation's result (0 done;
** 1 nothing to do, refused or failed; a graph hook's negative code for a
** target of another scene); callers may ignore it.  Scene thread only;
** they arm nothing and raise what the undo system raises outside a block.
*/

/* TLocCount: the number of the layer's forward targets that are texture
** locators.  TLocByIndex: the index-th of them, null out of range. */
TALMOR_API int32_t TLocCount(CineItem *layer);
TALMOR_API CineItem *TLocByIndex(CineItem *layer, int32_t index);
/* TLayerSetLocator: adds layer -> locator (a layer may hold several); a
** null locator removes the link to the first one.  TLayerRemLocator: removes
** layer -> locator (the first argument is not used). */
TALMOR_API int32_t TLayerSetLocator(CineItem *layer, CineItem *locator);
TALMOR_API int32_t TLayerRemLocator(void *unused, CineItem *layer, CineItem *locator);
/* TLocToLayers, ClipToLayers: append the texture layers among the item's
** reverse links to list, in link order, and answer list's count; 0 without
** touching list when the item has no reverse link.  TLocToLayer: the source
** of the locator's first reverse link, of any type, or null. */
TALMOR_API int32_t TLocToLayers(CineItem *locator, Ord *list);
TALMOR_API CineItem *TLocToLayer(CineItem *locator);
TALMOR_API int32_t ClipToLayers(CineItem *clip, Ord *list);
/* TLayerSetClip: replaces the layer's clip.  TLayerRemClip: removes layer -> clip. */
TALMOR_API int32_t TLayerSetClip(CineItem *layer, CineItem *clip);
TALMOR_API int32_t TLayerRemClip(CineItem *layer, CineItem *clip);
/*
** FindWrongColorSpaceNormalClips: for a layer whose effect is a normal-map
** effect, appends to list (once each) its clip, or for an "imageGroup" or
** "imageFolder" clip each child, whose "colorspace" in the setup action
** differs from the utility output colour space; a clip without that
** channel is passed over.  NormalClipsColorCorrectionGetOption / Set: a
** process-wide word (all bits set at first) kept for the front end; nothing
** here acts on it.
*/
TALMOR_API void FindWrongColorSpaceNormalClips(CineItem *layer, Ord *list);
TALMOR_API uint32_t NormalClipsColorCorrectionGetOption(void);
TALMOR_API void NormalClipsColorCorrectionSetOption(uint32_t value);
/*
** TLayerSetMaskLayer: replaces the layer's mask layer (null only removes
** it); 1, changing nothing, when the link would close a loop through
** parent, local-shader and mask-layer links (mask itself, a mask whose
** chain of mask layers comes back to the layer, or one the layer's tree
** walk meets going up).  TLayerGroupMaskLayer: the first child of the
** layer's parent, in child order, that is a texture layer whose effect is
** "groupMask" (the layer itself included); null without parent or one.
** MaskRemObject: removes group -> item.
*/
TALMOR_API int32_t TLayerSetMaskLayer(CineItem *layer, CineItem *mask);
TALMOR_API CineItem *TLayerGroupMaskLayer(CineItem *layer);
TALMOR_API int32_t MaskRemObject(CineItem *group, CineItem *item);
/* TLayerCamera: the layer's camera, or null.  TLayerSetCamera: replaces it. */
TALMOR_API CineItem *TLayerCamera(CineItem *layer);
TALMOR_API int32_t TLayerSetCamera(CineItem *layer, CineItem *camera);
/*
** CameraImagesEnable, CameraIsBGImageEnabled, CameraIsFGImageEnabled: the
** integer value of the camera's "useImages", "useBGImage" or "useFGImage"
** (channels 61, 62, 63) in the evaluation; 0 for an item that is not a
** camera.
*/
TALMOR_API int32_t CameraImagesEnable(CineEval *eval, CineItem *item);
TALMOR_API int32_t CameraIsBGImageEnabled(CineEval *eval, CineItem *item);
TALMOR_API int32_t CameraIsFGImageEnabled(CineEval *eval, CineItem *item);

/* ---- Copies of texture layers ----------------------------------------------------------------------------
** The copies follow a layer's mask layers, children and local shaders.
** Links a scene file brought in may loop through them; a copy meeting a
** model it is already copying (further up the same copy) leaves that link
** out, so every copy ends.  Scene thread only, inside an undo block; the
** failures of the scene operations called (item creation, copies) pass to
** the caller's checkpoint frame, with the copies made so far kept.
*/

/* TLayerCopyItem: gives dest source's clip and mask layer, when it is in
** source's scene (nothing across scenes); locators are not copied. */
TALMOR_API void TLayerCopyItem(CineItem *dest, CineItem *source);
/*
** TLayerDuplicateItem: fills item, an existing item of source's type, in
** any scene, with a duplicate of source: its stored values in every action
** and its user name; its clip (the same clip in the same scene; across
** scenes the still's "filename" or the sequence's "pattern", read in the
** action from, loaded into item's scene; none for other clips); a copy of
** its locator (item's own first locator destroyed), with the locator's
** camera; a new duplicate of its mask layer; new duplicates of a group's
** or folder's children appended under item, and of a folder's local
** shaders appended to item's.  to is the destination scene's edit action
** (the values of every action are copied).  The last graph result.
*/
TALMOR_API int32_t TLayerDuplicateItem(CineAction *to, CineAction *from, CineItem *item,
                                       CineItem *source);
/*
** TLayerDuplicate: a new layer in the layer's scene and place.  With
** instance non-zero an instance (CineItemDuplicate) sharing the layer's
** locator and mask layer; else a copy with a copy of the locator (with the
** locator's camera) and a duplicate of the mask layer.  Both share the clip, and a group's copy
** masks the group's item.  With deep set the children and a folder's
** local shaders are duplicated the same way, keeping their indices.  Null
** for a null layer or one already being duplicated further up.
*/
TALMOR_API CineItem *TLayerDuplicate(CineItem *layer, int32_t instance, int32_t deep);
/*
** TLayerRestoreLinks: rebuilds the links of layer, a copy of model: the
** locator, mask layer and clip of model (with share set: of its source
** item when layer has one), shared with share set, copied (locator) and
** duplicated (mask layer) without; with keepOwner 0 the layer model masks
** takes layer as its mask layer; a group's masked item; model's place among
** its local-shader parent's local shaders.  A copied locator keeps the
** model locator's camera.  The last graph result.
*/
TALMOR_API int32_t TLayerRestoreLinks(CineItem *layer, CineItem *model, int32_t share,
                                      int32_t keepOwner);

/* ---- Layer tests, effects and positions -----------------------------------------------------------------
** The tests combine the layer's effect (TLayerEffect), its type flags
** (TLayerFlags), its locator and the packets of its vector types.  They
** answer 0 or 1 (a count where said), never an error; those that make
** vector types do so in a frame of their own and release them, also on a
** failure, which passes to the caller's frame.  Locator channels come from
** the evaluation when one is given, else from the locator's scene's edit
** action at time 0; layer channels from the setup action.  Scene thread.
*/

/* TLayerIsEnabled: 1 for a null item; 0 as soon as "enable" (channel 0) of
** the item or of a texture layer above it reads 0 in the action at time;
** else 1. */
TALMOR_API int32_t TLayerIsEnabled(CineItem *item, CineAction *action, double time);
/* TLayerIsUsed: 1 when what the layer writes can reach the output of the
** shading context (by its own packets, its effect's, or a later layer of
** its tree reading them), and for layers without parent, mask layers,
** groups and layers without a "textureLayer" interface; else 0. */
TALMOR_API int32_t TLayerIsUsed(CineItem *layer, const char *context);
/* TLayerHasEffect: 1 for a render output, or for a layer whose flags hold
** 0x80 or 0x100; else 0. */
TALMOR_API int32_t TLayerHasEffect(CineItem *layer);
/* TLayerSetEffect: stores the "effect" text in the setup action. */
TALMOR_API void TLayerSetEffect(CineItem *layer, const char *effect);
/* TLayerInitEffect: a new layer's effect by its flags: "(all)" for 0x200
** or 0x400, the context's default for 0x80 alone, the "output" default for
** 0x100 alone; a falloff's layer then "falloffValue". */
TALMOR_API void TLayerInitEffect(CineItem *layer, const char *context);
/* TLayerGradParamInType: the input value-type name of the "textureEffect"
** server of that name, or null. */
TALMOR_API const char *TLayerGradParamInType(const char *param);
/* TLayerSetGradParam: for a "gradient" layer and a known effect param, sets
** the input types of its gradients in action (channels 8 to 11 over the
** effect's type to "float", channel 7 to "percent") and stores param as
** "param" (channel 12); 1 done, else 0. */
TALMOR_API int32_t TLayerSetGradParam(CineAction *action, CineItem *layer, const char *param);

/*
** Geometry tests (eval may be null).  TLayerHasVertexFeature: 1 when the
** layer's locator projects by UV ("projType" 6) or names a vector map
** other than "(none)", or, for a layer that is not a render output, when
** its flags hold 0x4000.  TLayerHasUVDerivatives: 1 for a bump, normal-map,
** "displace" or "vectorDisplace" effect unless a locator projects other
** than by UV.  TLayerHasDisplacement: 1 for a material or a "displace" or
** "vectorDisplace" effect.  TLayerHasGLDisplacement: 1 for a material, or
** a displacing effect of a type with flag 0x20000.  TLayerHasFur: 1 for
** flag 0x100000 or an effect holding "fur".  TLayerIsSurfParticle: 1 when
** the layer's packets and its effect's write "particleSample", "displace",
** "texture.output", "sample.driver" or "sample.mask".  TLayerSPInclude: 1
** for a group, else TLayerIsSurfParticle.
*/
TALMOR_API int32_t TLayerHasVertexFeature(CineItem *layer, CineEval *eval);
TALMOR_API int32_t TLayerHasUVDerivatives(CineItem *layer, CineEval *eval);
TALMOR_API int32_t TLayerHasDisplacement(CineItem *layer);
TALMOR_API int32_t TLayerHasGLDisplacement(CineItem *layer);
/* 1 for a shader group with a direct texture-layer child that displaces (TLayerHasDisplacement). */
TALMOR_API int32_t TGroupHasDisplacement(CineItem *group);
TALMOR_API int32_t TLayerHasFur(CineItem *layer);
TALMOR_API int32_t TLayerIsSurfParticle(CineItem *layer);
TALMOR_API int32_t TLayerSPInclude(CineItem *layer);

/*
** Counting the layers ahead of an item.  TLayerCountVisit: the layer
** visitor over a TLayerCountRecord: 1 (stop) at the stop item; otherwise
** counts a layer whose effect is the record's, and with geometry set also
** one whose locator projects by UV or names a vector map, or whose flags
** hold 0x4000 or 0x100000; 0.
** TLayerEffectCount: the layers with that effect met before item in the
** depth-first walk of its tree (item null: the tree of the scene's first
** render item for context null or "surface", of its first light or
** environment for "light" or "environment"; 0 for another context); all of
** them when item is not in that tree.  TLayerGeoUpdateCount: the same walk
** up to the layer for "displace" with geometry set.
*/
typedef struct TLayerCountRecord {
  CineItem *stop;
  const char *effect;
  int32_t count;
  int32_t geometry;
} TLayerCountRecord;
TALMOR_API int32_t TLayerCountVisit(void *record, CineItem *layer);
TALMOR_API int32_t TLayerEffectCount(CineItem *item, Cinema *scene, const char *context,
                                     const char *effect);
TALMOR_API int32_t TLayerGeoUpdateCount(CineItem *layer);
/* TLayerMergeOwnVType: merges the vector type of the layer's "textureLayer"
** view (the item's own when view is null) into vtype.  Raises the view's
** failure. */
TALMOR_API void TLayerMergeOwnVType(CineItem *item, XObject view, XObject vtype);

/*
** Positions among a group's children (0 first; -1 none, or "append" to
** CineItemSetParent).  GroupShaderIndex: the last child that is a
** "defaultShader" or, with deep set, a group holding one at any depth.
** GroupDefaultShaderIndex: GroupShaderIndex(group, 1).
** GroupValidatePosition: -1 when the layer's place is valid (an ordinary
** layer at or before its group's last default shader, a holder of one at
** or after it), else that shader's index, the layer moved there when
** repair is set.  GroupInsertPosition: where a new layer goes into group
** (flags: 1 keeps bound groups of the render item apart, 2 allows default
** shaders); -1 for an empty group.  TLayerInitPosition: where a new layer
** goes into group to come before the last layer that reads what it writes
** (or, for a type with flag 0x400, before the last one with 0x100); -1
** (append) when none does.  Raise as the vector types do.
*/
TALMOR_API int32_t GroupShaderIndex(CineItem *group, int32_t deep);
TALMOR_API int32_t GroupDefaultShaderIndex(CineItem *group);
TALMOR_API int32_t GroupValidatePosition(CineItem *layer, int32_t repair);
TALMOR_API int32_t GroupInsertPosition(CineItem *group, uint32_t flags);
TALMOR_API int32_t TLayerInitPosition(CineItem *layer, CineItem *group);

/* ---- Materials and polygon-tag groups ----------------------------------------------------------------
** A shader group binds a polygon tag through its "ptag" (channel 7, the
** tag text, empty when unbound) and "ptyp" (channel 8, the display name of
** the tag type, empty meaning 'MATR') in the setup action, or an item
** through its masked item.  An empty tag name binds nothing.  Scene thread.
*/

/* PTagTypeToName: "Material", "Part" or "Selection Set" for 'MATR', 'PART'
** and 'PICK'; null for any other code. */
TALMOR_API const char *PTagTypeToName(uint32_t type);
/* TLayerGroupSetPTag: stores "ptag" = tag and "ptyp" = the type's display
** name (empty for a code not in the table).  Raises. */
TALMOR_API void TLayerGroupSetPTag(CineItem *group, const char *tag, uint32_t type);
/* TLayerGroupAttributes: the group's masked item (also through item); tag
** gets the "ptag" text (may be null), type the code of the "ptyp" name ('MATR'
** when empty, 0 when no name matches).  Each out argument may be null. */
TALMOR_API CineItem *TLayerGroupAttributes(CineItem *group, const char **tag, uint32_t *type,
                                           CineItem **item);
/* PTagGroupLookup: the first group below group, in child order, deeper
** matches first, whose "ptag" in action equals name; an empty group with a
** source item stands for that source.  Null when none. */
TALMOR_API CineItem *PTagGroupLookup(CineAction *action, CineItem *group, const char *name);
/*
** MaterialLookup: the first "advancedMaterial" of the group below root
** bound to the tag name (else the first group masking item), or of root
** itself when no group is found; with create set and none found, a new
** group bound to name as a "Material" tag holding a new material, placed
** under root where TLayerInitPosition puts the material.  Raises a failed
** creation (what was made goes again).
** MaterialMaskLookup: the group found as MaterialLookup finds it; with
** create set and none, a new group bound to name.
** ObjectGroupLookup: the first child of group that is a group masking
** item; null for null arguments or none.
*/
TALMOR_API CineItem *MaterialLookup(CineItem *root, CineItem *item, const char *name,
                                    int32_t create);
TALMOR_API CineItem *MaterialMaskLookup(CineItem *root, CineItem *item, const char *name,
                                        int32_t create);
TALMOR_API CineItem *ObjectGroupLookup(CineItem *group, CineItem *item);
/* The group's first child of one type: "advancedMaterial" (PTagGroupMaterial,
** GroupMaterial), "unrealShader", "unityShader", "glTFShader"; null when none. */
TALMOR_API CineItem *PTagGroupMaterial(CineItem *group);
TALMOR_API CineItem *GroupMaterial(CineItem *group);
TALMOR_API CineItem *PTagGroupMaterialUnreal(CineItem *group);
TALMOR_API CineItem *PTagGroupMaterialUnity(CineItem *group);
TALMOR_API CineItem *PTagGroupMaterialGLTF(CineItem *group);
/* MaterialPolLookup, MaterialMeshBinLookup: the last "advancedMaterial"
** among the layers that apply to the item's bins holding the polygon, or to
** the bin, else the first group among them, else null; a mesh instance
** answers for its source.  TLayerBins: appends every bin the layer applies
** to to list and answers list's count. */
TALMOR_API CineItem *MaterialPolLookup(CineItem *item, Polygon *polygon);
TALMOR_API CineItem *MaterialMeshBinLookup(CineItem *item, MeshBin *bin);
TALMOR_API int32_t TLayerBins(CineItem *layer, Ord *list);

/*
** Layered shaders of mesh bins, built from a "shaderStack" evaluation stack.
**
** TableauShaderOptions: the shader type (first word of "shaderType", the
** key with which groups are tested against the bin), its argument (third
** word), the shade effect, its UV map, the isolated material effect (each
** may be null), the scene, and a layer filter (non-zero keeps the layer)
** with its data.
**
** TreeLayerData: the record of one tree layer of a built shader (the data
** LShaderEnumerateLayers hands out for it).  active: 1 added, 0 switched
** off by an opaque layer above, -1 pinned.  layerFlags: 2 implicit, 4
** shader, 8 material, 0x10 render output.  vmapWords: the offset of the
** layer's UV map in the sample, its tangent-basis flag and the "partID"
** offset.  group: 1 for a group layer (its sub-shader in subShader).
*/
typedef struct NodalEvaluator NodalEvaluator;
typedef struct ShaderBuildData ShaderBuildData;

typedef struct TableauShaderOptions {
  uint32_t type;
  uint32_t typeArgument;
  const char *effect;
  const char *effectUVMap;
  const char *isolatedEffect;
  Cinema *scene;
  int32_t (*layerFilter)(void *data, CineItem *layer);
  void *filterData;
} TableauShaderOptions;

typedef struct TreeLayerData {
  XObject evaluator;      /* "textureEval" (one reference) */
  XObject layer;          /* "textureLayer" of a plain layer (one reference), or null */
  XObject vmap;           /* "textureVMap" (one reference), or null */
  XObject packets;        /* what the layer reads and writes (one reference) */
  XObject outPackets;     /* what overwrite tests use (one reference) */
  XObject subShader;      /* a group's sub-shader (borrowed from the build data) */
  ShaderBuildData *build;
  MeshBin *bin;
  CineItem *item;         /* the shaded item */
  CineItem *layerItem;
  const char *effectValue; /* the effect UV map of an effect layer */
  char *uniqueName;
  const char *effect;
  uint32_t vmapWords[3];
  int32_t *vmapFeatures;
  uint32_t group;
  int32_t active;
  int32_t vmapFeatureCount;
  uint32_t opaque;
  uint32_t shaderType;
  uint32_t masked;
  int32_t nodalState;
  uint32_t effectExclusive;
  uint32_t layerFlags;
  uint32_t generation;    /* the build's generation, part of a group's context key */
  const struct ShadeDirectLayer *direct; /* the evaluator's direct run, or null (see shadeint.h) */
} TreeLayerData;

/*
** TableauShaderCreate2: the layered shader ("sample" category) of the
** stack, then the item's local shader layer, then the extra stack, for the
** mesh bin and item at the evaluation, with the nodal evaluator (every
** argument but the stack may be null; null options: type 0 in the item's
** scene).  Tree layers take priorities 0, -1, ... from the bottom filter;
** the statics priority 1.  Null for a null stack.  Raises (nothing kept).
** TableauShaderCreate: the same without an extra stack.
** TableauShaderGetTableau / SetTableau, TableauShaderNodalEtor /
** SetNodalEtor: the Tableau and nodal evaluator of a built shader's data
** (null without build data; the setter of the evaluator repeats on every
** sub-shader).  SurfaceShaderToMeshBin: the bin the shader was built for.
** TextureLayerItemStack: a new "shaderStack" stack of one filter, the
** evaluator a texture layer item's filter channel holds at the evaluation;
** null for other items and render outputs.  The caller releases it.
*/
TALMOR_API XObject TableauShaderCreate(CineEval *eval, NodalEvaluator *nodal, EvalStack *stack,
                                       MeshBin *bin, CineItem *item,
                                       const TableauShaderOptions *options);
TALMOR_API XObject TableauShaderCreate2(CineEval *eval, NodalEvaluator *nodal, EvalStack *stack,
                                        EvalStack *extra, MeshBin *bin, CineItem *item,
                                        const TableauShaderOptions *options);
TALMOR_API MeshBin *SurfaceShaderToMeshBin(XObject shader);
TALMOR_API Tableau *TableauShaderGetTableau(XObject shader);
TALMOR_API void TableauShaderSetTableau(XObject shader, Tableau *tableau);
TALMOR_API NodalEvaluator *TableauShaderNodalEtor(XObject shader);
TALMOR_API void TableauShaderSetNodalEtor(XObject shader, NodalEvaluator *nodal);
TALMOR_API void *TextureLayerItemStack(CineEval *eval, CineItem *item);

/*
** Channel reads of layer evaluators at an evaluation.  A channel driven by
** the render item's per-sample channel ("sampleVec") is read as stored
** (ShaderEvalGetFloat and ShaderEvalGetInt its raw value at the
** evaluation, ShaderEvalReadVal the value of the evaluation's action, null
** without one), since its evaluated value stands for no one sample; any
** other channel as evaluated.  A null evaluation or item reads 0 (null).
** Raise what the reads raise.
*/
TALMOR_API double ShaderEvalGetFloat(CineEval *eval, CineItem *item, int32_t channel);
TALMOR_API int32_t ShaderEvalGetInt(CineEval *eval, CineItem *item, int32_t channel);
TALMOR_API void *ShaderEvalReadVal(CineEval *eval, CineItem *item, int32_t channel);

/*
** ShadeFxShadeAllocate: a new "sfilt.fxShade" evaluator showing the texture
** effect object's value as the surface colour (the object keeps a
** reference of its own on effect): pass 0 the colour (a colour effect its
** three values; a scalar one, typed 0x10 without 0x20 and not an 0x80 type
** of kind 0, blends the colour towards red by its value, any other grey;
** both set alpha 1), pass 1 flat, fully visible "surfFlags", pass 2
** DefaultOpacity, pass 3 no fog.  Null for a null effect or before start-up.
*/
TALMOR_API XObject ShadeFxShadeAllocate(XObject effect);

/* ---- Layer value blending ------------------------------------------------------------------------- */

/*
** TextureLayerBlendValue: blends a layer's texture value into an effect
** value in place, by blend mode (0 to 18; other modes blend towards 0)
** and opacity.  With color non-zero target is four floats, a colour and
** its alpha, and the value's colour is blended (mode 18: the reoriented
** normal-map combination, weakened by the opacity); the alpha becomes
** 1 - (1 - alpha)(1 - w), w being the value's alpha times the opacity.
** Otherwise target is one float and the value's value is blended.  Mode 0
** at alpha and opacity 1 copies the value outright.  Null pointers do
** nothing.
*/
TALMOR_API void TextureLayerBlendValue(const SVPktTxtrValue *value, float *target, int32_t color,
                                       int32_t mode, double opacity);

/* TextureLayerBlendCount: 15.  TextureLayerBlendName: the name of blend
** mode 0 to 14 ("normal" .. "colorburn"; 4 is "normal multiply"), null
** for any other index. */
TALMOR_API int32_t TextureLayerBlendCount(void);
TALMOR_API const char *TextureLayerBlendName(int32_t index);

/* ---- Layer types, render outputs and layer objects ------------------------------------------------ */

/*
** TextureLayerDefCount: the number of creatable texture-layer types whose
** "package2" server has the category tag equal to category or to
** "procedural" (untagged types never count).  TextureLayerDefName: the
** type name of the index-th of them in the order of the layer type list,
** null past the last.  TextureLayerList: null (no list is kept).
*/
TALMOR_API int32_t TextureLayerDefCount(const char *category);
TALMOR_API const char *TextureLayerDefName(const char *category, int32_t index);
TALMOR_API void *TextureLayerList(void);
/*
** CameraClip (camera): the media clip of the camera's background image:
** the first "mediaClip" among its forward "shadeLoc" links, null when none.
*/
TALMOR_API CineItem *CameraClip(CineItem *camera);
/*
** The image clips of a camera: "shadeLoc" links camera -> clip for its
** background images, clip -> camera for its foreground images.
** CameraForegroundClip: the first "mediaClip" among the camera's reverse
** links.  CameraStereoClip (camera, eye 0 or 1): the background clip of
** the eye: the eye-th "mediaClip" among the camera's forward links, eye 0
** taken when the camera has no more links than eye (so a lone clip serves
** both eyes).  CameraForegroundStereoClip: the same over reverse links.
** Null when none.
** CameraSetClip (camera, clip, second): unless clip is already the first
** background clip, the first two are unlinked and clip, then second, linked
** (each when not null).  CameraSetForegroundClip: the same for foreground
** clips.  The last graph result, 1 when nothing changed.
*/
TALMOR_API CineItem *CameraForegroundClip(CineItem *camera);
TALMOR_API CineItem *CameraStereoClip(CineItem *camera, int32_t eye);
TALMOR_API CineItem *CameraForegroundStereoClip(CineItem *camera, int32_t eye);
TALMOR_API int32_t CameraSetClip(CineItem *camera, CineItem *clip, CineItem *second);
TALMOR_API int32_t CameraSetForegroundClip(CineItem *camera, CineItem *clip, CineItem *second);
/*
** RenderOutputLight: the first "shadeLoc" target of the render output that
** is a light or an environment, else null.  RenderOutputSetLight: removes
** the link to that target, links the output to light when not null, and
** answers the target removed (null when none).  RenderOutputLocator and
** RenderOutputSetLocator: the same for a texture locator.
*/
TALMOR_API CineItem *RenderOutputLight(CineItem *output);
TALMOR_API CineItem *RenderOutputSetLight(CineItem *output, CineItem *light);
TALMOR_API CineItem *RenderOutputLocator(CineItem *output);
TALMOR_API CineItem *RenderOutputSetLocator(CineItem *output, CineItem *locator);
/* TLocMasterGroup: the first top-level group locator (type 17) whose tag
** 0x43554520 is "masterTLoc"; without one and with create set, a new one
** named name; else null.  Raises when the creation fails (nothing kept). */
TALMOR_API CineItem *TLocMasterGroup(Cinema *scene, int32_t create, const char *name);
/* The texture index, texture-locator index and layer item of a procedural
** texture's layer object.  Not yet complete: 0, 0 and null for every
** object (no such layer object is made yet). */
TALMOR_API int64_t TxtrIdxFromLayer(XObject layer);
TALMOR_API int64_t TxtrLocatorIdxFromLayer(XObject layer);
TALMOR_API CineItem *TxtrItemFromLayer(XObject layer);

/* ---- The shade inspector --------------------------------------------------------------------------
** Per processor slot, the values that the layers of camera-ray samples
** computed, recorded by render workers (any thread).  A slot must lie below
** ShadeInspectorSlotCount(): a call with another slot prints a failed
** check and records or reads nothing.  Calls that record may raise out of
** memory (the unit lock is released, nothing half-made is kept).
*/

/* ShadeInspector: the inspector switch (evaluators test it before
** recording).  ShadeInspectorEnable: sets it.  ShadeInspectorSlotCount: the
** number of slots (0 before start-up). */
TALMOR_API int32_t ShadeInspector(void);
TALMOR_API void ShadeInspectorEnable(int32_t on);
TALMOR_API int32_t ShadeInspectorSlotCount(void);

/*
** ShadeInspectorSetItem: chooses the one item whose values are wanted
** (null: every item); with reset non-zero the slot's fixed record is
** marked unset.
** ShadeInspectorSetValue: records value (five words), kind and weight for
** item in slot: while an item is chosen, only for it, into the slot's
** fixed record; otherwise into the item's record of the slot (made on the
** first call).  A second call replaces what the first stored.
** ShadeInspectorAddValue: the same, but words 0, 2, 3 and 4 of value are
** added to the record's (word 1 is kept).
*/
TALMOR_API void ShadeInspectorSetItem(CineItem *item, int32_t slot, int32_t reset);
TALMOR_API void ShadeInspectorSetValue(CineItem *item, int32_t slot, int32_t kind,
                                       const double *value, double weight);
TALMOR_API void ShadeInspectorAddValue(CineItem *item, int32_t slot, int32_t kind,
                                       const double *value, double extra);

/*
** ShadeInspectorGetValue: 1 with kind, value (five words) and extra filled
** (each may be null) from the record of item in slot; 0 while the switch
** is off, when the item has no record there, or, while an item is chosen,
** for another item or an unset fixed record.
** ShadeInspectorEnumerateItems: the number of records of the slot's list;
** calls visitor (may be null) for each set record in item address order,
** under the unit lock (the visitor may call the inspector again).
** ShadeInspectorClear: frees every record of every slot's list; the fixed
** records keep theirs.
*/
TALMOR_API int32_t ShadeInspectorGetValue(CineItem *item, int32_t slot, int32_t *kind,
                                          double *value, double *extra);
TALMOR_API int32_t ShadeInspectorEnumerateItems(int32_t slot, ShadeInspectorVisitor visitor,
                                                void *data);
TALMOR_API void ShadeInspectorClear(void);

/* DefShadeEvalCount: the number of default-shader evaluations since the
** last DefShadeEvalClearCount (counted by every thread, no lock). */
TALMOR_API int32_t DefShadeEvalCount(void);
TALMOR_API void DefShadeEvalClearCount(void);

/* ---- Small shading services ----------------------------------------------------------------------- */

/* DenoiserTextHints: the text hints of the render output's denoiser choice,
** ended by (-1, null): 0 "none", 1 "optix", 4 "amd-eaw", 2 "amd-bilat",
** 5 "amd-median" (3 has none). */
TALMOR_API const TextHint *DenoiserTextHints(void);
/* ShadeStackTextureVMap: the "textureVMap" object on top of a "shaderStack"
** stack (no reference added), null for a null or empty stack or before
** start-up. */
TALMOR_API XObject ShadeStackTextureVMap(EvalStack *stack);
/* ShadeBatchBegin, ShadeBatchEnd (callers bracket geometry edits with
** them) and ShadeInitBlendVectors: nothing to do. */
TALMOR_API void ShadeBatchBegin(void);
TALMOR_API void ShadeBatchEnd(void);
TALMOR_API void ShadeInitBlendVectors(void);
/* ShadeListLayers: a debug listing of a layered shader built from the
** shader tree: for each of its tree layers, first to last, the line
** "<indent> LShaderLayer <name>, enable = <active> \n" through DBprintf,
** two spaces of indent per level, a group's sub-shader listed below it.
** Nothing for a null shader.  No operation of the libraries calls it. */
TALMOR_API void ShadeListLayers(XObject shader);

/* ---- Vertex-map infos ----------------------------------------------------------------------------- */

/* One vertex map a surface offers: the map on the item's mesh (null when
** the item is not a mesh item or its mesh has no such map), its type, its
** name (the record's own copy) and the type's dimension. */
typedef struct VMap VMap;
typedef struct ShadeVMapInfo {
  VMap *vmap;
  uint32_t type;
  char *name;
  int32_t dimension;
} ShadeVMapInfo;

/*
** ShadeAllVMapInfos: lists in list (an Ord of ShadeVMapInfo, emptied first:
** the infos it held are freed, its storage kept) the vertex maps of the
** types (a 0-ended array, null: none) that the surface bins of the scene's
** surface items offer, read for the evaluation (null: a new one of the
** edit action at time 0): every name found, in scan order, or with unique
** set one info per type and name, in name order (ParloCompare).  Null
** names are skipped.  The list's count.  Raises a failure of the scan or of
** an allocation; the infos made before stay in the list.
** ShadeVMapInfoFree: frees every info of the list and the list's storage.
*/
TALMOR_API int32_t ShadeAllVMapInfos(Cinema *scene, CineEval *eval, Ord *list,
                                     const uint32_t *types, int32_t unique);
TALMOR_API void ShadeVMapInfoFree(Ord *list);

TALMOR_END_DECLS

#endif
