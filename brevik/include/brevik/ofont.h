/*
** Outline fonts (unit image).
**
** An OFont turns character codes into glyph outlines, straight and cubic
** segments handed to two callbacks, and advance widths.  Two kinds stand
** behind one handle:
**
**   - PostScript Type 1 font programs read from files: plain (".pfa",
**     ".t1"), segmented (".pfb") or with a 256-byte resource header.  The
**     font's FullName, its private subroutines and the charstrings of 229
**     Latin glyphs are read; hints are ignored.  Character codes 0 to 255
**     map through ISOLatin1Encoding (152 is tilde, 153 trademark); every
**     other code and every code without a glyph builds ".notdef".
**     Coordinates and widths are the charstring's own units.
**   - System fonts, named "@T:" + display name + ":" + a description: the
**     font comes from the operating system's fonts (fontconfig and FreeType
**     here), character codes are Unicode code points, coordinates and
**     widths are device pixels divided by the font's divisor.  See
**     opalfont.h for the names that the font lists give.
**
** Names that OFontLoad takes:
**
**   "@T"                    null
**   "@T:" + display + ":" + description
**                           a system font (OPAL_FontFromDescription)
**   "@P:" + display + ":" + file
**                           a Type 1 font read at its first build
**   anything else           a Type 1 font file, read now
**
** Every font keeps a cache name that OFontLoad takes to load it again: a
** Type 1 file font's is "@P:" + FullName + ":" + file name.
**
** Failures of building and measuring are raised into the caller's
** checkpoint frame: 0x84500001 the font cannot be read or made, 0x84500002
** the glyph cannot be built, 0x84500003 a Type 1 file's segment header is
** short or wrong.  Each is first printed as a failed-check line of unit
** "font".
**
** A font is used by one thread at a time.  Type 1 fonts of their own may be
** built on different threads at once; system-font builds share one glyph
** buffer and run on one thread at a time, and system fonts are made and
** destroyed on one thread at a time.
*/
#ifndef BREVIK_OFONT_H
#define BREVIK_OFONT_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/ord.h"

#define OFONT_E_READ   ((KxResult)0x84500001u) /* font cannot be read or made */
#define OFONT_E_GLYPH  ((KxResult)0x84500002u) /* glyph cannot be built */
#define OFONT_E_HEADER ((KxResult)0x84500003u) /* short or wrong segment header */

/* Segment flags of the callbacks. */
#define OFONT_SEG_FIRST 0 /* first segment of a contour: its first point starts it */
#define OFONT_SEG_NEXT  1 /* a following segment */
#define OFONT_SEG_CLOSE 2 /* the closing line of a Type 1 closepath */

/* OFontGetList kinds. */
#define OFONT_LIST_INSTALLED 1

typedef struct OFont OFont;

/* A straight segment from (x0, y0) to (x1, y1); y is upwards. */
typedef void (*OFontLineFunc)(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t flag);
/* A cubic Bezier segment from (x0, y0) through (x1, y1) and (x2, y2) to (x3, y3). */
typedef void (*OFontCurveFunc)(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t flag);

/* One entry of OFontGetList: both texts are owned by the entry. */
typedef struct OFontListEntry {
  char *name;      /* display name, "DejaVu Sans Bold" */
  char *cacheName; /* the name OFontLoad takes */
} OFontListEntry;

BREVIK_BEGIN_DECLS

/*
** OFontLoad: the font of a name (see above), or null: for "@T", for a file
** that cannot be opened or does not begin with a Type 1 header, and for a
** "@T:" name without a second ":".  A Type 1 file that is recognised but
** cannot be read raises its failure (0x84500001 or 0x84500003) into the
** caller's frame; the partial font is freed.  Arms nothing in the caller's
** frame.
*/
BREVIK_API OFont *OFontLoad(const char *name);

/*
** OFontDestroy: frees the name and cache name, then the font (its kind's
** destroy function); returns that function's result (0).  Null gives 0.
*/
BREVIK_API int32_t OFontDestroy(OFont *font);

/* OFontName: the display name, "" when the font has none.  Null gives "". */
BREVIK_API const char *OFontName(OFont *font);

/* OFontCacheName: the cache name, or null. */
BREVIK_API const char *OFontCacheName(OFont *font);

/* OFontWinding: 0 for Type 1 fonts, 1 for system fonts. */
BREVIK_API int32_t OFontWinding(OFont *font);

/*
** OFontBuildChar: hands the outline of character code to the callbacks
** (either may be null) and returns its advance width (16-bit, sign-
** extended).  Raises 0x84500001, 0x84500002 or 0x84500003 (see above) and
** whatever a callback raises; nothing stays armed.
*/
BREVIK_API int32_t OFontBuildChar(OFont *font, int32_t code, OFontLineFunc line,
                                  OFontCurveFunc curve, void *user);

/*
** OFontCharWidth: the advance width of character code without drawing; 0
** for fonts that have no width function (Type 1 fonts: build instead).
** Raises as OFontBuildChar does.
*/
BREVIK_API int32_t OFontCharWidth(OFont *font, int32_t code);

/*
** OFontGetList: kind 1 fills list (made empty first; its old elements are
** the caller's) with one OFontListEntry per installed font of the text
** library's font list, sorted by display name under the current language,
** and returns their number.  Other kinds return 0 and leave list alone.
** Out of memory raises 0x80000002 with the list freed.  The list is freed
** with OFontFreeList.
*/
BREVIK_API int32_t OFontGetList(int32_t kind, Ord *list);

/* OFontFreeList: frees every entry with its texts, then the list's storage. */
BREVIK_API void OFontFreeList(Ord *list);

/*
** The shared glyph buffer of system-font builds: AddRef counts one more
** system font; the Release that drops the count to 0 frees the buffer.  A
** plain counter: fonts are made and destroyed on one thread at a time.
*/
BREVIK_API void OFontSharedBufferAddRef(void);
BREVIK_API void OFontSharedBufferRelease(void);

BREVIK_END_DECLS

#endif
