/*
** The unit systems and the process-wide display settings of values.
**
** Minimal form: the unit tables of every quantity, the current system of
** each, and the display settings with their defaults and setters.  The
** hint tables of the systems, the standard-unit setters, the best-unit
** choice, the quantity encoders and the expression parsers (EncodeUnits,
** NiceUnitStep, ParseExpression and their siblings) are not yet complete:
** they come with the unit systems' own work.
**
** Units defined by a divisor keep the divisor as the Part gives it (perSI
** set), so a conversion divides by exactly that number.
*/
#include <math.h>

#include "exoint.h"

/* ---- Units --------------------------------------------------------------- */

#define UNIT(name, value, suffix) static UnitDef name = {value, suffix, 0}
#define PERUNIT(name, value, suffix) static UnitDef name = {value, suffix, 1}

UNIT(uUm, 1e-6, "um");
UNIT(uMm, 0.001, "mm");
UNIT(uCm, 0.01, "cm");
UNIT(uM, 1, "m");
UNIT(uKm, 1000, "km");
UNIT(uMegam, 1e6, "Mm");
UNIT(uMil, 0.0000254, "mil");
UNIT(uIn, 0.0254, "in");
UNIT(uFt, 0.3048, "ft");
UNIT(uMi, 1609.344, "mi");
UnitDef gUnitGame = {0.01875, "u", 0};

UNIT(uUN, 1e-6, "uN");
UNIT(uMN, 0.001, "mN");
UNIT(uCN, 0.01, "cN");
UNIT(uN, 1, "N");
UNIT(uKN, 1000, "kN");
UNIT(uMegaN, 1e6, "MN");
PERUNIT(uGf, 102, "gf");
PERUNIT(uKgf, 0.102, "kgf");
PERUNIT(uTf, 0.000102, "tf");
PERUNIT(uOzf, 3.6, "ozf");
PERUNIT(uLbsf, 0.225, "lbsf");

UNIT(uUmS2, 1e-6, "um/s2");
UNIT(uMmS2, 0.001, "mm/s2");
UNIT(uCmS2, 0.01, "cm/s2");
UNIT(uMS2, 1, "m/s2");
UNIT(uKmS2, 1000, "km/s2");
UNIT(uMegamS2, 1e6, "Mm/s2");
PERUNIT(uInS2, 39.37007874, "in/s2");
PERUNIT(uFtS2, 3.2808399, "ft/s2");
PERUNIT(uMiS2, 0.00062137, "miles/s2");
PERUNIT(uG, 0.10197162, "G");

UNIT(uUmS, 1e-6, "um/s");
UNIT(uMmS, 0.001, "mm/s");
UNIT(uCmS, 0.01, "cm/s");
UNIT(uMS, 1, "m/s");
UNIT(uKmS, 1000, "km/s");
UNIT(uMegamS, 1e6, "Mm/s");
PERUNIT(uKph, 3.6, "kph");
PERUNIT(uInS, 39.37007874, "in/s");
PERUNIT(uFtS, 3.2808399, "ft/s");
PERUNIT(uMiS, 0.00062137, "miles/s");
PERUNIT(uMph, 2.236936, "mph");
PERUNIT(uKnots, 1.943844, "kn/h");
PERUNIT(uMach, 0.002939, "Ma");
PERUNIT(uLight, 0.000000003335641, "c");

UNIT(uMg, 1e-6, "mg");
UNIT(uG1, 0.001, "g");
UNIT(uDag, 0.01, "dag");
UNIT(uKg, 1, "kg");
UNIT(uT, 1000, "T");
UNIT(uOz, 0.02835, "oz");
UNIT(uLbs, 0.453592, "lbs");

/* ---- Systems ------------------------------------------------------------- */

static UnitDef *const dMetric[] = {&uUm, &uMm, &uM, &uKm, &uMegam, nullptr};
static UnitDef *const dMetricCm[] = {&uUm, &uMm, &uCm, &uM, &uKm, &uMegam, nullptr};
static UnitDef *const dEnglish[] = {&uMil, &uIn, &uFt, &uMi, nullptr};
static UnitDef *const dGame[] = {&gUnitGame, nullptr};
static UnitDef *const dSI[] = {&uM, nullptr};

static const UnitSystem kDistance[] = {
    {dMetric, EncodeMetricUnits, NiceStep, nullptr, 5, 2},
    {dMetricCm, EncodeMetricUnits, NiceStep, nullptr, 6, 3},
    {dEnglish, EncodeEnglishUnits, NiceEnglishStep, nullptr, 4, 2},
    {dGame, EncodeGameUnits, NiceGameUnitStep, nullptr, 1, 0},
    {dSI, EncodePlainUnits, NiceStep, nullptr, 1, 0},
};

static UnitDef *const fMetric[] = {&uUN, &uMN, &uCN, &uN, &uKN, &uMegaN, nullptr};
static UnitDef *const fGravity[] = {&uGf, &uKgf, &uTf, nullptr};
static UnitDef *const fImperial[] = {&uOzf, &uLbsf, nullptr};
static UnitDef *const fSI[] = {&uN, nullptr};

static const UnitSystem kForce[] = {
    {fMetric, EncodeMetricUnits, NiceStep, nullptr, 4, 3},
    {fGravity, EncodeMetricUnits, NiceStep, nullptr, 3, 1},
    {fImperial, EncodeMetricUnits, NiceStep, nullptr, 2, 1},
    {fSI, EncodePlainUnits, NiceStep, nullptr, 1, 0},
};

static UnitDef *const aMetric[] = {&uUmS2, &uMmS2, &uMS2, &uKmS2, &uMegamS2, nullptr};
static UnitDef *const aMetricCm[] = {&uUmS2, &uMmS2, &uCmS2, &uMS2, &uKmS2, &uMegamS2, nullptr};
static UnitDef *const aEnglish[] = {&uInS2, &uFtS2, &uMiS2, nullptr};
static UnitDef *const aGravity[] = {&uG, nullptr};
static UnitDef *const aSI[] = {&uMS2, nullptr};

static const UnitSystem kAcceleration[] = {
    {aMetric, EncodeMetricUnits, NiceStep, nullptr, 4, 2},
    {aMetricCm, EncodeMetricUnits, NiceStep, nullptr, 4, 3},
    {aEnglish, EncodeMetricUnits, NiceStep, nullptr, 3, 1},
    {aGravity, EncodeMetricUnits, NiceStep, nullptr, 1, 0},
    {aSI, EncodePlainUnits, NiceStep, nullptr, 1, 0},
};

static UnitDef *const sMetric[] = {&uUmS, &uMmS, &uMS, &uKmS, &uMegamS, nullptr};
static UnitDef *const sMetricCm[] = {&uUmS, &uMmS, &uCmS, &uMS, &uKmS, &uMegamS, nullptr};
static UnitDef *const sKph[] = {&uKph, nullptr};
static UnitDef *const sEnglish[] = {&uInS, &uFtS, &uMiS, nullptr};
static UnitDef *const sMph[] = {&uMph, nullptr};
static UnitDef *const sKnots[] = {&uKnots, nullptr};
static UnitDef *const sMach[] = {&uMach, nullptr};
static UnitDef *const sLight[] = {&uLight, nullptr};
static UnitDef *const sSI[] = {&uMS, nullptr};

static const UnitSystem kSpeed[] = {
    {sMetric, EncodeMetricUnits, NiceStep, nullptr, 4, 2},
    {sMetricCm, EncodeMetricUnits, NiceStep, nullptr, 4, 3},
    {sKph, EncodeMetricUnits, NiceStep, nullptr, 1, 0},
    {sEnglish, EncodeMetricUnits, NiceStep, nullptr, 3, 1},
    {sMph, EncodeMetricUnits, NiceStep, nullptr, 1, 0},
    {sKnots, EncodeMetricUnits, NiceStep, nullptr, 1, 0},
    {sMach, EncodeMetricUnits, NiceStep, nullptr, 1, 0},
    {sLight, EncodeMetricUnits, NiceStep, nullptr, 1, 0},
    {sSI, EncodePlainUnits, NiceStep, nullptr, 1, 0},
};

/* Metric mass: the standard unit is the kilogram (index 3). */
static UnitDef *const mMetric[] = {&uMg, &uG1, &uDag, &uKg, &uT, nullptr};
static UnitDef *const mImperial[] = {&uOz, &uLbs, nullptr};
static UnitDef *const mSI[] = {&uKg, nullptr};

static const UnitSystem kMass[] = {
    {mMetric, EncodeMetricUnits, NiceStep, nullptr, 5, 3},
    {mImperial, EncodeMetricUnits, NiceStep, nullptr, 2, 1},
    {mSI, EncodePlainUnits, NiceStep, nullptr, 1, 0},
};

#define COUNT(a) ((int32_t)(sizeof(a) / sizeof((a)[0])))

/* One quantity: the index last stored and the current table. */
struct Quantity {
  const UnitSystem *systems;
  int32_t count;
  int32_t index;
  const UnitSystem *current;
};

static Quantity gDistance = {kDistance, COUNT(kDistance), 0, &kDistance[0]};
static Quantity gForce = {kForce, COUNT(kForce), 0, &kForce[0]};
static Quantity gAcceleration = {kAcceleration, COUNT(kAcceleration), 0, &kAcceleration[0]};
static Quantity gSpeed = {kSpeed, COUNT(kSpeed), 0, &kSpeed[0]};
static Quantity gMass = {kMass, COUNT(kMass), 0, &kMass[0]};

static void Select(Quantity *q, int32_t index, uint32_t event) {
  q->index = index;
  if (index >= 0 && index < q->count)
    q->current = &q->systems[index];
  UnitsNotify(event, (uint64_t)(uintptr_t)q->current);
}

const UnitSystem *UnitsDistance(void) { return gDistance.current; }
const UnitSystem *UnitsForce(void) { return gForce.current; }
const UnitSystem *UnitsAcceleration(void) { return gAcceleration.current; }
const UnitSystem *UnitsSpeed(void) { return gSpeed.current; }
const UnitSystem *UnitsMass(void) { return gMass.current; }

double UnitsRepeat(double x, double f, int divide, int32_t n) {
  int64_t k = divide ? -(int64_t)n : n;
  /* Powers come from user text: far beyond any real unit power a single
  ** power of the factor stands in for the repeated steps. */
  if (k > 32 || k < -32)
    return x * pow(f, (double)k);
  for (; k > 0; k--)
    x *= f;
  for (; k < 0; k++)
    x /= f;
  return x;
}

double UnitsScale(const UnitSystem *sys, double x, int32_t n) {
  const UnitDef *u = sys->units[sys->standard];
  return UnitsRepeat(x, u->value, u->perSI, n);
}

/* ---- The "units" port ----------------------------------------------------- */

Port *gUnitsPort;

void UnitsNotify(uint32_t event, uint64_t data) {
  if (gUnitsPort)
    PortNotify(gUnitsPort, &gUnitsPort, event, data);
}

/* ---- Distance ------------------------------------------------------------- */

void UnitSystemSet(int32_t index) { Select(&gDistance, index, UNITS_EVENT_DISTANCE); }
int32_t UnitSystemGet(void) { return gDistance.index; }

double GameUnitScale(void) { return gUnitGame.value; }

double GameUnitSetScale(double metres) {
  gUnitGame.value = metres;
  return metres;
}

static int32_t gInchLimit = 36;

int32_t EnglishInchLimit(void) { return gInchLimit; }
void EnglishSetInchLimit(int32_t inches) { gInchLimit = inches; }

/* ---- Other quantities ------------------------------------------------------ */

void ForceSystemSet(int32_t index) { Select(&gForce, index, UNITS_EVENT_FORCE); }
int32_t ForceSystemGet(void) { return gForce.index; }
void AccelerationSystemSet(int32_t index) { Select(&gAcceleration, index, UNITS_EVENT_ACCELERATION); }
int32_t AccelerationSystemGet(void) { return gAcceleration.index; }
void SpeedSystemSet(int32_t index) { Select(&gSpeed, index, UNITS_EVENT_SPEED); }
int32_t SpeedSystemGet(void) { return gSpeed.index; }
void MassSystemSet(int32_t index) { Select(&gMass, index, UNITS_EVENT_MASS); }
int32_t MassSystemGet(void) { return gMass.index; }

/* ---- Display settings ------------------------------------------------------ */

static int32_t gPercentSystem = 0;
static int32_t gColorSystem = 1;
static int32_t gLightSystem = 0;
static double gLumensPerWatt = 179.0;
static int32_t gTimeSystem = 0;
static double gFramesPerSecond = 30.0;
static double gFramesPerFoot = 18.3;

void PercentSystemSet(int32_t mode) { gPercentSystem = mode; }
int32_t PercentSystemGet(void) { return gPercentSystem; }

void ColorSystemSet(int32_t mode) {
  gColorSystem = mode;
  UnitsNotify(UNITS_EVENT_COLOR, (uint64_t)(int64_t)mode);
}
int32_t ColorSystemGet(void) { return gColorSystem; }

void LightSystemSet(int32_t mode) {
  gLightSystem = mode;
  UnitsNotify(UNITS_EVENT_LIGHT, (uint64_t)(int64_t)mode);
}
int32_t LightSystemGet(void) { return gLightSystem; }

double LightGlobalLPW(void) { return gLumensPerWatt; }
double LightGlobalSetLPW(double lumensPerWatt) {
  gLumensPerWatt = lumensPerWatt;
  return lumensPerWatt;
}

void TimeSystemSet(int32_t mode) {
  gTimeSystem = mode;
  UnitsNotify(UNITS_EVENT_TIME, (uint64_t)(int64_t)mode);
}
int32_t TimeSystemGet(void) { return gTimeSystem; }

double TimeGlobalFPS(void) { return gFramesPerSecond; }
void TimeGlobalSetFPS(double fps) {
  if (fps > 0)
    gFramesPerSecond = fps;
}

double TimeGlobalFPFt(void) { return gFramesPerFoot; }
void TimeGlobalSetFPFt(double framesPerFoot) { gFramesPerFoot = framesPerFoot; }
