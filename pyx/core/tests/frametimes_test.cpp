// Frame timing: the ring of frame durations, and the frame-time histogram
// against numpy (bins, mode, total, minimum, the dump lines and where the
// one-minute flush happens).
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QThread>

#include <pyx/frametimer.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Reads two sequences of times: the first is binned as a whole (it stays
// below a minute in total), the second is replayed frame by frame for the
// flushes.  Prints, for the first: frames, total, minimum, mode bin and mode
// count, the bins as "start count", then the dump lines; for the second: the
// frame indices before which the histogram is flushed, then the frames and
// total at the end.
const char *const kHistogram = R"PY(
import sys
import numpy as np

lines = sys.stdin.read().split('\n')
first = np.array(lines[0].split(), dtype=np.int64)
second = np.array(lines[1].split(), dtype=np.int64)

b = (first // 500) * 500
b = b[b <= 1000000]
assert b.sum() <= 60000000
starts, counts = np.unique(b, return_counts=True)
top = counts.max()
# Of the fullest bins, the mode is the one whose count reached the top first.
reached = [np.flatnonzero(b == s)[top - 1] for s in starts[counts == top]]
mode = starts[counts == top][int(np.argmin(reached))]
print(len(b), b.sum(), b.min(), mode, top)
for s, c in zip(starts, counts):
    print(s, c)
threshold = top // 10
print('TIME DUMP %6u frames %6u us %6u us' % (len(b), b.sum(), b.min()))
for s, c in zip(starts, counts):
    mark = '<' if s == mode else '|' if c > threshold else ' '
    print('      %6u us %6u %c' % (s, c, mark))

total, frames, flushes = 0, 0, []
for i, t in enumerate(second):
    t = (t // 500) * 500
    if t > 1000000:
        continue
    if total > 60000000:
        flushes.append(i)
        total, frames = 0, 0
    total += t
    frames += 1
print(' '.join(map(str, flushes)))
print(frames, total)
)PY";

std::string join(const std::vector<unsigned> &values) {
  std::string out;
  for (unsigned v : values) out += std::to_string(v) + ' ';
  return out;
}

// A histogram that notes where it is flushed, and prints while it flushes.
class NotingHistogram : public HistogramFrameTimes {
 public:
  void flush() override {
    flushedAt.push_back(added);
    dump();  // takes the histogram's lock itself
    HistogramFrameTimes::flush();
  }
  std::vector<int> flushedAt;
  int added = 0;
};

}  // namespace

TEST(FrameTimer, RingHoldsTheLastFrames) {
  FrameTimer<100> t;
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.sum(), 0.0);
  EXPECT_EQ(t.average(), 0.0);
  t.endFrame();  // no frame begun: nothing recorded
  EXPECT_EQ(t.count(), 0u);

  std::vector<double> known;
  for (int i = 0; i < 150; i++) known.push_back(0.1 * (i % 37) + 0.01 * i);
  for (double v : known) t.recordFrame(v);
  EXPECT_EQ(t.count(), 150u);
  double total = 0.0;
  for (int i = 50; i < 150; i++) {
    EXPECT_EQ(t.sample(i % 100), known[i]) << i;
    total += known[i];
  }
  EXPECT_NEAR(t.sum(), total, 1e-9 * total);
  EXPECT_NEAR(t.average(), total / 100, 1e-9 * total);
}

TEST(FrameTimer, MeasuresSleptFrames) {
  FrameTimer<100> t;
  std::vector<int> slept;
  for (int i = 0; i < 150; i++) {
    const int us = 20 + (i * 37) % 180;
    slept.push_back(us);
    t.beginFrame();
    QThread::usleep(us);
    t.endFrame();
  }
  EXPECT_EQ(t.count(), 150u);
  double held = 0.0;
  for (int i = 50; i < 150; i++) {
    EXPECT_GE(t.sample(i % 100), slept[i] / 1000.0) << "frame " << i;
    held += t.sample(i % 100);
  }
  EXPECT_NEAR(t.sum(), held, 1e-9 * held);
}

TEST(HistogramFrameTimes, SmallCases) {
  struct Row {
    std::vector<unsigned> times;
    unsigned frames, total, min, modeBin, modeCount;
    std::vector<std::string> dump;
  };
  const Row rows[] = {
      {{}, 0, 0, 1000000, 0, 0, {}},
      {{16999}, 1, 16500, 16500, 16500, 1,
       {"TIME DUMP      1 frames  16500 us  16500 us", "       16500 us      1 <"}},
      {{1000499, 1000500, 5000000}, 1, 1000000, 1000000, 1000000, 1,
       {"TIME DUMP      1 frames 1000000 us 1000000 us", "      1000000 us      1 <"}},
      {{16000, 16000, 33000}, 3, 65000, 16000, 16000, 2,
       {"TIME DUMP      3 frames  65000 us  16000 us", "       16000 us      2 <",
        "       33000 us      1 |"}},
      // Of equally full bins the one that got there first stays the mode; a
      // count not above a tenth of the mode's is left unmarked.
      {{500, 1000, 1000, 500}, 4, 3000, 500, 1000, 2,
       {"TIME DUMP      4 frames   3000 us    500 us", "         500 us      2 |",
        "        1000 us      2 <"}},
      {{0, 0, 1, 499, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 400000},
       16, 499000, 0, 9000, 11,
       {"TIME DUMP     16 frames 499000 us      0 us", "           0 us      4 |",
        "        9000 us     11 <", "      400000 us      1  "}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(join(row.times));
    HistogramFrameTimes h;
    for (unsigned t : row.times) h.addFrameTimeUS(t);
    EXPECT_EQ(h.frames(), row.frames);
    EXPECT_EQ(h.totalUS(), row.total);
    EXPECT_EQ(h.minUS(), row.min);
    EXPECT_EQ(h.modeBin(), row.modeBin);
    EXPECT_EQ(h.modeCount(), row.modeCount);
    MessageCapture capture;
    h.dump();
    h.dump();  // printing does not clear
    std::vector<std::string> twice = row.dump;
    twice.insert(twice.end(), row.dump.begin(), row.dump.end());
    EXPECT_EQ(capture.texts(), twice);
    for (const auto &m : capture.messages()) EXPECT_EQ(m.type, QtDebugMsg);
    h.clear();
    EXPECT_EQ(h.frames(), 0u);
    EXPECT_EQ(h.minUS(), 1000000u);
    EXPECT_EQ(h.modeCount(), 0u);
    EXPECT_TRUE(h.bins().isEmpty());
  }
}

TEST(HistogramFrameTimes, RandomTimesAgainstNumpy) {
  std::mt19937 rng(101);
  std::exponential_distribution<double> frame(1.0 / 300.0);
  std::vector<unsigned> first, second;
  for (int i = 0; i < 100000; i++) first.push_back(unsigned(frame(rng)));
  // A few frames near the longest recorded time, and some beyond it.
  std::uniform_int_distribution<unsigned> edge(999000, 1001500);
  for (int i = 0; i < 50; i++) first.insert(first.begin() + rng() % first.size(), edge(rng));
  std::uniform_int_distribution<unsigned> slow(0, 1200000);
  for (int i = 0; i < 3000; i++) second.push_back(slow(rng));

  const std::string out = RunPython(kHistogram, join(first) + "\n" + join(second) + "\n");
  std::istringstream in(out);
  unsigned frames = 0, total = 0, min = 0, modeBin = 0, modeCount = 0;
  in >> frames >> total >> min >> modeBin >> modeCount;
  HistogramFrameTimes h;
  for (unsigned t : first) h.addFrameTimeUS(t);
  EXPECT_EQ(h.frames(), frames);
  EXPECT_EQ(h.totalUS(), total);
  EXPECT_EQ(h.minUS(), min);
  EXPECT_EQ(h.modeBin(), modeBin);
  EXPECT_EQ(h.modeCount(), modeCount);
  const QMap<unsigned, unsigned> bins = h.bins();
  for (auto it = bins.begin(); it != bins.end(); ++it) {
    unsigned start = 0, count = 0;
    in >> start >> count;
    EXPECT_EQ(it.key(), start);
    EXPECT_EQ(it.value(), count) << "bin " << start;
  }
  std::string line;
  std::getline(in, line);
  std::vector<std::string> dump;
  for (int i = 0; i <= bins.size() && std::getline(in, line); i++) dump.push_back(line);
  {
    MessageCapture capture;
    h.dump();
    EXPECT_EQ(capture.texts(), dump);
  }

  std::getline(in, line);
  std::istringstream flushes(line);
  std::vector<int> want;
  for (int i; flushes >> i;) want.push_back(i);
  unsigned endFrames = 0, endTotal = 0;
  in >> endFrames >> endTotal;
  EXPECT_GT(want.size(), 10u);
  NotingHistogram noted;
  {
    MessageCapture capture;  // the flushes print
    for (unsigned t : second) {
      noted.addFrameTimeUS(t);
      noted.added++;
    }
    const std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &s) { return s.rfind("TIME DUMP", 0) == 0; }),
              long(want.size()));
  }
  EXPECT_EQ(noted.flushedAt, want);
  EXPECT_EQ(noted.frames(), endFrames);
  EXPECT_EQ(noted.totalUS(), endTotal);
}
