/*
** Mesh instance items and the mesh item accessors: the base filters the
** "mesh" channels put at the bottom of their stacks, the Tableau source of
** "meshInst" items with its "inst.instance" instance object, and the small
** exported queries on mesh items (stored and evaluated meshes, deformers,
** procedural meshes, emptiness).
**
** Two per-item slots serve mesh items: the change tracker (a tracking
** instance of the stored mesh, made the first time the base filter is
** applied, released with the item's data) and the emptiness cache (the
** stored- and evaluated-mesh answers of IMeshIsEmpty, dropped when the item's
** "mesh" channel or its stored mesh's points or polygons change).  Main
** thread: the slots are filled and read by item editing and element
** collection.
*/
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "imesh/imeshint.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

namespace {

MeshStack *StackOf(void *value) { return value ? EvalStackExoExtract(value) : NULL; }

/* The evaluated mesh stack of a channel, or null. */
MeshStack *EvalStack_(CineItem *item, CineEval *eval, int32_t channel) {
  if (!item || !eval || CineChannelCount(item) <= channel)
    return NULL;
  return (MeshStack *)CineEvalChannelVal(eval, item, channel);
}

/* The mesh stack channel of an item: 30 for instance items, else 38. */
int32_t StackChannel(CineItem *item) {
  return CineItemTestType(item, IMESH_TYPE_MESHINST) ? IMESHINST_CHAN_MESH : IMESH_CHAN_MESH;
}

/* The per-item slots (8 bytes each): the change tracker of a mesh item and the two emptiness
** flags of IMeshIsEmpty. */
struct ItemSlots {
  Xtra *tracker, *empty;
  int32_t key; /* the key of the emptiness listeners */
};
ItemSlots gSlots;

struct EmptyEntry {
  int32_t stored, evaluated;
};
static_assert(sizeof(EmptyEntry) == 8, "the emptiness slot holds two 32-bit flags");

void ReleaseTracker(void *value, void *) {
  MeshTracker **cell = (MeshTracker **)value;
  if (cell && *cell) {
    MeshTrackerRelease(*cell);
    *cell = NULL;
  }
}

void ReleaseParentArm(void *p) { MeshTrackerRelease((MeshTracker *)p); }

/*
** What the stored mesh's tracker saw since the last application, read and
** reset: 0x6600015 for moved positions only, 0x6600016 for other changes that
** leave points and polygons as they were (bit 0x100), else 0.  The tracker
** is made on first use.  Raises.
*/
int32_t TrackedChanges(CineItem *item, Mesh *mesh) {
  if (!gSlots.tracker || !XtraItemIsManaged(item))
    return 0;
  MeshTracker **cell = (MeshTracker **)XtraGetAlloc(gSlots.tracker, item);
  if (!*cell) {
    MeshTracker *parent = MeshTrackerForMesh(mesh);
    if (!parent)
      return 0;
    CkptArm1(1, ReleaseParentArm, parent); /* the child holds a reference of its own */
    *cell = MeshTrackerInstCreate(mesh, parent);
    if (!*cell)
      return 0;
  }
  const uint32_t changes = MeshTrackerChanges(*cell);
  int32_t result = 0;
  if (!(changes & 0x6u)) {
    if (changes & 0x1u)
      result = 0x6600015;
    else if (changes & 0x100u)
      result = 0x6600016;
  }
  IMesh_Raise(MeshTrackerReset(*cell));
  return result;
}

void DropEmpty(CineItem *item) {
  if (gSlots.empty && item && XtraOptGetDB(gSlots.empty, item))
    XtraSet(gSlots.empty, item, NULL);
}

/* "evalglobal": a change of a mesh item's channel 38 or an instance item's channel 30. */
void EmptyEvalListener(void *, void *, uint32_t event, uint64_t data) {
  const CineChannelRef *ref = (const CineChannelRef *)(uintptr_t)data;
  if (event != CINE_EVAL_CHANNEL || !ref || !ref->item)
    return;
  if ((ref->channel == IMESH_CHAN_MESH && CineItemTestType(ref->item, IMESH_TYPE_MESH)) ||
      (ref->channel == IMESHINST_CHAN_MESH && CineItemTestType(ref->item, IMESH_TYPE_MESHINST)))
    DropEmpty(ref->item);
}

/* "meshes": points or polygons of a mesh item's stored mesh changed.  The item's instances
** show that mesh too, so their entries go with it. */
void EmptyMeshListener(void *, void *, uint32_t event, uint64_t data) {
  if ((event & MESH_NOTE) || !(event & (MESH_CHG_POINTS | MESH_CHG_POLYGONS)))
    return;
  CineItem *item = IMeshGetItem((Mesh *)(uintptr_t)data, NULL);
  if (!item)
    return;
  DropEmpty(item);
  const int32_t n = IMeshInstCount(item);
  for (int32_t i = 0; i < n; i++)
    DropEmpty(IMeshInstByIndex(item, i));
}

}  // namespace

/* IMesh_StartItemSlots: the change tracker and emptiness slots.  Raises. */
void IMesh_StartItemSlots(void) {
  gSlots.tracker = CineItemAllocXtraF(NULL, 8, ReleaseTracker, NULL);
  gSlots.empty = CineItemAllocXtraF(NULL, 8, NULL, NULL);
}

/* IMesh_StopItemSlots: frees both slots (the trackers released). */
void IMesh_StopItemSlots(void) {
  XtraFree(gSlots.tracker);
  XtraFree(gSlots.empty);
  gSlots.tracker = gSlots.empty = NULL;
}

/* IMesh_AttachEmptyListeners: the emptiness cache's listeners on "evalglobal" and "meshes".
** Raises 0x80000000 when a port could not be made. */
void IMesh_AttachEmptyListeners(void) {
  if (!GlobalPortAttach(CINE_EVAL_PORT, &gSlots.key, EmptyEvalListener))
    CkptRecover(KXe_FAILED);
  if (!GlobalPortAttach("meshes", &gSlots.key, EmptyMeshListener)) {
    GlobalPortDetach(CINE_EVAL_PORT, &gSlots.key);
    CkptRecover(KXe_FAILED);
  }
}

void IMesh_DetachEmptyListeners(void) {
  GlobalPortDetach("meshes", &gSlots.key);
  GlobalPortDetach(CINE_EVAL_PORT, &gSlots.key);
}

/*
** IMesh_MeshStackBase: the stack callback of a mesh item's "mesh" channel:
** the mesh stored in the action's channel 38 becomes the generator
** "__base__" at the bottom of the (cleared) stack, and the item's change
** tracker tells what changed in that mesh since the last call: 0x6600015
** when only positions moved, 0x6600016 when only other values changed
** (points and polygons kept), else 0.  0x80000000 when the filter or the
** tracker could not be made.
*/
int32_t IMesh_MeshStackBase(CineItem *item, int32_t, void *value, CineAction *action) {
  MeshStack *stack = StackOf(value);
  Mesh *mesh = item && action ? (Mesh *)CineActionValueCust(action, item, IMESH_CHAN_MESH) : NULL;
  if (!stack || !mesh)
    return 0;
  if (!MeshStackApplyMesh(stack, mesh, MESHAPPLY_GENERATOR, "__base__"))
    return (int32_t)0x80000000;
  if (CKPT_BEGIN())
    return (int32_t)0x80000000;
  const int32_t result = TrackedChanges(item, mesh);
  CkptEnd();
  return result;
}

/*
** IMesh_InstStackBase: the stack callback of an instance item's "mesh"
** channel: the source mesh item's stored mesh as "__base__", or a new empty
** mesh (owned by the filter) when the instance has no source.  0x80000000
** for a source that is not a mesh item (the stack then has no base) or a
** filter that could not be made.
*/
int32_t IMesh_InstStackBase(CineItem *item, int32_t, void *value, CineAction *action) {
  MeshStack *stack = StackOf(value);
  if (!stack || !item)
    return 0;
  CineItem *source = IInstGetSource(item);
  if (source && !CineItemTestType(source, IMESH_TYPE_MESH))
    return (int32_t)0x80000000;
  Mesh *mesh = source && action ? (Mesh *)CineActionValueCust(action, source, IMESH_CHAN_MESH) : NULL;
  if (mesh)
    return MeshStackApplyMesh(stack, mesh, MESHAPPLY_GENERATOR, "__base__") ? 0 : (int32_t)0x80000000;
  Mesh *empty = MeshCreate();
  if (!empty)
    return (int32_t)0x80000000;
  if (!MeshStackApplyMesh(stack, empty, MESHAPPLY_GENERATOR | MESHAPPLY_OWN, "__base__")) {
    MeshDestroy(empty);
    return (int32_t)0x80000000;
  }
  return 0;
}

/* ---- Accessors -------------------------------------------------------------------------- */

/* IMeshGetMesh: see imesh.h. */
Mesh *IMeshGetMesh(CineItem *item, CineAction *action) {
  if (!item || !action || CineChannelCount(item) <= IMESH_CHAN_MESH)
    return NULL;
  return (Mesh *)CineActionValueCust(action, item, IMESH_CHAN_MESH);
}

/* IMeshGetEvalMeshIdent: see imesh.h.  Raises what the stack's evaluation raises. */
Mesh *IMeshGetEvalMeshIdent(CineItem *item, CineEval *evaluation, const char *ident) {
  MeshStack *stack = item ? EvalStack_(item, evaluation, StackChannel(item)) : NULL;
  return stack ? MeshStackEvaluateIdent(stack, ident) : NULL;
}

/* IInstGetEvalMesh: see imesh.h.  Raises. */
Mesh *IInstGetEvalMesh(CineItem *item, CineEval *evaluation) {
  MeshStack *stack = EvalStack_(item, evaluation, IMESHINST_CHAN_MESH);
  return stack ? MeshStackEvaluate(stack) : NULL;
}

/* IMeshIsDeformed, IInstIsDeformed, IMeshHasModifyFilter: see imesh.h. */
int32_t IMeshIsDeformed(CineItem *item, CineEval *evaluation) {
  return MeshStackHasDeform(EvalStack_(item, evaluation, IMESH_CHAN_MESH));
}
int32_t IInstIsDeformed(CineItem *item, CineEval *evaluation) {
  return MeshStackHasDeform(EvalStack_(item, evaluation, IMESHINST_CHAN_MESH));
}
int32_t IMeshHasModifyFilter(CineItem *item, CineEval *evaluation) {
  return MeshStackHasFilterType(EvalStack_(item, evaluation, IMESH_CHAN_MESH), MESHFILT_MODIFIER);
}

/*
** IMeshIsEmpty: see imesh.h.  Never fails: what cannot be read counts as
** empty.  Both answers are kept in the item's emptiness entry once read.
*/
int32_t IMeshIsEmpty(CineItem *item, int32_t which, CineEval *evaluation) {
  if (!item || !evaluation)
    return 1;
  EmptyEntry *cached = gSlots.empty ? (EmptyEntry *)XtraOptGetDB(gSlots.empty, item) : NULL;
  if (cached)
    return which ? cached->stored : cached->evaluated;
  if (CKPT_BEGIN())
    return 1;
  Mesh *stored = NULL;
  CineItem *owner = CineItemTestType(item, IMESH_TYPE_MESHINST) ? IInstGetSource(item) : item;
  if (owner && CineItemTestType(owner, IMESH_TYPE_MESH))
    stored = IMeshGetMesh(owner, CineActionGetDefault(CineItemContext(owner), CINE_ACTION_EDIT));
  MeshStack *stack = EvalStack_(item, evaluation, StackChannel(item));
  Mesh *evaluated = stack ? MeshStackEvaluate(stack) : NULL;
  const EmptyEntry entry = {!stored || MeshIsEmpty(stored), !evaluated || MeshIsEmpty(evaluated)};
  if (gSlots.empty && XtraItemIsManaged(item))
    *(EmptyEntry *)XtraGetAlloc(gSlots.empty, item) = entry;
  CkptEnd();
  return which ? entry.stored : entry.evaluated;
}

/* ---- "inst.instance" and the Tableau source of instance items ----------------------------- */

namespace {

/* The instance's transforms are kept per evaluation (start 0, end 1) with the time they were
** read at: the render asks them for every sample, and evaluating the scene each time costs
** some sixty times a cached read. */
struct InstData {
  CineItem *item;
  TxCon *context;
  double dissolve, particle;
  std::atomic<int32_t> valid[2];
  double time[2];
  Matrix matrix[2];
  double position[2][3];
  std::mutex lock; /* a leaf: held while one transform is read and kept */
};
InstData *InstOf(XObject self) { return (InstData *)XObjectCastTrans(self); }

KxResult N_InitParticleSample(XObject self, GV *sample) {
  SVPktParticle *p = SVParticleSample(sample);
  if (p) {
    double id = (double)p->ID + InstOf(self)->particle;
    p->ID = (float)(id > 1.0 ? id - 1.0 : id);
  }
  return 0;
}

void UnlockArm(void *p) { ((std::mutex *)p)->unlock(); }

KxResult N_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  InstData *d = InstOf(self);
  const int32_t k = which == 1 ? 1 : 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEval *eval = k ? TxConGetEvalEnd(d->context) : TxConGetEvalStart(d->context);
  if (!eval)
    eval = TxConGetEvalStart(d->context);
  const double time = CineEvalTime(eval);
  d->lock.lock();
  CkptArm1(1, UnlockArm, &d->lock);
  if (!d->valid[k].load(std::memory_order_acquire) || d->time[k] != time) {
    CinemaEvaluate(eval);
    Vector p = {0, 0, 0};
    XfrmWorldTransform3Off(eval, d->item, &d->matrix[k], &p);
    d->position[k][0] = p.x;
    d->position[k][1] = p.y;
    d->position[k][2] = p.z;
    d->time[k] = time;
    d->valid[k].store(1, std::memory_order_release);
  }
  if (matrix)
    *matrix = d->matrix[k];
  if (position)
    memcpy(position, d->position[k], sizeof d->position[k]);
  CkptEnd();
  return 0;
}
KxResult N_Dissolve(XObject self, double *value) {
  *value = InstOf(self)->dissolve;
  return 0;
}
XCOMMethod gInstMethods[TABLEAUINSTANCE_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)N_InitParticleSample, (XCOMMethod)N_Transform,
    (XCOMMethod)N_Dissolve, (XCOMMethod)IMesh_NoVertexDescription, (XCOMMethod)IMesh_NoCopyVertex};

void InstRef(void *data, int32_t first) {
  if (!first) {
    ((InstData *)data)->~InstData();
    FreeHeap(data, sizeof(InstData));
  }
}

void ReleaseArm(void *p) { XObjectRelease((XObject)p); }

/*
** Callback 0 of instance items: an instance that may deform, and whose own
** or source stack holds a deformer, is rendered as a mesh of its own; any
** other becomes an "inst.instance" of its source.  Raises.
*/
void InstSourceAdd(void *, CineItem *item, TxCon *context) {
  CineItem *source = IInstGetSource(item);
  if (!source)
    return;
  CineEval *frame = TxConGetEvalFrame(context);
  if (!frame)
    frame = TxConGetEvalStart(context);
  if (CineEvalChannelInt(frame, item, 29) &&
      (IInstIsDeformed(item, frame) ||
       (CineItemTestType(source, IMESH_TYPE_MESH) && IMeshIsDeformed(source, frame)))) {
    MeshProxyAllocate(context, item);
    return;
  }
  InstData *d = new (StdAlloc(sizeof(InstData))) InstData();
  d->item = item;
  d->context = context;
  d->dissolve = CineEvalChannel(frame, item, IMESH_CHAN_DISSOLVE);
  d->particle = CineEvalChannel(frame, item, IMESH_CHAN_PARTICLE);
  XObject object = XObjectAllocate("inst.instance", d, gIMesh.instanceIID);
  if (!object) {
    d->~InstData();
    FreeHeap(d, sizeof *d);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, object);
  TxConAddInstanceItem(context, source, item, object);
  CkptEnd();
}

int32_t InstSourceTest(void *, CineItem *, int32_t value) {
  return value >= 1 && value <= 3 ? 0 : (int32_t)0xFFFFFFFF;
}

const TableauItemFuncs kInstSource = {InstSourceAdd, NULL, NULL, NULL, NULL, NULL, InstSourceTest};

}  // namespace

/* IMesh_DefineInstanceObjects: "inst.instance" and the instance package's Tableau source.
** Raises. */
void IMesh_DefineInstanceObjects(void) {
  XCOMDefineObject("inst.instance", InstRef);
  XCOMAddInterface("inst.instance", gIMesh.instanceIID, gInstMethods);
  TableauItemPackage("meshInst", &kInstSource, NULL);
}
