/*
** Sky models, sun and black-body colour (unit umath).
**
** A sky model gives, for a sun position, an atmospheric turbidity and a
** ground albedo, the colour and luminance of the sky in any direction and
** the largest sky value, by two published analytic models side by side:
**
** - Hosek and Wilkie (2012), through their CIE XYZ datasets (three
**   tristimulus states, one per channel) and their spectral datasets (11
**   bands, 320 to 720 nm in 40 nm steps; sixteen states, one for each of the
**   model's wavelengths 400, 420, ..., 700 nm);
** - Preetham, Shirley and Smits (1999): Perez distributions of the luminance
**   Y and the chromaticities x and y, zenith values from the published
**   turbidity polynomials, colour from the CIE daylight basis.
**
** The sun and black-body colours integrate a spectrum against the CIE 1931
** 2-degree colour-matching functions and reduce it to a colour whose largest
** component is 1 (black stays black) in the working RGB space
** (brevik/color.h), with an intensity.
**
** Directions are three doubles; the up axis is 2 for Z up, any other value
** is taken as 1 (Y up), and the sun vector of the model's azimuth and
** elevation follows SunViewAngle (brevik/sunpos.h).  View directions below
** the horizon are evaluated as on the horizon (the published models cover
** the upper hemisphere only).
**
** A model is read-only while it is evaluated, by any number of threads;
** SkyModelReset and HWSolarColor write it and must not run meanwhile.
** Nothing here raises: allocation failures come back as null.
*/
#ifndef BREVIK_SKY_H
#define BREVIK_SKY_H

#include <stdint.h>
#include <brevik/umath.h>

/* A Hosek-Wilkie sky state: the cooked coefficients of up to 11 channels. */
typedef struct HWSkyState {
  double configs[11][9];                 /* per channel: coefficients A..I */
  double radiances[11];                  /* per channel: cooked radiance */
  double turbidity;
  double solarRadius;                    /* radians: 0.51 degrees / 2 for the sun */
  double emissionCorrectionSky[11];      /* per channel (spectral states) */
  double emissionCorrectionSun[11];      /* per channel (spectral states) */
  double albedo;
  double elevation;                      /* sun elevation, radians */
} HWSkyState;

/* A sky model (SkyModelSetup). */
typedef struct SkyModel {
  double elevation;          /* sun elevation, radians, 0..pi/2 */
  double azimuth;            /* sun azimuth, radians (0 south, positive east) */
  double turbidity;          /* 1..10.999 */
  double albedo[3];          /* ground albedo, working RGB */
  double albedoXYZ[3];       /* the albedo in CIE XYZ (ColorRGBtoXYZ) */
  float perez[15];           /* Perez A..E for Y, then x, then y */
  HWSkyState *tristimulus[3];   /* state c: XYZ datasets, albedo XYZ component c */
  int32_t wavelengths[16];      /* 400, 420, ..., 700 nm */
  HWSkyState *spectral[16];     /* spectral state of each wavelength */
} SkyModel;

BREVIK_BEGIN_DECLS

/* ---- Sky states ------------------------------------------------------------
** A state is one StdAlloc block: release it with FreeHeap(state,
** sizeof(HWSkyState)).  Turbidity 1..10.999 (held to it by the cooking),
** albedo 0..1, elevation 0..pi/2.  Null when the allocation fails. */

/* Three channels X, Y, Z from the CIE XYZ datasets; the sun's radius, no
** emission correction (0). */
BREVIK_API HWSkyState *HWSkyStateCreateXYZ(double turbidity, double albedo, double elevation);
/* Three channels R, G, B (linear, sRGB primaries) from the RGB datasets. */
BREVIK_API HWSkyState *HWSkyStateCreateRGB(double turbidity, double albedo, double elevation);
/* Eleven bands from the spectral datasets, every emission correction 1. */
BREVIK_API HWSkyState *HWSkyStateCreateSpectral(double elevation, double turbidity,
                                                double albedo);
/*
** HWSkyStateCreateStar: the spectral state for a sun of another surface
** temperature (kelvin) and intensity (1 for the sun seen from the earth).
** Band i's sun correction is Planck(T, 320 + 40 i nm) x 3.19992e-10 / the
** model's reference solar radiance of the band; with f their mean, the sky
** corrections are intensity x the sun correction / f (the sky follows the
** star's irradiance) and the disc's radius is the sun's x sqrt(intensity /
** f), so that the disc delivers that irradiance.  Null when the allocation
** fails or the temperature or the intensity is not positive.
*/
BREVIK_API HWSkyState *HWSkyStateCreateStar(double elevation, double intensity,
                                            double temperature, double turbidity,
                                            double albedo);

/* ---- Sky models ------------------------------------------------------------ */

/*
** SkyModelSetup: a new model (StdAlloc; the caller frees the record with
** FreeHeap(model, sizeof(SkyModel)) after SkyModelCleanup).  The elevation
** is held to 0..pi/2 and the turbidity to 1..10.999 (NaN becomes 0 and 1);
** the albedo XYZ, the Perez coefficients, the three tristimulus states and
** the sixteen spectral states are made: the state of wavelength l gets the
** albedo xbar(l) X + ybar(l) Y + zbar(l) Z of the albedo XYZ.  Null, with
** nothing left allocated, when an allocation fails.
*/
BREVIK_API SkyModel *SkyModelSetup(double azimuth, double elevation, double turbidity,
                                   const double albedo[3]);

/*
** SkyModelReset: new sun, turbidity and albedo for a model in place
** (clamped as in SkyModelSetup).  Each tristimulus state is cooked again
** (printing "SkyModel Reset: T: %.3f, Elev: %.3f sky: %p\n" at level 2) and
** the Perez coefficients recomputed; the spectral states keep their
** settings.  A null model is ignored.
*/
BREVIK_API void SkyModelReset(SkyModel *model, double azimuth, double elevation,
                              double turbidity, const double albedo[3]);

/* SkyModelCleanup: frees the model's states and clears their pointers; the
** record stays with its owner.  Null, or a model already cleaned, is
** ignored. */
BREVIK_API void SkyModelCleanup(SkyModel *model);

/*
** SkyRadiance: the Hosek-Wilkie sky in direction (normalised in place): rgb
** = linear sRGB of the three channels' radiances X, Y, Z, shifted up when a
** component is negative; returns Y.  A null model or one without states
** gives rgb (1, 1, 1) and 1.  SkyRadianceHW is the same operation.
*/
BREVIK_API double SkyRadiance(double direction[3], const SkyModel *model, int32_t upAxis,
                              double rgb[3]);
BREVIK_API double SkyRadianceHW(double direction[3], const SkyModel *model, int32_t upAxis,
                                double rgb[3]);

/*
** MaxIrradiance: the larger Hosek-Wilkie sky value of the sun's own
** direction and of the horizon below it: rgb of that direction, returns its
** Y.  A null model gives (1, 1, 1) and 1.  MaxIrradianceHW is the same.
*/
BREVIK_API double MaxIrradiance(const SkyModel *model, int32_t upAxis, double rgb[3]);
BREVIK_API double MaxIrradianceHW(const SkyModel *model, int32_t upAxis, double rgb[3]);

/*
** SkyRadiancePreetham: the Preetham sky in direction (normalised in place):
** rgb = the colour of its chromaticity (linear sRGB, largest component 1);
** returns its luminance Y (cd/m^2) x 0.0702032.  A null model gives (1, 1,
** 1) and 1.  MaxIrradiancePreetham is the same for the sun's direction.
*/
BREVIK_API double SkyRadiancePreetham(double direction[3], const SkyModel *model,
                                      int32_t upAxis, double rgb[3]);
BREVIK_API double MaxIrradiancePreetham(const SkyModel *model, int32_t upAxis, double rgb[3]);

/* ---- Sun and black-body colour ---------------------------------------------
** gamma > 0 and not 1 raises each normalised component to 1 / gamma. */

/*
** SolarIrradiance: the visible solar irradiance (W/m^2, 380 to 780 nm) on a
** surface facing the sun at an elevation (radians; below the horizon counts
** as on it) through an atmosphere of turbidity and ozone scale (1 = 0.35 cm).
*/
BREVIK_API double SolarIrradiance(float elevation, float turbidity, float ozoneScale);

/*
** SolarColor: the colour of sunlight at an elevation (held to 0..pi/2), its
** air mass scaled by pathScale; returns its intensity, the spectral sum in
** W/m^2 times the colour's scale.
*/
BREVIK_API double SolarColor(float elevation, float turbidity, float ozoneScale,
                             float pathScale, float gamma, double rgb[3]);

/*
** HWSolarColor: the colour of the Hosek-Wilkie sun and sky seen at view
** zenith theta (held to 0..pi/2) and angle gamma from the sun (radians; the
** disc's limb darkening counts as at its rim outside it), summed over the
** model's sixteen spectral states; returns the summed radiance times the
** colour's scale.  Sets the model's elevation to sunElevation held to
** 0..pi/2.  A null model or one without states gives (1, 1, 1) and 1.
*/
BREVIK_API double HWSolarColor(SkyModel *model, float sunElevation, float theta,
                               float gammaAngle, float gamma, double rgb[3]);

/*
** BlackbodyColor: the colour of a black body at a temperature in kelvin;
** returns 5 x the sum of PlanckRadiance (brevik/vmath.h) at 380, 385, ...,
** 780 nm, not scaled with the colour.  A temperature that is not positive
** gives black and 0.
*/
BREVIK_API double BlackbodyColor(double temperature, double rgb[3], double gamma);

BREVIK_END_DECLS

#endif
