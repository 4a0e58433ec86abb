// Export macro of PyxRenderPasses.
//
// The library is built with hidden visibility: the classes and free
// functions marked PYXRENDERPASSES_EXPORT are its interface.
#ifndef PYX_RENDERPASSES_EXPORT_H
#define PYX_RENDERPASSES_EXPORT_H

#define PYXRENDERPASSES_EXPORT __attribute__((visibility("default")))

#endif
