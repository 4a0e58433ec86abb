// Interface identifiers: text forms, the registry, names, classes and
// generated values.  libuuid is the oracle for the text form.
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <random>
#include <set>
#include <string>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// Every test runs with a fresh model: the last shut-down frees the registry.
class GuidTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(XCOMStartup(), 1); }
  void TearDown() override { XCOMShutdown(); }
};

const char kService[] = "B11826F1-A6BC-48B4-909B-5F6D01938327";

std::string Upper(std::string s) {
  for (char &c : s)
    c = (char)toupper((unsigned char)c);
  return s;
}

// libuuid's bytes are the text's digits in order; the GUID's first three
// fields are native numbers.
GUID FromUuidBytes(const uuid_t u) {
  GUID g;
  g.Data1 = (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
  g.Data2 = (uint16_t)(u[4] << 8 | u[5]);
  g.Data3 = (uint16_t)(u[6] << 8 | u[7]);
  memcpy(g.Data4, u + 8, 8);
  return g;
}

TEST(GuidDecode, TextForms) {
  struct Case {
    const char *text;
    bool valid;
  } cases[] = {
      {"B11826F1-A6BC-48B4-909B-5F6D01938327", true},
      {"b11826f1-a6bc-48b4-909b-5f6d01938327", true},
      {"B11826F1-A6BC-48B4-909B-5F6D01938327 and more", true},  // only 36 read
      {"{B11826F1-A6BC-48B4-909B-5F6D01938327}", false},        // braces
      {"B11826F1A6BC-48B4-909B-5F6D01938327", false},           // missing dash
      {"B11826F1-A6BC-48B4-909B5F6D01938327", false},           // 4th dash missing
      {"B11826F1-A6BC-48B4-90-9B5F6D01938327", false},          // dash inside group 4
      {"B11826F1-A6BC-48B4-909B-5F6D0193832", false},           // short
      {"B11826G1-A6BC-48B4-909B-5F6D01938327", false},          // not a digit
      {"", false},
  };
  for (const Case &c : cases) {
    GUID g;
    EXPECT_EQ(GUIDDecode(&g, c.text) != nullptr, c.valid) << c.text;
  }
  GUID g;
  EXPECT_EQ(GUIDDecode(&g, nullptr), nullptr);
  ASSERT_EQ(GUIDDecode(&g, kService), &g);
  EXPECT_EQ(g.Data1, 0xB11826F1u);
  EXPECT_EQ(g.Data2, 0xA6BC);
  EXPECT_EQ(g.Data3, 0x48B4);
  const uint8_t d4[8] = {0x90, 0x9B, 0x5F, 0x6D, 0x01, 0x93, 0x83, 0x27};
  EXPECT_EQ(memcmp(g.Data4, d4, 8), 0);
}

// Random 36-character texts, half of them damaged in one place: the decoder
// and uuid_parse agree on which are valid and on the value.
TEST(GuidDecode, AgreesWithLibuuid) {
  std::mt19937 rng(20240611);
  const char digits[] = "0123456789abcdefABCDEF";
  const char noise[] = "0123456789abcdefABCDEF-xyzXYZ {}g:";
  int valid = 0;
  for (int n = 0; n < 4000; n++) {
    char text[37];
    for (int i = 0; i < 36; i++)
      text[i] = (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : digits[rng() % 22];
    text[36] = 0;
    if (rng() % 2)
      text[rng() % 36] = noise[rng() % (sizeof noise - 1)];
    uuid_t u;
    bool theirs = uuid_parse(text, u) == 0;
    GUID g;
    memset(&g, 0, sizeof g);
    bool ours = GUIDDecode(&g, text) != nullptr;
    ASSERT_EQ(ours, theirs) << text;
    if (ours) {
      valid++;
      GUID expect = FromUuidBytes(u);
      ASSERT_EQ(memcmp(&g, &expect, sizeof g), 0) << text;
    }
  }
  EXPECT_GT(valid, 1000);
  EXPECT_LT(valid, 3900);
}

TEST(GuidCompare, FieldOrderAndNulls) {
  GUID a, b;
  GUIDDecode(&a, "00000001-0000-0000-0000-000000000000");
  EXPECT_EQ(GUIDCompare(nullptr, nullptr), 0);
  EXPECT_EQ(GUIDCompare(nullptr, &a), -1);
  EXPECT_EQ(GUIDCompare(&a, nullptr), 1);
  EXPECT_EQ(GUIDCompare(&a, &a), 0);
  // Each field is unsigned and outranks the ones after it.
  const char *ascending[] = {
      "00000000-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "00000001-0000-0000-0000-000000000000",
      "00000001-0000-0000-0000-0000000000FF", "00000001-0000-0000-00FF-000000000000",
      "00000001-0000-0000-FF00-000000000000", "00000001-0000-FFFF-0000-000000000000",
      "00000001-FFFF-0000-0000-000000000000", "80000000-0000-0000-0000-000000000000",
  };
  for (size_t i = 0; i + 1 < sizeof ascending / sizeof *ascending; i++) {
    GUIDDecode(&a, ascending[i]);
    GUIDDecode(&b, ascending[i + 1]);
    EXPECT_EQ(GUIDCompare(&a, &b), -1) << ascending[i];
    EXPECT_EQ(GUIDCompare(&b, &a), 1) << ascending[i];
  }
}

TEST_F(GuidTest, OneRecordPerValueWhateverTheCase) {
  const char lower[] = "d738ab9f-1d5f-4ef5-aeb0-689279604b24";
  const GUID *p = GUIDLookup(lower);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GUIDLookup(Upper(lower).c_str()), p);
  EXPECT_EQ(GUIDLookup(lower), p);
  // The first text registered as itself answers, here the lower-case one.
  EXPECT_STREQ(GUIDGetString(p), lower);
  GUID copy = *p;
  EXPECT_EQ(GUIDCannonical(&copy), p);
  // Equal-length names: the earliest registered is the name.
  EXPECT_STREQ(GUIDGetName(&copy), lower);

  // A value met first by value is registered as its upper-case text.
  GUID fresh;
  GUIDDecode(&fresh, "813c9868-88af-4169-8149-38beaeae5923");
  const GUID *q = GUIDCannonical(&fresh);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, &fresh);
  EXPECT_EQ(GUIDCompare(q, &fresh), 0);
  EXPECT_STREQ(GUIDGetString(q), "813C9868-88AF-4169-8149-38BEAEAE5923");
  // The registry writes what libuuid's upper-case form writes.
  uuid_t u;
  ASSERT_EQ(uuid_parse("813c9868-88af-4169-8149-38beaeae5923", u), 0);
  char theirs[37];
  uuid_unparse_upper(u, theirs);
  EXPECT_STREQ(GUIDGetString(q), theirs);
  EXPECT_EQ(GUIDGetString(nullptr), nullptr);
  EXPECT_EQ(GUIDGetName(nullptr), nullptr);
}

TEST_F(GuidTest, AliasesKeepTheirFirstValue) {
  // Start-up registered only the alias for the service value.
  GUID service;
  GUIDDecode(&service, kService);
  EXPECT_STREQ(GUIDGetName(&service), "guidservice");
  const GUID *p = GUIDLookup("guidservice");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GUIDCompare(p, &service), 0);
  // Its own text is registered on demand; the alias stays the shortest name.
  EXPECT_STREQ(GUIDGetString(&service), kService);
  EXPECT_STREQ(GUIDGetName(&service), "guidservice");
  EXPECT_EQ(GUIDLookup(kService), p);

  const char other[] = "0A9D5B42-1DA6-42A4-8FC4-01FCCE939AC4";
  const GUID *t = GUIDSetAlias("threadservice", other);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t, p);
  EXPECT_EQ(GUIDSetAlias("threadservice", kService), t);  // first value kept
  EXPECT_EQ(GUIDLookup("threadservice"), t);
  EXPECT_EQ(GUIDSetAlias("ts", other), t);
  EXPECT_STREQ(GUIDGetName(t), "ts");

  // Unknown name with something that is not a text form: null, silently.
  DbCapture capture(1);
  EXPECT_EQ(GUIDSetAlias("nothing", "not-a-guid"), nullptr);
  // Arguments the wrong way round register nothing.
  EXPECT_EQ(GUIDSetAlias("7624F6B7-83FD-424F-A68E-0EDD089167CB", "threadmutex"), nullptr);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(GUIDLookup("threadmutex"), nullptr);
  EXPECT_TRUE(capture.contains("#[fail] <xcom>:")) << capture.text();
  EXPECT_TRUE(capture.contains("GUID lookup failed: threadmutex")) << capture.text();
  capture.clear();
  EXPECT_EQ(GUIDLookup(nullptr), nullptr);
  EXPECT_TRUE(capture.contains("GUID lookup failed: \n")) << capture.text();
}

TEST_F(GuidTest, Classes) {
  const char v1[] = "612153FE-572F-4CD6-8033-B905762C3106";
  const char v2[] = "DE892B0B-A791-4FA5-B85D-46E8CACB695B";
  const char v3[] = "54A9DD48-3AFC-435F-9F17-2EEB6FB46FBA";
  ASSERT_NE(GUIDSetAlias("rangeworker", v1), nullptr);
  GUIDSetClass(nullptr, "rangeworker");
  GUIDSetClass(v2, "rangeworker");
  const GUID *cls = GUIDLookup("rangeworker");
  const GUID *member = GUIDLookup(v2);
  EXPECT_EQ(GUIDClassPtr(cls), cls);
  EXPECT_EQ(GUIDClassPtr(member), cls);
  EXPECT_EQ(GUIDClass(v2), cls);
  EXPECT_EQ(GUIDClass("rangeworker"), cls);
  // Every version answers with the shortest name in the class.
  EXPECT_STREQ(GUIDClassName(member), "rangeworker");
  GUIDSetAlias("rw", v2);
  EXPECT_STREQ(GUIDClassName(cls), "rw");

  // Never registered: no class; registered without one: none either.
  EXPECT_EQ(GUIDClass(v3), nullptr);
  GUID value;
  GUIDDecode(&value, v3);
  EXPECT_EQ(GUIDClassPtr(&value), nullptr);
  ASSERT_NE(GUIDLookup(v3), nullptr);
  EXPECT_EQ(GUIDClassPtr(&value), nullptr);
  EXPECT_EQ(GUIDClassName(&value), nullptr);

  DbCapture capture(1);
  GUIDSetClass("no-such-member", "rangeworker");
  EXPECT_TRUE(capture.contains("GUID lookup failed: no-such-member")) << capture.text();
}

// Version 4 with variant bits 10, all distinct within one process.
TEST_F(GuidTest, GeneratedValuesAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; i++) {
    const GUID *g = GUIDGenerate();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Data3 >> 12, 4);
    EXPECT_EQ(g->Data4[0] >> 6, 2);
    const char *text = GUIDGetString(g);
    ASSERT_EQ(strlen(text), 36u);
    uuid_t u;
    ASSERT_EQ(uuid_parse(text, u), 0);
    EXPECT_EQ(uuid_type(u), UUID_TYPE_DCE_RANDOM);
    EXPECT_EQ(uuid_variant(u), UUID_VARIANT_DCE);
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

// Children forked from one state make different values from each other and
// from the parent.
TEST_F(GuidTest, GeneratedValuesDifferAcrossProcesses) {
  const int kChildren = 4, kEach = 50;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int c = 0; c < kChildren; c++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      for (int i = 0; i < kEach; i++) {
        const GUID *g = GUIDGenerate();
        char line[40];
        int n = snprintf(line, sizeof line, "%s\n", g ? GUIDGetString(g) : "none");
        if (write(fds[1], line, (size_t)n) != n)
          _exit(2);
      }
      _exit(0);
    }
  }
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0)
    all.append(buf, (size_t)got);
  close(fds[0]);
  for (int c = 0; c < kChildren; c++) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> seen;
  for (int i = 0; i < kEach; i++)
    seen.insert(GUIDGetString(GUIDGenerate()));
  size_t lines = 0, pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    lines++;
    EXPECT_EQ(line.size(), 36u) << line;
    EXPECT_TRUE(seen.insert(line).second) << line;
  }
  EXPECT_EQ(lines, (size_t)(kChildren * kEach));
}

// Registering under allocation failures: every failing run gives 0x80000002
// and leaves nothing allocated, the model included.
TEST(GuidRegistry, AllocationFailuresLeaveNothingBehind) {
  SweepAllocationFailures(
      [](void *) {
        XCOMStartup();
        CkptArm0(1, XCOMShutdown);
        GUIDSetAlias("cloudelement", "d738ab9f-1d5f-4ef5-aeb0-689279604b24");
        GUIDSetClass("813c9868-88af-4169-8149-38beaeae5923", "cloudelement");
        GUID g;
        GUIDDecode(&g, "54A9DD48-3AFC-435F-9F17-2EEB6FB46FBA");
        GUIDGetName(&g);
        GUIDGenerate();
      },
      nullptr);
}

// A failure inside a registration keeps the registry as it was.
TEST_F(GuidTest, FailedRegistrationKeepsTheRegistry) {
  const char text[] = "DE892B0B-A791-4FA5-B85D-46E8CACB695B";
  for (int64_t allowed = 0; allowed < 3; allowed++) {
    FaultRun run = RunWithAllocationBudget([](void *t) { GUIDSetAlias("job", (const char *)t); },
                                           (void *)text, allowed);
    ASSERT_EQ(run.code, KXe_OUTOFMEMORY) << allowed;
    EXPECT_EQ(run.counts.liveBytes, 0) << allowed;  // no record or entry kept
    DbCapture capture(1);
    EXPECT_EQ(GUIDLookup("job"), nullptr);
  }
  ASSERT_NE(GUIDSetAlias("job", text), nullptr);
  EXPECT_STREQ(GUIDGetName(GUIDLookup("job")), "job");
}

}  // namespace
