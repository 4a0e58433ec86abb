/*
** Set-up routines of the math unit that math start-up (VMathStartup) runs,
** and the order callback of the octree's neighbour search.  Not exported.
*/
#ifndef BREVIK_UMATH_STARTUP_HOOKS_H
#define BREVIK_UMATH_STARTUP_HOOKS_H

#include <stdint.h>
#include <brevik/elist.h>
#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* Points the composition slot of Matrix4Compose at the AVX routine when
** SystemHasAVX() reports AVX usable (processor and system), else at the plain
** routine.  Until it runs the slot holds the plain routine.  Math start-up
** calls it once, on its first start, before any thread composes. */
void Matrix4ComposeInstall(void);

/* Builds the XYZ-to-RGB matrix from the primaries and white point and its
** inverse, the RGB-to-XYZ matrix.  Runs once per process (later calls do
** nothing, concurrent calls wait for the first); math start-up calls it and
** the conversions that read the matrices call it too, so they hold their
** values whenever they are read. */
void ColorStateInit(void);

/* A candidate node of the octree's nearest-neighbour search, linked in the
** search's candidate list. */
typedef struct OctreeCandidate {
  ENode link;
  void *node;
  double minDistSq; /* smallest squared distance from the query to the box */
  double maxDistSq; /* largest squared distance from the query to the box */
  int32_t octant;
} OctreeCandidate;

/* Order of neighbour candidates (a and b point to OctreeCandidate records):
** -1, 0 or 1 by ascending largest squared distance, nearest first. */
int OctreeNeighbourCompare(const void *a, const void *b);

BREVIK_END_DECLS

#endif
