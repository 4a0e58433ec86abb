/*
** Text hints of brevik1804 (unit strm): how an integer setting is shown
** and read as text: one of a list of named choices, a set of one-letter
** flags, or a plain number between limits; the same tables carry limits of
** floating-point settings, a format name, a user-facing name and the name
** of the choice list.
**
** A hint table is an array of {value, name} entries ended by an entry whose
** name is null; that last entry's value is the table's default.  The first
** character of a name gives the entry's kind:
**   an ASCII letter   a choice name (consecutive choices of equal value are
**                     aliases of one choice; the first is the one written);
**   "=" name          the name of the choice list, allowed among choices;
**   "+" character     a flag: the character is its letter, the value its mask;
**   "&min", "&max"    integer limits (any case);
**   "%min", "%max"    floating-point limits in ten-thousandths (any case);
**   "%minDegrees", "%maxDegrees"  angle limits in ten-thousandths of a degree;
**   "@" markers name  a format: ">" write-only and "[]" sequence may precede it;
**   "#" name          the user-facing name of the setting.
** A choice table holds at least one choice and nothing but choices and "="
** entries; only choice tables have choices for encoding, decoding and
** counting.  A null table counts as empty everywhere.
**
** Status codes (not failures) of the encoder and of the decoders that
** report one: 0 the text came from the table's names; TEXTHINT_NOTCHOICE a
** choice table without the value; TEXTHINT_NOCHOICES a table without
** choices (or no table).
*/
#ifndef BREVIK_TEXTHINT_H
#define BREVIK_TEXTHINT_H

#include <stdint.h>
#include <brevik/dstring.h>
#include <brevik/export.h>

typedef struct TextHint {
  int32_t value;
  const char *name;
} TextHint;

#define TEXTHINT_NOTCHOICE ((int32_t)0x06200001)
#define TEXTHINT_NOCHOICES ((int32_t)0x06200002)

BREVIK_BEGIN_DECLS

/*
** The value that text names under table.  Null text gives the default; a
** text beginning with a decimal integer gives that number; otherwise the part
** before the first "+" is matched, ignoring ASCII case, against the entries
** whose names begin with a letter (first match, 0 when none), and each
** character after the "+" ors in the value of every entry "+<character>"
** (case counts).  When neither matched the result is the default.  Numbers
** and matches are limited by "&max" and "&min".  Raises nothing.
*/
BREVIK_API int32_t TextHintDecode(const char *text, const TextHint *table);

/*
** TextHintDecode2: as TextHintDecode, and *status (may be null) tells
** whether the table knew the text: a number against a choice table is
** TEXTHINT_NOTCHOICE unless a choice has that value; a number, name or
** flags against a table without choices TEXTHINT_NOCHOICES (a number
** without a table too); else 0.
** TextHintDecodeResult: the same with the status as the result and the
** value through out (may be null).
*/
BREVIK_API int32_t TextHintDecode2(const char *text, const TextHint *table, int32_t *status);
BREVIK_API int32_t TextHintDecodeResult(const char *text, const TextHint *table, int32_t *out);

/*
** TextHintEncodeDS: value as text into ds and its status.  Without a table
** the number ("%d"); else the value limited by "&min" and "&max"; a choice
** table gives the first name of its choice of that value (else the number);
** another table gives "+" and the letters of every flag that shares a bit
** with the value, in table order (else the number).  Out of memory raises
** 0x80000002.
** TextHintEncode: the same copied into buffer, which must hold the longest
** text the table can give (a choice name, or "+" and every flag letter, or
** 11 characters), or, when buffer is null, into a 256-byte block of the
** calling thread's rolling buffer (cut to 255 characters); returns that
** buffer, null on failure.  Deprecated: logs "TextHintEncode()/
** TextHintEncode2() are unsafe -- use TextHintEncodeDS() instead\n" at
** debug level 3.
*/
BREVIK_API int32_t TextHintEncodeDS(int32_t value, const TextHint *table, DString *ds);
BREVIK_API char *TextHintEncode(int32_t value, const TextHint *table, char *buffer);

/* TextHintFind: the name of the first entry of that value (any kind), or null. */
BREVIK_API const char *TextHintFind(int32_t value, const TextHint *table);

/* TextHintLimit: value limited by every "&min" and "&max" entry in table order. */
BREVIK_API int32_t TextHintLimit(int32_t value, const TextHint *table);

/*
** TextHintFloatLimit: value limited in table order by every "%max",
** "%maxDegrees" (value / 10000, no conversion to radians), "&max" (the
** plain value) entry and their "min" twins.
*/
BREVIK_API double TextHintFloatLimit(double value, const TextHint *table);

/*
** TextHintHasMin / TextHintHasMax: 1 when the table has a lower / upper
** limit; the first of "%minDegrees" (value / 10000 * pi / 180), "&min" (the
** value) and "%min" (value / 10000) decides, its value through both outs
** (the integer out rounded to nearest, halves away from zero); 0 without
** one.  The outs may be null.
** TextHintHasMinDegrees / TextHintHasMaxDegrees: the first "%minDegrees" /
** "%maxDegrees" entry in radians.
*/
BREVIK_API int32_t TextHintHasMin(const TextHint *table, int32_t *intOut, double *doubleOut);
BREVIK_API int32_t TextHintHasMax(const TextHint *table, int32_t *intOut, double *doubleOut);
BREVIK_API int32_t TextHintHasMinDegrees(const TextHint *table, double *out);
BREVIK_API int32_t TextHintHasMaxDegrees(const TextHint *table, double *out);

/*
** TextHintChoiceCount: the number of distinct choices, 0 for a table that
** is not a choice table.  TextHintChoiceByIndex: the entry that starts the
** index-th distinct choice (0-based), skipping other entries; null past the
** end.  TextHintHasChoices: counts distinct choices and "+" entries
** (either out may be null); 1 when either count is non-zero.
*/
BREVIK_API int32_t TextHintChoiceCount(const TextHint *table);
BREVIK_API const TextHint *TextHintChoiceByIndex(const TextHint *table, int32_t index);
BREVIK_API int32_t TextHintHasChoices(const TextHint *table, int32_t *choices, int32_t *flags);

/* Whether the entry at index (-1: the first entry) is a choice name / a flag; 0 past the end. */
BREVIK_API int32_t TextHintIsChoice(const TextHint *table, int32_t index);
BREVIK_API int32_t TextHintIsFlag(const TextHint *table, int32_t index);

/* TextHintChoiceType: the text after "=" of the first "=" entry, or null. */
BREVIK_API const char *TextHintChoiceType(const TextHint *table);

/*
** TextHintFormatType: the first "@" entry's name after its markers, or null.
** TextHintFormatWriteOnly / TextHintFormatIsSeq: whether the first "@"
** entry is marked ">" / "[]" (the markers in either order).
*/
BREVIK_API const char *TextHintFormatType(const TextHint *table);
BREVIK_API int32_t TextHintFormatWriteOnly(const TextHint *table);
BREVIK_API int32_t TextHintFormatIsSeq(const TextHint *table);

/* TextHintUserName: the text after "#" of the first "#" entry, or null. */
BREVIK_API const char *TextHintUserName(const TextHint *table);

/* TextHintBoolean: the built-in table "no" 0, "yes" 1, "false" 0, "true" 1, default 0. */
BREVIK_API const TextHint *TextHintBoolean(void);

/*
** TextHintDuplicate: a heap copy of the table (its entries, the end entry
** and a copy of every name); null for null.  Out of memory raises
** 0x80000002 after freeing what was copied.
** TextHintFreeDuplicate (and its twin TextHintFree): frees such a copy;
** null does nothing.
*/
BREVIK_API TextHint *TextHintDuplicate(const TextHint *table);
BREVIK_API void TextHintFreeDuplicate(TextHint *copy);
BREVIK_API void TextHintFree(TextHint *copy);

BREVIK_END_DECLS

#endif
