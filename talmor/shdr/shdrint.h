/*
** The shading kernels' private records and the functions the specular,
** reflection and default-shader code of this unit share.  They are exported
** only so that the unit's tests can reach them.
*/
#ifndef TALMOR_SHDRINT_H
#define TALMOR_SHDRINT_H

#include <stddef.h>
#include <stdint.h>
#include <xmmintrin.h>

#include <brevik/mt.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/item.h"
#include "talmor/render_records.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

/* Material model codes of "sample.parms" materialModel. */
enum {
  SHADE_MODEL_STANDARD = 0,
  SHADE_MODEL_UNREAL = 1,
  SHADE_MODEL_UNITY = 2,
  SHADE_MODEL_PRINCIPLED = 3,
  SHADE_MODEL_CLEARCOAT = 4,
  SHADE_MODEL_SHEEN = 5,
  SHADE_MODEL_GLTF = 6
};

/* The BRDF type (shadingModel) of the microfacet forms. */
#define SHADE_BRDF_PRINCIPLED 2
/* parmFlags bit 31: back faces reflect. */
#define SVPARM_BACK_REFLECT 0x80000000u

/*
** What a shading lobe fills and hands to a tracer.  A lobe clears the whole
** record before it fills it.  The packet pointers are the sample's own; the
** accumulation area is "shade.components"-shaped (the default shaders pass
** a local one).
*/
typedef struct LobeRecord {
  SVPktRay *ray;
  SVPktPosition *position;
  SVPktSurfNormal *normal;
  SVPktBump *bump;
  SVPktParms *parms;
  SVPktShadeComponents *components;
  void *geometry;            /* first word: the GeoSurface hit */
  Bucket *bucket;
  float color[3];            /* the lobe colour */
  float tangent1[3], tangent2[3]; /* the anisotropic pair T1, T2 */
  float viewCosine;          /* c_v */
  float fresnelWeight;       /* w */
  float fresnelFactor;       /* 0: not yet computed */
  int32_t blur;
  float transparency[3];     /* refraction only */
  uint32_t refractFlags;     /* the refracted ray's flags word */
} LobeRecord;

static_assert(offsetof(LobeRecord, color) == 64 && offsetof(LobeRecord, refractFlags) == 128 &&
                  sizeof(LobeRecord) == 136,
              "LobeRecord layout");

TALMOR_BEGIN_DECLS

/*
** ShadeSampleGlossyLobe: a direction of a glossy power lobe from two
** uniform numbers u, v in [0, 1).  k is 1 / (e1 + 1) for an isotropic lobe
** (parms->anisotropic 0) and sqrt((e1 + 1) / (e2 + 1)) for an anisotropic
** one, e1 and e2 the parms' specExpU and specExpV.  Writes the azimuth
** (radians, first tangent at 0) to *outPhi and the cosine to the lobe axis
** to *outCos; a roughness below 0.1 pulls the cosine toward 1.  Arms nothing.
*/
TALMOR_API void ShadeSampleGlossyLobe(const SVPktParms *parms, float k, float u, float v,
                                      float *outPhi, float *outCos);

/*
** ShadeFresnelColor: out = colour blended toward its grazing colour by the
** Fresnel weight w, by material model.  sample is read only for the Unreal
** model ("sample.parmsUE") and the clear coat ("sample.parms" coatAmount);
** it may be null for the others.  out may equal colour.  Arms nothing.
*/
TALMOR_API void ShadeFresnelColor(GV *sample, int32_t model, float metallic, float w,
                                  const float colour[3], float out[3]);

/*
** ShadeSpecularLobeValue: the specular lobe of the record's sample for the
** unit direction L toward the light, times the light cosine: microfacet
** forms (GGX with Smith shadowing) for the principled BRDF, a normalised
** power lobe otherwise.  0 when the half vector or the light lies below
** the surface.
** Reads the record's ray, normal and parms packets, its tangents, view
** cosine and (power lobe only) the bucket's settings.  Arms nothing.
*/
TALMOR_API float ShadeSpecularLobeValue(const LobeRecord *record, const float L[3]);

/*
** RayImportanceRoulette: Russian roulette on a ray of the given importance.
** 1 at or above the settings' rayThreshold, 0 at or below 0; between, the
** ray survives with probability (7 x / t + 1) / 8 by the bucket's random
** state, weighing 1 / p when RENDERf_UNBIASED is set, else 1; 0 stops it.
** Advances bucket->randomState only in the middle range.  Arms nothing.
*/
TALMOR_API float RayImportanceRoulette(Bucket *bucket, float importance);

/*
** FresnelReflectance: FresnelDielectric's value, the index inverted for a
** cosine <= 0.  FresnelNormalReflectance: the reflectance head-on, 1 for
** index 0.  FresnelWeight: the reflectance's rise from head-on toward
** grazing, (F - F0) / (1 - F0) clamped to [0, 1]; 0 when F0 is 1.
*/
TALMOR_API float FresnelReflectance(float index, float cosine);
TALMOR_API float FresnelNormalReflectance(float index);
TALMOR_API float FresnelWeight(float index, float cosine);

/*
** FresnelSchlickRough: clamp(1 - cosine, 0, 1)^5 at roughness 0, else
** (1 - cosine)^(5 - 2.5 r) (1 - 0.85 r), cosine and r clamped to [0, 1].
** FresnelIndexRough: the dielectric Fresnel weight, 0 head-on rising to 1
** at grazing, softened by roughness: at r = 0 (F - F0) / (1 - F0) of the
** exact reflectance (1 / index for cosine <= 0); otherwise F0' = F0 -
** 0.05 r^2, an effective cosine pulled toward r / pi, and (F - F0') / (1 +
** 0.8 r^2 - F0'); clamped to [0, 1].  Index 0 at r = 0 gives 1 (the limit
** for every cosine below 1).
** ShadeAnisotropicFrame: the state's anisoTangentU and anisoTangentV from
** two tangents: the position packet's tangent table at entry (selector -
** 12) for a selector of 12 or more without a vector map, else the vector
** map's direction (entry index - 12 of vmapValues, for an index of 12 or
** more) with its cross product with wNorm0, else the material's two tangents (anisoDpdu, anisoDpdv;
** through the surface's rest transform when it has one); both made
** orthogonal to wNorm, normalised and turned by the anisotropy angle
** (anisoVecU, anisoVecV its cosine and sine).  A tangent that cannot be
** normalised sets the anisotropy to 0 and leaves the tangents.  The
** selector is parms parmIndex, the vector-map index parmWordB (-1 none).
** ShadeRoughFresnel, ShadeRoughFresnelDielectric and ShadeAnisotropyFrame
** are the same three under the names the shading lobes call; the last
** runs on a lobe record (its tangent1 and tangent2).
*/
TALMOR_API float FresnelSchlickRough(float cosine, float roughness);
TALMOR_API float FresnelIndexRough(float index, float cosine, float roughness);
TALMOR_API void ShadeAnisotropicFrame(struct DefaultShadeState *state);
/*
** ShadeTangentPair (material, position, normal and geometry packets (the
** last may be null), out U, out V): the anisotropy tangents of a hit
** before they are made orthogonal and turned, from the three sources that
** ShadeAnisotropicFrame names.  No result, no failure.
*/
TALMOR_API void ShadeTangentPair(const SVPktParms *parms, const SVPktPosition *pos, const SVPktSurfNormal *normal,
                                 const SVPktGeometry *geometry, float U[3], float V[3]);
TALMOR_API float ShadeRoughFresnel(float cosine, float roughness);
TALMOR_API float ShadeRoughFresnelDielectric(float index, float cosine, float roughness);
TALMOR_API void ShadeAnisotropyFrame(LobeRecord *record);

/*
** ShadeDiffuseColor, ShadeSpecularColor: the diffuse and the specular (or
** reflection) colour of a material model for the amount and colour given,
** read from the model's own packet for the game-engine models (Unreal,
** Unity, glTF), from the sample's "sample.parms" for the principled and
** sheen models; black diffuse and white specular for the clear coat.  The
** metallic weight is clamped to [0, 1].  Arms nothing.
** DefaultModelDiffuseColor, DefaultModelSpecularColor: the same two under
** the names the default shaders call.  ShadeDiffuseColorValue and
** ShadeSpecularColorValue return the same colour in the low three lanes of
** a register (the fourth lane is not a colour), for callers that go on
** working on it; the functions that write out[] store exactly these values.
*/
TALMOR_API void ShadeDiffuseColor(GV *sample, int32_t model, float metallic, float amount,
                                  const float colour[3], float out[3]);
TALMOR_API void ShadeSpecularColor(GV *sample, int32_t model, float metallic, float amount,
                                   const float colour[3], float out[3]);
TALMOR_API void DefaultModelDiffuseColor(GV *sample, int32_t model, float metallic, float amount,
                                         const float colour[3], float out[3]);
TALMOR_API void DefaultModelSpecularColor(GV *sample, int32_t model, float metallic, float amount,
                                          const float colour[3], float out[3]);
__m128 ShadeDiffuseColorValue(GV *sample, int32_t model, float metallic, float amount, const float colour[3]);
__m128 ShadeSpecularColorValue(GV *sample, int32_t model, float metallic, float amount, const float colour[3]);

TALMOR_END_DECLS

/*
** The per-sample record of the default shading model, handed to every
** kernel of it.  It lives on the caller's stack for one call; the lobe
** entries zero-fill it, DefaultShader sets each field before the kernel
** that reads it runs.  The packet pointers are the sample's own, except
** components, which a lobe entry points at a scratch record.
*/
typedef struct DefaultShadeState {
  SVPktRay *ray;
  SVPktPosition *position;
  SVPktSurfNormal *normal;
  SVPktBump *bump;
  SVPktParms *parms;
  SVPktShadeComponents *components;
  void *lightSource, *lightColor; /* "light.source", "light.color": set by the lighting kernels */
  SVPktGeometry *geometry;
  Bucket *bucket;
  float diffuseColor[3], specularColor[3], reflectionColor[3];
  float transparencyColor[3], subsurfaceColor[3], luminosityColor[3];
  float cacheIrradiance[3];  /* the irradiance-cache value, filled by the diffuse kernels */
  float anisoTangentU[3], anisoTangentV[3];
  float viewCosine;          /* |direction . wNorm| clamped to [0, 1] */
  float lightCosine, tangentLightCosine;
  float mirrorFresnel;       /* the reflection Fresnel amount the mirror lobe takes */
  float fresnelWeight;       /* the Fresnel weight of the reflection */
  float diffuseRoughness;
  int32_t viewIndependentOnly, totalInternalReflection, reflectEnvironment;
  int32_t lightOutputsWanted, lightSumsWanted, shadowTest, shadowHit;
  int32_t tangentShading, backSideLit, lightingDone;
  uint32_t refractionRayFlags; /* kind flags of refraction and continuation rays */
} DefaultShadeState;

/* Whether a refracted ray's alpha folds into the sample's: the render's own switch, or an
   alpha output, which wants the alpha of what a transparent surface lets through. */
static inline int32_t ShadeAlphaThrough(const RenderSettings *rs) {
  return (rs->shadeFlags & SHADEf_ALPHA_THROUGH) != 0 || (rs->renderFlags & RENDERf_NEED_ALPHA) != 0;
}

/*
** Colour triples in the low three lanes of a register (the fourth lane is
** 0 and never stored), so that a kernel reads and writes a triple once
** whatever its pointers may share.  ShadeAtLeast0 and ShadeIn01 are
** max(0, x) and min(1, max(0, x)) in the operand order that returns x for
** a NaN x and keeps -0, as the comparisons x < 0 ? 0 : x and
** x > 1 ? 1 : x do.
*/
static inline __m128 ShadeLoad3(const float c[3]) {
  return _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)c), _mm_load_ss(c + 2));
}
static inline void ShadeStore3(float d[3], __m128 v) {
  _mm_storel_pi((__m64 *)d, v);
  _mm_store_ss(d + 2, _mm_movehl_ps(v, v));
}
static inline __m128 ShadeAtLeast0(__m128 v) { return _mm_max_ps(_mm_setzero_ps(), v); }
static inline __m128 ShadeIn01(__m128 v) { return _mm_min_ps(_mm_set1_ps(1.0f), ShadeAtLeast0(v)); }
/* out = c * k per component (out may be c). */
static inline void ShadeScaled3(float out[3], const float c[3], float k) {
  ShadeStore3(out, ShadeLoad3(c) * _mm_set1_ps(k));
}

/* shadingFlags (parmFlags) bits of the default shading model (SVPARM_STRAND is its
   tangent shading, SVPARM_BACK_REFLECT its per-ray Fresnel). */
#define SVPARM_CONSERVE_ENERGY 0x00010000u
#define SVPARM_REFL_FROM_SPEC  0x00020000u
#define SVPARM_BLUR_REFLECTION 0x00040000u
#define SVPARM_SSS_SURFACE     0x00200000u /* the subsurface sampler's surface flag */

/* Ray kind bits the default shading model forms and tests. */
#define RAYKIND_PHOTON       0x200000u
#define RAYKIND_CARRIED      0x20000000u /* carried from a ray to the rays it spawns */
#define RAYKIND_REFRACT      0x8088Fu
#define RAYKIND_REFRACT_IND  0x18088Fu
#define RAYKIND_ENV_SHADOW   0x100485u

/* The alpha types of a default-shaded surface (its second shading mode). */
enum { SHADE_ALPHA_OPACITY = 0, SHADE_ALPHA_CONSTANT = 1, SHADE_ALPHA_SHADOW = 2 };

TALMOR_BEGIN_DECLS

/*
** The default shading model's lobe kernels.  Each takes the sample vector
** and its state (filled as DefaultShader fills it), adds its lobe to the
** state's components and restores every packet value it changes for the
** duration of its work; every ray level pushed is popped.  None arms
** anything; failures of shading go to the caller's frame.
** ShadeMirrorLobe: the reflection tracer on the state (an Unreal material
** traces with half its roughness, clamped to [0, 1]).
** ShadeDiffuseLobe: indirect diffuse, then (not on a shadow catcher, where
** the unshadowed sum is gathered instead) subsurface.
** ShadeCachedDiffuseLobe: the same, computed once per corner of large
** triangles and kept in the vertices' cache entries (six floats at the
** surface's vertex-cache position - 12 of each vertex's feature array,
** published whole: readers never see half an entry), then interpolated.
** ShadeIndirectDiffuse (sample, state, wantSecondSum): indirect diffuse
** light into indirectIllumination and indirectDiffuse (ambient, irradiance
** cache, hemisphere, environment samples, photons), then environment
** reflections.  ShadeIndirectIllumination is the same under the name the
** surface sampling calls.
** ShadeEnvironmentSamples (state, sample, origin, count, weight, out,
** out2 or null): importance samples of the environment map with shadow
** rays into out (and unshadowed into out2); with environment reflections
** also into components' reflection.
** ShadeTransmission: refraction and transparency into transparency.
** ShadeTraceRefraction (sample, record): ShadeTransmission for a lobe
** record (its transparency colour and refracted-ray flags), adding to the
** record's transparency slot.
** ShadeSubsurface: translucency or subsurface scattering into subsurface.
** DefaultOpacityEvaluate: the opacity of the sample's material parameters
** (1 - light let through) into out; rewrites specAmount when specular
** comes from the refractive index.
*/
TALMOR_API void ShadeMirrorLobe(GV *sample, DefaultShadeState *state);
TALMOR_API void ShadeDiffuseLobe(GV *sample, Bucket *bucket, DefaultShadeState *state);
TALMOR_API void ShadeCachedDiffuseLobe(GV *sample, Bucket *bucket, DefaultShadeState *state);
TALMOR_API void ShadeIndirectDiffuse(GV *sample, DefaultShadeState *state, int32_t wantSecondSum);
TALMOR_API void ShadeIndirectIllumination(GV *sample, DefaultShadeState *state, int32_t wantSecondSum);
TALMOR_API void ShadeEnvironmentSamples(DefaultShadeState *state, GV *sample, const float origin[3],
                                        int32_t count, float weight, float out[3], float out2[3]);
TALMOR_API void ShadeTransmission(GV *sample, DefaultShadeState *state);
TALMOR_API void ShadeTraceRefraction(GV *sample, LobeRecord *record);
TALMOR_API void ShadeSubsurface(GV *sample, DefaultShadeState *state);
TALMOR_API void DefaultOpacityEvaluate(GV *sample, float out[3]);

/*
** DefaultShaderIn, ShaderUpdateNormalIn: DefaultShader and ShaderUpdateNormal
** (shdr.h) for a caller that has found the sample's bucket already (null:
** none, as when the sample has no "renderBucket"); DefaultShaderIn takes the
** sample's "geometry" packet too, or null to look it up as DefaultShader does.
*/
void DefaultShaderIn(GV *vector, Bucket *bucket, SVPktGeometry *geo);
void ShaderUpdateNormalIn(GV *vector, Bucket *bucket);

/*
** ShadeStateLobeRecord (state, colour, record): a lobe record for the
** unit's lobe tracers and lobe values from the state: its packets, bucket,
** anisotropic pair, view cosine, transparency colour and refracted-ray
** flags, the lobe colour given, the mirror Fresnel amount as the record's
** Fresnel weight (its factor left to the tracer) and the environment
** reflection switch as its blur.
*/
TALMOR_API void ShadeStateLobeRecord(const DefaultShadeState *state, const float colour[3],
                                     LobeRecord *record);

/*
** ShadeTraceReflection (sample, record): traces the reflection rays of a
** lobe record from the sample and adds what they bring back (reflect.cpp).
*/
TALMOR_API void ShadeTraceReflection(GV *sample, LobeRecord *record);

/*
** LobeRecordInit (sample, record): clears the record and points it at the
** sample's packets (its own "shade.components"), geometry and bucket, with
** the view cosine -(wNorm . direction); 0, the record cleared, for a sample
** without a bucket.
*/
TALMOR_API int32_t LobeRecordInit(GV *sample, LobeRecord *record);

TALMOR_END_DECLS

/*
** What a light's shader left in a sample's light packets, when what it
** writes depends only on the light's placement (LgtSource placed): the
** light (null: nothing kept), the sample's "light.color" packet, and the
** point and time the light was placed for (at its centre, as LightCentreAt
** places it).  Evaluating that light again on that sample, at the same
** point and time and without area samples, keeps the placement and the
** packets in place of placing it and running its shader again.  The light
** loop sets it where it ran the shader and clears it once anything else
** may have written the packets.
*/
typedef struct LightShaded {
  const void *light;
  const void *color;
  double point[3];
  float time;
} LightShaded;

/* LightCentre (pos, motion, time, position): a light's centre at the time, pos + motion x time. */
static inline void LightCentre(const float pos[3], const float motion[3], float time, float position[3]) {
  for (int k = 0; k < 3; k++)
    position[k] = pos[k] + motion[k] * time;
}

/* LightCentreAt's difference for a centre made by LightCentre: point - position in single precision. */
static inline void LightDifference(const float position[3], const double point[3], float difference[3]) {
  for (int k = 0; k < 3; k++)
    difference[k] = (float)(point[k] - (double)position[k]);
}

/*
** LightCentreAt (pos, motion, time, point, position, difference): a light
** without area samples at the time, position as LightCentre makes it, and
** the difference point - position in single precision.  The light loop's
** weighing and the light evaluation both place such a light through it.
*/
static inline void LightCentreAt(const float pos[3], const float motion[3], float time, const double point[3],
                                 float position[3], float difference[3]) {
  LightCentre(pos, motion, time, position);
  LightDifference(position, point, difference);
}

/*
** The lighting record of one shaded sample: what shading fills and light
** evaluation reads.  Callers build it on their stack and may keep it as the
** first member of a larger record of their own.  vector is the shaded
** sample vector (its light shader input and "particleSample" packet); the
** packet pointers are its own.
*/
struct LightSourcePacket;
struct LightColorPacket;
typedef struct LightingContext {
  GV *vector;
  SVPktRay *ray;
  SVPktPosition *position;
  SVPktSurfNormal *normal;
  struct LightSourcePacket *source;
  struct LightColorPacket *color;
  SVPktGeometry *geometry;
  Bucket *bucket;
  float cosine;              /* out: -(shading normal . light direction) */
  float cosine2;             /* out: the fibre cosine, written only when asked */
  int32_t shadow;            /* in: non-zero to cast a shadow ray */
  int32_t shadowed;          /* out: set to 1 when the shadow ray was blocked, never cleared */
  int32_t wantCosine2;       /* in */
  int32_t wantAltDiffuse;    /* in: the alternate diffuse factor replaces the diffuse one */
  const LightShaded *shaded; /* in: what the light packets hold, or null */
} LightingContext;

/* One entry of the light-choice table (the bucket's lightArray). */
typedef struct LightChoice {
  void *light;
  float weight;
  float cumulative;
  int32_t used;
} LightChoice;

TALMOR_BEGIN_DECLS

/*
** LightContextEvaluate (light, u, v, context, shadowVector): evaluates the
** light sample at (u, v) in [0, 1) of an area light (the light's position
** at the bucket's time otherwise) for the context's point (its position
** packet's wPos): fills "light.source" (the context's source and color
** packets: those of its vector, as LightingContextInit points them, or the
** ones the caller's state shares with it), the context's cosine (and second
** cosine when asked), runs the light's shader, scales by the intensity and,
** with the context's shadow field set, traces shadowVector (a level the
** caller pushed and pops) toward the light; a clipping volume the shadow
** ray leaves before its hit shades the cap point.  A blocked ray sets
** context->shadowed.  1 when light reaches the point, 0 when it does not
** (as LightEvaluate).  Arms nothing.
**
** ShadeTraceReflection (sample, record): traces the record's reflection
** lobe: one mirror ray, or up to AdaptiveSampleCount's maximum glossy rays
** (stratified, Russian roulette, adaptive stopping, batched from 16 rays)
** and adds E / k to the record's specular slot and L / k to its reflection
** slot.  At the depth limit the exit colour times the lobe colour goes to
** the reflection slot.  Every level pushed is popped and the bounce count
** restored.  Arms nothing; failures of shading go to the caller's frame.
*/
TALMOR_API int32_t LightContextEvaluate(void *light, float u, float v, LightingContext *context,
                                        GV *shadowVector);

/*
** LightingContextInit (context, sample): clears the context and points it
** at the sample vector, its packets and its bucket (SVGetBucket).
*/
TALMOR_API void LightingContextInit(LightingContext *context, GV *sample);
TALMOR_API void ShadeTraceReflection(GV *sample, LobeRecord *record);

/*
** LobeRecordInit (sample, record): clears the record and points it at the
** sample's packets (its own "shade.components"), geometry and bucket, with
** the view cosine -(wNorm . direction); 0, the record cleared, for a sample
** without a bucket.
*/
TALMOR_API int32_t LobeRecordInit(GV *sample, LobeRecord *record);

TALMOR_END_DECLS

/*
** The reduced forms of surface sample shading share these with the full one.
** ShadeFilterWidth: spot / (length x sqrt(1 - (direction . tangent)^2)) with
** the processor's reciprocal square root and one Newton step; 0 for a
** length <= 0 or a tangent along the direction.
** ShadeSampleRestart (ray, position, bump, normal): a fresh hit: D = wPos -
** the ray origin normalised, its length the ray distance, spot = spread x
** distance + footprint; no bump height or bumped normal, wNorm = wNorm0
** (bump may be null).
*/
float ShadeFilterWidth(float spot, float length, const float tangent[3], const float direction[3]);
void ShadeSampleRestart(SVPktRay *ray, SVPktPosition *position, SVPktBump *bump, SVPktSurfNormal *normal);

/* DefaultShadeState keeps its layout: the kernels of other units share it. */
#ifdef __cplusplus
static_assert(offsetof(DefaultShadeState, lightSource) == 48 &&
                  offsetof(DefaultShadeState, diffuseColor) == 80 &&
                  offsetof(DefaultShadeState, viewCosine) == 188 &&
                  offsetof(DefaultShadeState, viewIndependentOnly) == 212 &&
                  offsetof(DefaultShadeState, refractionRayFlags) == 252 &&
                  sizeof(DefaultShadeState) == 256,
              "DefaultShadeState layout");
#endif

/* A light of the bucket's light list, and an entry of its light sample table. */
typedef struct LgtSource LightSource;
typedef LightChoice LightSampleEntry;

/* Material kinds and BRDF classes ("sample.parms" materialModel and shadingModel). */
enum { SHADE_BRDF_BLINN = 0, SHADE_BRDF_ASHIKHMIN = 1 };

TALMOR_BEGIN_DECLS

/*
** Material helpers of the default shading model.
** FresnelPower5 (x): c^5 with c = 1 - x clamped to [0, 1].
** MaterialLuminosity (sample, kind, amount, colour, out): the emission
** colour: Unreal its emissive colour, Unity its emissive colour times its
** emission scale, glTF (mode word 1) emissive times base colour, else the
** emissive strength times emissive times the second emissive colour; any
** other kind colour x amount.  MaterialLuminosityValue returns the same
** colour in the low three lanes of a register (the fourth lane is not a
** colour); MaterialLuminosity stores exactly these values.
** MaterialRoughness (sample, kind, def): Unity 1 - smoothness, glTF the
** two roughness values' product, else def (not clamped).
** MaterialDissolve (sample, kind, def): Unreal 1 - its opacity clamped to
** [0, 1], else def.  None arms anything.
*/
TALMOR_API float FresnelPower5(float x);
TALMOR_API void MaterialLuminosity(GV *sample, int32_t kind, float amount, const float colour[3],
                                   float out[3]);
__m128 MaterialLuminosityValue(GV *sample, int32_t kind, float amount, const float colour[3]);
TALMOR_API float MaterialRoughness(GV *sample, int32_t kind, float def);
TALMOR_API float MaterialDissolve(GV *sample, int32_t kind, float def);

/*
** ShadeLuminance (colour, mode): L = max(0.3 r + 0.59 g + 0.11 b, 0);
** sqrt(L) x 0.70710678 for a non-zero mode.
** ShadeSampleCount (base, rayImportance, materialImportance): the nearest
** integer, halves away from zero, of their product, at least 1.
** ShadeSequenceScramble (bucket, level): the XOR scramble of the Poisson
** sequence at a ray level: 0 at level 1 (a camera hit), else 1 + trunc(15
** Jitter) of the pixel (1 to 15).
** ShadePixelOffset (bucket, ox, oy): the pixel's two-dimensional sample
** offset, which shifts the Poisson-disk points of its light samples.
*/
TALMOR_API float ShadeLuminance(const float colour[3], int32_t mode);
TALMOR_API int32_t ShadeSampleCount(float base, float rayImportance, float materialImportance);
TALMOR_API uint32_t ShadeSequenceScramble(const Bucket *bucket, int32_t level);
TALMOR_API void ShadePixelOffset(const Bucket *bucket, float *ox, float *oy);

/*
** The shading unit's component objects (shdrsvc.cpp).  ShdrUnitLock: the
** unit lock (null while the unit is stopped).  ShaderAccessorCreate
** (item): a new "acc.shader" over an empty layer list and the item, one
** reference; raises 0x80000002 (nothing kept).  The method tables and
** reference callbacks are those ShaderStartup registers.
*/
TALMOR_API MTLock ShdrUnitLock(void);
TALMOR_API XObject ShaderAccessorCreate(void *item);
/* ShaderAccessorAddLayer (accessor, layer): appends the layer unless the
** accessor lists it (what the walk over an item's mesh bins does for each
** layer of a bin); raises 0x80000002.  For tests. */
TALMOR_API void ShaderAccessorAddLayer(XObject accessor, CineItem *layer);
XCOMMethod *ShdrAccessorMethods(void);
/* One element of a sample cloud: the box tree's link, where it is, its
** radius and the client's object.  The client's free method (slot 5 of
** "cloudelement") receives this record. */
typedef struct SampleCloudElement {
  void *link;
  float position[3];
  float radius;
  XObject element;
} SampleCloudElement;

XCOMMethod *ShdrSampleCloudMethods(void);
XCOMMethod *ShdrServiceMethods(void);
void ShdrAccessorRef(void *data, int32_t first);
void ShdrSampleCloudRef(void *data, int32_t first);

/*
** Light responses of one lit light sample (after LightSampleEvaluate or
** LightSampleAt answered 1): each adds the light's diffuse part to
** "shade.components" diffDir and its specular part to specular, from the
** state's light source and light colour packets, lightCosine, viewCosine
** and lobe colours.  LightResponseBlinn (BRDF class 0 and any unknown
** class): Lambert, Oren-Nayar (diffuseRoughness) or the fibre average
** under tangentShading; the power lobe NH^e only at indirect depth 0.
** LightResponseAshikhmin (class 1): the diffuse blended toward
** Ashikhmin-Shirley's by max(specFresnel, reflFresnel); the normalised
** anisotropic Phong lobe.  LightResponseGGX (class 2): Disney-retro
** diffuse, GGX with separable Smith visibility widened by the ray's
** spread (not for Unity and glTF).  LightResponsePrincipled (class 2,
** kinds 3 to 5): the principled diffuse with sheen and flatness, the
** sample's specular lobe (SpecularLobeValue).  LightResponseGLTF (kind
** 6): metallic-roughness from the glTF packet.  Specular runs on indirect
** rays (except Blinn) only without the photon map and with the specular
** scope bit (indirectScope 0x1).  The soft clamps follow the settings'
** lightClamp bits.  None arms anything.
** SpecularLobeValue (state, L): the state's sample's specular lobe for the
** unit direction L toward the light (ShadeSpecularLobeValue on a lobe
** record filled from the state).
*/
TALMOR_API void LightResponseBlinn(DefaultShadeState *state);
TALMOR_API void LightResponseAshikhmin(DefaultShadeState *state);
TALMOR_API void LightResponseGGX(GV *sample, DefaultShadeState *state);
TALMOR_API void LightResponsePrincipled(GV *sample, DefaultShadeState *state);
TALMOR_API void LightResponseGLTF(GV *sample, DefaultShadeState *state);
TALMOR_API float SpecularLobeValue(const DefaultShadeState *state, const float L[3]);

/*
** Light samples of the default shading model.
** LightSampleAt (light, u, v, state, shadowLevel): the light sample at
** (u, v) in [0, 1) of an area light (its position at the bucket's time
** otherwise) for the state's sample, evaluated by LightContextEvaluate:
** fills the state's light packets, lightCosine, tangentLightCosine (under
** tangentShading), traces the shadow ray in shadowLevel (the level the
** caller pushed, the sample's own level the one below) when shadowTest is
** set, and sets shadowHit when it was blocked.  The alternate diffuse
** weight replaces the diffuse one under backSideLit.  1 when light reaches
** the sample, 0 when the light faces away, has no intensity or is fully
** blocked with a black shadow colour.
** LightSampleEvaluate (light, sampleIndex, state, shadowLevel): the same
** for the light's sample of that index: (u, v) the Poisson-disk point of
** the index shifted by the pixel's sample offset.  LightSampleShaded
** (light, u, v, state, shadowLevel, shaded): LightSampleAt keeping what
** shaded says the light packets hold (may be null).  LightSampleKept
** (light, u, v, state, shadowLevel, kept): the same for a caller that knows
** the answer of shaded's comparison: kept 1 when "light.source" holds the
** light, one without area samples, placed for the state's point at the
** bucket's time and the light packets what its shader wrote there (as a
** LightShaded record naming the light would say), else 0.  None arms anything;
** failures of the light's shader or the ray go to the caller's frame.
*/
TALMOR_API int32_t LightSampleAt(LightSource *light, float u, float v, DefaultShadeState *state,
                                 GV *shadowLevel);
TALMOR_API int32_t LightSampleEvaluate(LightSource *light, int32_t sampleIndex, DefaultShadeState *state,
                                       GV *shadowLevel);
int32_t LightSampleShaded(LightSource *light, float u, float v, DefaultShadeState *state, GV *shadowLevel,
                          const LightShaded *shaded);
int32_t LightSampleKept(LightSource *light, float u, float v, DefaultShadeState *state, GV *shadowLevel,
                        int32_t kept);

/*
** Direct light of a sample from the bucket's lights.
** LightLinked (surface, light): both sides of light linking let the light
** reach the surface (TestLightLink and TestSrfLink).
** ShadeAllLights (sample, state): every linked light in list order, each
** of its samples (a count from the settings and the importances, stopping
** early when the first samples agree); each lit sample runs the material's
** light response and, with lightSumsWanted, adds the direct, unshadowed
** and unshadowed-diffuse sums; all scaled by the surface's direct
** multiplier.  One shadow level is pushed and popped; the sample position
** is moved off the surface for the call and put back.
** ShadeSampledLights (sample, state): the same estimate by importance
** sampling: the lights weighted by their estimated contribution, the
** settings' directSamples draws of the table (at least 1, by importance),
** each scaled by its probability; individually sampled (portal) lights are
** then sampled in full.  directSamples below 1 hands the call to
** ShadeAllLights.
** ShadeLightLoop (sample, state): the default shading model's light loop
** (ShadeSampledLights).
** Nothing happens without a surface, with a direct multiplier of 0 and no
** light outputs wanted, with no active lobe, or at a full ray stack.  None
** arms anything; failures of the lights and rays go to the caller's frame.
*/
TALMOR_API int32_t LightLinked(const GeoSurface *surface, const LightSource *light);
/*
** LightTableDraw (table, count, u): the entry of a light sample table of
** count >= 1 entries (cumulative sums from 0, the entry after the last
** holding 1) whose interval holds u in [0, 1), by binary search.
*/
TALMOR_API int32_t LightTableDraw(const LightSampleEntry *table, int32_t count, float u);
TALMOR_API void ShadeAllLights(GV *sample, DefaultShadeState *state);
TALMOR_API void ShadeSampledLights(GV *sample, DefaultShadeState *state);
TALMOR_API void ShadeLightLoop(GV *sample, DefaultShadeState *state);

TALMOR_END_DECLS

#endif
