/*
** Encodings and character reading.
**
** Texts are NUL-terminated byte strings in the encoding of the current
** interface language (see lang.h) or, where a caller says so, in UTF-8.
** A character code is 32 bits: the byte of a single-byte character,
** lead byte * 256 + trail byte of a double-byte one, or the bytes of a
** UTF-8 sequence packed big-endian (not the Unicode scalar value).
**
** Double-byte characters are recognised by the lead/trail rule of the
** language's encoding:
**   ja            lead 0x81-0x9F, 0xE0-0xFC   trail 0x40-0xFF
**   ko, zh_CN     lead 0xA1-0xFE              trail 0xA1-0xFE
**   zh_TW, zh_HK  lead 0xA1-0xC6, 0xC9-0xF9   trail 0x40-0x7E, 0xA1-0xFE
** A lead byte not followed by a trail byte is a character of its own, so a
** text is never read past its terminator.
**
** Every function here only reads the current language; all are reentrant.
*/
#ifndef PARLO_ENCODING_H
#define PARLO_ENCODING_H

#include <stdint.h>
#include <parlo/export.h>

/* Encoding identifiers. */
typedef int32_t ParloEncodingId;
#define PARLO_ENCODING_CURRENT 0  /* whatever the current language uses */
#define PARLO_ENCODING_WESTERN 1  /* single-byte, Windows-1252 layout ("en") */
#define PARLO_ENCODING_UTF8 2
#define PARLO_ENCODING_SHIFT_JIS 3 /* "ja" */
#define PARLO_ENCODING_EUC_JP 4   /* no language uses it */
#define PARLO_ENCODING_EUC_KR 5   /* "ko" */
#define PARLO_ENCODING_GB2312 6   /* "zh_CN" */
#define PARLO_ENCODING_BIG5 7     /* "zh_TW", "zh_HK" */

PARLO_BEGIN_DECLS

/* Reads the character at text: stores its code in *code and, when length
** is not null, its size in bytes (1 or 2) in *length.  Returns the position
** after it, or null at the terminator (code 0, length 1 are stored then).
** A null text or a null code gives null and stores nothing. */
PARLO_API char *ParloPullChar(const char *text, uint32_t *code,
                              int32_t *length);

/* Number of characters before the terminator; 0 for a null text. */
PARLO_API int32_t ParloNumChar(const char *text);

/* Skips the first `first` characters of source, copies the next `count`
** characters into destination and terminates it.  Skipping and copying
** stop at the terminator; count <= 0 gives an empty destination.  The
** destination must hold 2 * count + 1 bytes (count + 1 in "en").  A null
** source leaves destination untouched. */
PARLO_API void ParloSubstring(const char *source, char *destination,
                              int32_t first, int32_t count);

/* Position of the first character that is neither a space nor a tab (the
** terminator when there is none); null for a null text. */
PARLO_API char *ParloPullWhite(const char *text);

/* 1 for a space (0x20) or a tab (0x09), else 0. */
PARLO_API int32_t ParloIsWhite(uint32_t code);

/* The current language's encoding identifier. */
PARLO_API ParloEncodingId ParloEncoding(void);

/* ParloNumChar and ParloPullChar under a named encoding.  UTF-8 (2) is read
** by its lead byte (0xC0-0xDF two bytes, 0xE0-0xEF three, 0xF0-0xF7 four,
** anything else one; a sequence cut short by the terminator is read as its
** lead byte alone).  1, 3, 5, 6 and 7 use the rule of the language that
** has that encoding; any other identifier uses the current language. */
PARLO_API int32_t ParloNumCharWithEncoding(const char *text,
                                           ParloEncodingId encoding);
PARLO_API char *ParloPullCharWithEncoding(const char *text, uint32_t *code,
                                          int32_t *length,
                                          ParloEncodingId encoding);

PARLO_END_DECLS

#endif
