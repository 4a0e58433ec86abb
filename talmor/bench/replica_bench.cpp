// Replicas of 10^5 particles: the replicator cache built from a mesh of
// 10^5 points with position, rotation and scale variation (one evaluation of
// a fresh context), beside an Eigen loop composing the same scale, rotation
// and translation matrices per particle; and the enumeration of the built
// cache, per replica; and the first pass of render instancing (the key
// records sorted by a heapsort, then each replica's found by binary search)
// beside std::sort and std::lower_bound on the same records.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include <Eigen/Dense>

#include <brevik/matrix4.h>
#include <brevik/ord.h>
#include <brevik/undo.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/mesh.h>
#include <talmor/psys.h>
#include <talmor/shade.h>

#include "scenebench.h"
#include "../psys/psysint.h"

namespace {

constexpr int kParticles = 100000;

struct World {
  Cinema *scene = nullptr;
  CineItem *replicator = nullptr;
  bool ok = false;
};

World &TheWorld() {
  static World w;
  static bool made = false;
  if (made)
    return w;
  made = true;
  StartSceneBench();
  if (!ShadeStartup() || !PSysStartup())
    return w;
  PortProcessQueued();
  w.scene = CinemaCreate(0);
  CineAction *edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
  Mesh *points = MeshCreate();
  MeshBatchBegin(points);
  for (int i = 0; i < kParticles; i++) {
    const double p[3] = {(i % 317) * 0.1, (i / 317 % 317) * 0.1, (i / 100489) * 0.1};
    MeshNewVertex(points, p);
  }
  MeshChangeEvent(points, MESH_CHG_POINTS);
  MeshBatchEnd(points);
  CineItem *source = CineItemCreate(w.scene, CineLookupType("mesh"));
  CineItem *proto = CineItemCreate(w.scene, 3);
  w.replicator = CineItemCreate(w.scene, ReplicatorItemType());
  if (!source || !proto || !w.replicator)
    return w;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  CineActionSetCustom(edit, source, 38, points);
  ReplicatorSetParticle(w.replicator, source);
  ReplicatorAddSource(w.replicator, proto);
  for (int a = 0; a < 3; a++) {
    CineActionSetConstant(edit, w.replicator, 30 + a, 0.1);
    CineActionSetConstant(edit, w.replicator, 33 + a, 0.5);
    CineActionSetConstant(edit, w.replicator, 36 + a, 0.2);
  }
  UndoBlock_End();
  w.ok = ReplicatorSourceCount(w.replicator) == 1;
  return w;
}

int32_t Count(void *data, const Vector *, const Matrix *, const ReplicaInfo *, CineItem *) {
  ++*static_cast<int64_t *>(data);
  return 0;
}

CineEval *Evaluated(World &w) {
  CineEval *e = CineEvalCreate(w.scene);
  CineEvalSetAction(e, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
  CinemaEvaluate(e);
  return e;
}

void BM_ReplicaCacheBuild(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no replicator scene");
    return;
  }
  int64_t replicas = 0, round = 0;
  CineAction *edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
  for (auto _ : state) {
    // A new seed each round: the cache is built again, not read back from the last round.
    state.PauseTiming();
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    CineActionSetConstantInt(edit, w.replicator, 29, (int32_t)(401 + (++round & 1)));
    UndoBlock_End();
    state.ResumeTiming();
    CineEval *e = Evaluated(w);
    benchmark::DoNotOptimize(CineEvalChannelVal(e, w.replicator, 50));
    state.PauseTiming();
    int64_t n = 0;
    Matrix4 I;
    Matrix4Ident(&I);
    ReplicatorEnumerateLocal(w.replicator, e, 0, &I, Count, &n, nullptr);
    replicas = n;
    CineEvalDestroy(e);
    state.ResumeTiming();
  }
  state.counters["replicas/s"] = benchmark::Counter((double)replicas, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReplicaCacheBuild)->Unit(benchmark::kMillisecond);

// The same matrices, composed by Eigen per particle: scale, rotations about X, Y and Z, translation.
void BM_EigenComposeBaseline(benchmark::State &state) {
  std::vector<Eigen::Vector3d> angles(kParticles), scales(kParticles), positions(kParticles);
  for (int i = 0; i < kParticles; i++) {
    const double r = (i * 0.618034) - floor(i * 0.618034);
    angles[i] = Eigen::Vector3d(0.5 * r, 0.4 * r, 0.3 * r);
    scales[i] = Eigen::Vector3d(1 + 0.2 * r, 1 - 0.1 * r, 1 + 0.05 * r);
    positions[i] = Eigen::Vector3d(i % 317, i / 317 % 317, i / 100489) * 0.1;
  }
  for (auto _ : state) {
    Eigen::Matrix4d sum = Eigen::Matrix4d::Zero();
    for (int i = 0; i < kParticles; i++) {
      Eigen::Affine3d m = Eigen::Translation3d(positions[i]) * Eigen::AngleAxisd(angles[i].z(), Eigen::Vector3d::UnitZ()) *
                          Eigen::AngleAxisd(angles[i].y(), Eigen::Vector3d::UnitY()) *
                          Eigen::AngleAxisd(angles[i].x(), Eigen::Vector3d::UnitX()) * Eigen::Scaling(scales[i]);
      sum += m.matrix();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["replicas/s"] = benchmark::Counter((double)kParticles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EigenComposeBaseline)->Unit(benchmark::kMillisecond);

// Reading the built cache back: ns per replica.
void BM_ReplicaEnumerate(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no replicator scene");
    return;
  }
  CineEval *e = Evaluated(w);
  Matrix4 I;
  Matrix4Ident(&I);
  int64_t n = 0;
  for (auto _ : state) {
    n = 0;
    ReplicatorEnumerateLocal(w.replicator, e, 0, &I, Count, &n, nullptr);
    benchmark::DoNotOptimize(n);
  }
  state.counters["ns/replica"] =
      benchmark::Counter((double)n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  CineEvalDestroy(e);
}
BENCHMARK(BM_ReplicaEnumerate)->Unit(benchmark::kMillisecond);

// The key records of the built cache's replicas, in creation order (the order the passes
// meet them in).
int32_t CollectKey(void *data, const Vector *, const Matrix *, const ReplicaInfo *info, CineItem *) {
  static_cast<std::vector<float> *>(data)->push_back(info->key);
  return 0;
}
std::vector<ReplicaKeyRecord> &KeyRecords() {
  static std::vector<ReplicaKeyRecord> records;
  World &w = TheWorld();
  if (!records.empty() || !w.ok)
    return records;
  CineEval *e = Evaluated(w);
  Matrix4 I;
  Matrix4Ident(&I);
  std::vector<float> keys;
  ReplicatorEnumerateLocal(w.replicator, e, 0, &I, CollectKey, &keys, nullptr);
  CineEvalDestroy(e);
  records.resize(keys.size());
  for (size_t i = 0; i < keys.size(); i++)
    records[i].key = keys[i];
  return records;
}

// The instancing pass's order: smaller key first.
int CompareKeys(const void *a, const void *b) {
  const float ka = ((const ReplicaKeyRecord *)a)->key, kb = ((const ReplicaKeyRecord *)b)->key;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Pass 1 as instancing runs it: the list of key records sorted in place (heapsort), then
// every replica's record found by a binary search.
void BM_InstancingPairHeapsort(benchmark::State &state) {
  std::vector<ReplicaKeyRecord> &records = KeyRecords();
  if (records.empty()) {
    state.SkipWithError("no replicator scene");
    return;
  }
  Ord keys;
  OrdInit(&keys);
  for (ReplicaKeyRecord &r : records)
    OrdAppend(&keys, &r);
  std::vector<void *> created(keys.elements, keys.elements + keys.count);
  for (auto _ : state) {
    std::copy(created.begin(), created.end(), keys.elements);
    OrdSort3(&keys, CompareKeys);
    int64_t found = 0;
    ReplicaKeyRecord probe{};
    for (const ReplicaKeyRecord &r : records) {
      probe.key = r.key;
      found += OrdSearch(&keys, &probe, CompareKeys) >= 0;
    }
    benchmark::DoNotOptimize(found);
  }
  OrdFree(&keys);
  state.counters["replicas/s"] = benchmark::Counter((double)records.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InstancingPairHeapsort)->Unit(benchmark::kMillisecond);

// The baseline a C++ programmer would write: std::sort of the pointers by key, then
// std::lower_bound per replica.
void BM_InstancingPairStdSort(benchmark::State &state) {
  std::vector<ReplicaKeyRecord> &records = KeyRecords();
  if (records.empty()) {
    state.SkipWithError("no replicator scene");
    return;
  }
  std::vector<ReplicaKeyRecord *> created, keys(records.size());
  for (ReplicaKeyRecord &r : records)
    created.push_back(&r);
  const auto byKey = [](const ReplicaKeyRecord *a, const ReplicaKeyRecord *b) { return a->key < b->key; };
  for (auto _ : state) {
    std::copy(created.begin(), created.end(), keys.begin());
    std::sort(keys.begin(), keys.end(), byKey);
    int64_t found = 0;
    for (const ReplicaKeyRecord &r : records) {
      auto at = std::lower_bound(keys.begin(), keys.end(), &r, byKey);
      found += at != keys.end() && (*at)->key == r.key;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["replicas/s"] = benchmark::Counter((double)records.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InstancingPairStdSort)->Unit(benchmark::kMillisecond);

}  // namespace
