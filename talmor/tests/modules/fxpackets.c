/*
** The packet effects' test module: "packetEffect" servers as a plug-in
** writes them.  Every call of the engine reaches these objects through
** their method table.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/plug.h>

#include "fxpackets.h"

/* Serves several "packetEffect" servers from one method table: the server number stored in each
   object picks the effect table and the behaviour. FxTestDefine defines the packet and registers
   the factories; AllocFx then makes an object holding one reference, and the release that reaches
   zero frees it. Get and Set both go through Reached, which records the call in gFxTest before
   deciding whether to refuse it, so refused calls count too. */
FxTestCounts gFxTest;

const char FxTestSharedTypeName[] = "percent";

enum { FX_NOIFC, FX_SURFACE, FX_SCENE, FX_ORPHAN };

typedef struct FxEffect {
  const char *name, *typeName;
  uint32_t type;
} FxEffect;

/* An entry's position is its effect index. Reached refuses index 1 of this table and FxGet and
   FxSet treat index 1 as three floats, so reordering entries here or in kScene changes behaviour. */
static const FxEffect kSurface[] = {
    {"fx.shared", FxTestSharedTypeName, 0x30}, {"fx.failing", "float", 0x30}, {"", "float", 0x30}};
static const FxEffect kScene[] = {
    {"fx.shared", "distance", 0x31}, {"fx.sceneColor", "angle", 0x31}, {"diffColor", "float", 0x30}};
static const FxEffect kOrphan[] = {{"fx.orphan", "float", 0x30}};

typedef struct FxObject {
  XObjectPair pair; /* first: the object is the address of the pair */
  int32_t refs;
  int32_t server;
} FxObject;

static FxObject *Self(XObject self) { return (FxObject *)self; }

static const FxEffect *Effects(int32_t server, int32_t *count) {
  switch (server) {
  case FX_SURFACE:
    *count = 3;
    return kSurface;
  case FX_SCENE:
    *count = 3;
    return kScene;
  case FX_ORPHAN:
    *count = 1;
    return kOrphan;
  default:
    *count = 0;
    return NULL;
  }
}

/* A successful query hands out the same object with one more reference, which the caller must
   release. FX_NOIFC objects refuse even the packet effect interface, and a refusal clears *out. */
static KxResult FxQuery(XObject self, const GUID *iid, XObject *out) {
  if (Self(self)->server != FX_NOIFC &&
      GUIDCompare(iid, GUIDLookup(PACKETEFFECT_IID_TEXT)) == 0) {
    Self(self)->refs++;
    *out = self;
    return 0;
  }
  *out = NULL;
  return (KxResult)0x80000004u;
}

static int32_t FxAddRef(XObject self) { return ++Self(self)->refs; }

static int32_t FxRelease(XObject self) {
  /* The count is kept in a local because the object may be freed before the return. */
  int32_t n = --Self(self)->refs;
  if (n == 0) {
    gFxTest.live--;
    free(Self(self));
  }
  return n;
}

static KxResult FxPacket(XObject self, const char **packet) {
  *packet = Self(self)->server == FX_ORPHAN ? FXTEST_MISSING : FXTEST_PACKET;
  return 0;
}

static int32_t FxCount(XObject self) {
  int32_t n;
  Effects(Self(self)->server, &n);
  return n;
}

static KxResult FxByIndex(XObject self, int32_t index, const char **name, const char **typeName,
                          uint32_t *type) {
  int32_t n;
  const FxEffect *e = Effects(Self(self)->server, &n);
  /* An index outside 0 to n - 1 fails and leaves the three outputs untouched. */
  if (index < 0 || index >= n)
    return (KxResult)0x80000000u;
  *name = e[index].name;
  *typeName = e[index].typeName;
  *type = e[index].type;
  return 0;
}

/* Records the call; 0 for "fx.failing". */
static int32_t Reached(XObject self, int32_t index, FxTestPacket *p, void *item) {
  gFxTest.calls++;
  gFxTest.lastServer = Self(self)->server;
  gFxTest.lastIndex = index;
  gFxTest.lastItem = item;
  if (Self(self)->server == FX_SURFACE && index == 1)
    return 0;
  /* Only accepted calls stamp the packet, so serials can skip: if call 2 is refused, calls 1 and 3
     leave serials 1 and 3. */
  p->serial = gFxTest.calls;
  return 1;
}

static int32_t FxGet(XObject self, int32_t index, void *packet, float *value, void *item) {
  FxTestPacket *p = (FxTestPacket *)packet;
  if (!Reached(self, index, p, item))
    return 0;
  /* Index 1 fills three floats, so the caller's buffer must hold them; other indices write one.
     With value[0] at 0.25, index 0 gives 0.25 from FX_SURFACE and 100.25 from FX_SCENE. */
  if (index == 1)
    memcpy(value, p->value, sizeof p->value);
  else
    value[0] = p->value[0] + (Self(self)->server == FX_SCENE ? 100.0f : 0.0f);
  return 1;
}

static int32_t FxSet(XObject self, int32_t index, void *packet, const float *value, void *item) {
  FxTestPacket *p = (FxTestPacket *)packet;
  if (!Reached(self, index, p, item))
    return 0;
  /* A one-float Set leaves value[1] and value[2] alone. Set does not subtract the 100 that Get
     adds for FX_SCENE. */
  memcpy(p->value, value, (index == 1 ? 3 : 1) * sizeof(float));
  return 1;
}

static XCOMMethod gFxMethods[8] = {
    (XCOMMethod)FxQuery, (XCOMMethod)FxAddRef, (XCOMMethod)FxRelease, (XCOMMethod)FxPacket,
    (XCOMMethod)FxCount, (XCOMMethod)FxByIndex, (XCOMMethod)FxGet,    (XCOMMethod)FxSet};

/* Each element equals its own index. The array is static because Add registers a pointer into it,
   which AllocFx reads whenever an object is made. */
static const int32_t kServers[] = {FX_NOIFC, FX_SURFACE, FX_SCENE, FX_ORPHAN};

static XObject AllocFx(void *data, Server *server) {
  FxObject *o = (FxObject *)calloc(1, sizeof *o);
  (void)server;
  if (!o)
    return NULL;
  o->pair.methods = gFxMethods;
  o->pair.instance = o;
  o->refs = 1;
  o->server = *(const int32_t *)data;
  gFxTest.live++;
  return &o->pair;
}

static XObject AllocNothing(void *data, Server *server) {
  (void)data;
  (void)server;
  return NULL;
}

static int32_t Add(const char *name, int32_t which, const char *category) {
  Server *s = HostAddBuiltIn("packetEffect", name, AllocFx, (void *)&kServers[which]);
  return s && HostAddTag(s, TXFX_CATEGORY_TAG, category);
}

int32_t FxTestDefine(void) {
  VPacketDefine("sample", FXTEST_PACKET, NULL, (int32_t)sizeof(FxTestPacket));
  /* The chain stops at the first failure and gives 0; servers registered before it are not removed
     here. */
  return HostAddBuiltIn("packetEffect", "fx0.noalloc", AllocNothing, NULL) != NULL &&
         Add("fx0.noifc", FX_NOIFC, "scene") && Add("fx1.surface", FX_SURFACE, "surface") &&
         Add("fx2.scene", FX_SCENE, "scene") && Add("fx3.orphan", FX_ORPHAN, "surface");
}
