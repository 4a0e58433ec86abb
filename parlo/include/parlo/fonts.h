/*
** Installed fonts.
**
** Two lists built on first use from Qt's font database: the font list, one
** entry per family and style ("DejaVu Sans Bold"), and the family list, one
** entry per family.  Each entry pairs a display name with a cache name,
** "@T:" + name + ":" + Qt's description of a 1000-point instance, which
** identifies the font completely.  Texts are in the local 8-bit encoding,
** belong to the list and stay valid until the last ParloShutdown.
**
** Qt's font database needs a QGuiApplication; without one the lists stay
** empty (headless programs create one with the "offscreen" platform).
** The first call that builds a list must not race with another call.
*/
#ifndef PARLO_FONTS_H
#define PARLO_FONTS_H

#include <stdint.h>
#include <parlo/export.h>

/* Filled by ParloFont and ParloFontFamily. */
typedef struct ParloFontRecord {
  char name[32];    /* NUL-terminated; longer names are cut to 31 bytes */
  int32_t reserved; /* always 0 */
  int32_t size;     /* in points */
} ParloFontRecord;

PARLO_BEGIN_DECLS

/* Number of entries. */
PARLO_API int32_t ParloFontCount(void);
PARLO_API int32_t ParloFontFamilyCount(void);

/* An entry's name or cache name; null when index < 0 or >= the count. */
PARLO_API const char *ParloFontName(int32_t index);
PARLO_API const char *ParloFontFamilyName(int32_t index);
PARLO_API const char *ParloFontCacheName(int32_t index);
PARLO_API const char *ParloFontFamilyCacheName(int32_t index);

/* Index of the first entry whose name (cache name) ParloCompare finds equal
** to text; when none is and exact is 0, of the first entry that begins with
** text compared case-free; else -1. */
PARLO_API int32_t ParloFontLookupByName(const char *text, int32_t exact);
PARLO_API int32_t ParloFontFamilyLookupByName(const char *text,
                                              int32_t exact);
PARLO_API int32_t ParloFontLookupByCacheName(const char *text, int32_t exact);
PARLO_API int32_t ParloFontFamilyLookupByCacheName(const char *text,
                                                   int32_t exact);

/* Fills *record (zeroed first) and answers 1, or answers 0.  ParloFont:
** index -1 is the interface font "Tahoma" (size 9 under "ja", else 8),
** -2 "Courier New" size 8, an index of the font list that entry at size 8.
** ParloFontFamily: an index of the family list at size 8; nothing else. */
PARLO_API int32_t ParloFont(int32_t index, ParloFontRecord *record);
PARLO_API int32_t ParloFontFamily(int32_t index, ParloFontRecord *record);

PARLO_END_DECLS

#endif
