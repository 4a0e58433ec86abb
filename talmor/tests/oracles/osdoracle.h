// Catmull-Clark refinement by OpenSubdiv (Debian's libosd-dev), the oracle
// of the subdivision tests.  Kept apart so that only this object sees
// OpenSubdiv's headers.
#ifndef TALMOR_TESTS_OSDORACLE_H
#define TALMOR_TESTS_OSDORACLE_H

#include <vector>

struct OsdCage {
  std::vector<float> positions;  // x, y, z per vertex
  std::vector<int> counts;       // vertices per face
  std::vector<int> indices;      // the faces' vertices
  std::vector<int> creases;      // vertex pairs of creased edges
  std::vector<float> sharpness;  // one per pair
  std::vector<int> corners;      // vertices with a vertex sharpness
  std::vector<float> cornerSharpness;
  int boundary = 0;              // 0 VTX_BOUNDARY_EDGE_ONLY, 1 VTX_BOUNDARY_EDGE_AND_CORNER
};

// The vertices of uniform refinement level 1..level (face points first,
// then edge points, then vertex points, as OpenSubdiv orders them), x, y,
// z each, creases uniform, boundaries as the cage asks (edge only unless
// set).  faceCount
// gets the number of faces of level (level - 1), whose face points lead
// the result.
std::vector<float> OsdRefine(const OsdCage &cage, int level, int *faceCount);

// The face-varying values of level 1 (x, y and 0 each) of a two-float
// channel: values, and each face corner's value index in face order,
// interpolated with FVAR_LINEAR_CORNERS_PLUS1.
std::vector<float> OsdRefineFaceVarying(const OsdCage &cage, const std::vector<float> &values,
                                        const std::vector<int> &valueIndices, int level = 1);

// The largest distance from each query point to the nearest sample of the
// limit surface (Bfr::Surface, rate samples along each face edge), and the
// largest angle (degrees) between the query's normal and the limit normal
// at that sample.  Normals of the queries may be null (angle 0).
struct OsdLimitMatch {
  double distance = 0;
  double angle = 0;
};
OsdLimitMatch OsdLimitCompare(const OsdCage &cage, int rate, const std::vector<float> &points,
                              const std::vector<float> *normals);

#endif
