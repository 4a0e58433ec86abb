// The ground floor of PyxGL: the OpenGL entry points, the context's version
// and extensions, GL error reports, driver debug output, the handle of the
// current GL context and the byte size, pixel type and pixel format of GL
// internal texture formats.
//
// The embedding application calls initializeGLFunctions() once, on the GL
// thread, with a GL context current, before any other GL work of the
// family.  Until then every _ptrc_ pointer is null.
//
// Reports are Qt messages "[file:line] text" (pyx/report.h).
#ifndef PYX_GL_GLUTILITIES_H
#define PYX_GL_GLUTILITIES_H

#include <pyx/gl/export.h>
#include <pyx/gl/glcontexttracker.h>
#include <pyx/gl/glfunctions.h>

extern "C" {

// Loads every entry point of the table and the functions of the loader's
// six extensions that the context lists.  Returns 0 when glGetIntegerv or
// glGetStringi cannot be found, else 1 plus the number of core entry points
// that stayed null (those pointers stay null).
PYXGL_EXPORT int ogl_LoadFunctions(void);

// The context's GL_MAJOR_VERSION and GL_MINOR_VERSION, read on the first
// call of any of the three (once glGetIntegerv is loaded) and kept for the
// process.
PYXGL_EXPORT int ogl_GetMajorVersion(void);
PYXGL_EXPORT int ogl_GetMinorVersion(void);
// 1 when the context's version is at least major.minor, else 0.
PYXGL_EXPORT int ogl_IsVersionGEQ(int majorVersion, int minorVersion);

}

// Loads the entry points once per process.  True when loading has
// succeeded, now or on an earlier call; a failure is reported (critical)
// and the next call tries again.  The first successful load registers the
// built-in texture-file recognisers ("hdr", "ktx", "astc").
PYXGL_EXPORT bool initializeGLFunctions();

// The address of a GL entry point by name, or null.  A null result is
// reported at debug level ("Failed to obtain '<name>'") unless optional is
// true.  Nothing is cached.  The driver may hand out a dispatch stub for any
// "gl..." name, so optional facilities are chosen by hasGLExtension() or
// the context's version, not by a null test alone.
PYXGL_EXPORT void *getGLProcAddress(const char *name, bool optional = false);

// True when the current context reports the extension; "GL_" in front is
// optional both ways.  The answers are cached per context on its first
// query; with "PYX_NO_GL_EXTENSIONS" set at that moment the context
// answers false to every name for the rest of the process.
PYXGL_EXPORT bool hasGLExtension(const char *name);

// True when the context's version (asked every time) is at least major.minor.
PYXGL_EXPORT bool openGlVersionSupported(int majorVersion, int minorVersion);

// Enables every message of the driver's ARB debug output and logs each at
// debug level ("OGL: source type id severity text").  False, reported,
// when the driver lacks the two entry points.
PYXGL_EXPORT bool initializeGLDebugging();

// Bytes per texel (also 2 and 4 for GL_UNSIGNED_SHORT and GL_UNSIGNED_INT,
// the index types), pixel type and pixel format of an internal format.  A
// value a function does not handle is reported (critical) and gives 0.
PYXGL_EXPORT int bytesFromInternalFormat(unsigned int internalFormat);
PYXGL_EXPORT unsigned int typeFromInternalFormat(unsigned int internalFormat);
PYXGL_EXPORT unsigned int formatFromInternalFormat(unsigned int internalFormat);

// Logs one debug line: the Qt context, the GL version, the framebuffer
// binding and the colour-0 and depth attachments of the draw framebuffer.
PYXGL_EXPORT void logGLFramebuffer();

// Reserved query of the GPU memory available; always 0.
PYXGL_EXPORT int pyxGetMemory();

namespace Velmont::Pyx {

// Drains pending GL errors, reporting each (warning, with the caller's file
// and line) up to ten; the rest stay pending.  Nothing when glGetError is
// not loaded.
PYXGL_EXPORT void checkGLError(const char *file, int line);
// The same; true when at least one error was reported.
PYXGL_EXPORT bool hasGLError(const char *file, int line);

}  // namespace Velmont::Pyx

#endif
