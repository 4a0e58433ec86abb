/*
** Sky models: Hosek-Wilkie sky states over the published datasets, the
** model record that holds the tristimulus and spectral states with the
** Perez coefficients of the Preetham sky, and the sky evaluations.
*/
#include <brevik/sky.h>

#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/color.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/vmath.h>

#include "sky_int.h"
#include "skytables.h"
#include "spectrum_int.h"
#include "umath_internal.h"

static const double kHalfPi = 1.5707963267948966;
static const double kPi = 3.141592653589793;

/* The sun's angular radius: 0.51 degrees / 2. */
static const double kSunRadius = 0.004450590083333333;

/* Luminance scale of the Preetham sky's exported values. */
static const double kPreethamScale = 0.0702032;

/* ---- Directions --------------------------------------------------------------- */

static int UpIndex(int32_t upAxis) {
  return upAxis == 2 ? 2 : 1;
}

static double Clamp(double x, double lo, double hi) {
  if (!(x >= lo))
    return lo; /* NaN too */
  return x > hi ? hi : x;
}

/* The view angles of a direction for a model's sun: the direction is
** normalised in place (a zero one is left alone); cos theta is its up
** component held to 0..1 (below the horizon counts as on it); gamma is the
** angle to the sun, 0 to pi. */
static void ViewAngles(double dir[3], const SkyModel *m, int up, double *cosTheta,
                       double *gamma) {
  double len = sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  if (len > 0.0)
    for (int i = 0; i < 3; i++)
      dir[i] /= len;
  double sun[3];
  SunVector(m->azimuth, m->elevation, up, sun);
  double d = dir[0] * sun[0] + dir[1] * sun[1] + dir[2] * sun[2];
  *cosTheta = Clamp(dir[up], 0.0, 1.0);
  *gamma = acos(Clamp(d, -1.0, 1.0));
}

/* ---- Hosek-Wilkie states ------------------------------------------------------ */

/* The published radiance distribution of one channel's coefficients. */
static double HWDistribution(const double k[9], double cosTheta, double gamma) {
  double cg = cos(gamma);
  double expM = exp(k[4] * gamma);
  double rayM = cg * cg;
  double mieM = (1.0 + cg * cg) / pow(1.0 + k[8] * k[8] - 2.0 * k[8] * cg, 1.5);
  double zenith = sqrt(cosTheta);
  return (1.0 + k[0] * exp(k[1] / (cosTheta + 0.01))) *
         (k[2] + k[3] * expM + k[5] * rayM + k[6] * mieM + k[7] * zenith);
}

/* Cooks channels of a state from datasets of config[channels][1080] and
** radiance[channels][120]. */
static void CookChannels(HWSkyState *s, int channels, const double (*config)[1080],
                         const double (*radiance)[120], double turbidity, double albedo,
                         double elevation) {
  for (int c = 0; c < channels; c++) {
    HWSkyCookConfiguration(config[c], s->configs[c], turbidity, albedo, elevation);
    s->radiances[c] = HWSkyCookRadiance(radiance[c], turbidity, albedo, elevation);
  }
  s->turbidity = turbidity;
  s->albedo = albedo;
  s->elevation = elevation;
}

/* A zero-filled state (StdAlloc: raises on exhaustion). */
static HWSkyState *StateAlloc(void) {
  return static_cast<HWSkyState *>(StdAlloc(sizeof(HWSkyState)));
}

static void StateFree(HWSkyState *s) {
  if (s)
    FreeHeap(s, sizeof(HWSkyState));
}

static void CookTristimulus(HWSkyState *s, const double (*config)[1080],
                            const double (*radiance)[120], double turbidity, double albedo,
                            double elevation) {
  CookChannels(s, 3, config, radiance, turbidity, albedo, elevation);
  s->solarRadius = kSunRadius;
}

static void CookSpectral(HWSkyState *s, double elevation, double turbidity, double albedo) {
  CookChannels(s, 11, kHWSpectralConfig, kHWSpectralRadiance, turbidity, albedo, elevation);
  s->solarRadius = kSunRadius;
  for (int i = 0; i < 11; i++) {
    s->emissionCorrectionSky[i] = 1.0;
    s->emissionCorrectionSun[i] = 1.0;
  }
}

/* Planck's law as the star variant of the model writes it (lambda in m). */
static double StarPlanck(double temperature, double lambda) {
  return 3.74177e-16 / (pow(lambda, 5.0) * (exp(0.0143878 / (lambda * temperature)) - 1.0));
}

static void CookStar(HWSkyState *s, double elevation, double intensity, double temperature,
                     double turbidity, double albedo) {
  CookChannels(s, 11, kHWSpectralConfig, kHWSpectralRadiance, turbidity, albedo, elevation);
  double mean = 0.0;
  for (int i = 0; i < 11; i++) {
    double sun = StarPlanck(temperature, (320.0 + 40.0 * i) * 1e-9) * 3.19992e-10;
    s->emissionCorrectionSun[i] = sun / kHWSolarReference[i];
    mean += s->emissionCorrectionSun[i];
  }
  mean /= 11.0;
  for (int i = 0; i < 11; i++)
    s->emissionCorrectionSky[i] = intensity * s->emissionCorrectionSun[i] / mean;
  s->solarRadius = kSunRadius * sqrt(intensity / mean);
}

/* A new zero-filled state in a frame of its own: null when the allocation
** fails. */
static HWSkyState *StateNew(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  HWSkyState *s = StateAlloc();
  CkptEnd();
  return s;
}

HWSkyState *HWSkyStateCreateXYZ(double turbidity, double albedo, double elevation) {
  HWSkyState *s = StateNew();
  if (s)
    CookTristimulus(s, kHWXYZConfig, kHWXYZRadiance, turbidity, albedo, elevation);
  return s;
}

HWSkyState *HWSkyStateCreateRGB(double turbidity, double albedo, double elevation) {
  HWSkyState *s = StateNew();
  if (s)
    CookTristimulus(s, kHWRGBConfig, kHWRGBRadiance, turbidity, albedo, elevation);
  return s;
}

HWSkyState *HWSkyStateCreateSpectral(double elevation, double turbidity, double albedo) {
  HWSkyState *s = StateNew();
  if (s)
    CookSpectral(s, elevation, turbidity, albedo);
  return s;
}

HWSkyState *HWSkyStateCreateStar(double elevation, double intensity, double temperature,
                                 double turbidity, double albedo) {
  HWSkyState *s = temperature > 0.0 && intensity > 0.0 ? StateNew() : nullptr;
  if (s)
    CookStar(s, elevation, intensity, temperature, turbidity, albedo);
  return s;
}

/* The sky radiance of a spectral state at a wavelength in nm: its band's
** value blended with the next band's; 0 outside 320 to 720 nm. */
static double HWSpectralSky(const HWSkyState *s, double cosTheta, double gamma,
                            double wavelength) {
  double x = (wavelength - 320.0) / 40.0;
  if (!(x >= 0.0 && x < 11.0))
    return 0.0;
  int low = (int)x;
  double f = x - low;
  double v = HWDistribution(s->configs[low], cosTheta, gamma) * s->radiances[low] *
             s->emissionCorrectionSky[low];
  if (f < 1e-6)
    return v;
  double r = (1.0 - f) * v;
  if (low + 1 < 11)
    r += f * HWDistribution(s->configs[low + 1], cosTheta, gamma) * s->radiances[low + 1] *
         s->emissionCorrectionSky[low + 1];
  return r;
}

/* The direct sun of band wl at turbidity block t (0-based) for a view
** elevation in 0..pi/2: the published cubic piece. */
static double HWSunPiece(const HWSkyState *s, int t, int wl, double elevation) {
  int pos = (int)(cbrt(2.0 * elevation / kPi) * 45.0);
  if (pos > 44)
    pos = 44;
  if (pos < 0)
    pos = 0;
  double breakX = pow((double)pos / 45.0, 3.0) * kHalfPi;
  const double *v = &kHWSolar[wl][180 * t + 4 * pos];
  double x = elevation - breakX;
  return (v[3] + x * (v[2] + x * (v[1] + x * v[0]))) * s->emissionCorrectionSun[wl];
}

double HWSolarRadiance(const HWSkyState *s, double theta, double gamma, double wavelength) {
  theta = Clamp(theta, 0.0, kHalfPi);
  double elevation = kHalfPi - theta;
  double w = Clamp(wavelength, 320.0, 720.0);

  double turbidity = Clamp(s->turbidity, 1.0, 10.999);
  int tLow = (int)turbidity - 1;
  double tFrac = turbidity - (tLow + 1);
  if (tLow >= 9) {
    tLow = 8;
    tFrac = 1.0;
  }
  int wLow = (int)((w - 320.0) / 40.0);
  double wFrac = fmod(w, 40.0) / 40.0;
  if (wLow == 10) {
    wLow = 9;
    wFrac = 1.0;
  }
  double direct =
      (1.0 - tFrac) * ((1.0 - wFrac) * HWSunPiece(s, tLow, wLow, elevation) +
                       wFrac * HWSunPiece(s, tLow, wLow + 1, elevation)) +
      tFrac * ((1.0 - wFrac) * HWSunPiece(s, tLow + 1, wLow, elevation) +
               wFrac * HWSunPiece(s, tLow + 1, wLow + 1, elevation));

  double ld[6];
  for (int i = 0; i < 6; i++)
    ld[i] = (1.0 - wFrac) * kHWLimbDarkening[wLow][i] + wFrac * kHWLimbDarkening[wLow + 1][i];
  double sr = sin(s->solarRadius);
  double sg = sin(gamma);
  double sc2 = 1.0 - sg * sg / (sr * sr);
  double u = sqrt(sc2 > 0.0 ? sc2 : 0.0);
  double darkening = ld[0] + u * (ld[1] + u * (ld[2] + u * (ld[3] + u * (ld[4] + u * ld[5]))));

  return direct * darkening + HWSpectralSky(s, cos(theta), gamma, wavelength);
}

/* ---- Models -------------------------------------------------------------------- */

/* Perez coefficients A..E of Y, x and y for a turbidity (Preetham et al.). */
static void PerezCoefficients(double t, float c[15]) {
  const double k[15][2] = {{0.1787, -1.463},   {-0.3554, 0.4275}, {-0.0227, 5.3251},
                           {0.1206, -2.5771},  {-0.067, 0.3703},  {-0.0193, -0.2592},
                           {-0.0665, 0.0008},  {-0.0004, 0.2125}, {-0.0641, -0.8989},
                           {-0.0033, 0.0452},  {-0.0167, -0.2608}, {-0.095, 0.0092},
                           {-0.0079, 0.2102},  {-0.0441, -1.6537}, {-0.0109, 0.0529}};
  for (int i = 0; i < 15; i++)
    c[i] = (float)(k[i][0] * t + k[i][1]);
}

/* The settings shared by set-up and reset. */
static void ModelSettings(SkyModel *m, double azimuth, double elevation, double turbidity,
                          const double albedo[3]) {
  m->elevation = Clamp(elevation, 0.0, kHalfPi);
  m->turbidity = Clamp(turbidity, 1.0, 10.999);
  m->azimuth = azimuth;
  for (int i = 0; i < 3; i++)
    m->albedo[i] = albedo[i];
  Vector rgb = {albedo[0], albedo[1], albedo[2]}, xyz;
  ColorRGBtoXYZ(&rgb, &xyz);
  m->albedoXYZ[0] = xyz.x;
  m->albedoXYZ[1] = xyz.y;
  m->albedoXYZ[2] = xyz.z;
  PerezCoefficients(m->turbidity, m->perez);
}

static void ModelStatesFree(SkyModel *m) {
  for (int c = 0; c < 3; c++) {
    StateFree(m->tristimulus[c]);
    m->tristimulus[c] = nullptr;
  }
  for (int i = 0; i < 16; i++) {
    StateFree(m->spectral[i]);
    m->spectral[i] = nullptr;
  }
}

static void ModelFreeArm(void *model) {
  SkyModel *m = static_cast<SkyModel *>(model);
  ModelStatesFree(m);
  FreeHeap(m, sizeof(SkyModel));
}

SkyModel *SkyModelSetup(double azimuth, double elevation, double turbidity,
                        const double albedo[3]) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  SkyModel *m = static_cast<SkyModel *>(StdAlloc(sizeof(SkyModel)));
  CkptArm1(0, ModelFreeArm, m);
  ModelSettings(m, azimuth, elevation, turbidity, albedo);
  for (int c = 0; c < 3; c++) {
    m->tristimulus[c] = StateAlloc();
    CookTristimulus(m->tristimulus[c], kHWXYZConfig, kHWXYZRadiance, m->turbidity,
                    m->albedoXYZ[c], m->elevation);
  }
  for (int i = 0; i < 16; i++) {
    int32_t wl = 400 + 20 * i;
    double cmf[3];
    CIEMatch(wl, cmf);
    double a = cmf[0] * m->albedoXYZ[0] + cmf[1] * m->albedoXYZ[1] + cmf[2] * m->albedoXYZ[2];
    m->wavelengths[i] = wl;
    m->spectral[i] = StateAlloc();
    CookSpectral(m->spectral[i], m->elevation, m->turbidity, a);
  }
  CkptEnd();
  return m;
}

void SkyModelReset(SkyModel *model, double azimuth, double elevation, double turbidity,
                   const double albedo[3]) {
  if (!model)
    return;
  ModelSettings(model, azimuth, elevation, turbidity, albedo);
  for (int c = 0; c < 3; c++) {
    HWSkyState *s = model->tristimulus[c];
    if (!s)
      continue;
    DBprintf("SkyModel Reset: T: %.3f, Elev: %.3f sky: %p\n", model->turbidity,
             model->elevation, (void *)s);
    CookTristimulus(s, kHWXYZConfig, kHWXYZRadiance, model->turbidity, model->albedoXYZ[c],
                    model->elevation);
  }
}

void SkyModelCleanup(SkyModel *model) {
  if (model && model->tristimulus[0])
    ModelStatesFree(model);
}

/* ---- Hosek-Wilkie sky ------------------------------------------------------------ */

static void White(double rgb[3]) {
  rgb[0] = rgb[1] = rgb[2] = 1.0;
}

static int HasStates(const SkyModel *m) {
  return m && m->tristimulus[0] && m->tristimulus[1] && m->tristimulus[2];
}

/* X, Y, Z of the tristimulus states at the view angles, as linear sRGB
** shifted to no negative component; returns Y. */
static double HWColour(const SkyModel *m, double cosTheta, double gamma, double rgb[3]) {
  double xyz[3];
  for (int c = 0; c < 3; c++) {
    const HWSkyState *s = m->tristimulus[c];
    xyz[c] = HWDistribution(s->configs[c], cosTheta, gamma) * s->radiances[c];
  }
  Vector v = {xyz[0], xyz[1], xyz[2]};
  Vector out = MatrixApply(&kXYZtoSRGB, &v);
  double lo = fmin(out.x, fmin(out.y, out.z));
  if (lo < 0.0) {
    out.x -= lo;
    out.y -= lo;
    out.z -= lo;
  }
  rgb[0] = out.x;
  rgb[1] = out.y;
  rgb[2] = out.z;
  return xyz[1];
}

double SkyRadiance(double direction[3], const SkyModel *model, int32_t upAxis, double rgb[3]) {
  if (!HasStates(model)) {
    White(rgb);
    return 1.0;
  }
  double cosTheta, gamma;
  ViewAngles(direction, model, UpIndex(upAxis), &cosTheta, &gamma);
  return HWColour(model, cosTheta, gamma, rgb);
}

double SkyRadianceHW(double direction[3], const SkyModel *model, int32_t upAxis,
                     double rgb[3]) {
  return SkyRadiance(direction, model, upAxis, rgb);
}

/* The two probes of the largest sky value: the sun's direction and the
** horizon at the sun's azimuth. */
static void SunProbes(const SkyModel *m, int up, double sun[3], double horizon[3]) {
  SunVector(m->azimuth, m->elevation, up, sun);
  SunVector(m->azimuth, 0.0, up, horizon);
}

double MaxIrradiance(const SkyModel *model, int32_t upAxis, double rgb[3]) {
  if (!HasStates(model)) {
    White(rgb);
    return 1.0;
  }
  double sun[3], horizon[3], other[3];
  int up = UpIndex(upAxis);
  SunProbes(model, up, sun, horizon);
  double y1 = SkyRadiance(sun, model, up, rgb);
  double y2 = SkyRadiance(horizon, model, up, other);
  if (y2 > y1) {
    memcpy(rgb, other, sizeof other);
    return y2;
  }
  return y1;
}

double MaxIrradianceHW(const SkyModel *model, int32_t upAxis, double rgb[3]) {
  return MaxIrradiance(model, upAxis, rgb);
}

/* ---- Preetham sky ------------------------------------------------------------------- */

/* The Perez distribution of one quantity's five coefficients; 1 / cos theta
** counts as 1 on the horizon. */
static double Perez(const float *c, double cosTheta, double gamma) {
  double inv = cosTheta > 0.0 ? 1.0 / cosTheta : 1.0;
  double cg = cos(gamma);
  return (1.0 + c[0] * exp(c[1] * inv)) * (1.0 + c[2] * exp(c[3] * gamma) + c[4] * cg * cg);
}

/* A zenith chromaticity polynomial of the sun's zenith angle and turbidity. */
static double ZenithChromaticity(const double m[3][4], double t, double ts) {
  double tp[3] = {t * t, t, 1.0};
  double sp[4] = {ts * ts * ts, ts * ts, ts, 1.0};
  double v = 0.0;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++)
      v += m[r][c] * tp[r] * sp[c];
  return v;
}

/* The Preetham sky at the view angles: rgb its colour, returns Y. */
static double PreethamColour(const SkyModel *m, double cosTheta, double gamma, double rgb[3]) {
  double t = Clamp(m->turbidity + 1.66, 1.645, 10.0);
  double ts = kHalfPi - Clamp(m->elevation, 0.0, kHalfPi);
  double ratio[3];
  for (int q = 0; q < 3; q++) {
    const float *c = &m->perez[5 * q];
    double f = Perez(c, cosTheta, gamma);
    double f0 = Perez(c, 1.0, ts);
    ratio[q] = f0 != 0.0 ? f / f0 : f;
  }
  double chi = (4.0 / 9.0 - t / 120.0) * (kPi - 2.0 * ts);
  double yz = ((4.0453 * t - 4.971) * tan(chi) - 0.2155 * t + 2.4192) * 1000.0;
  double x = ZenithChromaticity(kPreethamZenith[0], t, ts) * ratio[1];
  double y = ZenithChromaticity(kPreethamZenith[1], t, ts) * ratio[2];
  double xyz[3];
  DaylightXYZ(x, y, xyz);
  ColorReduce(xyz, &kXYZtoSRGB, 1.0, rgb);
  return yz * ratio[0];
}

double SkyRadiancePreetham(double direction[3], const SkyModel *model, int32_t upAxis,
                           double rgb[3]) {
  if (!model) {
    White(rgb);
    return 1.0;
  }
  double cosTheta, gamma;
  ViewAngles(direction, model, UpIndex(upAxis), &cosTheta, &gamma);
  return PreethamColour(model, cosTheta, gamma, rgb) * kPreethamScale;
}

double MaxIrradiancePreetham(const SkyModel *model, int32_t upAxis, double rgb[3]) {
  if (!model) {
    White(rgb);
    return 1.0;
  }
  double e = Clamp(model->elevation, 0.0, kHalfPi);
  return PreethamColour(model, sin(e), 0.0, rgb) * kPreethamScale;
}
