// Benchmark support of PyxGL (see glbench.h).
#include "glbench.h"

#include <stdlib.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <pyx/gl/glutilities.h>

bool MakeContext() {
  static int made = -1;
  if (made >= 0) return made == 1;
  made = 0;
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!platformDisplay) return false;
  EGLDisplay d = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API))
    return false;
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  EGLContext c = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (c == EGL_NO_CONTEXT ||
      !Velmont::Pyx::GLContextTracker::makeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c))
    return false;
  if (!initializeGLFunctions()) return false;
  made = 1;
  return true;
}
