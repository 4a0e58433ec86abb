// RWorker beside a plain std::thread pool (one mutex and condition variable
// over a queue) and TBB parallel_for, on 2 to 64 workers:
//   - Pass: one RWorkerProcessWork pass over N items (workers started and
//     joined per pass, as the renderer's frame passes run), against the same
//     items on the pool and in a TBB arena;
//   - Parked: workers that wait for work (keep waiting), one batch of N items
//     per iteration (per-item overhead without thread start-up), and one
//     item at a time with a wait for it (wake-up latency);
//   - Serial: the same items in a plain loop on one thread, the cost a pool
//     has to beat.
// An item is about 1 us of arithmetic.
// MTPoolRun (the parked pool of numbered tasks) beside TBB parallel_for in an
// arena of as many threads (the pool's threads and the caller):
//   - Empty: a run of empty tasks, the cost of a run itself (wake-up,
//     hand-out, join), as the short passes of a mesh build pay it;
//   - Empty after a pause: the same run after the caller slept 2 ms (the
//     threads parked, as between a mesh build's passes), its span alone;
//   - Chain: runs one after another over the same block in the same shares,
//     each share reading and writing its own part (one word a cache line), as
//     a mesh build's passes touch what the pass before wrote; TBB with its
//     affinity partitioner, which replays the mapping of ranges to threads.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/workq.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void StartEngine() {
  static bool started = [] {
    if (!OPAL_CkptData())
      CkptInitialize();
    MTStartup();
    return true;
  }();
  (void)started;
}

constexpr int kItems = 4096;

// The same small piece of work per item everywhere: a chain of dependent
// multiply-adds, about 1 us.
constexpr int kWorkSteps = 768;

inline void Work(intptr_t i, std::atomic<long> *sink) {
  long x = i;
  for (int k = 0; k < kWorkSteps; k++)
    x = x * 1103515245 + 12345;
  sink->fetch_add(x & 1, std::memory_order_relaxed);
}

// The items' results and their completion count, each on a cache line of
// its own; the item that completes the target wakes the waiting thread.
struct Counted {
  alignas(64) std::atomic<long> sink{0};
  alignas(64) std::atomic<int> done{0};
  int target = 0;
};

inline void Completed(Counted *c) {
  if (c->done.fetch_add(1, std::memory_order_release) + 1 == c->target)
    c->done.notify_all();
}

void CountedItem(RWorker q, void *item, intptr_t *result, void *client) {
  Counted *c = static_cast<Counted *>(client);
  Work(reinterpret_cast<intptr_t>(item), &c->sink);
  Completed(c);
}

void AddItems(RWorker q, int n) {
  RWorkerBatchAddWorkBegin(q);
  for (intptr_t i = 0; i < n; i++)
    RWorkerBatchAddWork(q, reinterpret_cast<void *>(i));
  RWorkerBatchAddWorkEnd(q);
}

// Blocks (without spinning on a core the workers need) until n items are done.
void WaitDone(Counted &c, int n) {
  for (int seen; (seen = c.done.load(std::memory_order_acquire)) < n;)
    c.done.wait(seen, std::memory_order_acquire);
}

// ---- RWorker -------------------------------------------------------------------

void BM_RWorkerPass(benchmark::State &state) {
  StartEngine();
  int threads = static_cast<int>(state.range(0));
  Counted c;
  RWorker q = RWorkerCreate(&c, CountedItem, nullptr);
  for (auto _ : state) {
    AddItems(q, kItems);
    RWorkerProcessWork(q, threads);
  }
  RWorkerDestroy(q);
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Parked workers, range(1) items per iteration (1: the wake-up of one item).
void BM_RWorkerParked(benchmark::State &state) {
  StartEngine();
  int threads = static_cast<int>(state.range(0));
  int items = static_cast<int>(state.range(1));
  Counted c;
  RWorker q = RWorkerCreate(&c, CountedItem, nullptr);
  RWorkerProcessWorkAsync(q, threads, 1, MT_PRIORITY_NORMAL);
  c.target = items;
  for (auto _ : state) {
    c.done = 0;
    AddItems(q, items);
    WaitDone(c, items);
  }
  RWorkerDestroy(q);
  state.SetItemsProcessed(state.iterations() * items);
}

// ---- the plain pool ------------------------------------------------------------------

class PlainPool {
 public:
  explicit PlainPool(int n) {
    for (int i = 0; i < n; i++)
      threads_.emplace_back([this] { Run(); });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    cond_.notify_all();
    for (auto &t : threads_)
      t.join();
  }
  void Add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back(std::move(job));
    }
    cond_.notify_one();
  }
  void AddBatch(std::vector<std::function<void()>> &jobs) {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto &j : jobs)
        queue_.push_back(std::move(j));
    }
    cond_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cond_.wait(g, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty())
        return;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      job();
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// The pool's form of n items: one std::function each.
std::vector<std::function<void()>> PoolJobs(Counted &c, int n) {
  std::vector<std::function<void()>> jobs;
  jobs.reserve(n);
  for (intptr_t i = 0; i < n; i++)
    jobs.emplace_back([&c, i] {
      Work(i, &c.sink);
      Completed(&c);
    });
  return jobs;
}

void BM_PlainPoolPass(benchmark::State &state) {
  int threads = static_cast<int>(state.range(0));
  Counted c;
  c.target = kItems;
  for (auto _ : state) {
    c.done = 0;
    PlainPool pool(threads);  // started and joined per pass, as RWorkerProcessWork
    std::vector<std::function<void()>> jobs = PoolJobs(c, kItems);
    pool.AddBatch(jobs);
    WaitDone(c, kItems);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_PlainPoolParked(benchmark::State &state) {
  int threads = static_cast<int>(state.range(0));
  int items = static_cast<int>(state.range(1));
  Counted c;
  PlainPool pool(threads);
  c.target = items;
  for (auto _ : state) {
    c.done = 0;
    std::vector<std::function<void()>> jobs = PoolJobs(c, items);
    if (items == 1)
      pool.Add(std::move(jobs[0]));
    else
      pool.AddBatch(jobs);
    WaitDone(c, items);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

// ---- TBB --------------------------------------------------------------------------------

void BM_TbbParallelFor(benchmark::State &state) {
  int threads = static_cast<int>(state.range(0));
  Counted c;
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<intptr_t>(0, kItems, 1),
                        [&](const tbb::blocked_range<intptr_t> &r) {
                          for (intptr_t i = r.begin(); i != r.end(); ++i)
                            Work(i, &c.sink);
                        });
    });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// ---- the parked pool of numbered tasks -------------------------------------------------

int PoolThreads() {
  StartEngine();
  MTPoolPrepare();
  return MTSysNumProcessors();
}

void EmptyTask(void *data, int32_t k) { benchmark::DoNotOptimize(k); }

void BM_PoolRunEmpty(benchmark::State &state) {
  PoolThreads();
  const int32_t tasks = static_cast<int32_t>(state.range(0));
  for (auto _ : state)
    MTPoolRun(EmptyTask, nullptr, tasks);
  state.SetItemsProcessed(state.iterations());
}

void BM_TbbEmptyFor(benchmark::State &state) {
  tbb::task_arena arena(PoolThreads());
  const intptr_t tasks = state.range(0);
  for (auto _ : state)
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<intptr_t>(0, tasks, 1),
                        [&](const tbb::blocked_range<intptr_t> &r) { benchmark::DoNotOptimize(r); });
    });
  state.SetItemsProcessed(state.iterations());
}

// A run's span after the pool slept: manual time, the run alone.
template <typename Run>
void AfterPause(benchmark::State &state, Run run) {
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto t0 = std::chrono::steady_clock::now();
    run();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
}

// Tasks of 10 us of spinning each: after a pause, the run ends only once the slept threads
// have woken and taken their shares.
void BusyTask(void *data, int32_t k) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
  while (std::chrono::steady_clock::now() < until)
    benchmark::DoNotOptimize(k);
}

void PoolRunAfterPause(benchmark::State &state, MTPoolTaskFunc task) {
  PoolThreads();
  const int32_t tasks = static_cast<int32_t>(state.range(0));
  AfterPause(state, [&] { MTPoolRun(task, nullptr, tasks); });
}

void TbbForAfterPause(benchmark::State &state, MTPoolTaskFunc task) {
  tbb::task_arena arena(PoolThreads());
  const intptr_t tasks = state.range(0);
  AfterPause(state, [&] {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<intptr_t>(0, tasks, 1),
                        [&](const tbb::blocked_range<intptr_t> &r) {
                          for (intptr_t k = r.begin(); k != r.end(); ++k)
                            task(nullptr, (int32_t)k);
                        });
    });
  });
}

void BM_PoolRunEmptyAfterPause(benchmark::State &state) { PoolRunAfterPause(state, EmptyTask); }
void BM_TbbEmptyForAfterPause(benchmark::State &state) { TbbForAfterPause(state, EmptyTask); }
void BM_PoolRunBusyAfterPause(benchmark::State &state) { PoolRunAfterPause(state, BusyTask); }
void BM_TbbBusyForAfterPause(benchmark::State &state) { TbbForAfterPause(state, BusyTask); }

// The chained runs' block: 8 MB in 48 shares, one word a cache line touched, 11 runs a chain.
constexpr size_t kChainWords = size_t(1) << 20;
constexpr int32_t kChainShares = 48;
constexpr int kChainRuns = 11;

struct Chain {
  std::vector<long> words = std::vector<long>(kChainWords, 1);
};

inline void ChainShare(long *words, intptr_t k) {
  const size_t from = kChainWords * (size_t)k / kChainShares;
  const size_t to = kChainWords * (size_t)(k + 1) / kChainShares;
  for (size_t i = from; i < to; i += 8)
    words[i] = words[i] * 3 + 1;
}

void ChainTask(void *data, int32_t k) { ChainShare(static_cast<Chain *>(data)->words.data(), k); }

void BM_PoolRunChain(benchmark::State &state) {
  PoolThreads();
  Chain c;
  for (auto _ : state)
    for (int r = 0; r < kChainRuns; r++)
      MTPoolRun(ChainTask, &c, kChainShares);
  benchmark::DoNotOptimize(c.words[0]);
  state.SetItemsProcessed(state.iterations() * kChainRuns);
}

void BM_TbbChainFor(benchmark::State &state) {
  tbb::task_arena arena(PoolThreads());
  Chain c;
  tbb::affinity_partitioner affinity;
  for (auto _ : state)
    arena.execute([&] {
      for (int r = 0; r < kChainRuns; r++)
        tbb::parallel_for(
            tbb::blocked_range<intptr_t>(0, kChainShares, 1),
            [&](const tbb::blocked_range<intptr_t> &range) {
              for (intptr_t k = range.begin(); k != range.end(); ++k)
                ChainShare(c.words.data(), k);
            },
            affinity);
    });
  benchmark::DoNotOptimize(c.words[0]);
  state.SetItemsProcessed(state.iterations() * kChainRuns);
}

void BM_SerialLoop(benchmark::State &state) {
  Counted c;
  for (auto _ : state)
    for (intptr_t i = 0; i < kItems; i++)
      Work(i, &c.sink);
  state.SetItemsProcessed(state.iterations() * kItems);
}

void Workers(benchmark::internal::Benchmark *b) {
  for (int n : {1, 2, 4, 8, 16, 32, 64})
    b->Arg(n);
  b->UseRealTime();
}

// Workers by batch: a batch of kItems, then single items (wake-up).
void ParkedWorkers(benchmark::internal::Benchmark *b) {
  for (int batch : {kItems, 1})
    for (int n : {1, 2, 4, 8, 16, 32, 64})
      b->Args({n, batch});
  b->ArgNames({"workers", "items"});
  b->UseRealTime();
}

BENCHMARK(BM_SerialLoop)->UseRealTime();
BENCHMARK(BM_RWorkerPass)->Apply(Workers);
BENCHMARK(BM_PlainPoolPass)->Apply(Workers);
BENCHMARK(BM_TbbParallelFor)->Apply(Workers);
BENCHMARK(BM_RWorkerParked)->Apply(ParkedWorkers);
BENCHMARK(BM_PlainPoolParked)->Apply(ParkedWorkers);
BENCHMARK(BM_PoolRunEmpty)->Arg(12)->Arg(48)->ArgName("tasks")->UseRealTime();
BENCHMARK(BM_TbbEmptyFor)->Arg(12)->Arg(48)->ArgName("tasks")->UseRealTime();
BENCHMARK(BM_PoolRunEmptyAfterPause)->Arg(12)->Arg(48)->ArgName("tasks")->UseManualTime();
BENCHMARK(BM_TbbEmptyForAfterPause)->Arg(12)->Arg(48)->ArgName("tasks")->UseManualTime();
BENCHMARK(BM_PoolRunBusyAfterPause)->Arg(48)->ArgName("tasks")->UseManualTime();
BENCHMARK(BM_TbbBusyForAfterPause)->Arg(48)->ArgName("tasks")->UseManualTime();
BENCHMARK(BM_PoolRunChain)->UseRealTime();
BENCHMARK(BM_TbbChainFor)->UseRealTime();

}  // namespace
