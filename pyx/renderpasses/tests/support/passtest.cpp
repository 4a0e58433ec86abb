// Test support of the render passes (see passtest.h).
#include "passtest.h"

#include <cstdio>
#include <sstream>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <pyx/gl/gpumodel.h>
#include <pyx/model/objloader.h>

#include <pyx/gl/shaderprogram.h>
#include <pyx/renderpass.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "pyxtest.h"

#include <pyx/gl/texturemanager.h>

using Velmont::Pyx::Texture;

namespace {
// Made on first need and kept until the program ends.
std::unique_ptr<GLTestContext> g_context;
// Filled by the one attempt to create the context, and repeated in the skip message of each later
// test.
std::string g_why;
// Kept apart from g_context, because a null context alone could not tell "not tried yet" from
// "tried and failed".
bool g_tried = false;
}  // namespace

// Runs before each test of the fixture, but creates the context and loads the entry points at most
// once per program.
void PassTest::SetUp() {
  if (!g_tried) {
    g_tried = true;
    g_context = GLTestContext::create(&g_why);
    if (g_context) {
      initializeGLFunctions();
      printf("GL_RENDERER %s, GL_VERSION %s\n", glGetString(GL_RENDERER), glGetString(GL_VERSION));
    }
  }
  // GTEST_SKIP returns from SetUp, so the null context is not used below, and GoogleTest leaves
  // out the test body.
  if (!g_context) GTEST_SKIP() << "no OpenGL context: " << g_why;
  g_context->makeCurrent();
}

// The vector must hold width x height x 4 bytes, as GL reads that many through the bare pointer.
std::unique_ptr<Texture> RGBA8Texture(int width, int height, const std::vector<uint8_t> &rgba) {
  auto texture = std::make_unique<Texture>();
  texture->create2D(GL_TEXTURE_2D, GL_RGBA8, width, height);
  Velmont::Pyx::AutoBinder bound(texture.get());
  // Rows lie tightly packed in the vector. Under an alignment of 8, a row one pixel wide would be
  // read as 8 bytes instead of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return texture;
}

std::unique_ptr<Texture> FloatTexture(int width, int height, unsigned internalFormat,
                                      unsigned format, const std::vector<float> &values) {
  auto texture = std::make_unique<Texture>();
  texture->create2D(GL_TEXTURE_2D, internalFormat, width, height);
  Velmont::Pyx::AutoBinder bound(texture.get());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // When given, the values must number width x height x the channels of the format.
  if (!values.empty()) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_FLOAT, values.data());
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

// Asks GL for the size of the bound level, so the result is what was really allocated.
int TextureWidth(Texture *texture) {
  Velmont::Pyx::AutoBinder bound(texture);
  GLint v = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &v);
  return v;
}

int TextureHeight(Texture *texture) {
  Velmont::Pyx::AutoBinder bound(texture);
  GLint v = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &v);
  return v;
}

std::vector<uint8_t> ReadRGBA8(Texture *texture) {
  // The size queries bind the texture themselves, so they come before the binding that the read
  // relies on.
  std::vector<uint8_t> bytes(size_t(TextureWidth(texture)) * size_t(TextureHeight(texture)) * 4);
  Velmont::Pyx::AutoBinder bound(texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  return bytes;
}

std::vector<float> ReadFloats(Texture *texture) {
  // Four floats per texel whatever the texture's own format: GL fills absent colour channels with
  // 0 and absent alpha with 1.
  std::vector<float> floats(size_t(TextureWidth(texture)) * size_t(TextureHeight(texture)) * 4);
  Velmont::Pyx::AutoBinder bound(texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, floats.data());
  return floats;
}

std::string ToHex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// Skips characters other than 0-9 and a-f, such as the newline Python prints. A lone last digit is
// dropped.
std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(uint8_t(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

// Gets the counts by capturing the manager's printed summary and parsing lines like "- 3 active".
// A count whose line is not found stays at -1.
PoolCounts CountPool() {
  MessageCapture capture;
  Velmont::Pyx::TextureManager::Instance().printTempTextureSummary();
  PoolCounts counts;
  for (const std::string &line : capture.texts()) {
    int n = 0;
    char word[16] = {0};
    if (sscanf(line.c_str(), "- %d %15s", &n, word) != 2) continue;
    if (std::string(word) == "active") counts.active = n;
    if (std::string(word) == "free") counts.free = n;
  }
  return counts;
}

int MaxByteDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int width,
                      int height, int border) {
  EXPECT_EQ(a.size(), b.size());
  // 256 is above any difference of two bytes, so a size mismatch also fails the caller's
  // tolerance.
  if (a.size() != b.size() || a.size() != size_t(width) * size_t(height) * 4) return 256;
  int worst = 0;
  for (int y = border; y < height - border; y++)
    for (int x = border; x < width - border; x++)
      for (int c = 0; c < 4; c++) {
        const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c);
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
      }
  return worst;
}

// Overwrites every input, so tests call it before setting their own.
void ApplyDefaults(Velmont::Pyx::RenderPass &pass) {
  for (int i = 0; i < pass.numInputs(); i++) pass.setInput(i, pass.defaultValue(i));
}

// The space after each entry, the last included, lets callers append further numbers directly.
std::string MatrixText(const QMatrix4x4 &m) {
  std::ostringstream text;
  text.precision(17);
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) text << m(r, c) << " ";
  return text.str();
}

// Stops at the first token that is not a number, so callers should check the count they get.
std::vector<double> Numbers(const std::string &text) {
  std::istringstream in(text);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

int ExpectStagesValidate(const std::vector<Velmont::Pyx::ShaderProgram *> &programs) {
  QTemporaryDir dir;
  EXPECT_TRUE(dir.isValid());
  // The index in the file prefix keeps the stages of different programs from overwriting each
  // other.
  for (size_t i = 0; i < programs.size(); i++) {
    EXPECT_NE(programs[i], nullptr) << "program " << i;
    if (programs[i])
      programs[i]->dumpShaderSources(dir.path() + "/p" + QString::number(i) + "_%1_%2");
  }
  const QStringList files = QDir(dir.path()).entryList(QDir::Files);
  for (const QString &file : files) {
    const std::string stage = file.contains("_VS_") ? "vert" : file.contains("_GS_") ? "geom" : "frag";
    // A library unit without a version line joins the program as the
    // driver takes it; the validator wants geometry stages at 1.50 at least.
    QFile unit(dir.path() + "/" + file);
    if (stage == "geom" && unit.open(QIODevice::ReadWrite)) {
      const QByteArray text = unit.readAll();
      if (!text.contains("#version")) {
        // Reading moved the position to the end. The new text is longer than the old, so writing
        // from the start replaces it entirely.
        unit.seek(0);
        unit.write("#version 150\n" + text);
      }
      // Closing flushes the text before the validator, a separate process, opens the file.
      unit.close();
    }
    const std::string command = "glslangValidator -S " + stage + " " +
                                (dir.path() + "/" + file).toStdString() + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) continue;
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << file.toStdString() << ":\n" << out;
  }
  // Lets the caller notice that fewer stages were written than expected, since an empty folder
  // would pass the loop.
  return int(files.size());
}

std::vector<float> StartAndReadFloats(Velmont::Pyx::RenderPass &pass) {
  pass.start(nullptr);
  Velmont::Pyx::Texture *out = Velmont::Pyx::readTexture(pass.output(0));
  if (!out) return {};
  // The pixels are copied out while the reference is still held.
  std::vector<float> got = ReadFloats(out);
  Velmont::Pyx::releaseInputTexture(out);
  return got;
}

Velmont::Pyx::Texture *PublishedObject(Velmont::Pyx::RenderPass &pass, int output) {
  const QVariant v = pass.output(output);
  return v.userType() == QMetaType::QObjectStar
             ? qobject_cast<Velmont::Pyx::Texture *>(v.value<QObject *>())
             : nullptr;
}

// One float per texel, not the four of ReadFloats.
std::vector<float> ReadDepth(Velmont::Pyx::Texture *texture) {
  std::vector<float> depth(size_t(TextureWidth(texture)) * size_t(TextureHeight(texture)));
  Velmont::Pyx::AutoBinder bound(texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
  return depth;
}

ObjModel::ObjModel(const QByteArray &mtlText, const QByteArray &objText) {
  QImage white(1, 1, QImage::Format_RGBA8888);
  white.fill(QColor(255, 255, 255, 255));
  white.save(folder.filePath(QStringLiteral("white.png")));
  QFile mtl(folder.filePath(QStringLiteral("model.mtl")));
  mtl.open(QIODevice::WriteOnly);
  mtl.write(mtlText);
  mtl.close();
  QFile obj(folder.filePath(QStringLiteral("model.obj")));
  obj.open(QIODevice::WriteOnly);
  // The reference to the material file is put in front, so objText only needs to name its
  // materials.
  obj.write("mtllib model.mtl\n" + objText);
  obj.close();
  QString error;
  model.reset(Velmont::Pyx::loadModelFromOBJFile(folder.filePath(QStringLiteral("model.obj")), error));
}

// Defined here, where GPUModel is a complete type. The header only declares it, and unique_ptr
// needs the full type to delete the model.
ObjModel::~ObjModel() = default;
