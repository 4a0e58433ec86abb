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
** the validations; it is a leaf (nothing is taken under it but what the
** mesh's validation takes).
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

/* Validates the group once; 0, or the failure (0x80000000 without mesh or stack). */
KxResult Validate(CurveGroup *g) {
  if (g->valid.load(std::memory_order_acquire))
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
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
