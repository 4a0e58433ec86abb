// Fur growth and guide anchoring.
//
// BM_FurGrow: one segment of 64 triangles grown into strands by a slice that
// writes a constant fur packet (about 3,200 strands of 5 steps, ribbons),
// counted as strands and steps per second; the slice runs once per density
// point and once per step, as shading would.  BM_GeoGuidesAnchor: 2,000
// guides moved onto the nearest of 20,000 furred vertices (segments of 250
// vertices with their boxes), beside BM_NanoflannAnchor, a nanoflann k-d tree
// built over the same vertices and queried for the same nearest vertices.
#include <benchmark/benchmark.h>

#include <nanoflann.hpp>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/zone.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

#include "../rndr/geocache_private.h"
#include "shadebench.h"

namespace {

// Shared motion vector for all the vertices made here. They hold its address, so writing through
// one would move them all.
float gZero[3] = {0, 0, 0};

// Writes the same parameters at every sample, so the cost of shading hardly counts and the growth
// itself is measured.
KxResult ConstantFur(XObject, GV *sample) {
  FurParms *p = (FurParms *)SVFurParms(sample);
  p->spacing = 0.05f, p->length = p->lengthValue = 1.0f, p->density = 1.0f, p->width = 0.2f;
  p->maxLength = 2.0f, p->maxSegments = 8, p->grow = 1, p->rootJitter = 0.3f;
  return 0;
}
// The slice's evaluation goes in the fourth slot, after three entries left null here.
XCOMMethod gFurMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ConstantFur};

// A cache on its shared slot and one furred surface, as the render would hold them.
struct Furred {
  GeoCache cache;
  GeoSurface surface;
  RenderSettings frame;
  Furred() {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    memset(&frame, 0, sizeof frame);
    cache.useSharedSlot = 1;
    OrdInit(&cache.surfaces);
    // The surface points at the cache and frame beside it, so a Furred must stay where it was
    // made; the benchmarks create it with new and pass pointers.
    surface.cache = &cache;
    surface.frame = &frame;
    surface.refPool = BZCreateMT(12);
    surface.vfPool = BZCreateMT(20);
    surface.featurePool = BZCreateMT(4);
    // The camera stands at z = 50 and looks down -z at geometry near the z = 0 plane.
    frame.viewForward[2] = -1.0f;
    frame.cosHalfDiagonal = 0.8f;
    frame.cameraPos[0][2] = 50.0;
    frame.upAxis = 1;
    surface.vtype = VTypeAllocate("sample");
    for (const char *p : {"sample.position", "sample.ray", "surface.normal", "displace", "sample.xfrm",
                          "geometry", "fur", "particleSample", "sample.facet", "sample.bump", "shaderType"})
      VTypeAddPacket(surface.vtype, p, VTYPE_WRITE | VTYPE_READ);
    surface.furSlice = ShadeBenchSlice("bench.fur", gFurMethods);
    surface.flags1 |= GEOf1_FUR;
    surface.furReach = 1.0f;
    surface.furSpacing = 0.05f;
    surface.furSeed = 7;
    surface.xfrm0.m[0][0] = surface.xfrm0.m[1][1] = surface.xfrm0.m[2][2] = 1.0;
    // The transform is the identity, so it serves as its own inverse.
    surface.invXfrm0 = surface.xfrm0;
  }
  // The order matters: geometry is released while the cache blocks that hold its vertices and
  // polygons still exist, and those blocks go afterwards. Released pointers are cleared so that
  // later steps do not see them.
  ~Furred() {
    XObjectRelease(surface.furSlice);
    surface.furSlice = nullptr;
    GeoSurfaceReleaseGeometry(&surface);
    XObjectRelease(surface.vtype);
    surface.vtype = nullptr;
    GeoSlotFreeBlocks(&cache.sharedSlot);
    OrdFree(&cache.surfaces);
  }
  // A segment of the points, as triangles of three consecutive points when tris is set.
  GeoSegment *Segment(const std::vector<float> &xyz, bool tris) {
    GeoSegment *g = (GeoSegment *)StdAlloc(sizeof(GeoSegment));
    g->surface = &surface;
    g->flags = 3;
    // New segments go to the front, so the surface lists them in reverse order of creation.
    g->next = (GeoSegment *)surface.segments;
    surface.segments = g;
    // The box starts inside out, so the first vertex sets both ends. With no points it stays that
    // way.
    for (int k = 0; k < 3; k++)
      g->box[k] = 1e16f, g->box[3 + k] = -1e16f;
    GeoVert *last = nullptr;
    GeoPoly *lastP = nullptr;
    std::vector<GeoVert *> v;
    for (size_t i = 0; i < xyz.size(); i += 3) {
      GeoVert *x = GeoVertAlloc(&cache);
      memcpy(x->pos, &xyz[i], 12);
      memcpy(x->base, &xyz[i], 12);
      x->ref = x->pos;
      x->motion = gZero;
      x->normal[2] = 1.0f;
      (last ? last->next : g->firstVert) = x;
      last = x;
      v.push_back(x);
      for (int k = 0; k < 3; k++) {
        g->box[k] = std::min(g->box[k], x->pos[k]);
        g->box[3 + k] = std::max(g->box[3 + k], x->pos[k]);
      }
    }
    g->lastVert = last;
    g->nVrts = (int32_t)v.size();
    // One or two vertices left over at the end form no triangle.
    for (size_t i = 0; tris && i + 2 < v.size(); i += 3) {
      GeoPoly *p = GeoPolyAlloc(&cache);
      p->v[0] = v[i], p->v[1] = v[i + 1], p->v[2] = v[i + 2];
      (lastP ? lastP->next : g->firstPoly) = p;
      lastP = p;
      g->nPols++;
    }
    g->lastPoly = lastP;
    return g;
  }
};

void BM_FurGrow(benchmark::State &state) {
  if (!StartShadeBenchRun(state))
    return;
  std::vector<float> xyz;
  // Right triangles with legs of 0.5, set 2 apart on an 8 x 8 grid. The total area is 64 * 0.125 =
  // 8; at one strand per 0.05 * 0.05 that comes to the 3,200 expected.
  for (int i = 0; i < 64; i++) {
    const float x = (float)(i % 8) * 2.0f, y = (float)(i / 8) * 2.0f;
    const float t[9] = {x, y, 0, x + 0.5f, y, 0, x, y + 0.5f, 0};
    xyz.insert(xyz.end(), t, t + 9);
  }
  volatile double strands = 0, steps = 0;  // read after the frames below
  for (auto _ : state) {
    state.PauseTiming();
    Furred *f = new Furred;
    GeoSegment *g = nullptr;
    // Taken before anything that allocates in the segment and the growth: a failure there comes
    // back to this point with a nonzero result, so f must already be set for the cleanup.
    if (CKPT_BEGIN()) {
      state.SkipWithError("allocation failed");
      delete f;
      break;
    }
    g = f->Segment(xyz, true);
    state.ResumeTiming();
    GeoSegmentGenerateFur(g, &f->surface, 0);
    state.PauseTiming();
    CkptEnd();
    // Strands are counted by their root vertices. vf[3] holds the reciprocal of the step count, so
    // 0.2 adds 5 steps.
    for (GeoVert *v = g->firstVert; v; v = v->next)
      if ((v->owned & GEOVf_ROOT) && v->vf) {
        strands = strands + 1.0;
        steps = steps + 1.0 / (double)v->vf[3];
      }
    delete f;
    state.ResumeTiming();
  }
  state.counters["strands"] = benchmark::Counter(strands, benchmark::Counter::kIsRate);
  state.counters["steps"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FurGrow)->Unit(benchmark::kMillisecond);

// kVerts must be a multiple of kPerSegment; here it makes 80 segments.
const int kGuides = 2000, kVerts = 20000, kPerSegment = 250;

// Vertices on a 100 x 200 grid with jitter, guide roots somewhere above it.
void AnchorData(std::vector<float> *verts, std::vector<float> *roots) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Jitter of at most 0.4 on a unit grid keeps neighbours at least 0.6 apart along an axis. The
  // seed is fixed, so both anchor benchmarks work on the same points.
  for (int i = 0; i < kVerts; i++)
    verts->insert(verts->end(), {(float)(i % 100) + 0.4f * u(rng), (float)(i / 100) + 0.4f * u(rng), 0.0f});
  for (int i = 0; i < kGuides; i++)
    roots->insert(roots->end(), {99.0f * u(rng), 199.0f * u(rng), 0.0f});
}

void BM_GeoGuidesAnchor(benchmark::State &state) {
  if (!StartShadeBenchRun(state))
    return;
  std::vector<float> verts, roots;
  AnchorData(&verts, &roots);
  static int bin;
  for (auto _ : state) {
    state.PauseTiming();
    Furred *guide = new Furred, *furred = new Furred;
    // Both surfaces get one and the same bin address, that of a static int, so it can be compared
    // but must not be read as a MeshBin.
    guide->surface.meshBin = furred->surface.meshBin = reinterpret_cast<MeshBin *>(&bin);
    if (CKPT_BEGIN()) {
      state.SkipWithError("allocation failed");
      delete guide;
      delete furred;
      break;
    }
    // Segments of rows of the grid, so each root's box test passes a few.
    for (int s = 0; s < kVerts / kPerSegment; s++) {
      std::vector<float> part(verts.begin() + 3 * s * kPerSegment, verts.begin() + 3 * (s + 1) * kPerSegment);
      GeoSegment *g = furred->Segment(part, false);
      // Widened in x and y only, so that roots falling between the rows of two segments are still
      // inside a box.
      for (int k = 0; k < 2; k++)
        g->box[k] -= 0.5f, g->box[3 + k] += 0.5f;
    }
    // Both surfaces must belong to one cache for the anchoring to find the furred one in its list.
    // The vertices still live in furred's own cache.
    furred->surface.cache = &guide->cache;
    OrdAppend(&guide->cache.surfaces, &guide->surface);
    OrdAppend(&guide->cache.surfaces, &furred->surface);
    guide->surface.guides = (GeoGuideSet *)StdAlloc(sizeof(GeoGuideSet));
    for (int i = 0; i < kGuides; i++) {
      // The root position twice, then the +z direction, then three zeros.
      double v[12] = {roots[3 * i], roots[3 * i + 1], 0, roots[3 * i], roots[3 * i + 1], 0, 0, 0, 1, 0, 0, 0};
      GeoVert *r = GeoGuideAddRoot(&guide->surface, v);
      GeoVert *tip = GeoVertAlloc(&guide->cache);
      tip->ref = tip->pos;
      tip->motion = gZero;
      memcpy(tip->pos, r->pos, 12);
      tip->pos[2] += 1.0f;
      // Each guide has just two vertices, the root and a tip one unit above it.
      r->next = tip;
    }
    state.ResumeTiming();
    GeoGuidesAnchor(&guide->surface, nullptr, nullptr);
    state.PauseTiming();
    CkptEnd();
    // Put back before the deletes: guide goes first and takes its cache with it, and furred's
    // destructor must not be left with a pointer to that.
    furred->surface.cache = &furred->cache;
    delete guide;
    delete furred;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kGuides);
}
BENCHMARK(BM_GeoGuidesAnchor)->Unit(benchmark::kMillisecond);

// Lets nanoflann read the flat array in place. It only borrows the vector, which must outlive the
// tree.
struct Cloud {
  const std::vector<float> *xyz;
  size_t kdtree_get_point_count() const { return xyz->size() / 3; }
  float kdtree_get_pt(size_t i, size_t k) const { return (*xyz)[3 * i + k]; }
  template <class B>
  bool kdtree_get_bbox(B &) const {
    // Returning false makes nanoflann work out the bounding box itself.
    return false;
  }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3>;

void BM_NanoflannAnchor(benchmark::State &state) {
  std::vector<float> verts, roots;
  AnchorData(&verts, &roots);
  Cloud cloud = {&verts};
  size_t sum = 0;
  for (auto _ : state) {
    // The tree is built anew inside the timed loop, so the rate per guide carries a share of
    // indexing all 20,000 vertices.
    Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    for (int i = 0; i < kGuides; i++) {
      uint32_t index = 0;
      float d2 = 0.0f;
      tree.knnSearch(&roots[3 * i], 1, &index, &d2);
      // Summing the results, and using the sum after the loop, keeps the searches from being
      // optimised away.
      sum += index;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kGuides);
}
BENCHMARK(BM_NanoflannAnchor)->Unit(benchmark::kMillisecond);

}  // namespace
