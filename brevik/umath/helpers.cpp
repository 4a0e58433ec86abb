/*
** Small helpers of the math unit used by its other parts: the order of the
** octree's nearest-neighbour candidates.
*/

#include "startup_hooks.h"

int OctreeNeighbourCompare(const void *a, const void *b) {
  double da = ((const OctreeCandidate *)a)->maxDistSq;
  double db = ((const OctreeCandidate *)b)->maxDistSq;
  return (da > db) - (da < db);
}
