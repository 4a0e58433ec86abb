/*
** The plug-in host (unit plug).
**
** Minimal version: built-in servers with their tags kept in one list in
** memory, looked up by class and name, allocated through their allocate
** functions, and the "loader.info" object.  The host's own work completes
** it with the sorted registry, the server kinds, modules and scanning, host
** events and the loader and saver searches.
*/
#include "brevik/plug.h"

#include <string.h>

#include "brevik/db.h"
#include "brevik/gstring.h"
#include "brevik/heap.h"
#include "brevik/opalmod.h"
#include "brevik/ord.h"

typedef struct HostTag {
    struct HostTag *next;
    const char *name; /* interned, never freed here */
    char *value;      /* heap copy */
} HostTag;

struct Server {
    char *name;
    const GUID *cls;  /* registry pointer of the class */
    HostTag *tags;    /* in the order added */
    HostAllocFunc alloc;
    void *data;
};

static Ord servers;
static int32_t startCount;

/* ---- Server records ----------------------------------------------------- */

static void ClearTags(Server *server)
{
    HostTag *tag = server->tags;
    while (tag) {
        HostTag *next = tag->next;
        StringFree(tag->value);
        FreeHeap(tag, sizeof *tag);
        tag = next;
    }
    server->tags = NULL;
}

static void FreeServer(void *element)
{
    Server *server = (Server *)element;
    ClearTags(server);
    StringFree(server->name);
    FreeHeap(server, sizeof *server);
}

static void FreeServers(void)
{
    OrdFreeAll(&servers, FreeServer);
}

static Server *FindServer(const GUID *cls, const char *name)
{
    for (uint32_t i = 0; i < servers.count; i++) {
        Server *server = (Server *)servers.elements[i];
        if (GUIDCompare(server->cls, cls) == 0 && strcmp(server->name, name) == 0) return server;
    }
    return NULL;
}

Server *HostAddBuiltIn(const char *className, const char *name, HostAllocFunc alloc, void *data)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
    }
    if (!className || !name) DB_CHECK_FAILED("plug", KXe_BADARG, "server without class or name", "");
    const GUID *cls = GUIDClass(className);
    if (!cls) {
        cls = GUIDLookup(className);
        if (!cls) CkptRecover(KXe_NOTFOUND);
        DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "plug", (int)__LINE__, "unknown server class:",
                  GUIDGetName(cls));
    }
    Server *server = FindServer(cls, name);
    if (server) {
        DBLprintf(1, "updating existing plugin %s : %s\n", GUIDGetName(cls), name);
        ClearTags(server);
    } else {
        server = (Server *)StdAlloc(sizeof *server);
        CkptArm2PS(0, StdFreeArm, server, sizeof *server);
        server->name = StringCopy(name);
        CkptArm1(0, StringFreeArm, server->name);
        server->cls = cls;
        OrdAppend(&servers, server);
    }
    server->alloc = alloc;
    server->data = data;
    CkptEnd();
    return server;
}

int32_t HostAddTag(Server *server, const char *name, const char *value)
{
    if (!server || !name || !value) return 0;
    if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return 0;
    }
    HostTag *last = NULL;
    int found = 0;
    for (HostTag *tag = server->tags; tag; tag = tag->next) {
        last = tag;
        if (strcmp(tag->name, name) != 0) continue;
        char *copy = StringCopy(value);
        StringFree(tag->value);
        tag->value = copy;
        found = 1;
    }
    if (!found) {
        HostTag *tag = (HostTag *)StdAlloc(sizeof *tag);
        CkptArm2PS(0, StdFreeArm, tag, sizeof *tag);
        tag->name = GString(name);
        tag->value = StringCopy(value);
        if (last)
            last->next = tag;
        else
            server->tags = tag;
    }
    CkptEnd();
    return 1;
}

Server *HostLookupServer(const char *className, const char *name, int32_t ask)
{
    if (!className || !name) return NULL;
    const GUID *cls = GUIDClass(className);
    return cls ? FindServer(cls, name) : NULL;
}

const char *ServerGetInfoTag(Server *server, const char *name)
{
    if (!server || !name) return NULL;
    for (HostTag *tag = server->tags; tag; tag = tag->next)
        if (strcmp(tag->name, name) == 0) return tag->value;
    return NULL;
}

const char *ServerName(Server *server)
{
    return server ? server->name : NULL;
}

const char *ServerClass(Server *server)
{
    return server ? GUIDGetName(server->cls) : NULL;
}

XObject ServerAllocate(Server *server)
{
    XObject instance = (server && server->alloc) ? server->alloc(server->data, server) : NULL;
    if (!instance) CkptRecover(KXe_FAILED);
    return instance;
}

/* ---- The load-information object ---------------------------------------- */

static LoaderInfo *InfoOf(XObject self)
{
    return (LoaderInfo *)((XCOMInstance *)self->instance)->data;
}

static KxResult InfoTestClass(XObject self, const GUID *cls, int32_t *index)
{
    LoaderInfo *info = InfoOf(self);
    for (int32_t i = 0; info->classes && info->classes[i]; i++) {
        if (GUIDCompare(info->classes[i], cls) == 0) {
            if (index) *index = i;
            return 0;
        }
    }
    return 1;
}

static KxResult InfoSetClass(XObject self, const GUID *cls)
{
    LoaderInfo *info = InfoOf(self);
    info->targetClass = cls;
    info->setFlags |= LOADERINFO_SET_CLASS;
    return 0;
}

static KxResult InfoSetFlags(XObject self, int32_t value)
{
    LoaderInfo *info = InfoOf(self);
    info->flags = value;
    info->setFlags |= LOADERINFO_SET_FLAGS;
    return 0;
}

static KxResult InfoSetFormat(XObject self, const char *name)
{
    LoaderInfo *info = InfoOf(self);
    info->format = name;
    info->setFlags |= LOADERINFO_SET_FORMAT;
    return 0;
}

static XCOMMethod loaderInfoMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)InfoTestClass, (XCOMMethod)InfoSetClass,
    (XCOMMethod)InfoSetFlags,  (XCOMMethod)InfoSetFormat,
};

/* ---- Start and stop ----------------------------------------------------- */

int32_t HostStartup(void)
{
    if (startCount > 0) {
        startCount++;
        return 1;
    }
    if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return 0;
    }
    if (!XCOMStartup()) CkptRecover(KXe_FAILED);
    CkptArm0(0, XCOMShutdown);
    CkptArm0(0, FreeServers);
    GUIDSetAlias("hostservice", HOST_HOSTSERVICE_GUID);
    static const char *const classes[][2] = {
        {"module2", HOST_MODULE2_GUID},
        {"loader2", HOST_LOADER2_GUID},
        {"saver", HOST_SAVER_GUID},
        {"serviceExtension", HOST_SERVICEEXTENSION_GUID},
    };
    for (const auto &entry : classes) {
        GUIDSetAlias(entry[0], entry[1]);
        GUIDSetClass(NULL, entry[0]);
    }
    XCOMDefineObject(LOADERINFO_TYPE, NULL);
    XCOMAddInterface(LOADERINFO_TYPE, GUIDLookup(LOADERINFO_GUID), loaderInfoMethods);
    if (!OPAL_InstallLoaders()) CkptRecover(KXe_STARTUPFAILED);
    CkptEnd();
    startCount = 1;
    return 1;
}

void HostShutdown(void)
{
    if (startCount <= 0 || --startCount > 0) return;
    FreeServers();
    XCOMShutdown();
}
