/*
** Triangle pairing for quads: the edges of a triangulated mesh whose two
** triangles make a good quadrilateral.  Every edge between two suitable
** triangles is scored by how far the fourth point lies off the first
** triangle's plane (relative to the pair's size) and by how far the
** would-be quad's corners at the edge's ends stray from right angles;
** pairs are then taken greedily from the best score, each triangle once.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

/* The tag types a pairing may be refused for, in the order they are tested. */
const struct {
  uint32_t flag;
  uint32_t type;
} kTagTests[] = {
    {0x1, MESH_CODE('M', 'A', 'T', 'R')},
    {0x2, MESH_CODE('P', 'A', 'R', 'T')},
    {0x8, MESH_CODE('S', 'M', 'G', 'P')},
    {0x4, MESH_CODE('P', 'I', 'C', 'K')},
};

bool Suitable(const Polygon *t, const PolyType *type) {
  return t->type == type && t->vertexCount == 3 && !(t->hdr.marks & 0x8000) &&
         t->vertices[0] != t->vertices[1] && t->vertices[1] != t->vertices[2] &&
         t->vertices[0] != t->vertices[2];
}

Vertex *Opposite(const Polygon *t, const Vertex *a, const Vertex *b) {
  Vertex *o = NULL;
  for (int k = 0; k < 3; k++)
    if (t->vertices[k] != a && t->vertices[k] != b)
      o = t->vertices[k];
  return o;
}

Vector ToVector(const FVector &f) { return {f.x, f.y, f.z}; }
Vector Sub(const FVector &a, const FVector &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Dot(const FVector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/* The corner at p between q and r, over a straight angle when (q, p, r) turns against n. */
double Corner(const FVector &p, const FVector &q, const FVector &r, const FVector &n) {
  Vector u = Sub(q, p), v = Sub(r, p);
  double angle = AngleVectors(&u, &v);
  FVector m;
  VCrossNormalF(&m, &q, &p, &r);
  if (m.x * n.x + m.y * n.y + m.z * n.z < 0.0)
    angle += M_PI;
  return angle;
}

int32_t ScoreEdge(MeshEdge *edge, void *data, void *) {
  Tri2QuadContext *c = (Tri2QuadContext *)data;
  Mesh *mesh = c->mesh;
  if (MeshEdgePolyCount(mesh, edge) != 2)
    return 0;
  Polygon *t0 = MeshEdgePolyByIndex(mesh, edge, 0), *t1 = MeshEdgePolyByIndex(mesh, edge, 1);
  if (!t0 || !t1 || !Suitable(t0, t0->type) || !Suitable(t1, t0->type))
    return 0;
  for (const auto &test : kTagTests) {
    if (!(c->tags & test.flag))
      continue;
    const char *g0 = PTagGet(t0, test.type), *g1 = PTagGet(t1, test.type);
    if (g0 && g1 && strcmp(g0, g1) != 0)
      return 0;
  }
  Vertex *a = edge->a, *b = edge->b;
  Vertex *o0 = Opposite(t0, a, b), *o1 = Opposite(t1, a, b);
  if (!o0 || !o1)
    return 0;
  int rev = MeshEdgeIsReverse(a, b, t0);
  FVector A, B, O0, O1;
  MeshPPositionF(c->positions, rev ? b : a, &A.x);
  MeshPPositionF(c->positions, rev ? a : b, &B.x);
  MeshPPositionF(c->positions, o0, &O0.x);
  MeshPPositionF(c->positions, o1, &O1.x);
  FVector n0, n1;
  VCrossNormalF(&n0, &A, &B, &O0);
  VCrossNormalF(&n1, &B, &A, &O1);
  double off = fabs(Dot(n0, Sub(O1, A)));
  Vector lo = ToVector(A), hi = lo;
  const FVector *rest[3] = {&B, &O0, &O1};
  for (const FVector *p : rest) {
    lo = {fmin(lo.x, p->x), fmin(lo.y, p->y), fmin(lo.z, p->z)};
    hi = {fmax(hi.x, p->x), fmax(hi.y, p->y), fmax(hi.z, p->z)};
  }
  Vector extent = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
  double size = (&extent.x)[AxisMaxExtent(&extent)];
  double flatness = off == 0.0 || size == 0.0 ? 0.0 : off / size;
  if (flatness > c->flatness)
    return 0;
  double atA = Corner(A, O0, O1, n0);
  if (atA > c->angle)
    return 0;
  double atB = Corner(B, O1, O0, n1);
  if (atB > c->angle)
    return 0;
  double deviation = fmax(fabs(atA - M_PI / 2), fabs(atB - M_PI / 2));
  OrdSetMax(&c->candidates, c->candidates.count + 1);
  Tri2QuadCandidate *q = (Tri2QuadCandidate *)StdAlloc(sizeof *q);
  q->edge = edge;
  q->flatness = flatness;
  q->deviation = deviation;
  q->score = flatness * deviation / M_PI;
  OrdAppend(&c->candidates, q);
  return 0;
}

int ByScore(const void *x, const void *y) {
  double a = (*(Tri2QuadCandidate *const *)x)->score, b = (*(Tri2QuadCandidate *const *)y)->score;
  return a < b ? -1 : (a > b ? 1 : 0);
}

void FreeCandidates(void *p) {
  Ord *o = (Ord *)p;
  for (uint32_t i = 0; i < o->count; i++)
    FreeHeap(o->elements[i], sizeof(Tri2QuadCandidate));
  OrdFree(o);
}

void FreeResultOnFailure(void *p) { OrdFree((Ord *)p); }

}  // namespace

/*
** Tri2QuadGetEdges: takes (mesh, mark mode of the edges, flatness limit
** (below 0 counts as 0), corner-angle limit in radians, tag flags 0x1
** 'MATR', 0x2 'PART', 0x8 'SMGP', 0x4 'PICK', edges out); the chosen
** edges in pairing order, their number.  Bit 0x80 ends set on exactly the
** paired polygons.  Arms the candidates' release; 0x80000002 frees them
** and the result and passes to the caller's frame (0 when no frame takes
** it).
*/
int32_t Tri2QuadGetEdges(Mesh *mesh, uint32_t mode, double flatness, double angle, uint32_t tags,
                         Ord *edges) {
  OrdInit(edges);
  Tri2QuadContext c;
  memset(&c, 0, sizeof c);
  c.mesh = mesh;
  c.flatness = flatness > 0.0 ? flatness : 0.0;
  c.angle = angle;
  c.tags = tags;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FreeResultOnFailure, edges);
  CkptArm1(1, FreeCandidates, &c.candidates);
  c.edgeTable = MeshEdgesAllocate(mesh);
  c.positions = MeshPPValidate(mesh);
  MeshMarkPols(mesh, 0, 0x00800000u, NULL, NULL, NULL, NULL);
  MeshEnumerateEdges(mesh, c.edgeTable, mode, ScoreEdge, &c, NULL);
  if (c.candidates.count > 1)
    qsort(c.candidates.elements, c.candidates.count, sizeof(void *), ByScore);
  for (uint32_t i = 0; i < c.candidates.count; i++) {
    MeshEdge *e = ((Tri2QuadCandidate *)c.candidates.elements[i])->edge;
    Polygon *t0 = MeshEdgePolyByIndex(mesh, e, 0), *t1 = MeshEdgePolyByIndex(mesh, e, 1);
    if (!t0 || !t1 || (t0->hdr.marks & 0x80) || (t1->hdr.marks & 0x80))
      continue;
    OrdAppend(edges, e);
    MeshMarkPolygon(t0, 0x80);
    MeshMarkPolygon(t1, 0x80);
  }
  CkptEnd();
  return (int32_t)edges->count;
}
