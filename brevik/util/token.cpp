/*
** Text tokenising and quoting: the pull functions, word quoting and
** four-character codes.
*/
#include "brevik/token.h"

#include <math.h>
#include <string.h>

#include <charconv>

static inline bool IsWhite(char c) {
  return c == ' ' || c == '\t';
}

static inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

/*
** Where a token goes: a caller's buffer of size bytes, a DString, or
** nowhere (only the position moves).  A buffer that cannot hold the token
** gets its first size-1 bytes, terminated, and the sink notes the cut.
*/
struct Sink {
  char *buffer;
  size_t size;
  DString *ds;
  size_t n;
  bool cut;

  void Put(char c) {
    if (ds) {
      if (n >= INT32_MAX - 1) {
        cut = true;
        return;
      }
      DStringSetChar(ds, static_cast<int32_t>(n), c);
    } else if (buffer) {
      if (n + 1 < size)
        buffer[n] = c;
      else
        cut = true;
    }
    n++;
  }

  void End() {
    if (ds) {
      DStringSetChar(ds, static_cast<int32_t>(n < INT32_MAX - 1 ? n : INT32_MAX - 2), 0);
    } else if (buffer) {
      if (size == 0)
        cut = true;
      else
        buffer[n < size ? n : size - 1] = 0;
    }
  }
};

static inline Sink ToBuffer(char *buffer, size_t size) {
  return Sink{buffer, size, nullptr, 0, false};
}

static inline Sink ToString(DString *ds) {
  return Sink{nullptr, 0, ds, 0, false};
}

/* ---- White space and runs ---------------------------------------------- */

const char *PullWhite(const char *text) {
  if (!text)
    return nullptr;
  while (IsWhite(*text))
    text++;
  return text;
}

const char *PullNonWhite(const char *text) {
  if (!text)
    return nullptr;
  while (*text && !IsWhite(*text))
    text++;
  return text;
}

const char *PullPast(const char *text, const char *set) {
  if (!text)
    return nullptr;
  if (set && *set)
    text += strspn(text, set);
  return text;
}

/* ---- Words -------------------------------------------------------------- */

static const char *WordInto(const char *text, Sink sink) {
  if (!text)
    return nullptr;
  while (*text && !IsWhite(*text))
    sink.Put(*text++);
  sink.End();
  text = PullWhite(text);
  return sink.cut ? nullptr : text;
}

const char *PullWord(const char *text, char *buffer) {
  return WordInto(text, ToBuffer(buffer, SIZE_MAX));
}

const char *PullWordSized(const char *text, char *buffer, size_t size) {
  return WordInto(text, ToBuffer(buffer, size));
}

const char *PullWordDS(const char *text, DString *ds) {
  return WordInto(text, ToString(ds));
}

static const char *DownInto(const char *text, const char *delimiters, Sink sink) {
  if (!text)
    return nullptr;
  const char *end = text + (delimiters ? strcspn(text, delimiters) : strlen(text));
  while (text < end)
    sink.Put(*text++);
  sink.End();
  return sink.cut ? nullptr : end;
}

const char *PullDown(const char *text, const char *delimiters, char *buffer) {
  return DownInto(text, delimiters, ToBuffer(buffer, SIZE_MAX));
}

const char *PullDownSized(const char *text, const char *delimiters, char *buffer, size_t size) {
  return DownInto(text, delimiters, ToBuffer(buffer, size));
}

const char *PullDownDS(const char *text, const char *delimiters, DString *ds) {
  return DownInto(text, delimiters, ToString(ds));
}

void PullBackDS(DString *source, const char *delimiters, DString *last) {
  const char *text = DStringString(source);
  const char *cut = nullptr;
  if (delimiters && *delimiters)
    for (const char *p = text; *p; p++)
      if (strchr(delimiters, *p))
        cut = p;
  if (last)
    DStringSet(last, cut ? cut + 1 : text);
  if (!cut)
    DStringClear(source);
  else if (cut[1])
    source->buffer[cut - text + 1] = 0;
}

/* ---- Numbers ------------------------------------------------------------ */

/*
** Decimal digits accumulated in 64 bits; past limit the value saturates
** there and the remaining digits are skipped.
*/
static const char *SaturatedDigits(const char *p, int64_t limit, int64_t *value) {
  int64_t v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + (*p++ - '0');
    if (v > limit) {
      v = limit;
      while (IsDigit(*p))
        p++;
      break;
    }
  }
  *value = v;
  return p;
}

/* A "-" reaches one further than a "+" would: -2147483648 is INT32_MIN. */
const char *PullInteger(const char *text, int32_t *out) {
  if (!text)
    return nullptr;
  const char *p = PullWhite(text);
  bool negative = *p == '-';
  if (negative)
    p++;
  if (!IsDigit(*p))
    return nullptr;
  int64_t v;
  p = SaturatedDigits(p, negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX, &v);
  *out = static_cast<int32_t>(negative ? -v : v);
  return p;
}

const char *PullHexInt(const char *text, int32_t *out) {
  if (!text)
    return nullptr;
  const char *p = PullWhite(text);
  const char *start = p;
  uint32_t v = 0;
  for (;; p++) {
    char c = *p;
    uint32_t d;
    if (IsDigit(c))
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      break;
    v = v * 16 + d;
  }
  if (p == start)
    return nullptr;
  *out = static_cast<int32_t>(v);
  return p;
}

/*
** Significant digits handed to the conversion.  The rounding of a double
** never depends on more than the first 767 significant digits of a decimal
** number and on whether any digit after them is non-zero, so later digits
** are folded into one non-zero "sticky" digit.
*/
#define NUMBER_DIGITS 780

/*
** An unsigned decimal number: digits, an optional "." or "," with fraction
** digits, an optional exponent ("e" or "E", an optional sign and at least
** one digit; the exponent's digits saturate at 2147483647).  The digits
** are gathered as an integer with a power of ten and converted with
** std::from_chars, which rounds correctly and ignores the locale.
*/
/* The words the number writers give for values no digits can write:
** "inf"/"infinity" and "nan", in any ASCII case.  Null when p holds neither. */
static const char *SpecialNumber(const char *p, double *out) {
  if (CIstrncmp(p, "infinity", 8) == 0) {
    *out = HUGE_VAL;
    return p + 8;
  }
  if (CIstrncmp(p, "inf", 3) == 0) {
    *out = HUGE_VAL;
    return p + 3;
  }
  if (CIstrncmp(p, "nan", 3) == 0) {
    *out = NAN;
    return p + 3;
  }
  return nullptr;
}

static const char *UnsignedNumber(const char *p, double *out) {
  if (!IsDigit(*p) && *p != '.' && *p != ',')
    return SpecialNumber(p, out);
  const char *start = p;
  char digits[NUMBER_DIGITS + 32]; /* the kept digits, a sticky digit, "e" and the power */
  int kept = 0;
  bool sticky = false;
  int64_t power = 0; /* the number is digits * 10^power */
  for (; IsDigit(*p); p++) {
    if (kept == 0 && *p == '0')
      continue; /* a leading zero */
    if (kept < NUMBER_DIGITS) {
      digits[kept++] = *p;
    } else {
      power++;
      sticky |= *p != '0';
    }
  }
  if (*p == '.' || *p == ',') {
    for (p++; IsDigit(*p); p++) {
      if (kept == 0 && *p == '0') {
        power--;
      } else if (kept < NUMBER_DIGITS) {
        digits[kept++] = *p;
        power--;
      } else {
        sticky |= *p != '0';
      }
    }
  }
  if (p == start)
    return nullptr;
  if (*p == 'e' || *p == 'E') {
    const char *q = p + 1;
    bool negative = *q == '-';
    if (*q == '-' || *q == '+')
      q++;
    if (IsDigit(*q)) {
      int64_t e;
      p = SaturatedDigits(q, INT32_MAX, &e);
      power += negative ? -e : e;
    }
  }
  if (kept == 0) {
    *out = 0;
    return p;
  }
  if (sticky) {
    digits[kept++] = '1';
    power--;
  }
  /* The number lies in [10^(magnitude - 1), 10^magnitude). */
  int64_t magnitude = kept + power;
  if (magnitude > 310) {
    *out = HUGE_VAL;
    return p;
  }
  if (magnitude < -330) {
    *out = 0;
    return p;
  }
  char *end = digits + kept;
  *end++ = 'e';
  end = std::to_chars(end, digits + sizeof digits, power).ptr;
  double value;
  std::from_chars_result r = std::from_chars(digits, end, value);
  if (r.ec != std::errc())
    value = magnitude > 0 ? HUGE_VAL : 0; /* out of range: beyond the largest or below half the smallest */
  *out = value;
  return p;
}

const char *PullDouble(const char *text, double *out) {
  if (!text)
    return nullptr;
  const char *p = PullWhite(text);
  bool negative = false;
  if (*p == '-' || *p == '+')
    negative = *p++ == '-';
  p = PullWhite(p);
  double v;
  p = UnsignedNumber(p, &v);
  if (p)
    *out = negative ? -v : v;
  return p;
}

const char *PullUDouble(const char *text, double *out) {
  if (!text)
    return nullptr;
  return UnsignedNumber(PullWhite(text), out);
}

/* ---- Quoted words ------------------------------------------------------- */

static const char *QuoteWordInto(const char *text, Sink sink) {
  if (!text)
    return nullptr;
  const char *p = PullWhite(text);
  if (*p != '"')
    return WordInto(p, sink);
  for (p++; *p && *p != '"'; p++) {
    if (*p == '\\' && (p[1] == '\\' || p[1] == '"'))
      p++;
    sink.Put(*p);
  }
  sink.End();
  if (!*p)
    return nullptr; /* no closing quote */
  p = PullWhite(p + 1);
  return sink.cut ? nullptr : p;
}

const char *PullQuoteWord(const char *text, char *buffer) {
  return QuoteWordInto(text, ToBuffer(buffer, SIZE_MAX));
}

const char *PullQuoteWordSized(const char *text, char *buffer, size_t size) {
  return QuoteWordInto(text, ToBuffer(buffer, size));
}

const char *PullQuoteWordDS(const char *text, DString *ds) {
  return QuoteWordInto(text, ToString(ds));
}

/*
** A word is quoted when asked, when it is empty, begins with a double quote
** or holds white space.  Inside the quotes a backslash goes before every
** double quote and before every backslash that the reader would otherwise
** take as an escape: one followed by a backslash, a double quote, or the
** closing quote (a trailing backslash, as in a folder path).
*/
static bool WriteQuoted(const char *word, int32_t alwaysQuote, Sink *sink) {
  if (!word)
    word = "";
  bool quote = alwaysQuote || !*word || *word == '"' || strpbrk(word, " \t");
  if (!quote) {
    while (*word)
      sink->Put(*word++);
  } else {
    sink->Put('"');
    for (const char *p = word; *p; p++) {
      if (*p == '"' || (*p == '\\' && (p[1] == '\\' || p[1] == '"' || !p[1])))
        sink->Put('\\');
      sink->Put(*p);
    }
    sink->Put('"');
  }
  sink->End();
  return !sink->cut;
}

void QuoteWord(char *buffer, const char *word, int32_t alwaysQuote) {
  Sink sink = ToBuffer(buffer, SIZE_MAX);
  WriteQuoted(word, alwaysQuote, &sink);
}

KxResult QuoteWordSized(char *buffer, size_t size, const char *word, int32_t alwaysQuote) {
  Sink sink = ToBuffer(buffer, size);
  return WriteQuoted(word, alwaysQuote, &sink) ? 0 : KXe_SHORTBUFFER;
}

void QuoteWordDS(DString *ds, const char *word, int32_t alwaysQuote) {
  Sink sink = ToString(ds);
  WriteQuoted(word, alwaysQuote, &sink);
}

/* ---- Four-character codes ----------------------------------------------- */

const char *ID4String(uint32_t code) {
  static char text[5];
  for (int i = 0; i < 4; i++)
    text[i] = static_cast<char>(code >> (24 - 8 * i));
  text[4] = 0;
  return text;
}

uint32_t StringID4(const char *text) {
  uint32_t code = 0;
  bool ended = !text;
  for (int i = 0; i < 4; i++) {
    unsigned char c = ' ';
    if (!ended && text[i])
      c = static_cast<unsigned char>(text[i]);
    else
      ended = true;
    code = code << 8 | c;
  }
  return code;
}
