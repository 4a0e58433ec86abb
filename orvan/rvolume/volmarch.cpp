/*
** The volume ray march: the element march (tableauVolume slot 9) that
** gathers a ray's crossings of an element's primitives and bounding
** surfaces and walks the ray between them, the constant-mode march of one
** primitive, the adaptive two-phase stepper of volumes and sprites, and the
** lighting of each sample: the light arriving from each of the element's
** lights with its surface shadow and the short march toward the light
** through the element's own density.
**
** Every march appends its samples to the ray's volume ray (VRayAddVolume)
** and never blends them itself.  A march produces at most 10001 samples and
** ends quietly at every limit.
**
** Threads: a march runs on the worker that traces the ray and touches only
** its own state (on the stack), its sample vectors, the worker's bucket
** (jitter counter, ray stack) and the worker's slot of the element's light
** arrays.  Elements and light sources are only read; nothing is locked.
** Failures (a hit list that cannot grow, a light shader that raises) travel
** by checkpoints with the lists freed by armed actions.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "../../talmor/rndr/geocache_private.h"
#include "rvolume/rvolumeint.h"

static_assert(sizeof(VolumeSample) == sizeof(VRayVolume), "a volume sample is a volume-ray step");
static_assert(sizeof(LightColorPacket) == 15 * sizeof(float), "the light colour cache");

const float kVolumeMarchStep[5] = {1.5f, 1.0f, 0.75f, 0.5f, 0.25f};
const float kVolumeShadowStep[5] = {2.0f, 1.0f, 0.7f, 0.5f, 0.25f};

namespace {

int32_t gMarchStarts;

/* The item whose own shadow ray this thread traces (the element skips it). */
thread_local CineItem *tShadowOwner;

const uint32_t kRayShadow = 0x20000u, kRayExact = 0x800000u;
const uint32_t kVolumeShadowFlags = 0x402048Bu;
const int32_t kMaxSamples = 10000;
/*
** The step detail value of frame settings that set none: a step of 0.21 per
** unit of distance from the eye for a density of 0, before the quality and
** stride.
*/
const float kStepDetail = 0.01f;
const double kInvTwoPi = 0.15915494;

float Clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
int32_t QualityIndex(int32_t q) { return q < 0 ? 0 : q > 4 ? 4 : q; }
double Lum(const double c[3]) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }
float Lumf(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

float NextJitter(Bucket *b) {
  if (!b)
    return 0.5f;
  const float j = Jitter((uint32_t)b->pixelX, (uint32_t)b->pixelY, (uint32_t)b->jitterCounter);
  b->jitterCounter++;
  return j;
}

void SetPosition(VSample *s) {
  for (int k = 0; k < 3; k++)
    s->pos[k] = (float)(s->origin[k] + (double)s->dir[k] * s->dist);
}

/* The shader slices of the ray context: caller value 1 writes the density, 2 the volume. */
void RunSlice(void *slice, GV *vector) {
  XObject o = (XObject)slice;
  if (o)
    TBX_CALL(TBXSLICE, TbxSlice, o, Evaluate)(o, vector);
}
void ColorShader(void *data, GV *vector) {
  RunSlice(((VolumeRayContext *)data)->callerValue2, vector);
}

/* The element's clipping removes the position. */
int32_t Clipped(const VSample *s) {
  Bucket *b = s->bucket;
  if (!b || !b->volumeCache || b->rayDepth < 0 || b->rayDepth >= BUCKET_DEPTHS)
    return 0;
  const double p[3] = {s->pos[0], s->pos[1], s->pos[2]};
  void *out = NULL;
  return VolCacheEvalClipping((VolCache *)b->volumeCache, b->depthExports[b->rayDepth], p, &out);
}

/* Attenuation by an optical depth, tinted by the sample's spectral exponent. */
void Attenuate(float c[3], float depth, float exponent) {
  if (exponent > 0.0f) {
    c[0] *= expf(-depth);
    c[1] *= expf(-depth * powf(2.0f, exponent));
    c[2] *= expf(-depth * powf(3.0f, exponent));
  } else {
    for (int k = 0; k < 3; k++)
      c[k] *= expf(-depth);
  }
}

/* The voxel source's intervals, given back to it. */
typedef KxResult (*VoxelAdvanceFunc)(XObject, float, int32_t, float *, const float *, int32_t *,
                                     float *);
typedef KxResult (*VoxelIntervalsFunc)(XObject, const double *, const float *, int32_t *,
                                       float **);
typedef KxResult (*VoxelReleaseFunc)(XObject, int32_t, float *);

void ReleaseVoxel(VSample *s) {
  VolumeElt *e = s->element;
  if (s->voxelArray && e && e->voxel)
    XCOM_METHOD(e->voxel, 10, VoxelReleaseFunc)(e->voxel, s->voxelArrayCount,
                                                (float *)s->voxelArray);
  s->voxelArray = NULL, s->voxelArrayCount = 0;
  if (s->voxelPairs)
    FreeHeap(s->voxelPairs, (size_t)s->voxelCount * 2 * sizeof(float));
  s->voxelPairs = NULL, s->voxelCount = 0;
}

/*
** The ray's voxel intervals: the ray moved into the source's space, the
** source's (enter, leave) pairs back along the world ray.  0 when the
** source answers none.
*/
int32_t VoxelIntervals(VSample *s) {
  VolumeElt *e = s->element;
  Vector o = {s->origin[0], s->origin[1], s->origin[2]}, lo;
  Vector d = {s->origin[0] + s->dir[0], s->origin[1] + s->dir[1], s->origin[2] + s->dir[2]}, ld;
  Matrix4Multiply(&lo, &e->voxelIXfrm, &o);
  Matrix4Multiply(&ld, &e->voxelIXfrm, &d);
  double dv[3] = {ld.x - lo.x, ld.y - lo.y, ld.z - lo.z};
  const double scale = sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
  if (!(scale > 0.0))
    return 0;
  const double origin[3] = {lo.x, lo.y, lo.z};
  const float unit[3] = {(float)(dv[0] / scale), (float)(dv[1] / scale), (float)(dv[2] / scale)};
  int32_t count = 0;
  float *pairs = NULL;
  XCOM_METHOD(e->voxel, 9, VoxelIntervalsFunc)(e->voxel, origin, unit, &count, &pairs);
  s->voxelArray = pairs, s->voxelArrayCount = count;
  if (count <= 0 || !pairs)
    return 0;
  s->voxelPairs = (float *)StdAlloc((size_t)count * 2 * sizeof(float));
  s->voxelCount = count;
  for (int32_t i = 0; i < 2 * count; i++)
    s->voxelPairs[i] = (float)(pairs[i] / scale);  /* source distances in world units */
  s->start = s->voxelPairs[0];
  s->end = fminf(s->voxelPairs[2 * count - 1], s->farDist);
  s->dist = s->start;
  s->voxelIndex = 0;
  return 1;
}

/* Box-tree visit of the ray's particle primitives: their crossings join the list. */
struct PrimVisit {
  VolumeHitList *list;
  BBoxFastRay ray;
};
int32_t RayBoxTest(const void *a, const float box[6]) {
  return BBoxRayIntersectTestFast(box, &((const PrimVisit *)a)->ray);
}
int32_t RayPrimVisit(void *a, const void *element) {
  VolumePrimHits(((PrimVisit *)a)->list, (VolumePrim *)element);
  return 0;
}

/* Box-tree visit of the primitives holding a point: their density and opacity summed. */
struct PointVisit {
  VSample *s;
  float point[3];
  double density, opacity[3];
};
int32_t PointBoxTest(const void *a, const float box[6]) {
  return VolumeBoxContains(((const PointVisit *)a)->point, box);
}
int32_t PointPrimVisit(void *a, const void *element) {
  PointVisit *v = (PointVisit *)a;
  VolumeSample d;
  memset(&d, 0, sizeof d);
  VolumePrim *prim = (VolumePrim *)element;
  v->s->prim = prim;
  if (prim->solid && VolumePrimDensity(v->s->element->voxel, prim, v->s->vector, &d, v->s)) {
    v->density += v->s->finalDensity;
    for (int k = 0; k < 3; k++)
      v->opacity[k] += d.opacity[k];
  }
  return 0;
}

void FreeHitListArm(void *list) { VolumeHitListFree((VolumeHitList *)list); }

/* The texture input packet's two detail words. */
void SetDetail(GV *vector, float weight, int32_t on) {
  SVPktTxtrInput *in = SVTxtrInputPacket(vector);
  if (in)
    in->octaveScale = weight, in->octaveScaleOn = on;
}

}  // namespace

/* VolumeDensityTexture: see rvolumeint.h. */
void VolumeDensityTexture(void *context, GV *vector) {
  RunSlice(((VolumeRayContext *)context)->callerValue1, vector);
}

/* VolumeMarchStartup: raises the march unit's start count. */
void VolumeMarchStartup(void) { gMarchStarts++; }

/* VolumeMarchShutdown: lowers the start count (never below 0). */
void VolumeMarchShutdown(void) {
  if (gMarchStarts > 0)
    gMarchStarts--;
}

/* VolumeMarchStarts: the start count. */
int32_t VolumeMarchStarts(void) { return gMarchStarts; }

/* VolumeShadowOwner: see rvolumeint.h. */
CineItem *VolumeShadowOwner(void) { return tShadowOwner; }

/*
** VolumeRayContextInit: the ray context of the sample vector's ray for the
** element (zero-filled first): the two caller values, the ray's origin,
** direction, inverse direction and slab order, its distances, the bucket,
** and the element's march settings and callbacks.
*/
void VolumeRayContextInit(VolumeRayContext *c, VolumeElt *e, GV *vector, void *v1, void *v2) {
  memset(c, 0, sizeof *c);
  c->callerValue1 = v1, c->callerValue2 = v2;
  c->vector = vector;
  c->ray = vector ? SVRayPacket(vector) : NULL;
  c->bucket = vector ? SVGetBucket(vector) : NULL;
  c->element = e;
  if (c->ray) {
    for (int k = 0; k < 3; k++) {
      c->origin[k] = (float)c->ray->origin[k];
      c->dir[k] = c->ray->direction[k];
      c->invDir[k] = 1.0f / c->dir[k];
      const int32_t neg = c->invDir[k] < 0.0f;
      c->slot[2 * k] = (uint8_t)(neg ? k + 3 : k);
      c->slot[2 * k + 1] = (uint8_t)(neg ? k : k + 3);
    }
    c->farDistance = c->ray->farDistance;
    c->nearDistance = c->ray->nearDistance;
  }
  if (e) {
    c->texAmplitude = e->texAmplitude, c->texScale = e->texScale;
    c->density = (float)e->density, c->level = (float)e->level;
    c->renderMode = e->renderMode, c->stepValue = e->stepMin, c->renderQuality = e->renderQuality;
    c->offset = e->offset;
  }
  c->falloff = VolumePrimFalloff;
  c->sprite = SpriteSample;
}

/*
** VSampleInit: the march state of the context's ray over the intervals
** (zero-filled first): span from the first to the last crossing (surface
** crossings first), the near clip of camera-depth rays, the step factor of
** the element's quality, stride and density, the jittered first distance,
** the element's settings and this worker's light nodes of its lights.
*/
void VSampleInit(GV *vector, VolumeElt *e, VolumeRayContext *c, VolumeIntervals *iv, VSample *s) {
  memset(s, 0, sizeof *s);
  s->vector = vector;
  s->bucket = c->bucket;
  s->element = e;
  s->intervals = iv;
  s->context = c;
  s->ray = SVRayPacket(vector);
  s->position = SVPositionPacket(vector);
  s->volume = SVVolumePacket(vector);
  s->densityPkt = SVDensityPacket(vector);
  s->fluid = SVFluidPacket(vector);
  s->particle = SVParticleSample(vector);
  s->normal = SVSurfNormalPacket(vector);
  s->input = SVTxtrInputPacket(vector);
  s->volRay = SVVolRayPacket(vector);
  const SVPktRay *r = s->ray;
  for (int k = 0; k < 3; k++)
    s->origin[k] = r->origin[k], s->dir[k] = r->direction[k];
  s->nearDist = r->nearDistance;
  s->farDist = r->farDistance;
  s->footprint = r->pathDistance;
  s->weight = r->importance;
  s->bounce = r->depth;
  s->rayFlags = r->rayFlags;
  /* 2. The near clip of rays from the eye. */
  if (s->nearDist < (float)e->nearClip && s->bounce == 0)
    s->nearDist = (float)e->nearClip;
  /* 3. The span. */
  float first = 0.0f, last = 0.0f;
  int32_t any = 0;
  if (iv->surfIntervalCount > 0) {
    for (int32_t i = 0; i < iv->surfIntervalCount; i++) {
      const VolumeSurfInterval *v = &iv->surfIntervals[i];
      first = any ? fminf(first, v->entry) : v->entry, last = any ? fmaxf(last, v->exit) : v->exit;
      any = 1;
    }
  } else {
    for (int32_t i = 0; i < iv->primIntervalCount; i++) {
      const VolumePrimInterval *v = &iv->primIntervals[i];
      first = any ? fminf(first, v->entry) : v->entry, last = any ? fmaxf(last, v->exit) : v->exit;
      any = 1;
    }
    if (!any && iv->primHitCount > 0) {
      first = (float)iv->primHits[0].distance;
      last = (float)iv->primHits[iv->primHitCount - 1].distance;
    }
  }
  s->start = first, s->end = last;
  if (e->kind == VOLKIND_VOLUME && s->start < s->nearDist)
    s->start = s->nearDist;
  if (s->end > s->farDist)
    s->end = s->farDist;
  s->dist = s->start;
  SetPosition(s);
  /* 4. The step factor. */
  const RenderSettings *rs = s->bucket ? s->bucket->settings : NULL;
  const float d = rs && rs->volumeStepDetail > 0.0f ? rs->volumeStepDetail : kStepDetail;
  s->stepDetail = d;
  float f = 21.0f * d / ((float)e->density * 0.01f + 1.0f);
  const int32_t exact = (s->rayFlags & kRayExact) != 0;
  f *= kVolumeMarchStep[QualityIndex(exact ? e->renderQuality : e->shadowQuality)];
  f = fmaxf(f, d);
  if (!exact)
    f /= Clampf(s->weight, 0.75f, 1.0f);
  f *= (float)e->stride;
  if (e->kind == VOLKIND_BLOB)
    f *= 3.0f;
  f = fminf(f, 0.2f * (s->end - s->start));
  s->stepFactor = f;
  /* 5. The jittered first sample. */
  s->dist = s->start + NextJitter(s->bucket) * 0.5f * s->stepFactor;
  s->minStep = s->nearDist * s->stepFactor;
  /* 6. The element's settings. */
  s->density = (float)e->density;
  s->level = Clampf((float)e->level, 0.001f, 0.999f);
  s->texAmplitude = e->texAmplitude, s->texScale = e->texScale;
  s->phaseFwd = (float)e->phaseFwd;
  s->fxSpeed = e->fxSpeed;
  s->textureFX = e->textureFX;
  s->offset = e->offset, s->shadowMode = e->shadowMode;
  s->billboard = e->billboard, s->simpleShade = e->simpleShade;
  if (e->kind == VOLKIND_SPRITE)
    s->spriteMode = 2;
  s->evalDensity = s->evalColor = 1;
  s->densityTexture = VolumeDensityTexture, s->colorShader = ColorShader, s->shadeData = c;
  if (s->bucket) {
    s->motionTime = s->bucket->time;
    for (int k = 0; k < 3; k++)
      s->camera[k] = s->bucket->cameraPos[k], s->cameraUp[k] = (float)s->bucket->cameraMatrix.m[k][1];
  }
  /* 7. This worker's light nodes. */
  void **scratch = s->bucket ? VolumeEltWorkerScratch(e, s->bucket->workerIndex) : NULL;
  if (scratch && e->lights) {
    for (uint32_t i = 0; i < e->lights->count; i++)
      scratch[i] = VolumeFindLightNode((CineItem *)e->lights->elements[i], s->bucket);
    s->lights = scratch;
  }
  /* 8. The matched surfaces of a surface-bounded element. */
  if (e->surfaceItem)
    s->matched = e->matched;
}

/*
** VSample_Next: the next sample of the march: 1 with the sample's distance
** and step filled, 0 when the march is over.  Volumes search coarsely until
** density is met, step back once and then march finely with a step that
** grows with the opacity gathered; sprites visit their slice records.
*/
int32_t VSample_Next(VolumeElt *e, VSample *s, VolumeSample *out) {
  if (e->kind == VOLKIND_SPRITE) {
    const SVPktRay *r = s->ray;
    if (s->tau > 6.0f || s->count > kMaxSamples || s->done || !s->intervals)
      return 0;
    const VolumeIntervals *iv = s->intervals;
    while (s->hitIndex < iv->primHitCount && iv->primHits[s->hitIndex].kind != 3)
      s->hitIndex++;
    if (s->hitIndex >= iv->primHitCount)
      return 0;
    const VolumeHit *h = &iv->primHits[s->hitIndex++];
    const float c = (float)h->distance, w = (float)h->thickness, far = r->farDistance;
    s->prim = h->object ? (VolumePrim *)PrimObjData((const PrimObj *)h->object) : NULL;
    if (c + 0.5f * w <= far) {
      s->dist = c, s->step = w;
    } else if (c - 0.5f * w > far) {
      return 0;
    } else {
      s->step = far - (c - 0.5f * w);
      s->dist = (c - 0.5f * w) + 0.5f * s->step;
    }
    if (s->step == 0.0f)
      return 0;
  } else {
    /* 1, 2. Limits. */
    if (e->voxel && s->voxelPairs)
      s->inside = s->voxelCount > 0;
    if ((s->tau > s->tauMax && s->inside) || s->count > kMaxSamples || s->done)
      return 0;
    /* 3. Density met while searching: one step back, then finely. */
    if (s->tau > 0.0f && !s->inside) {
      s->dist -= s->step;
      s->inside = 1;
      s->tau = 0.0f;
    }
    /* 4, 5. The step. */
    if (s->inside)
      s->step = (s->tau + 1.0f) * (s->dist + s->footprint) * s->stepFactor / 3.0f;
    else
      s->step = (s->dist + s->footprint) * s->stepFactor;
    if (s->input)
      s->input->octaveScale = 1.0f;
    float step = fmaxf(s->minStep, s->step);
    step = fminf(step, 0.2f * (s->end - s->start));
    s->step = step;
    /* 6. The last step runs to the end. */
    if (s->dist + step > s->end) {
      s->step = s->end - s->dist;
      s->dist = s->end;
      s->done = 1;
    } else if (s->voxelPairs) {
      float next = s->dist, unused = 0.0f;
      int32_t index = s->voxelIndex;
      XCOM_METHOD(e->voxel, 6, VoxelAdvanceFunc)(e->voxel, s->dist, s->voxelIndex, &next,
                                                 s->voxelPairs, &index, &unused);
      s->dist = next, s->voxelIndex = index;
    } else {
      s->dist += step;
    }
    /* 7. */
    if (s->dist > s->end || s->step == 0.0f)
      return 0;
  }
  /* 8. The sample. */
  out->distance = s->dist;
  out->step = s->step;
  SetPosition(s);
  s->count++;
  return 1;
}

namespace {

/* Emission: the luminosity colour by luminosity, density and the alpha gradient. */
void Emit(VolumeElt *e, VSample *s, VolumeSample *smp, double density) {
  const SVPktVolume *v = s->volume;
  if (!v || v->volLuminosity == 0.0f)
    return;
  const double g =
      e->rgbaGrad[3] ? GradStackEvaluate(e->rgbaGrad[3], VolumeInputValue(e->rgbaEffect, s->vector))
                     : 1.0;
  for (int k = 0; k < 3; k++)
    smp->color[k] += (double)v->volLuminosityColor[k] * v->volLuminosity * density * g;
}

void AddSample(VSample *s, const VolumeSample *smp) {
  if (s->volRay && s->volRay->vray)
    VRayAddVolume(s->volRay->vray, (const VRayVolume *)smp);
}

/* The density, colour and opacity sum of the sample over the intervals that hold it. */
double DensityAt(VolumeElt *e, VSample *s, VolumeSample *smp) {
  VolumeIntervals *iv = s->intervals;
  double sum = 0.0;
  if ((iv->primIntervalCount == 0 && iv->surfIntervalCount == 0) || Clipped(s))
    return 0.0;
  if (iv->surfIntervalCount == 0) {
    int32_t held = 0;
    float nextEntry = INFINITY;
    for (int32_t i = 0; i < iv->primIntervalCount; i++) {
      const VolumePrimInterval *v = &iv->primIntervals[i];
      if (!(s->dist >= v->entry && s->dist <= v->exit)) {
        if (v->entry > s->dist && v->entry < nextEntry)
          nextEntry = v->entry;
        continue;
      }
      held = 1;
      if (!v->prim || !v->prim->solid)
        continue;
      if (s->normal)
        memcpy(s->normal->wNorm, v->entryNormal, sizeof v->entryNormal);
      s->prim = v->prim;
      VolumeSample d;
      memset(&d, 0, sizeof d);
      if (!VolumePrimDensity(e->voxel, v->prim, s->vector, &d, s))
        continue;
      sum += s->finalDensity;
      for (int k = 0; k < 3; k++) {
        smp->color[k] += d.color[k] * s->finalDensity;
        smp->opacity[k] += d.opacity[k];
      }
    }
    if (!held && nextEntry < INFINITY)
      s->dist = fmaxf(s->dist, nextEntry - s->step);
  } else {
    for (int32_t i = 0; i < iv->surfIntervalCount; i++) {
      const VolumeSurfInterval *v = &iv->surfIntervals[i];
      if (!(s->dist >= v->entry && s->dist <= v->exit))
        continue;
      if (s->interval.surface != v->surface || s->interval.entry != v->entry)
        memcpy(s->probeDir, v->entryNormal, sizeof s->probeDir);
      s->interval = *v;
      VolumeSample d;
      memset(&d, 0, sizeof d);
      if (VolumeSurfDensity(e, s->vector, &d, s)) {
        sum += s->finalDensity;
        for (int k = 0; k < 3; k++) {
          smp->color[k] += d.color[k] * s->finalDensity;
          smp->opacity[k] += d.opacity[k];
        }
      }
      break;
    }
  }
  return sum;
}

void MarchEnd(void *state) {
  VSample *s = (VSample *)state;
  VolumeHitListFree(&s->shadowHits);
  ReleaseVoxel(s);
}

}  // namespace

/*
** Voxel_VolumeRender: the march of a volume element over the intervals.
** Each sample found inside gets its density (summed over the primitive or
** surface intervals holding it), an opacity that ends the march at tauMax
** (3 for shadow rays, 6 else; the last sample scaled to reach it exactly),
** its light (lit rays) and emission, and is added to the ray.
*/
void Voxel_VolumeRender(VolumeElt *e, VolumeRayContext *c, VolumeIntervals *iv) {
  VSample s;
  VSampleInit(c->vector, e, c, iv, &s);
  const int32_t lit = s.volRay && (s.volRay->mode & 1);
  if ((s.rayFlags & kRayShadow) && !lit && !e->shadowMode)
    return;
  if (e->surfaceItem && iv->surfIntervalCount == 0)
    return;
  s.tauMax = (s.rayFlags & kRayShadow) ? 3.0f : 6.0f;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, MarchEnd, &s);
  if (e->voxel && !VoxelIntervals(&s)) {
    CkptEnd();
    return;
  }
  VolumeSample smp;
  while (VSample_Next(e, &s, &smp)) {
    memset(smp.color, 0, sizeof smp.color);
    memset(smp.opacity, 0, sizeof smp.opacity);
    const double sum = DensityAt(e, &s, &smp);
    double L = 0.0;
    if (sum > 0.0) {
      if (lit) {  /* unlit samples keep no colour (below) */
        const double alpha = 1.0 - exp(-0.5 * sum / log2(s.density + 1.0));
        for (int k = 0; k < 3; k++)
          smp.color[k] *= alpha / sum;
      }
      L = Lum(smp.opacity);
      if (!lit)
        L *= e->shadOpacity;
    }
    if (s.inside && s.tau + L > s.tauMax) {
      const double f = (s.tauMax - s.tau) / L;
      for (int k = 0; k < 3; k++)
        smp.color[k] *= f, smp.opacity[k] *= f;
      smp.step *= f;
      L = s.tauMax - s.tau;
      s.done = 1;
    }
    s.tau += (float)L;
    if (!s.inside || (sum < 0.02 * smp.step && !(e->matched && e->matched->count > 0)))
      continue;
    if (lit && s.volume && s.volume->volScattering * e->scattering > 0.0)
      VolumeLightSample(e, &s, &smp);
    else
      memset(smp.color, 0, sizeof smp.color);
    Emit(e, &s, &smp, sum);
    AddSample(&s, &smp);
  }
  CkptEnd();
}

/*
** Voxel_SpriteRender: the march of a sprite element over its slice
** records (lit rays only): each slice's density, colour and opacity, lit
** and with its emission, added to the ray.
*/
void Voxel_SpriteRender(VolumeElt *e, VolumeRayContext *c, VolumeIntervals *iv) {
  VSample s;
  VSampleInit(c->vector, e, c, iv, &s);
  const int32_t lit = s.volRay && (s.volRay->mode & 1);
  if ((s.rayFlags & kRayShadow) || !lit)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, MarchEnd, &s);
  VolumeSample smp;
  while (VSample_Next(e, &s, &smp)) {
    if (Clipped(&s) || !s.prim || !s.prim->solid)
      continue;
    memset(smp.color, 0, sizeof smp.color);
    memset(smp.opacity, 0, sizeof smp.opacity);
    if (!VolumePrimDensity(e->voxel, s.prim, s.vector, &smp, &s) || s.finalDensity <= 0.0f)
      continue;
    const double density = s.finalDensity;
    if (!s.billboard && !s.simpleShade) {
      const double a = 1.0 - exp(-0.5 * density / log2(s.density + 1.0));
      for (int k = 0; k < 3; k++)
        smp.color[k] *= a;
    }
    s.tau += (float)Lum(smp.opacity);
    VolumeLightSample(e, &s, &smp);
    Emit(e, &s, &smp, density);
    AddSample(&s, &smp);
  }
  CkptEnd();
}

/* ---- The element march --------------------------------------------------------------------- */

/*
** VolumePrimHits: the primitive's crossings of the list's ray (at the
** bucket's motion-blur time; slice or inside records for kinds other than
** volume) appended to the primitive hits, the arrays doubled as they fill
** (a failed growth stops the appending).  In constant mode (renderMode 0)
** the primitive is marched instead.
*/
void VolumePrimHits(VolumeHitList *list, VolumePrim *prim) {
  VolumeRayContext *c = list->context;
  if (!c || !prim || !prim->solid)
    return;
  if (c->renderMode == 0) {
    VolumePrimMarch(prim, c);
    return;
  }
  const SVPktRay *r = c->ray;
  const Vector o = {r->origin[0], r->origin[1], r->origin[2]},
               d = {r->direction[0], r->direction[1], r->direction[2]};
  PrimHit hits[3];
  const int32_t kind = c->element ? c->element->kind : VOLKIND_VOLUME;
  const int32_t n = PrimObjIntersectM(prim->solid, &o, &d, c->bucket ? c->bucket->time : 0.0f,
                                      hits, kind != VOLKIND_VOLUME);
  for (int32_t i = 0; i < n; i++)
    if (!Volume_AddPrimHit(list, (const VolumeHit *)&hits[i]))
      return;
}

namespace {

/*
** The angular stepping of a cone seen from its apex over h steps, from the
** entry (the ray origin when the entry is not ahead) to the exit; left off
** (uniform steps) for nearly parallel rays or a point at the apex.
*/
void ConeStart(const VolumePrim *prim, VSample *s, float h) {
  Vector apex;
  PrimObjPos(prim->solid, &apex);
  const double a0[3] = {apex.x, apex.y, apex.z};
  const float from = s->start > 0.0f ? s->start : 0.0f, to = fminf(s->end, s->farDist);
  double v[3], w[3];
  for (int k = 0; k < 3; k++) {
    v[k] = s->origin[k] + (double)s->dir[k] * from - a0[k];
    w[k] = s->origin[k] + (double)s->dir[k] * to - a0[k];
  }
  const double a = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double wl = sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  if (!(a > 0.0) || !(wl > 0.0))
    return;
  double cosTotal = (v[0] * w[0] + v[1] * w[1] + v[2] * w[2]) / (a * wl);
  cosTotal = cosTotal < -1.0 ? -1.0 : cosTotal > 1.0 ? 1.0 : cosTotal;
  const double cosPhi = cos(acos(cosTotal) / h);
  if (cosPhi >= 0.99)
    return;
  double cosPsi = (s->dir[0] * v[0] + s->dir[1] * v[1] + s->dir[2] * v[2]) / a;
  cosPsi = cosPsi < -1.0 ? -1.0 : cosPsi > 1.0 ? 1.0 : cosPsi;
  s->coneSteps = 1;
  s->coneA = (float)a;
  s->coneCosPhi = (float)cosPhi, s->coneSinPhi = (float)sqrt(1.0 - cosPhi * cosPhi);
  s->coneCosPsi = (float)cosPsi, s->coneSinPsi = (float)sqrt(1.0 - cosPsi * cosPsi);
  s->start = from;
}

}  // namespace

/*
** VolumePrimStep: the next sample of a constant-mode march: one in the
** middle of the span (mode 2), or floor(h) steps of the span jittered at
** the start (modes 0 and 1, h the step count scaled by the ray's weight);
** spot-light cones step by equal angles seen from the apex.  1 while there
** is a sample, with the position packet and the sample's distance and step.
*/
int32_t VolumePrimStep(VolumePrim *prim, VolumeSample *out, VSample *s) {
  VolumeRayContext *c = s->context;
  const float far = s->farDist;
  if (c->renderMode == 2) {
    if (s->count > 0)
      return 0;
    s->step = s->end - s->start;
    s->dist = s->start + 0.5f * s->step;
  } else {
    const int32_t steps = c->stepValue < 4 ? 4 : c->stepValue > 10000 ? 10000 : c->stepValue;
    float h = Clampf(s->weight, 0.1f, 1.0f) * (float)steps;
    h = c->lightFlag ? fmaxf(h, 6.0f) : fmaxf(h, 0.5f * (float)steps);
    if (s->count >= (int32_t)floorf(h))
      return 0;
    if (s->count == 0) {
      s->step = (fminf(s->end, far) - s->start) / h;
      if (c->lightFlag && prim->solid && PrimObjType(prim->solid) == PRIM_CONE)
        ConeStart(prim, s, h);
      if (!s->coneSteps)
        s->dist = s->start + NextJitter(s->bucket) * 0.5f * s->step;
    } else if (!s->coneSteps) {
      s->dist += s->step;
    }
    if (s->coneSteps) {
      /* The next of equal angles seen from the apex. */
      const float den = s->coneCosPhi * s->coneSinPsi - s->coneSinPhi * s->coneCosPsi;
      const float step = den != 0.0f ? s->coneA * s->coneSinPhi / den : 0.0f;
      s->step = step;
      s->dist = (s->count == 0 ? s->start : s->dist) + step;
      if (step != 0.0f) {
        const float cosPsi = s->coneSinPhi * s->coneSinPsi + s->coneCosPhi * s->coneCosPsi;
        s->coneSinPsi = den, s->coneCosPsi = cosPsi;
        s->coneA = step * cosPsi + s->coneA * s->coneCosPhi;
      }
    }
  }
  if (s->dist > far)
    return 0;
  SetPosition(s);
  if (s->position) {
    for (int k = 0; k < 3; k++)
      s->position->wPos[k] = s->pos[k];
    s->position->spot = s->step;
  }
  out->distance = s->dist;
  out->step = s->step;
  s->count++;
  return 1;
}

namespace {

struct PrimMarchSaved {
  VSample *s;
  double wPos[3], oPos[3];
  float wNorm[3];
};

void PrimMarchRestore(void *data) {
  PrimMarchSaved *v = (PrimMarchSaved *)data;
  VSample *s = v->s;
  if (s->position)
    memcpy(s->position->wPos, v->wPos, sizeof v->wPos), memcpy(s->position->oPos, v->oPos, sizeof v->oPos);
  if (s->normal)
    memcpy(s->normal->wNorm, v->wNorm, sizeof v->wNorm);
  VolumeHitListFree(&s->shadowHits);
}

/* The distance of the sample from where a distant light's volume starts, the light's own place
   (its primitive's position at the sample's time): the light's position names only the way
   towards it, which is no place to measure the beam's fading from. */
float FromLightBase(const PrimObj *solid, const VSample *s) {
  Vector at, v;
  PrimObjPos(solid, &at);
  PrimObjVel(solid, &v);
  const double t = s->motionTime;
  const double d[3] = {s->pos[0] - (at.x + v.x * t), s->pos[1] - (at.y + v.y * t), s->pos[2] - (at.z + v.z * t)};
  return (float)sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

/* The march of VolumePrimMarch between the ray's crossings, from the sample set up there; 2.
   Kept apart so that its checkpoint covers only this frame.  Propagates a failure, with the
   sample's packets put back. */
int32_t MarchPrimSteps(VolumePrim *prim, VolumeRayContext *c, VSample *s, PrimMarchSaved *saved,
                       const PrimHit *hits, void *lightNode) {
  GV *vector = c->vector;
  VolumeElt *e = c->element;
  const LgtSource *const light = (const LgtSource *)lightNode;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, PrimMarchRestore, saved);
  if (s->normal)
    for (int k = 0; k < 3; k++)
      s->normal->wNorm[k] = -s->dir[k];
  s->start = (float)hits[0].t;
  s->end = fminf((float)hits[1].t, s->farDist);
  if (s->particle) {
    s->particle->age = prim->time, s->particle->length = prim->third;
    s->particle->ID = prim->random, s->particle->dissolve = prim->dissolve;
  }
  const uint32_t visibility = e ? e->surfFlags.surfFlagBits : 0;
  VolumeSample smp;
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(vector);
  while (VolumePrimStep(prim, &smp, s)) {
    memset(smp.color, 0, sizeof smp.color);
    memset(smp.opacity, 0, sizeof smp.opacity);
    if (light && src) {
      /* The light's sample for the density: its position and the way to the sample. */
      float d[3], len = 0.0f;
      for (int k = 0; k < 3; k++) {
        src->position[k] = light->pos[k] + light->motion[k] * s->motionTime;
        d[k] = light->directional ? -src->position[k] : s->pos[k] - src->position[k];
        len += d[k] * d[k];
      }
      len = sqrtf(len);
      for (int k = 0; k < 3; k++)
        src->direction[k] = light->directional ? -d[k] : (len > 0.0f ? d[k] / len : 0.0f);
      src->distance = light->directional ? -1.0f : len;
    }
    if (!VolumePrimDensity(e ? e->voxel : NULL, prim, vector, &smp, s))
      continue;
    if (c->lightFlag) {
      float dir[3] = {0, 0, 0}, col[3] = {0, 0, 0}, dist = 0.0f, cache[15];
      VolumeLightContribution(s, lightNode, s->pos, dir, col, &dist, cache, 1, 1);
      if (c->renderMode == 0 && prim->solid && PrimObjType(prim->solid) == PRIM_CONE) {
        /* A spot cone's light is the light a third of a step either side (from the cached
           colour, so only their shadowing differs) weighted 0.2 each around 0.6 of its own. */
        for (int k = 0; k < 3; k++)
          col[k] *= 0.6f;
        for (int side = -1; side <= 1; side += 2) {
          float at[3], sideDir[3] = {0, 0, 0}, sideCol[3] = {0, 0, 0}, sideDist = 0.0f;
          for (int k = 0; k < 3; k++)
            at[k] = (float)(s->origin[k] + s->dir[k] * (smp.distance + 0.333f * (float)side * smp.step));
          VolumeLightContribution(s, lightNode, at, sideDir, sideCol, &sideDist, cache, 0, 1);
          for (int k = 0; k < 3; k++)
            col[k] += 0.2f * sideCol[k];
        }
        if (s->position)
          for (int k = 0; k < 3; k++)
            s->position->wPos[k] = s->pos[k];
      }
      if (light && light->directional)
        dist = FromLightBase(prim->solid, s);
      float L = 2.0f - (dir[0] * s->dir[0] + dir[1] * s->dir[1] + dir[2] * s->dir[2]);
      const SVPktVolume *v = s->volume;
      const float m = v ? v->volScattering : 0.0f, size = prim->size;
      const float ex = v ? v->volRedShift : 0.0f;
      for (int k = 0; k < 3; k++) {
        double f = col[k] * L;
        if (m > 0.0f && size > 0.0f) {
          const double kk = 10.0 * m * (k == 0 ? 1.0 : pow(k + 1.0, ex)) / size;
          if (kk > 0.0)
            f *= exp(-kk * dist);
        }
        smp.color[k] *= f;
      }
    } else if (s->lights && e->lights) {
      double sum[3] = {0, 0, 0};
      for (uint32_t i = 0; i < e->lights->count; i++) {
        float dir[3] = {0, 0, 0}, col[3] = {0, 0, 0}, dist = 0.0f, cache[15];
        if (!s->lights[i])
          continue;
        VolumeLightContribution(s, s->lights[i], s->pos, dir, col, &dist, cache, 1,
                                (visibility & 0x20u) != 0);
        const float phase = VolumePhase(s, dir);
        for (int k = 0; k < 3; k++)
          sum[k] += col[k] * phase;
      }
      const double M = 10.0 * (1.0 - exp(-10.0 * s->finalDensity / log2(s->density + 1.0)));
      for (int k = 0; k < 3; k++)
        smp.color[k] *= sum[k] * M;
    }
    AddSample(s, &smp);
  }
  CkptEnd();
  PrimMarchRestore(saved);
  return 2;
}

}  // namespace

/*
** VolumePrimMarch: the constant-mode march of one primitive (lit rays only)
** between the ray's crossings of it: each sample's density, lit by the
** element's lights with the phase term (light volumes: by their light, a
** spot cone's over three points a third of a step apart), added to the ray.  2 when it marched, 0 otherwise; the sample's position
** and normal packets are put back.
*/
int32_t VolumePrimMarch(VolumePrim *prim, VolumeRayContext *c) {
  GV *vector = c->vector;
  SVPktVolRay *vr = SVVolRayPacket(vector);
  if (!vr || !(vr->mode & 1) || !prim || !prim->solid)
    return 0;
  VolumeElt *e = c->element;
  VSample s;
  memset(&s, 0, sizeof s);
  s.vector = vector, s.bucket = c->bucket, s.element = e, s.context = c;
  s.ray = SVRayPacket(vector);
  s.position = SVPositionPacket(vector), s.volume = SVVolumePacket(vector);
  s.densityPkt = SVDensityPacket(vector), s.fluid = SVFluidPacket(vector);
  s.particle = SVParticleSample(vector), s.normal = SVSurfNormalPacket(vector);
  s.input = SVTxtrInputPacket(vector), s.volRay = vr;
  s.lightVolume = c->lightFlag, s.offset = c->offset;
  s.texAmplitude = c->texAmplitude, s.texScale = c->texScale;
  s.density = c->density, s.level = Clampf(c->level, 0.001f, 0.999f);
  s.prim = prim;
  s.evalDensity = s.evalColor = 1;
  s.densityTexture = VolumeDensityTexture, s.colorShader = ColorShader, s.shadeData = c;
  const SVPktRay *r = s.ray;
  for (int k = 0; k < 3; k++)
    s.origin[k] = r->origin[k], s.dir[k] = r->direction[k];
  s.farDist = r->farDistance, s.weight = r->importance, s.rayFlags = r->rayFlags;
  s.footprint = r->pathDistance;
  if (s.bucket)
    s.motionTime = s.bucket->time;
  PrimMarchSaved saved;
  saved.s = &s;
  if (s.position)
    memcpy(saved.wPos, s.position->wPos, sizeof saved.wPos), memcpy(saved.oPos, s.position->oPos, sizeof saved.oPos);
  if (s.normal)
    memcpy(saved.wNorm, s.normal->wNorm, sizeof saved.wNorm);
  /* 3. Lights. */
  void *lightNode = NULL;
  if (!c->lightFlag) {
    void **scratch = s.bucket ? VolumeEltWorkerScratch(e, s.bucket->workerIndex) : NULL;
    if (scratch && e->lights) {
      for (uint32_t i = 0; i < e->lights->count; i++)
        scratch[i] = VolumeFindLightNode((CineItem *)e->lights->elements[i], s.bucket);
      s.lights = scratch;
    }
    s.shadowMode = e->shadowMode, s.phaseFwd = (float)e->phaseFwd;
  } else {
    lightNode = VolumeFindLightNode(prim->item, s.bucket);
    if (!lightNode)
      return 0;
  }
  /* 4. The crossings. */
  const Vector o = {r->origin[0], r->origin[1], r->origin[2]},
               d = {r->direction[0], r->direction[1], r->direction[2]};
  PrimHit hits[3];
  if (PrimObjIntersectM(prim->solid, &o, &d, s.motionTime, hits, 0) != 2)
    return 0;
  return MarchPrimSteps(prim, c, &s, &saved, hits, lightNode);
}

/*
** VolumeEltMarch: the element's answer to a ray (slot 9): nothing without a
** main primitive, without the density slice (blobs aside) or for a ray the
** element's visibility ignores; otherwise the ray's crossings of the
** matched surfaces and of the primitives the ray's box test finds (or the
** main one), paired into intervals and marched by the element's kind.
** Result 0; a failure propagates with the hit list freed.
*/
KxResult VolumeEltMarch(VolumeElt *e, void *v1, void *v2, GV *vector) {
  if (!e || !vector || !e->mainPrim || (!v1 && e->kind != VOLKIND_BLOB))
    return 0;
  const SVPktRay *r = SVRayPacket(vector);
  if (!r || VolumeRayIgnored(e, r, SVGetBucket(vector)))
    return 0;
  VolumeRayContext c;
  VolumeRayContextInit(&c, e, vector, v1, v2);
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeHitListArm, &list);
  VolumeHitListInit(&list);
  list.context = &c;
  if (e->matched && e->matched->count > 0)
    VolumeHitSurfaceInside(e->matched, vector, c.bucket, &list, NULL, 0.0f, c.origin, c.dir, 0, 0);
  SetDetail(vector, 1.0f, 1);
  if (e->prims && e->primCount > 0) {
    PrimVisit visit;
    visit.list = &list;
    memcpy(visit.ray.origin, c.origin, sizeof c.origin);
    memcpy(visit.ray.invDir, c.invDir, sizeof c.invDir);
    memcpy(visit.ray.dir, c.dir, sizeof c.dir);
    visit.ray.farLimit = c.farDistance, visit.ray.nearLimit = c.nearDistance;
    memcpy(visit.ray.slot, c.slot, sizeof c.slot);
    BoxTreeEnumerate(e->prims, &visit, RayBoxTest, RayPrimVisit);
  } else {
    VolumePrimHits(&list, e->mainPrim);
  }
  if (e->renderMode != 0 && (list.primHitCount > 0 || list.surfHitCount > 0)) {
    VolumeIntervals iv;
    VolumeHitIntervals(&list, &iv, c.dir);
    if (e->kind == VOLKIND_VOLUME)
      Voxel_VolumeRender(e, &c, &iv);
    else if (e->kind == VOLKIND_SPRITE)
      Voxel_SpriteRender(e, &c, &iv);
  }
  SetDetail(vector, 1.0f, 0);
  CkptEnd();
  VolumeHitListFree(&list);
  return 0;
}

/* ---- Lighting ------------------------------------------------------------------------------ */

/* VolumeFindLightNode: the first light source of the bucket's light cache for the item. */
void *VolumeFindLightNode(CineItem *light, Bucket *bucket) {
  const LgtCache *cache = bucket ? (const LgtCache *)bucket->lightCache : NULL;
  for (LgtSource *L = cache ? cache->firstSource : NULL; L; L = L->next)
    if (L->item == light)
      return L;
  return NULL;
}

/* VolumePhase: (1 - g^2) / (1 + g (d . r))^2 for the light direction d and the ray's r. */
float VolumePhase(const VSample *s, const float d[3]) {
  const float g = s->phaseFwd;
  const float dr = d[0] * s->dir[0] + d[1] * s->dir[1] + d[2] * s->dir[2];
  const float den = 1.0f + g * dr;
  return den != 0.0f ? (1.0f - g * g) / (den * den) : 0.0f;
}

namespace {

struct ShadowSaved {
  VSample *s;
  float pos[3];
  VolumePrim *prim;
  float density, finalDensity, dist, step;
  int32_t evalColor, shadowMarch;
  VolumeSurfInterval interval;
};

void ShadowRestore(void *data) {
  ShadowSaved *v = (ShadowSaved *)data;
  VSample *s = v->s;
  memcpy(s->pos, v->pos, sizeof v->pos);
  s->prim = v->prim, s->sampleDensity = v->density, s->finalDensity = v->finalDensity;
  s->dist = v->dist, s->step = v->step;
  s->evalColor = v->evalColor, s->shadowMarch = v->shadowMarch;
  s->interval = v->interval;
}

/*
** The optical depth toward the light through the element's own density
** from the sample (direction d from the light toward it), up to
** shadOpacity x depth = 3; steps growing by half the base step each.
*/
float SelfShadowDepth(VSample *s, const float d[3]) {
  VolumeElt *e = s->element;
  ShadowSaved saved;
  saved.s = s;
  memcpy(saved.pos, s->pos, sizeof saved.pos);
  saved.prim = s->prim, saved.density = s->sampleDensity, saved.finalDensity = s->finalDensity;
  saved.dist = s->dist, saved.step = s->step;
  saved.evalColor = s->evalColor, saved.shadowMarch = s->shadowMarch;
  saved.interval = s->interval;
  volatile float n = 0.0f;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0.0f;
  }
  CkptArm1(1, ShadowRestore, &saved);
  if (s->input)
    s->input->octaveScale = Clampf(expf(1.0f - s->tau), 0.0f, 1.0f);
  const float base = fmaxf(s->minStep, kVolumeShadowStep[QualityIndex(e->shadowQuality)] * saved.step);
  float x = NextJitter(s->bucket) * 0.25f * saved.step;
  const float startFalloff = s->lastFalloff;
  s->evalColor = 0;
  const int32_t surfaceBounded = e->surfaceItem != NULL;
  for (int32_t k = 0; k <= kMaxSamples && base > 0.0f; k++) {
    const float len = (1.0f + 0.5f * (float)k) * base;
    float p[3];
    for (int i = 0; i < 3; i++)
      p[i] = saved.pos[i] - d[i] * x;
    memcpy(s->pos, p, sizeof p);
    s->step = len;
    double sum = 0.0, op[3] = {0, 0, 0};
    if (!Clipped(s)) {
      if (surfaceBounded) {
        const VolumeIntervals *iv = &s->shadowIntervals;
        if (iv->surfIntervalCount <= 0 || x > iv->surfIntervals[iv->surfIntervalCount - 1].exit)
          break;
        const float lastExit = iv->surfIntervals[iv->surfIntervalCount - 1].exit;
        if (x + len > lastExit)
          s->step = fmaxf(lastExit - x, 0.0f);
        for (int32_t i = 0; i < iv->surfIntervalCount; i++) {
          const VolumeSurfInterval *v = &iv->surfIntervals[i];
          if (!(x >= v->entry && x <= v->exit))
            continue;
          s->interval = *v;
          s->dist = x;
          s->shadowMarch = 1, s->shadowStartFalloff = startFalloff, s->shadowDistance = x;
          VolumeSample smp;
          memset(&smp, 0, sizeof smp);
          if (VolumeSurfDensity(e, s->vector, &smp, s)) {
            sum += s->finalDensity;
            for (int c = 0; c < 3; c++)
              op[c] += smp.opacity[c];
          }
          break;
        }
      } else {
        if (!VolumeBoxContains(p, e->bound))
          break;
        PointVisit visit;
        memset(&visit, 0, sizeof visit);
        visit.s = s;
        memcpy(visit.point, p, sizeof p);
        if (e->prims && e->primCount > 0)
          BoxTreeEnumerate(e->prims, &visit, PointBoxTest, PointPrimVisit);
        else if (e->mainPrim)
          PointPrimVisit(&visit, e->mainPrim);
        sum = visit.density;
        memcpy(op, visit.opacity, sizeof op);
      }
    }
    if (sum > 0.0)
      n = n + (float)Lum(op);
    if (e->shadOpacity * n >= 3.0)
      break;
    x += len;
  }
  CkptEnd();
  ShadowRestore(&saved);
  return n;
}

}  // namespace

/*
** VolumeLightContribution: the light of one light source arriving at the
** position: its direction (from the light), its colour and its distance.
** The light's colour is evaluated (and cached) or taken from the cache;
** with shadows, a shadow ray (or the light's deep shadow map) and, for
** volumes with shadowMode, the march toward the light through the
** element's own density attenuate it.  Nothing (the outputs kept) without
** a light source or with the frame's light evaluation off.  The worker's
** shadow filter keeps shadows to samples whose flag word carries 0x20.
*/
void VolumeLightContribution(VSample *s, void *node, const float position[3], float dirOut[3],
                             float colorOut[3], float *distOut, float cache[15], int32_t evaluate,
                             int32_t shadows) {
  LgtSource *L = (LgtSource *)node;
  GV *vector = s->vector;
  Bucket *b = s->bucket;
  if (!L || !vector || !b || (b->settings && b->settings->lightEvaluationOff))
    return;
  /* 2, 3. The light's position and direction. */
  if (s->position)
    for (int k = 0; k < 3; k++)
      s->position->wPos[k] = position[k];
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(vector);
  LightColorPacket *color = (LightColorPacket *)SVLightColorPacket(vector);
  float lp[3], local[3] = {0, 0, 0}, normal[3] = {0, 0, 0};
  if (L->samples < 1 || !L->iface) {
    for (int k = 0; k < 3; k++)
      lp[k] = L->pos[k] + L->motion[k] * s->motionTime;
  } else {
    const float reference[3] = {0.0f, -1.0f, 0.0f};
    TBX_CALL(TBXLIGHT, TbxLight, L->iface, Sample)(L->iface, 0.5f, 0.5f, reference, lp, local,
                                                   normal, s->motionTime);
  }
  float dir[3], distance;
  if (L->directional) {
    for (int k = 0; k < 3; k++)
      dir[k] = -lp[k];
    const float dx = position[0] - lp[0], dy = position[1] - lp[1], dz = position[2] - lp[2];
    distance = sqrtf(dx * dx + dy * dy + dz * dz);
  } else {
    for (int k = 0; k < 3; k++)
      dir[k] = position[k] - lp[k];
    distance = sqrtf(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (distance > 0.0f)
      for (int k = 0; k < 3; k++)
        dir[k] /= distance;
  }
  if (src) {
    memcpy(src->position, lp, sizeof lp), memcpy(src->local, local, sizeof local);
    memcpy(src->lightNormal, normal, sizeof normal);
    memcpy(src->direction, dir, sizeof dir);
    src->distance = L->directional ? 1e16f : distance;
    src->cosine = 1.0f;
    src->source = L, src->item = L->item;
  }
  memcpy(dirOut, dir, sizeof dir);
  *distOut = distance;
  /* 4. The light's colour, the sample's volume values kept. */
  if (!color)
    return;
  if (evaluate) {
    SVPktVolume keep;
    if (s->volume)
      keep = *s->volume;
    if (L->colorSlice && s->position) {
      double oPos[3];
      memcpy(oPos, s->position->oPos, sizeof oPos);
      for (int k = 0; k < 3; k++)
        s->position->oPos[k] = local[k];
      TBX_CALL(TBXSLICE, TbxSlice, L->colorSlice, Evaluate)(L->colorSlice, vector);
      memcpy(s->position->oPos, oPos, sizeof oPos);
    }
    if (s->volume)
      *s->volume = keep;
    memcpy(cache, color, 15 * sizeof(float));
  } else {
    memcpy(color, cache, 15 * sizeof(float));
  }
  /* 5. The intensity. */
  const float intensity = color->intensity;
  if (intensity == 0.0f) {
    colorOut[0] = colorOut[1] = colorOut[2] = 0.0f;
    return;
  }
  float c[3], shadow[3];
  for (int k = 0; k < 3; k++)
    c[k] = color->color[k] * intensity, shadow[k] = color->shadowColor[k] * intensity;
  const float exponent = s->volume ? s->volume->volRedShift : 0.0f;
  /* 6. Surface shadows, on every sample unless the worker filters them. */
  const SVPktSurfFlags *flags = b->shadowFilter && !s->lightVolume ? SVShadeFlags(vector) : NULL;
  const int32_t received = !b->shadowFilter || s->lightVolume ||
                           (flags && (flags->surfFlagBits & 0x20u));
  const int32_t apply = shadows && L->shadType != 0 && received;
  if (apply) {
    GV *sh = RayPush(b);
    if (sh) {
      SVPktRay *r = SVRayPacket(sh);
      for (int k = 0; k < 3; k++)
        r->origin[k] = position[k], r->direction[k] = -dir[k];
      r->nearDistance = 1e-12f;
      r->farDistance = distance == -1.0f ? 1e16f : (L->directional ? 1e16f : distance);
      r->pathDistance = 3.0f * s->dist;
      void *to = SVLightSourcePacket(sh);
      if (to && src)
        memcpy(to, src, sizeof *src);
      SVPktShadeOpacity *op = SVShadeOpacityPacket(sh);
      if (op)
        op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.0f;
      volatile double blocked = 0.0;
      CineItem *const owner = tShadowOwner;
      if (CKPT_BEGIN()) {
        tShadowOwner = owner;
        RayPop(b);
        CkptPropagate();
        return;
      }
      if (L->shadType == 1) {
        r->rayFlags = kVolumeShadowFlags;
        tShadowOwner = s->element ? s->element->item : NULL;
        blocked = RayEvaluate(b, sh);
        tShadowOwner = owner;
      } else if (L->shadowMap) {
        const float f = -(dir[0] * s->dir[0] + dir[1] * s->dir[1] + dir[2] * s->dir[2]);
        blocked = DSMapRayEvaluate((DSMap *)L->shadowMap, sh, f);
      }
      CkptEnd();
      int32_t finished = 0;
      if (blocked > 0.0 && op) {
        const float t = Lumf(op->opacity);
        if (s->lightVolume && t >= 1.0f) {
          c[0] = c[1] = c[2] = 0.0f;
          finished = 1;
        } else if (t > 0.95f) {
          Attenuate(c, 3.0f, exponent);
          finished = 1;
        } else if (L->shadType == 1) {
          for (int k = 0; k < 3; k++)
            c[k] += (shadow[k] - c[k]) * op->opacity[k];
        }
      }
      VolumeElt *e = s->element;
      if (!finished && e && e->surfaceItem && s->shadowMode && L->shadType == 1 && s->matched &&
          (c[0] != 0.0f || c[1] != 0.0f || c[2] != 0.0f)) {
        s->shadowHits.context = s->context;
        s->shadowHits.surfHitCount = s->shadowHits.surfIntervalCount = 0;
        s->shadowHits.primHitCount = s->shadowHits.primIntervalCount = 0;
        const float o[3] = {position[0], position[1], position[2]};
        const float back[3] = {-dir[0], -dir[1], -dir[2]};
        VolumeHitSurfaceInside(s->matched, vector, b, &s->shadowHits, NULL, 0.0f, o, back, 0, 1);
        VolumeHitIntervals(&s->shadowHits, &s->shadowIntervals, back);
      }
      RayPop(b);
      if (finished) {
        memcpy(colorOut, c, sizeof c);
        return;
      }
    }
  }
  /* 7. Self-shadowing. */
  VolumeElt *e = s->element;
  if (apply && e && e->kind == VOLKIND_VOLUME && s->shadowMode && !s->lightVolume &&
      (c[0] != 0.0f || c[1] != 0.0f || c[2] != 0.0f)) {
    const float n = SelfShadowDepth(s, dir);
    if (n > 0.0f)
      Attenuate(c, fminf((float)e->shadOpacity * n, 3.0f), exponent);
  }
  memcpy(colorOut, c, sizeof c);
}

/*
** VolumeLightSample: the sample's colour times twice the light gathered
** from the element's lights (each by its phase weight and the element's
** scattering) and the ambient term.
*/
void VolumeLightSample(VolumeElt *e, VSample *s, VolumeSample *smp) {
  s->scattered[0] = s->scattered[1] = s->scattered[2] = 0.0f;
  const int32_t shadows = (e->surfFlags.surfFlagBits & 0x20u) != 0;
  for (uint32_t i = 0; s->lights && e->lights && i < e->lights->count; i++) {
    if (!s->lights[i])
      continue;
    float dir[3] = {0, 0, 0}, col[3] = {0, 0, 0}, dist = 0.0f, cache[15];
    VolumeLightContribution(s, s->lights[i], s->pos, dir, col, &dist, cache, 1, shadows);
    const float phase = s->billboard ? (float)kInvTwoPi : VolumePhase(s, dir);
    for (int k = 0; k < 3; k++)
      s->scattered[k] += col[k] * phase * (float)e->scattering;
  }
  const float *amb = s->volume ? s->volume->volAmbientColor : NULL;
  for (int k = 0; k < 3; k++)
    s->scattered[k] += (float)(e->ambCol[k] * e->ambient) * (amb ? amb[k] : 1.0f);
  for (int k = 0; k < 3; k++)
    smp->color[k] *= 2.0 * s->scattered[k];
}
