/*
** Private header of the particle unit: its globals, the float offsets of
** the standard particle layout, and the keyed random draws every part of
** the unit shares.
*/
#ifndef TALMOR_PSYS_PSYSINT_H
#define TALMOR_PSYS_PSYSINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/cache.h>
#include <brevik/xcom.h>

#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/vertex.h"

/* Interface identifiers the unit offers or asks for. */
#define PSYS_PITEM_IID_TEXT     PARTICLE_ITEM_IID_TEXT
#define PSYS_SURFACEITEM_IID_TEXT "65EC0E0E-FFD7-48A3-9E20-62EA82EF4728"
#define PSYS_ITEMQUERY_IID_TEXT  "9CC7F9F4-9540-4EEA-8EE9-710D58EC68F9"

/* The 'prti' feature code and the standard layout's float offsets. */
#define PSYS_PRTI 0x70727469u
enum ParticleVertexOffset {
  PV_POS = 0,
  PV_XFRM = 3,
  PV_ID = 12,
  PV_ITEM = 13,
  PV_AGE = 14,
  PV_PATHLENGTH = 15,
  PV_SIZE = 16,
  PV_DISSOLVE = 17,
  PV_LUM = 18,
  PV_RGB = 19,
  PV_VEL = 22,
  PV_FLOATS = 25
};

/* The standard features in layout order: name and floats. */
typedef struct PSysStandardFeature {
  const char *name;
  int32_t floats;
  int32_t offset;
  uint32_t maskBit; /* ParticleSampleRecord mask bit */
} PSysStandardFeature;
extern const PSysStandardFeature gPSysStandard[11];

/* Unit globals (psys.cpp). */
typedef struct PSysGlobals {
  int32_t starts;
  int32_t replicatorType, particleSimType;
  CineTypeList *particleItems;    /* types offering the particle-item interface */
  VertexFeatureList *features;    /* every feature of category "particle" */
  const GUID *pitemIID, *attributesIID, *tsurfIID, *soupIID, *tvertexIID, *visitorIID;
  struct TableauMap *replicaMap; /* per Tableau: the replicators instanced into it (values 0) */
  Xtra *sceneEvals;              /* per scene: the main thread's special evaluation */
  XObject vtypes[4];             /* PSYS_VT_*: the sample vector types (pfx.cpp) */
  int32_t animDeformIndex, falloffIndex; /* "sample" offsets of the two packets, -1 before */
} PSysGlobals;

/* The vector types over the "sample" packets. */
enum { PSYS_VT_SURFGEN, PSYS_VT_EFFECTS, PSYS_VT_FALLOFF, PSYS_VT_INPUTS };
extern PSysGlobals gPSys;

/* The "particle" graph of the item's scene (standard graph 21), or null. */
HyGraph *PSys_Graph(CineItem *item);

/* Defines the 22 particle features and the three "surface" instance
** features (each skipped when its key is already defined), then the feature
** list.  Raises. */
void PSys_DefineFeatures(void);
void PSys_FreeFeatures(void);

/* Defines "particle.trisoup", "mesh.particles", the particle items of meshes and mesh
   instances with their package queries, and the "$repObj" modifier (each once).  Raise. */
void PSys_DefineSampling(void);
void PSys_DefineMeshParticles(void);
void PSys_DefineParticleItems(void);
void PSys_DefineRepObj(void);

/*
** A replica: one prototype placed at one particle, in creation order.  The
** world matrix holds the prototype's evaluated rotation and scale, the
** orientation the particle frame with the source rotation only.
*/
typedef struct Replica {
  struct Replica *next;
  CineItem *prototype; /* a mesh instance's source, a locator-type item itself, else null */
  XObject instance;    /* per-instance object, or null */
  XObject source;      /* cached source object, or null */
  Matrix world;
  Matrix orientation;
  Vector position;
  float key, id, dissolve, time, age, size, luminance;
  float color[3];
} Replica;

/* A replicator's replicas: the data of an "rcc2" object. */
typedef struct ReplicaCache {
  Replica *first, *last;
  uint32_t count;
  double time;       /* the offset time */
  double renderMult; /* 1 to 1000 */
  double multRadius; /* "rendMultRad" */
  double spacing;    /* the particle object's "spacing", 0 without */
  int32_t timeMode;  /* 0 none, 1 offset only, 2 offset and range */
  uint32_t densitySeed;
  double rotVar[3], sclVar[3], baseScale;
  uint32_t flags;
  uint32_t seeds[12];
} ReplicaCache;
static_assert(offsetof(Replica, prototype) == sizeof(void *) && offsetof(Replica, key) > offsetof(Replica, position),
              "replica layout");
static_assert(offsetof(ReplicaCache, time) < offsetof(ReplicaCache, renderMult) &&
                  offsetof(ReplicaCache, seeds) > offsetof(ReplicaCache, flags),
              "cache layout");

/* The cache of an "rcc2" object, null for any other object. */
ReplicaCache *PSys_CacheOf(XObject object);
/*
** ReplicaCacheEnumerate: the cache's replicas in creation order, each
** kept when the density factor is 1 or its keyed draw is not above it,
** placed by T; with a record, its evaluations are made at the time (the
** cache's own when it has a time offset) and follow each replica's own
** time.  Failures pass to the caller's frame.
*/
void ReplicaCacheEnumerate(ReplicaCache *cache, float density, const Matrix4 *T, ReplicaCallback callback,
                           void *data, ReplicaEvalRecord *record, Cinema *scene, CineAction *action,
                           double time);

/* One replica's shutter pairing, found by key. */
typedef struct ReplicaKeyRecord {
  Vector startPosition;
  Matrix startMatrix;
  XObject atFrame; /* instance object seen at frame time */
  XObject atStart; /* instance object seen at shutter start */
  float key;
  int32_t hasStart;
} ReplicaKeyRecord;

/* The context of one Tableau source callback of a replicator. */
typedef struct ReplicaInstancing {
  struct TxCon *context;
  ReplicaEvalRecord record;
  CineItem *replicator;
  CineItem *owner;
  Ord keys; /* ReplicaKeyRecord, sorted by key after the first pass */
  float parentId;
  float carry; /* the render multiplier's carry */
  int32_t overridesSet;
  int32_t motionBlurOff;
  int32_t copies;
} ReplicaInstancing;

/*
** ReplicatorEnumAllocate: a new "replicator.enum" object over the item;
** with an "rcc2" cache object it enumerates that cache placed by the
** transform (identity when null), else the "cacheObj" of the evaluation
** it is given.  Raises.  PSys_DefineEnumerator: its object type and the
** particle service on "global" (each once).
*/
XObject ReplicatorEnumAllocate(CineItem *item, XObject cacheObject, const Matrix4 *transform);
void PSys_DefineEnumerator(void);

/* RayBoxFaceHit: the nearest face the ray meets at t > 0 within the box (bounds inclusive; ties
   in the order +X, -X, +Y, -Y, +Z, -Z): 1 with t and the face's normal, else 0. */
int32_t RayBoxFaceHit(const struct BBox *box, const double origin[3], const double direction[3], double *distance,
                      double normal[3]);

/* The particle feature packages' objects and the "pfeatures" module server (each once), and
   the package object of a feature package name (null for any other name).  Raise. */
void PSys_DefineFeaturePackages(void);
XObject PFeaturePackageObject(const char *name);

/*
** PSys_DefineSampleTypes: the "animDeform" and "sampleFalloff" packets
** (once a process), the four vector types and the particle and falloff
** texture effects with their defaults, the packet offsets (at the
** configuration's enable) and the "surfGen" log subsystem.  Raises; the
** vector types go again on failure.  PSys_FreeSampleTypes: the vector
** types released.
*/
void PSys_DefineSampleTypes(void);
void PSys_FreeSampleTypes(void);

/* Registers the replicator package as a Tableau source.  Raises. */
void PSys_DefineInstancing(void);

/*
** PSys_DefineReplicaMap: the Tableau map of replicators, whose record per
** Tableau listens to its port (ReplicaMapListener); and the per-scene slot
** of special evaluations, emptied when the scene announces its end.
** Raises.  PSys_FreeReplicaMap: both taken back (also half-made).
** ReplicaMapListener: a channel change of a replicator (of its transforms
** for their first 12 channels) other than its drawn state or visibility
** rebuilds the Tableau; a cleared proxy kind clears the map's entry.
*/
void PSys_DefineReplicaMap(void);
void PSys_FreeReplicaMap(void);
/* The per-scene slot with its "cinema-db" listener, and the listener that invalidates the
   surface generators when surface items come and go (repenum.cpp), for the two above. */
void PSys_DefineSceneEvals(void);
void PSys_FreeSceneEvals(void);
void ReplicaMapListener(void *key, void *clientData, uint32_t event, uint64_t data);

/* Defines "rcc2" and the "$rcc2" modifier (each once).  Raises. */
void PSys_DefineReplicaCache(void);

/* A "mesh.particles" object keeps a reference on the stack its mesh came from. */
void PSys_MeshParticlesHoldStack(XObject object, struct EvalStack *stack);

/*
** The particle-item interface's two steps for items whose particles come
** from a mesh stack.  ParticleItemPrepare: adds the item's channel (and a
** surface generator's "spacing") to the evaluation object as inputs; the
** first attribute index.  ParticleItemEvaluate: the mesh of the stack at
** the index (a stroke instance up its chain instead) as a "mesh.particles"
** object.  0 or the failure code; nothing is raised.
*/
KxResult ParticleItemPrepare(XObject self, XObject eval, int32_t *index, int32_t channel);
KxResult ParticleItemEvaluate(XObject self, XObject attributes, int32_t index, XObject *out);

/* The context of ParticleObjectSample's two adaptors. */
typedef struct ParticleSampleContext {
  ParticleSampleFunc callback;
  void *data;
  uint32_t mask;
} ParticleSampleContext;
/*
** ParticleSampleFeatureMask: the prepare adaptor: ORs the mask bit of each
** standard feature the shared description holds into the context's mask.
** ParticleSampleDeliver: the particle adaptor: a ParticleSampleRecord from
** a buffer in the standard layout, handed to the context's callback.
*/
void ParticleSampleFeatureMask(void *context, XObject vertex);
void ParticleSampleDeliver(void *context, float *particle);

/* ParticleItemHash: the prototype selector of a particle id, KeyedRandom(id, 0x55AAA55A). */
float ParticleItemHash(float id);

/*
** KeyedRandom: one draw of NextRandom on a fresh state formed from a key in
** [0, 1) and a seed: the low 32 bits of the integer part of key x 2^31,
** XOR the seed.  RadicalInverse2: bit b of n gives 2^-(b+1).
*/
float KeyedRandom(float key, uint32_t seed);
double RadicalInverse2(uint32_t n);

/* ---- Particle frames and simulation stages ------------------------------------------------ */

#include <brevik/avb.h>
#include <brevik/btree.h>
#include <brevik/mt.h>
#include <brevik/octree.h>

#define PFRAME_IID_TEXT "1AC26263-A422-4B17-A929-2F616037754F"
#define PSYS_COLL 0x636F6C6Cu /* 'coll' */

/* The fourteen features a frame keeps the first word of. */
enum PVFrameFeature {
  PVF_ID, PVF_POS, PVF_VEL, PVF_FORCE, PVF_MASS, PVF_AGE, PVF_PATH, PVF_CVAL, PVF_CCOUNT, PVF_CTIME,
  PVF_ANGVEL, PVF_TORQUE, PVF_XFRM, PVF_PPREV, PVF_FEATURES
};

/* A foreign feature list's words mapped to frame words; has-age when it holds 'prti' "age". */
typedef struct PVFrameWordMap {
  int32_t *words;
  int32_t count;
  int32_t hasAge;
} PVFrameWordMap;

struct PVFrame;
/*
** A thread's access record: the run pointers of every word for the run of
** slots [runFirst, runFirst + runLength), a second pointer array and an
** integer array of the same length for stages, and the neighbour buffer.
*/
typedef struct PVFrameScratch {
  struct PVFrame *frame;
  float **runs;
  float **pointers;
  int32_t *ints;
  uint32_t runFirst, runLength;
  int32_t words; /* length of the three arrays */
  int32_t neighbourCapacity;
  OctreeNeighbor *neighbours;
} PVFrameScratch;

struct PSimStage;
/* A stage function: the calling thread's scratch and the stage (a chunk's copy when parallel). */
typedef void (*PSimStageFunc)(PVFrameScratch *scratch, struct PSimStage *stage);

/* Stage flags and the tags of PSim_AddStage. */
#define PSTAGE_RUNS 1     /* needs the run pointers at its first slot */
#define PSTAGE_STATE 2    /* needs the state words of its chunk */
#define PSTAGE_SERIAL 4   /* runs once, with no chunk */
#define PSTAGE_IFADDED 8  /* runs only when particles were added in this step */
enum { PST_END, PST_D1, PST_D2, PST_D3, PST_I1, PST_I2, PST_Q1, PST_Q2, PST_NORUNS, PST_STATE, PST_SERIAL };

typedef struct PSimStage {
  PSimStageFunc function;
  int32_t *state;
  uint32_t first, count;
  double d[3];
  int32_t i[2];
  uint64_t q[2]; /* q[0]: a filter object or a word map */
  uint32_t flags;
} PSimStage;

/* The waterfall's states. */
#define PWF_FINISHED 0
#define PWF_PARALLEL 2
#define PWF_SERIAL 3

typedef struct PVFrame {
  XObject vertex;
  AVB state;
  LTab *freeSlots; /* slot + 1 of each dead slot */
  Ord words;       /* AVB per word */
  Octree *octree;
  MTLock lock;
  MTSlot scratch;
  float *defaults;
  PVFrameWordMap *inputMap;
  double stepDuration;
  uint32_t slotCount, liveCount, serial, added;
  int32_t octreeValid;
  int32_t random;
  Ord stages; /* PSimStage records */
  uint32_t stageCount;
  int32_t word[PVF_FEATURES];
  int32_t present[PVF_FEATURES];
  /* Beside the record's fields: the reader-writer lock of the octree and of
     buffer growth, the word count, the additions-only switch, the waterfall. */
  MTRWLock treeLock;
  int32_t wordCount;
  int32_t additionsOnly;
  uint32_t wfStage, wfNext, wfChunk;
  int32_t wfState;
} PVFrame;

/*
** PVFrame_Scratch: the calling thread's scratch (made on first use); raises
** 0x80000002, or 0x80000017 on a thread without slots.
** PVFrame_Locate: loads the thread's runs so that they hold slot (reloading
** when outside the cached run); the slot's offset in the run.
** PVFrame_LoadRuns: loads them starting at slot.
*/
PVFrameScratch *PVFrame_Scratch(PVFrame *frame);
uint32_t PVFrame_Locate(PVFrameScratch *scratch, uint32_t slot);
void PVFrame_LoadRuns(PVFrameScratch *scratch, uint32_t slot);
/* The state words of the run holding slot, with the run length; null beyond the slot count. */
int32_t *PVFrame_StateRun(PVFrame *frame, uint32_t slot, uint32_t *length);
/* PVFrame_Kill: kills an alive slot under the lock (nothing for another). */
void PVFrame_Kill(PVFrame *frame, uint32_t slot);
/*
** PVFrame_WordMapBuild: the map of a foreign feature list against the frame's
** (raises 0x80000017 for a feature the frame lacks); PVFrame_WordMapFree.
*/
PVFrameWordMap *PVFrame_WordMapBuild(PVFrame *frame, XObject foreign);
void PVFrame_WordMapFree(PVFrameWordMap *map);
/* The first word of the feature (code, name), -1 when the frame lacks it. */
int32_t PVFrame_FeatureWord(PVFrame *frame, uint32_t code, const char *name);

/*
** PSim_AddStage: appends a stage with function and the tags (pairs of a tag
** and its value, PST_NORUNS / PST_STATE / PST_SERIAL without a value, ended
** by PST_END).  Raises 0x80000002.  PSim_ClearStages empties the list.
*/
void PSim_AddStage(PVFrame *frame, PSimStageFunc function, ...);
void PSim_ClearStages(PVFrame *frame);
/* PSim_ChunkSize: the chunk size of a stage over slots on processors. */
uint32_t PSim_ChunkSize(uint32_t slots, int32_t processors);
/* PSim_RunStages: the frame's stage list on the waterfall with threads (0: per processor).  Raises. */
void PSim_RunStages(PVFrame *frame, int32_t threads);

/* A particle filter as the simulation holds it. */
typedef struct PSimFilter {
  int32_t channel, enableChannel;
  XObject atBegin, atStep, filter;
  PVFrameWordMap *map;
  uint32_t flags;
  int32_t enabled;
} PSimFilter;

/* What one step's stage list is built from. */
typedef struct PSimStepParams {
  double dt, time;
  int32_t ageKill, fake;
  double ageMax, ageExtend, sceneLength;
  double drag;       /* the channel's value; the stage uses 0.001 of it */
  float gravity[3];
  PSimFilter *filters;
  int32_t filterCount;
} PSimStepParams;
/* PSim_BuildStepStages: the frame's stage list for one step.  Raises. */
void PSim_BuildStepStages(PVFrame *frame, const PSimStepParams *params);
/* PSim_GravityVector: the gravity of an axis (no gravity outside 0 to 2). */
void PSim_GravityVector(int32_t axis, double gravity, float out[3]);
/* PSim_ParticleBudget: cacheMem / (4 words), 0 without words (64-bit). */
uint64_t PSim_ParticleBudget(double cacheMem, int64_t words);

/* Defines "particle.frame" and, through PSys_DefineWaterfall, "waterfall.psys" (each once).  Raise. */
void PSys_DefineFrames(void);
void PSys_DefineWaterfall(void);
/* The "particleSim" type, package and graphs, the simulation's objects and server, "$pCount"
   and "psim.pItem" (each once).  Raise. */
void PSys_DefineSimulation(void);
/* The "surfGen" layer type and "surfGenLoc" type with their packages, "sfilt.surfGen", the
   "sgenSource" graph, the generators' particle items and "surfGen.trisoup" (each once; after
   PSys_DefineSampleTypes, whose vector type the layer uses); PSys_FreeSurfGen forgets the type
   codes.  Raise. */
void PSys_DefineSurfGen(void);
/* Defines the "$surfGen" and "$surfGenLoc" modifiers (each once).  Raises. */
void PSys_DefineSurfGenModifiers(void);
void PSys_FreeSurfGen(void);
/* Add particle outside a step. */
#define PFRAME_NOSTEP ((KxResult)0x80000009u)

#endif
