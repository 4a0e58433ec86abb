// Render meshes: the material smoothing lookup of 10^6 polygons carrying
// 16 materials and 4 selection sets under a shader tree of 17 advanced
// materials: cold (a new tracker: each masking string searched once, the
// rest cached) and warm (the tracker's cache filled), beside the hash map
// a user would keep from a polygon's masking string to its settings
// (std::unordered_map filled once).  Items per second are polygons.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <brevik/ckpt.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>

#include "scenebench.h"

namespace {

constexpr int kSide = 1000;  // quads: 10^6 polygons
constexpr int kMaterials = 16;

// One World is built by TheWorld and shared by the three benchmarks, so they all run over the same
// polygons and masking strings.
struct World {
  Cinema *scene = nullptr;
  CineItem *item = nullptr;
  Mesh *mesh = nullptr;
  std::vector<Polygon *> polygons;
};

World &TheWorld() {
  // A non-null scene marks the world as built. Later calls return it at once, so the million
  // polygons are made once per process.
  static World w;
  if (w.scene)
    return w;
  StartSceneBench();
  if (CKPT_BEGIN())
    return w;
  ShadeStartup();
  IMeshStartup();
  PortProcessQueued();
  w.scene = CinemaCreate(0);
  CineAction *edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
  CineItem *render = CineItemCreate(w.scene, RenderPolyType());
  CineItem *plain = CineItemCreate(w.scene, MaterialItemType());
  // This material sits directly under the render item with no mask above it. With the sixteen
  // masked ones below it makes up the 17.
  CineItemSetParent(plain, render, -1);
  char tag[32];
  for (int m = 0; m < kMaterials; m++) {
    CineItem *mask = CineItemCreate(w.scene, ShaderGroupItemType());
    CineItemSetParent(mask, render, -1);
    CineItem *material = CineItemCreate(w.scene, MaterialItemType());
    CineItemSetParent(material, mask, -1);
    snprintf(tag, sizeof tag, "m%d", m);
    // Every fourth mask (m = 0, 4, 8, 12) selects by selection set "s1", and the other twelve by a
    // material tag. So m = 5 masks Material "m5", while m = 4 masks Selection Set "s1".
    CineActionSetString(edit, mask, CineItemLookupChannel(mask, "ptyp"), m % 4 ? "Material" : "Selection Set");
    CineActionSetString(edit, mask, CineItemLookupChannel(mask, "ptag"), m % 4 ? tag : "s1");
    // The angles run from 0.01 to 0.16, a different one for each masked material.
    CineActionSetConstant(edit, material, CineItemLookupChannel(material, "smAngle"), 0.01 * (m + 1));
  }
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  // Only two rows of vertices are kept, since a quad needs just the row before and the current
  // one. Row r overwrites row r - 2.
  static Vertex *row[2][kSide + 1];
  // A quarter of the polygons take each entry. The null one stands for no set, and the last two
  // name two sets each, joined by a semicolon.
  const char *sets[4] = {nullptr, "s0", "s0;s1", "s2;s3"};
  for (int r = 0; r <= kSide; r++) {
    for (int c = 0; c <= kSide; c++) {
      const double p[3] = {c * 0.01, r * 0.01, 0.0};
      row[r & 1][c] = MeshNewVertex(mesh, p);
    }
    // The first row only makes vertices, as there is no earlier row to join it to.
    if (r == 0)
      continue;
    for (int c = 0; c < kSide; c++) {
      // The corners go round the quad: along the previous row, then back along the current one.
      Vertex *q[4] = {row[(r - 1) & 1][c], row[(r - 1) & 1][c + 1], row[r & 1][c + 1], row[r & 1][c]};
      Polygon *p = MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, q, 0);
      // Neighbours in a row get different materials, and each row starts 7 further on. For example
      // r = 2, c = 3 gives 17 % 16, so "m1".
      snprintf(tag, sizeof tag, "m%d", (r * 7 + c) % kMaterials);
      PTagSet(p, 0x4D415452u /* 'MATR' */, tag);
      PTagSet(p, 0x5049434Bu /* 'PICK' */, sets[(r + c) % 4]);
    }
  }
  MeshBatchEnd(mesh);
  w.item = CineItemCreate(w.scene, CineLookupType("mesh"));
  CineActionSetCustom(edit, w.item, 38, mesh);
  // The mesh is read back from the action, and the polygons and trackers come from that pointer
  // rather than from the local one.
  w.mesh = (Mesh *)CineActionValueCust(edit, w.item, 38);
  for (int32_t i = 0; i < kSide * kSide; i++)
    w.polygons.push_back(MeshPolByIndex(w.mesh, i));
  MeshMPValidate(w.mesh);
  CkptEnd();
  return w;
}

// The sum of one setting per polygon gives the loop a result that depends on every lookup. The
// hash map baseline sums index 1 of five values in the same way.
double LookupAll(IMeshMaterialTracker *tracker, const World &w) {
  double sum = 0, v[5];
  for (Polygon *p : w.polygons) {
    IMeshMaterialLookup(tracker, p, v);
    sum += v[1];
  }
  return sum;
}

void BM_SmoothingLookupCold(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.mesh) {
    state.SkipWithError("no mesh");
    return;
  }
  for (auto _ : state) {
    // The tracker is made and destroyed inside the timed loop, so no cached result carries over,
    // and the cost of both calls is counted.
    IMeshMaterialTracker *tracker = IMeshMaterialTrackerCreate(w.mesh, w.item);
    benchmark::DoNotOptimize(LookupAll(tracker, w));
    IMeshMaterialTrackerDestroy(tracker);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)w.polygons.size());
}
BENCHMARK(BM_SmoothingLookupCold)->Unit(benchmark::kMillisecond);

void BM_SmoothingLookupWarm(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.mesh) {
    state.SkipWithError("no mesh");
    return;
  }
  IMeshMaterialTracker *tracker = IMeshMaterialTrackerCreate(w.mesh, w.item);
  // This untimed pass fills the cache, so that the timed passes meet only strings already looked
  // up.
  LookupAll(tracker, w);
  for (auto _ : state)
    benchmark::DoNotOptimize(LookupAll(tracker, w));
  IMeshMaterialTrackerDestroy(tracker);
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)w.polygons.size());
}
BENCHMARK(BM_SmoothingLookupWarm)->Unit(benchmark::kMillisecond);

// The baseline: a hash map from the masking string to the five settings.
void BM_MaskingStringHashMap(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.mesh) {
    state.SkipWithError("no mesh");
    return;
  }
  std::unordered_map<std::string, std::vector<double>> map;
  MeshTagLists *lists = MeshMPValidate(w.mesh);
  for (Polygon *p : w.polygons) {
    // A polygon without a masking string is filed under the empty string, here and in the timed
    // loop alike.
    const char *key = MeshPolyMaskingString(lists, p);
    // A repeated key leaves the first entry in place, so the map ends with one entry per distinct
    // string.
    map.emplace(key ? key : "", std::vector<double>{1.0, cos(0.7), 0.0, 0.0, 11.0});
  }
  for (auto _ : state) {
    double sum = 0;
    for (Polygon *p : w.polygons) {
      const char *key = MeshPolyMaskingString(lists, p);
      // The find cannot miss, because the keys come from the same polygons and lists that filled
      // the map. Each lookup also builds a std::string from the key, which is part of the time.
      sum += map.find(key ? key : "")->second[1];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)w.polygons.size());
}
BENCHMARK(BM_MaskingStringHashMap)->Unit(benchmark::kMillisecond);

}  // namespace
