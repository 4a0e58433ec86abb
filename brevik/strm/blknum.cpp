/*
** Numbers of the text and XML block forms: value words written and read.
**
** Floating-point values are written with std::to_chars in its shortest
** general form, which follows the rules of "%g" (fixed notation for
** decimal exponents from -4 to 5, else scientific with at least two
** exponent digits) with as many significant digits as it takes to read
** back, and read with PullDouble, which rounds correctly.
*/
#include "blknum.h"

#include <float.h>
#include <math.h>

#include <charconv>

#include "brevik/token.h"

size_t BlkFormatValue(char *out, int kind, const void *values, int32_t i) {
  char *end = out + BLK_VALUE_CHARS;
  std::to_chars_result r;
  switch (kind) {
  case BLKV_I1: r = std::to_chars(out, end, (int)((const int8_t *)values)[i]); break;
  case BLKV_I2: r = std::to_chars(out, end, (int)((const int16_t *)values)[i]); break;
  case BLKV_I4: r = std::to_chars(out, end, ((const int32_t *)values)[i]); break;
  case BLKV_U1: r = std::to_chars(out, end, (unsigned)((const uint8_t *)values)[i], 16); break;
  case BLKV_U2: r = std::to_chars(out, end, (unsigned)((const uint16_t *)values)[i], 16); break;
  case BLKV_U4: r = std::to_chars(out, end, ((const uint32_t *)values)[i], 16); break;
  case BLKV_FP:
    r = std::to_chars(out, end, ((const float *)values)[i], std::chars_format::general);
    break;
  default:
    r = std::to_chars(out, end, ((const double *)values)[i], std::chars_format::general);
    break;
  }
  return (size_t)(r.ptr - out);
}

/* The float nearest to v: past the largest float, the largest or infinity as rounding gives. */
static float NearestFloat(double v) {
  const double halfway = 0x1.ffffffp127; /* between FLT_MAX and 2^128: rounds to infinity */
  if (v > FLT_MAX)
    return v < halfway ? FLT_MAX : INFINITY;
  if (v < -FLT_MAX)
    return v > -halfway ? -FLT_MAX : -INFINITY;
  return (float)v;
}

/*
** The float of the number PullDouble found in [start, end), whose double
** is d.  The double rounded once more to a float is not always the float
** nearest to the text: the shortest text of the float 7.038531e-26 lies so
** close to a point halfway between two floats that its double is that
** point, and the second rounding goes the wrong way.  So the text is
** converted to a float directly (in the form std::from_chars reads: no
** sign "+", no blanks, "." for ","); d serves where that conversion has
** no answer (no digit, a value out of the float's range, a text too long
** for the copy).
*/
static float FloatOf(const char *start, const char *end, double d) {
  char text[128];
  size_t k = 0;
  for (const char *p = start; p < end; p++) {
    if (*p == ' ' || *p == '\t' || *p == '+')
      continue;
    if (k == sizeof text)
      return NearestFloat(d);
    text[k++] = *p == ',' ? '.' : *p;
  }
  float f;
  std::from_chars_result r = std::from_chars(text, text + k, f);
  return r.ec == std::errc() && r.ptr == text + k ? f : NearestFloat(d);
}

int BlkParseValue(const char *word, int kind, void *values, int32_t i) {
  if (kind == BLKV_FP || kind == BLKV_FP8) {
    double d;
    const char *end = PullDouble(word, &d);
    if (!end)
      return 0;
    if (kind == BLKV_FP8)
      ((double *)values)[i] = d;
    else
      ((float *)values)[i] = FloatOf(word, end, d);
    return 1;
  }
  int32_t v;
  if (!(kind <= BLKV_I4 ? PullInteger(word, &v) : PullHexInt(word, &v)))
    return 0;
  switch (kind) {
  case BLKV_I1:
  case BLKV_U1: ((uint8_t *)values)[i] = (uint8_t)v; break;
  case BLKV_I2:
  case BLKV_U2: ((uint16_t *)values)[i] = (uint16_t)v; break;
  default: ((uint32_t *)values)[i] = (uint32_t)v; break;
  }
  return 1;
}
