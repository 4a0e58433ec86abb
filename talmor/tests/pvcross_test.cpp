// Edge crossings within a tolerance on a plane of an axis test (a table of
// cases worked by hand on the xy and yz planes), and the mesh feature
// client list that decides whether smoothing, displacement and textures
// are wanted, its queries racing changes of it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/axistest.h>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/imesh.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(EdgeIntersectTolByPos, CrossingsEndsOnTheOtherEdgeAndMisses) {
  const struct {
    double a1[2], a2[2], b1[2], b2[2], tolerance;
    int32_t result;
    double t;
  } kCases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, 1e-6, 0, 0.5},        // an X
      {{0, 0}, {4, 0}, {1, -1}, {1, 3}, 1e-6, 0, 0.25},      // B upright at x = 1
      {{1, 0.01}, {3, 3}, {0, 0}, {2, 0}, 0.02, 1, 0},       // a1 within the tolerance of B
      {{1, 0.01}, {3, 3}, {0, 0}, {2, 0}, 0.005, 3, -1},     // ... but not of a smaller one
      {{-3, 5}, {1, 0.001}, {0, 0}, {2, 0}, 0.01, 2, 1},     // a2 on B
      {{0, 0}, {2, 0}, {0, 1}, {2, 1}, 1e-6, 3, -1},         // parallel
      {{0, 0}, {2, 2}, {3, 0}, {2, 1}, 1e-6, 3, -1},         // the lines cross past B's end
      {{0, 0}, {2, 2}, {1.6, 0.4}, {1.02, 0.98}, 0.05, 0, 0.5},  // 0.02 past B's end, within tolerance
      {{0, 0}, {2, 2}, {1.6, 0.4}, {1.02, 0.98}, 0.01, 3, -1},   // ... outside a smaller one
      {{0, 0}, {2, 2}, {3, 3}, {3, 3}, 1e-6, 3, -1},         // B a point off A
  };
  AxisTest xy, yz;
  memset(&xy, 0, sizeof xy);
  memset(&yz, 0, sizeof yz);
  xy.uAxis = 0, xy.vAxis = 1;
  yz.uAxis = 1, yz.vAxis = 2;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
    const auto &k = kCases[i];
    SCOPED_TRACE(i);
    double a1[3] = {k.a1[0], k.a1[1], 9}, a2[3] = {k.a2[0], k.a2[1], -4};
    double b1[3] = {k.b1[0], k.b1[1], 7}, b2[3] = {k.b2[0], k.b2[1], 0};
    double t = -1;
    EXPECT_EQ(EdgeIntersectTolByPos(&xy, a1, a2, b1, b2, k.tolerance, &t), k.result);
    EXPECT_NEAR(t, k.t, 1e-12);
    // The same case on the yz plane, the x components now free.
    double c1[3] = {5, k.a1[0], k.a1[1]}, c2[3] = {-8, k.a2[0], k.a2[1]};
    double d1[3] = {1, k.b1[0], k.b1[1]}, d2[3] = {2, k.b2[0], k.b2[1]};
    double u = -1;
    EXPECT_EQ(EdgeIntersectTolByPos(&yz, c1, c2, d1, d2, k.tolerance, &u), k.result);
    EXPECT_EQ(u, t);
  }
}

int32_t Wants(void *data, uint32_t feature) { return feature == *(uint32_t *)data; }

TEST(MeshFeatureClients, AddCountAnyAndRemove) {
  EXPECT_EQ(MeshSmoothingClients(), 0);
  uint32_t smooth = MESHFEATURE_SMOOTHING, disp = MESHFEATURE_DISPLACEMENT;
  MeshFeatureClient *a = MeshFeatureAddClient(&smooth, Wants);
  MeshFeatureClient *b = MeshFeatureAddClient(&disp, Wants);
  MeshFeatureClient *c = MeshFeatureAddClient(&smooth, Wants);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), 2u);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_DISPLACEMENT), 1u);
  EXPECT_EQ(MeshSmoothingClients(), 1);
  EXPECT_EQ(MeshDisplacementClients(), 1);
  EXPECT_EQ(MeshTextureClients(), 0);
  MeshFeatureRemoveClient(a);
  MeshFeatureRemoveClient(nullptr);  // not listed: ignored
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), 1u);
  MeshFeatureRemoveClient(c);
  EXPECT_EQ(MeshSmoothingClients(), 0);
  MeshFeatureRemoveClient(b);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_DISPLACEMENT), 0u);
}

// Adds take memory and give it all back when it runs out; removes take none (a job removes its
// client from a clean-up action, where nothing may raise).
TEST(MeshFeatureClients, AddsGiveBackWhatTheyTookAndRemovesTakeNoMemory) {
  static uint32_t smooth = MESHFEATURE_SMOOTHING;
  const int64_t made = SweepAllocationFailures(
      [](void *) {
        MeshFeatureClient *a = MeshFeatureAddClient(&smooth, Wants);
        CkptArm1(0, (Arm1<MeshFeatureClient *, MeshFeatureRemoveClient>), a);
        MeshFeatureClient *b = MeshFeatureAddClient(&smooth, Wants);
        EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), 2u);
        MeshFeatureRemoveClient(b);
        MeshFeatureRemoveClient(a);
      },
      nullptr);
  EXPECT_GT(made, 0);
  EXPECT_EQ(MeshSmoothingClients(), 0);

  MeshFeatureClient *c[3];
  for (MeshFeatureClient *&k : c)
    k = MeshFeatureAddClient(&smooth, Wants);
  static MeshFeatureClient *const *gRemoved;
  gRemoved = c;
  const FaultRun run = RunWithAllocationBudget(
      [](void *) {
        for (int i : {1, 0, 2}) {
          MeshFeatureRemoveClient(gRemoved[i]);
          EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), i == 2 ? 0u : i == 0 ? 1u : 2u);
        }
      },
      nullptr, 0);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.counts.allocations, 0);
}

// A client's token: the feature it wants, and whether its client is still listed.
struct Token {
  uint32_t feature;
  std::atomic<int> listed{1};
};
std::atomic<int> gLate{0};

// Wants the token's feature; counts a call made after the client's removal had returned.
int32_t TokenWants(void *data, uint32_t feature) {
  const Token *t = (const Token *)data;
  int late = !t->listed.load(std::memory_order_acquire);
  volatile int spin = 0;  // a while inside, so a removal meets it running
  while (spin < 64)
    spin = spin + 1;
  late |= !t->listed.load(std::memory_order_acquire);
  if (late)
    gLate.fetch_add(1);
  return t->feature == feature;
}

// Queries on several threads while others add and remove clients, free each removed client's
// data at once and start and end threads that query: every answer counts the one client that
// stays and at most the one a changing thread adds that wants the feature, no callback runs after its removal returned,
// and nothing freed is read (the sanitised build checks the reads).
TEST(MeshFeatureClients, QueriesRaceAddsAndRemoves) {
  constexpr int kReaders = 4, kChangers = 2;
  gLate.store(0);
  Token stays{MESHFEATURE_SMOOTHING};
  MeshFeatureClient *kept = MeshFeatureAddClient(&stays, TokenWants);
  std::atomic<int> stop{0}, wrong{0};
  std::atomic<long> queries{0};
  auto query = [&] {
    const uint32_t n = MeshFeatureNumClients(MESHFEATURE_SMOOTHING);
    if (n < 1 || n > 2 || MeshSmoothingClients() != 1)
      wrong.fetch_add(1);
    queries.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; i++)
    threads.push_back(EngineThread([&] {
      while (!stop.load())
        query();
    }));
  for (int i = 0; i < kChangers; i++)
    threads.push_back(EngineThread([&, i] {
      // The changes begin once the readers query, so that they race them even on a busy
      // machine where the readers start late.
      while (queries.load() == 0)
        std::this_thread::yield();
      for (int round = 0; round < 3000; round++) {
        Token *t = new Token{i ? MESHFEATURE_SMOOTHING : MESHFEATURE_DISPLACEMENT};
        MeshFeatureClient *c = MeshFeatureAddClient(t, TokenWants);
        MeshFeatureRemoveClient(c);
        t->listed.store(0, std::memory_order_release);
        delete t;
      }
    }));
  threads.push_back(EngineThread([&] {
    while (!stop.load())
      EngineThread([&] {
        for (int k = 0; k < 20; k++)
          query();
      }).join();
  }));
  for (int i = kReaders; i < kReaders + kChangers; i++)
    threads[i].join();
  stop.store(1);
  for (int i = 0; i < kReaders; i++)
    threads[i].join();
  threads.back().join();
  MeshFeatureRemoveClient(kept);
  EXPECT_GT(queries.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(gLate.load(), 0);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), 0u);
}

}  // namespace
