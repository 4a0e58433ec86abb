// Port delivery to N callback listeners, beside a loop over a vector of
// std::function callbacks doing the same work.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/port.h>

#include <functional>
#include <vector>

namespace {

// Times one notification reaching 1, 8 or 64 listeners. Both sides add key, event and data to this
// global, so the listener work has a lasting effect and is the same per call.
uint64_t gSink = 0;
int gSource;

void Listen(void *key, void *, uint32_t event, uint64_t data) {
  gSink += (uintptr_t)key + event + data;
}

void BM_PortNotify(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  PortsStartup();
  Port *port = PortCreateNamed(nullptr, &gSource, nullptr, "bench");
  // Keys start at 1, so each listener has a distinct, non-null key.
  for (int64_t i = 0; i < state.range(0); i++)
    PortAttach(port, (void *)(uintptr_t)(i + 1), Listen);
  uint64_t data = 0;
  for (auto _ : state) {
    // The data value changes with every notification, as in the loop below.
    PortNotify(port, &gSource, 1, data++);
    benchmark::ClobberMemory();
  }
  // An item is one delivery, so 64 listeners make 64 items per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  PortDestroy(port);
  PortsShutdown();
}
BENCHMARK(BM_PortNotify)->Arg(1)->Arg(8)->Arg(64);

void BM_StdFunctionLoop(benchmark::State &state) {
  std::vector<std::function<void(uint32_t, uint64_t)>> listeners;
  for (int64_t i = 0; i < state.range(0); i++) {
    uintptr_t key = (uintptr_t)(i + 1);
    // The key is captured by value, since the loop variable is gone when the callback runs.
    listeners.push_back([key](uint32_t event, uint64_t data) { gSink += key + event + data; });
  }
  uint64_t data = 0;
  for (auto _ : state) {
    uint32_t event = 1;
    uint64_t d = data++;
    for (auto &f : listeners)
      f(event, d);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdFunctionLoop)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
