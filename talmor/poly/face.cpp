/*
** The face polygon type: its per-mesh entry (the kind "face"), smoothed
** vertex normals under the material's rules, tessellation, curve segments,
** edge visibility and vertex buffers, and the exported face functions.
**
** Triangles are made once per polygon (FaceTriangulate, facetri.cpp) and
** normals once per point: both caches are read without a lock and filled
** under MeshMetaLock with a second look after taking it (the shared normals
** of a whole fill by the walk workers of the lock's holder, each point by
** one of them).  A point where
** every face agrees keeps one shared normal, any other point one normal
** node per polygon.  A large mesh's polygon values are prepared in shares
** on the pool's threads, the lists on the heap made here (PrepareListed).
**
*/
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/avb.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>
#include <brevik/workq.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kFace = POLYTYPE_FACE_CODE;
const uint32_t kPSUB = POLYTYPE_CODE('P', 'S', 'U', 'B');
const uint32_t kSUBD = POLYTYPE_CODE('S', 'U', 'B', 'D');

/* The shared list of a triangle: never freed (capacity 0). */
uint16_t gTriangle[3] = {0, 1, 2};

FaceMaterialCreateFunc gMaterialCreate;
FaceMaterialFreeFunc gMaterialFree;
FaceMaterialLookupFunc gMaterialLookup;

static_assert(sizeof(FacePolyData) == 16, "polygon value");
static_assert(sizeof(FaceVertexData) == 24, "point value");
static_assert(sizeof(FaceNormalNode) == 32, "normal node");

const float kZero[3] = {0, 0, 0};

void UnlockArm(void) { MeshMetaUnlock(NULL); }

inline uint8_t LoadFlags(const FacePolyData *d) { return __atomic_load_n(&d->flags, __ATOMIC_ACQUIRE); }

void PolygonValueFree(void *value, void *) {
  FacePolyData *d = (FacePolyData *)value;
  if (d->capacity)
    FreeHeap(d->list, sizeof(uint16_t) * d->capacity);
  d->list = NULL;
  d->capacity = 0;
}

void ClearVertex(FaceVertexData *s) {
  FaceNormalNode *r = s->nodes;
  while (r) {
    FaceNormalNode *next = r->next;
    FreeHeap(r, sizeof *r);
    r = next;
  }
  s->nodes = NULL;
  s->state = FACE_VERTEX_NONE;
}

void VertexValueFree(void *value, void *) { ClearVertex((FaceVertexData *)value); }

size_t TriangleEntries(int32_t n) { return (size_t)(3 * n - 6); }

void FreeBuffers(FaceMeshData *d) {
  if (!d->capacity)
    return;
  size_t n = (size_t)d->capacity;
  FreeHeap(d->positionBuf, sizeof(float) * 3 * n);
  FreeHeap(d->normalBuf, sizeof(float) * 3 * n);
  FreeHeap(d->weightBuf, sizeof(float) * n);
  FreeHeap(d->triangleBuf, sizeof(uint32_t) * TriangleEntries(d->capacity));
  FreeHeap(d->sourceBuf, sizeof(int32_t) * n);
  FreeHeap(d->ring, sizeof(uint32_t) * n);
  FreeHeap(d->corners, sizeof(float *) * n);
  d->capacity = 0;
}

void BufferFreeArm(void *p, size_t size) { FreeHeap(p, size); }

void *Buffer(size_t size) {
  void *p = StdAlloc(size);
  CkptArm2PS(0, BufferFreeArm, p, size);
  return p;
}

/* Grows the seven buffers to n vertices in a frame of its own (the old ones stay on failure). */
void GrowBuffers(FaceMeshData *d, int32_t n) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t k = (size_t)n;
  float *positions = (float *)Buffer(sizeof(float) * 3 * k);
  float *normals = (float *)Buffer(sizeof(float) * 3 * k);
  float *weights = (float *)Buffer(sizeof(float) * k);
  uint32_t *triangles = (uint32_t *)Buffer(sizeof(uint32_t) * TriangleEntries(n));
  int32_t *sources = (int32_t *)Buffer(sizeof(int32_t) * k);
  uint32_t *ring = (uint32_t *)Buffer(sizeof(uint32_t) * k);
  const float **corners = (const float **)StdAlloc(sizeof(float *) * k);
  FreeBuffers(d);
  d->positionBuf = positions, d->normalBuf = normals, d->weightBuf = weights;
  d->triangleBuf = triangles, d->sourceBuf = sources, d->ring = ring, d->corners = corners;
  for (int32_t i = 0; i < n; i++)
    d->weightBuf[i] = 1.0f, d->sourceBuf[i] = i;
  d->capacity = n;
  CkptEnd();
}

/* Whether the polygon's type is one of the zero-ended list's codes. */
inline int32_t OfTypes(const Polygon *p, const uint32_t *types) {
  const uint32_t code = p->type ? p->type->code : 0;
  for (const uint32_t *t = types; *t; t++)
    if (*t == code)
      return 1;
  return 0;
}

/* The sizing walk's result: the largest point count, and the listed polygons. */
struct LargestWalk {
  int32_t most;
  void *const *listed;
  uint32_t count;
};

/*
** The sizing walk over the polygons MeshEnumeratePols (mesh, 0, types)
** visits, in its order (the list in use, deleted polygons skipped unless
** the mesh is locked), in one loop: the largest point count, and when
** listing the polygons of three points or more.  While every polygon of the
** list is listed the list itself is the result (nothing written); at the
** first one left out a block of the list's size is made (armed to be freed
** at the end of the caller's frame) and takes those listed so far.  Raises
** 0x80000002.
*/
LargestWalk WalkLargest(Mesh *mesh, const uint32_t *types, int32_t listing) {
  const Ord *list = &MeshListInUse(mesh, MESH_KIND_POLYGON)->elements;
  const int32_t skipDeleted = mesh->lockCount == 0;
  void **own = NULL;
  uint32_t count = 0;
  int32_t most = 3;
  for (uint32_t i = 0; i < list->count; i++) {
    Polygon *p = (Polygon *)list->elements[i];
    int32_t listed = 0;
    if (!(skipDeleted && (p->hdr.flags & MESH_ELT_DELETED)) && OfTypes(p, types)) {
      const int32_t n = p->vertexCount;
      most = n > most ? n : most;
      listed = n >= 3;
    }
    if (!listing)
      continue;
    if (listed) {
      if (own)
        own[count] = p;
      count++;
    } else if (!own) {
      const size_t size = sizeof(void *) * list->count;
      own = (void **)StdAlloc(size);
      CkptArm2PS(1, BufferFreeArm, own, size);
      memcpy(own, list->elements, sizeof(void *) * count);
    }
  }
  return LargestWalk{most, own ? own : list->elements, count};
}

/* Prepares the value of a polygon of three points or more: its class cleared, its axis, and
** its list's room. */
void PrepareValue(FaceMeshData *d, Polygon *p, FacePolyData *e) {
  uint32_t n = MeshNumVrtInPol(p);
  const float *normal = MeshPolyGeoNormal(d->normals, p);
  uint8_t axis = 3;
  if (normal && normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2] > 0) {
    FVector v = {normal[0], normal[1], normal[2]};
    axis = (uint8_t)AxisMaxExtentF(&v);
  }
  uint8_t flags = (uint8_t)((e->flags & ~(FACE_AXIS_MASK | FACE_CLASS_MASK)) | axis);
  if (n == 3) {
    PolygonValueFree(e, NULL);
    e->list = gTriangle;
    e->capacity = 0;
    __atomic_store_n(&e->flags, (uint8_t)(flags | FACE_TRIANGLES_VALID), __ATOMIC_RELEASE);
    return;
  }
  uint32_t need = 3 * n - 6;
  if (e->capacity >= need) {
    if (!MeshMetaFast(d->mesh))
      flags &= (uint8_t)~FACE_TRIANGLES_VALID;
    __atomic_store_n(&e->flags, flags, __ATOMIC_RELEASE);
    return;
  }
  /* The shared triangle list (capacity 0) is never reallocated: a new list is made. */
  uint16_t *list = (uint16_t *)StdAlloc(sizeof(uint16_t) * need);
  FaceNoteOwn(&d->ownLists);
  PolygonValueFree(e, NULL);
  e->list = list;
  e->capacity = need;
  __atomic_store_n(&e->flags, (uint8_t)(flags & ~FACE_TRIANGLES_VALID), __ATOMIC_RELEASE);
}

/* Whether preparing the value takes or frees a list on the heap: a triangle with a list of its
** own, a larger face whose list is too small. */
int32_t ListChanges(Polygon *p, const FacePolyData *e) {
  const uint32_t n = MeshNumVrtInPol(p);
  return n == 3 ? e->capacity != 0 : e->capacity < 3 * n - 6;
}

/* Listed polygons from which the preparation is shared out over the pool, and its most shares. */
const uint32_t kSharedPrepare = 4096;
const uint32_t kMostPrepareShares = 64;

/* The listed polygons and their values, cut into shares of consecutive polygons. */
struct PrepareShares {
  FaceMeshData *d;
  Polygon *const *polygons;
  FacePolyData *const *values;
  uint32_t count, shares;
  uint32_t left[kMostPrepareShares]; /* per share: polygons left to the calling thread */
};

uint32_t ShareStart(const PrepareShares *s, uint32_t k) {
  return (uint32_t)((uint64_t)s->count * k / s->shares);
}

/* A pool task: share k prepared, but for the values whose lists change (the heap's work stays
** on the calling thread, in list order). */
void PrepareShare(void *data, int32_t k) {
  PrepareShares *s = (PrepareShares *)data;
  const uint32_t to = ShareStart(s, (uint32_t)k + 1);
  uint32_t left = 0;
  for (uint32_t i = ShareStart(s, (uint32_t)k); i < to; i++)
    if (FacePolyData *e = s->values[i]) {
      if (ListChanges(s->polygons[i], e))
        left++;
      else
        PrepareValue(s->d, s->polygons[i], e);
    }
  s->left[k] = left;
}

/*
** Prepares the listed polygons' values (null: none), in list order on this
** thread, or a large list shared out over the pool's threads with the
** lists that change prepared here afterwards, in list order: the values
** come out as the one-thread loop makes them.  Raises 0x80000002 (what was
** prepared stays prepared).
*/
void PrepareListed(FaceMeshData *d, Polygon *const *polygons, FacePolyData *const *values,
                   uint32_t count) {
  uint32_t shares = MeshWalkShares();
  if (shares > kMostPrepareShares)
    shares = kMostPrepareShares;
  if (count < kSharedPrepare || shares < 2) {
    for (uint32_t i = 0; i < count; i++)
      if (values[i])
        PrepareValue(d, polygons[i], values[i]);
    return;
  }
  PrepareShares s = {d, polygons, values, count, shares, {0}};
  if (!MTPoolRun(PrepareShare, &s, (int32_t)shares))
    for (uint32_t k = 0; k < shares; k++)
      PrepareShare(&s, (int32_t)k);
  for (uint32_t k = 0; k < shares; k++)
    for (uint32_t i = ShareStart(&s, k), to = ShareStart(&s, k + 1); s.left[k] && i < to; i++)
      if (values[i] && ListChanges(polygons[i], values[i])) {
        PrepareValue(d, polygons[i], values[i]);
        s.left[k]--;
      }
}

/* Prepares one polygon (its value made when it has none). */
int32_t Prepare(Polygon *p, void *data1, void *) {
  FaceMeshData *d = (FaceMeshData *)data1;
  if (MeshNumVrtInPol(p) >= 3)
    PrepareValue(d, p, (FacePolyData *)XtraGetAlloc(d->polygons, p));
  return 0;
}

/*
** One walk of the face polygons: the buffers grown for the largest
** (sizing) and, for a full prepare (preparing), the list of those of three
** points or more, whose values are then made at once (one block for those
** without, filled in shares on the pool) and prepared as PrepareListed
** prepares them.  Raises 0x80000002 (the buffers stay, what was prepared
** stays prepared).
*/
void SizeAndPrepare(FaceMeshData *d, Mesh *mesh, int32_t sizing, int32_t preparing) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LargestWalk w = WalkLargest(mesh, d->types, preparing);
  if (sizing) {
    d->nextCapacity = w.most;
    if (d->nextCapacity > d->capacity)
      GrowBuffers(d, d->nextCapacity);
  }
  if (preparing && w.count) {
    const size_t size = sizeof(void *) * w.count;
    void **values = (void **)StdAlloc(size);
    CkptArm2PS(1, BufferFreeArm, values, size);
    XtraGetAllocItemsShared(d->polygons, w.listed, w.count, values, MeshWalkShares());
    PrepareListed(d, (Polygon *const *)w.listed, (FacePolyData *const *)values, w.count);
  }
  CkptEnd();
}

int32_t ClearPoint(Vertex *v, void *data1, void *) {
  FaceMeshData *d = (FaceMeshData *)data1;
  FaceVertexData *s = (FaceVertexData *)XtraOptGetDB(d->vertices, v);
  if (s)
    ClearVertex(s);
  return 0;
}

int32_t ClearPointsOf(Polygon *p, void *data1, void *data2) {
  for (uint32_t i = 0; i < MeshNumVrtInPol(p); i++)
    ClearPoint(MeshPolVrtByIndex(p, (int32_t)i), data1, data2);
  return 0;
}

int32_t PrepareDelta(Polygon *p, void *data1, void *data2) {
  Prepare(p, data1, data2);
  return ClearPointsOf(p, data1, data2);
}

/* Clears every point value (none to clear until the first is made). */
void ClearAllPoints(FaceMeshData *d) {
  if (d->pointsMade)
    MeshEnumerateVrts(d->mesh, 0, ClearPoint, d, NULL, NULL);
}

/* A slot whose values never took a block of their own goes whole, none of its items visited. */
void FreeValues(Xtra *slot, uint32_t own) {
  if (own)
    XtraFree(slot);
  else
    XtraFreeWhole(slot);
}

void FreeData(FaceMeshData *d) {
  if (d->polygons)
    FreeValues(d->polygons, __atomic_load_n(&d->ownLists, __ATOMIC_RELAXED));
  if (d->vertices)
    FreeValues(d->vertices, __atomic_load_n(&d->ownNodes, __ATOMIC_RELAXED));
  if (d->materialContext && gMaterialFree)
    gMaterialFree(d->materialContext);
  FreeBuffers(d);
  FreeHeap(d, sizeof *d);
}

void FreeDataArm(void *d) { FreeData((FaceMeshData *)d); }

}  // namespace

/* ---- The entry ------------------------------------------------------------------------------ */

/*
** FACEMetaCreate: takes a mesh; its face entry: the polygon values on the
** root's polygons, the thread-safe point values on its points, the
** material context and the face smoothing.  Null for null, and on any
** failure (what was made is freed).
*/
FaceMeshData *FACEMetaCreate(Mesh *mesh) {
  FaceMeshData *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return NULL;
  }
  Mesh *root = MeshInstRoot(mesh);
  FaceMeshData *d = (FaceMeshData *)StdAlloc(sizeof *d);
  CkptArm1(0, FreeDataArm, d);
  d->mesh = mesh;
  d->polygons = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root, sizeof(FacePolyData),
                          PolygonValueFree, NULL);
  d->vertices = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root, sizeof(FaceVertexData),
                          VertexValueFree, NULL);
  XtraThreadSafety(d->vertices);
  if (gMaterialCreate)
    d->materialContext = gMaterialCreate(mesh);
  d->smoothing = FACEGetSmoothing(mesh);
  made = d;
  CkptEnd();
  return made;
}

void FACEMetaFree(FaceMeshData *data) {
  if (data)
    FreeData(data);
}

namespace {

/* The meshes whose interconnect is rebuilt beside the rest: a smaller one is not worth a
   thread; a larger one would hold the rebuild's scratch block (tens of megabytes) at once with
   the polygon normals and the face values, above the peak its render reaches later. */
const uint32_t kAdjacencyAsideFrom = 4096, kAdjacencyAsideTo = 1u << 18;

/* The interconnect's rebuild started beside the caller (under the lock), or null when it is
   valid, the mesh is outside those sizes, there is one walk worker or no thread: validated in
   line then. */
PVAside *AdjacencyAside(Mesh *mesh) {
  const uint32_t polygons = (uint32_t)MeshNumPols(mesh);
  if (polygons < kAdjacencyAsideFrom || polygons > kAdjacencyAsideTo || MeshWalkWorkers() < 2)
    return NULL;
  return PVValidateAside(gPVKinds.interconnect, mesh);
}

/* A failed validation's end of the rebuild beside: waited for, its failure dropped. */
void EndAsideArm(void *aside) { PVAsideEnd((PVAside *)aside, 0); }

/* What FACEMetaValidate brings up to date once it has the positions (the interconnect apart). */
void Refresh(FaceMeshData *data, Mesh *mesh, uint32_t mask, VMap *norm, VMap *hard) {
  const uint32_t plain = mask & ~(uint32_t)MESH_CHG_DELTA;
  uint32_t *types = data->types;
  data->normals = MeshGNValidate(mesh);
  data->normalMap = norm;
  data->hardMap = hard;
  data->binCount = 0;
  __atomic_store_n(&data->materialCached, 0u, __ATOMIC_RELEASE);
  data->material = NULL;
  const int32_t topology = (mask & (MESH_CHG_POINTS | MESH_CHG_POLYGONS)) != 0;
  const int32_t prepareAll =
      plain != 0x800 && plain != MESH_CHG_MAPLIST && !((mask & MESH_CHG_DELTA) && !topology) &&
      mask != MESH_CHG_HARDEDGE &&
      !(MeshInstIsDeform(mesh) && !(mask & (MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_DELTA)));
  const int32_t sizing = topology || !data->capacity;
  if (sizing)
    data->pointValues = 0;
  if (sizing || prepareAll)
    SizeAndPrepare(data, mesh, sizing, prepareAll);
  if (plain == 0x800) {
    if (hard)
      ClearAllPoints(data);
  } else if (plain == MESH_CHG_MAPLIST) {
    ClearAllPoints(data);
  } else if ((mask & MESH_CHG_DELTA) && !topology) {
    MeshEnumeratePols(mesh, MESH_MARK_DELTA, types, PrepareDelta, data, NULL, NULL);
  } else {
    ClearAllPoints(data); /* a full prepare went with the sizing walk */
  }
}

}  // namespace

/*
** FACEMetaValidate: takes (entry, mesh, change mask); brings the entry up
** to date for the change: the type list, the cached meta-data and maps,
** the buffers when elements were added or removed, then the polygons and
** point values the change touched; with the meta-data lock held (the
** kind's validation), the interconnect of a mesh of 4,096 to 262,144
** polygons is rebuilt on the meta-data unit's kept thread meanwhile and
** waited for at the end.  1; raises 0x80000002 (a failure of the rebuild
** among them, once it has ended).
*/
int32_t FACEMetaValidate(FaceMeshData *data, Mesh *mesh, uint32_t mask) {
  if (!data || !mesh)
    return 1;
  uint32_t plain = mask & ~(uint32_t)MESH_CHG_DELTA;
  VMap *norm = VMapByIndex(mesh, VMAP_NORM, 0);
  VMap *hard = VMapByIndex(mesh, VMAP_HARD, 0);
  if (plain == MESH_CHG_MAPLIST && norm == data->normalMap && hard == data->hardMap)
    return 1;
  /* The face types this validation prepares, kept with the entry (meshes
  ** may be validated on several threads at once). */
  uint32_t *types = data->types;
  int32_t t = 0;
  types[t++] = kFace;
  if (PSUBGetCageMode(mesh))
    types[t++] = kPSUB;
  if (SUBDGetCageMode(mesh))
    types[t++] = kSUBD;
  types[t] = 0;
  data->positions = MeshPPValidate(mesh);
  /* The interconnect is rebuilt beside the rest, which does not read it (only the smoothing
  ** does), and waited for before the lock is let go. */
  __atomic_store_n(&data->adjacency, (MeshIC *)NULL, __ATOMIC_RELEASE);
  PVAside *aside = AdjacencyAside(mesh);
  if (!aside) {
    data->adjacency = MeshICValidate(mesh);
    Refresh(data, mesh, mask, norm, hard);
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  CkptArm1(0, EndAsideArm, aside);
  Refresh(data, mesh, mask, norm, hard);
  CkptEnd();
  __atomic_store_n(&data->adjacency, (MeshIC *)PVAsideEnd(aside, 1), __ATOMIC_RELEASE);
  return 1;
}

const FacePolyData *FACEPolygonData(FaceMeshData *data, Polygon *polygon) {
  return data && polygon ? (const FacePolyData *)XtraOptGetDB(data->polygons, polygon) : NULL;
}

const FaceVertexData *FACEVertexData(FaceMeshData *data, Vertex *vertex) {
  return data && vertex ? (const FaceVertexData *)XtraOptGetDB(data->vertices, vertex) : NULL;
}

uint32_t FACEScratchSize(FaceMeshData *data) { return data ? (uint32_t)data->capacity : 0; }

const uint32_t *FACETypeList(FaceMeshData *data) { return data ? data->types : NULL; }

void FACESetMaterials(FaceMaterialCreateFunc create, FaceMaterialFreeFunc free,
                      FaceMaterialLookupFunc lookup) {
  gMaterialCreate = create;
  gMaterialFree = free;
  gMaterialLookup = lookup;
}

uint32_t FACEGetSmoothing(Mesh *mesh) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  return l ? (uint32_t)l->faceSmoothing : 0;
}

/* ---- Helpers of the operations ---------------------------------------------------------------- */

namespace {

struct FaceBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
FaceBlock gFaceBlock;

int32_t IsFace(const Polygon *p) { return p && p->type && p->type->code == kFace; }

/* The polygon's value, made and prepared when it has none yet (under the lock). */
FacePolyData *PolygonData(FaceMeshData *e, Polygon *p) {
  FacePolyData *d = (FacePolyData *)XtraOptGetDB(e->polygons, p);
  if (d && (d->capacity || d->list))
    return d;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm0(1, UnlockArm);
  MeshMetaLock(NULL);
  d = (FacePolyData *)XtraGetAlloc(e->polygons, p);
  if (!d->list)
    Prepare(p, e, NULL);
  CkptEnd();
  return d;
}

void GeometricNormal(FaceMeshData *e, Polygon *p, float *out) {
  const float *n = e->normals ? MeshPolyGeoNormal(e->normals, p) : NULL;
  memcpy(out, n ? n : kZero, sizeof(float) * 3);
}

/* Whether the mesh's smoothing mode and clients let a face be smoothed. */
int32_t SmoothingAllowed(FaceMeshData *e, Mesh *mesh) {
  if (e->smoothing == 2 || (e->smoothing == 1 && MeshInstIsDeform(mesh)))
    return 0;
  return MeshSmoothingClients() != 0;
}

/* The corner normal by the rules of tessellate: normal map, smoothing, or geometric. */
void CornerNormal(Mesh *mesh, FaceMeshData *e, FacePolyData *d, Polygon *p, int32_t i,
                  int32_t allowed, float *out) {
  Vertex *v = p->vertices[i];
  if (e->normalMap) {
    if (const float *n = VMapEval(e->normalMap, v, p)) {
      memcpy(out, n, sizeof(float) * 3);
      return;
    }
    FaceSmoothNormal(mesh, e, d, p, v, out);
    return;
  }
  uint8_t cls = d ? (LoadFlags(d) & FACE_CLASS_MASK) : 0;
  if (d && cls != FACE_FLAT && allowed)
    FaceSmoothNormal(mesh, e, d, p, v, out);
  else
    GeometricNormal(e, p, out);
}

/* Makes the triangles of a face of three points or more current. */
void Triangles(FaceMeshData *e, FacePolyData *d, Polygon *p) {
  if (d && !(LoadFlags(d) & FACE_TRIANGLES_VALID))
    FaceTriangulate(e, d, p);
}

int32_t CornerIndex(const Polygon *p, const Vertex *v) {
  for (int32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      return i;
  return -1;
}

}  // namespace

FaceMeshData *FaceEntry(Mesh *mesh) {
  return (FaceMeshData *)MeshMetaValidate((MeshMeta *)gFaceBlock.record.metaKind, mesh);
}

namespace {

/* Whether the face type is the only polygon type with meta-data on the mesh (the data of
   another may hold the normals and interconnect too). */
int32_t FaceAlone(Mesh *mesh) {
  const MeshMeta *face = (const MeshMeta *)gFaceBlock.record.metaKind;
  if (Ord *types = PolyTypeVisibleList(mesh))
    for (uint32_t i = 0; i < types->count; i++) {
      const PolyType *t = (const PolyType *)types->elements[i];
      if (t->metaKind && t->metaKind != face)
        return 0;
    }
  return 1;
}

}  // namespace

namespace {

/* The kinds of a FACETaken's three pointers, in its order. */
void TakenKinds(MeshMeta *kinds[3]) {
  kinds[0] = (MeshMeta *)gFaceBlock.record.metaKind;
  kinds[1] = gPVKinds.geoNormal;
  kinds[2] = gPVKinds.interconnect;
}

void FreeTakenArm(void *t) { FACEMetaFreeTaken((FACETaken *)t); }

}  // namespace

void FACEMetaTake(Mesh *mesh, FACETaken *out) {
  memset(out, 0, sizeof *out);
  if (!mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, FreeTakenArm, out);
  MeshMeta *kinds[3];
  TakenKinds(kinds);
  const int32_t alone = FaceAlone(mesh);
  FaceMeshData *d = (FaceMeshData *)MeshMetaTake(kinds[0], mesh);
  out->face = d;
  /* The material context is attached to the mesh's ports: it goes here, under the lock. */
  if (d && d->materialContext && gMaterialFree) {
    void *context = d->materialContext;
    d->materialContext = NULL;
    gMaterialFree(context);
  }
  if (alone) {
    out->normals = MeshMetaTake(kinds[1], mesh);
    out->adjacency = MeshMetaTake(kinds[2], mesh);
  }
  CkptEnd();
}

void FACEMetaFreeTaken(FACETaken *t) {
  if (!t)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, FreeTakenArm, t); /* a failure frees what is left, each once */
  MeshMeta *kinds[3];
  TakenKinds(kinds);
  void **taken[3] = {&t->face, &t->normals, &t->adjacency};
  for (int32_t i = 0; i < 3; i++) {
    void *data = *taken[i];
    *taken[i] = NULL;
    MeshMetaFreeTaken(kinds[i], data);
  }
  CkptEnd();
}

void FACEMetaDiscard(Mesh *mesh) {
  FACETaken taken;
  FACEMetaTake(mesh, &taken);
  FACEMetaFreeTaken(&taken);
}

int32_t FACEMetaDiscardInterconnect(Mesh *mesh) {
  FaceMeshData *e =
      mesh ? (FaceMeshData *)MeshMetaRetrieve((MeshMeta *)gFaceBlock.record.metaKind, mesh, NULL)
           : NULL;
  if (!e || !FaceAlone(mesh) || MeshMetaRetrieve(gPVKinds.dpdu, mesh, NULL) ||
      MeshMetaRetrieve(gPVKinds.uvPart, mesh, NULL))
    return 0;
  __atomic_store_n(&e->adjacency, (MeshIC *)NULL, __ATOMIC_RELEASE);
  MeshMetaDiscard(gPVKinds.interconnect, mesh);
  return 1;
}

int32_t FACEMetaHeld(Mesh *mesh) {
  MeshMeta *kinds[3] = {(MeshMeta *)gFaceBlock.record.metaKind, gPVKinds.geoNormal,
                        gPVKinds.interconnect};
  for (MeshMeta *k : kinds)
    if (MeshMetaRetrieve(k, mesh, NULL))
      return 1;
  return 0;
}

void FaceReserve(FaceMeshData *entry, int32_t n) {
  if (n > entry->capacity)
    GrowBuffers(entry, n < 3 ? 3 : n);
}

namespace {

/* The entry's interconnect, made again when the render gave it back early
   (FACEMetaDiscardInterconnect): a point its normal caches do not answer for finds its
   polygons anew.  MeshICValidate takes the lock when it builds. */
MeshIC *Adjacency(FaceMeshData *e) {
  MeshIC *ic = __atomic_load_n(&e->adjacency, __ATOMIC_ACQUIRE);
  if (!ic) {
    ic = MeshICValidate(e->mesh);
    __atomic_store_n(&e->adjacency, ic, __ATOMIC_RELEASE);
  }
  return ic;
}

/* The flat or smooth class of a polygon value, published with release. */
void SetClass(FacePolyData *d, uint8_t cls) {
  if (d)
    __atomic_store_n(&d->flags, (uint8_t)((LoadFlags(d) & ~FACE_CLASS_MASK) | cls),
                     __ATOMIC_RELEASE);
}

/* The cached answer of the point for the polygon: 1 with it in out. */
int32_t Cached(const FaceVertexData *s, const Polygon *p, float *out) {
  if (!s)
    return 0;
  uint32_t state = __atomic_load_n(&s->state, __ATOMIC_ACQUIRE);
  if (state == FACE_VERTEX_SHARED) {
    memcpy(out, s->normal, sizeof(float) * 3);
    return 1;
  }
  if (state != FACE_VERTEX_NODES)
    return 0;
  for (FaceNormalNode *r = __atomic_load_n(&s->nodes, __ATOMIC_ACQUIRE); r; r = r->next)
    if (r->polygon == p) {
      memcpy(out, r->normal, sizeof(float) * 3);
      return 1;
    }
  return 0;
}

int32_t HasNode(const FaceVertexData *s, const Polygon *p) {
  for (FaceNormalNode *r = s->nodes; r; r = r->next)
    if (r->polygon == p)
      return 1;
  return 0;
}

/*
** The polygon's smoothing rules: asked per polygon on a mesh of several
** bins, else once per entry.  Under the meta-data lock.
*/
const SmoothingParms *Material(FaceMeshData *e, Mesh *mesh, Polygon *p) {
  if (!gMaterialLookup)
    return NULL;
  if (!e->binCount)
    e->binCount = (uint32_t)MeshNumBins(mesh);
  if (e->binCount > 1)
    return gMaterialLookup(e->materialContext, mesh, p);
  if (!__atomic_load_n(&e->materialCached, __ATOMIC_ACQUIRE)) {
    e->material = gMaterialLookup(e->materialContext, mesh, p);
    __atomic_store_n(&e->materialCached, 1u, __ATOMIC_RELEASE);
  }
  return e->material;
}

/* The polygon's normal as its rules ask (Newell's for three points or more); 0 when none. */
int32_t RuleNormal(FaceMeshData *e, Mesh *mesh, Polygon *p, int32_t newell, Vector *out) {
  if (newell && p->vertexCount > 2)
    return PolygonNewellsNormal(mesh, p, out);
  const float *g = e->normals ? MeshPolyGeoNormal(e->normals, p) : NULL;
  if (!g)
    return 0;
  *out = {g[0], g[1], g[2]};
  return 1;
}

double Dot(const Vector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/*
** The shared normal of a point where every face agrees: amount 1, the same
** rules, smooth with each other across hard edges and in joined smoothing
** groups, and, with the angle limit, every pair of their normals within it
** (so that the stored normal is what each of them would get alone).  1
** with it in out.  With alone, m is every face's rules (asked of no one).
*/
int32_t SharedNormal(FaceMeshData *e, Mesh *mesh, Polygon *p, Vertex *v, const SmoothingParms *m,
                     int32_t alone, Vector *out) {
  enum { kMost = 64 };
  uint32_t options = (uint32_t)m->options, weighting = (uint32_t)m->weighting;
  int32_t newell = m->newell == 1;
  VMap *hard = (options & 0x8) ? e->hardMap : NULL;
  uint32_t count = 0;
  Polygon **around = MeshICPolygonList(Adjacency(e), v, &count);
  if (!count || count > kMost)
    return 0;
  char groups[128];
  const char *joined = NULL;
  int32_t all = 1;
  if (options & 0x2)
    joined = MeshICGetSmoothGroupsForVert(Adjacency(e), mesh, p, v, hard, groups, &all);
  int32_t limit = (options & 0x1) && !((options & 0x2) && (options & 0x4) && joined);
  Vector normals[kMost], sum = {0, 0, 0};
  for (uint32_t i = 0; i < count; i++) {
    Polygon *q = around[i];
    if (!all && SMGPTagsAreDifferent(q, joined))
      return 0;
    if (hard && q != p && !VertexHardEdgeArePolysSmooth(mesh, v, p, q, hard))
      return 0;
    if (!IsFace(q) || (!alone && Material(e, mesh, q) != m) ||
        !RuleNormal(e, mesh, q, newell, &normals[i]))
      return 0;
    double w = 1;
    if ((weighting & 0x4) && q->vertexCount > 2)
      w = PVert_Angle(mesh, q, v);
    if (weighting & 0x1)
      w *= (weighting & 0x2) ? PolygonAreaCoplanar(mesh, q) : PolygonArea(mesh, q, NULL);
    sum.x += normals[i].x * w, sum.y += normals[i].y * w, sum.z += normals[i].z * w;
  }
  if (limit) {
    double least = 2.0;
    for (uint32_t i = 0; i < count; i++)
      for (uint32_t j = i + 1; j < count; j++) {
        double c = Dot(normals[i], normals[j]);
        if (c < least)
          least = c;
      }
    if (m->cosLimit > least)
      return 0;
  }
  if (!VNormalize(&sum))
    return 0;
  *out = sum;
  return 1;
}

/*
** Adds the polygon's node to the point (state 2) with its normal under its
** rules; the polygon's geometric normal when the smoothing fails.
*/
void AddNode(FaceMeshData *e, Mesh *mesh, Polygon *p, Vertex *v, const SmoothingParms *m,
             FaceVertexData *s, float *out) {
  double n[3];
  if (!MeshICGetSmoothNormalWithOptions(Adjacency(e), mesh, p, v, m->cosLimit, m->amount,
                                        (uint32_t)m->weighting, m->newell == 1 ? 1u : 0u,
                                        (uint32_t)m->options, e->hardMap, n)) {
    float g[3];
    GeometricNormal(e, p, g);
    n[0] = g[0], n[1] = g[1], n[2] = g[2];
  }
  FaceNormalNode *r = (FaceNormalNode *)StdAlloc(sizeof *r);
  FaceNoteOwn(&e->ownNodes);
  r->normal[0] = (float)n[0], r->normal[1] = (float)n[1], r->normal[2] = (float)n[2];
  r->polygon = p;
  r->next = s->nodes;
  if (s->state != FACE_VERTEX_NODES)
    __atomic_store_n(&s->state, (uint32_t)FACE_VERTEX_NODES, __ATOMIC_RELEASE);
  __atomic_store_n(&s->nodes, r, __ATOMIC_RELEASE);
  if (out)
    memcpy(out, r->normal, sizeof(float) * 3);
}

/* The class of a face value, settled from its rules (amount 0: flat). */
uint8_t Classify(FacePolyData *d, const SmoothingParms *m) {
  uint8_t cls = d ? (uint8_t)(LoadFlags(d) & FACE_CLASS_MASK) : 0;
  if (cls)
    return cls;
  cls = !m || FCompare((float)m->amount, 0.0f) == 0 ? FACE_FLAT : FACE_SMOOTH;
  SetClass(d, cls);
  return cls;
}

/* An entry's value of an element, made when it has none (the slot's lock only then). */
void *ValueOf(Xtra *slot, void *element) {
  void *value = XtraOptGetDB(slot, element);
  return value ? value : XtraGetAlloc(slot, element);
}

/* The corner's normal, computed under the meta-data lock (the cache looked at again). */
void ComputeLocked(Mesh *mesh, FaceMeshData *e, FacePolyData *d, Polygon *p, Vertex *v,
                   float *out) {
  /* The first normal asked makes every point's value in one block and one trip through the
  ** slot's lock: a sampling asks for nearly all of them. */
  e->pointsMade = 1;
  if (!e->pointValues) {
    MeshMakeElementValues(e->vertices, e->mesh, MESH_KIND_POINT);
    e->pointValues = 1;
  }
  FaceVertexData *s = (FaceVertexData *)ValueOf(e->vertices, v);
  if (Cached(s, p, out))
    return;
  const SmoothingParms *m = Material(e, mesh, p);
  /* A flat face answers as it will from then on: its geometric normal. */
  if (Classify(d, m) == FACE_FLAT) {
    GeometricNormal(e, p, out);
    return;
  }
  Vector shared;
  if (s->state == FACE_VERTEX_NONE && FCompare((float)m->amount, 1.0f) == 0 &&
      SharedNormal(e, mesh, p, v, m, 0, &shared)) {
    s->normal[0] = (float)shared.x, s->normal[1] = (float)shared.y, s->normal[2] = (float)shared.z;
    __atomic_store_n(&s->state, (uint32_t)FACE_VERTEX_SHARED, __ATOMIC_RELEASE);
    memcpy(out, s->normal, sizeof(float) * 3);
    return;
  }
  AddNode(e, mesh, p, v, m, s, out);
  /* One wait fills the point: the other smooth faces around it get their nodes too. */
  uint32_t count = 0;
  Polygon **around = MeshICPolygonList(Adjacency(e), v, &count);
  for (uint32_t i = 0; i < count; i++) {
    Polygon *q = around[i];
    if (q == p || !IsFace(q) || HasNode(s, q))
      continue;
    FacePolyData *dq = (FacePolyData *)ValueOf(e->polygons, q);
    const SmoothingParms *mq = Material(e, mesh, q);
    if (Classify(dq, mq) == FACE_SMOOTH)
      AddNode(e, mesh, q, v, mq, s, NULL);
  }
}

/*
** The points' shared normals ahead of a sampling's fill: a point takes the
** one SharedNormal gives whichever of its polygons asks first, when no ask
** can tell them apart (one set of rules for the mesh, smoothed in full,
** not weighted by area, no hard-edge map and, with groups asked about, none
** of its polygons in a group).  The rest is left for the polygons' own asks.
*/
struct SharedFill {
  FaceMeshData *e;
  Mesh *mesh;
  const SmoothingParms *m;
  int32_t groups;
};

/* One point, on any worker: reads validated data only, writes its own value alone. */
intptr_t FillShared(Vertex *v, void *data, void *, uint32_t) {
  const SharedFill *f = (const SharedFill *)data;
  FaceVertexData *s = (FaceVertexData *)XtraFastGetDB(f->e->vertices, v);
  if (!s || __atomic_load_n(&s->state, __ATOMIC_ACQUIRE) != FACE_VERTEX_NONE)
    return 0;
  uint32_t count = 0;
  Polygon **around = MeshICPolygonList(f->e->adjacency, v, &count);
  for (uint32_t i = 0; f->groups && i < count; i++)
    if (PTagGet(around[i], PTAG_SMGP))
      return 0;
  Vector shared;
  if (!count || !SharedNormal(f->e, f->mesh, around[0], v, f->m, 1, &shared))
    return 0;
  s->normal[0] = (float)shared.x, s->normal[1] = (float)shared.y, s->normal[2] = (float)shared.z;
  __atomic_store_n(&s->state, (uint32_t)FACE_VERTEX_SHARED, __ATOMIC_RELEASE);
  return 0;
}

/* Fills what FillShared can ahead of the asks of the listed polygons; under the meta-data lock. */
void PrefillShared(FaceMeshData *e, Mesh *mesh, Polygon *const *polygons, uint32_t count) {
  uint32_t first = 0;
  while (first < count && !IsFace(polygons[first]))
    first++;
  if (first == count || e->normalMap || MeshMetaFast(mesh) || !SmoothingAllowed(e, mesh) ||
      !gMaterialLookup)
    return;
  /* The rules the first ask would have read, kept as it would keep them for every face. */
  const SmoothingParms *m = Material(e, mesh, polygons[first]);
  if (e->binCount > 1)
    return;
  /* Areas (weighting 0x1) are measured and kept under the lock, so they stay with the asks. */
  const uint32_t options = m ? (uint32_t)m->options : 0;
  if (!m || FCompare((float)m->amount, 1.0f) != 0 || ((options & 0x8) && e->hardMap) ||
      ((uint32_t)m->weighting & 0x1))
    return;
  e->pointsMade = 1;
  if (!e->pointValues) {
    MeshMakeElementValues(e->vertices, e->mesh, MESH_KIND_POINT);
    e->pointValues = 1;
  }
  SharedFill fill = {e, mesh, m, (options & 0x2) != 0};
  MeshEnumVrtsThreaded(mesh, 0, FillShared, NULL, &fill, NULL, NULL);
}

}  // namespace

/*
** FaceSmoothNormal: takes (mesh, entry, polygon value or null, polygon,
** point, out); the corner's smoothed normal under the polygon's rules
** from the material lookup.  A flat polygon and a mesh in fast meta-data
** mode take the geometric normal at once; a cached answer is read without
** a lock; else it is computed under MeshMetaLock (taken before anything it
** validates), the cache looked at again inside.  Raises 0x80000002 into
** the caller's frame with the lock released.
*/
void FaceSmoothNormal(Mesh *mesh, FaceMeshData *entry, FacePolyData *polygonData,
                      Polygon *polygon, Vertex *vertex, float *out) {
  uint8_t cls = polygonData ? (uint8_t)(LoadFlags(polygonData) & FACE_CLASS_MASK) : 0;
  if (cls == FACE_FLAT || MeshMetaFast(mesh)) {
    GeometricNormal(entry, polygon, out);
    return;
  }
  if (Cached((const FaceVertexData *)XtraOptGetDB(entry->vertices, vertex), polygon, out))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnlockArm);
  MeshMetaLock(NULL);
  ComputeLocked(mesh, entry, polygonData, polygon, vertex, out);
  CkptEnd();
}

/* ---- Exported face functions ------------------------------------------------------------------ */

void FACESetSmoothing(Mesh *mesh, uint32_t mode) {
  if (!mesh)
    return;
  MeshChangeEvent(mesh, 0x140000);
  FaceMeshData *e = FaceEntry(mesh);
  if (e)
    e->smoothing = mode;
  if (PolyTypeLevels *l = PolyTypeGetLevels(mesh))
    l->faceSmoothing = (int32_t)mode;
  MeshChangeEvent(mesh, MESH_CHG_POLYTYPE);
}

namespace {

/* A face's triangles and corner normals made current, with its mesh's entry and smoothing. */
void ValidateFace(Mesh *mesh, FaceMeshData *e, int32_t allowed, Polygon *polygon) {
  FacePolyData *d = PolygonData(e, polygon);
  int32_t n = polygon->vertexCount;
  if (n > 2)
    Triangles(e, d, polygon);
  FaceReserve(e, n);
  for (int32_t i = 0; i < n; i++)
    CornerNormal(mesh, e, n > 2 ? d : NULL, polygon, i, allowed, e->normalBuf + 3 * i);
}

}  // namespace

/* FACEPolyValidate: takes (mesh, polygon); 1.  Raises 0x80000002. */
int32_t FACEPolyValidate(Mesh *mesh, Polygon *polygon) {
  if (!mesh || !IsFace(polygon))
    return 1;
  if (FaceMeshData *e = FaceEntry(mesh))
    ValidateFace(mesh, e, SmoothingAllowed(e, mesh), polygon);
  return 1;
}

/*
** FACEPolygonsValidate: takes (mesh, polygons, count) with the mesh's
** meta-data lock held; FACEPolyValidate of each in turn, the points'
** shared normals that no ask can change made first on the walk workers.
** Raises 0x80000002.
*/
void FACEPolygonsValidate(Mesh *mesh, Polygon *const *polygons, uint32_t count) {
  FACEPolygonsPrefill(mesh, polygons, count);
  FACEPolygonsValidateEach(mesh, polygons, count);
}

/* FACEPolygonsPrefill: see poly.h. */
void FACEPolygonsPrefill(Mesh *mesh, Polygon *const *polygons, uint32_t count) {
  if (FaceMeshData *e = mesh && count ? FaceEntry(mesh) : NULL)
    PrefillShared(e, mesh, polygons, count);
}

/* FACEPolygonsValidateEach: see poly.h. */
void FACEPolygonsValidateEach(Mesh *mesh, Polygon *const *polygons, uint32_t count) {
  FaceMeshData *e = mesh && count ? FaceEntry(mesh) : NULL;
  if (!e)
    return;
  /* The entry and the smoothing stay as they are while the lock is held. */
  const int32_t allowed = SmoothingAllowed(e, mesh);
  for (uint32_t i = 0; i < count; i++)
    if (IsFace(polygons[i]))
      ValidateFace(mesh, e, allowed, polygons[i]);
}

/* FACEFillCheckBegin: see poly.h. */
int32_t FACEFillCheckBegin(Mesh *mesh, FaceFillCheck *check) {
  FaceMeshData *e = mesh ? FaceEntry(mesh) : NULL;
  if (!e || e->normalMap || MeshMetaFast(mesh))
    return 0;
  check->entry = e;
  check->allowed = SmoothingAllowed(e, mesh);
  return 1;
}

/* FACEFillCheck: see poly.h. */
void FACEFillCheck(const FaceFillCheck *check, Polygon *const *polygons, uint32_t count,
                   uint8_t *made) {
  FaceMeshData *e = check->entry;
  for (uint32_t k = 0; k < count; k++) {
    Polygon *p = polygons[k];
    made[k] = 1;
    if (!IsFace(p))
      continue;
    /* What ValidateFace would make: the value prepared, the triangles, each corner's normal. */
    const FacePolyData *d = (const FacePolyData *)XtraOptGetDB(e->polygons, p);
    const int32_t n = p->vertexCount;
    if (!d || !(d->capacity || d->list) ||
        (n > 2 && !(LoadFlags(d) & FACE_TRIANGLES_VALID))) {
      made[k] = 0;
      continue;
    }
    const uint8_t cls = n > 2 ? (uint8_t)(LoadFlags(d) & FACE_CLASS_MASK) : 0;
    if (n <= 2 || cls == FACE_FLAT || !check->allowed)
      continue;
    float normal[3];
    for (int32_t i = 0; i < n && made[k]; i++)
      if (!Cached((const FaceVertexData *)XtraOptGetDB(e->vertices, p->vertices[i]), p, normal))
        made[k] = 0;
  }
}

int32_t FACEVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex, float *normal) {
  if (!mesh || !IsFace(polygon) || !normal || CornerIndex(polygon, vertex) < 0)
    return 0;
  FaceMeshData *e = FaceEntry(mesh);
  if (!e)
    return 0;
  if (e->normalMap)
    if (const float *n = VMapEval(e->normalMap, vertex, polygon)) {
      memcpy(normal, n, sizeof(float) * 3);
      return 1;
    }
  FaceSmoothNormal(mesh, e, PolygonData(e, polygon), polygon, vertex, normal);
  return 1;
}

int32_t FACEComputeVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex, float *normal) {
  if (!mesh || !IsFace(polygon) || !normal || CornerIndex(polygon, vertex) < 0)
    return 0;
  FaceMeshData *e = FaceEntry(mesh);
  if (!e)
    return 0;
  FaceSmoothNormal(mesh, e, PolygonData(e, polygon), polygon, vertex, normal);
  return 1;
}

/* ---- The face type's operations --------------------------------------------------------------- */

namespace {

int32_t FaceIsValid(Polygon *) { return 1; }

void FaceTessSize(Polygon *p, Mesh *, PolyTess *t) {
  int32_t n = p->vertexCount;
  if (n >= 3) {
    t->primSize = 3, t->vertexCount = n, t->primCount = n - 2;
  } else {
    t->primSize = (uint32_t)n, t->vertexCount = n, t->primCount = 1;
  }
}

void FaceTessellate(Polygon *p, Mesh *mesh, PolyTess *t) {
  FaceMeshData *e = FaceEntry(mesh);
  int32_t n = p->vertexCount;
  if (!e || n < 1)
    return;
  FaceReserve(e, n);
  FacePolyData *d = n >= 3 ? PolygonData(e, p) : NULL;
  FaceTessSize(p, mesh, t);
  if (n < 3) {
    for (int32_t i = 0; i < n; i++)
      e->triangleBuf[i] = (uint32_t)i;
  } else {
    Triangles(e, d, p);
    for (int32_t i = 0; i < 3 * (n - 2); i++)
      e->triangleBuf[i] = d->list[i];
  }
  t->indices = e->triangleBuf;
  for (int32_t i = 0; i < n; i++)
    MeshPPositionF(e->positions, p->vertices[i], e->positionBuf + 3 * i);
  t->positions = e->positionBuf;
  if (t->request & POLYTESS_INFLUENCES) {
    t->influences = 1;
    t->sources = e->sourceBuf;
    t->weights = e->weightBuf;
  }
  if (t->request & POLYTESS_NORMALS) {
    int32_t allowed = SmoothingAllowed(e, mesh);
    for (int32_t i = 0; i < n; i++)
      CornerNormal(mesh, e, d, p, i, allowed, e->normalBuf + 3 * i);
    t->normals = e->normalBuf;
  }
}

void FaceCurveSegment(Polygon *p, Mesh *mesh, PolyCurveSeg *seg) {
  int32_t n = p->vertexCount, i = seg->segment;
  seg->count = 0;
  seg->count2 = 0;
  seg->positions = NULL;
  seg->second = NULL;
  if (n < 2 || i < 0 || i >= n)
    return;
  FaceMeshData *e = FaceEntry(mesh);
  if (!e)
    return;
  MeshPPositionF(e->positions, p->vertices[i], e->segment);
  MeshPPositionF(e->positions, p->vertices[(i + 1) % n], e->segment + 3);
  seg->count = 2;
  seg->positions = e->segment;
}

int32_t FaceEdgeVisible(Polygon *p, Mesh *mesh, int32_t edge) {
  int32_t n = p->vertexCount;
  FaceMeshData *e = n >= 2 ? FaceEntry(mesh) : NULL;
  if (!e)
    return 1;
  Polygon *q = MeshICNeighborPol(Adjacency(e), p, edge, NULL);
  if (!IsFace(q))
    return 1;
  int32_t i = ((edge % n) + n) % n;
  Vertex *ends[2] = {p->vertices[i], p->vertices[(i + 1) % n]};
  FacePolyData *dp = PolygonData(e, p), *dq = PolygonData(e, q);
  for (Vertex *v : ends) {
    float a[3], b[3];
    FaceSmoothNormal(mesh, e, dp, p, v, a);
    FaceSmoothNormal(mesh, e, dq, q, v, b);
    if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] <= 0.998f)
      return 1;
  }
  return 0;
}

/* The face type's data of one polygon vertex buffer. */
struct FaceVBuf {
  FaceMeshData *entry;
  Mesh *mesh;
  MeshGeoNormals *normals;
  PolyVBufAttr *attributes;
  int32_t count;
};

void *FaceVBufCreate(Mesh *mesh, PolyVBufAttr *attributes, int32_t count) {
  FaceMeshData *e = FaceEntry(mesh);
  FaceVBuf *b = (FaceVBuf *)StdAlloc(sizeof *b);
  b->entry = e;
  b->mesh = mesh;
  b->normals = e ? e->normals : NULL;
  b->attributes = attributes;
  b->count = count;
  return b;
}

void FaceVBufDestroy(void *data) {
  if (data)
    FreeHeap(data, sizeof(FaceVBuf));
}

/* Kinds the face type serves (kind 9 and the mask are left to others). */
int32_t Served(const PolyVBufAttr *a, int32_t triangles) {
  if (a->mode > POLYVB_WIRE || a->kind > POLYVB_VALUE)
    return 0;
  if (a->mode == POLYVB_FILL && triangles == 0)
    return 0;
  return a->kind != POLYVB_TRIANGLES || a->mode == POLYVB_FILL;
}

void FaceVBufCount(void *data, Polygon *p) {
  FaceVBuf *b = (FaceVBuf *)data;
  int32_t n = p->vertexCount, t = n > 2 ? n - 2 : 0;
  if (n < 1)
    return;
  for (int32_t i = 0; i < b->count; i++) {
    PolyVBufAttr *a = &b->attributes[i];
    if (!Served(a, t))
      continue;
    a->vertexCursor += n;
    if (a->kind == POLYVB_TRIANGLES)
      a->primCursor += t;
    else if (a->kind == POLYVB_OUTLINE)
      a->primCursor += n;
    else if (a->kind == POLYVB_EDGE || a->kind == POLYVB_POINT)
      a->primCursor += 1;
  }
}

/* The corner normals of a face into out (3 floats each), as CornerNormal makes them: a smooth
** corner its point's cache answers is read there, the rest made by CornerNormal. */
void CornerNormals(Mesh *mesh, FaceMeshData *e, FacePolyData *d, Polygon *p, int32_t allowed,
                   float *out) {
  const int32_t smooth = d && allowed && !e->normalMap;
  for (int32_t i = 0; i < p->vertexCount; i++) {
    float *o = out + 3 * i;
    if (smooth && (LoadFlags(d) & FACE_CLASS_MASK) != FACE_FLAT && !MeshMetaFast(mesh) &&
        Cached((const FaceVertexData *)XtraOptGetDB(e->vertices, p->vertices[i]), p, o))
      continue;
    CornerNormal(mesh, e, d, p, i, allowed, o);
  }
}

void FaceVBufGenerate(void *data, Polygon *p, MeshPointPositions *positions) {
  FaceVBuf *b = (FaceVBuf *)data;
  FaceMeshData *e = b->entry;
  int32_t n = p->vertexCount, t = n > 2 ? n - 2 : 0;
  if (n < 1 || !e)
    return;
  FacePolyData *d = n > 2 ? PolygonData(e, p) : NULL;
  int32_t allowed = -1;
  for (int32_t i = 0; i < b->count; i++) {
    PolyVBufAttr *a = &b->attributes[i];
    if (!Served(a, t))
      continue;
    int32_t vc = a->vertexCursor;
    switch (a->kind) {
      case POLYVB_TRIANGLES: {
        Triangles(e, d, p);
        int32_t *out = (int32_t *)PolyVBufGrab(a, a->primCursor, t);
        for (int32_t k = 0; out && k < 3 * t; k++)
          out[k] = (int32_t)d->list[k] + vc;
        PolyVBufDrop(a, out);
        a->primCursor += t;
        break;
      }
      case POLYVB_OUTLINE:
        PolyVBufWriteOutline(a, n, n, vc);
        a->primCursor += n;
        break;
      case POLYVB_EDGE:
      case POLYVB_POINT:
        PolyVBufWriteEdgePoint(a, n, vc);
        a->primCursor += 1;
        break;
      case POLYVB_POSITION:
        PolyVBufWritePositions(a, p, positions, vc, NULL, NULL);
        break;
      case POLYVB_NORMAL:
      case POLYVB_FACENORMAL: {
        float *out = (float *)PolyVBufGrab(a, vc, n);
        if (out && a->kind == POLYVB_NORMAL) {
          if (allowed < 0) {
            /* Written only when it changed: threads generating at once only read it. */
            const uint32_t smoothing = FACEGetSmoothing(b->mesh);
            if (e->smoothing != smoothing)
              e->smoothing = smoothing;
            allowed = SmoothingAllowed(e, b->mesh);
          }
          CornerNormals(b->mesh, e, d, p, allowed, out);
        } else {
          for (int32_t k = 0; out && k < n; k++)
            GeometricNormal(e, p, out + 3 * k);
        }
        PolyVBufDrop(a, out);
        break;
      }
      case POLYVB_VMAP:
      case POLYVB_VALUE:
        PolyVBufWriteCorners(a, p, vc);
        break;
      default:
        break;
    }
    a->vertexCursor += n;
  }
}

void *FaceCreate(Mesh *mesh) { return FACEMetaCreate(mesh); }
void FaceFree(void *data) { FACEMetaFree((FaceMeshData *)data); }
/* An entry that could not be made (its create failed) is not valid: the next ask makes it again. */
int32_t FaceValidate(void *data, Mesh *mesh, uint32_t changes) {
  return data ? FACEMetaValidate((FaceMeshData *)data, mesh, changes) : 0;
}

}  // namespace

PolyType *FACEPolyType(void) {
  gFaceBlock.callbacks = {FaceCreate, FaceFree, FaceValidate, NULL, 0};
  PolyType *t = PolyTypeStandIn(&gFaceBlock.record, "face", kFace,
                                POLYTYPE_SURFACE | POLYTYPE_FACE, 0x48AF, &gFaceBlock.callbacks);
  t->tessellate = (PolyTypeOp)FaceTessellate;
  t->tessSize = (PolyTypeOp)FaceTessSize;
  t->curveSegment = (PolyTypeOp)FaceCurveSegment;
  t->isValid = (PolyTypeOp)FaceIsValid;
  t->edgeVisible = (PolyTypeOp)FaceEdgeVisible;
  t->vbufCreate = (PolyTypeOp)FaceVBufCreate;
  t->vbufDestroy = (PolyTypeOp)FaceVBufDestroy;
  t->vbufCount = (PolyTypeOp)FaceVBufCount;
  t->vbufGenerate = (PolyTypeOp)FaceVBufGenerate;
  return t;
}

/* PolyTypeMarkInUse: the type-in-use visitor: sets 0x80 in the polygon's type flags. */
int32_t PolyTypeMarkInUse(Polygon *polygon, void *data1, void *data2) {
  (void)data1;
  (void)data2;
  if (polygon && polygon->type)
    polygon->type->flags |= POLYTYPE_INUSE;
  return 0;
}
