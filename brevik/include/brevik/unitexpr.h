/*
** Unit terms and unit expressions of brevik1804 (unit strm).
**
** Numeric fields accept small arithmetic expressions whose operands may
** carry units: 2ft + 3in, (1.5 km) / 3, 45° + 30, 50% * 2, 00:01:30:12.
** The evaluator handles operators, brackets and precedence; for each
** operand it calls the term reader of the quantity being typed, and when it
** adds operands of different unit powers it calls the quantity's unit
** scaler.  Values come out in SI units.
**
** A term carries a unit power: 0 for a bare number, 1 for a number with a
** unit, 2 for the product of two lengths, and so on.  A term reader takes a
** text position and returns the position after the term, or null when no
** number starts there.  A unit scaler returns the value multiplied by the
** SI value of the quantity's standard unit raised to n (n may be 0 or
** negative), so a bare number counts in the standard unit.
**
** Unit names are an ASCII letter, "_" or the byte 0xB4, then letters,
** digits, "_" or 0xB4 (the acceleration and speed readers also take "/"
** before a letter); they are matched exactly, case counting ("mm" is a
** millimetre, "Mm" a megametre).  An unknown name is skipped and leaves a
** bare number.  Nothing here raises or allocates.
*/
#ifndef BREVIK_UNITEXPR_H
#define BREVIK_UNITEXPR_H

#include <stdint.h>

#include "brevik/export.h"

typedef struct ExprTerm {
  double value;
  int32_t power;
} ExprTerm;

typedef const char *(*ExprTermReader)(const char *text, ExprTerm *term);
typedef double (*ExprUnitScaler)(double value, int32_t n);

/* The pair the evaluator reads the operands of one quantity with. */
typedef struct ExprTermOps {
  ExprTermReader read;
  ExprUnitScaler scale;
} ExprTermOps;

BREVIK_BEGIN_DECLS

/*
** Plain numbers: an unsigned decimal number, power 0; the scaler returns
** the value unchanged.
*/
BREVIK_API const char *PullPlainTerm(const char *text, ExprTerm *term);
BREVIK_API double ScalePlainTerm(double value, int32_t n);

/*
** Distances (metres): a number, then after optional white space the inch
** mark ("), the foot mark (') optionally followed by a number of inches and
** the inch mark (5'3"), or a unit name among um mil mm c cm u in ft m kft
** km k mi nmi Mm.  The scaler uses the standard unit of the current
** distance system.
*/
BREVIK_API const char *PullDistanceTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleDistanceTerm(double value, int32_t n);

/*
** Forces (newtons: uN mN cN N kN MN ozf lbsf gf kgf tf), accelerations
** (m/s2: um/s2 mm/s2 cm/s2 gal m/s2 km/s2 Mm/s2 in/s2 ft/s2 miles/s2 G),
** speeds (m/s: um/s mm/s cm/s m/s km/s Mm/s kph in/s ft/s miles/s mph kn/h
** Ma c) and masses (kg: mg g kg T oz lbs gr ct qt): a number and an
** optional unit name; each scaler uses the standard unit of its current
** system.
*/
BREVIK_API const char *PullForceTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleForceTerm(double value, int32_t n);
BREVIK_API const char *PullAccelerationTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleAccelerationTerm(double value, int32_t n);
BREVIK_API const char *PullSpeedTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleSpeedTerm(double value, int32_t n);
BREVIK_API const char *PullMassTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleMassTerm(double value, int32_t n);

/*
** Times (seconds): a timecode of two to four ":"-separated integer fields
** ending in frames (10:15, 01:00:00:00), film footage (feet, "'", "+",
** frames, an optional "F": 2' +08), or a signed number with an optional
** "s" (seconds) or "f" (frames) suffix.  Frames count at TimeGlobalFPS and
** TimeGlobalFPFt.  The scaler divides by the frame rate in time system 1
** (a bare number is frames there) and leaves the value in the others.
*/
BREVIK_API const char *PullTimeTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleTimeTerm(double value, int32_t n);

/*
** Light (W/sr/m2): a number and an optional "cd/m2" (a luminance, divided
** by the lumens per watt) or "W/srm2", case ignored.  The scaler divides
** by the lumens per watt in light system 1 and leaves the value otherwise.
*/
BREVIK_API const char *PullLightTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleLightTerm(double value, int32_t n);

/* Pixels: a number and an optional "pixels" (power 1); paired with ScalePlainTerm. */
BREVIK_API const char *PullPixelTerm(const char *text, ExprTerm *term);

/*
** Percentages (fractions): a number and an optional "%" (x 0.01).  The
** scaler multiplies by 0.01 per power while the percent system is 0 (a
** bare number is percent) and leaves the value otherwise.
*/
BREVIK_API const char *PullPercentTerm(const char *text, ExprTerm *term);
BREVIK_API double ScalePercentTerm(double value, int32_t n);

/*
** Angles (radians): a number, an optional degree sign of the interface
** language, then optional minutes (a number and "'") and seconds (a number
** and the inch mark): 30° 15' and 30 15' are both 30.25 degrees.  The
** scaler multiplies by pi/180 per power (a bare number is degrees).
*/
BREVIK_API const char *PullAngleTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleAngleTerm(double value, int32_t n);

/*
** Focal lengths (metres): a number and an optional inch mark, foot mark
** (with inches) or distance unit name; a number without a unit is
** millimetres.  The scaler leaves the value unchanged.
*/
BREVIK_API const char *PullFocalLengthTerm(const char *text, ExprTerm *term);
BREVIK_API double ScaleFocalLengthTerm(double value, int32_t n);

/*
** EvaluateUnitExpression: evaluates text with the operators + - (1), * /
** (2) and ^ (3), all grouping from the left, brackets, and unary "-" (other
** unary operators are ignored), reading operands with ops.  An operand
** that directly follows another is dropped ("2 3" is 2).  Evaluation stops
** at the end of the text or at the first token that is neither an
** operator, a bracket nor a term, and returns that position; result gets
** the value and its unit power ({0, 0} when nothing was read).  Sums bring
** both operands to the larger power with the scaler.  Brackets nest up to
** 64 deep; a deeper "(" ends the expression there.
** EvaluateUnitSubexpression: the same, also stopping (and returning the
** position) where the next non-white character is stop.
*/
BREVIK_API const char *EvaluateUnitExpression(const char *text, const ExprTermOps *ops,
                                              ExprTerm *result);
BREVIK_API const char *EvaluateUnitSubexpression(const char *text, const ExprTermOps *ops,
                                                 ExprTerm *result, int stop);

BREVIK_END_DECLS

#endif
