/*
** System fonts of the platform layer (unit opalvnt).
**
** A system-font name is "@T:" + a display name without ":" + ":" + a Qt
** font description (QFont::toString's text: family, point size, pixel
** size, style hint, weight, style, underline, strike-out, fixed pitch, a
** reserved field and an optional style name, separated by commas).  The
** text library's font lists give every installed font such a name, at
** 1000 points.  The display name travels only inside the cache name.
**
** Here the native font is a FreeType face that fontconfig matches for the
** Qt font's family, style name, weight and slant, at the Qt font's pixel
** size, or at one pixel per point when the description gives a point size
** (a 1000-point font has 1000 pixels per em).  Outlines and advance widths
** come from that face, unhinted; character codes are Unicode code points.
**
** A name whose description names no installed family gets fontconfig's
** nearest font, as Qt does.  Fonts are made and destroyed on one thread at
** a time (see ofont.h).
*/
#ifndef BREVIK_OPALFONT_H
#define BREVIK_OPALFONT_H

#include "brevik/export.h"
#include "brevik/ofont.h"

BREVIK_BEGIN_DECLS

/*
** OPAL_FontFromDescription: a new system font for name, or null when the
** text after "@T:" holds no ":" (nothing is allocated then).  Its name is
** the Qt font's family (Latin-1), its cache name a copy of name, winding
** 1, divisor 1; it counts one user of the shared glyph buffer.  A
** description Qt does not take still gives a font (Qt's default font, as
** QFont::fromString left it).  When no face can be opened the font has no
** native handle and its first build raises 0x84500001.  Out of memory
** raises 0x80000002 with nothing kept.
*/
BREVIK_API OFont *OPAL_FontFromDescription(const char *name);

/*
** OPAL_FontRelease: the destroy function of system fonts, called by
** OFontDestroy after it freed the names: closes the native face, frees the
** Qt font and the record (null does nothing) and drops one user of the
** shared glyph buffer.  Returns 0.
*/
BREVIK_API int32_t OPAL_FontRelease(OFont *font);

BREVIK_END_DECLS

#endif
