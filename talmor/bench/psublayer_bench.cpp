// Displacement layers and sculpt edits of multiresolution meshes.  The
// cage: an n x n grid of quads (argument 0), subdivided to level 5
// (n = 70 gives about 5 million nodes).
//   LayerSave/n:     the live displacements saved into the current layer.
//   LayerLoad/n:     a layer loaded into the nodes (positions and records).
//   LayerCompact/n:  a compact copy of a layer (a quarter of it non-zero).
//   LayerMerge/n:    three layers merged (undo suspended; the layers are
//                    put back between runs, not timed).
//   CombineArrays/n: the baseline a user would write instead: the same
//                    weighted sum of three float arrays in one vectorised
//                    loop (what a numpy expression computes), no frames.
//   EditStroke/n:    PSUBEditStroke (linear) plus PSUBEditEnd with a fixed
//                    brush of 16 coarse nodes at current level 3: both walk
//                    every node, so the cost grows with n.
// Counters: items are nodes.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <brevik/heap.h>
#include <talmor/poly.h>
#include <talmor/ptch.h>

#include "../mesh/meshint.h"
#include "../ptch/ptchint.h"
#include "meshbench.h"

namespace {

// The node's edit record, a displacement record converted, else a new one.
PSUBEditRec *EditRecOf(PSUBNode *x) {
  if ((x->state & PSUBN_DISP) && x->owner)
    return PSUBNodeDispToEdit(x);
  return PSUBNodeEditRec(x, 1);
}

const int kLevel = 5;

Mesh *MakeSurface(int n) {
  Start();
  UndoSuspendInThreadBegin();
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> v;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++) {
      double p[3] = {double(i), double(j), 0.05 * ((i * j) % 5)};
      v.push_back(MeshNewVertex(mesh, p));
    }
  PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      Vertex *q[4] = {v[j * (n + 1) + i], v[j * (n + 1) + i + 1], v[(j + 1) * (n + 1) + i + 1],
                      v[(j + 1) * (n + 1) + i]};
      MeshNewPolygon(mesh, psub, 4, q, 0);
    }
  MeshChangeEvent(mesh, 0x3);
  PSUBSetMultiReso(mesh, 1);
  PSUBSetLevel(mesh, kLevel);
  PSUBSetCurrentLevel(mesh, kLevel);
  PSUBUpdateTopology(mesh);
  return mesh;
}

void Done(Mesh *mesh) {
  MeshDestroy(mesh);
  UndoSuspendInThreadEnd();
}

// Layer i filled with a field, every fourth vector non-zero.
void Fill(Mesh *mesh, int i, float s) {
  PSUBDispLayer *l = PSUBDispLayerByIndex(mesh, i);
  PSUBDispLayerResize(l, (int32_t)PSUBGeometry(mesh)->nodes.count);
  for (int32_t k = 0; k < l->count; k++)
    for (int c = 0; c < 3; c++)
      l->disp[k][c] = (k % 4) ? 0.0f : s * (float)((k * 7 + c) % 11) / 11.0f;
}

void Items(benchmark::State &state, Mesh *mesh) {
  uint32_t n = PSUBGeometry(mesh)->nodes.count;
  state.SetItemsProcessed((int64_t)state.iterations() * n);
  state.counters["nodes"] = n;
}

void LayerSave(benchmark::State &state) {
  Mesh *mesh = MakeSurface((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(PSUBDispSaveToLayer(mesh, 0));
  Items(state, mesh);
  Done(mesh);
}

void LayerLoad(benchmark::State &state) {
  Mesh *mesh = MakeSurface((int)state.range(0));
  Fill(mesh, 0, 0.1f);
  for (auto _ : state)
    benchmark::DoNotOptimize(PSUBDispLoadFromLayer(mesh, 0));
  Items(state, mesh);
  Done(mesh);
}

void LayerCompact(benchmark::State &state) {
  Mesh *mesh = MakeSurface((int)state.range(0));
  Fill(mesh, 0, 0.1f);
  PSUBDispLayer *l = PSUBDispLayerByIndex(mesh, 0);
  for (auto _ : state) {
    PSUBDispCompactLayer *c = PSUBDispCreateCompactLayer(l);
    benchmark::DoNotOptimize(c);
    PSUBDispFreeCompactLayer(c);
  }
  Items(state, mesh);
  Done(mesh);
}

void LayerMerge(benchmark::State &state) {
  Mesh *mesh = MakeSurface((int)state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    while (PSUBDispNumLayer(mesh) < 3)
      PSUBDispDuplicateLayer(mesh, 0, nullptr);
    Fill(mesh, 1, 0.2f);
    Fill(mesh, 2, 0.3f);
    PSUBDispLayerSetOpacity(mesh, PSUBDispLayerByIndex(mesh, 1), 0.5);
    state.ResumeTiming();
    benchmark::DoNotOptimize(PSUBDispMergeLayers(mesh));
  }
  Items(state, mesh);
  Done(mesh);
}

void CombineArrays(benchmark::State &state) {
  Mesh *mesh = MakeSurface((int)state.range(0));
  size_t n = PSUBGeometry(mesh)->nodes.count * 3;
  std::vector<float> base(n, 1.0f), pos(n, 1.5f), a(n, 0.25f), b(n, 0.125f), out(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; i++)
      out[i] = (float)(base[i] + 1.0 * (pos[i] - base[i]) + 0.5 * a[i] + 0.0 * b[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Items(state, mesh);
  Done(mesh);
}

void EditStroke(benchmark::State &state) {
  Mesh *mesh = MakeSurface((int)state.range(0));
  PSUBSetCurrentLevel(mesh, 3);
  PSUBUpdateTopology(mesh);
  PSUBChannel *ch = PSUBGeometry(mesh);
  for (auto _ : state) {
    PSUBEditBegin(mesh);
    for (uint32_t k = 0; k < 16 && k < ch->nodes.count; k++)
      if (PSUBEditRec *e = EditRecOf(PSUB_NODE(ch, k)))
        e->editOffset[2] = 0.01f;
    PSUBEditStroke(mesh, 0, 0);
    PSUBEditEnd(mesh);
  }
  Items(state, mesh);
  Done(mesh);
}

} // namespace

BENCHMARK(LayerSave)->Arg(20)->Arg(70)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerLoad)->Arg(20)->Arg(70)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerCompact)->Arg(20)->Arg(70)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerMerge)->Arg(20)->Arg(70)->Unit(benchmark::kMillisecond);
BENCHMARK(CombineArrays)->Arg(20)->Arg(70)->Unit(benchmark::kMillisecond);
BENCHMARK(EditStroke)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
