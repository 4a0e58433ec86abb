/*
** The face type's per-mesh preparation data: for every face polygon the
** slot of its triangle index list and its dominant normal axis, for every
** point a list of per-point records, and scratch arrays sized for the
** largest face; with the face type's material callbacks and smoothing.
**
** The record is the face type's meta-data (its kind "face", made by
** FACEPolyType's callbacks).
**
** Not yet complete: the triangulation that fills the index lists and the
** point records comes with the face type's evaluation, and the face
** type's record has no operation but its bounds (tessellation, edge
** visibility and vertex buffers come with the polygon vertex buffers).
*/
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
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
FaceMaterialUpdateFunc gMaterialUpdate;

struct PointRecord {
  PointRecord *next;
  uint8_t data[24];
};

struct PointSlot {
  PointRecord *records;
  uint32_t count;
  uint32_t reserved[3];
};

static_assert(sizeof(FacePolygonData) == 16, "polygon slot");
static_assert(sizeof(PointSlot) == 24, "point slot");
static_assert(sizeof(PointRecord) == 32, "point record");

}  // namespace

struct FaceData {
  Mesh *mesh;
  Xtra *polygons;
  Xtra *points;
  void *positions;
  MeshIC *adjacency;
  MeshGeoNormals *normals;
  uint32_t types[4]; /* the face types of the last validation, zero-terminated */
  VMap *norm;
  VMap *hard;
  void *materials;
  MTSemaphore semaphore;
  uint32_t counters[2];
  /* Scratch arrays of size entries (the last of 3 * size - 6). */
  float *xyz0, *xyz1;
  float *ones;
  uint32_t *indices;
  uint32_t *words;
  void **pointers;
  uint32_t *fan;
  uint32_t size;
  uint32_t smoothing;
};

namespace {

void PolygonValueFree(void *value, void *) {
  FacePolygonData *d = (FacePolygonData *)value;
  if (d->capacity)
    FreeHeap(d->list, sizeof(uint16_t) * d->capacity);
  d->list = NULL;
  d->capacity = 0;
}

void ClearRecords(PointSlot *s) {
  PointRecord *r = s->records;
  while (r) {
    PointRecord *next = r->next;
    FreeHeap(r, sizeof *r);
    r = next;
  }
  s->records = NULL;
  s->count = 0;
}

void PointValueFree(void *value, void *) { ClearRecords((PointSlot *)value); }

void FreeScratch(FaceData *d) {
  if (!d->size)
    return;
  size_t n = d->size;
  FreeHeap(d->xyz0, sizeof(float) * 3 * n);
  FreeHeap(d->xyz1, sizeof(float) * 3 * n);
  FreeHeap(d->ones, sizeof(float) * n);
  FreeHeap(d->indices, sizeof(uint32_t) * n);
  FreeHeap(d->words, sizeof(uint32_t) * n);
  FreeHeap(d->pointers, sizeof(void *) * n);
  FreeHeap(d->fan, sizeof(uint32_t) * (3 * n - 6));
  d->size = 0;
}

void ScratchFreeArm(void *p, size_t size) { FreeHeap(p, size); }

void GrowScratch(FaceData *d, uint32_t size) {
  size_t n = size;
  float *xyz0 = (float *)StdAlloc(sizeof(float) * 3 * n);
  CkptArm2PS(0, ScratchFreeArm, xyz0, sizeof(float) * 3 * n);
  float *xyz1 = (float *)StdAlloc(sizeof(float) * 3 * n);
  CkptArm2PS(0, ScratchFreeArm, xyz1, sizeof(float) * 3 * n);
  float *ones = (float *)StdAlloc(sizeof(float) * n);
  CkptArm2PS(0, ScratchFreeArm, ones, sizeof(float) * n);
  uint32_t *indices = (uint32_t *)StdAlloc(sizeof(uint32_t) * n);
  CkptArm2PS(0, ScratchFreeArm, indices, sizeof(uint32_t) * n);
  uint32_t *words = (uint32_t *)StdAlloc(sizeof(uint32_t) * n);
  CkptArm2PS(0, ScratchFreeArm, words, sizeof(uint32_t) * n);
  void **pointers = (void **)StdAlloc(sizeof(void *) * n);
  CkptArm2PS(0, ScratchFreeArm, pointers, sizeof(void *) * n);
  uint32_t *fan = (uint32_t *)StdAlloc(sizeof(uint32_t) * (3 * n - 6));
  FreeScratch(d);
  d->xyz0 = xyz0, d->xyz1 = xyz1, d->ones = ones, d->indices = indices, d->words = words;
  d->pointers = pointers, d->fan = fan;
  for (uint32_t i = 0; i < size; i++)
    d->ones[i] = 1.0f, d->indices[i] = i;
  d->size = size;
}

int32_t Largest(Polygon *p, void *data1, void *) {
  uint32_t *most = (uint32_t *)data1;
  uint32_t n = MeshNumVrtInPol(p);
  if (n > *most)
    *most = n;
  return 0;
}

/* Prepares one polygon: its axis bits and its index list's room. */
int32_t Prepare(Polygon *p, void *data1, void *) {
  FaceData *d = (FaceData *)data1;
  uint32_t n = MeshNumVrtInPol(p);
  if (n < 3)
    return 0;
  FacePolygonData *e = (FacePolygonData *)XtraGetAlloc(d->polygons, p);
  e->flags &= (uint8_t)~0x0C;
  const float *normal = MeshPolyGeoNormal(d->normals, p);
  uint8_t axis = 3;
  if (normal && normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2] > 0) {
    FVector v = {normal[0], normal[1], normal[2]};
    axis = (uint8_t)AxisMaxExtentF(&v);
  }
  e->flags = (uint8_t)((e->flags & ~FACE_AXIS_MASK) | axis);
  if (n == 3) {
    PolygonValueFree(e, NULL);
    e->list = gTriangle;
    e->capacity = 0;
    e->flags |= FACE_SHARED_TRIANGLES;
    return 0;
  }
  uint32_t need = 3 * n - 6;
  if (e->capacity >= need) {
    if (!MeshMetaFast(d->mesh))
      e->flags &= (uint8_t)~FACE_SHARED_TRIANGLES;
    return 0;
  }
  /* The shared triangle list (capacity 0) is never reallocated: a new list is made. */
  uint16_t *list = (uint16_t *)StdAlloc(sizeof(uint16_t) * need);
  PolygonValueFree(e, NULL);
  e->list = list;
  e->capacity = need;
  e->flags &= (uint8_t)~FACE_SHARED_TRIANGLES;
  return 0;
}

int32_t ClearPoint(Vertex *v, void *data1, void *) {
  FaceData *d = (FaceData *)data1;
  PointSlot *s = (PointSlot *)XtraOptGetDB(d->points, v);
  if (s)
    ClearRecords(s);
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

void ClearAllPoints(FaceData *d) { MeshEnumerateVrts(d->mesh, 0, ClearPoint, d, NULL, NULL); }

void FreeData(FaceData *d) {
  if (d->polygons)
    XtraFree(d->polygons);
  if (d->points)
    XtraFree(d->points);
  if (d->semaphore)
    MTDestroySemaphore(d->semaphore);
  if (d->materials && gMaterialFree)
    gMaterialFree(d->materials);
  FreeScratch(d);
  FreeHeap(d, sizeof *d);
}

void FreeDataArm(void *d) { FreeData((FaceData *)d); }

}  // namespace

/*
** FACEMetaCreate: takes a mesh; its face data record: the per-polygon slot
** (16 bytes) on the root's polygons, the thread-safe per-point slot (24
** bytes) on its points, the material data, the semaphore and the face
** smoothing.  Null for null, and on any failure (what was made is freed).
*/
FaceData *FACEMetaCreate(Mesh *mesh) {
  FaceData *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return NULL;
  }
  Mesh *root = MeshInstRoot(mesh);
  FaceData *d = (FaceData *)StdAlloc(sizeof *d);
  CkptArm1(0, FreeDataArm, d);
  d->mesh = mesh;
  d->polygons = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root, sizeof(FacePolygonData),
                          PolygonValueFree, NULL);
  d->points =
      XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root, sizeof(PointSlot), PointValueFree, NULL);
  XtraThreadSafety(d->points);
  if (gMaterialCreate)
    d->materials = gMaterialCreate(mesh);
  d->semaphore = MTCreateSemaphore(1, 1);
  d->smoothing = FACEGetSmoothing(mesh);
  made = d;
  CkptEnd();
  return made;
}

void FACEMetaFree(FaceData *data) {
  if (data)
    FreeData(data);
}

/*
** FACEMetaValidate: takes (record, mesh, change mask); brings the record
** up to date for the change: the type list, the cached meta-data and maps,
** the scratch size when elements were added or removed, then the polygons
** and point records the change touched.  1; raises 0x80000002.
*/
int32_t FACEMetaValidate(FaceData *data, Mesh *mesh, uint32_t mask) {
  if (!data || !mesh)
    return 1;
  uint32_t plain = mask & ~(uint32_t)MESH_CHG_DELTA;
  VMap *norm = VMapByIndex(mesh, VMAP_NORM, 0);
  VMap *hard = VMapByIndex(mesh, VMAP_HARD, 0);
  if (plain == MESH_CHG_MAPLIST && norm == data->norm && hard == data->hard)
    return 1;
  /* The face types this validation prepares, kept with the record (meshes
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
  data->adjacency = MeshICValidate(mesh);
  data->normals = MeshGNValidate(mesh);
  data->norm = norm;
  data->hard = hard;
  data->counters[0] = data->counters[1] = 0;
  if (mask & (MESH_CHG_POINTS | MESH_CHG_POLYGONS)) {
    uint32_t most = 3;
    MeshEnumeratePols(mesh, 0, types, Largest, &most, NULL, NULL);
    if (most > data->size) {
      if (CKPT_BEGIN()) {
        CkptPropagate();
        return 1;
      }
      GrowScratch(data, most);
      CkptEnd();
    }
  }
  if (plain == 0x800) {
    if (hard)
      ClearAllPoints(data);
  } else if (plain == MESH_CHG_MAPLIST) {
    ClearAllPoints(data);
  } else if ((mask & MESH_CHG_DELTA) && !(mask & (MESH_CHG_POINTS | MESH_CHG_POLYGONS))) {
    MeshEnumeratePols(mesh, MESH_MARK_DELTA, types, PrepareDelta, data, NULL, NULL);
  } else if (mask != MESH_CHG_HARDEDGE &&
             !(MeshInstIsDeform(mesh) &&
               !(mask & (MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_DELTA)))) {
    MeshEnumeratePols(mesh, 0, types, Prepare, data, NULL, NULL);
    ClearAllPoints(data);
  } else {
    ClearAllPoints(data);
  }
  return 1;
}

const FacePolygonData *FACEPolygonData(FaceData *data, Polygon *polygon) {
  return data && polygon ? (const FacePolygonData *)XtraOptGetDB(data->polygons, polygon) : NULL;
}

uint32_t FACEScratchSize(FaceData *data) { return data ? data->size : 0; }

const uint32_t *FACETypeList(FaceData *data) { return data ? data->types : NULL; }

void FACESetMaterials(FaceMaterialCreateFunc create, FaceMaterialFreeFunc free,
                      FaceMaterialUpdateFunc update) {
  gMaterialCreate = create;
  gMaterialFree = free;
  gMaterialUpdate = update;
}

uint32_t FACEGetSmoothing(Mesh *mesh) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  return l ? (uint32_t)l->faceSmoothing : 0;
}

/* ---- The face type's record ---------------------------------------------------------- */

namespace {

void *FaceCreate(Mesh *mesh) { return FACEMetaCreate(mesh); }
void FaceFree(void *data) { FACEMetaFree((FaceData *)data); }
int32_t FaceValidate(void *data, Mesh *mesh, uint32_t changes) {
  return FACEMetaValidate((FaceData *)data, mesh, changes);
}

struct FaceBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
FaceBlock gFaceBlock;

}  // namespace

PolyType *FACEPolyType(void) {
  gFaceBlock.callbacks = {FaceCreate, FaceFree, FaceValidate, NULL, 0};
  return PolyTypeStandIn(&gFaceBlock.record, "face", kFace, POLYTYPE_SURFACE | POLYTYPE_FACE,
                         0x48AF, &gFaceBlock.callbacks);
}

/* PolyTypeMarkInUse: the type-in-use visitor: sets 0x80 in the polygon's type flags. */
int32_t PolyTypeMarkInUse(Polygon *polygon, void *data1, void *data2) {
  (void)data1;
  (void)data2;
  if (polygon && polygon->type)
    polygon->type->flags |= POLYTYPE_INUSE;
  return 0;
}
