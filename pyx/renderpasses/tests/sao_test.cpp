// Ambient obscurance on llvmpipe: a plane facing the camera is open
// everywhere (its samples lie in its own plane, below the bias), a
// 90-degree groove darkens towards its crease alike on both sides, the sky
// and the far plane stay white, and the uniforms, sizes and misuse
// reports.
#include <cmath>

#include <cstdio>

#include <QDir>
#include <QTemporaryDir>

#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/renderpasses/antialiasing.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/sao.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 48, kH = 32;

std::unique_ptr<Texture> DepthTexture(float value) {
  return FloatTexture(kW, kH, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT,
                      std::vector<float>(size_t(kW * kH), value));
}

// The depth-buffer value of a point at that distance (near 0.1, far 100).
float DepthOfDistance(double z) { return float((1.0 / z - 1.0 / 0.1) / (1.0 / 100.0 - 1.0 / 0.1)); }

QMatrix4x4 Projection() {
  QMatrix4x4 p;
  p.perspective(60.0f, float(kW) / float(kH), 0.1f, 100.0f);
  return p;
}

void Configure(ScalableAmbientObscuranceRenderPass &pass) {
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, QVariant(Projection()));
  pass.setInput(3, QVariant(0.1f));
  pass.setInput(4, QVariant(100.0f));
}

std::vector<uint8_t> Visibility(ScalableAmbientObscuranceRenderPass &pass) {
  pass.start(nullptr);
  Texture *out = readTexture(pass.output(0));
  EXPECT_NE(out, nullptr);
  if (!out) return {};
  std::vector<uint8_t> bytes = ReadRGBA8(out);
  releaseInputTexture(out);
  return bytes;
}

}  // namespace

TEST_F(PassTest, ObscuranceOfAPlaneFacingTheCameraAndOfTheSkyIsNone) {
  // 2 m in front, 1.0 (the far plane) and 60 m (beyond the sky threshold).
  for (float value : {DepthOfDistance(2.0), 1.0f, DepthOfDistance(60.0)}) {
    ScalableAmbientObscuranceRenderPass pass;
    Configure(pass);
    auto depth = DepthTexture(value);
    pass.setInput(5, textureVariant(depth.get()));
    const std::vector<uint8_t> got = Visibility(pass);
    EXPECT_EQ(got, std::vector<uint8_t>(size_t(kW * kH * 4), 255)) << "depth " << value;
  }
}

TEST_F(PassTest, ObscuranceOfAGrooveFallsTowardsItsCreaseOnBothSides) {
  // Camera-space positions of a groove along y: z = -1 + |x| (two planes at
  // 45 degrees, 90 degrees apart), a pixel's footprint at 1 m apart (so
  // that a radius of 0.15 spans about 4 pixels), the crease between columns
  // 23 and 24.
  const float step = float(2.0 * std::tan(M_PI / 6.0) / kH);
  std::vector<float> positions;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const float px = (float(x) + 0.5f - kW / 2.0f) * step,
                  py = (float(y) + 0.5f - kH / 2.0f) * step;
      positions.insert(positions.end(), {px, py, -1.0f + std::abs(px), 1.0f});
    }
  auto position = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, positions);
  auto depth = DepthTexture(0.5f);
  ScalableAmbientObscuranceRenderPass pass;
  Configure(pass);
  pass.setInput(5, textureVariant(depth.get()));
  pass.setInput(6, QVariant(0.15f));
  pass.setInput(9, textureVariant(position.get()));
  const std::vector<uint8_t> got = Visibility(pass);
  ASSERT_EQ(got.size(), size_t(kW * kH * 4));
  // Mean visibility of the column pairs at distance k from the crease, away
  // from the top and bottom rows whose samples leave the texture.
  auto column = [&](int x) {
    double sum = 0;
    for (int y = 6; y < kH - 6; y++) sum += got[size_t((y * kW + x) * 4)] / 255.0;
    return sum / (kH - 12);
  };
  double previous = 0;
  for (int k = 0; k < 8; k++) {
    const double left = column(kW / 2 - 1 - k), right = column(kW / 2 + k);
    // Only samples across the crease occlude: none reach it from farther
    // than the disk (about 4 pixels).
    if (k < 2) {
      EXPECT_LT(left, 1.0) << k;
    } else if (k >= 6) {
      EXPECT_EQ(left, 1.0) << k;
    }
    EXPECT_NEAR(left, right, 0.03) << "columns at distance " << k;
    if (k > 0) {
      EXPECT_GT(left + right, previous - 0.01) << "brighter away from the crease, " << k;
    }
    previous = left + right;
  }
  EXPECT_LT(column(kW / 2) + 0.05, column(kW / 2 + 7)) << "darkest at the crease";
}

TEST_F(PassTest, ObscuranceUniformsSizesAndMisuse) {
  ScalableAmbientObscuranceRenderPass pass;
  Configure(pass);
  auto depth = DepthTexture(DepthOfDistance(2.0));
  pass.setInput(5, textureVariant(depth.get()));
  pass.setInput(11, QVariant(7.9f));
  Visibility(pass);
  ShaderProgram *program = pass.singleSampleProgram();
  ASSERT_NE(program, nullptr);
  ASSERT_NE(pass.multisampleProgram(), nullptr);
  GLfloat samples = 0;
  glGetUniformfv(program->shaderProgramID(),
                 glGetUniformLocation(program->shaderProgramID(), "u_NumSamples"), &samples);
  EXPECT_EQ(samples, 7.0f);

  {
    MessageCapture capture;
    pass.setNormalProcessing(ScalableAmbientObscuranceRenderPass::NormalScreenSpace);
    const std::string message = "Do not set the normal processing once a shader has been created.";
    EXPECT_TRUE(HasAssertion(capture, "NULL == _shaderProgramSS", message));
    EXPECT_TRUE(HasAssertion(capture, "NULL == _shaderProgramMS", message));
  }
  {
    // A colour texture as depth: reported, not attached, still drawn.
    auto colour = FloatTexture(kW, kH, GL_R32F, GL_RED,
                               std::vector<float>(size_t(kW * kH), DepthOfDistance(2.0)));
    pass.setInput(5, textureVariant(colour.get()));
    MessageCapture capture;
    EXPECT_EQ(Visibility(pass), std::vector<uint8_t>(size_t(kW * kH * 4), 255));
    EXPECT_TRUE(HasAssertion(capture, "false", "Unhandled depth format"));
  }

  struct Row {
    QRect viewport;
    float divider;
    int width, height;
  } rows[] = {{QRect(0, 0, 1920, 1080), 2.0f, 960, 540},
              {QRect(0, 0, 64, 20), 0.0f, 64, 20},
              {QRect(0, 0, 1000, 10), 3.0f, 333, 3}};
  for (const Row &row : rows) {
    ScalableAmbientObscuranceRenderPass sized;
    ApplyDefaults(sized);
    sized.setInput(0, QVariant(row.viewport));
    sized.setInput(14, QVariant(row.divider));
    sized.start(nullptr);  // no depth: nothing drawn
    Texture *out = readTexture(sized.output(0));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(TextureWidth(out), row.width);
    EXPECT_EQ(TextureHeight(out), row.height);
    releaseInputTexture(out);
  }
}

TEST_F(PassTest, ObscuranceAndFXAAStagesPassTheReferenceCompiler) {
  ScalableAmbientObscuranceRenderPass sao;
  Configure(sao);
  auto depth = DepthTexture(DepthOfDistance(2.0));
  sao.setInput(5, textureVariant(depth.get()));
  Visibility(sao);
  FastApproximateAntiAliasingRenderPass fxaa;
  ApplyDefaults(fxaa);
  auto frame = RGBA8Texture(4, 4, std::vector<uint8_t>(64, 9));
  fxaa.setInput(0, QVariant(QRect(0, 0, 4, 4)));
  fxaa.setInput(1, textureVariant(frame.get()));
  fxaa.start(nullptr);
  releaseInputTexture(readTexture(fxaa.output(0)));

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Row {
    const char *name;
    ShaderProgram *program;
  } rows[] = {{"sao", sao.singleSampleProgram()},
              {"saoms", sao.multisampleProgram()},
              {"fxaa", fxaa.program()}};
  for (const Row &row : rows) {
    ASSERT_NE(row.program, nullptr) << row.name;
    // Stages as they were assembled, defines and includes put in.
    row.program->dumpShaderSources(dir.path() + "/" + row.name + "_%1_%2");
  }
  const QStringList files = QDir(dir.path()).entryList(QDir::Files);
  EXPECT_EQ(files.size(), 7) << "two stages each, and FXAA's own file";
  for (const QString &file : files) {
    const std::string stage = file.contains("_VS_") ? "vert" : "frag";
    const std::string command = "glslangValidator -S " + stage + " " +
                                (dir.path() + "/" + file).toStdString() + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << file.toStdString() << ":\n" << out;
  }
}
