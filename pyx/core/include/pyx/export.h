// Export macro of PyxCore.
//
// The library is built with hidden visibility: the classes and free
// functions marked PYXCORE_EXPORT are its interface, nothing else leaves it.
#ifndef PYX_EXPORT_H
#define PYX_EXPORT_H

#define PYXCORE_EXPORT __attribute__((visibility("default")))

#endif
