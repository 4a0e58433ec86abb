// Conversion between UTF-8 and the system code page (the codeset of the C
// library's current locale).  Internal to parlo1804.
#ifndef PARLO_CODEPAGE_SYSCP_H
#define PARLO_CODEPAGE_SYSCP_H

#include <stddef.h>

namespace parlo {

// Converts len bytes of src into a new malloc'd, NUL-terminated text
// (*out, length *outLen without the terminator).  Bytes not valid in the
// source become U+FFFD; characters the target lacks become '?'.  False
// when the code page is unknown to iconv or memory runs out.
bool systemToUtf8(const char *src, size_t len, char **out, size_t *outLen);
bool utf8ToSystem(const char *src, size_t len, char **out, size_t *outLen);

}  // namespace parlo

#endif
