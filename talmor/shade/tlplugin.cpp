/*
** Plug-in layer kinds: the layer-type callbacks through which servers of
** "valueTexture2", "compShader2" and "customMaterial4" become texture-layer
** types ("val.", "shade." and "material." types), the creation of their
** evaluators, and the translator that presents an older "valueTexture"
** plug-in as a "valueTexture2" one.
**
** A type's client data is its server; each layer's client data is its own
** instance of the server seen through the kind's interface.  Failure codes
** that plug-ins return while channels are added, while an evaluator is
** made and at its set-up are raised; the half-built record goes with the
** frame.
**
** The evaluators ("sfilt.valueTx", "sfilt.compShader",
** "sfilt.custMaterial") call into the plug-in per pass.  Render workers
** share them: the record is written only while the evaluator is made (a
** value texture's vertex-map and packet requests come then), and per-sample
** state lives in the sample vector only.  The two shading kinds pick the
** shading component of a pass: a compositing shader by the packet its
** vector type writes, a custom material by the sample's own "effectName".
**
** Plug-ins of the older interfaces reach the same code through translators
** (mode 1, so they serve plug-in objects of modules): "valueTexture" as
** "valueTexture2", "customMaterial", "customMaterial2" and
** "customMaterial3" as "customMaterial4", "compShader" as "compShader2".
*/
#include <string.h>

#include <brevik/dstring.h>

#include <brevik/heap.h>

#include "talmor/raytrace.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/txtr.h"

#include "shade/shadeint.h"

// Kinds are 0 value texture, 1 compositing shader and 2 custom material. Any number other than 0
// or 1 falls through to the custom material interface.
static const GUID *KindIID(int32_t kind) {
  return kind == 0 ? gShade.valueTx2IID : kind == 1 ? gShade.compShader2IID : gShade.custMat4IID;
}

// Turns a plug-in's failing result into a jump to the innermost open checkpoint, so callers need
// one open. Success codes, including nonzero ones, pass silently.
static void Raise(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

/* The layer's instance (the wrapper's client data), or null. */
static XObject Instance(XObject view) {
  TextureLayerWrapper *w = Shade_Wrapper(view);
  return w ? (XObject)w->clientData : NULL;
}

// For callers running under a checkpoint. The returned instance is still the wrapper's own, so
// whoever keeps it must add a reference, as NewEval does.
static XObject InstanceOrRaise(XObject view) {
  XObject instance = Instance(view);
  if (!instance)
    CkptRecover(KXe_NOINTERFACE);
  return instance;
}

/* ---- Channels, instances ------------------------------------------------------------------------------------ */

/* A new instance of server through the kind's interface (one reference).  Raises. */
static XObject NewInstance(void *server, int32_t kind) {
  if (!server)
    CkptRecover(KXe_BADARG);
  return ServerAllocateIfc((Server *)server, KindIID(kind));
}

// Channels are set up before any layer exists, so a temporary instance answers the call. This is a
// boundary to code that expects result codes: whatever is raised inside comes back as the latched
// code.
static KxResult AddChannels(void *server, XObject addChan, int32_t kind) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject instance = NewInstance(server, kind);
  // Armed to run at the normal end of the frame as well as on a raise. There is no other release
  // of the temporary instance in this function.
  CkptArm1(1, Shade_ReleaseArm, instance);
  Raise(XCOM_METHOD(instance, 3, ShadePlugSetupChannels)(instance, addChan));
  CkptEnd();
  return 0;
}

KxResult Shade_PluginAddChannels(void *server, XObject addChan) { return AddChannels(server, addChan, 0); }
KxResult Shade_CompAddChannels(void *server, XObject addChan) { return AddChannels(server, addChan, 1); }
KxResult Shade_CustAddChannels(void *server, XObject addChan) { return AddChannels(server, addChan, 2); }

// A layer's client data is not cloned: the argument is the server, and the result is a fresh
// instance of it. FreeInstance drops the one reference this hands out.
static void *CopyValueTx(void *server) { return NewInstance(server, 0); }
static void *CopyComp(void *server) { return NewInstance(server, 1); }
static void *CopyCust(void *server) { return NewInstance(server, 2); }

static void FreeInstance(void *server, void *instance) {
  (void)server;
  XObjectRelease((XObject)instance);
}

/* addInputs: the layer's own channels, then the plug-in's link-channels operation. */
static void PluginInputs(XObject view, CineModEvalObj *eval, CineItem *item) {
  XObject instance = InstanceOrRaise(view);
  // The layer's own channels must come first, because ReadBlend reads enable, opacity, blend mode
  // and invert at fixed positions. Letting the plug-in link before them would shift those
  // positions.
  Shade_DefaultInputs(eval, item);
  Raise(XCOM_METHOD(instance, 4, ShadePlugLinkChannels)(instance, eval, CineItemAsXObject(item)));
}

// Returns the missing instance as a code where PluginInputs raises it, so this one does not need
// an open checkpoint.
static KxResult ValueTxLinkSample(XObject view, XObject context, CineItem *item, int32_t *map) {
  XObject instance = Instance(view);
  if (!instance)
    return KXe_NOINTERFACE;
  return XCOM_METHOD(instance, VALUETX2_SLOT_LINKSAMPLE, ShadePlugLinkSample)(
      instance, context, CineItemAsXObject(item), map);
}

static int32_t ValueTxIsConstant(XObject view, int32_t *map) {
  XObject instance = Instance(view);
  // A layer without an instance has nothing that could vary over the surface, so it answers
  // constant.
  return instance ? XCOM_METHOD(instance, VALUETX2_SLOT_CONSTANT, ShadePlugConstant)(instance, map)
                  : 1;
}

static KxResult CustLinkSample(XObject view, XObject context, CineItem *item, int32_t *map) {
  XObject instance = Instance(view);
  if (!instance)
    return KXe_NOINTERFACE;
  return XCOM_METHOD(instance, CUSTMAT4_SLOT_LINKSAMPLE, ShadePlugLinkSample)(
      instance, context, CineItemAsXObject(item), map);
}

static int32_t CustIsConstant(XObject view, int32_t *map) {
  XObject instance = Instance(view);
  return instance ? XCOM_METHOD(instance, CUSTMAT4_SLOT_CONSTANT, ShadePlugConstant)(instance, map)
                  : 1;
}

/* flags (custom materials): the plug-in's channel flags; without them 1
** for code 0 and 2 for any other. */
static uint32_t CustFlags(XObject view, const TextureLayerChanDesc *desc) {
  // Asks the plug-in about one channel. A null desc takes code -1 and ends with the default of 2,
  // without a call to the plug-in.
  XObject instance = Instance(view);
  int32_t code = desc ? desc->code : -1;
  uint32_t flags = 0;
  // Doubles as the mark for no answer. It stays when the plug-in is not asked, and a plug-in that
  // returns this same code gets the defaults too. Any other result, even a failing one, returns
  // flags, which is 0 unless the plug-in wrote it.
  KxResult result = (KxResult)0x80000001u;
  if (instance && desc && desc->item) {
    // Turns a code within the layer's channels into the plug-in's numbering. If the item already
    // has 3 channels beyond TLAYER_CHAN_FIRST, code 0 becomes index 3 and code 1 becomes index 4.
    int32_t index = CineChannelCount(desc->item) - TLAYER_CHAN_FIRST + code;
    result = XCOM_METHOD(instance, CUSTMAT4_SLOT_CHANFLAGS, ShadePlugChanFlags)(instance, index,
                                                                                &flags);
  }
  if (result == (KxResult)0x80000001u)
    return code == 0 ? 1u : 2u;
  return flags;
}

/* ---- Evaluator records --------------------------------------------------------------------------------------- */

/* One record for the three kinds, under the names of each. */
typedef struct PluginEval {
  int32_t kind;           /* 0 value texture, 1 compositing shader, 2 custom material */
  XObject instance;       /* referenced */
  XObject view;           /* the layer's view (referenced): its channel map */
  void *data;             /* the plug-in's evaluation data */
  XObject vtype;          /* referenced; null: the kind's type */
  XObject effect;         /* compositing: the texture effect object (referenced) */
  // Borrowed: FreePluginEval leaves it alone, and P_GetItem hands it out without adding a
  // reference.
  CineItem *item;
  char *effectText;       /* compositing: the effect written */
  char *packet;           /* the plug-in's custom packet, or null */
  // Grown by VR_AddVMap while the plug-in binds and read by VM_Count and VM_Name. VM_Count reports
  // this list's length for both lists, so they must stay equally long.
  Ord vmapNames;          /* value texture: the vertex maps asked for (own copies) */
  Ord vmapTypes;          /* and their type codes, index for index */
  // Held within 0 to 1. ReadBlend fills it together with enable, invert and mode for the two
  // shading kinds; value textures leave all four at zero.
  double opacity;
  int32_t enable, invert, mode, opaque;
} PluginEval;
typedef PluginEval ValueTextureEval;
typedef PluginEval CompShaderEval;
typedef PluginEval CustomMaterialEval;

// Also runs on records that failed halfway, which is why data and instance are both tested. The
// kind must already be set, since it chooses the slot that frees the data.
static void FreePluginEval(PluginEval *e) {
  if (e->data && e->instance) {
    int32_t slot = e->kind == 0   ? VALUETX2_SLOT_FREEDATA
                   : e->kind == 1 ? COMPSHADER2_SLOT_FREEDATA
                                  : CUSTMAT4_SLOT_FREEDATA;
    // Comes before the instance is released, because only the plug-in knows how to free its data
    // and the call goes through that instance. A plug-in may leave the slot empty; its data is
    // then not touched here.
    ShadePlugFreeData freeData = XCOM_METHOD(e->instance, slot, ShadePlugFreeData);
    if (freeData)
      freeData(e->instance, e->data);
  }
  XObjectRelease(e->instance);
  XObjectRelease(e->view);
  XObjectRelease(e->vtype);
  XObjectRelease(e->effect);
  StringFree(e->effectText);
  StringFree(e->packet);
  // The names are copies made by VR_AddVMap and must be freed one by one. The type list holds
  // plain numbers stored as pointers, so freeing the list itself is enough.
  for (uint32_t i = 0; i < e->vmapNames.count; i++)
    StringFree((char *)e->vmapNames.elements[i]);
  OrdFree(&e->vmapNames);
  OrdFree(&e->vmapTypes);
  FreeHeap(e, sizeof *e);
}

// Reference callback of the three evaluator objects. A nonzero first needs no work, as the record
// is complete when Publish wraps it; with zero the record goes.
static void PluginEvalRef(void *data, int32_t first) {
  if (!first && data)
    FreePluginEval((PluginEval *)data);
}

static void FreePluginEvalArm(void *data) { FreePluginEval((PluginEval *)data); }

static PluginEval *EvalOf(XObject self) { return (PluginEval *)XObjectCastTrans(self); }

static const char *const kEvalNames[3] = {"sfilt.valueTx", "sfilt.compShader", "sfilt.custMaterial"};

// Must be called inside the caller's checkpoint, since it arms the record's cleanup in that frame.
// The result carries its own references to the instance and the view.
static PluginEval *NewEval(int32_t kind, XObject view, CineItem *item) {
  PluginEval *e = (PluginEval *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  // Both lists are set up before the cleanup is armed, because FreePluginEval walks and frees them
  // even if the very next step raises.
  OrdInit(&e->vmapNames);
  OrdInit(&e->vmapTypes);
  CkptArm1(0, FreePluginEvalArm, e);
  e->kind = kind;
  e->item = item;
  // Raises when the layer has no instance. The cleanup is armed by now, so the empty record is
  // freed.
  e->instance = XObjectAddRef(InstanceOrRaise(view));
  e->view = XObjectAddRef(view);
  return e;
}

/* The plug-in's custom packet name, copied (null when none). */
static char *CustomPacket(XObject instance, int32_t slot) {
  const char *name = NULL;
  ShadePlugPacket packet = XCOM_METHOD(instance, slot, ShadePlugPacket);
  // An empty slot, a failing call, a null name and an empty name all count as no packet. Callers
  // can then test for null alone before adding the packet to the vector type.
  if (!packet || KX_FAILED(packet(instance, &name)) || !name || !*name)
    return NULL;
  return StringCopy(name);
}

/* Enable, opacity (clamped), blend mode and invert from attributes 0 to 3. */
static void ReadBlend(PluginEval *e, CineModAttrs *attrs) {
  e->enable = CineEval2AttrGetInt(attrs, TLAYER_CHAN_ENABLE);
  double opacity = CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY);
  // Written as a negated comparison so that a NaN opacity also ends at 0. An opacity of 1.4
  // becomes 1, -0.2 becomes 0 and 0.3 stays.
  e->opacity = !(opacity > 0.0) ? 0.0 : opacity > 1.0 ? 1.0 : opacity;
  e->mode = CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND);
  e->invert = CineEval2AttrGetInt(attrs, TLAYER_CHAN_INVERT);
}

// Starts the private vector type of a shading evaluator, which the callers then extend. It never
// returns null, and the caller takes over the reference by storing it in the record.
static XObject NewShadingType(void) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_FAILED);
  VTypeAddPacket(type, "raycast", 3);
  VTypeAddPacket(type, "lighting", 3);
  return type;
}

/* Wraps the record in its object; the object owns it from then on. */
static XObject Publish(PluginEval *e) {
  // The name comes from the kind, so kEvalNames must keep the order of the kind numbers. Between
  // this call and the caller's CkptEnd nothing may raise: the armed cleanup would free a record
  // that the object already owns.
  XObject object = XObjectAllocate(kEvalNames[e->kind], e, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

static XObject ValueTxAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)first;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PluginEval *e = NewEval(0, view, item);
  // The plug-in writes straight into the record. If it stores a pointer and then returns a failing
  // code, the cleanup still passes that pointer to the plug-in's free operation.
  Raise(XCOM_METHOD(e->instance, VALUETX2_SLOT_ALLOCDATA, ShadePlugAllocData)(e->instance, attrs,
                                                                              &e->data));
  XObject object = Publish(e);
  CkptEnd();
  /* The object owns the record: a failing bind releases it. */
  if (CKPT_BEGIN()) {
    // The first frame has ended and with it the record's own cleanup. Releasing the object now
    // frees the record through PluginEvalRef.
    XObjectRelease(object);
    CkptPropagate();
    return NULL;
  }
  // Binding needs the finished object, because the plug-in calls back through its request
  // interface to add vertex maps and packets. Those calls write to the record, so the object must
  // not be shared before this returns.
  Raise(XCOM_METHOD(e->instance, VALUETX2_SLOT_BIND, ShadePlugBind)(e->instance, object, e->data));
  CkptEnd();
  return object;
}

static XObject CompAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)first;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PluginEval *e = NewEval(1, view, item);
  Raise(XCOM_METHOD(e->instance, COMPSHADER2_SLOT_ALLOCDATA, ShadePlugAllocData)(e->instance, attrs,
                                                                                 &e->data));
  ReadBlend(e, attrs);
  e->opaque = TLayerIsOpaque(e->opacity, e->mode, item);
  e->effectText = Shade_AttrText(attrs, TLAYER_CHAN_EFFECT);
  // A missing and an empty text both fall back to the default effect for "output". The empty
  // string is freed first, and the field is cleared so that a raise in the next lines cannot free
  // it a second time.
  if (!e->effectText || !*e->effectText) {
    StringFree(e->effectText);
    e->effectText = NULL;
    const char *deflt = TextureEffectDefault("output");
    e->effectText = deflt ? StringCopy(deflt) : NULL;
  }
  // With neither a chosen nor a default effect this stays null, and the vector type simply gains
  // no effect packets.
  e->effect = e->effectText ? TextureEffectAllocate(e->effectText) : NULL;
  e->vtype = NewShadingType();
  if (e->effect)
    LayerEffectPacketsMerge(item, e->effect, e->vtype);
  // The name is stored in the record before it is used, so it is freed with the record if adding
  // the packet raises.
  e->packet = CustomPacket(e->instance, COMPSHADER2_SLOT_PACKET);
  if (e->packet)
    VTypeAddPacket(e->vtype, e->packet, 2);
  // Brings in the packets common to all compositing shaders. CompShadingPass later inspects the
  // merged type, so what is added above decides which shading pass the shader gets.
  VTypeMerge(e->vtype, Shade_PluginVType(1));
  XObject object = Publish(e);
  CkptEnd();
  return object;
}

static XObject CustAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)first;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PluginEval *e = NewEval(2, view, item);
  Raise(XCOM_METHOD(e->instance, CUSTMAT4_SLOT_ALLOCDATA, ShadePlugAllocData)(e->instance, attrs,
                                                                              &e->data));
  ReadBlend(e, attrs);
  e->opaque = TLayerIsOpaque(e->opacity, e->mode, item) &&
              !CineChannelIsSampleDriven(item, TLAYER_CHAN_OPACITY);
  e->vtype = NewShadingType();
  e->packet = CustomPacket(e->instance, CUSTMAT4_SLOT_PACKET);
  if (e->packet)
    VTypeAddPacket(e->vtype, e->packet, 3);
  // These are the four packets M_Bind tests for, so the declared type and the passes the evaluator
  // accepts must be changed together.
  static const char *const kWritten[] = {"displace", "sample.bump", "surfFlags", "shade.output"};
  for (const char *name : kWritten)
    VTypeAddPacket(e->vtype, name, 1);
  XObject object = Publish(e);
  CkptEnd();
  return object;
}

// The entries are positional. Value textures and custom materials supply the link-sample and
// constant tests, which compositing shaders leave null; custom materials alone supply channel
// flags.
const TextureLayerTypeFuncs gShadeValueTxFuncs = {
    NULL, NULL, NULL, PluginInputs, NULL, ValueTxAlloc, ValueTxLinkSample, ValueTxIsConstant,
    CopyValueTx, FreeInstance};
const TextureLayerTypeFuncs gShadeCompShaderFuncs = {
    NULL, NULL, NULL, PluginInputs, NULL, CompAlloc, NULL, NULL, CopyComp, FreeInstance};
const TextureLayerTypeFuncs gShadeCustMatFuncs = {
    NULL, NULL, CustFlags, PluginInputs, NULL, CustAlloc, CustLinkSample, CustIsConstant,
    CopyCust, FreeInstance};

/* ---- Evaluator operations ------------------------------------------------------------------------------------- */

static KxResult P_Setup(XObject self, int32_t pass) {
  (void)pass;
  PluginEval *e = EvalOf(self);
  // Only value textures have a set-up operation. It runs after the evaluator is made and receives
  // the same data pointer the plug-in allocated then.
  if (e->kind != 0)
    return 0;
  KxResult code = XCOM_METHOD(e->instance, VALUETX2_SLOT_SETUP, ShadePlugSetup)(e->instance, e->data);
  if (KX_FAILED(code))
    CkptRecover(code);
  return code;
}

static KxResult P_GetVType(XObject self, XObject *out) {
  PluginEval *e = EvalOf(self);
  // The caller receives a reference of its own and must release it, unlike the result of
  // P_PassPackets. A value texture that requested no packets has no type of its own and shares the
  // kind's.
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(e->vtype ? e->vtype : Shade_PluginVType(e->kind));
  return 0;
}

/* PassPackets of the shading kinds: their own vector type (no reference). */
static XObject P_PassPackets(XObject self, XObject passType, XObject out) {
  (void)passType, (void)out;
  PluginEval *e = EvalOf(self);
  return e->vtype ? e->vtype : Shade_PluginVType(e->kind);
}

// Any of the three pointers may be null when the caller does not want that value. The result is
// the layer's enable state, not a success code.
static int32_t P_Blend(XObject self, double *opacity, int32_t *invert, int32_t *mode) {
  PluginEval *e = EvalOf(self);
  if (opacity)
    *opacity = e->opacity;
  if (invert)
    *invert = e->invert;
  if (mode)
    *mode = e->mode;
  return e->enable;
}

/* Opaque of the shading kinds: the plug-in's own answer (none: not opaque). */
static int32_t PluginOpaque(PluginEval *e, int32_t slot) {
  ShadePlugOpacity opacity = XCOM_METHOD(e->instance, slot, ShadePlugOpacity);
  // The plug-in's result code is not looked at. Starting from 0 means a call that fails without
  // writing leaves the layer not opaque.
  int32_t opaque = 0;
  if (opacity)
    opacity(e->instance, &opaque);
  return opaque;
}
static int32_t C_Opaque(XObject self) { return PluginOpaque(EvalOf(self), COMPSHADER2_SLOT_OPACITY); }
static int32_t M_Opaque(XObject self) { return PluginOpaque(EvalOf(self), CUSTMAT4_SLOT_OPACITY); }

static KxResult P_GetItem(XObject self, CineItem **out) {
  if (!out)
    return KXe_BADARG;
  *out = EvalOf(self)->item;
  return 0;
}

// Looked up through the view at evaluation time instead of being stored in the record. It is null
// when the view has no wrapper, and the plug-in then receives a null map.
static int32_t *ChannelMap(PluginEval *e) {
  TextureLayerWrapper *w = Shade_Wrapper(e->view);
  return w ? w->channelMap : NULL;
}

/* ---- Value textures ----------------------------------------------------------------------------------------------- */

static void VT_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  // The plug-in writes its value directly into the sample's texture output packet. The record is
  // just read here, which lets several workers evaluate through it at once.
  PluginEval *e = EvalOf(self);
  XCOM_METHOD(e->instance, VALUETX2_SLOT_EVALUATE, ShadePlugEvaluate)(e->instance, nodal, ChannelMap(e), vector,
                                                                     SVTxtrOutputPacket(vector), e->data);
}

static int32_t VM_Count(XObject self) { return (int32_t)EvalOf(self)->vmapNames.count; }

static KxResult VM_Name(XObject self, int32_t index, const char **out) {
  PluginEval *e = EvalOf(self);
  // Rejects negative and too large indexes before the list is read. A null out is allowed and
  // merely checks the index.
  if (index < 0 || (uint32_t)index >= e->vmapNames.count)
    return (KxResult)0x80000015u;
  if (out)
    *out = (const char *)e->vmapNames.elements[index];
  return 0;
}

static uint32_t VM_Type(XObject self, int32_t index) {
  PluginEval *e = EvalOf(self);
  // An index out of range gives 0, so callers should take their bounds from VM_Count instead of
  // looking for an error here.
  if (index < 0 || (uint32_t)index >= e->vmapTypes.count)
    return 0;
  return (uint32_t)(uintptr_t)e->vmapTypes.elements[index];
}

// Adds one name and one type as a unit, or neither. Nothing looks for duplicates, so asking twice
// for the same map gives two entries; a null name is stored as an empty string.
static KxResult VR_AddVMap(XObject self, uint32_t type, const char *name) {
  PluginEval *e = EvalOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  char *copy = StringCopy(name ? name : "");
  // Covers the copy until both lists have accepted their entries. After that the record owns it
  // and FreePluginEval frees it.
  CkptArm1(0, Shade_FreeTextArm, copy);
  OrdAppend(&e->vmapNames, copy);
  // The inner frame undoes the first append if the second raises. It takes the name out of the
  // list, then passes the failure to the outer frame, which frees the copy; leaving the name in
  // would make the record free it again.
  if (CKPT_BEGIN()) {
    OrdRemoveElt(&e->vmapNames, copy); /* the names and types stay index for index */
    CkptPropagate();
    return 0;
  }
  // The code is kept in the pointer itself, with no allocation behind it; VM_Type casts it back.
  OrdAppend(&e->vmapTypes, (void *)(uintptr_t)type);
  CkptEnd();
  CkptEnd();
  return 0;
}

static KxResult VR_AddPacket(XObject self, const char *name) {
  PluginEval *e = EvalOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The kind's type is shared, so the first request makes a private copy and later requests extend
  // that one. Adding to the shared type would give the packet to every value texture.
  if (!e->vtype) {
    XObject type = VTypeCopy(Shade_PluginVType(0));
    if (!type)
      CkptRecover(KXe_OUTOFMEMORY);
    // Stored before the packets are added, so the record already owns the copy if one of the
    // following calls raises.
    e->vtype = type;
    VTypeAddPacket(type, "raycast", VTYPE_READ | VTYPE_WRITE);
    VTypeAddPacket(type, "lighting", VTYPE_READ | VTYPE_WRITE);
  }
  // A null or unknown name raises, and the checkpoint above turns that into the returned code.
  // Packets added by earlier requests stay in place.
  if (!name || !VTypeAddPacket(e->vtype, name, VTYPE_READ | VTYPE_WRITE))
    CkptRecover(KXe_NOTFOUND);
  CkptEnd();
  return 0;
}

/* ---- Compositing shaders and custom materials ------------------------------------------------------------------ */

/* One triple of "shade.components" by its place (in floats). */
typedef float Triple[3];
// The offset counts bytes, as offsetof yields it, hence the step through a char pointer.
static Triple *TripleAt(SVPktShadeComponents *c, size_t offset) { return (Triple *)((char *)c + offset); }

#define COMP(field) offsetof(SVPktShadeComponents, field)
/* The component of each shading pass 11 to 16. */
static const size_t kPassComponent[6] = {COMP(luminosity), COMP(diffuse), COMP(subsurface),
                                         COMP(specular),   COMP(reflection), COMP(transparency)};

// With diffuse 0.2, specular 0.1, reflection 0.05, luminosity 0.3 and the rest 0, a channel
// becomes 0.65 when luminosity is asked for and 0.35 when not. The illumination fields and the
// finer diffuse parts do not enter the sum.
static void SumInto(float out[3], const SVPktShadeComponents *c, int32_t luminosity) {
  for (int k = 0; k < 3; k++)
    out[k] = c->diffuse[k] + c->specular[k] + c->reflection[k] + c->transparency[k] + c->subsurface[k] +
             (luminosity ? c->luminosity[k] : 0.0f);
}

/* The pass of a compositing shader bound to a shading-output pass: by the shading packet it writes. */
static int32_t CompShadingPass(XObject own) {
  // The order ties in with kPassComponent, which C_Evaluate indexes by pass - 11. "shade.specular"
  // is entry 4, so it gives pass 14 and selects entry 3 there, the specular triple. The first
  // match wins: a shader that writes "shade.components" gets pass 10 whatever else it writes.
  static const char *const kPackets[7] = {"shade.components", "shade.luminosity", "shade.diffuse",
                                          "shade.subsurface", "shade.specular",   "shade.mirror",
                                          "shade.transparency"};
  for (int32_t i = 0; i < 7; i++)
    if (Shade_Writes(own, kPackets[i]))
      return 10 + i;
  return -1;
}

static int32_t C_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)context, (void)bin, (void)kind;
  // An output pass depends on what this shader itself writes, so its own type is examined and not
  // passType. A shader that writes none of the shading packets gets -1 and is left out.
  if (Shade_Writes(passType, "shade.output"))
    return CompShadingPass(P_PassPackets(self, passType, NULL));
  if (Shade_Writes(passType, "surfFlags"))
    return 1;
  return Shade_Writes(passType, "sample.bump") ? 2 : -1;
}

static void C_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  PluginEval *e = EvalOf(self);
  XObject plug = e->instance;
  if (pass == 1) {
    SVPktSurfFlags *flags = SVShadeFlags(vector);
    // The light-link fields are reset before the call, so the plug-in starts from defaults and can
    // still override them.
    flags->lightLinkGroup = NULL;
    flags->lightLinkMode = 1;
    XCOM_METHOD(plug, COMPSHADER2_SLOT_SURFFLAGS, ShadePlugSurfFlags)(plug, flags);
    // Set after the call so that the plug-in cannot clear it.
    flags->surfFlagBits |= 0x400000u;
  } else if (pass == 2) {
    // The plug-in has no part in bump, but the layer count must still advance for this layer.
    SVBumpPacket(vector)->bumpLayer++;
  } else if (pass >= 10 && pass <= 16) {
    SVPktShadeComponents *c = SVShadeComponentsPacket(vector);
    SVPktShadeOutput *out = SVShadeOutputPacket(vector);
    // The plug-in gets the live packet and may overwrite any part of it, so the state of the lower
    // layers is saved first.
    const SVPktShadeComponents before = *c;
    XCOM_METHOD(plug, COMPSHADER2_SLOT_SHADE, ShadePlugShade)(plug, vector, SVGetRaycast(vector), c, out, e->data);
    // A shader of the whole component set keeps everything it wrote, including the output colour.
    if (pass == 10)
      return;
    const SVPktShadeComponents result = *c;
    *c = before;
    const size_t at = kPassComponent[pass - 11];
    // Takes one component from the plug-in and the rest from before the call. If diffuse was 0.3
    // and specular 0.1, and a specular shader leaves diffuse 0 and specular 0.5, the packet ends
    // with 0.3 and 0.5, and the colour with 0.8 if the others are 0.
    memcpy(TripleAt(c, at), TripleAt((SVPktShadeComponents *)&result, at), sizeof(Triple));
    SumInto(out->color, c, 1);
  }
}

static int32_t M_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)self, (void)context, (void)bin, (void)kind;
  // The returned numbers are the passes M_Evaluate handles, and they differ from those of C_Bind:
  // here surface flags are pass 0 and shading is pass 3. The first packet that matches decides.
  if (Shade_Writes(passType, "shade.output"))
    return 3;
  if (Shade_Writes(passType, "surfFlags"))
    return 0;
  if (Shade_Writes(passType, "displace"))
    return 1;
  return Shade_Writes(passType, "sample.bump") ? 2 : -1;
}

static int32_t M_Smoothing(XObject self, double *a, double *b, int32_t *c, int32_t *d, int32_t *e) {
  PluginEval *r = EvalOf(self);
  // The plug-in fills the five values through the caller's pointers. Its result code is ignored
  // and the answer is 1 regardless.
  XCOM_METHOD(r->instance, CUSTMAT4_SLOT_SMOOTHING, ShadePlugSmoothing)(r->instance, a, b, c, d, e);
  return 1;
}

static int32_t M_Material(XObject self) {
  (void)self;
  return 1;
}

/* The components a custom material's component name keeps, as places of triples (-1 ends). */
typedef struct CustomComponent {
  const char *name;
  // Byte offsets into SVPktShadeComponents. The end mark is negative because 0 is a valid offset,
  // and a full list of four needs no end mark.
  int16_t keep[4];
} CustomComponent;
// Unused places must be written as -1: left out, they would become 0, and Keep would copy whatever
// triple lies at the start of the packet.
static const CustomComponent kCustomComponents[] = {
    {"lumiShade", {(int16_t)COMP(luminosity), -1, -1, -1}},
    {"diffShade", {(int16_t)COMP(diffuse), (int16_t)COMP(diffDir), (int16_t)COMP(diffInd), (int16_t)COMP(diffUns)}},
    {"subsShade", {(int16_t)COMP(subsurface), -1, -1, -1}},
    {"specShade", {(int16_t)COMP(specular), -1, -1, -1}},
    {"reflShade", {(int16_t)COMP(reflection), -1, -1, -1}},
    {"tranShade", {(int16_t)COMP(transparency), -1, -1, -1}},
};
static const int16_t kIllumination[4] = {(int16_t)COMP(illum), (int16_t)COMP(illumDir), (int16_t)COMP(illumInd),
                                         (int16_t)COMP(illumUns)};

// Copies the listed triples from result into c and leaves the other fields of c alone.
static void Keep(SVPktShadeComponents *c, const SVPktShadeComponents *result, const int16_t *places) {
  for (int i = 0; i < 4 && places[i] >= 0; i++)
    memcpy(TripleAt(c, (size_t)places[i]), TripleAt((SVPktShadeComponents *)result, (size_t)places[i]),
           sizeof(Triple));
}

/* Pass 3 in component mode: the component the sample's surface names. */
static void ComponentShade(PluginEval *e, GV *vector, const SVPktSurfFlags *flags) {
  SVPktShadeComponents *c = SVShadeComponentsPacket(vector);
  SVPktShadeOutput *out = SVShadeOutputPacket(vector);
  // The same save and restore as in C_Evaluate, except that the component is chosen by the sample
  // at shading time and not by the pass number.
  const SVPktShadeComponents before = *c;
  XCOM_METHOD(e->instance, CUSTMAT4_SLOT_SHADE, ShadePlugShade)(e->instance, vector, SVGetRaycast(vector), c, out,
                                                               e->data);
  // The comparison is bounded by the field's size, so a name that fills the whole array without a
  // terminator is not read past its end.
  const size_t n = sizeof flags->effectName;
  if (strncmp(flags->effectName, "fullShade", n) == 0)
    return;
  const SVPktShadeComponents result = *c;
  *c = before;
  // The illumination the plug-in gathered is kept whichever component is named, and also when the
  // name matches none in the table.
  Keep(c, &result, kIllumination);
  for (const CustomComponent &k : kCustomComponents)
    if (strncmp(flags->effectName, k.name, n) == 0) {
      Keep(c, &result, k.keep);
      // Sums the chosen component with the values the other components had before the call;
      // luminosity is left out.
      SumInto(out->color, c, 0);
      return;
    }
}

/* Pass 1 outside component mode: the plug-in's displacement distance. */
static void Displace(PluginEval *e, GV *vector) {
  float d = 0.0f;
  // Any nonzero result, not just a failing one, means no displacement, and the sample is left
  // unchanged.
  if (XCOM_METHOD(e->instance, CUSTMAT4_SLOT_DISPLACE, ShadePlugDisplace)(e->instance, &d) != 0)
    return;
  SVPktDisplace *disp = SVDisplace(vector);
  // With the vector locked, a larger distance also raises the maximum: from a maximum of 0.2, a
  // distance of 0.5 sets both to 0.5. A distance of 0.1 changes dispDist alone and leaves the
  // maximum at 0.2.
  if (d > disp->maxDisp && disp->dispVectorLock) {
    disp->maxDisp = disp->dispDist = d;
    return;
  }
  disp->dispDist = d;
  if (disp->dispVectorLock)
    return;
  // Without the lock the distance takes the place of earlier vector displacement, so height and
  // vector are cleared and the normal returns to its undisplaced state. A locked vector leaves
  // before this point and keeps all three.
  disp->dispHeight = 0.0f;
  memset(disp->dispVector, 0, sizeof disp->dispVector);
  SVPktSurfNormal *n = SVSurfNormalPacket(vector);
  memcpy(n->wNorm, n->wNorm0, sizeof n->wNorm);
}

static void M_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  PluginEval *e = EvalOf(self);
  XObject plug = e->instance;
  SVPktSurfFlags *flags = SVShadeFlags(vector);
  // Read before the plug-in's surface-flag call in pass 0, which may change the same bits. The
  // mode therefore stays the same for the whole of this call.
  const int32_t components = (flags->surfFlagBits & 0x800000u) != 0;
  if (pass == 0) {
    XCOM_METHOD(plug, CUSTMAT4_SLOT_SURFFLAGS, ShadePlugSurfFlags)(plug, flags);
    if (components)
      flags->surfFlagBits |= 0x400000u;
  } else if (pass == 1) {
    if (!components)
      Displace(e, vector);
  } else if (pass == 2) {
    SVPktBump *bump = SVBumpPacket(vector);
    if (components) {
      bump->bumpLayer++;
    } else if (bump->bumpCountMode == 0 && bump->bumpLayer <= bump->bumpLayerLimit) {
      // Reached when bumps are not merely being counted and the layer limit is not passed. The
      // plug-in writes the scale and its wish to clear in place; the amplitude drops to 0 only if
      // the call returns 0 and clearBump is set.
      SVPktParms *parms = SVParmsPacket(vector);
      if (XCOM_METHOD(plug, CUSTMAT4_SLOT_BUMP, ShadePlugBump)(plug, &bump->bumpScale, &parms->clearBump) == 0 &&
          parms->clearBump)
        bump->bumpAmp = 0.0f;
    }
  } else if (pass == 3) {
    // The two modes use different plug-in operations: full shading gets the nodal object and the
    // channel map, while component shading gets the raycast object and the component and output
    // packets.
    if (!components)
      XCOM_METHOD(plug, CUSTMAT4_SLOT_FULLSHADE, ShadePlugFullShade)(plug, nodal, ChannelMap(e), vector, e->data);
    else
      ComponentShade(e, vector, flags);
  }
}

// Positions are the interface's slots. Value textures leave the pass-packet, bind and blend
// entries null, where both shading kinds supply functions.
static TextureEvalMethods gValueTxMethods = {
    NULL, NULL, NULL, P_Setup, Nil_Cleanup, VT_Evaluate, NULL, NULL, NULL, Nil_Smoothing, NULL,
    Nil_Opaque, P_GetVType, NULL, P_GetItem, Nil_Implicit, Nil_Shader, Nil_Material, NULL, NULL};
static TextureVMapMethods gValueTxVMapMethods = {NULL, NULL, NULL, VM_Count, VM_Name, VM_Type};
// The interface a plug-in uses during its bind call; the vertex-map table above it reads back what
// was requested here.
static ValueTextureRequest gValueTxRequestMethods = {NULL, NULL, NULL, VR_AddVMap, VR_AddPacket};
static TextureEvalMethods gCompMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, C_Evaluate, P_PassPackets, C_Bind, NULL, Nil_Smoothing, P_Blend,
    C_Opaque, P_GetVType, NULL, P_GetItem, Nil_Implicit, Nil_Shader, Nil_Material, NULL, NULL};
static TextureEvalMethods gCustMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, M_Evaluate, P_PassPackets, M_Bind, NULL, M_Smoothing, P_Blend,
    M_Opaque, P_GetVType, NULL, P_GetItem, Nil_Implicit, Nil_Shader, M_Material, NULL, NULL};

static void DefineEval(const char *name, TextureEvalMethods *methods) {
  // The object may already be defined when this runs again. The interface is added after the
  // definition, as it attaches to that name.
  if (!XCOMObjectDefined(name))
    XCOMDefineObject(name, PluginEvalRef);
  XCOMAddInterface(name, gShade.evalIID, (XCOMMethod *)methods);
}

/* ---- The older value textures ------------------------------------------------------------------------------------
** Slots of "valueTexture": 3 set up channels, 4 link channels, 5 allocate
** evaluation data, 6 bind, 7 evaluate, 8 free the data.
*/

static XObject Old(XObject self) { return XTransOther(self); }

static KxResult V_SetupChannels(XObject self, XObject addChan) {
  XObject old = Old(self);
  return XCOM_METHOD(old, 3, ShadePlugSetupChannels)(old, addChan);
}
static KxResult V_LinkChannels(XObject self, CineModEvalObj *eval, XObject item) {
  XObject old = Old(self);
  return XCOM_METHOD(old, 4, ShadePlugLinkChannels)(old, eval, item);
}
// The older interface has no such operation, so nothing is mapped and success is reported.
static KxResult V_LinkSample(XObject self, XObject context, XObject item, int32_t *map) {
  (void)self;
  (void)context;
  (void)item;
  (void)map;
  return 0;
}
// The data pointer belongs to the old plug-in and passes through unchanged; V_Bind, V_Evaluate and
// V_FreeData later give it back to the same object.
static KxResult V_AllocData(XObject self, CineModAttrs *attrs, void **data) {
  XObject old = Old(self);
  return XCOM_METHOD(old, 5, ShadePlugAllocData)(old, attrs, data);
}
static KxResult V_Bind(XObject self, XObject evaluator, void *data) {
  XObject old = Old(self);
  return XCOM_METHOD(old, 6, ShadePlugBind)(old, evaluator, data);
}
static KxResult V_Setup(XObject self, void *data) {
  (void)self;
  (void)data;
  return 0;
}
static void V_Evaluate(XObject self, XObject nodal, int32_t *map, GV *vector, void *packet,
                       void *data) {
  XObject old = Old(self);
  XCOM_METHOD(old, 7, ShadePlugEvaluate)(old, nodal, map, vector, packet, data);
}
static void V_FreeData(XObject self, void *data) {
  XObject old = Old(self);
  XCOM_METHOD(old, 8, ShadePlugFreeData)(old, data);
}
// Gives the same answer as ValueTxIsConstant does for a layer without an instance.
static int32_t V_Constant(XObject self, int32_t *map) {
  (void)self;
  (void)map;
  return 1;
}

// Positions follow the newer interface while the functions call the older slots: evaluate sits at
// 9 here and calls 7, and freeing the data sits at 10 and calls 8. The gap comes from link-sample
// and set-up, which the older interface lacks.
static XCOMMethod gValueTxTranslator[12] = {
    NULL, NULL, NULL,
    (XCOMMethod)V_SetupChannels, (XCOMMethod)V_LinkChannels, (XCOMMethod)V_LinkSample,
    (XCOMMethod)V_AllocData, (XCOMMethod)V_Bind, (XCOMMethod)V_Setup,
    (XCOMMethod)V_Evaluate, (XCOMMethod)V_FreeData, (XCOMMethod)V_Constant,
};

void Shade_DefineValueTxTranslator(void) {
  // Comes before the two lines below, which attach further interfaces to the object name defined
  // here.
  DefineEval("sfilt.valueTx", &gValueTxMethods);
  XCOMAddInterface("sfilt.valueTx", gShade.vmapIID, (XCOMMethod *)&gValueTxVMapMethods);
  XCOMAddInterface("sfilt.valueTx", GUIDLookup(VALUETEXTUREREQUEST_IID_TEXT), (XCOMMethod *)&gValueTxRequestMethods);
  DefineEval("sfilt.compShader", &gCompMethods);
  DefineEval("sfilt.custMaterial", &gCustMethods);
  XCOMAddTranslator(gShade.valueTxIID, gShade.valueTx2IID, gValueTxTranslator, XCOM_TRANS_PLAIN);
}

/* ---- The older custom materials and compositing shaders -------------------------------------------------------
** Each method of a translator calls the older interface's method of the
** slot its table gives, with the wrapped object and the same arguments
** (the operations of slots 8 and 6 are the plug-in's own: their words
** pass through as they came).
*/

template <int32_t Slot, typename R, typename... A>
static R Forward(XObject self, A... args) {
  // The wrapped object replaces self, because the older method expects its own instance. R and A
  // must spell out that method's exact signature, as the call goes through a cast and the compiler
  // cannot check it against the plug-in.
  XObject old = XTransOther(self);
  return XCOM_METHOD(old, Slot, R (*)(XObject, A...))(old, args...);
}
template <int32_t Slot>
static KxResult ForwardWords(XObject self, void *a, void *b, void *c, void *d) {
  return Forward<Slot, KxResult, void *, void *, void *, void *>(self, a, b, c, d);
}

// Stands in for an operation the older interfaces do not have: it reports success without reaching
// the wrapped object.
static KxResult Zero(XObject self) {
  (void)self;
  return 0;
}
static int32_t One(XObject self) {
  (void)self;
  return 1;
}

/* Full shading of the first two versions: the sample vector and the data only. */
static KxResult OldFullShade(XObject self, XObject nodal, int32_t *map, GV *vector, void *data) {
  (void)nodal, (void)map;
  // Slot 7 of those interfaces takes neither the nodal object nor the channel map, so both are
  // dropped here.
  return Forward<7, KxResult, GV *, void *>(self, vector, data);
}
/* Flags of the second version: its slot 17, without arguments. */
static uint32_t OldFlags(XObject self) { return Forward<17, uint32_t>(self); }

typedef KxResult (*PlugLinkSampleFn)(XObject, XObject, XObject, int32_t *);

/* The table over a first or second version (their slots are alike), or the third. */
#define CUSTMAT_TRANSLATOR(name, s7, s8, s10, s11, s12, s13, s14, s15, s16, s17, s18, full, flags)       \
  static XCOMMethod name[20] = {                                                                        \
      NULL, NULL, NULL,                                                                                 \
      (XCOMMethod)Forward<3, KxResult, XObject>,                                                        \
      (XCOMMethod)Forward<4, KxResult, CineModEvalObj *, XObject>,                                      \
      (XCOMMethod)Zero,                                                                                 \
      (XCOMMethod)One,                                                                                  \
      (XCOMMethod)Forward<s7, KxResult, CineModAttrs *, void **>,                                       \
      (XCOMMethod)ForwardWords<s8>,                                                                     \
      (XCOMMethod)full,                                                                                 \
      (XCOMMethod)Forward<s10, KxResult, GV *, XObject, SVPktShadeComponents *, SVPktShadeOutput *, void *>, \
      (XCOMMethod)Forward<s11, KxResult, SVPktSurfFlags *>,                                             \
      (XCOMMethod)Forward<s12, KxResult, float *, uint32_t *>,                                          \
      (XCOMMethod)Forward<s13, KxResult, float *>,                                                      \
      (XCOMMethod)Forward<s14, KxResult, int32_t *>,                                                    \
      (XCOMMethod)Forward<s15, KxResult, double *, double *, int32_t *, int32_t *, int32_t *>,         \
      (XCOMMethod)Forward<s16, KxResult, const char **>,                                                \
      (XCOMMethod)Forward<s17, void, void *>,                                                           \
      (XCOMMethod)Forward<s18, KxResult, int32_t, uint32_t *>,                                          \
      (XCOMMethod)flags,                                                                                \
  }
// Each number is the older slot behind a newer one. Slots 5 and 6 of the newer table have no older
// counterpart, so the later ones sit two lower: the shade operation at 10 calls 8, and freeing the
// data at 17 calls 15. This version has no flags operation, so One answers.
CUSTMAT_TRANSLATOR(gCustMat1, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, OldFullShade, One);
// Differs from the first table in the flags entry alone, which here reaches the plug-in.
CUSTMAT_TRANSLATOR(gCustMat2, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, OldFullShade, OldFlags);
// The third version already has the newer numbering, so slots map to themselves. The parentheses
// around the last two arguments keep the preprocessor from splitting them at their commas.
CUSTMAT_TRANSLATOR(gCustMat3, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                   (Forward<9, KxResult, XObject, int32_t *, GV *, void *>), (Forward<19, uint32_t>));

// The older slots 3 to 11 keep their numbers. Slot 12 is the one the older interface lacks, and it
// answers 1 without a call.
static XCOMMethod gCompShader1[13] = {
    NULL, NULL, NULL,
    (XCOMMethod)Forward<3, KxResult, XObject>,
    (XCOMMethod)Forward<4, KxResult, CineModEvalObj *, XObject>,
    (XCOMMethod)Forward<5, KxResult, CineModAttrs *, void **>,
    (XCOMMethod)ForwardWords<6>,
    (XCOMMethod)Forward<7, KxResult, GV *, XObject, SVPktShadeComponents *, SVPktShadeOutput *, void *>,
    (XCOMMethod)Forward<8, KxResult, SVPktSurfFlags *>,
    (XCOMMethod)Forward<9, KxResult, int32_t *>,
    (XCOMMethod)Forward<10, KxResult, const char **>,
    (XCOMMethod)Forward<11, void, void *>,
    (XCOMMethod)One,
};

/* Shade_DefinePluginTranslators: see shadeint.h. */
void Shade_DefinePluginTranslators(void) {
  // The three older custom material interfaces each translate straight to the current one, so a
  // call passes through a single translator and not through a chain of them.
  const GUID *current = gShade.custMat4IID;
  XCOMAddTranslator(GUIDLookup(CUSTOMMATERIAL_IID_TEXT), current, gCustMat1, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(GUIDLookup(CUSTOMMATERIAL2_IID_TEXT), current, gCustMat2, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(GUIDLookup(CUSTOMMATERIAL3_IID_TEXT), current, gCustMat3, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(GUIDLookup(COMPSHADER_IID_TEXT), gShade.compShader2IID, gCompShader1,
                    XCOM_TRANS_EQUIVALENT);
}
