// Shader-driven texture processing on a real context: random float textures
// flipped and remapped against numpy, 8-bit and sRGB textures, the cases a
// transform must leave alone, the copy of a compressed texture, custom
// texture shaders with parameters, and the GL state a call leaves.
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureprocessing.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Writes two lowercase digits per byte in memory order, high nibble first. On a little-endian
// machine 1.0f (0x3f800000) comes out as 0000803f, which is what the '<f4' dtype in the oracle
// expects.
std::string HexBytes(const void *data, size_t size) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The inverse of HexBytes, eight digits to a float, so 0000803f gives 1.0f again. The division
// drops an incomplete last group, so a trailing newline does no harm, and an empty string gives an
// empty vector. std::stoul throws on text that does not start with a hex digit.
std::vector<float> FloatsFromHex(const std::string &hex) {
  std::vector<float> v(hex.size() / 8);
  for (size_t i = 0; i < v.size() * 4; i++) {
    const unsigned byte = unsigned(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    reinterpret_cast<unsigned char *>(v.data())[i] = static_cast<unsigned char>(byte);
  }
  return v;
}

// numpy's answer: the input floats (height x width x 4) through one
// operation, "flip" or "remap LOW HIGH".
const char *kOracle = R"(
import sys, numpy as np
op, w, h, data = sys.stdin.read().split('\n')[:4]
a = np.frombuffer(bytes.fromhex(data), dtype='<f4').reshape(int(h), int(w), 4)
if op == 'flip':
    out = np.flipud(a)
else:
    lo, hi = (np.float32(x) for x in op.split()[1:])
    out = a.copy()
    out[..., :3] = np.maximum(a[..., :3] * (hi - lo) + lo, np.float32(0))
sys.stdout.write(np.ascontiguousarray(out, dtype='<f4').tobytes().hex())
)";

// The caller owns the texture. texels must hold w * h * 4 floats, because glTexImage2D reads that
// many without knowing the vector's size.
Texture *FloatTexture(int w, int h, const std::vector<float> &texels) {
  auto *t = new Texture();
  t->setTarget(GL_TEXTURE_2D);
  AutoBinder bound(t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Mirrored repeat and a maximum level of 0 both differ from GL's defaults (repeat and 1000), so
  // a test can tell sampling state that was carried over from state that was merely left at its
  // default.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, texels.data());
  return t;
}

// count is in elements of T and must cover the whole level, since GL writes into the vector
// unchecked. A cube map needs face: the object is bound under the cube target, but glGetTexImage
// accepts only one of its six face targets. With the texel sizes used here, rows get no padding at
// the default pack alignment of 4.
template <typename T>
std::vector<T> Level0(Texture *t, size_t count, GLenum format, GLenum type, GLenum face = 0) {
  std::vector<T> v(count);
  AutoBinder bound(t);
  glGetTexImage(face ? face : t->target(), 0, format, type, v.data());
  return v;
}

// GL leaves v untouched when a query fails, so a wrong name comes back as -1 instead of as a
// plausible value.
GLint Parameter(Texture *t, GLenum name) {
  GLint v = -1;
  AutoBinder bound(t);
  glGetTexParameteriv(t->target(), name, &v);
  return v;
}

// Asks about level 0 through the texture's own target, which GL accepts for a 2D texture but not
// for a cube map, where a face would have to be named.
GLint LevelParameter(Texture *t, GLenum name) {
  GLint v = -1;
  AutoBinder bound(t);
  glGetTexLevelParameteriv(t->target(), 0, name, &v);
  return v;
}

// The seed fixes the sequence, so a failing case fails again with the same texels. Values lie in
// [low, high), and w is widened before the multiplication so that the count is computed in size_t.
std::vector<float> RandomTexels(int w, int h, float low, float high, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(low, high);
  std::vector<float> v(size_t(w) * h * 4);
  for (float &f : v) f = u(rng);
  return v;
}

}  // namespace

class TextureProcessing : public GLTest {};

TEST_F(TextureProcessing, FlipYAndRemapOfRandomFloatTexturesMatchNumpy) {
  // The odd size 17 x 9 keeps a middle row in place and shows up any mix-up of width and height; 1
  // x 2 is the smallest flip that moves something. Two remaps reach below zero: with -0.5 to 2 a
  // value x becomes 2.5x - 0.5 and is clamped to 0 below x = 0.2, and with 0.25 to -0.75 it
  // becomes 0.25 - x.
  struct Case {
    int w, h;
    // The text goes to Python as it is while the shader gets low and high, so the numbers in both
    // places must agree.
    const char *op;  // the oracle's operation
    float low, high;
  } cases[] = {
      {17, 9, "flip", 0, 0},         {1, 2, "flip", 0, 0},
      {17, 9, "remap 0.5 1", 0.5f, 1.0f}, {17, 9, "remap -0.5 2", -0.5f, 2.0f},
      {17, 9, "remap 0.25 -0.75", 0.25f, -0.75f},
  };
  unsigned seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " on " << c.w << " x " << c.h);
    const std::vector<float> texels = RandomTexels(c.w, c.h, 0.0f, 1.0f, seed++);
    Texture *t = FloatTexture(c.w, c.h, texels);
    // A QPointer becomes null when its object is destroyed, so the deletion can be checked without
    // touching freed memory. The transform takes t by reference and puts the replacement there.
    QPointer<Texture> original(t);
    const bool flip = std::string(c.op) == "flip";
    ASSERT_TRUE(flip ? FlipY(t) : RemapColorRange(t, c.low, c.high));
    EXPECT_TRUE(original.isNull()) << "the old texture is deleted";
    ASSERT_TRUE(t);
    EXPECT_EQ(t->target(), GLenum(GL_TEXTURE_2D));
    EXPECT_EQ(LevelParameter(t, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F);
    EXPECT_EQ(Parameter(t, GL_TEXTURE_WRAP_S), GL_MIRRORED_REPEAT);
    EXPECT_EQ(Parameter(t, GL_TEXTURE_MAX_LEVEL), 0);
    const std::vector<float> got = Level0<float>(t, texels.size(), GL_RGBA, GL_FLOAT);
    // The four lines are the operation, width, height and the texels as hex, in the order the
    // script unpacks them.
    const std::vector<float> want = FloatsFromHex(RunPython(
        kOracle, std::string(c.op) + "\n" + std::to_string(c.w) + "\n" + std::to_string(c.h) + "\n" +
                     HexBytes(texels.data(), texels.size() * 4) + "\n"));
    ASSERT_EQ(got.size(), want.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // A flip only moves texels, so every bit must match. A remap computes, and the GPU may round a
    // multiply and add differently from numpy, so a difference of up to 1e-6 passes.
    if (flip)
      EXPECT_EQ(got, want);
    else
      EXPECT_LE(worst, 1e-6f);
    delete t;
  }
}

TEST_F(TextureProcessing, EightBitAndSRGBTexturesKeepTheirBytes) {
  // Black goes to mid-grey, white stays, alpha is kept.
  const GLubyte texels[8] = {0, 0, 0, 10, 255, 255, 255, 200};
  // Both formats start from the same eight bytes, a black texel with alpha 10 in the first row and
  // a white one with alpha 200 in the second, so a flip has to swap the two groups of four.
  for (GLenum format : {GLenum(GL_RGBA8), GLenum(GL_SRGB8_ALPHA8)}) {
    SCOPED_TRACE(Hex(format));
    auto *t = new Texture();
    t->setTarget(GL_TEXTURE_2D);
    {
      AutoBinder bound(t);
      // GL's default minifying filter wants mipmaps. Limiting the texture to level 0 makes it
      // complete; otherwise the shader would sample black.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
      glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), 1, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    }
    ASSERT_TRUE(FlipY(t));
    EXPECT_EQ(LevelParameter(t, GL_TEXTURE_INTERNAL_FORMAT), GLint(format));
    std::vector<GLubyte> got = Level0<GLubyte>(t, 8, GL_RGBA, GL_UNSIGNED_BYTE);
    // Every sRGB byte survives the decode of sampling and the encode of
    // writing.
    EXPECT_EQ(got, std::vector<GLubyte>({255, 255, 255, 200, 0, 0, 0, 10}));
    // The remap runs on the flipped texture, so white still comes first. Black becomes 0.5, and
    // 0.5 * 255 = 127.5 is stored as 128. That number holds for a linear format only: linear 0.5
    // written to an sRGB texture is encoded as about 188.
    if (format == GL_RGBA8) {
      ASSERT_TRUE(RemapColorRange(t, 0.5f, 1.0f));
      got = Level0<GLubyte>(t, 8, GL_RGBA, GL_UNSIGNED_BYTE);
      EXPECT_EQ(got, std::vector<GLubyte>({255, 255, 255, 200, 128, 128, 128, 10}));
    }
    delete t;
  }

  // All 256 sRGB values in one row come back unchanged.
  std::vector<GLubyte> ramp(256 * 4);
  // Flipping a single row changes no position, so a difference can only come from the sRGB
  // conversion. Alpha runs through the same values, though it is stored linearly.
  for (int i = 0; i < 256; i++) ramp[i * 4] = ramp[i * 4 + 1] = ramp[i * 4 + 2] = ramp[i * 4 + 3] = GLubyte(i);
  auto *t = new Texture();
  t->setTarget(GL_TEXTURE_2D);
  {
    AutoBinder bound(t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 256, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, ramp.data());
  }
  ASSERT_TRUE(FlipY(t));
  EXPECT_EQ(Level0<GLubyte>(t, ramp.size(), GL_RGBA, GL_UNSIGNED_BYTE), ramp);
  delete t;
}

TEST_F(TextureProcessing, TexturesATransformMustLeaveAlone) {
  // A named variable is needed because the functions take the pointer by reference.
  Texture *none = nullptr;
  EXPECT_FALSE(FlipY(none));
  EXPECT_FALSE(RemapColorRange(none, 0.5f, 1.0f));

  // The identity range keeps the very object.
  const std::vector<float> texels = RandomTexels(3, 2, 0, 1, 9);
  Texture *t = FloatTexture(3, 2, texels);
  // Remembers the address, so that a replacement by an equal copy would be noticed as well.
  Texture *same = t;
  EXPECT_FALSE(RemapColorRange(t, 0.0f, 1.0f));
  EXPECT_EQ(t, same);
  delete t;

  // A cube map (or any target but 2D) is not touched.
  auto *cube = new Texture();
  cube->setTarget(GL_TEXTURE_CUBE_MAP);
  const GLubyte face[4] = {1, 2, 3, 4};
  {
    AutoBinder bound(cube);
    // A cube map is complete only when all six faces have the same size and format. The face
    // targets are consecutive values, so adding i reaches each of them.
    for (int i = 0; i < 6; i++)
      glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + i, 0, GL_RGBA8, 1, 1, 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, face);
  }
  Texture *kept = cube;
  EXPECT_FALSE(FlipY(cube));
  EXPECT_FALSE(RemapColorRange(cube, 0.5f, 1.0f));
  EXPECT_EQ(cube, kept);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(Level0<GLubyte>(cube, 4, GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_CUBE_MAP_POSITIVE_X + i),
              std::vector<GLubyte>(face, face + 4));
  delete cube;

  // A format that cannot be drawn into: its copy has no storage, and the
  // loaded texture stays rather than being replaced by an empty one.
  auto *shared = new Texture();
  // GL can sample GL_RGB9_E5 but does not require it to be renderable, which is why the draw into
  // the copy is refused.
  shared->setTarget(GL_TEXTURE_2D);
  const GLuint packed[2] = {0x12345678u, 0x0badf00du};
  {
    AutoBinder bound(shared);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB9_E5, 2, 1, 0, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, packed);
  }
  Texture *before = shared;
  {
    // The capture takes in the report of the refusal, which is checked by its text; the false
    // result alone would not tell this case from the cube map above.
    MessageCapture capture;
    EXPECT_FALSE(FlipY(shared));
    EXPECT_GE(CountMessages(capture, "Texture processing cannot draw into texture"), 1);
  }
  // Clears an error flag that the refused attempt may have left, so that it is not taken for an
  // error of the calls below.
  glGetError();
  EXPECT_EQ(shared, before);
  // Read back in the packed type it was uploaded in, so whole 32-bit words are compared and no
  // conversion to float comes between.
  EXPECT_EQ(Level0<GLuint>(shared, 2, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV),
            std::vector<GLuint>(packed, packed + 2));
  delete shared;
}

// The format argument decides the storage: 0 leaves the choice to the function, which cannot keep
// a compressed format because GL does not render into one, while any other value is used directly.
// The caller owns the copy.
TEST_F(TextureProcessing, AWritableCopyOfACompressedTextureIsEmptyRGBAWithItsSampling) {
  auto *source = new Texture();
  source->setTarget(GL_TEXTURE_2D);
  // Each 4 x 4 block takes 8 bytes in this format, so the 32 bytes are exactly what 8 x 8 texels
  // need. GL rejects a compressed upload whose size does not fit.
  std::vector<GLubyte> blocks(8 * 4, 0x5A);  // 8 x 8 texels of ETC2, four blocks
  {
    AutoBinder bound(source);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 0, GLsizei(blocks.size()),
                           blocks.data());
    // Apart from the base level, these values all differ from GL's defaults, so a copy that kept
    // its defaults would fail the comparison below.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 3);
  }
  // Stops here if the upload itself failed, so that the checks on the copy are not blamed for it.
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  std::unique_ptr<Texture> copy(WritableCopyOfTexture(source, 0, 0));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->textureID(), source->textureID());
  EXPECT_EQ(copy->target(), GLenum(GL_TEXTURE_2D));
  EXPECT_EQ(LevelParameter(copy.get(), GL_TEXTURE_COMPRESSED), 0);
  EXPECT_EQ(LevelParameter(copy.get(), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA);
  EXPECT_EQ(LevelParameter(copy.get(), GL_TEXTURE_WIDTH), 8);
  EXPECT_EQ(LevelParameter(copy.get(), GL_TEXTURE_HEIGHT), 8);
  // Compares what GL reports for both textures, so the list of values above need not be repeated
  // here.
  for (GLenum name : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S,
                      GL_TEXTURE_WRAP_T, GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL})
    EXPECT_EQ(Parameter(copy.get(), name), Parameter(source, name)) << Hex(name);
  // A format asked for is taken as it is.
  std::unique_ptr<Texture> wide(WritableCopyOfTexture(source, GL_RGBA32F, 0));
  EXPECT_EQ(LevelParameter(wide.get(), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  delete source;
}

// Runs from shaders that must be refused, through a working shader with parameters, to the GL
// state after the draw. The state checks depend on the ProcessTexture call before them.
TEST_F(TextureProcessing, CustomShadersTheirParametersAndTheStateLeft) {
  {
    MessageCapture capture;
    EXPECT_EQ(MakeTextureShaderFromString("#version 150\nvoid main() { nonsense; }\n"), nullptr);
    ASSERT_GE(capture.messages().size(), 1u);
    EXPECT_EQ(CountMessages(capture, "shader program failed to compile:\n"), 1);
    // f is declared but has no body, which is legal when compiling and fails only when linking, so
    // this source reaches the second report.
    EXPECT_EQ(MakeTextureShaderFromString("#version 150\nout vec4 out_FragColor;\nvec4 f();\n"
                                          "void main() { out_FragColor = f(); }\n"),
              nullptr);
    EXPECT_EQ(CountMessages(capture, "shader program failed to link:\n"), 1);
  }
  QTemporaryDir dir;
  const QString broken = dir.filePath("broken.frag");
  {
    // The inner block closes the file, which writes out its buffer before the shader is loaded
    // from it.
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#version 150\nvoid main() { nonsense; }\n");
  }
  {
    MessageCapture capture;
    EXPECT_EQ(MakeTextureShaderFromFile(broken), nullptr);
    // In this form one whole text has to equal the string, with no colon or log following as in
    // the message checked above.
    const std::vector<std::string> texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "shader program failed to compile"), texts.end());
  }

  // Scales the source by u_Scale; a parameter named u_Src changes nothing.
  const QString scale = dir.filePath("scale.frag");
  {
    QFile f(scale);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#version 150\nin vec2 vo_TexCoord;\nuniform sampler2D u_Src;\nuniform float u_Scale;\n"
            "out vec4 out_FragColor;\n"
            "void main() { out_FragColor = texture(u_Src, vo_TexCoord) * u_Scale; }\n");
  }
  std::unique_ptr<ShaderProgram> program(MakeTextureShaderFromFile(scale));
  ASSERT_TRUE(program);
  const std::vector<float> texels = RandomTexels(4, 4, 0, 1, 5);
  std::unique_ptr<Texture> source(FloatTexture(4, 4, texels));
  // Format 0 on an RGBA32F source has to give a float target: doubled values reach almost 2, and a
  // normalised format would clamp them at 1.
  std::unique_ptr<Texture> target(WritableCopyOfTexture(source.get(), 0, 0));
  // Blending and an odd viewport are set on purpose before the call, so that the checks below show
  // what the call does to them.
  glEnable(GL_BLEND);
  glViewport(0, 0, 99, 99);
  // If the value 7 for u_Src were applied, the sampler would read texture unit 7 and not the
  // source, and the comparison below would fail.
  ProcessTexture(program.get(), {{"u_Scale", QVariant(2.0f)}, {"u_Src", QVariant(7)}}, source.get(),
                 target.get());
  const std::vector<float> got = Level0<float>(target.get(), texels.size(), GL_RGBA, GL_FLOAT);
  // Doubling a float changes only its exponent, so exact equality is fair here.
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], texels[i] * 2.0f) << i;

  // The starting values are all different from the expected ones, so a query that fails without
  // writing cannot pass.
  GLint viewport[4] = {}, framebuffer = -1;
  GLboolean depthMask = GL_FALSE;
  GLfloat clear[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  // The state is set and not restored: blending was on before the call and is off after it, and
  // the viewport has become the 4 x 4 of the target. Code that draws afterwards must set what it
  // needs.
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_FALSE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  EXPECT_TRUE(depthMask);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), std::vector<GLint>({0, 0, 4, 4}));
  EXPECT_EQ(std::vector<GLfloat>(clear, clear + 4), std::vector<GLfloat>({0, 0, 0, 1}));
  EXPECT_EQ(framebuffer, 0);
  {
    MessageCapture quiet;
    EXPECT_EQ(source->unit(), -1);
    EXPECT_EQ(target->unit(), -1);
  }
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), nullptr);
  // Switches off the depth test that the call left on.
  glDisable(GL_DEPTH_TEST);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
