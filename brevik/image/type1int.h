/*
** The glyph tables of the Type 1 reader (unit image, internal; see
** type1tab.cpp).
*/
#ifndef BREVIK_IMAGE_TYPE1INT_H
#define BREVIK_IMAGE_TYPE1INT_H

#include <stdint.h>

#include "image/fontint.h"

/* The index of a kept glyph name, -1 for any other name. */
int32_t Type1GlyphIndex(const char *name);
/* The name of a glyph index, null out of range. */
const char *Type1GlyphName(int32_t index);
/* The glyph of a character code in the text encoding, 0 (".notdef") for none. */
int32_t Type1TextGlyph(int32_t code);
/* The glyph of a code in the accent encoding, 0 for none. */
int32_t Type1AccentGlyph(int32_t code);

#endif
