/*
** Type 1 font programs: the file reader and the charstring interpreter of
** Type 1 outline fonts (see ofont.h).
**
** Reading: the file's layout is probed (plain, segmented ".pfb", or a
** 256-byte resource header before segments of its own), then its tokens
** are read through the eexec decryption into a small state machine that
** keeps the FullName, lenIV, the Subrs and the charstrings of the kept
** glyph names; everything else is passed over.  Each program is kept
** decrypted, without its lenIV leading bytes; a font with a negative
** lenIV has plain charstrings.
**
** Files come from outside, so the reader is bounded: tokens are cut at
** 1023 characters, counts and program lengths beyond what the file still
** holds are refused, and a second Subrs array replaces the first.
**
** Building: a glyph's program runs in its own interpreter state: an
** operand stack of 20 numbers (pushing a 21st fails the glyph, as do too
** few operands), subroutine calls nested at most 10 deep (seac parts count
** as calls), and every program is read within its length.  Hints are
** passed over; flex is drawn as its two curves (a segment drawn inside a
** flex fails the glyph).  A seac accent is placed
** at (adx - asb, ady), so that its side-bearing point lands at adx as the
** format has it.
*/
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "image/fontint.h"
#include "image/type1int.h"

namespace {

const int kTokenMax = 1024;  /* bytes of a token kept, with the NUL */
const int kStackMax = 20;    /* operand stack */
const int kDepthMax = 11;    /* the glyph's own program and 10 nested calls */
const uint16_t kEexecKey = 55665;
const uint16_t kCharKey = 4330;

enum TokenKind { kLiteral = 0, kString = 1, kBracket = 2, kExec = 3 };

struct Token {
  int32_t kind;
  int32_t length;
  char text[kTokenMax];
};

struct Reader {
  FILE *file;
  int32_t kind;       /* layout: 0 plain, 1 segmented, 2 resource */
  uint32_t segRead;   /* bytes read of the current segment */
  uint32_t segLength; /* and its length */
  int64_t left;       /* bytes of the file not read yet */
  int32_t pushed;     /* the pushed-back character, 0 for none */
  int32_t decrypting;
  int32_t lineStart;
  int32_t atEnd;      /* the file has ended */
  uint16_t key;
  Token token;
};

[[noreturn]] void Fail(KxResult code, const char *a, const char *b) {
  DB_CHECK_FAILED(OFONT_UNIT, code, a, b);
  /* Only without a frame to take the failure: nothing can go on. */
  Panic("font reader failed outside a checkpoint frame");
}

/* ---- Bytes, characters and tokens ------------------------------------------------- */

int RawByte(Reader *r) {
  int c = getc_unlocked(r->file);
  if (c == EOF) {
    r->atEnd = 1;
    return -1;
  }
  r->left--;
  return c;
}

/* Reads the 6-byte header of the next segment; 0x84500003 when short or wrong. */
void ReadSegmentHeader(Reader *r) {
  int h[6];
  for (int &b : h)
    if ((b = RawByte(r)) < 0)
      Fail(OFONT_E_HEADER, "short segment header", "");
  if (r->kind == 1) {
    if (h[0] != 0x80 || (h[1] != 0x01 && h[1] != 0x02))
      Fail(OFONT_E_HEADER, "segment header", "");
    r->segLength = (uint32_t)h[2] | (uint32_t)h[3] << 8 | (uint32_t)h[4] << 16 | (uint32_t)h[5] << 24;
    r->segRead = 0;
  } else {
    if (h[0] != 0 || h[1] != 0)
      Fail(OFONT_E_HEADER, "segment header", "");
    r->segLength = (uint32_t)h[2] << 8 | (uint32_t)h[3];
    r->segRead = 2;
  }
}

/* The next byte of the font program, decrypted while decrypting; 0 at the end. */
int ReadByte(Reader *r) {
  if (r->kind) {
    if (r->atEnd)
      return 0;
    while (r->segRead >= r->segLength)
      ReadSegmentHeader(r);
  }
  int c = RawByte(r);
  if (c < 0)
    return 0;
  r->segRead++;
  if (!r->decrypting)
    return c;
  int plain = c ^ (r->key >> 8);
  r->key = (uint16_t)((c + r->key) * 52845u + 22719u);
  return plain;
}

/* The next character for tokens: comments at line starts are passed over,
** tabs and line ends read as spaces.  -1 at the end. */
int ReadChar(Reader *r) {
  if (r->pushed) {
    int c = r->pushed;
    r->pushed = 0;
    return c;
  }
  for (;;) {
    int c = ReadByte(r);
    if (r->atEnd)
      return -1;
    if (c == '%' && r->lineStart) {
      do
        c = ReadByte(r);
      while (!r->atEnd && c != 0 && c != '\n' && c != '\r');
      if (r->atEnd)
        return -1;
      r->lineStart = c != 0;
      continue;
    }
    if (c == '\n' || c == '\r') {
      r->lineStart = 1;
      return ' ';
    }
    r->lineStart = 0;
    return c == '\t' ? ' ' : c;
  }
}

bool EndsName(int c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == '/' || c == '(' || c == ' ';
}

void Append(Token *t, int c) {
  if (t->length < kTokenMax - 1)
    t->text[t->length++] = (char)c;
}

/* Reads the next token into r->token; at the end an empty token of kind 3. */
const Token *NextToken(Reader *r) {
  Token *t = &r->token;
  for (;;) {
    t->length = 0;
    t->kind = kExec;
    int c;
    do
      c = ReadChar(r);
    while (c == ' ');
    if (c < 0) {
      t->text[0] = 0;
      return t;
    }
    if (c == '(') {
      t->kind = kString;
      int depth = 1;
      while ((c = ReadChar(r)) >= 0) {
        if (c == '(')
          depth++;
        else if (c == ')' && --depth == 0)
          break;
        Append(t, c);
      }
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      t->kind = kBracket;
      Append(t, c);
    } else {
      if (c == '/')
        t->kind = kLiteral;
      else
        Append(t, c);
      while ((c = ReadChar(r)) >= 0) {
        if (EndsName(c)) {
          r->pushed = c;
          break;
        }
        Append(t, c);
      }
    }
    t->text[t->length] = 0;
    if (t->kind != kExec || r->decrypting || strcmp(t->text, "eexec") != 0)
      return t;
    /* The encrypted portion: binary bytes after one space. */
    if (r->pushed != ' ')
      Fail(OFONT_E_READ, "eexec", "not followed by a space");
    r->pushed = 0;
    r->key = kEexecKey;
    r->decrypting = 1;
    for (int i = 0; i < 4; i++)
      ReadByte(r);
  }
}

/* A token's number: kind 3 text with an optional sign and digits, else 0;
** saturated at the 32-bit limits. */
int32_t NumberOf(const Token *t) {
  if (t->kind != kExec)
    return 0;
  const char *p = t->text;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    p++;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (v <= INT32_MAX)
      v = v * 10 + (*p - '0');
  if (negative)
    v = -v;
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

bool IsExec(const Token *t, const char *text) {
  return t->kind == kExec && strcmp(t->text, text) == 0;
}

bool IsLiteral(const Token *t, const char *text) {
  return t->kind == kLiteral && strcmp(t->text, text) == 0;
}

/* ---- Programs and arrays ------------------------------------------------------------ */

/* Bytes a program's storage takes (an empty program keeps one byte, so
** that it counts as read). */
size_t StorageOf(const OFontProgram *p) { return p->length > 0 ? (size_t)p->length : 1; }

void FreePrograms(OFontProgram *list, int32_t count) {
  if (!list)
    return;
  for (int32_t i = 0; i < count; i++)
    if (list[i].bytes)
      FreeHeap(list[i].bytes, StorageOf(&list[i]));
  FreeHeap(list, sizeof *list * (size_t)count);
}

void FreeSubrs(OFontType1 *f) {
  FreePrograms(f->subrs, f->subrCount);
  f->subrs = NULL;
  f->subrCount = 0;
}

void FreeGlyphs(OFontType1 *f) {
  FreePrograms(f->glyphs, OFONT_T1_GLYPHS);
  f->glyphs = NULL;
}

/* Cleanup: the arrays of a read that failed. */
void FreeArraysArm(void *font) {
  FreeSubrs((OFontType1 *)font);
  FreeGlyphs((OFontType1 *)font);
}

void CloseArm(void *file) { fclose((FILE *)file); }

/*
** Reads (into, when not null) or skips the program that follows: its
** length L, the token that introduces the data, one separating character,
** then L bytes decrypted with the charstring key, of which the first lenIV
** are dropped.  0x84500001 for a length below lenIV or beyond the file.
*/
void ReadProgram(Reader *r, OFontProgram *into, int32_t lenIV) {
  int32_t length = NumberOf(NextToken(r));
  NextToken(r);
  ReadChar(r);
  int32_t drop = lenIV > 0 ? lenIV : 0;
  if (length < drop || length < 0)
    Fail(OFONT_E_READ, "program shorter than lenIV", r->token.text);
  if (length > r->left)
    Fail(OFONT_E_READ, "program longer than the file", r->token.text);
  uint8_t *bytes = NULL;
  if (into) {
    into->length = length - drop;
    bytes = (uint8_t *)StdAlloc(StorageOf(into));
    into->bytes = bytes;
  }
  uint16_t key = kCharKey;
  for (int32_t i = 0; i < length; i++) {
    int c = ReadByte(r);
    int plain = c;
    if (lenIV >= 0) {
      plain = c ^ (key >> 8);
      key = (uint16_t)((c + key) * 52845u + 22719u);
    }
    if (bytes && i >= drop)
      bytes[i - drop] = (uint8_t)plain;
  }
}

/* A zero-filled array of count programs in place of *list. */
OFontProgram *NewPrograms(int32_t count) {
  return (OFontProgram *)StdAlloc(sizeof(OFontProgram) * (size_t)(count > 0 ? count : 1));
}

/* ---- The structure -------------------------------------------------------------------- */

enum State { kStart, kTop, kSubrs, kGlyphs, kDone };

void MakeGlyphs(OFontType1 *f) {
  FreeGlyphs(f);
  f->glyphs = NewPrograms(OFONT_T1_GLYPHS);
}

/* Reads the font program: FullName into *fullName (a StringCopy). */
void ReadStructure(Reader *r, OFontType1 *f, char **fullName) {
  State state = kStart;
  while (state != kDone) {
    const Token *t = NextToken(r);
    if (r->atEnd && t->length == 0 && t->kind == kExec)
      break;
    switch (state) {
    case kStart:
      if (IsExec(t, "begin"))
        state = kTop;
      break;
    case kTop:
      if (IsLiteral(t, "Subrs")) {
        int32_t count = NumberOf(NextToken(r));
        if (count < 0 || count > r->left)
          Fail(OFONT_E_READ, "Subrs count", r->token.text);
        FreeSubrs(f);
        f->subrs = NewPrograms(count);
        f->subrCount = count;
        state = kSubrs;
      } else if (IsLiteral(t, "CharStrings")) {
        MakeGlyphs(f);
        state = kGlyphs;
      } else if (IsLiteral(t, "FullName")) {
        if (NextToken(r)->kind == kString) {
          StringFree(*fullName);
          *fullName = NULL;
          *fullName = StringCopy(r->token.text);
        }
      } else if (IsLiteral(t, "lenIV")) {
        f->lenIV = NumberOf(NextToken(r));
      }
      break;
    case kSubrs:
      if (IsExec(t, "dup")) {
        int32_t index = NumberOf(NextToken(r));
        if (index < 0 || index >= f->subrCount)
          Fail(OFONT_E_READ, "subroutine index out of range", r->token.text);
        OFontProgram *p = &f->subrs[index];
        ReadProgram(r, p->bytes ? NULL : p, f->lenIV);
      } else if (IsExec(t, "end")) {
        state = kTop;
      } else if (IsLiteral(t, "CharStrings")) {
        MakeGlyphs(f);
        state = kGlyphs;
      }
      break;
    case kGlyphs:
      if (t->kind == kLiteral) {
        int32_t index = Type1GlyphIndex(t->text);
        OFontProgram *p = index >= 0 && !f->glyphs[index].bytes ? &f->glyphs[index] : NULL;
        ReadProgram(r, p, f->lenIV);
      } else if (IsExec(t, "end")) {
        state = kDone;
      }
      break;
    case kDone:
      break;
    }
  }
}

/*
** Opens and probes the file; null when it cannot be opened or is not a
** Type 1 font.  Leaves the file at the font program's first byte.
*/
FILE *Probe(const char *path, Reader *r) {
  FILE *file = fopen(path, "rbe");
  if (!file)
    return NULL;
  static const long kAt[] = {0, 6, 262};
  for (int kind = 0; kind < 3; kind++) {
    if (fseek(file, kAt[kind], SEEK_SET) != 0 || getc(file) != '%' || getc(file) != '!')
      continue;
    int c;
    do
      c = getc(file);
    while (c == ' ' || c == '\t');
    char head[17];
    int n = 0;
    for (; n < 16 && c != EOF; n++) {
      head[n] = (char)c;
      if (n < 15)
        c = getc(file);
    }
    head[n] = 0;
    struct stat st;
    if (n < 16 || (strncmp(head, "FontType1-", 10) != 0 &&
                   strncmp(head, "PS-AdobeFont-1.0", 16) != 0) ||
        fstat(fileno(file), &st) != 0)
      break;
    long start = kind == 2 ? 256 : 0;
    if (fseek(file, start, SEEK_SET) != 0)
      break;
    memset(r, 0, sizeof *r);
    r->file = file;
    r->kind = kind;
    r->left = (int64_t)st.st_size - start;
    r->lineStart = 1;
    return file;
  }
  fclose(file);
  return NULL;
}

/*
** Reads the font file into f: 0 when it cannot be opened or is not a Type
** 1 font (f untouched), else 1 with the programs, the name (FullName, or
** the name f had when there is none) and the cache name set.  Raises
** 0x84500001 for a font without glyph table and the reader's failures; the
** arrays read are freed then.
*/
int32_t ReadFont(OFontType1 *f, const char *path) {
  Reader *r = (Reader *)StdAlloc(sizeof *r);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PS(1, StdFreeArm, r, sizeof *r);
  if (!Probe(path, r)) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, CloseArm, r->file);
  char *fullName = NULL;
  CkptArm2(1, CkptFreeAndClearPtr, &fullName, (void *)StringFreeArm);
  CkptArm1(0, FreeArraysArm, f);
  ReadStructure(r, f, &fullName);
  if (!f->glyphs)
    Fail(OFONT_E_READ, "no glyph table in", path);
  /* A display name holds no ":", or the cache name would not parse again. */
  for (char *p = fullName; p && *p; p++)
    if (*p == ':')
      *p = ' ';
  char *cache = OFontFormat("@P:%s:%s", fullName ? fullName : OFontName(&f->font), path);
  if (fullName) {
    StringFree(f->font.name);
    f->font.name = fullName;
    fullName = NULL;
  }
  StringFree(f->font.cacheName);
  f->font.cacheName = cache;
  CkptEnd();
  return 1;
}

int32_t Type1Destroy(OFont *font) {
  OFontType1 *f = (OFontType1 *)font;
  FreeSubrs(f);
  FreeGlyphs(f);
  FreeHeap(f, sizeof *f);
  return 0;
}

void DestroyArm(void *font) {
  OFont *f = (OFont *)font;
  StringFree(f->name);
  StringFree(f->cacheName);
  Type1Destroy(f);
}

int16_t Type1Build(OFont *font, int32_t code, OFontLineFunc line, OFontCurveFunc curve,
                   void *user);

OFontType1 *NewType1(void) {
  OFontType1 *f = (OFontType1 *)StdAlloc(sizeof *f);
  f->font.destroy = Type1Destroy;
  f->font.build = Type1Build;
  f->lenIV = 4;
  return f;
}

/* Reads a deferred font at its first build: the names are taken out (and put
** back on failure); 0x84500001 when the name holds no file or the file is
** no Type 1 font. */
void ReadDeferred(OFontType1 *f) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  char *oldName = f->font.name, *oldCache = f->font.cacheName;
  f->font.name = NULL;
  f->font.cacheName = NULL;
  CkptArm2(0, CkptAssignPtr, &f->font.name, oldName);
  CkptArm2(0, CkptAssignPtr, &f->font.cacheName, oldCache);
  const char *file = oldCache && strlen(oldCache) > 3 ? strchr(oldCache + 3, ':') : NULL;
  if (!file)
    Fail(OFONT_E_READ, "no file in", oldCache ? oldCache : "(none)");
  /* Without FullName the display name of the cache name stays. */
  f->font.name = StringCopy(oldName);
  CkptArm2(0, CkptFreeAndClearPtr, &f->font.name, (void *)StringFreeArm);
  if (!ReadFont(f, file + 1))
    Fail(OFONT_E_READ, "not a Type 1 font:", file + 1);
  if (!f->glyphs)
    Fail(OFONT_E_READ, "no glyph table in", file + 1);
  CkptEnd();
  StringFree(oldName);
  StringFree(oldCache);
}

/* ---- The interpreter -------------------------------------------------------------------- */

struct Interp {
  OFontType1 *font;
  OFontLineFunc line;
  OFontCurveFunc curve;
  void *user;
  int32_t stack[kStackMax];
  int32_t count;
  int32_t open;     /* a contour is open */
  int16_t x, y;     /* current point */
  int16_t wx, wy, sbx, sby;
  int16_t startX, startY;    /* contour start */
  int16_t accentX, accentY;  /* offset of a seac accent */
  int32_t finished;
  int32_t depth;
  int32_t flexCount;
  int32_t flexOpen;          /* the contour-open flag at flex start */
  int16_t flexX[8], flexY[8];
};

/* A program being run: its bytes and the read position. */
struct Cursor {
  const uint8_t *bytes;
  int32_t length;
  int32_t at;
};

[[noreturn]] void BadGlyph(const char *what) { Fail(OFONT_E_GLYPH, "charstring", what); }

int16_t Wrap(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }

/* Starts a segment at the current point: its flag.  A flex is moves only
** until its end draws it: a segment inside one would not join the flex's
** first curve. */
int32_t SegmentFlag(Interp *s) {
  if (s->flexCount)
    BadGlyph("a segment inside a flex");
  if (s->open)
    return OFONT_SEG_NEXT;
  s->open = 1;
  s->startX = s->x;
  s->startY = s->y;
  return OFONT_SEG_FIRST;
}

void Line(Interp *s, int32_t dx, int32_t dy) {
  int32_t flag = SegmentFlag(s);
  int16_t x = Wrap(s->x + dx), y = Wrap(s->y + dy);
  if (s->line)
    s->line(s->user, s->x, s->y, x, y, flag);
  s->x = x;
  s->y = y;
}

void CurveAbs(Interp *s, int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t x3, int16_t y3,
              int32_t flag) {
  if (s->curve)
    s->curve(s->user, s->x, s->y, x1, y1, x2, y2, x3, y3, flag);
  s->x = x3;
  s->y = y3;
}

void Curve(Interp *s, int32_t dx1, int32_t dy1, int32_t dx2, int32_t dy2, int32_t dx3,
           int32_t dy3) {
  int32_t flag = SegmentFlag(s);
  int16_t x1 = Wrap(s->x + dx1), y1 = Wrap(s->y + dy1);
  int16_t x2 = Wrap(x1 + dx2), y2 = Wrap(y1 + dy2);
  CurveAbs(s, x1, y1, x2, y2, Wrap(x2 + dx3), Wrap(y2 + dy3), flag);
}

void Need(const Interp *s, int32_t n) {
  if (s->count != n)
    BadGlyph("operand count");
}

void Push(Interp *s, int32_t v) {
  if (s->count >= kStackMax)
    BadGlyph("operand stack overflow");
  s->stack[s->count++] = v;
}

int32_t Pop(Interp *s) {
  if (s->count <= 0)
    BadGlyph("operand stack underflow");
  return s->stack[--s->count];
}

int ByteAt(Cursor *c) {
  if (c->at >= c->length)
    BadGlyph("program ends without endchar or return");
  return c->bytes[c->at++];
}

/* 1 when the next operator is 12 n, which is then consumed. */
bool TakeEscape(Cursor *c, int n) {
  if (c->length - c->at >= 2 && c->bytes[c->at] == 12 && c->bytes[c->at + 1] == n) {
    c->at += 2;
    return true;
  }
  return false;
}

void Run(Interp *s, const OFontProgram *program);

void CallProgram(Interp *s, const OFontProgram *p) {
  if (!p || !p->bytes)
    BadGlyph("program not in the font");
  if (s->depth >= kDepthMax)
    BadGlyph("calls nested too deep");
  s->depth++;
  Run(s, p);
  s->depth--;
}

/* Close the contour without a line: every operator that sets the current
** point without drawing does (moves, hsbw and sbw, seac, setcurrentpoint),
** so that each segment of an open contour begins where the last ended. */
void Close(Interp *s) { s->open = 0; }

void Seac(Interp *s) {
  Need(s, 5);
  int32_t asb = s->stack[0], adx = s->stack[1], ady = s->stack[2];
  int32_t bchar = s->stack[3], achar = s->stack[4];
  int32_t base = bchar >= 0 && bchar < 256 ? Type1AccentGlyph(bchar) : 0;
  int32_t accent = achar >= 0 && achar < 256 ? Type1AccentGlyph(achar) : 0;
  OFontProgram *glyphs = s->font->glyphs;
  if (!base || !accent || !glyphs[base].bytes || !glyphs[accent].bytes)
    BadGlyph("seac parts");
  s->accentX = Wrap(adx - asb);
  s->accentY = Wrap(ady);
  Close(s);
  s->count = 0;
  CallProgram(s, &glyphs[accent]);
  if (!s->finished)
    BadGlyph("seac accent without endchar");
  s->finished = 0;
  s->accentX = s->accentY = 0;
  Close(s);
  s->count = 0;
  CallProgram(s, &glyphs[base]);
  if (!s->finished)
    BadGlyph("seac base without endchar");
}

void OtherSubr(Interp *s, Cursor *c) {
  if (s->count < 2)
    BadGlyph("callothersubr operands");
  int32_t number = Pop(s), n = Pop(s);
  if (n < 0 || n > s->count)
    BadGlyph("callothersubr argument count");
  switch (number) {
  case 3: /* hint replacement: the pop gives 3, for the callsubr that follows */
    if (n != 1)
      BadGlyph("hint replacement arguments");
    s->stack[s->count - 1] = 3;
    if (!TakeEscape(c, 17))
      BadGlyph("hint replacement without pop");
    return;
  case 1: /* flex start */
    if (s->flexCount || n)
      BadGlyph("flex start");
    s->flexCount = 1;
    s->flexX[0] = s->x;
    s->flexY[0] = s->y;
    s->flexOpen = s->open;
    return;
  case 2: /* a flex point */
    if (s->flexCount < 1 || s->flexCount > 7 || n)
      BadGlyph("flex point");
    s->flexX[s->flexCount] = s->x;
    s->flexY[s->flexCount] = s->y;
    s->flexCount++;
    return;
  case 0: { /* flex end: two curves */
    if (s->flexCount != 8 || n != 3)
      BadGlyph("flex end");
    if (!s->flexOpen) {
      s->startX = s->flexX[0];
      s->startY = s->flexY[0];
    }
    s->x = s->flexX[0];
    s->y = s->flexY[0];
    CurveAbs(s, s->flexX[2], s->flexY[2], s->flexX[3], s->flexY[3], s->flexX[4], s->flexY[4],
             s->flexOpen ? OFONT_SEG_NEXT : OFONT_SEG_FIRST);
    CurveAbs(s, s->flexX[5], s->flexY[5], s->flexX[6], s->flexY[6], s->flexX[7], s->flexY[7],
             OFONT_SEG_NEXT);
    s->open = 1;
    s->flexCount = 0;
    s->count -= 3;
    if (!TakeEscape(c, 17) || !TakeEscape(c, 17) || !TakeEscape(c, 33))
      BadGlyph("flex end without pop pop setcurrentpoint");
    return;
  }
  default: {
    /* Unknown: the pops that follow give the arguments back in order. */
    int32_t args[kStackMax];
    s->count -= n;
    memcpy(args, s->stack + s->count, sizeof *args * (size_t)n);
    for (int32_t k = 0; k < n && TakeEscape(c, 17); k++)
      Push(s, args[k]);
    if (TakeEscape(c, 33)) {
      if (s->count != 2)
        BadGlyph("setcurrentpoint operands");
      s->x = Wrap(s->stack[0]);
      s->y = Wrap(s->stack[1]);
      Close(s);
      s->count = 0;
    }
    return;
  }
  }
}

void Escape(Interp *s, Cursor *c) {
  int op = ByteAt(c);
  switch (op) {
  case 0: /* dotsection, vstem3, hstem3 */
  case 1:
  case 2:
    s->count = 0;
    return;
  case 6:
    Seac(s);
    return;
  case 7: /* sbw */
    Need(s, 4);
    s->sbx = Wrap(s->stack[0]);
    s->sby = Wrap(s->stack[1]);
    s->wx = Wrap(s->stack[2]);
    s->wy = Wrap(s->stack[3]);
    s->x = Wrap(s->accentX + s->sbx);
    s->y = Wrap(s->accentY + s->sby);
    Close(s);
    s->count = 0;
    return;
  case 12: { /* div */
    if (s->count < 2)
      BadGlyph("div operands");
    int64_t b = s->stack[s->count - 1], a = s->stack[s->count - 2];
    if (b == 0)
      BadGlyph("division by 0");
    s->count--;
    int64_t q = a / b;
    s->stack[s->count - 1] = q > INT32_MAX ? INT32_MAX : (int32_t)q;
    return;
  }
  case 16:
    OtherSubr(s, c);
    return;
  default:
    BadGlyph("unknown escape operator");
  }
}

/* Runs one program until endchar or return. */
void Run(Interp *s, const OFontProgram *program) {
  Cursor c = {program->bytes, program->length, 0};
  int32_t *st = s->stack;
  while (!s->finished) {
    int v = ByteAt(&c);
    if (v >= 32) {
      int32_t n;
      if (v <= 246) {
        n = v - 139;
      } else if (v <= 250) {
        n = (v - 247) * 256 + ByteAt(&c) + 108;
      } else if (v <= 254) {
        n = -(v - 251) * 256 - ByteAt(&c) - 108;
      } else {
        uint32_t u = 0;
        for (int i = 0; i < 4; i++)
          u = u << 8 | (uint32_t)ByteAt(&c);
        n = (int32_t)u;
      }
      Push(s, n);
      continue;
    }
    switch (v) {
    case 1: /* hstem, vstem */
    case 3:
    case 15:
    case 16:
    case 17:
      s->count = 0;
      break;
    case 4: /* vmoveto */
      Need(s, 1);
      s->y = Wrap(s->y + st[0]);
      Close(s);
      s->count = 0;
      break;
    case 5: /* rlineto */
      Need(s, 2);
      Line(s, st[0], st[1]);
      s->count = 0;
      break;
    case 6: /* hlineto */
      Need(s, 1);
      Line(s, st[0], 0);
      s->count = 0;
      break;
    case 7: /* vlineto */
      Need(s, 1);
      Line(s, 0, st[0]);
      s->count = 0;
      break;
    case 8: /* rrcurveto */
      Need(s, 6);
      Curve(s, st[0], st[1], st[2], st[3], st[4], st[5]);
      s->count = 0;
      break;
    case 9: /* closepath */
      if (s->open) {
        if (s->flexCount)
          BadGlyph("closepath inside a flex");
        if (s->line)
          s->line(s->user, s->x, s->y, s->startX, s->startY, OFONT_SEG_CLOSE);
        Close(s);
      }
      s->count = 0;
      break;
    case 10: { /* callsubr */
      int32_t number = Pop(s);
      if (number < 0 || number >= s->font->subrCount)
        BadGlyph("subroutine number out of range");
      CallProgram(s, &s->font->subrs[number]);
      break;
    }
    case 11: /* return */
      return;
    case 12:
      Escape(s, &c);
      break;
    case 13: /* hsbw */
      Need(s, 2);
      s->sbx = Wrap(st[0]);
      s->sby = 0;
      s->wx = Wrap(st[1]);
      s->wy = 0;
      s->x = Wrap(s->accentX + s->sbx);
      s->y = s->accentY;
      Close(s);
      s->count = 0;
      break;
    case 14: /* endchar */
      Need(s, 0);
      s->finished = 1;
      break;
    case 21: /* rmoveto */
      Need(s, 2);
      s->x = Wrap(s->x + st[0]);
      s->y = Wrap(s->y + st[1]);
      Close(s);
      s->count = 0;
      break;
    case 22: /* hmoveto */
      Need(s, 1);
      s->x = Wrap(s->x + st[0]);
      Close(s);
      s->count = 0;
      break;
    case 30: /* vhcurveto */
      Need(s, 4);
      Curve(s, 0, st[0], st[1], st[2], st[3], 0);
      s->count = 0;
      break;
    case 31: /* hvcurveto */
      Need(s, 4);
      Curve(s, st[0], 0, st[1], st[2], 0, st[3]);
      s->count = 0;
      break;
    default:
      BadGlyph("unknown operator");
    }
  }
}

/*
** The Type 1 build: a deferred font is read first; the glyph of the code's
** text encoding (".notdef" for none) is run and its advance returned.
** Raises 0x84500001 (the font cannot be read) and 0x84500002 (the glyph
** cannot be built).
*/
int16_t Type1Build(OFont *font, int32_t code, OFontLineFunc line, OFontCurveFunc curve,
                   void *user) {
  OFontType1 *f = (OFontType1 *)font;
  if (!f->glyphs)
    ReadDeferred(f);
  int32_t index = Type1TextGlyph(code);
  if (!index || !f->glyphs[index].bytes)
    index = 0;
  if (!f->glyphs[index].bytes)
    Fail(OFONT_E_GLYPH, "no glyph for", Type1GlyphName(Type1TextGlyph(code)));
  Interp s;
  memset(&s, 0, sizeof s);
  s.font = f;
  s.line = line;
  s.curve = curve;
  s.user = user;
  s.depth = 1;
  Run(&s, &f->glyphs[index]);
  if (!s.finished)
    Fail(OFONT_E_GLYPH, "charstring", "ends without endchar");
  return s.wx;
}

}  // namespace

/*
** A Type 1 file font: null when the file cannot be opened or is not a Type
** 1 font; a failure while reading raises with the record freed.
*/
OFont *OFontType1Load(const char *file) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OFontType1 *f = NewType1();
  CkptArm1(0, DestroyArm, f);
  if (!ReadFont(f, file)) {
    CkptEnd();
    Type1Destroy(&f->font);
    return NULL;
  }
  CkptEnd();
  return &f->font;
}

/*
** A deferred font of a "@P:" name: its name is the text up to the next ":"
** (at most 511 characters), its cache name the whole name; nothing is read.
*/
OFont *OFontType1Deferred(const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OFontType1 *f = NewType1();
  CkptArm1(0, DestroyArm, f);
  const char *end = strchr(name + 3, ':');
  size_t n = end ? (size_t)(end - (name + 3)) : strlen(name + 3);
  if (n > 511)
    n = 511;
  f->font.name = (char *)StdAlloc(n + 1);
  memcpy(f->font.name, name + 3, n);
  f->font.name[n] = 0;
  f->font.cacheName = StringCopy(name);
  CkptEnd();
  return &f->font;
}
