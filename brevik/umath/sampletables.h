/*
** Constant sample tables of the jitter lookups (generated: see
** gen/sampletables.py).  Not exported.
*/
#ifndef BREVIK_UMATH_SAMPLETABLES_H
#define BREVIK_UMATH_SAMPLETABLES_H

/* 16384 points x, y of the progressive 2-D Poisson-disk sequence. */
extern const float kPoissonDisk2D[16384 * 2];
/* 1024 values of the progressive 1-D sequence. */
extern const float kPoissonDisk1D[1024];
/* 128 x 128 values, row-major (row 128 r + column). */
extern const float kSampleOffset1D[128 * 128];
/* 128 x 128 points x, y, row-major. */
extern const float kSampleOffset2D[128 * 128 * 2];

#endif
