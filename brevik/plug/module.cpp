/*
** Plug-in modules (unit plug): the module-server kind, the module-object
** kinds that stand for "module2" servers, the translator of older module
** objects and the configuration parms of the scan cache.
**
** Minimal form: module records are made by the module scanner, which is not
** built yet (HostAddModule, the folder scan and the reading and writing of
** the "Extensions64" cache); until then the module-server kind holds no
** server and a module that is not loaded cannot be entered.  The
** module-object kinds and UpdateModule are complete.
*/
#include <stdio.h>
#include <string.h>

#include "brevik/config.h"
#include "brevik/db.h"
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

void HostFreeModules(void) {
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
  if (!module || !module->object) {
    /* Minimal form: loading the module comes with the module scanner. */
    DBLprintf(1, "could not load module %s\n", module && module->path ? module->path : "");
    CkptRecover(HOST_E_MODULEENTER);
  }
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
static void ReadModuleServer(ServerKind *kind, const HostTagEntry *entry) {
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

static void ObjectKindEnumerate(ServerKind *kind) {
  XObject list = XObjectQuery(kind->moduleIfc, &kTagListIID);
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
      ReadModuleServer(kind, &entry);
  }
  CkptEnd();
}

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

/* ---- The scan cache ---------------------------------------------------------------------- */

/* Minimal form: the cache is read (direction 0) and written (1) by the module scanner. */
static void SyncCache(ConfigParm *parm, int32_t direction) {}

void HostModuleCacheParms(void) {
  char root[32];
  snprintf(root, sizeof root, "Extensions%d", 64);
  ConfigParm *cache = ConfigAddParm(NULL, root, CONFIG_ATOM, NULL);
  if (!cache)
    return;
  ConfigParm *server = ConfigAddParm(cache, "Server", CONFIG_HASH, "s");
  if (server) {
    ConfigAddParm(server, "Module", CONFIG_ATOM, "s");
    ConfigAddParm(server, "Direct", CONFIG_ATOM, "i");
    ConfigAddParm(server, "Tag", CONFIG_HASH, "ss");
  }
  ConfigAddParm(cache, "AutoScan", CONFIG_LIST, "s");
  ConfigAddParm(cache, "ScanTime", CONFIG_HASH, "ss");
  ConfigAddParm(cache, "Init", CONFIG_ATOM, "i");
  ConfigSetSyncFunc(cache, SyncCache);
  gHost.cacheRoot = cache;
}
