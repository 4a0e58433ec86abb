/*
** Export and linkage macros of visor1804.
**
** Every public declaration of the library stands between VISOR_BEGIN_DECLS
** and VISOR_END_DECLS (C linkage) and is marked VISOR_API; the library is
** built with hidden visibility, so nothing else leaves it.
*/
#ifndef VISOR_EXPORT_H
#define VISOR_EXPORT_H

#define VISOR_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define VISOR_BEGIN_DECLS extern "C" {
#define VISOR_END_DECLS }
#else
#define VISOR_BEGIN_DECLS
#define VISOR_END_DECLS
#endif

#endif
