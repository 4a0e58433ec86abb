// The crash socket's messages and its path.
#include <breakpad/crash_protocol.h>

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

std::string SocketFolder() {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && PrivateFolder(runtime))
    return runtime;
  const char *tmp = getenv("TMPDIR");
  std::string folder = (tmp && tmp[0]) ? tmp : "/tmp";
  if (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  folder += "/orvan-" + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::string();
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return std::string();
  if ((st.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0)
    return std::string();
  return folder;
}

}  // namespace

std::string SocketPathForPipe(const std::wstring &pipeName) {
  static const std::wstring prefix = L"\\\\.\\pipe\\";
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
  std::string folder = SocketFolder();
  if (folder.empty())
    return std::string();
  std::string path = folder + "/" + name;
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return std::string();
  return path;
}

}  // namespace breakpad
