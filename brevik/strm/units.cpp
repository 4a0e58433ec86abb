/*
** The unit systems and the process-wide display settings of values.
**
** Every unit is defined once here: the systems of each quantity list the
** units they show, and the expression readers (unitterm.cpp) look the same
** records up through the suffix lists below, so a change of the game unit
** or of a standard unit reaches texts and parsing alike.
**
** Units that stand for an exact definition hold it: the inch, foot and mile
** rates, the knot (1852 m per hour), the mile per hour (0.44704 m/s),
** standard gravity (9.80665 m/s2) and the speed of light (299792458 m/s).
** The force units and Mach keep the rounded divisors they were given
** (perSI set), so a conversion divides by exactly that number: "1 kgf" is
** 1/0.102 N.
**
** The systems are static tables; the standard-unit setters write the
** standard index into the shared table itself.  Nothing here takes a lock:
** the settings are set on the main thread and read anywhere.
*/
#include <math.h>
#include <stdio.h>

#include "brevik/axistest.h"
#include "brevik/token.h"
#include "exoint.h"

/* ---- Units --------------------------------------------------------------- */

#define UNIT(name, value, suffix) static UnitDef name = {value, suffix, 0}
// Here value counts how many of the unit make one SI unit, the inverse of UNIT. With 3.6 for
// "kph", 1 m/s is 3.6 kph, and UnitsScale divides by 3.6 where it would multiply for a UNIT
// record. Using the wrong macro inverts the rate without any compile error.
#define PERUNIT(name, value, suffix) static UnitDef name = {value, suffix, 1}

UNIT(uUm, 1e-6, "um");
UNIT(uMil, 0.0000254, "mil");
UNIT(uMm, 0.001, "mm");
// Same rate as uCm under a shorter suffix. It stands in kDistanceSuffixes but in no unit system,
// so no text is ever shown with it.
UNIT(uC, 0.01, "c");
UNIT(uCm, 0.01, "cm");
// The one unit record whose rate changes at run time: GameUnitSetScale writes value. dGame and
// kDistanceSuffixes hold pointers to this same record, so neither needs updating afterwards. It
// starts at 0.01875 m per unit.
UnitDef gUnitGame = {0.01875, "u", 0};
UNIT(uIn, 0.0254, "in");
UNIT(uFt, 0.3048, "ft");
UNIT(uM, 1, "m");
UNIT(uKft, 304.8, "kft");
UNIT(uKm, 1000, "km");
// Another name for the kilometre rate, found only in the suffix list. The systems show uKm
// instead.
UNIT(uK, 1000, "k");
UNIT(uMi, 1609.344, "mi");
UNIT(uNmi, 1852, "nmi");
UNIT(uMegam, 1e6, "Mm");

UNIT(uUN, 1e-6, "uN");
UNIT(uMN, 0.001, "mN");
UNIT(uCN, 0.01, "cN");
UNIT(uN, 1, "N");
UNIT(uKN, 1000, "kN");
UNIT(uMegaN, 1e6, "MN");
PERUNIT(uOzf, 3.6, "ozf");
PERUNIT(uLbsf, 0.225, "lbsf");
PERUNIT(uGf, 102, "gf");
PERUNIT(uKgf, 0.102, "kgf");
PERUNIT(uTf, 0.000102, "tf");

UNIT(uUmS2, 1e-6, "um/s2");
UNIT(uMmS2, 0.001, "mm/s2");
UNIT(uCmS2, 0.01, "cm/s2");
UNIT(uGal, 0.01, "gal");
UNIT(uMS2, 1, "m/s2");
UNIT(uKmS2, 1000, "km/s2");
UNIT(uMegamS2, 1e6, "Mm/s2");
UNIT(uInS2, 0.0254, "in/s2");
UNIT(uFtS2, 0.3048, "ft/s2");
UNIT(uMiS2, 1609.344, "miles/s2");
UNIT(uG, 9.80665, "G");

UNIT(uUmS, 1e-6, "um/s");
UNIT(uMmS, 0.001, "mm/s");
UNIT(uCmS, 0.01, "cm/s");
UNIT(uMS, 1, "m/s");
UNIT(uKmS, 1000, "km/s");
UNIT(uMegamS, 1e6, "Mm/s");
PERUNIT(uKph, 3.6, "kph");
UNIT(uInS, 0.0254, "in/s");
UNIT(uFtS, 0.3048, "ft/s");
UNIT(uMiS, 1609.344, "miles/s");
UNIT(uMph, 0.44704, "mph");
UNIT(uKnots, 1852.0 / 3600.0, "kn/h");
// Works out as 1 / 0.002939, about 340.25 m/s for Mach 1.
PERUNIT(uMach, 0.002939, "Ma");
// The suffix "c" also names a hundredth of a metre among the distance units. The two do not clash
// because each quantity has its own suffix list.
UNIT(uLight, 299792458, "c");

UNIT(uMg, 1e-6, "mg");
UNIT(uGram, 0.001, "g");
UNIT(uDag, 0.01, "dag");
UNIT(uKg, 1, "kg");
UNIT(uT, 1000, "T");
UNIT(uOz, 0.02835, "oz");
UNIT(uLbs, 0.453592, "lbs");
UNIT(uGr, 0.000065, "gr");
UNIT(uCt, 0.0002, "ct");
UNIT(uQt, 100, "qt");

/* ---- What expressions accept, in lookup order ------------------------------ */

UnitDef *const kDistanceSuffixes[] = {&uUm, &uMil, &uMm, &uC,  &uCm, &gUnitGame, &uIn,    &uFt,
                                      &uM,  &uKft, &uKm, &uK,  &uMi, &uNmi,      &uMegam, nullptr};
// Each suffix list ends with nullptr and carries no length, so a new unit goes in before the
// terminator. The lists are independent of the systems: a unit can be listed here without being
// shown by one.
UnitDef *const kForceSuffixes[] = {&uUN,  &uMN,   &uCN, &uN,   &uKN, &uMegaN,
                                   &uOzf, &uLbsf, &uGf, &uKgf, &uTf, nullptr};
UnitDef *const kAccelerationSuffixes[] = {&uUmS2,    &uMmS2, &uCmS2, &uGal,  &uMS2, &uKmS2,
                                          &uMegamS2, &uInS2, &uFtS2, &uMiS2, &uG,   nullptr};
UnitDef *const kSpeedSuffixes[] = {&uUmS, &uMmS, &uCmS, &uMS,  &uKmS,   &uMegamS, &uKph, &uInS,
                                   &uFtS, &uMiS, &uMph, &uKnots, &uMach, &uLight,  nullptr};
UnitDef *const kMassSuffixes[] = {&uMg, &uGram, &uKg, &uT, &uOz, &uLbs, &uGr, &uCt, &uQt, nullptr};

/* ---- Hint tables ------------------------------------------------------------
**
** A choice's value is the index of its unit in the system; the default is
** the standard index the system starts with.
*/

static const TextHint hDistMetric[] = {{-1, "=distance-unit"}, {0, "micrometers"}, {1, "millimeters"},
                                       {2, "meters"},          {3, "kilometers"},  {2, nullptr}};
// The added centimetre shifts the later choices up by one: index 3 is meters here but kilometers
// in hDistMetric. A standard index therefore means something only together with its system. The
// closing row's 3 must agree with the last field of the dMetricCm row in gDistanceSystems.
static const TextHint hDistMetricCm[] = {{-1, "=distance-unit"}, {0, "micrometers"}, {1, "millimeters"},
                                         {2, "centimeters"},     {3, "meters"},      {4, "kilometers"},
                                         {3, nullptr}};
static const TextHint hDistEnglish[] = {{-1, "=distance-unit"}, {0, "mils"}, {1, "inches"},
                                        {2, "feet"},            {3, "miles"}, {2, nullptr}};
static const TextHint hDistGame[] = {{-1, "=distance-unit"}, {0, "units"}, {0, nullptr}};
static const TextHint hDistSI[] = {{-1, "=distance-unit"}, {0, "meters"}, {0, nullptr}};

static const TextHint hForceMetric[] = {{-1, "=force-unit"}, {0, "micronewtons"}, {1, "millinewtons"},
                                        {2, "centinewtons"}, {3, "newtons"},      {4, "kilonewtons"},
                                        {3, nullptr}};
static const TextHint hForceGravity[] = {{-1, "=force-unit"}, {0, "gramsforce"}, {1, "kilogramsforce"},
                                         {2, "tonnesforce"},  {1, nullptr}};
static const TextHint hForceImperial[] = {{-1, "=force-unit"}, {0, "ounceforce"}, {1, "poundforce"}, {1, nullptr}};
// This table begins directly with its only choice, as hAccSI and hSpeedSI do, so code that walks
// hints cannot count on a -1 row coming first.
static const TextHint hForceSI[] = {{0, "newtons"}, {0, nullptr}};

static const TextHint hAccMetric[] = {{-1, "=acceleration-unit"},
                                      {0, "micrometersPerSecondSquared"},
                                      {1, "millimetersPerSecondSquared"},
                                      {2, "metersPerSecondSquared"},
                                      {3, "kilometersPerSecondSquared"},
                                      {2, nullptr}};
static const TextHint hAccMetricCm[] = {{-1, "=acceleration-unit"},
                                        {0, "micrometersPerSecondSquared"},
                                        {1, "millimetersPerSecondSquared"},
                                        {2, "centimetersPerSecondSquared"},
                                        {3, "metersPerSecondSquared"},
                                        {4, "kilometersPerSecondSquared"},
                                        {3, nullptr}};
static const TextHint hAccEnglish[] = {{-1, "=acceleration-unit"},
                                       {0, "inchesPerSecondSquared"},
                                       {1, "feetPerSecondSquared"},
                                       {2, "milesPerSecondSquared"},
                                       {1, nullptr}};
static const TextHint hAccGravity[] = {{-1, "=acceleration-unit"}, {0, "gravity"}, {0, nullptr}};
static const TextHint hAccSI[] = {{0, "metersPerSecondSquared"}, {0, nullptr}};

// The choices stop at kilometers per second although sMetric goes on to "Mm/s" at index 4. That
// index has no name here, but SpeedStandardUnitSet still accepts it.
static const TextHint hSpeedMetric[] = {{-1, "=speed-unit"},        {0, "micrometersPerSecond"},
                                        {1, "millimetersPerSecond"}, {2, "metersPerSecond"},
                                        {3, "kilometersPerSecond"},  {2, nullptr}};
static const TextHint hSpeedMetricCm[] = {{-1, "=speed-unit"},        {0, "micrometersPerSecond"},
                                          {1, "millimetersPerSecond"}, {2, "centimetersPerSecond"},
                                          {3, "metersPerSecond"},      {4, "kilometersPerSecond"},
                                          {3, nullptr}};
static const TextHint hSpeedKph[] = {{-1, "=speed-unit"}, {0, "kilometersperhour"}, {0, nullptr}};
/* The English speed names end in "Squared" as the acceleration ones do: settings are stored under them. */
static const TextHint hSpeedEnglish[] = {{-1, "=speed-unit"},
                                         {0, "inchesPerSecondSquared"},
                                         {1, "feetPerSecondSquared"},
                                         {2, "milesPerSecondSquared"},
                                         {1, nullptr}};
static const TextHint hSpeedMph[] = {{-1, "=speed-unit"}, {0, "milesperhour"}, {0, nullptr}};
static const TextHint hSpeedKnots[] = {{-1, "=speed-unit"}, {0, "knots"}, {0, nullptr}};
static const TextHint hSpeedMach[] = {{-1, "=speed-unit"}, {0, "mach"}, {0, nullptr}};
static const TextHint hSpeedLight[] = {{-1, "=speed-unit"}, {0, "light"}, {0, nullptr}};
static const TextHint hSpeedSI[] = {{0, "metersPerSecond"}, {0, nullptr}};

/* Metric mass: each name selects its own unit ("dag" has none); the kilogram is standard. */
static const TextHint hMassMetric[] = {{-1, "=mass-unit"}, {0, "milligrams"}, {1, "grams"},
                                       {3, "kilograms"},   {4, "tons"},       {3, nullptr}};
static const TextHint hMassImperial[] = {{-1, "=mass-unit"}, {0, "ounces"}, {1, "pounds"}, {1, nullptr}};
static const TextHint hMassSI[] = {{-1, "=mass-unit"}, {0, "kilograms"}, {0, nullptr}};

/* ---- Systems ------------------------------------------------------------- */

static UnitDef *const dMetric[] = {&uUm, &uMm, &uM, &uKm, &uMegam, nullptr};
// The units in a system's list run from small to large, which UnitsBest relies on, and their
// positions are the indices used by the hints, the standard field and the unit arguments of the
// public functions. Inserting a unit in the middle renumbers all of these.
static UnitDef *const dMetricCm[] = {&uUm, &uMm, &uCm, &uM, &uKm, &uMegam, nullptr};
static UnitDef *const dEnglish[] = {&uMil, &uIn, &uFt, &uMi, nullptr};
static UnitDef *const dGame[] = {&gUnitGame, nullptr};
static UnitDef *const dSI[] = {&uM, nullptr};

// The row order is the index taken by UnitSystemSet, and UnitsEnglish picks its row by
// UNITS_ENGLISH, so rows cannot be reordered freely. Each row holds the unit list, encoder, step
// function, hints, the number of units open to automatic choice, and the standard index. The
// tables are not const because SetStandard writes that last field.
static UnitSystem gDistanceSystems[] = {
    {dMetric, EncodeMetricUnits, NiceStep, hDistMetric, 5, 2},
    {dMetricCm, EncodeMetricUnits, NiceStep, hDistMetricCm, 6, 3},
    {dEnglish, EncodeEnglishUnits, NiceEnglishStep, hDistEnglish, 4, 2},
    {dGame, EncodeGameUnits, NiceGameUnitStep, hDistGame, 1, 0},
    {dSI, EncodePlainUnits, NiceStep, hDistSI, 1, 0},
};

static UnitDef *const fMetric[] = {&uUN, &uMN, &uCN, &uN, &uKN, &uMegaN, nullptr};
static UnitDef *const fGravity[] = {&uGf, &uKgf, &uTf, nullptr};
static UnitDef *const fImperial[] = {&uOzf, &uLbsf, nullptr};
static UnitDef *const fSI[] = {&uN, nullptr};

// The metric row gives 4 although fMetric has six units: UnitsBest then stops at the newton, and
// 5000 N reads "5000 N", not "5 kN". The kilonewton and meganewton stay valid as standard units,
// since UnitAt checks against the whole list.
static UnitSystem gForceSystems[] = {
    {fMetric, EncodeForce, NiceStep, hForceMetric, 4, 3},
    {fGravity, EncodeForce, NiceStep, hForceGravity, 3, 1},
    {fImperial, EncodeForce, NiceStep, hForceImperial, 2, 1},
    {fSI, EncodePlainUnits, NiceStep, hForceSI, 1, 0},
};

static UnitDef *const aMetric[] = {&uUmS2, &uMmS2, &uMS2, &uKmS2, &uMegamS2, nullptr};
static UnitDef *const aMetricCm[] = {&uUmS2, &uMmS2, &uCmS2, &uMS2, &uKmS2, &uMegamS2, nullptr};
static UnitDef *const aEnglish[] = {&uInS2, &uFtS2, &uMiS2, nullptr};
static UnitDef *const aGravity[] = {&uG, nullptr};
static UnitDef *const aSI[] = {&uMS2, nullptr};

// Both metric rows have a count of 4, with different effect. In aMetric the largest automatic unit
// is km/s2, in aMetricCm it is m/s2, because the centimetre takes one of the four places.
static UnitSystem gAccelerationSystems[] = {
    {aMetric, EncodeAcceleration, NiceStep, hAccMetric, 4, 2},
    {aMetricCm, EncodeAcceleration, NiceStep, hAccMetricCm, 4, 3},
    {aEnglish, EncodeAcceleration, NiceStep, hAccEnglish, 3, 1},
    {aGravity, EncodeAcceleration, NiceStep, hAccGravity, 1, 0},
    {aSI, EncodePlainUnits, NiceStep, hAccSI, 1, 0},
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

// As with acceleration, the count of 4 lets sMetric climb to km/s but holds sMetricCm at m/s. The
// one-unit systems have 0 as their only possible standard index.
static UnitSystem gSpeedSystems[] = {
    {sMetric, EncodeSpeed, NiceStep, hSpeedMetric, 4, 2},
    {sMetricCm, EncodeSpeed, NiceStep, hSpeedMetricCm, 4, 3},
    {sKph, EncodeSpeed, NiceStep, hSpeedKph, 1, 0},
    {sEnglish, EncodeSpeed, NiceStep, hSpeedEnglish, 3, 1},
    {sMph, EncodeSpeed, NiceStep, hSpeedMph, 1, 0},
    {sKnots, EncodeSpeed, NiceStep, hSpeedKnots, 1, 0},
    {sMach, EncodeSpeed, NiceStep, hSpeedMach, 1, 0},
    {sLight, EncodeSpeed, NiceStep, hSpeedLight, 1, 0},
    {sSI, EncodePlainUnits, NiceStep, hSpeedSI, 1, 0},
};

static UnitDef *const mMetric[] = {&uMg, &uGram, &uDag, &uKg, &uT, nullptr};
static UnitDef *const mImperial[] = {&uOz, &uLbs, nullptr};
static UnitDef *const mSI[] = {&uKg, nullptr};

// All five metric units are open to automatic choice, "dag" included: 0.05 kg is at least 0.01 kg
// but below 1 kg, so it reads "5 dag".
static UnitSystem gMassSystems[] = {
    {mMetric, EncodeMass, NiceStep, hMassMetric, 5, 3},
    {mImperial, EncodeMass, NiceStep, hMassImperial, 2, 1},
    {mSI, EncodePlainUnits, NiceStep, hMassSI, 1, 0},
};

/* The focal length's one unit, the millimetre, also its standard unit. */
static UnitDef *const focalUnits[] = {&uMm, nullptr};
// Kept outside the Quantity records, so it has no selectable index, sends no event, and no setter
// here changes its standard unit. Its hint is null, which code reading hints from a system has to
// allow for.
static UnitSystem gFocalSystem = {focalUnits, EncodeMetricUnits, NiceStep, nullptr, 1, 0};

// Works only on a true array; given a pointer it would divide the pointer's size and yield a wrong
// count.
#define COUNT(a) ((int32_t)(sizeof(a) / sizeof((a)[0])))

/* One quantity: its systems, the index last stored and the current table. */
namespace {
// The index and the table are stored separately because they can disagree: index keeps whatever
// was last set, even a number outside the table, while current always points at a real system.
// Formatting and conversion go through current only.
struct Quantity {
  UnitSystem *systems;
  int32_t count;
  // Returned as it stands by the system getters, so it must not be used to index systems without a
  // range check.
  int32_t index;
  UnitSystem *current;
};
}  // namespace

// Each quantity starts at system 0 with current pointing at the same row. The two initial values
// have to be changed together.
static Quantity gDistance = {gDistanceSystems, COUNT(gDistanceSystems), 0, &gDistanceSystems[0]};
static Quantity gForce = {gForceSystems, COUNT(gForceSystems), 0, &gForceSystems[0]};
static Quantity gAcceleration = {gAccelerationSystems, COUNT(gAccelerationSystems), 0, &gAccelerationSystems[0]};
static Quantity gSpeed = {gSpeedSystems, COUNT(gSpeedSystems), 0, &gSpeedSystems[0]};
static Quantity gMass = {gMassSystems, COUNT(gMassSystems), 0, &gMassSystems[0]};

// Stores the index first, then moves the table only if the index is in range. With five distance
// systems, UnitSystemSet(7) leaves the current system in force, yet UnitSystemGet returns 7. The
// event goes out in every case, also when nothing changed.
static void Select(Quantity *q, int32_t index, uint32_t event) {
  q->index = index;
  if (index >= 0 && index < q->count)
    q->current = &q->systems[index];
  // Sent last, so that a listener reading the settings from the event finds the new ones. The data
  // is the address of the system in force; going through uintptr_t widens it without sign
  // extension where pointers are 32 bits.
  UnitsNotify(event, (uint64_t)(uintptr_t)q->current);
}

// The pointer refers to the live table, not a snapshot. A later change of its standard unit shows
// through it, but selecting another system does not move a pointer already held.
const UnitSystem *UnitsDistance(void) { return gDistance.current; }
const UnitSystem *UnitsForce(void) { return gForce.current; }
const UnitSystem *UnitsAcceleration(void) { return gAcceleration.current; }
const UnitSystem *UnitsSpeed(void) { return gSpeed.current; }
const UnitSystem *UnitsMass(void) { return gMass.current; }
// Gives the feet and inches table whatever system is selected. It is the same row StandardUnitSet
// writes while that system is current, so a standard unit set there is seen here too.
const UnitSystem *UnitsEnglish(void) { return &gDistanceSystems[UNITS_ENGLISH]; }
const UnitSystem *UnitsFocal(void) { return &gFocalSystem; }

// Multiplies x by f to the power n, or divides by it when divide is set. A per-SI rate is thus
// divided by step by step rather than turned into a rounded reciprocal: 2 kgf with f = 0.102 and n
// = 1 gives 2 / 0.102, about 19.608 N. With n = 0, x comes back unchanged.
double UnitsRepeat(double x, double f, int divide, int32_t n) {
  // The 64-bit type matters for n = INT32_MIN, whose negation does not fit in 32 bits.
  int64_t k = divide ? -(int64_t)n : n;
  /* Powers come from user text: far beyond any real unit power a single
  ** power of the factor stands in for the repeated steps. */
  if (k > 32 || k < -32)
    return x * pow(f, (double)k);
  // At most one of the two loops runs, for no more than 32 steps, since larger powers have already
  // returned.
  for (; k > 0; k--)
    x *= f;
  for (; k < 0; k++)
    x /= f;
  return x;
}

// Takes a number in the system's standard unit to SI for n = 1, and back for n = -1. Higher powers
// serve products of units: with feet as standard, 3 and n = 2 give 3 * 0.3048 * 0.3048 =
// 0.27870912 square metres.
double UnitsScale(const UnitSystem *sys, double x, int32_t n) {
  const UnitDef *u = sys->units[sys->standard];
  return UnitsRepeat(x, u->value, u->perSI, n);
}

// Counts up to the closing nullptr, which each list must have. The result can exceed sys->count:
// the metric force system has length 6 and count 4.
int32_t UnitsLength(const UnitSystem *sys) {
  int32_t n = 0;
  while (sys->units[n])
    n++;
  return n;
}

// Picks the largest unit that is not greater than the value, by magnitude, so the sign plays no
// part. In the metric distance system 1500 m gives index 3, the kilometre, because 1000 <= 1500 <
// 1000000.
int32_t UnitsBest(const UnitSystem *sys, double v) {
  double m = fabs(v);
  // Zero, and values below a ten-thousandth of the smallest unit, go to the standard unit rather
  // than to a tiny one. With micrometres first, 5e-11 m returns the standard since 1e-6 > 5e-7,
  // while 2e-10 m stays at index 0.
  if (UnitToSI(sys->units[0], 1.0) > 10000.0 * m)
    return sys->standard;
  int32_t best = 0;
  // Count limits the automatic choice and the null test guards the end of the list. The loop does
  // not stop at the first unit that is too large but keeps the last one that fits, so the
  // ascending order of the list decides the result. NaN fails every comparison and ends at index
  // 0.
  for (int32_t i = 1; i < sys->count && sys->units[i]; i++)
    if (UnitToSI(sys->units[i], 1.0) <= m)
      best = i;
  return best;
}

/* The unit of sys at index, or null outside its units. */
static const UnitDef *UnitAt(const UnitSystem *sys, int32_t unit) {
  // Checks against the full list, not count, so units left out of the automatic choice can still
  // be named by index.
  return unit >= 0 && unit < UnitsLength(sys) ? sys->units[unit] : nullptr;
}

/* Writes the standard index of q's current system; ignored outside its units. */
static const UnitSystem *SetStandard(Quantity *q, int32_t unit) {
  // The index is written into the system's own row, so it survives switching to another system and
  // back. An index outside the list changes nothing, and the caller gets no sign of it beyond the
  // standard field of the returned table. No event is sent.
  if (UnitAt(q->current, unit))
    q->current->standard = unit;
  return q->current;
}

/* The plain or unit expression of a quantity into *value. */
static void ParseQuantity(const char *text, double *value, int32_t unitFlag, const ExprTermOps *ops) {
  // With a null value the text is not evaluated at all. A zero unitFlag ignores ops and reads the
  // text with kTermsPlain, whatever the quantity.
  if (value)
    *value = unitFlag ? TermsEvaluateScaled(text, ops) : TermsEvaluate(text, &kTermsPlain);
}

/* ---- The "units" port ----------------------------------------------------- */

Port *gUnitsPort;

// Without a port the event is simply dropped, while the setting that caused it stays in force.
// Events are not queued for a port created later.
void UnitsNotify(uint32_t event, uint64_t data) {
  if (gUnitsPort)
    PortNotify(gUnitsPort, &gUnitsPort, event, data);
}

/* ---- Distance ------------------------------------------------------------- */

void UnitSystemSet(int32_t index) { Select(&gDistance, index, UNITS_EVENT_DISTANCE); }
int32_t UnitSystemGet(void) { return gDistance.index; }
// Equals the length of the unit list for each distance system, so indices below it are valid for
// UnitSuffix and the conversions.
int32_t NumberOfUnits(void) { return gDistance.current->count; }

// Returns null outside the current system's units, so the result needs a test before it is used as
// text.
const char *UnitSuffix(int32_t unit) {
  const UnitDef *u = UnitAt(gDistance.current, unit);
  return u ? u->suffix : nullptr;
}

int32_t StandardUnitGet(void) { return gDistance.current->standard; }
const UnitSystem *StandardUnitSet(int32_t unit) { return SetStandard(&gDistance, unit); }
const TextHint *StandardUnitHint(void) { return gDistance.current->hint; }
// The index belongs to the system current at the time of the call. Pass it to UnitSuffix or
// ConvertToUnits before another system is selected, or it names a different unit.
int32_t BestUnits(double metres) { return UnitsBest(gDistance.current, metres); }

// An index outside the system returns the metres unchanged, which looks the same as a conversion
// to metres. In the metric system, 0.25 with unit 1 gives 250 millimetres.
double ConvertToUnits(double metres, int32_t unit) {
  const UnitDef *u = UnitAt(gDistance.current, unit);
  return u ? UnitFromSI(u, metres) : metres;
}

// The inverse of ConvertToUnits, with the same fallback: for an unknown unit the value is taken to
// be in metres already.
double ConvertFromUnits(double value, int32_t unit) {
  const UnitDef *u = UnitAt(gDistance.current, unit);
  return u ? UnitToSI(u, value) : value;
}

double NiceUnitStep(double value, int32_t group, int32_t mode) {
  return gDistance.current->step(value, group, mode);
}

// Writes the minus sign itself and passes on a positive length, because the distance encoders
// expect one: EncodeEnglishUnits compares with a lower bound and EncodePlainUnits takes a
// logarithm. For -0.5 m and width 8 in the metric system, "-" is stored and the encoder fills the
// other 7 places with "500 mm" and its terminator.
void EncodeUnits(char *buffer, double metres, int32_t width) {
  if (!buffer || width < 1)
    return;
  if (metres < 0) {
    // One place holds just the terminator. If the sign took it, the encoder would be given width 0
    // and NumCopyOut would write nothing, leaving the text unterminated.
    if (width < 2) {
      buffer[0] = 0;
      return;
    }
    *buffer++ = '-';
    // Buffer and width move together, so the encoder still sees the exact room left, its
    // terminator included.
    width--;
    metres = -metres;
  }
  gDistance.current->encoder(buffer, metres, width);
}

void ParseExpression(const char *text, double *value, int32_t unitFlag) {
  ParseQuantity(text, value, unitFlag, &kTermsDistance);
}

double GameUnitScale(void) { return gUnitGame.value; }

// The length is stored as given and no event is sent. It has to be positive, as EncodeGameUnits
// divides by it.
double GameUnitSetScale(double metres) {
  gUnitGame.value = metres;
  return metres;
}

// Lengths above this many inches are split into feet and inches by EncodeEnglishUnits. At 36, a
// length of 30 inches stays in inches, while 1 m (39.3701 inches) reads 3'3.3701" given enough
// width.
static int32_t gInchLimit = 36;

int32_t EnglishInchLimit(void) { return gInchLimit; }
void EnglishSetInchLimit(int32_t inches) { gInchLimit = inches; }

/* ---- Force, acceleration, speed, mass -------------------------------------- */

void ForceSystemSet(int32_t index) { Select(&gForce, index, UNITS_EVENT_FORCE); }
int32_t ForceSystemGet(void) { return gForce.index; }
int32_t ForceStandardUnitGet(void) { return gForce.current->standard; }
const UnitSystem *ForceStandardUnitSet(int32_t unit) { return SetStandard(&gForce, unit); }
const TextHint *ForceStandardUnitHint(void) { return gForce.current->hint; }
// Formats through NumUnitText directly, not through the table's encoder as EncodeUnits does. In
// the SI system 5 N reads "5 N" here, while that row's EncodePlainUnits would give a bare "5".
// Negative values need no separate step, as the unit is chosen by magnitude and the number prints
// its own sign.
void EncodeForce(char *buffer, double newtons, int32_t width) {
  NumUnitText(gForce.current, buffer, newtons, width);
}
void ParseForceExpression(const char *text, double *value, int32_t unitFlag) {
  ParseQuantity(text, value, unitFlag, &kTermsForce);
}

void AccelerationSystemSet(int32_t index) { Select(&gAcceleration, index, UNITS_EVENT_ACCELERATION); }
int32_t AccelerationSystemGet(void) { return gAcceleration.index; }
int32_t AccelerationStandardUnitGet(void) { return gAcceleration.current->standard; }
const UnitSystem *AccelerationStandardUnitSet(int32_t unit) { return SetStandard(&gAcceleration, unit); }
const TextHint *AccelerationStandardUnitHint(void) { return gAcceleration.current->hint; }
// The unit comes from the system in force at the call: 9.80665 m/s2 reads "1 G" in the gravity
// system.
void EncodeAcceleration(char *buffer, double value, int32_t width) {
  NumUnitText(gAcceleration.current, buffer, value, width);
}
void ParseAccelerationExpression(const char *text, double *value, int32_t unitFlag) {
  ParseQuantity(text, value, unitFlag, &kTermsAcceleration);
}

void SpeedSystemSet(int32_t index) { Select(&gSpeed, index, UNITS_EVENT_SPEED); }
int32_t SpeedSystemGet(void) { return gSpeed.index; }
int32_t SpeedStandardUnitGet(void) { return gSpeed.current->standard; }
const UnitSystem *SpeedStandardUnitSet(int32_t unit) { return SetStandard(&gSpeed, unit); }
const TextHint *SpeedStandardUnitHint(void) { return gSpeed.current->hint; }
// Takes metres per second whatever the system shows, so 10 reads "36 kph" in the kph system.
void EncodeSpeed(char *buffer, double value, int32_t width) {
  NumUnitText(gSpeed.current, buffer, value, width);
}
void ParseSpeedExpression(const char *text, double *value, int32_t unitFlag) {
  ParseQuantity(text, value, unitFlag, &kTermsSpeed);
}

void MassSystemSet(int32_t index) { Select(&gMass, index, UNITS_EVENT_MASS); }
int32_t MassSystemGet(void) { return gMass.index; }
int32_t MassStandardUnitGet(void) { return gMass.current->standard; }
const UnitSystem *MassStandardUnitSet(int32_t unit) { return SetStandard(&gMass, unit); }
const TextHint *MassStandardUnitHint(void) { return gMass.current->hint; }
void EncodeMass(char *buffer, double kilograms, int32_t width) {
  NumUnitText(gMass.current, buffer, kilograms, width);
}
void ParseMassExpression(const char *text, double *value, int32_t unitFlag) {
  ParseQuantity(text, value, unitFlag, &kTermsMass);
}

/* ---- Display settings ------------------------------------------------------ */

static int32_t gPercentSystem = 0;
static int32_t gColorSystem = 1;
static int32_t gLightSystem = 0;
static double gLumensPerWatt = 179.0;
static int32_t gUpAxis = 1;
static int32_t gTimeSystem = 0;
static double gFramesPerSecond = 30.0;
static double gFramesPerFoot = 18.3;
static int32_t gFrameSnap = 1;

// Unlike the colour, light and time settings, this one changes without an event.
void PercentSystemSet(int32_t mode) { gPercentSystem = mode; }
int32_t PercentSystemGet(void) { return gPercentSystem; }

// The mode is not checked. Anything outside 1 to 4 makes EncodeColor leave its buffer alone and
// ParseColor, when it falls back to this mode, return 0.
void ColorSystemSet(int32_t mode) {
  gColorSystem = mode;
  // Widening through int64_t keeps the sign, so a listener can cast the data back and get a
  // negative mode unchanged.
  UnitsNotify(UNITS_EVENT_COLOR, (uint64_t)(int64_t)mode);
}
int32_t ColorSystemGet(void) { return gColorSystem; }

/* round(255 v) with halves away from zero, at least 0. */
static int32_t Color255(double v) {
  // There is no upper limit: 0.5 gives 128, and 1.5 gives 383 rather than 255. Callers must not
  // assume the result fits in a byte.
  int32_t n = ExoRoundInt(255 * v);
  return n < 0 ? 0 : n;
}

// Width counts the terminator. The number gets the room left after it, one place less in percent
// mode for the sign.
void EncodeColor(char *buffer, double value, int32_t width) {
  if (!buffer || width < 1)
    return;
  char text[NUMTEXT_MAX];
  int n;
  switch (gColorSystem) {
  // The last argument asks for a decimal tail on whole numbers, so 1 reads "1.0" if there is room
  // for it.
  case 1: n = NumText(text, value, width - 1, 2, 1); break;
  case 2:
    n = NumText(text, 100 * value, width - 2, 1, 0);
    // This may overwrite the terminator NumText left, which does no harm because NumCopyOut goes
    // by n and adds its own.
    text[n++] = '%';
    break;
  case 3: n = snprintf(text, sizeof text, "%d", Color255(value)); break;
  // At least two digits: 0.5 becomes 128 and reads "80". A value above 255 takes three, 1.5
  // reading "17f".
  case 4: n = snprintf(text, sizeof text, "%02x", (unsigned)Color255(value)); break;
  // Other modes return before the copy, so the caller's buffer keeps its former content.
  default: return;
  }
  NumCopyOut(buffer, width, text, (size_t)n);
}

// Mode 0 stands for the current colour mode; any other value overrides it for this call alone.
double ParseColor(const char *text, int32_t mode) {
  int32_t n = 0;
  switch (mode ? mode : gColorSystem) {
  case 1: return TermsEvaluate(text, &kTermsPlain);
  case 2: return TermsEvaluateScaled(text, &kTermsPercent);
  // The factor is 1/255 rounded to float, which undoes Color255: 128 gives about 0.50196, and
  // encoding that yields 128 again. The result is not limited to the range 0 to 1.
  case 3: PullInteger(text, &n); return (float)n * 0.003921569f;
  case 4: PullHexInt(text, &n); return (float)n * 0.003921569f;
  default: return 0;
  }
}

void LightSystemSet(int32_t mode) {
  gLightSystem = mode;
  UnitsNotify(UNITS_EVENT_LIGHT, (uint64_t)(int64_t)mode);
}
int32_t LightSystemGet(void) { return gLightSystem; }

double LightGlobalLPW(void) { return gLumensPerWatt; }
// Stored unchecked, and LuminanceToRadiance divides by it, so it must not be zero.
double LightGlobalSetLPW(double lumensPerWatt) {
  gLumensPerWatt = lumensPerWatt;
  return lumensPerWatt;
}
// This and LuminanceToRadiance are inverses only while the factor stays the same; at the initial
// 179, a radiance of 2 gives 358.
double RadianceToLuminance(double radiance) { return radiance * gLumensPerWatt; }
double LuminanceToRadiance(double luminance) { return luminance / gLumensPerWatt; }

int32_t CoordSysUpAxis(void) { return gUpAxis; }
void CoordSysSetUpAxis(int32_t axis) {
  // Other axes are ignored and the old one stays, so CoordSysUpVector always passes 0, 1 or 2 to
  // AxisGetVector.
  if (axis >= 0 && axis <= 2)
    gUpAxis = axis;
}
void CoordSysUpVector(Vector *out) {
  if (out)
    AxisGetVector(gUpAxis, out);
}

/* ---- Time settings ----------------------------------------------------------- */

void TimeSystemSet(int32_t mode) {
  // Stored before the event goes out, so a listener that calls TimeSystemGet sees the new mode.
  gTimeSystem = mode;
  UnitsNotify(UNITS_EVENT_TIME, (uint64_t)(int64_t)mode);
}
int32_t TimeSystemGet(void) { return gTimeSystem; }

double TimeGlobalFPS(void) { return gFramesPerSecond; }
void TimeGlobalSetFPS(double fps) {
  // Zero, negative rates and NaN fail this test and leave the old rate, so code that divides by
  // TimeGlobalFPS never meets a zero.
  if (fps > 0)
    gFramesPerSecond = fps;
}

double TimeGlobalFPFt(void) { return gFramesPerFoot; }
// Takes any value, with none of the checking TimeGlobalSetFPS does, so a reader that divides by it
// has to test for zero itself.
void TimeGlobalSetFPFt(double framesPerFoot) { gFramesPerFoot = framesPerFoot; }

int32_t TimeGlobalFrameSnap(void) { return gFrameSnap; }
void TimeGlobalSetFrameSnap(int32_t snap) { gFrameSnap = snap; }
