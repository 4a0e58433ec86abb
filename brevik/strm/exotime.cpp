/*
** The time value types: "time" (seconds, shown in the current time
** system), "datetime" (a calendar date with a time of day), "date" and
** "timeofday" (hours).  Every operation these handlers do not give is the
** float family's: storage class, raw pointer, block form (one 32-bit
** float), compare, add, scale, blend, clear, copy and read.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "brevik/token.h"
#include "exoint.h"

// These handlers turn time and date values, each held in one double, into text and back, and move
// them in steps suited to clocks and calendars. Texts are split by PullFields and PullClock into
// integer fields and seconds, which the calendar functions join into a value; the info side takes
// the value apart again and formats it into a local array before PutText cuts it to the buffer.
// Codes not handled here go on to ExoFloatInfo or ExoFloatMethod. The method handlers send a null
// value there first, before anything dereferences it, and get -1 back.
static inline double &D(void *value) { return *(double *)value; }
static inline void *Int(intptr_t n) { return (void *)n; }

/* The text buffer of an info operation, or null when it cannot take text. */
static ExoTextBuffer *Buffer(void *arg) {
  ExoTextBuffer *b = (ExoTextBuffer *)arg;
  return b && b->text && b->capacity >= 1 ? b : nullptr;
}

/* The number text of v with p decimals and the decimal suffix. */
static void *PutNumber(void *arg, double v, int p) {
  ExoTextBuffer *b = Buffer(arg);
  if (!b)
    return nullptr;
  char text[NUMTEXT_MAX];
  // One character of the capacity is kept for the terminator; there is no suffix to make room for.
  int n = NumText(text, v, b->capacity - 1, p, 1);
  NumCopyOut(b->text, b->capacity, text, (size_t)n);
  return b->text;
}

/* A formatted text cut to the buffer. */
static void *PutText(void *arg, const char *text, int n) {
  ExoTextBuffer *b = Buffer(arg);
  if (!b)
    return nullptr;
  // snprintf reports an encoding error with a negative count, which becomes an empty text here
  // instead of a huge size_t.
  NumCopyOut(b->text, b->capacity, text, n < 0 ? 0 : (size_t)n);
  return b->text;
}

/*
** Reads "a<separator>b<separator>c" as integers from text: the fields read
** are stored, the others left; the position after the last field read.
*/
static const char *PullFields(const char *text, char separator, int32_t *fields, int count) {
  // A null from the first field ends the loop at once and is returned, so callers test the result
  // before reading through it.
  const char *p = PullInteger(text, &fields[0]);
  for (int i = 1; p && i < count && *p == separator; i++) {
    const char *q = PullInteger(p + 1, &fields[i]);
    // p stays on the separator when no integer follows it, so the result marks the end of the last
    // good field. "3/14/2024" with three fields stores 3, 14 and 2024 and returns the end of the
    // text.
    if (!q)
      break;
    p = q;
  }
  return p;
}

/* hours ":" minutes ":" seconds, missing parts 0. */
static void PullClock(const char *text, int32_t *hours, int32_t *minutes, double *seconds) {
  // Seconds are read apart as a double to keep their fraction: "1:30:15.5" gives 1, 30 and 15.5,
  // and "1:30" leaves the seconds at 0.
  int32_t f[2] = {0, 0};
  *seconds = 0;
  const char *p = PullFields(text, ':', f, 2);
  *hours = f[0];
  *minutes = f[1];
  if (p && *p == ':')
    PullDouble(p + 1, seconds);
}

/* ---- "time" ------------------------------------------------------------------- */

void *ExoTimeInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_DISPLAY: {
    ExoTextBuffer *b = Buffer(arg);
    if (!b)
      return nullptr;
    EncodeTime(b->text, D(value), b->capacity);
    return b->text;
  }
  case EXO_I_RAW: return PutNumber(arg, D(value), 6);
  case EXO_I_DETENT: {
    double a = fabs(D(value));
    double whole = round(a);
    // A value within half a frame of a whole second counts as being on it. At 24 frames per second
    // the limit is about 0.0208, so 10.01 gives 2, 7.01 gives 1 and 7.3 gives 0. The negated test
    // also sends NaN to 0.
    if (!(fabs(whole - a) < 0.5 / TimeGlobalFPS()))
      return Int(0);
    return Int(fmod(whole, 10) == 0 ? 2 : 1);
  }
  default: return ExoFloatInfo(type, value, op, arg);
  }
}

int32_t ExoTimeMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (!value)
    return ExoFloatMethod(type, value, op, arg);
  switch (op) {
  case EXO_M_PARSE: D(value) = ParseTime((const char *)arg); return 1;
  case EXO_M_PARSERAW: D(value) = 0; PullDouble((const char *)arg, (double *)value); return 1;
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    double fps = TimeGlobalFPS();
    double a = 1; /* one frame */
    // With frame snapping on, a fine step is still a full frame, so stepping cannot leave the
    // frame grid; otherwise it is a hundredth of a frame. A coarse step is fps frames, one second.
    if (step->flags & EXO_STEP_FINE)
      a = TimeGlobalFrameSnap() ? 1 : 0.01;
    else if (step->flags & EXO_STEP_COARSE)
      a = fps;
    double s = a / fps;
    // Rounds to the grid first, then moves. At 24 frames per second, 1.03 is 24.72 frames, so one
    // step up gives (1 + 25) / 24, about 1.0833.
    D(value) = ((double)step->count + round(D(value) / s)) * s;
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

/* ---- "datetime" ---------------------------------------------------------------- */

void *ExoDateTimeInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_DISPLAY:
  case EXO_I_RAW: {
    if (!Buffer(arg))
      return nullptr;
    int32_t month, day, year, hour, minute;
    DateTimeGetDate(D(value), &month, &day, &year);
    // Null for the seconds, as the text has no place for them; display and raw text both stop at
    // the minutes.
    DateTimeGetTime(D(value), &hour, &minute, nullptr);
    // Five integers of at most 11 characters and four separators come to 59, so the text fits
    // whole and n is its true length.
    char text[96];
    int n = snprintf(text, sizeof text, "%2d/%02d/%4d %02d:%02d", month, day, year, hour, minute);
    return PutText(arg, text, n);
  }
  default: return ExoFloatInfo(type, value, op, arg);
  }
}

int32_t ExoDateTimeMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (!value)
    return ExoFloatMethod(type, value, op, arg);
  switch (op) {
  case EXO_M_PARSE:
  case EXO_M_PARSERAW: {
    const char *text = (const char *)arg;
    int32_t date[3] = {0, 0, 0}, hours = 0, minutes = 0;
    double seconds = 0;
    // The clock is read from where the date ended. Fields missing from the text reach DateTimeSet
    // as 0.
    const char *p = PullFields(text, '/', date, 3);
    if (p)
      PullClock(p, &hours, &minutes, &seconds);
    D(value) = DateTimeSet(date[0], date[1], date[2], hours, minutes, seconds);
    return 1;
  }
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    // Fractions of a day: 1/144 is ten minutes and 1/1440 one minute. The coarse flag changes
    // nothing, and the value is moved without being snapped.
    D(value) += (double)step->count / ((step->flags & EXO_STEP_FINE) ? 1440 : 144);
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

/* ---- "date" ------------------------------------------------------------------- */

/* The whole-number part of a date value in 32 bits. */
static int32_t DateOf(double v) {
  double w = trunc(v);
  // NaN differs from itself and becomes 0. Values outside the 32-bit range are clamped below,
  // because converting them to int32_t would be undefined; the fraction is dropped towards zero.
  if (!(w == w))
    return 0;
  return w >= 2147483647.0 ? INT32_MAX : w <= -2147483648.0 ? INT32_MIN : (int32_t)w;
}

void *ExoDateInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_DISPLAY:
  case EXO_I_RAW: {
    if (!Buffer(arg))
      return nullptr;
    int32_t month, day, year;
    DateGet(DateOf(D(value)), &month, &day, &year);
    // Three integers of at most 11 characters and two slashes need 35, well within the array.
    char text[64];
    int n = snprintf(text, sizeof text, "%2d/%02d/%04d", month, day, year);
    return PutText(arg, text, n);
  }
  default: return ExoFloatInfo(type, value, op, arg);
  }
}

int32_t ExoDateMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (!value)
    return ExoFloatMethod(type, value, op, arg);
  const char *text = (const char *)arg;
  switch (op) {
  case EXO_M_PARSERAW:
    // A slash marks a calendar date, which is the form the raw text is written in; such text goes
    // on to the parse case. Text without one, such as "45000", is taken as the stored number
    // itself.
    if (!text || !strchr(text, '/')) {
      D(value) = 0;
      PullDouble(text, (double *)value);
      return 1;
    }
    [[fallthrough]];
  case EXO_M_PARSE: {
    int32_t date[3] = {0, 0, 0};
    PullFields(text, '/', date, 3);
    D(value) = DateSet(date[0], date[1], date[2]);
    return 1;
  }
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    // Flags go along unread, so what a fine or coarse step means for a date is settled in
    // UnitsDateStep.
    D(value) = UnitsDateStep(D(value), step->count, step->flags);
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

/* ---- "timeofday" ----------------------------------------------------------------- */

void *ExoTimeOfDayInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_DISPLAY: {
    if (!Buffer(arg))
      return nullptr;
    int32_t hour, minute;
    TimeOfDayGet(D(value), &hour, &minute, nullptr);
    char text[32];
    int n = snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return PutText(arg, text, n);
  }
  // Raw text is decimal hours and not a clock: 13.5 here, where the display gives 13:30.
  // EXO_M_PARSERAW reads that same number back, while EXO_M_PARSE expects the clock form.
  case EXO_I_RAW: return PutNumber(arg, D(value), 4);
  default: return ExoFloatInfo(type, value, op, arg);
  }
}

int32_t ExoTimeOfDayMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (!value)
    return ExoFloatMethod(type, value, op, arg);
  switch (op) {
  case EXO_M_PARSE: {
    int32_t hours, minutes;
    double seconds;
    PullClock((const char *)arg, &hours, &minutes, &seconds);
    D(value) = TimeOfDaySet(hours, minutes, seconds);
    return 1;
  }
  case EXO_M_PARSERAW: D(value) = 0; PullDouble((const char *)arg, (double *)value); return 1;
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    // Steps per hour: a fine step is one minute, a coarse one ten minutes and a normal one two
    // minutes.
    double per = (step->flags & EXO_STEP_FINE) ? 60 : (step->flags & EXO_STEP_COARSE) ? 6 : 30;
    // Neither snapped to a grid nor wrapped at the end of the day at this point: 23.95 plus one
    // coarse step is about 24.117.
    D(value) += (double)step->count / per;
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}
