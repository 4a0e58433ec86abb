/*
** The scan test modules (see scanmodule.h): one source, built as "alpha",
** with SCANMODULE_BETA as "beta", and with SCANMODULE_NAMED as alpha whose
** servers are named after its file (for the benchmark, which scans many
** copies).  Objects are foreign objects of
** the component model: interface pairs whose second word points back to
** the object.
*/
#ifdef SCANMODULE_NAMED
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/plug.h>

#include "scanmodule.h"

/* Offers a small set of named servers through a static module object that lives as long as the
   library. _IKxModule_Create hands out its first interface; ModuleCount and ModuleEntry list the
   servers, and ModuleInstance looks one up by name and builds a heap Obj for it. Such an Obj
   carries a loader or a thing interface plus a tag list filled by ServerTags. All interfaces of an
   Obj share one reference count, and the things report the module-wide gGlobals. A loader must
   recognise a file before it can make a thing from it. */
#define EXPORT __attribute__((visibility("default")))

static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
static const GUID kModuleObject = {0x7D30408C, 0x74AB, 0x4D87, {0xB7, 0x1C, 0xC6, 0x28, 0x08, 0x83, 0x86, 0x3C}};
static const GUID kLoader2 = {0x7711F608, 0xB8FF, 0x48BF, {0x81, 0xED, 0xCE, 0xBD, 0xE5, 0x4D, 0x34, 0xDE}};
static const GUID kScanThing = SCANTHING_CLASS_VALUE;
static const GUID kThingIfc = SCANTHING_IFC_VALUE;

#ifdef SCANMODULE_BETA
const char *ScanHelperText(void);
#endif

static int32_t gGlobals; /* "global" objects handed to the module or its instances */

/* ---- Objects ------------------------------------------------------------------- */

#define MAX_IFCS 4

/* One struct serves for the module, loaders and things. pairs[i] answers the interface iids[i],
   and each used pair points back to the Obj. At most three of the four pairs and four of the eight
   entries are used at present, so a server with more must respect both sizes. */
typedef struct Obj {
  XObjectPair pairs[MAX_IFCS];
  const GUID *iids[MAX_IFCS];
  int count;
  int32_t refs;
  int isStatic;
  char name[256];
  HostTagEntry entries[8];
  int32_t entryCount;
  char path[1024]; /* the loader: the file it recognised */
} Obj;

static Obj *Self(XObject self) { return (Obj *)self->instance; }

/* A null on either side counts as no match, so callers may pass an absent identifier. */
static int SameGuid(const GUID *a, const GUID *b) { return a && b && memcmp(a, b, sizeof *a) == 0; }

static int32_t ObjAddRef(XObject self) { return __atomic_add_fetch(&Self(self)->refs, 1, __ATOMIC_SEQ_CST); }

/* The static module object may drop to zero references and be handed out again; only objects from
   NewObj are freed. */
static int32_t ObjRelease(XObject self) {
  Obj *o = Self(self);
  int32_t n = __atomic_sub_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
  if (n == 0 && !o->isStatic)
    free(o);
  return n;
}

/* Searches the used pairs in order and returns the matching one with a new reference, which the
   caller must release. On a miss the output is null. */
static KxResult ObjQuery(XObject self, const GUID *iid, XObject *out) {
  Obj *o = Self(self);
  for (int i = 0; i < o->count; i++) {
    if (SameGuid(o->iids[i], iid)) {
      ObjAddRef(&o->pairs[i]);
      *out = &o->pairs[i];
      return 0;
    }
  }
  *out = NULL;
  return KXe_NOINTERFACE;
}

#define BASE (XCOMMethod)ObjQuery, (XCOMMethod)ObjAddRef, (XCOMMethod)ObjRelease

/* Does not check for a free pair: count must be below MAX_IFCS. The first interface added becomes
   pairs[0], the one handed to callers. */
static void AddIfc(Obj *o, const GUID *iid, XCOMMethod *methods) {
  o->pairs[o->count].methods = methods;
  o->pairs[o->count].instance = o;
  o->iids[o->count] = iid;
  o->count++;
}

/* Keeps the pointers, not copies of the texts, so key, value and cls must outlive the object.
   Nothing checks that a slot is left. */
static void AddEntry(Obj *o, const char *key, const char *value, const GUID *cls) {
  HostTagEntry e = {key, value, cls};
  o->entries[o->entryCount++] = e;
}

/* ---- Tag lists, the thing interface, the "global" object ----------------------------- */

static int32_t TagCount(XObject self) { return Self(self)->entryCount; }

/* Valid indexes run from 0 to entryCount - 1, and out is left untouched for others. */
static KxResult TagEntry(XObject self, int32_t index, HostTagEntry *out) {
  Obj *o = Self(self);
  if (index < 0 || index >= o->entryCount)
    return (KxResult)0x80000015u;
  *out = o->entries[index];
  return 0;
}

static XCOMMethod gTagListMethods[] = {BASE, (XCOMMethod)TagCount, (XCOMMethod)TagEntry};

static const char *ThingName(XObject self) { return Self(self)->name; }
static int32_t ThingGlobals(XObject self) { return __atomic_load_n(&gGlobals, __ATOMIC_SEQ_CST); }

static XCOMMethod gThingMethods[] = {BASE, (XCOMMethod)ThingName, (XCOMMethod)ThingGlobals};

/* Only counts the call: the object is neither stored nor given a reference. A null is refused and
   not counted. */
static KxResult TakeGlobal(XObject self, XObject global) {
  if (!global)
    return (KxResult)0x80000003u;
  __atomic_add_fetch(&gGlobals, 1, __ATOMIC_SEQ_CST);
  return 0;
}

static XCOMMethod gModuleObjectMethods[] = {BASE, (XCOMMethod)TakeGlobal};

/* calloc leaves count and entryCount at zero, as AddIfc and AddEntry need. The one reference
   belongs to whoever receives the object; the name is copied and cut at 255 characters. */
static Obj *NewObj(const char *name) {
  Obj *o = (Obj *)calloc(1, sizeof *o);
  if (!o)
    return NULL;
  o->refs = 1;
  snprintf(o->name, sizeof o->name, "%s", name);
  return o;
}

/* ---- The loader (alpha) ---------------------------------------------------------------- */

static KxResult LoaderRecognise(XObject self, const char *file, XObject loadInfo) {
  /* A file shorter than four bytes fails on n, so its partial head is never taken for a match. */
  char head[5] = {0};
  FILE *f = fopen(file, "rb");
  if (!f)
    return (KxResult)0x80000017u;
  size_t n = fread(head, 1, 4, f);
  fclose(f);
  if (n != 4 || memcmp(head, "ALPH", 4) != 0)
    return (KxResult)0x80000017u;
  /* Remembered for LoaderInstance, which gets no file name of its own. A later recognised file
     replaces it. */
  snprintf(Self(self)->path, sizeof Self(self)->path, "%s", file);
  return 0;
}

/* A thing named after the rest of the file's first line. */
static KxResult LoaderInstance(XObject self, XObject loadInfo, XObject monitor, XObject *out) {
  *out = NULL;
  char line[256] = {0};
  FILE *f = fopen(Self(self)->path, "rb");
  if (!f)
    return (KxResult)0x80000017u;
  /* A file with nothing to read gives an empty line, and so a thing with an empty name. */
  if (!fgets(line, sizeof line, f))
    line[0] = 0;
  fclose(f);
  line[strcspn(line, "\r\n")] = 0;
  /* Skips the four-byte mark: "ALPHdemo" followed by a newline gives the name "demo", and a bare
     "ALPH" gives an empty one. */
  Obj *o = NewObj(strlen(line) > 4 ? line + 4 : "");
  if (!o)
    return (KxResult)0x80000002u;
  AddIfc(o, &kThingIfc, gThingMethods);
  *out = &o->pairs[0];
  return 0;
}

static KxResult NotImplemented(XObject self) { return (KxResult)0x80000001u; }
static void LoaderCleanup(XObject self) { Self(self)->path[0] = 0; }

/* Success with a null output means there is no options object. */
static KxResult LoaderOptions(XObject self, XObject *out) {
  *out = NULL;
  return 0;
}

/* The position in the table is the slot number, so entries must keep their order; BASE fills slots
   0 to 2. */
static XCOMMethod gLoaderMethods[] = {BASE, (XCOMMethod)LoaderRecognise, (XCOMMethod)LoaderInstance,
                                      (XCOMMethod)NotImplemented, (XCOMMethod)LoaderCleanup,
                                      (XCOMMethod)LoaderOptions};

/* ---- The servers --------------------------------------------------------------------------- */

#if defined SCANMODULE_BETA
static const HostTagEntry gServers[] = {
    {"server", "betaThing", &kScanThing},
    {"server", "beta spaced", &kScanThing},
};
#elif defined SCANMODULE_NAMED
/* Named after the module's file: "<file>.loader" and "<file>.thing". */
static char gLoaderName[256], gThingName[256];
/* The entries point at the two buffers, so they show the names as soon as _IKxModule_Create has
   filled them. */
static HostTagEntry gServers[] = {
    {"server", gLoaderName, &kLoader2},
    {"server", gThingName, &kScanThing},
};
#else
static const HostTagEntry gServers[] = {
    {"server", "alphaLoader", &kLoader2},
    {"server", "alphaThing", &kScanThing},
};
#endif
/* Follows whichever table was compiled in, so lookup and listing adapt when a server is added;
   ServerTags chooses by index and must be adapted by hand. */
#define SERVERS ((int32_t)(sizeof gServers / sizeof gServers[0]))

/* The tags of the index-th server into its instance's tag list. */
static void ServerTags(Obj *o, int32_t index) {
#ifdef SCANMODULE_BETA
  if (index == 0) {
    /* The same key is entered twice on purpose of the tag set: both values stay in the list, in
       this order. */
    AddEntry(o, "thing.kind", "beta", NULL);
    AddEntry(o, "thing.kind", "second", NULL);
    AddEntry(o, "helper", ScanHelperText(), NULL);
  } else {
    AddEntry(o, "thing.kind", "spaced", NULL);
  }
#else
  if (index == 0) {
    AddEntry(o, "server.username", "Alpha Loader", NULL);
    AddEntry(o, "loader.classList", "scandoc", NULL);
    AddEntry(o, "loader.dosPattern", "*.alp", NULL);
    AddEntry(o, "loader.threadsafe", "Yes", NULL);
  } else {
    AddEntry(o, "thing.kind", "alpha", NULL);
    AddEntry(o, "server.username", SCANMODULE_ALPHA_USERNAME, NULL);
    AddEntry(o, "note", SCANMODULE_ALPHA_NOTE, NULL);
  }
#endif
}

static KxResult ModuleInstance(XObject self, const char *server, const char *guidText, XObject *out) {
  *out = NULL;
  int32_t i = 0;
  /* A null server matches no entry, so the loop runs to SERVERS and the not-found code is returned
     before server is used as a name. */
  while (i < SERVERS && (!server || strcmp(gServers[i].value, server) != 0))
    i++;
  if (i == SERVERS)
    return (KxResult)0x80000017u;
  Obj *o = NewObj(server);
  if (!o)
    return (KxResult)0x80000002u;
  /* The main interface is added first because pairs[0] is what the caller gets; the tag list is
     reached from there by query. The reference set by NewObj passes to the caller, so no AddRef
     follows. */
  if (SameGuid(gServers[i].cls, &kLoader2))
    AddIfc(o, &kLoader2, gLoaderMethods);
  else
    AddIfc(o, &kThingIfc, gThingMethods);
  AddIfc(o, &kTagList, gTagListMethods);
#ifdef SCANMODULE_BETA
  AddIfc(o, &kModuleObject, gModuleObjectMethods);
#endif
  ServerTags(o, i);
  *out = &o->pairs[0];
  return 0;
}

/* Gives no tags by server name; they come from the tag list of an instance. */
static KxResult ModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  *out = NULL;
  return (KxResult)0x80000001u;
}

static int32_t ModuleCount(XObject self) { return SERVERS; }

static KxResult ModuleEntry(XObject self, int32_t index, HostTagEntry *out) {
  if (index < 0 || index >= SERVERS)
    return (KxResult)0x80000015u;
  *out = gServers[index];
  return 0;
}

static XCOMMethod gModuleMethods[] = {BASE, (XCOMMethod)ModuleInstance, (XCOMMethod)ModuleTags};
static XCOMMethod gModuleTagMethods[] = {BASE, (XCOMMethod)ModuleCount, (XCOMMethod)ModuleEntry};

#ifdef SCANMODULE_BETA
/* Reference counts start at zero and isStatic keeps ObjRelease from freeing this storage. Each
   pair names gModule itself as its instance. */
static Obj gModule = {.pairs = {{gModuleMethods, &gModule}, {gModuleTagMethods, &gModule}},
                      .iids = {&kModule2, &kTagList}, .count = 2, .isStatic = 1, .name = "beta"};
#else
static Obj gModule = {.pairs = {{gModuleMethods, &gModule}, {gModuleTagMethods, &gModule},
                                {gModuleObjectMethods, &gModule}},
                      .iids = {&kModule2, &kTagList, &kModuleObject}, .count = 3, .isStatic = 1,
                      .name = "alpha"};
#endif

EXPORT XObject _IKxModule_Create(void) {
#ifdef SCANMODULE_NAMED
  Dl_info info;
  /* Passing its own address makes dladdr report the file this copy was loaded from, so copies get
     distinct servers: "/tmp/m7.so" gives "m7.so.loader" and "m7.so.thing". The test on the first
     character skips the work on later calls. */
  if (!gLoaderName[0] && dladdr((void *)_IKxModule_Create, &info) && info.dli_fname) {
    const char *slash = strrchr(info.dli_fname, '/');
    const char *file = slash ? slash + 1 : info.dli_fname;
    snprintf(gLoaderName, sizeof gLoaderName, "%s.loader", file);
    snprintf(gThingName, sizeof gThingName, "%s.thing", file);
  }
#endif
  /* Each call hands out the same object with one more reference. */
  ObjAddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}
