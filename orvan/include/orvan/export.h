/*
** Export and linkage macros of orvan1804.
**
** Every public declaration of the library stands between ORVAN_BEGIN_DECLS
** and ORVAN_END_DECLS (C linkage) and is marked ORVAN_API; the library is
** built with hidden visibility, so nothing else leaves it.
*/
#ifndef ORVAN_EXPORT_H
#define ORVAN_EXPORT_H

#define ORVAN_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ORVAN_BEGIN_DECLS extern "C" {
#define ORVAN_END_DECLS }
#else
#define ORVAN_BEGIN_DECLS
#define ORVAN_END_DECLS
#endif

#endif
