// Export macro of PyxModel.
//
// The library is built with hidden visibility: the classes and free
// functions marked PYXMODEL_EXPORT are its interface.
#ifndef PYX_MODEL_EXPORT_H
#define PYX_MODEL_EXPORT_H

#define PYXMODEL_EXPORT __attribute__((visibility("default")))

#endif
