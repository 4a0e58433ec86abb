/*
** Export and linkage macros of spindle1804.
**
** Every public declaration of the library stands between SPINDLE_BEGIN_DECLS
** and SPINDLE_END_DECLS (C linkage) and is marked SPINDLE_API; the library is
** built with hidden visibility, so nothing else leaves it.
*/
#ifndef SPINDLE_EXPORT_H
#define SPINDLE_EXPORT_H

#define SPINDLE_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define SPINDLE_BEGIN_DECLS extern "C" {
#define SPINDLE_END_DECLS }
#else
#define SPINDLE_BEGIN_DECLS
#define SPINDLE_END_DECLS
#endif

#endif
