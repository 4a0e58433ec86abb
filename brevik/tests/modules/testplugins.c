/*
** The test plug-in module "testplugins" (see testplugins.h): loaders,
** savers and a value kind offered through a module object, written in C
** against the public headers.  Its objects are foreign objects of the
** component model: an array of interface pairs whose second word points
** back to the object.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <brevik/plug.h>

#include "testplugins.h"

/* Provides loaders, savers and a counter value by server name, and records how they are called.
   ModuleInstance turns a name from gServerEntries into a heap Obj whose method table depends on
   that name, while ModuleTags hands out static tag lists without making an instance. A loader
   first recognises a file and keeps its path, then NewDoc reads that file into a document, which
   the savers can write out again. Recognise and cleanup calls go to a per-thread log; object and
   overlap counts are shared by all threads and changed atomically. */
#define EXPORT __attribute__((visibility("default")))

static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
static const GUID kLoader2 = {0x7711F608, 0xB8FF, 0x48BF, {0x81, 0xED, 0xCE, 0xBD, 0xE5, 0x4D, 0x34, 0xDE}};
static const GUID kOldLoader = {0x73333A41, 0x3C0A, 0x4B0E, {0xA7, 0xC5, 0xD7, 0x66, 0x09, 0x82, 0x7A, 0x2D}};
static const GUID kSaver = {0x75AD8F36, 0x5B69, 0x413B, {0xA7, 0x7B, 0x5A, 0x78, 0xD3, 0x9A, 0xEF, 0x51}};
static const GUID kValue2 = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};
static const GUID kTextRaw = {0x5CB3EEDB, 0xE4E0, 0x499E, {0xB0, 0xBA, 0xA7, 0xFB, 0x51, 0xBA, 0xBE, 0x3C}};
static const GUID kLoadInfo = {0x4CA8BE1A, 0x6ADE, 0x4F93, {0x99, 0xF6, 0x1F, 0x0E, 0xFC, 0x8A, 0x58, 0x1E}};
static const GUID kTestDoc = TESTDOC_GUID_VALUE;
static const GUID kDocIfc = TESTDOC_IFC_VALUE;

/* ---- Logs ----------------------------------------------------------------- */

static __thread char tLog[2048];
/* Length of the text in tLog without its closing zero, and the place where the next entry starts. */
static __thread size_t tLogLength;
/* Counts heap objects only: NewObj adds one and the last ObjRelease takes it away. The module and
   the tag lists are static and do not show up here. */
static int32_t gLive;     /* objects alive */
static int32_t gInside;   /* loaderB recognises running */
static int32_t gOverlaps; /* loaderB recognises that found another running */

/* Appends an entry such as "rec:loaderA;", which is 12 characters. If an entry does not fit whole,
   tLogLength stays as it was, so the next call writes over the cut text and the length never runs
   past the buffer. */
static void Log(const char *verb, const char *name) {
  int n = snprintf(tLog + tLogLength, sizeof tLog - tLogLength, "%s:%s;", verb, name);
  if (n > 0 && tLogLength + (size_t)n < sizeof tLog)
    tLogLength += (size_t)n;
}

/* The buffer belongs to the calling thread, so calls made on other threads are not in it, and the
   text changes with the next Log on this thread. */
EXPORT const char *TestPluginsThreadLog(void) { return tLog; }
/* Clears the log of the calling thread only. */
EXPORT void TestPluginsClearLog(void) {
  tLog[0] = 0;
  tLogLength = 0;
}
EXPORT int32_t TestPluginsOverlaps(void) { return __atomic_load_n(&gOverlaps, __ATOMIC_SEQ_CST); }
EXPORT int32_t TestPluginsLive(void) { return __atomic_load_n(&gLive, __ATOMIC_SEQ_CST); }

/* ---- Objects ---------------------------------------------------------------- */

#define MAX_IFCS 2

/* Common layout for every object here; which of the later fields matter depends on the method
   table in pairs. name and entries are borrowed pointers that must outlive the object, whereas
   path and text are its own storage. */
typedef struct Obj {
  XObjectPair pairs[MAX_IFCS];
  const GUID *iids[MAX_IFCS];
  int count;
  int32_t refs;
  int isStatic;
  const char *name;             /* server name */
  const HostTagEntry *entries;  /* tag lists */
  int32_t entryCount;
  char path[1024];              /* loaders: the recognised file */
  char text[1024];              /* docs */
  int32_t value;                /* counters */
} Obj;

static Obj *Self(XObject self) { return (Obj *)self->instance; }

/* Compares contents, not addresses, so an identifier from another library matches too. A null
   never matches. */
static int SameGuid(const GUID *a, const GUID *b) { return a && b && memcmp(a, b, sizeof *a) == 0; }

static int32_t ObjAddRef(XObject self) { return __atomic_add_fetch(&Self(self)->refs, 1, __ATOMIC_SEQ_CST); }

/* The value returned by the atomic subtraction decides, so only the one caller that reaches zero
   frees the object. o must not be read after that, which is why the result is kept in n. */
static int32_t ObjRelease(XObject self) {
  Obj *o = Self(self);
  int32_t n = __atomic_sub_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
  if (n == 0 && !o->isStatic) {
    __atomic_sub_fetch(&gLive, 1, __ATOMIC_SEQ_CST);
    free(o);
  }
  return n;
}

/* All interfaces of an object share refs, so a reference gained through one pair may be released
   through another. */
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

/* The caller must stay within MAX_IFCS, since no check is made here. The counter, with its value
   and text interfaces, fills both places. */
static void AddIfc(Obj *o, const GUID *iid, XCOMMethod *methods) {
  o->pairs[o->count].methods = methods;
  o->pairs[o->count].instance = o;
  o->iids[o->count] = iid;
  o->count++;
}

/* A heap object with one reference; its first interface. */
static Obj *NewObj(const char *name) {
  /* The zeroed memory gives count 0 for AddIfc and empty path and text buffers. */
  Obj *o = (Obj *)calloc(1, sizeof *o);
  if (!o)
    return NULL;
  o->refs = 1;
  /* Only the pointer is kept, so name has to be a lasting text; ModuleInstance passes the one from
     gServerEntries for this reason. */
  o->name = name;
  __atomic_add_fetch(&gLive, 1, __ATOMIC_SEQ_CST);
  return o;
}

/* ---- Tag lists ---------------------------------------------------------------- */

static int32_t TagCount(XObject self) { return Self(self)->entryCount; }

/* Copies the entry out, though its texts still belong to the static table. A bad index leaves out
   alone. */
static KxResult TagEntry(XObject self, int32_t index, HostTagEntry *out) {
  Obj *o = Self(self);
  if (index < 0 || index >= o->entryCount)
    return (KxResult)0x80000015u;
  *out = o->entries[index];
  return 0;
}

static XCOMMethod gTagListMethods[] = {BASE, (XCOMMethod)TagCount, (XCOMMethod)TagEntry};

/* Defines an entry array and a static Obj that answers only the tag list. It starts with one
   reference of its own and is marked static, so releasing it never frees it. The entry count comes
   from the array size, and the macro leaves the final semicolon to its user. */
#define TAGS(var, ...)                                              \
  static const HostTagEntry var##Entries[] = {__VA_ARGS__};         \
  static Obj var = {.pairs = {{gTagListMethods, &var}}, .iids = {&kTagList}, .count = 1,    \
                    .refs = 1, .isStatic = 1, .entries = var##Entries,                        \
                    .entryCount = (int32_t)(sizeof var##Entries / sizeof var##Entries[0])}

/* One loader naming two classes in a single value, separated by a space; saverZ below instead
   repeats the key for each class. */
TAGS(gMultiTags, {"server.username", "Multi", NULL}, {"loader.classList", "testdoc otherdoc", NULL},
     {"loader.dosPattern", "*.multi", NULL});
TAGS(gLoaderATags, {"server.username", "Doc A", NULL}, {"loader.classList", "testdoc", NULL},
     {"loader.dosPattern", "*.tda", NULL}, {"loader.threadsafe", "Yes", NULL});
TAGS(gLoaderBTags, {"loader.classList", "testdoc", NULL}, {"loader.dosPattern", "*.tdb", NULL},
     {"loader.threadsafe", "No", NULL});
TAGS(gOldTags, {"loader.classList", "testdoc", NULL}, {"loader.dosPattern", "*.old", NULL});
TAGS(gSaverXTags, {"server.username", "Doc X", NULL}, {"saver.outClass", "testdoc", NULL},
     {"saver.dosType", "*.tdx", NULL}, {"saver.overwrite", "1", NULL});
TAGS(gSaverYTags, {"saver.outClass", "otherdoc", NULL}, {"saver.dosType", "*.tdy", NULL},
     {"saver.overwrite", "0", NULL});
/* saver.outClass occurs twice with another key between, so a reader that stops at the first match
   sees only "testdoc". */
TAGS(gSaverZTags, {"saver.outClass", "testdoc", NULL}, {"saver.dosType", "*.tdz", NULL},
     {"saver.outClass", "otherdoc", NULL});

/* ---- Docs ---------------------------------------------------------------------- */

static const char *DocText(XObject self) { return Self(self)->text; }
/* A document's name field holds the name of the loader that made it, as passed to NewDoc. */
static const char *DocLoader(XObject self) { return Self(self)->name; }

static XCOMMethod gDocMethods[] = {BASE, (XCOMMethod)DocText, (XCOMMethod)DocLoader};

/* Builds a document with one reference from the whole file, mark included. loader is stored as a
   pointer; it is a static server name, so the document may outlive its loader. */
static KxResult NewDoc(const char *path, const char *loader, XObject *out) {
  *out = NULL;
  FILE *f = fopen(path, "rb");
  if (!f)
    return (KxResult)0x80000017u;
  Obj *o = NewObj(loader);
  /* The file is already open here and has to be closed on this way out too. */
  if (!o) {
    fclose(f);
    return (KxResult)0x80000002u;
  }
  /* Reads at most 1023 bytes and leaves room for the closing zero, so longer files are cut. */
  size_t n = fread(o->text, 1, sizeof o->text - 1, f);
  o->text[n] = 0;
  fclose(f);
  AddIfc(o, &kDocIfc, gDocMethods);
  *out = &o->pairs[0];
  return 0;
}

/* ---- Loaders ---------------------------------------------------------------------- */

/* 1 when the file begins with one of the four-byte marks. */
static int Begins(const char *path, const char *marks) {
  /* Not a terminated string, so it may only be compared by length. */
  char head[4];
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  size_t n = fread(head, 1, 4, f);
  fclose(f);
  /* marks is a row of four-byte groups, and its length must be a multiple of four for the step to
     land on the end. "AAAAMMMM" is tried as "AAAA", then as "MMMM". A file shorter than four bytes
     skips the loop. */
  for (const char *m = marks; n == 4 && *m; m += 4)
    if (memcmp(head, m, 4) == 0)
      return 1;
  return 0;
}

/* One function serves all the new-style loaders and tells them apart by server name. It logs the
   attempt before reading the file, so refusals are logged as well. */
static KxResult LoaderRecognise(XObject self, const char *file, XObject loadInfo) {
  Obj *o = Self(self);
  Log("rec", o->name);
  int b = strcmp(o->name, "loaderB") == 0;
  if (b) {
    /* The count includes this call, so a result above 1 means another loaderB call is still
       between here and the matching subtraction. */
    if (__atomic_add_fetch(&gInside, 1, __ATOMIC_SEQ_CST) > 1)
      __atomic_add_fetch(&gOverlaps, 1, __ATOMIC_SEQ_CST);
    /* Holds the call open for at least 200 microseconds, so that calls running in parallel have a
       real chance to meet. */
    usleep(200);
  }
  /* "AAAA" is accepted by both loader0multi and loaderA, so which of them gets such a file depends
     on the order they are asked in. */
  const char *marks = strcmp(o->name, "loader0multi") == 0 ? "AAAAMMMM" : b ? "BBBB" : "AAAA";
  int yes = Begins(file, marks);
  /* Comes before the refusal below, so that gInside falls on both ways out. */
  if (b)
    __atomic_sub_fetch(&gInside, 1, __ATOMIC_SEQ_CST);
  if (!yes)
    return (KxResult)0x80000017u;
  /* Stored only on success; LoaderInstance reads the file again from this path. */
  snprintf(o->path, sizeof o->path, "%s", file);
  /* Only loaderA reports a format. It calls through loadInfo at once, so loadInfo must not be null
     here; an object that yields no load information interface is accepted without a format. */
  if (strcmp(o->name, "loaderA") == 0) {
    XObject info = NULL;
    XCOM_METHOD(loadInfo, 0, XCOMQueryFunc)(loadInfo, &kLoadInfo, &info);
    if (info) {
      XCOM_METHOD(info, LOADERINFO_SLOT_SETFORMAT, LoaderInfoSetFormatFunc)(info, "FormatA");
      /* Gives back the reference gained by the query; slot 2 is Release. */
      XCOM_METHOD(info, 2, XCOMReleaseFunc)(info);
    }
  }
  return 0;
}

/* Needs a successful recognise on the same object first. After LoaderCleanup the path is empty and
   opening it fails. */
static KxResult LoaderInstance(XObject self, XObject loadInfo, XObject monitor, XObject *out) {
  return NewDoc(Self(self)->path, Self(self)->name, out);
}

static KxResult NotImplemented(XObject self) { return (KxResult)0x80000001u; }

/* Logs under the same name as the recognise call, so the log shows the order of the two for each
   loader. */
static void LoaderCleanup(XObject self) {
  Log("clean", Self(self)->name);
  Self(self)->path[0] = 0;
}

static KxResult LoaderOptions(XObject self, XObject *out) {
  *out = NULL;
  return 0;
}

static XCOMMethod gLoaderMethods[] = {BASE, (XCOMMethod)LoaderRecognise, (XCOMMethod)LoaderInstance,
                                      (XCOMMethod)NotImplemented, (XCOMMethod)LoaderCleanup,
                                      (XCOMMethod)LoaderOptions};

/* The old-style loader. */
static KxResult OldRecognise(XObject self, OldLoadInfo *info) {
  Obj *o = Self(self);
  Log("rec", o->name);
  if (!Begins(info->file, "OOOO"))
    return (KxResult)0x80000017u;
  /* The path is kept in the loader too, because OldInstance reads it from there and not from info. */
  snprintf(o->path, sizeof o->path, "%s", info->file);
  /* Results go back through fields of info. They point to static data of this library, so the
     caller has nothing to free, but the library must stay loaded while they are used. */
  info->targetClass = &kTestDoc;
  info->flagA = 1;
  info->format = "OldFormat";
  return 0;
}

/* Takes the path from the last successful OldRecognise on this object. */
static KxResult OldInstance(XObject self, OldLoadInfo *info, XObject *out) {
  return NewDoc(Self(self)->path, Self(self)->name, out);
}

static void OldCleanup(XObject self, OldLoadInfo *info, void *options) {
  Log("clean", Self(self)->name);
}

static XCOMMethod gOldLoaderMethods[] = {BASE, (XCOMMethod)OldRecognise, (XCOMMethod)OldInstance,
                                         (XCOMMethod)NotImplemented, (XCOMMethod)OldCleanup,
                                         (XCOMMethod)LoaderOptions};

/* ---- Savers ----------------------------------------------------------------------- */

static KxResult SaverVerifyDoc(XObject self, XObject object, XObject message) {
  /* saverZ declines every object before looking at it, with the same code as NotImplemented; its
     save method still works when called. */
  if (strcmp(Self(self)->name, "saverZ") == 0)
    return (KxResult)0x80000001u;
  XObject doc = NULL;
  /* The query serves as a type test: an object that answers the document interface can be saved.
     The reference it yields is released at once, as nothing is read from the document here. */
  if (object)
    XCOM_METHOD(object, 0, XCOMQueryFunc)(object, &kDocIfc, &doc);
  if (!doc)
    return (KxResult)0x80000003u;
  XCOM_METHOD(doc, 2, XCOMReleaseFunc)(doc);
  return 0;
}

static KxResult SaverSaveDoc(XObject self, XObject object, const char *file, XObject monitor) {
  XObject doc = NULL;
  if (object)
    XCOM_METHOD(object, 0, XCOMQueryFunc)(object, &kDocIfc, &doc);
  if (!doc)
    return (KxResult)0x80000003u;
  /* The text lies inside the document object, so the reference on doc is held until the writing is
     over. */
  const char *text = XCOM_METHOD(doc, 3, TestDocTextFunc)(doc);
  FILE *f = fopen(file, "wb");
  /* Starts as failure and becomes 0 only when the file was opened and fputs succeeded. Both
     outcomes reach the release below. */
  KxResult code = (KxResult)0x80000000u;
  if (f) {
    if (fputs(text, f) >= 0)
      code = 0;
    fclose(f);
  }
  XCOM_METHOD(doc, 2, XCOMReleaseFunc)(doc);
  return code;
}

static XCOMMethod gSaverMethods[] = {BASE, (XCOMMethod)SaverVerifyDoc, (XCOMMethod)SaverSaveDoc};

/* ---- The counter value ---------------------------------------------------------------- */

static KxResult CounterCopy(XObject self, XObject other);

/* The counter behind another value object, null for any other object. */
static Obj *CounterOf(XObject other) {
  /* Recognises a counter by its method table: slot 4 is CounterCopy after the three base slots and
     one unimplemented one. The object passed must have at least five slots. The counter's own text
     interface has CounterSetText there and is not accepted. */
  return (other && other->methods[4] == (XCOMMethod)CounterCopy) ? Self(other) : NULL;
}

static KxResult CounterCopy(XObject self, XObject other) {
  Obj *from = CounterOf(other);
  if (!from)
    return (KxResult)0x80000003u;
  /* Copying a counter to itself is harmless, and on a refused source the value stays as it was. */
  Self(self)->value = from->value;
  return 0;
}

static KxResult CounterCompare(XObject self, XObject other, int32_t *out) {
  Obj *with = CounterOf(other);
  if (!with)
    return (KxResult)0x80000003u;
  /* Both values are read first and compared rather than subtracted, so far-apart numbers cannot
     overflow. With 3 and 5 the result is -1. */
  int32_t a = Self(self)->value, b = with->value;
  *out = a < b ? -1 : a > b ? 1 : 0;
  return 0;
}

static int32_t CounterStorage(XObject self) { return 1; }

static KxResult CounterSetInt(XObject self, int32_t value) {
  Self(self)->value = value;
  return 0;
}

static KxResult CounterSetNumber(XObject self, double value) {
  /* The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2. */
  Self(self)->value = (int32_t)value;
  return 0;
}

static KxResult CounterSetText(XObject self, const char *text) {
  char *end = NULL;
  long v = text ? strtol(text, &end, 10) : 0;
  /* If strtol finds no digits it leaves end at text, which tells "abc" from a real "0". Trailing
     characters are allowed, so "42abc" sets 42. A refused text leaves the value alone. */
  if (!text || end == text)
    return (KxResult)0x80000000u;
  Self(self)->value = (int32_t)v;
  return 0;
}

static XObject CounterWrapped(XObject self) { return NULL; }

static KxResult CounterGetText(XObject self, char *buffer, int32_t length) {
  /* A length of zero or less becomes size 0, so nothing is written and buffer is not touched. */
  int n = snprintf(buffer, (size_t)(length > 0 ? length : 0), "%d", (int)Self(self)->value);
  /* n excludes the closing zero, so length must be greater than n. The value 123 needs a length of
     4; with 3 the buffer holds "12" and the error code is returned. */
  return (n < 0 || n >= length) ? (KxResult)0x8000001eu : 0;
}

/* The slot number is the position in this table: integers are set through slot 10, numbers through
   12 and text through 14. CounterOf depends on CounterCopy staying in slot 4. */
static XCOMMethod gCounterMethods[] = {
    BASE,
    (XCOMMethod)NotImplemented, (XCOMMethod)CounterCopy,    (XCOMMethod)CounterCompare,
    (XCOMMethod)CounterStorage, (XCOMMethod)NotImplemented, (XCOMMethod)NotImplemented,
    (XCOMMethod)NotImplemented, (XCOMMethod)CounterSetInt,  (XCOMMethod)NotImplemented,
    (XCOMMethod)CounterSetNumber, (XCOMMethod)NotImplemented, (XCOMMethod)CounterSetText,
    (XCOMMethod)CounterWrapped,
};

static XCOMMethod gCounterTextMethods[] = {BASE, (XCOMMethod)CounterGetText, (XCOMMethod)CounterSetText};

/* ---- The module object ------------------------------------------------------------------- */

static const HostTagEntry gServerEntries[] = {
    {"server", "loader0multi", &kLoader2}, {"server", "loaderA", &kLoader2},
    {"server", "loaderB", &kLoader2},      {"server", "oldLoader", &kLoader2},
    {"server", "saverX", &kSaver},         {"server", "saverY", &kSaver},
    {"server", "saverZ", &kSaver},         {"server", "counter", &kValue2},
};

/* Only the static lists are named here. "counter" has none, so it gives null and ModuleTags
   answers with the not-implemented code. */
static Obj *TagsOf(const char *name) {
  static const struct {
    const char *name;
    Obj *tags;
  } table[] = {{"loader0multi", &gMultiTags}, {"loaderA", &gLoaderATags}, {"loaderB", &gLoaderBTags},
               {"oldLoader", &gOldTags},      {"saverX", &gSaverXTags},   {"saverY", &gSaverYTags},
               {"saverZ", &gSaverZTags}};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
    if (strcmp(table[i].name, name) == 0)
      return table[i].tags;
  return NULL;
}

/* The server names as static texts, so objects can keep them. */
static const char *ServerNamed(const char *name) {
  /* Returns the table's own pointer instead of the argument, whose storage belongs to the caller
     and may not last as long as the object. */
  for (size_t i = 0; i < sizeof gServerEntries / sizeof gServerEntries[0]; i++)
    if (strcmp(gServerEntries[i].value, name) == 0)
      return gServerEntries[i].value;
  return NULL;
}

static KxResult ModuleInstance(XObject self, const char *server, const char *guidText, XObject *out) {
  *out = NULL;
  const char *name = server ? ServerNamed(server) : NULL;
  if (!name)
    return (KxResult)0x80000017u;
  Obj *o = NewObj(name);
  if (!o)
    return (KxResult)0x80000002u;
  /* Listed under kLoader2 like the other loaders, but its object answers only kOldLoader. Its name
     does not begin with "loader", so without this branch it would end up as a counter. */
  if (strcmp(name, "oldLoader") == 0) {
    AddIfc(o, &kOldLoader, gOldLoaderMethods);
  } else if (strncmp(name, "loader", 6) == 0) {
    AddIfc(o, &kLoader2, gLoaderMethods);
  } else if (strncmp(name, "saver", 5) == 0) {
    AddIfc(o, &kSaver, gSaverMethods);
  } else {
    /* The value interface comes first, so it is the one returned; the text interface is reached by
       query. */
    AddIfc(o, &kValue2, gCounterMethods);
    AddIfc(o, &kTextRaw, gCounterTextMethods);
  }
  *out = &o->pairs[0];
  return 0;
}

static KxResult ModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  *out = NULL;
  Obj *tags = server ? TagsOf(server) : NULL;
  if (!tags)
    return (KxResult)0x80000001u;
  /* The list is shared between callers, and each gets a reference of its own to release. */
  ObjAddRef(&tags->pairs[0]);
  *out = &tags->pairs[0];
  return 0;
}

static int32_t ModuleCount(XObject self) {
  /* Derived from the table, so a new server is counted without a change here. It still needs a
     fitting branch in ModuleInstance and, if it has tags, a row in TagsOf. */
  return (int32_t)(sizeof gServerEntries / sizeof gServerEntries[0]);
}

static KxResult ModuleEntry(XObject self, int32_t index, HostTagEntry *out) {
  if (index < 0 || index >= ModuleCount(self))
    return (KxResult)0x80000015u;
  *out = gServerEntries[index];
  return 0;
}

static XCOMMethod gModuleMethods[] = {BASE, (XCOMMethod)ModuleInstance, (XCOMMethod)ModuleTags};
static XCOMMethod gModuleTagMethods[] = {BASE, (XCOMMethod)ModuleCount, (XCOMMethod)ModuleEntry};

/* The second interface lists servers through the same tag list identifier that server tags use,
   but with its own methods, so entries and entryCount stay unused here. */
static Obj gModule = {.pairs = {{gModuleMethods, &gModule}, {gModuleTagMethods, &gModule}},
                      .iids = {&kModule2, &kTagList}, .count = 2, .isStatic = 1,
                      .name = "testplugins"};

EXPORT XObject _IKxModule_Create(void) {
  /* Every call returns the one static object with another reference. Its count begins at zero, and
     reaching zero again frees nothing. */
  ObjAddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}
