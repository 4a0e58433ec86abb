// The array-texture manager on llvmpipe.  Installed as the process-wide
// manager, it packs textures of three sizes and two formats into slots as
// tests/data/array2dpacking.py (a model of the packing rules, which also
// makes the texels and their numpy box filters) predicts, and every token
// drawn through "Array2DTextureManager.glslc" shows its source's texels,
// with the map as uniforms and then as a texture, also after a slot's
// storage grew.  The other cases check the slot bookkeeping, the reported
// refusals, release, dirty, the setup defines and the program bind count.
#include <math.h>
#include <string.h>

#include <map>
#include <memory>
#include <tuple>

#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/array2dtexturemanager.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

class Probe : public Array2DTextureManager {
 public:
  using Array2DTextureManager::_bindCount;
  using Array2DTextureManager::_pendingTokens;
  using Array2DTextureManager::_slots;
  using Array2DTextureManager::_textureTokenToSlotLayerData;
  using Array2DTextureManager::dumpSlots;
  using Array2DTextureManager::maxToken;
  int slot(const TextureToken &t) const { return _textureTokenToSlotLayerData[int(t.token)].slot; }
  int layer(const TextureToken &t) const { return _textureTokenToSlotLayerData[int(t.token)].layer; }
};

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n";
// Level u_Level of a token's slot layer, one texel per fragment.
const char *kFrag = R"(#version 150
#include "TextureManager.glslh"
uniform uvec2 u_Token;
uniform int u_Level;
out vec4 out_FragColor;
void main() { out_FragColor = managedTexelFetch(u_Token, ivec2(gl_FragCoord.xy), u_Level); }
)";

std::unique_ptr<ShaderProgram> TokenProgram(TextureManager &manager, GLSLMacroProcessor &p) {
  return ManagedTextureProgram(manager, p, kFrag);
}

// A 2D texture of float RGBA texels (bottom row first) with the sampling
// state of a format.
struct Format {
  const char *name;
  GLenum internalFormat;
  int bytes;
  GLenum filter;
};
Texture *MakeTexture(const Format &f, int width, int height, const std::vector<float> &texels) {
  Texture *t = new Texture(nullptr);
  t->setTarget(GL_TEXTURE_2D);
  AutoBinder bound(t);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(f.internalFormat), width, height, 0, GL_RGBA, GL_FLOAT,
               texels.empty() ? nullptr : texels.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(f.filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(f.filter));
  return t;
}

std::vector<float> ReadFloats(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  const QByteArray bytes = f.readAll();
  std::vector<float> v(size_t(bytes.size()) / sizeof(float));
  memcpy(v.data(), bytes.constData(), v.size() * sizeof(float));
  return v;
}

const Format kLinear8{"linear8", GL_RGBA8, 4, GL_LINEAR};
const Format kLinearHalf{"linearHalf", GL_RGBA16F, 8, GL_LINEAR};
const Format kNearest8{"nearest8", GL_RGBA8, 4, GL_NEAREST};
const Format kNearestHalf{"nearestHalf", GL_RGBA16F, 8, GL_NEAREST};

class ArrayManager : public GLTest {};

}  // namespace

TEST_F(ArrayManager, InstalledItPacksAndDrawsTexturesAsTheModelPredicts) {
  Probe *installed = new Probe;
  // Taken out and deleted when the case ends, while its context is current:
  // the next case makes its own.
  struct Installed {
    Probe *manager;
    ~Installed() {
      TextureManager::setInstance(nullptr);
      delete manager;
    }
  } uninstall{installed};
  installed->setMaxSlots(3);
  ASSERT_TRUE(TextureManager::setInstance(installed));
  MessageCapture capture;
  TextureManager &manager = TextureManager::Instance();
  ASSERT_EQ(&manager, installed);
  EXPECT_EQ(CountMessages(capture, "TextureManager"), 0);  // none was made
  Probe &m = *installed;

  // In binding order; "late" is bound after the first draws, into a slot
  // whose storage then grows.  "mipped" brings levels 1 and 2 of its own.
  struct Request {
    const char *name;
    int size;
    const Format *format;
    const char *pattern;
  } requests[] = {
      {"a", 64, &kLinear8, "random"},      {"b", 64, &kLinear8, "random"},
      {"mipped", 32, &kLinear8, "random"}, {"d", 16, &kLinearHalf, "random"},
      {"e", 32, &kLinearHalf, "random"},   {"f", 128, &kLinear8, "blocky"},
      {"g", 32, &kNearest8, "random"},     {"h", 16, &kNearestHalf, "random"},
      {"late", 32, &kLinear8, "random"},
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  GLint arrayLayers = 0;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &arrayLayers);
  std::string input = "3 " + std::to_string(arrayLayers) + " " + dir.path().toStdString() + "\n";
  for (const Request &r : requests)
    input += std::string(r.name) + " " + std::to_string(r.size) + " " + std::to_string(r.size) +
             " " + r.format->name + " " + std::to_string(r.format->bytes) + " " + r.pattern + "\n";
  const std::string model = RunPython(
      "import os\nexec(open(os.path.join(os.environ['ORVAN_SOURCE_DIR'], "
      "'pyx/src/tests/data/array2dpacking.py')).read())\n",
      input);

  struct Placed {
    TextureToken token;
    int slot, layer, width, height;
    std::string kind;
  };
  std::map<std::string, Placed> placed;
  std::map<int, int> usedLayers;
  for (const std::string &line : SplitLines(model)) {
    char name[64], kind[16];
    int slot, layer, w, h, used;
    if (sscanf(line.c_str(), "slot %d %d", &slot, &used) == 2)
      usedLayers[slot] = used;
    else if (sscanf(line.c_str(), "%63s %d %d %d %d %15s", name, &slot, &layer, &w, &h, kind) == 6)
      placed[name] = {TextureToken(), slot, layer, w, h, kind};
  }
  ASSERT_EQ(placed.size(), std::size(requests)) << model;

  // Bind one token at a time, so that the order is the model's.
  auto bindRequest = [&](const Request &r) {
    Texture *t = MakeTexture(*r.format, r.size, r.size, ReadFloats(dir.filePath(QString(r.name) + ".src")));
    if (std::string(r.name) == "mipped") {
      // Levels 1 and 2 of their own colours, not halvings of level 0.
      AutoBinder bound(t);
      const std::vector<float> one(16 * 16 * 4, 0.25f), two(8 * 8 * 4, 0.75f);
      glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_FLOAT, one.data());
      glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_FLOAT, two.data());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 2);
    }
    placed[r.name].token = m.tokenForTexture(t);
    m.bind(QSet<TextureToken>{placed[r.name].token});
  };
  for (const Request &r : requests)
    if (std::string(r.name) != "late") bindRequest(r);
  EXPECT_EQ(CountMessages(capture, "Failed to find slot or layer"), 1);  // h: no room at all

  auto expectPlaces = [&] {
    for (const auto &[name, p] : placed) {
      if (p.token == TextureToken()) continue;
      EXPECT_EQ(m.slot(p.token), p.slot) << name;
      if (p.slot >= 0) {
        EXPECT_EQ(m.layer(p.token), p.layer) << name;
      }
    }
  };
  // Draws every placed token into a target of its slot's size and compares
  // level 0 with the model's texels: exactly for an equal size, within
  // 2/255 of the box filter for a scaled one.  The unplaced token draws the
  // invalid texel.
  auto drawAll = [&](bool uniformMap) {
    SCOPED_TRACE(uniformMap ? "map as uniforms" : "map as a texture");
    m.setUseSlotMapUniforms(uniformMap);
    m.setUseSlotMapTexture(!uniformMap);
    GLSLMacroProcessor p;
    auto program = TokenProgram(m, p);
    ASSERT_TRUE(program->bind());
    m.bind(program.get());
    const GLint tokenAt = program->getUniformLocation("u_Token");
    const GLint levelAt = program->getUniformLocation("u_Level");
    auto draw = [&](const Placed &at, int width, int height, int level) {
      OffscreenTarget target(width, height, GL_RGBA32F);
      EXPECT_TRUE(program->bind());
      glUniform2ui(tokenAt, GLuint(at.token.token), GLuint(at.token.token >> 32));
      glUniform1i(levelAt, level);
      EXPECT_TRUE(DrawFullscreenQuad(program.get()));
      return target.readFloats();
    };
    for (const auto &[name, p] : placed) {
      if (p.token == TextureToken()) continue;
      if (p.slot < 0) {
        EXPECT_EQ(draw(p, 1, 1, 0), std::vector<float>({0, 1, 0, 1})) << name;
        continue;
      }
      const std::vector<float> got = draw(p, p.width, p.height, 0);
      const std::vector<float> want = ReadFloats(dir.filePath(QString::fromStdString(name) + ".exp"));
      ASSERT_EQ(got.size(), want.size()) << name;
      const float tolerance = p.kind == "exact" ? 1e-5f : 2.0f / 255.0f;
      int off = 0;
      for (size_t i = 0; i < got.size(); i++)
        if (fabsf(got[i] - want[i]) > tolerance && off++ < 4)
          ADD_FAILURE() << name << " value " << i << ": " << got[i] << " for " << want[i];
      EXPECT_EQ(off, 0) << name << " (" << p.kind << ")";
    }
    // The source's own levels 1 and 2, then halvings of level 2.
    const Placed &mipped = placed["mipped"];
    for (const auto &[level, want, tolerance] :
         {std::tuple{1, 64, 1e-5f}, {2, 191, 1e-5f}, {5, 191, 1.01f / 255.f}})
      for (float v : draw(mipped, 1, 1, level))
        EXPECT_NEAR(v, want / 255.f, tolerance) << "level " << level;
    ASSERT_TRUE(program->bind());
    m.unbind(program.get());
    program->unbind();
  };

  drawAll(true);
  expectPlaces();
  const Placed &late = placed["late"];
  Array2DTextureManager::SlotData *grown = m._slots[late.slot];
  const int before = grown->allocatedLayers;
  bindRequest(requests[std::size(requests) - 1]);
  drawAll(false);
  expectPlaces();
  EXPECT_EQ(grown->allocatedLayers, before + 1);
  for (const auto &[slot, used] : usedLayers) {
    AutoBinder bound(m._slots[slot]->texture);
    GLint depth = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &depth);
    EXPECT_EQ(depth, used) << "slot " << slot;
  }
  EXPECT_TRUE(m._pendingTokens.isEmpty());
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}

TEST_F(ArrayManager, SlotsHandOutLayersWithinTheirCapacity) {
  GLint arrayLayers = 0;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &arrayLayers);
  struct Case {
    int width, height, bytes, layers;
  } cases[] = {
      {8192, 8192, 16, 2},
      {4096, 4096, 4, 32},
      {256, 256, 4, std::min(64, int(arrayLayers))},
      {32768, 32768, 16, 1},  // one layer over the budget still gets one
  };
  Array2DTextureManager::SlotData slot;
  for (const Case &c : cases) {
    Array2DTextureManager::SlotFormat f;
    f.width = c.width;
    f.height = c.height;
    f.internalFormat = GL_RGBA8;
    slot.setFormat(f, c.bytes, arrayLayers);
    EXPECT_EQ(slot.maxLayers, c.layers) << c.width << " at " << c.bytes;
  }
  slot.setFormat({2, 2, GL_RGBA8}, 4, 3);
  EXPECT_EQ(slot.allocateLayer(), 0);
  EXPECT_EQ(slot.allocateLayer(), 1);
  EXPECT_EQ(slot.allocateLayer(), 2);
  EXPECT_EQ(slot.allocateLayer(), -1);
  slot.releaseLayer(2);
  EXPECT_EQ(slot.usedLayers, 2);
  slot.releaseLayer(0);
  EXPECT_EQ(slot.usedLayers, 2);
  EXPECT_EQ(slot.allocateLayer(), 0);
  slot.releaseLayer(0);
  slot.releaseLayer(1);
  EXPECT_EQ(slot.usedLayers, 0);
  EXPECT_FALSE(slot.isUsed());
  EXPECT_TRUE(slot.freeLayers.isEmpty());
}

TEST_F(ArrayManager, RefusedTexturesAreReportedAndNotPlaced) {
  MessageCapture capture;
  Probe m;
  EXPECT_EQ(m.maxToken().token, 1u);
  ASSERT_EQ(m._textureTokenToSlotLayerData.size(), 1);
  EXPECT_EQ(m._textureTokenToSlotLayerData[0], Array2DTextureManager::SlotLayerData());
  EXPECT_EQ(m._textureTokenToSlotLayerData[0].slot, -1);
  Texture *white = m.textureForToken(TextureToken(0));
  ASSERT_NE(white, nullptr);

  m.bind(QSet<TextureToken>{TextureToken(99), TextureToken()});
  EXPECT_TRUE(HasAssertion(capture, "token.token < quint64(_textureTokenToSlotLayerData.size())",
                           "Token 99 is not in array 1."));

  Texture *cube = new Texture(nullptr);
  cube->setTarget(GL_TEXTURE_CUBE_MAP);
  Texture *empty = new Texture(nullptr);
  empty->setTarget(GL_TEXTURE_2D);
  // One 4x4 ETC2 block: a format without a texel size has no layer budget.
  Texture *compressed = new Texture(nullptr);
  compressed->setTarget(GL_TEXTURE_2D);
  {
    AutoBinder bound(compressed);
    const GLubyte block[8] = {};
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 4, 4, 0, 8, block);
  }
  const TextureToken c = m.tokenForTexture(cube), e = m.tokenForTexture(empty),
                     z = m.tokenForTexture(compressed);
  for (int round = 0; round < 2; round++) m.bind(QSet<TextureToken>{c, e, z});
  EXPECT_TRUE(HasAssertion(capture, "GL_TEXTURE_2D == texture->target()",
                           "Texture 1 is for target 0x8513. Only 0xDE1 are allowed"));
  EXPECT_EQ(CountMessages(capture, "Failed to find slot or layer (   4x4   ) 0x9274"), 2);
  EXPECT_EQ(CountMessages(capture, "bytesFromInternalFormat() does not implement yet : 0x9274"), 1);
  EXPECT_EQ(CountMessages(capture, "Failed to find slot or layer"), 2);  // none for the empty one
  for (const TextureToken &t : {c, e, z}) EXPECT_EQ(m.slot(t), -1) << t.token;

  // Placed, dirty, placed again; released by deleting the token.
  const TextureToken w = TextureToken(0);
  m.bind(QSet<TextureToken>{w});
  EXPECT_EQ(m.slot(w), 0);
  EXPECT_EQ(m.layer(w), 0);
  m.dumpSlots();
  const std::string used = capture.messages().back().text.toStdString();
  EXPECT_NE(used.find(" 0 {0x1908 (   1x   1), 1: 0<64} 1 {UNUSED}"), std::string::npos) << used;
  m.dirty(white);
  EXPECT_EQ(m.slot(w), -1);
  EXPECT_FALSE(m._slots[0]->isUsed());
  m.bind(QSet<TextureToken>{w});
  EXPECT_EQ(m.slot(w), 0);
  EXPECT_TRUE(m._pendingTokens.contains(w));
  m.deleteTexture(w);
  EXPECT_EQ(m.slot(w), -1);
  m.dumpSlots();
  const std::string unused = capture.messages().back().text.toStdString();
  EXPECT_NE(unused.find(" 0 {UNUSED} 1 {UNUSED} 2 {UNUSED}"), std::string::npos) << unused;

  // clear: no slots, one map entry, the white token 0 again.
  const int alive = Texture::NumAlive();
  m.clear();
  EXPECT_TRUE(m._slots.isEmpty());
  EXPECT_EQ(m._textureTokenToSlotLayerData.size(), 1);
  EXPECT_EQ(m.maxToken().token, 1u);
  EXPECT_EQ(m.tokenForColor(Qt::white).token, 0u);
  EXPECT_LT(Texture::NumAlive(), alive);
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}

// Answers GL 3.3 to version queries.
void APIENTRY version33(GLenum name, GLint *value) {
  if (name == GL_MAJOR_VERSION || name == GL_MINOR_VERSION)
    *value = 3;
  else
    PointerSwap<&glGetIntegerv>::original()(name, value);
}

// The defines of setup, on this context and as on a GL 3.3 one (ctest also
// runs this file on llvmpipe made to offer GL 3.3): before GL 4.0 the file
// stays GLSL 1.50 and selects slots by constants, which glslangValidator
// and the driver accept; from 4.0 on it is GLSL 4.00.
TEST_F(ArrayManager, SetupDefinesBindModeAndProgramBinds) {
  struct Case {
    bool uniforms, texture, explicitAccess, answer33;
  } cases[] = {{false, true, false, false}, {true, false, true, false}, {false, true, false, true}};
  for (const Case &c : cases) {
    Probe m;
    m.setMaxSlots(5);
    m.setUseSlotMapUniforms(c.uniforms);
    m.setUseSlotMapTexture(c.texture);
    m.setUseExplicitlyArrayAccessInGLSL(c.explicitAccess);
    GLSLMacroProcessor p;
    bool gl4 = false;
    {
      std::unique_ptr<PointerSwap<&glGetIntegerv>> as33;
      if (c.answer33) as33 = std::make_unique<PointerSwap<&glGetIntegerv>>(&version33);
      gl4 = openGlVersionSupported(4, 0);
      m.setup(&p);
    }
    m.setup(nullptr);
    SCOPED_TRACE(gl4 ? "GL 4" : "before GL 4");
    QFile file(":/GLSL/src/Array2DTextureManager.glslc");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = GLSLMacroProcessor::process(QString::fromLatin1(file.readAll()), &p);
    EXPECT_TRUE(text.startsWith(gl4 ? "#version 400\n" : "#version 150\n")) << text.toStdString();
    // The block of defines the processor puts after the version line.
    const std::vector<std::string> lines = SplitLines(text.toStdString());
    std::string t;
    for (size_t i = 1; i < lines.size() && lines[i].rfind("#define ", 0) == 0; i++)
      t += lines[i] + "\n";
    for (const char *line : {"#define TEXTURE_MANAGER_ARRAY2D 1\n",
                             "#define TEXTURE_MANAGER_SLOT_COUNT 5\n",
                             "#define TEXTURE_MANAGER_ARRAY2D_UNIFORMS_SIZE 128\n"})
      EXPECT_NE(t.find(line), std::string::npos) << line << t;
    EXPECT_EQ(t.find("TEXTURE_MANAGER_ARRAY2D_SUPPORTS_TEXTURE_QUERY_LOD 1") != std::string::npos, gl4) << t;
    EXPECT_EQ(t.find("TEXTURE_MANAGER_ARRAY2D_SLOT_MAP_USE_UNIFORMS 1") != std::string::npos, c.uniforms) << t;
    EXPECT_EQ(t.find("TEXTURE_MANAGER_ARRAY2D_SLOT_MAP_USE_TEXTURE 1") != std::string::npos, c.texture) << t;
    EXPECT_EQ(t.find("TEXTURE_ARRAY_ARRAY2D_EXPLICIT_ARRAY_ACCESS 1") != std::string::npos,
              c.explicitAccess || !gl4) << t;
    EXPECT_EQ(GlslangRefusal("frag", text.toStdString()), "");
    GLSLMacroProcessor q;
    {
      std::unique_ptr<PointerSwap<&glGetIntegerv>> as33;
      if (c.answer33) as33 = std::make_unique<PointerSwap<&glGetIntegerv>>(&version33);
      TokenProgram(m, q);  // and the driver takes the file so set up
    }
  }

  // Bindless mode needs GL_ARB_bindless_texture, which llvmpipe lacks.
  Probe m;
  MessageCapture capture;
  m.setBindMode(Array2DTextureManager::BindModeBindless);
  EXPECT_EQ(CountMessages(capture, "Bindless textures are not available"), 1);
  EXPECT_EQ(m.getBindMode(), Array2DTextureManager::BindModeSampler);
  EXPECT_EQ(m.getShaderFile(), "Array2DTextureManager.glslc");

  // Program binds count only for programs with the manager's uniforms.
  ShaderProgram plain;
  plain.addShader(GL_VERTEX_SHADER, kVert);
  plain.addShader(GL_FRAGMENT_SHADER, "#version 150\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
  ASSERT_TRUE(plain.link());
  GLSLMacroProcessor p;
  auto program = TokenProgram(m, p);
  m.unbind(program.get());
  EXPECT_EQ(m._bindCount, 0);
  ASSERT_TRUE(plain.bind());
  m.bind(&plain);
  m.bind();
  EXPECT_EQ(m._bindCount, 0);
  plain.unbind();
  ASSERT_TRUE(program->bind());
  m.bind(program.get());
  m.bind();  // the program in use
  EXPECT_EQ(m._bindCount, 2);
  m.unbind(program.get());
  m.unbind();
  m.unbind(program.get());
  EXPECT_EQ(m._bindCount, 0);
  program->unbind();
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}
