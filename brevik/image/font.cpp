/*
** Outline fonts: the entry points, the installed-font list, the shared
** glyph buffer and the system-font outline and width builders (see
** ofont.h).  The Type 1 reader is type1.cpp; system-font records are made
** by OPAL_FontFromDescription (opalvnt/font.cpp).
*/
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <parlo/compare.h>
#include <parlo/fonts.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/opalfont.h"
#include "brevik/token.h"
#include "image/fontint.h"
#include "opalvnt/fontface.h"

namespace {

/* The outlines the platform hands back, shared by every system font. */
struct GlyphBuffer {
  uint8_t *bytes;
  uint32_t size;
};

GlyphBuffer gGlyphs;
int32_t gSystemFonts; /* system-font records alive */

void FreeGlyphBuffer(void) {
  FreeHeap(gGlyphs.bytes, gGlyphs.size);
  gGlyphs.bytes = NULL;
  gGlyphs.size = 0;
}

/* ---- Making a handle from a "@T:" cache name ------------------------------------ */

/* "@T:" display ":" size escapement orientation weight flags charset
** pitch-and-family, then blanks and the face name. */
struct LogicalFont {
  int32_t size, escapement, orientation, weight, flags, charset, pitch;
  const char *face;
};

const char *ParseLogicalFont(const char *cache, LogicalFont *lf) {
  const char *p = strlen(cache) > 3 ? strchr(cache + 3, ':') : NULL;
  if (!p)
    return NULL;
  p++;
  int32_t *fields[] = {&lf->size,  &lf->escapement, &lf->orientation, &lf->weight,
                       &lf->flags, &lf->charset,    &lf->pitch};
  for (int32_t *field : fields) {
    p = PullInteger(p, field);
    if (!p)
      return NULL;
  }
  while (*p == ' ' || *p == '\t')
    p++;
  lf->face = p;
  return p;
}

/* The pixels per em of a logical height: -size; GDI's 0 is its default. */
int32_t PixelsOf(int32_t size) {
  if (size == 0)
    return 16;
  if (size < 0)
    return size == INT32_MIN ? INT32_MAX : -size;
  return size;
}

/*
** Makes the record's handle from its cache name: the names are taken out
** (and put back on failure), a face matching the logical description is
** opened, the names are written again in their normal form and the divisor
** set.  Raises 0x84500001 when the name does not parse or no face matches.
*/
void MakeHandle(OFontSystem *f) {
  char *oldName = f->font.name;
  char *oldCache = f->font.cacheName;
  f->font.name = NULL;
  f->font.cacheName = NULL;
  CkptArm2(0, CkptAssignPtr, &f->font.name, oldName);
  CkptArm2(0, CkptAssignPtr, &f->font.cacheName, oldCache);
  LogicalFont lf;
  memset(&lf, 0, sizeof lf);
  if (!oldCache || !ParseLogicalFont(oldCache, &lf)) {
    DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_READ, "system font name", oldCache ? oldCache : "(none)");
    return;
  }
  int32_t italic = lf.flags & 1, underline = (lf.flags >> 1) & 1, strike = (lf.flags >> 2) & 1;
  char *name = OFontFormat("%s %d%s", lf.face, (int)lf.weight, italic ? " Italic" : "");
  CkptArm1(0, StringFreeArm, name);
  char *cache = OFontFormat("@T:%s:%d %d %d %d %d %d %d %s", name, (int)lf.size,
                            (int)lf.escapement, (int)lf.orientation, (int)lf.weight,
                            (int)(italic + 2 * underline + 4 * strike), (int)lf.charset,
                            (int)lf.pitch, lf.face);
  CkptArm1(0, StringFreeArm, cache);
  OPAL_FontFace *face =
      OPAL_FontFaceMatch(lf.face, NULL, lf.weight, italic, PixelsOf(lf.size));
  if (!face) {
    DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_READ, "no font for", oldCache);
    return;
  }
  f->handle = face;
  f->size = lf.size;
  f->divisor = (int16_t)(lf.size <= 1024 ? 1 : (lf.size / 1024 > 32767 ? 32767 : lf.size / 1024));
  f->font.name = name;
  f->font.cacheName = cache;
  StringFree(oldName);
  StringFree(oldCache);
}

void NeedHandle(OFontSystem *f) {
  if (f->handle)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MakeHandle(f);
  CkptEnd();
}

/* ---- Walking a native outline ----------------------------------------------------- */

struct Walk {
  OFontLineFunc line;
  OFontCurveFunc curve;
  void *user;
  int32_t divisor;
  int32_t x, y;  /* current point */
  int32_t flag;
};

uint32_t U16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t U32(const uint8_t *p) { return U16(p) | U16(p + 2) << 16; }

/* A point's integer part (the 16.16 number's upper half), divided. */
void PointAt(const Walk *w, const uint8_t *p, int32_t *x, int32_t *y) {
  *x = ((int32_t)U32(p) >> 16) / w->divisor;
  *y = ((int32_t)U32(p + 4) >> 16) / w->divisor;
}

void LineTo(Walk *w, int32_t x, int32_t y, int32_t flag) {
  if (w->line)
    w->line(w->user, w->x, w->y, x, y, flag);
  w->x = x;
  w->y = y;
  w->flag = OFONT_SEG_NEXT;
}

void CurveTo(Walk *w, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3) {
  if (w->curve)
    w->curve(w->user, w->x, w->y, x1, y1, x2, y2, x3, y3, w->flag);
  w->x = x3;
  w->y = y3;
  w->flag = OFONT_SEG_NEXT;
}

/* A quadratic piece from the current point over (qx, qy) to (x, y), raised
** to the cubic that draws it. */
void QuadTo(Walk *w, int32_t qx, int32_t qy, int32_t x, int32_t y) {
  CurveTo(w, (w->x + 2 * qx) / 3, (w->y + 2 * qy) / 3, (2 * qx + x) / 3, (2 * qy + y) / 3, x, y);
}

/* A failed check of the outline's form: raises 0x84500002; false when
** there is no frame to take it. */
bool BadOutline(const char *what) {
  DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_GLYPH, "native outline", what);
  return false;
}

/* One segment record of n points at p. */
bool WalkRecord(Walk *w, uint32_t type, uint32_t n, const uint8_t *p) {
  int32_t x, y, x2, y2;
  switch (type) {
  case 1:
    for (uint32_t i = 0; i < n; i++) {
      PointAt(w, p + 8 * i, &x, &y);
      LineTo(w, x, y, w->flag);
    }
    return true;
  case 2:
    if (n < 2)
      return BadOutline("short spline");
    for (uint32_t i = 0; i + 2 < n; i++) {
      PointAt(w, p + 8 * i, &x, &y);
      PointAt(w, p + 8 * (i + 1), &x2, &y2);
      QuadTo(w, x, y, (x + x2) / 2, (y + y2) / 2);
    }
    PointAt(w, p + 8 * (n - 2), &x, &y);
    PointAt(w, p + 8 * (n - 1), &x2, &y2);
    QuadTo(w, x, y, x2, y2);
    return true;
  case 3:
    if (n == 0 || n % 3)
      return BadOutline("cubic spline");
    for (uint32_t i = 0; i < n; i += 3) {
      int32_t x3, y3;
      PointAt(w, p + 8 * i, &x, &y);
      PointAt(w, p + 8 * (i + 1), &x2, &y2);
      PointAt(w, p + 8 * (i + 2), &x3, &y3);
      CurveTo(w, x, y, x2, y2, x3, y3);
    }
    return true;
  default:
    return BadOutline("segment type");
  }
}

/* Hands every contour of the outline to the callbacks. */
void WalkOutline(Walk *w, const uint8_t *bytes, uint32_t size) {
  uint32_t at = 0;
  while (size - at >= 16) {
    uint32_t bytesOf = U32(bytes + at);
    if (bytesOf < 16 || bytesOf > size - at) {
      BadOutline("contour size");
      return;
    }
    if (U32(bytes + at + 4) != 24) {
      BadOutline("contour type");
      return;
    }
    int32_t sx, sy;
    PointAt(w, bytes + at + 8, &sx, &sy);
    w->x = sx;
    w->y = sy;
    w->flag = OFONT_SEG_FIRST;
    uint32_t end = at + bytesOf, q = at + 16;
    while (q < end) {
      uint32_t n = end - q < 4 ? 0 : U16(bytes + q + 2);
      if (end - q < 4 || (end - q - 4) / 8 < n) {
        BadOutline("record size");
        return;
      }
      if (!WalkRecord(w, U16(bytes + q), n, bytes + q + 4))
        return;
      q += 4 + 8 * n;
    }
    if (w->x != sx || w->y != sy)
      LineTo(w, sx, sy, OFONT_SEG_NEXT);
    at = end;
  }
  if (at != size)
    BadOutline("trailing bytes");
}

OPAL_FontFace *FaceOf(OFontSystem *f) { return (OPAL_FontFace *)f->handle; }

int16_t Scaled(const OFontSystem *f, int32_t width) {
  return (int16_t)(width / (f->divisor > 0 ? f->divisor : 1));
}

int CompareEntries(const void *a, const void *b) {
  return ParloCompare(((const OFontListEntry *)a)->name, ((const OFontListEntry *)b)->name);
}

/* Cleanup: frees the list of a failed OFontGetList. */
void FreeListArm(void *list) { OFontFreeList((Ord *)list); }

void FreeEntry(OFontListEntry *e) {
  StringFree(e->name);
  StringFree(e->cacheName);
  FreeHeap(e, sizeof *e);
}
void FreeEntryArm(void *e) { FreeEntry((OFontListEntry *)e); }

/* Appends the entry of font-list index i; a failure frees it and raises. */
void AppendEntry(Ord *list, int32_t i) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  OFontListEntry *e = (OFontListEntry *)StdAlloc(sizeof *e);
  CkptArm1(0, FreeEntryArm, e);
  e->name = StringCopy(ParloFontName(i));
  e->cacheName = StringCopy(ParloFontCacheName(i));
  OrdAppend(list, e);
  CkptEnd();
}

}  // namespace

char *OFontFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(NULL, 0, format, args);
  va_end(args);
  if (n < 0)
    n = 0;
  char *text = (char *)StdAlloc((size_t)n + 1);
  va_start(args, format);
  vsnprintf(text, (size_t)n + 1, format, args);
  va_end(args);
  return text;
}

/*
** The system-font build: the handle is made when the record has none, the
** glyph's native outline fetched into the shared buffer and walked, and
** the advance width returned, all divided by the divisor.  Raises
** 0x84500001 (no handle can be made) and 0x84500002 (no outline or width,
** or an outline the walker does not take).
*/
int16_t OFontSystemBuild(OFont *font, int32_t code, OFontLineFunc line, OFontCurveFunc curve,
                         void *user) {
  OFontSystem *f = (OFontSystem *)font;
  NeedHandle(f);
  uint32_t size = OPAL_FontFaceOutline(FaceOf(f), (uint32_t)code, 0, NULL);
  if (size == OPAL_FONT_GLYPH_ERROR) {
    DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_GLYPH, "no outline of glyph", "");
    return 0;
  }
  if (gGlyphs.size < size) {
    FreeGlyphBuffer();
    gGlyphs.bytes = (uint8_t *)StdAlloc(size);
    gGlyphs.size = size;
  }
  if (size && OPAL_FontFaceOutline(FaceOf(f), (uint32_t)code, gGlyphs.size, gGlyphs.bytes) != size) {
    DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_GLYPH, "no outline of glyph", "");
    return 0;
  }
  int32_t width = 0;
  if (!OPAL_FontFaceAdvance(FaceOf(f), (uint32_t)code, &width)) {
    DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_GLYPH, "no width of glyph", "");
    return 0;
  }
  Walk w = {line, curve, user, f->divisor > 0 ? f->divisor : 1, 0, 0, OFONT_SEG_FIRST};
  WalkOutline(&w, gGlyphs.bytes, size);
  return Scaled(f, width);
}

/*
** The system-font width: makes the handle when needed; the advance width
** divided by the divisor.  Raises 0x84500001 and 0x84500002 as the build.
*/
int16_t OFontSystemWidth(OFont *font, int32_t code) {
  OFontSystem *f = (OFontSystem *)font;
  NeedHandle(f);
  int32_t width = 0;
  if (!OPAL_FontFaceAdvance(FaceOf(f), (uint32_t)code, &width)) {
    DB_CHECK_FAILED(OFONT_UNIT, OFONT_E_GLYPH, "no width of glyph", "");
    return 0;
  }
  return Scaled(f, width);
}

extern "C" {

/*
** OFontLoad: by the name's form (ofont.h).  Null for a null name.
*/
OFont *OFontLoad(const char *name) {
  if (!name || strcmp(name, "@T") == 0)
    return NULL;
  if (strncmp(name, "@T:", 3) == 0)
    return OPAL_FontFromDescription(name);
  if (strncmp(name, "@P:", 3) == 0)
    return OFontType1Deferred(name);
  return OFontType1Load(name);
}

/*
** OFontDestroy: the names, then the kind's destroy function.
*/
int32_t OFontDestroy(OFont *font) {
  if (!font)
    return 0;
  StringFree(font->name);
  StringFree(font->cacheName);
  font->name = NULL;
  font->cacheName = NULL;
  return font->destroy(font);
}

const char *OFontName(OFont *font) { return font && font->name ? font->name : ""; }

const char *OFontCacheName(OFont *font) { return font ? font->cacheName : NULL; }

int32_t OFontWinding(OFont *font) { return font ? font->winding : 0; }

/*
** OFontBuildChar: the kind's build function in a frame of its own, whose
** failure goes on to the caller's frame (0 when there is none); the width
** sign-extended.
*/
int32_t OFontBuildChar(OFont *font, int32_t code, OFontLineFunc line, OFontCurveFunc curve,
                       void *user) {
  if (!font)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t width = font->build(font, code, line, curve, user);
  CkptEnd();
  return width;
}

/*
** OFontCharWidth: the kind's width function, 0 when it has none.
*/
int32_t OFontCharWidth(OFont *font, int32_t code) {
  if (!font || !font->width)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t width = font->width(font, code);
  CkptEnd();
  return width;
}

/*
** OFontGetList: kind 1 lists the text library's installed fonts, sorted by
** display name; the list is freed again when memory runs out.
*/
int32_t OFontGetList(int32_t kind, Ord *list) {
  if (kind != OFONT_LIST_INSTALLED || !list)
    return 0;
  OrdFree(list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FreeListArm, list);
  for (int32_t i = 0; i < ParloFontCount(); i++)
    AppendEntry(list, i);
  OrdSort(list, CompareEntries);
  CkptEnd();
  return (int32_t)list->count;
}

void OFontFreeList(Ord *list) {
  if (!list)
    return;
  for (uint32_t i = 0; i < list->count; i++)
    FreeEntry((OFontListEntry *)list->elements[i]);
  OrdFree(list);
}

void OFontSharedBufferAddRef(void) { gSystemFonts++; }

void OFontSharedBufferRelease(void) {
  if (gSystemFonts > 0 && --gSystemFonts == 0)
    FreeGlyphBuffer();
}

}  // extern "C"
