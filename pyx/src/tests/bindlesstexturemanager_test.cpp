// ctest program: own (it sets or fakes the extension answers kept per context handle)
// The bindless texture manager.  Mesa's llvmpipe offers no bindless
// textures, so its handles never reach a shader here: the cases check which
// manager a context gets (fresh contexts fed chosen extension lists), the
// bound-token path on this context, the handle bookkeeping with recording
// stand-ins for the four entry points, and the GLSL files with each
// manager's defines against glslangValidator.
#include <stdio.h>
#include <stdlib.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <pyx/gl/array2dtexturemanager.h>
#include <pyx/gl/bindlesstexturemanager.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// --- Chosen extension lists -------------------------------------------------

std::vector<std::string> g_extensions;

void APIENTRY listedCount(GLenum name, GLint *value) {
  if (name == GL_NUM_EXTENSIONS)
    *value = GLint(g_extensions.size());
  else
    PointerSwap<&glGetIntegerv>::original()(name, value);
}

const GLubyte *APIENTRY listedName(GLenum name, GLuint index) {
  if (name == GL_EXTENSIONS && index < g_extensions.size())
    return reinterpret_cast<const GLubyte *>(g_extensions[index].c_str());
  return PointerSwap<&glGetStringi>::original()(name, index);
}

// A fresh context, current, whose extension answers come from the list.
std::unique_ptr<GLTestContext> ContextListing(std::vector<std::string> extensions) {
  g_extensions = std::move(extensions);
  PointerSwap<&glGetIntegerv> count(&listedCount);
  PointerSwap<&glGetStringi> names(&listedName);
  std::string why;
  auto context = GLTestContext::createFresh(&why);
  EXPECT_TRUE(context) << why;
  hasGLExtension("GL_ARB_bindless_texture");  // the answers are read now, once
  return context;
}

std::vector<std::string> g_made;
TextureManager *recordChoice(const char *className) {
  g_made.push_back(className);
  return new SamplerTextureManager;
}

// --- Recording stand-ins for the handle entry points -----------------------

GLuint g_noHandleFor = 0;
std::set<GLuint64> g_resident;
std::vector<std::string> g_handleCalls;

GLuint64 APIENTRY fakeHandle(GLuint texture) {
  return texture == g_noHandleFor ? 0 : (GLuint64(1) << 32) | texture;
}
void APIENTRY fakeResident(GLuint64 handle) {
  g_handleCalls.push_back("resident " + std::to_string(handle & 0xFFFFFFFFu));
  g_resident.insert(handle);
}
void APIENTRY fakeNonResident(GLuint64 handle) {
  g_handleCalls.push_back("non-resident " + std::to_string(handle & 0xFFFFFFFFu));
  g_resident.erase(handle);
}
GLboolean APIENTRY fakeIsResident(GLuint64 handle) {
  return g_resident.count(handle) ? GL_TRUE : GL_FALSE;
}

// A manager made on this context (no bindless textures: its constructor
// reports that), then given the stand-ins and cleared, so that it starts
// afresh with handles.
class FakeHandles : public BindlessTextureManager {
 public:
  explicit FakeHandles(bool withHandles) {
    if (withHandles) {
      _getTextureHandle = &fakeHandle;
      _makeTextureHandleResident = &fakeResident;
      _makeTextureHandleNonResident = &fakeNonResident;
      _isTextureHandleResident = &fakeIsResident;
      _arbBindless = true;
      clear();
    }
  }
  using BindlessTextureManager::_arbBindless;
  using BindlessTextureManager::_nvBindless;
  using BindlessTextureManager::_slotMapTexture;
  using BindlessTextureManager::_tokenEntries;
  using BindlessTextureManager::isBindlessToken;
  using BindlessTextureManager::maxToken;
};

bool SameEntry(const BindlessTextureManager::Entry &e, quint32 slot) {
  return e.slot == slot && e.handleLow == 0 && e.handleHigh == 0 && e.reserved == 0;
}

constexpr quint64 kBound = 0xFFFFFFFF00000000ull;

// Runs glslangValidator on text as a fragment stage (-E: preprocess only).
std::pair<int, std::string> Glslang(const QString &text, bool preprocessOnly) {
  QTemporaryDir dir;
  const QString path = dir.filePath("stage.frag");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {-1, "cannot write " + path.toStdString()};
  f.write(text.toLatin1());
  f.close();
  const std::string command = std::string("glslangValidator ") + (preprocessOnly ? "-E " : "") +
                              "-S frag " + path.toStdString() + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot run glslangValidator"};
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  return {pclose(pipe), out};
}

QString Resource(const QString &name) {
  QFile f(":/GLSL/src/" + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return QString::fromLatin1(f.readAll());
}

class BindlessManager : public GLTest {};

}  // namespace

TEST_F(BindlessManager, ContextsGetTheManagerTheirExtensionsAllow) {
  TextureManager::setInstanceFactory(&recordChoice);
  struct Case {
    std::vector<std::string> extensions;
    bool noExtensions;
    bool supported;
    const char *made;
  } cases[] = {
      {{"GL_ARB_draw_indirect"}, false, false, "SamplerTextureManager"},
      {{"GL_ARB_bindless_texture"}, false, true, "BindlessTextureManager"},
      {{"GL_NV_bindless_texture"}, false, true, "BindlessTextureManager"},
      {{"GL_NV_bindless_texture", "GL_ARB_bindless_texture"}, false, true, "BindlessTextureManager"},
      {{"GL_NV_bindless_texture", "GL_ARB_bindless_texture"}, true, false, "SamplerTextureManager"},
  };
  // Every context stays alive to the end, so that none reuses the handle
  // (and the cached answers) of another.
  std::vector<std::unique_ptr<GLTestContext>> contexts;
  for (const Case &c : cases) {
    if (c.noExtensions) setenv("PYX_NO_GL_EXTENSIONS", "1", 1);
    contexts.push_back(ContextListing(c.extensions));
    unsetenv("PYX_NO_GL_EXTENSIONS");
    ASSERT_TRUE(contexts.back());
    EXPECT_EQ(BindlessTextureManager::isSupported(), c.supported) << c.made;
    g_made.clear();
    TextureManager::setInstance(nullptr);
    MessageCapture capture;
    TextureManager *made = &TextureManager::Instance();
    EXPECT_EQ(g_made, std::vector<std::string>({c.made}));
    EXPECT_EQ(CountMessages(capture, c.made), 1);
    TextureManager::setInstance(nullptr);
    delete static_cast<SamplerTextureManager *>(made);
  }
  TextureManager::setInstanceFactory(nullptr);

  // Made on a context that lists both, the manager takes the ARB entry
  // points; this driver has no handle to give for the white colour (GL
  // reports the call), which then takes a bound token.
  {
    MessageCapture capture;
    contexts[3]->makeCurrent();
    FakeHandles both(false);
    EXPECT_TRUE(both._arbBindless);
    EXPECT_FALSE(both._nvBindless);
    while (glGetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(both.tokenForColor(Qt::white).token, kBound | 0);
    EXPECT_EQ(CountMessages(capture, "No bindless handle for texture"), 1);
    GLSLMacroProcessor p;
    both.setup(&p);
    const QString text = GLSLMacroProcessor::process("#version 400\n", &p);
    EXPECT_TRUE(text.contains("#define TEXTURE_MANAGER_BINDLESS_ARB 1")) << text.toStdString();
    EXPECT_FALSE(text.contains("TEXTURE_MANAGER_BINDLESS_NV")) << text.toStdString();
  }
  _context->makeCurrent();
}

TEST_F(BindlessManager, WithoutBindlessTexturesEveryTokenIsBound) {
  MessageCapture capture;
  FakeHandles m(false);
  EXPECT_TRUE(HasAssertion(capture, "false",
                           "No known bindless texture support detected. You should not be using "
                           "this TextureManager"));
  const TextureToken white = m.tokenForColor(Qt::white);
  EXPECT_EQ(white.token, kBound | 0);
  EXPECT_FALSE(m.isBindlessToken(white));
  EXPECT_FALSE(m.isBindlessToken(TextureToken()));
  EXPECT_EQ(m.getShaderFile(), "BindlessTextureManager.glslc");

  // Handed in managed, so the manager deletes it with its token.
  Texture *writable = new Texture(nullptr);
  writable->setTarget(GL_TEXTURE_2D);
  const TextureToken w = m.tokenForTexture(writable);
  EXPECT_EQ(w.token, kBound | 1);
  EXPECT_EQ(m.textureForToken(w), writable);
  EXPECT_EQ(m.textureForToken(TextureToken(kBound | 9)), nullptr);
  ASSERT_EQ(m._tokenEntries.size(), 2);
  EXPECT_TRUE(SameEntry(m._tokenEntries[1], 0xFFFFFFFFu));  // issued, never bound

  // A program with the manager's two uniforms stands in for its GLSL file,
  // which needs the extension.
  ShaderProgram program;
  program.addShader(GL_VERTEX_SHADER, "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n");
  program.addShader(GL_FRAGMENT_SHADER, R"(#version 150
uniform sampler2D u_ManagedTextureSlots[8];
uniform usampler2D u_TextureTokenManagedTextureSlotMap;
out vec4 o;
void main() { o = texture(u_ManagedTextureSlots[1], vec2(0.5)) + vec4(texelFetch(u_TextureTokenManagedTextureSlotMap, ivec2(0), 0)); }
)");
  ASSERT_TRUE(program.link()) << program.log().toStdString();
  m.bind(QSet<TextureToken>{white});
  m.bind(QSet<TextureToken>{w, white});
  ASSERT_TRUE(program.bind());
  m.bind(&program);
  std::vector<GLuint> texels(8, 7);
  glActiveTexture(GL_TEXTURE0 + GLenum(m._slotMapTexture->unit()));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, texels.data());
  EXPECT_EQ(texels, std::vector<GLuint>({0, 0, 0, 0, 1, 0, 0, 0}));
  GLint unit = -1;
  glGetUniformiv(program.shaderProgramID(), program.getUniformLocation("u_ManagedTextureSlots[1]"), &unit);
  EXPECT_EQ(unit, writable->unit());
  m.unbind(&program);
  m.unbind(QSet<TextureToken>{w, white});
  m.unbind(QSet<TextureToken>{white});
  program.unbind();
  const int alive = Texture::NumAlive();
  m.deleteTexture(w);
  EXPECT_EQ(Texture::NumAlive(), alive - 1);
  EXPECT_EQ(m.maxToken().token, 1u);
  EXPECT_FALSE(hasGLError(__FILE__, __LINE__));
}

TEST_F(BindlessManager, ReadOnlyTexturesTakeTheirHandlesAsTokens) {
  MessageCapture capture;
  FakeHandles m(true);
  g_resident.clear();
  g_handleCalls.clear();
  const TextureToken white = m.tokenForColor(Qt::white);
  EXPECT_TRUE(m.isBindlessToken(white));
  EXPECT_NE(white.token, 0u);
  Texture *whiteTexture = m.textureForToken(white);
  ASSERT_NE(whiteTexture, nullptr);
  EXPECT_TRUE(whiteTexture->isReadOnly());
  EXPECT_EQ(white.token, fakeHandle(whiteTexture->textureID()));
  EXPECT_EQ(m.maxToken().token, 0u);  // handles use no id

  // Handed-in textures are the manager's to delete (they are managed).
  Texture *writable = new Texture(nullptr), *readOnly = new Texture(nullptr);
  writable->setTarget(GL_TEXTURE_2D);
  readOnly->setTarget(GL_TEXTURE_2D);
  readOnly->setReadOnly();
  const TextureToken w = m.tokenForTexture(writable), r = m.tokenForTexture(readOnly);
  EXPECT_EQ(w.token, kBound | 0);
  EXPECT_EQ(r.token, fakeHandle(readOnly->textureID()));
  EXPECT_EQ(m.tokenForTexture(writable), w);
  EXPECT_EQ(m.tokenForTexture(readOnly), r);
  EXPECT_EQ(m.tokenForTexture(nullptr), TextureToken());
  ASSERT_EQ(m._tokenEntries.size(), 1);
  EXPECT_TRUE(SameEntry(m._tokenEntries[0], 0xFFFFFFFFu));

  // Residency follows the sets without counting; bound tokens take slots.
  m.bind(QSet<TextureToken>{white, w});
  m.bind(QSet<TextureToken>{white});
  EXPECT_EQ(g_resident, std::set<GLuint64>({white.token}));
  EXPECT_TRUE(SameEntry(m._tokenEntries[0], 0));
  m.unbind(QSet<TextureToken>{white});
  EXPECT_TRUE(g_resident.empty());
  m.unbind(QSet<TextureToken>{white, w});
  EXPECT_EQ(g_handleCalls, std::vector<std::string>({"resident " + std::to_string(whiteTexture->textureID()),
                                                     "non-resident " + std::to_string(whiteTexture->textureID())}));

  // A bound token's id comes back; a handle takes none.
  m.deleteTexture(w);
  EXPECT_EQ(m.maxToken().token, 0u);
  Texture *other = new Texture(nullptr);
  EXPECT_EQ(m.tokenForTexture(other).token, kBound | 0);
  m.deleteTexture(r);
  EXPECT_EQ(m.maxToken().token, 1u);
  EXPECT_EQ(m.textureForToken(r), nullptr);

  // A texture the driver gives no handle takes a bound token.
  Texture *unlucky = new Texture(nullptr);
  unlucky->setReadOnly();
  g_noHandleFor = unlucky->textureID();
  EXPECT_EQ(m.tokenForTexture(unlucky).token, kBound | 1);
  EXPECT_EQ(CountMessages(capture, "No bindless handle for texture " + std::to_string(unlucky->textureID())), 1);
  g_noHandleFor = 0;
  const int alive = Texture::NumAlive();
  m.deleteTexture(unlucky);
  m.deleteTexture(other);
  EXPECT_EQ(Texture::NumAlive(), alive - 2);
  EXPECT_EQ(m.maxToken().token, 0u);
}

TEST_F(BindlessManager, ImagesLoadWhenTheirTokenIsIssued) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage image(3, 3, QImage::Format_ARGB32);
  image.fill(qRgba(1, 2, 3, 255));
  ASSERT_TRUE(image.save(dir.filePath("dot.png")));
  MessageCapture capture;
  FakeHandles m(true);
  m.setTextureRoot(dir.path());
  const int alive = Texture::NumAlive();
  const TextureToken dot = m.tokenForImage("dot.png", TextureFileInfo{});
  EXPECT_EQ(Texture::NumAlive(), alive + 1);
  EXPECT_TRUE(m.isBindlessToken(dot));
  EXPECT_EQ(m.tokenForImage(dir.filePath("dot.png"), TextureFileInfo{}), dot);
  EXPECT_EQ(m.tokenForImage("dot.png", TextureFileInfo{}), dot);
  EXPECT_EQ(m.textureFiles(), QList<QString>({dir.filePath("dot.png")}));
  EXPECT_TRUE(m.textureForToken(dot)->isReadOnly());

  const TextureToken white = m.tokenForColor(Qt::white);
  EXPECT_EQ(m.tokenForImage("missing.png", TextureFileInfo{}), white);
  EXPECT_EQ(m.textureFiles().size(), 1);
  m.deleteTexture(dot);
  EXPECT_TRUE(m.textureFiles().isEmpty());
  EXPECT_EQ(Texture::NumAlive(), alive + 1);  // the white one
}

TEST_F(BindlessManager, TheGLSLFilesTakeEachManagersDefines) {
  MessageCapture capture;
  struct Case {
    const char *what;
    bool nv;
    const char *extension;
  } cases[] = {
      {"ARB", false, "GL_ARB_bindless_texture"},
      {"NV", true, "GL_NV_bindless_texture"},
  };
  for (const Case &c : cases) {
    FakeHandles m(false);
    m._arbBindless = !c.nv;
    m._nvBindless = c.nv;
    GLSLMacroProcessor p;
    m.setup(&p);
    const QString text = GLSLMacroProcessor::process(Resource(m.getShaderFile()), &p);
    EXPECT_TRUE(text.contains(QString("#define TEXTURE_MANAGER_BINDLESS_%1 1").arg(c.what))) << c.what;
    // glslang 12 knows GL_ARB_bindless_texture only: the NV form is
    // preprocessed (it reaches no #error and requires both NV extensions).
    const auto [status, out] = Glslang(text, c.nv);
    EXPECT_EQ(status, 0) << c.what << ":\n" << out << "\n" << text.toStdString();
    if (c.nv) {
      EXPECT_NE(out.find("#extension GL_NV_gpu_shader5 : require"), std::string::npos) << out;
      EXPECT_NE(out.find("#extension GL_NV_bindless_texture : require"), std::string::npos) << out;
      EXPECT_NE(out.find("sampler2D(uint64_t(token . x)|(uint64_t(token . y)<< 32))"), std::string::npos) << out;
    }
  }
  // The array manager's bindless file, with that manager's defines.
  Array2DTextureManager array;
  GLSLMacroProcessor p;
  array.setup(&p);
  const QString text = GLSLMacroProcessor::process(Resource("Array2DTextureManagerBindless.glslc"), &p);
  const auto [status, out] = Glslang(text, false);
  EXPECT_EQ(status, 0) << out << "\n" << text.toStdString();
}
