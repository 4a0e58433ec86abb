/*
** Event ports (unit ports).
**
** A Port is an announcement channel: its owner notifies a 32-bit event code
** and a 64-bit data word, and every listener attached to the port receives
** them in the order of attachment, filtered by its own masks.  A listener is
** either a callback under a key (any pointer that identifies it) or a
** component object, reached through the first of the port's translators
** whose interface the object offers.
**
** Only the port's source may notify it: a notification whose notifier is
** not the source is ignored.  A port made asynchronous by PortSetAsync
** queues its notifications in one process-wide queue; they are delivered
** later, oldest first, on the thread that calls PortProcessQueued, and the
** port's release callback is then called once per event.
**
** Ports may also be found by name in two process-wide tables, the global
** ports and the public ports, where they are created on first use and live
** until the last PortsShutdown.
**
** Threads.  The queue lock guards only the queue: any thread may notify an
** asynchronous port, and any thread may destroy a port while another thread
** is delivering its queued events (the destruction then waits for the last
** delivery in flight to end).  Everything else (attaching, filters,
** synchronous delivery, the name tables) belongs to one thread at a time.
**
** Re-entrance.  A listener may attach, detach or replace listeners, or
** destroy the port, from inside a delivery: records taken out during a
** delivery are freed when the outermost delivery of the port ends, and a
** port destroyed during its own delivery is torn down then.
**
** Failures travel by checkpoints: running out of memory while attaching,
** adding a translator or queuing an event raises 0x80000002 into the
** caller's frame and leaves the port unchanged.
*/
#ifndef BREVIK_PORT_H
#define BREVIK_PORT_H

#include <stdint.h>

#include "brevik/export.h"
#include "brevik/xcom.h"

typedef struct Port Port;

/* Hook of the port's owner: code 1 after an attachment, 2 before a detachment. */
typedef void (*PortHookFunc)(void *source, void *clientData, int32_t code, void *key);
/* Asynchronous ports: called for every queued event after delivery or when dropped. */
typedef void (*PortReleaseFunc)(uint64_t data, uint32_t event);
/* A callback listener. */
typedef void (*PortListenFunc)(void *key, void *clientData, uint32_t event, uint64_t data);
/* A translator's dispatch of an event to an object listener's interface. */
typedef void (*PortDispatchFunc)(XObject ifc, void *clientData, uint32_t event, uint64_t data);
/* Filter of PortAsyncClearEvents: non-zero drops the event. */
typedef int32_t (*PortEventFilterFunc)(void *filterData, uint32_t event, uint64_t data);
/* The process-wide tickle hook, called after every queued notification. */
typedef void (*PortTickleFunc)(void);

/* Hook codes. */
#define PORT_HOOK_ATTACH 1
#define PORT_HOOK_DETACH 2

BREVIK_BEGIN_DECLS

/* ---- Ports --------------------------------------------------------------- */

/*
** PortCreateNamed: a new synchronous port with no listeners.  clientData is
** handed to every listener, source is the only accepted notifier, hook (may
** be null) hears of attachments and detachments, label (kept, not copied)
** names the creation site.  Raises 0x80000002; null when no frame takes it.
*/
BREVIK_API Port *PortCreateNamed(void *clientData, void *source, PortHookFunc hook,
                                 const char *label);

/*
** PortDestroy: nothing for null or a port of a name table.  Otherwise drops
** the port's queued events (release called on each), then releases every
** listener (the references of object listeners) without telling the hook,
** the translators and the port.  A port that is delivering, on this thread
** or on the thread processing the queue, is torn down when that delivery
** ends; it must not be used by its owner after this call.
*/
BREVIK_API void PortDestroy(Port *port);

/* PortSetAsync: queue the port's notifications; release (may be null) is called per event. */
BREVIK_API void PortSetAsync(Port *port, PortReleaseFunc release);

/* PortSetServer: the source becomes source when enable is non-zero, null otherwise. */
BREVIK_API void PortSetServer(Port *port, int32_t enable, void *source);

/*
** PortAddTranslator: appends a translator: object listeners offering iid
** (kept, not copied) receive events through dispatch.  Raises 0x80000002.
*/
BREVIK_API void PortAddTranslator(Port *port, const GUID *iid, PortDispatchFunc dispatch);

/*
** PortAttach: attaches callback under key at the tail of the listeners,
** receiving every event; a listener already attached under key is replaced
** (the hook is not told of that).  Then the hook hears code 1.  Returns 1;
** raises 0x80000002 (0 when no frame takes it), leaving the port unchanged.
*/
BREVIK_API int32_t PortAttach(Port *port, void *key, PortListenFunc callback);

/*
** PortAttachObject: attaches object (key = the object) through the first
** translator, in the order added, whose interface it offers; the listener
** holds a reference on the object and on that interface.  1 when attached,
** 0 when it offers none (nothing attached).  Raises as PortAttach.
*/
BREVIK_API int32_t PortAttachObject(Port *port, XObject object);

/*
** PortDetach: the hook hears code 2 while the listener is still attached,
** then the listener is taken out (its object references released).  Nothing
** for a key that is not attached.  PortDetachObject: the same; 1 when a
** listener was detached, else 0.
*/
BREVIK_API void PortDetach(Port *port, void *key);
BREVIK_API int32_t PortDetachObject(Port *port, void *key);

/*
** PortSetFilter: the listener receives an event only when refused is 0 or
** shares no bit with it, and wanted is 0 or shares a bit with it.
** PortDisable / PortEnable: disable count + 1 / - 1; only a count of exactly
** 0 delivers (the count is not checked).  Unknown keys are ignored.
*/
BREVIK_API void PortSetFilter(Port *port, void *key, uint32_t wanted, uint32_t refused);
BREVIK_API void PortDisable(Port *port, void *key);
BREVIK_API void PortEnable(Port *port, void *key);

/*
** PortNotify: nothing unless notifier is the port's source.  A synchronous
** port delivers now; an asynchronous one queues {port, event, data} (any
** thread may do so), then calls the tickle hook.  Queuing raises 0x80000002.
*/
BREVIK_API void PortNotify(Port *port, void *notifier, uint32_t event, uint64_t data);

/*
** PortNotifyClient: nothing unless notifier is the source.  Delivers now,
** also on an asynchronous port, to the listener attached under key only, or
** to every listener when key is null.
*/
BREVIK_API void PortNotifyClient(Port *port, void *notifier, void *key, uint32_t event,
                                 uint64_t data);

/*
** PortProcessQueued: delivers every queued event, oldest first, on the
** calling thread, each followed by its port's release callback, until the
** queue is empty (also of events queued meanwhile).
*/
BREVIK_API void PortProcessQueued(void);

/*
** PortAsyncClearEvent: drops the port's queued events whose data equals
** data.  PortAsyncClearEvents: drops those for which filter (run under the
** queue lock) answers non-zero, all of them without a filter.  release is
** called on each dropped event.
*/
BREVIK_API void PortAsyncClearEvent(Port *port, uint64_t data);
BREVIK_API void PortAsyncClearEvents(Port *port, PortEventFilterFunc filter, void *filterData);

/* PortSetTickle: sets (null: removes) the process-wide tickle hook. */
BREVIK_API void PortSetTickle(PortTickleFunc tickle);

/*
** PortListenerIfc: for iid null or {4FBF5E77-152D-4C4F-BFD4-3F6062CCF6BA},
** a new "port.listener" object over port, a sub-object of outer (queries it
** cannot answer go to outer), holding one reference; null for any other
** identifier.  Its slot 3 attach(object) answers 0, or 0x80000004 when no
** translator matches; slot 4 detach(object) answers 0, or 0x80000017 when
** the object was not attached.  Raises as XObjectSubAllocate.
*/
BREVIK_API XObject PortListenerIfc(XObject outer, const GUID *iid, Port *port);

/* ---- Named ports ---------------------------------------------------------- */

/*
** GlobalPortAcquire: finds or creates the global port name, sets its
** clientData, source and hook and, with a hook, reports every listener
** already attached to it with code 1, in order.  Returns the port; null for
** a null name, before PortsStartup, or when a failure cannot be passed on.
*/
BREVIK_API Port *GlobalPortAcquire(const char *name, void *clientData, void *source,
                                   PortHookFunc hook);

/* GlobalPortAttach: finds or creates the global port and attaches; 1, or 0 when the port could not be made. */
BREVIK_API int32_t GlobalPortAttach(const char *name, void *key, PortListenFunc callback);

/* As the port functions on the global port name; nothing when the port or the key is unknown. */
BREVIK_API void GlobalPortDetach(const char *name, void *key);
BREVIK_API void GlobalPortSetFilter(const char *name, void *key, uint32_t wanted,
                                    uint32_t refused);
BREVIK_API void GlobalPortDisable(const char *name, void *key);
BREVIK_API void GlobalPortEnable(const char *name, void *key);

/*
** PublicPortAttach: finds or creates the public port name and attaches;
** a port without a source gets the public table as its source.  1, or 0.
*/
BREVIK_API int32_t PublicPortAttach(const char *name, void *key, PortListenFunc callback);

/* PublicPortNotify: PortNotify on the public port name, the public table notifying. */
BREVIK_API void PublicPortNotify(const char *name, uint32_t event, uint64_t data);

/* As the port functions on the public port name; nothing when there is none. */
BREVIK_API void PublicPortDetach(const char *name, void *key);
BREVIK_API void PublicPortSetFilter(const char *name, void *key, uint32_t wanted,
                                    uint32_t refused);
BREVIK_API void PublicPortDisable(const char *name, void *key);
BREVIK_API void PublicPortEnable(const char *name, void *key);

/* PublicPortSetAsync: makes the public port name asynchronous; the port, or null when there is none. */
BREVIK_API Port *PublicPortSetAsync(const char *name, PortReleaseFunc release);

/* PublicPortAddTranslator: finds or creates the public port and adds the translator; 1, or 0. */
BREVIK_API int32_t PublicPortAddTranslator(const char *name, const GUID *iid,
                                           PortDispatchFunc dispatch);

/*
** PortAttachAll / PortDetachAll: attaches object (as PortAttachObject) to,
** or detaches it from, every global and then every public port; the number
** of ports it was attached to / detached from.
*/
BREVIK_API int32_t PortAttachAll(XObject object);
BREVIK_API int32_t PortDetachAll(XObject object);

/*
** PortsStartup: counted; the first call starts the component object model,
** creates the queue lock and the two name tables, adds the ports interface
** {1966420D-DFED-11D7-A237-000A9593D716} to "global" (slot 4 attach(object)
** and slot 5 detach(object) over every named port; slot 3 answers
** 0x80000001) and defines "port.listener".  1, or 0 when the first call
** failed (the count stays 0).  PortsShutdown: the call that brings the count
** to 0 drops every queued event (with release), destroys every named port,
** both tables and the lock, and stops the object model; 0 stays 0.
*/
BREVIK_API int32_t PortsStartup(void);
BREVIK_API void PortsShutdown(void);

BREVIK_END_DECLS

#endif
