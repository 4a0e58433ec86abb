/*
** Plug-in modules (unit plug): module records and their loading, the
** module-server kind and HostAddModule, the scan of the module folders and
** the scan cache "Extensions64" kept in the configuration, the module-object
** kinds that stand for "module2" servers, and the translator of older
** module objects.
**
** Module records (the list and each record's object) and the module
** servers' own fields change under the registry lock.  A module is loaded
** under it too, by whichever thread first allocates one of its servers, so
** it is entered once.  The scan and the cache run on the main thread, in
** the configuration's sync passes: the load pass reads the cache (and
** scans when a folder changed), the store pass writes it.
*/
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "brevik/afile.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/fileref.h"
#include "brevik/filesearch.h"
#include "brevik/heap.h"
#include "brevik/log.h"
#include "plug/plugint.h"

static const GUID kOldModuleIID = {0xBD6F0E53, 0xC903, 0x46D3, {0x92, 0x11, 0x75, 0x85, 0x58, 0xD9, 0x5C, 0xAA}};

/* ---- Module records --------------------------------------------------------- */

XObject HostModuleGlobal(Module *module) {
  if (!module->global)
    module->global = XObjectAllocate("global", module, NULL);
  return module->global;
}

/* Hands an object its module's "global" object when it asks for one. */
static void HandGlobal(XObject object, Module *module) {
  XObject ifc = module ? XObjectQuery(object, &kModuleObjectIID) : NULL;
  if (!ifc)
    return;
  CkptArm1(1, HostReleaseArm, ifc);
  KxResult code = XCOM_METHOD(ifc, 3, HostModuleGlobalFunc)(ifc, HostModuleGlobal(module));
  if (code < 0)
    CkptRecover(code);
}

/* Under the registry lock: the record of path, made at the head of the list
** when missing.  An absolute path below the module folder is kept relative
** to it.  Null for a null or empty path.  Raises 0x80000002. */
static Module *NeedModule(const char *path) {
  if (!path || !*path)
    return NULL;
  DString stored;
  DStringInit(&stored);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &stored);
  if (path[0] == '/' && gHost.moduleFolder && *gHost.moduleFolder)
    FileMakeRelativeDS(&stored, path, gHost.moduleFolder);
  else
    DStringSet(&stored, path);
  Module *module = gHost.modules;
  while (module && !DStringIsSame(&stored, module->path))
    module = module->next;
  if (!module) {
    module = (Module *)StdAlloc(sizeof *module);
    CkptArm2PS(0, StdFreeArm, module, sizeof *module);
    module->path = StringCopy(DStringString(&stored));
    module->next = gHost.modules;
    gHost.modules = module;
  }
  CkptEnd();
  return module;
}

/* "Plug-in not found: %s" in the log subsystem "Plug-in", when there is one. */
static void PluginNotFound(const char *path) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  LogSubSystem log = LogSubSystemLookup("Plug-in");
  if (log) {
    CkptArm1(1, HostReleaseArm, log);
    LogMessage(log, 2, "Plug-in not found: %s", path);
  }
  CkptEnd();
}

/* The load callback: the module object's module2 interface into the record. */
static KxResult TakeModuleObject(void *data, LoadJob *job) {
  Module *module = (Module *)data;
  XObject object = LoaderLoadObject();
  if (!object) {
    PluginNotFound(module->path);
    return KXe_FAILED;
  }
  XObject ifc = XObjectQuery(object, &kModule2IID);
  XObjectRelease(object);
  if (!ifc)
    return KXe_NOINTERFACE;
  module->object = ifc;
  return 0;
}

/* Offers the file to the module loaders; their failures leave the module unloaded. */
static void FindModuleObject(const char *path, Module *module) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  LoaderFind(path, "module2", TakeModuleObject, module, NULL);
  CkptEnd();
}

static void DropModuleObject(void *data) {
  Module *module = (Module *)data;
  XObject object = module->object;
  module->object = NULL;
  XObjectRelease(object);
}

/*
** Under the registry lock: loads the module when its object is null (the
** file is the stored path below the module folder).  A module that does not
** load prints "could not load module %s\n" at level 1 and stays unloaded.
** A loaded module object that asks for its "global" object gets it; when
** that fails the object is dropped again and the failure raised.
*/
static void LoadModule(Module *module) {
  if (module->object)
    return;
  DString full;
  DStringInit(&full);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &full);
  FilePathComposeDS(&full, module->path, gHost.moduleFolder ? gHost.moduleFolder : "");
  FindModuleObject(DStringString(&full), module);
  if (module->object) {
    CkptArm1(0, DropModuleObject, module);
    HandGlobal(module->object, module);
  } else {
    DBLprintf(1, "could not load module %s\n", module->path);
  }
  CkptEnd();
}

/* Module servers dropped by a cache read: no list holds them, but callers may. */
static void FreeRetired(void) {
  for (uint32_t i = 0; i < gHost.retired.count; i++) {
    ModuleServer *ms = (ModuleServer *)gHost.retired.elements[i];
    StringFree(ms->base.name);
    FreeHeap(ms, sizeof *ms);
  }
  OrdFree(&gHost.retired);
}

void HostFreeModules(void) {
  gHost.cacheReady = 0;
  FreeRetired();
  Module *module = gHost.modules;
  while (module) {
    Module *next = module->next;
    XObjectRelease(module->object);
    if (module->global) {
      XObjectDelete("global", module);
      XObjectRelease(module->global);
    }
    StringFree(module->path);
    FreeHeap(module, sizeof *module);
    module = next;
  }
  gHost.modules = NULL;
}

/* ---- Module servers ------------------------------------------------------------ */

static void ModuleCreate(void *data, Server *server) { ServerSetTagState(server, SERVER_TAGS_ONUSE); }

static Module *ModuleOfServer(void *data, Server *server) { return ((ModuleServer *)server)->module; }

static int32_t ModuleKeepStale(void *data, Server *server) {
  Module *module = ((ModuleServer *)server)->module;
  return module && module->object;
}

static void ClearAllocating(void *server) {
  ((ModuleServer *)server)->moduleFlags &= ~MODSERVER_ALLOCING;
}

static XObject ModuleAllocate(void *data, Server *server) {
  ModuleServer *ms = (ModuleServer *)server;
  if (ms->moduleFlags & MODSERVER_ALLOCING)
    CkptRecover(HOST_E_MODULEENTER);
  ms->moduleFlags |= MODSERVER_ALLOCING;
  CkptArm1(1, ClearAllocating, ms);
  Module *module = ms->module;
  if (module)
    LoadModule(module);
  if (!module || !module->object)
    CkptRecover(HOST_E_MODULEENTER);
  XObject instance = NULL;
  KxResult code = XCOM_METHOD(module->object, 3, HostModuleInstanceFunc)(
      module->object, server->name, GUIDGetString(server->canonical), &instance);
  HostTakeInstance(server, code, instance);
  HandGlobal(instance, module);
  return instance;
}

void HostModuleKinds(void) {
  ServerKind *kind = HostNewKind(sizeof(ModuleServer));
  kind->create = ModuleCreate;
  kind->module = ModuleOfServer;
  kind->keepStale = ModuleKeepStale;
  kind->allocate = ModuleAllocate;
  gHost.moduleServers = kind;
}

/* Calls fn(data, entry) for each "server" entry of the object's tag list. */
static void EachServerEntry(XObject object, void (*fn)(void *data, const HostTagEntry *entry),
                            void *data) {
  XObject list = XObjectQuery(object, &kTagListIID);
  if (!list)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HostReleaseArm, list);
  int32_t n = XCOM_METHOD(list, 3, HostTagCountFunc)(list);
  for (int32_t i = 0; i < n; i++) {
    HostTagEntry entry = {NULL, NULL, NULL};
    if (XCOM_METHOD(list, 4, HostTagEntryFunc)(list, i, &entry) < 0)
      continue;
    if (entry.key && strcmp(entry.key, "server") == 0 && entry.value && entry.cls)
      fn(data, &entry);
  }
  CkptEnd();
}

typedef struct ModuleScan {
  Module *module;
  int32_t direct;
  Ord *added;
  volatile int32_t *count;
} ModuleScan;

/* One server of a loaded module: made or updated, its tags read on first use. */
static void AddModuleServer(void *data, const HostTagEntry *entry) {
  ModuleScan *scan = (ModuleScan *)data;
  ModuleServer *ms = (ModuleServer *)HostMakeServer(gHost.moduleServers, entry->cls, entry->value);
  ms->module = scan->module;
  ms->moduleFlags = (ms->moduleFlags & ~MODSERVER_STALE) | (scan->direct ? MODSERVER_DIRECT : 0);
  ServerSetTagState(&ms->base, SERVER_TAGS_ONUSE);
  OrdAppend(scan->added, ms);
  *scan->count = *scan->count + 1;
}

/* HostAddModule under the registry lock; the servers registered into added. */
static int32_t AddModuleLocked(const char *path, int32_t direct, Ord *added) {
  volatile int32_t result = -3;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return result;
  }
  HostLockArmed();
  Module *module = NeedModule(path);
  if (module && module->object) {
    result = -2;
  } else if (module) {
    result = -1;
    LoadModule(module);
    if (module->object) {
      result = 0;
      ModuleScan scan = {module, direct, added, &result};
      EachServerEntry(module->object, AddModuleServer, &scan);
    }
  }
  CkptEnd();
  return result;
}

/*
** HostAddModule: see plug.h.  The callback runs once the registry lock is
** left; a failure it raises is dropped.
*/
int32_t HostAddModule(const char *path, HostModuleFunc callback, int32_t direct) {
  if (!HostUp())
    return -3;
  Ord added;
  OrdInit(&added);
  int32_t result = AddModuleLocked(path, direct, &added);
  for (uint32_t i = 0; callback && i < added.count; i++) {
    ModuleServer *ms = (ModuleServer *)added.elements[i];
    MTEnterCS(gHost.lock);
    uint32_t flags = ms->moduleFlags & (MODSERVER_STALE | MODSERVER_DIRECT);
    MTLeaveCS(gHost.lock);
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      continue;
    }
    callback(&ms->base, flags);
    CkptEnd();
  }
  OrdFree(&added);
  return result;
}

void HostPathSet(const char *folder) {
  if (!HostUp())
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  char *copy = StringCopy(folder ? folder : "");
  MTEnterCS(gHost.lock);
  char *old = gHost.moduleFolder;
  gHost.moduleFolder = copy;
  MTLeaveCS(gHost.lock);
  StringFree(old);
  CkptEnd();
}

const char *HostPathGet(void) { return HostUp() ? gHost.moduleFolder : NULL; }

/* ---- Module-object kinds ---------------------------------------------------------- */

static void ObjectKindCreate(void *data, Server *server) {
  ServerSetTagState(server, SERVER_TAGS_ONUSE);
}

static XObject ObjectKindAllocate(void *data, Server *server) {
  ServerKind *kind = (ServerKind *)data;
  XObject instance = NULL;
  KxResult code = XCOM_METHOD(kind->moduleIfc, 3, HostModuleInstanceFunc)(
      kind->moduleIfc, server->name, GUIDGetString(server->canonical), &instance);
  /* Tags the module did not give are read from the first instance, so
  ** that reading them does not make an instance every time. */
  return HostTakeInstance(server, code, instance);
}

static void ObjectKindDestroy(ServerKind *kind) {
  XObjectRelease(kind->moduleIfc);
  FreeHeap(kind, sizeof *kind);
}

/* One "server" entry of a module object: its record and its tags. */
static void ReadModuleServer(void *data, const HostTagEntry *entry) {
  ServerKind *kind = (ServerKind *)data;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const GUID *canonical = GUIDCannonical(entry->cls);
  const GUID *cls = GUIDClassPtr(canonical);
  if (HostIsRemoved(cls ? cls : canonical, entry->value)) {
    CkptEnd();
    return;
  }
  Server *server = HostMakeServer(kind, canonical, entry->value);
  XObject tags = NULL;
  KxResult code = XCOM_METHOD(kind->moduleIfc, 4, HostModuleTagsFunc)(kind->moduleIfc, entry->value,
                                                                     entry->cls, &tags);
  CkptArm1(1, HostReleaseArm, tags);
  if (code >= 0) {
    HostLockArmed();
    HostClearTags(server);
    if (tags)
      HostReadTagList(server, tags);
    ServerSetTagState(server, SERVER_TAGS_FINAL);
  } else if (code != KXe_NOTIMPL) {
    CkptRecover(code);
  }
  CkptEnd();
}

static void ObjectKindEnumerate(ServerKind *kind) { EachServerEntry(kind->moduleIfc, ReadModuleServer, kind); }

static ServerKind *KindOfModuleServer(Server *server) {
  for (uint32_t i = 0; i < gHost.kinds.count; i++) {
    ServerKind *kind = (ServerKind *)gHost.kinds.elements[i];
    if (kind->moduleServer == server)
      return kind;
  }
  return NULL;
}

/*
** A module2 server that gave no module interface: the line at level 1, and
** the log's next exception message for the code set to message 99 of the
** table "common" with the same text as its first argument.
*/
static void ReportModuleFailure(Server *server, KxResult code) {
  char text[264];
  snprintf(text, sizeof text, "Module server failed: %s (%x)", ServerName(server), (unsigned)code);
  DBLprintf(1, "%s\n", text);
  XObject message = LogSysSetExceptionMsg(code, 0);
  if (!message)
    return;
  XCOM_METHOD(message, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(message, "common", NULL, 99);
  XCOM_METHOD(message, LOGMSG_SLOT_ARGUMENT, LogMsgArgumentFunc)(message, 1, text);
}

/* The class manager of "module2": a kind for each settled module2 server. */
static void ModuleClassManager(Server *server) {
  if (!server) {
    HostRequestRebuild();
    return;
  }
  ServerKind *known = KindOfModuleServer(server);
  if (known) {
    known->enumeratePending = 1;
    return;
  }
  XObject ifc = NULL;
  if (CKPT_BEGIN()) {
    ReportModuleFailure(server, CkptLatchCode());
    return;
  }
  ifc = ServerAllocateIfc(server, &kModule2IID);
  CkptArm1(0, HostReleaseArm, ifc);
  ServerKind *kind = HostNewKind(sizeof(Server));
  CkptArm2PS(0, StdFreeArm, kind, sizeof *kind);
  kind->data = kind;
  kind->create = ObjectKindCreate;
  kind->allocate = ObjectKindAllocate;
  kind->enumerate = ObjectKindEnumerate;
  kind->destroy = ObjectKindDestroy;
  kind->moduleServer = server;
  kind->moduleIfc = ifc;
  kind->enumeratePending = 1;
  HostAddKind(kind);
  CkptEnd();
}

static void StartModuleKinds(void *data) {
  if (HostUp())
    HostManageClass("module2", ModuleClassManager);
}

void HostWaitForModuleKinds(void) { ConfigWaitForEnable(StartModuleKinds, NULL); }

KxResult UpdateModule(const char *name) {
  if (!HostUp())
    return KXe_FAILED;
  Server *server = name ? HostLookupServer("module2", name, 1) : NULL;
  if (!server) {
    DB_CHECK_FAILED("plug", KXe_NOTFOUND, "no module server:", name ? name : "");
    return KXe_NOTFOUND;
  }
  ServerKind *kind = KindOfModuleServer(server);
  if (kind) {
    kind->enumeratePending = 1;
    HostRequestRebuild();
  }
  return 0;
}

/* ---- Older module objects ------------------------------------------------------------ */

static KxResult OldModuleInstance(XObject self, const char *server, const char *guidText,
                                  XObject *out) {
  XObject old = XTransOther(self);
  return XCOM_METHOD(old, 3, HostModuleInstanceFunc)(old, server, guidText, out);
}

static KxResult OldModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  if (out)
    *out = NULL;
  return KXe_NOTIMPL;
}

static XCOMMethod gOldModuleMethods[] = {NULL, NULL, NULL, (XCOMMethod)OldModuleInstance,
                                         (XCOMMethod)OldModuleTags};

void HostDefineModuleTypes(void) {
  XCOMAddTranslator(&kOldModuleIID, &kModule2IID, gOldModuleMethods, XCOM_TRANS_EQUIVALENT);
  GUIDSetAlias("module", HOST_OLDMODULE_GUID);
  GUIDSetClass("module", "module2");
}

/* ---- The scan cache ----------------------------------------------------------------------
**
** "Extensions64" holds, per module server, a "Server" element keyed
** "<class GUID>:<name>" with its "Module" path, "Direct" 1 for direct
** servers and its tags under "Tag"; the folders to scan ("AutoScan") and
** each scanned folder's date at the scan ("ScanTime"); "Init" 1 once set
** up.
*/

static struct {
  ConfigParm *server, *module, *direct, *tag, *autoScan, *scanTime, *init;
} gCache;

/*
** Texts are read and written raw: each is the one (last) field of its
** format, whose encoding is the text itself, and reading it raw keeps
** leading white space that decoding would skip.
*/

/* The text of a node into out: 1, or 0 (out cleared) without one. */
static int32_t NodeText(ConfigAtom *node, DString *out) {
  const char *text = node ? ConfigRawGet(node) : NULL;
  DStringClear(out);
  if (!text)
    return 0;
  DStringSet(out, text);
  return 1;
}

/* The key of a hash element into out: 1, or 0 (out cleared) without one. */
static int32_t NodeKey(ConfigAtom *node, DString *out) {
  const char *text = node ? ConfigGetRawHash(node) : NULL;
  DStringClear(out);
  if (!text)
    return 0;
  DStringSet(out, text);
  return 1;
}

/* "AutoScan" holds "module:" (appended when missing). */
static void NeedModuleFolderEntry(DString *text) {
  int32_t n = ConfigListCount(NULL, gCache.autoScan);
  for (int32_t i = 0; i < n; i++)
    if (NodeText(ConfigListByIndex(NULL, gCache.autoScan, i), text) && DStringIsSame(text, "module:"))
      return;
  ConfigRawSet(ConfigListAppend(NULL, gCache.autoScan), "module:");
}

/* Resolves an "AutoScan" entry against the file that holds it; null when it names no folder. */
static const char *ResolveAutoScan(ConfigAtom *node, DString *value, DString *out) {
  if (!NodeText(node, value))
    return NULL;
  return NFileResolveRefDS(out, DStringString(value), ConfigValueFilepath(node), 0x22);
}

/* The index of a hash element among its group's, or -1. */
static int32_t HashIndex(ConfigParm *parm, ConfigAtom *node) {
  int32_t n = ConfigHashCount(NULL, parm);
  for (int32_t i = 0; i < n; i++)
    if (ConfigHashByIndex(NULL, parm, i) == node)
      return i;
  return -1;
}

/*
** 1 when the folders must be scanned again: the cache is new (then set up),
** an "AutoScan" folder does not resolve, has no "ScanTime" or another date
** now, or a "ScanTime" folder is no longer listed.
*/
static int32_t CacheNeedsScan(void) {
  DString value, folder, date;
  DStringInit(&value);
  DStringInit(&folder);
  DStringInit(&date);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  CkptArm1(1, DStringFreeArm, &value);
  CkptArm1(1, DStringFreeArm, &folder);
  CkptArm1(1, DStringFreeArm, &date);
  ConfigAtom *init = ConfigFindAtom(NULL, gCache.init, 0);
  if (!init || !ConfigRawGet(init)) {
    NeedModuleFolderEntry(&value);
    ConfigSet(ConfigFindAtom(NULL, gCache.init, 1), (int32_t)1);
    CkptEnd();
    return 1;
  }
  int32_t n = ConfigHashCount(NULL, gCache.scanTime);
  uint8_t *marks = (uint8_t *)StdAlloc((size_t)n + 1);
  CkptArm2PS(1, StdFreeArm, marks, (size_t)n + 1);
  memset(marks, 1, (size_t)n);
  int32_t scan = 0;
  int32_t folders = ConfigListCount(NULL, gCache.autoScan);
  for (int32_t i = 0; i < folders && !scan; i++) {
    ConfigAtom *entry = ConfigListByIndex(NULL, gCache.autoScan, i);
    if (!ResolveAutoScan(entry, &value, &folder)) {
      const char *file = ConfigValueFilepath(entry);
      DBLprintf(2, "AutoScan value %s @ {%s} unresolved\n", DStringString(&value), file ? file : "");
      scan = 1;
      break;
    }
    ConfigAtom *time = ConfigFindHash(NULL, gCache.scanTime, DStringString(&folder));
    int32_t at = time ? HashIndex(gCache.scanTime, time) : -1;
    if (at < 0 || !NodeText(time, &value) || !FileDateStringDS(DStringString(&folder), &date) ||
        !DStringIsSame(&value, DStringString(&date)))
      scan = 1;
    else
      marks[at] = 0;
  }
  for (int32_t i = 0; i < n && !scan; i++)
    scan = marks[i];
  CkptEnd();
  return scan;
}

/* Marks every module server stale (under the registry lock). */
static void MarkStale(void) {
  ServerKind *kind = gHost.moduleServers;
  for (uint32_t i = 0; i < kind->servers.count; i++)
    ((ModuleServer *)kind->servers.elements[i])->moduleFlags |= MODSERVER_STALE;
}

/* One "Server" element: its module server made or updated, with the cached tags. */
static void ReadCachedServer(ConfigAtom *node, int32_t scanning) {
  DString key, path, name, value;
  DStringInit(&key);
  DStringInit(&path);
  DStringInit(&name);
  DStringInit(&value);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm, &key);
  CkptArm1(1, DStringFreeArm, &path);
  CkptArm1(1, DStringFreeArm, &name);
  CkptArm1(1, DStringFreeArm, &value);
  int32_t direct = 0;
  ConfigAtom *flag = ConfigFindAtom(node, gCache.direct, 0);
  if (flag && !ConfigGet(flag, &direct))
    direct = 0;
  const char *text = NodeKey(node, &key) ? DStringString(&key) : "";
  const GUID *guid = NULL;
  if (strlen(text) > 37 && text[36] == ':' && (!scanning || direct == 1) &&
      NodeText(ConfigFindAtom(node, gCache.module, 0), &path)) {
    char guidText[37];
    memcpy(guidText, text, 36);
    guidText[36] = 0;
    guid = GUIDLookup(guidText);
  }
  if (guid) {
    HostLockArmed();
    Module *module = NeedModule(DStringString(&path));
    if (module) {
      ModuleServer *ms = (ModuleServer *)HostMakeServer(gHost.moduleServers, guid, text + 37);
      ms->module = module;
      ms->moduleFlags = (ms->moduleFlags & ~(MODSERVER_STALE | MODSERVER_DIRECT)) |
                        (direct == 1 ? MODSERVER_DIRECT : 0);
      HostClearTags(&ms->base);
      int32_t tags = ConfigHashCount(node, gCache.tag);
      for (int32_t i = 0; i < tags; i++) {
        ConfigAtom *tag = ConfigHashByIndex(node, gCache.tag, i);
        if (NodeKey(tag, &name)) {
          NodeText(tag, &value);
          HostAddTagInternal(&ms->base, DStringString(&name), DStringString(&value), 0);
        }
      }
      ServerSetTagState(&ms->base, SERVER_TAGS_CACHED);
    }
  }
  CkptEnd();
}

static void DestroyRefArm(void *ref) { FileRefDestroy((FileRef *)ref); }

/* Scans one folder: each file whose name holds no ".pdb" goes to HostAddModule. */
static void ScanFolder(const char *folder) {
  FileRef *ref = FileRefCreate(folder);
  if (!ref) {
    DBLprintf(2, "FileRefAlloc failed on %s\n", folder);
    return;
  }
  DString date;
  DStringInit(&date);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm, &date);
  CkptArm1(1, DestroyRefArm, ref);
  FileRefScan(ref, 10);
  int32_t n = FileRefSubCount(ref, FILEREF_FILES);
  for (int32_t i = 0; i < n; i++) {
    FileRef *child = FileRefSubRef(ref, FILEREF_FILES | FILEREF_ORDER_SCAN, i);
    if (!child || FileRefType(child) != FILEREF_FILE)
      continue;
    const char *path = FileRefPath(child);
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!strstr(name, ".pdb") && !strstr(name, ".PDB"))
      HostAddModule(path, NULL, 0);
  }
  if (FileRefDateDS(ref, &date))
    ConfigRawSet(ConfigAddHash(NULL, gCache.scanTime, FileRefPath(ref)), DStringString(&date));
  CkptEnd();
}

static void FreeTextsArm(void *ord) { OrdFreeAll((Ord *)ord, StringFreeArm); }

/* Scans every "AutoScan" folder that resolves, in order, anew. */
static void ScanFolders(void) {
  Ord folders;
  OrdInit(&folders);
  DString value, folder;
  DStringInit(&value);
  DStringInit(&folder);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, DStringFreeArm, &value);
  CkptArm1(1, DStringFreeArm, &folder);
  CkptArm1(1, FreeTextsArm, &folders);
  ConfigClear(NULL, gCache.scanTime);
  /* The folders first: loading modules may change the configuration. */
  int32_t n = ConfigListCount(NULL, gCache.autoScan);
  for (int32_t i = 0; i < n; i++)
    if (ResolveAutoScan(ConfigListByIndex(NULL, gCache.autoScan, i), &value, &folder))
      OrdAppendString(&folders, DStringString(&folder));
  for (uint32_t i = 0; i < folders.count; i++)
    ScanFolder((const char *)folders.elements[i]);
  CkptEnd();
}

/*
** Takes the module servers still stale whose module is not loaded out of
** their kind.  Their records stay alive (factory objects and host lists may
** hold them) until shut-down, without tags or module.
*/
static void DropStale(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  HostLockArmed();
  ServerKind *kind = gHost.moduleServers;
  int32_t dropped = 0;
  for (uint32_t i = kind->servers.count; i-- > 0;) {
    ModuleServer *ms = (ModuleServer *)kind->servers.elements[i];
    if (!(ms->moduleFlags & MODSERVER_STALE) || ModuleKeepStale(NULL, &ms->base))
      continue;
    OrdIncrementMax(&gHost.retired, 1);
    OrdRemove(&kind->servers, NULL, (int)i);
    OrdAppend(&gHost.retired, ms);
    ms->module = NULL;
    dropped = 1;
    HostClearTags(&ms->base);
  }
  if (dropped)
    HostRequestRebuild();
  CkptEnd();
}

/* The load pass: the servers from the cache, or from a new scan. */
static void ReadCache(void) {
  int32_t scan = CacheNeedsScan();
  MTEnterCS(gHost.lock);
  MarkStale();
  MTLeaveCS(gHost.lock);
  int32_t n = ConfigHashCount(NULL, gCache.server);
  for (int32_t i = 0; i < n; i++)
    ReadCachedServer(ConfigHashByIndex(NULL, gCache.server, i), scan);
  if (scan && !ConfigGetSafeMode())
    ScanFolders();
  DropStale();
}

/* One module server into its "Server" element (under the registry lock). */
static void WriteCachedServer(ModuleServer *ms, DString *key) {
  Server *server = &ms->base;
  Module *module = ms->module;
  if (!module)
    return;
  /* Tags not read yet are read now, so the next start has them. */
  if ((ServerFlags(server) & SERVER_TAGSTATE) == SERVER_TAGS_ONUSE && module->object)
    ServerTagCount(server);
  DSprintf(key, "%s:%s", GUIDGetString(server->cls), server->name);
  ConfigAtom *node = ConfigAddHash(NULL, gCache.server, DStringString(key));
  if (!node)
    return;
  ConfigRawSet(ConfigFindAtom(node, gCache.module, 1), module->path);
  if (ms->moduleFlags & MODSERVER_DIRECT)
    ConfigSet(ConfigFindAtom(node, gCache.direct, 1), (int32_t)1);
  ConfigClear(node, gCache.tag);
  for (HostTag *tag = server->tagHead; tag; tag = tag->next)
    ConfigRawSet(ConfigAddHash(node, gCache.tag, tag->name), tag->value ? tag->value : "");
}

/* The store pass: every module server into "Server", anew. */
static void WriteCache(void) {
  DString key;
  DStringInit(&key);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &key);
  ConfigClear(NULL, gCache.server);
  HostLockArmed();
  ServerKind *kind = gHost.moduleServers;
  for (uint32_t i = 0; i < kind->servers.count; i++)
    WriteCachedServer((ModuleServer *)kind->servers.elements[i], &key);
  CkptEnd();
}

static void SyncCache(ConfigParm *parm, int32_t direction) {
  if (!HostUp() || !gHost.cacheReady)
    return;
  if (direction == 0)
    ReadCache();
  else if (direction == 1)
    WriteCache();
}

/* A parm of the cache; one defined by an earlier start of the host is found again. */
static ConfigParm *CacheParm(ConfigParm *parent, const char *name, int32_t type, const char *format) {
  ConfigParm *parm = ConfigAddParm(parent, name, type, format);
  int32_t n = parm ? 0 : ConfigParmCount(parent);
  for (int32_t i = 0; i < n && !parm; i++) {
    ConfigParm *p = ConfigParmByIndex(parent, i);
    if (strcasecmp(ConfigParmName(p), name) == 0 && ConfigParmType(p) == type)
      parm = p;
  }
  return parm;
}

void HostModuleCacheParms(void) {
  char root[32];
  snprintf(root, sizeof root, "Extensions%d", 64);
  gHost.cacheReady = 0;
  ConfigParm *cache = CacheParm(NULL, root, CONFIG_ATOM, NULL);
  if (!cache)
    return;
  gCache.server = CacheParm(cache, "Server", CONFIG_HASH, "s");
  if (gCache.server) {
    gCache.module = CacheParm(gCache.server, "Module", CONFIG_ATOM, "s");
    gCache.direct = CacheParm(gCache.server, "Direct", CONFIG_ATOM, "i");
    gCache.tag = CacheParm(gCache.server, "Tag", CONFIG_HASH, "ss");
  }
  gCache.autoScan = CacheParm(cache, "AutoScan", CONFIG_LIST, "s");
  gCache.scanTime = CacheParm(cache, "ScanTime", CONFIG_HASH, "ss");
  gCache.init = CacheParm(cache, "Init", CONFIG_ATOM, "i");
  if (!gCache.server || !gCache.module || !gCache.direct || !gCache.tag || !gCache.autoScan ||
      !gCache.scanTime || !gCache.init)
    return;
  ConfigSetSyncFunc(cache, SyncCache);
  gHost.cacheRoot = cache;
}

/*
** The end of the host's start-up: from now on the sync passes read and
** write the cache; when the configuration is already enabled and valid, it
** is read at once (registering again runs the load pass's call).
*/
void HostModuleCacheReady(void) {
  if (!gHost.cacheRoot)
    return;
  gHost.cacheReady = 1;
  ConfigSetSyncFunc(gHost.cacheRoot, SyncCache);
}
