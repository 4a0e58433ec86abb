/*
** Log output (unit log): the console through the print-line function, the
** per-subsystem log files, entries made from message objects, the
** per-thread exception messages and the progress monitor.
*/
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/tempbuf.h"
#include "brevik/value.h"
#include "log/logint.h"

// Turns log entries into text lines and sends them to the print-line function, the debug output
// and the files of the subsystems. LogOutputTree walks an entry and its children and hands them to
// the console part and then the file part, which format into blocks tied to checkpoint frames. The
// second half keeps exception messages per thread in a thread slot: they are collected in runs,
// and what nobody collects is logged under header entries in the exception subsystem. States of
// ended threads wait in a shared list that is changed under the global critical section. The
// switches, function pointers and monitor live in gLog.
static const GUID kValueTextDisplayIID = {0x5407328B, 0xDE99, 0x4F15,
                                          {0x86, 0x6F, 0xF6, 0xE2, 0x14, 0xFF, 0xA4, 0x12}};

/* ---- Print-line function ---------------------------------------------------------------- */

static int32_t DefaultPrintLine(const char *line, const char *root) {
  // The root is not used here, because the line already contains it. The flush makes the line
  // appear at once even when stdout is buffered.
  fputs(line ? line : "", stdout);
  fflush(stdout);
  return 0;
}

void LogOutputDefaults(void) {
  gLog.printLine = DefaultPrintLine;
  gLog.construct = NULL;
  gLog.textFunc = NULL;
}

// Null restores the default, so Print can call gLog.printLine without a check.
void LogSetPrintLineFunc(LogPrintLineFunc fn) { gLog.printLine = fn ? fn : DefaultPrintLine; }

/* ---- Texts ---------------------------------------------------------------------------------- */

/* The text without inline markup, in the thread's rolling buffer; "" for null. */
static const char *Strip(const char *text) {
  if (!text)
    return "";
  char *buffer = (char *)RollBuf(strlen(text) + 1);
  return buffer ? StringStripMarkup(text, buffer) : "";
}

// An entry without a message object answers with its own text, which belongs to the entry.
// Otherwise the registered text function produces it. The result is null when no such function is
// set or when it returns a negative code; Strip later turns that null into "".
const char *LogEntryText(LogEntryRec *e) {
  XObject message = e->message;
  if (!message)
    return e->text;
  if (!gLog.textFunc)
    return NULL;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  const char *text = NULL;
  // The string is freed when the frame ends, so the text is copied to the rolling buffer before
  // CkptEnd.
  if (gLog.textFunc(message, &ds, e->self, NULL) >= 0)
    text = RollBufCopy(DStringString(&ds));
  CkptEnd();
  return text;
}

static KxResult ReadDisplay(void *value, char *buffer, int32_t size) {
  XObject ifc = (XObject)value;
  return XCOM_METHOD(ifc, 3, ValueTextEncodeFunc)(ifc, buffer, size);
}

/* The display text of a value object into ds; 1, or 0 when it has none. */
static int ValueText(XObject value, DString *ds) {
  // The display interface is released by the caller's frame, not here, so a frame must be open in
  // the caller. An entry with five displayable fields holds five such references until its output
  // ends.
  XObject display = value ? XObjectQuery(value, &kValueTextDisplayIID) : NULL;
  if (!display)
    return 0;
  CkptArm1(1, LogReleaseArm, display);
  return DStringRead(ds, ReadDisplay, display, 0) >= 0;
}

/* A line formatted into a heap block (freed when the caller's frame ends). */
static char *Format(int32_t *length, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first pass measures, the second writes. Root "db" and text "ok" with "! (%s)
// %s\n" give length 10 and a block of 11 bytes; the length leaves out the terminator. The block is
// armed in the frame open at the call.
static char *Format(int32_t *length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(NULL, 0, format, args);
  va_end(args);
  if (n < 0)
    n = 0;
  char *text = (char *)StdAlloc((size_t)n + 1);
  CkptArm2PS(1, StdFreeArm, text, (size_t)n + 1);
  // The first pass has used up the argument list, so it must be started again.
  va_start(args, format);
  vsnprintf(text, (size_t)n + 1, format, args);
  va_end(args);
  *length = n;
  return text;
}

/* ---- Console output -------------------------------------------------------------------------- */

/* One print-line call: a line of root and text, both without markup. */
static void Print(const char *root, const char *format, const char *text) {
  // The frame of its own frees the line after this one call, so a long entry does not pile up
  // blocks. A failure is passed on to the caller.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  int32_t n = 0;
  const char *bare = Strip(root);
  const char *line = Format(&n, format, bare, Strip(text));
  gLog.printLine(line, bare);
  CkptEnd();
}

/* A debug-output line of root and text, both without markup. */
static void Debug(const char *root, const char *format, const char *text) {
  DBprintf(format, Strip(root), Strip(text));
}

// Asks the block for its name through its method slot. A failed call counts as no name, whatever
// it stored, and the placeholder keeps null out of the output.
static const char *BlockName(LogEntryRec *e) {
  const char *name = NULL;
  if (XCOM_METHOD(e->block, LOGBLOCK_SLOT_NAME, LogBlockTextFunc)(e->block, &name) < 0)
    name = NULL;
  return name ? name : "(unnamed)";
}

static const char *FieldName(LogEntryRec *e, uint32_t i) {
  const char *name = NULL;
  if (XCOM_METHOD(e->block, LOGBLOCK_SLOT_FIELD, LogBlockFieldFunc)(e->block, i, &name) < 0)
    name = NULL;
  return name ? name : "";
}

/*
** Lines of an info-block entry end in a line break of their own: nothing
** else would end them (block names and field values carry none), and the
** lines of a block would run together in the file and on the console.
*/
static void ConsoleEntry(LogEntryRec *e, int rolling) {
  // The rolling flag chooses which of the two console switches applies; the other one has no say.
  if (!(rolling ? gLog.rollingConsole : gLog.console))
    return;
  LogSubRec *s = EntrySubsystem(e);
  if (!s)
    return;
  const char *root = s->name;
  int debug = e->type == LOG_TYPE_DEBUG;
  if (e->cls == LOG_CLASS_MESSAGE) {
    // Debug messages go to the debug output whatever the subsystem's flag says. Other messages
    // print when their subsystem is selected or when no subsystem is, so a consoleSubs of 0 means
    // all of them.
    const char *text = LogEntryText(e);
    if (debug)
      Debug(root, "! (%s) Debug Log -- %s\n", text);
    else if (s->console || gLog.consoleSubs == 0)
      Print(root, "! (%s) %s", text);
    return;
  }
  if (e->cls != LOG_CLASS_INFO || !e->block)
    return;
  // Info entries have no such fallback: unless they are debug entries, their own subsystem must be
  // selected.
  if (!debug && !s->console)
    return;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  if (debug) {
    Debug(root, "! (%s) Debug Log -- %s\n", BlockName(e));
    if (e->text)
      Debug(root, "! (%s)   (%s)\n", e->text);
  } else {
    Print(root, "! (%s) %s\n", BlockName(e));
    if (e->text)
      Print(root, "! (%s)   (%s)\n", e->text);
  }
  for (uint32_t i = 0; i < e->fieldCount; i++) {
    // A field without a value object ends the console lines of the entry, the description
    // included. The frame must be closed before this early return.
    if (!e->values[i]) {
      CkptEnd();
      return;
    }
    DStringClear(&ds);
    // A value that has no display text still gets its two lines here, with an empty value.
    // FileEntry leaves such a field out.
    const char *value = ValueText(e->values[i], &ds) ? DStringString(&ds) : "";
    if (debug) {
      Debug(root, "! (%s) Debug Log -- %s", FieldName(e, i));
      Debug(root, "! (%s) :  %s\n", value);
    } else {
      Print(root, "! (%s)  %s\n", FieldName(e, i));
      Print(root, "! (%s) :  %s\n", value);
    }
  }
  if (e->description) {
    if (debug)
      Debug(root, "! (%s) Debug Log -- %s", e->description);
    else
      Print(root, "! (%s) %s\n", e->description);
  }
  CkptEnd();
}

/* ---- File output ------------------------------------------------------------------------------ */

static void Write(StrmWrite *w, const char *format, const char *root, const char *text) {
  // Opens no frame of its own, so the formatted lines stay allocated until the frame of FileEntry
  // ends.
  int32_t n = 0;
  const char *line = Format(&n, format, Strip(root), Strip(text));
  w->write(w, line, n);
}

/* The lines of one entry in one file; a file that fails is left alone. */
static void FileEntry(LogEntryRec *e, StrmWrite *w, const char *root) {
  if (!w)
    return;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    // The failure is absorbed here, so a failing subsystem file does not keep the entry from the
    // master's file. Lines written before the failure are not taken back.
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  if (e->cls == LOG_CLASS_MESSAGE) {
    Write(w, "! (%s) %s\n", root, LogEntryText(e));
  } else if (e->cls == LOG_CLASS_INFO && e->block) {
    Write(w, "! (%s) %s\n", root, BlockName(e));
    if (e->text)
      Write(w, "! (%s)   (%s)\n", root, e->text);
    for (uint32_t i = 0; i < e->fieldCount; i++) {
      DStringClear(&ds);
      if (!e->values[i] || !ValueText(e->values[i], &ds))
        continue;
      Write(w, "! (%s)  %s\n", root, FieldName(e, i));
      Write(w, "! (%s) :  %s\n", root, DStringString(&ds));
    }
    if (e->description)
      Write(w, "! (%s) %s\n", root, e->description);
  } else {
    CkptEnd();
    return;
  }
  // Flushed after each entry, so that the file is current between entries.
  w->flush(w);
  CkptEnd();
}

static void OutputEntry(LogEntryRec *e, int rolling) {
  ConsoleEntry(e, rolling);
  LogSubRec *s = EntrySubsystem(e);
  if (!s)
    return;
  FileEntry(e, rolling ? s->rollingFile : s->file, s->name);
  LogSubRec *master = gLog.master;
  // The master's file gets the entry too, under the name of the subsystem it came from. The
  // comparison keeps an entry of the master itself from being written twice.
  if (master && master != s)
    FileEntry(e, rolling ? master->rollingFile : master->file, s->name);
}

static void OutputTree(LogEntryRec *e, int rolling) {
  if (EntrySubsystem(e))
    OutputEntry(e, rolling);
  // A child without a subsystem is skipped together with everything below it. The recursion goes
  // as deep as the entry tree.
  for (uint32_t i = 0; i < e->children.count; i++) {
    LogEntryRec *child = (LogEntryRec *)e->children.elements[i];
    if (EntrySubsystem(child))
      OutputTree(child, rolling);
  }
}

/* The entry is in its lists already: a failure of its output is not the
** failure of the change that output it. */
void LogOutputTree(LogEntryRec *e, int rolling) {
  // Failures of the console part arrive here and end the rest of the walk, including the files of
  // the entry that failed.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  OutputTree(e, rolling);
  CkptEnd();
}

void LogCloseFiles(LogSubRec *s) {
  StrmWriteDestroy(s->file);
  StrmWriteDestroy(s->rollingFile);
  // Cleared pointers make FileEntry skip this subsystem from now on and LogSubToFile answer 0.
  s->file = s->rollingFile = NULL;
}

/* ---- Console switches ------------------------------------------------------------------------- */

int32_t LogToConsole(void) { return gLog.console; }
int32_t LogToConsoleRolling(void) { return gLog.rollingConsole; }
void LogToConsoleSet(int32_t flag) { gLog.console = flag; }
void LogToConsoleRollingSet(int32_t flag) { gLog.rollingConsole = flag; }

int32_t LogSubToConsole(LogSubSystem subsystem) {
  LogSubRec *s = LogSubOf(subsystem);
  return s ? s->console : 0;
}

int32_t LogSubToConsoleSet(LogSubSystem subsystem, int32_t flag) {
  LogSubRec *s = LogSubOf(subsystem);
  if (!s)
    return 0;
  // Reduced to 0 or 1 so that the comparison sees real changes only. gLog.consoleSubs counts the
  // subsystems whose flag is 1: setting 5 on one that already has 1 leaves the count alone, while
  // setting 0 lowers it by one.
  flag = flag ? 1 : 0;
  if (s->console != flag) {
    s->console = flag;
    gLog.consoleSubs += flag ? 1 : -1;
  }
  return 1;
}

/* Clears the flag of every subsystem (the master's too). */
static void ClearConsoleFlags(void) {
  if (!gLog.lock)
    return;
  LogLock();
  for (uint32_t i = 0; i < gLog.subsystems.count; i++)
    ((LogSubRec *)gLog.subsystems.elements[i])->console = 0;
  LogUnlock();
  if (gLog.master)
    gLog.master->console = 0;
  gLog.consoleSubs = 0;
}

int32_t LogSubToConsoleSetOnly(LogSubSystem subsystem) {
  LogSubRec *s = LogSubOf(subsystem);
  if (!s)
    return 0;
  // Clearing comes first, because it also resets the flag of s and the count; both are then set to
  // 1.
  ClearConsoleFlags();
  s->console = 1;
  gLog.consoleSubs = 1;
  return 1;
}

// With the count back at 0, ConsoleEntry prints the messages of all subsystems again, but no info
// entries other than debug ones.
void LogToConsoleReset(void) { ClearConsoleFlags(); }

/* ---- Files ------------------------------------------------------------------------------------- */

int32_t LogSubToFileSet(LogSubSystem subsystem, int32_t rolling, const char *path) {
  LogSubRec *s = subsystem ? LogSubOf(subsystem) : gLog.master;
  if (!s)
    return 0;
  StrmWrite **slot = rolling ? &s->rollingFile : &s->file;
  // The old file is closed before the new one is opened, so the same path can be given again. A
  // null or empty path just closes. The slot is null from here on, so a failed open leaves the
  // subsystem without a file.
  StrmWriteDestroy(*slot);
  *slot = NULL;
  if (!path || !*path)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  *slot = FileStrmWriteText(path);
  CkptEnd();
  return *slot ? 1 : 0;
}

int32_t LogSubToFile(LogSubSystem subsystem, int32_t rolling) {
  LogSubRec *s = subsystem ? LogSubOf(subsystem) : gLog.master;
  if (!s)
    return 0;
  return (rolling ? s->rollingFile : s->file) ? 1 : 0;
}

int32_t LogToFileCloseAll(void) {
  if (!gLog.lock)
    return 0;
  LogLock();
  uint32_t n = gLog.subsystems.count;
  for (uint32_t i = 0; i < n; i++)
    LogCloseFiles((LogSubRec *)gLog.subsystems.elements[i]);
  LogUnlock();
  // The result tells whether there are subsystems, not whether a file was open. It uses the count
  // taken under the lock.
  return n ? 1 : 0;
}

/* ---- Message objects --------------------------------------------------------------------------- */

void LogSetMessageObjFuncs(LogMsgConstructFunc construct, LogMsgTextFunc text) {
  gLog.construct = construct;
  gLog.textFunc = text;
}

/* A message entry over a message object (one reference, for the caller). */
static LogEntryRec *MessageEntry(XObject message) {
  // The message's own code becomes the entry's type. The entry takes its own reference to the
  // message, so the caller keeps the one it had.
  uint32_t type = (uint32_t)XCOM_METHOD(message, LOGMSG_SLOT_CODE, LogMsgCodeFunc)(message);
  LogEntryRec *e = LogNewEntry(LOG_CLASS_MESSAGE, type);
  e->message = XObjectAddRef(message);
  return e;
}

static int32_t FromMessage(XObject target, XObject message, LogEntry *out) {
  // Cleared first, so that out is null on every path that returns 0.
  if (out)
    *out = NULL;
  if (!target || !message || CkptRecovering())
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  LogEntryRec *e = MessageEntry(message);
  // The reference from MessageEntry is dropped when the frame ends, on success as well as on
  // failure. That is why out gets one of its own.
  CkptArm1(1, LogReleaseArm, e->self);
  LogAddToTarget(target, e);
  if (out)
    *out = XObjectAddRef(e->self);
  CkptEnd();
  return 1;
}

int32_t LogMessageFromMsgObj(XObject target, XObject message, LogEntry *out) {
  return FromMessage(target, message, out);
}

int32_t LogSubMessageFromMsgObj(LogEntry parent, XObject message, LogEntry *out) {
  return FromMessage(parent, message, out);
}

/* The log service's form: the entry, not added.  Raises. */
LogEntry LogNewMessageEntry(XObject message) { return MessageEntry(message)->self; }

KxResult LogSysReplaceEntryMessage(LogEntry entry, uint32_t type, const char *text) {
  LogEntryRec *e = LogEntryOf(entry);
  if (!e)
    return KXe_BADARG;
  if (e->cls != LOG_CLASS_MESSAGE)
    return LOG_E_CLASS;
  if (!text)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Copied before anything is changed: a failed copy leaves the entry as it was, and text may even
  // be the entry's own current text, which is freed below.
  char *copy = StringCopy(text);
  CkptEnd();
  StringFree(e->text);
  e->text = copy;
  e->type = type;
  XObject message = e->message;
  // Without a message object, LogEntryText answers with the new text. The field is cleared before
  // the release, so the entry does not point at an object that may be gone.
  e->message = NULL;
  XObjectRelease(message);
  return 0;
}

/* ---- Exception messages ------------------------------------------------------------------------- */

typedef struct LogExcState {
  struct LogExcState *next; /* in the list of ended threads */
  Ord messages;             /* message objects, one reference each */
  int32_t start;            /* the open run, -1 when none */
  int32_t end;
  // Set by flag 1 of LogSysSetExceptionMsg: the run is complete and the next message begins a new
  // one.
  int32_t closing;
  int32_t ready;            /* 0 in a state just made (zero-filled) */
} LogExcState;

static void ReleaseMessages(LogExcState *st) {
  // Covers the whole list, not just the part up to end, because message objects are kept for reuse
  // after a run closes.
  for (uint32_t i = 0; i < st->messages.count; i++)
    XObjectRelease((XObject)st->messages.elements[i]);
  OrdFree(&st->messages);
}

static void FreeEnded(LogExcState *st) {
  ReleaseMessages(st);
  FreeHeap(st, sizeof *st);
}

/* A thread's state is discarded: one that still holds messages of a run is
** filed among the ended threads' states. */
static void ExcCleanup(void *value, void *data) {
  LogExcState *st = (LogExcState *)value;
  if (st->end >= 0) {
    // The slot layer frees the value once this clean-up returns, so the state has to move to a
    // block of its own. If that block cannot be had, the messages are released unlogged.
    LogExcState *kept = (LogExcState *)AllocHeap(sizeof *kept);
    if (kept) {
      *kept = *st;
      MTEnterGlobalCS();
      kept->next = (LogExcState *)gLog.finished;
      gLog.finished = kept;
      MTLeaveGlobalCS();
      // The message list now belongs to the copy. Emptying the original keeps the two from sharing
      // it.
      OrdInit(&st->messages);
      return;
    }
  }
  ReleaseMessages(st);
}

/* The calling thread's state, made on first use; null when it cannot be. */
static LogExcState *State(void) {
  MTSlot slot = gLog.exceptionSlot;
  if (!slot)
    return NULL;
  LogExcState *st = NULL;
  // Getting the slot value may allocate and raise. The failure is absorbed, and callers see null.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  st = (LogExcState *)MTSlotGet(slot);
  CkptEnd();
  if (st && !st->ready) {
    // A zero-filled state would look like an open run at index 0, so both ends are set to -1
    // before first use.
    st->start = st->end = -1;
    st->ready = 1;
  }
  return st;
}

/* Makes sure st holds at least n messages; 1 when it does. */
static int EnsureMessages(LogExcState *st, int32_t n) {
  while ((int32_t)st->messages.count < n) {
    if (!gLog.construct)
      return 0;
    XObject message = gLog.construct();
    if (!message)
      return 0;
    if (CKPT_BEGIN()) {
      // The list did not take the message, so its reference is dropped here. Messages appended in
      // earlier rounds stay.
      XObjectRelease(message);
      CkptSuckCode(NULL);
      return 0;
    }
    OrdAppend(&st->messages, message);
    CkptEnd();
  }
  return 1;
}

XObject LogSysSetExceptionMsg(KxResult code, int32_t flags) {
  LogExcState *st = State();
  if (!st)
    return NULL;
  // A new run begins when none is open, when flag 2 asks for it, or when the previous message
  // closed its run.
  int newRun = st->start < 0 || (flags & 2) || st->closing;
  int32_t index;
  // The next message goes to end + 1, which needs end + 2 objects: with end at -1 one object is
  // enough and index 0 is used; with end at 1 it takes three and index 2.
  if (EnsureMessages(st, st->end + 2)) {
    index = st->end + 1;
  } else {
    if (!st->messages.count)
      return NULL;
    // No further object can be made, so the last one is overwritten. With start 0 and end 1, index
    // 1 is reused. With start and end both 0, that would destroy the first message of the run, the
    // one LogSysExceptionCollect returns, so the answer is null instead.
    index = (int32_t)st->messages.count - 1;
    if (!newRun && index == st->start)
      return NULL;
  }
  if (newRun)
    st->start = index;
  st->end = index;
  st->closing = flags & 1;
  XObject message = (XObject)st->messages.elements[index];
  // The object may still carry an earlier message, so it is reset before the code is set. The
  // caller gets it without a reference of its own; the list keeps owning it.
  XCOM_METHOD(message, LOGMSG_SLOT_RESET, LogMsgResetFunc)(message);
  XCOM_METHOD(message, LOGMSG_SLOT_SETCODE, LogMsgSetCodeFunc)(message, code);
  return message;
}

/* An unattached header entry of type 2, released when the caller's frame ends. */
static LogEntryRec *Header(const char *text) {
  LogEntryRec *e = LogNewEntry(LOG_CLASS_MESSAGE, LOG_TYPE_WARNING);
  // Armed before the text is copied, so a failed copy releases the entry. The caller needs an open
  // frame.
  CkptArm1(1, LogReleaseArm, e->self);
  e->text = StringCopy(text);
  return e;
}

/* Adds a child entry over message under parent. */
static void AddMessage(LogEntryRec *parent, XObject message) {
  // A frame for each message, so the child's reference is dropped right after it is added and does
  // not wait for the end of the whole list.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LogEntryRec *child = MessageEntry(message);
  CkptArm1(1, LogReleaseArm, child->self);
  LogAddToTarget(parent->self, child);
  CkptEnd();
}

/* Adds one child per message first..last under parent. */
static void AddMessages(LogEntryRec *parent, Ord *messages, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last && i < (int32_t)messages->count; i++)
    AddMessage(parent, (XObject)messages->elements[i]);
}

/* Adds a "Thread" entry holding an ended thread's messages under parent. */
static void AddThread(LogEntryRec *parent, LogExcState *t) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LogEntryRec *thread = Header("Thread");
  AddMessages(thread, &t->messages, 0, t->end);
  LogAddToTarget(parent->self, thread);
  CkptEnd();
}

/* Adds a finished header to the "exception" subsystem. */
static void LogHeader(LogEntryRec *header) {
  // Without an exception subsystem the header goes nowhere and is released with the caller's
  // frame.
  if (gLog.exception)
    LogAddToTarget(gLog.exception->self, header);
}

static void CloseRun(LogExcState *st) {
  st->start = st->end = -1;
  st->closing = 0;
}

void LogSysExceptionStart(void) {
  LogExcState *st = State();
  if (!st)
    CkptRecover(KXe_FAILED);
  if (st->start >= 0) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    LogEntryRec *header = Header("Unhandled exception messages");
    // Starts at index 0 and not at start, so messages of earlier runs that were not collected are
    // logged too.
    AddMessages(header, &st->messages, 0, st->end);
    LogHeader(header);
    CkptEnd();
  }
  CloseRun(st);
  // Makes the first object ahead of time, so that the first message of a later failure does not
  // depend on constructing one then.
  if (!EnsureMessages(st, 1))
    CkptRecover(KXe_FAILED);
}

XObject LogSysExceptionCollect(void) {
  LogExcState *st = State();
  if (!st || st->start < 0)
    return NULL;
  if (st->end > st->start) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    LogEntryRec *header = Header("Ignored messages");
    // With start 0 and end 2, messages 1 and 2 are logged and message 0 is returned. This happens
    // before the removal below, while the indices still fit, and a failure here leaves the run
    // open.
    AddMessages(header, &st->messages, st->start + 1, st->end);
    LogHeader(header);
    CkptEnd();
  }
  // Taking the message out of the list hands its reference to the caller.
  XObject first = (XObject)OrdRemove(&st->messages, NULL, st->start);
  CloseRun(st);
  return first;
}

/* 1 when the state of the calling thread, or of an ended thread, holds messages. */
static int AnyLeft(LogExcState *st) {
  MTEnterGlobalCS();
  int any = gLog.finished != NULL;
  MTLeaveGlobalCS();
  return any || (st && st->end >= 0);
}

static void FreeEndedList(void *list) {
  LogExcState *st = (LogExcState *)list;
  while (st) {
    LogExcState *next = st->next;
    FreeEnded(st);
    st = next;
  }
}

void LogSysExceptionEmpty(void) {
  LogExcState *st = State();
  if (!AnyLeft(st))
    return;
  MTEnterGlobalCS();
  // The whole list is detached in one step, so the logging below runs outside the critical section
  // while other threads may file new states.
  LogExcState *ended = (LogExcState *)gLog.finished;
  gLog.finished = NULL;
  MTLeaveGlobalCS();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Frees the detached states whether the logging succeeds or raises.
  CkptArm1(1, FreeEndedList, ended);
  LogEntryRec *header = Header("Unprocessed exception messages");
  for (LogExcState *t = ended; t; t = t->next)
    AddThread(header, t);
  if (st && st->end >= 0) {
    AddMessages(header, &st->messages, 0, st->end);
    CloseRun(st);
  }
  LogHeader(header);
  CkptEnd();
}

void LogExceptionsStart(void) {
  gLog.finished = NULL;
  gLog.exceptionSlot = MTSlotCreate(sizeof(LogExcState), ExcCleanup, NULL);
}

void LogExceptionsStop(void) {
  MTSlot slot = gLog.exceptionSlot;
  // Cleared first, so State answers null from here on. Destroying the slot then runs ExcCleanup
  // for the remaining states, which files those that still hold messages, and LogSysExceptionEmpty
  // logs them. The order matters: emptying first would miss the states filed by the destruction.
  gLog.exceptionSlot = NULL;
  MTSlotDestroy(slot);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    LogSysExceptionEmpty();
    CkptEnd();
  }
  MTEnterGlobalCS();
  LogExcState *left = (LogExcState *)gLog.finished;
  gLog.finished = NULL;
  MTLeaveGlobalCS();
  FreeEndedList(left);
}

/* ---- The progress monitor ------------------------------------------------------------------------ */

void LogSysSetMonitor(XObject object) {
  XObject old = gLog.monitor;
  // The new interface is obtained before the old one is released, so setting the same object again
  // does not drop its last reference in between.
  gLog.monitor = object ? XObjectQuery(object, &kLogMonitorIID) : NULL;
  gLog.monitorCount = 0;
  XObjectRelease(old);
}

XObject LogSysAcquireMonitor(void) {
  // Just the first call after the monitor is set or freed gets it; later calls get null until the
  // count is reset. No reference is added, so the pointer must not be used after LogFreeMonitor or
  // a new LogSysSetMonitor.
  if (gLog.monitorCount++ == 0)
    return gLog.monitor;
  return NULL;
}

void LogFreeMonitor(void) {
  XObject old = gLog.monitor;
  gLog.monitor = NULL;
  gLog.monitorCount = 0;
  XObjectRelease(old);
}
