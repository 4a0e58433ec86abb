/*
** A texture locator's particle sprites, footprint and fade: the spot and
** count of the stack's path 1 and the falloff of its path 2, and the
** sprite projection of the map.
**
** Sprites are built once per record, on the first count, under the unit's
** sprite semaphore; the built flag is published with release order after
** the array and box tree are complete, so a thread that reads it set uses
** both without the semaphore.  The sample's hits live in the calling
** thread's slot (an Ord of sprites, by random value) and are handed on in
** the "texture.input" packet's element list.
**
** A "front" projection fades behind its projector and, with occlusion on,
** where a ray from the projector is stopped before the sample.
*/
#include <math.h>
#include <string.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/ord.h>

#include "talmor/psys.h"
#include "talmor/raytrace.h"
#include "txtrint.h"

/* The projection types ("projType"). */
enum { PROJ_NONE = 0, PROJ_PLANAR, PROJ_CYLINDRICAL, PROJ_SPHERICAL, PROJ_CUBIC, PROJ_FRONT, PROJ_UV, PROJ_LIGHTPROBE,
       PROJ_IMPLICITUV, PROJ_SPRITE = -1 };

static double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static void Cross(const double a[3], const double b[3], double out[3]) {
  const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  memcpy(out, c, sizeof c);
}
static double Normalise(double v[3]) {
  const double l = sqrt(Dot(v, v));
  if (l > 0.0)
    v[0] /= l, v[1] /= l, v[2] /= l;
  return l;
}
/* v made orthogonal to the unit vector n. */
static void Orthogonal(double v[3], const double n[3]) {
  const double t = Dot(v, n);
  for (int k = 0; k < 3; k++)
    v[k] -= t * n[k];
}
static void MulM(const Matrix *m, const double v[3], double out[3]) {
  double r[3];
  for (int i = 0; i < 3; i++)
    r[i] = m->m[i][0] * v[0] + m->m[i][1] * v[1] + m->m[i][2] * v[2];
  memcpy(out, r, sizeof r);
}

/* Txtr_SpriteProject: see txtrint.h.  The frame of the sprite's plane (its normal N the up
   vector, or the shading normal with "localProjection"; its tangent T from the locator's vector
   map when it has one), the offset turned by the sprite's rotation and divided by its size,
   (u, v) = 1.414 (d . T, d . B) + 0.5, clamped.  Coordinates outside [0, 1] are clamped without
   a mark: the packet's word after the world-position flag is the effect layers' alpha flag. */
int32_t Txtr_SpriteProject(const TLocFilterData *d, GV *sample, int32_t k) {
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const Ord *hits = in ? (const Ord *)in->elementList : NULL;
  if (!in || !hits || k < 0 || k >= (int32_t)hits->count || !d->spritesBuilt.load(std::memory_order_acquire))
    return 0;
  const TLocSprite *s = (const TLocSprite *)hits->elements[k];
  const SVPktSurfNormal *sn = SVSurfNormalPacket(sample);
  const SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample);
  in->uvw[0] = in->uvw[1] = in->uvw[2] = 0.0f;
  double n[3] = {s->up[0], s->up[1], s->up[2]};
  if (d->localProjection && sn)
    n[0] = sn->wNorm0[0], n[1] = sn->wNorm0[1], n[2] = sn->wNorm0[2];
  Normalise(n);
  double np[3];
  MulM(&loc->locMatrixB, n, np);
  Normalise(np);
  double b[3] = {0.0, 1.0, 0.0}, t[3];
  int32_t world = 1;
  Orthogonal(b, n);
  if (Normalise(b) > 1e-12) {
    Cross(b, n, t);
  } else {
    b[0] = 0.0, b[1] = 1.0, b[2] = 0.0;
    Orthogonal(b, np);
    if (Normalise(b) <= 1e-12) {
      b[0] = 1.0, b[1] = b[2] = 0.0;
      Cross(b, n, t);
    } else {
      Cross(b, np, t);
      world = 0;
    }
  }
  double dv[3] = {in->tPos[0] - s->position[0], in->tPos[1] - s->position[1], in->tPos[2] - s->position[2]};
  Orthogonal(dv, n);
  /* A locator vector map gives the sprite's tangent: its value at the sample. */
  const SVPktPosition *pos = SVPositionPacket(sample);
  if (d->vectorMap && in->basisIndex >= 12 && pos && pos->vmapValues) {
    const float *v = pos->vmapValues + (in->basisIndex - 12);
    t[0] = v[0], t[1] = v[1], t[2] = v[2];
    Orthogonal(t, np);
    Normalise(t);
    Cross(n, t, b);
    world = 1;
  }
  double nxd[3];
  Cross(n, dv, nxd);
  const double c = cos(s->rotation), sn2 = sin(s->rotation);
  for (int i = 0; i < 3; i++)
    dv[i] = dv[i] * c + nxd[i] * sn2;
  if (s->size == 0.0f)
    return 1;
  for (int i = 0; i < 3; i++)
    dv[i] /= s->size;
  MulM(&loc->locMatrixB, dv, dv);
  if (dv[0] == 0.0 && dv[1] == 0.0 && dv[2] == 0.0)
    return 1;
  if (world) {
    MulM(&loc->locMatrixB, t, t);
    MulM(&loc->locMatrixB, b, b);
  }
  double uv[2] = {Dot(dv, t) * 1.414 + 0.5, Dot(dv, b) * 1.414 + 0.5};
  Txtr_AddRandomOffset(d, sample, uv, 2, 0.1);
  for (int i = 0; i < 2; i++)
    uv[i] = uv[i] < 0.0 ? 0.0 : uv[i] > 1.0 ? 1.0 : uv[i];
  in->uvw[0] = in->uvw0[0] = (float)uv[0];
  in->uvw[1] = in->uvw0[1] = (float)uv[1];
  in->uvw[2] = in->uvw0[2] = 0.0f;
  return 1;
}

/* The footprint along a tangent: rho / (|t| sin of the angle between the ray and t); 0 for none. */
static double AlongTangent(double rho, const float t[3], const float *dir) {
  const double len = sqrt((double)t[0] * t[0] + (double)t[1] * t[1] + (double)t[2] * t[2]);
  if (len == 0.0)
    return 0.0;
  double c = 0.0;
  if (dir) {
    const double dl = sqrt((double)dir[0] * dir[0] + (double)dir[1] * dir[1] + (double)dir[2] * dir[2]);
    if (dl > 0.0)
      c = (t[0] * dir[0] + t[1] * dir[1] + t[2] * dir[2]) / (len * dl);
  }
  const double s2 = 1.0 - c * c;
  return s2 > 0.0 ? rho / (len * sqrt(s2)) : 0.0;
}

/* Txtr_SpotEvaluate: see txtrint.h.  The footprint goes to the packet's filter widths (U, V,
   the larger) and to out. */
void Txtr_SpotEvaluate(const TLocFilterData *d, XObject evaluator, GV *sample, double *out) {
  (void)evaluator;
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const SVPktPosition *pos = SVPositionPacket(sample);
  if (!in || !pos)
    return;
  Txtr_FillInput(d, in);
  /* "none" maps like "cubic" (or by the sprites) when coordinates are wanted; else it has no footprint. */
  int32_t type = d->projType;
  if (type == PROJ_NONE && in->globalMapping)
    type = d->sprites ? PROJ_SPRITE : PROJ_CUBIC;
  if (type == PROJ_NONE)
    return;
  const double rho = pos->spot;
  const SVPktRay *ray = SVRayPacket(sample);
  double su = 0.0, sv = 0.0;
  switch (type) {
    case PROJ_UV: {
      const int32_t slot = in->basisIndex - 12;
      if (slot >= 0 && pos->uvDelta && d->hasUVMap)
        su = d->wrapU * pos->uvDelta[2 * slot], sv = d->wrapV * pos->uvDelta[2 * slot + 1];
      break;
    }
    case PROJ_IMPLICITUV: {
      const SVPktParticle *p = SVParticleSample(sample);
      if (p)
        su = d->wrapU * p->implicitDeltaU, sv = d->wrapV * p->implicitDeltaV;
      break;
    }
    case PROJ_LIGHTPROBE: {
      const SVPktSurfNormal *n = SVSurfNormalPacket(sample);
      if ((pos->posFlags & 1) || !ray || !n) {
        su = sv = rho;
      } else {
        const double c = fabs(ray->direction[0] * n->gNorm[0] + ray->direction[1] * n->gNorm[1] +
                              ray->direction[2] * n->gNorm[2]);
        su = sv = sqrt(rho * rho / (c + 0.000001));
      }
      break;
    }
    default:
      if (SVTxtrLocatorPacket(sample))
        Txtr_FillLocator(d, SVTxtrLocatorPacket(sample));
      Txtr_Tangents(d, sample, type);
      su = AlongTangent(rho, in->dpdu, ray ? ray->direction : NULL);
      sv = AlongTangent(rho, in->dpdv, ray ? ray->direction : NULL);
      if (type == PROJ_CYLINDRICAL || type == PROJ_SPHERICAL)
        su *= d->wrapU;
      if (type == PROJ_SPHERICAL)
        sv *= d->wrapV;
      break;
  }
  const double larger = su > sv ? su : sv;
  in->filterWidthU = (float)su, in->filterWidthV = (float)sv, in->filterWidth = (float)larger;
  if (out)
    *out = larger;
}

/* ---- Sprites -------------------------------------------------------------------------------- */

static TLocSprite *Sprites(const TLocFilterData *d) { return (TLocSprite *)d->sprites; }

static float *SpriteBounds(void *, const void *element, float *) { return ((TLocSprite *)element)->bounds; }

/* The sprite callback: one sprite per particle, the array doubling when full. */
static void AddSprite(void *context, const ParticleSampleRecord *p) {
  TLocFilterData *d = (TLocFilterData *)context;
  if (d->spriteCount >= d->spriteCapacity) {
    const int32_t capacity = d->spriteCapacity ? 2 * d->spriteCapacity : 100;
    d->sprites = StdRealloc(d->sprites, sizeof(TLocSprite) * (size_t)d->spriteCapacity,
                            sizeof(TLocSprite) * (size_t)capacity);
    d->spriteCapacity = capacity;
  }
  TLocSprite *s = &Sprites(d)[d->spriteCount];
  memset(s, 0, sizeof *s);
  memcpy(s->position, p->position, sizeof s->position);
  Matrix m;
  MatrixIdent(&m);
  if (p->mask & (1u << 1))
    m = p->frame;
  memcpy(s->transform, m.m, sizeof s->transform);
  Matrix inv;
  if (!MatrixInvert(&inv, &m))
    MatrixIdent(&inv);
  memcpy(s->inverse, inv.m, sizeof s->inverse);
  for (int k = 0; k < 3; k++)
    s->up[k] = (float)m.m[k][1]; /* T (0, 1, 0): the frame's second column */
  s->random = (p->mask & (1u << 2)) ? p->id : 0.0f;
  s->seed = (int32_t)(s->random * 124579.0f);
  const float r1 = Jitter3F(s->position[0], s->position[1], s->position[2], (uint32_t)d->jitterCounter++);
  s->size = d->spriteSize * (1.0f + d->sizeRandom * (2.0f * r1 - 1.0f));
  if (p->mask & (1u << 6))
    s->size *= p->size;
  s->dissolve = (p->mask & (1u << 7)) ? p->dissolve : 0.0f;
  const float r2 = Jitter3F(s->position[0], s->position[1], s->position[2], (uint32_t)d->jitterCounter++);
  s->rotation = d->rotationRandom * r2 + d->spriteRotation;
  for (int k = 0; k < 3; k++) {
    s->bounds[k] = s->position[k] - s->size;
    s->bounds[k + 3] = s->position[k] + s->size;
  }
  d->spriteCount++;
}

typedef struct HitSearch {
  FVector p;
  Ord *hits;
} HitSearch;

static int32_t HitTest(const void *a, const float box[6]) { return BoxTreeNodeTest(box, &((const HitSearch *)a)->p); }

/* Inserted by random value, ascending; equal values in the order found. */
static int32_t HitVisit(void *a, const void *element) {
  Ord *hits = ((HitSearch *)a)->hits;
  const TLocSprite *s = (const TLocSprite *)element;
  uint32_t at = hits->count;
  while (at > 0 && ((const TLocSprite *)hits->elements[at - 1])->random > s->random)
    at--;
  OrdInsertX(hits, (void *)s, (int)at);
  return 0;
}

/* The hit search: the sprites whose bounds hold wPos (bounds included).  Raises 0x80000002. */
static int32_t SearchHits(const TLocFilterData *d, GV *sample) {
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const SVPktPosition *pos = SVPositionPacket(sample);
  Ord *hits = (Ord *)MTSlotGet(gTxtr.spriteHits);
  if (!hits || !in || !pos)
    return 0;
  hits->count = 0;
  in->elementList = hits;
  HitSearch search = {{(float)pos->wPos[0], (float)pos->wPos[1], (float)pos->wPos[2]}, hits};
  BoxTreeEnumerate((BoxTree *)d->spriteTree, &search, HitTest, HitVisit);
  return (int32_t)hits->count;
}

static void SignalArm(void *semaphore) { MTSemaphoreSignal((MTSemaphore)semaphore); }

/* Builds the sprites of the particle source once; 0 after a failure (the record stays unbuilt). */
static int32_t BuildSprites(TLocFilterData *d) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, SignalArm, gTxtr.spriteLock);
  MTSemaphoreWait(gTxtr.spriteLock);
  if (!d->spritesBuilt.load(std::memory_order_acquire)) {
    if (!d->spriteCount)
      ParticleObjectSample((XObject)d->particleData, 0, 1234, 1, 1, NULL, AddSprite, d);
    if (d->spriteCount && !d->spriteTree) {
      BoxTree *tree = BoxTreeCreate(d, SpriteBounds);
      for (int32_t i = 0; i < d->spriteCount; i++)
        BoxTreeAddElement(tree, &Sprites(d)[i]);
      d->spriteTree = tree;
      BoxTreeValidate(tree);
    }
    d->spritesBuilt.store(1, std::memory_order_release);
  }
  CkptEnd();
  return 1;
}

/* Txtr_CountEvaluate: see txtrint.h. */
int32_t Txtr_CountEvaluate(TLocFilterData *d, GV *sample) {
  if (!d->particleData)
    return 1;
  if (!d->spritesBuilt.load(std::memory_order_acquire) && !BuildSprites(d))
    return 0;
  if (!d->spriteTree)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  const int32_t n = SearchHits(d, sample);
  CkptEnd();
  return n;
}

/* Txtr_FreeSprites: see txtrint.h. */
void Txtr_FreeSprites(TLocFilterData *d) {
  BoxTreeDestroy((BoxTree *)d->spriteTree);
  d->spriteTree = NULL;
  if (d->sprites)
    FreeHeap(d->sprites, sizeof(TLocSprite) * (size_t)d->spriteCapacity);
  d->sprites = NULL;
  d->spriteCount = d->spriteCapacity = 0;
  XObjectRelease((XObject)d->particleData);
  d->particleData = NULL;
}

/* ---- Falloff -------------------------------------------------------------------------------- */

static double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

/* The distance fade of a sample about the falloff centre, in the locator's frame. */
static double DistanceFade(const TLocFilterData *d, const double p[3]) {
  const double fx = d->falloff[0], fy = d->falloff[1], fz = d->falloff[2];
  if (fx == 0.0 && fy == 0.0 && fz == 0.0)
    return 0.0;
  double q[3], t[3];
  for (int k = 0; k < 3; k++)
    q[k] = p[k] - d->centre[k];
  for (int r = 0; r < 3; r++)
    t[r] = d->invT[r][0] * q[0] + d->invT[r][1] * q[1] + d->invT[r][2] * q[2];
  double f;
  switch (d->fallType) {
    case 1: f = sqrt((fx * t[0]) * (fx * t[0]) + (fy * t[1]) * (fy * t[1]) + (fz * t[2]) * (fz * t[2])); break;
    case 2: f = fabs(t[0] * fx); break;
    case 3: f = fabs(t[1] * fy); break;
    case 4: f = fabs(t[2] * fz); break;
    default: f = fabs(t[0]) * fx + fabs(t[1]) * fy + fabs(t[2]) * fz; break;
  }
  return Clamp(f, 0.0, 1.0);
}

/* The fade of hit k: 1 outside the sprite, else shaped by bias and gain (and facing). */
static double SpriteFade(const TLocFilterData *d, GV *sample, int32_t k, int32_t *stop) {
  const SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const Ord *hits = in ? (const Ord *)in->elementList : NULL;
  *stop = 1;
  if (!d->spritesBuilt.load(std::memory_order_acquire) || !hits || k >= (int32_t)hits->count)
    return 1.0;
  const TLocSprite *s = (const TLocSprite *)hits->elements[k];
  const SVPktPosition *pos = SVPositionPacket(sample);
  double dd = 0.0;
  for (int c = 0; c < 3; c++) {
    const double e = pos->wPos[c] - s->position[c];
    dd += e * e;
  }
  if (s->size == 0.0f) {
    *stop = 0;
    return 1.0;
  }
  const double t = dd / ((double)s->size * s->size);
  if (t > 0.25)
    return 1.0;
  *stop = 0;
  double r = Clamp(2.0 * sqrt(t), 0.0, 1.0);
  const SVPktSurfNormal *n = SVSurfNormalPacket(sample);
  double a = n ? Clamp(s->up[0] * n->wNorm[0] + s->up[1] * n->wNorm[1] + s->up[2] * n->wNorm[2], 0.0, 1.0) : 1.0;
  if (a > 0.0 && a < 1.0) {
    const double q = (1.0 - 2.0 * a) * 1.3333334;
    a = a >= 0.5 ? (q - a) / (q - 1.0) : a / (q + 1.0);
  }
  if (r > 0.0 && r < 1.0) {
    const double b = Clamp(d->bias, 0.00001, 0.99999);
    r = r / ((1.0 - r) * (1.0 / b - 2.0) + 1.0);
    const double g = Clamp(1.0 - d->gain, 0.00001, 0.99999);
    if (r >= 0.5)
      r = ((1.0 / g - 2.0) * (1.0 - 2.0 * r) - r) / ((1.0 - 2.0 * r) * (1.0 / g - 2.0) - 1.0);
    else
      r = r / ((1.0 - 2.0 * r) * (1.0 / g - 2.0) + 1.0);
  }
  double v = 1.0 - r;
  if (d->localNormal)
    v *= a;
  return 1.0 - v;
}

/* A "front" projection fades fully behind its projector and, with "useOcclusion", where a ray
   from the projector meets something before the sample: 1 with out set then.  A ray stack that
   is full also ends the evaluation (1, out unchanged); else 0. */
static int32_t FrontHidden(const TLocFilterData *d, GV *sample, const SVPktPosition *pos, double *out) {
  double origin[3], delta[3], c[3];
  if (!Txtr_FrontRelative(d, sample, origin, delta, c))
    return 0;
  if (c[2] > 0.0) {
    *out = 1.0;
    return 1;
  }
  Bucket *bucket = d->occlusion ? SVGetBucket(sample) : NULL;
  const double length = sqrt(Dot(delta, delta));
  if (!bucket || length == 0.0)
    return 0;
  GV *child = RayPush(bucket);
  if (!child)
    return 1;
  SVPktRay *ray = SVRayPacket(child);
  for (int k = 0; k < 3; k++) {
    ray->origin[k] = origin[k];
    ray->direction[k] = (float)(delta[k] / length);
  }
  ray->rayFlags = RAYf_SURFACES;
  const float hit = RayEvaluate(bucket, child);
  RayPop(bucket);
  if (hit > 0.0f && hit < length - pos->bias) {
    *out = 1.0;
    return 1;
  }
  return 0;
}

/* Txtr_FalloffEvaluate: see txtrint.h. */
void Txtr_FalloffEvaluate(const TLocFilterData *d, XObject evaluator, GV *sample, double *out, int32_t sprite) {
  (void)evaluator;
  if (!out)
    return;
  const SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  if (d->projType == PROJ_UV && in && in->basisIndex == -1) {
    *out = 1.0;
    return;
  }
  if (d->projType == PROJ_IMPLICITUV) {
    *out = 0.0;
    return;
  }
  const SVPktPosition *pos = SVPositionPacket(sample);
  if (!pos)
    return;
  if (d->projType == PROJ_FRONT && FrontHidden(d, sample, pos, out))
    return;
  double value;
  if (sprite < 0 || !d->sprites) {
    const int32_t world = d->world == 1 || (in && in->useWorldPos);
    value = DistanceFade(d, world ? pos->wPos : pos->oPos);
  } else {
    int32_t stop = 0;
    value = SpriteFade(d, sample, sprite, &stop);
    if (stop) {
      *out = value;
      return;
    }
  }
  if (d->falloffs.count) {
    typedef float (*WeightFn)(XObject self, const FVector *position, void *point, void *polygon);
    const FVector p = {(float)pos->wPos[0], (float)pos->wPos[1], (float)pos->wPos[2]};
    double sum = 0.0;
    for (uint32_t i = 0; i < d->falloffs.count; i++) {
      XObject f = (XObject)d->falloffs.elements[i];
      if (f)
        sum += XCOM_METHOD(f, 4, WeightFn)(f, &p, NULL, NULL);
    }
    value = Clamp(1.0 - (sum + value), 0.0, 1.0);
  }
  *out = value;
}
