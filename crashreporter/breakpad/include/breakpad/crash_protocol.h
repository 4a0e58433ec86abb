// The crash socket's wire format and where the socket lives.
//
// A client (the watched product) connects to a Unix-domain stream socket and
// stays connected while it runs; the end of its stream is its exit.  Every
// message is a header of two little-endian 32-bit words, kind and body size,
// followed by a body of exactly the kind's size:
//
//   kDumpRequest (client -> server)    DumpRequest, 1256 bytes
//   kUploadRequest (client -> server)  UploadRequest, 4 bytes
//   kDumpWritten, kDumpFailed (server -> client)  no body: the answer to a
//                                                 dump request
//
// Any other kind or size is a protocol error, which ends the connection.
#ifndef BREAKPAD_CRASH_PROTOCOL_H
#define BREAKPAD_CRASH_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace breakpad {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is the host's order");

// One 128-bit register, low half first.
struct M128A {
  uint64_t low;
  uint64_t high;
};

// The AMD64 thread context in the minidump format's layout (1232 bytes).
struct ContextAMD64 {
  uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eFlags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fltSave[512];  // the FXSAVE area
  M128A vectorRegister[26];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip, lastBranchFromRip;
  uint64_t lastExceptionToRip, lastExceptionFromRip;
};
static_assert(sizeof(ContextAMD64) == 1232);
static_assert(offsetof(ContextAMD64, rsp) == 0x98 && offsetof(ContextAMD64, rip) == 0xf8);

// Context flags: the AMD64 mark and the register groups present.
constexpr uint32_t kContextAMD64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAMD64 | 0x1;
constexpr uint32_t kContextInteger = kContextAMD64 | 0x2;
constexpr uint32_t kContextSegments = kContextAMD64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAMD64 | 0x8;
constexpr uint32_t kContextFull = kContextControl | kContextInteger | kContextFloatingPoint;

enum MessageKind : uint32_t {
  kDumpRequest = 1,
  kUploadRequest = 2,
  kDumpWritten = 3,
  kDumpFailed = 4,
};

struct MessageHeader {
  uint32_t kind;
  uint32_t size;  // of the body that follows
};

// A crashing thread: its kernel thread id, the signal and its si_code, the
// faulting address and its registers.
struct DumpRequest {
  uint32_t threadId;
  int32_t signal;
  int32_t code;
  uint32_t reserved;  // 0
  uint64_t faultAddress;
  ContextAMD64 context;
};
static_assert(sizeof(DumpRequest) == 1256);

struct UploadRequest {
  uint32_t crashId;
};

// One decoded client message.
struct ClientMessage {
  MessageKind kind = kDumpRequest;
  DumpRequest dump{};
  UploadRequest upload{};
};

// Collects a client's bytes and cuts them into messages.  It holds at most
// one incomplete message beyond what append gave it.
class MessageReader {
 public:
  enum Result { kNeedMore, kMessage, kInvalid };

  void append(const void *bytes, size_t count);
  // The next whole message, kNeedMore when it has not all arrived, or
  // kInvalid for a kind or size no client sends (the reader then stays
  // invalid).
  Result next(ClientMessage &message);

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool invalid_ = false;
};

// The header and body of a message as sent.
std::string EncodeMessage(MessageKind kind, const void *body, uint32_t size);

// The socket path of a pipe name "\\.\pipe\<name>": <name> in the user's
// runtime folder ($XDG_RUNTIME_DIR when it is an absolute folder of the
// user's own with mode 0700), else in "$HOME/.cache/orvan-crash" (the home
// folder from the password database when HOME is not absolute; ".cache"
// and "orvan-crash" made 0700 when missing), a place no other user can
// make first.  A folder there that is not the user's own 0700 folder (or a
// ".cache" others may write to) is refused, never repaired.  Server and
// clients compute it alike.  "" when the name does not have that form,
// holds "/", a zero or a character beyond one byte, the folder is refused,
// or the path would not fit a socket address (107 bytes); why then says
// which.
std::string SocketPathForPipe(const std::wstring &pipeName);
std::string SocketPathForPipe(const std::wstring &pipeName, std::string &why);

}  // namespace breakpad

#endif
