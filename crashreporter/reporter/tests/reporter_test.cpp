// ctest batch: own (its probe is a friend of the class under test, in that class's namespace)
// The crash reporter class and its notifications in-process: the argument
// check and its exception, the mode argument as atoi reads it, the lines
// the notifications log, the message queue, and run's start failure and
// ending on a client's exit.
#include <velmont/breakpad/crashreporter.h>
#include <velmont/breakpad/messageloop.h>
#include <breakpad/crash_protocol.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"

namespace Velmont::Breakpad {
// Stands in for the product dialog: counts what it was shown.
struct TestDialog {
  // Static and inline, so the count outlives any one dialog and is shared by the whole test
  // program. A test that reads it sets it to 0 before the run it measures.
  static inline int shown = 0;
  static inline std::string path;
  TestDialog(const std::string &dumpPath, const MinidumpMetaData &) { path = dumpPath; }
  // The returned value is the running count, so a first showing after a reset gives 1, never 0.
  int exec() { return ++shown; }
};
}  // namespace Velmont::Breakpad

namespace {

using Velmont::Log;
using namespace Velmont::Breakpad;

// Sends the log to a string and XDG_RUNTIME_DIR to a scratch folder for each test, so that the
// socket the reporter opens lands where the test can reach it, or block it.
class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setStream(log_);
    Log::setLevel(Log::Message, false);
    mkdir(runtime_.c_str(), 0700);
    const char *old = getenv("XDG_RUNTIME_DIR");
    // Kept apart from the value, because a variable set to an empty string and an unset one must
    // be restored differently.
    hadRuntime_ = old != nullptr;
    if (old)
      oldRuntime_ = old;
    // The old value has been copied by now; setenv may invalidate the pointer that getenv
    // returned.
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // A global that outlives the fixture: a path left by an earlier test would otherwise pass for
    // this one's.
    recordedMinidumpPath.clear();
  }
  void TearDown() override {
    // The log must let go of log_ before the fixture, and the stream with it, is destroyed.
    Log::setStream(std::cerr);
    Log::setLevel(Log::Unset, false);
    if (hadRuntime_)
      setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    recordedMinidumpPath.clear();
  }
  // Cuts each line after its first "] ", so "[Error][...] failed to start" becomes "failed to
  // start": the "]" between the two brackets has no space after it and does not match. It relies
  // on each line carrying such a prefix.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> lines;
    for (const std::string &line : Lines(log_.str()))
      lines.push_back(line.substr(line.find("] ") + 2));
    // Emptying the stream makes the next call return just the lines logged after this one.
    log_.str("");
    return lines;
  }

  std::ostringstream log_;
  // Must stay declared before runtime_, whose initialiser asks it for a path; members are
  // initialised in declaration order.
  ScratchDir scratch_{"reporter"};
  std::string runtime_ = scratch_.Path("run");
  bool hadRuntime_ = false;
  std::string oldRuntime_;
  MinidumpMetaData data_{"Orvan", "1804.0v0.541817", "linux", "2019-4-2T15:38:47"};
};

TEST_F(Reporter, WrongArgumentCountThrowsWithTheUsage) {
  char program[] = "/opt/velmontcrashreporter", one[] = "dumps", two[] = "0", three[] = "x";
  char *argv[] = {program, one, two, three, nullptr};
  // The count includes the program name, so 3 is the accepted one and these lie on either side of
  // it. The array holds four strings and a null, which keeps even a count of 4 within bounds.
  for (int argc : {1, 2, 4}) {
    try {
      CrashReporter<TestDialog> reporter(data_, argc, argv);
      ADD_FAILURE() << argc << " arguments taken";
    } catch (const Velmont::Base::ExceptionDecoration &e) {
      // The handler catches the base type; the cast shows that what was thrown is this namespace's
      // own Exception.
      EXPECT_NE(dynamic_cast<const Velmont::Breakpad::Exception *>(&e), nullptr);
      EXPECT_EQ(e.GetUserMessage(), "Incorrect number of arguments (" + std::to_string(argc) +
                                        " provided)\nShould be /opt/velmontcrashreporter "
                                        "<minidump destination directory> <interactive mode>");
      // An ASSERT rather than an EXPECT, since the next line dereferences the pointer.
      ASSERT_NE(e.GetString("ThrowFile"), nullptr);
      EXPECT_EQ(*e.GetString("ThrowFile"), "vlCrashReporterWindows");
      ASSERT_NE(e.GetInt("ThrowLine"), nullptr);
      EXPECT_EQ(*e.GetInt("ThrowLine"), 163);
      ASSERT_NE(e.GetString("ThrowFunction"), nullptr);
      // The name spells out the template argument with its namespaces, so moving or renaming
      // TestDialog changes this text.
      EXPECT_EQ(*e.GetString("ThrowFunction"),
                "Velmont::Breakpad::CrashReporter<Velmont::Breakpad::TestDialog>::CrashReporter");
      EXPECT_EQ(e.Find("ExceptionClass"), nullptr);
      // The total closes the set: an item added to the exception fails here even though no other
      // check names it.
      EXPECT_EQ(e.items().size(), 4u);
    }
    EXPECT_TRUE(TakeLog().empty()) << "nothing logged for it";
  }
}

// The mode is interactive when atoi gives exactly 1, not just any nonzero number. "1x" and " 1"
// give 1 because atoi skips leading blanks and stops at the first non-digit; "2" and "-1" are
// nonzero and still mean false, and "true" gives 0.
TEST_F(Reporter, ModeArgumentReadAsAtoiReadsIt) {
  struct Case {
    const char *mode;
    bool interactive;
  } cases[] = {{"1", true},   {"01", true},     {"1x", true}, {" 1", true}, {"0", false},
               {"2", false},  {"true", false},  {"", false},  {"-1", false}};
  for (const Case &c : cases) {
    char program[] = "reporter", folder[] = "/dumps";
    std::string mode = c.mode;
    // argv needs writable strings; data() on a non-const string gives one that ends in a null,
    // even for the empty mode.
    char *argv[] = {program, folder, mode.data(), nullptr};
    CrashReporter<TestDialog> reporter(data_, 3, argv);
    EXPECT_EQ(reporter.interactive(), c.interactive) << "'" << c.mode << "'";
    std::vector<std::string> lines = TakeLog();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string(87, '-'));
    EXPECT_EQ(lines[1], "arg0: reporter (executable)");
    EXPECT_EQ(lines[2], "arg1: /dumps (minidump destination directory)");
    // The log shows the argument as it was given, not the number read from it, so "1x" appears as
    // "1x".
    EXPECT_EQ(lines[3], "arg2: " + mode + " (interactive mode)");
    EXPECT_EQ(lines[4], std::string(87, '-'));
    EXPECT_EQ(lines[5], "Creating CrashGenerationServer");
  }
}

// Calls the notifications directly, as the server would, with a made-up client; no server or
// socket takes part.
TEST_F(Reporter, NotificationsLogAndRecord) {
  breakpad::ClientInfo client(4321, getuid());
  std::ostringstream pointer;
  // Printed through the same stream operator for const void *, so the expected text follows
  // whatever pointer format the library uses.
  pointer << static_cast<const void *>(&client);
  onClientConnectedCallback(nullptr, &client);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Breakpad server onClientConnectedCallback",
                                                 "\tcontext     = 0",
                                                 "\tclient_info = " + pointer.str(),
                                                 "\tPID       = 4321"}));

  MinidumpMetaData stamped = data_;
  // Zeroed so that the comparison with the start time further down sees the time the dump
  // notification puts here.
  stamped.setStopTime(0);
  // The dump notification's context is the address of a pointer to the metadata, not of the
  // metadata itself, hence this extra cell.
  MinidumpMetaData *cell = &stamped;
  std::ostringstream context;
  context << static_cast<const void *>(&cell);
  // In the second path the character 0x0141 keeps its low byte 0x41, which is "A", so the recorded
  // path is "/d/Ax.dmp". The "x" ends the hex escape, as it is not a hex digit.
  for (const std::wstring &path : {std::wstring(L"/d/first.dmp"), std::wstring(L"/d/\x0141x.dmp")})
    onClientDumpRequestCallback(&cell, &client, &path);
  EXPECT_EQ(recordedMinidumpPath, "/d/\x41x.dmp") << "the last dump, each unit's low byte";
  EXPECT_GE(stamped.stopTime(), data_.startTime());
  std::vector<std::string> lines = TakeLog();
  // Two notifications of five lines each; the second one's start at index 5.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
            (std::vector<std::string>{"Breakpad server onClientDumpRequestCallback",
                                      "\tcontext     = " + context.str(),
                                      "\tclient_info = " + pointer.str(), "\tPID         = 4321",
                                      "\tfile_path   = /d/\x41x.dmp"}));

  // Larger than 2147483647, the greatest 32-bit signed value, so an identifier printed as signed
  // would come out negative.
  onClientUploadRequestCallback(nullptr, 4000000000u);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Breakpad server onClientUploadRequestCallback",
                                                 "\tcontext  = 0", "\tcrash_id = 4000000000"}));

  ThreadMessageQueue queue;
  // The exit notification posts its quit message to the thread named here, so this thread needs
  // both a queue and its id in the global before the call.
  messageLoopThreadId = queue.threadId();
  onClientExitedCallback(nullptr, &client);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Breakpad server onClientExitedCallback",
                                                 "\tcontext     = 0",
                                                 "\tclient_info = " + pointer.str(),
                                                 "\t\tPID       = 4321",
                                                 "Exiting reporter since client has exited"}));
  ThreadMessage message;
  // A result of 0 marks the quit message; any other message gives 1, as the queue test below
  // shows.
  EXPECT_EQ(getThreadMessage(message), 0) << "the quit message was queued";
  EXPECT_EQ(message.param, 0);
}

TEST(MessageQueue, PostsAreKeptAndNeedAQueue) {
  ThreadMessage message;
  // Cleared first so that the ESRCH found afterwards can come only from the failed call.
  errno = 0;
  EXPECT_EQ(getThreadMessage(message), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(postThreadMessage(currentThreadId(), kQuitMessage, 0));
  {
    // The inner scope sets the queue's lifetime: posting to this thread fails before it and again
    // after it.
    ThreadMessageQueue queue;
    std::thread poster([id = queue.threadId()] {
      postThreadMessage(id, 0x400, 1);
      postThreadMessage(id, kQuitMessage, 7);
    });
    // Joining before the first read means both messages are already waiting, so the reads check
    // that they were kept and come out in posting order.
    poster.join();
    EXPECT_EQ(getThreadMessage(message), 1);
    EXPECT_EQ(message.message, 0x400u);
    EXPECT_EQ(getThreadMessage(message), 0);
    // The quit message carries its parameter through; run uses such a value as its exit code.
    EXPECT_EQ(message.param, 7);
  }
  EXPECT_FALSE(postThreadMessage(currentThreadId(), kQuitMessage, 0)) << "the queue has gone";
}

TEST_F(Reporter, RunEndsWhenTheClientExits) {
  char program[] = "reporter", one[] = "1";
  std::string folder = scratch_.path();
  char *argv[] = {program, folder.data(), one, nullptr};
  CrashReporter<TestDialog> reporter(data_, 3, argv);
  // Drops the six lines the constructor logs, so that index 0 below is run's first line.
  TakeLog();
  // A client that connects and goes at once, maybe before the loop waits.
  std::thread client([&] {
    const std::string path = runtime_ + "/Orvan.VL_PRODUCT_VERSION.BreakPad";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    for (int i = 0; i < 12000; i++) {  // two minutes: the server may start late
      // A new socket for each try, since POSIX leaves the state of a socket unspecified after a
      // failed connect.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
      // Closed whether or not the connection was made. After a successful one, this close is the
      // client's exit that ends run.
      close(fd);
      if (connected)
        return;
      usleep(10000);
    }
  });
  // Reset just before run, because the counter is shared by the whole program.
  TestDialog::shown = 0;
  EXPECT_EQ(reporter.run(), 0);
  client.join();
  EXPECT_EQ(TestDialog::shown, 0) << "no dump, nothing shown";
  std::vector<std::string> lines = TakeLog();
  // The start line, the success line and the three closing lines make five; the client's own lines
  // come on top of that.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Starting CrashGenerationServer...");
  // The server's thread may log the client's connection before the start
  // reports its success, but the success comes before the loop ends.
  const auto success = std::find(lines.begin(), lines.end(), "\tsuccess!");
  // Success must lie before the last three lines: with five lines its index has to be below 2. If
  // the line is missing, find gives the end, whose index is the size, and the check fails as well.
  EXPECT_LT(success - lines.begin(), (std::ptrdiff_t)lines.size() - 3);
  EXPECT_EQ(lines[lines.size() - 3], "Received windows pump quit message");
  EXPECT_EQ(lines[lines.size() - 2], "CrashGenerationServer shutting down");
  EXPECT_EQ(lines.back(), "Exiting...0");
}

TEST_F(Reporter, RunFailsWhenTheServerCannotStart) {
  // An ordinary file at the very path the server wants for its socket makes the start fail.
  WriteWholeFile(runtime_ + "/Orvan.VL_PRODUCT_VERSION.BreakPad", "not a socket");
  char program[] = "reporter", folder[] = "/dumps", zero[] = "0";
  char *argv[] = {program, folder, zero, nullptr};
  CrashReporter<TestDialog> reporter(data_, 3, argv);
  TakeLog();
  EXPECT_EQ(reporter.run(), -1);
  // Read without TakeLog, because the level in the prefix is checked too.
  std::vector<std::string> lines = Lines(log_.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("[Error][", 0), 0u);
  EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2), "failed to start");
  EXPECT_EQ(lines[2].substr(lines[2].find("] ") + 2),
            "\treason: '" + runtime_ + "/Orvan.VL_PRODUCT_VERSION.BreakPad' is in the way and is not a socket");
}

// Without a runtime folder the socket lives in the home folder's ".cache",
// where no other user can make the folder first: one squatted where sockets
// used to go ("orvan-<uid>" in TMPDIR) is no hindrance, one put in the way
// at the new place by another user is refused, and the log says why.
TEST_F(Reporter, SocketFolderInTheHomeFolderAndItsRefusal) {
  const std::string home = scratch_.Path("home"), tmp = scratch_.Path("tmp");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  const std::string old = tmp + "/orvan-" + std::to_string(geteuid());
  // The squatted folder at the old place; the path check below shows that it has no influence on
  // the new one.
  ASSERT_EQ(mkdir(old.c_str(), 0777), 0);
  // Only root can give a folder away, so ownership is changed in that case alone.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(old.c_str(), 65534, 65534), 0);
  }
  RunInChild({{"XDG_RUNTIME_DIR", nullptr}, {"HOME", home.c_str()}, {"TMPDIR", tmp.c_str()}}, [&] {
    const std::string path = breakpad::SocketPathForPipe(crashPipeName("Orvan"));
    EXPECT_EQ(path, home + "/.cache/orvan-crash/Orvan.VL_PRODUCT_VERSION.BreakPad");
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link put here would not be judged by its
    // target's mode.
    ASSERT_EQ(lstat((home + "/.cache/orvan-crash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The home folder started empty, so ".cache" was created by the path lookup as well, and with
    // the same private mode.
    ASSERT_EQ(lstat((home + "/.cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  });
  // The folder made by someone else (another owner when we are root, else a
  // mode that lets others in): refused, never repaired.
  const std::string squatted = home + "/.cache/orvan-crash";
  // chmod applies the full mode, whereas a mode given to mkdir is first reduced by the umask.
  ASSERT_EQ(chmod(squatted.c_str(), 0777), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
  }
  RunInChild({{"XDG_RUNTIME_DIR", nullptr}, {"HOME", home.c_str()}}, [&] {
    char program[] = "reporter", folder[] = "/dumps", zero[] = "0";
    char *argv[] = {program, folder, zero, nullptr};
    CrashReporter<TestDialog> reporter(data_, 3, argv);
    TakeLog();
    EXPECT_EQ(reporter.run(), -1);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                             "Starting CrashGenerationServer...", "failed to start",
                             "\treason: '" + squatted + "' is not a folder of this user's own with mode 0700"}));
  });
  struct stat st;
  ASSERT_EQ(lstat(squatted.c_str(), &st), 0);
  // The same mode as set above: the refusal in run must not tighten the folder and then use it.
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "left as it was";
}

}  // namespace
