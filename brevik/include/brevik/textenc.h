/*
** Text-encoding objects (unit strm).
**
** A text-encoding object converts texts between two encodings of the text
** library (1 Western, 2 UTF-8, 3 Shift_JIS, 4 EUC-JP, 5 EUC-KR, 6 GB2312,
** 7 Big5; 0 the current language's).  Both its source and its target start
** as the current language's encoding (ParloEncoding).  It is a component
** object with the TextEncoding interface below; callers hold the interface
** pointer.
**
** Once the value types have started (ExoTypeStartup), objects are of the
** object type "textencoding" and plug-ins make them through the
** TextEncodingService interface of the "global" object (7753B6E4-CF23-
** 491E-89C1-2CA26BE5C89F): slot 3 (XObject *out) -> 0, or the failure.
** Before that an object of the same interface is made without a type.
*/
#ifndef BREVIK_TEXTENC_H
#define BREVIK_TEXTENC_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

#define TEXTENCODING_IID_TEXT "EE4989E5-F1E5-43D4-80CC-16F506EFD632"
#define TEXTENCODINGSERVICE_IID_TEXT "7753B6E4-CF23-491E-89C1-2CA26BE5C89F"

typedef XObject TextEncoding;

/*
** Method slots of the TextEncoding interface:
**   3  () -> the current language's encoding
**   4  () -> the source encoding         5  () -> the target encoding
**   6  (encoding) -> KxResult: sets the source; above 7 (or negative)
**      0x80000000 and no change
**   7  (encoding) -> KxResult: sets the target, likewise
**   8  (source text, destination, capacity) -> KxResult: converts
**   9  (text, selector) -> int32_t: the number of characters of text under
**      the target encoding (selector non-zero) or the source encoding
**   10 (text, uint32_t *code, int32_t *length, selector) -> char *: reads
**      one character under the selected encoding (ParloPullCharWithEncoding):
**      the position after it, null at the end
*/
#define TEXTENC_SLOT_LANGUAGE   3
#define TEXTENC_SLOT_SOURCE     4
#define TEXTENC_SLOT_TARGET     5
#define TEXTENC_SLOT_SETSOURCE  6
#define TEXTENC_SLOT_SETTARGET  7
#define TEXTENC_SLOT_CONVERT    8
#define TEXTENC_SLOT_COUNT      9
#define TEXTENC_SLOT_PULL       10

typedef int32_t (*TextEncodingGetFunc)(TextEncoding self);
typedef KxResult (*TextEncodingSetFunc)(TextEncoding self, int32_t encoding);
typedef KxResult (*TextEncodingConvertFunc)(TextEncoding self, const char *source,
                                            char *destination, int32_t capacity);
typedef int32_t (*TextEncodingCountFunc)(TextEncoding self, const char *text, int32_t target);
typedef char *(*TextEncodingPullFunc)(TextEncoding self, const char *text, uint32_t *code,
                                      int32_t *length, int32_t target);

BREVIK_BEGIN_DECLS

/*
** TextEncodingCreate: a new object holding one reference; null when memory
** ran out (nothing raised).
** TextEncodingDestroy: releases it (null does nothing).
**
** Conversion (slot 8), source s and target t (0 standing for the current
** language's encoding):
**   s equal to t, t 1, or s 1 with t other than 2: a copy cut to
**     capacity - 1 bytes and terminated (nothing when source and
**     destination are the same); 0.  The program's Western-language texts
**     are held in the system's own form, so nothing is converted into 1;
**   s 1 and t 2: from Windows-1252 into UTF-8;
**   s 2 or t 2 with the other a multi-byte set: between UTF-8 and the set
**     (Shift_JIS, EUC-KR, GB2312 and Big5 as Windows code pages 932, 949,
**     936 and 950, which hold them; EUC-JP as it is);
**   in those two cases (ParloConvertTextEncoding does the conversion)
**     each byte the source does not hold and each character the target
**     lacks becomes "?"; 0, or 0x80000000 when the converted text does not
**     fit (destination left as it was); source and destination may be the
**     same buffer;
**   any other pair: 0 when source and destination are the same buffer (the
**     text stays), else 0x80000000.
*/
BREVIK_API TextEncoding TextEncodingCreate(void);
BREVIK_API void TextEncodingDestroy(TextEncoding enc);

/* TextEncodingSetSource, TextEncodingSetTarget: slots 6 and 7 (null object 0x80000003). */
BREVIK_API KxResult TextEncodingSetSource(TextEncoding enc, int32_t encoding);
BREVIK_API KxResult TextEncodingSetTarget(TextEncoding enc, int32_t encoding);

/*
** TextEncodingConvertDS: source converted into destination as slot 8 does,
** without a length limit; a pair that is only copied copies (a string given
** as both is left as it is).  0; on failure (a pair that does not convert)
** destination is empty and the result 0x80000000.
*/
BREVIK_API KxResult TextEncodingConvertDS(TextEncoding enc, const DString *source, DString *destination);

BREVIK_END_DECLS

#endif
