// Primary and shadow rays through the geometry cache: RayTraceSurfacesFlat
// (no hit fill; each thread's query set up per ray as the render sets up
// its own, RetraceQuery) beside Embree's rtcIntersect1 and rtcOccluded1 (scene flag
// none, build quality medium) on the same triangles and rays: a 512 x 512
// pinhole camera over the cube on a plane and over a soup of 10^6 small
// triangles, 1 and 8 threads, in rays per second.  Shadow rays are opacity
// queries from the visible points toward a point light.  Beside them, the
// same walk over other trees of the soup, to part what the trees cost from
// what the walk costs: the soup as one segment (our tree over all of it),
// and each segment's tree (or the one segment's) made by Embree's builder
// instead (rtcBuildBVH with the settings of Embree's own triangle hierarchy: build
// quality medium, four children a node, traversal and intersection cost 1,
// a leaf's cost counted in blocks of four triangles, leaves of at most
// four) in the same packed form; such a case's label gives its segment
// trees' surface-area cost (an inner lane its area, a leaf lane its
// triangles times its area; over the segment's area, averaged by it).
// Embree's own walk runs on the soup twice: in the hierarchy it chooses
// for the processor (eight-wide where AVX runs) and in its four-wide one.
// Last, volume rays: appending and flattening n steps beside a
// geometrically growing std::vector with the same composite.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <embree3/rtcore_builder.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <brevik/ckpt.h>

#include "../tests/support/tracebench.h"

namespace {

constexpr int kSide = 512;

struct Bench : TraceBenchScene {
  std::vector<float> rays;    // primary: origin, direction
  std::vector<float> shadow;  // from the primary hits toward the light
  double cost = 0;            // the soup's segment trees' surface-area cost
};

// Embree's builder's nodes and leaves, as its callbacks make them.
struct BuiltNode {
  unsigned leaf, n;  // a leaf's triangles, or an inner node's children
  void *kid[4];
  RTCBounds box[4];
  unsigned prim[4];
};

void *NewBuiltNode(RTCThreadLocalAllocator a, unsigned n, void *) {
  BuiltNode *x = (BuiltNode *)rtcThreadLocalAlloc(a, sizeof(BuiltNode), 16);
  x->leaf = 0, x->n = n;
  return x;
}
void SetBuiltKids(void *node, void **kids, unsigned n, void *) { std::copy(kids, kids + n, ((BuiltNode *)node)->kid); }
void SetBuiltBoxes(void *node, const RTCBounds **b, unsigned n, void *) {
  for (unsigned i = 0; i < n; i++)
    ((BuiltNode *)node)->box[i] = *b[i];
}
void *NewBuiltLeaf(RTCThreadLocalAllocator a, const RTCBuildPrimitive *p, size_t n, void *) {
  BuiltNode *x = (BuiltNode *)rtcThreadLocalAlloc(a, sizeof(BuiltNode), 16);
  x->leaf = 1, x->n = (unsigned)n;
  for (size_t i = 0; i < n; i++)
    x->prim[i] = p[i].primID;
  return x;
}

// Embree's inner node x as a build-form node of segment g (the corner
// table old in the order before), its leaves' corners appended to g's
// table; a lane order for each ray octant: its lanes by their centres along
// the octant's signs, the empty ones last.
GeoMult *FromBuilt(TraceScene &s, GeoSegment *g, GeoVert *const *old, const BuiltNode *x) {
  GeoMult *m = (GeoMult *)aligned_alloc(16, sizeof(GeoMult));
  memset(m, 0, sizeof *m);
  s.blocks.push_back(m);
  float c[4][3];
  for (unsigned l = 0; l < 4; l++) {
    const RTCBounds empty = {GEO_EMPTY_MIN, GEO_EMPTY_MIN, GEO_EMPTY_MIN, 0, GEO_EMPTY_MAX, GEO_EMPTY_MAX, GEO_EMPTY_MAX, 0};
    const RTCBounds b = l < x->n ? x->box[l] : empty;
    m->minX[l] = b.lower_x, m->minY[l] = b.lower_y, m->minZ[l] = b.lower_z;
    m->maxX[l] = b.upper_x, m->maxY[l] = b.upper_y, m->maxZ[l] = b.upper_z;
    c[l][0] = b.lower_x + b.upper_x, c[l][1] = b.lower_y + b.upper_y, c[l][2] = b.lower_z + b.upper_z;
    const BuiltNode *k = l < x->n ? (const BuiltNode *)x->kid[l] : nullptr;
    if (k && !k->leaf)
      m->child[l] = FromBuilt(s, g, old, k);
    if (!k || !k->leaf)
      continue;
    m->child[l] = g->corners + g->vrtIdx;
    m->count[l] = (uint16_t)k->n;
    for (unsigned i = 0; i < 3 * k->n; i++)
      g->corners[g->vrtIdx++] = old[3 * k->prim[i / 3] + i % 3];
  }
  for (int o = 0; o < 8; o++) {
    int p[4] = {0, 1, 2, 3};
    auto key = [&](int l) {
      return l < (int)x->n ? (o & 4 ? c[l][0] : -c[l][0]) + (o & 2 ? c[l][1] : -c[l][1]) + (o & 1 ? c[l][2] : -c[l][2])
                           : 1e30f;
    };
    std::stable_sort(p, p + 4, [&](int a, int b) { return key(a) < key(b); });
    m->order[o] = (uint8_t)(p[0] | p[1] << 2 | p[2] << 4 | p[3] << 6);
  }
  return m;
}

// Segment g's tree made again by Embree's builder (see the top), its
// corner table and leaf block in the new tree's leaf order.
void EmbreeSegmentTree(TraceScene &s, RTCDevice device, GeoSegment *g) {
  const size_t n = (size_t)g->nPols;
  std::vector<GeoVert *> old(g->corners, g->corners + 3 * n);
  std::vector<RTCBuildPrimitive> prims(n);
  for (size_t i = 0; i < n; i++) {
    float b[6];
    TraceScene::Empty(b);
    for (int k = 0; k < 3; k++)
      TraceScene::Grow(b, old[3 * i + k]->pos), TraceScene::Grow(b, old[3 * i + k]->pos);
    prims[i] = {b[0], b[1], b[2], 0, b[3], b[4], b[5], (unsigned)i};
  }
  RTCBVH bvh = rtcNewBVH(device);
  RTCBuildArguments a = rtcDefaultBuildArguments();
  a.buildQuality = RTC_BUILD_QUALITY_MEDIUM;
  a.maxBranchingFactor = 4;
  a.maxDepth = 20;  // our walk's stack holds the pending entries of 21 levels
  a.sahBlockSize = a.minLeafSize = a.maxLeafSize = 4;
  a.traversalCost = a.intersectionCost = 1.0f;
  a.bvh = bvh;
  a.primitives = prims.data();
  a.primitiveCount = a.primitiveArrayCapacity = n;
  a.createNode = NewBuiltNode, a.setNodeChildren = SetBuiltKids, a.setNodeBounds = SetBuiltBoxes;
  a.createLeaf = NewBuiltLeaf;
  const BuiltNode *root = (const BuiltNode *)rtcBuildBVH(&a);
  const BuiltNode one = {0, 1, {(void *)root}, {{g->box[0], g->box[1], g->box[2], 0, g->box[3], g->box[4], g->box[5], 0}}, {}};
  g->vrtIdx = 0;
  GeoMult *m = FromBuilt(s, g, old.data(), root->leaf ? &one : root);
  rtcReleaseBVH(bvh);
  GeoSegmentFillLeafBlock(g);
  GeoPackedNode *packed = (GeoPackedNode *)aligned_alloc(64, GeoBoxTreeCount(m) * sizeof(GeoPackedNode));
  s.blocks.push_back(packed);
  uint32_t w = 0;
  GeoBoxTreePack(m, packed, nullptr, &w, nullptr, g->corners);
  g->packedNodes = packed;
}

double HalfArea(const float lo[3], const float hi[3]) {
  const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
  return x * y + y * z + z * x;
}

// The surface-area cost of packed node i's subtree, its box's half area a.
double TreeCost(const GeoPackedNode *nodes, uint32_t i, double a) {
  const GeoPackedNode &n = nodes[i];
  double c = a;
  for (int l = 0; l < 4; l++) {
    const float lo[3] = {n.minX[l], n.minY[l], n.minZ[l]}, hi[3] = {n.maxX[l], n.maxY[l], n.maxZ[l]};
    if (lo[0] <= hi[0])
      c += n.count[l] ? n.count[l] * HalfArea(lo, hi) : TreeCost(nodes, n.child[l], HalfArea(lo, hi));
  }
  return c;
}

// 0: the cube on a plane; 1: the soup of 10^6 triangles; 2: the soup, its
// segments' trees by Embree's builder; 3: the soup as one segment; 4: the
// same, its tree by Embree's builder; 5: the soup, Embree's own scene a
// four-wide hierarchy (where its processor's choice may be eight-wide).
Bench &Make(int which) {
  static Bench made[6];
  Bench &b = made[which];
  if (b.ours)
    return b;
  if (!OPAL_CkptData())
    CkptInitialize();
  b.Build(which ? 1 : 0, which == 3 || which == 4 ? 1u << 20 : 4096, which == 5 ? "tri_accel=bvh4.triangle4" : nullptr);
  double area = 0;
  for (GeoSegment *g : which ? b.ours->segments : std::vector<GeoSegment *>()) {
    if (which == 2 || which == 4)
      EmbreeSegmentTree(*b.ours, b.device, g);
    const double a = HalfArea(g->box, g->box + 3);
    b.cost += TreeCost(g->packedNodes, 0, a), area += a;
  }
  b.cost /= which ? area : 1.0;
  const float light[3] = {3.0f, 2.0f, 9.0f};
  const float *cam = b.cam;
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      float d[3];
      b.Pixel(kSide, x, y, d);
      b.rays.insert(b.rays.end(), cam, cam + 3);
      b.rays.insert(b.rays.end(), d, d + 3);
      TraceRay q;
      b.ours->Trace(&q, cam, d, 0u);
      if (q.hit.surface) {
        float p[3], l[3];
        for (int k = 0; k < 3; k++)
          p[k] = cam[k] + q.tFar * d[k], l[k] = light[k] - p[k];
        b.shadow.insert(b.shadow.end(), p, p + 3);
        b.shadow.insert(b.shadow.end(), l, l + 3);
      }
    }
  return b;
}

void Report(benchmark::State &state, size_t rays, double cost = 0) {
  state.SetItemsProcessed((int64_t)(state.iterations() * (rays / state.threads())));
  if (cost)
    state.SetLabel("tree cost " + std::to_string(cost));
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * (rays / state.threads()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_OursPrimary(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.rays.size() / 6;
  TraceRay q;
  InitTraceQuery(&q, &b.rays[0], &b.rays[3], 0u);
  for (auto _ : state) {
    int hits = 0;
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      b.ours->Retrace(&q, &b.rays[6 * i], &b.rays[6 * i + 3], 0u);
      hits += q.hit.surface != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, n, b.cost);
}

void BM_EmbreePrimary(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.rays.size() / 6;
  for (auto _ : state) {
    int hits = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      const float *r = &b.rays[6 * i];
      RTCRayHit rh;
      rh.ray.org_x = r[0], rh.ray.org_y = r[1], rh.ray.org_z = r[2];
      rh.ray.dir_x = r[3], rh.ray.dir_y = r[4], rh.ray.dir_z = r[5];
      rh.ray.tnear = 1e-4f, rh.ray.tfar = 1e16f, rh.ray.mask = ~0u, rh.ray.flags = 0, rh.ray.time = 0;
      rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(b.scene, &ctx, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, n);
}

void BM_OursShadow(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.shadow.size() / 6;
  TraceRay q;
  InitTraceQuery(&q, &b.shadow[0], &b.shadow[3], 0u);
  for (auto _ : state) {
    int blocked = 0;
    for (size_t i = state.thread_index(); i < n; i += state.threads())
      blocked += b.ours->Retrace(&q, &b.shadow[6 * i], &b.shadow[6 * i + 3], RAYf_OPACITY | RAYf_SHADOW, 1.0f);
    benchmark::DoNotOptimize(blocked);
  }
  Report(state, n, b.cost);
}

void BM_EmbreeShadow(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.shadow.size() / 6;
  for (auto _ : state) {
    int blocked = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      const float *r = &b.shadow[6 * i];
      RTCRay ray;
      ray.org_x = r[0], ray.org_y = r[1], ray.org_z = r[2];
      ray.dir_x = r[3], ray.dir_y = r[4], ray.dir_z = r[5];
      ray.tnear = 1e-4f, ray.tfar = 1.0f, ray.mask = ~0u, ray.flags = 0, ray.time = 0;
      rtcOccluded1(b.scene, &ctx, &ray);
      blocked += ray.tfar < 0.0f;
    }
    benchmark::DoNotOptimize(blocked);
  }
  Report(state, n);
}

// Arg: the scene as Make takes it (Embree's own: the cube, the soup, the soup four-wide).
#define SCENES ->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OursPrimary)->DenseRange(0, 4) SCENES;
BENCHMARK(BM_EmbreePrimary)->Arg(0)->Arg(1)->Arg(5) SCENES;
BENCHMARK(BM_OursShadow)->DenseRange(0, 4) SCENES;
BENCHMARK(BM_EmbreeShadow)->Arg(0)->Arg(1)->Arg(5) SCENES;

}  // namespace

// Volume rays: n steps appended and flattened with VRayAddVolume and
// VRayFlatten (storage kept across rays), beside the same list in a
// std::vector growing geometrically and the same front-to-back composite.
namespace {

void BM_VRayAddFlatten(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  const int n = (int)state.range(0);
  VRay *v = VRayCreate();
  VRayVolume step = {0, {0.01, 0.02, 0.03}, {0.001, 0.002, 0.003}, 0.1};
  double color[3], opacity[3];
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      step.distance = 0.1 * i;
      VRayAddVolume(v, &step);
    }
    benchmark::DoNotOptimize(VRayFlatten(v, color, opacity));
  }
  state.SetItemsProcessed(state.iterations() * n);
  VRayDestroy(v);
}

void BM_VectorAddFlatten(benchmark::State &state) {
  const int n = (int)state.range(0);
  VRayVolume step = {0, {0.01, 0.02, 0.03}, {0.001, 0.002, 0.003}, 0.1};
  double color[3], opacity[3];
  for (auto _ : state) {
    std::vector<VRayVolume> list, sums;
    for (int i = 0; i < n; i++) {
      step.distance = 0.1 * i;
      list.push_back(step);
    }
    sums.resize(list.size());
    sums[0] = list[0];
    for (size_t i = 1; i < list.size(); i++)
      for (int k = 0; k < 3; k++)
        sums[i].depth[k] = list[i].depth[k] + sums[i - 1].depth[k];
    for (int k = 0; k < 3; k++) {
      color[k] = list[0].color[k];
      for (size_t i = 1; i < list.size(); i++)
        color[k] += exp(-sums[i - 1].depth[k]) * list[i].color[k];
      opacity[k] = 1.0 - exp(-sums.back().depth[k]);
    }
    benchmark::DoNotOptimize(color[0] + opacity[0]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_VRayAddFlatten)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VectorAddFlatten)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
