/*
** Units of brevik1804 (unit strm): the unit systems in which physical
** values are shown and typed, the process-wide display settings of values,
** the unit number formatting of the distance systems, the nice steps, and
** the frame rate, time texts and packed dates of the time types.
**
** Values of the physical types are kept in SI units (metres, newtons,
** metres per second squared, metres per second, kilograms, seconds); a
** unit system only changes how they are shown and typed.  Each quantity has
** one current system, chosen by index.
**
** Number text never goes through the user's locale: the decimal separator
** is always ".", and the decimal-zero text is ".0".
**
** The settings are plain process-wide words without a lock: they are set
** on the main thread and read by the encoders on any thread.  Setters that
** announce a change do so on the global port "units" (created by
** ExoTypeStartup, exotype.h) when it exists: event 1 distance system (data:
** the system record), 2 colour system, 3 light system, 4 time system (data:
** the mode), 5 force, 6 speed, 7 acceleration, 8 mass system (data: the
** system record).
*/
#ifndef BREVIK_UNITS_H
#define BREVIK_UNITS_H

#include <stdint.h>

#include "brevik/export.h"
#include "brevik/texthint.h"
#include "brevik/umath.h"

/*
** One unit: its SI value (SI units in one of this unit) and its suffix.
** With perSI set, value instead holds how many of this unit make one SI
** unit (the customary units defined by a divisor, such as "lbsf" 0.225 per
** newton); conversions then divide where the others multiply.
*/
typedef struct UnitDef {
  double value;
  const char *suffix;
  int32_t perSI;
} UnitDef;

/* Text encoder of a system: (buffer, magnitude >= 0, width including the terminator). */
typedef void (*UnitEncodeFunc)(char *buffer, double magnitude, int32_t width);
/* Step function of a system: (value, mantissa group 0-7, rounding mode). */
typedef double (*UnitStepFunc)(double value, int32_t group, int32_t mode);

/*
** A unit system: its units smallest first (null-ended), its text encoder
** and step function, the hint table naming its units, how many of the
** first units the automatic choice considers, and the index of the
** standard unit (the unit of plain numbers).
*/
typedef struct UnitSystem {
  UnitDef *const *units;
  UnitEncodeFunc encoder;
  UnitStepFunc step;
  const TextHint *hint;
  int32_t count;
  int32_t standard;
} UnitSystem;

/* Distance systems (UnitSystemSet). */
#define UNITS_METRIC   0 /* um mm m km Mm */
#define UNITS_METRICCM 1 /* um mm cm m km Mm */
#define UNITS_ENGLISH  2 /* mil in ft mi */
#define UNITS_GAME     3 /* u */
#define UNITS_SI       4 /* m */

/* Events of the "units" port. */
#define UNITS_EVENT_DISTANCE     1
#define UNITS_EVENT_COLOR        2
#define UNITS_EVENT_LIGHT        3
#define UNITS_EVENT_TIME         4
#define UNITS_EVENT_FORCE        5
#define UNITS_EVENT_SPEED        6
#define UNITS_EVENT_ACCELERATION 7
#define UNITS_EVENT_MASS         8

BREVIK_BEGIN_DECLS

/* ---- Distance -------------------------------------------------------------
**
** UnitSystemSet: stores index as the current distance system; 0 to 4 select
**   that system's table, any other index keeps the current table.  Announces
**   event 1 either way.  UnitSystemGet: the index last stored (0 at start).
** NumberOfUnits: how many of the system's first units the automatic choice
**   considers (all of them for every distance system).
** UnitSuffix: the suffix of the system's unit index; null for an index
**   outside its units.
** StandardUnitGet / StandardUnitSet: the index of the standard unit, the
**   unit of plain numbers.  The setter writes it into the system's shared
**   table, so it lasts while the system is not current, and returns the
**   system; an index outside the system's units is ignored.
** StandardUnitHint: the system's hint table naming its units by value (the
**   unit index), with the list name "=distance-unit"; its default is the
**   standard index.
** BestUnits: the unit the texts choose for a length of |metres|: the
**   standard unit when even the smallest unit is more than 10000 times it,
**   else the largest unit not above it (the smallest below the second).
** ConvertToUnits / ConvertFromUnits: metres in that unit / that unit in
**   metres; an index outside the system's units returns the value unchanged.
** NiceUnitStep: the current system's step function (NiceStep,
**   NiceEnglishStep or NiceGameUnitStep below).
** EncodeUnits: the display text of a length in the current system into
**   buffer (width bytes, terminator included): "-" for a negative value,
**   then the system's encoder on the magnitude in one byte less.
** ParseExpression: text as an expression into *value: with unitFlag 0 plain
**   numbers (units are not read); otherwise lengths with units, in metres,
**   a plain number counting in the standard unit (the value of power k is
**   multiplied by the standard unit's metres raised to 1 - k).
*/
BREVIK_API void UnitSystemSet(int32_t index);
BREVIK_API int32_t UnitSystemGet(void);
BREVIK_API int32_t NumberOfUnits(void);
BREVIK_API const char *UnitSuffix(int32_t unit);
BREVIK_API int32_t StandardUnitGet(void);
BREVIK_API const UnitSystem *StandardUnitSet(int32_t unit);
BREVIK_API const TextHint *StandardUnitHint(void);
BREVIK_API int32_t BestUnits(double metres);
BREVIK_API double ConvertToUnits(double metres, int32_t unit);
BREVIK_API double ConvertFromUnits(double value, int32_t unit);
BREVIK_API double NiceUnitStep(double value, int32_t group, int32_t mode);
BREVIK_API void EncodeUnits(char *buffer, double metres, int32_t width);
BREVIK_API void ParseExpression(const char *text, double *value, int32_t unitFlag);

/* The SI value of the game unit "u" (0.01875 m at start); the setter returns its argument. */
BREVIK_API double GameUnitScale(void);
BREVIK_API double GameUnitSetScale(double metres);

/* The whole number of inches up to which English lengths show in inches alone (36 at start). */
BREVIK_API int32_t EnglishInchLimit(void);
BREVIK_API void EnglishSetInchLimit(int32_t inches);

/* ---- Force, acceleration, speed and mass ---------------------------------
**
** One family each, in newtons, m/s2, m/s and kilograms.  Force (0 to 3),
** acceleration (0 to 4), speed (0 to 8) and mass (0 to 2) systems, 0 at
** start:
**   force         0 uN mN cN N kN MN, 1 gf kgf tf, 2 ozf lbsf, 3 N
**   acceleration  0 um/s2 mm/s2 m/s2 km/s2 Mm/s2, 1 the same with cm/s2,
**                 2 in/s2 ft/s2 miles/s2, 3 G, 4 m/s2
**   speed         0 um/s mm/s m/s km/s Mm/s, 1 the same with cm/s, 2 kph,
**                 3 in/s ft/s miles/s, 4 mph, 5 kn/h, 6 Ma, 7 c, 8 m/s
**   mass          0 mg g dag kg T, 1 oz lbs, 2 kg
** XSystemSet stores the index, selects that table when the index is in
** range (else keeps the current one) and announces its event.  The
** standard-unit functions work as the distance ones on the current system
** (hint list names "=force-unit", "=acceleration-unit", "=speed-unit",
** "=mass-unit"; the single-unit systems of force, acceleration and speed
** have none).  EncodeX writes a value (a negative one with its sign) with
** the automatically chosen unit of the current system: "2500 N", "1.5 kgf"
** ("0" always in the standard unit, a number too long for its room as
** "*"); ParseXExpression works as ParseExpression over the quantity's
** units.
*/
BREVIK_API void ForceSystemSet(int32_t index);
BREVIK_API int32_t ForceSystemGet(void);
BREVIK_API int32_t ForceStandardUnitGet(void);
BREVIK_API const UnitSystem *ForceStandardUnitSet(int32_t unit);
BREVIK_API const TextHint *ForceStandardUnitHint(void);
BREVIK_API void EncodeForce(char *buffer, double newtons, int32_t width);
BREVIK_API void ParseForceExpression(const char *text, double *value, int32_t unitFlag);

BREVIK_API void AccelerationSystemSet(int32_t index);
BREVIK_API int32_t AccelerationSystemGet(void);
BREVIK_API int32_t AccelerationStandardUnitGet(void);
BREVIK_API const UnitSystem *AccelerationStandardUnitSet(int32_t unit);
BREVIK_API const TextHint *AccelerationStandardUnitHint(void);
BREVIK_API void EncodeAcceleration(char *buffer, double value, int32_t width);
BREVIK_API void ParseAccelerationExpression(const char *text, double *value, int32_t unitFlag);

BREVIK_API void SpeedSystemSet(int32_t index);
BREVIK_API int32_t SpeedSystemGet(void);
BREVIK_API int32_t SpeedStandardUnitGet(void);
BREVIK_API const UnitSystem *SpeedStandardUnitSet(int32_t unit);
BREVIK_API const TextHint *SpeedStandardUnitHint(void);
BREVIK_API void EncodeSpeed(char *buffer, double value, int32_t width);
BREVIK_API void ParseSpeedExpression(const char *text, double *value, int32_t unitFlag);

BREVIK_API void MassSystemSet(int32_t index);
BREVIK_API int32_t MassSystemGet(void);
BREVIK_API int32_t MassStandardUnitGet(void);
BREVIK_API const UnitSystem *MassStandardUnitSet(int32_t unit);
BREVIK_API const TextHint *MassStandardUnitHint(void);
BREVIK_API void EncodeMass(char *buffer, double kilograms, int32_t width);
BREVIK_API void ParseMassExpression(const char *text, double *value, int32_t unitFlag);

/* ---- Colour, percent, light and axes -------------------------------------- */

/* Percent system: 0 (the default) shows a fraction as percent. */
BREVIK_API void PercentSystemSet(int32_t mode);
BREVIK_API int32_t PercentSystemGet(void);

/*
** Colour system: 1 (the default) floating point, 2 percent, 3 integer 0-255,
** 4 two hexadecimal digits.  The setter announces event 2.
** EncodeColor: a colour component (1.0 full) in the current colour system
**   into buffer (width bytes): "0.5", "1.0"; "50%"; "128"; "80" (above full
**   is not limited, below 0 is 0).  Another system writes nothing.
** ParseColor: a component from text in colour system mode (0: the current
**   one): an expression of plain numbers; a percentage as the percent type
**   reads it; a decimal or a hexadecimal integer times 1/255 (in single
**   precision); 0 in another system.
*/
BREVIK_API void ColorSystemSet(int32_t mode);
BREVIK_API int32_t ColorSystemGet(void);
BREVIK_API void EncodeColor(char *buffer, double value, int32_t width);
BREVIK_API double ParseColor(const char *text, int32_t mode);

/* Light system: 0 (the default) radiance, 1 luminance; the setter announces event 3. */
BREVIK_API void LightSystemSet(int32_t mode);
BREVIK_API int32_t LightSystemGet(void);
/* Lumens per watt (179 at start); the setter returns its argument. */
BREVIK_API double LightGlobalLPW(void);
BREVIK_API double LightGlobalSetLPW(double lumensPerWatt);
/* value * lumens per watt, value / lumens per watt. */
BREVIK_API double RadianceToLuminance(double radiance);
BREVIK_API double LuminanceToRadiance(double luminance);

/*
** The up axis of the coordinate system: 0 X, 1 Y (the default), 2 Z; the
** setter ignores other values.  CoordSysUpVector: its unit vector.
*/
BREVIK_API int32_t CoordSysUpAxis(void);
BREVIK_API void CoordSysSetUpAxis(int32_t axis);
BREVIK_API void CoordSysUpVector(Vector *out);

/*
** NiceAngleStep: a round angle (radians) near angle: between 10 and 1000
** degrees one of 10, 30, 60, 90, 180, 360, 720, 1000 degrees, else the
** NiceStep rule over degrees with the mantissa group (see below); mode 0
** nearest (ties up), negative down, positive up.
*/
BREVIK_API double NiceAngleStep(double angle, int32_t group, int32_t mode);

/* ---- Time, frames and dates ------------------------------------------------
**
** Times are seconds.  Time system: 0 (the default) seconds, 1 frames, 2
** SMPTE timecode, 3 film feet and frames; the setter announces event 4.
** Frames per second: 30 at start, values not above 0 are ignored.  Film
** frames per foot: 18.3 at start.  Frame snapping: 1 (on) at start.
*/
BREVIK_API void TimeSystemSet(int32_t mode);
BREVIK_API int32_t TimeSystemGet(void);
BREVIK_API double TimeGlobalFPS(void);
BREVIK_API void TimeGlobalSetFPS(double fps);
BREVIK_API double TimeGlobalFPFt(void);
BREVIK_API void TimeGlobalSetFPFt(double framesPerFoot);
BREVIK_API int32_t TimeGlobalFrameSnap(void);
BREVIK_API void TimeGlobalSetFrameSnap(int32_t snap);

/*
** TimeToFrame: the frame of seconds at the global rate.  seconds * rate
** splits into a whole part n and a fraction q (both with the sign of the
** time); above 0.9995 the frame is n + 1 and q 0, below 0.0005 q is 0 (so
** is every negative fraction).  With fraction the frame is n and q is
** stored there; without it q of 0.5 or more rounds up.  Frames beyond 32
** bits saturate; a time that is not a number is frame 0.
** TimeToFrameWithFPS: the same at rate.  FrameToTime, FrameToTimeWithFPS:
** frame / rate.
*/
BREVIK_API int32_t TimeToFrame(double seconds, double *fraction);
BREVIK_API int32_t TimeToFrameWithFPS(double seconds, double *fraction, double rate);
BREVIK_API double FrameToTime(double frame);
BREVIK_API double FrameToTimeWithFPS(double frame, double rate);

/*
** EncodeTime: a time in the current time system into buffer (width bytes,
** terminator included): frames with up to 3 decimals ("60", "45.5");
** timecode "01:02:05:15", or "01:05:15" without hours, a frames field that
** rounds up to a whole second carrying into the seconds; film footage
** "16' +08"; seconds "2.0 s", "1.5 s".  Numbers that do not fit their room
** (the width less 3) show as "*"; the other texts are cut to the width.
** ParseTime: an expression of times ("1:30:12 + 2s", "2' +08", "12f"): in
** seconds, a plain number counting frames in time system 1 and seconds in
** the others.
*/
BREVIK_API void EncodeTime(char *buffer, double seconds, int32_t width);
BREVIK_API double ParseTime(const char *text);

/*
** NiceTimeStep: a round time step near seconds for rulers and sliders: up
** to 10 s the NiceStep rule (mantissa group, mode as NiceStep), from an hour
** hours by that rule, between them one of 10, 30, 60, 120, 300, 600, 1800
** and 3600 s.  In frames and timecode a step below a second that is not a
** whole number of frames becomes a round number of frames (at least one
** while frame snapping is on); in film footage steps below a foot are
** frames and above it round numbers of feet.
*/
BREVIK_API double NiceTimeStep(double seconds, int32_t group, int32_t mode);

/*
** Packed dates and times of day, the values of the "datetime", "date" and
** "timeofday" types:
**   date-time: year * 1000 + day of the year (1 = 1 January) + fraction of the day;
**   date: year * 1000 + day of the year;
**   time of day: hours (1.5 = 01:30:00).
** They apply the time-zone offset of TimeZone (sunpos.h).  A day of the
** year beyond its year's length (366 in a leap year) carries into the
** following years; hours carried past midnight carry into the adjacent days.
**
** DateTimeSet: packs a moment (minutes and hours outside their ranges carry).
** DateTimeGetDate: month, day and year of a date-time rounded to the
**   nearest minute (23:59:30 and later is the next day); returns the month.
** DateTimeGetTime: hour, minute and whole seconds; returns the seconds.
**   Both read the instant to a tenth of a millisecond.
** DateSet / DateGet: a date and its month, day and year (DateGet returns the
**   day of the year).
** TimeOfDaySet / TimeOfDayGet: a time of day and its hour (0 to 23), minute
**   (0 to 59) and seconds.
** Every out pointer may be null.
*/
BREVIK_API double DateTimeSet(int32_t month, int32_t day, int32_t year, int32_t hour, int32_t minute,
                              double seconds);
BREVIK_API int32_t DateTimeGetDate(double dateTime, int32_t *month, int32_t *day, int32_t *year);
BREVIK_API double DateTimeGetTime(double dateTime, int32_t *hour, int32_t *minute, double *seconds);
BREVIK_API int32_t DateSet(int32_t month, int32_t day, int32_t year);
BREVIK_API int32_t DateGet(int32_t date, int32_t *month, int32_t *day, int32_t *year);
BREVIK_API double TimeOfDaySet(int32_t hour, int32_t minute, double seconds);
BREVIK_API void TimeOfDayGet(double hours, int32_t *hour, int32_t *minute, double *seconds);

/* ---- Unit number formatting ----------------------------------------------
**
** The four encoders write a magnitude (>= 0, SI units) into buffer as the
** short text of a numeric field; width counts the terminator, so the text
** has at most width - 1 characters (nothing is written for a width below
** 1).  Callers write the "-" of a negative value themselves.  Numbers are
** printed with a rounding bias of 5 * 10^-(p+2) away from zero for p
** decimals, trailing zeros and a bare "." are removed, "-0" becomes "0",
** and a number that does not fit its room becomes a row of "*"; a
** magnitude above 1e20 is printed as "%g" prints it.
**
** EncodeMetricUnits: the current distance system's best unit (the standard
**   unit when even the smallest is more than 10000 times the value), then
**   a space when there is room, then the suffix ("1.5 m", "12.35km").  A
**   value that prints as 0 gets the standard unit ("0 m").
** EncodeEnglishUnits: feet and inches ("5'3.25\"", "12'", "36\"") between
**   1/64 inch and 10 miles, else as EncodeMetricUnits over mil, in, ft, mi.
** EncodeGameUnits: the number of game units, without a suffix.
** EncodePlainUnits: the magnitude itself, with 1 to 8 decimals as it is
**   small, without a suffix.
*/
BREVIK_API void EncodeMetricUnits(char *buffer, double magnitude, int32_t width);
BREVIK_API void EncodeEnglishUnits(char *buffer, double magnitude, int32_t width);
BREVIK_API void EncodeGameUnits(char *buffer, double magnitude, int32_t width);
BREVIK_API void EncodePlainUnits(char *buffer, double magnitude, int32_t width);

/*
** EncodeDouble: value with decimals (0 to 8) in at most width characters
** (buffer holds width + 1 bytes), as above; with pointZero set, a number
** left without a fractional part gets ".0" when 2 more characters fit.
** Returns 1 when the number printed as "0", else 0.
*/
BREVIK_API int32_t EncodeDouble(double value, char *buffer, int32_t width, int32_t decimals,
                                int32_t pointZero);

/* ---- Nice steps ----------------------------------------------------------
**
** Round values for sliders, drags, grids and detents.  The mantissa group
** (0 to 7) is a bit set over 1 and 10: bit 0 adds 2, bit 1 adds 2.5, bit 2
** adds 5 (group 5 is 1, 2, 5, 10); groups outside 0-7 count as group 0.
** The rounding mode is 0 nearest, negative down (the largest nice value not
** above), positive up (the smallest not below).
**
** NiceStep: sign(x) * 10^k * a mantissa of the group, chosen in logarithms
**   (ties go up); 0 gives 0.
** NiceEnglishStep: x in metres: miles from 10 miles up, the inch steps 0.01
**   in, 1/64 ... 1/2 in, 1, 2, 6 in and 1 ft below a foot (chosen linearly;
**   the group is not used), inches below 0.01 in, feet between (limited to
**   10 miles).
** NiceGameUnitStep: x in metres as a power of two of game units; the mode
**   is -1 down, 1 up (always the next power), anything else nearest; the
**   group is not used.
*/
BREVIK_API double NiceStep(double x, int32_t group, int32_t mode);
BREVIK_API double NiceEnglishStep(double x, int32_t group, int32_t mode);
BREVIK_API double NiceGameUnitStep(double x, int32_t group, int32_t mode);

BREVIK_END_DECLS

#endif
