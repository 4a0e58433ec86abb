/*
** The Hosek-Wilkie solar radiance that the sun colour integrates.  Not
** exported.
*/
#ifndef BREVIK_UMATH_SKY_INT_H
#define BREVIK_UMATH_SKY_INT_H

#include <brevik/sky.h>

/*
** The published solar radiance of a spectral state: the direct sun (its
** cubic pieces over the view elevation pi/2 - theta, blended between
** turbidity blocks and bands, times the sun's emission correction and the
** limb darkening of the sample cosine sqrt(max(0, 1 - sin^2 gamma /
** sin^2 solar radius))) plus the sky radiance at theta, gamma and the
** wavelength (nm, 320 to 720).  Theta is held to 0..pi/2.
*/
double HWSolarRadiance(const HWSkyState *state, double theta, double gamma, double wavelength);

#endif
