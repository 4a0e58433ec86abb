/*
 * Supplies the log with counted message objects and a text function, and records what the log
 * prints. The log makes messages through NewLogTestMessage, fills them through the method table
 * and turns them into text with LogTestMessageText. A global counter follows creation and
 * deletion, and LogFixture expects it at zero once the log has shut down. PrintCapture receives
 * its lines through one file-wide pointer, because the print function carries no user data.
 */
#include "logsupport.h"

#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>

std::atomic<int32_t> gLogTestMessages{0};

namespace {

const GUID kMessageIID = {0xDDDBF46A, 0x0865, 0x4AB7, {0x99, 0x62, 0x72, 0xE7, 0xB4, 0x77, 0xFD, 0x22}};

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  if (GUIDCompare(iid, &kMessageIID) == 0) {
    LogTestMessage::Of(self)->refs++;
    *out = self;
    return 0;
  }
  *out = nullptr;
  return KXe_NOINTERFACE;
}

int32_t AddRef(XObject self) { return ++LogTestMessage::Of(self)->refs; }

// The new count is kept in n because m may be gone by the time it is returned.
int32_t Release(XObject self) {
  LogTestMessage *m = LogTestMessage::Of(self);
  int32_t n = --m->refs;
  if (n == 0) {
    delete m;
    gLogTestMessages--;
  }
  return n;
}

KxResult Code(XObject self) { return LogTestMessage::Of(self)->code; }

KxResult SetCode(XObject self, KxResult code) {
  LogTestMessage::Of(self)->code = code;
  return 0;
}

KxResult Select(XObject self, const char *table, const char *key, int32_t number) {
  LogTestMessage *m = LogTestMessage::Of(self);
  m->table = table ? table : "";
  m->key = key ? key : "";
  m->number = number;
  return 0;
}

// Arguments are numbered from 1: index 1 lands in args[0] and index 4 in args[3], while 0 or 5 is
// refused and stores nothing. Null text becomes an empty argument.
KxResult Argument(XObject self, int32_t index, const char *text) {
  if (index < 1 || index > 4)
    return (KxResult)0x80000015u;
  LogTestMessage::Of(self)->args[index - 1] = text ? text : "";
  return 0;
}

// Restores the values of a new message but leaves the reference count alone; resets keeps rising,
// so a test can see a message being reused.
KxResult Reset(XObject self) {
  LogTestMessage *m = LogTestMessage::Of(self);
  m->code = 0;
  m->table.clear();
  m->key.clear();
  m->number = -1;
  for (auto &a : m->args)
    a.clear();
  m->resets++;
  return 0;
}

KxResult Unused(XObject) { return KXe_NOTIMPL; }

XCOMMethod gMethods[] = {(XCOMMethod)Query,   (XCOMMethod)AddRef,  (XCOMMethod)Release,
                         (XCOMMethod)Code,    (XCOMMethod)SetCode, (XCOMMethod)Select,
                         (XCOMMethod)Unused,  (XCOMMethod)Unused,  (XCOMMethod)Argument,
                         (XCOMMethod)Unused,  (XCOMMethod)Reset};

std::vector<std::string> *gLines = nullptr;

}  // namespace

XObject NewLogTestMessage() {
  LogTestMessage *m = new LogTestMessage;
  m->pair.methods = gMethods;
  m->pair.instance = m;
  gLogTestMessages++;
  return &m->pair;
}

// Empty arguments are left out without a gap: table "t", key "k", number 3 and arguments "a", "",
// "c" give "t:k#3 a c".
KxResult LogTestMessageText(XObject message, DString *text, LogEntry, void *) {
  LogTestMessage *m = LogTestMessage::Of(message);
  std::string s = m->table + ":" + m->key + "#" + std::to_string(m->number);
  for (const auto &a : m->args)
    if (!a.empty())
      s += " " + a;
  DStringSet(text, s.c_str());
  return 0;
}

void InstallLogTestMessages() { LogSetMessageObjFuncs(NewLogTestMessage, LogTestMessageText); }

void LogFixture::SetUp() {
  ASSERT_EQ(LogStartup(), 1);
  InstallLogTestMessages();
}

void LogFixture::TearDown() {
  // The count is read after the shutdown, so that messages the log holds until then are not taken
  // for leaks.
  LogShutdown();
  EXPECT_EQ(gLogTestMessages.load(), 0);
}

PrintCapture::PrintCapture() {
  // Set before the function is installed, so the first line already has a place to go. There is
  // one such pointer, so use one capture at a time.
  gLines = &lines;
  LogSetPrintLineFunc(&PrintCapture::Collect);
}

PrintCapture::~PrintCapture() {
  LogSetPrintLineFunc(nullptr);
  gLines = nullptr;
}

int32_t PrintCapture::Collect(const char *line, const char *root) {
  if (gLines)
    gLines->push_back(std::string(root ? root : "(null)") + "|" + (line ? line : ""));
  return 0;
}

std::string PrintCapture::Joined() const {
  std::string all;
  for (const auto &l : lines)
    all += l;
  return all;
}

std::vector<std::string> EntryTexts(LogSubSystem subsystem) {
  std::vector<std::string> texts;
  uint32_t n = LogSubSystemEntryCount(subsystem);
  for (uint32_t i = 0; i < n; i++)
    texts.push_back(LogEntryMessage(LogSubSystemPeekEntryByIndex(subsystem, i)));
  return texts;
}

std::vector<std::string> ChildTexts(LogEntry entry) {
  std::vector<std::string> texts;
  uint32_t n = LogEntryChildCount(entry);
  for (uint32_t i = 0; i < n; i++)
    texts.push_back(LogEntryMessage(LogEntryPeekChildByIndex(entry, i)));
  return texts;
}
