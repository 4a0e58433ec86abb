// Export macro of PyxUI.
//
// The library is built with hidden visibility: the classes marked
// PYXUI_EXPORT are its interface.
#ifndef PYX_UI_EXPORT_H
#define PYX_UI_EXPORT_H

#define PYXUI_EXPORT __attribute__((visibility("default")))

#endif
