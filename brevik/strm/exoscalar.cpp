/*
** The scalar value types: the float family ("float", "uvcoord", the unit
** quantities "distance", "focallength", "force", "acceleration", "speed",
** "mass", "percent", "angle", "light", the screen quantity "fpixel" and
** the colour channel "color1"), "memory", "pixel", the text family
** ("string", "filepath", "vertmapname") and the empty type "none".
**
** Every member of the float family shares the float method handler for the
** operations it does not give itself, and the float info handler's answers
** for the storage class, the raw pointer, the block form and the raw text.
** Texts into fixed buffers keep the number, its unit suffix and the
** terminator within the buffer's capacity.
*/
#include <math.h>
#include <string.h>

#include <charconv>

#include "brevik/blk.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/token.h"
#include "brevik/umath.h"
#include "exoint.h"
#include "parlo/lang.h"

// Values are handled through operation codes: an info handler answers questions about a value or
// writes its text, and a method handler changes or compares it. A type of the float family deals
// with the codes special to it and passes the rest down, info codes to FloatCommon and method
// codes to ExoFloatMethod, while memory, pixel, the texts and the empty type answer for
// themselves. Apart from comparisons, a method returns 1 when it has done the work and -1 when it
// does not take the operation. Number texts run through PutNumber, unit texts through PutUnits,
// and most steps through Snap with a step size drawn from the value's own magnitude. The unit
// systems are read from their getters on each call, so a changed system affects the next text or
// step without touching the stored value.
static const double kDegreesPerRadian = 57.29577951308232;
static const double kRadiansPerDegree = 0.017453292519943295;

static inline double &D(void *value) { return *(double *)value; }
// Carries a small integer answer in the pointer result; the receiver casts it back and must not
// dereference it. Int(0) is the same as a null pointer, so detent level 0 looks just like an
// unanswered operation.
static inline void *Int(intptr_t n) { return (void *)n; }

/* ---- Texts into fixed buffers ------------------------------------------------ */

/* Appends text to the buffer's text, cut to its capacity. */
static void Append(ExoTextBuffer *b, const char *text) {
  size_t len = strlen(b->text), n = strlen(text);
  // One byte is held back for the terminator. With capacity 8 and "12.5" in place, room is 8 - 1 -
  // 4 = 3, so " pixels" is cut to " pi".
  size_t room = (size_t)b->capacity - 1 - len;
  if (n > room)
    n = room;
  memcpy(b->text + len, text, n);
  b->text[len + n] = 0;
}

// Has to pass before any text is written: the room calculations subtract the terminator from
// capacity, and Append runs strlen on the existing text.
static bool Usable(const ExoTextBuffer *b) { return b && b->text && b->capacity >= 1; }

/*
** The number text of v (p decimals, pointZero: the decimal suffix) in a room
** of the capacity less the terminator and the suffix (or, with room >= 0,
** that room), then the suffix.  The buffer's text.
*/
static void *PutNumber(void *arg, double v, int p, int pointZero, const char *suffix, int room = -1) {
  ExoTextBuffer *b = (ExoTextBuffer *)arg;
  if (!Usable(b))
    return nullptr;
  // A negative room asks for the default. With capacity 16 and " pixels" as suffix the number gets
  // 16 - 1 - 7 = 8 characters, which keeps the suffix whole.
  if (room < 0)
    room = b->capacity - 1 - (int)strlen(suffix);
  char text[NUMTEXT_MAX];
  int n = NumText(text, v, room, p, pointZero);
  // The number replaces the old text of the buffer, and the suffix is added afterwards because
  // Append continues from the terminator that is already there.
  NumCopyOut(b->text, b->capacity, text, (size_t)n);
  Append(b, suffix);
  return b->text;
}

/* A value's text by an encoder of the unit systems (EncodeUnits, EncodeForce, ...). */
static void *PutUnits(void *arg, void (*encode)(char *, double, int32_t), double v) {
  ExoTextBuffer *b = (ExoTextBuffer *)arg;
  if (!Usable(b))
    return nullptr;
  encode(b->text, v, b->capacity);
  return b->text;
}

/* The focal length's text: the unit text over its one unit, "mm". */
static void EncodeFocal(char *buffer, double v, int32_t width) { NumUnitText(UnitsFocal(), buffer, v, width); }

/* ---- The shared number rules ---------------------------------------------------- */

/* The detent level of v against the mark m. */
static int Detent(double v, double m) {
  // Works on the magnitude, so a value and its negative get the same level. The mark is a divisor
  // below and has to be nonzero.
  double a = fabs(v);
  if (DCompare(a, m) == 0)
    return 2;
  // Level 1 is a whole multiple of the mark, to within half a hundredth of it. With m = 1, 3.004
  // gives round(300.4) = 300 and level 1, while 3.25 gives 325, remainder 25, and level 0.
  double r = round(100 * a / m);
  return fmod(r, 100) == 0 ? 1 : 0;
}

/* v snapped to the grid of step s and moved count steps. */
static double Snap(double v, const ExoStep *step, double s) {
  // Rounding comes before the count is added, so an off-grid value lands on the grid with the
  // first step. For v = 2.37, s = 0.1 and count 1 this is (1 + 24) * 0.1 = 2.5. A count of 0 just
  // snaps; s must not be 0.
  return ((double)step->count + round(v / s)) * s;
}

/* 10000 fine, coarse for a coarse step, 100 otherwise. */
static double StepDivisor(const ExoStep *step, double coarse) {
  // The fine flag wins when both flags are set. The result divides a mark, so a larger divisor
  // means a smaller step.
  return (step->flags & EXO_STEP_FINE) ? 10000 : (step->flags & EXO_STEP_COARSE) ? coarse : 100;
}

static double FloatMark(double v) {
  double p = NicePowerOfTen(fabs(v));
  // The floor keeps steps and detents usable at and near zero. At v = 0 a fine step is still 0.1 /
  // 10000 = 0.00001 instead of 0, by which Snap would divide.
  return p > 0.1 ? p : 0.1;
}

/* Answers of every float-family info handler: storage, raw pointer, block, raw text. */
static bool FloatCommon(double *v, uint32_t op, void *arg, void **out) {
  // The bool tells whether the operation was taken, since a null answer in *out is legitimate for
  // the block write. On false *out is left unset and must not be read.
  switch (op) {
  case EXO_I_STORAGE: *out = Int(EXO_STORE_FLOAT); return true;
  // Hands out the live double itself, so writing through this pointer changes the value without
  // passing any method handler.
  case EXO_I_RAWPTR: *out = v; return true;
  case EXO_I_WRITE: {
    // The block form is a 32-bit float, so digits beyond float precision are lost in a write and
    // read round trip.
    float f = (float)*v;
    BlkWriteFP((BlkWrite)arg, &f, 1);
    *out = nullptr;
    return true;
  }
  case EXO_I_RAW: *out = PutNumber(arg, *v, 4, 1, ""); return true;
  default: return false;
  }
}

/* ---- "float" and the float method handler ---------------------------------------- */

void *ExoFloatInfo(ExoType *, void *value, uint32_t op, void *arg) {
  void *out;
  // The shared answers are tried first; a type whose raw text differs from FloatCommon's has to
  // handle EXO_I_RAW before it gets here, as the angle and fpixel handlers do.
  if (FloatCommon((double *)value, op, arg, &out))
    return out;
  switch (op) {
  case EXO_I_DISPLAY: return PutNumber(arg, D(value), 4, 1, "");
  case EXO_I_DETENT: return Int(Detent(D(value), FloatMark(D(value))));
  default: return nullptr;
  }
}

int32_t ExoFloatMethod(ExoType *, void *value, uint32_t op, void *arg) {
  if (!value)
    return -1; /* the type-wide operations (release) */
  double &v = D(value);
  switch (op) {
  case EXO_M_PARSE: v = TermsEvaluate((const char *)arg, &kTermsPlain); return 1;
  // Zeroed beforehand so that the old value cannot survive if PullDouble stores nothing.
  case EXO_M_PARSERAW: v = 0; PullDouble((const char *)arg, &v); return 1;
  case EXO_M_COMPARE: return DCompare(v, *(const double *)arg);
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    // The step size follows the value. If FloatMark gives 10, a coarse step is 10, a normal one
    // 0.1 and a fine one 0.001; the size is worked out anew on each call from the value before the
    // step.
    v = Snap(v, step, FloatMark(v) / StepDivisor(step, 1));
    return 1;
  }
  case EXO_M_ADD:
  // A plain number and another value of the type are both doubles here, so the two additions share
  // a line, as do the two multiplications below. The pixel handler has to keep them apart.
  case EXO_M_ADDNUMBER: v += *(const double *)arg; return 1;
  case EXO_M_MULTIPLY:
  case EXO_M_SCALE: v *= *(const double *)arg; return 1;
  case EXO_M_CLEAR: v = 0; return 1;
  case EXO_M_BLEND: {
    const ExoBlend *b = (const ExoBlend *)arg;
    // Linear blend towards other: v = 2, other = 6 and t = 0.25 give 3. t is not clamped, so a t
    // outside 0 to 1 goes beyond the two ends.
    v = v + (*(const double *)b->other - v) * b->t;
    return 1;
  }
  case EXO_M_COPY:
  case EXO_M_SET: v = *(const double *)arg; return 1;
  case EXO_M_READ: {
    float f = 0;
    BlkReadFP((BlkRead)arg, &f, 1);
    // Widened back to double by way of f, because the stored value and the block form differ in
    // size.
    v = f;
    return 1;
  }
  default: return -1;
  }
}

/* ---- "distance" and "focallength" ------------------------------------------------- */

static double DistanceMark(double v) {
  double m = NiceUnitStep(fabs(v), 0, -1);
  // A lower floor than FloatMark's; it keeps the division in Detent away from zero for tiny
  // values.
  return m > 0.01 ? m : 0.01;
}

static int32_t DistanceStep(double *v, const ExoStep *step) {
  UnitStepFunc S = NiceUnitStep;
  double s;
  // With the scale flag the step size comes from step->scale alone: neither the value's size nor
  // the fine and coarse flags count.
  if (step->flags & EXO_STEP_SCALE) {
    s = S(step->scale, 5, 1);
  } else {
    double k = StepDivisor(step, 1);
    double c = S(fabs(*v), 0, -1);
    // Both terms are divided by k, so this is the larger of c and 0.01, over k. A zero value
    // therefore still gets a nonzero size to round: 0.01 / 100 = 0.0001 for a normal step.
    s = S(fmax(c / k, 0.01 / k), 5, 0);
  }
  *v = Snap(*v, step, s);
  return 1;
}

void *ExoDistanceInfo(ExoType *, void *value, uint32_t op, void *arg) {
  void *out;
  if (FloatCommon((double *)value, op, arg, &out))
    return out;
  switch (op) {
  case EXO_I_DISPLAY: return PutUnits(arg, EncodeUnits, D(value));
  case EXO_I_DETENT: return Int(Detent(D(value), DistanceMark(D(value))));
  default: return nullptr;
  }
}

int32_t ExoDistanceMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_PARSE: ParseExpression((const char *)arg, (double *)value, 1); return 1;
  case EXO_M_STEP: return DistanceStep((double *)value, (const ExoStep *)arg);
  // Type-wide operations arrive with a null value; they match neither case above and end at
  // ExoFloatMethod's null test.
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

void *ExoFocalInfo(ExoType *, void *value, uint32_t op, void *arg) {
  void *out;
  if (FloatCommon((double *)value, op, arg, &out))
    return out;
  switch (op) {
  case EXO_I_DISPLAY: return PutUnits(arg, EncodeFocal, D(value));
  case EXO_I_DETENT: return Int(Detent(D(value), DistanceMark(D(value))));
  default: return nullptr;
  }
}

int32_t ExoFocalMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_PARSE: D(value) = TermsEvaluate((const char *)arg, &kTermsFocalLength); return 1;
  // Shares the distance step, unit rounding included, although text and parsing use the focal
  // length's own tables.
  case EXO_M_STEP: return DistanceStep((double *)value, (const ExoStep *)arg);
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

/* ---- "force", "acceleration", "speed", "mass" ------------------------------------- */

/* The unit divisor of the step of a quantity's current system. */
static double ForceUnit(double v) {
  switch (ForceSystemGet()) {
  case 1: return v < 9.81 ? 0.00981 : v < 9810 ? 9.81 : 9810;
  case 2: return v < 4.451 ? 0.278 : 4.45;
  default: return 1;
  }
}

static double EnglishRateUnit(double v) {
  // The factor falls as v grows, and as it divides the step size in QuantityMethod, larger rates
  // move in larger steps. The first limit follows the EnglishInchLimit setting; the second is
  // fixed at 1609.344.
  return v < 0.0254 * EnglishInchLimit() ? 39.37007874 : v < 1609.344 ? 3.2808399 : 0.00062137;
}

static double AccelerationUnit(double v) {
  switch (AccelerationSystemGet()) {
  case 2: return EnglishRateUnit(v);
  case 3: return 0.10197162;
  default: return 1;
  }
}

static double SpeedUnit(double v) {
  switch (SpeedSystemGet()) {
  case 3: return EnglishRateUnit(v);
  case 4: return 2.236936;
  case 5: return 1.943844;
  case 6: return 0.002939;
  case 7: return 0.000000003335641;
  default: return 1;
  }
}

// In system 1, values below 0.453592 use the larger factor, 35.273962, and so take finer steps
// than those from 0.453592 up. Other systems step in the stored unit.
static double MassUnit(double v) { return MassSystemGet() == 1 ? (v < 0.453592 ? 35.273962 : 2.204623) : 1; }

/* One quantity of the family: its encoder, parser, step unit and coarse divisor. */
namespace {
// The table of what differs between the four quantities; QuantityInfo and QuantityMethod hold the
// shared logic. unit receives the current value, because the divisor may change with its size, and
// coarse is passed on to StepDivisor.
struct Quantity {
  void (*encode)(char *, double, int32_t);
  void (*parse)(const char *, double *, int32_t);
  double (*unit)(double v);
  double coarse;
};
}  // namespace

static const Quantity kForceQ = {EncodeForce, ParseForceExpression, ForceUnit, 1};
static const Quantity kAccelerationQ = {EncodeAcceleration, ParseAccelerationExpression, AccelerationUnit, 1};
static const Quantity kSpeedQ = {EncodeSpeed, ParseSpeedExpression, SpeedUnit, 1};
// With a coarse divisor of 10, a coarse mass step is a tenth of the mark, where the other three
// quantities step by the whole mark.
static const Quantity kMassQ = {EncodeMass, ParseMassExpression, MassUnit, 10};

static void *QuantityInfo(const Quantity &q, void *value, uint32_t op, void *arg) {
  void *out;
  if (FloatCommon((double *)value, op, arg, &out))
    return out;
  switch (op) {
  case EXO_I_DISPLAY: return PutUnits(arg, q.encode, D(value));
  case EXO_I_DETENT: {
    double p = NicePowerOfTen(fabs(D(value)));
    // The floor of 0.01 is lower than the 0.1 used for stepping, so small quantities still find a
    // mark of their own size.
    return Int(Detent(D(value), p > 0.01 ? p : 0.01));
  }
  default: return nullptr;
  }
}

static int32_t QuantityMethod(const Quantity &q, ExoType *type, void *value, uint32_t op, void *arg) {
  // Must come before the reference is bound, since binding dereferences value.
  if (!value)
    return -1; /* the type-wide operations (release) */
  double &v = D(value);
  switch (op) {
  case EXO_M_PARSE: q.parse((const char *)arg, &v, 1); return 1;
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    // Dividing by the unit factor turns a round step of the shown unit into stored units. For a
    // mass with mark 1 and factor 2.204623, a coarse step is 1 / (2.204623 * 10), about 0.04536.
    v = Snap(v, step, FloatMark(v) / (q.unit(v) * StepDivisor(step, q.coarse)));
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

void *ExoForceInfo(ExoType *, void *value, uint32_t op, void *arg) { return QuantityInfo(kForceQ, value, op, arg); }
int32_t ExoForceMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  return QuantityMethod(kForceQ, type, value, op, arg);
}
void *ExoAccelerationInfo(ExoType *, void *value, uint32_t op, void *arg) {
  return QuantityInfo(kAccelerationQ, value, op, arg);
}
int32_t ExoAccelerationMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  return QuantityMethod(kAccelerationQ, type, value, op, arg);
}
void *ExoSpeedInfo(ExoType *, void *value, uint32_t op, void *arg) { return QuantityInfo(kSpeedQ, value, op, arg); }
int32_t ExoSpeedMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  return QuantityMethod(kSpeedQ, type, value, op, arg);
}
void *ExoMassInfo(ExoType *, void *value, uint32_t op, void *arg) { return QuantityInfo(kMassQ, value, op, arg); }
int32_t ExoMassMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  return QuantityMethod(kMassQ, type, value, op, arg);
}

/* ---- "percent" and "angle" --------------------------------------------------------- */

/* The detent level of a, a whole number of units: major or minor multiples. */
static int WholeDetent(double a, double major, double minor1, double minor2) {
  // The major test goes first because a major multiple may also be a minor one. Zero is a multiple
  // of everything and gives 2.
  if (fmod(a, major) == 0)
    return 2;
  return fmod(a, minor1) == 0 || fmod(a, minor2) == 0 ? 1 : 0;
}

void *ExoPercentInfo(ExoType *, void *value, uint32_t op, void *arg) {
  void *out;
  if (FloatCommon((double *)value, op, arg, &out))
    return out;
  switch (op) {
  case EXO_I_DISPLAY:
    // The stored value is a fraction, so 0.25 shows as 25 with the percent sign in system 0 and as
    // 0.25 otherwise.
    if (PercentSystemGet() == 0)
      return PutNumber(arg, 100 * D(value), 4, 1, " %");
    return PutNumber(arg, D(value), 4, 1, "");
  // Rounding to ten-thousandths first removes binary noise before fmod. 1.0 gives 10000 and level
  // 2, 0.3 gives 3000 and level 1, 0.255 gives 2550 and level 0.
  case EXO_I_DETENT: return Int(WholeDetent(round(fabs(D(value)) * 10000), 10000, 1000, 1000));
  default: return nullptr;
  }
}

int32_t ExoPercentMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_PARSE: D(value) = TermsEvaluateScaled((const char *)arg, &kTermsPercent); return 1;
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    // Fixed sizes, independent of the value: a hundredth of a percent, five percent or half a
    // percent. 0.123 with one coarse step goes to (2 + 1) * 0.05 = 0.15.
    double s = (step->flags & EXO_STEP_FINE) ? 0.0001 : (step->flags & EXO_STEP_COARSE) ? 0.05 : 0.005;
    D(value) = Snap(D(value), step, s);
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

void *ExoAngleInfo(ExoType *, void *value, uint32_t op, void *arg) {
  // The own cases come before FloatCommon because angles are stored in radians but written in
  // degrees; FloatCommon would answer the raw text with the radian number.
  switch (op) {
  case EXO_I_DISPLAY: {
    ExoTextBuffer *b = (ExoTextBuffer *)arg;
    if (!Usable(b))
      return nullptr;
    const char *sign = ParloSpecial(PARLO_SPECIAL_DEGREE);
    // The 5 bytes held back are the terminator, the space and up to three bytes for the degree
    // sign, whose length is not known to PutNumber. Below capacity 5 the room turns negative and
    // PutNumber falls back to its default.
    PutNumber(arg, D(value) * kDegreesPerRadian, 4, 1, " ", b->capacity - 5);
    Append(b, sign ? sign : "");
    return b->text;
  }
  case EXO_I_RAW: return PutNumber(arg, D(value) * kDegreesPerRadian, 4, 1, "");
  case EXO_I_DETENT:
    // Measured in hundredths of a degree: multiples of 90 degrees give 2, of 30 or 45 degrees 1.
    // Two minor values are needed since neither divides the other; 45 degrees gives 4500 and
    // matches just the second.
    return Int(WholeDetent(round(fabs(D(value)) * 5729.5779513082325), 9000, 3000, 4500));
  default: {
    void *out;
    return FloatCommon((double *)value, op, arg, &out) ? out : nullptr;
  }
  }
}

int32_t ExoAngleMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_PARSE: D(value) = TermsEvaluateScaled((const char *)arg, &kTermsAngle); return 1;
  case EXO_M_PARSERAW:
    D(value) = 0;
    PullDouble((const char *)arg, (double *)value);
    // Mirrors the raw text, which is in degrees; the two conversions have to change together or a
    // raw round trip would alter the angle.
    D(value) *= kRadiansPerDegree;
    return 1;
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    double s = (step->flags & EXO_STEP_FINE) ? 0.001 : (step->flags & EXO_STEP_COARSE) ? 5 : 0.1;
    // The sizes are degrees, converted so that the grid falls on whole degree fractions. An angle
    // of 28 degrees with one coarse step goes to (6 + 1) * 5 = 35 degrees.
    D(value) = Snap(D(value), step, s * kRadiansPerDegree);
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

/* ---- "light" ----------------------------------------------------------------------- */

static double LightMark(double v) {
  if (LightSystemGet() == 1) {
    double lpw = LightGlobalLPW();
    // The mark is found on the shown number and divided back, so detents are round in the shown
    // unit. With a factor of 200 and a power of 100, the mark is 0.5 in stored units.
    return NicePowerOfTen(fabs(v) * lpw) / lpw;
  }
  return NicePowerOfTen(fabs(v));
}

void *ExoLightInfo(ExoType *, void *value, uint32_t op, void *arg) {
  void *out;
  if (FloatCommon((double *)value, op, arg, &out))
    return out;
  switch (op) {
  case EXO_I_DISPLAY:
    if (LightSystemGet() == 1)
      return PutNumber(arg, D(value) * LightGlobalLPW(), 7, 0, " cd/m2");
    return PutNumber(arg, D(value), 7, 1, " W/srm2");
  case EXO_I_DETENT: return Int(Detent(D(value), LightMark(D(value))));
  default: return nullptr;
  }
}

int32_t ExoLightMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_PARSE: D(value) = TermsEvaluateScaled((const char *)arg, &kTermsLight); return 1;
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    double e = LightMark(D(value));
    // LightMark has no floor of its own, so 0.1 is applied here to keep the step from vanishing
    // for a dark value.
    D(value) = Snap(D(value), step, (e > 0.1 ? e : 0.1) / StepDivisor(step, 1));
    return 1;
  }
  default: return ExoFloatMethod(type, value, op, arg);
  }
}

/* ---- "fpixel" ---------------------------------------------------------------------- */

void *ExoFPixelInfo(ExoType *, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_DISPLAY: return PutNumber(arg, D(value), 3, 1, " pixels");
  // Answered here and not by FloatCommon, so that raw and shown text agree on three decimals.
  case EXO_I_RAW: return PutNumber(arg, D(value), 3, 1, "");
  case EXO_I_DETENT: return Int(Detent(D(value), FloatMark(D(value))));
  default: {
    void *out;
    return FloatCommon((double *)value, op, arg, &out) ? out : nullptr;
  }
  }
}

int32_t ExoFPixelMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (op == EXO_M_PARSE) {
    D(value) = TermsEvaluate((const char *)arg, &kTermsPixel);
    return 1;
  }
  return ExoFloatMethod(type, value, op, arg);
}

/* ---- "color1" ---------------------------------------------------------------------- */

void *ExoColor1Info(ExoType *, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_DISPLAY: {
    ExoTextBuffer *b = (ExoTextBuffer *)arg;
    if (!Usable(b))
      return nullptr;
    EncodeColor(b->text, D(value), b->capacity);
    return b->text;
  }
  case EXO_I_DETENT: return Int(Detent(D(value), FloatMark(D(value))));
  default: {
    void *out;
    return FloatCommon((double *)value, op, arg, &out) ? out : nullptr;
  }
  }
}

int32_t ExoColor1Method(ExoType *type, void *value, uint32_t op, void *arg) {
  // A null value is sent along as well, since ExoFloatMethod is where it gets its -1.
  if (op != EXO_M_PARSE || !value)
    return ExoFloatMethod(type, value, op, arg);
  D(value) = ParseColor((const char *)arg, 0);
  return 1;
}

/* ---- "memory" ---------------------------------------------------------------------- */

static double AtLeastZero(double v) { return v > 0 ? v : 0; }

void *ExoMemoryInfo(ExoType *, void *value, uint32_t op, void *arg) {
  double v = value ? D(value) : 0;
  switch (op) {
  case EXO_I_DISPLAY:
    // The value is in bytes and K is the smallest unit shown: 512 gives 0.5 K, 1536 gives 1.5 K,
    // and exactly 1048576 already counts as 1 MB.
    if (v < 1048576)
      return PutNumber(arg, v / 1024, 2, 0, " K");
    if (v < 1073741824)
      return PutNumber(arg, v / 1048576, 2, 0, " MB");
    return PutNumber(arg, v / 1073741824, 2, 0, " GB");
  case EXO_I_RAW: {
    ExoTextBuffer *b = (ExoTextBuffer *)arg;
    if (!Usable(b))
      return nullptr;
    // The largest finite double has 309 digits in fixed form, so 400 characters hold it. to_chars
    // writes no terminator, which is why the length is passed on.
    char text[400];
    std::to_chars_result r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 0);
    NumCopyOut(b->text, b->capacity, text, r.ec == std::errc() ? (size_t)(r.ptr - text) : 0);
    return b->text;
  }
  case EXO_I_DETENT: return Int(fmod(v, 1024) == 0 ? 2 : 0);
  case EXO_I_STORAGE: return Int(EXO_STORE_FLOAT);
  case EXO_I_RAWPTR: return value;
  // Written as a 64-bit double, unlike the float family, because a 32-bit float cannot hold every
  // whole byte count above 16777216.
  case EXO_I_WRITE: BlkWriteFP8((BlkWrite)arg, (const double *)value, 1); return nullptr;
  default: return nullptr;
  }
}

/* The factor of the first unit letter in text; gigabytes when there is none. */
static double MemoryUnit(const char *text) {
  // The first matching letter decides, wherever it stands: "512 MB" stops at M and gives 512 *
  // 1048576 bytes, and a bare "2" means 2 GB.
  for (const char *p = text; *p; p++) {
    switch (*p) {
    case 'B': case 'b': return 1;
    case 'K': case 'k': return 1024;
    case 'M': case 'm': return 1048576;
    case 'G': case 'g': return 1073741824;
    default: break;
    }
  }
  return 1073741824;
}

int32_t ExoMemoryMethod(ExoType *, void *value, uint32_t op, void *arg) {
  if (!value)
    return -1; /* the type-wide operations (release) */
  double &v = D(value);
  const char *text = (const char *)arg;
  switch (op) {
  case EXO_M_PARSE:
  case EXO_M_PARSERAW: {
    double n = 0;
    if (text) {
      PullDouble(text, &n);
      // Raw text is a plain byte count and takes no unit, matching what EXO_I_RAW writes. Null
      // text gives 0 in both forms.
      if (op == EXO_M_PARSE)
        n *= MemoryUnit(text);
    }
    v = AtLeastZero(n);
    return 1;
  }
  case EXO_M_COMPARE: return DCompare(v, *(const double *)arg);
  case EXO_M_STEP: {
    const ExoStep *step = (const ExoStep *)arg;
    double b = (step->flags & EXO_STEP_FINE) ? 524288 : (step->flags & EXO_STEP_COARSE) ? 134217728 : 8388608;
    // Adds a fixed amount without snapping to a grid: 512 K fine, 128 MB coarse, 8 MB otherwise.
    // One step down from 4 MB stops at 0.
    v = AtLeastZero(v + trunc(step->count * b));
    return 1;
  }
  case EXO_M_CLEAR: v = 0; return 1;
  case EXO_M_COPY:
  case EXO_M_SET: v = AtLeastZero(*(const double *)arg); return 1;
  case EXO_M_READ: {
    double d = 0;
    BlkReadFP8((BlkRead)arg, &d, 1);
    v = AtLeastZero(d);
    return 1;
  }
  default: return -1;
  }
}

/* ---- "pixel" ----------------------------------------------------------------------- */

void *ExoPixelInfo(ExoType *, void *value, uint32_t op, void *arg) {
  int32_t *v = (int32_t *)value;
  char text[24];
  switch (op) {
  case EXO_I_DISPLAY:
  case EXO_I_RAW: {
    ExoTextBuffer *b = (ExoTextBuffer *)arg;
    if (!Usable(b))
      return nullptr;
    // An int32_t needs at most 11 characters, sign included, so the limit of 12 cannot be hit and
    // r.ec needs no test. It also leaves space for the terminator set in the string form below.
    std::to_chars_result r = std::to_chars(text, text + 12, *v);
    NumCopyOut(b->text, b->capacity, text, (size_t)(r.ptr - text));
    if (op == EXO_I_DISPLAY)
      Append(b, " pixels");
    return b->text;
  }
  // Both string forms give the bare digits; the " pixels" suffix belongs to the fixed-buffer
  // display alone.
  case EXO_I_DISPLAYDS:
  case EXO_I_RAWDS: {
    std::to_chars_result r = std::to_chars(text, text + 12, *v);
    *r.ptr = 0;
    DStringSet((DString *)arg, text);
    return arg;
  }
  case EXO_I_DETENT: return Int(*v % 50 == 0 ? 2 : *v % 10 == 0 ? 1 : 0);
  case EXO_I_STORAGE: return Int(EXO_STORE_INT);
  case EXO_I_RAWPTR: return v;
  case EXO_I_WRITE: BlkWriteI4((BlkWrite)arg, v, 1); return nullptr;
  default: return nullptr;
  }
}

// Keeps the low 32 bits. Callers compute in 64 bits, where a sum or product of two 32-bit values
// cannot overflow, so 2147483647 + 1 wraps to -2147483648 without undefined signed overflow.
static inline int32_t Wrap(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

int32_t ExoPixelMethod(ExoType *, void *value, uint32_t op, void *arg) {
  if (!value)
    return -1;
  int32_t &v = *(int32_t *)value;
  switch (op) {
  case EXO_M_PARSE: {
    int32_t n = ExoRoundInt(TermsEvaluate((const char *)arg, &kTermsPixel));
    // The clamp at 0 applies to parsed display text; raw text, steps and sums may leave a negative
    // count.
    v = n < 0 ? 0 : n;
    return 1;
  }
  case EXO_M_PARSERAW: v = 0; PullInteger((const char *)arg, &v); return 1;
  case EXO_M_COMPARE: {
    int32_t o = *(const int32_t *)arg;
    // Compared and not subtracted, since the difference of two far-apart values could overflow.
    // Here -1 means less, not a refused operation.
    return v > o ? 1 : v < o ? -1 : 0;
  }
  case EXO_M_STEP: v = Wrap((int64_t)v + ((const ExoStep *)arg)->count); return 1;
  case EXO_M_ADD: v = Wrap((int64_t)v + *(const int32_t *)arg); return 1;
  case EXO_M_MULTIPLY: v = Wrap((int64_t)v * *(const int32_t *)arg); return 1;
  // The factor is a double here, whereas EXO_M_MULTIPLY takes another pixel value, so the product
  // is rounded back to an integer.
  case EXO_M_SCALE: v = ExoRoundInt(v * *(const double *)arg); return 1;
  case EXO_M_ADDNUMBER: v = ExoRoundInt(v + *(const double *)arg); return 1;
  case EXO_M_BLEND: {
    const ExoBlend *b = (const ExoBlend *)arg;
    // The cast makes the subtraction run in double, clear of integer overflow. v = 10, other = 20
    // and t = 0.3 give 13.
    v = ExoRoundInt(v + (*(const int32_t *)b->other - (double)v) * b->t);
    return 1;
  }
  case EXO_M_CLEAR: v = 0; return 1;
  case EXO_M_COPY:
  case EXO_M_SET: v = *(const int32_t *)arg; return 1;
  case EXO_M_READ: BlkReadI4((BlkRead)arg, &v, 1); return 1;
  default: return -1;
  }
}

/* ---- The text family ----------------------------------------------------------------- */

static void DestroyStringArm(void *ds) { DStringDestroy((DString *)ds); }

void *ExoTextAlloc(ExoType *) {
  DString *ds = DStringCreate();
  if (!ds)
    return nullptr;
  // The failure path: the error is passed on and the caller gets null.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  // Armed before the string first grows, so that a failure while growing it destroys ds instead of
  // leaking it. After CkptEnd the caller owns the string and releases it through ExoTextFree.
  CkptArm1(0, DestroyStringArm, ds);
  // Writing at index 255 makes the buffer reach that far before buffer[0] is touched; the zero at
  // the front then makes the text empty.
  DStringSetChar(ds, 255, 0);
  ds->buffer[0] = 0;
  CkptEnd();
  return ds;
}

void ExoTextFree(ExoType *, void *value) { DStringDestroy((DString *)value); }

void *ExoTextInfo(ExoType *, void *value, uint32_t op, void *arg) {
  DString *ds = (DString *)value;
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_TEXT);
  // Points at the string's own text, so it should be fetched again after a change to the value.
  case EXO_I_RAWPTR: return (void *)DStringString(ds);
  case EXO_I_DISPLAYDS:
  case EXO_I_RAWDS:
    // Skips the copy when source and target are the same string, which would otherwise be set from
    // its own buffer. EXO_M_COPY has the same guard.
    if (arg != value)
      DStringSet((DString *)arg, DStringString(ds));
    return arg;
  case EXO_I_WRITE: BlkWriteString((BlkWrite)arg, DStringString(ds)); return nullptr;
  default: return nullptr;
  }
}

int32_t ExoTextMethod(ExoType *, void *value, uint32_t op, void *arg) {
  DString *ds = (DString *)value;
  switch (op) {
  case EXO_M_PARSE:
  case EXO_M_PARSERAW:
  case EXO_M_SET: DStringSet(ds, (const char *)arg); return 1;
  case EXO_M_COPY:
    if (arg != value)
      DStringSet(ds, DStringString((const DString *)arg));
    return 1;
  case EXO_M_COMPARE: {
    // The argument is plain characters, not a DString as in EXO_M_COPY, and null counts as empty
    // text. strcmp promises just a sign, so the result is reduced to 1, 0 or -1.
    int c = strcmp(DStringString(ds), arg ? (const char *)arg : "");
    return c > 0 ? 1 : c < 0 ? -1 : 0;
  }
  case EXO_M_CLEAR: DStringClear(ds); return 1;
  case EXO_M_READ: BlkReadStringDS((BlkRead)arg, ds); return 1;
  default: return -1;
  }
}

/* ---- "none" ---------------------------------------------------------------------------- */

void *ExoNoneAlloc(ExoType *) { return (void *)(uintptr_t)0x8675309; }
void ExoNoneFree(ExoType *, void *) {}
void *ExoNoneInfo(ExoType *, void *, uint32_t, void *) { return nullptr; }
int32_t ExoNoneMethod(ExoType *, void *, uint32_t, void *) { return -1; }
