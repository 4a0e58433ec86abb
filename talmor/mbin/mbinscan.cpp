/*
** Scene surfaces: the scans hand the render surfaces of a scene's items
** (every type offering "surfaceItem"), their polygon tags or their bins to
** a visitor without building a render-time scene.
*/
#include <brevik/ckpt.h>
#include <brevik/xcom.h>

#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/ikxitem.h"
#include "talmor/mbin.h"
#include "talmor/tblx.h"

static const int32_t kSurfaceItemType = 3;
static const KxResult kNoInterface = (KxResult)0x80000004u;

typedef struct Scan {
  Cinema *scene;
  CineEval *own;     /* made by the scan, destroyed at its end */
  XObject exported;  /* the evaluation as a "cineeval" object */
  XObject surface;   /* the current one, released at the end of its visit */
  CineItemEnum *cursor;
  int32_t binding;   /* the binning context is the current item's */
} Scan;

static void EndScan(void *data) {
  Scan *s = (Scan *)data;
  if (s->binding)
    MeshBinSetContext(NULL);
  s->binding = 0;
  if (s->surface)
    XObjectRelease(s->surface);
  if (s->cursor)
    CineItemEnumDestroy(s->cursor);
  if (s->exported)
    XObjectRelease(s->exported);
  if (s->own)
    CineEvalDestroy(s->own);
  s->surface = s->exported = NULL;
  s->cursor = NULL;
  s->own = NULL;
}

/* A new evaluation on the scene's edit action at time 0.  Raises. */
static CineEval *EditEvaluation(Cinema *scene) {
  CineEval *eval = CineEvalCreate(scene);
  if (CKPT_BEGIN()) {
    CineEvalDestroy(eval);
    CkptPropagate();
    return NULL;
  }
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  CineEvalSetTime(eval, 0.0);
  KxResult r = CinemaEvaluate(eval);
  if (r < 0)
    CkptThrow(r);
  CkptEnd();
  return eval;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The item's surface for the exported evaluation (or action), or null.  Raises. */
static XObject SurfaceOf(CineItem *item, XObject evaluation) {
  XObject ifc = CineItemInterface(item, GUIDLookup(SURFACEITEM_IID_TEXT));
  if (!ifc)
    return NULL;
  XObject surface = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, ReleaseArm, ifc);
  const SurfaceItemMethods *m = (const SurfaceItemMethods *)ifc->methods;
  KxResult r = m->Surface ? m->Surface(ifc, evaluation, 0, &surface) : (KxResult)0x80000000u;
  if (r < 0 && surface) {
    XObjectRelease(surface);
    surface = NULL;
  }
  CkptEnd();
  return surface;
}

/* Each surface of the scan, the item made current while its surface is made.  Raises. */
typedef void (*SurfaceStep)(Scan *scan, CineItem *item, XObject surface, void *step);

static void EachSurface(Scan *s, CineEval *evaluation, CineScanFilter filter, void *data, SurfaceStep step,
                        void *stepData) {
  if (!evaluation)
    evaluation = s->own = EditEvaluation(s->scene);
  s->exported = CineEvalToExport(evaluation, 0);
  const GUID *iid = GUIDLookup(SURFACEITEM_IID_TEXT);
  s->cursor = CineItemEnumCreate(s->scene, kSurfaceItemType);
  for (CineItem *item = CineItemEnumFirst(s->cursor); item; item = CineItemEnumNext(s->cursor)) {
    if (!CineTypeSupportIfc(CineItemType(item), iid) || (filter && !filter(data, item)))
      continue;
    MeshBinSetContext(item);
    s->binding = 1;
    s->surface = SurfaceOf(item, s->exported);
    MeshBinSetContext(NULL);
    s->binding = 0;
    if (!s->surface)
      continue;
    step(s, item, s->surface, stepData);
    XObjectRelease(s->surface);
    s->surface = NULL;
  }
}

/* Runs a scan under one failure frame: its code, or 0. */
static int32_t RunScan(Cinema *scene, CineEval *evaluation, CineScanFilter filter, void *data, SurfaceStep step,
                       void *stepData) {
  if (!scene)
    return 0;
  Scan scan = {scene, NULL, NULL, NULL, NULL, 0};
  if (CKPT_BEGIN())
    return (int32_t)CkptLatchCode();
  CkptArm1(1, EndScan, &scan);
  EachSurface(&scan, evaluation, filter, data, step, stepData);
  CkptEnd();
  return 0;
}

static const SceneSurfaceMethods *Ops(XObject surface) { return (const SceneSurfaceMethods *)surface->methods; }

/* A surface operation's failure ends the scan. */
static void Check(KxResult r) {
  if (r < 0)
    CkptThrow(r);
}

/* ---- The scans --------------------------------------------------------------------------------- */

typedef struct Visit {
  void *visitor;
  void *data;
  uint32_t type;
  int32_t wantTags, wantSurface;
} Visit;

static void GiveSurface(Scan *, CineItem *item, XObject surface, void *v) {
  Visit *w = (Visit *)v;
  ((CineScanSurfaceVisitor)w->visitor)(w->data, item, surface);
}

static void GiveTags(Scan *, CineItem *item, XObject surface, void *v) {
  Visit *w = (Visit *)v;
  const SceneSurfaceMethods *m = Ops(surface);
  int32_t count = 0;
  Check(m->TagCount(surface, w->type, &count));
  for (int32_t i = 0; i < count; i++) {
    const char *tag = NULL;
    Check(m->TagByIndex(surface, w->type, i, &tag));
    if (tag)
      ((CineScanTagVisitor)w->visitor)(w->data, item, surface, tag);
  }
}

namespace {
typedef struct BinVisit {
  XObject bin, tags, tableau;
} BinVisit;
}  // namespace

static void ReleaseBinVisit(void *data) {
  BinVisit *b = (BinVisit *)data;
  XObject all[3] = {b->tableau, b->tags, b->bin};
  for (XObject o : all)
    if (o)
      XObjectRelease(o);
}

static void GiveBins(Scan *, CineItem *, XObject surface, void *v) {
  Visit *w = (Visit *)v;
  const SceneSurfaceMethods *m = Ops(surface);
  int32_t count = 0;
  Check(m->BinCount(surface, &count));
  for (int32_t i = 0; i < count; i++) {
    BinVisit b = {NULL, NULL, NULL};
    KxResult r = m->BinByIndex(surface, i, &b.bin);
    if (r == kNoInterface) {
      if (b.bin)
        XObjectRelease(b.bin);
      continue;
    }
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, ReleaseBinVisit, &b);
    Check(r);
    if (w->wantTags && b.bin)
      b.tags = XObjectQuery(b.bin, GUIDLookup(IKXTAGS_IID_TEXT));
    if (w->wantSurface && b.bin)
      b.tableau = XObjectQuery(b.bin, GUIDLookup(TABLEAUSURFACE_IID_TEXT));
    ((CineScanBinVisitor)w->visitor)(w->data, surface, b.bin, b.tags, b.tableau);
    CkptEnd();
  }
}

/* CineScanSurfaces: see mbin.h. */
int32_t CineScanSurfaces(Cinema *scene, CineEval *evaluation, CineScanSurfaceVisitor visitor, CineScanFilter filter,
                         void *data) {
  Visit w = {(void *)visitor, data, 0, 0, 0};
  return visitor ? RunScan(scene, evaluation, filter, data, GiveSurface, &w) : 0;
}

/* CineScanSurfaceTags: see mbin.h. */
int32_t CineScanSurfaceTags(Cinema *scene, CineEval *evaluation, uint32_t type, CineScanTagVisitor visitor,
                            CineScanFilter filter, void *data) {
  Visit w = {(void *)visitor, data, type, 0, 0};
  return visitor ? RunScan(scene, evaluation, filter, data, GiveTags, &w) : 0;
}

/* CineScanTestSurfaceBins: see mbin.h. */
int32_t CineScanTestSurfaceBins(Cinema *scene, CineEval *evaluation, CineScanBinVisitor visitor, void *data,
                                CineScanFilter filter, int32_t wantTags, int32_t wantSurface) {
  Visit w = {(void *)visitor, data, 0, wantTags, wantSurface};
  return visitor ? RunScan(scene, evaluation, filter, data, GiveBins, &w) : 0;
}

/* CineScanSurfaceBins: see mbin.h. */
int32_t CineScanSurfaceBins(Cinema *scene, CineEval *evaluation, CineScanBinVisitor visitor, void *data,
                            int32_t wantTags, int32_t wantSurface) {
  return CineScanTestSurfaceBins(scene, evaluation, visitor, data, NULL, wantTags, wantSurface);
}

/* ---- One item's surface ------------------------------------------------------------------------ */

/* The item's surface for the evaluation (null: a new one), or for the action at time when one is given. */
static XObject OneSurface(CineItem *item, CineEval *evaluation, CineAction *action, double time) {
  Scan scan = {CineItemContext(item), NULL, NULL, NULL, NULL, 0};
  XObject volatile surface = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, EndScan, &scan);
  if (action)
    scan.exported = CineActionToExport(action, time);
  else
    scan.exported = CineEvalToExport(evaluation ? evaluation : (scan.own = EditEvaluation(scan.scene)), 0);
  surface = SurfaceOf(item, scan.exported);
  CkptEnd();
  return surface;
}

/* CineItemGetEvalSurface: see mbin.h. */
XObject CineItemGetEvalSurface(CineItem *item, CineEval *evaluation) {
  return item ? OneSurface(item, evaluation, NULL, 0.0) : NULL;
}

/* CineItemGetActionSurface: see mbin.h. */
XObject CineItemGetActionSurface(CineItem *item, CineAction *action, double time) {
  if (!item || !action || !CineTypeGetTag(CineItemType(item), "allowNonEvalRead", 1))
    return NULL;
  return OneSurface(item, NULL, action, time);
}
