// Analytics events, their clock and session identifiers.  Python's clock and
// scipy's chi-square test are the oracles.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "analytics/analyticsevent.h"
#include "childprocess.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

TEST(AnalyticsEvent, IsAValueWithOrderedDimensions) {
  int64_t before = AnalyticsEvent::now();
  AnalyticsEvent e("ApplicationStart", BEGIN, {{"b", "2"}, {"a", "1"}, {"\xff", "high"}, {"B", "upper"}});
  int64_t after = AnalyticsEvent::now();
  EXPECT_EQ(e.name(), "ApplicationStart");
  EXPECT_EQ(e.key(), "");
  EXPECT_EQ(e.type(), BEGIN);
  EXPECT_GE(e.timestamp(), before);
  EXPECT_LE(e.timestamp(), after);
  // Ascending byte order: upper case before lower, 0xff last.
  std::vector<std::string> names;
  for (const auto &d : e.dimensions())
    names.push_back(d.first);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xff"}));

  // Copies and assignments are deep.
  AnalyticsEvent copy = e;
  copy.dimension("a") = "changed";
  copy.setKey("ANALYTICS_INTERNAL");
  AnalyticsEvent assigned("other", SINGLE, {});
  assigned = e;
  assigned.dimension("b") = "also changed";
  EXPECT_EQ(e.dimensions().at("a"), "1");
  EXPECT_EQ(e.dimensions().at("b"), "2");
  EXPECT_EQ(e.key(), "");
  EXPECT_EQ(copy.dimensions().at("a"), "changed");

  // A missing name is inserted with an empty value.
  EXPECT_EQ(e.dimension("missing"), "");
  EXPECT_EQ(e.dimensions().size(), 5u);
  EXPECT_EQ(e.dimensions().count("missing"), 1u);

  // Setting the event's own map changes nothing; another map replaces it whole.
  AnalyticsDimensions own = e.dimensions();
  e.setDimensions(e.dimensions());
  EXPECT_EQ(e.dimensions(), own);
  e.setDimensions({{"only", "one"}});
  EXPECT_EQ(e.dimensions(), (AnalyticsDimensions{{"only", "one"}}));

  e.setName("Heartbeat");
  e.setType(AnalyticsEventType(5));  // the type field keeps values beyond the three
  e.setTimestamp(-1);
  EXPECT_EQ(e.name(), "Heartbeat");
  EXPECT_EQ((int32_t)e.type(), 5);
  EXPECT_EQ(e.timestamp(), -1);
}

// now() agrees with Python's time.time() read between two of its calls.
TEST(AnalyticsEvent, ClockIsTheSystemTimeInMilliseconds) {
  ChildProcess python({"/usr/bin/python3", "-c",
                       "import sys, time\n"
                       "for line in sys.stdin:\n"
                       "    print(int(time.time() * 1000), flush=True)\n"});
  ASSERT_TRUE(python.started());
  for (int round = 0; round < 5; round++) {
    int64_t before = AnalyticsEvent::now();
    python.Write("now\n");
    std::string line = python.ReadLine();
    int64_t after = AnalyticsEvent::now();
    ASSERT_FALSE(line.empty());
    int64_t theirs = std::stoll(line);
    EXPECT_GE(theirs, before - 5);
    EXPECT_LE(theirs, after + 5);
  }
}

void ExpectIdentifier(const std::string &id) {
  EXPECT_EQ(id.size(), 32u) << id;
  for (char c : id)
    EXPECT_TRUE(strchr(kSessionIdentifierAlphabet, c) && c) << id;
}

TEST(AnalyticsSessionIdentifier, IsUniformOverTheAlphabet) {
  ExpectIdentifier(sessionIdentifier);
  EXPECT_EQ(strlen(kSessionIdentifierAlphabet), 62u);
  std::set<char> alphabet(kSessionIdentifierAlphabet, kSessionIdentifierAlphabet + 62);
  EXPECT_EQ(alphabet.size(), 62u);
  for (char c : alphabet)
    EXPECT_TRUE(isalnum((unsigned char)c));

  std::set<std::string> ids;
  std::map<char, int> counts;
  for (int i = 0; i < 10000; i++) {
    std::string id = MakeSessionIdentifier();
    ExpectIdentifier(id);
    ids.insert(id);
    for (char c : id)
      counts[c]++;
  }
  EXPECT_EQ(ids.size(), 10000u);
  ASSERT_EQ(counts.size(), 62u);
  ScratchDir dir("ids");
  std::string observed;
  for (const auto &c : counts)
    observed += std::to_string(c.second) + " ";
  WriteWholeFile(dir.Path("counts"), observed);
  double p = std::stod(RunCommand("/usr/bin/python3 -c 'import sys, scipy.stats; "
                                  "print(scipy.stats.chisquare([int(w) for w in sys.stdin.read().split()]).pvalue)' < '" +
                                  dir.Path("counts") + "'"));
  // A uniform generator falls below 1e-6 once in a million runs; a byte taken modulo 62 (eight
  // letters a quarter likelier) gives a p-value below 1e-50 over these 10,000 identifiers.
  EXPECT_GT(p, 1e-6);
}

// Processes started within one second (parallel command-line renders) get identifiers of their own.
TEST(AnalyticsSessionIdentifier, DiffersBetweenProcessesStartedTogether) {
  // Start at the beginning of a second, so all of them start within it.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  usleep((useconds_t)((1000000000 - now.tv_nsec) / 1000 + 1000));
  const std::string program = ProgramDir() + "/analytics_sessionid";
  std::vector<std::unique_ptr<ChildProcess>> children;
  time_t first = time(nullptr);
  for (int i = 0; i < 50; i++)
    children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{program}));
  std::set<std::string> ids = {sessionIdentifier};
  for (auto &child : children) {
    ASSERT_TRUE(child->started());
    std::string id = child->ReadLine();
    ExpectIdentifier(id);
    ids.insert(id);
    EXPECT_EQ(child->Wait(), 0);
  }
  EXPECT_EQ(ids.size(), 51u);
  RecordProperty("started_within_one_second", time(nullptr) == first ? "yes" : "no");
}

}  // namespace
