// The crash socket's messages, cut from bytes however they arrive, and the
// socket's path rules.
#include <breakpad/crash_protocol.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using breakpad::ClientMessage;
using breakpad::MessageReader;

// Derives rip from the thread id, so a decoded message shows whether its far fields belong to it:
// tid 7 must come back with 0x401007.
std::string DumpMessage(uint32_t tid) {
  breakpad::DumpRequest request;
  // Clears the padding as well as the fields, as the struct is sent as raw bytes.
  memset(&request, 0, sizeof request);
  request.threadId = tid;
  request.signal = 11;
  request.code = 1;
  request.faultAddress = 0x10;
  request.context.rip = 0x401000 + tid;
  return breakpad::EncodeMessage(breakpad::kDumpRequest, &request, sizeof request);
}

std::string UploadMessage(uint32_t id) {
  breakpad::UploadRequest request{id};
  return breakpad::EncodeMessage(breakpad::kUploadRequest, &request, sizeof request);
}

// Feeds bytes in pieces of the given size and lists what comes out:
// "dump <tid> <rip>", "upload <id>", "invalid".
std::vector<std::string> Decode(const std::string &bytes, size_t piece) {
  // One reader serves all pieces, so a message cut between two of them is completed by the later
  // append.
  MessageReader reader;
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    // The last piece may be shorter than the others.
    reader.append(bytes.data() + at, std::min(piece, bytes.size() - at));
    ClientMessage message;
    // Drains the reader before the next append, since one piece can complete several messages.
    // With the whole stream as a single piece, all three come out of this loop in one go.
    for (;;) {
      MessageReader::Result r = reader.next(message);
      if (r == MessageReader::kNeedMore)
        break;
      // Stops at the first error and feeds nothing more, so "invalid" can only be the last entry.
      if (r == MessageReader::kInvalid) {
        out.push_back("invalid");
        return out;
      }
      if (message.kind == breakpad::kDumpRequest)
        out.push_back("dump " + std::to_string(message.dump.threadId) + " " +
                      std::to_string(message.dump.context.rip));
      else
        out.push_back("upload " + std::to_string(message.upload.crashId));
    }
  }
  return out;
}

TEST(CrashMessages, CutFromBytesHoweverTheyArrive) {
  const std::string stream = DumpMessage(7) + UploadMessage(42) + DumpMessage(9);
  const std::vector<std::string> expected = {"dump 7 " + std::to_string(0x401007), "upload 42",
                                             "dump 9 " + std::to_string(0x401009)};
  // Pieces of 1 and 3 bytes cut through the header, 8 is exactly one header, and 1264 is a header
  // with the 1256 bytes of a dump request, so the first append ends on a message boundary. The
  // last size delivers everything at once.
  for (size_t piece : {size_t(1), size_t(3), size_t(8), size_t(1264), stream.size()})
    EXPECT_EQ(Decode(stream, piece), expected) << "pieces of " << piece;
  // A message not yet whole gives nothing.
  EXPECT_EQ(Decode(stream.substr(0, stream.size() - 1), 5),
            std::vector<std::string>(expected.begin(), expected.begin() + 2));
}

// Each stream is a good message, a bad header and another good message. Only the 12 bytes of that
// last message follow the header, so a size of 1255 or 0xFFFFFFFF has to be refused from the
// header itself, without waiting for a body that never comes.
TEST(CrashMessages, ProtocolErrorsAreFinal) {
  struct Case {
    const char *what;
    uint32_t kind, size;
  } cases[] = {
      {"unknown kind", 99, 4},
      {"an answer's kind", breakpad::kDumpWritten, 0},
      {"short dump", breakpad::kDumpRequest, 1255},
      {"long upload", breakpad::kUploadRequest, 5},
      {"huge size", breakpad::kDumpRequest, 0xFFFFFFFFu},
  };
  for (const Case &c : cases) {
    breakpad::MessageHeader header{c.kind, c.size};
    std::string bytes = UploadMessage(1);
    bytes.append(reinterpret_cast<const char *>(&header), sizeof header);
    bytes += UploadMessage(2);  // never read: the stream is broken
    EXPECT_EQ(Decode(bytes, 2), (std::vector<std::string>{"upload 1", "invalid"})) << c.what;
  }
}

TEST(CrashSocketPath, FolderRules) {
  ScratchDir scratch("sockpath");
  const std::string own = scratch.Path("own"), open = scratch.Path("open"),
                    home = scratch.Path("home");
  // Only this folder has the mode the rules ask for; the one with 0755 lets others in and must
  // lead to the fallback under HOME.
  mkdir(own.c_str(), 0700);
  mkdir(open.c_str(), 0755);
  mkdir(home.c_str(), 0755);
  const std::string fallback = home + "/.cache/orvan-crash";
  const std::wstring name = L"\\\\.\\pipe\\Orvan.VL_PRODUCT_VERSION.BreakPad";
  struct Case {
    const char *runtime;  // null: unset
    std::wstring pipe;
    std::string expected;
  } cases[] = {
      {own.c_str(), name, own + "/Orvan.VL_PRODUCT_VERSION.BreakPad"},
      {open.c_str(), name, fallback + "/Orvan.VL_PRODUCT_VERSION.BreakPad"},
      {"relative", name, fallback + "/Orvan.VL_PRODUCT_VERSION.BreakPad"},
      {nullptr, name, fallback + "/Orvan.VL_PRODUCT_VERSION.BreakPad"},
      {own.c_str(), L"\\\\.\\pipe\\a", own + "/a"},
      {own.c_str(), L"\\\\.\\pipe\\", ""},
      {own.c_str(), L"\\\\.\\pipe\\..", ""},
      {own.c_str(), L"\\\\.\\pipe\\a/b", ""},
      {own.c_str(), L"\\\\.\\pipe\\caf\x0100", ""},
      {own.c_str(), L"/tmp/x", ""},
      {own.c_str(), L"\\\\.\\pipe\\" + std::wstring(108 - own.size() - 1, L'n'), ""},
      {own.c_str(), L"\\\\.\\pipe\\" + std::wstring(107 - own.size() - 1, L'n'),
       own + "/" + std::string(107 - own.size() - 1, 'n')},
  };
  for (const Case &c : cases) {
    RunInChild({{"XDG_RUNTIME_DIR", c.runtime}, {"HOME", home.c_str()}}, [&] {
      EXPECT_EQ(breakpad::SocketPathForPipe(c.pipe), c.expected)
          << (c.runtime ? c.runtime : "(unset)") << " " << c.pipe.size();
    });
  }
  // The fallback folder is the user's own, 0700, and so is the ".cache" made for it.
  struct stat st;
  // The test made only the home folder. The cases above that fell back created ".cache" and the
  // folder in it, so this check has to come after that loop.
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((home + "/.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place, a mode that lets others in, or a ".cache" others
  // may write to is refused, and nothing is repaired.
  struct Refusal {
    const char *setup;
    std::string why;
  } refusals[] = {
      {"rm -rf '%f' && ln -s '%o' '%f'", "'" + fallback + "' is not a folder of this user's own with mode 0700"},
      {"rm -rf '%f' && mkdir -m 0750 '%f'", "'" + fallback + "' is not a folder of this user's own with mode 0700"},
      {"rm -rf '%f' && mkdir -m 0700 '%f' && chmod 0777 '%h/.cache'",
       "'" + home + "/.cache' is not a folder of this user's own that only this user may write to"},
  };
  for (const Refusal &r : refusals) {
    std::string setup = r.setup;
    // Replaces every occurrence; the loop ends because each pass takes one placeholder out and the
    // inserted path has none.
    for (size_t at; (at = setup.find("%f")) != std::string::npos;) setup.replace(at, 2, fallback);
    for (size_t at; (at = setup.find("%o")) != std::string::npos;) setup.replace(at, 2, own);
    for (size_t at; (at = setup.find("%h")) != std::string::npos;) setup.replace(at, 2, home);
    RunCommand(setup);
    // With the runtime folder unset the path has to go through the fallback, which is the part
    // under test.
    RunInChild({{"XDG_RUNTIME_DIR", nullptr}, {"HOME", home.c_str()}}, [&] {
      std::string why;
      EXPECT_EQ(breakpad::SocketPathForPipe(name, why), "") << r.setup;
      EXPECT_EQ(why, r.why);
    });
  }
  // The modes are those the last setup left, 0777 and 0700, so the refused call changed neither
  // folder.
  EXPECT_EQ(RunCommand("stat -c %a '" + home + "/.cache' '" + fallback + "'"), "777\n700\n");
}

}  // namespace
