// ctest label: thread (also run under ThreadSanitizer)
// Log lines written by two threads at once into one file: every line comes
// out whole, each exactly once, in each thread's own order.
#include <velmont/log.h>

#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using Velmont::Log;

constexpr int kLines = 10000;

TEST(LogThreads, LinesOfTwoThreadsNeverMix) {
  ScratchDir dir("baselogthread");
  std::string file = dir.Path("threads.log");
  Log::setLogFile(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++)
        Log::Line(Log::Error) << "thread " << t << " line " << i << " of " << kLines;
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  Log::setStream(std::cerr);

  std::vector<std::string> lines = Lines(ReadWholeFile(file));
  ASSERT_EQ(lines.size(), 2u * kLines);
  const std::regex whole(R"(\[Error\]\[\d{4}/\d\d/\d\d:\d\d:\d\d:\d\d\] thread ([01]) line (\d+) of 10000)");
  int next[2] = {0, 0};
  for (const std::string &line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
