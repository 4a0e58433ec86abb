/*
** Particles and replicators (unit psys): replicator items and the links
** of the scene's "particle" graph, the particle vertex features and their
** item packages.
**
** Not yet complete: the surface-generator item types are not defined yet;
** the unit completes those functions in place.
*/
#ifndef TALMOR_PSYS_H
#define TALMOR_PSYS_H

#include <stdint.h>

#include <brevik/dstring.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/mesh.h"

/* The particle-item interface: slot 3 prepare (evaluation object, int32_t *attribute index),
   slot 4 evaluate (attributes object, attribute index, XObject *particle object). */
#define PARTICLE_ITEM_IID_TEXT "BA13DD5D-5093-4D0D-BEFE-119AD4F1FACB"

/*
** The particle filter interface: what the particle simulation calls on the
** objects its filter items hand out.  3 the filter's "tableau.vertex"
** feature list (given the frame's list or null; no reference for the
** caller); 4 flags: bits 0-3 the kind (0 frame, 1 chunk, 2 particle, 3
** new-particle operation), 0x80 the chunk operation wants the state words,
** 0x10, 0x20 and 0x40 the phases it runs in; 5 begin (frame feature list,
** frame object, start time); 6 step begin (the filter channel's object at
** this step, step duration); 7 end; 8 frame operation (phase); 9 chunk
** operation (phase, one float run per word of the filter's feature list at
** the chunk's first slot, state words, first slot, count); 10 particle
** operation (phase, one particle's words).  Operations an object does not
** offer answer 0x80000001.
*/
#define PARTICLE_FILTER_IID_TEXT "04A3C0C5-1C5C-43F5-8559-ACF3BAE79C0B"
typedef struct ParticleFilterMethods {
  XCOMMethod query, addRef, release;
  XObject (*FeatureList)(XObject self, XObject frameList);
  uint32_t (*Flags)(XObject self);
  KxResult (*Begin)(XObject self, XObject frameList, XObject frame, double time);
  KxResult (*StepBegin)(XObject self, XObject value, double duration);
  KxResult (*End)(XObject self);
  KxResult (*FrameOperation)(XObject self, uint32_t phase);
  KxResult (*ChunkOperation)(XObject self, uint32_t phase, float **words, int32_t *state, uint32_t first,
                             uint32_t count);
  KxResult (*ParticleOperation)(XObject self, uint32_t phase, float *particle);
} ParticleFilterMethods;

typedef struct EvalStack EvalStack;
typedef struct GV GV;
typedef struct NodalEvaluator NodalEvaluator;

TALMOR_BEGIN_DECLS

/*
** Falloff and particle shaders: the layered shader of the shader-tree
** layers that apply to an item, sliced to write only the "sampleFalloff"
** packet (SceneFalloffShader) or only the "particleSample" packet
** (SceneParticleShader).  context is the scene's shader stack, layers an
** extra "shaderStack" of the item's own texture-layer filters (both may be
** null), nodal the nodal evaluator (may be null); argument goes to the
** shader's slice call; unused is not read.  The shader is stored in *shader
** even when no slice can be made (null when it cannot be built): the caller
** releases it on every path.  The slice (one reference), or null.  Nothing
** is raised.
*/
TALMOR_API XObject SceneFalloffShader(CineItem *item, EvalStack *layers, EvalStack *context,
                                      NodalEvaluator *nodal, uint32_t unused, void *argument,
                                      XObject *shader);
TALMOR_API XObject SceneParticleShader(CineItem *item, EvalStack *context, NodalEvaluator *nodal,
                                       uint32_t unused, void *argument, XObject *shader);

/*
** FalloffTextureItem: the first texture layer linked to the item in its
** scene's "shadeLoc" graph, or null; with a list, every linked layer is
** appended to it in link order first (nothing for none).
*/
TALMOR_API CineItem *FalloffTextureItem(CineItem *item, Ord *list);

/*
** SVSampleFalloffPacket: the address of the "sampleFalloff" packet (one
** float) in a typed sample vector; SVAnimDeformPacket: of the 16-byte
** "animDeform" packet.  The vector's type must hold the packet and the
** particle unit must be started; nothing is checked.
*/
TALMOR_API void *SVSampleFalloffPacket(GV *vector);
TALMOR_API void *SVAnimDeformPacket(GV *vector);

/*
** Type queries.  ReplicatorItemType: the type code of replicators, 0
** before the unit starts.  ParticleItemTypes: the type list of every item
** type offering the particle-item interface.  ReplicatorTestParticle
** (type) / ItemTestParticle (item): non-zero for a type in that list.
*/
TALMOR_API int32_t ReplicatorItemType(void);
TALMOR_API CineTypeList *ParticleItemTypes(void);
TALMOR_API int32_t ReplicatorTestParticle(int32_t type);
TALMOR_API int32_t ItemTestParticle(CineItem *item);

/*
** Particle sources: the reverse links of a replicator in the "particle"
** graph; the first is the source in use.  ReplicatorParticle (item): that
** first one, or null.  ReplicatorSetParticle: an item of another scene
** changes nothing; otherwise every link goes (newest first) and, when the
** item is given and is a particle item, a link from it is added.
** ReplicatorAddParticle(Index): a link at the end (or at the index of the
** reverse list) from a particle item of the same scene.
** ReplicatorRemoveParticle: deletes that link under the same conditions.
** ReplicatorParticleCount / ReplicatorParticleByIndex (null out of range).
** ReplicatorSetFaceCam: puts a look-at particle modifier between the
** source and the replicator; nothing without a source or when no look-at
** item can be made.  Graph edits are undoable; all run on the main thread.
*/
TALMOR_API CineItem *ReplicatorParticle(CineItem *item);
TALMOR_API void ReplicatorSetParticle(CineItem *replicator, CineItem *item);
TALMOR_API void ReplicatorAddParticle(CineItem *replicator, CineItem *item);
TALMOR_API void ReplicatorAddParticleIndex(CineItem *replicator, CineItem *item, int32_t index);
TALMOR_API void ReplicatorRemoveParticle(CineItem *replicator, CineItem *item);
TALMOR_API int32_t ReplicatorParticleCount(CineItem *replicator);
TALMOR_API CineItem *ReplicatorParticleByIndex(CineItem *replicator, int32_t index);
TALMOR_API void ReplicatorSetFaceCam(CineItem *replicator, int32_t planar);

/*
** Replicators of an item.  ParticleReplicator: the target of the item's
** first forward link when its type carries "pkg.replicator" = "-", else
** null.  ParticleReplicatorWithType: the same target when it is of the
** type (or a sub-type).  ReplicatorFromSource (item, index): the index-th
** replicator using the item as a prototype, null out of range.
*/
TALMOR_API CineItem *ParticleReplicator(CineItem *item);
TALMOR_API CineItem *ParticleReplicatorWithType(CineItem *item, int32_t type);
TALMOR_API CineItem *ReplicatorFromSource(CineItem *item, int32_t index);

/*
** Prototype sources: the forward links of a replicator, in order.
** ReplicatorAddSource(Index) adds one at the end (or the index); the
** replicator itself or an item of another scene is refused, as by
** ReplicatorRemoveSource.  ReplicatorClearSource deletes every one, last
** first.  ReplicatorSourceCount / ReplicatorSourceByIndex (null past the
** end).  ReplicatorSourceOK (item, replicator or null): 1 when the item may
** be a prototype of the replicator: no replicator chain may close a cycle,
** and the type must pass ReplicatorSourceTypeOK: groups, replicators,
** types tagged "inst.channel", and types offering both the Tableau item
** query and the surface item interfaces.
*/
TALMOR_API void ReplicatorAddSource(CineItem *replicator, CineItem *source);
TALMOR_API void ReplicatorAddSourceIndex(CineItem *replicator, CineItem *source, int32_t index);
TALMOR_API void ReplicatorRemoveSource(CineItem *replicator, CineItem *source);
TALMOR_API void ReplicatorClearSource(CineItem *replicator);
TALMOR_API int32_t ReplicatorSourceCount(CineItem *replicator);
TALMOR_API CineItem *ReplicatorSourceByIndex(CineItem *replicator, int32_t index);
TALMOR_API int32_t ReplicatorSourceOK(CineItem *item, CineItem *replicator);
TALMOR_API int32_t ReplicatorSourceTypeOK(int32_t type);

/*
** Particle vertex features.  PVFAddStandardFeatures: the eleven standard
** 'prti' features ("pos" 3, "xfrm" 9, "id", "item", "age", "pathLength",
** "size", "dissolve", "lum", "rgb" 3, "vel" 3) added to a "tableau.vertex"
** description in that order; a failed add is raised.  PVFPackageCount:
** twice the number of features of category "particle".  PVFPackageByIndex:
** the name of package index (2k writable, 2k + 1 read-only, of feature k)
** written to out and returned; null out of range.  PVFPackageList: sets
** out's count to 0 and appends the item's packages of particle features in
** package order.
*/
TALMOR_API void PVFAddStandardFeatures(XObject vertex);
TALMOR_API int32_t PVFPackageCount(void);
TALMOR_API const char *PVFPackageByIndex(int32_t index, DString *out);
TALMOR_API void PVFPackageList(CineItem *item, Ord *out);

/*
** One sampled particle: its frame (axes as columns), position, velocity,
** age, path length, id in [0, 1), prototype selector in [0, 1), size,
** dissolve, luminance and colour, and the mask of the features the
** particle object gave itself (bit 0 "pos", 1 "xfrm", 2 "id", 3 "item",
** 4 "age", 5 "pathLength", 6 "size", 7 "dissolve", 8 "vel", 9 "lum",
** 10 "rgb"); the others hold the defaults (identity frame or the source
** rotation, colour, size and luminance 1, drawn id, id-derived item).
*/
typedef struct ParticleSampleRecord {
  Matrix frame;
  float position[3];
  float velocity[3];
  float age, pathLength, id, size, item, dissolve, luminance;
  float color[3];
  uint32_t mask;
} ParticleSampleRecord;

typedef void (*ParticleSampleFunc)(void *data, const ParticleSampleRecord *particle);
typedef void (*ParticlePrepareFunc)(void *data, XObject vertex);
typedef void (*ParticleBufferFunc)(void *data, float *particle);

/*
** ParticleObjectSample2 (particle object, vertex description, sample mode,
** seed, deform, up axis, source transform or null, prepare or null,
** callback, data): reads every particle of an object offering the Tableau
** surface interface into the caller's "tableau.vertex" layout: the
** object's "usePol", "seed", "upAxis" and "deform" attributes (those it
** has) are set first; prepare(data, shared description) sees the features
** the object offers; callback(data, buffer) runs once per particle.  Ids
** the object lacks are drawn from the seed in emission order; a lacking
** "item" derives from the id.  A source transform moves positions and
** turns frames.  An object without the surface interface raises
** 0x80000004; failures of the object pass to the caller's frame after the
** armed releases.
** ParticleObjectSample: the same into the standard layout, one
** ParticleSampleRecord per particle.
*/
TALMOR_API void ParticleObjectSample2(XObject object, XObject vertex, int32_t mode, int32_t seed,
                                      int32_t deform, int32_t upAxis, const Matrix4 *transform,
                                      ParticlePrepareFunc prepare, ParticleBufferFunc callback,
                                      void *data);
TALMOR_API void ParticleObjectSample(XObject object, int32_t mode, int32_t seed, int32_t deform,
                                     int32_t upAxis, const Matrix4 *transform,
                                     ParticleSampleFunc callback, void *data);

/*
** ParticleItemEvalObject (item, evaluation): the particle object of an item
** offering the particle-item interface, prepared and evaluated over a
** preparing evaluation of the context (one reference for the caller);
** null when the item has no such interface or either step fails.
** ParticleItemSample: that object sampled as by ParticleObjectSample with
** the scene's up axis and no source transform; an item yielding nothing
** delivers no particles.  Failures of the sampling pass to the caller.
*/
TALMOR_API XObject ParticleItemEvalObject(CineItem *item, CineEval *eval);
TALMOR_API void ParticleItemSample(CineItem *item, CineEval *eval, int32_t mode, int32_t seed,
                                   int32_t deform, ParticleSampleFunc callback, void *data);

/*
** MeshAsParticleObject (mesh, allow polygons, spacing or null): the mesh
** wrapped as a "mesh.particles" Tableau surface (one reference): one
** particle per vertex ("usePol" 0), polygon (1), isolated vertex (2) or
** quad of connected quad patches (3), with "pos", "xfrm", "id", "size",
** "dissolve" and, when the mesh has a "Color" map, "rgb".  Its Attributes
** "seed" (137), "usePol" (0; always 0 without allow polygons), "upAxis"
** (1), "deform" (1) and, with a spacing, "spacing".  The mesh must outlive
** the object.  Raises 0x80000003 for a null mesh, out of memory as it came.
*/
TALMOR_API XObject MeshAsParticleObject(Mesh *mesh, int32_t allowPolygons, const float *spacing);

/*
** What a replica callback learns besides its world position and matrix:
** the replica's key (unique unless particle ids repeat), particle id,
** dissolve, age, size, luminance and colour; the cache's variations, base
** scale, render multiplier and its radius (the particle spacing when the
** radius is 0), flag word and seed block; the orientation (the particle
** frame without random rotation and scale, in the enumeration's space);
** the replica's instance and cached source objects (may be null).
*/
typedef struct ReplicaInfo {
  float key, id, dissolve, age, size, luminance;
  float color[3];
  double rotationVariation[3], scaleVariation[3];
  double baseScale;
  float renderMultiplier, multiplierRadius;
  uint32_t flags;
  const uint32_t *seeds;
  Matrix orientation;
  XObject instance, source;
} ReplicaInfo;

/* Called per replica; every pointer is valid only during the call; the result is not used. */
typedef int32_t (*ReplicaCallback)(void *data, const Vector *position, const Matrix *world,
                                   const ReplicaInfo *info, CineItem *prototype);

/*
** Supplied by callers that instance replicas: the evaluation at the
** enumeration time and the one a shutter later (filled in, valid during
** the enumeration), the current replica's instance object, the shutter
** (set by the caller, 0 none) and whether the replicas have times of
** their own (filled in).
*/
typedef struct ReplicaEvalRecord {
  CineEval *eval;
  CineEval *shutterEval;
  XObject instance;
  double shutter;
  int32_t hasOwnTime;
} ReplicaEvalRecord;

/*
** ReplicatorEnumerateLocal (replicator, evaluation, display, parent
** transform, callback, data, record or null): every replica of the
** replicator's cache in that evaluation, placed by the parent transform;
** with display set the "dispDensity" thins them (0 or less: none), each
** replica kept or not by its key alone.  ReplicatorEnumerate: the same in
** the replicator's world space.  Failures pass to the caller's frame.
*/
TALMOR_API void ReplicatorEnumerateLocal(CineItem *replicator, CineEval *eval, int32_t display,
                                         const Matrix4 *parent, ReplicaCallback callback, void *data,
                                         ReplicaEvalRecord *record);
TALMOR_API void ReplicatorEnumerate(CineItem *replicator, CineEval *eval, int32_t display,
                                    ReplicaCallback callback, void *data, ReplicaEvalRecord *record);

/*
** ReplicatorHitTestByRay (replicator, evaluation, hit mode, hit flags,
** bounds only, ray origin, direction, out distance, out position): the
** prototype of the replica hit nearest along the ray, in the replicator's
** own space, or null.  Each replica's prototype is tested in the replica's
** space (its bounding box with bounds only); distances are compared in the
** ray's own units; of equal distances the replica enumerated first wins.
** The outputs may be null.  Main thread (mesh hit tests read the viewport
** buffers).
*/
TALMOR_API CineItem *ReplicatorHitTestByRay(CineItem *replicator, CineEval *eval, int32_t mode,
                                            int32_t flags, int32_t boundsOnly, const double origin[3],
                                            const double direction[3], double *distance,
                                            double position[3]);

/*
** SurfGenLocIType: the type code of surface-generator locators, 0 while
** none is defined.  SurfGenLocTestMask: 1 when candidate is one of the
** locator's sources in the "sgenSource" graph, else 0.
*/
TALMOR_API int32_t SurfGenLocIType(void);
TALMOR_API int32_t SurfGenLocTestMask(CineItem *item, CineItem *candidate);

/*
** SurfGenIType: the type code of surface generators, 0 while none is
** defined.  SurfGenSource: the item's first source in "sgenSource", or
** null.  SurfGenSetSource: nothing when source is the item itself;
** otherwise every source link of the item goes (newest first) and a
** source of the same scene is linked (no type check).  SurfGenTestSource:
** 1 when the type offers the "surfaceItem" interface, else 0.
*/
TALMOR_API int32_t SurfGenIType(void);
TALMOR_API CineItem *SurfGenSource(CineItem *item);
TALMOR_API void SurfGenSetSource(CineItem *item, CineItem *source);
TALMOR_API int32_t SurfGenTestSource(int32_t type);

/*
** Particle frames: the store of a running particle system (slots of
** feature words, a free list, a neighbour index).  PVFrameCreate: a frame
** whose feature list holds 'prti' "id" and "pos"; raises 0x80000002.
** PVFrameInitFeatures: completes the list (adds "vel" beside "force",
** "angVel" beside "torque", "xfrm" beside either) and sizes the buffers; call
** once, after the caller has merged its features into the list.  Raises.
** PVFrameToExport: a new "particle.frame" object on the frame (one
** reference; the frame must outlive it).  PVFrameDestroy: frees the frame
** (null does nothing).
*/
typedef struct PVFrame PVFrame;
TALMOR_API PVFrame *PVFrameCreate(void);
TALMOR_API void PVFrameInitFeatures(PVFrame *frame);
TALMOR_API XObject PVFrameToExport(PVFrame *frame);
TALMOR_API void PVFrameDestroy(PVFrame *frame);

/*
** PSysStartup: counted start of particles and replicators; the first call
** starts the mesh plug-in interfaces (IKxMeshStartup) and the render
** meshes (IMeshStartup), then defines the replicator type, the "particle"
** graph and the particle vertex features.  1; 0 when the first start
** failed (the units it started are stopped again, the count is 0).
** PSysShutdown: the call that brings the count to 0 frees the unit's own
** records and stops both units.  PSysStartCount: the count.
*/
TALMOR_API int32_t PSysStartup(void);
TALMOR_API void PSysShutdown(void);
TALMOR_API int32_t PSysStartCount(void);

TALMOR_END_DECLS

#endif
