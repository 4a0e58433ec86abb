/*
** Published tables of the sky and sun models (generated: see
** gen/skytables.py).  Not exported.
**
** Hosek-Wilkie datasets, per channel or band: configuration sets of
** [2 albedos][10 turbidities][6 control points][9 coefficients] and radiance
** sets of [2][10][6], as the dataset cooking reads them (vmath.h).  Band b
** of the spectral sets is 320 + 40 b nm.
*/
#ifndef BREVIK_UMATH_SKYTABLES_H
#define BREVIK_UMATH_SKYTABLES_H

/* CIE XYZ model: channels X, Y, Z. */
extern const double kHWXYZConfig[3][1080];
extern const double kHWXYZRadiance[3][120];
/* RGB model (linear RGB with sRGB primaries): channels R, G, B. */
extern const double kHWRGBConfig[3][1080];
extern const double kHWRGBRadiance[3][120];
/* Spectral model, 11 bands 320 to 720 nm, radiance in W/(m^2 sr nm). */
extern const double kHWSpectralConfig[11][1080];
extern const double kHWSpectralRadiance[11][120];
/* Direct solar radiance per band: [10 turbidities][45 elevation pieces][4
** coefficients], the highest power first. */
extern const double kHWSolar[11][1800];
/* Limb darkening per band: c0..c5 of a quintic in the sample cosine. */
extern const double kHWLimbDarkening[11][6];
/* The solar radiance per band that the model was fitted with. */
extern const double kHWSolarReference[11];

/* CIE 1931 2-degree colour-matching functions xbar, ybar, zbar at 380, 385,
** ..., 780 nm. */
extern const double kCIE1931[81][3];
/* CIE daylight basis S0, S1, S2 at 380, 390, ..., 780 nm. */
extern const double kCIEDaylight[41][3];
/* Preetham's zenith chromaticity polynomials: [x, y][T^2, T, 1][ts^3, ts^2,
** ts, 1], ts the sun's zenith angle in radians. */
extern const double kPreethamZenith[2][3][4];

#endif
