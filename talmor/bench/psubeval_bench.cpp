// Multiresolution evaluation and walks beside the baselines a user would
// pick instead.
//   PsubTraceList/L:     the traced node list with its index map of every
//                        polygon of a 12 x 8 torus (uniform refinement) at
//                        level L, list positions through the sparse array.
//   FrontSearchList/L:   the same lists and maps with each corner's
//                        position found by searching the list from the
//                        front (the same output).
//   PsubNodeWalk/k:      the node walk (positions and normals, the normal
//                        cache emptied first) of a 32 x 32 torus at level 6
//                        (about a million nodes): k = 0 serially, else on
//                        k worker threads.
//   PsubTessellate/L:    the tessellation (positions and normals) of every
//                        polygon of the 12 x 8 torus at level L, in points
//                        per second.
//   OsdSurface/L:        OpenSubdiv's Bfr::Surface (Debian's libosd-dev)
//                        evaluating positions and derivatives at as many
//                        points per face (a 2^(L-1) x 2^(L-1) tessellation
//                        of each of the four quads of the refined face).
//   PsubTemplateBytes:   the size of the template of 255-gons at level 8
//                        (m = 128) from its layout, as the counter "bytes".
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <opensubdiv/bfr/refinerSurfaceFactory.h>
#include <opensubdiv/bfr/surface.h>
#include <opensubdiv/bfr/tessellation.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <brevik/heap.h>
#include <talmor/poly.h>
#include <talmor/ptch.h>

#include "../mesh/meshint.h"
#include "../ptch/ptchint.h"
#include "meshbench.h"

namespace {

using namespace OpenSubdiv;

struct Torus {
  Mesh *mesh = nullptr;
  std::vector<Polygon *> polygons;
  std::vector<float> positions;
  std::vector<int> counts, indices;
};

Torus *MakeTorus(int nu, int nv, int level) {
  Start();
  Torus *t = new Torus;
  t->mesh = MeshCreate();
  std::vector<Vertex *> v;
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      double a = 2 * M_PI * i / nu, b = 2 * M_PI * j / nv, r = 2 + 0.7 * cos(b);
      double p[3] = {r * cos(a), r * sin(a), 0.7 * sin(b)};
      v.push_back(MeshNewVertex(t->mesh, p));
      t->positions.insert(t->positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
    }
  PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  auto at = [&](int i, int j) { return ((i + nu) % nu) * nv + (j + nv) % nv; };
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      int q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      Vertex *c[4] = {v[q[0]], v[q[1]], v[q[2]], v[q[3]]};
      t->polygons.push_back(MeshNewPolygon(t->mesh, psub, 4, c, 0));
      t->counts.push_back(4);
      t->indices.insert(t->indices.end(), q, q + 4);
    }
  MeshChangeEvent(t->mesh, 0x3);
  PSUBSetMultiReso(t->mesh, 1);
  PSUBSetLevel(t->mesh, level);
  PSUBSetCurrentLevel(t->mesh, level);
  PSUBUpdateTopology(t->mesh);
  return t;
}

Torus *Small(int level) {
  static Torus *cache[9];
  if (!cache[level])
    cache[level] = MakeTorus(12, 8, level);
  return cache[level];
}

void PsubTraceList(benchmark::State &state) {
  Torus *t = Small((int)state.range(0));
  std::vector<uint16_t> map(65535);
  int64_t nodes = 0;
  for (auto _ : state) {
    for (Polygon *p : t->polygons) {
      int32_t count = 0, written = 0;
      PSUBNode **list = (PSUBNode **)PSUBPolyNodeTraceListN(t->mesh, p, 0, &count, nullptr, &written, map.data(),
                                                           (int32_t)map.size());
      nodes += count;
      benchmark::DoNotOptimize(map.data());
      if (list)
        FreeHeap(list, sizeof(PSUBNode *) * (size_t)count);
    }
  }
  state.counters["nodes"] = benchmark::Counter((double)nodes, benchmark::Counter::kIsRate);
}
BENCHMARK(PsubTraceList)->DenseRange(4, 6)->Unit(benchmark::kMillisecond);

// The same list and map, each position searched from the front of the list.
void FrontSearchList(benchmark::State &state) {
  Torus *t = Small((int)state.range(0));
  int32_t level = (int32_t)state.range(0);
  PSUBChannel *ch = PSUBGeometry(t->mesh);
  std::vector<uint16_t> map;
  std::vector<PSUBNode *> list;
  int64_t nodes = 0;
  for (auto _ : state) {
    for (Polygon *p : t->polygons) {
      PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
      PSQuad *S = PSQuad_FirstAtLevel(r, level);
      list.clear(), map.clear();
      for (PSQuad *q = S; q;) {
        for (int k = 0; k < 4; k++) {
          PSUBNode *n = q->corner[k];
          size_t at = (size_t)(std::find(list.begin(), list.end(), n) - list.begin());
          if (at == list.size())
            list.push_back(n);
          map.push_back((uint16_t)at);
        }
        q = q->next;
        if (q == S)
          break;
      }
      nodes += (int64_t)list.size();
      benchmark::DoNotOptimize(map.data());
    }
  }
  state.counters["nodes"] = benchmark::Counter((double)nodes, benchmark::Counter::kIsRate);
}
BENCHMARK(FrontSearchList)->DenseRange(4, 6)->Unit(benchmark::kMillisecond);

int32_t Touch(void *user, PSUBChannel *, Polygon *, PSUBNode *, PSQuad *, uint32_t, float *pos, float *,
              float *normal, float) {
  benchmark::DoNotOptimize(pos[0] + normal[0]);
  (void)user;
  return 0;
}

void PsubNodeWalk(benchmark::State &state) {
  static Torus *big = MakeTorus(32, 32, 6);
  int32_t workers = (int32_t)state.range(0);
  int32_t before = MeshWalkSetWorkers(workers ? workers : 1);
  int64_t nodes = 0;
  PSUBChannel *ch = PSUBGeometry(big->mesh);
  for (auto _ : state) {
    PSUBClearNodeNormal(ch, nullptr);  // every run computes its normals
    PSUBEnumerateNodes(big->mesh, 0, Touch, workers ? 0x13 : 0x3, nullptr, nullptr);
    nodes += PSUBNodeNum(big->mesh);
  }
  MeshWalkSetWorkers(before);
  state.counters["nodes"] = benchmark::Counter((double)nodes, benchmark::Counter::kIsRate);
}
BENCHMARK(PsubNodeWalk)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void PsubTessellate(benchmark::State &state) {
  Torus *t = Small((int)state.range(0));
  int64_t points = 0;
  for (auto _ : state)
    for (Polygon *p : t->polygons) {
      PolyTess tess = {};
      tess.request = POLYTESS_NORMALS;
      PSUBTessellate(p, t->mesh, &tess);
      points += tess.vertexCount;
      benchmark::DoNotOptimize(tess.positions);
    }
  state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
}
BENCHMARK(PsubTessellate)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void OsdSurface(benchmark::State &state) {
  Torus *t = Small((int)state.range(0));
  Far::TopologyDescriptor desc;
  desc.numVertices = (int)(t->positions.size() / 3);
  desc.numFaces = (int)t->counts.size();
  desc.numVertsPerFace = t->counts.data();
  desc.vertIndicesPerFace = t->indices.data();
  using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
  Sdc::Options opts;
  opts.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  Far::TopologyRefiner *r = Factory::Create(desc, Factory::Options(Sdc::SCHEME_CATMARK, opts));
  Bfr::RefinerSurfaceFactory<> factory(*r);
  Bfr::Surface<float> surface;
  Bfr::Surface<float>::PointDescriptor pd(3);
  std::vector<float> patch, uv, out;
  int rate = 2 << ((int)state.range(0) - 1);  // the template's 2m samples along each edge
  int64_t points = 0;
  for (auto _ : state)
    for (int f = 0; f < (int)t->counts.size(); f++) {
      if (!factory.InitVertexSurface(f, &surface))
        continue;
      patch.resize(3 * (size_t)surface.GetNumPatchPoints());
      surface.PreparePatchPoints(t->positions.data(), pd, patch.data(), pd);
      Bfr::Tessellation tess(surface.GetParameterization(), rate);
      uv.resize(2 * (size_t)tess.GetNumCoords());
      out.resize(9 * (size_t)tess.GetNumCoords());
      tess.GetCoords(uv.data());
      for (int i = 0; i < tess.GetNumCoords(); i++)
        surface.Evaluate(&uv[2 * i], patch.data(), pd, &out[9 * i], &out[9 * i + 3], &out[9 * i + 6]);
      points += tess.GetNumCoords();
      benchmark::DoNotOptimize(out.data());
    }
  delete r;
  state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
}
BENCHMARK(OsdSurface)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

// The template's layout for n sides and m segments: samples and n corner
// entries (index and weight) per vertex, quads and ring (too large to build
// here: about 8.6 GB for n = 255, m = 128).
void PsubTemplateBytes(benchmark::State &state) {
  const double n = 255, m = 128;
  double V = n * m * (m + 1) + 1, Q = n * m * m, R = 2 * n * m, bytes = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(bytes = V * (sizeof(SUBDSample) + n * (sizeof(uint32_t) + sizeof(float))) +
                                     Q * sizeof(uint32_t[4]) + R * sizeof(uint32_t));
  state.counters["vertices"] = V;
  state.counters["bytes"] = bytes;
}
BENCHMARK(PsubTemplateBytes)->Iterations(1);

}  // namespace
