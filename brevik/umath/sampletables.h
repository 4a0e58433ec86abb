/*
** Constant sample tables of the jitter lookups (generated: see
** gen/sampletables.py).  Not exported.
*/
#ifndef BREVIK_UMATH_SAMPLETABLES_H
#define BREVIK_UMATH_SAMPLETABLES_H

/* Hidden in the declaration too, so that a lookup addresses its table
   directly instead of loading the address from the library's offset table
   first (a second dependent load, a cache miss of its own on the light
   loop's draw of every shaded sample). */
#define SAMPLE_TABLE extern __attribute__((visibility("hidden"))) const float

/* 16384 points x, y of the progressive 2-D Poisson-disk sequence. */
SAMPLE_TABLE kPoissonDisk2D[16384 * 2];
/* 1024 values of the progressive 1-D sequence. */
SAMPLE_TABLE kPoissonDisk1D[1024];
/* 128 x 128 values, row-major (row 128 r + column). */
SAMPLE_TABLE kSampleOffset1D[128 * 128];
/* 128 x 128 points x, y, row-major. */
SAMPLE_TABLE kSampleOffset2D[128 * 128 * 2];

#undef SAMPLE_TABLE

#endif
