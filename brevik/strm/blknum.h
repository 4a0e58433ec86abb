/*
** Numbers of the text and XML block forms (unit strm): the one formatter
** and the one reader of value words, shared by both forms, so a value
** reads back the same whichever form wrote it.
*/
#ifndef BREVIK_STRM_BLKNUM_H
#define BREVIK_STRM_BLKNUM_H

#include <stddef.h>
#include <stdint.h>

/*
** The value kinds of the array slots, in slot order (I1, I2, I4, U1, U2,
** U4, FP, FP8).
*/
enum BlkValueKind { BLKV_I1, BLKV_I2, BLKV_I4, BLKV_U1, BLKV_U2, BLKV_U4, BLKV_FP, BLKV_FP8 };

/*
** Formats value i of the array as one word into out (at least
** BLK_VALUE_CHARS bytes; no terminator) and returns the bytes written:
** signed values in decimal, unsigned ones in lower-case hexadecimal, floats
** and doubles in the shortest form that reads back to the same value, in
** the style of "%g" (so a normal value that "%g" writes exactly keeps its
** "%g" text, and older files read the same).  Never depends on the locale.
*/
#define BLK_VALUE_CHARS 32
size_t BlkFormatValue(char *out, int kind, const void *values, int32_t i);

/*
** Reads the number at the start of word as value i of the array: decimal
** for the signed kinds (PullInteger), hexadecimal for the unsigned ones
** (PullHexInt), PullDouble for floats and doubles, stored in the kind's
** width; what follows the number is ignored.  1 when a value was stored,
** 0 (nothing stored) when word does not start with a number.  Never
** depends on the locale; every word BlkFormatValue writes reads back to
** the value it was written from.
*/
int BlkParseValue(const char *word, int kind, void *values, int32_t i);

#endif
