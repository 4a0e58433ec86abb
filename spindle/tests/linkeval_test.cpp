// Channel links in the scene evaluation: a linked destination read through
// a context follows its animated source (converted, checked against
// Python's math.radians), a relink or an unlink is picked up by the next
// validation, and a link cycle is reported by the ordering's cycle lines.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/db.h>
#include <brevik/hygraph.h>

#include "chanmodtest.h"
#include "dbcapture.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

class LinkEvalTest : public ChanModTest {
 protected:
  void SetUp() override {
    ChanModTest::SetUp();
    dest = NewItem();
  }
  double Read(CineItem *on, int32_t channel, double time) {
    CineEval *e = At(time);
    double v = CineEvalChannel(e, on, channel);
    CineEvalDestroy(e);
    return v;
  }
  // Deletes the link from (from, channel) to dest.kG.
  void Unlink(CineItem *from, int32_t channel) {
    ASSERT_EQ(InUndo([&] {
                ChanModKeyForTest a{from, channel, 0}, b{dest, kG, 0};
                ASSERT_EQ(HyGraphDeleteLink(ChannelLinksGraph(dest), &a, &b, nullptr), 0);
              }),
              0);
  }
  CineItem *dest = nullptr;
};

const char *const kRadians = R"(
import sys, math
print(' '.join(repr(math.radians(float(t))) for t in sys.stdin.read().split()))
)";

TEST_F(LinkEvalTest, LinkedChannelsFollowTheirAnimatedSourceOverAHundredFrames) {
  Key(item, kF, -90.0, 0.0);
  Key(item, kF, 270.0, 4.0);
  Key(dest, kG, 5.0);
  ASSERT_EQ(Link(item, kF, dest, kAng), 1);  // float to angle
  ASSERT_EQ(Link(item, kF, dest, kInt), 1);  // float to integer, truncated
  std::vector<double> times, source;
  for (int frame = 0; frame < 100; frame++)
    times.push_back(frame / 24.0);
  for (double t : times)
    source.push_back(Read(item, kF, t));
  std::string input;
  AppendNumbers(&input, source.data(), source.size());
  std::vector<double> radians = RunPythonOracle(kRadians, input);
  ASSERT_EQ(radians.size(), 100u);
  for (size_t f = 0; f < times.size(); f++) {
    CineEval *e = At(times[f]);
    EXPECT_EQ(CineEvalChannel(e, dest, kAng), radians[f]) << "frame " << f;
    EXPECT_EQ(CineEvalChannel(e, dest, kInt), (double)(int32_t)source[f]) << "frame " << f;
    EXPECT_EQ(CineEvalChannel(e, dest, kG), 5.0);  // not linked: its own value
    CineEvalDestroy(e);
  }
  EXPECT_NE(source.front(), source.back());
}

TEST_F(LinkEvalTest, RelinksAndUnlinksAreSeenByTheNextEvaluation) {
  CineItem *other = NewItem();
  Key(item, kF, 2.0);
  Key(other, kG, 7.0);
  Key(dest, kG, 1.0);
  ASSERT_EQ(Link(item, kF, dest, kG), 1);
  EXPECT_EQ(Read(dest, kG, 0.0), 2.0);
  // A new key of the source reaches the destination.
  Key(item, kF, 3.0);
  EXPECT_EQ(Read(dest, kG, 0.0), 3.0);
  // Linked to another source: the old node is found stale and rebuilt.
  DBselect("chanlinkmodifier", 1);
  DbCapture capture(0);
  Unlink(item, kF);
  ASSERT_EQ(Link(other, kG, dest, kG), 1);
  EXPECT_EQ(Read(dest, kG, 0.0), 7.0);
  DBselect("chanlinkmodifier", 0);
  EXPECT_TRUE(capture.contains("Invalid (Link Changed)")) << capture.text();
  // Unlinked: the destination reads its own value again.
  Unlink(other, kG);
  EXPECT_EQ(Read(dest, kG, 0.0), 1.0);
}

TEST_F(LinkEvalTest, ALinkCycleIsReportedByTheCycleLines) {
  Key(item, kF, 2.0);
  Key(dest, kG, 4.0);
  ASSERT_EQ(Link(item, kF, dest, kG), 1);
  ASSERT_EQ(Link(dest, kG, item, kF), 1);
  DbCapture capture(5);
  CineEval *e = At(0.0);
  EXPECT_NE(CinemaHasCycles(e), 0);
  CineEvalDestroy(e);
  const std::string &got = capture.text();
  size_t at = got.find("found cycle:\n");
  ASSERT_NE(at, std::string::npos) << got;
  std::vector<std::string> lines;
  size_t p = at + strlen("found cycle:\n");
  while (p < got.size() && got.compare(p, 2, "  ") == 0) {
    size_t end = got.find('\n', p);
    lines.push_back(got.substr(p, end - p));
    p = end == std::string::npos ? got.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << got;
  std::vector<std::string> names = {CineItemUniqueName(item), CineItemUniqueName(dest)};
  for (const std::string &name : names) {
    int found = 0;
    for (const std::string &line : lines)
      found += line.size() > name.size() && line.compare(line.size() - name.size() - 1, name.size() + 1,
                                                         ":" + name) == 0;
    EXPECT_EQ(found, 1) << name << " in\n" << got;
  }
}

}  // namespace
