/*
** Notifiers (unit image).
**
** A notifier turns the events of some source into calls on client objects.
** Notifiers are servers of class "notifier"; a notifier instance is named by
** its server name and an argument text, and the notify system keeps one
** shared instance per (name, arguments) pair, from its first spawn until
** NotifyShutdown.  Clients register with an instance and are called
** whenever a matching event happens.
**
** A global-port notifier (NotifierFromGlobalPort) listens on a named global
** port from the creation of an instance until its last release: for each
** event the test function decides on the parsed arguments whether to
** deliver it, and the notify function is then called with each client's
** interface, in the order the clients were added.
**
** The instance table and the client lists are not locked: they belong to
** one thread (the main thread).  Events reach clients on the thread the
** port delivers them on.  Failures travel by checkpoints where stated.
*/
#ifndef BREVIK_NOTIFY_H
#define BREVIK_NOTIFY_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/guid.h"
#include "brevik/plug.h"
#include "brevik/xcom.h"

/* The notifier interface, alias "notifier", its own class. */
#define NOTIFIER_IID_TEXT "68725BA4-8EF9-4de4-8792-74CF090799C3"
#define NOTIFIER_ALIAS    "notifier"
/* The notify service, offered by the "global" object. */
#define NOTIFYSERVICE_IID_TEXT "4A3B31B0-A8F8-430A-9611-9D30E51CBBBA"

/*
** Notifier interface slots after 0 to 2, each -> KxResult.  Servers of
** class "notifier" that plug-in modules supply answer them too.
**   3  name(const char **out)
**   4  set arguments(const char *text or null)
**   5  arguments(const char **out): the text, or null
**   6  add client(XObject client): 0x80000003 when present already;
**      0x80000004 when it lacks the notifier's client interface
**   7  remove client(XObject client): 0x80000017 when not present
*/
#define NOTIFIER_SLOT_NAME         3
#define NOTIFIER_SLOT_SETARGS      4
#define NOTIFIER_SLOT_ARGS         5
#define NOTIFIER_SLOT_ADDCLIENT    6
#define NOTIFIER_SLOT_REMOVECLIENT 7

typedef KxResult (*NotifierTextFunc)(XObject self, const char **out);
typedef KxResult (*NotifierSetArgsFunc)(XObject self, const char *text);
typedef KxResult (*NotifierClientFunc)(XObject self, XObject client);

/*
** Notify service slots after 0 to 2, each -> KxResult:
**   3  () -> 0x80000001
**   4  spawn(const char *name, const char *args, XObject *out): as
**      NotifySysSpawn; 0x80000017 when no server has the name, 0x80000000
**      when its allocation gave nothing (or the failure it raised)
**   5  count(int32_t *out)
**   6  by index(int32_t index, XObject *out): one more reference;
**      0x80000015 out of range
**   7  name by index(int32_t index, const char **out): 0x80000015 out of
**      range, 0x80000000 when the notifier has no name
**   8  lookup(const char *name, const char *args, XObject *out): as
**      NotifySysLookup; 0x80000017 when none matches
*/
#define NOTIFYSERVICE_SLOT_SPAWN   4
#define NOTIFYSERVICE_SLOT_COUNT   5
#define NOTIFYSERVICE_SLOT_BYINDEX 6
#define NOTIFYSERVICE_SLOT_NAME    7
#define NOTIFYSERVICE_SLOT_LOOKUP  8

typedef KxResult (*NotifyServiceReservedFunc)(XObject self);
typedef KxResult (*NotifyServiceSpawnFunc)(XObject self, const char *name, const char *args,
                                           XObject *out);
typedef KxResult (*NotifyServiceCountFunc)(XObject self, int32_t *out);
typedef KxResult (*NotifyServiceByIndexFunc)(XObject self, int32_t index, XObject *out);
typedef KxResult (*NotifyServiceNameFunc)(XObject self, int32_t index, const char **out);

/*
** The functions of a global-port notifier.
**   parse(argument text or null, the instance) -> parsed arguments (may be
**     null), made when the arguments are set
**   free(parsed arguments): called on non-null parsed arguments when they
**     are replaced and when the instance goes
**   test(parsed arguments, event code, event data) -> non-zero to deliver
**     (null: deliver every event)
**   notify(parsed arguments, client interface): one delivery to one client
*/
typedef void *(*NotifierParseFunc)(const char *args, XObject instance);
typedef void (*NotifierFreeFunc)(void *parsed);
typedef int32_t (*NotifierTestFunc)(void *parsed, uint32_t event, uint64_t data);
typedef void (*NotifierNotifyFunc)(void *parsed, XObject client);

BREVIK_BEGIN_DECLS

/*
** NotifyStartup: counted start: starts the ports and the host, registers
** the alias "notifier" (its own class), the notify service on "global" and
** the object type "notifier.globalPort".  1, or 0 when the first call
** failed (what it did is undone).
** NotifyShutdown: the call that brings the count to 0 releases the table's
** instances, lets go of the global-port notifier records (their servers
** make no more instances) and stops the host and the ports.
*/
BREVIK_API int32_t NotifyStartup(void);
BREVIK_API void NotifyShutdown(void);

/*
** NotifySysSpawn: the instance for (name, args) with one reference for the
** caller: the existing one, or a new one from the "notifier" server of that
** name (the missing-server hook may be asked), given the arguments and
** kept in the table.  A null argument text counts as empty.  Null when no
** server has the name; a failure of the server's allocation is raised into
** the caller's frame (null when there is none).
** NotifySysLookup: the existing instance with one more reference, or null.
** NotifySysCount: the number of instances.  NotifySysByIndex: the index-th
** (in order of name, then arguments, byte by byte) with one more
** reference; null out of range.
*/
BREVIK_API XObject NotifySysSpawn(const char *name, const char *args);
BREVIK_API XObject NotifySysLookup(const char *name, const char *args);
BREVIK_API int32_t NotifySysCount(void);
BREVIK_API XObject NotifySysByIndex(int32_t index);

/*
** Calls on any notifier (its notifier interface is asked for): the name
** (NotifierName and NotifyNotifier alike) and the arguments, or null on a
** failure; the codes of set arguments, add client and remove client
** (0x80000004 for an object that is no notifier).
*/
BREVIK_API const char *NotifierName(XObject notifier);
BREVIK_API const char *NotifyNotifier(XObject notifier);
BREVIK_API KxResult NotifierSetArgs(XObject notifier, const char *args);
BREVIK_API const char *NotifierArgs(XObject notifier);
BREVIK_API KxResult NotifierAddClient(XObject notifier, XObject client);
BREVIK_API KxResult NotifierRemoveClient(XObject notifier, XObject client);

/*
** NotifierFromGlobalPort: registers the built-in "notifier" server name
** whose instances listen on the global port portName and deliver to
** clients through their interface clientIID (copied), by the functions
** given (test may be null).  The server, or null (a failure is raised into
** the caller's frame).  Before NotifyStartup: null.
*/
BREVIK_API Server *NotifierFromGlobalPort(const char *name, const char *portName,
                                          const GUID *clientIID, NotifierParseFunc parse,
                                          NotifierFreeFunc free, NotifierTestFunc test,
                                          NotifierNotifyFunc notify);

BREVIK_END_DECLS

#endif
