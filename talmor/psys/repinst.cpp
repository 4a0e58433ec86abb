/*
** Replica render instancing: the replicator package's Tableau source
** callbacks put every replica into the texture context's Tableau as an
** instance of its prototype, pair each replica's shutter-start and
** shutter-end placements by key for motion blur, and multiply replicas
** for rendering around their positions; the Tableau map of replicators,
** whose listener rebuilds a Tableau when one of its replicators changes.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/ord.h>
#include <brevik/port.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/psys.h"
#include "talmor/tblx.h"
#include "psysint.h"

/* ReplicaKeyCompare: smaller key first. */
static int ReplicaKeyCompare(const void *a, const void *b) {
  const float ka = ((const ReplicaKeyRecord *)a)->key, kb = ((const ReplicaKeyRecord *)b)->key;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Binary search, so it only works once Instance has sorted the list with the same comparison;
// during pass 0 the records are still in enumeration order. The match is on the exact float, with
// no tolerance. Null means the replica had no record at frame time.
static ReplicaKeyRecord *FindKey(ReplicaInstancing *c, float key) {
  ReplicaKeyRecord probe;
  memset(&probe, 0, sizeof probe);
  probe.key = key;
  const int i = OrdSearch(&c->keys, &probe, ReplicaKeyCompare);
  return i >= 0 ? (ReplicaKeyRecord *)c->keys.elements[i] : NULL;
}

/* Pass 0: one key record per replica, with its frame-time instance object. */
static int32_t ReplicaCollectKeys(void *data, const Vector *, const Matrix *, const ReplicaInfo *info, CineItem *) {
  ReplicaInstancing *c = (ReplicaInstancing *)data;
  OrdAppend(&c->keys, NULL); /* the slot first: the record is then always freed with the list */
  ReplicaKeyRecord *k = (ReplicaKeyRecord *)StdAlloc(sizeof *k);
  c->keys.elements[c->keys.count - 1] = k;
  k->key = info->key;
  // Kept so that pass 2 can hand over the frame-time object beside the shutter-start and
  // shutter-end ones. No reference is taken here, and FreeKeysArm releases none.
  k->atFrame = c->record.instance;
  return 0;
}

/* Pass 1: the shutter-start placement of each replica. */
static int32_t ReplicaRecordStart(void *data, const Vector *position, const Matrix *world, const ReplicaInfo *info,
                                  CineItem *) {
  ReplicaInstancing *c = (ReplicaInstancing *)data;
  if (c->motionBlurOff)
    return 0;
  ReplicaKeyRecord *k = FindKey(c, info->key);
  if (k) {
    // Tells a replica that was enumerated at shutter start from one known only at frame time; pass
    // 2 ignores a record without it, as its start fields are still unset.
    k->hasStart = 1;
    k->atStart = c->record.instance;
    k->startPosition = *position;
    k->startMatrix = *world;
  }
  return 0;
}

/* ReplicaRerandomize: a copy's matrix from the orientation with variation drawn from key r. */
static void ReplicaRerandomize(const ReplicaInfo *info, const Matrix *orientation, Matrix *M, float r) {
  // These indices are one lower than in ReplicaBuildParticle, because RccEvaluate stores its u[n +
  // 1] in seeds[n]: the scale draws u[3] to u[5] there are u[2] to u[4] here.
  const uint32_t *u = info->seeds;
  *M = *orientation;
  if (info->flags & 0x8u) {
    Vector s;
    // The two forms scale the variation differently. With baseScale 2, variation 0.5 and a draw of
    // 0.75, the per-axis form gives 2 + 0.5 * 0.5 = 2.25, while the uniform form gives (1 + 0.5 *
    // 0.5) * 2 = 2.5 on all three axes.
    if (!(info->flags & 0x10u)) {
      s.x = info->baseScale + (2 * KeyedRandom(r, u[2]) - 1) * info->scaleVariation[0];
      s.y = info->baseScale + (2 * KeyedRandom(r, u[3]) - 1) * info->scaleVariation[1];
      s.z = info->baseScale + (2 * KeyedRandom(r, u[4]) - 1) * info->scaleVariation[2];
    } else {
      s.x = s.y = s.z = (1 + (2 * KeyedRandom(r, u[2]) - 1) * info->scaleVariation[0]) * info->baseScale;
    }
    Matrix S;
    MatrixIdent(&S);
    MatrixScale(&S, &s);
    MatrixCompose(M, &S);
  }
  const Vector size = {info->size, info->size, info->size};
  MatrixScale(M, &size);
  if (info->flags & 0x4u) {
    double a[3] = {(2 * KeyedRandom(r, u[8]) - 1) * info->rotationVariation[0],
                   (2 * KeyedRandom(r, u[9]) - 1) * info->rotationVariation[1],
                   (2 * KeyedRandom(r, u[10]) - 1) * info->rotationVariation[2]};
    // Snapping keeps only the turn about axis 1 and rounds it to a whole number of quarter turns:
    // 2.0 radians is 1.27 quarters, which rounds to 1 and gives pi / 2.
    if (info->flags & 0x80u) {
      a[0] = a[2] = 0.0;
      a[1] = Fnint((float)(4 * (a[1] / (2 * M_PI)))) * M_PI / 2;
    }
    Matrix4 R, step;
    Matrix4Ident(&R);
    // The axes are composed in the order 0, 1, 2, as ReplicaBuildParticle does. Rotations do not
    // commute, so another order would turn the copies differently.
    for (int axis = 0; axis < 3; axis++) {
      Matrix4CreateRotation(&step, a[axis], axis);
      Matrix4Compose(&R, &step);
    }
    Matrix Rm;
    Matrix4GetSubMatrix(&Rm, &R, 1);
    MatrixCompose(M, &Rm);
  }
}

static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

/* Pass 2: every replica, with its copies, as instances of its prototype. */
static int32_t ReplicaAddInstances(void *data, const Vector *position, const Matrix *world, const ReplicaInfo *info,
                                   CineItem *prototype) {
  ReplicaInstancing *c = (ReplicaInstancing *)data;
  ReplicaKeyRecord *k = c->motionBlurOff ? NULL : FindKey(c, info->key);
  if (k && !k->hasStart)
    k = NULL;
  int32_t n;
  const float m = info->renderMultiplier;
  // The carry holds the fraction of the multiplier not yet spent and lives in c, so a replica's
  // count depends on the replicas enumerated before it. With a multiplier of 2.5 and a carry of 0
  // the counts run 2, 2, 3 and the carry is back at 0.
  if (c->carry >= 1.0f) {
    n = (int32_t)(m + 1.0f);
    c->carry -= 1.0f;
  } else {
    n = (int32_t)m;
    c->carry = c->carry - (float)n + m;
  }
  if (info->multiplierRadius == 0.0f)
    n = 1;
  // The replica's travel from shutter start to shutter end. Without a start record it is just the
  // end position, which does no harm because motion is read only when k is set.
  Vector motion = *position;
  if (k)
    motion.x -= k->startPosition.x, motion.y -= k->startPosition.y, motion.z -= k->startPosition.z;
  ReplicaInfo copy = *info;
  for (int32_t i = 0; i < n; i++) {
    // Counts over all replicas of this Instance call, not per replica, so neighbouring replicas
    // take different sample indices and their copies do not repeat one pattern.
    c->copies++;
    Matrix M = *world;
    Vector at = *position;
    if (n >= 2) {
      // The copies are spread in the plane of the orientation's X and Z axes. Once there are two
      // or more, the first is offset like the others rather than left at the replica's position.
      Vector a, b;
      const FVector xf = {1, 0, 0}, zf = {0, 0, 1};
      FVector af, bf;
      MatrixMultiplyF(&af, &info->orientation, &xf);
      MatrixMultiplyF(&bf, &info->orientation, &zf);
      a.x = af.x, a.y = af.y, a.z = af.z, b.x = bf.x, b.y = bf.y, b.z = bf.z;
      // Both axes are brought to unit length so that a scale in the orientation does not stretch
      // the disc. An axis of length zero is left alone, which avoids a division by zero.
      const double la = sqrt(a.x * a.x + a.y * a.y + a.z * a.z), lb = sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
      if (la > 0)
        a.x /= la, a.y /= la, a.z /= la;
      if (lb > 0)
        b.x /= lb, b.y /= lb, b.z /= lb;
      float u = 0, v = 0;
      PoissonDiskSample(c->copies, &u, &v);
      // The sample is read as polar coordinates, u the angle and v the distance. With a radius of
      // 4, u = 0.25 and v = 0.5, theta is pi / 2 and d is 1.5, so the copy moves 1.5 along b.
      const double theta = 2 * M_PI * u, d = 0.75 * info->multiplierRadius * v;
      at.x += (a.x * cos(theta) + b.x * sin(theta)) * d;
      at.y += (a.y * cos(theta) + b.y * sin(theta)) * d;
      at.z += (a.z * cos(theta) + b.z * sin(theta)) * d;
      if (info->flags & (0x4u | 0x8u)) {
        // The variation is drawn afresh from the copy's own key, starting at info->orientation
        // instead of the world matrix, so the replica's own variation is replaced and not added
        // to.
        copy.key = PoissonDiskSample1D(c->copies);
        ReplicaRerandomize(&copy, &info->orientation, &M, copy.key);
      }
    }
    TbxInstanceDesc desc;
    memset(&desc, 0, sizeof desc);
    // Start and end begin equal, so a replica without a start record is given no motion.
    Vector start = at;
    Matrix startMatrix = M;
    if (k) {
      startMatrix = k->startMatrix;
      // A copy travels as its replica does. If the replica goes from x = 1 to x = 3, a copy ending
      // at 3.5 starts at 3.5 - 2 = 1.5.
      if (n > 1)
        start.x = at.x - motion.x, start.y = at.y - motion.y, start.z = at.z - motion.z;
      else
        start = k->startPosition;
    }
    desc.position[0][0] = start.x, desc.position[0][1] = start.y, desc.position[0][2] = start.z;
    desc.position[1][0] = at.x, desc.position[1][1] = at.y, desc.position[1][2] = at.z;
    desc.matrix[0] = startMatrix;
    desc.matrix[1] = M;
    // The parent's id shifts the key so that the same replica under two parents can be told apart,
    // and the sum is wrapped back: 0.7 + 0.6 becomes 0.3. A sum of exactly 1.0 stays. Without a
    // parent the shift is 0.
    double key = (double)copy.key + c->parentId;
    if (key > 1.0)
      key -= 1.0;
    desc.id = key;
    desc.dissolve = info->dissolve, desc.age = info->age, desc.size = info->size;
    desc.luminance = info->luminance;
    desc.red = info->color[0], desc.green = info->color[1], desc.blue = info->color[2];
    // Done once, at the first instance, because the evaluations come from c->record, which is
    // handed to the enumeration. Instance clears the overrides after the last pass.
    if (!c->overridesSet) {
      TxConSetEvalOverrides(c->context, c->record.eval,
                            c->record.shutterEval ? c->record.shutterEval : c->record.eval);
      c->overridesSet = 1;
    }
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    XObject instance = TbxInstanceAllocate(&desc);
    // Armed with 1, the release runs at CkptEnd as well as on an error, so the local reference is
    // dropped on both paths.
    CkptArm1(1, ReleaseObject, instance);
    if (!info->instance) {
      if (!c->record.hasOwnTime)
        TxConAddInstanceItem(c->context, prototype, c->owner, instance);
      else
        TxConAddReplicaItem(c->context, prototype, instance);
    } else {
      // An instanceable prototype gets its object at frame time, shutter start and shutter end;
      // with no usable key record the current object stands in for the first two.
      TxConAddInstanceable(c->context, prototype, c->owner, instance, k ? k->atFrame : info->instance,
                           k ? k->atStart : info->instance, info->instance);
    }
    CkptEnd();
  }
  return 0;
}

static void FreeKeysArm(void *p) {
  ReplicaInstancing *c = (ReplicaInstancing *)p;
  // A slot can be null when the allocation in ReplicaCollectKeys fails, since the slot is appended
  // before the record exists.
  for (uint32_t i = 0; i < c->keys.count; i++)
    if (c->keys.elements[i])
      FreeHeap(c->keys.elements[i], sizeof(ReplicaKeyRecord));
  OrdFree(&c->keys);
}

/* Both callbacks: the three passes over the replicas (placed by the parent instance's two
   transforms when one is given). */
static void Instance(CineItem *replicator, TxCon *context, XObject parent, CineItem *owner) {
  ReplicaInstancing c;
  // Zeroing also starts the carry, the copy count and the parent id at 0, so they do not run on
  // from one call to the next.
  memset(&c, 0, sizeof c);
  OrdInit(&c.keys);
  c.context = context;
  c.replicator = replicator;
  c.owner = owner;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeKeysArm, &c);
  float duration = 0.0f;
  Tableau *tableau = TxConGetTableau(context);
  if (tableau)
    TableauGetTime(tableau, &duration);
  c.record.shutter = duration;
  Matrix4 T[2];
  if (parent) {
    c.parentId = (float)TbxInstanceGetParticleID(parent, 0.0);
    // T[0] is the parent's placement at shutter start, used by pass 1, and T[1] the one at shutter
    // end, used by pass 2. Both stay unset without a parent and are not read then.
    for (int which = 0; which < 2; which++) {
      double position[3] = {0, 0, 0};
      Matrix matrix;
      MatrixIdent(&matrix);
      XCOM_METHOD(parent, TBXINST_SLOT_Transform, TbxInstTransformFunc)(parent, which, position, &matrix);
      Matrix4Ident(&T[which]);
      Matrix4SetSubMatrix(&T[which], &matrix, 1);
      const Vector t = {position[0], position[1], position[2]};
      Matrix4SetTranslation(&T[which], &t);
    }
  }
  // Keys come first and need no parent transform, as this pass ignores placements. The sort must
  // follow before pass 1, which looks records up by binary search.
  ReplicatorEnumerate(replicator, TxConGetEvalFrame(context), 0, ReplicaCollectKeys, &c, &c.record);
  OrdSort3(&c.keys, ReplicaKeyCompare);
  // In the sorted list equal keys are neighbours, so one look back finds duplicates. A single pair
  // turns motion blur off for the whole call, since a start placement could no longer be matched
  // to one replica.
  float previous = -1.0f;
  for (uint32_t i = 0; i < c.keys.count; i++) {
    const float key = ((ReplicaKeyRecord *)c.keys.elements[i])->key;
    if (key == previous) {
      DBLprintf(1, "duplicate particle ids; motion blur disabled\n");
      c.motionBlurOff = 1;
    }
    previous = key;
  }
  if (parent)
    ReplicatorEnumerateLocal(replicator, TxConGetEvalStart(context), 0, &T[0], ReplicaRecordStart, &c, &c.record);
  else
    ReplicatorEnumerate(replicator, TxConGetEvalStart(context), 0, ReplicaRecordStart, &c, &c.record);
  if (parent)
    ReplicatorEnumerateLocal(replicator, TxConGetEvalEnd(context), 0, &T[1], ReplicaAddInstances, &c, &c.record);
  else
    ReplicatorEnumerate(replicator, TxConGetEvalEnd(context), 0, ReplicaAddInstances, &c, &c.record);
  TxConSetEvalOverrides(context, NULL, NULL);
  if (!parent && tableau && gPSys.replicaMap)
    TableauMapStore(gPSys.replicaMap, tableau, replicator, NULL);
  CkptEnd();
}

/* ---- The Tableau map -------------------------------------------------------------------------- */

/* The record of one Tableau's entry: the Tableau whose port it listens to. */
typedef struct ReplicaMapRecord {
  Tableau *tableau;
} ReplicaMapRecord;

#define TYPE_TRANSFORM 18
#define CHAN_GLSTATE   22 /* with 23, "hVisible": neither rebuilds */

/* ReplicaMapListener: see psysint.h. */
void ReplicaMapListener(void *key, void *, uint32_t event, uint64_t data) {
  Tableau *t = key ? ((ReplicaMapRecord *)key)->tableau : NULL;
  if (!t || !data)
    return;
  if (event == TABLEAUe_KIND) {
    if (*(const int32_t *)(uintptr_t)data == TABLEAU_PROXY && gPSys.replicaMap)
      TableauMapClear(gPSys.replicaMap, t);
    return;
  }
  if (event != TABLEAUe_CHANNEL)
    return;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  CineItem *item = (CineItem *)rec->object;
  int32_t channel = rec->code;
  // A change to a transform item counts as a change to the item it belongs to, found by climbing
  // until a non-transform or null is reached. Channel -1 then keeps the visibility test below from
  // matching by accident.
  if (item && CineItemTestType(item, TYPE_TRANSFORM) && channel < 12) {
    while (item && CineItemTestType(item, TYPE_TRANSFORM))
      item = XfrmRootItem(item);
    channel = -1;
  }
  // Clearing the low bit maps 22 and 23 both to 22, so one comparison excludes the pair.
  if (item && gPSys.replicatorType > 0 && CineItemTestType(item, gPSys.replicatorType) &&
      (channel & ~1) != CHAN_GLSTATE)
    TableauUpdateAll(t);
}

static void FreeRecordArm(void *p) { FreeHeap(p, sizeof(ReplicaMapRecord)); }

static void *ReplicaMapMake(Tableau *tableau) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ReplicaMapRecord *r = (ReplicaMapRecord *)StdAlloc(sizeof *r);
  // Armed with 0, the free runs only on an error; on success the record passes to the map, which
  // gives it back through ReplicaMapRelease.
  CkptArm1(0, FreeRecordArm, r);
  // Set before attaching, because the listener finds its Tableau through this record.
  r->tableau = tableau;
  PortAttach(TableauEventPort(tableau), r, ReplicaMapListener);
  CkptEnd();
  return r;
}

static void ReplicaMapRelease(void *data) {
  ReplicaMapRecord *r = (ReplicaMapRecord *)data;
  // Detached before the record is freed, since the port holds the record as the listener's key.
  if (r->tableau)
    PortDetach(TableauEventPort(r->tableau), r);
  FreeHeap(r, sizeof *r);
}

/* PSys_DefineReplicaMap: see psysint.h. */
void PSys_DefineReplicaMap(void) {
  gPSys.replicaMap = TableauMapCreate(ReplicaMapMake, ReplicaMapRelease, NULL);
  if (!gPSys.replicaMap)
    CkptRecover(KXe_OUTOFMEMORY);
  PSys_DefineSceneEvals();
}

/* PSys_FreeReplicaMap: see psysint.h. */
void PSys_FreeReplicaMap(void) {
  PSys_FreeSceneEvals();
  if (gPSys.replicaMap)
    TableauMapDestroy(gPSys.replicaMap);
  // Instance and the listener test this pointer before using the map, so null makes them skip it
  // after the stop.
  gPSys.replicaMap = NULL;
}

/* ---- The Tableau source ------------------------------------------------------------------------ */

static void ReplicatorAddElements(void *, CineItem *replicator, TxCon *context) {
  // With no parent the replicas are placed in world space, the replicator is its own owner, and
  // the Tableau is entered in the map; the parented callback below makes no map entry.
  Instance(replicator, context, NULL, replicator);
}

static void ReplicatorAddInstance(void *, CineItem *replicator, TxCon *context, XObject parent, CineItem *owner) {
  Instance(replicator, context, parent, owner);
}

static int32_t ReplicatorTest(void *, CineItem *, int32_t code) { return code >= 1 && code <= 3 ? 0 : -1; }

static const TableauItemFuncs kFuncs = {ReplicatorAddElements, NULL, ReplicatorAddInstance, NULL, NULL, NULL,
                                        ReplicatorTest};

/* PSys_DefineInstancing: see psysint.h. */
void PSys_DefineInstancing(void) {
  /* The package outlives the unit: a start after a stop finds its source already there. */
  if (gPSys.replicatorType > 0 && CineTypeSupportIfc(gPSys.replicatorType, GUIDLookup(TABLEAUITEMQUERY_IID_TEXT)))
    return;
  TableauItemPackage("replicator", &kFuncs, NULL);
}
