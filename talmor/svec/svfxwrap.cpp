/*
** Texture effects as component objects, and the packet effects of plug-ins.
**
** "txtrFX.wrapper" presents an effect defined by TextureEffectDefine
** through its accessor table; "packFX.wrapper" presents a packet effect,
** whose values live in a packet of a plug-in's own and which the plug-in's
** "packetEffect" server reads and writes.  Both answer the "vectorType"
** interface with the effect's own type.  An instance's data is a 16-byte
** block whose first word is the effect's record; the block goes with the
** instance's last reference, the record stays.
**
** Calls of a framed effect (any defined through TextureEffectDefine, the
** built-in "thickness", which traces a ray, and every packet effect) run
** in a checkpoint frame per call, which costs some four times the call of
** a field accessor itself (svfx_bench); the other built-in accessors
** only read and write packets, never raise, and are called straight.
**
** A packet effect's packet is addressed through the checked address of the
** sample vector: a vector without that packet (or an effect whose packet
** was never defined) gets 0x80000000 and nothing is written.
*/
#include <string.h>

#include <brevik/heap.h>

#include "svec/svfxint.h"

#define SVFX_BLOCK 16 /* the instance data of both wrappers */

static inline void *RecordOf(XObject self) {
  return *(void **)((XCOMInstance *)self->instance)->data;
}

static void WrapperRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, SVFX_BLOCK);
}

/* A wrapper instance over record: one reference, or null. */
static XObject NewWrapper(const char *typeName, void *record) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  void **block = (void **)StdAlloc(SVFX_BLOCK);
  CkptArm2PS(0, StdFreeArm, block, SVFX_BLOCK);
  block[0] = record;
  XObject object = XObjectAllocate(typeName, block, NULL);
  if (!object)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return object;
}

XObject SVecFX_NewEffectWrapper(void *record, Server *server) {
  (void)server;
  return NewWrapper("txtrFX.wrapper", record);
}

XObject SVecFX_NewPacketWrapper(void *record, Server *server) {
  (void)server;
  return NewWrapper("packFX.wrapper", record);
}

/* ---- "txtrFX.wrapper" ---------------------------------------------------------------------- */

static uint32_t E_Type(XObject self) {
  return ((TextureEffect *)RecordOf(self))->accessors->type();
}

static const char *E_TypeName(XObject self) {
  return ((TextureEffect *)RecordOf(self))->accessors->typeName();
}

static KxResult E_Get(XObject self, GV *vector, float *value, void *item) {
  const TextureEffect *r = (const TextureEffect *)RecordOf(self);
  TextureEffectGetFunc get = r->accessors->get;
  if (!vector || !value)
    return KXe_BADARG;
  if (!get)
    return KXe_FAILED;
  if (!r->framed)
    return get(vector, value, item) ? 0 : KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t ok = get(vector, value, item);
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

/* A read-only effect (no set) fails without calling anything. */
static KxResult E_Set(XObject self, GV *vector, const float *value, void *item) {
  const TextureEffect *r = (const TextureEffect *)RecordOf(self);
  TextureEffectSetFunc set = r->accessors->set;
  if (!vector || !value)
    return KXe_BADARG;
  if (!set)
    return KXe_FAILED;
  if (!r->framed)
    return set(vector, value, item) ? 0 : KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t ok = set(vector, value, item);
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

static XCOMMethod gEffectMethods[7] = {
    NULL, NULL, NULL,
    (XCOMMethod)E_Type, (XCOMMethod)E_TypeName, (XCOMMethod)E_Get, (XCOMMethod)E_Set,
};

/* The vector-type slots forward to the effect's own type (none after SVecShutdown). */
static const char *ET_Category(XObject self) {
  XObject t = ((TextureEffect *)RecordOf(self))->type;
  return t ? XCOM_METHOD(t, VTYPE_SLOT_CATEGORY, VTypeCategoryMethod)(t) : NULL;
}

static uint32_t ET_Test(XObject self, int32_t index) {
  XObject t = ((TextureEffect *)RecordOf(self))->type;
  return t ? XCOM_METHOD(t, VTYPE_SLOT_TEST, VTypeTestMethod)(t, index) : 0;
}

static int32_t ET_Count(XObject self, uint32_t flags) {
  XObject t = ((TextureEffect *)RecordOf(self))->type;
  return t ? XCOM_METHOD(t, VTYPE_SLOT_COUNT, VTypeCountMethod)(t, flags) : 0;
}

static int32_t ET_ByIndex(XObject self, uint32_t flags, int32_t position, uint32_t *flagsOut) {
  XObject t = ((TextureEffect *)RecordOf(self))->type;
  return t ? XCOM_METHOD(t, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(t, flags, position, flagsOut)
           : 0;
}

static XCOMMethod gEffectTypeMethods[7] = {
    NULL, NULL, NULL,
    (XCOMMethod)ET_Category, (XCOMMethod)ET_Test, (XCOMMethod)ET_Count, (XCOMMethod)ET_ByIndex,
};

/* ---- "packFX.wrapper" ------------------------------------------------------------------------ */

static uint32_t P_Type(XObject self) { return ((PacketEffectRecord *)RecordOf(self))->code; }

static const char *P_TypeName(XObject self) {
  return ((PacketEffectRecord *)RecordOf(self))->typeName;
}

/* The effect's packet in the vector at its current level, or null. */
static void *PacketIn(const PacketEffectRecord *r, GV *vector) {
  return r->packetIndex >= 0 ? SVec_CheckedFast(vector, r->packetIndex) : NULL;
}

static KxResult P_Get(XObject self, GV *vector, float *value, void *item) {
  PacketEffectRecord *r = (PacketEffectRecord *)RecordOf(self);
  if (!vector || !value)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *packet = PacketIn(r, vector);
  int32_t ok = packet ? XCOM_METHOD(r->packetEffect, PKFX_SLOT_GET, PacketEffectGetMethod)(
                            r->packetEffect, r->index, packet, value, item)
                      : 0;
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

static KxResult P_Set(XObject self, GV *vector, const float *value, void *item) {
  PacketEffectRecord *r = (PacketEffectRecord *)RecordOf(self);
  if (!vector || !value)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *packet = PacketIn(r, vector);
  int32_t ok = packet ? XCOM_METHOD(r->packetEffect, PKFX_SLOT_SET, PacketEffectSetMethod)(
                            r->packetEffect, r->index, packet, value, item)
                      : 0;
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

static XCOMMethod gPacketMethods[7] = {
    NULL, NULL, NULL,
    (XCOMMethod)P_Type, (XCOMMethod)P_TypeName, (XCOMMethod)P_Get, (XCOMMethod)P_Set,
};

static const char *PT_Category(XObject self) {
  XObject t = ((PacketEffectRecord *)RecordOf(self))->type;
  return XCOM_METHOD(t, VTYPE_SLOT_CATEGORY, VTypeCategoryMethod)(t);
}

static uint32_t PT_Test(XObject self, int32_t index) {
  XObject t = ((PacketEffectRecord *)RecordOf(self))->type;
  return XCOM_METHOD(t, VTYPE_SLOT_TEST, VTypeTestMethod)(t, index);
}

static int32_t PT_Count(XObject self, uint32_t flags) {
  XObject t = ((PacketEffectRecord *)RecordOf(self))->type;
  return XCOM_METHOD(t, VTYPE_SLOT_COUNT, VTypeCountMethod)(t, flags);
}

static int32_t PT_ByIndex(XObject self, uint32_t flags, int32_t position, uint32_t *flagsOut) {
  XObject t = ((PacketEffectRecord *)RecordOf(self))->type;
  return XCOM_METHOD(t, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(t, flags, position, flagsOut);
}

static XCOMMethod gPacketTypeMethods[7] = {
    NULL, NULL, NULL,
    (XCOMMethod)PT_Category, (XCOMMethod)PT_Test, (XCOMMethod)PT_Count, (XCOMMethod)PT_ByIndex,
};

static const PacketEffectAccessors kPacketPair = {P_Get, P_Set};

VTypeRec *SVecFX_WrapperTypeRec(XObject object) {
  XObject t = NULL;
  if (object->methods == gEffectTypeMethods)
    t = ((TextureEffect *)RecordOf(object))->type;
  else if (object->methods == gPacketTypeMethods)
    t = ((PacketEffectRecord *)RecordOf(object))->type;
  return t ? SVec_TypeRec(t) : NULL;
}

/* ---- Start-up steps 10 and 12 ------------------------------------------------------------------ */

void SVec_DefineTextureEffectWrapper(void) {
  const GUID *effect = GUIDLookup(TXTREFFECT_IID_TEXT);
  if (!effect)
    CkptRecover(KXe_FAILED);
  XCOMDefineObject("txtrFX.wrapper", WrapperRef);
  XCOMAddInterface("txtrFX.wrapper", effect, gEffectMethods);
  XCOMAddInterface("txtrFX.wrapper", gSV.vtypeIID, gEffectTypeMethods);
}

void SVec_DefinePacketEffectWrapper(void) {
  const GUID *effect = GUIDLookup(TXTREFFECT_IID_TEXT);
  if (!effect)
    CkptRecover(KXe_FAILED);
  XCOMDefineObject("packFX.wrapper", WrapperRef);
  XCOMAddInterface("packFX.wrapper", effect, gPacketMethods);
  XCOMAddInterface("packFX.wrapper", gSV.vtypeIID, gPacketTypeMethods);
}

/* ---- Packet effects ------------------------------------------------------------------------------ */

static void FreePacketRecord(PacketEffectRecord *r) {
  XObjectRelease(r->type);
  XObjectRelease(r->packetEffect);
  StringFree(r->typeName);
  StringFree(r->name);
  StringFree(r->packet);
  FreeHeap(r, sizeof *r);
}

static void FreePendingPacketRecord(void *at) {
  PacketEffectRecord *r = *(PacketEffectRecord *volatile *)at;
  if (r)
    FreePacketRecord(r);
}

/* The tag of a server whose packet effect went with an earlier start. */
#define VACANT_TAG "packetEffect.vacant"

/* A vacant server's factory: no object. */
static XObject NoEffect(void *record, Server *server) {
  (void)record;
  (void)server;
  return NULL;
}

/* Whether a texture effect of this start took over the server (same name). */
static int TakenByTextureEffect(const Server *server) {
  for (uint32_t i = 0; i < gFX.records.count; i++)
    if (((const TextureEffect *)gFX.records.elements[i])->server == server)
      return 1;
  return 0;
}

/* Points the record's server at no record (its tags cleared), tagged vacant. */
static void VacateServer(const PacketEffectRecord *r) {
  if (!r->server || TakenByTextureEffect(r->server))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Server *server = HostAddBuiltIn("textureEffect", r->name, NoEffect, NULL);
  if (server)
    HostAddTag(server, VACANT_TAG, "1");
  CkptEnd();
}

void SVecFX_FreePacketEffects(void) {
  for (uint32_t i = 0; i < gFX.packetEffects.count; i++) {
    PacketEffectRecord *r = (PacketEffectRecord *)gFX.packetEffects.elements[i];
    VacateServer(r);
    FreePacketRecord(r);
  }
  OrdFree(&gFX.packetEffects);
}

void PacketEffectDefine(const char *category, const char *packet, int32_t index, const char *name,
                        const char *typeName, uint32_t type,
                        const PacketEffectAccessors *accessors, XObject packetEffect) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!name || !*name || !packet || !packetEffect || !gSV.running)
    SVEC_CHECK_FAILED(KXe_BADARG, "packet effect without name, packet or server, or before start-up:",
                      name ? name : "(null)");
  /* The first definition of a name wins; later ones only add their category.
  ** A vacant server (its effect went with an earlier start) is taken again. */
  Server *existing = HostLookupServer("textureEffect", name, 0);
  if (existing && !ServerGetInfoTag(existing, VACANT_TAG)) {
    SVecFX_AddCategory(existing, category, 0);
    CkptEnd();
    return;
  }
  PacketEffectRecord *volatile pending =
      (PacketEffectRecord *)StdAlloc(sizeof(PacketEffectRecord));
  CkptArm1(0, FreePendingPacketRecord, (void *)&pending);
  PacketEffectRecord *r = pending;
  r->accessors = accessors;
  r->code = type;
  r->index = index;
  r->name = StringCopy(name);
  r->packet = StringCopy(packet);
  r->typeName = StringCopy(typeName ? typeName : "");
  r->packetIndex = VPacketOffset("sample", packet);
  r->type = VTypeAllocate("sample");
  if (!r->type)
    CkptRecover(KXe_FAILED);
  VTypeAddPacket(r->type, packet, VTYPE_WRITE);
  r->packetEffect = XObjectAddRef(packetEffect);
  OrdIncrementMax(&gFX.packetEffects, 1);
  Server *server = HostAddBuiltIn("textureEffect", name, SVecFX_NewPacketWrapper, r);
  if (!server)
    CkptRecover(KXe_FAILED);
  r->server = server;
  OrdAppend(&gFX.packetEffects, r);
  pending = NULL; /* the list's from here on: a failure below leaves a valid effect */
  if (category && !HostAddTag(server, TXFX_CATEGORY_TAG, category))
    CkptRecover(KXe_OUTOFMEMORY);
  LogMessage(gSV.sampleLog, 1, "-> Texture effect defined: name = %s, custom packet = %s\n",
             r->name, r->packet);
  CkptEnd();
}

static void ReleaseArm(void *p) { XObjectRelease((XObject)p); }

void PacketEffectServerDefine(Server *server) {
  gFX.pair = &kPacketPair;
  XObject instance = NULL;
  if (!server)
    return;
  if (ServerAllocateErr(server, &instance) < 0 || !instance) {
    LogMessage(gSV.sampleLog, 1, "Packet effect server %s could not be made\n", ServerName(server));
    return;
  }
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    LogMessage(gSV.sampleLog, 1, "Packet effect server %s failed (%08x)\n", ServerName(server),
               (unsigned)code);
    return;
  }
  CkptArm1(1, ReleaseArm, instance);
  const char *category = ServerGetInfoTag(server, TXFX_CATEGORY_TAG);
  XObject effects = XObjectMorph(instance, gFX.packetEffectIID);
  CkptArm1(1, ReleaseArm, effects);
  const char *packet = NULL;
  KxResult code = XCOM_METHOD(effects, PKFX_SLOT_PACKET, PacketEffectPacketMethod)(effects, &packet);
  if (code < 0 || !packet)
    CkptRecover(code < 0 ? code : KXe_FAILED);
  LogMessage(gSV.sampleLog, 1, "Packet effect server = %s\n", ServerName(server));
  int32_t n = XCOM_METHOD(effects, PKFX_SLOT_COUNT, PacketEffectCountMethod)(effects);
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL, *typeName = NULL;
    uint32_t type = 0;
    if (XCOM_METHOD(effects, PKFX_SLOT_BYINDEX, PacketEffectByIndexMethod)(effects, i, &name,
                                                                           &typeName, &type) < 0 ||
        !name || !*name)
      continue;
    PacketEffectDefine(category, packet, i, name, typeName, type, gFX.pair, effects);
  }
  CkptEnd();
}
