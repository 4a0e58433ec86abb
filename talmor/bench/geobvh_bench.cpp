// The segment-level four-wide hierarchy beside Embree's rtcBuildBVH (quality
// medium, branching 4, leaf size 4, one thread) building the same node
// layout through its callbacks, on a rippled height field of 10^4 to 10^6
// triangles: build rate, the surface-area cost of both trees under one cost
// function (inner lane: its area; leaf lane: count x area; over the root's
// area), and bytes per triangle.  Then rays per second of the same four-wide
// walk over our packed tree and over the Embree-built tree, 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "../rndr/geocache_private.h"
#include "../tests/support/boxtreewalk.h"

namespace {

// Sets up the checkpoint state if there is none yet, so it can be called ahead of every build.
// Both users of our builder call it first.
void EnsureCkpt() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// A height field of about n triangles, each with its own three vertices.
struct Field {
  std::vector<GeoVert> verts;
  size_t triangles = 0;
};

// Fields are kept by requested size, and a nonzero triangle count marks one as made. References
// into a std::map survive later insertions, so callers may hold on to the result.
Field &MakeField(int n) {
  static std::map<int, Field> made;
  Field &f = made[n];
  if (f.triangles)
    return f;
  // Rounded down, so the field is a little smaller than asked: n = 10000 gives side 70 and 70 * 70
  // * 2 = 9800 triangles. Rates must use f.triangles, not n.
  const int side = (int)sqrt(n / 2.0);
  auto h = [](float x, float y) { return 0.2f * sinf(7 * x) * cosf(5 * y) + 0.05f * sinf(31 * x * y); };
  f.triangles = (size_t)side * side * 2;
  f.verts.resize(3 * f.triangles);
  memset(f.verts.data(), 0, f.verts.size() * sizeof(GeoVert));
  size_t k = 0;
  auto put = [&](float x, float y) {
    GeoVert &v = f.verts[k++];
    v.pos[0] = x, v.pos[1] = y, v.pos[2] = h(x, y);
  };
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      float x0 = -1 + 2.0f * i / side, x1 = -1 + 2.0f * (i + 1) / side;
      float y0 = -1 + 2.0f * j / side, y1 = -1 + 2.0f * (j + 1) / side;
      // Two triangles split the cell along its (x0, y0) to (x1, y1) diagonal. The order of the
      // calls matters: triangle i is taken as vertices 3 * i to 3 * i + 2 everywhere else.
      put(x0, y0), put(x1, y0), put(x1, y1);
      put(x0, y0), put(x1, y1), put(x0, y1);
    }
  return f;
}

// Lows go to box[0..2] and highs to box[3..5]. Both builders get their boxes from here, so they
// start from equal input.
void TriBox(const GeoVert *v, float box[6]) {
  for (int k = 0; k < 3; k++) {
    box[k] = fminf(fminf(v[0].pos[k], v[1].pos[k]), v[2].pos[k]);
    box[k + 3] = fmaxf(fmaxf(v[0].pos[k], v[1].pos[k]), v[2].pos[k]);
  }
}

// Our segment with its cache on the shared slot.
struct Ours {
  GeoCache cache;
  GeoSurface surface;
  GeoSegment seg;
  std::vector<GeoVert *> corners;
  GeoMult *root = nullptr;

  explicit Ours(Field &f) {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    memset(&seg, 0, sizeof seg);
    cache.useSharedSlot = 1;
    // The surface points at the cache and the segment at the surface, all within this object, so
    // an Ours must not be copied or moved once built.
    surface.cache = &cache;
    seg.surface = &surface;
    seg.flags = 3;
    seg.nPols = (int32_t)f.triangles;
    corners.resize(3 * f.triangles);
    seg.corners = corners.data();
  }
  // Makes the linked list that Build takes, in field order; tail always points at the link to fill
  // next. The vertices are referenced in place, so the field must outlive the list.
  GeoPoly *Polys(Field &f) {
    GeoPoly *first = nullptr, **tail = &first;
    for (size_t i = 0; i < f.triangles; i++) {
      GeoPoly *p = GeoPolyAlloc(&cache);
      for (int k = 0; k < 3; k++)
        p->v[k] = &f.verts[3 * i + k];
      TriBox(&f.verts[3 * i], p->box);
      // The centre of the box, not the mean of the corners: x values 0, 0 and 3 give 1.5, not 1.
      for (int k = 0; k < 3; k++)
        p->centroid[k] = (p->box[k] + p->box[k + 3]) * 0.5f;
      *tail = p;
      tail = &p->next;
    }
    return first;
  }
  void Build(GeoPoly *list) {
    uint16_t dummy = 1;
    // Goes back to the start before each build, since every build fills the same corner table.
    seg.vrtIdx = 0;
    root = (GeoMult *)GeoBoxTreeBuild(GEO_LEVEL_SEGMENT, &seg, list, &dummy, 1);
  }
  void Free() {
    GeoSegmentTreeFree(&cache, root);
    root = nullptr;
  }
};

// Half the surface area of a box: sides 1, 2 and 3 give (1 + 2) * 3 + 1 * 2 = 11, out of 22. The
// missing factor of two cancels when Measure divides by the root's value.
float Half(float lx, float ly, float lz, float hx, float hy, float hz) {
  const float dx = hx - lx, dy = hy - ly, dz = hz - lz;
  return (dx + dy) * dz + dx * dy;
}

// One cost function for both trees (unnormalised) and their node count.
double TreeCost(const GeoMult *n, uint32_t *nodes) {
  double c = 0;
  (*nodes)++;
  for (int l = 0; l < 4; l++) {
    // An unused lane has no child and may hold inverted bounds, which would spoil the sum.
    if (!n->child[l])
      continue;
    const double h = Half(n->minX[l], n->minY[l], n->minZ[l], n->maxX[l], n->maxY[l], n->maxZ[l]);
    // A nonzero count means that child is a run of corners and not a node, so it must not be
    // followed. A leaf lane with 4 triangles and half area 0.5 adds 2.
    if (n->count[l])
      c += n->count[l] * h;
    else
      c += h + TreeCost((const GeoMult *)n->child[l], nodes);
  }
  return c;
}

// A node stores the boxes of its children but not its own, so the root's box is rebuilt as the
// union of its used lanes.
double RootHalf(const GeoMult *n) {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (int l = 0; l < 4; l++) {
    if (!n->child[l])
      continue;
    lo[0] = fminf(lo[0], n->minX[l]), lo[1] = fminf(lo[1], n->minY[l]), lo[2] = fminf(lo[2], n->minZ[l]);
    hi[0] = fmaxf(hi[0], n->maxX[l]), hi[1] = fmaxf(hi[1], n->maxY[l]), hi[2] = fmaxf(hi[2], n->maxZ[l]);
  }
  return Half(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
}

// The tree's cost and size, and the build rate, as counters.
void Report(benchmark::State &state, double cost, double bytesPerTri, size_t triangles) {
  state.counters["sah"] = cost;
  state.counters["bytes/tri"] = bytesPerTri;
  // The value is for one build; this counter kind multiplies it by the iterations before dividing
  // by the time.
  state.counters["Mprim/s"] =
      benchmark::Counter((double)triangles / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Size is charged as nodes plus three corner pointers per triangle. Both callers pass
// sizeof(GeoPackedNode), so Embree's tree is priced in packed nodes as well, although it is made
// of GeoMult.
void Measure(const GeoMult *root, size_t triangles, size_t nodeBytes, double *cost, double *bytesPerTri) {
  uint32_t nodes = 0;
  *cost = TreeCost(root, &nodes) / RootHalf(root);
  *bytesPerTri = (double)(nodes * nodeBytes + 3 * sizeof(GeoVert *) * triangles) / triangles;
}

void BM_OurBuild(benchmark::State &state) {
  EnsureCkpt();
  Field &f = MakeField((int)state.range(0));
  Ours o(f);
  double cost = 0, bytes = 0;
  for (auto _ : state) {
    // Boxes and centroids are made off the clock, just as the Embree run prepares its primitives
    // before timing.
    state.PauseTiming();
    GeoPoly *list = o.Polys(f);
    state.ResumeTiming();
    o.Build(list);
    state.PauseTiming();
    Measure(o.root, f.triangles, sizeof(GeoPackedNode), &cost, &bytes);
    o.Free();
    state.ResumeTiming();
  }
  Report(state, cost, bytes, f.triangles);
  void *b = o.cache.sharedSlot.blocks;
  while (b) {
    // Each block begins with the link to the next one, followed by its size. The link has to be
    // read before the block is freed.
    void *next = ((void **)b)[0];
    FreeHeap(b, ((size_t *)b)[1]);
    b = next;
  }
}
BENCHMARK(BM_OurBuild)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Embree's builder making GeoMult nodes; leaves are runs in a corner table.
struct EmbreeTree {
  Field *f;
  std::vector<GeoVert *> corners;
  // Next free slot in corners. It is a plain counter without locking, so the build has to run on
  // one thread, as the "threads=1" device arranges.
  size_t used = 0;
};

struct EmbreeLeaf {
  GeoVert **run;
  uint32_t count;
};

void *EmbreeNode(RTCThreadLocalAllocator alloc, unsigned int, void *) {
  GeoMult *n = (GeoMult *)rtcThreadLocalAlloc(alloc, sizeof(GeoMult), 16);
  memset(n, 0, sizeof *n);
  // Lanes beyond the child count keep a null child and these empty bounds, as the later callbacks
  // only write lanes below count.
  for (int l = 0; l < 4; l++) {
    n->minX[l] = n->minY[l] = n->minZ[l] = GEO_EMPTY_MIN;
    n->maxX[l] = n->maxY[l] = n->maxZ[l] = GEO_EMPTY_MAX;
  }
  return n;
}

void EmbreeChildren(void *node, void **children, unsigned int count, void *) {
  GeoMult *n = (GeoMult *)node;
  for (unsigned l = 0; l < count; l++) {
    const uintptr_t c = (uintptr_t)children[l];
    // The low bit tells a leaf record from a node; EmbreeLeafMake sets it. The record is unpacked
    // into the lane here, while an inner node keeps count 0, which TreeCost relies on.
    if (c & 1) {
      const EmbreeLeaf *leaf = (const EmbreeLeaf *)(c & ~(uintptr_t)1);
      n->child[l] = leaf->run;
      n->count[l] = (uint16_t)leaf->count;
    } else {
      n->child[l] = children[l];
    }
  }
}

void EmbreeBounds(void *node, const RTCBounds **bounds, unsigned int count, void *) {
  GeoMult *n = (GeoMult *)node;
  float centre[4][3];
  for (unsigned l = 0; l < count; l++) {
    n->minX[l] = bounds[l]->lower_x, n->minY[l] = bounds[l]->lower_y, n->minZ[l] = bounds[l]->lower_z;
    n->maxX[l] = bounds[l]->upper_x, n->maxY[l] = bounds[l]->upper_y, n->maxZ[l] = bounds[l]->upper_z;
    // This is twice the centre; halving would not change the order, which is all it is used for.
    centre[l][0] = bounds[l]->lower_x + bounds[l]->upper_x;
    centre[l][1] = bounds[l]->lower_y + bounds[l]->upper_y;
    centre[l][2] = bounds[l]->lower_z + bounds[l]->upper_z;
  }
  // Visiting order per octant: lanes by their centre along the octant's diagonal, empty lanes last.
  for (int o = 0; o < 8; o++) {
    // Bit 4 of the octant stands for x, 2 for y and 1 for z, and a set bit means the positive
    // direction: octant 5 gives (1, -1, 1).
    const float s[3] = {o & 4 ? 1.0f : -1.0f, o & 2 ? 1.0f : -1.0f, o & 1 ? 1.0f : -1.0f};
    int lane[4] = {0, 1, 2, 3};
    float key[4];
    for (int l = 0; l < 4; l++)
      key[l] = (unsigned)l < count ? s[0] * centre[l][0] + s[1] * centre[l][1] + s[2] * centre[l][2] : 1e30f;
    // Insertion sort by rising key. Only strictly smaller keys move, so equal lanes keep their
    // order, and the 1e30 of empty lanes leaves them at the end.
    for (int i = 1; i < 4; i++)
      for (int j = i; j > 0 && key[lane[j]] < key[lane[j - 1]]; j--)
        std::swap(lane[j], lane[j - 1]);
    // Two bits per visit, first visit lowest: the order 2, 0, 1, 3 packs to 2 + 0 + 16 + 192 =
    // 210.
    n->order[o] = (uint8_t)(lane[0] | lane[1] << 2 | lane[2] << 4 | lane[3] << 6);
  }
}

// Copies three corner pointers per triangle to the end of the table, so a leaf of 4 takes 12
// slots. primID is the triangle's index, as set in EmbreePrims.
void *EmbreeLeafMake(RTCThreadLocalAllocator alloc, const RTCBuildPrimitive *prims, size_t count, void *user) {
  EmbreeTree *t = (EmbreeTree *)user;
  EmbreeLeaf *leaf = (EmbreeLeaf *)rtcThreadLocalAlloc(alloc, sizeof(EmbreeLeaf), 16);
  leaf->run = t->corners.data() + t->used;
  leaf->count = (uint32_t)count;
  for (size_t i = 0; i < count; i++)
    for (int k = 0; k < 3; k++)
      t->corners[t->used++] = &t->f->verts[3 * (size_t)prims[i].primID + k];
  // The record is allocated on a 16-byte boundary, so its low bit is free to serve as the leaf
  // mark.
  return (void *)((uintptr_t)leaf | 1);
}

std::vector<RTCBuildPrimitive> EmbreePrims(Field &f) {
  std::vector<RTCBuildPrimitive> p(f.triangles);
  for (size_t i = 0; i < f.triangles; i++) {
    float b[6];
    TriBox(&f.verts[3 * i], b);
    p[i] = {b[0], b[1], b[2], 0, b[3], b[4], b[5], (unsigned)i};
  }
  return p;
}

GeoMult *EmbreeBuild(RTCBVH bvh, EmbreeTree &t, std::vector<RTCBuildPrimitive> &prims) {
  RTCBuildArguments a = rtcDefaultBuildArguments();
  a.buildQuality = RTC_BUILD_QUALITY_MEDIUM;
  a.maxBranchingFactor = 4;
  a.maxLeafSize = 4;
  a.bvh = bvh;
  a.primitives = prims.data();
  a.primitiveCount = prims.size();
  a.primitiveArrayCapacity = prims.size();
  a.createNode = EmbreeNode;
  a.setNodeChildren = EmbreeChildren;
  a.setNodeBounds = EmbreeBounds;
  a.createLeaf = EmbreeLeafMake;
  a.userPtr = &t;
  // Each build refills the corner table from the start, so leaves of an earlier tree made with the
  // same t are no longer valid.
  t.used = 0;
  return (GeoMult *)rtcBuildBVH(&a);
}

void BM_EmbreeBuild(benchmark::State &state) {
  Field &f = MakeField((int)state.range(0));
  RTCDevice dev = rtcNewDevice("threads=1");
  RTCBVH bvh = rtcNewBVH(dev);
  EmbreeTree t = {&f, std::vector<GeoVert *>(3 * f.triangles), 0};
  const std::vector<RTCBuildPrimitive> base = EmbreePrims(f);
  double cost = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The builder may reorder the array it is given, so every pass gets its own copy of the
    // untouched base, made off the clock.
    std::vector<RTCBuildPrimitive> prims = base;
    state.ResumeTiming();
    GeoMult *root = EmbreeBuild(bvh, t, prims);
    state.PauseTiming();
    Measure(root, f.triangles, sizeof(GeoPackedNode), &cost, &bytes);
    state.ResumeTiming();
  }
  Report(state, cost, bytes, f.triangles);
  rtcReleaseBVH(bvh);
  rtcReleaseDevice(dev);
}
BENCHMARK(BM_EmbreeBuild)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The ray benchmarks: one field of 2 x 10^5 triangles, 10^5 rays, both trees made once.
constexpr int kRays = 100000;

struct RayScene {
  Field *f;
  Ours *ours;
  GeoPackedNode *packed;
  EmbreeTree et;
  GeoMult *eroot;
  std::vector<WalkRay> rays;
};

RayScene &Scene() {
  // A function-local static is initialised once even when eight benchmark threads arrive together;
  // the others wait for the first. The scene is never freed.
  static RayScene *s = [] {
    EnsureCkpt();
    RayScene *r = new RayScene;
    r->f = &MakeField(200000);
    r->ours = new Ours(*r->f);
    r->ours->Build(r->ours->Polys(*r->f));
    // The nodes are counted first because the packed array is allocated in one piece.
    const uint32_t nodes = GeoBoxTreeCount(r->ours->root);
    r->packed = (GeoPackedNode *)AlignedAlloc(64, nodes * sizeof(GeoPackedNode));
    uint32_t w = 0;
    GeoBoxTreePack(r->ours->root, r->packed, nullptr, &w, nullptr, r->ours->corners.data());
    RTCDevice dev = rtcNewDevice("threads=1");
    RTCBVH bvh = rtcNewBVH(dev);  // kept: its allocator holds the nodes
    r->et = {r->f, std::vector<GeoVert *>(3 * r->f->triangles), 0};
    std::vector<RTCBuildPrimitive> prims = EmbreePrims(*r->f);
    r->eroot = EmbreeBuild(bvh, r->et, prims);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    r->rays.resize(kRays);
    for (WalkRay &ray : r->rays) {
      // Origins lie at heights 0.5 to 1.5, while the field stays within 0.25 of zero, so every ray
      // starts above the surface. The fixed seed gives the same rays in every run.
      ray.o[0] = 1.2f * u(rng), ray.o[1] = 1.2f * u(rng), ray.o[2] = 1.0f + 0.5f * u(rng);
      const float tgt[3] = {u(rng), u(rng), 0.3f * u(rng)};
      // The direction is left at full length, so t = 1 is the target point.
      for (int k = 0; k < 3; k++)
        ray.d[k] = tgt[k] - ray.o[k];
    }
    return r;
  }();
  return *s;
}

void BM_OurTreeRays(benchmark::State &state) {
  RayScene &s = Scene();
  for (auto _ : state) {
    int hits = 0;
    // Threads take interleaved rays: with eight, thread 3 walks rays 3, 11, 19 and so on.
    for (int i = state.thread_index(); i < kRays; i += state.threads())
      hits += WalkNearest(s.rays[i], s.packed, nullptr, s.ours->corners.data()).entry >= 0;
    benchmark::DoNotOptimize(hits);
  }
  // Items are added up over the threads: 8 * 12,500 gives back the 100,000 rays. The thread count
  // has to divide kRays for this to be exact.
  state.SetItemsProcessed(state.iterations() * (kRays / state.threads()));
}
BENCHMARK(BM_OurTreeRays)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmbreeTreeRays(benchmark::State &state) {
  RayScene &s = Scene();
  for (auto _ : state) {
    int hits = 0;
    // Same split as for our tree, but walking Embree's nodes with the corner table its leaves
    // point into.
    for (int i = state.thread_index(); i < kRays; i += state.threads())
      hits += WalkNearest(s.rays[i], nullptr, s.eroot, s.et.corners.data()).entry >= 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * (kRays / state.threads()));
}
BENCHMARK(BM_EmbreeTreeRays)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace


