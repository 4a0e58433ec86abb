// Ordered arrays beside std::vector: append, sorted insertion, binary search
// (OrdSearch, OrdLookup) and deletion by key, and the three sorts against
// std::sort / std::stable_sort with the same comparison and against the C
// library's qsort and bsearch, which take the same kind of callback, on
// random, sorted, organ-pipe and many-equal-keys inputs.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/ord.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares Ord operations with their standard counterparts on arrays of pointers to Rec. MakeRecs
// produces the keys from a fixed seed, so rivals at the same size and shape get the same data.
// Both sides compare through ByKey, directly or by way of KeyLess, QsortByKey or a lambda, which
// keeps comparison cost alike. Benchmarks that consume or reorder their input restore it in each
// iteration with the timer paused.
struct Rec {
  int key;
};

// Compares instead of subtracting: random keys span the whole int range, so x - y could overflow
// and give the wrong sign.
int ByKey(const void *a, const void *b) {
  int x = static_cast<const Rec *>(a)->key, y = static_cast<const Rec *>(b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The standard algorithms need a strict ordering, so equal keys must give false in both
// directions.
bool KeyLess(const Rec *a, const Rec *b) {
  return ByKey(a, b) < 0;
}

void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

enum Shape { kRandom, kSorted, kOrganPipe, kManyEqual };

std::vector<Rec> MakeRecs(Shape shape, int n) {
  std::mt19937 rng(1234);
  std::vector<Rec> r(n);
  for (int i = 0; i < n; i++) {
    switch (shape) {
      // The 32-bit draw is converted to int, so about half the keys come out negative.
      case kRandom: r[i].key = static_cast<int>(rng()); break;
      case kSorted: r[i].key = i; break;
      // Rises to the middle and falls again: n = 8 gives 0 1 2 3 4 3 2 1.
      case kOrganPipe: r[i].key = i < n / 2 ? i : n - i; break;
      // Only eight distinct keys, so 1024 records hold about 128 of each.
      case kManyEqual: r[i].key = static_cast<int>(rng() % 8); break;
    }
  }
  return r;
}

// The pointers refer to elements of recs, which must neither be resized nor destroyed while they
// are in use.
std::vector<void *> Pointers(std::vector<Rec> &recs) {
  std::vector<void *> p;
  for (Rec &r : recs)
    p.push_back(&r);
  return p;
}

// ---- Append ----------------------------------------------------------------

void BM_OrdAppend(benchmark::State &state) {
  EnsureBlock();
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A fresh array per iteration puts the cost of growing in the timing. The vector version
    // likewise reserves nothing.
    Ord o;
    OrdInit(&o);
    // Appending takes no comparison, so any address serves as the element.
    for (int i = 0; i < n; i++)
      OrdAppend(&o, &o);
    benchmark::DoNotOptimize(o.elements);
    OrdFree(&o);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_VectorPushBack(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<void *> v;
    for (int i = 0; i < n; i++)
      v.push_back(&v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- Sorted insertion ------------------------------------------------------

void BM_OrdInsertSorted(benchmark::State &state) {
  EnsureBlock();
  std::vector<Rec> recs = MakeRecs(kRandom, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Ord o;
    OrdInit(&o);
    for (Rec &r : recs)
      OrdInsert(&o, &r, ByKey);
    benchmark::DoNotOptimize(o.elements);
    OrdFree(&o);
  }
  state.SetItemsProcessed(state.iterations() * recs.size());
}

void BM_VectorInsertUpperBound(benchmark::State &state) {
  std::vector<Rec> recs = MakeRecs(kRandom, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<Rec *> v;
    // The upper bound places a record after those with an equal key, so equal keys keep their
    // arrival order.
    for (Rec &r : recs)
      v.insert(std::upper_bound(v.begin(), v.end(), &r, KeyLess), &r);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * recs.size());
}

// ---- Binary search ---------------------------------------------------------

void BM_OrdSearch(benchmark::State &state) {
  EnsureBlock();
  std::vector<Rec> recs = MakeRecs(kRandom, static_cast<int>(state.range(0)));
  std::vector<void *> p = Pointers(recs);
  // The binary search needs ascending input. Sorting first and appending in order provides it
  // without timing OrdInsert or OrdSort.
  std::sort(p.begin(), p.end(), [](void *a, void *b) { return ByKey(a, b) < 0; });
  Ord o;
  OrdInit(&o);
  for (void *e : p)
    OrdAppend(&o, e);
  std::vector<Rec> probes = MakeRecs(kRandom, 1024);
  for (auto _ : state)
    for (Rec &k : probes)
      benchmark::DoNotOptimize(OrdSearch(&o, &k, ByKey));
  // An item is one probe, not one pass over all 1024.
  state.SetItemsProcessed(state.iterations() * probes.size());
  OrdFree(&o);
}

void BM_VectorLowerBound(benchmark::State &state) {
  std::vector<Rec> recs = MakeRecs(kRandom, static_cast<int>(state.range(0)));
  std::vector<Rec *> v;
  for (Rec &r : recs)
    v.push_back(&r);
  std::sort(v.begin(), v.end(), KeyLess);
  std::vector<Rec> probes = MakeRecs(kRandom, 1024);
  for (auto _ : state)
    for (Rec &k : probes)
      benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), &k, KeyLess));
  state.SetItemsProcessed(state.iterations() * probes.size());
}

// The sorted array of n random records and 1024 probes, half of them present.
struct SearchSet {
  std::vector<Rec> recs, probes;
  // Points into recs, so a copied SearchSet would still refer to the records of the one it was
  // copied from.
  std::vector<void *> sorted;
  explicit SearchSet(int n) : recs(MakeRecs(kRandom, n)), probes(MakeRecs(kRandom, 1024)) {
    sorted = Pointers(recs);
    std::sort(sorted.begin(), sorted.end(), [](void *a, void *b) { return ByKey(a, b) < 0; });
    // Overwrites the even-numbered probes with records taken across the array in steps of 7919.
    // With n = 1024, probe 2 copies sorted[15838 % 1024], which is sorted[478]. The probes are
    // copies, so a match depends on the key and not on the address. The modulo requires n to be at
    // least 1.
    for (size_t i = 0; i < probes.size(); i += 2)
      probes[i] = *static_cast<Rec *>(sorted[(i * 7919) % sorted.size()]);
  }
};

void BM_OrdLookup(benchmark::State &state) {
  EnsureBlock();
  SearchSet d(static_cast<int>(state.range(0)));
  Ord o;
  OrdInit(&o);
  for (void *e : d.sorted)
    OrdAppend(&o, e);
  for (auto _ : state)
    for (Rec &k : d.probes)
      benchmark::DoNotOptimize(OrdLookup(&o, &k, ByKey));
  state.SetItemsProcessed(state.iterations() * d.probes.size());
  OrdFree(&o);
}

// The C library passes pointers to array slots, and each slot is itself a pointer, so one level is
// removed before ByKey sees the records.
int QsortByKey(const void *a, const void *b) {
  return ByKey(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}

void BM_Bsearch(benchmark::State &state) {
  SearchSet d(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (Rec &k : d.probes) {
      // The key needs the same extra level of indirection as the slots, so bsearch gets the
      // address of a variable holding the probe's address.
      void *key = &k;
      benchmark::DoNotOptimize(
          bsearch(&key, d.sorted.data(), d.sorted.size(), sizeof(void *), QsortByKey));
    }
  state.SetItemsProcessed(state.iterations() * d.probes.size());
}

// ---- Deleting by key -------------------------------------------------------

// Every element deleted by key, in random order, from an array rebuilt per
// pass (with the timer stopped).
void BM_OrdDelete(benchmark::State &state) {
  EnsureBlock();
  SearchSet d(static_cast<int>(state.range(0)));
  std::vector<void *> order = d.sorted;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  Ord o;
  OrdInit(&o);
  // Room is made once, ahead of the loop, because the refill below copies straight into elements
  // and does not grow the array.
  OrdSetMax(&o, static_cast<uint32_t>(d.sorted.size()));
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(d.sorted.begin(), d.sorted.end(), o.elements);
    // The direct copy bypasses OrdAppend, so the count has to be set by hand.
    o.count = static_cast<uint32_t>(d.sorted.size());
    state.ResumeTiming();
    for (void *e : order)
      benchmark::DoNotOptimize(OrdDelete(&o, e, ByKey));
  }
  state.SetItemsProcessed(state.iterations() * order.size());
  OrdFree(&o);
}

void BM_VectorEraseLowerBound(benchmark::State &state) {
  SearchSet d(static_cast<int>(state.range(0)));
  std::vector<Rec *> sorted;
  for (void *e : d.sorted)
    sorted.push_back(static_cast<Rec *>(e));
  std::vector<Rec *> order = sorted;
  // Same seed and length as in BM_OrdDelete, so both sides delete in the same shuffled order.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<Rec *> v;
  for (auto _ : state) {
    state.PauseTiming();
    // Erasing leaves the vector's capacity alone, so after the first pass this assignment reuses
    // its storage.
    v = sorted;
    state.ResumeTiming();
    for (Rec *e : order) {
      auto at = std::lower_bound(v.begin(), v.end(), e, KeyLess);
      // The lower bound is the first element not less than e. If e is not less than it either, the
      // keys are equal and it is erased; otherwise the key is absent.
      if (at != v.end() && !KeyLess(e, *at))
        v.erase(at);
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * order.size());
}

// ---- Sorting ---------------------------------------------------------------

enum Sorter { kOrdSort, kOrdSort2, kOrdSort3, kStdSort, kStdStableSort, kQsort };

// Measures one sorter on one input shape. The Ord sorts work on o and the others on work.
void BM_Sort(benchmark::State &state, Sorter sorter, Shape shape) {
  EnsureBlock();
  std::vector<Rec> recs = MakeRecs(shape, static_cast<int>(state.range(0)));
  std::vector<void *> input = Pointers(recs);
  std::vector<void *> work(input.size());
  Ord o;
  OrdInit(&o);
  OrdSetMax(&o, static_cast<uint32_t>(input.size()));
  for (auto _ : state) {
    // Both arrays are refilled whichever sorter runs. Without this, every iteration after the
    // first would sort input that is already sorted.
    state.PauseTiming();
    std::copy(input.begin(), input.end(), o.elements);
    o.count = static_cast<uint32_t>(input.size());
    work = input;
    state.ResumeTiming();
    switch (sorter) {
      case kOrdSort: OrdSort(&o, ByKey); break;
      case kOrdSort2: OrdSort2(&o, ByKey); break;
      case kOrdSort3: OrdSort3(&o, ByKey); break;
      case kStdSort:
        std::sort(work.begin(), work.end(), [](void *a, void *b) { return ByKey(a, b) < 0; });
        break;
      case kStdStableSort:
        std::stable_sort(work.begin(), work.end(), [](void *a, void *b) { return ByKey(a, b) < 0; });
        break;
      case kQsort:
        qsort(work.data(), work.size(), sizeof(void *), QsortByKey);
        break;
    }
    // Makes the compiler treat the sorted memory as read, so the writes are kept.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * input.size());
  OrdFree(&o);
}

}  // namespace

BENCHMARK(BM_OrdAppend)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_VectorPushBack)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_OrdInsertSorted)->Arg(1 << 10)->Arg(1 << 14);
// Sizes stay small because the work is quadratic: an insertion moves about half the current array,
// so 2^14 records cost about 67 million pointer moves per pass.
BENCHMARK(BM_VectorInsertUpperBound)->Arg(1 << 10)->Arg(1 << 14);
BENCHMARK(BM_OrdSearch)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_VectorLowerBound)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_OrdLookup)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Bsearch)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_OrdDelete)->Arg(1 << 10)->Arg(1 << 14);
BENCHMARK(BM_VectorEraseLowerBound)->Arg(1 << 10)->Arg(1 << 14);

// Pastes both names into the label, so kOrdSort with kRandom appears as BM_Sort/kOrdSort_kRandom,
// run at 1024 and 262144 elements.
#define SORT_BENCH(sorter, shape) \
  BENCHMARK_CAPTURE(BM_Sort, sorter##_##shape, sorter, shape)->Arg(1 << 10)->Arg(1 << 18)

SORT_BENCH(kOrdSort, kRandom);
SORT_BENCH(kStdSort, kRandom);
SORT_BENCH(kQsort, kRandom);
SORT_BENCH(kOrdSort2, kRandom);
SORT_BENCH(kStdStableSort, kRandom);
SORT_BENCH(kOrdSort3, kRandom);
SORT_BENCH(kOrdSort, kSorted);
SORT_BENCH(kStdSort, kSorted);
SORT_BENCH(kQsort, kSorted);
SORT_BENCH(kOrdSort, kOrganPipe);
SORT_BENCH(kStdSort, kOrganPipe);
SORT_BENCH(kOrdSort2, kOrganPipe);
SORT_BENCH(kOrdSort3, kOrganPipe);
SORT_BENCH(kOrdSort, kManyEqual);
SORT_BENCH(kStdSort, kManyEqual);
SORT_BENCH(kOrdSort2, kManyEqual);
SORT_BENCH(kOrdSort3, kManyEqual);
