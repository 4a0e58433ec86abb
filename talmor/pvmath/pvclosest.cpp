/*
** The vertex nearest to a plane or to a line, and the UV corner nearest to
** a plane laid in UV space.
**
** The vertex queries use the point mark "user0" (0x80) as their visited
** flag: they clear it on the points that pass the caller's mark mode and,
** with a search radius, set it on every point of the polygons the octree
** walk reaches (measuring those) and of every other polygon (not measuring
** those: they lie far from the reference); the points still clear are
** measured afterwards, wherever they lie.  So the queries change marks and
** run on the main thread only.
**
** Ties: an equal distance goes to the element whose foot lies nearer to
** the reference point (for a line, by squared distance); equal again, to
** the one measured first.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/ptch.h"

namespace {

struct MeshClosestQuery {
  MeshDisco *bestCorner;
  Vertex *bestVertex;
  Vector refPoint, refDirection;
  Vector bestPosition;
  Mesh *mesh;
  VMap *uvMap;
  MeshPointPositions *positions;
  double bestDistance, tieDistance;
  uint32_t flags;
  double radius;
  uint32_t markMode;
  bool line;
};

constexpr uint16_t kHide = 0x8000, kUser0 = 0x80;

double Length(const Vector &a, const Vector &b) {
  return sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

/* Whether (d, tie) beats the best so far. */
bool Beats(const MeshClosestQuery &q, bool any, double d, double tie) {
  return !any || d < q.bestDistance || (d == q.bestDistance && tie < q.tieDistance);
}

/* The element measured at p becomes the best when it beats it (true). */
bool Offer(MeshClosestQuery &q, bool any, const Vector &p);

/* The outputs of a query with a result. */
void WriteOut(const MeshClosestQuery &q, double *distanceOut, Vector *positionOut) {
  if (distanceOut)
    *distanceOut = q.bestDistance;
  if (positionOut)
    *positionOut = q.bestPosition;
}

/* The distance of p and its tie value. */
double Measure(const MeshClosestQuery &q, const Vector &p, double *tie) {
  Vector foot;
  if (q.line) {
    double d = DistancePointLine(&p, &q.refPoint, &q.refDirection, &foot);
    double l = Length(q.refPoint, foot);
    *tie = l * l;
    return d;
  }
  double d = fabs(DistancePointPlane(&p, &q.refPoint, &q.refDirection, &foot));
  *tie = Length(q.refPoint, foot);
  return d;
}

bool Offer(MeshClosestQuery &q, bool any, const Vector &p) {
  double tie;
  double d = Measure(q, p, &tie);
  if (!Beats(q, any, d, tie))
    return false;
  q.bestDistance = d;
  q.tieDistance = tie;
  q.bestPosition = p;
  return true;
}

void MeasureVertex(MeshClosestQuery &q, Vertex *v, uint32_t flags) {
  float f[3];
  Vector p;
  if ((flags & 1) && PVLimitPosition(q.mesh, v, 1, 1, f)) {
    p = {f[0], f[1], f[2]};
  } else {
    MeshPPositionF(q.positions, v, f);
    p = {f[0], f[1], f[2]};
  }
  if (Offer(q, q.bestVertex != NULL, p))
    q.bestVertex = v;
}

/* A polygon the walk reached: its points not yet visited are measured (unless hidden or
** failing the mark mode) and marked visited. */
void VisitPolygon(MeshClosestQuery &q, Polygon *p) {
  uint32_t flags = q.flags;
  if ((flags & 1) && p->type && (p->type->flags & 0x2))
    flags &= ~1u; /* a plain face's points are measured at their cage */
  for (uint32_t i = 0; i < p->vertexCount; i++) {
    Vertex *v = p->vertices[i];
    if (v->hdr.marks & kUser0)
      continue;
    if (!(v->hdr.marks & kHide) && PVMarksPass(v->hdr.marks, q.markMode))
      MeasureVertex(q, v, flags);
    MeshMarkVertex(v, kUser0);
  }
}

int32_t ClosestToPlaneNodeTest(void *data, const float *min, const float *max) {
  MeshClosestQuery *q = (MeshClosestQuery *)data;
  double lo = INFINITY, hi = -INFINITY;
  for (int c = 0; c < 8; c++) {
    Vector p = {(c & 1) ? max[0] : min[0], (c & 2) ? max[1] : min[1], (c & 4) ? max[2] : min[2]};
    double d = DistancePointPlane(&p, &q->refPoint, &q->refDirection, NULL);
    if (fabs(d) < q->radius)
      return 1;
    lo = fmin(lo, d), hi = fmax(hi, d);
  }
  return lo < 0 && hi >= 0;
}

int32_t ClosestToPlaneVisitPolygon(void *data, Polygon *p) {
  VisitPolygon(*(MeshClosestQuery *)data, p);
  return 1;
}

int32_t ClosestToLineVisitPolygon(void *data, Polygon *p) {
  VisitPolygon(*(MeshClosestQuery *)((OTShape *)data)->user, p);
  return 1;
}

int32_t VisitVertex(Vertex *v, void *data, void *) {
  MeshClosestQuery *q = (MeshClosestQuery *)data;
  if (!(v->hdr.marks & (kHide | kUser0)))
    MeasureVertex(*q, v, q->flags);
  return 0;
}

Vertex *ClosestVertex(Mesh *mesh, uint32_t markMode, uint32_t flags, const Vector *point,
                      const Vector *direction, double radius, double *distanceOut,
                      Vector *positionOut, bool line) {
  if (!mesh || !point || !direction)
    return NULL;
  MeshClosestQuery q;
  memset(&q, 0, sizeof q);
  q.mesh = mesh, q.refPoint = *point, q.refDirection = *direction;
  q.flags = flags, q.radius = radius, q.markMode = markMode, q.line = line;
#ifndef NDEBUG
  if (!MTSysMainThread())
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, "closest vertex",
              "off the main thread");
#endif
  q.positions = MeshPPValidate(q.mesh);
  MeshMarkVrts(q.mesh, q.markMode, 0x800000, NULL, NULL, NULL);
  if (q.radius > 0) {
    if (MeshOT *ot = MeshOTValidatePCount(q.mesh, NULL)) {
      if (q.line)
        MeshOTEnumerateCyl(ot, 2, &q.refPoint, &q.refDirection, NULL, q.radius,
                           ClosestToLineVisitPolygon, &q);
      else
        MeshOTEnumerate(ot, 2, NULL, ClosestToPlaneNodeTest, ClosestToPlaneVisitPolygon, &q);
    }
    MeshMarkVrtsOfPols(q.mesh, 0, kUser0, NULL);
  }
  MeshEnumerateVrts(q.mesh, q.markMode, VisitVertex, &q, NULL, NULL);
  if (q.bestVertex)
    WriteOut(q, distanceOut, positionOut);
  return q.bestVertex;
}

}  // namespace

/*
** MeshClosestVertexToPlane / MeshClosestVertexToLine: take (mesh, mark
** mode, flags (bit 0: points at the subdivision limit), a point of the
** plane or line, its unit normal or its direction (any length), search
** radius (<= 0: every point), distance out or null, position out or
** null); the nearest point that passes the mark mode and is not hidden,
** or null.  Outputs written only with a result.  Main thread (they change
** the "user0" marks).  Raise what the validations raise.
*/
Vertex *MeshClosestVertexToPlane(Mesh *mesh, uint32_t markMode, uint32_t flags,
                                 const Vector *planePoint, const Vector *planeNormal,
                                 double radius, double *distanceOut, Vector *positionOut) {
  return ClosestVertex(mesh, markMode, flags, planePoint, planeNormal, radius, distanceOut,
                       positionOut, false);
}

Vertex *MeshClosestVertexToLine(Mesh *mesh, uint32_t markMode, uint32_t flags,
                                const Vector *linePoint, const Vector *lineDirection,
                                double radius, double *distanceOut, Vector *positionOut) {
  return ClosestVertex(mesh, markMode, flags, linePoint, lineDirection, radius, distanceOut,
                       positionOut, true);
}

/*
** MeshClosestDiscoToPlane: takes (UV map, mark mode of the corner
** records, flags (bit 0: limit UVs of subdivision corners), a point and
** the unit normal of a plane in UV space, distance out or null, UV point
** out or null); the polygon corner with a UV whose point is nearest, or
** null.  A subdivision corner whose limit UV is not delivered is measured
** at its value in the map.  Changes no marks.  Raises what the
** validations raise.
*/
MeshDisco *MeshClosestDiscoToPlane(VMap *uvMap, uint32_t markMode, uint32_t flags,
                                   const Vector *planePoint, const Vector *planeNormal,
                                   double *distanceOut, Vector *positionOut) {
  if (!uvMap || !planePoint || !planeNormal)
    return NULL;
  MeshClosestQuery q;
  memset(&q, 0, sizeof q);
  q.mesh = VMapMesh(uvMap), q.uvMap = uvMap, q.refPoint = *planePoint;
  q.refDirection = *planeNormal, q.flags = flags;
  if (!q.mesh)
    return NULL;
  q.positions = MeshPPValidate(q.mesh);
  MeshDiscos *table = MeshDiscoValidate(q.mesh);
  if (!table || !table->entries)
    return NULL;
  int32_t linear = SUBDGetLinearUV(MeshInstRoot(q.mesh));
  HashCursor cursor;
  for (MeshDisco *c = (MeshDisco *)HashIterate(table->entries, &cursor, NULL); c;
       c = (MeshDisco *)HashIterate(table->entries, &cursor, c)) {
    if (!PVMarksPass(c->marks, markMode))
      continue;
    const float *uv = VMapEval(uvMap, c->point, c->polygon);
    if (!uv || (c->point->hdr.marks & kHide) || (c->polygon->hdr.marks & kHide))
      continue;
    Vector p = {uv[0], uv[1], 0};
    if ((flags & 1) && !linear && c->polygon->type) {
      float w[4] = {0, 0, 0, 0};
      int32_t k = PolygonVertexIndex(c->polygon, c->point);
      uint32_t code = c->polygon->type->code;
      if ((code == POLYTYPE_CODE('S', 'U', 'B', 'D') &&
           SUBDGetUVCorner(q.mesh, uvMap, c->polygon, k, w)) ||
          (code == POLYTYPE_CODE('P', 'S', 'U', 'B') &&
           PSUBGetUVCorner(q.mesh, uvMap, c->polygon, k, w)))
        p = {w[0], w[1], w[2]};
    }
    if (Offer(q, q.bestCorner != NULL, p))
      q.bestCorner = c;
  }
  if (q.bestCorner)
    WriteOut(q, distanceOut, positionOut);
  return q.bestCorner;
}
