/*
** Texture projection: a shading sample turned into texture coordinates for
** one texture-locator record (the map of a "tfilt.locator" filter), with
** the projection modes, the tile modes, the UV rotation and transform and
** the random texture offset.
**
** Matrices act on column vectors: the record's T takes locator space to
** world space (its columns the locator's axes), T^-1 takes world space to
** locator space; the projector's rotation has the projector's axes as its
** rows, so it takes world space to projector space too.  Arithmetic is in
** doubles; the packets store floats.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/vector.h>

#include "talmor/render_records.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/tblx.h"
#include "txtrint.h"

/* Projection types ("projType"). */
enum {
  // Txtr_MapEvaluate picks PROJ_SPRITE for a record of type none that has sprites; the negative
  // value keeps it clear of the other codes.
  PROJ_NONE = 0, PROJ_PLANAR, PROJ_CYLINDRICAL, PROJ_SPHERICAL, PROJ_CUBIC, PROJ_FRONT, PROJ_UV,
  PROJ_LIGHTPROBE, PROJ_IMPLICITUV, PROJ_BOX, PROJ_SPRITE = -1
};
/* Tile modes ("tileU", "tileV"). */
enum { TILE_RESET = 0, TILE_REPEAT, TILE_MIRROR, TILE_EDGE };

/* The U and V axes of a projection axis X, Y, Z. */
static const int kAxisU[3] = {2, 0, 0};
// Read together with kAxisU: axis 0 gives the pair (Z, Y), axis 1 gives (X, Z) and axis 2 gives
// (X, Y). An axis is never part of its own pair.
static const int kAxisV[3] = {1, 2, 1};

// Turns radians into a fraction of a full turn, so atan2's range of -pi to pi becomes -0.5 to 0.5.
static const double kInvTwoPi = 0.159154943091895336;

// The product is gathered in r before it is copied, so in and out may be the same array, as
// Txtr_Project does with its normal.
static void Mul(const double m[3][3], const double in[3], double out[3]) {
  double r[3];
  for (int i = 0; i < 3; i++)
    r[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
  memcpy(out, r, sizeof r);
}

static double Clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

static void Store3(float out[3], double x, double y, double z) {
  out[0] = (float)x, out[1] = (float)y, out[2] = (float)z;
}

/* ---- Tiling ------------------------------------------------------------------------------------ */

/* One coordinate under a tile mode. */
static double TileOne(double x, int32_t mode) {
  switch (mode) {
  case TILE_REPEAT:
    // floor rounds down for negative values too, so -0.25 gives 0.75; a whole number such as 2.0
    // gives 0.0.
    return x - floor(x);
  case TILE_MIRROR: {
    /* Odd whole numbers keep 1, where both sides meet (3.0 -> 1.0). */
    const double f = x - floor(x);
    // The fraction of x / 2 tells rising periods from falling ones: 2.25 halves to 1.125 and keeps
    // 0.25, while 1.25 halves to 0.625 and turns into 0.75.
    return x * 0.5 - floor(x * 0.5) < 0.5 ? f : 1.0 - f;
  }
  case TILE_EDGE:
    // The borders themselves move as well: exactly 0.0 becomes 0.00001 and exactly 1.0 becomes
    // 0.99999, so the result lies strictly inside the range.
    if (x <= 0.0)
      return (double)0.00001f;
    if (x >= 1.0)
      return (double)0.99999f;
    return x;
  // TILE_RESET ends here when Txtr_ApplyTiling did not reject the sample, and the coordinate stays
  // as it is.
  default:
    return x;
  }
}

/* Txtr_ApplyTiling: see txtrint.h. */
int32_t Txtr_ApplyTiling(const SVPktTxtrInput *in, int32_t mode, double uv[2]) {
  // Both borders count as inside. With repeat, (1.0, 0.5) is returned untouched, but (1.0, 1.5)
  // sends both coordinates through TileOne and its u becomes 0.0.
  const int32_t outU = uv[0] < 0.0 || uv[0] > 1.0, outV = uv[1] < 0.0 || uv[1] > 1.0;
  if (in->noWrap || (!outU && !outV))
    return 1;
  if (mode == PROJ_NONE && in->globalMapping)
    mode = PROJ_CUBIC;
  int32_t testU = 0, testV = 0;
  // Decides which coordinates a reset tile may reject. Around a cylinder only V can leave the map,
  // and a sphere, light probe or sprite has no such edge, so both tests stay off there.
  switch (mode) {
  case PROJ_PLANAR: case PROJ_CUBIC: case PROJ_FRONT: case PROJ_UV: case PROJ_IMPLICITUV: case PROJ_BOX:
    testU = testV = 1;
    break;
  case PROJ_CYLINDRICAL:
    testV = 1;
    break;
  default:
    break;
  }
  // A rejected sample leaves uv unchanged; only the return value tells the caller. Planar with u =
  // 1.2 and a reset tileU returns 0, spherical with the same values returns 1.
  if ((testU && outU && in->tileU == TILE_RESET) || (testV && outV && in->tileV == TILE_RESET))
    return 0;
  uv[0] = TileOne(uv[0], in->tileU);
  uv[1] = TileOne(uv[1], in->tileV);
  return 1;
}

/* ---- Random texture offset ---------------------------------------------------------------------- */

/* The seed of the record's random-offset mode, 0 for none. */
static int32_t OffsetSeed(const TLocFilterData *d, GV *sample) {
  const SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  switch (d->randomOffset) {
  case 1:
    // The cast drops the fraction: an ID of 0.5 gives seed 62728. An ID of 0 gives seed 0, which
    // Txtr_AddRandomOffset treats as no seed.
    return (int32_t)(in->particleID * 125456.0f);
  case 2: {
    const SVPktPosition *pos = SVPositionPacket(sample);
    // layerWord counts vertex map values from 12, so 12 reads the first one; a smaller word would
    // index before the array.
    if (in->layerWord > 0 && pos->vmapValues && in->layerWord >= 12)
      return (int32_t)(pos->vmapValues[in->layerWord - 12] * 125456.0f);
    return 0;
  }
  default: /* 3 "item": the render surfaces keep no per-item random number yet */
    return 0;
  }
}

/* Adds the random texture offset, times factor, to the n coordinates of c. */
/* Txtr_AddRandomOffset: see txtrint.h. */
void Txtr_AddRandomOffset(const TLocFilterData *d, GV *sample, double *c, int n, double factor) {
  const double amplitude = d->textureOffsetAmplitude;
  if (amplitude == 0.0)
    return;
  const int32_t s = OffsetSeed(d, sample);
  float r[3] = {0.0f, 0.0f, 0.0f};
  // Without a positive seed r stays zero but the shift still happens: with a zero textureOffset,
  // amplitude 0.5 and factor 0.1, each coordinate moves by -0.05.
  if (s > 0) {
    // Each axis passes its own constants and seed, so the three draws do not repeat one another.
    r[0] = Jitter(12, 34, (uint32_t)s);
    r[1] = Jitter(56, 78, (uint32_t)s + 10);
    r[2] = Jitter(90, 120, (uint32_t)s + 20);
  }
  // r has three entries, so n must not exceed 3. The sum is mapped from 0..1 to -1..1: a sum of
  // 0.75 adds half of amplitude times factor.
  const float *offset = SVTxtrLocatorPacket(sample)->textureOffset;
  for (int k = 0; k < n; k++)
    c[k] += ((r[k] + offset[k]) * 2.0 - 1.0) * amplitude * factor;
}

/* ---- Tangents ------------------------------------------------------------------------------------ */

/* Txtr_Tangents: see txtrint.h. */
void Txtr_Tangents(const TLocFilterData *d, GV *sample, int32_t mode) {
  // The two UV modes copy derivatives already in the packets. The others run Txtr_Project on the
  // facet's three corners, borrowing the sample's position and coordinate fields for it.
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  SVPktPosition *pos = SVPositionPacket(sample);
  float *du = in->dpdu, *dv = in->dpdv;
  if (mode == PROJ_UV) {
    const int32_t s = in->basisIndex - 12;
    if (s >= 0 && pos->uvDeriv && pos->uvDerivLen) {
      // Entries 2s and 2s + 1 belong to U and V; the vector and its length are stored apart and
      // multiplied back together here.
      const FVector t0 = pos->uvDeriv[2 * s], t1 = pos->uvDeriv[2 * s + 1];
      const float l0 = pos->uvDerivLen[2 * s], l1 = pos->uvDerivLen[2 * s + 1];
      Store3(du, t0.x * l0, t0.y * l0, t0.z * l0);
      Store3(dv, t1.x * l1, t1.y * l1, t1.z * l1);
    } else {
      // Zero vectors mean no tangent: MapUV then skips its bump shift, as it tests the squared
      // length before dividing.
      Store3(du, 0, 0, 0), Store3(dv, 0, 0, 0);
    }
    return;
  }
  if (mode == PROJ_IMPLICITUV) {
    const SVPktParticle *p = SVParticleSample(sample);
    memcpy(du, p->implicitDpdu, sizeof p->implicitDpdu);
    memcpy(dv, p->implicitDpdv, sizeof p->implicitDpdv);
    return;
  }
  /* Any other mode: the UV gradient of the facet's corners as this mode maps them. */
  const SVPktFacet *facet = SVFacetPacket(sample);
  // Txtr_Project takes its point from the packets, not from arguments, so the sample's values are
  // set aside while the corners stand in for them.
  double wPos[3], oPos[3];
  float tPos[3], uvw[3];
  memcpy(wPos, pos->wPos, sizeof wPos), memcpy(oPos, pos->oPos, sizeof oPos);
  memcpy(tPos, in->tPos, sizeof tPos), memcpy(uvw, in->uvw, sizeof uvw);
  // Must match the choice of space in Txtr_MapEvaluate, or the gradient would describe another
  // mapping than the one used for the sample.
  const int32_t world = d->world == 1 || in->useWorldPos;
  float uv[3][2];
  FVector corner[3];
  for (int i = 0; i < 3; i++) {
    // The front projection reads wPos rather than tPos, so the world position has to be swapped
    // for each corner too.
    memcpy(pos->wPos, facet->facetPos[i], sizeof pos->wPos);
    memcpy(pos->oPos, facet->facetPosA[i], sizeof pos->oPos);
    const double *p = world ? facet->facetPos[i] : facet->facetPosA[i];
    Store3(in->tPos, p[0], p[1], p[2]);
    // Tiling is off because a wrap between corners would spoil the difference: 0.9 and 1.1 differ
    // by 0.2, but repeated as 0.9 and 0.1 they differ by -0.8. The normal is left alone, so cubic
    // and box choose the same face for all three corners.
    Txtr_Project(d, sample, mode, 0, -1);
    uv[i][0] = in->uvw[0], uv[i][1] = in->uvw[1];
    corner[i].x = (float)p[0], corner[i].y = (float)p[1], corner[i].z = (float)p[2];
  }
  /* The sample's own place again, as floats. */
  for (int k = 0; k < 3; k++)
    pos->wPos[k] = (float)wPos[k], pos->oPos[k] = (float)oPos[k];
  memcpy(in->tPos, tPos, sizeof tPos), memcpy(in->uvw, uvw, sizeof uvw);
  FVector a, b;
  if (UVGradient(&corner[0], &corner[1], &corner[2], uv[0], uv[1], uv[2], &a, &b)) {
    Store3(du, a.x, a.y, a.z);
    Store3(dv, b.x, b.y, b.z);
  } else {
    // A facet without a usable gradient gets zero tangents, which Txtr_SpotEvaluate turns into a
    // zero footprint.
    Store3(du, 0, 0, 0), Store3(dv, 0, 0, 0);
  }
}

/* ---- Projection ----------------------------------------------------------------------------------- */

/* The planar occlusion rule: flips or clears (u, v) of a surface facing away along axis. */
static void Occlusion(int32_t mode, const float n[3], const double axis[3], double *u, double *v, double *w) {
  // A surface exactly edge-on has a dot product of zero and counts as facing, so it is not
  // changed.
  if (!mode || n[0] * axis[0] + n[1] * axis[1] + n[2] * axis[2] >= 0.0)
    return;
  if (mode == 1) {
    *u = *v = *w = 0.0;
    return;
  }
  // Mode 2 passes both tests and flips both coordinates, (0.2, 0.3) to (0.8, 0.7); mode 3 flips
  // only u and mode 4 only v.
  if (mode == 2 || mode == 3)
    *u = 1.0 - *u;
  if (mode == 2 || mode == 4)
    *v = 1.0 - *v;
}

/* The dominant axis of n (0 to 2) and whether its component is negative. */
static int DominantAxis(const double n[3], int *negative) {
  const double ax = fabs(n[0]), ay = fabs(n[1]), az = fabs(n[2]);
  // Ties go to X, then Y: (1, 1, 0) gives axis 0. A zero vector also gives axis 0, not negative.
  const int k = ax >= ay && ax >= az ? 0 : (ay >= az ? 1 : 2);
  *negative = n[k] < 0.0;
  return k;
}

/* Txtr_FrontRelative: see txtrint.h. */
int32_t Txtr_FrontRelative(const TLocFilterData *d, GV *sample, double origin[3], double delta[3], double c[3]) {
  // The result is 0 without a projector, 2 when the projector is the frustum's camera and 1
  // otherwise. On 0 the three arrays are not written, so callers must test before reading them.
  if (!d->projector)
    return 0;
  const SVPktPosition *pos = SVPositionPacket(sample);
  const CameraFrustumPacket *frustum = (const CameraFrustumPacket *)SVCameraFrustumPacket(sample);
  const int32_t relative = pos->posFlags & 1u, camera = frustum && frustum->camera == d->projector;
  for (int k = 0; k < 3; k++) {
    // With bit 0 of posFlags set the origin is zero and wPos itself serves as the offset.
    // FrontHidden also starts its ray at this origin.
    origin[k] = relative ? 0.0 : camera ? frustum->position[k] : d->projectorPosition[k];
    delta[k] = pos->wPos[k] - origin[k];
  }
  // In this space points before the projector have a negative Z, which is why Front divides by
  // -c[2] and FrontHidden hides a positive c[2].
  Mul(camera ? frustum->inverse : d->projectorRotation, delta, c);
  return camera ? 2 : 1;
}

/* Front: (u, v) of the sample as the projector sees it. */
static void Front(const TLocFilterData *d, GV *sample, double *u, double *v, double *w) {
  *u = *v = *w = 0.0;
  double origin[3], delta[3], c[3];
  const int32_t relation = Txtr_FrontRelative(d, sample, origin, delta, c);
  if (!relation)
    return;
  const CameraFrustumPacket *frustum = (const CameraFrustumPacket *)SVCameraFrustumPacket(sample);
  const double *zAxis;
  double focal, apX, apY, offX, offY;
  int32_t divide = 1;
  if (relation == 2) {
    zAxis = frustum->inverse[2];
    if (frustum->projType == 1) { /* screen mapping: the pixel itself */
      // If the frame size is not available, (u, v) keeps the zeros set at the start; the size test
      // also guards the divisions.
      const Bucket *bucket = SVGetBucket(sample);
      if (bucket && bucket->settings && bucket->settings->width > 0 && bucket->settings->height > 0) {
        const int32_t sub = (bucket->settings->renderFlags & RENDERf_SUBPIXEL) != 0;
        // Half a pixel is added below to hit the pixel's middle: pixel 49 of 100 gives u = 0.495.
        // V is reversed, so row 0 of 100 gives 0.995.
        const int32_t px = sub ? (int32_t)(bucket->pixelX + bucket->subPixelX) : bucket->pixelX;
        const int32_t py = sub ? (int32_t)(bucket->pixelY + bucket->subPixelY) : bucket->pixelY;
        *u = (px + 0.5) / bucket->settings->width;
        *v = 1.0 - (py + 0.5) / bucket->settings->height;
      }
      Occlusion(d->occlusion, SVSurfNormalPacket(sample)->wNorm, zAxis, u, v, w);
      *w = 0.0;
      return;
    }
    focal = frustum->focalLen, apX = frustum->apertureX, apY = frustum->apertureY;
    offX = frustum->offsetX, offY = frustum->offsetY;
  } else {
    // Row 2 of the rotation is the projector's Z axis in world space, the same space as the normal
    // that Occlusion compares it with.
    zAxis = d->projectorRotation[2];
    focal = d->focalLength, apX = d->apertureX, apY = d->apertureY;
    offX = d->offsetX, offY = d->offsetY;
    if (d->projectorKind != 0) { /* parallel: the focus distance scales, nothing divides */
      // A zero focus distance makes the scale zero, so every point then lands on the same
      // coordinates.
      focal = d->focusDistance != 0.0f ? focal / d->focusDistance : 0.0;
      divide = 0;
    }
  }
  // Dividing by -c[2] keeps the signs of X and Y for points in front: X = 1 at Z = -4 gives 0.25.
  // At Z = 0 the division is skipped.
  if (divide && c[2] != 0.0)
    c[0] /= -c[2], c[1] /= -c[2];
  // The 0.5 added below puts the projector's axis mid-map: with overscan 0, focal 0.05, aperture
  // 0.05, no offset and c[0] = 0.25, u is 0.75. A zero aperture gives 0.5.
  const double k = (d->overscan + 1.0) * focal;
  *u = apX != 0.0 ? (k * c[0] - offX) / apX + 0.5 : 0.5;
  *v = apY != 0.0 ? (k * c[1] - offY) / apY + 0.5 : 0.5;
  Occlusion(d->occlusion, SVSurfNormalPacket(sample)->wNorm, zAxis, u, v, w);
  *w = 0.0;
}

/* Light probe: the normal in the locator's frame, as an angular map. */
static void LightProbe(const TLocFilterData *d, GV *sample) {
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample);
  // projAxis is clamped because it indexes the axis tables here, whereas Txtr_Project gives up on
  // a bad axis.
  const int k = d->projAxis < 0 ? 0 : (d->projAxis > 2 ? 2 : d->projAxis), A = kAxisU[k], B = kAxisV[k];
  const float *w0 = SVSurfNormalPacket(sample)->wNorm0;
  const double n0[3] = {w0[0], w0[1], w0[2]};
  double n[3];
  // locMatrixB must already hold the inverse transform, which Txtr_FillLocator stores.
  Mul(loc->locMatrixB.m, n0, n);
  // The angle from axis B sets the distance from the map's centre. A normal along A has angle pi /
  // 2 and r = 1, so f is 0.25 and the result (0.75, 0.5). Along B, r is 0 and the centre is used.
  // The clamp keeps acos defined when the component passes 1.
  const double r = sqrt(n[k] * n[k] + n[A] * n[A]);
  const double f = r != 0.0 ? acos(Clamp(n[B], -1.0, 1.0)) * kInvTwoPi / r : 0.0;
  double c[2] = {n[A] * f + 0.5, 0.5 - n[k] * f};
  Txtr_AddRandomOffset(d, sample, c, 2, 0.1);
  // Clamping follows the random offset, so the offset cannot push the result out of the map.
  c[0] = Clamp(c[0], 0.0, 1.0), c[1] = Clamp(c[1], 0.0, 1.0);
  Store3(in->uvw, c[0], c[1], 0.0);
  Store3(in->uvw0, c[0], c[1], 0.0);
}

/* Txtr_Project: see txtrint.h. */
int32_t Txtr_Project(const TLocFilterData *d, GV *sample, int32_t mode, int32_t tiling, int32_t sprite) {
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample);
  if (mode == PROJ_LIGHTPROBE) {
    // The light probe writes its own result and skips the common tail, so UV rotation, UV
    // transform and tiling do not touch it.
    LightProbe(d, sample);
    return 1;
  }
  // Modes without a case in the switch below carry these coordinates unchanged into the common
  // tail.
  double c[3] = {in->uvw[0], in->uvw[1], in->uvw[2]};
  if (mode == PROJ_SPRITE) {
    if (d->sprites)
      return Txtr_SpriteProject(d, sample, sprite);
    /* No sprites: only the common tail, on the coordinates already there. */
  } else {
    in->wrapU = (float)d->wrapU, in->wrapV = (float)d->wrapV;
    const float *normal = SVSurfNormalPacket(sample)->wNorm0;
    int axis = d->projAxis, negative = 0;
    if (mode == PROJ_CUBIC || mode == PROJ_BOX) {
      /* The face is chosen in the frame the positions are taken in: an object's normal is
         taken into its object space before the locator's frame turns it. */
      double n[3] = {normal[0], normal[1], normal[2]};
      const SVPktGeometry *geometry = SVGeometryPacket(sample);
      if (geometry && geometry->surface && d->world != 1 && !in->useWorldPos)
        Mul(SVTransformPacket(sample)->invMatrix.m, n, n);
      // Box skips this turn because its offset from the locator's origin is not turned either;
      // normal and position must share a frame.
      if (mode == PROJ_CUBIC)
        Mul(loc->locMatrixC.m, n, n);
      axis = DominantAxis(n, &negative);
    }
    // Guards the axis tables. The packet's coordinates stay as they were and the sample still
    // counts as usable.
    if (axis < 0 || axis > 2)
      return 1;
    const int A = kAxisU[axis], B = kAxisV[axis];
    const double *S = d->scale, *iS = d->invScale;
    double t[3];
    // Front works from the world position itself, so t is not set in that mode and must not be
    // read there.
    if (mode != PROJ_FRONT) {
      const double delta[3] = {in->tPos[0] - loc->locOrigin[0], in->tPos[1] - loc->locOrigin[1],
                               in->tPos[2] - loc->locOrigin[2]};
      if (mode == PROJ_BOX) {
        memcpy(t, delta, sizeof t);
      } else if (!d->legacyRotation) {
        // locMatrixC goes with the squared inverse scale and locMatrixB with the single one;
        // matrix and factor have to be changed together.
        Mul(loc->locMatrixC.m, delta, t);
        for (int k = 0; k < 3; k++)
          t[k] *= iS[k] * iS[k];
      } else {
        Mul(loc->locMatrixB.m, delta, t);
        for (int k = 0; k < 3; k++)
          t[k] *= iS[k];
      }
    }
    switch (mode) {
    case PROJ_PLANAR:
      // The locator's origin lands on 0.5, and scaled offsets from -0.5 to 0.5 fill the map.
      c[0] = t[A] * S[A] + 0.5, c[1] = t[B] * S[B] + 0.5, c[2] = 0.0;
      Occlusion(d->occlusion, SVSurfNormalPacket(sample)->wNorm, loc->locMatrixB.m[axis], &c[0], &c[1], &c[2]);
      break;
    case PROJ_CYLINDRICAL:
      // One turn covers 0 to wrapU, with the seam where t[A] is 0 and t[B] negative. With wrapU =
      // 2, t[A] = 1 and t[B] = 0 the result is 1.5, which tiling brings back into range.
      c[0] = d->wrapU * (atan2(t[A], t[B]) * kInvTwoPi + 0.5);
      c[1] = d->wrapV * t[axis] * S[axis] + 0.5, c[2] = 0.0;
      break;
    case PROJ_SPHERICAL: {
      c[0] = d->wrapU * (atan2(t[A], t[B]) * kInvTwoPi + 0.5);
      const double rho = (float)sqrt(t[A] * t[A] + t[B] * t[B]);
      // The latitude runs from 0 to 1 before wrapping, with 0.5 at the equator. Unlike the
      // cylindrical case, wrapV multiplies the 0.5 as well.
      c[1] = d->wrapV * (atan2(t[axis], rho) / M_PI + 0.5), c[2] = 0.0;
      break;
    }
    case PROJ_CUBIC:
      c[0] = t[A] * S[A] + 0.5, c[1] = t[B] * S[B] + 0.5, c[2] = 0.0;
      // Opposite faces share the same plane coordinates, so one of each pair is mirrored: on axis
      // 0, u = 0.2 stays on the negative face and becomes 0.8 on the positive one.
      if (axis == 0 && !negative)
        c[0] = 1.0 - c[0];
      if (axis == 1 && !negative)
        c[1] = 1.0 - c[1];
      if (axis == 2 && negative)
        c[0] = 1.0 - c[0];
      break;
    case PROJ_BOX:
      if (axis == 0) {
        // On the X faces U follows Y and V follows Z, the reverse of the axis tables. All faces
        // use the first two inverse scales only.
        c[0] = t[B] * iS[0] + 0.5, c[1] = t[A] * iS[1] + 0.5;
        if (negative)
          c[0] = 1.0 - c[0];
      } else {
        c[0] = t[A] * iS[0] + 0.5, c[1] = t[B] * iS[1] + 0.5;
        if (axis == 1 && !negative)
          c[0] = 1.0 - c[0];
        if (axis == 2 && negative)
          c[1] = 1.0 - c[1];
      }
      c[2] = 0.0;
      break;
    case PROJ_FRONT:
      Front(d, sample, &c[0], &c[1], &c[2]);
      break;
    default:
      break;
    }
  }
  /* The common tail. */
  loc->textureOffsetAmp = d->textureOffsetAmplitude;
  Txtr_AddRandomOffset(d, sample, c, 3, 0.1);
  // uvw0 keeps the coordinates before rotation and transform with the wrap divided out again: 1.5
  // at wrapU = 2 is stored as 0.75. A zero wrap stores 0.
  Store3(in->uvw0, in->wrapU != 0.0f ? c[0] / in->wrapU : 0.0, in->wrapV != 0.0f ? c[1] / in->wrapV : 0.0, 0.0);
  if (d->uvRotation != 0.0) {
    // Subtracting 0.5 and adding it back makes the middle of the map the pivot instead of its
    // corner.
    const double a = c[0] - 0.5, b = c[1] - 0.5;
    c[0] = d->R[0][0] * a + d->R[0][1] * b + d->R[0][2] + 0.5;
    c[1] = d->R[1][0] * a + d->R[1][1] * b + d->R[1][2] + 0.5;
  }
  memcpy(in->uvMatrix.m, d->M, sizeof d->M);
  memcpy(in->uvRotMatrix.m, d->R, sizeof d->R);
  // The transform comes before tiling, so coordinates it scales beyond 1 are still tiled.
  double uv[2] = {d->M[0][0] * c[0] + d->M[0][1] * c[1] + d->M[0][2],
                  d->M[1][0] * c[0] + d->M[1][1] * c[1] + d->M[1][2]};
  int32_t usable = 1;
  if (tiling)
    usable = Txtr_ApplyTiling(in, mode, uv);
  // The coordinates are stored even when tiling rejected them, so a caller that cares has to look
  // at the return value.
  Store3(in->uvw, uv[0], uv[1], 0.0);
  return usable;
}

/* ---- The map ---------------------------------------------------------------------------------------- */

/* The UV map's (which the caller found) or the implicit coordinates, through the UV rotation and
   transform. */
static void MapUV(const TLocFilterData *d, GV *sample, double out[3]) {
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const SVPktPosition *pos = SVPositionPacket(sample);
  const int32_t mode = d->projType;
  double u, v;
  in->udimEnable = d->udim;
  // Has to precede the bump shift below, which reads dpdu and dpdv.
  Txtr_Tangents(d, sample, mode);
  in->basisArg = d->tangentType;
  if (mode == PROJ_UV) {
    // Relies on the checks in Txtr_MapEvaluate: vmapValues is set and basisIndex is at least 12.
    // Index 12 reads values 0 and 1.
    u = pos->vmapValues[in->basisIndex - 12], v = pos->vmapValues[in->basisIndex - 11];
  } else {
    const SVPktParticle *p = SVParticleSample(sample);
    u = p->implicitU, v = p->implicitV;
  }
  const SVPktBump *bump = SVBumpPacket(sample);
  // Projects the bump offset onto each tangent to find the matching change of u and v: a dpdu of
  // (2, 0, 0) and an offset of (1, 0, 0) add 0.5 to u.
  if (bump->bumpOffsetOn) {
    const double *o = bump->bumpOffset;
    const float *a = in->dpdu, *b = in->dpdv;
    const double la = a[0] * a[0] + a[1] * a[1] + a[2] * a[2], lb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    if (la > 0.0)
      u += (a[0] * o[0] + a[1] * o[1] + a[2] * o[2]) / la;
    if (lb > 0.0)
      v += (b[0] * o[0] + b[1] * o[1] + b[2] * o[2]) / lb;
  }
  Store3(in->uvw0, u, v, 0.0);
  const double raw[3] = {u, v, 0.0};
  double c[3];
  UVMapApplyTransform(in, raw, c);
  c[2] = 0.0;
  // Here the random offset follows the UV transform, while Txtr_Project adds it before. The third
  // component also receives its share and goes out as uvw[2].
  Txtr_AddRandomOffset(d, sample, c, 3, 0.1);
  double uv[2] = {c[0], c[1]};
  // The return value is not used, so coordinates rejected by a reset tile go out untiled.
  Txtr_ApplyTiling(in, mode, uv);
  Store3(in->uvw, uv[0], uv[1], c[2]);
  for (int k = 0; k < 3; k++) {
    out[k] = in->uvw[k];
    in->tPos[k] = (float)(in->uvw[k] * d->invScale[k]);
  }
  // With axis 2 the tables pair U with X and V with Y, the places where tPos now holds them.
  in->projAxis = 2;
}

/* Txtr_MapEvaluate: see txtrint.h. */
/* Txtr_FillInput, Txtr_FillLocator: see txtrint.h. */
void Txtr_FillInput(const TLocFilterData *d, SVPktTxtrInput *in) {
  // Txtr_ApplyTiling reads the tile modes from the packet, not from the record, so this has to run
  // before any projection with tiling.
  in->tileU = d->tileU, in->tileV = d->tileV;
  in->wrapU = (float)d->wrapU, in->wrapV = (float)d->wrapV;
  in->projAxis = d->projAxis;
  memcpy(in->uvMatrix.m, d->M, sizeof d->M);
  memcpy(in->uvRotMatrix.m, d->R, sizeof d->R);
  in->uvRotation = (float)d->uvRotation;
  in->uvPivotMode = d->legacyUVRotation;
}

// Txtr_Project, LightProbe and Txtr_SpriteProject read the locator's frame from this packet, so it
// is filled before they run. Refilling it for each sample also undoes the particle shift that
// solid coordinates add to locOrigin.
void Txtr_FillLocator(const TLocFilterData *d, SVPktTxtrLocator *loc) {
  memcpy(loc->locCenter, d->worldPosition, sizeof loc->locCenter);
  memcpy(loc->locOrigin, d->centre, sizeof loc->locOrigin);
  memcpy(loc->locMatrixA.m, d->T, sizeof d->T);
  memcpy(loc->locMatrixB.m, d->invT, sizeof d->invT);
  memcpy(loc->locMatrixC.m, d->scaledInvT, sizeof d->scaledInvT);
}

// Takes one of three routes: UV or implicit coordinates through MapUV, solid coordinates computed
// in place, or a projection through Txtr_Project. Without an input packet, out is left untouched.
void Txtr_MapEvaluate(const TLocFilterData *d, GV *sample, double out[3], int32_t sprite) {
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  if (!in)
    return;
  Txtr_FillInput(d, in);
  const SVPktPosition *pos = SVPositionPacket(sample);
  if (d->projType == PROJ_UV || d->projType == PROJ_IMPLICITUV) {
    // Also guards the array indexing in MapUV. This exit returns zeros and skips the UV outputs at
    // the end.
    if (d->projType == PROJ_UV && (!pos->vmapValues || !d->hasUVMap || in->basisIndex < 12)) {
      Store3(in->uvw, 0, 0, 0);
      out[0] = out[1] = out[2] = 0.0;
      return;
    }
    MapUV(d, sample, out);
  } else {
    SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample);
    Txtr_FillLocator(d, loc);
    // Clears values that belong to no particle, so the particle mode of OffsetSeed gets seed 0.
    if (!in->particleValid)
      in->particleID = 0.0f, in->tileIndex = 0;
    const double *p = d->world == 1 || in->useWorldPos ? pos->wPos : pos->oPos;
    Store3(in->scale, d->scale[0], d->scale[1], d->scale[2]);
    if (!in->globalMapping && d->projType == PROJ_NONE) {
      /* Solid coordinates: the point in the locator's frame, never tiled. */
      const double delta[3] = {p[0] - d->centre[0], p[1] - d->centre[1], p[2] - d->centre[2]};
      double c[3];
      Mul(loc->locMatrixB.m, delta, c);
      if (in->particleValid)
        for (int k = 0; k < 3; k++) {
          // Moves each particle to its own region of the solid texture: an ID of 0.5 shifts all
          // three axes by 128.
          c[k] += in->particleID * 256.0;
          loc->locOrigin[k] += in->particleID * 256.0;
        }
      // Solid coordinates take the full amplitude, where mapped ones take a tenth of it.
      Txtr_AddRandomOffset(d, sample, c, 3, 1.0);
      Store3(in->uvw, c[0], c[1], c[2]);
      for (int k = 0; k < 3; k++) {
        out[k] = in->uvw[k];
        in->tPos[k] = in->uvw[k];
      }
    } else {
      // Type none arrives here only with globalMapping set; it then maps by sprites if the record
      // has them, else as cubic.
      const int32_t mode = d->projType != PROJ_NONE ? d->projType : (d->sprites ? PROJ_SPRITE : PROJ_CUBIC);
      Store3(in->tPos, p[0], p[1], p[2]);
      Txtr_Project(d, sample, mode, 1, sprite);
      for (int k = 0; k < 3; k++) {
        out[k] = in->uvw[k];
        in->tPos[k] = in->uvw[k];
      }
      in->projAxis = 2;
    }
  }
  /* Primary samples hand the coordinates to the UV outputs of this locator (or of none). */
  Bucket *bucket = SVGetBucket(sample);
  if (!bucket || bucket->rayDepth != 0 || !bucket->settings || !bucket->outputTriples)
    return;
  const RenderSettings *settings = bucket->settings;
  // The cap keeps the loop within RENDER_MAX_OUTPUTS entries even if the settings give a larger
  // count.
  const int32_t n = settings->uvLocatorCount < RENDER_MAX_OUTPUTS ? settings->uvLocatorCount : RENDER_MAX_OUTPUTS;
  for (int32_t i = 0; i < n; i++)
    if (!settings->uvLocators[i] || settings->uvLocators[i] == d->item)
      Store3(bucket->outputTriples + 3 * i, out[0], out[1], out[2]);
}
