/*
** Dynamic strings and text formatting (unit util).
**
** A DString is a growable zero-terminated byte string owned by whoever
** embeds it.  A string without a buffer reads as the empty text.  Editing
** operations that do not fit take a buffer of exactly the new length plus 1;
** the byte-position operations and DSprintf grow by doubling (at least 64).
** Texts are bytes; case operations are ASCII-only.
**
** A null text counts as the empty text.  A negative position counts from
** the end: position + length + 1, so -1 is the end.  Out of memory raises
** 0x80000002; an explicit negative length, or a text too long for a 32-bit
** count, prints the failed-check line and raises 0x80000003.
*/
#ifndef BREVIK_DSTRING_H
#define BREVIK_DSTRING_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"

BREVIK_BEGIN_DECLS

typedef struct DString {
  char   *buffer;    /* null while the string has never held text */
  int32_t capacity;  /* size of buffer in bytes, 0 without one */
} DString;

/* Records. */
BREVIK_API void DStringInit(DString *ds);
/* DStringCreate: a zero-filled heap record; null when OOM cannot be passed on. */
BREVIK_API DString *DStringCreate(void);
BREVIK_API void DStringDestroy(DString *ds);
/* DStringFree: releases the buffer and leaves the record empty. */
BREVIK_API void DStringFree(DString *ds);
/* DStringFreeArm: DStringFree in the shape of a kind-1 checkpoint action
** (CkptArm1 with the record's address). */
BREVIK_API void DStringFreeArm(void *ds);
/* DStringClear: empties the text, keeps the buffer. */
BREVIK_API void DStringClear(DString *ds);

/* Reading. */
BREVIK_API const char *DStringString(const DString *ds);
BREVIK_API int32_t DStringLength(const DString *ds);
BREVIK_API int32_t DStringIsSame(const DString *ds, const char *text);
/*
** DStringGet: copies the text and its terminator into buffer; raises
** 0x8000001e (no printed line) when the length is not smaller than size.
** DStringGetRC returns 0x8000001e instead of raising.  Both return 0 on
** success.
*/
BREVIK_API KxResult DStringGet(const DString *ds, char *buffer, int32_t size);
BREVIK_API KxResult DStringGetRC(const DString *ds, char *buffer, int32_t size);

/* Editing. */
BREVIK_API void DStringSet(DString *ds, const char *text);
BREVIK_API void DStringAppend(DString *ds, const char *text);
BREVIK_API void DStringAppendN(DString *ds, const void *data, int32_t n);
/* DStringAppendSep: appends separator first when text is not empty and the string is not empty. */
BREVIK_API void DStringAppendSep(DString *ds, const char *separator, const char *text);
BREVIK_API void DStringInsert(DString *ds, const char *text, int32_t position);
BREVIK_API void DStringInsertN(DString *ds, const void *data, int32_t position, int32_t n);
BREVIK_API void DStringReplace(DString *ds, const char *text, int32_t position, int32_t count);
BREVIK_API void DStringReplaceN(DString *ds, const void *data, int32_t position, int32_t count, int32_t n);
/* DStringSetChar: stores one byte at position, growing by doubling; writes no terminator. */
BREVIK_API void DStringSetChar(DString *ds, int32_t position, int byte);
/* DStringSetRun: stores count bytes from position on; returns position + count. */
BREVIK_API int32_t DStringSetRun(DString *ds, int32_t position, const void *bytes, int32_t count);
BREVIK_API void DStringUpperCase(DString *ds);
BREVIK_API void DStringLowerCase(DString *ds);
/* DStringStripMarkup: removes inline markup (0x03 runs) in place. */
BREVIK_API void DStringStripMarkup(DString *ds);

/*
** DSprintf: formats printf-style into the string's buffer (growing it by
** doubling to fit the whole output) and returns the text.  A format the C
** library cannot format prints the failed-check line and raises 0x80000003.
*/
BREVIK_API char *DSprintf(DString *ds, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/*
** PrintfLength: twice a quick size estimate of format with its arguments.
** It is an estimate, not a bound; DSprintf does not rely on it.
*/
BREVIK_API int32_t PrintfLength(va_list args, const char *format);

/*
** Reading through a callback.  The reader fills buffer (size bytes) and
** returns a KxResult; 0x8000001e asks for a bigger buffer, and the read is
** retried with twice the size.  On success the string takes the buffer and
** the reader's result is returned.  On any other failure the string keeps
** its previous text; the code is raised to the caller's frame when raise is
** non-zero, else returned.  A missing reader counts as 0x80000003.
** The Min forms first make sure the string's buffer holds minimum bytes.
*/
typedef KxResult (*DStringReader)(void *user, char *buffer, int32_t size);
typedef KxResult (*DStringReader2)(void *user, void *extra, char *buffer, int32_t size);

BREVIK_API KxResult DStringRead(DString *ds, DStringReader reader, void *user, int32_t raise);
BREVIK_API KxResult DStringRead2(DString *ds, DStringReader2 reader, void *user, void *extra, int32_t raise);
BREVIK_API KxResult DStringReadMin(DString *ds, DStringReader reader, void *user, int32_t raise, int32_t minimum);
BREVIK_API KxResult DStringRead2Min(DString *ds, DStringReader2 reader, void *user, void *extra,
                                    int32_t raise, int32_t minimum);

/*
** Fixed buffers.
** SafeStrncpy: copies at most size-1 bytes and terminates; 0, or 0x8000001e
** when cut.  Null text empties the buffer and returns KXe_FAILED.  size < 1
** writes nothing: 0x8000001e for a non-empty text, 0 for an empty one.
** SafeStrcat: appends within size, always terminated; 0 or 0x8000001e when
** cut; null text empties the buffer and returns KXe_FAILED.
** StringOut: copies text (null as empty) when its length is below size and
** returns 0; otherwise writes nothing and returns 0x8000001e.
** StringStripMarkup: copies text without inline markup into buffer (which
** must hold strlen(text) + 1 bytes); returns buffer, null for null text.
*/
BREVIK_API KxResult SafeStrncpy(char *buffer, const char *text, int32_t size);
BREVIK_API KxResult SafeStrcat(char *buffer, const char *text, int32_t size);
BREVIK_API KxResult StringOut(const char *text, char *buffer, int32_t size);
BREVIK_API char *StringStripMarkup(const char *text, char *buffer);

/* Characters and comparison (ASCII). */
BREVIK_API int UpperCase(int c);
BREVIK_API int LowerCase(int c);
/*
** CIstrcmp: -1, 0 or 1 ignoring ASCII case; strings equal but for case are
** 0 when equalIfSame is non-zero, else ordered byte by byte.
** CIstrncmp: the same over at most n characters, 0 when equal but for case.
*/
BREVIK_API int32_t CIstrcmp(const char *a, const char *b, int32_t equalIfSame);
BREVIK_API int32_t CIstrncmp(const char *a, const char *b, int32_t n);
/* Jibberish: replaces every ASCII letter of text by c in the letter's case; returns text. */
BREVIK_API char *Jibberish(char *text, int c);
/*
** InternalIdentOK: 1 (or allowUpper for an upper-case first letter) when
** text is a valid internal identifier: a lower-case letter (upper-case when
** allowUpper) or one of firstExtra first, then letters, digits or bytes of
** extra.  Else 0, with a warning above debug level 2.
*/
BREVIK_API int32_t InternalIdentOK(const char *text, int32_t allowUpper, const char *extra,
                                   const char *firstExtra);

/* Rich-text stripping through a stripper installed by the host. */
typedef const char *(*StripRichTextFunc)(const char *text, int32_t flags);
BREVIK_API const char *StringStripRichText(const char *text, int32_t flags);
BREVIK_API void Msg_SetStripRichTextFunc(StripRichTextFunc stripper);

BREVIK_END_DECLS

#endif
