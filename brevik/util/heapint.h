/*
** Library-internal heap helpers (unit util).  Not exported.
*/
#ifndef BREVIK_UTIL_HEAPINT_H
#define BREVIK_UTIL_HEAPINT_H

#include <stddef.h>

/*
** HeapResize: StdRealloc, except that with zero 0 the bytes past the old
** size are left as they come (for storage whose holder keeps count of what
** it wrote).  Failures and the release of the old block are StdRealloc's.
*/
void *HeapResize(void *block, size_t oldSize, size_t newSize, int zero);

#endif
