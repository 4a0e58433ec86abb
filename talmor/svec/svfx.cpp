/*
** The texture-effect registry: defining effects, their category tags, the
** effect lists of each layer context with their caches, the default effect
** of each context, the bump and normal-map name tests, the output types of
** the shading contexts, and the texture-effect steps of the unit's start-up
** and shut-down.
**
** Effects are "textureEffect" servers.  Those defined here are also kept in
** one array sorted by name (ParloCompare), so that defining a name again
** (once per category) only finds it and extends its tag.  The records stay
** until the global clean-up, as the servers that point to them stay until
** the host shuts down; their types are released by SVecShutdown, which
** clears each record's type first.
*/
#include <string.h>

#include <brevik/config.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <parlo/compare.h>

#include "svec/svfxint.h"

SVecEffects gFX;

static const char *const kContexts[SVFX_CONTEXTS] = {"surface", "light",  "environment",
                                                     "output",  "scene",  "surfGen"};

int32_t SVecFX_Context(const char *category) {
  if (!category)
    return -1;
  for (int32_t i = 0; i < SVFX_CONTEXTS; i++)
    if (strcmp(category, kContexts[i]) == 0)
      return i;
  return -1;
}

/* ---- Category tags ------------------------------------------------------------------------ */

/*
** Adds category to the server's category tag unless the tag holds it: the
** old text, ";" and the category.  A server without the tag gets the
** category alone when untaggedGetsIt is set, else nothing.  Raises when the
** tag cannot be stored.
*/
void SVecFX_AddCategory(Server *server, const char *category, int untaggedGetsIt) {
  if (!category)
    return;
  const char *old = ServerGetInfoTag(server, TXFX_CATEGORY_TAG);
  if (old ? strstr(old, category) != NULL : !untaggedGetsIt)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const char *value = category;
  if (old) {
    size_t a = strlen(old), b = strlen(category);
    char *joined = (char *)StdAlloc(a + b + 2);
    CkptArm2PS(1, StdFreeArm, joined, a + b + 2);
    memcpy(joined, old, a);
    joined[a] = ';';
    memcpy(joined + a + 1, category, b + 1);
    value = joined;
  }
  if (!HostAddTag(server, TXFX_CATEGORY_TAG, value))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
}

/* ---- Definition -------------------------------------------------------------------------- */

static int CompareNameToRecord(const void *name, const void *record) {
  return ParloCompare((const char *)name, ServerName(((const TextureEffect *)record)->server));
}

static void FreeRecord(void *p) { FreeHeap(p, sizeof(TextureEffect)); }

/* Failure actions over a pending record or type: nothing once it is committed. */
static void FreePendingRecord(void *at) {
  TextureEffect *r = *(TextureEffect *volatile *)at;
  if (r)
    FreeRecord(r);
}

static void ReleasePendingType(void *at) { XObjectRelease(*(XObject volatile *)at); }

void TextureEffectDefine(const char *category, const char *name, XObject type,
                         const TextureEffectAccessors *accessors) {
  SVecFX_Define(category, name, type, accessors, 1);
}

void SVecFX_Define(const char *category, const char *name, XObject type,
                   const TextureEffectAccessors *accessors, int framed) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!name || !*name || !accessors || !gSV.running)
    SVEC_CHECK_FAILED(KXe_BADARG, "texture effect without name or accessors, or before start-up:",
                      name ? name : "(null)");
  int at = OrdSearch(&gFX.servers, name, CompareNameToRecord);
  if (at >= 0) {
    SVecFX_AddCategory(((TextureEffect *)gFX.servers.elements[at])->server, category, 1);
    CkptEnd();
    return;
  }
  TextureEffect *volatile pending = (TextureEffect *)StdAlloc(sizeof(TextureEffect));
  CkptArm1(0, FreePendingRecord, (void *)&pending);
  XObject volatile copy = type ? VTypeCopy(type) : VTypeAllocate("sample");
  CkptArm1(0, ReleasePendingType, (void *)&copy);
  if (!copy)
    CkptRecover(KXe_FAILED);
  VTypeAddPacket(copy, "texture.locator", VTYPE_READ);
  OrdIncrementMax(&gFX.types, 1);
  OrdIncrementMax(&gFX.records, 1);
  OrdIncrementMax(&gFX.servers, 1);
  TextureEffect *record = pending;
  record->accessors = accessors;
  record->framed = framed != 0;
  if (!GlobalListSetCleanup(FreeRecord, record))
    CkptRecover(KXe_OUTOFMEMORY);
  pending = NULL; /* the clean-up list's from here on */
  Server *server = HostAddBuiltIn("textureEffect", name, SVecFX_NewEffectWrapper, record);
  if (!server)
    CkptRecover(KXe_FAILED);
  record->type = copy;
  record->server = server;
  OrdAppend(&gFX.types, copy);
  OrdAppend(&gFX.records, record);
  OrdInsertX(&gFX.servers, record, ~at);
  copy = NULL; /* committed: a failure below leaves a valid effect without category */
  SVecFX_AddCategory(server, category, 1);
  CkptEnd();
}

XObject TextureEffectAllocate(const char *name) {
  if (!name || !*name || strcmp(name, TXFX_ALL) == 0)
    return NULL;
  XObject volatile object = NULL;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  Server *server = HostLookupServer("textureEffect", name, 0);
  XObject o = NULL;
  if (server && ServerAllocateErr(server, &o) < 0)
    o = NULL;
  object = o;
  CkptEnd();
  return object;
}

/* ---- Lists ---------------------------------------------------------------------------------- */

/* Which effects a list offers, by the server's category tag. */
enum { OFFER_LIST, OFFER_SCALAR, OFFER_INPUT, OFFER_TAGGED };

static int Offered(int rule, const char *category, const char *tag) {
  if (!tag)
    return 0;
  int has = strstr(tag, category) != NULL;
  switch (rule) {
    case OFFER_LIST:
      return has || (strcmp(category, "output") != 0 && strcmp(tag, "procedural") == 0);
    case OFFER_SCALAR:
      return has || strcmp(tag, "procedural") == 0;
    case OFFER_INPUT:
      if (strcmp(category, "surfGen") == 0)
        return has;
      return has || strstr(tag, "procedural") != NULL;
    default:
      return has;
  }
}

/* The type code of a server's effect, asked of an instance; 0 when none can be made. */
static int EffectCode(Server *server, uint32_t *code) {
  XObject instance = NULL;
  if (ServerAllocateErr(server, &instance) < 0 || !instance)
    return 0;
  XObject effect = XObjectQuery(instance, gFX.effectIID);
  XObjectRelease(instance);
  if (!effect)
    return 0;
  *code = XCOM_METHOD(effect, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(effect);
  XObjectRelease(effect);
  return 1;
}

enum { WANT_EXACT = 1, WANT_SCALAR = 2, WANT_INPUT = 4 };

/*
** Appends to out the user names of the effects offered by rule in
** category whose codes pass: with WANT_EXACT bits 0x10 and 0x20 as want10
** and want20 say, with WANT_SCALAR scalar codes only, with WANT_INPUT
** scalar codes with 0x10.  Servers in the host's order.  Raises.
*/
static int32_t Collect(int rule, const char *category, int want, int32_t want10, int32_t want20,
                       Ord *out) {
  int32_t n = HostNumServers("textureEffect");
  for (int32_t i = 0; i < n; i++) {
    Server *server = ServerByIndex("textureEffect", i);
    if (!server || !Offered(rule, category, ServerGetInfoTag(server, TXFX_CATEGORY_TAG)))
      continue;
    uint32_t code;
    if (!EffectCode(server, &code))
      continue;
    if ((want & WANT_EXACT) &&
        (((code & TXFX_LISTED) != 0) != (want10 != 0) ||
         ((code & TXFX_WRITABLE) != 0) != (want20 != 0)))
      continue;
    if ((want & (WANT_SCALAR | WANT_INPUT)) && !TXFX_IS_SCALAR(code))
      continue;
    if ((want & WANT_INPUT) && !(code & TXFX_LISTED))
      continue;
    OrdAppend(out, (void *)ServerUserName(server));
  }
  return (int32_t)out->count;
}

int32_t TextureEffectList(const char *category, int32_t want10, int32_t want20, void *unused,
                          Ord *out) {
  (void)unused;
  if (!out)
    return 0;
  if (!category)
    return (int32_t)out->count;
  return Collect(OFFER_LIST, category, WANT_EXACT, want10, want20, out);
}

int32_t TextureScalarEffectList(const char *category, int32_t want10, int32_t want20, Ord *out) {
  if (!out)
    return 0;
  if (!category)
    return (int32_t)out->count;
  return Collect(OFFER_SCALAR, category, WANT_EXACT | WANT_SCALAR, want10, want20, out);
}

int32_t TextureInputEffectList(const char *category, Ord *out) {
  if (!out)
    return 0;
  if (!category)
    return (int32_t)out->count;
  return Collect(OFFER_INPUT, category, WANT_INPUT, 0, 0, out);
}

static const char kAll[] = TXFX_ALL;

static int StartsWithAll(const Ord *list) {
  return list->count > 0 && strcmp((const char *)list->elements[0], kAll) == 0;
}

static void EmptyList(void *p) { OrdFree((Ord *)p); }

enum { FILL_ALL = 1, FILL_OUTPUT = 2 };

/*
** Fills an empty cache: "(all)" with FILL_ALL, the read-write effects of
** the category, then with FILL_OUTPUT those tagged "output".  A failure
** leaves it empty and is passed on (null when it cannot be).
*/
static Ord *Fill(Ord *list, const char *category, int what) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, EmptyList, list);
  if (what & FILL_ALL)
    OrdAppend(list, (void *)kAll);
  Collect(OFFER_LIST, category, WANT_EXACT, 1, 1, list);
  if (what & FILL_OUTPUT)
    Collect(OFFER_TAGGED, "output", WANT_EXACT, 1, 1, list);
  CkptEnd();
  return list;
}

Ord *TextureRWFXList(const char *category, int32_t withAll) {
  int32_t k = SVecFX_Context(category);
  if (k < 0)
    return NULL;
  Ord *list = &gFX.rwLists[k];
  if (list->count > 0 && (withAll != 0) != StartsWithAll(list))
    OrdFree(list);
  if (list->count > 0)
    return list;
  return Fill(list, category, withAll ? FILL_ALL : 0);
}

Ord *TextureGroupRWFXList(const char *category) {
  static const char *const kGroups[4] = {"surface", "light", "environment", "scene"};
  int k = -1;
  for (int i = 0; i < 4 && category; i++)
    if (strcmp(category, kGroups[i]) == 0)
      k = i;
  if (k < 0)
    return NULL;
  Ord *list = &gFX.groupLists[k];
  if (list->count > 0)
    return list;
  return Fill(list, category, FILL_ALL | (k == 0 ? FILL_OUTPUT : 0));
}

/* ---- Defaults and name tests ------------------------------------------------------------------ */

const char *TextureEffectDefault(const char *context) {
  int32_t k = SVecFX_Context(context);
  return k < 0 ? NULL : gFX.defaults[k];
}

void TextureEffectSetDefault(const char *context, const char *name) {
  int32_t k = SVecFX_Context(context);
  if (k < 0)
    return;
  char *copy = name ? StringCopy(name) : NULL;
  if (name && !copy)
    return;
  StringFree(gFX.defaults[k]);
  gFX.defaults[k] = copy;
}

static int32_t NameIn(const char *name, const char *const *names, int n) {
  for (int i = 0; name && i < n; i++)
    if (strcmp(name, names[i]) == 0)
      return 1;
  return 0;
}

int32_t IsKXsEffectBump(const char *name) {
  static const char *const kBump[] = {"bump", "bumpUE", "bumpUT"};
  return NameIn(name, kBump, 3);
}

int32_t IsKXsEffectNormal(const char *name) {
  static const char *const kNormal[] = {"normal", "normalUE", "normalUT", "normalCoat",
                                        "normalGLTF"};
  return NameIn(name, kNormal, 5);
}

/* ---- Shading-context output types ------------------------------------------------------------- */

static void ReleaseArm(void *p) { XObjectRelease((XObject)p); }

/* Makes the four output types under the unit lock; none on failure. */
static void MakeOutputTypes(void) {
  static const char *const kSurface[] = {"shade.output", "surfFlags", "displace",
                                         "sample.stencil"};
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return;
  }
  SVec_LockArmed();
  if (!gFX.outputsMade.load(std::memory_order_relaxed)) {
    XObject made[SVFX_OUTPUTS];
    for (int i = 0; i < SVFX_OUTPUTS; i++) {
      made[i] = VTypeSubAllocate("sample", NULL);
      if (!made[i])
        CkptRecover(KXe_FAILED);
      CkptArm1(0, ReleaseArm, made[i]);
    }
    for (const char *p : kSurface)
      VTypeAddPacket(made[SVFX_OUT_SURFACE], p, VTYPE_WRITE);
    VTypeAddPacket(made[SVFX_OUT_ENVIRONMENT], "environment.color", VTYPE_WRITE);
    VTypeAddPacket(made[SVFX_OUT_LIGHT], "light.color", VTYPE_WRITE);
    VTypeAddPacket(made[SVFX_OUT_SCENE], "animDeform", VTYPE_WRITE);
    for (int i = 0; i < SVFX_OUTPUTS; i++)
      gFX.outputs[i].store(made[i], std::memory_order_relaxed);
    gFX.outputsMade.store(1, std::memory_order_release);
  }
  CkptEnd();
}

XObject ShadeContextOutput(const char *context) {
  static const char *const kOutputs[SVFX_OUTPUTS] = {"surface", "environment", "light", "scene"};
  if (!gSV.running)
    return NULL;
  if (!gFX.outputsMade.load(std::memory_order_acquire))
    MakeOutputTypes();
  for (int i = 0; context && i < SVFX_OUTPUTS; i++)
    if (strcmp(context, kOutputs[i]) == 0)
      return gFX.outputs[i].load(std::memory_order_acquire);
  return NULL;
}

/* ---- Start-up and shut-down steps -------------------------------------------------------------- */

/* Step 16: the ten list caches and the packet-effect list start empty. */
void SVec_EffectListsInit(void) {
  OrdInit(&gFX.servers);
  OrdInit(&gFX.records);
  OrdInit(&gFX.types);
  OrdInit(&gFX.groupTypes);
  for (Ord &o : gFX.rwLists)
    OrdInit(&o);
  for (Ord &o : gFX.groupLists)
    OrdInit(&o);
  for (char *&d : gFX.defaults)
    d = NULL;
  for (auto &o : gFX.outputs)
    o.store(NULL, std::memory_order_relaxed);
  gFX.outputsMade.store(0, std::memory_order_relaxed);
  OrdInit(&gFX.packetEffects);
  gFX.pair = NULL;
  gFX.effectIID = GUIDLookup(TXTREFFECT_IID_TEXT);
  gFX.packetEffectIID = GUIDLookup(PACKETEFFECT_IID_TEXT);
}

static void DefineBuiltInQueued(void *data) {
  (void)data;
  TextureEffectsDefineBuiltIn();
}

/* Step 17: the built-in effects are defined when the configuration is enabled. */
void SVec_EffectsQueue(void) { ConfigWaitForEnable(DefineBuiltInQueued, NULL); }

/* Shut-down steps 1 to 5 but the render sample vector type. */
void SVec_EffectsRelease(void) {
  for (Ord &o : gFX.rwLists)
    OrdFree(&o);
  for (Ord &o : gFX.groupLists)
    OrdFree(&o);
  SVecFX_ReleaseGroupTypes();
  SVecFX_FreePacketEffects();
  for (auto &o : gFX.outputs)
    XObjectRelease(o.exchange(NULL));
  gFX.outputsMade.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < gFX.records.count; i++)
    ((TextureEffect *)gFX.records.elements[i])->type = NULL;
  OrdFree(&gFX.records);
  for (uint32_t i = 0; i < gFX.types.count; i++)
    XObjectRelease((XObject)gFX.types.elements[i]);
  OrdFree(&gFX.types);
  OrdFree(&gFX.servers);
  for (char *&d : gFX.defaults) {
    StringFree(d);
    d = NULL;
  }
}
