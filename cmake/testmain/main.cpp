// The main of every test program.  The test files of a library form one
// program; each CTest test runs it with --test_file=<path of the file below
// the source tree>, which runs the cases defined in that file and nothing
// else, so a failure names its file and ctest runs the files in parallel.
// Without the option the program runs every case it holds, as GoogleTest's
// own main does.
//
// With --test_file, a GoogleTest report asked for as a folder ("xml:<dir>/")
// is written to <dir>/<program>-<file>.xml (<program>-<file>-shard<n>.xml for
// shard n of a file's cases), so the files' runs, which may be concurrent,
// never share a report.  Choosing cases by --gtest_filter as well
// is refused: the two would not combine.
#include "testselect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// True when the path a case was compiled from, as the compiler saw it
// (absolute, or relative below the build tree), names the file `rel`, a path
// below the source tree.
bool SameFile(const std::string &seen, const std::string &rel) {
  if (seen == rel)
    return true;
  return seen.size() > rel.size() && seen.compare(seen.size() - rel.size(), rel.size(), rel) == 0 &&
         seen[seen.size() - rel.size() - 1] == '/';
}

std::string Folder(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BaseName(const std::string &path, bool dropExtension) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dropExtension) {
    size_t dot = base.rfind('.');
    if (dot != std::string::npos)
      base.erase(dot);
  }
  return base;
}

// Sets GoogleTest's filter to the cases of the file `rel`: "Suite.*" for a
// suite whose cases all lie in the file, the full names otherwise.  Fails
// (with a message) when no case lies in the file, or when a case lies in a
// file no CTest test runs: every case must be defined in a file of the
// program's own test folder.
bool SelectFile(const std::string &rel) {
  const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
  std::string filter, folder;
  int found = 0;
  for (int i = 0; i < unit.total_test_suite_count(); i++) {
    const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
    std::vector<std::string> mine;
    for (int j = 0; j < suite.total_test_count(); j++) {
      const ::testing::TestInfo &info = *suite.GetTestInfo(j);
      if (SameFile(info.file(), rel)) {
        mine.push_back(info.name());
        folder = Folder(info.file());
      }
    }
    if (mine.empty())
      continue;
    found += static_cast<int>(mine.size());
    if (static_cast<int>(mine.size()) == suite.total_test_count()) {
      filter += std::string(filter.empty() ? "" : ":") + suite.name() + ".*";
    } else {
      for (const std::string &name : mine)
        filter += std::string(filter.empty() ? "" : ":") + suite.name() + "." + name;
    }
  }
  if (found == 0) {
    std::fprintf(stderr, "--test_file=%s: no test case of this program is defined in that file\n",
                 rel.c_str());
    return false;
  }
  // A case defined elsewhere (a header, a sub-folder) would run in no CTest test.
  // The compiler may have seen one file by its absolute path and another by a
  // path relative to the build tree (a batch of test files includes them by
  // absolute path): both folders end in the test folder below the source tree.
  const std::string relFolder = Folder(rel);
  for (int i = 0; i < unit.total_test_suite_count(); i++) {
    const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); j++) {
      const ::testing::TestInfo &info = *suite.GetTestInfo(j);
      const std::string at = Folder(info.file());
      if (at != folder && !(!relFolder.empty() && SameFile(at, relFolder))) {
        std::fprintf(stderr, "%s.%s is defined in %s, outside the test folder: no CTest test runs it\n",
                     suite.name(), info.name(), info.file());
        return false;
      }
    }
  }
  GTEST_FLAG_SET(filter, filter);
  return true;
}

}  // namespace

bool TestFileRuns(const char *file) {
  const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); i++) {
    const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); j++) {
      const ::testing::TestInfo &info = *suite.GetTestInfo(j);
      if (info.should_run() && std::strcmp(info.file(), file) == 0)
        return true;
    }
  }
  return false;
}

int main(int argc, char **argv) {
  std::string file;
  const char prefix[] = "--test_file=";
  int kept = 0;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && std::strncmp(argv[i], prefix, sizeof prefix - 1) == 0)
      file = argv[i] + sizeof prefix - 1;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  // The report's file is fixed when GoogleTest reads its options: name it
  // first, in the option (or the environment's GTEST_OUTPUT) that asks for it.
  std::string outputArg;
  if (!file.empty()) {
    const char option[] = "--gtest_output=";
    int given = 0;
    std::string output = GTEST_FLAG_GET(output);
    for (int i = 1; i < argc; i++) {
      if (std::strncmp(argv[i], option, sizeof option - 1) == 0) {
        given = i;
        output = argv[i] + sizeof option - 1;
      }
    }
    if (!output.empty() && output.back() == '/') {
      size_t colon = output.find(':');
      std::string format = colon == std::string::npos ? "xml" : output.substr(0, colon);
      output += BaseName(argv[0], false) + "-" + BaseName(file, true);
      // Each shard of a file's cases (CTest runs them side by side) leaves a report of its own.
      const char *shards = std::getenv("GTEST_TOTAL_SHARDS"), *shard = std::getenv("GTEST_SHARD_INDEX");
      if (shards && shard && std::atoi(shards) > 1)
        output += std::string("-shard") + shard;
      output += "." + format;
      if (given) {
        outputArg = option + output;
        argv[given] = outputArg.data();
      } else {
        GTEST_FLAG_SET(output, output);
      }
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!file.empty()) {
    if (GTEST_FLAG_GET(filter) != "*") {
      std::fprintf(stderr, "--test_file and --gtest_filter (or GTEST_FILTER) do not combine: give one\n");
      return 1;
    }
    if (!SelectFile(file))
      return 1;
  }
  return RUN_ALL_TESTS();
}
