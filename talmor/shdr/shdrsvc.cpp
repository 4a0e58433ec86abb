/*
** The component objects of the shading unit: the shading utility on
** "global" (Fresnel and blend functions, random numbers and 2D samples of
** the calling bucket, ray roulette, sample clouds and shader accessors),
** the shader accessor "acc.shader" (the shader-tree layers that apply to
** an item or a polygon, walked by a visitor) and the sample cloud
** "sample.cloud" (shading elements a client makes at points of a render
** surface, found again by position or box and interpolated).
**
** Sample vectors reach these methods as their exported objects.  A sample
** cloud's octree is read and extended only under the unit lock, which is
** taken holding no other lock; the client's callbacks run under it and
** never re-enter the cloud.  A lookup whose vertices all have their
** elements already reads them without the lock, from a table by exact
** position that only the lock's holder fills (published with release).
*/
#include <math.h>
#include <string.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/octree.h>
#include <brevik/ord.h>

#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "../rndr/geocache_private.h"
#include "shdrint.h"

#define VISITOR_IID_TEXT "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
#define FAILURE_BIT      0x80000000u

/* The sample vector behind an exported sample object, or null. */
static GV *SampleOf(XObject sample) { return sample ? (GV *)XObjectCastTrans(sample) : NULL; }

/* The item behind an exported item object, or null. */
static CineItem *ItemOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && !strcmp(type, "item") ? (CineItem *)XObjectCastTrans(object) : NULL;
}

static void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* ---- Shader accessors ------------------------------------------------------------------------- */

/* An accessor: the layers that apply to its item (or polygon), each once, in mesh-bin order; the
   layer and index a walk is at. */
typedef struct ShaderAccessor {
  CineItem *layer;   /* null before the first walk */
  int32_t index;     /* -1 before the first walk */
  uint32_t word;
  Polygon *polygon;  /* null for a whole item */
  CineItem *item;
  Ord layers;
  Ord sorted;        /* the same layers by address, to keep each once */
} ShaderAccessor;

static ShaderAccessor *AccessorOf(XObject self) { return (ShaderAccessor *)XObjectCastTrans(self); }

/* ShdrAccessorRef: see shdrint.h. */
void ShdrAccessorRef(void *data, int32_t first) {
  ShaderAccessor *a = (ShaderAccessor *)data;
  if (first || !a)
    return;
  OrdFree(&a->layers);
  OrdFree(&a->sorted);
  FreeHeap(a, sizeof *a);
}

/* ShaderAccessorCreate: see shdrint.h. */
XObject ShaderAccessorCreate(void *item) {
  ShaderAccessor *a = (ShaderAccessor *)StdAlloc(sizeof *a);
  if (!a)
    return NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(a, sizeof *a);
    CkptPropagate();
    return NULL;
  }
  memset(a, 0, sizeof *a);
  OrdInit(&a->layers);
  OrdInit(&a->sorted);
  a->index = -1;
  a->item = (CineItem *)item;
  XObject obj = XObjectAllocate("acc.shader", a, NULL);
  CkptEnd();
  return obj;
}

/* Appends the layer unless the accessor has it.  Raises out of memory. */
static int32_t AddLayer(void *data, CineItem *layer) {
  ShaderAccessor *a = (ShaderAccessor *)data;
  uint32_t lo = 0, hi = a->sorted.count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if ((uintptr_t)a->sorted.elements[mid] < (uintptr_t)layer)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < a->sorted.count && a->sorted.elements[lo] == layer)
    return 0;
  OrdAppend(&a->layers, layer);
  OrdInsertX(&a->sorted, layer, (int)lo);
  return 0;
}

/* ShaderAccessorAddLayer: see shdrint.h. */
void ShaderAccessorAddLayer(XObject accessor, CineItem *layer) {
  if (accessor && layer)
    AddLayer(AccessorOf(accessor), layer);
}

typedef struct BinWalk {
  ShaderAccessor *accessor;
} BinWalk;

static int32_t AddBinLayers(void *data, MeshBin *bin) {
  ShaderAccessor *a = ((BinWalk *)data)->accessor;
  MeshBinEnumerateLayers(bin, a->item, AddLayer, a);
  return 0;
}

/* The "shader" interface: walk, spawn, item. */
typedef KxResult (*VisitFn)(XObject visitor);

static KxResult AccWalk(XObject self, XObject visitor) {
  ShaderAccessor *a = AccessorOf(self);
  XObject v = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  v = XObjectMorph(visitor, GUIDLookup(VISITOR_IID_TEXT));
  CkptArm1(1, ReleaseArm, v);
  a->word = 0;
  for (uint32_t i = 0; i < a->layers.count; i++) {
    a->layer = (CineItem *)a->layers.elements[i];
    a->index = (int32_t)i;
    if ((uint32_t)XCOM_METHOD(v, 3, VisitFn)(v) & FAILURE_BIT)
      break;
  }
  CkptEnd();
  return (KxResult)a->word;
}

static KxResult AccSpawn(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  const ShaderAccessor *a = AccessorOf(self);
  XObject made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  made = ShaderAccessorCreate(a->item);
  CkptArm1(0, ReleaseArm, made);
  ShaderAccessor *copy = AccessorOf(made);
  copy->layer = a->layer, copy->index = a->index, copy->polygon = a->polygon, copy->word = a->word;
  OrdCopy(&copy->layers, &a->layers);
  OrdCopy(&copy->sorted, &a->sorted);
  CkptEnd();
  *out = made;
  return 0;
}

static KxResult AccItem(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  const ShaderAccessor *a = AccessorOf(self);
  *out = NULL;
  if (!a->layer)
    return (KxResult)FAILURE_BIT;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineItemToExport(a->layer);
  CkptEnd();
  return 0;
}

static XCOMMethod gAccessorMethods[6] = {NULL, NULL, NULL, (XCOMMethod)AccWalk, (XCOMMethod)AccSpawn,
                                         (XCOMMethod)AccItem};

/* ---- Sample clouds -------------------------------------------------------------------------------- */

/* An element made at a vertex, with the bits of the position it was made for. */
typedef struct CloudVertex {
  float key[3];
  SampleCloudElement *element; /* null when the making failed */
} CloudVertex;

/* The cloud's vertices by exact position: open addressing over mask + 1 slots, at most half
   full, read without the lock; the lock's holder stores into empty slots with release, and a
   fuller table is replaced by one twice its size (the old kept for readers still in it). */
typedef struct CloudVertexTable {
  uint32_t mask;
  CloudVertex *slot[1]; /* mask + 1 of them */
} CloudVertexTable;

typedef struct SampleCloud {
  XObject client;           /* the element interface, one reference */
  BoxTree *boxTree;
  Octree *octree;           /* the vertices' CloudVertex records by position */
  CloudVertexTable *vertexTable; /* the same by exact position (loaded with acquire), or null */
  uint32_t vertexCount;     /* in the table */
  Ord vertices;             /* every CloudVertex, freed with the cloud */
  Ord tables;               /* every CloudVertexTable, freed with the cloud */
  SurfaceCloud *surfaceCloud; /* made by the first build */
  Ord elements;             /* in order of making: what the visits walk */
  int32_t count;
  Ord vertexElements;       /* made for lookups at vertices alone, freed with the cloud */
  XObject buildSample;      /* the sample of the build running */
} SampleCloud;

/* The client's operations after its three system slots. */
typedef KxResult (*ClientWeightFn)(XObject self, XObject sample, const float point[12], float *weight);
typedef KxResult (*ClientCreateFn)(XObject self, XObject sample, XObject *element);
typedef void (*ClientFreeFn)(XObject self, SampleCloudElement *element);
typedef KxResult (*ClientEvaluateFn)(XObject self, XObject sample, XObject element, const float values[12],
                                     float *radius);
typedef KxResult (*ClientVisitFn)(XObject self, void *data, const float position[3], XObject element);
typedef KxResult (*ClientInterpolateFn)(XObject self, void *data, XObject *elements, const float *weights,
                                        int32_t count, void *out);
enum { CLIENT_WEIGHT = 3, CLIENT_CREATE, CLIENT_FREE, CLIENT_EVALUATE, CLIENT_VISIT, CLIENT_INTERPOLATE };

static SampleCloud *CloudOf(XObject self) { return (SampleCloud *)XObjectCastTrans(self); }

static float *ElementBox(void *, const void *element, float scratch[6]) {
  const SampleCloudElement *e = (const SampleCloudElement *)element;
  for (int k = 0; k < 3; k++) {
    scratch[k] = e->position[k] - e->radius;
    scratch[3 + k] = e->position[k] + e->radius;
  }
  return scratch;
}

static size_t TableBytes(uint32_t mask) {
  return sizeof(CloudVertexTable) + (size_t)mask * sizeof(CloudVertex *);
}

static void FreeElement(SampleCloud *c, SampleCloudElement *e) {
  XCOM_METHOD(c->client, CLIENT_FREE, ClientFreeFn)(c->client, e);
  FreeHeap(e, sizeof *e);
}

/* ShdrSampleCloudRef: see shdrint.h. */
void ShdrSampleCloudRef(void *data, int32_t first) {
  SampleCloud *c = (SampleCloud *)data;
  if (first || !c)
    return;
  if (c->surfaceCloud)
    SurfaceCloudDestroy(c->surfaceCloud);
  BoxTreeDestroy(c->boxTree);
  OctreeDestroy(c->octree);
  for (uint32_t i = 0; c->client && i < c->elements.count; i++)
    FreeElement(c, (SampleCloudElement *)c->elements.elements[i]);
  for (uint32_t i = 0; c->client && i < c->vertexElements.count; i++)
    FreeElement(c, (SampleCloudElement *)c->vertexElements.elements[i]);
  OrdFree(&c->elements);
  OrdFree(&c->vertexElements);
  for (uint32_t i = 0; i < c->vertices.count; i++)
    FreeHeap(c->vertices.elements[i], sizeof(CloudVertex));
  for (uint32_t i = 0; i < c->tables.count; i++)
    FreeHeap(c->tables.elements[i], TableBytes(((CloudVertexTable *)c->tables.elements[i])->mask));
  OrdFree(&c->vertices);
  OrdFree(&c->tables);
  if (c->client)
    XObjectRelease(c->client);
  FreeHeap(c, sizeof *c);
}

static void FreeCloudArm(void *data) { ShdrSampleCloudRef(data, 0); }

/* SampleCloudAllocate: see shdr.h. */
XObject SampleCloudAllocate(XObject client) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SampleCloud *c = (SampleCloud *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  OrdInit(&c->elements);
  OrdInit(&c->vertexElements);
  OrdInit(&c->vertices);
  OrdInit(&c->tables);
  CkptArm1(0, FreeCloudArm, c);
  c->boxTree = BoxTreeCreate(c, ElementBox);
  c->octree = OctreeCreate(16, NULL);
  if (client)
    c->client = XObjectAddRef(client);
  XObject cloud = XObjectAllocate("sample.cloud", c, GUIDLookup("samplecloud"));
  if (!cloud)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return cloud;
}

/* A failed element: the client frees what it made, then the record goes. */
static void DropElementArm(void *cloud, void *element) {
  SampleCloud *c = (SampleCloud *)cloud;
  SampleCloudElement *e = (SampleCloudElement *)element;
  if (e->element)
    XCOM_METHOD(c->client, CLIENT_FREE, ClientFreeFn)(c->client, e);
  FreeHeap(e, sizeof *e);
}

/*
** A new element through the client, evaluated at the four vectors (12
** floats: world and object position, normal, velocity), kept on list (the
** cloud's elements also go into the box tree).  In a frame of its own, so
** that an element kept is never dropped by a later failure.  Raises; the
** element is freed then.
*/
static SampleCloudElement *NewElement(SampleCloud *c, XObject sample, const float values[12], Ord *list) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SampleCloudElement *e = (SampleCloudElement *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  CkptArm2(0, DropElementArm, c, e);
  memcpy(e->position, values, sizeof e->position);
  KxResult code = XCOM_METHOD(c->client, CLIENT_CREATE, ClientCreateFn)(c->client, sample, &e->element);
  if (code < 0)
    CkptRecover(code);
  code = XCOM_METHOD(c->client, CLIENT_EVALUATE, ClientEvaluateFn)(c->client, sample, e->element, values, &e->radius);
  if (code < 0)
    CkptRecover(code);
  OrdAppend(list, e);
  if (list == &c->elements) {
    c->count++;
    BoxTreeAddElement(c->boxTree, e);
  }
  CkptEnd();
  return e;
}

/* The surface cloud's callbacks. */
static float PointWeight(void *user, const float data[]) {
  SampleCloud *c = (SampleCloud *)user;
  float weight = 1.0f;
  XCOM_METHOD(c->client, CLIENT_WEIGHT, ClientWeightFn)(c->client, c->buildSample, data, &weight);
  return weight;
}

static int32_t AddPoint(void *user, const double data[]) {
  SampleCloud *c = (SampleCloud *)user;
  float values[12];
  for (int k = 0; k < 12; k++)
    values[k] = (float)data[k];
  NewElement(c, c->buildSample, values, &c->elements);
  return 0;
}

/* The four vectors of a vertex of the surface: world position, object position, normal, motion. */
static void VertexValues(const GeoSurface *s, const GeoVert *v, float out[12]) {
  for (int k = 0; k < 3; k++) {
    out[3 + k] = v->pos[k];
    out[6 + k] = v->normal[k];
    out[9 + k] = v->motion ? v->motion[k] : 0.0f;
  }
  if (s && (s->flags0 & GEOf0_HAS_XFRM)) {
    for (int r = 0; r < 3; r++)
      out[r] = (float)(s->xfrm0.m[r][0] * v->pos[0] + s->xfrm0.m[r][1] * v->pos[1] + s->xfrm0.m[r][2] * v->pos[2] +
                       s->pos0[r]);
  } else {
    memcpy(out, v->pos, sizeof v->pos);
  }
}

/* 1: build (sample, user data, distance d, distance c, seed). */
static KxResult CloudBuild(XObject self, XObject sample, void *data, float d, float cDistance, int32_t seed) {
  (void)data;
  SampleCloud *c = CloudOf(self);
  if (c->surfaceCloud)
    return 0;
  GV *v = SampleOf(sample);
  const SVPktGeometry *geometry = v ? SVGeometryPacket(v) : NULL;
  GeoSurface *surface = geometry ? geometry->surface : NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  c->surfaceCloud = SurfaceCloudCreate(12, 3, cDistance, d, PointWeight, AddPoint, c);
  SurfaceCloudSetSeed(c->surfaceCloud, seed);
  c->buildSample = sample;
  if (surface && GeoSurfaceValidate(surface)) {
    for (GeoSegment *s = (GeoSegment *)surface->segments; s; s = s->next)
      for (GeoPoly *p = s->firstPoly; p; p = p->next) {
        if (!p->v[0] || !p->v[1] || !p->v[2] || p->v[0] == p->v[2])
          continue;
        float corner[3][12];
        for (int i = 0; i < 3; i++)
          VertexValues(surface, p->v[i], corner[i]);
        SurfaceCloudTriangle(c->surfaceCloud, corner[0], corner[1], corner[2]);
      }
  }
  c->buildSample = NULL;
  CkptEnd();
  return 0;
}

static KxResult CloudNotImplemented(XObject) { return KXe_NOTIMPL; }

/* 3: add (sample, user data): an element at the sample. */
static KxResult CloudAdd(XObject self, XObject sample, void *data) {
  (void)data;
  SampleCloud *c = CloudOf(self);
  GV *v = SampleOf(sample);
  if (!v || !c->client)
    return KXe_BADARG;
  const SVPktPosition *pos = SVPositionPacket(v);
  const float *n = SVSurfNormalPacket(v)->wNorm;
  float values[12];
  for (int k = 0; k < 3; k++) {
    values[k] = (float)pos->wPos[k];
    values[3 + k] = (float)pos->oPos[k];
    values[6 + k] = n[k];
    values[9 + k] = (float)pos->wVel[k];
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  NewElement(c, sample, values, &c->elements);
  CkptEnd();
  return 0;
}

static void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

static uint32_t PositionHash(const float p[3]) {
  uint32_t w[3];
  memcpy(w, p, sizeof w);
  uint32_t h = w[0] * 0x9E3779B1u ^ w[1] * 0x85EBCA77u ^ w[2] * 0xC2B2AE3Du;
  return h ^ (h >> 16);
}

/* The element made for exactly this position, read without the lock; null when none is known. */
static SampleCloudElement *KnownElement(SampleCloud *c, const float p[3]) {
  const CloudVertexTable *t = __atomic_load_n(&c->vertexTable, __ATOMIC_ACQUIRE);
  if (!t)
    return NULL;
  for (uint32_t i = PositionHash(p) & t->mask;; i = (i + 1) & t->mask) {
    const CloudVertex *v = __atomic_load_n(&t->slot[i], __ATOMIC_ACQUIRE);
    if (!v)
      return NULL;
    if (!memcmp(v->key, p, sizeof v->key))
      return v->element;
  }
}

static void FreeTableArm(void *t) { FreeHeap(t, TableBytes(((CloudVertexTable *)t)->mask)); }

/* Under the unit lock: v (made, its element set) in the table, which grows first when it would
   be over half full.  Raises 0x80000002 (v is then left out). */
/* An empty table of mask + 1 slots on the cloud's list.  Raises 0x80000002 (nothing kept). */
static CloudVertexTable *NewTable(SampleCloud *c, uint32_t mask) {
  CloudVertexTable *t = (CloudVertexTable *)StdAlloc(TableBytes(mask));
  memset(t, 0, TableBytes(mask));
  t->mask = mask;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeTableArm, t);
  OrdAppend(&c->tables, t);
  CkptEnd();
  return t;
}

static void Publish(SampleCloud *c, CloudVertex *v) {
  CloudVertexTable *t = c->vertexTable;
  if (!t || 2 * (c->vertexCount + 1) > t->mask + 1) {
    const uint32_t mask = t ? 2 * t->mask + 1 : 255;
    CloudVertexTable *bigger = NewTable(c, mask);
    for (uint32_t i = 0; t && i <= t->mask; i++) {
      CloudVertex *old = t->slot[i];
      if (!old)
        continue;
      uint32_t j = PositionHash(old->key) & mask;
      while (bigger->slot[j])
        j = (j + 1) & mask;
      bigger->slot[j] = old;
    }
    __atomic_store_n(&c->vertexTable, bigger, __ATOMIC_RELEASE);
    t = bigger;
  }
  uint32_t i = PositionHash(v->key) & t->mask;
  for (; t->slot[i]; i = (i + 1) & t->mask)
    if (!memcmp(t->slot[i]->key, v->key, sizeof v->key))
      return;
  __atomic_store_n(&t->slot[i], v, __ATOMIC_RELEASE);
  c->vertexCount++;
}

static void FreeVertexArm(void *v) { FreeHeap(v, sizeof(CloudVertex)); }

/* The element at a vertex, made (by the client, or by the distributor's path) and put in the
   octree and the table when there is none.  Under the unit lock.  Raises. */
static SampleCloudElement *VertexElement(SampleCloud *c, XObject sample, const GeoSurface *s, const GeoVert *vert,
                                         int32_t distributor) {
  const FVector key = {vert->pos[0], vert->pos[1], vert->pos[2]};
  const CloudVertex *known = (const CloudVertex *)OctreeFind(c->octree, &key);
  if (known)
    return known->element;
  CloudVertex *v = (CloudVertex *)StdAlloc(sizeof *v);
  memset(v, 0, sizeof *v);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeVertexArm, v);
  OrdAppend(&c->vertices, v); /* from here the cloud frees it */
  CkptEnd();
  memcpy(v->key, vert->pos, sizeof v->key);
  float values[12];
  VertexValues(s, vert, values);
  v->element = NewElement(c, sample, values, distributor ? &c->elements : &c->vertexElements);
  OctreeAddPoint(c->octree, &key, v);
  if (CKPT_BEGIN()) {
    KxResult code; /* left out of the table: lookups find it under the lock */
    CkptSuckCode(&code);
    return v->element;
  }
  Publish(c, v);
  CkptEnd();
  return v->element;
}

/* 4: lookup (sample, user data, distributor path, fill surface, out). */
static KxResult CloudLookup(XObject self, XObject sample, void *data, int32_t distributor, int32_t fill, void *out) {
  SampleCloud *c = CloudOf(self);
  GV *v = SampleOf(sample);
  const SVPktGeometry *geometry = v ? SVGeometryPacket(v) : NULL;
  if (!geometry || !geometry->vertices[0] || !c->client)
    return (KxResult)0x80000003;
  const GeoSurface *surface = geometry->surface;
  int32_t n = 0;
  while (n < 3 && geometry->vertices[n])
    n++;
  XObject elements[3];
  float weights[3];
  /* Every vertex's element made already: read without the lock. */
  int32_t known = 0;
  for (; known < n; known++) {
    const SampleCloudElement *e = KnownElement(c, ((const GeoVert *)geometry->vertices[known])->pos);
    if (!e)
      break;
    elements[known] = e->element;
    weights[known] = geometry->weights[known];
  }
  if (known == n) {
    XCOM_METHOD(c->client, CLIENT_INTERPOLATE, ClientInterpolateFn)(c->client, data, elements, weights, n, out);
    return 0;
  }
  MTLock lock = ShdrUnitLock();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (lock) {
    MTLockLock(lock);
    CkptArm1(1, UnlockArm, lock);
  }
  const GeoVert *first = (const GeoVert *)geometry->vertices[0];
  const FVector key = {first->pos[0], first->pos[1], first->pos[2]};
  if (fill && surface && !OctreeFind(c->octree, &key))
    for (GeoSegment *s = (GeoSegment *)surface->segments; s; s = s->next)
      for (GeoVert *vert = s->firstVert; vert; vert = vert->next)
        VertexElement(c, sample, surface, vert, distributor);
  for (int32_t i = 0; i < n; i++) {
    elements[i] = VertexElement(c, sample, surface, (const GeoVert *)geometry->vertices[i], distributor)->element;
    weights[i] = geometry->weights[i];
  }
  CkptEnd(); /* leaves the lock */
  XCOM_METHOD(c->client, CLIENT_INTERPOLATE, ClientInterpolateFn)(c->client, data, elements, weights, n, out);
  return 0;
}

/* 5: visit all (user data). */
static KxResult CloudVisitAll(XObject self, void *data) {
  SampleCloud *c = CloudOf(self);
  for (uint32_t i = 0; c->client && i < c->elements.count; i++) {
    const SampleCloudElement *e = (const SampleCloudElement *)c->elements.elements[i];
    XCOM_METHOD(c->client, CLIENT_VISIT, ClientVisitFn)(c->client, data, e->position, e->element);
  }
  return 0;
}

typedef struct BoxVisit {
  SampleCloud *cloud;
  void *data;
  const double *box;
  Ord hits;
} BoxVisit;

static int VisitOctreePoint(void *user, const FVector *, void *vertex) {
  BoxVisit *b = (BoxVisit *)user;
  const SampleCloudElement *e = ((const CloudVertex *)vertex)->element;
  XCOM_METHOD(b->cloud->client, CLIENT_VISIT, ClientVisitFn)(b->cloud->client, b->data, e->position, e->element);
  return 0;
}

static int32_t Overlaps(const void *a, const float box[6]) {
  const double *q = ((const BoxVisit *)a)->box;
  for (int k = 0; k < 3; k++)
    if (box[k] > q[3 + k] || box[3 + k] < q[k])
      return 0;
  return 1;
}

static int32_t CollectHit(void *a, const void *element) {
  OrdAppend(&((BoxVisit *)a)->hits, (void *)element);
  return 0;
}

static void FreeHitsArm(void *b) { OrdFree(&((BoxVisit *)b)->hits); }

/* 6: visit box (box, user data): the octree's elements inside the box under the lock, then the box
   tree's elements whose boxes meet it, collected under the lock and visited after it. */
static KxResult CloudVisitBox(XObject self, const double box[6], void *data) {
  SampleCloud *c = CloudOf(self);
  if (!box || !c->client)
    return KXe_BADARG;
  BoxVisit b = {c, data, box, {NULL, 0, 0}};
  OrdInit(&b.hits);
  MTLock lock = ShdrUnitLock();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, FreeHitsArm, &b);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (lock) {
    MTLockLock(lock);
    CkptArm1(1, UnlockArm, lock);
  }
  OctreeScanBBox(c->octree, box, VisitOctreePoint, &b);
  BoxTreeEnumerate(c->boxTree, &b, Overlaps, CollectHit);
  CkptEnd(); /* leaves the lock */
  for (uint32_t i = 0; i < b.hits.count; i++) {
    const SampleCloudElement *e = (const SampleCloudElement *)b.hits.elements[i];
    XCOM_METHOD(c->client, CLIENT_VISIT, ClientVisitFn)(c->client, data, e->position, e->element);
  }
  CkptEnd();
  return 0;
}

static XCOMMethod gCloudMethods[9] = {NULL,
                                      NULL,
                                      NULL,
                                      (XCOMMethod)CloudBuild,
                                      (XCOMMethod)CloudNotImplemented,
                                      (XCOMMethod)CloudAdd,
                                      (XCOMMethod)CloudLookup,
                                      (XCOMMethod)CloudVisitAll,
                                      (XCOMMethod)CloudVisitBox};

/* ---- The shading utility ------------------------------------------------------------------------- */

static float UFresnel(XObject, const float a[3], const float b[3], float r) {
  const double c = 1.0 - ((double)a[0] * b[0] + (double)a[1] * b[1] + (double)a[2] * b[2]);
  const double c2 = c * c;
  return (float)(r + (1.0 - r) * c2 * c2 * c);
}

static float UScalarBlend(XObject, float below, float layer, float opacity, int32_t mode) {
  return ScalarBlendValue(below, layer, opacity, (uint32_t)mode);
}

static void UColorBlend(XObject, float out[3], const float below[3], const float layer[3], float opacity,
                        int32_t mode) {
  ColorBlendValue(out, below, layer, opacity, (uint32_t)mode);
}

static void USquareToDisc(XObject, float *x, float *y) {
  *x = (*x + 1.0f) * 0.5f, *y = (*y + 1.0f) * 0.5f;
  SquareToCircle(x, y);
}

static KxResult USampleCloud(XObject, XObject client, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = SampleCloudAllocate(client);
  CkptEnd();
  return 0;
}

/* An accessor over the layers of the item's bins (polygon null) or of the polygon's bin. */
static KxResult MakeAccessor(CineItem *item, Polygon *polygon, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (!item)
    return KXe_BADARG;
  XObject made = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  made = ShaderAccessorCreate(item);
  CkptArm1(0, ReleaseArm, made);
  ShaderAccessor *a = AccessorOf(made);
  a->polygon = polygon;
  BinWalk walk = {a};
  if (polygon) {
    MeshBin *bin = MeshBinFromPol(item, polygon);
    if (bin)
      AddBinLayers(&walk, bin);
  } else {
    MeshBinEnumerateItem(CineItemContext(item), item, AddBinLayers, &walk, 0);
  }
  CkptEnd();
  *out = made;
  return 0;
}

static KxResult UItemAccessor(XObject, XObject item, XObject *out) { return MakeAccessor(ItemOf(item), NULL, out); }

static KxResult UPolygonAccessor(XObject, XObject item, Polygon *polygon, XObject *out) {
  return polygon ? MakeAccessor(ItemOf(item), polygon, out) : KXe_BADARG;
}

static float URoulette(XObject, XObject sample, float importance) {
  Bucket *bucket = SVGetBucket(SampleOf(sample));
  return bucket && bucket->settings ? RayImportanceRoulette(bucket, importance) : 1.0f;
}

static float URandom(XObject, XObject sample) {
  Bucket *bucket = SVGetBucket(SampleOf(sample));
  return bucket ? NextRandom(&bucket->randomState) : 0.0f;
}

static KxResult USample2D(XObject, XObject sample, float *u, float *v) {
  Bucket *bucket = SVGetBucket(SampleOf(sample));
  if (!bucket || !u || !v)
    return (KxResult)FAILURE_BIT;
  const int32_t depth = bucket->rayDepth >= 0 && bucket->rayDepth < BUCKET_DEPTHS ? bucket->rayDepth : 0;
  const uint32_t c = bucket->depthSamples[depth];
  const uint32_t s =
      depth == 1 ? 0u : 1u + (uint32_t)(15.0f * Jitter((uint32_t)bucket->pixelX, (uint32_t)bucket->pixelY, 0));
  float du, dv;
  ShadePixelOffset(bucket, &du, &dv);
  PoissonDiskOffsetSample((int32_t)(s ^ c), du, dv, u, v);
  bucket->depthSamples[depth] = (uint16_t)(c + 1);
  return 0;
}

static KxResult UAddMaterials(XObject, XObject collection) {
  XObject coll = NULL;
  Ord items, materials;
  OrdInit(&items);
  OrdInit(&materials);
  if (CKPT_BEGIN()) {
    OrdFree(&items);
    OrdFree(&materials);
    return CkptLatchCode();
  }
  coll = XObjectMorph(collection, GUIDLookup(CINE_ITEMCOLL_IID_TEXT));
  CkptArm1(1, ReleaseArm, coll);
  ItemCollectionCoalesce(collection, &items);
  if (MeshBinCollectMaterials(&items, &materials) < 0)
    CkptRecover(KXe_FAILED);
  for (uint32_t i = 0; i < materials.count; i++) {
    XObject object = CineItemToExport((CineItem *)materials.elements[i]);
    CkptArm1(1, ReleaseArm, object);
    ((const CineItemCollMethods *)coll->methods)->Add(coll, object);
  }
  CkptEnd();
  OrdFree(&items);
  OrdFree(&materials);
  return 0;
}

static XCOMMethod gServiceMethods[14] = {NULL,
                                         NULL,
                                         NULL,
                                         (XCOMMethod)UFresnel,
                                         (XCOMMethod)UScalarBlend,
                                         (XCOMMethod)UColorBlend,
                                         (XCOMMethod)USquareToDisc,
                                         (XCOMMethod)USampleCloud,
                                         (XCOMMethod)UItemAccessor,
                                         (XCOMMethod)UPolygonAccessor,
                                         (XCOMMethod)URoulette,
                                         (XCOMMethod)URandom,
                                         (XCOMMethod)USample2D,
                                         (XCOMMethod)UAddMaterials};

XCOMMethod *ShdrAccessorMethods(void) { return gAccessorMethods; }
XCOMMethod *ShdrSampleCloudMethods(void) { return gCloudMethods; }
XCOMMethod *ShdrServiceMethods(void) { return gServiceMethods; }
