// ctest label: thread (also run under ThreadSanitizer)
// Octrees and surface clouds: cell growth and splitting, exact lookup, box
// scans by octant, k-nearest neighbours against brute force from 8 threads
// at once, clearing and allocation failures; surface clouds' point counts
// against area x density, their minimum spacing, interpolation and
// repeatability.
#include <brevik/mt.h>
#include <brevik/octree.h>
#include <brevik/vmath.h>

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gOctreeEnvironment = AddStartedEnvironment(VMathStartup, VMathShutdown);

// Hands the tree to OctreeDestroy when the smart pointer goes out of scope, so an ASSERT that
// returns early from a test still releases it.
struct TreeDeleter {
  void operator()(Octree *t) const { OctreeDestroy(t); }
};
using Tree = std::unique_ptr<Octree, TreeDeleter>;

FVector F(float x, float y, float z) { return FVector{x, y, z}; }

// Walks down to the leaf cell that should hold p, working out the path on its own instead of
// asking OctreeFind. The root is chosen by the signs, with zero counting as not negative; from
// there the walk uses absolute values, because cells are numbered outwards from the origin in each
// octant. Returns null when the octant has no root or the path leads to a child that was not made.
const OctreeNode *LeafOf(const Octree *t, const FVector &p) {
  int oct = (p.x < 0) + 2 * (p.y < 0) + 4 * (p.z < 0);
  const OctreeNode *n = t->root[oct];
  double a[3] = {fabs(p.x), fabs(p.y), fabs(p.z)};
  while (n) {
    int c = 0;
    const uint32_t i[3] = {n->ix, n->iy, n->iz};
    // i[k] * size is the cell's lower face, so a bit is set where the point lies in the upper
    // half. For 9 in the root of size 16, 9 - 0 > 8 sets the bit; in the child numbered 1 of size
    // 8, 9 - 8 = 1 is not above 4, so the lower half follows. A point exactly on the middle plane
    // goes to the lower half.
    for (int k = 0; k < 3; k++) c |= (a[k] - i[k] * n->size > n->size / 2) << k;
    bool leaf = true;
    for (int k = 0; k < 8; k++) leaf = leaf && !n->child[k];
    if (leaf) return n;
    n = n->child[c];
  }
  return nullptr;
}

TEST(OctreeCells, RootsGrowUpwardsAndLeavesSplitOnce) {
  // A capacity of 0 is raised to 1, the same as asking for 1.
  Tree t(OctreeCreate(0, nullptr));
  EXPECT_EQ(t->leafCapacity, 1);
  Tree one(OctreeCreate(1, nullptr));
  EXPECT_EQ(one->leafCapacity, 1);

  // 3 fits a root of size 4, while 9 needs 16, so the second add has to grow the root by way of 8.
  FVector a = F(3, 0, 0), b = F(9, 0, 0);
  OctreeAddPoint(t.get(), &a, nullptr);
  ASSERT_NE(t->root[0], nullptr);
  EXPECT_EQ(t->root[0]->size, 4);
  // Kept to show that growth puts new cells above the old root and leaves that node itself, with
  // its point, in place.
  const OctreeNode *old = t->root[0];
  OctreeAddPoint(t.get(), &b, nullptr);
  // Doubled twice: the old root is child 0 of child 0 of the new root.
  const OctreeNode *root = t->root[0];
  EXPECT_EQ(root->size, 16);
  // A node's count covers its whole subtree: one point under child 0 and one under child 1.
  EXPECT_EQ(root->count, 2);
  ASSERT_NE(root->child[0], nullptr);
  EXPECT_EQ(root->child[0]->size, 8);
  EXPECT_EQ(root->child[0]->child[0], old);
  EXPECT_EQ(old->count, 1);
  EXPECT_EQ(old->parent, root->child[0]);
  ASSERT_NE(root->child[1], nullptr);  // (9, 0, 0): the upper half in x
  EXPECT_EQ(root->child[1]->count, 1);

  // q sets the x bit alone, giving octant 1, and r sets y and z, giving 2 + 4 = 6. Each octant has
  // its own root, so root[1] counts q and nothing of the points around it.
  FVector p = F(1, 1, 1), q = F(-1, 1, 1), r = F(0, -2, -0.5f);
  OctreeAddPoint(t.get(), &p, nullptr);
  OctreeAddPoint(t.get(), &q, nullptr);
  OctreeAddPoint(t.get(), &r, nullptr);
  EXPECT_NE(t->root[1], nullptr);
  EXPECT_NE(t->root[6], nullptr);  // y and z negative, x zero
  EXPECT_EQ(t->root[1]->count, 1);

  // Capacity 4: the fifth point splits the leaf once.
  Tree four(OctreeCreate(4, nullptr));
  // Added first so that the root starts at size 4. The later points, up to 3.1, then fit without
  // growth, and what changes at the fifth add is due to the split alone.
  FVector corner = F(3.9f, 3.9f, 3.9f);
  OctreeAddPoint(four.get(), &corner, nullptr);
  for (int i = 0; i < 3; i++) {
    FVector s = F(0.1f + i, 0.1f, 0.1f);
    OctreeAddPoint(four.get(), &s, nullptr);
  }
  root = four->root[0];
  EXPECT_EQ(root->size, 4);
  // Four points equal the capacity, so the root must still be a leaf here.
  for (int c = 0; c < 8; c++) EXPECT_EQ(root->child[c], nullptr);
  FVector fifth = F(3.1f, 0.1f, 0.1f);
  OctreeAddPoint(four.get(), &fifth, nullptr);
  EXPECT_EQ(root->points.head->succ, nullptr);  // an empty list: no points here
  ASSERT_NE(root->child[0], nullptr);
  EXPECT_EQ(root->child[0]->count, 2);  // 0.1 and 1.1 in the lower half
  // The middle plane is at 2: x = 2.1 and 3.1 lie above it while y and z stay below, which gives
  // child 1. The corner point is above it on all three axes, 1 + 2 + 4 = 7.
  EXPECT_EQ(root->child[1]->count, 2);
  EXPECT_EQ(root->child[7]->count, 1);
  // Cell numbers count cells of the node's own size from the origin: number 1 at size 2 starts at
  // 1 * 2 = 2.
  EXPECT_EQ(root->child[7]->ix, 1u);
  EXPECT_EQ(root->count, 5);
}

// Equal points can't be separated by splitting, so with capacity 1 the descent must be ended by a
// limit; past it a leaf holds more than its capacity.
TEST(OctreeCells, IdenticalPointsStayTogetherAboveTheSmallestSize) {
  // Near the origin the cells shrink to the smallest size; at (1, 1, 1)
  // the cell numbers reach their limit first.
  for (FVector p : {F(1e-9f, 2e-9f, 1e-9f), F(1, 1, 1)}) {
    Tree t(OctreeCreate(1, nullptr));
    for (int i = 0; i < 100; i++) OctreeAddPoint(t.get(), &p, nullptr);
    const OctreeNode *leaf = LeafOf(t.get(), p);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->count, 100);
    EXPECT_EQ(EListCount(&leaf->points), 100);
    // With the next check this pins the size near the origin between 2.5e-11 and 5e-11.
    EXPECT_GT(leaf->size, 5e-11 / 2);
    if (p.x < 1) {
      EXPECT_LE(leaf->size, 5e-11);
    } else {
      // A cell with this number that contains x = 1 is at most 1 / 35000000, about 2.9e-8, wide,
      // so splitting went deep. As the number is 32 bits wide, the size also stays above 1 / 2^32,
      // about 2.3e-10, and the smallest size is not reached.
      EXPECT_GE(leaf->ix, 35000000u);
    }
  }
}

// File-wide because the free callback receives the point's user pointer and no context. A test has
// to empty it before the step it wants to observe.
std::vector<int> gFreed;
void CountFree(void *user) { gFreed.push_back(*static_cast<int *>(user)); }

TEST(OctreeFind, ToleranceAndClear) {
  // Declared before the tree so that the ints outlive it: CountFree reads through the stored user
  // pointers when the tree gives them up.
  std::vector<int> tags = {0, 1, 2, 3};
  Tree t(OctreeCreate(2, CountFree));
  // Near 1000 neighbouring floats are 2^-14, about 6.1e-5, apart. a is stored 3 steps above 1000
  // and must be found from q; far is 16 steps above and must not be. The tiny offsets of b and of
  // qc check the same tolerance close to zero.
  FVector a = F(1000.0002f, 0, 0), b = F(-5, 2, 1e-20f), c = F(0, 0, 0), far = F(1000.001f, 0, 0);
  OctreeAddPoint(t.get(), &a, &tags[1]);
  OctreeAddPoint(t.get(), &b, &tags[2]);
  OctreeAddPoint(t.get(), &c, &tags[3]);
  FVector q = F(1000, 0, 0), qb = F(-5, 2, 0), qc = F(1e-11f, 0, 0);
  EXPECT_EQ(OctreeFind(t.get(), &q), &tags[1]);
  EXPECT_EQ(OctreeFind(t.get(), &qb), &tags[2]);
  EXPECT_EQ(OctreeFind(t.get(), &qc), &tags[3]);
  // A separate tree, since in t the query q would find a.
  Tree u(OctreeCreate(2, nullptr));
  OctreeAddPoint(u.get(), &far, &tags[0]);
  EXPECT_EQ(OctreeFind(u.get(), &q), nullptr);
  FVector nullUser = F(7, 7, 7);
  OctreeAddPoint(u.get(), &nullUser, nullptr);
  // The result of OctreeFind is the user pointer, so a point stored with a null one can't be told
  // from no match.
  EXPECT_EQ(OctreeFind(u.get(), &nullUser), nullptr);

  gFreed.clear();
  OctreeClear(t.get());
  // The order in which clearing frees the points is not part of the check, so the tags are sorted
  // first.
  std::sort(gFreed.begin(), gFreed.end());
  EXPECT_EQ(gFreed, (std::vector<int>{1, 2, 3}));
  for (int k = 0; k < 8; k++) EXPECT_EQ(t->root[k], nullptr);
  OctreeAddPoint(t.get(), &a, &tags[1]);  // still usable
  EXPECT_EQ(OctreeFind(t.get(), &q), &tags[1]);
  gFreed.clear();
}

// What a box scan reported. With stopAfter at -1 the size never matches it, and the scan runs to
// its end.
struct ScanLog {
  std::vector<FVector> seen;
  int stopAfter = -1;
};

int LogPoint(void *user, const FVector *pos, void *) {
  ScanLog *log = static_cast<ScanLog *>(user);
  log->seen.push_back(*pos);
  // A nonzero result ends the scan and becomes the result of OctreeScanBBox; 5 is there to be
  // recognised.
  return (int)log->seen.size() == log->stopAfter ? 5 : 0;
}

TEST(OctreeScan, BoxScanMatchesBruteForceAndStops) {
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<float> at(-10, 10);
  Tree t(OctreeCreate(3, nullptr));
  std::vector<FVector> pts(3000);
  for (auto &p : pts) {
    p = F(at(rng), at(rng), at(rng));
    OctreeAddPoint(t.get(), &p, nullptr);
  }
  for (int b = 0; b < 50; b++) {
    double box[6];
    for (int k = 0; k < 3; k++) {
      double x = at(rng), y = at(rng);
      box[k] = std::min(x, y);
      box[k + 3] = std::max(x, y);
    }
    // The first box is confined to negative x, so no point of the octants with positive x may be
    // reported.
    if (b == 0) box[0] = -10, box[3] = -0.5;  // negative x only
    ScanLog log;
    EXPECT_EQ(OctreeScanBBox(t.get(), box, LogPoint, &log), 0);
    size_t want = 0;
    for (auto &p : pts) {
      // Both faces of the box belong to it, which is why the comparisons include equality.
      bool in = p.x >= box[0] && p.x <= box[3] && p.y >= box[1] && p.y <= box[4] &&
                p.z >= box[2] && p.z <= box[5];
      want += in;
    }
    EXPECT_EQ(log.seen.size(), want);
    for (auto &p : log.seen) {
      EXPECT_TRUE(p.x >= box[0] && p.x <= box[3] && p.y >= box[1] && p.y <= box[4] &&
                  p.z >= box[2] && p.z <= box[5]);
      if (b == 0) {
        EXPECT_LT(p.x, 0);
      }
    }
  }
  // Encloses all 3000 points, so nothing but the callback's result can end this scan early.
  double all[6] = {-20, -20, -20, 20, 20, 20};
  ScanLog stop;
  stop.stopAfter = 7;
  EXPECT_EQ(OctreeScanBBox(t.get(), all, LogPoint, &stop), 5);
  EXPECT_EQ(stop.seen.size(), 7u);
}

// Brute force: the k smallest squared distances, computed as the search
// computes them.
std::vector<double> BruteDistances(const std::vector<FVector> &pts, const Vector &q, size_t k,
                                   double maxDistSq) {
  std::vector<double> best;  // ascending, at most k
  for (auto &p : pts) {
    double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    double e = dx * dx + dy * dy + dz * dz;
    // A negative limit means none. A point exactly at the limit still counts.
    if (maxDistSq >= 0 && e > maxDistSq) continue;
    // Once the list is full, an equal distance is skipped too: as distances alone are returned,
    // swapping equals would change nothing. k must be at least 1, because best.back() is read as
    // soon as k entries are held.
    if (best.size() == k && e >= best.back()) continue;
    best.insert(std::upper_bound(best.begin(), best.end(), e), e);
    if (best.size() > k) best.pop_back();
  }
  return best;
}

// One thread's share of the queries, the half-open range from first to last. Tree and queries are
// shared by all jobs through pointers; results belongs to a single thread, so filling it needs no
// lock. The main thread reads it after waiting for that thread.
struct KnnJob {
  Octree *tree;
  const std::vector<Vector> *queries;
  int first, last, k;
  double maxDistance;
  std::vector<std::vector<OctreeNeighbor>> results;
};

int32_t KnnThread(MTThread, void *arg) {
  KnnJob *job = static_cast<KnnJob *>(arg);
  for (int i = job->first; i < job->last; i++) {
    // The search needs room for k records and returns how many it filled; the list is cut to that
    // number so its size can be compared with the brute-force list.
    std::vector<OctreeNeighbor> r(job->k);
    int n = OctreeNearestNeighbors(job->tree, &(*job->queries)[i], job->maxDistance, r.data(),
                                   job->k);
    r.resize(n);
    job->results.push_back(r);
  }
  return 0;
}

TEST(OctreeNeighbours, KNearestMatchBruteForceFromEightThreads) {
  // 10^5 points, 10^3 queries, k = 8, split over 8 threads.
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<float> at(-50, 50);
  const int kPoints = 100000, kQueries = 1000, kK = 8;
  Tree t(OctreeCreate(8, nullptr));
  std::vector<FVector> pts(kPoints);
  // Sized in full beforehand, because the tree keeps the addresses of the elements.
  std::vector<int> ids(kPoints);
  for (int i = 0; i < kPoints; i++) {
    pts[i] = F(at(rng), at(rng), at(rng));
    ids[i] = i;
    OctreeAddPoint(t.get(), &pts[i], &ids[i]);
  }
  std::vector<Vector> queries(kQueries);
  // Scaled to reach 60 while the points end at 50, so some queries lie outside the cloud.
  for (auto &q : queries) q = Vector{at(rng) * 1.2, at(rng) * 1.2, at(rng) * 1.2};
  for (double maxDistance : {0.0, 3.0}) {
    KnnJob jobs[8];
    MTThread threads[8];
    for (int j = 0; j < 8; j++) {
      // With 1000 queries each job gets 125: job 0 takes 0 to 124, job 7 takes 875 to 999.
      jobs[j] = KnnJob{t.get(), &queries, j * kQueries / 8, (j + 1) * kQueries / 8, kK,
                       maxDistance, {}};
      threads[j] = MTThreadCreate(KnnThread, &jobs[j], MT_PRIORITY_NORMAL);
    }
    // Started in a loop of their own, after all were created, so that the searches overlap. The
    // jobs array must stay alive until the last wait below.
    for (auto th : threads) MTThreadRun(th);
    for (auto th : threads) {
      MTThreadWait(th);
      MTThreadDestroy(th);
    }
    int shortLists = 0;
    for (const KnnJob &job : jobs)
      for (int i = job.first; i < job.last; i++) {
        const auto &got = job.results[i - job.first];
        const Vector &q = queries[i];
        std::vector<double> want =
            BruteDistances(pts, q, kK, maxDistance > 0 ? maxDistance * maxDistance : -1);
        ASSERT_EQ(got.size(), want.size()) << "query " << i;
        shortLists += got.size() < (size_t)kK;
        for (size_t r = 0; r < got.size(); r++) {
          // Compared exactly: both sides do the same double arithmetic on the same floats. For
          // equal distances the rank alone does not say which point it is, so the point is checked
          // through its id.
          EXPECT_EQ(got[r].distSq, want[r]) << "query " << i << " rank " << r;
          // The record is the point it names.
          const FVector &p = pts[*static_cast<int *>(got[r].user)];
          EXPECT_EQ(p.x, got[r].position.x);
          double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
          EXPECT_EQ(dx * dx + dy * dy + dz * dz, got[r].distSq);
        }
      }
    if (maxDistance > 0) {
      // There are 100000 points in a cube of side 100, or 0.1 per unit volume, so a sphere of
      // radius 3 holds about 11. Most queries well inside fill their 8 places, while those at or
      // beyond the edge often do not.
      EXPECT_GT(shortLists, 10);  // the limit cut some lists
    }
  }
}

// Every leaf's points with the far-corner distance of the leaf and their
// place in it: the reading order of the search, for equal distances.
struct ReadPoint {
  const OctreePoint *point;
  const OctreeNode *leaf;
  // leafMax is the squared distance from the query to the leaf's farthest corner, and index the
  // point's place from the head of the leaf's list.
  double distSq, leafMax;
  int index;
};

void CollectLeaves(const OctreeNode *n, int octant, const Vector &q,
                   std::vector<ReadPoint> *out) {
  bool leaf = true;
  for (auto *c : n->child)
    if (c) {
      leaf = false;
      CollectLeaves(c, octant, q, out);
    }
  if (!leaf) return;
  const double qv[3] = {q.x, q.y, q.z};
  const uint32_t cell[3] = {n->ix, n->iy, n->iz};
  double far = 0;
  for (int j = 0; j < 3; j++) {
    double lo = cell[j] * n->size, hi = lo + n->size;
    // Cell numbers are not negative in any octant, so on a negative axis the interval is mirrored:
    // cell 1 of size 2 is 2 to 4, and becomes -4 to -2 after the swap and the sign change.
    if ((octant >> j) & 1) std::swap(lo, hi), lo = -lo, hi = -hi;
    double dl = qv[j] - lo, dh = qv[j] - hi;
    // The farther of the two faces on each axis, summed over the axes, leads to the far corner.
    far += std::max(dl * dl, dh * dh);
  }
  int index = 0;
  // The list ends in a node whose succ is null and which carries no point, so the loop stops
  // before it.
  for (const ENode *e = n->points.head; e->succ; e = e->succ, index++) {
    auto *p = reinterpret_cast<const OctreePoint *>(e);
    double dx = p->position.x - q.x, dy = p->position.y - q.y, dz = p->position.z - q.z;
    out->push_back({p, n, dx * dx + dy * dy + dz * dz, far, index});
  }
}

TEST(OctreeNeighbours, EqualDistancesOnALatticeListTheLaterReadFirst) {
  // Integer points: most distances have many equals, in one leaf and across
  // leaves and octants.
  Tree t(OctreeCreate(4, nullptr));
  std::vector<FVector> pts;
  for (int x = -4; x <= 4; x++)
    for (int y = -4; y <= 4; y++)
      for (int z = -2; z <= 2; z++) pts.push_back(F((float)x, (float)y, (float)z));
  for (auto &p : pts) OctreeAddPoint(t.get(), &p, &p);
  std::mt19937 rng(5);
  int compared = 0;
  for (int i = 0; i < 2000; i++) {
    // Half-integer queries from -4 to 4, and -2 to 2 in z, make each squared distance a multiple
    // of 0.25. Doubles hold these exactly, so equal distances really compare equal.
    Vector q = {(double)(rng() % 17) / 2 - 4, (double)(rng() % 17) / 2 - 4,
                (double)(rng() % 9) / 2 - 2};
    // k runs from 1 to 24, fewer than the 405 points, so the search must always fill the list.
    int k = 1 + (int)(rng() % 24);
    std::vector<ReadPoint> all;
    for (int o = 0; o < 8; o++)
      if (t->root[o]) CollectLeaves(t->root[o], o, q, &all);
    // The expected ranking: by distance, then the leaf with the farther corner, then the later
    // place in the leaf. Leaves are taken to be read in order of increasing leafMax, so both tie
    // rules put the point read later in front.
    std::stable_sort(all.begin(), all.end(), [](const ReadPoint &a, const ReadPoint &b) {
      if (a.distSq != b.distSq) return a.distSq < b.distSq;
      if (a.leaf != b.leaf) return a.leafMax > b.leafMax;
      return a.index > b.index;
    });
    // Leaves equally far with equal distances in them are read in an order
    // this oracle does not know: there only the distances are compared.
    bool known = true;
    for (size_t a = 0; a < all.size() && a < (size_t)k + 1 && known; a++)
      for (size_t b = a + 1; b < all.size() && all[b].distSq == all[a].distSq; b++)
        if (all[b].leaf != all[a].leaf && all[b].leafMax == all[a].leafMax) known = false;
    std::vector<OctreeNeighbor> r(k);
    ASSERT_EQ(OctreeNearestNeighbors(t.get(), &q, 0, r.data(), k), k);
    for (int j = 0; j < k; j++) {
      EXPECT_EQ(r[j].distSq, all[j].distSq) << "query " << i << " rank " << j;
      if (known) {
        EXPECT_EQ(r[j].user, all[j].point->user) << "query " << i << " rank " << j;
      }
    }
    compared += known;
  }
  // Makes sure the comparison of the points themselves took place often enough and was not skipped
  // as unknown nearly every time.
  EXPECT_GT(compared, 100);
}

TEST(OctreeNeighbours, EdgeCases) {
  std::vector<int> tags = {0, 1, 2, 3};
  Tree t(OctreeCreate(4, nullptr));
  OctreeNeighbor r[4];
  Vector q = {0, 0, 0};
  EXPECT_EQ(OctreeNearestNeighbors(t.get(), &q, 0, r, 4), 0);  // empty
  FVector a = F(1, 0, 0), b = F(0, 1, 0), c = F(0, 0, 5);
  OctreeAddPoint(t.get(), &a, &tags[1]);
  OctreeAddPoint(t.get(), &b, &tags[2]);
  OctreeAddPoint(t.get(), &c, &tags[3]);
  // Asking for no neighbours returns 0 even though the tree has points.
  EXPECT_EQ(OctreeNearestNeighbors(t.get(), &q, 0, r, 0), 0);
  // Equal distances: the later found (b, after a in its leaf) first.
  ASSERT_EQ(OctreeNearestNeighbors(t.get(), &q, 0, r, 4), 3);
  EXPECT_EQ(r[0].user, &tags[2]);
  EXPECT_EQ(r[1].user, &tags[1]);
  EXPECT_EQ(r[2].distSq, 25);
  // The limit is a distance, not its square: 2 keeps the two points at 1 and drops the one at 5,
  // and 0.5 leaves none.
  ASSERT_EQ(OctreeNearestNeighbors(t.get(), &q, 2, r, 4), 2);
  EXPECT_EQ(OctreeNearestNeighbors(t.get(), &q, 0.5, r, 4), 0);
  // With room for one of two equally near points, the distance alone is checked.
  ASSERT_EQ(OctreeNearestNeighbors(t.get(), &q, 0, r, 1), 1);
  EXPECT_EQ(r[0].distSq, 1);
}

void DestroyTreeArm(void *t) { OctreeDestroy(static_cast<Octree *>(t)); }

// One complete life of a tree, as the allocation sweep runs it again and again. Destruction is
// armed right after the creation, so that a failure in a later add or in the search still releases
// the tree.
void BuildAndQuery(void *) {
  Octree *t = OctreeCreate(2, nullptr);
  CkptArm1(0, DestroyTreeArm, t);
  // The fixed seed gives each run the same points, and with them the same sequence of allocations.
  std::mt19937 rng(3);
  for (int i = 0; i < 60; i++) {
    FVector p = F((float)(rng() % 100) - 50, (float)(rng() % 100) - 50, (float)(rng() % 7));
    OctreeAddPoint(t, &p, nullptr);
  }
  Vector q = {1, 2, 3};
  OctreeNeighbor r[5];
  OctreeNearestNeighbors(t, &q, 0, r, 5);
  OctreeDestroy(t);
}

// A failing add leaves the tree as it was: counts and points agree.
void AddUnderFailure(void *context) {
  Octree *t = static_cast<Octree *>(context);
  FVector p = F(0.3f, 0.3f, 0.3f);
  for (int i = 0; i < 10; i++) {
    // Ten distinct points from about 0.31 to 0.40, so close together that a tree of capacity 1 has
    // to split through several levels, with many places for an allocation to fail.
    p.x += 0.01f;
    OctreeAddPoint(t, &p, nullptr);
  }
}

// Counts the points actually held in the lists of a subtree. Inner nodes' lists are included, so a
// point left behind by an interrupted split would show in the total.
int CountPoints(const OctreeNode *n) {
  int c = EListCount(&n->points);
  for (int k = 0; k < 8; k++)
    if (n->child[k]) c += CountPoints(n->child[k]);
  return c;
}

TEST(OctreeFailures, AllocationFailuresLeaveConsistentTrees) {
  // A first run makes the thread's candidate cache, which stays.
  EXPECT_EQ(RunInCkptFrame(BuildAndQuery, nullptr), 0);
  EXPECT_GT(SweepAllocationFailures(BuildAndQuery, nullptr), 60);
  for (int allowed = 0; allowed < 30; allowed++) {
    // Made before the budget applies and owned by the test, so the tree outlives the failure and
    // can be inspected.
    Tree t(OctreeCreate(1, nullptr));
    FaultRun run = RunWithAllocationBudget(AddUnderFailure, t.get(), allowed);
    const OctreeNode *root = t->root[0];
    // When the very first add fails there may be no root, and then there is nothing to compare.
    if (!root) continue;
    EXPECT_EQ(root->count, CountPoints(root)) << allowed;
    if (run.code == 0) {
      EXPECT_EQ(root->count, 10);
    }
  }
}

// A coordinate that is not a number or infinite fits no cell: the point is
// refused (the tree would otherwise grow its root for ever).
TEST(OctreeFailures, NonFinitePointsAreRefusedAndTheTreeStaysUsable) {
  Tree t(OctreeCreate(2, nullptr));
  int kept = 0, refused = 0;
  FVector good = F(1, 2, 3);
  OctreeAddPoint(t.get(), &good, &kept);
  const FVector bad[] = {F(NAN, 0, 0), F(0, INFINITY, 0), F(1, 1, -INFINITY), F(-NAN, NAN, NAN)};
  for (const FVector &p : bad) {
    // A new capture for each point, so the message found belongs to this refusal.
    DbCapture cap(1);
    EXPECT_EQ(Catch([&] { OctreeAddPoint(t.get(), &p, &refused); }), KXe_BADARG);
    EXPECT_TRUE(cap.contains("#[fail]")) << cap.text();
  }
  int total = 0;
  // Summed over all octants, because a refused point could have been entered under a different
  // root than the good one.
  for (const OctreeNode *root : t->root)
    if (root) total += root->count;
  EXPECT_EQ(total, 1);
  // The good point's largest coordinate is 3, so size 4 shows that no refused point made the root
  // grow.
  EXPECT_EQ(t->root[0]->size, 4);
  EXPECT_EQ(OctreeFind(t.get(), &good), &kept);
  FVector other = F(-5, 2, 3);
  OctreeAddPoint(t.get(), &other, &kept);
  OctreeNeighbor nn[2];
  Vector q = {0, 0, 0};
  EXPECT_EQ(OctreeNearestNeighbors(t.get(), &q, 0, nn, 2), 2);
  EXPECT_EQ(nn[0].user, &kept);
}

// ---- Surface clouds ------------------------------------------------------

struct CloudLog {
  std::vector<std::vector<double>> points;
  float density = 1;
  int densityCalls = 0;
  int stopAt = -1;
};

// Vertex data: x, y, z, then w = 2x - y + 3z + 1.
float Density(void *user, const float *) {
  CloudLog *log = static_cast<CloudLog *>(user);
  log->densityCalls++;
  return log->density;
}

int32_t Emit(void *user, const double *data) {
  CloudLog *log = static_cast<CloudLog *>(user);
  // Copies four values, so this callback fits clouds whose vertices have four components.
  log->points.push_back(std::vector<double>(data, data + 4));
  // A negative result tells the cloud to stop emitting for the current triangle.
  return (int)log->points.size() == log->stopAt ? -1 : 0;
}

struct CloudDeleter {
  void operator()(SurfaceCloud *c) const { SurfaceCloudDestroy(c); }
};
using Cloud = std::unique_ptr<SurfaceCloud, CloudDeleter>;

void Vertex(float out[4], float x, float y, float z) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
  // Linear in the position, so linear interpolation gives the same value at any point of a
  // triangle; the tests recompute it from an emitted point's x, y and z.
  out[3] = 2 * x - y + 3 * z + 1;
}

// Half the length of the cross product of two edges. The fourth component is ignored.
double TriangleArea(const float a[4], const float b[4], const float c[4]) {
  double u[3], v[3];
  for (int k = 0; k < 3; k++) {
    u[k] = b[k] - a[k];
    v[k] = c[k] - a[k];
  }
  double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2],
         z = u[0] * v[1] - u[1] * v[0];
  return sqrt(x * x + y * y + z * z) / 2;
}

TEST(SurfaceCloud, CountsFollowAreaTimesDensity) {
  EXPECT_DOUBLE_EQ(SpacingToDensity(1), 1.155);
  // The density goes with the inverse square of the spacing: 1.155 / 0.25 = 4.62.
  EXPECT_DOUBLE_EQ(SpacingToDensity(0.5), 4.62);
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<float> at(-10, 10);
  double expected = 0;
  size_t total = 0;
  for (int tri = 0; tri < 40; tri++) {
    CloudLog log;
    log.density = 2.5f;
    Cloud c(SurfaceCloudCreate(4, 0, 3.0, 0.01, Density, Emit, &log));
    SurfaceCloudSetSeed(c.get(), 1000 + 7919 * tri);
    float a[4], b[4], d[4];
    Vertex(a, at(rng), at(rng), at(rng));
    Vertex(b, at(rng), at(rng), at(rng));
    Vertex(d, at(rng), at(rng), at(rng));
    SurfaceCloudTriangle(c.get(), a, b, d);
    double lambda = TriangleArea(a, b, d) * log.density;
    // Each triangle alone: within 5 standard deviations of its mean.
    EXPECT_LT(fabs((double)log.points.size() - lambda), 5 * sqrt(lambda) + 3) << tri;
    expected += lambda;
    total += log.points.size();
    // Every point lies in the triangle's plane with its data interpolated.
    for (auto &p : log.points) EXPECT_NEAR(p[3], 2 * p[0] - p[1] + 3 * p[2] + 1, 1e-3);
    EXPECT_GT(log.densityCalls, 3);  // long edges were split
  }
  // Ensures the sum is large enough to be a sharp test: at 5000 the bound below is about 283,
  // under 6 percent.
  EXPECT_GT(expected, 5000);
  EXPECT_LT(fabs((double)total - expected), 4 * sqrt(expected));
}

TEST(SurfaceCloud, CollisionSpacingIsKeptAcrossTriangles) {
  CloudLog log;
  log.density = 40;
  Cloud c(SurfaceCloudCreate(4, 0, 0.5, 0.01, Density, Emit, &log));
  const double spacing = 0.2;
  SurfaceCloudSetCollision(c.get(), spacing);
  ASSERT_NE(c->collisionTree, nullptr);
  Octree *first = c->collisionTree;
  SurfaceCloudSetCollision(c.get(), spacing);  // keeps the octree and its points
  EXPECT_EQ(c->collisionTree, first);
  float a[4], b[4], d[4], e[4];
  Vertex(a, 0, 0, 0);
  Vertex(b, 3, 0, 0);
  Vertex(d, 0, 3, 0);
  Vertex(e, 3, 3, 0.5f);
  SurfaceCloudTriangle(c.get(), a, b, d);
  // Shares the edge from b to d with the first triangle. The octree lives on between the calls, so
  // points on either side of that edge are held apart too.
  SurfaceCloudTriangle(c.get(), b, e, d);
  ASSERT_GT(log.points.size(), 50u);
  for (size_t i = 0; i < log.points.size(); i++)
    for (size_t j = i + 1; j < log.points.size(); j++) {
      double dx = log.points[i][0] - log.points[j][0], dy = log.points[i][1] - log.points[j][1],
             dz = log.points[i][2] - log.points[j][2];
      // The factor leaves room for rounding, accepting 0.1999998 for a spacing of 0.2.
      ASSERT_GE(sqrt(dx * dx + dy * dy + dz * dz), spacing * (1 - 1e-6)) << i << " " << j;
    }
  // Far fewer than area x density: the spacing rejects most candidates.
  EXPECT_LT(log.points.size(), 9 * 40 / 2u);
  SurfaceCloudSetCollision(c.get(), 0);  // off: points may come close again
  size_t before = log.points.size();
  SurfaceCloudTriangle(c.get(), a, b, d);
  // Without spacing the first triangle alone yields about 4.5 * 40 = 180 points, more than both
  // gave before.
  EXPECT_GT(log.points.size() - before, before);
}

// Builds a cloud from nothing for each call, so the result depends on seed and density alone. The
// second triangle is the first with its corners reversed and lies on top of it, which brings the
// collision test into play across calls.
std::vector<std::vector<double>> Scatter(int seed, float density) {
  CloudLog log;
  log.density = density;
  Cloud c(SurfaceCloudCreate(4, 0, 1.0, 0.05, Density, Emit, &log));
  SurfaceCloudSetSeed(c.get(), seed);
  SurfaceCloudSetCollision(c.get(), 0.05);
  float a[4], b[4], d[4];
  Vertex(a, 0, 0, 0);
  Vertex(b, 4, 0, 1);
  Vertex(d, 0, 4, -1);
  SurfaceCloudTriangle(c.get(), a, b, d);
  SurfaceCloudTriangle(c.get(), d, b, a);
  return log.points;
}

TEST(SurfaceCloud, SameSeedSamePoints) {
  auto first = Scatter(77, 6), again = Scatter(77, 6), other = Scatter(78, 6);
  ASSERT_GT(first.size(), 20u);
  // Exact equality of all coordinates, in the same order.
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_TRUE(Scatter(77, 0).empty());  // zero density: no points
}

TEST(SurfaceCloud, SmallTrianglesStayWholeAndANegativeEmitStops) {
  CloudLog log;
  log.density = 1e4f;
  // The edges measure 1, 1 and about 1.41, all below the minimum of 10, so the density is asked
  // for once per corner. The area of 0.5 at density 10000 gives about 5000 points.
  Cloud c(SurfaceCloudCreate(4, 0, 1e-3, 10.0, Density, Emit, &log));
  float a[4], b[4], d[4];
  Vertex(a, 0, 0, 0);
  Vertex(b, 1, 0, 0);
  Vertex(d, 0, 1, 0);
  SurfaceCloudTriangle(c.get(), a, b, d);
  EXPECT_EQ(log.densityCalls, 3);  // below the minimum edge: never refined
  EXPECT_GT(log.points.size(), 4000u);

  CloudLog stop;
  stop.density = 100;
  stop.stopAt = 5;
  Cloud s(SurfaceCloudCreate(4, 0, 0.2, 0.01, Density, Emit, &stop));
  SurfaceCloudTriangle(s.get(), a, b, d);
  // The fifth point is stored before the negative result is returned, and no call follows it.
  EXPECT_EQ(stop.points.size(), 5u);
  stop.stopAt = -1;
  SurfaceCloudTriangle(s.get(), a, b, d);  // the next call runs normally
  EXPECT_GT(stop.points.size(), 20u);

  // A bad layout is refused.
  EXPECT_EQ(RunInCkptFrame([](void *) { SurfaceCloudCreate(4, 2, 1, 0, Density, Emit, nullptr); },
                           nullptr),
            KXe_BADARG);
}

void DestroyCloudArm(void *c) { SurfaceCloudDestroy(static_cast<SurfaceCloud *>(c)); }

// Counts and stores nothing, so the callback adds no allocations to the run being swept.
int32_t CountEmit(void *user, const double *) {
  ++*static_cast<int *>(user);
  return 0;
}
float FixedDensity(void *, const float *) { return 30; }

void CloudRun(void *context) {
  int *count = static_cast<int *>(context);
  SurfaceCloud *c = SurfaceCloudCreate(3, 0, 0.5, 0.01, FixedDensity, CountEmit, count);
  // Armed before the collision octree and the triangle allocate, so a failure in either releases
  // the cloud.
  CkptArm1(0, DestroyCloudArm, c);
  SurfaceCloudSetCollision(c, 0.05);
  float a[3] = {0, 0, 0}, b[3] = {2, 0, 0}, d[3] = {0, 2, 0};
  SurfaceCloudTriangle(c, a, b, d);
  SurfaceCloudDestroy(c);
}

TEST(SurfaceCloud, AllocationFailuresReleaseEverything) {
  int count = 0;
  EXPECT_GT(SweepAllocationFailures(CloudRun, &count), 10);
}

}  // namespace
