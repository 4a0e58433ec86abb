// ctest label: thread (also run under ThreadSanitizer)
// Uniform voxel grids: dimensions and the voxel rule, the cells each element
// is listed in, ray lists against an independent slab test from 8 threads at
// once, the voxel walk, the box scan, a cell of more than 65,535 references
// and the allocation failures of creation and of a thread's first query.
#include <brevik/mt.h>
#include <brevik/vmath.h>
#include <brevik/voxel.h>

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "faultinject.h"

namespace {

::testing::Environment *const gVoxelEnvironment = AddStartedEnvironment(VMathStartup, VMathShutdown);

// Elements in the layout the grid reads: a box of six floats first.
struct Element {
  // The minimum corner sits in entries 0 to 2 and the maximum in 3 to 5, so axis k spans box[k] to
  // box[k + 3] throughout these tests.
  float box[6];
  int id;
};

// The pointers lead into the elements' own storage, so Finish must run after the last push_back: a
// later one may reallocate and leave them dangling. Moving a Scene keeps that storage and the
// pointers valid, while a copy would still point into the original.
struct Scene {
  std::vector<Element> elements;
  std::vector<void *> pointers;  // null-terminated
  void Finish() {
    pointers.clear();
    for (auto &e : elements) pointers.push_back(&e);
    pointers.push_back(nullptr);
  }
};

// A unique_ptr calls its deleter only for a non-null grid. The tests declare the Scene before the
// Grid, so the grid is destroyed first, while the elements it refers to still exist.
struct GridDeleter {
  void operator()(USub *g) const { USubDestroy(g); }
};
using Grid = std::unique_ptr<USub, GridDeleter>;

// Minimum corners fall in -10 to 10 and sizes in 0.01 to 1.5, so no box is flat or inverted and
// none reaches beyond about 11.5. The id equals the element's index.
Scene RandomScene(std::mt19937_64 &rng, int n) {
  std::uniform_real_distribution<float> at(-10, 10), size(0.01f, 1.5f);
  Scene s;
  for (int i = 0; i < n; i++) {
    Element e;
    for (int k = 0; k < 3; k++) {
      e.box[k] = at(rng);
      e.box[k + 3] = e.box[k] + size(rng);
    }
    e.id = i;
    s.elements.push_back(e);
  }
  s.Finish();
  return s;
}

// Independent slab test: does the ray o + t d, t >= 0, touch the box?
bool RayCrossesBox(const float box[6], const Vector &o, const Vector &d) {
  // Starting at 0 rather than minus infinity drops boxes behind the origin. From x = 5 towards +x,
  // a box over 0..1 gives t from -5 to -4; hi becomes -4, below lo = 0, and the ray misses.
  double lo = 0, hi = INFINITY;
  const double ov[3] = {o.x, o.y, o.z}, dv[3] = {d.x, d.y, d.z};
  for (int k = 0; k < 3; k++) {
    // A ray parallel to this slab stays inside or outside it for all t, so the origin alone
    // decides. Dividing instead would give 0 / 0, a NaN, for an origin lying on a face.
    if (dv[k] == 0) {
      if (ov[k] < box[k] || ov[k] > box[k + 3]) return false;
      continue;
    }
    double t0 = (box[k] - ov[k]) / dv[k], t1 = (box[k + 3] - ov[k]) / dv[k];
    // A negative direction component meets the maximum face first; without the swap, lo and hi
    // would take the wrong ends.
    if (t0 > t1) std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
  }
  // Equality counts, so a ray that only grazes an edge or corner still touches the box.
  return lo <= hi;
}

Vector V(double x, double y, double z) { return Vector{x, y, z}; }

// A scene of the given boxes, numbered in order.
Scene Boxes(std::initializer_list<std::array<float, 6>> boxes) {
  Scene s;
  for (const auto &b : boxes) {
    Element e;
    std::copy(b.begin(), b.end(), e.box);
    e.id = (int)s.elements.size();
    s.elements.push_back(e);
  }
  s.Finish();
  return s;
}

// Three independent normal draws have no preferred direction, so scaling them to length 1 spreads
// the rays evenly over the sphere. Uniform draws from a cube would favour its corners.
Vector RandomUnit(std::mt19937_64 &rng) {
  std::normal_distribution<double> n;
  Vector v = V(n(rng), n(rng), n(rng));
  double l = sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return V(v.x / l, v.y / l, v.z / l);
}

TEST(VoxelBuild, DimensionsFollowTheElementCountAndShape) {
  Scene one = Boxes({{0, 0, 0, 1, 1, 1}});
  Grid g(USubCreate(one.pointers.data()));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nx, 2);
  EXPECT_EQ(g->ny, 2);
  EXPECT_EQ(g->nz, 2);
  EXPECT_EQ(g->elementCount, 1);
  EXPECT_DOUBLE_EQ(g->meanElementSize, 1);
  EXPECT_DOUBLE_EQ(g->diagonal, sqrt(3.0));

  Scene flat = Boxes({{0, 0, 0, 2, 2, 0}});
  Grid f(USubCreate(flat.pointers.data()));
  // The mean extent is 4/3, so x and y get 2 * 2 / (4/3) = 3 cells each, and the axis without
  // extent still gets the minimum of 2.
  EXPECT_EQ(f->nx, 3);
  EXPECT_EQ(f->ny, 3);
  EXPECT_EQ(f->nz, 2);
  EXPECT_EQ(f->cellsPerUnit[2], 0);
  // The flat axis gives -1 by the rule; walks use layer 0 of it.
  Vector p = V(1, 1, 0);
  int32_t v[3];
  USubVectorToVoxel(f.get(), &p, v);
  EXPECT_EQ(v[2], -1);
  Vector o = V(1, 1, -5), up = V(0, 0, 1);
  void **list = USubIntersect(f.get(), &o, &up);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], &flat.elements[0]);
  EXPECT_EQ(list[1], nullptr);

  std::mt19937_64 rng(3);
  Scene many = RandomScene(rng, 20000);
  Grid m(USubCreate(many.pointers.data()));
  // b = sqrt(20000) is clamped to 100; each axis its share of it.
  for (int32_t n : {m->nx, m->ny, m->nz}) {
    EXPECT_GE(n, 90);
    EXPECT_LE(n, 100);
  }
  // An element listed in several cells counts once in each of them, so the total is of references
  // and not of elements. The run length is one more than that total.
  int64_t total = 0;
  for (int32_t z = 0; z < m->nz; z++)
    for (int32_t y = 0; y < m->ny; y++)
      for (int32_t x = 0; x < m->nx; x++) {
        int32_t vx[3] = {x, y, z};
        total += USubVoxelToIndex(m.get(), vx)->count;
      }
  EXPECT_EQ(m->runLength, total + 1);
}

TEST(VoxelBuild, VoxelRuleAndCellLookup) {
  Scene s = Boxes({{0, 0, 0, 1, 1, 1}, {9, 4, 1, 10, 5, 2}});
  Grid g(USubCreate(s.pointers.data()));
  // Extents 10, 5, 2: avg 17/3, b 2 -> 3, 1.76 -> 2, 0.7 -> 2 cells.
  ASSERT_EQ(g->nx, 3);
  ASSERT_EQ(g->ny, 2);
  ASSERT_EQ(g->nz, 2);
  int32_t v[3];
  // The expected voxels agree with floor((p - min) * (n - 1) / extent), clamped to the grid. On x,
  // 10 * 2 / 10 = 2, so the last voxel is reached only at the upper bound; on z, 1.5 * 1 / 2 =
  // 0.75 falls in voxel 0.
  Vector upper = V(10, 5, 2), outside = V(-50, 99, 1.5);
  USubVectorToVoxel(g.get(), &upper, v);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 1);
  USubVectorToVoxel(g.get(), &outside, v);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 0);
  FVector f = {5.1f, 2.4f, 0.9f};
  USubVectorToVoxelF(g.get(), &f, v);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 0);
  const int32_t bad[][3] = {{-1, 0, 0}, {3, 0, 0}, {0, 2, 0}, {0, 0, 2}};
  // The cell lookup does not clamp as the point rule does: an index of -1 or one equal to the cell
  // count of its axis gives null.
  for (auto &b : bad) EXPECT_EQ(USubVoxelToIndex(g.get(), b), nullptr);
  int32_t last[3] = {2, 1, 1};
  USubCell *c = USubVoxelToIndex(g.get(), last);
  ASSERT_NE(c, nullptr);
  // Cells are stored with x running fastest, then y, then z. Here the index is (1 * 2 + 1) * 3 + 2
  // = 11, the last of 3 * 2 * 2 = 12 cells.
  EXPECT_EQ(c, &g->cells[(1 * 2 + 1) * 3 + 2]);
  EXPECT_EQ(USubIndexToObject(g.get(), 1), &s.elements[1]);
}

TEST(VoxelBuild, EachElementIsListedInItsRangeWidenedByOneCell) {
  std::mt19937_64 rng(5);
  Scene s = RandomScene(rng, 400);
  Grid g(USubCreate(s.pointers.data()));
  for (int i = 0; i < 400; i++) {
    const float *b = s.elements[i].box;
    Vector lo = V(b[0], b[1], b[2]), hi = V(b[3], b[4], b[5]);
    int32_t vl[3], vh[3];
    USubVectorToVoxel(g.get(), &lo, vl);
    USubVectorToVoxel(g.get(), &hi, vh);
    for (int32_t x = 0; x < g->nx; x++)
      for (int32_t y = 0; y < g->ny; y++)
        for (int32_t z = 0; z < g->nz; z++) {
          int32_t v[3] = {x, y, z};
          bool want = true;
          // An element whose corners fall in voxels 3 and 4 of an axis must be listed in 2 to 5.
          // At the border the widened range may start at -1 or end past the last cell; the loops
          // visit existing cells only, which clips it.
          for (int k = 0; k < 3; k++) want = want && v[k] >= vl[k] - 1 && v[k] <= vh[k] + 1;
          const USubCell *c = USubVoxelToIndex(g.get(), v);
          bool listed = false;
          for (uint32_t j = 0; j < c->count; j++) listed = listed || c->run[j] == i;
          // The check works both ways, so a reference too many fails as well as one left out.
          ASSERT_EQ(listed, want) << "element " << i << " cell " << x << " " << y << " " << z;
        }
  }
}

// Ray lists against the slab test, on one grid from 8 threads at once.
struct RayJob {
  // All jobs share the one grid and scene, which the threads only query.
  USub *grid;
  const Scene *scene;
  uint64_t seed;
  // Each thread writes the counters of its own job alone, and the main thread reads them after
  // waiting for it, so they need no lock. The expectations can then all run on the main thread.
  int rays = 0, missing = 0, duplicates = 0, lists = 0, foreign = 0, stale = 0;
};

int32_t RayThread(MTThread, void *arg) {
  RayJob *job = static_cast<RayJob *>(arg);
  std::mt19937_64 rng(job->seed);
  std::uniform_real_distribution<double> at(-14, 14);
  void **first = nullptr;
  for (int r = 0; r < 300; r++) {
    Vector o = V(at(rng), at(rng), at(rng));
    Vector d = RandomUnit(rng);
    // The target lies within -7 to 7 on each axis, well inside the scene, and the direction is
    // scaled back to length 1.
    if (r % 3 == 0) {  // aim at the scene so most rays cross it
      Vector aim = V(at(rng) / 2, at(rng) / 2, at(rng) / 2);
      d = V(aim.x - o.x, aim.y - o.y, aim.z - o.z);
      double l = sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      d = V(d.x / l, d.y / l, d.z / l);
    }
    void **list = USubIntersect(job->grid, &o, &d);
    std::set<const void *> got;
    // A null list leaves the set empty, so any box the ray does cross is still counted as missing
    // below.
    if (list) {
      job->lists++;
      if (!first) first = list;
      if (list != first) job->stale++;  // one array per thread and grid
      for (void **p = list; *p; p++) {
        if (!got.insert(*p).second) job->duplicates++;
        const Element *e = static_cast<const Element *>(*p);
        // Only the address is compared; the pointer is not dereferenced, so a stray entry is
        // counted instead of read.
        if (e < job->scene->elements.data() ||
            e >= job->scene->elements.data() + job->scene->elements.size())
          job->foreign++;
      }
    }
    // The test runs in one direction only: a list may hold elements the ray passes by, since it is
    // gathered by cell, but it must not lack one that the ray touches.
    for (const Element &e : job->scene->elements)
      if (RayCrossesBox(e.box, o, d) && !got.count(&e)) job->missing++;
    job->rays++;
  }
  return 0;
}

TEST(VoxelRays, ListsHoldEveryCrossedElementOnceFromEightThreads) {
  std::mt19937_64 rng(9);
  Scene s = RandomScene(rng, 3000);
  Grid g(USubCreate(s.pointers.data()));
  RayJob jobs[8];
  MTThread threads[8];
  for (int i = 0; i < 8; i++) {
    jobs[i].grid = g.get();
    jobs[i].scene = &s;
    // Different seeds give the threads different rays, so their queries on the shared grid differ
    // too.
    jobs[i].seed = 100 + i;
    threads[i] = MTThreadCreate(RayThread, &jobs[i], MT_PRIORITY_NORMAL);
  }
  for (int i = 0; i < 8; i++) MTThreadRun(threads[i]);
  for (int i = 0; i < 8; i++) {
    MTThreadWait(threads[i]);
    MTThreadDestroy(threads[i]);
  }
  int lists = 0;
  for (const RayJob &j : jobs) {
    EXPECT_EQ(j.rays, 300);
    EXPECT_EQ(j.missing, 0);
    EXPECT_EQ(j.duplicates, 0);
    EXPECT_EQ(j.foreign, 0);
    EXPECT_EQ(j.stale, 0);
    lists += j.lists;
  }
  // Of the 2400 rays, 800 are aimed at the scene. The lower bound keeps the zero counts above from
  // passing on rays that hardly found anything.
  EXPECT_GT(lists, 1000);
  // The main thread's own record: the same array on every call.
  Vector o = V(-20, 0, 0), d = V(1, 0, 0);
  // Equal pointers mean the second query reuses the first one's array, so a caller must finish
  // with a list before its next query on the same grid and thread.
  void **a = USubIntersect(g.get(), &o, &d);
  void **b = USubIntersect(g.get(), &o, &d);
  EXPECT_EQ(a, b);
  ASSERT_NE(a, nullptr);
}

// Every walked voxel, in order.
int32_t Record(USub *, const int32_t voxel[3], void *a, void *) {
  static_cast<std::vector<std::vector<int32_t>> *>(a)->push_back({voxel[0], voxel[1], voxel[2]});
  return 0;
}

// The first pointer counts the calls and the second holds the value that ends the scan. That value
// must not be 0, which would mean carry on.
int32_t StopAtThird(USub *, const int32_t *, void *a, void *user) {
  int *n = static_cast<int *>(a);
  return ++*n == 3 ? *static_cast<int *>(user) : 0;
}

TEST(VoxelRays, WalkRunsFaceToFaceFromEntryToExit) {
  std::mt19937_64 rng(13);
  Scene s = RandomScene(rng, 900);
  Grid g(USubCreate(s.pointers.data()));
  std::uniform_real_distribution<double> at(-20, 20);
  int walked = 0;
  for (int r = 0; r < 300; r++) {
    Vector o = V(at(rng), at(rng), at(rng)), d = RandomUnit(rng);
    std::vector<std::vector<int32_t>> voxels;
    int32_t result = USubRayScanVoxels(g.get(), &o, &d, Record, &voxels, nullptr);
    EXPECT_EQ(result, 0);
    PrimHit h[2];
    int n = PrimObjIntersect(&g->bounds, &o, &d, h, 0);
    // Without two hits there is no entry and exit to compare with. No hit at all requires an empty
    // walk; a single hit allows either outcome.
    if (n < 2) {
      EXPECT_TRUE(voxels.empty() || n == 1);
      continue;
    }
    ASSERT_FALSE(voxels.empty());
    walked++;
    int32_t a[3], b[3];
    USubVectorToVoxel(g.get(), &h[0].worldPos, a);
    USubVectorToVoxel(g.get(), &h[1].worldPos, b);
    EXPECT_EQ(voxels.front(), (std::vector<int32_t>{a[0], a[1], a[2]}));
    EXPECT_EQ(voxels.back(), (std::vector<int32_t>{b[0], b[1], b[2]}));
    for (size_t i = 1; i < voxels.size(); i++) {
      int steps = 0;
      // The sum of index changes is 1 only when exactly one axis moves by one cell. A diagonal
      // move would give 2 and skip a cell the ray may pass through, and a repeated voxel would
      // give 0.
      for (int k = 0; k < 3; k++) steps += abs(voxels[i][k] - voxels[i - 1][k]);
      EXPECT_EQ(steps, 1);
    }
  }
  EXPECT_GT(walked, 50);

  // A miss calls nothing and lists nothing; a stop becomes the result.
  Vector away = V(100, 100, 100), out = V(1, 0, 0);
  std::vector<std::vector<int32_t>> none;
  EXPECT_EQ(USubRayScanVoxels(g.get(), &away, &out, Record, &none, nullptr), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(USubIntersect(g.get(), &away, &out), nullptr);
  Vector across = V(-30, 0.1, 0.2);
  int calls = 0, stop = 42;
  EXPECT_EQ(USubRayScanVoxels(g.get(), &across, &out, StopAtThird, &calls, &stop), 42);
  EXPECT_EQ(calls, 3);
  // A scan without a callback is allowed and ends with 0.
  EXPECT_EQ(USubRayScanVoxels(g.get(), &across, &out, nullptr, nullptr, nullptr), 0);
}

TEST(VoxelBox, ScanVisitsTheCoveredVoxelsZInnermost) {
  Scene s = Boxes({{0, 0, 0, 1, 1, 1}, {9, 9, 9, 10, 10, 10}});
  Grid g(USubCreate(s.pointers.data()));
  ASSERT_EQ(g->nx, 2);
  std::vector<std::vector<int32_t>> v;
  // On x both ends lie outside the bounds and are clamped, -5 to voxel 0 and 20 to voxel 1, so the
  // scan covers both cells there.
  Vector lo = V(-5, 2, 2), hi = V(20, 8, 8);
  EXPECT_EQ(USubBoxScanVoxels(g.get(), &lo, &hi, Record, &v, nullptr), 0);
  // x 0..1, y 0..0, z 0..0 (2 and 8 of 10 fall in voxel 0 at 1 cell / 10).
  std::vector<std::vector<int32_t>> want = {{0, 0, 0}, {1, 0, 0}};
  EXPECT_EQ(v, want);
  v.clear();
  Vector all0 = V(0, 0, 0), all1 = V(10, 10, 10);
  USubBoxScanVoxels(g.get(), &all0, &all1, Record, &v, nullptr);
  want = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
  EXPECT_EQ(v, want);
  // min above max: on x nothing at all, on y an empty loop.
  v.clear();
  Vector swappedX0 = V(10, 0, 0), swappedX1 = V(0, 10, 10);
  EXPECT_EQ(USubBoxScanVoxels(g.get(), &swappedX0, &swappedX1, Record, &v, nullptr), 0);
  Vector swappedY0 = V(0, 10, 0), swappedY1 = V(10, 0, 10);
  EXPECT_EQ(USubBoxScanVoxels(g.get(), &swappedY0, &swappedY1, Record, &v, nullptr), 0);
  EXPECT_TRUE(v.empty());
  // A negative value stops the scan and comes back unchanged, just as a positive one does.
  int calls = 0, stop = -3;
  EXPECT_EQ(USubBoxScanVoxels(g.get(), &all0, &all1, StopAtThird, &calls, &stop), -3);
}

TEST(VoxelBuild, ACellHoldsMoreThan65535References) {
  // 70,000 tiny elements in one corner of a grid of 100 cells per axis.
  Scene s;
  // A 16-bit count would wrap to 70000 - 65536 = 4464 here.
  for (int i = 0; i < 70000; i++) s.elements.push_back({{0, 0, 0, 0.001f, 0.001f, 0.001f}, i});
  // This far element stretches the bounds to 100 on each axis, so all the tiny boxes fall in voxel
  // 0. Its own voxels start at 98, or 97 once widened, so it adds nothing to the corner's count.
  s.elements.push_back({{99, 99, 99, 100, 100, 100}, 70000});
  s.Finish();
  Grid g(USubCreate(s.pointers.data()));
  ASSERT_EQ(g->nx, 100);
  int32_t corner[3] = {0, 0, 0};
  EXPECT_EQ(USubVoxelToIndex(g.get(), corner)->count, 70000u);
  // The ray runs through the middle of the tiny boxes, whose y and z span 0 to 0.001, so every one
  // of them must be in the list.
  Vector o = V(-1, 0.0005, 0.0005), d = V(1, 0, 0);
  void **list = USubIntersect(g.get(), &o, &d);
  ASSERT_NE(list, nullptr);
  std::set<const void *> got;
  for (void **p = list; *p; p++) got.insert(*p);
  for (int i = 0; i < 70000; i++) ASSERT_TRUE(got.count(&s.elements[i])) << i;
}

TEST(VoxelBuild, EmptyGridFindsNothing) {
  // The array holds just its terminator; creation still returns a grid, not null, and queries on
  // it must cope with having no elements.
  void *none[] = {nullptr};
  Grid g(USubCreate(none));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->elementCount, 0);
  Vector o = V(-1, 0, 0), d = V(1, 0, 0), lo = V(-1, -1, -1), hi = V(1, 1, 1);
  EXPECT_EQ(USubIntersect(g.get(), &o, &d), nullptr);
  std::vector<std::vector<int32_t>> v;
  EXPECT_EQ(USubRayScanVoxels(g.get(), &o, &d, Record, &v, nullptr), 0);
  EXPECT_EQ(USubBoxScanVoxels(g.get(), &lo, &hi, Record, &v, nullptr), 0);
  EXPECT_TRUE(v.empty());
}

void DestroyGridArm(void *g) { USubDestroy(static_cast<USub *>(g)); }

void CreateQueryDestroy(void *context) {
  Scene *s = static_cast<Scene *>(context);
  USub *g = USubCreate(s->pointers.data());
  // If the query below raises, the USubDestroy at the end is never reached, and the armed call
  // releases the grid instead. It is armed only once USubCreate has returned, as before that there
  // is no grid to pass on.
  CkptArm1(0, DestroyGridArm, g);
  Vector o = V(-20, 0.5, 0.5), d = V(1, 0, 0);
  USubIntersect(g, &o, &d);  // the main thread's first query on this grid
  USubDestroy(g);
}

TEST(VoxelBuild, AllocationFailuresReleaseEverything) {
  std::mt19937_64 rng(17);
  Scene s = RandomScene(rng, 50);
  // A first run grows the thread's slot table, which stays.
  EXPECT_EQ(RunInCkptFrame(CreateQueryDestroy, &s), 0);
  EXPECT_GE(SweepAllocationFailures(CreateQueryDestroy, &s), 4);
}

}  // namespace
