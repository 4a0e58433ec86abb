// Cube maps built on the GPU: from a 2D image laid out as a cross, a
// latitude-longitude panorama or a sphere image, and from another cube map
// by blurring or by cosine-power (N.L) convolution.
//
// Every conversion renders the six faces of a new cube map (or of each cube
// of a cube-map array) with a full-screen quad whose fragment shader gets,
// as it_normal, the direction through its texel of the face being drawn:
// face f of GL's order +X, -X, +Y, -Y, +Z, -Z at viewport position (x, y)
// sees (1, -y, -x), (-1, -y, x), (x, 1, y), (x, -1, -y), (x, -y, 1) and
// (-x, -y, -1), the direction a GL cube-map lookup takes to that texel.
// Before a face is drawn it is cleared to its marker colour (+X red, -X
// green, +Y blue, -Y yellow, +Z cyan, -Z magenta), which a face whose draw
// did not happen keeps.
//
// A render class is made on the stack of one creation call; its six
// virtual operations are the destructor, createShader, setFaceUniforms,
// finishFace, beforeCreateShader and afterCreateShader, and rendercubemap
// drives them.  Messages go to the debug log.  GL context thread only; each
// face ends with glFinish, so a call returns with the GPU work done.  A
// created texture belongs to the caller; a failed creation returns null and
// leaves no texture behind.
#ifndef PYX_GL_ZELIMAGECUBEMAPUTILS_H
#define PYX_GL_ZELIMAGECUBEMAPUTILS_H

#include <QList>
#include <QString>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class DrawBuffers;
class ShaderProgram;
class Texture;

namespace ZelImageCubemapUtils {

// The kinds of cube-map sources, with their texts ("None", "Cubemap",
// "Sphere", "LatLong", "Linear", "Cross").
enum ZelImageCubemapSourceType {
  SourceNone = 0,
  SourceCubemap = 1,
  SourceSphere = 2,
  SourceLatLong = 3,
  SourceLinear = 4,
  SourceCross = 5
};

// The colour space of a 2D source.  The renderers keep it; no conversion is
// applied yet (the shaders' ZEL_CUBERENDER_CONVERT_COLORSPACE hook is left
// undefined), so every value renders the source's values as they are.
enum ZelImageCubemapColorSpace { ColorSpaceLinear = 0, ColorSpaceGamma22 = 1, ColorSpaceSRGB = 2 };

// The type's text through QObject::tr; "Unknown" for a value not listed.
PYXGL_EXPORT QString typeAsString(ZelImageCubemapSourceType type);
// The first type whose text equals text; SourceNone when none does.
PYXGL_EXPORT ZelImageCubemapSourceType typeFromString(const QString &text);
// The types offered to users: None, LatLong and Cross, in that order.
PYXGL_EXPORT QList<ZelImageCubemapSourceType> supportedTypes();
// True when the lower-cased suffix of path is "dds".
PYXGL_EXPORT bool canFileSupport3DCubemap(const QString &path);

// The common state of the renderers and the face orientation.
class PYXGL_EXPORT ZelRenderCubemapBase {
 public:
  // Makes the quad on the current device context.
  ZelRenderCubemapBase();
  // Deletes the quad and the program, then glFlush.
  virtual ~ZelRenderCubemapBase();
  ZelRenderCubemapBase(const ZelRenderCubemapBase &) = delete;
  ZelRenderCubemapBase &operator=(const ZelRenderCubemapBase &) = delete;

  // Makes _program; true when it exists.
  virtual bool createShader();
  // Sets u_ZelNormalMatrix for the face; true when the face is to be drawn.
  virtual bool setFaceUniforms(int face);
  virtual void finishFace() {}
  virtual void beforeCreateShader() {}
  virtual void afterCreateShader() {}

  void setArraySize(int arraySize) { _arraySize = arraySize; }

  int _arraySize = 1;   // cubes to allocate for a cube-map array target
  int _cubeCount = 1;   // cubes being rendered
  int _firstCube = 0;   // first cube of the current batch
  int _face = 0;        // face being rendered, 0 to 5
  int _batchSize = 1;   // cubes rendered per pass
  int _batchCubes = 1;  // cubes in the current pass
  ShaderProgram *_program = nullptr;
  DrawBuffers *_quad = nullptr;
};

// A renderer that samples a source texture.
class PYXGL_EXPORT ZelRenderCubemapBaseTexture : public ZelRenderCubemapBase {
 public:
  // Binds the source, sets its filters to the two fields (the change stays
  // on the source), "s_texture" to its unit, then the base's uniforms.
  bool setFaceUniforms(int face) override;
  // Unbinds the source.
  void finishFace() override;

  void setSourceTexture(Texture *texture) { _sourceTexture = texture; }
  void setColorSpace(ZelImageCubemapColorSpace colorSpace) { _colorSpace = colorSpace; }

  Texture *_sourceTexture = nullptr;
  ZelImageCubemapColorSpace _colorSpace = ColorSpaceLinear;
  unsigned int _sourceMinFilter = 0x2600;  // GL_NEAREST
  unsigned int _sourceMagFilter = 0x2600;  // GL_NEAREST
};

// A horizontal (4 x 3 cells, layout 0) or vertical (3 x 4, layout 1) cross.
class PYXGL_EXPORT ZelRenderCubemap_Cross : public ZelRenderCubemapBaseTexture {
 public:
  bool createShader() override;
  // Sets u_ZelNormalToUvMatrix for the face's cell, then the source's
  // uniforms.
  bool setFaceUniforms(int face) override;
  void setLayout(int layout) { _layout = layout; }

  int _layout = 0;
};

// A latitude-longitude panorama: u = theta / 2 pi around +Y from +X
// towards +Z, v = acos(y) / pi.
class PYXGL_EXPORT ZelRenderCubemap_LatLongSphere : public ZelRenderCubemapBaseTexture {
 public:
  bool createShader() override;
};

// A sphere image: (u, v) = 0.5 (n.x, n.y) + 0.5.
class PYXGL_EXPORT ZelRenderCubemap_Sphere : public ZelRenderCubemapBaseTexture {
 public:
  bool createShader() override;
};

// The convolutions of a cube map (linear mipmapped filtering of the source,
// seamless while a face is drawn).  Cube k of the cube count holds strength
// k / (count - 1), 0 for a single cube; batches of 8, 4, 2 or 1 cubes (the
// largest that divides the count) are drawn through one colour attachment
// each.
class PYXGL_EXPORT ZelRenderCubemap_Blur : public ZelRenderCubemapBaseTexture {
 public:
  ZelRenderCubemap_Blur();
  bool createShader() override;
  // Sets "s_blur[j].value" for the batch's cubes and switches seamless
  // filtering on, then the source's uniforms.
  bool setFaceUniforms(int face) override;
  // Switches seamless filtering off and unbinds the source.
  void finishFace() override;
};

// The source weighted by max(0, cos)^p with p = 2^(13 s), s the strength
// raised to 1 / _levelPow.
class PYXGL_EXPORT ZelRenderCubemap_NDotL : public ZelRenderCubemapBaseTexture {
 public:
  ZelRenderCubemap_NDotL();
  bool createShader() override;
  bool setFaceUniforms(int face) override;
  void finishFace() override;
  void setLevelPow(float levelPow) { _levelPow = levelPow; }

  float _levelPow = 1.0f;
};

// Renders every face of level 0 of target (GL_TEXTURE_CUBE_MAP, or
// GL_TEXTURE_CUBE_MAP_ARRAY with cube count its depth / 6) with renderer,
// size x size.  False after "[ !! ] Failed to create Shader" when the
// renderer has no program, or after "[ !! ] Unhandled Texture Type 0x%X"
// for another target.  Leaves blending off and framebuffer 0 bound.
PYXGL_EXPORT bool rendercubemap(ZelRenderCubemapBase *renderer, int size, unsigned int internalFormat,
                                Texture *target);
// A new texture of target (GL_TEXTURE_CUBE_MAP, or GL_TEXTURE_CUBE_MAP_ARRAY
// of the renderer's _arraySize cubes) of internalFormat, size x size,
// rendered and mipmapped (clamped, trilinear); null, the texture deleted,
// when rendercubemap fails.
PYXGL_EXPORT Texture *renderToNewCubemap(ZelRenderCubemapBase *renderer, int size,
                                         unsigned int internalFormat, unsigned int target);

// A new cube map (target GL_TEXTURE_CUBE_MAP or GL_TEXTURE_CUBE_MAP_ARRAY)
// of the 2D source's internal format: a sphere image with faces of 512; a
// panorama with faces of min(width / 4, 512); a cross (vertical when the
// width is the smaller size) with faces of min(larger / 4, 512).  Null for
// the other types (no message), for a square cross ("[ !! ] Texture(%d,%d)
// not a 4:3 or 3:4 image. Cannot load cubemap."), and for a source too
// small to give faces of a texel ("[ !! ] Texture(%d,%d) too small for a
// cubemap.").
PYXGL_EXPORT Texture *createGLCubemapFromTexture(Texture *source, ZelImageCubemapSourceType type,
                                                 unsigned int target, ZelImageCubemapColorSpace colorSpace);

// GL_RGBA32F cube maps (target GL_TEXTURE_CUBE_MAP) or arrays of arraySize
// cubes (GL_TEXTURE_CUBE_MAP_ARRAY), size x size, of the source cube map
// blurred over cones up to 45 degrees, or convolved with cosine powers from
// 1 up to 2^13; cube k holds strength k / (cubes - 1).  Null after "[ !! ]
// Unable to create cubemap blur from cubemap." (or "... NDotL ...").
PYXGL_EXPORT Texture *createGLCubemapBlurFromGLCubemap(Texture *source, unsigned int target, int size,
                                                       int arraySize);
PYXGL_EXPORT Texture *createGLCubemapNDotLFromGLCubemap(Texture *source, unsigned int target, int size,
                                                        int arraySize, float levelPow);

}  // namespace ZelImageCubemapUtils

}  // namespace Velmont::Pyx

#endif
