/*
** Curve groups: the curve polygons of a mesh offered as splines through a
** "crvGrp.mesh" object (interface IKxCurveGroup: Bounds, Count, ByIndex).
**
** A group is validated once, before its first method: the mesh (or the
** evaluation of the stack) is walked in polygon order for the polygons
** whose type has the curve flag, their boxes united from the mesh's
** bounding-box meta-data.  The list and box are built first and the valid
** flag is stored with release after them, so a reader that sees the flag
** (without the semaphore) sees the whole list.  The semaphore serialises
** the validations; it is taken with the mesh meta-data lock held, since a
** validation may evaluate the group's mesh stack, which takes that lock
** and then the filter-stack evaluation lock.
**
** The channel modifiers "$meshCurve" and "$instCurve" keep the "crvGroup"
** channel of mesh items and of instance items whose source is a mesh item:
** a group over the evaluated mesh (an instance's own stack when it may
** deform, else its source's), under the item's world matrix.
*/
#include <atomic>

#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/spline.h"

namespace {

const char kType[] = "crvGrp.mesh";
const char kIID[] = IKXCURVEGROUP_IID_TEXT;

#define CURVEGROUP_E_INDEX ((KxResult)0x80000015u)

struct CurveGroup {
  MeshStack *stack; /* owned */
  Mesh *mesh;
  Matrix4 matrix;
  Ord curves; /* Polygon, in polygon order */
  BBox box;
  std::atomic<int32_t> valid;
  MTSemaphore semaphore;
};

CurveGroup *GroupOf(XObject self) { return (CurveGroup *)XObjectCastTrans(self); }

struct Collect {
  CurveGroup *group;
  MeshOT *boxes;
  int32_t first;
};

int32_t CollectVisit(Polygon *p, void *data, void *) {
  Collect *c = (Collect *)data;
  if (!p->type || !(p->type->flags & POLYTYPE_CURVE))
    return 0;
  OrdAppend(&c->group->curves, p);
  if (!c->boxes || !MeshBBGet(c->boxes, p))
    return 0;
  BBox b;
  MeshBBGetBox(c->boxes, p, &b);
  if (c->first)
    BBoxCopy(&c->group->box, &b);
  else
    BBoxUnifon(&c->group->box, &b);
  c->first = 0;
  return 0;
}

void SignalArm(void *semaphore) { MTSemaphoreSignal((MTSemaphore)semaphore); }
void MetaUnlockArm(void) { MeshMetaUnlock(NULL); }

/* Validates the group once; 0, or the failure (0x80000000 without mesh or stack). */
KxResult Validate(CurveGroup *g) {
  if (g->valid.load(std::memory_order_acquire))
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MeshMetaLock(NULL);
  CkptArm0(1, MetaUnlockArm);
  MTSemaphoreWait(g->semaphore);
  CkptArm1(1, SignalArm, g->semaphore);
  if (!g->valid.load(std::memory_order_relaxed)) {
    if (!g->mesh && g->stack)
      g->mesh = MeshStackEvaluate(g->stack);
    if (!g->mesh)
      CkptRecover(KXe_FAILED);
    CineItem *item = IMeshGetItem(g->mesh, NULL);
    OrdFree(&g->curves);
    memset((void *)&g->box, 0, sizeof g->box);
    Collect c = {g, item ? MeshBBValidateItem(g->mesh, item) : MeshBBValidate(g->mesh), 1};
    MeshEnumeratePols(g->mesh, 0, NULL, CollectVisit, &c, NULL, NULL);
    BBoxSetExtent(&g->box);
    g->valid.store(1, std::memory_order_release);
  }
  CkptEnd();
  return 0;
}

KxResult G_Bounds(XObject self, BBox *box) {
  CurveGroup *g = GroupOf(self);
  KxResult r = Validate(g);
  if (KX_FAILED(r))
    return r;
  if (box)
    BBoxCopy(box, &g->box);
  return 0;
}

KxResult G_Count(XObject self, int32_t *count) {
  CurveGroup *g = GroupOf(self);
  KxResult r = Validate(g);
  if (KX_FAILED(r))
    return r;
  if (count)
    *count = (int32_t)g->curves.count;
  return 0;
}

void SplineArm(void *spline) { SplineDestroy((Spline *)spline); }
void TagsArm(void *tags, size_t size) { FreeHeap(tags, size); }

KxResult G_ByIndex(XObject self, int32_t index, XObject *curve) {
  CurveGroup *g = GroupOf(self);
  KxResult r = Validate(g);
  if (KX_FAILED(r))
    return r;
  if (index < 0 || (uint32_t)index >= g->curves.count || !curve)
    return CURVEGROUP_E_INDEX;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Polygon *p = (Polygon *)g->curves.elements[index];
  Spline *spline = SplineEncode(g->mesh, p);
  if (!spline)
    CkptRecover(CURVEGROUP_E_INDEX);
  CkptArm1(1, SplineArm, spline);
  const uint32_t n = PTagCount(p);
  CurveAccessorTag *tags = NULL;
  if (n) {
    tags = (CurveAccessorTag *)StdAlloc(n * sizeof *tags);
    CkptArm2PS(1, TagsArm, tags, n * sizeof *tags);
    for (uint32_t i = 0; i < n; i++)
      tags[i].string = PTagGetByIndex(p, (int32_t)i, &tags[i].type);
  }
  *curve = CurveAccessorAlloc(spline, &g->matrix, tags, (int32_t)n);
  if (!*curve)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return 0;
}

XCOMMethod gGroupMethods[6] = {NULL, NULL, NULL, (XCOMMethod)G_Bounds, (XCOMMethod)G_Count,
                               (XCOMMethod)G_ByIndex};

void FreeGroup(CurveGroup *g) {
  if (g->stack)
    MeshStackDestroy(g->stack);
  if (g->semaphore)
    MTDestroySemaphore(g->semaphore);
  OrdFree(&g->curves);
  FreeHeap(g, sizeof *g);
}
void FreeGroupArm(void *g) { FreeGroup((CurveGroup *)g); }

/* The object's last reference frees the group. */
void GroupRef(void *data, int32_t first) {
  if (!first)
    FreeGroup((CurveGroup *)data);
}

}  // namespace

/* ---- The curve-group channel modifiers ------------------------------------------------------- */

namespace {

#define CURVEMOD_FLAGS 220
#define CHAN_WORLDMATRIX 7
#define CHAN_INST_CRVGROUP 31
#define CHAN_ALLOWDEFORM 29

/* An instance's data: the source it was made for (null for mesh items). */
struct CurveMod {
  CineItem *source;
};

int32_t CurveModTest(void *, CineItem *item) {
  if (CineItemTestType(item, IMESH_TYPE_MESHINST)) {
    CineItem *source = IInstGetSource(item);
    return source && CineItemTestType(source, IMESH_TYPE_MESH);
  }
  return CineItemTestType(item, IMESH_TYPE_MESH);
}

/* Attributes: 0 world matrix, 1 the group (output), 2 the stack; an instance item's also
** 3 "allowDeform" and 4 its source's stack.  Raises. */
void *CurveModAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CurveMod *m = (CurveMod *)StdAlloc(sizeof *m);
  m->source = NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(m, sizeof *m);
    CkptPropagate();
    return NULL;
  }
  CineEval2AddChannel(eval, item, CHAN_WORLDMATRIX, CINE_MODCHAN_INPUT);
  if (CineItemTestType(item, IMESH_TYPE_MESHINST)) {
    m->source = IInstGetSource(item);
    CineEval2AddChannel(eval, item, CHAN_INST_CRVGROUP, CINE_MODCHAN_OUTPUT);
    CineEval2AddChannel(eval, item, IMESHINST_CHAN_MESH, CINE_MODCHAN_INPUT);
    CineEval2AddChannel(eval, item, CHAN_ALLOWDEFORM, CINE_MODCHAN_INPUT);
    if (m->source)
      CineEval2AddChannel(eval, m->source, IMESH_CHAN_MESH, CINE_MODCHAN_INPUT);
  } else {
    CineEval2AddChannel(eval, item, IMESH_CHAN_CRVGROUP, CINE_MODCHAN_OUTPUT);
    CineEval2AddChannel(eval, item, IMESH_CHAN_MESH, CINE_MODCHAN_INPUT);
  }
  CkptEnd();
  return m;
}

void CurveModEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  CurveMod *m = (CurveMod *)instance;
  const int32_t stackAttr = !m->source || CineEval2AttrGetInt(attrs, 3) ? 2 : 4;
  void *value = CineEval2AttrReadVal(attrs, stackAttr);
  MeshStack *stack = value ? EvalStackExoExtract(value) : NULL;
  Mesh *mesh = stack ? MeshStackEvaluate(stack) : NULL;
  const Matrix4 *matrix = (const Matrix4 *)CineEval2AttrReadVal(attrs, 0);
  XObject group = mesh ? MeshAllocateCurveGroup(mesh, NULL, matrix) : NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(group);
    CkptPropagate();
    return;
  }
  CineEval2AttrWriteObjRef(attrs, 1, group); /* the channel holds its own reference */
  CkptEnd();
  XObjectRelease(group);
}

int32_t CurveModStillValid(void *, void *instance, CineItem *item, void *) {
  CurveMod *m = (CurveMod *)instance;
  return !CineItemTestType(item, IMESH_TYPE_MESHINST) || IInstGetSource(item) == m->source;
}

void CurveModFree(void *, void *instance) { FreeHeap(instance, sizeof(CurveMod)); }

const CineMod2Callbacks kCurveMod = {CurveModTest, CurveModAlloc, CurveModEvaluate,
                                     CurveModStillValid, CurveModFree, NULL, NULL, NULL, NULL,
                                     NULL, NULL, NULL};

}  // namespace

/* IMesh_DefineCurveModifiers: "$meshCurve" and "$instCurve".  Raises. */
void IMesh_DefineCurveModifiers(void) {
  CineMod2Define("$meshCurve", "mesh", NULL, &kCurveMod, NULL, CURVEMOD_FLAGS);
  CineMod2Define("$instCurve", "meshInst", "meshInst", &kCurveMod, NULL, CURVEMOD_FLAGS);
}

/* IMesh_DefineCurveGroupObject: the "crvGrp.mesh" object type, once.  Raises. */
void IMesh_DefineCurveGroupObject(void) {
  if (XCOMObjectDefined(kType))
    return;
  XCOMDefineObject(kType, GroupRef);
  XCOMAddInterface(kType, GUIDLookup(kIID), gGroupMethods);
}

/*
** MeshAllocateCurveGroup: see imesh.h.  The group takes the stack (it is
** destroyed with the group); one made with a mesh is validated at once.
** Null when memory runs out or the object type is not defined
** (IMeshStartup).
*/
XObject MeshAllocateCurveGroup(Mesh *mesh, void *stack, const Matrix4 *matrix) {
  if (!XCOMObjectDefined(kType))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CurveGroup *g = (CurveGroup *)StdAlloc(sizeof *g);
  memset((void *)g, 0, sizeof *g);
  CkptArm1(0, FreeGroupArm, g);
  g->mesh = mesh;
  g->stack = (MeshStack *)stack;
  if (matrix)
    g->matrix = *matrix;
  else
    for (int i = 0; i < 4; i++)
      g->matrix.m[i][i] = 1.0;
  g->semaphore = MTCreateSemaphore(1, 1);
  if (!g->semaphore)
    CkptRecover(KXe_OUTOFMEMORY);
  XObject object = XObjectAllocate(kType, g, GUIDLookup(kIID));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  if (mesh)
    Validate(g);
  return object;
}
