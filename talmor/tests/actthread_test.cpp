// ctest label: thread (also run under ThreadSanitizer)
// Reads of stored values from evaluation threads: eight threads reading
// values through layers, envelopes and the stack, the integer reads, the
// state queries and the extents of one scene at once get what one thread
// got, and share nothing they write.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// One thread reads all the probes first and keeps the answers, then eight threads repeat the same
// reads forty times over. No edit runs in between, so a differing answer points to readers
// disturbing one another.
TEST_F(ActionTest, EightReadingThreadsGetTheResultsOfOne) {
  std::vector<CineItem *> items = {item, NewItem(), NewItem()};
  std::mt19937 rng(11);
  auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
  ASSERT_EQ(InBlock([&] {
              CineAction *owner = SceneAction();
              for (int i = 0; i < 3; i++)
                CineActionLayerAdd(owner, i, i == 1, nullptr);
              CineActionLayerMaskChannel(owner, 1, item, kF1, 1);
              for (CineItem *it : items)
                for (int k = 0; k < 12; k++) {
                  CineAction *a = pick(2) ? owner : CineActionLayerByIndex(owner, pick(3));
                  int32_t c = pick(2) ? kF0 : kF1;
                  // The order in which the arguments' picks run is unspecified in C++, so the
                  // scene may differ between compilers. That is harmless here, since the wanted
                  // values are read from the same scene.
                  CineActionSetValue(pick(3) ? a : Setup(), it, c, pick(50) / 4.0, pick(8) / 2.0, 0);
                  CineActionSetConstantInt(Setup(), it, kI0, pick(9));
                }
            }),
            0);
  struct Probe {
    CineItem *item;
    int32_t channel;
    double time;
  };
  std::vector<Probe> probes;
  // Probe times run from -2.0 to 7.75 while the keys lie between 0 and 3.5, so reads before the
  // first and after the last key are covered too.
  for (int i = 0; i < 2048; i++)
    probes.push_back({items[(size_t)pick(3)], pick(2) ? kF0 : kF1, pick(40) / 4.0 - 2.0});
  CineAction *edit = Edit();
  std::vector<double> want;
  std::vector<int32_t> wantInt;
  for (const Probe &p : probes) {
    want.push_back(CineActionValue(edit, p.item, p.channel, p.time));
    // Packs two reads into one number: value 7 with state 2 gives 72. This stays unambiguous as
    // long as the state is a single digit.
    wantInt.push_back(CineActionValueInt(edit, p.item, kI0, p.time) * 10 +
                      CineActionValueStateFinal(edit, p.item, p.channel));
  }
  double first = 0.0, last = 0.0;
  ASSERT_EQ(CineActionExtents(SceneAction(), &first, &last, 1), 1);
  std::atomic<long> mismatches{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; n++)
    threads.push_back(EngineThread([&, n] {
      long bad = 0;
      for (int r = 0; r < 40; r++)
        for (size_t i = 0; i < probes.size(); i++) {
          // The multiplier is odd and 2048 is a power of two, so each round visits every probe
          // exactly once, in an order that differs by thread. For n = 1, r = 0, i = 1000 this
          // gives 3000 % 2048 = 952. A probe count sharing a factor with a multiplier would leave
          // probes out.
          size_t j = (i * (2 * (size_t)n + 1) + (size_t)r) % probes.size();
          const Probe &p = probes[j];
          if (CineActionValue(edit, p.item, p.channel, p.time) != want[j])
            bad++;
          if (CineActionValueInt(edit, p.item, kI0, p.time) * 10 +
                  CineActionValueStateFinal(edit, p.item, p.channel) !=
              wantInt[j])
            bad++;
          if (i % 64 == 0) {
            double a = 0.0, b = 0.0;
            if (CineActionExtents(SceneAction(), &a, &b, 1) != 1 || a != first || b != last)
              bad++;
          }
        }
      mismatches += bad;
    }));
  // The threads hold references to locals of this test, so all must be joined before the count is
  // read and the locals go.
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
