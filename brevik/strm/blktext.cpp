/*
** The text block form: the method tables of "block.readtext" and
** "block.writetext".
**
** A block is written as "{ " and its name on a line of its own, its
** contents indented by two spaces per level below it, and "}" on a line of
** its own; a block opened with the one-line flag is its indented name
** followed by its values on the same line.  Values are words separated by
** single spaces: signed integers in decimal, unsigned ones (and vertex
** indices) in lower-case hexadecimal without prefix, floating-point values
** in the "%g" style with the fewest digits that read back to the same
** value.  Strings
** are double-quoted; a double quote or a backslash inside is written with a
** backslash before it, and the codes below 32 as \t, \n, \r or \xHH, so a
** string never breaks the line it stands on.  Numbers are formatted and
** read without the process's locale (which the interface sets from the
** user's), so the text is the same under every locale.
**
**     { scene
**       version 3
**       name "My \"big\" scene"
**       { size
**         10 0.5
**       }
**       mask ff
**     }
**
** The reader works on single bytes through the stream's peek and read.  A
** one-line block ends at the next line break; any other block at a "}" that
** is the first non-blank character of a line.  A run of line feeds and
** carriage returns is one line break.  A word is at most TEXT_WORD_MAX
** bytes; a longer run of non-blank bytes goes on as the next word.
** Numbers are written and read by the formatter and reader the XML form
** shares (blknum.h), so every value the writer writes reads back exactly.
**
** Every slot runs in a checkpoint frame of its own and returns a failure
** raised inside it (by the stream or by a check here) as its code; the
** exports raise it again in the caller's frame.
*/
#include <string.h>

#include "blkint.h"
#include "blknum.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/textenc.h"
#include "strmint.h"

#define TEXT_CHECK_FAILED(a, b) DB_CHECK_FAILED(STRM_UNIT, BLK_E_FAILED, (a), (b))

/* A value read that found fewer values than wanted. */
#define TEXT_E_TOOFEW ((KxResult)0x84000019u)

/* Level flags: the writer's has-child mark and the reader's one-line mark. */
#define TEXT_HASCHILD 0x20000u
#define TEXT_ONELINE  0x10000u

/* Longest word the reader takes in one piece. */
#define TEXT_WORD_MAX 100

/* The kinds of item a call writes or reads: the array slots' (BLKV_*), a string, a name. */
enum { KIND_STRING = BLKV_FP8 + 1, KIND_NAME };

static inline int IsBlank(int c) { return c == ' ' || c == '\t'; }
static inline int IsLineEnd(int c) { return c == '\n' || c == '\r'; }

/* ==== Writing ============================================================= */

/* Writes what is gathered (BlkOut).  Raises a stream failure. */
static void OutFlush(BlkOut *o) {
  KxResult rc = BlkOutFlush(o);
  if (rc < 0)
    CkptRecover(rc);
}

/* Two spaces per level. */
static void OutIndent(BlkOut *o, int32_t levels) {
  for (int32_t i = 0; i < levels; i++) {
    BlkOutChar(o, ' ');
    BlkOutChar(o, ' ');
  }
}

/*
** What stands before an item (a run of values, a string or an ID code): a
** space in a one-line block, the indentation of the block's contents in any
** other block, nothing at the top level.  After it: nothing in a one-line
** block, a line break elsewhere.
*/
static void ItemBegin(BlkOut *o) {
  BlkWriteState *st = o->st;
  if (st->depth < 0)
    return;
  if (st->levels[st->depth].flags & BLKOPEN_ONELINE)
    BlkOutChar(o, ' ');
  else
    OutIndent(o, st->depth + 1);
}

static void ItemEnd(BlkOut *o) {
  BlkWriteState *st = o->st;
  if (st->depth < 0 || !(st->levels[st->depth].flags & BLKOPEN_ONELINE))
    BlkOutChar(o, '\n');
}

/* Values, strings and ID codes come before the child blocks of a block. */
static int ItemRefused(const BlkWriteState *st) {
  return st->depth >= 0 && (st->levels[st->depth].flags & TEXT_HASCHILD);
}

/* Slot 3. */
static KxResult TextOpen(BlkWrite self, const BlkDef *def, int32_t flags) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  int32_t d = st->depth;
  if (d >= 0 && (st->levels[d].flags & BLKOPEN_ONELINE))
    return 1; /* a one-line block has no children */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (d + 1 >= BLK_MAX_DEPTH)
    TEXT_CHECK_FAILED("block nesting too deep", def && def->name ? def->name : "");
  if (!def)
    CkptRecover(KXe_BADARG);
  const char *name = def->name ? def->name : "";
  BlkOut o;
  BlkOutInit(&o, st);
  if (d >= 0)
    OutIndent(&o, d + 1);
  if (flags & BLKOPEN_ONELINE) {
    BlkOutText(&o, name);
  } else {
    BlkOutText(&o, "{ ");
    BlkOutText(&o, name);
    BlkOutChar(&o, '\n');
  }
  OutFlush(&o);
  if (d >= 0)
    st->levels[d].flags |= TEXT_HASCHILD;
  BlkWriteLevel *lv = &st->levels[d + 1];
  lv->name = name;
  lv->patch = NULL;
  lv->flags = (uint32_t)flags & ~TEXT_HASCHILD;
  lv->column = 0;
  st->depth = d + 1;
  CkptEnd();
  return 0;
}

/* Slot 4. */
static KxResult TextWriteEnd(BlkWrite self) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  int32_t d = st->depth;
  if (d < 0)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  BlkOut o;
  BlkOutInit(&o, st);
  if (st->levels[d].flags & BLKOPEN_ONELINE) {
    BlkOutChar(&o, '\n');
  } else {
    OutIndent(&o, d);
    BlkOutText(&o, "}\n");
  }
  st->depth = d - 1;
  OutFlush(&o);
  CkptEnd();
  return 0;
}

/*
** The bytes of text between the quotes: a double quote or a backslash gets
** a backslash before it, the codes below 32 become escapes the reader
** decodes (\t, \n, \r, else \xHH), so a string never breaks its line;
** everything else is written as it is.  The reader takes every backslash
** byte as an escape, so the rule holds inside characters of several bytes
** too: the trail bytes of Shift_JIS and Big5 include the backslash.
*/
static void OutQuoted(BlkOut *o, const char *text) {
  static const char hex[] = "0123456789abcdef";
  for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
    uint8_t c = *p;
    if (c >= 32 && c != '"' && c != '\\') {
      BlkOutChar(o, (char)c);
      continue;
    }
    BlkOutChar(o, '\\');
    switch (c) {
    case '\t': BlkOutChar(o, 't'); break;
    case '\n': BlkOutChar(o, 'n'); break;
    case '\r': BlkOutChar(o, 'r'); break;
    case '"':
    case '\\': BlkOutChar(o, (char)c); break;
    default:
      BlkOutChar(o, 'x');
      BlkOutChar(o, hex[c >> 4]);
      BlkOutChar(o, hex[c & 15]);
      break;
    }
  }
}

/*
** One item in the innermost open block: n values of an array kind on one
** line separated by single spaces, a quoted string, or a name as a word.
** Raises.
*/
static void WriteItem(BlkWriteState *st, int kind, const void *values, int32_t n) {
  if (kind == KIND_STRING)
    values = BlkWriteConverted(st, (const char *)values);
  BlkOut o;
  BlkOutInit(&o, st);
  ItemBegin(&o);
  if (kind == KIND_STRING) {
    BlkOutChar(&o, '"');
    OutQuoted(&o, (const char *)values);
    BlkOutChar(&o, '"');
  } else if (kind == KIND_NAME) {
    BlkOutText(&o, (const char *)values);
  } else {
    for (int32_t i = 0; i < n; i++) {
      char word[BLK_VALUE_CHARS];
      if (i)
        BlkOutChar(&o, ' ');
      BlkOutBytes(&o, word, BlkFormatValue(word, kind, values, i));
    }
  }
  ItemEnd(&o);
  OutFlush(&o);
}

/* The item slots; refused once the block has a child. */
static KxResult TextWriteItem(BlkWrite self, int kind, const void *values, int32_t n) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  if (ItemRefused(st))
    return 1;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  WriteItem(st, kind, values, n);
  CkptEnd();
  return 0;
}

static KxResult TextWriteI1(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_I1, v, n); }
static KxResult TextWriteI2(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_I2, v, n); }
static KxResult TextWriteI4(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_I4, v, n); }
static KxResult TextWriteU1(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_U1, v, n); }
static KxResult TextWriteU2(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_U2, v, n); }
static KxResult TextWriteU4(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_U4, v, n); }
static KxResult TextWriteFP(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_FP, v, n); }
static KxResult TextWriteFP8(BlkWrite w, const void *v, int32_t n) { return TextWriteItem(w, BLKV_FP8, v, n); }

/* Slot 14: null counts as the empty string. */
static KxResult TextWriteString(BlkWrite self, const char *text) {
  return TextWriteItem(self, KIND_STRING, text ? text : "", 1);
}

/* Slot 15: the definition's name as a word. */
static KxResult TextWriteIDCode(BlkWrite self, const BlkDef *def) {
  return TextWriteItem(self, KIND_NAME, def && def->name ? def->name : "", 1);
}

static XCOMMethod gBlkWriteTextMethods[BLKWRITE_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)TextOpen,
    (XCOMMethod)TextWriteEnd,
    (XCOMMethod)BlkWriteDepthSlot,
    (XCOMMethod)TextWriteI1,
    (XCOMMethod)TextWriteI2,
    (XCOMMethod)TextWriteI4,
    (XCOMMethod)TextWriteU1,
    (XCOMMethod)TextWriteU2,
    (XCOMMethod)TextWriteU4,
    (XCOMMethod)TextWriteFP,
    (XCOMMethod)TextWriteFP8,
    (XCOMMethod)TextWriteString,
    (XCOMMethod)TextWriteIDCode,
    (XCOMMethod)TextWriteU4,
    (XCOMMethod)BlkWriteEncFromSlot,
    (XCOMMethod)BlkWriteEncToSlot,
};

/* ==== Reading ============================================================= */

/* Where a string read stopped with the buffer full (piece mode). */
enum { STRING_NONE, STRING_QUOTED, STRING_UNQUOTED };

/* The reader's own state, made on first use and released with the reader. */
typedef struct TextReadForm {
  int32_t inString;                                 /* STRING_*: a string continues */
  char names[BLK_MAX_DEPTH][TEXT_WORD_MAX + 1];     /* the names of the open levels */
} TextReadForm;

static void FreeReadForm(void *form) { FreeHeap(form, sizeof(TextReadForm)); }

/* The form state, allocated on first use.  Raises. */
static TextReadForm *ReadForm(BlkReadState *st) {
  if (!st->form) {
    st->form = StdAlloc(sizeof(TextReadForm));
    st->freeForm = FreeReadForm;
  }
  return (TextReadForm *)st->form;
}

/* Any call but a string read ends a string left unfinished by a piece read. */
static void EndPieces(BlkReadState *st) {
  if (st->form)
    ((TextReadForm *)st->form)->inString = STRING_NONE;
}

/* The next byte, not consumed, or -1 at the end of the data.  Raises. */
static int RawPeek(BlkReadState *st) {
  uint8_t byte;
  KxResult rc = st->stream->peek(st->stream, &byte);
  if (rc < 0)
    CkptRecover(rc);
  return rc == 0 ? byte : -1;
}

/* Consumes the byte just peeked.  Raises. */
static void TakeByte(BlkReadState *st) {
  uint8_t byte;
  if (st->stream->read(st->stream, &byte, 1) != 1)
    CkptRecover(BLK_E_FAILED);
  st->position++;
}

/*
** The next byte, or -1 at the end of the data or at a bound of the
** innermost open block: a line break in a one-line block, a "}" that opens
** a line in any other.
*/
static int Peek(BlkReadState *st) {
  int c = RawPeek(st);
  if (c < 0 || st->depth < 0)
    return c;
  if (st->levels[st->depth].flags & TEXT_ONELINE) {
    if (IsLineEnd(c))
      return -1;
  } else if (c == '}' && !st->lineHasContent) {
    return -1;
  }
  return c;
}

/*
** Consumes c, the byte just peeked, and returns it; a line break takes the
** whole run of line feeds and carriage returns, comes back as a line feed
** and clears the line state.  Anything but white space sets it.
*/
static int Take(BlkReadState *st, int c) {
  TakeByte(st);
  if (IsLineEnd(c)) {
    int next;
    while ((next = RawPeek(st)) >= 0 && IsLineEnd(next))
      TakeByte(st);
    st->lineHasContent = 0;
    return '\n';
  }
  if (!IsBlank(c))
    st->lineHasContent = 1;
  return c;
}

/*
** Skips white space and returns the next byte without consuming it; -1 at
** a bound or the end of the data, 0 at a zero byte.
*/
static int SkipWhite(BlkReadState *st) {
  for (;;) {
    int c = Peek(st);
    if (c <= 0 || !(IsBlank(c) || IsLineEnd(c)))
      return c;
    Take(st, c);
  }
}

/* The next word into word (TEXT_WORD_MAX + 1 bytes); its length, 0 when there is none. */
static int32_t ReadWord(BlkReadState *st, char *word) {
  int32_t n = 0;
  int c = SkipWhite(st);
  while (c > 0 && !IsBlank(c) && !IsLineEnd(c)) {
    word[n++] = (char)Take(st, c);
    if (n == TEXT_WORD_MAX)
      break;
    c = Peek(st);
  }
  word[n] = '\0';
  return n;
}

/* Drops the rest of the current line, up to its line break (kept) or the end of the data. */
static int DropLine(BlkReadState *st) {
  int c;
  while ((c = RawPeek(st)) >= 0 && !IsLineEnd(c))
    Take(st, c);
  return c;
}

/* The identifier of the definition in list named name, or 0. */
static uint32_t Match(const BlkDef *list, const char *name) {
  const BlkDef *def = BlkDefNamed(list, name);
  return def ? def->id : 0;
}

/*
** Leaves the innermost open block, dropping what was not read of it: a
** one-line block up to and including its line break, any other block up to
** and including the "}" that closes it, counting the "{" and "}" that open
** a line in between as nested blocks.  The rest of the "}" line stays.
*/
static void LeaveLevel(BlkReadState *st) {
  BlkReadLevel *lv = &st->levels[st->depth];
  st->depth--;
  if (lv->flags & TEXT_ONELINE) {
    int c = DropLine(st);
    if (c >= 0)
      Take(st, c);
    return;
  }
  uint64_t nested = 0;
  int c;
  while ((c = RawPeek(st)) >= 0) {
    int opensLine = !st->lineHasContent;
    Take(st, c);
    if (opensLine && c == '}') {
      if (nested == 0)
        break;
      nested--;
    } else if (opensLine && c == '{') {
      nested++;
    }
  }
}

/* Slot 3. */
static KxResult TextFind(BlkRead self, const BlkDef *list, int32_t flags, uint32_t *idOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *idOut = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TextReadForm *form = ReadForm(st);
  form->inString = STRING_NONE;
  KxResult rc = 1;
  int search = 1;
  if (st->depth >= 0 && (st->levels[st->depth].flags & TEXT_ONELINE)) {
    DropLine(st); /* a one-line block holds no blocks */
    search = 0;
  } else if (st->lineHasContent) {
    int c = DropLine(st);
    if (c >= 0)
      Take(st, c);
  }
  while (search) {
    char word[TEXT_WORD_MAX + 1];
    if (ReadWord(st, word) == 0)
      break;
    int32_t d = st->depth + 1;
    if (d >= BLK_MAX_DEPTH)
      TEXT_CHECK_FAILED("block nesting too deep", word);
    BlkReadLevel *lv = &st->levels[d];
    char *name = form->names[d];
    lv->end = 0;
    lv->left = 0;
    lv->pad = 0;
    lv->name = name;
    st->depth = d;
    if (strcmp(word, "{") == 0) {
      lv->flags = 0;
      ReadWord(st, name);
    } else {
      lv->flags = TEXT_ONELINE;
      memcpy(name, word, sizeof word);
    }
    uint32_t id = Match(list, name);
    if (id) {
      *idOut = id;
      rc = 0;
      break;
    }
    LeaveLevel(st);
    if (flags & BLKFIND_NEXTONLY)
      break;
  }
  CkptEnd();
  return rc;
}

/*
** A one-line block is closed at its line break or the end of the data,
** any other block at the "}" that opens the line ahead.
*/
int32_t BlkTextReadClosed(const BlkReadState *st) {
  uint8_t byte = 0;
  KxResult rc = st->stream->peek(st->stream, &byte);
  if (rc < 0)
    return 0;
  if (st->levels[st->depth].flags & TEXT_ONELINE)
    return rc == 1 || IsLineEnd(byte);
  return rc == 0 && byte == '}' && !st->lineHasContent;
}

/* Slot 4. */
static KxResult TextReadEnd(BlkRead self) {
  BlkReadState *st = BLK_READ_STATE(self);
  if (st->depth < 0)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EndPieces(st);
  LeaveLevel(st);
  CkptEnd();
  return 0;
}

/*
** The array slots: one word per value.  A bound, a zero byte, the end of
** the data or a word that is no number of the kind (it is consumed) ends
** the read; fewer values than wanted fail with 0x84000019 after storing
** what was read.  A negative count asks for up to -count values.
*/
static KxResult TextReadValues(BlkRead self, void *buffer, int32_t n, int32_t *countOut, int kind) {
  BlkReadState *st = BLK_READ_STATE(self);
  int64_t want = n >= 0 ? n : -(int64_t)n;
  volatile int32_t got = 0;
  *countOut = 0;
  if (CKPT_BEGIN()) {
    *countOut = got;
    return CkptLatchCode();
  }
  EndPieces(st);
  while (got < want) {
    char word[TEXT_WORD_MAX + 1];
    if (ReadWord(st, word) == 0 || !BlkParseValue(word, kind, buffer, got))
      break;
    got = got + 1;
  }
  CkptEnd();
  *countOut = got;
  return got == want ? 0 : TEXT_E_TOOFEW;
}

static KxResult TextReadI1(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_I1); }
static KxResult TextReadI2(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_I2); }
static KxResult TextReadI4(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_I4); }
static KxResult TextReadU1(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_U1); }
static KxResult TextReadU2(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_U2); }
static KxResult TextReadU4(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_U4); }
static KxResult TextReadFP(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_FP); }
static KxResult TextReadFP8(BlkRead r, void *b, int32_t n, int32_t *c) { return TextReadValues(r, b, n, c, BLKV_FP8); }

/* Slot 15. */
static KxResult TextReadIDCode(BlkRead self, const BlkDef *list, uint32_t *idOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *idOut = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EndPieces(st);
  char word[TEXT_WORD_MAX + 1];
  KxResult rc = 1;
  if (ReadWord(st, word) > 0) {
    *idOut = Match(list, word);
    rc = 0;
  }
  CkptEnd();
  return rc;
}

/* The value of a hexadecimal digit, -1 for anything else. */
static int HexDigit(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/*
** The character after a backslash, consumed: \t, \n and \r stand for tab,
** line feed and carriage return, \x with one or two hexadecimal digits for
** that code; any other character stands for itself.  -1 when the string
** ends right after the backslash (the backslash is dropped); 0 for a
** \x00, which stands for nothing.
*/
static int Escaped(BlkReadState *st) {
  int c = Peek(st);
  if (c <= 0)
    return -1;
  c = Take(st, c);
  switch (c) {
  case 't': return '\t';
  case 'n': return '\n';
  case 'r': return '\r';
  case 'x': break;
  default: return c;
  }
  int next = Peek(st);
  int high = HexDigit(next);
  if (high < 0)
    return 'x';
  Take(st, next);
  next = Peek(st);
  int low = HexDigit(next);
  if (low < 0)
    return high;
  Take(st, next);
  return high * 16 + low;
}

/*
** Slot 14.  Quoted: from the double quote to the closing one.  With flag 2
** and no quote: the rest of the block's content.  The string also ends at
** a bound, a zero byte or the end of the data; line breaks in it are
** stored as one line feed.  Outside piece mode at most capacity - 1 bytes
** are stored and the rest of a quoted string is dropped; the text is
** terminated and the length counts the terminator.  In piece mode (flag 4)
** a full buffer stops the read with 0x400001C and the next string read
** continues the same string, so strings of any length can be read whole.
** Result 1 with length 0 when no string is there.
*/
static KxResult TextReadString(BlkRead self, char *buffer, int32_t capacity, int32_t flags,
                               int32_t *lengthOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  int piece = (flags & BLKSTR_PIECE) != 0;
  const int32_t room = capacity < 0 ? 0 : capacity;
  *lengthOut = 0;
  if (room == 0 && piece)
    return BLK_S_MORE; /* no room for any piece */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TextReadForm *form = ReadForm(st);
  int mode = form->inString;
  form->inString = STRING_NONE;
  if (mode == STRING_NONE) {
    int c = SkipWhite(st);
    if (c == '"') {
      Take(st, c);
      mode = STRING_QUOTED;
    } else if (c > 0 && (flags & BLKSTR_UNQUOTED)) {
      mode = STRING_UNQUOTED;
    }
  }
  if (mode == STRING_NONE) {
    if (room > 0)
      buffer[0] = '\0';
    CkptEnd();
    return 1;
  }
  int32_t stored = 0;
  KxResult status = 0;
  for (;;) {
    int c = Peek(st);
    if (c <= 0)
      break;
    if (mode == STRING_QUOTED && c == '"') {
      Take(st, c);
      break;
    }
    if (mode == STRING_UNQUOTED && !piece && stored + 1 >= room)
      break; /* the rest stays unread */
    c = Take(st, c);
    if (c == '\\') {
      c = Escaped(st);
      if (c < 0)
        break;
      if (c == 0)
        continue;
    }
    if (piece) {
      buffer[stored++] = (char)c;
      if (stored == room) {
        status = BLK_S_MORE;
        form->inString = mode;
        break;
      }
    } else if (stored + 1 < room) {
      buffer[stored++] = (char)c;
    }
  }
  int32_t length = stored;
  if (status != BLK_S_MORE && stored < room) {
    buffer[stored] = '\0';
    length = stored + 1;
    if (!piece && st->encoding &&
        XCOM_METHOD(st->encoding, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(st->encoding, buffer,
                                                                                buffer, room) >= 0)
      length = (int32_t)strlen(buffer) + 1;
  }
  *lengthOut = length;
  CkptEnd();
  return status;
}

static XCOMMethod gBlkReadTextMethods[BLKREAD_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)TextFind,
    (XCOMMethod)TextReadEnd,
    (XCOMMethod)BlkReadDepthSlot,
    (XCOMMethod)TextReadI1,
    (XCOMMethod)TextReadI2,
    (XCOMMethod)TextReadI4,
    (XCOMMethod)TextReadU1,
    (XCOMMethod)TextReadU2,
    (XCOMMethod)TextReadU4,
    (XCOMMethod)TextReadFP,
    (XCOMMethod)TextReadFP8,
    (XCOMMethod)TextReadString,
    (XCOMMethod)TextReadIDCode,
    (XCOMMethod)TextReadU4,
    (XCOMMethod)BlkReadEncFromSlot,
    (XCOMMethod)BlkReadEncToSlot,
    (XCOMMethod)BlkReadSizeModeSlot,
};

/* ==== Object types ======================================================== */

void BlkTextDefineTypes(void) {
  XCOMDefineObject(BLK_TYPE_READTEXT, BlkReadRelease);
  XCOMAddInterface(BLK_TYPE_READTEXT, &kBlkReadIID, gBlkReadTextMethods);
  XCOMDefineObject(BLK_TYPE_WRITETEXT, BlkWriteRelease);
  XCOMAddInterface(BLK_TYPE_WRITETEXT, &kBlkWriteIID, gBlkWriteTextMethods);
}
