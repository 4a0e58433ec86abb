// A client of the crash socket for the reporter's tests: it connects to the
// product's socket and then, by its argument,
//   crash     crashes with SIGSEGV; its handler asks for a dump and exits 0
//   exit      exits without a dump
//   twodumps  asks for two dumps of its main thread, then exits
//   dumpwait  asks for one dump, then exits once a file "go" appears in the
//             current folder (two minutes at most)
// It prints what the tests compare: "connected", then per dump
// "dump tid=<decimal> rip=<hex> fault=<hex> answer=<kind>".
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <breakpad/crash_protocol.h>

namespace {

int server = -1;

// Async-signal-safe output.
void Put(const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(1, text, n);
    if (w <= 0)
      return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void PutNumber(uint64_t value, unsigned base) {
  char digits[32];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value);
  char text[33];
  for (int i = 0; i < n; i++)
    text[i] = digits[n - 1 - i];
  text[n] = 0;
  Put(text);
}

void FillContext(const ucontext_t &uc, breakpad::ContextAMD64 &c) {
  memset(&c, 0, sizeof c);
  const greg_t *g = uc.uc_mcontext.gregs;
  c.contextFlags = breakpad::kContextFull | breakpad::kContextSegments;
  c.rax = g[REG_RAX], c.rcx = g[REG_RCX], c.rdx = g[REG_RDX], c.rbx = g[REG_RBX];
  c.rsp = g[REG_RSP], c.rbp = g[REG_RBP], c.rsi = g[REG_RSI], c.rdi = g[REG_RDI];
  c.r8 = g[REG_R8], c.r9 = g[REG_R9], c.r10 = g[REG_R10], c.r11 = g[REG_R11];
  c.r12 = g[REG_R12], c.r13 = g[REG_R13], c.r14 = g[REG_R14], c.r15 = g[REG_R15];
  c.rip = g[REG_RIP];
  c.eFlags = static_cast<uint32_t>(g[REG_EFL]);
  c.segCs = static_cast<uint16_t>(g[REG_CSGSFS] & 0xFFFF);
  c.segGs = static_cast<uint16_t>((g[REG_CSGSFS] >> 16) & 0xFFFF);
  c.segFs = static_cast<uint16_t>((g[REG_CSGSFS] >> 32) & 0xFFFF);
  if (uc.uc_mcontext.fpregs) {
    memcpy(c.fltSave, uc.uc_mcontext.fpregs, sizeof c.fltSave);
    c.mxCsr = uc.uc_mcontext.fpregs->mxcsr;
  }
}

// Sends a dump request and prints it with the server's answer.
void RequestDump(const ucontext_t &uc, int signal, int code, uint64_t fault) {
  breakpad::DumpRequest request;
  memset(&request, 0, sizeof request);
  request.threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  request.signal = signal;
  request.code = code;
  request.faultAddress = fault;
  FillContext(uc, request.context);
  breakpad::MessageHeader header{breakpad::kDumpRequest, sizeof request};
  char message[sizeof header + sizeof request];
  memcpy(message, &header, sizeof header);
  memcpy(message + sizeof header, &request, sizeof request);
  Put("dump tid=");
  PutNumber(request.threadId, 10);
  Put(" rip=");
  PutNumber(request.context.rip, 16);
  Put(" fault=");
  PutNumber(fault, 16);
  Put(" answer=");
  breakpad::MessageHeader answer{0, 0};
  if (send(server, message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message) &&
      recv(server, &answer, sizeof answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof answer))
    PutNumber(answer.kind, 10);
  else
    Put("none");
  Put("\n");
}

// Asks for a dump of the calling thread as it stands (signal 6, no fault).
void DumpHere() {
  ucontext_t uc;
  getcontext(&uc);
  RequestDump(uc, 6, 0, 0);
}

void OnSegv(int signal, siginfo_t *info, void *context) {
  RequestDump(*static_cast<ucontext_t *>(context), signal, info->si_code,
              reinterpret_cast<uint64_t>(info->si_addr));
  _exit(0);
}

bool Connect() {
  std::string path =
      breakpad::SocketPathForPipe(L"\\\\.\\pipe\\Orvan.VL_PRODUCT_VERSION.BreakPad");
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The reporter may still be starting: a loaded machine may take long to
  // start it, so the client tries for two minutes.
  for (int i = 0; i < 6000; i++) {
    server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
      break;
    close(server);
    server = -1;
    usleep(20000);
  }
  if (server < 0)
    return false;
  // The server reads the crashed thread's stack.
  ucred peer;
  socklen_t size = sizeof peer;
  if (getsockopt(server, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(peer.pid), 0, 0, 0);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (!Connect()) {
    Put("no server\n");
    return 1;
  }
  Put("connected\n");
  if (mode == "crash") {
    static char stack[65536];
    stack_t alternate = {stack, 0, sizeof stack};
    sigaltstack(&alternate, nullptr);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    volatile uintptr_t unmapped = 0x10;  // read at run time: the write below really faults
    *reinterpret_cast<volatile int *>(unmapped) = 1;
    return 3;
  }
  if (mode == "twodumps" || mode == "dumpwait") {
    for (int i = 0; i < (mode == "twodumps" ? 2 : 1); i++)
      DumpHere();
    for (int i = 0; mode == "dumpwait" && i < 6000 && access("go", F_OK) != 0; i++)
      usleep(20000);
    return 0;
  }
  return mode == "exit" ? 0 : 4;
}
