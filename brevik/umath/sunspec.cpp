/*
** Solar and black-body spectra and colours: the extraterrestrial solar
** spectrum, the transmittance of the atmosphere for sunlight (Preetham,
** Shirley and Smits' attenuation with Angstrom aerosol, ozone, Rayleigh
** scattering, water vapour and mixed gases), Planck's law, and the solar
** irradiance, sun colour (Preetham's attenuation or the Hosek-Wilkie sun)
** and black-body colour that integrate them.
*/
#include <math.h>

#include <brevik/sky.h>
#include <brevik/vmath.h>

#include "color_int.h"
#include "sky_int.h"
#include "skytables.h"
#include "spectrum_int.h"

/* Extraterrestrial solar spectral irradiance, W/m^2 per nm, 380 to 780 nm
** in steps of 10. */
static const float kSolarSpectrum[41] = {
    1.289f, 1.223f, 1.649f, 1.502f, 1.760f, 1.136f, 1.715f, 2.146f, 2.042f, 1.879f, 2.037f,
    2.009f, 1.859f, 1.949f, 1.833f, 1.954f, 1.772f, 1.864f, 1.845f, 1.772f, 1.840f, 1.815f,
    1.748f, 1.705f, 1.736f, 1.670f, 1.620f, 1.580f, 1.560f, 1.520f, 1.500f, 1.460f, 1.380f,
    1.386f, 1.330f, 1.320f, 1.270f, 1.268f, 1.240f, 1.204f, 1.188f};

/* Ozone absorption, 450 to 770 nm in steps of 10. */
static const double kOzone[33] = {0.003, 0.006, 0.009, 0.014, 0.021, 0.03,  0.04,  0.048, 0.063,
                                  0.075, 0.085, 0.103, 0.12,  0.12,  0.115, 0.125, 0.12,  0.105,
                                  0.09,  0.079, 0.067, 0.057, 0.048, 0.036, 0.028, 0.023, 0.018,
                                  0.014, 0.011, 0.01,  0.009, 0.007, 0.004};

/* Water-vapour absorption, 690 to 800 nm in steps of 10. */
static const double kWaterVapour[12] = {0.016,   0.024,   0.0125, 1.0,    0.87,  0.061,
                                        0.001,   0.00001, 0.00001, 0.0006, 0.0175, 0.036};

/* Mixed-gas absorption, 690 to 800 nm in steps of 10. */
static const double kMixedGas[12] = {0.15, 0, 0, 0, 0, 0, 0, 3.0, 0.21, 0, 0, 0};

/* Linear interpolation in a table sampled every 10 nm from first; 0
** outside the table (and for NaN). */
static double Absorption(const double *table, int count, double first, double wavelength) {
  double x = (wavelength - first) / 10.0;
  if (!(x >= 0.0) || x > count - 1)
    return 0.0;
  int i = (int)x;
  if (i >= count - 1)
    return table[count - 1];
  double f = x - i;
  return table[i] + f * (table[i + 1] - table[i]);
}

double SunTransmittance(double wavelength, double airMass, double turbidity, double ozoneScale) {
  double m = airMass;
  double lm = wavelength / 1000.0;
  double beta = 0.04608 * turbidity + 0.04586;
  double ko = Absorption(kOzone, 33, 450.0, wavelength);
  double kwa = Absorption(kWaterVapour, 12, 690.0, wavelength);
  double kg = Absorption(kMixedGas, 12, 690.0, wavelength);
  double lm2 = lm * lm;
  double rayleigh = 1.0 / (lm2 * lm2 * (115.6406 - 1.335 / lm2));
  double t1 = exp(-m * (beta * pow(lm, -1.3) + 0.35 * ozoneScale * ko + rayleigh));
  double w = kwa * 1.4 * m;
  double twa = exp(-0.2385 * w / pow(1.0 + 20.07 * w, 0.45));
  double tg = exp(-1.41 * kg * m / pow(1.0 + 118.3 * kg * m, 0.45));
  return t1 * twa * tg;
}

double SolarSpectralValue(const FVector *sun, double wavelength) {
  double w = wavelength;
  if (!(w >= 380.0))
    w = 380.0;
  if (w > 780.0)
    w = 780.0;
  double x = w / 10.0 - 38.0;
  int i = (int)x;
  double e = kSolarSpectrum[i];
  if (i < 40)
    e += (x - i) * ((double)kSolarSpectrum[i + 1] - e);
  return e * SunTransmittance(wavelength, sun->x, sun->y, sun->z);
}

double PlanckRadiance(const double *temperature, double wavelength) {
  double l = wavelength * 1e-9;
  double b = 1.19106631306918e-16 / pow(l, 5.0) /
             (exp(1.9864847851995999e-25 / (1.3807e-23 * l * *temperature)) - 1.0);
  return 12.566370614359172 * b;
}

/* ---- Irradiance and colours ---------------------------------------------------- */

static const double kHalfPi = 1.5707963267948966;

/* Kasten and Young's relative optical air mass of a zenith angle in radians;
** 1 beyond 93 degrees. */
static double AirMass(double zenith) {
  if (zenith > 1.6231562043547265)
    return 1.0;
  return 1.0 / (cos(zenith) + 0.50572 * pow(96.07995 - zenith * 57.29577951308232, -1.6364));
}

/* The XYZ sums of a spectrum (a function of the wavelength in nm) sampled
** at 380, 385, ..., 780 nm against the colour-matching functions; returns
** 5 nm times the sum of the samples. */
template <typename Spectrum>
static double SumSpectrum(Spectrum spectrum, double xyz[3]) {
  double power = 0.0;
  xyz[0] = xyz[1] = xyz[2] = 0.0;
  for (int i = 0; i < 81; i++) {
    double l = spectrum(380.0 + 5 * i);
    for (int c = 0; c < 3; c++)
      xyz[c] += kCIE1931[i][c] * l;
    power += 5.0 * l;
  }
  return power;
}

double SolarIrradiance(float elevation, float turbidity, float ozoneScale) {
  double zenith = elevation >= 0.0f ? kHalfPi - elevation : kHalfPi;
  FVector sun = {(float)AirMass(zenith), turbidity, ozoneScale};
  double sum = 0.0;
  for (int w = 380; w < 780; w += 10)
    sum += 10.0 * SolarSpectralValue(&sun, w);
  return sum;
}

double SolarColor(float elevation, float turbidity, float ozoneScale, float pathScale,
                  float gamma, double rgb[3]) {
  double e = elevation >= 0.0f ? (elevation < kHalfPi ? (double)elevation : kHalfPi) : 0.0;
  FVector sun = {(float)(pathScale * AirMass(kHalfPi - e)), turbidity, ozoneScale};
  double xyz[3];
  double power = SumSpectrum([&sun](double w) { return SolarSpectralValue(&sun, w); }, xyz);
  return power * ColorReduce(xyz, ColorWorkingXYZtoRGB(), gamma, rgb);
}

double HWSolarColor(SkyModel *model, float sunElevation, float theta, float gammaAngle,
                    float gamma, double rgb[3]) {
  if (!model || !model->spectral[0]) {
    rgb[0] = rgb[1] = rgb[2] = 1.0;
    return 1.0;
  }
  model->elevation = sunElevation >= 0.0f ? fmin(sunElevation, kHalfPi) : 0.0;
  double xyz[3] = {0.0, 0.0, 0.0}, power = 0.0;
  for (int i = 0; i < 16; i++) {
    double w = model->wavelengths[i], cmf[3];
    double l = HWSolarRadiance(model->spectral[i], theta, gammaAngle, w);
    CIEMatch(w, cmf);
    for (int c = 0; c < 3; c++)
      xyz[c] += cmf[c] * l;
    power += l;
  }
  return power * ColorReduce(xyz, ColorWorkingXYZtoRGB(), gamma, rgb);
}

double BlackbodyColor(double temperature, double rgb[3], double gamma) {
  if (!(temperature > 0.0)) {
    rgb[0] = rgb[1] = rgb[2] = 0.0;
    return 0.0;
  }
  double xyz[3];
  double power = SumSpectrum([&temperature](double w) { return PlanckRadiance(&temperature, w); },
                             xyz);
  ColorReduce(xyz, ColorWorkingXYZtoRGB(), gamma, rgb);
  return power;
}
