/*
** The built-in texture effects whose accessors do more than copy a field:
** derived material fields, counted bump and stencil writes, masks, normal
** maps through the sample's tangent basis, displacement along the normal
** and in tangent space, fur length and direction, recolouring, and the
** read-only inputs (distances, slope, incidence, screen position,
** thickness, surface identifier).
**
** Every accessor reads and writes the packets of the vector's cursor level
** through the start-up indices (no name lookup, no lock) and answers 1
** unless said otherwise.  Values are not validated: NaN passes into the
** packets as it comes; the divisions that could meet zero test for it.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "svec/svfxint.h"
#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"

#include "rndr/geocache_private.h"

/* ---- Small float vector helpers ------------------------------------------------------------- */

static inline FVector V3(const float v[3]) { return FVector{v[0], v[1], v[2]}; }
static inline void Put(float out[3], const FVector &v) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }
static inline float Dot(const FVector &a, const FVector &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
static inline FVector Cross(const FVector &a, const FVector &b) {
  return FVector{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
static inline FVector Add(const FVector &a, const FVector &b) {
  return FVector{a.x + b.x, a.y + b.y, a.z + b.z};
}
static inline FVector Sub(const FVector &a, const FVector &b) {
  return FVector{a.x - b.x, a.y - b.y, a.z - b.z};
}
static inline FVector Scale(const FVector &a, float k) { return FVector{a.x * k, a.y * k, a.z * k}; }
static inline int IsZero(const FVector &a) { return a.x == 0.0f && a.y == 0.0f && a.z == 0.0f; }

static inline SVPktParms *Parms(GV *v) { return SVecFX_Packet<SVPktParms>(v, SV_IDX_PARMS); }

/* ---- Material parameters ------------------------------------------------------------------- */

static void SetTransparencyBit(GV *v) {
  // The bit is only ever added here, so writing a transparency or dissolve of 0 still marks the
  // surface, and a later write does not take the mark away.
  SVecFX_Packet<SVPktSurfFlags>(v, SV_IDX_SURFFLAGS)->surfFlagBits |= 2u;
}

int32_t SVecFX_TranAmountSet(GV *v, const float *value, void *) {
  Parms(v)->tranAmount = value[0];
  SetTransparencyBit(v);
  return 1;
}

int32_t SVecFX_DissolveSet(GV *v, const float *value, void *) {
  SVecFX_Packet<SVPktDissolve>(v, SV_IDX_DISSOLVE)->dissolve = value[0];
  SetTransparencyBit(v);
  return 1;
}

int32_t SVecFX_RoughSet(GV *v, const float *value, void *) {
  SVPktParms *p = Parms(v);
  // The new value must be stored before the update call, which is handed the whole packet and no
  // separate value; the anisotropy setter follows the same order.
  p->rough = value[0];
  SampleParms_UpdateSpecExp(p);
  return 1;
}

int32_t SVecFX_AnisotropicSet(GV *v, const float *value, void *) {
  SVPktParms *p = Parms(v);
  p->anisotropic = value[0];
  SampleParms_UpdateSpecExp(p);
  return 1;
}

// The first and third components carry the direction, mapped from 0..1 to -1..1; the second is
// kept in anisoDir but plays no part in the vector. A value of (1, 0.5, 0.5) gives u = 1 and w =
// 0, so the stored vector is (1, 0).
int32_t SVecFX_AnisoDirSet(GV *v, const float *value, void *) {
  SVPktParms *p = Parms(v);
  const SVPktTxtrInput *in = SVecFX_Packet<SVPktTxtrInput>(v, SV_IDX_TXTRINPUT);
  memcpy(p->anisoDir, value, sizeof p->anisoDir);
  float u = 2.0f * value[0] - 1.0f, w = 2.0f * value[2] - 1.0f;
  float len = sqrtf(u * u + w * w);
  // A value with 0.5 in both components decodes to zero length; it takes the fixed direction (1,
  // 0) instead of dividing by zero.
  if (len != 0.0f) {
    p->anisoVecU = u / len;
    p->anisoVecV = w / len;
  } else {
    p->anisoVecU = 1.0f;
    p->anisoVecV = 0.0f;
  }
  // The surface derivatives are copied beside the vector, so the direction keeps the derivatives
  // it was set with even if the texture input changes for a later layer.
  memcpy(p->anisoDpdu, in->dpdu, sizeof p->anisoDpdu);
  memcpy(p->anisoDpdv, in->dpdv, sizeof p->anisoDpdv);
  return 1;
}

// Besides the source colour this takes a snapshot of the current diffuse colour, which the "to"
// setter works from. It therefore has to run before that setter, and after whatever sets the
// diffuse colour to be recoloured.
int32_t SVecFX_RecolorFromSet(GV *v, const float *value, void *) {
  SVPktParmsRecolor *r = SVecFX_Packet<SVPktParmsRecolor>(v, SV_IDX_PARMSRECOLOR);
  memcpy(r->recolorFrom, value, sizeof r->recolorFrom);
  memcpy(r->recolorOriginal, Parms(v)->diffColor, sizeof r->recolorOriginal);
  return 1;
}

int32_t SVecFX_RecolorToSet(GV *v, const float *value, void *) {
  SVPktParmsRecolor *r = SVecFX_Packet<SVPktParmsRecolor>(v, SV_IDX_PARMSRECOLOR);
  memcpy(r->recolorTo, value, sizeof r->recolorTo);
  // The call starts from the snapshot and not from the present diffuse colour, so writing the
  // target colour twice does not recolour an already recoloured result.
  Apply_Recoloring(r->recolorOriginal, r->recolorFrom, r->recolorTo, Parms(v)->diffColor);
  return 1;
}

// NaN fails both comparisons and comes out unchanged.
static float Clamp01(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

int32_t SVecFX_SmoothUTGet(GV *v, float *value, void *) {
  // The clamp is repeated on reading, so a field filled by something other than the setter below
  // still reads within 0..1.
  value[0] = Clamp01(SVecFX_Packet<SVPktParmsUT>(v, SV_IDX_PARMSUT)->smoothUT);
  return 1;
}

int32_t SVecFX_SmoothUTSet(GV *v, const float *value, void *) {
  SVecFX_Packet<SVPktParmsUT>(v, SV_IDX_PARMSUT)->smoothUT = Clamp01(value[0]);
  return 1;
}

int32_t SVecFX_RoughnessGLTFGet(GV *v, float *value, void *) {
  value[0] = Clamp01(SVecFX_Packet<SVPktParmsGLTF>(v, SV_IDX_PARMSGLTF)->roughnessGLTF);
  return 1;
}

int32_t SVecFX_RoughnessGLTFSet(GV *v, const float *value, void *) {
  SVecFX_Packet<SVPktParmsGLTF>(v, SV_IDX_PARMSGLTF)->roughnessGLTF = Clamp01(value[0]);
  return 1;
}

// One stored number is spread over three floats, so value needs room for three; the setter takes
// back just the first of them.
int32_t SVecFX_DetailMaskUTGet(GV *v, float *value, void *) {
  value[0] = value[1] = value[2] = SVecFX_Packet<SVPktParmsUT>(v, SV_IDX_PARMSUT)->detailMaskUT;
  return 1;
}

int32_t SVecFX_DetailMaskUTSet(GV *v, const float *value, void *) {
  SVecFX_Packet<SVPktParmsUT>(v, SV_IDX_PARMSUT)->detailMaskUT = value[0];
  return 1;
}

/* "aoUE", "aoUT", "aoGLTF": succeed and touch nothing; "normal2UT": fails. */
int32_t SVecFX_NothingGet(GV *, float *, void *) { return 1; }
int32_t SVecFX_NothingSet(GV *, const float *, void *) { return 1; }
int32_t SVecFX_FailGet(GV *, float *, void *) { return 0; }
int32_t SVecFX_FailSet(GV *, const float *, void *) { return 0; }

/* ---- Bump, stencil, masks -------------------------------------------------------------------- */

int32_t SVecFX_BumpSet(GV *v, const float *value, void *) {
  SVPktBump *b = SVecFX_Packet<SVPktBump>(v, SV_IDX_BUMP);
  // In count mode a write is merely tallied and its value ignored. Otherwise the amplitude is
  // stored while the layer is within its limit; past the limit the value is dropped, and the
  // accessor still answers 1.
  if (b->bumpCountMode != 0)
    b->bumpCount++;
  else if (b->bumpLayer <= b->bumpLayerLimit)
    b->bumpAmp = value[0];
  return 1;
}

int32_t SVecFX_RndWidthSet(GV *v, const float *value, void *) {
  // The factor multiplies what is there, so writes build on each other: 0.5 written twice leaves a
  // quarter of the starting width.
  SVecFX_Packet<SVPktBump>(v, SV_IDX_BUMP)->rndWidth *= value[0];
  return 1;
}

int32_t SVecFX_StencilSet(GV *v, const float *value, void *) {
  SVPktStencil *s = SVecFX_Packet<SVPktStencil>(v, SV_IDX_STENCIL);
  // This is the same count mode as for bump, but without a layer limit: outside count mode the
  // last write wins.
  if (s->stencilCountMode != 0)
    s->stencilCount++;
  else
    s->stencilValue = value[0];
  return 1;
}

/* "RGBA" get fills four floats: the diffuse colour and 1 - stencil clamped to 0..1. */
int32_t SVecFX_RGBAGet(GV *v, float *value, void *) {
  memcpy(value, Parms(v)->diffColor, 3 * sizeof(float));
  // Stencil cuts away where alpha keeps, hence the inversion: a stencil of 0.25 reads as an alpha
  // of 0.75.
  double a = 1.0 - (double)SVecFX_Packet<SVPktStencil>(v, SV_IDX_STENCIL)->stencilValue;
  value[3] = (float)(a < 0.0 ? 0.0 : a > 1.0 ? 1.0 : a);
  // Reading has a side effect: the flag is raised in the texture input packet, so this getter
  // cannot be treated as a pure read.
  SVecFX_Packet<SVPktTxtrInput>(v, SV_IDX_TXTRINPUT)->alphaIsOne = 1;
  return 1;
}

// The fourth float of value is not read. The stencil comes from texAlpha of the texture value
// packet as a hard cut-out: an alpha of 0.49 gives a stencil of 1, an alpha of 0.5 gives 0.
int32_t SVecFX_RGBASet(GV *v, const float *value, void *) {
  memcpy(Parms(v)->diffColor, value, 3 * sizeof(float));
  SVPktStencil *s = SVecFX_Packet<SVPktStencil>(v, SV_IDX_STENCIL);
  if (s->stencilCountMode != 0)
    s->stencilCount++;
  else
    s->stencilValue =
        SVecFX_Packet<SVPktTxtrValue>(v, SV_IDX_TXTRVALUE)->texAlpha < 0.5 ? 1.0f : 0.0f;
  return 1;
}

int32_t SVecFX_LayerMaskGet(GV *, float *value, void *) {
  // The answer is a constant and does not reflect a weight stored by the setter.
  value[0] = 1.0f;
  return 1;
}

int32_t SVecFX_LayerMaskSet(GV *v, const float *value, void *) {
  SVPktMask *m = SVecFX_Packet<SVPktMask>(v, SV_IDX_MASK);
  m->maskWeight = value[0];
  m->maskId = 1;
  return 1;
}

int32_t SVecFX_GroupMaskSet(GV *v, const float *value, void *) {
  // The same number is held in two packets; change both together, or readers of one will disagree
  // with readers of the other.
  SVecFX_Packet<SVPktMask>(v, SV_IDX_MASK)->groupMaskValue = value[0];
  SVecFX_Packet<SVPktGroupMask>(v, SV_IDX_GROUPMASK)->groupMask = value[0];
  return 1;
}

int32_t SVecFX_TextureValueGet(GV *v, float *value, void *) {
  value[0] = (float)SVecFX_Packet<SVPktTxtrValue>(v, SV_IDX_TXTRVALUE)->texValue;
  return 1;
}

/* ---- Displacement --------------------------------------------------------------------------- */

int32_t SVecFX_DisplaceGet(GV *v, float *value, void *) {
  const SVPktDisplace *d = SVecFX_Packet<SVPktDisplace>(v, SV_IDX_DISPLACE);
  // This undoes the scaling of the setter: a height of 1 at a distance of 2 reads as 0.5. With a
  // distance of 0 the plain height is returned. A height the setter has clamped reads back as the
  // clamped value.
  value[0] = d->dispDist != 0.0f ? d->dispHeight / d->dispDist : d->dispHeight;
  return 1;
}

int32_t SVecFX_DisplaceSet(GV *v, const float *value, void *) {
  SVPktDisplace *d = SVecFX_Packet<SVPktDisplace>(v, SV_IDX_DISPLACE);
  // Displacement runs along wNorm0, which the normal map setters read but do not write, so a
  // normal map applied earlier does not tilt it.
  FVector n = V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm0);
  FVector p = V3(d->dispVector);
  // The part added by the previous height is taken out first, so a new write replaces it. With an
  // old height of 0.3 and a new one of 0.5, the vector ends up 0.5 along the normal and not 0.8.
  if (d->dispHeight != 0.0f)
    p = Sub(p, Scale(n, d->dispHeight));
  float h = value[0] * d->dispDist;
  Bucket *bucket = SVGetBucket(v);
  // The limit of maxDisp in either direction holds just for render modes below 5; without a bucket
  // or settings the height passes unlimited. With maxDisp 0.1, a height of 0.5 becomes 0.1 and
  // -0.5 becomes -0.1.
  if (bucket && bucket->settings && bucket->settings->renderMode < 5) {
    if (h > d->maxDisp)
      h = d->maxDisp;
    if (h < -d->maxDisp)
      h = -d->maxDisp;
  }
  d->dispHeight = h;
  if (h != 0.0f)
    p = Add(p, Scale(n, h));
  Put(d->dispVector, p);
  // With the direction cleared, the vector displacement getter falls back to the scalar height set
  // here instead of returning an older direction.
  memset(d->dispVectorDir, 0, sizeof d->dispVectorDir);
  d->dispSet = 1;
  return 1;
}

int32_t SVecFX_VectorDisplaceGet(GV *v, float *value, void *) {
  const SVPktDisplace *d = SVecFX_Packet<SVPktDisplace>(v, SV_IDX_DISPLACE);
  FVector dir = V3(d->dispVectorDir);
  if (!IsZero(dir)) {
    Put(value, dir);
    return 1;
  }
  // With no direction stored, the scalar height is reported on the third component, the one that
  // VectorDisplace applies along the normal. A height of 1 at a distance of 2 gives (0, 0, 0.5).
  float k = d->dispDist != 0.0f ? 1.0f / d->dispDist : 1.0f;
  value[0] = value[1] = 0.0f;
  value[2] = k * d->dispHeight;
  return 1;
}

/* Adds the tangent-space value to the displacement vector (the step "fur" reuses). */
static void VectorDisplace(GV *v, const float *value) {
  SVPktDisplace *d = SVecFX_Packet<SVPktDisplace>(v, SV_IDX_DISPLACE);
  // The packet is marked before the early exit, so a locked, zero or zero-distance displacement
  // also counts as set.
  d->dispSet = 1;
  FVector x = V3(value);
  if (d->dispVectorLock != 0 || IsZero(x) || d->dispDist == 0.0f)
    return;
  const SVPktTxtrInput *in = SVecFX_Packet<SVPktTxtrInput>(v, SV_IDX_TXTRINPUT);
  FVector n = V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm0);
  FVector u = V3(in->dpdu), w = V3(in->dpdv);
  // The derivatives are brought to unit length so that the value is measured in dispDist and not
  // in the scale of the texture mapping.
  VNormalizeF(&u);
  VNormalizeF(&w);
  NUVBasisF(&n, &u, &w);
  FVector dir = V3(d->dispVectorDir), p = V3(d->dispVector);
  // The old direction is removed from the vector, extended and added back whole. Unlike the scalar
  // setter this accumulates: a value of (0, 0, 1) at a distance of 0.2, written twice from zero,
  // leaves a direction of 0.4 along the normal.
  p = Sub(p, dir);
  FVector t = Add(Add(Scale(u, x.x), Scale(w, x.y)), Scale(n, x.z));
  dir = Add(dir, Scale(t, d->dispDist));
  p = Add(p, dir);
  // The height is kept as the share of the direction along the normal, which is what a later
  // scalar write subtracts before applying its own.
  d->dispHeight = Dot(dir, n);
  Put(d->dispVectorDir, dir);
  Put(d->dispVector, p);
}

int32_t SVecFX_VectorDisplaceSet(GV *v, const float *value, void *) {
  VectorDisplace(v, value);
  return 1;
}

/* ---- Fur ---------------------------------------------------------------------------------------- */

int32_t SVecFX_FurLengthGet(GV *v, float *value, void *) {
  const SVPktFur *f = SVecFX_Packet<SVPktFur>(v, SV_IDX_FUR);
  // A maximum length of zero or less has no meaningful ratio, so it reads as 0 and the division is
  // skipped.
  value[0] = f->furMaxLength > 0.0f ? f->furLengthAbs / f->furMaxLength : 0.0f;
  return 1;
}

int32_t SVecFX_FurLengthSet(GV *v, const float *value, void *) {
  SVPktFur *f = SVecFX_Packet<SVPktFur>(v, SV_IDX_FUR);
  // The value is a fraction of the maximum length and may be negative. With a maximum of 2, a
  // value of 1.5 is cut to a length of 2, while -0.5 gives -1.
  float m = f->furMaxLength, l = value[0] * m;
  if (l < -m)
    l = -m;
  if (l > m)
    l = m;
  f->furLengthAbs = l;
  return 1;
}

int32_t SVecFX_FurClumpsSet(GV *v, const float *value, void *) {
  SVPktFur *f = SVecFX_Packet<SVPktFur>(v, SV_IDX_FUR);
  if (f->furFixed == 0)
    f->furClumps = value[0];
  return 1;
}

/*
** The fur direction of a value, through a vector displacement of the fur's
** base length on a saved "displace" packet: the direction goes into the
** particle sample, the length (kept only when keepLength is 0) into the fur.
*/
static void FurDirection(GV *v, const float *value, int keepLength) {
  SVPktFur *f = SVecFX_Packet<SVPktFur>(v, SV_IDX_FUR);
  // Fixed fur ignores the value altogether: the length returns to its base, even for the caller
  // that asks to keep the length, and the particle's direction stays as it was.
  if (f->furFixed != 0) {
    f->furLengthAbs = f->furLengthBase;
    return;
  }
  SVPktDisplace *d = SVecFX_Packet<SVPktDisplace>(v, SV_IDX_DISPLACE);
  // The displacement packet serves as scratch space from here on and is put back whole at the end.
  // An exit added in between must restore it too, or the fur would displace the surface.
  SVPktDisplace saved = *d;
  float length = f->furLengthAbs;
  d->dispSet = 1;
  // The lock has to be lifted or VectorDisplace would return without a direction. The base length
  // stands in as the distance, and the cleared direction keeps an earlier displacement from being
  // added to the fur's.
  d->dispVectorLock = 0;
  d->dispDist = f->furLengthBase;
  memset(d->dispVectorDir, 0, sizeof d->dispVectorDir);
  VectorDisplace(v, value);
  FVector dir = V3(d->dispVectorDir);
  FVector g = V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->gNorm);
  // A direction pointing below the geometric surface is made perpendicular to the geometric
  // normal, which lays the fur along the surface. The length is measured afterwards and so
  // reflects this.
  if (Dot(dir, g) < 0.0f)
    VOrthogonalizeF(&dir, &g);
  float len = sqrtf(Dot(dir, dir));
  f->furLengthAbs = keepLength ? length : len;
  // A zero direction, as from a zero value or a zero base length, leaves the particle's previous
  // vector in place and avoids the division; the length still becomes 0 unless it is kept.
  if (len != 0.0f)
    Put(SVecFX_Packet<SVPktParticle>(v, SV_IDX_PARTICLE)->ptVectorA, Scale(dir, 1.0f / len));
  *d = saved;
}

int32_t SVecFX_FurVectorSet(GV *v, const float *value, void *) {
  FurDirection(v, value, 0);
  return 1;
}

int32_t SVecFX_FurDirectionSet(GV *v, const float *value, void *) {
  FurDirection(v, value, 1);
  return 1;
}

/* ---- Normal maps ------------------------------------------------------------------------------------ */

/*
** The sample's tangent basis: the bucket's when its render caches one
** (usedBucket set), else from the sample's packets by the basis selection
** of "texture.input".
*/
static void TangentBasis(GV *v, FVector *t, FVector *b, FVector *n, int *usedBucket) {
  // The caller learns through usedBucket which source supplied the basis, because the bucket's
  // sign flag has a bearing only on the bucket's own basis.
  Bucket *bucket = SVGetBucket(v);
  if (bucket && bucket->settings && bucket->settings->cacheTangentBasis) {
    *t = V3(bucket->basisT);
    *b = V3(bucket->basisB);
    *n = V3(bucket->basisN);
    *usedBucket = 1;
    return;
  }
  *usedBucket = 0;
  const SVPktTxtrInput *in = SVecFX_Packet<SVPktTxtrInput>(v, SV_IDX_TXTRINPUT);
  int32_t flag = in->basisFlag;
  float ft[3], fb[3], fn[3];
  // The index is shifted by 10 when the flag is set and by 12 when it is not, so an index of 12 is
  // passed as 2 in the first case and as 0 in the second.
  ShadeGetTangentBasis(SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION), in,
                       SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL), flag,
                       in->basisIndex - (flag ? 10 : 12), flag == 0, in->basisArg, ft, fb, fn);
  *t = V3(ft);
  *b = V3(fb);
  *n = V3(fn);
}

// Maps 0..1 to -1..1 per component: 0.5 becomes 0, so (0.5, 0.5, 1) decodes to (0, 0, 1), the
// direction of the basis normal itself.
static FVector Decode(const float *value) {
  return FVector{2.0f * value[0] - 1.0f, 2.0f * value[1] - 1.0f, 2.0f * value[2] - 1.0f};
}

// The sum is not normalized; its callers do that.
static FVector Along(const FVector &t, const FVector &b, const FVector &n, const FVector &d) {
  return Add(Add(Scale(t, d.x), Scale(b, d.y)), Scale(n, d.z));
}

int32_t SVecFX_NormalSet(GV *v, const float *value, void *) {
  FVector d = Decode(value);
  // A value of exactly (0.5, 0.5, 0.5) has no direction to apply, so the normal and the packets
  // keep what they hold.
  if (IsZero(d))
    return 1;
  FVector t, b, n;
  int usedBucket;
  TangentBasis(v, &t, &b, &n, &usedBucket);
  FVector m = Along(t, b, n, d);
  SVPktParmsUT *ut = SVecFX_Packet<SVPktParmsUT>(v, SV_IDX_PARMSUT);
  SVPktParmsGLTF *gl = SVecFX_Packet<SVPktParmsGLTF>(v, SV_IDX_PARMSGLTF);
  // Both material packets receive the decoded value and the basis it was read in, not the
  // resulting normal. The two lines belong together and must carry the same four vectors.
  Put(ut->utColorB, d), Put(ut->utColorC, t), Put(ut->utColorD, b), Put(ut->utColorE, n);
  Put(gl->gltfColorB, d), Put(gl->gltfColorC, t), Put(gl->gltfColorD, b), Put(gl->gltfColorE, n);
  VNormalizeF(&m);
  SVPktSurfNormal *sn = SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL);
  // The offset is measured from wNorm0, which stays unchanged, so a second normal map starts from
  // the same base instead of from the first one's result. Base plus offset is the mapped normal
  // again, up to rounding.
  FVector base = V3(sn->wNorm0), offset = Sub(m, base), w = Add(base, offset);
  VNormalizeF(&w);
  Put(sn->nmapOffset, offset);
  Put(sn->wNorm, w);
  return 1;
}

/* The encoded tangent-space value of normal m, with the basis's sign when signed. */
static void Encode(float *value, const FVector &t, const FVector &b, const FVector &n,
                   const FVector &m, int signed_) {
  // The cross products below invert the basis up to its determinant, and normalizing removes the
  // size of that factor but not its sign. For t = (1, 0, 0), b = (0, -1, 0) and n = (0, 0, 1) the
  // determinant is -1; without s the normal n itself would encode as pointing the opposite way.
  float s = signed_ && Dot(n, Cross(t, b)) < 0.0f ? -1.0f : 1.0f;
  // Cross products are used in place of plain dot products with t, b and n, so the result also
  // holds when the three axes are not perpendicular to each other.
  FVector e = Scale(FVector{Dot(Cross(b, n), m), Dot(Cross(n, t), m), Dot(Cross(t, b), m)}, s);
  VNormalizeF(&e);
  value[0] = (float)(0.5 * (double)e.x + 0.5);
  value[1] = (float)(0.5 * (double)e.y + 0.5);
  value[2] = (float)(0.5 * (double)e.z + 0.5);
}

int32_t SVecFX_NormalGet(GV *v, float *value, void *) {
  FVector t, b, n;
  int usedBucket;
  TangentBasis(v, &t, &b, &n, &usedBucket);
  // The sign is asked for unconditionally here, so a mirrored basis reads back the way the setter
  // applied it; the coat getter decides case by case.
  Encode(value, t, b, n, V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm), 1);
  return 1;
}

int32_t SVecFX_NormalCoatSet(GV *v, const float *value, void *) {
  FVector d = Decode(value), t, b, n;
  int usedBucket;
  TangentBasis(v, &t, &b, &n, &usedBucket);
  FVector m = Along(t, b, n, d);
  VNormalizeF(&m);
  SVPktSurfNormal *sn = SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL);
  // The coat normal has its own offset and result, both based on wNorm0. The shading normal wNorm
  // is not touched, so the order of coat and normal map writes does not matter for this base.
  FVector base = V3(sn->wNorm0), offset = Sub(m, base), c = Add(base, offset);
  VNormalizeF(&c);
  Put(sn->coatOffset, offset);
  Put(sn->coatNorm, c);
  sn->coatNormValid = 1;
  return 1;
}

int32_t SVecFX_NormalCoatGet(GV *v, float *value, void *) {
  FVector t, b, n;
  int usedBucket;
  TangentBasis(v, &t, &b, &n, &usedBucket);
  // The bucket is looked at again just when its cached basis was used; for a basis built from the
  // packets, the texture input's flag alone decides the sign.
  Bucket *bucket = usedBucket ? SVGetBucket(v) : NULL;
  int signed_ = SVecFX_Packet<SVPktTxtrInput>(v, SV_IDX_TXTRINPUT)->basisFlag != 0 ||
                (bucket && bucket->basisSign);
  Encode(value, t, b, n, V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->coatNorm),
         signed_);
  return 1;
}

/* "objectNormal" does its work and reports failure. */
int32_t SVecFX_ObjectNormalGet(GV *v, float *value, void *) {
  const float *w = SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm;
  for (int i = 0; i < 3; i++)
    value[i] = (float)(0.5 * (double)w[i] + 0.5);
  return 0;
}

int32_t SVecFX_ObjectNormalSet(GV *v, const float *value, void *) {
  FVector m = Decode(value);
  VNormalizeF(&m);
  SVPktSurfNormal *sn = SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL);
  // The same decoded vector goes into both fields with no transform between them, so the getter,
  // which encodes wNorm, gives back the direction written here.
  Put(sn->oNorm, m);
  Put(sn->wNorm, m);
  return 0;
}

/* ---- Inputs --------------------------------------------------------------------------------------- */

int32_t SVecFX_CameraDistanceGet(GV *v, float *value, void *) {
  const SVPktRay *r = SVecFX_Packet<SVPktRay>(v, SV_IDX_RAY);
  // The length of the current ray is added to the path length carried by the sample: 3 after a
  // path of 5 reads as 8.
  value[0] = r->distance + r->pathDistance;
  return 1;
}

int32_t SVecFX_DistanceGet(GV *v, float *value, void *) {
  const double *p = SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION)->wPos;
  const double *c = SVecFX_Packet<SVPktTxtrLocator>(v, SV_IDX_TXTRLOCATOR)->locCenter;
  // The subtraction is done in double and narrowed afterwards. Near a coordinate of 1000000 floats
  // lie 0.0625 apart, so narrowing first would lose a distance of 0.01.
  FVector d = {(float)(p[0] - c[0]), (float)(p[1] - c[1]), (float)(p[2] - c[2])};
  value[0] = sqrtf(Dot(d, d));
  return 1;
}

template <int Axis>
int32_t SVecFX_DistanceAxisGet(GV *v, float *value, void *) {
  const double *p = SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION)->wPos;
  const double *c = SVecFX_Packet<SVPktTxtrLocator>(v, SV_IDX_TXTRLOCATOR)->locCenter;
  // The result is the size of the offset along one world axis; the side on which the sample lies
  // is not told.
  value[0] = (float)fabs(p[Axis] - c[Axis]);
  return 1;
}
// The header only declares the template, so the three axes other units may use have to be
// instantiated here; without these lines they would fail to link.
template int32_t SVecFX_DistanceAxisGet<0>(GV *, float *, void *);
template int32_t SVecFX_DistanceAxisGet<1>(GV *, float *, void *);
template int32_t SVecFX_DistanceAxisGet<2>(GV *, float *, void *);

/* The locator in the item's object space. */
static Vector LocatorInObject(GV *v) {
  const double *c = SVecFX_Packet<SVPktTxtrLocator>(v, SV_IDX_TXTRLOCATOR)->locCenter;
  const SVPktXfrm *x = SVecFX_Packet<SVPktXfrm>(v, SV_IDX_XFRM);
  // The offset is subtracted before the inverse matrix is applied; the other way round, the offset
  // would have to be in object space already.
  Vector p = {c[0] - x->offset[0], c[1] - x->offset[1], c[2] - x->offset[2]}, q;
  MatrixMultiply(&q, &x->invMatrix, &p);
  return q;
}

int32_t SVecFX_ObjDistanceGet(GV *v, float *value, void *) {
  Vector q = LocatorInObject(v);
  const double *o = SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION)->oPos;
  double dx = o[0] - q.x, dy = o[1] - q.y, dz = o[2] - q.z;
  // The length is in the item's own units: for an item scaled evenly by 2, a world distance of 4
  // reads as 2.
  value[0] = (float)sqrt(dx * dx + dy * dy + dz * dz);
  return 1;
}

template <int Axis>
int32_t SVecFX_ObjDistanceAxisGet(GV *v, float *value, void *) {
  Vector q = LocatorInObject(v);
  const double *o = SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION)->oPos;
  const double qa[3] = {q.x, q.y, q.z};
  value[0] = (float)fabs(o[Axis] - qa[Axis]);
  return 1;
}
template int32_t SVecFX_ObjDistanceAxisGet<0>(GV *, float *, void *);
template int32_t SVecFX_ObjDistanceAxisGet<1>(GV *, float *, void *);
template int32_t SVecFX_ObjDistanceAxisGet<2>(GV *, float *, void *);

/* The sample's place in the frame, 0 and 0 without a bucket. */
static int ScreenPlace(GV *v, float *sx, float *sy) {
  Bucket *bucket = SVGetBucket(v);
  const RenderSettings *s = bucket ? bucket->settings : NULL;
  // A missing or empty frame would mean a null access or a division by zero. The outputs are still
  // filled, so the X and Y getters can ignore the return value.
  if (!s || s->width <= 0 || s->height <= 0) {
    *sx = *sy = 0.0f;
    return 0;
  }
  *sx = (float)bucket->pixelX / (float)s->width;
  *sy = (float)bucket->pixelY / (float)s->height;
  return 1;
}

int32_t SVecFX_ScreenXGet(GV *v, float *value, void *) {
  float sy;
  ScreenPlace(v, &value[0], &sy);
  return 1;
}

int32_t SVecFX_ScreenYGet(GV *v, float *value, void *) {
  float sx;
  ScreenPlace(v, &sx, &value[0]);
  return 1;
}

int32_t SVecFX_ScreenRGet(GV *v, float *value, void *) {
  float sx, sy;
  // The fallback place 0, 0 is also the frame's corner, which would read as a radius of about
  // 1.414; the return value is what tells the two apart.
  if (!ScreenPlace(v, &sx, &sy)) {
    value[0] = 0.0f;
    return 1;
  }
  // Each axis runs from -1 to 1 by itself, so the centre reads 0, the middle of an edge about 1,
  // and equal values form an ellipse in a frame that is not square.
  float x = 2.0f * sx - 1.0f, y = 2.0f * sy - 1.0f;
  value[0] = sqrtf(x * x + y * y);
  return 1;
}

/* The up axis: the render's when there is a bucket, else Y. */
static FVector UpAxis(GV *v) {
  FVector up = {0.0f, 1.0f, 0.0f};
  Bucket *bucket = SVGetBucket(v);
  // The range test also guards the array index below; an axis outside 0 to 2 falls back to Y.
  if (bucket && bucket->settings && bucket->settings->upAxis >= 0 && bucket->settings->upAxis < 3) {
    float a[3] = {0.0f, 0.0f, 0.0f};
    a[bucket->settings->upAxis] = 1.0f;
    up = V3(a);
  }
  return up;
}

int32_t SVecFX_SlopeGet(GV *v, float *value, void *) {
  // The angle is taken with wNorm, so normal maps applied before this read change the slope.
  FVector up = UpAxis(v), w = V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm);
  value[0] = VAngleF(&up, &w, 0);
  return 1;
}

int32_t SVecFX_SlopeUndisplacedGet(GV *v, float *value, void *) {
  const SVPktSurfNormal *sn = SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL);
  FVector up = UpAxis(v), u = V3(sn->uNorm);
  // An all-zero uNorm counts as not filled in, and the geometric normal takes its place.
  if (IsZero(u))
    u = V3(sn->gNorm);
  value[0] = VAngleF(&up, &u, 0);
  return 1;
}

int32_t SVecFX_IncidenceAngleGet(GV *v, float *value, void *) {
  FVector d = V3(SVecFX_Packet<SVPktRay>(v, SV_IDX_RAY)->direction);
  // With unit vectors this is 0 where the ray meets the surface head on, 0.5 at 60 degrees and 1
  // at grazing. The absolute value makes both sides of the surface read alike.
  value[0] = 1.0f - fabsf(Dot(d, V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm)));
  return 1;
}

int32_t SVecFX_IncidenceNobumpGet(GV *v, float *value, void *) {
  FVector d = V3(SVecFX_Packet<SVPktRay>(v, SV_IDX_RAY)->direction);
  // Here wNorm0 is used, so writes through the normal map setters leave the result alone.
  value[0] =
      1.0f - fabsf(Dot(d, V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm0)));
  return 1;
}

int32_t SVecFX_LocatorIncAngleGet(GV *v, float *value, void *) {
  const double *p = SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION)->wPos;
  const double *c = SVecFX_Packet<SVPktTxtrLocator>(v, SV_IDX_TXTRLOCATOR)->locCenter;
  FVector d = {(float)(c[0] - p[0]), (float)(c[1] - p[1]), (float)(c[2] - p[2])};
  // No absolute value is taken, so a locator behind the surface reads above 1, up to 2 straight
  // behind. A locator at the sample itself has no direction and reads 1, like one at a right angle
  // to the normal.
  if (VNormalizeF(&d))
    value[0] = 1.0f - Dot(d, V3(SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->wNorm));
  else
    value[0] = 1.0f;
  return 1;
}

int32_t SVecFX_BackFacingGet(GV *v, float *value, void *) {
  value[0] = SVecFX_Packet<SVPktSurfNormal>(v, SV_IDX_SURFNORMAL)->backFacing != 0 ? 1.0f : 0.0f;
  return 1;
}

/*
** "thickness": the distance a ray from the sample travels through the
** object.  Without a bucket, or at ray depth 8 and deeper, it succeeds and
** leaves the value as it was; a full ray stack makes it fail.
*/
int32_t SVecFX_ThicknessGet(GV *v, float *value, void *) {
  Bucket *bucket = SVGetBucket(v);
  // The depth limit ends the recursion that arises when shading the new ray asks for thickness
  // again.
  if (!bucket || bucket->rayDepth >= 8)
    return 1;
  // Each successful push needs its pop, so a return added between the two would leave the ray
  // stack one level too deep.
  GV *child = RayPush(bucket);
  if (!child)
    return 0;
  FVector d = V3(SVecFX_Packet<SVPktRay>(v, SV_IDX_RAY)->direction);
  const SVPktGeometry *geo = SVGeometryPacket(v);
  if (geo && geo->sideFlag)
    d = Scale(d, -1.0f);
  const SVPktPosition *pos = SVecFX_Packet<SVPktPosition>(v, SV_IDX_POSITION);
  SVPktRay *ray = SVecFX_Packet<SVPktRay>(child, SV_IDX_RAY);
  // The start is moved along the ray by the sample's bias, in double, so that the ray does not
  // find the surface it starts on.
  ray->origin[0] = pos->wPos[0] + (double)d.x * (double)pos->bias;
  ray->origin[1] = pos->wPos[1] + (double)d.y * (double)pos->bias;
  ray->origin[2] = pos->wPos[2] + (double)d.z * (double)pos->bias;
  Put(ray->direction, d);
  ray->nearDistance = 1e-12f;
  ray->farDistance = 1e16f;
  // Back faces are included because the far wall of the object is met from within.
  ray->rayFlags = RAYf_SURFACES | RAYf_TWOSIDED | RAYf_BACKFACES | RAYf_CLIP; /* 153 */
  // The result has to be stored before the pop, after which the child vector's level is no longer
  // ours.
  value[0] = RayEvaluate(bucket, child);
  RayPop(bucket);
  return 1;
}

int32_t SVecFX_SurfaceIDGet(GV *v, float *value, void *) {
  const SVPktGeometry *geo = SVGeometryPacket(v);
  // The first two arguments are fixed, so the surface identifier alone tells one result from
  // another; a sample without geometry or surface reads 0.
  value[0] = geo && geo->surface ? Jitter(12, 34, geo->surface->srfId) : 0.0f;
  return 1;
}
