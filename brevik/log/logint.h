/*
** Internals of the event log shared by the files of unit log: the records
** behind the entry, subsystem and info-block objects, the process-wide
** state and the operations the files call on each other.  Nothing here is
** exported.
**
** Ownership.  A subsystem's lists, the master's list, a rolling entry and a
** parent's children each hold one reference.  An entry holds one reference
** on its subsystem; a child's link to its parent holds none (a reference
** each way would keep both alive for ever): it is cleared when the parent
** ends.
**
** Locks.  The registry lock (a semaphore of count 1, not re-entrant) guards
** the list of subsystems, the block registry and the pending names; nothing
** is announced and no object is called while it is held.  The live lock
** guards the two lists of live records.  Lists and entry trees are changed
** on the main thread only.
*/
#ifndef BREVIK_LOG_LOGINT_H
#define BREVIK_LOG_LOGINT_H

#include <stdint.h>

#include "brevik/elist.h"
#include "brevik/log.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/port.h"
#include "brevik/strm.h"

typedef struct LogSubRec LogSubRec;
typedef struct LogEntryRec LogEntryRec;

struct LogEntryRec {
  ENode live;           /* in the list of live entries */
  XObject self;         /* its "logentry" interface, no reference */
  int32_t cls;          /* LOG_CLASS_* */
  int64_t time;         /* seconds since 1970 */
  LogSubRec *subsystem; /* one reference; read with EntrySubsystem */
  LogEntryRec *parent;  /* no reference */
  Ord children;         /* LogEntryRec *, one reference each */
  uint32_t type;
  char *text;           /* class 0 message, class 1 subtitle */
  char *description;    /* classes 1 and 2 */
  XObject message;      /* the message object, one reference */
  XObject block;        /* class 1: its info block, one reference */
  uint32_t fieldCount;
  XObject *values;      /* class 1: fieldCount value objects, null while unset */
  Ord pairs;            /* class 2: name, value, name, value ... (copies) */
};

struct LogSubRec {
  ENode live;          /* in the list of live subsystems */
  XObject self;        /* its "logsubsystem" interface, no reference */
  char *name;
  Ord entries;         /* LogEntryRec *, one reference each, oldest first */
  uint32_t maximum;
  int32_t console;
  StrmWrite *file;
  StrmWrite *rollingFile;
  int32_t enabled;
  LogEntryRec *rolling; /* one reference */
};

/* The process-wide state. */
typedef struct LogState {
  int32_t startCount;
  MTSemaphore lock;      /* the registry lock */
  MTLock liveLock;
  EList liveEntries;
  EList liveSubs;
  Ord subsystems;        /* LogSubRec *, the registry's reference each */
  Ord pending;           /* disabled names not registered yet, sorted copies */
  Ord blocks;            /* LogBlockEntry *, registration order */
  LogSubRec *master;     /* one reference */
  LogSubRec *logsys;     /* registry's reference only */
  LogSubRec *exception;
  int32_t masterEnabled;
  DString shared;        /* field names and their parts (main thread) */
  Port *port;            /* "logglobal" */
  Port *handoff;         /* asynchronous: changes posted from other threads */
  Ord deferred;          /* hand-offs delivered off the main thread, in order (live lock) */
  int32_t deferredCount; /* its count, read without the lock */
  int32_t attachedPlugins; /* listening on "plugin-database" */
  /* Output (logout.cpp). */
  int32_t console;
  int32_t rollingConsole;
  int32_t consoleSubs;
  LogPrintLineFunc printLine;
  LogMsgConstructFunc construct;
  LogMsgTextFunc textFunc;
  XObject monitor;
  int32_t monitorCount;
  MTSlot exceptionSlot;
  void *finished;        /* LogExcState list of ended threads, newest first; under the
                            global critical section */
} LogState;

extern LogState gLog;

/* Identifiers by value. */
extern const GUID kLogEntryIID;
extern const GUID kLogSubIID;
extern const GUID kLogBlockIID;
extern const GUID kLogServiceIID;
extern const GUID kLogListenerIID;
extern const GUID kLogMonitorIID;

/* Object type names. */
#define LOG_ENTRY_TYPE   "logentry"
#define LOG_SUB_TYPE     "logsubsystem"
#define LOG_BLOCK_TYPE   "loginfoblock.internal"
#define LOG_QUERY_TYPE   "logservice.sq"

/* ---- log.cpp --------------------------------------------------------------------- */

static inline LogEntryRec *EntryRec(XObject self) {
  return (LogEntryRec *)((XCOMInstance *)self->instance)->data;
}
static inline LogSubRec *SubRec(XObject self) {
  return (LogSubRec *)((XCOMInstance *)self->instance)->data;
}
/* The record of a log entry or subsystem made here, null for anything else. */
LogEntryRec *LogEntryOf(XObject object);
LogSubRec *LogSubOf(XObject object);

static inline LogSubRec *EntrySubsystem(LogEntryRec *e) {
  return __atomic_load_n(&e->subsystem, __ATOMIC_ACQUIRE);
}

/* 1 when the caller may change the entry: the main thread, or no subsystem yet. */
int LogEntryBuildable(LogEntryRec *e);

/* A new entry of a class (one reference, for the caller).  Raises. */
LogEntryRec *LogNewEntry(int32_t cls, uint32_t type);
/* Releases a record's object (armed helper). */
void LogReleaseArm(void *object);

/* Sends an announcement on "logglobal" (main thread). */
void LogAnnounce(uint32_t event, XObject first, XObject second);

/* Adds entry to target through its slot 3 and hands it back without the
** caller's reference; null while recovering.  Raises the target's failure. */
LogEntry LogAddToTarget(XObject target, LogEntryRec *entry);
/* Sets entry as the subsystem's rolling entry (slot 4), the same way. */
LogEntry LogSetRollingOf(LogSubSystem subsystem, LogEntryRec *entry);

/* The registered subsystem of that name with a reference, or null. */
LogSubRec *LogFindSub(const char *name);

/* Registry lock. */
void LogLock(void);
void LogUnlock(void);
/* The count of a registry list, read under the lock; 0 before start-up. */
int32_t LogCountLocked(const Ord *list);

/* ---- logout.cpp ------------------------------------------------------------------ */

/* Outputs an entry tree (the entry, then its children that have a
** subsystem, in order): normal output, or rolling. */
void LogOutputTree(LogEntryRec *entry, int rolling);
/* The text of a message entry: from its message object, else its text. */
const char *LogEntryText(LogEntryRec *e);

/* A message entry over a message object, not added (one reference, for the
** caller; its type from the object's slot 3).  Raises. */
LogEntry LogNewMessageEntry(XObject message);

void LogOutputDefaults(void);
void LogCloseFiles(LogSubRec *s);
/* Makes the exception slot and the finished list; destroys them and logs
** what is left. */
void LogExceptionsStart(void);
void LogExceptionsStop(void);
void LogFreeMonitor(void);

/* ---- loginfo.cpp ----------------------------------------------------------------- */

/* Registry entry of an info block: exactly one of server and block is set. */
typedef struct LogBlockEntry {
  char *name;
  void *server;  /* Server *, made from it for each use */
  XObject block; /* one reference */
} LogBlockEntry;

void LogDefineInfoTypes(void);   /* "loginfoblock.internal", the service, its query */
void LogFreeBlocks(void);
/* The block of that name (referenced; made from its server), or null.  Raises. */
XObject LogFindBlock(const char *name);
/* Listener of "plugin-database". */
void LogPluginEvent(void *key, void *clientData, uint32_t event, uint64_t data);

#endif
