/*
** Fuzzing harness: the token pullers that read text from files and the
** command line.  The input is the text (up to its first zero byte).  The
** harness walks it, each step pulling one token with the function the
** step's number and the byte at the position choose, and checks what each
** form promises: the buffer, sized and string forms agree, a sized buffer
** is never overrun, a quoted word reads back unchanged, and numbers are
** the values the C library reads from the same characters.
*/
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/token.h>

#include "fuzz.h"

namespace {

const char kDelimiters[] = " =,;:\t\"\\";

/* Steps one input may take. */
const int kSteps = 2000;

DString gA, gB, gWord;
locale_t gC;     /* the C library's own number reading, whatever the process locale */
char *gBuffer;   /* as long as the text: the unsized forms cannot overrun it */
size_t gBufferSize;

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

void SameText(const char *a, const DString *b, const char *what) {
  Expect(strcmp(a, DStringString(b)) == 0, what);
}

/* The characters a number puller took, without white space, "," read as "." */
void NumberText(const char *from, const char *to, DString *out) {
  DStringClear(out);
  for (const char *p = from; p < to; p++)
    if (*p != ' ' && *p != '\t') {
      char c = *p == ',' ? '.' : *p;
      DStringAppendN(out, &c, 1);
    }
}

bool HasMantissaDigit(const char *text) {
  for (const char *p = text; *p && *p != 'e' && *p != 'E'; p++)
    if (*p >= '0' && *p <= '9')
      return true;
  return false;
}

void CheckDouble(const char *from, const char *to, double value) {
  NumberText(from, to, &gA);
  const char *t = DStringString(&gA);
  double expect;
  const char *word = t + (t[0] == '-' || t[0] == '+');
  bool special = *word == 'i' || *word == 'I' || *word == 'n' || *word == 'N';
  if (!special && !HasMantissaDigit(t)) {
    expect = t[0] == '-' ? -0.0 : 0.0;
  } else {
    char *end;
    expect = strtod_l(t, &end, gC);
    Expect(*end == 0, "a number puller took characters the C library does not read as a number");
  }
  Expect(memcmp(&expect, &value, sizeof value) == 0, "a number puller read another value than strtod");
}

void CheckInteger(const char *from, const char *to, int32_t value) {
  NumberText(from, to, &gA);
  long long v = strtoll_l(DStringString(&gA), nullptr, 10, gC);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  Expect(v == value, "PullInteger read another value");
}

void CheckHex(const char *from, const char *to, int32_t value) {
  uint32_t v = 0;
  for (const char *p = PullWhite(from); p < to; p++)
    v = v * 16 + (uint32_t)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
  Expect((int32_t)v == value, "PullHexInt read another value");
}

/* A word written by QuoteWord reads back unchanged, all of it. */
void CheckQuoting(const char *text) {
  DStringSet(&gWord, text);
  const char *word = DStringString(&gWord);
  for (int32_t always = 0; always < 2; always++) {
    QuoteWordDS(&gB, word, always);
    const char *end = PullQuoteWordDS(DStringString(&gB), &gA);
    Expect(end && *end == 0, "a quoted word does not read back whole");
    SameText(word, &gA, "a quoted word reads back changed");
    size_t need = strlen(DStringString(&gB)) + 1;
    if (need <= gBufferSize) {
      Expect(QuoteWordSized(gBuffer, need, word, always) == 0, "QuoteWordSized cut a word that fits");
      SameText(gBuffer, &gB, "QuoteWordSized and QuoteWordDS differ");
      if (need > 1) {
        Expect(QuoteWordSized(gBuffer, need - 1, word, always) == KXe_SHORTBUFFER,
               "QuoteWordSized did not report a cut");
        Expect(strlen(gBuffer) == need - 2, "QuoteWordSized overran its size");
      }
    }
  }
}

/*
** One puller's three forms at p: into a string, into a buffer that holds
** any token of the text, and sized, into a small buffer.  The first two read
** the same token and stop at the same place; the sized one never overruns
** and gives null exactly when the token did not fit.  The string form's
** token stays in gA; its position is the result.
*/
template <class IntoString, class IntoBuffer, class IntoSized>
const char *Forms(const char *p, IntoString intoString, IntoBuffer intoBuffer, IntoSized intoSized) {
  size_t small = 1 + (size_t)(*p & 7);
  const char *a = intoString(&gA);
  Expect(intoBuffer(gBuffer) == a, "the buffer and string forms of a puller stop apart");
  SameText(gBuffer, &gA, "the buffer and string forms of a puller read apart");
  const char *b = intoSized(gBuffer, small);
  Expect(strlen(gBuffer) < small, "a sized puller overran its buffer");
  if (a)
    Expect(b == (strlen(DStringString(&gA)) < small ? a : nullptr), "a sized puller reported no cut");
  return a;
}

/* One step at p; the position after it (null when the puller read nothing). */
const char *Step(int which, const char *p) {
  const char *a;
  switch (which % 12) {
  case 0:
    a = PullWhite(p);
    Expect(strspn(p, " \t") == (size_t)(a - p), "PullWhite stopped elsewhere than the first non-blank");
    return PullNonWhite(a);
  case 1:
    return PullPast(p, kDelimiters + (*p & 3));
  case 2:
    a = Forms(
        p, [p](DString *ds) { return PullWordDS(p, ds); },
        [p](char *buffer) { return PullWord(p, buffer); },
        [p](char *buffer, size_t size) { return PullWordSized(p, buffer, size); });
    CheckQuoting(DStringString(&gA));
    return a;
  case 3: {
    const char *set = kDelimiters + (*p & 3);
    return Forms(
        p, [p, set](DString *ds) { return PullDownDS(p, set, ds); },
        [p, set](char *buffer) { return PullDown(p, set, buffer); },
        [p, set](char *buffer, size_t size) { return PullDownSized(p, set, buffer, size); });
  }
  case 4:
    a = Forms(
        p, [p](DString *ds) { return PullQuoteWordDS(p, ds); },
        [p](char *buffer) { return PullQuoteWord(p, buffer); },
        [p](char *buffer, size_t size) { return PullQuoteWordSized(p, buffer, size); });
    if (a)
      CheckQuoting(DStringString(&gA));
    return a;
  case 5:
  case 6: {
    int32_t v = 0;
    bool decimal = which % 12 == 5;
    a = decimal ? PullInteger(p, &v) : PullHexInt(p, &v);
    if (a)
      (decimal ? CheckInteger : CheckHex)(p, a, v);
    return a;
  }
  case 7:
  case 8: {
    double v = 0;
    a = which % 12 == 7 ? PullDouble(p, &v) : PullUDouble(p, &v);
    if (a)
      CheckDouble(p, a, v);
    return a;
  }
  case 9: {
    uint32_t code = StringID4(p);
    Expect(StringID4(ID4String(code)) == code, "four-character codes do not round-trip");
    return p + 1;
  }
  case 10:
    DStringSet(&gB, p);
    PullBackDS(&gB, kDelimiters + (*p & 3), &gA);
    Expect(strlen(DStringString(&gB)) + strlen(DStringString(&gA)) <= strlen(p),
           "PullBackDS made text");
    return PullNonWhite(p);
  default:
    PullWord(p, nullptr);
    return PullWordSized(p, nullptr, 0);
  }
}

void ReleaseText(void *ds) { DStringFree(static_cast<DString *>(ds)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  gC = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  if (!gC)
    FuzzFail("no C locale");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  char *text = FuzzText(data, size);
  gBufferSize = 2 * size + 3;
  gBuffer = static_cast<char *>(FuzzBlock(gBufferSize));
  DStringInit(&gA);
  DStringInit(&gB);
  DStringInit(&gWord);
  CkptArm1(1, ReleaseText, &gA);
  CkptArm1(1, ReleaseText, &gB);
  CkptArm1(1, ReleaseText, &gWord);
  const char *end = text + strlen(text), *p = text;
  for (int step = 0; step < kSteps && p < end; step++) {
    const char *next = Step(step + (unsigned char)*p, p);
    if (next)
      Expect(next >= p && next <= end, "a puller moved outside the text");
    p = next && next > p ? next : p + 1;
  }
  CkptEnd();
  return 0;
}
