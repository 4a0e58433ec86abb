/*
** Dynamic strings, checked copies into fixed buffers, printf-style
** formatting, reading through a callback, ASCII case and comparison.
*/
#include "brevik/dstring.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"

static const char kEmpty[] = "";

/* The failed-check line of util and 0x80000003, for impossible lengths. */
#define BAD_LENGTH(what) DB_CHECK_FAILED("util", KXe_BADARG, what, "")

/* ---- Growth ------------------------------------------------------------ */

/*
** The doubling rule: the larger of 64 and twice the capacity, doubled until
** it holds need bytes; capped at the largest 32-bit capacity.
*/
static int64_t DoubledCapacity(int32_t capacity, int64_t need) {
  int64_t c = capacity * int64_t{2};
  if (c < 64)
    c = 64;
  while (c < need)
    c *= 2;
  return c > INT32_MAX ? INT32_MAX : c;
}

/* Makes the buffer hold at least need bytes (doubling rule), keeping its contents. */
static bool GrowDoubling(DString *ds, int64_t need) {
  if (need <= ds->capacity)
    return true;
  if (need > INT32_MAX) {
    BAD_LENGTH("DString too long");
    return false;
  }
  int32_t capacity = static_cast<int32_t>(DoubledCapacity(ds->capacity, need));
  char *buffer = static_cast<char *>(StdAlloc(static_cast<size_t>(capacity)));
  if (!buffer)
    return false;
  if (ds->capacity) {
    memcpy(buffer, ds->buffer, static_cast<size_t>(ds->capacity));
    FreeHeap(ds->buffer, static_cast<size_t>(ds->capacity));
  }
  ds->buffer = buffer;
  ds->capacity = capacity;
  return true;
}

/* ---- Records ----------------------------------------------------------- */

void DStringInit(DString *ds) {
  ds->buffer = nullptr;
  ds->capacity = 0;
}

DString *DStringCreate(void) {
  return static_cast<DString *>(StdAlloc(sizeof(DString)));
}

void DStringDestroy(DString *ds) {
  if (!ds)
    return;
  DStringFree(ds);
  FreeHeap(ds, sizeof(DString));
}

void DStringFree(DString *ds) {
  if (ds->capacity)
    FreeHeap(ds->buffer, static_cast<size_t>(ds->capacity));
  ds->buffer = nullptr;
  ds->capacity = 0;
}

void DStringFreeArm(void *ds) {
  DStringFree(static_cast<DString *>(ds));
}

void DStringClear(DString *ds) {
  if (ds->buffer)
    ds->buffer[0] = 0;
}

/* ---- Reading ----------------------------------------------------------- */

const char *DStringString(const DString *ds) {
  return ds->buffer ? ds->buffer : kEmpty;
}

int32_t DStringLength(const DString *ds) {
  return ds->buffer ? static_cast<int32_t>(strlen(ds->buffer)) : 0;
}

int32_t DStringIsSame(const DString *ds, const char *text) {
  return strcmp(DStringString(ds), text ? text : kEmpty) == 0;
}

KxResult DStringGetRC(const DString *ds, char *buffer, int32_t size) {
  return StringOut(DStringString(ds), buffer, size);
}

KxResult DStringGet(const DString *ds, char *buffer, int32_t size) {
  KxResult rc = DStringGetRC(ds, buffer, size);
  if (rc < 0)
    CkptThrow(rc); /* returns only with no frame to take it */
  return rc;
}

/* ---- Editing core ------------------------------------------------------ */

/*
** Replaces count bytes at position by n bytes of data (count 0 inserts).
** When the result does not fit, it is built in a new buffer of exactly its
** length plus 1, so the string is unchanged if that allocation fails.  Data
** that lies inside the string's own buffer is also edited through a new
** buffer, so an edit may take its text from the string itself.
*/
static void Edit(DString *ds, const void *data, int64_t count64, int32_t position, int32_t removed) {
  if (count64 < 0 || count64 > INT32_MAX) {
    BAD_LENGTH(count64 < 0 ? "negative length" : "text too long");
    return;
  }
  size_t n = static_cast<size_t>(count64);
  size_t length = ds->buffer ? strlen(ds->buffer) : 0;
  /* Positions and counts outside the text are clamped to it. */
  int64_t at = position < 0 ? position + static_cast<int64_t>(length) + 1 : position;
  size_t p = at < 0 ? 0 : static_cast<size_t>(at) > length ? length : static_cast<size_t>(at);
  size_t c = removed < 0 ? 0 : static_cast<size_t>(removed);
  if (c > length - p)
    c = length - p;
  size_t tail = length - c - p;
  size_t size = length - c + n + 1;
  if (size > INT32_MAX) {
    BAD_LENGTH("text too long");
    return;
  }
  const char *src = static_cast<const char *>(data);
  uintptr_t from = reinterpret_cast<uintptr_t>(src), start = reinterpret_cast<uintptr_t>(ds->buffer);
  bool aliased = n && ds->buffer && from >= start && from < start + static_cast<uintptr_t>(ds->capacity);
  if (size > static_cast<size_t>(ds->capacity) || aliased) {
    char *buffer = static_cast<char *>(StdAlloc(size));
    if (!buffer)
      return;
    if (p)
      memcpy(buffer, ds->buffer, p);
    if (n)
      memcpy(buffer + p, src, n);
    if (tail)
      memcpy(buffer + p + n, ds->buffer + p + c, tail);
    buffer[size - 1] = 0;
    if (ds->capacity)
      FreeHeap(ds->buffer, static_cast<size_t>(ds->capacity));
    ds->buffer = buffer;
    ds->capacity = static_cast<int32_t>(size);
    return;
  }
  if (tail)
    memmove(ds->buffer + p + n, ds->buffer + p + c, tail);
  if (n)
    memcpy(ds->buffer + p, src, n);
  ds->buffer[size - 1] = 0;
}

static inline int64_t TextLength(const char *text) {
  return text ? static_cast<int64_t>(strlen(text)) : 0;
}

/* Emptying and inserting at 0 is replacing the whole text (which also lets text lie inside the string). */
void DStringSet(DString *ds, const char *text) {
  Edit(ds, text, TextLength(text), 0, DStringLength(ds));
}

void DStringAppend(DString *ds, const char *text) {
  Edit(ds, text, TextLength(text), -1, 0);
}

void DStringAppendN(DString *ds, const void *data, int32_t n) {
  Edit(ds, data, n, -1, 0);
}

void DStringAppendSep(DString *ds, const char *separator, const char *text) {
  if (text && *text && DStringLength(ds) > 0)
    DStringAppend(ds, separator);
  DStringAppend(ds, text);
}

void DStringInsert(DString *ds, const char *text, int32_t position) {
  Edit(ds, text, TextLength(text), position, 0);
}

void DStringInsertN(DString *ds, const void *data, int32_t position, int32_t n) {
  Edit(ds, data, n, position, 0);
}

void DStringReplace(DString *ds, const char *text, int32_t position, int32_t count) {
  Edit(ds, text, TextLength(text), position, count);
}

void DStringReplaceN(DString *ds, const void *data, int32_t position, int32_t count, int32_t n) {
  Edit(ds, data, n, position, count);
}

/* A byte position: negative counts from the end; -1 after a failed check. */
static int64_t BytePosition(DString *ds, int32_t position) {
  int64_t p = position;
  if (p < 0)
    p += DStringLength(ds) + 1;
  if (p < 0)
    BAD_LENGTH("negative position");
  return p;
}

void DStringSetChar(DString *ds, int32_t position, int byte) {
  int64_t p = BytePosition(ds, position);
  if (p >= 0 && GrowDoubling(ds, p + 1))
    ds->buffer[p] = static_cast<char>(byte);
}

int32_t DStringSetRun(DString *ds, int32_t position, const void *bytes, int32_t count) {
  if (count < 0) {
    BAD_LENGTH("negative length");
    return position;
  }
  int64_t p = BytePosition(ds, position);
  if (p < 0)
    return position;
  if (count && GrowDoubling(ds, p + count))
    memcpy(ds->buffer + p, bytes, static_cast<size_t>(count));
  return static_cast<int32_t>(p + count);
}

void DStringUpperCase(DString *ds) {
  for (char *p = ds->buffer; p && *p; p++)
    *p = static_cast<char>(UpperCase(static_cast<unsigned char>(*p)));
}

void DStringLowerCase(DString *ds) {
  for (char *p = ds->buffer; p && *p; p++)
    *p = static_cast<char>(LowerCase(static_cast<unsigned char>(*p)));
}

void DStringStripMarkup(DString *ds) {
  if (ds->buffer)
    StringStripMarkup(ds->buffer, ds->buffer);
}

/* ---- Formatting -------------------------------------------------------- */

/*
** Formats into the buffer the string already has; when the output does not
** fit, the buffer grows (doubling rule) to the measured length and the text
** is formatted again, bounded.  A kept buffer makes the common case one pass.
*/
char *DSprintf(DString *ds, const char *format, ...) {
  if (!format)
    format = kEmpty;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(ds->buffer, static_cast<size_t>(ds->capacity), format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    if (ds->buffer)
      ds->buffer[0] = 0;
    BAD_LENGTH("DSprintf: bad format");
    return ds->buffer ? ds->buffer : const_cast<char *>(kEmpty);
  }
  if (n >= ds->capacity) {
    if (!GrowDoubling(ds, int64_t{n} + 1)) {
      va_end(again);
      return ds->buffer ? ds->buffer : const_cast<char *>(kEmpty);
    }
    vsnprintf(ds->buffer, static_cast<size_t>(ds->capacity), format, again);
  }
  va_end(again);
  return ds->buffer;
}

/* Skips the integer argument of a conversion with the given length modifier. */
static void SkipInteger(va_list *ap, int mod) {
  switch (mod) {
  case 'l': (void)va_arg(*ap, long); break;
  case 'q': (void)va_arg(*ap, long long); break;
  case 'j': (void)va_arg(*ap, intmax_t); break;
  case 'z': (void)va_arg(*ap, size_t); break;
  case 't': (void)va_arg(*ap, ptrdiff_t); break;
  default: (void)va_arg(*ap, int); break;
  }
}

static void SkipFloat(va_list *ap, int mod) {
  if (mod == 'L')
    (void)va_arg(*ap, long double);
  else
    (void)va_arg(*ap, double);
}

/*
** The estimate: 20 plus the format's length, plus per conversion "d", "x",
** "X": factor x max(12, width); "f", "g": factor x max(64, width); "p":
** max(40, width); "s": max(length, width); "c" and "%": nothing; any other:
** 100.  The factor is 2 with "l" or "L", else 1.  Every argument is read
** with the type its conversion names, so no conversion misreads another's.
*/
static const int64_t kHugeWidth = 100000000;

int32_t PrintfLength(va_list args, const char *format) {
  if (!format)
    return 2 * 20;
  va_list ap;
  va_copy(ap, args);
  int64_t total = 20 + static_cast<int64_t>(strlen(format));
  for (const char *f = format; *f; f++) {
    if (*f != '%')
      continue;
    f++;
    while (*f && strchr(" #+-0'", *f))
      f++;
    int64_t width = 0;
    if (*f == '*') {
      int w = va_arg(ap, int);
      width = w < 0 ? -int64_t{w} : w;
      f++;
    } else {
      for (; *f >= '0' && *f <= '9'; f++)
        width = width < kHugeWidth ? width * 10 + (*f - '0') : width;
    }
    int64_t precision = -1;
    if (*f == '.') {
      f++;
      precision = 0;
      if (*f == '*') {
        precision = va_arg(ap, int);
        f++;
      } else {
        for (; *f >= '0' && *f <= '9'; f++)
          precision = precision < kHugeWidth ? precision * 10 + (*f - '0') : precision;
      }
    }
    int mod = 0;
    int64_t factor = 1;
    switch (*f) {
    case 'h': mod = 'h'; f++; if (*f == 'h') f++; break;
    case 'l': mod = 'l'; factor = 2; f++; if (*f == 'l') { mod = 'q'; f++; } break;
    case 'L': mod = 'L'; factor = 2; f++; break;
    case 'q': case 'j': case 'z': case 't': mod = *f++; break;
    default: break;
    }
    switch (*f) {
    case 'd': case 'x': case 'X':
      SkipInteger(&ap, mod);
      total += factor * (width > 12 ? width : 12);
      break;
    case 'i': case 'u': case 'o':
      SkipInteger(&ap, mod);
      total += 100;
      break;
    case 'f': case 'g':
      SkipFloat(&ap, mod);
      total += factor * (width > 64 ? width : 64);
      break;
    case 'e': case 'E': case 'F': case 'G': case 'a': case 'A':
      SkipFloat(&ap, mod);
      total += 100;
      break;
    case 'p':
      (void)va_arg(ap, void *);
      total += width > 40 ? width : 40;
      break;
    case 's':
      if (mod == 'l') {
        (void)va_arg(ap, wchar_t *);
        total += 100;
      } else {
        const char *s = va_arg(ap, const char *);
        int64_t len = !s ? 0 : precision >= 0 ? static_cast<int64_t>(strnlen(s, static_cast<size_t>(precision)))
                                              : static_cast<int64_t>(strlen(s));
        total += len > width ? len : width;
      }
      break;
    case 'c':
      (void)va_arg(ap, int);
      break;
    case 'n':
      (void)va_arg(ap, void *);
      break;
    case '%':
      break;
    case 0:
      f--; /* the format ends inside the conversion */
      break;
    default:
      total += 100;
      break;
    }
  }
  va_end(ap);
  total *= 2;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

/* ---- Reading through a callback ---------------------------------------- */

/*
** Reads into a buffer of its own and hands it to the string only on success,
** so a failing reader leaves the string's previous text as it was.
*/
static KxResult ReadCore(DString *ds, DStringReader reader, DStringReader2 reader2, void *user, void *extra,
                         int32_t raise, int32_t minimum) {
  int32_t capacity = ds->capacity;
  if (minimum > capacity)
    capacity = static_cast<int32_t>(DoubledCapacity(capacity, minimum));
  volatile int32_t size = capacity < 256 ? 512 : capacity;
  for (;;) {
    if (CKPT_BEGIN()) {
      KxResult code = CkptLatchCode();
      if (code == KXe_SHORTBUFFER && size <= INT32_MAX / 2) {
        size = size * 2;
        continue;
      }
      if (raise)
        CkptThrow(code);
      return code;
    }
    char *buffer = static_cast<char *>(StdAlloc(static_cast<size_t>(size)));
    CkptArm2PS(0, StdFreeArm, buffer, static_cast<size_t>(size));
    KxResult rc = reader ? reader(user, buffer, size) : reader2 ? reader2(user, extra, buffer, size) : KXe_BADARG;
    if (rc < 0)
      CkptThrow(rc);
    CkptEnd();
    DStringFree(ds);
    ds->buffer = buffer;
    ds->capacity = size;
    return rc;
  }
}

KxResult DStringRead(DString *ds, DStringReader reader, void *user, int32_t raise) {
  return ReadCore(ds, reader, nullptr, user, nullptr, raise, 0);
}

KxResult DStringRead2(DString *ds, DStringReader2 reader, void *user, void *extra, int32_t raise) {
  return ReadCore(ds, nullptr, reader, user, extra, raise, 0);
}

KxResult DStringReadMin(DString *ds, DStringReader reader, void *user, int32_t raise, int32_t minimum) {
  return ReadCore(ds, reader, nullptr, user, nullptr, raise, minimum);
}

KxResult DStringRead2Min(DString *ds, DStringReader2 reader, void *user, void *extra, int32_t raise,
                         int32_t minimum) {
  return ReadCore(ds, nullptr, reader, user, extra, raise, minimum);
}

/* ---- Fixed buffers ----------------------------------------------------- */

/* Copying is appending to an emptied buffer. */
KxResult SafeStrncpy(char *buffer, const char *text, int32_t size) {
  if (size >= 1)
    buffer[0] = 0;
  return SafeStrcat(buffer, text, size);
}

KxResult SafeStrcat(char *buffer, const char *text, int32_t size) {
  if (!text) {
    if (size >= 1)
      buffer[0] = 0;
    return KXe_FAILED;
  }
  size_t length = strlen(text);
  if (size < 1)
    return length ? KXe_SHORTBUFFER : 0;
  size_t used = strnlen(buffer, static_cast<size_t>(size));
  if (used >= static_cast<size_t>(size))
    used = static_cast<size_t>(size) - 1; /* no terminator inside: cut there */
  size_t room = static_cast<size_t>(size) - 1 - used;
  size_t n = length < room ? length : room;
  memcpy(buffer + used, text, n);
  buffer[used + n] = 0;
  return length > room ? KXe_SHORTBUFFER : 0;
}

KxResult StringOut(const char *text, char *buffer, int32_t size) {
  if (!text)
    text = kEmpty;
  size_t length = strlen(text);
  if (size < 1 || length >= static_cast<size_t>(size))
    return KXe_SHORTBUFFER;
  memcpy(buffer, text, length + 1);
  return 0;
}

/*
** Inline markup: 0x03 followed by "(" starts a run that ends with the next
** ")", both removed; 0x03 followed by anything else is removed with the two
** bytes after it.  Writing never overtakes reading, so text may be buffer.
*/
char *StringStripMarkup(const char *text, char *buffer) {
  if (!text)
    return nullptr;
  const char *r = text;
  char *w = buffer;
  while (*r) {
    if (*r != 0x03) {
      *w++ = *r++;
      continue;
    }
    r++;
    if (*r == '(') {
      while (*r && *r != ')')
        r++;
      if (*r)
        r++;
    } else {
      for (int i = 0; i < 2 && *r; i++)
        r++;
    }
  }
  *w = 0;
  return buffer;
}

/* ---- Characters and comparison ----------------------------------------- */

int UpperCase(int c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

int LowerCase(int c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* Bytes read as signed characters, a to z folded to A to Z. */
static inline int Folded(const char *p) {
  return UpperCase(static_cast<signed char>(*p));
}

/*
** Compares at most limit characters ignoring case: -1, 0 or 1, a string
** that ends first being the smaller.
*/
static int32_t CompareFolded(const char *a, const char *b, int64_t limit) {
  for (int64_t i = 0; i < limit; i++, a++, b++) {
    int ca = Folded(a);
    int cb = Folded(b);
    if (!ca || !cb) {
      if (ca == cb)
        return 0;
      return ca ? 1 : -1;
    }
    if (ca != cb)
      return ca > cb ? 1 : -1;
  }
  return 0;
}

int32_t CIstrcmp(const char *a, const char *b, int32_t equalIfSame) {
  if (!a)
    a = kEmpty;
  if (!b)
    b = kEmpty;
  int32_t r = CompareFolded(a, b, INT64_MAX);
  if (r || equalIfSame)
    return r;
  int exact = strcmp(a, b);
  return exact > 0 ? 1 : exact < 0 ? -1 : 0;
}

int32_t CIstrncmp(const char *a, const char *b, int32_t n) {
  return CompareFolded(a ? a : kEmpty, b ? b : kEmpty, n);
}

char *Jibberish(char *text, int c) {
  for (char *p = text; p && *p; p++) {
    if (*p >= 'a' && *p <= 'z')
      *p = static_cast<char>(LowerCase(c));
    else if (*p >= 'A' && *p <= 'Z')
      *p = static_cast<char>(UpperCase(c));
  }
  return text;
}

static inline bool InSet(const char *set, char c) {
  return set && c && strchr(set, c);
}

int32_t InternalIdentOK(const char *text, int32_t allowUpper, const char *extra, const char *firstExtra) {
  int32_t result = 0;
  const char *p = text ? text : kEmpty;
  if (*p >= 'a' && *p <= 'z')
    result = 1;
  else if (*p >= 'A' && *p <= 'Z' && allowUpper)
    result = allowUpper;
  else if (InSet(firstExtra, *p))
    result = 1;
  if (result) {
    for (p++; *p; p++) {
      bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || InSet(extra, *p);
      if (!ok) {
        result = 0;
        break;
      }
    }
  }
  if (!result && DBlevel() > 2)
    DBprintf("warn: ident '%s' is not a valid internal string.\n", text ? text : kEmpty);
  return result;
}

static StripRichTextFunc gStripper = nullptr;

const char *StringStripRichText(const char *text, int32_t flags) {
  return gStripper ? gStripper(text, flags) : text;
}

void Msg_SetStripRichTextFunc(StripRichTextFunc stripper) {
  gStripper = stripper;
}
