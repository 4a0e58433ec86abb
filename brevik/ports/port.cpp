/*
** Event ports: listeners, delivery and the process-wide event queue.
**
** Delivery walks the listener list in place and never copies it.  A
** listener taken out while the port is delivering (detached, or replaced by
** a new attachment of its key) only gets its removed flag and loses its
** object references; the record stays linked so the walk can step past it,
** and the outermost delivery frees it when it ends.
**
** A port whose queued event is being delivered has an in-flight count above
** 0, kept under the queue lock.  PortDestroy on such a port (from any
** thread), or on a port delivering on the caller's own thread, only marks
** it; the last delivery to end tears it down.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "ports/portint.h"

MTLock gPortQueueLock = NULL;

/* The one queue of all asynchronous ports, oldest first; usable before start-up. */
static EList gQueue = {(ENode *)&gQueue.tail, NULL, (ENode *)&gQueue};
static PortTickleFunc gTickle = NULL;

static inline void QueueLock(void) {
  if (gPortQueueLock)
    MTLockLock(gPortQueueLock);
}

static inline void QueueUnlock(void) {
  if (gPortQueueLock)
    MTLockUnlock(gPortQueueLock);
}

static PortListener *FindListener(Port *port, const void *key) {
  void *l = NULL;
  if (!port || !PMapGet(port->byKey, key, &l))
    return NULL;
  return (PortListener *)l;
}

/* Lets go of an object listener's two references. */
static void ReleaseListenerRefs(PortListener *l) {
  if (!l->translator)
    return;
  XObject ifc = l->ifc;
  XObject key = (XObject)l->key;
  l->ifc = NULL;
  l->translator = NULL;
  XObjectRelease(ifc);
  XObjectRelease(key);
}

/*
** Takes a listener out of the list (its key is already out of the map):
** freed now, or marked for the end of the current delivery.
*/
static void DropListener(Port *port, PortListener *l) {
  if (port->depth > 0) {
    l->removed = 1;
    port->removalPending = 1;
    ReleaseListenerRefs(l);
    return;
  }
  Remove(&l->node);
  ReleaseListenerRefs(l);
  FreeHeap(l, sizeof(PortListener));
}

static void SweepRemoved(Port *port) {
  port->removalPending = 0;
  ENode *n = port->listeners.head;
  while (n->succ) {
    ENode *next = n->succ;
    PortListener *l = (PortListener *)n;
    if (l->removed) {
      Remove(n);
      FreeHeap(l, sizeof(PortListener));
    }
    n = next;
  }
}

/* Unlinks and frees the port's queued records that match; the queue lock is held. */
static void DropQueued(Port *port, int32_t byData, uint64_t data, PortEventFilterFunc filter,
                       void *filterData) {
  ENode *n = gQueue.head;
  while (n->succ) {
    ENode *next = n->succ;
    PortQueued *q = (PortQueued *)n;
    if (q->port == port && (!byData || q->data == data) &&
        (!filter || filter(filterData, q->event, q->data))) {
      Remove(n);
      if (port->release)
        port->release(q->data, q->event);
      FreeHeap(q, sizeof(PortQueued));
    }
    n = next;
  }
}

void PortDropAllQueued(void) {
  QueueLock();
  ENode *n;
  while ((n = RemHead(&gQueue)) != NULL) {
    PortQueued *q = (PortQueued *)n;
    if (q->port->release)
      q->port->release(q->data, q->event);
    FreeHeap(q, sizeof(PortQueued));
  }
  QueueUnlock();
}

void PortTearDown(Port *port) {
  QueueLock();
  DropQueued(port, 0, 0, NULL, NULL);
  QueueUnlock();
  /* A release below that detaches from this port then finds nothing. */
  PMapClear(port->byKey);
  ENode *n;
  while ((n = RemHead(&port->listeners)) != NULL) {
    PortListener *l = (PortListener *)n;
    ReleaseListenerRefs(l);
    FreeHeap(l, sizeof(PortListener));
  }
  while ((n = RemHead(&port->translators)) != NULL)
    FreeHeap(n, sizeof(PortTranslator));
  PMapDestroy(port->byKey);
  FreeHeap(port, sizeof(Port));
}

/*
** Called when a delivery of the port ended (depth back to 0, in-flight
** count already lowered): tears the port down when a destruction waits and
** nothing delivers any more.
*/
static void FinishPendingDestroy(Port *port) {
  int32_t now = 0;
  QueueLock();
  if (port->destroyPending && port->inFlight == 0 && port->depth == 0) {
    __atomic_store_n(&port->destroyPending, 0, __ATOMIC_RELAXED);
    now = 1;
  }
  QueueUnlock();
  if (now)
    PortTearDown(port);
}

/* One delivery; with keyed set only the listener under key is called. */
static void Deliver(Port *port, int32_t keyed, const void *key, uint32_t event, uint64_t data) {
  port->depth++;
  for (ENode *n = port->listeners.head; n->succ; n = n->succ) {
    PortListener *l = (PortListener *)n;
    if (l->disable != 0 || l->removed)
      continue;
    if (l->refused && (l->refused & event))
      continue;
    if (l->wanted && !(l->wanted & event))
      continue;
    if (keyed && l->key != key)
      continue;
    if (l->translator)
      l->translator->dispatch(l->ifc, port->clientData, event, data);
    else
      l->callback(l->key, port->clientData, event, data);
    /* The record stays linked for the whole delivery, so n->succ is sound. */
  }
  if (--port->depth == 0) {
    if (port->removalPending)
      SweepRemoved(port);
    /* Written under the queue lock by PortDestroy, possibly on another thread. */
    if (__atomic_load_n(&port->destroyPending, __ATOMIC_RELAXED))
      FinishPendingDestroy(port);
  }
}

void PortReportListeners(Port *port) {
  if (!port->hook)
    return;
  /* As during a delivery, a hook that detaches listeners only marks them. */
  port->depth++;
  for (ENode *n = port->listeners.head; n->succ; n = n->succ) {
    PortListener *l = (PortListener *)n;
    if (!l->removed)
      port->hook(port->source, port->clientData, PORT_HOOK_ATTACH, l->key);
  }
  if (--port->depth == 0 && port->removalPending)
    SweepRemoved(port);
}

/* ---- Ports --------------------------------------------------------------- */

Port *PortCreateNamed(void *clientData, void *source, PortHookFunc hook, const char *label) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Port *port = (Port *)StdAlloc(sizeof(Port));
  CkptArm2PS(0, StdFreeArm, port, sizeof(Port));
  port->byKey = PMapCreate();
  port->label = label;
  port->clientData = clientData;
  port->source = source;
  port->hook = hook;
  NewList(&port->translators);
  NewList(&port->listeners);
  CkptEnd();
  return port;
}

void PortDestroy(Port *port) {
  if (!port || port->named)
    return;
  int32_t busy;
  QueueLock();
  DropQueued(port, 0, 0, NULL, NULL);
  /* depth is only ever above 0 here on the caller's own thread. */
  busy = port->inFlight > 0 || port->depth > 0;
  if (busy)
    __atomic_store_n(&port->destroyPending, 1, __ATOMIC_RELAXED);
  QueueUnlock();
  if (!busy)
    PortTearDown(port);
}

void PortSetAsync(Port *port, PortReleaseFunc release) {
  if (!port)
    return;
  port->release = release;
  port->async = 1;
}

void PortSetServer(Port *port, int32_t enable, void *source) {
  if (port)
    port->source = enable ? source : NULL;
}

void PortAddTranslator(Port *port, const GUID *iid, PortDispatchFunc dispatch) {
  if (!port || !iid || !dispatch)
    return;
  PortTranslator *t = (PortTranslator *)StdAlloc(sizeof(PortTranslator));
  if (!t)
    return;
  t->iid = iid;
  t->dispatch = dispatch;
  AddTail(&port->translators, &t->node);
}

/*
** Makes the listener record and enters it under key, replacing a present
** one; raises with the port unchanged.  Returns the new record.
*/
static PortListener *AddListener(Port *port, void *key) {
  PortListener *l = (PortListener *)StdAlloc(sizeof(PortListener));
  CkptArm2PS(0, StdFreeArm, l, sizeof(PortListener));
  PortListener *old = FindListener(port, key);
  /* Replacing a present key allocates nothing, so this is the last raise. */
  if (PMapSet(port->byKey, key, l) < 0)
    CkptRecover(KXe_OUTOFMEMORY);
  l->key = key;
  if (old)
    DropListener(port, old);
  AddTail(&port->listeners, &l->node);
  return l;
}

int32_t PortAttach(Port *port, void *key, PortListenFunc callback) {
  if (!port || !callback)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  PortListener *l = AddListener(port, key);
  l->callback = callback;
  CkptEnd();
  if (port->hook)
    port->hook(port->source, port->clientData, PORT_HOOK_ATTACH, key);
  return 1;
}

static void ReleaseArm(void *object) {
  XObjectRelease((XObject)object);
}

int32_t PortAttachObject(Port *port, XObject object) {
  if (!port || !object)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  PortTranslator *t = NULL;
  XObject ifc = NULL;
  for (ENode *n = port->translators.head; n->succ; n = n->succ) {
    ifc = XObjectQuery(object, ((PortTranslator *)n)->iid);
    if (ifc) {
      t = (PortTranslator *)n;
      break;
    }
  }
  if (!t) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, ReleaseArm, ifc);
  PortListener *l = AddListener(port, object);
  l->ifc = XObjectAddRef(ifc);
  XObjectAddRef(object);
  l->translator = t;
  CkptEnd();
  if (port->hook)
    port->hook(port->source, port->clientData, PORT_HOOK_ATTACH, object);
  return 1;
}

int32_t PortDetachObject(Port *port, void *key) {
  if (!FindListener(port, key))
    return 0;
  if (port->hook)
    port->hook(port->source, port->clientData, PORT_HOOK_DETACH, key);
  /* The hook may have detached the key itself. */
  PortListener *l = FindListener(port, key);
  if (!l)
    return 1;
  PMapUnset(port->byKey, key);
  DropListener(port, l);
  return 1;
}

void PortDetach(Port *port, void *key) {
  PortDetachObject(port, key);
}

void PortSetFilter(Port *port, void *key, uint32_t wanted, uint32_t refused) {
  PortListener *l = FindListener(port, key);
  if (l) {
    l->wanted = wanted;
    l->refused = refused;
  }
}

void PortDisable(Port *port, void *key) {
  PortListener *l = FindListener(port, key);
  if (l)
    l->disable++;
}

void PortEnable(Port *port, void *key) {
  PortListener *l = FindListener(port, key);
  if (l)
    l->disable--;
}

void PortNotify(Port *port, void *notifier, uint32_t event, uint64_t data) {
  if (!port || notifier != port->source)
    return;
  if (!port->async) {
    Deliver(port, 0, NULL, event, data);
    return;
  }
  PortQueued *q = (PortQueued *)StdAlloc(sizeof(PortQueued));
  if (!q)
    return;
  q->port = port;
  q->event = event;
  q->data = data;
  QueueLock();
  AddTail(&gQueue, &q->node);
  QueueUnlock();
  PortTickleFunc tickle = __atomic_load_n(&gTickle, __ATOMIC_ACQUIRE);
  if (tickle)
    tickle();
}

void PortNotifyClient(Port *port, void *notifier, void *key, uint32_t event, uint64_t data) {
  if (!port || notifier != port->source)
    return;
  Deliver(port, key != NULL, key, event, data);
}

void PortProcessQueued(void) {
  for (;;) {
    QueueLock();
    PortQueued *q = (PortQueued *)RemHead(&gQueue);
    if (q)
      q->port->inFlight++;
    QueueUnlock();
    if (!q)
      return;
    Port *port = q->port;
    Deliver(port, 0, NULL, q->event, q->data);
    if (port->release)
      port->release(q->data, q->event);
    FreeHeap(q, sizeof(PortQueued));
    QueueLock();
    port->inFlight--;
    QueueUnlock();
    FinishPendingDestroy(port);
  }
}

void PortAsyncClearEvent(Port *port, uint64_t data) {
  if (!port)
    return;
  QueueLock();
  DropQueued(port, 1, data, NULL, NULL);
  QueueUnlock();
}

void PortAsyncClearEvents(Port *port, PortEventFilterFunc filter, void *filterData) {
  if (!port)
    return;
  QueueLock();
  DropQueued(port, 0, 0, filter, filterData);
  QueueUnlock();
}

void PortSetTickle(PortTickleFunc tickle) {
  __atomic_store_n(&gTickle, tickle, __ATOMIC_RELEASE);
}
