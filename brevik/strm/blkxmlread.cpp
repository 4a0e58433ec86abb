/*
** The XML block form, reader side: the method table of "block.readxml".
**
** A small forgiving scanner, not a validating parser.  It finds the child
** elements and attributes whose names are in the caller's list of block
** definitions, skips everything else whole (nested elements of the same
** name included), and reads typed values, strings and identifier codes from
** element content and attribute values.  It understands start, end and
** empty-element tags, attribute values in double or single quotes, the
** predefined entities and "deg", "copy" and "trade", decimal and hexadecimal
** character references, CDATA sections, comments, processing instructions
** (the XML declaration names the document's encoding) and declarations such
** as a document type; it stops at markup it cannot read.  Markup that is
** not well-formed (a "<" that starts no name, anything but attributes in a
** start tag, an end tag that is not closed by ">" or closes no open
** element) is passed over as before, but marks the document broken: the
** reader then never reports a block closed (BlkReadClosed), so a reader
** that asks takes no such document as whole.  Element and
** attribute names are folded to lower case.  Text runs to the next markup
** other than CDATA, comments and processing instructions, which are read
** through (CDATA) or passed over, as every XML reader does.
**
** The input is read through a ring of 1024 bytes in two halves: whenever
** fewer than half a ring of bytes lies ahead, the free part is read anew
** from the stream, so every look-ahead the scanner makes (at most 20 bytes)
** sees the data or the true end.  A zero byte, like the end of the stream,
** ends the data.
**
** The form's state (the ring, the position state and the element names of
** the open levels) is made at the first call of a slot, which also reads the
** first look-ahead.  A failure of the stream ends the data; every slot
** reports it from then on as its result.  Nothing else raises: the slots
** need no checkpoint frame of their own outside the stream reads.
*/
#include <charconv>
#include <string.h>

#include "blkint.h"
#include "blknum.h"
#include "blkxmlint.h"
#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/textenc.h"
#include "parlo/encoding.h"

#define XR_RING 1024u
#define XR_MASK (XR_RING - 1)
#define XR_LOW  512u /* refill when fewer bytes than this lie ahead */

#define XR_COMPLETE 0x80000u /* level flag: its end tag or "/>" has been consumed */

/* Position states. */
enum { XR_CONTENT = 0, XR_STARTTAG = 1, XR_ATTRIBUTE = 2 };

/* Markup tokens. */
enum { TOK_END, TOK_BAD, TOK_START, TOK_ENDTAG, TOK_PI, TOK_COMMENT, TOK_CDATA, TOK_DECL };

/* Longest word of a value, in characters. */
#define XR_WORD_MAX 100

/* Longest text of a processing instruction kept, and of one of its values. */
#define XR_PI_MAX    1023
#define XR_VALUE_MAX 63

typedef struct XmlRead {
  StrmRead *stream;
  uint64_t total;      /* bytes taken from the stream */
  uint32_t pos;        /* ring index of the next byte */
  uint32_t ahead;      /* bytes of data from pos on */
  int32_t eof;         /* the stream has nothing more */
  KxResult failure;    /* the stream's failure, once one happened */
  uint8_t broken;      /* markup met that is not well-formed: the document is no whole XML */
  int32_t state;       /* XR_CONTENT, XR_STARTTAG or XR_ATTRIBUTE */
  uint8_t quote;       /* the quote that closes the attribute value */
  uint8_t inCdata;     /* a string read stopped inside a CDATA section */
  uint8_t pendLen;     /* bytes of the last decoded character ... */
  uint8_t pendPos;     /* ... and how many of them are delivered */
  char pend[8];
  XObject refEncoding; /* UTF-8 to the document's multi-byte set, for references */
  uint8_t ring[XR_RING];
  char names[BLK_MAX_DEPTH][XML_NAME_MAX + 1];
  char scratch[XML_NAME_MAX + 1];
} XmlRead;

/* ==== The ring ============================================================= */

/* Reads the stream into the free part of the ring until it is full or the stream ends. */
static void Fill(XmlRead *x) {
  if (CKPT_BEGIN()) {
    x->failure = CkptLatchCode();
    x->eof = 1;
    return;
  }
  while (!x->eof && x->ahead < XR_LOW) {
    uint32_t w = (x->pos + x->ahead) & XR_MASK;
    uint32_t n = XR_RING - x->ahead;
    if (n > XR_RING - w)
      n = XR_RING - w;
    uint32_t got = x->stream->read(x->stream, x->ring + w, (int32_t)n);
    if (got == 0 || got > n) {
      x->eof = 1;
      if (x->stream->error)
        x->failure = BLK_E_FAILED;
      break;
    }
    x->ahead += got;
    x->total += got;
  }
  CkptEnd();
}

static inline int Cur(const XmlRead *x) { return x->ahead ? x->ring[x->pos] : 0; }

static inline int At(const XmlRead *x, uint32_t k) {
  return k < x->ahead ? x->ring[(x->pos + k) & XR_MASK] : 0;
}

/* Moves over n bytes of data (never past the data). */
static inline void Advance(XmlRead *x, uint32_t n) {
  x->pos = (x->pos + n) & XR_MASK;
  x->ahead -= n;
  if (x->ahead < XR_LOW && !x->eof)
    Fill(x);
}

static inline void Step(XmlRead *x) { Advance(x, 1); }

static inline int IsWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* A printable ASCII byte that is no quote, "<", "&" or "]". */
static inline int IsPlain(int c) {
  return c > ' ' && c < 0x7F && c != '<' && c != '&' && c != ']' && c != '"' && c != '\'';
}

static void SkipWhite(XmlRead *x) {
  while (IsWhite(Cur(x)))
    Step(x);
}

/* Moves to the next byte c (or the end of the data) and returns what is there. */
static int SkipTo(XmlRead *x, int c) {
  for (;;) {
    uint32_t span = XR_RING - x->pos;
    if (span > x->ahead)
      span = x->ahead;
    if (span == 0)
      return 0;
    const uint8_t *p = x->ring + x->pos;
    uint32_t i = 0;
    while (i < span && p[i] != c && p[i] != 0)
      i++;
    Advance(x, i);
    if (i < span)
      return Cur(x);
  }
}

/* Moves past the next byte c. */
static void SkipPast(XmlRead *x, int c) {
  if (SkipTo(x, c))
    Step(x);
}

/* Moves past the next occurrence of the three bytes s. */
static void SkipPast3(XmlRead *x, const char *s) {
  while (SkipTo(x, s[0])) {
    if (At(x, 1) == s[1] && At(x, 2) == s[2]) {
      Advance(x, 3);
      return;
    }
    Step(x);
  }
}

/* Moves past the next "?>". */
static void SkipPastPIEnd(XmlRead *x) {
  while (SkipTo(x, '?')) {
    Step(x);
    if (Cur(x) == '>') {
      Step(x);
      return;
    }
  }
}

/* ==== Names and tokens ===================================================== */

/* 1: may start a name; 2: may go on in one. */
static inline int NameClass(int c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':')
    return 3;
  if ((c >= '0' && c <= '9') || c == '.' || c == '-')
    return 2;
  return 0;
}

/*
** Reads a name in lower case into name (XML_NAME_MAX bytes kept, the rest
** read and dropped); its length, 0 when no name starts here.
*/
static int32_t ReadName(XmlRead *x, char *name) {
  int c = Cur(x);
  if (!(NameClass(c) & 1)) {
    name[0] = '\0';
    return 0;
  }
  int32_t n = 0;
  do {
    if (n < XML_NAME_MAX)
      name[n++] = (char)LowerCase(c);
    Step(x);
    c = Cur(x);
  } while (NameClass(c) & 2);
  name[n] = '\0';
  return n;
}

/* 1 when the bytes from look-ahead k on spell s. */
static int Spells(const XmlRead *x, uint32_t k, const char *s) {
  for (; *s; s++, k++)
    if (At(x, k) != (unsigned char)*s)
      return 0;
  return 1;
}

/*
** Moves to the next "<" and over it and reads the markup token there; the
** name of a start tag, end tag, instruction or declaration goes to name.
** TOK_END at the end of the data, TOK_BAD when no name can be read.
*/
static int ReadToken(XmlRead *x, char *name) {
  if (!SkipTo(x, '<'))
    return TOK_END;
  Step(x);
  int c = Cur(x);
  if (c == '/') {
    Step(x);
    return ReadName(x, name) ? TOK_ENDTAG : TOK_BAD;
  }
  if (c == '?') {
    Step(x);
    return ReadName(x, name) ? TOK_PI : TOK_BAD;
  }
  if (c == '!') {
    if (At(x, 1) == '-' && At(x, 2) == '-') {
      Advance(x, 3);
      return TOK_COMMENT;
    }
    if (Spells(x, 1, "[CDATA[")) {
      Advance(x, 8);
      return TOK_CDATA;
    }
    Step(x);
    return ReadName(x, name) ? TOK_DECL : TOK_BAD;
  }
  return ReadName(x, name) ? TOK_START : TOK_BAD;
}

/*
** After a start tag's name: moves past the rest of the tag (quoted values
** may hold ">" and "/"); 1 when it was an empty-element tag or the data
** ended, 0 when content follows.  Anything but attributes (a name, "=" and
** a quoted value) between the name and the tag's end marks the document
** broken; the tag is passed over all the same.
*/
static int FinishStartTag(XmlRead *x) {
  int expect = 0; /* 0 a name or the end, 1 "=", 2 a quoted value */
  for (;;) {
    int c = Cur(x);
    if (!c)
      return 1;
    if (IsWhite(c)) {
      Step(x);
    } else if (c == '"' || c == '\'') {
      x->broken |= expect != 2;
      expect = 0;
      Step(x);
      SkipPast(x, c);
    } else if (c == '>') {
      x->broken |= expect != 0;
      Step(x);
      return 0;
    } else if (c == '/' && At(x, 1) == '>') {
      x->broken |= expect != 0;
      Advance(x, 2);
      return 1;
    } else if (c == '=') {
      x->broken |= expect != 1;
      expect = 2;
      Step(x);
    } else if (expect == 0 && ReadName(x, x->scratch)) {
      expect = 1;
    } else {
      x->broken = 1;
      Step(x);
    }
  }
}

/*
** After an end tag's name: moves past its ">"; anything there but white
** space marks the document broken (the rest of the tag is passed over).
*/
static void FinishEndTag(XmlRead *x) {
  SkipWhite(x);
  if (Cur(x) == '>') {
    Step(x);
    return;
  }
  x->broken = 1;
  SkipPast(x, '>');
}

/*
** Skips the content of an element named name up to and over its end tag,
** counting the elements nested in it, whatever their names.  An end tag of
** another name at the element's own level is a stray one and passed over.
*/
static void SkipContent(XmlRead *x, const char *name) {
  uint64_t depth = 0;
  for (;;) {
    switch (ReadToken(x, x->scratch)) {
    case TOK_END: return;
    case TOK_BAD: x->broken = 1; break;
    case TOK_START:
      if (!FinishStartTag(x))
        depth++;
      break;
    case TOK_ENDTAG:
      FinishEndTag(x);
      if (depth > 0)
        depth--;
      else if (strcmp(x->scratch, name) == 0)
        return;
      else
        x->broken = 1; /* a stray end tag */
      break;
    case TOK_COMMENT: SkipPast3(x, "-->"); break;
    case TOK_CDATA: SkipPast3(x, "]]>"); break;
    case TOK_PI: SkipPastPIEnd(x); break;
    default: SkipPast(x, '>'); break;
    }
  }
}

/* Skips an element whose start tag's name has just been read. */
static void SkipElement(XmlRead *x, const char *name) {
  if (!FinishStartTag(x))
    SkipContent(x, name);
}

/* ==== Encodings ============================================================ */

/* The encodings the declaration may name; the Western ones are read as Windows-1252. */
static const struct {
  const char *name;
  int32_t id;
} kEncodings[] = {
    {"US-ASCII", PARLO_ENCODING_WESTERN}, {"ISO-8859-1", PARLO_ENCODING_WESTERN},
    {"windows-1252", PARLO_ENCODING_WESTERN}, {"UTF-8", PARLO_ENCODING_UTF8},
    {"Shift_JIS", PARLO_ENCODING_SHIFT_JIS}, {"EUC-JP", PARLO_ENCODING_EUC_JP},
    {"EUC-KR", PARLO_ENCODING_EUC_KR}, {"GB2312", PARLO_ENCODING_GB2312},
    {"Big5", PARLO_ENCODING_BIG5},
};

/* The encoding the document's bytes are in: the encoding object's source, else UTF-8. */
static int32_t SourceEncoding(const BlkReadState *st) {
  int32_t e = st->encoding ? XCOM_METHOD(st->encoding, TEXTENC_SLOT_SOURCE, TextEncodingGetFunc)(st->encoding)
                           : PARLO_ENCODING_UTF8;
  return e ? e : ParloEncoding();
}

/* Strips one quote of either kind from both ends of value. */
static void Unquote(char *value) {
  size_t n = strlen(value);
  if (n && (value[n - 1] == '"' || value[n - 1] == '\''))
    value[--n] = '\0';
  if (value[0] == '"' || value[0] == '\'')
    memmove(value, value + 1, n);
}

/*
** A processing instruction whose name has been read: moves past it.  The
** XML declaration sets the source encoding of the reader's text-encoding
** object (made when absent) to the encoding it names, UTF-8 when it names
** none; an unknown name changes nothing.  Other instructions carry no
** encoding and change nothing.
*/
static KxResult ReadInstruction(BlkReadState *st, XmlRead *x, const char *name) {
  char text[XR_PI_MAX + 1];
  int32_t n = 0;
  for (;;) {
    int c = Cur(x);
    if (!c)
      break;
    if (c == '?' && At(x, 1) == '>') {
      Advance(x, 2);
      break;
    }
    if (n < XR_PI_MAX)
      text[n++] = (char)c;
    Step(x);
  }
  text[n] = '\0';
  if (strcmp(name, "xml") != 0)
    return 0;

  char encoding[XR_VALUE_MAX + 1] = "UTF-8";
  int afterEncoding = 0;
  for (char *p = text; *p;) {
    while (*p && (IsWhite(*p) || *p == '='))
      p++;
    char *word = p;
    while (*p && !IsWhite(*p) && *p != '=')
      p++;
    if (p == word)
      break;
    char saved = *p;
    *p = '\0';
    if (afterEncoding) {
      SafeStrncpy(encoding, word, (int32_t)sizeof encoding);
      Unquote(encoding);
      afterEncoding = 0;
    } else {
      afterEncoding = strcmp(word, "encoding") == 0;
    }
    *p = saved;
  }
  for (const auto &e : kEncodings) {
    if (CIstrcmp(encoding, e.name, 1) != 0)
      continue;
    if (!st->encoding) {
      st->encoding = TextEncodingCreate();
      if (!st->encoding)
        return KXe_OUTOFMEMORY;
    }
    return XCOM_METHOD(st->encoding, TEXTENC_SLOT_SETSOURCE, TextEncodingSetFunc)(st->encoding, e.id);
  }
  return 0;
}

/* The UTF-8 bytes of code point cp into out; their number. */
static int32_t UTF8Encode(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

/*
** Code point cp in the document's encoding into out (8 bytes); the number
** of bytes.  A character the encoding lacks becomes "?".
*/
static int32_t EncodeChar(BlkReadState *st, XmlRead *x, uint32_t cp, char *out) {
  int32_t enc = SourceEncoding(st);
  if (cp < 0x80 || enc == PARLO_ENCODING_UTF8)
    return UTF8Encode(cp, out);
  if (enc == PARLO_ENCODING_WESTERN) {
    out[0] = cp < 0x100 ? (char)cp : '?';
    return 1;
  }
  if (!x->refEncoding) {
    x->refEncoding = TextEncodingCreate();
    if (!x->refEncoding) {
      out[0] = '?';
      return 1;
    }
    XCOM_METHOD(x->refEncoding, TEXTENC_SLOT_SETSOURCE, TextEncodingSetFunc)(x->refEncoding,
                                                                            PARLO_ENCODING_UTF8);
  }
  XCOM_METHOD(x->refEncoding, TEXTENC_SLOT_SETTARGET, TextEncodingSetFunc)(x->refEncoding, enc);
  char utf8[8];
  utf8[UTF8Encode(cp, utf8)] = '\0';
  if (XCOM_METHOD(x->refEncoding, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(x->refEncoding, utf8, out,
                                                                                8) < 0 ||
      out[0] == '\0') {
    out[0] = '?';
    return 1;
  }
  return (int32_t)strlen(out);
}

/* ==== Characters =========================================================== */

/* The value of a character reference's text after "#", 0 when it is none. */
static uint32_t CharRef(const char *ref) {
  int base = 10;
  if (*ref == 'x' || *ref == 'X') {
    base = 16;
    ref++;
  }
  uint32_t v = 0;
  const char *end = ref + strlen(ref);
  std::from_chars_result r = std::from_chars(ref, end, v, base);
  if (ref == end || r.ptr != end || r.ec != std::errc() || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  return v;
}

/*
** An entity or character reference at "&": moves past it and stores what it
** stands for in out; its number of bytes.  The name goes up to ";" (stepped
** over), to a byte that cannot be part of a reference (left alone), or to
** 19 characters (the byte after them is stepped over).  An unknown one
** reads as "X".
*/
static int32_t ReadReference(BlkReadState *st, XmlRead *x, char *out) {
  char name[20];
  int32_t n = 0;
  Step(x);
  for (;;) {
    int c = Cur(x);
    if (c == ';') {
      Step(x);
      break;
    }
    if (!c || c == '<' || c == '&' || c == '"' || c == '\'' || IsWhite(c))
      break;
    Step(x);
    if (n == 19)
      break;
    name[n++] = (char)c;
  }
  name[n] = '\0';
  static const struct {
    const char *name;
    char c;
  } kPredefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto &e : kPredefined)
    if (strcmp(name, e.name) == 0) {
      out[0] = e.c;
      return 1;
    }
  uint32_t cp = 0;
  if (name[0] == '#')
    cp = CharRef(name + 1);
  else if (strcmp(name, "deg") == 0)
    cp = XML_CHAR_DEGREE;
  else if (strcmp(name, "copy") == 0)
    cp = XML_CHAR_COPYRIGHT;
  else if (strcmp(name, "trade") == 0)
    cp = XML_CHAR_TRADEMARK;
  if (!cp) {
    out[0] = 'X';
    return 1;
  }
  return EncodeChar(st, x, cp, out);
}

/* Bytes of the character led by byte c in encoding enc (1 or more). */
static uint32_t CharBytes(int c, int32_t enc) {
  if (c < 0x80)
    return 1;
  if (enc == PARLO_ENCODING_UTF8)
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (enc == PARLO_ENCODING_SHIFT_JIS)
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1;
  if (enc >= PARLO_ENCODING_EUC_JP && enc <= PARLO_ENCODING_BIG5)
    return c >= 0x81 && c <= 0xFE ? 2 : 1;
  return 1;
}

/*
** Decodes the character at the position (not the end of the data) into
** out and moves past it; its number of bytes, 0 when it was the "]]>" that
** closes a CDATA section.  Inside CDATA only line ends are folded; outside,
** references are decoded too.  A carriage return and a line feed become one
** line feed.  enc: the document's encoding, which tells how many bytes
** belong to one character.
*/
static int32_t ReadChar(BlkReadState *st, XmlRead *x, char *out, int32_t enc) {
  int c = Cur(x);
  if (x->inCdata && c == ']' && At(x, 1) == ']' && At(x, 2) == '>') {
    Advance(x, 3);
    x->inCdata = 0;
    return 0;
  }
  if (c == '\r' && At(x, 1) == '\n') {
    Advance(x, 2);
    out[0] = '\n';
    return 1;
  }
  if (c == '&' && !x->inCdata)
    return ReadReference(st, x, out);
  out[0] = (char)c;
  Step(x);
  uint32_t n = CharBytes(c, enc);
  uint32_t i = 1;
  for (; i < n; i++) {
    int t = Cur(x);
    if (t < 0x40 || (enc == PARLO_ENCODING_UTF8 && (t & 0xC0) != 0x80))
      break;
    out[i] = (char)t;
    Step(x);
  }
  return (int32_t)i;
}

/*
** 1 at the end of the current value region: the end of the data, the
** closing quote in an attribute value, or in element content a "<" that
** starts anything but a CDATA section (entered: its text belongs to the
** region), a comment or a processing instruction (passed over: they are no
** part of the text, as for every XML reader).
*/
static int AtRegionEnd(XmlRead *x) {
  for (;;) {
    int c = Cur(x);
    if (!c)
      return 1;
    if (x->inCdata)
      return 0;
    if (x->state == XR_ATTRIBUTE)
      return c == x->quote;
    if (c != '<')
      return 0;
    if (Spells(x, 1, "![CDATA[")) {
      Advance(x, 9);
      x->inCdata = 1;
    } else if (Spells(x, 1, "!--")) {
      Advance(x, 4);
      SkipPast3(x, "-->");
    } else if (At(x, 1) == '?') {
      Advance(x, 2);
      SkipPastPIEnd(x);
    } else {
      return 1;
    }
  }
}

/*
** Before every slot but the string read: drops what a string read in pieces
** left; before a search or an end (markup), also moves past the CDATA
** section a read stopped in.  Value reads go on inside it.
*/
static void Settle(XmlRead *x, int markup) {
  x->pendLen = x->pendPos = 0;
  if (markup && x->inCdata) {
    SkipPast3(x, "]]>");
    x->inCdata = 0;
  }
}

/* ==== Slots ================================================================ */

static void FreeForm(void *form) {
  XmlRead *x = (XmlRead *)form;
  TextEncodingDestroy(x->refEncoding);
  FreeHeap(x, sizeof *x);
}

/* The form's state, made (with the first look-ahead) at the first call; null when memory ran out. */
static XmlRead *Form(BlkReadState *st) {
  XmlRead *x = (XmlRead *)st->form;
  if (x)
    return x;
  x = (XmlRead *)AllocHeap(sizeof *x);
  if (!x)
    return NULL;
  memset(x, 0, sizeof *x);
  x->stream = st->stream;
  st->form = x;
  st->freeForm = FreeForm;
  for (int32_t i = 0; i < BLK_MAX_DEPTH; i++)
    st->levels[i].name = x->names[i];
  Fill(x);
  return x;
}

/* The slot's result: the stream's failure once there was one, else rc. */
static inline KxResult Done(BlkReadState *st, XmlRead *x, KxResult rc) {
  st->position = x->total - x->ahead;
  return x->failure ? x->failure : rc;
}

static inline int LevelComplete(const BlkReadState *st) {
  return st->depth >= 0 && (st->levels[st->depth].flags & XR_COMPLETE);
}

/* Enters a level for the element or attribute just found. */
static KxResult Enter(BlkReadState *st, XmlRead *x, const char *name, int32_t state) {
  if (st->depth + 1 >= BLK_MAX_DEPTH)
    return BLK_E_FAILED;
  st->depth++;
  BlkReadLevel *lv = &st->levels[st->depth];
  lv->flags = 0;
  lv->end = lv->left = 0;
  strcpy(x->names[st->depth], name);
  x->state = state;
  return 0;
}

/*
** Inside a start tag: the next attribute whose name is in list, or the end
** of the tag.  1 when the search is over for the caller (nothing found),
** 0 when something was found (*idOut set), -1 to go on in the content.
*/
static int32_t FindInStartTag(BlkReadState *st, XmlRead *x, const BlkDef *list, int32_t flags,
                              uint32_t *idOut, KxResult *rc) {
  for (;;) {
    SkipWhite(x);
    int c = Cur(x);
    if (c == '>') {
      Step(x);
      x->state = XR_CONTENT;
      if (flags & BLKFIND_ATTRS) {
        *idOut = BLK_ID_ATTRSDONE;
        return 0;
      }
      return -1;
    }
    if (c == '/' && At(x, 1) == '>') {
      Advance(x, 2);
      st->levels[st->depth].flags |= XR_COMPLETE;
      x->state = XR_CONTENT;
      return 1;
    }
    /* Anything but an attribute here is markup that is not well-formed. */
    if (!ReadName(x, x->scratch)) {
      x->broken |= c != 0;
      return 1;
    }
    SkipWhite(x);
    if (Cur(x) != '=') {
      x->broken = 1;
      return 1;
    }
    Step(x);
    SkipWhite(x);
    int q = Cur(x);
    if (q != '"' && q != '\'') {
      x->broken = 1;
      return 1;
    }
    Step(x);
    const BlkDef *def = BlkDefNamed(list, x->scratch);
    if (def) {
      *rc = Enter(st, x, x->scratch, XR_ATTRIBUTE);
      if (*rc < 0)
        return 1;
      x->quote = (uint8_t)q;
      *idOut = def->id;
      return 0;
    }
    SkipPast(x, q);
  }
}

/* Slot 3. */
static KxResult XmlFind(BlkRead self, const BlkDef *list, int32_t flags, uint32_t *idOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *idOut = 0;
  XmlRead *x = Form(st);
  if (!x)
    return KXe_OUTOFMEMORY;
  Settle(x, 1);
  if (x->state == XR_ATTRIBUTE)
    return Done(st, x, 1);
  KxResult rc = 0;
  for (;;) {
    if (LevelComplete(st))
      return Done(st, x, 1);
    if (x->state == XR_STARTTAG) {
      int32_t r = FindInStartTag(st, x, list, flags, idOut, &rc);
      if (rc < 0)
        return Done(st, x, rc);
      if (r >= 0)
        return Done(st, x, r);
      continue;
    }
    switch (ReadToken(x, x->scratch)) {
    case TOK_END: return Done(st, x, 1);
    case TOK_BAD: x->broken = 1; return Done(st, x, 1);
    case TOK_ENDTAG:
      if (st->depth >= 0 && strcmp(x->scratch, st->levels[st->depth].name) == 0)
        st->levels[st->depth].flags |= XR_COMPLETE;
      else
        x->broken = 1; /* a stray end tag, passed over */
      FinishEndTag(x);
      break;
    case TOK_START: {
      const BlkDef *def = BlkDefNamed(list, x->scratch);
      if (!def) {
        char skipped[XML_NAME_MAX + 1];
        memcpy(skipped, x->scratch, sizeof skipped);
        SkipElement(x, skipped);
        break;
      }
      rc = Enter(st, x, x->scratch, XR_STARTTAG);
      if (rc < 0)
        return Done(st, x, rc);
      *idOut = def->id;
      return Done(st, x, 0);
    }
    case TOK_PI:
      rc = ReadInstruction(st, x, x->scratch);
      if (rc < 0)
        return Done(st, x, rc);
      break;
    case TOK_COMMENT: SkipPast3(x, "-->"); break;
    case TOK_CDATA: SkipPast3(x, "]]>"); break;
    default: SkipPast(x, '>'); break;
    }
  }
}

/*
** An element is closed once its end tag (or the "/>" of its start tag) is
** read, an attribute at its closing quote.  A reader that has not read
** anything yet holds no open block.
*/
int32_t BlkXMLReadClosed(const BlkReadState *st) {
  const XmlRead *x = (const XmlRead *)st->form;
  if (!x || x->failure || x->broken)
    return 0;
  if (x->state == XR_ATTRIBUTE)
    return Cur(x) == x->quote;
  return LevelComplete(st);
}

/* Slot 4. */
static KxResult XmlReadEnd(BlkRead self) {
  BlkReadState *st = BLK_READ_STATE(self);
  if (st->depth < 0)
    return 0;
  XmlRead *x = Form(st);
  if (!x)
    return KXe_OUTOFMEMORY;
  Settle(x, 1);
  const char *name = st->levels[st->depth].name;
  if (x->state == XR_ATTRIBUTE) {
    SkipPast(x, x->quote);
    x->state = XR_STARTTAG;
  } else if (x->state == XR_STARTTAG) {
    SkipElement(x, name);
    x->state = XR_CONTENT;
  } else if (!LevelComplete(st)) {
    SkipContent(x, name);
  }
  st->depth--;
  return Done(st, x, 0);
}

/*
** Leaves the start tag of the innermost element for its content, as every
** value, string and identifier read does; 0 when unread attributes remain.
** An empty-element tag ends the element there: it holds no values and the
** empty string.
*/
static int EnterContent(BlkReadState *st, XmlRead *x) {
  if (x->state != XR_STARTTAG)
    return 1;
  SkipWhite(x);
  if (Cur(x) == '/' && At(x, 1) == '>') {
    Advance(x, 2);
    st->levels[st->depth].flags |= XR_COMPLETE;
  } else if (Cur(x) == '>') {
    Step(x);
  } else {
    return 0;
  }
  x->state = XR_CONTENT;
  return 1;
}

/*
** Reads one word of a value into word (XR_WORD_MAX characters at most, each
** of at most 4 bytes, terminated); its length, 0 when none is there or it
** is too long.
*/
static int32_t ReadWord(BlkReadState *st, XmlRead *x, char *word) {
  /* White space never ends a region (nor is it markup or a reference). */
  while (IsWhite(Cur(x)) || (!AtRegionEnd(x) && IsWhite(Cur(x))))
    Step(x);
  int32_t enc = SourceEncoding(st);
  int32_t n = 0, chars = 0;
  for (;;) {
    int c = Cur(x);
    /* A plain byte is its own character: it can end no region, open no
    ** markup or reference and close no CDATA section. */
    int plain = IsPlain(c);
    if (!plain && (AtRegionEnd(x) || IsWhite(Cur(x))))
      break;
    if (chars == XR_WORD_MAX)
      return 0;
    if (plain) {
      word[n++] = (char)c;
      Step(x);
    } else {
      n += ReadChar(st, x, word + n, enc);
    }
    chars++;
  }
  word[n] = '\0';
  return n;
}

/* The array slots: up to |n| values; 0 when all were read, else 1. */
static KxResult XmlReadValues(BlkRead self, void *buffer, int32_t n, int32_t *countOut, int kind) {
  BlkReadState *st = BLK_READ_STATE(self);
  *countOut = 0;
  XmlRead *x = Form(st);
  if (!x)
    return KXe_OUTOFMEMORY;
  Settle(x, 0);
  int64_t want = n < 0 ? -(int64_t)n : n;
  int32_t got = 0;
  if (EnterContent(st, x) && !LevelComplete(st)) {
    char word[4 * XR_WORD_MAX + 8];
    while (got < want && ReadWord(st, x, word) && BlkParseValue(word, kind, buffer, got))
      got++;
  }
  *countOut = got;
  return Done(st, x, got == want ? 0 : 1);
}

static KxResult XmlReadI1(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_I1); }
static KxResult XmlReadI2(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_I2); }
static KxResult XmlReadI4(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_I4); }
static KxResult XmlReadU1(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_U1); }
static KxResult XmlReadU2(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_U2); }
static KxResult XmlReadU4(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_U4); }
static KxResult XmlReadFP(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_FP); }
static KxResult XmlReadFP8(BlkRead r, void *b, int32_t n, int32_t *c) { return XmlReadValues(r, b, n, c, BLKV_FP8); }

/* Passes over the rest of the string's characters. */
static void SkipStringRest(BlkReadState *st, XmlRead *x) {
  char sink[8];
  while (!AtRegionEnd(x))
    ReadChar(st, x, sink, PARLO_ENCODING_WESTERN);
}

/*
** Slot 14.  The string is the text up to the end of the value region.
** Outside piece mode a character is stored only whole and with room for
** the terminator; one that finds no room cuts the string (the rest is
** consumed, 0x400001B).  In piece mode the buffer is filled to the last
** byte (a character may be split between two pieces) and 0x400001C tells
** that more follows.
*/
static KxResult XmlReadString(BlkRead self, char *buffer, int32_t capacity, int32_t flags,
                              int32_t *lengthOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *lengthOut = 0;
  XmlRead *x = Form(st);
  if (!x)
    return KXe_OUTOFMEMORY;
  int piece = (flags & BLKSTR_PIECE) != 0;
  if (!EnterContent(st, x))
    return Done(st, x, BLK_E_FAILED);
  int complete = LevelComplete(st);
  if (capacity < 0)
    capacity = 0;
  int32_t enc = SourceEncoding(st);
  int32_t stored = 0;
  for (;;) {
    if (x->pendPos < x->pendLen) {
      if (piece) {
        if (stored >= capacity) {
          *lengthOut = stored;
          return Done(st, x, BLK_S_MORE);
        }
        buffer[stored++] = x->pend[x->pendPos++];
        continue;
      }
      int32_t n = x->pendLen - x->pendPos;
      if (stored + n >= capacity) {
        x->pendLen = x->pendPos = 0;
        SkipStringRest(st, x);
        if (capacity > 0)
          buffer[stored] = '\0';
        *lengthOut = capacity > 0 ? stored + 1 : 0;
        return Done(st, x, BLK_S_CUT);
      }
      memcpy(buffer + stored, x->pend + x->pendPos, (size_t)n);
      stored += n;
      x->pendLen = x->pendPos = 0;
      continue;
    }
    x->pendLen = x->pendPos = 0;
    if (complete || AtRegionEnd(x))
      break;
    if (piece && stored >= capacity) {
      *lengthOut = stored;
      return Done(st, x, BLK_S_MORE);
    }
    x->pendLen = (uint8_t)ReadChar(st, x, x->pend, enc);
  }
  if (stored >= capacity) {
    /* the string is complete, but its terminator finds no room */
    *lengthOut = stored;
    return Done(st, x, piece ? BLK_S_MORE : BLK_S_CUT);
  }
  buffer[stored] = '\0';
  int32_t length = stored + 1;
  if (!piece && st->encoding &&
      XCOM_METHOD(st->encoding, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(st->encoding, buffer, buffer,
                                                                              capacity) == 0)
    length = (int32_t)strlen(buffer) + 1;
  *lengthOut = length;
  return Done(st, x, 0);
}

/* Slot 15: one word, looked up among the names of the list. */
static KxResult XmlReadIDCode(BlkRead self, const BlkDef *list, uint32_t *idOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *idOut = 0;
  XmlRead *x = Form(st);
  if (!x)
    return KXe_OUTOFMEMORY;
  Settle(x, 0);
  char word[4 * XR_WORD_MAX + 8];
  if (!EnterContent(st, x) || LevelComplete(st) || !ReadWord(st, x, word))
    return Done(st, x, 1);
  const BlkDef *def = BlkDefNamed(list, word);
  if (!def)
    return Done(st, x, 1);
  *idOut = def->id;
  return Done(st, x, 0);
}

XCOMMethod gBlkReadXMLMethods[BLKREAD_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)XmlFind,
    (XCOMMethod)XmlReadEnd,
    (XCOMMethod)BlkReadDepthSlot,
    (XCOMMethod)XmlReadI1,
    (XCOMMethod)XmlReadI2,
    (XCOMMethod)XmlReadI4,
    (XCOMMethod)XmlReadU1,
    (XCOMMethod)XmlReadU2,
    (XCOMMethod)XmlReadU4,
    (XCOMMethod)XmlReadFP,
    (XCOMMethod)XmlReadFP8,
    (XCOMMethod)XmlReadString,
    (XCOMMethod)XmlReadIDCode,
    (XCOMMethod)XmlReadU4,
    (XCOMMethod)BlkReadEncFromSlot,
    (XCOMMethod)BlkReadEncToSlot,
    (XCOMMethod)BlkReadSizeModeSlot,
};
