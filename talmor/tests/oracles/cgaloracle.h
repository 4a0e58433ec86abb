// Planar geometry by CGAL (Debian's libcgal-dev), an oracle of the mesh-edit
// tests.  Kept apart so that only this object compiles CGAL's headers.
#ifndef TALMOR_TESTS_CGALORACLE_H
#define TALMOR_TESTS_CGALORACLE_H

#include <vector>

struct CgalSkeleton {
  std::vector<double> nodes;  // x, y of each skeleton vertex (not the outline's)
  std::vector<int> inner;     // node index pairs of bisectors between two skeleton vertices
  std::vector<double> spokes; // x, y of the outline vertex, then node index, per outline bisector
};

// The interior straight skeleton (all weights 1) of an outline (x, y pairs,
// counter-clockwise) and its holes (clockwise), by
// create_interior_straight_skeleton_2.
CgalSkeleton CgalInteriorSkeleton(const std::vector<double> &outline,
                                  const std::vector<std::vector<double>> &holes);

#endif
