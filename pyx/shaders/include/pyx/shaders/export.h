// Export macro of PyxShaders.
//
// The library is built with hidden visibility: the classes marked
// PYXSHADERS_EXPORT are its interface.
#ifndef PYX_SHADERS_EXPORT_H
#define PYX_SHADERS_EXPORT_H

#define PYXSHADERS_EXPORT __attribute__((visibility("default")))

#endif
