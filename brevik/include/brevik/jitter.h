/*
** Jitter and sample tables (unit umath).
**
** Render sampling is repeatable: sample positions come from fixed tables
** indexed by sample numbers, pixels and hashes, not from a running
** generator.  Three jitter tables are filled once per process at math
** start-up (JitterTableInit, called by VMathStartup): A and B, 1024 floats in
** [0, 1) each, and P, 1024 integers in 0..1023, drawn in that order from the
** shared minimal standard generator seeded with 1963.  The constant tables
** (a progressive 2-D Poisson-disk sequence of 16384 points, a progressive
** 1-D sequence of 1024 values, and two 128 x 128 tiles of per-pixel sample
** offsets) are initialised data of the library.
**
** Every lookup is stateless, allocates nothing and raises nothing; any
** thread may call them once the unit is started.  Sample numbers, columns
** and rows are taken modulo the table sizes (a negative one too, so no
** index reads outside a table).
*/
#ifndef BREVIK_JITTER_H
#define BREVIK_JITTER_H

#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** JitterTableInit: fills A, B and P when they are not filled yet (seeding
** the shared generator with 1963 and restoring its previous state after);
** later calls do nothing.  Run by VMathStartup on one thread.
*/
BREVIK_API void JitterTableInit(void);

/* A[(a + P[(a + c) & 1023] + 59 b) & 1023], sums in unsigned 32 bits. */
BREVIK_API float Jitter(uint32_t a, uint32_t b, uint32_t c);

/* first = Jitter(a, b, c); second = B[(b + P[(c + b) & 1023] + 59 a) & 1023]. */
BREVIK_API void Jitter2(uint32_t a, uint32_t b, uint32_t c, float *first, float *second);

/* Hash of a point and a seed into A: equal points and seeds give equal
** values. */
BREVIK_API float Jitter3F(float x, float y, float z, uint32_t seed);

/* Point n mod 16384 of the progressive 2-D Poisson-disk sequence: every
** prefix of n points keeps a wrap-around distance of at least 0.74/sqrt(n). */
BREVIK_API void PoissonDiskSample(int32_t n, float *x, float *y);

/* The point n plus the offset (ox, oy), each coordinate reduced by 1 when it
** is 1 or more; offsets are expected in [0, 1). */
BREVIK_API void PoissonDiskOffsetSample(int32_t n, float ox, float oy, float *x, float *y);

/* A hint that point n of the 2-D sequence is read soon: its table line is
** fetched ahead (a caller that knows its index early, many instructions
** before the draw).  Changes no value; never fails. */
BREVIK_API void PoissonDiskPrefetch(int32_t n);

/* Value n mod 1024 of the progressive 1-D sequence in (0, 1). */
BREVIK_API float PoissonDiskSample1D(int32_t n);

/* PoissonDiskSample1D(n) + o, reduced by 1 when it is 1 or more. */
BREVIK_API float PoissonDiskOffsetSample1D(int32_t n, float o);

/* The 1-D sample-offset tile at (row mod 128, column mod 128), in [0, 1]. */
BREVIK_API float SampleOffset1D(int32_t column, int32_t row);

/* The 2-D sample-offset tile at (row mod 128, column mod 128). */
BREVIK_API void SampleOffset2D(int32_t column, int32_t row, float *x, float *y);

/*
** SampleScatter: the cell of index n in a size x size grid.  Each pair of
** bits of n, lowest first, picks a quadrant at the current scale in the
** order (0, 0), (c, c), (c, 0), (0, c); for a power-of-two size the indices
** 0 to size^2 - 1 reach every cell once.
*/
BREVIK_API void SampleScatter(int32_t size, int32_t n, int32_t *x, int32_t *y);

BREVIK_END_DECLS

#endif
