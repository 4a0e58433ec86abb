// Grids of regular multiresolution quads beside OpenSubdiv (Debian's
// libosd-dev), the library a user would pick instead.
//   PsubGrid/n:        the (2^n + 1)^2 points of each of the 768 regular
//                      base quads of a 16 x 12 torus cage (two requests
//                      in a row never name the same quad), n = 3 to 5.
//   OsdPatchGrid/n:    Far::PatchTable's regular B-spline patches of the same
//                      torus evaluated (EvaluateBasis and the 16 control
//                      points) at as many points: each of its faces on
//                      a (2^n + 1)^2 grid (the cage refined once: 768 faces).
//   PsubGridThreads/k: 8 workers, each asking 64 times in a row for its own
//                      quad, interleaved; k = 0 the per-thread entries, k = 1
//                      one entry shared by all workers (under one lock, the
//                      grid read while it is held).  Counter "hits": the share
//                      of requests the entry already held.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <opensubdiv/far/patchMap.h>
#include <opensubdiv/far/patchTableFactory.h>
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

// Both directions wrap round, so the cage has 16 * 12 = 192 points and as many quads, and four
// quads meet at every point. One subdivision step splits each quad into four, which gives the 768
// base quads.
const int kNu = 16, kNv = 12;
const uint32_t kPsubOnly[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

// quads points into the channel's polygon records, so it holds good only as long as they do.
// positions, counts and indices repeat the cage as plain arrays for MakeOsd.
struct Torus {
  Mesh *mesh = nullptr;
  PSUBChannel *channel = nullptr;
  std::vector<PSQuad *> quads;
  std::vector<float> positions;
  std::vector<int> counts, indices;
};

// The regular torus at its first step with every base quad regular (the
// rebuild's passes up to the first level's marking).
Torus *MakeTorus() {
  Start();
  Torus *t = new Torus;
  t->mesh = MeshCreate();
  std::vector<Vertex *> v;
  for (int i = 0; i < kNu; i++)
    for (int j = 0; j < kNv; j++) {
      double a = 2 * M_PI * i / kNu, b = 2 * M_PI * j / kNv, r = 2 + 0.7 * cos(b);
      double p[3] = {r * cos(a), r * sin(a), 0.7 * sin(b)};
      v.push_back(MeshNewVertex(t->mesh, p));
      t->positions.insert(t->positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
    }
  PolyType *psub = PolyTypeCodeLookup(kPsubOnly[0]);
  // Point number of (i, j), wrapped in both directions. The last quad, i = 15 and j = 11, gets the
  // points 191, 11, 0 and 180, which closes the torus.
  auto at = [](int i, int j) { return ((i + kNu) % kNu) * kNv + (j + kNv) % kNv; };
  for (int i = 0; i < kNu; i++)
    for (int j = 0; j < kNv; j++) {
      int q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      Vertex *c[4] = {v[q[0]], v[q[1]], v[q[2]], v[q[3]]};
      MeshNewPolygon(t->mesh, psub, 4, c, 0);
      t->counts.push_back(4);
      t->indices.insert(t->indices.end(), q, q + 4);
    }
  MeshChangeEvent(t->mesh, 0x3);
  PSUBSetLevel(t->mesh, 6);
  PSUBChannel *ch = PSUBGeometry(t->mesh);
  ch->icData = MeshICValidate(t->mesh);
  ch->ppData = MeshPPValidate(t->mesh);
  ch->vnData = MeshVNValidate(t->mesh);
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSQuad_BuildPoly, ch, nullptr, nullptr);
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSQuad_PolyCentre, ch, nullptr, nullptr);
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSQuad_BuildEdges, ch, nullptr, nullptr);
  // Face points come first, then edge points, then vertex points: in Catmull-Clark subdivision
  // edge points are averaged from face points, and vertex points from face and edge data.
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSUBFacePoints, ch, nullptr, nullptr);
  MeshEnumerateVrts(t->mesh, 0, PSUBEdgePoints, ch, nullptr, nullptr);
  MeshEnumerateVrts(t->mesh, 0, PSUBVertexPoints, ch, t->mesh, nullptr);
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSQuad_LinkBase, ch, nullptr, nullptr);
  ch->passLevel = 1;
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSQuad_MarkRegularPoly, ch, nullptr, nullptr);
  PSQuad_PassReset(ch, 1);
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, PSQuad_FacePoints, ch, nullptr, nullptr);
  // Set before the next enumeration, whose callback reads the channel through the Torus.
  t->channel = ch;
  MeshEnumeratePols(t->mesh, 0, kPsubOnly, [](Polygon *p, void *tp, void *) -> int32_t {
    Torus *t = (Torus *)tp;
    PSUBPolyRec *r = PSUBPolyRecOf(t->channel, p);
    for (int k = 0; r && k < r->count; k++)
      if (r->quads[k].levelFlags & PSQ_REGULAR)
        t->quads.push_back(&r->quads[k]);
    return 0;
  }, t, nullptr, nullptr);
  return t;
}

// Built at the first call and kept for the rest of the run. All the benchmarks here start from
// this one torus, so the two that need a currentLevel set it again each time they start.
Torus *Shared() {
  static Torus *t = MakeTorus();
  return t;
}

void PsubGrid(benchmark::State &state) {
  Torus *t = Shared();
  int n = (int)state.range(0);
  // The base quads are level 1, so n more levels give 2^n + 1 points along a side: n = 3 sets
  // level 4 and yields 9 x 9 = 81 points.
  t->channel->state->currentLevel = 1 + n;
  // The quads keep their addresses when the level changes, so the new generation is what tells a
  // grid cached at the old level from a current one.
  t->channel->generation++;
  int64_t points = 0;
  for (auto _ : state)
    for (PSQuad *q : t->quads) {
      PSQuadGrid *g = PSQuad_Grid(t->channel, q);
      benchmark::DoNotOptimize(g->points[g->count / 2][0]);
      points += g->count;
    }
  state.SetItemsProcessed(points);
  state.counters["quads"] = (double)t->quads.size();
}
BENCHMARK(PsubGrid)->DenseRange(3, 5)->Unit(benchmark::kMicrosecond);

// Clear and AddWithWeight are the interface OpenSubdiv's templates call on a destination value: it
// is cleared, then each source is added with its weight.
struct Point {
  float p[3];
  void Clear(void * = nullptr) { p[0] = p[1] = p[2] = 0; }
  void AddWithWeight(const Point &s, float w) {
    for (int i = 0; i < 3; i++)
      p[i] += s.p[i] * w;
  }
};

// points lies in the order the patch table's vertex numbers expect: the refiner's base level, its
// refined levels one after another, then the table's local points.
struct OsdTorus {
  Far::TopologyRefiner *refiner = nullptr;
  Far::PatchTable *table = nullptr;
  Far::PatchMap *map = nullptr;
  std::vector<Point> points;
  int faces = 0;
};

// The torus refined once (its faces are the base quads' level) as regular B-spline patches.
OsdTorus *MakeOsd() {
  Torus *t = Shared();
  typedef Far::TopologyDescriptor Descriptor;
  Sdc::Options options;
  // A torus has no boundary edges, so this choice does not affect the surface.
  options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  Descriptor desc;
  desc.numVertices = (int)t->positions.size() / 3;
  desc.numFaces = (int)t->counts.size();
  desc.numVertsPerFace = t->counts.data();
  desc.vertIndicesPerFace = t->indices.data();
  OsdTorus *o = new OsdTorus;
  Far::TopologyRefiner *cage = Far::TopologyRefinerFactory<Descriptor>::Create(
      desc, Far::TopologyRefinerFactory<Descriptor>::Options(Sdc::SCHEME_CATMARK, options));
  cage->RefineUniform(Far::TopologyRefiner::UniformOptions(1));
  // The level-1 mesh as a cage of its own, so that its 768 faces are the patches.
  std::vector<Point> level0(desc.numVertices), level1(cage->GetLevel(1).GetNumVertices());
  for (int i = 0; i < desc.numVertices; i++)
    memcpy(level0[i].p, &t->positions[3 * i], sizeof level0[i].p);
  Point *in0 = level0.data(), *out1 = level1.data();
  Far::PrimvarRefiner(*cage).Interpolate(1, in0, out1);
  const Far::TopologyLevel &L1 = cage->GetLevel(1);
  std::vector<int> counts, indices;
  // Vertex numbers from GetFaceVertices count within the level, so they index level1 directly and
  // serve unchanged as the new cage's numbers.
  for (int f = 0; f < L1.GetNumFaces(); f++) {
    Far::ConstIndexArray fv = L1.GetFaceVertices(f);
    counts.push_back(fv.size());
    for (int k = 0; k < fv.size(); k++)
      indices.push_back(fv[k]);
  }
  Descriptor d1;
  d1.numVertices = (int)level1.size();
  d1.numFaces = (int)counts.size();
  d1.numVertsPerFace = counts.data();
  d1.vertIndicesPerFace = indices.data();
  o->refiner = Far::TopologyRefinerFactory<Descriptor>::Create(
      d1, Far::TopologyRefinerFactory<Descriptor>::Options(Sdc::SCHEME_CATMARK, options));
  delete cage;
  // Every vertex of this cage has four faces, so there is no irregular feature for the adaptive
  // refinement to isolate.
  o->refiner->RefineAdaptive(Far::TopologyRefiner::AdaptiveOptions(1));
  Far::PatchTableFactory::Options popt;
  popt.endCapType = Far::PatchTableFactory::Options::ENDCAP_BSPLINE_BASIS;
  o->table = Far::PatchTableFactory::Create(*o->refiner, popt);
  int refined = o->refiner->GetNumVerticesTotal(), local = o->table->GetNumLocalPoints();
  o->points.resize((size_t)refined + local);
  std::copy(level1.begin(), level1.end(), o->points.begin());
  Far::PrimvarRefiner pr(*o->refiner);
  Point *src = o->points.data();
  // Each level is computed from the one before it and written straight after it; dst then becomes
  // the next source. With no refined levels the loop does not run.
  for (int l = 1; l <= o->refiner->GetMaxLevel(); l++) {
    Point *dst = src + o->refiner->GetLevel(l - 1).GetNumVertices();
    pr.Interpolate(l, src, dst);
    src = dst;
  }
  if (local) {
    Point *all = o->points.data(), *extra = o->points.data() + refined;
    o->table->ComputeLocalPointValues(all, extra);
  }
  o->map = new Far::PatchMap(*o->table);
  o->faces = d1.numFaces;
  return o;
}

void OsdPatchGrid(benchmark::State &state) {
  static OsdTorus *o = MakeOsd();
  int side = (1 << state.range(0)) + 1;
  std::vector<float> out(3 * (size_t)side * side);
  int64_t points = 0;
  for (auto _ : state) {
    for (int f = 0; f < o->faces; f++) {
      for (int r = 0; r < side; r++)
        for (int c = 0; c < side; c++) {
          // u and v reach exactly 1 at the last column and row. Twenty weights is the size of
          // OpenSubdiv's largest patch basis; the regular patches fill 16.
          float u = (float)c / (side - 1), v = (float)r / (side - 1), w[20], ws[20], wt[20];
          const Far::PatchTable::PatchHandle *h = o->map->FindPatch(f, u, v);
          o->table->EvaluateBasis(*h, u, v, w, ws, wt);
          Far::ConstIndexArray cv = o->table->GetPatchVertices(*h);
          float *p = &out[3 * (size_t)(r * side + c)];
          p[0] = p[1] = p[2] = 0;
          for (int k = 0; k < cv.size(); k++)
            for (int a = 0; a < 3; a++)
              p[a] += w[k] * o->points[cv[k]].p[a];
        }
      benchmark::DoNotOptimize(out[out.size() / 2]);
      points += (int64_t)side * side;
    }
  }
  state.SetItemsProcessed(points);
  state.counters["patches"] = o->faces;
}
BENCHMARK(OsdPatchGrid)->DenseRange(3, 5)->Unit(benchmark::kMicrosecond);

void PsubGridThreads(benchmark::State &state) {
  Torus *t = Shared();
  bool shared = state.range(0) != 0;
  t->channel->state->currentLevel = 1 + 4;
  t->channel->generation++;
  // held and sharedPoints are the shared entry and are touched only under lock. The counters are
  // atomic because asked, and with k = 0 also hits, change outside it.
  std::mutex lock;
  PSQuad *held = nullptr;
  std::vector<float> sharedPoints;
  std::atomic<int64_t> hits{0}, asked{0};
  for (auto _ : state) {
    std::vector<std::thread> workers;
    // w is captured by value, since the loop changes it while earlier workers may be running.
    for (int w = 0; w < 8; w++)
      workers.emplace_back([&, w] {
        CkptInitialize();
        // The workers take quads 0, 7, 14 and so on up to 49, so no two ask for the same one.
        PSQuad *q = t->quads[(size_t)w * 7 % t->quads.size()];
        for (int r = 0; r < 64; r++) {
          asked++;
          if (!shared) {
            // Looked at before the request, which may itself replace the entry. If the entry then
            // keeps its quad, a worker misses once and hits 63 times out of 64, a share of about
            // 0.984.
            PSQuadGrid *before = PSQuad_GridCache(t->channel->state);
            bool hit = before && before->quad == q;
            PSQuadGrid *g = PSQuad_Grid(t->channel, q);
            benchmark::DoNotOptimize(g->points[g->count - 1][2]);
            hits += hit;
          } else {
            // Held to the end of this branch, so that no other worker refills sharedPoints between
            // the test of held and the read of its last float.
            std::lock_guard<std::mutex> guard(lock);
            if (held == q) {
              hits++;
            } else {
              PSQuadGrid *g = PSQuad_Grid(t->channel, q);
              g->quad = nullptr;  // the one shared entry: computed again for every new quad
              // Copied, since g belongs to the worker that asked: 17 x 17 = 289 points make 867
              // floats.
              sharedPoints.assign(&g->points[0][0], &g->points[0][0] + 3 * g->count);
              held = q;
            }
            benchmark::DoNotOptimize(sharedPoints.back());
          }
          std::this_thread::yield();
        }
      });
    for (std::thread &w : workers)
      w.join();
  }
  state.counters["hits"] = asked ? (double)hits / (double)asked : 0;
}
// Wall-clock time is needed because the work happens in the workers, not in the thread whose CPU
// time the benchmark would otherwise report.
BENCHMARK(PsubGridThreads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
