/*
** The standard "sample" packets: their descriptor tables, the init, reset,
** blend and invert callbacks, the published field descriptions and the
** per-UV arrays of "sample.position".
**
** The blend scheme: an opacity of exactly 1 under mode 0 copies the whole
** packet from above; otherwise mode 0 mixes each blended field linearly,
** below + (above - below) t, and any other mode combines triples and
** single floats through the float-run blend (a triple under mode 18 is a
** normal-map combination).  Fields a packet does not blend keep what the
** result held.  Inversion replaces listed fields by 1 - value.  No standard
** packet has a copy or free callback: copies are byte copies and the
** pointers packets hold are copied, never followed.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/heap.h>

#include "svec/svecint.h"

namespace {

/* ---- Helpers ------------------------------------------------------------------------- */

inline void Lerp(float *r, const float *a, const float *b, int n, float t) {
  for (int i = 0; i < n; i++)
    r[i] = a[i] + (b[i] - a[i]) * t;
}

inline void LerpD(double *r, const double *a, const double *b, int n, double t) {
  for (int i = 0; i < n; i++)
    r[i] = a[i] + (b[i] - a[i]) * t;
}

/* One blended field of n floats (1 or 3): mode 0 linearly, else under the mode. */
inline void Field(float *r, const float *a, const float *b, int n, int32_t mode, float t) {
  if (mode == 0)
    Lerp(r, a, b, n, t);
  else
    BlendFloatRun(r, a, b, n, mode, t);
}

/* A run of triples, each blended as a triple. */
inline void Triples(float *r, const float *a, const float *b, int count, int32_t mode, float t) {
  for (int i = 0; i < count; i++)
    Field(r + 3 * i, a + 3 * i, b + 3 * i, 3, mode, t);
}

/* A run of single floats, each blended on its own. */
inline void Singles(float *r, const float *a, const float *b, int count, int32_t mode, float t) {
  for (int i = 0; i < count; i++)
    Field(r + i, a + i, b + i, 1, mode, t);
}

/* An integer field blended as a single float and truncated. */
inline int32_t IntField(int32_t a, int32_t b, int32_t mode, float t) {
  float fa = (float)a, fb = (float)b, r;
  Field(&r, &fa, &fb, 1, mode, t);
  return (int32_t)r;
}

inline void Invert(float *v, int n) {
  for (int i = 0; i < n; i++)
    v[i] = 1.0f - v[i];
}

/* The whole-packet copy of step 1; true when it was made. */
template <class T>
inline bool CopyWhole(T *r, const T *b, float t, int32_t mode) {
  if (t != 1.0f || mode != 0)
    return false;
  if (r != b)
    memmove(r, b, sizeof(T));
  return true;
}

template <class T>
int32_t InitZero(void *p) {
  memset(p, 0, sizeof(T));
  return 1;
}

void InvertNothing(void *p) { (void)p; }

#define FLT(p, field) (&(p)->field[0])

/* ---- Field descriptions ----------------------------------------------------------------- */

struct FieldDesc {
  const char *name;
  uint32_t isDouble, count;
  const char *typeName, *componentNames;
  int32_t position;
};

#define XYZ "XYZ"
#define RGB "RGB"
#define UVW "UVW"

const FieldDesc kPositionFields[] = {
    {"wPos", 1, 3, "float", XYZ, offsetof(SVPktPosition, wPos)},
    {"wVel", 1, 3, "float", XYZ, offsetof(SVPktPosition, wVel)},
    {"oPos", 1, 3, "float", XYZ, offsetof(SVPktPosition, oPos)},
    {"uPos", 1, 3, "float", XYZ, offsetof(SVPktPosition, uPos)},
    {"spot", 0, 1, "float", NULL, offsetof(SVPktPosition, spot)},
    {"bias", 0, 1, "float", NULL, offsetof(SVPktPosition, bias)},
};
const FieldDesc kRayFields[] = {
    {"origin", 1, 3, "float", XYZ, offsetof(SVPktRay, origin)},
    {"direction", 0, 3, "float", XYZ, offsetof(SVPktRay, direction)},
    {"color", 0, 3, "float", RGB, offsetof(SVPktRay, color)},
    {"distance", 0, 1, "float", NULL, offsetof(SVPktRay, distance)},
    {"importance", 0, 1, "float", NULL, offsetof(SVPktRay, importance)},
};
const FieldDesc kNormalFields[] = {
    {"gNorm", 0, 3, "float", XYZ, offsetof(SVPktSurfNormal, gNorm)},
    {"wNorm0", 0, 3, "float", XYZ, offsetof(SVPktSurfNormal, wNorm0)},
    {"wNorm", 0, 3, "float", XYZ, offsetof(SVPktSurfNormal, wNorm)},
};
const FieldDesc kInputFields[] = {
    {"tPos", 0, 3, "distance", XYZ, offsetof(SVPktTxtrInput, tPos)},
    {"uvw", 0, 3, "float", UVW, offsetof(SVPktTxtrInput, uvw)},
    {"uvw0", 0, 3, "float", UVW, offsetof(SVPktTxtrInput, uvw0)},
    {"scale", 0, 3, "float", XYZ, offsetof(SVPktTxtrInput, scale)},
    {"dpdu", 0, 3, "float", XYZ, offsetof(SVPktTxtrInput, dpdu)},
    {"dpdv", 0, 3, "float", XYZ, offsetof(SVPktTxtrInput, dpdv)},
};
/* The published order, which is not the field order. */
const FieldDesc kParticleFields[] = {
    {"velocity", 0, 3, "float", XYZ, offsetof(SVPktParticle, velocity)},
    {"vector", 0, 3, "float", XYZ, offsetof(SVPktParticle, vector)},
    {"color", 0, 3, "float", RGB, offsetof(SVPktParticle, color)},
    {"ID", 0, 1, "float", NULL, offsetof(SVPktParticle, ID)},
    {"length", 0, 1, "float", NULL, offsetof(SVPktParticle, length)},
    {"age", 0, 1, "float", NULL, offsetof(SVPktParticle, age)},
    {"size", 0, 1, "float", NULL, offsetof(SVPktParticle, size)},
    {"dissolve", 0, 1, "float", NULL, offsetof(SVPktParticle, dissolve)},
    {"luminosity", 0, 1, "float", NULL, offsetof(SVPktParticle, luminosity)},
};

/* The four field callbacks over one table; the index is not tested. */
template <const FieldDesc *Table, int N>
struct Fields {
  static int32_t Count(void) { return N; }
  static int32_t Name(int32_t i, const char **name) {
    if (name)
      *name = Table[i].name;
    return 0;
  }
  static int32_t Type(int32_t i, uint32_t *isDouble, uint32_t *count, const char **typeName,
                      const char **components) {
    if (isDouble)
      *isDouble = Table[i].isDouble;
    if (count)
      *count = Table[i].count;
    if (typeName)
      *typeName = Table[i].typeName;
    if (components)
      *components = Table[i].componentNames;
    return 0;
  }
  static int32_t Address(int32_t i, void *data, void **address) {
    if (address)
      *address = (uint8_t *)data + Table[i].position;
    return 0;
  }
};

#define FIELDS(table) Fields<table, (int)(sizeof table / sizeof table[0])>

/* ---- Geometric packets ---------------------------------------------------------------------- */

void PositionBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktPosition *r = (SVPktPosition *)rp, *a = (SVPktPosition *)ap, *b = (SVPktPosition *)bp;
  if (t == 1.0f) {
    if (r != b)
      memmove(r, b, sizeof *r);
    return;
  }
  LerpD(r->wPos, a->wPos, b->wPos, 3, t);
  LerpD(r->oPos, a->oPos, b->oPos, 3, t);
}

int32_t XfrmInit(void *p) {
  SVPktXfrm *x = (SVPktXfrm *)p;
  memset(x, 0, sizeof *x);
  for (int i = 0; i < 3; i++) {
    x->matrix.m[i][i] = 1.0;
    x->invMatrix.m[i][i] = 1.0;
    x->scale[i] = 1.0;
  }
  return 1;
}

void NormalBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktSurfNormal *r = (SVPktSurfNormal *)rp, *a = (SVPktSurfNormal *)ap,
                  *b = (SVPktSurfNormal *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Lerp(r->wNorm, a->wNorm, b->wNorm, 3, t);
  Lerp(r->strandTangent, a->strandTangent, b->strandTangent, 3, t);
  Lerp(r->nmapOffset, a->nmapOffset, b->nmapOffset, 3, t);
  Lerp(r->coatNorm, a->coatNorm, b->coatNorm, 3, t);
  Lerp(r->coatOffset, a->coatOffset, b->coatOffset, 3, t);
  r->coatNormValid = t >= 0.5f ? b->coatNormValid : a->coatNormValid;
}

void BumpBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktBump *r = (SVPktBump *)rp, *a = (SVPktBump *)ap, *b = (SVPktBump *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  LerpD(r->bumpVector, a->bumpVector, b->bumpVector, 3, t);
  Lerp(&r->bumpScale, &a->bumpScale, &b->bumpScale, 1, t);
  Lerp(&r->bumpAmp, &a->bumpAmp, &b->bumpAmp, 1, t);
  Field(&r->rndWidth, &a->rndWidth, &b->rndWidth, 1, mode, t);
}

void BumpInvert(void *p) {
  SVPktBump *b = (SVPktBump *)p;
  for (int i = 0; i < 3; i++)
    b->bumpVector[i] = 1.0 - b->bumpVector[i];
  b->bumpAmp = 1.0f - b->bumpAmp;
}

/* The mode does not matter: heights mix, limits take the larger. */
void DisplaceBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktDisplace *r = (SVPktDisplace *)rp, *a = (SVPktDisplace *)ap, *b = (SVPktDisplace *)bp;
  if (t == 1.0f) {
    if (r != b)
      memmove(r, b, sizeof *r);
    return;
  }
  Lerp(r->dispVector, a->dispVector, b->dispVector, 3, t);
  Lerp(&r->dispDist, &a->dispDist, &b->dispDist, 1, t);
  Lerp(&r->dispHeight, &a->dispHeight, &b->dispHeight, 1, t);
  r->maxDisp = a->maxDisp > b->maxDisp ? a->maxDisp : b->maxDisp;
  r->dispSet = a->dispSet > b->dispSet ? a->dispSet : b->dispSet;
}

void DisplaceInvert(void *p) {
  SVPktDisplace *d = (SVPktDisplace *)p;
  float h = d->dispHeight, s = d->maxDisp;
  float nh = s == 0.0f ? 1.0f - h : s - h;
  if (h != 0.0f) {
    float k = nh / h;
    for (int i = 0; i < 3; i++)
      d->dispVector[i] *= k;
  }
  d->dispHeight = nh;
}

/* ---- Material packets ------------------------------------------------------------------------- */

void ParmsBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktParms *r = (SVPktParms *)rp, *a = (SVPktParms *)ap, *b = (SVPktParms *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  /* A colour whose amount is zero takes the other's, so it never tints the mix. */
  float *ac = FLT(a, diffColor), *bc = FLT(b, diffColor), *rc = FLT(r, diffColor);
  const float *aAmt = &a->diffAmount, *bAmt = &b->diffAmount;
  for (int i = 0; i < 6; i++) {
    if (aAmt[i] == 0.0f)
      memcpy(ac + 3 * i, bc + 3 * i, 3 * sizeof(float));
    else if (bAmt[i] == 0.0f)
      memcpy(bc + 3 * i, ac + 3 * i, 3 * sizeof(float));
    Field(rc + 3 * i, ac + 3 * i, bc + 3 * i, 3, mode, t);
  }
  Triples(FLT(r, exitColor), FLT(a, exitColor), FLT(b, exitColor), 3, mode, t);
  Triples(FLT(r, diffColorAmt), FLT(a, diffColorAmt), FLT(b, diffColorAmt), 2, mode, t);
  /* diffAmount to anisoVecV (rough and anisotropic among them), then specFresnel to subsPhase. */
  Singles(&r->diffAmount, &a->diffAmount, &b->diffAmount, 16, mode, t);
  Singles(&r->specFresnel, &a->specFresnel, &b->specFresnel, 9, mode, t);
  Singles(&r->coatRough, &a->coatRough, &b->coatRough, 2, mode, t);
  r->reflRays = IntField(a->reflRays, b->reflRays, mode, t);
  r->tranRays = IntField(a->tranRays, b->tranRays, mode, t);
  r->subsSmps = IntField(a->subsSmps, b->subsSmps, mode, t);
  Singles(&r->projectionCulling, &a->projectionCulling, &b->projectionCulling, 8, mode, t);
  Lerp(r->anisoDpdu, a->anisoDpdu, b->anisoDpdu, 3, t);
  Lerp(r->anisoDpdv, a->anisoDpdv, b->anisoDpdv, 3, t);
  SampleParms_UpdateSpecExp(r);
  if (t < 0.5f) {
    r->parmFlags = a->parmFlags;
    r->clearBump = a->clearBump;
    r->materialModel = a->materialModel;
  } else {
    r->parmFlags = (a->parmFlags & 0x20D0FFFCu) | b->parmFlags;
    r->clearBump = b->clearBump;
    r->materialModel = b->materialModel;
  }
  if (b->parmIndex >= 0 && r->parmIndex < 0)
    r->parmIndex = b->parmIndex;
}

void ParmsInvert(void *p) { Invert(((SVPktParms *)p)->diffColor, 3); }

int32_t RecolorInit(void *p) {
  float *f = (float *)p;
  for (int i = 0; i < 12; i++)
    f[i] = 1.0f;
  return 1;
}

void RecolorReset(void *p) { RecolorInit(p); }

void RecolorBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktParmsRecolor *r = (SVPktParmsRecolor *)rp, *a = (SVPktParmsRecolor *)ap,
                    *b = (SVPktParmsRecolor *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Triples(FLT(r, recolorOriginal), FLT(a, recolorOriginal), FLT(b, recolorOriginal), 4, mode, t);
}

void RecolorInvert(void *p) { Invert((float *)p, 12); }

int32_t UEInit(void *p) {
  SVPktParmsUE *u = (SVPktParmsUE *)p;
  memset(u->baseUE, 0, sizeof u->baseUE);
  memset(u->emisUE, 0, sizeof u->emisUE);
  u->specUE = u->opacUE = 1.0f;
  return 1;
}

void UEBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktParmsUE *r = (SVPktParmsUE *)rp, *a = (SVPktParmsUE *)ap, *b = (SVPktParmsUE *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Triples(r->baseUE, a->baseUE, b->baseUE, 2, mode, t);
  Singles(&r->specUE, &a->specUE, &b->specUE, 2, mode, t);
}

void UEInvert(void *p) { Invert(((SVPktParmsUE *)p)->baseUE, 3); }

int32_t UTInit(void *p) {
  SVPktParmsUT *u = (SVPktParmsUT *)p;
  float *f = u->utAlbedo;
  /* The two albedo terms 1; the detail albedo (floats 6-8) counts twice where the mask lets
     it through, so its neutral value is mid grey: a sample no Unity layer covered in full
     keeps its albedo. */
  for (int i = 0; i < 24; i++)
    f[i] = i < 6 ? 1.0f : (i < 9 ? 0.5f : 0.0f);
  const float scalars[7] = {1.0f, 0.5f, 0.04f, 1.0f, 1.0f, 0.02f, 1.0f};
  memcpy(&u->emisScaleUT, scalars, sizeof scalars);
  return 1;
}

void UTBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktParmsUT *r = (SVPktParmsUT *)rp, *a = (SVPktParmsUT *)ap, *b = (SVPktParmsUT *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Triples(r->utAlbedo, a->utAlbedo, b->utAlbedo, 8, mode, t);
  Singles(&r->emisScaleUT, &a->emisScaleUT, &b->emisScaleUT, 7, mode, t);
}

void UTInvert(void *p) { Invert(((SVPktParmsUT *)p)->utAlbedo, 6); }

/* gltfEmissive and gltfShadeModel are left as they are. */
int32_t GLTFInit(void *p) {
  SVPktParmsGLTF *g = (SVPktParmsGLTF *)p;
  float *colours = g->gltfBaseColor, *zeros = g->emisGLTF, *scalars = &g->gltfEmisStrength;
  for (int i = 0; i < 9; i++)
    colours[i] = 1.0f;
  for (int i = 0; i < 15; i++)
    zeros[i] = 0.0f;
  for (int i = 0; i < 7; i++)
    scalars[i] = 1.0f;
  return 1;
}

void GLTFBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktParmsGLTF *r = (SVPktParmsGLTF *)rp, *a = (SVPktParmsGLTF *)ap, *b = (SVPktParmsGLTF *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Triples(r->gltfBaseColor, a->gltfBaseColor, b->gltfBaseColor, 3, mode, t);
  Triples(r->emisGLTF, a->emisGLTF, b->emisGLTF, 5, mode, t);
  Singles(&r->gltfEmisStrength, &a->gltfEmisStrength, &b->gltfEmisStrength, 7, mode, t);
}

void GLTFInvert(void *p) { Invert(((SVPktParmsGLTF *)p)->gltfBaseColor, 6); }

/* No whole-packet copy: the settings stay, the flags merge. */
void SurfFlagsBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktSurfFlags *r = (SVPktSurfFlags *)rp, *a = (SVPktSurfFlags *)ap, *b = (SVPktSurfFlags *)bp;
  r->surfFlagBits = t < 0.5f ? a->surfFlagBits : (a->surfFlagBits & 0x20D0F0CCu) | b->surfFlagBits;
  Singles(&r->alphaValue, &a->alphaValue, &b->alphaValue, 2, mode, t);
  Field(&r->surfScalarC, &a->surfScalarC, &b->surfScalarC, 1, mode, t);
}

/* ---- Texture and masking packets -------------------------------------------------------------- */

int32_t MaskInit(void *p) {
  SVPktMask *m = (SVPktMask *)p;
  m->groupMaskValue = 0.0f;
  m->maskWeight = 0.0f;
  return 1;
}

void StencilBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktStencil *r = (SVPktStencil *)rp, *a = (SVPktStencil *)ap, *b = (SVPktStencil *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Field(&r->stencilValue, &a->stencilValue, &b->stencilValue, 1, mode, t);
}

void StencilInvert(void *p) { Invert(&((SVPktStencil *)p)->stencilValue, 1); }

int32_t InputInit(void *p) {
  SVPktTxtrInput *in = (SVPktTxtrInput *)p;
  memset(in, 0, sizeof *in);
  in->octaveScale = 1.0f;
  return 1;
}

int32_t LocatorInit(void *p) {
  SVPktTxtrLocator *l = (SVPktTxtrLocator *)p;
  memset(l, 0, sizeof *l);
  l->textureOffset[0] = l->textureOffset[1] = l->textureOffset[2] = 0.5f;
  return 1;
}

void LocatorBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktTxtrLocator *r = (SVPktTxtrLocator *)rp, *a = (SVPktTxtrLocator *)ap,
                   *b = (SVPktTxtrLocator *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Field(r->textureOffset, a->textureOffset, b->textureOffset, 3, mode, t);
}

void LocatorInvert(void *p) { Invert(((SVPktTxtrLocator *)p)->textureOffset, 3); }

/* ---- Shading result and medium packets --------------------------------------------------------- */

void VolumeBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktVolume *r = (SVPktVolume *)rp, *a = (SVPktVolume *)ap, *b = (SVPktVolume *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Triples(r->volScatteringColor, a->volScatteringColor, b->volScatteringColor, 3, mode, t);
  Singles(&r->volScattering, &a->volScattering, &b->volScattering, 2, mode, t);
  Singles(&r->volScalarC, &a->volScalarC, &b->volScalarC, 2, mode, t);
}

/* "sample.fluid" and "sample.density": three single floats. */
template <class T>
void ThreeSinglesBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  T *r = (T *)rp, *a = (T *)ap, *b = (T *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Singles((float *)r, (float *)a, (float *)b, 3, mode, t);
}

void ComponentsBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktShadeComponents *r = (SVPktShadeComponents *)rp, *a = (SVPktShadeComponents *)ap,
                       *b = (SVPktShadeComponents *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Triples(r->diffuse, a->diffuse, b->diffuse, 15, mode, t);
}

void OutputBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktShadeOutput *r = (SVPktShadeOutput *)rp, *a = (SVPktShadeOutput *)ap,
                   *b = (SVPktShadeOutput *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Field(r->color, a->color, b->color, 3, mode, t);
}

void OutputInvert(void *p) { Invert(((SVPktShadeOutput *)p)->color, 3); }

void ColorBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktShadeColor *r = (SVPktShadeColor *)rp, *a = (SVPktShadeColor *)ap,
                  *b = (SVPktShadeColor *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  Field(r->color, a->color, b->color, 3, mode, t);
}

void ColorInvert(void *p) { Invert(((SVPktShadeColor *)p)->color, 3); }

int32_t FurInit(void *p) {
  SVPktFur *f = (SVPktFur *)p;
  memset(f, 0, sizeof *f);
  f->furClumpDensity = 1.0f;
  return 1;
}

void FurBlend(void *rp, void *ap, void *bp, float t, int32_t mode) {
  SVPktFur *r = (SVPktFur *)rp, *a = (SVPktFur *)ap, *b = (SVPktFur *)bp;
  if (CopyWhole(r, b, t, mode))
    return;
  /* The scalars: furScalarA to furDensity, furClumps to furScalarC, furScalarD to
  ** furBend, furScalarG to furGrowthJitter, furScalarJ and furScalarK. */
  Singles(&r->furScalarA, &a->furScalarA, &b->furScalarA, 5, mode, t);
  Singles(&r->furClumps, &a->furClumps, &b->furClumps, 3, mode, t);
  Singles(&r->furScalarD, &a->furScalarD, &b->furScalarD, 4, mode, t);
  Singles(&r->furScalarG, &a->furScalarG, &b->furScalarG, 4, mode, t);
  Singles(&r->furScalarJ, &a->furScalarJ, &b->furScalarJ, 2, mode, t);
}

/* ---- Descriptor tables ----------------------------------------------------------------------- */

VPacketDesc Desc(VPacketInitFunc init, VPacketResetFunc reset, VPacketBlendFunc blend,
                 VPacketInvertFunc invert) {
  VPacketDesc d = {};
  d.init = init;
  d.reset = reset;
  d.blend = blend;
  d.invert = invert;
  return d;
}

template <class F>
VPacketDesc WithFields(VPacketDesc d) {
  d.fieldCount = F::Count;
  d.fieldName = F::Name;
  d.fieldType = F::Type;
  d.fieldAddress = F::Address;
  return d;
}

const VPacketDesc kPosition =
    WithFields<FIELDS(kPositionFields)>(Desc(InitZero<SVPktPosition>, NULL, PositionBlend, InvertNothing));
const VPacketDesc kRay = WithFields<FIELDS(kRayFields)>(Desc(NULL, NULL, NULL, NULL));
const VPacketDesc kXfrm = Desc(XfrmInit, NULL, NULL, NULL);
const VPacketDesc kParms = Desc(NULL, NULL, ParmsBlend, ParmsInvert);
const VPacketDesc kRecolor = Desc(RecolorInit, RecolorReset, RecolorBlend, RecolorInvert);
const VPacketDesc kUE = Desc(UEInit, NULL, UEBlend, UEInvert);
const VPacketDesc kUT = Desc(UTInit, NULL, UTBlend, UTInvert);
const VPacketDesc kGLTF = Desc(GLTFInit, NULL, GLTFBlend, GLTFInvert);
const VPacketDesc kMask = Desc(MaskInit, NULL, NULL, NULL);
const VPacketDesc kGroupMask = Desc(InitZero<SVPktGroupMask>, NULL, NULL, NULL);
const VPacketDesc kDriver = Desc(InitZero<SVPktDriver>, NULL, NULL, NULL);
const VPacketDesc kStencil = Desc(InitZero<SVPktStencil>, NULL, StencilBlend, StencilInvert);
const VPacketDesc kVolume = Desc(NULL, NULL, VolumeBlend, NULL);
const VPacketDesc kFluid = Desc(NULL, NULL, ThreeSinglesBlend<SVPktFluid>, NULL);
const VPacketDesc kDensity = Desc(NULL, NULL, ThreeSinglesBlend<SVPktDensity>, NULL);
const VPacketDesc kInput = WithFields<FIELDS(kInputFields)>(Desc(InputInit, NULL, NULL, NULL));
const VPacketDesc kLocator = Desc(LocatorInit, NULL, LocatorBlend, LocatorInvert);
const VPacketDesc kNormal =
    WithFields<FIELDS(kNormalFields)>(Desc(NULL, NULL, NormalBlend, InvertNothing));
const VPacketDesc kBump = Desc(NULL, NULL, BumpBlend, BumpInvert);
const VPacketDesc kComponents = Desc(NULL, NULL, ComponentsBlend, InvertNothing);
const VPacketDesc kOutput = Desc(NULL, NULL, OutputBlend, OutputInvert);
const VPacketDesc kColor = Desc(NULL, NULL, ColorBlend, ColorInvert);
const VPacketDesc kDisplace = Desc(NULL, NULL, DisplaceBlend, DisplaceInvert);
const VPacketDesc kSurfFlags = Desc(NULL, NULL, SurfFlagsBlend, NULL);
const VPacketDesc kFur = Desc(FurInit, NULL, FurBlend, NULL);
const VPacketDesc kParticle = WithFields<FIELDS(kParticleFields)>(Desc(NULL, NULL, NULL, NULL));
const VPacketDesc kGroupLayer = Desc(InitZero<SVPktGroupLayer>, NULL, NULL, NULL);

/* Each packet's table by its accessor's name; null: no descriptor table. */
const VPacketDesc *const kDesc_SVPositionPacket = &kPosition;
const VPacketDesc *const kDesc_SVRayPacket = &kRay;
const VPacketDesc *const kDesc_SVTransformPacket = &kXfrm;
const VPacketDesc *const kDesc_SVParmsPacket = &kParms;
const VPacketDesc *const kDesc_SVParmsRecolorPacket = &kRecolor;
const VPacketDesc *const kDesc_SVParmsUnrealPacket = &kUE;
const VPacketDesc *const kDesc_SVParmsUnityPacket = &kUT;
const VPacketDesc *const kDesc_SVParmsGLTFPacket = &kGLTF;
const VPacketDesc *const kDesc_SVMaskPacket = &kMask;
const VPacketDesc *const kDesc_SVGroupMaskPacket = &kGroupMask;
const VPacketDesc *const kDesc_SVDriverPacket = &kDriver;
const VPacketDesc *const kDesc_SVStencilPacket = &kStencil;
const VPacketDesc *const kDesc_SVVolumePacket = &kVolume;
const VPacketDesc *const kDesc_SVFluidPacket = &kFluid;
const VPacketDesc *const kDesc_SVDensityPacket = &kDensity;
const VPacketDesc *const kDesc_SVFacetPacket = NULL;
const VPacketDesc *const kDesc_SVDissolvePacket = NULL;
const VPacketDesc *const kDesc_SVTxtrInputPacket = &kInput;
const VPacketDesc *const kDesc_SVTxtrOutputPacket = NULL;
const VPacketDesc *const kDesc_SVTxtrValuePacket = NULL;
const VPacketDesc *const kDesc_SVTxtrLocatorPacket = &kLocator;
const VPacketDesc *const kDesc_SVSurfNormalPacket = &kNormal;
const VPacketDesc *const kDesc_SVBumpPacket = &kBump;
const VPacketDesc *const kDesc_SVSurfSmoothPacket = NULL;
const VPacketDesc *const kDesc_SVShadeOpacityPacket = NULL;
const VPacketDesc *const kDesc_SVShadeComponentsPacket = &kComponents;
const VPacketDesc *const kDesc_SVShadeOutputPacket = &kOutput;
const VPacketDesc *const kDesc_SVShadeDiffusePacket = &kColor;
const VPacketDesc *const kDesc_SVShadeSpecularPacket = &kColor;
const VPacketDesc *const kDesc_SVShadeMirrorPacket = &kColor;
const VPacketDesc *const kDesc_SVShadeTransparencyPacket = &kColor;
const VPacketDesc *const kDesc_SVShadeSubsurfacePacket = &kColor;
const VPacketDesc *const kDesc_SVShadeLuminosityPacket = &kColor;
const VPacketDesc *const kDesc_SVDisplace = &kDisplace;
const VPacketDesc *const kDesc_SVShadeFlags = &kSurfFlags;
const VPacketDesc *const kDesc_SVShadeFog = NULL;
const VPacketDesc *const kDesc_SVFurParms = &kFur;
const VPacketDesc *const kDesc_SVParticleSample = &kParticle;
const VPacketDesc *const kDesc_SVShaderType = NULL;
const VPacketDesc *const kDesc_SVGroupLayer = &kGroupLayer;
const VPacketDesc *const kDesc_SVClipPacket = NULL;

}  // namespace

/* The definition table, in the order of definition. */
#define SVEC_STANDARD(name, type, fields, bytes, accessor, slot) \
  {name, kDesc_##accessor, (int32_t)sizeof(type)},
const SVecStandardPacket kSVecStandard[41] = {SVPKT_TABLE(SVEC_STANDARD)};
#undef SVEC_STANDARD

/* ---- The per-UV arrays of "sample.position" ------------------------------------------------------- */

void SVPositionUVNew(SVPktPosition *packet, int32_t n) {
  packet->vmapValues = packet->uvDelta = packet->uvDerivLen = NULL;
  packet->uvDeriv = NULL;
  if (n < 1)
    return;
  if (CKPT_BEGIN()) {
    packet->vmapValues = packet->uvDelta = packet->uvDerivLen = NULL;
    packet->uvDeriv = NULL;
    CkptPropagate();
    return;
  }
  size_t floats = (size_t)n * sizeof(float);
  float *values = (float *)StdAlloc(floats);
  CkptArm2PS(0, StdFreeArm, values, floats);
  float *delta = (float *)StdAlloc(floats);
  CkptArm2PS(0, StdFreeArm, delta, floats);
  FVector *deriv = (FVector *)StdAlloc((size_t)n * sizeof(FVector));
  CkptArm2PS(0, StdFreeArm, deriv, (size_t)n * sizeof(FVector));
  float *lengths = (float *)StdAlloc(floats);
  packet->vmapValues = values;
  packet->uvDelta = delta;
  packet->uvDeriv = deriv;
  packet->uvDerivLen = lengths;
  CkptEnd();
}

void SVPositionUVFree(SVPktPosition *packet, int32_t n) {
  size_t floats = n > 0 ? (size_t)n * sizeof(float) : 0;
  FreeHeap(packet->vmapValues, floats);
  FreeHeap(packet->uvDelta, floats);
  FreeHeap(packet->uvDeriv, n > 0 ? (size_t)n * sizeof(FVector) : 0);
  FreeHeap(packet->uvDerivLen, floats);
  packet->vmapValues = packet->uvDelta = packet->uvDerivLen = NULL;
  packet->uvDeriv = NULL;
}

void SVPositionCopy(SVPktPosition *dest, const SVPktPosition *src, int32_t n) {
  memcpy(dest->wPos, src->wPos, sizeof dest->wPos);
  memcpy(dest->wVel, src->wVel, sizeof dest->wVel);
  memcpy(dest->oPos, src->oPos, sizeof dest->oPos);
  memcpy(dest->uPos, src->uPos, sizeof dest->uPos);
  dest->spot = src->spot;
  dest->bias = src->bias;
  dest->posFlags = src->posFlags;
  dest->vmapOffset = src->vmapOffset;
  if (n <= 0 || dest == src)
    return;
  size_t floats = (size_t)n * sizeof(float);
  if (src->vmapValues && dest->vmapValues)
    memcpy(dest->vmapValues, src->vmapValues, floats);
  if (src->uvDelta && dest->uvDelta)
    memcpy(dest->uvDelta, src->uvDelta, floats);
  if (src->uvDeriv && dest->uvDeriv)
    memcpy(dest->uvDeriv, src->uvDeriv, (size_t)n * sizeof(FVector));
  if (src->uvDerivLen && dest->uvDerivLen)
    memcpy(dest->uvDerivLen, src->uvDerivLen, floats);
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef RGB
