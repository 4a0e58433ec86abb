/*
** The host service on the "global" object, "factory" objects over servers,
** and script queries (unit plug).
**
** Minimal form: the host service and the factory objects forward to the
** registry, modules and savers; the script query objects ("hostservice.sq")
** keep their selection state but answer 0x80000001 until script queries
** are built.
*/
#include <string.h>

#include "brevik/heap.h"
#include "plug/plugint.h"

#define FACTORY_TYPE "factory"
#define QUERY_TYPE   "hostservice.sq"

static const GUID kHostServiceIID = {0x525802A6, 0xBF5F, 0x46E9, {0x98, 0x63, 0xC0, 0x3B, 0x54, 0xA3, 0xD9, 0x08}};
static const GUID kScriptQueryIID = {0x0434F07E, 0xAD4A, 0x492F, {0xAD, 0x43, 0x32, 0x49, 0xBD, 0x16, 0x99, 0x4D}};

/* ---- Factory objects --------------------------------------------------------- */

static Server *ServerOf(XObject self) { return (Server *)((XCOMInstance *)self->instance)->data; }

static KxResult FactoryName(XObject self, const char **out) {
  *out = ServerName(ServerOf(self));
  return *out ? 0 : KXe_FAILED;
}

static KxResult FactoryUserName(XObject self, const char **out) {
  *out = ServerUserName(ServerOf(self));
  return *out ? 0 : KXe_FAILED;
}

static KxResult FactoryClass(XObject self, GUID *out) {
  Server *server = ServerOf(self);
  if (!server)
    return KXe_FAILED;
  *out = *server->cls;
  return 0;
}

static KxResult FactoryModule(XObject self, const char **out) {
  *out = ServerModule(ServerOf(self));
  return *out ? 0 : KXe_FAILED;
}

static KxResult FactoryTag(XObject self, const char *name, const char **out) {
  *out = ServerGetInfoTag(ServerOf(self), name);
  return *out ? 0 : KXe_NOTFOUND;
}

static KxResult FactoryTagCount(XObject self, int32_t *out) {
  *out = ServerTagCount(ServerOf(self));
  return 0;
}

static KxResult FactoryTagByIndex(XObject self, int32_t index, const char **name, const char **value) {
  *value = ServerTagByIndex(ServerOf(self), index, name);
  return *value ? 0 : KXe_NOTFOUND;
}

static KxResult FactorySpawn(XObject self, XObject *out) { return ServerAllocateErr(ServerOf(self), out); }

static XCOMMethod gFactoryMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)FactoryName,      (XCOMMethod)FactoryUserName, (XCOMMethod)FactoryClass,
    (XCOMMethod)FactoryModule,    (XCOMMethod)FactoryTag,      (XCOMMethod)FactoryTagCount,
    (XCOMMethod)FactoryTagByIndex, (XCOMMethod)FactorySpawn,
};

/* A "factory" object over the server, or null. */
static XObject FactoryOver(Server *server) {
  return server ? XObjectAllocate(FACTORY_TYPE, server, &kFactoryIID) : NULL;
}

/* ---- Script queries ---------------------------------------------------------------- */

typedef struct ScriptQuery {
  int32_t selection; /* -1 nothing, 0 a class, 1 a server */
  Server *server;
  char *className;
  char *tagName;
} ScriptQuery;

static void QueryReference(void *data, int32_t first) {
  if (first)
    return;
  ScriptQuery *query = (ScriptQuery *)data;
  StringFree(query->className);
  StringFree(query->tagName);
  FreeHeap(query, sizeof *query);
}

static KxResult QueryNotBuilt(XObject self) { return KXe_NOTIMPL; }

static XCOMMethod gScriptQueryMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)QueryNotBuilt, (XCOMMethod)QueryNotBuilt,
    (XCOMMethod)QueryNotBuilt, (XCOMMethod)QueryNotBuilt,
};

/* ---- The host service -------------------------------------------------------------- */

static KxResult ServiceQuery(XObject self, XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ScriptQuery *query = (ScriptQuery *)StdAlloc(sizeof *query);
  CkptArm2PS(0, StdFreeArm, query, sizeof *query);
  query->selection = -1;
  *out = XObjectAllocate(QUERY_TYPE, query, &kScriptQueryIID);
  CkptEnd();
  return 0;
}

static KxResult ServiceLookup(XObject self, const char *className, const char *name, int32_t ask,
                              XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = FactoryOver(HostLookupServer(className, name, ask));
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

static KxResult ServiceTest(XObject self, const char *className, const char *name) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t listed = HostTestServer(className, name);
  CkptEnd();
  return listed ? 0 : KXe_NOTFOUND;
}

static KxResult ServiceCount(XObject self, const char *className) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t n = HostNumServers(className);
  CkptEnd();
  return n;
}

static KxResult ServiceByIndex(XObject self, const char *className, int32_t index, XObject *out) {
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = FactoryOver(ServerByIndex(className, index));
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

static KxResult ServiceIndex(XObject self, const char *className, const char *name, int32_t *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t index = ServerGetIndex(className, name);
  CkptEnd();
  if (index < 0)
    return KXe_NOTFOUND;
  *out = index;
  return 0;
}

static KxResult ServiceAddFactory(XObject self, XObject factory) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  HostAddFactory(factory);
  CkptEnd();
  return 0;
}

static KxResult ServiceFolder(XObject self, const char **out) {
  *out = gHost.moduleFolder;
  return 0;
}

static KxResult ServiceReady(XObject self) { return HostRefreshing() ? 0 : 1; }

static KxResult ServiceUpdate(XObject self, const char *name) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult code = UpdateModule(name);
  CkptEnd();
  return code;
}

/* The code a message object holds, 0 without one. */
static KxResult MessageCode(XObject message) {
  static const GUID kMessageIID = {0xDDDBF46A, 0x0865, 0x4AB7, {0x99, 0x62, 0x72, 0xE7, 0xB4, 0x77, 0xFD, 0x22}};
  XObject ifc = message ? XObjectQuery(message, &kMessageIID) : NULL;
  if (!ifc)
    return 0;
  KxResult code = XCOM_METHOD(ifc, 3, MessageCodeFunc)(ifc);
  XObjectRelease(ifc);
  return code;
}

static KxResult ServiceVerify(XObject self, const char *format, XObject object, XObject message) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t can = SaverVerify(format, object, message);
  CkptEnd();
  KxResult code = MessageCode(message);
  return (!can && code >= 0) ? KXe_FAILED : code;
}

static KxResult ServiceSave(XObject self, const char *file, const char *format, XObject object,
                            XObject monitor) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult code = 0;
  int32_t saved = SaverSave(file, format, object, monitor, &code);
  CkptEnd();
  return (!saved && code >= 0) ? KXe_FAILED : code;
}

static XCOMMethod gHostServiceMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)ServiceQuery,   (XCOMMethod)ServiceLookup,     (XCOMMethod)ServiceTest,
    (XCOMMethod)ServiceCount,   (XCOMMethod)ServiceByIndex,    (XCOMMethod)ServiceIndex,
    (XCOMMethod)ServiceAddFactory, (XCOMMethod)ServiceFolder,  (XCOMMethod)ServiceReady,
    (XCOMMethod)ServiceUpdate,  (XCOMMethod)ServiceVerify,     (XCOMMethod)ServiceSave,
};

void HostDefineServiceTypes(void) {
  XCOMDefineObject(FACTORY_TYPE, NULL);
  XCOMAddInterface(FACTORY_TYPE, &kFactoryIID, gFactoryMethods);
  XCOMAddInterface("global", &kHostServiceIID, gHostServiceMethods);
  XCOMDefineObject(QUERY_TYPE, QueryReference);
  XCOMAddInterface(QUERY_TYPE, &kScriptQueryIID, gScriptQueryMethods);
}
