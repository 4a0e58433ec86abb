/*
** Mesh stacks: creating, copying and filling stacks of the type
** "meshStack", evaluating them, the tests on their filter types, the mesh
** cache accessor and mesh clones.
*/
#include <atomic>
#include <string.h>

#include <brevik/cache.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"

namespace {

const char kStackType[] = "meshStack";
const char kApplyType[] = "mfilt.apply";
const char kLegacyType[] = "mfilt.legacy";

std::atomic<int32_t> gDeltas{1};

typedef uint32_t (*TypeFn)(XObject self);
typedef KxResult (*GenerateFn)(XObject self, void *out);

uint32_t TypeWord(XObject path) { return XCOM_METHOD(path, 3, TypeFn)(path); }

int32_t Passes(uint32_t word, uint32_t t) {
  return (word & 0xFFu) == t || (t & (word & ~0xFFu)) != 0;
}

/* The highest level whose type word passes, or null. */
EvalStack *FindLevel(EvalStack *stack, uint32_t t) {
  for (EvalStack *level = stack; level; level = EvalStackSource(level)) {
    XObject path = MeshStackPathObject(level);
    if (path && Passes(TypeWord(path), t))
      return level;
  }
  return NULL;
}

EvalStack *FindType(EvalStack *stack, uint32_t code) {
  for (EvalStack *level = stack; level; level = EvalStackSource(level)) {
    XObject path = MeshStackPathObject(level);
    if (path && (TypeWord(path) & 0xFFu) == code)
      return level;
  }
  return NULL;
}

struct ApplyBuild {
  Mesh *clone;
  char *name;
  MeshFilterRecord *grave;
  MeshTracker *watch;
  int32_t done;
};

void ApplyBuildArm(void *build) {
  ApplyBuild *b = (ApplyBuild *)build;
  if (b->done)
    return;
  if (b->clone)
    MeshDestroy(b->clone);
  StringFree(b->name);
  if (b->grave)
    FreeHeap(b->grave, sizeof *b->grave);
  MeshTrackerRelease(b->watch);
}

void StackReleaseArm(void *stack) { EvalStackRelease((EvalStack *)stack); }
void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

}  // namespace

MeshStack *MeshStackCreate(void) {
  if (!gMeshStackLib.cache)
    return NULL;
  EvalStack *stack = EvalStackCreate();
  if (stack)
    EvalStackSetType(stack, kStackType);
  return stack;
}

MeshStack *MeshStackCopy(MeshStack *stack) { return stack ? EvalStackCopy(stack) : NULL; }

/* MeshStackDestroy: one reference less; what the cache let go is torn down. */
void MeshStackDestroy(MeshStack *stack) {
  if (!stack)
    return;
  EvalStackRelease(stack);
  MeshStackDrainFreed();
}

/* MeshStackAddFilter2: takes (stack, filter); the filter's reference goes to the stack. */
void MeshStackAddFilter2(MeshStack *stack, XObject filter) {
  if (stack && filter)
    EvalStackAddFilter(stack, filter);
}

/* A filter the stack could not take: its data stays the caller's (the table's free is not
** called), the filter goes. */
static void DisownArm(void *filter) {
  ((MeshLegacyData *)((XCOMInstance *)((XObject)filter)->instance)->data)->table = NULL;
  XObjectRelease((XObject)filter);
}

/*
** MeshStackAddFilter: takes (stack, table, data, flags); 1 with a new
** "mfilt.legacy" filter on top, 0 when it could not be made (the failure
** is absorbed; the table's free is not called).
*/
int32_t MeshStackAddFilter(MeshStack *stack, const MeshFilterTable *table, void *data,
                           uint32_t flags) {
  if (!stack || !table)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  MeshLegacyData packet = {table, data, flags};
  XObject filter = XObjectAllocate(kLegacyType, &packet, NULL);
  if (!filter)
    CkptRecover(KXe_OUTOFMEMORY);
  /* A reference of our own while the stack takes its one: a stack that fails releases the
     filter, which must not free the data the caller still owns then. */
  XObjectAddRef(filter);
  CkptArm1(0, DisownArm, filter);
  MeshStackAddFilter2(stack, filter);
  CkptEnd();
  XObjectRelease(filter);
  return 1;
}

/*
** MeshStackApplyMesh: takes (stack, mesh, flags, name or null); 1 with a
** new "mfilt.apply" filter on top; 0 when it could not be made (the
** failure is absorbed, a clone made is destroyed).
*/
int32_t MeshStackApplyMesh(MeshStack *stack, Mesh *mesh, uint32_t flags, const char *name) {
  if (!stack || !mesh)
    return 0;
  ApplyBuild build;
  memset(&build, 0, sizeof build);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(0, ApplyBuildArm, &build);
  Mesh *held = mesh;
  if (flags & MESHAPPLY_CLONE) {
    held = build.clone = MeshClone(mesh);
    if (!held)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  if (name)
    build.name = StringCopy(name);
  build.grave = (MeshFilterRecord *)StdAlloc(sizeof *build.grave);
  /* An owned instance may go with its base first: the filter then leaves it alone. */
  if (flags & (MESHAPPLY_OWN | MESHAPPLY_CLONE))
    build.watch = MeshTrackerForMesh(held);
  MeshApplyData packet = {held, flags, build.name, build.grave, build.watch};
  XObject filter = XObjectAllocate(kApplyType, &packet, NULL);
  if (!filter)
    CkptRecover(KXe_OUTOFMEMORY);
  build.done = 1;
  MeshStackAddFilter2(stack, filter);
  CkptEnd();
  return 1;
}

int32_t MeshStackAddXform(void) { return 0; }

void MeshStackEnableDeltas(int32_t on) { gDeltas.store(on ? 1 : 0, std::memory_order_relaxed); }
int32_t MeshStackDeltasEnabled(void) { return gDeltas.load(std::memory_order_relaxed); }

Cache *MeshCache(void) { return gMeshStackLib.cache; }

/* MeshStackEvaluate: takes a stack; its mesh (see the header).  Raises what a level raises. */
Mesh *MeshStackEvaluate(MeshStack *stack) { return MeshStackEvaluateLevels(stack); }

Mesh *MeshStackEvaluateIdent(MeshStack *stack, const char *ident) {
  if (!ident || strcmp(ident, "__top__") == 0)
    return MeshStackEvaluateLevels(stack);
  EvalStack *copy = EvalStackCopyIdent(stack, ident);
  if (!copy)
    return NULL;
  Mesh *volatile mesh = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, StackReleaseArm, copy);
  mesh = MeshStackEvaluateLevels(copy);
  CkptEnd();
  return mesh;
}

/*
** MeshStackEvaluateObj: takes a stack; the mesh of the mesh object its
** mesh filter object answers.  Raises 0x80000004 when the stack offers
** none, and what its evaluation raises.
*/
Mesh *MeshStackEvaluateObj(MeshStack *stack) {
  if (!stack)
    return NULL;
  Mesh *volatile mesh = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject outer = EvalStackToExport(stack);
  CkptArm1(1, ReleaseArm, outer);
  XObject path = outer ? XObjectQuery(outer, &kMeshFilterIID) : NULL;
  if (!path)
    CkptRecover(KXe_NOINTERFACE);
  CkptArm1(1, ReleaseArm, path);
  XObject object = NULL;
  KxResult result = XCOM_METHOD(path, 5, GenerateFn)(path, &object);
  CkptArm1(1, ReleaseArm, object);
  if (result < 0)
    CkptRecover(result);
  mesh = MeshFromExport(object);
  CkptEnd();
  return mesh;
}

XObject MeshStackToExport(MeshStack *stack) {
  XObject path = MeshStackPathObject(stack);
  return path ? XObjectAddRef(path) : NULL;
}

int32_t MeshStackHasDeform(MeshStack *stack) { return FindLevel(stack, MESHFILT_DEFORM) ? 1 : 0; }
int32_t MeshStackHasProcedural(MeshStack *stack) {
  return FindLevel(stack, MESHFILT_PROCEDURAL) ? 1 : 0;
}
int32_t MeshStackHasFilterType(MeshStack *stack, uint32_t t) { return FindLevel(stack, t) ? 1 : 0; }
int32_t MeshFilterTestType(XObject filter, uint32_t t) {
  return filter && Passes(TypeWord(filter), t) ? 1 : 0;
}
MeshStack *MeshStackBasis(MeshStack *stack) { return FindType(stack, MESHFILT_BASE); }

void MeshStackBBoxEvaluate(MeshStack *stack, BBox *box) {
  (void)stack;
  if (box)
    memset(box, 0, sizeof *box);
}
