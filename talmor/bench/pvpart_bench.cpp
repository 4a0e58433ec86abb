// UV part growth beside the plain structure a user would write instead.
//   UVPartsStrip:    MeshUVPartValidate of a 10^5-quad strip after a UV
//                    change (the UV-space mesh built, its connection limit
//                    tested, its interconnect made, the part grown, every
//                    polygon's part and tile stored), its UVs continuous
//                    except for a seam every 1000 quads (100 parts).
//   WorklistStrip:   the same parts from the same corners: an unordered_map
//                    merging (point, UV value) pairs, a point-to-face CSR and
//                    a first-in, first-out worklist seeded in face order;
//                    the set-up checks that membership and numbering agree.
//   WorklistMesh:    the same worklist with the corners read from the mesh
//                    first (MeshEnumeratePols and VMapEval per corner), as
//                    code over this mesh must.
// scipy's connected_components over the same face graph is the outside
// reference (wall clock, run beside it by hand).
#include <benchmark/benchmark.h>

#include <string.h>

#include <unordered_map>
#include <vector>

#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kQuads = 100000;
constexpr int kSeamEvery = 1000;

// The strip: points (i, j) for i in 0 .. kQuads, j in 0 .. 1; quad i over
// columns i and i + 1.  UVs (i / 1000, j / 10) per point, except that each
// quad after a seam takes its left column's UVs shifted by 0.5 in v (a
// corner value), so no UV point joins it to the quad before.
struct Strip {
  Mesh *mesh;
  VMap *uv;
  std::vector<Polygon *> polygons;
  // Per corner: point number and UV value, 4 per quad.
  std::vector<uint32_t> points;
  std::vector<float> values;
};

Strip &TheStrip() {
  static Strip *s = [] {
    Start();
    UndoSuspendInThreadBegin();
    Strip *s = new Strip;
    s->mesh = MeshCreate();
    s->uv = VMapCreate(s->mesh, VMAP_TXUV);
    std::vector<Vertex *> v;
    for (int i = 0; i <= kQuads; i++)
      for (int j = 0; j < 2; j++) {
        double p[3] = {double(i), double(j), 0};
        v.push_back(MeshNewVertex(s->mesh, p));
        float t[2] = {float(i) / 1000.0f, float(j) / 10.0f};
        VMapSet(s->uv, v.back(), t);
      }
    PolyType *face = PolyTypeLookup("face");
    for (int i = 0; i < kQuads; i++) {
      uint32_t c[4] = {uint32_t(2 * i), uint32_t(2 * i + 2), uint32_t(2 * i + 3),
                       uint32_t(2 * i + 1)};
      Vertex *q[4] = {v[c[0]], v[c[1]], v[c[2]], v[c[3]]};
      Polygon *p = MeshNewPolygon(s->mesh, face, 4, q, 0);
      s->polygons.push_back(p);
      for (int k = 0; k < 4; k++) {
        float t[2];
        memcpy(t, VMapGet(s->uv, q[k]), sizeof t);
        if (i % kSeamEvery == 0 && i && (k == 0 || k == 3)) {
          t[1] += 0.5f;
          VMapPSet(s->uv, q[k], p, t);
        }
        s->points.push_back(c[k]);
        s->values.insert(s->values.end(), {t[0], t[1]});
      }
    }
    MeshChangeEvent(s->mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    UndoSuspendInThreadEnd();
    return s;
  }();
  return *s;
}

// The worklist's parts from 1 by first face, per face, from the corners in s.
std::vector<uint32_t> WorklistParts(const Strip &s) {
  struct Key {
    uint32_t point;
    float u, v;
    bool operator==(const Key &o) const { return point == o.point && u == o.u && v == o.v; }
  };
  struct KeyHash {
    size_t operator()(const Key &k) const {
      uint32_t u, v;
      memcpy(&u, &k.u, 4);
      memcpy(&v, &k.v, 4);
      return std::hash<uint64_t>()((uint64_t)k.point * 0x9E3779B97F4A7C15ull ^ u ^ (uint64_t)v << 32);
    }
  };
  size_t corners = s.points.size(), faces = corners / 4;
  std::unordered_map<Key, uint32_t, KeyHash> ids;
  ids.reserve(corners);
  std::vector<uint32_t> id(corners);
  for (size_t c = 0; c < corners; c++)
    id[c] = ids.emplace(Key{s.points[c], s.values[2 * c], s.values[2 * c + 1]}, (uint32_t)ids.size())
                .first->second;
  std::vector<uint32_t> start(ids.size() + 1, 0), at(corners);
  for (size_t c = 0; c < corners; c++)
    start[id[c] + 1]++;
  for (size_t i = 0; i < ids.size(); i++)
    start[i + 1] += start[i];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (size_t c = 0; c < corners; c++)
    at[fill[id[c]]++] = (uint32_t)(c / 4);
  std::vector<uint32_t> part(faces, 0), queue;
  queue.reserve(faces);
  uint32_t parts = 0;
  for (size_t f = 0; f < faces; f++) {
    if (part[f])
      continue;
    part[f] = ++parts;
    queue.assign(1, (uint32_t)f);
    for (size_t h = 0; h < queue.size(); h++)
      for (int k = 0; k < 4; k++) {
        uint32_t p = id[4 * queue[h] + k];
        for (uint32_t j = start[p]; j < start[p + 1]; j++)
          if (!part[at[j]]) {
            part[at[j]] = parts;
            queue.push_back(at[j]);
          }
      }
  }
  return part;
}

void UVPartsStrip(benchmark::State &state) {
  Strip &s = TheStrip();
  for (auto _ : state) {
    MeshChangeEvent(s.mesh, MESH_CHG_UVBOUND);
    MeshUVParts *parts = MeshUVPartValidate(s.mesh, s.uv);
    benchmark::DoNotOptimize(MeshUVPartCount(parts));
  }
  state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(UVPartsStrip)->Unit(benchmark::kMillisecond);

void WorklistStrip(benchmark::State &state) {
  Strip &s = TheStrip();
  std::vector<uint32_t> want = WorklistParts(s);
  MeshUVParts *parts = MeshUVPartValidate(s.mesh, s.uv);
  for (size_t f = 0; f < s.polygons.size(); f++)
    if (MeshPolygonUVPart(parts, s.polygons[f]) != want[f]) {
      state.SkipWithError("the worklist's parts differ");
      return;
    }
  if (MeshUVPartCount(parts) != kQuads / kSeamEvery) {
    state.SkipWithError("unexpected part count");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(WorklistParts(s).back());
  state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(WorklistStrip)->Unit(benchmark::kMillisecond);


// The strip's corners read from its mesh: point numbers (dense indices)
// and corner UVs.
struct CornerRead {
  VMap *uv;
  MeshIndexTable *index;
  Strip *out;
};

int32_t ReadCorners(Polygon *p, void *data, void *) {
  CornerRead *r = (CornerRead *)data;
  for (int32_t k = 0; k < 4; k++) {
    Vertex *v = MeshPolVrtByIndex(p, k);
    const float *t = VMapEval(r->uv, v, p);
    r->out->points.push_back((uint32_t)MeshVertexIndex(r->index, v));
    r->out->values.insert(r->out->values.end(), {t[0], t[1]});
  }
  return 0;
}

void WorklistMesh(benchmark::State &state) {
  Strip &s = TheStrip();
  for (auto _ : state) {
    Strip read{};
    read.points.reserve(s.points.size());
    read.values.reserve(s.values.size());
    CornerRead r = {s.uv, MeshIndexValidate(s.mesh), &read};
    MeshEnumeratePols(s.mesh, 0, nullptr, ReadCorners, &r, nullptr, nullptr);
    benchmark::DoNotOptimize(WorklistParts(read).back());
  }
  state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(WorklistMesh)->Unit(benchmark::kMillisecond);

}  // namespace
