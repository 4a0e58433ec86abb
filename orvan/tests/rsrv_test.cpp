// The render service: its callback table, the statistics objects, the
// denoiser command, the stored-frame paths, the fixed-answer exports and the
// frame state's channel counts and fixed-width fields.
#include <stdlib.h>

#include <brevik/strm.h>
#include <brevik/xcom.h>
#include <orvan/message.h>
#include <orvan/renderstats.h>
#include <orvan/rsrv.h>
#include <orvan/stubs.h>
#include <talmor/rndr.h>
#include <visor/visor.h>

#include "headless.h"

namespace {

class RenderServiceTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    funcs = RenderServiceFuncs();
    ASSERT_NE(funcs, nullptr);
  }
  const RenderJobFuncs *funcs = nullptr;
};

const RenderStatsMethods *M(XObject stats) {
  return reinterpret_cast<const RenderStatsMethods *>(stats->methods);
}

int32_t Refs(XObject object) {
  XObjectAddRef(object);
  return XObjectRelease(object);
}

TEST_F(RenderServiceTest, EverySlotIsFilledAndTheCoreForwardsToIt) {
  const void *const *slots = reinterpret_cast<const void *const *>(funcs);
  for (size_t i = 0; i < sizeof(RenderJobFuncs) / sizeof(void *); i++)
    EXPECT_NE(slots[i], nullptr) << i;
  EXPECT_EQ(RenderServiceStartup(), 1);  // counted: nothing is done again
  RenderServiceShutdown();
  EXPECT_EQ(RenderServiceFuncs(), funcs);
}

TEST_F(RenderServiceTest, StatisticsObjectsAnswerByPassAndValue) {
  XObject stats = funcs->RSrv_StatsCreate();
  ASSERT_NE(stats, nullptr);
  XObject v[4];
  for (XObject &value : v)
    value = RenderStatsCreate();
  // Each step appends (new pass flag, value); then the answers are read.
  struct Step {
    int32_t newPass, value;
    int32_t passes, lastCount, last;
  } steps[] = {
      {0, 0, 1, 1, 0},  // no pass yet: pass 0 is opened whatever the flag says
      {0, 1, 1, 2, 1},
      {1, 2, 2, 1, 2},
      {1, 3, 3, 1, 3},
  };
  int32_t n = -1;
  XObject out = nullptr;
  EXPECT_EQ(M(stats)->PassCount(stats, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(M(stats)->LastValue(stats, &out), RENDERSTATSe_EMPTY);
  EXPECT_EQ(M(stats)->ValueCount(stats, 0, &n), RENDERSTATSe_RANGE);
  EXPECT_EQ(n, 0);
  for (const Step &s : steps) {
    XObjectAddRef(v[s.value]);  // the object takes over this reference
    ASSERT_EQ(funcs->RSrv_StatsAppend(stats, s.newPass, v[s.value]), 0);
    EXPECT_EQ(M(stats)->PassCount(stats, &n), 0);
    EXPECT_EQ(n, s.passes);
    EXPECT_EQ(M(stats)->ValueCount(stats, s.passes - 1, &n), 0);
    EXPECT_EQ(n, s.lastCount);
    ASSERT_EQ(M(stats)->LastValue(stats, &out), 0);
    EXPECT_EQ(out, v[s.last]);
    XObjectRelease(out);
  }
  struct Read {
    int32_t pass, index;
    KxResult code;
    int32_t value;  // -1: null
  } reads[] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 0, 0, 2}, {0, -1, RENDERSTATSe_RANGE, -1},
               {0, 2, RENDERSTATSe_RANGE, -1}, {3, 0, RENDERSTATSe_RANGE, -1},
               {-1, 0, RENDERSTATSe_RANGE, -1}};
  for (const Read &r : reads) {
    out = v[0];
    EXPECT_EQ(M(stats)->ValueByIndex(stats, r.pass, r.index, &out), r.code) << r.pass << r.index;
    EXPECT_EQ(out, r.value < 0 ? nullptr : v[r.value]);
    XObjectRelease(out);
  }
  ASSERT_EQ(M(stats)->LastValueOfPass(stats, 0, &out), 0);
  EXPECT_EQ(out, v[1]);
  XObjectRelease(out);
  EXPECT_EQ(M(stats)->LastValueOfPass(stats, 5, &out), RENDERSTATSe_RANGE);
  EXPECT_EQ(Refs(v[1]), 2);
  XObjectRelease(stats);  // lets go of every value
  for (XObject value : v) {
    EXPECT_EQ(Refs(value), 1);
    XObjectRelease(value);
  }
}

TEST_F(RenderServiceTest, ResettingMakesANewCurrentStatisticsObject) {
  RenderStatsReset();
  XObject first = RenderStatsCurrent();
  ASSERT_NE(first, nullptr);
  RenderStatsReset();
  EXPECT_NE(RenderStatsCurrent(), nullptr);
  int32_t n = -1;
  XObject now = RenderStatsCurrent();
  EXPECT_EQ(M(now)->PassCount(now, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST_F(RenderServiceTest, TheDenoiserCommandSetsAndAnswersTheValue) {
  EXPECT_EQ(RenderServiceDenoiserRequired(), 1);
  EXPECT_EQ(CmdFlags("render.denoiserRequired"), 0x1000000u);
  int32_t off = 0, on = 1, value = -1;
  EXPECT_EQ(CmdExecute("render.denoiserRequired", &off, 1), 0);
  EXPECT_EQ(RenderServiceDenoiserRequired(), 0);
  EXPECT_EQ(CmdQueryArg("render.denoiserRequired", 0, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(CmdQueryArg("render.denoiserRequired", 1, &value), (KxResult)0x80000015u);
  EXPECT_EQ(CmdExecute("render.denoiserRequired", &on, 1), 0);
  EXPECT_EQ(RenderServiceDenoiserRequired(), 1);
}

TEST_F(RenderServiceTest, StoredFramePathsLieInTheFrameFolder) {
  std::string dir = this->dir.Path("frames");
  RenderSetFrameDir(dir.c_str());
  struct Case {
    int32_t index, pass;
    std::string path;
  } cases[] = {{-1, 7, dir}, {3, -1, dir + "/frame0003"}, {3, 12, dir + "/frame0003-pass0012"},
               {12345, 0, dir + "/frame12345-pass0000"}};
  for (const Case &c : cases) {
    DString path;
    DStringInit(&path);
    EXPECT_EQ(funcs->RSrv_FramePath(c.index, c.pass, &path), 0);
    EXPECT_EQ(std::string(path.buffer ? path.buffer : ""), c.path);
    DStringFree(&path);
  }
}

TEST_F(RenderServiceTest, FixedAnswersOfTheRenderOnlyEdition) {
  int32_t r = 0, g = 0, b = 7;
  EXPECT_EQ(DispColorRGB(4100, &r, &g, &b), 1);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 255);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(CmdSysIsGlobalInteractionOK(), 0);
  EXPECT_EQ(CompStandardMessageCompose("k", 0, 0, "t"), KXe_NOTIMPL);
  EXPECT_EQ(KxResultMsg(0x80000000u), nullptr);
  EXPECT_EQ(SelTime(), 0.0);
  EXPECT_EQ(RenderViewGamma(), 1.0);
  double v[4][3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  int32_t i = 9;
  EXPECT_EQ(BackdropItemGetSizes(nullptr, &i, v[0], v[1], v[2], v[3]), 0);
  EXPECT_EQ(i, 0);
  for (auto &row : v)
    EXPECT_EQ(row[0] + row[1] + row[2], 0.0);
}

TEST_F(RenderServiceTest, MessageStubsShareOneCode) {
  XObject a = MsgObjectAllocate(), b = MsgObjectAllocate();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const MessageMethods *ma = reinterpret_cast<const MessageMethods *>(a->methods);
  EXPECT_EQ(ma->SetCode(a, 0x80000017u), 0);
  EXPECT_EQ(ma->Code(b), (KxResult)0x80000017u);
  for (int slot = 5; slot <= 13; slot++)
    if (slot != 10)
      EXPECT_EQ(XCOM_METHOD(a, slot, MessageOtherFunc)(a), KXe_NOTIMPL) << slot;
  XObject c = MsgObjectAllocate();
  EXPECT_EQ(ma->Code(a), 0);  // a new allocation resets it
  EXPECT_EQ(ma->SetCode(b, 5), 0);
  EXPECT_EQ(ma->Reset(c), 0);
  EXPECT_EQ(ma->Code(b), 0);
  for (XObject m : {a, b, c})
    XObjectRelease(m);
}

}  // namespace

namespace {

// The channel counts as a table of (first type, last type, count), read by
// Python: the counts of every type from -1 to 60 must agree.
TEST(FrameState, OutputTypeChannelsAgreeWithTheTable) {
  std::string counts;
  for (int32_t type = -1; type <= 60; type++)
    counts += std::to_string(OutputTypeChannels(type)) + " ";
  std::string script =
      "/usr/bin/python3 -c \"import sys\n"
      "one = {1, 11, 13, 14, 15, 17, 30, 31, 33, 44, 45, 47, 49, 50, 52, 53, 54, 55}\n"
      "want = [(1 if t in one else 0 if t == 19 else 3) if 0 <= t <= 58 else 0 "
      "for t in range(-1, 61)]\n"
      "got = [int(x) for x in sys.argv[1].split()]\n"
      "sys.exit(0 if got == want else 1)\" '" + counts + "'";
  EXPECT_EQ(system(script.c_str()), 0) << counts;
}

TEST(FrameState, FixedTextFieldsKeepTheirWidth) {
  ScratchDir dir("fixedtext");
  struct Case {
    const char *text;
    int32_t width;
    const char *od;  // od -An -c of the field
  } cases[] = {
      {"abc", 8, "   a   b   c  \\0  \\0  \\0  \\0  \\0"},
      {"abcdefgh", 8, "   a   b   c   d   e   f   g  \\0"},
      {"", 2, "  \\0  \\0"},
  };
  for (const Case &c : cases) {
    std::string path = dir.Path("field");
    StrmWrite *s = FileStrmWriteOpen(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WriteFixedText(s, c.text, c.width), 0);
    StrmWriteDestroy(s);
    std::string command = "od -An -c '" + path + "' > '" + dir.Path("od.txt") + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    std::string od = ReadWholeFile(dir.Path("od.txt"));
    while (!od.empty() && od.back() == '\n')
      od.pop_back();
    EXPECT_EQ(od, c.od) << c.text;
  }
  EXPECT_EQ(WriteFixedText(nullptr, "a", 4), KXe_BADARG);
}

}  // namespace
