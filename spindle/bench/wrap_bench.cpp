// The channel-modify attribute wrapper: a converted read and write of one
// attribute through the wrapper beside a direct CineEval2AttrGetFloat and
// CineEval2AttrSetFloat of the same attribute in a plain modifier, on one
// thread and on 8 threads evaluating through 8 caches.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/value.h>
#include <brevik/vmath.h>
#include <spindle/chanmod.h>

#include "chanmodbench.h"

namespace {

// Also the factor in SetItemsProcessed, so the reported rate counts read and write pairs and not
// evaluations.
const int kInner = 256;  // reads and writes per evaluation

// Answers 0 for the one pair it converts, distance to float, and 1 for any other pair, the reverse
// direction included.
KxResult ConvTest(XObject, const char *from, const char *to) {
  return strcmp(from, "distance") == 0 && strcmp(to, "float") == 0 ? 0 : 1;
}
// Scales by 100, so a distance of 0.25 becomes 25.0. DirectEvaluate multiplies by the same factor,
// which keeps the arithmetic of both sides equal.
KxResult ConvRun(XObject, XObject from, const char *, XObject to, const char *) {
  double v = 0.0;
  XCOM_METHOD(from, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(from, &v);
  return XCOM_METHOD(to, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(to, v * 100.0);
}
XCOMMethod gConvTable[5];
// The conversion has no state: its methods ignore their object, and the table's address merely
// fills the data argument.
XObject NewConv(void *, Server *) { return XObjectAllocate("bench.d2f", &gConvTable, nullptr); }

// Wrapper side: input 0 reads a distance source as a float.
void *WrapAlloc(ChannelMod *inst, CineModEvalObj *, CineItem *item, ChannelModType *) {
  // Inputs and outputs are numbered separately, which is why WrapEvaluate passes 0 for both "in"
  // and "out".
  ChannelModAddInput(inst, CineItemLookupChannel(item, "in"));
  ChannelModAddOutput(inst, CineItemLookupChannel(item, "out"));
  return nullptr;
}
// Writes the running sum on each pass, not just the final one, so every read is paired with a
// write. With a source distance of 1.0 each read gives 100.0 and the last write is 256 * 100.0 =
// 25600.0.
void WrapEvaluate(ChannelMod *inst, XObject attrs) {
  double v = 0.0, sum = 0.0;
  for (int i = 0; i < kInner; i++) {
    ChannelModReadInputFloat(inst, attrs, 0, &v);
    sum += v;
    ChannelModWriteOutputFloat(inst, attrs, 0, sum);
  }
}
const ChannelModCallbacks kWrap = {nullptr, WrapAlloc, nullptr, WrapEvaluate, nullptr,
                                   nullptr, nullptr,   nullptr, nullptr,      nullptr};

// Direct side: the same channels through the plain attributes.
struct Direct {
  // Attribute indices as CineEval2AddChannelName returned them, not channel numbers of the item.
  int32_t in, out;
};
// The returned Direct is the modifier's instance: DirectEvaluate receives it back and DirectFree
// deletes it.
void *DirectAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  Direct *d = new Direct;
  d->in = CineEval2AddChannelName(eval, item, "d", CINE_MODCHAN_INPUT);
  d->out = CineEval2AddChannelName(eval, item, "out", CINE_MODCHAN_OUTPUT);
  return d;
}
void DirectEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const Direct *d = static_cast<const Direct *>(instance);
  double sum = 0.0;
  for (int i = 0; i < kInner; i++) {
    sum += CineEval2AttrGetFloat(attrs, d->in) * 100.0;
    CineEval2AttrSetFloat(attrs, d->out, sum);
  }
}
void DirectFree(void *, void *instance) { delete static_cast<Direct *>(instance); }
// The channel "direct" exists in this program's "bdirect" type alone and carries no data; its
// presence is what makes the modifier accept an item.
int32_t DirectTest(void *, CineItem *item) { return CineItemLookupChannel(item, "direct") >= 0; }
const CineMod2Callbacks kDirect = {DirectTest, DirectAlloc, DirectEvaluate, nullptr, DirectFree, nullptr,
                                   nullptr,    nullptr,     nullptr,        nullptr, nullptr,    nullptr};

struct World {
  Cinema *scene = nullptr;
  CineItem *wrapped = nullptr, *direct = nullptr, *source = nullptr;
  // Channel numbers of the two "out" channels, -1 until TheWorld has looked them up.
  int32_t out = -1, directOut = -1;
};

template <class F>
void Run(F f) {
  // Runs f under a checkpoint. A failure raised inside f skips the rest of f, and its code is
  // swallowed, so the caller goes on after Run either way.
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  f();
  CkptEnd();
}

// Builds the scene shared by all four benchmarks on the first call; w.scene being set is the mark
// that later calls go by.
World &TheWorld() {
  static World w;
  if (w.scene)
    return w;
  StartChanModBench();
  Run([&] {
    // Slots 3 and 4 are the test and the conversion itself.
    gConvTable[3] = (XCOMMethod)ConvTest;
    gConvTable[4] = (XCOMMethod)ConvRun;
    XCOMDefineObject("bench.d2f", nullptr);
    XCOMAddInterface("bench.d2f", GUIDLookup(VALUECONVERSION_IID_TEXT), gConvTable);
    HostAddBuiltIn("valueconversion", "bench.d2f", NewConv, nullptr);
    CinePackageDefine("bsrc");
    int32_t src = CineDefineType(0, 0, "bsrc");
    CinePackageAddChannel("bsrc", CINE_CHANNEL("d", 0, "distance"), CINE_CHANNEL_END);
    CinePackageDefine("bwrap");
    int32_t wrap = CineDefineType(0, CHANMOD_TYPE_MODIFY, "bwrap");
    CinePackageAddChannel("bwrap", CINE_CHANNEL("in", 0, "float"), CINE_CHANNEL("out", 0, "float"),
                          CINE_CHANNEL_END);
    // Ties the wrapper callbacks to the type, whereas the plain modifier is attached by
    // CineMod2Define to "bdirect" below.
    ChannelModDefineType(wrap, &kWrap, "bwrap");
    CinePackageDefine("bdirect");
    int32_t direct = CineDefineType(0, 0, "bdirect");
    // Numbers the channels 0 "direct", 1 "d" and 2 "out"; the keys set below rely on "d" being 1.
    CinePackageAddChannel("bdirect", CINE_CHANNEL("direct", 0, "float"), CINE_CHANNEL("d", 0, "distance"),
                          CINE_CHANNEL("out", 0, "float"), CINE_CHANNEL_END);
    CineMod2Define("bench.direct", "bdirect", nullptr, &kDirect, nullptr, 0);
    // The types and modifiers are all defined before the queue is processed and the scene is made,
    // so the items are created from complete types.
    PortProcessQueued();
    HostNumServers("package2");
    w.scene = CinemaCreate(0);
    w.source = CineItemCreate(w.scene, src);
    w.wrapped = CineItemCreate(w.scene, wrap);
    w.direct = CineItemCreate(w.scene, direct);
    CineAction *edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
    // Both sides get the same keys: 1.0 at time 0, 2.0 at time 1, up to 8.0 at time 7. The
    // benchmarks step between times 0 and 1.
    for (int frame = 0; frame < 8; frame++) {
      CineActionSetValue(edit, w.source, 0, 1.0 + frame, frame, 0);
      CineActionSetValue(edit, w.direct, 1, 1.0 + frame, frame, 0);
    }
    // The wrapped item has no keys of its own; its "in" follows the distance source, which is what
    // calls for the conversion.
    ChannelLinkSet(w.source, 0, w.wrapped, CineItemLookupChannel(w.wrapped, "in"));
    w.out = CineItemLookupChannel(w.wrapped, "out");
    w.directOut = CineItemLookupChannel(w.direct, "out");
  });
  return w;
}

// One evaluation per iteration: the context steps between two frames.
void Evaluate(benchmark::State &state, CineItem *item, int32_t channel) {
  World &w = TheWorld();
  CineEval *e = CineEvalCreate(w.scene);
  CineEvalSetAction(e, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
  int frame = 0;
  for (auto _ : state) {
    // Gives 0, 1, 0, 1 and so on, so the input differs from the evaluation before and the work has
    // to be done again.
    CineEvalSetTime(e, frame++ & 1);
    CinemaEvaluate(e);
    benchmark::DoNotOptimize(CineEvalChannel(e, item, channel));
  }
  // Three iterations, for example, count as 3 * 256 = 768 pairs.
  state.SetItemsProcessed(state.iterations() * kInner);
  CineEvalDestroy(e);
}

void BM_WrapperConvertedReadWrite(benchmark::State &state) {
  World &w = TheWorld();
  Evaluate(state, w.wrapped, w.out);
}
void BM_DirectReadWrite(benchmark::State &state) {
  World &w = TheWorld();
  Evaluate(state, w.direct, w.directOut);
}

// One thread's work. The jobs live on the stack of EightThreads, which waits for its threads
// within each iteration, so the pointers they hold stay valid.
struct Job {
  CineEval *context;
  CineItem *item;
  int32_t channel;
  int steps;
};

int32_t Steps(MTThread, void *argument) {
  Job *job = static_cast<Job *>(argument);
  // Steps start at time 0 and, with 64 of them, end at time 1, so the next iteration begins with a
  // change of time too.
  for (int i = 0; i < job->steps; i++) {
    CineEvalSetTime(job->context, i & 1 ? 1.0 : 0.0);
    CinemaEvaluate(job->context);
    benchmark::DoNotOptimize(CineEvalChannel(job->context, job->item, job->channel));
  }
  return 0;
}

// 8 threads, each stepping its own context (cache) 64 times per iteration.
void EightThreads(benchmark::State &state, CineItem *item, int32_t channel) {
  World &w = TheWorld();
  const int kThreads = 8, kSteps = 64;
  Job jobs[kThreads];
  for (Job &j : jobs) {
    // The contexts are made ahead of the loop and used again in each iteration, which keeps their
    // creation out of the timing. No two threads share one.
    j.context = CineEvalCreate(w.scene);
    CineEvalSetAction(j.context, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
    j.item = item;
    j.channel = channel;
    j.steps = kSteps;
  }
  for (auto _ : state) {
    // Creating, starting and joining the threads is part of the timed work; 64 steps per thread
    // spread that cost.
    std::vector<MTThread> threads;
    Run([&] {
      // All threads are created before the first is started, so their runs overlap as far as
      // possible.
      for (Job &j : jobs)
        threads.push_back(MTThreadCreate(Steps, &j, MT_PRIORITY_NORMAL));
      for (MTThread t : threads)
        MTThreadRun(t);
    });
    // Every thread is waited for before the next iteration, because that one hands the same
    // contexts to new threads.
    for (MTThread t : threads) {
      MTThreadWait(t);
      MTThreadDestroy(t);
    }
  }
  // One iteration counts 8 * 64 * 256 = 131072 pairs.
  state.SetItemsProcessed(state.iterations() * kThreads * kSteps * kInner);
  for (Job &j : jobs)
    CineEvalDestroy(j.context);
}

void BM_WrapperConvertedReadWrite_8Threads(benchmark::State &state) {
  World &w = TheWorld();
  EightThreads(state, w.wrapped, w.out);
}
void BM_DirectReadWrite_8Threads(benchmark::State &state) {
  World &w = TheWorld();
  EightThreads(state, w.direct, w.directOut);
}

BENCHMARK(BM_WrapperConvertedReadWrite);
BENCHMARK(BM_DirectReadWrite);
// The work is done on other threads, so the CPU time of the benchmark's own thread would miss it;
// wall time is used instead.
BENCHMARK(BM_WrapperConvertedReadWrite_8Threads)->UseRealTime();
BENCHMARK(BM_DirectReadWrite_8Threads)->UseRealTime();

}  // namespace
