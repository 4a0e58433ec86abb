/*
** UV lookups: the polygons under a UV position of a named UV map, and the
** position, normal and surface derivatives at a UV position inside one
** polygon.  Both share the process-wide scratch of MeshVBGetPolyVrts and so
** serve the main thread only (0x80000021 elsewhere).
*/
#include <string.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

const KxResult kFailed = (KxResult)0x80000000u;
const KxResult kNotFound = (KxResult)0x80000017u;
const KxResult kOffMain = (KxResult)0x80000021u;

/*
** The barycentric weights of (u, v) in the UV triangle a, b, c; 1 when the
** position lies inside (edges included, within the library's tolerance),
** 0 outside or for a degenerate triangle.
*/
int32_t Barycentric(const double *a, const double *b, const double *c, double u, double v, double *w) {
  double d = (a[0] - c[0]) * (b[1] - c[1]) + (c[0] - b[0]) * (a[1] - c[1]);
  if (DCompare(d, 0) == 0)
    return 0;
  w[0] = ((c[0] - b[0]) * (v - c[1]) + (b[1] - c[1]) * (u - c[0])) / d;
  w[1] = ((a[0] - c[0]) * (v - c[1]) - (a[1] - c[1]) * (u - c[0])) / d;
  w[2] = 1 - w[0] - w[1];
  for (int i = 0; i < 3; i++)
    if (DCompare(w[i], 0) == -1 || DCompare(w[i], 1) == 1)
      return 0;
  return 1;
}

/* The polygon's UV at a corner: its own per-polygon value first, else the point's. */
int32_t CornerUV(VMap *map, Polygon *polygon, Vertex *point, double *uv) {
  const float *v = VMapPGet(map, point, polygon);
  if (!v)
    v = VMapGet(map, point);
  if (!v)
    return 0;
  uv[0] = v[0], uv[1] = v[1];
  return 1;
}

struct OwnTest {
  VMap *map;
  double u, v;
  int32_t found;
};

void TestOwnTriangle(void *client, Polygon *polygon, Vertex *a, Vertex *b, Vertex *c) {
  OwnTest *t = (OwnTest *)client;
  double ua[2], ub[2], uc[2], w[3];
  if (!t->found && CornerUV(t->map, polygon, a, ua) && CornerUV(t->map, polygon, b, ub) &&
      CornerUV(t->map, polygon, c, uc))
    t->found = Barycentric(ua, ub, uc, t->u, t->v, w);
}

/* 1 when (u, v) lies in one of the polygon's triangles: drawn ones (mode 1) or its own. */
int32_t PolygonHoldsUV(Mesh *mesh, Polygon *polygon, VMap *map, double u, double v, int32_t mode) {
  if (mode == 1) {
    uint32_t *indices = NULL, prims = 0, count = 0;
    float *uvs = NULL;
    MeshVBGetPolyVrts(polygon, mesh, NULL, &indices, map, &uvs, NULL, &prims, &count);
    if (!indices || !uvs)
      return 0;
    for (uint32_t t = 0; t < prims; t++) {
      double c[3][2], w[3];
      for (int k = 0; k < 3; k++)
        c[k][0] = uvs[2 * indices[3 * t + k]], c[k][1] = uvs[2 * indices[3 * t + k] + 1];
      if (Barycentric(c[0], c[1], c[2], u, v, w))
        return 1;
    }
    return 0;
  }
  OwnTest t = {map, u, v, 0};
  if (polygon->vertexCount == 3)
    TestOwnTriangle(&t, polygon, polygon->vertices[0], polygon->vertices[1], polygon->vertices[2]);
  else
    PolygonTriangulate(mesh, polygon, TestOwnTriangle, &t, 0);
  return t.found;
}

/* The UV box of a surface polygon of three or more points with a UV at every corner; 0 without. */
int32_t UVBox(VMap *map, Polygon *polygon, float box[6]) {
  if (!polygon->type || !(polygon->type->flags & 1) || polygon->vertexCount < 3)
    return 0;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    double uv[2];
    if (!CornerUV(map, polygon, polygon->vertices[i], uv))
      return 0;
    for (int k = 0; k < 2; k++) {
      box[k] = i == 0 || (float)uv[k] < box[k] ? (float)uv[k] : box[k];
      box[3 + k] = i == 0 || (float)uv[k] > box[3 + k] ? (float)uv[k] : box[3 + k];
    }
  }
  box[2] = -10, box[5] = 10;
  return 1;
}

/* A polygon filed in a map's box tree by its UV box. */
struct UVRec {
  UVRec *next; /* the tree's link */
  Polygon *polygon;
  float box[6];
};

/* The box tree of one UV map of a mesh, made at the first query on that map. */
struct UVState {
  UVState *next;
  VMap *map;
  BoxTree *tree;
  UVRec *recs;
  uint32_t count;
};

/* The "UVto3D" data of a mesh: its per-map states, dropped by every change the kind's mask names. */
struct UVto3D {
  Mesh *mesh;
  UVState *states;
};

float *RecBox(void *, const void *element, float *) { return ((UVRec *)element)->box; }

void FreeState(UVState *s) {
  if (s->tree)
    BoxTreeDestroy(s->tree);
  if (s->recs)
    FreeHeap(s->recs, sizeof(UVRec) * s->count);
  FreeHeap(s, sizeof *s);
}

void DropStates(UVto3D *d) {
  while (UVState *s = d->states) {
    d->states = s->next;
    FreeState(s);
  }
}

void *UVto3DKindCreate(Mesh *mesh) {
  UVto3D *d = (UVto3D *)StdAlloc(sizeof *d);
  d->mesh = mesh;
  d->states = NULL;
  return d;
}
void UVto3DKindFree(void *data) {
  DropStates((UVto3D *)data);
  FreeHeap(data, sizeof(UVto3D));
}
int32_t UVto3DKindValidate(void *data, Mesh *mesh, uint32_t) {
  UVto3D *d = (UVto3D *)data;
  DropStates(d);
  d->mesh = mesh;
  return 1;
}

struct Filler {
  UVState *s;
  uint32_t filled;
};
int32_t FileRec(Polygon *polygon, void *data1, void *) {
  Filler *f = (Filler *)data1;
  if (f->filled >= f->s->count)
    return 1;
  UVRec *r = &f->s->recs[f->filled];
  if (!UVBox(f->s->map, polygon, r->box))
    return 0;
  r->polygon = polygon;
  f->filled++;
  BoxTreeAddElement(f->s->tree, r);
  return 0;
}

/* The state of the map: found in the entry, else made and linked (a failure links none). */
UVState *StateOf(UVto3D *d, VMap *map) {
  for (UVState *s = d->states; s; s = s->next)
    if (s->map == map)
      return s;
  UVState *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (made)
      FreeState(made);
    CkptPropagate();
    return NULL;
  }
  UVState *s = (UVState *)StdAlloc(sizeof *s);
  memset(s, 0, sizeof *s);
  made = s;
  s->map = map;
  uint32_t n = MeshNumPols(d->mesh);
  s->count = n ? n : 1;
  s->recs = (UVRec *)StdAlloc(sizeof(UVRec) * s->count);
  memset(s->recs, 0, sizeof(UVRec) * s->count);
  s->tree = BoxTreeCreate(s, RecBox);
  Filler f = {s, 0};
  MeshEnumeratePols(d->mesh, 0, NULL, FileRec, &f, NULL, NULL);
  CkptEnd();
  s->next = d->states;
  d->states = s;
  return s;
}

struct Under {
  Mesh *mesh;
  VMap *map;
  double u, v;
  int32_t mode;
  Ord *out;
};

int32_t UnderBox(const void *a, const float box[6]) {
  const Under *q = (const Under *)a;
  return q->u >= box[0] - 0.01 && q->u <= box[3] + 0.01 && q->v >= box[1] - 0.01 && q->v <= box[4] + 0.01 &&
         box[2] - 0.01 <= 0 && 0 <= box[5] + 0.01;
}

/* The first polygon whose triangles hold the position is kept and ends the walk. */
int32_t UnderVisit(void *a, const void *element) {
  Under *q = (Under *)a;
  Polygon *p = ((const UVRec *)element)->polygon;
  if (!PolygonHoldsUV(q->mesh, p, q->map, q->u, q->v, q->mode))
    return 0;
  OrdAppend(q->out, p);
  return 1;
}

}  // namespace

extern "C" {

/*
** MeshUVto3DPolygons: takes (mesh, UV map name, UV position, search mode,
** list).  Appends to the list the first polygon whose triangles (mode 1:
** as drawn; any other: its own) hold the position in that map, looked up
** through a box tree of the polygons' UV boxes kept per map in the mesh's
** "UVto3D" data.  0 when one was found; 0x80000000 when none was, when the
** mesh has no such map or for a failure inside; 0x80000021 off the main
** thread.  Arms nothing.
*/
KxResult MeshUVto3DPolygons(Mesh *mesh, const char *mapName, const double *uv, int32_t mode, Ord *out) {
  if (!MTSysMainThread())
    return kOffMain;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return kFailed;
  }
  UVto3D *d = mesh && uv && out ? (UVto3D *)MeshMetaValidate(gPVKinds.UVto3D, mesh) : NULL;
  VMap *map = d ? VMapFindPublicOrSingle(d->mesh, VMAP_TXUV, mapName, 0) : NULL;
  if (!map) {
    CkptEnd();
    return kFailed;
  }
  UVState *s = StateOf(d, map);
  if (!s) {
    CkptEnd();
    return kFailed;
  }
  Under q = {d->mesh, map, uv[0], uv[1], mode, out};
  uint32_t before = out->count;
  BoxTreeEnumerate(s->tree, &q, UnderBox, UnderVisit);
  CkptEnd();
  return out->count > before ? 0 : kFailed;
}

/*
** PolyUVLookup: takes (mesh, polygon, UV map name, UV position, out
** position, out normal or null, out dP/du or null, out dP/dv or null).  At
** the first drawn triangle of the polygon that holds the position, the
** barycentric blend of its corners' positions, normals (not normalised)
** and derivatives, as doubles; 0.  0x80000017 when no triangle holds it,
** 0x80000000 without such a map, 0x80000021 off the main thread.  Raises
** what the polygon's vertex query raises.
*/
KxResult PolyUVLookup(Mesh *mesh, Polygon *polygon, const char *mapName, const double *uv,
                      double *outPosition, double *outNormal, double *outDPdu, double *outDPdv) {
  if (!MTSysMainThread())
    return kOffMain;
  VMap *map = VMapFindPublicOrSingle(mesh, VMAP_TXUV, mapName, 0);
  if (!map)
    return kFailed;
  float *normals = NULL, *uvs = NULL, *derivs = NULL;
  uint32_t *indices = NULL, prims = 0, count = 0;
  float *positions = MeshVBGetPolyVrts(polygon, mesh, outNormal ? &normals : NULL, &indices, map, &uvs,
                                       outDPdu || outDPdv ? &derivs : NULL, &prims, &count);
  if (!positions || !indices || !uvs)
    return kNotFound;
  for (uint32_t t = 0; t < prims; t++) {
    const uint32_t *k = indices + 3 * t;
    double c[3][2], w[3];
    for (int i = 0; i < 3; i++)
      c[i][0] = uvs[2 * k[i]], c[i][1] = uvs[2 * k[i] + 1];
    if (!Barycentric(c[0], c[1], c[2], uv[0], uv[1], w))
      continue;
    for (int j = 0; j < 3; j++) {
      outPosition[j] = 0;
      for (int i = 0; i < 3; i++)
        outPosition[j] += w[i] * positions[3 * k[i] + j];
      if (outNormal) {
        outNormal[j] = 0;
        for (int i = 0; i < 3 && normals; i++)
          outNormal[j] += w[i] * normals[3 * k[i] + j];
      }
      if (outDPdu) {
        outDPdu[j] = 0;
        for (int i = 0; i < 3 && derivs; i++)
          outDPdu[j] += w[i] * derivs[6 * k[i] + j];
      }
      if (outDPdv) {
        outDPdv[j] = 0;
        for (int i = 0; i < 3 && derivs; i++)
          outDPdv[j] += w[i] * derivs[6 * k[i] + 3 + j];
      }
    }
    return 0;
  }
  return kNotFound;
}

}  // extern "C"

const MeshMetaCallbacks kPVUVto3D = {UVto3DKindCreate, UVto3DKindFree, UVto3DKindValidate, NULL, 0};
