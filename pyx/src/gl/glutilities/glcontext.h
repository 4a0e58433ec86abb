// The current Qt GL context, asked apart from the GL entry points: Qt's GL
// headers and the library's own do not meet in one source.  Internal.
#ifndef PYX_GL_GLCONTEXT_H
#define PYX_GL_GLCONTEXT_H

namespace Velmont::Pyx::detail {

// The QOpenGLContext current on this thread, or null.
void *qtCurrentContext();

}  // namespace Velmont::Pyx::detail

#endif
