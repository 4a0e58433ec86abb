/*
** Dates and sun position (unit umath): day-of-year arithmetic, the process's
** time-zone hooks, and the position of the sun for a place and a moment.
**
** The solar position is NREL's SOLPOS 2.0 algorithm (Reda and Rymes' port of
** Michalsky's Astronomical Almanac formulas, valid 1950 to 2050, about 0.01
** degree), computed in single precision on its published record.  It differs
** from the published program in one way: date and time inputs out of range
** are replaced (year 2000, month 6, day 1, day of year 180, hour, minute and
** second 0; hour 24 with minutes or seconds becomes hour 0) instead of
** reported.  The other input checks report their error bits as published and
** stop the computation.
**
** Angles handed to SunAngles and SunViewAngle are in radians.  The azimuth
** convention is 0 towards south, positive towards east; the sun vector of an
** azimuth a and elevation e has the up component sin e and the south
** component cos a cos e (component 2 when the up axis is 1, component 1 when
** it is 2).  With Y up component 0 is east, sin a cos e (X east, Y up, Z
** south); with Z up it is west, -sin a cos e (X west, Y south, Z up): the
** Y-up frame turned half a turn about the axis midway between Y and Z, the
** frame the sun light's place and moment turn it to, so a Z-up scene is the
** Y-up one turned, not mirrored.
**
** Nothing here allocates or raises; everything may run on any thread
** (TimeZoneSet writes one process-wide word).
*/
#ifndef BREVIK_SUNPOS_H
#define BREVIK_SUNPOS_H

#include <stdint.h>
#include <brevik/export.h>

/* A moment and a place. */
typedef struct SunQuery {
  int32_t day;      /* day of the month, 1..31 */
  int32_t month;    /* 1..12; a negative month selects the day-of-year form */
  int32_t year;     /* 1950..2050 */
  int32_t hour;     /* local standard time, 0..24 */
  int32_t minute;   /* 0..59 */
  float second;     /* 0..59 (the fraction is dropped) */
  float timeZone;   /* hours east of Greenwich, -12..12 */
  double longitude; /* radians, east positive */
  double latitude;  /* radians, north positive */
} SunQuery;

/* Function mask bits of a SOLPOS record: which steps run.  The S_ forms of
** the published program are these bits with the steps they need. */
#define SOLPOS_DOY 0x0001    /* input is year and day of year (else month, day) */
#define SOLPOS_GEOM 0x0002   /* day angle, declination, hour angle, ... */
#define SOLPOS_ZENETR 0x0004 /* extraterrestrial zenith and elevation */
#define SOLPOS_SSHA 0x0008   /* sunset hour angle */
#define SOLPOS_SBCF 0x0010   /* shadow-band correction factor */
#define SOLPOS_TST 0x0020    /* true solar time */
#define SOLPOS_SRSS 0x0040   /* sunrise and sunset */
#define SOLPOS_SOLAZM 0x0080 /* solar azimuth */
#define SOLPOS_REFRAC 0x0100 /* refraction-corrected elevation and zenith */
#define SOLPOS_AMASS 0x0200  /* air mass */
#define SOLPOS_PRIME 0x0400  /* Perez's prime factors */
#define SOLPOS_TILT 0x0800   /* incidence on a tilted surface */
#define SOLPOS_ETR 0x1000    /* extraterrestrial irradiance */
#define SOLPOS_ALL 0xFFFF

/* Error bits of SolposCompute, one per input check. */
enum {
  SOLPOS_YEAR_ERROR, SOLPOS_MONTH_ERROR, SOLPOS_DAY_ERROR, SOLPOS_DOY_ERROR,
  SOLPOS_HOUR_ERROR, SOLPOS_MINUTE_ERROR, SOLPOS_SECOND_ERROR, SOLPOS_TZONE_ERROR,
  SOLPOS_INTRVL_ERROR, SOLPOS_LAT_ERROR, SOLPOS_LON_ERROR, SOLPOS_TEMP_ERROR,
  SOLPOS_PRESS_ERROR, SOLPOS_TILT_ERROR, SOLPOS_ASPECT_ERROR, SOLPOS_SBWID_ERROR,
  SOLPOS_SBRAD_ERROR, SOLPOS_SBSKY_ERROR
};

/* The published SOLPOS record: inputs (I), outputs (O) and intermediates.
** Angles in degrees, times in minutes unless noted. */
typedef struct SolposRecord {
  int32_t day;      /* I/O: day of the month */
  int32_t daynum;   /* I/O: day of the year */
  int32_t function; /* I: function mask (SOLPOS_*) */
  int32_t hour;     /* I: local standard time */
  int32_t interval; /* I: measurement interval in seconds (its midpoint is used) */
  int32_t minute;   /* I */
  int32_t month;    /* I/O */
  int32_t second;   /* I */
  int32_t year;     /* I: 4 digits */

  float amass;     /* O: relative optical air mass (-1 below 93 degrees zenith) */
  float ampress;   /* O: pressure-corrected air mass */
  float aspect;    /* I: azimuth of the tilted panel, clockwise from north */
  float azim;      /* O: solar azimuth, clockwise from north */
  float cosinc;    /* O: cosine of the incidence on the tilted panel */
  float coszen;    /* O: cosine of the refraction-corrected zenith */
  float dayang;    /* day angle */
  float declin;    /* declination */
  float eclong;    /* ecliptic longitude */
  float ecobli;    /* obliquity of the ecliptic */
  float ectime;    /* days since noon 1 January 2000 */
  float elevetr;   /* O: elevation without refraction */
  float elevref;   /* O: elevation with refraction */
  float eqntim;    /* equation of time */
  float erv;       /* earth radius vector (solar constant multiplier) */
  float etr;       /* O: extraterrestrial horizontal irradiance, W/m^2 */
  float etrn;      /* O: extraterrestrial direct normal irradiance, W/m^2 */
  float etrtilt;   /* O: extraterrestrial irradiance on the panel, W/m^2 */
  float gmst;      /* Greenwich mean sidereal time, hours */
  float hrang;     /* hour angle, negative before noon */
  float julday;    /* Julian day minus 2,400,000 */
  float latitude;  /* I: north positive */
  float longitude; /* I: east positive */
  float lmst;      /* local mean sidereal time */
  float mnanom;    /* mean anomaly */
  float mnlong;    /* mean longitude */
  float rascen;    /* right ascension */
  float press;     /* I: surface pressure, millibars */
  float prime;     /* O: factor normalising Kt, Kn to air mass 1 */
  float sbcf;      /* O: shadow-band correction factor */
  float sbwid;     /* I: shadow-band width, cm */
  float sbrad;     /* I: shadow-band radius, cm */
  float sbsky;     /* I: shadow-band sky factor */
  float solcon;    /* I: solar constant, W/m^2 */
  float ssha;      /* sunset hour angle */
  float sretr;     /* O: sunrise without refraction, minutes after midnight
                   ** (2999 on a day without sunrise) */
  float ssetr;     /* O: sunset without refraction (-2999 on a day without
                   ** sunrise, 2999 on a day without sunset) */
  float temp;      /* I: ambient temperature, degrees C */
  float tilt;      /* I: panel tilt from the horizontal */
  float timezone;  /* I: hours east of Greenwich */
  float tst;       /* true solar time */
  float tstfix;    /* true solar time minus standard time */
  float unprime;   /* O: the reciprocal of prime */
  float utime;     /* universal time, hours */
  float zenetr;    /* O: zenith without refraction (at most 99) */
  float zenref;    /* O: zenith with refraction */
} SolposRecord;

BREVIK_BEGIN_DECLS

/* ---- Calendar --------------------------------------------------------------
** A leap year is divisible by 4 and either not by 100 or by 400 (negative
** years use the remainder towards zero). */

/*
** MDYToDOY: the day of the year of a date: day + the days before the month
** (month held to 1..12 for that) + 1 in a leap year from March on (the month
** as given being 3 or more).  The day is not checked.
*/
BREVIK_API int32_t MDYToDOY(int32_t month, int32_t day, int32_t year);

/*
** DOYToDOM: the day of the month of a day of the year, which is first held
** to 1..365 (1..366 in a leap year).  The month is stored through month
** when that is not null.
*/
BREVIK_API int32_t DOYToDOM(int32_t dayOfYear, int32_t year, int32_t *month);

/* ---- Time zone ------------------------------------------------------------- */

/* TimeZone: the process's time zone in hours: 0.0, always. */
BREVIK_API double TimeZone(void);

/*
** TimeZoneSet: stores 2 hours truncated towards zero (the offset in half
** hours) in the process-wide setting, which nothing reads, and returns it.
** Hours beyond the 32-bit range (or NaN) store and return 0.  TimeZone is
** not changed by it.
*/
BREVIK_API int32_t TimeZoneSet(float hours);

/* ---- Sun position ---------------------------------------------------------- */

/* SolposInit: fills a record with the published defaults: date and time
** fields -99, day of year -999, mask SOLPOS_ALL, interval 0, aspect 180,
** latitude -99, longitude -999, pressure 1013, solar constant 1367,
** temperature 15, tilt 0, time zone -99, shadow band 7.6, 31.7, 0.04. */
BREVIK_API void SolposInit(SolposRecord *record);

/*
** SolposCompute: runs the steps of record->function on the record.  Out-of-
** range date and time inputs are replaced (see above); then the published
** checks run, and any error stops the computation.  Returns 0 or the error
** bits (1 << SOLPOS_*_ERROR); an input that is not a number fails its check.
*/
BREVIK_API int32_t SolposCompute(SolposRecord *record);

/*
** SunQueryAt: fills query for the moment of a packed date (year x 1000 +
** day of the year, as DateGet reads it; a year before 1950 counts as 2000)
** and a time of day in hours (as TimeOfDayGet reads it), in the time zone
** (hours east of Greenwich) at the longitude and latitude (radians).  With
** summerTime the clock runs an hour ahead of standard time: the query is an
** hour earlier, and a time before 01:00 is 23:xx of the previous day (of
** the previous year on its first day).  Raises nothing.
*/
BREVIK_API void SunQueryAt(SunQuery *query, double date, double time, double timeZone,
                           double longitude, double latitude, int32_t summerTime);

/*
** SunAngles: the sun's azimuth and refraction-corrected elevation (radians,
** the convention above) for a query, at 15 degrees C and 1013 mb.  Returns
** 1, or 0 when the time zone, latitude or longitude is out of range (the
** outputs are then not written).
*/
BREVIK_API int32_t SunAngles(const SunQuery *query, double *azimuth, double *elevation);

/*
** SunTimes: sunrise and sunset of the query's day without refraction, in
** hours after local midnight (each output may be null).  On a day without
** sunrise they are 49.98 and -49.98, on a day without sunset -49.98 and
** 49.98.  With daylight not null the day lengths of every day of the year
** (1 to 365, or 366 in a leap year) are summed into it in hours; a day
** without sunrise counts 0 hours, one without sunset 24.  Returns 1, or 0
** as SunAngles (outputs not written).
*/
BREVIK_API int32_t SunTimes(const SunQuery *query, double *sunrise, double *sunset,
                            double *daylight);

/*
** SunViewAngle: the angle in radians (0 to pi) between direction and the sun
** vector of azimuth and elevation for the up axis (2 for Z up; any other
** value is taken as 1, Y up).  The direction is normalised in place; a zero
** direction is left alone and gives 0.
*/
BREVIK_API double SunViewAngle(double direction[3], double azimuth, double elevation,
                               int32_t upAxis);

BREVIK_END_DECLS

#endif
