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
** Not yet complete: the evaluators' shading operations (Evaluate and the
** passes) come with the issue of the plug-in evaluator objects; until then
** they leave the sample as it is.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/tblx.h"
#include "talmor/txtr.h"

#include "shade/shadeint.h"

static const GUID *KindIID(int32_t kind) {
  return kind == 0 ? gShade.valueTx2IID : kind == 1 ? gShade.compShader2IID : gShade.custMat4IID;
}

static void Raise(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

/* The layer's instance (the wrapper's client data), or null. */
static XObject Instance(XObject view) {
  TextureLayerWrapper *w = Shade_Wrapper(view);
  return w ? (XObject)w->clientData : NULL;
}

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

static KxResult AddChannels(void *server, XObject addChan, int32_t kind) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject instance = NewInstance(server, kind);
  CkptArm1(1, Shade_ReleaseArm, instance);
  Raise(XCOM_METHOD(instance, 3, ShadePlugSetupChannels)(instance, addChan));
  CkptEnd();
  return 0;
}

KxResult Shade_PluginAddChannels(void *server, XObject addChan) { return AddChannels(server, addChan, 0); }
KxResult Shade_CompAddChannels(void *server, XObject addChan) { return AddChannels(server, addChan, 1); }
KxResult Shade_CustAddChannels(void *server, XObject addChan) { return AddChannels(server, addChan, 2); }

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
  Shade_DefaultInputs(eval, item);
  Raise(XCOM_METHOD(instance, 4, ShadePlugLinkChannels)(instance, eval, CineItemAsXObject(item)));
}

static KxResult ValueTxLinkSample(XObject view, XObject context, CineItem *item, int32_t *map) {
  XObject instance = Instance(view);
  if (!instance)
    return KXe_NOINTERFACE;
  return XCOM_METHOD(instance, VALUETX2_SLOT_LINKSAMPLE, ShadePlugLinkSample)(
      instance, context, CineItemAsXObject(item), map);
}

static int32_t ValueTxIsConstant(XObject view, int32_t *map) {
  XObject instance = Instance(view);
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
  XObject instance = Instance(view);
  int32_t code = desc ? desc->code : -1;
  uint32_t flags = 0;
  KxResult result = (KxResult)0x80000001u;
  if (instance && desc && desc->item) {
    int32_t index = CineChannelCount(desc->item) - TLAYER_CHAN_FIRST + code;
    result = XCOM_METHOD(instance, CUSTMAT4_SLOT_CHANFLAGS, ShadePlugChanFlags)(instance, index,
                                                                                &flags);
  }
  if (result == (KxResult)0x80000001u)
    return code == 0 ? 1u : 2u;
  return flags;
}

/* ---- Evaluator records --------------------------------------------------------------------------------------- */

typedef struct PluginEval {
  int32_t kind;           /* 0 value texture, 1 compositing shader, 2 custom material */
  XObject instance;       /* referenced */
  XObject view;           /* the layer's view (referenced): its channel map */
  void *data;             /* the plug-in's evaluation data */
  XObject vtype;          /* referenced; null: the kind's type */
  XObject effect;         /* compositing: the texture effect object (referenced) */
  CineItem *item;
  char *effectText;       /* compositing: the effect written */
  char *packet;           /* the plug-in's custom packet, or null */
  double opacity;
  int32_t enable, invert, mode, opaque;
} PluginEval;

static void FreePluginEval(PluginEval *e) {
  if (e->data && e->instance) {
    int32_t slot = e->kind == 0   ? VALUETX2_SLOT_FREEDATA
                   : e->kind == 1 ? COMPSHADER2_SLOT_FREEDATA
                                  : CUSTMAT4_SLOT_FREEDATA;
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
  FreeHeap(e, sizeof *e);
}

static void PluginEvalRef(void *data, int32_t first) {
  if (!first && data)
    FreePluginEval((PluginEval *)data);
}

static void FreePluginEvalArm(void *data) { FreePluginEval((PluginEval *)data); }

static PluginEval *EvalOf(XObject self) { return (PluginEval *)XObjectCastTrans(self); }

static const char *const kEvalNames[3] = {"sfilt.valueTx", "sfilt.compShader", "sfilt.custMaterial"};

static PluginEval *NewEval(int32_t kind, XObject view, CineItem *item) {
  PluginEval *e = (PluginEval *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  CkptArm1(0, FreePluginEvalArm, e);
  e->kind = kind;
  e->item = item;
  e->instance = XObjectAddRef(InstanceOrRaise(view));
  e->view = XObjectAddRef(view);
  return e;
}

/* The plug-in's custom packet name, copied (null when none). */
static char *CustomPacket(XObject instance, int32_t slot) {
  const char *name = NULL;
  ShadePlugPacket packet = XCOM_METHOD(instance, slot, ShadePlugPacket);
  if (!packet || KX_FAILED(packet(instance, &name)) || !name || !*name)
    return NULL;
  return StringCopy(name);
}

/* Enable, opacity (clamped), blend mode and invert from attributes 0 to 3. */
static void ReadBlend(PluginEval *e, CineModAttrs *attrs) {
  e->enable = CineEval2AttrGetInt(attrs, TLAYER_CHAN_ENABLE);
  double opacity = CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY);
  e->opacity = !(opacity > 0.0) ? 0.0 : opacity > 1.0 ? 1.0 : opacity;
  e->mode = CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND);
  e->invert = CineEval2AttrGetInt(attrs, TLAYER_CHAN_INVERT);
}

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
  Raise(XCOM_METHOD(e->instance, VALUETX2_SLOT_ALLOCDATA, ShadePlugAllocData)(e->instance, attrs,
                                                                              &e->data));
  XObject object = Publish(e);
  CkptEnd();
  /* The object owns the record: a failing bind releases it. */
  if (CKPT_BEGIN()) {
    XObjectRelease(object);
    CkptPropagate();
    return NULL;
  }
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
  if (!e->effectText || !*e->effectText) {
    StringFree(e->effectText);
    e->effectText = NULL;
    const char *deflt = TextureEffectDefault("output");
    e->effectText = deflt ? StringCopy(deflt) : NULL;
  }
  e->effect = e->effectText ? TextureEffectAllocate(e->effectText) : NULL;
  e->vtype = NewShadingType();
  if (e->effect)
    LayerEffectPacketsMerge(item, e->effect, e->vtype);
  e->packet = CustomPacket(e->instance, COMPSHADER2_SLOT_PACKET);
  if (e->packet)
    VTypeAddPacket(e->vtype, e->packet, 2);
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
  static const char *const kWritten[] = {"displace", "sample.bump", "surfFlags", "shade.output"};
  for (const char *name : kWritten)
    VTypeAddPacket(e->vtype, name, 1);
  XObject object = Publish(e);
  CkptEnd();
  return object;
}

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
  if (e->kind != 0)
    return 0;
  KxResult code = XCOM_METHOD(e->instance, VALUETX2_SLOT_SETUP, ShadePlugSetup)(e->instance, e->data);
  if (KX_FAILED(code))
    CkptRecover(code);
  return code;
}

/* Not yet complete: shading comes with the plug-in evaluator objects. */
static void P_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)self;
  (void)nodal;
  (void)vector;
  (void)pass;
}

static KxResult P_GetVType(XObject self, XObject *out) {
  PluginEval *e = EvalOf(self);
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(e->vtype ? e->vtype : Shade_PluginVType(e->kind));
  return 0;
}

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

static int32_t P_Opaque(XObject self) { return EvalOf(self)->opaque; }

static KxResult P_GetItem(XObject self, CineItem **out) {
  if (!out)
    return KXe_BADARG;
  *out = EvalOf(self)->item;
  return 0;
}

static TextureEvalMethods gValueTxMethods = {
    NULL, NULL, NULL, P_Setup, Nil_Cleanup, P_Evaluate, NULL, NULL, NULL, Nil_Smoothing, NULL,
    Nil_Opaque, P_GetVType, NULL, P_GetItem, Nil_Implicit, Nil_Shader, Nil_Material, NULL, NULL};
static TextureEvalMethods gCompMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, P_Evaluate, NULL, NULL, NULL, Nil_Smoothing, P_Blend,
    P_Opaque, P_GetVType, NULL, P_GetItem, Nil_Implicit, Nil_Shader, Nil_Material, NULL, NULL};
static TextureEvalMethods gCustMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, P_Evaluate, NULL, NULL, NULL, Nil_Smoothing, P_Blend,
    P_Opaque, P_GetVType, NULL, P_GetItem, Nil_Implicit, Nil_Shader, Nil_Material, NULL, NULL};

static void DefineEval(const char *name, TextureEvalMethods *methods) {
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
static KxResult V_LinkSample(XObject self, XObject context, XObject item, int32_t *map) {
  (void)self;
  (void)context;
  (void)item;
  (void)map;
  return 0;
}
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
typedef void (*ShadePlugEvaluate)(XObject self, XObject nodal, int32_t *map, GV *vector,
                                  void *packet, void *data);
static void V_Evaluate(XObject self, XObject nodal, int32_t *map, GV *vector, void *packet,
                       void *data) {
  XObject old = Old(self);
  XCOM_METHOD(old, 7, ShadePlugEvaluate)(old, nodal, map, vector, packet, data);
}
static void V_FreeData(XObject self, void *data) {
  XObject old = Old(self);
  XCOM_METHOD(old, 8, ShadePlugFreeData)(old, data);
}
static int32_t V_Constant(XObject self, int32_t *map) {
  (void)self;
  (void)map;
  return 1;
}

static XCOMMethod gValueTxTranslator[12] = {
    NULL, NULL, NULL,
    (XCOMMethod)V_SetupChannels, (XCOMMethod)V_LinkChannels, (XCOMMethod)V_LinkSample,
    (XCOMMethod)V_AllocData, (XCOMMethod)V_Bind, (XCOMMethod)V_Setup,
    (XCOMMethod)V_Evaluate, (XCOMMethod)V_FreeData, (XCOMMethod)V_Constant,
};

void Shade_DefineValueTxTranslator(void) {
  DefineEval("sfilt.valueTx", &gValueTxMethods);
  DefineEval("sfilt.compShader", &gCompMethods);
  DefineEval("sfilt.custMaterial", &gCustMethods);
  XCOMAddTranslator(gShade.valueTxIID, gShade.valueTx2IID, gValueTxTranslator, XCOM_TRANS_PLAIN);
}
