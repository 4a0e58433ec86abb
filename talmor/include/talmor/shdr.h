/*
** Surface shading (unit shdr).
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
** The default shading model's per-sample lobes, on "sample.parms" and the
** material model's own packets ("sample.parmsUE", "sample.parmsUT",
** "sample.parmsGLTF"):
** ShadeLuminous: sets the luminosity slot of "shade.components" to the
** material's emission (each channel at least 0).
** ShadeDiffuse: adds the light sample of "light.source" and "light.color"
** to the direct-diffuse slot: colour x cosine / pi (Oren-Nayar with a
** diffuse roughness, except for the principled BRDF; fibre lighting by
** "surface.normal" strandTangent when the parms ask for it).  Nothing for
** a black colour or a light at or behind the horizon.
** ShadeSpecular: adds the light sample to the specular slot: the power
** lobe cosH^e (anisotropic with the material's tangent pair) times the
** Fresnel colour and the light's specular factor, not normalised and not
** times the light cosine.  With the parms' "index from specular" flag it
** first stores the index derived from the specular amount and clears the
** flag; with "specular from index" it stores the amount derived from the
** index.
** DiffuseEnergyConservation: the diffuse scale left by transparency and,
** with the energy-conservation flag, by the specular and reflection
** colours and (unless ignoreFresnel) the Fresnel weight; in [0, 1].
** None arms anything.
*/
TALMOR_API void ShadeLuminous(GV *sample);
TALMOR_API void ShadeDiffuse(GV *sample);
TALMOR_API void ShadeSpecular(GV *sample);
TALMOR_API double DiffuseEnergyConservation(GV *sample, int32_t ignoreFresnel);

/*
** SurfaceSampleBump (surface, bucket, sample, mode): the bumped shading
** normal of a ray hit.  Rounded edges first (GeoSurfaceRounding): the
** bump slice is asked for the edge radius, and up to eight probe rays one
** level up blend the normals of faces within it into wNorm0 and wNorm
** (none for indirect rays, importance <= 0.0009 or a radius at most half
** the footprint).  With the settings' bumpOn: the sample facet once
** ("sample.facet" flag 4); then mode 0, or a surface needing no facet,
** copies "sample.bump" with height 0 into every bump record of the depth;
** otherwise displacement as bump (dispBump, depth <= 1) and each texture
** bump layer are evaluated on the facet, one record a layer, wNorm taking
** the bumped normal.  Records are written only below the bucket's
** bumpRecordCount.  Every ray level pushed is popped.  Arms nothing.
*/
TALMOR_API void SurfaceSampleBump(struct GeoSurface *surface, Bucket *bucket, GV *sample, int32_t mode);

/*
** EnvironmentShade (bucket, sample): the "sample.ray" colour of a ray that
** left the scene.  Clears the geometry packet's surface and segment.  A
** camera ray (flag 0x10000) sees the backdrop (settings mipMaps[1], at the
** pixel by backdropScale about the zoom), and only it when opaque.  The
** lookup direction is the pixel's for a perspective camera ray of a path
** without bounces or indirect depth while no light ray of the sample is
** being shaded (shadeNesting 0), else the ray's; rays of the camera
** kind (no kind bit counts as one) are projected on the camera
** environment's sphere or ground plane (a miss, or a sphere behind the
** ray, is black, the environment result too).  Camera (or no kind),
** reflection and refraction rays see the disc of every directional light
** of the bucket's light cache whose geometry is visible to their kind,
** that both link tests let reach the surface that shot the ray (the
** geometry of the level below; none at depth 0), and whose direction lies
** within its angular radius (cosine above coneCos): the light's colour
** slice runs on the current level's vector and its colour times its
** geometry's lightScale is added (times its specular factor for
** reflection rays with RENDER_LGEO_KEEP_SPECULAR); the geometry packet's
** surface becomes that geometry.  With flag 0x4 the environment slice of
** the ray kind evaluates the bucket's environment sample at the direction,
** and the colour is (lights + its RGB) times its multiplier; flag 0x2
** clears the volumetric slots and lays the volumes along the ray over the
** colour (VolumetricsEvaluate mode 3), the output's volume depth its
** answer; a partly transparent backdrop is blended over the result.
** Raises what the backdrop map's sampling and the volumes raise.
** FogEvaluate (bucket, ray, fog, colour): blends colour toward the fog
** colour by the distance past the fog's start: model 2 exponential, 3 per
** wavelength (445, 540, 620 nm), 4 height fog (base height and falloff in
** fogWordA and fogWordB as floats), else linear between start and end.
** With fogEnvironment, a bucket and a free ray level, the fog colour is
** the environment's along the ray (one level pushed and popped, the
** indirect depth raised meanwhile).  Arms nothing.
*/
TALMOR_API void EnvironmentShade(Bucket *bucket, GV *sample);
TALMOR_API void FogEvaluate(Bucket *bucket, const SVPktRay *ray, const SVPktShadeFog *fog, float colour[3]);

/*
** The default shading model of a sample (the render sample vector type's
** packets and its "renderBucket").  DefaultOpacity: "shade.opacity", 1
** minus the light the material lets through (transparency, dissolve,
** Fresnel loss, refraction roughness); needs no bucket, traces nothing.
** DefaultShader: the full shade: the material resolved (indices, outer
** medium, reflection from specular, roughness; these changes stay in
** "sample.parms"), the lobes balanced and run (diffuse and subsurface,
** direct light, transmission, mirror, principled sheen, clear coat,
** dissolve continuation) into "shade.components", the colour, alpha,
** opacity and irradiance-cache value into "shade.output"; nothing without
** a bucket, only the material with the bucket's shading switched off or in
** shading mode 3.  A photon ray (kind 0x200000) is not shaded: after the
** material is resolved it is reflected, transmitted or stopped by one
** draw hashed from the photon's index (the bucket's sample counter) and
** ray depth (reflAmount, tranAmount), a continued
** photon traced on a new ray level, and the arriving photon stored in the
** bucket's photon map when its ray depth is above 0 and the surface is
** diffuse.
** DefaultLumShader, DefaultDifShader, DefaultSssShader, DefaultSpeShader,
** DefaultMirShader and DefaultTrnShader: one lobe each into its own
** "shade.*" packet and the output colour, alpha 1; all but the luminosity
** need a bucket.  Every ray level pushed is popped; none locks or
** allocates.
** ShaderUpdateNormal: installs the next material layer's shading normal:
** the bucket's bump record at the "sample.bump" counter (bumpLayer, which
** advances) of the current depth gives the amplitude and the bumped normal
** (wNorm0 for amplitude 0 or a zero normal; coatNorm = wNorm0); a normal-map
** offset is added (Unity and glTF from their tangent-space map value and
** frame) and the sum normalised, likewise coatOffset to coatNorm; a
** non-zero oNorm overrides wNorm.  Nothing without a bucket or once the
** counter reaches the bucket's bumpRecordCount.
** ShdrStandInCalls: how often the entry of that name ran since the first
** call of ShdrStandInCalls, which starts the counting (0 for another
** name); ShdrStandInTrace: the name of the call back calls ago (1 the last,
** up to 16), null past what was recorded.  The evaluators' tests read them.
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
** ShaderStartup: counted start of the shading unit.  The first start
** starts the scene core, registers (once per process) the alias "shader",
** the object types "acc.shader" and "sample.cloud" with their interfaces
** and the shader service on "global", and creates the unit lock; 1, every
** later call only counts.  A failure of the first start (0x80000002 out of
** memory) is passed to the caller's frame with the lock and the scene core
** taken back and the count at 0; 0 when no frame takes it.
** ShaderShutdown: the matching stop; the last destroys the lock and stops
** the scene core; a stop without a start does nothing.
*/
TALMOR_API int32_t ShaderStartup(void);
TALMOR_API void ShaderShutdown(void);

/*
** SampleCloudAllocate (client): a new "sample.cloud" object (interface
** "samplecloud", one reference) over an empty cloud whose elements the
** client object (interface "cloudelement": weight, create, free, evaluate,
** visit and interpolate an element) makes; one reference to client is held
** until the cloud goes.  Its methods after the system's three: 1 build
** (sample, data, d, c, seed): the first call scatters elements over the
** sample's hit surface, later ones do nothing; 2 answers 0x80000001; 3 add
** (sample, data): an element at the sample; 4 lookup (sample, data,
** distributor path, fill surface, out): the elements at the hit triangle's
** vertices (made when missing; with fill, every vertex of the surface
** first) interpolated by the client into out, 0x80000003 without a hit
** triangle; 5 visit all (data); 6 visit box (box, data).  Samples are
** exported sample objects.  Lookups and box visits may run on several
** threads: the elements at vertices are kept under the unit lock.  A
** failure is passed to the caller's frame (what was made freed).
*/
TALMOR_API XObject SampleCloudAllocate(XObject client);

/*
** RenderOutputEvalChannels (output, walk, item): fills the output record
** from the render output item: the item, its type and components from the
** layer's effect (RenderEffectToType, setting the type's flag bits in
** walk->settings when there is one; no effect counts as "shade.color"),
** its names, identity, linked light and scope, the saver format of the edit
** action, and with watermarking on and a "wmFilename" the watermark image
** (one reference the record owns; null when the file does not load).  With
** walk->eval also the file name, the finishing settings (gamma and grey
** levels at least 0.0001 with their reciprocals, tone amount in [0, 1],
** contour width in [0, 6], parity in [-1, 1], the clamp value "clampThr"
** over the exposure when "clamp" is on and the exposure is positive and
** finite, else 0), the depth, motion and occlusion settings of those
** types, the denoiser settings and the bounce; a geo.uv output appends its
** texture locator to walk->settings' uvLocators (index 0 once 256 are
** held).  An output of type 34, 16, 11 or 20 marks the walk's albedo,
** normal, depth or surface guide as present; any other type except 12, 14
** and 44 adds a non-zero "denoise" selection to walk->denoisers once.  A
** null walk: only the fields without the evaluation.  Raises 0x80000002
** when the set cannot grow; failures of the layer's interface go to the
** caller's frame after it is released.
*/
TALMOR_API void RenderOutputEvalChannels(RenderOutput *output, RenderOutputWalk *walk,
                                         CineItem *item);

/*
** TestLightLink (surface, light): the surface's side of light linking:
** non-zero when the surface's light-link group (sfPair) and mode (the
** option bit: exclude) let the light record's item reach it: no surface
** is linked; with a group, exclude mode admits a light without an item or
** not in the group, include mode only a light whose item is in it; without
** a group, exclude mode admits every light and include mode none.
** TestSrfLink (surface, light): the light's side: a surface without an
** element, or whose item (its instance's for an instance copy) is null, is
** linked; with the light's surface group, mode 1 admits the surfaces not
** in it and any other mode only those in it; without a group, every mode
** but 0 admits.  The light's item, group and mode come from
** LgtSourceLinks.  Neither arms anything.
*/
TALMOR_API int32_t TestLightLink(const struct GeoSurface *surface, const void *light);
TALMOR_API int32_t TestSrfLink(const struct GeoSurface *surface, const void *light);

/*
** GetLightSourceByIndex (first, surface, index): the index-th light (from
** 0) of the light cache's list from first that both link tests let reach
** the surface; the list's last light, untested, when the index is at or
** beyond their number (and for a list of one).  Null for a null first.
** LightSourceEvaluate (light, sampleIndex, vector, point, normal, out):
** places the light's sample and fills the "light.source" record out.  A
** light without area samples sits at its position plus its motion times
** the bucket's sample time (light-local coordinates 0); otherwise the
** light's own sample operation places the Poisson-disk point sampleIndex,
** offset by the pixel's sampling seeds.  The direction runs from the
** sample to point (double precision, normalised, its length the distance);
** a directional light's is the negated position, at distance 1e16.  The
** cosine is -(normal . direction), 1 for a zero normal; not clamped.  The
** vector's bucket gives the time and seeds (0 without one).  Neither arms
** anything.
*/
struct LgtSource;
struct LightSourcePacket;
TALMOR_API struct LgtSource *GetLightSourceByIndex(struct LgtSource *first, const struct GeoSurface *surface,
                                                   int32_t index);
TALMOR_API void LightSourceEvaluate(struct LgtSource *light, int32_t sampleIndex, GV *vector,
                                    const double point[3], const float normal[3],
                                    struct LightSourcePacket *out);

/*
** The shading entry points of ray evaluation (surface, bucket, sample): the
** sample is the bucket's vector of its current ray depth with the hit's
** position, normals, texture coordinates and tangents written.
** SurfaceSampleShade: shades the hit end to end.  Unless the render is
** aborted it counts the shading in the bucket's numShaderEvals, then sets
** the pixel's sampling seeds (and at depth 0 the random state and draw
** counter), the ray direction and distance, footprint, filter widths, bias
** and transform; caps clipped solids; traces the bake ray of a bake render
** (a miss leaves colour and alpha 0 and writes no output); then by the
** settings' need flags runs the shading slice (bump first), the shading of
** light geometry or pass-through surfaces, the opacity slice alone, or
** nothing; applies fog, volumes and the brightness clamp (rayClamp) and
** fills the "shade.output" outputs the settings ask for at this depth
** (every depth only in render mode 3).  Every level pushed is popped.
** SurfaceSampleOpacity: the hit's opacity into "shade.opacity" through the
** opacity slice with bump applied ((1, 1, 1) when neither colour nor alpha
** is needed; left as the caller put it without a slice).
** SurfaceSampleIrradiance: the diffuse light at the hit (direct light and
** indirect or ambient light) into the diffuse slot of "shade.components"
** and the ray colour.
** No allocation; none arms anything; failures of the slices and of ray
** evaluation go to the caller's frame.
*/
TALMOR_API void SurfaceSampleShade(struct GeoSurface *surface, Bucket *bucket, GV *vector);
TALMOR_API void SurfaceSampleOpacity(struct GeoSurface *surface, Bucket *bucket, GV *vector);
TALMOR_API void SurfaceSampleIrradiance(struct GeoSurface *surface, Bucket *bucket, GV *vector);

/*
** ShadeSetTestHooks: a test seam kept for the tests that still shade
** through it (null removes the hooks).  With a shade hook, every hit takes
** the full shading path and the hook's colour (white unless it writes one)
** in place of the shading slice's; with an opacity hook, SurfaceSampleOpacity
** answers the hook's opacity ((1, 1, 1) unless it writes one) at once.  It
** goes when those tests shade through fixture slices.
*/
typedef struct ShadeTestHooks {
  void (*shade)(const struct GeoSurface *surface, GV *vector, float color[3]);
  void (*opacity)(const struct GeoSurface *surface, GV *vector, float opacity[3]);
} ShadeTestHooks;
TALMOR_API void ShadeSetTestHooks(const ShadeTestHooks *hooks);

/*
** Light evaluation of a shaded sample.  light is a light record of the
** bucket's light cache (an LgtSource).
** LightEvaluate (light, sampleIndex, sample, point, normal, cosineOut):
** places the light's sampleIndex-th sample for the point (the pixel's
** Poisson-disk offset for an area light), fills the sample's "light.source"
** packet, writes the incidence cosine -(normal . direction) (1 for a zero
** normal) to *cosineOut, and for a cosine above 0 runs the light's shader
** into "light.color", scales colour and shadow colour by its intensity and,
** when the light, the surface and the settings ask for shadows, traces one
** shadow ray (one level pushed and popped) that blends the colour toward
** the shadow colour by the occluder's opacity.  1 when light reaches the
** point (possibly partly shadowed), 0 when it does not (no bucket, the
** surface faces away, intensity 0, a refused shadow level, or a fully
** opaque occluder with a black shadow colour).
** ShadeIlluminate (sample, callback, data): every light of the bucket's
** light cache that the surface's link settings admit, each of its samples
** (sample 0 only for a count up to 1), evaluated by LightEvaluate at the
** shading position moved back by the surface bias along the ray; each lit
** sample with an intensity above 0 calls callback (data, the "light.color"
** packet, the cosine, the light direction).  Nothing without a bucket.
** DiffuseIllumination (sample, rgb): adds to rgb a Monte-Carlo estimate
** of the direct diffuse light at the sample: lights chosen at random by a
** cumulative table (a light without area samples evaluated at most once,
** weighted by its chance to be drawn in the settings' directSamples
** draws), then every full-sampling ("portal") light sampled in full, each
** as colour x diffuse factor x cosine / pi times the surface's direct
** multiplier.  Nothing for a sample without a surface, a multiplier of 0,
** an empty light cache or a refused shadow level.  Draws from FRandom.
** None arms anything; failures of the lights' shaders and of ray
** evaluation go to the caller's frame.
*/
typedef void (*ShadeIlluminateFunc)(void *data, const void *lightColor, float cosine,
                                     const float direction[3]);
TALMOR_API int32_t LightEvaluate(void *light, int32_t sampleIndex, GV *sample, const float point[3],
                                 const float normal[3], float *cosineOut);
TALMOR_API void ShadeIlluminate(GV *sample, ShadeIlluminateFunc callback, void *data);
TALMOR_API void DiffuseIllumination(GV *sample, float rgb[3]);

/*
** Reflection and refraction of a sample.
** ShadeReflection (sample): fills a lobe record from the sample's
** material (the reflection colour, Fresnel weight, blur and view cosine)
** and adds the traced reflection into "shade.components": the reflected
** light into its reflection slot, light geometry seen in the reflection
** into its specular slot.  For the principled BRDF it first stores the
** model's roughness clamped to [0, 1]; with the principled BRDF or
** "reflection from specular" the reflection takes the specular colour,
** amount and Fresnel weight; an Unreal material traces with half its
** roughness, restored afterwards.  ShadeRefraction (sample): clears the
** transparency slot and lets the refraction tracer add the refraction
** (flags 0x8088F).  Both derive the index from the specular amount when
** the material asks.  Neither does anything for a sample without a bucket.
** AdaptiveSampleCount (count, minimum, maximum): the bounds of an
** adaptive loop over count samples: minimum count, maximum
** trunc((4 t + 1 - t) count) with t = clamp(count / 16, 0, 1); answers
** the maximum (16 -> 64, 8 -> 20, 1 -> 1, 0 -> 0).
*/
TALMOR_API void ShadeReflection(GV *sample);
TALMOR_API void ShadeRefraction(GV *sample);
TALMOR_API int32_t AdaptiveSampleCount(int32_t count, int32_t *minimum, int32_t *maximum);

TALMOR_END_DECLS

#endif
