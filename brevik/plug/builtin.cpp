/*
** The host's own server sources (unit plug): built-in servers, factory
** objects, class conversions, the service extensions of the "global"
** object, and the file-type callbacks that publish loaders and savers to
** the file layer.
*/
#include <string.h>

#include "brevik/afile.h"
#include "brevik/db.h"
#include "brevik/gstring.h"
#include "brevik/heap.h"
#include "plug/plugint.h"

/* ---- Class words ----------------------------------------------------------- */

int32_t HostClassWords(const char *list, int32_t (*fn)(void *data, const GUID *cls), void *data,
                       int32_t *words) {
  int32_t n = 0, answer = 0;
  const char *p = list ? list : "";
  while (*p && !answer) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
      p++;
    if (!*p)
      break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      p++;
    n++;
    char word[128];
    size_t length = (size_t)(p - start);
    if (length >= sizeof word)
      continue;
    memcpy(word, start, length);
    word[length] = 0;
    const GUID *cls = GUIDClass(word);
    if (cls && fn)
      answer = fn(data, cls);
  }
  if (words)
    *words = n;
  return answer;
}

static int32_t IsClass(void *data, const GUID *cls) { return GUIDCompare(cls, (const GUID *)data) == 0; }

int32_t HostClassListHas(const char *list, const GUID *cls) {
  return cls ? HostClassWords(list, IsClass, (void *)cls, NULL) : 0;
}

/* ---- Built-in and factory servers ---------------------------------------------- */

static XObject BuiltInAllocate(void *data, Server *server) {
  BuiltInServer *b = (BuiltInServer *)server;
  XObject instance = b->alloc ? b->alloc(b->data, server) : NULL;
  if (!instance)
    CkptRecover(KXe_FAILED);
  return instance;
}

static void FactoryCreate(void *data, Server *server) { ServerSetTagState(server, SERVER_TAGS_ONUSE); }

static void FactoryFree(void *data, Server *server) {
  FactoryServer *f = (FactoryServer *)server;
  XObjectRelease(f->factory);
  f->factory = NULL;
}

static XObject FactoryAllocate(void *data, Server *server) {
  FactoryServer *f = (FactoryServer *)server;
  XObject instance = NULL;
  KxResult code = f->factory ? XCOM_METHOD(f->factory, 10, HostFactorySpawnFunc)(f->factory, &instance)
                             : KXe_FAILED;
  return HostTakeInstance(server, code, instance);
}

void HostBuiltInKinds(void) {
  gHost.builtIn = HostNewKind(sizeof(BuiltInServer));
  gHost.builtIn->allocate = BuiltInAllocate;
  gHost.factory = HostNewKind(sizeof(FactoryServer));
  gHost.factory->create = FactoryCreate;
  gHost.factory->free = FactoryFree;
  gHost.factory->allocate = FactoryAllocate;
}

Server *HostAddFactory(XObject factory) {
  if (!HostUp())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject ifc = XObjectMorph(factory, &kFactoryIID);
  CkptArm1(0, HostReleaseArm, ifc);
  GUID cls;
  memset(&cls, 0, sizeof cls);
  KxResult code = XCOM_METHOD(ifc, 5, HostFactoryClassFunc)(ifc, &cls);
  if (code < 0)
    CkptRecover(code);
  const char *name = NULL;
  code = XCOM_METHOD(ifc, 3, HostFactoryTextFunc)(ifc, &name);
  if (code < 0)
    CkptRecover(code);
  if (!name)
    CkptRecover(KXe_FAILED);
  FactoryServer *server = (FactoryServer *)HostMakeServer(gHost.factory, GUIDCannonical(&cls), name);
  XObject old;
  {
    MTEnterCS(gHost.lock);
    old = server->factory;
    server->factory = ifc;
    ServerSetTagState(&server->base, SERVER_TAGS_ONUSE);
    MTLeaveCS(gHost.lock);
  }
  CkptEnd();
  XObjectRelease(old);
  return &server->base;
}

/* ---- Conversions ------------------------------------------------------------------ */

#define CONV_TYPE "conv.module"

static HostConversion *ConversionOf(XObject self) {
  return (HostConversion *)((XCOMInstance *)self->instance)->data;
}

static KxResult ConvInstance(XObject self, const char *name, const char *guidText, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  HostConversion *conv = ConversionOf(self);
  Server *source = HostLookupClass(conv->sourceClass, name, 1);
  *out = conv->convert ? conv->convert(source, conv) : NULL;
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

static KxResult ConvTags(XObject self, const char *name, const GUID *cls, XObject *out) {
  if (out)
    *out = NULL;
  return KXe_NOTIMPL;
}

static int32_t ConvCount(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t n = HostClassCount(ConversionOf(self)->sourceClass);
  CkptEnd();
  return n;
}

static KxResult ConvEntry(XObject self, int32_t index, HostTagEntry *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  HostConversion *conv = ConversionOf(self);
  Server *source = HostClassServer(conv->sourceClass, index);
  CkptEnd();
  if (!source)
    return HOST_E_RANGE;
  out->key = "server";
  out->value = ServerName(source);
  out->cls = conv->targetClass;
  return 0;
}

static XCOMMethod gConvModuleMethods[] = {NULL, NULL, NULL, (XCOMMethod)ConvInstance,
                                          (XCOMMethod)ConvTags};
static XCOMMethod gConvTagMethods[] = {NULL, NULL, NULL, (XCOMMethod)ConvCount,
                                       (XCOMMethod)ConvEntry};

void HostDefineBuiltInTypes(void) {
  XCOMDefineObject(CONV_TYPE, NULL);
  XCOMAddInterface(CONV_TYPE, &kModule2IID, gConvModuleMethods);
  XCOMAddInterface(CONV_TYPE, &kTagListIID, gConvTagMethods);
}

static XObject ConversionAllocate(void *data, Server *server) {
  return XObjectAllocate(CONV_TYPE, data, &kModule2IID);
}

static void FreeConversion(void *record) { FreeHeap(record, sizeof(HostConversion)); }

/* Hands the record to the global clean-up list; frees it when that fails. */
static int OwnByCleanupList(HostConversion *conv) {
  if (CKPT_BEGIN()) {
    FreeConversion(conv);
    CkptPropagate();
    return 0;
  }
  int done = GlobalListSetCleanup(FreeConversion, conv);
  CkptEnd();
  if (!done)
    FreeConversion(conv);
  return done;
}

Server *HostAddConversion(const char *sourceClass, const char *targetClass, HostConvertFunc convert,
                          void *data) {
  if (!HostUp())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  const GUID *source = sourceClass ? GUIDClass(sourceClass) : NULL;
  const GUID *target = targetClass ? GUIDClass(targetClass) : NULL;
  if (!source || !target)
    DB_CHECK_FAILED("plug", KXe_NOTFOUND, "conversion without class:",
                    source ? (targetClass ? targetClass : "") : (sourceClass ? sourceClass : ""));
  const char *sourceName = GUIDGetName(source);
  const char *targetName = GUIDGetName(target);
  HostConversion *conv = (HostConversion *)StdAlloc(sizeof *conv);
  conv->sourceClass = source;
  conv->targetClass = target;
  conv->sourceName = sourceName;
  conv->convert = convert;
  conv->data = data;
  /* From here the clean-up list owns the record. */
  if (!OwnByCleanupList(conv))
    CkptRecover(KXe_OUTOFMEMORY);
  Server *server = HostAddBuiltIn("module2", targetName, ConversionAllocate, conv);
  if (!server)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return server;
}

void HostConversionAddTag(void) {}

/* ---- Service extensions of "global" ------------------------------------------------- */

typedef struct ExtensionQuery {
  const GUID *iid;
  XObject result;
} ExtensionQuery;

static int32_t ExtensionFilter(void *data, Server *server) {
  const char *text = ServerGetInfoTag(server, "extension.guid");
  const GUID *guid = text ? GUIDLookup(text) : NULL;
  return guid && GUIDCompare(guid, ((ExtensionQuery *)data)->iid) == 0;
}

static int32_t ExtensionAnswer(void *data, Server *server, XObject instance) {
  ExtensionQuery *query = (ExtensionQuery *)data;
  query->result = XObjectQuery(instance, query->iid);
  return query->result ? HOSTLIST_FRONT : HOSTLIST_GO;
}

static void UnlockExtensions(void *unused) { MTLockUnlock(gHost.extensionLock); }

XObject HostGlobalContainer(void *data, const GUID *iid) {
  if (!HostUp() || !gHost.extensions || !iid)
    return NULL;
  ExtensionQuery query = {iid, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  /* The list is shared by every thread that asks "global". */
  CkptArm1(1, UnlockExtensions, NULL);
  MTLockLock(gHost.extensionLock);
  HostListTScan(gHost.extensions, ExtensionFilter, ExtensionAnswer, &query);
  CkptEnd();
  return query.result;
}

XObject GlobalService(const GUID *iid) {
  if (!iid)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject global = XObjectAllocate("global", NULL, NULL);
  CkptArm1(1, HostReleaseArm, global);
  XObject answer = XObjectQuery(global, iid);
  CkptEnd();
  return answer;
}

/* ---- File types of loaders and savers ------------------------------------------------- */

/* field 0: the loader's user name, 1: its pattern, 2: the saver's type. */
static const char *FileTypeInfo(const char *cls, const char *name, int32_t field) {
  if (!HostUp() || HostRefreshing() || !name || field < 0 || field > 2)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Server *server = HostLookupServer(field == 2 ? "saver" : "loader2", name, 0);
  const char *text = NULL;
  if (server)
    text = field == 0 ? ServerUserName(server)
                      : ServerGetInfoTag(server, field == 1 ? "loader.dosPattern" : "saver.dosType");
  CkptEnd();
  return text;
}

/* field 1: loaders of the class with a pattern; 2: savers of the class with a type. */
static int32_t FileTypeEnumerate(const char *cls, int32_t field, FileTypeVisitFunc visit,
                                 void *client) {
  if (!HostUp() || !visit || (field != 1 && field != 2))
    return 0;
  const GUID *wanted = cls ? GUIDClass(cls) : NULL;
  if (!wanted)
    return 0;
  volatile int32_t visited = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return visited;
  }
  const char *kind = field == 1 ? "loader2" : "saver";
  int32_t n = HostNumServers(kind);
  for (int32_t i = 0; i < n; i++) {
    Server *server = ServerByIndex(kind, i);
    if (!server)
      break;
    const char *text;
    if (field == 1) {
      if (!HostClassListHas(ServerGetInfoTag(server, "loader.classList"), wanted))
        continue;
      text = ServerGetInfoTag(server, "loader.dosPattern");
    } else {
      const char *out = ServerGetInfoTag(server, "saver.outClass");
      if (!out || GUIDCompare(GUIDClass(out), wanted) != 0)
        continue;
      text = ServerGetInfoTag(server, "saver.dosType");
    }
    if (!text)
      continue;
    visit(client, ServerUserName(server), text, ServerName(server));
    visited = visited + 1;
  }
  CkptEnd();
  return visited;
}

void HostRegisterFileTypes(void) { FileTypeSetAdditional(FileTypeInfo, FileTypeEnumerate); }
