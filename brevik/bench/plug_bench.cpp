// The settled server registry beside the standard containers: HostLookupServer
// by class alias and name, and ServerByIndex, over 4 classes of 256 servers,
// beside std::map and std::unordered_map holding the same (class, name) keys.
// The registry's lookup also resolves the class alias and takes the lists'
// reader lock; the maps are given the class name as a string.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/plug.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const char *const kClasses[] = {"bench.alpha", "bench.beta", "bench.gamma", "bench.delta"};
const char *const kClassGuids[] = {"0000E001-0000-4000-8000-000000000001", "0000E002-0000-4000-8000-000000000001",
                                   "0000E003-0000-4000-8000-000000000001", "0000E004-0000-4000-8000-000000000001"};
const int kPerClass = 256;

XObject NoInstance(void *, Server *) { return nullptr; }

std::string Name(int i) { return "server." + std::to_string(i * 7919 % 100003); }

struct Registry {
  std::vector<std::pair<std::string, std::string>> keys;  // (class, name)
  Registry() {
    if (!OPAL_CkptData())
      CkptInitialize();
    MTStartup();
    HostStartup();
    for (int c = 0; c < 4; c++) {
      GUIDSetAlias(kClasses[c], kClassGuids[c]);
      GUIDSetClass(nullptr, kClasses[c]);
      for (int i = 0; i < kPerClass; i++) {
        keys.emplace_back(kClasses[c], Name(i));
        HostAddBuiltIn(kClasses[c], keys.back().second.c_str(), NoInstance, nullptr);
      }
    }
    HostNumServers(kClasses[0]);  // settles
  }
};

const Registry &Reg() {
  static Registry registry;
  return registry;
}

// Keys in a shuffled order, so no side sees one key again and again.
std::vector<std::pair<std::string, std::string>> Order() {
  const Registry &r = Reg();
  std::vector<std::pair<std::string, std::string>> order;
  std::mt19937 rng(11);
  for (int i = 0; i < 1024; i++)
    order.push_back(r.keys[rng() % r.keys.size()]);
  return order;
}

void BM_HostLookupServer(benchmark::State &state) {
  auto order = Order();
  for (auto _ : state)
    for (const auto &k : order)
      benchmark::DoNotOptimize(HostLookupServer(k.first.c_str(), k.second.c_str(), 0));
  state.SetItemsProcessed(state.iterations() * order.size());
}

// The same keys in a std::map.
std::map<std::pair<std::string, std::string>, const void *> StdMap() {
  std::map<std::pair<std::string, std::string>, const void *> map;
  for (const auto &k : Reg().keys)
    map[k] = &k;
  return map;
}

void BM_StdMapLookup(benchmark::State &state) {
  auto order = Order();
  auto map = StdMap();
  for (auto _ : state)
    for (const auto &k : order)
      benchmark::DoNotOptimize(map.find(k)->second);
  state.SetItemsProcessed(state.iterations() * order.size());
}

struct PairHash {
  size_t operator()(const std::pair<std::string, std::string> &k) const {
    return std::hash<std::string>()(k.first) * 31 + std::hash<std::string>()(k.second);
  }
};

void BM_UnorderedMapLookup(benchmark::State &state) {
  auto order = Order();
  std::unordered_map<std::pair<std::string, std::string>, const void *, PairHash> map;
  for (const auto &k : Reg().keys)
    map[k] = &k;
  for (auto _ : state)
    for (const auto &k : order)
      benchmark::DoNotOptimize(map.find(k)->second);
  state.SetItemsProcessed(state.iterations() * order.size());
}

// The index-th server of a class: the registry beside a map from the class
// name to a vector of servers, and std::map walked to the index.
std::vector<std::pair<int, int>> IndexOrder() {
  std::vector<std::pair<int, int>> order;
  std::mt19937 rng(13);
  for (int i = 0; i < 1024; i++)
    order.emplace_back(rng() % 4, rng() % kPerClass);
  return order;
}

void BM_ServerByIndex(benchmark::State &state) {
  Reg();
  auto order = IndexOrder();
  for (auto _ : state)
    for (const auto &k : order)
      benchmark::DoNotOptimize(ServerByIndex(kClasses[k.first], k.second));
  state.SetItemsProcessed(state.iterations() * order.size());
}

void BM_UnorderedMapOfVectorsByIndex(benchmark::State &state) {
  auto order = IndexOrder();
  std::unordered_map<std::string, std::vector<const void *>> map;
  for (const auto &k : Reg().keys)
    map[k.first].push_back(&k);
  for (auto _ : state)
    for (const auto &k : order)
      benchmark::DoNotOptimize(map.find(kClasses[k.first])->second[k.second]);
  state.SetItemsProcessed(state.iterations() * order.size());
}

void BM_StdMapAdvanceByIndex(benchmark::State &state) {
  auto order = IndexOrder();
  auto map = StdMap();
  for (auto _ : state)
    for (const auto &k : order) {
      auto it = map.lower_bound({kClasses[k.first], std::string()});
      std::advance(it, k.second);
      benchmark::DoNotOptimize(it->second);
    }
  state.SetItemsProcessed(state.iterations() * order.size());
}

BENCHMARK(BM_HostLookupServer);
BENCHMARK(BM_StdMapLookup);
BENCHMARK(BM_UnorderedMapLookup);
BENCHMARK(BM_ServerByIndex);
BENCHMARK(BM_UnorderedMapOfVectorsByIndex);
BENCHMARK(BM_StdMapAdvanceByIndex);

}  // namespace
