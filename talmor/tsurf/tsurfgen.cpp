/*
** The triangle generator: corners welded into shared vertices, triangles
** in blocks of 1000, and the move of both into a surface.
**
** A corner welds to an earlier vertex when every component (position and
** declared vectors) differs by at most 1e-5, compared in double; the
** octree is scanned over the position's box grown by that tolerance.  The
** vertex layout is fixed by the first vertex: a vector declared later is
** refused, since the records already stored could not carry it.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "talmor/mesh.h"
#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

namespace {

const double kWeld = 1e-5;

size_t VertexBytes(const TriGen *g) {
  return offsetof(TriGenVertex, values) + (size_t)g->components.count * sizeof(float);
}

struct WeldScan {
  const TriGen *gen;
  const TriGenVertex *found;
};

int MatchVertex(void *user, const FVector *, void *data) {
  WeldScan *w = (WeldScan *)user;
  const TriGenVertex *v = (const TriGenVertex *)data;
  const float *c = w->gen->current;
  for (uint32_t i = 0, n = w->gen->components.count; i < n; i++)
    if (fabs((double)v->values[i] - (double)c[i]) > kWeld)
      return 0;
  w->found = v;
  return 1;
}

void DestroyArm(void *p) { TriGenDestroy((TriGen *)p); }

}  // namespace

/* TriGenCreate: see tsurf.h. */
TriGen *TriGenCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TriGen *g = (TriGen *)StdAlloc(sizeof *g);
  CkptArm1(0, DestroyArm, g);
  g->octree = OctreeCreate(8, NULL);
  g->pool = GoPoolCreate();
  for (int i = 0; i < 3; i++)
    OrdAppend(&g->components, NULL);
  g->current = (float *)StdAlloc(3 * sizeof(float));
  g->currentCapacity = 3;
  CkptEnd();
  return g;
}

/* TriGenAddVector: see tsurf.h. */
uint32_t TriGenAddVector(TriGen *g, uint32_t type, const char *name) {
  if (g->vertexCount) {
    TSURF_FAIL("attempting to add a vector to a non-empty TriGen", "");
    CkptRecover(KXe_BADARG);
    return 0;
  }
  int32_t d = VMapTypeDimension(type);
  int32_t size = VertexFeatureSize(type, name);
  if (d <= 0)
    d = size > 0 ? size : 1;
  if (size > 0 && size != d)
    TSURF_FAIL("vector dimension differs from its vertex feature:", name ? name : "");
  uint32_t first = g->components.count;
  if (CKPT_BEGIN()) {
    while (g->components.count > first)
      OrdPop(&g->components);
    CkptPropagate();
    return 0;
  }
  TriGenVector *v = (TriGenVector *)GoPoolAlloc(g->pool, sizeof *v);
  v->name = GoPoolString(g->pool, name ? name : "");
  v->type = type;
  v->first = first;
  v->dimension = (uint32_t)d;
  OrdIncrementMax(&g->components, (uint32_t)d);
  OrdAppend(&g->components, v);
  for (int32_t i = 1; i < d; i++)
    OrdAppend(&g->components, NULL);
  g->current = (float *)StdRealloc(g->current, g->currentCapacity * sizeof(float),
                                   g->components.count * sizeof(float));
  g->currentCapacity = g->components.count;
  CkptEnd();
  return first;
}

void TriGenSetVector(TriGen *g, uint32_t first, const float *values) {
  if (first < 3 || first >= g->components.count || !g->components.elements[first])
    return;
  const TriGenVector *v = (const TriGenVector *)g->components.elements[first];
  memcpy(g->current + first, values, v->dimension * sizeof(float));
}

/* TriGenAddVert: see tsurf.h. */
uint32_t TriGenAddVert(TriGen *g, const float *position) {
  g->current[0] = position[0];
  g->current[1] = position[1];
  g->current[2] = position[2];
  FVector p = {position[0], position[1], position[2]};
  BBox b;
  BBoxInitF(&b, &p);
  BBoxSetExtent(&b);
  double pad = BBoxFudge(&b);
  if (pad < kWeld)
    pad = kWeld;
  double box[6] = {p.x - pad, p.y - pad, p.z - pad, p.x + pad, p.y + pad, p.z + pad};
  WeldScan w = {g, NULL};
  if (OctreeScanBBox(g->octree, box, MatchVertex, &w) && w.found) {
    g->match = w.found->index;
    return w.found->index;
  }
  TriGenVertex *v = (TriGenVertex *)GoPoolAllocFast(g->pool, VertexBytes(g));
  memcpy(v->values, g->current, g->components.count * sizeof(float));
  v->index = g->vertexCount;
  OctreeAddPoint(g->octree, &p, v);
  OrdAppend(&g->vertices, v);
  return g->vertexCount++;
}

/* TriGenAddTriangle: see tsurf.h. */
void TriGenAddTriangle(TriGen *g, uint32_t a, uint32_t b, uint32_t c) {
  TriGenBlock *k = g->blocks;
  if (!k || k->count >= TRIGEN_BLOCK) {
    k = (TriGenBlock *)GoPoolAllocFast(g->pool, sizeof *k);
    k->count = 0;
    k->next = g->blocks;
    g->blocks = k;
  }
  uint32_t *t = k->triangles[k->count++];
  t[0] = a, t[1] = b, t[2] = c;
  g->triangleCount++;
}

uint32_t TriGenVertexCount(TriGen *g) { return g->vertexCount; }

/* TriGenMakeSurf: see tsurf.h.  Each vector copies min(its generator
** dimension, its surface dimension) floats per vertex. */
void TriGenMakeSurf(TriGen *g, TriSurf *s) {
  TriSurf_RemoveVectors(s);
  TriSurfSetSize(s, g->vertexCount, g->triangleCount);
  /* compact the component table to the position and the vector records */
  uint32_t n = 1;
  for (uint32_t i = 3; i < g->components.count; i++)
    if (g->components.elements[i])
      g->components.elements[n++] = g->components.elements[i];
  uint32_t vectors = n;
  uint32_t floats = g->components.count;
  g->components.count = n;
  for (uint32_t j = 1; j < vectors; j++) {
    TriGenVector *v = (TriGenVector *)g->components.elements[j];
    TriSurfAddVector(s, v->type, v->name);
  }
  (void)floats;
  for (uint32_t j = 0; j < vectors; j++) {
    uint32_t first = j ? ((TriGenVector *)g->components.elements[j])->first : 0;
    uint32_t gd = j ? ((TriGenVector *)g->components.elements[j])->dimension : 3;
    uint32_t sd = TriSurfVecDimension(s, j);
    uint32_t m = gd < sd ? gd : sd;
    float *out = TriSurfVectorData(s, j);
    for (uint32_t k = 0; k < g->vertexCount; k++) {
      const TriGenVertex *v = (const TriGenVertex *)g->vertices.elements[k];
      memcpy(out + (size_t)k * sd, v->values + first, m * sizeof(float));
    }
  }
  uint32_t *t = TriSurfTriangleData(s);
  size_t at = 0;
  for (TriGenBlock *k = g->blocks; k; k = k->next) {
    memcpy(t + at, k->triangles, (size_t)k->count * 3 * sizeof(uint32_t));
    at += (size_t)k->count * 3;
  }
  TriSurf_Touch(s);
  OctreeClear(g->octree);
  GoPoolReset(g->pool);
  OrdFree(&g->vertices);
  g->blocks = NULL;
  TriSurfFinish(s);
}

void TriGenDestroy(TriGen *g) {
  if (!g)
    return;
  if (g->current)
    FreeHeap(g->current, g->currentCapacity * sizeof(float));
  OctreeDestroy(g->octree);
  GoPoolDestroy(g->pool);
  OrdFree(&g->components);
  OrdFree(&g->vertices);
  FreeHeap(g, sizeof *g);
}
