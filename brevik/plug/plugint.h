/*
** Internals of the plug-in host shared by the files of unit plug: server
** kinds and records, the registry's state, and the operations that the
** built-in sources, modules, host lists and loaders use.  Nothing here is
** exported.
**
** Locks.  The registry lock (a re-entrant critical section) guards record
** creation, the kinds' lists, the pending list, the removed test and every
** allocation.  The list lock (reader-writer) guards the global list, the
** class map and the class lists: lookups read under it, listing writes
** under it, always with the registry lock already held (so holding the
** registry lock alone also lets a thread read the lists).  Nothing that can
** reach a lookup runs while the list lock is held for writing, and no event
** is sent then.
*/
#ifndef BREVIK_PLUG_PLUGINT_H
#define BREVIK_PLUG_PLUGINT_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/btree.h"
#include "brevik/config.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/plug.h"
#include "brevik/port.h"

typedef struct ServerKind ServerKind;

/* One tag: interned name (never freed here), heap copy of the value. */
typedef struct HostTag {
  struct HostTag *next;
  struct HostTag *prev;
  const char *name;
  char *value;
} HostTag;

/* Server.flags: bits 0-1 the tag state, bit 4 settled. */
#define SERVER_TAGSTATE    0x03u
#define SERVER_TAGS_FINAL  0x00u /* tags are final */
#define SERVER_TAGS_CACHED 0x01u /* from the scan cache, module not loaded */
#define SERVER_TAGS_ONUSE  0x02u /* read on first use */
#define SERVER_SETTLED     0x10u

struct Server {
  ServerKind *kind;
  char *name;
  const GUID *cls;       /* the class, else the GUID given */
  const GUID *canonical; /* registry pointer of the GUID given */
  HostTag *tagHead;
  HostTag *tagTail;
  int32_t tagCount;
  uint8_t flags;
};

/* The kinds' own records: the common part first. */
typedef struct BuiltInServer {
  Server base;
  HostAllocFunc alloc;
  void *data;
} BuiltInServer;

typedef struct FactoryServer {
  Server base;
  XObject factory; /* one reference */
} FactoryServer;

/* ModuleServer.moduleFlags (the stale and direct bits are public, plug.h) */
#define MODSERVER_STALE    HOST_MODSERVER_STALE
#define MODSERVER_ALLOCING 2u
#define MODSERVER_DIRECT   HOST_MODSERVER_DIRECT

typedef struct ModuleServer {
  Server base;
  Module *module;
  uint32_t moduleFlags;
} ModuleServer;

typedef struct RemovedServer {
  Server base;
  uint32_t word;
} RemovedServer;

/* A source of servers; every callback gets the kind's data. */
struct ServerKind {
  Ord servers;          /* Server *, in server order */
  void *data;
  size_t recordSize;
  int32_t notListed;    /* the removed servers: a new record forces a rebuild */
  int32_t enumeratePending;
  void (*create)(void *data, Server *server);
  void (*free)(void *data, Server *server);
  XObject (*allocate)(void *data, Server *server); /* raises */
  Module *(*module)(void *data, Server *server);
  int32_t (*keepStale)(void *data, Server *server);
  void (*enumerate)(ServerKind *kind);
  void (*destroy)(ServerKind *kind);
  Server *moduleServer; /* module-object kinds: the module2 server */
  XObject moduleIfc;    /* and its module2 interface, one reference */
};

/* A plug-in module file; list newest first. */
struct Module {
  Module *next;
  char *path;     /* relative to the module folder when it was absolute */
  XObject object; /* its module2 interface, null while not loaded */
  XObject global; /* its own "global" instance, null until handed out */
};

typedef struct ClassEntry {
  HostClassManager manager;
  Ord servers; /* listed servers of the class, in server order */
} ClassEntry;

/* Registry states. */
#define REG_SETTLED 0
#define REG_PENDING 1
#define REG_REBUILD 2

typedef struct HostState {
  int32_t startCount;
  int32_t up;                  /* the registry may be used */
  MTCriticalSection lock;      /* the registry lock */
  MTCriticalSection loaderLock;
  MTRWLock listLock;
  Ord global;                  /* listed servers, in server order */
  Ord pending;                 /* servers waiting to be listed */
  int32_t state;               /* REG_*, read without the lock */
  int32_t enumerating;         /* the main thread is reading kinds (rebuild step 1) */
  Ord kinds;                   /* ServerKind *, in order */
  ServerKind *builtIn;
  ServerKind *factory;
  ServerKind *moduleServers;
  ServerKind *removed;
  LMap *classes;               /* class GUID -> ClassEntry */
  HostMissingHook missing;
  void *missingData;
  HostUserNameFunc userName;
  Port *port;                  /* "plugin-database" */
  Port *settlePort;            /* asynchronous: settle requests, events from other threads */
  int32_t settlePosted;
  int32_t scanLog;             /* "dtbFileScanLog" at start-up */
  HostList *extensions;        /* "serviceExtension" servers of "global" */
  MTLock extensionLock;
  MTSlot jobSlot;              /* LoadStack per thread */
  MTSlot loaderSlot;           /* HostList * of "loader2" per thread */
  Ord targets;                 /* LoadTarget * */
  Module *modules;
  char *moduleFolder;
  ConfigParm *cacheRoot;   /* "Extensions64" */
  int32_t cacheReady;      /* the start-up has finished: the scan cache may be read and written */
  Ord retired;             /* module servers dropped by a cache read, freed at shut-down */
} HostState;

extern HostState gHost;

/* Identifiers by value. */
extern const GUID kModule2IID;
extern const GUID kLoader2IID;
extern const GUID kSaverIID;
extern const GUID kTagListIID;
extern const GUID kFactoryIID;
extern const GUID kModuleObjectIID;
extern const GUID kLoadInfoIID;

/* ---- host.cpp ------------------------------------------------------------ */

/* 1 between start-up and shut-down. */
static inline int HostUp(void) { return __atomic_load_n(&gHost.up, __ATOMIC_ACQUIRE); }

/* Server flags are read and changed atomically: other threads read the tag
** state without the registry lock. */
static inline uint8_t ServerFlags(const Server *s) { return __atomic_load_n(&s->flags, __ATOMIC_ACQUIRE); }
static inline void ServerFlagsSet(Server *s, uint8_t bits) {
  __atomic_fetch_or(&s->flags, bits, __ATOMIC_ACQ_REL);
}
static inline void ServerFlagsClear(Server *s, uint8_t bits) {
  __atomic_fetch_and(&s->flags, (uint8_t)~bits, __ATOMIC_ACQ_REL);
}
static inline void ServerSetTagState(Server *s, uint8_t state) {
  ServerFlagsClear(s, (uint8_t)(SERVER_TAGSTATE & ~state));
  ServerFlagsSet(s, state);
}

/* Armed helpers. */
void HostReleaseArm(void *object); /* XObjectRelease */
void HostOrdFreeArm(void *ord);    /* OrdFree */

/*
** Calls fn(data, cls) for each white-space separated word of list that
** names a class (words of 128 bytes or more name none); stops when fn
** answers non-zero and returns that answer, else 0.  The number of words
** through words (may be null).
*/
int32_t HostClassWords(const char *list, int32_t (*fn)(void *data, const GUID *cls), void *data,
                       int32_t *words);
/* 1 when list names the class cls. */
int32_t HostClassListHas(const char *list, const GUID *cls);

/* The calling thread's tag-refresh flag. */
int HostRefreshing(void);

/* Enter / leave the registry lock; HostLockArmed arms the leave first. */
void HostLockArmed(void);
void HostUnlockArm(void *unused);

/*
** Makes or updates the record of (guid, name) in kind; returns it.  Raises
** 0x80000002; arms nothing in the caller's frame.
*/
Server *HostMakeServer(ServerKind *kind, const GUID *guid, const char *name);

/* Adds a tag: 1 appended, 0 the name was present (values replaced with replace). */
int32_t HostAddTagInternal(Server *server, const char *name, const char *value, int32_t replace);
/* Frees every tag (event 0x20003). */
void HostClearTags(Server *server);
/* Adds the tags of a tag-list object (entries not keyed "server"), without replacing. */
void HostReadTagList(Server *server, XObject list);
/*
** What a kind's allocate callback does with the instance a plug-in made for
** the server (code its result): a failure is raised (the instance released),
** no instance raises 0x80000000; otherwise the instance's release is armed
** for a later failure and, while the server's tags are not final, its tags
** are read from the instance.  Returns the instance.
*/
XObject HostTakeInstance(Server *server, KxResult code, XObject instance);
/* 1 when (cls, name) is among the removed servers (takes the registry lock). */
int HostIsRemoved(const GUID *cls, const char *name);
/* Sends a host event about (cls, name), either may be null.  Raises 0x80000002. */
void HostEvent(uint32_t code, const GUID *cls, const char *name);
/* Sends text alone as the event's data. */
void HostEventText(uint32_t code, const char *text);
/* Asks for a full rebuild (event 0x40003 when the registry was settled). */
void HostRequestRebuild(void);
/* Appends a kind to the kind list. */
void HostAddKind(ServerKind *kind);
/* A zero-filled kind with a record size.  Raises. */
ServerKind *HostNewKind(size_t recordSize);

/*
** Settling: 0, or HOST_E_UNSETTLED after raising it (off the main thread
** with changes pending; the raise returned because no frame took it).
*/
KxResult HostSettle(void);

/* Lookups by class GUID (no settling, no hook): need the list lock or the registry lock. */
Server *HostFindListed(const GUID *cls, const char *name);
/* Lookup of (cls, name) with settling and, with ask, the hook. */
Server *HostLookupClass(const GUID *cls, const char *name, int32_t ask);
/* Count / index-th server of a class, with settling. */
int32_t HostClassCount(const GUID *cls);
Server *HostClassServer(const GUID *cls, int32_t index);

/* The "global" object's data for a module (own instance), and its release. */
XObject HostModuleGlobal(Module *module);

/* ---- builtin.cpp ---------------------------------------------------------- */

void HostBuiltInKinds(void);              /* makes the built-in and factory kinds */
void HostDefineBuiltInTypes(void);        /* "conv.module", tag lists */
XObject HostGlobalContainer(void *data, const GUID *iid);
void HostRegisterFileTypes(void);

/* ---- module.cpp ----------------------------------------------------------- */

void HostModuleKinds(void);               /* the module-server kind */
void HostDefineModuleTypes(void);         /* the module translator */
void HostModuleCacheParms(void);          /* "Extensions64" and its sync function */
void HostModuleCacheReady(void);          /* the end of start-up: reads the cache when enabled */
void HostWaitForModuleKinds(void);        /* ConfigWaitForEnable */
void HostFreeModules(void);

/* ---- loader.cpp ----------------------------------------------------------- */

void HostDefineLoaderTypes(void);         /* "loader.info", the old-loader translator */
void HostLoaderSlots(void);               /* the per-thread job stacks and loader lists */
void HostFreeLoaderState(void);           /* thread slots and load targets */

/* ---- service.cpp ---------------------------------------------------------- */

void HostDefineServiceTypes(void);        /* "factory", "hostservice.sq", the host service */

/* ---- exoext.cpp ----------------------------------------------------------- */

void HostInstallExternals(void);
void HostRemoveExternals(void);

#endif
