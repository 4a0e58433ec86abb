// Shader-driven texture processing: a 2D texture drawn through a fragment
// shader, as a full-screen quad, into a new texture of the same shape.
//
// A texture shader's fragment stage reads "vo_TexCoord" (from the built-in
// "passthroughVS.glslc", fed by the device context's full-screen quad),
// samples the source through the sampler2D "u_Src" and writes
// "out_FragColor" (colour number 0).  The texture readers use the two
// ready-made transforms: FlipY turns an image upside down and
// RemapColorRange maps its colours into a range.
//
// Each call makes and drops its framebuffer, quad and (for the transforms)
// program.  Afterwards blending is off, depth testing on with depth writes,
// the clear colour (0, 0, 0, 1), the viewport the source's size and
// framebuffer 0 bound: the caller restores what it needs.  Failures are
// results and warnings; nothing throws.  GL thread only.
#ifndef PYX_GL_TEXTUREPROCESSING_H
#define PYX_GL_TEXTUREPROCESSING_H

#include <QHash>
#include <QString>
#include <QVariant>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class ShaderProgram;
class Texture;

// A linked texture shader from fragment source text, or null (warned with
// the log).  The caller owns it.
PYXGL_EXPORT ShaderProgram *MakeTextureShaderFromString(const QString &fragmentSource);
// The same with the fragment stage read from a file (the program's search
// folders).
PYXGL_EXPORT ShaderProgram *MakeTextureShaderFromFile(const QString &fragmentPath);

// Draws program over level 0 of destination, which must have the source's
// size, with source bound as "u_Src" (that uniform wins over a parameter of
// the name); the parameters are set as uniforms first.  Then regenerates
// the destination's mipmaps.  Nothing is drawn (a warning) when the
// destination cannot be rendered into.
PYXGL_EXPORT void ProcessTexture(ShaderProgram *program, const QHash<QString, QVariant> &parameters,
                                 Texture *source, Texture *destination);

// A new texture with the target, size (of level), filters, wrap modes and
// level range of source and no texels, allocated at level.  internalFormat
// 0 takes the source's, or GL_RGBA for a compressed source.  The caller
// owns it.
PYXGL_EXPORT Texture *WritableCopyOfTexture(Texture *source, unsigned int internalFormat,
                                            int level);

// Replace texture by its transformed copy (the old object is deleted) and
// answer true.  They act on GL_TEXTURE_2D textures only: any other target,
// a null texture, a shader that does not build or a copy that cannot be
// drawn leaves the texture as it is and answers false.  RemapColorRange
// writes rgb * (high - low) + low, clamped below at 0, keeping alpha; the
// range (0, 1) changes nothing and answers false.
PYXGL_EXPORT bool FlipY(Texture *&texture);
PYXGL_EXPORT bool RemapColorRange(Texture *&texture, float low, float high);

}  // namespace Velmont::Pyx

#endif
