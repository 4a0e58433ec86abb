/*
** The texture context's adders: elements and instances routed into the
** current sample's Tableau under the kind restriction and filters, the
** collection of a scene's items, instance and replica items, the
** instanceable path of item types tagged "inst.channel", the shader
** replacement of proxy items and the loading of proxy data.
**
** All of it runs on the context's thread: inside TxConUpdate, TxConRefresh
** or TxConLoadProxyData (which hold the render-scene lock) or inside the
** updates that TableauUpdate runs.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "talmor/iloc.h"
#include "talmor/mbin.h"
#include "talmor/proxy.h"
#include "talmor/psys.h"
#include "talmor/shade.h"
#include "tblx/tblxint.h"

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/* The current Tableau; raises 0x80000003 without one (the adders need it). */
static Tableau *Current(TxCon *c) {
  Tableau *t = TxConGetTableau(c);
  if (!t)
    TBLX_CHECK_FAILED(KXe_BADARG, "texture context adder", "no current Tableau");
  return t;
}

/* Raises a callback's failure; 0x80000001 means nothing to add. */
static void Checked(KxResult r) {
  if (r != KXe_NOTIMPL && KX_FAILED(r))
    CkptRecover(r);
}

/* ---- Element and instance adders ------------------------------------------------------------ */

TableauElt *TxConAddElement(TxCon *c, XObject object, XObject shader) {
  Tableau *t = Current(c);
  if (c->restrict_ == -1) {
    TableauAddElement(t, object, shader);
    return t->lastElement.load(std::memory_order_relaxed);
  }
  /* Only the restricted kind; an object without it (or none) adds nothing, and no element is
     handed back that the call did not add. */
  if (!object)
    return NULL;
  return Tblx_AddElement(t, object, shader, c->restrict_);
}

TableauInst *TxConAddInstance(TxCon *c, XObject instance, XObject element, XObject shader) {
  if (c->restrict_ != -1)
    return NULL;
  return TableauAddInstance(Current(c), instance, element, shader);
}

void TxConSetInstanceObject(TxCon *c, XObject object) {
  Tableau *t = TxConGetTableau(c);
  if (t)
    t->instanceSource = object;
}

XObject TxConInstanceObject(TxCon *c) {
  Tableau *t = TxConGetTableau(c);
  return t ? t->instanceSource : NULL;
}

XObject TxConReplicaInstance(TxCon *c) {
  Tableau *t = TxConGetTableau(c);
  return t && t->replica ? t->instanceSource : NULL;
}

void TxConAddBakeSurfaceItem(TxCon *c, CineItem *item) { OrdAppend(&c->bakeItems, item); }

int32_t TxConFilterItem(TxCon *c, CineItem *item) {
  if (c->itemFilter && !c->itemFilter(c, item, c->itemFilterData))
    return 0;
  if (c->restrict_ == -1)
    return 1;
  if (CKPT_BEGIN())
    return 1; /* a failing test keeps the item */
  XObject q = Tblx_ItemQuery(item);
  if (!q) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, ReleaseArm, q);
  int32_t value = 1;
  KxResult r = TBX_CALL(TBXQUERY, TbxQuery, q, Test)(q, c->restrict_, &value);
  CkptEnd();
  return KX_FAILED(r) ? 1 : value;
}

/* ---- Asking items ------------------------------------------------------------------------------ */

/* Calls the item's AddElements (single 0) or AddElementsSingle (single 1) with the context. */
static void AskQuery(TxCon *c, CineItem *item, int32_t single) {
  XObject q = Tblx_ItemQuery(item);
  if (!q)
    return;
  CkptArm1(1, ReleaseArm, q);
  KxResult r = single ? TBX_CALL(TBXQUERY, TbxQuery, q, AddElementsSingle)(q, c->object)
                      : TBX_CALL(TBXQUERY, TbxQuery, q, AddElements)(q, c->object);
  Checked(r);
}

void TxCon_AskItem(TxCon *c, CineItem *item, int32_t mode) {
  Tableau *t = Current(c);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(1, CkptAssignPtr, &t->currentItem, NULL);
  t->currentItem = item;
  if (mode != 0 || !TxCon_Instanceable(c, item))
    AskQuery(c, item, mode != 0);
  CkptEnd();
}

/* The five item types collection never asks: transforms, texture layers, cameras, locators, renders. */
int32_t TxCon_Skipped(CineItem *item) {
  static const int32_t kSkipped[] = {18, 12, 6, 8, 9};
  for (int32_t s : kSkipped)
    if (CineItemTestType(item, s))
      return 1;
  return 0;
}

static void DestroyEnumArm(void *e) { CineItemEnumDestroy((CineItemEnum *)e); }

/*
** Asks one collected item: filters, the restriction's test, the instanceable
** path or method 1, in a frame of its own that clears the current item.
*/
static void CollectOne(TxCon *c, Tableau *t, CineItem *item) {
  if (c->itemFilter && !c->itemFilter(c, item, c->itemFilterData))
    return;
  if (c->restrict_ != -1) {
    XObject q = Tblx_ItemQuery(item);
    if (q) {
      int32_t value = 1;
      KxResult r = TBX_CALL(TBXQUERY, TbxQuery, q, Test)(q, c->restrict_, &value);
      XObjectRelease(q);
      if (!KX_FAILED(r) && value == 0)
        return;
    }
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(1, CkptAssignPtr, &t->currentItem, NULL);
  t->currentItem = item;
  if (!TxCon_Instanceable(c, item))
    AskQuery(c, item, 0);
  CkptEnd();
}

void TxCon_Collect(TxCon *c) {
  Tableau *t = Current(c);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItem *render = CineRenderItem(c->scene);
  if (c->single) {
    CkptArm2(1, CkptAssignPtr, &t->currentItem, NULL);
    t->currentItem = c->single;
    AskQuery(c, c->single, 1);
    CineItemEnum *lights = CineItemEnumCreate(c->scene, 5);
    CkptArm1(1, DestroyEnumArm, lights);
    for (CineItem *it = CineItemEnumFirst(lights); it; it = CineItemEnumNext(lights)) {
      t->currentItem = it;
      AskQuery(c, it, 1);
    }
    if (render) {
      t->currentItem = render;
      AskQuery(c, render, 1);
    }
  } else {
    CineItemEnum *all = CineItemEnumCreate(c->scene, -1);
    CkptArm1(1, DestroyEnumArm, all);
    for (CineItem *it = CineItemEnumFirst(all); it; it = CineItemEnumNext(all)) {
      if (!TxCon_Skipped(it))
        CollectOne(c, t, it);
    }
    if (render) {
      CkptArm2(1, CkptAssignPtr, &t->currentItem, NULL);
      t->currentItem = render;
      if (!TxCon_Instanceable(c, render))
        AskQuery(c, render, 0);
    }
  }
  CkptEnd();
  TxCon_ProxyShaderReplace(c);
}

/* ---- Instance and replica items ---------------------------------------------------------------- */

struct SavedTableau {
  Tableau *tableau;
  CineItem *instanceItem;
  XObject instanceSource;
  int32_t replica;
};

static void RestoreArm(void *p) {
  SavedTableau *s = (SavedTableau *)p;
  s->tableau->instanceItem = s->instanceItem;
  s->tableau->instanceSource = s->instanceSource;
  s->tableau->replica = s->replica;
}

static void Save(SavedTableau *s, Tableau *t) {
  s->tableau = t;
  s->instanceItem = t->instanceItem;
  s->instanceSource = t->instanceSource;
  s->replica = t->replica;
  CkptArm1(1, RestoreArm, s);
}

struct InstEntry;
static InstEntry *Handle(TxCon *c, CineItem *item, int32_t forced);
static void AddEntry(TxCon *c, CineItem *item, InstEntry *e, XObject instance, int32_t visible,
                     Ord *made);

void TxConAddInstanceItem(TxCon *c, CineItem *item, CineItem *instanceItem, XObject instance) {
  Tableau *t = Current(c);
  SavedTableau saved;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Save(&saved, t);
  t->instanceItem = instanceItem;
  t->instanceSource = instance;
  if (TxCon_InstChannel(item) != -2) {
    InstEntry *e = Handle(c, item, 1);
    if (e)
      AddEntry(c, item, e, instance, 1, NULL);
  } else {
    XObject q = Tblx_ItemQuery(item);
    if (q) {
      CkptArm1(1, ReleaseArm, q);
      Checked(TBX_CALL(TBXQUERY, TbxQuery, q, AddInstance)(q, c->object, instance));
    }
  }
  CkptEnd();
}

void TxConAddReplicaItem(TxCon *c, CineItem *item, XObject replica) {
  Tableau *t = Current(c);
  SavedTableau saved;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Save(&saved, t);
  t->instanceSource = replica;
  t->replica = 1;
  AskQuery(c, item, 0);
  CkptEnd();
}

/* ---- Instanceables ------------------------------------------------------------------------------ */

/* One set of elements for one key of channel values. */
struct InstEntry {
  XObject key[3];        /* frame, start, end values through TableauItemQuery; one reference each */
  Ord elements;          /* element objects, one reference each */
  Ord tags;              /* IKxTags objects parallel to elements, one reference each */
  Ord added;             /* TableauElt records added for the entry (it has an item instance) */
  XObject itemInstance;  /* "tableau.instance" of the item, one reference, or null */
  int32_t filled;
};

/* One item of an "inst.channel" type in one Tableau. */
struct InstRecord {
  TxCon *context;
  Tableau *tableau;
  CineItem *item;
  Ord entries;           /* InstEntry, sorted by key */
  Ord instances;         /* "tableau.instance" objects for the item's placement, one reference each */
  Ord events;            /* TableauInst records that hear instance event 2 */
  int32_t channel;
};

int32_t TxCon_InstChannel(CineItem *item) {
  const char *name = CineTypeGetTag(CineItemType(item), "inst.channel", 1);
  if (!name)
    return -2;
  int32_t channel = CineItemLookupChannel(item, name);
  return channel < 0 ? -1 : channel;
}

static void ReleaseObjects(Ord *ord) {
  for (uint32_t i = 0; i < ord->count; i++)
    XObjectRelease((XObject)ord->elements[i]);
  OrdFree(ord);
}

static void FreeEntry(InstEntry *e) {
  for (XObject k : e->key)
    XObjectRelease(k);
  XObjectRelease(e->itemInstance);
  ReleaseObjects(&e->elements);
  ReleaseObjects(&e->tags);
  OrdFree(&e->added);
  FreeHeap(e, sizeof *e);
}

static void RecordTableauListener(void *key, void *clientData, uint32_t event, uint64_t data);
static void RecordBinListener(void *key, void *clientData, uint32_t event, uint64_t data);

void TxCon_ReleaseInstanceable(void *value, TableauMap *) {
  InstRecord *r = (InstRecord *)value;
  PortDetach(r->tableau->port, r);
  GlobalPortDetach("mbinPort", r);
  for (uint32_t i = 0; i < r->entries.count; i++)
    FreeEntry((InstEntry *)r->entries.elements[i]);
  OrdFree(&r->entries);
  ReleaseObjects(&r->instances);
  OrdFree(&r->events);
  FreeHeap(r, sizeof *r);
}

static void FreeRecordArm(void *p) { TxCon_ReleaseInstanceable(p, NULL); }

/* I1: the record of (Tableau, item), made and attached on first use. */
static InstRecord *Record(TxCon *c, Tableau *t, CineItem *item) {
  InstRecord *r = (InstRecord *)TableauMapFind(gTblx.instanceables, t, item);
  if (r)
    return r;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  r = (InstRecord *)StdAlloc(sizeof(InstRecord));
  memset(r, 0, sizeof *r);
  r->context = c;
  r->tableau = t;
  r->item = item;
  r->channel = TxCon_InstChannel(item);
  CkptArm1(0, FreeRecordArm, r);
  PortAttach(t->port, r, RecordTableauListener);
  GlobalPortAttach("mbinPort", r, RecordBinListener);
  TableauMapStore(gTblx.instanceables, t, item, r);
  CkptEnd();
  return r;
}

/* The item's channel values at the frame, start and end evaluations (no references). */
static void Values(TxCon *c, CineItem *item, int32_t channel, XObject out[3]) {
  CineEval *evals[3] = {c->frame, TxConGetEvalStart(c), TxConGetEvalEnd(c)};
  for (int32_t k = 0; k < 3; k++)
    out[k] = channel >= 0 && evals[k] ? (XObject)CineEvalChannelVal(evals[k], item, channel) : NULL;
}

/* Orders a stored key object against another (no object sorts first). */
static int32_t CompareOne(XObject stored, XObject other) {
  if (!stored || !other)
    return (stored != NULL) - (other != NULL);
  return (int32_t)TBX_CALL(TBXINSTABLE, TbxInstable, stored, Compare)(stored, other);
}

static int32_t CompareKey(const InstEntry *e, XObject const key[3]) {
  for (int32_t k = 0; k < 3; k++) {
    int32_t d = CompareOne(e->key[k], key[k]);
    if (d)
      return d;
  }
  return 0;
}

/* The entry for the key, or null with *at its sorted place. */
static InstEntry *FindEntry(InstRecord *r, XObject const key[3], uint32_t *at) {
  uint32_t lo = 0, hi = r->entries.count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    InstEntry *e = (InstEntry *)r->entries.elements[mid];
    int32_t d = CompareKey(e, key);
    if (d == 0)
      return e;
    if (d < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (at)
    *at = lo;
  return NULL;
}

/* Takes a value through TableauItemQuery (null when it has none). */
static XObject AsQuery(XObject value) { return value ? XObjectQuery(value, gTblx.queryIID) : NULL; }

static void FreeEntryArm(void *e) { FreeEntry((InstEntry *)e); }

/* I2: the entry for the values, made and filled by its source when missing. */
static InstEntry *FindOrMake(TxCon *c, InstRecord *r, XObject const values[3]) {
  XObject key[3];
  for (int32_t k = 0; k < 3; k++)
    key[k] = values[k];
  uint32_t at = 0;
  /* Keys are compared as stored: through TableauItemQuery. */
  XObject probe[3] = {NULL, NULL, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  for (int32_t k = 0; k < 3; k++) {
    probe[k] = AsQuery(key[k]);
    CkptArm1(1, ReleaseArm, probe[k]);
  }
  InstEntry *e = FindEntry(r, probe, &at);
  if (e || !probe[0]) {
    CkptEnd();
    return e;
  }
  e = (InstEntry *)StdAlloc(sizeof(InstEntry));
  memset(e, 0, sizeof *e);
  CkptArm1(0, FreeEntryArm, e);
  for (int32_t k = 0; k < 3; k++)
    e->key[k] = XObjectAddRef(probe[k]);
  CkptArm2(1, CkptAssignPtr, &c->currentInstanceable, c->currentInstanceable);
  c->currentInstanceable = e;
  XObject frame = e->key[0];
  KxResult res = TBX_CALL(TBXINSTABLE, TbxInstable, frame, AddElements)(frame, c->object, e->key[1],
                                                                       e->key[2]);
  if (res == KXe_NOTIMPL) {
    XObject source = NULL;
    Checked(TBX_CALL(TBXINSTABLE, TbxInstable, frame, Source)(frame, &source));
    CkptArm1(1, ReleaseArm, source);
    XObject surface = source ? XObjectMorph(source, gTblx.surfaceIID) : NULL;
    CkptArm1(1, ReleaseArm, surface);
    int32_t n = 0;
    if (surface)
      Checked(TBX_CALL(TBXSURFACE, TbxSurface, surface, Count)(surface, &n));
    for (int32_t i = 0; i < n; i++) {
      XObject element = NULL;
      Checked(TBX_CALL(TBXSURFACE, TbxSurface, surface, ByIndex)(surface, i, &element));
      if (!element)
        continue;
      CkptArm1(1, ReleaseArm, element);
      TxConAddInstanceableElement(c, element, element);
    }
  } else {
    Checked(res);
  }
  OrdInsertX(&r->entries, e, (int)at);
  CkptEnd();
  return e;
}

static void PopArm(void *ord) { OrdPop((Ord *)ord); }

void TxConAddInstanceableElement(TxCon *c, XObject element, XObject tags) {
  InstEntry *e = (InstEntry *)c->currentInstanceable;
  if (!e)
    TBLX_CHECK_FAILED(KXe_ALREADYSET, "instanceable element", "no entry is being filled");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* The two arrays stay parallel: a failed append takes the other back. */
  XObject t = tags ? XObjectMorph(tags, gTblx.tagsIID) : NULL;
  CkptArm1(0, ReleaseArm, t);
  XObject held = XObjectAddRef(element);
  CkptArm1(0, ReleaseArm, held);
  OrdAppend(&e->elements, held);
  CkptArm1(0, PopArm, &e->elements);
  OrdAppend(&e->tags, t);
  CkptEnd();
}

/* The placement of an item as an instance description: world transforms at start and end. */
static void Placement(TxCon *c, CineItem *item, TbxInstanceDesc *d) {
  memset(d, 0, sizeof *d);
  CineEval *evals[2] = {TxConGetEvalStart(c), TxConGetEvalEnd(c)};
  for (int32_t k = 0; k < 2; k++) {
    Vector offset = {0.0, 0.0, 0.0};
    MatrixIdent(&d->matrix[k]);
    if (evals[k])
      XfrmWorldTransform3Off(evals[k], item, &d->matrix[k], &offset);
    d->position[k][0] = offset.x;
    d->position[k][1] = offset.y;
    d->position[k][2] = offset.z;
  }
  if (c->frame) {
    d->dissolve = CineEvalChannel(c->frame, item, 21);
    d->id = CineEvalChannel(c->frame, item, 28);
  }
  d->size = 1.0;
}

/* Writes an item's current placement into shared instance data. */
static void Replace(TxCon *c, CineItem *item, TbxInstanceData *data) {
  if (!data)
    return;
  TbxInstanceDesc d;
  Placement(c, item, &d);
  memcpy(data->position, d.position, sizeof data->position);
  data->matrix[0] = d.matrix[0];
  data->matrix[1] = d.matrix[1];
  data->id = (float)d.id;
  data->dissolve = (float)d.dissolve;
}

/* A "tableau.instance" object of the item's placement. */
static XObject ItemInstance(TxCon *c, CineItem *item) {
  TbxInstanceDesc d;
  Placement(c, item, &d);
  return TbxInstanceAllocate(&d);
}

/*
** I4: adds an entry as instances of the instance object (instance not null)
** or as elements (visible, or under the hidden-item shader).  Instances made
** are appended to made when given.
*/
static void AddEntry(TxCon *c, CineItem *item, InstEntry *e, XObject instance, int32_t visible,
                     Ord *made) {
  Tableau *t = Current(c);
  SavedTableau saved;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Save(&saved, t);
  t->instanceSource = instance;
  CineItem *shading = t->instanceItem ? t->instanceItem : item;
  double dissolve = instance && e->elements.count ? TbxInstanceGetDissolve(instance) : 0.0;
  for (uint32_t i = 0; i < e->elements.count; i++) {
    MeshBin *bin = MeshBinLookup(item, (XObject)e->tags.elements[i]);
    XObject element = (XObject)e->elements.elements[i];
    if (instance) {
      XObject shader = TxConLookupShader(c, shading, bin, 1, 0, dissolve);
      TableauInst *inst = TxConAddInstance(c, instance, element, shader);
      if (inst && made)
        OrdAppend(made, inst);
      continue;
    }
    XObject ifc = XObjectQuery(element, gTblx.instanceIID);
    if (!ifc) {
      XObject wrapper;
      if (!e->itemInstance) {
        XObject base = ItemInstance(c, item);
        CkptArm1(1, ReleaseArm, base);
        wrapper = Tblx_InstanceOver(Tblx_InstanceData(base), element);
        e->itemInstance = XObjectAddRef(wrapper);
      } else {
        wrapper = Tblx_InstanceOver(Tblx_InstanceData(e->itemInstance), element);
      }
      e->elements.elements[i] = wrapper;
      XObjectRelease(element);
      element = wrapper;
      ifc = XObjectQuery(element, gTblx.instanceIID);
    }
    CkptArm1(1, ReleaseArm, ifc);
    XObject shader;
    if (visible) {
      shader = TxConLookupShader(c, shading, bin, 1, 0, TbxInstanceGetDissolve(ifc));
    } else {
      shader = HideShaderReference();
      CkptArm1(1, ReleaseArm, shader);
    }
    TableauElt *added = TxConAddElement(c, element, shader);
    if (added && e->itemInstance)
      OrdAppend(&e->added, added);
  }
  if (!instance)
    e->filled = 1;
  CkptEnd();
}

/* I3: handles an item of an "inst.channel" type, returning its entry (null when it has none). */
static InstEntry *Handle(TxCon *c, CineItem *item, int32_t forced) {
  Tableau *t = Current(c);
  InstRecord *r = Record(c, t, item);
  XObject values[3];
  Values(c, item, r->channel, values);
  CineItem *source = CineItemSource(item);
  if (source && source != item && CineItemType(source) == CineItemType(item)) {
    Handle(c, source, 0);
    InstRecord *sr = Record(c, t, source);
    InstEntry *se = NULL;
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    XObject probe[3];
    for (int32_t k = 0; k < 3; k++) {
      probe[k] = AsQuery(values[k]);
      CkptArm1(1, ReleaseArm, probe[k]);
    }
    se = FindEntry(sr, probe, NULL);
    CkptEnd();
    if (se) {
      Handle(c, source, 1);
      XObject placed = ItemInstance(c, item);
      OrdAppend(&r->instances, placed);
      SavedTableau saved;
      if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
      }
      Save(&saved, t);
      t->instanceItem = item;
      AddEntry(c, source, se, placed, 1, &r->events);
      CkptEnd();
      return se;
    }
  }
  InstEntry *e = FindOrMake(c, r, values);
  if (e && !e->filled) {
    int32_t passes = TxConFilterItem(c, item);
    if (forced || passes) {
      SavedTableau saved;
      if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
      }
      Save(&saved, t);
      t->instanceItem = NULL;
      AddEntry(c, item, e, NULL, passes, NULL);
      CkptEnd();
    }
  }
  return e;
}

int32_t TxCon_Instanceable(TxCon *c, CineItem *item) {
  if (TxCon_InstChannel(item) == -2)
    return 0;
  Handle(c, item, 0);
  return 1;
}

void TxConAddInstanceable(TxCon *c, CineItem *item, CineItem *instanceItem, XObject instance,
                          XObject atFrame, XObject atStart, XObject atEnd) {
  Tableau *t = Current(c);
  Handle(c, item, 0);
  InstRecord *r = Record(c, t, item);
  XObject values[3] = {atFrame, atStart, atEnd};
  InstEntry *e = FindOrMake(c, r, values);
  if (!e)
    return;
  if (!e->filled)
    AddEntry(c, item, e, NULL, 0, NULL);
  SavedTableau saved;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Save(&saved, t);
  t->instanceItem = instanceItem;
  AddEntry(c, item, e, instance, 1, NULL);
  CkptEnd();
}

/* R1: the update after the record's item moved. */
static void MovedVisit(Tableau *t, void *data) {
  InstRecord *r = (InstRecord *)data;
  for (uint32_t i = 0; i < r->entries.count; i++) {
    InstEntry *e = (InstEntry *)r->entries.elements[i];
    if (!e->added.count)
      continue;
    Replace(r->context, r->item, Tblx_InstanceData(e->itemInstance));
    for (uint32_t k = 0; k < e->added.count; k++)
      TableauEltEvent(t, (TableauElt *)e->added.elements[k], TBXe_XFRM);
  }
  for (uint32_t i = 0; i < r->instances.count; i++)
    Replace(r->context, r->item, Tblx_InstanceData((XObject)r->instances.elements[i]));
  for (uint32_t i = 0; i < r->events.count; i++)
    TableauInstEvent(t, (TableauInst *)r->events.elements[i], TBXe_INST_XFRM);
}

static void RecordTableauListener(void *key, void *, uint32_t event, uint64_t data) {
  if (event != TABLEAUe_CHANNEL)
    return;
  InstRecord *r = (InstRecord *)key;
  TableauEventRec *rec = (TableauEventRec *)(uintptr_t)data;
  if (rec->object != r->item)
    return;
  if (rec->code == r->channel)
    TableauUpdateAll(r->tableau);
  else if (rec->code == 7)
    TableauUpdateElements(r->tableau, MovedVisit, NULL, r, 0);
}

static void RecordBinListener(void *key, void *, uint32_t event, uint64_t data) {
  InstRecord *r = (InstRecord *)key;
  if ((event & 0xFFFFu) && MeshBinGetItem((MeshBin *)(uintptr_t)data) == r->item)
    TableauUpdateAll(r->tableau);
}

/* ---- Proxy items ---------------------------------------------------------------------------------- */

/* Whether item is a proxy item whose shaders are replaced. */
static int32_t Replacing(CineItem *item) {
  int32_t type = ProxyItemType();
  return item && type > 0 && CineItemTestType(item, type) && ProxyItemReplaceShader(item);
}

static void ReplaceVisit(void *data, TableauElt *e) {
  TxCon *c = (TxCon *)data;
  if (!e->shader || !Replacing(e->item))
    return;
  MeshBin *own = SurfaceShaderToMeshBin(e->shader);
  XObject tags = MeshBinAcquireTags(own);
  if (!tags)
    return;
  CkptArm1(1, ReleaseArm, tags);
  MeshBin *bin = MeshBinLookup(e->item, tags);
  if (bin && bin != own) {
    XObject shader = TxConLookupShader(c, e->item, bin, 1, 0, 0.0);
    if (shader)
      TableauEltSetShader(e, shader);
  }
}

void TxCon_ProxyShaderReplace(TxCon *c) {
  Tableau *t = TxConGetTableau(c);
  if (!t)
    return;
  int32_t any = 0;
  uint32_t n = TblxSegCount(&t->kinds[TABLEAU_PROXY]);
  for (uint32_t i = 0; i < n && !any; i++)
    any = Replacing(((TableauElt *)TblxSegAt(&t->kinds[TABLEAU_PROXY], i))->item);
  if (!any)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TableauScan(t, TABLEAU_SURFACE, NULL, NULL, NULL, NULL); /* expands the proxies */
  TableauScan(t, TABLEAU_SURFACE, NULL, NULL, ReplaceVisit, c);
  CkptEnd();
}

static void MasterArm(void *) { TxConSetMaster(NULL); }

Tableau *TxConLoadProxyData(TxCon *c, int32_t index, const BBox *box) {
  if (!c->samples || index < 0 || index >= c->sampleCount || !c->samples[index].tableau)
    return NULL;
  int32_t proxyType = ProxyItemType();
  if (!c->proxy || proxyType <= 0 || CineItemCount(c->scene, proxyType) == 0)
    return c->samples[index].tableau;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RenderSceneLockArmed();
  /* P2: proxies the filter rejects, for the replicators, into the sample current now. */
  int32_t replicator = ReplicatorItemType();
  if (replicator > 0 && CineItemCount(c->scene, replicator) > 0 && TxConGetTableau(c)) {
    CineItemEnum *proxies = CineItemEnumCreate(c->scene, proxyType);
    CkptArm1(1, DestroyEnumArm, proxies);
    for (CineItem *it = CineItemEnumFirst(proxies); it; it = CineItemEnumNext(proxies))
      if (!TxConFilterItem(c, it))
        TxCon_AskItem(c, it, 0);
  }
  /* P3: expand within the box with this context as the master. */
  XObject proxyObject = ProxyCinemaTableau(c->scene);
  TxCon *proxyContext = proxyObject ? Tblx_TxConOf(proxyObject) : NULL;
  if (proxyContext)
    TxConPurge(proxyContext);
  c->current = &c->samples[index];
  CkptArm1(1, MasterArm, NULL);
  TxConSetMaster(c);
  TableauScanBox(c->current->tableau, TABLEAU_SURFACE, box, NULL, NULL);
  TxCon_ProxyShaderReplace(c);
  if (proxyContext)
    TxConPurge(proxyContext);
  /* P4: build the sample again. */
  TxConSetFrame(c, c->frameTime);
  Tableau *t = TxConUpdate(c, index);
  CkptEnd();
  return t;
}
