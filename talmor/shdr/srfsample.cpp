/*
** Shading of ray samples: a surface hit end to end (geometric state, clip
** caps, bake rays, the shading paths, fog, volumes, the brightness clamp
** and the auxiliary render outputs), and the opacity of a hit alone.
** Works on the sample's packets and the worker's bucket; no allocation, no
** lock, no checkpoint frame.
*/
#include <math.h>
#include <string.h>

#include <brevik/color.h>
#include <brevik/db.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"
#include "../rndr/geocache_private.h"
#include "shdrint.h"

/* Ray flags read and written here. */
#define RAY_VOLUMES     0x2u
// Added in Unshaded to the continuation of an indirect ray when the settings' passThroughIndirect
// is on; other continuations inherit the incoming ray's flags unchanged.
#define RAY_PASS        0x4u
#define RAY_BAKE        0x10000u   /* no brightness clamp */
#define RAY_REFLECTION  0x40000u
#define RAY_INDIRECT    0x100000u
#define RAY_NO_BAKE_FOOTPRINT 0x200000u
// Contains RAY_BAKE, so a shading reached with these flags skips the brightness clamp in
// FogVolumesClamp.
#define RAY_BAKE_FLAGS  0x10101u
// Contains RAY_VOLUMES, so code that tests that bit also takes volumes into account for these
// probe rays.
#define RAY_PROBE_FLAGS 0x2000483u /* opacity continuations and occlusion rays */

/* The need flags of the render settings. */
#define NEED_COLOR    RENDERf_NEED_SHADE
#define NEED_MATERIAL RENDERf_NEED_SURFACE
// When alpha is needed without colour or material, SurfaceSampleShade can take the cheaper
// OpacityOnly path, unless the surface's alpha comes from its shading.
#define NEED_ALPHA    RENDERf_NEED_ALPHA

// The weights sum to 1, so a grey (g, g, g) has luminance g. The desaturation of indirect light
// and the brightness clamp both rely on this: blending towards the grey of equal luminance, or
// scaling by m / l, gives the luminance they expect.
static float Luma(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
static float DotF(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static void Copy3F(float out[3], const float a[3]) { out[0] = a[0], out[1] = a[1], out[2] = a[2]; }
static void Zero3F(float out[3]) { out[0] = out[1] = out[2] = 0.0f; }
// A NaN fails both comparisons and passes through unchanged.
static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static float Max(float a, float b) { return a > b ? a : b; }
/* v normalised in single precision, its former length returned; a zero v stays zero. */
static float MagDir(float v[3]) {
  const float l2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  // Written as a negated test so that a NaN length is caught as well as zero. A vector so short
  // that its squares underflow also returns 0 and keeps its components.
  if (!(l2 > 0.0f))
    return 0.0f;
  const float l = sqrtf(l2), r = 1.0f / l;
  v[0] *= r, v[1] *= r, v[2] *= r;
  return l;
}
// An exact comparison: 0.999 in one channel still counts as transparent, and OpacityOnly then
// traces on behind the hit.
static int32_t Opaque(const float o[3]) { return o[0] == 1.0f && o[1] == 1.0f && o[2] == 1.0f; }
// Reinterprets the stored word as a float. The copy through memcpy avoids the aliasing violation a
// pointer cast would make.
static float FloatBits(uint32_t w) {
  float f;
  memcpy(&f, &w, sizeof f);
  return f;
}

static void Evaluate(XObject slice, GV *sample) { TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample); }

/* The test seam (see shdr.h): hooks standing in for the shading and the opacity slices. */
static ShadeTestHooks gHooks;

/* ShadeSetTestHooks: see shdr.h. */
void ShadeSetTestHooks(const ShadeTestHooks *hooks) {
  // The struct is copied, so the caller's own may go away afterwards; a null argument clears the
  // hooks and brings back the normal shading and opacity code.
  if (hooks)
    gHooks = *hooks;
  else
    memset(&gHooks, 0, sizeof gHooks);
}

/* The output-mask list of the current depth, emptied before a slice runs (a list with
   no storage, nearly every one, is empty already). */
static void EmptyMasks(Bucket *b) {
  // The depth is checked against the array bounds first, since rayDepth indexes outputMasks
  // directly.
  if (b->rayDepth >= 0 && b->rayDepth < BUCKET_DEPTHS && b->outputMasks[b->rayDepth].capacity > 0)
    BucketFreeOutputMasks(&b->outputMasks[b->rayDepth]);
}

/* The surface's alpha kind: 1 constant alpha, 2 shaded for alpha. */
static int32_t AlphaKind(const GeoSurface *s) { return (s->shadeBits & GEOsh_MODE1) >> GEOsh_MODE1_SHIFT; }
// The word holds the bits of a float. Outputs reads it after checking that AlphaKind is 1.
static float ConstantAlpha(const GeoSurface *s) { return FloatBits(s->sfLast); }
/* The colour saturation indirect rays see: the saturation of the light the surface sends
   out ("surfFlags" indirectSatOut; indirectSat, the one before it, is that of the indirect
   light the surface receives, which the gather applies). */
static float Saturation(const GeoSurface *s) { return FloatBits(s->sfValues[4]); }

/*
** TangentUVDeltas: the two filter widths spot / (length x sine of the
** tangent to the ray), 0 for a zero length or a tangent along the ray.
*/
static void TangentUVDeltas(const float tu[3], const float tv[3], float lu, float lv, const float d[3],
                            float spot, float *outU, float *outV) {
  /* A length that is not positive gives 0 (without the call: a particle sample of a surface
     hit has no tangents). */
  *outU = lu <= 0.0f ? 0.0f : ShadeFilterWidth(spot, lu, tu, d);
  *outV = lv <= 0.0f ? 0.0f : ShadeFilterWidth(spot, lv, tv, d);
}

/* The filter widths of every texture-coordinate slot of the surface, from the sample's own tangents. */
static __attribute__((noinline)) void EachSlotWidths(const GeoSurface *s, SVPktPosition *pos, const float d[3]) {
  // Each entry of uvGradient is the index k of a tangent pair: k is the u tangent and k + 1 the v
  // tangent, with lengths and widths stored at the same two indices. A negative entry means that
  // the pair has no slot and is skipped.
  for (int32_t i = 0; i < s->nDerivPairs; i++) {
    const int32_t k = s->uvGradient[i];
    if (k < 0)
      continue;
    TangentUVDeltas(&pos->uvDeriv[k].x, &pos->uvDeriv[k + 1].x, pos->uvDerivLen[k], pos->uvDerivLen[k + 1], d,
                    pos->spot, &pos->uvDelta[k], &pos->uvDelta[k + 1]);
  }
}

/* The slot widths where the sample has tangents and the surface slots (a test in line). */
static inline void SlotWidths(const GeoSurface *s, SVPktPosition *pos, const float d[3]) {
  if (pos->uvDeriv && pos->uvDerivLen && pos->uvDelta && s->uvGradient)
    EachSlotWidths(s, pos, d);
}

/* Whether the six tangent components are each +0 or -0: a sample without strand data. */
static inline int32_t ZeroTangents(const SVPktParticle *pt) {
  // ORs the six bit patterns together and masks off the sign bit, so one test covers all
  // components. Any other value, even a denormal or a NaN, leaves a bit set and goes to the full
  // computation.
  uint32_t bits = 0;
  for (int k = 0; k < 3; k++) {
    uint32_t u, v;
    memcpy(&u, &pt->implicitDpdu[k], sizeof u);
    memcpy(&v, &pt->implicitDpdv[k], sizeof v);
    bits |= u | v;
  }
  return (bits & 0x7fffffffu) == 0;
}

/* The particle sample's filter widths from its tangents normalised (their lengths kept). */
static __attribute__((noinline)) void TangentWidths(SVPktParticle *pt, const float d[3], float spot) {
  // Normalises copies, because the packet's own tangents must keep their lengths for later
  // readers.
  float u[3] = {pt->implicitDpdu[0], pt->implicitDpdu[1], pt->implicitDpdu[2]};
  float v[3] = {pt->implicitDpdv[0], pt->implicitDpdv[1], pt->implicitDpdv[2]};
  const float lu = MagDir(u), lv = MagDir(v);
  TangentUVDeltas(u, v, lu, lv, d, spot, &pt->implicitDeltaU, &pt->implicitDeltaV);
}

/* The particle sample's filter widths.  Zero tangents have zero lengths and so zero widths:
   answered in line, without the arithmetic. */
static inline void ParticleWidths(SVPktParticle *pt, const float d[3], float spot) {
  if (!pt)
    return;
  // Both widths are written even here, so that no value from an earlier hit stays in the packet.
  if (ZeroTangents(pt))
    pt->implicitDeltaU = pt->implicitDeltaV = 0.0f;
  else
    TangentWidths(pt, d, spot);
}

static void InitElementSample(GeoSurface *s, GV *sample) {
  if (!s->elt)
    return;
  // An instanced surface also passes its instance index, so the element can set up the sample for
  // that one instance.
  if (s->flags0 & GEOf0_INSTANCED)
    TableauInstInitSample(s->elt, s->instIndex, sample);
  else
    TableauEltInitSample(s->elt, sample);
}

static void FillTransform(const GeoSurface *s, SVPktXfrm *x) {
  if (!x)
    return;
  // Uses the transform of shutter time 0, the same end that SurfaceObjectPointAtTime reaches at t
  // = 0. The packet is optional, and the scale and offset are stored beside the matrix because the
  // matrix does not carry the offset.
  x->matrix = s->xfrm0;
  x->invMatrix = s->invXfrm0;
  for (int k = 0; k < 3; k++) {
    x->scale[k] = s->scale0[k];
    x->offset[k] = (double)s->pos0[k];
  }
}

/* The bump state of a fresh hit: no height, no bumped normal, wNorm = wNorm0. */
static void ResetBump(SVPktBump *bump, SVPktSurfNormal *nrm) {
  // The bump packet is optional but the normal packet is not: wNorm is restored in either case, so
  // bump from an earlier evaluation does not add up.
  if (bump) {
    bump->bumpAmp = 0.0f;
    memset(bump->bumpVector, 0, sizeof bump->bumpVector);
  }
  Copy3F(nrm->wNorm, nrm->wNorm0);
}

/* ShadeSampleRestart: see shdrint.h. */
void ShadeSampleRestart(SVPktRay *ray, SVPktPosition *pos, SVPktBump *bump, SVPktSurfNormal *nrm) {
  ResetBump(bump, nrm);
  float d[3] = {(float)(pos->wPos[0] - ray->origin[0]), (float)(pos->wPos[1] - ray->origin[1]),
                (float)(pos->wPos[2] - ray->origin[2])};
  // MagDir returns the length and leaves d normalised, so the distance has to be set before the
  // spot that depends on it. With a spread of 0.01, a distance of 10 and a footprint of 0.1, the
  // spot is 0.2.
  ray->distance = MagDir(d);
  Copy3F(ray->direction, d);
  pos->spot = ray->spread * ray->distance + ray->footprint;
}

/* ---- Step 3: the pixel's sampling seeds ------------------------------------------------------ */

static void Seeds(Bucket *b, const RenderSettings *rs) {
  // The sums are unsigned so that large passes and pixel coordinates wrap instead of overflowing a
  // signed integer. The two seeds use different multipliers, so x and y do not give the same
  // sequence.
  uint32_t A = (uint32_t)rs->framePass * 31u + (uint32_t)b->pixelX;
  uint32_t B = (uint32_t)rs->framePass * 79u + (uint32_t)b->pixelY;
  if (rs->seedTermOn) {
    A += (uint32_t)rs->seedTerm1 * 29u;
    B += (uint32_t)rs->seedTerm1 * 83u;
  }
  if (rs->seedTerm2 != 0) {
    A += (uint32_t)rs->seedTerm2 * 37u;
    B += (uint32_t)rs->seedTerm2 * 77u;
  }
  b->sampleSeeds[0] = (int32_t)A;
  b->sampleSeeds[1] = (int32_t)B;
  // The random state and the draw counter start anew at the camera hit alone. Deeper hits of the
  // same sample carry on from where the counter stands, so their draws do not repeat those of the
  // hit above.
  if (b->rayDepth == 0) {
    const uint32_t mix = (A * 0x466f45du) ^ (B * 0x127409fu) ^ ((uint32_t)b->sampleIndex * 0x4f9ffb7u);
    const int64_t m = (int64_t)(int32_t)mix; /* the absolute value of INT32_MIN needs 64 bits */
    b->randomState = (int32_t)(uint32_t)(m < 0 ? -m : m);
    // Spaces the samples of a pixel 113 draws apart: sample 0 starts at 0, sample 1 at 113, sample
    // 2 at 226. ReflectionOcclusion then advances the counter by one for each glossy ray.
    b->drawCounter = (int32_t)((uint32_t)b->sampleIndex * 113u);
  }
}

/* ---- Step 7: clip caps ----------------------------------------------------------------------- */

static void FaceCamera(SVPktSurfNormal *nrm, const RenderSettings *rs) {
  // The cap is flat and faces the viewer, so the geometric, the unbumped and the shading normal
  // all take the reversed view direction.
  for (int k = 0; k < 3; k++)
    nrm->gNorm[k] = nrm->wNorm0[k] = nrm->wNorm[k] = -rs->viewForward[k];
}

/* The cap of a clipped hit; the surface to shade from here on (the hit's own, or the clip surface). */
static GeoSurface *ClipCap(GeoSurface *surface, Bucket *b, GV *sample, SVPktPosition *pos, SVPktSurfNormal *nrm,
                           const float D[3]) {
  const RenderSettings *rs = b->settings;
  double c = 0.0;
  // The depth of the hit along the camera's view axis, not its distance from the camera; the clip
  // distance is compared with this depth.
  for (int k = 0; k < 3; k++)
    c += (pos->wPos[k] - rs->cameraPosMid[k]) * (double)rs->viewForward[k];
  if (!rs->clipUsed || rs->clipDistance == 0.0f || c <= (double)rs->clipDistance) {
    // The clip packet is read from the vector of the current ray depth, while the hit's own
    // packets come from the sample passed in.
    GV *level = b->rayDepth >= 0 ? b->depthVectors[b->rayDepth] : NULL;
    SVPktClip *clip = level ? SVClipPacketIn(level) : NULL;
    GeoSurface *capSurface = NULL;
    // The value -1.0 serves both for "no clipping item or no volume cache" and for a call that
    // finds no intersection. In either case the hit keeps its position and surface, and only its
    // normals are turned to the camera.
    const double h = clip && clip->clipItem && b->volumeCache && b->rayDepth >= 0
                         ? VolCacheEvalClippingIntersection((VolCache *)b->volumeCache, b->depthExports[b->rayDepth],
                                                            (TableauElt *)clip->clipItem, &capSurface)
                         : -1.0;
    if (h == -1.0) {
      FaceCamera(nrm, rs);
      return surface;
    }
    SVPktRay *ray = SVRayPacketIn(sample);
    // The distance of the cap measured from the stored clip hit, since h is counted from the ray's
    // origin.
    clip->clipDist = (float)(h - clip->clipHitDist);
    for (int k = 0; k < 3; k++)
      pos->wPos[k] = pos->oPos[k] = pos->smoothPos[k] = ray->origin[k] + (double)D[k] * h;
    // Turns the normal against the ray. It is copied to the other two normals afterwards, so all
    // three agree on the side the cap faces.
    if (DotF(D, nrm->wNorm) > 0.0f)
      for (float &x : nrm->wNorm)
        x = -x;
    Copy3F(nrm->gNorm, nrm->wNorm);
    Copy3F(nrm->wNorm0, nrm->wNorm);
    return capSurface ? capSurface : surface;
  }
  /* Beyond the clip distance: the cap lies on the clip plane along the view of the hit.  The
     scale takes u . camera direction, which is D . camera direction for camera rays and stays
     positive for every ray. */
  double u[3], len = 0.0, along = 0.0;
  // Takes the unit direction u from the camera to the hit and stretches it until its depth along
  // the view axis equals the clip distance. If that depth grows by 0.8 per unit and the clip
  // distance is 4, the scale is 4 / 0.8 = 5, and the cap lies at a depth of 5 x 0.8 = 4.
  for (int k = 0; k < 3; k++) {
    u[k] = pos->wPos[k] - rs->cameraPosMid[k];
    len += u[k] * u[k];
  }
  len = sqrt(len);
  for (int k = 0; k < 3; k++) {
    u[k] /= len;
    along += u[k] * (double)rs->viewForward[k];
  }
  const double s = (double)rs->clipDistance / along;
  for (int k = 0; k < 3; k++)
    pos->wPos[k] = pos->oPos[k] = rs->cameraPosMid[k] + u[k] * s;
  FaceCamera(nrm, rs);
  return surface;
}

/* ---- Step 13: the bake ray ------------------------------------------------------------------- */

/* 1 when the sample goes on (possibly on another surface, *surface), 0 when the bake ray missed. */
static int32_t BakeRay(GeoSurface **surface, Bucket *b, GV *sample) {
  const RenderSettings *rs = b->settings;
  GeoSurface *s = *surface;
  // The bake distance and the surface's cage offset select the mode. Cage offsets count from 12,
  // so 12 means vmapValues[0]; a smaller offset means no cage, and then a zero distance leaves
  // nothing to trace.
  const float d = rs->bakeDistance;
  const int32_t k = s->cageBakeOffset;
  if (d == 0.0f && k < 12)
    return 1;
  SVPktPosition *pos = SVPositionPacketIn(sample);
  SVPktSurfNormal *nrm = SVSurfNormalPacketIn(sample);
  SVPktShadeOutput *out = SVShadeOutputPacketIn(sample);
  SVPktDisplace *disp = SVDisplaceIn(sample);
  // If no deeper level is available the sample goes on with its own hit instead of failing.
  GV *bake = RayPush(b);
  if (!bake)
    return 1;
  SVPktRay *R = SVRayPacketIn(bake);
  for (int i = 0; i < 3; i++)
    R->origin[i] = pos->wPos[i];
  // Without a cage the ray starts d outside the surface along the unbumped normal and points back
  // in. Its reach of 2d covers the range from d above to d below: with d = 0.5 it starts at +0.5
  // and ends at -0.5.
  if (k < 12) {
    for (int i = 0; i < 3; i++) {
      R->origin[i] += (double)(nrm->wNorm0[i] * d);
      R->direction[i] = -nrm->wNorm0[i];
    }
    R->farDistance = 2.0f * d;
  } else {
    // The cage vector is an offset from the surface to the cage, read from the sample's vertex map
    // values. The ray direction is its reverse, so the ray runs from the cage back through the
    // surface.
    const float *cage = pos->vmapValues ? pos->vmapValues + (k - 12) : NULL;
    FVector dir = {cage ? -cage[0] : 0.0f, cage ? -cage[1] : 0.0f, cage ? -cage[2] : 0.0f};
    // VMagDirF normalises dir and returns its length. A zero cage vector, or no map values, gives
    // no direction to trace, so alpha becomes 0 and the sample continues on its own surface.
    // Outputs then skips the occlusion types for it. The early return must pop the level it
    // pushed.
    if (VMagDirF(&dir) == 0.0f) {
      out->alpha = 0.0f;
      RayPop(b);
      return 1;
    }
    // The null check on the cage is covered by the length test above: without a cage dir is zero
    // and this point is not reached.
    for (int i = 0; i < 3; i++)
      R->origin[i] += (double)cage[i];
    R->direction[0] = dir.x, R->direction[1] = dir.y, R->direction[2] = dir.z;
    R->farDistance = 1e16f;
  }
  R->rayFlags = RAY_BAKE_FLAGS;
  const float t = RayEvaluate(b, bake);
  // A miss ends the shading of this sample, since SurfaceSampleShade returns at once on 0. The
  // colour in both packets, the alpha and the height must therefore be written here, as neither
  // shading nor Outputs runs afterwards. The height is the middle of the surface's range, matching
  // a hit exactly on the surface.
  if (t <= 0.0f) {
    if (disp)
      disp->dispHeight = s->displaceDist * 0.5f;
    Zero3F(out->color);
    Zero3F(SVRayPacketIn(sample)->color);
    out->alpha = 0.0f;
    RayPop(b);
    return 0;
  }
  /* The sample takes over the hit. */
  SVPktGeometry *hitGeo = SVGeometryPacket(bake);
  // Falls back to the original surface when the bake level carries no geometry packet or no
  // surface.
  GeoSurface *hs = hitGeo && hitGeo->surface ? hitGeo->surface : s;
  SVPktGeometry *geo = SVGeometryPacket(sample);
  if (geo)
    geo->surface = hs;
  const SVPktPosition *hp = SVPositionPacketIn(bake);
  // The hit's data is copied into the sample before RayPop gives up the level that holds it.
  // Shading then runs on the sample at its original depth, as if it had hit this surface itself.
  memcpy(pos->wPos, hp->wPos, sizeof pos->wPos);
  memcpy(pos->oPos, hp->oPos, sizeof pos->oPos);
  memcpy(pos->smoothPos, hp->smoothPos, sizeof pos->smoothPos);
  if (pos->vmapValues && hp->vmapValues && hs->nFeat > 0)
    memcpy(pos->vmapValues, hp->vmapValues, sizeof(float) * (size_t)hs->nFeat);
  if (pos->uvDeriv && hp->uvDeriv && hs->uvGradient)
    for (int32_t i = 0; i < hs->nDerivPairs; i++) {
      // Tangents are copied by the slots of the surface that was hit, not those of the original
      // one, because the later shading indexes them through that surface. Their filter widths use
      // the bake ray's direction with the sample's own spot.
      const int32_t j = hs->uvGradient[i];
      if (j < 0)
        continue;
      pos->uvDeriv[j] = hp->uvDeriv[j];
      pos->uvDeriv[j + 1] = hp->uvDeriv[j + 1];
      if (pos->uvDelta && hp->uvDerivLen)
        TangentUVDeltas(&hp->uvDeriv[j].x, &hp->uvDeriv[j + 1].x, hp->uvDerivLen[j], hp->uvDerivLen[j + 1],
                        R->direction, pos->spot, &pos->uvDelta[j], &pos->uvDelta[j + 1]);
    }
  SVPktParticle *pt = SVParticleSampleIn(sample);
  const SVPktParticle *hpt = SVParticleSampleIn(bake);
  if (pt && hpt) {
    Copy3F(pt->implicitDpdu, hpt->implicitDpdu);
    Copy3F(pt->implicitDpdv, hpt->implicitDpdv);
    pt->ID = hpt->ID;
    pt->length = hpt->length;
    ParticleWidths(pt, R->direction, pos->spot);
  }
  const SVPktSurfNormal *hn = SVSurfNormalPacketIn(bake);
  Copy3F(nrm->gNorm, hn->gNorm);
  Copy3F(nrm->uNorm, hn->uNorm);
  Copy3F(nrm->wNorm0, hn->wNorm0);
  Copy3F(nrm->strandTangent, hn->strandTangent);
  // The shading normal starts from the unbumped normal of the hit; bump is applied later by
  // SurfaceSampleBump.
  Copy3F(nrm->wNorm, hn->wNorm0);
  if (disp) {
    // Maps the hit distance to a height from d at the ray's start down to 0 at its end, with d / 2
    // on the original surface. With d = 2, a hit at t = 2 gives 1, and a dispDist of 3 then scales
    // it to 1.5, half of the range.
    disp->dispHeight = d - 0.5f * t;
    // When dispDist is still 0 the output slice of the hit surface runs first, since evaluating it
    // can fill in the value the scaling below reads.
    if (disp->dispDist == 0.0f && hs->outputSlice)
      Evaluate(hs->outputSlice, sample);
    // A cage bake may have a zero bake distance, which would make this a division by zero.
    if (d != 0.0f)
      disp->dispHeight *= disp->dispDist / d;
  }
  RayPop(b);
  *surface = hs;
  return 1;
}

/* ---- Steps 16 to 19: the shading of surfaces without a slice, fog, volumes, the clamp ------------ */

static void Unshaded(GeoSurface *s, Bucket *b, GV *sample, SVPktRay *ray, SVPktShadeOutput *out) {
  // The light scale selects the case: -1 shows the environment, another negative value lets the
  // ray pass on through the surface, and a positive value shows the surface as a visible light of
  // that strength. Zero leaves the colour at the black the caller has set.
  const float i = s->lightScale;
  if (i < 0.0f) {
    GV *next = RayPush(b);
    if (!next)
      return;
    SVPktRay *R = SVRayPacketIn(next);
    const SVPktPosition *pos = SVPositionPacketIn(sample);
    // The continuation starts at the hit point and keeps the direction of the incoming ray. Its
    // colour replaces that of this surface completely.
    memcpy(R->origin, pos->wPos, sizeof R->origin);
    Copy3F(R->direction, ray->direction);
    R->rayFlags = ray->rayFlags;
    if ((ray->rayFlags & RAY_INDIRECT) && b->settings->passThroughIndirect)
      R->rayFlags |= RAY_PASS;
    if (i == -1.0f)
      EnvironmentShade(b, next);
    else
      RayEvaluate(b, next);
    Copy3F(out->color, R->color);
    RayPop(b);
    return;
  }
  LgtSource *light = (LgtSource *)s->lightRef;
  // Also rejects a NaN scale. A light surface without a light or colour slice stays black.
  if (!(i > 0.0f) || !light || !light->colorSlice)
    return;
  SVPktShadeComponents *sc = SVShadeComponentsPacket(sample);
  // Clears runs of neighbouring fields by count, so both calls depend on the order and size of the
  // packet's members. Inserting a field into either run means adjusting the counts.
  memset(&sc->diffDir, 0, sizeof(float) * 21);  /* floats 3-23 */
  memset(&sc->illumDir, 0, sizeof(float) * 6);  /* floats 30-35 */
  SVPktParticle *pt = SVParticleSampleIn(sample);
  const SVPktPosition *pos = SVPositionPacketIn(sample);
  if (pt) {
    // Turns an object-space position centred on 0 into coordinates centred on 0.5, with u
    // mirrored: the point (0.25, 0.25) gives u = 0.25 and v = 0.75.
    pt->implicitU = (float)(0.5 - pos->oPos[0]);
    pt->implicitV = (float)(pos->oPos[1] + 0.5);
  }
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(sample);
  // The light's colour slice is evaluated with the direction from the hit back to the viewer and a
  // distance of 1, so the light is looked at directly and the length of the ray plays no part.
  for (int k = 0; k < 3; k++)
    src->direction[k] = -ray->direction[k];
  src->distance = 1.0f;
  Evaluate(light->colorSlice, sample);
  const LightColorPacket *lc = (const LightColorPacket *)SVLightColorPacket(sample);
  float f = i;
  const int32_t flags = b->settings->visibleLightFlags;
  // The two visibility scales are independent: a ray with both the indirect and the reflection
  // flag gets both factors when both settings are on.
  if ((ray->rayFlags & RAY_INDIRECT) && (flags & 1))
    f *= lc->diffuse;
  if ((ray->rayFlags & RAY_REFLECTION) && (flags & 2))
    f *= lc->specular;
  for (int k = 0; k < 3; k++)
    sc->luminosity[k] = f * lc->color[k];
  Copy3F(out->color, sc->luminosity);
}

/* VolumetricsEvaluate with apply, which answers -1 and changes nothing while the bucket's
** volume cache holds no volume: then it is not called. */
static float Volumes(const Bucket *b, GV *sample, float distance, int32_t mode) {
  return VolCacheHoldsRecords(b->volumeCache) ? VolumetricsEvaluate(sample, distance, mode, 1) : -1.0f;
}

static void FogVolumesClamp(GeoSurface *s, Bucket *b, GV *sample, SVPktRay *ray, SVPktShadeOutput *out) {
  // Fog assigned to the surface takes precedence over the fog of the bucket; the latter is used
  // only while fogActive is set.
  const SVPktShadeFog *fog = (const SVPktShadeFog *)s->fog;
  if (!fog && b->fogActive)
    fog = (const SVPktShadeFog *)b->fog;
  if (fog)
    FogEvaluate(b, ray, fog, out->color);
  // The fog works on the output colour, but the volumes and the clamp below work on the ray's. The
  // colour is therefore copied to the ray here and copied back after each step that changes it.
  Copy3F(ray->color, out->color);
  if (ray->rayFlags & RAY_VOLUMES) {
    SVPktShadeComponents *sc = SVShadeComponentsPacket(sample);
    // Cleared first because Volumes may answer -1 without writing, and the alpha output reads
    // volumeOpacity later.
    Zero3F(sc->volumeScattering);
    Zero3F(sc->volumeOpacity);
    out->volumeDepth = Volumes(b, sample, ray->distance, 3);
    Copy3F(out->color, ray->color);
  }
  const float m = b->settings->rayClamp;
  // A zero limit turns the clamp off. Bake rays and surfaces that stand for a light are exempt, so
  // a visible light keeps its full brightness.
  if (m != 0.0f && !(ray->rayFlags & RAY_BAKE) && !s->lightRef) {
    const float l = Luma(ray->color);
    // Scales the three channels by one factor, which keeps the hue. With a limit of 2, the colour
    // (4, 4, 4) has luminance 4 and becomes (2, 2, 2). The luminance is taken before the loop, so
    // the factor does not change between channels.
    if (l > m) {
      for (float &c : ray->color)
        c *= m / l;
      Copy3F(out->color, ray->color);
    }
  }
}

/* Step 20: the opacity of the hit alone, with the continuation behind it; alpha its luminance. */
static void OpacityOnly(GeoSurface *s, Bucket *b, GV *sample, SVPktRay *ray, SVPktShadeOutput *out) {
  SVPktShadeOpacity *op = SVShadeOpacityPacket(sample);
  // Starts as fully transparent: a surface without an opacity slice then lets the probe ray
  // through instead of reading an old value.
  Zero3F(op->opacity);
  SurfaceSampleBump(s, b, sample, 1);
  EmptyMasks(b);
  if (s->opacitySlice)
    Evaluate(s->opacitySlice, sample);
  // A fully opaque hit hides everything behind it, so the continuation ray is saved.
  if (!Opaque(op->opacity)) {
    GV *next = RayPush(b);
    if (next) {
      SVPktRay *R = SVRayPacketIn(next);
      memcpy(R->origin, SVPositionPacketIn(sample)->wPos, sizeof R->origin);
      Copy3F(R->direction, ray->direction);
      R->rayFlags = RAY_PROBE_FLAGS;
      if (RayEvaluate(b, next) > 0.0f) {
        const float *o2 = SVShadeOpacityPacket(next)->opacity;
        if (Opaque(o2)) {
          op->opacity[0] = op->opacity[1] = op->opacity[2] = 1.0f;
        } else {
          // Combines the two layers by multiplying their transparencies in each channel: opacities
          // of 0.5 and 0.5 give 1 - 0.5 x 0.5 = 0.75.
          for (int k = 0; k < 3; k++)
            op->opacity[k] = (float)(1.0 - (1.0 - (double)op->opacity[k]) * (1.0 - (double)o2[k]));
        }
      }
      // The opacity of the deeper level must be read before this pop.
      RayPop(b);
    }
  }
  // Volumes in front of the hit are applied after the surfaces have been combined and before the
  // luminance is taken, so that alpha includes them.
  if (ray->rayFlags & RAY_VOLUMES)
    Volumes(b, sample, ray->distance, 2);
  out->alpha = Luma(op->opacity);
}

/* ---- Step 21: the auxiliary outputs ---------------------------------------------------------- */

/* Object space at a time across the shutter, the sample's velocity taken off. */
static void SurfaceObjectPointAtTime(const GeoSurface *s, float t, const double v[3], float p[3]) {
  // Undoes the transform in the order position, matrix, velocity: the interpolated position is
  // subtracted first, the inverse matrix follows, and v x t moves the point back to where it was
  // at time 0. Here t = 0 is the start of the shutter and t = 1 its end.
  double o[3], q[3];
  for (int k = 0; k < 3; k++) {
    o[k] = (double)s->pos0[k] + ((double)s->pos1[k] - (double)s->pos0[k]) * t;
    q[k] = (double)p[k] - o[k];
  }
  if (s->flags0 & GEOf0_HAS_XFRM) {
    Matrix M;
    if (s->flags0 & GEOf0_MOVING) {
      MatrixInterpolate(&M, &s->invXfrm0, &s->invXfrm1, t);
      // Interpolated matrix axes need not keep the right lengths, so each axis is set to the
      // linear blend of the inverse scales at both ends before the matrix is rebuilt.
      Vector ax[3];
      MatrixToXYZ(&M, &ax[0], &ax[1], &ax[2]);
      for (int k = 0; k < 3; k++)
        VSetLength(&ax[k], s->invScale0[k] + (s->invScale1[k] - s->invScale0[k]) * t);
      MatrixFromXYZ(&M, &ax[0], &ax[1], &ax[2]);
    } else {
      MatrixCopy(&M, &s->invXfrm0);
    }
    double r[3];
    for (int i = 0; i < 3; i++)
      r[i] = M.m[i][0] * q[0] + M.m[i][1] * q[1] + M.m[i][2] * q[2];
    memcpy(q, r, sizeof q);
  }
  for (int k = 0; k < 3; k++)
    p[k] = (float)(q[k] - v[k] * t);
}

/* The image position of a camera-space point for a projection kind. */
static void Project(const RenderSettings *rs, int32_t kind, const float C[3], float f, float *x, float *y) {
  // Gives pixel coordinates, centred on 0 for the plain projection. Motion uses only the
  // difference of two results, so constant offsets cancel out. The camera looks along negative z,
  // hence the division by -C[2]: with f / aspect = 1 and a width of 100, the point (1, 0, -2)
  // lands at x = 25.
  const float W = (float)rs->width, H = (float)rs->height;
  FVector n = {C[0], C[1], C[2]};
  // For both panoramic kinds x follows the heading angle, with one full turn across the width.
  // Kind 2 takes y from the height over the horizontal distance r, while kind 4 uses the pitch
  // angle.
  if (kind == 2 || kind == 4) {
    const float r = sqrtf(C[0] * C[0] + C[2] * C[2]);
    *y = kind == 2 ? C[1] * 0.5f * H * f / r : 0.0f;
    VNormalizeF(&n);
    double angles[2];
    VectorToAnglesF(&n, angles);
    *x = (float)((angles[0] / (2.0 * M_PI) + 0.5) * W);
    if (kind == 4)
      *y = (float)((angles[1] / M_PI + 0.5) * H);
    if (rs->projection & 1) {
      *x = -*x;
    }
    return;
  }
  *y = C[1] * 0.5f * f * H / -C[2];
  *x = C[0] * 0.5f * (f / rs->frameAspect) * W / -C[2];
}

static void Motion(const GeoSurface *s, const Bucket *b, const SVPktPosition *pos, float motion[3]) {
  const RenderSettings *rs = b->settings;
  float P0[3] = {(float)pos->wPos[0], (float)pos->wPos[1], (float)pos->wPos[2]};
  // Takes the hit back to object space at time 0. The same point is then moved by a full shutter
  // of velocity, and both are transformed with the matching end of the object's and the camera's
  // motion.
  SurfaceObjectPointAtTime(s, b->time, pos->wVel, P0);
  FVector p0 = {P0[0], P0[1], P0[2]};
  FVector p1 = {(float)(P0[0] + pos->wVel[0]), (float)(P0[1] + pos->wVel[1]), (float)(P0[2] + pos->wVel[2])};
  FVector A, B;
  MatrixMultiplyF(&A, &s->xfrm0, &p0);
  MatrixMultiplyF(&B, &s->xfrm1, &p1);
  float a[3] = {A.x + s->pos0[0], A.y + s->pos0[1], A.z + s->pos0[2]};
  float c[3] = {B.x + s->pos1[0], B.y + s->pos1[1], B.z + s->pos1[2]};
  for (int k = 0; k < 3; k++) {
    // Subtracting the camera position in double precision limits the loss of accuracy for scenes
    // far from the origin.
    a[k] = (float)((double)a[k] - rs->cameraPos[0][k]);
    c[k] = (float)((double)c[k] - rs->cameraPos[1][k]);
  }
  FVector av = {a[0], a[1], a[2]}, cv = {c[0], c[1], c[2]}, Ca, Cb;
  MatrixMultiplyF(&Ca, &rs->cameraInverse[0], &av);
  MatrixMultiplyF(&Cb, &rs->cameraInverse[1], &cv);
  const float fa = rs->focalLength[0] / (rs->filmHeight * 0.5f);
  const float fb = rs->focalLength[1] / (rs->filmHeight * 0.5f);
  // Drops the mirror bit, leaving the even projection kind; Project reads that bit itself from the
  // settings.
  const int32_t kind = rs->projection & ~1;
  float xa, ya, xb, yb;
  Project(rs, kind, &Ca.x, fa, &xa, &ya);
  Project(rs, kind, &Cb.x, fb, &xb, &yb);
  float dx = xb - xa;
  const float W = (float)rs->width;
  // A panorama wraps around at its edges, so the shorter way is taken. With a width of 100, a
  // point moving from x = 95 to x = 5 gives -90, which is below -50 and becomes 105 - 95 = 10.
  if (kind >= 2 && kind <= 5) {
    if (dx > W / 2)
      dx = (xb - W) - xa;
    else if (dx < -W / 2)
      dx = (xb + W) - xa;
  }
  motion[0] = dx;
  motion[1] = yb - ya;
  motion[2] = 0.0f;
}

/* The origin of the occlusion rays: off the surface by the bias. */
static void OcclusionOrigin(const RenderSettings *rs, const SVPktPosition *pos, const SVPktRay *ray,
                            const SVPktSurfNormal *nrm, float o[3]) {
  // Bake modes move the origin out along the geometric normal, since their viewing ray need not
  // come from the visible side. Other modes step back along the ray, towards the side it arrived
  // from.
  for (int k = 0; k < 3; k++)
    o[k] = rs->renderMode >= 5 ? (float)(pos->wPos[k] + (double)(pos->bias * nrm->gNorm[k]))
                               : (float)(pos->wPos[k] - (double)(pos->bias * ray->direction[k]));
}

/* R folded to the outside of the geometric normal. */
static void FoldOutside(float R[3], const float g[3]) {
  // Mirrors a direction that points below the surface. With d = -0.25 and a unit normal, 0.5 x g
  // is added and the new dot product is +0.25.
  const float d = DotF(R, g);
  if (d < 0.0f)
    for (int k = 0; k < 3; k++)
      R[k] -= 2.0f * d * g[k];
}

static int32_t Misses(Bucket *b, GV *level, const float o[3], const float R[3]) {
  // The level is reused for many rays, so the origin, direction, flags and reach are written again
  // for each one. The caller owns the push and the pop.
  SVPktRay *L = SVRayPacketIn(level);
  for (int k = 0; k < 3; k++)
    L->origin[k] = o[k], L->direction[k] = R[k];
  L->rayFlags = RAY_PROBE_FLAGS;
  L->farDistance = 1e16f;
  return RayEvaluate(b, level) < 0.0f;
}

static float ReflectionOcclusion(Bucket *b, GV *sample, const float o[3]) {
  GV *level = RayPush(b);
  if (!level)
    return 0.0f;
  const RenderSettings *rs = b->settings;
  const SVPktRay *ray = SVRayPacketIn(sample);
  const SVPktSurfNormal *nrm = SVSurfNormalPacketIn(sample);
  const SVPktParms *parms = SVParmsPacketIn(sample);
  const float *D = ray->direction, *N = nrm->wNorm;
  float result;
  // The principled model counts as glossy even without the blur flag. A roughness of zero still
  // takes the single mirror ray below, whose answer is either 0 or 1.
  const int32_t glossy = parms->shadingModel == SHADE_BRDF_PRINCIPLED || (parms->parmFlags & SVPARM_BLUR_REFLECTION);
  if (!glossy || parms->rough <= 0.0f) {
    const float dn = DotF(D, N);
    FVector R = {D[0] - 2.0f * dn * N[0], D[1] - 2.0f * dn * N[1], D[2] - 2.0f * dn * N[2]};
    VNormalizeF(&R);
    FoldOutside(&R.x, nrm->gNorm);
    result = Misses(b, level, o, &R.x) ? 1.0f : 0.0f;
  } else {
    Matrix frame;
    float k;
    // Both branches build a frame whose third axis is the normal, because the lobe samples have
    // their cosine in z. They differ in k, whose meaning to ShadeSampleGlossyLobe depends on
    // whether the lobe is anisotropic: an inverse exponent in one case, a ratio of exponents in
    // the other.
    if (parms->anisotropic == 0.0f) {
      float heading, pitch;
      const FVector n = {N[0], N[1], N[2]};
      VectorToPolarF(&n, &heading, &pitch);
      MatrixIdent(&frame);
      MatrixRotate(&frame, pitch, 0);
      MatrixRotate(&frame, heading, 1);
      k = 1.0f / (parms->specExpU + 1.0f);
    } else {
      LobeRecord rec;
      // Starts from a cleared record, so the fields not filled in here are zero when the frame is
      // built.
      memset(&rec, 0, sizeof rec);
      rec.ray = (SVPktRay *)ray;
      rec.position = SVPositionPacketIn(sample);
      rec.normal = (SVPktSurfNormal *)nrm;
      rec.parms = (SVPktParms *)parms;
      rec.bucket = b;
      ShadeAnisotropyFrame(&rec); /* the tangent pair, already turned by the anisotropy angle */
      for (int r = 0; r < 3; r++) {
        frame.m[r][0] = rec.tangent1[r];
        frame.m[r][1] = rec.tangent2[r];
        frame.m[r][2] = N[r];
      }
      k = sqrtf((parms->specExpU + 1.0f) / (parms->specExpV + 1.0f));
    }
    // An override of at least 1 in the settings replaces the material's own ray count. The ray's
    // importance scales the result, so deeper, weaker rays trace fewer samples, down to one.
    const int32_t n = rs->reflSampleOverride >= 1 ? rs->reflSampleOverride : parms->reflRays;
    int32_t np = Fnint(ray->importance * (float)n);
    if (np < 1)
      np = 1;
    // Splits the count into a nearly square grid for stratified sampling. Rounding can change the
    // total: 8 wanted rays give 3 rows and 3 columns, so 9 are traced. The average and the
    // importance therefore divide by rows x cols and not by np.
    int32_t rows = Fnint(sqrtf((float)np));
    if (rows < 1)
      rows = 1;
    int32_t cols = Fnint((float)np / (float)rows);
    if (cols < 1)
      cols = 1;
    SVPktRay *L = SVRayPacketIn(level);
    L->importance *= 1.0f / (float)(rows * cols);
    /* The footprint slope divides by the root of the count actually traced (at least 1). */
    L->spread = parms->rough * 0.5f / sqrtf((float)np);
    int32_t misses = 0;
    for (int32_t i = 0; i < rows; i++)
      for (int32_t j = 0; j < cols; j++) {
        float jx, jy, phi, cosT;
        // The jitter depends on the pixel and on the counter, which must advance for each ray;
        // otherwise all cells would get the same offset.
        Jitter2((uint32_t)b->pixelX, (uint32_t)b->pixelY, (uint32_t)b->drawCounter++, &jx, &jy);
        ShadeSampleGlossyLobe(parms, k, ((float)j + jx) / (float)cols, ((float)i + jy) / (float)rows, &phi, &cosT);
        // Rounding may push cosT slightly above 1, and the floor at zero keeps the square root
        // from giving a NaN.
        const float sinT = sqrtf(fmaxf(0.0f, 1.0f - cosT * cosT));
        const FVector h = {cosf(phi) * sinT, sinf(phi) * sinT, cosT};
        FVector H;
        MatrixMultiplyF(&H, &frame, &h);
        const float dh = DotF(D, &H.x);
        // Reflects the view ray about the sampled half vector H. The result can fall below the
        // surface at grazing angles, which is why it is folded back.
        FVector R = {D[0] - 2.0f * dh * H.x, D[1] - 2.0f * dh * H.y, D[2] - 2.0f * dh * H.z};
        VNormalizeF(&R);
        FoldOutside(&R.x, nrm->gNorm);
        misses += Misses(b, level, o, &R.x);
      }
    result = (float)misses / (float)(rows * cols);
  }
  RayPop(b);
  return result;
}

static void IdentifierColour(uint32_t id, float out[3]) {
  // The hue comes from a hash of the identifier with full saturation and value, so the same
  // identifier has the same colour in every bucket and frame.
  const Vector hsv = {Jitter(12u, 34u, id) * 2.0 * M_PI, 1.0, 1.0};
  Vector rgb;
  ColorHSVtoRGB(&hsv, &rgb);
  out[0] = (float)rgb.x, out[1] = (float)rgb.y, out[2] = (float)rgb.z;
}

static void TangentOutput(const GeoSurface *s, const SVPktPosition *pos, int32_t second, float out[3]) {
  // A hit without tangents gives black, which differs from the mid grey that a zero component
  // would get from the mapping below.
  Zero3F(out);
  if (!s->uvGradient || s->nDerivPairs < 1 || !pos->uvDeriv || s->uvGradient[0] < 0)
    return;
  FVector t = pos->uvDeriv[s->uvGradient[0] + second];
  VNormalizeF(&t);
  // Maps components from -1..1 to 0..1 so that they fit a colour: -1 becomes 0, 0 becomes 0.5 and
  // 1 becomes 1.
  out[0] = t.x * 0.5f + 0.5f, out[1] = t.y * 0.5f + 0.5f, out[2] = t.z * 0.5f + 0.5f;
}

/* The render outputs of a hit (ray, pos, nrm and out: the sample's packets). */
static void Outputs(GeoSurface *s, Bucket *b, GV *sample, int32_t baked, const SVPktRay *ray,
                    const SVPktPosition *pos, const SVPktSurfNormal *nrm, SVPktShadeOutput *out) {
  const RenderSettings *rs = b->settings;
  const int32_t depth = b->rayDepth;
  if ((depth > 0 && rs->renderMode != 3) || (rs->outputCount == 1 && rs->outputs[0].type == 0))
    return; /* (the colour alone, the usual frame, is all written) */
  const int32_t bake = rs->renderMode >= 5;
  for (int32_t i = 0; i < rs->outputCount && i < RENDER_MAX_OUTPUTS; i++) {
    const RenderOutput *o = &rs->outputs[i];
    // A bounce of -1 stands for the camera hit; any other value must equal the current depth.
    if (o->bounce == -1 ? depth != 0 : o->bounce != depth)
      continue;
    switch (o->type) {
      case 1: {
        float a = out->alpha;
        // A constant alpha replaces what shading has left in the packet. Volumes in front are then
        // combined by their transparencies: a volume opacity of 0.5 and an alpha of 0.5 give 0.75.
        // Bake modes keep the alpha of the sample, which BakeRay may have set to 0.
        if (!bake && AlphaKind(s) == 1) {
          a = ConstantAlpha(s);
          if (ray->rayFlags & RAY_VOLUMES)
            a = 1.0f - (1.0f - Luma(SVShadeComponentsPacket(sample)->volumeOpacity)) * (1.0f - a);
        }
        out->alpha = Clamp01(a);
        break;
      }
      case 11: {
        // The spherical kind has no single view axis, so it stores the distance along the ray. The
        // others store the depth along the camera's z axis, negated because the camera looks along
        // negative z.
        if ((rs->projection & ~1) == 4) {
          out->depth = ray->distance;
          break;
        }
        // Refreshes the bucket's camera before its position and matrix are read, as it may differ
        // from sample to sample.
        if (rs->perSampleCamera)
          BucketInitCamera(b, rs);
        float d = 0.0f;
        for (int k = 0; k < 3; k++)
          d += ((float)pos->wPos[k] - b->cameraPos[k]) * (float)b->cameraMatrix.m[k][2];
        out->depth = -d;
        break;
      }
      case 12:
        Motion(s, b, pos, out->motion);
        break;
      case 13: {
        const SVPktShadeComponents *sc = SVShadeComponentsPacket(sample);
        // Compares unshadowed with shadowed light: luminances of 0.8 and 0.2 give a shadow of
        // 0.75. A point without any light counts as 0 instead of dividing by zero.
        const float u = Luma(sc->illumUns), sh = Luma(sc->illumDir);
        out->shadow = u == 0.0f ? 0.0f : (sh == 0.0f ? 1.0f : 1.0f - sh / u);
        break;
      }
      case 14:
      case 15: {
        // A bake sample with alpha 0 has no valid surface point, so no occlusion rays are spent on
        // it.
        if (baked && out->alpha == 0.0f)
          break;
        float origin[3];
        OcclusionOrigin(rs, pos, ray, nrm, origin);
        if (o->type == 14)
          out->occlAmbient = RaySampleAmbOcclusion(b, origin, nrm, o->occlusionRays, ray->importance,
                                                   o->occlusionRange);
        else
          out->occlReflect = ReflectionOcclusion(b, sample, origin);
        break;
      }
      case 16:
        Copy3F(out->shadeNormal, nrm->wNorm);
        break;
      case 18:
        Copy3F(out->geoNormal, nrm->gNorm);
        break;
      case 17:
        // The ray points towards the surface, so a normal facing the viewer gives 0 and a grazing
        // view gives 1.
        out->incidence = Clamp01(1.0f + DotF(nrm->wNorm, ray->direction));
        break;
      case 20:
      case 21: {
        SVPktGeometry *geo = SVGeometryPacket(sample);
        if (!geo)
          break;
        if (o->type == 20)
          IdentifierColour(s->srfId, geo->surfaceVector);
        else if (geo->segment)
          IdentifierColour((uint32_t)((const GeoSegment *)geo->segment)->segID, geo->segmentVector);
        break;
      }
      case 24:
        Copy3F(out->geoUV, SVTxtrInputPacketIn(sample)->uvw);
        break;
      case 25:
        TangentOutput(s, pos, 0, out->geoDpdu);
        break;
      case 26:
        TangentOutput(s, pos, 1, out->geoDpdv);
        break;
      default:
        break;
    }
  }
}

/* ---- The shading of a hit -------------------------------------------------------------------- */

/* SurfaceSampleShade: see shdr.h. */
void SurfaceSampleShade(struct GeoSurface *surface, Bucket *bucket, GV *sample) {
  // On an abort the packets are left as they were.
  if (RenderAborted())
    return;
  /* Every shading of a hit counts here, whichever road brought the ray: a single ray, a
     batch of gather, reflection or refraction rays, coarse shading or a path's vertex. */
  bucket->numShaderEvals++;
  const RenderSettings *rs = bucket->settings;
  SVPktRay *ray = SVRayPacketIn(sample);
  SVPktPosition *pos = SVPositionPacketIn(sample);
  SVPktSurfNormal *nrm = SVSurfNormalPacketIn(sample);
  SVPktShadeOutput *out = SVShadeOutputPacketIn(sample);
  SVPktDisplace *disp = SVDisplaceIn(sample);
  const int32_t depth = bucket->rayDepth;
  const int32_t bake = rs->renderMode >= 5;
  out->alpha = 1.0f;
  // The seeds must be set before the bake ray, shading or occlusion draws samples.
  Seeds(bucket, rs);
  /* Per-hit state. */
  ResetBump(SVBumpPacketIn(sample), nrm);
  Copy3F(nrm->coatNorm, nrm->wNorm0);
  Zero3F(nrm->nmapOffset);
  Zero3F(nrm->oNorm);
  nrm->coatNormValid = 0;
  Zero3F(nrm->coatOffset);
  if (disp) {
    disp->dispHeight = 0.0f;
    Zero3F(disp->dispVectorDir);
    disp->dispVectorLock = 0;
    // Taken from the surface that was hit, before a clip cap or a bake ray can replace it.
    disp->maxDisp = surface->displaceDist;
  }
  /* Direction and distance. */
  const int32_t bakeFootprint = depth == 0 && bake && !(ray->rayFlags & RAY_NO_BAKE_FOOTPRINT);
  // A baked camera sample is seen from the render camera and not from the ray's origin, so
  // view-dependent shading uses the camera's direction.
  const double *from = bakeFootprint ? rs->cameraPosMid : ray->origin;
  float D[3] = {(float)(pos->wPos[0] - from[0]), (float)(pos->wPos[1] - from[1]), (float)(pos->wPos[2] - from[2])};
  ray->distance = MagDir(D);
  Copy3F(ray->direction, D);
  SVPktParticle *pt = SVParticleSampleIn(sample);
  // Comes after the direction is known, which ClipCap needs, and before the widths, the element
  // setup and the bias, so that these use the cap's position and surface.
  if (rs->clipping != 0.0f && (surface->flags4 & GEOf4_CLIPPED) && nrm->clipFlag)
    surface = ClipCap(surface, bucket, sample, pos, nrm, ray->direction);
  /* Footprint and filter widths: a baked footprint is the pixel's size in the map, the others
     come from the ray's footprint (the particle sample's widths then from ParticleWidths). */
  if (bakeFootprint) {
    const float W = (float)rs->width, H = (float)rs->height;
    const float invW = W > 0.0f ? 1.0f / W : 0.0f, invH = H > 0.0f ? 1.0f / H : 0.0f;
    if (pt) {
      pt->implicitDeltaU = invW;
      pt->implicitDeltaV = invH;
    }
    const int32_t s0 = surface->uvGradient && surface->nDerivPairs > 0 ? surface->uvGradient[0] : -1;
    const float *L = pos->uvDerivLen;
    // The geometric mean of a pixel's extent in u and v. With both tangent lengths 2 and a 200 by
    // 50 map, the extents are 0.01 and 0.04 and the spot is 0.02. The spread becomes 0 so that the
    // footprint does not grow with distance.
    pos->spot = s0 >= 0 && L ? sqrtf(L[s0] * invW * L[s0 + 1] * invH) : 0.0f;
    ray->footprint = pos->spot;
    ray->spread = 0.0f;
    if (pos->uvDelta && surface->uvGradient)
      for (int32_t i = 0; i < surface->nDerivPairs; i++) {
        const int32_t k = surface->uvGradient[i];
        if (k >= 0)
          pos->uvDelta[k] = invW, pos->uvDelta[k + 1] = invH;
      }
  } else {
    pos->spot = ray->spread * ray->distance + ray->footprint;
    // While the irradiance cache is in a pass above 0, camera hits use a spot four times as wide.
    // The widths below are computed from it, so the order matters.
    if (depth == 0 && bucket->irrCache && IrrCachePass((IrrCache *)bucket->irrCache) > 0)
      pos->spot *= 4.0f;
    SlotWidths(surface, pos, ray->direction);
    ParticleWidths(pt, ray->direction, pos->spot);
  }
  InitElementSample(surface, sample);
  /* Bias. */
  float b = 1.0f;
  // The offset grows with the largest coordinate, as floating-point error does, and starts from 1
  // so that it does not vanish near the origin. It is capped at the hit distance: a scale of 200
  // with a ray offset of 0.001 gives 0.2, but a hit 0.05 away gets 0.05.
  for (int k = 0; k < 3; k++)
    b = Max(Max(b, (float)fabs(pos->wPos[k])), fabsf(surface->pos0[k]));
  b = Max(b, ray->distance);
  const float scaled = b * rs->rayOffset;
  pos->bias = scaled < ray->distance ? scaled : ray->distance;
  FillTransform(surface, SVTransformPacketIn(sample));
  /* The baked tangent basis. */
  if (rs->cacheTangentBasis) {
    bucket->basisBaked = surface->elt ? TableauEltBakeHasTBasis(surface->elt) : 0;
    const int32_t k = (surface->elt ? TableauEltBakeOffset(surface->elt) : 0) - 12;
    FVector N = {nrm->uNorm[0], nrm->uNorm[1], nrm->uNorm[2]}, U = {0, 0, 0}, V = {0, 0, 0};
    const SVPktTxtrInput *ti = SVTxtrInputPacketIn(sample);
    // Prefers the tangents at the baked offset, which again counts from 12, and falls back to
    // those of the texture input. Without either, U and V stay zero.
    if (pos->uvDeriv && k >= 0) {
      U = pos->uvDeriv[k], V = pos->uvDeriv[k + 1];
    } else if (ti) {
      U = FVector{ti->dpdu[0], ti->dpdu[1], ti->dpdu[2]};
      V = FVector{ti->dpdv[0], ti->dpdv[1], ti->dpdv[2]};
    }
    if (rs->tangentBasisType == SHADE_BASIS_CROSS_NU) {
      // Replaces V by N x U, with its sign chosen to agree with the old V. The handedness of
      // mirrored texture coordinates is thus preserved.
      const FVector c = {N.y * U.z - N.z * U.y, N.z * U.x - N.x * U.z, N.x * U.y - N.y * U.x};
      const float sign = V.x * c.x + V.y * c.y + V.z * c.z >= 0.0f ? 1.0f : -1.0f;
      V = FVector{sign * c.x, sign * c.y, sign * c.z};
    } else if (rs->tangentBasisType != SHADE_BASIS_KEEP_V) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "shdr", 9904, "unknown tangent basis type", "");
    }
    // A baked basis keeps its interpolated lengths; any other is normalised here.
    if (!bucket->basisBaked) {
      VNormalizeF(&U);
      VNormalizeF(&V);
      VNormalizeF(&N);
    }
    Copy3F(bucket->basisT, &U.x);
    Copy3F(bucket->basisB, &V.x);
    Copy3F(bucket->basisN, &N.x);
  }
  int32_t baked = 0;
  // Runs before the shading path is chosen, because a hit of the bake ray can replace the surface
  // and with it the slices and the alpha kind.
  if (depth == 0 && (rs->bakeDistance != 0.0f || surface->cageBakeOffset >= 12)) {
    baked = 1;
    if (!BakeRay(&surface, bucket, sample))
      return;
  }
  /* The shading path. */
  const uint32_t need = rs->renderFlags;
  bucket->shadingOff = !(need & NEED_COLOR); /* the default shading model resolves only the material */
  int32_t full = gHooks.shade != NULL;
  // Alpha of kind 2 is produced by the shading itself, so the output slice has to run in full,
  // with shadingOff cleared, even if only alpha was requested.
  if ((need & NEED_ALPHA) && AlphaKind(surface) == 2) {
    bucket->shadingOff = 0;
    full = 1;
  } else if (need & (NEED_COLOR | NEED_MATERIAL)) {
    // Also taken when only the material is needed; shadingOff, set above, then tells the shading
    // model to leave out the lighting.
    full = 1;
  } else if ((need & NEED_ALPHA) && !full) {
    OpacityOnly(surface, bucket, sample, ray, out);
  }
  if (full) {
    Zero3F(out->color);
    Zero3F(out->icValue);
    SVPktTxtrInput *ti = SVTxtrInputPacketIn(sample);
    if (ti)
      Zero3F(ti->uvw);
    if (gHooks.shade) {
      float c[3] = {1.0f, 1.0f, 1.0f};
      gHooks.shade(surface, sample, c);
      Copy3F(out->color, c);
    } else if (surface->outputSlice) {
      const int32_t indirect = (ray->rayFlags & RAY_INDIRECT) != 0;
      // The last argument is 0 only for an indirect ray while RENDERf_GI_BUMP is off. It runs
      // before the slice, which reads the normal it leaves in the packet.
      SurfaceSampleBump(surface, bucket, sample, indirect && !(rs->renderFlags & RENDERf_GI_BUMP) ? 0 : 1);
      EmptyMasks(bucket);
      Evaluate(surface->outputSlice, sample);
      const float sat = Saturation(surface);
      if (indirect && sat != 1.0f) {
        const float l = Luma(out->color);
        // Blends each channel towards the luminance: a saturation of 0 gives grey, 0.5 goes half
        // way and values above 1 strengthen the colour. The luminance itself stays the same, and l
        // must be taken before the loop changes the channels.
        for (float &c : out->color)
          c += (l - c) * (1.0f - sat);
      }
    } else {
      Unshaded(surface, bucket, sample, ray, out);
    }
    FogVolumesClamp(surface, bucket, sample, ray, out);
  }
  // Comes last because several outputs read what the shading has left behind: the alpha, the
  // bumped normal, the light sums and the volume opacity.
  Outputs(surface, bucket, sample, baked, ray, pos, nrm, out);
}

/* SurfaceSampleOpacity: see shdr.h. */
void SurfaceSampleOpacity(struct GeoSurface *surface, Bucket *bucket, GV *sample) {
  const RenderSettings *rs = bucket->settings;
  SVPktShadeOpacity *op = SVShadeOpacityPacket(sample);
  if (gHooks.opacity) {
    float o[3] = {1.0f, 1.0f, 1.0f};
    gHooks.opacity(surface, sample, o);
    Copy3F(op->opacity, o);
    return;
  }
  // When neither colour nor alpha is wanted, the hit counts as solid and no slice is run.
  if (!(rs->renderFlags & (NEED_COLOR | NEED_ALPHA))) {
    op->opacity[0] = op->opacity[1] = op->opacity[2] = 1.0f;
    return;
  }
  SVPktRay *ray = SVRayPacketIn(sample);
  SVPktPosition *pos = SVPositionPacketIn(sample);
  // Sets the direction, distance and spot again from the ray and the hit point. SlotWidths reads
  // the direction and the spot, so it must follow.
  ShadeSampleRestart(ray, pos, SVBumpPacketIn(sample), SVSurfNormalPacketIn(sample));
  SVPktDisplace *disp = SVDisplaceIn(sample);
  if (disp) {
    disp->dispHeight = 0.0f;
    disp->dispVectorLock = 0;
    disp->maxDisp = surface->displaceDist;
  }
  InitElementSample(surface, sample);
  SlotWidths(surface, pos, ray->direction);
  FillTransform(surface, SVTransformPacketIn(sample));
  SurfaceSampleBump(surface, bucket, sample, 1);
  if (surface->opacitySlice)
    Evaluate(surface->opacitySlice, sample);
  // Applies the volumes along the ray after the surface's opacity is in place, in the same mode
  // that OpacityOnly uses.
  if (ray->rayFlags & RAY_VOLUMES)
    Volumes(bucket, sample, ray->distance, 2);
}
