// Test support of PyxGL (see gltest.h).
#include "gltest.h"

#include "pyxtest.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texturemanager.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' settings of every program that makes GL contexts here,
// before ASAN_OPTIONS' own: __tls_get_addr is not followed.  Followed, it
// left the main thread, in some orders of the cases, a recorded dynamic-TLS
// range that held no mapped memory by exit (a range of a library the GL
// driver loads, it seems), and LeakSanitizer's exit scan crashed on it
// ("Tracer caught signal 11"; GCC 12's run time on glibc 2.36).
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

namespace {

// Stays EGL_NO_DISPLAY until an initialisation succeeds, so a failed attempt is tried again by the
// next create.
EGLDisplay g_display = EGL_NO_DISPLAY;
bool g_printed = false;
// Null while no recorder lives; the recording wrappers then pass their calls on without a trace.
CallRecorder *g_recorder = nullptr;

// The process-wide texture manager belongs to the context it was made in:
// one made during a case is retired when the case ends, so that the next
// case, in a context of its own, makes another.  Retired managers are kept
// (reachable, never deleted: their GL names died with their context and
// may name another context's objects now).
bool g_managerMade = false;
// Held through a pointer that is never freed, so no static destructor takes the list away at exit
// and the managers stay reachable for the leak check.
std::vector<Velmont::Pyx::TextureManager *> *g_retiredManagers =
    new std::vector<Velmont::Pyx::TextureManager *>;

// Serves as the manager's instance factory purely to notice that one is being made; TearDown reads
// the flag.
Velmont::Pyx::TextureManager *noteManagerMade(const char *) {
  g_managerMade = true;
  return nullptr;  // the library makes the class it names
}

// The surfaceless display, initialised once for the program.
EGLDisplay display(std::string *why) {
  if (g_display != EGL_NO_DISPLAY) return g_display;
  // The last argument 0 keeps a value the user has already set. The variable has to be in place
  // before eglInitialize loads the driver.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // This is an extension entry point, so it is looked up at run time and may be absent.
  auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) {
    *why = "EGL has no eglGetPlatformDisplayEXT (libegl-mesa0 missing?)";
    return EGL_NO_DISPLAY;
  }
  EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
    *why = "no EGL surfaceless display (Mesa's libegl-mesa0 and libgl1-mesa-dri missing?)";
    return EGL_NO_DISPLAY;
  }
  g_display = d;
  return d;
}

}  // namespace

// Each failing step leaves its reason in *why and returns null, which lets the caller skip instead
// of fail.
std::unique_ptr<GLTestContext> GLTestContext::create(std::string *why) {
  EGLDisplay d = display(why);
  if (d == EGL_NO_DISPLAY) return nullptr;
  if (!eglBindAPI(EGL_OPENGL_API)) {
    *why = "EGL cannot bind the desktop OpenGL API";
    return nullptr;
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  // No config is named because the context never gets a window surface; drawing goes to
  // framebuffer objects. It shares no objects with other contexts, so GL names are valid in this
  // one alone.
  EGLContext c = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (c == EGL_NO_CONTEXT) {
    *why = "EGL cannot make an OpenGL 3.2 core-profile context";
    return nullptr;
  }
  if (!Velmont::Pyx::GLContextTracker::makeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) {
    // No GLTestContext owns the handle yet, so it is destroyed by hand here.
    eglDestroyContext(d, c);
    *why = "EGL cannot make the surfaceless context current";
    return nullptr;
  }
  // Handles stay in the set after their context is destroyed, because EGL may give the same one
  // out again; insert then reports false and the context counts as not fresh.
  static std::set<void *> *handles = new std::set<void *>;  // every handle made, for the process
  const bool fresh = handles->insert(c).second;
  return std::unique_ptr<GLTestContext>(new GLTestContext(c, fresh));
}

// Rejected contexts are kept alive in held, as destroying one at once would let the next create
// receive the same handle again. They go when the function returns, while the accepted context
// stays current. The limit of 256 attempts keeps the loop finite.
std::unique_ptr<GLTestContext> GLTestContext::createFresh(std::string *why) {
  std::vector<std::unique_ptr<GLTestContext>> held;
  for (int attempt = 0; attempt < 256; attempt++) {
    std::unique_ptr<GLTestContext> c = create(why);
    // A null result also ends the search, with the reason create has already written.
    if (!c || c->_fresh) return c;
    held.push_back(std::move(c));
  }
  *why = "every new context came with a handle made before";
  return nullptr;
}

GLTestContext::~GLTestContext() {
  // EGL puts off destroying a context that is still current, so it is released first. If another
  // context is current by now, that one is left alone.
  if (eglGetCurrentContext() == _context) releaseCurrent();
  eglDestroyContext(g_display, _context);
}

void GLTestContext::makeCurrent() const {
  Velmont::Pyx::GLContextTracker::makeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, _context);
}

void GLTestContext::releaseCurrent() {
  Velmont::Pyx::GLContextTracker::makeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                                              EGL_NO_CONTEXT);
}

void GLTest::SetUp() {
  std::string why;
  _context = GLTestContext::create(&why);
  // The skip returns from SetUp at once, but googletest still runs TearDown, which is why that
  // checks _context for null.
  if (!_context) GTEST_SKIP() << "no OpenGL context: " << why;
  ASSERT_TRUE(initializeGLFunctions());
  // Cleared before the factory is installed, so the flag speaks of managers made during this case.
  g_managerMade = false;
  Velmont::Pyx::TextureManager::setInstanceFactory(&noteManagerMade);
  if (!g_printed) {
    g_printed = true;
    printf("GL_RENDERER %s, GL_VERSION %s\n", glGetString(GL_RENDERER), glGetString(GL_VERSION));
  }
}

void GLTest::TearDown() {
  // The device context's quad holds GL names of this context: it goes while
  // the context is still current.
  if (_context) {
    // The case may have made another context current or released this one, and the cleanup below
    // needs this one's GL names.
    _context->makeCurrent();
    Velmont::Pyx::OpenGLDeviceContext::resetContext();
    // Instance() is called just when a manager is known to exist, since asking for it could
    // otherwise make one.
    if (g_managerMade) {
      g_retiredManagers->push_back(&Velmont::Pyx::TextureManager::Instance());
      Velmont::Pyx::TextureManager::setInstance(nullptr);
      g_managerMade = false;
    }
  }
  _context.reset();
}

// The newest recorder receives the calls, and the end of any recorder stops recording, so one
// should live at a time.
CallRecorder::CallRecorder() {
  g_recorder = this;
}

CallRecorder::~CallRecorder() {
  g_recorder = nullptr;
}

void CallRecorder::record(const std::string &call) {
  if (g_recorder) g_recorder->_calls.push_back(call);
}

OffscreenTarget::OffscreenTarget(int width, int height, unsigned internalFormat)
    : _width(width), _height(height) {
  // Integer textures need an _INTEGER pixel format with an integer type, even though no pixels are
  // passed; GL refuses other pairs with an error.
  const bool integer = internalFormat == GL_R32UI || internalFormat == GL_RGBA32UI;
  glGenTextures(1, &_texture);
  glBindTexture(GL_TEXTURE_2D, _texture);
  // The default minifying filter expects mipmaps, which this texture lacks, and integer textures
  // cannot be filtered linearly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), width, height, 0,
               integer ? (internalFormat == GL_R32UI ? GL_RED_INTEGER : GL_RGBA_INTEGER) : GL_RGBA,
               integer ? GL_UNSIGNED_INT : GL_FLOAT, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &_framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture, 0);
  glViewport(0, 0, width, height);
  if (integer) {
    const GLuint zero[4] = {0, 0, 0, 0};
    // glClear is undefined for integer colour buffers, so each kind of format has its own typed
    // clear.
    glClearBufferuiv(GL_COLOR, 0, zero);
  } else {
    const GLfloat zero[4] = {0, 0, 0, 0};
    glClearBufferfv(GL_COLOR, 0, zero);
  }
}

OffscreenTarget::~OffscreenTarget() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &_framebuffer);
  glDeleteTextures(1, &_texture);
}

bool OffscreenTarget::complete() const {
  // Asks about the framebuffer bound now, as the two read methods do, so the target must still be
  // the bound one.
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

std::vector<float> OffscreenTarget::readFloats() const {
  // Four channels are read whatever the format; for a one-channel target GL fills in 0, 0 and 1.
  // Such rows are multiples of 16 bytes, so the default pack alignment adds no padding.
  std::vector<float> pixels(size_t(_width) * _height * 4);
  glReadPixels(0, 0, _width, _height, GL_RGBA, GL_FLOAT, pixels.data());
  return pixels;
}

std::vector<unsigned> OffscreenTarget::readUints() const {
  std::vector<unsigned> pixels(size_t(_width) * _height * 4);
  glReadPixels(0, 0, _width, _height, GL_RGBA_INTEGER, GL_UNSIGNED_INT, pixels.data());
  return pixels;
}

// Matches the program's inputs to the quad's arrays in a first step, with the arrays bound just
// for that, and then binds the quad to draw. Once the program is bound, every path reaches the
// unbind at the end, whether or not the draw took place.
bool DrawFullscreenQuad(Velmont::Pyx::ShaderProgram *program) {
  using namespace Velmont::Pyx;
  QSharedPointer<DrawBuffers> quad = OpenGLDeviceContext::current()->fullscreenQuad();
  if (!program->bind()) return false;
  bool ok = false;
  {
    AutoBinder arrays(quad->VAO().data());
    ok = quad->VAO()->enableShaderProgramArrays(program);
  }
  if (ok && quad->bind()) {
    ok = quad->draw(program);
    quad->unbind();
  } else {
    ok = false;
  }
  program->unbind();
  return ok;
}

std::unique_ptr<Velmont::Pyx::ShaderProgram> ManagedTextureProgram(
    Velmont::Pyx::TextureManager &manager, Velmont::Pyx::GLSLMacroProcessor &p,
    const char *fragment) {
  using namespace Velmont::Pyx;
  // Runs before the stages are added, so that what the manager puts into the processor is there
  // when they are preprocessed.
  manager.setup(&p);
  auto program = std::make_unique<ShaderProgram>();
  program->setMacroProcessor(&p);
  program->addShader(GL_VERTEX_SHADER,
                     "#version 150\nin vec3 va_Vertex;\n"
                     "void main() { gl_Position = vec4(va_Vertex, 1.0); }\n");
  program->addShader(GL_FRAGMENT_SHADER, fragment);
  // A second fragment shader object, linked with the given text, which can call its functions
  // after declaring them.
  program->addShaderFromFile(GL_FRAGMENT_SHADER, manager.getShaderFile());
  EXPECT_TRUE(program->link()) << program->log().toStdString();
  return program;
}

bool HasAssertion(const MessageCapture &capture, const std::string &condition,
                  const std::string &message) {
  // The text is searched for within the message, so whatever the report adds before or after it
  // does not matter.
  const std::string want = "[ !! ] Assertion '" + condition + "' failed: " + message;
  for (const auto &m : capture.messages())
    if (m.type == QtCriticalMsg && m.text.toStdString().find(want) != std::string::npos)
      return true;
  return false;
}

// Empty lines are kept, but a final newline starts no new line: "a\n\nb\n" gives "a", "" and "b",
// and an empty text gives nothing.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Counts messages, not occurrences: one that contains the text twice adds one.
int CountMessages(const MessageCapture &capture, const std::string &text) {
  int n = 0;
  for (const auto &m : capture.messages())
    if (m.text.toStdString().find(text) != std::string::npos) n++;
  return n;
}

std::string Hex(unsigned v) {
  // The longest result, 0x and eight digits, takes 11 characters with its terminator.
  char text[16];
  snprintf(text, sizeof text, "0x%X", v);
  return text;
}

namespace {

void APIENTRY recGenBuffers(GLsizei n, GLuint *names) {
  // original() is needed because glGenBuffers itself points to this wrapper during the swap;
  // calling it by name would recurse without end.
  PointerSwap<&glGenBuffers>::original()(n, names);
  CallRecorder::record("glGenBuffers(" + std::to_string(n) + ")");
}
void APIENTRY recDeleteBuffers(GLsizei n, const GLuint *names) {
  CallRecorder::record("glDeleteBuffers(" + std::to_string(n) + ", " + std::to_string(names[0]) +
                       ")");
  PointerSwap<&glDeleteBuffers>::original()(n, names);
}
void APIENTRY recBindBuffer(GLenum target, GLuint name) {
  CallRecorder::record("glBindBuffer(" + Hex(target) + ", " + std::to_string(name) + ")");
  PointerSwap<&glBindBuffer>::original()(target, name);
}
void APIENTRY recBindBufferRange(GLenum target, GLuint index, GLuint name, GLintptr offset,
                                 GLsizeiptr size) {
  CallRecorder::record("glBindBufferRange(" + Hex(target) + ", " + std::to_string(index) + ", " +
                       std::to_string(name) + ", " + std::to_string(offset) + ", " +
                       std::to_string(size) + ")");
  PointerSwap<&glBindBufferRange>::original()(target, index, name, offset, size);
}
void APIENTRY recBufferData(GLenum target, GLsizeiptr size, const void *data, GLenum usage) {
  CallRecorder::record("glBufferData(" + Hex(target) + ", " + std::to_string(size) + ")");
  PointerSwap<&glBufferData>::original()(target, size, data, usage);
}
void APIENTRY recBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size,
                               const void *data) {
  CallRecorder::record("glBufferSubData(" + Hex(target) + ", " + std::to_string(offset) + ", " +
                       std::to_string(size) + ")");
  PointerSwap<&glBufferSubData>::original()(target, offset, size, data);
}

}  // namespace

// Constructing this struct installs all six wrappers, and destroying it puts the original pointers
// back.
struct BufferCallWatch::Swaps {
  PointerSwap<&glGenBuffers> gen{&recGenBuffers};
  PointerSwap<&glDeleteBuffers> del{&recDeleteBuffers};
  PointerSwap<&glBindBuffer> bind{&recBindBuffer};
  PointerSwap<&glBindBufferRange> range{&recBindBufferRange};
  PointerSwap<&glBufferData> data{&recBufferData};
  PointerSwap<&glBufferSubData> sub{&recBufferSubData};
};

// The recorder is declared before _swaps in the class, so it exists before the first wrapper is
// installed and outlives the last one.
BufferCallWatch::BufferCallWatch() : _swaps(new Swaps) {}

// Defined here and not in the header because unique_ptr needs the complete Swaps type to delete
// it.
BufferCallWatch::~BufferCallWatch() = default;

std::vector<unsigned char> ReadBufferBytes(unsigned buffer) {
  if (!buffer) return {};
  GLint bytes = 0;
  // The copy-read target is used because binding it disturbs neither the vertex nor the index
  // buffer bindings. It is left at 0 afterwards.
  glBindBuffer(GL_COPY_READ_BUFFER, buffer);
  glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &bytes);
  std::vector<unsigned char> out(size_t(bytes > 0 ? bytes : 0));
  if (bytes > 0) glGetBufferSubData(GL_COPY_READ_BUFFER, 0, bytes, out.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  return out;
}

Velmont::Pyx::InstanceDataPlan *InstanceInfoPlan() {
  using Velmont::Pyx::InstanceDataPlan;
  // Made on the first call and kept for the whole process, so each caller gets the same pointer
  // and the registration runs once.
  static InstanceDataPlan *plan = nullptr;
  if (!plan) {
    plan = new InstanceDataPlan("InstanceInfo");
    plan->addMember(InstanceDataPlan::eMat4, "ModelMatrix");
    plan->addMember(InstanceDataPlan::eMat4, "ModelNormalMatrix");
    MessageCapture quiet;  // without GL the limits stay as they are
    Velmont::Pyx::InstanceDataRegistry::Instance().registerPlan(plan);
  }
  return plan;
}

std::string GlslangRefusal(const std::string &stage, const std::string &text) {
  // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/pyxglslXXXXXX";
  const int fd = mkstemp(path);
  // Empty means accepted, so a failure to run the check has to return some text.
  if (fd < 0) return "no temporary file for glslangValidator";
  FILE *f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // The file name has no extension to tell the stage by, so -S states it. Error output is merged
  // in, as popen reads standard output alone.
  const std::string command = "glslangValidator -S " + stage + " " + path + " 2>&1";
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    // The exit status decides, not the output: text printed along with a status of 0 is dropped so
    // that acceptance stays empty.
    if (pclose(pipe) == 0) out.clear();
    else if (out.empty()) out = "glslangValidator failed (scripts/setup.sh installs glslang-tools)";
  } else {
    out = "glslangValidator did not start";
  }
  unlink(path);
  return out;
}
