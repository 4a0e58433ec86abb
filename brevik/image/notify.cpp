/*
** Notifiers: the instance table of the notify system, the notify service
** on "global", and the global-port notifiers (see notify.h).
*/
#include "brevik/notify.h"

#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "brevik/port.h"

namespace {

const GUID kNotifierIID = {0x68725BA4, 0x8EF9, 0x4DE4,
                           {0x87, 0x92, 0x74, 0xCF, 0x09, 0x07, 0x99, 0xC3}};
const GUID kNotifyServiceIID = {0x4A3B31B0, 0xA8F8, 0x430A,
                                {0x96, 0x11, 0x9D, 0x30, 0xE5, 0x1C, 0xBB, 0xBA}};
const char kPortType[] = "notifier.globalPort";

/* One instance of the table under the (name, arguments) it was spawned
** for; the table holds one reference on the notifier. */
struct Entry {
  char *name;
  char *args; /* null for none or empty */
  XObject notifier;
};

/* A global-port notifier: what its server's instances do.  Held by the
** record list and by each instance, freed by the last. */
struct PortNotifier {
  char *name;
  char *portName;
  GUID client;
  NotifierParseFunc parse;
  NotifierFreeFunc free;
  NotifierTestFunc test;
  NotifierNotifyFunc notify;
  int32_t refs;
};

struct Instance {
  PortNotifier *record;
  XObject self; /* its notifier interface, no reference */
  char *args;   /* heap copy, or null */
  void *parsed;
  Ord clients;  /* client objects, one reference each */
  Ord ifcs;     /* their client interfaces, same order, one reference each */
};

int32_t gStartCount;
Ord gTable;   /* Entry *, by name then arguments */
Ord gRecords; /* PortNotifier * */

/* ---- The instance table ---------------------------------------------------------- */

const char *Text(const char *text) { return text ? text : ""; }

int CompareEntries(const void *a, const void *b) {
  const Entry *x = (const Entry *)a, *y = (const Entry *)b;
  int order = strcmp(Text(x->name), Text(y->name));
  return order ? order : strcmp(Text(x->args), Text(y->args));
}

int Find(const char *name, const char *args) {
  Entry key = {(char *)name, (char *)args, NULL};
  return OrdSearch(&gTable, &key, CompareEntries);
}

void FreeEntry(Entry *e) {
  XObjectRelease(e->notifier);
  StringFree(e->name);
  StringFree(e->args);
  FreeHeap(e, sizeof *e);
}

void FreeEntryArm(void *e) { FreeEntry((Entry *)e); }

XObject Notifier(XObject object) { return object ? XObjectQuery(object, &kNotifierIID) : NULL; }

/* ---- Global-port notifiers ---------------------------------------------------------- */

void DropRecord(PortNotifier *r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) != 0)
    return;
  StringFree(r->name);
  StringFree(r->portName);
  FreeHeap(r, sizeof *r);
}

void DropRecordArm(void *r) { DropRecord((PortNotifier *)r); }

Instance *InstanceOf(XObject self) { return (Instance *)((XCOMInstance *)self->instance)->data; }

/* The port's events: delivered to every client, in order, when the test
** lets them through.  The instance stays alive while it delivers. */
void Listen(void *key, void *, uint32_t event, uint64_t data) {
  Instance *in = (Instance *)key;
  PortNotifier *r = in->record;
  if (r->test && !r->test(in->parsed, event, data))
    return;
  XObjectAddRef(in->self);
  for (uint32_t i = 0; i < in->ifcs.count; i++) {
    XObject client = XObjectAddRef((XObject)in->ifcs.elements[i]);
    if (r->notify)
      r->notify(in->parsed, client);
    XObjectRelease(client);
  }
  XObjectRelease(in->self);
}

KxResult PortName(XObject self, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = InstanceOf(self)->record->name;
  return 0;
}

KxResult PortArgs(XObject self, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = InstanceOf(self)->args;
  return 0;
}

KxResult PortSetArgs(XObject self, const char *text) {
  Instance *in = InstanceOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  char *copy = StringCopy(text);
  CkptEnd();
  StringFree(in->args);
  if (in->parsed && in->record->free)
    in->record->free(in->parsed);
  in->args = copy;
  in->parsed = in->record->parse ? in->record->parse(copy, self) : NULL;
  return 0;
}

KxResult PortAddClient(XObject self, XObject client) {
  Instance *in = InstanceOf(self);
  if (!client || OrdLookup(&in->clients, client, NULL) >= 0)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject ifc = XObjectMorph(client, &in->record->client);
  CkptArm1(0, [](void *p) { XObjectRelease((XObject)p); }, ifc);
  OrdSetMax(&in->clients, in->clients.count + 1);
  OrdSetMax(&in->ifcs, in->ifcs.count + 1);
  OrdAppend(&in->clients, XObjectAddRef(client));
  OrdAppend(&in->ifcs, ifc);
  CkptEnd();
  return 0;
}

KxResult PortRemoveClient(XObject self, XObject client) {
  Instance *in = InstanceOf(self);
  int at = client ? OrdLookup(&in->clients, client, NULL) : -1;
  if (at < 0)
    return KXe_NOTFOUND;
  XObject ifc = (XObject)OrdRemove(&in->ifcs, NULL, at);
  XObject object = (XObject)OrdRemove(&in->clients, NULL, at);
  XObjectRelease(ifc);
  XObjectRelease(object);
  return 0;
}

XCOMMethod gPortMethods[] = {
    NULL,                       NULL,                      NULL,
    (XCOMMethod)PortName,       (XCOMMethod)PortSetArgs,   (XCOMMethod)PortArgs,
    (XCOMMethod)PortAddClient,  (XCOMMethod)PortRemoveClient,
};

void FreeInstance(Instance *in) {
  for (uint32_t i = 0; i < in->ifcs.count; i++)
    XObjectRelease((XObject)in->ifcs.elements[i]);
  for (uint32_t i = 0; i < in->clients.count; i++)
    XObjectRelease((XObject)in->clients.elements[i]);
  OrdFree(&in->ifcs);
  OrdFree(&in->clients);
  if (in->parsed && in->record->free)
    in->record->free(in->parsed);
  StringFree(in->args);
  DropRecord(in->record);
  FreeHeap(in, sizeof *in);
}

void PortRef(void *data, int32_t first) {
  if (first)
    return;
  Instance *in = (Instance *)data;
  GlobalPortDetach(in->record->portName, in);
  FreeInstance(in);
}

void DetachArm(void *data) {
  Instance *in = (Instance *)data;
  GlobalPortDetach(in->record->portName, in);
}

/* The allocate function of a global-port notifier's server: an instance
** listening on the port.  A record that has been let go makes none. */
XObject MakePortInstance(void *data, Server *) {
  PortNotifier *r = (PortNotifier *)data;
  if (OrdLookup(&gRecords, r, NULL) < 0)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Instance *in = (Instance *)StdAlloc(sizeof *in);
  CkptArm2PS(0, StdFreeArm, in, sizeof *in);
  in->record = r;
  if (!GlobalPortAttach(r->portName, in, Listen))
    CkptRecover(KXe_FAILED);
  CkptArm1(0, DetachArm, in);
  XObject self = XObjectAllocate(kPortType, in, &kNotifierIID);
  __atomic_add_fetch(&r->refs, 1, __ATOMIC_ACQ_REL);
  in->self = self;
  CkptEnd();
  return self;
}

/* ---- The notify service -------------------------------------------------------------- */

KxResult ServiceReserved(XObject) { return KXe_NOTIMPL; }

KxResult ServiceSpawn(XObject, const char *name, const char *args, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int at = Find(name, args);
  if (at < 0 && !HostLookupServer(NOTIFIER_ALIAS, name, 1))
    CkptThrow(KXe_NOTFOUND);
  *out = NotifySysSpawn(name, args);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

KxResult ServiceCount(XObject, int32_t *out) {
  if (!out)
    return KXe_BADARG;
  *out = NotifySysCount();
  return 0;
}

KxResult ServiceByIndex(XObject, int32_t index, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NotifySysByIndex(index);
  return *out ? 0 : (KxResult)0x80000015u;
}

KxResult ServiceName(XObject, int32_t index, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (index < 0 || (uint32_t)index >= gTable.count)
    return (KxResult)0x80000015u;
  *out = NotifierName(((Entry *)gTable.elements[index])->notifier);
  return *out ? 0 : KXe_FAILED;
}

KxResult ServiceLookup(XObject, const char *name, const char *args, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NotifySysLookup(name, args);
  return *out ? 0 : KXe_NOTFOUND;
}

XCOMMethod gServiceMethods[] = {
    NULL,                         NULL,                        NULL,
    (XCOMMethod)ServiceReserved,  (XCOMMethod)ServiceSpawn,    (XCOMMethod)ServiceCount,
    (XCOMMethod)ServiceByIndex,   (XCOMMethod)ServiceName,     (XCOMMethod)ServiceLookup,
};

/* ---- Start-up ---------------------------------------------------------------------------- */

/* The types live while the object model that saw them defined does:
** "notifier" is declared its own class only here. */
int TypesDefined(void) { return GUIDClass(NOTIFIER_ALIAS) != NULL; }

void StartFailed(void) { gStartCount = 0; }

void FreeTable(void) {
  while (gTable.count)
    FreeEntry((Entry *)OrdPop(&gTable));
  OrdFree(&gTable);
  while (gRecords.count)
    DropRecord((PortNotifier *)OrdPop(&gRecords));
  OrdFree(&gRecords);
}

}  // namespace

int32_t NotifyStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  gStartCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(PortsStartup, PortsShutdown);
  CkptStartUnit(HostStartup, HostShutdown);
  OrdInit(&gTable);
  OrdInit(&gRecords);
  GUIDSetAlias(NOTIFIER_ALIAS, NOTIFIER_IID_TEXT);
  if (!TypesDefined()) {
    XCOMAddInterface("global", &kNotifyServiceIID, gServiceMethods);
    XCOMDefineObject(kPortType, PortRef);
    XCOMAddInterface(kPortType, &kNotifierIID, gPortMethods);
    GUIDSetClass(NULL, NOTIFIER_ALIAS);
  }
  CkptEnd();
  return 1;
}

void NotifyShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  FreeTable();
  HostShutdown();
  PortsShutdown();
}

/* ---- The notify system -------------------------------------------------------------------- */

XObject NotifySysSpawn(const char *name, const char *args) {
  if (gStartCount <= 0 || !name)
    return NULL;
  int at = Find(name, args);
  if (at >= 0)
    return XObjectAddRef(((Entry *)gTable.elements[at])->notifier);
  Server *server = HostLookupServer(NOTIFIER_ALIAS, name, 1);
  if (!server)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Entry *e = (Entry *)StdAlloc(sizeof *e);
  CkptArm1(0, FreeEntryArm, e);
  e->name = StringCopy(name);
  e->args = args && *args ? StringCopy(args) : NULL;
  e->notifier = ServerAllocateIfc(server, &kNotifierIID);
  CkptMethod(XCOM_METHOD(e->notifier, NOTIFIER_SLOT_SETARGS, NotifierSetArgsFunc)(e->notifier,
                                                                                  args));
  OrdInsert(&gTable, e, CompareEntries);
  CkptEnd();
  return XObjectAddRef(e->notifier);
}

XObject NotifySysLookup(const char *name, const char *args) {
  int at = gStartCount > 0 && name ? Find(name, args) : -1;
  return at >= 0 ? XObjectAddRef(((Entry *)gTable.elements[at])->notifier) : NULL;
}

int32_t NotifySysCount(void) { return (int32_t)gTable.count; }

XObject NotifySysByIndex(int32_t index) {
  if (index < 0 || (uint32_t)index >= gTable.count)
    return NULL;
  return XObjectAddRef(((Entry *)gTable.elements[index])->notifier);
}

/* ---- Calls on notifiers ------------------------------------------------------------------- */

namespace {

/* Calls the slot of the notifier's notifier interface with arg. */
template <class Fn, class Arg>
KxResult CallSlot(XObject notifier, int slot, Arg arg) {
  XObject n = Notifier(notifier);
  if (!n)
    return KXe_NOINTERFACE;
  KxResult code = XCOM_METHOD(n, slot, Fn)(n, arg);
  XObjectRelease(n);
  return code;
}

const char *TextSlot(XObject notifier, int slot) {
  const char *text = NULL;
  return CallSlot<NotifierTextFunc>(notifier, slot, &text) < 0 ? NULL : text;
}

}  // namespace

const char *NotifierName(XObject notifier) { return TextSlot(notifier, NOTIFIER_SLOT_NAME); }

const char *NotifyNotifier(XObject notifier) { return NotifierName(notifier); }

const char *NotifierArgs(XObject notifier) { return TextSlot(notifier, NOTIFIER_SLOT_ARGS); }

KxResult NotifierSetArgs(XObject notifier, const char *args) {
  return CallSlot<NotifierSetArgsFunc>(notifier, NOTIFIER_SLOT_SETARGS, args);
}

KxResult NotifierAddClient(XObject notifier, XObject client) {
  return CallSlot<NotifierClientFunc>(notifier, NOTIFIER_SLOT_ADDCLIENT, client);
}

KxResult NotifierRemoveClient(XObject notifier, XObject client) {
  return CallSlot<NotifierClientFunc>(notifier, NOTIFIER_SLOT_REMOVECLIENT, client);
}

Server *NotifierFromGlobalPort(const char *name, const char *portName, const GUID *clientIID,
                               NotifierParseFunc parse, NotifierFreeFunc free,
                               NotifierTestFunc test, NotifierNotifyFunc notify) {
  if (gStartCount <= 0 || !name || !portName || !clientIID)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PortNotifier *r = (PortNotifier *)StdAlloc(sizeof *r);
  r->refs = 1;
  CkptArm1(0, DropRecordArm, r);
  r->name = StringCopy(name);
  r->portName = StringCopy(portName);
  r->client = *clientIID;
  r->parse = parse;
  r->free = free;
  r->test = test;
  r->notify = notify;
  OrdAppend(&gRecords, r);
  CkptArm1(0, [](void *p) { OrdRemoveElt(&gRecords, p); }, r);
  Server *server = HostAddBuiltIn(NOTIFIER_ALIAS, name, MakePortInstance, r);
  if (!server)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return server;
}
