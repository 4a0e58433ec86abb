/*
** The test module "cmsmodule": a colour-mapping module standing in for the
** engine's "ocioserver", written in C against the public headers.  Its
** module object offers one server, "ocioserver" of the class
** "colormappingmodule".  Starting it (slot 3) asks the colour-mapping
** service for the configurations found, reports the colour spaces "sRGB"
** and "linear" for each (service slot 7) and registers a factory server of
** the class "colormapping" for each, named "<config>:<space>".  It reads no
** configuration file.
**
** A mapping converts the red, green and blue channels (alpha untouched):
** "sRGB" forward (direction 0) encodes linear values with the sRGB transfer
** curve, inverse decodes them; "linear" leaves them as they are.  Slots: 3
** set direction (0 or 1, else 0x80000003); 4 and 5 one pixel (const float
** *in, float *out, int32_t channels); 6 and 7 a line of RGBA floats in place
** (float *pixels, int32_t count).  Each slot counts its calls (exported
** CmsModuleCalls), and CmsModuleFailLines makes the line slots fail.
*/
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/colormgmt.h>
#include <brevik/plug.h>

#define EXPORT __attribute__((visibility("default")))

/* The first two are the interfaces of the module object, kFactory that of a factory server, and
   kService names the service that Start looks up. kModuleClass and kMappingClass differ in their
   first field alone (0x99D65C3D against 0x40D65C4F), so take care not to swap them. */
static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
static const GUID kFactory = {0x2431A79E, 0x3412, 0x4B0D, {0x98, 0x7D, 0x87, 0x54, 0x89, 0x46, 0x6C, 0x58}};
static const GUID kModuleClass = {0x99D65C3D, 0xD394, 0x40E2, {0xA7, 0x1A, 0xB1, 0x74, 0xE9, 0x71, 0xF4, 0x62}};
static const GUID kMappingClass = {0x40D65C4F, 0xD394, 0x40E2, {0xA7, 0x1A, 0xB1, 0x74, 0xE9, 0x71, 0xF4, 0x62}};
static const GUID kService = {0xC3E44FBC, 0x45C6, 0x47B5, {0xAA, 0xEE, 0xF0, 0xCC, 0x00, 0x2D, 0xD4, 0x74}};

/* Totals over all objects, indexed by slot number; indexes 0 and 1 stay zero because the BASE
   methods don't count. Nothing here resets them, so a caller measures by the difference between
   two readings. */
static int32_t gCalls[8];
static int32_t gFailLines;
/* Heap objects alive: NewObj adds one and the last Release takes it off. The static module object
   is not included. */
static int32_t gLive;

EXPORT int32_t CmsModuleCalls(int32_t slot) {
  return slot >= 0 && slot < 8 ? __atomic_load_n(&gCalls[slot], __ATOMIC_SEQ_CST) : -1;
}
EXPORT void CmsModuleFailLines(int32_t on) { __atomic_store_n(&gFailLines, on, __ATOMIC_SEQ_CST); }
EXPORT int32_t CmsModuleLive(void) { return __atomic_load_n(&gLive, __ATOMIC_SEQ_CST); }

static void Count(int slot) { __atomic_add_fetch(&gCalls[slot], 1, __ATOMIC_SEQ_CST); }

/* A bytewise compare is enough, since the GUID fields (4, 2, 2 and 8 bytes) leave no padding
   between them. */
static int SameGuid(const GUID *a, const GUID *b) { return memcmp(a, b, sizeof *a) == 0; }

/* ---- Objects: up to two interfaces, freed at the last release ---------------------------- */

typedef struct Obj {
  /* Each pair's instance points back to this Obj, so a method reaches the same state whichever
     interface it was called through. Entries below count are valid, and iids[i] names the
     interface of pairs[i]. */
  XObjectPair pairs[2];
  const GUID *iids[2];
  int count;
  /* One count for the whole object, shared by both interfaces. */
  int32_t refs;
  int isStatic;
  char name[256]; /* factory: "<config>:<space>"; mapping: the space */
  int32_t direction;
} Obj;

static Obj *ObjOf(XObject self) { return (Obj *)self->instance; }

/* Searches only the interfaces added with AddIfc. The reference is taken before the pair is handed
   out, and the caller owes a Release for it; an unknown interface leaves *out NULL and the count
   unchanged. */
static KxResult Query(XObject self, const GUID *iid, XObject *out) {
  Obj *o = ObjOf(self);
  for (int i = 0; i < o->count; i++)
    if (SameGuid(iid, o->iids[i])) {
      __atomic_add_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
      *out = &o->pairs[i];
      return 0;
    }
  *out = NULL;
  return (KxResult)0x80000004u;
}

static int32_t AddRef(XObject self) { return __atomic_add_fetch(&ObjOf(self)->refs, 1, __ATOMIC_SEQ_CST); }

static int32_t Release(XObject self) {
  Obj *o = ObjOf(self);
  int32_t left = __atomic_sub_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
  /* The decision rests on the value this thread's own decrement returned, so when several threads
     release at once just one of them sees 0 and frees. A static object may fall to 0 and be used
     again. */
  if (left == 0 && !o->isStatic) {
    free(o);
    __atomic_sub_fetch(&gLive, 1, __ATOMIC_SEQ_CST);
  }
  return left;
}

/* Fills slots 0 to 2, so it must come first in every method table; the entry right after it is
   slot 3. */
#define BASE (XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release

/* The caller owns the single starting reference. The zeroed memory also gives count 0, direction 0
   and isStatic 0, and the name is copied, cut to 255 characters if longer. */
static Obj *NewObj(const char *name) {
  Obj *o = (Obj *)calloc(1, sizeof *o);
  if (!o)
    return NULL;
  o->refs = 1;
  snprintf(o->name, sizeof o->name, "%s", name);
  __atomic_add_fetch(&gLive, 1, __ATOMIC_SEQ_CST);
  return o;
}

/* Needs count below 2, the size of both arrays. The first interface added becomes pairs[0], which
   the creating functions hand out. */
static void AddIfc(Obj *o, const GUID *iid, XCOMMethod *methods) {
  o->pairs[o->count].methods = methods;
  o->pairs[o->count].instance = o;
  o->iids[o->count] = iid;
  o->count++;
}

/* ---- Mappings ------------------------------------------------------------------------------- */

static float Encode(float c) {
  /* Values at or below the threshold, negative ones included, take the straight part, so powf
     never gets a negative base. For example 0.002 gives 0.02584, and 1.0 gives 1.055 - 0.055 =
     1.0. */
  return c <= 0.0031308f ? 12.92f * c : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
}

static float Decode(float c) {
  return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

/* Each channel is read before it is written and depends on no other, so in and out may be the same
   array, as Line passes them. Any name other than "sRGB" copies the values. */
static void Convert(const Obj *o, const float *in, float *out, int channels) {
  int srgb = strcmp(o->name, "sRGB") == 0;
  for (int c = 0; c < channels; c++)
    out[c] = (c < 3 && srgb) ? (o->direction ? Decode(in[c]) : Encode(in[c])) : in[c];
}

static KxResult SetDirection(XObject self, int32_t direction) {
  Count(3);
  /* A rejected value leaves the earlier direction in force, though the call is still counted. */
  if (direction != 0 && direction != 1)
    return (KxResult)0x80000003u;
  ObjOf(self)->direction = direction;
  return 0;
}

static KxResult Pixel(XObject self, const float *in, float *out, int32_t channels, int slot) {
  Count(slot);
  if (!in || !out || channels < 1 || channels > 4)
    return (KxResult)0x80000003u;
  /* Going through tmp lets out overlap in, even shifted by a channel. The check above keeps
     channels within its four floats. */
  float tmp[4];
  Convert(ObjOf(self), in, tmp, channels);
  memcpy(out, tmp, (size_t)channels * sizeof(float));
  return 0;
}

static KxResult Pixel4(XObject self, const float *in, float *out, int32_t channels) {
  return Pixel(self, in, out, channels, 4);
}
static KxResult Pixel5(XObject self, const float *in, float *out, int32_t channels) {
  return Pixel(self, in, out, channels, 5);
}

static KxResult Line(XObject self, float *pixels, int32_t count, int slot) {
  Count(slot);
  /* Tested before the loop, so a forced failure is counted but leaves the pixels as they were. */
  if (__atomic_load_n(&gFailLines, __ATOMIC_SEQ_CST))
    return (KxResult)0x80000000u;
  for (int32_t i = 0; i < count; i++)
    Convert(ObjOf(self), pixels + 4 * (size_t)i, pixels + 4 * (size_t)i, 4);
  return 0;
}

static KxResult Line6(XObject self, float *pixels, int32_t count) { return Line(self, pixels, count, 6); }
static KxResult Line7(XObject self, float *pixels, int32_t count) { return Line(self, pixels, count, 7); }

static XCOMMethod gMappingMethods[] = {BASE,
                                       (XCOMMethod)SetDirection,
                                       (XCOMMethod)Pixel4,
                                       (XCOMMethod)Pixel5,
                                       (XCOMMethod)Line6,
                                       (XCOMMethod)Line7};

/* ---- Factories: one "colormapping" server each ------------------------------------------------- */

static KxResult FName(XObject self, const char **out) {
  *out = ObjOf(self)->name;
  return 0;
}
static KxResult FClass(XObject self, GUID *out) {
  *out = kMappingClass;
  return 0;
}
static KxResult FModule(XObject self, const char **out) {
  *out = NULL;
  return 0;
}
static KxResult FTag(XObject self, const char *name, const char **out) {
  *out = NULL;
  return (KxResult)0x80000017u;
}
static KxResult FTagCount(XObject self, int32_t *out) {
  *out = 0;
  return 0;
}
static KxResult FTagByIndex(XObject self, int32_t index, const char **name, const char **value) {
  return (KxResult)0x80000015u;
}

static KxResult FSpawn(XObject self, XObject *out) {
  /* Splits at the last colon, so a configuration name may contain colons itself: "a:b:sRGB" gives
     the space "sRGB". Each spawn is a new mapping with its own direction, starting forward. */
  const char *space = strrchr(ObjOf(self)->name, ':');
  Obj *m = NewObj(space ? space + 1 : ObjOf(self)->name);
  if (!m)
    return (KxResult)0x80000002u;
  AddIfc(m, &kMappingClass, gMappingMethods);
  *out = &m->pairs[0];
  return 0;
}

static XCOMMethod gFactoryMethods[] = {BASE,
                                       (XCOMMethod)FName,
                                       (XCOMMethod)FName,
                                       (XCOMMethod)FClass,
                                       (XCOMMethod)FModule,
                                       (XCOMMethod)FTag,
                                       (XCOMMethod)FTagCount,
                                       (XCOMMethod)FTagByIndex,
                                       (XCOMMethod)FSpawn};

static void Register(const char *config, const char *space) {
  char name[256];
  snprintf(name, sizeof name, "%s:%s", config, space);
  Obj *f = NewObj(name);
  if (!f)
    return;
  AddIfc(f, &kFactory, gFactoryMethods);
  HostAddFactory(&f->pairs[0]); /* the host takes its own reference */
  /* Gives up the creation reference; from here the factory lives as long as others hold it. */
  Release(&f->pairs[0]);
}

/* ---- The "ocioserver" server ------------------------------------------------------------------------ */

static KxResult Start(XObject self) {
  /* Counted at index 2 although it sits in slot 3 of its table, which keeps index 3 for
     SetDirection. */
  Count(2);
  XObject svc = GlobalService(&kService);
  if (!svc)
    return (KxResult)0x80000017u;
  int32_t n = XCOM_METHOD(svc, CMSSVC_SLOT_COUNT, CMSSvcCountFunc)(svc);
  static const char *const kSpaces[] = {"sRGB", "linear"};
  /* Two configurations "a" and "b" yield four factories: a:sRGB, a:linear, b:sRGB and b:linear. A
     configuration without a name is skipped, and a count of zero still ends in success. */
  for (int32_t i = 0; i < n; i++) {
    const char *config = NULL;
    if (XCOM_METHOD(svc, CMSSVC_SLOT_NAME, CMSSvcTextFunc)(svc, i, &config) < 0 || !config)
      continue;
    for (int k = 0; k < 2; k++) {
      XCOM_METHOD(svc, CMSSVC_SLOT_ADDSPACE, CMSSvcAddSpaceFunc)(svc, config, kSpaces[k]);
      Register(config, kSpaces[k]);
    }
  }
  XObjectRelease(svc);
  return 0;
}

static XCOMMethod gServerMethods[] = {BASE, (XCOMMethod)Start};

/* ---- The module object -------------------------------------------------------------------------------- */

static HostTagEntry gEntries[] = {{"server", "ocioserver", &kModuleClass},
                                  {"server.username", "Test colour mapping", NULL}};

static KxResult ModuleInstance(XObject self, const char *server, const char *guidText, XObject *out) {
  *out = NULL;
  if (!server || strcmp(server, "ocioserver") != 0)
    return (KxResult)0x80000017u;
  Obj *o = NewObj(server);
  if (!o)
    return (KxResult)0x80000002u;
  AddIfc(o, &kModuleClass, gServerMethods);
  *out = &o->pairs[0];
  return 0;
}

/* Always refuses; the entries are served through the kTagList interface of the same object. */
static KxResult ModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  *out = NULL;
  return (KxResult)0x80000001u;
}

static int32_t ModuleCount(XObject self) {
  return (int32_t)(sizeof gEntries / sizeof gEntries[0]);
}

static KxResult ModuleEntry(XObject self, int32_t index, HostTagEntry *out) {
  if (index < 0 || index >= ModuleCount(self))
    return (KxResult)0x80000015u;
  *out = gEntries[index];
  return 0;
}

static XCOMMethod gModuleMethods[] = {BASE, (XCOMMethod)ModuleInstance, (XCOMMethod)ModuleTags};
static XCOMMethod gModuleTagMethods[] = {BASE, (XCOMMethod)ModuleCount, (XCOMMethod)ModuleEntry};

/* Starts with no references and is never freed, because isStatic is set: create takes the count to
   1, a release back to 0, and the next create finds the object intact. */
static Obj gModule = {.pairs = {{gModuleMethods, &gModule}, {gModuleTagMethods, &gModule}},
                      .iids = {&kModule2, &kTagList},
                      .count = 2,
                      .isStatic = 1,
                      .name = "cmsmodule"};

EXPORT XObject _IKxModule_Create(void) {
  /* Every call returns the same object with one more reference, which the caller must release. */
  AddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}
