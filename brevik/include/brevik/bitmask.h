/*
** Bit masks of brevik1804 (unit util): sparse sets of non-negative integers.
**
** A mask of capacity C = 32 x 8^k (32, 256, 2048, 16384, ...) covers the
** indexes 0 to C-1 in a tree of eight-way nodes over 32-bit leaves.  A part
** that is entirely set or entirely clear costs no memory below the node that
** covers it.  Indexes outside 0 to C-1 are never members: testing one
** answers 0, setting or clearing one changes nothing.  The two-mask
** functions work on masks of the same capacity and do nothing (answer 0)
** for masks of different capacities.
**
** Set, clear, union and difference allocate with StdAlloc; a failure raises
** 0x80000002 into the caller's checkpoint frame.  A failed set or clear
** leaves the mask unchanged; a failed union or difference may have changed
** the parts before the one that needed the node.  Nothing is locked.
*/
#ifndef BREVIK_BITMASK_H
#define BREVIK_BITMASK_H

#include <stdint.h>
#include <brevik/export.h>

typedef struct BitMask BitMask;

typedef void (*BitMaskEnumFunc)(void *data, int index);

BREVIK_BEGIN_DECLS

/* An empty mask of the smallest capacity 32 x 8^k not below n; null when
** the failure cannot be raised. */
BREVIK_API BitMask *BitMaskCreate(int n);
/* Releases the mask and all its nodes. */
BREVIK_API void BitMaskDestroy(BitMask *mask);
/* Every index set (value non-zero) or none. */
BREVIK_API void BitMaskFill(BitMask *mask, int value);
/* 1 when index is in the set, else 0. */
BREVIK_API int BitMaskTest(const BitMask *mask, int index);
BREVIK_API void BitMaskSetBit(BitMask *mask, int index);
BREVIK_API void BitMaskClearBit(BitMask *mask, int index);
/* 1 when no index is set, else 0. */
BREVIK_API int BitMaskIsEmpty(const BitMask *mask);
/* Non-zero when some index is in both sets. */
BREVIK_API int BitMaskHasOverlap(const BitMask *a, const BitMask *b);
/* a becomes a united with b; b is unchanged. */
BREVIK_API void BitMaskAddMask(BitMask *a, const BitMask *b);
/* a loses the members of b; b is unchanged. */
BREVIK_API void BitMaskSubtractMask(BitMask *a, const BitMask *b);
/* Calls fn once for every member, in ascending order. */
BREVIK_API void BitMaskEnumerate(const BitMask *mask, BitMaskEnumFunc fn, void *data);

BREVIK_END_DECLS

#endif
