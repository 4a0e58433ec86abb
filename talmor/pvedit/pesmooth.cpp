/*
** Mesh and UV smoothing.
**
** Each iteration relaxes the moving points (those that pass the mark mode
** and are not fixed): along every edge a point keeps the part of its
** neighbours' pull that lies across the edge, and its neighbour takes the
** opposite move.  Three passes per iteration:
**
**   1  edge lengths from the current positions;
**   2  the distribution, as a gather: a point sums its own moves and, in
**      its neighbour order, the opposite of the moves its moving neighbours
**      hand it (each neighbour's pull and length sum come from pass 1);
**   3  apply the gathered move (with "keep on surface", first project the
**      moved point back onto the unsmoothed surface along its normal).
**
** Passes 1 and 2 run on the mesh's worker threads: no record is written by
** two workers, and every sum is formed in one fixed order, so the result
** does not depend on the number of workers, bit for bit.  Pass 3 and the
** setter calls run on the calling thread.  Nothing is written to the mesh
** but the marks of fixed points; every result goes to the caller's setter.
*/
#include <float.h>
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/umath.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"

namespace {

const int32_t kVerxKey = (int32_t)MESH_CODE('V', 'E', 'R', 'X');
const uint32_t kMorf = MESH_CODE('M', 'O', 'R', 'F');
const uint32_t kSpot = MESH_CODE('S', 'P', 'O', 'T');
/* Every hundredth iteration projects again (besides the first ten and the last). */
const int32_t kProjectionPeriod = 100;

struct SmoothRun {
  double step; /* strength / 20 */
  Xtra *slot;
  Mesh *mesh;
  VMap *positions; /* 'MORF' or 'SPOT' map, or null */
  MeshIC *ic;
  MeshEdgeTable *edges;
  MeshPointNormals *normals;
  int32_t processors;
  uint32_t flags;
  int32_t iterations;
  int32_t iteration;
  MeshPolyInfo *tessellation;
  double cosAngle;
  uint32_t mode;
};

/* The smoothing position: the mesh's, with a morph offset added or a spot value instead. */
void StartPosition(const SmoothRun *run, Vertex *v, double *out) {
  MeshVertexPos(run->mesh, v, out);
  if (!run->positions)
    return;
  const float *value = VMapGet(run->positions, v);
  if (!value)
    return;
  uint32_t type = VMapType(run->positions);
  for (int c = 0; c < 3; c++)
    out[c] = type == kMorf ? out[c] + value[c] : (double)value[c];
}

SmoothVertex *RecordOf(const SmoothRun *run, Vertex *v) {
  return (SmoothVertex *)XtraFastGetDB(run->slot, v);
}

/* A neighbour's position: its record's, or its smoothing position without one. */
inline const double *NeighbourPosition(const SmoothRun *run, const SmoothNeighbour *n,
                                       double *scratch) {
  if (n->record)
    return n->record->position;
  StartPosition(run, n->vertex, scratch);
  return scratch;
}

void FreeNeighbours(void *value, void *) {
  SmoothVertex *r = (SmoothVertex *)value;
  if (r && r->neighbours)
    FreeHeap(r->neighbours, (size_t)r->count * sizeof(SmoothNeighbour));
  if (r)
    r->neighbours = NULL;
}

void FixVertex(const SmoothRun *run, Vertex *v) {
  MeshMarkVertex(v, (run->mode & 0xFFFFu) << 16);
}

/* Flag 4: both ends of an edge between two faces that meet at more than the angle. */
int32_t FixSharpEdge(MeshEdge *edge, void *data, void *) {
  SmoothRun *run = (SmoothRun *)data;
  uint32_t low = run->mode & 0xFFFFu;
  if (low && !(edge->a->hdr.marks & low) && !(edge->b->hdr.marks & low))
    return 0;
  if (MeshEdgePolyCount(run->mesh, edge) != 2)
    return 0;
  Polygon *p = MeshEdgePolyByIndex(run->mesh, edge, 0);
  Polygon *q = MeshEdgePolyByIndex(run->mesh, edge, 1);
  if (!p || !q || p->type->code != POLEDIT_FACE || q->type->code != POLEDIT_FACE ||
      p->vertexCount < 3 || q->vertexCount < 3)
    return 0;
  double np[3], nq[3];
  PolygonGetNormal(run->mesh, p, np);
  PolygonGetNormal(run->mesh, q, nq);
  if (np[0] * nq[0] + np[1] * nq[1] + np[2] * nq[2] < run->cosAngle) {
    Vertex *ends[2] = {edge->a, edge->b};
    for (Vertex *v : ends) {
      FixVertex(run, v);
      ((SmoothVertex *)XtraGetAlloc(run->slot, v))->fixed = 1;
    }
  }
  return 0;
}

/* Flags 1 and 2: corner points (one surface polygon of 3 or more) and border points. */
int32_t FixCornerOrBorder(Vertex *v, void *data, void *) {
  SmoothRun *run = (SmoothRun *)data;
  int32_t fix = 0;
  if (run->flags & 2) {
    int32_t n = 0;
    MeshEdge **around = MeshVertexEdgeList(run->mesh, run->edges, v, &n);
    for (int32_t i = 0; i < n && !fix; i++)
      fix = MeshEdgeIsBorder(run->mesh, around[i]);
  }
  if (!fix && (run->flags & 1)) {
    uint32_t n = 0;
    Polygon **around = MeshICPolygonList(run->ic, v, &n);
    fix = n == 1 && (around[0]->type->flags & 1) && around[0]->vertexCount > 2;
  }
  if (fix) {
    FixVertex(run, v);
    ((SmoothVertex *)XtraGetAlloc(run->slot, v))->fixed = 1;
  }
  return 0;
}

/* A record for every live point: its start, neighbours and border flags. */
int32_t MakeRecord(Vertex *v, void *data, void *) {
  SmoothRun *run = (SmoothRun *)data;
  SmoothVertex *r = (SmoothVertex *)XtraGetAlloc(run->slot, v);
  StartPosition(run, v, r->start);
  memcpy(r->position, r->start, sizeof r->start);
  uint32_t n = 0;
  Vertex **near = MeshICVertexList(run->ic, v, &n);
  if (n) {
    r->neighbours = (SmoothNeighbour *)StdAlloc((size_t)n * sizeof(SmoothNeighbour));
    memset(r->neighbours, 0, (size_t)n * sizeof(SmoothNeighbour));
    r->count = (int32_t)n;
    for (uint32_t i = 0; i < n; i++) {
      r->neighbours[i].vertex = near[i];
      r->neighbours[i].back = -1;
    }
  }
  if (n > 2 && VertexIsBorder(run->mesh, v)) {
    r->border |= 1;
    for (uint32_t i = 0; i < n; i++) {
      MeshEdge *e = MeshGetEdge(run->mesh, run->edges, v, near[i]);
      if (e && MeshEdgeIsBorder(run->mesh, e))
        r->neighbours[i].flags |= 1;
    }
  }
  return 0;
}

/* Each entry learns its neighbour's record and where the point stands in its list. */
int32_t LinkBack(Vertex *v, void *data, void *) {
  SmoothRun *run = (SmoothRun *)data;
  SmoothVertex *r = RecordOf(run, v);
  for (int32_t i = 0; r && i < r->count; i++) {
    SmoothVertex *o = RecordOf(run, r->neighbours[i].vertex);
    r->neighbours[i].record = o;
    for (int32_t k = 0; o && k < o->count; k++)
      if (o->neighbours[k].vertex == v) {
        r->neighbours[i].back = k;
        break;
      }
  }
  return 0;
}

int32_t MarkMoving(Vertex *v, void *data, void *) {
  SmoothRun *run = (SmoothRun *)data;
  SmoothVertex *r = RecordOf(run, v);
  if (r && !r->fixed)
    r->moving = 1;
  return 0;
}

/* Whether point r counts neighbour entry n in its distribution. */
inline int32_t Counts(const SmoothVertex *r, const SmoothNeighbour *n) {
  return !(r->border & 1) || (n->flags & 1);
}

/* Pass 1 and the sums of pass 2: edge lengths, then the pull U and length sum S. */
intptr_t MeasureVertex(Vertex *v, void *data, void *, uint32_t) {
  SmoothRun *run = (SmoothRun *)data;
  SmoothVertex *r = RecordOf(run, v);
  if (!r || !r->moving)
    return 0;
  double u[3] = {0.0, 0.0, 0.0}, s = 0.0, scratch[3];
  for (int32_t i = 0; i < r->count; i++) {
    SmoothNeighbour *n = &r->neighbours[i];
    const double *q = NeighbourPosition(run, n, scratch);
    double d[3] = {r->position[0] - q[0], r->position[1] - q[1], r->position[2] - q[2]};
    n->length = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    n->flags = DCompare(n->length, 0.0) == 0 ? (n->flags | 2u) : (n->flags & ~2u);
    if (Counts(r, n)) {
      for (int c = 0; c < 3; c++)
        u[c] += (q[c] - r->position[c]) * run->step;
      s += n->length;
    }
  }
  memcpy(r->pull, u, sizeof u);
  r->lengthSum = DCompare(s, 0.0) == 0 ? 0.0 : s;
  return 0;
}

/* The move that point r hands along its entry n (the part of its pull across the edge). */
inline int32_t Delta(const SmoothRun *run, const SmoothVertex *r, const SmoothNeighbour *n,
                     double *out) {
  if (!Counts(r, n) || r->lengthSum == 0.0 || (n->flags & 2u))
    return 0;
  double scratch[3];
  const double *q = NeighbourPosition(run, n, scratch);
  double inv = 1.0 / n->length, e[3];
  for (int c = 0; c < 3; c++)
    e[c] = (r->position[c] - q[c]) * inv;
  double along = r->pull[0] * e[0] + r->pull[1] * e[1] + r->pull[2] * e[2];
  double share = n->length / r->lengthSum;
  for (int c = 0; c < 3; c++)
    out[c] = (r->pull[c] - along * e[c]) * share;
  return 1;
}

/* Pass 2 as a gather: own moves, less those the moving neighbours hand this point. */
intptr_t GatherVertex(Vertex *v, void *data, void *, uint32_t) {
  SmoothRun *run = (SmoothRun *)data;
  SmoothVertex *r = RecordOf(run, v);
  if (!r || !r->moving)
    return 0;
  double sum[3] = {0.0, 0.0, 0.0}, delta[3];
  for (int32_t i = 0; i < r->count; i++) {
    SmoothNeighbour *n = &r->neighbours[i];
    if (Delta(run, r, n, delta))
      for (int c = 0; c < 3; c++)
        sum[c] += delta[c];
    SmoothVertex *o = n->record;
    if (o && o->moving && n->back >= 0 && Delta(run, o, &o->neighbours[n->back], delta))
      for (int c = 0; c < 3; c++)
        sum[c] -= delta[c];
  }
  memcpy(r->displacement, sum, sizeof sum);
  return 0;
}

int32_t MeasureSerial(Vertex *v, void *data, void *) {
  MeasureVertex(v, data, NULL, 0);
  return 0;
}

int32_t GatherSerial(Vertex *v, void *data, void *) {
  GatherVertex(v, data, NULL, 0);
  return 0;
}

int32_t ProjectionIteration(const SmoothRun *run) {
  int32_t k = run->iteration;
  return k < 10 || k == run->iterations - 1 || k % kProjectionPeriod == 0;
}

/* Pass 3: apply the move, projected back onto the surface in projection iterations. */
int32_t ApplyVertex(Vertex *v, void *data, void *) {
  SmoothRun *run = (SmoothRun *)data;
  SmoothVertex *r = RecordOf(run, v);
  if (!r || !r->moving)
    return 0;
  if ((run->flags & 8) && ProjectionIteration(run)) {
    Vector c = {(double)(float)(r->position[0] + r->displacement[0]),
                (double)(float)(r->position[1] + r->displacement[1]),
                (double)(float)(r->position[2] + r->displacement[2])};
    const float *normal = MeshVertexGeoNormal(run->normals, run->mesh, v);
    if (normal) {
      Vector dir = {-(double)normal[0], -(double)normal[1], -(double)normal[2]};
      double t = 0.0;
      Polygon *hit =
          run->processors > 1
              ? MeshHitTestByRayThread(run->mesh, 14, 0, 0, 0, &c, &dir, NULL, &t, NULL, NULL,
                                       NULL, run->tessellation)
              : MeshHitTestByRay(run->mesh, 14, 0, 0, 0, &c, &dir, NULL, &t, NULL, NULL, NULL);
      /* The point stood on the surface before the move, so the surface lies within the
      ** move's length of c; along the point's own normal, which leans against the polygons
      ** it has moved onto, up to twice that (polygons meeting the normal at up to 60
      ** degrees).  A farther hit is another part of the surface.  The ray starts at c
      ** rounded to float: that rounding does not decide either. */
      double m[3] = {c.x - r->position[0], c.y - r->position[1], c.z - r->position[2]};
      double length = sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
      double rounding = 4.0 * FLT_EPSILON * (fabs(c.x) + fabs(c.y) + fabs(c.z));
      if (hit && fabs(t) <= 2.0 * length + rounding) {
        r->position[0] = (double)(float)(c.x + dir.x * t);
        r->position[1] = (double)(float)(c.y + dir.y * t);
        r->position[2] = (double)(float)(c.z + dir.z * t);
        memset(r->displacement, 0, sizeof r->displacement);
        return 0;
      }
    }
  }
  for (int c = 0; c < 3; c++)
    r->position[c] += r->displacement[c];
  memset(r->displacement, 0, sizeof r->displacement);
  return 0;
}

void DestroyTessellation(void *info) { MeshPolyInfoDestroy((MeshPolyInfo *)info); }
void FreeSlot(void *slot) { XtraFree((Xtra *)slot); }

/* Steps 3 to 5 of both smoothings: fixes, records and the iterations, on run->mesh. */
void Relax(SmoothRun *run) {
  run->slot = XtraAlloc(kVerxKey, MeshInstRoot(run->mesh), (int32_t)sizeof(SmoothVertex),
                        FreeNeighbours, NULL);
  CkptArm1(1, FreeSlot, run->slot);
  if (run->flags & 4)
    MeshEnumerateEdges(run->mesh, run->edges, 0, FixSharpEdge, run, NULL);
  if (run->flags & 3)
    MeshEnumerateVrts(run->mesh, run->mode, FixCornerOrBorder, run, NULL, NULL);
  MeshEnumerateVrts(run->mesh, 0, MakeRecord, run, NULL, NULL);
  MeshEnumerateVrts(run->mesh, 0, LinkBack, run, NULL, NULL);
  MeshEnumerateVrts(run->mesh, run->mode, MarkMoving, run, NULL, NULL);
  int32_t threaded = run->processors > 1;
  if (threaded && (run->flags & 8)) {
    run->tessellation = MeshPolyInfoCreate(run->mesh, NULL, 5);
    if (!run->tessellation)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, DestroyTessellation, run->tessellation);
  }
  for (run->iteration = 0; run->iteration < run->iterations; run->iteration++) {
    if (threaded) {
      MeshEnumVrtsThreaded(run->mesh, run->mode, MeasureVertex, NULL, run, NULL, NULL);
      MeshEnumVrtsThreaded(run->mesh, run->mode, GatherVertex, NULL, run, NULL, NULL);
    } else {
      MeshEnumerateVrts(run->mesh, run->mode, MeasureSerial, run, NULL, NULL);
      MeshEnumerateVrts(run->mesh, run->mode, GatherSerial, run, NULL, NULL);
    }
    MeshEnumerateVrts(run->mesh, run->mode, ApplyVertex, run, NULL, NULL);
  }
}

/* The result pass of MeshSmoothing: every moved (or marked) point's position to the setter. */
struct PositionResult {
  SmoothRun *run;
  MeshSmoothSetFunc setter;
  void *data;
};

int32_t HandPosition(Vertex *v, void *data, void *) {
  PositionResult *out = (PositionResult *)data;
  SmoothVertex *r = RecordOf(out->run, v);
  if (r)
    out->setter(out->data, v, r->position);
  return 0;
}

/* The result pass of UVSmoothing: the new UV to every stored value that held the old one. */
struct UVResult {
  SmoothRun *run;
  MeshMap *map;
  VMap *uv;
  UVSmoothSetFunc setter;
  void *data;
};

int32_t HandUV(Vertex *w, void *data, void *) {
  UVResult *out = (UVResult *)data;
  SmoothVertex *r = RecordOf(out->run, w);
  Vertex *s = MeshMapSourceVertex(out->map, w);
  if (!r || !s)
    return 0;
  float now[2] = {(float)r->position[0], (float)r->position[1]};
  float old[2] = {(float)r->start[0], (float)r->start[1]};
  const float *value = VMapGet(out->uv, s);
  if (value && FVecEqual(value, old, 2))
    out->setter(out->data, s, NULL, now);
  uint32_t n = 0;
  Polygon **around = MeshICPolygonList(out->run->ic, w, &n);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *sp = MeshMapSourcePolygon(out->map, around[i]);
    const float *corner = sp ? VMapPGet(out->uv, s, sp) : NULL;
    if (corner && FVecEqual(corner, old, 2))
      out->setter(out->data, s, sp, now);
  }
  return 0;
}

void DestroyMapArm(void *map) { MeshMapDestroy((MeshMap *)map); }

}  // namespace

extern "C" {

/*
** MeshSmoothing: takes (mesh, position map or null, mark mode, strength,
** iterations, flags, angle in radians, setter or null, setter data).
** Smooths the positions of the points that pass the mark mode (with a
** 'MORF' map base plus offset, with a 'SPOT' map the spot value; any other
** map is ignored) by the step strength / 20 for the given number of
** iterations, and hands each such point's result to the setter (data,
** point, position) on the calling thread.  Flags: 1 keep corner points
** fixed, 2 border points, 4 both ends of an edge between two faces whose
** normals meet below cos(angle), 8 keep the points on the unsmoothed surface
** (projected along their normals).  A fixed point loses the mode's low mark
** bits (they stay cleared) and does not move, also under mark mode 0.
** Runs in its own frame: out of memory (0x80000002) or a slot that cannot
** be made (0x80000017) releases what the call made and passes on.
*/
void MeshSmoothing(Mesh *mesh, VMap *map, uint32_t mode, double strength, int32_t iterations,
                   uint32_t flags, double angle, MeshSmoothSetFunc setter, void *data) {
  if (!mesh)
    return;
  SmoothRun run;
  memset(&run, 0, sizeof run);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  run.step = strength / 20.0;
  run.processors = MTSysNumProcessors();
  run.cosAngle = cos(angle);
  run.mesh = mesh;
  run.flags = flags;
  run.iterations = iterations;
  run.mode = mode;
  if (map && (VMapType(map) == kMorf || VMapType(map) == kSpot))
    run.positions = map;
  run.ic = MeshICValidate(mesh);
  run.edges = MeshEdgesValidate(mesh);
  run.normals = MeshVNValidate(mesh);
  /* A validation that failed (it keeps its code to itself) leaves the smoothing blind. */
  if (!run.ic || !run.edges || !run.normals || !MeshPPValidate(mesh))
    CkptRecover(KXe_OUTOFMEMORY);
  Relax(&run);
  if (setter) {
    PositionResult out = {&run, setter, data};
    MeshEnumerateVrts(mesh, mode, HandPosition, &out, NULL, NULL);
  }
  CkptEnd();
}

/*
** UVSmoothing: takes (texture map, mark mode, strength, iterations, flags:
** 1 keep corner points fixed, 2 keep island borders fixed; setter or null,
** setter data).  Lays the map out as a mesh in UV space (a mesh map in weld
** mode 2, its points marked as their source points), smooths its points
** that pass the mark mode as MeshSmoothing does, and hands the new UV of
** each smoothed map point to the setter (data, source point, polygon or
** null, UV float[2]) for every stored value of the source point that held
** the map point's starting UV: null for its continuous value, else the
** polygon of a per-polygon value.  Failures as MeshSmoothing's.
*/
void UVSmoothing(VMap *map, uint32_t mode, double strength, int32_t iterations, uint32_t flags,
                 UVSmoothSetFunc setter, void *data) {
  if (!map || !VMapMesh(map))
    return;
  SmoothRun run;
  memset(&run, 0, sizeof run);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  run.step = strength / 20.0;
  run.processors = MTSysNumProcessors();
  run.flags = flags & 3u;
  run.iterations = iterations;
  run.mode = mode;
  MeshMap *mm = MeshMapCreate(map, VMapMesh(map), 2);
  if (!mm)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyMapArm, mm);
  run.mesh = MeshMapGetMesh(mm);
  run.ic = MeshICValidate(run.mesh);
  run.edges = MeshEdgesValidate(run.mesh);
  if (!run.ic || !run.edges)
    CkptRecover(KXe_OUTOFMEMORY);
  Relax(&run);
  if (setter) {
    UVResult out = {&run, mm, map, setter, data};
    MeshEnumerateVrts(run.mesh, mode, HandUV, &out, NULL, NULL);
  }
  CkptEnd();
}

}  // extern "C"
