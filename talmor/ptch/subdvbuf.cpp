/*
** The subdivision vertex-buffer store: what one subdivision polygon writes
** into each request of a polygon vertex buffer (surface, wire, cage
** segments, cage outline), its subdivided UVs, and the smoothing of its
** surface normals across the borders to its neighbours.
**
** Counting and storing share one table (SUBDVBufShare), so the counters
** after the store always equal what counting added: a polygon the store
** cannot evaluate after it was counted (a channel no longer valid, no
** record) fills its counted ranges with degenerate primitives on the
** range's first vertex and zeroed vertices.
**
** One thread fills one vertex buffer: the state's scratch and templates
** are not locked.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

int32_t SizeOk(const Polygon *p) { return p && p->vertexCount >= 3 && p->vertexCount <= 255; }

PolyType *FaceType() { return PolyTypeCodeLookup(POLYTYPE_FACE_CODE); }

const float kZero[3] = {0, 0, 0};

/* Indices per primitive of an index request. */
int32_t PerPrim(uint32_t kind) {
  return kind == POLYVB_TRIANGLES ? 3 : kind == POLYVB_POINT ? 1 : 2;
}

void Advance(PolyVBufAttr *a, const SUBDShare &g) {
  a->vertexCursor += g.verts;
  a->primCursor += g.prims;
}

/* A counted range the store cannot fill, then the counters advanced. */
void Degenerate(PolyVBufAttr *a, const SUBDShare &g) {
  PTCHVBufDegenerate(a, g.verts, g.prims);
  Advance(a, g);
}

/* The state's scratch index of ring entry j: the ring walk stores ring entries in order. */
uint32_t RingAt(const SUBDVBuf *s, const SUBDTessTemplate *t, uint32_t j) {
  return s->fullGrid ? t->ring[j] : j;
}


/* The positions (and normals) of the walked template vertices into the state's scratch. */
void Evaluate(SUBDVBuf *s, const SUBDTessTemplate *t, Polygon *p) {
  SUBDChannel *ch = s->geometry;
  SUBDSectorPatch patch;
  patch.step = 0.8f / (float)t->segments;
  int32_t normals = s->normalNeeds != 0, sector = -1;
  uint32_t count = s->fullGrid ? t->numVerts : t->ringCount;
  float *pos = s->scratch.positions, *nor = s->scratch.normals;
  for (uint32_t k = 0; k < count; k++) {
    const SUBDSample *sm = t->samples + (s->fullGrid ? k : t->ring[k]);
    if (sm->sector != sector) {
      sector = sm->sector;
      SUBDSectorPatchLoad(ch, p, &patch, sector, normals);
    }
    if (normals)
      SUBDSectorPatchEval(&patch, pos + 3 * k, nor + 3 * k, sm->u, sm->v);
    else
      SUBDSectorPatchPosition(&patch, sm->u, sm->v, pos + 3 * k);
  }
}

/* The values of a value request (attributes 4 to 8). */
void StoreValues(SUBDVBuf *s, PolyVBufAttr *a, SUBDChannel *ch, const SUBDShare &g,
                 const SUBDTessTemplate *t, Polygon *p, MeshPointPositions *positions) {
  int32_t d = PTCHVBufFloats(a), n = p->vertexCount;
  float *out = (float *)PTCHVBufGrab(a, a->vertexCursor, g.verts);
  if (!out)
    return;
  const float *pos = s->scratch.positions, *nor = s->scratch.normals;
  switch (a->kind) {
    case POLYVB_POSITION:
    case POLYVB_NORMAL: {
      const float *src = a->kind == POLYVB_POSITION ? pos : nor;
      if (a->mode == POLYVB_FILL) {
        memcpy(out, src, sizeof(float) * 3 * (size_t)g.verts);
      } else if (a->mode == POLYVB_WIRE) {
        if (!s->fullGrid)
          memcpy(out, src, sizeof(float) * 3 * (size_t)g.verts);
        else
          for (int32_t j = 0; j < g.verts; j++)
            memcpy(out + 3 * j, src + 3 * RingAt(s, t, (uint32_t)j), sizeof(float) * 3);
      } else {
        int32_t guide = a->mode == POLYVB_GUIDE;
        for (int32_t k = 0; k < n; k++) {
          float *o = out + 3 * (guide ? 2 * k : k);
          MeshPPositionF(positions, p->vertices[k], o);
          if (guide) {
            SUBDVertRec *r = SUBDVertRecOf(ch, p->vertices[k]);
            memcpy(o + 3, r ? r->corner : kZero, sizeof(float) * 3);
          }
        }
      }
      break;
    }
    case POLYVB_FACENORMAL:
      memset(out, 0, sizeof(float) * 3 * (size_t)g.verts);
      for (uint32_t q = 0; q < t->numQuads; q++) {
        const uint32_t *v = t->quads[q];
        float *o = out + 3 * v[2];
        if (o[0] == 0 && o[1] == 0 && o[2] == 0)
          PTCHFlatNormal(pos + 3 * v[0], pos + 3 * v[1], pos + 3 * v[2], o);
      }
      break;
    case POLYVB_VMAP:
      if (ch == s->geometry) {
        PTCHVBufStoreWeighted(a, out, g.verts, d, t, p, 0);
      } else if (!SUBDPolyRecOf(ch, p) || d != 2) {
        memset(out, 0, sizeof(float) * (size_t)g.verts * (size_t)d);
      } else {
        SUBDVBufEvalUV(ch, t, out, p, a->mode == POLYVB_FILL ? NULL : t->ring,
                       (uint32_t)g.verts);
      }
      break;
    default:
      PTCHVBufStoreWeighted(a, out, g.verts, d, t, p, 1);
      break;
  }
  PTCHVBufDrop(a, out);
}

}  // namespace

/*
** PTCHVBufStoreIndices: writes an index request's share g of a template
** polygon of n corners at its counters: the surface's triangles, the
** ring's or the cage's lines and points (counters not moved).
*/
void PTCHVBufStoreIndices(PolyVBufAttr *a, const SUBDShare &g, const SUBDTessTemplate *t, int32_t n) {
  int32_t *out = (int32_t *)PTCHVBufGrab(a, a->primCursor, g.prims);
  if (!out)
    return;
  int32_t vc = a->vertexCursor, R = (int32_t)t->ringCount, L = (int32_t)t->segments;
  int32_t e = a->segment;
  const uint32_t *ring = t->ring;
  int32_t surface = a->mode == POLYVB_FILL;
  /* ring entry j as an output index: the template vertex (surface) or the j-th ring vertex */
  auto entry = [&](int32_t j) { return vc + (surface ? (int32_t)ring[j % R] : j % R); };
  if (a->kind == POLYVB_TRIANGLES) {
    for (uint32_t q = 0; q < t->numQuads; q++) {
      const uint32_t *v = t->quads[q];
      int32_t *o = out + 6 * q;
      o[0] = vc + (int32_t)v[0], o[1] = vc + (int32_t)v[1], o[2] = vc + (int32_t)v[2];
      o[3] = vc + (int32_t)v[3], o[4] = vc + (int32_t)v[0], o[5] = vc + (int32_t)v[2];
    }
  } else if (a->mode <= POLYVB_WIRE) {
    if (a->kind == POLYVB_OUTLINE)
      for (int32_t j = 0; j < R; j++)
        out[2 * j] = entry(j), out[2 * j + 1] = entry(j + 1);
    else if (a->kind == POLYVB_EDGE)
      for (int32_t m = 0; m < 2 * L; m++)
        out[2 * m] = entry(2 * e * L + m), out[2 * m + 1] = entry(2 * e * L + m + 1);
    else
      out[0] = entry(2 * e * L);
  } else {
    int32_t guide = a->mode == POLYVB_GUIDE;
    if (a->kind == POLYVB_OUTLINE) {
      for (int32_t k = 0; k < n; k++) {
        out[2 * k] = vc + (guide ? 2 * k : k);
        out[2 * k + 1] = vc + (guide ? 2 * k + 1 : (k + 1) % n);
      }
    } else {
      out[0] = vc + (guide ? 2 * e : e);
      if (a->kind == POLYVB_EDGE)
        out[1] = vc + (guide ? 2 * e + 1 : (e + 1) % n);
    }
  }
  PTCHVBufDrop(a, out);
}

/*
** PTCHVBufStoreWeighted: the corner-weighted values of a map (or of the
** request's value callback with custom), d floats per output vertex
** (every template vertex of a surface request, else the ring's); a map
** value missing at a corner zeroes them all unless the map's type keeps
** partial sums.
*/
void PTCHVBufStoreWeighted(PolyVBufAttr *a, float *out, int32_t count, int32_t d, const SUBDTessTemplate *t,
                           Polygon *p, int32_t custom) {
  int32_t n = p->vertexCount, missing = a->vmap == NULL && !custom;
  memset(out, 0, sizeof(float) * (size_t)count * (size_t)d);
  for (int32_t k = 0; k < count; k++) {
    uint32_t vtx = a->mode == POLYVB_FILL ? (uint32_t)k : t->ring[k];
    const float *w = t->cornerWeights + (size_t)vtx * t->weightsPerVert;
    const uint32_t *ci = t->cornerIndices + (size_t)vtx * t->weightsPerVert;
    float *o = out + (size_t)k * d;
    for (int32_t c = 0; c < n; c++) {
      Vertex *v = p->vertices[ci[c]];
      const float *val = NULL;
      if (custom)
        val = a->value ? a->value(a->valueData, v, p) : NULL;
      else if (a->vmap)
        val = VMapEval(a->vmap, v, p);
      if (!val) {
        missing |= !custom;
        continue;
      }
      for (int32_t i = 0; i < d; i++)
        o[i] += w[c] * val[i];
    }
  }
  if (!custom && missing && (!a->vmap || !(VMapFlags(a->vmap) & 4u)))
    memset(out, 0, sizeof(float) * (size_t)count * (size_t)d);
}

/* PTCHFlatNormal: the unit normal of the triangle (o, a, b), (a - o) x (b - o). */
void PTCHFlatNormal(const float *a, const float *b, const float *o, float *out) {
  float u[3] = {a[0] - o[0], a[1] - o[1], a[2] - o[2]};
  float v[3] = {b[0] - o[0], b[1] - o[1], b[2] - o[2]};
  out[0] = u[1] * v[2] - u[2] * v[1];
  out[1] = u[2] * v[0] - u[0] * v[2];
  out[2] = u[0] * v[1] - u[1] * v[0];
  VNormalizeF((FVector *)out);
}

/* PTCHVBufFloats: 3 for positions and normals, the map's dimension, the custom count; 0 otherwise. */
int32_t PTCHVBufFloats(const PolyVBufAttr *a) {
  switch (a->kind) {
    case POLYVB_POSITION:
    case POLYVB_NORMAL:
    case POLYVB_FACENORMAL: return 3;
    case POLYVB_VMAP: return a->vmap ? VMapDimension(a->vmap) : 0;
    case POLYVB_VALUE: return a->segment;
    case POLYVB_MASK: return 1;
    default: return 0;
  }
}

/* PTCHVBufNeeds: bit 1 for a surface request, bit 2 for another kind, of positions (4, 6) and normals (5). */
void PTCHVBufNeeds(const PolyVBufAttr *requests, int32_t count, uint32_t *positions,
                   uint32_t *normals) {
  *positions = *normals = 0;
  for (int32_t i = 0; i < count; i++) {
    const PolyVBufAttr *a = requests + i;
    uint32_t bit = a->mode == POLYVB_FILL ? 1u : 2u;
    if (a->kind == POLYVB_POSITION || a->kind == POLYVB_FACENORMAL)
      *positions |= bit;
    if (a->kind == POLYVB_NORMAL)
      *normals |= bit;
  }
}

/* PTCHVBufGrab: AVBGrab of the request's buffer, null without a buffer or for no elements. */
void *PTCHVBufGrab(PolyVBufAttr *a, int32_t first, int32_t count) {
  return a->buffer && count > 0 ? AVBGrab(a->buffer, (uint32_t)first, (uint32_t)count) : NULL;
}

/*
** PTCHVBufDegenerate: fills a request's counted range that cannot be
** evaluated: prims degenerate primitives on the range's first vertex, or
** verts zeroed vertices of a value request; the counters are not moved.
*/
void PTCHVBufDegenerate(PolyVBufAttr *a, int32_t verts, int32_t prims) {
  if (prims > 0) {
    int32_t *out = (int32_t *)PTCHVBufGrab(a, a->primCursor, prims);
    for (int32_t k = 0; out && k < prims * PerPrim(a->kind); k++)
      out[k] = a->vertexCursor;
    PTCHVBufDrop(a, out);
  } else if (verts > 0 && PTCHVBufFloats(a) > 0) {
    float *out = (float *)PTCHVBufGrab(a, a->vertexCursor, verts);
    if (out)
      memset(out, 0, sizeof(float) * (size_t)verts * (size_t)PTCHVBufFloats(a));
    PTCHVBufDrop(a, out);
  }
}

/* PTCHVBufDrop: drops a run PTCHVBufGrab gave (null does nothing). */
void PTCHVBufDrop(PolyVBufAttr *a, void *run) {
  if (run)
    AVBDrop(a->buffer);
}

/*
** SUBDVBufShare: takes a request, a polygon's corner count n and its
** template; what the polygon gives the request: vertices (V surface, R
** wire, 2n cage segments, n cage outline) and primitives.  Both zero for a
** request that receives nothing: an attribute the kind does not carry, a
** vertex-map request without a map or dimension, a custom request of no
** floats.  An edge index outside 0 .. n - 1 gives no primitive; the
** vertices still count, so the request's indices keep numbering the
** vertices of the kind's value buffers.
*/
SUBDShare SUBDVBufShare(const PolyVBufAttr *a, int32_t n, const SUBDTessTemplate *t) {
  SUBDShare g = {0, 0};
  int32_t V = (int32_t)t->numVerts, R = (int32_t)t->ringCount, L = (int32_t)t->segments;
  int32_t verts = a->mode == POLYVB_FILL ? V : a->mode == POLYVB_WIRE ? R
                  : a->mode == POLYVB_GUIDE ? 2 * n : a->mode == POLYVB_CAGE ? n : 0;
  int32_t ring = a->mode <= POLYVB_WIRE, edgeOk = a->segment >= 0 && a->segment < n;
  switch (a->kind) {
    case POLYVB_TRIANGLES:
      if (a->mode == POLYVB_FILL)
        g.verts = V, g.prims = 2 * (int32_t)t->numQuads;
      return g;
    case POLYVB_OUTLINE: g.prims = ring ? R : n; break;
    case POLYVB_EDGE: g.prims = edgeOk ? (ring ? 2 * L : 1) : 0; break;
    case POLYVB_POINT: g.prims = edgeOk ? 1 : 0; break;
    case POLYVB_POSITION: break;
    case POLYVB_NORMAL:
      if (!ring)
        return g;
      break;
    case POLYVB_FACENORMAL:
      if (a->mode != POLYVB_FILL)
        return g;
      break;
    case POLYVB_VMAP:
    case POLYVB_VALUE:
      if (!ring || PTCHVBufFloats(a) <= 0)
        return g;
      break;
    default: return g;
  }
  g.verts = verts;
  return g;
}

/*
** SUBDVBufEvalUV: takes a subdivided-UV channel, a template, the output
** (two floats per vertex), a polygon with a record in the channel, the
** template's ring or null, and a count; writes the UVs of the first count
** template vertices (ring null) or ring entries: the polygon's sector
** patches loaded from the channel without crease data, evaluated for
** position, of which the first two components are the UV.  Writes nothing
** for a polygon without a record.
*/
void SUBDVBufEvalUV(SUBDChannel *channel, const SUBDTessTemplate *t, float *out, Polygon *p,
                    const uint32_t *ring, uint32_t count) {
  if (!channel || !t || !out || !SUBDPolyRecOf(channel, p))
    return;
  SUBDSectorPatch patch;
  patch.step = 0.8f / (float)t->segments;
  int32_t sector = -1;
  for (uint32_t k = 0; k < count; k++) {
    const SUBDSample *sm = t->samples + (ring ? ring[k] : k);
    if (sm->sector != sector) {
      sector = sm->sector;
      SUBDSectorPatchLoad(channel, p, &patch, sector, 0);
    }
    float at[3];
    SUBDSectorPatchPosition(&patch, sm->u, sm->v, at);
    out[2 * k] = at[0], out[2 * k + 1] = at[1];
  }
}

/*
** SUBDVBufStore: takes the type's buffer state, a polygon, the point
** positions of the buffer (cage positions) and the type record (unused);
** writes the polygon at every request's counters and advances them by
** what SUBDVBufShare gives.  Nothing for a polygon outside 3..255 corners;
** in cage mode the face type writes it (its buffer state made on first
** use).  Raises what the buffers and the template building raise.
*/
void SUBDVBufStore(void *state, Polygon *polygon, MeshPointPositions *positions,
                   PolyType *type) {
  (void)type;
  SUBDVBuf *s = (SUBDVBuf *)state;
  if (!s || !SizeOk(polygon))
    return;
  int32_t n = polygon->vertexCount;
  if (s->geometry->data->cage) {
    PolyType *face = FaceType();
    if (face && face->vbufGenerate && SUBDVBufFaceState(s))
      ((PolyTypeVBufGenerateFunc)face->vbufGenerate)(s->faceState, polygon, positions);
    return;
  }
  SUBDTessTemplate *t = SUBDVBufTemplate(s, n);
  if (!t)
    return;
  SUBDChannel *ch = s->geometry;
  int32_t ok = ch->valid && SUBDPolyRecOf(ch, polygon) && s->scratch.capacity >= t->numVerts;
  if (ok && positions)
    ch->pointPositions = positions;
  if (ok && s->anyGeometry)
    Evaluate(s, t, polygon);
  for (int32_t i = 0; i < s->count; i++) {
    PolyVBufAttr *a = s->requests + i;
    SUBDShare g = SUBDVBufShare(a, n, t);
    if (!g.verts && !g.prims)
      continue;
    SUBDChannel *rch = s->channels[i];
    if (!ok || !rch->valid) {
      Degenerate(a, g);
      continue;
    }
    if (positions)
      rch->pointPositions = positions;
    if (g.prims > 0)
      PTCHVBufStoreIndices(a, g, t, n);
    else if (a->kind >= POLYVB_POSITION)
      StoreValues(s, a, rch, g, t, polygon, positions);
    Advance(a, g);
  }
}

/* The vbufGenerate slot's form of the store. */
void SUBDVBufGenerate(void *state, Polygon *polygon, MeshPointPositions *positions) {
  SUBDVBufStore(state, polygon, positions, NULL);
}

/* PTCHDropRunArm: the clean-up that drops a grabbed run of the buffer. */
void PTCHDropRunArm(void *buffer) { AVBDrop((AVB)buffer); }

namespace {

using WalkEntry = PTCHWalkEntry;

void AddUnit(float *to, const float *n) {
  to[0] += n[0], to[1] += n[1], to[2] += n[2];
}

/* The polygon across the edge from P, or null (a border, or P on both sides). */
Polygon *Across(const SUBDEdgeRec *e, const Polygon *P) {
  Polygon *q = e->poly1 == P ? e->poly2 : e->poly1;
  return q == P ? NULL : q;
}

/* Q's corner at the edge's end of vertex v. */
int32_t CornerOf(const SUBDEdgeRec *e, const Polygon *Q, const Vertex *v) {
  int32_t one = e->poly1 == Q;
  if (e->from->vertex == v)
    return one ? e->fromCorner1 : e->fromCorner2;
  return one ? e->toCorner1 : e->toCorner2;
}

/*
** The normal of Q's surface at its ring entry j (at the buffer's level):
** 1, or 0 when Q has no record or template or its ring is too short.
*/
int32_t RingNormal(SUBDVBuf *s, Polygon *Q, uint32_t j, float *normal) {
  if (!SizeOk(Q) || !SUBDPolyRecOf(s->geometry, Q))
    return 0;
  SUBDTessTemplate *t = SUBDVBufTemplate(s, Q->vertexCount);
  if (!t || t->ringCount < j + 1)
    return 0;
  const SUBDSample *sm = t->samples + t->ring[j];
  SUBDSectorPatch patch;
  patch.step = 0.8f / (float)t->segments;
  if (!SUBDSectorPatchLoad(s->geometry, Q, &patch, sm->sector, 1))
    return 0;
  float at[3];
  SUBDSectorPatchEval(&patch, at, normal, sm->u, sm->v);
  return 1;
}

/* Along edge k: the neighbour's normals at the edge's inner ring points. */
int32_t SmoothAlong(SUBDVBuf *s, Polygon *P, const SUBDPolyRec *rec, const SUBDTessTemplate *t,
                    float *N, int32_t k) {
  const SUBDEdgeRec *e = rec->corners[k].edge;
  Polygon *Q = e ? Across(e, P) : NULL;
  if (!Q || e->weight >= 1.0f)
    return 1;
  int32_t n = P->vertexCount, L = (int32_t)t->segments;
  int32_t far = CornerOf(e, Q, P->vertices[(k + 1) % n]);
  if (!SizeOk(Q) || far >= Q->vertexCount || !SUBDPolyRecOf(s->geometry, Q))
    return 0;
  SUBDTessTemplate *q = SUBDVBufTemplate(s, Q->vertexCount);
  if (!q || q->ringCount < (uint32_t)(2 * L * (far + 1)))
    return 0;
  /* Q runs the edge the other way: its entry 2L - m is this polygon's entry m */
  SUBDSectorPatch patch;
  patch.step = 0.8f / (float)L;
  int32_t sector = -1;
  float *nor = s->scratch.normals, *pos = s->scratch.positions;
  for (int32_t j = 1; j < 2 * L; j++) {
    const SUBDSample *sm = q->samples + q->ring[2 * L * far + j];
    if (sm->sector != sector) {
      sector = sm->sector;
      SUBDSectorPatchLoad(s->geometry, Q, &patch, sector, 1);
    }
    SUBDSectorPatchEval(&patch, pos + 3 * j, nor + 3 * j, sm->u, sm->v);
  }
  for (int32_t m = 1; m < 2 * L; m++) {
    float *o = N + 3 * t->ring[2 * L * k + m];
    AddUnit(o, nor + 3 * (2 * L - m));
    VNormalizeF((FVector *)o);
  }
  return 1;
}

/* Around corner k: every polygon reached without crossing a fully sharp edge. */
int32_t SmoothCorner(SUBDVBuf *s, MeshIC *ic, Polygon *P, const SUBDPolyRec *rec,
                     const SUBDTessTemplate *t, float *N, int32_t k, WalkEntry *stack,
                     uint32_t room) {
  const SUBDCornerRec *c = rec->corners + k;
  if (SUBDV_COUNT(c->vert) == 4 && c->edge->weight == 0.0f)
    return 1;
  Vertex *v = P->vertices[k];
  uint32_t count = 0;
  Polygon **around = MeshICPolygonList(ic, v, &count);
  for (uint32_t i = 0; i < count; i++)
    MeshMarkPolygon(around[i], 0x100000u);
  MeshMarkPolygon(P, 0x10u);
  int32_t L = (int32_t)t->segments, ok = 1;
  float *o = N + 3 * t->ring[2 * L * k];
  uint32_t top = 0;
  stack[top++] = {P, k};
  while (top > 0 && ok) {
    WalkEntry at = stack[--top];
    const SUBDPolyRec *r = SUBDPolyRecOf(s->geometry, at.polygon);
    if (!r) {
      ok = 0;
      break;
    }
    int32_t np = r->cornerCount;
    const SUBDEdgeRec *edges[2] = {r->corners[at.corner].edge,
                                   r->corners[(at.corner + np - 1) % np].edge};
    for (const SUBDEdgeRec *e : edges) {
      Polygon *Q = e && e->weight < 1.0f ? Across(e, at.polygon) : NULL;
      if (!Q || (Q->hdr.marks & 0x10u))
        continue;
      int32_t qc = CornerOf(e, Q, v);
      float normal[3];
      if (!SizeOk(Q) || qc >= Q->vertexCount ||
          !RingNormal(s, Q, (uint32_t)(2 * L * qc), normal)) {
        ok = 0;
        break;
      }
      AddUnit(o, normal);
      MeshMarkPolygon(Q, 0x10u);
      if (top < room)
        stack[top++] = {Q, qc};
    }
  }
  VNormalizeF((FVector *)o);
  return ok;
}

}  // namespace

/*
** SUBDVBufSmoothEdge: takes a polygon vertex buffer, a polygon, the
** normal buffer holding the polygon's V surface normals in template order
** from vertex first; smooths them with the neighbours' normals along its
** edges and around its corners (see ptch.h).  The walk's stack holds one
** entry per polygon around the corner's point.  Raises 0x80000002 and what
** the normal buffer raises; the grabbed run is dropped on every path.
*/
void SUBDVBufSmoothEdge(PolyVBuf *buffer, Polygon *polygon, AVB normals, int32_t first) {
  PolyType *type = PolyTypeCodeLookup(POLYTYPE_SUBD_CODE);
  SUBDVBuf *s = buffer && type ? (SUBDVBuf *)PolyVBufGetData(buffer, type) : NULL;
  if (!s || !normals || first < 0 || !SizeOk(polygon) || s->geometry->data->cage)
    return;
  SUBDPolyRec *rec = SUBDPolyRecOf(s->geometry, polygon);
  if (!rec)
    return;
  MeshIC *ic = MeshICValidate(s->mesh);
  if (!ic)
    return;
  int32_t n = polygon->vertexCount, irregular = 0;
  uint32_t room = 1;
  for (int32_t k = 0; k < n; k++) {
    uint32_t links = 0, pols = 0;
    MeshICVertexList(ic, polygon->vertices[k], &links);
    MeshICPolygonList(ic, polygon->vertices[k], &pols);
    irregular |= links != 4 || rec->corners[k].edge->weight >= 0.75f;
    if (pols > room)
      room = pols;
  }
  if (!irregular)
    return;
  SUBDTessTemplate *t = SUBDVBufTemplate(s, n);
  if (!t)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t bytes = sizeof(WalkEntry) * room;
  WalkEntry *stack = (WalkEntry *)StdAlloc(bytes);
  CkptArm2PS(1, StdFreeArm, stack, bytes);
  float *N = (float *)AVBGrab(normals, (uint32_t)first, t->numVerts);
  CkptArm1(1, PTCHDropRunArm, normals);
  int32_t ok = 1;
  for (int32_t k = 0; ok && k < n; k++)
    ok = SmoothAlong(s, polygon, rec, t, N, k);
  for (int32_t k = 0; ok && k < n; k++)
    ok = SmoothCorner(s, ic, polygon, rec, t, N, k, stack, room);
  CkptEnd();
}
