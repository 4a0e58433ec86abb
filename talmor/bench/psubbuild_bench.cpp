// Multiresolution channel updates beside OpenSubdiv (Debian's libosd-dev),
// the library a user would pick instead.  The cage: a 100 x 50 quad torus
// (5,000 quads), subdivided to level L (argument; level 5 is about 5
// million nodes).
//   PsubKind0/L:       a full position pass (change bits 0x20), redisplaced.
//   PsubKind1/L:       the level raised from L - 1 to L (split, position
//                      pass, carry of the one layer); the rebuild at L - 1
//                      before each run is not timed.
//   PsubKind2/L:       a full rebuild of the records and a position pass.
//   OsdRefine/L:       Far::TopologyRefiner RefineUniform(L) of the cage and
//                      PrimvarRefiner::Interpolate of the positions through
//                      every level.
//   PsubMoved/L:       1 % of the cage vertices moved, the position-only
//                      update (0xA0 over the marked vertices); beside it
//                      PsubKind0 is the full pass.
//   PsubRenderLevel:   PSUBApplyRenderLevel raise to 4 and restore to 2 on a
//                      sculpted level-4 mesh (what a render pays per mesh).
// Counters: items are nodes (OpenSubdiv: refined vertices); "bytesPerNode"
// counts the node, its list entry, its base position and its share of the
// quads.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <talmor/poly.h>
#include <talmor/ptch.h>

#include "../mesh/meshint.h"
#include "../ptch/ptchint.h"
#include "meshbench.h"

namespace {

using namespace OpenSubdiv;

const int kNu = 100, kNv = 50;

struct Cage {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<float> positions;
  std::vector<int> counts, indices;
};

Cage *MakeCage(int level, int multi) {
  Start();
  Cage *c = new Cage;
  c->mesh = MeshCreate();
  for (int i = 0; i < kNu; i++)
    for (int j = 0; j < kNv; j++) {
      double a = 2 * M_PI * i / kNu, b = 2 * M_PI * j / kNv, r = 2 + 0.7 * cos(b);
      double p[3] = {r * cos(a), r * sin(a), 0.7 * sin(b) + 0.01 * ((i * j) % 7)};
      c->points.push_back(MeshNewVertex(c->mesh, p));
      c->positions.insert(c->positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
    }
  PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  auto at = [](int i, int j) { return ((i + kNu) % kNu) * kNv + (j + kNv) % kNv; };
  for (int i = 0; i < kNu; i++)
    for (int j = 0; j < kNv; j++) {
      int q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      Vertex *v[4] = {c->points[q[0]], c->points[q[1]], c->points[q[2]], c->points[q[3]]};
      MeshNewPolygon(c->mesh, psub, 4, v, 0);
      c->counts.push_back(4);
      c->indices.insert(c->indices.end(), q, q + 4);
    }
  MeshChangeEvent(c->mesh, 0x3);
  PSUBSetMultiReso(c->mesh, multi);
  PSUBSetLevel(c->mesh, level);
  PSUBSetCurrentLevel(c->mesh, level);
  PSUBGeometry(c->mesh);
  return c;
}

void Done(Cage *c) {
  MeshDestroy(c->mesh);
  delete c;
}

void Count(benchmark::State &state, PSUBChannel *ch) {
  double n = (double)ch->nodes.count, quads = ch->corners / 4.0;
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)ch->nodes.count);
  state.counters["nodes"] = n;
  state.counters["bytesPerNode"] =
      n > 0 ? (n * (sizeof(PSUBNode) + sizeof(void *) + sizeof(float[3])) + quads * sizeof(PSQuad)) / n : 0;
}

void PsubKind0(benchmark::State &state) {
  Cage *c = MakeCage((int)state.range(0), 1);
  PSUBChannel *ch = PSUBGeometry(c->mesh);
  for (auto _ : state)
    benchmark::DoNotOptimize(PSUBChannelUpdate(ch, 0x20));
  Count(state, ch);
  Done(c);
}

void PsubKind1(benchmark::State &state) {
  int L = (int)state.range(0);
  Cage *c = MakeCage(L - 1, 1);
  PSUBChannel *ch = PSUBGeometry(c->mesh);
  PSUBData *d = ch->state;
  for (auto _ : state) {
    state.PauseTiming();
    d->level = d->currentLevel = L - 1;
    ch->flags &= (uint8_t)~0x1;
    PSUBChannelUpdate(ch, 0x3);
    d->level = d->currentLevel = L;
    state.ResumeTiming();
    benchmark::DoNotOptimize(PSUBChannelUpdate(ch, 0x3));
  }
  Count(state, ch);
  Done(c);
}

void PsubKind2(benchmark::State &state) {
  Cage *c = MakeCage((int)state.range(0), 1);
  PSUBChannel *ch = PSUBGeometry(c->mesh);
  for (auto _ : state) {
    ch->flags &= (uint8_t)~0x1;
    benchmark::DoNotOptimize(PSUBChannelUpdate(ch, 0x3));
  }
  Count(state, ch);
  Done(c);
}

struct Point {
  float p[3];
  void Clear(void * = nullptr) { p[0] = p[1] = p[2] = 0; }
  void AddWithWeight(const Point &s, float w) {
    for (int i = 0; i < 3; i++)
      p[i] += s.p[i] * w;
  }
};

void OsdRefine(benchmark::State &state) {
  int L = (int)state.range(0);
  Cage *c = MakeCage(1, 0);
  typedef Far::TopologyDescriptor Descriptor;
  Sdc::Options options;
  options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  Descriptor desc;
  desc.numVertices = (int)c->positions.size() / 3;
  desc.numFaces = (int)c->counts.size();
  desc.numVertsPerFace = c->counts.data();
  desc.vertIndicesPerFace = c->indices.data();
  int64_t verts = 0;
  for (auto _ : state) {
    Far::TopologyRefiner *r = Far::TopologyRefinerFactory<Descriptor>::Create(
        desc, Far::TopologyRefinerFactory<Descriptor>::Options(Sdc::SCHEME_CATMARK, options));
    r->RefineUniform(Far::TopologyRefiner::UniformOptions(L));
    std::vector<Point> all((size_t)r->GetNumVerticesTotal());
    memcpy(all.data(), c->positions.data(), sizeof(float) * c->positions.size());
    Far::PrimvarRefiner pr(*r);
    Point *src = all.data();
    for (int l = 1; l <= L; l++) {
      Point *dst = src + r->GetLevel(l - 1).GetNumVertices();
      pr.Interpolate(l, src, dst);
      src = dst;
    }
    verts = r->GetLevel(L).GetNumVertices();
    benchmark::DoNotOptimize(all.back().p[0]);
    delete r;
  }
  state.SetItemsProcessed((int64_t)state.iterations() * verts);
  state.counters["nodes"] = (double)verts;
  Done(c);
}

void PsubMoved(benchmark::State &state) {
  Cage *c = MakeCage((int)state.range(0), 1);
  PSUBChannel *ch = PSUBGeometry(c->mesh);
  size_t n = c->points.size(), moved = n / 100;
  uint32_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    MeshMarkVrts(c->mesh, 0, 0x400u << 16, NULL, NULL, NULL);
    for (size_t k = 0; k < moved; k++) {
      seed = seed * 1664525u + 1013904223u;
      Vertex *v = c->points[(seed >> 8) % n];
      double p[3];
      MeshVertexPos(c->mesh, v, p);
      p[2] += 0.001;
      MeshVertexSet(c->mesh, v, p);
      MeshMarkVertex(v, 0x400);
    }
    MeshChangeEvent(c->mesh, 0x20);
    MeshPPValidate(c->mesh);
    state.ResumeTiming();
    benchmark::DoNotOptimize(PSUBChannelUpdate(ch, 0xA0));
  }
  Count(state, ch);
  state.counters["movedVertices"] = (double)moved;
  Done(c);
}

void PsubRenderLevel(benchmark::State &state) {
  Cage *c = MakeCage(4, 1);
  PSUBSetCurrentLevel(c->mesh, 2);
  PSUBChannel *ch = PSUBGeometry(c->mesh);
  for (uint32_t i = 0; i < ch->nodes.count; i += 17) {
    PSUB_NODE(ch, i)->pos[2] += 0.01f;
    PSUBNodeBake(ch, PSUB_NODE(ch, i));
  }
  PSUBChannelUpdate(ch, 0x20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PSUBApplyRenderLevel(c->mesh, 4));
    benchmark::DoNotOptimize(PSUBApplyRenderLevel(c->mesh, 2));
  }
  Count(state, ch);
  Done(c);
}

}  // namespace

BENCHMARK(PsubKind0)->DenseRange(3, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(PsubKind1)->DenseRange(3, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(PsubKind2)->DenseRange(3, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(OsdRefine)->DenseRange(3, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(PsubMoved)->DenseRange(3, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(PsubRenderLevel)->Unit(benchmark::kMillisecond);
