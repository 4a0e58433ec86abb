// ctest label: thread (also run under ThreadSanitizer)
// One channel-modify instance evaluated by 8 threads through 8 caches at
// once: every thread converts into its own copy of the wrapper's values.
#include <string.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/value.h>

#include "chanmodtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

int32_t In(CineItem *m) { return CineItemLookupChannel(m, "in"); }
int32_t Out(CineItem *m) { return CineItemLookupChannel(m, "out"); }

// Adds one input and one output, so each has index 0, the index Evaluate passes when it reads and
// writes. No user data is needed, hence the null result.
void *Alloc(ChannelMod *inst, CineModEvalObj *, CineItem *item, ChannelModType *) {
  ChannelModAddInput(inst, In(item));
  ChannelModAddOutput(inst, Out(item));
  return nullptr;
}

// out = 2 in (the input reads a distance converted to centimetres).
void Evaluate(ChannelMod *inst, XObject attrs) {
  // The output is written only if the read succeeded, so a failed conversion can't pass for a
  // computed 0.
  double v = 0.0;
  if (ChannelModReadInputFloat(inst, attrs, 0, &v))
    ChannelModWriteOutputFloat(inst, attrs, 0, 2.0 * v);
}

const ChannelModCallbacks kTwice = {nullptr, Alloc,   nullptr, Evaluate, nullptr,
                                    nullptr, nullptr, nullptr, nullptr,  nullptr};

// Answers 0 for the one accepted pair, distance to float in that direction, and 1 for every other
// pair.
KxResult ConvTest(XObject, const char *from, const char *to) {
  return strcmp(from, "distance") == 0 && strcmp(to, "float") == 0 ? 0 : 1;
}
// Reads the source as a float and stores it times 100 in the target, so 3.5 becomes 350. A failed
// read is returned before the target is touched.
KxResult ConvRun(XObject, XObject from, const char *, XObject to, const char *) {
  double v = 0.0;
  KxResult r = XCOM_METHOD(from, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(from, &v);
  return KX_FAILED(r) ? r : XCOM_METHOD(to, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(to, v * 100.0);
}
// The test fills index 3 with ConvTest and index 4 with ConvRun before the table is registered.
XCOMMethod gConvTable[5];
XObject NewConv(void *, Server *) { return XObjectAllocate("test.d2f", &gConvTable, nullptr); }

// The item is shared by all threads, while the evaluation context and the result array belong to
// one thread, so the jobs themselves need no lock.
struct Job {
  CineEval *context;
  CineItem *item;
  int32_t channel;
  double got[200];
};

int32_t ReadMany(MTThread, void *argument) {
  Job *job = static_cast<Job *>(argument);
  for (int i = 0; i < 200; i++)
    job->got[i] = CineEvalChannel(job->context, job->item, job->channel);
  return 0;
}

class ModThreadTest : public ChanModTest {};

TEST_F(ModThreadTest, EightThreadsConvertIntoTheirOwnValues) {
  gConvTable[3] = (XCOMMethod)ConvTest;
  gConvTable[4] = (XCOMMethod)ConvRun;
  int32_t code = 0;
  ASSERT_EQ(Catch([&] {
              XCOMDefineObject("test.d2f", nullptr);
              XCOMAddInterface("test.d2f", GUIDLookup(VALUECONVERSION_IID_TEXT), gConvTable);
              CinePackageDefine("cmTwice");
              code = CineDefineType(0, CHANMOD_TYPE_MODIFY, "cmTwice");
              CinePackageAddChannel("cmTwice", CINE_CHANNEL("in", 0, "float"), CINE_CHANNEL("out", 0, "float"),
                                    CINE_CHANNEL_END);
              ChannelModDefineType(code, &kTwice, "cmTwice");
            }),
            0);
  ASSERT_NE(HostAddBuiltIn("valueconversion", "test.d2f", NewConv, nullptr), nullptr);
  ValueConversionFlush();
  SettleHost();
  CineItem *m = NewItem(code);
  // Frame n holds 0.5 + n, and thread t evaluates at time t, so every thread lands exactly on a
  // key and expects a different value.
  for (int frame = 0; frame < 8; frame++)
    Key(item, kDist, 0.5 + frame, frame);
  ASSERT_EQ(Link(item, kDist, m, In(m)), 1);
  const int kThreads = 8;
  Job jobs[kThreads];
  std::vector<MTThread> threads;
  for (int t = 0; t < kThreads; t++) {
    jobs[t].context = At(t);
    jobs[t].item = m;
    jobs[t].channel = Out(m);
  }
  // All threads are created before the first one runs, which keeps creation time from spacing out
  // their reads.
  ASSERT_EQ(Catch([&] {
              for (int t = 0; t < kThreads; t++)
                threads.push_back(MTThreadCreate(ReadMany, &jobs[t], MT_PRIORITY_NORMAL));
              for (MTThread t : threads)
                MTThreadRun(t);
            }),
            0);
  // Every thread is joined before any result is read or any context destroyed.
  for (MTThread t : threads) {
    EXPECT_EQ(MTThreadWait(t), 0);
    MTThreadDestroy(t);
  }
  for (int t = 0; t < kThreads; t++) {
    // For thread 3 the key is 3.5, the conversion gives 350 and the doubling 700. A value leaked
    // from another thread would differ by a multiple of 200.
    for (int i = 0; i < 200; i++)
      ASSERT_DOUBLE_EQ(jobs[t].got[i], 2.0 * 100.0 * (0.5 + t)) << "thread " << t << " read " << i;
    CineEvalDestroy(jobs[t].context);
  }
}

}  // namespace
