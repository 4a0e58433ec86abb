/*
** Vertex buffers of multiresolution polygons: each polygon is drawn on the
** template of its size at the current level, its vertices sampled on the
** limit surface, UV maps from their own subdivided channels, other maps
** blended from the corner values, and painted node weights as values or
** as the triangles of the weighted quads.
**
** Counting and storing share one table of what each request receives
** (Share): the store writes exactly what the count counted, a polygon it
** cannot draw as degenerate primitives and zeroed vertices.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"

namespace {

PolyType *FaceType() { return PolyTypeCodeLookup(POLYTYPE_FACE_CODE); }

int32_t MultiReso(const PSUBVBuf *s) { return (PSUB_FLAGS(s->geometry->state) & 0x10) != 0; }

/* The node standing at template vertex i of the polygon, or null (a regular quad's grid point). */
PSUBNode *NodeAt(const PSUBVBuf *s, Polygon *p, uint32_t i) {
  return PSUBPolyNodeByIndex(s->mesh, p, (int32_t)i);
}

/* Whether template quad q has a vertex, taken in order up to the first without a node, of non-zero weight. */
int32_t Weighted(const PSUBVBuf *s, Polygon *p, const SUBDTessTemplate *t, uint32_t q) {
  for (int k = 0; k < 4; k++) {
    PSUBNode *n = NodeAt(s, p, t->quads[q][k]);
    if (!n)
      return 0;
    if (n->flags & 0xFFu)
      return 1;
  }
  return 0;
}

uint32_t WeightedCount(const PSUBVBuf *s, Polygon *p, const SUBDTessTemplate *t) {
  uint32_t c = 0;
  for (uint32_t q = 0; q < t->numQuads; q++)
    c += (uint32_t)Weighted(s, p, t, q);
  return c;
}

/*
** What the polygon gives request a: the subdivision table, with no cage
** pairs while the attached object is in charge, and the weighted triangles
** (kind 0) and node weights (kinds 0 and 1) of the built-in surface.
*/
SUBDShare Share(const PSUBVBuf *s, const PolyVBufAttr *a, Polygon *p, const SUBDTessTemplate *t) {
  int32_t n = (int32_t)p->vertexCount;
  int32_t object = PSUBObjectInCharge(s->geometry) && !s->geometry->map;
  SUBDShare g = {0, 0};
  if (a->mode == POLYVB_GUIDE && object)
    return g;
  if (a->kind == POLYVB_TRIANGLES2 || a->kind == POLYVB_MASK) {
    if (!MultiReso(s) || object)
      return g;
    if (a->kind == POLYVB_TRIANGLES2 && a->mode == POLYVB_FILL)
      g.verts = (int32_t)t->numVerts, g.prims = 2 * (int32_t)WeightedCount(s, p, t);
    else if (a->kind == POLYVB_MASK && a->mode <= POLYVB_WIRE)
      g.verts = a->mode == POLYVB_FILL ? (int32_t)t->numVerts : (int32_t)t->ringCount;
    return g;
  }
  return SUBDVBufShare(a, n, t);
}

void Advance(PolyVBufAttr *a, const SUBDShare &g) {
  a->vertexCursor += g.verts;
  a->primCursor += g.prims;
}


/* Scratch index of ring entry j: the ring walk samples ring entries in order. */
uint32_t RingAt(const PSUBVBuf *s, const SUBDTessTemplate *t, uint32_t j) { return s->surface ? t->ring[j] : j; }

void StoreValues(PSUBVBuf *s, PolyVBufAttr *a, PSUBChannel *ch, const SUBDShare &g, const SUBDTessTemplate *t,
                 Polygon *p, MeshPointPositions *positions) {
  int32_t d = PTCHVBufFloats(a), n = (int32_t)p->vertexCount;
  float *out = (float *)PTCHVBufGrab(a, a->vertexCursor, g.verts);
  if (!out)
    return;
  const float *pos = s->samples.positions, *nor = s->samples.normals;
  switch (a->kind) {
    case POLYVB_POSITION:
    case POLYVB_NORMAL: {
      const float *src = a->kind == POLYVB_POSITION ? pos : nor;
      if (a->mode == POLYVB_FILL) {
        memcpy(out, src, sizeof(float[3]) * (size_t)g.verts);
      } else if (a->mode == POLYVB_WIRE) {
        for (int32_t j = 0; j < g.verts; j++)
          memcpy(out + 3 * j, src + 3 * RingAt(s, t, (uint32_t)j), sizeof(float[3]));
      } else {
        int32_t guide = a->mode == POLYVB_GUIDE;
        for (int32_t k = 0; k < n; k++) {
          float *o = out + 3 * (guide ? 2 * k : k);
          MeshPPositionF(positions, p->vertices[k], o);
          if (guide) {
            PSUBVertRec *r = PSUBVertRecOf(ch, p->vertices[k]);
            if (r && r->node)
              PSUBNodeStrokePos(ch, r->node, 1, o + 3);
            else
              memset(o + 3, 0, sizeof(float[3]));
          }
        }
      }
      break;
    }
    case POLYVB_FACENORMAL: {
      int32_t both = MultiReso(s);
      memset(out, 0, sizeof(float[3]) * (size_t)g.verts);
      for (uint32_t q = 0; q < t->numQuads; q++) {
        const uint32_t *v = t->quads[q];
        float N[3];
        PTCHFlatNormal(pos + 3 * v[0], pos + 3 * v[1], pos + 3 * v[2], N);
        for (int32_t at = 2; at >= 1; at--) {
          float *o = out + 3 * v[at];
          if ((at == 2 || both) && o[0] == 0 && o[1] == 0 && o[2] == 0)
            memcpy(o, N, sizeof N);
        }
      }
      break;
    }
    case POLYVB_VMAP:
      if (ch == s->geometry) {
        PTCHVBufStoreWeighted(a, out, g.verts, d, t, p, 0);
      } else if (!PSUBPolyRecOf(ch, p) || d < 2) {
        memset(out, 0, sizeof(float) * (size_t)g.verts * (size_t)d);
      } else {
        memset(out, 0, sizeof(float) * (size_t)g.verts * (size_t)d);
        PSUBSampleTemplate(ch, (SUBDTessTemplate *)t, &s->uvSamples, p, a->mode == POLYVB_FILL ? NULL : t->ring,
                           (uint32_t)g.verts);
        for (int32_t k = 0; k < g.verts; k++)
          out[(size_t)k * d] = s->uvSamples.positions[3 * k], out[(size_t)k * d + 1] = s->uvSamples.positions[3 * k + 1];
      }
      break;
    case POLYVB_VALUE:
      PTCHVBufStoreWeighted(a, out, g.verts, d, t, p, 1);
      break;
    default: { /* node weights */
      int32_t any = WeightedCount(s, p, t) > 0;
      for (int32_t k = 0; k < g.verts; k++) {
        PSUBNode *node = any ? NodeAt(s, p, a->mode == POLYVB_FILL ? (uint32_t)k : t->ring[k]) : NULL;
        out[k] = node ? (float)(node->flags & 0xFFu) / 255.0f : 0.0f;
      }
      break;
    }
  }
  PTCHVBufDrop(a, out);
}

void StoreWeightedTriangles(PSUBVBuf *s, PolyVBufAttr *a, const SUBDShare &g, const SUBDTessTemplate *t, Polygon *p) {
  int32_t *out = (int32_t *)PTCHVBufGrab(a, a->primCursor, g.prims);
  if (!out)
    return;
  int32_t vc = a->vertexCursor, w = 0;
  for (uint32_t q = 0; q < t->numQuads && w < g.prims / 2; q++) {
    if (!Weighted(s, p, t, q))
      continue;
    const uint32_t *v = t->quads[q];
    int32_t *o = out + 6 * w++;
    o[0] = vc + (int32_t)v[0], o[1] = vc + (int32_t)v[1], o[2] = vc + (int32_t)v[2];
    o[3] = vc + (int32_t)v[3], o[4] = vc + (int32_t)v[0], o[5] = vc + (int32_t)v[2];
  }
  PTCHVBufDrop(a, out);
}

void FreeArm(void *state) { PSUBVBufFree(state); }

void *FaceState(PSUBVBuf *s) {
  PolyType *face = FaceType();
  if (!s->faceState && face && face->vbufCreate)
    s->faceState = ((PolyTypeVBufCreateFunc)face->vbufCreate)(s->mesh, s->requests, s->count);
  return s->faceState;
}

int32_t Usable(Polygon *p) {
  return p && p->type && p->type->code == POLYTYPE_CODE('P', 'S', 'U', 'B') && p->vertexCount >= 3 &&
         p->vertexCount <= 255;
}

}  // namespace

/*
** PSUBUVChannel: takes a mesh and a UV map; the multiresolution channel of
** the map, made and brought up to date on first use (off the main thread
** the failed check is reported and the channel made anyway).  Raises
** 0x80000000 without multiresolution data, 0x80000002.
*/
PSUBChannel *PSUBUVChannel(Mesh *mesh, VMap *map) {
  PSUBData *D = PSUBGeometry(mesh)->state;
  PSUBChannel *ch = PSUBChannelFind(D, map);
  if (!ch) {
    if (!MTSysMainThread())
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "ERROR:", "validating PSUB UVs in thread");
    ch = PSUBChannelCreate(D, map);
    PSUBChannelUpdate(ch, 0x3);
  }
  return ch;
}

/*
** PSUBVBufAlloc: takes a mesh, the buffer's requests (kept) and their
** count; the type's state for the buffer: the geometry channel, a channel
** per request (a UV map's own channel while linear UVs are off) and what
** the requests need sampled.  Raises 0x80000000 without multiresolution
** data and 0x80000002 (everything made freed).
*/
void *PSUBVBufAlloc(Mesh *mesh, PolyVBufAttr *requests, int32_t count) {
  PSUBVBuf *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSUBVBuf *s = (PSUBVBuf *)StdAlloc(sizeof *s);
  memset(s, 0, sizeof *s);
  CkptArm1(0, FreeArm, s);
  s->count = count < 0 ? 0 : count;
  s->channels = (PSUBChannel **)StdAlloc(sizeof(PSUBChannel *) * (size_t)(s->count ? s->count : 1));
  s->geometry = PSUBGeometry(mesh);
  s->mesh = mesh;
  s->requests = requests;
  int32_t linear = SUBDGetLinearUV(mesh);
  for (int32_t i = 0; i < s->count; i++) {
    const PolyVBufAttr *a = requests + i;
    s->channels[i] = s->geometry;
    if (a->kind == POLYVB_VMAP && a->vmap && VMapType(a->vmap) == VMAP_TXUV && !linear)
      s->channels[i] = PSUBUVChannel(mesh, a->vmap);
  }
  PTCHVBufNeeds(requests, s->count, &s->positionNeeds, &s->normalNeeds);
  s->surface = ((s->positionNeeds | s->normalNeeds) & 1u) != 0;
  s->sampling = (s->positionNeeds | s->normalNeeds) != 0;
  made = s;
  CkptEnd();
  return made;
}

/* PSUBVBufFree: frees the state, its face-type state, its sample buffers and channel array (channels stay). */
void PSUBVBufFree(void *state) {
  PSUBVBuf *s = (PSUBVBuf *)state;
  if (!s)
    return;
  PolyType *face = FaceType();
  if (s->faceState && face && face->vbufDestroy)
    ((PolyTypeVBufDestroyFunc)face->vbufDestroy)(s->faceState);
  SUBDScratchFree(&s->samples);
  SUBDScratchFree(&s->uvSamples);
  if (s->channels)
    FreeHeap(s->channels, sizeof(PSUBChannel *) * (size_t)(s->count ? s->count : 1));
  FreeHeap(s, sizeof *s);
}

/*
** PSUBVBufCount: adds the polygon's vertices and primitives to every
** request's counters, exactly what PSUBVBufStore then writes (the face
** type counts it in cage mode).  Nothing for a polygon outside 3..255
** vertices or of another type.  Raises what the template building raises.
*/
void PSUBVBufCount(void *state, Polygon *polygon) {
  PSUBVBuf *s = (PSUBVBuf *)state;
  if (!s || !Usable(polygon))
    return;
  if (s->geometry->state->flags2 & 0x2) {
    PolyType *face = FaceType();
    if (face && face->vbufCount && FaceState(s))
      ((PolyTypeVBufCountFunc)face->vbufCount)(s->faceState, polygon);
    return;
  }
  SUBDTessTemplate *t = PSUBTessTemplateGet(s->geometry, &s->samples, (int32_t)polygon->vertexCount);
  if (!t)
    return;
  for (int32_t i = 0; i < s->count; i++)
    Advance(s->requests + i, Share(s, s->requests + i, polygon, t));
}

/*
** PSUBVBufStore: takes the state, a polygon, the buffer's point positions
** and the type record (unused); writes the polygon at every request's
** counters and advances them by what PSUBVBufCount counted.  A polygon
** that cannot be drawn (no record, a channel not built, the attached
** object still evaluating) and a request whose channel is not built get
** degenerate primitives and zeroed vertices.  The face type writes it in
** cage mode.  Raises what the buffers, templates and sampling raise.
*/
void PSUBVBufStore(void *state, Polygon *polygon, MeshPointPositions *positions, PolyType *) {
  PSUBVBuf *s = (PSUBVBuf *)state;
  if (!s || !Usable(polygon))
    return;
  PSUBChannel *C = s->geometry;
  PSUBData *D = C->state;
  if (D->flags2 & 0x2) {
    PolyType *face = FaceType();
    if (face && face->vbufGenerate && FaceState(s))
      ((PolyTypeVBufGenerateFunc)face->vbufGenerate)(s->faceState, polygon, positions);
    return;
  }
  int32_t n = (int32_t)polygon->vertexCount;
  SUBDTessTemplate *t = PSUBTessTemplateGet(C, &s->samples, n);
  if (!t)
    return;
  int32_t ok = 1;
  if (PSUBObjectInCharge(C)) {
    XObject O = (D->source ? D->source : D)->subdivObject;
    ok = PSUB_SUBDIV(O)->update(O) == 0;
  } else {
    ok = PSUBPolyRecOf(C, polygon) != NULL;
  }
  ok = ok && (C->flags & 0x1) && s->samples.capacity >= t->numVerts;
  if (ok && s->sampling) {
    if (s->normalNeeds)
      PSUBTessSample(C, t, &s->samples, polygon, s->surface ? NULL : t->ring,
                     s->surface ? t->numVerts : t->ringCount);
    else
      PSUBSampleTemplate(C, t, &s->samples, polygon, s->surface ? NULL : t->ring,
                         s->surface ? t->numVerts : t->ringCount);
  }
  for (int32_t i = 0; i < s->count; i++) {
    PolyVBufAttr *a = s->requests + i;
    SUBDShare g = Share(s, a, polygon, t);
    if (!g.verts && !g.prims)
      continue;
    PSUBChannel *ch = s->channels[i];
    if (!ok || !(ch->flags & 0x1)) {
      PTCHVBufDegenerate(a, g.verts, g.prims);
      Advance(a, g);
      continue;
    }
    if (positions)
      ch->ppData = positions;
    if (a->kind == POLYVB_TRIANGLES2) {
      StoreWeightedTriangles(s, a, g, t, polygon);
    } else if (g.prims > 0) {
      PTCHVBufStoreIndices(a, g, t, n);
    } else if (a->kind >= POLYVB_POSITION) {
      if (a->kind == POLYVB_VMAP && ch != C)
        SUBDScratchReserve(&s->uvSamples, t->numVerts);
      StoreValues(s, a, ch, g, t, polygon, positions);
    }
    Advance(a, g);
  }
}

/* PSUBVBufGenerate: PSUBVBufStore in the shape of the type record's vbufGenerate slot. */
void PSUBVBufGenerate(void *state, Polygon *polygon, MeshPointPositions *positions) {
  PSUBVBufStore(state, polygon, positions, NULL);
}

namespace {

using WalkEntry = PTCHWalkEntry;

/* The polygon across the edge from P, or null (a border, or P on both sides). */
Polygon *Across(const PSUBEdgeRec *e, const Polygon *P) {
  Polygon *q = e->poly1 == P ? e->poly2 : e->poly1;
  return q == P ? NULL : q;
}

/* Q's corner at the edge's end of vertex v. */
int32_t CornerOf(const PSUBEdgeRec *e, const Polygon *Q, const Vertex *v) {
  int32_t one = e->poly1 == Q;
  if (e->a && e->a->vertex == v)
    return one ? e->aCorner1 : e->aCorner2;
  return one ? e->bCorner1 : e->bCorner2;
}

/* The edge record of P's edge k (corner k to k + 1), or null. */
PSUBEdgeRec *EdgeOf(PSUBChannel *C, Polygon *P, int32_t k) {
  PSUBPolyRec *r = PSUBPolyRecOf(C, P);
  return r && r->quads && k >= 0 && k < r->count ? r->quads[k].edge : NULL;
}

/* Q's sampled normals at count ring entries from ring position at, into the state's samples; 0 when Q cannot serve. */
int32_t RingNormals(PSUBVBuf *s, Polygon *Q, uint32_t at, uint32_t count) {
  if (!Usable(Q) || !PSUBPolyRecOf(s->geometry, Q))
    return 0;
  SUBDTessTemplate *q = PSUBTessTemplateGet(s->geometry, &s->samples, (int32_t)Q->vertexCount);
  if (!q || q->ringCount < at + count)
    return 0;
  PSUBTessSample(s->geometry, q, &s->samples, Q, q->ring + at, count);
  return 1;
}

}  // namespace

/*
** PSUBVBufSmoothEdge: takes a polygon vertex buffer, a polygon, the run
** holding the polygon's surface normals in template order and the first
** vertex of the polygon in it; averages them with the neighbours' along
** each edge no sharper than the current level less one (the corners left
** out) and, around each corner that is irregular or on a sharp edge, with
** every polygon reached across such edges.  The walk's stack holds one
** entry per polygon around the corner's point, so a fan that is not
** manifold or lists a point twice cannot overrun it.  Nothing for another
** polygon, in cage mode or without a record; a neighbour that cannot be
** sampled ends the smoothing.  Raises 0x80000002 and what the run raises;
** the run is dropped on every path.
*/
void PSUBVBufSmoothEdge(PolyVBuf *buffer, Polygon *polygon, AVB run, int32_t first) {
  PolyType *type = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  PSUBVBuf *s = buffer && type ? (PSUBVBuf *)PolyVBufGetData(buffer, type) : NULL;
  if (!s || !run || first < 0 || !Usable(polygon))
    return;
  PSUBChannel *C = s->geometry;
  PSUBData *D = C->state;
  if ((D->flags2 & 0x2) || !PSUBPolyRecOf(C, polygon))
    return;
  int32_t n = (int32_t)polygon->vertexCount;
  float L = (float)(D->currentLevel - 1);
  SUBDTessTemplate *t = PSUBTessTemplateGet(C, &s->samples, n);
  MeshIC *ic = t ? MeshICValidate(s->mesh) : NULL;
  if (!ic)
    return;
  uint32_t m2 = t->ringCount / (uint32_t)n, room = 1;
  for (int32_t k = 0; k < n; k++) {
    uint32_t pols = 0;
    MeshICPolygonList(ic, polygon->vertices[k], &pols);
    room = pols > room ? pols : room;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t bytes = sizeof(WalkEntry) * room;
  WalkEntry *stack = (WalkEntry *)StdAlloc(bytes);
  CkptArm2PS(1, StdFreeArm, stack, bytes);
  float *N = (float *)AVBGrab(run, (uint32_t)first, t->numVerts);
  CkptArm1(1, PTCHDropRunArm, run);
  int32_t ok = 1;
  const float *got = s->samples.normals;
  for (int32_t i = 0; ok && i < n; i++) {
    PSUBEdgeRec *e = EdgeOf(C, polygon, i);
    Polygon *Q = e && e->sharpness <= L ? Across(e, polygon) : NULL;
    if (!Q)
      continue;
    int32_t j = CornerOf(e, Q, polygon->vertices[(i + 1) % n]);
    if (!(ok = j < (int32_t)Q->vertexCount && RingNormals(s, Q, m2 * (uint32_t)j, m2)))
      break;
    for (uint32_t k = 1; k < m2; k++) {
      float *o = N + 3 * t->ring[m2 * (uint32_t)i + k];
      for (int c = 0; c < 3; c++)
        o[c] += got[3 * (m2 - k) + c];
      VNormalizeF((FVector *)o);
    }
  }
  for (int32_t i = 0; ok && i < n; i++) {
    Vertex *v = polygon->vertices[i];
    PSUBVertRec *vr = PSUBVertRecOf(C, v);
    PSUBEdgeRec *ei = EdgeOf(C, polygon, i);
    if (!vr || (PSUBV_USES(vr) == 4 && (!ei || ei->sharpness == 0)))
      continue;
    uint32_t count = 0;
    Polygon **around = MeshICPolygonList(ic, v, &count);
    for (uint32_t a = 0; a < count; a++)
      MeshMarkPolygon(around[a], 0x100000u);
    MeshMarkPolygon(polygon, 0x10u);
    float *o = N + 3 * t->ring[m2 * (uint32_t)i];
    uint32_t top = 0;
    stack[top++] = {polygon, i};
    while (top > 0 && ok) {
      WalkEntry at = stack[--top];
      int32_t np = (int32_t)at.polygon->vertexCount;
      PSUBEdgeRec *edges[2] = {EdgeOf(C, at.polygon, at.corner), EdgeOf(C, at.polygon, (at.corner + np - 1) % np)};
      for (PSUBEdgeRec *e : edges) {
        Polygon *R = e && e->sharpness <= L ? Across(e, at.polygon) : NULL;
        if (!R || (R->hdr.marks & 0x10u))
          continue;
        int32_t rc = CornerOf(e, R, v);
        if (!(ok = rc < (int32_t)R->vertexCount && RingNormals(s, R, m2 * (uint32_t)rc, 1)))
          break;
        for (int c = 0; c < 3; c++)
          o[c] += got[c];
        MeshMarkPolygon(R, 0x10u);
        if (top < room)
          stack[top++] = {R, rc};
      }
    }
    VNormalizeF((FVector *)o);
  }
  CkptEnd();
}
