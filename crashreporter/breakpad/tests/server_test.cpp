// The crash-generation server against forked clients: its notifications,
// the dumps it writes (read back by a parser written from the published
// format, and the client's own stack found in them), the socket's start
// rules and the refusal of another user's client.
#include <breakpad/crash_generation_server.h>
#include <breakpad/crash_protocol.h>
#include <breakpad/minidump_writer.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testfiles.h"
#include "uploadserver.h"

namespace {

using breakpad::ClientInfo;
using breakpad::CrashGenerationServer;

// The part after the pipe prefix becomes the socket's file name in the runtime folder;
// SocketPath() in the fixture spells out the same name.
const std::wstring kPipe = L"\\\\.\\pipe\\ServerTest.BreakPad";

// What the notifications saw, one line each.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void add(const std::string &line) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed.notify_all();
  }
  // Waits until count lines are there (10 s at most).
  std::vector<std::string> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= count; });
    return lines;
  }
};

void OnConnected(void *context, const ClientInfo *client) {
  static_cast<Events *>(context)->add("connected " + std::to_string(client->pid()));
}
void OnDump(void *context, const ClientInfo *client, const std::wstring *path) {
  static_cast<Events *>(context)->add("dump " + std::to_string(client->pid()) + " " +
                                      std::string(path->begin(), path->end()));
}
void OnExited(void *context, const ClientInfo *client) {
  static_cast<Events *>(context)->add("exited " + std::to_string(client->pid()));
}
void OnUpload(void *context, uint32_t id) {
  static_cast<Events *>(context)->add("upload " + std::to_string(id));
}

// Returns a connected descriptor that the caller closes, or -1. The path must fit sun_path
// together with its NUL.
int ConnectTo(const std::string &path) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Treats a partial send as failure. MSG_NOSIGNAL turns a write to a closed peer into an error,
// where SIGPIPE would otherwise end the process.
bool SendAll(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A server on kPipe in a runtime folder of the test's own.
class Server : public ::testing::Test {
 protected:
  // The socket's path is worked out from XDG_RUNTIME_DIR, so the variable has to point at the
  // test's folder before a server starts.
  void SetUp() override {
    const char *old = getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = old != nullptr;
    // Copied into a string, because the setenv below may invalidate what getenv returned.
    if (old)
      oldRuntime_ = old;
    // Mode 0700 is what makes the path rules accept this folder; with a wider mode the socket
    // would go under HOME.
    mkdir(runtime_.c_str(), 0700);
    mkdir(dumps_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (hadRuntime_)
      setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  // Every callback gets the fixture's events_ as its context. Tests keep the server in a local
  // variable, so it is gone before events_ is destroyed.
  std::unique_ptr<CrashGenerationServer> Make(const std::string &dumpFolder) {
    std::wstring folder(dumpFolder.begin(), dumpFolder.end());
    return std::make_unique<CrashGenerationServer>(kPipe, OnConnected, &events_, OnDump, &events_,
                                                   OnExited, &events_, OnUpload, &events_, true,
                                                   &folder);
  }
  std::string SocketPath() const { return runtime_ + "/ServerTest.BreakPad"; }

  // Declared first, since the two folders below are named from it during initialization.
  ScratchDir scratch_{"server"};
  std::string runtime_ = scratch_.Path("run");
  std::string dumps_ = scratch_.Path("dumps");
  Events events_;
  bool hadRuntime_ = false;
  std::string oldRuntime_;
};

// A forked client: connects, asks for an upload and a dump of its own
// thread (a marker on its stack), and reports through a pipe the server's
// answer, its rip and its tid; then exits.
struct ClientRun {
  pid_t pid = -1;
  uint32_t answer = 0;
  uint64_t rip = 0;
  uint32_t tid = 0;
};

const char kStackMarker[] = "stack marker 5f1d";

// Forks a child that acts as the crashing program, and returns once it has exited and been reaped.
// The child's facts come back through a pipe because its memory is separate. By then the server
// has answered, but its notifications may still be on their way, so callers go on to await them.
ClientRun RunClient(const std::string &socketPath) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  ClientRun run;
  run.pid = fork();
  if (run.pid == 0) {
    close(report[0]);
    // Volatile, and read once more at the exit, so that the compiler keeps the text on the stack
    // where the server should find it.
    volatile char marker[sizeof kStackMarker];
    memcpy(const_cast<char *>(marker), kStackMarker, sizeof kStackMarker);
    int fd = ConnectTo(socketPath);
    // Where Yama limits tracing, this lets any process read the child's memory. It has to come
    // before the dump request, since the server reads the stack while it handles that.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    breakpad::DumpRequest request;
    memset(&request, 0, sizeof request);
    ucontext_t uc;
    // Takes the registers of this very frame, so the marker, a local of the same frame, lies above
    // the stack pointer that goes into the request.
    getcontext(&uc);
    request.threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    request.signal = 6;
    // Comes back as fffffffa in the parsed dump, the same 32 bits without a sign.
    request.code = -6;
    request.faultAddress = 0xdead;
    request.context.contextFlags = breakpad::kContextFull;
    request.context.rip = uc.uc_mcontext.gregs[REG_RIP];
    request.context.rsp = uc.uc_mcontext.gregs[REG_RSP];
    breakpad::UploadRequest upload{77};
    breakpad::MessageHeader answer{0, 0};
    // Without a connection the answer stays 0 and the facts are still reported, so the failure
    // shows up in the caller's check of the answer.
    if (fd >= 0) {
      SendAll(fd, breakpad::EncodeMessage(breakpad::kUploadRequest, &upload, sizeof upload));
      SendAll(fd, breakpad::EncodeMessage(breakpad::kDumpRequest, &request, sizeof request));
      // Waits for the whole answer before going on. The child has to stay alive until then,
      // because the server takes the stack from its running process.
      recv(fd, &answer, sizeof answer, MSG_WAITALL);
    }
    uint64_t facts[3] = {answer.kind, request.context.rip, request.threadId};
    ssize_t n = write(report[1], facts, sizeof facts);
    // Leaves without running the exit handlers or flushing the buffers inherited from the test
    // process.
    _exit(n == sizeof facts && marker[0] == 's' ? 0 : 1);
  }
  // The parent gives up its write end so that the read below sees the end of the pipe, and does
  // not hang, if the child dies before it reports.
  close(report[1]);
  uint64_t facts[3] = {0, 0, 0};
  EXPECT_EQ(read(report[0], facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
  close(report[0]);
  int status = 0;
  waitpid(run.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  run.answer = static_cast<uint32_t>(facts[0]);
  run.rip = facts[1];
  run.tid = static_cast<uint32_t>(facts[2]);
  return run;
}

// Lower case and without a prefix, to match the numbers in ParseMinidump's lines.
std::string Hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST_F(Server, ReportsWhatClientsDoAndWritesTheirDumps) {
  auto server = Make(dumps_);
  ASSERT_TRUE(server->Start()) << server->error();
  EXPECT_EQ(server->socketPath(), SocketPath());
  ClientRun run = RunClient(SocketPath());
  // One connection carries everything, so the order is fixed: connected, upload, dump, exited. The
  // dump line is matched last because its file name is random.
  std::vector<std::string> events = events_.await(4);
  ASSERT_EQ(events.size(), 4u);
  const std::string pid = std::to_string(run.pid);
  EXPECT_EQ(events[0], "connected " + pid);
  EXPECT_EQ(events[1], "upload 77");
  EXPECT_EQ(events[3], "exited " + pid);
  std::smatch match;
  // The file name must be a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  ASSERT_TRUE(std::regex_match(events[2], match,
                               std::regex("dump " + pid + " " + dumps_ +
                                          "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.dmp")))
      << events[2];
  EXPECT_EQ(run.answer, breakpad::kDumpWritten);
  // The path is what follows the last space of the line.
  const std::string dump = events[2].substr(events[2].rfind(' ') + 1);
  struct stat st;
  ASSERT_EQ(lstat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> facts = ParseMinidump(dump);
  ASSERT_GE(facts.size(), 5u);
  EXPECT_EQ(facts[0], "signature");
  EXPECT_EQ(facts[1], "system 9 8201");
  // The values the client put in its request: signal 6, code -6 as fffffffa and fault address
  // 0xdead.
  EXPECT_EQ(facts[2], "exception " + Hex(run.tid) + " 6 fffffffa dead");
  // Compares only the start of the line, as the stack pointer, stack start and stack size that
  // follow differ from run to run.
  ASSERT_EQ(facts[3].rfind("thread " + Hex(run.tid) + " " + Hex(run.rip) + " ", 0), 0u) << facts[3];
  EXPECT_EQ(facts[4], "stack-in-memory");
  bool ownProgram = false;
  // Modules come in no order the test relies on, so every line is searched. The leading space
  // makes the match begin where the name field does.
  for (const std::string &f : facts)
    ownProgram = ownProgram || f.find(" " + ProgramPath()) != std::string::npos;
  EXPECT_TRUE(ownProgram) << "the test program among the modules";
  // The client's stack, read from its memory, holds its marker.
  EXPECT_NE(ReadWholeFile(dump).find(kStackMarker), std::string::npos);
}

TEST_F(Server, DumpThatCannotBeWrittenIsAnsweredFailed) {
  // This folder is never created, so the dump has nowhere to go. The client must still get an
  // answer, or it would wait in recv, and no dump event may appear between the upload and the
  // exit.
  auto server = Make(scratch_.Path("missing"));
  ASSERT_TRUE(server->Start());
  ClientRun run = RunClient(SocketPath());
  std::vector<std::string> events = events_.await(3);
  EXPECT_EQ(run.answer, breakpad::kDumpFailed);
  EXPECT_EQ(events, (std::vector<std::string>{"connected " + std::to_string(run.pid), "upload 77",
                                              "exited " + std::to_string(run.pid)}));
}

TEST_F(Server, ProtocolErrorEndsTheConnection) {
  auto server = Make(dumps_);
  ASSERT_TRUE(server->Start());
  int fd = ConnectTo(SocketPath());
  ASSERT_GE(fd, 0);
  // A header with a kind that does not exist and no body; the server has to act on these 8 bytes
  // alone.
  breakpad::MessageHeader bad{99, 0};
  ASSERT_TRUE(SendAll(fd, std::string(reinterpret_cast<char *>(&bad), sizeof bad)));
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the server closes its end";
  close(fd);
  std::vector<std::string> events = events_.await(2);
  // The test process itself is the client here, so its own pid is the one reported.
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(events, (std::vector<std::string>{"connected " + pid, "exited " + pid}));
}

TEST_F(Server, AnotherUsersClientIsClosedUnheard) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to turn a child into another user";
  auto server = Make(dumps_);
  ASSERT_TRUE(server->Start());
  // Even with the folder and the socket opened to everyone, the peer's
  // credentials keep it out.
  chmod(scratch_.path().c_str(), 0711);
  chmod(runtime_.c_str(), 0711);
  chmod(SocketPath().c_str(), 0777);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would fail.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(10);
    int fd = ConnectTo(SocketPath());
    if (fd < 0)
      _exit(11);
    breakpad::DumpRequest request;
    memset(&request, 0, sizeof request);
    SendAll(fd, breakpad::EncodeMessage(breakpad::kDumpRequest, &request, sizeof request));
    // Closed unheard: the end of the stream, or a reset when the server
    // closed with the request unread.
    char byte;
    // Only received bytes count as an answer. Both an end of stream (0) and a reset (-1) mean the
    // server closed the connection, and give exit status 0.
    _exit(recv(fd, &byte, 1, 0) > 0 ? 12 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user change, 11: no connection, 12: an answer";
  // A client of our own afterwards is the first the server tells of.
  int fd = ConnectTo(SocketPath());
  close(fd);
  // Had the other user's connection been announced, its line would come first and this comparison
  // would fail. The empty dump folder then shows that its request was not carried out.
  std::vector<std::string> events = events_.await(2);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(events, (std::vector<std::string>{"connected " + pid, "exited " + pid}));
  EXPECT_EQ(RunCommand("ls -A '" + dumps_ + "'"), "");
}

TEST_F(Server, StartRules) {
  // A socket left behind by a server that has gone is replaced.
  {
    // Binding creates the socket's file, and closing the descriptor leaves the file behind with
    // nobody listening, just as a killed server would.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, SocketPath().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);
  }
  {
    auto first = Make(dumps_);
    ASSERT_TRUE(first->Start()) << first->error();
    // While it answers, a second server on the name does not start, and the
    // first is told of nothing: the second never connects to it.
    auto second = Make(dumps_);
    EXPECT_FALSE(second->Start());
    EXPECT_EQ(second->error(), "another server answers on '" + SocketPath() + "'");
    // Gives a stray notification time to arrive. await(0) returns at once, so without this pause
    // the check would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(events_.await(0).empty()) << events_.await(0)[0];
    int fd = ConnectTo(SocketPath());
    EXPECT_GE(fd, 0) << "the first still serves";
    close(fd);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(events_.await(2), (std::vector<std::string>{"connected " + pid, "exited " + pid}));
  }
  // The lock stays with the folder; the next server takes it again.
  struct stat lock;
  // Unlike the socket, the lock file outlives its server; its presence alone must not stop the
  // next one.
  EXPECT_EQ(lstat((SocketPath() + ".lock").c_str(), &lock), 0);
  {
    auto again = Make(dumps_);
    EXPECT_TRUE(again->Start()) << again->error();
  }
  struct stat st;
  EXPECT_NE(lstat(SocketPath().c_str(), &st), 0) << "the socket goes with its server";
  // A file that is not a socket is never replaced.
  WriteWholeFile(SocketPath(), "keep");
  auto blocked = Make(dumps_);
  EXPECT_FALSE(blocked->Start());
  EXPECT_EQ(ReadWholeFile(SocketPath()), "keep");
  // A name with no socket path.
  CrashGenerationServer unnamed(L"Orvan", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, true, nullptr);
  EXPECT_FALSE(unnamed.Start());
}

// Six lines go in and five mappings come out: the garbage line is dropped without ending the
// parse. Spaces inside a path stay, the " (deleted)" mark is cut off, an anonymous mapping has an
// empty path, and the last line counts although it has no newline.
TEST(Mappings, ParsedFromMapsLines) {
  std::vector<breakpad::Mapping> m = breakpad::ParseMappings(
      "55d0c0000000-55d0c0001000 r--p 00000000 08:01 1234 /usr/bin/tool\n"
      "55d0c0001000-55d0c0005000 r-xp 00001000 08:01 1234 /usr/bin/tool\n"
      "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
      "7f0000100000-7f0000200000 r-xp 00000000 08:01 99 /opt/lib with space.so (deleted)\n"
      "garbage line\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]");
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].start, 0x55d0c0000000u);
  EXPECT_FALSE(m[0].executable);
  EXPECT_TRUE(m[1].executable);
  EXPECT_EQ(m[1].path, "/usr/bin/tool");
  EXPECT_EQ(m[2].path, "");
  EXPECT_EQ(m[3].path, "/opt/lib with space.so");
  EXPECT_EQ(m[4].path, "[stack]");
  EXPECT_EQ(m[4].end, 0x7ffc00021000u);
}

}  // namespace
