/*
** What the outline-font files share (unit image, internal, also used by the
** system fonts of opalvnt): the font records of both kinds, the Type 1
** reader's entry points and the system-font routines.
*/
#ifndef BREVIK_IMAGE_FONTINT_H
#define BREVIK_IMAGE_FONTINT_H

#include <stdint.h>

#include "brevik/ofont.h"

/* The unit text of the fonts' failed-check lines. */
#define OFONT_UNIT "font"

typedef int32_t (*OFontDestroyFunc)(OFont *font);
typedef int16_t (*OFontBuildFunc)(OFont *font, int32_t code, OFontLineFunc line,
                                  OFontCurveFunc curve, void *user);
typedef int16_t (*OFontWidthFunc)(OFont *font, int32_t code);

/* The record every font begins with. */
struct OFont {
  char *name;                /* display name, owned, or null */
  char *cacheName;           /* owned, or null */
  OFontDestroyFunc destroy;  /* frees the kind's data and the record */
  OFontBuildFunc build;
  OFontWidthFunc width;      /* null: no width without drawing */
  int32_t winding;           /* 0 Type 1, 1 system fonts */
};

/* One decrypted program: length bytes, or null when never read. */
typedef struct OFontProgram {
  int32_t length;
  uint8_t *bytes;
} OFontProgram;

/* A Type 1 font. */
typedef struct OFontType1 {
  OFont font;
  OFontProgram *subrs;   /* subrCount records, or null */
  OFontProgram *glyphs;  /* OFONT_T1_GLYPHS records, null until a program was read */
  int32_t subrCount;
  int32_t lenIV;         /* leading plain bytes dropped from each program */
} OFontType1;

#define OFONT_T1_GLYPHS 229

/* A system font: the native handle is a platform face (opalvnt), made
** from the cache name when null. */
typedef struct OFontSystem {
  OFont font;
  void *handle;     /* OPAL_FontFace *, owned, or null */
  int32_t size;     /* pixel height of a handle made from the cache name */
  int16_t divisor;  /* coordinates and widths are divided by it */
} OFontSystem;

/* A system-font record of opalvnt: the record and the Qt font it was made
** from (owned; null for records made otherwise). */
class QFont;
typedef struct OPAL_SystemFont {
  OFontSystem system;
  QFont *qfont;
} OPAL_SystemFont;

/* ---- Type 1 (type1.cpp) ---------------------------------------------------------- */

/* A file font: null when the file cannot be opened or is not a Type 1 font;
** a failure while reading raises with the record freed. */
OFont *OFontType1Load(const char *file);
/* A deferred font of a "@P:" name, read at its first build. */
OFont *OFontType1Deferred(const char *name);

/* ---- System fonts (font.cpp) ----------------------------------------------------- */

/* The build and width functions of system-font records. */
int16_t OFontSystemBuild(OFont *font, int32_t code, OFontLineFunc line, OFontCurveFunc curve,
                         void *user);
int16_t OFontSystemWidth(OFont *font, int32_t code);

/* A heap copy (StringFree) of the printf-style text; raises 0x80000002. */
char *OFontFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
