/*
** The platform's glyph-outline service of system fonts (unit opalvnt,
** internal): a FreeType face that fontconfig found, at one pixel size.
**
** Outlines come in the native form of the platform's glyph service, the
** form the outline-font walker reads (all numbers little-endian):
**
**   contour: uint32 byte size (header and records), uint32 type 24,
**            start point (two 16.16 fixed numbers)
**   record:  uint16 type, uint16 count n, n points (two 16.16 numbers each):
**            type 1 lines to each point; type 2 a quadratic spline whose
**            points are off-curve controls except the last, with an
**            on-curve point at the midpoint of two consecutive controls;
**            type 3 cubic pieces, three points each (two controls, end)
**
** Coordinates are pixels, y upwards, from the glyph origin; FreeType's
** conic segments become type 2 records and its cubic ones type 3.  A
** contour is closed: a walker that ends away from the start point draws
** the closing line.
**
** Faces are opened and closed on one thread at a time (the FreeType
** library they share is made by the first and freed with the last).
*/
#ifndef BREVIK_OPALVNT_FONTFACE_H
#define BREVIK_OPALVNT_FONTFACE_H

#include <stdint.h>

#define OPAL_FONT_GLYPH_ERROR 0xFFFFFFFFu

typedef struct OPAL_FontFace OPAL_FontFace;

/*
** The outline font fontconfig matches for family (UTF-8, may be empty),
** style (a style name such as "Bold Italic", or null), weight (OpenType
** scale, 1 to 1000; 0 reads as 400) and italic, opened at pixels per em
** (at least 1); null when nothing scalable matches or FreeType fails.
*/
OPAL_FontFace *OPAL_FontFaceMatch(const char *family, const char *style, int32_t weight,
                                  int32_t italic, int32_t pixels);

/* Closes a face; null does nothing. */
void OPAL_FontFaceClose(OPAL_FontFace *face);

/* The family and style of the face's font file (UTF-8, the face's own). */
const char *OPAL_FontFaceFamily(const OPAL_FontFace *face);
const char *OPAL_FontFaceStyle(const OPAL_FontFace *face);

/*
** The native outline of character code (a Unicode code point; one the font
** lacks gives its missing-glyph outline): returns its byte size (0 for a
** glyph without outline, such as the space) and, when buffer is not null
** and size holds it, writes it there.  OPAL_FONT_GLYPH_ERROR when the
** glyph cannot be loaded or the outline does not fit in the form.
*/
uint32_t OPAL_FontFaceOutline(OPAL_FontFace *face, uint32_t code, uint32_t size, void *buffer);

/* The advance width of character code in whole pixels (rounded); 0 when the
** glyph cannot be loaded. */
int32_t OPAL_FontFaceAdvance(OPAL_FontFace *face, uint32_t code, int32_t *width);

#endif
