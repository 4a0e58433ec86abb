/*
** The Tableau's interfaces: the "tableau" sink, Tableau sources of item
** packages ("tableau.itemQuery"), instance objects ("tableau.instance",
** "tableau.instVec") and their shared description, the Tableau vertex
** service of "global" and the translators from the plug-in forms.
*/
#include <string.h>

#include <brevik/gstring.h>
#include <brevik/heap.h>

#include "talmor/svpacket.h"
#include "tblx/tblxint.h"

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

static void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }

/* ---- "tableau": tableauSink ------------------------------------------------------------------ */

static Tableau *T(XObject self) { return (Tableau *)DataOf(self); }

static KxResult S_Time(XObject self, float *time, float *duration) {
  Tableau *t = T(self);
  if (time)
    *time = t->time;
  if (duration)
    *duration = t->duration;
  return 0;
}

static KxResult S_AddElement(XObject self, XObject object, XObject shader) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TableauAddElement(T(self), object, shader);
  CkptEnd();
  return 0;
}

static KxResult S_AddInstance(XObject self, XObject instance, XObject element, XObject shader) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject ifc = XObjectMorph(instance, gTblx.instanceIID);
  CkptArm1(1, ReleaseArm, ifc);
  TableauAddInstance(T(self), ifc, element, shader);
  CkptEnd();
  return 0;
}

static KxResult S_NotImpl3(XObject, int32_t, XObject *) { return KXe_NOTIMPL; }
static KxResult S_NotImpl1(XObject, XObject) { return KXe_NOTIMPL; }
static KxResult S_NotImpl4(XObject, XObject, XObject, XObject *) { return KXe_NOTIMPL; }
static XObject S_NoItem(XObject) { return NULL; }

static void UpdaterVisit(Tableau *, void *data) {
  XObject u = (XObject)data;
  if (u)
    CkptMethodThrow(TBX_CALL(TBXUPDATER, TbxUpdater, u, Apply)(u));
}

static void UpdaterRelease(void *data) { XObjectRelease((XObject)data); }

static KxResult S_UpdateElements(XObject self, XObject object, int32_t flags) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject u = XObjectQuery(object, gTblx.updaterIID);
  if (u)
    CkptArm1(0, ReleaseArm, u);
  TableauUpdateElements(T(self), UpdaterVisit, UpdaterRelease, u, flags);
  CkptEnd();
  return 0;
}

static KxResult S_UpdateAll(XObject self) {
  TableauUpdateAll(T(self));
  return 0;
}

static KxResult S_EltEvent(XObject self, XObject element, int32_t code) {
  Tableau *t = T(self);
  if (code < 0 || code >= 15)
    return KXe_NOTFOUND;
  int32_t kind = code < 5 ? TABLEAU_SURFACE : code < 10 ? TABLEAU_LIGHT : TABLEAU_VOLUME;
  TableauElt *e = Tblx_FindElt(t, kind, element);
  if (!e)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TableauEltEvent(t, e, code);
  CkptEnd();
  return 0;
}

static KxResult S_InstEvent(XObject self, XObject instance, int32_t code) {
  Tableau *t = T(self);
  TableauInst *inst = Tblx_FindInst(t, instance);
  if (!inst)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TableauInstEvent(t, inst, code);
  CkptEnd();
  return 0;
}

static KxResult S_NotImpl5(XObject, XObject, XObject, XObject, XObject, const float *) {
  return KXe_NOTIMPL;
}
static KxResult S_NotImpl2(XObject, XObject, XObject) { return KXe_NOTIMPL; }

XCOMMethod gTblxSinkMethods[TABLEAUSINK_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)S_Time, (XCOMMethod)S_AddElement, (XCOMMethod)S_AddInstance,
    (XCOMMethod)S_NotImpl3, (XCOMMethod)S_NotImpl1, (XCOMMethod)S_NotImpl4,
    (XCOMMethod)S_NoItem, (XCOMMethod)S_UpdateElements, (XCOMMethod)S_UpdateAll,
    (XCOMMethod)S_EltEvent, (XCOMMethod)S_InstEvent, (XCOMMethod)S_NotImpl5,
    (XCOMMethod)S_NotImpl2,
};

/* ---- Tableau sources of item packages ----------------------------------------------------------- */

struct SourceRec {
  const TableauItemFuncs *funcs;
  void *data;
};

struct QueryData {
  const TableauItemFuncs *funcs;
  void *data;
  CineItem *item;
};

static void QueryRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(QueryData));
}

static void FreeQueryArm(void *p) { FreeHeap(p, sizeof(QueryData)); }

static XObject MakeQuery(CineItem *item, void *clientData, const GUID *iid) {
  SourceRec *rec = (SourceRec *)clientData;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  QueryData *q = (QueryData *)StdAlloc(sizeof(QueryData));
  CkptArm1(0, FreeQueryArm, q);
  q->funcs = rec->funcs;
  q->data = rec->data;
  q->item = item;
  XObject obj = XObjectAllocate("tableau.itemQuery", q, iid ? iid : gTblx.queryIID);
  if (!obj)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return obj;
}

static void FreeSource(void *data) { FreeHeap(data, sizeof(SourceRec)); }

void TableauItemPackage(const char *package, const TableauItemFuncs *funcs, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SourceRec *rec = (SourceRec *)StdAlloc(sizeof(SourceRec));
  CkptArm1(0, FreeSource, rec);
  rec->funcs = funcs;
  rec->data = data;
  CinePackageAddQueryFunc(package, MakeQuery, rec, gTblx.queryIID);
  GlobalListSetCleanup(FreeSource, rec);
  CkptEnd();
}

XObject Tblx_ItemQuery(CineItem *item) { return item ? CineItemInterface(item, gTblx.queryIID) : NULL; }

static QueryData *Q(XObject self) { return (QueryData *)DataOf(self); }

static CineItem *InstanceItemOf(TxCon *context) {
  Tableau *t = context ? TxConGetTableau(context) : NULL;
  return t ? t->instanceItem : NULL;
}

static KxResult Q_AddElements(XObject self, XObject context) {
  QueryData *q = Q(self);
  if (!q->funcs->addElements)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  q->funcs->addElements(q->data, q->item, Tblx_TxConOf(context));
  CkptEnd();
  return 0;
}

static KxResult Q_AddElementsSingle(XObject self, XObject context) {
  QueryData *q = Q(self);
  if (!q->funcs->addElementsSingle)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  q->funcs->addElementsSingle(q->data, q->item, Tblx_TxConOf(context));
  CkptEnd();
  return 0;
}

static KxResult Q_AddInstance(XObject self, XObject context, XObject argument) {
  QueryData *q = Q(self);
  if (!q->funcs->addInstance)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TxCon *c = Tblx_TxConOf(context);
  q->funcs->addInstance(q->data, q->item, c, argument, InstanceItemOf(c));
  CkptEnd();
  return 0;
}

static KxResult Q_Value(XObject self, XObject context, void **value) {
  QueryData *q = Q(self);
  if (!q->funcs->value)
    return KXe_NOTIMPL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *v = q->funcs->value(q->data, q->item, Tblx_TxConOf(context));
  CkptEnd();
  if (value)
    *value = v;
  return 0;
}

static KxResult Q_IndexQuery(XObject self, int32_t index, int32_t *value) {
  QueryData *q = Q(self);
  if (!q->funcs->indexQuery) {
    if (value)
      *value = 0;
    return 0;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t v = 0;
  q->funcs->indexQuery(q->data, q->item, index, &v);
  CkptEnd();
  if (value)
    *value = v;
  return 0;
}

static KxResult Q_BinValue(XObject self, XObject context, XObject bin, void **value) {
  QueryData *q = Q(self);
  if (!q->funcs->binValue)
    return KXe_NOTIMPL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject tags = XObjectMorph(bin, gTblx.tagsIID);
  CkptArm1(1, ReleaseArm, tags);
  void *v = q->funcs->binValue(q->item, Tblx_TxConOf(context), tags);
  CkptEnd();
  if (value)
    *value = v;
  return 0;
}

static KxResult Q_Test(XObject self, int32_t code, int32_t *value) {
  QueryData *q = Q(self);
  if (!q->funcs->test)
    return KXe_NOTIMPL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t v = q->funcs->test(q->data, q->item, code);
  CkptEnd();
  if (value)
    *value = v;
  return 0;
}

#define TBX_QUERY_ENTRY_(s, n, r, p) (XCOMMethod)Q_##n,
static XCOMMethod gQueryMethods[TABLEAUITEMQUERY_SLOTS] = {
    NULL, NULL, NULL, TABLEAUITEMQUERY_METHODS(TBX_QUERY_ENTRY_)};
#undef TBX_QUERY_ENTRY_

/* ---- "tableau.instance" -------------------------------------------------------------------------- */

struct InstPair {
  TbxInstanceData *data;
  XObject wrapped;
};

static void InstRef(void *data, int32_t first) {
  InstPair *p = (InstPair *)data;
  if (first) {
    __atomic_add_fetch(&p->data->shares, 1, __ATOMIC_RELAXED);
    return;
  }
  if (__atomic_sub_fetch(&p->data->shares, 1, __ATOMIC_ACQ_REL) == 0)
    FreeHeap(p->data, sizeof(TbxInstanceData));
  XObjectRelease(p->wrapped);
  FreeHeap(p, sizeof *p);
}

static XObject InstContainer(void *data, const GUID *iid, XObject) {
  InstPair *p = (InstPair *)data;
  return p && p->wrapped ? XObjectQuery(p->wrapped, iid) : NULL;
}

static InstPair *IP(XObject self) { return (InstPair *)DataOf(self); }

/* The fraction value gains the id, wrapping once past 1 (exactly 1 stays). */
static void AddFraction(float *fraction, float id) {
  float f = *fraction + id;
  if (f > 1.0f)
    f -= 1.0f;
  *fraction = f;
}

static SVPktParticle *Particle(GV *sample) {
  return sample ? (SVPktParticle *)GVPacket(sample, gTblx.particleIndex, GV_WRITE) : NULL;
}

static KxResult I_InitParticleSample(XObject self, GV *sample) {
  TbxInstanceData *d = IP(self)->data;
  if (d->id < 0.0f)
    return 0;
  SVPktParticle *p = Particle(sample);
  if (!p)
    return 0;
  AddFraction(&p->ID, d->id);
  p->age = d->age;
  p->size = d->size;
  p->dissolve = d->dissolve;
  p->luminosity = d->luminance;
  p->color[0] = d->red;
  p->color[1] = d->green;
  p->color[2] = d->blue;
  /* The move over the shutter: from the first position (its open) to the second (its close). */
  for (int i = 0; i < 3; i++)
    p->velocity[i] = (float)(d->position[1][i] - d->position[0][i]);
  return 0;
}

static KxResult I_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  TbxInstanceData *d = IP(self)->data;
  int k = which ? 1 : 0;
  if (position)
    memcpy(position, d->position[k], sizeof d->position[k]);
  if (matrix)
    *matrix = d->matrix[k];
  return 0;
}

static KxResult I_Dissolve(XObject self, double *dissolve) {
  if (dissolve)
    *dissolve = IP(self)->data->dissolve;
  return 0;
}

static KxResult I_VertexDescription(XObject self, XObject *vertex) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = Tblx_InstanceDescription();
  CkptEnd();
  if (vertex)
    *vertex = XObjectAddRef(v);
  return 0;
}

static KxResult I_CopyVertex(XObject self, float *values) {
  TbxInstanceData *d = IP(self)->data;
  if (values) {
    values[0] = d->id, values[1] = d->age, values[2] = d->size, values[3] = d->dissolve;
    values[4] = d->luminance, values[5] = d->red, values[6] = d->green, values[7] = d->blue;
  }
  return 0;
}

#define TBX_INST_ENTRY_(s, n, r, p) (XCOMMethod)I_##n,
static XCOMMethod gInstMethods[TABLEAUINSTANCE_SLOTS] = {
    NULL, NULL, NULL, TABLEAUINSTANCE_METHODS(TBX_INST_ENTRY_)};
#undef TBX_INST_ENTRY_

static std::atomic<XObject> gDescription;

static const char *const kPrtiNames[6] = {"id", "age", "size", "dissolve", "lum", "rgb"};

XObject Tblx_InstanceDescription(void) {
  XObject v = gDescription.load(std::memory_order_acquire);
  if (v)
    return v;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RenderSceneLockArmed();
  v = gDescription.load(std::memory_order_relaxed);
  if (!v) {
    v = TableauVertexAllocate();
    if (!v)
      CkptRecover(KXe_FAILED);
    CkptArm1(0, ReleaseArm, v);
    for (int i = 0; i < 6; i++) {
      int32_t index;
      CkptMethodThrow(XCOM_METHOD(v, TVERTEX_SLOT_ADD, KxResult (*)(XObject, uint32_t, const char *, int32_t *))(
          v, TBX_FEATURE_PRTI, kPrtiNames[i], &index));
    }
    gDescription.store(v, std::memory_order_release);
  }
  CkptEnd();
  return v;
}

TbxInstanceData *Tblx_InstanceData(XObject object) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, "tableau.instance") != 0)
    return NULL;
  InstPair *p = (InstPair *)XObjectCastTrans(object);
  return p ? p->data : NULL;
}

static void FreePairArm(void *p) { FreeHeap(p, sizeof(InstPair)); }

XObject Tblx_InstanceOver(TbxInstanceData *data, XObject wrapped) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  InstPair *p = (InstPair *)StdAlloc(sizeof(InstPair));
  CkptArm1(0, FreePairArm, p);
  p->data = data;
  XObject obj = XObjectAllocate("tableau.instance", p, gTblx.instanceIID);
  if (!obj)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  p->wrapped = XObjectAddRef(wrapped);
  return obj;
}

static void FreeDataArm(void *d) { FreeHeap(d, sizeof(TbxInstanceData)); }

XObject TbxInstanceAllocate(const TbxInstanceDesc *desc) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TbxInstanceData *d = (TbxInstanceData *)StdAlloc(sizeof(TbxInstanceData));
  CkptArm1(0, FreeDataArm, d);
  memcpy(d->position, desc->position, sizeof d->position);
  d->matrix[0] = desc->matrix[0];
  d->matrix[1] = desc->matrix[1];
  /* The description holds id, dissolve, age, size; the data id, age, size, dissolve. */
  d->id = (float)desc->id;
  d->age = (float)desc->age;
  d->size = (float)desc->size;
  d->dissolve = (float)desc->dissolve;
  d->luminance = (float)desc->luminance;
  d->red = (float)desc->red;
  d->green = (float)desc->green;
  d->blue = (float)desc->blue;
  XObject obj = Tblx_InstanceOver(d, NULL);
  CkptEnd();
  return obj;
}

/* ---- "tableau.instVec" ------------------------------------------------------------------------------ */

struct InstVec {
  double position[2][3];
  Matrix matrix[2];
  XObject vertex;           /* TableauVertex, one reference */
  float *values;
  uint32_t count;
};

typedef uint32_t (*TvSizeFn)(XObject);
typedef uint32_t (*TvCountFn)(XObject);
typedef KxResult (*TvByIndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);

static void FreeInstVec(InstVec *v) {
  if (v->values)
    FreeHeap(v->values, sizeof(float) * v->count);
  XObjectRelease(v->vertex);
  FreeHeap(v, sizeof *v);
}

static void InstVecRef(void *data, int32_t first) {
  if (!first)
    FreeInstVec((InstVec *)data);
}

static InstVec *IV(XObject self) { return (InstVec *)DataOf(self); }

/* The offset of the 'prti' feature name in the description, -1 when absent. */
static int32_t PrtiOffset(InstVec *v, const char *name) {
  uint32_t offset;
  if (KX_FAILED(XCOM_METHOD(v->vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(v->vertex, TBX_FEATURE_PRTI,
                                                                        name, &offset)))
    return -1;
  return offset < v->count ? (int32_t)offset : -1;
}

static KxResult V_InitParticleSample(XObject self, GV *sample) {
  InstVec *v = IV(self);
  SVPktParticle *p = Particle(sample);
  if (!p)
    return 0;
  int32_t o;
  if ((o = PrtiOffset(v, "id")) >= 0)
    AddFraction(&p->ID, v->values[o]);
  if ((o = PrtiOffset(v, "age")) >= 0)
    p->age = v->values[o];
  if ((o = PrtiOffset(v, "size")) >= 0)
    p->size = v->values[o];
  if ((o = PrtiOffset(v, "dissolve")) >= 0)
    p->dissolve = v->values[o];
  if ((o = PrtiOffset(v, "lum")) >= 0)
    p->luminosity = v->values[o];
  if ((o = PrtiOffset(v, "rgb")) >= 0 && (uint32_t)o + 3 <= v->count)
    memcpy(p->color, v->values + o, sizeof p->color);
  if ((o = PrtiOffset(v, "vel")) >= 0 && (uint32_t)o + 3 <= v->count)
    memcpy(p->velocity, v->values + o, sizeof p->velocity);
  return 0;
}

static KxResult V_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  InstVec *v = IV(self);
  int k = which ? 1 : 0;
  if (position)
    memcpy(position, v->position[k], sizeof v->position[k]);
  if (matrix)
    *matrix = v->matrix[k];
  return 0;
}

static KxResult V_Dissolve(XObject self, double *dissolve) {
  InstVec *v = IV(self);
  int32_t o = PrtiOffset(v, "dissolve");
  if (dissolve)
    *dissolve = o >= 0 ? v->values[o] : 0.0;
  return 0;
}

static KxResult V_VertexDescription(XObject self, XObject *vertex) {
  if (vertex)
    *vertex = XObjectAddRef(IV(self)->vertex);
  return 0;
}

static KxResult V_CopyVertex(XObject self, float *values) {
  InstVec *v = IV(self);
  if (values && v->count)
    memcpy(values, v->values, sizeof(float) * v->count);
  return 0;
}

#define TBX_VEC_ENTRY_(s, n, r, p) (XCOMMethod)V_##n,
static XCOMMethod gInstVecMethods[TABLEAUINSTANCE_SLOTS] = {
    NULL, NULL, NULL, TABLEAUINSTANCE_METHODS(TBX_VEC_ENTRY_)};
#undef TBX_VEC_ENTRY_

static void FreeInstVecArm(void *p) { FreeInstVec((InstVec *)p); }

XObject Tblx_InstVecCreate(XObject instance, XObject vertex, const float *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  InstVec *v = (InstVec *)StdAlloc(sizeof(InstVec));
  CkptArm1(0, FreeInstVecArm, v);
  for (int32_t k = 0; k < 2; k++)
    CkptMethodThrow(TBX_CALL(TBXINST, TbxInst, instance, Transform)(instance, k, v->position[k],
                                                                    &v->matrix[k]));
  v->vertex = XObjectMorph(vertex, gTblx.tvertexIID);
  int32_t n = (int32_t)XCOM_METHOD(v->vertex, TVERTEX_SLOT_SIZE, TvSizeFn)(v->vertex);
  if (n <= 0)
    TBLX_CHECK_FAILED(KXe_BADARG, "", "");
  v->values = (float *)StdAlloc(sizeof(float) * (size_t)n);
  v->count = (uint32_t)n;
  if (data)
    memcpy(v->values, data, sizeof(float) * (size_t)n);
  XObject obj = XObjectAllocate("tableau.instVec", v, gTblx.instanceIID);
  if (!obj)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return obj;
}

/* ---- Instance helpers ---------------------------------------------------------------------------- */

static void FreeFloatsArm(void *p, size_t size) { FreeHeap(p, size); }

double TbxInstanceGetParticleID(XObject instance, double fallback) {
  volatile float result = (float)fallback;
  XObject vertex = NULL;
  if (!instance ||
      KX_FAILED(TBX_CALL(TBXINST, TbxInst, instance, VertexDescription)(instance, &vertex)) ||
      !vertex)
    return result;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return result;
  }
  CkptArm1(1, ReleaseArm, vertex);
  uint32_t offset;
  if (KX_SUCCEEDED(XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(vertex, TBX_FEATURE_PRTI,
                                                                        "id", &offset))) {
    uint32_t n = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, TvSizeFn)(vertex);
    if (offset < n) {
      float *buffer = (float *)StdAlloc(sizeof(float) * n);
      CkptArm2PS(1, FreeFloatsArm, buffer, sizeof(float) * n);
      CkptMethodThrow(TBX_CALL(TBXINST, TbxInst, instance, CopyVertex)(instance, buffer));
      result = buffer[offset];
    }
  }
  CkptEnd();
  return result;
}

double TbxInstanceGetDissolve(XObject instance) {
  if (!instance)
    return 0.0;
  double d = 0.0;
  KxResult r = TBX_CALL(TBXINST, TbxInst, instance, Dissolve)(instance, &d);
  if (r == KXe_NOTIMPL)
    return 0.0;
  if (KX_FAILED(r))
    CkptRecover(r);
  return d;
}

/* ---- The Tableau vertex service of "global" ---------------------------------------------------------- */

static KxResult G_Reserved(XObject) { return KXe_NOTIMPL; }

static KxResult G_NewDescription(XObject, XObject *vertex) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = TableauVertexAllocate();
  if (!v)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  if (vertex)
    *vertex = v;
  else
    XObjectRelease(v);
  return 0;
}

/* Adds (code, name) unless the description holds it; a feature no one defined is skipped. */
static void AddAbsent(XObject v, uint32_t code, const char *name) {
  uint32_t offset;
  if (KX_SUCCEEDED(XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, TvLookupFn)(v, code, name, &offset)))
    return;
  int32_t index;
  KxResult r = XCOM_METHOD(v, TVERTEX_SLOT_ADD, TvAddFn)(v, code, name, &index);
  if (KX_FAILED(r) && r != KXe_NOTFOUND)
    CkptRecover(r);
}

static const char *const kBaseNames[4] = {"pos", "opos", "norm", "vel"};

static KxResult G_FromSurface(XObject, XObject surface, XObject vertex) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject s = XObjectMorph(surface, gTblx.kindIID[TABLEAU_SURFACE]);
  CkptArm1(1, ReleaseArm, s);
  XObject v = XObjectMorph(vertex, gTblx.tvertexIID);
  CkptArm1(1, ReleaseArm, v);
  for (int i = 0; i < 4; i++)
    AddAbsent(v, TBX_FEATURE_BASE, kBaseNames[i]);
  static const uint32_t kTypes[4] = {TBX_FEATURE_BASE, TBX_FEATURE_TXUV, TBX_FEATURE_DPDU,
                                     TBX_FEATURE_TBAS};
  for (int t = 0; t < 4; t++) {
    int32_t n = TBX_CALL(TBXKIND, TbxKind, s, FeatureCount)(s, kTypes[t]);
    for (int32_t i = 0; i < n; i++) {
      const char *name = NULL;
      KxResult r = TBX_CALL(TBXKIND, TbxKind, s, FeatureByIndex)(s, kTypes[t], i, &name);
      if (KX_FAILED(r))
        CkptRecover(r);
      AddAbsent(v, kTypes[t], name);
    }
  }
  CkptEnd();
  return 0;
}

#define TBX_VSVC_ENTRY_(s, n, r, p) (XCOMMethod)G_##n,
static XCOMMethod gVertexSvcMethods[TABLEAUVERTEXSVC_SLOTS] = {
    NULL, NULL, NULL, TABLEAUVERTEXSVC_METHODS(TBX_VSVC_ENTRY_)};
#undef TBX_VSVC_ENTRY_

/* ---- Translators from the plug-in forms ------------------------------------------------------------ */

/* Typed forwarders: each slot calls the same slot of the wrapped interface. */
static KxResult FS_Bound(XObject self, float box[6]) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXKIND, TbxKind, o, Bound)(o, box);
}
static int32_t FS_FeatureCount(XObject self, uint32_t type) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXKIND, TbxKind, o, FeatureCount)(o, type);
}
static KxResult FS_FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXKIND, TbxKind, o, FeatureByIndex)(o, type, index, name);
}
static KxResult FS_SetVertex(XObject self, XObject vertex) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXKIND, TbxKind, o, SetVertex)(o, vertex);
}
static KxResult FS_Sample(XObject self, const float box[6], float rate, XObject soup) {
  XObject o = XTransOther(self);
  return XCOM_METHOD(o, TBXSURF_SLOT_Sample, TbxSurfSampleFunc)(o, box, rate, soup);
}
static KxResult FS_MaxDisplacement(XObject self, float *displacement) {
  XObject o = XTransOther(self);
  return XCOM_METHOD(o, TBXSURF_SLOT_MaxDisplacement, TbxSurfMaxDisplacementFunc)(o, displacement);
}
static KxResult F_NotImpl(XObject) { return KXe_NOTIMPL; }

static XCOMMethod gSurface0Methods[TABLEAUSURFACE_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)FS_Bound, (XCOMMethod)FS_FeatureCount, (XCOMMethod)FS_FeatureByIndex,
    (XCOMMethod)FS_SetVertex, (XCOMMethod)FS_Sample, (XCOMMethod)FS_MaxDisplacement,
    (XCOMMethod)F_NotImpl,
};

static KxResult FQ_AddElements(XObject self, XObject c) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXQUERY, TbxQuery, o, AddElements)(o, c);
}
static KxResult FQ_AddElementsSingle(XObject self, XObject c) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXQUERY, TbxQuery, o, AddElementsSingle)(o, c);
}
static KxResult FQ_AddInstance(XObject self, XObject c, XObject a) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXQUERY, TbxQuery, o, AddInstance)(o, c, a);
}
static KxResult FQ_Value(XObject self, XObject c, void **v) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXQUERY, TbxQuery, o, Value)(o, c, v);
}
static KxResult FQ_IndexQuery(XObject self, int32_t i, int32_t *v) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXQUERY, TbxQuery, o, IndexQuery)(o, i, v);
}
static KxResult FQ_BinValue(XObject self, XObject c, XObject b, void **v) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXQUERY, TbxQuery, o, BinValue)(o, c, b, v);
}
/* Slots 3 to 8 forward; slot 9 of the earlier form answers "not implemented". */
static XCOMMethod gQuery0Methods[TABLEAUITEMQUERY_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)FQ_AddElements, (XCOMMethod)FQ_AddElementsSingle, (XCOMMethod)FQ_AddInstance,
    (XCOMMethod)FQ_Value, (XCOMMethod)FQ_IndexQuery, (XCOMMethod)FQ_BinValue,
    (XCOMMethod)F_NotImpl,
};

static KxResult FI_InitParticleSample(XObject self, GV *sample) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXINST, TbxInst, o, InitParticleSample)(o, sample);
}
static KxResult FI_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  XObject o = XTransOther(self);
  return TBX_CALL(TBXINST, TbxInst, o, Transform)(o, which, position, matrix);
}
/* The plug-in form keeps no dissolve: a null (zero) value. */
static KxResult FI_NoDissolve(XObject, double *out) {
  if (out)
    *out = 0.0;
  return 0;
}
static XCOMMethod gInstance0Methods[8] = {
    NULL, NULL, NULL,
    (XCOMMethod)FI_InitParticleSample, (XCOMMethod)FI_Transform, (XCOMMethod)FI_NoDissolve,
    (XCOMMethod)F_NotImpl, (XCOMMethod)F_NotImpl,
};

/* ---- Registration -------------------------------------------------------------------------------------- */

static const GUID *Lookup(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover(KXe_FAILED);
  return g;
}

void TableauIfcRegister(void) {
  if (Tblx_Registered(4))
    return;
  if (!Tblx_Registered(2))
    LShaderRegister();
  gTblx.queryIID = Lookup(TABLEAUITEMQUERY_IID_TEXT);
  gTblx.query0IID = Lookup(TABLEAUITEMQUERY0_IID_TEXT);
  gTblx.surface0IID = Lookup(TABLEAUSURFACE0_IID_TEXT);
  gTblx.vsvcIID = Lookup(TABLEAUVERTEXSVC_IID_TEXT);
  Tblx_DefineClass("tableau.itemQuery", QueryRef);
  XCOMAddInterface("tableau.itemQuery", gTblx.queryIID, gQueryMethods);
  Tblx_DefineClass("tableau.instance", InstRef);
  XCOMSetContainer2("tableau.instance", InstContainer);
  XCOMAddInterface("tableau.instance", gTblx.instanceIID, gInstMethods);
  Tblx_DefineClass("tableau.instVec", InstVecRef);
  XCOMAddInterface("tableau.instVec", gTblx.instanceIID, gInstVecMethods);
  XCOMAddInterface("global", gTblx.vsvcIID, gVertexSvcMethods);
  XCOMAddTranslator(gTblx.surface0IID, gTblx.kindIID[TABLEAU_SURFACE], gSurface0Methods, 1);
  XCOMAddTranslator(gTblx.query0IID, gTblx.queryIID, gQuery0Methods, 1);
  gTblx.instance0IID = GUIDSetAlias("tableauInstance", TABLEAUINSTANCE0_IID_TEXT);
  if (!gTblx.instance0IID)
    CkptRecover(KXe_FAILED);
  XCOMAddTranslator(gTblx.instance0IID, gTblx.instanceIID, gInstance0Methods, 1);
  gTblx.registered |= 4;
}

void TableauUnitRelease(void) {
  XObjectRelease(gDescription.exchange(NULL));
  XObjectRelease(gTblx.hidden);
  gTblx.hidden = NULL;
  if (gTblx.instanceables)
    TableauMapDestroy(gTblx.instanceables);
  gTblx.instanceables = NULL;
  if (gTblx.sceneSlot)
    XtraFree(gTblx.sceneSlot);
  gTblx.sceneSlot = NULL;
  /* The ports stay registered; only the handles go. */
  gTblx.lshaderPort = NULL;
  gTblx.nshadePort = NULL;
}
