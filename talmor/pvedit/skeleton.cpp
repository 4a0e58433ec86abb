/*
** The straight-skeleton wavefront.
**
** The loops are laid into their planes and shrunk inward: every edge moves
** parallel to itself at the speed of its weight and every vertex along the
** ray bisecting its two edges.  Before each step all sectors (an edge with
** the rays at its ends) are rebuilt and every ordered pair of sectors is
** tested for a split, so one step costs time quadratic in the edge count;
** the earliest change (an edge collapsing where its two rays meet, or a
** reflex vertex reaching an opposite edge) is then taken.  Each vertex
** keeps the positions at which it took part in a change (its track): the
** skeleton graph is made of the tracks.  Small records come from zones and
** stay until the builder goes; the rays and points of the split tests go
** back at once.
*/
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/geoloop.h>
#include <brevik/heap.h>

#include "pvedit/pveditint.h"

namespace {

const char kChannel[] = "sskel";
const double kNoDistance = 1e9;
const double kBudget = 10000.0;
const double kShortEdge = 1e-6;

#define Trace SkeletonTrace

inline WaveEdge *EdgeAt(SkeletonWavefront *w, int32_t i) { return (WaveEdge *)w->edges.elements[i]; }
inline WaveEdgeEnds *EndsAt(SkeletonWavefront *w, int32_t i) {
  return (WaveEdgeEnds *)w->ends.elements[i];
}
inline SkelPoint *VertexAt(SkeletonWavefront *w, int32_t i) {
  return (SkelPoint *)w->vertices.elements[i];
}
inline Ord *TrackAt(SkeletonWavefront *w, int32_t i) { return (Ord *)w->tracks.elements[i]; }
inline int32_t EdgeCount(SkeletonWavefront *w) { return (int32_t)w->edges.count; }

inline bool Same(const SkelPoint *a, const SkelPoint *b) { return DVecEqual(&a->x, &b->x, 2); }
inline double Cross(const double *a, const double *b) { return a[0] * b[1] - a[1] * b[0]; }

/* Normalises in place; a zero vector stays zero. */
void Unit(double *v) {
  double l = sqrt(v[0] * v[0] + v[1] * v[1]);
  if (l > 0.0) {
    v[0] /= l;
    v[1] /= l;
  }
}

SkelPoint *NewPoint(SkeletonWavefront *w, double x, double y) {
  SkelPoint *p = (SkelPoint *)BZAlloc(w->pointZone);
  p->x = x;
  p->y = y;
  return p;
}

WaveEvent *NewEvent(SkeletonWavefront *w, int32_t kind, double distance) {
  WaveEvent *e = (WaveEvent *)BZAlloc(w->eventZone);
  e->kind = kind;
  e->distance = distance;
  return e;
}

/* The perpendicular distance from p to the line through edge e, divided by its weight. */
double EdgeDistance(const WaveEdge *e, double px, double py) {
  double d[2] = {e->end->x - e->start->x, e->end->y - e->start->y};
  Unit(d);
  return fabs((px - e->start->x) * d[1] - (py - e->start->y) * d[0]) / e->w;
}

/* The first edge ending at (end 1) or starting at (end 0) vertex index v, or -1. */
int32_t EdgeWithEnd(SkeletonWavefront *w, int32_t v, int end) {
  for (int32_t i = 0; i < EdgeCount(w); i++) {
    WaveEdgeEnds *e = EndsAt(w, i);
    if ((end ? e->end : e->start) == v)
      return i;
  }
  return -1;
}

/* The first vertex at p's position, or -1. */
int32_t VertexIndexAt(SkeletonWavefront *w, const SkelPoint *p) {
  for (uint32_t i = 0; i < w->vertices.count; i++)
    if (Same(VertexAt(w, (int32_t)i), p))
      return (int32_t)i;
  return -1;
}

/* The first edge whose ends lie at e's, in either orientation, or -1. */
int32_t EdgeIndexAt(SkeletonWavefront *w, const WaveEdge *e) {
  for (int32_t i = 0; i < EdgeCount(w); i++) {
    WaveEdge *f = EdgeAt(w, i);
    if ((Same(f->start, e->start) && Same(f->end, e->end)) ||
        (Same(f->start, e->end) && Same(f->end, e->start)))
      return i;
  }
  return -1;
}

void AppendTrack(SkeletonWavefront *w, int32_t v, const SkelPoint *p) {
  Ord *t = TrackAt(w, v);
  SkelPoint *copy = NewPoint(w, p->x, p->y);
  OrdAppend(t, copy);
  Trace("-- append live: point_index (%d) n (%d) p %f %f\n", v, (int32_t)t->count, p->x, p->y);
}

/* A new vertex at (x, y): appended, with no track yet. */
int32_t AddVertex(SkeletonWavefront *w, double x, double y) {
  SkelPoint *p = NewPoint(w, x, y);
  OrdAppend(&w->vertices, p);
  return (int32_t)w->vertices.count - 1;
}

/* Room for one more track and merge entry. */
void GrowTracks(SkeletonWavefront *w, uint32_t n) {
  if (n > w->mergeCapacity) {
    uint32_t cap = w->mergeCapacity ? w->mergeCapacity * 2 : 16;
    while (cap < n)
      cap *= 2;
    w->merge = (int32_t *)StdRealloc(w->merge, w->mergeCapacity * sizeof(int32_t),
                                     cap * sizeof(int32_t));
    w->mergeCapacity = cap;
  }
  OrdSetMax(&w->tracks, n);
}

/* A new track for the last vertex, holding a copy of p. */
void AddTrack(SkeletonWavefront *w, const SkelPoint *p) {
  int32_t v = w->trackCount;
  GrowTracks(w, (uint32_t)v + 1);
  Ord *t = (Ord *)StdAlloc(sizeof(Ord));
  OrdAppend(&w->tracks, t); /* room reserved above */
  w->merge[v] = v;
  w->trackCount = v + 1;
  AppendTrack(w, v, p);
}

void AddEdge(SkeletonWavefront *w, int32_t a, int32_t b, double weight) {
  /* Room first and the zone block before the heap block: a failure leaves nothing loose (zone
  ** blocks go with the builder). */
  OrdSetMax(&w->edges, w->edges.count + 1);
  OrdSetMax(&w->ends, w->ends.count + 1);
  WaveEdge *e = (WaveEdge *)BZAlloc(w->edgeZone);
  WaveEdgeEnds *ends = (WaveEdgeEnds *)StdAlloc(sizeof *ends);
  ends->start = a;
  ends->end = b;
  e->start = VertexAt(w, a);
  e->end = VertexAt(w, b);
  e->w = weight;
  e->u[0] = e->end->x - e->start->x;
  e->u[1] = e->end->y - e->start->y;
  Unit(e->u);
  Trace("* add edge %d %d\n", a, b);
  OrdAppend(&w->edges, e);
  OrdAppend(&w->ends, ends);
}

void DeleteEdge(SkeletonWavefront *w, int32_t i) {
  Trace("* delete edge (%d)\n", i);
  WaveEdge *e = EdgeAt(w, i);
  WaveEdgeEnds *ends = EndsAt(w, i);
  OrdRemove(&w->edges, NULL, i);
  OrdRemove(&w->ends, NULL, i);
  BZFree(w->edgeZone, e);
  FreeHeap(ends, sizeof *ends);
}

/*
** The ray bisecting edges e1 and e2: from their shared point, or from the
** crossing of their lines, along the sum of the unit vectors towards their
** midpoints over their weights; for parallel lines the mid-line far behind
** e1's start.  made (optional) gets a point the ray made for its origin.
*/
WaveRay *Bisector(SkeletonWavefront *w, const WaveEdge *e1, const WaveEdge *e2, SkelPoint **made) {
  WaveRay *ray = (WaveRay *)BZAlloc(w->rayZone);
  if (made)
    *made = NULL;
  SkelPoint *apex = NULL;
  if (Same(e1->start, e2->start) || Same(e1->start, e2->end)) {
    apex = e1->start;
  } else if (Same(e1->end, e2->start) || Same(e1->end, e2->end)) {
    apex = e1->end;
  } else {
    double a1 = -e1->u[1], b1 = e1->u[0], c1 = -(a1 * e1->start->x + b1 * e1->start->y);
    double a2 = -e2->u[1], b2 = e2->u[0], c2 = -(a2 * e2->start->x + b2 * e2->start->y);
    double det = a1 * b2 - a2 * b1;
    if (DCompare(fabs(det), 0.0) == 0) {
      double h = 0.5 * fabs((e2->start->x - e1->start->x) * e1->u[1] -
                            (e2->start->y - e1->start->y) * e1->u[0]);
      double n[2] = {-e1->u[1], e1->u[0]};
      Unit(n);
      ray->origin = NewPoint(w, e1->start->x + n[0] * h - e1->u[0] * 1e8,
                             e1->start->y + n[1] * h - e1->u[1] * 1e8);
      if (made)
        *made = ray->origin;
      ray->dir[0] = e1->u[0];
      ray->dir[1] = e1->u[1];
      Trace("-- no intersection!\n");
      return ray;
    }
    apex = NewPoint(w, (b1 * c2 - b2 * c1) / det, (a2 * c1 - a1 * c2) / det);
    if (made)
      *made = apex;
  }
  double sum[2] = {0.0, 0.0};
  const WaveEdge *edges[2] = {e1, e2};
  for (const WaveEdge *e : edges) {
    double mid[2] = {(e->start->x + e->end->x) * 0.5, (e->start->y + e->end->y) * 0.5};
    if (mid[0] == apex->x && mid[1] == apex->y) {
      mid[0] = e->start->x;
      mid[1] = e->start->y;
    }
    double d[2] = {mid[0] - apex->x, mid[1] - apex->y};
    Unit(d);
    sum[0] += d[0] / e->w;
    sum[1] += d[1] / e->w;
  }
  Unit(sum);
  ray->dir[0] = sum[0];
  ray->dir[1] = sum[1];
  ray->origin = apex;
  return ray;
}

/* Where rays r1 and r2 meet ahead of both: 1 with the point, else 0 (noisy: print the miss). */
int MeetRays(const WaveRay *r1, const WaveRay *r2, double *q, bool noisy) {
  const double *d1 = r1->dir, *d2 = r2->dir;
  double neg[2] = {-d2[0], -d2[1]};
  double det = d2[0] * d1[1] - d2[1] * d1[0];
  if (DVecEqual(d1, d2, 2) || DVecEqual(d1, neg, 2) || det == 0.0) {
    if (noisy)
      Trace("-- no interect h1 %f %f %f %f h2 %f %f %f %f\n", r1->origin->x, r1->origin->y, d1[0],
            d1[1], r2->origin->x, r2->origin->y, d2[0], d2[1]);
    return 0;
  }
  double e[2] = {r2->origin->x - r1->origin->x, r2->origin->y - r1->origin->y};
  double t1 = (d2[0] * e[1] - d2[1] * e[0]) / det;
  double t2 = (d1[0] * e[1] - d1[1] * e[0]) / det;
  if (t1 < 0.0 || t2 < 0.0)
    return 0;
  q[0] = r1->origin->x + t1 * d1[0];
  q[1] = r1->origin->y + t1 * d1[1];
  return 1;
}

WaveEvent *EdgeEvent(SkeletonWavefront *w, const WaveSector *s) {
  double q[2];
  if (!MeetRays(s->h1, s->h2, q, true))
    return NewEvent(w, 0, kNoDistance);
  return NewEvent(w, 1, EdgeDistance(s->edge, q[0], q[1]));
}

void BuildSectors(SkeletonWavefront *w) {
  int32_t n = EdgeCount(w);
  w->sectors.count = 0;
  OrdSetMax(&w->sectors, (uint32_t)n);
  for (int32_t i = 0; i < n; i++) {
    WaveEdgeEnds *ends = EndsAt(w, i);
    int32_t prev = EdgeWithEnd(w, ends->start, 1), next = EdgeWithEnd(w, ends->end, 0);
    WaveEdge *e = EdgeAt(w, i), *pe = EdgeAt(w, prev < 0 ? 0 : prev),
             *ne = EdgeAt(w, next < 0 ? 0 : next);
    WaveSector *s = (WaveSector *)BZAlloc(w->sectorZone);
    s->edge = e;
    s->h1 = Bisector(w, pe, e, NULL);
    if (Cross(pe->u, e->u) <= 0.0) {
      s->reflex1 = 1;
      s->h1->dir[0] = -s->h1->dir[0];
      s->h1->dir[1] = -s->h1->dir[1];
    }
    s->h2 = Bisector(w, e, ne, NULL);
    if (Cross(e->u, ne->u) <= 0.0) {
      s->reflex2 = 1;
      s->h2->dir[0] = -s->h2->dir[0];
      s->h2->dir[1] = -s->h2->dir[1];
    }
    s->event = EdgeEvent(w, s);
    OrdAppend(&w->sectors, s);
  }
}

inline WaveSector *SectorAt(SkeletonWavefront *w, int32_t i) {
  return (WaveSector *)w->sectors.elements[i];
}

double Side(const double *q, const SkelPoint *o, const double *d) {
  return (q[1] - o->y) * d[0] - (q[0] - o->x) * d[1];
}

/* The edge beside a's reflex end: the previous edge at its start (atStart), else the next one
** at its end; null when there is none.  Found through the first vertex at that position. */
WaveEdge *BesideReflex(SkeletonWavefront *w, const WaveSector *a, int atStart) {
  int32_t v = VertexIndexAt(w, atStart ? a->edge->start : a->edge->end);
  int32_t k = v < 0 ? -1 : EdgeWithEnd(w, v, atStart ? 1 : 0);
  return k < 0 ? NULL : EdgeAt(w, k);
}

/* Whether edge p (or null) touches sector b's edge end to end. */
bool Touches(const WaveEdge *p, const WaveSector *b) {
  return p && (Same(p->start, b->edge->end) || Same(p->end, b->edge->start));
}

/* The split candidates of reflex sector a against the edge of sector b. */
void SplitCandidates(SkeletonWavefront *w, WaveSector *a, const WaveSector *b) {
  SkelPoint *made;
  WaveRay *s = Bisector(w, a->edge, b->edge, &made);
  WaveEvent *best = NULL;
  WaveRay *rays[2] = {a->reflex1 ? a->h1 : NULL, a->reflex2 ? a->h2 : NULL};
  double bu[2] = {b->edge->end->x - b->edge->start->x, b->edge->end->y - b->edge->start->y};
  Unit(bu);
  for (WaveRay *r : rays) {
    double q[2];
    if (!r || !MeetRays(r, s, q, false))
      continue;
    if (!(Side(q, b->h1->origin, b->h1->dir) < 0.0) || !(Side(q, b->h2->origin, b->h2->dir) >= 0.0) ||
        !(Side(q, b->edge->start, bu) >= 0.0))
      continue;
    double d = EdgeDistance(a->edge, q[0], q[1]);
    if (best && !(d < best->distance && DCompare(d, best->distance) != 0))
      continue;
    if (best)
      BZFree(w->eventZone, best);
    best = NewEvent(w, 2, d);
    best->vertex = r->origin;
    best->edge = b->edge;
  }
  /* The test's ray and its own point are not kept. */
  BZFree(w->rayZone, s);
  if (made)
    BZFree(w->pointZone, made);
  if (!best)
    return;
  WaveEvent *cur = a->event;
  if (best->distance < cur->distance && DCompare(best->distance, cur->distance) != 0) {
    if (cur != w->noEvent)
      BZFree(w->eventZone, cur);
    a->event = best;
  } else {
    BZFree(w->eventZone, best);
  }
}

void SplitSearch(SkeletonWavefront *w) {
  Trace("* update_split_event\n");
  int32_t n = (int32_t)w->sectors.count;
  for (int32_t i = 0; i < n; i++) {
    WaveSector *a = SectorAt(w, i);
    if (!a->reflex1 && !a->reflex2)
      continue;
    WaveEdge *prev = a->reflex1 ? BesideReflex(w, a, 1) : NULL;
    WaveEdge *next = a->reflex2 ? BesideReflex(w, a, 0) : NULL;
    for (int32_t j = 0; j < n; j++) {
      WaveSector *b = SectorAt(w, j);
      if (i == j || Same(a->edge->start, b->edge->end) || Same(a->edge->end, b->edge->start))
        continue;
      if (Touches(prev, b) || Touches(next, b))
        continue;
      SplitCandidates(w, a, b);
    }
  }
}

void PrintSectors(SkeletonWavefront *w) {
  for (uint32_t i = 0; i < w->sectors.count; i++) {
    WaveSector *s = SectorAt(w, (int32_t)i);
    Trace("[%d] sec reflex %d %d event %d distance %f\n", (int32_t)i, s->reflex1, s->reflex2,
          s->event->kind, s->event->distance);
  }
}

bool SameSplit(const WaveEvent *a, const WaveEvent *b) {
  bool edge = (Same(a->edge->start, b->edge->start) && Same(a->edge->end, b->edge->end)) ||
              (Same(a->edge->start, b->edge->end) && Same(a->edge->end, b->edge->start));
  return edge && Same(a->vertex, b->vertex);
}

/* The next event: the sector index of the earliest (-1: none) and the event to process. */
int32_t NextEvent(SkeletonWavefront *w, Ord *list, WaveEvent **take) {
  Trace("* first_event n = %d\n", (int32_t)w->sectors.count);
  BuildSectors(w);
  SplitSearch(w);
  PrintSectors(w);
  WaveEvent *earliest = w->noEvent;
  list->count = 0;
  OrdAppend(list, earliest);
  int32_t index = -1;
  for (uint32_t i = 0; i < w->sectors.count; i++) {
    WaveEvent *e = SectorAt(w, (int32_t)i)->event;
    int c = DCompare(e->distance, earliest->distance);
    if (e->distance < earliest->distance && c != 0) {
      Trace("[%d] first %d %e to %d %e\n", (int32_t)i, earliest->kind, earliest->distance, e->kind,
            e->distance);
      earliest = e;
      list->count = 0;
      OrdAppend(list, e);
      index = (int32_t)i;
    } else if (c == 0 && e->kind != 0) {
      bool dup = false;
      if (e->kind == 2)
        for (uint32_t k = 0; k < list->count && !dup; k++) {
          WaveEvent *o = (WaveEvent *)list->elements[k];
          dup = o->kind == 2 && SameSplit(o, e);
        }
      if (!dup) {
        OrdAppend(list, e);
        Trace("-- append %d %f\n", e->kind, e->distance);
      }
    }
  }
  Trace("* first_event (%d) n = %d\n", earliest->kind, (int32_t)list->count);
  *take = (WaveEvent *)list->elements[0];
  for (uint32_t k = 1; k < list->count; k++)
    if (((WaveEvent *)list->elements[k])->kind == 2) {
      *take = (WaveEvent *)list->elements[k];
      break;
    }
  return index;
}

/* Moves the start vertex of every sector's edge along its start ray by offset d. */
void BlindShrink(SkeletonWavefront *w, double d) {
  Trace("* blind shrink %d %f\n", EdgeCount(w), d);
  for (uint32_t i = 0; i < w->sectors.count; i++) {
    WaveSector *s = SectorAt(w, (int32_t)i);
    const double *dir = s->h1->dir, *u = s->edge->u;
    double c = u[0] * dir[0] + u[1] * dir[1];
    c = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
    double step = s->edge->w * d / sin(acos(c));
    double x = s->h1->origin->x + dir[0] * step, y = s->h1->origin->y + dir[1] * step;
    s->edge->start->x = x;
    s->edge->start->y = y;
  }
}

void CollapseEdge(SkeletonWavefront *w, int32_t i, double px, double py) {
  Trace("* collapse_edge (%d)\n", i);
  WaveEdgeEnds *ends = EndsAt(w, i);
  int32_t a = ends->start, b = ends->end;
  SkelPoint p = {px, py};
  *VertexAt(w, a) = p;
  *VertexAt(w, b) = p;
  if (b < w->trackCount)
    w->merge[b] = a;
  AppendTrack(w, a, &p);
  int32_t next = -1;
  for (int32_t k = 0; k < EdgeCount(w); k++)
    if (k != i && EndsAt(w, k)->start == b) {
      next = k;
      break;
    }
  int32_t prev = EdgeWithEnd(w, a, 1);
  if (next >= 0) {
    EndsAt(w, next)->start = a;
    EdgeAt(w, next)->start = prev >= 0 ? EdgeAt(w, prev)->end : VertexAt(w, a);
  }
  DeleteEdge(w, i);
}

void Clean(SkeletonWavefront *w) {
  for (bool again = true; again;) {
    again = false;
    for (int32_t i = 0; i < EdgeCount(w); i++) {
      WaveEdge *e = EdgeAt(w, i);
      double dx = e->end->x - e->start->x, dy = e->end->y - e->start->y;
      if (sqrt(dx * dx + dy * dy) < kShortEdge) {
        CollapseEdge(w, i, e->start->x, e->start->y);
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (int32_t i = 0; i < EdgeCount(w); i++) {
      int32_t a = EndsAt(w, i)->start, b = EndsAt(w, i)->end;
      int32_t next = EdgeWithEnd(w, b, 0);
      if (next < 0 || next == i || EndsAt(w, next)->end != a)
        continue;
      DeleteEdge(w, next);
      DeleteEdge(w, next < i ? i - 1 : i);
      AppendTrack(w, a, VertexAt(w, b));
      again = true;
      break;
    }
  }
}

/* The split of an event; false (nothing changed) when its vertex or edge is not found. */
bool SplitEdge(SkeletonWavefront *w, const WaveEvent *ev) {
  int32_t r = VertexIndexAt(w, ev->vertex);
  if (r < 0) {
    DBLprintf(DB_NORMAL, "-- vertex %p not found (%d)\n", (void *)ev->vertex, (int32_t)w->vertices.count);
    DBLprintf(DB_NORMAL, "-- reflex vertex %f %f\n", ev->vertex->x, ev->vertex->y);
    for (uint32_t i = 0; i < w->vertices.count; i++)
      DBLprintf(DB_NORMAL, "[%d] vertex %f %f\n", (int32_t)i, VertexAt(w, (int32_t)i)->x,
                VertexAt(w, (int32_t)i)->y);
    return false;
  }
  int32_t ei = EdgeIndexAt(w, ev->edge);
  if (ei < 0) {
    DBLprintf(DB_NORMAL, "-- edge %p not found (%d)\n", (void *)ev->edge, EdgeCount(w));
    return false;
  }
  Trace("* split_edge vertex %d edge %d\n", r, ei);
  SkelPoint p = *VertexAt(w, r);
  int32_t n = AddVertex(w, p.x, p.y);
  AddTrack(w, &p);
  AppendTrack(w, r, &p);
  int32_t a = EndsAt(w, ei)->start, b = EndsAt(w, ei)->end;
  double weight = EdgeAt(w, ei)->w;
  int32_t in = EdgeWithEnd(w, r, 1);
  if (in >= 0) {
    EdgeAt(w, in)->end = VertexAt(w, n);
    EndsAt(w, in)->end = n;
  }
  AddEdge(w, a, r, weight);
  AddEdge(w, n, b, weight);
  DeleteEdge(w, ei);
  return true;
}

void FreeTracks(SkeletonWavefront *w) {
  for (uint32_t i = 0; i < w->tracks.count; i++) {
    Ord *t = TrackAt(w, (int32_t)i);
    OrdFree(t);
    FreeHeap(t, sizeof(Ord));
  }
  OrdFree(&w->tracks);
  FreeHeap(w->merge, w->mergeCapacity * sizeof(int32_t));
  w->merge = NULL;
  w->mergeCapacity = 0;
  w->trackCount = 0;
}

void FreeWavefront(SkeletonWavefront *w) {
  if (!w)
    return;
  for (uint32_t i = 0; i < w->ends.count; i++)
    FreeHeap(w->ends.elements[i], sizeof(WaveEdgeEnds));
  OrdFree(&w->ends);
  OrdFree(&w->edges);
  OrdFree(&w->vertices);
  OrdFree(&w->sectors);
  FreeTracks(w);
  BZDestroy(w->pointZone);
  BZDestroy(w->rayZone);
  BZDestroy(w->edgeZone);
  BZDestroy(w->sectorZone);
  BZDestroy(w->eventZone);
  FreeHeap(w, sizeof *w);
}

/* The events of the shrink in order, then the rest of the budget; list is the tie list. */
void ShrinkSteps(SkeletonWavefront *w, Ord *list) {
  double budget = kBudget;
  bool skipped = false;
  WaveEvent *take;
  int32_t index = NextEvent(w, list, &take);
  while (index >= 0 && budget >= take->distance) {
    double d = take->distance;
    Trace("-- event type %d distance %f index %d\n", take->kind, d, index);
    BlindShrink(w, d);
    if (take->kind == 1) {
      WaveEdge *e = EdgeAt(w, index);
      Trace("-- collapse edge event edge %d at %f %f\n", index, e->start->x, e->start->y);
      CollapseEdge(w, index, e->start->x, e->start->y);
      skipped = false;
    } else if (take->kind == 2 && !SplitEdge(w, take)) {
      /* A split that cannot be made is passed over; met again at once, it would be found again
      ** and again, so the shrink ends there. */
      if (skipped)
        break;
      skipped = true;
    } else {
      skipped = false;
    }
    Trace("* clean\n");
    Clean(w);
    budget -= d;
    index = NextEvent(w, list, &take);
  }
  Trace("-- finish the shrink: %f %d\n", budget, EdgeCount(w));
  if (EdgeCount(w) > 2)
    BlindShrink(w, budget);
}

void FreeBuilderAction(void *b) { SkeletonBuilderDestroy((SkeletonBuilder *)b); }
void FreeOrdAction(void *o) { OrdFree((Ord *)o); }

}  // namespace

/* SkeletonTrace: takes (printf format, values); one line on channel "sskel" when it is on. */
void SkeletonTrace(const char *fmt, ...) {
  if (!DBtest(kChannel))
    return;
  va_list ap;
  va_start(ap, fmt);
  DBVprintf(kChannel, fmt, ap);
  va_end(ap);
}

/*
** WavefrontResetTracks: takes (wavefront); frees the tracks and the merge
** record, then gives every vertex a track holding a copy of its position
** and merges of their own indices.  Raises 0x80000002.
*/
void WavefrontResetTracks(SkeletonWavefront *w) {
  FreeTracks(w);
  uint32_t n = w->vertices.count;
  if (!n)
    return;
  GrowTracks(w, n);
  for (uint32_t i = 0; i < n; i++)
    AddTrack(w, VertexAt(w, (int32_t)i));
}

/*
** WavefrontShrink: takes (wavefront, limit, not read: the budget is
** 10000.0); processes events in order until the next one lies beyond the
** budget, then offsets what is left (more than two edges) by the rest.
** Raises 0x80000002 with the wavefront part-shrunk.
*/
void WavefrontShrink(SkeletonWavefront *w, double limit) {
  (void)limit;
  Trace("** shrink %f **\n", kBudget);
  Trace("* clean\n");
  Clean(w);
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdAction, &list);
  ShrinkSteps(w, &list);
  CkptEnd();
}

/* WavefrontDump: takes (wavefront); writes its state on channel "sskel". */
void WavefrontDump(SkeletonWavefront *w) {
  if (!DBtest(kChannel))
    return;
  Trace("* ss2 polygon dump\n");
  Trace("vertices: %d\n", (int32_t)w->vertices.count);
  for (uint32_t i = 0; i < w->vertices.count; i++)
    Trace("[%d] point %f %f\n", (int32_t)i, VertexAt(w, (int32_t)i)->x, VertexAt(w, (int32_t)i)->y);
  Trace("edges: %d\n", EdgeCount(w));
  for (int32_t i = 0; i < EdgeCount(w); i++) {
    WaveEdge *e = EdgeAt(w, i);
    Trace("[%d] seg pI (%f,%f) pF (%f,%f) w %f u %f %f\n", i, e->start->x, e->start->y, e->end->x,
          e->end->y, e->w, e->u[0], e->u[1]);
  }
  Trace("edge_indices: %d\n", (int32_t)w->ends.count);
  for (int32_t i = 0; i < (int32_t)w->ends.count; i++)
    Trace("[%d] idx %d %d\n", i, EndsAt(w, i)->start, EndsAt(w, i)->end);
  Trace("sectors: %d\n", (int32_t)w->sectors.count);
  for (uint32_t i = 0; i < w->sectors.count; i++) {
    WaveSector *s = SectorAt(w, (int32_t)i);
    Trace("[%d] sec h1 %p h2 %p edge %p reflex %d %d event %d\n", (int32_t)i, (void *)s->h1,
          (void *)s->h2, (void *)s->edge, s->reflex1, s->reflex2, s->event ? s->event->kind : 0);
  }
  Trace("nvrt: %d\n", w->trackCount);
}

/*
** SkeletonBuilderCreate: takes (list of GeoLoop); the builder with its
** wavefront, sectors, first events and tracks.  Arms the builder's
** destruction for failure: 0x80000002 passes to the caller's frame (null
** when no frame takes it).
*/
SkeletonBuilder *SkeletonBuilderCreate(EList *loops) {
  SkeletonBuilder *b = (SkeletonBuilder *)AllocHeap(sizeof *b);
  if (!b)
    CkptRecover(KXe_OUTOFMEMORY);
  memset(b, 0, sizeof *b);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeBuilderAction, b);
  AxisTestSet(&b->plane, 2);
  SkeletonWavefront *w = (SkeletonWavefront *)StdAlloc(sizeof *w);
  b->wave = w;
  w->pointZone = BZCreate(sizeof(SkelPoint));
  w->rayZone = BZCreate(sizeof(WaveRay));
  w->edgeZone = BZCreate(sizeof(WaveEdge));
  w->sectorZone = BZCreate(sizeof(WaveSector));
  w->eventZone = BZCreate(sizeof(WaveEvent));
  w->noEvent = NewEvent(w, 0, kNoDistance);
  bool first = true;
  for (ENode *ln = loops ? loops->head : NULL; ln && ln->succ; ln = ln->succ) {
    GeoLoop *loop = (GeoLoop *)ln;
    if (first)
      b->plane = loop->axisTest;
    first = false;
    for (ENode *nn = loop->nodes.head; nn && nn->succ; nn = nn->succ) {
      GeoLoopNode *node = (GeoLoopNode *)nn;
      OrdSetMax(&b->inputs, b->inputs.count + 1);
      Vector *copy = (Vector *)StdAlloc(sizeof(Vector));
      *copy = node->pos;
      OrdAppend(&b->inputs, copy);
    }
  }
  for (ENode *ln = loops ? loops->head : NULL; ln && ln->succ; ln = ln->succ) {
    GeoLoop *loop = (GeoLoop *)ln;
    int32_t s = (int32_t)w->vertices.count, n = 0;
    for (ENode *nn = loop->nodes.head; nn && nn->succ; nn = nn->succ, n++) {
      GeoLoopNode *node = (GeoLoopNode *)nn;
      Trace("-- node v %f %f %f\n", node->pos.x, node->pos.y, node->pos.z);
      double p[3] = {node->pos.x, node->pos.y, node->pos.z}, u, v;
      AxisTestToPlane(&loop->axisTest, p, &u, &v, NULL);
      AddVertex(w, u, v);
    }
    for (int32_t k = 0; k < n; k++)
      AddEdge(w, s + k, s + (k + 1) % n, 1.0);
  }
  BuildSectors(w);
  SplitSearch(w);
  PrintSectors(w);
  WavefrontResetTracks(w);
  WavefrontDump(w);
  CkptEnd();
  return b;
}

/* SkeletonBuilderDestroy: takes (builder or null); frees it with its wavefront and zones. */
void SkeletonBuilderDestroy(SkeletonBuilder *b) {
  if (!b)
    return;
  for (uint32_t i = 0; i < b->inputs.count; i++)
    FreeHeap(b->inputs.elements[i], sizeof(Vector));
  OrdFree(&b->inputs);
  FreeWavefront(b->wave);
  FreeHeap(b, sizeof *b);
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef Trace
