/*
** System fonts of the platform layer: records made from "@T:" names
** (opalfont.h) and the glyph-outline service behind them (fontface.h), a
** FreeType face found through fontconfig.
*/
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <QByteArray>
#include <QFont>
#include <QString>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/opalfont.h"
#include "image/fontint.h"
#include "opalvnt/fontface.h"

struct OPAL_FontFace {
  FT_Face face;
  char *family; /* malloc copies of the face's own names, or null */
  char *style;
};

namespace {

FT_Library gLibrary;
int32_t gFaces; /* faces open on gLibrary */

/* ---- Faces -------------------------------------------------------------------------- */

char *CopyOrNull(const char *text) { return text ? strdup(text) : NULL; }

/* The face of a file, at pixels per em; null when FreeType cannot open it
** or it has no outlines. */
OPAL_FontFace *OpenFace(const char *file, int index, int32_t pixels) {
  if (!gLibrary && FT_Init_FreeType(&gLibrary) != 0) {
    gLibrary = NULL;
    return NULL;
  }
  FT_Face face = NULL;
  OPAL_FontFace *f = NULL;
  if (FT_New_Face(gLibrary, file, index, &face) == 0 && FT_IS_SCALABLE(face) &&
      FT_Set_Pixel_Sizes(face, 0, (FT_UInt)pixels) == 0)
    f = (OPAL_FontFace *)calloc(1, sizeof *f);
  if (!f) {
    if (face)
      FT_Done_Face(face);
    if (!gFaces) {
      FT_Done_FreeType(gLibrary);
      gLibrary = NULL;
    }
    return NULL;
  }
  f->face = face;
  f->family = CopyOrNull(face->family_name);
  f->style = CopyOrNull(face->style_name);
  gFaces++;
  return f;
}

/* ---- The native outline form ------------------------------------------------------ */

/* Writes the native form into buf when it holds it, counting bytes always. */
struct Writer {
  uint8_t *buf;
  uint64_t cap;
  uint64_t at;
  bool bad; /* a coordinate the form cannot hold */
};

void Put(Writer *w, uint64_t at, uint32_t v, int bytes) {
  if (w->buf && at + (uint64_t)bytes <= w->cap)
    for (int i = 0; i < bytes; i++)
      w->buf[at + (uint64_t)i] = (uint8_t)(v >> (8 * i));
}

/* A 26.6 coordinate as a 16.16 number. */
uint32_t Fixed(Writer *w, FT_Pos v) {
  if (v >= ((FT_Pos)1 << 21) || v < -((FT_Pos)1 << 21)) {
    w->bad = true;
    return 0;
  }
  return (uint32_t)(int32_t)(v * 1024);
}

void PutPoint(Writer *w, FT_Pos x, FT_Pos y) {
  Put(w, w->at, Fixed(w, x), 4);
  Put(w, w->at + 4, Fixed(w, y), 4);
  w->at += 8;
}

/* The record being written: its header's offset, type and point count. */
struct Record {
  uint64_t header;
  uint32_t type;
  uint32_t count;
};

void EndRecord(Writer *w, Record *r) {
  if (r->type) {
    Put(w, r->header, r->type, 2);
    Put(w, r->header + 2, r->count, 2);
  }
  r->type = 0;
  r->count = 0;
}

/* Makes room in a record of type for n more points. */
void NeedRecord(Writer *w, Record *r, uint32_t type, uint32_t n) {
  if (r->type == type && r->count + n <= 65535)
    return;
  EndRecord(w, r);
  r->header = w->at;
  r->type = type;
  w->at += 4;
}

void AddPoint(Writer *w, Record *r, const FT_Vector *p) {
  PutPoint(w, p->x, p->y);
  r->count++;
}

/* One contour of points [first, last]; false when its tags do not form a
** path (a cubic control without its partner). */
bool WriteContour(Writer *w, const FT_Outline *o, int first, int last) {
  int n = last - first + 1;
  const FT_Vector *pts = o->points + first;
  const unsigned char *tags = (const unsigned char *)o->tags + first;
  int s = 0;
  while (s < n && FT_CURVE_TAG(tags[s]) != FT_CURVE_TAG_ON)
    s++;
  FT_Vector start;
  int steps; /* points walked after the start, the start included at the end */
  if (s < n) {
    start = pts[s];
    steps = n;
  } else {
    if (FT_CURVE_TAG(tags[0]) != FT_CURVE_TAG_CONIC)
      return false;
    /* Only conic controls: the contour starts between the last and the first. */
    start.x = (pts[n - 1].x + pts[0].x) / 2;
    start.y = (pts[n - 1].y + pts[0].y) / 2;
    s = n - 1;
    steps = n + 1;
  }
  uint64_t header = w->at;
  Put(w, header + 4, 24, 4);
  w->at += 8;
  PutPoint(w, start.x, start.y);
  Record r = {0, 0, 0};
  for (int k = 1; k <= steps; k++) {
    bool atStart = k == steps;
    int i = (s + k) % n;
    const FT_Vector *p = atStart ? &start : &pts[i];
    int tag = atStart ? FT_CURVE_TAG_ON : FT_CURVE_TAG(tags[i]);
    if (tag == FT_CURVE_TAG_ON) {
      if (r.type == 2 || r.type == 3) {
        AddPoint(w, &r, p); /* ends the spline or cubic piece */
        if (r.type == 3 && r.count % 3) return false;
        EndRecord(w, &r);
      } else {
        NeedRecord(w, &r, 1, 1);
        AddPoint(w, &r, p);
      }
    } else if (tag == FT_CURVE_TAG_CONIC) {
      if (r.type == 3)
        return false;
      NeedRecord(w, &r, 2, 2);
      AddPoint(w, &r, p);
    } else {
      if (r.type == 2)
        return false; /* a cubic control inside a conic run */
      if (r.type != 3 || r.count % 3 == 0) {
        /* Two controls, then an on-curve end. */
        if (k + 2 > steps)
          return false;
        NeedRecord(w, &r, 3, 3);
      }
      AddPoint(w, &r, p);
      if (r.count % 3 == 0)
        return false; /* a third control */
    }
  }
  if (r.type == 2 || r.type == 3)
    return false; /* cannot happen: the start is on the curve */
  EndRecord(w, &r);
  uint64_t size = w->at - header;
  if (size > UINT32_MAX)
    return false;
  Put(w, header, (uint32_t)size, 4);
  return true;
}

/* Loads the glyph of a character; false when FreeType cannot. */
bool LoadGlyph(OPAL_FontFace *f, uint32_t code) {
  if (!f || !f->face)
    return false;
  FT_UInt index = FT_Get_Char_Index(f->face, code);
  return FT_Load_Glyph(f->face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
}

/* ---- Records -------------------------------------------------------------------------- */

/* Qt weights (0 to 99) on the OpenType scale. */
int32_t OpenTypeWeight(int qt) {
  static const int kQt[] = {0, 12, 25, 50, 57, 63, 75, 81, 87, 99};
  static const int kOt[] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  if (qt <= 0)
    return 100;
  for (int i = 1; i < 10; i++)
    if (qt <= kQt[i])
      return kOt[i - 1] + (qt - kQt[i - 1]) * (kOt[i] - kOt[i - 1]) / (kQt[i] - kQt[i - 1]);
  return 1000;
}

/* What the Qt font asks of the platform, in plain storage (malloc). */
struct Request {
  QFont *qfont;
  char *latin1Family;
  char *family; /* UTF-8 */
  char *style;  /* UTF-8, or null */
  int32_t weight, italic, pixels;
};

char *CopyBytes(const QByteArray &b) {
  char *t = (char *)malloc((size_t)b.size() + 1);
  if (t)
    memcpy(t, b.constData(), (size_t)b.size() + 1);
  return t;
}

void FreeRequest(Request *r) {
  delete r->qfont;
  free(r->latin1Family);
  free(r->family);
  free(r->style);
  memset(r, 0, sizeof *r);
}

void FreeRequestArm(void *r) { FreeRequest((Request *)r); }

/* Parses the description into a Qt font; false when memory ran out. */
bool MakeRequest(const char *description, Request *r) {
  memset(r, 0, sizeof *r);
  try {
    r->qfont = new QFont();
    r->qfont->fromString(QString::fromLocal8Bit(description));
    const QFont &q = *r->qfont;
    r->latin1Family = CopyBytes(q.family().toLatin1());
    r->family = CopyBytes(q.family().toUtf8());
    if (!q.styleName().isEmpty())
      r->style = CopyBytes(q.styleName().toUtf8());
    r->weight = OpenTypeWeight(q.weight());
    r->italic = q.style() != QFont::StyleNormal;
    if (q.pixelSize() > 0) {
      r->pixels = q.pixelSize();
    } else {
      double points = q.pointSizeF();
      r->pixels = points >= 65535 ? 65535 : points >= 1 ? (int32_t)(points + 0.5) : 12;
    }
    if (r->latin1Family && r->family && (r->style || q.styleName().isEmpty()))
      return true;
  } catch (...) {
  }
  FreeRequest(r);
  return false;
}

}  // namespace

/* ---- The glyph-outline service ------------------------------------------------------ */

OPAL_FontFace *OPAL_FontFaceMatch(const char *family, const char *style, int32_t weight,
                                  int32_t italic, int32_t pixels) {
  if (pixels < 1)
    pixels = 1;
  if (pixels > 65535)
    pixels = 65535;
  if (weight <= 0)
    weight = 400;
  if (weight > 1000)
    weight = 1000;
  FcPattern *pattern = FcPatternCreate();
  if (!pattern)
    return NULL;
  if (family && *family)
    FcPatternAddString(pattern, FC_FAMILY, (const FcChar8 *)family);
  if (style && *style)
    FcPatternAddString(pattern, FC_STYLE, (const FcChar8 *)style);
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  OPAL_FontFace *face = NULL;
  if (FcConfigSubstitute(NULL, pattern, FcMatchPattern)) {
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern *match = FcFontMatch(NULL, pattern, &result);
    FcChar8 *file = NULL;
    int index = 0;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch)
        index = 0;
      face = OpenFace((const char *)file, index, pixels);
    }
    if (match)
      FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  if (DBtest("font"))
    DBSprintf_SkipDBtest("font", "[font] '%s' '%s' %d %d %dpx -> %s %s\n", family ? family : "",
                         style ? style : "", (int)weight, (int)italic, (int)pixels,
                         face && face->family ? face->family : "(none)",
                         face && face->style ? face->style : "");
  return face;
}

void OPAL_FontFaceClose(OPAL_FontFace *face) {
  if (!face)
    return;
  FT_Done_Face(face->face);
  free(face->family);
  free(face->style);
  free(face);
  if (--gFaces == 0) {
    FT_Done_FreeType(gLibrary);
    gLibrary = NULL;
  }
}

const char *OPAL_FontFaceFamily(const OPAL_FontFace *face) { return face ? face->family : NULL; }
const char *OPAL_FontFaceStyle(const OPAL_FontFace *face) { return face ? face->style : NULL; }

uint32_t OPAL_FontFaceOutline(OPAL_FontFace *face, uint32_t code, uint32_t size, void *buffer) {
  if (!LoadGlyph(face, code) || face->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
    return OPAL_FONT_GLYPH_ERROR;
  const FT_Outline *o = &face->face->glyph->outline;
  /* Count first, then write what fits. */
  for (int pass = 0; pass < 2; pass++) {
    Writer w = {pass ? (uint8_t *)buffer : NULL, pass ? size : 0, 0, false};
    int first = 0;
    for (int c = 0; c < o->n_contours; c++) {
      int last = o->contours[c];
      if (last < first || last >= o->n_points || !WriteContour(&w, o, first, last))
        return OPAL_FONT_GLYPH_ERROR;
      first = last + 1;
    }
    if (w.bad || w.at > UINT32_MAX - 1)
      return OPAL_FONT_GLYPH_ERROR;
    if (!pass && (!buffer || w.at > size))
      return (uint32_t)w.at;
    if (pass)
      return (uint32_t)w.at;
  }
  return OPAL_FONT_GLYPH_ERROR;
}

int32_t OPAL_FontFaceAdvance(OPAL_FontFace *face, uint32_t code, int32_t *width) {
  if (!LoadGlyph(face, code))
    return 0;
  FT_Pos advance = face->face->glyph->advance.x;
  *width = (int32_t)((advance + 32) >> 6);
  return 1;
}

/* ---- System-font records ------------------------------------------------------------ */

extern "C" {

/*
** OPAL_FontFromDescription: the record of a "@T:" name (opalfont.h).
** Returns null when the name has no second ":".  Raises 0x80000002 when
** memory runs out, with nothing kept.
*/
OFont *OPAL_FontFromDescription(const char *name) {
  if (!name || strlen(name) < 3)
    return NULL;
  const char *colon = strchr(name + 3, ':');
  if (!colon)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Request request;
  if (!MakeRequest(colon + 1, &request))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, FreeRequestArm, &request);
  OPAL_SystemFont *f = (OPAL_SystemFont *)StdAlloc(sizeof *f);
  CkptArm2PS(0, StdFreeArm, f, sizeof *f);
  f->system.font.cacheName = StringCopy(name);
  CkptArm1(0, StringFreeArm, f->system.font.cacheName);
  f->system.font.name = StringCopy(request.latin1Family);
  f->system.font.destroy = OPAL_FontRelease;
  f->system.font.build = OFontSystemBuild;
  f->system.font.width = OFontSystemWidth;
  f->system.font.winding = 1;
  f->system.handle = OPAL_FontFaceMatch(request.family, request.style, request.weight,
                                        request.italic, request.pixels);
  f->system.size = 1;
  f->system.divisor = 1;
  f->qfont = request.qfont; /* the record owns it now */
  request.qfont = NULL;
  OFontSharedBufferAddRef();
  CkptEnd();
  return &f->system.font;
}

/*
** OPAL_FontRelease: closes the face, frees the Qt font and the record and
** drops the record's user of the shared glyph buffer.
*/
int32_t OPAL_FontRelease(OFont *font) {
  if (!font)
    return 0;
  OPAL_SystemFont *f = (OPAL_SystemFont *)font;
  OPAL_FontFaceClose((OPAL_FontFace *)f->system.handle);
  delete f->qfont;
  FreeHeap(f, sizeof *f);
  OFontSharedBufferRelease();
  return 0;
}

}  // extern "C"
