/*
** The plug-in host (unit plug): the server registry, host lists, loaders
** and savers, the built-in server sources and the external value types.
**
** A server is one named implementation of an interface class.  The class is
** a GUID, usually given by an alias such as "loader2", "saver" or "module2";
** the name is unique within the class; string tags (name, value) describe
** the server ("server.username", "loader.classList", ...).  Servers come
** from several sources (server kinds): built-in servers registered by the
** engine's own units, factory objects handed in by plug-ins, the servers of
** plug-in modules, and the servers that module objects offer.  The registry
** lists every server of every source in one list sorted by (class, name) and
** per class in a second sorted list; it finds servers by class and name or
** by index, creates instances of them as component objects and reports its
** changes on the global port "plugin-database".
**
** Server order: by class (GUIDCompare), then by name byte by byte as
** unsigned characters (case-sensitive; a prefix sorts first).
**
** Threads.  The main thread is the thread of the first CkptInitialize (see
** MTSysMainThread); host start-up and shut-down run there.  Records may be
** made on any thread: a new server waits in a pending list and the lists
** are settled (rebuilt, class managers told) on the main thread, at the
** start of its next lookup or when it processes the queued port events
** (PortProcessQueued).  A lookup on another thread while changes are
** pending posts a settle request to the main thread and raises
** HOST_E_UNSETTLED (0x84100003) into the caller's frame; with no frame it
** answers null (or 0).  Lookups hold the lists' reader lock, rebuilds and
** inserts the writer lock, so any thread may look up at any time.  Events
** on "plugin-database" are delivered on the main thread only: those raised
** by another thread are queued and sent when the main thread processes its
** queued port events.  Records (Server) live until the host shuts down;
** a server's tags change only when it is registered again or its tags are
** read for the first time, and the texts returned stay valid until then.
** Allocations of any server are serialised by the registry lock.
**
** Failures travel by checkpoints: functions documented as raising pass
** their failure to the caller's frame; the calling thread must own a
** checkpoint block.
*/
#ifndef BREVIK_PLUG_H
#define BREVIK_PLUG_H

#include <stdint.h>

#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/guid.h"
#include "brevik/ord.h"
#include "brevik/xcom.h"

/* A registered server, a plug-in module record, a host list (opaque). */
typedef struct Server Server;
typedef struct Module Module;
typedef struct HostList HostList;

/* Identifiers registered by HostStartup. */
#define HOST_HOSTSERVICE_GUID      "525802A6-BF5F-46E9-9863-C03B54A3D908"
#define HOST_MODULE2_GUID          "4DB9C543-B192-4EDD-A65D-DD012FC27416"
#define HOST_LOADER2_GUID          "7711F608-B8FF-48BF-81ED-CEBDE54D34DE"
#define HOST_SAVER_GUID            "75AD8F36-5B69-413b-A77B-5A78D39AEF51"
#define HOST_SERVICEEXTENSION_GUID "E7C6F1A2-2F31-4FA5-B2EF-421BE159D0D8"
#define HOST_OLDLOADER_GUID        "73333A41-3C0A-4B0E-A7C5-D76609827A2D" /* alias "loader" */
#define HOST_OLDMODULE_GUID        "BD6F0E53-C903-46D3-9211-758558D95CAA" /* alias "module" */
#define HOST_TAGLIST_GUID          "5582E0EE-D682-47BC-BF3D-FB14D59948C1"
#define HOST_MODULEOBJECT_GUID     "7D30408C-74AB-4D87-B71C-C6280883863C"
#define HOST_FACTORY_GUID          "2431A79E-3412-4B0D-987D-875489466C58"
#define HOST_SCRIPTQUERY_GUID      "0434F07E-AD4A-492F-AD43-3249BD16994D"
#define HOST_MESSAGE_GUID          "DDDBF46A-0865-4AB7-9962-72E7B477FD22"
#define HOST_MONITOR_GUID          "2B514D4C-5142-4687-BCEF-B0FD44A33146"

/* Result codes of the host. */
#define HOST_E_MODULEENTER ((KxResult)0x84100001u) /* a module cannot be entered for a server */
#define HOST_E_UNSETTLED   ((KxResult)0x84100003u) /* changes only the main thread can settle */
#define HOST_E_RANGE       ((KxResult)0x80000015u) /* an index out of range; a class without GUID */

/*
** Host events on the global port "plugin-database" (its source is the port
** itself).  The data word points to the class name, or, where a server is
** meant, to the class name, a NUL and the server name; for the saver events
** to the file name as given; 0 for the others.  The text lives for the
** delivery only.
*/
#define HOST_EVENT_CLASSADDED   0x20000u /* a class entry was made: class */
#define HOST_EVENT_SETTLED      0x20001u /* a server was settled: class and server */
#define HOST_EVENT_TAGS         0x20003u /* a server's tags were changed: class and server */
#define HOST_EVENT_SHUTDOWN     0x40000u /* the host shut down */
#define HOST_EVENT_SAVING       0x40001u /* a saver is about to write: file name */
#define HOST_EVENT_SAVED        0x40002u /* a saver has written: file name */
#define HOST_EVENT_CHANGED      0x40003u /* the registry changed while settled */
#define HOST_EVENT_SETTLEDALL   0x40004u /* the registry was settled */

/* ---- Callback types ------------------------------------------------------ */

/* The allocate function of a built-in server: a new instance holding one
** reference, or null when none can be made. */
typedef XObject (*HostAllocFunc)(void *data, Server *server);
/* The missing-server hook: non-zero when the caller should search again. */
typedef int32_t (*HostMissingHook)(void *data, const char *className, const char *name);
/* A class manager: told of each settled server, then once with null. */
typedef void (*HostClassManager)(Server *server);
/* The user-name function: a tag value in, the display text out. */
typedef const char *(*HostUserNameFunc)(const char *text);
/* HostScanServers' visitor. */
typedef void (*HostScanFunc)(void *data, Server *server);
/* A conversion: an object of the target class over a source server (or null). */
typedef struct HostConversion HostConversion;
typedef XObject (*HostConvertFunc)(Server *source, HostConversion *conversion);

/* The record of a conversion (HostAddConversion); data is the caller's. */
struct HostConversion {
  const GUID *sourceClass;
  const GUID *targetClass;
  const char *sourceName; /* the source class's name */
  HostConvertFunc convert;
  void *data;
};

/* ---- Interfaces the host defines or calls ---------------------------------
**
** Slots after query, add reference and release (0 to 2).  Results are
** KxResult codes unless stated.
**
** Tag list HOST_TAGLIST_GUID, offered by module objects and by instances
** whose tags are read from them:
**   3  count (void) -> int32_t
**   4  entry (int32_t index, HostTagEntry *out); 0x80000015 past the end
** An entry with the key "server" describes a server (value = its name, cls
** = its class); any other key is a tag (name = key, value).
*/
typedef struct HostTagEntry {
  const char *key;
  const char *value;
  const GUID *cls;
} HostTagEntry;

typedef int32_t (*HostTagCountFunc)(XObject self);
typedef KxResult (*HostTagEntryFunc)(XObject self, int32_t index, HostTagEntry *out);

/*
** Module interface "module2" (HOST_MODULE2_GUID):
**   3  make instance (const char *server, const char *guidText, XObject *out):
**      guidText is the canonical text of the GUID the server was registered
**      under
**   4  tags (const char *server, const GUID *cls, XObject *out): a tag list
**      for the server; 0x80000001 leaves its tags as they are
** Older module objects offer "module" (HOST_OLDMODULE_GUID), which the host
** presents as module2: slot 3 forwards, slot 4 answers 0x80000001.
** Module object HOST_MODULEOBJECT_GUID: slot 3 (XObject global) hands a
** module or instance its own "global" object.
*/
typedef KxResult (*HostModuleInstanceFunc)(XObject self, const char *server, const char *guidText,
                                           XObject *out);
typedef KxResult (*HostModuleTagsFunc)(XObject self, const char *server, const GUID *cls,
                                       XObject *out);
typedef KxResult (*HostModuleGlobalFunc)(XObject self, XObject global);

/*
** Factory HOST_FACTORY_GUID: an object that presents one server.
**   3 name (const char **out)        4 user name (const char **out)
**   5 class (GUID *out)              6 module (const char **out)
**   7 tag (const char *name, const char **out)
**   8 tag count (int32_t *out)
**   9 tag by index (int32_t index, const char **name, const char **value)
**   10 spawn (XObject *out): a new instance, one reference
*/
typedef KxResult (*HostFactoryTextFunc)(XObject self, const char **out);
typedef KxResult (*HostFactoryClassFunc)(XObject self, GUID *out);
typedef KxResult (*HostFactoryTagFunc)(XObject self, const char *name, const char **out);
typedef KxResult (*HostFactoryCountFunc)(XObject self, int32_t *out);
typedef KxResult (*HostFactoryTagByIndexFunc)(XObject self, int32_t index, const char **name,
                                              const char **value);
typedef KxResult (*HostFactorySpawnFunc)(XObject self, XObject *out);

/*
** Host service "hostservice" (HOST_HOSTSERVICE_GUID) on the "global"
** object; every slot returns a code and raises nothing:
**   3  new script query (XObject *out)
**   4  lookup (const char *cls, const char *name, int32_t ask, XObject *out):
**      a "factory" object over the server; 0x80000000 (out null) when missing
**   5  test (const char *cls, const char *name): 0 listed, else 0x80000017
**   6  count (const char *cls): the number of listed servers, as the result
**   7  by index (const char *cls, int32_t index, XObject *out): a "factory"
**      object; 0x80000000 (out null) out of range
**   8  index (const char *cls, const char *name, int32_t *out): 0x80000017
**      when not listed
**   9  add factory (XObject factory): HostAddFactory's failure, else 0
**   10 module folder (const char **out)
**   11 ready (void): 1, or 0 while a tag refresh runs on this thread
**   12 update module (const char *module2 server name): UpdateModule
**   13 verify (const char *format, XObject object, XObject message): the
**      message's code (0 without one), or 0x80000000 when the saver cannot
**      save and that code is no failure
**   14 save (const char *file, const char *format, XObject object, XObject
**      monitor): the saver's code, or 0x80000000 when the save did not
**      succeed and that code is no failure
** A "factory" object over a server answers the factory interface below
** (name 0x80000000 when null, module 0x80000000 without one, tag and tag by
** index 0x80000017 when missing, spawn ServerAllocateErr).
**
** Script query "scriptquery" (HOST_SCRIPTQUERY_GUID), made by slot 3:
**   3  select (const char *attribute, const char *value): an empty or null
**      value clears the selection; "server.infoTag" (any case) keeps value
**      as the tag name; otherwise the attribute's first word (up to its
**      first ".", any case) decides: "classes" and "servers" drop the
**      selected class name and server (the kind of selection stays),
**      "class" selects the class named value, "server" the listed server
**      "class/name" (cut at the first "/"; else HOST_SQ_E_NOSERVER); any
**      other word HOST_SQ_E_ATTRIBUTE
**   4  query (const char *attribute, XObject list): appends texts to a
**      value array whose element type (slot 4) is "string" (else
**      HOST_SQ_E_NOTTEXT) through its slot 10.  "" lists the ten
**      attributes; "classes" nothing; "servers" "class/name" of every listed
**      server in server order; "class.servers" those of the selected class
**      (a class selection, else HOST_SQ_E_SELECTION; HOST_SQ_E_GONE when its
**      name was dropped); with a server selected (else HOST_SQ_E_SELECTION;
**      HOST_SQ_E_GONE when it was dropped or is no longer listed)
**      "server.name", "server.userName", "server.class", "server.module"
**      (nothing without a module), "server.infoTagList" (the tag names),
**      "server.infoTag" (the kept tag name's value, nothing when missing;
**      HOST_SQ_E_GONE without a tag name); "defaultPath" the module folder.
**      Attributes compare in any case; others give HOST_SQ_E_ATTRIBUTE
**   5  type (const char *attribute, int32_t *out): 3 (text)
**   6  type name (const char *attribute, const char **out): "string"
** Slots 5 and 6 answer the attributes of slot 4 and "", else
** HOST_SQ_E_ATTRIBUTE.  Texts have no length limit.
*/
#define HOST_SQ_E_ATTRIBUTE ((KxResult)0x85700002u) /* unknown attribute */
#define HOST_SQ_E_NOTTEXT   ((KxResult)0x85700003u) /* the result list takes no texts */
#define HOST_SQ_E_NOSERVER  ((KxResult)0x85700004u) /* no such listed server */
#define HOST_SQ_E_GONE      ((KxResult)0x85700005u) /* the selected class, server or tag name is gone */
#define HOST_SQ_E_SELECTION ((KxResult)0x85700006u) /* the wrong kind of selection */

typedef KxResult (*HostServiceObjectFunc)(XObject self, XObject *out);
typedef KxResult (*HostServiceLookupFunc)(XObject self, const char *cls, const char *name, int32_t ask,
                                          XObject *out);
typedef KxResult (*HostServiceTestFunc)(XObject self, const char *cls, const char *name);
typedef KxResult (*HostServiceCountFunc)(XObject self, const char *cls);
typedef KxResult (*HostServiceByIndexFunc)(XObject self, const char *cls, int32_t index, XObject *out);
typedef KxResult (*HostServiceIndexFunc)(XObject self, const char *cls, const char *name, int32_t *out);
typedef KxResult (*HostServiceAddFactoryFunc)(XObject self, XObject factory);
typedef KxResult (*HostServiceFolderFunc)(XObject self, const char **out);
typedef KxResult (*HostServiceReadyFunc)(XObject self);
typedef KxResult (*HostServiceUpdateFunc)(XObject self, const char *name);
typedef KxResult (*HostServiceVerifyFunc)(XObject self, const char *format, XObject object,
                                          XObject message);
typedef KxResult (*HostServiceSaveFunc)(XObject self, const char *file, const char *format,
                                        XObject object, XObject monitor);
typedef KxResult (*ScriptQuerySelectFunc)(XObject self, const char *attribute, const char *value);
typedef KxResult (*ScriptQueryQueryFunc)(XObject self, const char *attribute, XObject list);
typedef KxResult (*ScriptQueryTypeFunc)(XObject self, const char *attribute, int32_t *out);
typedef KxResult (*ScriptQueryTypeNameFunc)(XObject self, const char *attribute, const char **out);

/*
** Loader "loader2" (HOST_LOADER2_GUID):
**   3 recognise (const char *file, XObject loadInfo): 0 or more when the
**     loader reads the file
**   4 load instance (XObject loadInfo, XObject monitor, XObject *out)
**   5 load object (XObject loadInfo, XObject monitor, XObject object)
**   6 cleanup (void), no result
**   7 options (XObject *out): the options object, null when none
** Tags: "loader.classList" (white-space separated class names it makes),
** "loader.dosPattern", "loader.threadsafe" (a value beginning with "Yes"
** lets it run without the loader lock), "server.username".
*/
typedef KxResult (*LoaderRecogniseFunc)(XObject self, const char *file, XObject loadInfo);
typedef KxResult (*LoaderInstanceFunc)(XObject self, XObject loadInfo, XObject monitor,
                                       XObject *out);
typedef KxResult (*LoaderLoadObjectFunc)(XObject self, XObject loadInfo, XObject monitor,
                                         XObject object);
typedef void (*LoaderCleanupFunc)(XObject self);
typedef KxResult (*LoaderOptionsFunc)(XObject self, XObject *out);

/*
** Old-style loader "loader" (HOST_OLDLOADER_GUID), used through a translator
** that presents loader2 over it.  Every call gets an old load record:
**   3 recognise (OldLoadInfo *)          4 load instance (OldLoadInfo *, XObject *out)
**   5 load object (OldLoadInfo *, XObject object)
**   6 cleanup (OldLoadInfo *, void *options), no result
**   7 options (XObject *out)
*/
typedef struct OldLoadInfo {
  const char *file;           /* the file name in local form */
  const GUID *const *classes; /* the wanted classes, null-terminated */
  XObject monitor;
  const GUID *targetClass;    /* out: the class it makes */
  int64_t flagA;              /* out: non-zero sets the loader flags value 1 */
  void *options;              /* in and out */
  const char *format;         /* in and out */
  int64_t flagB;              /* out: non-zero sets the loader flags value 2 */
} OldLoadInfo;

typedef KxResult (*OldLoaderRecogniseFunc)(XObject self, OldLoadInfo *info);
typedef KxResult (*OldLoaderInstanceFunc)(XObject self, OldLoadInfo *info, XObject *out);
typedef KxResult (*OldLoaderLoadObjectFunc)(XObject self, OldLoadInfo *info, XObject object);
typedef void (*OldLoaderCleanupFunc)(XObject self, OldLoadInfo *info, void *options);
typedef KxResult (*OldLoaderOptionsFunc)(XObject self, XObject *out);

/*
** Saver "saver" (HOST_SAVER_GUID):
**   3 verify (XObject object, XObject message)
**   4 save (XObject object, const char *file, XObject monitor): the file name
**     in local form
** Tags: "saver.outClass" (the class of the objects it writes),
** "saver.dosType", "saver.overwrite" (a value not beginning with "0" asks
** for overwriting without question), "server.username".
** Message HOST_MESSAGE_GUID: 3 code (void) -> KxResult; 4 set code (KxResult).
*/
typedef KxResult (*SaverVerifyFunc)(XObject self, XObject object, XObject message);
typedef KxResult (*SaverSaveFunc)(XObject self, XObject object, const char *file, XObject monitor);
typedef KxResult (*MessageCodeFunc)(XObject self);
typedef KxResult (*MessageSetCodeFunc)(XObject self, KxResult code);

/*
** Value kinds of the external value types ("+name" types, backed by the
** "value2" server name).  Their instances answer value2
** (83065459-D9EA-11E8-AEB4-E200E9309701):
**   4 copy (XObject other)           5 compare (XObject other, int32_t *out)
**   6 storage class (void) -> int32_t (EXO_STORE_*)
**   10 set integer (int32_t)         12 set number (double)
**   14 set text (const char *)       15 wrapped object (void) -> XObject or
**                                       null, no reference
** and optionally ValueTextRaw (5CB3EEDB-E4E0-499E-B0BA-A7FB51BABE3C) and
** ValueTextDisplay (5407328B-DE99-4F15-866F-F6E214FFA412): 3 get text
** (char *buffer, int32_t length), 4 set text (const char *); ValueStream
** (2884D6EE-4BA7-46D6-A776-8EE22C9FD414): 3 write (BlkWrite), 4 read
** (BlkRead); ValueMath (752B4D2E-6F13-4B2C-B0B3-0BA8CA6B0692): 3 step
** (int32_t count), 4 (void) -> int32_t.
*/
#define HOST_VALUE2_GUID       "83065459-D9EA-11E8-AEB4-E200E9309701"
#define HOST_VALUETEXTRAW_GUID "5CB3EEDB-E4E0-499E-B0BA-A7FB51BABE3C"
#define HOST_VALUETEXTDISP_GUID "5407328B-DE99-4F15-866F-F6E214FFA412"
#define HOST_VALUESTREAM_GUID  "2884D6EE-4BA7-46D6-A776-8EE22C9FD414"
#define HOST_VALUEMATH_GUID    "752B4D2E-6F13-4B2C-B0B3-0BA8CA6B0692"

typedef KxResult (*Value2ObjectFunc)(XObject self, XObject other);
typedef KxResult (*Value2CompareFunc)(XObject self, XObject other, int32_t *out);
typedef int32_t (*Value2StorageFunc)(XObject self);
typedef KxResult (*Value2SetIntFunc)(XObject self, int32_t value);
typedef KxResult (*Value2SetNumberFunc)(XObject self, double value);
typedef KxResult (*Value2SetTextFunc)(XObject self, const char *text);
typedef XObject (*Value2WrappedFunc)(XObject self);
typedef KxResult (*ValueGetTextFunc)(XObject self, char *buffer, int32_t length);
typedef KxResult (*ValueSetTextFunc)(XObject self, const char *text);
typedef KxResult (*ValueStreamFunc)(XObject self, XObject stream);
typedef KxResult (*ValueMathStepFunc)(XObject self, int32_t count);
typedef int32_t (*ValueMathFunc)(XObject self);

/* ---- The load job and the load-information object -------------------------
**
** LoaderFindAny makes one LoadJob on its caller's stack; the client callback
** receives it while a loader that recognised the file is current.  The
** load-information object (type "loader.info", interface LOADERINFO_GUID)
** is made over the job and handed to the loader's slots:
**   3 test class (const GUID *cls, int32_t *index): 0 and the index of cls
**     among the wanted classes when the job wants it, else 1
**   4 set class (const GUID *cls): the class the loader will make
**   5 set flags (int32_t value): the loader flags value
**   6 set format (const char *name): the format name (copied)
** Each setter marks its field in setFlags and returns 0.  Asked for another
** interface the object answers: for "monitor" (HOST_MONITOR_GUID) the job's
** monitor; when the job has a target object, that object's answer; else the
** first load target (LoaderDefineTarget) whose class is the interface or
** export-equivalent to it makes the job's target object and returns it.
*/
#define LOADERINFO_TYPE "loader.info"
#define LOADERINFO_GUID "4CA8BE1A-6ADE-4F93-99F6-1F0EFC8A581E"

#define LOADERINFO_SLOT_TESTCLASS 3
#define LOADERINFO_SLOT_SETCLASS  4
#define LOADERINFO_SLOT_SETFLAGS  5
#define LOADERINFO_SLOT_SETFORMAT 6

/*
** Bits of the loader flags value (LoadJob.flags) the loading functions read:
**   LOADER_FLAG_OBJECT  the loader makes the object itself (slot 4)
**   LOADER_FLAG_SHORT   the file holds less than its header promises (a cut
**                       file): its metrics stand, but a load fails with
**                       0x84000001 before anything of the header's size is
**                       made, so a header that lies costs no allocation
*/
#define LOADER_FLAG_OBJECT 1
#define LOADER_FLAG_SHORT  2

/* Bits of LoadJob.setFlags. */
#define LOADERINFO_SET_CLASS  1u
#define LOADERINFO_SET_FLAGS  2u
#define LOADERINFO_SET_FORMAT 4u

typedef struct LoadJob LoadJob;

/* The client callback: the job is current; a failure code ends the search. */
typedef KxResult (*LoaderClientFunc)(void *data, LoadJob *job);

struct LoadJob {
  XObject loadInfo;            /* the "loader.info" object over the job */
  Ord classes;                 /* const GUID *, the wanted classes in order */
  XObject monitor;             /* the caller's, may be null */
  DString fileName;            /* the file name in local form */
  DString format;              /* the loader's format, else the server's name */
  const GUID *targetClass;     /* the class the loader makes */
  XObject targetObject;        /* made by a load target, one reference */
  const GUID *targetObjectClass;
  int32_t flags;               /* the loader flags value */
  Server *loaderServer;        /* the loader that recognised the file */
  XObject loaderIfc;           /* its loader interface */
  LoaderClientFunc callback;
  void *data;
  void *options;               /* an old-style loader's options */
  KxResult result;             /* starts at 0 */
  uint32_t setFlags;           /* LOADERINFO_SET_* */
};

typedef KxResult (*LoaderInfoTestClassFunc)(XObject self, const GUID *cls, int32_t *index);
typedef KxResult (*LoaderInfoSetClassFunc)(XObject self, const GUID *cls);
typedef KxResult (*LoaderInfoSetFlagsFunc)(XObject self, int32_t value);
typedef KxResult (*LoaderInfoSetFormatFunc)(XObject self, const char *name);

/* A load target: create(options) -> object; finish(object, options) after a load. */
typedef XObject (*LoaderTargetCreateFunc)(void *options);
typedef void (*LoaderTargetFinishFunc)(XObject object, void *options);

/* ---- Host lists ------------------------------------------------------------ */

/* Client data of a list's entries, and its removal. */
typedef void *(*HostListDataFunc)(void *data, Server *server, HostList *list);
typedef void (*HostListRemoveFunc)(void *data, Server *server, void *clientData);
/* Scan callback: HOSTLIST_GO, HOSTLIST_STOP or HOSTLIST_FRONT. */
typedef int32_t (*HostListScanFunc)(void *data, Server *server, XObject instance);
/* Scan filter: non-zero offers the server to the callback. */
typedef int32_t (*HostListFilterFunc)(void *data, Server *server);

#define HOSTLIST_GO    0
#define HOSTLIST_STOP  1
#define HOSTLIST_FRONT 2 /* stop and move this entry to the front */

BREVIK_BEGIN_DECLS

/* ---- Start and stop --------------------------------------------------------- */

/*
** HostStartup: counted start.  The first call starts the object model, the
** ports, the value types (ExoTypeStartup) and the configuration
** (ConfigStartup); makes the registry and loader locks; registers the
** aliases "hostservice", "module2", "loader2", "saver", "serviceExtension"
** (the last four each their own class), "loader" and "module" (members of
** loader2 and module2); sets the module folder to the "module" system path;
** acquires "plugin-database" and the host's asynchronous settle port; makes
** the built-in, factory and module-server kinds; defines the object types
** "loader.info", "conv.module", "factory" and "hostservice.sq", the host
** service interface and the service extensions of "global", and the
** translators of old loaders and modules; registers the file-type
** callbacks (FileTypeSetAdditional) and the "Extensions64" parms; installs
** the platform's module loader (OPAL_InstallLoaders), NFileInitServers and
** the external value types; and queues the module-object kinds for the
** configuration's enable (ConfigWaitForEnable).  1 when started; 0 when a
** step failed (everything done is undone); a module loader that cannot be
** installed fails with 0x80000018.  Further calls only count.
** HostShutdown: counted stop; the last call frees every server (freeing
** their tags, event 0x20003 each), the kinds, host lists, class entries,
** ports (event 0x40000), modules, thread slots and load targets, then stops
** the configuration, the value types, the ports and the object model.
** HostFastShutdown: releases every module's object and empties the module
** list, freeing nothing else (for process exit).
*/
BREVIK_API int32_t HostStartup(void);
BREVIK_API void HostShutdown(void);
BREVIK_API void HostFastShutdown(void);

/* ---- Registration ------------------------------------------------------------ */

/*
** HostAddBuiltIn: makes or updates the built-in server name of the class
** className (alias or GUID text) with its allocate function and data.  An
** update prints "updating existing plugin %s : %s\n" at level 1 and clears
** its tags; a GUID that has no class prints the failed-check line "unknown
** server class:" and the server is kept under that GUID.  Returns the
** server; null before start-up or when a failure was raised (an unknown
** alias raises 0x80000017, out of memory 0x80000002) that could not be
** passed to the caller's frame.
*/
BREVIK_API Server *HostAddBuiltIn(const char *className, const char *name, HostAllocFunc alloc,
                                  void *data);

/*
** HostAddTag: adds the tag name = value, replacing the value of every tag
** of that name.  1 when done; 0 for a null server, name or value, or when
** the call failed.
*/
BREVIK_API int32_t HostAddTag(Server *server, const char *name, const char *value);

/*
** HostAddFactory: registers the server a factory object presents: takes its
** factory interface (one reference kept for the host's life), reads its
** class (slot 5) and name (slot 3), makes or updates the server in the
** factory kind.  Its tags are read from its first instance.  Raises
** 0x80000004 when the object has no factory interface and the failure of
** either method; null when the raise returns.
*/
BREVIK_API Server *HostAddFactory(XObject factory);

/*
** HostAddConversion: registers the built-in module2 server named after the
** target class whose object ("conv.module") re-offers every listed server
** of the source class as a server of the target class, under the same
** name; allocating one calls convert(source server, record).  The record
** is freed by the global clean-up list.  Returns the module2 server, or
** null (an unknown class raises 0x80000017).  The re-offered servers are
** listed once the configuration is enabled and the module-object kind has
** been read; source servers registered later appear after UpdateModule of
** the target class's name.
** HostConversionAddTag: does nothing.
*/
BREVIK_API Server *HostAddConversion(const char *sourceClass, const char *targetClass,
                                     HostConvertFunc convert, void *data);
BREVIK_API void HostConversionAddTag(void);

/*
** GlobalService: an instance of the "global" object asked for iid (one
** reference); null when absent.  Interfaces "global" does not list are
** answered by the service extensions: servers of class "serviceExtension"
** whose tag "extension.guid" names the interface; each is allocated once
** and kept, and the one that answered moves to the front.
*/
BREVIK_API XObject GlobalService(const GUID *iid);

/*
** HostRejectServer: adds (class, name) to the removed servers; the next
** settle rebuilds the lists without any server of that class and name.
** The class is an alias or GUID text.  Returns the removed-server record,
** null on failure.  ServerRemove: the same for an existing server's GUID
** and name.
*/
BREVIK_API Server *HostRejectServer(const char *className, const char *name);
BREVIK_API Server *ServerRemove(Server *server);

/* ---- Plug-in modules --------------------------------------------------------
**
** A plug-in module is a file of a module folder (or one named to
** HostAddModule) that the module loaders of class "loader2" open: on this
** platform the loader "$OPAL" (opalmod.h), which takes an ELF image and
** enters it through _IKxModule_Create.  The module object answers "module2"
** and the tag list; its "server" entries become module servers.  A module
** is loaded once and stays loaded until the host shuts down (or
** ServerUnloadModule drops its object).
**
** The module folder is the system path "module" at start-up.  The folders
** scanned are the configuration's list "Extensions64/AutoScan" ("module:"
** always among them); the result of a scan (each module server with its
** module path, "direct" flag and tags) is kept under "Extensions64/Server"
** with the date of each folder under "Extensions64/ScanTime".  When the
** configuration is read (its load pass) and every folder still has its
** date, the servers come from there and no module is loaded until one of
** its servers is allocated; otherwise the folders are scanned again (only
** direct servers survive from the cache).  Every file of a scanned folder
** whose name does not contain ".pdb" or ".PDB" is offered to the loaders.
** In safe mode (ConfigGetSafeMode) no folder is scanned.
*/

/* HostAddModule's callback: each server registered, with its flag word. */
typedef void (*HostModuleFunc)(Server *server, uint32_t flags);

/* The flag word of a module server. */
#define HOST_MODSERVER_STALE  1u /* not found again by the last cache read or scan */
#define HOST_MODSERVER_DIRECT 4u /* added by HostAddModule with direct set; kept through rescans */

/*
** HostAddModule: loads the module at path (absolute, or relative to the
** module folder; stored relative to the module folder when it lies below
** it) and registers the servers its module object lists, calling
** callback(server, flag word) for each when given; direct marks them
** direct.  The number of servers registered; -3 when no module record
** could be made (a null or empty path, before start-up), -2 when the
** module is loaded already, -1 when it did not load ("could not load
** module %s\n" at level 1).  Never raises.
** HostPathSet: sets the module folder (a copy).  HostPathGet: its text.
*/
BREVIK_API int32_t HostAddModule(const char *path, HostModuleFunc callback, int32_t direct);
BREVIK_API void HostPathSet(const char *folder);
BREVIK_API const char *HostPathGet(void);

/*
** UpdateModule: marks the module-object kind of the module2 server name for
** a fresh read of its servers and forces a full rebuild.  0 (also when the
** server has no module-object kind yet); a missing module2 server prints
** the failed-check line and raises 0x80000017.
*/
BREVIK_API KxResult UpdateModule(const char *name);

/* ---- Lookups -------------------------------------------------------------------
**
** Each settles the registry first (see the top of this header: off the
** main thread with changes pending they raise 0x84100003).  A class is an
** alias or GUID text resolved with GUIDClass; an unknown class has no
** servers.  During a tag refresh on the calling thread lookups answer null.
*/

/*
** HostLookupServer: the listed server of that class and name, or null.
** With ask set the missing-server hook may add it: while the hook answers
** non-zero the registry is settled and searched again, at most 16 times.
** HostTestServer: 1 when listed, else 0 (never asks the hook).
** HostNumServers: the number of listed servers of the class.
** ServerByIndex: the index-th server of the class in server order; null out
** of range.  ServerGetIndex: the index of the named server, or -1.
*/
BREVIK_API Server *HostLookupServer(const char *className, const char *name, int32_t ask);
BREVIK_API int32_t HostTestServer(const char *className, const char *name);
BREVIK_API int32_t HostNumServers(const char *className);
BREVIK_API Server *ServerByIndex(const char *className, int32_t index);
BREVIK_API int32_t ServerGetIndex(const char *className, const char *name);

/* HostScanServers: callback(data, server) for every listed server in server order. */
BREVIK_API void HostScanServers(void *unused, HostScanFunc callback, void *data);

/* HostMissingFunc: installs (null: removes) the missing-server hook. */
BREVIK_API void HostMissingFunc(HostMissingHook hook, void *data);

/*
** HostManageClass: installs manager (replacing one) for the class; calls it
** for every settled server of the class, then once with null when the
** class has a listed server.  Later, each newly settled server of the class
** is passed to it, followed by one call with null.
*/
BREVIK_API void HostManageClass(const char *className, HostClassManager manager);

/* ---- Allocation -------------------------------------------------------------- */

/*
** ServerAllocateErr: a new instance of the server (one reference) through
** *out and 0, or the failure code with *out null (0x80000003 for a null
** server; 0x80000000 when a built-in's allocate function gave null).
** Prints "ALLOC %s:%s\n" on the channel "plugin" when it prints.
** ServerAllocate: the instance; the failure is raised.
** ServerAllocateIfc: the instance's interface iid (null: the server's
** class), one reference; the instance's own reference is dropped; raises
** when the instance lacks it.
*/
BREVIK_API KxResult ServerAllocateErr(Server *server, XObject *out);
BREVIK_API XObject ServerAllocate(Server *server);
BREVIK_API XObject ServerAllocateIfc(Server *server, const GUID *iid);

/* ---- Accessors ----------------------------------------------------------------
**
** Those that read tags first make them current: a server whose tags are
** read on first use is allocated once (and released) to read them.
*/

/* ServerName: the name; ServerClass: the class's name (GUIDGetName). */
BREVIK_API const char *ServerName(Server *server);
BREVIK_API const char *ServerClass(Server *server);

/*
** ServerUserName: the tag "server.username" through the user-name function
** when one is installed (as it is otherwise); the name when the tag is
** missing or empty.  HostSetUsernameFunc: installs (null: removes) it.
*/
BREVIK_API const char *ServerUserName(Server *server);
BREVIK_API void HostSetUsernameFunc(HostUserNameFunc fn);

/*
** ServerGetInfoTag: the value of the first tag of that name, or null.
** ServerTagCount: the number of tags.  ServerTagByIndex: the value of the
** index-th tag (insertion order) and its name through name (may be null);
** null out of range.
*/
BREVIK_API const char *ServerGetInfoTag(Server *server, const char *name);
BREVIK_API int32_t ServerTagCount(Server *server);
BREVIK_API const char *ServerTagByIndex(Server *server, int32_t index, const char **name);

/*
** ServerModule: the stored path of the server's module, null for servers
** without one.  ServerUnloadModule: releases the object of the server's
** module so that the next allocation loads it again; the module record,
** or null.
*/
BREVIK_API const char *ServerModule(Server *server);
BREVIK_API Module *ServerUnloadModule(Server *server);

/* ---- Host lists ------------------------------------------------------------------
**
** A host list keeps live instances of the servers of one class, most
** recently successful first.  A list is not locked: it belongs to one
** thread at a time.
**
** HostListCreate: an empty list for the class (alias or GUID text; an
**   unknown class gives a list that never offers anything).  Raises
**   0x80000002.
** HostListDestroy: the remove function on each entry's client data, the
**   release of each instance, then the list.  Null does nothing.
** HostListSetData: the data and remove functions and their user data.
** HostListGetData: the client data of the server's idle entry, made by the
**   data function on first request; null when it has no idle entry.
** HostListFind: the instance of the server's first idle entry, or of a new
**   entry allocated now (kept by the list: no reference for the caller);
**   the entry's allocation failure is raised, every call.
** HostListLookup: the server of the list's class by name (the hook asked
**   only with ask), then as HostListFind; null for an unknown class or
**   server.
** HostListTScan: offers instances to callback(data, server, instance):
**   first the list's idle entries of its class with an instance, front to
**   back, then every other listed server of the class in registry order
**   (allocating entries as needed), each only when filter (may be null)
**   accepts it; HOSTLIST_STOP ends the scan, HOSTLIST_FRONT also moves the
**   entry to the front.  The entry is busy during its callback, so a nested
**   scan of the same list makes a second entry for it.  A failure raised in
**   a callback passes to the caller once the entry is idle again.
** HostListScan: HostListTScan without a filter.
*/
BREVIK_API HostList *HostListCreate(const char *className);
BREVIK_API void HostListDestroy(HostList *list);
BREVIK_API void HostListSetData(HostList *list, HostListDataFunc dataFn, HostListRemoveFunc removeFn,
                                void *data);
BREVIK_API void *HostListGetData(HostList *list, Server *server);
BREVIK_API XObject HostListFind(HostList *list, Server *server);
BREVIK_API XObject HostListLookup(HostList *list, const char *name, int32_t ask);
BREVIK_API void HostListScan(HostList *list, HostListScanFunc callback, void *data);
BREVIK_API void HostListTScan(HostList *list, HostListFilterFunc filter, HostListScanFunc callback,
                              void *data);

/* ---- Loaders --------------------------------------------------------------------
**
** Loaders are kept per thread in a host list of "loader2", so the loader
** that read the last file is asked first next time.  A thread needs a
** thread record of the thread layer (MTStartup, or a thread it started).
** Loaders not tagged thread-safe run under the loader lock.
*/

/*
** LoaderFindAny: offers the file to every loader whose "loader.classList"
** names one of the classes (null-terminated names; one without a class
** prints the failed-check line "Loading, no class:"), in this thread's list
** order; the first that recognises it (slot 3) is current while
** callback(data, job) runs, then its cleanup (slot 6) runs.  A loader that
** gave no target class must list exactly one class (else 0x80000009); one
** whose class has no class GUID gives 0x80000015.  1 when a loader
** recognised the file and the callback succeeded (that loader is then
** tried first on this thread); 0 when every recognise failed, the callback
** failed, or no loader lists a wanted class (0x80000017).  Loads nest up
** to 8 deep on a thread; a ninth raises 0x8000001a.  Failures raised by the
** scan pass to the caller's frame.
** LoaderFind: the same with one class.
*/
BREVIK_API int32_t LoaderFindAny(const char *fileName, const char *const *classes,
                                 LoaderClientFunc callback, void *data, XObject monitor);
BREVIK_API int32_t LoaderFind(const char *fileName, const char *className,
                              LoaderClientFunc callback, void *data, XObject monitor);

/*
** For the client callback, on the current job of this thread:
** LoaderLoadObject: the loader makes the object (slot 4); its code becomes
**   the job's result; the object (one reference), or null.
** LoaderLoadData: the loader loads into object (slot 5); the code becomes
**   the job's result and is returned.
** LoaderFormat: the loader's format, else the loader server's name.
** LoaderLoadCurrent: the current loader interface (no reference).
** Each answers null (0x80000000) without a current job.
*/
BREVIK_API XObject LoaderLoadObject(void);
BREVIK_API KxResult LoaderLoadData(XObject object);
BREVIK_API const char *LoaderFormat(void);
BREVIK_API XObject LoaderLoadCurrent(void);

/*
** LoaderDefineTarget: appends a load target of class cls; alternate (an
** alias or GUID text, may be null) is the class an old-style loader names.
** Raises 0x80000002.
*/
BREVIK_API void LoaderDefineTarget(const GUID *cls, const char *alternate,
                                   LoaderTargetCreateFunc create, LoaderTargetFinishFunc finish);

/*
** LoaderReadOptions: the options object (slot 7) of the loader name of
** this thread's list, read from stream through its ValueStream slot 4 when
** it offers one; one reference, or null on any failure.
*/
BREVIK_API XObject LoaderReadOptions(const char *name, BlkRead stream);

/* ---- Savers ------------------------------------------------------------------------ */

/*
** SaverVerify: 1 when the saver of the format can save the object (its
** verify succeeds or answers 0x80000001), else 0.  A failure (no saver:
** 0x80000017, the allocation, the verify) is stored in message (unless it
** holds a failure already); without message it is raised.
** SaverSave: saves through the format's saver: sends 0x40001 with the file
** name as given, allocates the saver (failure raised), calls save with the
** local file name, sends 0x40002.  1 when the saver's code is no failure;
** the code through code (may be null).  An unknown format: 0x80000017, 0,
** no event.
** SaverForceOverwrite: 1 when the saver's "saver.overwrite" does not begin
** with "0"; 0 without the tag or the saver.
** SaverNumFormats, SaverFormatName, SaverFormatUserName, SaverFormatIndex:
** the savers whose first "saver.outClass" names the class (compared by
** class), in registry order: their number; the name and user name of the
** n-th (null past the end); the index of the named one, or -1.
*/
BREVIK_API int32_t SaverVerify(const char *format, XObject object, XObject message);
BREVIK_API int32_t SaverSave(const char *fileName, const char *format, XObject object,
                             XObject monitor, KxResult *code);
BREVIK_API int32_t SaverForceOverwrite(const char *format);
BREVIK_API int32_t SaverNumFormats(const char *className);
BREVIK_API const char *SaverFormatName(const char *className, int32_t n);
BREVIK_API const char *SaverFormatUserName(const char *className, int32_t n);
BREVIK_API int32_t SaverFormatIndex(const char *className, const char *format);

BREVIK_END_DECLS

#endif
