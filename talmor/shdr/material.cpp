/*
** Material colours and the per-light lobes of the default shading model:
** the diffuse and specular colours of every material model, the luminous
** colour, the diffuse (Lambert, Oren-Nayar, fibre) and specular (power)
** lobes of one light sample, and the diffuse share left by energy
** conservation.  Everything works on the packets of the sample it is given.
*/
#include <math.h>

#include <brevik/vector.h>

#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"
#include "shdrint.h"

#define SVPARM_CONSERVE 0x00010000u /* the diffuse lobe gives up the other lobes' share */

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Compares exactly with zero, so it suits colours that ClampBelow has been through: negative
// channels are then 0 and the test means that no channel is positive.
static int32_t IsBlack(const float c[3]) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; }
// Only the lower end is limited; a channel above 1 stays as it is.
static void ClampBelow(float c[3]) {
  for (int32_t i = 0; i < 3; i++)
    c[i] = c[i] < 0.0f ? 0.0f : c[i];
}

/* The Unity albedo: the two albedo terms times the detail albedo by the detail mask. */
static void UnityAlbedo(GV *sample, float out[3]) {
  const SVPktParmsUT *ut = SVParmsUnityPacket(sample);
  const float mask = ut->detailMaskUT;
  // The detail factor runs from 1 at mask 0 to twice the detail albedo at mask 1, so a detail
  // value of 0.5 leaves the albedo unchanged at any mask.
  for (int32_t i = 0; i < 3; i++)
    out[i] = ut->utAlbedo[i] * ut->albedoUT[i] * (ut->albedo2UT[i] * 2.0f * mask + (1.0f - mask));
}

static int32_t GltfUnlit(const SVPktParmsGLTF *g) { return g->gltfShadeModel == 1; }
// The product is clamped, not its factors, so the blends that use it stay between their two end
// colours.
static float GltfMetallic(const SVPktParmsGLTF *g) { return Clamp01(g->gltfMetallic * g->metallicGLTF); }

/* The glTF packet of a lit material; an unlit one has black diffuse and specular colours. */
static const SVPktParmsGLTF *LitGltf(GV *sample, float out[3]) {
  const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
  if (!GltfUnlit(g))
    return g;
  out[0] = out[1] = out[2] = 0.0f;
  return NULL;
}

/* The diffuse colour of a material model with packets of its own (Unreal to glTF): apart
   from ShadeDiffuseColor, so that the standard model's colour takes no stack frame. */
static __attribute__((noinline)) void ModelDiffuseColor(GV *sample, int32_t model, float metallic, float amount,
                                                        const float colour[3], float out[3]) {
  const float m = Clamp01(metallic);
  switch (model) {
    case SHADE_MODEL_UNREAL: {
      const float *B = SVParmsUnrealPacket(sample)->baseUE;
      // Scales the base colour by 1 - m, so a full metal has no diffuse colour.
      for (int32_t i = 0; i < 3; i++)
        out[i] = B[i] - m * B[i];
      return;
    }
    case SHADE_MODEL_UNITY: {
      const float s = SVParmsUnityPacket(sample)->fresnel0UT;
      // This is (1 - s) * (1 - m): the part not reflected at normal incidence, faded out by
      // metalness. With s = 0.04 and m = 0.25 it is 0.96 - 0.24 = 0.72.
      const float k = (1.0f - s) - (1.0f - s) * m;
      float a[3];
      UnityAlbedo(sample, a);
      for (int32_t i = 0; i < 3; i++)
        out[i] = a[i] * k;
      return;
    }
    case SHADE_MODEL_PRINCIPLED:
      for (int32_t i = 0; i < 3; i++)
        out[i] = colour[i] * (1.0f - m);
      return;
    case SHADE_MODEL_CLEARCOAT:
    case SHADE_MODEL_SHEEN:
      // These layers are purely specular; the black colour makes ShadeDiffuse return before it
      // looks at the light.
      out[0] = out[1] = out[2] = 0.0f;
      return;
    case SHADE_MODEL_GLTF: {
      const SVPktParmsGLTF *g = LitGltf(sample, out);
      if (!g)
        return;
      const double k = 1.0 - (double)GltfMetallic(g);
      // 0.96 is what the 0.04 dielectric reflectance in ModelSpecularColor leaves over. The
      // metalness comes from the glTF packet, not from the metallic argument.
      for (int32_t i = 0; i < 3; i++)
        out[i] = (float)((double)(g->gltfBaseColor[i] * g->baseColorGLTF[i] * 0.96f) * k);
      return;
    }
    default:
      return;
  }
}

// The shared signature of ModelDiffuseColor and ModelSpecularColor, which lets LobeColorValue
// choose between packet and plain colours for both.
typedef void ModelColorFn(GV *sample, int32_t model, float metallic, float amount, const float colour[3],
                          float out[3]);

/* A lobe colour in a register: the model's own colour for the models with packets of their
   own, else colour x amount. */
static inline __m128 LobeColorValue(ModelColorFn *byModel, GV *sample, int32_t model, float metallic,
                                    float amount, const float colour[3]) {
  // The range test relies on the enumerators from Unreal to glTF being contiguous and covering
  // just the models that the two colour functions handle.
  if (model >= SHADE_MODEL_UNREAL && model <= SHADE_MODEL_GLTF) {
    float c[3];
    byModel(sample, model, metallic, amount, colour, c);
    return ShadeLoad3(c);
  }
  // Nothing is clamped here: a negative colour or amount gives negative channels, which the lobes
  // below remove with ClampBelow.
  return ShadeLoad3(colour) * _mm_set1_ps(amount);
}

/* ShadeDiffuseColorValue, ShadeDiffuseColor: see shdrint.h. */
__m128 ShadeDiffuseColorValue(GV *sample, int32_t model, float metallic, float amount, const float colour[3]) {
  return LobeColorValue(ModelDiffuseColor, sample, model, metallic, amount, colour);
}
void ShadeDiffuseColor(GV *sample, int32_t model, float metallic, float amount, const float colour[3],
                       float out[3]) {
  ShadeStore3(out, ShadeDiffuseColorValue(sample, model, metallic, amount, colour));
}

/* The specular colour of a material model with packets of its own (Unreal to glTF): apart
   from ShadeSpecularColor, so that the standard model's colour takes no stack frame. */
static __attribute__((noinline)) void ModelSpecularColor(GV *sample, int32_t model, float metallic, float amount,
                                                         const float colour[3], float out[3]) {
  const float m = Clamp01(metallic);
  switch (model) {
    case SHADE_MODEL_UNREAL: {
      const SVPktParmsUE *ue = SVParmsUnrealPacket(sample);
      // Maps the specular parameter to a reflectance at normal incidence: 0.5 gives 0.04. The loop
      // then blends from that grey to the base colour as metalness goes from 0 to 1.
      const float f0 = (float)((double)ue->specUE * 0.08);
      for (int32_t i = 0; i < 3; i++)
        out[i] = (ue->baseUE[i] - f0) * m + f0;
      return;
    }
    case SHADE_MODEL_UNITY: {
      const float s = SVParmsUnityPacket(sample)->fresnel0UT;
      float a[3];
      UnityAlbedo(sample, a);
      for (int32_t i = 0; i < 3; i++)
        out[i] = (a[i] - s) * m + s;
      return;
    }
    case SHADE_MODEL_PRINCIPLED: {
      const SVPktParms *p = SVParmsPacket(sample);
      // A full metal takes the base colour as it is, so amount and tint have no effect on it.
      if (metallic >= 1.0f) {
        for (int32_t i = 0; i < 3; i++)
          out[i] = p->diffColor[i];
        return;
      }
      // With SVPARM_SPEC_FROM_IOR the amount is taken as a finished reflectance, such as
      // DeriveIndexAndAmount stores; otherwise it is a 0 to 1 style parameter and 0.5 becomes
      // 0.04.
      const float a = (p->parmFlags & SVPARM_SPEC_FROM_IOR) ? amount : amount * 0.08f;
      const float w = p->specularTint;
      float T[3];
      SampleParms_GetPrincipledTint(p->diffColor, T);
      // Blends from grey to the tint by w, with the ends taken directly so that weights outside 0
      // to 1 do not extrapolate. For w = 0.5, T = 0.6 and a = 0.04 the channel is (0.5 * -0.4 + 1)
      // * 0.04 = 0.032.
      for (int32_t i = 0; i < 3; i++)
        out[i] = w >= 1.0f ? T[i] * a : (w <= 0.0f ? a : (w * (T[i] - 1.0f) + 1.0f) * a);
      // Partial metals move from the tinted dielectric colour towards the base colour, which meets
      // the early return above at metallic 1.
      if (metallic > 0.0f)
        for (int32_t i = 0; i < 3; i++)
          out[i] = out[i] + (p->diffColor[i] - out[i]) * m;
      return;
    }
    case SHADE_MODEL_CLEARCOAT:
      // White whatever colour and amount the caller passes.
      out[0] = out[1] = out[2] = 1.0f;
      return;
    case SHADE_MODEL_SHEEN: {
      const SVPktParms *p = SVParmsPacket(sample);
      // Sheen fades out with metalness. The tint below shifts its hue from white towards the tint
      // of the base colour, and is not computed when sheenTint is zero or less.
      const float k = p->sheen * (1.0f - m);
      const float t = p->sheenTint;
      if (t > 0.0f) {
        float T[3];
        SampleParms_GetPrincipledTint(p->diffColor, T);
        for (int32_t i = 0; i < 3; i++)
          out[i] = t >= 1.0f ? T[i] * k : ((T[i] - 1.0f) * t + 1.0f) * k;
      } else {
        out[0] = out[1] = out[2] = k;
      }
      return;
    }
    case SHADE_MODEL_GLTF: {
      const SVPktParmsGLTF *g = LitGltf(sample, out);
      if (!g)
        return;
      const float k = GltfMetallic(g);
      // Blends from the 0.04 dielectric reflectance to the base colour: a base of 0.8 at metalness
      // 0.5 gives 0.76 * 0.5 + 0.04 = 0.42.
      for (int32_t i = 0; i < 3; i++)
        out[i] = (g->gltfBaseColor[i] * g->baseColorGLTF[i] - 0.04f) * k + 0.04f;
      return;
    }
    default:
      return;
  }
}

/* ShadeSpecularColorValue, ShadeSpecularColor: see shdrint.h. */
__m128 ShadeSpecularColorValue(GV *sample, int32_t model, float metallic, float amount, const float colour[3]) {
  return LobeColorValue(ModelSpecularColor, sample, model, metallic, amount, colour);
}
void ShadeSpecularColor(GV *sample, int32_t model, float metallic, float amount, const float colour[3],
                       float out[3]) {
  ShadeStore3(out, ShadeSpecularColorValue(sample, model, metallic, amount, colour));
}

/* DefaultModelDiffuseColor, DefaultModelSpecularColor: see shdrint.h. */
void DefaultModelDiffuseColor(GV *sample, int32_t model, float metallic, float amount,
                              const float colour[3], float out[3]) {
  ShadeDiffuseColor(sample, model, metallic, amount, colour, out);
}
void DefaultModelSpecularColor(GV *sample, int32_t model, float metallic, float amount,
                               const float colour[3], float out[3]) {
  ShadeSpecularColor(sample, model, metallic, amount, colour, out);
}

/* ShadeLuminous: see shdr.h. */
void ShadeLuminous(GV *sample) {
  const SVPktParms *p = SVParmsPacket(sample);
  float E[3];
  MaterialLuminosity(sample, p->materialModel, p->lumiAmount, p->lumiColor, E);
  ClampBelow(E);
  float *slot = SVShadeComponentsPacket(sample)->luminosity;
  // Overwrites the slot, unlike the diffuse and specular lobes, which add to theirs; calling this
  // again does not double the luminosity.
  slot[0] = E[0], slot[1] = E[1], slot[2] = E[2];
}

/* ShadeDiffuse: see shdr.h. */
void ShadeDiffuse(GV *sample) {
  const SVPktParms *p = SVParmsPacket(sample);
  float K[3];
  ShadeDiffuseColor(sample, p->materialModel, p->metallic, p->diffAmount, p->diffColor, K);
  ClampBelow(K);
  if (IsBlack(K))
    return;
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  const SVPktSurfNormal *normal = SVSurfNormalPacket(sample);
  const float *L = src->direction, *N = normal->wNorm;
  const float *D = SVRayPacket(sample)->direction;
  // The light direction points towards the surface, hence the minus sign; a positive cosine means
  // that the light is on the normal's side.
  const float cosL = -Dot(L, N);
  // A roughness of 0 selects the Lambert branch below, so the principled shading model never takes
  // the Oren-Nayar one here.
  const float sigma = p->shadingModel == SHADE_BRDF_PRINCIPLED ? 0.0f : p->diffRough;
  const int32_t fibre = (p->parmFlags & SVPARM_STRAND) != 0;
  const float *T = normal->strandTangent;
  float c2 = cosL;
  // With a zero strand tangent c2 keeps the value of cosL, and the fibre average below comes down
  // to plain Lambert.
  if (fibre && Dot(T, T) > 0.0f) {
    const float dt = Dot(D, T);
    FVector v = {D[0] - dt * T[0], D[1] - dt * T[1], D[2] - dt * T[2]};
    VNormalizeF(&v);
    c2 = -(v.x * L[0] + v.y * L[1] + v.z * L[2]);
  }
  if (cosL <= 0.0f)
    return;
  float f;
  if (fibre) {
    // c2 can be negative even though cosL is positive here, so the average needs its clamp: 0.2
    // and -0.6 average to -0.2 and give 0.
    const double h = ((double)cosL + (double)c2) * 0.5;
    f = (float)(h < 0.0 ? 0.0 : (h > 1.0 ? 1.0 : h));
  } else if (sigma > 0.0f) {
    const float cosV = -Dot(N, D);
    // The upper limit on cosL matters because rounding can push the dot product of unit vectors
    // just above 1, where acos answers NaN. The lower end is already covered by the return above.
    const double ti = acos((double)fminf(cosL, 1.0f)), tr = acos((double)Clamp01(cosV));
    // Oren-Nayar takes the sine of the larger angle and the tangent of the smaller one.
    const double alpha = ti > tr ? ti : tr, beta = ti > tr ? tr : ti;
    const double s2 = (double)sigma * (double)sigma;
    // The roughness is an angle in radians. For sigma = 0.5, s2 is 0.25, A is 1 - 0.125 / 0.58 =
    // 0.784 and B is 0.1125 / 0.34 = 0.331; as sigma nears 0 they approach 1 and 0, which is
    // Lambert.
    const float A = (float)(1.0 - 0.5 * s2 / (s2 + 0.33)), B = (float)(0.45 * s2 / (s2 + 0.09));
    // The directions to the viewer and to the light, flattened into the tangent plane. Once
    // normalised, their dot product is the cosine of the azimuth between them, and only a positive
    // one brightens the lobe.
    FVector pv = {-D[0] - N[0] * cosV, -D[1] - N[1] * cosV, -D[2] - N[2] * cosV};
    FVector qv = {-L[0] - N[0] * cosL, -L[1] - N[1] * cosL, -L[2] - N[2] * cosL};
    VNormalizeF(&pv);
    VNormalizeF(&qv);
    const double pq = (double)(pv.x * qv.x + pv.y * qv.y + pv.z * qv.z);
    f = (float)((double)cosL * ((double)A + (double)B * sin(alpha) * tan(beta) * (pq > 0.0 ? pq : 0.0)));
  } else {
    f = cosL;
  }
  const LightColorPacket *light = (const LightColorPacket *)SVLightColorPacket(sample);
  // The leading factor is 1 / pi, the normalisation of a Lambert lobe.
  const float k = 0.31830987f * light->diffuse * f;
  float *dd = SVShadeComponentsPacket(sample)->diffDir;
  for (int32_t i = 0; i < 3; i++)
    dd[i] += K[i] * k * light->color[i];
}

/*
** The index of refraction and the specular amount that flags 30 and 28 ask
** to derive, stored in the parameters.  Flag 30 is cleared once the index
** is stored: the amount is then already the one derived from it, and a
** second light sample converting again would shrink it by 0.08 each time.
*/
static void DeriveIndexAndAmount(GV *sample, SVPktParms *p) {
  if (p->parmFlags & SVPARM_IOR_FROM_SPEC) {
    const double s = (double)(0.08f * fmaxf(0.0f, p->specAmount));
    // Inverts the reflectance formula for a ray in vacuum: an amount of 0.5 gives s = 0.04, a root
    // of 0.2 and an index of 2 / 0.8 - 1 = 1.5.
    p->refIndex = (float)(2.0 / (1.0 - sqrt(s)) - 1.0);
    p->parmFlags &= ~SVPARM_IOR_FROM_SPEC;
  }
  if (p->parmFlags & SVPARM_SPEC_FROM_IOR) {
    const float n = SVRayPacket(sample)->mediumIndex, idx = p->refIndex;
    // Reflectance at normal incidence between the ray's medium and the material: 1.5 against 1
    // gives 0.04, equal indices give 0. It depends on the indices alone, so repeating it for the
    // next light stores the same amount.
    const float r = (idx - n) / (n + idx);
    p->specAmount = r * r;
  }
}

/* ShadeSpecular: see shdr.h. */
void ShadeSpecular(GV *sample) {
  SVPktParms *p = SVParmsPacket(sample);
  // Must precede the colour below, which reads specAmount.
  DeriveIndexAndAmount(sample, p);
  const int32_t model = p->materialModel;
  float S[3];
  ShadeSpecularColor(sample, model, p->metallic, p->specAmount, p->specColor, S);
  ClampBelow(S);
  if (IsBlack(S))
    return;
  SVPktSurfNormal *normal = SVSurfNormalPacket(sample);
  LobeRecord record = {};
  // The tangents are needed only by the anisotropic exponent further down, which is reached under
  // the same condition; otherwise the record stays zeroed.
  if (p->anisotropic != 0.0f) {
    record.parms = p;
    record.normal = normal;
    ShadeAnisotropyFrame(&record);
  }
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  const float *L = src->direction, *N = normal->wNorm, *T = normal->strandTangent;
  const float *D = SVRayPacket(sample)->direction;
  const float cosL = -Dot(N, L);
  if (cosL <= 0.0f)
    return;
  // Both directions point at the surface, so this is the half vector reversed; the dot products
  // with the normal are negated to match.
  FVector h = {L[0] + D[0], L[1] + D[1], L[2] + D[2]};
  VNormalizeF(&h);
  const float H[3] = {h.x, h.y, h.z};
  float cosH = -Dot(N, H);
  if ((p->parmFlags & SVPARM_STRAND) && Dot(T, T) > 0.0f) {
    // For a strand, the view direction with its part along the tangent removed takes the place of
    // the shading normal in the highlight's cosine.
    const float dt = -Dot(D, T);
    FVector v = {-D[0] - dt * T[0], -D[1] - dt * T[1], -D[2] - dt * T[2]};
    VNormalizeF(&v);
    cosH = -(v.x * H[0] + v.y * H[1] + v.z * H[2]);
  }
  if (cosH <= 0.0f)
    return;
  float s;
  if (p->anisotropic == 0.0f) {
    s = powf(cosH, p->specExpU);
  } else {
    const float s2 = 1.0f - cosH * cosH;
    // The half vector lies on the normal, where the highlight peaks; returning 1 also avoids
    // dividing by zero below.
    if (s2 <= 0.0f) {
      s = 1.0f;
    } else {
      const float x = Dot(record.tangent1, H), y = Dot(record.tangent2, H);
      // The exponent is a mix of the two by the half vector's azimuth. With 100 and 25, halfway
      // between the tangents x * x and y * y are each s2 / 2 and the exponent is 62.5.
      s = powf(cosH, (p->specExpU * x * x + p->specExpV * y * y) / s2);
    }
  }
  float colour[3] = {S[0], S[1], S[2]};
  const float w = p->specFresnel;
  if (w != 0.0f) {
    // No minus sign here, since H and L both point at the surface.
    const float c = Dot(H, L);
    float wf;
    if (p->parmFlags & SVPARM_SPEC_FROM_IOR) {
      wf = w * FresnelWeight(p->refIndex, c);
    } else {
      const float x = Clamp01(1.0f - c);
      // Schlick's fifth power: a cosine of 0.5 gives 0.03125, a cosine of 1 gives 0 and leaves S
      // in effect.
      wf = w * (x * x * x * x * x);
    }
    ShadeFresnelColor(sample, model, p->metallic, wf, S, colour);
  }
  const LightColorPacket *light = (const LightColorPacket *)SVLightColorPacket(sample);
  const float sl = s * light->specular;
  // Drops highlights too faint to matter, and with them any zero or negative product.
  if ((double)sl < 1e-12)
    return;
  float *spec = SVShadeComponentsPacket(sample)->specular;
  for (int32_t i = 0; i < 3; i++)
    spec[i] += colour[i] * sl * light->color[i];
}

/* DiffuseEnergyConservation: see shdr.h. */
double DiffuseEnergyConservation(GV *sample, int32_t ignoreFresnel) {
  const SVPktParms *p = SVParmsPacket(sample);
  const double tran = (double)Clamp01(1.0f - p->tranAmount);
  if (!(p->parmFlags & SVPARM_CONSERVE))
    return tran;
  float S[3], R[3];
  ShadeSpecularColor(sample, p->materialModel, p->metallic, p->specAmount, p->specColor, S);
  ShadeSpecularColor(sample, p->materialModel, p->metallic, p->reflAmount, p->reflColor, R);
  ClampBelow(S);
  ClampBelow(R);
  // The strongest single channel of either lobe decides, so the diffuse colour is dimmed evenly
  // and keeps its hue. Peaks of 0.04 and 0.5 leave 0.5.
  float x = 0.0f;
  for (int32_t i = 0; i < 3; i++)
    x = fmaxf(x, fmaxf(S[i], R[i]));
  // Capping at 1 keeps the share from going negative for colours brighter than white.
  double e = 1.0 - (double)fminf(1.0f, x);
  const float w = fmaxf(p->specFresnel, p->reflFresnel);
  if (w > 0.0f && !ignoreFresnel) {
    // The view cosine, since no single light is involved: the share falls towards grazing angles,
    // where the other lobes gain.
    const float c = -Dot(SVSurfNormalPacket(sample)->wNorm, SVRayPacket(sample)->direction);
    if (p->parmFlags & SVPARM_SPEC_FROM_IOR) {
      e *= 1.0 - (double)w * (double)FresnelWeight(p->refIndex, c);
    } else {
      const double y = (double)Clamp01(1.0f - c);
      // With w = 1 and a cosine of 0.5 the factor is 1 - 0.03125 = 0.96875.
      e *= 1.0 - (double)w * y * y * y * y * y;
    }
  }
  return e * tran;
}
