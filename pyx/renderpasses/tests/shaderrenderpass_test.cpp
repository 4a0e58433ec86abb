// The generic GLSL-source pass on llvmpipe: samplers, plain uniforms and
// fragment outputs named after its ports (three outputs into three RGBA8
// textures at locations 0, 1, 2), the frame size taken from the viewport,
// the first input texture or 1 x 1, the transparent-black stand-in for a
// missing texture, clearing forced on the first frame and after a size
// change, additive blending over what the borrowed texture held, and a
// drawable port drawn in place of the quad.
#include <QColor>
#include <QVector2D>
#include <QVector4D>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/shaderrenderpass.h>

#include "passtest.h"

using namespace Velmont::Pyx;

namespace {

const QString kIn = QString::fromLatin1(Ports::kTextureInput);
const QString kOut = QString::fromLatin1(Ports::kTextureOutput);

std::vector<uint8_t> Pixel(const std::vector<uint8_t> &image, int i) {
  return std::vector<uint8_t>(image.begin() + i * 4, image.begin() + i * 4 + 4);
}

// Runs a frame and reads output k (the texture stays readable until the
// pool lends it again).
std::vector<uint8_t> Frame(ShaderRenderPass &pass, int output = 0) {
  pass.start(nullptr);
  Texture *t = readTexture(pass.output(output));
  EXPECT_NE(t, nullptr);
  return t ? ReadRGBA8(t) : std::vector<uint8_t>();
}

}  // namespace

TEST_F(PassTest, TextureOutputsAreFragmentOutputsInRankOrder) {
  // A 4 x 2 input; no viewport value, so the frame takes the texture's size.
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 8; i++) rgba.insert(rgba.end(), {uint8_t(10 * i), uint8_t(20 + i), uint8_t(200 - i), 255});
  auto input = RGBA8Texture(4, 2, rgba);
  ShaderRenderPass pass;
  pass.addInput(kIn, QVariant());
  pass.addOutput(QStringLiteral("Pyx_int_Count"));  // not a texture: never set
  for (const char *c : {"R", "G", "B"}) pass.addOutput(QStringLiteral("Pyx_PyxTexture*_Output") + c);
  pass.setFragmentShaderSource(
      "#version 150\nuniform sampler2D u_Input;\nin vec2 vo_TexCoord;\n"
      "out vec4 o_OutputB;\nout vec4 o_OutputR;\nout vec4 o_OutputG;\n"
      "void main() {\n  vec4 c = texture(u_Input, vo_TexCoord);\n"
      "  o_OutputR = vec4(c.r, 0.0, 0.0, 1.0);\n  o_OutputG = vec4(0.0, c.g, 0.0, 1.0);\n"
      "  o_OutputB = vec4(0.0, 0.0, c.b, 1.0);\n}\n");
  pass.setInput(1, textureVariant(input.get()));
  pass.start(nullptr);
  EXPECT_FALSE(pass.output(0).isValid());
  for (int k = 0; k < 3; k++) {
    Texture *t = readTexture(pass.output(1 + k));
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(TextureWidth(t), 4);
    EXPECT_EQ(TextureHeight(t), 2);
    const std::vector<uint8_t> out = ReadRGBA8(t);
    for (int i = 0; i < 8; i++) {
      std::vector<uint8_t> want = {0, 0, 0, 255};
      want[size_t(k)] = rgba[size_t(i * 4 + k)];
      EXPECT_EQ(Pixel(out, i), want) << "output " << k << " pixel " << i;
    }
  }
  EXPECT_EQ(pass.errorCode(), 0u);
}

TEST_F(PassTest, PlainInputsSetUniformsOfTheirOwnName) {
  ShaderRenderPass pass;
  pass.addInput(QStringLiteral("tint_color"), QVariant());
  pass.addInput(QStringLiteral("gain"), QVariant());
  pass.addInput(QStringLiteral("on"), QVariant());
  pass.addInput(QStringLiteral("steps"), QVariant());
  pass.addInput(QStringLiteral("offset"), QVariant());
  pass.addInput(QStringLiteral("missing"), QVariant());
  pass.addOutput(kOut);
  pass.setFragmentShaderSource(
      "#version 150\nuniform vec4 tint_color;\nuniform float gain;\nuniform bool on;\n"
      "uniform int steps;\nuniform vec2 offset;\nout vec4 o_Output;\n"
      "void main() { o_Output = tint_color * gain + vec4(on ? 0.25 : 0.0, float(steps) / 8.0, offset); }\n");
  pass.setInput(0, QVariant(QRect(0, 0, 3, 2)));
  pass.setInput(1, QVariant(QVector4D(0.5f, 0.25f, 0.0f, 1.0f)));
  pass.setInput(2, QVariant(0.5f));
  pass.setInput(3, QVariant(true));
  pass.setInput(4, QVariant(2));
  pass.setInput(5, QVariant(QVector2D(0.125f, 0.0f)));
  pass.setInput(6, QVariant(1.0));  // the program has no such uniform
  std::vector<uint8_t> out = Frame(pass);
  ASSERT_EQ(out.size(), 3u * 2 * 4);
  EXPECT_EQ(Pixel(out, 5), (std::vector<uint8_t>{128, 96, 32, 128}));
  // A text is no uniform value: the vec4 keeps what it held (zero in a new
  // program, so the pixel keeps only the other terms).
  ShaderRenderPass text;
  text.addInput(QStringLiteral("tint_color"), QVariant());
  text.addOutput(kOut);
  text.setFragmentShaderSource(
      "#version 150\nuniform vec4 tint_color;\nout vec4 o_Output;\n"
      "void main() { o_Output = tint_color + vec4(0.0, 0.0, 0.0, 1.0); }\n");
  text.setInput(1, QVariant(QStringLiteral("0 0 .5 1")));
  out = Frame(text);
  EXPECT_EQ(Pixel(out, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(out.size(), 4u);  // no viewport, no texture: 1 x 1
}

TEST_F(PassTest, MissingTextureReadsTransparentBlack) {
  ShaderRenderPass pass;
  pass.addInput(kIn, QVariant());
  pass.addInput(QStringLiteral("Pyx_PyxTexture*_Other"), QVariant());
  pass.addOutput(kOut);
  pass.setFragmentShaderSource(
      "#version 150\nuniform sampler2D u_Input;\nuniform sampler2D u_Other;\nin vec2 vo_TexCoord;\n"
      "out vec4 o_Output;\nvoid main() { o_Output = texture(u_Input, vo_TexCoord) + "
      "texture(u_Other, vo_TexCoord) + vec4(0.25, 0.0, 0.0, 0.5); }\n");
  pass.setInput(0, QVariant(QRect(0, 0, 2, 2)));
  pass.setInput(1, QVariant(QStringLiteral("not a texture")));
  const std::vector<uint8_t> out = Frame(pass);
  for (int i = 0; i < 4; i++) EXPECT_EQ(Pixel(out, i), (std::vector<uint8_t>{64, 0, 0, 128})) << i;
}

TEST_F(PassTest, ClearIsForcedOnTheFirstFrameAndAfterASizeChange) {
  // Additive blending without clearing adds to what the borrowed texture
  // held; the pool lends the texture returned last, so frame 2 draws over
  // frame 1's output.
  ShaderRenderPass pass;
  pass.addOutput(kOut);
  pass.setClear(false);
  pass.setBlend(ShaderRenderPass::BlendAdd);
  pass.setFragmentShaderSource(
      "#version 150\nout vec4 o_Output;\nvoid main() { o_Output = vec4(0.25, 0.125, 0.0, 0.25); }\n");
  glClearColor(0.5f, 0.5f, 0.5f, 0.5f);
  pass.setInput(0, QVariant(QRect(0, 0, 5, 3)));
  EXPECT_EQ(Pixel(Frame(pass), 0), (std::vector<uint8_t>{192, 160, 128, 192}));  // cleared first
  EXPECT_EQ(Pixel(Frame(pass), 0), (std::vector<uint8_t>{255, 192, 128, 255}));  // added on top
  pass.setInput(0, QVariant(QRect(0, 0, 6, 3)));
  EXPECT_EQ(Pixel(Frame(pass), 0), (std::vector<uint8_t>{192, 160, 128, 192}));  // new size: cleared
  glClearColor(0, 0, 0, 0);
}

TEST_F(PassTest, ADrawableInputReplacesTheQuad) {
  // The right half of clip space only: the drawable's own vertices decide
  // what is covered.
  QSharedPointer<DrawBuffers> quad = OpenGLDeviceContext::current()->newFullscreenQuad();
  auto half = OpenGLDeviceContext::current()->newFullscreenQuad();
  {
    QSharedPointer<BufferObject> vertices = half->VAO()->bo(QStringLiteral("va_Vertex"));
    ASSERT_FALSE(vertices.isNull());
    AutoBinder bound(vertices.data());
    const float v[18] = {0, -1, -1, 1, -1, -1, 1, 1, -1, 0, -1, -1, 1, 1, -1, 0, 1, -1};
    vertices->upload(v, 18, GL_STATIC_DRAW);
  }
  ShaderRenderPass pass;
  pass.addInput(QStringLiteral("Pyx_PyxDrawBuffers*_Geometry"), QVariant());
  pass.addOutput(kOut);
  pass.setVertexShaderSource(
      "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n");
  pass.setFragmentShaderSource("#version 150\nout vec4 o_Output;\nvoid main() { o_Output = vec4(1.0); }\n");
  glClearColor(0, 0, 0, 0);
  pass.setInput(0, QVariant(QRect(0, 0, 4, 1)));
  pass.setInput(1, drawBuffersVariant(half.data()));
  std::vector<uint8_t> out = Frame(pass);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(Pixel(out, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(out, 3), (std::vector<uint8_t>{255, 255, 255, 255}));
  // A port that holds no drawable: the pass's own quad covers everything.
  pass.setInput(1, QVariant(3));
  out = Frame(pass);
  EXPECT_EQ(Pixel(out, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
}
