/*
** Internals of the value types, the unit settings and the unit number
** texts shared by the files of unit strm.  Nothing here is exported.
*/
#ifndef BREVIK_STRM_EXOINT_H
#define BREVIK_STRM_EXOINT_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/exotype.h"
#include "brevik/port.h"
#include "brevik/unitexpr.h"
#include "brevik/units.h"

/* ---- Number texts (unitfmt.cpp) ------------------------------------------ */

/* Room for any number text the formatters write, terminator included. */
#define NUMTEXT_MAX 64

/*
** The fixed text of v with p decimals (0 to 8) in a room of r characters:
** "%g" above 1e20 in magnitude; otherwise biased away from zero, "%.*f",
** trailing zeros and a bare point removed, r "*" when longer than r, "-0"
** as "0".  Writes at most NUMTEXT_MAX - 1 characters and the terminator
** into out; returns the length.
*/
int NumFixedText(char *out, double v, int p, int r);

/* Locale-free "%g" (6 significant digits) of v into out; the length. */
int NumGText(char *out, double v);

/* The decimal-zero text appended to numbers printed without a point. */
extern const char kNumDecimalTail[];

/*
** The number text rule of the value types: EncodeDouble of v with p
** decimals in a room of r characters (pointZero appends the decimal tail)
** into out (at least NUMTEXT_MAX bytes); the length.  *zero (when zero is
** not null) tells whether the number printed as "0" before the tail.
*/
int NumText(char *out, double v, int r, int p, int pointZero, int *zero = nullptr);

/*
** The unit text of a value over the first count units of sys into buffer
** of width bytes: the automatically chosen unit (UnitsBest), the number
** (its sign included), a space when there is room, the suffix.
*/
void NumUnitText(const UnitSystem *sys, char *buffer, double value, int32_t width);

/* Copies text (length n) into buffer of width bytes, cut to width - 1. */
void NumCopyOut(char *buffer, int32_t width, const char *text, size_t n);

/* ---- Unit settings (units.cpp) ------------------------------------------- */

const UnitSystem *UnitsDistance(void);
const UnitSystem *UnitsForce(void);
const UnitSystem *UnitsAcceleration(void);
const UnitSystem *UnitsSpeed(void);
const UnitSystem *UnitsMass(void);
/* The English distance system, whatever the current one; the focal length's "mm". */
const UnitSystem *UnitsEnglish(void);
const UnitSystem *UnitsFocal(void);

/* The number of units of sys. */
int32_t UnitsLength(const UnitSystem *sys);
/* The index of the unit the texts choose for v (by its magnitude). */
int32_t UnitsBest(const UnitSystem *sys, double v);

/* The game unit "u", shared by the game-unit system and the distance terms. */
extern UnitDef gUnitGame;

/* The SI value of x of the unit, and x SI units in the unit. */
static inline double UnitToSI(const UnitDef *u, double x) { return u->perSI ? x / u->value : x * u->value; }
static inline double UnitFromSI(const UnitDef *u, double x) { return u->perSI ? x * u->value : x / u->value; }

/*
** x multiplied by f n times (divided for negative n); with divide set, x
** divided by f n times (multiplied for negative n).
*/
double UnitsRepeat(double x, double f, int divide, int32_t n);

/* x times the standard unit's SI value raised to n (n may be 0 or negative). */
double UnitsScale(const UnitSystem *sys, double x, int32_t n);

/* The global port "units", created by ExoTypeStartup (null before and after). */
extern Port *gUnitsPort;
void UnitsNotify(uint32_t event, uint64_t data);

/* ---- Dates (unittime.cpp) ----------------------------------------------- */

/*
** A "date" value moved count steps: days (EXO_STEP_FINE), months
** (EXO_STEP_COARSE; a day past the month's end runs into the next) or
** weeks.  Days carry across years by their real lengths.
*/
double UnitsDateStep(double value, int32_t count, uint32_t flags);

/* ---- Nice steps (nicestep.cpp) ------------------------------------------- */

/* P(x): the largest power of ten not above x (NiceStep group 0, down); 0 for 0. */
double NicePowerOfTen(double x);

/*
** Among ascending candidates c[0..n-1]: lower is the largest not above x
** (c[0] when none), upper the smallest not below x (c[n-1] when none); mode
** negative lower, positive upper, 0 the nearer (upper on a tie).
*/
double NiceCandidate(double x, const double *c, int n, int32_t mode);

/* ---- Unit terms (unitterm.cpp, unitexpr.cpp) ----------------------------- */

extern const ExprTermOps kTermsPlain;
extern const ExprTermOps kTermsDistance;
extern const ExprTermOps kTermsForce;
extern const ExprTermOps kTermsAcceleration;
extern const ExprTermOps kTermsSpeed;
extern const ExprTermOps kTermsMass;
extern const ExprTermOps kTermsTime;
extern const ExprTermOps kTermsLight;
extern const ExprTermOps kTermsPixel;
extern const ExprTermOps kTermsPercent;
extern const ExprTermOps kTermsAngle;
extern const ExprTermOps kTermsFocalLength;

/* The suffixes expressions accept per quantity, null-ended, in lookup order (units.cpp). */
extern UnitDef *const kDistanceSuffixes[];
extern UnitDef *const kForceSuffixes[];
extern UnitDef *const kAccelerationSuffixes[];
extern UnitDef *const kSpeedSuffixes[];
extern UnitDef *const kMassSuffixes[];

/* An unsigned number into term (power 0): the position after the white space after it, or null. */
const char *TermPullNumber(const char *text, ExprTerm *term);
/* A unit name at text: its length (0 when none starts there). */
size_t TermNameLength(const char *text, int slash);
/* The unit of a null-ended list whose suffix is exactly the n bytes at name. */
const UnitDef *TermFindUnit(UnitDef *const *list, const char *name, size_t n);

/* The value text evaluates to with ops, scaled by ops to power 1. */
double TermsEvaluateScaled(const char *text, const ExprTermOps *ops);
/* The value text evaluates to with ops, its power ignored. */
double TermsEvaluate(const char *text, const ExprTermOps *ops);

/* ---- Value types ---------------------------------------------------------- */

/* Rounds halves away from zero into 32 bits, saturating; NaN gives 0. */
int32_t ExoRoundInt(double x);

/* The built-in records the registry starts with (exotype.cpp). */
extern ExoType *gExoLetters[256];

/* Shared alloc and free of the fixed-size types: zero-filled blocks of size bytes. */
void *ExoFixedAlloc(ExoType *type);
void ExoFixedFree(ExoType *type, void *value);

/* Handlers of the built-in types. */
void *ExoIntegerInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoIntegerMethod(ExoType *, void *, uint32_t, void *);
void *ExoBooleanInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoBooleanMethod(ExoType *, void *, uint32_t, void *);
void *ExoAxisInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoAxisMethod(ExoType *, void *, uint32_t, void *);

void *ExoFloatInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoFloatMethod(ExoType *, void *, uint32_t, void *);
void *ExoDistanceInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoDistanceMethod(ExoType *, void *, uint32_t, void *);
void *ExoFocalInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoFocalMethod(ExoType *, void *, uint32_t, void *);
void *ExoForceInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoForceMethod(ExoType *, void *, uint32_t, void *);
void *ExoAccelerationInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoAccelerationMethod(ExoType *, void *, uint32_t, void *);
void *ExoSpeedInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoSpeedMethod(ExoType *, void *, uint32_t, void *);
void *ExoMassInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoMassMethod(ExoType *, void *, uint32_t, void *);
void *ExoPercentInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoPercentMethod(ExoType *, void *, uint32_t, void *);
void *ExoAngleInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoAngleMethod(ExoType *, void *, uint32_t, void *);
void *ExoLightInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoLightMethod(ExoType *, void *, uint32_t, void *);
void *ExoFPixelInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoFPixelMethod(ExoType *, void *, uint32_t, void *);
void *ExoColor1Info(ExoType *, void *, uint32_t, void *);
int32_t ExoColor1Method(ExoType *, void *, uint32_t, void *);
void *ExoMemoryInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoMemoryMethod(ExoType *, void *, uint32_t, void *);
void *ExoPixelInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoPixelMethod(ExoType *, void *, uint32_t, void *);

void *ExoTimeInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoTimeMethod(ExoType *, void *, uint32_t, void *);
void *ExoDateTimeInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoDateTimeMethod(ExoType *, void *, uint32_t, void *);
void *ExoDateInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoDateMethod(ExoType *, void *, uint32_t, void *);
void *ExoTimeOfDayInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoTimeOfDayMethod(ExoType *, void *, uint32_t, void *);

void *ExoTextAlloc(ExoType *);
void ExoTextFree(ExoType *, void *);
void *ExoTextInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoTextMethod(ExoType *, void *, uint32_t, void *);

void *ExoNoneAlloc(ExoType *);
void ExoNoneFree(ExoType *, void *);
void *ExoNoneInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoNoneMethod(ExoType *, void *, uint32_t, void *);

/* The vector, matrix, quaternion and object-reference types (exovec.cpp). */
void *ExoVec3Alloc(ExoType *);
void ExoVec3Free(ExoType *, void *);
void *ExoVec3Info(ExoType *, void *, uint32_t, void *);
int32_t ExoVec3Method(ExoType *, void *, uint32_t, void *);
void *ExoColorInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoColorMethod(ExoType *, void *, uint32_t, void *);
void *ExoMatrixAlloc(ExoType *);
void *ExoQuaternionAlloc(ExoType *);
void *ExoMatrixInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoMatrixMethod(ExoType *, void *, uint32_t, void *);
void *ExoQuaternionInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoQuaternionMethod(ExoType *, void *, uint32_t, void *);
void *ExoObjRefAlloc(ExoType *);
void ExoObjRefFree(ExoType *, void *);
void *ExoObjRefInfo(ExoType *, void *, uint32_t, void *);
int32_t ExoObjRefMethod(ExoType *, void *, uint32_t, void *);

/* The "@" compound type of name, defined on first use (exocomp.cpp); null when a letter names no type. */
ExoType *ExoCompResolveLetters(const char *name);

/* 1 when ExoTypeStartup ran (the registry exists). */
int ExoTypesStarted(void);

#endif
