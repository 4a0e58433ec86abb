/*
** Ray tracing: the ray stack of a bucket and ray evaluation (unit raytrace).
**
** Not yet complete: no ray is traced yet.
*/
#ifndef TALMOR_RAYTRACE_H
#define TALMOR_RAYTRACE_H

#include "talmor/export.h"
#include "talmor/rndjob.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

/* Ray flags of "sample.ray" (rayFlags) that callers here set. */
#define RAYf_SURFACES  0x1u
#define RAYf_TWOSIDED  0x8u
#define RAYf_BACKFACES 0x10u
#define RAYf_CLIP      0x80u
#define RAYf_OPACITY   0x400u
#define RAYf_EXACT     0x800000u
#define RAYf_NOCONTINUE 0x1000000u
#define RAYf_NOSHORTCUT 0x10000000u
#define RAYf_VOLUMES     0x2u
#define RAYf_ENVIRONMENT 0x4u
#define RAYf_PARENTSURF  0x20u
#define RAYf_NOTPARENTSURF 0x40u
#define RAYf_SHADE       0x800u
#define RAYf_DETAIL      0x1f00u /* any of these bits: the full hit detail */
#define RAYf_CAMERA      0x10000u
#define RAYf_SHADOW      0x20000u
#define RAYf_REFLECTION  0x40000u
#define RAYf_REFRACTION  0x80000u
#define RAYf_INDIRECT    0x100000u
#define RAYf_SUBSURFACE  0x400000u
#define RAYf_OCCLUSION   0x2000000u

TALMOR_BEGIN_DECLS

/*
** RayPush: the sample vector of the bucket's next ray level, its
** "sample.ray" packet initialised from the parent level (level 0: the
** camera ray's defaults and cleared nesting counters), nearDistance 0 and
** farDistance 1e16, its output-mask list emptied; above level 0 every
** nodal evaluator's state is pushed.  Null, changing nothing, for a null
** bucket, one without sample vectors, or at depth 126 (the ray is then not
** shot).  Raises out of memory
** only when a mask list first gets room for 8 entries.  Every level pushed
** is given back with RayPop.
** RayPop: gives the current level back, popping the nodal evaluators'
** states; nothing at depth 0 or below.
** A raise inside shading skips the pops: whoever starts a camera sample
** sets rayDepth to -1 (and restores nodalDepth) first.
** RayEvaluate: traces the level's ray ("sample.ray" of the vector) and
** fills the hit into the vector; the hit distance, or -1 when nothing was
** hit.  Not yet complete: answers -1.
*/
TALMOR_API GV *RayPush(Bucket *bucket);
TALMOR_API void RayPop(Bucket *bucket);
TALMOR_API float RayEvaluate(Bucket *bucket, GV *vector);

/*
** PixelToRay (bucket, x, y, ray, depthOfField): fills ray's origin and
** normalised direction with the camera ray through the image position
** (x + 0.5 + subPixelX, y + 0.5 + subPixelY) of the bucket's camera
** (cameraMatrix, cameraPos, focalLength, lensRadius, distortion at its
** time) and settings: bake modes (renderMode 5 and more: straight down onto
** the bake rectangle), film roll, the cylindrical (projection 2, 3) and
** spherical (4, 5) panoramas, and the planar projections (1 orthographic,
** else perspective) with distortion, a thin-lens sample when depthOfField
** is non-zero (disk, or a polygon of irisBlades blades) and the stereo eye
** offset.  Planar rays leave their lens point in lensOffset and
** lensOffsetWorld.  No other field of ray changes; no failure.
** PixelToDirectionPersp (bucket, x, y, direction, depthOfField): the
** normalised perspective view direction through the position, with
** distortion about the image centre, the lens sample and the stereo shift;
** clears the bucket's lens fields.
** RayBatchCreate: a new, empty ray batch; raises 0x80000002 without
** memory.  RayBatchDestroy: frees it; null does nothing.
** Not yet complete: a batch holds no rays yet.
*/
typedef struct RayBatch RayBatch;
/* The bytes of one per-ray scratch slot of a bucket depth (not yet
   complete: the ray tracer sets its slot layout). */
#define RAY_SLOT_BYTES 64
TALMOR_API void PixelToRay(Bucket *bucket, float x, float y, SVPktRay *ray, int32_t depthOfField);
TALMOR_API void PixelToDirectionPersp(Bucket *bucket, float x, float y, float direction[3],
                                      int32_t depthOfField);
TALMOR_API RayBatch *RayBatchCreate(void);
TALMOR_API void RayBatchDestroy(RayBatch *batch);

/*
** RayStartup, VolumeStartup: counted starts of the ray tracer and of the
** volume renderer; 1.  RayShutdown, VolumeShutdown: the matching stops.
** Not yet complete: neither unit registers anything yet, so all four only
** count.
*/
TALMOR_API int32_t RayStartup(void);
TALMOR_API void RayShutdown(void);
TALMOR_API int32_t VolumeStartup(void);
TALMOR_API void VolumeShutdown(void);

TALMOR_END_DECLS

#endif
