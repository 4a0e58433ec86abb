/*
** Event ports: the global and public name tables, the component interfaces
** and the counted start-up of the unit.
**
** A named port is made on first use with no clientData, source or hook and
** lives until the last PortsShutdown; its table keeps its own copy of the
** name.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "ports/portint.h"

#define PORT_STR2(x) #x
#define PORT_STR(x) PORT_STR2(x)
/* The label of a port made in a name table: its creation site. */
#define PORT_NAMED_LABEL ("ports:" PORT_STR(__LINE__))

/* The ports interface of "global" and the "port.listener" interface. */
static const GUID kPortsIID = {0x1966420Du, 0xDFED, 0x11D7, {0xA2, 0x37, 0x00, 0x0A, 0x95, 0x93, 0xD7, 0x16}};
static const GUID kListenerIID = {0x4FBF5E77u, 0x152D, 0x4C4F, {0xBF, 0xD4, 0x3F, 0x60, 0x62, 0xCC, 0xF6, 0xBA}};

static int32_t gStartCount = 0;
static int32_t gXcomStarted = 0;
static StrHash *gGlobalPorts = NULL;
static StrHash *gPublicPorts = NULL;

static void TearDownArm(void *port) {
  PortTearDown((Port *)port);
}

/*
** Finds or makes the port name of table.  Null for a null table or name, and
** when making it failed (the failure passed to the caller's frame).
*/
static Port *Obtain(StrHash *table, const char *name) {
  if (!table || !name)
    return NULL;
  Port *port = (Port *)StrHashLookup(table, name);
  if (port)
    return port;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  port = PortCreateNamed(NULL, NULL, NULL, PORT_NAMED_LABEL);
  if (!port)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, TearDownArm, port);
  if (StrHashAdd(table, name, port, 0) != 1)
    CkptRecover(KXe_OUTOFMEMORY);
  port->named = 1;
  CkptEnd();
  return port;
}

/* The existing port name of table, or null. */
static Port *Find(StrHash *table, const char *name) {
  if (!table || !name)
    return NULL;
  return (Port *)StrHashLookup(table, name);
}

/* ---- Global ports -------------------------------------------------------- */

Port *GlobalPortAcquire(const char *name, void *clientData, void *source, PortHookFunc hook) {
  Port *port = Obtain(gGlobalPorts, name);
  if (!port)
    return NULL;
  port->clientData = clientData;
  port->source = source;
  port->hook = hook;
  PortReportListeners(port);
  return port;
}

int32_t GlobalPortAttach(const char *name, void *key, PortListenFunc callback) {
  Port *port = Obtain(gGlobalPorts, name);
  return port ? PortAttach(port, key, callback) : 0;
}

void GlobalPortDetach(const char *name, void *key) {
  PortDetach(Find(gGlobalPorts, name), key);
}

void GlobalPortSetFilter(const char *name, void *key, uint32_t wanted, uint32_t refused) {
  PortSetFilter(Find(gGlobalPorts, name), key, wanted, refused);
}

void GlobalPortDisable(const char *name, void *key) {
  PortDisable(Find(gGlobalPorts, name), key);
}

void GlobalPortEnable(const char *name, void *key) {
  PortEnable(Find(gGlobalPorts, name), key);
}

/* ---- Public ports -------------------------------------------------------- */

int32_t PublicPortAttach(const char *name, void *key, PortListenFunc callback) {
  Port *port = Obtain(gPublicPorts, name);
  if (!port)
    return 0;
  if (!port->source)
    port->source = gPublicPorts;
  return PortAttach(port, key, callback);
}

void PublicPortNotify(const char *name, uint32_t event, uint64_t data) {
  PortNotify(Find(gPublicPorts, name), gPublicPorts, event, data);
}

void PublicPortDetach(const char *name, void *key) {
  PortDetach(Find(gPublicPorts, name), key);
}

void PublicPortSetFilter(const char *name, void *key, uint32_t wanted, uint32_t refused) {
  PortSetFilter(Find(gPublicPorts, name), key, wanted, refused);
}

void PublicPortDisable(const char *name, void *key) {
  PortDisable(Find(gPublicPorts, name), key);
}

void PublicPortEnable(const char *name, void *key) {
  PortEnable(Find(gPublicPorts, name), key);
}

Port *PublicPortSetAsync(const char *name, PortReleaseFunc release) {
  Port *port = Find(gPublicPorts, name);
  PortSetAsync(port, release);
  return port;
}

int32_t PublicPortAddTranslator(const char *name, const GUID *iid, PortDispatchFunc dispatch) {
  Port *port = Obtain(gPublicPorts, name);
  if (!port)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  PortAddTranslator(port, iid, dispatch);
  CkptEnd();
  return 1;
}

/* ---- Every named port ---------------------------------------------------- */

typedef struct PortSnapshot {
  Port **ports;
  uint32_t count;
} PortSnapshot;

static void SnapshotOne(void *data, const char *key, void *value) {
  PortSnapshot *s = (PortSnapshot *)data;
  s->ports[s->count++] = (Port *)value;
}

static void FreeSnapshot(void *ports, void *count) {
  FreeHeap(ports, (size_t)(uintptr_t)count * sizeof(Port *));
}

/*
** Every global and then every public port, taken before any is called so a
** hook that makes named ports cannot disturb the walk.  The array is freed
** when the caller's frame ends.
*/
static uint32_t SnapshotNamed(Port ***out) {
  uint32_t total = 0;
  if (gGlobalPorts)
    total += HashNumEntries(gGlobalPorts->table);
  if (gPublicPorts)
    total += HashNumEntries(gPublicPorts->table);
  *out = NULL;
  if (total == 0)
    return 0;
  PortSnapshot s = {(Port **)StdAlloc(total * sizeof(Port *)), 0};
  CkptArm2(1, FreeSnapshot, s.ports, (void *)(uintptr_t)total);
  if (gGlobalPorts)
    StrHashEnumerate(gGlobalPorts, SnapshotOne, &s);
  if (gPublicPorts)
    StrHashEnumerate(gPublicPorts, SnapshotOne, &s);
  *out = s.ports;
  return s.count;
}

int32_t PortAttachAll(XObject object) {
  if (!object)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Port **ports;
  uint32_t n = SnapshotNamed(&ports);
  int32_t attached = 0;
  for (uint32_t i = 0; i < n; i++)
    attached += PortAttachObject(ports[i], object);
  CkptEnd();
  return attached;
}

int32_t PortDetachAll(XObject object) {
  if (!object)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Port **ports;
  uint32_t n = SnapshotNamed(&ports);
  int32_t detached = 0;
  for (uint32_t i = 0; i < n; i++)
    detached += PortDetachObject(ports[i], object);
  CkptEnd();
  return detached;
}

/* ---- Component interfaces ------------------------------------------------ */

static KxResult PortsIfcNotImpl(XObject self) {
  return KXe_NOTIMPL;
}

static KxResult PortsIfcAttach(XObject self, XObject object) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t n = PortAttachAll(object);
  CkptEnd();
  return n > 0 ? 0 : KXe_NOINTERFACE;
}

static KxResult PortsIfcDetach(XObject self, XObject object) {
  return PortDetachAll(object) > 0 ? 0 : KXe_NOTFOUND;
}

static KxResult ListenerIfcAttach(XObject self, XObject object) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t ok = PortAttachObject((Port *)XObjectCastTrans(self), object);
  CkptEnd();
  return ok ? 0 : KXe_NOINTERFACE;
}

static KxResult ListenerIfcDetach(XObject self, XObject object) {
  return PortDetachObject((Port *)XObjectCastTrans(self), object) ? 0 : KXe_NOTFOUND;
}

/* Slots 0 to 2 are filled by XCOMAddInterface. */
static XCOMMethod gPortsMethods[6] = {NULL, NULL, NULL, (XCOMMethod)PortsIfcNotImpl,
                                      (XCOMMethod)PortsIfcAttach, (XCOMMethod)PortsIfcDetach};
static XCOMMethod gListenerMethods[5] = {NULL, NULL, NULL, (XCOMMethod)ListenerIfcAttach,
                                         (XCOMMethod)ListenerIfcDetach};

XObject PortListenerIfc(XObject outer, const GUID *iid, Port *port) {
  if (iid && GUIDCompare(iid, &kListenerIID) != 0)
    return NULL;
  if (!port)
    return NULL;
  return XObjectSubAllocate("port.listener", port, outer, &kListenerIID);
}

/* ---- Start-up ------------------------------------------------------------ */

/* Undoes whatever a failed first start made. */
static void UndoStart(void) {
  StrHashDestroy(gPublicPorts);
  StrHashDestroy(gGlobalPorts);
  gPublicPorts = gGlobalPorts = NULL;
  if (gPortQueueLock)
    MTDestroyLock(gPortQueueLock);
  gPortQueueLock = NULL;
  if (gXcomStarted)
    XCOMShutdown();
  gXcomStarted = 0;
  gStartCount = 0;
}

int32_t PortsStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, UndoStart);
  if (!XCOMStartup())
    CkptRecover(KXe_FAILED);
  gXcomStarted = 1;
  gPortQueueLock = MTCreateLock();
  gGlobalPorts = StrHashCreate(1);
  gPublicPorts = StrHashCreate(1);
  XCOMAddInterface("global", &kPortsIID, gPortsMethods);
  XCOMDefineObject("port.listener", NULL);
  XCOMAddInterface("port.listener", &kListenerIID, gListenerMethods);
  CkptEnd();
  return 1;
}

static void TearDownNamed(void *data, const char *key, void *value) {
  Port *port = (Port *)value;
  port->named = 0;
  PortTearDown(port);
}

void PortsShutdown(void) {
  if (gStartCount == 0 || --gStartCount > 0)
    return;
  StrHashEnumerate(gGlobalPorts, TearDownNamed, NULL);
  StrHashEnumerate(gPublicPorts, TearDownNamed, NULL);
  /* Events still queued for ports made with PortCreateNamed. */
  PortDropAllQueued();
  StrHashDestroy(gGlobalPorts);
  StrHashDestroy(gPublicPorts);
  gGlobalPorts = gPublicPorts = NULL;
  MTDestroyLock(gPortQueueLock);
  gPortQueueLock = NULL;
  gXcomStarted = 0;
  XCOMShutdown();
}
