// ctest label: thread (also run under ThreadSanitizer)
// Operating-system queries against Python's pwd, os and os.path: the user,
// error texts (also from 8 threads at once), the executable, library loading
// and module paths, the environment and the counter.
#include <velmont/base/osutils.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Base;

// Drops the newline that Python's print puts at the end, so a single answer can be compared
// directly.
std::string Chomp(std::string s) {
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

TEST(OsUser, NameAndProfileFolder) {
  EXPECT_EQ(GetCurrentUserName(),
            Chomp(RunPython("import os, pwd\nprint(pwd.getpwuid(os.geteuid()).pw_name)")));
  const char *home = getenv("HOME");
  // The folder is checked against HOME just when that is an absolute path; the environment running
  // the tests may not provide one.
  if (home && home[0] == '/') {
    EXPECT_EQ(GetUserProfileFolder(), home);
  }
  // Without an absolute HOME the password entry answers.
  std::string entry =
      Chomp(RunPython("import os, pwd\nprint(pwd.getpwuid(os.geteuid()).pw_dir)"));
  RunInChild({{"HOME", "relative/home"}}, [&] { EXPECT_EQ(GetUserProfileFolder(), entry); });
  RunInChild({{"HOME", nullptr}}, [&] { EXPECT_EQ(GetUserProfileFolder(), entry); });
}

TEST(OsErrors, ErrnoTextsMatchOsStrerrorOnEveryThread) {
  std::vector<int> numbers;
  // The list must match the script's range(134) plus 9999, since texts are compared by position.
  // It also makes expected[n] the text of error n up to 133.
  for (int n = 0; n <= 133; n++)
    numbers.push_back(n);
  numbers.push_back(9999);
  std::vector<std::string> expected = Lines(RunPython(R"(
import os
for n in list(range(134)) + [9999]:
    print(os.strerror(n))
)"));
  ASSERT_EQ(expected.size(), numbers.size());
  // One slot per thread, so the counts need no lock; they are read after the threads have been
  // joined.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it. The vectors are shared by
    // reference, and numbers and expected are just read while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        for (size_t i = 0; i < numbers.size(); i++)
          mismatches[t] += GetErrnoText(numbers[i]) != expected[i];
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  for (int t = 0; t < 8; t++)
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  for (size_t i = 0; i < numbers.size(); i++)
    EXPECT_EQ(GetErrnoText(numbers[i]), expected[i]);

  errno = ENOENT;
  EXPECT_EQ(GetLastErrorText(), expected[ENOENT]);
  errno = 9999;
  // An unknown number read from errno gives a fixed text, whereas GetErrnoText(9999) above has to
  // agree with os.strerror.
  EXPECT_EQ(GetLastErrorText(), "(unknown)");
}

TEST(OsPaths, ExecutableIsTheResolvedProgram) {
  // The program as it was started (argv[0]), resolved by Python.
  std::string program = program_invocation_name;
  std::string real = Chomp(RunPython("import os, sys\nprint(os.path.realpath(sys.stdin.read()))",
                                     program));
  EXPECT_EQ(GetFullExecutablePath(), real);
  EXPECT_GT(CurrentProcessId(), 0);
  EXPECT_EQ(CurrentProcessId(), getpid());
  EXPECT_TRUE(IsWindowsVersion6OrLater());
}

TEST(OsLibraries, LoadsFromTheFirstFolderThatHasIt) {
  // The first folder does not exist, so the load has to move on to the second instead of giving
  // up.
  ModuleHandle m = LoadSharedLibraryFromFolders(
      "libm.so.6", std::vector<const char *>{"/nonexistent", "/lib/x86_64-linux-gnu"});
  ASSERT_NE(m, nullptr);
  std::string path;
  EXPECT_TRUE(GetModulePath(m, path));
  EXPECT_EQ(path, "/lib/x86_64-linux-gnu/libm.so.6");
  // The handle works directly with dlsym and dlclose, and the caller has to close it.
  EXPECT_NE(dlsym(m, "cos"), nullptr);
  dlclose(m);

  // "\" is read as "/"; a failed load leaves the loader's message as the
  // thread's last error.
  m = LoadSharedLibrary("\\lib\\x86_64-linux-gnu\\libm.so.6");
  ASSERT_NE(m, nullptr);
  dlclose(m);
  EXPECT_EQ(LoadSharedLibraryFromFolders("libm.so.6",
                                         std::vector<std::string>{"/nonexistent", "/also-not"}),
            nullptr);
  // The message names the last folder tried, so the later failure replaced the earlier one.
  EXPECT_NE(GetLastErrorText().find("/also-not/libm.so.6"), std::string::npos)
      << GetLastErrorText();

  path = "kept";
  EXPECT_FALSE(GetModulePath(nullptr, path));
  // On failure the output does change: the old text is replaced by some other text that is not
  // empty.
  EXPECT_FALSE(path.empty());
  EXPECT_NE(path, "kept");

  // The program's own handle names the program.
  m = dlopen(nullptr, RTLD_NOW);
  EXPECT_TRUE(GetModulePath(m, path));
  EXPECT_EQ(path, GetFullExecutablePath());
  dlclose(m);
}

TEST(OsEnvironment, ValuesAndAbsence) {
  // A null value stands for a variable that is not set, which must be told apart from one set to
  // an empty text: the first returns false and leaves the output alone, the second returns true
  // and empties it.
  RunInChild({{"VL_BASE_SET", "value"}, {"VL_BASE_EMPTY", ""}, {"VL_BASE_UNSET", nullptr}}, [] {
    std::string value = "before";
    EXPECT_FALSE(GetEnvironmentValue("VL_BASE_UNSET", value));
    EXPECT_EQ(value, "before");
    EXPECT_TRUE(GetEnvironmentValue("VL_BASE_SET", value));
    EXPECT_EQ(value, "value");
    EXPECT_TRUE(GetEnvironmentValue("VL_BASE_EMPTY", value));
    EXPECT_EQ(value, "");
  });
}

TEST(OsCounter, MeasuresASleep) {
  int64_t before = ReadCounter();
  SleepMilliseconds(100);
  int64_t after = ReadCounter();
  // The later reading goes first; swapped arguments would turn the result negative.
  double seconds = CounterSeconds(CounterDifference(after, before));
  EXPECT_GE(seconds, 0.1);
  // A sleep may run over but not end early, so the lower bound is exact and the upper one leaves
  // 100 ms for a busy machine.
  EXPECT_LE(seconds, 0.2);
  for (int i = 0; i < 1000; i++) {
    int64_t a = ReadCounter();
    // Two readings may fall on the same tick, so zero is allowed, but the counter must not run
    // backwards.
    EXPECT_GE(CounterDifference(ReadCounter(), a), 0);
  }
}

}  // namespace
