/*
** Unit number formatting: the short texts of numeric fields.
**
** Every number goes through one fixed-text step: biased away from zero,
** printed with a fixed number of decimals, trailing zeros removed, and
** replaced by a row of "*" when it does not fit its room.  Printing uses
** std::to_chars, which gives exactly what printf gives in the C locale
** whatever the user's locale is.
**
** Every encoder composes its text in a local buffer and copies at most
** width - 1 characters out, so no width, however small, writes past the
** caller's buffer.
*/
#include <math.h>
#include <string.h>

#include <charconv>

#include "exoint.h"

const char kNumDecimalTail[] = ".0";

/* 5 * 10^-(p + 2) for p = 0 .. 8. */
static const double kBias[9] = {0.05, 0.005, 5e-4, 5e-5, 5e-6, 5e-7, 5e-8, 5e-9, 5e-10};

int NumGText(char *out, double v) {
  std::to_chars_result r =
      std::to_chars(out, out + NUMTEXT_MAX - 1, v, std::chars_format::general, 6);
  *r.ptr = 0;
  return (int)(r.ptr - out);
}

int NumFixedText(char *out, double v, int p, int r) {
  if (!(fabs(v) <= 1e20)) /* beyond 1e20, or not a number */
    return NumGText(out, v);
  if (p < 0)
    p = 0;
  if (p > 8)
    p = 8;
  v += v < 0 ? -kBias[p] : kBias[p];
  /* Below 1e20 plus 8 decimals the text has at most 31 characters. */
  std::to_chars_result res = std::to_chars(out, out + NUMTEXT_MAX - 1, v, std::chars_format::fixed, p);
  char *end = res.ptr;
  *end = 0;
  if (strchr(out, '.') || strchr(out, ',')) {
    while (end > out && end[-1] == '0')
      *--end = 0;
    if (end > out && (end[-1] == '.' || end[-1] == ','))
      *--end = 0;
  }
  int n = (int)(end - out);
  if (n > r) {
    n = r < 0 ? 0 : r > NUMTEXT_MAX - 1 ? NUMTEXT_MAX - 1 : r;
    memset(out, '*', (size_t)n);
    out[n] = 0;
  }
  if (strcmp(out, "-0") == 0) {
    out[0] = '0';
    out[1] = 0;
    n = 1;
  }
  return n;
}

int NumText(char *out, double v, int r, int p, int pointZero, int *zero) {
  int n = NumFixedText(out, v, p, r);
  if (zero)
    *zero = fabs(v) <= 1e20 && strcmp(out, "0") == 0;
  if (!(fabs(v) <= 1e20))
    return n;
  if (pointZero && !strchr(out, '.') && !strchr(out, ',') && out[0] != '*' && r - n >= 2) {
    memcpy(out + n, kNumDecimalTail, sizeof kNumDecimalTail);
    n += (int)sizeof kNumDecimalTail - 1;
  }
  return n;
}

/* Halves away from zero, saturating at the 32-bit limits. */
int32_t ExoRoundInt(double x) {
  if (!(x == x))
    return 0;
  double r = x > 0 ? floor(x + 0.5) : ceil(x - 0.5);
  if (r >= 2147483647.0)
    return INT32_MAX;
  if (r <= -2147483648.0)
    return INT32_MIN;
  return (int32_t)r;
}

void NumCopyOut(char *buffer, int32_t width, const char *text, size_t n) {
  if (!buffer || width < 1)
    return;
  if (n > (size_t)width - 1)
    n = (size_t)width - 1;
  memmove(buffer, text, n);
  buffer[n] = 0;
}

int32_t EncodeDouble(double value, char *buffer, int32_t width, int32_t decimals, int32_t pointZero) {
  char text[NUMTEXT_MAX];
  int zero;
  int n = NumText(text, value, width, decimals, pointZero, &zero);
  NumCopyOut(buffer, width < INT32_MAX ? width + 1 : width, text, (size_t)n);
  return zero;
}

/* ---- Unit texts ----------------------------------------------------------- */

/* The unit text of a value over the first count units of a system. */
void NumUnitText(const UnitSystem *sys, char *buffer, double value, int32_t w) {
  const UnitDef *unit = sys->units[UnitsBest(sys, value)];
  double v = UnitFromSI(unit, value);
  double a = fabs(v);
  int d = 1;
  if (a > 1)
    d = a > 1e300 ? 301 : (int)ceil(log10(a));
  int r = w - (int)strlen(unit->suffix) - 1;
  int p = r - d - 1;
  char text[NUMTEXT_MAX * 2];
  int n = NumFixedText(text, v, p < 0 ? 0 : p > 4 ? 4 : p, r);
  if (strcmp(text, "0") == 0) {
    unit = sys->units[sys->standard];
    r = w - (int)strlen(unit->suffix) - 1;
  }
  if (n < r)
    text[n++] = ' ';
  size_t s = strlen(unit->suffix);
  if (s > sizeof text - 1 - (size_t)n)
    s = sizeof text - 1 - (size_t)n;
  memcpy(text + n, unit->suffix, s);
  n += (int)s;
  NumCopyOut(buffer, w, text, (size_t)n);
}

void EncodeMetricUnits(char *buffer, double magnitude, int32_t width) {
  NumUnitText(UnitsDistance(), buffer, magnitude, width);
}

void EncodeEnglishUnits(char *buffer, double m, int32_t w) {
  if (m < 0.000396875 || m >= 16093.44) {
    NumUnitText(UnitsEnglish(), buffer, m, w);
    return;
  }
  char text[NUMTEXT_MAX * 2];
  int n = 0;
  double inches = m / 0.0254;
  int e = -1;
  if (inches > EnglishInchLimit()) {
    int feet = (int)(inches / 12 + 0.0008);
    if (feet != 0) {
      inches -= 12.0 * feet;
      if (inches < 0.00001)
        inches = 0;
    }
    if (feet >= 1) {
      std::to_chars_result r = std::to_chars(text, text + NUMTEXT_MAX, feet);
      n = (int)(r.ptr - text);
      text[n++] = '\'';
      e = n - 1 > 5 ? 5 : n - 1;
    }
  }
  int p = w - e - 5;
  if (inches >= 10)
    p--;
  if (p >= -1) {
    char number[NUMTEXT_MAX];
    int k = NumFixedText(number, inches, p < 0 ? 0 : p > 4 ? 4 : p, w - e - 3);
    if (strcmp(number, "0") != 0) {
      memcpy(text + n, number, (size_t)k);
      n += k;
      text[n++] = '"';
    } else if (e < 0) {
      NumUnitText(UnitsEnglish(), buffer, m, w);
      return;
    }
  }
  NumCopyOut(buffer, w, text, (size_t)n);
}

void EncodeGameUnits(char *buffer, double magnitude, int32_t width) {
  double v = magnitude / GameUnitScale();
  int p = v > 1024 ? 0 : v > 16 ? 1 : v > 4 ? 2 : 5;
  char text[NUMTEXT_MAX];
  int n = NumFixedText(text, v, p, width - 1);
  NumCopyOut(buffer, width, text, (size_t)n);
}

void EncodePlainUnits(char *buffer, double m, int32_t width) {
  int p = 1;
  if (m != 0) {
    double k = floor(log10(m));
    p = k < 0 ? (k < -7 ? 8 : 1 - (int)k) : 1;
  }
  char text[NUMTEXT_MAX];
  int n = NumFixedText(text, m, p, width - 1);
  NumCopyOut(buffer, width, text, (size_t)n);
}
