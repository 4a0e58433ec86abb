/*
** Export and linkage macros of parlo1804.
**
** Every public declaration of the library stands between PARLO_BEGIN_DECLS
** and PARLO_END_DECLS (C linkage) and is marked PARLO_API; the library is
** built with hidden visibility, so nothing else leaves it.
*/
#ifndef PARLO_EXPORT_H
#define PARLO_EXPORT_H

#define PARLO_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define PARLO_BEGIN_DECLS extern "C" {
#define PARLO_END_DECLS }
#else
#define PARLO_BEGIN_DECLS
#define PARLO_END_DECLS
#endif

#endif
