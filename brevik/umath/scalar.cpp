/*
** Tolerance comparison and scalar helpers.
**
** One relative tolerance serves the whole math unit: tol(m) =
** max(|m| / 3360000, 1e-10).  The helpers here are pure: no state, no
** allocation, no checkpoint raises.
*/
#include <limits.h>
#include <math.h>
#include <string.h>

#include <brevik/umath.h>

/* The divisor and floor of the relative tolerance. */
static const double kTolDivisor = 3360000.0;
static const double kTolFloor = 1e-10;

static inline double TolOf(double m) {
  double t = fabs(m) / kTolDivisor;
  return t > kTolFloor ? t : kTolFloor; /* a NaN magnitude gives the floor */
}

static inline double MaxAbs(double a, double b) {
  a = fabs(a);
  b = fabs(b);
  return a > b ? a : b;
}

/* [d > -tol] - [d < tol]: 1 at or above tol, -1 at or below -tol, 0 in
** between and for a NaN difference. */
static inline int CompareDiff(double d, double tol) {
  return (d > -tol) - (d < tol);
}

/*
** DTolerance: the relative tolerance of magnitude x; 1e-10 for NaN.
*/
double DTolerance(double x) { return TolOf(x); }

/*
** DCompare: compares a and b within the tolerance of the larger magnitude.
** Returns 1, 0 or -1; a NaN operand gives 0.
*/
int DCompare(double a, double b) {
  return CompareDiff(a - b, TolOf(MaxAbs(a, b)));
}

/*
** FCompare: as DCompare, the difference formed in single precision and the
** tolerance taken in double precision of the widened magnitudes.
*/
int FCompare(float a, float b) {
  float d = a - b;
  return CompareDiff((double)d, TolOf(MaxAbs((double)a, (double)b)));
}

/*
** DVecEqual: 1 when the n components of a and b are tolerance-equal (walked
** from the last down), else 0.  n = 0 gives 1.
*/
int DVecEqual(const double a[], const double b[], int n) {
  for (int i = n - 1; i >= 0; i--)
    if (DCompare(a[i], b[i]) != 0) return 0;
  return 1;
}

/*
** FVecEqual: as DVecEqual on float components widened to double.
*/
int FVecEqual(const float a[], const float b[], int n) {
  for (int i = n - 1; i >= 0; i--)
    if (DCompare((double)a[i], (double)b[i]) != 0) return 0;
  return 1;
}

/*
** VToleranceF: tol of the largest absolute component of v.
*/
double VToleranceF(const FVector *v) {
  double m = MaxAbs(MaxAbs(v->x, v->y), v->z);
  return TolOf(m);
}

/*
** IEEEFloatTest: 0 for a finite x (zeros and denormals included), 1 for an
** infinity, -1 for a NaN.
*/
int IEEEFloatTest(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof bits);
  if ((bits & 0x7F800000u) != 0x7F800000u) return 0;
  return (bits & 0x007FFFFFu) ? -1 : 1;
}

/*
** Dnint, Fnint: nearest integer, halves away from zero.  Results beyond the
** 32-bit range are outside the contract: they saturate (a NaN gives 0), so
** no conversion leaves the range of int.
*/
int Dnint(double x) {
  double r = x > 0 ? x + 0.5 : x - 0.5;
  if (!(r == r))
    return 0;
  if (r >= 2147483648.0)
    return INT_MAX;
  if (r <= -2147483649.0)
    return INT_MIN;
  return (int)r;
}

int Fnint(float x) { return Dnint((double)x); }

/*
** DtoInt, FtoInt: integer part of x after a nudge of tol(x) away from zero,
** so a value within its tolerance below the next integer becomes it.  0 for
** zero and NaN.
*/
int DtoInt(double x) {
  if (x > 0) return (int)(x + TolOf(x));
  if (x < 0) return (int)(x - TolOf(x));
  return 0;
}

int FtoInt(float x) { return DtoInt((double)x); }

/*
** DFract, FFract: x - floor(x).  The float form subtracts in double and
** rounds the difference to float.
*/
double DFract(double x) { return x - floor(x); }

float FFract(float x) {
  double d = (double)x;
  return (float)(d - floor(d));
}

/*
** DRemapRange: maps x linearly from [fromLow, fromHigh] to [toLow, toHigh];
** no clamping, a degenerate source range gives the IEEE result.
*/
double DRemapRange(double x, double fromLow, double fromHigh, double toLow,
                   double toHigh) {
  return (x - fromLow) * (toHigh - toLow) / (fromHigh - fromLow) + toLow;
}

/*
** IsPowerOfTwo: 1 when exactly one bit of the 32-bit pattern of n is set
** (the sign bit alone included), else 0.
*/
int IsPowerOfTwo(int n) {
  uint32_t u = (uint32_t)n;
  return u != 0 && (u & (u - 1)) == 0;
}

/*
** LogBase2FromPowerOfTwo: the bit index of a power of two, assembled from
** five masks; 0 gives 0 and other values are not checked.
*/
int LogBase2FromPowerOfTwo(uint32_t n) {
  int r = 0;
  if (n & 0xAAAAAAAAu) r |= 1;
  if (n & 0xCCCCCCCCu) r |= 2;
  if (n & 0xF0F0F0F0u) r |= 4;
  if (n & 0xFF00FF00u) r |= 8;
  if (n & 0xFFFF0000u) r |= 16;
  return r;
}

/*
** FastPow: approximate base^exponent through the float bit pattern, entirely
** in single precision.  Meant for positive bases; nothing is checked.
*/
float FastPow(float base, float exponent) {
  int32_t bits;
  memcpy(&bits, &base, sizeof bits);
  float l = (float)bits * 1.1920928955078125e-07f - 127.0f;
  float f = l - floorf(l);
  l = l + (f - f * f) * 0.346607f;
  l = l * exponent;
  f = l - floorf(l);
  float r = (l + 127.0f - (f - f * f) * 0.33971f) * 8388608.0f;
  int32_t out = (int32_t)r;
  float res;
  memcpy(&res, &out, sizeof res);
  return res;
}

/*
** FauxSin: rational approximation of sin(x) (absolute error below 0.03) on
** the remainder of x modulo 2 pi.  The formula holds on [0, 2 pi) only, so a
** negative remainder is moved up by 2 pi first; for x >= 0 nothing changes.
*/
double FauxSin(double x) {
  const double A = 2.4674011002723395; /* pi^2 / 4 */
  const double B = 0.6741915533174536;
  double r = fmod(x, 2.0 * M_PI);
  if (r < 0.0) r += 2.0 * M_PI;
  if (r > M_PI) {
    double s = r - M_PI;
    if (s > M_PI / 2) s = M_PI - s;
    return -((s - A) * s / (B * s - A));
  }
  if (r > M_PI / 2) r = M_PI - r;
  return (r - A) * r / (B * r - A);
}

/* Concentric square-to-disk mapping: radius and angle of (u, v) in [0,1]^2.
** Each branch divides only by a coordinate its condition makes non-zero. */
static void ConcentricPolar(float u, float v, float *r, float *phi) {
  const float kQuarterPi = 0.7853982f;
  float a = 2.0f * u - 1.0f;
  float b = 2.0f * v - 1.0f;
  if (a > -b) {
    if (a > b) {
      *r = a;
      *phi = kQuarterPi * (b / a);
    } else {
      *r = b;
      *phi = kQuarterPi * (2.0f - a / b);
    }
  } else {
    if (a < b) {
      *r = -a;
      *phi = kQuarterPi * (4.0f + b / a);
    } else {
      *r = -b;
      *phi = b != 0.0f ? kQuarterPi * (6.0f - a / b) : 0.0f;
    }
  }
}

/*
** SquareToCircle: maps the point (u, v) of the unit square onto the unit
** disk in place.
*/
void SquareToCircle(float *u, float *v) {
  float r, phi;
  ConcentricPolar(*u, *v, &r, &phi);
  *u = r * cosf(phi);
  *v = r * sinf(phi);
}

/*
** SquareToHemisphere: maps (u, v) of the unit square onto a direction of the
** unit hemisphere around +Z.
*/
void SquareToHemisphere(float u, float v, FVector *out) {
  float r, phi;
  ConcentricPolar(u, v, &r, &phi);
  float x = r * cosf(phi);
  float y = r * sinf(phi);
  float zz = 1.0f - x * x - y * y;
  if (zz < 0.0f) zz = 0.0f;
  if (zz > 1.0f) zz = 1.0f;
  out->x = x;
  out->y = y;
  out->z = sqrtf(zz);
}
