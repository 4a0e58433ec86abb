/*
** Log info blocks and the log service (unit log): blocks defined from a
** field table or supplied by "loginfoblock" servers, the info-block
** messages, field-name helpers, the "logservice" interface of "global" with
** its script query, and the subsystems and blocks of plug-in servers.
*/
#include <stdarg.h>
#include <string.h>

#include "brevik/db.h"
#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "brevik/plug.h"
#include "brevik/value.h"
#include "log/logint.h"

static const GUID kScriptQueryIID = {0x0434F07E, 0xAD4A, 0x492F, {0xAD, 0x43, 0x32, 0x49, 0xBD, 0x16, 0x99, 0x4D}};
static const GUID kValue2IID = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};
static const GUID kDisplayIID = {0x5407328B, 0xDE99, 0x4F15, {0x86, 0x6F, 0xF6, 0xE2, 0x14, 0xFF, 0xA4, 0x12}};

// Returned when a script names an attribute; the query object answers only for a null or empty
// attribute name.
#define SQ_E_ATTRIBUTE ((KxResult)0x85700002u)
// Returned when the result object is null, lacks the value interface or has a type other than
// "string".
#define SQ_E_NOTTEXT   ((KxResult)0x85700003u)

/* ---- Defined blocks ------------------------------------------------------------------- */

/* A block defined by the program.  The full names are composed once, so
** that readers on any thread need no shared buffer. */
typedef struct InfoBlock {
  // An owned copy, freed with the block.
  char *name;
  uint32_t count;
  // Borrowed from the program that defined the block and not freed here. The table and its strings
  // must stay in place as long as the block does, because BlockType hands out typeName straight
  // from it.
  const LogInfoField *fields;
  char **fullNames; /* count entries */
} InfoBlock;

static InfoBlock *BlockOf(XObject self) { return (InfoBlock *)((XCOMInstance *)self->instance)->data; }

// Also used on a half-built block when NewBlock fails, so fullNames may still be null and some of
// its entries unset. FreeHeap is given the size, so count must still be the number the array was
// allocated with.
static void FreeBlock(InfoBlock *b) {
  if (b->fullNames) {
    for (uint32_t i = 0; i < b->count; i++)
      StringFree(b->fullNames[i]);
    FreeHeap(b->fullNames, b->count * sizeof(char *));
  }
  StringFree(b->name);
  FreeHeap(b, sizeof *b);
}

static void FreeBlockArm(void *b) { FreeBlock((InfoBlock *)b); }

// The reference hook of the block type: a call with first equal to 0 ends the object and frees the
// record behind it.
static void BlockReference(void *data, int32_t first) {
  if (!first)
    FreeBlock((InfoBlock *)data);
}

static KxResult BlockName(XObject self, const char **out) {
  *out = BlockOf(self)->name;
  return 0;
}

static KxResult BlockCount(XObject self, uint32_t *out) {
  *out = BlockOf(self)->count;
  return 0;
}

// The returned text belongs to the block, so a caller may use it only while it holds a reference.
// Valid indexes run from 0 to count - 1; with 3 fields, index 3 gives LOG_E_RANGE and a null text.
static KxResult BlockField(XObject self, uint32_t index, const char **out) {
  InfoBlock *b = BlockOf(self);
  *out = NULL;
  if (index >= b->count)
    return LOG_E_RANGE;
  *out = b->fullNames[index];
  return 0;
}

static KxResult BlockType(XObject self, uint32_t index, const char **out) {
  InfoBlock *b = BlockOf(self);
  *out = NULL;
  if (index >= b->count)
    return LOG_E_RANGE;
  *out = b->fields[index].typeName;
  return 0;
}

// The first three slots are left null here and the block's own methods start at slot 3. Their
// order must agree with the LOGBLOCK_SLOT_ numbers through which the LogInfoBlock functions below
// call them.
static XCOMMethod gBlockMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)BlockName, (XCOMMethod)BlockCount, (XCOMMethod)BlockField, (XCOMMethod)BlockType,
};

/* ---- The registry ------------------------------------------------------------------------ */

static void UnlockArm(void) { LogUnlock(); }

// Compares names exactly, including case. The caller must hold the registry lock, and the entry
// found may be used only until that lock is released.
static LogBlockEntry *FindEntry(const char *name) {
  for (uint32_t i = 0; i < gLog.blocks.count; i++) {
    LogBlockEntry *entry = (LogBlockEntry *)gLog.blocks.elements[i];
    if (strcmp(entry->name, name) == 0)
      return entry;
  }
  return NULL;
}

static void FreeEntry(LogBlockEntry *entry) {
  XObjectRelease(entry->block);
  StringFree(entry->name);
  FreeHeap(entry, sizeof *entry);
}

static void FreeEntryArm(void *entry) { FreeEntry((LogBlockEntry *)entry); }

/* Registers name with a server or a block (whose reference it takes over
** on success).  A taken name is reported and raises 0x8000001b. */
static void Register(const char *name, void *server, XObject block) {
  // An error raised further down comes back here with a nonzero result. A cleanup armed with 0
  // runs only on failure, while one armed with 1 runs at CkptEnd as well; this is how the lock
  // below is released on both paths.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LogLock();
  CkptArm0(1, UnlockArm);
  if (FindEntry(name)) {
    if (DBtest("logsys"))
      DBSprintf_SkipDBtest("logsys", "LogSrv_RegisterInfoBlock():  Block already registered -- %s\n",
                           name);
    CkptRecover(LOG_E_ATTACHED);
  }
  // Room for the new entry is reserved before anything is built, so the append further down has
  // its place ready.
  OrdIncrementMax(&gLog.blocks, 1);
  LogBlockEntry *entry = (LogBlockEntry *)StdAlloc(sizeof *entry);
  CkptArm1(0, FreeEntryArm, entry);
  entry->name = StringCopy(name);
  entry->server = server;
  OrdAppend(&gLog.blocks, entry);
  // Set last, after the steps that can raise. Until then the caller still owns the block
  // reference, and a failed entry freed by FreeEntryArm must not release it a second time.
  entry->block = block;
  CkptEnd();
}

static void FreeSettled(void);

// Drops the noted server events first, then the registry. The list is moved to a local and the
// global one reset before any entry is freed, so a lookup made while blocks are being released
// sees an empty registry and not freed entries.
void LogFreeBlocks(void) {
  FreeSettled();
  Ord blocks = gLog.blocks;
  OrdInit(&gLog.blocks);
  for (uint32_t i = 0; i < blocks.count; i++)
    FreeEntry((LogBlockEntry *)blocks.elements[i]);
  OrdFree(&blocks);
}

/* The block of an entry, referenced: its own, or one made from its server. */
static XObject BlockFrom(void *server, XObject block) {
  if (block)
    return block;
  return server ? ServerAllocateIfc((Server *)server, &kLogBlockIID) : NULL;
}

/* Takes the entry's server and block (referenced) out under the lock. */
static int TakeEntry(LogBlockEntry *entry, void **server, XObject *block) {
  if (!entry)
    return 0;
  *server = entry->server;
  *block = XObjectAddRef(entry->block);
  return 1;
}

// Takes what it needs from the entry under the lock and calls the server only after unlocking,
// because the lock is not re-entrant and creating an object may run foreign code. A null name, or
// a call before the lock exists, gives null.
XObject LogFindBlock(const char *name) {
  if (!name || !gLog.lock)
    return NULL;
  void *server = NULL;
  XObject block = NULL;
  LogLock();
  int found = TakeEntry(FindEntry(name), &server, &block);
  LogUnlock();
  return found ? BlockFrom(server, block) : NULL;
}

static XObject BlockAt(int32_t index) {
  // The sign is tested before the cast below: -1 would otherwise become 4294967295. The upper
  // bound is tested under the lock, since the list may change until then.
  if (index < 0 || !gLog.lock)
    return NULL;
  void *server = NULL;
  XObject block = NULL;
  LogLock();
  int found = (uint32_t)index < gLog.blocks.count &&
              TakeEntry((LogBlockEntry *)gLog.blocks.elements[index], &server, &block);
  LogUnlock();
  return found ? BlockFrom(server, block) : NULL;
}

/* A "loginfoblock.internal" object over the fields (one reference).  Raises. */
static XObject NewBlock(const char *name, const LogInfoField *fields) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The table ends at the first row whose first member is null, so a table without that row would
  // be read past its end.
  uint32_t count = 0;
  while (fields[count].first)
    count++;
  CkptArm1(1, DStringFreeArm, &ds);
  InfoBlock *b = (InfoBlock *)StdAlloc(sizeof *b);
  CkptArm1(0, FreeBlockArm, b);
  b->name = StringCopy(name);
  b->fields = fields;
  // With no fields neither member is set, which relies on StdAlloc handing out zeroed memory, as
  // does freeing a block whose names are only partly copied.
  if (count) {
    b->fullNames = (char **)StdAlloc(count * sizeof(char *));
    b->count = count;
  }
  for (uint32_t i = 0; i < count; i++) {
    const LogInfoField *f = &fields[i];
    // A row with "pos" and "x" gives "pos.x"; a row with "pos" and a null second member gives just
    // "pos". The text is copied because ds is reused for the next field.
    b->fullNames[i] = StringCopy(f->second ? DSprintf(&ds, "%s.%s", f->first, f->second) : f->first);
  }
  XObject block = XObjectAllocate(LOG_BLOCK_TYPE, b, &kLogBlockIID);
  CkptEnd();
  return block;
}

// Returns 1 only when the block is registered. Null arguments, a log that is not started, a
// recovery in progress and a raised error such as a taken name all give 0, so nothing is raised to
// the program.
int32_t LogInfoBlockDefine(const char *name, const LogInfoField *fields) {
  if (!name || !fields || gLog.startCount <= 0 || CkptRecovering())
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  XObject block = NewBlock(name, fields);
  // Armed for failure only: once Register succeeds the reference belongs to the registry, and
  // releasing it here would free a registered block.
  CkptArm1(0, LogReleaseArm, block);
  Register(name, NULL, block);
  CkptEnd();
  return 1;
}

// The form for programs: it swallows what LogFindBlock raises and returns null. A block that is
// found comes with a reference the caller must release.
LogInfoBlock LogInfoBlockLookup(const char *name) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject block = LogFindBlock(name);
  CkptEnd();
  return block;
}

int32_t LogInfoBlockCount(void) { return LogCountLocked(&gLog.blocks); }

LogInfoBlock LogInfoBlockByIndex(int32_t index) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject block = BlockAt(index);
  CkptEnd();
  return block;
}

// Goes through the interface and not through InfoBlock, because a block supplied by a server has a
// different record behind it.
const char *LogInfoBlockName(LogInfoBlock block) {
  const char *name = NULL;
  if (!block || XCOM_METHOD(block, LOGBLOCK_SLOT_NAME, LogBlockTextFunc)(block, &name) < 0)
    return NULL;
  return name;
}

uint32_t LogInfoBlockFieldCount(LogInfoBlock block) {
  uint32_t n = 0;
  if (!block || XCOM_METHOD(block, LOGBLOCK_SLOT_COUNT, LogBlockCountFunc)(block, &n) < 0)
    return 0;
  return n;
}

// Shared by the name and type lookups, whose methods have the same signature and differ only in
// slot. An index out of range makes the method fail and so gives null.
static const char *FieldText(LogInfoBlock block, int slot, uint32_t index) {
  const char *text = NULL;
  if (!block || XCOM_METHOD(block, slot, LogBlockFieldFunc)(block, index, &text) < 0)
    return NULL;
  return text;
}

const char *LogInfoBlockFieldName(LogInfoBlock block, uint32_t index) {
  return FieldText(block, LOGBLOCK_SLOT_FIELD, index);
}

const char *LogInfoBlockFieldType(LogInfoBlock block, uint32_t index) {
  return FieldText(block, LOGBLOCK_SLOT_TYPE, index);
}

/* ---- Field names ----------------------------------------------------------------------------- */

int32_t LogInfoBlockFieldsAreSameGroup(const char *a, const char *b) {
  if (!a || !b || !MTSysMainThread())
    return 0;
  const char *dotA = strchr(a, '.'), *dotB = strchr(b, '.');
  if (!dotA || !dotB || dotA - a != dotB - b)
    return 0;
  return memcmp(a, b, (size_t)(dotA - a)) == 0;
}

// Splits at the first dot: "pos.x.y" gives the group "pos" and the rest "x.y". Without a dot the
// group is the whole name and the rest is null. The group points into the shared buffer, so the
// next use of that buffer overwrites it; the rest points into the caller's own name. Both outputs
// are null on failure.
KxResult LogInfoBlockFieldGetParts(const char *name, const char **group, const char **rest) {
  if (group)
    *group = NULL;
  if (rest)
    *rest = NULL;
  if (!MTSysMainThread())
    return KXe_FAILED;
  if (!name)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  DStringSet(&gLog.shared, name);
  const char *dot = strchr(name, '.');
  if (dot)
    DStringSetChar(&gLog.shared, (int32_t)(dot - name), 0);
  CkptEnd();
  if (group)
    *group = DStringString(&gLog.shared);
  if (rest)
    *rest = dot ? dot + 1 : NULL;
  return 0;
}

// Writes the display text of one value. The buffer is made an empty string before the other
// checks, so after a return of 0 it can still be read as text, provided it was not null and had
// room for one byte.
int32_t LogInfoBlockEncodeValue(LogEntry entry, uint32_t index, char *buffer, int32_t size) {
  if (!buffer || size < 1)
    return 0;
  buffer[0] = 0;
  LogEntryRec *e = LogEntryOf(entry);
  if (!e || e->cls != LOG_CLASS_INFO || index >= e->fieldCount || !e->values[index])
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    buffer[0] = 0;
    return 0;
  }
  XObject display = XObjectMorph(e->values[index], &kDisplayIID);
  CkptArm1(1, LogReleaseArm, display);
  KxResult code = XCOM_METHOD(display, 3, ValueTextEncodeFunc)(display, buffer, size);
  CkptEnd();
  // The encoder may have left partial text behind, so the buffer is emptied again.
  if (code < 0) {
    buffer[0] = 0;
    return 0;
  }
  return 1;
}

/* ---- Info-block messages ----------------------------------------------------------------------- */

/* Stores the value of field i from the argument: a pointer to a value of the
** type, or with raw the raw scalar of its set operation.  A field whose value
** fails stays unset. */
static void SetField(LogEntryRec *e, uint32_t i, const char *typeName, void *arg, int raw) {
  ExoType *type = typeName ? ExoTypeLookup(0, typeName) : NULL;
  if (!type) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "log", (int)__LINE__,
              "LogInfoBlockMessage():  Unknown datatype:", typeName ? typeName : "");
    return;
  }
  // Errors are swallowed for each field on its own: one bad argument leaves that field null and
  // the message still goes out with the others.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject value;
  // The raw form makes an empty value first and lets the type's set operation fill it from the
  // argument. The other form wraps a value that already has the type's own layout.
  if (raw) {
    value = NewExoValueToExport(type);
    if (!value)
      CkptRecover(KXe_FAILED);
    CkptArm1(1, LogReleaseArm, value);
    if (type->method(type, ExoValueExtract(type, value), EXO_M_SET, arg) != 1)
      CkptRecover(KXe_FAILED);
  } else {
    value = ExoValueToExport(type, arg, 0);
    if (!value)
      CkptRecover(KXe_FAILED);
    CkptArm1(1, LogReleaseArm, value);
  }
  // The value is stored through the entry's interface, and a failure code from it is raised, so it
  // ends in the swallowing branch above like the other errors.
  CkptMethod(XCOM_METHOD(e->self, LOGENTRY_SLOT_SETVALUE, LogEntrySetValueFunc)(e->self, NULL,
                                                                                (int32_t)i, value));
  CkptEnd();
}

/* A new class-1 entry over the block (one reference, for the caller).  Raises. */
static LogEntryRec *InfoEntry(XObject block, uint32_t type) {
  uint32_t count = LogInfoBlockFieldCount(block);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LogEntryRec *e = LogNewEntry(LOG_CLASS_INFO, type);
  CkptArm1(0, LogReleaseArm, e->self);
  if (count)
    e->values = (XObject *)StdAlloc(count * sizeof(XObject));
  // Set only after the array exists. If the allocation raises, the entry is released without
  // claiming values it does not have.
  e->fieldCount = count;
  e->block = XObjectAddRef(block);
  CkptEnd();
  return e;
}

// Finds the block, builds the entry, fills its fields and hands it to the target. Unlike the field
// errors, an unknown block or a failing target is raised to the caller. The returned entry carries
// no reference of its own, since the one held here is released at the end.
static LogEntry InfoMessage(XObject target, int rolling, int raw, uint32_t type, const char *name,
                            int detailed, const char *subtitle, const char *description,
                            va_list args) {
  if (!target || CkptRecovering())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject block = LogFindBlock(name);
  if (!block)
    CkptRecover(LOG_E_NOTFOUND);
  CkptArm1(1, LogReleaseArm, block);
  LogEntryRec *e = InfoEntry(block, type);
  CkptArm1(1, LogReleaseArm, e->self);
  for (uint32_t i = 0; i < e->fieldCount; i++) {
    // Each field takes one pointer from the list, and it must be read even when null, or the later
    // arguments would shift to the wrong fields. For three fields, passing a, null, c sets fields
    // 0 and 2 and leaves 1 unset. Callers must pass as many pointers as the block has fields.
    void *arg = va_arg(args, void *);
    if (arg)
      SetField(e, i, LogInfoBlockFieldType(block, i), arg, raw);
  }
  if (detailed) {
    e->text = StringCopy(subtitle);
    e->description = StringCopy(description);
  }
  LogEntry result = rolling ? LogSetRollingOf(target, e) : LogAddToTarget(target, e);
  CkptEnd();
  return result;
}

LogEntry LogInfoBlockMessage(XObject target, uint32_t type, const char *block, ...) {
  va_list args;
  va_start(args, block);
  LogEntry e = InfoMessage(target, 0, 0, type, block, 0, NULL, NULL, args);
  va_end(args);
  return e;
}

LogEntry LogInfoBlockMessageDetailed(XObject target, uint32_t type, const char *block,
                                     const char *subtitle, const char *description, ...) {
  va_list args;
  va_start(args, description);
  LogEntry e = InfoMessage(target, 0, 0, type, block, 1, subtitle, description, args);
  va_end(args);
  return e;
}

// Passes raw as 1, so each argument goes to the set operation of its field's type. The detailed
// form below passes 0 and expects pointers to finished values.
LogEntry LogRollInfoBlockMessage(LogSubSystem subsystem, uint32_t type, const char *block, ...) {
  va_list args;
  va_start(args, block);
  LogEntry e = InfoMessage(subsystem, 1, 1, type, block, 0, NULL, NULL, args);
  va_end(args);
  return e;
}

LogEntry LogRollInfoBlockMessageDetailed(LogSubSystem subsystem, uint32_t type, const char *block,
                                         const char *subtitle, const char *description, ...) {
  va_list args;
  va_start(args, description);
  LogEntry e = InfoMessage(subsystem, 1, 0, type, block, 1, subtitle, description, args);
  va_end(args);
  return e;
}

/* ---- Plug-in servers ------------------------------------------------------------------------------ */

/* Registers the subsystems a server names and, for a "loginfoblock" server,
** its block. */
static void TakeServer(void *data, Server *server) {
  const char *words = ServerGetInfoTag(server, "server.logsubsystem");
  if (words) {
    DString ds;
    DStringInit(&ds);
    // A raise while registering a name ends this list of names, but the class check below still
    // runs because it has its own checkpoint.
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      CkptArm1(1, DStringFreeArm, &ds);
      const char *p = words;
      for (;;) {
        const char *space = strchr(p, ' ');
        size_t n = space ? (size_t)(space - p) : strlen(p);
        // Skips empty words, so repeated spaces do no harm: "net  disk" yields "net", an empty
        // word and then "disk".
        if (n) {
          DStringClear(&ds);
          DStringAppendN(&ds, p, (int32_t)n);
          LogRegisterSubSystem(DStringString(&ds));
        }
        if (!space)
          break;
        p = space + 1;
      }
      CkptEnd();
    }
  }
  const char *cls = ServerClass(server);
  if (cls && strcmp(cls, "loginfoblock") == 0) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return;
    }
    // Only the server is stored; a block object is made from it at each lookup. If the name is
    // already taken, Register raises, the error is swallowed above and the earlier entry stays.
    Register(ServerName(server), server, NULL);
    CkptEnd();
  }
}

void LogMasterEnable(void) {
  if (gLog.startCount <= 0)
    return;
  // Set before the scan, because LogPluginEvent ignores events while it is 0 and servers that
  // settle during the scan would be missed.
  gLog.masterEnabled = 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  HostScanServers(NULL, TakeServer, NULL);
  CkptEnd();
}

/*
** Servers settled while the flag is set: each server event is noted, and
** the servers are taken once the registry has settled (a lookup during the
** settle would settle again from inside it).
*/
static Ord gSettled; /* "class\0name" copies */

// The list is moved aside first, because looking up a server can cause new settle events, which
// must go to a fresh list and not the one being walked.
static void TakeSettled(void) {
  Ord taken = gSettled;
  OrdInit(&gSettled);
  for (uint32_t i = 0; i < taken.count; i++) {
    char *text = (char *)taken.elements[i];
    size_t a = strlen(text);
    const char *name = text + a + 1;
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      // The server may be gone by now, in which case the note is simply dropped.
      Server *server = HostLookupServer(text, name, 0);
      if (server)
        TakeServer(NULL, server);
      CkptEnd();
    }
    // Reached after success and after failure alike. The size must equal that of the allocation:
    // "loginfoblock" and "net" take 12 + 3 + 2 = 17 bytes, counting both terminators.
    FreeHeap(text, a + strlen(name) + 2);
  }
  OrdFree(&taken);
}

void LogPluginEvent(void *key, void *clientData, uint32_t event, uint64_t data) {
  if (!gLog.masterEnabled)
    return;
  if (event == HOST_EVENT_SETTLEDALL) {
    TakeSettled();
    return;
  }
  if (event != HOST_EVENT_SETTLED || !data)
    return;
  // For this event data points to the class, a terminator, then the name. Both are copied as one
  // piece because they are read only later, when the event is over.
  const char *cls = (const char *)(uintptr_t)data;
  size_t a = strlen(cls), b = strlen(cls + a + 1);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  char *copy = (char *)StdAlloc(a + b + 2);
  // Frees the copy if the append raises; after a successful append the list owns it.
  CkptArm2PS(0, StdFreeArm, copy, a + b + 2);
  memcpy(copy, cls, a + b + 2);
  OrdAppend(&gSettled, copy);
  CkptEnd();
}

// Drops notes that were not taken, using the same size sum as the allocation.
static void FreeSettled(void) {
  for (uint32_t i = 0; i < gSettled.count; i++) {
    char *text = (char *)gSettled.elements[i];
    size_t a = strlen(text);
    FreeHeap(text, a + strlen(text + a + 1) + 2);
  }
  OrdFree(&gSettled);
}

/* ---- Script query ------------------------------------------------------------------------------------ */

static KxResult QuerySelect(XObject self, const char *attribute, const char *value) {
  return SQ_E_ATTRIBUTE;
}

// Writes the answer into the caller's value object, which must already be of type "string". A
// throw in here comes back at CKPT_BEGIN and leaves as the return code, so script callers see a
// result and not a raised error.
static KxResult QueryQuery(XObject self, const char *attribute, XObject result) {
  if (attribute && *attribute)
    return SQ_E_ATTRIBUTE;
  if (!result)
    return SQ_E_NOTTEXT;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v2 = XObjectQuery(result, &kValue2IID);
  if (!v2)
    CkptThrow(SQ_E_NOTTEXT);
  CkptArm1(1, LogReleaseArm, v2);
  ExoType *type = NULL;
  if (XCOM_METHOD(v2, VALUE2_SLOT_TYPE, Value2TypeFunc)(v2, &type) < 0 || !type ||
      strcmp(type->name, "string") != 0)
    CkptThrow(SQ_E_NOTTEXT);
  KxResult code = XCOM_METHOD(v2, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(v2, "dummy");
  CkptEnd();
  return code;
}

static KxResult QueryType(XObject self, const char *attribute, int32_t *out) {
  if (attribute && *attribute)
    return SQ_E_ATTRIBUTE;
  *out = 3;
  return 0;
}

static KxResult QueryTypeName(XObject self, const char *attribute, const char **out) {
  if (attribute && *attribute)
    return SQ_E_ATTRIBUTE;
  *out = "string";
  return 0;
}

static XCOMMethod gQueryMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)QuerySelect, (XCOMMethod)QueryQuery, (XCOMMethod)QueryType,
    (XCOMMethod)QueryTypeName,
};

/* ---- The log service -------------------------------------------------------------------------------- */

static KxResult SvcQuery(XObject self, XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = XObjectAllocate(LOG_QUERY_TYPE, NULL, &kScriptQueryIID);
  CkptEnd();
  return 0;
}

static KxResult SvcSubCount(XObject self, int32_t *out) {
  *out = LogSubSystemCount();
  return 0;
}

static KxResult SvcSubByIndex(XObject self, int32_t index, XObject *out) {
  *out = LogSubSystemByIndex(index);
  return *out ? 0 : LOG_E_RANGE;
}

// The subsystem lookups report a missing object through the return code as well as through a null
// output.
static KxResult SvcSubByName(XObject self, const char *name, XObject *out) {
  *out = LogSubSystemLookup(name);
  return *out ? 0 : LOG_E_NOTFOUND;
}

static KxResult SvcMaster(XObject self, XObject *out) {
  *out = LogSubSystemMaster();
  return *out ? 0 : KXe_FAILED;
}

static KxResult SvcBlockCount(XObject self, int32_t *out) {
  *out = LogInfoBlockCount();
  return 0;
}

static KxResult SvcBlockByIndex(XObject self, int32_t index, XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = BlockAt(index);
  CkptEnd();
  // Null also covers a registered server that returned no block, so this code does not prove the
  // index was too large.
  return *out ? 0 : LOG_E_RANGE;
}

static KxResult SvcBlockByName(XObject self, const char *name, XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = LogFindBlock(name);
  CkptEnd();
  return *out ? 0 : LOG_E_NOTFOUND;
}

static KxResult SvcSameGroup(XObject self, const char *a, const char *b) {
  // Tested here as well because the helper returns 0 both off the main thread and for different
  // groups. The result is a code: 0 for the same group, 1 for different ones.
  if (!MTSysMainThread())
    return KXe_FAILED;
  return LogInfoBlockFieldsAreSameGroup(a, b) ? 0 : 1;
}

static KxResult SvcSplit(XObject self, const char *name, const char **group, const char **rest) {
  return LogInfoBlockFieldGetParts(name, group, rest);
}

/* Hands a new entry (one reference) to the caller. */
static KxResult NewEntryOut(int32_t cls, uint32_t type, const char *text, const char *block,
                            XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  LogEntryRec *e;
  if (cls == LOG_CLASS_INFO) {
    XObject b = LogFindBlock(block);
    if (!b)
      CkptThrow(LOG_E_NOTFOUND);
    // The lookup's reference is released at CkptEnd; the entry keeps the block alive with the one
    // InfoEntry added.
    CkptArm1(1, LogReleaseArm, b);
    e = InfoEntry(b, type);
    // Released only on failure, because on success this reference passes to the caller through
    // out.
    CkptArm1(0, LogReleaseArm, e->self);
  } else {
    e = LogNewEntry(cls, type);
    CkptArm1(0, LogReleaseArm, e->self);
    e->text = StringCopy(text);
  }
  *out = e->self;
  CkptEnd();
  return 0;
}

static KxResult SvcNewMessage(XObject self, uint32_t type, const char *text, XObject *out) {
  return NewEntryOut(LOG_CLASS_MESSAGE, type, text, NULL, out);
}

static KxResult SvcNewInfo(XObject self, uint32_t type, const char *block, XObject *out) {
  return NewEntryOut(LOG_CLASS_INFO, type, NULL, block, out);
}

static KxResult SvcNewPairs(XObject self, uint32_t type, XObject *out) {
  return NewEntryOut(LOG_CLASS_PAIRS, type, NULL, NULL, out);
}

static KxResult SvcSetMonitor(XObject self, XObject object) {
  // The query only checks that the object offers the monitor interface; its reference is dropped
  // at once and the original object is passed on. A null object skips the check and is passed on
  // as null.
  XObject monitor = object ? XObjectQuery(object, &kLogMonitorIID) : NULL;
  if (object && !monitor)
    return KXe_NOINTERFACE;
  XObjectRelease(monitor);
  LogSysSetMonitor(object);
  return 0;
}

static KxResult SvcAcquireMonitor(XObject self, XObject *out) {
  *out = LogSysAcquireMonitor();
  return 0;
}

static KxResult SvcEnable(XObject self, const char *name, int32_t flag) {
  return LogSysEnableLogging(name, flag);
}

static KxResult SvcLoggingState(XObject self, const char *name) {
  // Returns a code and not a truth value: 0 means logging is enabled, 1 that it is not.
  return LogSysIsLoggingEnabled(name) ? 0 : 1;
}

static KxResult SvcFromMessage(XObject self, XObject message, XObject *out) {
  *out = NULL;
  if (!message)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = LogNewMessageEntry(message);
  CkptEnd();
  return 0;
}

static KxResult SvcSdkPrint(XObject self, int32_t level, const char *text) {
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  DBLSprintf(level, "sdklog", "%s", text ? text : "");
  return 0;
}

static KxResult SvcChannelPrint(XObject self, const char *channel, int32_t level, const char *text) {
  DBLSprintf(level, channel, "%s", text ? text : "");
  return 0;
}

static KxResult SvcSetException(XObject self, KxResult code, int32_t flags, XObject *out) {
  *out = LogSysSetExceptionMsg(code, flags);
  return *out ? 0 : KXe_FAILED;
}

static KxResult SvcExceptionStart(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  LogSysExceptionStart();
  CkptEnd();
  return 0;
}

static KxResult SvcCollect(XObject self, XObject *out) {
  *out = NULL;
  // Without the slot no exception state exists for any thread, so this is a failure; having
  // collected nothing is reported below as LOG_E_NOTFOUND.
  if (!gLog.exceptionSlot)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  *out = LogSysExceptionCollect();
  CkptEnd();
  return *out ? 0 : LOG_E_NOTFOUND;
}

static KxResult SvcReplace(XObject self, LogEntry entry, uint32_t type, const char *text) {
  return LogSysReplaceEntryMessage(entry, type, text);
}

// Callers reach these by position, so a new method belongs at the end; inserting one would shift
// those after it.
static XCOMMethod gServiceMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)SvcQuery,          (XCOMMethod)SvcSubCount,     (XCOMMethod)SvcSubByIndex,
    (XCOMMethod)SvcSubByName,      (XCOMMethod)SvcMaster,       (XCOMMethod)SvcBlockCount,
    (XCOMMethod)SvcBlockByIndex,   (XCOMMethod)SvcBlockByName,  (XCOMMethod)SvcSameGroup,
    (XCOMMethod)SvcSplit,          (XCOMMethod)SvcNewMessage,   (XCOMMethod)SvcNewInfo,
    (XCOMMethod)SvcNewPairs,       (XCOMMethod)SvcSetMonitor,   (XCOMMethod)SvcAcquireMonitor,
    (XCOMMethod)SvcEnable,         (XCOMMethod)SvcLoggingState, (XCOMMethod)SvcFromMessage,
    (XCOMMethod)SvcSdkPrint,       (XCOMMethod)SvcChannelPrint, (XCOMMethod)SvcSetException,
    (XCOMMethod)SvcExceptionStart, (XCOMMethod)SvcCollect,      (XCOMMethod)SvcReplace,
};

// Must run before the first block or query object is allocated, since both are made by type name.
// Blocks get a reference hook that frees their record, while queries need none. The service has no
// object of its own and is added to "global".
void LogDefineInfoTypes(void) {
  XCOMDefineObject(LOG_BLOCK_TYPE, BlockReference);
  XCOMAddInterface(LOG_BLOCK_TYPE, &kLogBlockIID, gBlockMethods);
  XCOMDefineObject(LOG_QUERY_TYPE, NULL);
  XCOMAddInterface(LOG_QUERY_TYPE, &kScriptQueryIID, gQueryMethods);
  XCOMAddInterface("global", &kLogServiceIID, gServiceMethods);
}
