/*
** Private records of the render-scene unit (tblx).
**
** Lists a render worker may read while another thread adds to them (the
** kind lists, an element's instances and sub-elements) are append-only
** segment arrays: segments never move, a slot is written before the count
** that covers it is stored with release, and a reader loads the count with
** acquire first.  Removal compacts an array and runs only between frames.
** Lookups of elements by their object go through one open-addressing table
** per kind, used only by the thread that adds (under the render-scene lock
** while workers run).
*/
#ifndef TALMOR_TBLX_TBLXINT_H
#define TALMOR_TBLX_TBLXINT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/ord.h>
#include <brevik/sky.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "talmor/pvmath.h"
#include "talmor/rlock.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

#define TBLX_UNIT "tblx"
/* A failed check that only prints "#[fail] <tblx>:line a b". */
#define TBLX_FAIL_LINE(a, b) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", TBLX_UNIT, (int)__LINE__, (a), (b))
/* A failed check that prints and raises code. */
#define TBLX_CHECK_FAILED(code, a, b) DB_CHECK_FAILED(TBLX_UNIT, code, a, b)

#define TBLX_KEY_TBLX 0x54424C58 /* 'TBLX' */
#define TBLX_KEY_TBLE 0x54424C45 /* 'TBLE' */
#define TBLX_KEY_TBLI 0x54424C49 /* 'TBLI' */
#define TBLX_KEY_TCON 0x54434F4E /* 'TCON' */

/* ---- Append-only segment arrays -------------------------------------------------------- */

#define TBLX_SEG_FIRST  64 /* slots of segment 0; segment s holds 64 << s */
#define TBLX_SEG_CHUNKS 26

struct TblxSeg {
  std::atomic<void **> chunks[TBLX_SEG_CHUNKS];
  std::atomic<uint32_t> count;
};

/* The number of published entries (acquire). */
static inline uint32_t TblxSegCount(const TblxSeg *seg) {
  return seg->count.load(std::memory_order_acquire);
}
/* The entry at index (below a count the caller loaded). */
static inline void *TblxSegAt(const TblxSeg *seg, uint32_t index) {
  uint32_t n = index / TBLX_SEG_FIRST + 1;
  uint32_t s = 31u - (uint32_t)__builtin_clz(n);
  uint32_t base = TBLX_SEG_FIRST * ((1u << s) - 1u);
  return seg->chunks[s].load(std::memory_order_acquire)[index - base];
}
/* Appends (raises 0x80000002 before changing anything); the owner's thread only. */
void TblxSegAppend(TblxSeg *seg, void *entry);
/* Removes the entry at index, moving the later ones down (between frames only). */
void TblxSegRemoveAt(TblxSeg *seg, uint32_t index);
/* The index of entry, -1 when absent. */
int32_t TblxSegFind(const TblxSeg *seg, const void *entry);
/* Frees the segments; the array is empty afterwards. */
void TblxSegFree(TblxSeg *seg);

/* ---- Elements by object ------------------------------------------------------------------ */

/* Open addressing over element pointers keyed by their object; the first element of each object. */
struct TblxObjHash {
  TableauElt **slots;
  uint32_t mask;  /* capacity - 1, capacity a power of two; 0 with no slots */
  uint32_t used;
};

TableauElt *TblxObjFind(const TblxObjHash *hash, XObject object);
/* Records element unless an element of its object is recorded (raises 0x80000002). */
void TblxObjAdd(TblxObjHash *hash, TableauElt *element);
/* Drops the entry of element when it is the recorded one. */
void TblxObjRemove(TblxObjHash *hash, TableauElt *element);
void TblxObjFree(TblxObjHash *hash);

/* ---- Records ----------------------------------------------------------------------------- */

struct TableauUpdateEntry {
  TableauUpdateVisitFunc visit;
  TableauUpdateReleaseFunc release;
  void *data;
  int32_t flags;
};

struct Tableau {
  XObject object;           /* the "tableau" object over this record */
  Port *port;               /* sender key: &port */
  void *xtra;               /* container 'TBLX' */
  XConGroup *groupX, *groupE, *groupI;
  Ord environments;         /* tableauShader interfaces, one reference each */
  TblxSeg kinds[TABLEAU_KINDS];
  TblxObjHash byObject[TABLEAU_KINDS];
  std::atomic<TableauElt *> lastElement; /* a cache; relaxed */
  TableauElt *currentParent;
  XObject instanceSource;
  CineItem *currentItem;
  CineItem *instanceItem;
  char *bakeUV;
  char *cageMap;
  Ord *bakeItems;           /* the texture context's, not owned */
  float time;
  float duration;
  int32_t replica;
  int32_t explode;
  Tableau *mapSource;
  Ord pending;              /* TableauUpdateEntry records */
  int32_t eventsEnabled;
  int32_t updating;
  int32_t forceUVs;
};

struct TableauElt {
  XObject kindIfc;          /* one reference */
  Tableau *tableau;
  void *xtra;               /* container 'TBLE' */
  TableauElt *parent;
  XObject object;           /* one reference */
  XObject shader;           /* tableauShader or null, one reference */
  XObject instIfc;          /* tableauInstance or null, one reference */
  const double *idShift;    /* the move its InitParticleSample makes, or null (TableauSetIdShift) */
  std::atomic<XObject> vertex; /* "tableau.vertex", published complete by TableauEltVertex */
  XObject vertexBuilding;   /* the description while it is built (under the lock) */
  CineItem *item;
  TblxSeg instances;        /* TableauInst, in index order */
  TblxSeg subs;             /* sub-elements */
  uint32_t listIndex;       /* its index in the kind list */
  int32_t linked;           /* 1 while in its kind list */
  int32_t *uvOffsets;
  int32_t *uvFlags;
  uint32_t kind;
  int32_t uvCount;
  std::atomic<int32_t> uvReady;
  int32_t radiusUnit;
  int32_t bakeOK, bakeOffset, bakeTBasis, cageFlag, cageOffset;
  std::atomic<int32_t> proxyExpanded;
};

struct TableauInst {
  TableauElt *element;
  XObject instIfc;          /* one reference */
  void *xtra;               /* container 'TBLI' */
  const double *idShift;    /* the move its InitParticleSample makes, or null (TableauSetIdShift) */
  XObject object;           /* one reference */
  uint32_t index;
  XObject shader;           /* tableauShader or null, one reference */
  CineItem *item;
};

static_assert(offsetof(Tableau, xtra) == 2 * sizeof(void *), "TBLX slot is the third word");
static_assert(offsetof(TableauElt, xtra) == 2 * sizeof(void *), "TBLE slot is the third word");
static_assert(offsetof(TableauInst, xtra) == 2 * sizeof(void *), "TBLI slot is the third word");

/* The value of the per-scene slot: the scene's render item and the index of
** its "sampleVec" channel, cached by the texture context. */
struct TblxSceneRecord {
  CineItem *render;
  int32_t sampleVec;
};

/* The unit's process-wide state (registrations and shared objects). */
struct TblxUnit {
  const GUID *kindIID[TABLEAU_KINDS];
  const GUID *sinkIID, *listenerIID, *updaterIID, *queryIID, *query0IID, *instanceIID,
      *instance0IID, *soupIID, *vsvcIID, *shaderIID, *sliceIID, *vtypeIID, *tvertexIID,
      *surfaceIID, *surface0IID, *tagsIID;
  XCon *conX, *conE, *conI, *conT;
  int32_t registered;       /* bits: 1 Tableau, 2 shaders, 4 interfaces, 8 queries, 16 contexts,
                               32 the render item's source; cleared at the unit's last stop,
                               and by Tblx_Registered once the object model has restarted */
  int32_t surfFlagsIndex, groupLayerIndex, dissolveIndex, particleIndex;
  XObject hidden;           /* the hidden-item shader */
  Port *lshaderPort;
  Port *nshadePort;
  TableauMap *instanceables; /* (Tableau, item) -> instanceable record */
  Xtra *sceneSlot;          /* per-scene render-item record (TblxSceneRecord) */
};
extern TblxUnit gTblx;

/* ---- Unit-internal operations ------------------------------------------------------------- */

TALMOR_BEGIN_DECLS
/*
** Registrations, each once, in this order (the unit's start-up calls them;
** exported for the tests).  Each raises what the called service raises.
*/
TALMOR_API void TableauRegister(void);
TALMOR_API void LShaderRegister(void);
TALMOR_API void TableauIfcRegister(void);
TALMOR_API void TableauQueryRegister(void);
TALMOR_API void TxConRegister(void);
/*
** The sun of a physical environment from the sun item's channel values:
** sunPos 0 points the sun along (0, 0, -1) turned by rotation (its world
** rotation's 3x3 part, row vectors) and keeps the haze as turbidity;
** sunPos 1 places it by date, time, place and time zone (a year below 1950
** is read as 2000; summer time takes an hour off, stepping back to the
** previous day before 01:00), adds north to the azimuth and clamps the
** haze to [1, 10].  Angles in radians (azimuth 0 south, positive east).
** upAxis is the scene's up axis (2 for Z up, anything else Y up): with Z up
** the light's aim is read in the frame the sky's Z-up sun lies in, so the
** sky's sun is where the light comes from on either axis.
*/
typedef struct EnvSunInputs {
  int32_t sunPos;
  double lon, lat;   /* radians */
  double time;       /* hours of the day */
  int32_t day;       /* year * 1000 + day of the year */
  double haze;
  double north;      /* radians */
  double timeZone;   /* hours */
  int32_t thinning, summerTime;
  double rotation[3][3];
  int32_t upAxis;
} EnvSunInputs;
typedef struct EnvSunResult {
  double azimuth, elevation, turbidity;
  int32_t thinning;
} EnvSunResult;
TALMOR_API void Tblx_EnvSun(const EnvSunInputs *in, EnvSunResult *out);
/*
** The colour of the non-physical environments at up component y of the
** ray: 0 constant (zenith), 1 two-colour gradient, 2 four-colour gradient
** (sky and ground exponents), 3 overcast sky (zenith (2y + 1) / 3 above the
** horizon, nadir below).  colors: zenith, sky, ground, nadir.
*/
TALMOR_API void Tblx_EnvGradient(int32_t type, const float colors[4][3], float skyExp,
                                 float gndExp, double y, double out[3]);
/*
** The physical environment's colour in ray direction dir (world space): the
** sky model's radiance, or inside the sun's disc (gamma below disc x
** 0.2626 degrees, disc off for rays whose "camera.ray" float 6 is not 0, and
** only above the horizon) the sun's colour, normalised when normalize is
** set; faded out as the sun sinks to 9 degrees below the horizon, and
** blended to the albedo down to 27 degrees below it.  Writes the colour;
** returns the output value.  The model may be null (sky 1 everywhere).
*/
typedef struct EnvPhysical {
  SkyModel *model;
  double azimuth, elevation;      /* radians */
  float turbidity, disc, invGamma;
  double discCol[3], albedo[3], inscatter;
  double orientation[3][3];       /* applied to the ray first */
  int32_t normalize, upAxis, thinning;
} EnvPhysical;
TALMOR_API double Tblx_EnvPhysical(const EnvPhysical *env, const double dir[3],
                                   float rayFlag, double out[3]);
/* Releases the unit's shared objects (hidden shader, instance description,
** map, per-scene slot) and forgets its port handles. */
TALMOR_API void TableauUnitRelease(void);
/* Defines the render-scene sample packets and looks their indices up
** (exported for the tests).  Raises. */
TALMOR_API void Tblx_DefinePackets(void);
TALMOR_END_DECLS

/* Defines the object class unless it is defined (a class outlives the
** unit's shut-down; a start after it adds the interfaces again).  Raises. */
void Tblx_DefineClass(const char *name, XCOMRefFunc ref);
/*
** Tblx_Registered: 1 when the registrations of the bit (gTblx.registered)
** were made in the current life of the object model, else 0.  An object
** model restart takes the unit's types, interfaces, translators and the
** identifiers they were given with it.  The unit's last stop clears the
** bits, but the registrations are also made while the unit is stopped, and
** then no last stop follows; so when "tableau", the first type the chain
** defines, is no longer defined every bit is cleared and the chain
** registers again.
*/
int32_t Tblx_Registered(int32_t bit);

/* Defines the render, "polyRender" and bake types and the bake graphs;
** the "polyRender" code.  Raises. */
int32_t Tblx_DefineRenderTypes(void);
/* The target of the item's first forward "shadeLoc" link to an item of
** the type, or null.  Tblx_SetLinkedOfType deletes that link, links the
** item to value (appended) when value is not null and returns the old
** target. */
CineItem *Tblx_LinkedOfType(CineItem *item, int32_t type);
CineItem *Tblx_SetLinkedOfType(CineItem *item, int32_t type, CineItem *value);

/* Defines the render-scene texture effects and makes their vector types
** and those of the light and environment material layers (armed for
** release on failure).  Raises. */
void Tblx_DefineEffects(void);
/* Defines the six shader-stack modifiers ("$env", "$light", "$render",
** "$renderSPG", "$scene", "$meshBin").  Raises. */
void Tblx_DefineStackModifiers(void);
/* Defines the "lightMaterial" layer type with its package and the
** "sfilt.light" evaluator object.  Raises. */
void Tblx_DefineLightMaterial(void);
/* 1 when the evaluator is a light material's ("sfilt.light") without an
** effect: it writes its constant "light.color", "sample.volume" and
** "sample.density" whole, whatever the sample. */
int32_t Tblx_LightMaterialPlaced(XObject evaluator);
/* 1 when such an evaluator's every run writes the first size bytes of the
** packet with that index ("light.color", "sample.volume" or
** "sample.density") over, wherever the vector holds it at its cursor. */
int32_t Tblx_LightMaterialCovers(XObject evaluator, int32_t index, size_t size);
/* The bytes such an evaluator writes at every run: its "light.color"
** (TBLX_LIGHT_COLOR_BYTES), then its "sample.volume" (TBLX_LIGHT_VOLUME_BYTES),
** then its "sample.density" (TBLX_LIGHT_DENSITY_BYTES), in one block that
** lives, unchanged, as long as the evaluator; null for any other evaluator. */
const uint8_t *Tblx_LightMaterialPackets(XObject evaluator);
#define TBLX_LIGHT_COLOR_BYTES 60
#define TBLX_LIGHT_VOLUME_BYTES 68
#define TBLX_LIGHT_DENSITY_BYTES 12
/* Defines the "envMaterial" layer type with its package and the
** "sfilt.envMaterial" evaluator object.  Raises. */
void Tblx_DefineEnvMaterial(void);
/* Releases the vector types Tblx_DefineEffects made (the unit's shut-down). */
void Tblx_ReleaseEffectTypes(void);
/* The vector type of the light (0) or environment (1) material layers, no reference added. */
XObject Tblx_MaterialVType(int32_t environment);
/* Frees the four bake scratch lists (the unit's shut-down). */
void Tblx_FreeBakeLists(void);

/* The record behind a "tableau" or "tableau.ctxt" object, null for any other object. */
Tableau *Tblx_TableauOf(XObject object);
TxCon *Tblx_TxConOf(XObject object);
/* Element lookups by object in one kind (first in list order), or in every kind. */
TableauElt *Tblx_FindElt(Tableau *tableau, int32_t kind, XObject object);
TableauElt *Tblx_FindEltAnyKind(Tableau *tableau, XObject object);
TableauInst *Tblx_FindInst(Tableau *tableau, XObject object);
/* Removes every element of a kind with its instances, as destruction does (no events). */
void Tblx_ClearKind(Tableau *tableau, int32_t kind);
/* Adds through the element adder, trying only kind (or all kinds for -1). */
TableauElt *Tblx_AddElement(Tableau *tableau, XObject object, XObject shader, int32_t only);
/* Sends an event on the Tableau's port when events are on (Tableau events 0, 5, 6 build records). */
void Tblx_Notify(Tableau *tableau, uint32_t event, uint64_t data);
/* The sink method table of "tableau" (tblxifc.cpp). */
extern XCOMMethod gTblxSinkMethods[TABLEAUSINK_SLOTS];
/* The shared instance description ("tableau.vertex"), made on first use; no new reference. */
XObject Tblx_InstanceDescription(void);
/* A "tableau.instance" object over shared data (a share added), wrapping wrapped (may be null). */
XObject Tblx_InstanceOver(TbxInstanceData *data, XObject wrapped);
/* The data of a "tableau.instance" object, null for other objects. */
TbxInstanceData *Tblx_InstanceData(XObject object);
/* "tableau.instVec" from an instance interface, a description and its floats. */
XObject Tblx_InstVecCreate(XObject instance, XObject vertex, const float *data);
/* A "tableau.itemQuery"-style call of an item's Tableau source: the interface, or null. */
XObject Tblx_ItemQuery(CineItem *item);
/* The bound of an element's kind interface: its code, box written. */
KxResult Tblx_Bound(TableauElt *element, float box[6]);
/* LShader internals used by the context. */
void Tblx_LShaderDumpLines(XObject shader);
/* The re-run switch LShaderSetReEval last set. */
TALMOR_API int32_t Tblx_LShaderReEval(void);
/* A Tableau's dump after its heading line (tblxmap.cpp). */
void Tblx_DumpBody(Tableau *tableau);
int32_t Tblx_IsLShader(XObject object);
/* The data of the shader an instance chain starts from when that shader
** was made with freeData as its data's release, else null. */
void *Tblx_LShaderDataOf(XObject shader, void (*freeData)(void *));
/* Visits the data of the shader's layers made with funcs, lowest priority
** first (highest first when reverse is set). */
void Tblx_LShaderEnumerateFuncs(XObject shader, const LShaderLayerFuncs *funcs,
                                void (*visitor)(void *data, void *context), void *context,
                                int32_t reverse);

/* A static copy that the layer run right after it took over (see
** Tblx_LShaderSetAbsorb): the layer's data, then the static's bytes, their
** size and the packet they go to. */
typedef struct LShaderAbsorbed {
  void *layer;
  const void *bytes;
  size_t size;
  int32_t index;
  const char *name; /* the static's (the slice dump's) */
} LShaderAbsorbed;
/* The node run that takes over a static just before the layer: it runs with
** an LShaderAbsorbed as its data and stores the static itself
** (Tblx_LShaderAbsorbedStore) wherever the layer might not write those bytes
** over whole. */
typedef void (*LShaderAbsorbedRun)(void *data, GV *sample, int32_t value);
/* A layer kind's offer, asked when a slice is made for a static node that
** runs before one of its nodes, with only statics and group initialisers
** between (the layer's data and slice value, the static's packet and size):
** 1 when its node takes the static over. */
typedef int32_t (*LShaderAbsorbFunc)(void *data, int32_t value, int32_t index, size_t size);
/* Sets the offer of the layers made with funcs and the run their nodes take
** with a static (one kind for the process; a null offer stops it).  Slices
** made before keep their nodes. */
void Tblx_LShaderSetAbsorb(const LShaderLayerFuncs *funcs, LShaderAbsorbFunc absorb, LShaderAbsorbedRun run);
/* The static's store, as its own node would do it. */
void Tblx_LShaderAbsorbedStore(const LShaderAbsorbed *absorbed, GV *sample);
/* One run of a slice's evaluation: the node's run, its data and value. */
typedef struct LShaderRun {
  void (*run)(void *data, GV *sample, int32_t value);
  void *data;
  int32_t value;
} LShaderRun;
/* The runs of a layered shader's slice when its evaluation is exactly two
** node runs in turn, with no group step, the first one a node that took over
** the static before it (its data an LShaderAbsorbed): 1 with them in
** runs[0] and runs[1], else 0 (runs cleared). */
int32_t Tblx_LShaderSliceAbsorbedPair(XObject slice, LShaderRun runs[2]);

/* ---- Texture context records ---------------------------------------------------------------- */

struct TxConSample {
  Tableau *tableau;
  void *cacheByName;        /* the shader cache by name (txcache.cpp) */
  void *cacheByShader;
  CineEval *start, *end;
  double startTime, endTime;
  double startOffset, endOffset;
  int32_t borrowed;         /* the Tableau is another context's (TxConCopyStates) */
};

struct TxCon {
  CineItem *render;
  CineItem *single;
  void *xtra;               /* container 'TCON' */
  XConGroup *group;
  CineItem *stop;
  CineItem *cameraInUse;
  CineItem *bakeItem;
  CineAction *action;
  Cinema *scene;
  TxConSample *current;
  TxConSample *samples;
  CineEval *frame;
  CineEval *overStart, *overEnd;
  void *shaderStack;        /* EvalStack */
  XObject object;           /* "tableau.ctxt" */
  void *sampleMesh;
  Matrix preview;
  double frameTime;
  int32_t sampleCount;
  int32_t previewFlag, draft;
  CineItem *camera;
  void *currentInstanceable;
  int32_t restrict_;        /* kind restriction, -1 none */
  int32_t mode;
  const char *shadeEffect;
  const char *bakeVMap, *bakeCageVMap;
  TxConShadeFilterFunc shadeFilter;
  void *shadeFilterData;
  TxConItemFilterFunc itemFilter;
  void *itemFilterData;
  Ord dependents;
  Ord bakeItems;
  Ord envClips;
  Ord relookup;
  Port *scenePort;
  int32_t updatePending;
  int32_t eventsEnabled;
  int32_t proxy;
  int32_t forceUVs;
  NodalEvaluator *nodal;
};
static_assert(offsetof(TxCon, xtra) == 2 * sizeof(void *), "TCON slot is the third word");

/* Adders shared by the context's collection and listeners (txconadd.cpp). */
void TxCon_AskItem(TxCon *context, CineItem *item, int32_t mode);
void TxCon_Collect(TxCon *context);
void TxCon_ProxyShaderReplace(TxCon *context);
/* Handles an item of an "inst.channel" type (not forced); 1 when it was one. */
int32_t TxCon_Instanceable(TxCon *context, CineItem *item);
/* Queues the context's global update on the current Tableau (once while one is pending). */
void TxCon_QueueGlobalUpdate(TxCon *context);
/* Whether collection skips the item (transforms, texture layers, cameras, locators, renders). */
int32_t TxCon_Skipped(CineItem *item);
/* The release of an instanceable record when its Tableau's map entry goes. */
void TxCon_ReleaseInstanceable(void *value, TableauMap *map);
/* The channel an item type's "inst.channel" tag names, -1 when none; -2 when untagged. */
int32_t TxCon_InstChannel(CineItem *item);

/* The channel index of a "render" or "polyRender" channel name on the render item, -1 when none. */
int32_t Tblx_RenderChannelIndex(const char *name);

/* Adds the render item's globals and camera records to the context's Tableau as an environment
** shader, then one shader per environment item of the shader tree's environment folder (the
** last one first), and gathers the environments' clips.  Raises (what was added stays). */
void TxCon_AddGlobals(TxCon *context);
/* Registers the "polyRender" Tableau source (both adders call TxCon_AddGlobals) once per start
** of the unit (also on the first texture context when the unit was not started); raises. */
void Tblx_RegisterRenderSource(void);

/* The nodal methods of the sample-channel service (see tblx.h). */
int32_t NodalService_Add(XObject self, XObject eval, XObject item, int32_t channel,
                                    int32_t *map, uint32_t flags);
int32_t NodalService_AddName(XObject self, XObject eval, XObject item,
                                        const char *name, int32_t *map, uint32_t flags);
double NodalService_Float(XObject self, XObject nodal, int32_t *map, int32_t index,
                                     double deflt);
int32_t NodalService_Int(XObject self, XObject nodal, int32_t *map, int32_t index,
                                    int32_t deflt);
XObject NodalService_Value(XObject self, XObject nodal, int32_t *map, int32_t index,
                                      XObject deflt);
int32_t NodalService_Test(XObject self, XObject item, int32_t channel);
int32_t NodalService_TestName(XObject self, XObject item, const char *name);
int32_t NodalService_Unmapped(XObject self, const int32_t *map, int32_t count);

/* The item behind an "item" object; null for null or another object. */
CineItem *Tblx_ItemOf(XObject object);

/* The shader cache of one sample: made empty (raises), released with every shader. */
void TxCon_CacheMake(TxConSample *sample);
void TxCon_CacheRelease(TxConSample *sample);
/* The "mbinPort" listener of a context: re-looks up a changed bin's shaders. */
void TxCon_MeshBinListener(void *key, void *clientData, uint32_t event, uint64_t data);

#endif
