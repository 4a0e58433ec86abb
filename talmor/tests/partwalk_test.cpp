// Parallel traversal of two polygon regions: a 6 x 6 grid of quads and a
// turned copy whose polygons start at random corners are walked in step,
// every pair (i, i) once and the declared neighbours first; a copy with one
// quad cut into two triangles is not crossed there; the callback's result
// stops the walk; starting polygons that are not neighbours change nothing.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include <talmor/pvedit.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Two 6 x 6 grids in one mesh: the first at the origin, the second turned a quarter about z,
// moved aside and each of its quads listed from a random corner; cut (>= 0) splits that quad of
// the second into two triangles.
struct Regions {
  Mesh *m = MeshCreate();
  std::vector<Polygon *> a, b;
  explicit Regions(int cut = -1) {
    std::mt19937 rng(8);
    for (int g = 0; g < 2; g++) {
      std::vector<double> xyz;
      for (int y = 0; y <= 6; y++)
        for (int x = 0; x <= 6; x++)
          if (g)
            xyz.insert(xyz.end(), {20.0 - y, double(x), 0.0});
          else
            xyz.insert(xyz.end(), {double(x), double(y), 0.0});
      std::vector<Vertex *> v = AddPoints(m, xyz);
      for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++) {
          Vertex *q[4] = {v[7 * y + x], v[7 * y + x + 1], v[7 * y + x + 8], v[7 * y + x + 7]};
          if (g && 6 * y + x == cut) {
            Vertex *t0[3] = {q[0], q[1], q[2]}, *t1[3] = {q[2], q[3], q[0]};
            b.push_back(MeshNewPolygon(m, Face(), 3, t0, 0));
            MeshNewPolygon(m, Face(), 3, t1, 0);
            continue;
          }
          int s = g ? int(rng() % 4) : 0;
          Vertex *r[4] = {q[s], q[(s + 1) % 4], q[(s + 2) % 4], q[(s + 3) % 4]};
          (g ? b : a).push_back(MeshNewPolygon(m, Face(), 4, r, 0));
        }
    }
  }
  ~Regions() { MeshDestroy(m); }
};

struct Seen {
  std::vector<std::pair<Polygon *, Polygon *>> pairs;
  size_t stopAt = 0;
};

uint32_t Record(void *data, Polygon *p, Polygon *q) {
  Seen *s = static_cast<Seen *>(data);
  s->pairs.push_back({p, q});
  return s->stopAt && s->pairs.size() == s->stopAt ? 7u : 0u;
}

TEST(PartTraverse, WalksCorrespondingPolygonsInStep) {
  Regions r;
  Seen seen;
  EXPECT_EQ(PolygonPartTraverse(r.m, r.a[0], r.a[1], r.b[0], r.b[1], Record, &seen), 0u);
  ASSERT_EQ(seen.pairs.size(), 36u);
  EXPECT_EQ(seen.pairs[0], std::make_pair(r.a[1], r.b[1]));
  std::map<Polygon *, Polygon *> got(seen.pairs.begin(), seen.pairs.end());
  ASSERT_EQ(got.size(), 36u);
  for (int i = 0; i < 36; i++)
    EXPECT_EQ(got[r.a[i]], r.b[i]) << i;
  for (Polygon *p : LivePolygons(r.m))
    EXPECT_EQ(p->hdr.marks & 0x40, 0);
}

TEST(PartTraverse, StopsWhereTheRegionsDiffer) {
  Regions r(14);
  Seen seen;
  EXPECT_EQ(PolygonPartTraverse(r.m, r.a[0], r.a[1], r.b[0], r.b[1], Record, &seen), 0u);
  ASSERT_EQ(seen.pairs.size(), 35u);
  std::map<Polygon *, Polygon *> got(seen.pairs.begin(), seen.pairs.end());
  EXPECT_EQ(got.count(r.a[14]), 0u);
  for (int i = 0; i < 36; i++)
    if (i != 14) {
      EXPECT_EQ(got[r.a[i]], r.b[i]) << i;
    }
  EXPECT_NE(r.a[14]->hdr.marks & 0x40, 0);
}

TEST(PartTraverse, CallbackStopsAndBadStarts) {
  Regions r;
  Seen seen;
  seen.stopAt = 5;
  EXPECT_EQ(PolygonPartTraverse(r.m, r.a[0], r.a[1], r.b[0], r.b[1], Record, &seen), 7u);
  EXPECT_EQ(seen.pairs.size(), 5u);
  // Not neighbours, in either region: 1, no mark changed.
  std::vector<uint16_t> before;
  for (Polygon *p : LivePolygons(r.m))
    before.push_back(p->hdr.marks);
  Seen none;
  EXPECT_EQ(PolygonPartTraverse(r.m, r.a[0], r.a[5], r.b[0], r.b[5], Record, &none), 1u);
  EXPECT_EQ(PolygonPartTraverse(r.m, r.a[0], r.a[1], r.b[0], r.b[7], Record, &none), 1u);
  EXPECT_TRUE(none.pairs.empty());
  std::vector<uint16_t> after;
  for (Polygon *p : LivePolygons(r.m))
    after.push_back(p->hdr.marks);
  EXPECT_EQ(after, before);
  // Every allocation of the walk may fail.
  PolygonPartTraverse(r.m, r.a[0], r.a[1], r.b[0], r.b[1], Record, &none);
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Regions *x = static_cast<Regions *>(c);
                  PolygonPartTraverse(x->m, x->a[0], x->a[1], x->b[0], x->b[1],
                                      [](void *, Polygon *, Polygon *) { return 0u; }, nullptr);
                },
                &r),
            0);
}

}  // namespace
