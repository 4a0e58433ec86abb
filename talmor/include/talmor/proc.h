/*
** The unit proc: the procedural texture layer types and their evaluators
** (ProcStartup), and procedural modelling support: element equivalences
** between two meshes and the blend meshes made from them.
**
** Not yet complete: elements are paired by index (the k-th live point of
** the source with the k-th live point of the target, polygons alike); the
** procedural stacks, element groups and the full equivalence search come
** with the procedural-modelling parts of the library.
*/
#ifndef TALMOR_PROC_H
#define TALMOR_PROC_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/mesh.h"

typedef struct PModelEquivalence PModelEquivalence;

TALMOR_BEGIN_DECLS

/*
** PModelEquivalenceCreate: the equivalence of the two meshes' elements;
** null when either mesh is null or nothing pairs.  Raises 0x80000002.
** PModelEquivalenceDestroy: frees it (null does nothing).
** PModelEquivalenceSource / Target: the meshes it pairs.
** PModelEquivalenceCount: the pairs of a kind (0 points, 1 polygons);
** PModelEquivalencePair: the pair at that position, 0 past the end.
*/
TALMOR_API PModelEquivalence *PModelEquivalenceCreate(Mesh *source, Mesh *target);
TALMOR_API void PModelEquivalenceDestroy(PModelEquivalence *eq);
TALMOR_API Mesh *PModelEquivalenceSource(PModelEquivalence *eq);
TALMOR_API Mesh *PModelEquivalenceTarget(PModelEquivalence *eq);
TALMOR_API uint32_t PModelEquivalenceCount(PModelEquivalence *eq, int32_t kind);
TALMOR_API int32_t PModelEquivalencePair(PModelEquivalence *eq, int32_t kind, uint32_t index,
                                         void **first, void **second);
/*
** PModelCreateBlendMeshFromEquivalence: a new base mesh, a copy of the
** source whose paired points lie at source + factor * (target - source);
** null for a null equivalence or when it cannot be made (absorbed).
*/
TALMOR_API Mesh *PModelCreateBlendMeshFromEquivalence(PModelEquivalence *eq, double factor);
/* The element paired with a point or polygon of either mesh; null when none. */
TALMOR_API Vertex *PModelEquivalentVrt(PModelEquivalence *eq, Vertex *point);
TALMOR_API Polygon *PModelEquivalentPol(PModelEquivalence *eq, Polygon *polygon);

/*
** PModelCreateBlendMesh: a temporary mesh, the source stack's evaluated
** mesh blended toward the target stack's at the weight.  Not yet complete:
** the procedural stacks are not built yet (null), completed with them.
*/
TALMOR_API Mesh *PModelCreateBlendMesh(void *source, void *target, double weight);

/*
** ProcStartup: the counted start of the procedural texture layers.  The
** first call defines the evaluator object types ("sfilt.capsule" ...
** "sfilt.gradient" and "occlusion.elt") and the fifteen layer types under
** "textureLayer" in the category "procedural" ("capsule", "process",
** "vmapTexture", "variationTexture", "tensionTexture", "grid", "dots",
** "checker", "noise", "cellular", "wood", "weave", "ripples", "occlusion",
** "gradient"), each with its flags, vector type, callback table, channels
** and tag.  1, also on every later call; a failure raises to the caller's
** frame, the count going back to 0 with the unit's state (vector types,
** listener, slot) released; what was defined stays, and the next start
** defines only what it does not find.  Scene thread, after ShadeStartup's
** own definitions (ShadeStartup calls it).
** ProcShutdown: the call that brings the count to 0 releases the unit's
** state; a call at 0 does nothing.
*/
TALMOR_API int32_t ProcStartup(void);
TALMOR_API void ProcShutdown(void);

/*
** Strips of a "gradient" layer's gradients for user interfaces that draw
** them without rendering.  object is the layer's evaluator ("sfilt.gradient");
** any other object, or a null output, answers 0x80000003 and writes
** nothing.  Arm nothing.
** Gradient_GetTypeName: the layer's input-parameter text to *out (may be
** null or empty; it lives as long as the object).  0.
** Gradient_AGLRenderColor: n samples of red, green, blue and alpha, four
** floats each, into strip (4 n floats; may be null when n is 0), sample i
** at *start + i / n * *range, the span of the gradients' keys; no span (no
** key or a single one) gives range 0 and start 0; a gradient the layer
** lacks reads 0.  n of 0 or below writes only range and start.  0.
** Gradient_AGLRenderValue: likewise with the value three times, then the
** alpha, over the value and alpha gradients' keys.  0.
*/
TALMOR_API KxResult Gradient_GetTypeName(XObject object, const char **out);
TALMOR_API KxResult Gradient_AGLRenderColor(XObject object, int32_t n, float *strip, float *range,
                                            float *start);
TALMOR_API KxResult Gradient_AGLRenderValue(XObject object, int32_t n, float *strip, float *range,
                                            float *start);

/*
** ExternalRenderStartup: counts a start; the first one registers the
** interface class "externalrender" ({4D764AD2-E3B8-4689-93E0-613107E044B8},
** its own class) under which render servers register.  1, also on every
** later call; a failure raises to the caller's frame with the count back
** at 0.  ExternalRenderShutdown: counts down (never below 0); releases
** nothing, the registration lasting as long as the identifier registry.
*/
TALMOR_API int32_t ExternalRenderStartup(void);
TALMOR_API void ExternalRenderShutdown(void);

TALMOR_END_DECLS

#endif
