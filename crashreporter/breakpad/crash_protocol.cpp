// The crash socket's messages and its path.
#include <breakpad/crash_protocol.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace breakpad {

void MessageReader::append(const void *bytes, size_t count) {
  if (invalid_)
    return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  buffer_.insert(buffer_.end(), p, p + count);
}

MessageReader::Result MessageReader::next(ClientMessage &message) {
  if (invalid_)
    return kInvalid;
  size_t available = buffer_.size() - start_;
  if (available < sizeof(MessageHeader))
    return kNeedMore;
  MessageHeader header;
  memcpy(&header, buffer_.data() + start_, sizeof header);
  size_t expected;
  if (header.kind == kDumpRequest)
    expected = sizeof(DumpRequest);
  else if (header.kind == kUploadRequest)
    expected = sizeof(UploadRequest);
  else
    expected = SIZE_MAX;
  if (header.size != expected) {
    invalid_ = true;
    buffer_.clear();
    start_ = 0;
    return kInvalid;
  }
  if (available - sizeof header < expected)
    return kNeedMore;
  const uint8_t *body = buffer_.data() + start_ + sizeof header;
  message.kind = static_cast<MessageKind>(header.kind);
  if (message.kind == kDumpRequest)
    memcpy(&message.dump, body, sizeof message.dump);
  else
    memcpy(&message.upload, body, sizeof message.upload);
  start_ += sizeof header + expected;
  // Keep the unread part at the front once the consumed part dominates.
  if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  return kMessage;
}

std::string EncodeMessage(MessageKind kind, const void *body, uint32_t size) {
  MessageHeader header{kind, size};
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  if (size)
    bytes.append(static_cast<const char *>(body), size);
  return bytes;
}

namespace {

// A folder of the user's own: a real folder (not a link) owned by the
// effective user, with no permission for anyone else.
bool PrivateFolder(const std::string &folder) {
  struct stat st;
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 0777) == 0700;
}

// The user's home folder: $HOME when it is absolute, else the password
// database's entry of the effective user.
std::string HomeFolder() {
  const char *home = getenv("HOME");
  if (home && home[0] == '/')
    return home;
  const struct passwd *entry = getpwuid(geteuid());
  return entry && entry->pw_dir && entry->pw_dir[0] == '/' ? entry->pw_dir : std::string();
}

// Makes folder 0700 unless it exists; false when that fails.
bool MakeFolder(const std::string &folder) {
  if (mkdir(folder.c_str(), 0700) == 0)
    return chmod(folder.c_str(), 0700) == 0;  // whatever the umask took away
  return errno == EEXIST;
}

// $XDG_RUNTIME_DIR when it is a private folder; else "orvan-crash" in the
// user's ".cache" below the home folder (both made when missing), which no
// other user can make first.  "" with why set when the folder is refused.
std::string SocketFolder(std::string &why) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && PrivateFolder(runtime))
    return runtime;
  const std::string home = HomeFolder();
  if (home.empty()) {
    why = "no home folder to keep the crash socket in";
    return std::string();
  }
  const std::string cache = (home.size() > 1 && home.back() == '/' ? home.substr(0, home.size() - 1) : home) +
                            "/.cache";
  struct stat st;
  // Nobody else may write to the folder above the socket's either (it may
  // be a link the user made: only the user writes to the home folder).
  if (!MakeFolder(cache) || stat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    why = "'" + cache + "' is not a folder of this user's own that only this user may write to";
    return std::string();
  }
  const std::string folder = cache + "/orvan-crash";
  if (!MakeFolder(folder) || !PrivateFolder(folder)) {
    why = "'" + folder + "' is not a folder of this user's own with mode 0700";
    return std::string();
  }
  return folder;
}

}  // namespace

std::string SocketPathForPipe(const std::wstring &pipeName) {
  std::string why;
  return SocketPathForPipe(pipeName, why);
}

std::string SocketPathForPipe(const std::wstring &pipeName, std::string &why) {
  static const std::wstring prefix = L"\\\\.\\pipe\\";
  why = "the pipe name gives no usable socket path";
  if (pipeName.compare(0, prefix.size(), prefix) != 0 || pipeName.size() == prefix.size())
    return std::string();
  std::string name;
  for (size_t i = prefix.size(); i < pipeName.size(); i++) {
    wchar_t c = pipeName[i];
    if (c <= 0 || c > 0xFF || c == L'/')
      return std::string();
    name += static_cast<char>(c);
  }
  if (name == "." || name == "..")
    return std::string();
  std::string folder = SocketFolder(why);
  if (folder.empty())
    return std::string();
  std::string path = folder + "/" + name;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    why = "the socket path '" + path + "' is too long for a socket address";
    return std::string();
  }
  return path;
}

}  // namespace breakpad
