// Test support of the smoothed-normal tests: the smoothed normal at every
// corner of a fixture, the numpy oracle of it, and a hard-edge map along
// the cylinder fixture's seam.
#ifndef TALMOR_TESTS_SMOOTHCORNERS_H
#define TALMOR_TESTS_SMOOTHCORNERS_H

#include <string>
#include <vector>

#include <talmor/mesh.h>

#include "meshfixture.h"

// The options of MeshICGetSmoothNormalWithOptions.
struct SmoothAsk {
  double cosLimit, amount;
  uint32_t weighting, method, smoothing;
  VMap *hard;
};

// Three doubles per corner, faces in file order and corners in polygon
// order (NaN for a corner whose smoothed sum is zero).
std::vector<double> SmoothAllCorners(const FixtureMesh &f, const SmoothAsk &ask);

// The same from numpy, for the fixture read by tinyobjloader, with every
// face normal the unit float normal of its first corner and mode one of:
// "angle" (each face around the point weighted by its corner angle there),
// "plain" (unweighted), "seam" (unweighted, and at a point on the plane
// y = 0, x > 0 only the faces on the polygon's side of that plane).
std::vector<double> SmoothOracle(const std::string &name, const std::string &mode);

// The corner normals of the face type's rules (amount, cosine limit,
// weighting and option bits of SmoothingParms; Newell's normals not
// modelled) from numpy, in the order of SmoothAllCorners, each face's
// smoothing group being the first letter of its OBJ group and the hard
// edges those of MarkSeamHard.
std::vector<double> SmoothRulesOracle(const std::string &name, double amount, double cosLimit,
                                      uint32_t weighting, uint32_t options);

// A new 'HARD' map of the mesh holding the edges between consecutive
// points of the plane y = 0, x > 0 (the cylinder's seam).
VMap *MarkSeamHard(const FixtureMesh &f);

#endif
