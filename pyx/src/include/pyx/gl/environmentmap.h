// Image-based lighting tables, rendered on the GPU with importance sampling
// over a Hammersley sequence: a prefiltered latitude-longitude environment
// map, whose mipmap levels hold the environment convolved with the shading
// model's lobe at increasing roughness, and the pre-integrated BRDF table
// of the split-sum terms over (N.V, roughness).
//
// Both run the library's GLSL programs ("prefilteredEnvMap*.glslc",
// "preintegratedBRDFTable*.glslc" with "noise2D.glslc" and
// "ImportanceSample.glslc"), the model handed to them as the define
// "PYX_BRDF".  They need a current GL context and return new textures owned
// by the caller, or null (a warning) when the program fails to compile or
// link; GL errors while rendering are not checked.  Afterwards blending is
// off, depth testing and depth writes on, the scissor test off, the
// viewport as it was and framebuffer 0 bound.
#ifndef PYX_GL_ENVIRONMENTMAP_H
#define PYX_GL_ENVIRONMENTMAP_H

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class Texture;

// The shading models of the shaders' PYX_BRDF, under the shaders' names.
// Values from SHADING_DIFFUSE_START_INDEX on are diffuse; values above 4
// compile as Blinn-Phong, while CreatePrefilteredLatLongEnvMap treats every
// value above 2 as diffuse.
enum ShadingModel {
  SHADING_TRADITIONAL = 0,         // Blinn-Phong
  SHADING_ENERY_CONSERVING = 1,    // Ashikhmin-Shirley, isotropic
  SHADING_PHYSICALLY_BASED = 2,    // GGX, Smith visibility, Schlick Fresnel
  SHADING_LAMBERTIAN_DIFFUSE = 3,  // Lambert
  SHADING_OREN_NAYAR_DIFFUSE = 4,  // Oren-Nayar
  SHADING_DIFFUSE_START_INDEX = 3
};

// The number of levels of a prefiltered map: 1, plus 1 for each halving of
// both sizes while both are above 1 (256 x 128 gives 8, 1 x 512 gives 1).
PYXGL_EXPORT int MaxLODLevel(int width, int height);

// A GL_TEXTURE_2D of GL_RGBA16F, width x height, with MaxLODLevel levels in
// latitude-longitude layout (u to the longitude (u - 0.5) 2 pi, v to the
// latitude (v - 0.5) pi, direction (cos phi cos theta, sin theta, sin phi
// cos theta)); level k holds roughness k / (levels - 1), a map of one level
// roughness 0.  A specular model's level 0 is the source's level 0 blitted
// (nearest at equal sizes, else linear); a diffuse model renders every
// level.  numSamples samples per texel, drawn in tiles of at most 1024 x
// 1024.  The result samples trilinearly, wraps in u, clamps in v, keeps to
// its levels and is read-only.  Null when the program fails.
PYXGL_EXPORT Texture *CreatePrefilteredLatLongEnvMap(Texture *source, int width, int height,
                                                     unsigned int numSamples, ShadingModel model);

// A GL_TEXTURE_2D of GL_RGB16F, width x height, one level, linear and
// clamped, read-only: u is N.V, v the roughness; red and green the scale
// and bias terms of the model averaged over 1024 samples (whatever the
// caller wants), blue max(0, numLODLevels x roughness).  Null when the
// program fails.
PYXGL_EXPORT Texture *CreatePreintegratedBRDFTable(int width, int height, unsigned int numLODLevels,
                                                   ShadingModel model);

}  // namespace Velmont::Pyx

#endif
