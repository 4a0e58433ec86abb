/*
** The "$tloc" modifier: per texture locator, the locator's channels (and
** its projector's, its particle source's and its falloffs' when it has
** them) read into one record, put on the locator's "stack" channel as a
** "tfilt.locator" filter.  The "$tlocTlocInput" modifier: per render
** sample, that stack's texture input written to the locator's channels of
** the texture-input packages.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>

#include <new>

#include "../eval/evalint.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/psys.h"
#include "talmor/render_records.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"
#include "svec/svecint.h"
#include "txtrint.h"

/* The locator's own inputs after "stack", in the order the evaluation reads them. */
static const char *const kInputs[] = {
    "projType", "projAxis", "world", "fallType", "tileU", "tileV", "wrapU", "wrapV", "falloff.X",
    "falloff.Y", "falloff.Z", "uvMap", "m00", "m01", "m02", "m10", "m11", "m12", "m20", "m21", "m22",
    "uvRotation", "worldXfrm", "legacyRotation", "psize", "bias", "gain", "sizeRandom", "rotation",
    "rotRandom", "localProjection", "localNormal", "textureOffsetAmplitude", "useUDIM",
    "legacyUVRotation", "tngtType", "randOffset", "useOcclusion", "overscan", "vectorMap"};
enum { INPUT_COUNT = sizeof kInputs / sizeof kInputs[0] };

/* A camera projector's channels, in input order. */
static const char *const kCameraInputs[] = {"projType", "apertureX", "apertureY", "offsetX",
                                            "offsetY",  "focalLen",  "focusDist"};
enum { CAMERA_INPUTS = sizeof kCameraInputs / sizeof kCameraInputs[0] };

/* Falloff items: their type code, the graph they link into a locator by, their object channel. */
#define TLOC_FALLOFF_TYPE    26
#define TLOC_FALLOFF_GRAPH   "forceFalloff"
#define TLOC_FALLOFF_CHANNEL 29

typedef struct TLocModInstance {
  CineItem *item;
  void *projector, *particleSource, *generatorSource;
  int32_t projectorKind;               /* TLOC_PROJECTOR_* */
  int32_t input[INPUT_COUNT];
  int32_t translation, scale, rotation; /* first attributes of the standard transforms, 0 none */
  int32_t worldMatrix, localMatrix;
  int32_t projectorMatrix, projectorInput; /* the projector's world matrix, its first channel */
  int32_t falloffInput;                 /* the first falloff item's object, -1 none */
  XObject particleItem;                 /* the particle source's particle-item interface, or null */
  int32_t particleInput;                /* the first input it added, -1 none */
  Ord falloffItems;
} TLocModInstance;

/* The type code of a type name, -1 when none is defined. */
static int32_t TypeNamed(const char *name) {
  const int32_t code = CineLookupType(name);
  return code > 0 ? code : -1;
}

/* What kind of projector an item is (a camera, a spot light, another light). */
static int32_t ProjectorKind(CineItem *projector) {
  if (!projector)
    return TLOC_PROJECTOR_NONE;
  const int32_t camera = TypeNamed("camera"), spot = TypeNamed("spotLight");
  if (camera > 0 && CineItemTestType(projector, camera))
    return TLOC_PROJECTOR_CAMERA;
  if (spot > 0 && CineItemTestType(projector, spot))
    return TLOC_PROJECTOR_SPOT;
  return TLOC_PROJECTOR_LIGHT;
}

/* The falloff items linked to the locator (reverse links of the falloff graph), in link order. */
static void LinkedFalloffs(CineItem *item, Ord *out) {
  CinemaGraph *graph = item ? CinemaGraphLookup(CineItemContext(item), TLOC_FALLOFF_GRAPH) : NULL;
  HyGraph *hg = graph ? CinemaGraphHyGraph(graph) : NULL;
  const int32_t n = hg ? HyGraphRevCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *other = (CineItem *)HyGraphRevByIndex(hg, item, i);
    if (other && CineItemTestType(other, TLOC_FALLOFF_TYPE))
      OrdAppend(out, other);
  }
}

static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }
static void ReleaseObjectArm(void *object) { XObjectRelease((XObject)object); }

static void FreeInstance(TLocModInstance *m) {
  if (m->particleItem)
    XObjectRelease(m->particleItem);
  OrdFree(&m->falloffItems);
  FreeHeap(m, sizeof *m);
}
static void FreeInstanceArm(void *m) { FreeInstance((TLocModInstance *)m); }

static int32_t Add(CineModEvalObj *eval, CineItem *item, const char *name, int32_t flags) {
  const int32_t attribute = CineEval2AddChannelName(eval, item, name, flags);
  if (attribute < 0)
    CkptRecover(KXe_FAILED);
  return attribute;
}

static void *TLocAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  TLocModInstance *m = (TLocModInstance *)StdAlloc(sizeof *m);
  memset(m, 0, sizeof *m);
  OrdInit(&m->falloffItems);
  CkptArm1(0, FreeInstanceArm, m);
  m->item = item;
  m->projector = TxtrLocCamera(item);
  m->particleSource = ReplicatorParticle(item);
  if (m->particleSource && CineItemTestType((CineItem *)m->particleSource, SurfGenLocIType()))
    m->generatorSource = SurfGenSource((CineItem *)m->particleSource);
  /* The stack flows through: read (which gives the value its storage), then written. */
  if (CineEval2AddChannel(eval, item, TXTR_CHAN_STACK, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT) != 0)
    CkptRecover(KXe_FAILED);
  for (int32_t i = 0; i < INPUT_COUNT; i++)
    m->input[i] = Add(eval, item, kInputs[i], CINE_MODCHAN_INPUT);
  m->translation = XfrmStdTransformValueInputs(eval, item, XFRM_STD_TRANSLATION);
  m->scale = XfrmStdTransformValueInputs(eval, item, XFRM_STD_SCALE);
  m->rotation = XfrmStdTransformValueInputs(eval, item, XFRM_STD_ROTATION);
  m->worldMatrix = Add(eval, item, "worldMatrix", CINE_MODCHAN_INPUT);
  m->localMatrix = Add(eval, item, "localMatrix", CINE_MODCHAN_INPUT);
  m->projectorKind = ProjectorKind((CineItem *)m->projector);
  if (m->projectorKind != TLOC_PROJECTOR_NONE) {
    CineItem *projector = (CineItem *)m->projector;
    m->projectorMatrix = Add(eval, projector, "worldMatrix", CINE_MODCHAN_INPUT);
    if (m->projectorKind == TLOC_PROJECTOR_CAMERA) {
      m->projectorInput = Add(eval, projector, kCameraInputs[0], CINE_MODCHAN_INPUT);
      for (int32_t i = 1; i < CAMERA_INPUTS; i++)
        Add(eval, projector, kCameraInputs[i], CINE_MODCHAN_INPUT);
    } else if (m->projectorKind == TLOC_PROJECTOR_SPOT) {
      m->projectorInput = Add(eval, projector, "cone", CINE_MODCHAN_INPUT);
    }
  }
  /* The particle source adds its own inputs through its particle-item interface. */
  m->particleInput = -1;
  if (m->particleSource) {
    typedef KxResult (*PrepareFn)(XObject self, XObject eval, int32_t *index);
    m->particleItem = CineItemInterface((CineItem *)m->particleSource, GUIDLookup(PARTICLE_ITEM_IID_TEXT));
    if (m->particleItem) {
      XObject e = CineModEvalToExport(eval);
      CkptArm1(1, ReleaseObjectArm, e);
      const KxResult rc = XCOM_METHOD(m->particleItem, 3, PrepareFn)(m->particleItem, e, &m->particleInput);
      if (KX_FAILED(rc))
        CkptRecover(rc);
    }
  }
  m->falloffInput = -1;
  LinkedFalloffs(item, &m->falloffItems);
  for (uint32_t i = 0; i < m->falloffItems.count; i++) {
    const int32_t a = CineEval2AddChannel(eval, (CineItem *)m->falloffItems.elements[i], TLOC_FALLOFF_CHANNEL,
                                          CINE_MODCHAN_INPUT);
    if (a < 0)
      CkptRecover(KXe_FAILED);
    if (i == 0)
      m->falloffInput = a;
  }
  CkptEnd();
  return m;
}

static void ReadMatrix(CineModAttrs *attrs, int32_t attribute, Matrix4 *out) {
  const Matrix4 *m = (const Matrix4 *)CineEval2AttrReadVal(attrs, attribute);
  if (m) {
    *out = *m;
    return;
  }
  memset(out, 0, sizeof *out);
  for (int k = 0; k < 4; k++)
    out->m[k][k] = 1.0;
}

/* A string channel's text (its value is a DString), or null. */
static const char *Text(CineModAttrs *attrs, int32_t attribute) {
  DString *text = (DString *)CineEval2AttrReadVal(attrs, attribute);
  return text ? DStringString(text) : NULL;
}

static void Read(const TLocModInstance *m, CineModAttrs *attrs, TLocInputs *in) {
  const int32_t *a = m->input;
  auto I = [&](int k) { return CineEval2AttrGetInt(attrs, a[k]); };
  auto F = [&](int k) { return CineEval2AttrGetFloat(attrs, a[k]); };
  in->projType = I(0), in->projAxis = I(1), in->world = I(2), in->fallType = I(3);
  in->tileU = I(4), in->tileV = I(5), in->wrapU = F(6), in->wrapV = F(7);
  for (int k = 0; k < 3; k++)
    in->falloff[k] = F(8 + k);
  in->uvMap = Text(attrs, a[11]);
  for (int k = 0; k < 9; k++)
    in->m[k] = F(12 + k);
  in->uvRotation = F(21);
  in->worldXfrm = I(22), in->legacyRotation = I(23);
  in->psize = F(24), in->bias = F(25), in->gain = F(26), in->sizeRandom = F(27);
  in->rotation = F(28), in->rotRandom = F(29);
  in->localProjection = I(30), in->localNormal = I(31);
  in->textureOffsetAmplitude = F(32);
  in->useUDIM = I(33), in->legacyUVRotation = I(34), in->tangentType = I(35);
  in->randOffset = I(36), in->useOcclusion = I(37), in->overscan = F(38);
  in->vectorMap = Text(attrs, a[39]);
  Vector t = {0, 0, 0}, s = {1, 1, 1}, r = {0, 0, 0};
  if (m->translation)
    XfrmStdTransformValues_Attr(attrs, m->translation, m->item, XFRM_STD_TRANSLATION, &t);
  if (m->scale)
    XfrmStdTransformValues_Attr(attrs, m->scale, m->item, XFRM_STD_SCALE, &s);
  if (m->rotation) {
    XfrmStdTransformValues_Attr(attrs, m->rotation, m->item, XFRM_STD_ROTATION, &r);
    in->rotationOrder = CineEval2AttrGetInt(attrs, m->rotation + 3);
  }
  in->translation[0] = t.x, in->translation[1] = t.y, in->translation[2] = t.z;
  in->scale[0] = s.x, in->scale[1] = s.y, in->scale[2] = s.z;
  in->rotation3[0] = r.x, in->rotation3[1] = r.y, in->rotation3[2] = r.z;
  ReadMatrix(attrs, m->worldMatrix, &in->world4);
  ReadMatrix(attrs, m->localMatrix, &in->local4);
  in->projector = m->projectorKind;
  if (m->projectorKind == TLOC_PROJECTOR_NONE)
    return;
  ReadMatrix(attrs, m->projectorMatrix, &in->projector4);
  const int32_t p = m->projectorInput;
  if (m->projectorKind == TLOC_PROJECTOR_CAMERA) {
    in->cameraKind = CineEval2AttrGetInt(attrs, p);
    in->apertureX = CineEval2AttrGetFloat(attrs, p + 1), in->apertureY = CineEval2AttrGetFloat(attrs, p + 2);
    in->offsetX = CineEval2AttrGetFloat(attrs, p + 3), in->offsetY = CineEval2AttrGetFloat(attrs, p + 4);
    in->focalLength = CineEval2AttrGetFloat(attrs, p + 5);
    in->focusDistance = CineEval2AttrGetFloat(attrs, p + 6);
  } else if (m->projectorKind == TLOC_PROJECTOR_SPOT) {
    in->cone = CineEval2AttrGetFloat(attrs, p);
  }
}

/* Appends each linked falloff item's falloff object to the record (one reference each). */
static void ReadFalloffs(const TLocModInstance *m, CineModAttrs *attrs, TLocFilterData *data) {
  for (uint32_t i = 0; m->falloffInput >= 0 && i < m->falloffItems.count; i++) {
    XObject *held = (XObject *)CineEval2AttrReadVal(attrs, m->falloffInput + (int32_t)i); /* an "objref" slot */
    XObject object = held ? *held : NULL;
    if (!object)
      continue;
    OrdAppend(&data->falloffs, NULL); /* room first: a failure then leaks no reference */
    XObjectAddRef(object);
    data->falloffs.elements[data->falloffs.count - 1] = object;
  }
}

/* The particle source's particle object (one reference, for the sprites), when it gives one. */
static void ReadParticles(const TLocModInstance *m, CineModAttrs *attrs, TLocFilterData *data) {
  typedef KxResult (*EvaluateFn)(XObject self, XObject attributes, int32_t index, XObject *out);
  if (!m->particleItem || m->particleInput < 0)
    return;
  XObject a = CineModAttrsToExport(attrs);
  CkptArm1(1, ReleaseObjectArm, a);
  XObject object = NULL;
  if (!KX_FAILED(XCOM_METHOD(m->particleItem, 4, EvaluateFn)(m->particleItem, a, m->particleInput, &object)))
    data->particleData = object;
  else
    XObjectRelease(object);
}

static void FreeDataArm(void *data) { TLocFilterDataFree((TLocFilterData *)data); }

/*
** Reads the locator's values into a new record and puts it on the output
** stack as a "tfilt.locator" filter.  A failure is kept inside: the output
** then holds the input's chain, the record and filter are released.
*/
static void TLocEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  TLocModInstance *m = (TLocModInstance *)instance;
  if (!m)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  TLocInputs in;
  memset(&in, 0, sizeof in);
  Read(m, attrs, &in);
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  TLocFilterData *data = new (raw) TLocFilterData();
  OrdInit(&data->falloffs);
  CkptArm1(0, FreeDataArm, data);
  data->item = m->item;
  data->projector = m->projector;
  TLocFilterDataFill(data, &in);
  ReadFalloffs(m, attrs, data);
  ReadParticles(m, attrs, data);
  /* The stack flows through: read first, which gives the value its storage, then written,
     restarting from the input's chain so that a kept instance run again does not pile its
     filters onto those of the last run. */
  void *input = CineEval2AttrReadVal(attrs, 0);
  void *value = CineEval2AttrWriteVal(attrs, 0);
  EvalStack *stack = value ? EvalStackExoExtract(value) : NULL;
  ExoType *type = ExoTypeLookup(0, "evalstack");
  if (!stack || !type || !type->method)
    CkptRecover(KXe_FAILED);
  EvalStackSetType(stack, "txtrlocStack"); /* an untyped stack takes no filter */
  if (!input || type->method(type, value, EXO_M_COPY, input) <= 0)
    type->method(type, value, EXO_M_CLEAR, NULL);
  XObject filter = Txtr_LocatorFilter(data); /* the filter owns the record from here */
  CkptEnd();
  if (!filter)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  TLocStackAddFilter(stack, filter); /* takes the reference over, also when it fails */
  CkptEnd();
}

static int32_t TLocStillValid(void *, void *instance, CineItem *item, void *) {
  const TLocModInstance *m = (const TLocModInstance *)instance;
  if (!m)
    return 0;
  void *particle = ReplicatorParticle(item);
  const int32_t generator = particle && CineItemTestType((CineItem *)particle, SurfGenLocIType());
  if (TxtrLocCamera(item) != m->projector || particle != m->particleSource ||
      (generator && SurfGenSource((CineItem *)particle) != m->generatorSource))
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  Ord now;
  OrdInit(&now);
  CkptArm1(1, FreeOrdArm, &now);
  LinkedFalloffs(item, &now);
  const int32_t same = now.count == m->falloffItems.count &&
                       (!now.count || !memcmp(now.elements, m->falloffItems.elements, now.count * sizeof(void *)));
  CkptEnd();
  return same;
}

static void TLocFree(void *, void *instance) {
  if (instance)
    FreeInstance((TLocModInstance *)instance);
}

static const CineMod2Callbacks gTLocCallbacks = {NULL, TLocAlloc, TLocEvaluate, TLocStillValid, TLocFree,
                                                 NULL, NULL,      NULL,         NULL,           NULL,
                                                 NULL, NULL};

/* ---- Texture-input packages ------------------------------------------------------------------ */

/* TLoc_InitTxtrPackage: see txtrint.h. */
int32_t TLoc_InitTxtrPackage(void) {
  Txtr_FreeInputPackages();
  if (!TxtrStartCount())
    return 0;
  const int32_t index = VPacketOffset("sample", "texture.input");
  XObject packet = index >= 0 ? VPacketInterface("sample", index) : NULL;
  if (!packet)
    return 0;
  const int32_t values = XCOM_METHOD(packet, VPACKET_SLOT_FIELDS, VPacketFieldsMethod)(packet);
  static const char kPrefix[] = "texture.input.";
  for (int32_t i = 0; i < values; i++) {
    const char *name = NULL, *typeName = NULL, *components = NULL;
    uint32_t isDouble = 0, count = 0;
    XCOM_METHOD(packet, VPACKET_SLOT_FIELDNAME, VPacketFieldNameMethod)(packet, i, &name);
    XCOM_METHOD(packet, VPACKET_SLOT_FIELDTYPE, VPacketFieldTypeMethod)(packet, i, &isDouble, &count,
                                                                          &typeName, &components);
    char package[128];
    if (!name || strlen(name) >= sizeof package - sizeof kPrefix + 1)
      continue;
    memcpy(package, kPrefix, sizeof kPrefix - 1);
    strcpy(package + sizeof kPrefix - 1, name);
    const int32_t type = typeName && !strcmp(typeName, "integer") ? TLOC_INPUT_INTEGER
                         : isDouble                               ? TLOC_INPUT_DOUBLE
                                                                  : TLOC_INPUT_FLOAT;
    TxtrAddInputPackage(package, (int32_t)count, type);
  }
  return TxtrInputPackageCount();
}

/* ---- "$tlocTlocInput" ----------------------------------------------------------------------------
** Per render sample, the locator's stack mapped at the render item's
** sample, and the "texture.input" values of the listed texture-input
** packages written to the locator's channels of those packages.  The
** render sample is changed only while the stack runs: the packets of the
** modifier's own vector type are copied aside first and back last.  An
** instance may run on several threads at once (the nodal evaluators'
** frames); it only reads its instance.
*/

/* The packets the modifier saves and restores around the map. */
static const char *const kInputPackets[] = {"sample.facet",    "sample.position", "texture.input",
                                            "texture.output",  "texture.value",   "texture.locator",
                                            "geometry",        "sample.ray",      "surface.normal"};

/* One output channel: its attribute and where its value lies in "texture.input". */
typedef struct TLocInputOutput {
  int32_t attribute;
  int32_t field, component; /* the packet's field and the value's component in it */
  int32_t type;             /* TLOC_INPUT_* */
} TLocInputOutput;

typedef struct TLocInputInstance {
  NodalEvaluator *nodal;    /* the render item's evaluation under the locator's flag array */
  XObject vectorType;       /* the private "sample" type (one reference) */
  CineItem *item;
  int32_t channelCount;
  int32_t *flags;           /* per locator channel: its link in the nodal evaluator, -1 none */
  int32_t sampleVec, stack; /* the attributes of the render item's sample vector and the stack */
  int32_t outputCount, outputCapacity;
  TLocInputOutput *outputs; /* outputCapacity entries, the first outputCount used */
} TLocInputInstance;

static void FreeInputInstance(TLocInputInstance *m) {
  NodalEvaluatorDestroy(m->nodal);
  if (m->vectorType)
    XObjectRelease(m->vectorType);
  if (m->flags)
    FreeHeap(m->flags, (size_t)m->channelCount * sizeof *m->flags);
  if (m->outputs)
    FreeHeap(m->outputs, (size_t)m->outputCapacity * sizeof *m->outputs);
  FreeHeap(m, sizeof *m);
}
static void FreeInputInstanceArm(void *m) { FreeInputInstance((TLocInputInstance *)m); }

static void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* The "texture.input" packet interface, or null. */
static XObject InputPacket(void) {
  const int32_t index = VPacketOffset("sample", "texture.input");
  return index >= 0 ? VPacketInterface("sample", index) : NULL;
}

/* The packet field a texture-input package stands for ("texture.input.<field>"), -1 when none. */
static int32_t PackageField(XObject packet, CinePackage *package) {
  static const char kPrefix[] = "texture.input.";
  const char *name = CinePackageName(package);
  if (!packet || !name || strncmp(name, kPrefix, sizeof kPrefix - 1) != 0)
    return -1;
  const int32_t fields = XCOM_METHOD(packet, VPACKET_SLOT_FIELDS, VPacketFieldsMethod)(packet);
  for (int32_t i = 0; i < fields; i++) {
    const char *field = NULL;
    XCOM_METHOD(packet, VPACKET_SLOT_FIELDNAME, VPacketFieldNameMethod)(packet, i, &field);
    if (field && !strcmp(field, name + sizeof kPrefix - 1))
      return i;
  }
  return -1;
}

/* The outputs: per listed package the item has, one per value, as many as the package has
   channels; in list order.  Raises. */
static void AddOutputs(TLocInputInstance *m, CineModEvalObj *eval, CineItem *item) {
  XObject packet = InputPacket();
  const int32_t packages = TxtrInputPackageCount();
  int32_t total = 0;
  for (int32_t p = 0; p < packages; p++)
    total += TxtrInputPackage(p)->count > 0 ? TxtrInputPackage(p)->count : 0;
  if (total <= 0)
    return;
  m->outputs = (TLocInputOutput *)StdAlloc((size_t)total * sizeof *m->outputs);
  m->outputCapacity = total;
  for (int32_t p = 0; p < packages; p++) {
    const TLocInputPackage *package = TxtrInputPackage(p);
    const int32_t field = PackageField(packet, package->package);
    const int32_t start = CineItemTestPackage(item, package->package)
                              ? CineItemPackageStartIndex(item, package->package)
                              : -1;
    if (field < 0 || start < 0)
      continue;
    int32_t values = package->count;
    const int32_t channels = CineItemPackageChannelCount(package->package);
    if (values > channels)
      values = channels; /* never past the package's own channels */
    for (int32_t k = 0; k < values; k++) {
      TLocInputOutput *o = &m->outputs[m->outputCount];
      o->attribute = CineEval2AddChannel(eval, item, start + k, CINE_MODCHAN_OUTPUT);
      if (o->attribute < 0)
        CkptRecover(KXe_FAILED);
      o->field = field, o->component = k, o->type = package->type;
      m->outputCount++;
    }
  }
}

static void *TLocInputAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  const TLocInputPackage *first = TxtrInputPackage(0);
  if (!item || !first || !CineItemTestPackage(item, first->package))
    return NULL;
  Cinema *scene = CineItemContext(item);
  CineItem *render = CineRenderItem(scene);
  const int32_t sampleVec = render ? CineRenderSampleVec(scene) : -1;
  if (sampleVec < 0)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  TLocInputInstance *m = (TLocInputInstance *)StdAlloc(sizeof *m);
  memset(m, 0, sizeof *m);
  CkptArm1(0, FreeInputInstanceArm, m);
  m->item = item;
  m->channelCount = CineChannelCount(item);
  if (m->channelCount > 0) {
    m->flags = (int32_t *)StdAlloc((size_t)m->channelCount * sizeof *m->flags);
    for (int32_t i = 0; i < m->channelCount; i++)
      m->flags[i] = -1;
  }
  XObject evaluation = CineModEvalToExport(eval);
  if (!evaluation)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, evaluation);
  /* The locator's per-sample keys carry the second-map bit: both maps are the flag array. */
  m->nodal = NodalEvaluatorWrap(render, evaluation, m->flags, m->flags);
  m->vectorType = VTypeAllocate("sample");
  if (!m->vectorType)
    CkptRecover(KXe_OUTOFMEMORY);
  for (const char *packet : kInputPackets)
    VTypeAddPacket(m->vectorType, packet, VTYPE_WRITE);
  TxtrLocatorLinkSampleChans(item, NodalEvaluatorObject(m->nodal), m->flags);
  m->sampleVec = CineEval2AddChannel(eval, render, sampleVec, CINE_MODCHAN_INPUT);
  m->stack = CineEval2AddChannel(eval, item, TXTR_CHAN_STACK, CINE_MODCHAN_INPUT);
  if (m->sampleVec < 0 || m->stack < 0)
    CkptRecover(KXe_FAILED);
  AddOutputs(m, eval, item);
  CkptEnd();
  return m;
}

static void DestroyVectorArm(void *v) { GVDestroy((GV *)v); }

/* The evaluation's private sample vector, made on first use (slot 8 destroys it); null when
   the evaluation keeps no data.  Raises. */
static GV *PrivateVector(CineModAttrs *attrs, XObject type) {
  XObject attributes = CineModAttrsToExport(attrs);
  if (!attributes)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, ReleaseArm, attributes);
  /* A value of its own: a registry pointer would go with the object model, which may
  ** stop and start again in one process. */
  static GUID decoded;
  static const GUID *iid = GUIDDecode(&decoded, CINE_EVALUATION_IID_TEXT);
  XObject evaluation = XObjectQuery(attributes, iid);
  GV *vector = NULL;
  if (evaluation) {
    CkptArm1(1, ReleaseArm, evaluation);
    vector = (GV *)XCOM_METHOD(evaluation, EVALUATION_SLOT_GETDATA, EvalGetDataFunc)(evaluation);
    if (!vector) {
      vector = GVCreate("sample", type, 0);
      if (!vector)
        CkptRecover(KXe_OUTOFMEMORY);
      CkptArm1(0, DestroyVectorArm, vector);
      const KxResult code = XCOM_METHOD(evaluation, EVALUATION_SLOT_SETDATA, EvalSetDataFunc)(evaluation, vector);
      if (KX_FAILED(code))
        CkptRecover(code);
    }
  }
  CkptEnd();
  return vector;
}

/* What the render sample gets back, whatever happens after the copy. */
typedef struct TLocInputBackup {
  GV *sample, *backup;
  XObject type;
} TLocInputBackup;
static void RestoreArm(void *p) {
  const TLocInputBackup *b = (const TLocInputBackup *)p;
  GVCopyTypeFast(b->sample, b->backup, b->type);
}

/* The nodal offsets the hit surface's bin keeps for the locator under the bucket's nodal
   evaluator, into the render sample. */
static void UseNodalOffsets(CineItem *item, GV *sample) {
  const SVPktGeometry *geometry = SVGeometryPacket(sample);
  Bucket *bucket = SVGetBucket(sample);
  if (!geometry || !geometry->surface || !geometry->surface->meshBin || !bucket)
    return;
  const MeshBinNodalOffsets *entry = MeshBinGetNodalOffsets(geometry->surface->meshBin, item,
                                                            bucket->nodalEvaluator);
  if (!entry || !entry->offsets)
    return;
  SVPositionPacket(sample)->vmapOffset = entry->offsets;
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  in->basisIndex = entry->uvOffset;
  in->layerWord = entry->partOffset;
}

static void TLocInputEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const TLocInputInstance *m = (const TLocInputInstance *)instance;
  if (!m)
    return;
  XObject *cell = (XObject *)CineEval2AttrReadVal(attrs, m->sampleVec);
  GV *sample = cell && *cell ? SVec_VectorOf(*cell) : NULL;
  void *value = CineEval2AttrReadVal(attrs, m->stack);
  TLocStack *stack = value ? EvalStackExoExtract(value) : NULL;
  if (!sample || !stack)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* the outputs stay unwritten */
    return;
  }
  GV *backup = PrivateVector(attrs, m->vectorType);
  TLocInputBackup restore = {sample, backup, m->vectorType};
  if (backup) {
    GVCopyTypeFast(backup, sample, m->vectorType);
    CkptArm1(1, RestoreArm, &restore);
  }
  UseNodalOffsets(m->item, sample);
  double out[3];
  TLocStackMapEvaluate(stack, NodalEvaluatorObject(m->nodal), sample, out, -1);
  XObject packet = InputPacket();
  SVPktTxtrInput *input = SVTxtrInputPacket(sample);
  for (int32_t i = 0; packet && input && i < m->outputCount; i++) {
    const TLocInputOutput *o = &m->outputs[i];
    void *address = NULL;
    if (o->attribute < 0 ||
        XCOM_METHOD(packet, VPACKET_SLOT_FIELDADDR, VPacketFieldAddrMethod)(packet, o->field, input, &address) != 0 ||
        !address)
      continue;
    if (o->type == TLOC_INPUT_INTEGER)
      CineEval2AttrSetInt(attrs, o->attribute, ((const int32_t *)address)[o->component]);
    else if (o->type == TLOC_INPUT_DOUBLE)
      CineEval2AttrSetFloat(attrs, o->attribute, ((const double *)address)[o->component]);
    else
      CineEval2AttrSetFloat(attrs, o->attribute, ((const float *)address)[o->component]);
  }
  CkptEnd();
}

static void TLocInputFree(void *, void *instance) {
  if (instance)
    FreeInputInstance((TLocInputInstance *)instance);
}
static void TLocInputReleaseCache(void *, void *, void *cacheData) {
  if (cacheData)
    GVDestroy((GV *)cacheData);
}

static const CineMod2Callbacks gTLocInputCallbacks = {
    NULL, TLocInputAlloc, TLocInputEvaluate, NULL, TLocInputFree, NULL, NULL, NULL, TLocInputReleaseCache,
    NULL, NULL,           NULL};

/* Txtr_DefineModifiers: see txtrint.h. */
void Txtr_DefineModifiers(void) {
  /* Each unless a start that failed later left it behind: the definitions last until the
     action unit stops, so a start after that defines them again. */
  if (!Mod_IsDefined("$tloc"))
    CineMod2Define("$tloc", "txtrLocator", "shadeLoc particle forceFalloff", &gTLocCallbacks, NULL, 201);
  if (!Mod_IsDefined("$tlocTlocInput"))
    CineMod2Define("$tlocTlocInput", "txtrLocator", NULL, &gTLocInputCallbacks, NULL, 202);
}
