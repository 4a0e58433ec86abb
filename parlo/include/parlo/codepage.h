/*
** Text conversion: between the system code page and UTF-8, and between
** any two encodings of encoding.h.
**
** The system code page is the codeset of the C library's current locale
** (nl_langinfo(CODESET)): UTF-8 under a UTF-8 locale, ISO-8859-1 under a
** Latin-1 one, ASCII under "C".  Characters the code page lacks become
** '?'; bytes that are not valid in the source encoding become U+FFFD.
*/
#ifndef PARLO_CODEPAGE_H
#define PARLO_CODEPAGE_H

#include <stdint.h>
#include <parlo/export.h>
#include <parlo/encoding.h>

PARLO_BEGIN_DECLS

/* Converts a system-code-page text to UTF-8 into destination, which holds
** size bytes; source and destination may be the same buffer.  The encoding
** argument is accepted and ignored.  Room: a pure-ASCII text needs its
** length + 1 bytes (copied as it is); any other text needs m + 1 bytes,
** m being the UTF-8 length with its terminator.  Returns destination, or
** null with destination untouched when the room is short or source or
** destination is null.  An empty source gives an empty destination. */
PARLO_API char *ParloConvertTextToUTF8(const char *source, char *destination,
                                       uint32_t size,
                                       ParloEncodingId encoding);

/* Converts a UTF-8 text to the system code page, as above; a text that is
** not pure ASCII needs 2 * m bytes, m being the converted length with its
** terminator. */
PARLO_API char *ParloConvertTextFromUTF8(const char *source,
                                         char *destination, uint32_t size,
                                         ParloEncodingId encoding);

/* Converts a text from encoding `from` to encoding `to` (identifiers of
** encoding.h, 0 standing for the current language's) into destination,
** which holds size bytes with the terminator; source and destination may
** be the same buffer.  The Western set is read and written as
** Windows-1252, Shift_JIS, EUC-KR, GB2312 and Big5 as the Windows code
** pages 932, 949, 936 and 950 that hold them, EUC-JP as it is.  A byte
** that is not valid in the source and a character the target lacks each
** become '?'.  A pure-ASCII text is copied as it is.  Returns destination,
** or null with destination untouched when the converted text and its
** terminator do not fit, an identifier is unknown, an argument is null or
** memory runs out. */
PARLO_API char *ParloConvertTextEncoding(const char *source,
                                         ParloEncodingId from,
                                         char *destination, uint32_t size,
                                         ParloEncodingId to);

PARLO_END_DECLS

#endif
