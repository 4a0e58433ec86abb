// The nodal evaluator: a per-sample float read through the sample-channel
// service (a wrapped evaluator over an evaluation whose values sit in an
// array, through its index map) beside reading the same array through the
// same map directly; and the rebuild of an evaluator with 100 registered
// layers, each adding one channel, after one of them changed.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include <brevik/attrib.h>
#include <brevik/plug.h>
#include <talmor/eval.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>

#include "scenebench.h"

namespace {

// A power of two, because the read loops wrap their index with a mask of kValues - 1.
constexpr int kValues = 64;
constexpr int kLayers = 100;

double gValues[kValues];
int32_t gMap[kValues];

// The evaluation a wrapped evaluator presents: attribute i reads gValues[i].
struct Given {
  // The table pointer has to be the first field, since the object is handed over as a plain
  // XObject and called through it.
  XCOMMethod *methods;
};
// Answers every interface request with the object itself and counts no reference.
KxResult GivenQuery(XObject self, const GUID *, XObject *out) { return *out = self, 0; }
// A constant count is enough because the objects using it live in static storage or in the static
// World, and no release frees them.
int32_t GivenRef(XObject) { return 1; }
// The index is not range checked; it must lie in 0 to kValues - 1, which the entries of gMap do.
KxResult GivenFloat(XObject, int32_t index, double *out) { return *out = gValues[index], 0; }
// Slots 0 to 2 and slot 12 are filled. The rest are null, so a caller that used another slot would
// jump through a null pointer.
XCOMMethod gGivenMethods[16] = {(XCOMMethod)GivenQuery, (XCOMMethod)GivenRef, (XCOMMethod)GivenRef,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, (XCOMMethod)GivenFloat, nullptr, nullptr, nullptr};
Given gGiven = {gGivenMethods};

// A registered layer: adds channel 0 of its item as an output.
struct Layer {
  XCOMMethod *methods;
  CineItem *item;
};
KxResult LayerQuery(XObject, const GUID *, XObject *) { return KXe_NOINTERFACE; }
// Called through slot 9 of the layer's table. It calls back into the evaluator to add the channel
// and returns that call's result; the index written to out is not kept.
KxResult LayerRegister(XObject self, XObject evaluator, void *, void *) {
  typedef KxResult (*Add)(XObject, XObject, int32_t, int32_t, int32_t *);
  int32_t out = -1;
  return XCOM_METHOD(evaluator, EVALUATION_SLOT_ADDCHANNEL, Add)(
      evaluator, CineItemAsXObject(((Layer *)self)->item), 0, EVALUATOR_OUTPUT, &out);
}
XCOMMethod gLayerMethods[10] = {(XCOMMethod)LayerQuery, (XCOMMethod)GivenRef, (XCOMMethod)GivenRef,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                (XCOMMethod)LayerRegister};

struct World {
  Cinema *scene = nullptr;
  XObject service = nullptr;
  NodalEvaluator *wrapped = nullptr;
  NodalEvaluator *built = nullptr;
  // The evaluator is given the addresses of these elements, so the vector must not be resized once
  // they are registered.
  std::vector<Layer> layers;
};

World &TheWorld() {
  static World w;
  // A non-null scene marks the setup as done, so later benchmarks reuse the same evaluators.
  if (w.scene)
    return w;
  StartSceneBench();
  ShadeStartup();
  SampleChannelServiceDefine();
  PortProcessQueued();
  CinePackageDefine("nodalbench");
  CinePackageAddChannel("nodalbench", CINE_CHANNEL("f", 0, "float"), CINE_CHANNEL_END);
  PortProcessQueued();
  int32_t type = CineDefineType(0, 0, "nodalbench");
  w.scene = CinemaCreate(0);
  for (int i = 0; i < kValues; i++) {
    gValues[i] = 0.25 * i;
    // Since 7 and 64 share no factor, the map is a permutation: each value is reached once, out of
    // order. For example, i = 10 gives 70 % 64 = 6.
    gMap[i] = (i * 7) % kValues;
  }
  w.service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  w.layers.resize(kLayers);
  for (Layer &l : w.layers)
    l = {gLayerMethods, CineItemCreate(w.scene, type)};
  w.wrapped = NodalEvaluatorWrap(w.layers[0].item, (XObject)&gGiven, gMap, nullptr);
  w.built = NodalEvaluatorCreate(w.layers[0].item);
  for (Layer &l : w.layers)
    NodalEvaluatorAdd((XObject)&l, w.built);
  CineEval *frame = CineEvalCreate(w.scene);
  CineEvalSetAction(frame, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
  NodalEvaluatorSetFrame(w.built, frame);
  return w;
}

typedef double (*GetFloat)(XObject, XObject, int32_t *, int32_t, double);

void BM_NodalServiceGetFloat(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.service || !w.wrapped) {
    state.SkipWithError("no sample-channel service");
    return;
  }
  // The method is fetched once before the loop, so the timing covers the call and not the table
  // read.
  GetFloat get = XCOM_METHOD(w.service, 5, GetFloat);
  XObject object = NodalEvaluatorObject(w.wrapped);
  double sum = 0.0;
  int32_t i = 0;
  for (auto _ : state) {
    sum += get(w.service, object, nullptr, i, -1.0);
    i = (i + 1) & (kValues - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainArrayRead(benchmark::State &state) {
  double sum = 0.0;
  int32_t i = 0;
  for (auto _ : state) {
    int32_t out = gMap[i];
    // The sign test stands for an unmapped index and gives the same -1.0 that the service call is
    // passed. It is never negative with this map, but the test is part of the cost compared.
    sum += out >= 0 ? gValues[out] : -1.0;
    // Inside the loop, unlike in the service benchmark, because these reads are visible to the
    // compiler and could otherwise be merged or hoisted.
    benchmark::DoNotOptimize(sum);
    i = (i + 1) & (kValues - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NodalRebuild100Layers(benchmark::State &state) {
  World &w = TheWorld();
  XObject last = (XObject)&w.layers.back();
  for (auto _ : state) {
    // Removing and adding the same layer leaves 100 registered, so every iteration starts from the
    // same set and Validate has a change to act on.
    NodalEvaluatorRemove(last, w.built);
    NodalEvaluatorAdd(last, w.built);
    NodalEvaluatorValidate(w.built);
  }
  // The count belongs to the shared evaluator, so it includes rebuilds from earlier calls of this
  // function, such as the library's trial runs.
  state.counters["rebuilds"] = (double)NodalEvaluatorRebuildCount(w.built);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_NodalServiceGetFloat);
BENCHMARK(BM_PlainArrayRead);
BENCHMARK(BM_NodalRebuild100Layers);
