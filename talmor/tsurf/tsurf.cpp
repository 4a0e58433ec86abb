/*
** Triangle surfaces and triangle groups: the records, their objects and
** interfaces ("trisurf" with IKxTriSurf and IKxTags, "trigroup" with
** IKxTriGroup and the translator over IKxTriGroup1), the caches (bound, UV
** gradients, edge and point buffers, the group's box buffers), normals and
** transforms.
**
** Lazy caches are built under the surface's own lock (a leaf: nothing is
** taken under it but the heap) and published with release, so render
** workers that find them built only read.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>
#include <brevik/vector.h>

#include "talmor/ikxitem.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

// Holds triangle surfaces and groups of them as records behind reference-counted objects, and
// fills the method tables through which other code calls them. TriSurf_DefineObjects must run
// before a surface or group is created, because creation needs the object types and interface ids
// set there. A surface keeps its positions as vector 0 and other vertex values after it; the write
// calls mark caches stale and hand out raw pointers. The read calls build what is missing, and
// TriSurfFinish does much of that ahead of time. Allocation failures are raised through
// checkpoints, which the interface methods turn into result codes.
const GUID *gTriSurfIID;
const GUID *gTriGroupIID;
const GUID *gTriGroup1IID;
const GUID *gTriTagsIID;

namespace {

const KxResult kOutOfRange = (KxResult)0x80000015u;
const KxResult kAbsent = (KxResult)0x80000017u;

AVB gBoxEdges; /* the shared twelve-edge buffer of the group boxes */

inline uint32_t LoadAcquire(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreRelease(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

float *FloatData(AVB buffer) {
  return buffer ? (float *)AVBGetSystemData(buffer, NULL, NULL, NULL, NULL) : NULL;
}
uint32_t *IndexData(AVB buffer) {
  return buffer ? (uint32_t *)AVBGetSystemData(buffer, NULL, NULL, NULL, NULL) : NULL;
}

/* Zero-filled buffers of class 3. */
AVB NewValues(uint32_t dimension, uint32_t count) {
  AVB b = AVBCreateVCopy(AVB_CLASS_HYBRID, dimension ? dimension : 1, count, NULL, 0);
  if (count)
    memset(FloatData(b), 0, (size_t)count * (dimension ? dimension : 1) * sizeof(float));
  return b;
}
AVB NewIndices(uint32_t components, uint32_t count) {
  AVB b = AVBCreateICopy(AVB_CLASS_HYBRID, components, count, NULL, 0);
  if (count)
    memset(IndexData(b), 0, (size_t)count * components * sizeof(uint32_t));
  return b;
}

// Index 0 is the position vector, made in TriSurfCreate with dimension 3 and kept by
// TriSurf_RemoveVectors; loops over the other vectors therefore start at 1. The index is not
// checked here.
TriVector *VectorAt(const TriSurf *s, uint32_t i) { return (TriVector *)s->vectors.elements[i]; }

void FreeVector(TriVector *v) {
  if (!v)
    return;
  AVBDestroy(v->values);
  AVBDestroy(v->gradient);
  StringFree(v->name);
  FreeHeap(v, sizeof *v);
}

// The tree links the entries of hitElements, so it goes before the array. hitCount gives the
// array's size for FreeHeap and may be cleared only afterwards.
void DropHitIndex(TriSurf *s) {
  if (s->hitIndex) {
    BoxTreeDestroy(s->hitIndex);
    s->hitIndex = NULL;
  }
  if (s->hitElements) {
    FreeHeap(s->hitElements, (size_t)s->hitCount * sizeof(TriElement));
    s->hitElements = NULL;
  }
  s->hitCount = 0;
}

// Also runs on a surface that TriSurfCreate could not complete, so members may still be null.
void FreeSurfaceRecord(TriSurf *s) {
  while (TriTag *t = (TriTag *)RemHead(&s->tags)) {
    StringFree(t->text);
    FreeHeap(t, sizeof *t);
  }
  for (uint32_t i = 0; i < s->vectors.count; i++)
    FreeVector(VectorAt(s, i));
  OrdFree(&s->vectors);
  DropHitIndex(s);
  AVBDestroy(s->edges);
  AVBDestroy(s->points);
  AVBDestroy(s->triangles);
  if (s->lock)
    MTDestroyCriticalSection(s->lock);
  FreeHeap(s, sizeof *s);
}

// The record is freed when this is called with first zero; TriSurfDestroy merely releases a
// reference and does not free the record itself.
void SurfaceRef(void *data, int32_t first) {
  if (!first)
    FreeSurfaceRecord((TriSurf *)data);
}

void FreeSurfaceArm(void *p) { FreeSurfaceRecord((TriSurf *)p); }

uint32_t FeatureDimension(uint32_t type, const char *name) {
  int32_t d = VertexFeatureSize(type, name);
  if (d <= 0)
    d = VMapTypeDimension(type);
  return d > 0 ? (uint32_t)d : 1;
}

/* ---- Tags -------------------------------------------------------------------------------- */

TriTag *FindTag(TriSurf *s, uint32_t type) {
  // The list ends in a node whose succ is null and that carries no tag, so an empty list yields
  // null at once. The casts need node to be the first member of TriTag.
  for (ENode *n = s->tags.head; n->succ; n = n->succ)
    if (((TriTag *)n)->type == type)
      return (TriTag *)n;
  return NULL;
}

/* ---- Caches ------------------------------------------------------------------------------ */

void ComputeBound(TriSurf *s) {
  // Needs at least one vertex, since the first position starts the box; TriSurfBound checks this
  // before calling.
  const float *p = FloatData(VectorAt(s, 0)->values);
  BBox b;
  FVector f = {p[0], p[1], p[2]};
  BBoxInitF(&b, &f);
  for (uint32_t i = 1; i < s->vertexCount; i++) {
    FVector q = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    BBoxExpandF(&b, &q);
  }
  BBoxSetExtent(&b);
  s->bound = b;
}

float *BoundsCallback(void *client, const void *element, float box[6]) {
  TriSurf_TriangleBox((const TriSurf *)client, ((const TriElement *)element)->triangle, box);
  return box;
}

/* Builds the gradient of vector index (a TXUV vector); the caller holds the lock. */
void BuildGradient(TriSurf *s, TriVector *vec) {
  uint32_t n = s->vertexCount;
  // Made before the checkpoint so that g has a settled value in the failure branch, which frees
  // it. If this allocation itself raises, the caller's checkpoint takes over.
  AVB g = NewValues(6, n);
  float *out = FloatData(g);
  uint32_t *uses = NULL;
  // CKPT_BEGIN is zero on the way in and nonzero when a later step raises; the arms then run, and
  // CkptPropagate passes the failure on. An arm given 1 also runs at CkptEnd, one given 0 only on
  // failure.
  if (CKPT_BEGIN()) {
    AVBDestroy(g);
    CkptPropagate();
    return;
  }
  // The counters are used without being cleared, so StdAlloc has to return zeroed memory. The size
  // is at least one element, as n may be 0.
  uses = (uint32_t *)StdAlloc((size_t)(n ? n : 1) * sizeof(uint32_t));
  CkptArm2PS(1, StdFreeArm, uses, (size_t)(n ? n : 1) * sizeof(uint32_t));
  const float *p = FloatData(VectorAt(s, 0)->values);
  const float *uv = FloatData(vec->values);
  const uint32_t *t = IndexData(s->triangles);
  uint32_t d = vec->dimension;
  for (uint32_t k = 0; k < s->triangleCount; k++) {
    const uint32_t *c = t + 3 * k;
    FVector A = {p[3 * c[0]], p[3 * c[0] + 1], p[3 * c[0] + 2]};
    FVector B = {p[3 * c[1]], p[3 * c[1] + 1], p[3 * c[1] + 2]};
    FVector C = {p[3 * c[2]], p[3 * c[2] + 1], p[3 * c[2] + 2]};
    FVector du = {0, 0, 0}, dv = {0, 0, 0};
    // A one-component vector has no v, so 0 stands in for it; reading the next float would take
    // the following vertex's u.
    float uvA[2] = {uv[d * c[0]], d > 1 ? uv[d * c[0] + 1] : 0.0f};
    float uvB[2] = {uv[d * c[1]], d > 1 ? uv[d * c[1] + 1] : 0.0f};
    float uvC[2] = {uv[d * c[2]], d > 1 ? uv[d * c[2] + 1] : 0.0f};
    UVGradient(&A, &B, &C, uvA, uvB, uvC, &du, &dv);
    for (int j = 0; j < 3; j++) {
      float *o = out + 6 * c[j];
      o[0] += du.x, o[1] += du.y, o[2] += du.z, o[3] += dv.x, o[4] += dv.y, o[5] += dv.z;
      uses[c[j]]++;
    }
  }
  // Averages over the triangles at a vertex: with three of them and a du.x sum of 6, the result is
  // 2. Vertices in one triangle need no division, and those in none keep zeros.
  for (uint32_t i = 0; i < n; i++)
    if (uses[i] > 1)
      for (int j = 0; j < 6; j++)
        out[6 * i + j] /= (float)uses[i];
  CkptEnd();
  __atomic_store_n(&vec->gradient, g, __ATOMIC_RELEASE);
}

// Armed with 1, this leaves the lock both at CkptEnd and on a raise, so functions using it have no
// MTLeaveCS call of their own.
void LeaveLockArm(void *lock) { MTLeaveCS((MTCriticalSection)lock); }

/* ---- Interface methods ------------------------------------------------------------------- */

TriSurf *SurfOf(XObject self) { return (TriSurf *)XObjectCastTrans(self); }
TriGroup *GroupOf(XObject self) { return (TriGroup *)XObjectCastTrans(self); }

// A raise must not cross the interface: the checkpoint catches it and CkptLatchCode gives the
// caller its code. The other methods here that allocate follow the same pattern.
KxResult M_SetSize(XObject self, uint32_t vertices, uint32_t triangles) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TriSurfSetSize(SurfOf(self), vertices, triangles);
  CkptEnd();
  return 0;
}

KxResult M_AddVector(XObject self, uint32_t type, const char *name, uint32_t *index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  uint32_t i = TriSurfAddVector(SurfOf(self), type, name);
  CkptEnd();
  if (index)
    *index = i;
  return 0;
}

float *M_VectorWrite(XObject self, uint32_t vector, uint32_t vertex) {
  return TriSurfVectorWrite(SurfOf(self), vector, vertex);
}
uint32_t *M_TriangleWrite(XObject self, uint32_t triangle) {
  return TriSurfTriangleWrite(SurfOf(self), triangle);
}

KxResult M_ComputeNormals(XObject self) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TriSurfComputeNormals(SurfOf(self));
  CkptEnd();
  return 0;
}

KxResult M_Sizes(XObject self, uint32_t *vertices, uint32_t *triangles) {
  TriSurf *s = SurfOf(self);
  if (vertices)
    *vertices = s->vertexCount;
  if (triangles)
    *triangles = s->triangleCount;
  return 0;
}

const uint32_t *M_TriangleRead(XObject self) { return TriSurfTriangleData(SurfOf(self)); }

KxResult M_VectorInfo(XObject self, uint32_t vector, uint32_t *type, const char **name,
                      uint32_t *dimension) {
  TriSurf *s = SurfOf(self);
  if (vector >= s->vectors.count)
    return kOutOfRange;
  TriVector *v = VectorAt(s, vector);
  if (type)
    *type = v->type;
  if (name)
    *name = v->name;
  if (dimension)
    *dimension = v->dimension;
  return 0;
}

const float *M_VectorRead(XObject self, uint32_t vector) {
  TriSurf *s = SurfOf(self);
  return vector < s->vectors.count ? FloatData(VectorAt(s, vector)->values) : NULL;
}

// Switches between edges given by the caller and edges derived from the triangles. A count of 0
// drops the buffer, and TriSurfEdgeList then derives it on its next call. New edges start as
// zeros, so each has to be written through M_EdgeWrite.
KxResult M_SetEdgeCount(XObject self, uint32_t count) {
  TriSurf *s = SurfOf(self);
  if (count == s->explicitEdgeCount)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  AVB e = count ? NewIndices(2, count) : NULL;
  CkptEnd();
  AVBDestroy(s->edges);
  s->edges = e;
  s->explicitEdgeCount = count;
  return 0;
}

uint32_t *M_EdgeWrite(XObject self, uint32_t edge) {
  TriSurf *s = SurfOf(self);
  // Derived edges cannot be written: explicitEdgeCount is 0 for them, so any index is out of
  // range.
  if (!s->edges || edge >= s->explicitEdgeCount)
    return NULL;
  return IndexData(s->edges) + 2 * (size_t)edge;
}

KxResult T_Get(XObject self, uint32_t code, const char **text) {
  TriTag *t = FindTag(SurfOf(self), code);
  if (text)
    *text = t ? t->text : NULL;
  return t ? 0 : kAbsent;
}

KxResult T_Set(XObject self, uint32_t code, const char *text) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TriSurfSetTag(SurfOf(self), code, text);
  CkptEnd();
  return 0;
}

KxResult T_Count(XObject self, int32_t *count) {
  if (count)
    *count = (int32_t)TriSurfTagCount(SurfOf(self));
  return 0;
}

KxResult T_ByIndex(XObject self, int32_t index, uint32_t *code, const char **text) {
  TriSurf *s = SurfOf(self);
  if (index < 0 || (uint32_t)index >= TriSurfTagCount(s))
    return kOutOfRange;
  const char *t = TriSurfTagByIndex(s, (uint32_t)index, code);
  if (text)
    *text = t;
  return 0;
}

KxResult G_AddSurface(XObject self, XObject *surface) {
  if (surface)
    *surface = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TriSurf *s = TriGroupAddSurf(GroupOf(self));
  CkptEnd();
  // The group keeps the reference from creation and the caller gets one of its own, which it has
  // to release.
  if (surface)
    *surface = XObjectAddRef(s->object);
  return 0;
}

KxResult G_SurfaceByIndex(XObject self, uint32_t index, XObject *surface) {
  TriGroup *g = GroupOf(self);
  if (surface)
    *surface = NULL;
  if (index >= g->surfaces.count)
    return kOutOfRange;
  if (surface)
    *surface = XObjectAddRef(((TriSurf *)g->surfaces.elements[index])->object);
  return 0;
}

KxResult G_Clear(XObject self) {
  TriGroupClear(GroupOf(self));
  return 0;
}

/* The translator over IKxTriGroup1: slots 3 and 4 forward, clear is not there. */
KxResult X_AddSurface(XObject self, XObject *surface) {
  XObject other = XTransOther(self);
  return XCOM_METHOD(other, IKXTRIGROUP_SLOT_AddSurface, IKxTriGroupAddSurfaceFunc)(other, surface);
}
KxResult X_SurfaceByIndex(XObject self, uint32_t index, XObject *surface) {
  XObject other = XTransOther(self);
  return XCOM_METHOD(other, IKXTRIGROUP_SLOT_SurfaceByIndex,
                     IKxTriGroupSurfaceByIndexFunc)(other, index, surface);
}

// Expects a local named table and an M_ function for each name in the IKXTRISURF_METHODS list, so
// SetSize in it binds to M_SetSize. Adding an entry there means adding the function here.
#define TSURF_ENTRY_(slot, name, result, params) table[slot] = (XCOMMethod)&M_##name;
XCOMMethod gSurfMethods[IKXTRISURF_SLOTS];
XCOMMethod gTagMethods[IKXTAGS_SLOTS];
XCOMMethod gGroupMethods[IKXTRIGROUP_SLOTS];
XCOMMethod gTransMethods[IKXTRIGROUP_SLOTS];

void FillTables(void) {
  XCOMMethod *table = gSurfMethods;
  IKXTRISURF_METHODS(TSURF_ENTRY_)
  gTagMethods[3] = (XCOMMethod)&T_Get;
  gTagMethods[4] = (XCOMMethod)&T_Set;
  gTagMethods[5] = (XCOMMethod)&T_Count;
  gTagMethods[6] = (XCOMMethod)&T_ByIndex;
  gGroupMethods[3] = (XCOMMethod)&G_AddSurface;
  gGroupMethods[4] = (XCOMMethod)&G_SurfaceByIndex;
  gGroupMethods[5] = (XCOMMethod)&G_Clear;
  gTransMethods[3] = (XCOMMethod)&X_AddSurface;
  gTransMethods[4] = (XCOMMethod)&X_SurfaceByIndex;
  gTransMethods[5] = XCOM_NOTIMPL(IKxTriGroupClearFunc);
}

void FreeGroupRecord(TriGroup *g) {
  for (uint32_t i = 0; i < g->surfaces.count; i++)
    XObjectRelease(((TriSurf *)g->surfaces.elements[i])->object);
  OrdFree(&g->surfaces);
  AVBDestroy(g->boxVertices);
  FreeHeap(g, sizeof *g);
}

void GroupRef(void *data, int32_t first) {
  if (!first)
    FreeGroupRecord((TriGroup *)data);
}

void FreeGroupArm(void *p) { FreeHeap(p, sizeof(TriGroup)); }

const GUID *NeedGUID(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover(KXe_FAILED);
  return g;
}

}  // namespace

/* ---- Unit internals ---------------------------------------------------------------------- */

/* TriSurf_DefineObjects: the "trigroup" and "trisurf" objects and the
** translator, once per object-model start.  Raises. */
void TriSurf_DefineObjects(void) {
  gTriSurfIID = NeedGUID(IKXTRISURF_IID_TEXT);
  gTriGroupIID = NeedGUID(IKXTRIGROUP_IID_TEXT);
  gTriGroup1IID = NeedGUID(IKXTRIGROUP1_IID_TEXT);
  gTriTagsIID = NeedGUID(IKXTAGS_IID_TEXT);
  // The ids are looked up on each call, but the tables and definitions are made only while
  // "trigroup" is undefined, so no type is defined twice.
  if (XCOMObjectDefined("trigroup"))
    return;
  FillTables();
  XCOMDefineObject("trigroup", GroupRef);
  XCOMAddInterface("trigroup", gTriGroupIID, gGroupMethods);
  XCOMDefineObject("trisurf", SurfaceRef);
  XCOMAddInterface("trisurf", gTriSurfIID, gSurfMethods);
  XCOMAddInterface("trisurf", gTriTagsIID, gTagMethods);
  XCOMAddTranslator(gTriGroup1IID, gTriGroupIID, gTransMethods, XCOM_TRANS_EQUIVALENT);
}

void TriSurf_FreeBoxEdges(void) {
  AVBDestroy(gBoxEdges);
  gBoxEdges = NULL;
}

// Must be called whenever positions or triangles change. It frees nothing: the next TriSurfBound
// recomputes the box, and the tree keeps its elements while BoxTreeValidate, called from HitIndex,
// renews its nodes.
void TriSurf_Touch(TriSurf *s) {
  StoreRelease(&s->boundValid, 0);
  if (s->hitIndex)
    BoxTreeInvalidate(s->hitIndex);
}

void TriSurf_RemoveVectors(TriSurf *s) {
  while (s->vectors.count > 1)
    FreeVector((TriVector *)OrdPop(&s->vectors));
}

void TriSurf_TriangleBox(const TriSurf *s, uint32_t triangle, float box[6]) {
  const float *p = FloatData(VectorAt(s, 0)->values);
  const uint32_t *c = IndexData(s->triangles) + 3 * (size_t)triangle;
  const float *a = p + 3 * (size_t)c[0], *b = p + 3 * (size_t)c[1], *d = p + 3 * (size_t)c[2];
  // The box holds the three minima and then the three maxima: corners with x of 1, 4 and 2 give
  // box[0] = 1 and box[3] = 4.
  for (int i = 0; i < 3; i++) {
    box[i] = fminf(a[i], fminf(b[i], d[i]));
    box[3 + i] = fmaxf(a[i], fmaxf(b[i], d[i]));
  }
}

namespace {

/*
** HitIndex: the surface's box tree, with its nodes built.  A missing one, or
** one made for another triangle count, is (re)made under the surface's
** lock and its pointer published with release; the nodes are then built,
** or rebuilt after the surface was touched, under the tree's own lock (not
** under the surface's, which is a leaf).  Null for a surface without
** triangles.  A query (not the finishing of the surface) that has to make
** the tree prints the failed-check line in debug builds: the surface was
** not finished, so render workers could meet the build.  Raises 0x80000002.
*/
BoxTree *HitIndex(TriSurf *s, int32_t query) {
  BoxTree *t = __atomic_load_n(&s->hitIndex, __ATOMIC_ACQUIRE);
  if (!t || s->hitCount != s->triangleCount) {
    if (!s->triangleCount)
      return NULL;
#ifndef NDEBUG
    if (query)
      TSURF_FAIL("query on an unfinished surface:", t ? "triangles changed" : "no hit index");
#else
    (void)query;
#endif
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    MTEnterCS(s->lock);
    CkptArm1(1, LeaveLockArm, s->lock);
    t = s->hitIndex;
    if (!t || s->hitCount != s->triangleCount) {
      DropHitIndex(s);
      uint32_t n = s->triangleCount;
      TriElement *e = (TriElement *)StdAlloc((size_t)n * sizeof(TriElement));
      CkptArm2PS(0, StdFreeArm, e, (size_t)n * sizeof(TriElement));
      t = BoxTreeCreate(s, BoundsCallback);
      for (uint32_t i = n; i-- > 0;) { /* added at the head: triangle 0 first in the list */
        e[i].triangle = i;
        BoxTreeAddElement(t, &e[i]);
      }
      // The array and its count are stored before the pointer is released, so a thread that
      // acquires the new pointer also sees the matching count.
      s->hitElements = e;
      s->hitCount = n;
      __atomic_store_n(&s->hitIndex, t, __ATOMIC_RELEASE);
    }
    CkptEnd();
  }
  BoxTreeValidate(t);
  return t;
}

}  // namespace

BoxTree *TriSurf_HitIndex(TriSurf *s) { return HitIndex(s, 1); }

/* ---- Surfaces ---------------------------------------------------------------------------- */

/* TriSurfCreate: see tsurf.h. */
TriSurf *TriSurfCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TriSurf *s = (TriSurf *)StdAlloc(sizeof *s);
  // The list has to be ready before the arm is set, because FreeSurfaceArm empties it.
  NewList(&s->tags);
  CkptArm1(0, FreeSurfaceArm, s);
  s->lock = MTCreateCriticalSection();
  if (!s->lock)
    CkptRecover(KXe_OUTOFMEMORY);
  TriVector *v = (TriVector *)StdAlloc(sizeof *v);
  // Appended while still empty, so that the surface's arm frees the vector as well if its name or
  // buffer cannot be made.
  OrdAppend(&s->vectors, v);
  v->type = TSURF_OPOS;
  v->dimension = 3;
  v->name = StringCopy("opos");
  v->values = NewValues(3, 0);
  s->triangles = NewIndices(3, 0);
  // The object comes last, so the arm never has to undo it: FreeSurfaceRecord frees the record's
  // memory but does not release an object.
  s->object = XObjectAllocate("trisurf", s, gTriSurfIID);
  if (!s->object)
    CkptRecover(kAbsent);
  CkptEnd();
  return s;
}

void TriSurfDestroy(TriSurf *surface) {
  if (surface)
    XObjectRelease(surface->object);
}

XObject TriSurfToExport(TriSurf *surface) { return surface ? XObjectAddRef(surface->object) : NULL; }

TriSurf *TriSurfFromExport(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, "trisurf") == 0 ? (TriSurf *)XObjectCastTrans(object) : NULL;
}

/* TriSurfSetSize: see tsurf.h.  New buffers are made first, so a failure leaves the surface as it was. */
void TriSurfSetSize(TriSurf *s, uint32_t vertices, uint32_t triangles) {
  // Old values are not carried over: a changed count gives zero-filled buffers. Changing only the
  // vertex count keeps the triangle indices, so after shrinking they must be rewritten before
  // positions are read through them. With 8 vertices cut to 4, for example, an index of 6 points
  // past the buffer.
  uint32_t nv = s->vectors.count;
  int changeV = vertices != s->vertexCount, changeT = triangles != s->triangleCount;
  if (!changeV && !changeT)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  AVB tri = NULL;
  AVB *values = NULL;
  if (changeT) {
    tri = NewIndices(3, triangles);
    CkptArm1(0, (CkptFn1)AVBDestroy, tri);
  }
  if (changeV) {
    values = (AVB *)StdAlloc(nv * sizeof(AVB));
    CkptArm2PS(1, StdFreeArm, values, nv * sizeof(AVB));
    for (uint32_t i = 0; i < nv; i++) {
      values[i] = NewValues(VectorAt(s, i)->dimension, vertices);
      CkptArm1(0, (CkptFn1)AVBDestroy, values[i]);
    }
  }
  if (changeT) {
    AVBDestroy(s->triangles);
    s->triangles = tri;
    s->triangleCount = triangles;
    // Derived edges depend on the triangles and are dropped; edges set through M_SetEdgeCount are
    // kept.
    if (!s->explicitEdgeCount) {
      AVBDestroy(s->edges);
      s->edges = NULL;
    }
  }
  if (changeV) {
    for (uint32_t i = 0; i < nv; i++) {
      TriVector *v = VectorAt(s, i);
      AVBDestroy(v->values);
      AVBDestroy(v->gradient);
      v->values = values[i];
      v->gradient = NULL;
    }
    s->vertexCount = vertices;
    AVBDestroy(s->points);
    s->points = NULL;
  }
  TriSurf_Touch(s);
  CkptEnd();
}

uint32_t TriSurfAddVector(TriSurf *s, uint32_t type, const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  TriVector *v = (TriVector *)StdAlloc(sizeof *v);
  CkptArm1(0, (CkptFn1)FreeVector, v);
  v->type = type;
  v->dimension = FeatureDimension(type, name);
  v->name = StringCopy(name ? name : "");
  v->values = NewValues(v->dimension, s->vertexCount);
  uint32_t index = s->vectors.count;
  OrdAppend(&s->vectors, v);
  CkptEnd();
  return index;
}

float *TriSurfVectorWrite(TriSurf *s, uint32_t vector, uint32_t vertex) {
  if (vector >= s->vectors.count || vertex >= s->vertexCount)
    return NULL;
  // The caches are marked stale when the pointer is handed out, not when it is written through.
  // All writing has to be finished before the bound or hit index is asked for, or else the pointer
  // must be requested anew.
  TriSurf_Touch(s);
  TriVector *v = VectorAt(s, vector);
  if (v->gradient) { /* the UVs may change: the gradient is made again on request */
    AVBDestroy(v->gradient);
    v->gradient = NULL;
  }
  // Vertex 5 of a vector with dimension 2 starts at float 10, and the later vertices follow it.
  // The pointer dangles once TriSurfSetSize replaces the buffer.
  return FloatData(v->values) + (size_t)vertex * v->dimension;
}

uint32_t *TriSurfTriangleWrite(TriSurf *s, uint32_t triangle) {
  if (triangle >= s->triangleCount)
    return NULL;
  if (!s->explicitEdgeCount && s->edges) {
    AVBDestroy(s->edges);
    s->edges = NULL;
  }
  TriSurf_Touch(s);
  // Every gradient is averaged over the triangles at a vertex, so changing one triangle can
  // outdate them all.
  for (uint32_t i = 1; i < s->vectors.count; i++)
    if (VectorAt(s, i)->gradient) {
      AVBDestroy(VectorAt(s, i)->gradient);
      VectorAt(s, i)->gradient = NULL;
    }
  return IndexData(s->triangles) + 3 * (size_t)triangle;
}

/* TriSurfComputeNormals: see tsurf.h. */
void TriSurfComputeNormals(TriSurf *s) {
  // Without a normal vector, one is added and summed from the faces; with one, its direction is
  // checked against the faces. Both paths end in the loop that normalises each vertex, unless the
  // vector has fewer than three components.
  int32_t found = -1;
  for (uint32_t i = 1; i < s->vectors.count; i++)
    if (VectorAt(s, i)->type == TSURF_NORM) {
      found = (int32_t)i;
      break;
    }
  const float *p = FloatData(VectorAt(s, 0)->values);
  const uint32_t *t = IndexData(s->triangles);
  int flip = 0;
  if (found < 0) {
    found = (int32_t)TriSurfAddVector(s, TSURF_NORM, "Normals");
    // Looked up only after the add, because the append may move the array of vectors. p and t stay
    // good, since adding a vector does not replace the position or index buffers.
    TriVector *v = VectorAt(s, (uint32_t)found);
    float *n = FloatData(v->values);
    uint32_t d = v->dimension;
    for (uint32_t k = 0; k < s->triangleCount; k++) {
      const uint32_t *c = t + 3 * k;
      Vector a = {p[3 * c[0]], p[3 * c[0] + 1], p[3 * c[0] + 2]};
      Vector e1 = {p[3 * c[1]] - a.x, p[3 * c[1] + 1] - a.y, p[3 * c[1] + 2] - a.z};
      Vector e2 = {p[3 * c[2]] - a.x, p[3 * c[2] + 1] - a.y, p[3 * c[2] + 2] - a.z};
      FVector f = {(float)(e1.y * e2.z - e1.z * e2.y), (float)(e1.z * e2.x - e1.x * e2.z),
                   (float)(e1.x * e2.y - e1.y * e2.x)};
      // Normalising first gives each face the same weight whatever its area. A triangle without
      // area has no direction and is left out.
      if (!VNormalizeF(&f))
        continue;
      for (int j = 0; j < 3 && d >= 3; j++) {
        float *o = n + (size_t)d * c[j];
        o[0] += f.x, o[1] += f.y, o[2] += f.z;
      }
    }
  } else if (VectorAt(s, (uint32_t)found)->dimension >= 3) {
    TriVector *v = VectorAt(s, (uint32_t)found);
    const float *n = FloatData(v->values);
    uint32_t d = v->dimension, sampled = s->triangleCount < 100 ? s->triangleCount : 100, against = 0;
    for (uint32_t k = 0; k < sampled; k++) {
      const uint32_t *c = t + 3 * k;
      Vector a = {p[3 * c[0]], p[3 * c[0] + 1], p[3 * c[0] + 2]};
      Vector e1 = {p[3 * c[1]] - a.x, p[3 * c[1] + 1] - a.y, p[3 * c[1] + 2] - a.z};
      Vector e2 = {p[3 * c[2]] - a.x, p[3 * c[2] + 1] - a.y, p[3 * c[2] + 2] - a.z};
      FVector f = {(float)(e1.y * e2.z - e1.z * e2.y), (float)(e1.z * e2.x - e1.x * e2.z),
                   (float)(e1.x * e2.y - e1.y * e2.x)};
      VNormalizeF(&f);
      const float *m = n + (size_t)d * c[0];
      if ((double)f.x * m[0] + (double)f.y * m[1] + (double)f.z * m[2] < 0)
        against++;
    }
    // Reverses the stored normals when more than three quarters of the samples disagree: 76 of 100
    // does it, 75 does not, as 300 > 300 is false. With no triangles the test is 0 > 0 and nothing
    // is flipped.
    flip = against * 4 > sampled * 3;
  }
  TriVector *v = VectorAt(s, (uint32_t)found);
  if (v->dimension < 3)
    return;
  float *n = FloatData(v->values);
  for (uint32_t i = 0; i < s->vertexCount; i++) {
    float *o = n + (size_t)v->dimension * i;
    FVector f = {o[0], o[1], o[2]};
    // A vertex in no counted triangle still has a zero sum; it gets a unit vector along z so that
    // the stored normal has length 1.
    if (!VNormalizeF(&f))
      f.x = 0, f.y = 0, f.z = 1;
    if (flip)
      f.x = -f.x, f.y = -f.y, f.z = -f.z;
    o[0] = f.x, o[1] = f.y, o[2] = f.z;
  }
}

/* TriSurfFinish: see tsurf.h. */
void TriSurfFinish(TriSurf *s) {
  // Builds in advance what would otherwise be built on first use. Call it after the last write,
  // since a later one makes caches stale again. The edge and point lists are not included and are
  // made on request.
  TriSurfBound(s);
  for (uint32_t i = 1; i < s->vectors.count; i++)
    if (VectorAt(s, i)->type == TSURF_TXUV)
      TriSurfVecGradient(s, i);
  HitIndex(s, 0);
}

uint32_t TriSurfNumVrts(TriSurf *s) { return s->vertexCount; }
uint32_t TriSurfNumTris(TriSurf *s) { return s->triangleCount; }
AVB TriSurfTriList(TriSurf *s) { return s->triangles; }

/* TriSurfEdgeList: see tsurf.h.  Raises 0x80000002. */
AVB TriSurfEdgeList(TriSurf *s) {
  if (AVB e = __atomic_load_n(&s->edges, __ATOMIC_ACQUIRE))
    return e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterCS(s->lock);
  CkptArm1(1, LeaveLockArm, s->lock);
  AVB e = s->edges;
  if (!e) {
    // Three edges per triangle, without merging: triangle (4, 7, 9) gives 4-7, 7-9 and 9-4, and an
    // edge shared by two triangles appears twice.
    e = NewIndices(2, 3 * s->triangleCount);
    uint32_t *o = IndexData(e);
    const uint32_t *t = IndexData(s->triangles);
    for (uint32_t k = 0; k < s->triangleCount; k++, o += 6) {
      o[0] = t[3 * k], o[1] = t[3 * k + 1];
      o[2] = t[3 * k + 1], o[3] = t[3 * k + 2];
      o[4] = t[3 * k + 2], o[5] = t[3 * k];
    }
    __atomic_store_n(&s->edges, e, __ATOMIC_RELEASE);
  }
  CkptEnd();
  return e;
}

AVB TriSurfPointList(TriSurf *s) {
  if (AVB e = __atomic_load_n(&s->points, __ATOMIC_ACQUIRE))
    return e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterCS(s->lock);
  CkptArm1(1, LeaveLockArm, s->lock);
  AVB e = s->points;
  if (!e) {
    e = NewIndices(1, s->vertexCount);
    uint32_t *o = IndexData(e);
    for (uint32_t i = 0; i < s->vertexCount; i++)
      o[i] = i;
    __atomic_store_n(&s->points, e, __ATOMIC_RELEASE);
  }
  CkptEnd();
  return e;
}

const char *TriSurfGetTag(TriSurf *s, uint32_t type) {
  TriTag *t = FindTag(s, type);
  return t ? t->text : NULL;
}

/* TriSurfSetTag: see tsurf.h.  Raises 0x80000002 with the tags unchanged. */
void TriSurfSetTag(TriSurf *s, uint32_t type, const char *text) {
  if (TriTag *t = FindTag(s, type)) {
    if (!StringSwap(&t->text, text))
      CkptRecover(KXe_OUTOFMEMORY);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TriTag *t = (TriTag *)StdAlloc(sizeof *t);
  CkptArm2PS(0, StdFreeArm, t, sizeof *t);
  t->type = type;
  t->text = StringCopy(text);
  CkptEnd();
  // Linked only when complete, so a raise above cannot leave a partial tag in the list. Adding at
  // the tail makes the index order the order in which the types were first set.
  AddTail(&s->tags, &t->node);
}

uint32_t TriSurfTagCount(TriSurf *s) { return (uint32_t)EListCount(&s->tags); }

const char *TriSurfTagByIndex(TriSurf *s, uint32_t index, uint32_t *type) {
  TriTag *t = (TriTag *)EListByIndex(&s->tags, (int32_t)index);
  if (!t)
    return NULL;
  if (type)
    *type = t->type;
  return t->text;
}

/* TriSurfBound: see tsurf.h.  A stale bound is made under the surface's lock. */
const BBox *TriSurfBound(TriSurf *s) {
  // For a surface without vertices the box is whatever the record holds, so callers must test
  // vertexCount, as TriGroupBound does. The returned pointer is into the record, and a later
  // rebuild overwrites its contents.
  if (LoadAcquire(&s->boundValid) || !s->vertexCount)
    return &s->bound;
  MTEnterCS(s->lock);
  if (!s->boundValid) {
    ComputeBound(s);
    StoreRelease(&s->boundValid, 1);
  }
  MTLeaveCS(s->lock);
  return &s->bound;
}

uint32_t TriSurfXfrmBound(TriSurf *s, const Matrix4 *m, BBox *box) {
  if (!s->vertexCount)
    return 0;
  if (!m || Matrix4IsIdent(m)) {
    *box = *TriSurfBound(s);
    return s->vertexCount;
  }
  const float *p = FloatData(VectorAt(s, 0)->values);
  BBox b;
  // Transforming each vertex gives the tight box; transforming the corners of the old box could
  // give a larger one. Points all round a unit circle turned by 45 degrees still reach 1, the
  // corners of their square about 1.41.
  for (uint32_t i = 0; i < s->vertexCount; i++) {
    FVector q = {p[3 * i], p[3 * i + 1], p[3 * i + 2]}, r;
    Matrix4MultiplyF(&r, m, &q);
    if (i == 0)
      BBoxInitF(&b, &r);
    else
      BBoxExpandF(&b, &r);
  }
  BBoxSetExtent(&b);
  *box = b;
  return s->vertexCount;
}

uint32_t TriSurfNumVectors(TriSurf *s) { return s->vectors.count; }
// The index is not checked in these accessors: it must be below TriSurfNumVectors.
uint32_t TriSurfVecType(TriSurf *s, uint32_t i) { return VectorAt(s, i)->type; }
const char *TriSurfVecName(TriSurf *s, uint32_t i) { return VectorAt(s, i)->name; }
uint32_t TriSurfVecDimension(TriSurf *s, uint32_t i) { return VectorAt(s, i)->dimension; }
AVB TriSurfVector(TriSurf *s, uint32_t i) { return VectorAt(s, i)->values; }
float *TriSurfVectorData(TriSurf *s, uint32_t i) { return FloatData(VectorAt(s, i)->values); }
uint32_t *TriSurfTriangleData(TriSurf *s) { return IndexData(s->triangles); }

int32_t TriSurfLookupVec(TriSurf *s, uint32_t type, const char *name) {
  for (uint32_t i = 0; i < s->vectors.count; i++) {
    TriVector *v = VectorAt(s, i);
    // Both type and name have to match, and a null name matches nothing, not even a vector with an
    // empty name.
    if (v->type == type && name && strcmp(v->name, name) == 0)
      return (int32_t)i;
  }
  return -1;
}

const char *TriSurfFirstUV(TriSurf *s) {
  for (uint32_t i = 0; i < s->vectors.count; i++)
    if (VectorAt(s, i)->type == TSURF_TXUV)
      return VectorAt(s, i)->name;
  return NULL;
}

/* TriSurfVecGradient: see tsurf.h.  Built under the surface's lock; raises 0x80000002. */
AVB TriSurfVecGradient(TriSurf *s, uint32_t index) {
  TriVector *v = VectorAt(s, index);
  if (v->type != TSURF_TXUV)
    return NULL;
  if (AVB g = __atomic_load_n(&v->gradient, __ATOMIC_ACQUIRE))
    return g;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterCS(s->lock);
  CkptArm1(1, LeaveLockArm, s->lock);
  // Tested again under the lock, as another thread may have built it meanwhile. If BuildGradient
  // raises, it frees its own buffer and passes the failure to this checkpoint, whose arm leaves
  // the lock.
  if (!v->gradient)
    BuildGradient(s, v);
  CkptEnd();
  return v->gradient;
}

/* TriSurfTransform: see tsurf.h. */
KxResult TriSurfTransform(TriSurf *s, const Matrix4 *m) {
  if (!s || !m)
    return KXe_BADARG;
  float *p = FloatData(VectorAt(s, 0)->values);
  for (uint32_t i = 0; i < s->vertexCount; i++) {
    FVector q = {p[3 * i], p[3 * i + 1], p[3 * i + 2]}, r;
    Matrix4MultiplyF(&r, m, &q);
    p[3 * i] = r.x, p[3 * i + 1] = r.y, p[3 * i + 2] = r.z;
  }
  for (uint32_t k = 1; k < s->vectors.count; k++) {
    TriVector *v = VectorAt(s, k);
    if (v->type != TSURF_NORM || v->dimension < 3)
      continue;
    /* Row vectors: n' = n (A^-1)^T with A the upper 3 x 3 block. */
    const double(*a)[4] = m->m;
    // With a scale of 2 in x the cofactors are diag(1, 2, 2): normal (1, 1, 0) becomes (1, 2, 0),
    // which stays perpendicular to the stretched surface, whereas the plain matrix would give (2,
    // 1, 0). Nothing is divided by the determinant, so it may be 0.
    double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1], c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2],
           c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    double c10 = a[0][2] * a[2][1] - a[0][1] * a[2][2], c11 = a[0][0] * a[2][2] - a[0][2] * a[2][0],
           c12 = a[0][1] * a[2][0] - a[0][0] * a[2][1];
    double c20 = a[0][1] * a[1][2] - a[0][2] * a[1][1], c21 = a[0][2] * a[1][0] - a[0][0] * a[1][2],
           c22 = a[0][0] * a[1][1] - a[0][1] * a[1][0];
    /* (A^-1)^T = cofactor matrix / det; n' = n C / det, and the scale goes with the normalising. */
    float *n = FloatData(v->values);
    for (uint32_t i = 0; i < s->vertexCount; i++) {
      float *o = n + (size_t)v->dimension * i;
      double x = o[0], y = o[1], z = o[2];
      FVector f = {(float)(x * c00 + y * c10 + z * c20), (float)(x * c01 + y * c11 + z * c21),
                   (float)(x * c02 + y * c12 + z * c22)};
      double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
      // The cofactors carry the sign of the determinant. Mirroring in x has det = -1 and cofactors
      // diag(1, -1, -1), so normal (1, 0, 0) comes out unchanged until the negation makes it (-1,
      // 0, 0).
      if (det < 0)
        f.x = -f.x, f.y = -f.y, f.z = -f.z;
      // A normal that the matrix reduces to nothing keeps its old value.
      if (VNormalizeF(&f))
        o[0] = f.x, o[1] = f.y, o[2] = f.z;
    }
    break;
  }
  // Positions were written directly, not through TriSurfVectorWrite, so the bound and hit index
  // must be marked stale here.
  TriSurf_Touch(s);
  return 0;
}

/* ---- Groups ------------------------------------------------------------------------------ */

TriGroup *TriGroupCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TriGroup *g = (TriGroup *)StdAlloc(sizeof *g);
  CkptArm1(0, FreeGroupArm, g);
  g->object = XObjectAllocate("trigroup", g, gTriGroupIID);
  if (!g->object)
    CkptRecover(kAbsent);
  CkptEnd();
  return g;
}

void TriGroupDestroy(TriGroup *g) {
  if (g)
    XObjectRelease(g->object);
}

TriSurf *TriGroupAddSurf(TriGroup *g) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TriSurf *s = TriSurfCreate();
  CkptArm1(0, (CkptFn1)TriSurfDestroy, s);
  OrdAppend(&g->surfaces, s);
  CkptEnd();
  return s;
}

void TriGroupClear(TriGroup *g) {
  for (uint32_t i = 0; i < g->surfaces.count; i++)
    XObjectRelease(((TriSurf *)g->surfaces.elements[i])->object);
  OrdFree(&g->surfaces);
  AVBDestroy(g->boxVertices);
  g->boxVertices = NULL;
  g->vertexTotal = 0;
}

int32_t TriGroupCount(TriGroup *g) { return g ? (int32_t)g->surfaces.count : 0; }

TriSurf *TriGroupByIndex(TriGroup *g, int32_t index) {
  if (!g || index < 0 || (uint32_t)index >= g->surfaces.count)
    return NULL;
  return (TriSurf *)g->surfaces.elements[index];
}

uint32_t TriGroupBound(TriGroup *g, BBox *box) {
  // vertexTotal is both the result and the mark that bound is filled in. A group without vertices
  // stays at 0 and is walked again each time.
  if (!g->vertexTotal) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < g->surfaces.count; i++) {
      TriSurf *s = (TriSurf *)g->surfaces.elements[i];
      const BBox *b = TriSurfBound(s);
      if (!s->vertexCount)
        continue;
      // The first surface with vertices replaces the box, so nothing left over from an earlier one
      // is merged in. Surfaces without vertices are skipped, as their box means nothing.
      if (!total)
        g->bound = *b;
      else
        BBoxUnifon(&g->bound, b);
      total += s->vertexCount;
    }
    BBoxSetExtent(&g->bound);
    g->vertexTotal = total;
  }
  if (g->vertexTotal && box)
    *box = g->bound;
  return g->vertexTotal;
}

uint32_t TriGroupXfrmBound(TriGroup *g, const Matrix4 *m, BBox *box) {
  if (!g)
    return 0;
  uint32_t total = 0;
  BBox u;
  for (uint32_t i = 0; i < g->surfaces.count; i++) {
    BBox b;
    uint32_t n = TriSurfXfrmBound((TriSurf *)g->surfaces.elements[i], m, &b);
    if (!n)
      continue;
    if (!total)
      u = b;
    else
      BBoxUnifon(&u, &b);
    total += n;
  }
  if (total) {
    BBoxSetExtent(&u);
    *box = u;
  }
  return total;
}

AVB TriGroupBoxAVB(TriGroup *g, AVB *edges) {
  if (!g->boxVertices) {
    BBox b;
    // TriGroupBound leaves b alone when there are no vertices, so the zeros give such a group a
    // box collapsed at the origin.
    memset(&b, 0, sizeof b);
    TriGroupBound(g, &b);
    g->boxVertices = BBoxVertexAVB(&b, NULL, AVB_CLASS_HYBRID);
  }
  // The edge buffer does not depend on the box, so one serves all groups. Callers must not destroy
  // either buffer: the group frees its vertices and TriSurf_FreeBoxEdges the edges.
  if (edges) {
    if (!gBoxEdges)
      gBoxEdges = BBoxEdgeAVB(AVB_CLASS_HYBRID);
    *edges = gBoxEdges;
  }
  return g->boxVertices;
}

XObject TriGroupToExport(TriGroup *g) { return g ? XObjectAddRef(g->object) : NULL; }
// Returns the object without adding a reference, unlike TriGroupToExport, so the count stays as it
// was.
XObject TriGroupToExportOwned(TriGroup *g) { return g ? g->object : NULL; }

TriGroup *TriGroupFromExport(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, "trigroup") == 0 ? (TriGroup *)XObjectCastTrans(object) : NULL;
}

/*
** TriSurfMeshBin: see tsurf.h.  Takes a surface and an item; the item's
** mesh bin whose tags equal the surface's (made when missing), null for a
** null surface or item or when the bin cannot be had.
*/
MeshBin *TriSurfMeshBin(TriSurf *s, CineItem *item) {
  return s && item ? MeshBinLookupObj(item, s->object) : NULL;
}
