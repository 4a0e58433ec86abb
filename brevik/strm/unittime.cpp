/*
** Times, frames and dates: seconds to frames and back, the texts of times
** in the four time systems, round time steps, and the packed dates and
** times of day of the "datetime", "date" and "timeofday" types.
**
** The packing applies the process's time zone (TimeZone, 0 hours): its
** whole hours shift the hour and its fraction the minutes, both taken off
** when a moment is packed and added back when it is read.  Days carried
** past a year's end move to the following years by their real lengths, so
** 31 December of a leap year stays in its year.
**
** Nothing here allocates or raises; huge and non-finite inputs give
** saturated or empty fields, never an overflowing conversion.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "brevik/sunpos.h"
#include "brevik/umath.h"
#include "exoint.h"

/* The whole part of x, held within +-9e15 (exact in a double); NaN is 0. */
static int64_t Whole(double x) {
  if (!(x == x))
    return 0;
  if (x > 9e15)
    return 9000000000000000LL;
  if (x < -9e15)
    return -9000000000000000LL;
  return (int64_t)x;
}

/* x saturated into 32 bits (NaN 0). */
static int32_t Saturate(double x) {
  if (!(x == x))
    return 0;
  if (x >= 2147483647.0)
    return INT32_MAX;
  if (x <= -2147483648.0)
    return INT32_MIN;
  return (int32_t)x;
}

/* ---- Frames ------------------------------------------------------------------ */

int32_t TimeToFrameWithFPS(double seconds, double *fraction, double rate) {
  double x = seconds * rate;
  double n = trunc(x), q = isfinite(x) ? x - n : 0;
  if (q > 0.9995) {
    n += 1;
    q = 0;
  } else if (q < 0.0005) {
    q = 0;
  }
  if (fraction)
    *fraction = q;
  else if (q >= 0.5)
    n += 1;
  return Saturate(n);
}

int32_t TimeToFrame(double seconds, double *fraction) {
  return TimeToFrameWithFPS(seconds, fraction, TimeGlobalFPS());
}

double FrameToTimeWithFPS(double frame, double rate) { return frame / rate; }
double FrameToTime(double frame) { return frame / TimeGlobalFPS(); }

/* ---- Time texts --------------------------------------------------------------- */

/*
** SMPTE timecode of t at rate: hours (when not 0), minutes, seconds and the
** frames of the rest of the second, rounded.  A frames field that rounds
** up to the second's frame count carries into the seconds.
*/
static int Timecode(char *out, size_t size, double t, double rate) {
  double a = fabs(t);
  int64_t h = Whole(a / 3600);
  a -= 3600.0 * (double)h;
  int64_t m = Whole(a / 60);
  int64_t s = Whole(a - 60.0 * (double)m);
  int64_t f = Whole((a - 60.0 * (double)m - (double)s) * rate + 0.5);
  if ((double)f >= ceil(rate)) {
    f = 0;
    if (++s == 60) {
      s = 0;
      if (++m == 60) {
        m = 0;
        h++;
      }
    }
  }
  const char *sign = t < 0 ? "-" : "";
  if (h != 0)
    return snprintf(out, size, "%s%02lld:%02lld:%02lld:%02lld", sign, (long long)h, (long long)m,
                    (long long)s, (long long)f);
  return snprintf(out, size, "%s%02lld:%02lld:%02lld", sign, (long long)m, (long long)s, (long long)f);
}

/*
** Film footage of t: whole feet and the frames left over.  A time within
** 1/2000 frame below a frame counts as that frame, as TimeToFrame counts
** it, so the time of a frame never shows the frame before.
*/
static int Footage(char *out, size_t size, double t, double rate, double perFoot) {
  int64_t e = Whole(fabs(t) * rate + 0.0005);
  int64_t feet = Whole((double)e / perFoot);
  int64_t frames = e - Whole((double)feet * perFoot);
  return snprintf(out, size, t < 0 ? "-%lld' +%02lld" : "%lld' +%02lld", (long long)feet, (long long)frames);
}

void EncodeTime(char *buffer, double seconds, int32_t width) {
  if (!buffer || width < 1)
    return;
  char text[NUMTEXT_MAX * 2];
  int n;
  int room = width - 3;
  double rate = TimeGlobalFPS();
  int32_t system = TimeSystemGet();
  if ((system == 2 || system == 3) && !(fabs(seconds) < 1e15))
    system = 0; /* beyond any clock (or not a number): seconds */
  switch (system) {
  case 1: n = NumText(text, seconds * rate, room, 3, 0); break;
  case 2: n = Timecode(text, sizeof text, seconds, rate); break;
  case 3: n = Footage(text, sizeof text, seconds, rate, TimeGlobalFPFt()); break;
  default:
    n = NumText(text, seconds, room, 3, 1);
    memcpy(text + n, " s", 3);
    n += 2;
    break;
  }
  NumCopyOut(buffer, width, text, n < 0 ? 0 : (size_t)n);
}

double ParseTime(const char *text) { return TermsEvaluateScaled(text, &kTermsTime); }

/* ---- Time steps ----------------------------------------------------------------- */

static const double kSecondSteps[8] = {10, 30, 60, 120, 300, 600, 1800, 3600};

/* The seconds rule: NiceStep up to 10 s, hours from an hour, round minutes between. */
static double SecondsStep(double t, int32_t group, int32_t mode) {
  if (t <= 10)
    return NiceStep(t, group, mode);
  if (t >= 3600)
    return 3600 * NiceStep(t / 3600, group, mode);
  return NiceCandidate(t, kSecondSteps, 8, mode);
}

/* The frame rule: a round number of frames, at least one while snapping. */
static double FramesStep(double t, int32_t group, int32_t mode, double rate) {
  double s = NiceStep(t * rate, group, mode);
  if (TimeGlobalFrameSnap() && s < 1.0)
    s = 1.0;
  return s / rate;
}

double NiceTimeStep(double seconds, int32_t group, int32_t mode) {
  double rate = TimeGlobalFPS();
  switch (TimeSystemGet()) {
  case 1:
    if (rate != floor(rate))
      return FramesStep(seconds, group, mode, rate);
    [[fallthrough]]; /* a whole frame rate steps as timecode does */
  case 2: {
    double r = SecondsStep(seconds, group, mode);
    if (r < 1 && DCompare(round(r * rate) / rate, r) != 0)
      return FramesStep(seconds, group, mode, rate);
    return r;
  }
  case 3: {
    double foot = TimeGlobalFPFt() / rate;
    if (seconds < foot)
      return FramesStep(seconds, group, mode, rate);
    return foot * NiceStep(seconds / foot, group, mode);
  }
  default: return SecondsStep(seconds, group, mode);
  }
}

/* ---- Calendar ------------------------------------------------------------------- */

/* 365 or 366. */
static int32_t YearLength(int64_t year) { return MDYToDOY(12, 31, Saturate((double)year)); }

/* MDYToDOY with the day held where the sum cannot overflow. */
static int32_t DayOfYear(int32_t month, int32_t day, int32_t year) {
  const int32_t limit = 100000000;
  return MDYToDOY(month, day > limit ? limit : day < -limit ? -limit : day, year);
}

/* Days in 400 Gregorian years, whichever year they start with. */
static const int64_t kDaysPer400Years = 146097;

/*
** Moves a day of the year beyond its year's length into the following
** years; with low set also a day before 1 into the preceding ones.
*/
static void CarryDays(int64_t *year, int64_t *day, bool low) {
  int64_t y = *year, d = *day;
  if (d > kDaysPer400Years) {
    int64_t k = (d - 1) / kDaysPer400Years;
    y += 400 * k;
    d -= kDaysPer400Years * k;
  }
  while (d > YearLength(y))
    d -= YearLength(y++);
  if (low) {
    if (d < -kDaysPer400Years) {
      int64_t k = -d / kDaysPer400Years;
      y -= 400 * k;
      d += kDaysPer400Years * k;
    }
    while (d < 1)
      d += YearLength(--y);
  }
  *year = y;
  *day = d;
}

/* The zone's whole hours and the minutes of its fraction. */
static void Zone(double *hours, double *minutes) {
  double z = TimeZone();
  *hours = trunc(z);
  *minutes = (z - *hours) * 60;
}

/* A packed value held where its year fits 32 bits; NaN is 0. */
static double Held(double v) {
  if (!(v == v))
    return 0;
  return fmax(fmin(v, 2147483647999.0), -2147483648000.0);
}

/*
** The moment of a date-time: its year, day of the year and seconds of the
** day with the zone added, days carried by the seconds.  Seconds within a
** tenth of a millisecond of a whole second count as that second, so what
** was packed as 59 s is not read as 58.999...
*/
static void Unpack(double dateTime, int64_t *year, int64_t *day, double *secondsOfDay) {
  double v = Held(dateTime);
  double whole = floor(v);
  int64_t y = (int64_t)floor(whole / 1000);
  int64_t d = (int64_t)whole - 1000 * y;
  double s = (v - whole) * 86400;
  double r = round(s);
  if (fabs(s - r) < 1e-4)
    s = r;
  double zh, zm;
  Zone(&zh, &zm);
  s += zh * 3600 + zm * 60;
  double days = floor(s / 86400);
  s -= days * 86400;
  d += (int64_t)days;
  CarryDays(&y, &d, days != 0);
  *year = y;
  *day = d;
  *secondsOfDay = s;
}

double DateTimeSet(int32_t month, int32_t day, int32_t year, int32_t hour, int32_t minute, double seconds) {
  double zh, zm;
  Zone(&zh, &zm);
  double minutes = (double)minute - zm;
  double hours = (double)hour - zh + floor(minutes / 60);
  minutes -= 60 * floor(minutes / 60);
  double days = floor(hours / 24);
  hours -= 24 * days;
  int64_t y = year, d = DayOfYear(month, day, year);
  if (days != 0 && fabs(days) < 1e9) {
    d += (int64_t)days;
    CarryDays(&y, &d, true);
  }
  return (double)y * 1000 + (double)d + (60 * (minutes + hours * 60) + seconds) / 86400;
}

/*
** The date is that of the moment rounded to the nearest minute (half a
** minute rounds up): from 23:59:30 on it is the next day's.
*/
int32_t DateTimeGetDate(double dateTime, int32_t *month, int32_t *day, int32_t *year) {
  int64_t y, d;
  double s;
  Unpack(dateTime, &y, &d, &s);
  if (round(s / 60) >= 24 * 60) {
    d++;
    CarryDays(&y, &d, false);
  }
  int32_t m = 1;
  int32_t dom = DOYToDOM(Saturate((double)d), Saturate((double)y), &m);
  if (month)
    *month = m;
  if (day)
    *day = dom;
  if (year)
    *year = Saturate((double)y);
  return m;
}

double DateTimeGetTime(double dateTime, int32_t *hour, int32_t *minute, double *seconds) {
  int64_t y, d;
  double s;
  Unpack(dateTime, &y, &d, &s);
  double minutes = floor(s / 60);
  double rest = trunc(s - 60 * minutes);
  int32_t h = (int32_t)(minutes / 60);
  if (hour)
    *hour = h;
  if (minute)
    *minute = (int32_t)minutes - 60 * h;
  if (rest < 0)
    rest = 0;
  if (seconds)
    *seconds = rest;
  return rest;
}

int32_t DateSet(int32_t month, int32_t day, int32_t year) {
  return Saturate((double)year * 1000 + DayOfYear(month, day, year));
}

int32_t DateGet(int32_t date, int32_t *month, int32_t *day, int32_t *year) {
  int64_t y = date / 1000, d = date - 1000 * (date / 1000);
  CarryDays(&y, &d, false);
  int32_t m = 1;
  int32_t dom = DOYToDOM(Saturate((double)d), Saturate((double)y), &m);
  if (month)
    *month = m;
  if (day)
    *day = dom;
  if (year)
    *year = Saturate((double)y);
  return Saturate((double)d);
}

double UnitsDateStep(double value, int32_t count, uint32_t flags) {
  double v = Held(value);
  int64_t year = (int64_t)floor(trunc(v) / 1000);
  int64_t d = (int64_t)trunc(v) - 1000 * year;
  CarryDays(&year, &d, false);
  int32_t y = Saturate((double)year);
  int32_t month = 1;
  int32_t dom = DOYToDOM(Saturate((double)d), y, &month);
  d = MDYToDOY(month, dom, y);
  if (flags & EXO_STEP_FINE) {
    d += count;
  } else if (flags & EXO_STEP_COARSE) {
    int64_t m = (int64_t)month - 1 + count;
    int64_t k = m >= 0 ? m / 12 : -((11 - m) / 12);
    year += k;
    y = Saturate((double)year);
    d = MDYToDOY((int32_t)(m - 12 * k) + 1, dom, y);
  } else {
    d += 7 * (int64_t)count;
  }
  CarryDays(&year, &d, true);
  y = Saturate((double)year);
  dom = DOYToDOM(Saturate((double)d), y, &month);
  return (double)y * 1000 + MDYToDOY(month, dom, y);
}

double TimeOfDaySet(int32_t hour, int32_t minute, double seconds) {
  double zh, zm;
  Zone(&zh, &zm);
  return (seconds + 60 * (((double)hour - zh) * 60 + (double)minute - zm)) / 3600;
}

void TimeOfDayGet(double hours, int32_t *hour, int32_t *minute, double *seconds) {
  double v = hours == hours && isfinite(hours) ? hours : 0;
  double zh, zm;
  Zone(&zh, &zm);
  v += zh + zm / 60;
  double h = floor(v);
  double fm = (v - h) * 60;
  double m = floor(fm);
  double s = (fm - m) * 60;
  /* A second short of the next minute by rounding only is that minute. */
  double carry = floor(s / 59.999999);
  s -= carry * 59.999999;
  m += carry;
  h += floor(m / 60);
  m -= 60 * floor(m / 60);
  h = fmod(h, 24);
  if (h < 0)
    h += 24;
  if (hour)
    *hour = (int32_t)h;
  if (minute)
    *minute = (int32_t)m;
  if (seconds)
    *seconds = s;
}
