/*
** The XML block form, writer side: the method table of "block.writexml",
** the document type and comment lines, and the definition of both XML
** object types.
**
** A block becomes an element named after its definition, or, opened with
** the attribute flag while its parent's start tag is still open, an
** attribute of that start tag.  Values become words separated by spaces;
** strings become escaped character data.  Each level keeps a few flags and a
** rough line fill that decides whether a run of values starts with a space
** or on a new line, so the text stays readable:
**
**     <?xml version="1.0" encoding="UTF-8"?>
**     <scene version="3">
**       <name>My scene</name>
**       <size>10 0.5</size>
**     </scene>
**
** The output is well-formed XML that other tools read: the declaration is
** written once, before anything else; the degree, copyright and trademark
** signs of the language's own one-byte set become character references;
** tab, line feed and carriage return in attribute values (and carriage
** return in element text, which XML readers would fold into a line feed)
** become character references; "--" never appears inside a comment.
**
** Output of one call is gathered in a buffer on the stack (BlkOut) and
** handed to the stream in a few writes.  A failing stream raises into the
** caller's frame (or, when the caller has none, its code is the slot's
** result).
*/
#include <string.h>

#include "blkint.h"
#include "blknum.h"
#include "blkxmlint.h"
#include "brevik/ckpt.h"
#include "brevik/textenc.h"
#include "parlo/encoding.h"
#include "parlo/lang.h"

/* Level flags; the two low bits are the caller's block flags. */
#define XW_ONELINE 0x1u     /* no child may be opened (also every attribute level) */
#define XW_ATTR    0x2u     /* the level is an attribute */
#define XW_OPENTAG 0x1000u  /* "<" and the name written, ">" not yet */
#define XW_TEXT    0x2000u  /* a string has been written into the element */
#define XW_RUN     0x4000u  /* the separator before the current value run is written */
#define XW_DIRTY   0x8000u  /* the last thing written at this level was not a line break */
#define XW_CHILD   0x10000u /* a child was opened since the last string */

/*
** Writer bits kept beside the form code: the declaration has been written
** (it is written once per stream), and an element has been written (a
** document type may only come before the first one).
*/
#define XW_DECLARED 0x100
#define XW_STARTED  0x200

static const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

/* ==== Output ============================================================== */

static void OutSpaces(BlkOut *o, int32_t n) {
  for (; n > 0; n--)
    BlkOutChar(o, ' ');
}

/* ==== Levels ============================================================== */

/* Writes the declaration once and sets up the conversion of later strings into UTF-8. */
static KxResult WriteDeclaration(BlkWriteState *st, BlkOut *o) {
  if (st->code & XW_DECLARED)
    return 0;
  BlkOutBytes(o, kDeclaration, sizeof kDeclaration - 1);
  st->code |= XW_DECLARED;
  int32_t current = ParloEncoding();
  if (current == PARLO_ENCODING_UTF8 || current == PARLO_ENCODING_WESTERN)
    return 0;
  if (!st->encoding) {
    st->encoding = TextEncodingCreate();
    if (!st->encoding)
      return KXe_OUTOFMEMORY;
  }
  return XCOM_METHOD(st->encoding, TEXTENC_SLOT_SETTARGET, TextEncodingSetFunc)(st->encoding,
                                                                              PARLO_ENCODING_UTF8);
}

/* The value prologue of level lv: closes its start tag, or separates a new run. */
static void Prologue(BlkWriteLevel *lv, BlkOut *o) {
  if (lv->flags & XW_TEXT)
    return;
  if (lv->flags & XW_OPENTAG) {
    BlkOutChar(o, '>');
    lv->flags = (lv->flags & ~XW_OPENTAG) | XW_RUN | XW_DIRTY;
    lv->column = 10;
  }
  if (!(lv->flags & XW_RUN)) {
    if ((int32_t)lv->column < 16) {
      BlkOutChar(o, ' ');
      lv->flags |= XW_DIRTY;
      lv->column++;
    } else {
      BlkOutChar(o, '\n');
      lv->flags &= ~XW_DIRTY;
      lv->column = 0;
    }
    lv->flags |= XW_RUN;
  }
}

static inline void Epilogue(BlkWriteLevel *lv) { lv->flags = (lv->flags & ~XW_RUN) | XW_DIRTY; }

static inline BlkWriteLevel *Innermost(BlkWriteState *st) {
  return st->depth >= 0 ? &st->levels[st->depth] : NULL;
}

/* Slot 3. */
static KxResult XmlOpen(BlkWrite self, const BlkDef *def, int32_t flags) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  if (!def || !def->name)
    return KXe_BADARG;
  BlkWriteLevel *parent = Innermost(st);
  if (parent && (parent->flags & XW_ONELINE))
    return 1;
  if (st->depth + 1 >= BLK_MAX_DEPTH)
    return BLK_E_FAILED;
  BlkOut o;
  BlkOutInit(&o, st);
  KxResult rc = 0;
  BlkWriteLevel *lv = &st->levels[st->depth + 1];
  size_t len = strlen(def->name);
  if (parent && (parent->flags & XW_OPENTAG) && (flags & BLKOPEN_ATTR)) {
    BlkOutChar(&o, ' ');
    BlkOutBytes(&o, def->name, len);
    BlkOutBytes(&o, "=\"", 2);
    lv->flags = ((uint32_t)flags & (XW_ONELINE | XW_ATTR)) | XW_ONELINE | XW_RUN;
    lv->column = (uint32_t)(len + 3);
  } else {
    int32_t indent = 0;
    if (!parent) {
      if (st->code & BLK_FORM_XMLDECL)
        rc = WriteDeclaration(st, &o);
    } else if (!((parent->flags & XW_TEXT) && !(parent->flags & XW_CHILD))) {
      Prologue(parent, &o);
      if (parent->flags & XW_DIRTY) {
        BlkOutChar(&o, '\n');
        parent->flags &= ~XW_DIRTY;
        parent->column = 0;
      }
      indent = 2 * (st->depth + 1);
      OutSpaces(&o, indent);
    }
    BlkOutChar(&o, '<');
    BlkOutBytes(&o, def->name, len);
    lv->flags = ((uint32_t)flags & XW_ONELINE) | XW_OPENTAG;
    lv->column = (uint32_t)indent;
    st->code |= XW_STARTED;
  }
  if (parent)
    parent->flags |= XW_CHILD;
  lv->name = def->name;
  lv->patch = NULL;
  st->depth++;
  KxResult out = BlkOutFlush(&o);
  return out < 0 ? out : rc;
}

/*
** Slot 4: the new depth when a block is still open, else 0 (a closed
** outermost element is no failure), or the stream's failure.
*/
static KxResult XmlWriteEnd(BlkWrite self) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  BlkWriteLevel *lv = Innermost(st);
  if (!lv)
    return 0;
  BlkOut o;
  BlkOutInit(&o, st);
  if (lv->flags & XW_OPENTAG) {
    BlkOutBytes(&o, "/>\n", 3);
  } else if (lv->flags & XW_ATTR) {
    BlkOutChar(&o, '"');
  } else {
    if (!(lv->flags & XW_DIRTY))
      OutSpaces(&o, 2 * st->depth);
    BlkOutBytes(&o, "</", 2);
    BlkOutText(&o, lv->name);
    BlkOutBytes(&o, ">\n", 2);
    if (st->depth > 0)
      st->levels[st->depth - 1].flags &= ~XW_DIRTY;
  }
  st->depth--;
  KxResult rc = BlkOutFlush(&o);
  return rc < 0 ? rc : (st->depth > 0 ? st->depth : 0);
}

/*
** A run of values at the innermost level: the word (an identifier code,
** counted as one value) or else the n values of the kind, on one line and
** separated by spaces.
*/
static KxResult WriteRun(BlkWriteState *st, const char *word, const void *values, int32_t n, int kind) {
  BlkOut o;
  BlkOutInit(&o, st);
  BlkWriteLevel *lv = Innermost(st);
  if (lv)
    Prologue(lv, &o);
  if (word) {
    BlkOutText(&o, word);
    n = 1;
  }
  for (int32_t i = 0; !word && i < n; i++) {
    if (i)
      BlkOutChar(&o, ' ');
    if (sizeof o.buf - o.n < BLK_VALUE_CHARS)
      BlkOutFlush(&o);
    o.n += BlkFormatValue(o.buf + o.n, kind, values, i);
  }
  if (lv) {
    lv->column += (uint32_t)n;
    Epilogue(lv);
  }
  return BlkOutFlush(&o);
}

/* The array slots. */
static KxResult XmlWriteValues(BlkWrite self, const void *values, int32_t n, int kind) {
  if (n <= 0 || !values)
    return 0;
  return WriteRun(BLK_WRITE_STATE(self), NULL, values, n, kind);
}

static KxResult XmlWriteI1(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_I1); }
static KxResult XmlWriteI2(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_I2); }
static KxResult XmlWriteI4(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_I4); }
static KxResult XmlWriteU1(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_U1); }
static KxResult XmlWriteU2(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_U2); }
static KxResult XmlWriteU4(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_U4); }
static KxResult XmlWriteFP(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_FP); }
static KxResult XmlWriteFP8(BlkWrite w, const void *v, int32_t n) { return XmlWriteValues(w, v, n, BLKV_FP8); }

/* ==== Strings ============================================================= */

/* The one-byte text of a special sign of the current language, or -1. */
static int32_t SignByte(int32_t code) {
  const char *text = ParloSpecial(code);
  if (text && (unsigned char)text[0] > 127 && text[1] == '\0')
    return (unsigned char)text[0];
  return -1;
}

/*
** Writes text as escaped character data and returns the line fill it
** adds.  Characters are taken in the encoding the text is in (enc, or the
** current language's for 0); characters of more than one byte are written
** as they are.  attr: the text is an attribute value.
*/
static uint32_t WriteEscaped(BlkOut *o, const char *text, int32_t enc, int attr) {
  const int32_t trade = SignByte(PARLO_SPECIAL_TRADEMARK);
  const int32_t copy = SignByte(PARLO_SPECIAL_COPYRIGHT);
  const int32_t degree = SignByte(PARLO_SPECIAL_DEGREE);
  uint32_t fill = 0;
  const char *p = text;
  while (*p) {
    uint32_t code;
    int32_t len = 1;
    const char *next = enc ? ParloPullCharWithEncoding(p, &code, &len, enc) : ParloPullChar(p, &code, &len);
    if (!next || len < 1)
      break;
    if (len > 1) {
      BlkOutBytes(o, p, (size_t)len);
      fill += (uint32_t)len;
      p += len;
      continue;
    }
    unsigned char c = (unsigned char)*p;
    const char *esc = NULL;
    size_t consumed = 1;
    switch (c) {
    case '&': esc = "&amp;"; break;
    case '<': esc = "&lt;"; break;
    case '>': esc = "&gt;"; break;
    case '"': esc = "&quot;"; break;
    case ']':
      if (p[1] == ']' && p[2] == '>') {
        esc = "]]&gt;";
        consumed = 3;
      }
      break;
    case '\t': esc = attr ? "&#9;" : NULL; break;
    case '\n': esc = attr ? "&#10;" : NULL; break;
    case '\r': esc = "&#13;"; break;
    default:
      if (c > 127) {
        if ((int32_t)c == trade)
          esc = "&#8482;";
        else if ((int32_t)c == copy)
          esc = "&#169;";
        else if ((int32_t)c == degree)
          esc = "&#176;";
      }
      break;
    }
    if (esc) {
      size_t n = strlen(esc);
      BlkOutBytes(o, esc, n);
      fill += (uint32_t)n;
    } else if (c >= 32 || c == '\t' || c == '\n') {
      BlkOutChar(o, (char)c);
      fill++;
    }
    p += consumed;
  }
  return fill;
}

/*
** The body of slot 14 for a level that may take a string (or none open):
** converts the text when the writer has an encoding object (the buffer is
** armed in the caller's frame) and writes it escaped.  Raises.
*/
static KxResult WriteString(BlkWriteState *st, BlkWriteLevel *lv, const char *text) {
  BlkOut o;
  BlkOutInit(&o, st);
  if (lv)
    Prologue(lv, &o);
  const char *bytes = BlkWriteConverted(st, text);
  XObject e = st->encoding;
  int32_t enc = e ? XCOM_METHOD(e, TEXTENC_SLOT_TARGET, TextEncodingGetFunc)(e) : 0;
  uint32_t fill = WriteEscaped(&o, bytes, enc, lv && (lv->flags & XW_ATTR));
  KxResult rc = BlkOutFlush(&o);
  if (lv) {
    lv->column += fill;
    lv->flags = (lv->flags | XW_TEXT) & ~XW_CHILD;
    if ((text[0] == '\n' || text[0] == '\r') && text[1] == '\0')
      lv->flags = (lv->flags & ~XW_DIRTY) | XW_CHILD; /* the next child starts on the new line */
    else
      Epilogue(lv);
  }
  return rc;
}

/* Slot 14: one string per element or attribute. */
static KxResult XmlWriteString(BlkWrite self, const char *text) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  BlkWriteLevel *lv = Innermost(st);
  if (lv && (lv->flags & XW_TEXT))
    return 1;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult rc = WriteString(st, lv, text ? text : "");
  CkptEnd();
  return rc;
}

/* Slot 15: the definition's name as one value word. */
static KxResult XmlWriteIDCode(BlkWrite self, const BlkDef *def) {
  if (!def || !def->name)
    return 0;
  return WriteRun(BLK_WRITE_STATE(self), def->name, NULL, 1, 0);
}

XCOMMethod gBlkWriteXMLMethods[BLKWRITE_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)XmlOpen,
    (XCOMMethod)XmlWriteEnd,
    (XCOMMethod)BlkWriteDepthSlot,
    (XCOMMethod)XmlWriteI1,
    (XCOMMethod)XmlWriteI2,
    (XCOMMethod)XmlWriteI4,
    (XCOMMethod)XmlWriteU1,
    (XCOMMethod)XmlWriteU2,
    (XCOMMethod)XmlWriteU4,
    (XCOMMethod)XmlWriteFP,
    (XCOMMethod)XmlWriteFP8,
    (XCOMMethod)XmlWriteString,
    (XCOMMethod)XmlWriteIDCode,
    (XCOMMethod)XmlWriteU4,
    (XCOMMethod)BlkWriteEncFromSlot,
    (XCOMMethod)BlkWriteEncToSlot,
};

/* ==== Document type and comments ========================================== */

static BlkWriteState *XmlWriter(BlkWrite w) {
  return (w && w->methods == gBlkWriteXMLMethods) ? BLK_WRITE_STATE(w) : NULL;
}

/*
** The document type: only while the declaration bit is set and before the
** first element.  XML knows a public identifier only together with a system
** one, so the line names them as a pair: none gives "<!DOCTYPE root>", one
** is followed by an empty system literal, and identifiers past the second
** have no place in the line.
*/
KxResult BlkXMLWriteDocType(BlkWrite w, const BlkDef *root, const char **ids) {
  BlkWriteState *st = XmlWriter(w);
  if (!st || !root || !root->name || !(st->code & BLK_FORM_XMLDECL) || st->depth >= 0 ||
      (st->code & XW_STARTED))
    return 0;
  BlkOut o;
  BlkOutInit(&o, st);
  KxResult rc = WriteDeclaration(st, &o);
  st->code &= ~BLK_FORM_XMLDECL;
  BlkOutBytes(&o, "<!DOCTYPE ", 10);
  BlkOutText(&o, root->name);
  int32_t count = 0;
  while (ids && ids[count] && count < 2)
    count++;
  if (count > 0) {
    BlkOutBytes(&o, " PUBLIC ", 8);
    for (int32_t i = 0; i < count; i++) {
      if (i)
        BlkOutBytes(&o, "\n\t", 2);
      BlkOutChar(&o, '"');
      BlkOutText(&o, ids[i]);
      BlkOutChar(&o, '"');
    }
    if (count == 1)
      BlkOutBytes(&o, " \"\"", 3);
  }
  BlkOutBytes(&o, ">\n", 2);
  KxResult out = BlkOutFlush(&o);
  return out < 0 ? out : rc;
}

/*
** A comment line, at the top level or inside an element whose start tag is
** complete.  At the top level of a writer that writes the declaration, the
** declaration comes first.  A hyphen that follows a hyphen is set apart by
** a space, and control codes other than tab and line breaks are dropped, so
** the comment stays well-formed.
*/
KxResult BlkXMLWriteComment(BlkWrite w, const char *text) {
  BlkWriteState *st = XmlWriter(w);
  if (!st)
    return 0;
  BlkWriteLevel *lv = Innermost(st);
  if (lv && (lv->flags & (XW_OPENTAG | XW_ATTR)))
    return 0;
  BlkOut o;
  BlkOutInit(&o, st);
  KxResult rc = 0;
  if (!lv && (st->code & BLK_FORM_XMLDECL))
    rc = WriteDeclaration(st, &o);
  BlkOutBytes(&o, "<!-- ", 5);
  char last = ' ';
  for (const char *p = text ? text : ""; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c < 32 && c != '\t' && c != '\n' && c != '\r')
      continue;
    if (c == '-' && last == '-')
      BlkOutChar(&o, ' ');
    BlkOutChar(&o, (char)c);
    last = (char)c;
  }
  BlkOutBytes(&o, " -->\n", 5);
  KxResult out = BlkOutFlush(&o);
  return out < 0 ? out : rc;
}

/* ==== Object types ======================================================== */

void BlkXMLDefineTypes(void) {
  XCOMDefineObject(BLK_TYPE_READXML, BlkReadRelease);
  XCOMAddInterface(BLK_TYPE_READXML, &kBlkReadIID, gBlkReadXMLMethods);
  XCOMDefineObject(BLK_TYPE_WRITEXML, BlkWriteRelease);
  XCOMAddInterface(BLK_TYPE_WRITEXML, &kBlkWriteIID, gBlkWriteXMLMethods);
}
