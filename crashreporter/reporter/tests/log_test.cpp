// The crash reporter's log.  Its state is process-wide and read from the
// environment once, so every case runs in a child process of its own, forked
// from a process of the test program that has not logged (other suites of
// the program do log): levels from "VELMONT_LOG_LEVEL", prefixes and
// their local time against Python, channels and the registry, the file from
// "VELMONT_LOG_FILE" or the default folder, and the standard-error fallback.
#include <velmont/base/files.h>
#include <velmont/log.h>

#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using Velmont::Log;

// Checks the shape only, year/month/day:hour:minute:second in brackets and one space;
// PrefixTimeIsLocal checks the value.
const char *kStamp = R"(\[\d{4}/\d\d/\d\d:\d\d:\d\d:\d\d\] )";

// Sends standard error to path from here on (in a child).
void StderrTo(const std::string &path) {
  // O_TRUNC empties the file on each call, so a test may reuse one path and still count only the
  // last child's lines.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Replacing descriptor 2 itself catches output however it is written, through std::cerr or a
  // direct write.
  ASSERT_EQ(dup2(fd, 2), 2);
  close(fd);
}

// One line of each level, the level's name as its text.
void LogEachLevel() {
  Log::Line(Log::Error) << "Error";
  Log::Line(Log::Warning) << "Warning";
  Log::Line(Log::Message) << "Message";
  Log::Line(Log::Verbose) << "Verbose";
}

// Each test passes through up to three processes. The first only starts a new one for the same
// test; that one runs the body, and RunInChild forks from it once per environment. The new process
// must not log itself, or its children would inherit a log already set up.
class LogChild : public ::testing::Test {
 protected:
  std::string Path(const char *name) const { return dir_.Path(name); }
  // True when the case has run in a new process of the test program (the
  // caller then returns): another suite may have logged in this one, and a
  // child forked from it would find the log's state already set.
  static bool RanInOwnProcess() {
    // The variable marks the new process. Without this check the test would start itself again
    // without end.
    if (getenv("LOGCHILD_OWN_PROCESS"))
      return false;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Builds the test's full name, for example "LogChild.LevelsSetByName", so that the new process
    // runs this case alone.
    RunTestInChild(std::string(info->test_suite_name()) + "." + info->name(), {"LOGCHILD_OWN_PROCESS=1"});
    return true;
  }
  ScratchDir dir_{"baselog"};
};

// Names are matched exactly and in lower case: "Message" is unknown and falls back to errors only,
// as do an empty and an unset variable. "quiet" is a known name and shows none of the four lines.
TEST_F(LogChild, LevelsFromTheEnvironment) {
  if (RanInOwnProcess()) return;
  const struct {
    const char *value;  // null: unset
    std::vector<std::string> shown;
  } cases[] = {
      {nullptr, {"Error"}},
      {"message", {"Error", "Warning", "Message"}},
      {"Message", {"Error"}},
      {"all", {"Error", "Warning", "Message", "Verbose"}},
      {"verbose", {"Error", "Warning", "Message", "Verbose"}},
      {"warning", {"Error", "Warning"}},
      {"error", {"Error"}},
      {"quiet", {}},
      {"", {"Error"}},
  };
  int n = 0;
  for (const auto &c : cases) {
    // The log appends to its file, so each case needs its own for the line count to hold.
    std::string file = Path(("levels" + std::to_string(n++)).c_str());
    RunInChild({{"VELMONT_LOG_LEVEL", c.value}, {"VELMONT_LOG_FILE", file.c_str()}}, [&] {
      LogEachLevel();
      EXPECT_EQ(Log::logFilePath(), file);
    });
    std::vector<std::string> lines = Lines(ReadWholeFile(file));
    ASSERT_EQ(lines.size(), c.shown.size()) << (c.value ? c.value : "(unset)");
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string &level = c.shown[i];
      // The level's name stands both in the prefix and as the text, so the pattern ties each line
      // to the level that wrote it.
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("\\[" + level + "\\]" + kStamp + level)))
          << lines[i];
    }
  }
}

TEST_F(LogChild, LevelsSetByName) {
  if (RanInOwnProcess()) return;
  RunInChild({{"VELMONT_LOG_LEVEL", "warning"}}, [] {
    std::ostringstream out;
    Log::setStream(out);
    // The second argument decides whether the environment wins. With "warning" in the environment,
    // false really sets Verbose, while true ends at Warning.
    Log::setLevel("verbose", false);
    EXPECT_EQ(Log::level(), Log::Verbose);
    Log::setLevel("verbose", true);
    EXPECT_EQ(Log::level(), Log::Warning);
    Log::setLevel("nonsense", false);  // Unset: resolved again on the next read
    EXPECT_EQ(Log::level(), Log::Warning);
    Log::setLevel(Log::Quiet, false);
    LogEachLevel();
    // Quiet drops the four ordinary levels, yet a line written at Quiet itself still appears; it
    // is the single line the pattern below accepts.
    Log::Line(Log::Quiet) << "always";
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(std::string("\\[Quiet\\]") + kStamp +
                                                       "always\n")))
        << out.str();
    for (const char *name : {"quiet", "error", "warning", "message", "verbose", "all"})
      EXPECT_NE(Log::levelFromName(name), Log::Unset) << name;
    // Other case, a leading space and an empty name all give Unset, not a nearest match.
    for (const char *name : {"Quiet", "ALL", " all", ""})
      EXPECT_EQ(Log::levelFromName(name), Log::Unset) << name;
  });
}

// The prefix's time is local time: under Asia/Kolkata (UTC+05:30) it is
// within 2 s of what Python's datetime.now() gives there.
TEST_F(LogChild, PrefixTimeIsLocal) {
  if (RanInOwnProcess()) return;
  // The offset of 5 hours 30 minutes makes a time in UTC miss by 19800 s, far outside the 2 s
  // allowed for starting Python.
  RunInChild({{"TZ", "Asia/Kolkata"}, {"VELMONT_LOG_LEVEL", "message"}}, [] {
    std::ostringstream out;
    Log::setStream(out);
    Log::Line(Log::Message) << "now";
    std::string python = RunPython(
        "from datetime import datetime\nprint(datetime.now().strftime('%Y/%m/%d:%H:%M:%S'))");
    std::smatch m;
    std::string text = out.str();
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[Message\]\[([0-9/:]+)\] now\n)")))
        << text;
    // Zeroed because strptime fills only the fields in its format.
    struct tm ours = {}, theirs = {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y/%m/%d:%H:%M:%S", &ours), nullptr);
    ASSERT_NE(strptime(python.c_str(), "%Y/%m/%d:%H:%M:%S", &theirs), nullptr);
    // timegm reads both times as UTC. That shifts them equally, so the difference stays right
    // whatever zone the process is in.
    EXPECT_LE(std::abs(static_cast<double>(timegm(&ours) - timegm(&theirs))), 2.0)
        << m[1] << " " << python;
  });
}

TEST_F(LogChild, ChannelsNamesAndPlainLines) {
  if (RanInOwnProcess()) return;
  RunInChild({}, [] {
    std::ostringstream out;
    Log::setStream(out);
    Log::ChannelRegistry &registry = Log::ChannelRegistry::Instance();
    EXPECT_EQ(&registry, &Log::ChannelRegistry::Instance());
    // The empty name is the default channel, number 0. Others are numbered from 1 in order of
    // registration, and registering a name again returns its first number.
    EXPECT_EQ(registry.registerChannel(""), 0u);
    Log::Channel net = registry.registerChannel("net");
    EXPECT_EQ(net, 1u);
    EXPECT_EQ(registry.registerChannel("net"), 1u);
    EXPECT_EQ(registry.registerChannel("disk"), 2u);
    EXPECT_EQ(registry.channelId("disk"), 2u);
    // An unknown name also gives 0, so this result alone does not tell it from the default
    // channel.
    EXPECT_EQ(registry.channelId("unknown"), 0u);
    EXPECT_EQ(registry.channelName(1), "net");
    EXPECT_EQ(registry.channelName(99), "");
    std::ostringstream name;
    name << net;
    EXPECT_EQ(name.str(), "net");

    // Channel 0 is on from the start and disabling it has no effect; other channels stay silent
    // until enabled.
    EXPECT_TRUE(Log::isChannelEnabled(0));
    EXPECT_FALSE(Log::isChannelEnabled(net));
    Log::disableChannel(net);  // before any channel was enabled
    Log::disableChannel(0);
    EXPECT_TRUE(Log::isChannelEnabled(0));
    // An Error passes the level, so it is the disabled channel that drops this line.
    Log::Line(Log::Error, net) << "dropped";
    Log::enableChannel(net);
    Log::enableChannel(0);
    Log::Line(Log::Error, net) << "net line";
    Log::Line(Log::Error) << "default line";
    Log::setApplicationName("Reporter");
    Log::Line(Log::Error, net) << "named net";
    Log::Line(Log::Error) << "named default";
    // Without decoration a named channel keeps only "[net] ", and the default channel writes the
    // bare text.
    Log::setChannelDecorated(net, false);
    Log::setChannelDecorated(0, false);
    EXPECT_FALSE(Log::isChannelDecorated(0));
    Log::Line(Log::Error, net) << "plain net";
    Log::Line(Log::Error) << "plain default";
    Log::setChannelDecorated(0, true);
    Log::disableChannel(net);
    Log::Line(Log::Error, net) << "dropped again";
    Log::Line(Log::Warning) << "below the level";
    // Manipulators work inside a line: 255 comes out as "ff". The std::endl ends the first line,
    // and "next" follows without a prefix of its own, so one statement fills two lines.
    Log::Line(Log::Error) << std::hex << 255 << std::endl << "next";

    std::vector<std::string> lines = Lines(out.str());
    std::vector<std::string> patterns = {
        std::string(R"(\[net Error\])") + kStamp + "net line",
        std::string(R"(\[Error\])") + kStamp + "default line",
        std::string(R"(\[Reporter/net Error\])") + kStamp + "named net",
        std::string(R"(\[Reporter Error\])") + kStamp + "named default",
        R"(\[net\] plain net)",
        "plain default",
        std::string(R"(\[Reporter Error\])") + kStamp + "ff",
        "next",
    };
    // The eight lines must come in the order written. The count also proves that "dropped",
    // "dropped again" and "below the level" are absent.
    ASSERT_EQ(lines.size(), patterns.size()) << out.str();
    for (size_t i = 0; i < lines.size(); i++)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];

    // Clearing forgets the names, so "net" is now unknown and gives 0.
    registry.clear();
    EXPECT_EQ(registry.channelName(0), "");
    EXPECT_EQ(registry.channelId("net"), 0u);
  });
}

TEST_F(LogChild, UnopenableFilesFallBackToStandardError) {
  if (RanInOwnProcess()) return;
  std::string errors = Path("stderr");
  std::string missing = Path("no/such/folder/x.log");
  RunInChild({{"VELMONT_LOG_FILE", missing.c_str()}}, [&] {
    // Must come before the first log line: the log opens its file then, and the complaint would
    // otherwise go to the test's own standard error.
    StderrTo(errors);
    Log::Line(Log::Error) << "first";
    Log::Line(Log::Error) << "second";
  });
  std::vector<std::string> lines = Lines(ReadWholeFile(errors));
  // One complaint and two log lines: the failed open is reported once, not for each line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Velmont::Log Error cannot open " + missing + " for writing ");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(R"(\[Error\])") + kStamp + "first")));

  // A path of 260 bytes or more adds a note; setLogFile's failure does not,
  // and keeps the output.
  std::string longPath = Path("no/") + std::string(300, 'x');
  RunInChild({{"VELMONT_LOG_FILE", longPath.c_str()}}, [&] {
    StderrTo(errors);
    Log::Line(Log::Error) << "long";
    Log::setLogFile(longPath);
    Log::Line(Log::Error) << "still here";
  });
  lines = Lines(ReadWholeFile(errors));
  // In order: the complaint, the note on length, "long", the complaint from setLogFile, and "still
  // here". The second complaint has no note after it, and the output goes on to standard error.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Velmont::Log Error cannot open " + longPath + " for writing ");
  EXPECT_EQ(lines[1],
            "Possibly failing because log name is too long. In the Windows API maximum length "
            "for a path is 260 characters (including null terminating char).");
  EXPECT_EQ(lines[3], "Velmont::Log Error cannot open " + longPath + " for writing ");
  EXPECT_NE(lines[4].find("still here"), std::string::npos);

  // Set but empty: standard error without a word.
  RunInChild({{"VELMONT_LOG_FILE", ""}}, [&] {
    StderrTo(errors);
    EXPECT_EQ(Log::logFilePath(), "");
    Log::Line(Log::Error) << "quietly";
  });
  lines = Lines(ReadWholeFile(errors));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] quietly"), std::string::npos);
}

TEST_F(LogChild, FilesAreAppendedAndReplaced) {
  if (RanInOwnProcess()) return;
  std::string file = Path("run.log"), other = Path("other.log");
  for (const char *text : {"run one", "run two"})
    RunInChild({{"VELMONT_LOG_FILE", file.c_str()}}, [&] { Log::Line(Log::Error) << text; });
  // This child names the file by setLogFile instead of the environment, and its line must still be
  // added after those of the two earlier runs.
  RunInChild({}, [&] {
    Log::setLogFile(file);
    Log::Line(Log::Error) << "run three";
    // Moving to another file leaves the first as it is, which is why it ends with three lines.
    Log::setLogFile(other);
    EXPECT_EQ(Log::logFilePath(), other);
    Log::Line(Log::Error) << "elsewhere";
    std::ostringstream out;
    Log::setStream(out);
    Log::Line(Log::Error) << "in memory";
    EXPECT_NE(out.str().find("] in memory"), std::string::npos);
  });
  std::vector<std::string> lines = Lines(ReadWholeFile(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] run one"), std::string::npos);
  EXPECT_NE(lines[2].find("] run three"), std::string::npos);
  // Only "elsewhere" reached this file; "in memory" went to the stream that replaced it.
  EXPECT_EQ(Lines(ReadWholeFile(other)).size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The log creates its file readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogChild, DefaultFileIsTheUsersOwn) {
  if (RanInOwnProcess()) return;
  // A private TEMP holds the file itself.
  std::string temp = Path("temp");
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  RunInChild({{"VELMONT_LOG_FILE", nullptr}, {"TEMP", temp.c_str()}}, [&] {
    EXPECT_EQ(Log::logFilePath(), temp + "/velmont.log");
    Log::Line(Log::Error) << "in temp";
  });
  EXPECT_NE(ReadWholeFile(temp + "/velmont.log").find("] in temp"), std::string::npos);

  // A folder anyone may write to gives the user's own subfolder, made 0700.
  std::string shared = Path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string own = shared + "/orvan-" + std::to_string(geteuid());
  // An empty TEMP counts as none, so TMPDIR is used. The folder's mode is 01777, so the log goes
  // one level down, into "orvan-" followed by the user's id.
  RunInChild({{"VELMONT_LOG_FILE", nullptr}, {"TEMP", ""}, {"TMPDIR", shared.c_str()}}, [&] {
    EXPECT_EQ(Log::logFilePath(), own + "/velmont.log");
    Log::Line(Log::Error) << "in own";
  });
  struct stat st;
  // lstat does not follow links, so a link to a folder would fail the check below.
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(ReadWholeFile(own + "/velmont.log").find("] in own"), std::string::npos);

  // A link planted at the file is not followed: its target stays as it was.
  std::string target = Path("target");
  WriteWholeFile(target, "untouched");
  std::vector<std::string> lines;
  // The steps from here on build on each other: the subfolder made by the child above is reused,
  // and its log file is swapped for a link.
  ASSERT_EQ(unlink((own + "/velmont.log").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (own + "/velmont.log").c_str()), 0);
  std::string errors = Path("stderr");
  RunInChild({{"VELMONT_LOG_FILE", nullptr}, {"TEMP", shared.c_str()}}, [&] {
    StderrTo(errors);
    Log::Line(Log::Error) << "redirected?";
  });
  // The unchanged text shows that the file was neither truncated nor appended to through the link.
  EXPECT_EQ(ReadWholeFile(target), "untouched");
  lines = Lines(ReadWholeFile(errors));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Velmont::Log Error cannot open " + own + "/velmont.log for writing ");

  // Nor is a link planted in place of the subfolder, or another user's.
  std::string elsewhere = Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // This removes the link, not its target, and leaves the subfolder empty, as rmdir requires.
  ASSERT_EQ(unlink((own + "/velmont.log").c_str()), 0);
  ASSERT_EQ(rmdir(own.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), own.c_str()), 0);
  RunInChild({{"VELMONT_LOG_FILE", nullptr}, {"TEMP", shared.c_str()}}, [&] {
    StderrTo(errors);
    Log::Line(Log::Error) << "redirected?";
  });
  // A log that followed the link would have created its file here, in the folder the link points
  // to.
  EXPECT_FALSE(Velmont::Base::PathExists(elsewhere + "/velmont.log"));
  EXPECT_NE(ReadWholeFile(errors).find("cannot open " + own + "/velmont.log"), std::string::npos);
  // Giving a folder to another user takes root, so this part is skipped for other users.
  if (geteuid() == 0) {
    ASSERT_EQ(unlink(own.c_str()), 0);
    // Root can write here whatever the mode, so if no file appears it is the owner that was
    // refused, not a lack of permission.
    ASSERT_EQ(mkdir(own.c_str(), 0777), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    RunInChild({{"VELMONT_LOG_FILE", nullptr}, {"TEMP", shared.c_str()}}, [&] {
      StderrTo(errors);
      Log::Line(Log::Error) << "redirected?";
    });
    EXPECT_FALSE(Velmont::Base::PathExists(own + "/velmont.log"));
  }
}

}  // namespace
