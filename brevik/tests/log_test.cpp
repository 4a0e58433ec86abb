// The event log: the subsystem registry and its lists, entries and their
// trees, the announcements on "logglobal", console and file output,
// exception messages, the monitor, info blocks, plug-in servers' subsystems
// and blocks, and the log service.  Every test starts and stops the log, so
// each begins with an empty registry.
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/value.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "logsupport.h"
#include "testfiles.h"

namespace {

// The tests reach slots through these ids. The service id goes to GlobalService, the listener,
// block and monitor ids are the single id that each stand-up object's query slot accepts, and
// kValue2IID is asked of an exported value to read its text.
const GUID kServiceIID = {0x0BC355C2, 0x5E6B, 0x49EF, {0xB3, 0x68, 0x60, 0x0D, 0x9F, 0x26, 0xF5, 0x43}};
const GUID kListenerIID = {0xC5FD260B, 0xCAB7, 0x4283, {0xB8, 0x76, 0x23, 0x14, 0x14, 0x4A, 0xE8, 0x3A}};
const GUID kBlockIID = {0xB9AEE11A, 0x3501, 0x4DC2, {0x90, 0xA6, 0x41, 0xF2, 0x43, 0x58, 0x56, 0xC6}};
const GUID kMonitorIID = {0x2B514D4C, 0x5142, 0x4687, {0xBC, 0xEF, 0xB0, 0xFD, 0x44, 0xA3, 0x31, 0x46}};
const GUID kValue2IID = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};

// The host, the value types and the log's object types stay up for the
// whole program; the log itself is started by each test.
int32_t DefineLogTypes() {
  // One start followed at once by a stop is enough to define the types, and it leaves the log down
  // so that a test can start it itself. If the start fails, 0 is returned and the stop is not
  // called.
  if (!LogStartup())
    return 0;
  LogShutdown();
  return 1;
}

int32_t Start() {
  // The types step has no undo function because DefineLogTypes has already stopped the log it
  // started. Stop therefore undoes just the host and then MT, the reverse of their order here.
  return StartInOrder({{MTStartup, MTShutdown}, {DefineLogTypes, nullptr}, {HostStartup, HostShutdown}});
}
void Stop() {
  HostShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// Turns either argument of an announcement into text. Whatever does not report the type
// "logsubsystem", including an object without a type name, is read as an entry, so pass nothing
// but subsystems and entries.
std::string Name(XObject object) {
  const char *type = XObjectType(object);
  if (type && std::string(type) == "logsubsystem")
    return LogSubSystemName(object);
  return LogEntryMessage(object);
}

// The announcements on "logglobal" as "code first second" lines.
struct Announcements {
  std::vector<std::string> lines;
  // The object's own address is the key: Listen casts it back to find the lines, and the
  // destructor detaches by it. An attached Announcements must therefore stay where it is and not
  // be copied. Create it after any set-up whose announcements should not be recorded.
  Announcements() { GlobalPortAttach("logglobal", this, Listen); }
  ~Announcements() { GlobalPortDetach("logglobal", this); }
  static void Listen(void *key, void *, uint32_t event, uint64_t data) {
    char code[16];
    snprintf(code, sizeof code, "%x", event);
    std::string line = code;
    // The registration event carries the subsystem itself in its data, while the other events
    // carry a pointer to a LogEventPair. The code is written in hex without a prefix, so adding
    // entry "one" to render becomes "2010 render one".
    if (event == LOG_EVENT_REGISTERED) {
      line += " " + Name((XObject)(uintptr_t)data);
    } else {
      const LogEventPair *p = (const LogEventPair *)(uintptr_t)data;
      line += " " + Name(p->first) + " " + Name(p->second);
    }
    static_cast<Announcements *>(key)->lines.push_back(line);
  }
  int Count(const std::string &prefix) const {
    int n = 0;
    // This matches prefixes, not whole lines. "2030" counts drops from any list and "2030 render
    // entry 0" just one entry's, but "2030 render entry 1" would also match entry 10 and entry
    // 128.
    for (const auto &l : lines)
      n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

class LogTest : public LogFixture {};

// Makes an entry that belongs to no subsystem yet, through slot 13 of the log service, which the
// LogMessage calls give no way to do. The caller owns the returned reference and must release it,
// even after adding the entry to a list.
LogEntry NewEntry(uint32_t type, const char *text) {
  XObject service = GlobalService(&kServiceIID);
  XObject entry = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, 13, KxResult (*)(XObject, uint32_t, const char *, XObject *))(
                service, type, text, &entry),
            0);
  XObjectRelease(service);
  return entry;
}

// Calls the subsystem's add slot directly, so that a test sees the result code of a refused add.
KxResult Add(XObject target, LogEntry entry) {
  return XCOM_METHOD(target, 3, LogSubAddFunc)(target, entry);
}

// ---- Registry and lists ------------------------------------------------------------------

TEST_F(LogTest, RegistryKeepsTheFirstOfTwoNames) {
  // Attached before the first registration, because the test expects to hear that one and nothing
  // from the two refused attempts.
  Announcements heard;
  LogSubSystem cache = LogRegisterSubSystem("Cache");
  ASSERT_NE(cache, nullptr);
  {
    // The refusal returns null whether or not the "logsys" debug switch is on; the switch decides
    // only whether the message is written. With it off, even a capture at DB_VERBOSE sees nothing.
    DBselect("logsys", DB_ON);
    DbCapture db(DB_ERROR);
    EXPECT_EQ(LogRegisterSubSystem("Cache"), nullptr);
    EXPECT_TRUE(db.contains("LogSubSystem_Create():  Subsystem already registered -- Cache\n"));
    DBselect("logsys", DB_OFF);
    DbCapture quiet(DB_VERBOSE);
    EXPECT_EQ(LogRegisterSubSystem("Cache"), nullptr);
    EXPECT_FALSE(quiet.contains("already registered"));
  }
  EXPECT_EQ(heard.lines, std::vector<std::string>{"1000 Cache"});
  EXPECT_STREQ(LogSubSystemName(cache), "Cache");
  // "logsys" and "exception" come with the log; the master is not listed.
  EXPECT_EQ(LogSubSystemCount(), 3);
  // Lookups by name, by index and of the master return a reference that the caller releases. The
  // pointer from LogRegisterSubSystem is used throughout these tests without a release.
  LogSubSystem found = LogSubSystemLookup("Cache");
  EXPECT_EQ(found, cache);
  XObjectRelease(found);
  EXPECT_EQ(LogSubSystemLookup("cache"), nullptr);  // names are exact
  // Indexes start at 0 and a new subsystem goes to the end, so with three registered, Cache is at
  // 2 and index 3 gives null.
  LogSubSystem last = LogSubSystemByIndex(2);
  EXPECT_EQ(last, cache);
  XObjectRelease(last);
  EXPECT_EQ(LogSubSystemByIndex(3), nullptr);
  LogSubSystem master = LogSubSystemMaster();
  EXPECT_STREQ(LogSubSystemName(master), "master");
  // The master holds every entry of enabled subsystems, "Log system started" first.
  EXPECT_EQ(EntryTexts(master), std::vector<std::string>{"Log system started"});
  XObjectRelease(master);
}

TEST_F(LogTest, FullListsDropTheOldestAnnounced) {
  LogSubSystem render = LogRegisterSubSystem("render");
  LogSubSystem master = LogSubSystemMaster();
  // Removes "Log system started", so that both lists begin empty and fill in step. Left in place,
  // it would make the master drop two entries instead of one, and the count of "2030" lines below
  // would be 3.
  LogSubSystemClearAll(master);
  Announcements heard;
  // A list holds 128 entries by default. Messages 0 to 127 fill both lists and message 128 pushes
  // entry 0 out of each, which gives one "2030" for render and one for the master.
  for (int i = 0; i < 129; i++)
    LogMessage(render, LOG_TYPE_INFO, "entry %d", i);
  EXPECT_EQ(LogSubSystemEntryCount(render), 128u);
  EXPECT_EQ(LogSubSystemEntryCount(master), 128u);
  // An add is announced for the subsystem it was made on and not again for the master, although
  // the master lists the entry too. Drops are announced for both.
  EXPECT_EQ(heard.Count("2010 render"), 129);
  ASSERT_EQ(heard.Count("2030"), 2);
  EXPECT_EQ(heard.Count("2030 render entry 0"), 1);
  EXPECT_EQ(heard.Count("2030 master entry 0"), 1);
  EXPECT_EQ(EntryTexts(render).front(), "entry 1");
  LogEntry current = LogSubSystemCurrentEntry(render);
  EXPECT_STREQ(LogEntryMessage(current), "entry 128");
  XObjectRelease(current);

  heard.lines.clear();
  // Lowering the maximum trims the list at once from the old end: of entries 1 to 128, the ten
  // from 119 to 128 remain.
  EXPECT_EQ(LogSubSystemSetMax(render, 10), 1);
  EXPECT_EQ(LogSubSystemMax(render), 10u);
  EXPECT_EQ(LogSubSystemEntryCount(render), 10u);
  EXPECT_EQ(EntryTexts(render).front(), "entry 119");
  EXPECT_TRUE(heard.lines.empty());  // dropped without announcements
  // A maximum of 0 is refused and the old one stays. The plain function reports this as 0, the
  // slot as LOG_E_RANGE.
  EXPECT_EQ(LogSubSystemSetMax(render, 0), 0);
  EXPECT_EQ(XCOM_METHOD(render, LOGSUB_SLOT_SETMAX, LogSubSetMaxFunc)(render, 0), LOG_E_RANGE);
  EXPECT_EQ(LogSubSystemMax(render), 10u);
  // With ten entries the last index is 9, so 10 is the first one out of range. The slot returns an
  // error code, and the peek function returns null.
  LogEntry none = nullptr;
  EXPECT_EQ(XCOM_METHOD(render, LOGSUB_SLOT_BYINDEX, LogSubByIndexFunc)(render, 10, &none), LOG_E_RANGE);
  EXPECT_EQ(LogSubSystemPeekEntryByIndex(render, 10), nullptr);
  XObjectRelease(master);
}

TEST_F(LogTest, EntriesAttachOnce) {
  LogSubSystem render = LogRegisterSubSystem("render");
  LogSubSystem other = LogRegisterSubSystem("other");
  Announcements heard;
  LogEntry e = NewEntry(LOG_TYPE_INFO, "one");
  EXPECT_EQ(LogEntrySubSystemCount(e), 0u);
  EXPECT_EQ(Add(render, e), 0);
  // An entry has one place for life: once attached, it is refused by its own subsystem, by another
  // one, and as a rolling entry. None of these refusals is announced.
  EXPECT_EQ(Add(render, e), LOG_E_ATTACHED);
  EXPECT_EQ(Add(other, e), LOG_E_ATTACHED);
  EXPECT_EQ(XCOM_METHOD(other, LOGSUB_SLOT_SETROLLING, LogSubAddFunc)(other, e), LOG_E_ATTACHED);
  // The owner list names render alone. The master also lists the entry but does not count as one
  // of its subsystems, so index 1 gives null.
  LogSubSystem owner = LogEntrySubSystemByIndex(e, 0);
  EXPECT_EQ(owner, render);
  XObjectRelease(owner);
  EXPECT_EQ(LogEntrySubSystemByIndex(e, 1), nullptr);
  // The list has its own hold on the entry, so giving up the caller's reference does not remove
  // it: render still counts one entry further down.
  XObjectRelease(e);

  // A rolling entry replaces the last one; it is not listed and can not be added.
  LogEntry roll = LogRollMessageSimple(render, LOG_TYPE_INFO, "first roll");
  ASSERT_NE(roll, nullptr);
  EXPECT_EQ(Add(render, roll), LOG_E_ATTACHED);
  LogRollMessage(render, LOG_TYPE_INFO, "roll %d", 2);
  LogEntry now = LogSubSystemRolling(render);
  EXPECT_STREQ(LogEntryMessage(now), "roll 2");
  XObjectRelease(now);
  EXPECT_EQ(LogSubSystemEntryCount(render), 1u);
  EXPECT_EQ(LogRollClear(render), 0);
  EXPECT_EQ(LogSubSystemRolling(render), nullptr);
  EXPECT_EQ(LogRollMessage(nullptr, LOG_TYPE_INFO, "x"), nullptr);
  // Replacing "first roll" is announced just as the arrival of "roll 2". The "2130" line comes
  // from LogRollClear and names the entry that was cleared. The call with a null subsystem logs
  // nothing and so adds no line.
  std::vector<std::string> want = {"2010 render one", "2110 render first roll", "2110 render roll 2",
                                   "2130 render roll 2"};
  EXPECT_EQ(heard.lines, want);

  // Children take the tree's subsystem; an entry never goes under its own tree.
  heard.lines.clear();
  // The tree is built before its root is attached, so that the test can watch the subsystem reach
  // the entries below. The parent comes from NewEntry and is released at the end; the children
  // come from the message functions and are not.
  LogEntry parent = NewEntry(LOG_TYPE_INFO, "parent");
  LogEntry child = LogSubMessage(parent, LOG_TYPE_INFO, "child %s", "a");
  LogEntry grandchild = LogSubMessageSimple(child, LOG_TYPE_INFO, "grandchild");
  // The parent is already above the grandchild, so this would close a loop, and it is refused as a
  // bad argument. The next call offers a child that already hangs under a parent, which is the
  // other error, LOG_E_ATTACHED.
  EXPECT_EQ(XCOM_METHOD(grandchild, LOGENTRY_SLOT_ADDCHILD, LogEntryAddChildFunc)(grandchild, parent),
            KXe_BADARG);
  EXPECT_EQ(XCOM_METHOD(parent, LOGENTRY_SLOT_ADDCHILD, LogEntryAddChildFunc)(parent, child),
            LOG_E_ATTACHED);
  EXPECT_EQ(LogEntrySubSystemCount(grandchild), 0u);
  // Attaching the root attaches the whole tree: the grandchild's subsystem count goes from 0 to 1
  // without a call on it.
  EXPECT_EQ(Add(render, parent), 0);
  EXPECT_EQ(LogEntrySubSystemCount(grandchild), 1u);
  EXPECT_EQ(ChildTexts(parent), std::vector<std::string>{"child a"});
  LogSubMessageSimple(parent, LOG_TYPE_INFO, "late child");
  // A "2020" line names the child first and its parent second, and is sent even while the tree has
  // no subsystem. Adding the tree sends one "2010" for its root and none for the entries under it.
  want = {"2020 child a parent", "2020 grandchild child a", "2010 render parent",
          "2020 late child parent"};
  EXPECT_EQ(heard.lines, want);
  XObjectRelease(parent);
}

TEST_F(LogTest, DisabledNamesKeepEntriesButSkipTheRest) {
  // "io-status" was disabled at start-up, before anything registered it.
  EXPECT_EQ(LogSysIsLoggingEnabled("io-status"), 0);
  EXPECT_EQ(LogSysIsLoggingEnabled("never-named"), 1);
  // The console flag is on before the disabled subsystem logs, so that the missing output can be
  // put down to the disabled name and not to the flag.
  LogToConsoleSet(1);
  PrintCapture printed;
  LogSubSystem io = LogRegisterSubSystem("io-status");
  // Registering a subsystem does not enable its name; the earlier choice holds.
  EXPECT_EQ(LogSysIsLoggingEnabled("io-status"), 0);
  LogSubSystem master = LogSubSystemMaster();
  // The master already holds the start message, so the test compares against this count instead of
  // a fixed number.
  uint32_t inMaster = LogSubSystemEntryCount(master);
  Announcements heard;
  LogMessageSimple(io, LOG_TYPE_INFO, "quiet\n");
  EXPECT_EQ(EntryTexts(io), std::vector<std::string>{"quiet\n"});
  EXPECT_EQ(LogSubSystemEntryCount(master), inMaster);
  EXPECT_TRUE(heard.lines.empty());
  EXPECT_TRUE(printed.lines.empty());
  // Enabling works from here on and brings nothing forward: the master grows by one, for "heard",
  // while "quiet" stays in io-status's own list alone.
  LogSysEnableLogging("io-status", 1);
  LogMessageSimple(io, LOG_TYPE_INFO, "heard\n");
  EXPECT_EQ(heard.lines, std::vector<std::string>{"2010 io-status heard\n"});
  EXPECT_EQ(printed.lines, std::vector<std::string>{"io-status|! (io-status) heard\n"});
  EXPECT_EQ(LogSubSystemEntryCount(master), inMaster + 1);
  LogToConsoleSet(0);
  XObjectRelease(master);
}

TEST_F(LogTest, ClearAllOnTheMasterOrByName) {
  LogSubSystem render = LogRegisterSubSystem("render");
  LogSubSystem mbin = LogRegisterSubSystem("MBin");
  LogSubSystem master = LogSubSystemMaster();
  LogMessageSimple(render, 1, "r1");
  LogMessageSimple(mbin, 1, "m1");
  // The MBin entry sits between the two render entries in the master, so clearing render has to
  // take out r1 and r2 around m1 and leave m1 in its place.
  LogMessageSimple(render, 1, "r2");
  Announcements heard;
  EXPECT_EQ(LogSubSystemClearAll(render), 0);
  EXPECT_EQ(LogSubSystemEntryCount(render), 0u);
  std::vector<std::string> want = {"Log system started", "m1"};
  EXPECT_EQ(EntryTexts(master), want);
  // The subsystem's own removals are all announced before the master's, oldest first in both, and
  // not entry by entry across the two lists.
  want = {"2030 render r1", "2030 render r2", "2030 master r1", "2030 master r2"};
  EXPECT_EQ(heard.lines, want);
  // Clearing the master reaches beyond its own list: MBin loses m1 as well, and that removal is
  // announced under MBin's name.
  EXPECT_EQ(LogSubSystemClearAll(master), 0);
  EXPECT_EQ(LogSubSystemEntryCount(master), 0u);
  EXPECT_EQ(LogSubSystemEntryCount(mbin), 0u);
  EXPECT_EQ(heard.Count("2030 MBin m1"), 1);
  XObjectRelease(master);
}

// ---- Entries -------------------------------------------------------------------------------

TEST_F(LogTest, PairsAndTheGettersOfEachClass) {
  LogSubSystem render = LogRegisterSubSystem("render");
  // The array is read as name and value in turn and ends at the first null, even one in a value's
  // place. "name" and "value" make the one pair, "second" has no value and is left out, and the
  // last two texts are never read.
  const char *pairs[] = {"name", "value", "second", nullptr, "never", "seen"};
  LogEntry e = LogPairsMessage(render, LOG_TYPE_WARNING, "desc", pairs);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(LogEntryClass(e), LOG_CLASS_PAIRS);
  EXPECT_EQ(LogEntryType(e), LOG_TYPE_WARNING);
  EXPECT_EQ(LogEntryPairsCount(e), 1u);
  EXPECT_STREQ(LogEntryPairsName(e, 0), "name");
  EXPECT_STREQ(LogEntryPairsValue(e, 0), "value");
  EXPECT_STREQ(LogEntryPairsValue(e, 1), "");
  EXPECT_STREQ(LogEntryDesc(e), "desc");
  // The plain getter turns the wrong class into an empty text. Call the slot, as below, to tell
  // that case from a message that really is empty.
  EXPECT_STREQ(LogEntryMessage(e), "");  // wrong class
  const char *text = nullptr;
  EXPECT_EQ(XCOM_METHOD(e, LOGENTRY_SLOT_MESSAGE, LogEntryTextOutFunc)(e, &text), LOG_E_CLASS);
  // Attached to a subsystem, setters belong to the main thread only; here they still work.
  EXPECT_EQ(XCOM_METHOD(e, LOGENTRY_SLOT_ADDPAIR, LogEntryAddPairFunc)(e, "late", "pair"), 0);
  EXPECT_EQ(LogEntryPairsCount(e), 2u);
  EXPECT_EQ(XCOM_METHOD(e, LOGENTRY_SLOT_SETSUBTITLE, LogEntrySetTextFunc)(e, "x"), LOG_E_CLASS);

  // Creation time: now, and its text is the C library's asctime form.
  time_t before = time(nullptr);
  LogEntry m = LogMessageSimple(render, LOG_TYPE_INFO, "timed");
  int64_t t = LogEntryTime(m);
  EXPECT_GE(t, (int64_t)before);
  EXPECT_LE(t, (int64_t)time(nullptr));
  time_t tt = (time_t)t;
  struct tm local;
  localtime_r(&tt, &local);
  char expect[64];
  // %e pads a one-digit day with a space, as asctime does, so the fifth of January reads "Jan  5"
  // in both. With %d it would read "Jan 05", and the test would fail on the first nine days of a
  // month.
  strftime(expect, sizeof expect, "%a %b %e %H:%M:%S %Y\n", &local);
  EXPECT_STREQ(LogEntryTimeString(m), expect);
  EXPECT_EQ(LogEntryChildCount(m), 0u);
  EXPECT_EQ(LogEntryChildByIndex(m, 0), nullptr);

  // A replaced message keeps its place and shows the new text and type.
  EXPECT_EQ(LogSysReplaceEntryMessage(m, 7, "replaced"), 0);
  EXPECT_STREQ(LogEntryMessage(m), "replaced");
  EXPECT_EQ(LogEntryType(m), 7u);
  EXPECT_EQ(LogSysReplaceEntryMessage(m, 7, nullptr), KXe_FAILED);
  EXPECT_EQ(LogSysReplaceEntryMessage(e, 7, "pairs"), LOG_E_CLASS);
}

// A listener object: every slot records "slot first second".
struct Listener {
  // The pair is what the log sees as the object. Its instance pointer leads the slot functions
  // back to the Listener and its list of calls.
  XObjectPair pair;
  std::vector<std::string> calls;
};
KxResult ListenerQuery(XObject self, const GUID *iid, XObject *out) {
  *out = GUIDCompare(iid, &kListenerIID) == 0 ? self : nullptr;
  return *out ? 0 : KXe_NOINTERFACE;
}
// Serves as both the add-reference and the release slot. The listener is a local of its test, so
// no count decides its life; it has to be detached before the test's scope ends.
int32_t ListenerRef(XObject) { return 1; }
KxResult HeardOne(XObject self, XObject s) {
  ((Listener *)self->instance)->calls.push_back("3 " + Name(s));
  return 0;
}
// A slot function is not told which slot it was called through, so each slot gets its own instance
// with the number built in.
template <int Slot>
KxResult HeardTwo(XObject self, XObject a, XObject b) {
  ((Listener *)self->instance)->calls.push_back(std::to_string(Slot) + " " + Name(a) + " " + Name(b));
  return 0;
}
// The position in this table is the slot number. Slots 0 to 2 are query, add reference and
// release, HeardOne is 3, and each HeardTwo<n> must stand at index n, or the recorded numbers
// would be wrong.
XCOMMethod gListenerMethods[] = {
    (XCOMMethod)ListenerQuery, (XCOMMethod)ListenerRef, (XCOMMethod)ListenerRef,
    (XCOMMethod)HeardOne,      (XCOMMethod)HeardTwo<4>, (XCOMMethod)HeardTwo<5>,
    (XCOMMethod)HeardTwo<6>,   (XCOMMethod)HeardTwo<7>, (XCOMMethod)HeardTwo<8>,
    (XCOMMethod)HeardTwo<9>};

TEST_F(LogTest, ListenerObjectsHearEverySlot) {
  Listener listener;
  listener.pair = {gListenerMethods, &listener};
  // The listener is attached before render is registered, or the first expected call, "3 render",
  // would be missed.
  ASSERT_GE(PortAttachAll(&listener.pair), 1);
  LogSubSystem render = LogRegisterSubSystem("render");
  LogSubSystemSetMax(render, 1);
  LogEntry parent = LogMessageSimple(render, 1, "a");
  LogSubMessageSimple(parent, 1, "child");
  LogMessageSimple(render, 1, "b");
  LogRollMessageSimple(render, 1, "roll");
  LogRollClear(render);
  PortDetachAll(&listener.pair);
  // The master keeps 128: only render's maximum of 1 drops "a".
  std::vector<std::string> want = {"3 render",   "4 render a",    "5 child a",    "6 render a",
                                   "4 render b", "7 render roll", "9 render roll"};
  // The full list makes room first: "6 render a" is heard before "4 render b". A child comes with
  // its parent second, as in "5 child a", and slots 7 and 9 report the rolling entry being set and
  // cleared.
  EXPECT_EQ(listener.calls, want);
}

// ---- Output --------------------------------------------------------------------------------

// An info block of a size and a name, shared by the output tests.
const LogInfoField kSizeFields[] = {
    {"size", "width", "integer"}, {"size", "height", "integer"}, {"name", nullptr, "string"},
    {nullptr, nullptr, nullptr}};

TEST_F(LogTest, ConsoleOutputFollowsTheFlags) {
  // The fields are size.width, size.height and name, in that order, and the messages below must
  // pass one argument for each in the same order.
  ASSERT_EQ(LogInfoBlockDefine("Size", kSizeFields), 1);
  LogSubSystem render = LogRegisterSubSystem("render");
  LogSubSystem mbin = LogRegisterSubSystem("MBin");
  PrintCapture printed;
  // The flag is looked at when the entry is logged. Turning it on afterwards does not print "off",
  // which is why the first expected line below is the next message.
  LogMessageSimple(render, 1, "off\n");  // the console flag is off
  EXPECT_TRUE(printed.lines.empty());
  LogToConsoleSet(1);
  // The markup code, byte 3 and "(b)", is taken out of the printed line while the words around it
  // stay. The opening parenthesis also ends the hex escape; a hex digit in its place would become
  // part of the byte.
  LogMessageSimple(render, 1, "both print \x03(b)markup\n");
  LogMessageSimple(mbin, 1, "mbin\n");
  std::vector<std::string> want = {"render|! (render) both print markup\n", "MBin|! (MBin) mbin\n"};
  EXPECT_EQ(printed.lines, want);

  // Once one subsystem has its own flag, only it prints.
  printed.lines.clear();
  EXPECT_NE(LogSubToConsoleSet(render, 1), 0);
  EXPECT_EQ(LogSubToConsole(render), 1);
  LogMessageSimple(render, 1, "render only\n");
  LogMessageSimple(mbin, 1, "not mbin\n");
  EXPECT_EQ(printed.lines, std::vector<std::string>{"render|! (render) render only\n"});

  // Info blocks print only where the subsystem's own flag is set; an unset
  // field ends the entry's console lines.
  printed.lines.clear();
  int32_t w = 640, h = 480;
  // The null leaves the name field unset, so the output stops after the height and has no line for
  // name. The title appears in parentheses under the block's name, and the description "the frame"
  // is not printed. MBin's block prints nothing, as MBin has no flag of its own.
  LogInfoBlockMessageDetailed(render, 1, "Size", "frame 1", "the frame", &w, &h, nullptr);
  LogInfoBlockMessage(mbin, 1, "Size", &w, &h, nullptr);
  want = {"render|! (render) Size\n",        "render|! (render)   (frame 1)\n",
          "render|! (render)  size.width\n", "render|! (render) :  640\n",
          "render|! (render)  size.height\n", "render|! (render) :  480\n"};
  EXPECT_EQ(printed.lines, want);

  // Debug-log entries go to the debug output, never to the print-line function.
  printed.lines.clear();
  {
    DbCapture db(DB_NORMAL);
    LogMessageSimple(render, LOG_TYPE_DEBUG, "dbg");
    EXPECT_EQ(db.text(), "! (render) Debug Log -- dbg\n");
  }
  EXPECT_TRUE(printed.lines.empty());
  // Giving MBin the only flag takes render's away, so render falls silent although the general
  // console flag is still on.
  EXPECT_NE(LogSubToConsoleSetOnly(mbin), 0);
  EXPECT_EQ(LogSubToConsole(render), 0);
  LogMessageSimple(render, 1, "quiet\n");
  EXPECT_TRUE(printed.lines.empty());
  // The reset drops the subsystems' own flags and leaves the general one on, so render prints
  // again without a new LogToConsoleSet.
  LogToConsoleReset();
  LogMessageSimple(render, 1, "all again\n");
  EXPECT_EQ(printed.lines, std::vector<std::string>{"render|! (render) all again\n"});
  LogToConsoleSet(0);

  // Rolling entries print with the rolling flag only.
  printed.lines.clear();
  LogRollMessageSimple(render, 1, "roll\n");
  EXPECT_TRUE(printed.lines.empty());
  // The general flag was turned off above, so this flag alone must be enough to print the second
  // roll.
  LogToConsoleRollingSet(1);
  LogRollMessageSimple(render, 1, "roll\n");
  EXPECT_EQ(printed.lines, std::vector<std::string>{"render|! (render) roll\n"});
  LogToConsoleRollingSet(0);
}

TEST_F(LogTest, LogFilesHoldTheExpectedText) {
  ScratchDir dir("logfiles");
  std::string sub = dir.Path("render.log"), all = dir.Path("master.log"),
              expected = dir.Path("expected.log");
  ASSERT_EQ(LogInfoBlockDefine("Size", kSizeFields), 1);
  LogSubSystem render = LogRegisterSubSystem("render");
  LogSubSystem mbin = LogRegisterSubSystem("MBin");
  // The second argument picks the file: 0 for ordinary entries, 1 for rolling ones. Setting the
  // first leaves the second closed. A null subsystem, as in the next call, means the master.
  ASSERT_EQ(LogSubToFileSet(render, 0, sub.c_str()), 1);
  ASSERT_EQ(LogSubToFileSet(nullptr, 0, all.c_str()), 1);
  EXPECT_EQ(LogSubToFile(render, 0), 1);
  EXPECT_EQ(LogSubToFile(render, 1), 0);
  // The folders do not exist, so the file can not be opened. The call returns 0 and MBin is left
  // without a file, but its entries still reach the master's.
  EXPECT_EQ(LogSubToFileSet(mbin, 0, dir.Path("no/such/folder/x.log").c_str()), 0);
  EXPECT_EQ(LogSubToFile(mbin, 0), 0);

  // The writer adds a line end of its own, so this text, which already has one, is followed by an
  // empty line in the file. The next message has none and takes up one line.
  LogMessage(render, 1, "frame %d done\n", 1);
  LogMessageSimple(mbin, 1, "mbin line");
  LogMessageSimple(render, LOG_TYPE_DEBUG, "debug \x03(b)bold");
  int32_t w = 640;
  DString name;
  DStringInit(&name);
  DStringSet(&name, "hero");
  // The height is null here and the name is set. A file skips just the unset field and goes on to
  // name, unlike the console, where an unset field ends the entry's lines.
  LogInfoBlockMessageDetailed(render, 1, "Size", "frame 2", nullptr, &w, nullptr, &name);
  DStringFree(&name);
  LogEntry parent = LogMessageSimple(render, 1, "parent");
  LogSubMessageSimple(parent, 1, "child");
  const char *pairs[] = {"k", "v", nullptr};
  LogPairsMessage(render, 1, "pairs write nothing", pairs);
  LogRollMessageSimple(render, 1, "rolling goes to the rolling file");

  // What render's file must hold. Child entries are written after their parent without
  // indentation, and neither the pairs entry nor the rolling entry leaves a line.
  const char *want =
      "! (render) frame 1 done\n\n"
      "! (render) debug bold\n"
      "! (render) Size\n"
      "! (render)   (frame 2)\n"
      "! (render)  size.width\n"
      "! (render) :  640\n"
      "! (render)  name\n"
      "! (render) :  hero\n"
      "! (render) parent\n"
      "! (render) child\n";
  WriteWholeFile(expected, want);
  // The master's file differs only by MBin's line, which was logged second. It is inserted right
  // after the first message and its empty line.
  std::string master = std::string(want);
  master.insert(strlen("! (render) frame 1 done\n\n"), "! (MBin) mbin line\n");
  WriteWholeFile(expected + ".master", master);
  EXPECT_EQ(LogToFileCloseAll(), 1);  // flushes and closes render's file, not the master's
  EXPECT_EQ(LogSubToFile(nullptr, 0), 1);
  // A null path closes the file. The master's needs this call of its own before the comparison,
  // because LogToFileCloseAll leaves it open and its last lines might not have been written out.
  EXPECT_EQ(LogSubToFileSet(nullptr, 0, nullptr), 1);
  // diff ends with 0 when the files are equal. Its output goes to the error stream, so a failure
  // shows the lines that differ.
  EXPECT_EQ(system(("diff -u " + expected + " " + sub + " >&2").c_str()), 0);
  EXPECT_EQ(system(("diff -u " + expected + ".master " + all + " >&2").c_str()), 0);
}

// ---- Exception messages and the monitor ------------------------------------------------------

TEST_F(LogTest, CollectReturnsTheFirstAndLogsTheIgnored) {
  LogSubSystem exception = LogSubSystemLookup("exception");
  // The registry keeps the subsystem while the log runs, so the pointer stays usable below after
  // its reference is given back.
  XObjectRelease(exception);
  XObject m[3];
  for (int i = 0; i < 3; i++) {
    m[i] = LogSysSetExceptionMsg((KxResult)(0x80000010u + i), 0);
    ASSERT_NE(m[i], nullptr);
    // The select call gives the message a table, a name and a number, which the test messages show
    // as "table:name#number". With a null name, message 1 reads "common:#91".
    XCOM_METHOD(m[i], LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(m[i], "common", nullptr, 90 + i);
  }
  EXPECT_EQ(LogTestMessage::Of(m[2])->code, (KxResult)0x80000012u);
  XObject first = LogSysExceptionCollect();
  // The first of the three messages goes to the caller, who must release it. The other two become
  // children of one "Ignored messages" entry, each with its message's code as its type, so the
  // first child has 0x80000011. Nothing is left for a second collect.
  EXPECT_EQ(first, m[0]);
  EXPECT_EQ(LogSysExceptionCollect(), nullptr);
  ASSERT_EQ(LogSubSystemEntryCount(exception), 1u);
  LogEntry ignored = LogSubSystemPeekEntryByIndex(exception, 0);
  EXPECT_STREQ(LogEntryMessage(ignored), "Ignored messages");
  EXPECT_EQ(LogEntryType(ignored), 2u);
  std::vector<std::string> want = {"common:#91", "common:#92"};
  EXPECT_EQ(ChildTexts(ignored), want);
  EXPECT_EQ(LogEntryType(LogEntryPeekChildByIndex(ignored, 0)), 0x80000011u);
  XObjectRelease(first);

  // Flag 1 closes a run: the next message opens another; the start of an
  // operation logs every open message.
  LogSubSystemClearAll(exception);
  XObject a = LogSysSetExceptionMsg(1, 1);
  XCOM_METHOD(a, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(a, "run", "one", 1);
  XObject b = LogSysSetExceptionMsg(2, 0);
  XCOM_METHOD(b, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(b, "run", "two", 2);
  EXPECT_NE(a, b);
  // Both open messages go under a single header, although flag 1 had closed the run of the first.
  // Afterwards there is nothing to collect.
  LogSysExceptionStart();
  ASSERT_EQ(LogSubSystemEntryCount(exception), 1u);
  LogEntry unhandled = LogSubSystemPeekEntryByIndex(exception, 0);
  EXPECT_STREQ(LogEntryMessage(unhandled), "Unhandled exception messages");
  want = {"run:one#1", "run:two#2"};
  EXPECT_EQ(ChildTexts(unhandled), want);
  EXPECT_EQ(LogSysExceptionCollect(), nullptr);

  // Without a constructor no message can be had; start raises.
  LogSetMessageObjFuncs(nullptr, nullptr);
  XObject again = LogSysSetExceptionMsg(3, 2);  // reuses the last message
  EXPECT_NE(again, nullptr);
  XObject collected = LogSysExceptionCollect();
  EXPECT_EQ(collected, again);
  XObjectRelease(collected);
  LogSysExceptionStart();  // one message is still there
  // Takes the one remaining message. Collecting and releasing it on the next line leaves the
  // thread with none, and that is what makes the following start raise KXe_FAILED.
  XObject last = LogSysSetExceptionMsg(4, 0);
  XObjectRelease(LogSysExceptionCollect());
  (void)last;
  EXPECT_EQ(Catch([] { LogSysExceptionStart(); }), KXe_FAILED);
  // Puts the constructor back, so that messages can be made again after this test.
  InstallLogTestMessages();
}

TEST_F(LogTest, ShutDownReportsWhatNobodyCollected) {
  // Checked in the thread test for ended threads; here the calling thread's.
  XObject m = LogSysSetExceptionMsg(5, 0);
  XCOM_METHOD(m, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(m, "common", "left", 0);
  LogSubSystem exception = LogSubSystemLookup("exception");
  XObjectRelease(exception);
  Announcements heard;
  // Moves the uncollected message under one header entry. With nothing open, as in the second
  // call, not even the header is logged.
  LogSysExceptionEmpty();
  ASSERT_EQ(LogSubSystemEntryCount(exception), 1u);
  LogEntry header = LogSubSystemPeekEntryByIndex(exception, 0);
  EXPECT_STREQ(LogEntryMessage(header), "Unprocessed exception messages");
  EXPECT_EQ(ChildTexts(header), std::vector<std::string>{"common:left#0"});
  LogSysExceptionEmpty();  // nothing left: nothing logged
  EXPECT_EQ(LogSubSystemEntryCount(exception), 1u);
}

TEST_F(LogTest, OnlyTheOutermostAcquirerGetsTheMonitor) {
  struct Monitor {
    XObjectPair pair;
    int refs = 1;
  };
  // The unary plus turns each lambda into a plain function pointer, which can then be cast to the
  // table's slot type; a lambda can not be cast to a pointer of another signature directly. The
  // table is static, so it outlives the monitor that points to it.
  static XCOMMethod methods[] = {
      (XCOMMethod) + [](XObject self, const GUID *iid, XObject *out) -> KxResult {
        *out = GUIDCompare(iid, &kMonitorIID) == 0 ? self : nullptr;
        if (*out)
          ((Monitor *)self->instance)->refs++;
        return *out ? 0 : KXe_NOINTERFACE;
      },
      (XCOMMethod) + [](XObject self) -> int32_t { return ++((Monitor *)self->instance)->refs; },
      (XCOMMethod) + [](XObject self) -> int32_t { return --((Monitor *)self->instance)->refs; }};
  // The monitor is a local and its release slot only counts, so reaching zero would free nothing.
  // It must be taken out of the log before the scope ends, as the last call does.
  Monitor monitor;
  monitor.pair = {methods, &monitor};
  EXPECT_EQ(LogSysAcquireMonitor(), nullptr);
  LogSysSetMonitor(&monitor.pair);
  // One reference is the test's own and the second is held by the log. After the monitor is set to
  // null the count must be back at 1, even though it was set twice.
  EXPECT_EQ(monitor.refs, 2);
  EXPECT_EQ(LogSysAcquireMonitor(), &monitor.pair);
  EXPECT_EQ(LogSysAcquireMonitor(), nullptr);
  EXPECT_EQ(LogSysAcquireMonitor(), nullptr);
  // Setting a monitor starts the nesting afresh, even when it is the same object: the next acquire
  // gets it although the earlier ones were not given back.
  LogSysSetMonitor(&monitor.pair);
  EXPECT_EQ(LogSysAcquireMonitor(), &monitor.pair);
  LogSysSetMonitor(nullptr);
  EXPECT_EQ(monitor.refs, 1);
}

// ---- Info blocks ---------------------------------------------------------------------------------

TEST_F(LogTest, InfoBlocksAndTheirFields) {
  static const LogInfoField colour[] = {{"color", "red", "float"}, {"alpha", nullptr, "nosuchtype"},
                                        {"count", nullptr, "integer"}, {nullptr, nullptr, nullptr}};
  // The unknown type of "alpha" does not stop the definition. It comes to light only when a
  // message has to build a value for that field.
  ASSERT_EQ(LogInfoBlockDefine("Colour", colour), 1);
  {
    DBselect("logsys", DB_ON);
    DbCapture db(DB_ERROR);
    // The second definition is refused and the first stays in force: the block below still has
    // three fields beginning with "color.red", and the block count is 1.
    EXPECT_EQ(LogInfoBlockDefine("Colour", kSizeFields), 0);
    EXPECT_TRUE(db.contains("LogSrv_RegisterInfoBlock():  Block already registered -- Colour\n"));
    DBselect("logsys", DB_OFF);
  }
  LogInfoBlock block = LogInfoBlockLookup("Colour");
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(LogInfoBlockName(block), "Colour");
  EXPECT_EQ(LogInfoBlockFieldCount(block), 3u);
  EXPECT_STREQ(LogInfoBlockFieldName(block, 0), "color.red");
  EXPECT_STREQ(LogInfoBlockFieldType(block, 0), "float");
  EXPECT_EQ(LogInfoBlockFieldName(block, 3), nullptr);
  EXPECT_EQ(LogInfoBlockCount(), 1);
  LogInfoBlock same = LogInfoBlockByIndex(0);
  EXPECT_EQ(same, block);
  XObjectRelease(same);
  XObjectRelease(block);
  EXPECT_EQ(LogInfoBlockLookup("colour"), nullptr);

  const char *group = nullptr, *rest = nullptr;
  // The name is split at the dot. Without one, the whole name is the group and the rest is null.
  EXPECT_EQ(LogInfoBlockFieldGetParts("color.red", &group, &rest), 0);
  EXPECT_STREQ(group, "color");
  EXPECT_STREQ(rest, "red");
  EXPECT_EQ(LogInfoBlockFieldGetParts("alpha", &group, &rest), 0);
  EXPECT_STREQ(group, "alpha");
  EXPECT_EQ(rest, nullptr);
  EXPECT_EQ(LogInfoBlockFieldsAreSameGroup("color.red", "color.green"), 1);
  EXPECT_EQ(LogInfoBlockFieldsAreSameGroup("color.red", "colour.red"), 0);
  // Two plain names are not in the same group even when they are equal: a name without a dot has
  // no group to share. Groups are compared whole, so "color" and "colour" differ.
  EXPECT_EQ(LogInfoBlockFieldsAreSameGroup("color", "color"), 0);

  // An unknown value type is reported and left unset, the others filled.
  LogSubSystem render = LogRegisterSubSystem("render");
  double red = 0.25;
  int32_t count = 7;
  LogEntry e;
  {
    DbCapture db(DB_ERROR);
    // The field of unknown type still uses up its argument. The second pointer is there for
    // "alpha", and the third fills count with 7; with one argument fewer, count would have nothing
    // to read.
    e = LogInfoBlockMessage(render, 1, "Colour", &red, &count, &count);
    EXPECT_TRUE(db.contains("#[fail] <log>:"));
    EXPECT_TRUE(db.contains("LogInfoBlockMessage():  Unknown datatype: nosuchtype\n"));
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(LogEntryClass(e), LOG_CLASS_INFO);
  XObject v = LogEntryInfoBlockValue(e, "count", -1);
  ASSERT_NE(v, nullptr);
  int32_t got = 0;
  EXPECT_EQ(XCOM_METHOD(v, VALUE2_SLOT_GETINT, Value2GetIntFunc)(v, &got), 0);
  EXPECT_EQ(got, 7);
  XObjectRelease(v);
  // A known field without a value and a field that does not exist both give null, so this getter
  // does not tell them apart.
  EXPECT_EQ(LogEntryInfoBlockValue(e, "alpha", -1), nullptr);
  EXPECT_EQ(LogEntryInfoBlockValue(e, "nosuchfield", -1), nullptr);
  char text[32];
  EXPECT_EQ(LogInfoBlockEncodeValue(e, 2, text, sizeof text), 1);
  EXPECT_STREQ(text, "7");
  // For an unset field the function returns 0 and also empties the buffer, so the "7" from the
  // call before does not remain in it.
  EXPECT_EQ(LogInfoBlockEncodeValue(e, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  // The value is a copy: the caller's variable may change.
  count = 9;
  EXPECT_EQ(LogInfoBlockEncodeValue(e, 2, text, sizeof text), 1);
  EXPECT_STREQ(text, "7");

  // The plain rolling form takes raw scalars: a string field gets a text.
  static const LogInfoField named[] = {{"name", nullptr, "string"}, {nullptr, nullptr, nullptr}};
  ASSERT_EQ(LogInfoBlockDefine("Named", named), 1);
  LogEntry roll = LogRollInfoBlockMessage(render, 1, "Named", (void *)"plain text");
  ASSERT_NE(roll, nullptr);
  EXPECT_EQ(LogInfoBlockEncodeValue(roll, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "plain text");
  // An unknown block name is raised as an error, not returned as a null entry, so callers that may
  // meet one need a frame to catch it.
  EXPECT_EQ(Catch([&] { LogInfoBlockMessage(render, 1, "Unknown", nullptr); }), LOG_E_NOTFOUND);
}

// A plug-in's info block: a foreign object with the block interface.
struct ServerBlock {
  // Blocks live on the heap, and the count starts at 1 for the reference that MakeServerBlock
  // hands out. Unlike the listener and the monitor, a block deletes itself on its last release.
  XObjectPair pair;
  std::atomic<int> refs{1};
};
KxResult ServerBlockName(XObject, const char **out) {
  *out = "Plug Stats";
  return 0;
}
KxResult ServerBlockCount(XObject, uint32_t *out) {
  *out = 1;
  return 0;
}
KxResult ServerBlockField(XObject, uint32_t index, const char **out) {
  *out = index == 0 ? "hits" : nullptr;
  return index == 0 ? 0 : LOG_E_RANGE;
}
KxResult ServerBlockType(XObject, uint32_t index, const char **out) {
  *out = index == 0 ? "integer" : nullptr;
  return index == 0 ? 0 : LOG_E_RANGE;
}
XCOMMethod gServerBlockMethods[] = {
    (XCOMMethod) + [](XObject self, const GUID *iid, XObject *out) -> KxResult {
      *out = GUIDCompare(iid, &kBlockIID) == 0 ? self : nullptr;
      if (*out)
        ((ServerBlock *)self->instance)->refs++;
      return *out ? 0 : KXe_NOINTERFACE;
    },
    (XCOMMethod) + [](XObject self) -> int32_t { return ++((ServerBlock *)self->instance)->refs; },
    (XCOMMethod) + [](XObject self) -> int32_t {
      ServerBlock *b = (ServerBlock *)self->instance;
      // The new count is kept in a local because the block may be gone by the time it is returned.
      int32_t n = --b->refs;
      if (!n)
        delete b;
      return n;
    },
    (XCOMMethod)ServerBlockName, (XCOMMethod)ServerBlockCount, (XCOMMethod)ServerBlockField,
    (XCOMMethod)ServerBlockType};
XObject MakeServerBlock(void *, Server *) {
  ServerBlock *b = new ServerBlock;
  b->pair = {gServerBlockMethods, b};
  return &b->pair;
}

TEST_F(LogTest, PlugInServersBringSubsystemsAndBlocks) {
  Server *early = HostAddBuiltIn("loginfoblock", "logtest.early", MakeServerBlock, nullptr);
  ASSERT_NE(early, nullptr);
  // The tag lists subsystem names separated by spaces. The double space and the repeated plugA
  // check that empty parts and duplicates do no harm.
  HostAddTag(early, "server.logsubsystem", "plugA plugB  plugA");
  // The lookup makes the registry settle, so the server is known to the host by now. The log still
  // has not taken its subsystems, which waits for LogMasterEnable below.
  EXPECT_EQ(HostLookupServer("loginfoblock", "logtest.early", 0), early);  // settled
  EXPECT_EQ(LogSubSystemLookup("plugA"), nullptr);
  LogMasterEnable();
  LogSubSystem a = LogSubSystemLookup("plugA"), b = LogSubSystemLookup("plugB");
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  XObjectRelease(a);
  XObjectRelease(b);
  // The block is found by the server's name, while LogInfoBlockName gives the name the block
  // reports for itself, "Plug Stats".
  LogInfoBlock block = LogInfoBlockLookup("logtest.early");
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(LogInfoBlockName(block), "Plug Stats");
  XObjectRelease(block);

  // A server added afterwards is taken when the registry settles.
  Server *late = HostAddBuiltIn("loginfoblock", "logtest.late", MakeServerBlock, nullptr);
  HostAddTag(late, "server.logsubsystem", "plugC");
  // Now that the master is enabled, settling is enough: plugC exists right after this lookup,
  // without another LogMasterEnable.
  EXPECT_EQ(HostLookupServer("loginfoblock", "logtest.late", 0), late);
  LogSubSystem c = LogSubSystemLookup("plugC");
  EXPECT_NE(c, nullptr);
  XObjectRelease(c);
  int32_t hits = 3;
  LogEntry e = LogInfoBlockMessage(c, 1, "logtest.late", &hits);
  char text[16];
  EXPECT_EQ(LogInfoBlockEncodeValue(e, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "3");
  // The host outlives the test, so servers left in it would still be there for the tests that
  // follow. The last lookup makes the registry settle again after the two are rejected.
  HostRejectServer("loginfoblock", "logtest.early");
  HostRejectServer("loginfoblock", "logtest.late");
  HostLookupServer("loginfoblock", "logtest.late", 0);
}

// ---- The log service ---------------------------------------------------------------------------------

TEST_F(LogTest, TheServiceAndItsScriptQuery) {
  XObject service = GlobalService(&kServiceIID);
  ASSERT_NE(service, nullptr);
  LogRegisterSubSystem("render");
  int32_t n = 0;
  EXPECT_EQ(XCOM_METHOD(service, 4, KxResult (*)(XObject, int32_t *))(service, &n), 0);
  EXPECT_EQ(n, 3);
  XObject s = nullptr;
  // The three subsystems are "logsys", "exception" and render at 0 to 2, so 3 is the first index
  // out of range.
  EXPECT_EQ(XCOM_METHOD(service, 5, KxResult (*)(XObject, int32_t, XObject *))(service, 3, &s), LOG_E_RANGE);
  EXPECT_EQ(XCOM_METHOD(service, 6, KxResult (*)(XObject, const char *, XObject *))(service, "none", &s),
            LOG_E_NOTFOUND);
  EXPECT_EQ(XCOM_METHOD(service, 6, KxResult (*)(XObject, const char *, XObject *))(service, "render", &s), 0);
  EXPECT_STREQ(LogSubSystemName(s), "render");
  XObjectRelease(s);
  // The slot returns 0 when the two names share a group, the opposite of
  // LogInfoBlockFieldsAreSameGroup, which returns 1 for that.
  EXPECT_EQ(XCOM_METHOD(service, 11, KxResult (*)(XObject, const char *, const char *))(service, "a.b", "a.c"),
            0);
  EXPECT_NE(XCOM_METHOD(service, 11, KxResult (*)(XObject, const char *, const char *))(service, "a.b", "b.c"),
            0);
  EXPECT_EQ(XCOM_METHOD(service, 14, KxResult (*)(XObject, uint32_t, const char *, XObject *))(
                service, 1, "nosuch", &s),
            LOG_E_NOTFOUND);
  // This slot answers 1 for a disabled name and 0 for an enabled one, the reverse of
  // LogSysIsLoggingEnabled.
  EXPECT_EQ(XCOM_METHOD(service, 19, KxResult (*)(XObject, const char *))(service, "io-status"), 1);
  EXPECT_EQ(XCOM_METHOD(service, 19, KxResult (*)(XObject, const char *))(service, "render"), 0);
  XObject none = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, 25, KxResult (*)(XObject, XObject *))(service, &none), LOG_E_NOTFOUND);
  EXPECT_EQ(XCOM_METHOD(service, 16, KxResult (*)(XObject, XObject))(service, service), KXe_NOINTERFACE);

  XObject query = nullptr;
  ASSERT_EQ(XCOM_METHOD(service, 3, KxResult (*)(XObject, XObject *))(service, &query), 0);
  EXPECT_EQ(XCOM_METHOD(query, 3, KxResult (*)(XObject, const char *, const char *))(query, "", "x"),
            (KxResult)0x85700002u);
  int32_t type = 0;
  EXPECT_EQ(XCOM_METHOD(query, 5, KxResult (*)(XObject, const char *, int32_t *))(query, "", &type), 0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(XCOM_METHOD(query, 5, KxResult (*)(XObject, const char *, int32_t *))(query, "x", &type),
            (KxResult)0x85700002u);
  const char *typeName = nullptr;
  EXPECT_EQ(XCOM_METHOD(query, 6, KxResult (*)(XObject, const char *, const char **))(query, "", &typeName), 0);
  EXPECT_STREQ(typeName, "string");
  // The query is given one value of each kind: the string is filled with "dummy", and the integer
  // is refused with an error code of its own.
  XObject text = NewExoValueToExport(ExoTypeLookup(EXO_STRING, nullptr));
  XObject number = NewExoValueToExport(ExoTypeLookup(EXO_INTEGER, nullptr));
  EXPECT_EQ(XCOM_METHOD(query, 4, KxResult (*)(XObject, const char *, XObject))(query, "", text), 0);
  char buffer[16];
  // The second interface comes with a reference of its own, so v2 and text are both released at
  // the end.
  XObject v2 = XObjectQuery(text, &kValue2IID);
  XCOM_METHOD(v2, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(v2, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "dummy");
  EXPECT_EQ(XCOM_METHOD(query, 4, KxResult (*)(XObject, const char *, XObject))(query, "", number),
            (KxResult)0x85700003u);
  XObjectRelease(v2);
  XObjectRelease(text);
  XObjectRelease(number);
  XObjectRelease(query);
  XObjectRelease(service);
}

// ---- Allocation failures ---------------------------------------------------------------------------------

// Every failing run leaves the lists as they were; a failed output does not
// undo an entry that is in its lists.
LogSubSystem gSweepTarget;
// Empties both lists, since a logged message is in render's and in the master's. It is a plain
// function without arguments, which is why its target is a global.
void ClearSweepTarget() {
  LogSubSystemClearAll(gSweepTarget);
  LogSubSystem master = LogSubSystemMaster();
  LogSubSystemClearAll(master);
  XObjectRelease(master);
}

TEST_F(LogTest, MessagesSurviveEveryAllocationFailure) {
  gSweepTarget = LogRegisterSubSystem("render");
  LogToConsoleSet(1);
  PrintCapture printed;
  // One run covers formatted, child, pairs and rolling messages, and clears the rolling entry. The
  // lambda captures nothing, so it can be passed as a plain function pointer.
  auto op = [](void *) {
    // The clearing is armed before the first message, so that a run cut short by a failed
    // allocation is cleaned up as well and the next run starts from empty lists.
    CkptArm0(1, ClearSweepTarget);
    LogEntry parent = LogMessage(gSweepTarget, 1, "failure %d\n", 1);
    LogSubMessageSimple(parent, 1, "child\n");
    const char *pairs[] = {"a", "b", nullptr};
    LogPairsMessage(gSweepTarget, 1, "pairs", pairs);
    LogRollMessageSimple(gSweepTarget, 1, "roll\n");
    LogRollClear(gSweepTarget);
  };
  // The thread's rolling buffer (a ring of 64 blocks) is filled once and kept.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(RunInCkptFrame(op, nullptr), 0);
  // The sweep has to come after the runs above. Each of those logs a rolling message, so 100 of
  // them go past all 64 blocks of the ring, and the sweep does not meet allocations that happen
  // once and are then kept.
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 0);
  LogToConsoleSet(0);
}

}  // namespace
