// Test support for the event log: the host's message objects (foreign
// objects with the message interface and the text function the host would
// install), a recorder of the print-line function's lines, and readers of a
// subsystem's entries.
#ifndef BREVIK_TESTS_LOGSUPPORT_H
#define BREVIK_TESTS_LOGSUPPORT_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include <brevik/log.h>
#include <gtest/gtest.h>

// A message object: the code, the selected text and its arguments; it is
// deleted at its last release.
struct LogTestMessage {
  XObjectPair pair;
  std::atomic<int32_t> refs{1};
  KxResult code = 0;
  std::string table, key;
  int32_t number = -1;
  std::string args[4];
  int32_t resets = 0;
  static LogTestMessage *Of(XObject self) { return static_cast<LogTestMessage *>(self->instance); }
};

// Message objects alive now.
extern std::atomic<int32_t> gLogTestMessages;

// The constructor and text function ("table:key#number arg1 arg2 ..."),
// and their installation (LogSetMessageObjFuncs).
XObject NewLogTestMessage();
KxResult LogTestMessageText(XObject message, DString *text, LogEntry entry, void *extra);
void InstallLogTestMessages();

// Collects the lines handed to the print-line function while alive (as
// "root|line"); the default function is put back at the end.
class PrintCapture {
 public:
  PrintCapture();
  ~PrintCapture();
  PrintCapture(const PrintCapture &) = delete;
  PrintCapture &operator=(const PrintCapture &) = delete;
  std::vector<std::string> lines;
  std::string Joined() const;

 private:
  static int32_t Collect(const char *line, const char *root);
};

// A test that starts the log with these message objects and stops it
// again, checking that no message object is left alive.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The messages of a subsystem's entries, oldest first (main thread).
std::vector<std::string> EntryTexts(LogSubSystem subsystem);
// The messages of an entry's children.
std::vector<std::string> ChildTexts(LogEntry entry);

#endif
