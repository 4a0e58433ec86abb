/*
** What a proxy item gives the render-time scene and the previews.
**
** The render side: the proxy's Tableau source forwards to the source of the
** item it shows, inside the proxy scene's texture context bound to the
** outer Tableau for the length of one call.  Until that item is loaded the
** proxy adds a placeholder element of kind proxy ("proxy.tableauProxy"), a
** box whose sampling loads the scene; the same element object supplies the
** proxy's transform when the shown item's elements are added or instanced.
** An item already being expanded (a proxy showing itself, two files showing
** each other) adds its placeholder instead of recursing.
**
** Threads: elements are made and described on the texture context's
** thread before workers run; a placeholder loads only on the thread that
** made it and answers no hit on any other (render workers reach it through
** the geometry cache), so workers never load scenes.
**
** The preview side: the item's "surfaceItem" object ("proxy.surfaceItem")
** forwards to the preview item's surface item when one is held and
** otherwise answers with the box surface ("proxy.surface").  The preview
** item is of the proxy's own scene, which is evaluated with M and R held
** (its load evaluates it under them): the forwarding methods take M and R
** before they reach the preview's channels, so that scene's evaluation
** locks always stand under M.
**
** Every method runs in a checkpoint frame of its own and answers a failure
** as its KxResult; out objects carry one reference.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/polytest.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/rlock.h"
#include "talmor/tblx.h"
#include "proxy/proxyint.h"

namespace {

const KxResult kAbsent = (KxResult)0x80000017u;
const KxResult kFailed = (KxResult)0x80000000u;

struct Ids {
  const GUID *surface, *surfaceItem, *proxy, *instance, *query;
} gIds;

/* ---- "proxy.surface": the box ---------------------------------------------------------------- */

struct BoxRec {
  CineItem *item;
  ProxyLocal *local;
};

void FreeBoxRec(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(BoxRec));
}

const BBox *BoxOf(XObject self) { return &((BoxRec *)XObjectCastTrans(self))->local->box; }

KxResult BS_Bounds(XObject self, BBox *box) {
  if (!box)
    return KXe_BADARG;
  *box = *BoxOf(self);
  return 0;
}

KxResult BS_FrontBounds(XObject self, const double *, const double *, BBox *out) {
  if (!out)
    return KXe_BADARG;
  *out = *BoxOf(self);
  return 0;
}

/* The faces in the order +x, -x, +y, -y, +z, -z: the first whose plane lies ahead of the ray at
** a point inside the box's range on the other two axes is the hit, nearer faces later in the
** order notwithstanding. */
KxResult BS_CastRay(XObject self, const SurfaceRay *ray, SurfaceHit *hit) {
  if (!ray || !hit)
    return KXe_BADARG;
  const BBox *b = BoxOf(self);
  const Vector origin = {ray->origin[0], ray->origin[1], ray->origin[2]};
  const Vector dir = {ray->direction[0], ray->direction[1], ray->direction[2]};
  for (int face = 0; face < 6; face++) {
    const int axis = face / 2;
    const double sign = face % 2 ? -1.0 : 1.0;
    double p[3] = {b->minimum[0], b->minimum[1], b->minimum[2]};
    double n[3] = {0, 0, 0};
    p[axis] = sign > 0 ? b->maximum[axis] : b->minimum[axis];
    n[axis] = sign;
    const Vector point = {p[0], p[1], p[2]}, normal = {n[0], n[1], n[2]};
    Vector at;
    if (RaytracePlane(&point, &normal, &origin, &dir, &at) != 1)
      continue;
    const double v[3] = {at.x, at.y, at.z};
    int inside = 1;
    for (int a = 0; a < 3 && inside; a++)
      if (a != axis)
        inside = v[a] >= b->minimum[a] && v[a] <= b->maximum[a];
    if (!inside)
      continue;
    double d2 = 0;
    for (int a = 0; a < 3; a++) {
      hit->position[a] = v[a];
      hit->normal[a] = n[a];
      hit->uv[a] = 0;
      d2 += (v[a] - ray->origin[a]) * (v[a] - ray->origin[a]);
    }
    hit->distance = sqrt(d2);
    hit->bin = NULL;
    hit->polygon = NULL;
    return 0;
  }
  return kFailed;
}

KxResult BS_BinCount(XObject, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  *count = 0;
  return 0;
}

KxResult BS_BinByIndex(XObject, int32_t, XObject *out) {
  if (out)
    *out = NULL;
  return kAbsent;
}

KxResult BS_TagCount(XObject, uint32_t, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  *count = 1;
  return 0;
}

KxResult BS_TagByIndex(XObject, uint32_t, int32_t, const char **value) {
  if (!value)
    return KXe_BADARG;
  *value = "Default";
  return 0;
}

KxResult BS_DisplayPolygonCount(XObject, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  *count = 0;
  return 0;
}

#define BS_ENTRY_(s, n, r, p) (XCOMMethod)BS_##n,
XCOMMethod gBoxMethods[IMESHSURFACE_SLOTS] = {NULL, NULL, NULL, IMESHSURFACE_METHODS(BS_ENTRY_)};
#undef BS_ENTRY_

/* A new box surface over the item's record.  Raises. */
XObject NewBox(CineItem *item, ProxyLocal *l) {
  BoxRec *r = (BoxRec *)StdAlloc(sizeof *r);
  CkptArm2PS(0, FreeHeap, r, sizeof *r);
  r->item = item;
  r->local = l;
  XObject box = XObjectAllocate("proxy.surface", r, gIds.surface);
  if (!box)
    CkptRecover(KXe_OUTOFMEMORY);
  return box;
}

/* ---- "proxy.surfaceItem" -------------------------------------------------------------------- */

CineItem *ItemOf(XObject self) { return (CineItem *)XObjectCastTrans(self); }

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

void Raise(KxResult r) {
  if (KX_FAILED(r))
    CkptThrow(r);
}

void ReleasePrepArm(void *l) {
  ProxyLocal *local = (ProxyLocal *)l;
  XObjectRelease(local->prep);
  local->prep = NULL;
}

/* The record's preparation object, made from its evaluation (none: 0x80000017).  Raises. */
void MakePrep(ProxyLocal *l) {
  CineEval *evaluation = l->evaluation ? CineEvalFromExport(l->evaluation) : NULL;
  if (!evaluation)
    CkptThrow(kAbsent);
  l->prep = CineEvalGeneratePrepObject(evaluation);
}

KxResult SI_SurfaceFromChannels(XObject self, XObject, int32_t morph, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  CineItem *item = ItemOf(self);
  ProxyLocal *l = Proxy_Local(item);
  if (!l)
    return kAbsent;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!l->previewSurf) {
    *out = NewBox(item, l);
  } else {
    RenderSceneLockArmed();
    Raise(IMESH_CALL(IMSITEM, ImSItem, l->previewSurf, SurfaceFromChannels)(l->previewSurf, l->evaluation,
                                                                            morph, out));
  }
  CkptEnd();
  return 0;
}

KxResult SI_AddEvaluationInputs(XObject self, XObject, int32_t *index) {
  ProxyLocal *l = Proxy_Local(ItemOf(self));
  if (!l)
    return kAbsent;
  if (!l->previewSurf)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RenderSceneLockArmed();
  if (!l->prep) {
    MakePrep(l);
    CkptArm1(0, ReleasePrepArm, l);
  } else {
    CineEvalResetPrepObject(l->prep);
  }
  Raise(IMESH_CALL(IMSITEM, ImSItem, l->previewSurf, AddEvaluationInputs)(l->previewSurf, l->prep,
                                                                          index));
  CkptEnd();
  return 0;
}

KxResult SI_SurfaceFromAttributes(XObject self, XObject, int32_t index, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  CineItem *item = ItemOf(self);
  ProxyLocal *l = Proxy_Local(item);
  if (!l)
    return kAbsent;
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    if (!l->previewSurf)
      return code;
    DBLSprintf(0, "proxy", "[Evaluate] Failed (%x)\n", (unsigned)code);
    return kAbsent;
  }
  if (!l->previewSurf) {
    *out = NewBox(item, l);
  } else {
    RenderSceneLockArmed();
    if (!l->prep) {
      MakePrep(l);
      int32_t first = 0;
      Raise(IMESH_CALL(IMSITEM, ImSItem, l->previewSurf, AddEvaluationInputs)(l->previewSurf,
                                                                              l->prep, &first));
    }
    code = IMESH_CALL(IMSITEM, ImSItem, l->previewSurf, SurfaceFromAttributes)(l->previewSurf,
                                                                               l->prep, index, out);
    Raise(code);
  }
  CkptEnd();
  return 0;
}

#define SI_ENTRY_(s, n, r, p) (XCOMMethod)SI_##n,
XCOMMethod gItemMethods[IMESHSURFITEM_SLOTS] = {NULL, NULL, NULL,
                                                IMESHSURFITEM_METHODS(SI_ENTRY_)};
#undef SI_ENTRY_

}  // namespace

void Proxy_DefineRenderObjects(void) {
  GUIDSetAlias("surface", SURFACE_IID_TEXT);
  GUIDSetAlias("surfaceItem", SURFACEITEM_IID_TEXT);
  if (!(gIds.surface = GUIDLookup(SURFACE_IID_TEXT)) ||
      !(gIds.surfaceItem = GUIDLookup(SURFACEITEM_IID_TEXT)))
    CkptRecover(KXe_FAILED);
  if (XCOMObjectDefined("proxy.surfaceItem"))
    return;
  XCOMDefineObject("proxy.surfaceItem", NULL);
  XCOMAddInterface("proxy.surfaceItem", gIds.surfaceItem, gItemMethods);
  XCOMDefineObject("proxy.surface", FreeBoxRec);
  XCOMAddInterface("proxy.surface", gIds.surface, gBoxMethods);
}

XObject Proxy_SurfaceItemAttach(CineItem *item) {
  return XObjectAllocate("proxy.surfaceItem", item, gIds.surfaceItem);
}

int32_t Proxy_SurfaceItemTest(void *, const GUID *iid) {
  return iid && gIds.surfaceItem && GUIDCompare(iid, gIds.surfaceItem) == 0;
}

/* ---- "proxy.tableauProxy": the element ------------------------------------------------------ */

namespace {

struct EltRec {
  double startPos[3], endPos[3];
  Matrix startRot, endRot;
  double spare;
  double dissolve;
  CineItem *item;
  TxCon *context;
  float bound[6];
  MTThread thread; /* the thread that made the element: the only one that loads through it */
};

TableauMap *gMap;

void EltRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(EltRec));
}

EltRec *EltOf(XObject self) { return (EltRec *)XObjectCastTrans(self); }

/* The record's transforms at the context's start and end evaluations. */
void Transforms(EltRec *r) {
  CineEval *start = TxConGetEvalStart(r->context), *end = TxConGetEvalEnd(r->context);
  Vector p;
  if (start) {
    XfrmWorldTransform3Off(start, r->item, &r->startRot, &p);
    r->startPos[0] = p.x, r->startPos[1] = p.y, r->startPos[2] = p.z;
  }
  if (end) {
    XfrmWorldTransform3Off(end, r->item, &r->endRot, &p);
    r->endPos[0] = p.x, r->endPos[1] = p.y, r->endPos[2] = p.z;
  } else {
    r->endRot = r->startRot;
    memcpy(r->endPos, r->startPos, sizeof r->endPos);
  }
}

/* Fills the record from the proxy item and the outer context.  Raises. */
void Fill(EltRec *r, CineItem *item, ProxyLocal *l, TxCon *outer) {
  r->item = item;
  r->context = outer;
  r->thread = MTSysGetThreadID();
  for (int a = 0; a < 3; a++) {
    r->bound[a] = (float)l->box.minimum[a];
    r->bound[3 + a] = (float)l->box.maximum[a];
  }
  MatrixIdent(&r->startRot);
  memset(r->startPos, 0, sizeof r->startPos);
  Transforms(r);
  CineEval *start = TxConGetEvalStart(outer);
  r->dissolve = start ? CineEvalChannel(start, item, PROXY_CHAN_DISSOLVE) : 0.0;
}

/* ProxyItemNewElement: a new element object filled from the item (one reference).  Raises. */
XObject NewElement(CineItem *item, ProxyLocal *l, TxCon *outer) {
  EltRec *r = (EltRec *)StdAlloc(sizeof *r);
  memset((void *)r, 0, sizeof *r);
  CkptArm2PS(0, FreeHeap, r, sizeof *r);
  Fill(r, item, l, outer);
  /* Handed out in its instance form: the render scene takes it as the instance object of what
  ** the proxy adds, and asks it for the kind interface when it is added. */
  XObject element = XObjectAllocate("proxy.tableauProxy", r, gIds.instance);
  if (!element)
    CkptRecover(KXe_OUTOFMEMORY);
  return element;
}

/* ProxyItemElement: the record's element, made and held the first time, refilled after.
** Raises. */
XObject ItemElement(CineItem *item, ProxyLocal *l, TxCon *outer) {
  if (!l->element)
    l->element = NewElement(item, l, outer);
  else
    Fill(EltOf(l->element), item, l, outer);
  return l->element;
}

KxResult TP_Bound(XObject self, float box[6]) {
  if (!box)
    return KXe_BADARG;
  memcpy(box, EltOf(self)->bound, sizeof EltOf(self)->bound);
  return 0;
}
int32_t TP_FeatureCount(XObject, uint32_t) { return 0; }
KxResult TP_FeatureByIndex(XObject, uint32_t, int32_t, const char **) { return TBXe_RANGE; }
KxResult TP_SetVertex(XObject, XObject) { return KXe_NOTIMPL; }

/* TableauProxy_Sample: a sample box meeting the placeholder loads the proxy's scene. */
KxResult TP_Sample(XObject self, const float box[6], XObject) {
  EltRec *r = EltOf(self);
  /* Scenes load only on the thread that made the element (the context's); a render worker
  ** sampling the placeholder touches nothing of the scene and leaves it a box. */
  if (MTSysGetThreadID() != r->thread)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int hit = 1;
  for (int i = 0; i < 6; i++)
    hit = hit && r->bound[i] == 0.0f;
  if (!hit && box) {
    BBox a, b;
    const Vector a0 = {box[0], box[1], box[2]}, a1 = {box[3], box[4], box[5]};
    const Vector b0 = {r->bound[0], r->bound[1], r->bound[2]},
                 b1 = {r->bound[3], r->bound[4], r->bound[5]};
    BBoxInit(&a, &a0);
    BBoxExpand(&a, &a1);
    BBoxInit(&b, &b0);
    BBoxExpand(&b, &b1);
    hit = BBoxOverlap(&a, &b) != 0;
  }
  ProxyLocal *l = Proxy_Local(r->item);
  if (hit && l && r->context && TxConIsPreview(r->context)) {
    const uint32_t mode = l->previewMode;
    const char *preview = Proxy_Text(r->item, PROXY_CHAN_ITEMPREVIEW);
    const char *render = Proxy_Text(r->item, PROXY_CHAN_ITEMRENDER);
    hit = (mode == 1 && preview && *preview) || (mode == 2 && render && *render);
  }
  Cinema *host = r->item ? CineItemContext(r->item) : NULL;
  if (!host || CinemaIsIndependent(host))
    hit = 0;
  const char *name = r->item ? CineItemUniqueName(r->item) : NULL;
  Proxy_Trace("[TableauProxy_Sample] %s item (%s)\n", hit ? "Hit" : "Hide", name ? name : "");
  if (hit && l)
    ProxyItemLoad(r->item, 0);
  CkptEnd();
  return 0;
}

#define TP_ENTRY_(s, n, r, p) (XCOMMethod)TP_##n,
XCOMMethod gProxyMethods[TABLEAUPROXY_SLOTS] = {NULL, NULL, NULL, TABLEAUPROXY_METHODS(TP_ENTRY_)};
#undef TP_ENTRY_

KxResult TI_InitParticleSample(XObject, GV *) { return 0; }
KxResult TI_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  EltRec *r = EltOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEval *start = TxConGetEvalStart(r->context), *end = TxConGetEvalEnd(r->context);
  if (start)
    CinemaEvaluate(start);
  if (end)
    CinemaEvaluate(end);
  Transforms(r);
  CkptEnd();
  if (position)
    memcpy(position, which ? r->endPos : r->startPos, sizeof r->startPos);
  if (matrix)
    *matrix = which ? r->endRot : r->startRot;
  return 0;
}
KxResult TI_Dissolve(XObject, double *) { return KXe_NOTIMPL; }
KxResult TI_VertexDescription(XObject, XObject *) { return KXe_NOTIMPL; }
KxResult TI_CopyVertex(XObject, float *) { return KXe_NOTIMPL; }

#define TI_ENTRY_(s, n, r, p) (XCOMMethod)TI_##n,
XCOMMethod gInstanceMethods[TABLEAUINSTANCE_SLOTS] = {NULL, NULL, NULL,
                                                      TABLEAUINSTANCE_METHODS(TI_ENTRY_)};
#undef TI_ENTRY_

/* ---- The Tableau source --------------------------------------------------------------------- */

typedef KxResult (*QueryAddFn)(XObject, XObject);
typedef KxResult (*QueryInstanceFn)(XObject, XObject, XObject);
typedef KxResult (*QueryValueFn)(XObject, XObject, void **);
typedef KxResult (*QueryIndexFn)(XObject, int32_t, int32_t *);
typedef KxResult (*QueryBinFn)(XObject, XObject, XObject, void **);
typedef KxResult (*QueryTestFn)(XObject, int32_t, int32_t *);

void Check(KxResult r) {
  if (KX_FAILED(r))
    CkptRecover(r);
}

void ExpandDoneArm(void *l) { ((ProxyLocal *)l)->expanding = 0; }

/* The record with the item chosen for the outer context and its query, after the resolve; the
** chosen item is null when there is none or the item is being expanded already.  Raises. */
ProxyLocal *Choose(CineItem *item, TxCon *outer, CineItem **chosen, XObject *query) {
  *chosen = NULL;
  *query = NULL;
  ProxyLocal *l = ProxyItemResolve(item);
  if (!l || l->expanding)
    return l;
  if (outer && TxConIsPreview(outer)) {
    if (l->previewMode == 0)
      return l;
    if (l->previewMode == 2) {
      *chosen = l->render;
      *query = l->renderQuery;
    } else {
      *chosen = l->preview;
      *query = l->previewQuery;
    }
  } else {
    *chosen = l->render;
    *query = l->renderQuery;
  }
  if (!*chosen || !*query || !l->texture) {
    *chosen = NULL;
    *query = NULL;
  }
  return l;
}

struct Binding {
  TxCon *proxy;
  Tableau *tableau;
};

void UnbindArm(void *b) {
  Binding *binding = (Binding *)b;
  Tableau *t = TxConGetTableau(binding->proxy);
  if (t)
    TableauMapSetSource(t, NULL);
  TxConSetTableau(binding->proxy, NULL);
}

/* Binds the record's texture context to the outer Tableau until the frame ends; false when the
** proxy context has no time sample to hold it.  Raises. */
bool Bind(ProxyLocal *l, TxCon *outer, Binding *b) {
  b->proxy = (TxCon *)XObjectCastTrans(l->texture);
  b->tableau = TxConGetTableau(outer);
  if (!b->proxy || !b->tableau)
    return false;
  CkptArm1(1, UnbindArm, b);
  Tableau *bound = TxConCopyStates(b->proxy, outer);
  if (!bound)
    return false;
  TableauMapSetSource(bound, b->tableau);
  return true;
}

void Hide(CineItem *chosen, CineItem *item, TxCon *outer) {
  CineItemSetHidden(chosen, TxConFilterItem(outer, item) ? 0 : 1);
}

void Remember(CineItem *item, TxCon *outer) {
  Tableau *t = TxConGetTableau(outer);
  if (t && gMap && !TableauMapFind(gMap, t, item))
    TableauMapStore(gMap, t, item, item);
}

/* The placeholder element: the box standing for the proxy until its item is loaded. */
void AddPlaceholder(CineItem *item, ProxyLocal *l, TxCon *outer) {
  XObject element = NewElement(item, l, outer);
  CkptArm1(1, ReleaseArm, element);
  TxConAddElement(outer, element, NULL);
  Remember(item, outer);
}

void ClearInstanceArm(void *c) { TxConSetInstanceObject((TxCon *)c, NULL); }
void ClearInstanceItemArm(void *t) { TableauSetInstanceItem((Tableau *)t, NULL); }

/* Proxy_Elements: the shown item's elements under the proxy's transform, or the placeholder.
** The clean-ups it arms (the binding among them) run when the caller's frame closes. */
void Proxy_Elements(CineItem *item, TxCon *outer, Binding *binding) {
  CineItem *chosen;
  XObject query;
  ProxyLocal *l = Choose(item, outer, &chosen, &query);
  if (!l)
    return;
  const char *name = CineItemUniqueName(item);
  Proxy_Trace("[Proxy_Elements] item %p (%s) type (%d) render (%p) preview (%p) txcObj (%p) "
              "instRender (%d)\n",
              (void *)item, name ? name : "", (int)CineItemType(item), (void *)l->render,
              (void *)l->preview, (void *)l->texture, (int)l->instanced);
  if (!chosen) {
    AddPlaceholder(item, l, outer);
    return;
  }
  l->expanding = 1;
  CkptArm1(1, ExpandDoneArm, l);
  Hide(chosen, item, outer);
  if (!Bind(l, outer, binding)) {
    AddPlaceholder(item, l, outer);
    return;
  }
  if (gMap && !TableauMapFind(gMap, binding->tableau, item))
    MeshBinRemoveCache(item);
  XObject element = ItemElement(item, l, outer);
  TxCon *proxy = binding->proxy;
  XObject texture = TxConAsXObject(proxy);
  if (l->instanced) {
    /* Another proxy of the host renders the item: this one instances it at its own place. */
    XObject instance = XObjectQuery(element, gIds.instance);
    if (!instance)
      CkptRecover(KXe_FAILED);
    CkptArm1(1, ReleaseArm, instance);
    TableauSetInstanceItem(binding->tableau, chosen);
    CkptArm1(1, ClearInstanceItemArm, binding->tableau);
    TxConAddInstanceItem(proxy, chosen, item, instance);
  } else {
    /* The shown item's elements, placed by the proxy's transform (which is the shown item's own
    ** when the proxy stands where the item does). */
    TxConSetInstanceObject(outer, element);
    CkptArm1(1, ClearInstanceArm, outer);
    Check(XCOM_METHOD(query, TBXQUERY_SLOT_AddElements, QueryAddFn)(query, texture));
  }
  Remember(item, outer);
}

void SourceAddElements(void *, CineItem *item, TxCon *outer) {
  if (!TxConProxy(outer))
    return;
  Binding binding;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Proxy_Elements(item, outer, &binding);
  CkptEnd();
}

void SourceAddSingle(void *, CineItem *item, TxCon *outer) {
  if (Proxy_GlobalLock())
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItem *chosen;
  XObject query;
  ProxyLocal *l = Choose(item, outer, &chosen, &query);
  Binding binding;
  if (chosen) {
    l->expanding = 1;
    CkptArm1(1, ExpandDoneArm, l);
    if (Bind(l, outer, &binding))
      Check(XCOM_METHOD(query, TBXQUERY_SLOT_AddElementsSingle, QueryAddFn)(
          query, TxConAsXObject(binding.proxy)));
  }
  CkptEnd();
}

/* Proxy_Instance: the shown item instanced through the caller's instance argument. */
void SourceAddInstance(void *, CineItem *item, TxCon *outer, XObject argument, CineItem *) {
  if (!TxConProxy(outer))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItem *chosen;
  XObject query;
  ProxyLocal *l = Choose(item, outer, &chosen, &query);
  const char *name = CineItemUniqueName(item);
  if (l)
    Proxy_Trace("[Proxy_Instance] item (%s) type (%d) render (%p) txcObj (%p)\n", name ? name : "",
                (int)CineItemType(item), (void *)l->render, (void *)l->texture);
  Binding binding;
  if (chosen) {
    l->expanding = 1;
    CkptArm1(1, ExpandDoneArm, l);
    Hide(chosen, item, outer);
    if (Bind(l, outer, &binding))
      Check(XCOM_METHOD(query, TBXQUERY_SLOT_AddInstance, QueryInstanceFn)(
          query, TxConAsXObject(binding.proxy), argument));
    Remember(item, outer);
  }
  CkptEnd();
}

void *SourceValue(void *, CineItem *item, TxCon *outer) {
  void *volatile value = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *chosen;
  XObject query;
  ProxyLocal *l = Choose(item, outer, &chosen, &query);
  Binding binding;
  if (chosen) {
    l->expanding = 1;
    CkptArm1(1, ExpandDoneArm, l);
    void *out = NULL;
    if (Bind(l, outer, &binding))
      Check(XCOM_METHOD(query, TBXQUERY_SLOT_Value, QueryValueFn)(query, TxConAsXObject(binding.proxy),
                                                                   &out));
    value = out;
  }
  CkptEnd();
  return value;
}

void SourceIndexQuery(void *, CineItem *item, int32_t index, int32_t *value) {
  if (Proxy_GlobalLock())
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ProxyLocal *l = ProxyItemResolve(item);
  if (l && !l->expanding) {
    l->expanding = 1;
    CkptArm1(1, ExpandDoneArm, l);
    if (l->render && l->renderQuery && l->previewMode == 2)
      Check(XCOM_METHOD(l->renderQuery, TBXQUERY_SLOT_IndexQuery, QueryIndexFn)(l->renderQuery, index,
                                                                               value));
    if (l->preview && l->previewQuery && l->previewMode == 1)
      Check(XCOM_METHOD(l->previewQuery, TBXQUERY_SLOT_IndexQuery, QueryIndexFn)(l->previewQuery,
                                                                                index, value));
  }
  CkptEnd();
}

void *SourceBinValue(CineItem *item, TxCon *outer, XObject tags) {
  void *volatile value = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *chosen;
  XObject query;
  ProxyLocal *l = Choose(item, outer, &chosen, &query);
  Binding binding;
  if (chosen) {
    l->expanding = 1;
    CkptArm1(1, ExpandDoneArm, l);
    Hide(chosen, item, outer);
    void *out = NULL;
    if (Bind(l, outer, &binding))
      Check(XCOM_METHOD(query, TBXQUERY_SLOT_BinValue, QueryBinFn)(query, TxConAsXObject(binding.proxy),
                                                                    tags, &out));
    value = out;
  }
  CkptEnd();
  return value;
}

/* The element-kind test: the render item's answer; without one, no volumes, lights or
** filters. */
int32_t SourceTest(void *, CineItem *item, int32_t kind) {
  volatile int32_t answer = (int32_t)0xFFFFFFFFu;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return answer;
  }
  ProxyLocal *l = ProxyItemResolve(item);
  if (l && l->render && l->renderQuery && !l->expanding) {
    l->expanding = 1;
    CkptArm1(1, ExpandDoneArm, l);
    int32_t out = (int32_t)0xFFFFFFFFu;
    if (KX_SUCCEEDED(XCOM_METHOD(l->renderQuery, TBXQUERY_SLOT_Test, QueryTestFn)(l->renderQuery, kind,
                                                                                 &out)))
      answer = out;
  } else if (kind >= 1 && kind <= 3) {
    answer = 0;
  }
  CkptEnd();
  return answer;
}

const TableauItemFuncs kSource = {SourceAddElements, SourceAddSingle, SourceAddInstance, SourceValue,
                                  SourceIndexQuery,  SourceBinValue,  SourceTest};

/* ---- proxyMap ------------------------------------------------------------------------------- */

struct MapListener {
  Tableau *tableau;
};

void MapEvent(void *key, void *, uint32_t event, uint64_t data) {
  MapListener *m = (MapListener *)key;
  if (event == TABLEAUe_KIND && data && *(const int32_t *)(uintptr_t)data == TABLEAU_PROXY) {
    if (gMap)
      TableauMapClear(gMap, m->tableau);
  } else if (event == TABLEAUe_CHANNEL) {
    TableauUpdateAll(m->tableau);
  }
}

void *MapMake(Tableau *tableau) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MapListener *m = (MapListener *)StdAlloc(sizeof *m);
  CkptArm2PS(0, FreeHeap, m, sizeof *m);
  m->tableau = tableau;
  PortAttach(TableauEventPort(tableau), m, MapEvent);
  CkptEnd();
  return m;
}

void MapRelease(void *data) {
  MapListener *m = (MapListener *)data;
  PortDetach(TableauEventPort(m->tableau), m);
  FreeHeap(m, sizeof *m);
}

void MapEntryRelease(void *, TableauMap *) {}

}  // namespace

void Proxy_DefineElementObject(void) {
  if (!(gIds.proxy = GUIDLookup(TABLEAUPROXY_IID_TEXT)) ||
      !(gIds.instance = GUIDLookup(TABLEAUINSTANCE_IID_TEXT)) ||
      !(gIds.query = GUIDLookup(TABLEAUITEMQUERY_IID_TEXT)))
    CkptRecover(KXe_FAILED);
  if (XCOMObjectDefined("proxy.tableauProxy"))
    return;
  XCOMDefineObject("proxy.tableauProxy", EltRef);
  XCOMAddInterface("proxy.tableauProxy", gIds.proxy, gProxyMethods);
  XCOMAddInterface("proxy.tableauProxy", gIds.instance, gInstanceMethods);
}

void Proxy_DefineTableauSource(void) { TableauItemPackage("proxy", &kSource, NULL); }

void Proxy_MapStart(void) {
  gMap = TableauMapCreate(MapMake, MapRelease, MapEntryRelease);
  if (!gMap)
    CkptRecover(KXe_OUTOFMEMORY);
}

void Proxy_MapStop(void) {
  TableauMapDestroy(gMap);
  gMap = NULL;
}

void Proxy_MapClear(void) {
  if (gMap)
    TableauMapClear(gMap, NULL);
}

TableauMap *Proxy_Map(void) { return gMap; }
