// The program's command line: a wrong one gets one line on standard error
// and exit status 2; options are matched without regard to case; the report
// goes to standard output and the debug lines to standard error.  The
// program built beside this test runs as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testfiles.h"

extern char **environ;

namespace {

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string out, err;
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class ProgramTest : public ::testing::Test {
 protected:
  ScratchDir dir{"program"};

  // Runs the program with the words, its output streams into files.
  Outcome Run(const std::vector<std::string> &words) {
    std::string program = ProgramDir() + "/Kaleidora";
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &w : words)
      argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    std::string out = dir.Path("out"), err = dir.Path("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome o;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      o.status = WEXITSTATUS(status);
    o.out = ReadWholeFile(out);
    o.err = ReadWholeFile(err);
    return o;
  }
};

TEST_F(ProgramTest, AWrongCommandLineIsNamedInOneLineWithStatusTwo) {
  std::string missing = dir.Path("no/such/folder/run.log");
  struct Case {
    std::vector<std::string> words;
    const char *named;  // the word the line names
  } cases[] = {
      {{"-bogus"}, "\"-bogus\""},
      {{"-debugx"}, "\"-debugx\""},  // no option is named so
      {{"scene.ovx", "-debug:trace", "-Other"}, "\"-Other\""},
      {{"--"}, "\"--\""},
      {{"-dblog"}, "\"-dblog\""},
      {{"-DBON"}, "\"-DBON\""},
      {{"-dboff", "-dbon:ckpt"}, "\"-dboff\""},
      {{"-dblog:" + missing}, missing.c_str()},
      {{"-DbLog:" + dir.path()}, dir.path().c_str()},  // a folder
      {{"-dblog:"}, "\"\""},
  };
  for (const Case &c : cases) {
    std::string line = c.words[0] + (c.words.size() > 1 ? " ..." : "");
    Outcome o = Run(c.words);
    EXPECT_EQ(o.status, 2) << line;
    EXPECT_EQ(o.out, "") << line;
    std::vector<std::string> err = Lines(o.err);
    ASSERT_EQ(err.size(), 1u) << line << ": " << o.err;
    EXPECT_EQ(err[0].rfind("Kaleidora: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.named), std::string::npos) << err[0];
  }
}

TEST_F(ProgramTest, HelpIsMatchedWithoutRegardToCaseAndEnds) {
  const std::vector<std::string> words[] = {{"--help"}, {"--HELP"}, {"-H"}, {"-h"}, {"-Help"},
                                            {"-bogus", "--Help"}};
  for (const std::vector<std::string> &w : words) {
    Outcome o = Run(w);
    EXPECT_EQ(o.status, 0) << w[0];
    EXPECT_EQ(o.out.rfind("Usage: Kaleidora ", 0), 0u) << w[0] << ": " << o.out;
    EXPECT_NE(o.out.find("matched without regard to case"), std::string::npos);
    EXPECT_EQ(o.out.find("runtime check"), std::string::npos) << w[0];
    EXPECT_EQ(o.err, "") << w[0];
  }
}

// Every report line is the heading or "  <label> : <value>".
void ExpectOnlyReport(const std::string &out) {
  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 10u) << out;
  EXPECT_EQ(lines[0], "Kaleidora runtime check");
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(": "), std::string::npos) << lines[i];
  }
}

TEST_F(ProgramTest, TheReportGoesToStandardOutputAndDebugLinesToStandardError) {
  // Words the options of the command line take, in any case.
  Outcome quiet = Run({"scene.ovx", "-SafeMode", "-DBTIME"});
  EXPECT_EQ(quiet.status, 0);
  ExpectOnlyReport(quiet.out);
  EXPECT_NE(quiet.out.find("  data argument    : scene.ovx\n"), std::string::npos);
  EXPECT_EQ(quiet.err, "");

  // An unknown level name is the normal level, as the option's rule says.
  Outcome named = Run({"-debug:nonsense"});
  EXPECT_EQ(named.status, 0);
  EXPECT_NE(named.out.find("  debug level      : 2 (normal)\n"), std::string::npos) << named.out;

  // The checkpoint channel prints the frame that fails on purpose: on
  // standard error and in the log, never among the report's lines.
  std::string log = dir.Path("run.log");
  Outcome traced = Run({"-Debug:3", "-DBON:ckpt", "-dblog:" + log});
  EXPECT_EQ(traced.status, 0);
  ExpectOnlyReport(traced.out);
  EXPECT_NE(traced.out.find("  channel ckpt        : prints\n"), std::string::npos) << traced.out;
  EXPECT_NE(traced.err.find("80000017"), std::string::npos) << traced.err;
  EXPECT_EQ(ReadWholeFile(log), traced.err);
}

}  // namespace
