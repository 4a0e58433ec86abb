// The crash-generation server: a Unix-domain socket and one thread that
// polls it and its connections.
#include <breakpad/crash_generation_server.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <breakpad/crash_protocol.h>
#include <breakpad/minidump_writer.h>

namespace breakpad {

namespace {

// A file descriptor closed with its holder.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string Narrow(const std::wstring &text) {
  std::string bytes;
  for (wchar_t c : text)
    bytes += static_cast<char>(c & 0xFF);
  return bytes;
}

std::wstring Widen(const std::string &bytes) {
  std::wstring text;
  for (unsigned char c : bytes)
    text += static_cast<wchar_t>(c);
  return text;
}

bool FillAddress(const std::string &path, sockaddr_un &address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

struct CrashGenerationServer::Client {
  Descriptor fd;
  ClientInfo info;
  MessageReader reader;
};

struct CrashGenerationServer::State {
  Descriptor lock;  // "<socket>.lock", locked for the server's life
  Descriptor listener;
  Descriptor stop;  // an eventfd: readable once the owner stops the server
  std::vector<std::unique_ptr<Client>> clients;
  std::thread thread;
  bool bound = false;
};

CrashGenerationServer::CrashGenerationServer(
    const std::wstring &pipeName, OnClientConnectedCallback connectCallback, void *connectContext,
    OnClientDumpRequestCallback dumpCallback, void *dumpContext,
    OnClientExitedCallback exitCallback, void *exitContext,
    OnClientUploadRequestCallback uploadCallback, void *uploadContext, bool generateDumps,
    const std::wstring *dumpPath)
    : pipeName_(pipeName),
      connectCallback_(connectCallback),
      connectContext_(connectContext),
      dumpCallback_(dumpCallback),
      dumpContext_(dumpContext),
      exitCallback_(exitCallback),
      exitContext_(exitContext),
      uploadCallback_(uploadCallback),
      uploadContext_(uploadContext),
      generateDumps_(generateDumps),
      dumpFolder_(dumpPath ? Narrow(*dumpPath) : std::string()),
      state_(std::make_unique<State>()) {}

CrashGenerationServer::~CrashGenerationServer() {
  if (state_->thread.joinable()) {
    uint64_t one = 1;
    while (write(state_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  state_->clients.clear();
  state_->listener.reset();
  if (state_->bound)
    unlink(path_.c_str());
}

bool CrashGenerationServer::Start() {
  if (state_->thread.joinable()) {
    error_ = "already started";
    return false;
  }
  std::string why;
  std::string path = SocketPathForPipe(pipeName_, why);
  sockaddr_un address;
  if (path.empty() || !FillAddress(path, address)) {
    error_ = path.empty() ? why : "the pipe name gives no usable socket path";
    return false;
  }
  // The running server holds the lock: asking for it touches no connection
  // of that server, so its clients see nothing.
  const std::string lockPath = path + ".lock";
  Descriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    error_ = "'" + lockPath + "': " + strerror(errno);
    return false;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? "another server answers on '" + path + "'"
                                  : "'" + lockPath + "': " + strerror(errno);
    return false;
  }
  Descriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) {
    error_ = strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error_ = "'" + path + "' is in the way and is not a socket";
      return false;
    }
    // The socket of a server that has gone (no server holds the lock).
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error_ = strerror(errno);
      return false;
    }
  }
  if (bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener.get(), 16) != 0) {
    error_ = strerror(errno);
    return false;
  }
  path_ = path;
  state_->bound = true;
  Descriptor stop(eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) {
    error_ = strerror(errno);
    return false;
  }
  state_->lock = std::move(lock);
  state_->listener = std::move(listener);
  state_->stop = std::move(stop);
  try {
    state_->thread = std::thread([this] { Serve(); });
  } catch (const std::system_error &e) {
    error_ = e.what();
    return false;
  }
  return true;
}

void CrashGenerationServer::Serve() {
  std::vector<pollfd> polls;
  for (;;) {
    polls.clear();
    polls.push_back({state_->stop.get(), POLLIN, 0});
    polls.push_back({state_->listener.get(), POLLIN, 0});
    for (const auto &client : state_->clients)
      polls.push_back({client->fd.get(), POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (polls[0].revents)
      return;

    // Connections that end, kept by index into the poll list.
    std::vector<size_t> ended;
    for (size_t i = 2; i < polls.size(); i++) {
      if (!polls[i].revents)
        continue;
      Client &client = *state_->clients[i - 2];
      if (!ServeClient(client))
        ended.push_back(i - 2);
    }
    for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
      std::unique_ptr<Client> client = std::move(state_->clients[*it]);
      state_->clients.erase(state_->clients.begin() + static_cast<ptrdiff_t>(*it));
      client->fd.reset();
      if (exitCallback_)
        exitCallback_(exitContext_, &client->info);
    }

    if (polls[1].revents & POLLIN)
      Accept();
  }
}

void CrashGenerationServer::Accept() {
  for (;;) {
    Descriptor fd(accept4(state_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0)
      return;
    ucred credentials;
    socklen_t size = sizeof credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials || credentials.uid != geteuid())
      continue;  // another user's client (or none known): closed unheard
    auto client = std::make_unique<Client>(
        Client{std::move(fd), ClientInfo(credentials.pid, credentials.uid), MessageReader()});
    Client *added = client.get();
    state_->clients.push_back(std::move(client));
    if (connectCallback_)
      connectCallback_(connectContext_, &added->info);
  }
}

bool CrashGenerationServer::ServeClient(Client &client) {
  char chunk[4096];
  ssize_t n = recv(client.fd.get(), chunk, sizeof chunk, 0);
  if (n < 0)
    return errno == EAGAIN || errno == EINTR;
  if (n == 0)
    return false;
  client.reader.append(chunk, static_cast<size_t>(n));
  ClientMessage message;
  for (;;) {
    MessageReader::Result result = client.reader.next(message);
    if (result == MessageReader::kNeedMore)
      return true;
    if (result == MessageReader::kInvalid)
      return false;
    if (message.kind == kUploadRequest) {
      if (uploadCallback_)
        uploadCallback_(uploadContext_, message.upload.crashId);
      continue;
    }
    std::string path, error;
    bool written = generateDumps_ &&
                   WriteMinidump(dumpFolder_, client.info.pid(), message.dump, path, error);
    if (written && dumpCallback_) {
      std::wstring widePath = Widen(path);
      dumpCallback_(dumpContext_, &client.info, &widePath);
    }
    std::string answer = EncodeMessage(written ? kDumpWritten : kDumpFailed, nullptr, 0);
    // The client waits for this answer; a client that cannot take it has gone.
    if (send(client.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(answer.size()))
      return false;
  }
}

}  // namespace breakpad
