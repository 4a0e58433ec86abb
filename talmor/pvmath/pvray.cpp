/*
** Ray tests on the triangles of tessellated polygons.
**
** TriangleIntersectRay is the Moller-Trumbore test of one triangle, the
** query's current one, whose corners the caller has loaded (scaled) into
** the query record.  The bounds are widened by the tolerance 1e-10 so that
** a ray through an edge or a corner hits both triangles that share it.
**
** PolygonIntersectTessellated runs a query's ray (or each ray of a batch)
** against one polygon's tessellated triangles, keeping the nearest hit
** that the query accepts; PolygonIntersectEdge runs the drawn segments of
** an edge (MeshEdgeSegments) against a polygon the same way.
**
** PolygonEdgeIndex finds an edge's place in a polygon's point list;
** PolygonEnumerateVrts walks a polygon's control points.  A "bezier" walk
** visits every anchor, its last one included, as its edges end there.
** MeshEdgeRepresentativePol picks the polygon that draws an edge.
**
** Threads: the triangle and polygon tests write only the query and the
** caller's outputs (a threaded query reads only its own tessellation); the
** edge functions use the main thread's scratch.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"
#include "talmor/mesh.h"
#include "talmor/tpipe.h"

namespace {

const double kEps = 1e-10;

inline Vector Sub(const Vector &a, const Vector &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector Cross(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Dot(const Vector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

}  // namespace

extern "C" int32_t TriangleIntersectRay(MeshQuery *query, const Vector *origin,
                                        const Vector *direction, double *t, Vector *hit,
                                        Vector *normal, float *uv) {
  const Vector &v0 = query->corners[0];
  Vector e1 = Sub(query->corners[1], v0);
  Vector e2 = Sub(query->corners[2], v0);
  Vector p = Cross(*direction, e2);
  double det = Dot(e1, p);
  Vector s = Sub(*origin, v0);
  double u, v;
  Vector q;
  if (query->oneSided) {
    if (!(det >= kEps)) return 0;
    double su = Dot(s, p);
    if (!(su >= -kEps && su <= det + kEps)) return 0;
    q = Cross(s, e1);
    double sv = Dot(*direction, q);
    if (!(sv >= -kEps && su + sv <= det + kEps)) return 0;
    u = su / det;
    v = sv / det;
  } else {
    if (!(det <= -kEps || det >= kEps)) return 0;
    u = Dot(s, p) / det;
    if (!(u >= -kEps && u <= 1.0 + kEps)) return 0;
    q = Cross(s, e1);
    v = Dot(*direction, q) / det;
    if (!(v >= -kEps && u + v <= 1.0 + kEps)) return 0;
  }
  double tt = Dot(e2, q) / det;
  if (hit) {
    hit->x = origin->x + direction->x * tt;
    hit->y = origin->y + direction->y * tt;
    hit->z = origin->z + direction->z * tt;
  }
  Vector n = Cross(e1, e2);
  double len = sqrt(Dot(n, n));
  if (len > 0.0) {
    n.x /= len;
    n.y /= len;
    n.z /= len;
  }
  *normal = n;
  if (uv && query->uvMap) {
    double w = 1.0 - u - v;
    for (int k = 0; k < 2; k++)
      uv[k] = (float)(w * query->cornerUVs[0][k] + u * query->cornerUVs[1][k] +
                      v * query->cornerUVs[2][k]);
  }
  if (t) *t = tt;
  return 1;
}

extern "C" int32_t PolygonEdgeIndex(Polygon *polygon, const MeshEdge *edge) {
  int32_t n = (int32_t)polygon->vertexCount;
  for (int32_t k = 0; k < n; k++) {
    Vertex *p = polygon->vertices[k], *q = polygon->vertices[(k + 1) % n];
    if ((p == edge->a && q == edge->b) || (p == edge->b && q == edge->a)) return k;
  }
  return -1;
}

extern "C" int32_t PolygonEnumerateVrts(Polygon *polygon, PolygonVrtFunc visitor, void *client) {
  uint32_t flags = polygon->type ? polygon->type->flags : 0;
  int32_t n = (int32_t)polygon->vertexCount, step = 1;
  if (!(flags & POLYTYPE_SURFACE)) {
    if (!(flags & POLYTYPE_CURVE)) return 0;
    if (PVIsBezier(polygon)) {
      if (n < 4) return 0;
      step = 3;
    }
  }
  for (int32_t k = 0; k < n; k += step)
    if (int32_t r = visitor(polygon, polygon->vertices[k], client)) return r;
  return 0;
}

/* ---- Tessellated polygons ------------------------------------------------------------------ */

/*
** PVQueryTriangles: takes (query, polygon, hit test, out); 1 with the
** polygon's triangles in out, 0 (nothing to release) without them.  A hit
** test reads the query's tessellation only when it is threaded and may read
** the hit-test cache; a distance query reads the tessellation whenever it
** holds one.  Raises what the tessellation raises.
*/
int32_t PVQueryTriangles(MeshQuery *query, Polygon *polygon, int32_t hitTest, PVTriangles *out) {
  memset(out, 0, sizeof *out);
  int32_t d = query->uvMap ? VMapDimension(query->uvMap) : 0;
  if (query->tessellation && (query->threaded || !hitTest)) {
    if (!MeshPolyInfoGetData(query->tessellation, polygon, &out->info))
      return 0;
    out->fromInfo = 1;
    out->positions = out->info.positions;
    out->indices = out->info.indices;
    out->uvs = out->info.values;
    out->triangleCount = out->info.primCount;
    out->vertexCount = out->info.vertexCount;
  } else if (hitTest && !query->uvMap && MeshHitTestCacheEnabled(query->mesh)) {
    uint32_t *indices = NULL, count = 0;
    out->positions = MeshHitTestCacheLookup(polygon, query->mesh, &indices, &count, 1);
    out->indices = indices;
    out->triangleCount = count;
  } else {
    uint32_t *indices = NULL, count = 0, verts = 0;
    float *uvs = NULL;
    out->positions = MeshVBGetPolyVrts(polygon, query->mesh, NULL, &indices, query->uvMap,
                                       query->uvMap ? &uvs : NULL, NULL, &count, &verts);
    out->indices = indices;
    out->uvs = uvs;
    out->triangleCount = count;
    out->vertexCount = verts;
  }
  out->uvDimension = out->uvs && d >= 2 ? d : 0;
  if (!out->uvDimension)
    out->uvs = NULL;
  if (!out->positions || !out->indices || !out->triangleCount) {
    PVQueryTrianglesDone(query, out);
    return 0;
  }
  return 1;
}

void PVQueryTrianglesDone(MeshQuery *query, PVTriangles *tris) {
  if (tris->fromInfo)
    MeshPolyInfoFreeData(query->tessellation, &tris->info);
  tris->fromInfo = 0;
}

namespace {

/* Loads triangle k's corners (scaled) and corner UVs into the query. */
void LoadTriangle(MeshQuery *q, const PVTriangles &t, uint32_t k) {
  for (int c = 0; c < 3; c++) {
    uint32_t i = t.indices[3 * k + c];
    const float *p = t.positions + 3 * (size_t)i;
    Vector &v = q->corners[c];
    v.x = p[0], v.y = p[1], v.z = p[2];
    if (q->scaled) {
      v.x *= q->scale.x;
      v.y *= q->scale.y;
      v.z *= q->scale.z;
    }
    if (t.uvs) {
      q->cornerUVs[c][0] = t.uvs[(size_t)t.uvDimension * i];
      q->cornerUVs[c][1] = t.uvs[(size_t)t.uvDimension * i + 1];
    } else {
      q->cornerUVs[c][0] = q->cornerUVs[c][1] = 0;
    }
  }
}

/* The hit's ray parameter is accepted: any with a line, t >= 0 with a ray. */
inline bool Accepted(const MeshQuery *q, double t) { return !q->forwardOnly || t >= 0; }

}  // namespace

/*
** PolygonIntersectTessellated: takes (query, polygon, t, hit, normal, uv,
** batch records or null, their count); see the header.  Arms nothing of
** its own; the tessellation's runs are released before it returns, also
** on a failure raised beneath (an armed action).
*/
int32_t PolygonIntersectTessellated(MeshQuery *query, Polygon *polygon, double *t, Vector *hit,
                                    Vector *normal, float *uv, MeshRayBatchRecord *rays,
                                    int32_t rayCount) {
  if (!query || !polygon || polygon->vertexCount < 3 || !polygon->type ||
      !(polygon->type->flags & POLYTYPE_SURFACE) || (polygon->hdr.flags & PV_POLY_DRAWN_CURVE))
    return 0;
  memset(query->cornerUVs, 0, sizeof query->cornerUVs);
  PVTriangles tris;
  if (!PVQueryTriangles(query, polygon, 1, &tris))
    return 0;
  int32_t found = 0;
  double bestT = 0;
  Vector bestHit = {0, 0, 0}, bestNormal = {0, 0, 0};
  float bestUV[2] = {0, 0};
  for (uint32_t k = 0; k < tris.triangleCount; k++) {
    LoadTriangle(query, tris, k);
    if (!rays) {
      double tt;
      Vector hp, nn;
      float uu[2] = {0, 0};
      if (!TriangleIntersectRay(query, &query->origin, &query->direction, &tt, &hp, &nn, uu) ||
          !Accepted(query, tt))
        continue;
      if (!found || fabs(tt) < fabs(bestT)) {
        found = 1;
        bestT = tt;
        bestHit = hp;
        bestNormal = nn;
        bestUV[0] = uu[0], bestUV[1] = uu[1];
      }
      continue;
    }
    for (int32_t r = 0; r < rayCount; r++) {
      MeshRayBatchRecord *rec = &rays[r];
      if (!rec->active)
        continue;
      double tt;
      Vector nn;
      float uu[2] = {0, 0};
      if (!TriangleIntersectRay(query, &rec->origin, &rec->direction, &tt, NULL, &nn, uu) ||
          !Accepted(query, tt))
        continue;
      if (!rec->hitPolygon || fabs(tt) < fabs(rec->hitDistance)) {
        rec->hitPolygon = polygon;
        rec->hitNormal = nn;
        rec->hitDistance = tt;
        rec->hitUV[0] = uu[0], rec->hitUV[1] = uu[1];
      }
    }
  }
  PVQueryTrianglesDone(query, &tris);
  if (!found)
    return 0;
  if (t)
    *t = bestT;
  if (hit)
    *hit = bestHit;
  if (normal)
    *normal = bestNormal;
  if (uv)
    uv[0] = bestUV[0], uv[1] = bestUV[1];
  return 1;
}

/* ---- Edges ------------------------------------------------------------------------------- */

/*
** MeshEdgeRepresentativePol: takes (mesh, edge, index out or null); the
** first usable polygon of the edge or null.  Raises what the one-edge
** cache raises.
*/
Polygon *MeshEdgeRepresentativePol(Mesh *mesh, MeshEdge *edge, int32_t *index) {
  if (!mesh || !edge)
    return NULL;
  MeshEdgePolygonsCache(mesh, edge);
  for (int32_t i = 0; i < (int32_t)MeshEdgePolyCount(mesh, edge); i++) {
    Polygon *p = MeshEdgePolyByIndex(mesh, edge, i);
    if (!p || !p->type || !(p->type->flags & POLYTYPE_SURFACE) || (p->hdr.marks & 0x8000))
      continue;
    PolyTypeIsValidFunc valid = (PolyTypeIsValidFunc)p->type->isValid;
    int32_t ok = valid ? valid(p) : 1;
    /* The test may have filled this thread's cache for another edge. */
    MeshEdgePolygonsCache(mesh, edge);
    if (!ok)
      continue;
    if (index)
      *index = i;
    return p;
  }
  return NULL;
}

namespace {

void FreeSegmentsArm(void *p) {
  EdgeSegmentList *list = (EdgeSegmentList *)p;
  size_t size = (size_t)list->count * 3 * sizeof(double);
  if (list->starts)
    FreeHeap(list->starts, size);
  if (list->ends)
    FreeHeap(list->ends, size);
  list->starts = list->ends = NULL;
  list->count = 0;
}

void Moved(const TVXfrm *xfrm, const float *p, double *out) {
  out[0] = p[0], out[1] = p[1], out[2] = p[2];
  if (xfrm)
    TVXfrmApply(xfrm, out);
}

}  // namespace

/*
** MeshEdgeSegments: takes (mesh, transform or null, edge, list); see the
** header.  Until the bins have viewport buffers, an edge the generator
** gives no line for is the straight segment between its two points.
** Raises 0x80000002 with the list empty (the arrays freed by an armed
** action).
*/
namespace {

/* The segments of the edge as polygon p (may be null) draws it, moved by xfrm (may be null). */
void FillSegments(Mesh *mesh, const TVXfrm *xfrm, MeshEdge *edge, Polygon *p,
                  EdgeSegmentList *list) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PolyEdgeVerts ev;
  memset(&ev, 0, sizeof ev);
  int32_t lines = 0;
  if (p) {
    ev.edge = PolygonEdgeIndex(p, edge);
    if (ev.edge >= 0)
      lines = PolygonVBGenEdge(p, mesh, MeshVBValidate(mesh), &ev);
  }
  int32_t count = 0;
  if (lines > 0 && ev.vertexCount > 1)
    count = ev.lines ? ev.lineCount : ev.vertexCount - 1;
  float straight[6];
  if (count <= 0) {
    /* The straight segment between the edge's points. */
    MeshVertexPosF(PVOwnMesh(mesh, edge->a), edge->a, straight);
    MeshVertexPosF(PVOwnMesh(mesh, edge->b), edge->b, straight + 3);
    count = 1;
  }
  CkptArm1(0, FreeSegmentsArm, list);
  list->count = count;
  list->starts = (double *)StdAlloc((size_t)count * 3 * sizeof(double));
  list->ends = (double *)StdAlloc((size_t)count * 3 * sizeof(double));
  for (int32_t k = 0; k < count; k++) {
    const float *a, *b;
    if (lines <= 0 || ev.vertexCount <= 1) {
      a = straight, b = straight + 3;
    } else if (ev.lines) {
      a = ev.positions + 3 * ev.lines[2 * k];
      b = ev.positions + 3 * ev.lines[2 * k + 1];
    } else {
      a = ev.positions + 3 * k;
      b = ev.positions + 3 * (k + 1);
    }
    Moved(xfrm, a, list->starts + 3 * k);
    Moved(xfrm, b, list->ends + 3 * k);
  }
  CkptEnd();
}

}  // namespace

void MeshEdgeSegments(Mesh *mesh, const TVXfrm *transform, MeshEdge *edge,
                      EdgeSegmentList *list) {
  if (!list)
    return;
  memset(list, 0, sizeof *list);
  if (!mesh || !edge)
    return;
  Polygon *p = MeshEdgeRepresentativePol(mesh, edge, NULL);
  if (!p)
    p = MeshEdgePolyByIndex(mesh, edge, 0);
  FillSegments(mesh, transform && !TVXfrmIsIdentity(transform) ? transform : NULL, edge, p, list);
}

/*
** PolygonIntersectEdge: takes (polygon mesh, polygon, its transform or
** null, edge mesh, edge, its transform or null, maximum hits, hits); the
** number of hits written (see the header).  The segment arrays are freed
** by an armed action; a failure gives 0 and passes to the caller's frame.
*/
namespace {

int32_t IntersectSegments(Mesh *polygonMesh, Polygon *polygon, const TVXfrm *inverse,
                          Mesh *edgeMesh, MeshEdge *edge, const TVXfrm *edgeXfrm, int32_t maxHits,
                          PolygonEdgeHit *hits) {
  EdgeSegmentList list;
  MeshQuery query;
  volatile int32_t written = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  memset(&list, 0, sizeof list);
  CkptArm1(1, FreeSegmentsArm, &list);
  MeshEdgeSegments(edgeMesh, edgeXfrm, edge, &list);
  memset(&query, 0, sizeof query);
  query.mesh = polygonMesh;
  query.forwardOnly = 1; /* the nearest crossing at t >= 0; kept when t <= 1 */
  query.scale.x = query.scale.y = query.scale.z = 1;
  for (int32_t k = 0; k < list.count && written < maxHits && hits; k++) {
    double a[3] = {list.starts[3 * k], list.starts[3 * k + 1], list.starts[3 * k + 2]};
    double b[3] = {list.ends[3 * k], list.ends[3 * k + 1], list.ends[3 * k + 2]};
    if (inverse) {
      TVXfrmApplyInverse(inverse, a);
      TVXfrmApplyInverse(inverse, b);
    }
    query.origin = {a[0], a[1], a[2]};
    query.direction = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    double t;
    Vector at, n;
    if (!PolygonIntersectTessellated(&query, polygon, &t, &at, &n, NULL, NULL, 0) || t > 1.0)
      continue;
    PolygonEdgeHit &h = hits[written];
    h.t = (k + t) / list.count;
    h.position[0] = at.x, h.position[1] = at.y, h.position[2] = at.z;
    written = written + 1;
  }
  CkptEnd();
  return written;
}

}  // namespace

int32_t PolygonIntersectEdge(Mesh *polygonMesh, Polygon *polygon, const TVXfrm *polygonXfrm,
                             Mesh *edgeMesh, MeshEdge *edge, const TVXfrm *edgeXfrm,
                             int32_t maxHits, PolygonEdgeHit *hits) {
  if (!polygonMesh || !polygon || !edgeMesh || !edge)
    return 0;
  return IntersectSegments(polygonMesh, polygon,
                           polygonXfrm && !TVXfrmIsIdentity(polygonXfrm) ? polygonXfrm : NULL,
                           edgeMesh, edge, edgeXfrm, maxHits, hits);
}
