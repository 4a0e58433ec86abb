// Test support of the render passes: one GL context for the whole test
// program (the process-wide texture manager and its pool keep textures of
// the context they were made in, so every case shares it), textures made
// from and read back into RGBA8 bytes, byte strings as hex for the Python
// oracles, and the counts of the pool.
#ifndef PYXRENDERPASSES_TESTS_PASSTEST_H
#define PYXRENDERPASSES_TESTS_PASSTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QMatrix4x4>
#include <QTemporaryDir>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texture.h>

// A fixture with the program's context current and the entry points
// loaded; skips when no context can be made.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A GL_RGBA8 GL_TEXTURE_2D of the bytes (rows from the bottom), nearest
// filtering.
std::unique_ptr<Velmont::Pyx::Texture> RGBA8Texture(int width, int height,
                                                    const std::vector<uint8_t> &rgba);
// A GL_TEXTURE_2D of the internal format from floats of the pixel format
// (rows from the bottom; none leaves it undefined), nearest filtering and
// the edges clamped.
std::unique_ptr<Velmont::Pyx::Texture> FloatTexture(int width, int height, unsigned internalFormat,
                                                    unsigned format, const std::vector<float> &values);
// Level 0 of a 2D texture as RGBA8 bytes or floats, rows from the bottom.
std::vector<uint8_t> ReadRGBA8(Velmont::Pyx::Texture *texture);
std::vector<float> ReadFloats(Velmont::Pyx::Texture *texture);
// Level-0 size.
int TextureWidth(Velmont::Pyx::Texture *texture);
int TextureHeight(Velmont::Pyx::Texture *texture);

std::string ToHex(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> FromHex(const std::string &hex);

// Lent and free textures of the process-wide pool.
struct PoolCounts {
  int active = -1, free = -1;
  bool operator==(const PoolCounts &o) const { return active == o.active && free == o.free; }
};
PoolCounts CountPool();

// The largest difference of two byte images of one size, leaving out a
// border of the given width (pixels, 4 bytes each).
int MaxByteDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int width,
                      int height, int border);

namespace Velmont::Pyx {
class GPUModel;
class RenderPass;
class ShaderProgram;
}

// A model read from OBJ and MTL texts ("model.obj", "model.mtl"), beside a
// white 1 x 1 "white.png" for the maps; null when the reader refused it.
struct ObjModel {
  QTemporaryDir folder;
  std::unique_ptr<Velmont::Pyx::GPUModel> model;
  ObjModel(const QByteArray &mtlText, const QByteArray &objText);
  ~ObjModel();
};
// Starts the pass and reads its output 0 back as floats (empty when it is
// not a texture), dropping one reference to it.
std::vector<float> StartAndReadFloats(Velmont::Pyx::RenderPass &pass);
// Every stage of the programs, as assembled (defines and includes put in),
// passes glslangValidator; the number of stage files checked.
int ExpectStagesValidate(const std::vector<Velmont::Pyx::ShaderProgram *> &programs);
// The texture an output holds in the QObject-pointer encoding (null for
// any other value); level 0 of a depth texture as floats, rows from the
// bottom.
Velmont::Pyx::Texture *PublishedObject(Velmont::Pyx::RenderPass &pass, int output);
std::vector<float> ReadDepth(Velmont::Pyx::Texture *texture);
// What the renderer does before a frame: every input gets its default.
void ApplyDefaults(Velmont::Pyx::RenderPass &pass);
// The entries of the matrix, row by row, as text for the Python oracles;
// and the numbers of a text, in order.
std::string MatrixText(const QMatrix4x4 &m);
std::vector<double> Numbers(const std::string &text);

#endif
