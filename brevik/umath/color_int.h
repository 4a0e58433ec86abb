/*
** The working RGB space's matrix for the spectral colours of the math unit.
** Not exported.
*/
#ifndef BREVIK_UMATH_COLOR_INT_H
#define BREVIK_UMATH_COLOR_INT_H

#include <brevik/umath.h>

/* The XYZ-to-RGB matrix of the working space (built on first use). */
const Matrix *ColorWorkingXYZtoRGB(void);

#endif
