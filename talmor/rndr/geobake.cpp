/*
** UV-border extension of bake segments: along every triangle edge of a
** bake twin's segment that lies on a UV seam or on the border of the bake
** UV map, a strip of two triangles that extends the edge outward in UV by
** the bake border (a few pixels of the baked image).  The strip's vertices
** copy the edge's positions, normals, reference positions and motion and
** differ only in their UV, so that UV points just outside an island find
** the surface points on its edge.
**
** The strip grows away from the triangle's third UV whichever way the
** island is wound, so that mirrored islands get their strips outside too.
** New vertices and triangles come from the calling thread's allocation
** slot, which counts their bytes.  Failures travel by checkpoints; what was
** appended before a failure stays in the segment.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/zone.h>

#include "talmor/imesh.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/*
** GeoUVEdgeIsBorder (mesh bin, seam map, two vertices): 1 when the seam
** map has an edge (a seam or a border of the map) at the mean of the two
** vertices' UVs, else 0 (also for vertices without UVs).
*/
int32_t GeoUVEdgeIsBorder(MeshBin *bin, void *seamMap, const GeoVert *a, const GeoVert *b) {
  if (!seamMap || !a->features || !b->features)
    return 0;
  const float u = 0.5f * (a->features[0] + b->features[0]);
  const float v = 0.5f * (a->features[1] + b->features[1]);
  return UVSMapEdgeLookupWithGeoBorder((UVSMap *)seamMap, u, v, bin) != NULL;
}

/* A block of the pool, or the frame's out-of-memory raise. */
static float *Block(BZ *pool) {
  float *p = pool ? (float *)BZAlloc(pool) : NULL;
  if (!p)
    CkptRecover(KXe_OUTOFMEMORY);
  return p;
}

/*
** GeoVertCloneWithUV (segment, vertex, UV pair): a copy of the vertex
** (position, base, normal, its own reference position and motion blocks)
** whose features are zero but for the UV, appended to the segment's
** vertex list.  No curve record, no radius.  Raises 0x80000002.
*/
GeoVert *GeoVertCloneWithUV(GeoSegment *g, const GeoVert *from, const float uv[2]) {
  GeoSurface *s = g->surface;
  GeoVert *v = GeoVertAlloc(s->cache);
  memcpy(v->pos, from->pos, sizeof v->pos);
  memcpy(v->base, from->base, sizeof v->base);
  memcpy(v->normal, from->normal, sizeof v->normal);
  /* Linked first, so that a raise below leaves the vertex in the segment, released with it. */
  if (g->lastVert)
    g->lastVert->next = v;
  else
    g->firstVert = v;
  g->lastVert = v;
  g->nVrts++;
  v->ref = Block(s->refPool);
  v->owned |= GEOVf_REF;
  memcpy(v->ref, from->ref ? from->ref : from->pos, 3 * sizeof(float));
  v->motion = Block(s->refPool);
  v->owned |= GEOVf_MOTION;
  if (from->motion)
    memcpy(v->motion, from->motion, 3 * sizeof(float));
  v->features = Block(s->featurePool); /* s->nFeat floats, zero-filled; the caller saw two at least */
  v->owned |= GEOVf_FEATURES;
  v->features[0] = uv[0];
  v->features[1] = uv[1];
  return v;
}

/* Appends one new primitive to the segment's list. */
static void AddPoly(GeoSegment *g, GeoVert *a, GeoVert *b, GeoVert *c) {
  GeoPoly *p = GeoPolyAlloc(g->surface->cache);
  p->v[0] = a, p->v[1] = b, p->v[2] = c;
  if (g->lastPoly)
    g->lastPoly->next = p;
  else
    g->firstPoly = p;
  g->lastPoly = p;
  g->nPols++;
}

/* The strip of the edge (vi, vj) of a triangle whose third vertex is w: four vertices, two triangles. */
static void Strip(GeoSegment *g, GeoVert *vi, GeoVert *vj, const GeoVert *w, float b) {
  const float a[2] = {vi->features[0], vi->features[1]};
  const float c[2] = {vj->features[0], vj->features[1]};
  float d[2] = {a[0] - c[0], a[1] - c[1]};
  const float len2 = d[0] * d[0] + d[1] * d[1];
  if (len2 > 0.0f) {
    const float len = sqrtf(len2);
    d[0] /= len, d[1] /= len;
  }
  const float A[2] = {a[0] + d[0] * (b / 2), a[1] + d[1] * (b / 2)};
  const float C[2] = {c[0] - d[0] * (b / 2), c[1] - d[1] * (b / 2)};
  float n[2] = {-d[1], d[0]};
  /* Outward: away from the triangle's third UV (a mirrored island winds the other way). */
  if (w->features && n[0] * (w->features[0] - a[0]) + n[1] * (w->features[1] - a[1]) > 0.0f)
    n[0] = -n[0], n[1] = -n[1];
  const float R[2] = {A[0] + n[0] * b, A[1] + n[1] * b};
  const float S[2] = {C[0] + n[0] * b, C[1] + n[1] * b};
  GeoVert *P = GeoVertCloneWithUV(g, vi, A);
  GeoVert *Q = GeoVertCloneWithUV(g, vj, C);
  GeoVert *Rv = GeoVertCloneWithUV(g, vi, R);
  GeoVert *Sv = GeoVertCloneWithUV(g, vj, S);
  AddPoly(g, P, Rv, Sv);
  AddPoly(g, P, Sv, Q);
}

/*
** GeoSegmentExtendUVBorder (segment): for a triangle segment of a bake
** twin with a seam map and UVs, a border strip along every triangle edge
** that the map holds: the edge extended by half the border width b at
** both ends and grown outward by b in UV (b = bake border size / image
** width), as two triangles appended after the segment's own (which alone
** are visited).  Other segments are left as they are.  Raises 0x80000002;
** what was appended by then stays in the segment.
*/
void GeoSegmentExtendUVBorder(GeoSegment *g) {
  GeoSurface *s = g ? g->surface : NULL;
  if (!s || !(s->flags4 & GEOf4_UV_GEO_SRF) || !s->uvSeamMap || !s->cache || s->nFeat < 2)
    return;
  if ((g->flags & GEOSf_VERTS_PER_POLY) != 3 || !g->lastPoly)
    return;
  const int32_t width = s->frame ? s->frame->width : 0;
  const float b = width > 0 ? (float)RenderBakeBorderSize() / (float)width : 0.0f;
  const int32_t nPols = g->nPols, nVrts = g->nVrts;
  GeoPoly *const last = g->lastPoly;
  for (GeoPoly *p = g->firstPoly; p; p = p == last ? NULL : p->next) {
    for (int i = 0; i < 3; i++) {
      GeoVert *vi = p->v[i], *vj = p->v[(i + 1) % 3];
      const GeoVert *w = p->v[(i + 2) % 3];
      if (vi && vj && w && GeoUVEdgeIsBorder((MeshBin *)s->meshBin, s->uvSeamMap, vi, vj))
        Strip(g, vi, vj, w, b);
    }
  }
  if (g->nPols != nPols)
    DBLSprintf(3, "geocache", "Added %d pols and %d vrts to segment %d UV border (%d %d)\n",
               g->nPols - nPols, g->nVrts - nVrts, g->segID, g->nPols, g->nVrts);
}
