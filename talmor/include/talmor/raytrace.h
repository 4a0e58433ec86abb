/*
** Ray tracing: the ray stack of a bucket and ray evaluation (unit raytrace).
**
** Not yet complete: no bucket has a ray stack yet, so no level can be
** pushed and no ray is traced; the ray tracer completes these functions in
** place.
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

TALMOR_BEGIN_DECLS

/*
** RayPush: the sample vector of the bucket's next ray level, initialised
** from its parent; null for a null bucket or a full stack (the ray is then
** not shot).  Every level pushed is given back with RayPop.
** RayPop: gives the current level back; nothing at the base level.
** RayEvaluate: traces the level's ray ("sample.ray" of the vector) and
** fills the hit into the vector; the hit distance, or -1 when nothing was
** hit.
** Not yet complete: RayPush answers null, RayPop does nothing and
** RayEvaluate answers -1.
*/
TALMOR_API GV *RayPush(Bucket *bucket);
TALMOR_API void RayPop(Bucket *bucket);
TALMOR_API float RayEvaluate(Bucket *bucket, GV *vector);

/*
** PixelToRay (bucket, x, y, ray, depthOfField): fills ray's origin and
** normalised direction with the camera ray through the image position
** (x + 0.5 + subPixelX, y + 0.5 + subPixelY) of the bucket's camera
** (cameraMatrix, cameraPos, focalLength at its time) and settings (film,
** projection 1 orthographic, else perspective).  No other field of ray
** changes; no failure.  Not yet complete: no lens sample (depthOfField is
** ignored), distortion, film roll, stereo, panoramas or bake modes.
** RayBatchCreate: a new, empty ray batch; raises 0x80000002 without
** memory.  RayBatchDestroy: frees it; null does nothing.
** Not yet complete: a batch holds no rays yet.
*/
typedef struct RayBatch RayBatch;
/* The bytes of one per-ray scratch slot of a bucket depth (not yet
   complete: the ray tracer sets its slot layout). */
#define RAY_SLOT_BYTES 64
TALMOR_API void PixelToRay(Bucket *bucket, float x, float y, SVPktRay *ray, int32_t depthOfField);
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
