/*
** Cached point positions, polygon normals and point normals (the kinds
** "pntPos", "geoNormal" and "pntNormal"), the frame of a point and the
** vector maps stored in it.
**
** Each kind keeps its values in a point or polygon slot of the root mesh
** (instances share the element records; an instance with an entry of its
** own has its own slot).  Values are made zero-filled on first touch and
** kept across validations, so a refresh in place after a position edit
** (bit 0x80) rewrites only the elements carrying the delta mark 0x400.
** Every write happens under the meta-data lock: the validations run under
** it (a full refresh of a large mesh's point positions or polygon normals
** has the threaded walk's workers write them while the validating thread
** holds it and waits), and the lazy fills (a position first asked for, a point normal
** first asked for) take it; readers take no lock.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

const MarkMode kDeltaMark = 0x400;

inline Xtra *SlotOf(MeshPointPositions *p) { return (Xtra *)p; }

Xtra *ElementSlot(Mesh *mesh, uint32_t container) {
  return XtraAlloc((int32_t)container, MeshInstRoot(mesh), (int32_t)(3 * sizeof(float)), NULL,
                   NULL);
}

const uint32_t kVerx = MESH_CODE('V', 'E', 'R', 'X');
const uint32_t kPoly = MESH_CODE('P', 'O', 'L', 'Y');

/* Points: every one, or those of the change after a position edit. */
MarkMode PointMode(uint32_t bits) { return (bits & MESH_CHG_DELTA) ? kDeltaMark : 0; }
/* Polygons and point normals: the change's alone only when no topology bit comes with it. */
MarkMode ElementMode(uint32_t bits) {
  return (bits & MESH_CHG_DELTA) && !(bits & (MESH_CHG_POINTS | MESH_CHG_POLYGONS)) ? kDeltaMark
                                                                                    : 0;
}

/* ---- "pntPos" ---- */

void *PPCreate(Mesh *mesh) { return ElementSlot(mesh, kVerx); }
void SlotFree(void *data) { XtraFree((Xtra *)data); }

int32_t FillPosition(Vertex *v, void *slot, void *mesh) {
  if (float *f = (float *)XtraGetAlloc((Xtra *)slot, v))
    MeshVertexPosF((Mesh *)mesh, v, f);
  return 0;
}

/* Below this many points a full fill stays on the calling thread. */
const uint32_t kThreadedPositions = 4096;

struct PPWalk {
  Xtra *slot;
  VMap *positions; /* the mesh's stored position map */
};

/* The threaded fill's visitor: the point's value is there already and the map stores its
** position (nothing is made, nothing reported), else the walk notes a miss. */
intptr_t FillPositionThreaded(Vertex *v, void *walk, void *missed, uint32_t) {
  PPWalk *w = (PPWalk *)walk;
  float *f = (float *)XtraFastGetDB(w->slot, v);
  const float *p = f ? VMapPGet(w->positions, v, NULL) : NULL;
  if (p)
    f[0] = p[0], f[1] = p[1], f[2] = p[2];
  else
    __atomic_store_n((int32_t *)missed, 1, __ATOMIC_RELAXED);
  return 0;
}

/*
** A full fill of a large mesh whose positions a stored map holds runs on
** the walk's workers when there are several (each point's value written by
** the one worker that visits it); when one of them met a point without a
** value or a position, the serial walk, which makes what is missing and
** reports a point without a position, fills them all again.
*/
int32_t PPValidate(void *data, Mesh *mesh, uint32_t bits) {
  if (!PointMode(bits)) {
    MeshMakeElementValues((Xtra *)data, mesh, MESH_KIND_POINT);
    PPWalk w = {(Xtra *)data, MeshPositionMap(mesh, 0)};
    if (w.positions && !(w.positions->hdr.flags & MESH_ELT_VIRTUAL) &&
        MeshNumVrts(mesh) >= kThreadedPositions && MeshWalkWorkers() > 1) {
      int32_t missed = 0;
      MeshEnumVrtsThreaded(mesh, 0, FillPositionThreaded, NULL, &w, &missed, NULL);
      if (!__atomic_load_n(&missed, __ATOMIC_RELAXED))
        return 1;
    }
  }
  MeshEnumerateVrts(mesh, PointMode(bits), FillPosition, data, mesh, NULL);
  return 1;
}

/* ---- "geoNormal" ---- */

void *GNCreate(Mesh *mesh) { return ElementSlot(mesh, kPoly); }

/* (p1 - p0) x (pl - p0) of three cached positions, normalised; zero stays zero. */
void CornerNormal(const float *p0, const float *p1, const float *pl, float *out) {
  float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  float b[3] = {pl[0] - p0[0], pl[1] - p0[1], pl[2] - p0[2]};
  FVector n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  if (!VNormalizeF(&n))
    n = {0, 0, 0};
  out[0] = n.x, out[1] = n.y, out[2] = n.z;
}

struct GNWalk {
  Xtra *normals;
  MeshPointPositions *positions;
  Mesh *mesh;
};

int32_t FillNormal(Polygon *p, void *walk, void *) {
  GNWalk *w = (GNWalk *)walk;
  if (float *f = (float *)XtraGetAlloc(w->normals, p))
    PVFirstCornerNormal(w->positions, w->mesh, p, f);
  return 0;
}

/* Below this many polygons a full refresh on several walk workers stays on the calling
** thread. */
const uint32_t kThreadedNormals = 4096;

/* The threaded fill's visitor: the polygon's value and its points' positions are there
** already (nothing is made, no lock is taken), else the walk notes a miss. */
intptr_t FillNormalThreaded(Polygon *p, void *walk, void *missed, uint32_t) {
  GNWalk *w = (GNWalk *)walk;
  float *f = (float *)XtraFastGetDB(w->normals, p);
  uint32_t n = p->vertexCount;
  if (f && n >= 3) {
    Vertex **v = p->vertices;
    const float *p0 = MeshPPosition(w->positions, v[0]);
    const float *p1 = MeshPPosition(w->positions, v[1]);
    const float *pl = MeshPPosition(w->positions, v[n - 1]);
    if (p0 && p1 && pl) {
      CornerNormal(p0, p1, pl, f);
      return 0;
    }
  } else if (f) {
    f[0] = f[1] = f[2] = 0.0f;
    return 0;
  }
  __atomic_store_n((int32_t *)missed, 1, __ATOMIC_RELAXED);
  return 0;
}

/*
** A full refresh of a large mesh fills the values on the walk's workers when
** there are several (each polygon's value written by the one worker that
** visits it), and of any mesh on one worker by the same visitor on this
** thread (the values were just made and the positions validated, so no
** visit makes anything or takes the lock); when a visit met a polygon
** without a value or a point without a position, the serial walk, which
** makes what is missing under the lock, fills them all again.
*/
int32_t GNValidate(void *data, Mesh *mesh, uint32_t bits) {
  GNWalk w = {(Xtra *)data, MeshPPValidate(mesh), mesh};
  if (!w.positions)
    return 0;
  if (!ElementMode(bits)) {
    MeshMakeElementValues(w.normals, mesh, MESH_KIND_POLYGON);
    int32_t missed = 0;
    if (MeshNumPols(mesh) >= kThreadedNormals || MeshWalkWorkers() < 2) {
      MeshEnumPolsThreaded(mesh, 0, NULL, FillNormalThreaded, NULL, &w, &missed, NULL);
      if (!__atomic_load_n(&missed, __ATOMIC_RELAXED))
        return 1;
    }
  }
  MeshEnumeratePols(mesh, ElementMode(bits), NULL, FillNormal, &w, NULL, NULL);
  return 1;
}

/* ---- "pntNormal" ---- */

void *PNCreate(Mesh *mesh) {
  MeshPointNormals *volatile r = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  r = (MeshPointNormals *)StdAlloc(sizeof(MeshPointNormals));
  CkptArm2PS(0, StdFreeArm, r, sizeof(MeshPointNormals));
  r->slot = ElementSlot(mesh, kVerx);
  r->mesh = mesh;
  CkptEnd();
  return r;
}

void PNFree(void *data) {
  MeshPointNormals *r = (MeshPointNormals *)data;
  if (!r)
    return;
  XtraFree(r->slot);
  FreeHeap(r, sizeof *r);
}

int32_t ZeroNormal(Vertex *v, void *slot, void *) {
  if (float *f = (float *)XtraGetAlloc((Xtra *)slot, v))
    f[0] = f[1] = f[2] = 0.0f;
  return 0;
}

int32_t PNValidate(void *data, Mesh *mesh, uint32_t bits) {
  MeshPointNormals *r = (MeshPointNormals *)data;
  if (!r)
    return 0;
  MeshEnumerateVrts(mesh, ElementMode(bits), ZeroNormal, r->slot, NULL, NULL);
  return 1;
}

}  // namespace

const MeshMetaCallbacks kPVPointPositions = {PPCreate, SlotFree, PPValidate, NULL, 0};
const MeshMetaCallbacks kPVGeoNormals = {GNCreate, SlotFree, GNValidate, NULL, 0};
const MeshMetaCallbacks kPVPointNormals = {PNCreate, PNFree, PNValidate, NULL, 0};

/* ---- Values of every element ---------------------------------------------------------- */

/*
** MeshMakeElementValues: takes (slot, mesh, kind); XtraGetAllocItemsShared
** in MeshWalkShares shares (several per walk worker) over the
** list the mesh's full walk of the kind reads, without its deleted
** elements unless the mesh is locked (a copy of the live ones only when
** some are deleted).  Raises 0x80000002 with nothing made.
*/
void MeshMakeElementValues(Xtra *slot, Mesh *mesh, int32_t kind) {
  if (!slot || !mesh)
    return;
  Ord *list = &MeshListInUse(mesh, kind)->elements;
  if (mesh->lockCount || !MeshListDeletedCount(mesh, kind)) {
    XtraGetAllocItemsShared(slot, list->elements, list->count, NULL, MeshWalkShares());
    return;
  }
  const size_t bytes = sizeof(void *) * list->count;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  void **live = (void **)StdAlloc(bytes);
  CkptArm2PS(1, StdFreeArm, live, bytes);
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->count; i++)
    if (!(((MeshElt *)list->elements[i])->flags & MESH_ELT_DELETED))
      live[n++] = list->elements[i];
  XtraGetAllocItemsShared(slot, live, n, NULL, MeshWalkShares());
  CkptEnd();
}

/* ---- Point positions ------------------------------------------------------------------ */

MeshPointPositions *MeshPPValidate(Mesh *mesh) {
  return (MeshPointPositions *)MeshMetaValidate(gPVKinds.pntPos, mesh);
}

const float *MeshPPosition(MeshPointPositions *slot, Vertex *point) {
  return slot && point ? (const float *)XtraFastGetDB(SlotOf(slot), point) : NULL;
}

/* MeshPPositionF: takes (slot, point, out); a point without a value reads its owning mesh's position. */
void MeshPPositionF(MeshPointPositions *slot, Vertex *point, float *out) {
  if (!out)
    return;
  if (const float *f = MeshPPosition(slot, point)) {
    memcpy(out, f, 3 * sizeof(float));
    return;
  }
  out[0] = out[1] = out[2] = 0.0f;
  if (point)
    MeshVertexPosF(point->hdr.mesh, point, out);
}

/*
** MeshPPositionV: takes (slot, mesh, point); the point's value, made and
** filled from MeshVertexPosF(mesh, point) under the meta-data lock when it
** is missing.  Raises 0x80000002 (the lock is left).
*/
const float *MeshPPositionV(MeshPointPositions *slot, Mesh *mesh, Vertex *point) {
  if (const float *f = MeshPPosition(slot, point))
    return f;
  if (!slot || !point)
    return NULL;
  const float *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PVLockArmed();
  made = (const float *)XtraFastGetDB(SlotOf(slot), point);
  if (!made) {
    float f[3];
    MeshVertexPosF(mesh, point, f);
    float *v = (float *)XtraGetAlloc(SlotOf(slot), point);
    memcpy(v, f, sizeof f);
    made = v;
  }
  CkptEnd();
  return made;
}

/* PVFirstCornerNormal: takes (positions, mesh, polygon, out); the unit first-corner normal. */
void PVFirstCornerNormal(MeshPointPositions *positions, Mesh *mesh, Polygon *polygon, float *out) {
  out[0] = out[1] = out[2] = 0.0f;
  if (!polygon || polygon->vertexCount < 3)
    return;
  Vertex **v = polygon->vertices;
  const float *p0 = MeshPPositionV(positions, mesh, v[0]);
  const float *p1 = MeshPPositionV(positions, mesh, v[1]);
  const float *pl = MeshPPositionV(positions, mesh, v[polygon->vertexCount - 1]);
  if (p0 && p1 && pl)
    CornerNormal(p0, p1, pl, out);
}

/* ---- Polygon and point normals ----------------------------------------------------- */

MeshPointNormals *MeshVNValidate(Mesh *mesh) {
  return (MeshPointNormals *)MeshMetaValidate(gPVKinds.pntNormal, mesh);
}

/*
** MeshVertexGeoNormal: takes (record, mesh (not read), point); the point's
** normal: the stored value when it is not zero, else the normalised sum of
** the "geoNormal" values of the point's polygons on the record's mesh,
** stored under the meta-data lock (once: a thread that filled it first
** wins).  Null for a point without a value.
** Raises what the validations raise.
*/
const float *MeshVertexGeoNormal(MeshPointNormals *normals, Mesh *, Vertex *point) {
  float *f = normals && point ? (float *)XtraFastGetDB(normals->slot, point) : NULL;
  if (!f || f[0] != 0.0f || f[1] != 0.0f || f[2] != 0.0f)
    return f;
  Mesh *mesh = normals->mesh;
  MeshGeoNormals *g = MeshGNValidate(mesh);
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &n);
  FVector sum = {0, 0, 0};
  for (uint32_t i = 0; i < n; i++)
    if (const float *p = MeshPolyGeoNormal(g, polys[i]))
      sum.x += p[0], sum.y += p[1], sum.z += p[2];
  if (!VNormalizeF(&sum))
    return f;
  MeshMetaLock(mesh);
  if (f[0] == 0.0f && f[1] == 0.0f && f[2] == 0.0f)
    f[0] = sum.x, f[1] = sum.y, f[2] = sum.z;
  MeshMetaUnlock(mesh);
  return f;
}

/* ---- The frame of a point ------------------------------------------------------------- */

int32_t MeshVertexBaseVector(Mesh *mesh, Vertex *point, float *out) {
  uint32_t n = 0;
  Vertex **next = MeshICVertexList(MeshICValidate(mesh), point, &n);
  if (!n || !out)
    return 0;
  float a[3], b[3];
  MeshVertexPosF(mesh, point, a);
  MeshVertexPosF(mesh, next[0], b);
  out[0] = b[0] - a[0], out[1] = b[1] - a[1], out[2] = b[2] - a[2];
  return 1;
}

/* MeshVertexBaseNormal: takes (mesh, point, out); each polygon's unit first-corner normal once. */
int32_t MeshVertexBaseNormal(Mesh *mesh, Vertex *point, float *out) {
  MeshIC *ic = MeshICValidate(mesh);
  MeshPointPositions *positions = MeshPPValidate(mesh);
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(ic, point, &n);
  if (!n || !out)
    return 0;
  FVector sum = {0, 0, 0};
  for (uint32_t i = 0; i < n; i++) {
    float f[3];
    PVFirstCornerNormal(positions, mesh, polys[i], f);
    sum.x += f[0], sum.y += f[1], sum.z += f[2];
  }
  if (!VNormalizeF(&sum))
    sum = {0, 0, 0};
  out[0] = sum.x, out[1] = sum.y, out[2] = sum.z;
  return 1;
}

namespace {

struct Frame {
  FVector t, n, b;
};

inline float Dot(const FVector &a, const FVector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/* The point's frame (t, n, b); 0 when it has none. */
int32_t PointFrame(Mesh *mesh, Vertex *point, Frame *f) {
  float t[3], n[3];
  if (!MeshVertexBaseVector(mesh, point, t) || !MeshVertexBaseNormal(mesh, point, n))
    return 0;
  f->t = {t[0], t[1], t[2]};
  f->n = {n[0], n[1], n[2]};
  VOrthogonalizeF(&f->t, &f->n);
  VNormalizeF(&f->t);
  f->b = {f->t.y * f->n.z - f->t.z * f->n.y, f->t.z * f->n.x - f->t.x * f->n.z,
          f->t.x * f->n.y - f->t.y * f->n.x};
  return 1;
}

}  // namespace

int32_t VectorMapEvaluate(Mesh *mesh, VMap *map, Vertex *point, float *out) {
  if (!out)
    return 0;
  out[0] = out[1] = out[2] = 0.0f;
  const float *v = map && point ? VMapEval(map, point, NULL) : NULL;
  if (!v)
    return 0;
  Frame f;
  if (!PointFrame(mesh, point, &f)) {
    memcpy(out, v, 3 * sizeof(float));
    return 1;
  }
  out[0] = v[0] * f.t.x + v[1] * f.n.x + v[2] * f.b.x;
  out[1] = v[0] * f.t.y + v[1] * f.n.y + v[2] * f.b.y;
  out[2] = v[0] * f.t.z + v[1] * f.n.z + v[2] * f.b.z;
  return 1;
}

int32_t VectorMapEncode(Mesh *mesh, VMap *map, Vertex *point, const float *vector) {
  if (!map || !point || !vector)
    return 0;
  float value[3] = {vector[0], vector[1], vector[2]};
  Frame f;
  if (PointFrame(mesh, point, &f)) {
    FVector v = {vector[0], vector[1], vector[2]};
    value[0] = Dot(v, f.t), value[1] = Dot(v, f.n), value[2] = Dot(v, f.b);
  }
  VMapSet(map, point, value);
  return 1;
}
