/*
** Deep shadow maps: the map of a light, its faces and their orientation,
** the mapping between directions from the light and pixels, the pixels'
** visibility curves made from volume rays, the lookups light evaluation
** makes in place of shadow rays (computing the pixels they need on
** demand), and the two inspection pictures with the curve reduction.
**
** Threads and locks: see the map records in raytrace_private.h.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/curvereduce.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <brevik/xcom.h>
#include <talmor/tblx.h>

#include "raytrace_private.h"

/* The luminance weights, as single-precision constants applied in double. */
static const float kLumR = 0.3f, kLumG = 0.59f, kLumB = 0.11f;

/* The cube faces' view direction is just under a right angle from their sides. */
static const float kCubeAngle = 1.5706963539123535f;

/*
** The rays a map traces for its own pixels: surfaces, clipping, opacity,
** shadow and exact (no early end, no last-occluder shortcut), with the
** bit 0x4000000 that marks a map's ray.
*/
#define DSMAP_RAY_FLAGS (RAYf_SURFACES | RAYf_CLIP | RAYf_OPACITY | RAYf_SHADOW | RAYf_EXACT | 0x4000000u)

/* How far before the first surface a map's pixel rays start, and their far end. */
static const float kNear = 0.0001f, kFar = 1e16f;

static double Luminance(const double c[3]) {
  return (double)kLumR * c[0] + (double)kLumG * c[1] + (double)kLumB * c[2];
}

static double DotFD(const float a[3], const double b[3]) {
  return (double)a[0] * b[0] + (double)a[1] * b[1] + (double)a[2] * b[2];
}

static size_t NodeBytes(const DSMap *map) {
  return map->singleChannel ? sizeof(DSMonoNode) : sizeof(DSColorNode);
}

/* ---- The map list --------------------------------------------------------------------------- */

/* DSMapKeyCompare: see raytrace.h. */
int DSMapKeyCompare(const void *key, const void *map) {
  const uintptr_t a = (uintptr_t)key, b = (uintptr_t)((const DSMap *)map)->key;
  return a < b ? -1 : (a > b ? 1 : 0);
}

/* DSMapCompare: see raytrace.h. */
int DSMapCompare(const void *mapA, const void *mapB) {
  return DSMapKeyCompare(((const DSMap *)mapA)->key, mapB);
}

/* DSMapLookup: see raytrace.h. */
DSMap *DSMapLookup(void *key) {
  Ord *list = VolumeMapList();
  const int index = OrdLookup(list, key, DSMapKeyCompare);
  return index >= 0 ? (DSMap *)list->elements[index] : NULL;
}

/* DSMapLoad, DSMapSave: see raytrace.h. */
void DSMapLoad(DSMap *map, const char *path) { (void)map, (void)path; }
void DSMapSave(DSMap *map, const char *path) { (void)map, (void)path; }

/* ---- Records -------------------------------------------------------------------------------- */

static size_t PixelCount(const DSMap *map) { return (size_t)map->width * (size_t)map->height; }
/* The bytes of a face's pixel block (one pixel's worth for a face without pixels). */
static size_t PixelBlock(const DSMap *map) {
  const size_t n = PixelCount(map);
  return (n ? n : 1) * sizeof(DSPixel);
}

/* Frees a pixel's curve and empties it. */
static void DropCurve(DSPixel *p) {
  if (p->colorNodes)
    FreeHeap(p->colorNodes, (size_t)p->nodeCount * sizeof(DSColorNode));
  if (p->greyNodes)
    FreeHeap(p->greyNodes, (size_t)p->nodeCount * sizeof(DSMonoNode));
  p->colorNodes = NULL;
  p->greyNodes = NULL;
  p->nodeCount = 0;
}

/* Frees the map and whatever of it is made. */
static void FreeMap(DSMap *map) {
  if (map->faces) {
    for (int32_t f = 0; f < map->faceCount; f++) {
      DSMapFace *face = map->faces[f];
      if (!face)
        continue;
      if (face->pixels) {
        for (size_t i = 0; i < PixelCount(map); i++)
          if (face->pixels[i].nodeCount)
            DropCurve(&face->pixels[i]);
        FreeHeap(face->pixels, PixelBlock(map));
      }
      FreeHeap(face, sizeof *face);
    }
    FreeHeap(map->faces, (size_t)map->faceCount * sizeof(DSMapFace *));
  }
  FreeHeap(map, sizeof *map);
}
static void FreeMapArm(void *map) { FreeMap((DSMap *)map); }

/* Gives a face its angle, with what the lookups derive from it. */
static void SetFaceAngle(const DSMap *map, DSMapFace *face, float angle) {
  face->angle = angle;
  face->spread = cos(M_PI / 2 - (double)angle);
  face->biasSine = map->resolution > 0 ? sin(2.0 * (double)angle / (double)map->resolution) : 0.0;
}

/* DSMapFaceCreate: face f of the map, zero-filled with its pixels; the map owns it at once. */
static void DSMapFaceCreate(DSMap *map, int32_t f) {
  DSMapFace *face = (DSMapFace *)StdAlloc(sizeof *face);
  if (!face)
    CkptRecover(KXe_OUTOFMEMORY);
  map->faces[f] = face;
  SetFaceAngle(map, face, 0.0f);
  face->pixels = (DSPixel *)StdAlloc(PixelBlock(map));
  if (!face->pixels)
    CkptRecover(KXe_OUTOFMEMORY);
}

/*
** DSMapCreate: see raytrace.h.  The map is freed by an armed action until
** it stands in the list, so a failure leaves nothing behind.
*/
DSMap *DSMapCreate(void *key, int32_t resolution, int32_t singleChannel, int32_t kind) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DSMap *map = (DSMap *)StdAlloc(sizeof *map);
  if (!map)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, FreeMapArm, map);
  map->key = key;
  map->singleChannel = singleChannel;
  map->kind = (uint32_t)kind;
  const int32_t faces = kind == 0 || kind == 1 ? 1 : (kind == 2 ? 6 : 0);
  if (faces > 0) {
    const int32_t r = resolution > 0 ? resolution : 0;
    map->resolution = map->width = map->height = r;
    map->faces = (DSMapFace **)StdAlloc((size_t)faces * sizeof(DSMapFace *));
    if (!map->faces)
      CkptRecover(KXe_OUTOFMEMORY);
    map->faceCount = faces;
    for (int32_t f = 0; f < faces; f++)
      DSMapFaceCreate(map, f);
  }
  map->byteSize = (int64_t)PixelCount(map) * map->faceCount * 32;
  OrdInsert(VolumeMapList(), map, DSMapCompare);
  map->refs = 1;
  CkptEnd();
  return map;
}

/* DSMapDestroy: see raytrace.h. */
void DSMapDestroy(DSMap *map, int32_t unused) {
  (void)unused;
  if (!map || --map->refs > 0)
    return;
  OrdRemove(VolumeMapList(), map, 0);
  FreeMap(map);
}

/* The rotation of cube face i: heading and pitch as the face table gives them. */
static void CubeFaceAxes(int32_t i, float axes[3][3]) {
  static const double kHeading[6] = {0.0, M_PI, 0.0, 0.0, M_PI / 2, -M_PI / 2};
  static const double kPitch[6] = {0.0, 0.0, -M_PI / 2, M_PI / 2, 0.0, 0.0};
  const Vector hpb = {kHeading[i], kPitch[i], 0.0};
  Matrix m;
  MatrixHPB(&m, &hpb);
  static const FVector kUnit[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int a = 0; a < 3; a++) {
    FVector out;
    MatrixMultiplyF(&out, &m, &kUnit[a]);
    axes[a][0] = out.x, axes[a][1] = out.y, axes[a][2] = out.z;
  }
}

/* DSMapSetTransform: see raytrace.h. */
void DSMapSetTransform(DSMap *map, const float position[3], const float first[3], const float second[3],
                       const float third[3], float angle) {
  if (!map)
    return;
  memcpy(map->position, position, sizeof map->position);
  memcpy(map->axes[0], first, sizeof map->axes[0]);
  memcpy(map->axes[1], second, sizeof map->axes[1]);
  memcpy(map->axes[2], third, sizeof map->axes[2]);
  for (int32_t f = 0; f < map->faceCount; f++) {
    DSMapFace *face = map->faces[f];
    memcpy(face->position, position, sizeof face->position);
    if (map->kind == 2) {
      CubeFaceAxes(f, face->axes);
      SetFaceAngle(map, face, kCubeAngle);
    } else {
      memcpy(face->axes, map->axes, sizeof face->axes);
      SetFaceAngle(map, face, angle);
    }
  }
}

/* DSMapSetQuality: see raytrace.h. */
void DSMapSetQuality(DSMap *map, int32_t quality, float softness) {
  if (!map)
    return;
  map->quality = quality;
  map->softness = softness;
}

/* DSMapRes, DSMapSizeOf: see raytrace.h. */
int32_t DSMapRes(DSMap *map) { return map ? map->resolution : 0; }
int64_t DSMapSizeOf(DSMap *map) { return map ? map->byteSize : 0; }

/* The pixel (x, y) of a face, or null outside the map. */
static DSPixel *PixelAt(const DSMap *map, int32_t face, int32_t x, int32_t y) {
  if (face < 0 || face >= map->faceCount || x < 0 || x >= map->width || y < 0 || y >= map->height)
    return NULL;
  return &map->faces[face]->pixels[(size_t)y * (size_t)map->width + (size_t)x];
}

static int32_t Computed(const DSPixel *p) { return __atomic_load_n(&p->computed, __ATOMIC_ACQUIRE); }

/* DSMapSampleCount: see raytrace.h. */
int32_t DSMapSampleCount(DSMap *map, int32_t x, int32_t y, int32_t face) {
  const DSPixel *p = map ? PixelAt(map, face, x, y) : NULL;
  if (!p)
    return -2;
  return Computed(p) ? p->nodeCount : -1;
}

/* ---- Projection ----------------------------------------------------------------------------- */

/* The face of a direction: by its largest component for the cube, else face 0. */
static int32_t FaceOf(const DSMap *map, const double d[3]) {
  if (map->kind != 2)
    return 0;
  const Vector v = {d[0], d[1], d[2]};
  const int k = AxisMaxExtent(&v);
  return d[k] > 0.0 ? 4 - 2 * k : 5 - 2 * k;
}

/*
** The face coordinates of a direction from the light (the offset from the
** light's position for the parallel kind): 1 when they lie on the face, u
** and v in [0, 1).  A perspective face sees only what lies in front of it.
*/
static int32_t FaceCoordinates(const DSMap *map, const DSMapFace *F, const double d[3], float *u, float *v) {
  if (map->kind == 1) {
    const double w = F->angle;
    *u = (float)((DotFD(F->axes[0], d) + w) * 0.5 / w);
    *v = (float)((DotFD(F->axes[1], d) + w) * 0.5 / w);
  } else {
    const double s = F->spread, z = DotFD(F->axes[2], d);
    if (!(z > 0.0)) {
      *u = *v = -1.0f;
      return 0;
    }
    *u = (float)((DotFD(F->axes[0], d) / z + s) / s * 0.5);
    *v = (float)((DotFD(F->axes[1], d) / z + s) / s * 0.5);
    /* A cube face owns every direction its largest component names, to the edge. */
    if (map->kind == 2) {
      *u = *u > 0.99999994f ? 0.99999994f : (*u < 0.0f ? 0.0f : *u);
      *v = *v > 0.99999994f ? 0.99999994f : (*v < 0.0f ? 0.0f : *v);
    }
  }
  return *u >= 0.0f && *u < 1.0f && *v >= 0.0f && *v < 1.0f;
}

/* The pixel of face coordinates inside the face. */
static int32_t PixelIndex(float u, int32_t size) {
  const int32_t x = (int32_t)((float)size * u);
  return x < size ? x : size - 1;
}

/* DSMapProject: see raytrace.h. */
int32_t DSMapProject(DSMap *map, const double direction[3], float *u, float *v, int32_t *x, int32_t *y,
                     int32_t *face) {
  float fu = -1.0f, fv = -1.0f;
  int32_t f = 0, px = -1, py = -1, inside = 0;
  if (map && map->faceCount > 0) {
    f = FaceOf(map, direction);
    inside = FaceCoordinates(map, map->faces[f], direction, &fu, &fv) && map->resolution > 0;
    if (inside)
      px = PixelIndex(fu, map->resolution), py = PixelIndex(fv, map->resolution);
  }
  if (u)
    *u = fu;
  if (v)
    *v = fv;
  if (x)
    *x = px;
  if (y)
    *y = py;
  if (face)
    *face = f;
  return inside;
}

/* DSMapPixelToRay: see raytrace.h. */
void DSMapPixelToRay(DSMap *map, float x, float y, int32_t face, double origin[3], float direction[3]) {
  if (!map || face < 0 || face >= map->faceCount || map->resolution <= 0) {
    for (int k = 0; k < 3; k++) {
      origin[k] = map ? map->position[k] : 0.0;
      direction[k] = map ? map->axes[2][k] : 0.0f;
    }
    return;
  }
  const DSMapFace *F = map->faces[face];
  const double R = map->resolution, fx = (double)x + 0.5, fy = (double)y + 0.5;
  if (map->kind == 1) {
    const double w = F->angle, a = fx / R * 2.0 * w - w, b = fy / R * 2.0 * w - w;
    for (int k = 0; k < 3; k++) {
      origin[k] = (double)F->position[k] + a * F->axes[0][k] + b * F->axes[1][k];
      direction[k] = F->axes[2][k];
    }
    return;
  }
  const double s = F->spread, a = fx / R * 2.0 * s - s, b = fy / R * 2.0 * s - s;
  FVector d;
  d.x = (float)(F->axes[2][0] + a * F->axes[0][0] + b * F->axes[1][0]);
  d.y = (float)(F->axes[2][1] + a * F->axes[0][1] + b * F->axes[1][1]);
  d.z = (float)(F->axes[2][2] + a * F->axes[0][2] + b * F->axes[1][2]);
  VNormalizeF(&d);
  direction[0] = d.x, direction[1] = d.y, direction[2] = d.z;
  for (int k = 0; k < 3; k++)
    origin[k] = F->position[k];
}

/* ---- Pixels and visibility curves ----------------------------------------------------------- */

static void Publish(DSPixel *p) { __atomic_store_n(&p->computed, (uint8_t)1, __ATOMIC_RELEASE); }

/* Keeps a pixel's nearest sample distance. */
static void Nearest(DSPixel *p, double distance) {
  const float d = (float)distance;
  if (d < p->depth || p->depth == 0.0f)
    p->depth = d;
}

/* An uncomputed pixel emptied again when its computation fails. */
static void DropCurveArm(void *pixel) {
  DropCurve((DSPixel *)pixel);
  ((DSPixel *)pixel)->depth = 0.0f;
}

/* Gives the pixel a curve of n colour nodes (the red opacity alone in a single-channel map). */
static void StoreCurve(const DSMap *map, DSPixel *p, const DSColorNode *nodes, int32_t n) {
  if (map->singleChannel) {
    DSMonoNode *g = (DSMonoNode *)StdAlloc((size_t)n * sizeof(DSMonoNode));
    if (!g)
      CkptRecover(KXe_OUTOFMEMORY);
    for (int32_t i = 0; i < n; i++)
      g[i].opacity = nodes[i].opacity[0], g[i].depth = nodes[i].depth, g[i].step = nodes[i].step;
    p->greyNodes = g;
  } else {
    DSColorNode *c = (DSColorNode *)StdAlloc((size_t)n * sizeof(DSColorNode));
    if (!c)
      CkptRecover(KXe_OUTOFMEMORY);
    memcpy(c, nodes, (size_t)n * sizeof(DSColorNode));
    p->colorNodes = c;
  }
  p->nodeCount = n;
}

/*
** Thins a curve still longer than the limit after its reduction to evenly
** spaced nodes of it, the first and the last kept.
*/
static void ThinCurve(const DSMap *map, DSPixel *p) {
  const int32_t n = p->nodeCount, m = DSMAP_MAX_NODES;
  const size_t size = NodeBytes(map);
  void *kept = StdAlloc((size_t)m * size);
  if (!kept)
    CkptRecover(KXe_OUTOFMEMORY);
  const uint8_t *from = map->singleChannel ? (const uint8_t *)p->greyNodes : (const uint8_t *)p->colorNodes;
  for (int32_t i = 0; i < m; i++) {
    const int64_t j = (int64_t)i * (n - 1) / (m - 1);
    memcpy((uint8_t *)kept + (size_t)i * size, from + (size_t)j * size, size);
  }
  DropCurve(p);
  if (map->singleChannel)
    p->greyNodes = (DSMonoNode *)kept;
  else
    p->colorNodes = (DSColorNode *)kept;
  p->nodeCount = m;
}

/* The merged curve of surface nodes s (ns) and volume nodes v (nv) into out; its count. */
static int32_t MergeCurves(const DSColorNode *s, int32_t ns, const DSColorNode *v, int32_t nv, DSColorNode *out,
                           int32_t mono) {
  const int32_t debug = !mono && ShaderDebug();
  if (debug)
    DBprintf("DSPixelCompute(): n = %d, nvs = %d, nsf = %d\n", (int)(ns + nv), (int)(nv - 1), (int)(ns / 2));
  double Ts[3] = {1, 1, 1}, Tv[3] = {1, 1, 1};
  int32_t i = 0, j = 0, k = 0;
  while (i < ns || j < nv) {
    /* At equal depths the surface node goes first, then the volume node. */
    const int32_t fromSurface = i < ns && (j >= nv || s[i].depth <= v[j].depth);
    DSColorNode *c = &out[k];
    c->step = 0;
    if (fromSurface)
      c->depth = s[i].depth, c->step = s[i].step;
    else
      c->depth = v[j].depth;
    for (int ch = 0; ch < 3; ch++)
      c->opacity[ch] = (float)(1.0 - Ts[ch] * Tv[ch]);
    if (debug)
      DBprintf(" -> cp->opa[0] = %lf, cp->z = %lf\n", (double)c->opacity[0], (double)c->depth);
    if (fromSurface) {
      if (++i < ns)
        for (int ch = 0; ch < 3; ch++)
          Ts[ch] = 1.0 - s[i].opacity[ch];
    } else {
      if (++j < nv)
        for (int ch = 0; ch < 3; ch++)
          Tv[ch] = 1.0 - v[j].opacity[ch];
    }
    k++;
    if (debug)
      DBprintf(" -> new sample: stau[0] = %lf, vtau[0] = %lf, srf = %d, vol = %d, i = %d\n", Ts[0], Tv[0],
               fromSurface, !fromSurface, k);
  }
  return k;
}

/*
** DSPixelCompute: see raytrace.h.  The two curves and their merge are made
** in one working block, freed at the end; the pixel's own curve is freed
** again when a later step fails, so a failed pixel stays empty and
** uncomputed.
*/
int32_t DSPixelCompute(DSMap *map, VRay *V, DSPixel *P) {
  if (!map || !V || !P)
    return 0;
  const int32_t mono = map->singleChannel != 0;
  if (V->surfaceCount <= 0 && V->volumeCount <= 0) {
    P->nodeCount = 0;
    Publish(P);
    return 0;
  }
  VRayOrder(V);
  const int32_t n = V->surfaceCount > 0 ? V->surfaceCount : 0, m = V->volumeCount > 0 ? V->volumeCount : 0;
  const int64_t ns = 2 * (int64_t)n, nv = m > 0 ? (int64_t)m + 1 : 0, total = ns && nv ? ns + nv : 0;
  const size_t bytes = (size_t)(ns + nv + total) * sizeof(DSColorNode);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  DSColorNode *work = (DSColorNode *)StdAlloc(bytes);
  if (!work)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm2PS(1, StdFreeArm, work, bytes);
  DSColorNode *sc = work, *vc = work + ns, *mg = vc + nv;
  double T[3] = {1, 1, 1};
  for (int32_t i = 0; i < n; i++) {
    const VRaySurface *s = &V->surfaces[i];
    DSColorNode *before = &sc[2 * i], *behind = &sc[2 * i + 1];
    before->depth = (float)s->distance;
    for (int ch = 0; ch < 3; ch++)
      before->opacity[ch] = (float)(1.0 - T[ch]);
    if (mono)
      T[0] = T[1] = T[2] = T[0] * Luminance(s->transparency);
    else
      for (int ch = 0; ch < 3; ch++)
        T[ch] *= s->transparency[ch];
    behind->depth = (float)(s->distance + 1e-8);
    behind->step = 1;
    for (int ch = 0; ch < 3; ch++)
      behind->opacity[ch] = (float)(1.0 - T[ch]);
    Nearest(P, s->distance);
  }
  double tau[3] = {0, 0, 0};
  for (int32_t i = 0; i < m; i++) {
    const VRayVolume *s = &V->volumes[i];
    vc[i].depth = (float)s->distance;
    for (int ch = 0; ch < 3; ch++)
      vc[i].opacity[ch] = (float)(1.0 - exp(-tau[ch]));
    if (mono)
      tau[0] = tau[1] = tau[2] = tau[0] + Luminance(s->depth);
    else
      for (int ch = 0; ch < 3; ch++)
        tau[ch] += s->depth[ch];
    Nearest(P, s->distance);
  }
  if (m > 0) {
    const VRayVolume *last = &V->volumes[m - 1];
    vc[m].depth = (float)(last->distance + last->length);
    for (int ch = 0; ch < 3; ch++)
      vc[m].opacity[ch] = (float)(1.0 - exp(-tau[ch]));
  }
  const DSColorNode *curve = total ? mg : (n ? sc : vc);
  int32_t count = (int32_t)(total ? MergeCurves(sc, (int32_t)ns, vc, (int32_t)nv, mg, mono) : (n ? ns : nv));
  CkptArm1(0, DropCurveArm, P);
  if (count > DSMAP_MAX_NODES) {
    /* Reduce the whole curve, then keep no more than the limit of what remains. */
    StoreCurve(map, P, curve, count);
    DSPixelReduce(map, P);
    if (P->nodeCount > DSMAP_MAX_NODES)
      ThinCurve(map, P);
  } else {
    StoreCurve(map, P, curve, count);
  }
  count = P->nodeCount;
  CkptEnd();
  Publish(P);
  return count;
}

/* The volume lock released, as armed around a pixel's computation. */
static void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/*
** Computes pixel P from V under the volume lock unless it is computed,
** accounting its size; a raise inside releases the lock.
*/
static void ComputeLocked(DSMap *map, VRay *V, DSPixel *P) {
  MTLock lock = VolumeLock();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (lock) {
    MTLockLock(lock);
    CkptArm1(1, UnlockArm, lock);
  }
  if (!Computed(P)) {
    const int32_t n = DSPixelCompute(map, V, P);
    map->byteSize += (int64_t)n * (int64_t)NodeBytes(map);
  }
  CkptEnd();
}

/* DSMapSetVRay: see raytrace.h. */
double DSMapSetVRay(DSMap *map, VRay *vray, int32_t x, int32_t y, int32_t face) {
  DSPixel *p = map ? PixelAt(map, face, x, y) : NULL;
  if (!p || !vray)
    return 0.0;
  ComputeLocked(map, vray, p);
  return p->depth;
}

/* The end of DSMapRender: the sample vector goes, and the volume ray made for it. */
typedef struct RenderState {
  GV *sample;
  SVPktVolRay *packet;
  VRay *made;
} RenderState;
static void RenderEnd(void *state) {
  RenderState *st = (RenderState *)state;
  if (st->made) {
    VRayDestroy(st->made);
    st->packet->vray = NULL;
  }
  GVDestroy(st->sample);
}

/* DSMapRender: see raytrace.h.  A sample vector without a volume ray gets one for the call. */
void DSMapRender(DSMap *map, GV *sample) {
  if (!sample)
    return;
  RenderState st = {sample, SVVolRayPacket(sample), NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, RenderEnd, &st);
  SVPktRay *ray = SVRayPacket(sample);
  if (map && ray && st.packet) {
    if (!st.packet->vray)
      st.packet->vray = st.made = VRayCreate();
    for (int32_t f = 0; f < map->faceCount; f++)
      for (int32_t y = 0; y < map->height; y++)
        for (int32_t x = 0; x < map->width; x++) {
          DSPixel *p = PixelAt(map, f, x, y);
          if (Computed(p))
            continue;
          DSMapPixelToRay(map, (float)x, (float)y, f, ray->origin, ray->direction);
          VRayClear(st.packet->vray);
          VolumetricsEvaluate(sample, kFar, 2, 0);
          ComputeLocked(map, st.packet->vray, p);
        }
  }
  CkptEnd();
}

/* ---- Lookups -------------------------------------------------------------------------------- */

/* A node's opacities: three in a colour node, one in a grey node. */
static inline const float *Opacities(const DSColorNode &c) { return c.opacity; }
static inline const float *Opacities(const DSMonoNode &g) { return &g.opacity; }

/*
** The opacity of curve c of n nodes at depth z into out (channels of
** them): 0 before the first node, the last node's at and past the last
** depth, else the linear blend of the two nodes around z, each held to
** 0 ... 1.  The nodes around z are found by halving: the first node past
** z among nodes 1 ... n - 1.
*/
template <typename Node, int channels>
static inline void CurveAt(const Node *c, int32_t n, float z, float out[3]) {
  if (z < c[0].depth)
    return;
  int32_t lo = 1, count = n - 1;
  while (count > 0) {
    const int32_t half = count / 2;
    if (!(c[lo + half].depth > z))
      lo += half + 1, count -= half + 1;
    else
      count = half;
  }
  const float *last = Opacities(c[n - 1]);
  if (lo >= n) {
    /* At and past the last node the curve holds its last opacity. */
    for (int k = 0; k < channels; k++)
      out[k] = fminf(fmaxf(last[k], 0.0f), 1.0f);
    return;
  }
  const float *o0 = Opacities(c[lo - 1]), *o1 = Opacities(c[lo]);
  const float f = (z - c[lo - 1].depth) / (c[lo].depth - c[lo - 1].depth);
  for (int k = 0; k < channels; k++)
    out[k] = fminf(fmaxf(o0[k] + (o1[k] - o0[k]) * f, 0.0f), 1.0f);
}

/* The opacity of a computed pixel's curve at depth z (one or three channels). */
static inline void CurveLookup(const DSPixel *p, float z, float out[3]) {
  out[0] = out[1] = out[2] = 0.0f;
  const int32_t n = p->nodeCount;
  if (n <= 0)
    return;
  if (p->colorNodes)
    CurveAt<DSColorNode, 3>(p->colorNodes, n, z, out);
  else if (p->greyNodes)
    CurveAt<DSMonoNode, 1>(p->greyNodes, n, z, out);
}

/*
** What an on-demand computation changes in the lookup's sample vector (the
** ray, its volume ray and what the traces write: the opacity, the clipping
** record, the hit's position and normals), restored at its end.
*/
typedef struct DemandState {
  SVPktRay ray;
  SVPktVolRay volRay;
  SVPktShadeOpacity opacity;
  SVPktClip clip;
  SVPktPosition position;
  SVPktSurfNormal normal;
  SVPktRay *rayPacket;
  SVPktVolRay *volRayPacket;
  SVPktShadeOpacity *opacityPacket;
  SVPktClip *clipPacket;
  SVPktPosition *positionPacket;
  SVPktSurfNormal *normalPacket;
  VRay *vray;
} DemandState;
static void DemandEnd(void *state) {
  DemandState *st = (DemandState *)state;
  VRayDestroy(st->vray);
  st->vray = NULL;
  *st->volRayPacket = st->volRay;
  *st->rayPacket = st->ray;
  *st->opacityPacket = st->opacity;
  if (st->clipPacket)
    *st->clipPacket = st->clip;
  if (st->positionPacket)
    *st->positionPacket = st->position;
  if (st->normalPacket)
    *st->normalPacket = st->normal;
}

/*
** Computes pixel (px, py) of face f on demand: the pixel's ray is walked
** through the surfaces (each one's opacity taken, until 99.9 % opaque),
** then the volumes along the whole ray from the pixel's origin are
** marched, and under the volume lock the pixel is computed from them
** unless another thread came first.  The packets the traces use are as
** they were afterwards (DemandState), also on a raise.
*/
static void ComputeOnDemand(DSMap *map, GV *S, int32_t f, int32_t px, int32_t py, DSPixel *p) {
  if (!S)
    return;
  Bucket *b = SVGetBucket(S);
  SVPktRay *ray = SVRayPacket(S);
  SVPktVolRay *packet = SVVolRayPacket(S);
  SVPktShadeOpacity *op = SVShadeOpacityPacket(S);
  if (!b || !ray || !packet || !op)
    return; /* nothing to trace with: the pixel stays uncomputed */
  DemandState st;
  memset(&st, 0, sizeof st);
  st.ray = *ray, st.rayPacket = ray;
  st.volRay = *packet, st.volRayPacket = packet;
  st.opacity = *op, st.opacityPacket = op;
  if ((st.clipPacket = SVClipPacket(S)))
    st.clip = *st.clipPacket;
  if ((st.positionPacket = SVPositionPacket(S)))
    st.position = *st.positionPacket;
  if ((st.normalPacket = SVSurfNormalPacket(S)))
    st.normal = *st.normalPacket;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DemandEnd, &st);
  double origin[3];
  float direction[3];
  DSMapPixelToRay(map, (float)px, (float)py, f, origin, direction);
  memcpy(ray->origin, origin, sizeof origin);
  memcpy(ray->direction, direction, sizeof direction);
  ray->rayFlags = DSMAP_RAY_FLAGS;
  st.vray = VRayCreate();
  packet->vray = st.vray;
  ray->nearDistance = kNear;
  ray->farDistance = kFar;
  double t = kNear, T = 1.0;
  for (;;) {
    const float d = RayEvaluate(b, S);
    if (!(d > 0.0f))
      break;
    t += d;
    VRaySurface s;
    s.distance = t;
    double o[3];
    for (int k = 0; k < 3; k++) {
      o[k] = fmin(fmax((double)op->opacity[k], 0.0), 1.0);
      s.color[k] = 1.0;
      s.transparency[k] = 1.0 - o[k];
    }
    VRayAddSurface(st.vray, &s);
    T *= (double)kLumR * (1.0 - o[0]) + (double)kLumG * (1.0 - o[1]) + (double)kLumB * (1.0 - o[2]);
    if (fmin(fmax(1.0 - T, 0.0), 1.0) >= 0.999)
      break;
    for (int k = 0; k < 3; k++)
      ray->origin[k] += ((double)d + 1e-12) * ray->direction[k];
    ray->rayFlags = DSMAP_RAY_FLAGS;
    ray->nearDistance = kNear;
    ray->farDistance = kFar;
  }
  /* The volumes count from the pixel's origin, as the surfaces do. */
  memcpy(ray->origin, origin, sizeof origin);
  memcpy(ray->direction, direction, sizeof direction);
  ray->nearDistance = kNear;
  ray->farDistance = kFar;
  VolumetricsEvaluate(S, kFar, 2, 0);
  ComputeLocked(map, st.vray, p);
  CkptEnd();
}

/* A filter's running sums. */
typedef struct FilterSum {
  float opacity[3];
  double weight, depthWeight, depthSum;
} FilterSum;

/*
** The four pixels around the pixel position (fx, fy) of face f at depth z,
** bilinearly: the opacity into out (normalised), the mean depth returned.
** Pixels that met nothing take no part.
*/
static double FourPixels(DSMap *map, GV *S, int32_t f, float fx, float fy, float z, float out[3]) {
  out[0] = out[1] = out[2] = 0.0f;
  if (!(fx >= 0.0f && fx < (float)map->width && fy >= 0.0f && fy < (float)map->height))
    return 0.0;
  const int32_t ix = Fnint(fx), iy = Fnint(fy);
  const int32_t xs[4] = {ix, ix - 1, ix - 1, ix}, ys[4] = {iy, iy, iy - 1, iy - 1};
  FilterSum sum = {{0, 0, 0}, 0.0, 0.0, 0.0};
  for (int q = 0; q < 4; q++) {
    DSPixel *p = PixelAt(map, f, xs[q], ys[q]);
    if (!p)
      continue;
    const float w = (float)((1.0 - fabs((double)fx - 0.5 - xs[q])) * (1.0 - fabs((double)fy - 0.5 - ys[q])));
    if (!Computed(p))
      ComputeOnDemand(map, S, f, xs[q], ys[q], p);
    if (!Computed(p) || p->depth == 0.0f)
      continue;
    float o[3];
    CurveLookup(p, z, o);
    for (int k = 0; k < 3; k++)
      sum.opacity[k] += w * o[k];
    sum.weight += w;
    if (p->depth > 0.0f) {
      sum.depthWeight += w;
      sum.depthSum += (double)w * p->depth;
    }
  }
  if (sum.weight != 0.0)
    for (int k = 0; k < 3; k++)
      out[k] = (float)(sum.opacity[k] / sum.weight);
  if (map->singleChannel)
    out[1] = out[2] = out[0];
  return sum.depthWeight != 0.0 ? sum.depthSum / sum.depthWeight : 0.0;
}

/* DSMapEvaluate: see raytrace.h. */
double DSMapEvaluate(DSMap *map, GV *sample, int32_t face, float u, float v, float depth, float opacity[3]) {
  opacity[0] = opacity[1] = opacity[2] = 0.0f;
  if (!map || face < 0 || face >= map->faceCount)
    return 0.0;
  return FourPixels(map, sample, face, u * (float)map->width, v * (float)map->height, depth, opacity);
}

/*
** DSMapRayEvaluate: see raytrace.h.  The ray packet is saved first and put
** back on every return; on-demand computations restore what they change.
*/
double DSMapRayEvaluate(DSMap *map, GV *S, float f) {
  SVPktRay *ray = S ? SVRayPacket(S) : NULL;
  if (!map || !ray || map->faceCount <= 0 || map->resolution <= 0)
    return -1.0;
  const SVPktRay saved = *ray;
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(S);
  double P[3], z0;
  if (map->kind == 1) {
    const SVPktPosition *pos = SVPositionPacket(S);
    if (!pos)
      return -1.0;
    for (int k = 0; k < 3; k++)
      P[k] = pos->wPos[k] - (double)map->position[k];
    z0 = DotFD(map->axes[2], P);
  } else {
    if (!src)
      return -1.0;
    for (int k = 0; k < 3; k++)
      P[k] = src->direction[k];
    z0 = src->distance;
  }
  if (src) {
    for (int k = 0; k < 3; k++) {
      ray->origin[k] = map->position[k];
      ray->direction[k] = src->direction[k];
    }
  }
  const int32_t face = FaceOf(map, P);
  const DSMapFace *F = map->faces[face];
  float u, v;
  if (!FaceCoordinates(map, F, P, &u, &v)) {
    *ray = saved;
    return -1.0;
  }
  const double R = map->resolution;
  double bias = map->kind == 1 ? 2.0 * F->angle / R : F->biasSine * z0;
  if (-f > 0.0f)
    bias /= -(double)f;
  const float z = (float)(z0 - bias);
  float opacity[3];
  double D;
  if (!(map->softness > 1.0f)) {
    D = DSMapEvaluate(map, S, face, u, v, z, opacity);
  } else {
    const float N = fminf(map->softness, 4.0f);
    const int32_t count = (int32_t)(N * N);
    const int32_t ix0 = Fnint(u * (float)map->width), iy0 = Fnint(v * (float)map->height);
    FilterSum sum = {{0, 0, 0}, 0.0, 0.0, 0.0};
    for (int32_t k = 0; k < count; k++) {
      float jx, jy;
      Jitter2((uint32_t)ix0, (uint32_t)iy0, (uint32_t)k, &jx, &jy);
      const float ox = (jx - 0.5f) * 2.0f, oy = (jy - 0.5f) * 2.0f;
      const float r = sqrtf(ox * ox + oy * oy);
      const float fx = (float)ix0 + 0.5f + ox * N * 0.5f, fy = (float)iy0 + 0.5f + oy * N * 0.5f;
      float o[3] = {0, 0, 0};
      const double d = FourPixels(map, S, face, fx, fy, z, o);
      for (int c = 0; c < 3; c++)
        sum.opacity[c] += r * o[c];
      sum.weight += r;
      if (d > 0.0) {
        sum.depthWeight += r;
        sum.depthSum += r * d;
      }
    }
    for (int c = 0; c < 3; c++)
      opacity[c] = sum.weight != 0.0 ? (float)(sum.opacity[c] / sum.weight) : sum.opacity[c];
    D = sum.depthWeight != 0.0 ? sum.depthSum / sum.depthWeight : 0.0;
  }
  *ray = saved;
  if (!(D > 0.0 && D < z0 - bias))
    return 0.0;
  SVPktShadeOpacity *op = SVShadeOpacityPacket(S);
  if (op)
    memcpy(op->opacity, opacity, sizeof op->opacity);
  return D;
}

/* ---- Images and curve reduction ------------------------------------------------------------- */

/* DSPixelReduce: see raytrace.h. */
int32_t DSPixelReduce(DSMap *map, DSPixel *P) {
  if (!map || !P)
    return 0;
  const int32_t n = P->nodeCount;
  const int32_t mono = map->singleChannel != 0;
  if (n <= 0 || (mono ? !P->greyNodes : !P->colorNodes))
    return 0;
  /*
  ** The reduction runs unclamped: held to 0 ... 1 its corridors admit no
  ** sample within the tolerance of an opacity near 1, and its clamped
  ** anchors leave the tolerance.  A node may then lie a little outside
  ** 0 ... 1; every reader of a curve holds its opacity to 0 ... 1, so the
  ** curve read stays within the tolerance.
  */
  const double tolerance = (double)0.02f;
  /* The reduction writes at most 2 n - 2 samples (2 for one). */
  const size_t outCount = (size_t)(n > 1 ? 2 * n : 2);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return n;
  }
  int32_t m;
  if (mono) {
    const size_t inBytes = (size_t)n * sizeof(CurveSample), outBytes = outCount * sizeof(CurveSample);
    CurveSample *in = (CurveSample *)StdAlloc(inBytes);
    if (!in)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm2PS(1, StdFreeArm, in, inBytes);
    CurveSample *out = (CurveSample *)StdAlloc(outBytes);
    if (!out)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm2PS(1, StdFreeArm, out, outBytes);
    for (int32_t i = 0; i < n; i++)
      in[i].value = P->greyNodes[i].opacity, in[i].position = P->greyNodes[i].depth;
    m = CurveReduce(n, tolerance, in, out, 0);
    DSMonoNode *g = (DSMonoNode *)StdAlloc((size_t)m * sizeof(DSMonoNode));
    if (!g)
      CkptRecover(KXe_OUTOFMEMORY);
    for (int32_t i = 0; i < m; i++)
      g[i].opacity = (float)out[i].value, g[i].depth = (float)out[i].position;
    DropCurve(P);
    P->greyNodes = g;
  } else {
    const size_t inBytes = (size_t)n * sizeof(ColorCurveSample), outBytes = outCount * sizeof(ColorCurveSample);
    ColorCurveSample *in = (ColorCurveSample *)StdAlloc(inBytes);
    if (!in)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm2PS(1, StdFreeArm, in, inBytes);
    ColorCurveSample *out = (ColorCurveSample *)StdAlloc(outBytes);
    if (!out)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm2PS(1, StdFreeArm, out, outBytes);
    for (int32_t i = 0; i < n; i++) {
      const DSColorNode *c = &P->colorNodes[i];
      in[i].red = c->opacity[0], in[i].green = c->opacity[1], in[i].blue = c->opacity[2];
      in[i].position = c->depth;
      /* The jump behind a surface is a step the reduction keeps. */
      in[i].step = c->step;
    }
    m = ColorCurveReduce(n, tolerance, in, out, 0);
    DSColorNode *c = (DSColorNode *)StdAlloc((size_t)m * sizeof(DSColorNode));
    if (!c)
      CkptRecover(KXe_OUTOFMEMORY);
    const int32_t debug = ShaderDebug();
    if (debug)
      DBprintf("Color curve reduction \n");
    for (int32_t i = 0; i < m; i++) {
      c[i].opacity[0] = (float)out[i].red, c[i].opacity[1] = (float)out[i].green;
      c[i].opacity[2] = (float)out[i].blue, c[i].depth = (float)out[i].position;
      if (debug)
        DBprintf("-> (%d) mp.z = %lf, mp.opa[0] = %lf \n", i, out[i].position, out[i].red);
    }
    if (debug)
      DBprintf("\n");
    DropCurve(P);
    P->colorNodes = c;
  }
  P->nodeCount = m;
  CkptEnd();
  return m;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void Put(XObject w, int32_t x, int32_t y, int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  if (x < 0 || y < 0 || x >= width || y >= height)
    return;
  const uint8_t rgb[3] = {r, g, b};
  ImageSetPixel(w, (uint32_t)x, (uint32_t)y, IMAGE_RGB, rgb);
}

/*
** DSMapToImage: see raytrace.h.  A colour pixel shows the luminance of its
** last node, a grey one its last node's opacity.
*/
Image DSMapToImage(DSMap *map) {
  if (!map || map->faceCount <= 0 || map->width <= 0)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = ImageCreate(IMAGE_RGB, map->width, map->height);
  CkptArm1(0, ReleaseArm, image);
  XObject w = ImageToWritable(image);
  CkptArm1(1, ReleaseArm, w);
  for (int32_t y = 0; y < map->height; y++)
    for (int32_t x = 0; x < map->width; x++) {
      const DSPixel *p = PixelAt(map, 0, x, y);
      const int32_t n = Computed(p) ? p->nodeCount : 0;
      if (n <= 0 || (!p->greyNodes && !p->colorNodes)) {
        Put(w, x, y, map->width, map->height, 255, 0, 0);
        continue;
      }
      double o;
      if (p->greyNodes) {
        o = p->greyNodes[n - 1].opacity;
      } else {
        const float *c = p->colorNodes[n - 1].opacity;
        const double rgb[3] = {c[0], c[1], c[2]};
        o = Luminance(rgb);
      }
      const uint8_t g = (uint8_t)Dnint(fmin(fmax(o, 0.0), 1.0) * 255.0);
      Put(w, x, y, map->width, map->height, g, g, g);
    }
  CkptEnd();
  return image;
}

/* A curve drawn into the debug image: its line from column 10 on, and its nodes marked. */
typedef struct Plot {
  XObject w;
  int32_t W, H, h2, top;   /* the rows of value v are v h2 + top */
  float z0, dz;
} Plot;

static void PlotCurve(const Plot *pl, const DSPixel *p, const uint8_t line[3], const uint8_t mark[3]) {
  float z = pl->z0;
  for (int32_t c = 10; c <= pl->W - 11; c++) {
    float o[3];
    CurveLookup(p, z, o);
    Put(pl->w, c, (int32_t)(o[0] * (float)pl->h2 + (float)pl->top), pl->W, pl->H, line[0], line[1], line[2]);
    z += pl->dz;
  }
  for (int32_t i = 0; i < p->nodeCount; i++) {
    const DSMonoNode *g = &p->greyNodes[i];
    /* A curve of one depth puts its marks at column 10. */
    const int32_t col = pl->dz != 0.0f ? (int32_t)((g->depth - pl->z0) / pl->dz + 10.0f) : 10;
    const int32_t row = (int32_t)(g->opacity * (float)pl->h2 + (float)pl->top);
    static const int32_t dx[5] = {0, -1, 1, 0, 0}, dy[5] = {0, 0, 0, -1, 1};
    for (int q = 0; q < 5; q++)
      Put(pl->w, col + dx[q], row + dy[q], pl->W, pl->H, mark[0], mark[1], mark[2]);
  }
}

/* DSMap_PixelDebugImage: see raytrace.h. */
Image DSMap_PixelDebugImage(DSMap *map, int32_t W, int32_t H, int32_t x, int32_t y) {
  if (!map)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = ImageCreate(IMAGE_RGB, W, H);
  CkptArm1(0, ReleaseArm, image);
  XObject w = ImageToWritable(image);
  CkptArm1(1, ReleaseArm, w);
  for (int32_t r = 0; r < H; r++)
    for (int32_t c = 0; c < W; c++)
      Put(w, c, r, W, H, 0, 0, 0);
  const int32_t h2 = (H - 20) / 2;
  for (int32_t c = 0; c < W; c++) {
    Put(w, c, 10, W, H, 0, 50, 200);
    Put(w, c, h2 + 10, W, H, 0, 50, 200);
    Put(w, c, H - 10, W, H, 0, 50, 200);
  }
  for (int32_t r = 0; r < H; r++) {
    Put(w, 10, r, W, H, 0, 50, 200);
    Put(w, W - 10, r, W, H, 0, 50, 200);
  }
  DSPixel *p = PixelAt(map, 0, x, y);
  if (p && Computed(p) && p->nodeCount > 0 && p->greyNodes && W > 20) {
    Plot pl = {w, W, H, h2, 10, p->greyNodes[0].depth, 0.0f};
    pl.dz = (p->greyNodes[p->nodeCount - 1].depth - pl.z0) / (float)(W - 20);
    static const uint8_t grey[3] = {150, 150, 150}, node[3] = {255, 200, 150};
    static const uint8_t red[3] = {200, 0, 0}, reduced[3] = {200, 255, 0};
    PlotCurve(&pl, p, grey, node);
    DSPixelReduce(map, p);
    pl.top = h2 + 10;
    PlotCurve(&pl, p, red, reduced);
  }
  CkptEnd();
  return image;
}
