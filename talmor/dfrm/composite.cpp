/*
** Influence objects of the deform unit: the wrapper that lets a single-mesh
** influence serve several meshes ("dimi.wrapper"), the composites that
** weight an influence by its falloffs and replace its offsets by its
** deformation override ("di.composite.MI", ".M", ".I"), the falloff sum
** ("weight.sum") and the "$dicomp" modifier that puts the composite into
** every deformer's deformer channel.
**
** Positions reach a composite in the target's local space; falloffs and
** the override see them placed by the current partition's transform
** (row vectors: world = local M), and override offsets come back through
** the inverse of M's 3x3 part.  Batches are worked in chunks of at most
** 512 points.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>

#include "eval/evalint.h"
#include "talmor/ikxmesh.h"
#include "talmor/mesh.h"
#include "dfrmint.h"

// Largest number of points handled per pass, which fixes the size of the stack buffers.
// WorldChunk's three float rows take 6 KB, and SumBatchWeights adds 2 KB of floats and 4 KB of
// doubles beneath a composite that uses a sum. Helpers that fill these buffers rely on n never
// exceeding it.
#define CHUNK 512

// Returns the private data given to XObjectAllocate. The cast is unchecked, so a method may use it
// only on an object whose type is known; DeformCompositeRigid compares the type name first for
// that reason.
static void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }
static const IKxMeshInfluenceMethods *MI(XObject o) { return (const IKxMeshInfluenceMethods *)o->methods; }
static const IKxDeformerMethods *DM(XObject o) { return (const IKxDeformerMethods *)o->methods; }
static const IKxItemInfluenceMethods *IM(XObject o) { return (const IKxItemInfluenceMethods *)o->methods; }
static const IKxFalloffMethods *FM(XObject o) { return (const IKxFalloffMethods *)o->methods; }
static const IKxDeformationMethods *OM(XObject o) { return (const IKxDeformationMethods *)o->methods; }

// Clears the pointer after releasing, so running it twice on one field, or on a field never
// filled, does nothing. The drop and free functions depend on this when a half-built object is
// torn down.
static void Release(XObject *o) {
  if (*o)
    XObjectRelease(*o);
  *o = NULL;
}

/* ---- Falloff sum ----------------------------------------------------------------------------- */

typedef struct WeightSum {
  // Borrowed pointers into the same objects that all holds, so entries here are not released. A
  // member stays listed for the life of the sum, since its bounds are asked only once, in SumFill.
  Ord active; /* IKxFalloff, bounds not 0x80000019 */
  Ord all;    /* held */
} WeightSum;

// Only the all list gives references back; active repeats some of the same pointers, and releasing
// those too would drop them twice.
static void SumClear(WeightSum *s) {
  for (uint32_t i = 0; i < s->all.count; i++)
    XObjectRelease((XObject)s->all.elements[i]);
  OrdFree(&s->all);
  OrdFree(&s->active);
}

// Acts as the destructor when first is 0 and does nothing otherwise. SumCreate calls it directly
// with 0 to undo a partly filled sum, which works because the block was zeroed before anything was
// appended.
static void SumRef(void *data, int32_t first) {
  if (first || !data)
    return;
  SumClear((WeightSum *)data);
  FreeHeap(data, sizeof(WeightSum));
}

/* Every member held, the active ones listed.  Raises. */
static void SumFill(WeightSum *s, XObject *members, uint32_t count) {
  // Null members are skipped, and a member without influence is held but left out of active. With
  // members {A, null, B} where B reports DFRM_NO_INFLUENCE, all becomes {A, B} and active becomes
  // {A}.
  for (uint32_t i = 0; i < count; i++) {
    if (!members[i])
      continue;
    OrdAppend(&s->all, XObjectAddRef(members[i]));
    DeformBounds b;
    if (FM(members[i])->Bounds(members[i], &b) != (KxResult)DFRM_NO_INFLUENCE)
      OrdAppend(&s->active, members[i]);
  }
}

// Reports no influence when nothing is active, which makes CompositeFill leave falloffActive at 0.
// Otherwise the empty sum would weigh every point 0 and cancel the deformation. With active
// members it gives KXe_NOTIMPL and leaves the bounds argument unwritten.
static KxResult SumBounds(XObject self, DeformBounds *) {
  return ((WeightSum *)DataOf(self))->active.count ? KXe_NOTIMPL : (KxResult)DFRM_NO_INFLUENCE;
}

// Adds the active weights without clamping, so falloffs of 0.75 and 0.5 give 1.25. The sum is kept
// in double and narrowed once at the end, as in SumBatchWeights, so that both paths round alike.
static float SumWeight(XObject self, const FVector *p, Vertex *point, void *polygon) {
  const WeightSum *s = (const WeightSum *)DataOf(self);
  double w = 0.0;
  for (uint32_t i = 0; i < s->active.count; i++) {
    XObject f = (XObject)s->active.elements[i];
    w += FM(f)->Weight(f, p, point, polygon);
  }
  return (float)w;
}

/* One falloff's weights of count points into out, its batch form or point by point. */
static void FalloffWeights(XObject f, const VFarray *p, Vertex *const *points, void *const *polygons, float *out,
                           int32_t count) {
  // Only KXe_NOTIMPL leads to the point-by-point loop; after any other result, out is taken as
  // filled. The arrays points and polygons may each be null, and then null is passed for every
  // point.
  if (FM(f)->BatchWeights(f, p, points, polygons, out, count) != KXe_NOTIMPL)
    return;
  for (int32_t i = 0; i < count; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    out[i] = FM(f)->Weight(f, &q, points ? points[i] : NULL, polygons ? polygons[i] : NULL);
  }
}

// Each active falloff fills part for the whole chunk before the next one runs, so a falloff's
// batch form is entered once per chunk rather than once per point. A count of 0 writes nothing.
static KxResult SumBatchWeights(XObject self, const VFarray *p, Vertex *const *points, void *const *polygons,
                                float *weights, int32_t count) {
  const WeightSum *s = (const WeightSum *)DataOf(self);
  float part[CHUNK];
  for (int32_t at = 0; at < count; at += CHUNK) {
    const int32_t n = count - at < CHUNK ? count - at : CHUNK;
    const VFarray q = {p->x + at, p->y + at, p->z + at};
    // The sums start at zero for each chunk; carrying them over would add the previous chunk's
    // weights to this one.
    double sum[CHUNK] = {0.0};
    for (uint32_t k = 0; k < s->active.count; k++) {
      FalloffWeights((XObject)s->active.elements[k], &q, points ? points + at : NULL, polygons ? polygons + at : NULL,
                     part, n);
      for (int32_t i = 0; i < n; i++)
        sum[i] += part[i];
    }
    for (int32_t i = 0; i < n; i++)
      weights[at + i] = (float)sum[i];
  }
  return 0;
}

// Passes the mesh and transform on to the active members only, since the others are never asked
// for a weight. Their individual results are dropped and 0 is returned.
static KxResult SumBind(XObject self, XObject mesh, const Matrix4 *transform) {
  const WeightSum *s = (const WeightSum *)DataOf(self);
  for (uint32_t i = 0; i < s->active.count; i++) {
    XObject f = (XObject)s->active.elements[i];
    FM(f)->Bind(f, mesh, transform);
  }
  return 0;
}

// The slot order must match IKxFalloffMethods, because FM() casts the table to that struct. The
// first three slots are null here and this type's own methods start at index 3.
static XCOMMethod gSumFalloff[7] = {NULL, NULL, NULL, (XCOMMethod)SumBounds, (XCOMMethod)SumWeight,
                                    (XCOMMethod)SumBatchWeights, (XCOMMethod)SumBind};

/* A new "weight.sum" over the members (one reference).  Raises. */
static XObject SumCreate(XObject *members, uint32_t count) {
  // The block is zeroed before the checkpoint opens, so the failure path can hand it to SumRef at
  // any stage of filling. After a raise the cleanup runs first and the error is then passed on to
  // the caller.
  WeightSum *s = (WeightSum *)StdAlloc(sizeof *s);
  memset(s, 0, sizeof *s);
  if (CKPT_BEGIN()) {
    SumRef(s, 0);
    CkptPropagate();
    return NULL;
  }
  SumFill(s, members, count);
  CkptEnd();
  return XObjectAllocate("weight.sum", s, gDfrm.falloffIID);
}

/* ---- Composite ------------------------------------------------------------------------------- */

typedef struct DeformComposite {
  // The deformer, items and influence fields are views queried from one object, each with its own
  // reference. Either of the first two may be null, and CompositeType picks the registered type
  // from which of them exist.
  XObject deformer;   /* IKxDeformer of the wrapped influence, or null */
  XObject items;      /* IKxItemInfluence, or null */
  XObject influence;  /* IKxMeshInfluence */
  XObject override_;  /* IKxDeformation, or null */
  XObject falloff;    /* one falloff, a sum, or null */
  // Indexed by partition, not by mesh index, and grown by CSetTransform. A null entry, or an index
  // past the end, counts as the identity.
  Ord transforms;     /* Matrix4 per partition, null entries allowed */
  uint32_t sum, falloffActive, weightsNeeded;
  // The current matrix and its inverse hold meaningful values only while identity is 0. Retarget
  // leaves them stale for an identity partition, so every reader tests identity first.
  Matrix4 current, inverse;
  uint32_t identity;
  // The partition the cached matrices belong to, with -2 meaning none. It is not -1, so a request
  // for partition -1 is still seen as a change by Retarget.
  int32_t partition;
} DeformComposite;

// Leaves transforms alone on purpose: DeformCompositeUpdate uses this to swap the influence and
// overrides while the matrices set through CSetTransform stay in force.
static void CompositeDrop(DeformComposite *c) {
  Release(&c->deformer);
  Release(&c->items);
  Release(&c->influence);
  Release(&c->override_);
  Release(&c->falloff);
}

static void CompositeRef(void *data, int32_t first) {
  if (first || !data)
    return;
  DeformComposite *c = (DeformComposite *)data;
  CompositeDrop(c);
  // The list owns its matrices, which CSetTransform allocates one by one. They must be freed
  // before OrdFree drops the array that points to them.
  for (uint32_t i = 0; i < c->transforms.count; i++)
    if (c->transforms.elements[i])
      FreeHeap(c->transforms.elements[i], sizeof(Matrix4));
  OrdFree(&c->transforms);
  FreeHeap(c, sizeof *c);
}

/* Makes partition p current (the transform, its inverse, the identity flag). */
static void Retarget(DeformComposite *c, int32_t p) {
  // Selecting the same partition again costs nothing, so whoever changes a stored transform has to
  // reset c->partition, as CSetTransform does; otherwise the old matrix stays in use.
  if (p == c->partition)
    return;
  c->partition = p;
  const Matrix4 *m = p >= 0 && (uint32_t)p < c->transforms.count ? (const Matrix4 *)c->transforms.elements[p] : NULL;
  // A missing matrix and a real identity matrix take the same fast path, on which positions and
  // offsets are used as they are.
  c->identity = !m || Matrix4IsIdent(m) ? 1u : 0u;
  if (c->identity)
    return;
  c->current = *m;
  // A matrix that can't be inverted gets an identity inverse, so override offsets then stay in
  // world axes rather than being multiplied by an unset matrix.
  if (!Matrix4CopyInv(&c->inverse, m))
    Matrix4Ident(&c->inverse);
}

// Uses whatever partition Retarget made current last, so a select or an enumerate has to come
// before the point methods.
static void ToWorld(const DeformComposite *c, const FVector *p, FVector *out) {
  if (c->identity)
    *out = *p;
  else
    Matrix4MultiplyF(out, &c->current, p);
}

/* A world offset brought back to local space: o times the inverse 3x3 part. */
static void ToLocal(const DeformComposite *c, FVector *o) {
  if (c->identity)
    return;
  // Copies are taken because o is overwritten one component at a time. Row 3 of the inverse, the
  // translation, is left out since an offset is a difference between positions. If M scales by 2,
  // the inverse has 0.5 on its diagonal and a world offset of (0, 0, 4) comes back as (0, 0, 2).
  const double x = o->x, y = o->y, z = o->z;
  const double(*n)[4] = c->inverse.m;
  o->x = (float)(x * n[0][0] + y * n[1][0] + z * n[2][0]);
  o->y = (float)(x * n[0][1] + y * n[1][1] + z * n[2][1]);
  o->z = (float)(x * n[0][2] + y * n[1][2] + z * n[2][2]);
}

// Starts from the inner influence's flags and corrects them for what the composite adds. An active
// falloff makes weights matter even where the inner influence has none, and an override makes it
// deform even where the inner one moves nothing. Bit 2 in the override's own flags marks the
// result as rigid.
static uint32_t CFlags(XObject self) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  uint32_t f = MI(c->influence)->Flags(c->influence);
  if (c->falloffActive)
    f &= ~DFRM_INFL_NOWEIGHTS;
  if (c->override_) {
    f &= ~DFRM_INFL_NODEFORM;
    if ((uint32_t)OM(c->override_)->Flags(c->override_) & 2u)
      f |= DFRM_INFL_RIGID;
  }
  return f;
}

static uint32_t CPartitionCount(XObject self) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return MI(c->influence)->PartitionCount(c->influence);
}

// The transform is made current before the inner enumeration starts, because the visitor may ask
// this composite for weights or offsets while it is being called.
static KxResult CEnumerate(XObject self, XObject visitor, int32_t partition) {
  DeformComposite *c = (DeformComposite *)DataOf(self);
  Retarget(c, partition);
  return MI(c->influence)->Enumerate(c->influence, visitor, partition);
}

static Vertex *CCurrentPoint(XObject self, uint32_t *key) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return MI(c->influence)->CurrentPoint(c->influence, key);
}

static KxResult CSelect(XObject self, int32_t partition) {
  DeformComposite *c = (DeformComposite *)DataOf(self);
  Retarget(c, partition);
  return MI(c->influence)->SelectPartition(c->influence, partition);
}

// The inner influence gets the local position and the falloff the world one. The two results are
// multiplied, so an inner weight of 0.5 under a falloff of 0.5 gives 0.25.
static float CWeight(XObject self, Vertex *point, const FVector *p) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  const float w = MI(c->influence)->Weight(c->influence, point, p);
  if (!c->falloffActive)
    return w;
  FVector q;
  ToWorld(c, p, &q);
  return FM(c->falloff)->Weight(c->falloff, &q, point, NULL) * w;
}

// With an override the inner influence is not consulted for the offset at all. The weight is
// handed to the override and not multiplied in here, and the offset is set to zero before the
// override is called.
static void COffset(XObject self, Vertex *point, float weight, const FVector *p, FVector *offset) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  if (!c->override_) {
    MI(c->influence)->Offset(c->influence, point, weight, p, offset);
    return;
  }
  FVector q;
  ToWorld(c, p, &q);
  *offset = {0.0f, 0.0f, 0.0f};
  OM(c->override_)->Offset(c->override_, &q, weight, offset);
  ToLocal(c, offset);
}

/* The chunk's positions placed in world space (into the buffers), or p itself. */
static VFarray WorldChunk(const DeformComposite *c, const VFarray *p, int32_t at, int32_t n, float (*buf)[CHUNK]) {
  // The result holds pointers, not copies. In the identity case they point into the caller's
  // positions, so users of the chunk must only read it; otherwise they point into buf, which must
  // outlive the use and hold at least n entries per row.
  VFarray q = {p->x + at, p->y + at, p->z + at};
  if (c->identity)
    return q;
  for (int32_t i = 0; i < n; i++) {
    const FVector a = {q.x[i], q.y[i], q.z[i]};
    FVector b;
    Matrix4MultiplyF(&b, &c->current, &a);
    buf[0][i] = b.x, buf[1][i] = b.y, buf[2][i] = b.z;
  }
  return {buf[0], buf[1], buf[2]};
}

static void InfluenceWeights(XObject infl, uint32_t key, Vertex *const *points, const VFarray *p, float *out,
                             int32_t count) {
  // The same fallback as in FalloffWeights: only KXe_NOTIMPL leads to the single-point method.
  // This is how "meshi.default", which has no batch form, still yields its weights, and how a
  // wrapper passes on an inner influence that lacks one.
  if (MI(infl)->BatchWeights(infl, key, points, p, out, count) != KXe_NOTIMPL)
    return;
  for (int32_t i = 0; i < count; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    out[i] = MI(infl)->Weight(infl, points ? points[i] : NULL, &q);
  }
}

// Fills weights with the inner weights and then multiplies the falloff in. A count of 1200 runs as
// chunks of 512, 512 and 176, starting at 0, 512 and 1024.
static KxResult CBatchWeights(XObject self, uint32_t key, Vertex *const *points, const VFarray *p, float *weights,
                              int32_t count) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  float buf[3][CHUNK], f[CHUNK];
  for (int32_t at = 0; at < count; at += CHUNK) {
    const int32_t n = count - at < CHUNK ? count - at : CHUNK;
    const VFarray local = {p->x + at, p->y + at, p->z + at};
    Vertex *const *pts = points ? points + at : NULL;
    // When the inner influence declares that it has no weights, 1 is written instead of asking it,
    // so the falloff multiplies a defined value and callers find the array filled even without a
    // falloff.
    if (c->weightsNeeded)
      InfluenceWeights(c->influence, key, pts, &local, weights + at, n);
    else
      for (int32_t i = 0; i < n; i++)
        weights[at + i] = 1.0f;
    if (!c->falloffActive)
      continue;
    const VFarray world = WorldChunk(c, p, at, n, buf);
    FalloffWeights(c->falloff, &world, pts, NULL, f, n);
    for (int32_t i = 0; i < n; i++)
      weights[at + i] *= f[i];
  }
  return 0;
}

// Without an override the whole batch goes to the inner influence in one call, and its result,
// KXe_NOTIMPL included, goes back to the caller. With one, the method always answers itself and
// returns 0.
static KxResult CBatchOffsets(XObject self, uint32_t key, Vertex *const *points, const VFarray *p,
                              const float *weights, VFarray *offsets, int32_t count) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  if (!c->override_)
    return MI(c->influence)->BatchOffsets(c->influence, key, points, p, weights, offsets, count);
  float buf[3][CHUNK];
  for (int32_t at = 0; at < count; at += CHUNK) {
    const int32_t n = count - at < CHUNK ? count - at : CHUNK;
    const VFarray world = WorldChunk(c, p, at, n, buf);
    // Points straight into the caller's offset arrays, so the override writes its world offsets in
    // place and the loop at the end of the chunk turns them back to local space there.
    VFarray out = {offsets->x + at, offsets->y + at, offsets->z + at};
    // The single-point fallback uses a weight of 1 when the caller passes no weights, while the
    // batch form receives the null pointer itself.
    if (OM(c->override_)->Offsets(c->override_, &world, weights ? weights + at : NULL, &out, n) == KXe_NOTIMPL) {
      for (int32_t i = 0; i < n; i++) {
        const FVector q = {world.x[i], world.y[i], world.z[i]};
        FVector o = {0.0f, 0.0f, 0.0f};
        OM(c->override_)->Offset(c->override_, &q, weights ? weights[at + i] : 1.0f, &o);
        out.x[i] = o.x, out.y[i] = o.y, out.z[i] = o.z;
      }
    }
    if (!c->identity)
      for (int32_t i = 0; i < n; i++) {
        FVector o = {out.x[i], out.y[i], out.z[i]};
        ToLocal(c, &o);
        out.x[i] = o.x, out.y[i] = o.y, out.z[i] = o.z;
      }
  }
  return 0;
}

// This and the other deformer methods use c->deformer without a null test: a composite created
// without that view is typed "di.composite.I", which is registered with no deformer table.
static uint32_t CMeshCount(XObject self) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return DM(c->deformer)->MeshCount(c->deformer);
}
static KxResult CMeshItem(XObject self, uint32_t index, XObject *item) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return DM(c->deformer)->MeshItem(c->deformer, index, item);
}
static uint32_t CPartition(XObject self, uint32_t index) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return DM(c->deformer)->Partition(c->deformer, index);
}
// Gives the falloff the mesh together with the transform of that mesh's partition, or the identity
// when none is stored. Transforms set later don't reach the falloff through here, so CSetTransform
// should come before the bind.
static KxResult CBind(XObject self, uint32_t index, XObject mesh, XObject item) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  if (c->falloffActive) {
    const uint32_t p = DM(c->deformer)->Partition(c->deformer, index);
    const Matrix4 *m = p < c->transforms.count ? (const Matrix4 *)c->transforms.elements[p] : NULL;
    Matrix4 ident;
    Matrix4Ident(&ident);
    FM(c->falloff)->Bind(c->falloff, mesh, m ? m : &ident);
  }
  return DM(c->deformer)->Bind(c->deformer, index, mesh, item);
}
// Keeps a copy of the matrix for the falloffs and the override, then forwards the call so that the
// inner deformer knows it as well. If an allocation raises, the error code is returned and the
// inner deformer is not called.
static KxResult CSetTransform(XObject self, uint32_t index, const Matrix4 *m) {
  DeformComposite *c = (DeformComposite *)DataOf(self);
  const uint32_t p = DM(c->deformer)->Partition(c->deformer, index);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Fills the gap with null entries, which read as identity. With one entry present and p = 3,
  // three nulls are appended and only slot 3 then gets a matrix. Later calls for the same
  // partition reuse that block.
  while (c->transforms.count <= p)
    OrdAppend(&c->transforms, NULL);
  if (!c->transforms.elements[p])
    c->transforms.elements[p] = StdAlloc(sizeof(Matrix4));
  *(Matrix4 *)c->transforms.elements[p] = *m;
  CkptEnd();
  c->partition = -2; /* none: the next select rebuilds the cache */
  return DM(c->deformer)->SetTransform(c->deformer, index, m);
}
static KxResult CInvalidate(XObject self, uint32_t index, uint32_t code) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return DM(c->deformer)->Invalidate(c->deformer, index, code);
}

// The item methods pass straight through, because a falloff or an override changes how points are
// weighted and moved, not which items the influence covers.
static KxResult CNoItems(XObject self) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return IM(c->items)->NoItems(c->items);
}
static KxResult CItemsEnumerate(XObject self, XObject visitor) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return IM(c->items)->Enumerate(c->items, visitor);
}
static KxResult CCurrentItem(XObject self, XObject *item) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return IM(c->items)->CurrentItem(c->items, item);
}
static KxResult CItemFlags(XObject self, uint32_t index, uint32_t *flags) {
  const DeformComposite *c = (const DeformComposite *)DataOf(self);
  return IM(c->items)->Flags(c->items, index, flags);
}

// These three lists must follow the slot order of the method structs that MI(), DM() and IM() cast
// to. A new method in one of those interfaces needs its entry at the same index here.
#define COMPOSITE_MI                                                                                            \
  {NULL, NULL, NULL, (XCOMMethod)CFlags, (XCOMMethod)CPartitionCount, (XCOMMethod)CEnumerate,                  \
   (XCOMMethod)CCurrentPoint, (XCOMMethod)CSelect, (XCOMMethod)CWeight, (XCOMMethod)COffset,                    \
   (XCOMMethod)CBatchWeights, (XCOMMethod)CBatchOffsets}
#define COMPOSITE_DM                                                                                            \
  {NULL, NULL, NULL, (XCOMMethod)CMeshCount, (XCOMMethod)CMeshItem, (XCOMMethod)CPartition, (XCOMMethod)CBind, \
   (XCOMMethod)CSetTransform, (XCOMMethod)CInvalidate}
#define COMPOSITE_IM                                                                                            \
  {NULL, NULL, NULL, (XCOMMethod)CNoItems, (XCOMMethod)CItemsEnumerate, (XCOMMethod)CCurrentItem,               \
   (XCOMMethod)CItemFlags}

/* Each type keeps tables of its own. */
static XCOMMethod gMI_MI[12] = COMPOSITE_MI, gMI_DM[9] = COMPOSITE_DM, gMI_IM[7] = COMPOSITE_IM;
static XCOMMethod gM_MI[12] = COMPOSITE_MI, gM_DM[9] = COMPOSITE_DM;
static XCOMMethod gI_MI[12] = COMPOSITE_MI, gI_IM[7] = COMPOSITE_IM;

/* Fills the composite from the influence and the override objects (entry 0
** the deformation override when hasOverride, then the falloffs).  Raises. */
static void CompositeFill(DeformComposite *c, XObject influence, XObject *objects, uint32_t count, int32_t hasOverride) {
  // Drops the cached partition and treats the transform as identity until the next select or
  // enumerate calls Retarget. Refilling a live composite needs this too, since its transforms are
  // kept.
  c->partition = -2;
  c->identity = 1;
  // The mesh influence view is the one that can't be missing, as every point method calls it, so
  // its absence raises. The deformer and item views are optional and may come back null.
  c->influence = XObjectQuery(influence, gDfrm.meshInfluenceIID);
  if (!c->influence)
    CkptRecover((KxResult)0x80000004u);
  c->deformer = XObjectQuery(influence, gDfrm.deformerIID);
  c->items = XObjectQuery(influence, gDfrm.itemInfluenceIID);
  // Slot 0 belongs to the override whenever hasOverride is set, even if the object there is null,
  // so the falloffs then start at 1. For {null, A, null, B} with hasOverride set there is no
  // override, and A and B become the falloffs.
  uint32_t first = 0;
  if (hasOverride && count) {
    c->override_ = objects[0] ? XObjectAddRef(objects[0]) : NULL;
    first = 1;
  }
  // Borrowed pointers, gathered only to count the non-null falloffs and to pass them on; the
  // reference is added when one is stored or by the sum. At most 64 are taken, and null entries
  // don't use up a place.
  XObject falloffs[64];
  uint32_t n = 0;
  for (uint32_t i = first; i < count && n < 64; i++)
    if (objects[i])
      falloffs[n++] = objects[i];
  c->sum = n > 1 ? 1u : 0u;
  // A single falloff is used directly, which saves a level of calls. Only two or more are put
  // behind a "weight.sum" object, so the rest of the composite deals with one falloff interface in
  // either case.
  c->falloff = n == 1 ? XObjectAddRef(falloffs[0]) : n > 1 ? SumCreate(falloffs, n) : NULL;
  DeformBounds b;
  // A falloff that reports no influence is treated as absent: weights stay as the inner influence
  // gave them and CBind skips it. The answer is taken now and kept until the next fill.
  c->falloffActive = c->falloff && FM(c->falloff)->Bounds(c->falloff, &b) != (KxResult)DFRM_NO_INFLUENCE;
  c->weightsNeeded = (MI(c->influence)->Flags(c->influence) & DFRM_INFL_NOWEIGHTS) ? 0u : 1u;
}

// The name decides which interface tables the object gets, so it has to agree with the views found
// by CompositeFill. It is chosen once at creation; DeformCompositeUpdate does not change the type.
static const char *CompositeType(const DeformComposite *c) {
  return !c->deformer ? "di.composite.I" : c->items ? "di.composite.MI" : "di.composite.M";
}

/*
** DeformCompositeCreate: the influence itself (one reference added) when
** there are no override objects, else a new composite over it.  Raises.
*/
XObject DeformCompositeCreate(XObject influence, XObject *objects, uint32_t count, int32_t hasOverride) {
  if (!influence)
    return NULL;
  // Callers can therefore get back the very object they passed in, with one more reference.
  // DicompEvaluate compares the two pointers to tell whether there is a real composite to update.
  if (!count)
    return XObjectAddRef(influence);
  DeformComposite *c = (DeformComposite *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  // On a raise CompositeRef releases whatever CompositeFill had stored so far. That works because
  // the block was zeroed above and Release skips null fields.
  if (CKPT_BEGIN()) {
    CompositeRef(c, 0);
    CkptPropagate();
    return NULL;
  }
  CompositeFill(c, influence, objects, count, hasOverride);
  if (!c->deformer && !c->items) /* an influence with neither view is served as mesh-only */
    c->items = NULL;
  CkptEnd();
  return XObjectAllocate(CompositeType(c), c, gDfrm.meshInfluenceIID);
}

/* DeformCompositeUpdate: refills a composite made by DeformCompositeCreate in place.  Raises. */
void DeformCompositeUpdate(XObject composite, XObject influence, XObject *objects, uint32_t count, int32_t hasOverride) {
  DeformComposite *c = (DeformComposite *)XObjectCastTrans(composite);
  if (!c)
    return;
  // The old references go before the new ones are taken, so the caller must hold its own reference
  // to the influence and the override objects during the call. DicompEvaluate does so through
  // c->wrapper and the armed objects.
  CompositeDrop(c);
  CompositeFill(c, influence, objects, count, hasOverride);
}

/* DeformCompositeRigid: see dfrmint.h. */
KxResult DeformCompositeRigid(XObject composite, Matrix4 *out) {
  const char *type = XObjectType(composite);
  // Compares just the 13 characters of the common prefix, so all three composite types pass. A
  // plain influence, as DeformCompositeCreate returns when there are no overrides, ends here with
  // an error instead of having its data misread.
  if (!type || strncmp(type, "di.composite.", 13))
    return (KxResult)0x80000017u;
  const DeformComposite *c = (const DeformComposite *)DataOf(composite);
  if (!c || !c->override_)
    return (KxResult)0x80000017u;
  const KxResult rc = OM(c->override_)->Matrix(c->override_, out);
  // Any success code of the override becomes a plain 0; failures pass through unchanged.
  return KX_FAILED(rc) ? rc : 0;
}

/* ---- Wrapper --------------------------------------------------------------------------------- */

typedef struct WrapperTarget {
  // What the caller bound for this mesh. It is kept here because the inner influence knows only
  // one mesh at a time and gets it anew at each switch.
  XObject mesh, item; /* held, or null */
  Matrix4 transform;
} WrapperTarget;

// Presents an influence that knows one mesh as one with a partition per mesh. WBind and
// WSetTransform only record targets; WSelect or WEnumerate pushes the wanted target into index 0
// of the inner deformer, and the point methods then forward to it. The current field remembers
// which target is in place.
typedef struct InfluenceWrapper {
  XObject influence, deformer; /* the inner influence's views (held) */
  Ord meshes;                  /* mesh items */
  WrapperTarget *targets;      /* one per mesh */
  int32_t current;             /* -1 none */
} InfluenceWrapper;

static void WrapperDropInner(InfluenceWrapper *w) {
  Release(&w->influence);
  Release(&w->deformer);
}

static void WrapperRef(void *data, int32_t first) {
  if (first || !data)
    return;
  InfluenceWrapper *w = (InfluenceWrapper *)data;
  WrapperDropInner(w);
  // The targets test covers a raise between copying the mesh list and allocating the targets, when
  // count is already set but the array is still null.
  for (uint32_t i = 0; w->targets && i < w->meshes.count; i++) {
    Release(&w->targets[i].mesh);
    Release(&w->targets[i].item);
  }
  // The block size is computed from meshes.count, so the mesh list must be freed after the
  // targets.
  if (w->targets)
    FreeHeap(w->targets, sizeof(WrapperTarget) * w->meshes.count);
  OrdFree(&w->meshes);
  FreeHeap(w, sizeof *w);
}

/* Points the inner deformer's index 0 at target i. */
static void WrapperRetarget(InfluenceWrapper *w, uint32_t i) {
  if (!w->deformer)
    return;
  // The transform goes in before the bind because a deformer may read it while binding: a
  // composite's CBind hands the stored matrix to its falloff. An inner influence without a
  // deformer view has nothing to point and is left as it is.
  DM(w->deformer)->SetTransform(w->deformer, 0, &w->targets[i].transform);
  DM(w->deformer)->Bind(w->deformer, 0, w->targets[i].mesh, w->targets[i].item);
}

static uint32_t WFlags(XObject self) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  return MI(w->influence)->Flags(w->influence);
}
// One partition per mesh, matched by WPartition, which returns the mesh index unchanged. The inner
// influence's own partition count is not used.
static uint32_t WPartitionCount(XObject self) { return ((InfluenceWrapper *)DataOf(self))->meshes.count; }
static KxResult WEnumerate(XObject self, XObject visitor, int32_t partition) {
  InfluenceWrapper *w = (InfluenceWrapper *)DataOf(self);
  if (partition < 0 || (uint32_t)partition >= w->meshes.count)
    return (KxResult)0x80000015u;
  WrapperRetarget(w, (uint32_t)partition);
  const KxResult rc = MI(w->influence)->Enumerate(w->influence, visitor, 0);
  // Forgets the current target, so the next WSelect binds again even if it asks for the partition
  // just enumerated.
  w->current = -1;
  return rc;
}
static Vertex *WCurrentPoint(XObject self, uint32_t *key) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  return MI(w->influence)->CurrentPoint(w->influence, key);
}
static KxResult WSelect(XObject self, int32_t partition) {
  InfluenceWrapper *w = (InfluenceWrapper *)DataOf(self);
  if (partition < 0 || (uint32_t)partition >= w->meshes.count)
    return (KxResult)0x80000015u;
  // Rebinding happens only when the target changes. With current at 0, selecting 0 again goes
  // straight to the inner influence, while selecting 1 first moves the transform and the mesh
  // over.
  if (partition != w->current) {
    WrapperRetarget(w, (uint32_t)partition);
    w->current = partition;
  }
  // The inner influence is always asked for its partition 0, whatever partition the caller named,
  // since that is where WrapperRetarget put the mesh.
  return MI(w->influence)->SelectPartition(w->influence, 0);
}
static float WWeight(XObject self, Vertex *point, const FVector *p) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  return MI(w->influence)->Weight(w->influence, point, p);
}
static void WOffset(XObject self, Vertex *point, float weight, const FVector *p, FVector *o) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  MI(w->influence)->Offset(w->influence, point, weight, p, o);
}
// Returns the inner result as it is. A KXe_NOTIMPL from an inner influence without a batch form
// thus reaches the caller, which can fall back to the single-point method as InfluenceWeights
// does.
static KxResult WBatchWeights(XObject self, uint32_t key, Vertex *const *points, const VFarray *p, float *weights,
                              int32_t count) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  return MI(w->influence)->BatchWeights(w->influence, key, points, p, weights, count);
}
static KxResult WBatchOffsets(XObject self, uint32_t key, Vertex *const *points, const VFarray *p,
                              const float *weights, VFarray *offsets, int32_t count) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  return MI(w->influence)->BatchOffsets(w->influence, key, points, p, weights, offsets, count);
}
static uint32_t WMeshCount(XObject self) { return ((InfluenceWrapper *)DataOf(self))->meshes.count; }
// Clears the output first, so the caller finds null there when the index is out of range.
static KxResult WMeshItem(XObject self, uint32_t index, XObject *item) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  *item = NULL;
  if (index >= w->meshes.count)
    return (KxResult)0x80000015u;
  *item = CineItemToExport((CineItem *)w->meshes.elements[index]);
  return 0;
}
static uint32_t WPartition(XObject, uint32_t index) { return index; }
static KxResult WBind(XObject self, uint32_t index, XObject mesh, XObject item) {
  InfluenceWrapper *w = (InfluenceWrapper *)DataOf(self);
  if (index >= w->meshes.count)
    return (KxResult)0x80000015u;
  WrapperTarget *t = &w->targets[index];
  Release(&t->mesh);
  Release(&t->item);
  t->mesh = mesh ? XObjectAddRef(mesh) : NULL;
  t->item = item ? XObjectAddRef(item) : NULL;
  // If the changed target is the one in place, the inner deformer still has the old mesh.
  // Resetting current makes the next select push the new one; other targets are pushed when they
  // are selected anyway.
  if (w->current == (int32_t)index)
    w->current = -1;
  return 0;
}
static KxResult WSetTransform(XObject self, uint32_t index, const Matrix4 *m) {
  InfluenceWrapper *w = (InfluenceWrapper *)DataOf(self);
  if (index >= w->meshes.count)
    return (KxResult)0x80000015u;
  w->targets[index].transform = *m;
  if (w->current == (int32_t)index)
    w->current = -1;
  return 0;
}
// The mesh index is ignored because the inner deformer has only index 0. Without a deformer view
// there is nothing to tell and the result is 0.
static KxResult WInvalidate(XObject self, uint32_t, uint32_t code) {
  const InfluenceWrapper *w = (const InfluenceWrapper *)DataOf(self);
  return w->deformer ? DM(w->deformer)->Invalidate(w->deformer, 0, code) : 0;
}

static XCOMMethod gWrapMI[12] = {NULL,
                                 NULL,
                                 NULL,
                                 (XCOMMethod)WFlags,
                                 (XCOMMethod)WPartitionCount,
                                 (XCOMMethod)WEnumerate,
                                 (XCOMMethod)WCurrentPoint,
                                 (XCOMMethod)WSelect,
                                 (XCOMMethod)WWeight,
                                 (XCOMMethod)WOffset,
                                 (XCOMMethod)WBatchWeights,
                                 (XCOMMethod)WBatchOffsets};
static XCOMMethod gWrapDM[9] = {NULL,
                                NULL,
                                NULL,
                                (XCOMMethod)WMeshCount,
                                (XCOMMethod)WMeshItem,
                                (XCOMMethod)WPartition,
                                (XCOMMethod)WBind,
                                (XCOMMethod)WSetTransform,
                                (XCOMMethod)WInvalidate};

/* Points the wrapper at an influence (its current index reset). */
static void WrapperSetInner(InfluenceWrapper *w, XObject influence) {
  // Keeps the mesh list and the recorded targets, so a new inner influence can be put under an
  // existing wrapper. With current at -1 the next select binds the new one to its mesh.
  WrapperDropInner(w);
  w->influence = XObjectQuery(influence, gDfrm.meshInfluenceIID);
  w->deformer = XObjectQuery(influence, gDfrm.deformerIID);
  w->current = -1;
  if (!w->influence)
    CkptRecover((KxResult)0x80000004u);
}

/* DeformWrapperCreate: a "dimi.wrapper" over the influence serving the mesh items.  Raises. */
XObject DeformWrapperCreate(XObject influence, const Ord *meshes) {
  InfluenceWrapper *w = (InfluenceWrapper *)StdAlloc(sizeof *w);
  memset(w, 0, sizeof *w);
  if (CKPT_BEGIN()) {
    WrapperRef(w, 0);
    CkptPropagate();
    return NULL;
  }
  OrdCopy(&w->meshes, meshes);
  if (w->meshes.count) {
    w->targets = (WrapperTarget *)StdAlloc(sizeof(WrapperTarget) * w->meshes.count);
    memset(w->targets, 0, sizeof(WrapperTarget) * w->meshes.count);
    // A mesh whose transform is never set is passed to the inner deformer with the identity; the
    // zeros left by memset would collapse every position.
    for (uint32_t i = 0; i < w->meshes.count; i++)
      Matrix4Ident(&w->targets[i].transform);
  }
  WrapperSetInner(w, influence);
  CkptEnd();
  return XObjectAllocate("dimi.wrapper", w, gDfrm.meshInfluenceIID);
}

/* ---- The default influence ------------------------------------------------------------------
** "meshi.default": every point of each bound mesh at weight 1, moved by
** nothing (flags 3), as a falloff's influence over its meshes.
*/

typedef struct DefaultPair {
  Mesh *mesh;
  XObject item; /* held */
} DefaultPair;

// The visitor and currentPoint fields carry state from DEnumerate to DefaultVisit and
// DCurrentPoint, and mean something only during an enumeration.
typedef struct DefaultInfluence {
  DefaultPair *pairs;
  uint32_t count;
  Mesh *currentMesh;
  Vertex *currentPoint;
  XObject visitor;
  KxResult last;
} DefaultInfluence;

static void DefaultRef(void *data, int32_t first) {
  if (first || !data)
    return;
  DefaultInfluence *d = (DefaultInfluence *)data;
  for (uint32_t i = 0; i < d->count; i++)
    Release(&d->pairs[i].item);
  if (d->count)
    FreeHeap(d->pairs, sizeof(DefaultPair) * d->count);
  FreeHeap(d, sizeof *d);
}

// Makes a composite over this influence fill weights with 1 instead of asking for them. The
// composite's own CFlags then clears either bit again once a falloff or an override is added.
static uint32_t DFlags(XObject) { return DFRM_INFL_NOWEIGHTS | DFRM_INFL_NODEFORM; }
static uint32_t DPartitionCount(XObject self) { return ((DefaultInfluence *)DataOf(self))->count; }

// Publishes the vertex before calling the visitor, which reads it through DCurrentPoint. The
// visitor's full result goes into last, since this callback itself returns only 0 or 1.
static int32_t DefaultVisit(Vertex *v, void *data1, void *) {
  DefaultInfluence *d = (DefaultInfluence *)data1;
  d->currentPoint = v;
  d->last = ((const IKxInfluenceVisitorMethods *)d->visitor->methods)->Visit(d->visitor);
  return d->last ? 1 : 0;
}

static KxResult DEnumerate(XObject self, XObject visitor, int32_t partition) {
  DefaultInfluence *d = (DefaultInfluence *)DataOf(self);
  if (partition < 0 || (uint32_t)partition >= d->count)
    return (KxResult)0x80000015u;
  Mesh *mesh = d->pairs[partition].mesh;
  // Cleared first so that an unbound mesh, a null visitor or a mesh without vertices returns 0
  // rather than the result of an earlier enumeration.
  d->last = 0;
  if (mesh && visitor) {
    d->visitor = visitor;
    MeshEnumerateVrts(mesh, 0, DefaultVisit, d, NULL, NULL);
    d->visitor = NULL;
  }
  d->currentPoint = NULL;
  return d->last;
}
static Vertex *DCurrentPoint(XObject self, uint32_t *key) {
  if (key)
    *key = 0;
  return ((DefaultInfluence *)DataOf(self))->currentPoint;
}
static KxResult DSelect(XObject self, int32_t partition) {
  DefaultInfluence *d = (DefaultInfluence *)DataOf(self);
  if (partition < 0 || (uint32_t)partition >= d->count)
    return (KxResult)0x80000015u;
  d->currentMesh = d->pairs[partition].mesh;
  return 0;
}
static float DWeight(XObject, Vertex *, const FVector *) { return 1.0f; }
static void DOffset(XObject, Vertex *, float, const FVector *, FVector *o) { *o = {0.0f, 0.0f, 0.0f}; }
// Lists no meshes of its own even though it has a pair for each one. Callers bind by index up to
// the count given at creation, which DPartitionCount reports.
static uint32_t DMeshCount(XObject) { return 0; }
static uint32_t DPartition(XObject, uint32_t index) { return index; }
// Takes a reference on the item but only stores the mesh pointer, so DefaultRef has just the items
// to release. A null mesh is accepted and makes its partition enumerate nothing.
static KxResult DBind(XObject self, uint32_t index, XObject mesh, XObject item) {
  DefaultInfluence *d = (DefaultInfluence *)DataOf(self);
  if (index >= d->count)
    return (KxResult)0x80000015u;
  d->pairs[index].mesh = mesh ? MeshExtractNEW(mesh) : NULL;
  Release(&d->pairs[index].item);
  d->pairs[index].item = item ? XObjectAddRef(item) : NULL;
  return 0;
}

// Signatures handed to XCOM_NOTIMPL for the slots this type doesn't implement, so that each stub
// has the parameters its callers pass.
typedef KxResult (*DBatchWeightsFn)(XObject, uint32_t, Vertex *const *, const VFarray *, float *, int32_t);
typedef KxResult (*DBatchOffsetsFn)(XObject, uint32_t, Vertex *const *, const VFarray *, const float *, VFarray *,
                                    int32_t);
typedef KxResult (*DMeshItemFn)(XObject, uint32_t, XObject *);
typedef KxResult (*DXformFn)(XObject, uint32_t, const Matrix4 *);
typedef KxResult (*DInvalFn)(XObject, uint32_t, uint32_t);
static XCOMMethod gDefaultMI[12] = {NULL,
                                    NULL,
                                    NULL,
                                    (XCOMMethod)DFlags,
                                    (XCOMMethod)DPartitionCount,
                                    (XCOMMethod)DEnumerate,
                                    (XCOMMethod)DCurrentPoint,
                                    (XCOMMethod)DSelect,
                                    (XCOMMethod)DWeight,
                                    (XCOMMethod)DOffset,
                                    XCOM_NOTIMPL(DBatchWeightsFn),
                                    XCOM_NOTIMPL(DBatchOffsetsFn)};
static XCOMMethod gDefaultDM[9] = {NULL,
                                   NULL,
                                   NULL,
                                   (XCOMMethod)DMeshCount,
                                   XCOM_NOTIMPL(DMeshItemFn),
                                   (XCOMMethod)DPartition,
                                   (XCOMMethod)DBind,
                                   XCOM_NOTIMPL(DXformFn),
                                   XCOM_NOTIMPL(DInvalFn)};

/* DeformDefaultCreate: see dfrmint.h. */
XObject DeformDefaultCreate(uint32_t meshes) {
  DefaultInfluence *d = (DefaultInfluence *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  if (CKPT_BEGIN()) {
    DefaultRef(d, 0);
    CkptPropagate();
    return NULL;
  }
  if (meshes) {
    d->pairs = (DefaultPair *)StdAlloc(sizeof(DefaultPair) * meshes);
    memset(d->pairs, 0, sizeof(DefaultPair) * meshes);
    // The count is set only after the array exists and is zeroed. If the allocation raises,
    // DefaultRef sees 0 and doesn't walk a null array.
    d->count = meshes;
  }
  CkptEnd();
  return XObjectAllocate("meshi.default", d, gDfrm.meshInfluenceIID);
}

/* ---- "$dicomp" ------------------------------------------------------------------------------- */

typedef struct DeformCompositeInstance {
  // What DicompAlloc found out about the item: its channel, its overrides and, where needed, its
  // meshes. DicompStillValid compares against this, and DicompEvaluate works from it.
  CineItem *item;
  uint32_t pending; /* what the changed callback saw since the last evaluation */
  Ord meshes;     /* the "deformers" graph meshes, when the deformer lists none itself */
  int32_t hasMeshList;
  DeformerOverrides overrides;
  int32_t channel, attribute;
} DeformCompositeInstance;

typedef struct DeformCompositeCache {
  XObject wrapper; /* the wrapper, or the raw influence held */
  // The same object as wrapper, with a second reference, when there are no override objects.
  // ReleaseCache therefore releases both fields whether or not they are equal.
  XObject composite;
  uint32_t pending;
} DeformCompositeCache;

static CineModInst *InstanceOfAttrs(CineModAttrs *attrs) {
  // Steps back from the embedded source member to the instance around it. That is valid only when
  // the attributes belong to an instance, which the isInstance test establishes; other attributes
  // give null.
  return attrs && attrs->ops->isInstance ? (CineModInst *)(void *)((char *)attrs - offsetof(CineModInst, source))
                                         : NULL;
}

static int32_t DicompTest(void *, CineItem *item) {
  const DeformerTypeInfo *info = DeformerTypeInfoGet(item);
  return info && info->deformerChannel >= 0 && !(info->flags & DFRM_FLAG_NOCOMPOSITE);
}

static void FreeDicomp(DeformCompositeInstance *d) {
  OrdFree(&d->meshes);
  DeformerOverridesFree(&d->overrides);
  FreeHeap(d, sizeof *d);
}

static void FreeDicompArm(void *d) { FreeDicomp((DeformCompositeInstance *)d); }

static int32_t NeedsMeshList(CineItem *item) {
  // An item that supports neither interface can't say what its influence acts on, so the meshes
  // are taken from the "deformers" graph and a wrapper serves them.
  return !CineItemSupportIfc(item, gDfrm.deformerIID) && !CineItemSupportIfc(item, gDfrm.itemInfluenceIID);
}

static void *DicompAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  DeformCompositeInstance *d = (DeformCompositeInstance *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Armed before the first step that can raise, so the mesh list and overrides gathered so far are
  // freed with the block. On success d outlives the checkpoint, as it is returned to the modifier
  // system.
  CkptArm1(0, FreeDicompArm, d);
  d->item = item;
  d->pending = DFRM_CHANGE_NONE;
  d->channel = DeformerItemChannel(item);
  // Both input and output on one channel: DicompEvaluate reads the deformer's own influence from
  // this attribute and writes the composite back into the same place.
  d->attribute = CineEval2AddChannel(eval, item, d->channel, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  if (NeedsMeshList(item)) {
    d->hasMeshList = 1;
    DeformersGraphMeshes(item, &d->meshes);
  }
  const KxResult rc = DeformerOverridesBuild(&d->overrides, item);
  if (rc != 0)
    CkptRecover(rc);
  DeformerOverridesAddInputs(&d->overrides, eval);
  CkptEnd();
  return d;
}

static void ReleaseCache(DeformCompositeCache *c) {
  Release(&c->wrapper);
  Release(&c->composite);
  FreeHeap(c, sizeof *c);
}
static void ReleaseCacheArm(void *c) { ReleaseCache((DeformCompositeCache *)c); }
static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/* The instance's cache in the evaluation, made on first use (a stand-alone
** evaluator's step gets one for the call).  Raises. */
static DeformCompositeCache *DicompCache(CineModAttrs *attrs) {
  // Attributes without an instance have nowhere to keep a cache, so the new block belongs to the
  // caller, and DicompEvaluate arms its release for the end of the call.
  CineModInst *inst = InstanceOfAttrs(attrs);
  DeformCompositeCache *c = inst ? (DeformCompositeCache *)Mod_CacheData(inst) : NULL;
  if (c)
    return c;
  c = (DeformCompositeCache *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  if (inst && !Dfrm_SetCacheData(inst, c, sizeof *c))
    return NULL;
  return c;
}

static void DicompEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  DeformCompositeInstance *d = (DeformCompositeInstance *)instance;
  DeformCompositeCache *const c = DicompCache(attrs);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!InstanceOfAttrs(attrs))
    CkptArm1(1, ReleaseCacheArm, c);
  // Joins what this evaluation and the instance have pending, reports it as the result and resets
  // both. This comes before the early returns, so a change is reported even when no composite is
  // needed.
  const uint32_t code = ChangeCodeMerge(c->pending, d->pending);
  if (code == 0)
    DBLSprintf(0, "time", "SLOW: dicomp returning OK\n");
  CineEval2AttrSetWrapResult(attrs, (KxResult)code);
  c->pending = d->pending = DFRM_CHANGE_NONE;
  // With no meshes to wrap and no overrides to apply, the attribute is left alone and the
  // deformer's own influence passes through.
  if (!d->hasMeshList && !d->overrides.count) {
    CkptEnd();
    return;
  }
  XObject raw = Dfrm_ReadObject(attrs, d->attribute);
  if (!raw) {
    CkptEnd();
    return;
  }
  XObject objects[65];
  const uint32_t count = d->overrides.count < 65 ? d->overrides.count : 65;
  memset(objects, 0, sizeof objects);
  DeformerOverridesRead(&d->overrides, attrs, objects);
  // Each object read is released when the checkpoint ends. What the composite wants to keep it
  // references itself in CompositeFill.
  for (uint32_t i = 0; i < count; i++)
    if (objects[i])
      CkptArm1(1, ReleaseArm, objects[i]);
  const int32_t hasOverride = d->overrides.primary != NULL;
  // Later evaluations refill the existing objects instead of making new ones, so holders of the
  // composite keep a valid pointer, and the transforms and targets already set stay in place.
  if (c->composite) {
    if (d->hasMeshList) {
      WrapperSetInner((InfluenceWrapper *)XObjectCastTrans(c->wrapper), raw);
    } else if (raw != c->wrapper) {
      /* The deformer handed a new influence (a group made its blend anew): the composite
         wraps that one, not the one it was made over. */
      XObjectAddRef(raw);
      Release(&c->wrapper);
      c->wrapper = raw;
    }
    // Skipped when the composite is the wrapper itself; then WrapperSetInner has already done the
    // update. Refilling also picks up override objects that differ from the last evaluation's.
    if (count && c->composite != c->wrapper)
      DeformCompositeUpdate(c->composite, c->wrapper, objects, count, hasOverride);
  } else {
    c->wrapper = d->hasMeshList ? DeformWrapperCreate(raw, &d->meshes) : XObjectAddRef(raw);
    c->composite = DeformCompositeCreate(c->wrapper, objects, count, hasOverride);
  }
  CineEval2AttrWriteObjRef(attrs, d->attribute, c->composite);
  CkptEnd();
}

// Returns 0 as soon as the item, its need for a mesh list, or the list itself differs from what
// DicompAlloc recorded; otherwise the overrides decide. The list is compared because the wrapper
// has one target per recorded mesh.
static int32_t DicompStillValid(void *, void *instance, CineItem *item, void *) {
  DeformCompositeInstance *d = (DeformCompositeInstance *)instance;
  if (item != d->item)
    return 0;
  if (d->hasMeshList != NeedsMeshList(item))
    return 0;
  if (d->hasMeshList) {
    Ord now;
    OrdInit(&now);
    DeformersGraphMeshes(item, &now);
    const int32_t same = Dfrm_SameOrd(&now, &d->meshes);
    // Freed before the result is tested, so the early return doesn't leak the list.
    OrdFree(&now);
    if (!same)
      return 0;
  }
  return DeformerOverridesValid(&d->overrides);
}

static void DicompFree(void *, void *instance) { FreeDicomp((DeformCompositeInstance *)instance); }

static void DicompReleaseCache(void *, void *, void *cacheData) { ReleaseCache((DeformCompositeCache *)cacheData); }

// Only records the change; DicompEvaluate reports and clears it. A change on the deformer's own
// channel is merged with what is pending, while changes of the override or a falloff are given
// fixed codes.
static void DicompChanged(void *, void *instance, CineItem *item, int32_t channel, int32_t code) {
  DeformCompositeInstance *d = (DeformCompositeInstance *)instance;
  if ((uint32_t)code == DFRM_CHANGE_NONE)
    return;
  if (item == d->item && channel == d->channel) {
    d->pending = ChangeCodeMerge(d->pending, (uint32_t)code);
  } else if (item && item == d->overrides.primary) {
    // Never replaces a code that is already pending. An override change followed by a falloff
    // change ends as DFRM_CHANGE_POLYTYPES, and the reverse order gives the same, since the
    // falloff branch may replace DFRM_CHANGE_POSITIONS but this one replaces nothing.
    if (d->pending == DFRM_CHANGE_NONE)
      d->pending = DFRM_CHANGE_POSITIONS;
  } else if (item && CineItemTestType(item, DFRM_TYPE_FALLOFF)) {
    if (d->pending == DFRM_CHANGE_NONE || d->pending == DFRM_CHANGE_POSITIONS)
      d->pending = DFRM_CHANGE_POLYTYPES;
  }
}

static const CineMod2Callbacks kDicomp = {DicompTest, DicompAlloc, DicompEvaluate, DicompStillValid,
                                          DicompFree, NULL,        NULL,           NULL,
                                          DicompReleaseCache, DicompChanged, NULL, NULL};

/* Dfrm_RegisterInfluences: see dfrmint.h. */
void Dfrm_RegisterInfluences(void) {
  // One row per type: its name, its destructor and a table for each interface, null where the type
  // lacks it. The names must match the strings passed to XObjectAllocate and returned by
  // CompositeType.
  struct Def {
    const char *name;
    XCOMRefFunc ref;
    XCOMMethod *mi, *dm, *im, *fo;
  } defs[] = {
      {"weight.sum", SumRef, NULL, NULL, NULL, gSumFalloff},
      {"di.composite.MI", CompositeRef, gMI_MI, gMI_DM, gMI_IM, NULL},
      {"di.composite.M", CompositeRef, gM_MI, gM_DM, NULL, NULL},
      {"di.composite.I", CompositeRef, gI_MI, NULL, gI_IM, NULL},
      {"dimi.wrapper", WrapperRef, gWrapMI, gWrapDM, NULL, NULL},
      {"meshi.default", DefaultRef, gDefaultMI, gDefaultDM, NULL, NULL},
  };
  for (const Def &k : defs) {
    // Makes a second call harmless: types already defined are skipped, and "$dicomp" has the same
    // test below.
    if (XCOMObjectDefined(k.name))
      continue;
    XCOMDefineObject(k.name, k.ref);
    if (k.mi)
      XCOMAddInterface(k.name, gDfrm.meshInfluenceIID, k.mi);
    if (k.dm)
      XCOMAddInterface(k.name, gDfrm.deformerIID, k.dm);
    if (k.im)
      XCOMAddInterface(k.name, gDfrm.itemInfluenceIID, k.im);
    if (k.fo)
      XCOMAddInterface(k.name, gDfrm.falloffIID, k.fo);
  }
  if (!Mod_IsDefined("$dicomp"))
    CineMod2Define("$dicomp", NULL, "deformers", &kDicomp, NULL, 127);
}
