// The render job unit: the render-service facade over a recording callback
// table (the job states and their guards, the answers without a table, the
// slot each export forwards to with its arguments, the pass count); the
// render outputs of a settings record and the output name patterns.
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/strmunit.h>
#include <brevik/btree.h>
#include <brevik/colormgmt.h>
#include <brevik/config.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/xcom.h>
#include <brevik/plug.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>

#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

// The order is bottom up: object runtime, attribute types, images, then the small vectors. Each
// entry pairs a start with its stop, and Stop below undoes them in the reverse order, so a new
// unit must be added to both.
int32_t Start() {
  return StartInOrder({{XCOMStartup, XCOMShutdown},
                       {ExoTypeStartup, ExoTypeShutdown},
                       {ImageStartup, ImageShutdown},
                       {SVecStartup, SVecShutdown}});
}
void Stop() {
  SVecShutdown();
  ImageShutdown();
  ExoTypeShutdown();
  XCOMShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// What the table saw and what it answers.
struct Recorder {
  // The order matters as well as the content: a test clears this list, makes one call and compares
  // the whole list, so an extra or a missing callback shows up.
  std::vector<int> slots;  // slot numbers in call order
  // Slot 3 answers with this, so a test moves the pretended renderer between idle, live and
  // aborted by assigning it, with nothing rendering.
  KxResult status = RSRV_IDLE;
  // With 3 here slot 13 answers 0 for passes 0, 1 and 2 and KXe_NOTFOUND for pass 3, so a count
  // that stops at the first missing pass gives 3.
  int32_t passesStored = 0;  // slot 13 accepts passes below this
  XObject startedWith = nullptr;
  // Not every callback writes this. Slots 13, 17 and 18, for example, leave it alone, so a test
  // that compares it must clear it before the call.
  std::vector<long long> args;  // the last call's integer-like arguments
  std::string dir = "/nonexistent";  // the frame directory slot 10 answers with
} gRec;


// A statistics object ("renderstats") as the runtime keeps one: frames of
// passes, each pass an attributes object whose reference it holds.
struct Stats {
  // The outer index is the frame and the inner one the pass. A frame may be empty, which the store
  // tests rely on.
  std::vector<std::vector<XObject>> frames;
};
// Works only on objects made by NewStats, because it trusts the user pointer of the TestObject
// behind the interface to be a Stats record.
Stats *StatsOf(XObject self) { return static_cast<Stats *>(TestObject::Of(self)->user); }
KxResult StatsFrameCount(XObject self, int32_t *out) {
  *out = (int32_t)StatsOf(self)->frames.size();
  return 0;
}
// The count is set to 0 before the range check, so a caller that ignores the failure code still
// reads an empty frame.
KxResult StatsPassCount(XObject self, int32_t f, int32_t *out) {
  Stats *s = StatsOf(self);
  *out = 0;
  if (f < 0 || f >= (int32_t)s->frames.size())
    return (KxResult)0x80000015u;
  *out = (int32_t)s->frames[f].size();
  return 0;
}
// On success the caller gets a reference of its own and must release it, while the record keeps
// its own. On a bad frame or pass index the out value is null.
KxResult StatsPass(XObject self, int32_t f, int32_t p, XObject *out) {
  Stats *s = StatsOf(self);
  *out = nullptr;
  if (f < 0 || f >= (int32_t)s->frames.size() || p < 0 || p >= (int32_t)s->frames[f].size())
    return (KxResult)0x80000015u;
  *out = XObjectAddRef(s->frames[f][p]);
  return 0;
}
// The position in the array is the slot number: three leading nulls put the frame count at slot 3,
// the pass count at 4 and the pass at 5.
XCOMMethod gStatsMethods[8] = {nullptr, nullptr, nullptr, (XCOMMethod)StatsFrameCount,
                               (XCOMMethod)StatsPassCount, (XCOMMethod)StatsPass};
// The object holds a bare pointer to its record, and this vector owns the record. Holding
// unique_ptr rather than Stats by value keeps the address fixed when the vector grows. Records
// stay until the program ends, after their objects are gone.
std::vector<std::unique_ptr<Stats>> gStatsData;  // the records of every statistics object made

// Releases the passes of a statistics object and the object.
void ReleaseStats(XObject stats) {
  // The passes go first, because StatsOf needs the object to be alive. Clearing the frames
  // afterwards leaves no pointer to a released pass in the record that gStatsData still owns.
  for (auto &f : StatsOf(stats)->frames)
    for (XObject p : f)
      XObjectRelease(p);
  StatsOf(stats)->frames.clear();
  XObjectRelease(stats);
}

// The caller gets the creating reference. ReleaseStats, rather than a bare XObjectRelease, must
// end the object, or the references to its passes are never given back.
TestObject *NewStats() {
  auto *o = new TestObject;
  gStatsData.emplace_back(new Stats);
  o->user = gStatsData.back().get();
  o->Add(GUIDLookup(RENDERSTATS_IID_TEXT), gStatsMethods);
  return o;
}

// Notes the slot and hands the answer back, so a callback can record and return in one expression.
KxResult Rec(int slot, KxResult answer) {
  gRec.slots.push_back(slot);
  return answer;
}

// Most codes spell their slot in hex digits, as slot 21 answers 0x1021. They are neither 0 nor an
// error, so a test can tell a code passed through unchanged from one the facade made up. The
// lambdas capture nothing, since they must convert to plain function pointers, and therefore share
// state through the global gRec.
RenderJobFuncs MakeTable() {
  RenderJobFuncs t;
  t.RSrv_Start = [](XObject job) { gRec.startedWith = job; return Rec(0, 0x1000); };
  t.RSrv_Abort = [](int32_t code) { gRec.args = {code}; return Rec(1, 0); };
  // The answer is only an address that is not null. It is no object, so a test may compare it but
  // must not release it or call through it.
  t.RSrv_JobStats = []() { Rec(2, 0); return (XObject)&gRec; };
  t.RSrv_JobStatus = []() { return Rec(3, gRec.status); };
  t.RSrv_IsSlave = []() { return (int32_t)Rec(4, 7); };
  t.RSrv_OutputCount = []() { return (int32_t)Rec(5, 4); };
  t.RSrv_OutputName = [](int32_t i) { gRec.args = {i}; Rec(6, 0); return "beauty"; };
  t.RSrv_OutputType = [](int32_t i) { gRec.args = {i}; return (int32_t)Rec(7, 11); };
  t.RSrv_UpdateProgressImage = []() { return Rec(8, 0x1008); };
  t.RSrv_RefreshProgressImageMetrics = []() { return Rec(9, 0x1009); };
  // The pass is recorded but does not enter the name: frame 3 gives "<dir>/frame0003" whatever the
  // pass. The companion files of a frame are expected at this path with "-stats.xml" or
  // "-thumb.png" added.
  t.RSrv_FramePath = [](int32_t f, int32_t p, DString *path) {
    gRec.args = {f, p};
    char name[512];  // DStringSet may raise: no object with a destructor here
    snprintf(name, sizeof name, "%s/frame%04d", gRec.dir.c_str(), (int)f);
    DStringSet(path, name);
    return Rec(10, 0);
  };
  t.RSrv_FrameStore = [](XObject, int32_t f) { gRec.args = {f}; return Rec(11, 0x1011); };
  t.RSrv_FrameRecall = [](int32_t f, int32_t p, XObject, XObject *) {
    gRec.args = {f, p};
    return Rec(12, 0x1012);
  };
  // Leaves the frame unrecorded, since the pass alone decides the answer.
  t.RSrv_FrameTestRecall = [](int32_t, int32_t p) {
    return Rec(13, p < gRec.passesStored ? 0 : KXe_NOTFOUND);
  };
  t.RSrv_FramePassInfo = [](int32_t f, int32_t p, char *, int32_t *, int32_t *, int32_t *,
                            int32_t *, int32_t *, int32_t *) {
    gRec.args = {f, p};
    return Rec(14, 0x1014);
  };
  t.RSrv_FramePassOutputInfo = [](int32_t f, int32_t p, char *, int32_t *, int32_t *,
                                  RenderOutput *) {
    gRec.args = {f, p};
    return Rec(15, 0x1015);
  };
  t.RSrv_FrameSaveImage = [](XObject, int32_t o, const char *, const char *, XObject, XObject) {
    gRec.args = {o};
    return Rec(16, 0x1016);
  };
  t.RSrv_FrameSaveLayered = [](XObject, const char *, const char *, XObject, XObject) {
    return Rec(17, 0x1017);
  };
  t.RSrv_FrameSavePassLayered = [](XObject, const char *, const char *, XObject, XObject) {
    return Rec(18, 0x1018);
  };
  t.RSrv_FrameSavePassesAsImages = [](int32_t f, const char *, const char *, XObject, XObject) {
    gRec.args = {f};
    return Rec(19, 0x1019);
  };
  t.RSrv_FrameSavePassesAsLayeredImages = [](int32_t f, const char *, const char *, XObject,
                                             XObject) {
    gRec.args = {f};
    return Rec(20, 0x1020);
  };
  t.RSrv_FrameDelete = [](int32_t f) { gRec.args = {f}; return Rec(21, 0x1021); };
  t.RenderSvcCleanup = []() { return Rec(22, 0x1022); };
  t.RSrv_StatsCreate = []() { Rec(23, 0); return NewStats()->Ifc(); };
  // A frame begins when newFrame is set, and also for the very first pass, so back() never meets
  // an empty vector. No reference is added to attrs: the record takes over the caller's, and
  // ReleaseStats gives it back.
  t.RSrv_StatsAppend = [](XObject stats, int32_t newFrame, XObject attrs) {
    Stats *s = StatsOf(stats);
    if (newFrame || s->frames.empty())
      s->frames.emplace_back();
    s->frames.back().push_back(attrs);
    return Rec(24, 0);
  };
  return t;
}
// Static, because the facade is given its address and calls through it for as long as the table is
// installed.
const RenderJobFuncs kTable = MakeTable();

// Nothing in these tests fills the job's own slots: the facade has to find the interface and count
// references, not call the job.
XCOMMethod gJobMethods[50];

// A job object offering "renderjob"; counts its live references.
TestObject *NewJob() {
  const GUID *iid = GUIDLookup("97a84077-9ce3-46cc-96ca-d6ee6e3d0109");
  auto *job = new TestObject;
  job->Add(iid, gJobMethods);
  return job;
}

// Gives each test a fresh recorder and an installed table with no current job. The job and the
// table are process-wide state, so whatever a test leaves behind has to be undone here.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table goes in before the job is cleared, and the recorder is reset to idle in between,
    // because a live status would make RSrvJobSetCurrent refuse. The slots are cleared last, so
    // that callbacks made during the set-up do not count towards a test.
    RenderJobSetFuncs(&kTable);
    gRec = Recorder();
    ASSERT_EQ(RSrvJobSetCurrent(nullptr), 0);
    gRec.slots.clear();
  }
  void TearDown() override {
    // A test may end with the status still live, for instance after a failed assertion. Without
    // this line the facade would answer RSRVe_JOBLIVE and carry the job into the next test.
    gRec.status = RSRV_IDLE;
    RSrvJobSetCurrent(nullptr);
    RenderJobSetFuncs(nullptr);
  }
};

TEST_F(Facade, JobStatesAndGuards) {
  // (status answered, job present, started, expected answers)
  struct Case {
    KxResult status;
    bool job, started;
    KxResult jobStatus, setCurrentNull, cleanup;
    int32_t count, type;
    bool name;
  };
  // The second row shows that a live answer from the table does not count until RSrvJobStart has
  // been called: the status is reported as idle and the outputs stay hidden. In the third row the
  // same answer after a start gives 4 outputs, and both the clean-up and a change of job are
  // refused.
  const Case cases[] = {
      {RSRV_IDLE, false, false, RSRVe_NOJOB, 0, 0x1022, 0, -1, false},
      {RSRV_LIVE, true, false, RSRV_IDLE, 0, 0x1022, 0, -1, false},
      {RSRV_LIVE, true, true, RSRV_LIVE, RSRVe_JOBLIVE, RSRV_LIVE, 4, 11, true},
      {RSRV_IDLE, true, true, RSRV_IDLE, 0, 0x1022, 0, -1, false},
      {RSRV_ABORTED, true, true, RSRV_ABORTED, 0, 0x1022, 0, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " job " << c.job << " started " << c.started);
    // The job is taken and started while idle, and the row's status is set afterwards. Setting it
    // first would have the live rows face the guard before there was a job to guard.
    gRec.status = RSRV_IDLE;
    TestObject *job = NewJob();
    if (c.job) {
      ASSERT_EQ(RSrvJobSetCurrent(job->Ifc()), 0);
      if (c.started) {
        EXPECT_EQ(RSrvJobStart(), 0x1000);
      }
    }
    gRec.status = c.status;
    gRec.slots.clear();
    // Must come straight after the slots are cleared, since the next check expects this call to
    // have made exactly one callback, even with no job set.
    EXPECT_EQ(RSrvJobStatus(), c.jobStatus);
    EXPECT_EQ(gRec.slots.size(), 1u);  // slot 3 is asked in every case
    EXPECT_EQ(RSrvJobRenderOutputCount(), c.count);
    EXPECT_EQ(RSrvJobRenderOutputType(2), c.type);
    EXPECT_EQ(RSrvJobRenderOutputName(2) != nullptr, c.name);
    // The pointer is the address of gRec, so it is compared and not released.
    XObject stats = RSrvJobStats();
    EXPECT_EQ(stats != nullptr, c.job);
    EXPECT_EQ(RSrvJobAbort(5), c.job ? 0 : RSRVe_NOJOB);
    EXPECT_EQ(RSrvUpdateProgressImage(), c.job ? 0x1008 : RSRVe_NOJOB);
    EXPECT_EQ(RSrvRefreshProgressImageMetrics(), c.job ? 0x1009 : RSRVe_NOJOB);
    EXPECT_EQ(RSrvJobCleanup(0), c.cleanup);
    EXPECT_EQ(RSrvJobSetCurrent(nullptr), c.setCurrentNull);
    // The job is still there only when the call above was refused, which is the live and started
    // row. RSrvJobCurrent hands out a reference, so it is released here, or the count at the end
    // of the loop would be 2.
    XObject cur = RSrvJobCurrent();
    EXPECT_EQ(cur != nullptr, c.job && c.setCurrentNull != 0);
    if (cur)
      XObjectRelease(cur);
    // In the live row the facade still holds the job. Going back to idle lets the second attempt
    // drop it, and the reference count then comes out at 1 for every row.
    gRec.status = RSRV_IDLE;
    RSrvJobSetCurrent(nullptr);
    EXPECT_EQ(job->refs.load(), 1);  // every reference the facade took went back
    XObjectRelease(job->Ifc());
  }
}

// The abort code already reads 0 before RSrvJobStart is called, so it is taking a new job that
// clears it. The start callback then gets the job's own interface pointer.
TEST_F(Facade, StartPassesTheQueriedJobAndClearsTheAbortCode) {
  TestObject *job = NewJob();
  RenderAbort(1);
  ASSERT_EQ(RSrvJobSetCurrent(job->Ifc()), 0);
  EXPECT_EQ(RenderAborted(), 0);
  EXPECT_EQ(RSrvJobStart(), 0x1000);
  EXPECT_EQ(gRec.startedWith, job->Ifc());
  // RSrvJobCurrent adds exactly one reference per call.
  int32_t before = job->refs.load();
  XObject a = RSrvJobCurrent(), b = RSrvJobCurrent();
  EXPECT_EQ(job->refs.load(), before + 2);
  XObjectRelease(a);
  XObjectRelease(b);
  // A live job survives a clean-up with release and another job.
  gRec.status = RSRV_LIVE;
  // The argument asks for the job to be released too. A live job wins over it: the call answers
  // RSRV_LIVE and the job stays current.
  EXPECT_EQ(RSrvJobCleanup(1), RSRV_LIVE);
  TestObject *other = NewJob();
  EXPECT_EQ(RSrvJobSetCurrent(other->Ifc()), RSRVe_JOBLIVE);
  gRec.status = RSRV_IDLE;
  gRec.slots.clear();
  EXPECT_EQ(RSrvJobCleanup(1), 0x1022);
  // Clean-up with release asks for the status twice and then calls slot 22. The list was cleared
  // just before, so it belongs to this one call.
  EXPECT_EQ((std::vector<int>{3, 3, 22}), gRec.slots);
  EXPECT_EQ(RSrvJobCurrent(), nullptr);
  EXPECT_EQ(job->refs.load(), 1);
  XObjectRelease(job->Ifc());
  XObjectRelease(other->Ifc());
}

// The interface is looked up before the old job is given up. Had the old one been dropped first, a
// refused object would leave no job at all.
TEST_F(Facade, AnObjectWithoutTheInterfaceKeepsTheOldJob) {
  TestObject *job = NewJob();
  ASSERT_EQ(RSrvJobSetCurrent(job->Ifc()), 0);
  auto *plain = new TestObject;
  plain->Add(GUIDLookup("0B1E5D2A-0000-4000-8000-00000000F00D"), gJobMethods);
  EXPECT_EQ(RSrvJobSetCurrent(plain->Ifc()), RSRVe_NOTRENDERJOB);
  XObject cur = RSrvJobCurrent();
  EXPECT_EQ(cur, job->Ifc());
  XObjectRelease(cur);
  RSrvJobSetCurrent(nullptr);
  XObjectRelease(plain->Ifc());
  XObjectRelease(job->Ifc());
}

// Stored frames can be reached with no current job, so each call must make exactly one callback
// and return its code untouched.
TEST_F(Facade, FrameCallsForwardWithoutAJob) {
  struct Case {
    int slot;
    KxResult (*call)();
    KxResult answer;
    std::vector<long long> args;
  };
  // Rows 17, 18 and 4 expect no arguments because their callbacks record none. The out buffers are
  // never filled by the recorder, so the lambdas leave them uninitialised.
  const Case cases[] = {
      {11, [] { return RSrvFrameStore(nullptr, 3); }, 0x1011, {3}},
      {12, [] { XObject o; return RSrvFrameRecall(4, 2, nullptr, &o); }, 0x1012, {4, 2}},
      {14, [] { char n[8]; int32_t v[6]; return RSrvFrameRenderPassInfo(5, 1, n, v, v + 1, v + 2, v + 3, v + 4, v + 5); }, 0x1014, {5, 1}},
      {15, [] { char n[8]; int32_t v[2]; return RSrvFrameRenderPassOutputInfo(6, 0, n, v, v + 1, nullptr); }, 0x1015, {6, 0}},
      {16, [] { return RSrvFrameSaveImage(nullptr, 9, "p", "PNG", nullptr, nullptr); }, 0x1016, {9}},
      {17, [] { return RSrvFrameSaveLayered(nullptr, "p", "PNG", nullptr, nullptr); }, 0x1017, {}},
      {18, [] { return RSrvFrameSavePassLayered(nullptr, "p", "PNG", nullptr, nullptr); }, 0x1018, {}},
      {19, [] { return RSrvFrameSavePassesAsImages(7, "p", "PNG", nullptr, nullptr); }, 0x1019, {7}},
      {20, [] { return RSrvFrameSavePassesAsLayeredImages(8, "p", "PNG", nullptr, nullptr); }, 0x1020, {8}},
      {4, [] { return (KxResult)RSrvJobIsSlave(); }, 7, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.slot);
    gRec.slots.clear();
    // Without this the rows whose callbacks write no arguments would be compared with those of the
    // row before.
    gRec.args.clear();
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(gRec.slots, std::vector<int>{c.slot});
    EXPECT_EQ(gRec.args, c.args);
  }
}

// A count of 0 is included to show that a missing first pass is an answer of none and not an
// error.
TEST_F(Facade, PassCountStopsAtTheFirstMissingPass) {
  for (int32_t stored : {3, 0, 1}) {
    gRec.passesStored = stored;
    EXPECT_EQ(RSrvFrameRenderPassCount(2), stored);
  }
}

// The answers differ by kind of call: job calls say RSRVe_NOJOB, frame calls KXe_NOTFOUND, counts
// 0, the output type -1 and pointers null. A job can still be set and is still released by
// RSrvJobCleanup(1), so references balance without a table.
TEST_F(Facade, WithoutATableNothingIsCalled) {
  RenderJobSetFuncs(nullptr);
  TestObject *job = NewJob();
  EXPECT_EQ(RSrvJobSetCurrent(job->Ifc()), 0);
  EXPECT_EQ(RSrvJobStart(), RSRVe_NOJOB);
  EXPECT_EQ(RSrvJobAbort(1), RSRVe_NOJOB);
  EXPECT_EQ(RSrvJobStats(), nullptr);
  EXPECT_EQ(RSrvJobIsSlave(), 0);
  EXPECT_EQ(RSrvJobRenderOutputCount(), 0);
  EXPECT_EQ(RSrvJobRenderOutputType(0), -1);
  EXPECT_EQ(RSrvUpdateProgressImage(), RSRVe_NOJOB);
  EXPECT_EQ(RSrvFrameTestRecall(0, 0), KXe_NOTFOUND);
  EXPECT_EQ(RSrvFrameRenderPassCount(0), 0);
  EXPECT_EQ(RSrvFrameStore(nullptr, 0), KXe_NOTFOUND);
  EXPECT_EQ(RSrvJobCleanup(1), 0);
  EXPECT_EQ(RSrvJobCurrent(), nullptr);
  EXPECT_TRUE(gRec.slots.empty());
  XObjectRelease(job->Ifc());
}

// Two different codes are stored at once to show that render and preview do not share one. Both go
// back to 0, since they outlive the test.
TEST(AbortCodes, StoreAndAnswer) {
  RenderAbort(1);
  PreviewAbort(2);
  EXPECT_EQ(RenderAborted(), 1);
  EXPECT_EQ(PreviewIsAborted(), 2);
  RenderAbort(0);
  PreviewAbort(0);
  EXPECT_EQ(RenderAborted(), 0);
  EXPECT_EQ(PreviewIsAborted(), 0);
}


// ---- Outputs and paths ---------------------------------------------------------------------------

struct SettingsDeleter {
  // A plain delete, matching the plain new below. It does not free bin lists or work arrays, so a
  // test that adds them to such a record has to free them itself. Records from
  // RenderSettingsAllocate go to RenderSettingsFree instead.
  void operator()(RenderSettings *s) const { delete s; }
};
std::unique_ptr<RenderSettings, SettingsDeleter> NewSettings() {
  return std::unique_ptr<RenderSettings, SettingsDeleter>(new RenderSettings());
}

// The list holds output indices. With flag 0 an alpha output (type 1) is left out when a colour
// output (type 0) is there, and an empty file name is still listed. With flag 1 the alpha is
// listed, but outputs with an empty or null file name are not. An output without an item is listed
// in neither case that has one.
TEST(RenderOutputs, FileListLeavesOutTheAlphaSavedWithTheColour) {
  auto s = NewSettings();
  int dummyItem;
  struct Out {
    int32_t type;
    bool item;
    const char *file;
  };
  struct Case {
    std::vector<Out> outputs;
    int32_t flag;
    std::vector<intptr_t> listed;
  } cases[] = {
      {{{0, true, "c"}, {1, true, "a"}}, 0, {0}},
      {{{0, true, "c"}, {1, true, "a"}}, 1, {0, 1}},
      {{{0, true, "c"}, {1, false, "a"}}, 1, {0}},
      {{{1, true, "a"}, {11, true, ""}}, 0, {0, 1}},
      {{{1, true, "a"}, {11, true, ""}, {16, true, nullptr}}, 1, {0}},
      {{}, 1, {}},
  };
  for (const Case &c : cases) {
    *s = RenderSettings();
    for (const Out &o : c.outputs) {
      RenderOutput &r = s->outputs[s->outputCount++];
      r.type = o.type;
      // Only whether the pointer is null matters here, so the address of an uninitialised int will
      // do.
      r.item = o.item ? &dummyItem : nullptr;
      r.fileName = o.file;
    }
    Ord list;
    OrdInit(&list);
    // The result is the number of outputs in the record, not the length of the list: the first row
    // returns 2 and lists one.
    EXPECT_EQ(RenderOutputFileList(s.get(), &list, c.flag), (int32_t)c.outputs.size());
    std::vector<intptr_t> got;
    // The end of the list is found with OrdAtTest and not by a null element, because index 0
    // stored as a pointer is itself null.
    for (int i = 0; OrdAtTest(&list, i); i++)
      got.push_back((intptr_t)OrdAt(&list, i));
    EXPECT_EQ(got, c.listed);
    OrdFree(&list);
  }
  s->outputCount = 2;
  strcpy(s->outputs[1].name, "beauty");
  s->outputs[1].type = 11;
  EXPECT_EQ(RenderOutputCount(s.get()), 2);
  EXPECT_STREQ(RenderOutputName(s.get(), 1), "beauty");
  EXPECT_EQ(RenderOutputType(s.get(), 1), 11);
}

// The array describes itself: 4 + 2 = 6 rows of 4 * (8 + 2) = 40 bytes. The bucket size is then
// changed to 256, which would give 258 rows of 1032 bytes, so freeing by the current settings
// would run past the array and hand the heap wrong sizes.
TEST(RenderOutputs, FreeStateUsesTheSizesOfTheAllocation) {
  auto s = NewSettings();
  s->bucketWidth = 8;
  s->bucketHeight = 4;
  RenderWorkArray &a = s->bucketWork;
  a.rows = (size_t)s->bucketHeight + 2;
  a.rowBytes = 4 * ((size_t)s->bucketWidth + 2);
  a.row = (void **)StdAlloc(a.rows * sizeof(void *));
  for (size_t r = 0; r < a.rows; r += 2)  // every other row present
    a.row[r] = StdAlloc(a.rowBytes);
  s->bucketWidth = 256;  // the record changed after allocation
  s->bucketHeight = 256;
  RenderSettingsFreeState(s.get());  // LeakSanitizer and the heap's size checks see the rest
  EXPECT_EQ(s->bucketWork.row, nullptr);
  // The first call left row null, so a second one finds nothing to free.
  RenderSettingsFreeState(s.get());
  RenderSettingsFreeState(nullptr);
}

// A work array of rows rows of rowBytes bytes each, every row present.
RenderWorkArray MakeArray(size_t rows, size_t rowBytes) {
  RenderWorkArray a = {(void **)StdAlloc(rows * sizeof(void *)), rows, rowBytes};
  for (size_t r = 0; r < rows; r++)
    a.row[r] = StdAlloc(rowBytes);
  return a;
}

std::vector<void *> Bins(const RenderOutput &o) {
  return std::vector<void *>(o.bins.elements, o.bins.elements + o.bins.count);
}

// Copies of a settings record own their bin lists; the frame copy keeps the destination's own
// per-frame state, the kept copy has none; a failing copy leaves only lists the copy owns.
TEST(RenderOutputs, SettingsCopiesOwnTheirListsAndState) {
  int a = 0, b = 0, key = 0;
  RenderSettings *src = RenderSettingsAllocate();
  src->width = 640;
  src->outputCount = 2;
  src->outputs[0].item = &key;
  // Appending can raise, so it runs under Catch, where 0 means nothing was raised. The null in the
  // middle checks that a list is copied by its count and not up to the first null.
  ASSERT_EQ(Catch([&] {
              OrdAppend(&src->outputs[0].bins, &a);
              OrdAppend(&src->outputs[0].bins, nullptr);
              OrdAppend(&src->outputs[1].bins, &b);
            }),
            0);
  src->bucketWork = MakeArray(6, 40);
  RenderSettings *frame = RenderSettingsAllocate();
  frame->imageBytes = MakeArray(3, 4);
  // Remembered so that the loop can tell that the frame's array is the very same one afterwards,
  // not merely an equal copy.
  void **own = frame->imageBytes.row;
  for (int round = 0; round < 2; round++) {  // the second copy frees the first one's lists
    ASSERT_EQ(Catch([&] { RenderSettingsCopy(frame, src, RENDER_COPY_FRAME); }), 0);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->outputs[0].item, &key);
    EXPECT_EQ(Bins(frame->outputs[0]), (std::vector<void *>{&a, nullptr}));
    EXPECT_EQ(Bins(frame->outputs[1]), (std::vector<void *>{&b}));
    EXPECT_NE(frame->outputs[0].bins.elements, src->outputs[0].bins.elements);
    EXPECT_EQ(frame->imageBytes.row, own);          // its own state stays
    EXPECT_EQ(frame->bucketWork.row, nullptr);      // the source's is not shared
  }
  // Changing the source after the copy shows that the copy has elements of its own, whatever the
  // pointer comparison said.
  src->outputs[0].bins.elements[0] = &b;
  EXPECT_EQ(frame->outputs[0].bins.elements[0], &a);
  RenderSettings *kept = RenderSettingsAllocate();
  kept->imageWork = MakeArray(2, 16);
  ASSERT_EQ(Catch([&] { RenderSettingsCopy(kept, src, RENDER_COPY_KEPT); }), 0);
  EXPECT_EQ(kept->imageWork.row, nullptr);  // freed: a kept copy has no per-frame state
  EXPECT_EQ(kept->bucketWork.row, nullptr);
  EXPECT_EQ(Bins(kept->outputs[1]), (std::vector<void *>{&b}));
  // Out of memory while the lists are copied: 0x80000002, and the copy owns what it holds.
  struct Op {
    RenderSettings *dst, *src;
  } op = {kept, src};
  // With 0 allocations allowed the first list fails to copy. With 1 the first succeeds and the
  // second fails. So the index of the empty list equals the allowance, which the last check in the
  // loop uses.
  for (int64_t allowed = 0; allowed < 2; allowed++) {
    FaultRun run = RunWithAllocationBudget(
        [](void *c) {
          Op *o = static_cast<Op *>(c);
          RenderSettingsCopy(o->dst, o->src, RENDER_COPY_KEPT);
        },
        &op, allowed);
    EXPECT_EQ(run.code, (KxResult)0x80000002u) << allowed;
    // A destination that still pointed at the source's elements would have them freed twice, once
    // with each record. The frees at the end of the test would then meet the same block again.
    for (int i = 0; i < 2; i++)  // each list empty or a copy of its own
      EXPECT_TRUE(kept->outputs[i].bins.count == 0 ||
                  kept->outputs[i].bins.elements != src->outputs[i].bins.elements);
    EXPECT_EQ(kept->outputs[allowed].bins.count, 0u);  // where the copy failed
  }
  RenderSettingsCopy(kept, kept, RENDER_COPY_KEPT);  // onto itself: nothing
  RenderSettingsFree(kept);
  RenderSettingsFree(frame);
  RenderSettingsFree(src);
  RenderSettingsFree(nullptr);
}

// The camera's MIP maps: none without a camera; destroying frees maps and stacks that are there.
TEST(RenderOutputs, MIPmapsAreMadeWithACameraAndDestroyedWhenPresent) {
  RenderSettings *s = RenderSettingsAllocate();
  s->width = s->height = 8;
  RenderSettingsCreateMIPmaps(s, nullptr);
  RenderSettingsCreateMIPmaps(nullptr, nullptr);
  EXPECT_EQ(s->mipMaps[0], nullptr);
  ASSERT_EQ(IUtilStartup(), 1);
  Image image = MakeImage(IMAGE_RGBA, 4, 4, std::string(64, '\x7f'));
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(Catch([&] {
              s->foregroundStack = ImageStackCreate();
              s->mipMaps[0] = MIPmapCreate(image, 0, 0, 0, 1.0f, 1.0f);
              s->backgroundStack = ImageStackCreate();
            }),
            0);
  XObjectRelease(image);  // the map keeps its own reference
  ASSERT_NE(s->mipMaps[0], nullptr);
  RenderSettingsDestroyMIPmaps(s);  // LeakSanitizer sees the rest
  EXPECT_EQ(s->mipMaps[0], nullptr);
  EXPECT_EQ(s->foregroundStack, nullptr);
  EXPECT_EQ(s->backgroundStack, nullptr);
  // The first call nulled the pointers, so the repeat has nothing to free.
  RenderSettingsDestroyMIPmaps(s);
  RenderSettingsFree(s);
  IUtilShutdown();
}

// Saving colours: no mapping without the saver or with no colour space named.
TEST(RenderOutputs, ColorSpacesNeedASaverAndANamedSpace) {
  RenderOutput o;
  RenderOutputInit(&o);
  EXPECT_EQ(GetOutputColorSpaceForRenderOutput(&o, "no such saver"), nullptr);
  EXPECT_EQ(GetOutputColorSpaceForRenderOutput(nullptr, "PNG"), nullptr);
  EXPECT_EQ(GetOutputColorSpaceForRenderOutput(&o, nullptr), nullptr);
  for (const char *space : {"", "(none)", "auto"}) {
    strcpy(o.colorSpace, space);
    EXPECT_EQ(GetOutputColorSpaceForRenderOutput(&o, "PNG"), nullptr) << space;
  }
}

// RTLD_NOLOAD gives a handle only if the module is already loaded, so asking for the count never
// loads it. The answer is -1 when the module or its function is not there, which cannot be taken
// for a count of 0.
int32_t ColorModuleLive() {
  void *module = dlopen((ProgramDir() + "/testmodules/cmsmodule.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto fn = module ? (int32_t(*)(void))dlsym(module, "CmsModuleLive") : nullptr;
  return fn ? fn() : -1;
}
// The savers registered below are looked up for their tags and never run, so their factory makes
// nothing.
XObject NoSaver(void *, Server *) { return nullptr; }

// Brevik's colour-mapping test module serves "A:sRGB" and "A:linear" for the one configuration
// found.  "auto" takes the saver's known space, else the output's space for the saver's pixel
// format; the mapping is told apart by a pixel through it (the sRGB encoding of IEC 61966-2-1)
// and is the caller's one reference.
TEST(RenderOutputs, ColorSpacesMapByTheSaversFormat) {
  ScratchDir dir("rcms");
  mkdir(dir.Path("A").c_str(), 0700);
  WriteWholeFile(dir.Path("A/config.ocio"), "ocio_profile_version: 1\n");
  // OCIO is the environment variable that names a colour configuration. A value from the user's
  // shell could bring in another one, so it is removed before the unit starts.
  unsetenv("OCIO");
  ASSERT_EQ(ColorMappingStartup(), 1);
  // Stopped however the case ends: a unit left started keeps the plug-in host up for every
  // later file of the program.
  struct Stop {
    ~Stop() { ColorMappingShutdown(); }
  } stop;
  // The search path, the module and the master switch are all in place before StartColorModule,
  // and the count of 2 confirms that the one configuration was found. Without that check the rows
  // expecting no mapping would pass for the wrong reason.
  SetColorSearchPath(dir.path());
  ASSERT_NE(AddTestModule("cmsmodule", ProgramDir() + "/testmodules/cmsmodule.so"), nullptr);
  ConfigMasterEnable();
  StartColorModule();
  ASSERT_EQ(CMSGetAvailableColorspacesCount("A"), 2);

  // Five savers cover the ways "auto" can be settled: one with a known space, three with a pixel
  // format and one with neither tag.
  ASSERT_EQ(Catch([] {
              HostAddTag(HostAddBuiltIn("saver", "rt.known", NoSaver, nullptr), "knownColorSpace",
                         "A:linear");
              HostAddTag(HostAddBuiltIn("saver", "rt.8bit", NoSaver, nullptr), "outputPixelFormat",
                         "8bit");
              HostAddTag(HostAddBuiltIn("saver", "rt.16bit", NoSaver, nullptr), "outputPixelFormat",
                         "16bit");
              HostAddTag(HostAddBuiltIn("saver", "rt.float", NoSaver, nullptr), "outputPixelFormat",
                         "float");
              HostAddBuiltIn("saver", "rt.plain", NoSaver, nullptr);
            }),
            0);
  RenderOutput o;
  RenderOutputInit(&o);
  strcpy(o.colorSpace8, "A:sRGB");
  strcpy(o.colorSpace16, "(none)");
  strcpy(o.colorSpaceFloat, "A:linear");
  // The sRGB curve takes 0.5 to about 0.7354 and the linear space leaves it at 0.5, so one grey
  // pixel tells the two apart. No mapping gives a negative value, which leaves -1 free to mean
  // that none is expected.
  const float kSRGB = (float)(1.055 * pow(0.5, 1 / 2.4) - 0.055), kLinear = 0.5f, kNone = -1;
  const struct {
    const char *saver, *space;
    float half;  // what 0.5 maps to
  } cases[] = {
      {"rt.known", "auto", kLinear},  {"rt.8bit", "auto", kSRGB},       {"rt.16bit", "auto", kNone},
      {"rt.float", "auto", kLinear},  {"rt.plain", "auto", kNone},      {"rt.8bit", "A:linear", kLinear},
      {"rt.known", "A:sRGB", kSRGB},  {"rt.float", "B:sRGB", kNone},    {"rt.known", "(none)", kNone},
  };
  // Taken before the loop as the base line: each mapping must raise the count by one while held
  // and bring it back when released.
  const int32_t live = ColorModuleLive();
  for (const auto &k : cases) {
    strcpy(o.colorSpace, k.space);
    XObject mapping = GetOutputColorSpaceForRenderOutput(&o, k.saver);
    EXPECT_EQ(mapping != nullptr, k.half != kNone) << k.saver << " " << k.space;
    if (!mapping)
      continue;
    using PixelFn = KxResult (*)(XObject, const float *, float *, int32_t);
    const float in[3] = {0.5f, 0.5f, 0.5f};
    float out[3] = {};
    EXPECT_EQ(XCOM_METHOD(mapping, 4, PixelFn)(mapping, in, out, 3), 0);
    EXPECT_NEAR(out[0], k.half, 1e-6) << k.saver << " " << k.space;
    EXPECT_EQ(ColorModuleLive(), live + 1);
    XObjectRelease(mapping);
    EXPECT_EQ(ColorModuleLive(), live) << k.saver << " " << k.space;  // no reference kept
  }
}

// Returns the expanded text and stores the success flag through ok. The text is copied into a
// std::string before the DString is freed, and a null string counts as empty. A pattern that fails
// is reported by the flag, so Catch is still expected to return 0.
std::string Expand(const char *pattern, int32_t frame, int32_t eye, const char *pass,
                   const char *output, int32_t *ok) {
  DString ds;
  DStringInit(&ds);
  RenderPatternRecord rec = {frame, eye, pass, output};
  KxResult code = Catch([&] { *ok = PathFromOutputPattern(&ds, pattern, &rec); });
  EXPECT_EQ(code, 0);
  std::string text = DStringString(&ds) ? DStringString(&ds) : "";
  DStringFree(&ds);
  return text;
}

// In the first row frame 7 has no pass and eye -1, so the groups around <pass> and <LR> vanish,
// <output> gives "beauty" and <FFFF> pads to "0007". Eye 0 gives L and 1 gives R. The number of
// F's is a least width, so 12345 under <FFF> keeps its five digits. A pattern that fails keeps the
// text expanded up to that point.
TEST(OutputPattern, ExpandsTokensAndOptionalGroups) {
  struct Case {
    const char *pattern;
    int32_t frame, eye;
    const char *pass, *output;
    const char *text;
    int32_t ok;
  } cases[] = {
      {"[<pass>][<output>][<LR>]<FFFF>", 7, -1, nullptr, "beauty", "beauty0007", 1},
      {"[<pass>][<output>][<LR>]<FFFF>", 7, 1, "p1", "beauty", "p1beautyR0007", 1},
      {"[<pass>][<output>][<LR>]<FFFF>", 7, 0, nullptr, nullptr, "L0007", 1},
      {"img_<FFF>", 12345, -1, nullptr, nullptr, "img_12345", 1},
      {"[a_<pass>_]b<F>", 3, -1, nullptr, nullptr, "b3", 1},
      {"[a_<pass>_]b<F>", 3, -1, "x", nullptr, "a_x_b3", 1},
      {"<frame>", 42, -1, nullptr, nullptr, "42", 1},
      {"<FFFFFFFFFFFFFFFF>", 5, -1, nullptr, nullptr, "0000000005", 1},  // at most 10 digits
      {"<F>", -12, -1, nullptr, nullptr, "-12", 1},
      {"[x[<pass>]y]z", 1, -1, nullptr, nullptr, "z", 1},   // an inner absence drops the outer group
      {"[x[<none>]y]z", 1, -1, nullptr, nullptr, "xyz", 1},
      {"a<pass>b", 1, -1, nullptr, nullptr, "ab", 1},       // top level: the token yields nothing
      {"", 1, -1, nullptr, nullptr, "", 1},
      {"a<size>b", 1, -1, nullptr, nullptr, "a", 0},       // unknown token
      {"a<FF", 1, -1, nullptr, nullptr, "a", 0},           // token left open
      {"a[b<F>", 1, -1, nullptr, nullptr, "a", 0},         // group left open
      {"a>b", 1, -1, nullptr, nullptr, "a", 0},            // stray ">"
      {"a]b", 1, -1, nullptr, nullptr, "a", 0},            // a top-level "]" ends early
      {"out/<output>/<F>", 2, -1, nullptr, "../../etc", "out/.._.._etc/2", 1},  // names stay one part
      {"out/[<pass>/]<F>", 2, -1, "..", nullptr, "out/__/2", 1},
      {"<output>", 2, -1, nullptr, "a\\b", "a_b", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    // A value the function never returns, so a flag left unset is not taken for an answer.
    int32_t ok = -7;
    EXPECT_EQ(Expand(c.pattern, c.frame, c.eye, c.pass, c.output, &ok), c.text);
    EXPECT_EQ(ok, c.ok);
  }
}

// A parser that called itself for each of the 100000 open groups could exhaust the stack. The
// expected result is an ordinary failure with empty text.
TEST(OutputPattern, DeepNestingFailsWithoutRecursingWithoutBound) {
  std::string deep(100000, '[');
  int32_t ok = -7;
  EXPECT_EQ(Expand(deep.c_str(), 1, -1, nullptr, nullptr, &ok), "");
  EXPECT_EQ(ok, 0);
}

// "abc9.png" is 8 characters and needs 9 bytes with its terminator. Size 9 therefore succeeds, and
// size 8 fails and leaves an empty string rather than a cut-off path.
TEST(OutputPattern, OutputPathStaysInsideTheBuffer) {
  struct Case {
    const char *pattern, *ext;
    size_t size;
    const char *text;
    int32_t ok;
  } cases[] = {
      {"<F>", "exr", 64, "9.exr", 1},
      {"<none>", "exr", 64, "exr", 1},  // an empty path takes the extension without a dot
      {"<F>", nullptr, 64, "9", 1},
      {"abc<F>", "png", 9, "abc9.png", 1},  // exactly fits with its terminator
      {"abc<F>", "png", 8, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    // Four guard bytes follow the size the function is told about. The loop at the end checks that
    // they still hold '#', which catches a write past the limit that stays inside the vector.
    std::vector<char> buffer(c.size + 4, '#');
    int32_t ok = -7;
    EXPECT_EQ(Catch([&] { ok = RenderOutputPath(buffer.data(), c.size, c.pattern, 9, -1, nullptr, "out", c.ext); }), 0);
    EXPECT_EQ(ok, c.ok);
    EXPECT_STREQ(buffer.data(), c.text);
    for (size_t i = c.size; i < buffer.size(); i++)
      EXPECT_EQ(buffer[i], '#');
  }
  // 120 output tokens of a long output name: far more than the buffer holds.
  std::string pattern;
  // 120 copies of a 60-character name make 7200 characters for a buffer of 1024.
  for (int i = 0; i < 120; i++)
    pattern += "<output>";
  std::string name(60, 'n');
  std::vector<char> buffer(1024);  // ASan: an overrun writes past the vector
  int32_t ok = -7;
  EXPECT_EQ(Catch([&] { ok = RenderOutputPath(buffer.data(), buffer.size(), pattern.c_str(), 1, 0, nullptr, name.c_str(), "exr"); }), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(buffer.data(), "");
}

// In mode 1 the expected values fit 1.48 * iso * shutter / fstop squared: 1.48 * 200 * 0.02 / 4 =
// 1.48. In mode 0 an exposure of 2 gives 1 / 2, and 0 gives 1000000 instead of a division by zero.
// The tolerance is relative, since the results span seven orders of magnitude.
TEST(RenderOutputs, Exposure) {
  struct Case {
    int32_t mode;
    float exposure, iso, shutter, fstop;
    double expected;
  } cases[] = {
      {1, 0, 100, 0.01f, 4, 0.0925},
      {1, 0, 200, 0.02f, 2, 1.48},
      {0, 0, 100, 0.01f, 4, 1000000},
      {0, 2, 100, 0.01f, 4, 0.5},
      {2, -3, 0, 0, 0, 1000000},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(RenderOutputExposure(c.mode, c.exposure, c.iso, c.shutter, c.fstop), c.expected,
                c.expected * 1e-6);
}

// ---- Output types ---------------------------------------------------------------------------------

TEST(OutputTypes, NamesRoundTripWithTheirChannels) {
  int named = 0;
  for (int32_t t = -2; t < RENDER_OUTPUT_TYPES + 2; t++) {
    const char *name = RenderEffectFromType(t);
    if (t == 19 || t < 0 || t >= RENDER_OUTPUT_TYPES) {
      EXPECT_EQ(name, nullptr) << t;
      continue;
    }
    ASSERT_NE(name, nullptr) << t;
    named++;
    int32_t type = -1, channels = -1;
    RenderEffectToType(name, &type, &channels, nullptr);
    EXPECT_EQ(type, t) << name;
    EXPECT_TRUE(channels == 1 || channels == 3) << name;
  }
  EXPECT_EQ(named, 58);
  EXPECT_STREQ(RenderEffectFromType(58), "recolor.matMap");
}

// Flags add up over successive names while type and channels are those of the last one: "shadow"
// then "motion" ends as type 12 with the bits of both. The -5 put in beforehand shows that an
// unknown name writes nothing.
TEST(OutputTypes, SelectingATypeSetsItsFlagBits) {
  struct Case {
    std::vector<const char *> names;
    int32_t type, channels;
    uint32_t flags;
  } cases[] = {
      {{""}, 0, 3, 1u << 24},
      {{"Depth"}, -5, -5, 0},  // names are case-sensitive: nothing changes
      {{"depth"}, 11, 1, 0},
      {{"shadow"}, 13, 1, (1u << 24) | (1u << 27)},
      {{"shadow", "motion"}, 12, 3, (1u << 24) | (1u << 27) | (1u << 29)},
      {{"shade.alpha"}, 1, 1, 1u << 26},
      {{"ic.position"}, 27, 3, (1u << 24) | (1u << 28)},
      {{"recolor.toWhite"}, 57, 3, (1u << 24) | (1u << 25) | (1u << 27)},
      {{"geo.world"}, 23, 3, 0},
  };
  auto s = NewSettings();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.names.back());
    s->renderFlags = 0;
    int32_t type = -5, channels = -5;
    for (const char *name : c.names)
      RenderEffectToType(name, &type, &channels, s.get());
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(s->renderFlags, c.flags);
  }
}

// ---- Stored-frame companions ----------------------------------------------------------------------

TEST_F(Facade, DeleteRemovesTheCompanionsThenThePassFiles) {
  char dir[] = "/tmp/rndjobXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  gRec.dir = dir;
  std::string stats = gRec.dir + "/frame0003-stats.xml", thumb = gRec.dir + "/frame0003-thumb.png";
  for (const std::string &f : {stats, thumb}) {
    FILE *fp = fopen(f.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
  }
  EXPECT_EQ(RSrvFrameDelete(3), 0x1021);
  EXPECT_NE(access(stats.c_str(), F_OK), 0);
  EXPECT_NE(access(thumb.c_str(), F_OK), 0);
  EXPECT_EQ(gRec.slots, (std::vector<int>{10, 10, 21}));
  EXPECT_EQ(gRec.args, std::vector<long long>{3});
  gRec.slots.clear();
  EXPECT_EQ(RSrvFrameDelete(4), 0x1021);  // nothing beside the frame: the pass files still go
  EXPECT_EQ(gRec.slots, (std::vector<int>{10, 10, 21}));
  // An address that no call could produce as an image. Finding it unchanged shows that a failed
  // recall does not touch the caller's variable.
  XObject image = (XObject)&gRec;
  EXPECT_EQ(RSrvFrameRecallThumbnail(4, &image), KXe_NOTFOUND);
  EXPECT_EQ(image, (XObject)&gRec);
  rmdir(dir);
  RenderJobSetFuncs(nullptr);
  EXPECT_EQ(RSrvFrameDelete(3), KXe_NOTFOUND);
  EXPECT_EQ(RSrvFrameRecallThumbnail(3, &image), KXe_NOTFOUND);
}

// ---- Frame statistics ------------------------------------------------------------------------------

struct Attr {
  // A text that is not null marks a string attribute. Otherwise number is used, converted to the
  // storage the type needs.
  const char *name, *type;
  double number;      // integer and float values
  const char *text;   // string values
};

// The caller gets the block's one reference, which usually passes to a Stats record and is
// released by ReleaseStats. An empty list gives a block with no attributes.
XObject MakePass(const std::vector<Attr> &attrs) {
  XObject block = nullptr;
  EXPECT_EQ(Catch([&] {
              block = DynAttrSubAlloc(nullptr);
              for (const Attr &a : attrs) {
                int32_t index = -1;
                CkptMethod(DynAttrAddAttribute(block, a.name, a.type, &index));
                // AttribIDSet takes an untyped pointer, so what is passed must match the storage:
                // the characters themselves for a string, an int32_t for "integer" and a double
                // for the rest, "distance" included.
                if (a.text) {
                  AttribIDSet(block, index, a.text);
                } else if (strcmp(a.type, "integer") == 0) {
                  int32_t v = (int32_t)a.number;
                  AttribIDSet(block, index, &v);
                } else {
                  AttribIDSet(block, index, &a.number);
                }
              }
            }),
            0);
  return block;
}

// A missing file gives "<missing>", so it cannot be confused with an empty one when a test
// compares contents.
std::string ReadFile(const std::string &path) {
  std::string bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    bytes.append(buf, n);
  fclose(f);
  return bytes;
}

// Returns nothing because ASSERT_NE needs a void function. A failure to open leaves this function
// only, and the calling test goes on.
void WriteFile(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Each value tries something: a negative integer, a third that needs 17 digits to come back
// exactly, a type stored as a float under another name, and a text full of characters that XML
// must escape.
const std::vector<Attr> kPassAttrs = {
    {"samples", "integer", -42, nullptr},
    {"seconds", "float", 1.0 / 3.0, nullptr},
    {"radius", "distance", 0.125, nullptr},
    {"camera", "string", 0, "Cam <1> & \"main\""},
};

// Adds a scratch directory and a statistics object to the recorder set-up. The tests use frame 3
// throughout, so path is where its statistics file belongs.
class StatsFile : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Has to follow Facade::SetUp, which replaces gRec and with it the directory.
    gRec.dir = dir;
    path = gRec.dir + "/frame0003-stats.xml";
    // Two frames: passes of four and of no attributes, then a frame with no passes.
    stats = NewStats();
    Stats *s = StatsOf(stats->Ifc());
    s->frames.push_back({MakePass(kPassAttrs), MakePass({})});
    s->frames.emplace_back();
  }
  void TearDown() override {
    ReleaseStats(stats->Ifc());
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
    Facade::TearDown();
  }
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[32] = "/tmp/rndstatsXXXXXX";
  std::string path;
  TestObject *stats = nullptr;
};

// The recalled statistics as "frame/pass: name type value" lines.
std::vector<std::string> Lines(XObject stats) {
  std::vector<std::string> lines;
  Stats *s = StatsOf(stats);
  for (size_t f = 0; f < s->frames.size(); f++)
    for (size_t p = 0; p < s->frames[f].size(); p++) {
      XObject a = s->frames[f][p];
      lines.push_back(std::to_string(f) + "/" + std::to_string(p));
      for (int32_t i = 0; i < AttribCount(a); i++) {
        std::string line = std::string(AttribName(a, i)) + " " + AttribTypeName(a, i) + " ";
        char text[64];
        if (AttribType(a, i) == EXO_STORE_INT) {
          int32_t v;
          AttribGet(a, i, &v);
          line += std::to_string(v);
        } else if (AttribType(a, i) == EXO_STORE_FLOAT) {
          double v;
          AttribGet(a, i, &v);
          // 17 significant digits are enough to tell any two doubles apart, so equal text means
          // equal values. One third prints as 0.33333333333333331.
          snprintf(text, sizeof text, "%.17g", v);
          line += text;
        } else {
          DString ds;
          DStringInit(&ds);
          AttribGetDString(a, i, &ds);
          line += DStringString(&ds) ? DStringString(&ds) : "";
          DStringFree(&ds);
        }
        lines.push_back(line);
      }
    }
  return lines;
}

// A second reader of the file, independent of the recall code. It takes the path on standard input
// and prints a flag and the two floats, which the test compares as numbers. It expects one frame
// with one pass: the pass without attributes and the frame without passes are not written.
const char kStatsOracle[] = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.stdin.readline().strip()).getroot()
want = [("samples", "integer", "-42"), ("seconds", "float", None), ("radius", "distance", None),
        ("camera", "string", 'Cam <1> & "main"')]
frames = root.findall("frame")
ok = root.tag == "statistics" and len(frames) == 1 and len(frames[0].findall("pass")) == 1
attrs = frames[0].find("pass").findall("attribute") if ok else []
ok = ok and [(a.get("name"), a.get("type")) for a in attrs] == [(n, t) for n, t, _ in want]
ok = ok and attrs[0].text.strip() == "-42" and attrs[3].text == want[3][2]
print(1 if ok else 0, float(attrs[1].text) if ok else 0, float(attrs[2].text) if ok else 0)
)PY";

TEST_F(StatsFile, StoreWritesXmlThatRecallRebuilds) {
  ASSERT_EQ(RSrvFrameStoreStats(3, stats->Ifc()), 0);
  // Nothing may be left beside the file under the plain ".tmp" name.
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
  EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);
  std::vector<double> got = RunPythonOracle(kStatsOracle, path + "\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 1.0 / 3.0);
  EXPECT_EQ(got[2], 0.125);

  XObject recalled = nullptr;
  ASSERT_EQ(RSrvFrameRecallStats(3, &recalled), 0);
  ASSERT_NE(recalled, nullptr);
  // Only "0/0" comes back, for the store leaves out the empty pass and the empty frame that the
  // fixture put in.
  std::vector<std::string> want = {"0/0", "samples integer -42", "seconds float 0.33333333333333331",
                                   "radius distance 0.125", "camera string Cam <1> & \"main\""};
  EXPECT_EQ(Lines(recalled), want);
  ReleaseStats(recalled);
}

// Texts come back byte for byte, and xmllint reads the file; a name or text the file
// cannot carry (a control code, bytes that are not UTF-8, a text that is a lone line
// break) fails the store, which keeps the old file, instead of coming back as another text.
TEST_F(StatsFile, TextsComeBackAsStoredOrTheStoreFails) {
  // An XML reader turns a bare carriage return into a line feed, and a line feed inside an
  // attribute value into a space, so those must be written as references to survive. Of the
  // refused bytes, ED A0 80 would be U+D800, a surrogate, F4 90 80 80 would be U+110000, past the
  // last code point U+10FFFF, and C0 AF spells a one-byte character in two.
  const struct {
    const char *name, *text;
    bool carried;
  } cases[] = {
      {"plain", "tab\tline\nreturn\r end", true},
      {"plain", "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9d\x84\x9e", true},  // two, three and four bytes
      {"plain", "bell\x07", false},
      {"plain", "escape\x1b[0m", false},
      {"plain", "cut \xc3", false},
      {"plain", "\xc3( not a continuation", false},
      {"plain", "overlong \xc0\xaf", false},
      {"plain", "surrogate \xed\xa0\x80", false},
      {"plain", "past the range \xf4\x90\x80\x80", false},
      {"plain", "latin-1 caf\xe9", false},
      {"name\x01", "text", false},
      {"plain", "\n", false},  // a lone line break would come back indented
      {"plain", "\r", false},
      {"plain", "\n\n", true},
      {"plain", "\r\n", true},
      {"line\nfeed", "a name is an attribute: its line feed is a reference", true},
  };
  const std::string previous = "<?xml version=\"1.0\"?>\n<statistics/>\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Each row starts from the same old file, so a refused store can be checked by comparing the
    // file with it byte for byte.
    WriteFile(path, previous);
    TestObject *one = NewStats();
    StatsOf(one->Ifc())->frames.push_back({MakePass({{c.name, "string", 0, c.text}})});
    const KxResult stored = RSrvFrameStoreStats(3, one->Ifc());
    if (c.carried) {
      EXPECT_EQ(stored, 0);
      EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);
      XObject recalled = nullptr;
      ASSERT_EQ(RSrvFrameRecallStats(3, &recalled), 0);
      EXPECT_EQ(Lines(recalled), (std::vector<std::string>{"0/0", std::string(c.name) + " string " + c.text}));
      ReleaseStats(recalled);
    } else {
      EXPECT_EQ(stored, KXe_BADARG);
      EXPECT_EQ(ReadFile(path), previous);
    }
    EXPECT_TRUE(TemporariesBeside(path).empty());
    ReleaseStats(one->Ifc());
  }
}

// A type that is not known or an attribute without a name costs that attribute and no other: "b"
// is still read. A wrong root element gives an empty statistics object and not an error. Empty
// passes in a file do come back, although the store does not write them.
TEST_F(StatsFile, RecallSkipsWhatItCannotRead) {
  const std::string head = "<?xml version=\"1.0\"?>\n";
  struct Case {
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {head + "<statistics><frame><pass>"
              "<attribute name=\"a\" type=\"nosuchtype\">1</attribute>"
              "<attribute name=\"b\" type=\"integer\">7</attribute>"
              "<attribute type=\"integer\">8</attribute>"
              "</pass></frame></statistics>\n",
       {"0/0", "b integer 7"}},
      {head + "<other><frame><pass><attribute name=\"b\" type=\"integer\">7</attribute></pass></frame></other>\n", {}},
      {head + "<statistics><frame><pass/><pass/></frame><frame><pass/></frame></statistics>\n", {"0/0", "0/1", "1/0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(path, c.file);
    XObject recalled = nullptr;
    EXPECT_EQ(RSrvFrameRecallStats(3, &recalled), 0);
    ASSERT_NE(recalled, nullptr);
    EXPECT_EQ(Lines(recalled), c.lines);
    ReleaseStats(recalled);
  }
  XObject untouched = (XObject)&gRec;
  EXPECT_EQ(RSrvFrameRecallStats(8, &untouched), KXe_FAILED);  // no file
  EXPECT_EQ(untouched, (XObject)&gRec);
}

// The budget grows by one allocation a round, so the store is made to fail at each allocation in
// turn until one round gets through. After every failure the old file must be whole and no
// temporary file left.
TEST_F(StatsFile, AFailedStoreKeepsThePreviousFile) {
  const std::string previous = "<?xml version=\"1.0\"?>\n<statistics/>\n";
  WriteFile(path, previous);
  struct Op {
    XObject stats;
    KxResult code;
  } op = {stats->Ifc(), 0};
  int64_t budget = 0;
  for (; budget < 100000; budget++) {
    FaultRun run = RunWithAllocationBudget([](void *c) {
      Op *o = static_cast<Op *>(c);
      o->code = RSrvFrameStoreStats(3, o->stats);
    }, &op, budget);
    // Running out of memory must come back as the store's own return code. A code here would mean
    // that the error escaped from the call.
    ASSERT_EQ(run.code, 0);
    if (op.code == 0)
      break;
    EXPECT_TRUE(KX_FAILED(op.code)) << budget;
    EXPECT_EQ(ReadFile(path), previous) << budget;
    EXPECT_TRUE(TemporariesBeside(path).empty()) << budget;
  }
  // At least one round must have failed, or the checks inside the loop never ran.
  EXPECT_GT(budget, 0);
  // The run that completed replaced it, with every value (a text it failed to read is a
  // failed store, never an empty value).
  EXPECT_NE(ReadFile(path).find("Cam &lt;1&gt; &amp; &quot;main&quot;"), std::string::npos);
  // A file that cannot be written whole (a full disk): the store fails and the old file
  // stays.  A file of the user's named as a fixed temporary name would be is never touched.
  std::string kept = ReadFile(path);
  WriteFile(path + ".tmp", "the user's own");
  {
    // The writes fail only while this object lives, hence the inner block: the reads and the store
    // after it need a working disk.
    WritesFail full;
    EXPECT_TRUE(KX_FAILED(RSrvFrameStoreStats(3, stats->Ifc())));
  }
  EXPECT_EQ(ReadFile(path), kept);
  EXPECT_EQ(ReadFile(path + ".tmp"), "the user's own");
  EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>{"frame0003-stats.xml.tmp"});
  EXPECT_EQ(RSrvFrameStoreStats(3, stats->Ifc()), 0);
  // The same object gives the same bytes each time, so the successful store is checked against the
  // earlier contents.
  EXPECT_EQ(ReadFile(path), kept);
  EXPECT_EQ(ReadFile(path + ".tmp"), "the user's own");
  unlink((path + ".tmp").c_str());
}

// A statistics file name that is a pipe is written as it stands and stays a
// pipe: its reader gets the very bytes a store to a regular file writes.
TEST_F(StatsFile, APipeStaysAPipeAndGetsTheFile) {
  // The regular store comes first to get the bytes to compare with.
  ASSERT_EQ(RSrvFrameStoreStats(3, stats->Ifc()), 0);
  const std::string whole = ReadFile(path);
  ASSERT_FALSE(whole.empty());
  // Starts as a failure, so a callback that was never run cannot pass the check at the end.
  KxResult stored = -1;
  EXPECT_EQ(SaveIntoPipe(path, false, [&] { stored = RSrvFrameStoreStats(3, stats->Ifc()); }), whole);
  EXPECT_EQ(stored, 0);
}

// Prints the format check and the size first, then the colour bytes row by row, in the same order
// as the test builds them.
const char kThumbOracle[] = R"PY(
import sys
from PIL import Image
im = Image.open(sys.stdin.readline().strip())
print(1 if im.format == "PNG" and im.mode == "RGB" else 0, im.size[0], im.size[1])
print(" ".join(str(v) for px in im.getdata() for v in px))
)PY";

TEST_F(StatsFile, ThumbnailStoresAPngThatRecallReturns) {
  // A 64 x 48 gradient: red across, green down, blue their sum.
  std::string bytes;
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) {
      // Each channel stays within a byte: 63 * 4 = 252, 47 * 5 = 235, and half their sum is at
      // most 243.
      bytes += (char)(x * 4);
      bytes += (char)(y * 5);
      bytes += (char)((x * 4 + y * 5) / 2);
    }
  Image image = MakeImage(IMAGE_RGB, 64, 48, bytes);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(RSrvFrameStoreThumbnail(3, image), 0);
  std::string thumb = gRec.dir + "/frame0003-thumb.png";
  EXPECT_EQ(system(("pngcheck -q " + thumb).c_str()), 0);
  std::vector<double> got = RunPythonOracle(kThumbOracle, thumb + "\n");
  // Three leading numbers and 64 * 48 * 3 = 9216 colour values. This is an assertion because the
  // loop below indexes up to the last of them.
  ASSERT_EQ(got.size(), 3u + 64 * 48 * 3);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 64);
  EXPECT_EQ(got[2], 48);
  // Collected into one flag, so a wrong image gives one failure and not thousands. The cast to
  // uint8_t matters where char is signed: 252 would otherwise compare as -4.
  bool same = true;
  for (size_t i = 0; i < bytes.size(); i++)
    same = same && got[3 + i] == (uint8_t)bytes[i];
  EXPECT_TRUE(same);

  XObject recalled = nullptr;
  ASSERT_EQ(RSrvFrameRecallThumbnail(3, &recalled), 0);
  ASSERT_NE(recalled, nullptr);
  EXPECT_EQ(ImageBytes(recalled, IMAGE_RGB), bytes);
  XObjectRelease(recalled);
  XObjectRelease(image);

  // A file that is there but cannot be read as an image answers KXe_FAILED, where a missing one
  // answers KXe_NOTFOUND. The caller's variable is left alone in both cases.
  WriteFile(gRec.dir + "/frame0005-thumb.png", "not a picture");
  XObject untouched = (XObject)&gRec;
  EXPECT_EQ(RSrvFrameRecallThumbnail(5, &untouched), KXe_FAILED);
  EXPECT_EQ(untouched, (XObject)&gRec);
}

// ---- The unit's start-up, "renderservice", "renderjob1" and render buffers ---------------------------

const GUID *Iid(const char *text) { return GUIDLookup(text); }

// Starts are counted, so the second adds nothing and the first shutdown does not end the unit. The
// outer loop and the start after it show that a complete stop can be followed by a new start
// without the 56 buffer types being registered twice.
TEST(RenderJobUnit, StartStopStartKeepsOneOfEach) {
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(RenderJobStartup(), 1);
    ASSERT_EQ(RenderJobStartup(), 1);  // counted: registers nothing more
    EXPECT_EQ(HostNumServers("renderBuffer"), 56);
    RenderJobShutdown();
    EXPECT_EQ(HostNumServers("renderBuffer"), 56);  // still started once
    RenderJobShutdown();
  }
  ASSERT_EQ(RenderJobStartup(), 1);
  EXPECT_EQ(HostNumServers("renderBuffer"), 56);
  const char *aliases[][2] = {{"renderjob", "97a84077-9ce3-46cc-96ca-d6ee6e3d0109"},
                              {"renderjob1", "091C8EB2-5DC1-4d01-AF9B-3C735F2FFB1D"},
                              {"renderservice", "8D1710CE-7AF4-46cd-B6B1-222A7DC4C53F"},
                              {"imageprocessing", "1a89cc09-5326-44d6-9605-3b66bf9c03f5"},
                              {"imageprocessingread", "154307c9-5fa3-4749-8853-088e2cc1f5ed"},
                              {"imageprocessingservice", "2f403a5c-a6aa-4d5a-88f6-a2dff23da523"},
                              {"imageprocessinglistener", "4a4ca8b2-df07-4156-b1c3-a5fc63318ea8"},
                              {"renderstats", "d7630419-eef3-4725-a6cc-1c8ce09dbd6d"},
                              {"renderBuffer", "088D0A6B-7A83-4774-AA56-473F6C241F40"},
                              {"frameBuffer", "90B060B4-1EC2-45F4-A6A8-9A3822B9B39C"}};
  // The interface names must resolve to these exact ids, since objects are queried by either form.
  for (auto &a : aliases) {
    GUID value;
    ASSERT_NE(GUIDDecode(&value, a[1]), nullptr);
    EXPECT_EQ(GUIDCompare(GUIDLookup(a[0]), &value), 0) << a[0];
  }
  EXPECT_NE(GUIDClass("renderBuffer"), nullptr);
  RenderJobShutdown();
}

// A listener of "renderprogress": slot 3 for event 1, slot 4 for event 2.
std::vector<std::pair<int, uint64_t>> gHeard;
// Folds both arguments into one number: event 1 with data 0 is heard as 1000, so a wrong event
// would show.
void Heard3(XObject, uint32_t event, uint64_t data) { gHeard.push_back({3, data + 1000 * event}); }
void Heard4(XObject, uint64_t data) { gHeard.push_back({4, data}); }

// Event 1 goes to slot 3 with its number and data, event 2 to slot 4 with the data alone, and
// event 3 reaches no slot. The queue is processed before the check, so events that were posted
// rather than sent are counted too.
TEST(RenderJobUnit, ProgressEventsReachTheListenerSlots) {
  ASSERT_EQ(RenderJobStartup(), 1);
  static XCOMMethod methods[5] = {nullptr, nullptr, nullptr, (XCOMMethod)Heard3, (XCOMMethod)Heard4};
  auto *listener = new TestObject;
  listener->Add(Iid("db045a41-0ed0-4372-a51a-09b21387c4ae"), methods);
  Port *port = GlobalPortAcquire("renderprogress", nullptr, nullptr, nullptr);
  ASSERT_NE(port, nullptr);
  GlobalPortAcquire("renderprogress", port, port, nullptr);  // its own source again, as the unit leaves it
  ASSERT_EQ(PortAttachObject(port, listener->Ifc()), 1);
  gHeard.clear();
  RenderProgressSendEvent(1, 0);
  RenderProgressSendEvent(2, 77);
  RenderProgressSendEvent(3, 5);  // no listener slot
  PortProcessQueued();
  EXPECT_EQ(gHeard, (std::vector<std::pair<int, uint64_t>>{{3, 1000}, {4, 77}}));
  PortDetachObject(port, listener->Ifc());
  XObjectRelease(listener->Ifc());
  RenderJobShutdown();
}

// Reaches the same facade through the "renderservice" object. The object is allocated after
// RenderJobStartup, which registers its interface name, and is released before the matching
// shutdown.
class Service : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    ASSERT_EQ(RenderJobStartup(), 1);
    svc = XObjectAllocate("global", nullptr, Iid("renderservice"));
    ASSERT_NE(svc, nullptr);
  }
  void TearDown() override {
    XObjectRelease(svc);
    Facade::TearDown();
    RenderJobShutdown();
  }
  // The slot's function type is built from the types of the arguments given, so these must be
  // exactly what the slot takes. That is why the calls below cast: a bare nullptr or a wider
  // integer would give another signature.
  template <class R, class... A>
  R Call(int slot, A... args) {
    return XCOM_METHOD(svc, slot, R (*)(XObject, A...))(svc, args...);
  }
  XObject svc = nullptr;
};

// The slots share the facade's state but not always its answers. With nothing live the facade
// counts 0 outputs, while slot 12 answers RSRVe_NOTLIVE and leaves the caller's variable as it
// was.
TEST_F(Service, SlotsAnswerAsTheFacadeWithTheirOwnCodes) {
  EXPECT_EQ(Call<KxResult>(3), KXe_NOTIMPL);
  XObject out = nullptr;
  EXPECT_EQ(Call<KxResult>(5, &out), RSRVe_NOJOB);
  int32_t count = -9;
  EXPECT_EQ(Call<KxResult>(12, &count), RSRVe_NOTLIVE);  // not 0x86400001
  EXPECT_EQ(count, -9);
  EXPECT_EQ(Call<KxResult>(7, (int32_t)1), RSRVe_NOJOB);
  EXPECT_EQ(Call<KxResult>(8), RSRVe_NOJOB);
  EXPECT_EQ(Call<XObject>(9), nullptr);
  EXPECT_EQ(Call<KxResult>(15), RSRVe_NOJOB);

  TestObject *job = NewJob();
  EXPECT_EQ(Call<KxResult>(4, job->Ifc()), 0);
  EXPECT_EQ(Call<KxResult>(5, &out), 0);
  EXPECT_EQ(out, job->Ifc());
  XObjectRelease(out);
  EXPECT_EQ(Call<KxResult>(6), 0x1000);
  gRec.status = RSRV_LIVE;
  EXPECT_EQ(Call<KxResult>(8), RSRV_LIVE);
  EXPECT_EQ(Call<KxResult>(12, &count), 0);
  EXPECT_EQ(count, 4);
  const char *name = nullptr;
  EXPECT_EQ(Call<KxResult>(13, (int32_t)2, &name), 0);
  EXPECT_STREQ(name, "beauty");
  int32_t type = -1;
  EXPECT_EQ(Call<KxResult>(14, (int32_t)2, &type), 0);
  EXPECT_EQ(type, 11);
  // The facade answers RSRV_LIVE here, which is its status code. The service turns it into an
  // error, and on success turns the callback's 0x1022 into 0.
  EXPECT_EQ(Call<KxResult>(11, (int32_t)1), (KxResult)0x8000001Cu);  // live: the job stays
  EXPECT_EQ(Call<KxResult>(5, &out), 0);
  XObjectRelease(out);
  gRec.status = RSRV_IDLE;
  gRec.slots.clear();
  EXPECT_EQ(Call<KxResult>(11, (int32_t)1), 0);  // callback 22 answered 0x1022
  EXPECT_EQ(gRec.slots.back(), 22);
  EXPECT_EQ(Call<KxResult>(5, &out), RSRVe_NOJOB);
  EXPECT_EQ(job->refs.load(), 1);
  XObjectRelease(job->Ifc());

  for (int32_t stored : {3, 0}) {
    gRec.passesStored = stored;
    count = -1;
    EXPECT_EQ(Call<KxResult>(20, (int32_t)1, &count), 0);
    EXPECT_EQ(count, stored);
  }
  // passesStored is 0 after the loop above, so slot 13 reports pass 0 as missing. The list then
  // shows one callback for each of the two calls.
  gRec.slots.clear();
  EXPECT_EQ(Call<KxResult>(19, (int32_t)1, (int32_t)0), KXe_NOTFOUND);
  EXPECT_EQ(Call<KxResult>(17, (XObject) nullptr, (int32_t)4), 0x1011);
  EXPECT_EQ(gRec.slots, (std::vector<int>{13, 11}));

  EXPECT_EQ(Call<KxResult>(33, (int32_t)58, &name), 0);
  EXPECT_STREQ(name, "recolor.matMap");
  // A type number without a name is a success with a null name. Only a null out pointer, or a null
  // name for slot 34, is an error.
  EXPECT_EQ(Call<KxResult>(33, (int32_t)19, &name), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(Call<KxResult>(33, (int32_t)0, (const char **)nullptr), KXe_FAILED);
  int32_t channels = -1;
  EXPECT_EQ(Call<KxResult>(34, "shadow", &type, &channels), 0);
  EXPECT_EQ(type, 13);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(Call<KxResult>(34, "Shadow", &type, &channels), 0);  // no such type: outs unchanged
  EXPECT_EQ(type, 13);
  EXPECT_EQ(Call<KxResult>(34, (const char *)nullptr, &type, &channels), KXe_FAILED);
}

// An object offering only "renderjob1", recording slot 24's doubles and slot 25's arguments.
struct Job1Record {
  // Kept as bits, because a NaN never compares equal to itself as a double.
  uint64_t bits[3];
  intptr_t args[8];
  intptr_t one;
} gJob1;
KxResult Job1Progress(XObject, double a, double b, double c) {
  memcpy(&gJob1.bits[0], &a, 8);
  memcpy(&gJob1.bits[1], &b, 8);
  memcpy(&gJob1.bits[2], &c, 8);
  return 0x2024;
}
// All eight arguments are taken at full register width, so that pointers arrive whole and a single
// comparison can cover them.
KxResult Job1Metrics(XObject, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e,
                     intptr_t f, intptr_t g, intptr_t h) {
  intptr_t v[8] = {a, b, c, d, e, f, g, h};
  memcpy(gJob1.args, v, sizeof v);
  return 0x2025;
}
KxResult Job1Kind(XObject, int32_t *kind) {
  *kind = 3;
  return 0x2006;
}

// The object offers no "renderjob", yet the query succeeds while the unit is started. Calls on the
// returned interface arrive at the old object's slot of the same number, with arguments and return
// code unchanged.
TEST(RenderJobUnit, RenderJob1ObjectsGetTheRenderJobInterface) {
  ASSERT_EQ(RenderJobStartup(), 1);
  static XCOMMethod methods[39] = {};
  methods[6] = (XCOMMethod)Job1Kind;
  methods[24] = (XCOMMethod)Job1Progress;
  methods[25] = (XCOMMethod)Job1Metrics;
  auto *old = new TestObject;
  old->Add(Iid("renderjob1"), methods);
  XObject job = XObjectQuery(old->Ifc(), Iid("renderjob"));
  ASSERT_NE(job, nullptr);
  double a = 0.1, b = -2.5e300, c;
  // A quiet NaN with the payload 0x123. It arrives intact only if the doubles are passed on as
  // they are, with no arithmetic or conversion.
  uint64_t nanBits = 0x7FF8000000000123ull;
  memcpy(&c, &nanBits, 8);
  EXPECT_EQ(XCOM_METHOD(job, 24, KxResult (*)(XObject, double, double, double))(job, a, b, c), 0x2024);
  uint64_t want[3];
  memcpy(&want[0], &a, 8);
  memcpy(&want[1], &b, 8);
  want[2] = nanBits;
  EXPECT_EQ(memcmp(gJob1.bits, want, sizeof want), 0);
  int32_t w = 640, h = 480, outs[6];
  EXPECT_EQ(XCOM_METHOD(job, 25, KxResult (*)(XObject, int32_t, int32_t, int32_t *, int32_t *,
                                              int32_t *, int32_t *, int32_t *, int32_t *))(
                job, w, h, outs, outs + 1, outs + 2, outs + 3, outs + 4, outs + 5),
            0x2025);
  // Only the low 32 bits are compared, since the upper half of a register that carries an int32_t
  // is not defined. The six pointers are compared in full.
  EXPECT_EQ((int32_t)gJob1.args[0], 640);
  EXPECT_EQ((int32_t)gJob1.args[1], 480);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(gJob1.args[2 + i], (intptr_t)(outs + i));
  int32_t kind = 0;
  EXPECT_EQ(XCOM_METHOD(job, 6, KxResult (*)(XObject, int32_t *))(job, &kind), 0x2006);
  EXPECT_EQ(kind, 3);
  // Slots 39 to 42 answer for what "renderjob1" lacks.
  uint64_t big = 5;
  uint32_t small = 5;
  EXPECT_EQ(XCOM_METHOD(job, 39, KxResult (*)(XObject, uint64_t *))(job, &big), 0);
  EXPECT_EQ(big, 0u);
  EXPECT_EQ(XCOM_METHOD(job, 41, KxResult (*)(XObject, uint32_t *))(job, &small), 0);
  EXPECT_EQ(small, 0u);
  EXPECT_EQ(XCOM_METHOD(job, 40, KxResult (*)(XObject, uint32_t *))(job, nullptr), 0);
  // The facade takes it as a job.
  EXPECT_EQ(RSrvJobSetCurrent(old->Ifc()), 0);
  EXPECT_EQ(RSrvJobSetCurrent(nullptr), 0);
  XObjectRelease(job);
  XObjectRelease(old->Ifc());
  RenderJobShutdown();
}

// The caller gets the one reference. The type is an output name such as "depth", and
// RenderJobStartup must have run, as it registers the buffer types.
XObject NewBuffer(const char *type) {
  Server *server = HostLookupServer("renderBuffer", type, 0);
  EXPECT_NE(server, nullptr) << type;
  XObject b = nullptr;
  EXPECT_EQ(Catch([&] { b = ServerAllocateIfc(server, Iid("renderBuffer")); }), 0);
  return b;
}

// Like Service::Call but for a given object: the argument types make up the signature, so integers
// are passed with a cast to int32_t.
template <class R, class... A>
R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}

TEST(RenderBuffers, StorageModesAndTileBytes) {
  ASSERT_EQ(RenderJobStartup(), 1);
  // Each row is a storage setting and what must follow from it. With noStorage set no pixel can be
  // read, whatever the mode. Selecting with slot 9 succeeds only in the row with mode 3 and
  // storage.
  struct Case {
    const char *type;
    int32_t noStorage, mode;
    bool first, second, pixel;
    KxResult select;
    int32_t channels;
  } cases[] = {
      {"shade.color", 0, 3, true, true, true, 0, 3},
      {"depth", 0, 2, false, true, true, KXe_FAILED, 1},
      {"depth", 0, 1, true, false, true, KXe_FAILED, 1},
      {"motion", 0, 0, false, false, true, KXe_FAILED, 3},
      {"motion", 1, 3, false, false, false, KXe_FAILED, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " mode " + std::to_string(c.mode));
    XObject b = NewBuffer(c.type);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Slot<int32_t>(b, 5), c.channels == 3 ? 1 : 0);
    // Allocates 5 x 4 and then 7 x 3 on the same buffer. The size read back afterwards must be the
    // second, 7 * 10 + 3 = 73.
    ASSERT_EQ(Slot<KxResult>(b, 7, (int32_t)5, (int32_t)4, c.noStorage, c.mode), 0);
    ASSERT_EQ(Slot<KxResult>(b, 7, (int32_t)7, (int32_t)3, c.noStorage, c.mode), 0);  // frees the first
    int32_t w = 0, h = 0;
    Slot<KxResult>(b, 8, &w, &h);
    EXPECT_EQ(w * 10 + h, 73);
    float *p = Slot<float *>(b, 12, (int32_t)6, (int32_t)2);
    EXPECT_EQ(p != nullptr, c.pixel);
    if (p) {
      // Slot 13 gives the start of a row and slot 12 a pixel, so pixel 6 of row 2 lies 6 *
      // channels floats further on: 18 for three channels, 6 for one.
      EXPECT_EQ(Slot<float *>(b, 13, (int32_t)2) + 6 * c.channels, p);
      for (int k = 0; k < c.channels; k++)
        EXPECT_EQ(p[k], 0.0f);
    }
    EXPECT_EQ(Slot<KxResult>(b, 9, (int32_t)1), c.select);
    EXPECT_EQ(Slot<float *>(b, 12, (int32_t)7, (int32_t)0), nullptr);  // outside
    XObjectRelease(b);
  }
  XObject b = NewBuffer("depth");
  // Two tiles are added and one taken away, which leaves the 786432 bytes of a single tile. The
  // count is unsigned, so taking away more than was added has to stop at 0, or it would wrap to a
  // huge number.
  EXPECT_EQ(Slot<uint64_t>(b, 20), 0u);
  ASSERT_EQ(Slot<KxResult>(b, 17), 0);
  Slot<KxResult>(b, 22);
  Slot<KxResult>(b, 22);
  Slot<KxResult>(b, 23);
  EXPECT_EQ(Slot<uint64_t>(b, 20), 786432u);
  Slot<KxResult>(b, 23);
  Slot<KxResult>(b, 23);  // below one tile: unchanged
  EXPECT_EQ(Slot<uint64_t>(b, 20), 0u);
  // The tree takes over the record, so it comes from StdAlloc and the test does not free it. Slot
  // 21 replaces the tree with an empty one and slot 18 drops it.
  auto *tile = (RenderTile *)StdAlloc(sizeof(RenderTile));
  tile->key[0] = 1;
  void *element = tile;
  BTPosition at;
  // The search must come first, even though nothing is expected: it fills in the position that
  // BTInsert uses.
  EXPECT_EQ(BTSearch(Slot<BT *>(b, 19), &element, &at), nullptr);
  EXPECT_EQ(BTInsert(Slot<BT *>(b, 19), &element, &at), 1);
  EXPECT_EQ(Slot<KxResult>(b, 21), 0);  // the tile record is freed with the old tree
  EXPECT_NE(Slot<BT *>(b, 19), nullptr);
  EXPECT_EQ(Slot<KxResult>(b, 18), 0);
  EXPECT_EQ(Slot<BT *>(b, 19), nullptr);
  EXPECT_EQ(Slot<KxResult>(b, 7, (int32_t)100001, (int32_t)4, (int32_t)0, (int32_t)0), KXe_BADARG);
  // The mode word is the definition's: every buffer of the type shares it.
  XObject other = NewBuffer("depth");
  Slot<KxResult>(b, 3, (int32_t)5);
  EXPECT_EQ(Slot<int32_t>(other, 4), 5);
  // The mode belongs to the type and would outlive both buffers, so it is put back to 0 for
  // whatever runs next.
  Slot<KxResult>(b, 3, (int32_t)0);
  const char *name = nullptr;
  Slot<KxResult>(other, 14, &name);
  EXPECT_STREQ(name, "depth");
  XObjectRelease(other);
  XObjectRelease(b);
  RenderJobShutdown();
}

// Repeats the accumulation in numpy and rounds to 32-bit floats after each step, as the result is
// compared exactly. A sum kept in double and rounded once at the end would differ in the last
// bits. For "doubles" the product and the sum are formed in double and then rounded.
const char kAccumulateOracle[] = R"PY(
import sys
import numpy as np
data = sys.stdin.read().split()
kind, n = data[0], int(data[1])
vals = np.array([float(x) for x in data[2:]]).reshape(n, -1)
if kind == "doubles":
    acc = [0.0, 0.0, 0.0]
    for row in vals:
        w = float(np.float32(row[3]))
        acc = [float(np.float32(acc[k] + row[k] * w)) for k in range(3)]
    print(*acc)
else:
    acc = np.zeros(3, dtype=np.float32)
    for row in vals:
        v = row[:-1].astype(np.float32); w = np.float32(row[-1])
        if kind == "one":
            acc[0] = np.float32(acc[0] + np.float32(v[0] * w))
        elif kind == "triple":
            acc = (acc + (v[:3] * w).astype(np.float32)).astype(np.float32)
        elif kind == "product":
            acc = (acc + ((v[:3] * v[3]).astype(np.float32) * w).astype(np.float32)).astype(np.float32)
        elif kind == "weight":
            acc = (acc + w).astype(np.float32)
    print(*[repr(float(x)) for x in acc])
)PY";

TEST(RenderBuffers, AccumulatorsAgreeWithNumpy) {
  ASSERT_EQ(RenderJobStartup(), 1);
  // The kind picks the oracle's formula: "one" sums a single weighted value, "triple" three,
  // "product" scales three by the field at factor first, and "weight" adds the weight alone,
  // whatever the packet holds. A factor of -1 means there is none.
  struct Case {
    const char *type, *packet, *kind;
    int first, factor;  // fields read (float index, double index for doubles)
  } cases[] = {
      {"depth", "shade.output", "one", 25, -1},
      {"shade.color", "shade.output", "triple", 0, -1},
      {"ic.position", "shade.output", "triple", 0, -1},
      {"shade.illum", "shade.components", "triple", 27, -1},
      {"mat.diffuse", "sample.parms", "product", 0, 39},
      {"mat.subsCol", "sample.parms", "product", 12, 43},
      {"driver.c", "sample.driver", "one", 2, -1},
      {"geo.world", "sample.position", "doubles", 0, -1},
      {"geo.object", "sample.position", "doubles", 6, -1},
      {"mat.diffEng", "sample.parms", "weight", 0, -1},
  };
  // A fixed seed gives the same values in each run, so a mismatch can be repeated. The top 24 bits
  // divided by 2 to the 24th give a number from 0 up to but not including 1.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) / (double)(1u << 24);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    XObject b = NewBuffer(c.type);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Slot<KxResult>(b, 7, (int32_t)2, (int32_t)2, (int32_t)0, (int32_t)0), 0);
    GV *v = nullptr;
    ASSERT_EQ(Catch([&] { v = GVCreate("sample", nullptr, 0); }), 0);
    // A negative offset means the packet name is not known, and the packet could not be fetched
    // with it.
    int32_t index = VPacketOffset("sample", c.packet);
    ASSERT_GE(index, 0);
    std::string input = std::string(c.kind) + " 1000\n";
    for (int i = 0; i < 1000; i++) {
      void *packet = nullptr;
      ASSERT_EQ(Catch([&] { packet = GVPacket(v, index, GV_WRITE); }), 0);
      double row[4];
      float weight = (float)(next() * 2.0);
      if (strcmp(c.kind, "doubles") == 0) {
        double *d = (double *)packet;
        for (int k = 0; k < 3; k++)
          row[k] = d[c.first + k] = (next() - 0.5) * 1e4;
        row[3] = weight;
        AppendNumbers(&input, row, 4);
      } else {
        float *f = (float *)packet;
        int n = strcmp(c.kind, "one") == 0 ? 1 : 3;
        for (int k = 0; k < n; k++)
          row[k] = f[c.first + k] = (float)((next() - 0.3) * 100.0);
        if (c.factor >= 0)
          row[n++] = f[c.factor] = (float)next();
        row[n] = weight;
        if (strcmp(c.kind, "one") == 0) {
          AppendNumbers(&input, row, 2);
        } else if (c.factor >= 0) {
          AppendNumbers(&input, row, 5);
        } else {
          AppendNumbers(&input, row, 4);
        }
      }
      input += "\n";
      // Slot 11 adds the current sample to pixel (1, 1) with this weight. The pixel is never
      // cleared between the 1000 rounds, so rounding builds up just as it does in the oracle's
      // loop.
      Slot<KxResult>(b, 11, v, (int32_t)1, (int32_t)1, weight);
    }
    std::vector<double> want = RunPythonOracle(kAccumulateOracle, input);
    ASSERT_EQ(want.size(), 3u);
    float *p = Slot<float *>(b, 12, (int32_t)1, (int32_t)1);
    // The oracle prints three numbers in every case, but a one-channel buffer has a single float
    // for the pixel, so only the first is compared there.
    int channels = Slot<int32_t>(b, 5) ? 3 : 1;
    for (int k = 0; k < channels; k++)
      EXPECT_EQ((double)p[k], want[k]) << k;
    EXPECT_EQ(Slot<float *>(b, 12, (int32_t)0, (int32_t)0)[0], 0.0f);  // other pixels untouched
    GVDestroy(v);
    XObjectRelease(b);
  }
  RenderJobShutdown();
}

}  // namespace
