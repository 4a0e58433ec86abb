/*
** Shortest paths between mesh elements: two points along edges, two edges
** (a chain of points leaving the first and ending along the second), and
** two polygons across shared edges.
**
** Every element that passes the mark mode gets a search record in an
** extra-data slot of the mesh's instance root ('VERX' for points, 'POLY'
** for polygons) holding its weighted links; one label-correcting search
** runs from the far end, relaxing links round by round until no distance
** improves, and the path follows predecessors back from the near end.  An
** element improved several times in one round joins the next round once.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

void FreeRecord(void *value, void *) {
  PathRecord *r = (PathRecord *)value;
  for (uint32_t i = 0; i < r->links.count; i++)
    FreeHeap(r->links.elements[i], sizeof(PathLink));
  OrdFree(&r->links);
}

void ReleaseSearch(void *p) {
  PathSearch *s = (PathSearch *)p;
  XtraFree(s->slot);
  s->slot = NULL;
  for (int k = 0; k < 2; k++) {
    FreeHeap(s->front[k], s->capacity * sizeof(void *));
    s->front[k] = NULL;
  }
}

inline PathRecord *RecordOf(PathSearch *s, void *element) {
  return (PathRecord *)XtraOptGetDB(s->slot, element);
}

bool Blocked(const PathSearch *s, const void *a, const void *b) {
  for (int k = 0; k < 2; k++) {
    const void *x = s->blocked[k][0], *y = s->blocked[k][1];
    if (x && ((x == a && y == b) || (x == b && y == a)))
      return true;
  }
  return false;
}

void AddLink(PathRecord *r, void *neighbour, double weight) {
  OrdSetMax(&r->links, r->links.count + 1);
  PathLink *l = (PathLink *)StdAlloc(sizeof *l);
  l->neighbour = neighbour;
  l->weight = weight;
  OrdAppend(&r->links, l);
}

/* A neighbour is linked when no mark mode is set or its marks share a bit with it. */
inline bool Passes(const PathSearch *s, uint16_t marks) { return !s->mode || (marks & s->mode); }

int32_t LinkVertex(Vertex *v, void *data, void *) {
  PathSearch *s = (PathSearch *)data;
  PathRecord *r = (PathRecord *)XtraGetAlloc(s->slot, v);
  r->distance = -1.0;
  uint32_t n = 0;
  Vertex **near = MeshICVertexList(s->ic, v, &n);
  double p[3], q[3];
  MeshVertexPos(s->mesh, v, p);
  for (uint32_t k = 0; k < n; k++) {
    if (!Passes(s, near[k]->hdr.marks))
      continue;
    double w = -1.0;
    if (!Blocked(s, v, near[k])) {
      MeshVertexPos(s->mesh, near[k], q);
      w = sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
               (q[2] - p[2]) * (q[2] - p[2]));
    }
    AddLink(r, near[k], w);
  }
  return 0;
}

int32_t LinkPolygon(Polygon *p, void *data, void *) {
  PathSearch *s = (PathSearch *)data;
  PathRecord *r = (PathRecord *)XtraGetAlloc(s->slot, p);
  r->distance = -1.0;
  uint32_t n = p->vertexCount;
  if (!(p->type->flags & 1u) || n < 3)
    return 0;
  Vector c, d;
  PolygonGetCentroid(s->mesh, p, &c);
  for (uint32_t k = 0; k < n; k++) {
    MeshEdge *e = MeshGetEdge(s->mesh, s->edges, p->vertices[k], p->vertices[(k + 1) % n]);
    if (!e)
      continue;
    Polygon *other = NULL;
    uint32_t count = MeshEdgePolyCount(s->mesh, e);
    for (uint32_t i = 0; i < count && !other; i++) {
      Polygon *q = MeshEdgePolyByIndex(s->mesh, e, (int32_t)i);
      if (q != p)
        other = q;
    }
    if (!other || !Passes(s, other->hdr.marks))
      continue;
    PolygonGetCentroid(s->mesh, other, &d);
    AddLink(r, other,
            sqrt((d.x - c.x) * (d.x - c.x) + (d.y - c.y) * (d.y - c.y) + (d.z - c.z) * (d.z - c.z)));
  }
  return 0;
}

/* The search from s->startElt; then the path from s->first back along predecessors. */
void Search(PathSearch *s, Ord *path) {
  PathRecord *start = RecordOf(s, s->startElt);
  if (!start)
    return; /* an element outside the mark mode: no path */
  s->front[0] = (void **)StdAlloc(s->capacity * sizeof(void *));
  s->front[1] = (void **)StdAlloc(s->capacity * sizeof(void *));
  start->distance = 0.0;
  s->front[0][0] = s->startElt;
  uint32_t count = 1, round = 1;
  int cur = 0;
  while (count) {
    void **next = s->front[1 - cur];
    uint32_t nextCount = 0;
    for (uint32_t i = 0; i < count; i++) {
      void *e = s->front[cur][i];
      PathRecord *r = RecordOf(s, e);
      for (uint32_t k = 0; k < r->links.count; k++) {
        PathLink *l = (PathLink *)r->links.elements[k];
        if (l->weight < 0.0)
          continue;
        PathRecord *nr = RecordOf(s, l->neighbour);
        if (!nr)
          continue; /* a neighbour outside the mark mode */
        double d = r->distance + l->weight;
        if (nr->distance < 0.0 || nr->distance > d) {
          nr->distance = d;
          nr->predecessor = e;
          if (nr->round != round) {
            nr->round = round;
            next[nextCount++] = l->neighbour;
          }
        }
      }
    }
    cur = 1 - cur;
    count = nextCount;
    round++;
  }
  OrdAppend(path, s->first);
  for (PathRecord *r = RecordOf(s, s->first); r && r->predecessor; r = RecordOf(s, r->predecessor))
    OrdAppend(path, r->predecessor);
}

/* Opens the search's slot and links, runs it and releases everything; the path's length. */
int32_t Run(PathSearch *s, Ord *path, int polygons) {
  s->capacity = polygons ? MeshNumMarkedPolygons(s->mesh, s->mode)
                         : MeshNumMarkedVertices(s->mesh, s->mode);
  if (!s->capacity)
    s->capacity = 1;
  if (CKPT_BEGIN()) {
    OrdFree(path);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, ReleaseSearch, s);
  s->ic = MeshICValidate(s->mesh);
  s->edges = MeshEdgesValidate(s->mesh);
  int32_t key = polygons ? (int32_t)MESH_CODE('P', 'O', 'L', 'Y') : (int32_t)MESH_CODE('V', 'E', 'R', 'X');
  s->slot = XtraAlloc(key, MeshInstRoot(s->mesh), (int32_t)sizeof(PathRecord), FreeRecord, NULL);
  if (polygons)
    MeshEnumeratePols(s->mesh, s->mode, NULL, LinkPolygon, s, NULL, NULL);
  else
    MeshEnumerateVrts(s->mesh, s->mode, LinkVertex, s, NULL, NULL);
  Search(s, path);
  CkptEnd();
  if (path->count < 2)
    OrdFree(path);
  return (int32_t)path->count;
}

/* A search from start towards first, its path initialised. */
void StartSearch(PathSearch *s, Mesh *mesh, uint32_t mode, void *first, void *start, Ord *path) {
  OrdInit(path);
  memset(s, 0, sizeof *s);
  s->mesh = mesh;
  s->mode = mode;
  s->first = first;
  s->startElt = start;
}

double Dist2(Mesh *mesh, Vertex *a, Vertex *b) {
  double p[3], q[3];
  MeshVertexPos(mesh, a, p);
  MeshVertexPos(mesh, b, q);
  return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
}

}  // namespace

/*
** ShortestPathBetweenVertices: takes (mesh, mark mode, first, second, path
** out, initialised here); the points from first to second along edges;
** the path's length, 0 (path empty) when none joins them, when they are
** one point, or when second fails the mark mode.  The slot and the
** frontiers are released on every path; 0x80000002 and 0x80000017 pass to
** the caller's frame with the path emptied.
*/
int32_t ShortestPathBetweenVertices(Mesh *mesh, uint32_t mode, Vertex *first, Vertex *second,
                                    Ord *path) {
  PathSearch s;
  StartSearch(&s, mesh, mode, first, second, path);
  return Run(&s, path, 0);
}

/*
** ShortestPathBetweenPolygons: takes (mesh, mark mode, first, second, path
** out); the polygons from first to second across shared edges, weighted by
** centroid distances; results and failures as for points.
*/
int32_t ShortestPathBetweenPolygons(Mesh *mesh, uint32_t mode, Polygon *first, Polygon *second,
                                    Ord *path) {
  PathSearch s;
  StartSearch(&s, mesh, mode, first, second, path);
  return Run(&s, path, 1);
}

/*
** ShortestPathBetweenEdges: takes (mesh, mark mode, first edge, second
** edge, first end or null, second end or null, path out); points from an
** end of the first edge to the far end of the second, never along either
** edge.  0 with the path untouched for a missing edge or one edge twice;
** the three points through a shared far point when both ends are given;
** else the search's path with the second edge's far end appended (alone
** when no path was found: result 1).  Failures as for points.
*/
int32_t ShortestPathBetweenEdges(Mesh *mesh, uint32_t mode, MeshEdge *firstEdge,
                                 MeshEdge *secondEdge, Vertex *firstEnd, Vertex *secondEnd,
                                 Ord *path) {
  if (!firstEdge || !secondEdge || firstEdge == secondEdge)
    return 0;
  Vertex *a0 = firstEdge->a, *a1 = firstEdge->b, *b0 = secondEdge->a, *b1 = secondEdge->b;
  if (firstEnd && secondEnd) {
    Vertex *farA = firstEnd == a0 ? a1 : a0, *farB = secondEnd == b0 ? b1 : b0;
    if (farA == farB) {
      OrdInit(path);
      OrdAppend(path, firstEnd);
      OrdAppend(path, farA);
      OrdAppend(path, secondEnd);
      return 3;
    }
  }
  double d00 = Dist2(mesh, a0, b0), d10 = Dist2(mesh, a1, b0), d01 = Dist2(mesh, a0, b1),
         d11 = Dist2(mesh, a1, b1);
  Vertex *near = a1, *start = b1;
  if (d00 < d10 && d00 < d01 && d00 < d11) {
    near = a0;
    start = b0;
  } else if (d10 < d01 && d10 < d11) {
    start = b0;
  } else if (d01 < d11) {
    near = a0;
  }
  if (firstEnd && firstEnd != near)
    near = firstEnd;
  if (secondEnd && secondEnd != start)
    start = secondEnd;
  Vertex *far = start == b0 ? b1 : b0;
  PathSearch s;
  StartSearch(&s, mesh, mode, near, start, path);
  s.blocked[0][0] = a0;
  s.blocked[0][1] = a1;
  s.blocked[1][0] = b0;
  s.blocked[1][1] = b1;
  Run(&s, path, 0);
  for (uint32_t i = 0; i < path->count; i++)
    if (path->elements[i] == far)
      return (int32_t)path->count;
  OrdAppend(path, far);
  return (int32_t)path->count;
}
