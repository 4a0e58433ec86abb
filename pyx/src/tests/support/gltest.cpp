// Test support of PyxGL (see gltest.h).
#include "gltest.h"

#include <stdio.h>
#include <stdlib.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace {

EGLDisplay g_display = EGL_NO_DISPLAY;
bool g_printed = false;
CallRecorder *g_recorder = nullptr;

// The surfaceless display, initialised once for the program.
EGLDisplay display(std::string *why) {
  if (g_display != EGL_NO_DISPLAY) return g_display;
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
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
  EGLContext c = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (c == EGL_NO_CONTEXT) {
    *why = "EGL cannot make an OpenGL 3.2 core-profile context";
    return nullptr;
  }
  if (!eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) {
    eglDestroyContext(d, c);
    *why = "EGL cannot make the surfaceless context current";
    return nullptr;
  }
  return std::unique_ptr<GLTestContext>(new GLTestContext(c));
}

GLTestContext::~GLTestContext() {
  if (eglGetCurrentContext() == _context) releaseCurrent();
  eglDestroyContext(g_display, _context);
}

void GLTestContext::makeCurrent() const {
  eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, _context);
}

void GLTestContext::releaseCurrent() {
  eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void GLTest::SetUp() {
  std::string why;
  _context = GLTestContext::create(&why);
  if (!_context) GTEST_SKIP() << "no OpenGL context: " << why;
  ASSERT_TRUE(initializeGLFunctions());
  if (!g_printed) {
    g_printed = true;
    printf("GL_RENDERER %s, GL_VERSION %s\n", glGetString(GL_RENDERER), glGetString(GL_VERSION));
  }
}

void GLTest::TearDown() {
  _context.reset();
}

CallRecorder::CallRecorder() {
  g_recorder = this;
}

CallRecorder::~CallRecorder() {
  g_recorder = nullptr;
}

void CallRecorder::record(const std::string &call) {
  if (g_recorder) g_recorder->_calls.push_back(call);
}

std::string Hex(unsigned v) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", v);
  return text;
}

namespace {

void APIENTRY recGenBuffers(GLsizei n, GLuint *names) {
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

struct BufferCallWatch::Swaps {
  PointerSwap<&glGenBuffers> gen{&recGenBuffers};
  PointerSwap<&glDeleteBuffers> del{&recDeleteBuffers};
  PointerSwap<&glBindBuffer> bind{&recBindBuffer};
  PointerSwap<&glBindBufferRange> range{&recBindBufferRange};
  PointerSwap<&glBufferData> data{&recBufferData};
  PointerSwap<&glBufferSubData> sub{&recBufferSubData};
};

BufferCallWatch::BufferCallWatch() : _swaps(new Swaps) {}

BufferCallWatch::~BufferCallWatch() = default;
