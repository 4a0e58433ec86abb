/*
** The batch walk for processors with AVX, which raybatch.cpp's entries
** take where the processor has it: the code of the plain form
** (raybatchwalk.h), its SSE operations in the three-operand VEX encoding.
** AVX only, never FMA, so every float is rounded as in the plain form.
** The headers are read before the target changes: their functions keep
** the plain target wherever they are not inlined here.
*/
#include <assert.h>
#include <immintrin.h>
#include <string.h>

#include "raywalkloop.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
#define RAYBATCH_FORM batchavx
#define RAYBATCH_AVX 1
#include "raybatchwalk.h"
#undef RAYBATCH_AVX
#undef RAYBATCH_FORM
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
