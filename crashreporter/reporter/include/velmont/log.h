// The crash reporter's diagnostic log: lines with a level and a channel,
// written when the level is within the current log level and the channel is
// enabled, each starting with a bracketed prefix of the level and the local
// time.  Lines go to a log file opened on first use, or to standard error
// when it cannot be opened.
//
//   Log::Line(Log::Warning) << "text " << 42;
//
// Outside choices: "VELMONT_LOG_LEVEL" (a level name) and "VELMONT_LOG_FILE"
// (the file; set but empty: standard error).  The default file is
// "velmont.log" in the folder "TEMP" names, else in TMPDIR or "/tmp"; in a
// folder anyone may write to, in the user's own subfolder "orvan-<uid>" of
// it.  A log file is never opened through a symbolic link.
//
// Every line is collected whole and written in one piece under one
// process-wide lock, so lines of several threads never mix.
#ifndef VELMONT_LOG_H
#define VELMONT_LOG_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Velmont {

class Log {
 public:
  enum Level : int32_t { Quiet = 0, Error = 1, Warning = 2, Message = 3, Verbose = 4, Unset = 5 };

  // A channel number; 0 is the unnamed default channel.  Written to a
  // stream, a channel writes its registered name.
  class Channel {
   public:
    constexpr Channel(uint32_t id = 0) : id_(id) {}
    constexpr operator uint32_t() const { return id_; }

   private:
    uint32_t id_;
  };

  Log() = delete;

  // ---- Level ----
  // The current level; when it is Unset, it first becomes Error and then
  // what "VELMONT_LOG_LEVEL" names.
  static Level level();
  // Sets the level (a name: as levelFromName reads it, so an unknown name
  // sets Unset), then, when asked, applies "VELMONT_LOG_LEVEL".
  static void setLevel(int32_t level, bool applyEnvironment);
  static void setLevel(const std::string &name, bool applyEnvironment);
  // "quiet", "error", "warning", "message", "verbose" or "all" (exact
  // case); Unset for any other text.
  static Level levelFromName(const std::string &name);
  // The level "VELMONT_LOG_LEVEL" names, when it names one.
  static void readLevelFromEnvironment();

  // ---- Output ----
  // The log file path: the one kept, else "VELMONT_LOG_FILE" when set (even
  // to ""), else the default file.  A non-empty path is kept.
  static std::string logFilePath();
  // The current output, chosen on first use: the log file, or standard
  // error (with a message saying why, once) when it cannot be opened.
  static std::ostream &stream();
  // Opens path for appending; on success it becomes the kept path and the
  // output (the file used before is closed).  On failure a message goes to
  // standard error and nothing changes.
  static void setLogFile(const std::string &path);
  // Makes a stream the caller keeps the output; drops the kept path and
  // closes the log file.
  static void setStream(std::ostream &stream);
  // Shown in every decorated prefix.
  static void setApplicationName(const std::string &name);

  // ---- Channels ----
  // Channel 0 is always enabled; the others only once enabled.
  static void enableChannel(Channel channel);
  static void disableChannel(Channel channel);
  static bool isChannelEnabled(Channel channel);
  // A plain channel's lines carry no level or time (channel 0: no prefix).
  static void setChannelDecorated(Channel channel, bool decorated);
  static bool isChannelDecorated(Channel channel);

  // Channel names and numbers, numbered in registration order.
  class ChannelRegistry {
   public:
    static ChannelRegistry &Instance();
    // The name's number, registered with the next number when new; 0 for "".
    Channel registerChannel(const std::string &name);
    // The number of a registered name, else 0.
    Channel channelId(const std::string &name) const;
    // The name of a number handed out, else "" (valid until clear).
    const std::string &channelName(Channel channel) const;
    // Forgets every name, that of channel 0 included.
    void clear();

   private:
    ChannelRegistry();

    mutable std::mutex mutex_;
    std::map<std::string, uint32_t> ids_;
    std::vector<const std::string *> names_;  // by number, into ids_
  };

  // One log statement: active when its level is within the current level
  // and its channel is enabled; an active line writes its prefix, the
  // pieces given to it and a line end.
  class Line {
   public:
    explicit Line(Level level, Channel channel = 0);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    template <class T>
    Line &operator<<(const T &piece) {
      if (text_)
        *text_ << piece;
      return *this;
    }
    Line &operator<<(std::ostream &(*manipulator)(std::ostream &)) {
      if (text_)
        *text_ << manipulator;
      return *this;
    }
    bool active() const { return text_ != nullptr; }

   private:
    std::unique_ptr<std::ostringstream> text_;  // null for an inactive line
  };
};

std::ostream &operator<<(std::ostream &os, Log::Channel channel);

}  // namespace Velmont

#endif
