/*
** Private records of the shade unit.
**
** The unit's state is one record, written by the start-up and shut-down on
** the scene thread and read afterwards.  The sample-channel service is
** published with a release store under the unit lock and read with an
** acquire load, so render workers see it complete.  The unit lock is a leaf
** among talmor1804's locks: only the foundation's locks (the plug-in host's
** registry, the object model's type locks) are taken while it is held.
*/
#ifndef TALMOR_SHADEINT_H
#define TALMOR_SHADEINT_H

#include <stdint.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/image.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "talmor/shade.h"

#define SHADE_UNIT "shade"
#define SHADE_CHECK_FAILED(code, a, b) DB_CHECK_FAILED(SHADE_UNIT, code, a, b)

/* Item type codes of other units that the tree reads. */
#define SHADE_T_GROUP       1  /* item group */
#define SHADE_T_MEDIACLIP   2
#define SHADE_T_MESH        4
#define SHADE_T_LIGHT       5
#define SHADE_T_CAMERA      6
#define SHADE_T_TXTRLOCATOR 8
#define SHADE_T_RENDER      9
#define SHADE_T_ENVIRONMENT 10
#define SHADE_T_GROUPLOC    17
#define SHADE_T_FALLOFF     26
#define SHADE_T_SCENE       48
#define SHADE_T_CHANMODIFY  54

/* The folder-role tag 'CUE ' and the group-type tag 'SGID'. */
#define SHADE_TAG_ROLE 0x43554520u
#define SHADE_TAG_SGID 0x53474944u

/* Channels of the texture locator read by "tlayer.impl". */
#define TLOC_CHAN_PROJTYPE 29
#define TLOC_CHAN_PROJAXIS 30

/*
** The sample-channel service of "global" (its eight methods after the three
** standard ones; the render scene registers it).  Channel maps hold one
** output index per channel, -1 where none is linked.
*/
typedef int32_t (*SChanAddMethod)(XObject self, XObject eval, XObject item, int32_t channel,
                                  int32_t *map, uint32_t flags);
typedef int32_t (*SChanAddNameMethod)(XObject self, XObject eval, XObject item, const char *name,
                                      int32_t *map, uint32_t flags);
typedef double (*SChanFloatMethod)(XObject self, XObject nodal, int32_t *map, int32_t index,
                                   double deflt);
typedef int32_t (*SChanIntMethod)(XObject self, XObject nodal, int32_t *map, int32_t index,
                                  int32_t deflt);
typedef XObject (*SChanValueMethod)(XObject self, XObject nodal, int32_t *map, int32_t index,
                                    XObject deflt);
typedef int32_t (*SChanTestMethod)(XObject self, XObject item, int32_t channel);
typedef int32_t (*SChanTestNameMethod)(XObject self, XObject item, const char *name);
typedef int32_t (*SChanUnmappedMethod)(XObject self, const int32_t *map, int32_t count);
#define SCHAN_SLOT_ADD      3
#define SCHAN_SLOT_ADDNAME  4
#define SCHAN_SLOT_FLOAT    5
#define SCHAN_SLOT_INT      6
#define SCHAN_SLOT_VALUE    7
#define SCHAN_SLOT_TEST     8
#define SCHAN_SLOT_TESTNAME 9
#define SCHAN_SLOT_UNMAPPED 10

struct ShadeUnit {
  int32_t starts;
  MTCriticalSection lock;
  MTCriticalSection imageMapLock; /* the image-map evaluators' lazy images, MIP maps and ranges */
  LogSubSystem log;
  /* Interfaces. */
  const GUID *textureIID, *layerIID, *evalIID, *maskIID, *vmapIID, *glIID;
  const GUID *valueTx2IID, *valueTxIID, *compShader2IID, *custMat4IID;
  const GUID *itemQueryIID, *tagsIID, *vtypeIID, *serviceIID, *filterIID;
  int32_t pathEval, pathMask, pathVMap, pathGL;
  /* Layer types kept by code. */
  int32_t typeFolder, typeGroup, typeMaterial, typeDefault, typeRenderOutput, typeConstant;
  CinePackage *outputPackage; /* "textureOutput" */
  CineTypeList *layerTypes;   /* the types below "textureLayer" that may be created */
  Ord records;                /* TextureLayerTypeRec made since the start */
  Ord vtypes;                 /* vector types made at start-up (one reference each) */
  XObject constantType;       /* the "constant" type's vector type */
  XObject fxShadeType;        /* what "sfilt.fxShade" reads and writes */
  XObject defaultShaderType;  /* the "defaultShader" type's vector type */
  XObject flagsOnlyType, fogOnlyType, bumpOnlyType; /* one written packet each */
  MTSlot scratch;
  std::atomic<uint32_t> scratchEpoch; /* changes with every new scratch slot */
  Xtra *sceneData;
  uint8_t pluginListening, dbListening;
  std::atomic<XObject> channels; /* the sample-channel service, or null */
};

extern ShadeUnit gShade;

/* ---- Shared helpers ------------------------------------------------------------------------------ */

/* The data of the object a method of the unit's evaluators runs for (null for none): such a
** method is reached through the object's own interface, so the object is system-made and its
** data is read in place, without XObjectCastTrans's walk through translators. */
static inline void *Shade_MethodData(XObject self) {
  return self ? __atomic_load_n(&((XCOMInstance *)self->instance)->data, __ATOMIC_RELAXED) : NULL;
}

/* Unit lock, taken with its release armed on the innermost frame. */
void Shade_LockArmed(void);

/* The "shadeLoc" and "localShader" link graphs of the item's scene (null without). */
HyGraph *Shade_LocGraph(CineItem *item);
HyGraph *Shade_LocalGraph(CineItem *item);

/* The setup action of the item's scene. */
CineAction *Shade_Setup(CineItem *item);

/* Type tests that hold before start-up too (a code of 0 matches nothing). */
int32_t Shade_IsType(CineItem *item, int32_t code);
int32_t Shade_IsLayer(CineItem *item);
int32_t Shade_IsRenderOutput(CineItem *item);

/* The first forward "shadeLoc" link of item that passes the test, or null. */
CineItem *Shade_FirstForward(CineItem *item, int32_t (*test)(CineItem *));

/* The first reverse "shadeLoc" link of the item, or null. */
CineItem *Shade_FirstUser(CineItem *item);

/* Replaces item's first forward "shadeLoc" link that passes the test by
** one to target (null: only removes it); the last graph result (0 done, 1
** nothing to do or refused). */
int32_t Shade_ReplaceLink(CineItem *item, int32_t (*test)(CineItem *), CineItem *target);
/* Removes the link source -> target: the graph's result, 1 without one. */
int32_t Shade_RemoveLink(CineItem *source, CineItem *target);

/* 1 when item is met on the tree walk up from start (start included: the
** local-shader parent, else the parent, else the layer a layer masks), or
** when that walk does not end within the scene's item count. */
int32_t Shade_ReachedUpwards(CineItem *start, CineItem *item);

/* The text stored for channel of item in the setup action, or null. */
const char *Shade_StoredText(CineItem *item, int32_t channel);

/* The tree root walk (see TLayerShadeContext), ending at an item passed before. */
CineItem *Shade_TreeRoot(CineItem *item);

/* The stored effect with the type flags given (the effect rules). */
const char *Shade_EffectWithFlags(CineItem *layer, uint32_t flags);
/* The effect a layer's evaluator is built for, from its own effect text and
** its group's (null when not in a group); see TLayerEvaluationEffect. */
const char *Shade_EvaluationEffect(CineItem *layer, uint32_t flags, const char *own,
                                   const char *group);

/* The sample-channel service (no reference added), null when there is none: in line, as every
** layer evaluation asks. */
static inline XObject Shade_Channels(void) { return gShade.channels.load(std::memory_order_acquire); }
/* Links channels first .. first + count - 1 of item into map (flag 1). */
void Shade_LinkChannels(XObject context, CineItem *item, int32_t first, int32_t count,
                        int32_t *map);
/* The per-sample value of map entry index (no service or map: deflt). */
double Shade_ChannelFloat(XObject nodal, int32_t *map, int32_t index, double deflt);
/* The same for an integer channel. */
int32_t Shade_ChannelInt(XObject nodal, int32_t *map, int32_t index, int32_t deflt);
/* 1 when none of the count entries of map is linked (no service: 1). */
int32_t Shade_Unmapped(const int32_t *map, int32_t count);

/* Adds every channel of item from the first own one on, but those of
** "textureOutput", as inputs of eval (read mode 1). */
void Shade_DefaultInputs(CineModEvalObj *eval, CineItem *item);

/* The wrapper behind a "textureLayer" view, and its channel map. */
TextureLayerWrapper *Shade_Wrapper(XObject view);

/* The text of a string attribute, copied (null when none).  Raises. */
char *Shade_AttrText(CineModAttrs *attrs, int32_t index);

/* Releases an object; frees a StringCopy text: shaped for CkptArm1. */
void Shade_ReleaseArm(void *object);
void Shade_FreeTextArm(void *text);

/* One channel of a built-in package: value-type name, default (NAN for
** none), text hints (names) and bound hints, or null; internal flag. */
typedef struct ShadeChanDef {
  const char *name;
  const char *type;
  double deflt;
  const TextHint *names;
  const TextHint *bounds;
  int32_t internal;
} ShadeChanDef;
/* The channel table of a built-in package (tlchans.cpp), null when none;
** its length through count. */
const ShadeChanDef *Shade_PackageChannels(const char *package, int32_t *count);
/* Adds the channels of the table of that name to package.  Raises. */
void Shade_AddPackageChannels(const char *package, const char *table);

/*
** The per-sample layer callback of a layered shader (the second entry of
** the callback table the layered-shader builder installs for a layer):
** data is the builder's per-layer record, which begins with this one.
** The builder fills it once; render workers only read it, but for the
** nodal state, which the first sample settles (the same value on every
** thread).
*/
typedef struct NodalEvaluator NodalEvaluator;
typedef struct ShadeLayerCall {
  XObject evaluator;            /* the layer's "textureEval" (its "filter" object) */
  XObject view;                 /* its "textureLayer" view, may be null */
  NodalEvaluator *nodal;        /* the layer's nodal evaluator, or null */
  XObject nodalObject;          /* what the layer's Evaluate is given for it */
  std::atomic<int32_t> nodalState; /* -1 until the first sample, then 0 constant, 1 per sample */
  int32_t enabled;
  const int32_t *vmapOffset;    /* the layer's vertex-map offsets */
  int32_t basisIndex, layerWord, basisFlag;
} ShadeLayerCall;
void Shade_LayerSampleCallback(void *data, GV *sample, int32_t pass);

/* The layer callbacks of the shader tree's layers in a built layered shader
** (their data is a TreeLayerData). */
typedef struct LShaderLayerFuncs LShaderLayerFuncs;
const LShaderLayerFuncs *Shade_TreeLayerFuncs(void);
/* Shade_LayerPlaced: 1 when the evaluator is a texture layer's wrapper whose
** evaluation, run without a nodal evaluator, writes the same whatever the
** sample (a light material layer without locators, effect, blend, invert or
** opacity below 1), a layer mask left pending in "sample.mask" aside. */
int32_t Shade_LayerPlaced(XObject evaluator);

/* A layer wrapper that has nothing of its own to do at full opacity: enabled,
** stored opacity 1, normal blend, no invert, no texture locators, and either
** no effect (masked: it takes a pending mask, and sets the mask packet's layer
** opacity) or a shading effect the frame cannot leave out (the ray's
** importance is kept across the run).  Its run is the inner evaluator's. */
typedef struct ShadeDirectLayer {
  void (*evaluate)(XObject self, XObject nodal, GV *vector, int32_t pass);
  XObject inner;
  uint32_t layerKey;
  int32_t masked;
} ShadeDirectLayer;
/* Shade_DirectLayer: the direct run of a texture layer's wrapper, null for a
** wrapper without one and for any other evaluator.  It lives as long as the
** wrapper. */
const ShadeDirectLayer *Shade_DirectLayer(XObject evaluator);
/* Lets the shader tree's layers take over a static copy that runs before
** them (only statics between), where their direct run writes it over (a
** light material's zero "light.color", a surface material's parameters). */
void Shade_OfferTreeLayerAbsorb(void);
/* Its run: Shade_DirectLayerEvaluate, in line in shade/shadedirect.h. */

/* ---- Registration (the start-up calls these in order) --------------------------------------------- */

void Shade_RegisterInterfaces(void);   /* names, classes, kept identifiers, "shaderStack" paths */
void Shade_DefineFilterType(void);     /* the value type "texFilter" */
void Shade_DefineObjects(void);        /* object types and the old value-texture translator */
void Shade_DefineTreeTypes(void);      /* "shader", "textureLayer", "textureOutput", "shaderFolder" */
void Shade_DefineLayerTypes(void);     /* the built-in layer types */
void Shade_CreateScratch(void);        /* the scratch-vector slot */
void Shade_CreateInspector(void);      /* the shade inspector's slot tables */
void Shade_DestroyInspector(void);
void Shade_CountDefShadeEval(void);    /* one default-shader evaluation */
void Shade_DestroyScratch(void);
void Shade_AttachListeners(void);      /* "plugin-database", "cinema-db", scene data */
void Shade_DetachListeners(void);
void Shade_QueueChannelService(void);  /* the sample-channel service at the configuration's enable */
void Shade_ReleaseChannelService(void);
void Shade_ReleaseRecords(void);       /* the vector types the type records hold */

/* Objects and callbacks of the files. */
XObject Shade_ImplAttach(CineItem *item, void *data);      /* "tlayer.impl" */
XObject Shade_WrapperAttach(CineItem *item, void *data);   /* "txtrLayer.wrapper" */
void Shade_DefineImplObject(void);
void Shade_DefineWrapperObject(void);
void Shade_DefineConstantObjects(void);                    /* "sfilt." kinds of this unit */
void Shade_DefineFxShadeObject(void);                      /* "sfilt.fxShade" */
void Shade_DefineDefShadeObject(void);                     /* "sfilt.defShade" */
void Shade_DefineMaterialObject(void);                     /* "sfilt.advancedMaterial" */
/* 1 when the evaluator is an "sfilt.advancedMaterial" without an effect and
** pass is its output pass: every run writes the first size bytes of the
** packet with that index ("sample.parms") over, wherever the vector holds
** it at its cursor. */
int32_t Shade_MaterialCovers(XObject evaluator, int32_t pass, int32_t index, size_t size);
void Shade_DefineFilterObject(void);                       /* "sfilt.textureLayer" */
/* A "sfilt.textureLayer" over inner (whose reference it takes, released on
** failure too), enabled, at opacity 1 and blend mode 0, with no layer item;
** effect (may be null) is its texture effect, flags its layer-type flags.
** Raises. */
XObject Shade_FilterWrap(XObject inner, const char *effect, uint32_t flags);
/* A "sfilt.defShade" evaluator with the defaults of the "defaultShader"
** channels and the default "output" texture effect.  Raises. */
XObject Shade_DefShadeDefault(void);
void Shade_DefineGroupObject(void);                        /* "sfilt.txtrGroup" */
/* The evaluation-stack filter view's shared operations: never the same as
** another filter (0); updating and identity are not offered. */
int32_t Shade_StackFilterCompare(XObject self, XObject other);
KxResult Shade_StackFilterUpdate(XObject self, XObject from);
KxResult Shade_StackFilterIdentity(XObject self, const char **out);
void Shade_DefineModifiers(void);                          /* "$shader" */
void Shade_DefineGroupModifiers(void); /* "$shaderGroup", "$shaderSPG", "$shaderBin" */
void Shade_DefineValueTxTranslator(void);
KxResult Shade_LayerLocal(CineItem *item, void *local, int32_t code, void *arg);
KxResult Shade_LayerQuery(CineItem *item, void *local, int32_t code, void *arg);
void Shade_LayerCollect(XObject collection, int32_t mode);
void Shade_CopyEnded(Cinema *scene, Ord *pairs);            /* "cinema-db" 0x12025 */
void Shade_VMapEvent(uint32_t event, void *data);            /* "vmaps" */
extern const TextureLayerTypeFuncs gShadeConstantFuncs, gShadeDefShadeFuncs, gShadeMaterialFuncs, gShadeGroupFuncs;
extern const TextureLayerTypeFuncs gShadeValueTxFuncs, gShadeCompShaderFuncs, gShadeCustMatFuncs;
/* The built-in types of the image map, matcap, game-engine, projection and render output layers. */
extern const TextureLayerTypeFuncs gImageMapFuncs, gMatcapFuncs, gUnrealFuncs, gUnityFuncs, gGLTFFuncs,
    gProjShaderFuncs, gProjTextureFuncs, gRenderOutputFuncs;
void Shade_DefineImageMapObject(void);   /* "sfilt.imageMap" */
void Shade_DefineMatcapObject(void);     /* "sfilt.matcapShade" */
void Shade_DefineGameObjects(void);      /* "sfilt.unrealShade", "sfilt.unityShade", "sfilt.glTFShade" */
void Shade_DefineProjectObject(void);    /* "sfilt.projectShade" */
void Shade_DefineRenderOutputObject(void); /* "sfilt.renderOutput" */
void Shade_DefinePluginTranslators(void);  /* the older custom-material and compositing interfaces */
void Shade_DefineNodeModifier(void);       /* "$shaderNodes" */
/*
** Shared by the evaluators whose record begins with their own vector type
** (a referenced "sample" type): PassPackets answers it (no reference),
** GetVType another reference; Shade_Shades is the Shader operation 1.
** Shade_LayerTypeVType: a new "sample" type holding the packets of the
** layer type behind view.  Raises.  Shade_Writes: 1 when type writes the
** packet.  Shade_TypeFlags: the layer-type flags callback answering 2 for
** every channel.
** Shade_ImagePixel: the image's pixel at (x, y) as four floats, x and y
** truncated and held to the image (not a number reads pixel 0), the
** colour raised to invGamma (negative values first set to 0) when that is
** not 1; a pixel that cannot be read is 0.
*/
XObject Shade_OwnPassPackets(XObject self, XObject passType, XObject out);
KxResult Shade_OwnGetVType(XObject self, XObject *out);
int32_t Shade_Shades(XObject self);
XObject Shade_LayerTypeVType(XObject view);
int32_t Shade_Writes(XObject type, const char *packet);
uint32_t Shade_TypeFlags(XObject view, const TextureLayerChanDesc *desc);
void Shade_ImagePixel(Image image, int32_t width, int32_t height, double x, double y, double invGamma,
                      float rgba[4]);
/* Channel maps of the layer wrappers and the node modifier (tlwrap.cpp):
** Shade_NewMap, count entries all -1 (null for none; raises out of
** memory); Shade_FreeMap frees one of count entries (null: nothing). */
int32_t *Shade_NewMap(int32_t count);
void Shade_FreeMap(int32_t *map, int32_t count);
/*
** IMap_AllocMipmap: the MIP map of the tile (null: of the main source),
** made from its image stack under the image-map lock when it has none yet
** and published with a release store.  0.  Raises MIPmapCreateStack's
** failures (the lock is released by an armed action).
*/
typedef struct ImageMapEval ImageMapEval;
typedef struct ImageMapTile ImageMapTile;
int32_t IMap_AllocMipmap(ImageMapEval *evaluator, ImageMapTile *tile);
KxResult Shade_PluginAddChannels(void *server, XObject addChan); /* the kinds' add-channel callbacks */
KxResult Shade_CompAddChannels(void *server, XObject addChan);
KxResult Shade_CustAddChannels(void *server, XObject addChan);
XObject Shade_PluginVType(int32_t kind);                    /* 0 value, 1 compositing, 2 custom */

#endif
