// Texture: one OpenGL texture name, with its target, storage for the four
// shapes the library uses, and texture units handed out per GL context.
//
// Binding does not use a fixed unit.  Every GL context keeps a table of its
// units (GL_MAX_TEXTURE_IMAGE_UNITS of them): a texture bound for the first
// time in a context takes the highest free unit and keeps it, counting
// nested binds, until as many unbinds have followed; render passes read
// unit() of a bound texture to set sampler uniforms.  A texture must be
// unbound in every context before it is destroyed: the tables are not told,
// so its unit would stay taken.
//
// TextureFormat is the closed list of formats the temporary-texture pool
// lends, with their GL internal format, pixel format and pixel type.
//
// Misuse is reported as a failed check (pyx/report.h) and refused or carried
// on as each operation says; nothing throws.  Every operation calls GL and
// needs a current context with the entry points loaded.
#ifndef PYX_GL_TEXTURE_H
#define PYX_GL_TEXTURE_H

#include <QObject>

#include <pyx/gl/bindable.h>
#include <pyx/gl/export.h>

namespace Velmont::Pyx {

enum class TextureFormat : int {
  R = 0,
  RG,
  RGB,
  RGBA,
  R16F,
  RG16F,
  RGB16F,
  RGBA16F,
  R32F,
  RG32F,
  RGB32F,
  RGBA32F,
  R16I,
  RG16I,
  RGB16I,
  RGBA16I,
  R32I,
  RG32I,
  RGB32I,
  RGBA32I,
  DEPTH32F,
  DEPTH24_STENCIL8,
  DEPTH32F_STENCIL8,
};

// The format's GL internal format, pixel format and pixel type.  The first
// four are the unsized base formats; half floats are uploaded as GL_FLOAT,
// 16-bit integers as GL_SHORT and 32-bit ones as GL_INT.  A value outside
// the list gives GL_RGBA, GL_RGBA and GL_FLOAT.
PYXGL_EXPORT int internalFormat(TextureFormat format);
PYXGL_EXPORT int externalFormat(TextureFormat format);
PYXGL_EXPORT int externalType(TextureFormat format);

class PYXGL_EXPORT Texture : public QObject, public Bindable {
  Q_OBJECT

 public:
  // Generates a GL name at once; the object owns it (managed).
  explicit Texture(QObject *parent = nullptr);
  // Wraps an existing GL name without owning it; a zero name is reported
  // and wrapped all the same.
  explicit Texture(unsigned int textureID, QObject *parent = nullptr);
  // Deletes a managed name (a wrapped one is left alone).
  ~Texture() override;
  Texture(const Texture &) = delete;
  Texture &operator=(const Texture &) = delete;

  // Stores the target (reported, and stored, on a read-only texture).
  void setTarget(unsigned int target);
  unsigned int target() const { return _target; }
  unsigned int textureID() const { return _textureID; }
  bool isManaged() const { return _managed; }
  bool isReadOnly() const { return _readonly; }
  // One way: a read-only texture stays so.
  void setReadOnly() { _readonly = true; }

  // Allocate level 0 without data and set the target.  internalFormat is a
  // GL internal format.  create2D takes GL_TEXTURE_2D, create3D
  // GL_TEXTURE_2D_ARRAY or GL_TEXTURE_3D, the multisample forms
  // GL_TEXTURE_2D_MULTISAMPLE and GL_TEXTURE_2D_MULTISAMPLE_ARRAY (fixed
  // sample locations); another target is reported and used all the same.
  // The plain shapes get GL_NEAREST filters.
  Texture &create2D(unsigned int target, unsigned int internalFormat, int width, int height);
  Texture &create3D(unsigned int target, unsigned int internalFormat, int width, int height,
                    int depth);
  Texture &create2DMultisample(unsigned int target, unsigned int internalFormat, int width,
                               int height, int samples);
  Texture &create3DMultisample(unsigned int target, unsigned int internalFormat, int width,
                               int height, int depth, int samples);

  // The first bind in a context takes the highest free unit, makes it
  // active and binds the texture there; a further bind makes that unit
  // active and counts.  False without a name or a target, and (a warning,
  // "There is no available texture units") when every unit is held.
  bool bind() override;
  // Makes the texture's unit active and counts down; the last unbind binds
  // 0 on it and frees it.  False (reported) for a texture not bound in the
  // current context.
  bool unbind() override;
  // The unit the texture holds in the current context, or -1.
  int unit() const;

  static int NumAlive();

 private:
  int maxTextureUnits() const;
  bool create();
  bool destroy();

  unsigned int _target = 0;
  unsigned int _textureID = 0;
  bool _managed = true;
  bool _readonly = false;
};

// A new managed 1x1 GL_TEXTURE_2D of the colour, each channel taken as the
// channel times 255 truncated toward zero, low 8 bits kept.  The caller
// owns it.
PYXGL_EXPORT Texture *SolidColorTexture(float red, float green, float blue, float alpha);

}  // namespace Velmont::Pyx

#endif
