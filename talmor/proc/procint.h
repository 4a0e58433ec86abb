/*
** Private records of the procedural-texture unit.
**
** The unit's state is one record, written by ProcStartup and ProcShutdown on
** the scene thread and only read afterwards.  The evaluators of the pattern
** types ("sfilt.grid", "sfilt.dots", ...) share one block layout head
** (PatternChannels) and the routines below; every block is written only by
** its Create and read by any number of render workers at once, so
** Evaluate takes no lock and allocates nothing: a per-sample re-read goes
** into a copy of the block on the caller's stack.
**
** The sample-channel service is the shade unit's (Shade_Channels and its
** helpers in shade/shadeint.h): the unit fetches nothing of its own.  An
** evaluator keeps a reference to its layer's "textureLayer" view, whose
** channel map the shader tree fills when it links the layer's channels;
** the per-sample reads go through that map.
*/
#ifndef TALMOR_PROCINT_H
#define TALMOR_PROCINT_H

#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/color.h>
#include <brevik/mt.h>
#include <brevik/umath.h>
#include <brevik/xtra.h>

#include "talmor/proc.h"
#include "talmor/shade.h"
#include "talmor/svpacket.h"

#include "../shade/shadeint.h"

#define PROC_UNIT "proc"

/* The unit's vector types. */
enum { PROC_VT_PATTERN, PROC_VT_CAPSULE, PROC_VT_PROCESS, PROC_VT_VERTEX, PROC_VT_OCCLUSION,
       PROC_VT_GRADIENT, PROC_VT_COUNT };

/* The fifteen layer types, in registration order. */
#define PROC_TYPE_COUNT 15

typedef struct OcclusionThreadCache OcclusionThreadCache;

typedef struct ProcUnit {
  int32_t starts;
  XObject vtypes[PROC_VT_COUNT];      /* one reference each, null until built */
  const GUID *evalIID, *vmapIID, *vtypeIID;
  Xtra *sceneData;                    /* per-scene word of the vertex-map layers */
  int32_t dbListening;
  MTSlot occlusionSlot;               /* one OcclusionThreadCache per thread */
} ProcUnit;

extern ProcUnit gProc;

/* ---- The pattern head ------------------------------------------------------------------------ */

/* The two-colour channels every pattern block begins with (channels 7 to
** 18): bias clamped to [0.0001, 0.9999], gain as read, gain complement
** 1 - clamp(gain). */
typedef struct PatternChannels {
  float value1, value2;
  float color1[3], color2[3];
  float alpha1, alpha2;
  float bias, gain, gainComp;
} PatternChannels;

/* The channel of index c read through attrs, whose first own attribute is first. */
#define PROC_ATTR(first, c) ((first) + (c) - TLAYER_CHAN_FIRST)

/* Reads the head from the creation attributes.  Raises what the reads raise. */
void Proc_ReadPattern(PatternChannels *p, CineModAttrs *attrs, int32_t first);
/* Re-reads the head per sample through the map (the held values as
** defaults) and derives bias and gain complement again. */
void Proc_RereadPattern(PatternChannels *p, XObject nodal, int32_t *map);
/* Bias clamp and gain complement from the channel values held. */
void Proc_DerivePattern(PatternChannels *p);

/* One float and one integer channel per sample (the held value the default). */
float Proc_ChannelFloat(XObject nodal, int32_t *map, int32_t channel, float held);
int32_t Proc_ChannelInt(XObject nodal, int32_t *map, int32_t channel, int32_t held);

/* An octave ratio clamped to [0.1, 10] (compared in double). */
float Proc_ClampRatio(float r);

/* Schlick's bias and gain of x (double precision); b and g are the bias and
** the gain complement, 0.5 leaving x as it is. */
double SchlickBias(double x, double b);
double SchlickGain(double x, double g);
/* Coverage shaping: a coverage that is not finite becomes 0.5, then 0 and
** below give 0, 1 and above 1, and what lies between passes bias and gain. */
float Proc_Shape(float c, const PatternChannels *p);
/* The two-colour output: kind 0, A the "2" set, B the "1" set, t the coverage. */
void Proc_TwoColor(SVPktTxtrOutput *out, const PatternChannels *p, float t);

/* The plane coordinates of position for the projection axis. */
void Proc_PlaneCoords(const float *position, int32_t axis, float *u, float *v);

/* The nearest point of the hexagonal lattice (unit spacing along u, rows
** sqrt(3)/2 apart): its offsets, a along v in units of sqrt(3)/3 and b
** along u, both made positive, and the cell key. */
void Proc_HexCell(float u, float v, float *a, float *b, float key[3]);

/* A varied tone of a lattice cell (CellVariation). */
typedef struct ProcTone {
  double value;
  double color[3];
  double alpha;
} ProcTone;
typedef struct ProcVariation {
  float variation, varyHue, varySat, varyAlpha;
} ProcVariation;
/* 1 when any of the four amounts is above 0. */
int32_t Proc_Varies(const ProcVariation *v);
/* The 32-bit seed of the cell of key (three floats). */
int32_t CellHash(const float *key);
/* The tone (value, colour in HSV with the hue in radians, alpha) varied by
** four draws from seed. */
void CellVariation(int32_t seed, const ProcVariation *v, float value, const double *hsv,
                   float alpha, ProcTone *out);

/* ---- Evaluator objects -------------------------------------------------------------------------- */

/* The "textureLayer" view's channel map, or null. */
int32_t *Proc_Map(XObject view);
/*
** Every pattern evaluator's block begins with a PatternBlock: the head,
** the block's size, the layer's texture index and its view (referenced).
** Proc_CreatePattern: Create of a pattern type: inside a frame of its own
** a zero-filled block of size (released on failure) with the head and the
** texture index read, fill(block, attrs, first) for the type's own
** channels, the view held, and the object of that type over it; null with
** the failure passed to the caller's frame.  Proc_PatternRef: the object
** types' reference callback (the last release frees the block).
** Proc_PatternOpaque: Opaque of the pattern types.
*/
typedef struct PatternBlock {
  PatternChannels head;
  uint32_t size;
  int64_t textureIndex;
  XObject view;
} PatternBlock;
typedef void (*ProcFillFunc)(void *block, CineModAttrs *attrs, int32_t first);
XObject Proc_CreatePattern(const char *object, size_t size, XObject view, CineModAttrs *attrs,
                           int32_t first, ProcFillFunc fill);
void Proc_PatternRef(void *data, int32_t first);
int32_t Proc_PatternOpaque(XObject self);
/* GetVType of the pattern types: the pattern vector type with a new
** reference; 0 or the latched failure. */
KxResult Proc_PatternGetVType(XObject self, XObject *out);
/* One of the unit's vector types (PROC_VT_...) with a new reference. */
KxResult Proc_VTypeOut(int32_t which, XObject *out);
/* NodeFreeTest of a pattern type: the head unlinked, then its count own channels. */
int32_t Proc_NodeFree(int32_t *map, int32_t ownCount);
/* The four variation amounts from channel on, at creation and per sample. */
void Proc_ReadVariation(ProcVariation *v, CineModAttrs *attrs, int32_t first, int32_t channel);
void Proc_RereadVariation(ProcVariation *v, XObject nodal, int32_t *map, int32_t channel);
/* A float colour in HSV (hue in radians). */
void Proc_ToHSV(const float *rgb, double *hsv);
/* The method tables and callback tables of the types (each type's file). */
extern TextureEvalMethods gProcDotsMethods, gProcGridMethods, gProcCheckerMethods, gProcNoiseMethods,
    gProcCellularMethods, gProcWoodMethods, gProcWeaveMethods, gProcRipplesMethods,
    gProcGradientMethods;
extern const TextureLayerTypeFuncs gProcDotsFuncs, gProcGridFuncs, gProcCheckerFuncs, gProcNoiseFuncs,
    gProcCellularFuncs, gProcWoodFuncs, gProcWeaveFuncs, gProcRipplesFuncs, gProcGradientFuncs;
/* The "sfilt.gradient" objects' reference callback (the last release frees
** the evaluator's gradients, effect, vector type, text and block). */
void Proc_GradientRef(void *data, int32_t first);
/* The gradient stack of a channel's creation attribute (borrowed), or null. */
typedef struct GradStack GradStack;
GradStack *Proc_GradientStack(CineModAttrs *attrs, int32_t first, int32_t channel);
/* x moved by the texture locator's random offset: (luminance of its colour
** - 0.5) x amount x 0.1, formed in double; x itself without a locator. */
float Proc_LocatorShift(GV *vector, float x);
/* GetVType of an object that owns its vector type: it with a new reference
** to *out; 0, 0x80000003 without one, or the latched failure. */
KxResult Proc_OwnVTypeOut(XObject vectorType, XObject *out);
/* The direct result of the gradients at x (a null gradient gives 0). */
void Proc_GradientResult(SVPktTxtrOutput *out, float x, const GradStack *value, const GradStack *red,
                         const GradStack *green, const GradStack *blue, const GradStack *alpha);

/* The capsule, process and vertex-map types: callback and method tables
** and their objects' reference callbacks (the last release frees the block
** and what it holds). */
extern const TextureLayerTypeFuncs gProcCapsuleFuncs, gProcProcessFuncs, gProcVMapFuncs;
extern TextureEvalMethods gProcCapsuleMethods, gProcProcessMethods, gProcVMapMethods;
extern TextureVMapMethods gProcVMapFeatureMethods;
void Proc_CapsuleRef(void *data, int32_t first);
void Proc_ProcessRef(void *data, int32_t first);
void Proc_VMapRef(void *data, int32_t first);
/* The variation and tension types (one method table for both) and their
** objects' reference callback. */
extern const TextureLayerTypeFuncs gProcVariationFuncs, gProcTensionFuncs, gProcOcclusionFuncs;
extern TextureEvalMethods gProcVariationMethods;
extern TextureVMapMethods gProcVariationVMapMethods;
void Proc_VariationRef(void *data, int32_t first);
/* ---- Occlusion ----------------------------------------------------------------------------------- */

typedef struct Bucket Bucket;

/*
** The "sfilt.occlusion" block: the head, the bounded float parameters
** (dist at least 1e-7, spread in [0, pi], minAngle in [0, pi/2], maxAngle
** in [minAngle, pi/2], cutoff in [0, pi/2]), the cache element and the
** sample cloud (one reference each), type, rays, sameSurf, whether the
** layer's effect never traces, useCache, the texture index and the view
** (referenced).  Written by Create only.
*/
typedef struct OcclusionData {
  PatternChannels head;
  float dist, spread, minAngle, maxAngle, varAmp, varScl, cutoff, spot;
  XObject element, cloud;
  int32_t type, rays, sameSurf, skipEffect, useCache;
  int64_t textureIndex;
  XObject view;
} OcclusionData;

/* One measurement, on the stack of Evaluate; the cloud hands it to the
** element's interpolate and gather methods. */
typedef struct OcclusionQuery {
  const OcclusionData *params;
  Bucket *bucket;
  SVPktSurfNormal *normalPacket;
  SVPktPosition *positionPacket;
  SVPktRay *rayPacket;
  float origin[3], direction[3];
  float cavityScale, spread, importance;
  float created;       /* cache elements made for this measurement */
  float sum, spotSquared, weight; /* the smoothing gather */
} OcclusionQuery;

/* Exported for the tests. */
TALMOR_BEGIN_DECLS
/* 1 for an effect text the layer never traces for ("stencil", "RGBA",
** "displacement", "vectorDisplacement", or containing "fur" or "surface"). */
TALMOR_API int32_t Proc_OcclusionSkips(const char *effect);
/* A "sfilt.occlusion" object over a copy of init bounded (its element,
** cloud and view fields ignored), with its element and cloud made and the
** view held.  Raises into the caller's frame; null when none takes it. */
TALMOR_API XObject Proc_OcclusionMake(const OcclusionData *init, XObject view);
/* Origin (pulled back from the hit along the ray by the position's bias),
** cone axis by type (normal, up axis, down-slope, mirror, or the inverted
** normal with cavityScale dist x 0.333 for the cavity types) and spread
** (at least 0.0174). */
void OcclusionRayFrame(const OcclusionData *params, Bucket *bucket, const SVPktPosition *position,
                       const SVPktSurfNormal *normal, const SVPktRay *ray, float origin[3], float direction[3],
                       float *spread, float *cavityScale);
/* The occlusion of the query before shaping: 1 - mean free distance / d for
** the directional and thickness types, the cavity measures for the others. */
float OcclusionTrace(const OcclusionData *params, OcclusionQuery *query);
/* Adds an element at p of that value to the query's smoothing sums, weight
** 1 - |p - origin| / spot inside spot. */
TALMOR_API void OcclusionGather(OcclusionQuery *query, const float p[3], float value);
TALMOR_END_DECLS
void Proc_OcclusionRef(void *data, int32_t first);
extern TextureEvalMethods gProcOcclusionMethods;
/* The occlusion cache element's "cloudelement" methods. */
extern XCOMMethod gProcOcclusionEltMethods[9];
/* The size of one thread's occlusion cache record. */
size_t Proc_OcclusionCacheSize(void);
/* The vertex-map layers' scene listeners (scene thread).
** Proc_VMapSceneListener: the "cinema-db" listener: a created scene gets a
** "vmaps" listener, a destroyed one loses it; other events are ignored and
** failures are kept inside.  Proc_VMapSceneOpened attaches the scene's
** "vmaps" listener (once; raises what the per-scene slot raises);
** Proc_VMapSceneClosed detaches it. */
void Proc_VMapSceneListener(void *key, void *clientData, uint32_t event, uint64_t data);
void Proc_VMapSceneOpened(Cinema *scene);
void Proc_VMapSceneClosed(Cinema *scene);

/* PModelEquivalenceSourceStack: the source stack an equivalence was made from (equiv.cpp). */
MeshStack *PModelEquivalenceSourceStack(PModelEquivalence *eq);

/* The procedural-modelling unit's per-item slot (4 bytes: the item's supported selection kinds),
** null while the unit is stopped; PModelSelKindsStop frees the map of kinds callbacks. */
Xtra *PModelItemSlot(void);
void PModelSelKindsStop(void);

/* The stack's kind field as it stands (NULL before a reading; PModelSelStackType answers NULL
** for a stack that is not valid). */
uint32_t PModelSelStackRawType(PModelSelStack *stack);

/* Counts up (1) or down (-1) the calling thread's need to run layers' element tests itself: a
** mesh-operation filter's evaluation holds the mesh meta-data lock, which the tests may take. */
void PModelSelTestsInline(int32_t delta);

/* Start-up steps of the unit's objects, each defining its types once (raises what the object
** model raises): "pmodel.selstate" and, once per object model, the translator presenting
** "selectionoperation2" on objects of the earlier interface (pmodelsel.cpp); "pmodel.blend"
** (equiv.cpp). */
void PModelSelDefineObjects(void);
void PModelSelAddTranslator(void);
void PModelBlendDefine(void);

#endif
