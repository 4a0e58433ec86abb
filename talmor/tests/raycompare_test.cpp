// The ordering comparators of the ray services: volume-ray records by
// distance (NaN and infinities included, against numpy's sort) and deep
// shadow maps by their light in an ordered array.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ord.h>
#include <talmor/raytrace.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VRayCompare, DistancesCompareAsTheTableSays) {
  struct Case {
    double a, b;
    int32_t want;
  };
  const Case cases[] = {{1, 2, -1}, {2, 1, 1}, {3, 3, 0},         {0.0, -0.0, 0}, {kInf, 1e308, 1},
                        {-kInf, -1e308, -1}, {kNaN, 1, 0}, {1, kNaN, 0}, {kNaN, kNaN, 0}, {kNaN, kInf, 0}};
  for (const Case &c : cases) {
    VRaySurface a{}, b{};
    a.distance = c.a, b.distance = c.b;
    EXPECT_EQ(VRayDistanceCompare(&a, &b), c.want) << c.a << " " << c.b;
  }
}

// Surfaces and volume steps with NaN and infinities: the sort ends, every record stays
// (distances and payloads), and without a NaN the order is numpy's.
TEST(VRayCompare, OrderKeepsEveryRecordAndSortsAsNumpy) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  for (int round = 0; round < 6; round++) {
    const bool withNaN = round % 2 == 1;
    VRay *ray = VRayCreate();
    ASSERT_NE(ray, nullptr);
    std::vector<double> sent;
    for (int i = 0; i < 300; i++) {
      double d = i % 37 == 0 ? kInf : i % 41 == 0 ? -kInf : (withNaN && i % 13 == 0) ? kNaN : u(rng);
      if (i % 29 == 0 && !sent.empty())
        d = sent[i / 2];  // equal distances
      VRaySurface s{};
      s.distance = d;
      s.color[0] = i;
      VRayVolume v{};
      v.distance = d;
      v.color[0] = i;
      ASSERT_EQ(Catch([&] {
                  VRayAddSurface(ray, &s);
                  VRayAddVolume(ray, &v);
                }),
                0);
      sent.push_back(d);
    }
    VRayOrder(ray);
    ASSERT_EQ(ray->surfaceCount, 300);
    ASSERT_EQ(ray->volumeCount, 300);
    std::vector<int> seenS(300, 0), seenV(300, 0);
    std::vector<double> gotS, gotV;
    for (int i = 0; i < 300; i++) {
      const int s = (int)ray->surfaces[i].color[0], v = (int)ray->volumes[i].color[0];
      ASSERT_TRUE(s >= 0 && s < 300 && v >= 0 && v < 300);
      seenS[s]++, seenV[v]++;
      EXPECT_TRUE(memcmp(&ray->surfaces[i].distance, &sent[s], sizeof(double)) == 0);
      EXPECT_TRUE(memcmp(&ray->volumes[i].distance, &sent[v], sizeof(double)) == 0);
      gotS.push_back(ray->surfaces[i].distance);
      gotV.push_back(ray->volumes[i].distance);
    }
    EXPECT_EQ(seenS, std::vector<int>(300, 1));
    EXPECT_EQ(seenV, std::vector<int>(300, 1));
    if (!withNaN) {
      std::string input;
      AppendNumbers(&input, sent.data(), sent.size());
      const std::vector<double> want = RunPythonOracle(
          "import sys, numpy as np\n"
          "v = np.array([float(x) for x in sys.stdin.read().split()])\n"
          "print(' '.join(repr(float(x)) for x in np.sort(v)))\n",
          input);
      EXPECT_EQ(gotS, want);
      EXPECT_EQ(gotV, want);
    }
    VRayDestroy(ray);
  }
}

// 1,000 maps of 700 lights in random order (some lights with two maps): every light
// finds a map of its own, the two maps of a light keep their insertion order, and lights
// without a map find none.
TEST(DSMapCompareOrder, InsertedMapsAreFoundAndKeepInsertionOrder) {
  std::mt19937_64 rng(9);
  std::vector<DSMap> maps(1000);
  std::vector<uintptr_t> lights;
  for (int i = 0; i < 700; i++)
    lights.push_back((uintptr_t)(rng() | 1u));  // odd: apart from the absent ones below
  for (int i = 0; i < 1000; i++)
    maps[i].key = (void *)lights[i < 700 ? i : i - 700];  // lights 0..299 get a second map
  std::vector<int> order(1000);
  for (int i = 0; i < 1000; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  Ord list;
  OrdInit(&list);
  std::vector<int> insertedAt(1000);
  for (int n = 0; n < 1000; n++) {
    insertedAt[order[n]] = n;
    ASSERT_EQ(Catch([&] { OrdInsert(&list, &maps[order[n]], DSMapCompare); }), 0);
  }
  for (uint32_t i = 1; i < list.count; i++)
    ASSERT_LE((uintptr_t)((DSMap *)list.elements[i - 1])->key, (uintptr_t)((DSMap *)list.elements[i])->key);
  for (int i = 0; i < 700; i++) {
    const int at = OrdLookup(&list, (void *)lights[i], DSMapKeyCompare);
    ASSERT_GE(at, 0) << i;
    EXPECT_EQ(((DSMap *)list.elements[at])->key, (void *)lights[i]);
    if (i < 300) {
      // The two maps stand side by side, the earlier inserted first.
      const DSMap *first = &maps[insertedAt[i] < insertedAt[i + 700] ? i : i + 700];
      const DSMap *second = first == &maps[i] ? &maps[i + 700] : &maps[i];
      int firstAt = -1, secondAt = -1;
      for (uint32_t k = 0; k < list.count; k++) {
        if (list.elements[k] == first)
          firstAt = (int)k;
        if (list.elements[k] == second)
          secondAt = (int)k;
      }
      EXPECT_EQ(secondAt, firstAt + 1) << i;
    }
  }
  for (int i = 0; i < 200; i++) {
    const uintptr_t absent = (uintptr_t)rng() & ~(uintptr_t)1;  // even: no light above is
    EXPECT_LT(OrdLookup(&list, (void *)absent, DSMapKeyCompare), 0);
  }
  DSMap self{};
  self.key = (void *)lights[0];
  EXPECT_EQ(DSMapCompare(&self, &self), 0);
  EXPECT_EQ(DSMapKeyCompare(self.key, &self), 0);
  OrdFree(&list);
}

}  // namespace
