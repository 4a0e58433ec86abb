/*
** The plug-in host: servers and their tags, the load-information object
** (unit plug).
**
** A server is one named implementation of an interface class (a GUID or an
** alias such as "loader2"); it carries string tags that describe it.  The
** engine's own units register built-in servers with HostAddBuiltIn, whose
** allocate function makes an instance on demand.
**
** This is a minimal version of the host: it keeps the built-in servers and
** their tags in memory, finds them by class and name and allocates them,
** and defines the load-information object that loaders fill in.  Module
** scanning, factory and module servers, the events of "plugin-database",
** class managers, the missing-server hook and the loader and saver searches
** are added by the host's own work.  Servers are registered and looked up
** during start-up on one thread; nothing here is locked.
*/
#ifndef BREVIK_PLUG_H
#define BREVIK_PLUG_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/guid.h"
#include "brevik/xcom.h"

/* A registered server (opaque). */
typedef struct Server Server;

/* The allocate function of a built-in server: a new instance holding one
** reference, or null when none can be made. */
typedef XObject (*HostAllocFunc)(void *data, Server *server);

/* Identifiers registered by HostStartup. */
#define HOST_HOSTSERVICE_GUID      "525802A6-BF5F-46E9-9863-C03B54A3D908"
#define HOST_MODULE2_GUID          "4DB9C543-B192-4EDD-A65D-DD012FC27416"
#define HOST_LOADER2_GUID          "7711F608-B8FF-48BF-81ED-CEBDE54D34DE"
#define HOST_SAVER_GUID            "75AD8F36-5B69-413b-A77B-5A78D39AEF51"
#define HOST_SERVICEEXTENSION_GUID "E7C6F1A2-2F31-4FA5-B2EF-421BE159D0D8"

/*
** The load-information object: object type "loader.info", interface
** LOADERINFO_GUID, made over a LoaderInfo record that the caller owns:
**
**     LoaderInfo info = {0};
**     XObject obj = XObjectAllocate(LOADERINFO_TYPE, &info, NULL);
**
** Slots after query, add reference and release:
**   3  test class (const GUID *cls, int32_t *index): 0 and the index of cls
**      in classes when the record wants it, else 1;
**   4  set class (const GUID *cls): the class the loader will make;
**   5  set flags (int32_t value): the loader's flags;
**   6  set format (const char *name): the format name (kept by pointer).
** Each setter marks its field as set in setFlags and returns 0.
*/
#define LOADERINFO_TYPE "loader.info"
#define LOADERINFO_GUID "4CA8BE1A-6ADE-4F93-99F6-1F0EFC8A581E"

#define LOADERINFO_SLOT_TESTCLASS 3
#define LOADERINFO_SLOT_SETCLASS  4
#define LOADERINFO_SLOT_SETFLAGS  5
#define LOADERINFO_SLOT_SETFORMAT 6

/* Bits of LoaderInfo.setFlags. */
#define LOADERINFO_SET_CLASS  1u
#define LOADERINFO_SET_FLAGS  2u
#define LOADERINFO_SET_FORMAT 4u

typedef struct LoaderInfo {
    const GUID *const *classes; /* wanted classes, null-terminated; may be null */
    const GUID *targetClass;    /* set by slot 4 */
    const char *format;         /* set by slot 6 */
    int32_t flags;              /* set by slot 5 */
    uint32_t setFlags;          /* LOADERINFO_SET_* */
} LoaderInfo;

typedef KxResult (*LoaderInfoTestClassFunc)(XObject self, const GUID *cls, int32_t *index);
typedef KxResult (*LoaderInfoSetClassFunc)(XObject self, const GUID *cls);
typedef KxResult (*LoaderInfoSetFlagsFunc)(XObject self, int32_t value);
typedef KxResult (*LoaderInfoSetFormatFunc)(XObject self, const char *name);

BREVIK_BEGIN_DECLS

/*
** HostStartup: counted start of the host.  The first call starts the
** object model, registers the aliases "hostservice", "module2", "loader2",
** "saver" and "serviceExtension" (the last four each their own class),
** defines "loader.info" and installs the platform's module loader
** (OPAL_InstallLoaders).  1 when started; 0 when a step failed (what was
** done is undone); a loader that cannot be installed fails with 0x80000018.
** HostShutdown: counted stop; the last call frees every server and stops
** the object model.
*/
BREVIK_API int32_t HostStartup(void);
BREVIK_API void HostShutdown(void);

/*
** HostAddBuiltIn: registers the built-in server name of the class named by
** className (an alias or GUID text) with its allocate function and data,
** or updates the one of that class and name (its tags are cleared, after
** "updating existing plugin %s : %s\n" at level 1).  A name that is no
** class prints the failed-check line "unknown server class:" (unit plug)
** and the server is kept under that GUID.  Returns the server; null when a
** failure was raised (an unknown name that is not a GUID text raises
** 0x80000017; out of memory 0x80000002) and could not be passed to the
** caller's frame.
*/
BREVIK_API Server *HostAddBuiltIn(const char *className, const char *name, HostAllocFunc alloc,
                                  void *data);

/*
** HostAddTag: adds the tag name = value to the server, replacing the value
** of every tag of that name.  1 when done; 0 for a null server, name or
** value, or when the call failed.
*/
BREVIK_API int32_t HostAddTag(Server *server, const char *name, const char *value);

/*
** HostLookupServer: the server of the class (alias or GUID text) with that
** name, or null.  The ask flag (for the missing-server hook) is accepted
** and not used yet.
*/
BREVIK_API Server *HostLookupServer(const char *className, const char *name, int32_t ask);

/* ServerGetInfoTag: the value of the server's first tag of that name, or null. */
BREVIK_API const char *ServerGetInfoTag(Server *server, const char *name);

/* ServerName: the server's name; ServerClass: its class's name. */
BREVIK_API const char *ServerName(Server *server);
BREVIK_API const char *ServerClass(Server *server);

/*
** ServerAllocate: a new instance of the server (one reference).  A null
** instance from the allocate function raises 0x80000000 into the caller's
** frame; so does a null server.  Null when the raise cannot be passed on.
*/
BREVIK_API XObject ServerAllocate(Server *server);

BREVIK_END_DECLS

#endif
