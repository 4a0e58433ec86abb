/*
** The straight-skeleton graph: nodes where the input vertices start and
** where wavefront vertices met edges or each other, arcs along the tracks
** the vertices travelled.  Node positions, input points and the plane stay
** the builder's, so the builder outlives its graphs.  Nodes are found by
** position and arcs by their ends in linear scans.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>

#include "pvedit/pveditint.h"

namespace {

#define Trace SkeletonTrace

inline SkeletonNode *NodeAt(const SkeletonGraph *g, uint32_t i) {
  return (SkeletonNode *)g->nodes.elements[i];
}

/* The first node at the position, else a new one of that type. */
SkeletonNode *AddNode(SkeletonGraph *g, SkelPoint *position, uint32_t type) {
  for (uint32_t i = 0; i < g->nodes.count; i++)
    if (DVecEqual(&NodeAt(g, i)->position->x, &position->x, 2))
      return NodeAt(g, i);
  OrdSetMax(&g->nodes, g->nodes.count + 1);
  SkeletonNode *n = (SkeletonNode *)StdAlloc(sizeof *n);
  n->position = position;
  n->index = g->nodes.count;
  n->type = type;
  OrdAppend(&g->nodes, n);
  return n;
}

/* The arc joining a and b (either way), made when missing; null for a node with itself. */
SkeletonArc *AddArc(SkeletonGraph *g, SkeletonNode *a, SkeletonNode *b) {
  if (a == b)
    return NULL;
  for (uint32_t i = 0; i < g->arcs.count; i++) {
    SkeletonArc *r = (SkeletonArc *)g->arcs.elements[i];
    if ((r->a == a && r->b == b) || (r->a == b && r->b == a))
      return r;
  }
  OrdSetMax(&g->arcs, g->arcs.count + 1);
  OrdSetMax(&a->arcs, a->arcs.count + 1);
  OrdSetMax(&b->arcs, b->arcs.count + 1);
  SkeletonArc *r = (SkeletonArc *)StdAlloc(sizeof *r);
  r->a = a;
  r->b = b;
  r->type = a->type && b->type ? 1u : 0u;
  OrdAppend(&g->arcs, r);
  OrdAppend(&a->arcs, r);
  OrdAppend(&b->arcs, r);
  return r;
}

void DestroyGraphAction(void *g) { SkeletonGraphDestroy((SkeletonGraph *)g); }

double Distance(const SkeletonNode *a, const SkeletonNode *b) {
  double dx = b->position->x - a->position->x, dy = b->position->y - a->position->y;
  return sqrt(dx * dx + dy * dy);
}

/*
** The depth-first search of the minimal path from s to g into out; level
** holds one scratch path per depth below s.
*/
void SearchPath(SkeletonNode *s, SkeletonNode *g, Ord *out, Ord *level) {
  out->count = 0;
  s->mark |= 0x40;
  double best = INFINITY;
  for (uint32_t k = 0; k < s->arcs.count; k++) {
    SkeletonArc *arc = (SkeletonArc *)s->arcs.elements[k];
    SkeletonNode *n = arc->a == s ? arc->b : arc->a;
    if (n->mark & 0x40)
      continue;
    if (n == g) {
      out->count = 0;
      OrdAppend(out, g);
      return;
    }
    Ord *sub = level;
    SearchPath(n, g, sub, level + 1);
    if (sub->count) {
      /* The polyline s, n, then the sub-path, its lengths summed as they are. */
      double cost = Distance(s, n);
      SkeletonNode *prev = n;
      for (uint32_t i = 0; i < sub->count; i++) {
        SkeletonNode *q = (SkeletonNode *)sub->elements[i];
        cost += Distance(prev, q);
        prev = q;
      }
      if (cost < best) {
        best = cost;
        out->count = 0;
        OrdSetMax(out, sub->count + 1);
        OrdAppend(out, n);
        for (uint32_t i = 0; i < sub->count; i++)
          OrdAppend(out, sub->elements[i]);
      }
      for (uint32_t i = 0; i < sub->count; i++)
        ((SkeletonNode *)sub->elements[i])->mark &= ~0x40u;
      sub->count = 0;
    }
  }
}

struct PathScratch {
  Ord *levels;
  uint32_t count;
};

void FreeScratch(void *p) {
  PathScratch *s = (PathScratch *)p;
  if (!s->levels)
    return;
  for (uint32_t i = 0; i < s->count; i++)
    OrdFree(&s->levels[i]);
  FreeHeap(s->levels, s->count * sizeof(Ord));
}

void FreePathOnFailure(void *p) { OrdFree((Ord *)p); }

}  // namespace

/*
** SkeletonGraphCreate: takes (builder); shrinks its wavefront and builds
** the graph.  Arms the graph's destruction for failure: 0x80000002 passes
** to the caller's frame (null when no frame takes it).
*/
SkeletonGraph *SkeletonGraphCreate(SkeletonBuilder *b) {
  SkeletonGraph *g = (SkeletonGraph *)AllocHeap(sizeof *g);
  if (!g)
    CkptRecover(KXe_OUTOFMEMORY);
  memset(g, 0, sizeof *g);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, DestroyGraphAction, g);
  SkeletonWavefront *w = b->wave;
  for (uint32_t i = 0; i < w->vertices.count; i++) {
    SkelPoint *v = (SkelPoint *)w->vertices.elements[i];
    SkelPoint *copy = (SkelPoint *)BZAlloc(w->pointZone);
    *copy = *v;
    AddNode(g, copy, 0);
  }
  WavefrontResetTracks(w);
  WavefrontShrink(w, 10000.0);
  WavefrontDump(w);
  for (int32_t i = 0; i < w->trackCount; i++)
    OrdAppend((Ord *)w->tracks.elements[i], w->vertices.elements[i]);
  for (int32_t i = 0; i < w->trackCount; i++) {
    Ord *t = (Ord *)w->tracks.elements[i];
    Trace("[%d] live %d track %d\n", i, (int32_t)t->count, w->merge[i]);
    for (uint32_t k = 0; k + 1 < t->count; k++) {
      SkeletonNode *a = AddNode(g, (SkelPoint *)t->elements[k], 1);
      SkeletonNode *c = AddNode(g, (SkelPoint *)t->elements[k + 1], 1);
      SkeletonArc *arc = AddArc(g, a, c);
      if (arc)
        Trace("\t%d %d type %d\n", a->index, c->index, arc->type);
    }
  }
  /* Each input point goes to the node at its vertex's first position: vertices at one place
  ** share a node, the first of them binding it. */
  for (uint32_t i = 0; i < b->inputs.count && i < (uint32_t)w->trackCount; i++) {
    Ord *t = (Ord *)w->tracks.elements[i];
    SkeletonNode *n = AddNode(g, (SkelPoint *)t->elements[0], 0);
    if (n->input)
      continue;
    n->input = (Vector *)b->inputs.elements[i];
    n->plane = &b->plane;
    if (t->count > 1) {
      SkelPoint *next = (SkelPoint *)t->elements[1];
      n->bisector[0] = next->x - n->position->x;
      n->bisector[1] = next->y - n->position->y;
    }
  }
  if (DBtest("sskel")) {
    for (uint32_t i = 0; i < g->nodes.count; i++) {
      SkeletonNode *n = NodeAt(g, i);
      Trace("[%d] node %d pos %f %f type %d neighbors %d\n", (int32_t)i, n->index, n->position->x,
            n->position->y, n->type, (int32_t)n->arcs.count);
      for (uint32_t k = 0; k < n->arcs.count; k++) {
        SkeletonArc *r = (SkeletonArc *)n->arcs.elements[k];
        Trace("\tarc (%d - %d)\n", r->a->index, r->b->index);
      }
    }
    for (uint32_t i = 0; i < g->arcs.count; i++) {
      SkeletonArc *r = (SkeletonArc *)g->arcs.elements[i];
      Trace("[%d] arc %d %d type %d\n", (int32_t)i, r->a->index, r->b->index, r->type);
    }
  }
  CkptEnd();
  return g;
}

/* SkeletonGraphDestroy: takes (graph or null); frees its nodes, arcs and arrays. */
void SkeletonGraphDestroy(SkeletonGraph *g) {
  if (!g)
    return;
  for (uint32_t i = 0; i < g->nodes.count; i++) {
    SkeletonNode *n = NodeAt(g, i);
    OrdFree(&n->arcs);
    FreeHeap(n, sizeof *n);
  }
  for (uint32_t i = 0; i < g->arcs.count; i++)
    FreeHeap(g->arcs.elements[i], sizeof(SkeletonArc));
  OrdFree(&g->nodes);
  OrdFree(&g->arcs);
  FreeHeap(g, sizeof *g);
}

/* SkeletonGraphNodePos: takes (node, double out[2]); the node's index. */
int32_t SkeletonGraphNodePos(SkeletonNode *node, double *out) {
  out[0] = node->position->x;
  out[1] = node->position->y;
  return (int32_t)node->index;
}

/* SkeletonGraphNodeIndex: takes (node); its index. */
int32_t SkeletonGraphNodeIndex(SkeletonNode *node) { return (int32_t)node->index; }

/* SkeletonGraphNodeType: takes (node); 0 input vertex, 1 skeleton node. */
int32_t SkeletonGraphNodeType(SkeletonNode *node) { return (int32_t)node->type; }

/*
** SkeletonGraphOffset: takes (node, direction out); the bisector's 2-D
** length, its unit 3-D direction through the builder's plane; 0.0 without
** an input point (direction untouched).
*/
double SkeletonGraphOffset(SkeletonNode *node, Vector *direction) {
  if (!node->input || !node->plane)
    return 0.0;
  double p[3] = {node->input->x, node->input->y, node->input->z}, u, v, depth;
  AxisTestToPlane(node->plane, p, &u, &v, &depth);
  Vector a, b;
  AxisTestFromPlane(node->plane, &a, node->position->x, node->position->y, depth);
  AxisTestFromPlane(node->plane, &b, u + node->bisector[0], v + node->bisector[1], depth);
  direction->x = b.x - a.x;
  direction->y = b.y - a.y;
  direction->z = b.z - a.z;
  VNormalize(direction);
  return sqrt(node->bisector[0] * node->bisector[0] + node->bisector[1] * node->bisector[1]);
}

/*
** SkeletonGraphClipDistance: takes (node, a, b); the parameter along the
** node's bisector where it crosses the segment a-b, else the bisector's
** length (also for a zero bisector or segment); 0.0 for a skeleton node.
*/
double SkeletonGraphClipDistance(SkeletonNode *node, SkeletonNode *a, SkeletonNode *b) {
  if (node->type)
    return 0.0;
  double d1 = sqrt(node->bisector[0] * node->bisector[0] + node->bisector[1] * node->bisector[1]);
  double sx = b->position->x - a->position->x, sy = b->position->y - a->position->y;
  double d2 = sqrt(sx * sx + sy * sy);
  if (!(d1 > 0.0) || !(d2 > 0.0))
    return d1;
  double dir[2] = {node->bisector[0] / d1, node->bisector[1] / d1};
  double sdir[2] = {sx / d2, sy / d2}, neg[2] = {-sdir[0], -sdir[1]};
  double det = dir[1] * sdir[0] - dir[0] * sdir[1];
  if (DVecEqual(dir, sdir, 2) || DVecEqual(dir, neg, 2) || det == 0.0)
    return d1;
  double wx = a->position->x - node->position->x, wy = a->position->y - node->position->y;
  double t = (sdir[0] * wy - sdir[1] * wx) / det;
  double s = (dir[0] * wy - dir[1] * wx) / det;
  Trace("-- t %f s %f d1 %f d2 %f\n", t, s, d1, d2);
  Trace("   pos %f %f dir %f %f\n", node->position->x, node->position->y, dir[0], dir[1]);
  Trace("   pos %f %f dir %f %f\n", a->position->x, a->position->y, sdir[0], sdir[1]);
  return t >= 0.0 && t < d1 && s >= 0.0 && s <= d2 ? t : d1;
}

/* SkeletonGraphScaleBisector: takes (node, length); the bisector gets the length. */
void SkeletonGraphScaleBisector(SkeletonNode *node, double length) {
  double l = sqrt(node->bisector[0] * node->bisector[0] + node->bisector[1] * node->bisector[1]);
  if (l > 0.0) {
    node->bisector[0] /= l;
    node->bisector[1] /= l;
  }
  node->bisector[0] *= length;
  node->bisector[1] *= length;
}

/* SkeletonGraphMarkNodes: takes (graph, mode); low 16 bits set, high 16 bits cleared. */
void SkeletonGraphMarkNodes(SkeletonGraph *g, uint32_t mode) {
  for (uint32_t i = 0; i < g->nodes.count; i++) {
    SkeletonNode *n = NodeAt(g, i);
    n->mark = (n->mark & ~(mode >> 16)) | (mode & 0xFFFFu);
  }
}

/*
** SkeletonGraphMinimalPath: takes (graph, start, goal, path out); fills the
** path (initialised, its former storage not freed).  Arms the scratch
** paths' release; 0x80000002 frees the path and passes to the caller's
** frame.
*/
void SkeletonGraphMinimalPath(SkeletonGraph *g, SkeletonNode *start, SkeletonNode *goal, Ord *path) {
  OrdInit(path);
  PathScratch scratch = {NULL, g->nodes.count + 1};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, FreePathOnFailure, path);
  CkptArm1(1, FreeScratch, &scratch);
  scratch.levels = (Ord *)StdAlloc(scratch.count * sizeof(Ord));
  SearchPath(start, goal, path, scratch.levels);
  CkptEnd();
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef Trace
