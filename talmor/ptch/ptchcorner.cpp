/*
** Corner queries of the multiresolution type: the corner position, corner
** normal and corner UV of a multiresolution polygon, and the count of
** flagged nodes the viewport's mask colours ask for.
*/
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/patch.h>
#include <brevik/umath.h>
#include <string.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"

namespace {

/* The geometry channel of the mesh (or of the polygon's mesh), null without one (nothing raised). */
PSUBChannel *Geometry(Mesh *mesh, Polygon *polygon) {
  PSUBChannel *volatile ch = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ch = polygon ? PSUBPolyGeometry(mesh, polygon) : PSUBGeometry(mesh);
  CkptEnd();
  return ch;
}

void ArmUnlockMeta(void *mesh) { MeshMetaUnlock((Mesh *)mesh); }

/* A regular quad's corner 0 at the current level under the meta-data lock: its grid's first point, or its net at (0, 0). */
int32_t CornerGridPoint(PSUBChannel *ch, PSQuad *q, float *out) {
  Mesh *mesh = ch->state->mesh;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  MeshMetaLock(mesh);
  CkptArm1(1, ArmUnlockMeta, mesh);
  if (PSQuadGrid *g = PSQuad_Grid(ch, q)) {
    memcpy(out, g->points[0], sizeof(float[3]));
  } else {
    FVector p;
    CubicPatchEval0F(CUBICPATCH_BSPLINE, (const FVector *)q->vectors, 0, 0, &p);
    out[0] = p.x, out[1] = p.y, out[2] = p.z;
  }
  CkptEnd();
  return 1;
}

}  // namespace

/*
** PSUBMapChannel: takes a mesh, a polygon and a map; the channel of the
** polygon's multiresolution data for the map (null map: the geometry
** channel), or null when the data has none for it.  Raises 0x80000000
** when the mesh has no multiresolution data.
*/
PSUBChannel *PSUBMapChannel(Mesh *mesh, Polygon *polygon, VMap *map) {
  PSUBChannel *g = PSUBPolyGeometry(mesh, polygon);
  return map ? PSUBChannelFind(g->state, map) : g;
}

/*
** PSUBGetCorner: takes a mesh, a cage vertex and out; 1 with the vertex's
** limit position at the current level: the attached object's position of
** its vertex id while the object is in charge; the first point of the
** regular quad's grid (its net at (0, 0) without a grid) for a corner of
** a regular base quad refined further; else the vertex node as shown with
** every layer.  0 in cage mode, without a record or an id, or when the
** mesh has no multiresolution data.
*/
int32_t PSUBGetCorner(Mesh *mesh, Vertex *vertex, float *out) {
  PSUBChannel *ch = vertex && out ? Geometry(mesh, NULL) : NULL;
  if (!ch)
    return 0;
  PSUBData *D = ch->state, *S = D->source ? D->source : D;
  if (D->flags2 & 0x2)
    return 0;
  if (PSUBObjectInCharge(ch)) {
    const uint32_t *id = S->vertexIds ? (const uint32_t *)XtraFastGetDB(S->vertexIds, vertex) : NULL;
    if (!id)
      return 0;
    const float *p = PSUB_SUBDIV(S->subdivObject)->vertexPosition(S->subdivObject, (int32_t)*id);
    if (!p)
      return 0;
    memcpy(out, p, sizeof(float[3]));
    return 1;
  }
  PSUBVertRec *v = PSUBVertRecOf(ch, vertex);
  if (!v || !v->node)
    return 0;
  PSUBEdgeRec *e = v->edges;
  PSUBNode *n = e ? e->node : NULL;
  if (!(PSUB_FLAGS(D) & 0x20) && n && (n->state & PSUBN_LEVEL) == 0 && !(n->state & PSUBN_VERTEX)) {
    PSUBPolyRec *r = (PSUBPolyRec *)PSUBNodeOwner(n);
    int32_t at = e->a == v ? e->aCorner1 : e->bCorner1;
    PSQuad *q = r && r->quads && at < r->count ? &r->quads[at] : NULL;
    if (q && q->corner[0] == v->node && (q->levelFlags & PSQ_REGULAR) && q->vectors &&
        (int32_t)(q->levelFlags & PSQ_LEVEL) < D->currentLevel) {
      if (!CornerGridPoint(ch, q, out))
        return 0;
      return 1;
    }
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  PSUBNodeLayeredPos(ch, v->node, 1, out);
  CkptEnd();
  return 1;
}

/*
** PSUBCornerNormal: takes a mesh, a polygon, a corner k and out; 1 with
** the limit normal at the polygon's corner k (the quad evaluation at the
** template's sample of that corner).  0 for a polygon that is not a
** multiresolution polygon of 3 to 255 vertices, a corner outside 0..n-1,
** cage mode, no record or no template.
*/
int32_t PSUBCornerNormal(Mesh *mesh, Polygon *polygon, int32_t k, float *out) {
  if (!out || !PSUBPolyTest(polygon, mesh) || k < 0 || k >= (int32_t)polygon->vertexCount)
    return 0;
  PSUBChannel *ch = Geometry(mesh, polygon);
  if (!ch || (ch->state->flags2 & 0x2))
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t n = (int32_t)polygon->vertexCount, done = 0;
  SUBDTessTemplate *T = PSUBTessTemplateGet(ch, NULL, n);
  if (T && T->ringCount > 0 && T->ring && T->sides == (uint32_t)n) {
    uint32_t at = T->ring[(T->ringCount / (uint32_t)n) * (uint32_t)k];
    const SUBDSample *sm = at < T->numVerts ? &T->samples[at] : NULL;
    if (sm && PSUBObjectInCharge(ch) && !ch->map) {
      PSUBData *S = ch->state->source ? ch->state->source : ch->state;
      int32_t id = PSUBObjectSampleVertex(ch, polygon, sm->sector, 1 - sm->v, 1 - sm->u);
      const float *nn = id < 0 ? NULL : PSUB_SUBDIV(S->subdivObject)->vertexNormal(S->subdivObject, id);
      if (nn)
        memcpy(out, nn, sizeof(float[3])), done = 1;
    } else if (sm) {
      PSUBPolyRec *R = PSUBPolyRecOf(ch, polygon);
      if (R && R->quads && sm->sector >= 0 && sm->sector < R->count) {
        PSUBEvalContext ctx = {ch, &R->quads[sm->sector]};
        float p[3];
        PSUBQuadEval(&ctx, p, out, sm->u, sm->v);
        done = 1;
      }
    }
  }
  CkptEnd();
  return done;
}

/*
** PSUBGetUVCorner: takes a mesh, a UV map, a polygon, a corner k and out;
** 1 with the subdivided (u, v, w) of corner k (the node of the corner's
** base quad in the map's channel).  0 for a corner outside 0..n-1, no
** channel, cage mode or no record.
*/
int32_t PSUBGetUVCorner(Mesh *mesh, VMap *map, Polygon *polygon, int32_t k, float *out) {
  if (!out || !PSUBPolyTest(polygon, mesh) || k < 0 || k >= (int32_t)polygon->vertexCount)
    return 0;
  PSUBChannel *volatile cv = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  cv = PSUBMapChannel(mesh, polygon, map);
  CkptEnd();
  PSUBChannel *ch = cv;
  if (!ch || (ch->state->flags2 & 0x2))
    return 0;
  PSUBPolyRec *R = PSUBPolyRecOf(ch, polygon);
  if (!R || !R->quads || k >= R->count || !R->quads[k].vert || !R->quads[k].vert->node)
    return 0;
  memcpy(out, R->quads[k].vert->node->pos, sizeof(float[3]));
  return 1;
}

/*
** PSUBGetNumNodes: takes a mesh and a mask; the geometry nodes whose flags
** meet the mask (16 bits), the count for 255 cached in the channel.  0
** with multiresolution off or before a build.
*/
uint32_t PSUBGetNumNodes(Mesh *mesh, uint32_t mask) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l || !l->psubMultiReso)
    return 0;
  PSUBChannel *volatile cv = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  cv = PSUBGeometry(MeshInstRoot(mesh));
  CkptEnd();
  PSUBChannel *C = cv;
  if (C->state->polygonCount == 0)
    return 0;
  mask &= 0xFFFF;
  if (mask == 255 && (C->flags & 0x4))
    return C->weightedCount;
  uint32_t n = 0;
  for (uint32_t i = 0; i < C->nodes.count; i++)
    n += (PSUB_NODE(C, i)->flags & mask) != 0;
  if (mask == 255) {
    C->weightedCount = n;
    C->flags |= 0x4;
  }
  return n;
}

