/*
** The test module "recallsaver": a saver of layered images that writes no
** file but, while it saves, recalls pass 1 of stored frame 3 as the current
** frame buffer, as a saver that looks at another pass would.  Its module
** object offers one server, "recalllayers" of the class "saver", tagged as a
** layered-image saver.  Verify (slot 3) and Save (slot 4) answer 0; Save
** answers 0x80000000 when the recall fails.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <orvan/rdriver.h>

#define EXPORT __attribute__((visibility("default")))

#define E_FAILED ((KxResult)0x80000000u)
#define E_NOIFC  ((KxResult)0x80000004u)
#define E_RANGE  ((KxResult)0x80000015u)
#define E_UNKNOWN ((KxResult)0x80000017u)

static const GUID kModule2 = {0x4DB9C543, 0xB192, 0x4EDD, {0xA6, 0x5D, 0xDD, 0x01, 0x2F, 0xC2, 0x74, 0x16}};
static const GUID kTagList = {0x5582E0EE, 0xD682, 0x47BC, {0xBF, 0x3D, 0xFB, 0x14, 0xD5, 0x99, 0x48, 0xC1}};
/* HOST_SAVER_GUID */
static const GUID kSaver = {0x75AD8F36, 0x5B69, 0x413B, {0xA7, 0x7B, 0x5A, 0x78, 0xD3, 0x9A, 0xEF, 0x51}};

typedef struct Obj {
  XObjectPair pairs[2];
  const GUID *iids[2];
  int count;
  int32_t refs;
} Obj;

static KxResult Query(XObject self, const GUID *iid, XObject *out) {
  Obj *o = (Obj *)self->instance;
  for (int i = 0; i < o->count; i++)
    if (memcmp(iid, o->iids[i], sizeof *iid) == 0) {
      __atomic_add_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
      *out = &o->pairs[i];
      return 0;
    }
  *out = NULL;
  return E_NOIFC;
}

static int32_t AddRef(XObject self) {
  return __atomic_add_fetch(&((Obj *)self->instance)->refs, 1, __ATOMIC_SEQ_CST);
}

static int32_t Release(XObject self) {
  return __atomic_sub_fetch(&((Obj *)self->instance)->refs, 1, __ATOMIC_SEQ_CST);
}

#define BASE (XCOMMethod)Query, (XCOMMethod)AddRef, (XCOMMethod)Release

static KxResult Verify(XObject self, XObject object, XObject message) {
  (void)self, (void)object, (void)message;
  return 0;
}

static KxResult SaveFile(XObject self, XObject object, const char *file, XObject monitor) {
  (void)self, (void)object, (void)file, (void)monitor;
  return FrameRecall(NULL, 3, 1, 0, NULL) ? 0 : E_FAILED;
}

static HostTagEntry gEntries[] = {{"server", "recalllayers", &kSaver},
                                  {"saver.outClass", LAYEREDIMAGE_ALIAS, NULL},
                                  {"saver.dosType", "lyr", NULL},
                                  {"server.username", "Recalling layers (test)", NULL}};

static int32_t TagCount(XObject self) {
  (void)self;
  return (int32_t)(sizeof gEntries / sizeof gEntries[0]);
}

static KxResult TagEntry(XObject self, int32_t index, HostTagEntry *out) {
  if (index < 0 || index >= TagCount(self))
    return E_RANGE;
  *out = gEntries[index];
  return 0;
}

static XCOMMethod gSaverMethods[] = {BASE, (XCOMMethod)Verify, (XCOMMethod)SaveFile};
static XCOMMethod gTagMethods[] = {BASE, (XCOMMethod)TagCount, (XCOMMethod)TagEntry};

static Obj gSaverObj = {.pairs = {{gSaverMethods, &gSaverObj}, {gTagMethods, &gSaverObj}},
                        .iids = {&kSaver, &kTagList},
                        .count = 2};
static Obj gTags = {.pairs = {{gTagMethods, &gTags}}, .iids = {&kTagList}, .count = 1};

static KxResult Hand(Obj *o, const char *server, XObject *out) {
  *out = NULL;
  if (!server || strcmp(server, "recalllayers") != 0)
    return E_UNKNOWN;
  AddRef(&o->pairs[0]);
  *out = &o->pairs[0];
  return 0;
}

static KxResult ModuleInstance(XObject self, const char *server, const char *guidText, XObject *out) {
  (void)self, (void)guidText;
  return Hand(&gSaverObj, server, out);
}

static KxResult ModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  (void)self, (void)cls;
  return Hand(&gTags, server, out);
}

static XCOMMethod gModuleMethods[] = {BASE, (XCOMMethod)ModuleInstance, (XCOMMethod)ModuleTags};

static Obj gModule = {.pairs = {{gModuleMethods, &gModule}, {gTagMethods, &gModule}},
                      .iids = {&kModule2, &kTagList},
                      .count = 2};

EXPORT XObject _IKxModule_Create(void) {
  AddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}
