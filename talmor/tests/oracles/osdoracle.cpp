// OpenSubdiv's uniform refinement of a test cage.
#include "osdoracle.h"

#include <math.h>

#include <algorithm>
#include <unordered_map>

#include <opensubdiv/bfr/refinerSurfaceFactory.h>
#include <opensubdiv/bfr/surface.h>
#include <opensubdiv/bfr/tessellation.h>
#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

namespace {

using namespace OpenSubdiv;

// Far::PrimvarRefiner calls Clear and then AddWithWeight once per contributing source for each
// refined vertex, so a result is the weighted sum of its sources.
struct Point {
  float p[3] = {0, 0, 0};
  void Clear(void * = nullptr) { p[0] = p[1] = p[2] = 0; }
  void AddWithWeight(const Point &s, float w) {
    for (int i = 0; i < 3; i++)
      p[i] += s.p[i] * w;
  }
};

}  // namespace

// The descriptor holds only pointers into cage, fvarIndices and the local channel, and all of them
// must live until Create has built the topology. fvarIndices is read whenever fvar is given, so
// the two come together. The caller owns the refiner and deletes it.
Far::TopologyRefiner *MakeRefiner(const OsdCage &cage, const std::vector<float> *fvar = nullptr,
                                  const std::vector<int> *fvarIndices = nullptr) {
  typedef Far::TopologyDescriptor Descriptor;
  Sdc::Options options;
  options.SetVtxBoundaryInterpolation(cage.boundary == 1 ? Sdc::Options::VTX_BOUNDARY_EDGE_AND_CORNER
                                                         : Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  options.SetCreasingMethod(Sdc::Options::CREASE_UNIFORM);
  options.SetFVarLinearInterpolation(Sdc::Options::FVAR_LINEAR_CORNERS_PLUS1);
  Descriptor desc;
  desc.numVertices = (int)cage.positions.size() / 3;
  desc.numFaces = (int)cage.counts.size();
  desc.numVertsPerFace = cage.counts.data();
  desc.vertIndicesPerFace = cage.indices.data();
  desc.numCreases = (int)cage.sharpness.size();
  desc.creaseVertexIndexPairs = cage.creases.data();
  desc.creaseWeights = cage.sharpness.data();
  desc.numCorners = (int)cage.corners.size();
  desc.cornerVertexIndices = cage.corners.data();
  desc.cornerWeights = cage.cornerSharpness.data();
  Descriptor::FVarChannel channel;
  if (fvar) {
    channel.numValues = (int)fvar->size() / 2;
    channel.valueIndices = fvarIndices->data();
    desc.numFVarChannels = 1;
    desc.fvarChannels = &channel;
  }
  return Far::TopologyRefinerFactory<Descriptor>::Create(
      desc, Far::TopologyRefinerFactory<Descriptor>::Options(Sdc::SCHEME_CATMARK, options));
}

// level must be at least 1: the faces of level - 1 are counted, and the result is what the last
// pass leaves in dst. For a closed cube at level 2, level 1 has 24 faces, 48 edges and 26
// vertices, so faceCount is 24 and the result holds 98 points.
std::vector<float> OsdRefine(const OsdCage &cage, int level, int *faceCount) {
  Far::TopologyRefiner *refiner = MakeRefiner(cage);
  int numVertices = (int)cage.positions.size() / 3;
  Far::TopologyRefiner::UniformOptions uniform(level);
  // OpenSubdiv puts vertex points first by default; the face-first order promised to callers has
  // to be chosen before RefineUniform.
  uniform.orderVerticesFromFacesFirst = true;
  refiner->RefineUniform(uniform);
  std::vector<Point> src(numVertices);
  for (int i = 0; i < numVertices; i++)
    for (int k = 0; k < 3; k++)
      src[i].p[k] = cage.positions[3 * i + k];
  Far::PrimvarRefiner primvar(*refiner);
  std::vector<Point> dst;
  // Each pass reads level l - 1 from src and writes level l to dst, so no level can be skipped.
  for (int l = 1; l <= level; l++) {
    dst.assign(refiner->GetLevel(l).GetNumVertices(), Point());
    Point *in = src.data(), *out = dst.data();
    primvar.Interpolate(l, in, out);
    src = dst;
  }
  *faceCount = refiner->GetLevel(level - 1).GetNumFaces();
  std::vector<float> out;
  for (const Point &p : dst)
    out.insert(out.end(), p.p, p.p + 3);
  delete refiner;
  return out;
}

namespace {
struct UV {
  float p[2] = {0, 0};
  void Clear(void * = nullptr) { p[0] = p[1] = 0; }
  void AddWithWeight(const UV &s, float w) {
    p[0] += s.p[0] * w;
    p[1] += s.p[1] * w;
  }
};
}  // namespace

std::vector<float> OsdRefineFaceVarying(const OsdCage &cage, const std::vector<float> &values,
                                        const std::vector<int> &valueIndices, int level) {
  Far::TopologyRefiner *refiner = MakeRefiner(cage, &values, &valueIndices);
  refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
  std::vector<UV> src(values.size() / 2), dst;
  for (size_t i = 0; i < src.size(); i++)
    src[i].p[0] = values[2 * i], src[i].p[1] = values[2 * i + 1];
  Far::PrimvarRefiner primvar(*refiner);
  for (int l = 1; l <= level; l++) {
    // Sized by values, not vertices: a vertex on a seam has several values.
    dst.assign(refiner->GetLevel(l).GetNumFVarValues(0), UV());
    UV *in = src.data(), *out = dst.data();
    primvar.InterpolateFaceVarying(l, in, out, 0);
    src = dst;
  }
  std::vector<float> result;
  for (const UV &u : dst)
    result.insert(result.end(), {u.p[0], u.p[1], 0.0f});
  delete refiner;
  return result;
}

// Samples the limit surface of the base faces, then looks up each query's nearest sample through a
// hashed grid. normals, if given, runs parallel to points, three floats each. With no queries both
// results stay 0.
OsdLimitMatch OsdLimitCompare(const OsdCage &cage, int rate, const std::vector<float> &points,
                              const std::vector<float> *normals) {
  Far::TopologyRefiner *refiner = MakeRefiner(cage);
  // The factory refers to the refiner, which is therefore deleted only after the last face. No
  // RefineUniform is needed, as Bfr works from the base level.
  Bfr::RefinerSurfaceFactory<> factory(*refiner);
  Bfr::Surface<float> surface;
  Bfr::Surface<float>::PointDescriptor desc(3);
  std::vector<float> samples, sampleNormals, patch, uv;
  double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
  for (int f = 0; f < refiner->GetLevel(0).GetNumFaces(); f++) {
    if (!factory.InitVertexSurface(f, &surface) || !surface.IsValid())
      continue;
    patch.resize(3 * (size_t)surface.GetNumPatchPoints());
    surface.PreparePatchPoints(cage.positions.data(), desc, patch.data(), desc);
    // A rate of 4 gives a quad 5 x 5 coordinates, its edges included, so neighbouring faces repeat
    // samples along a shared edge; repeats don't change a minimum.
    Bfr::Tessellation tess(surface.GetParameterization(), rate);
    uv.resize(2 * (size_t)tess.GetNumCoords());
    tess.GetCoords(uv.data());
    for (int i = 0; i < tess.GetNumCoords(); i++) {
      float P[3], Du[3], Dv[3];
      surface.Evaluate(&uv[2 * i], patch.data(), desc, P, Du, Dv);
      double n[3] = {Du[1] * (double)Dv[2] - Du[2] * (double)Dv[1],
                     Du[2] * (double)Dv[0] - Du[0] * (double)Dv[2],
                     Du[0] * (double)Dv[1] - Du[1] * (double)Dv[0]};
      // Where the derivatives are parallel or zero, the normal is stored as (0, 0, 0). Its dot
      // product with a query's normal is 0, which counts as 90 degrees.
      double l = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (int k = 0; k < 3; k++) {
        samples.push_back(P[k]);
        sampleNormals.push_back((float)(l > 0 ? n[k] / l : 0));
        lo[k] = std::min(lo[k], (double)P[k]);
        hi[k] = std::max(hi[k], (double)P[k]);
      }
    }
  }
  delete refiner;
  // A uniform grid of cells over the samples' box for the nearest-sample search.
  double cell = 0;
  for (int k = 0; k < 3; k++)
    cell = std::max(cell, hi[k] - lo[k]);
  cell /= 64;
  // floor rather than a plain cast, since a query outside the box can have negative cell numbers.
  // Different cells can share a key, which only adds candidates, as the search measures true
  // distances.
  auto key = [&](const double *p, int dx, int dy, int dz) {
    int64_t x = (int64_t)floor((p[0] - lo[0]) / cell) + dx, y = (int64_t)floor((p[1] - lo[1]) / cell) + dy,
            z = (int64_t)floor((p[2] - lo[2]) / cell) + dz;
    return (x * 73856093) ^ (y * 19349663) ^ (z * 83492791);
  };
  std::unordered_multimap<int64_t, size_t> grid;
  // The stored i is the offset of the sample's x, and so also of its normal in sampleNormals.
  for (size_t i = 0; i < samples.size(); i += 3) {
    double p[3] = {samples[i], samples[i + 1], samples[i + 2]};
    grid.emplace(key(p, 0, 0, 0), i);
  }
  OsdLimitMatch m;
  for (size_t i = 0; i < points.size(); i += 3) {
    double q[3] = {points[i], points[i + 1], points[i + 2]};
    double best = 1e30;
    size_t at = 0;
    // The block of cells grows until a candidate turns up: 27 cells at r = 1, 125 at r = 2. With
    // none by r = 63, best stays 1e30 and the distance comes out as 1e15.
    for (int r = 1; best == 1e30 && r < 64; r++)
      for (int dx = -r; dx <= r; dx++)
        for (int dy = -r; dy <= r; dy++)
          for (int dz = -r; dz <= r; dz++) {
            auto range = grid.equal_range(key(q, dx, dy, dz));
            for (auto it = range.first; it != range.second; ++it) {
              const float *s = &samples[it->second];
              double d = (s[0] - q[0]) * (s[0] - q[0]) + (s[1] - q[1]) * (s[1] - q[1]) +
                         (s[2] - q[2]) * (s[2] - q[2]);
              if (d < best)
                best = d, at = it->second;
            }
          }
    m.distance = std::max(m.distance, sqrt(best));
    if (normals) {
      const float *a = &(*normals)[i], *b = &sampleNormals[at];
      double c = a[0] * (double)b[0] + a[1] * (double)b[1] + a[2] * (double)b[2];
      // Rounding can carry the product of two unit vectors just past 1, where acos gives NaN.
      c = std::max(-1.0, std::min(1.0, c));
      m.angle = std::max(m.angle, acos(c) * 180 / M_PI);
    }
  }
  return m;
}
