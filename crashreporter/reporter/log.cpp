// The crash reporter's log: level, output and channel state, the channel
// registry and log lines.
#include <velmont/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>

#include <velmont/base/files.h>
#include <velmont/base/osutils.h>

namespace Velmont {

namespace {

// An output stream appending to a file descriptor it owns.  Each line is
// flushed at its end in one write when it fits the buffer, so lines of
// processes sharing the file do not mix.
class FileOutput : public std::ostream {
 public:
  // The base class is built before buffer_ and gets the address of a member not yet constructed,
  // which it just stores.
  explicit FileOutput(int fd) : std::ostream(&buffer_), buffer_(fd) {}

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd) : fd_(fd) { setp(bytes_, bytes_ + sizeof bytes_); }
    ~Buffer() override {
      Drain();
      close(fd_);
    }

   protected:
    // Runs when the 8192 bytes are full; Drain empties them, so c has room. A line of 20000 bytes
    // goes out in pieces of 8192, 8192 and 3616 bytes.
    int_type overflow(int_type c) override {
      if (!Drain())
        return traits_type::eof();
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
      }
      return traits_type::not_eof(c);
    }
    int sync() override { return Drain() ? 0 : -1; }

   private:
    // write may take part of the bytes or be interrupted by a signal, hence the loop. On another
    // failure the unsent bytes are dropped, as setp empties the buffer either way.
    bool Drain() {
      const char *p = pbase();
      bool ok = true;
      while (p < pptr()) {
        ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        p += n;
      }
      setp(bytes_, bytes_ + sizeof bytes_);
      return ok;
    }

    int fd_;
    char bytes_[8192];
  };

  Buffer buffer_;
};

// The process-wide state, under one lock.  Never destroyed: lines may be
// written while the process's static objects go.
struct State {
  // Not recursive: the public functions take it, and the helpers given a State expect it held and
  // must not lock it again. The channel registry's own mutex may be taken while this one is held,
  // not the other way round.
  std::mutex mutex;
  int32_t level = Log::Unset;
  std::string path;            // the kept log file path
  bool defaultRefused = false;  // path is a default in an unsafe folder
  std::string applicationName;
  // Null until first use; then it points to owned, std::cerr or a stream the caller keeps.
  std::ostream *current = nullptr;
  std::unique_ptr<FileOutput> owned;
  // plain lists the undecorated channels, so a channel is decorated by default.
  std::set<uint32_t> enabled, plain;
};

State &TheState() {
  static State *state = new State;
  return *state;
}

// Indexed by Log::Level, so the order must follow the enum.
const char *const kLevelNames[] = {"Quiet", "Error", "Warning", "Message", "Verbose"};

const char *LevelName(int32_t level) {
  return level >= 0 && level < 5 ? kLevelNames[level] : "";
}

void ReadLevelFromEnvironment(State &s) {
  std::string name;
  if (Base::GetEnvironmentValue("VELMONT_LOG_LEVEL", name)) {
    Log::Level level = Log::levelFromName(name);
    if (level != Log::Unset)
      s.level = level;
  }
}

// Settles an Unset level once. Error is the fallback, so "Message" with a capital in the variable
// leaves Error. The environment is not read here again until the level is set back to Unset.
int32_t CurrentLevel(State &s) {
  if (s.level == Log::Unset) {
    s.level = Log::Error;
    ReadLevelFromEnvironment(s);
  }
  return s.level;
}

// The folder of the default log file.  A folder anyone may write to gives
// the user's own subfolder "orvan-<uid>" of it (made 0700), which must be a
// folder, not a link, owned by the user; refused says when it is not.
std::string DefaultFolder(bool &refused) {
  std::string folder;
  if (!Base::GetEnvironmentValue("TEMP", folder) || folder.empty()) {
    if (!Base::GetEnvironmentValue("TMPDIR", folder) || folder.empty())
      folder = "/tmp";
  }
  struct stat st;
  // A folder that is missing or not writable by everyone is returned as it is. With mode 1777 the
  // 0002 bit is set, so /tmp and user id 1000 lead to /tmp/orvan-1000.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IWOTH))
    return folder;
  folder = Base::JoinPath(folder, "orvan-" + std::to_string(geteuid()));
  // EEXIST is normal from the second run on. lstat does not follow a link, so a link fails
  // S_ISDIR. An existing folder with mode 0755 gives 0755 & 077 = 055 and is tightened to 0700.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    refused = true;
  else if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
           ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0))
    refused = true;
  return folder;
}

// An empty s.path means that none is kept. A refused default is kept too, with defaultRefused
// beside it, so that CurrentStream can name it in the message without opening it.
std::string LogFilePath(State &s) {
  if (!s.path.empty())
    return s.path;
  std::string path;
  if (!Base::GetEnvironmentValue("VELMONT_LOG_FILE", path)) {
    bool refused = false;
    path = Base::JoinPath(DefaultFolder(refused), "velmont.log");
    s.defaultRefused = refused;
  }
  s.path = path;
  return path;
}

// Opens path for appending, never through a link; null when it cannot.
std::unique_ptr<FileOutput> OpenLogFile(const std::string &path) {
  // O_APPEND puts each write at the current end of the file, also when processes share it.
  // O_NOFOLLOW concerns the last part of the path, not the folders before it.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  return std::make_unique<FileOutput>(fd);
}

void ReportCannotOpen(const std::string &path) {
  std::cerr << "Velmont::Log Error cannot open " << path << " for writing " << std::endl;
}

std::ostream &CurrentStream(State &s) {
  if (s.current)
    return *s.current;
  // Set before the attempt, so a failure leaves standard error in place and is reported once, not
  // at each line.
  s.current = &std::cerr;
  std::string path = LogFilePath(s);
  if (path.empty())
    return *s.current;
  std::unique_ptr<FileOutput> file = s.defaultRefused ? nullptr : OpenLogFile(path);
  if (!file) {
    ReportCannotOpen(path);
    if (path.size() >= 260)
      std::cerr << "Possibly failing because log name is too long. In the Windows API maximum "
                   "length for a path is 260 characters (including null terminating char)."
                << std::endl;
    return *s.current;
  }
  s.owned = std::move(file);
  s.current = s.owned.get();
  return *s.current;
}

bool ChannelEnabled(const State &s, uint32_t channel) {
  return channel == 0 || s.enabled.count(channel) != 0;
}

// The prefix of a line starting now.
void WritePrefix(const State &s, std::ostream &out, int32_t level, uint32_t channel) {
  if (s.plain.count(channel)) {
    if (channel != 0)
      out << '[' << Log::ChannelRegistry::Instance().channelName(channel) << "] ";
    return;
  }
  // Application "app" and channel "net" give "[app/net Error][2019/04/02:15:38:47] "; without the
  // channel it starts "[app Error]", without the application "[net Error]".
  out << '[';
  bool named = !s.applicationName.empty();
  if (named)
    out << s.applicationName;
  if (channel != 0)
    out << (named ? "/" : "") << Log::ChannelRegistry::Instance().channelName(channel) << ' ';
  else if (named)
    out << ' ';
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm t = {};
  // Fills a struct of this call, where localtime would share one between threads. tm_year counts
  // from 1900 and tm_mon from 0, so 119 and 3 print as 2019/04.
  localtime_r(&now, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%d/%02d/%02d:%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  out << LevelName(level) << "][" << stamp << "] ";
}

}  // namespace

// ---- Level ------------------------------------------------------------------

Log::Level Log::level() {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<Level>(CurrentLevel(s));
}

// The environment is applied second, so a level it names wins over the argument.
void Log::setLevel(int32_t level, bool applyEnvironment) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.level = level;
  if (applyEnvironment)
    ReadLevelFromEnvironment(s);
}

void Log::setLevel(const std::string &name, bool applyEnvironment) {
  setLevel(levelFromName(name), applyEnvironment);
}

// Must not take the state lock: ReadLevelFromEnvironment calls it with the mutex held.
Log::Level Log::levelFromName(const std::string &name) {
  static const struct {
    const char *name;
    Level level;
  } kNames[] = {{"quiet", Quiet},     {"error", Error},     {"warning", Warning},
                {"message", Message}, {"verbose", Verbose}, {"all", Verbose}};
  for (const auto &entry : kNames) {
    if (name == entry.name)
      return entry.level;
  }
  return Unset;
}

void Log::readLevelFromEnvironment() {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  ReadLevelFromEnvironment(s);
}

// ---- Output -----------------------------------------------------------------

std::string Log::logFilePath() {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return LogFilePath(s);
}

// The lock ends with the call, so the reference must not be used after setLogFile or setStream,
// which can destroy the stream behind it.
std::ostream &Log::stream() {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return CurrentStream(s);
}

void Log::setLogFile(const std::string &path) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Opened before the state changes, so on failure the old output goes on.
  std::unique_ptr<FileOutput> file = OpenLogFile(path);
  if (!file) {
    ReportCannotOpen(path);
    return;
  }
  s.path = path;
  s.defaultRefused = false;
  // This destroys the old file, which drains and closes it, so current must be set again before
  // the lock is released.
  s.owned = std::move(file);
  s.current = s.owned.get();
}

// Keeps just the address, so the stream must outlive the lines written to it. With the path
// cleared, logFilePath asks the environment again.
void Log::setStream(std::ostream &stream) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.path.clear();
  s.defaultRefused = false;
  s.owned.reset();
  s.current = &stream;
}

void Log::setApplicationName(const std::string &name) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.applicationName = name;
}

// ---- Channels ---------------------------------------------------------------

void Log::enableChannel(Channel channel) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Channel 0 needs no entry, as ChannelEnabled lets it through; disabling it has no effect for
  // the same reason.
  if (channel != 0)
    s.enabled.insert(channel);
}

void Log::disableChannel(Channel channel) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.enabled.erase(channel);
}

bool Log::isChannelEnabled(Channel channel) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return ChannelEnabled(s, channel);
}

void Log::setChannelDecorated(Channel channel, bool decorated) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (decorated)
    s.plain.erase(channel);
  else
    s.plain.insert(channel);
}

bool Log::isChannelDecorated(Channel channel) {
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.plain.count(channel) == 0;
}

// ---- Channel registry -------------------------------------------------------

Log::ChannelRegistry::ChannelRegistry() {
  // The empty name takes number 0, so the first name registered after it gets 1. names_ points at
  // the keys of ids_, which a std::map does not move when it grows.
  auto entry = ids_.emplace(std::string(), 0).first;
  names_.push_back(&entry->first);
}

Log::ChannelRegistry &Log::ChannelRegistry::Instance() {
  static ChannelRegistry *registry = new ChannelRegistry;
  return *registry;
}

Log::Channel Log::ChannelRegistry::registerChannel(const std::string &name) {
  if (name.empty())
    return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ids_.find(name);
  if (found != ids_.end())
    return found->second;
  // The length of names_ is the index that push_back fills next, so these two steps belong
  // together under one lock.
  auto entry = ids_.emplace(name, static_cast<uint32_t>(names_.size())).first;
  names_.push_back(&entry->first);
  return entry->second;
}

Log::Channel Log::ChannelRegistry::channelId(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ids_.find(name);
  return found == ids_.end() ? 0 : found->second;
}

// The reference outlasts the lock: it is a map key, or the static kNone for an unknown number.
const std::string &Log::ChannelRegistry::channelName(Channel channel) const {
  static const std::string kNone;
  std::lock_guard<std::mutex> lock(mutex_);
  return channel < names_.size() ? *names_[channel] : kNone;
}

void Log::ChannelRegistry::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // names_ goes first because it points into the keys that ids_ frees.
  names_.clear();
  ids_.clear();
}

std::ostream &operator<<(std::ostream &os, Log::Channel channel) {
  return os << Log::ChannelRegistry::Instance().channelName(channel);
}

// ---- Lines ------------------------------------------------------------------

Log::Line::Line(Level level, Channel channel) {
  // The lock is released when the constructor ends, so a piece inserted later may itself log
  // without a deadlock.
  State &s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // At level Warning (2) an Error (1) line passes and a Message (3) line does not.
  if (level > CurrentLevel(s) || !ChannelEnabled(s, channel))
    return;
  text_ = std::make_unique<std::ostringstream>();
  WritePrefix(s, *text_, level, channel);
}

Log::Line::~Line() {
  if (!text_)
    return;
  // An exception leaving this destructor would end the process.
  try {
    *text_ << '\n';
    std::string whole = text_->str();
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The output is looked up now, not when the line began, so a setLogFile in between counts. For
    // a log file the flush reaches Buffer::sync, which sends the line.
    CurrentStream(s) << whole << std::flush;
  } catch (...) {
    // A log line that cannot be written is dropped.
  }
}

}  // namespace Velmont
