/*
** Comparison, matching, search and capitalisation under the current
** interface language (see lang.h).
**
** ParloCompare is the string order of every sorted name array: a natural
** order in which runs of digits compare by value.  It is a strict weak
** order and answers 0 only for texts that are equal byte for byte.
*/
#ifndef PARLO_COMPARE_H
#define PARLO_COMPARE_H

#include <stdint.h>
#include <parlo/export.h>

/* ParloCapitalize flags. */
#define PARLO_CAP_KEEP_MIXED 1 /* "en": leave a mixed-case text unchanged */
#define PARLO_CAP_KEEP_MODE 4  /* apply the starting case to every character */
#define PARLO_CAP_LOWER 8      /* start in lower case */

/* ParloMatch flags. */
#define PARLO_MATCH_NOCASE 1   /* compare through ParloCharUpper */
#define PARLO_MATCH_PATTERN 2  /* the pattern holds wildcard elements */
#define PARLO_MATCH_ANYWHERE 4 /* find the pattern anywhere in the text */
#define PARLO_MATCH_COUNT 8    /* compare only the first count characters */

PARLO_BEGIN_DECLS

/* Changes the case of text in place.  Without flags the first character
** is upper-cased and the rest lower-cased; PARLO_CAP_LOWER starts in lower
** case; PARLO_CAP_KEEP_MODE keeps the starting case for every character;
** PARLO_CAP_KEEP_MIXED ("en" only) leaves a text holding both upper- and
** lower-case letters as it is.  The multi-byte languages change ASCII and
** full-width letters only.  A null text is ignored. */
PARLO_API void ParloCapitalize(char *text, int32_t flags);

/* One character's case change by the current language's rules; codes
** that are no letter come back unchanged. */
PARLO_API uint32_t ParloCharUpper(uint32_t code);
PARLO_API uint32_t ParloCharLower(uint32_t code);

/* Natural order: negative when a sorts before b, 0 when equal, positive
** after (only the sign means anything).  A null text is the empty text.
** Runs of up to 9 digits compare by value, then the run with more leading
** zeros first (file007 < file07 < file7); two runs of 10 or more digits
** compare character by character, and such a run sorts before a shorter
** one.  Other characters compare by the "en" collation weights (digits
** before letters, each upper-case letter just before its lower-case twin)
** or, in the multi-byte languages, by character code. */
PARLO_API int32_t ParloCompare(const char *a, const char *b);

/* 1 when text matches pattern under flags (PARLO_MATCH_*), else 0.  With
** PARLO_MATCH_COUNT only the first count characters of text take part.
** Plain mode compares character by character; PARLO_MATCH_ANYWHERE
** rescans from the failing character after a partial match.  Pattern mode
** elements: 'x literal, * any run, #? any run, #e e repeated, ? any one
** character, ~e one character e does not match, [...] class with lo-hi
** ranges, (a|b|...) alternatives; a malformed pattern answers 0, and so
** does a group repeated more than about a thousand times in a row.  Null
** texts read as empty. */
PARLO_API int32_t ParloMatch(const char *text, const char *pattern,
                             int32_t flags, int32_t count);

/* ParloMatch over single bytes with the Latin case rules, whatever the
** language.  PARLO_MATCH_ANYWHERE is not supported; in pattern mode a text
** used up before the pattern matches. */
PARLO_API int32_t ParloMatchInternal(const char *text, const char *pattern,
                                     int32_t flags, int32_t count);

/* First byte of text equal to the low byte of character, or with last
** non-zero the last one; character 0 finds the terminator.  Null when not
** found or for a null text.  The search is by byte in every language. */
PARLO_API char *ParloSearch(const char *text, uint32_t character,
                            int32_t last);

PARLO_END_DECLS

#endif
