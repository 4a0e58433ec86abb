/*
** Smoothed normals, smoothing groups and hard-edge fans (kind
** "verxHardEdge").
**
** The smoothed normal of a point seen from one of its polygons blends the
** polygon's normal with those of the other polygons around the point that
** are smooth with it: by a smoothing angle, by smoothing groups (the
** 'SMGP' tag, one group a character) and by hard edges (the pairs an edge
** map holds a value for).  Hard edges group the polygons around a point
** into fans, kept per point in the kind's slot and built on first demand.
**
** Threads: ray workers ask for smoothed normals.  A point's fan record is
** built under the meta-data lock (with the edge queries it needs) and
** published by its state word, stored with release and loaded with
** acquire; everything else only reads.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/vector.h>
#include <brevik/xtra.h>

#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

static_assert(offsetof(MeshICHardEdgeFan, state) == 0 &&
                  offsetof(MeshICHardEdgeFan, polygons) == 8 &&
                  offsetof(MeshICHardEdgeFan, fans) == 24,
              "state, polygon list, fan list");

namespace {

const uint32_t kHard = MESH_CODE('H', 'A', 'R', 'D');
const uint32_t kSMGP = MESH_CODE('S', 'M', 'G', 'P');

void FreeList(MeshICList *l) {
  if (l->capacity)
    FreeHeap(l->items, sizeof(void *) * l->capacity);
  memset(l, 0, sizeof *l);
}

void ResetFan(MeshICHardEdgeFan *r, uint32_t state) {
  FreeList(&r->polygons);
  FreeList(&r->fans);
  __atomic_store_n(&r->state, state, __ATOMIC_RELEASE);
}

/* The slot's release callback: a record owns its two arrays. */
void ReleaseFan(void *value, void *) { ResetFan((MeshICHardEdgeFan *)value, 0); }

void *FanCreate(Mesh *mesh) {
  return XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), MeshInstRoot(mesh),
                   (int32_t)sizeof(MeshICHardEdgeFan), ReleaseFan, NULL);
}

void FanFree(void *data) {
  if (data)
    XtraFree((Xtra *)data);
}

int32_t ResetPoint(Vertex *v, void *slot, void *state) {
  MeshICHardEdgeFan *r = (MeshICHardEdgeFan *)XtraGetAlloc((Xtra *)slot, v);
  if (r)
    ResetFan(r, (uint32_t)(uintptr_t)state);
  return 0;
}

/*
** The kind's validate: (slot, mesh, bits) 1.  Every point's record reset:
** to 1 (no hard edges) after a map-list change when the mesh's first 'HARD'
** map is missing or empty, else to 0 (built on demand).
*/
int32_t FanValidate(void *data, Mesh *mesh, uint32_t bits) {
  if (!data)
    return 0;
  uint32_t state = 0;
  if (bits & 0x8) {
    VMap *hard = VMapByIndex(mesh, kHard, 0);
    state = !hard || !VMapNumEntries(hard) ? 1 : 0;
  }
  MeshEnumerateVrts(mesh, 0, ResetPoint, data, (void *)(uintptr_t)state, NULL);
  return 1;
}

/* The point's position in the polygon, -1 when absent. */
int32_t Place(Polygon *p, Vertex *v) { return PolygonVertexIndex(p, v); }

void Append(MeshICList *l, void *item) { l->items[l->count++] = item; }

int32_t Listed(const MeshICList *l, const void *item) {
  for (uint32_t i = 0; i < l->count; i++)
    if (l->items[i] == item)
      return 1;
  return 0;
}

/* Whether the edge (a, b) is smooth: held by two or more polygons and not hard. */
int32_t Smooth(Mesh *mesh, MeshEdgeTable *edges, VMap *hard, Vertex *a, Vertex *b,
               MeshEdge **edge) {
  *edge = NULL;
  if (!MeshVrtCheck(mesh, a) || !MeshVrtCheck(mesh, b))
    return 0;
  MeshEdge *e = MeshGetEdge(mesh, edges, a, b);
  *edge = e;
  if (!e || MeshEdgePolyCount(mesh, e) == 1)
    return 0;
  return VMapEdgeEval(hard, a, b) ? 0 : 1;
}

/* The record of the point, built (under the meta-data lock) when its state is 0. */
MeshICHardEdgeFan *FanOf(Mesh *mesh, Vertex *vertex, VMap *hard) {
  Xtra *slot = MeshHEValidate(mesh);
  if (!slot)
    return NULL;
  MeshICHardEdgeFan *r = (MeshICHardEdgeFan *)XtraFastGetDB(slot, vertex);
  if (r && __atomic_load_n(&r->state, __ATOMIC_ACQUIRE))
    return r;
  MeshMetaLock(mesh);
  if (CKPT_BEGIN()) {
    MeshMetaUnlock(mesh);
    CkptPropagate();
    return NULL;
  }
  r = (MeshICHardEdgeFan *)XtraGetAlloc(slot, vertex);
  if (r && !__atomic_load_n(&r->state, __ATOMIC_ACQUIRE))
    MeshICVertexHardEdgeInfo(r, mesh, vertex, hard);
  CkptEnd();
  MeshMetaUnlock(mesh);
  return r;
}

/* The fan number of the polygon in the record (state 3), -1 when it is not listed. */
intptr_t FanNumber(const MeshICHardEdgeFan *r, const Polygon *p) {
  for (uint32_t i = 0; i < r->polygons.count; i++)
    if (r->polygons.items[i] == p)
      return (intptr_t)r->fans.items[i];
  return -1;
}

}  // namespace

const MeshMetaCallbacks kPVHardEdges = {FanCreate, FanFree, FanValidate, NULL, 0};

Xtra *MeshHEValidate(Mesh *mesh) { return (Xtra *)MeshMetaValidate(gPVKinds.verxHardEdge, mesh); }

/*
** VertexHardEdgeArePolysSmooth: takes (mesh, point, polygon a, polygon b,
** hard-edge map); 1 when the point's record (built on first use) keeps a
** and b together: no fans yet (state 0), all smooth (1), or the same fan
** (3); 0 when every polygon stands alone (2) or their fans differ.  Fan
** numbers never fall along the record, so the walk stops once it has
** passed the fan of either polygon.  Raises 0x80000002.
*/
int32_t VertexHardEdgeArePolysSmooth(Mesh *mesh, Vertex *vertex, Polygon *a, Polygon *b,
                                     VMap *hard) {
  MeshICHardEdgeFan *r = mesh && vertex ? FanOf(mesh, vertex, hard) : NULL;
  uint32_t state = r ? __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) : 0;
  if (state == 0 || state == 1)
    return 1;
  if (state == 2)
    return 0;
  intptr_t fa = -1, fb = -1;
  for (uint32_t i = 0; i < r->polygons.count; i++) {
    intptr_t f = (intptr_t)r->fans.items[i];
    if ((fa >= 0 && f > fa) || (fb >= 0 && f > fb))
      return 0;
    if (r->polygons.items[i] == a)
      fa = f;
    if (r->polygons.items[i] == b)
      fb = f;
    if (fa >= 0 && fb >= 0)
      return fa == fb;
  }
  return 0;
}

/*
** MeshICVertexHardEdgeInfo: takes (record, mesh, point, hard-edge map or
** null); (re)builds the point's record: state 1 (all smooth) without a map,
** with fewer than 2 polygons, or when the hard edges cannot split the
** polygons (none, or one in a closed ring); state 2 when every edge at the
** point is hard or a border; else the fans: polygons joined across smooth
** edges at the point share a fan number, state 3 (2 when every polygon
** stands alone).  Runs under the meta-data lock.  Raises 0x80000002.
*/
void MeshICVertexHardEdgeInfo(MeshICHardEdgeFan *record, Mesh *mesh, Vertex *vertex, VMap *hard) {
  if (!record)
    return;
  MeshMetaLock(mesh);
  if (CKPT_BEGIN()) {
    MeshMetaUnlock(mesh);
    CkptPropagate();
    return;
  }
  FreeList(&record->polygons);
  FreeList(&record->fans);
  uint32_t state = 1;
  MeshIC *ic = MeshICValidate(mesh);
  uint32_t np = 0, nn = 0;
  Polygon **polys = MeshICPolygonList(ic, vertex, &np);
  Vertex **nbrs = MeshICVertexList(ic, vertex, &nn);
  if (hard && np >= 2) {
    MeshEdgeTable *edges = MeshEdgesValidate(mesh);
    uint32_t borders = 0, hards = 0;
    for (uint32_t k = 0; k < nn; k++) {
      if (!MeshVrtCheck(mesh, vertex) || !MeshVrtCheck(mesh, nbrs[k]))
        continue;
      MeshEdge *e = MeshGetEdge(mesh, edges, vertex, nbrs[k]);
      if (!e)
        continue;
      if (MeshEdgePolyCount(mesh, e) == 1)
        borders++;
      else if (VMapEdgeEval(hard, vertex, nbrs[k]))
        hards++;
    }
    if (hards && (borders || hards > 1)) {
      if (hards + borders == nn)
        state = 2;
      else {
        MeshICListReserve(&record->polygons, np);
        MeshICListReserve(&record->fans, np);
        intptr_t fan = 0;
        for (uint32_t first = 0; first < np; first++) {
          if (Listed(&record->polygons, polys[first]))
            continue;
          Append(&record->polygons, polys[first]);
          Append(&record->fans, (void *)fan);
          for (uint32_t w = record->polygons.count - 1; w < record->polygons.count; w++) {
            Polygon *p = (Polygon *)record->polygons.items[w];
            int32_t i = Place(p, vertex), n = p->vertexCount;
            if (i < 0)
              continue;
            Vertex *side[2] = {p->vertices[(i + n - 1) % n], p->vertices[(i + 1) % n]};
            for (Vertex *other : side) {
              MeshEdge *e;
              if (!Smooth(mesh, edges, hard, vertex, other, &e))
                continue;
              uint32_t c = MeshEdgePolyCount(mesh, e);
              for (uint32_t k = 0; k < c; k++) {
                Polygon *q = MeshEdgePolyByIndex(mesh, e, (int32_t)k);
                if (q && record->polygons.count < np && !Listed(&record->polygons, q) &&
                    Place(q, vertex) >= 0) {
                  Append(&record->polygons, q);
                  Append(&record->fans, (void *)fan);
                }
              }
            }
          }
          fan++;
        }
        if ((uint32_t)fan == record->polygons.count) {
          FreeList(&record->polygons);
          FreeList(&record->fans);
          state = 2;
        } else
          state = 3;
      }
    }
  }
  __atomic_store_n(&record->state, state, __ATOMIC_RELEASE);
  CkptEnd();
  MeshMetaUnlock(mesh);
}

namespace {

/* Merges the ordered set u into s (at most 127 characters); 1 when they shared a group. */
int32_t Merge(char *s, const char *u) {
  char m[128];
  int32_t shared = 0, n = 0;
  const char *a = s, *b = u;
  while ((*a || *b) && n < 127) {
    if (*a && *b && *a == *b) {
      m[n++] = *a++;
      b++;
      shared = 1;
    } else if (*a && (!*b || (signed char)*a < (signed char)*b))
      m[n++] = *a++;
    else
      m[n++] = *b++;
  }
  m[n] = 0;
  if (shared && strcmp(m, s))
    strcpy(s, m);
  return shared;
}

/* The candidate polygons of MeshICGetSmoothGroupsForVert: all around the point, one, or a fan. */
Polygon **Candidates(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex, VMap *hard,
                     uint32_t *count, Polygon **alone) {
  uint32_t n = 0;
  Polygon **all = MeshICPolygonList(ic, vertex, &n);
  *count = n;
  if (!hard)
    return all;
  MeshICHardEdgeFan *r = FanOf(mesh, vertex, hard);
  uint32_t state = r ? __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) : 1;
  if (state <= 1)
    return all;
  *alone = polygon;
  *count = 1;
  if (state == 2)
    return alone;
  intptr_t fan = FanNumber(r, polygon);
  if (fan < 0)
    return alone;
  uint32_t first = 0;
  while ((intptr_t)r->fans.items[first] != fan)
    first++;
  uint32_t last = first;
  while (last < r->fans.count && (intptr_t)r->fans.items[last] == fan)
    last++;
  *count = last - first;
  return (Polygon **)r->polygons.items + first;
}

}  // namespace

/*
** MeshICGetSmoothGroupsForVert: takes (interconnect, mesh, polygon, point,
** hard-edge map or null, 128-byte buffer, all-joined out or null); the
** union of the smoothing groups of the polygons around the point (of the
** polygon's fan, with a map) that join the polygon's groups, directly or
** through each other, in the buffer; null when it is empty.  allJoined: 1
** when every other candidate joined (also for none), else 0.
*/
char *MeshICGetSmoothGroupsForVert(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex,
                                   VMap *hard, char *buffer, int32_t *allJoined) {
  Polygon *alone = NULL;
  uint32_t n = 0;
  Polygon **list = Candidates(ic, mesh, polygon, vertex, hard, &n, &alone);
  const char *own = PTagGet(polygon, kSMGP);
  buffer[0] = 0;
  if (!own) {
    if (allJoined) {
      *allJoined = 1;
      for (uint32_t i = 0; i < n; i++)
        if (list[i] != polygon && PTagGet(list[i], kSMGP))
          *allJoined = 0;
    }
    return NULL;
  }
  strncpy(buffer, own, 127);
  buffer[127] = 0;
  uint32_t joined = 0, others = 0;
  for (uint32_t i = 0; i < n; i++)
    others += list[i] != polygon;
  if (n > 1)
    for (int32_t changed = 1; changed;) {
      changed = 0;
      joined = 0;
      for (uint32_t i = 0; i < n; i++) {
        if (list[i] == polygon)
          continue;
        const char *u = PTagGet(list[i], kSMGP);
        if (!u)
          continue;
        size_t before = strlen(buffer);
        char copy[128];
        strcpy(copy, buffer);
        if (Merge(buffer, u)) {
          joined++;
          if (strcmp(copy, buffer))
            changed = 1;
        }
        if (before == 127 || strlen(buffer) == 127)
          break;
      }
      if (strlen(buffer) == 127)
        break;
    }
  if (allJoined)
    *allJoined = joined == others ? 1 : 0;
  return buffer[0] ? buffer : NULL;
}

namespace {

enum Method { kGeometric, kCorner, kNewell };

/* The polygon's normal by method: 1 with it, 0 when it has none. */
int32_t NormalOf(Mesh *mesh, MeshGeoNormals *geo, Polygon *p, Vertex *vertex, int method,
                 int32_t self, Vector *out) {
  if (method == kNewell)
    return p->vertexCount > 2 && PolygonNewellsNormal(mesh, p, out);
  if (method == kCorner) {
    int32_t n = p->vertexCount, i = Place(p, vertex);
    if (n > 2 && i >= 0 && PolygonCornerNormal(mesh, p, i, out)) {
      Vector first;
      if (i > 0 && PolygonCornerNormal(mesh, p, 0, &first) &&
          out->x * first.x + out->y * first.y + out->z * first.z < 0)
        *out = {-out->x, -out->y, -out->z};
      return 1;
    }
    if (!self)
      return 0;
  }
  const float *g = MeshPolyGeoNormal(geo, p);
  if (!g) {
    *out = {0, 0, 0};
    return self;
  }
  *out = {g[0], g[1], g[2]};
  return 1;
}

inline double Dot(const Vector &a, const Vector &b, int method) {
  if (method == kGeometric)
    return (float)((float)a.x * (float)b.x + (float)a.y * (float)b.y + (float)a.z * (float)b.z);
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

int32_t Finish(const Vector &n0, const Vector &sum, double amount, double *out) {
  Vector unit;
  if (!VNormalized(&unit, &sum))
    return 0;
  out[0] = n0.x + (unit.x - n0.x) * amount;
  out[1] = n0.y + (unit.y - n0.y) * amount;
  out[2] = n0.z + (unit.z - n0.z) * amount;
  return 1;
}

/* The polygon's own normal by method through n0; the "geoNormal" slot (null for Newell's). */
MeshGeoNormals *OwnNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex, int method, Vector *n0) {
  MeshGeoNormals *geo = method == kNewell ? NULL : MeshGNValidate(mesh);
  NormalOf(mesh, geo, polygon, vertex, method, 1, n0);
  return geo;
}

int32_t Write(const Vector &n, double *out) {
  out[0] = n.x, out[1] = n.y, out[2] = n.z;
  return 1;
}

int32_t Smoothed(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex, double cosLimit,
                 double amount, int method, double *out) {
  Vector n0;
  MeshGeoNormals *geo = OwnNormal(mesh, polygon, vertex, method, &n0);
  if (amount == 0)
    return Write(n0, out);
  Vector sum = n0;
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(ic, vertex, &n);
  char groups[128];
  int32_t all = 1;
  const char *uni = MeshICGetSmoothGroupsForVert(ic, mesh, polygon, vertex, NULL, groups, &all);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *q = list[i];
    if (q == polygon)
      continue;
    if (!all && SMGPTagsAreDifferent(q, uni))
      continue;
    Vector nq;
    if (!NormalOf(mesh, geo, q, vertex, method, 0, &nq))
      continue;
    if (Dot(n0, nq, method) > cosLimit)
      sum.x += nq.x, sum.y += nq.y, sum.z += nq.z;
  }
  return Finish(n0, sum, amount, out);
}

}  // namespace

int32_t MeshICGetSmoothNormal(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex,
                              double cosLimit, double amount, double *out) {
  return Smoothed(ic, mesh, polygon, vertex, cosLimit, amount, kGeometric, out);
}

int32_t MeshICGetSmoothNormalAverage(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex,
                                     double cosLimit, double amount, double *out) {
  return Smoothed(ic, mesh, polygon, vertex, cosLimit, amount, kCorner, out);
}

int32_t MeshICGetSmoothNormalNewells(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex,
                                     double cosLimit, double amount, double *out) {
  return Smoothed(ic, mesh, polygon, vertex, cosLimit, amount, kNewell, out);
}

namespace {

float Weight(Mesh *mesh, Polygon *p, Vertex *vertex, uint32_t weighting) {
  float w = 1;
  if (weighting & 0x1)
    w *= (float)((weighting & 0x2) ? PolygonAreaCoplanar(mesh, p) : PolygonArea(mesh, p, NULL));
  if ((weighting & 0x4) && p->vertexCount > 2)
    w *= (float)PVert_Angle(mesh, p, vertex);
  return w;
}

}  // namespace

/*
** MeshICGetSmoothNormalWithOptions: takes (interconnect, mesh, polygon,
** point, cosine limit, amount, weighting, method, smoothing, hard-edge map
** or null, out); the blend, by amount, of the polygon's normal (method 1:
** Newell's, else the stored geometric normal) towards the normalised sum of
** the normals of the polygons around the point that pass the smoothing
** options (0x1 the angle, 0x2 smoothing groups, 0x4 groups before the
** angle, 0x8 hard edges), weighted by area (0x1, 0x2 coplanar) and corner
** angle (0x4).  1, or 0 with out unchanged for a zero sum.
*/
int32_t MeshICGetSmoothNormalWithOptions(MeshIC *ic, Mesh *mesh, Polygon *polygon,
                                         Vertex *vertex, double cosLimit, double amount,
                                         uint32_t weighting, uint32_t method, uint32_t smoothing,
                                         VMap *hard, double *out) {
  int m = method == 1 ? kNewell : kGeometric;
  Vector n0;
  MeshGeoNormals *geo = OwnNormal(mesh, polygon, vertex, m, &n0);
  if (amount == 0)
    return Write(n0, out);
  float w0 = Weight(mesh, polygon, vertex, weighting);
  Vector sum = {n0.x * w0, n0.y * w0, n0.z * w0};
  int32_t useHard = (smoothing & 0x8) && hard;
  char groups[128];
  int32_t all = 1;
  const char *uni = NULL;
  int32_t groupTest = 0;
  if (smoothing & 0x2) {
    uni = MeshICGetSmoothGroupsForVert(ic, mesh, polygon, vertex, useHard ? hard : NULL, groups,
                                       &all);
    groupTest = !all;
  }
  MeshICHardEdgeFan *fan = useHard ? FanOf(mesh, vertex, hard) : NULL;
  uint32_t state = fan ? __atomic_load_n(&fan->state, __ATOMIC_ACQUIRE) : 1;
  intptr_t ownFan = state == 3 ? FanNumber(fan, polygon) : -1;
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(ic, vertex, &n);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *q = list[i];
    if (q == polygon)
      continue;
    if (useHard) {
      if (state == 2)
        continue;
      if (state == 3) {
        intptr_t f = FanNumber(fan, q);
        if (ownFan < 0 || f != ownFan)
          continue;
      }
    }
    if (groupTest && SMGPTagsAreDifferent(q, uni))
      continue;
    Vector nq;
    if (!NormalOf(mesh, geo, q, vertex, m, 0, &nq))
      continue;
    if ((smoothing & 0x1) && !((smoothing & 0x2) && (smoothing & 0x4) && uni) &&
        !(Dot(n0, nq, m) > cosLimit))
      continue;
    float wq = Weight(mesh, q, vertex, weighting);
    sum.x += nq.x * wq, sum.y += nq.y * wq, sum.z += nq.z * wq;
  }
  return Finish(n0, sum, amount, out);
}
