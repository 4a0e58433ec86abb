// Export macro of PyxGL.
//
// The library is built with hidden visibility: the classes, free functions
// and entry-point pointers marked PYXGL_EXPORT are its interface.
#ifndef PYX_GL_EXPORT_H
#define PYX_GL_EXPORT_H

#define PYXGL_EXPORT __attribute__((visibility("default")))

#endif
