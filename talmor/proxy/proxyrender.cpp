/*
** What a proxy item shows to bounds and previews: its "surfaceItem" object
** ("proxy.surfaceItem"), which forwards to the preview item's surface item
** when one is held and otherwise answers with the box surface
** ("proxy.surface") standing for the proxy until its scene is loaded.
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
#include <brevik/polytest.h>

#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/tblx.h"
#include "proxy/proxyint.h"

namespace {

const KxResult kAbsent = (KxResult)0x80000017u;
const KxResult kFailed = (KxResult)0x80000000u;

struct Ids {
  const GUID *surface, *surfaceItem;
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
  if (!l->previewSurf)
    *out = NewBox(item, l);
  else
    Raise(IMESH_CALL(IMSITEM, ImSItem, l->previewSurf, SurfaceFromChannels)(
        l->previewSurf, l->evaluation, morph, out));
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
