/*
** Internal records of the event ports (unit ports).
**
** port.cpp holds ports, listeners, delivery and the event queue; portname.cpp
** the two name tables, the component interfaces and the start-up.
*/
#ifndef BREVIK_PORTS_PORTINT_H
#define BREVIK_PORTS_PORTINT_H

#include <stdint.h>

#include "brevik/btree.h"
#include "brevik/elist.h"
#include "brevik/mt.h"
#include "brevik/port.h"

typedef struct PortTranslator {
  ENode node;
  const GUID *iid;
  PortDispatchFunc dispatch;
} PortTranslator;

/* One attached key.  Object listeners hold a reference on key and on ifc. */
typedef struct PortListener {
  ENode node;
  void *key;
  XObject ifc;                  /* object listeners: the translator's interface */
  PortTranslator *translator;   /* null for callback listeners */
  PortListenFunc callback;      /* callback listeners */
  uint32_t wanted;              /* 0: every event */
  uint32_t refused;             /* 0: none */
  int32_t disable;              /* only 0 delivers */
  int32_t removed;              /* taken out during a delivery, freed at its end */
} PortListener;

struct Port {
  const char *label;
  void *clientData;
  void *source;
  PortHookFunc hook;
  PortReleaseFunc release;
  EList translators;            /* PortTranslator, in the order added */
  EList listeners;              /* PortListener, in the order attached */
  PMap *byKey;                  /* key -> PortListener */
  int32_t depth;                /* deliveries in progress (nested ones count) */
  int32_t removalPending;       /* a listener was taken out during a delivery */
  int32_t async;
  int32_t named;                /* made in a name table: only PortsShutdown destroys it */
  /* Guarded by the queue lock. */
  int32_t inFlight;             /* queued events taken for delivery and not yet done */
  int32_t destroyPending;       /* PortDestroy came while the port was delivering */
};

/* A queued notification of an asynchronous port. */
typedef struct PortQueued {
  ENode node;
  Port *port;
  uint32_t event;
  uint64_t data;
} PortQueued;

/* Queue lock (null before the first PortsStartup): port.cpp owns it, portname.cpp makes it. */
extern MTLock gPortQueueLock;

/* Drops every queued event (all ports) with release; used by the last shut-down. */
void PortDropAllQueued(void);

/* Tears a port down at once, whatever its named flag: no hook is told. */
void PortTearDown(Port *port);

/* Tells the port's hook (when set) of every attached listener with code 1, in order. */
void PortReportListeners(Port *port);

#endif
