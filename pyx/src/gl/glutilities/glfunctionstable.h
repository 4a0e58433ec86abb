// The loader's tables, generated from glfunctions.list (cmake/GLFunctions.cmake).
// Internal to the library.
#ifndef PYX_GL_GLFUNCTIONSTABLE_H
#define PYX_GL_GLFUNCTIONSTABLE_H

#include <pyx/gl/glfunctions.h>

namespace Velmont::Pyx::detail {

// One entry point: its GL name and the exported pointer it is loaded into.
struct GLEntry {
  const char *name;
  void **slot;
};

// One extension of the loader: its name and its functions, entries
// [first, first + count) of kGLExtensionEntries.
struct GLExtension {
  const char *name;
  int first;
  int count;
};

extern const GLEntry kGLCoreEntries[];
extern const int kGLNumCoreEntries;
extern const GLExtension kGLExtensions[];
extern const int kGLNumExtensions;
extern const GLEntry kGLExtensionEntries[];

}  // namespace Velmont::Pyx::detail

#endif
