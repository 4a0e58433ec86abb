/*
** The event log (unit log): subsystems, entries, output to the console and
** to log files, the per-thread exception messages, the progress monitor,
** info blocks and the log service.
**
** The log keeps structured messages.  A LogEntry is a message (class 0), an
** info-block entry (class 1: one typed value per field of a LogInfoBlock)
** or a pairs entry (class 2: name/value texts); it may carry child entries.
** Entries are kept in named LogSubSystems ("Cache", "render", "Plug-in",
** ...), each holding its most recent entries (128 at creation) and one
** "rolling" entry that is replaced rather than accumulated.  The master
** subsystem "master", which is not listed among the subsystems, also keeps
** every entry added to an enabled subsystem, in arrival order.  Changes are
** announced on the global port "logglobal".
**
** Entries, subsystems and info blocks are component objects: a handle is
** an interface pointer (XObject) released by its last holder with
** XObjectRelease.
**
** Threads.  Any thread may create and fill an entry, but the subsystem
** lists and the entry trees are changed only on the main thread (the
** thread of the first CkptInitialize): adding an entry, adding a child and
** setting or clearing a rolling entry from another thread hands the change
** to the main thread through the log's asynchronous port; it is carried
** out, in posting order, when the main thread processes the queued port
** events (PortProcessQueued).  Getters that walk lists answer only on the
** main thread; the class, type, time and texts of an entry may be read on
** any thread.  Exception messages are kept per thread.
**
** Failures travel by checkpoints: the message functions pass a failure to
** the caller's frame (null when there is none) and return null while the
** caller's frame is recovering, so that reporting a failure never raises
** another.  The calling thread must own a checkpoint block and, to post to
** the main thread, a thread record (MTStartup, or a thread of the thread
** layer).
*/
#ifndef BREVIK_LOG_H
#define BREVIK_LOG_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/* Handles: interface pointers of the "logentry", "logsubsystem" and
** "loginfoblock" interfaces. */
typedef XObjectPair *LogEntry;
typedef XObjectPair *LogSubSystem;
typedef XObjectPair *LogInfoBlock;

/* Interfaces (registered by LogStartup under the aliases in quotes). */
#define LOGENTRY_IID_TEXT     "E83679B2-DB4D-4D90-B81B-5F786D212FB3" /* "logentry" */
#define LOGSUBSYSTEM_IID_TEXT "1890538F-D64C-478c-8472-228B7C9AB1DF" /* "logsubsystem" */
#define LOGINFOBLOCK_IID_TEXT "B9AEE11A-3501-4dc2-90A6-41F2435856C6" /* "loginfoblock", a class */
#define LOGSERVICE_IID_TEXT   "0BC355C2-5E6B-49EF-B368-600D9F26F543" /* "logservice" */
#define LOGLISTENER_IID_TEXT  "c5fd260b-cab7-4283-b876-2314144ae83a"
#define LOGMONITOR_IID_TEXT   "2B514D4C-5142-4687-BCEF-B0FD44A33146" /* "monitor" */
#define LOGMESSAGE_IID_TEXT   "DDDBF46A-0865-4AB7-9962-72E7B477FD22"

/* Entry classes. */
#define LOG_CLASS_MESSAGE 0
#define LOG_CLASS_INFO    1
#define LOG_CLASS_PAIRS   2

/* Entry types callers use; LOG_TYPE_DEBUG marks a debug-log entry, which
** the console output sends to the debug output. */
#define LOG_TYPE_INFO    1u
#define LOG_TYPE_WARNING 2u
#define LOG_TYPE_DEBUG   0x06100001u

/* A new subsystem keeps this many entries. */
#define LOG_DEFAULT_MAXIMUM 128u

/* Result codes of the log. */
#define LOG_E_MAINTHREAD ((KxResult)0x80000000u) /* only on the main thread */
#define LOG_E_RANGE      ((KxResult)0x80000015u) /* index out of range; maximum 0 */
#define LOG_E_NOTFOUND   ((KxResult)0x80000017u) /* not found, nothing to return */
#define LOG_E_ATTACHED   ((KxResult)0x8000001bu) /* already registered or attached */
#define LOG_E_CLASS      ((KxResult)0x8000001cu) /* wrong entry class; the text is missing */

/*
** Announcements on "logglobal".  The data word is the subsystem handle for
** LOG_EVENT_REGISTERED, otherwise the address of a LogEventPair (valid for
** the delivery).  Object listeners offering LOGLISTENER_IID_TEXT are called
** at the slot given, with the arguments (first, second) of the pair:
**   0x1000  subsystem registered         slot 3 (subsystem)
**   0x2010  entry added to a subsystem   slot 4 (subsystem, entry)
**   0x2020  child added to an entry      slot 5 (child, parent)
**   0x2030  entry removed from a list    slot 6 (subsystem, entry)
**   0x2110  rolling entry set            slot 7 (subsystem, entry)
**   0x2120  (not announced by the log)   slot 8 (second, first)
**   0x2130  rolling entry cleared        slot 9 (subsystem, old entry)
** Every listener slot returns a KxResult, which is not looked at.
*/
#define LOG_EVENT_REGISTERED   0x1000u
#define LOG_EVENT_ADDED        0x2010u
#define LOG_EVENT_CHILD        0x2020u
#define LOG_EVENT_REMOVED      0x2030u
#define LOG_EVENT_ROLLING      0x2110u
#define LOG_EVENT_RESERVED     0x2120u
#define LOG_EVENT_ROLLCLEARED  0x2130u

typedef struct LogEventPair {
  XObject first;
  XObject second;
} LogEventPair;

typedef KxResult (*LogListenerOneFunc)(XObject self, XObject subsystem);
typedef KxResult (*LogListenerTwoFunc)(XObject self, XObject first, XObject second);

/*
** The "logsubsystem" interface, slots after 0 to 2.  "main": answers
** 0x80000000 off the main thread.  Handed over: off the main thread the
** change is posted to the main thread and 0 is returned at once (its
** failure is not reported).
**   3  add entry (LogEntry): an entry with a parent or subsystem 0x8000001b;
**      handed over
**   4  set rolling entry (LogEntry): one with a subsystem 0x8000001b;
**      handed over
**   5  clear rolling entry (): handed over
**   6  entry count (uint32_t *out)                      main
**   7  entry by index (uint32_t, LogEntry *out)         main, referenced;
**      0x80000015 past the end
**   8  peek entry by index (uint32_t) -> LogEntry       no reference; null
**      off the main thread or out of range
**   9  current entry (LogEntry *out): the newest        main, referenced;
**      0x80000017 when none
**   10 set maximum (uint32_t): 0 gives 0x80000015; drops the oldest entries
**      beyond it without announcing them                main
**   11 maximum (uint32_t *out)                          main
**   12 rolling entry (LogEntry *out)                    main, referenced;
**      0x80000017 when none
**   13 clear all ()                                     main
**   14 name (const char **out)                          any thread
*/
typedef KxResult (*LogSubAddFunc)(XObject self, LogEntry entry);
typedef KxResult (*LogSubVoidFunc)(XObject self);
typedef KxResult (*LogSubCountFunc)(XObject self, uint32_t *out);
typedef KxResult (*LogSubByIndexFunc)(XObject self, uint32_t index, LogEntry *out);
typedef LogEntry (*LogSubPeekFunc)(XObject self, uint32_t index);
typedef KxResult (*LogSubEntryOutFunc)(XObject self, LogEntry *out);
typedef KxResult (*LogSubSetMaxFunc)(XObject self, uint32_t n);
typedef KxResult (*LogSubNameFunc)(XObject self, const char **out);

#define LOGSUB_SLOT_ADD        3
#define LOGSUB_SLOT_SETROLLING 4
#define LOGSUB_SLOT_CLEARROLL  5
#define LOGSUB_SLOT_COUNT      6
#define LOGSUB_SLOT_BYINDEX    7
#define LOGSUB_SLOT_PEEK       8
#define LOGSUB_SLOT_CURRENT    9
#define LOGSUB_SLOT_SETMAX     10
#define LOGSUB_SLOT_MAX        11
#define LOGSUB_SLOT_ROLLING    12
#define LOGSUB_SLOT_CLEARALL   13
#define LOGSUB_SLOT_NAME       14

/*
** The "logentry" interface, slots after 0 to 2.  "built": answers on the
** main thread, or on any thread while the entry has no subsystem (it is
** still being built), else 0x80000000.  Wrong classes answer 0x8000001c.
**   3  add child (LogEntry): a child with a parent or subsystem
**      0x8000001b; handed over off the main thread
**   4  set subtitle (const char * or null)              built, class 1
**   5  set description (const char * or null)           built, classes 1, 2
**   6  set info value (const char *field or null, int32_t index, XObject
**      value): the field by full name (0x80000017 when none) or index
**      (0x80000015); stores a clone of the value        built, class 1
**   7  add pair (const char *name, const char *value)   built
**   8  class (int32_t *out)   9 type (uint32_t *out)   10 time (int64_t *out)
**   11 time string (const char **out): the local creation time in the C
**      library's asctime form, ending in a line break, in the calling
**      thread's rolling buffer
**   12 child count (uint32_t *out)                      main, class 0
**   13 child by index (uint32_t, LogEntry *out)         main, class 0, referenced
**   14 peek child by index (uint32_t) -> LogEntry       main, class 0, no reference
**   15 subsystem count (uint32_t *out): 1 or 0          main
**   16 subsystem by index (uint32_t, LogSubSystem *out) main, index 0, referenced
**   17 message (const char **out)                       class 0
**   18 subtitle (const char **out)                      class 1
**   19 description (const char **out)                   classes 1, 2
**   20 info block (LogInfoBlock *out)                   class 1, referenced
**   21 info value (const char *field or null, int32_t index, XObject *out):
**      referenced, null while unset                     class 1
**   22 pair count (uint32_t *out)                       class 2
**   23 pair name (uint32_t, const char **out)           class 2
**   24 pair value (uint32_t, const char **out)          class 2
** Texts returned stay valid while the entry lives and is not changed; a
** message made from a message object lives in the rolling buffer.
*/
typedef KxResult (*LogEntryAddChildFunc)(XObject self, LogEntry child);
typedef KxResult (*LogEntrySetTextFunc)(XObject self, const char *text);
typedef KxResult (*LogEntrySetValueFunc)(XObject self, const char *field, int32_t index,
                                         XObject value);
typedef KxResult (*LogEntryAddPairFunc)(XObject self, const char *name, const char *value);
typedef KxResult (*LogEntryIntOutFunc)(XObject self, int32_t *out);
typedef KxResult (*LogEntryUintOutFunc)(XObject self, uint32_t *out);
typedef KxResult (*LogEntryTimeFunc)(XObject self, int64_t *out);
typedef KxResult (*LogEntryTextOutFunc)(XObject self, const char **out);
typedef KxResult (*LogEntryByIndexFunc)(XObject self, uint32_t index, XObject *out);
typedef LogEntry (*LogEntryPeekFunc)(XObject self, uint32_t index);
typedef KxResult (*LogEntryBlockFunc)(XObject self, LogInfoBlock *out);
typedef KxResult (*LogEntryValueFunc)(XObject self, const char *field, int32_t index, XObject *out);
typedef KxResult (*LogEntryIndexTextFunc)(XObject self, uint32_t index, const char **out);

#define LOGENTRY_SLOT_ADDCHILD    3
#define LOGENTRY_SLOT_SETSUBTITLE 4
#define LOGENTRY_SLOT_SETDESC     5
#define LOGENTRY_SLOT_SETVALUE    6
#define LOGENTRY_SLOT_ADDPAIR     7
#define LOGENTRY_SLOT_CLASS       8
#define LOGENTRY_SLOT_TYPE        9
#define LOGENTRY_SLOT_TIME        10
#define LOGENTRY_SLOT_TIMESTRING  11
#define LOGENTRY_SLOT_CHILDCOUNT  12
#define LOGENTRY_SLOT_CHILD       13
#define LOGENTRY_SLOT_PEEKCHILD   14
#define LOGENTRY_SLOT_SUBCOUNT    15
#define LOGENTRY_SLOT_SUB         16
#define LOGENTRY_SLOT_MESSAGE     17
#define LOGENTRY_SLOT_SUBTITLE    18
#define LOGENTRY_SLOT_DESC        19
#define LOGENTRY_SLOT_BLOCK       20
#define LOGENTRY_SLOT_VALUE       21
#define LOGENTRY_SLOT_PAIRCOUNT   22
#define LOGENTRY_SLOT_PAIRNAME    23
#define LOGENTRY_SLOT_PAIRVALUE   24

/*
** The "loginfoblock" interface: 3 name (const char **out); 4 field count
** (uint32_t *out); 5 field name (uint32_t, const char **out): the full
** name; 6 field type (uint32_t, const char **out): the value-type name.
** Indexes must be below the count (0x80000015).  Plug-in servers of class
** "loginfoblock" supply blocks of their own with the same slots.
*/
typedef KxResult (*LogBlockTextFunc)(XObject self, const char **out);
typedef KxResult (*LogBlockCountFunc)(XObject self, uint32_t *out);
typedef KxResult (*LogBlockFieldFunc)(XObject self, uint32_t index, const char **out);

#define LOGBLOCK_SLOT_NAME  3
#define LOGBLOCK_SLOT_COUNT 4
#define LOGBLOCK_SLOT_FIELD 5
#define LOGBLOCK_SLOT_TYPE  6

/*
** A field of an info block: its full name is first, or first "." second
** when second is set; the part before the first "." is its group.  A table
** ends with a record whose first name is null.
*/
typedef struct LogInfoField {
  const char *first;
  const char *second;
  const char *typeName;
} LogInfoField;

/*
** Message objects describe a failure; they belong to the host, which
** installs their constructor and text function (LogSetMessageObjFuncs).
** The log calls slot 3 (the result code, used as the type of an entry made
** from the message), slot 4 (set the code) and slot 10 (reset); callers
** fill them through slot 5 (select a text: table, key or null, number) and
** slot 8 (set text argument: index, text).
*/
typedef KxResult (*LogMsgCodeFunc)(XObject self);
typedef KxResult (*LogMsgSetCodeFunc)(XObject self, KxResult code);
typedef KxResult (*LogMsgSelectFunc)(XObject self, const char *table, const char *key,
                                     int32_t number);
typedef KxResult (*LogMsgArgumentFunc)(XObject self, int32_t index, const char *text);
typedef KxResult (*LogMsgResetFunc)(XObject self);

#define LOGMSG_SLOT_CODE     3
#define LOGMSG_SLOT_SETCODE  4
#define LOGMSG_SLOT_SELECT   5
#define LOGMSG_SLOT_ARGUMENT 8
#define LOGMSG_SLOT_RESET    10

/* The constructor: a new message object (one reference), or null. */
typedef XObject (*LogMsgConstructFunc)(void);
/* The text function: the message's text into text; extra is null here. */
typedef KxResult (*LogMsgTextFunc)(XObject message, DString *text, LogEntry entry, void *extra);

/* The print-line function: prints line (markup stripped; its root is the
** name of the entry's subsystem).  The default writes line as "%s" to
** standard output and flushes; it adds no line break. */
typedef int32_t (*LogPrintLineFunc)(const char *line, const char *root);

/*
** The log service ("logservice" on the "global" object), slots after 0 to
** 2, each -> KxResult; objects handed out are referenced:
**   3  new script query (XObject *out): answers only the empty attribute:
**      select 0x85700002; query (attr, XObject value) sets "dummy" into a
**      "string" value (else 0x85700003); type (attr, int32_t *out) 3;
**      type name (attr, const char **out) "string"
**   4  subsystem count (int32_t *out)
**   5  subsystem by index (int32_t, XObject *out): 0x80000015 past the end
**   6  subsystem by name (const char *, XObject *out): 0x80000017
**   7  the master (XObject *out)
**   8  info-block count (int32_t *out)
**   9  block by index (int32_t, XObject *out)   10 by name (const char *,
**      XObject *out): 0x80000017
**   11 same group (const char *, const char *): 0 when both have the same
**      group, 1 otherwise, 0x80000000 off the main thread
**   12 split a field name (const char *, const char **group, const char **rest)
**   13 new message entry (uint32_t type, const char *text, XObject *out)
**   14 new info-block entry (uint32_t type, const char *block, XObject *out):
**      0x80000017 for an unknown block
**   15 new pairs entry (uint32_t type, XObject *out)
**   16 set monitor (XObject): 0x80000004 without the "monitor" interface
**   17 acquire monitor (XObject *out), no reference
**   18 enable logging (const char *, int32_t)
**   19 logging state (const char *): 0 enabled, 1 not
**   20 new entry from a message object (XObject, XObject *out), not added
**   21 print on the channel "sdklog" (int32_t level, const char *text)
**   22 print on a channel (const char *channel, int32_t level, const char *text)
**   23 set exception message (KxResult code, int32_t flags, XObject *out),
**      no reference; 0x80000000 when none can be had
**   24 start exception collection (): 0x80000000 on failure
**   25 collect (XObject *out): 0x80000000 without a state, 0x80000017
**      when no run is open
**   26 replace an entry's message (LogEntry, uint32_t type, const char *)
*/

/*
** The progress monitor ("monitor", LOGMONITOR_IID_TEXT) belongs to the
** host: a long operation calls slot 3 (uint32_t total steps) and slot 4
** (uint32_t steps done) and stops when slot 4 answers 0x80000007.
*/

BREVIK_BEGIN_DECLS

/* ---- Start and stop ---------------------------------------------------------- */

/*
** LogStartup: counted start; only the first call works: starts the thread
** layer and the ports, sets the channel "sdklog" to threshold 1, registers
** the aliases and object types and adds the "logservice" interface to
** "global", acquires "logglobal", registers "master" (not listed), "logsys"
** (logging "Log system started") and "exception", attaches to
** "plugin-database", makes the hand-off port, disables "io-status" and
** "HSV" by name and switches the console outputs on when the channels
** "enableConsoleLogging" / "enableConsoleLoggingRolling" test on.  1; 0
** when start-up failed (nothing is left started).  Later calls return 1.
** LogShutdown: counted stop, on the main thread; the last call files and
** reports the exception messages left ("Unprocessed exception messages"),
** clears every subsystem (announcing each removal) and its rolling entry,
** frees the registry and prints "Unreleased log subsystem (name: %s)\n" /
** "Unreleased log entry (type: %d)\n" on the debug output for every record
** still alive.
*/
BREVIK_API int32_t LogStartup(void);
BREVIK_API void LogShutdown(void);

/* ---- Subsystems ------------------------------------------------------------- */

/*
** LogRegisterSubSystem: creates and lists a subsystem named name (a copy;
** names compare exactly) and announces it; the log keeps the only
** reference.  A taken name prints "LogSubSystem_Create():  Subsystem
** already registered -- %s\n" on the channel "logsys" (when it tests on)
** and gives null; so do a null name and a failure.  A name disabled before
** (LogSysEnableLogging) starts disabled.
** LogSubSystemLookup: the listed subsystem of that name, referenced; null.
** LogSubSystemCount / LogSubSystemByIndex: the listed subsystems (master
** excluded) in registration order; by index referenced, null past the end.
** LogSubSystemMaster: the master, referenced.
** LogSubSystemName: slot 14 ("" on failure).
** LogSubSystemMax / LogSubSystemSetMax: slots 11 and 10; the setter 1 on
** success, 0 on failure.
** LogSubSystemClearAll: slot 13.  Clearing the master clears every
** subsystem; clearing another also removes its entries from the master.
** LogSubSystemRolling: slot 12 (referenced, null when none).
** LogSubSystemEntryCount, LogSubSystemEntryByIndex (referenced),
** LogSubSystemPeekEntryByIndex (no reference), LogSubSystemCurrentEntry
** (referenced): slots 6, 7, 8, 9; 0 or null on failure.
*/
BREVIK_API LogSubSystem LogRegisterSubSystem(const char *name);
BREVIK_API LogSubSystem LogSubSystemLookup(const char *name);
BREVIK_API int32_t LogSubSystemCount(void);
BREVIK_API LogSubSystem LogSubSystemByIndex(int32_t index);
BREVIK_API LogSubSystem LogSubSystemMaster(void);
BREVIK_API const char *LogSubSystemName(LogSubSystem subsystem);
BREVIK_API uint32_t LogSubSystemMax(LogSubSystem subsystem);
BREVIK_API int32_t LogSubSystemSetMax(LogSubSystem subsystem, uint32_t n);
BREVIK_API KxResult LogSubSystemClearAll(LogSubSystem subsystem);
BREVIK_API LogEntry LogSubSystemRolling(LogSubSystem subsystem);
BREVIK_API uint32_t LogSubSystemEntryCount(LogSubSystem subsystem);
BREVIK_API LogEntry LogSubSystemEntryByIndex(LogSubSystem subsystem, uint32_t index);
BREVIK_API LogEntry LogSubSystemPeekEntryByIndex(LogSubSystem subsystem, uint32_t index);
BREVIK_API LogEntry LogSubSystemCurrentEntry(LogSubSystem subsystem);

/*
** LogSysEnableLogging: sets the enabled flag of the listed subsystem name;
** when none is listed the name is remembered as disabled (whatever the
** flag), so that it starts disabled when registered.  A disabled subsystem
** keeps its entries but skips the master, the output and the 0x2010
** announcement.  Returns 0.
** LogSysIsLoggingEnabled: a listed subsystem's flag as 1 or 0; for a name
** not listed, 0 when it is remembered as disabled, else 1 (what it would
** start as).
*/
BREVIK_API int32_t LogSysEnableLogging(const char *name, int32_t flag);
BREVIK_API int32_t LogSysIsLoggingEnabled(const char *name);

/* ---- Messages -----------------------------------------------------------------
**
** target is a subsystem or a parent entry: the entry is added through slot
** 3 of whatever is given.  The entry returned carries no reference (its
** subsystem, parent or the hand-off holds it).  Null while the caller's
** frame is recovering, for a null target, or on failure (passed to the
** caller's frame).
*/

/* LogMessage: a message entry of text formatted printf-style.
** LogSubMessage: the same under a parent entry.
** LogMessageSimple, LogSubMessageSimple: with a ready text. */
BREVIK_API LogEntry LogMessage(XObject target, uint32_t type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
BREVIK_API LogEntry LogSubMessage(LogEntry parent, uint32_t type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
BREVIK_API LogEntry LogMessageSimple(XObject target, uint32_t type, const char *text);
BREVIK_API LogEntry LogSubMessageSimple(LogEntry parent, uint32_t type, const char *text);

/* LogPairsMessage: a pairs entry of pairs (name, value, name, value, ...,
** ending at the first null name or null value) with a description (may be
** null). */
BREVIK_API LogEntry LogPairsMessage(XObject target, uint32_t type, const char *description,
                                    const char *const *pairs);

/* The rolling forms set the new entry as the subsystem's rolling entry
** (slot 4) instead of adding it; LogRollClear: slot 5. */
BREVIK_API LogEntry LogRollMessage(LogSubSystem subsystem, uint32_t type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
BREVIK_API LogEntry LogRollMessageSimple(LogSubSystem subsystem, uint32_t type, const char *text);
BREVIK_API LogEntry LogRollPairsMessage(LogSubSystem subsystem, uint32_t type,
                                        const char *description, const char *const *pairs);
BREVIK_API KxResult LogRollClear(LogSubSystem subsystem);

/* ---- Entries ------------------------------------------------------------------
** The entry slots as functions: texts "" on failure, numbers 0, objects
** null; objects are referenced except by the peek forms.
*/
BREVIK_API int32_t LogEntryClass(LogEntry entry);
BREVIK_API uint32_t LogEntryType(LogEntry entry);
BREVIK_API int64_t LogEntryTime(LogEntry entry);
BREVIK_API const char *LogEntryTimeString(LogEntry entry);
BREVIK_API const char *LogEntryMessage(LogEntry entry);
BREVIK_API const char *LogEntrySubtitle(LogEntry entry);
BREVIK_API const char *LogEntryDesc(LogEntry entry);
BREVIK_API LogInfoBlock LogEntryInfoBlock(LogEntry entry);
BREVIK_API XObject LogEntryInfoBlockValue(LogEntry entry, const char *field, int32_t index);
BREVIK_API uint32_t LogEntryChildCount(LogEntry entry);
BREVIK_API LogEntry LogEntryChildByIndex(LogEntry entry, uint32_t index);
BREVIK_API LogEntry LogEntryPeekChildByIndex(LogEntry entry, uint32_t index);
BREVIK_API uint32_t LogEntrySubSystemCount(LogEntry entry);
BREVIK_API LogSubSystem LogEntrySubSystemByIndex(LogEntry entry, uint32_t index);
BREVIK_API uint32_t LogEntryPairsCount(LogEntry entry);
BREVIK_API const char *LogEntryPairsName(LogEntry entry, uint32_t index);
BREVIK_API const char *LogEntryPairsValue(LogEntry entry, uint32_t index);

/* ---- Output ---------------------------------------------------------------------
**
** An entry is output when it is added to an enabled subsystem, added as a
** child of an entry that has a subsystem, or set as a rolling entry
** (rolling output).  Console output needs the console flag (the rolling
** console flag for rolling output); a subsystem prints when its own console
** flag is set or when no subsystem has its flag set.  Message entries print
** "! (<subsystem>) <message>"; info-block entries print their block name,
** subtitle, one name and one value line per field and the description
** (only where the subsystem's own flag is set); debug-log entries go to
** the debug output.  File output writes the same lines to the subsystem's
** file and then to the master's file.
*/

/* The console flag and the rolling console flag, and their setters. */
BREVIK_API int32_t LogToConsole(void);
BREVIK_API int32_t LogToConsoleRolling(void);
BREVIK_API void LogToConsoleSet(int32_t flag);
BREVIK_API void LogToConsoleRollingSet(int32_t flag);

/*
** LogSubToConsole: the subsystem's own console flag.
** LogSubToConsoleSet: stores a changed flag and counts it; non-zero.
** LogSubToConsoleSetOnly: the flag of this subsystem alone set; non-zero.
** LogToConsoleReset: every subsystem's flag cleared.
*/
BREVIK_API int32_t LogSubToConsole(LogSubSystem subsystem);
BREVIK_API int32_t LogSubToConsoleSet(LogSubSystem subsystem, int32_t flag);
BREVIK_API int32_t LogSubToConsoleSetOnly(LogSubSystem subsystem);
BREVIK_API void LogToConsoleReset(void);

/* LogSetPrintLineFunc: installs the print-line function; null restores the default. */
BREVIK_API void LogSetPrintLineFunc(LogPrintLineFunc fn);

/*
** LogSubToFileSet: closes the subsystem's (null: the master's) normal or,
** with rolling set, rolling file; a non-empty path opens that file as a
** text file (created or truncated).  1; 0 when the file cannot be opened
** (the stream stays closed).
** LogSubToFile: 1 when that file is open.
** LogToFileCloseAll: closes both files of every listed subsystem (not the
** master's); 1, or 0 when no subsystem is listed.
*/
BREVIK_API int32_t LogSubToFileSet(LogSubSystem subsystem, int32_t rolling, const char *path);
BREVIK_API int32_t LogSubToFile(LogSubSystem subsystem, int32_t rolling);
BREVIK_API int32_t LogToFileCloseAll(void);

/* ---- Message objects and exception messages ------------------------------------- */

/* LogSetMessageObjFuncs: installs the message-object functions (null for none). */
BREVIK_API void LogSetMessageObjFuncs(LogMsgConstructFunc construct, LogMsgTextFunc text);

/*
** LogMessageFromMsgObj: a message entry holding the message object (its
** type from slot 3, its text from the text function), added to target; the
** entry referenced through out when out is not null.  1; 0 while
** recovering or on failure.  LogSubMessageFromMsgObj: under a parent entry.
*/
BREVIK_API int32_t LogMessageFromMsgObj(XObject target, XObject message, LogEntry *out);
BREVIK_API int32_t LogSubMessageFromMsgObj(LogEntry parent, XObject message, LogEntry *out);

/*
** The exception messages of the calling thread: a run is the messages
** describing one failure on its way up the checkpoint frames.
** LogSysSetExceptionMsg: the next message object for code, reset and given
** the code, without a reference: the caller fills it (slots 5 and 8) and
** raises the failure.  Flag 2 opens a new run; flag 1 marks the message as
** the run's last.  Null when no message object can be had.
** LogSysExceptionStart: where an operation begins: an open run is logged as
** "Unhandled exception messages" in the subsystem "exception" and closed.
** Raises 0x80000000 when the thread's state cannot be made.
** LogSysExceptionCollect: where a failure is handled: the run's first
** message (the caller owns its reference); the others are logged as
** "Ignored messages".  Null when no run is open.
** LogSysExceptionEmpty: logs the messages of ended threads and of the
** calling thread as "Unprocessed exception messages".
*/
BREVIK_API XObject LogSysSetExceptionMsg(KxResult code, int32_t flags);
BREVIK_API void LogSysExceptionStart(void);
BREVIK_API XObject LogSysExceptionCollect(void);
BREVIK_API void LogSysExceptionEmpty(void);

/*
** LogSysReplaceEntryMessage: a message entry's text becomes a copy of text
** and its type type; its message object is released.  0; 0x8000001c for
** another class, 0x80000000 for a null text.
*/
BREVIK_API KxResult LogSysReplaceEntryMessage(LogEntry entry, uint32_t type, const char *text);

/*
** LogSysSetMonitor: keeps the object's "monitor" interface (null when it
** has none), releasing the previous one, and resets the acquisition count.
** LogSysAcquireMonitor: the monitor (no reference) for the first caller
** after a set, null for every later one until the next set.
*/
BREVIK_API void LogSysSetMonitor(XObject object);
BREVIK_API XObject LogSysAcquireMonitor(void);

/* ---- Info blocks -------------------------------------------------------------------
**
** The info-block messages take one value pointer per field of the block,
** in field order (null leaves the field unset): a pointer to a value of
** the field's type (an int32_t for "integer", a double for "float", a
** DString for "string", ...).  The plain rolling form takes each as the raw
** scalar of the type's set operation instead (an int32_t *, a double *, a
** const char * for "string").  A field of an unknown value type prints the
** failed-check line "LogInfoBlockMessage():  Unknown datatype: <type>" and
** stays unset.  An unknown block raises 0x80000017.
*/
BREVIK_API LogEntry LogInfoBlockMessage(XObject target, uint32_t type, const char *block, ...);
BREVIK_API LogEntry LogInfoBlockMessageDetailed(XObject target, uint32_t type, const char *block,
                                                const char *subtitle, const char *description,
                                                ...);
BREVIK_API LogEntry LogRollInfoBlockMessage(LogSubSystem subsystem, uint32_t type,
                                            const char *block, ...);
BREVIK_API LogEntry LogRollInfoBlockMessageDetailed(LogSubSystem subsystem, uint32_t type,
                                                    const char *block, const char *subtitle,
                                                    const char *description, ...);

/*
** LogInfoBlockDefine: defines the block name over fields (kept, not copied:
** the table must outlive the block).  1; 0 while recovering or on failure;
** a taken name prints "LogSrv_RegisterInfoBlock():  Block already
** registered -- %s\n" on the channel "logsys" (when it tests on), fails
** with 0x8000001b and keeps the first.
** LogInfoBlockLookup, LogInfoBlockCount, LogInfoBlockByIndex: the registry
** in registration order; blocks referenced (a plug-in's block is made from
** its server).  Null when unknown.
** LogInfoBlockName, LogInfoBlockFieldCount, LogInfoBlockFieldName,
** LogInfoBlockFieldType: slots 3 to 6 (null or 0 on failure).
*/
BREVIK_API int32_t LogInfoBlockDefine(const char *name, const LogInfoField *fields);
BREVIK_API LogInfoBlock LogInfoBlockLookup(const char *name);
BREVIK_API int32_t LogInfoBlockCount(void);
BREVIK_API LogInfoBlock LogInfoBlockByIndex(int32_t index);
BREVIK_API const char *LogInfoBlockName(LogInfoBlock block);
BREVIK_API uint32_t LogInfoBlockFieldCount(LogInfoBlock block);
BREVIK_API const char *LogInfoBlockFieldName(LogInfoBlock block, uint32_t index);
BREVIK_API const char *LogInfoBlockFieldType(LogInfoBlock block, uint32_t index);

/*
** LogInfoBlockFieldsAreSameGroup: 1 on the main thread when both names
** hold a "." and their parts before the first "." are equal, else 0.
** LogInfoBlockFieldGetParts: main thread only (0x80000000): *group is a
** copy of the part before the first "." in a buffer shared with the next
** call, *rest points just past that "." in name (null when none).
** LogInfoBlockEncodeValue: the display text of the entry's field value
** into buffer (size bytes); 1, or 0 (and "") when the field is unset or the
** text fails.
*/
BREVIK_API int32_t LogInfoBlockFieldsAreSameGroup(const char *a, const char *b);
BREVIK_API KxResult LogInfoBlockFieldGetParts(const char *name, const char **group,
                                              const char **rest);
BREVIK_API int32_t LogInfoBlockEncodeValue(LogEntry entry, uint32_t index, char *buffer,
                                           int32_t size);

/*
** LogMasterEnable: registers the subsystems each server names in its tag
** "server.logsubsystem" (words separated by single spaces; taken names are
** skipped) and the servers of class "loginfoblock" as info blocks, and from
** now on does the same for servers added later.
*/
BREVIK_API void LogMasterEnable(void);

BREVIK_END_DECLS

#endif
