/*
** Spectral helpers shared by the sky models and the sun and black-body
** colours: the colour-matching functions, the CIE daylight spectrum of a
** chromaticity, and the reduction of XYZ sums to a normalised colour.  They
** read only the published tables (skytables.h).  Not exported.
*/
#ifndef BREVIK_UMATH_SPECTRUM_INT_H
#define BREVIK_UMATH_SPECTRUM_INT_H

#include <brevik/umath.h>

/* XYZ to linear sRGB (the fixed matrix of the sky models' colours). */
extern const Matrix kXYZtoSRGB;

/* xbar, ybar, zbar at a wavelength in nm: linear between the 5 nm samples,
** 0 outside 380..780 (and for NaN). */
void CIEMatch(double wavelength, double xyz[3]);

/*
** The XYZ sums of the CIE daylight spectrum S0 + M1 S1 + M2 S2 of the
** chromaticity (x, y), at 380, 390, ..., 780 nm against the colour-matching
** functions at the same wavelengths (not divided by the step or anything).
*/
void DaylightXYZ(double x, double y, double xyz[3]);

/*
** Reduces XYZ sums to a colour: the chromaticity (XYZ / (X + Y + Z)) times
** toRGB, shifted up by its smallest component when that is negative, then
** divided by its largest s; with gamma > 0 and not 1 each component is
** raised to 1 / gamma.  Returns s, or 1 when s is not positive.  Sums whose
** total is not positive give black.
*/
double ColorReduce(const double xyz[3], const Matrix *toRGB, double gamma, double rgb[3]);

#endif
