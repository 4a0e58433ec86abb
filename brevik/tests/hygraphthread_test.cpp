// ctest label: thread (also run under ThreadSanitizer)
// Link graphs read from eight threads at once: every thread derives the
// links of a three-level graph from flushed caches (the fills of one graph
// meet under its cache lock, those of its subgraphs under theirs) and must
// read what a single thread reads.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <brevik/hygraph.h>
#include <brevik/undo.h>

#include "faultinject.h"
#include "graphsupport.h"

namespace {

int32_t Start() { return HyGraphStartup(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, HyGraphShutdown, true);

using V = std::vector<int32_t>;

TEST(LinkThreads, DerivedReadsFromManyThreads) {
  TestGraph top(false), mid(false), low(false);
  top.EnableSubgraphs();
  mid.EnableSubgraphs();
  top.span = mid.span = 2000;
  HyGraphAddSubgraph(top.g, mid.g, 1);
  HyGraphAddSubgraph(mid.g, low.g, 1);
  std::mt19937 rng(8);
  for (int i = 0; i < 400; i++) {
    TestGraph &t = i % 2 ? low : mid;
    t.Add(1 + (int32_t)(rng() % 40), 1 + (int32_t)(rng() % 40));
  }
  // What one thread reads.
  std::vector<V> want;
  for (int32_t k = 1; k <= 40; k++) {
    want.push_back(top.Fwd(1000 + k));
    want.push_back(top.Rev(2000 + k));
  }
  for (int round = 0; round < 20; round++) {
    HyGraphInvalidate(low.g);  // flushes mid's and top's caches
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; th++) {
      threads.push_back(EngineThread([&, th] {
        for (int32_t j = 0; j < 40; j++) {
          int32_t k = 1 + (j + th * 5) % 40;
          V f, r;
          const void *fk = (const void *)(intptr_t)(1000 + k), *rk = (const void *)(intptr_t)(2000 + k);
          for (int32_t i = 0, n = HyGraphFwdCount(top.g, fk); i < n; i++)
            f.push_back((int32_t)(intptr_t)HyGraphFwdByIndex(top.g, fk, i));
          for (int32_t i = 0, n = HyGraphRevCount(top.g, rk); i < n; i++)
            r.push_back((int32_t)(intptr_t)HyGraphRevByIndex(top.g, rk, i));
          if (f != want[2 * (k - 1)] || r != want[2 * (k - 1) + 1])
            bad++;
        }
      }));
    }
    for (std::thread &t : threads)
      t.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
  }
}

}  // namespace
