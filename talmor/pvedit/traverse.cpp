/*
** Parallel traversal of two polygon regions of one connectivity: from two
** declared pairs of neighbours the walk steps across corresponding edges
** of corresponding polygons, where both regions continue with an unvisited
** polygon of one type and vertex count, and hands each pair to the
** caller.  Bit 0x40 of the polygons' marks is set while a polygon is not
** yet visited.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

/* The first edge of p shared with q, or -1. */
int32_t SharedEdge(Mesh *mesh, MeshEdgeTable *edges, Polygon *p, Polygon *q) {
  uint32_t n = p->vertexCount;
  for (uint32_t k = 0; k < n; k++) {
    MeshEdge *e = MeshGetEdge(mesh, edges, p->vertices[k], p->vertices[(k + 1) % n]);
    if (!e)
      continue;
    uint32_t count = MeshEdgePolyCount(mesh, e);
    for (uint32_t i = 0; i < count; i++)
      if (MeshEdgePolyByIndex(mesh, e, (int32_t)i) == q)
        return (int32_t)k;
  }
  return -1;
}

bool Surface(const Polygon *p) { return (p->type->flags & 1u) && p->vertexCount >= 3; }

bool Neighbours(Mesh *mesh, MeshEdgeTable *edges, Polygon *p, Polygon *q) {
  return p && q && p->hdr.mesh == q->hdr.mesh && Surface(p) && Surface(q) &&
         SharedEdge(mesh, edges, p, q) >= 0;
}

uint32_t StartOffset(Mesh *mesh, MeshEdgeTable *edges, Polygon *p, Polygon *pn, Polygon *q,
                     Polygon *qn) {
  int32_t i = SharedEdge(mesh, edges, p, pn), j = SharedEdge(mesh, edges, q, qn);
  int32_t off = (j < 0 ? 0 : j) - (i < 0 ? 0 : i);
  if (off < 0)
    off += p->vertexCount;
  return (uint32_t)off;
}

/* The unvisited polygon across edge k of p (shared by exactly two), or null. */
Polygon *Across(Mesh *mesh, MeshEdgeTable *edges, Polygon *p, uint32_t k) {
  uint32_t n = p->vertexCount;
  MeshEdge *e = MeshGetEdge(mesh, edges, p->vertices[k], p->vertices[(k + 1) % n]);
  if (!e || MeshEdgePolyCount(mesh, e) != 2)
    return NULL;
  Polygon *a = MeshEdgePolyByIndex(mesh, e, 0), *b = MeshEdgePolyByIndex(mesh, e, 1);
  Polygon *o = a == p ? b : a;
  return o && o != p && (o->hdr.marks & 0x40) ? o : NULL;
}

void Push(Ord *stack, Polygon *p, Polygon *q, uint32_t offset) {
  OrdSetMax(stack, stack->count + 1);
  TraverseStep *s = (TraverseStep *)StdAlloc(sizeof *s);
  s->p = p;
  s->q = q;
  s->offset = offset;
  OrdAppend(stack, s);
  MeshMarkPolygon(p, 0x00400000u);
  MeshMarkPolygon(q, 0x00400000u);
}

void FreeStack(void *o) {
  Ord *stack = (Ord *)o;
  for (uint32_t i = 0; i < stack->count; i++)
    FreeHeap(stack->elements[i], sizeof(TraverseStep));
  OrdFree(stack);
}

uint32_t Walk(Mesh *mesh, MeshEdgeTable *edges, Ord *stack, PolygonPairFunc callback,
              void *data) {
  while (stack->count) {
    TraverseStep *s = (TraverseStep *)OrdPop(stack);
    TraverseStep step = *s;
    FreeHeap(s, sizeof *s);
    uint32_t r = callback(data, step.p, step.q);
    if (r)
      return r;
    uint32_t n = step.p->vertexCount;
    for (uint32_t k = 0; k < n; k++) {
      Polygon *p1 = Across(mesh, edges, step.p, k);
      if (!p1)
        continue;
      uint32_t k2 = (step.offset + k) % n;
      if (k2 >= step.q->vertexCount)
        continue;
      Polygon *q1 = Across(mesh, edges, step.q, k2);
      if (!q1 || q1->vertexCount != p1->vertexCount || q1->type != p1->type)
        continue;
      int32_t i1 = PolygonVertexIndex(p1, step.p->vertices[k]);
      int32_t i2 = PolygonVertexIndex(q1, step.q->vertices[k2]);
      int32_t m = q1->vertexCount;
      Push(stack, p1, q1, (uint32_t)(((i2 - i1) % m + m) % m));
    }
  }
  return 0;
}

}  // namespace

/*
** PolygonPartTraverse: takes (mesh, A1, B1 its neighbour, A2, B2 its
** neighbour, callback(data, P, Q), data); hands each pair of corresponding
** polygons to the callback (B1 with B2 first); the callback's first
** non-zero result; 1 (nothing marked) when a starting pair is not two
** neighbouring surface polygons of one mesh; else 0.  Afterwards bit 0x40
** is clear on the paired polygons and set on the others.  Arms the step
** stack's release; 0x80000002 passes to the caller's frame (0 when no
** frame takes it).
*/
uint32_t PolygonPartTraverse(Mesh *mesh, Polygon *a1, Polygon *b1, Polygon *a2, Polygon *b2,
                             PolygonPairFunc callback, void *data) {
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  if (!edges || !Neighbours(mesh, edges, a1, b1) || !Neighbours(mesh, edges, a2, b2))
    return 1;
  Ord stack;
  OrdInit(&stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeStack, &stack);
  MeshMarkPols(mesh, 0, 0x40u, NULL, NULL, NULL, NULL);
  Push(&stack, a1, a2, StartOffset(mesh, edges, a1, b1, a2, b2));
  Push(&stack, b1, b2, StartOffset(mesh, edges, b1, a1, b2, a2));
  uint32_t r = Walk(mesh, edges, &stack, callback, data);
  CkptEnd();
  return r;
}
