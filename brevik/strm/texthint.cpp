/*
** Text hints: integers to and from text through hint tables of choice
** names, flags and limits, the limit and format queries, and table copies.
**
** A choice name is matched over the whole text before the first "+", so no
** name is cut, however long the text is.
*/
#include "brevik/texthint.h"

#include <string.h>

#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/tempbuf.h"
#include "brevik/token.h"
#include "exoint.h"

static const double kRadiansPerDegree = 0.017453292519943295;

static bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

static bool IsChoice(const TextHint *h) { return IsAsciiLetter(h->name[0]); }
static bool IsListName(const TextHint *h) { return h->name[0] == '='; }
static bool IsFlag(const TextHint *h) { return h->name[0] == '+' && h->name[1] != 0; }

/* Whether the entry is the marker (the character mark, then word in any case). */
static bool Is(const TextHint *h, char mark, const char *word) {
  return h->name[0] == mark && CIstrcmp(h->name + 1, word, 1) == 0;
}

static const TextHint kEmpty[] = {{0, nullptr}};

static const TextHint *Table(const TextHint *table) { return table ? table : kEmpty; }

static int32_t Default(const TextHint *table) {
  const TextHint *h = Table(table);
  while (h->name)
    h++;
  return h->value;
}

static bool IsChoiceTable(const TextHint *table) {
  bool choice = false;
  for (const TextHint *h = Table(table); h->name; h++) {
    if (IsChoice(h))
      choice = true;
    else if (!IsListName(h))
      return false;
  }
  return choice;
}

int32_t TextHintLimit(int32_t value, const TextHint *table) {
  for (const TextHint *h = Table(table); h->name; h++) {
    if (Is(h, '&', "max") && value > h->value)
      value = h->value;
    else if (Is(h, '&', "min") && value < h->value)
      value = h->value;
  }
  return value;
}

/* ---- Decoding ---------------------------------------------------------------- */

static int32_t Decode(const char *text, const TextHint *table, int32_t *status) {
  *status = 0;
  if (!text)
    return Default(table);
  int32_t number;
  if (PullInteger(text, &number)) {
    if (!table || !table->name) {
      *status = TEXTHINT_NOCHOICES;
      return number;
    }
    number = TextHintLimit(number, table);
    if (!IsChoiceTable(table)) {
      *status = TEXTHINT_NOCHOICES;
    } else {
      *status = TEXTHINT_NOTCHOICE;
      for (const TextHint *h = table; h->name; h++)
        if (IsChoice(h) && h->value == number)
          *status = 0;
    }
    return number;
  }
  if (!table)
    return 0;
  if (!IsChoiceTable(table))
    *status = TEXTHINT_NOCHOICES;
  const char *plus = strchr(text, '+');
  size_t length = plus ? (size_t)(plus - text) : strlen(text);
  bool matched = false;
  int32_t value = 0;
  for (const TextHint *h = table; h->name; h++) {
    if (IsChoice(h) && strlen(h->name) == length && CIstrncmp(h->name, text, (int32_t)length) == 0) {
      value = h->value;
      matched = true;
      break;
    }
  }
  if (plus) {
    for (const char *c = plus + 1; *c; c++) {
      for (const TextHint *h = table; h->name; h++) {
        if (IsFlag(h) && h->name[1] == *c) {
          value |= h->value;
          matched = true;
        }
      }
    }
  }
  return matched ? TextHintLimit(value, table) : Default(table);
}

int32_t TextHintDecode(const char *text, const TextHint *table) {
  int32_t status;
  return Decode(text, table, &status);
}

int32_t TextHintDecode2(const char *text, const TextHint *table, int32_t *status) {
  int32_t code;
  int32_t value = Decode(text, table, &code);
  if (status)
    *status = code;
  return value;
}

int32_t TextHintDecodeResult(const char *text, const TextHint *table, int32_t *out) {
  int32_t code;
  int32_t value = Decode(text, table, &code);
  if (out)
    *out = value;
  return code;
}

/* ---- Encoding ---------------------------------------------------------------- */

int32_t TextHintEncodeDS(int32_t value, const TextHint *table, DString *ds) {
  DStringClear(ds);
  if (!table) {
    DSprintf(ds, "%d", value);
    return TEXTHINT_NOCHOICES;
  }
  int32_t v = TextHintLimit(value, table);
  if (IsChoiceTable(table)) {
    for (const TextHint *h = table; h->name; h++) {
      if (IsChoice(h) && h->value == v) {
        DStringSet(ds, h->name);
        return 0;
      }
    }
    DSprintf(ds, "%d", v);
    return TEXTHINT_NOTCHOICE;
  }
  for (const TextHint *h = table; h->name; h++) {
    if (IsFlag(h) && (h->value & v)) {
      if (DStringLength(ds) == 0)
        DStringSet(ds, "+");
      DStringAppendN(ds, h->name + 1, 1);
    }
  }
  if (DStringLength(ds) == 0)
    DSprintf(ds, "%d", v);
  return TEXTHINT_NOCHOICES;
}

/*
** The text of value into a buffer: the caller's, or a 256-byte rolling
** block.  Null when a failure was raised inside.
*/
static char *EncodeInto(int32_t value, const TextHint *table, DString *ds, char *buffer) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  TextHintEncodeDS(value, table, ds);
  const char *text = DStringString(ds);
  char *out = buffer ? buffer : (char *)RollBuf(256);
  if (buffer)
    strcpy(out, text);
  else
    NumCopyOut(out, 256, text, strlen(text));
  CkptEnd();
  return out;
}

char *TextHintEncode(int32_t value, const TextHint *table, char *buffer) {
  DBLprintf(3, "TextHintEncode()/TextHintEncode2() are unsafe -- use TextHintEncodeDS() instead\n");
  DString ds;
  DStringInit(&ds);
  char *out = EncodeInto(value, table, &ds, buffer);
  DStringFree(&ds);
  return out;
}

/* ---- Queries ----------------------------------------------------------------- */

const char *TextHintFind(int32_t value, const TextHint *table) {
  for (const TextHint *h = Table(table); h->name; h++)
    if (h->value == value)
      return h->name;
  return nullptr;
}

double TextHintFloatLimit(double value, const TextHint *table) {
  for (const TextHint *h = Table(table); h->name; h++) {
    if (Is(h, '%', "max") || Is(h, '%', "maxDegrees")) {
      if (value > h->value / 10000.0)
        value = h->value / 10000.0;
    } else if (Is(h, '%', "min") || Is(h, '%', "minDegrees")) {
      if (value < h->value / 10000.0)
        value = h->value / 10000.0;
    } else if (Is(h, '&', "max")) {
      if (value > h->value)
        value = h->value;
    } else if (Is(h, '&', "min")) {
      if (value < h->value)
        value = h->value;
    }
  }
  return value;
}

/* The first limit of one side ("min" or "max"). */
static int32_t HasLimit(const TextHint *table, const char *side, int32_t *intOut, double *doubleOut) {
  char degrees[16] = {0}, plain[8] = {0};
  strcpy(degrees, side);
  strcat(degrees, "Degrees");
  strcpy(plain, side);
  for (const TextHint *h = Table(table); h->name; h++) {
    double d;
    int32_t n;
    if (Is(h, '%', degrees)) {
      d = h->value / 10000.0 * 3.141592653589793 / 180;
      n = ExoRoundInt(d);
    } else if (Is(h, '&', plain)) {
      d = h->value;
      n = h->value;
    } else if (Is(h, '%', plain)) {
      d = h->value / 10000.0;
      n = ExoRoundInt(d);
    } else {
      continue;
    }
    if (intOut)
      *intOut = n;
    if (doubleOut)
      *doubleOut = d;
    return 1;
  }
  return 0;
}

int32_t TextHintHasMin(const TextHint *table, int32_t *intOut, double *doubleOut) {
  return HasLimit(table, "min", intOut, doubleOut);
}

int32_t TextHintHasMax(const TextHint *table, int32_t *intOut, double *doubleOut) {
  return HasLimit(table, "max", intOut, doubleOut);
}

static int32_t HasDegrees(const TextHint *table, const char *word, double *out) {
  for (const TextHint *h = Table(table); h->name; h++) {
    if (Is(h, '%', word)) {
      if (out)
        *out = h->value / 10000.0 * kRadiansPerDegree;
      return 1;
    }
  }
  return 0;
}

int32_t TextHintHasMinDegrees(const TextHint *table, double *out) { return HasDegrees(table, "minDegrees", out); }
int32_t TextHintHasMaxDegrees(const TextHint *table, double *out) { return HasDegrees(table, "maxDegrees", out); }

/* ---- Choices ------------------------------------------------------------------- */

/*
** Walks the choices: calls visit with each entry that starts a distinct
** choice (a choice entry whose previous choice entry, other kinds between
** not counting, has another value); stops when visit answers true.
*/
template <class Visit>
static const TextHint *EachChoice(const TextHint *table, Visit visit) {
  const TextHint *previous = nullptr;
  for (const TextHint *h = Table(table); h->name; h++) {
    if (!IsChoice(h))
      continue;
    bool starts = !previous || previous->value != h->value;
    previous = h;
    if (starts && visit(h))
      return h;
  }
  return nullptr;
}

int32_t TextHintChoiceCount(const TextHint *table) {
  if (!IsChoiceTable(table))
    return 0;
  int32_t n = 0;
  EachChoice(table, [&](const TextHint *) {
    n++;
    return false;
  });
  return n;
}

const TextHint *TextHintChoiceByIndex(const TextHint *table, int32_t index) {
  if (index < 0)
    return nullptr;
  return EachChoice(table, [&](const TextHint *) { return index-- == 0; });
}

int32_t TextHintHasChoices(const TextHint *table, int32_t *choices, int32_t *flags) {
  int32_t c = 0, f = 0;
  EachChoice(table, [&](const TextHint *) {
    c++;
    return false;
  });
  for (const TextHint *h = Table(table); h->name; h++)
    if (h->name[0] == '+')
      f++;
  if (choices)
    *choices = c;
  if (flags)
    *flags = f;
  return c || f ? 1 : 0;
}

/* The entry at index (-1: the first), null past the end. */
static const TextHint *EntryAt(const TextHint *table, int32_t index) {
  if (index == -1)
    index = 0;
  if (index < 0)
    return nullptr;
  const TextHint *h = Table(table);
  for (int32_t i = 0; i < index; i++, h++)
    if (!h->name)
      return nullptr;
  return h->name ? h : nullptr;
}

int32_t TextHintIsChoice(const TextHint *table, int32_t index) {
  const TextHint *h = EntryAt(table, index);
  return h && IsChoice(h) ? 1 : 0;
}

int32_t TextHintIsFlag(const TextHint *table, int32_t index) {
  const TextHint *h = EntryAt(table, index);
  return h && h->name[0] == '+' ? 1 : 0;
}

/* The first entry whose name begins with mark. */
static const TextHint *FirstOf(const TextHint *table, char mark) {
  for (const TextHint *h = Table(table); h->name; h++)
    if (h->name[0] == mark)
      return h;
  return nullptr;
}

const char *TextHintChoiceType(const TextHint *table) {
  const TextHint *h = FirstOf(table, '=');
  return h ? h->name + 1 : nullptr;
}

const char *TextHintUserName(const TextHint *table) {
  const TextHint *h = FirstOf(table, '#');
  return h ? h->name + 1 : nullptr;
}

/* The first format entry's text after the "@" and every character of skip. */
static const char *FormatAfter(const TextHint *table, const char *skip) {
  const TextHint *h = FirstOf(table, '@');
  if (!h)
    return nullptr;
  const char *p = h->name + 1;
  while (*p && strchr(skip, *p))
    p++;
  return p;
}

const char *TextHintFormatType(const TextHint *table) { return FormatAfter(table, ">[]"); }

int32_t TextHintFormatWriteOnly(const TextHint *table) {
  const char *p = FormatAfter(table, "[]");
  return p && *p == '>' ? 1 : 0;
}

int32_t TextHintFormatIsSeq(const TextHint *table) {
  const char *p = FormatAfter(table, ">");
  return p && p[0] == '[' && p[1] == ']' ? 1 : 0;
}

const TextHint *TextHintBoolean(void) {
  static const TextHint kBoolean[] = {{0, "no"}, {1, "yes"}, {0, "false"}, {1, "true"}, {0, nullptr}};
  return kBoolean;
}

/* ---- Copies ------------------------------------------------------------------- */

/* Frees a copy of entries entries plus the end entry, names that were made. */
static void FreeCopy(void *copy, size_t entries) {
  TextHint *t = (TextHint *)copy;
  for (size_t i = 0; i < entries; i++)
    StringFree((char *)t[i].name);
  FreeHeap(t, (entries + 1) * sizeof(TextHint));
}

static size_t CountEntries(const TextHint *table) {
  size_t n = 0;
  while (table[n].name)
    n++;
  return n;
}

TextHint *TextHintDuplicate(const TextHint *table) {
  if (!table)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  size_t n = CountEntries(table);
  TextHint *copy = (TextHint *)StdAlloc((n + 1) * sizeof(TextHint));
  CkptArm2PS(0, FreeCopy, copy, n); /* names not copied yet are still null */
  for (size_t i = 0; i <= n; i++) {
    copy[i].value = table[i].value;
    copy[i].name = i < n ? StringCopy(table[i].name) : nullptr;
  }
  CkptEnd();
  return copy;
}

void TextHintFreeDuplicate(TextHint *copy) {
  if (copy)
    FreeCopy(copy, CountEntries(copy));
}

void TextHintFree(TextHint *copy) { TextHintFreeDuplicate(copy); }
