// The crash-generation server: listens on the crash socket of a pipe name
// (crash_protocol.h), writes a minidump when a connected client asks for
// one, and tells its owner through four notifications.
//
// Only clients of the server's own user are served: each peer's credentials
// are read from the socket (SO_PEERCRED) and another user's connection is
// closed at once, before any notification.  One server thread polls the
// listening socket and every connection and calls the notifications one at
// a time, in the order things happened on the socket.
#ifndef BREAKPAD_CRASH_GENERATION_SERVER_H
#define BREAKPAD_CRASH_GENERATION_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace breakpad {

// A connected client, valid from its connection notification to the end of
// its exit notification.
class ClientInfo {
 public:
  ClientInfo(pid_t pid, uid_t uid) : pid_(pid), uid_(uid) {}
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }

 private:
  pid_t pid_;
  uid_t uid_;
};

class CrashGenerationServer {
 public:
  using OnClientConnectedCallback = void (*)(void *context, const ClientInfo *client);
  // filePath: the dump just written, each byte of its path one character.
  using OnClientDumpRequestCallback = void (*)(void *context, const ClientInfo *client,
                                               const std::wstring *filePath);
  // The client's connection ended: it exited (or broke the protocol).
  using OnClientExitedCallback = void (*)(void *context, const ClientInfo *client);
  using OnClientUploadRequestCallback = void (*)(void *context, uint32_t crashId);

  // Nothing happens until start.  Null callbacks are skipped.  With
  // generateDumps false a dump request is answered "failed".  dumpPath is
  // the folder of the dumps (each character one byte of the path).
  CrashGenerationServer(const std::wstring &pipeName, OnClientConnectedCallback connectCallback,
                        void *connectContext, OnClientDumpRequestCallback dumpCallback,
                        void *dumpContext, OnClientExitedCallback exitCallback, void *exitContext,
                        OnClientUploadRequestCallback uploadCallback, void *uploadContext,
                        bool generateDumps, const std::wstring *dumpPath);
  // Stops the server thread, closes every connection and removes the socket.
  ~CrashGenerationServer();
  CrashGenerationServer(const CrashGenerationServer &) = delete;
  CrashGenerationServer &operator=(const CrashGenerationServer &) = delete;

  // Binds the socket and starts the server thread.  False (with error()
  // saying why) when the pipe name has no socket path (or its folder is
  // refused), another server runs on it, a file that is not a socket is in
  // the way, or the system refuses; a socket left by a server that has
  // gone is replaced.  A running server holds the lock "<socket>.lock" (it
  // stays when the server goes): a second server tells it is there by the
  // lock alone, never by connecting, so the first sees no client.
  bool Start();
  const std::string &error() const { return error_; }
  // The socket's path once started.
  const std::string &socketPath() const { return path_; }

 private:
  struct Client;
  struct State;
  void Serve();
  void Accept();
  // Reads what the client sent and answers it; false when its connection
  // ends.
  bool ServeClient(Client &client);

  std::wstring pipeName_;
  OnClientConnectedCallback connectCallback_;
  void *connectContext_;
  OnClientDumpRequestCallback dumpCallback_;
  void *dumpContext_;
  OnClientExitedCallback exitCallback_;
  void *exitContext_;
  OnClientUploadRequestCallback uploadCallback_;
  void *uploadContext_;
  bool generateDumps_;
  std::string dumpFolder_;
  std::string path_;
  std::string error_;
  std::unique_ptr<State> state_;
};

}  // namespace breakpad

#endif
