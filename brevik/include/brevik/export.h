/*
** Export and linkage macros of brevik1804.
**
** Every public declaration of the library stands between BREVIK_BEGIN_DECLS
** and BREVIK_END_DECLS (C linkage) and is marked BREVIK_API; the library is
** built with hidden visibility, so nothing else leaves it.
*/
#ifndef BREVIK_EXPORT_H
#define BREVIK_EXPORT_H

#define BREVIK_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define BREVIK_BEGIN_DECLS extern "C" {
#define BREVIK_END_DECLS }
#else
#define BREVIK_BEGIN_DECLS
#define BREVIK_END_DECLS
#endif

#endif
