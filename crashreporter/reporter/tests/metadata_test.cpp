// Crash report metadata: reserved names refused with their Warning line,
// items stored and replaced, times, and the UTC formatter against Python's
// datetime under a time zone far from UTC.
#include <velmont/breakpad/metadata.h>
#include <velmont/log.h>

#include <QString>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <random>
#include <sstream>
#include <string>

#include "basesupport.h"

namespace {

using Velmont::Log;
using Velmont::Breakpad::MinidumpMetaData;

// Log lines go to a text of the test's own at the given level.
class MetaData : public ::testing::Test {
 protected:
  // Warning is the level at which the refusals tested below still write their lines; at Error they
  // are silent.
  void SetUp() override {
    Log::setStream(log_);
    Log::setLevel(Log::Warning, false);
  }
  // The stream and level are set through static calls and outlast the test, while log_ is
  // destroyed with the fixture, so the stream must go back to std::cerr first.
  void TearDown() override {
    Log::setStream(std::cerr);
    Log::setLevel(Log::Unset, false);
  }
  std::string TakeLog() {
    std::string text = log_.str();
    log_.str("");
    return text;
  }

  std::ostringstream log_;
  MinidumpMetaData data_{"Orvan", "18.0.4", "win", "2019-04-02 15:38"};
};

TEST_F(MetaData, ReservedNamesAreRefused) {
  ASSERT_TRUE(data_.setFieldMetaDataItem("kept", "k"));
  ASSERT_TRUE(data_.setFileMetaDataItem("kept", "/k"));
  // Drops whatever the two accepted calls may have written, so that the count of two lines below
  // belongs to the refusals alone.
  TakeLog();
  for (const char *name : MinidumpMetaData::reservedMetaDataNames) {
    EXPECT_TRUE(MinidumpMetaData::isReservedName(name));
    EXPECT_FALSE(data_.setFieldMetaDataItem(name, "x"));
    EXPECT_FALSE(data_.setFileMetaDataItem(name, "/x"));
    std::vector<std::string> lines = Lines(TakeLog());
    ASSERT_EQ(lines.size(), 2u) << name;
    const std::string suffix = "] WARNING: MinidumpMetaData::setFieldMetaDataItem() called with "
                               "reserved name '" + std::string(name) + "'.";
    // The time after "[Warning][" differs from run to run, so the first 10 characters and the end
    // of the line are compared, not the whole.
    EXPECT_EQ(lines[0].compare(0, 10, "[Warning]["), 0) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
    EXPECT_NE(lines[1].find("] WARNING: MinidumpMetaData::setFileMetaDataItem() called with "
                            "reserved name '" + std::string(name) + "'."),
              std::string::npos);
  }
  // A refused call leaves the maps as they were: "kept" is still the one item in both.
  EXPECT_EQ(data_.fieldMetaDataItems(), MinidumpMetaData::Items({{"kept", "k"}}));
  EXPECT_EQ(data_.fileMetaDataItems(), MinidumpMetaData::Items({{"kept", "/k"}}));

  // Below the level the line is not written; the name is refused all the same.
  Log::setLevel(Log::Error, false);
  EXPECT_FALSE(data_.setFieldMetaDataItem("VlStartTime", "x"));
  EXPECT_EQ(TakeLog(), "");

  // The match is exact and minds case: "VlStartTimes" is one letter too long, "VlStartTim" one too
  // short, and both are ordinary names.
  for (const char *name : {"vlstarttime", "VlStartTimes", "VlStartTim", "Minidump-file", ""}) {
    EXPECT_FALSE(MinidumpMetaData::isReservedName(name));
    EXPECT_TRUE(data_.setFieldMetaDataItem(name, "field"));
    EXPECT_TRUE(data_.setFileMetaDataItem(name, "file"));
    EXPECT_EQ(data_.fieldMetaDataItems().at(name), "field");
  }
}

TEST_F(MetaData, ItemsFactsAndTimes) {
  EXPECT_EQ(data_.productName(), "Orvan");
  EXPECT_EQ(data_.productVersion(), "18.0.4");
  EXPECT_EQ(data_.targetOS(), "win");
  EXPECT_EQ(data_.buildDateTime(), "2019-04-02 15:38");
  EXPECT_EQ(data_.startTime(), data_.stopTime());
  // Two seconds of slack, as the clock may tick between the fixture's construction and this call.
  EXPECT_LE(std::abs(static_cast<double>(data_.startTime() - time(nullptr))), 2.0);

  EXPECT_TRUE(data_.setFieldMetaDataItem("Email", "a@b"));
  EXPECT_TRUE(data_.setFieldMetaDataItem("Email", "c@d"));
  // Fields and files are kept apart: the same name here leaves the field "c@d" untouched.
  EXPECT_TRUE(data_.setFileMetaDataItem("Email", ""));
  EXPECT_EQ(data_.fieldMetaDataItems(), MinidumpMetaData::Items({{"Email", "c@d"}}));
  EXPECT_EQ(data_.fileMetaDataItems(), MinidumpMetaData::Items({{"Email", ""}}));

  int64_t start = data_.startTime();
  // A stop time before the start is taken as given. It also makes the next check tell: 5 is far
  // below start, so stampStopTime() must have written a new value.
  data_.setStopTime(5);
  EXPECT_EQ(data_.stopTime(), 5);
  data_.stampStopTime();
  EXPECT_GE(data_.stopTime(), start);
  EXPECT_EQ(data_.startTime(), start);
  MinidumpMetaData copy = data_;
  copy.setFieldMetaDataItem("Email", "copy");
  EXPECT_EQ(data_.fieldMetaDataItems().at("Email"), "c@d");
}

// Random times over the years Python's calendar holds, formatted under
// America/New_York, against datetime in UTC.
TEST(MetaDataTime, UtcTextsMatchPython) {
  EXPECT_EQ(MinidumpMetaData::isoUtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(MinidumpMetaData::isoUtcTime(1554219527), "2019-04-02T15:38:47Z");
  // The first second of year 10000, one past what Python's datetime can hold, hence a fixed text
  // here.
  EXPECT_EQ(MinidumpMetaData::isoUtcTime(253402300800LL), "10000-01-01T00:00:00Z");
  // A year of some 292 billion does not fit the int of tm_year; the answer is an empty text.
  EXPECT_EQ(MinidumpMetaData::isoUtcTime(INT64_MAX), "");
  EXPECT_EQ(MinidumpMetaData::isoUtcTime<QString>(0), QString("1970-01-01T00:00:00Z"));

  std::mt19937_64 random(5);
  std::vector<int64_t> times;
  std::string input;
  for (int i = 0; i < 1000; i++) {
    // From 1000-01-01T00:00:00Z up to 252402300798, in the year 9968, so years have four digits on
    // both sides. The remainder is below 2^63, so the cast keeps its value before the negative
    // start is added.
    int64_t t = -30610224000LL + static_cast<int64_t>(random() % 283012524799ULL);
    times.push_back(t);
    input += std::to_string(t) + "\n";
  }
  std::vector<std::string> expected = Lines(RunPython(R"(
import sys
from datetime import datetime, timezone
for t in sys.stdin.read().split():
    print(datetime.fromtimestamp(int(t), timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'))
)",
                                                      input));
  // Line i of Python's output belongs to times[i]; the loop below indexes both by that.
  ASSERT_EQ(expected.size(), times.size());
  RunInChild({{"TZ", "America/New_York"}}, [&] {
    // Makes the C library read the new TZ, which localtime_r need not do by itself. A formatter
    // using local time would then be hours off.
    tzset();
    for (size_t i = 0; i < times.size(); i++) {
      EXPECT_EQ(MinidumpMetaData::isoUtcTime(times[i]), expected[i]) << times[i];
      EXPECT_EQ(MinidumpMetaData::isoUtcTime<QString>(times[i]).toStdString(), expected[i]);
    }
  });
}

}  // namespace
