// OpenSubdiv's uniform refinement of a test cage.
#include "osdoracle.h"

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

namespace {

using namespace OpenSubdiv;

struct Point {
  float p[3] = {0, 0, 0};
  void Clear(void * = nullptr) { p[0] = p[1] = p[2] = 0; }
  void AddWithWeight(const Point &s, float w) {
    for (int i = 0; i < 3; i++)
      p[i] += s.p[i] * w;
  }
};

}  // namespace

std::vector<float> OsdRefine(const OsdCage &cage, int level, int *faceCount) {
  typedef Far::TopologyDescriptor Descriptor;
  Sdc::Options options;
  options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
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
  Far::TopologyRefiner *refiner = Far::TopologyRefinerFactory<Descriptor>::Create(
      desc, Far::TopologyRefinerFactory<Descriptor>::Options(Sdc::SCHEME_CATMARK, options));
  Far::TopologyRefiner::UniformOptions uniform(level);
  uniform.orderVerticesFromFacesFirst = true;
  refiner->RefineUniform(uniform);
  std::vector<Point> src(desc.numVertices);
  for (int i = 0; i < desc.numVertices; i++)
    for (int k = 0; k < 3; k++)
      src[i].p[k] = cage.positions[3 * i + k];
  Far::PrimvarRefiner primvar(*refiner);
  std::vector<Point> dst;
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
