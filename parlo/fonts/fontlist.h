// The installed-font lists.  Internal to parlo1804.
#ifndef PARLO_FONTS_FONTLIST_H
#define PARLO_FONTS_FONTLIST_H

#include <parlo/fonts.h>

namespace parlo {

// Frees both lists and leaves them empty (built again on next use).
void fontListsFree();

// The Font slot: -1 interface font at interfaceSize, -2 fixed font, an
// index of the font list.  The FontFamily slot.
int32_t fontOp(int32_t index, ParloFontRecord *record, int32_t interfaceSize);
int32_t fontFamilyOp(int32_t index, ParloFontRecord *record);

}  // namespace parlo

#endif
