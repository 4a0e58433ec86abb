// Transform matrices: XfrmWorldTransform3Off on an evaluated context beside
// copying a 4x4 from a flat array; and the transform programs of 10,000
// located items, each [scale, rotation, position] with an animated
// rotation, evaluated after a time step (the rotation and local-matrix
// programs run again), beside a plain loop that builds each rotation and
// composes the same three matrices.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <brevik/matrix4.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

// Must stay at 1024 or more, because BM_WorldTransform3Off indexes the item list up to 1023
// without a bounds check.
constexpr int kItems = 10000;

// The vectors run in parallel: entry i of scales, positions, angles0 and angles1 holds the same
// inputs that were written to items[i], so the plain loop works on the numbers the scene
// evaluates.
struct World {
  Cinema *scene = nullptr;
  CineAction *setup = nullptr;
  std::vector<CineItem *> items;
  std::vector<Matrix4> scales, positions;
  std::vector<Vector> angles0, angles1;  // rotation keys at times 0 and 1
};

// Builds the scene on the first call and returns the same object afterwards, with w.scene as the
// built flag. The benchmarks share it, so a change one makes to it is seen by those that run
// later.
World &TheWorld() {
  static World w;
  if (w.scene)
    return w;
  StartSceneBench();
  CinemaGraphDefault("chanLinks", 2);
  XfrmRegisterGraphs();
  XfrmRegisterTransforms();
  XfrmRegisterWorldModifiers();
  CinePackageDefine("benchLoc");
  PortProcessQueued();
  int32_t type = CineDefineType(0, XFRM_TYPE_CORE, "benchLoc");
  w.scene = CinemaCreate(0);
  w.setup = CineActionGetDefault(w.scene, CINE_ACTION_SETUP);
  for (int i = 0; i < kItems; i++) {
    CineItem *item = CineItemCreate(w.scene, type);
    w.items.push_back(item);
    CineItem *s = XfrmAddStdTransform(item, XFRM_STD_SCALE);
    CineItem *r = XfrmAddStdTransform(item, XFRM_STD_ROTATION);
    CineItem *p = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
    // Inputs vary with i. Item 4, for example, gets scale x 1 + 4 % 3 = 2, position x 0.04,
    // first-key x angle 0.4 and second-key y angle -0.4.
    Vector sv = {1.0 + i % 3, 0.5, 2.0}, pv = {i * 0.01, -1.0, 3.0};
    Vector a0 = {0.1 * (i % 7), 0.2, -0.3}, a1 = {0.4, -0.1 * (i % 5), 0.7};
    // Reads x, y and z through a pointer to x, which relies on Vector keeping them as three
    // adjacent doubles.
    const double *sd = &sv.x, *pd = &pv.x, *r0 = &a0.x, *r1 = &a1.x;
    CineActionSetConstantInt(w.setup, r, 5, 0);
    for (int k = 0; k < 3; k++) {
      // Scale and position are constants and only the rotation gets two keys, so a time step
      // changes nothing but the rotation and what is computed from it.
      CineActionSetConstant(w.setup, s, 2 + k, sd[k]);
      CineActionSetConstant(w.setup, p, 2 + k, pd[k]);
      CineActionSetValue(w.setup, r, 2 + k, r0[k], 0.0, 0);
      CineActionSetValue(w.setup, r, 2 + k, r1[k], 1.0, 0);
    }
    // Built here so that BM_PlainComposition times neither the scale nor the position matrix, only
    // the rotations and the composition.
    Matrix4 sm, pm;
    Matrix4CreateScale(&sm, &sv);
    Matrix4CreateTranslation(&pm, &pv);
    w.scales.push_back(sm);
    w.positions.push_back(pm);
    w.angles0.push_back(a0);
    w.angles1.push_back(a1);
    // World channels as a loader stores them.
    Matrix4 *wpos = (Matrix4 *)CineActionWriteCustom(w.setup, item, XFRM_CHAN_WPOS);
    if (wpos)
      *wpos = pm;
  }
  PortProcessQueued();
  return w;
}

// The caller owns the returned context and ends it with CineEvalDestroy.
CineEval *Context(World &w, double time) {
  CineEval *e = CineEvalCreate(w.scene);
  CineEvalSetAction(e, w.setup);
  CineEvalSetTime(e, time);
  CinemaEvaluate(e);
  return e;
}

// ---- One world transform read ----

void BM_WorldTransform3Off(benchmark::State &state) {
  World &w = TheWorld();
  CineEval *e = Context(w, 0.0);
  Matrix m;
  Vector offset;
  // Reads the 1024 items once beforehand, so the cost of a first read stays out of the timed loop.
  for (int i = 0; i < 1024; i++)
    XfrmWorldTransform3Off(e, w.items[(size_t)i], &m, &offset);
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 1024 giving 0 again; it works because 1024 is a power of two.
    XfrmWorldTransform3Off(e, w.items[i & 1023], &m, &offset);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(offset);
    i++;
  }
  CineEvalDestroy(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorldTransform3Off);

void BM_FlatMatrixCopy(benchmark::State &state) {
  std::vector<Matrix4> flat(1024);
  for (Matrix4 &m : flat)
    Matrix4Ident(&m);
  Matrix4 out;
  size_t i = 0;
  for (auto _ : state) {
    memcpy(&out, &flat[i & 1023], sizeof out);
    benchmark::DoNotOptimize(out);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlatMatrixCopy);

// ---- 10,000 transform programs after a time step ----

void BM_TransformPrograms(benchmark::State &state) {
  World &w = TheWorld();
  CineEval *e = Context(w, 0.0);
  double time = 0.0;
  // Validation, instance creation and the first values come before timing.
  for (double t : {1.0, 0.0}) {
    CineEvalSetTime(e, t);
    for (CineItem *item : w.items)
      CineEvalChannelVal(e, item, XFRM_CHAN_LOCAL);
  }
  for (auto _ : state) {
    // The warm-up ends at time 0, so the first timed pass moves to 1 and each later one flips.
    // Without a real change of time, values already computed could be reused.
    time = time == 0.0 ? 1.0 : 0.0;
    CineEvalSetTime(e, time);
    for (CineItem *item : w.items)
      benchmark::DoNotOptimize(CineEvalChannelVal(e, item, XFRM_CHAN_LOCAL));
  }
  CineEvalDestroy(e);
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TransformPrograms)->Unit(benchmark::kMillisecond);

void BM_PlainComposition(benchmark::State &state) {
  World &w = TheWorld();
  std::vector<Matrix4> out((size_t)kItems);
  int flip = 0;
  for (auto _ : state) {
    // The first pass gives 1 and picks angles1, the same order as the times in
    // BM_TransformPrograms.
    flip ^= 1;
    const std::vector<Vector> &angles = flip ? w.angles1 : w.angles0;
    for (size_t i = 0; i < (size_t)kItems; i++) {
      // m starts as the scale and collects the rotation, then the position; r is built from the x,
      // y and z turns in that order. Matrix4Compose leaves its result in the first argument, so
      // swapping calls changes the matrix.
      Matrix4 r, axis, m = w.scales[i];
      Matrix4CreateRotation(&r, angles[i].x, 0);
      Matrix4CreateRotation(&axis, angles[i].y, 1);
      Matrix4Compose(&r, &axis);
      Matrix4CreateRotation(&axis, angles[i].z, 2);
      Matrix4Compose(&r, &axis);
      Matrix4Compose(&m, &r);
      Matrix4Compose(&m, &w.positions[i]);
      out[i] = m;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PlainComposition)->Unit(benchmark::kMillisecond);

}  // namespace
