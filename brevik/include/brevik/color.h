/*
** Colour conversions of the math unit: RGB and HSV (double, float and
** high-dynamic-range float forms), CIE XYZ and CIE L*a*b*, a false-colour
** ramp, the colour of a visible wavelength and the Radiance shared-exponent
** RGBE encoding.
**
** HSV triples hold the hue in radians in [0, 2 pi) first, the saturation in
** [0, 1] second and the value third; the high-dynamic-range forms allow a
** value above 1.  The working RGB space has the primaries red (0.67, 0.33),
** green (0.21, 0.71), blue (0.14, 0.08) and the white point
** W = (0.3101, 0.3162) (CIE xy), whose XYZ (Y = 1) maps to RGB (1, 1, 1).
**
** All functions are stateless apart from the two conversion matrices of the
** working space, which are built once; none allocates or raises, and all may
** run on any thread.
*/
#ifndef BREVIK_COLOR_H
#define BREVIK_COLOR_H

#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* RGB to HSV in double precision. */
BREVIK_API void ColorRGBtoHSV(const Vector *rgb, Vector *hsv);
/* RGB to HSV, computed in double precision, stored as floats. */
BREVIK_API void FColorRGBtoHSV(const FVector *rgb, FVector *hsv);
/* RGB to HSV in single precision; the value is the unscaled maximum, which
** may exceed 1. */
BREVIK_API void FColorRGBtoHSVHDR(const FVector *rgb, FVector *hsv);
/* HSV to RGB in double precision; the hue is reduced into one turn. */
BREVIK_API void ColorHSVtoRGB(const Vector *hsv, Vector *rgb);
/* HSV to RGB, computed in double precision, stored as floats. */
BREVIK_API void FColorHSVtoRGB(const FVector *hsv, FVector *rgb);
/* HSV to RGB in single precision; the hue is not reduced (a hue outside
** [0, 2 pi) takes the last sector's formula). */
BREVIK_API void FColorHSVtoRGBHDR(const FVector *hsv, FVector *rgb);

/* XYZ to working-space RGB, shifted so that its smallest component is not
** below 0 and scaled so that its largest is 1 (black stays black). */
BREVIK_API void ColorXYZtoRGB(const Vector *xyz, Vector *rgb);
/* Working-space RGB to CIE XYZ, not normalised: (1, 1, 1) gives the white
** point's XYZ W. */
BREVIK_API void ColorRGBtoXYZ(const Vector *rgb, Vector *xyz);
/* CIE 1976 L*a*b* of xyz relative to the white XYZ. */
BREVIK_API void ColorXYZtoLAB(const Vector *xyz, Vector *lab,
                              const Vector *white);
/* The inverse of ColorXYZtoLAB. */
BREVIK_API void ColorLABtoXYZ(const Vector *lab, Vector *xyz,
                              const Vector *white);
/* Working-space RGB to L*a*b* relative to W. */
BREVIK_API void ColorRGBtoLAB(const Vector *rgb, Vector *lab);
/* L*a*b* relative to W to RGB, normalised as ColorXYZtoRGB. */
BREVIK_API void ColorLABtoRGB(const Vector *lab, Vector *rgb);

/* Colour of a visible wavelength in nanometres (black outside 380..780,
** dimmed towards both ends); a NaN wavelength leaves rgb untouched. */
BREVIK_API void ColorWavelengthToRGB(float nanometres, FVector *rgb);
/* Blue-cyan-green-yellow-red ramp over fraction 0..1. */
BREVIK_API void ColorFractionToRGB(float fraction, FVector *rgb);

/* Shared-exponent encoding of rgb: bytes red, green, blue, exponent + 128;
** all four 0 for a colour whose largest component is below 1e-32. */
BREVIK_API void ColorRGBtoRGBE(const FVector *rgb, unsigned char rgbe[4]);
/* Decoding of ColorRGBtoRGBE (exponent byte 0 is black). */
BREVIK_API void ColorRGBEtoRGB(const unsigned char rgbe[4], FVector *rgb);

BREVIK_END_DECLS

#endif
