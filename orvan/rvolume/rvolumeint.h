/*
** Records of the render volume unit: the volume element of a volume item
** in one Tableau, its primitive solids, the per-ray hit lists and their
** intervals, and the march state the density samples read.
**
** Threads: elements are made and changed on the thread that updates the
** texture context, between frames; render workers only read them, apart
** from their own slot of the per-worker light arrays.  Hit lists and march
** states live on a worker's stack for one ray.  Failures travel by
** checkpoints.
*/
#ifndef ORVAN_RVOLUMEINT_H
#define ORVAN_RVOLUMEINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/boxtree.h>
#include <brevik/ord.h>
#include <brevik/prim.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/grad.h>
#include <talmor/item.h>
#include <talmor/psys.h>
#include <talmor/render_records.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "orvan/export.h"

/* Element kinds and the primitive solid codes the build uses. */
enum { VOLKIND_VOLUME = 0, VOLKIND_BLOB = 1, VOLKIND_BOOLEAN = 2, VOLKIND_SPRITE = 3 };
enum { VOLGEO_SPHERE = 0, VOLGEO_CUBE = 1, VOLGEO_CYLINDER = 2, VOLGEO_CUMULUS = 3 };
enum { VOLf_SPRITE = 1, VOLf_BOOLEAN = 2, VOLf_BLOB = 4 };
enum { VOLu_REBIND = 1, VOLu_RESHADE = 2, VOLu_QUEUED = 4 };

/* Item channel indices: the locator's first 29, then the package's own. */
enum { VCH_DISSOLVE = 21, VCH_FIRST = 29 };

/* The type codes remembered at start-up (0 before it). */
extern int32_t gVolumeType, gSpriteType, gRenderBoolType, gBlobType, gPCloudType;
enum { VOLUME_BASE_TYPE = 38 };

/*
** One primitive solid of an element: the main one, or one per particle.
** The first field is the box tree's link.
*/
typedef struct VolumePrim {
  void *link;
  CineItem *item;
  PrimObj *solid;
  float box[6];     /* the solid's world box when made */
  float size;       /* radius of spheres and cubes, axial half length of cylinders */
  float dissolve;
  float time;       /* shutter start (main) or the particle's age */
  float third;      /* 0 (main) or the particle's path length */
  float random;     /* a draw of the element's sequence (main) or the particle's id */
  float color[3];
} VolumePrim;

/* One sprite clip: its image (one reference), size and colour-range gradients. */
typedef struct VolumeClip {
  CineItem *item;
  XObject image;
  GradStack *range[4];
  int32_t width, height;
} VolumeClip;

/* The render-time record of one volume item in one Tableau (zero-filled). */
typedef struct VolumeElt {
  /* Identity. */
  CineItem *item;
  int32_t kind;
  uint32_t kindFlags;
  int32_t workerCount;
  int32_t motion;
  uint32_t updateFlags;
  TxCon *context;
  Tableau *tableau;      /* the Tableau holding the element's object */
  TableauElt *element;
  XObject tags;
  MeshBin *meshBin;
  CineItem *surfaceItem; /* shading item when present */
  /* Shape. */
  int32_t geoType, primType;
  double radius, height, falloff, bias;
  double halfSize[3];
  float bound[6];
  VolumePrim *mainPrim;
  /* Placement. */
  Matrix xfrm, ixfrm;
  Vector position, velocity;
  double shutter;
  Matrix sourceXfrm;
  Vector sourcePosition;
  double densityScale;
  Matrix4 voxelXfrm, voxelXfrmCopy, voxelIXfrm;
  /* Shading parameters. */
  double dissolve, density, level, stride, shadOpacity, nearClip, scattering, phaseFwd, ambient,
      srfRad, ambCol[3], sizeRand, stretch;
  float texAmplitude, texScale, fxSpeed, posOffset;
  int32_t renderMode, shadowMode, renderQuality, shadowQuality, removeSrf, randomSeed, allLights,
      glDisplay, htexMode, textureFX, useXfrm, offset, align, useSrf, densityScaleOn, slices,
      lumDens, billboard, simpleShade, localShader;
  int32_t stepMin;
  /* Links. */
  const char *material, *sizeInput, *densInput, *rgbaInput;
  GradStack *sizeGrad, *densGrad, *rgbaGrad[4];
  XObject sizeEffect, densEffect, rgbaEffect;
  Ord *lights;           /* light items */
  void ***lightScratch;  /* workerCount arrays of one slot per light */
  CineItem *particleSource;
  XObject particleObject;
  XObject evalSurface;   /* the surface item's evaluated surface */
  Ord *surfaces;         /* tableauSurface interfaces of its sub-elements */
  CineItem *replicator;
  Ord *matched;          /* render surfaces matched for the frame */
  CineItem *voxelItem;
  XObject voxel;         /* the voxel data interface */
  /* Sprite images. */
  VolumeClip *clips;
  int32_t clipCount;
  /* Particle primitives. */
  BoxTree *prims;
  int32_t primCount;
  int32_t replicaBox;
  float replicaBounds[6];
  /* Prepared values. */
  uint32_t fog[10];
  SVPktSurfFlags surfFlags;
  /* Preparation only. */
  XObject layeredShader, sceneShader;
  XObject particleSlice, dissolveSlice, fogSlice, flagsSlice;
  GV *vector;
  XObject vectorObject;
} VolumeElt;

/*
** One crossing of a bound.  Laid out as a primitive solid's hit record, so
** that the crossings PrimObjIntersectM writes are the list's records; the
** surface hits leave the further values zero.
*/
enum { VOLHIT_ENTER = 0, VOLHIT_LEAVE = 1, VOLHIT_MIDDLE = 2, VOLHIT_INSIDE = 3 };
typedef struct VolumeHit {
  int32_t kind;
  double distance;
  double thickness;    /* a sprite slice's extent */
  Vector objectPos;
  Vector worldPos;
  Vector further;
  Vector normal;
  double furtherUV[2];
  void *object;        /* the primitive solid or the render surface */
  int32_t index;
} VolumeHit;

typedef struct VolumePrimInterval {
  VolumePrim *prim;
  float entryNormal[3], exitNormal[3];
  float entryPos[3], exitPos[3];
  float entry, exit;
} VolumePrimInterval;

typedef struct VolumeSurfInterval {
  void *surface;
  float entryNormal[3], exitNormal[3];
  float entryPos[3], exitPos[3];
  float entry, exit;
  float incidence;
} VolumeSurfInterval;

typedef struct VolumeIntervals {
  VolumeHit *primHits;
  VolumePrimInterval *primIntervals;
  int32_t primHitCount, primIntervalCount;
  VolumeHit *surfHits;
  VolumeSurfInterval *surfIntervals;
  int32_t surfHitCount, surfIntervalCount;
} VolumeIntervals;

/* The profile and image callbacks the ray context hands to the density code. */
typedef float (*VolumeFalloffFunc)(VolumeElt *elt, VolumePrim *prim, PrimObj *solid,
                                   const float local[3], float soft);
typedef float (*VolumeSpriteFunc)(VolumeElt *elt, VolumePrim *prim, const float uv[2],
                                  float rgba[4]);

/* The per-query record of a ray (zero-filled, on the caller's stack). */
typedef struct VolumeRayContext {
  void *callerValue2;
  void *callerValue1;
  GV *vector;
  SVPktRay *ray;
  float origin[3], invDir[3], dir[3];
  float farDistance, nearDistance;
  uint8_t slot[6];
  Bucket *bucket;
  float texAmplitude, texScale, density, level;
  int32_t renderMode, stepValue, renderQuality, lightFlag, offset;
  VolumeFalloffFunc falloff;
  VolumeSpriteFunc sprite;
  VolumeElt *element;
} VolumeRayContext;

/* The per-ray working record of the hits (on the caller's stack). */
typedef struct VolumeHitList {
  VolumeRayContext *context;
  VolumeHit *primHits;
  VolumePrimInterval *primIntervals;
  int32_t primCapacity, primHitCount, primIntervalCount;
  VolumeHit *surfHits;
  VolumeSurfInterval *surfIntervals;
  int32_t surfCapacity, surfHitCount, surfIntervalCount;
} VolumeHitList;

/* A volume sample as the ray takes it. */
typedef struct VolumeSample {
  double distance;
  double color[3];
  double opacity[3];
  double step;
} VolumeSample;

/* The density texture and colour shader of a march: slices run on the sample. */
typedef void (*VolumeShadeFunc)(void *data, GV *vector);

/*
** The march state of one ray, as far as the density samples read it (the
** march fills the rest).  Zero-filled before set-up.
*/
typedef struct VSample {
  GV *vector;
  Bucket *bucket;
  VolumeElt *element;
  VolumeIntervals *intervals;
  VolumeRayContext *context;
  SVPktRay *ray;
  SVPktPosition *position;
  SVPktVolume *volume;
  SVPktDensity *densityPkt;
  SVPktFluid *fluid;
  SVPktParticle *particle;
  SVPktSurfNormal *normal;
  float start, end, dist, step;
  float density, level, phaseFwd, texAmplitude, texScale, fxSpeed;
  int32_t textureFX, offset, shadowMode, billboard, simpleShade;
  float pos[3];
  VolumePrim *prim;
  float sampleDensity;
  int32_t evalDensity;       /* run the density texture */
  int32_t evalColor;         /* run the colour shader */
  int32_t lightVolume;
  int32_t spriteMode;        /* 2 for sprites */
  float motionTime;          /* the motion-blur time of the sample */
  VolumeSurfInterval interval;
  float probeDir[3];
  float lastFalloff;
  int32_t shadowMarch;       /* a self-shadow march: f0 and the shadow distance apply */
  float shadowStartFalloff, shadowDistance;
  float camera[3], cameraUp[3];
  VolumeShadeFunc densityTexture, colorShader;
  void *shadeData;
  float finalDensity;        /* the last density sample's final density (its opacity's D) */
  /* The march proper (volmarch.cpp). */
  double origin[3];
  float dir[3];
  float nearDist, farDist, footprint, weight;
  uint32_t rayFlags;
  int32_t bounce;
  float minStep, stepFactor, tau, tauMax;
  int32_t count, hitIndex, inside, done;
  struct SVPktTxtrInput *input;
  struct SVPktVolRay *volRay;
  float *voxelPairs;         /* the source's (enter, leave) distances along the ray */
  int32_t voxelCount, voxelIndex;
  void *voxelArray;          /* as the source answered it, given back at the end */
  int32_t voxelArrayCount;
  void **lights;             /* this worker's light node of each of the element's lights */
  Ord *matched;              /* the element's matched surfaces when it is surface-bounded */
  float scattered[3];
  VolumeHitList shadowHits;  /* the surface hits of the last shadow ray (surface-bounded) */
  VolumeIntervals shadowIntervals;
  /* Equal-angle steps of a spot light's cone, seen from its apex (constant mode). */
  int32_t coneSteps;
  float coneA, coneCosPhi, coneSinPhi, coneCosPsi, coneSinPsi;
  float stepDetail;          /* the frame's step detail value (0.01 by default) */
} VSample;

/*
** The march state of a blob's iso-surface search: the march state the
** field reads, the stepping through the primitive hits and the crossing
** found (its facing: 0 toward the ray, 1 away).  Zero-filled before set-up.
*/
typedef struct VBlobSearch {
  VSample s;
  int32_t count, hitIndex, started, inside, outside, facing;
  double prevDistance;   /* the walk's last hit or midpoint below the level */
  double at;             /* the distance the field is evaluated at */
  double field, weight;  /* the last field value; the gathered weight */
  double hitDistance, hitPos[3], hitNormal[3];
} VBlobSearch;

/* The settings of a particle cloud's generation (read from its item's inputs). */
typedef struct PCloudSettings {
  double time;
  int32_t shape, count, distrib, scattering, seedState;
  double dimension, height, scatterDir, scatterVar, minDist, maxDist;
  const GradStack *density[3], *scatterDist;
  XObject particleSlice;  /* the scene's particle shader (null: none) */
  GV *particleVector;     /* the sample it shades */
} PCloudSettings;

/* The quality tables of the march and of its self-shadow marches (0 low ... 4 best). */
extern const float kVolumeMarchStep[5], kVolumeShadowStep[5];

ORVAN_BEGIN_DECLS

/* Element build (volbuild.cpp). */
ORVAN_API VolumeElt *VolumeEltBuild(CineEval *start, CineEval *end, CineItem *item);
ORVAN_API VolumePrim *VolumePrimCreate(CineItem *item, int32_t type, const double size[3],
                                       const Vector *position, const Vector *velocity,
                                       const Matrix *xfrm, float dissolve, float time,
                                       float third, float random, const float color[3]);
ORVAN_API void VolumePrimDestroy(VolumePrim *prim);
ORVAN_API void VolumeEltAddParticle(void *elt, const ParticleSampleRecord *particle);
ORVAN_API void VolumeEltFree(VolumeElt *elt);
/* VolumeEltWorkerScratch: the light slots of a worker (null past the count or without lights). */
ORVAN_API void **VolumeEltWorkerScratch(VolumeElt *elt, int32_t worker);

/* Hit lists (volhits.cpp). */
ORVAN_API void VolumeHitListInit(VolumeHitList *list);
ORVAN_API void VolumeHitListFree(VolumeHitList *list);
ORVAN_API int32_t Volume_AddSurfHit(VolumeHitList *list, const VolumeHit *hit);
ORVAN_API int32_t Volume_AddPrimHit(VolumeHitList *list, const VolumeHit *hit);
ORVAN_API int VolumeHitCompare(const void *a, const void *b);
ORVAN_API void VolumeHitIntervals(VolumeHitList *list, VolumeIntervals *result,
                                  const float direction[3]);
ORVAN_API float VolumeHitSurface(Ord *surfaces, GV *vector, Bucket *bucket, VolumeHitList *list,
                                 void *hitRecord, float minimum, const float *origin,
                                 const float *direction, int32_t firstOnly);
ORVAN_API float VolumeHitSurfaceInside(Ord *surfaces, GV *vector, Bucket *bucket,
                                       VolumeHitList *list, void *hitRecord, float minimum,
                                       const float *origin, const float *direction,
                                       int32_t firstOnly, int32_t startsInside);
ORVAN_API KxResult VolumeMatchSurfaces(VolumeElt *elt, GV *vector);

/* Density samples (voldens.cpp). */
ORVAN_API int32_t VolumePrimDensity(XObject voxel, VolumePrim *prim, GV *vector,
                                    VolumeSample *sample, VSample *state);
ORVAN_API int32_t VolumeSurfDensity(VolumeElt *elt, GV *vector, VolumeSample *sample,
                                    VSample *state);
ORVAN_API float VolumeInputValue(XObject input, GV *vector);
ORVAN_API int32_t VolumeBoxContains(const float point[3], const float box[6]);
ORVAN_API int32_t VolumeCollectPrimitive(void *list, const void *primitive);
ORVAN_API float VolumePrimFalloff(VolumeElt *elt, VolumePrim *prim, PrimObj *solid,
                                  const float local[3], float soft);
ORVAN_API float SpriteSample(VolumeElt *elt, VolumePrim *prim, const float uv[2], float rgba[4]);

/* Blob iso-surfaces (volblob.cpp). */
ORVAN_API double VolumeFieldValue(VolumeElt *elt, VBlobSearch *state, const double point[3],
                                  int32_t earlyExit, int32_t gather);
ORVAN_API int32_t VolumeBlobNext(VolumeElt *elt, VBlobSearch *state, VolumeSample *sample);
ORVAN_API int32_t SegmentFindRoot(VolumeElt *elt, VBlobSearch *state);
ORVAN_API double Voxel_ISurfRender(VolumeElt *elt, VolumeRayContext *context,
                                  VolumeIntervals *intervals);
ORVAN_API void VolumeBlobClipHit(VolumeElt *elt, GV *vector, void *callerValue, double *distance,
                                  int32_t *own);

/* Particle clouds (volparticle.cpp): a cloud generated into a new surface of the group. */
ORVAN_API void PCloudGenerate(const PCloudSettings *settings, struct TriGroup *group);

/* Ray marching, lighting and the element march (volmarch.cpp). */
ORVAN_API void VolumeRayContextInit(VolumeRayContext *context, VolumeElt *elt, GV *vector,
                                    void *callerValue1, void *callerValue2);
ORVAN_API void VSampleInit(GV *vector, VolumeElt *elt, VolumeRayContext *context,
                           VolumeIntervals *intervals, VSample *state);
/* VolumeDensityTexture: runs the context's density slice (its first caller value) on the sample. */
ORVAN_API void VolumeDensityTexture(void *context, GV *vector);
ORVAN_API int32_t VSample_Next(VolumeElt *elt, VSample *state, VolumeSample *sample);
ORVAN_API void Voxel_VolumeRender(VolumeElt *elt, VolumeRayContext *context,
                                  VolumeIntervals *intervals);
ORVAN_API void Voxel_SpriteRender(VolumeElt *elt, VolumeRayContext *context,
                                  VolumeIntervals *intervals);
ORVAN_API void VolumePrimHits(VolumeHitList *list, VolumePrim *prim);
ORVAN_API int32_t VolumePrimMarch(VolumePrim *prim, VolumeRayContext *context);
ORVAN_API int32_t VolumePrimStep(VolumePrim *prim, VolumeSample *sample, VSample *state);
ORVAN_API KxResult VolumeEltMarch(VolumeElt *elt, void *callerValue1, void *callerValue2,
                                  GV *vector);
ORVAN_API void *VolumeFindLightNode(CineItem *light, Bucket *bucket);
ORVAN_API float VolumePhase(const VSample *state, const float direction[3]);
ORVAN_API void VolumeLightContribution(VSample *state, void *node, const float position[3],
                                       float direction[3], float color[3], float *distance,
                                       float cache[15], int32_t evaluate, int32_t shadows);
ORVAN_API void VolumeLightSample(VolumeElt *elt, VSample *state, VolumeSample *sample);
/* VolumeShadowOwner: the item whose own shadow ray this worker traces now, or null. */
ORVAN_API CineItem *VolumeShadowOwner(void);

/* Point queries (volitem.cpp): a boolean element's amount, 1.0 inside and 0 outside. */
ORVAN_API KxResult VolumeBooleanAmount(VolumeElt *elt, GV *vector, const double point[3],
                                      double *value);
/* VolumeBooleanClipHit: a boolean element's surface query (distance, own-surface flag). */
ORVAN_API void VolumeBooleanClipHit(VolumeElt *elt, GV *vector, double *distance, int32_t *own);

ORVAN_END_DECLS

/* Item elements (volitem.cpp). */
void VolumeAddElements(void *data, CineItem *item, TxCon *context);
void *VolumeItemEmptyShader(void *data, CineItem *item, TxCon *context);
XObject VolumeEltObjectAllocate(VolumeElt *elt);
void VolumeEltBindMeshBin(VolumeElt *elt, XObject object);
void VolumeEltBindShaders(VolumeElt *elt);
void VolumeEltPrepare(VolumeElt *elt, int32_t full);
void VolumeEltUpdate(Tableau *tableau, void *elt);
void VolumeEltUpdateDone(void *elt);
void VolumeEltQueueUpdate(Tableau *tableau, VolumeElt *elt);
void *VolumeListenersCreate(Tableau *tableau);
void VolumeListenersDestroy(void *record);
void VolumeObjectsDefine(void);
/* VolumeRayIgnored: 1 when the element's visibility word hides it from the ray, or the ray
   is a shadow ray of the element's own item. */
int32_t VolumeRayIgnored(const VolumeElt *elt, const SVPktRay *ray, const Bucket *bucket);
/* The "$pvolObj" modifier (volparticle.cpp), once per process. */
void PVolObjDefine(void);
/* The particle-cloud object, query and "$pcloud" modifier (volparticle.cpp), once per process. */
void PCloudDefine(void);
/* The march unit's counted start and stop (volmarch.cpp), and its start count. */
void VolumeMarchStartup(void);
void VolumeMarchShutdown(void);
ORVAN_API int32_t VolumeMarchStarts(void);

/* The process-wide volume map (null while stopped). */
extern TableauMap *gVolumeMap;

#endif
