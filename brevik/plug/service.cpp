/*
** The host service on the "global" object, "factory" objects over servers,
** and script queries (unit plug).  All three forward to the registry,
** modules and savers; see plug.h for their slots.
*/
#include <string.h>
#include <strings.h>

#include "brevik/heap.h"
#include "brevik/value.h"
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

static ScriptQuery *QueryOf(XObject self) { return (ScriptQuery *)((XCOMInstance *)self->instance)->data; }

static void DropSelection(ScriptQuery *query) {
  StringFree(query->className);
  query->className = NULL;
  query->server = NULL;
}

/* The attributes a query answers, in the order the empty attribute lists them. */
static const char *const kAttributes[] = {
    "classes",       "class.servers", "servers",        "server.name",        "server.userName",
    "server.class",  "server.module", "server.infoTag", "server.infoTagList", "defaultPath",
};
#define ATTRIBUTES ((int)(sizeof kAttributes / sizeof kAttributes[0]))

/* The index of a known attribute (any case), -1 for the empty one, else -2. */
static int AttributeIndex(const char *attribute) {
  if (!attribute || !*attribute)
    return -1;
  for (int i = 0; i < ATTRIBUTES; i++)
    if (strcasecmp(attribute, kAttributes[i]) == 0)
      return i;
  return -2;
}

/* 1 when the first word of attribute (up to its first ".") is word, in any case. */
static int FirstWordIs(const char *attribute, const char *word) {
  size_t n = strcspn(attribute, ".");
  return n == strlen(word) && strncasecmp(attribute, word, n) == 0;
}

/* *slot becomes a copy of text (the old one freed): 0, or the failure. */
static KxResult SetCopy(char **slot, const char *text) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  char *copy = StringCopy(text);
  StringFree(*slot);
  *slot = copy;
  CkptEnd();
  return 0;
}

/* Selects the listed server "class/name". */
static KxResult SelectServer(ScriptQuery *query, const char *value) {
  const char *slash = strchr(value, '/');
  if (!slash || slash == value)
    return HOST_SQ_E_NOSERVER;
  DString className;
  DStringInit(&className);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &className);
  DStringAppendN(&className, value, (int32_t)(slash - value));
  Server *server = HostLookupServer(DStringString(&className), slash + 1, 0);
  CkptEnd();
  if (!server)
    return HOST_SQ_E_NOSERVER;
  DropSelection(query);
  query->server = server;
  query->selection = 1;
  return 0;
}

/* Slot 3: select (attribute, value). */
static KxResult QuerySelect(XObject self, const char *attribute, const char *value) {
  ScriptQuery *query = QueryOf(self);
  if (!attribute)
    attribute = "";
  if (!value || !*value) {
    DropSelection(query);
    query->selection = -1;
    return 0;
  }
  if (strcasecmp(attribute, "server.infoTag") == 0)
    return SetCopy(&query->tagName, value);
  if (FirstWordIs(attribute, "classes") || FirstWordIs(attribute, "servers")) {
    DropSelection(query);
    return 0;
  }
  if (FirstWordIs(attribute, "class")) {
    DropSelection(query);
    KxResult code = SetCopy(&query->className, value);
    if (code >= 0)
      query->selection = 0;
    return code;
  }
  if (FirstWordIs(attribute, "server"))
    return SelectServer(query, value);
  return HOST_SQ_E_ATTRIBUTE;
}

/* Appends one text to the result list, a value array of "string" values
** (its slot 10, whose raw value a text is). */
static void Append(XObject list, const char *text) {
  KxResult code = XCOM_METHOD(list, VALUEARRAY_SLOT_APPEND, ValueArrayAppendFunc)(list, text);
  if (code < 0)
    CkptRecover(code);
}

/* Appends "class/name" of a server. */
static void AppendServer(XObject list, Server *server, DString *text) {
  DSprintf(text, "%s/%s", GUIDGetName(server->cls), server->name);
  Append(list, DStringString(text));
}

typedef struct ServerWalk {
  XObject list;
  DString *text;
} ServerWalk;

static void AppendScanned(void *data, Server *server) {
  ServerWalk *walk = (ServerWalk *)data;
  AppendServer(walk->list, server, walk->text);
}

/* The selected server while it is still the one listed under its class and name. */
static Server *SelectedServer(ScriptQuery *query) {
  Server *server = query->server;
  return (server && HostLookupClass(server->cls, server->name, 0) == server) ? server : NULL;
}

/* The values of a server attribute (index in kAttributes, 3 to 8). */
static KxResult QueryServer(ScriptQuery *query, int attribute, XObject list) {
  if (query->selection != 1)
    return HOST_SQ_E_SELECTION;
  Server *server = SelectedServer(query);
  if (!server)
    return HOST_SQ_E_GONE;
  const char *text = NULL;
  switch (attribute) {
  case 3:
    text = ServerName(server);
    break;
  case 4:
    text = ServerUserName(server);
    break;
  case 5:
    text = ServerClass(server);
    break;
  case 6:
    text = ServerModule(server);
    break;
  case 7:
    if (!query->tagName)
      return HOST_SQ_E_GONE;
    text = ServerGetInfoTag(server, query->tagName);
    break;
  default:
    for (int32_t i = 0, n = ServerTagCount(server); i < n; i++) {
      const char *name = NULL;
      ServerTagByIndex(server, i, &name);
      if (name)
        Append(list, name);
    }
    return 0;
  }
  if (text)
    Append(list, text);
  return 0;
}

/* The answer for attribute index `which` (-1 lists the attributes) appended to
** the text list.  Returns 0 or the query's result code. */
static KxResult QueryAnswer(ScriptQuery *query, int which, XObject list) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &text);
  KxResult code = 0;
  if (which == -1) {
    for (int i = 0; i < ATTRIBUTES; i++)
      Append(list, kAttributes[i]);
  } else if (which == 1) {
    if (query->selection != 0) {
      code = HOST_SQ_E_SELECTION;
    } else if (!query->className) {
      code = HOST_SQ_E_GONE;
    } else {
      const GUID *cls = GUIDClass(query->className);
      for (int32_t i = 0, n = HostClassCount(cls); i < n; i++) {
        Server *server = HostClassServer(cls, i);
        if (server)
          AppendServer(list, server, &text);
      }
    }
  } else if (which == 2) {
    ServerWalk walk = {list, &text};
    HostScanServers(NULL, AppendScanned, &walk);
  } else if (which >= 3 && which <= 8) {
    code = QueryServer(query, which, list);
  } else if (which == 9) {
    Append(list, gHost.moduleFolder ? gHost.moduleFolder : "");
  }
  CkptEnd();
  return code;
}

/* Slot 4: query (attribute, result list of texts). */
static KxResult QueryQuery(XObject self, const char *attribute, XObject list) {
  const int which = AttributeIndex(attribute);
  if (which == -2)
    return HOST_SQ_E_ATTRIBUTE;
  const char *type = NULL;
  if (!list || XCOM_METHOD(list, VALUEARRAY_SLOT_TYPE, ValueArrayNameFunc)(list, &type) < 0 || !type ||
      strcmp(type, "string") != 0)
    return HOST_SQ_E_NOTTEXT;
  return QueryAnswer(QueryOf(self), which, list);
}

/* Slot 5: the type of an attribute's values: 3 (text). */
static KxResult QueryType(XObject self, const char *attribute, int32_t *out) {
  if (AttributeIndex(attribute) == -2)
    return HOST_SQ_E_ATTRIBUTE;
  if (out)
    *out = 3;
  return 0;
}

/* Slot 6: the type name of an attribute's values: "string". */
static KxResult QueryTypeName(XObject self, const char *attribute, const char **out) {
  if (AttributeIndex(attribute) == -2)
    return HOST_SQ_E_ATTRIBUTE;
  if (out)
    *out = "string";
  return 0;
}

static XCOMMethod gScriptQueryMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)QuerySelect, (XCOMMethod)QueryQuery,
    (XCOMMethod)QueryType,   (XCOMMethod)QueryTypeName,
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
