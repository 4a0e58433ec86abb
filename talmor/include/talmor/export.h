/*
** Export and linkage macros of talmor1804.
**
** Every public declaration of the library stands between TALMOR_BEGIN_DECLS
** and TALMOR_END_DECLS (C linkage) and is marked TALMOR_API; the library is
** built with hidden visibility, so nothing else leaves it.
*/
#ifndef TALMOR_EXPORT_H
#define TALMOR_EXPORT_H

#define TALMOR_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TALMOR_BEGIN_DECLS extern "C" {
#define TALMOR_END_DECLS }
#else
#define TALMOR_BEGIN_DECLS
#define TALMOR_END_DECLS
#endif

#endif
