/*
** Dates and sun position: calendar helpers, the time-zone hooks and NREL's
** SOLPOS 2.0 solar position algorithm on its single-precision record.
**
** The solar position follows the published program step for step, with its
** constants and its mix of precisions: the record and the locals are floats,
** the expressions and the library's trigonometry run in double (as they do
** in C), and every assignment rounds to float.  The helpers Sin, Cos, ...
** take doubles so that a float argument is widened, as the C functions do,
** rather than picking a float overload.
*/
#include <brevik/sunpos.h>

#include <math.h>
#include <string.h>

#include <brevik/units.h>

#include "umath_internal.h"

/* ---- Calendar -------------------------------------------------------------- */

/* Days before each month (index 1..12; 0 and 1 are 0), common and leap. */
static const int32_t kMonthDays[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

static int IsLeapYear(int32_t year) {
  return (year % 4) == 0 && ((year % 100) != 0 || (year % 400) == 0);
}

int32_t MDYToDOY(int32_t month, int32_t day, int32_t year) {
  int32_t m = month < 1 ? 1 : month > 12 ? 12 : month;
  int32_t doy = day + kMonthDays[0][m];
  if (IsLeapYear(year) && month > 2)
    doy += 1;
  return doy;
}

int32_t DOYToDOM(int32_t dayOfYear, int32_t year, int32_t *month) {
  int leap = IsLeapYear(year);
  int32_t doy = dayOfYear < 1 ? 1 : dayOfYear;
  if (doy > 365 + leap)
    doy = 365 + leap;
  int32_t m = 12;
  while (m > 1 && doy <= kMonthDays[leap][m])
    m--;
  if (month)
    *month = m;
  return doy - kMonthDays[leap][m];
}

/* ---- Time zone ------------------------------------------------------------- */

/* The process-wide time zone in half hours; written by TimeZoneSet only. */
static int32_t gTimeZoneHalfHours;

double TimeZone(void) {
  return 0.0;
}

int32_t TimeZoneSet(float hours) {
  double h = 2.0 * (double)hours;
  int32_t half = (h > -2147483648.0 && h < 2147483648.0) ? (int32_t)h : 0;
  __atomic_store_n(&gTimeZoneHalfHours, half, __ATOMIC_RELAXED);
  return half;
}

/* ---- SOLPOS ---------------------------------------------------------------- */

static const float degrad = 57.295779513f; /* radians to degrees */
static const float raddeg = 0.0174532925f; /* degrees to radians */

static double Sin(double x) { return sin(x); }
static double Cos(double x) { return cos(x); }
static double Tan(double x) { return tan(x); }
static double Acos(double x) { return acos(x); }
static double Asin(double x) { return asin(x); }
static double Atan2(double y, double x) { return atan2(y, x); }
static double Pow(double x, double y) { return pow(x, y); }
static double Exp(double x) { return exp(x); }
static double Fabs(double x) { return fabs(x); }

/* Trigonometric terms shared by several steps, computed once. */
typedef struct SolposTrig {
  float cd, ch, cl, sd, sl;
  int done;
} SolposTrig;

void SolposInit(SolposRecord *p) {
  p->day = -99;
  p->daynum = -999;
  p->hour = -99;
  p->minute = -99;
  p->month = -99;
  p->second = -99;
  p->year = -99;
  p->interval = 0;
  p->aspect = 180.0f;
  p->latitude = -99.0f;
  p->longitude = -999.0f;
  p->press = 1013.0f;
  p->solcon = 1367.0f;
  p->temp = 15.0f;
  p->tilt = 0.0f;
  p->timezone = -99.0f;
  p->sbwid = 7.6f;
  p->sbrad = 31.7f;
  p->sbsky = 0.04f;
  p->function = SOLPOS_ALL;
}

/* Date and time inputs outside their ranges take fixed values. */
static void ReplaceDateTime(SolposRecord *p) {
  if (p->year < 1950 || p->year > 2050)
    p->year = 2000;
  if (p->function & SOLPOS_DOY) {
    if (p->daynum < 1 || p->daynum > 366)
      p->daynum = 180;
  } else {
    if (p->month < 1 || p->month > 12)
      p->month = 6;
    if (p->day < 1 || p->day > 31)
      p->day = 1;
  }
  if (p->hour < 0 || p->hour > 24)
    p->hour = 0;
  if (p->minute < 0 || p->minute > 59)
    p->minute = 0;
  if (p->second < 0 || p->second > 59)
    p->second = 0;
  if (p->hour == 24 && (p->minute > 0 || p->second > 0))
    p->hour = 0;
}

/* The published checks of the remaining inputs, written so that a value
** that is not a number fails. */
static int32_t Validate(const SolposRecord *p) {
  int32_t bits = 0;
  int f = p->function;
  if (f & SOLPOS_GEOM) {
    if (!(Fabs(p->timezone) <= 12.0))
      bits |= 1 << SOLPOS_TZONE_ERROR;
    if (p->interval < 0 || p->interval > 28800)
      bits |= 1 << SOLPOS_INTRVL_ERROR;
    if (!(Fabs(p->longitude) <= 180.0))
      bits |= 1 << SOLPOS_LON_ERROR;
    if (!(Fabs(p->latitude) <= 90.0))
      bits |= 1 << SOLPOS_LAT_ERROR;
  }
  if ((f & SOLPOS_REFRAC) && !(Fabs(p->temp) <= 100.0))
    bits |= 1 << SOLPOS_TEMP_ERROR;
  if (((f & SOLPOS_REFRAC) && !(p->press >= 0.0)) || p->press > 2000.0)
    bits |= 1 << SOLPOS_PRESS_ERROR;
  if ((f & SOLPOS_TILT) && !(Fabs(p->tilt) <= 180.0))
    bits |= 1 << SOLPOS_TILT_ERROR;
  if ((f & SOLPOS_TILT) && !(Fabs(p->aspect) <= 360.0))
    bits |= 1 << SOLPOS_ASPECT_ERROR;
  if (f & SOLPOS_SBCF) {
    if (!(p->sbwid >= 1.0 && p->sbwid <= 100.0))
      bits |= 1 << SOLPOS_SBWID_ERROR;
    if (!(p->sbrad >= 1.0 && p->sbrad <= 100.0))
      bits |= 1 << SOLPOS_SBRAD_ERROR;
    if (!(Fabs(p->sbsky) <= 1.0))
      bits |= 1 << SOLPOS_SBSKY_ERROR;
  } else {
    if (p->sbwid > 100.0)
      bits |= 1 << SOLPOS_SBWID_ERROR;
    if (p->sbrad > 100.0)
      bits |= 1 << SOLPOS_SBRAD_ERROR;
  }
  return bits;
}

/* Day angle, earth radius vector, universal time, Julian day, ecliptic
** coordinates, declination, right ascension, sidereal times, hour angle
** (Spencer 1971; Michalsky 1988). */
static void Geometry(SolposRecord *p) {
  p->dayang = 360.0 * (p->daynum - 1) / 365.0;

  float sd = Sin(raddeg * p->dayang);
  float cd = Cos(raddeg * p->dayang);
  float d2 = 2.0 * p->dayang;
  float c2 = Cos(raddeg * d2);
  float s2 = Sin(raddeg * d2);
  p->erv = 1.000110 + 0.034221 * cd + 0.001280 * sd;
  p->erv += 0.000719 * c2 + 0.000077 * s2;

  /* The midpoint of the measurement interval, in universal time. */
  p->utime = p->hour * 3600.0 + p->minute * 60.0 + p->second - (float)p->interval / 2.0;
  p->utime = p->utime / 3600.0 - p->timezone;

  /* Julian day minus 2,400,000, without the century rule (1950 to 2050). */
  float delta = p->year - 1949;
  int leap = (int)(delta / 4.0);
  p->julday = 32916.5 + delta * 365.0 + leap + p->daynum + p->utime / 24.0;

  /* Days since noon 1 January 2000 (Julian day 2,451,545). */
  p->ectime = p->julday - 51545.0;

  p->mnlong = 280.460 + 0.9856474 * p->ectime;
  p->mnlong -= 360.0 * (int)(p->mnlong / 360.0);
  if (p->mnlong < 0.0)
    p->mnlong += 360.0;

  p->mnanom = 357.528 + 0.9856003 * p->ectime;
  p->mnanom -= 360.0 * (int)(p->mnanom / 360.0);
  if (p->mnanom < 0.0)
    p->mnanom += 360.0;

  p->eclong = p->mnlong + 1.915 * Sin(p->mnanom * raddeg) +
              0.020 * Sin(2.0 * p->mnanom * raddeg);
  p->eclong -= 360.0 * (int)(p->eclong / 360.0);
  if (p->eclong < 0.0)
    p->eclong += 360.0;

  p->ecobli = 23.439 - 4.0e-07 * p->ectime;

  p->declin = degrad * Asin(Sin(p->ecobli * raddeg) * Sin(p->eclong * raddeg));

  float top = Cos(raddeg * p->ecobli) * Sin(raddeg * p->eclong);
  float bottom = Cos(raddeg * p->eclong);
  p->rascen = degrad * Atan2(top, bottom);
  if (p->rascen < 0.0)
    p->rascen += 360.0;

  p->gmst = 6.697375 + 0.0657098242 * p->ectime + p->utime;
  p->gmst -= 24.0 * (int)(p->gmst / 24.0);
  if (p->gmst < 0.0)
    p->gmst += 24.0;

  p->lmst = p->gmst * 15.0 + p->longitude;
  p->lmst -= 360.0 * (int)(p->lmst / 360.0);
  if (p->lmst < 0.0)
    p->lmst += 360.0;

  p->hrang = p->lmst - p->rascen;
  if (p->hrang < -180.0)
    p->hrang += 360.0;
  else if (p->hrang > 180.0)
    p->hrang -= 360.0;
}

static void LocalTrig(const SolposRecord *p, SolposTrig *t) {
  if (t->done)
    return;
  t->done = 1;
  t->cd = Cos(raddeg * p->declin);
  t->ch = Cos(raddeg * p->hrang);
  t->sd = Sin(raddeg * p->declin);
  t->sl = Sin(raddeg * p->latitude);
  t->cl = Cos(raddeg * p->latitude);
}

/* Extraterrestrial (unrefracted) zenith and elevation; at most 9 degrees
** below the horizon. */
static void ZenithNoRefraction(SolposRecord *p, SolposTrig *t) {
  LocalTrig(p, t);
  float cz = t->sd * t->sl + t->cd * t->cl * t->ch;
  if (Fabs(cz) > 1.0)
    cz = cz >= 0.0 ? 1.0f : -1.0f;
  p->zenetr = Acos(cz) * degrad;
  if (p->zenetr > 99.0)
    p->zenetr = 99.0f;
  p->elevetr = 90.0 - p->zenetr;
}

/* Sunset hour angle. */
static void SunsetHourAngle(SolposRecord *p, SolposTrig *t) {
  LocalTrig(p, t);
  float cdcl = t->cd * t->cl;
  if (Fabs(cdcl) >= 0.001) {
    float cssha = -t->sl * t->sd / cdcl;
    if (cssha < -1.0)
      p->ssha = 180.0f;
    else if (cssha > 1.0)
      p->ssha = 0.0f;
    else
      p->ssha = degrad * Acos(cssha);
  } else if ((p->declin >= 0.0 && p->latitude > 0.0) || (p->declin < 0.0 && p->latitude < 0.0)) {
    p->ssha = 180.0f;
  } else {
    p->ssha = 0.0f;
  }
}

/* Shadow-band correction factor (Drummond 1956). */
static void ShadowBand(SolposRecord *p, SolposTrig *t) {
  LocalTrig(p, t);
  float q = 0.6366198 * p->sbwid / p->sbrad * Pow(t->cd, 3);
  float t1 = t->sl * t->sd * p->ssha * raddeg;
  float t2 = t->cl * t->cd * Sin(p->ssha * raddeg);
  p->sbcf = p->sbsky + 1.0 / (1.0 - q * (t1 + t2));
}

/* True solar time and the equation of time. */
static void TrueSolarTime(SolposRecord *p) {
  p->tst = (180.0 + p->hrang) * 4.0;
  p->tstfix = p->tst - (float)p->hour * 60.0 - p->minute - (float)p->second / 60.0 +
              (float)p->interval / 120.0; /* half the interval back */
  while (p->tstfix > 720.0)
    p->tstfix -= 1440.0;
  while (p->tstfix < -720.0)
    p->tstfix += 1440.0;
  p->eqntim = p->tstfix + 60.0 * p->timezone - 4.0 * p->longitude;
}

/* Sunrise and sunset without refraction, with the markers of days without
** sunrise (2999, -2999) or without sunset (-2999, 2999). */
static void SunriseSunset(SolposRecord *p) {
  if (p->ssha <= 1.0) {
    p->sretr = 2999.0f;
    p->ssetr = -2999.0f;
  } else if (p->ssha >= 179.0) {
    p->sretr = -2999.0f;
    p->ssetr = 2999.0f;
  } else {
    p->sretr = 720.0 - 4.0 * p->ssha - p->tstfix;
    p->ssetr = 720.0 + 4.0 * p->ssha - p->tstfix;
  }
}

/* Solar azimuth, clockwise from north. */
static void SolarAzimuth(SolposRecord *p, SolposTrig *t) {
  LocalTrig(p, t);
  float ce = Cos(raddeg * p->elevetr);
  float se = Sin(raddeg * p->elevetr);
  p->azim = 180.0f;
  float cecl = ce * t->cl;
  if (Fabs(cecl) >= 0.001) {
    float ca = (se * t->sl - t->sd) / cecl;
    if (ca > 1.0)
      ca = 1.0f;
    else if (ca < -1.0)
      ca = -1.0f;
    p->azim = 180.0 - Acos(ca) * degrad;
    if (p->hrang > 0)
      p->azim = 360.0 - p->azim;
  }
}

/* Refraction (Zimmerman's piecewise formula), none above 85 degrees; the
** refracted elevation is at least -9 degrees. */
static void Refraction(SolposRecord *p) {
  float refcor;
  if (p->elevetr > 85.0) {
    refcor = 0.0f;
  } else {
    float tanelev = Tan(raddeg * p->elevetr);
    if (p->elevetr >= 5.0)
      refcor = 58.1 / tanelev - 0.07 / (Pow(tanelev, 3)) + 0.000086 / (Pow(tanelev, 5));
    else if (p->elevetr >= -0.575)
      refcor = 1735.0 +
               p->elevetr * (-518.2 + p->elevetr * (103.4 + p->elevetr *
                                                               (-12.79 + p->elevetr * 0.711)));
    else
      refcor = -20.774 / tanelev;
    float prestemp = (p->press * 283.0) / (1013.0 * (273.0 + p->temp));
    refcor *= prestemp / 3600.0;
  }
  p->elevref = p->elevetr + refcor;
  if (p->elevref < -9.0)
    p->elevref = -9.0f;
  p->zenref = 90.0 - p->elevref;
  p->coszen = Cos(raddeg * p->zenref);
}

/* Kasten's air mass; -1 beyond 93 degrees zenith. */
static void AirMass(SolposRecord *p) {
  if (p->zenref > 93.0) {
    p->amass = -1.0f;
    p->ampress = -1.0f;
  } else {
    p->amass = 1.0 / (Cos(raddeg * p->zenref) + 0.50572 * Pow((96.07995 - p->zenref), -1.6364));
    p->ampress = p->amass * p->press / 1013.0;
  }
}

/* Perez's prime factors. */
static void Prime(SolposRecord *p) {
  p->unprime = 1.031 * Exp(-1.4 / (0.9 + 9.4 / p->amass)) + 0.1;
  p->prime = 1.0 / p->unprime;
}

/* Extraterrestrial irradiances. */
static void Extraterrestrial(SolposRecord *p) {
  if (p->coszen > 0.0) {
    p->etrn = p->solcon * p->erv;
    p->etr = p->etrn * p->coszen;
  } else {
    p->etrn = 0.0f;
    p->etr = 0.0f;
  }
}

/* Incidence on a tilted surface. */
static void Tilt(SolposRecord *p) {
  float ca = Cos(raddeg * p->azim);
  float cp = Cos(raddeg * p->aspect);
  float ct = Cos(raddeg * p->tilt);
  float sa = Sin(raddeg * p->azim);
  float sp = Sin(raddeg * p->aspect);
  float st = Sin(raddeg * p->tilt);
  float sz = Sin(raddeg * p->zenref);
  p->cosinc = p->coszen * ct + sz * st * (ca * cp + sa * sp);
  p->etrtilt = p->cosinc > 0.0 ? p->etrn * p->cosinc : 0.0f;
}

int32_t SolposCompute(SolposRecord *p) {
  if (p->function & SOLPOS_GEOM)
    ReplaceDateTime(p);
  int32_t bits = Validate(p);
  if (bits)
    return bits;

  if (p->function & SOLPOS_DOY)
    p->day = DOYToDOM(p->daynum, p->year, &p->month);
  else
    p->daynum = MDYToDOY(p->month, p->day, p->year);

  SolposTrig trig = {};
  int f = p->function;
  if (f & SOLPOS_GEOM)
    Geometry(p);
  if (f & SOLPOS_ZENETR)
    ZenithNoRefraction(p, &trig);
  if (f & SOLPOS_SSHA)
    SunsetHourAngle(p, &trig);
  if (f & SOLPOS_SBCF)
    ShadowBand(p, &trig);
  if (f & SOLPOS_TST)
    TrueSolarTime(p);
  if (f & SOLPOS_SRSS)
    SunriseSunset(p);
  if (f & SOLPOS_SOLAZM)
    SolarAzimuth(p, &trig);
  if (f & SOLPOS_REFRAC)
    Refraction(p);
  if (f & SOLPOS_AMASS)
    AirMass(p);
  if (f & SOLPOS_PRIME)
    Prime(p);
  if (f & SOLPOS_ETR)
    Extraterrestrial(p);
  if (f & SOLPOS_TILT)
    Tilt(p);
  return 0;
}

/* ---- Queries ---------------------------------------------------------------- */

static const double kRadToDeg = 57.29577951308232;

/* Seconds as the record's integer: the fraction dropped; a value that is not
** a number or far out of range becomes -1 and is replaced like any other
** out-of-range second. */
static int32_t WholeSeconds(float s) {
  return (s > -1000.0f && s < 1000.0f) ? (int32_t)s : -1;
}

/* A record for the query with the settings of the sun queries. */
static void QueryRecord(const SunQuery *q, SolposRecord *p, int32_t function) {
  SolposInit(p);
  p->day = q->day;
  p->month = q->month;
  p->year = q->year;
  p->hour = q->hour;
  p->minute = q->minute;
  p->second = WholeSeconds(q->second);
  p->timezone = q->timeZone;
  p->longitude = (float)(q->longitude * kRadToDeg);
  p->latitude = (float)(q->latitude * kRadToDeg);
  p->daynum = -999;
  p->function = function | (q->month < 0 ? SOLPOS_DOY : 0);
}

void SunQueryAt(SunQuery *query, double date, double time, double timeZone, double longitude,
                double latitude, int32_t summerTime) {
  memset(query, 0, sizeof *query);
  int32_t month = 0, day = 0, year = 0;
  DateGet((int32_t)date, &month, &day, &year);
  if (year < 1950)
    year = 2000;
  int32_t hour = 0, minute = 0;
  double seconds = 0.0;
  TimeOfDayGet(time, &hour, &minute, &seconds);
  if (summerTime) {
    int32_t yday = MDYToDOY(month, day, year);
    if (hour == 0 && --yday < 1) {
      year--;
      yday = 365 + IsLeapYear(year);
    }
    hour = (hour + 23) % 24;
    day = DOYToDOM(yday, year, &month);
  }
  query->day = day;
  query->month = month;
  query->year = year;
  query->hour = hour;
  query->minute = minute;
  query->second = (float)seconds;
  query->timeZone = (float)timeZone;
  query->longitude = longitude;
  query->latitude = latitude;
}

int32_t SunAngles(const SunQuery *query, double *azimuth, double *elevation) {
  SolposRecord p;
  QueryRecord(query, &p, SOLPOS_GEOM | SOLPOS_ZENETR | SOLPOS_SOLAZM | SOLPOS_REFRAC);
  if (SolposCompute(&p))
    return 0;
  *azimuth = (180.0 - p.azim) / kRadToDeg;
  *elevation = p.elevref / kRadToDeg;
  return 1;
}

/* Hours of daylight of a computed record: days without sunrise count 0,
** days without sunset 24. */
static double DayLength(const SolposRecord *p) {
  if (p->ssha <= 1.0)
    return 0.0;
  if (p->ssha >= 179.0)
    return 24.0;
  return (p->ssetr - p->sretr) / 60.0;
}

int32_t SunTimes(const SunQuery *query, double *sunrise, double *sunset, double *daylight) {
  const int32_t mask = SOLPOS_GEOM | SOLPOS_SSHA | SOLPOS_TST | SOLPOS_SRSS;
  SolposRecord p;
  QueryRecord(query, &p, mask);
  if (SolposCompute(&p))
    return 0;
  if (daylight) {
    SolposRecord d = p;
    d.function = mask | SOLPOS_DOY;
    int days = 365 + IsLeapYear(p.year);
    double total = 0.0;
    for (int n = 1; n <= days; n++) {
      d.daynum = n;
      if (SolposCompute(&d))
        return 0;
      total += DayLength(&d);
    }
    *daylight = total;
  }
  if (sunrise)
    *sunrise = p.sretr / 60.0;
  if (sunset)
    *sunset = p.ssetr / 60.0;
  return 1;
}

void SunVector(double azimuth, double elevation, int up, double v[3]) {
  const double across = sin(azimuth) * cos(elevation);
  v[up] = sin(elevation);
  v[0] = up == 2 ? -across : across;
  v[up == 1 ? 2 : 1] = cos(azimuth) * cos(elevation);
}

double SunViewAngle(double direction[3], double azimuth, double elevation, int32_t upAxis) {
  double len = sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                    direction[2] * direction[2]);
  if (!(len > 0.0))
    return 0.0;
  for (int i = 0; i < 3; i++)
    direction[i] /= len;
  double sun[3];
  SunVector(azimuth, elevation, upAxis == 2 ? 2 : 1, sun);
  double d = direction[0] * sun[0] + direction[1] * sun[1] + direction[2] * sun[2];
  if (d > 1.0)
    d = 1.0;
  else if (d < -1.0)
    d = -1.0;
  return acos(d);
}
