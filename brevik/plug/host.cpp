/*
** The plug-in host (unit plug): the server registry and the host's start-up
** and shut-down.
**
** Every kind keeps its records in a list sorted by (class, name).  A new
** record waits in the pending list; settling lists it in its class list
** and the global list (or, after removals and changes of the kinds, lists
** every record of every kind again, kinds in order, so the first kind wins
** a collision) and tells the class managers of servers listed for the
** first time.  See plugint.h for the locks.
*/
#include <string.h>

#include "brevik/afile.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/exotype.h"
#include "brevik/gstring.h"
#include "brevik/heap.h"
#include "brevik/opalmod.h"
#include "brevik/syspath.h"
#include "brevik/value.h"
#include "plug/plugint.h"

HostState gHost;

const GUID kModule2IID = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
const GUID kLoader2IID = {0x7711F608, 0xB8FF, 0x48BF, {0x81, 0xED, 0xCE, 0xBD, 0xE5, 0x4D, 0x34, 0xDE}};
const GUID kSaverIID = {0x75AD8F36, 0x5B69, 0x413B, {0xA7, 0x7B, 0x5A, 0x78, 0xD3, 0x9A, 0xEF, 0x51}};
const GUID kTagListIID = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
const GUID kFactoryIID = {0x2431A79E, 0x3412, 0x4B0D, {0x98, 0x7D, 0x87, 0x54, 0x89, 0x46, 0x6C, 0x58}};
const GUID kModuleObjectIID = {0x7D30408C, 0x74AB, 0x4D87, {0xB7, 0x1C, 0xC6, 0x28, 0x08, 0x83, 0x86, 0x3C}};
const GUID kLoadInfoIID = {0x4CA8BE1A, 0x6ADE, 0x4F93, {0x99, 0xF6, 0x1F, 0x0E, 0xFC, 0x8A, 0x58, 0x1E}};

/* Event code of a settle request on the host's own port. */
#define SETTLE_REQUEST 1u

/* How often the missing-server hook may ask for another search. */
#define MISSING_RETRIES 16

/* Set while this thread makes an instance only to read a server's tags. */
static thread_local int tRefresh __attribute__((tls_model("initial-exec")));

int HostRefreshing(void) { return tRefresh; }

/* ---- Small helpers --------------------------------------------------------- */

static int32_t State(void) { return __atomic_load_n(&gHost.state, __ATOMIC_ACQUIRE); }
static void SetState(int32_t state) { __atomic_store_n(&gHost.state, state, __ATOMIC_RELEASE); }
static void StateRebuildArm(void) { SetState(REG_REBUILD); }


void HostUnlockArm(void *unused) { MTLeaveCS(gHost.lock); }

void HostLockArmed(void) {
  CkptArm1(1, HostUnlockArm, NULL);
  MTEnterCS(gHost.lock);
}

static void WriteEndArm(void *unused) { MTRWLockWriteEnd(gHost.listLock); }
static void ReadEndArm(void *unused) { MTRWLockReadEnd(gHost.listLock); }

void HostOrdFreeArm(void *ord) { OrdFree((Ord *)ord); }
void HostReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* Server order: class, then the name as unsigned bytes. */
static int CompareServers(const void *a, const void *b) {
  const Server *x = (const Server *)a, *y = (const Server *)b;
  int c = GUIDCompare(x->cls, y->cls);
  return c ? c : strcmp(x->name, y->name);
}

/* ---- Events ----------------------------------------------------------------- */

/* Texts of events queued from other threads: the block's size, then the text. */
static char *QueuedText(size_t size) {
  uint64_t *block = (uint64_t *)StdAlloc(size + sizeof(uint64_t));
  block[0] = size;
  return (char *)(block + 1);
}

static void FreeQueuedText(uint64_t data, uint32_t event) {
  if (!data)
    return;
  uint64_t *block = (uint64_t *)(uintptr_t)data - 1;
  FreeHeap(block, block[0] + sizeof(uint64_t));
}

static void FreeQueuedTextArm(void *text, void *unused) {
  FreeQueuedText((uint64_t)(uintptr_t)text, 0);
}

/* Sends first (and, when given, a NUL and second) as the event's text;
** data 0 when both are null. */
static void SendEvent(uint32_t code, const char *first, const char *second) {
  if (!gHost.port)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t a = first ? strlen(first) : 0, b = second ? strlen(second) : 0;
  size_t size = (first || second) ? a + 1 + (second ? b + 1 : 0) : 0;
  int main = MTSysMainThread();
  char *text = NULL;
  if (size) {
    if (main) {
      text = (char *)StdAlloc(size);
      CkptArm2PS(1, StdFreeArm, text, size);
    } else {
      text = QueuedText(size);
      CkptArm2(0, FreeQueuedTextArm, text, NULL);
    }
    if (first)
      memcpy(text, first, a);
    if (second)
      memcpy(text + a + 1, second, b);
  }
  if (main)
    PortNotify(gHost.port, gHost.port, code, (uint64_t)(uintptr_t)text);
  else /* delivered on the main thread by the settle port's listener */
    PortNotify(gHost.settlePort, &gHost, code, (uint64_t)(uintptr_t)text);
  CkptEnd();
}

void HostEvent(uint32_t code, const GUID *cls, const char *name) {
  SendEvent(code, cls ? GUIDGetName(cls) : (name ? "" : NULL), name);
}

void HostEventText(uint32_t code, const char *text) { SendEvent(code, text, NULL); }

/* ---- Tags ---------------------------------------------------------------------- */

/* A tag record with its interned name and copied value.  Raises 0x80000002. */
static HostTag *NewTag(const char *name, const char *value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  HostTag *tag = (HostTag *)StdAlloc(sizeof *tag);
  CkptArm2PS(0, StdFreeArm, tag, sizeof *tag);
  tag->name = GString(name);
  if (!tag->name)
    CkptRecover(KXe_OUTOFMEMORY);
  tag->value = StringCopy(value);
  CkptEnd();
  return tag;
}

int32_t HostAddTagInternal(Server *server, const char *name, const char *value, int32_t replace) {
  int found = 0, replaced = 0;
  for (HostTag *tag = server->tagHead; tag; tag = tag->next) {
    if (strcmp(tag->name, name) != 0)
      continue;
    found = 1;
    if (replace) {
      char *copy = StringCopy(value);
      StringFree(tag->value);
      tag->value = copy;
      replaced = 1;
    }
  }
  if (!found) {
    HostTag *tag = NewTag(name, value);
    tag->prev = server->tagTail;
    if (server->tagTail)
      server->tagTail->next = tag;
    else
      server->tagHead = tag;
    server->tagTail = tag;
    server->tagCount++;
  }
  if (!found || replaced)
    HostEvent(HOST_EVENT_TAGS, server->cls, server->name);
  return !found;
}

static void FreeTags(Server *server) {
  HostTag *tag = server->tagHead;
  while (tag) {
    HostTag *next = tag->next;
    StringFree(tag->value);
    FreeHeap(tag, sizeof *tag);
    tag = next;
  }
  server->tagHead = server->tagTail = NULL;
  server->tagCount = 0;
}

void HostClearTags(Server *server) {
  if (!server->tagHead)
    return;
  FreeTags(server);
  HostEvent(HOST_EVENT_TAGS, server->cls, server->name);
}

void HostReadTagList(Server *server, XObject list) {
  XObject tags = XObjectQuery(list, &kTagListIID);
  if (!tags)
    return;
  CkptArm1(1, HostReleaseArm, tags);
  int32_t n = XCOM_METHOD(tags, 3, HostTagCountFunc)(tags);
  for (int32_t i = 0; i < n; i++) {
    HostTagEntry entry = {NULL, NULL, NULL};
    if (XCOM_METHOD(tags, 4, HostTagEntryFunc)(tags, i, &entry) < 0 || !entry.key || !entry.value)
      continue;
    if (strcmp(entry.key, "server") != 0)
      HostAddTagInternal(server, entry.key, entry.value, 0);
  }
}

XObject HostTakeInstance(Server *server, KxResult code, XObject instance) {
  if (code < 0) {
    XObjectRelease(instance);
    CkptRecover(code);
  }
  if (!instance)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, HostReleaseArm, instance);
  if ((ServerFlags(server) & SERVER_TAGSTATE) != SERVER_TAGS_FINAL) {
    HostClearTags(server);
    HostReadTagList(server, instance);
    ServerSetTagState(server, SERVER_TAGS_FINAL);
  }
  return instance;
}

/* Makes the tags current: a server whose tags are read on first use is
** allocated once, its allocate callback reading them. */
static void MakeTagsCurrent(Server *server) {
  if (tRefresh || (ServerFlags(server) & SERVER_TAGSTATE) != SERVER_TAGS_ONUSE)
    return;
  if (CKPT_BEGIN()) {
    tRefresh = 0;
    CkptSuckCode(NULL);
    return;
  }
  tRefresh = 1;
  XObject instance = NULL;
  ServerAllocateErr(server, &instance);
  tRefresh = 0;
  XObjectRelease(instance);
  CkptEnd();
}

/* ---- Kinds and records -------------------------------------------------------- */

ServerKind *HostNewKind(size_t recordSize) {
  ServerKind *kind = (ServerKind *)StdAlloc(sizeof *kind);
  kind->recordSize = recordSize;
  return kind;
}

void HostAddKind(ServerKind *kind) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  HostLockArmed();
  OrdAppend(&gHost.kinds, kind);
  CkptEnd();
}

static void KindFreeArm(void *kind, void *server) {
  ServerKind *k = (ServerKind *)kind;
  k->free(k->data, (Server *)server);
}

Server *HostMakeServer(ServerKind *kind, const GUID *guid, const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  const GUID *canonical = GUIDCannonical(guid);
  const GUID *cls = GUIDClassPtr(canonical);
  if (!cls) {
    const char *text = GUIDGetName(canonical);
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "plug", (int)__LINE__, "unknown server class:",
              text ? text : "");
    cls = canonical;
  }
  HostLockArmed();
  Server key;
  memset(&key, 0, sizeof key);
  key.cls = cls;
  key.name = (char *)name;
  int at = OrdSearch(&kind->servers, &key, CompareServers);
  Server *server;
  int32_t was = -1;
  if (at >= 0) {
    server = (Server *)kind->servers.elements[at];
    DBLprintf(1, "updating existing plugin %s : %s\n", GUIDGetName(cls), name);
    HostClearTags(server);
    server->canonical = canonical;
    ServerFlagsClear(server, SERVER_SETTLED);
  } else {
    server = (Server *)StdAlloc(kind->recordSize);
    CkptArm2PS(0, StdFreeArm, server, kind->recordSize);
    server->kind = kind;
    server->canonical = canonical;
    server->cls = cls;
    server->name = StringCopy(name);
    CkptArm1(0, StringFreeArm, server->name);
    if (kind->create)
      kind->create(kind->data, server);
    if (kind->free)
      CkptArm2(0, KindFreeArm, kind, server);
    OrdIncrementMax(&kind->servers, 1);
    OrdIncrementMax(&gHost.pending, 1);
    OrdInsertX(&kind->servers, server, ~at);
    was = State();
    if (kind->notListed) {
      SetState(REG_REBUILD);
    } else if (was != REG_REBUILD) {
      OrdAppend(&gHost.pending, server);
      SetState(REG_PENDING);
    }
  }
  CkptEnd();
  if (was == REG_SETTLED)
    HostEvent(HOST_EVENT_CHANGED, NULL, NULL);
  return server;
}

void HostRequestRebuild(void) {
  MTEnterCS(gHost.lock);
  int32_t was = State();
  SetState(REG_REBUILD);
  MTLeaveCS(gHost.lock);
  if (was == REG_SETTLED)
    HostEvent(HOST_EVENT_CHANGED, NULL, NULL);
}

/* Under the registry lock. */
static int IsRemovedLocked(const GUID *cls, const char *name) {
  if (!gHost.removed || gHost.removed->servers.count == 0)
    return 0;
  Server key;
  memset(&key, 0, sizeof key);
  key.cls = cls;
  key.name = (char *)name;
  return OrdSearch(&gHost.removed->servers, &key, CompareServers) >= 0;
}

int HostIsRemoved(const GUID *cls, const char *name) {
  MTEnterCS(gHost.lock);
  int removed = IsRemovedLocked(cls, name);
  MTLeaveCS(gHost.lock);
  return removed;
}

/* ---- Class entries ------------------------------------------------------------- */

static ClassEntry *ClassEntryOf(const GUID *cls) {
  void *value = NULL;
  return (gHost.classes && LMapGet(gHost.classes, cls, &value)) ? (ClassEntry *)value : NULL;
}

/* Under both locks (writing): the entry of cls, made when missing (its class
** is appended to made, for event 0x20000 once the locks are left).  Raises. */
static ClassEntry *NeedClassEntry(const GUID *cls, Ord *made) {
  ClassEntry *entry = ClassEntryOf(cls);
  if (entry)
    return entry;
  OrdIncrementMax(made, 1);
  entry = (ClassEntry *)StdAlloc(sizeof *entry);
  /* Until it is in the map the entry is ours, also when the insertion
  ** raises; once in the map it is the map's: no clean-up of this frame may
  ** free it. */
  if (CKPT_BEGIN()) {
    FreeHeap(entry, sizeof *entry);
    CkptPropagate();
    return NULL;
  }
  int32_t set = LMapSet(gHost.classes, (void *)cls, entry);
  CkptEnd();
  if (set < 0) {
    FreeHeap(entry, sizeof *entry);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  OrdAppend(made, (void *)cls);
  if (DBtest("plugin"))
    DBSprintf_SkipDBtest("plugin", "added class  <%s>\n", GUIDGetName(cls));
  return entry;
}

static void SendClassEvents(const Ord *made) {
  for (uint32_t i = 0; i < made->count; i++)
    HostEvent(HOST_EVENT_CLASSADDED, (const GUID *)made->elements[i], NULL);
}

/* ---- Settling ----------------------------------------------------------------- */

/* Under both locks (writing).  Raises 0x80000002. */
static void ListServer(Server *server, int report, Ord *made) {
  if (IsRemovedLocked(server->cls, server->name))
    return;
  int at = OrdSearch(&gHost.global, server, CompareServers);
  if (at >= 0) {
    if (report && gHost.global.elements[at] != server)
      DBLprintf(2, "server name collision %s:%s\n", GUIDGetName(server->cls), server->name);
    return;
  }
  ClassEntry *entry = NeedClassEntry(server->cls, made);
  int in = OrdSearch(&entry->servers, server, CompareServers);
  OrdIncrementMax(&entry->servers, 1);
  OrdIncrementMax(&gHost.global, 1);
  OrdInsertX(&entry->servers, server, in < 0 ? ~in : in);
  OrdInsertX(&gHost.global, server, ~at);
}

static void EmptyClassList(void *data, void *key, void *value) {
  ((ClassEntry *)value)->servers.count = 0;
}

static void EnumerationEnded(void) { gHost.enumerating = 0; }

/* Rebuild step 1: the kinds whose servers must be read again.  Lookups made
** meanwhile use the lists as they are. */
static void EnumerateKinds(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  gHost.enumerating = 1;
  CkptArm0(1, EnumerationEnded);
  for (uint32_t i = 0; i < gHost.kinds.count; i++) {
    ServerKind *kind = (ServerKind *)gHost.kinds.elements[i];
    if (kind->enumeratePending && kind->enumerate) {
      kind->enumeratePending = 0;
      kind->enumerate(kind);
    }
  }
  CkptEnd();
}

/* The pending servers, or after a change of the kinds every server, listed. */
static void ListServers(Ord *made) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  HostLockArmed();
  CkptArm0(0, StateRebuildArm);
  CkptArm1(1, WriteEndArm, NULL);
  MTRWLockWriteBegin(gHost.listLock);
  if (State() == REG_PENDING) {
    for (uint32_t i = 0; i < gHost.pending.count; i++)
      ListServer((Server *)gHost.pending.elements[i], 0, made);
  } else if (State() == REG_REBUILD) {
    LMapEnumerate(gHost.classes, EmptyClassList, NULL);
    gHost.global.count = 0;
    for (uint32_t k = 0; k < gHost.kinds.count; k++) {
      ServerKind *kind = (ServerKind *)gHost.kinds.elements[k];
      for (uint32_t i = 0; i < kind->servers.count; i++)
        ListServer((Server *)kind->servers.elements[i], 1, made);
    }
  }
  SetState(REG_SETTLED);
  gHost.pending.count = 0;
  CkptEnd();
}

static void Rebuild(void) {
  Ord made;
  OrdInit(&made);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HostOrdFreeArm, &made);
  EnumerateKinds();
  ListServers(&made);
  SendClassEvents(&made);
  CkptEnd();
}

/* Calls a class manager in a frame of its own: its failure is dropped. */
static void CallManager(HostClassManager manager, Server *server) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  manager(server);
  CkptEnd();
}

/* The listed servers not settled yet, now marked settled. */
static void CollectUnsettled(Ord *batch) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  HostLockArmed();
  for (uint32_t i = 0; i < gHost.global.count; i++) {
    Server *server = (Server *)gHost.global.elements[i];
    if (!(ServerFlags(server) & SERVER_SETTLED)) {
      OrdAppend(batch, server);
      ServerFlagsSet(server, SERVER_SETTLED);
    }
  }
  CkptEnd();
}

static void SettleNew(void) {
  Ord batch, managed;
  OrdInit(&batch);
  OrdInit(&managed);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HostOrdFreeArm, &batch);
  CkptArm1(1, HostOrdFreeArm, &managed);
  CollectUnsettled(&batch);
  for (uint32_t i = 0; i < batch.count; i++) {
    Server *server = (Server *)batch.elements[i];
    MTRWLockReadBegin(gHost.listLock);
    ClassEntry *entry = ClassEntryOf(server->cls);
    MTRWLockReadEnd(gHost.listLock);
    if (entry && entry->manager) {
      CallManager(entry->manager, server);
      OrdInsertUnique(&managed, entry, NULL);
    }
    HostEvent(HOST_EVENT_SETTLED, server->cls, server->name);
  }
  for (uint32_t i = 0; i < managed.count; i++) {
    ClassEntry *entry = (ClassEntry *)managed.elements[i];
    if (entry->manager)
      CallManager(entry->manager, NULL);
  }
  CkptEnd();
}

/* Asks the main thread to settle, once until it has. */
static void PostSettle(void) {
  if (__atomic_exchange_n(&gHost.settlePosted, 1, __ATOMIC_ACQ_REL))
    return;
  if (CKPT_BEGIN()) {
    __atomic_store_n(&gHost.settlePosted, 0, __ATOMIC_RELEASE);
    CkptSuckCode(NULL);
    return;
  }
  PortNotify(gHost.settlePort, &gHost, SETTLE_REQUEST, 0);
  CkptEnd();
}

KxResult HostSettle(void) {
  if (!HostUp() || State() == REG_SETTLED)
    return 0;
  if (!MTSysMainThread()) {
    PostSettle();
    CkptRecover(HOST_E_UNSETTLED);
    return HOST_E_UNSETTLED;
  }
  if (gHost.enumerating)
    return 0;
  while (State() != REG_SETTLED) {
    Rebuild();
    SettleNew();
  }
  HostEvent(HOST_EVENT_SETTLEDALL, NULL, NULL);
  return 0;
}

/* The settle port's listener, on the thread that processes queued events. */
static void SettlePortListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  if (!HostUp() || !MTSysMainThread())
    return;
  if (event != SETTLE_REQUEST) {
    PortNotify(gHost.port, gHost.port, event, data);
    return;
  }
  __atomic_store_n(&gHost.settlePosted, 0, __ATOMIC_RELEASE);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  HostSettle();
  CkptEnd();
}

/* ---- Lookups -------------------------------------------------------------------- */

/* The index of name in a class list by bisection, or ~(its insertion point). */
static int SearchName(const Ord *list, const char *name) {
  Server *const *servers = (Server *const *)list->elements;
  int lo = 0, hi = (int)list->count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) >> 1;
    int c = strcmp(servers[mid]->name, name);
    if (c == 0)
      return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return ~lo;
}

/* The class list holds the same servers as the global list in the same
** order, and is the shorter search. */
Server *HostFindListed(const GUID *cls, const char *name) {
  MTRWLockReadBegin(gHost.listLock);
  ClassEntry *entry = ClassEntryOf(cls);
  int at = entry ? SearchName(&entry->servers, name) : -1;
  Server *server = at >= 0 ? (Server *)entry->servers.elements[at] : NULL;
  MTRWLockReadEnd(gHost.listLock);
  return server;
}

Server *HostLookupClass(const GUID *cls, const char *name, int32_t ask) {
  if (!HostUp() || tRefresh || !cls || !name)
    return NULL;
  if (HostSettle())
    return NULL;
  Server *server = HostFindListed(cls, name);
  for (int tries = 0; !server && ask && gHost.missing && tries < MISSING_RETRIES; tries++) {
    if (!gHost.missing(gHost.missingData, GUIDGetName(cls), name))
      break;
    if (HostSettle())
      return NULL;
    server = HostFindListed(cls, name);
  }
  return server;
}

Server *HostLookupServer(const char *className, const char *name, int32_t ask) {
  if (!HostUp() || !className || !name)
    return NULL;
  return HostLookupClass(GUIDClass(className), name, ask);
}

int32_t HostTestServer(const char *className, const char *name) {
  return HostLookupServer(className, name, 0) ? 1 : 0;
}

int32_t HostClassCount(const GUID *cls) {
  if (!HostUp() || !cls || HostSettle())
    return 0;
  MTRWLockReadBegin(gHost.listLock);
  ClassEntry *entry = ClassEntryOf(cls);
  int32_t n = entry ? (int32_t)entry->servers.count : 0;
  MTRWLockReadEnd(gHost.listLock);
  return n;
}

Server *HostClassServer(const GUID *cls, int32_t index) {
  if (!HostUp() || !cls || index < 0 || HostSettle())
    return NULL;
  MTRWLockReadBegin(gHost.listLock);
  ClassEntry *entry = ClassEntryOf(cls);
  Server *server = (entry && (uint32_t)index < entry->servers.count)
                       ? (Server *)entry->servers.elements[index]
                       : NULL;
  MTRWLockReadEnd(gHost.listLock);
  return server;
}

int32_t HostNumServers(const char *className) {
  return (HostUp() && className) ? HostClassCount(GUIDClass(className)) : 0;
}

Server *ServerByIndex(const char *className, int32_t index) {
  return (HostUp() && className) ? HostClassServer(GUIDClass(className), index) : NULL;
}

int32_t ServerGetIndex(const char *className, const char *name) {
  if (!HostUp() || !className || !name)
    return -1;
  const GUID *cls = GUIDClass(className);
  if (!cls || HostSettle())
    return -1;
  MTRWLockReadBegin(gHost.listLock);
  ClassEntry *entry = ClassEntryOf(cls);
  int at = entry ? SearchName(&entry->servers, name) : -1;
  MTRWLockReadEnd(gHost.listLock);
  return at >= 0 ? at : -1;
}

/* A copy of the global list. */
static void CopyGlobal(Ord *out) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReadEndArm, NULL);
  MTRWLockReadBegin(gHost.listLock);
  OrdCopy(out, &gHost.global);
  CkptEnd();
}

void HostScanServers(void *unused, HostScanFunc callback, void *data) {
  if (!HostUp() || !callback)
    return;
  Ord snapshot;
  OrdInit(&snapshot);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HostOrdFreeArm, &snapshot);
  if (HostSettle() == 0) {
    CopyGlobal(&snapshot);
    for (uint32_t i = 0; i < snapshot.count; i++)
      callback(data, (Server *)snapshot.elements[i]);
  }
  CkptEnd();
}

void HostMissingFunc(HostMissingHook hook, void *data) {
  gHost.missing = hook;
  gHost.missingData = data;
}

/* Sets the manager of cls; its settled servers into settled; the number listed. */
static uint32_t SetManager(const GUID *cls, HostClassManager manager, Ord *made, Ord *settled) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  HostLockArmed();
  CkptArm1(1, WriteEndArm, NULL);
  MTRWLockWriteBegin(gHost.listLock);
  ClassEntry *entry = NeedClassEntry(cls, made);
  entry->manager = manager;
  uint32_t listed = entry->servers.count;
  for (uint32_t i = 0; i < listed; i++) {
    Server *server = (Server *)entry->servers.elements[i];
    if (ServerFlags(server) & SERVER_SETTLED)
      OrdAppend(settled, server);
  }
  CkptEnd();
  return listed;
}

void HostManageClass(const char *className, HostClassManager manager) {
  const GUID *cls = (HostUp() && className) ? GUIDClass(className) : NULL;
  if (!cls)
    return;
  Ord made, settled;
  OrdInit(&made);
  OrdInit(&settled);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HostOrdFreeArm, &made);
  CkptArm1(1, HostOrdFreeArm, &settled);
  uint32_t listed = SetManager(cls, manager, &made, &settled);
  SendClassEvents(&made);
  if (manager) {
    for (uint32_t i = 0; i < settled.count; i++)
      CallManager(manager, (Server *)settled.elements[i]);
    if (listed)
      CallManager(manager, NULL);
  }
  CkptEnd();
}

/* ---- Allocation ------------------------------------------------------------------ */

KxResult ServerAllocateErr(Server *server, XObject *out) {
  if (out)
    *out = NULL;
  if (!server || !out)
    return KXe_BADARG;
  if (!HostUp())
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  HostLockArmed();
  ServerKind *kind = server->kind;
  XObject instance = kind->allocate ? kind->allocate(kind->data, server) : NULL;
  if (!instance)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, HostReleaseArm, instance);
  if (DBtest("plugin"))
    DBSprintf_SkipDBtest("plugin", "ALLOC %s:%s\n", GUIDGetName(server->cls), server->name);
  *out = instance;
  CkptEnd();
  return 0;
}

XObject ServerAllocate(Server *server) {
  XObject instance = NULL;
  KxResult code = ServerAllocateErr(server, &instance);
  if (code < 0)
    CkptRecover(code);
  return instance;
}

XObject ServerAllocateIfc(Server *server, const GUID *iid) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject instance = ServerAllocate(server);
  CkptArm1(1, HostReleaseArm, instance);
  XObject ifc = XObjectMorph(instance, iid ? iid : server->cls);
  CkptEnd();
  return ifc;
}

/* ---- Accessors --------------------------------------------------------------------- */

const char *ServerName(Server *server) { return server ? server->name : NULL; }

const char *ServerClass(Server *server) { return server ? GUIDGetName(server->cls) : NULL; }

const char *ServerGetInfoTag(Server *server, const char *name) {
  if (!server || !name)
    return NULL;
  MakeTagsCurrent(server);
  for (HostTag *tag = server->tagHead; tag; tag = tag->next)
    if (strcmp(tag->name, name) == 0)
      return tag->value;
  return NULL;
}

int32_t ServerTagCount(Server *server) {
  if (!server)
    return 0;
  MakeTagsCurrent(server);
  return server->tagCount;
}

const char *ServerTagByIndex(Server *server, int32_t index, const char **name) {
  if (name)
    *name = NULL;
  if (!server || index < 0)
    return NULL;
  MakeTagsCurrent(server);
  HostTag *tag = server->tagHead;
  while (tag && index-- > 0)
    tag = tag->next;
  if (!tag)
    return NULL;
  if (name)
    *name = tag->name;
  return tag->value;
}

const char *ServerUserName(Server *server) {
  if (!server)
    return NULL;
  const char *value = ServerGetInfoTag(server, "server.username");
  if (!value || !*value)
    return server->name;
  HostUserNameFunc fn = gHost.userName;
  const char *shown = fn ? fn(value) : NULL;
  return shown ? shown : value;
}

void HostSetUsernameFunc(HostUserNameFunc fn) { gHost.userName = fn; }

static Module *ModuleOf(Server *server) {
  ServerKind *kind = server ? server->kind : NULL;
  return (kind && kind->module) ? kind->module(kind->data, server) : NULL;
}

const char *ServerModule(Server *server) {
  Module *module = ModuleOf(server);
  return module ? module->path : NULL;
}

Module *ServerUnloadModule(Server *server) {
  if (!HostUp())
    return NULL;
  MTEnterCS(gHost.lock);
  Module *module = ModuleOf(server);
  XObject object = module ? module->object : NULL;
  if (module)
    module->object = NULL;
  MTLeaveCS(gHost.lock);
  XObjectRelease(object);
  return module;
}

/* ---- Registration ---------------------------------------------------------------- */

Server *HostAddBuiltIn(const char *className, const char *name, HostAllocFunc alloc, void *data) {
  if (!HostUp())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (!className || !name)
    DB_CHECK_FAILED("plug", KXe_BADARG, "server without class or name", "");
  const GUID *guid = GUIDLookup(className);
  if (!guid)
    CkptRecover(KXe_NOTFOUND);
  BuiltInServer *server = (BuiltInServer *)HostMakeServer(gHost.builtIn, guid, name);
  HostLockArmed();
  server->alloc = alloc;
  server->data = data;
  CkptEnd();
  return &server->base;
}

int32_t HostAddTag(Server *server, const char *name, const char *value) {
  if (!HostUp() || !server || !name || !value)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  HostLockArmed();
  HostAddTagInternal(server, name, value, 1);
  CkptEnd();
  return 1;
}

Server *HostRejectServer(const char *className, const char *name) {
  if (!HostUp() || !className || !name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  const GUID *guid = GUIDLookup(className);
  Server *server = guid ? HostMakeServer(gHost.removed, guid, name) : NULL;
  CkptEnd();
  return server;
}

Server *ServerRemove(Server *server) {
  if (!HostUp() || !server)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Server *removed = HostMakeServer(gHost.removed, server->canonical, server->name);
  CkptEnd();
  return removed;
}

/* ---- Start and stop --------------------------------------------------------------- */

/* Frees a server's tags, then tells of it; a failing event is dropped. */
static void FreeTagsAtShutdown(Server *server) {
  if (!server->tagHead)
    return;
  FreeTags(server);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  HostEvent(HOST_EVENT_TAGS, server->cls, server->name);
  CkptEnd();
}

/* Frees the records of a kind (their tags with event 0x20003), then the kind. */
static void FreeKind(ServerKind *kind) {
  for (uint32_t i = 0; i < kind->servers.count; i++) {
    Server *server = (Server *)kind->servers.elements[i];
    if (kind->free)
      kind->free(kind->data, server);
    FreeTagsAtShutdown(server);
    StringFree(server->name);
    FreeHeap(server, kind->recordSize);
  }
  OrdFree(&kind->servers);
  if (kind->destroy)
    kind->destroy(kind);
  else
    FreeHeap(kind, sizeof *kind);
}

static void FreeClassEntry(void *value, void *data) {
  ClassEntry *entry = (ClassEntry *)value;
  OrdFree(&entry->servers);
  FreeHeap(entry, sizeof *entry);
}

/* Frees whatever of the host exists, in the order of a shut-down. */
static void Teardown(void) {
  __atomic_store_n(&gHost.up, 0, __ATOMIC_RELEASE);
  HostRemoveExternals();
  XCOMSetContainer("global", NULL);
  /* Every source's records, last kind first.  A start-up that failed early
  ** may have made kinds it did not list. */
  ServerKind *unlisted[] = {gHost.moduleServers, gHost.factory, gHost.builtIn};
  for (ServerKind *kind : unlisted)
    if (kind && OrdLookup(&gHost.kinds, kind, NULL) < 0)
      FreeKind(kind);
  while (gHost.kinds.count)
    FreeKind((ServerKind *)OrdPop(&gHost.kinds));
  if (gHost.removed)
    FreeKind(gHost.removed);
  OrdFree(&gHost.kinds);
  gHost.builtIn = gHost.factory = gHost.moduleServers = gHost.removed = NULL;
  HostListDestroy(gHost.extensions);
  gHost.extensions = NULL;
  if (gHost.classes) {
    LMapSetFree(gHost.classes, FreeClassEntry, NULL);
    LMapDestroy(gHost.classes);
    gHost.classes = NULL;
  }
  if (gHost.settlePort) {
    PortDetach(gHost.settlePort, &gHost);
    PortDestroy(gHost.settlePort);
    gHost.settlePort = NULL;
  }
  if (gHost.port) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      HostEvent(HOST_EVENT_SHUTDOWN, NULL, NULL);
      CkptEnd();
    }
    gHost.port = NULL;
  }
  HostFreeModules();
  HostFreeLoaderState();
  OrdFree(&gHost.global);
  OrdFree(&gHost.pending);
  StringFree(gHost.moduleFolder);
  gHost.moduleFolder = NULL;
  if (gHost.extensionLock)
    MTDestroyLock(gHost.extensionLock);
  if (gHost.listLock)
    MTDestroyRWLock(gHost.listLock);
  if (gHost.loaderLock)
    MTDestroyCriticalSection(gHost.loaderLock);
  if (gHost.lock)
    MTDestroyCriticalSection(gHost.lock);
  gHost.extensionLock = NULL;
  gHost.listLock = NULL;
  gHost.loaderLock = NULL;
  gHost.lock = NULL;
  gHost.missing = NULL;
  gHost.missingData = NULL;
  gHost.userName = NULL;
  gHost.cacheRoot = NULL;
  SetState(REG_SETTLED);
  __atomic_store_n(&gHost.settlePosted, 0, __ATOMIC_RELEASE);
}

static void StartFailed(void) { gHost.startCount = 0; }

/* The host's object types exist while the object model that saw them
** defined lives on: "loader" is given its class only by this start-up. */
static int TypesDefined(void) { return GUIDClass("loader") != NULL; }

int32_t HostStartup(void) {
  if (gHost.startCount > 0) {
    gHost.startCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  gHost.startCount = 1;
  CkptArm0(0, StartFailed);

  /* 1. What the host stands on. */
  if (!XCOMStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, XCOMShutdown);
  if (!PortsStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, PortsShutdown);
  if (!ExoTypeStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, ExoTypeShutdown);
  if (!ConfigStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, ConfigShutdown);
  CkptArm0(0, Teardown);

  /* 2. Locks. */
  gHost.lock = MTCreateCriticalSectionForSure();
  gHost.loaderLock = MTCreateCriticalSectionForSure();
  gHost.listLock = MTCreateRWLock();
  gHost.extensionLock = MTCreateLock();

  /* 3. Aliases and classes. */
  int defined = TypesDefined();
  GUIDSetAlias("hostservice", HOST_HOSTSERVICE_GUID);
  static const char *const classes[][2] = {
      {"module2", HOST_MODULE2_GUID},
      {"loader2", HOST_LOADER2_GUID},
      {"saver", HOST_SAVER_GUID},
      {"serviceExtension", HOST_SERVICEEXTENSION_GUID},
  };
  for (const auto &entry : classes) {
    GUIDSetAlias(entry[0], entry[1]);
    GUIDSetClass(NULL, entry[0]);
  }

  /* 4. Modules and their folder. */
  gHost.modules = NULL;
  const char *folder = FileSystemPath(SYSPATH_MODULE);
  gHost.moduleFolder = StringCopy(folder ? folder : "");

  /* 5. The ports. */
  gHost.port = GlobalPortAcquire("plugin-database", NULL, NULL, NULL);
  if (!gHost.port)
    CkptRecover(KXe_FAILED);
  PortSetServer(gHost.port, 1, gHost.port);
  gHost.settlePort = PortCreateNamed(NULL, &gHost, NULL, "plug");
  PortSetAsync(gHost.settlePort, FreeQueuedText);
  PortAttach(gHost.settlePort, &gHost, SettlePortListener);

  /* 6. The class map and the kinds. */
  gHost.classes = LMapCreate(16);
  HostBuiltInKinds();
  gHost.removed = HostNewKind(sizeof(RemovedServer));
  gHost.removed->notListed = 1;
  HostModuleKinds();

  /* 7. The service extensions of "global". */
  gHost.extensions = HostListCreate("serviceExtension");

  /* 8. Object types and translators. */
  XCOMSetContainer("global", HostGlobalContainer);
  if (!defined) {
    HostDefineBuiltInTypes();
    HostDefineLoaderTypes();
    HostDefineServiceTypes();
    HostDefineModuleTypes();
    /* "loader" (old loaders) is a member of loader2; set last, it marks the
    ** types defined. */
    GUIDSetAlias("loader", HOST_OLDLOADER_GUID);
    GUIDSetClass("loader", "loader2");
  }

  /* 9. Thread slots. */
  HostLoaderSlots();

  /* 10. The kind list. */
  HostAddKind(gHost.builtIn);
  HostAddKind(gHost.factory);
  HostAddKind(gHost.moduleServers);
  __atomic_store_n(&gHost.up, 1, __ATOMIC_RELEASE);

  /* 11 to 18. */
  HostRegisterFileTypes();
  HostModuleCacheParms();
  OrdInit(&gHost.targets);
  if (!OPAL_InstallLoaders())
    CkptRecover(KXe_STARTUPFAILED);
  NFileInitServers();
  HostInstallExternals();
  HostWaitForModuleKinds();
  gHost.scanLog = DBtest("dtbFileScanLog");
  /* With every loader in place the scan cache may be read. */
  HostModuleCacheReady();
  CkptEnd();
  return 1;
}

void HostShutdown(void) {
  if (gHost.startCount <= 0 || --gHost.startCount > 0)
    return;
  ValueConversionFlush(); /* the cached answers name servers freed below */
  Teardown();
  ConfigShutdown();
  ExoTypeShutdown();
  PortsShutdown();
  XCOMShutdown();
}

void HostFastShutdown(void) {
  if (!HostUp())
    return;
  for (Module *module = gHost.modules; module; module = module->next) {
    XObjectRelease(module->object);
    module->object = NULL;
  }
  gHost.modules = NULL;
}
