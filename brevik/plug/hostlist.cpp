/*
** Host lists (unit plug): live instances of the servers of one class, most
** recently successful first.
**
** Entries are made on demand and live until the list is destroyed; one
** whose allocation failed keeps its code and no instance.  A scan offers
** the entries it finds at its start (a nested scan may add entries or
** reorder them meanwhile), then the class's other listed servers.
*/
#include "brevik/heap.h"
#include "plug/plugint.h"

typedef struct HostListEntry {
  struct HostListEntry *prev;
  struct HostListEntry *next;
  Server *server;
  XObject instance; /* one reference; null when the allocation failed */
  KxResult result;
  int32_t busy;
  void *clientData;
} HostListEntry;

struct HostList {
  const GUID *cls;
  HostListEntry *head;
  HostListEntry *tail;
  HostListDataFunc dataFn;
  HostListRemoveFunc removeFn;
  void *userData;
};

HostList *HostListCreate(const char *className) {
  HostList *list = (HostList *)StdAlloc(sizeof *list);
  if (list)
    list->cls = className ? GUIDClass(className) : NULL;
  return list;
}

void HostListDestroy(HostList *list) {
  if (!list)
    return;
  HostListEntry *entry = list->head;
  while (entry) {
    HostListEntry *next = entry->next;
    if (entry->clientData && list->removeFn)
      list->removeFn(list->userData, entry->server, entry->clientData);
    XObjectRelease(entry->instance);
    FreeHeap(entry, sizeof *entry);
    entry = next;
  }
  FreeHeap(list, sizeof *list);
}

void HostListSetData(HostList *list, HostListDataFunc dataFn, HostListRemoveFunc removeFn,
                     void *data) {
  if (!list)
    return;
  list->dataFn = dataFn;
  list->removeFn = removeFn;
  list->userData = data;
}

static HostListEntry *IdleEntry(HostList *list, Server *server) {
  for (HostListEntry *e = list->head; e; e = e->next)
    if (e->server == server && !e->busy)
      return e;
  return NULL;
}

/* A new entry at the tail, with the instance allocated now.  Raises 0x80000002. */
static HostListEntry *MakeEntry(HostList *list, Server *server) {
  HostListEntry *entry = (HostListEntry *)StdAlloc(sizeof *entry);
  entry->server = server;
  entry->result = ServerAllocateErr(server, &entry->instance);
  entry->prev = list->tail;
  if (list->tail)
    list->tail->next = entry;
  else
    list->head = entry;
  list->tail = entry;
  return entry;
}

static void MoveToFront(HostList *list, HostListEntry *entry) {
  if (list->head == entry)
    return;
  entry->prev->next = entry->next;
  if (entry->next)
    entry->next->prev = entry->prev;
  else
    list->tail = entry->prev;
  entry->prev = NULL;
  entry->next = list->head;
  list->head->prev = entry;
  list->head = entry;
}

void *HostListGetData(HostList *list, Server *server) {
  HostListEntry *entry = (list && server) ? IdleEntry(list, server) : NULL;
  if (!entry)
    return NULL;
  if (!entry->clientData && list->dataFn)
    entry->clientData = list->dataFn(list->userData, server, list);
  return entry->clientData;
}

XObject HostListFind(HostList *list, Server *server) {
  if (!list || !server)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  HostListEntry *entry = IdleEntry(list, server);
  if (!entry)
    entry = MakeEntry(list, server);
  if (entry->result < 0)
    CkptRecover(entry->result);
  CkptEnd();
  return entry->instance;
}

XObject HostListLookup(HostList *list, const char *name, int32_t ask) {
  if (!list || !list->cls || !name)
    return NULL;
  Server *server = HostLookupClass(list->cls, name, ask);
  return server ? HostListFind(list, server) : NULL;
}

/* Runs the callback on a busy entry; the entry is idle again afterwards,
** also when the callback raised. */
static int32_t Offer(HostListEntry *entry, HostListScanFunc callback, void *data) {
  if (CKPT_BEGIN()) {
    entry->busy = 0;
    CkptPropagate();
    return HOSTLIST_STOP;
  }
  entry->busy = 1;
  int32_t answer = callback(data, entry->server, entry->instance);
  entry->busy = 0;
  CkptEnd();
  return answer;
}

/* The entries at the start of a scan, front to back. */
static void Snapshot(HostList *list, Ord *out) {
  for (HostListEntry *e = list->head; e; e = e->next)
    OrdAppend(out, e);
}

void HostListTScan(HostList *list, HostListFilterFunc filter, HostListScanFunc callback,
                   void *data) {
  if (!list || !list->cls || !callback)
    return;
  Ord seen, entries;
  OrdInit(&seen);
  OrdInit(&entries);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HostOrdFreeArm, &seen);
  CkptArm1(1, HostOrdFreeArm, &entries);

  Snapshot(list, &entries);
  for (uint32_t i = 0; i < entries.count; i++) {
    HostListEntry *e = (HostListEntry *)entries.elements[i];
    if (GUIDCompare(e->server->cls, list->cls) != 0 || !e->instance || e->busy)
      continue;
    OrdInsertUnique(&seen, e->server, NULL);
    if (filter && !filter(data, e->server))
      continue;
    int32_t answer = Offer(e, callback, data);
    if (answer) {
      if (answer == HOSTLIST_FRONT)
        MoveToFront(list, e);
      CkptEnd();
      return;
    }
  }

  for (int32_t i = 0;; i++) {
    Server *server = HostClassServer(list->cls, i);
    if (!server)
      break;
    if (OrdLookup(&seen, server, NULL) >= 0 || (filter && !filter(data, server)))
      continue;
    HostListEntry *e = IdleEntry(list, server);
    if (!e)
      e = MakeEntry(list, server);
    if (!e->instance)
      continue;
    int32_t answer = Offer(e, callback, data);
    if (answer) {
      if (answer == HOSTLIST_FRONT)
        MoveToFront(list, e);
      break;
    }
  }
  CkptEnd();
}

void HostListScan(HostList *list, HostListScanFunc callback, void *data) {
  HostListTScan(list, NULL, callback, data);
}
