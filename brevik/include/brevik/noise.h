/*
** Noise functions of the math unit behind the procedural textures: gradient
** (improved Perlin) noise in double and single precision and its octave
** sums, flow noise (simplex noise with rotating gradients) and its octave
** sum, and cellular noise fields (distances to the nearest feature points of
** a random point set, with their identifiers).
**
** Every function is a pure function of its arguments and constant tables;
** flow noise alone keeps a diagnostic maximum of its results, printed on the
** debug output whenever it grows.  None allocates, locks or raises.
*/
#ifndef BREVIK_NOISE_H
#define BREVIK_NOISE_H

#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* Gradient noise remapped to about [0, 1]; exactly 0.5 at lattice points. */
BREVIK_API double PNoise3D(double x, double y, double z);
/* Gradient noise on floats in about [-1, 1] (not remapped). */
BREVIK_API float FNoise3D(float x, float y, float z);
/* Normalised octave sum of PNoise3D; a fractional octave count weights the
** last octave by its fraction; octaves stop once a coordinate passes 1e6. */
BREVIK_API double PNoiseFractal(double x, double y, double z, double gain,
                                double lacunarity, double octaves);
/* As PNoiseFractal, each further octave weighted by the value reached so far
** raised to exponent (no weighting for exponent <= 0). */
BREVIK_API double PNoiseFractalSV(double x, double y, double z, double gain,
                                  double lacunarity, double octaves,
                                  double exponent);
/* Unnormalised octave sum of FNoise3D starting at half the point. */
BREVIK_API float FNoiseFractal(float x, float y, float z, float gain,
                               int octaves);
/* Flow noise (simplex noise with gradients turned by angle) remapped to
** about [0, 1]. */
BREVIK_API double FlowNoise3D(double x, double y, double z, double angle);
BREVIK_API float FlowNoise3D_FP(float x, float y, float z, float angle);
/* Value-weighted octave sum: the first octave PNoise3D, further octaves flow
** noise. */
BREVIK_API double FlowNoiseFractal(double x, double y, double z, double gain,
                                   double lacunarity, int octaves,
                                   double exponent, double angle);

/* Distance from p to the nearest feature point, *id its identifier; the
** third argument is not read. */
BREVIK_API double NField1(const Vector *p, unsigned *id, const void *unused);
/* As NField1, counting only feature points within radius of centre (radius 0:
** all); *id is untouched when none is found. */
BREVIK_API double NField1Region(const Vector *p, unsigned *id,
                                const void *unused, const Vector *centre,
                                double radius);
/* f[0] <= f[1]: distances to the nearest and second nearest feature points,
** id[] their identifiers. */
BREVIK_API void NField2(const Vector *p, double f[2], unsigned id[2]);

BREVIK_END_DECLS

#endif
