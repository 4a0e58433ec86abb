/*
** Camera rays and ray batches.
**
** Image, film and lens arithmetic is single precision; products with the
** camera matrix are double.  The ray batch record is the batch tracer's
** (raytrace_private.h); it is made and freed here.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/umath.h>

#include "raytrace_private.h"

static const float kPi = 3.14159265358979323846f;

/* Camera-space vector v through the bucket's camera matrix. */
static void ToWorld(const Bucket *bucket, const float v[3], double out[3]) {
  for (int r = 0; r < 3; r++)
    out[r] = bucket->cameraMatrix.m[r][0] * v[0] + bucket->cameraMatrix.m[r][1] * v[1] +
             bucket->cameraMatrix.m[r][2] * v[2];
}

/* Normalises d into out (single precision); a zero vector stays zero. */
static void StoreDirection(float out[3], const double d[3]) {
  float f[3] = {(float)d[0], (float)d[1], (float)d[2]};
  float length = sqrtf(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  float scale = length > 0.0f ? 1.0f / length : 1.0f;
  for (int k = 0; k < 3; k++)
    out[k] = f[k] * scale;
}

/* Adds the camera-space offset v, moved to world space, to the origin. */
static void AddOffset(const Bucket *bucket, const float v[3], double origin[3]) {
  double w[3];
  ToWorld(bucket, v, w);
  for (int k = 0; k < 3; k++)
    origin[k] += (double)(float)w[k];
}

/* The lens point of the bucket's current camera sample, camera space. */
static void LensSample(const Bucket *bucket, float *lx, float *ly) {
  const RenderSettings *s = bucket->settings;
  float j1 = 0.0f, j2 = 0.0f;
  if (s->renderMode != 1)
    SampleOffset2D(bucket->pixelX, bucket->pixelY, &j1, &j2);
  float p, q;
  PoissonDiskSample(s->framePass * s->aaSamples + bucket->sampleIndex, &p, &q);
  p += j1;
  q += j2;
  if (p > 1.0f)
    p -= 1.0f;
  if (q > 1.0f)
    q -= 1.0f;
  SquareToCircle(&p, &q);
  float r2 = p * p + q * q;
  float t = atan2f(p, q) / (2.0f * kPi) + 0.5f;
  r2 = r2 / ((1.0f / s->irisBias - 2.0f) * (1.0f - r2) + 1.0f);
  float radius, angle;
  if (s->irisBlades <= 2) {
    radius = bucket->lensRadius * sqrtf(r2);
    angle = 2.0f * kPi * t;
  } else {
    float n = (float)s->irisBlades;
    float blade = t * n, f = floorf(blade);
    float across = 2.0f * (blade - f) - 1.0f;
    if (across != 0.0f)
      across = across * atanf(s->bladeTan * fabsf(across)) / (fabsf(across) * s->bladeAngle);
    radius = bucket->lensRadius * sqrtf(r2) * s->bladeCos / cosf(fabsf(across) * s->bladeAngle);
    angle = (2.0f * (f + 0.5f) + across) * s->bladeAngle;
  }
  angle += s->irisRotation;
  *lx = radius * sinf(angle);
  *ly = radius * cosf(angle);
}

/* The stereo eye offset: -half the eye separation for the left eye. */
static float EyeOffset(const RenderSettings *s) {
  return s->eye == 0 ? -0.5f * s->eyeSeparation : 0.5f * s->eyeSeparation;
}

/* The image position's normalised film coordinates, -1 ... 1 across (of
   the settings or of a copy of their film fields). */
template <typename S> static inline float FilmNX(const S *s, float px) { return 2.0f * px * s->invWidth - 1.0f; }
template <typename S> static inline float FilmNY(const S *s, float py) { return 1.0f - 2.0f * py * s->invHeight; }

static inline void FilmCoordinates(const Bucket *bucket, float x, float y, float *nx, float *ny) {
  const RenderSettings *s = bucket->settings;
  float px = x + 0.5f + bucket->subPixelX, py = y + 0.5f + bucket->subPixelY;
  *nx = FilmNX(s, px);
  *ny = FilmNY(s, py);
}

/* Rolls normalised film coordinates about the image centre, in the frame's
   own units so that the roll keeps right angles. */
static inline void RollFilm(const RenderSettings *s, float *nx, float *ny) {
  if (s->filmRoll == 0.0f)
    return;
  float a = s->frameAspect;
  float sn = sinf(s->filmRoll), cs = cosf(s->filmRoll);
  float rx = (*nx * a * cs - *ny * sn) / a, ry = *nx * a * sn + *ny * cs;
  *nx = rx, *ny = ry;
}

/* The radial lens distortion of planar film coordinates, centred on the
   optical axis (where the film offsets put it), not on the image centre. */
static inline void DistortFilm(const Bucket *bucket, float *nx, float *ny) {
  if (bucket->distortion == 0.0f)
    return;
  const RenderSettings *s = bucket->settings;
  float a = s->frameAspect;
  float ox = s->filmOffsetX / (0.5f * s->filmWidth), oy = s->filmOffsetY / (0.5f * s->filmHeight);
  float dx = (*nx + ox) * a, dy = *ny + oy;
  float k = bucket->distortion * (dx * dx + dy * dy) + 1.0f;
  *nx = dx * k / a - ox;
  *ny = dy * k - oy;
}

/* The perspective direction through film point (fx, fy). */
static inline void PerspectiveDirection(const Bucket *bucket, float fx, float fy, float direction[3]) {
  const float film[3] = {fx, fy, -bucket->focalLength};
  double d[3];
  ToWorld(bucket, film, d);
  StoreDirection(direction, d);
}

/* The film point of planar normalised coordinates, before any lens shift. */
template <typename S> static inline float FilmX(const S *s, float nx) {
  return (0.5f * s->filmWidth * nx + s->filmOffsetX) * s->squeeze;
}
template <typename S> static inline float FilmY(const S *s, float ny) { return 0.5f * s->filmHeight * ny + s->filmOffsetY; }

static inline void FilmPoint(const RenderSettings *s, float nx, float ny, float *fx, float *fy) {
  *fx = FilmX(s, nx);
  *fy = FilmY(s, ny);
}

/* PixelToRay: see raytrace.h. */
void PixelToRay(Bucket *bucket, float x, float y, SVPktRay *ray, int32_t depthOfField) {
  const RenderSettings *s = bucket->settings;
  if (s->renderMode >= 5) {
    float px = x + 0.5f + bucket->subPixelX, py = y + 0.5f + bucket->subPixelY;
    ray->origin[0] = s->bakeU0 + px * s->invWidth * (s->bakeU1 - s->bakeU0);
    ray->origin[1] = s->bakeV1 + py * s->invHeight * (s->bakeV0 - s->bakeV1);
    ray->origin[2] = 1.0;
    ray->direction[0] = ray->direction[1] = 0.0f;
    ray->direction[2] = -1.0f;
    return;
  }
  float nx, ny;
  FilmCoordinates(bucket, x, y, &nx, &ny);
  RollFilm(s, &nx, &ny);
  for (int k = 0; k < 3; k++)
    ray->origin[k] = bucket->cameraPos[k];
  int32_t kind = s->projection & ~1;
  double d[3];
  if (kind == 2 || kind == 4) {
    float u = (s->projection & 1) ? 1.0f - nx : nx;
    float lon = kPi * u;
    float h[3];
    if (kind == 2) {
      h[0] = sinf(lon), h[1] = 0.0f, h[2] = cosf(lon);
    } else {
      float lat = ny * kPi / 2.0f;
      h[0] = sinf(lon) * cosf(lat), h[1] = sinf(lat), h[2] = cosf(lon) * cosf(lat);
    }
    if (s->stereoActive) {
      float e = EyeOffset(s);
      const float eye[3] = {-e * h[2], 0.0f, e * h[0]};
      AddOffset(bucket, eye, ray->origin);
    }
    ToWorld(bucket, h, d);
    StoreDirection(ray->direction, d);
    if (kind == 2) {
      float t = (s->focusDistance / bucket->focalLength) * (0.5f * s->filmHeight * ny + s->filmOffsetY);
      const float up[3] = {0.0f, t, 0.0f};
      AddOffset(bucket, up, ray->origin);
    }
    return;
  }
  DistortFilm(bucket, &nx, &ny);
  float fx, fy;
  FilmPoint(s, nx, ny, &fx, &fy);
  for (int k = 0; k < 3; k++)
    bucket->lensOffset[k] = bucket->lensOffsetWorld[k] = 0.0f;
  float lx = 0.0f, ly = 0.0f;
  if (depthOfField) {
    LensSample(bucket, &lx, &ly);
    fx -= bucket->focalLength * lx * s->invFocusDistance;
    fy -= bucket->focalLength * ly * s->invFocusDistance;
  }
  if (s->stereoActive) {
    float e = EyeOffset(s);
    fx -= bucket->focalLength * s->invConvergence * e;
    lx += e;
  }
  if (depthOfField || s->stereoActive) {
    bucket->lensOffset[0] = lx, bucket->lensOffset[1] = ly;
    double w[3];
    ToWorld(bucket, bucket->lensOffset, w);
    for (int k = 0; k < 3; k++) {
      bucket->lensOffsetWorld[k] = (float)w[k];
      ray->origin[k] += (double)bucket->lensOffsetWorld[k];
    }
  }
  if (s->projection == 1) {
    float scale = s->focusDistance / bucket->focalLength;
    const float shift[3] = {scale * fx, scale * fy, 0.0f};
    AddOffset(bucket, shift, ray->origin);
    for (int k = 0; k < 3; k++)
      d[k] = -bucket->cameraMatrix.m[k][2];
    StoreDirection(ray->direction, d);
    return;
  }
  PerspectiveDirection(bucket, fx, fy, ray->direction);
}

/*
** PixelToRayPinhole: see raytrace.h.  The camera tests of PixelToRay are
** made once; the ray is made by the same operations in the same order.
*/
int32_t PixelToRayPinhole(Bucket *bucket, int32_t depthOfField, PinholeTerms *terms) {
  const RenderSettings *s = bucket->settings;
  if (s->renderMode >= 5 || s->filmRoll != 0.0f || s->projection != 0 || bucket->distortion != 0.0f ||
      depthOfField || s->stereoActive)
    return 0;
  for (int k = 0; k < 3; k++)
    bucket->lensOffset[k] = bucket->lensOffsetWorld[k] = 0.0f;
  const float depth = -bucket->focalLength;
  for (int r = 0; r < 3; r++)
    terms->depth[r] = bucket->cameraMatrix.m[r][2] * depth;
  terms->rowPy = NAN;
  return 1;
}

/*
** What a pinhole direction reads of the settings and the camera, copied:
** in a loop that stores rays, the copies stay in registers.
*/
struct PinholeCamera {
  float invWidth, invHeight, filmWidth, filmHeight, filmOffsetX, filmOffsetY, squeeze;
  double x[3], y[3]; /* the camera matrix's x and y columns */
  explicit PinholeCamera(const Bucket *bucket) {
    const RenderSettings *s = bucket->settings;
    invWidth = s->invWidth, invHeight = s->invHeight;
    filmWidth = s->filmWidth, filmHeight = s->filmHeight;
    filmOffsetX = s->filmOffsetX, filmOffsetY = s->filmOffsetY;
    squeeze = s->squeeze;
    for (int r = 0; r < 3; r++)
      x[r] = bucket->cameraMatrix.m[r][0], y[r] = bucket->cameraMatrix.m[r][1];
  }
};

/*
** The pinhole direction through image position (px, py):
** PerspectiveDirection's sums (m0 fx + m1 fy) + m2 (-focalLength), with the
** last term the camera's and the middle one the row's, made when the row
** changes.
*/
static inline void PinholeDirection(const PinholeCamera &c, PinholeTerms *terms, float px, float py,
                                    float direction[3]) {
  if (!(py == terms->rowPy)) {
    const float fy = FilmY(&c, FilmNY(&c, py));
    for (int r = 0; r < 3; r++)
      terms->row[r] = c.y[r] * fy;
    terms->rowPy = py;
  }
  const float fx = FilmX(&c, FilmNX(&c, px));
  double d[3];
  for (int r = 0; r < 3; r++)
    d[r] = c.x[r] * fx + terms->row[r] + terms->depth[r];
  StoreDirection(direction, d);
}

/* PixelToDirectionPinhole: see raytrace.h. */
void PixelToDirectionPinhole(const Bucket *bucket, PinholeTerms *terms, float x, float y, float direction[3]) {
  PinholeDirection(PinholeCamera(bucket), terms, x + 0.5f + bucket->subPixelX, y + 0.5f + bucket->subPixelY,
                   direction);
}

/*
** RayBatchPinholeRays: see raytrace.h.  RayBatchInitRay's slot from the
** camera position widened and narrowed again: the floats themselves.  The
** terms are worked on in a copy, written back at the end.
*/
void RayBatchPinholeRays(const Bucket *bucket, PinholeTerms *terms, RayBatch *batch, int32_t count,
                         const float *px, const float *py, DeferredSample *const *records) {
  const PinholeCamera camera(bucket);
  const float origin[3] = {bucket->cameraPos[0], bucket->cameraPos[1], bucket->cameraPos[2]};
  PinholeTerms t = *terms;
  for (int32_t i = 0; i < count; i++) {
    DeferredSample *d = records[i];
    float direction[3];
    PinholeDirection(camera, &t, px[i], py[i], direction);
    TraceRay *r = &batch->rays[i];
    for (int k = 0; k < 3; k++) {
      d->direction[k] = direction[k];
      d->origin[k] = origin[k];
      r->origin[k] = r->worldOrigin[k] = origin[k];
      r->direction[k] = r->worldDirection[k] = (double)direction[k];
    }
    r->time = d->time;
  }
  *terms = t;
}

/*
** PixelToDirectionPersp: see raytrace.h.  The film is rolled and distorted
** as PixelToRay's planar rays are, so that what the direction looks at (the
** environment behind a camera ray that met nothing) turns and bends with
** the geometry of the image.
*/
void PixelToDirectionPersp(Bucket *bucket, float x, float y, float direction[3], int32_t depthOfField) {
  const RenderSettings *s = bucket->settings;
  float nx, ny;
  FilmCoordinates(bucket, x, y, &nx, &ny);
  RollFilm(s, &nx, &ny);
  DistortFilm(bucket, &nx, &ny);
  float fx, fy;
  FilmPoint(s, nx, ny, &fx, &fy);
  for (int k = 0; k < 3; k++)
    bucket->lensOffset[k] = bucket->lensOffsetWorld[k] = 0.0f;
  if (depthOfField) {
    float lx, ly;
    LensSample(bucket, &lx, &ly);
    fx -= bucket->focalLength * lx * s->invFocusDistance;
    fy -= bucket->focalLength * ly * s->invFocusDistance;
  }
  if (s->stereoActive)
    fx -= bucket->focalLength * s->invConvergence * EyeOffset(s);
  PerspectiveDirection(bucket, fx, fy, direction);
}

/*
** RayBatchCreate: see raytrace.h.  One block at a multiple of 32 bytes;
** the rays' other fields are left for RayBatchInitRay and RayBatchEvaluate
** to write.  AlignedAlloc raises 0x80000002 into the caller's frame.
*/
RayBatch *RayBatchCreate(void) {
  RayBatch *batch = (RayBatch *)AlignedAlloc(32, sizeof(RayBatch));
  if (!batch)
    return NULL;
  memset(batch->fill, 0, sizeof batch->fill);
  batch->peak = batch->serialWalks = 0;
  batch->count = 0;
  batch->termsSet = batch->termsOneOrigin = batch->termsMoved = batch->moved = 0;
  return batch;
}

/* RayBatchDestroy: see raytrace.h. */
void RayBatchDestroy(RayBatch *batch) {
  if (batch)
    AlignedFree(batch);
}
