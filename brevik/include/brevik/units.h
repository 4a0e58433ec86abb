/*
** Units of brevik1804 (unit strm): the unit systems in which physical
** values are shown, the process-wide display settings of values, the unit
** number formatting of the distance systems and the nice steps.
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
** and step function, the hint table naming its units (null while the unit
** systems are in their minimal form), how many of the first units the
** automatic choice considers, and the index of the standard unit (the unit
** of plain numbers).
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

/* ---- Settings ------------------------------------------------------------
** Minimal form: the settings hold their values and defaults, and the
** setters choose among the unit tables; the standard-unit setters, the
** hint tables, the best-unit choice and the quantity encoders and parsers
** come with the unit systems' own work.
*/

/*
** UnitSystemSet: stores index as the current distance system; 0 to 4 select
** that system's table, any other index keeps the current table.  Announces
** event 1 either way.  UnitSystemGet: the index last stored (0 at start).
*/
BREVIK_API void UnitSystemSet(int32_t index);
BREVIK_API int32_t UnitSystemGet(void);

/* The SI value of the game unit "u" (0.01875 m at start); the setter returns its argument. */
BREVIK_API double GameUnitScale(void);
BREVIK_API double GameUnitSetScale(double metres);

/* The whole number of inches up to which English lengths show in inches alone (36 at start). */
BREVIK_API int32_t EnglishInchLimit(void);
BREVIK_API void EnglishSetInchLimit(int32_t inches);

/*
** Force (0 to 3), acceleration (0 to 4), speed (0 to 8) and mass (0 to 2)
** systems, 0 at start.  A setter stores the index, selects that table when
** the index is in range (else keeps the current one) and announces its
** event.
*/
BREVIK_API void ForceSystemSet(int32_t index);
BREVIK_API int32_t ForceSystemGet(void);
BREVIK_API void AccelerationSystemSet(int32_t index);
BREVIK_API int32_t AccelerationSystemGet(void);
BREVIK_API void SpeedSystemSet(int32_t index);
BREVIK_API int32_t SpeedSystemGet(void);
BREVIK_API void MassSystemSet(int32_t index);
BREVIK_API int32_t MassSystemGet(void);

/* Percent system: 0 (the default) shows a fraction as percent. */
BREVIK_API void PercentSystemSet(int32_t mode);
BREVIK_API int32_t PercentSystemGet(void);
/* Colour system: 1 (the default) floating point, 2 percent, 3 integer 0-255, 4 hexadecimal. */
BREVIK_API void ColorSystemSet(int32_t mode);
BREVIK_API int32_t ColorSystemGet(void);
/* Light system: 0 (the default) radiance, 1 luminance. */
BREVIK_API void LightSystemSet(int32_t mode);
BREVIK_API int32_t LightSystemGet(void);
/* Lumens per watt (179 at start); the setter returns its argument. */
BREVIK_API double LightGlobalLPW(void);
BREVIK_API double LightGlobalSetLPW(double lumensPerWatt);
/* Time system: 0 (the default) seconds, 1 frames, 2 timecode, 3 film footage. */
BREVIK_API void TimeSystemSet(int32_t mode);
BREVIK_API int32_t TimeSystemGet(void);
/* Frames per second (30 at start; values not above 0 are ignored). */
BREVIK_API double TimeGlobalFPS(void);
BREVIK_API void TimeGlobalSetFPS(double fps);
/* Film frames per foot (18.3 at start). */
BREVIK_API double TimeGlobalFPFt(void);
BREVIK_API void TimeGlobalSetFPFt(double framesPerFoot);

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
