/*
** Text tokenising and quoting (unit util).
**
** Each pull function takes a position in a zero-terminated text, consumes
** one token and returns the position after it, or null when there was
** nothing to read; every pull function returns null for a null text.  White
** space is the space and the tab only; everything works on bytes.  With a
** null buffer or DString the word and run readers only move the position.
**
** PullWord, PullDown and PullQuoteWord trust the caller's buffer to hold the
** token.  For text that comes from files, the command line or any other
** outside source use the Sized forms: a token that does not fit leaves its
** first size-1 bytes (terminated) in the buffer and gives null.
*/
#ifndef BREVIK_TOKEN_H
#define BREVIK_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/dstring.h"
#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/* PullWhite: the first byte that is not white space. */
BREVIK_API const char *PullWhite(const char *text);
/* PullNonWhite: the first white space byte, or the end. */
BREVIK_API const char *PullNonWhite(const char *text);
/* PullPast: the first byte not in set (an empty set stops at once). */
BREVIK_API const char *PullPast(const char *text, const char *set);

/* PullWord: copies the bytes up to white space or the end, then skips the white space after them. */
BREVIK_API const char *PullWord(const char *text, char *buffer);
BREVIK_API const char *PullWordSized(const char *text, char *buffer, size_t size);
BREVIK_API const char *PullWordDS(const char *text, DString *ds);

/* PullDown: copies the bytes up to the first delimiter (or the end); returns the delimiter's position. */
BREVIK_API const char *PullDown(const char *text, const char *delimiters, char *buffer);
BREVIK_API const char *PullDownSized(const char *text, const char *delimiters, char *buffer, size_t size);
BREVIK_API const char *PullDownDS(const char *text, const char *delimiters, DString *ds);

/*
** PullBackDS: splits the last token off source.  last becomes the text after
** source's last delimiter (the whole source when there is none); source
** keeps everything up to and including that delimiter (empty when none).
*/
BREVIK_API void PullBackDS(DString *source, const char *delimiters, DString *last);

/*
** PullInteger: white space, an optional "-", decimal digits.  Values past
** 2147483647 saturate there, negative ones past -2147483648 there (the
** remaining digits are skipped).  No digit gives null and leaves *out
** unchanged.
*/
BREVIK_API const char *PullInteger(const char *text, int32_t *out);
/* PullHexInt: white space, hexadecimal digits (no prefix, no sign), kept in 32 bits. */
BREVIK_API const char *PullHexInt(const char *text, int32_t *out);
/*
** PullDouble: white space, an optional sign, white space, digits, an
** optional "." or "," and fraction digits, an optional exponent ("e" or "E",
** sign, at least one digit).  Null when no number was read (*out is left
** unchanged).  The value is the correctly rounded double of the text read,
** whatever the locale: infinity past the largest double, zero below half
** the smallest.  "inf", "infinity" and "nan" (any case), which the number
** writers give for those values, read as infinity and not-a-number.
** PullUDouble takes no sign.
*/
BREVIK_API const char *PullDouble(const char *text, double *out);
BREVIK_API const char *PullUDouble(const char *text, double *out);

/*
** PullQuoteWord: a word that may be double-quoted; inside quotes a
** backslash before a backslash or a double quote stands for that byte.
** Skips the white space after the word.  Null when a quote is not closed
** (the buffer holds what was read).
*/
BREVIK_API const char *PullQuoteWord(const char *text, char *buffer);
BREVIK_API const char *PullQuoteWordSized(const char *text, char *buffer, size_t size);
BREVIK_API const char *PullQuoteWordDS(const char *text, DString *ds);

/*
** QuoteWord: writes word so that PullQuoteWord reads it back unchanged;
** quoted when alwaysQuote is non-zero, when the word is empty, begins with a
** double quote or holds white space.  The buffer must hold 2 * strlen(word)
** + 3 bytes.  QuoteWordSized writes at most size bytes (always terminated)
** and returns 0, or 0x8000001e when the written word was cut.  QuoteWordDS
** sets the string to the written word.
*/
BREVIK_API void QuoteWord(char *buffer, const char *word, int32_t alwaysQuote);
BREVIK_API KxResult QuoteWordSized(char *buffer, size_t size, const char *word, int32_t alwaysQuote);
BREVIK_API void QuoteWordDS(DString *ds, const char *word, int32_t alwaysQuote);

/* ID4String: the code as four characters, most significant first, in one shared buffer. */
BREVIK_API const char *ID4String(uint32_t code);
/* StringID4: the first four bytes of text (space-filled) packed, first byte most significant. */
BREVIK_API uint32_t StringID4(const char *text);

BREVIK_END_DECLS

#endif
