/*
** Surface shading (unit shdr).
**
** Not yet complete: the default shading model's entry points are
** stand-ins (see DefaultShader).
*/
#ifndef TALMOR_SHDR_H
#define TALMOR_SHDR_H

#include <stdint.h>

#include "talmor/export.h"
#include "talmor/render_records.h"
#include "talmor/svpacket.h"

typedef struct CineItem CineItem;
typedef struct RenderOutputWalk RenderOutputWalk;

/* Basis types of ShadeGetTangentBasis. */
#define SHADE_BASIS_KEEP_V   0 /* V as the texture frame gives it */
#define SHADE_BASIS_CROSS_NU 1 /* V = +-(N x U), the given V only giving the handedness */

TALMOR_BEGIN_DECLS

/*
** ShadeGetTangentBasis: the tangent basis (U, V, N) of a sample from its
** "sample.position", "texture.input" (may be null) and "surface.normal"
** packets.  N is the normal packet's wNorm0, the shading normal before bump
** and normal maps, so a normal map's frame does not turn with the normal it
** writes.  With useTangents non-zero and a tangent array in the position
** packet (uvDeriv), U and V are its entries index and index + 1; otherwise
** dpdu and dpdv of the texture input (zero without one).  type
** SHADE_BASIS_CROSS_NU replaces V by N x U, negated when the given V points
** against it; any other type but SHADE_BASIS_KEEP_V prints the failed
** check "unknown tangent basis type" and keeps V.  normalise non-zero
** normalises the three (a zero vector stays zero).  Arms nothing.
*/
TALMOR_API void ShadeGetTangentBasis(const SVPktPosition *position, const SVPktTxtrInput *input,
                                     const SVPktSurfNormal *normal, int32_t useTangents,
                                     int32_t index, int32_t normalise, int32_t type,
                                     float outU[3], float outV[3], float outN[3]);

/*
** SurfaceSampleTangents: two vectors spanning the footprint of a sample
** ("sample.position" spot, "sample.ray" direction D, "surface.normal"
** gNorm N) on the surface: across = D x N normalised times spot, along =
** N x across times spot / c, c = -(D . N).  A ray along the surface (c = 0)
** or one meeting it head-on takes across from (N.y - N.z, N.z - N.x,
** N.x - N.y); at c = 0 along keeps unit length.  Arms nothing.
**
** SurfaceSampleUVDeltas: the texture filter widths of one texture-coordinate
** slot: spot / (l x sqrt(1 - (D . t)^2)) for the slot's dP/du tangent
** (entry slot of the position packet's uvDeriv, length uvDerivLen[slot])
** into *outU and for entry slot + 1 into *outV; 0 for a zero length, a
** tangent along the ray, or a packet without tangents.  Arms nothing.
*/
TALMOR_API void SurfaceSampleTangents(GV *sample, float outAcross[3], float outAlong[3]);
TALMOR_API void SurfaceSampleUVDeltas(GV *sample, int32_t slot, float *outU, float *outV);

/*
** FresnelDielectric: the unpolarised reflectance of a dielectric boundary
** for the cosine to the normal and the relative index; a negative cosine
** (leaving the medium) uses 1 / index; exactly 1 under total internal
** reflection.  SchlickFresnel: (1 - f0)(1 - cosine)^5 + f0.
** ShadeFinalColor: the "shade.output" colour as the sum of the diffuse,
** specular, reflection, transparency, subsurface and luminosity slots of
** "shade.components" (the direct-diffuse slot is not added).  None arms
** anything.
*/
TALMOR_API float FresnelDielectric(float cosine, float index);
TALMOR_API double SchlickFresnel(double cosine, double f0);
TALMOR_API void ShadeFinalColor(GV *sample);

/*
** The default shading model of a sample: DefaultOpacity ("shade.opacity"
** from the material parameters), DefaultShader (the full shading),
** DefaultLumShader, DefaultDifShader, DefaultSssShader, DefaultSpeShader,
** DefaultMirShader and DefaultTrnShader (one component each), and
** ShaderUpdateNormal (the shading normal from bump and material
** parameters).  Not yet complete: each only records its call and writes
** nothing (the shading kernels and the default shading model complete
** them).
** ShdrStandInCalls: how often the stand-in of that name ran (0 for another
** name); ShdrStandInTrace: the name of the call back calls ago (1 the last,
** up to 16), null past what was recorded.  Both go when the last stand-in
** is completed.
*/
TALMOR_API void DefaultOpacity(GV *vector);
TALMOR_API void DefaultShader(GV *vector);
TALMOR_API void DefaultLumShader(GV *vector);
TALMOR_API void DefaultDifShader(GV *vector);
TALMOR_API void DefaultSssShader(GV *vector);
TALMOR_API void DefaultSpeShader(GV *vector);
TALMOR_API void DefaultMirShader(GV *vector);
TALMOR_API void DefaultTrnShader(GV *vector);
TALMOR_API void ShaderUpdateNormal(GV *vector);
TALMOR_API int32_t ShdrStandInCalls(const char *name);
TALMOR_API const char *ShdrStandInTrace(int32_t back);

/*
** SpecAmtToRefIndex: the refractive index whose reflectance at normal
** incidence is 0.08 times the specular amount (negative amounts count as
** 0): r = sqrt(0.08 s), the index 2 / (1 - r) - 1.  0 gives 1.
*/
TALMOR_API float SpecAmtToRefIndex(float amount);

/*
** ShaderStartup: counted start of the shading unit; 1.  ShaderShutdown:
** the matching stop.  Not yet complete: the shading kernels register
** nothing yet, so both only count.
*/
TALMOR_API int32_t ShaderStartup(void);
TALMOR_API void ShaderShutdown(void);

/*
** RenderOutputEvalChannels (output, walk, item): fills the output record
** from the render output item: the item, its type and components from the
** layer's effect (RenderEffectToType, setting the type's flag bits in
** walk->settings when there is one; no effect counts as "shade.color"),
** its unique name and its display name; with walk->eval, its denoiser
** selection ("denoise").  An output of type 34, 16, 11 or 20 marks the
** walk's albedo, normal, depth or surface guide as present; any other
** type except 12, 14 and 44 adds a non-zero selection to walk->denoisers
** once.  A null walk: only the item, type and names.  Raises 0x80000002
** when the set cannot grow.
** Not yet complete: the post-processing, exposure, file and colour-space
** fields are not read yet.
*/
TALMOR_API void RenderOutputEvalChannels(RenderOutput *output, RenderOutputWalk *walk,
                                         CineItem *item);

/*
** TestLightLink (surface, light): 1 when the light's link group lets the
** light reach the surface.  TestSrfLink (surface, light): 1 when the
** surface's own link group lets the light reach it.  Not yet complete: no
** light has a link group yet, so both answer 1 (no group, exclude mode).
*/
TALMOR_API int32_t TestLightLink(const struct GeoSurface *surface, const void *light);
TALMOR_API int32_t TestSrfLink(const struct GeoSurface *surface, const void *light);

/*
** The shading entry points of ray evaluation.  SurfaceSampleShade
** (surface, bucket, vector): shades the hit of the vector into its ray's
** color, its direction set to the unit vector from origin to the hit's
** worldPosition and its distance to theirs, the shading normal set.
** SurfaceSampleOpacity: the hit's opacity into "shade.opacity".
** EnvironmentShade (bucket, vector): the environment seen along the ray
** into its color.  FogEvaluate (bucket, ray, fog vectors): the fog along
** the ray up to its distance.
** Not yet complete: no shading model runs yet.  The colour comes from the
** test hooks (white without one), the opacity from its hook ((1, 1, 1)
** without one), the environment from its hook (black without one); fog
** changes nothing.  ShadeSetTestHooks installs the hooks (null: none).
*/
typedef struct ShadeTestHooks {
  void (*shade)(const struct GeoSurface *surface, GV *vector, float color[3]);
  void (*opacity)(const struct GeoSurface *surface, GV *vector, float opacity[3]);
  void (*environment)(GV *vector, float color[3]);
} ShadeTestHooks;
TALMOR_API void SurfaceSampleShade(struct GeoSurface *surface, Bucket *bucket, GV *vector);
TALMOR_API void SurfaceSampleOpacity(struct GeoSurface *surface, Bucket *bucket, GV *vector);
TALMOR_API void EnvironmentShade(Bucket *bucket, GV *vector);
TALMOR_API void FogEvaluate(Bucket *bucket, SVPktRay *ray, GV **fogVectors);
TALMOR_API void ShadeSetTestHooks(const ShadeTestHooks *hooks);

TALMOR_END_DECLS

#endif
