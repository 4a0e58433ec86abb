// Minidump writing: the streams laid out in one buffer, then one exclusive
// file.
#include <breakpad/minidump_writer.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

namespace breakpad {

namespace {

// A location in the file: size and offset.
struct Location {
  uint32_t size = 0;
  // Counted from the start of the file.
  uint32_t rva = 0;
};

// Builds the file: little-endian fields appended, blocks aligned to 8 bytes,
// earlier fields patched once later blocks are placed.
class Buffer {
 public:
  size_t size() const { return bytes_.size(); }
  // Pads with zeros up to the next multiple of 8: size 13 becomes 16, and 16 stays.
  void align() { bytes_.resize((bytes_.size() + 7) & ~size_t(7), 0); }
  // Returns an offset, not a pointer, because later growth may move the storage. The new bytes are
  // zero, so fields that nobody writes read as 0.
  size_t reserve(size_t count) {
    size_t at = bytes_.size();
    bytes_.resize(at + count, 0);
    return at;
  }
  // Overwrites without growing the buffer: the range must have been reserved before.
  void put(size_t at, const void *data, size_t count) { memcpy(bytes_.data() + at, data, count); }
  template <class T>
  void put(size_t at, T value) {
    put(at, &value, sizeof value);
  }
  void putLocation(size_t at, Location where) {
    put<uint32_t>(at, where.size);
    put<uint32_t>(at + 4, where.rva);
  }
  // A block of bytes at an aligned offset.
  Location block(const void *data, size_t count) {
    align();
    size_t at = reserve(count);
    // An empty vector may hand over a null pointer, which memcpy must not get. The location then
    // has size 0 and a valid offset.
    if (count)
      put(at, data, count);
    return {static_cast<uint32_t>(count), static_cast<uint32_t>(at)};
  }
  // A minidump string: byte length, the text widened byte by byte, a zero.
  uint32_t string(const std::string &text) {
    align();
    // "ab" takes 10 bytes: a length of 4, two 16-bit units and a 16-bit zero that the length
    // leaves out.
    size_t at = reserve(4 + text.size() * 2 + 2);
    put<uint32_t>(at, static_cast<uint32_t>(text.size() * 2));
    for (size_t i = 0; i < text.size(); i++)
      put<uint16_t>(at + 4 + i * 2, static_cast<unsigned char>(text[i]));
    return static_cast<uint32_t>(at);
  }
  // Empties the buffer, so it has to be the last call.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads to the end instead of asking for a size, since files under /proc report 0. A file that
// cannot be opened gives "", and a read error keeps what came before it.
std::string ReadWhole(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// One module: a file's address range.
struct Module {
  uint64_t base;
  uint64_t end;
  std::string path;
};

// Merges a file's mappings into one range, its non-executable ones included. Mappings
// 0x1000-0x2000 (data) and 0x2000-0x5000 (code) of one path give base 0x1000 and end 0x5000. Files
// with no executable mapping are dropped at the end, once all their lines have been seen.
std::vector<Module> Modules(const std::vector<Mapping> &mappings) {
  std::map<std::string, Module> byPath;
  std::map<std::string, bool> executable;
  for (const Mapping &m : mappings) {
    // Leaves out anonymous memory and kernel names such as "[stack]".
    if (m.path.empty() || m.path[0] != '/')
      continue;
    auto [it, added] = byPath.try_emplace(m.path, Module{m.start, m.end, m.path});
    if (!added) {
      it->second.base = std::min(it->second.base, m.start);
      it->second.end = std::max(it->second.end, m.end);
    }
    executable[m.path] = executable[m.path] || m.executable;
  }
  std::vector<Module> modules;
  for (auto &[path, module] : byPath) {
    if (executable[path])
      modules.push_back(module);
  }
  // The map is ordered by path; the list goes out by address.
  std::sort(modules.begin(), modules.end(),
            [](const Module &a, const Module &b) { return a.base < b.base; });
  return modules;
}

// Up to kMaxStackBytes from rsp, within the mapping that holds it.
std::vector<uint8_t> ReadStack(pid_t pid, uint64_t rsp, const std::vector<Mapping> &mappings) {
  std::vector<uint8_t> stack;
  for (const Mapping &m : mappings) {
    if (rsp < m.start || rsp >= m.end)
      continue;
    // Reads upwards from rsp, where the live frames are. With rsp 0x7000 and a mapping end of
    // 0x9000 that is 8192 bytes.
    stack.resize(static_cast<size_t>(std::min<uint64_t>(kMaxStackBytes, m.end - rsp)));
    struct iovec local = {stack.data(), stack.size()};
    struct iovec remote = {reinterpret_cast<void *>(rsp), stack.size()};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // A partial read keeps the bytes that came; a failed one leaves the stack empty, and the dump
    // is still made.
    stack.resize(n > 0 ? static_cast<size_t>(n) : 0);
    break;
  }
  return stack;
}

std::string UnameText() {
  struct utsname u;
  if (uname(&u) != 0)
    return std::string();
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

// The caller must check ok before using the text. The two masks set the version and variant of a
// random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
std::string RandomUuid(bool &ok) {
  uint8_t b[16];
  ok = getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return text;
}

}  // namespace

std::vector<Mapping> ParseMappings(const std::string &maps) {
  std::vector<Mapping> mappings;
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t end = maps.find('\n', pos);
    if (end == std::string::npos)
      end = maps.size();
    std::string line = maps.substr(pos, end - pos);
    // For a last line without a newline this lands past the end, which stops the loop.
    pos = end + 1;
    uint64_t start, stop, offset, inode;
    char perms[5];
    int pathAt = -1;
    // Five values are counted: the device numbers are skipped with %* and %n does not count. %n
    // stores where the path begins, so a path with spaces is taken whole, and pathAt still at -1
    // means the line ended too early.
    if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %*x:%*x %" SCNu64 " %n",
               &start, &stop, perms, &offset, &inode, &pathAt) < 5 ||
        pathAt < 0 || stop < start)
      continue;
    Mapping m;
    m.start = start;
    m.end = stop;
    m.executable = strlen(perms) == 4 && perms[2] == 'x';
    m.path = line.substr(static_cast<size_t>(pathAt));
    // A file replaced since it was mapped is still the module it was.
    const std::string deleted = " (deleted)";
    if (m.path.size() > deleted.size() &&
        m.path.compare(m.path.size() - deleted.size(), deleted.size(), deleted) == 0)
      m.path.resize(m.path.size() - deleted.size());
    mappings.push_back(std::move(m));
  }
  return mappings;
}

// Reads the process first, then lays out the file. The process must still exist at this point:
// without its maps text there are no mappings, hence no modules and no stack, yet all six streams
// are still written. Blocks are reserved at their final offsets and filled through those offsets,
// so appending a later block never disturbs an earlier one.
std::vector<uint8_t> BuildMinidump(pid_t pid, const DumpRequest &request) {
  std::vector<Mapping> mappings = ParseMappings(ReadWhole("/proc/" + std::to_string(pid) + "/maps"));
  std::vector<Module> modules = Modules(mappings);
  std::vector<uint8_t> stack = ReadStack(pid, request.context.rsp, mappings);

  Buffer out;
  const uint32_t streams = 6;
  // Header.
  out.reserve(32);
  out.put<uint32_t>(0, kMinidumpSignature);
  out.put<uint32_t>(4, kMinidumpVersion);
  out.put<uint32_t>(8, streams);
  // The directory's offset: it follows the 32-byte header directly.
  out.put<uint32_t>(12, 32);
  out.put<uint32_t>(20, static_cast<uint32_t>(time(nullptr)));
  size_t directory = out.reserve(12 * streams);
  // An entry is 12 bytes: type, size, offset. Entry 2 sits at 32 + 24 = 56. Each index from 0 to 5
  // has to be filled once, or the directory would hold a zero entry.
  auto entry = [&](uint32_t index, uint32_t type, Location where) {
    out.put<uint32_t>(directory + index * 12, type);
    out.putLocation(directory + index * 12 + 4, where);
  };

  // SystemInfo: 56 bytes, then its service-pack text.
  out.align();
  size_t info = out.reserve(56);
  out.put<uint16_t>(info, kProcessorAMD64);
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // The field is one byte: a failed sysconf (-1) is stored as 1, and 300 processors as 255.
  out.put<uint8_t>(info + 6, static_cast<uint8_t>(std::clamp<long>(processors, 1, 255)));
  out.put<uint32_t>(info + 20, kPlatformLinux);
  entry(0, kSystemInfoStream, {56, static_cast<uint32_t>(info)});
  // The string is appended before put runs, and info stays valid because it is an offset.
  out.put<uint32_t>(info + 24, out.string(UnameText()));

  // The context, shared by the exception and the thread.
  Location context = out.block(&request.context, sizeof request.context);

  // Exception: thread id, record (code, flags, record, address, count,
  // 15 parameters), context.
  out.align();
  // 168 is 8 for the thread id and padding, 152 for the record and 8 for the context's location,
  // which therefore sits at 160.
  size_t exception = out.reserve(168);
  out.put<uint32_t>(exception, request.threadId);
  out.put<uint32_t>(exception + 8, static_cast<uint32_t>(request.signal));
  out.put<uint32_t>(exception + 12, static_cast<uint32_t>(request.code));
  out.put<uint64_t>(exception + 24, request.faultAddress);
  out.putLocation(exception + 160, context);
  entry(1, kExceptionStream, {168, static_cast<uint32_t>(exception)});

  Location stackBytes = out.block(stack.data(), stack.size());
  // Must match the address ReadStack started from, or the stack bytes would be read back at wrong
  // addresses.
  uint64_t stackStart = stack.empty() ? 0 : request.context.rsp;

  // ThreadList: one thread of 48 bytes.
  out.align();
  size_t threads = out.reserve(4 + 48);
  out.put<uint32_t>(threads, 1);
  out.put<uint32_t>(threads + 4, request.threadId);
  out.put<uint64_t>(threads + 4 + 24, stackStart);
  out.putLocation(threads + 4 + 32, stackBytes);
  out.putLocation(threads + 4 + 40, context);
  entry(2, kThreadListStream, {4 + 48, static_cast<uint32_t>(threads)});

  // MemoryList: the stack.
  out.align();
  uint32_t ranges = stack.empty() ? 0 : 1;
  size_t memory = out.reserve(4 + 16 * ranges);
  out.put<uint32_t>(memory, ranges);
  if (ranges) {
    out.put<uint64_t>(memory + 4, stackStart);
    out.putLocation(memory + 12, stackBytes);
  }
  entry(3, kMemoryListStream, {4 + 16 * ranges, static_cast<uint32_t>(memory)});

  // ModuleList: 108 bytes a module, names after them.
  out.align();
  // The whole array is reserved before any name is added, as the entries must be contiguous. With
  // three modules it takes 328 bytes and the third entry starts at list + 220.
  size_t list = out.reserve(4 + 108 * modules.size());
  out.put<uint32_t>(list, static_cast<uint32_t>(modules.size()));
  entry(4, kModuleListStream,
        {static_cast<uint32_t>(4 + 108 * modules.size()), static_cast<uint32_t>(list)});
  for (size_t i = 0; i < modules.size(); i++) {
    size_t at = list + 4 + 108 * i;
    out.put<uint64_t>(at, modules[i].base);
    // The size field has 32 bits, so a longer range is capped instead of wrapping.
    out.put<uint32_t>(at + 8,
                      static_cast<uint32_t>(std::min<uint64_t>(modules[i].end - modules[i].base,
                                                               UINT32_MAX)));
    out.put<uint32_t>(at + 20, out.string(modules[i].path));
  }

  // MiscInfo: the process id.
  out.align();
  size_t misc = out.reserve(24);
  out.put<uint32_t>(misc, 24);
  // Flag 1 marks the process id as the valid field; the times after it stay zero.
  out.put<uint32_t>(misc + 4, 1);
  out.put<uint32_t>(misc + 8, static_cast<uint32_t>(pid));
  entry(5, kMiscInfoStream, {24, static_cast<uint32_t>(misc)});
  return out.take();
}

bool WriteMinidump(const std::string &folder, pid_t pid, const DumpRequest &request,
                   std::string &path, std::string &error) {
  // Built in full before the file is created, so the process is read without waiting on the disk.
  std::vector<uint8_t> bytes = BuildMinidump(pid, request);
  bool random = false;
  std::string name = RandomUuid(random) + ".dmp";
  if (!random) {
    error = "no random bytes for the dump's name";
    return false;
  }
  std::string target = folder;
  if (target.empty() || target.back() != '/')
    target += '/';
  target += name;
  // O_EXCL fails if the name exists, even as a link, so the unlink below can remove just the file
  // made here.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // write may take fewer bytes than asked; the loop carries on from there.
    done += static_cast<size_t>(n);
  }
  // Saved now because close may change errno.
  int saved = errno;
  // Some file systems report a failed write only at close. Resetting done sends a complete write
  // into the failure branch too; the dump is never empty, so 0 cannot equal its size.
  if (close(fd) != 0 && done == bytes.size()) {
    saved = errno;
    done = 0;
  }
  if (done != bytes.size()) {
    // A write that returns 0 may leave errno at 0, hence the fallback to EIO.
    error = strerror(saved ? saved : EIO);
    unlink(target.c_str());
    return false;
  }
  path = target;
  return true;
}

namespace {

// The whole regular file open at fd (closed here), of the effective user
// alone when ownOnly; bytes untouched on failure.
bool ReadOpened(int fd, bool ownOnly, std::string &bytes) {
  if (fd < 0)
    return false;
  struct stat st;
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!ownOnly || st.st_uid == geteuid());
  std::string read;
  char chunk[65536];
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      ok = false;
    // 0 is the end of the file and leaves ok true; a read error has cleared it just above, which
    // discards the partial text.
    if (n <= 0)
      break;
    read.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (ok)
    bytes = std::move(read);
  return ok;
}

}  // namespace

bool ReadMinidumpFile(const std::string &path, std::string &bytes) {
  // A link as the last path component makes open fail, and ReadOpened turns the negative
  // descriptor into false.
  return ReadOpened(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC), true, bytes);
}

bool ReadRegularFile(const std::string &path, std::string &bytes) {
  // Any owner is accepted here, but a folder or a device is still refused by the regular-file
  // check.
  return ReadOpened(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC), false, bytes);
}

}  // namespace breakpad
