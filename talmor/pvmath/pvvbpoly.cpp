/*
** Per-polygon updates of mesh bins' buffers.
**
** A polygon that changed without changing its topology is written again
** into the buffers its bin already has, at the first vertex the build gave
** it, through the one-attribute generators the build kept: it produces as
** many vertices as before, so no other polygon's values move.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvvbint.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/ptch.h"

namespace {

/* Writes the polygon into one attribute at a vertex through its generator (cursors kept). */
void Rewrite(PolyVBufAttr *a, PolyVBuf *g, Polygon *p, uint32_t at) {
  if (!a || !g || !a->buffer)
    return;
  int32_t vertices = a->vertexCursor, prims = a->primCursor;
  AVBUpdateBegin(a->buffer, 1);
  a->vertexCursor = (int32_t)at;
  PolyVBufGenPoly(p, g);
  AVBUpdateEnd(a->buffer);
  a->vertexCursor = vertices, a->primCursor = prims;
}

/* Updating one polygon (mask null: the export, which leaves polygon colours alone). */
void UpdateOne(MeshOT *ot, Polygon *p, const uint32_t *mask) {
  OTPolyEntry *pe = (OTPolyEntry *)XtraGetAlloc(ot->polyXtra, p);
  OTEntry *e = pe ? pe->entry : NULL;
  if (!e)
    return;
  BinAVBSet *set = e->vb;
  if ((p->hdr.marks & 0x8000) || MeshNumVrtInPol(p) < 2)
    return;
  if (!(p->hdr.flags & PV_POLY_CURVE)) {
    pe->polygon = p;
    PVVBPolyBounds(ot, pe);
    for (int32_t i = 0; i < set->layoutCount; i++)
      if (set->layout[i].kind > POLYVB_OUTLINE)
        Rewrite(&set->layout[i], e->generators[i], p, pe->firstVertex);
    PolyVBuf *d = e->generators[OT_GEN_DISPLACED];
    if (d && set->displacedPositionsCopy && set->displacedNormalsCopy && PVVBDisplaced(e)) {
      AVBUpdateBegin(set->displacedPositionsCopy, 1);
      AVBUpdateBegin(set->displacedNormalsCopy, 1);
      set->displacedPositions.vertexCursor = (int32_t)pe->firstVertex;
      set->displacedNormals.vertexCursor = (int32_t)pe->firstVertex;
      PolyVBufGenPoly(p, d);
      AVBUpdateEnd(set->displacedPositionsCopy);
      SUBDVBufSmoothEdge(d, p, set->displacedNormalsCopy, (int32_t)pe->firstVertex);
      AVBUpdateEnd(set->displacedNormalsCopy);
    }
  } else if (set->layoutCount) {
    Rewrite(&set->curvePositions, set->curveBuffer, p, pe->firstVertex);
  }
  Rewrite(&set->faceNormals, e->generators[OT_GEN_FACENORMALS], p, pe->firstVertex);
  if (ot->auxPolyXtra && (set->cagePositions.buffer || set->guidePositions.buffer)) {
    OTCageSlot *slot = PVVBCageSlot(ot, p);
    Rewrite(&set->cagePositions, e->generators[OT_GEN_CAGE], p, slot->firstCage);
    Rewrite(&set->guidePositions, e->generators[OT_GEN_GUIDE], p, slot->firstGuide);
  }
  if (mask && (*mask & 0x2000) && set->polygonColours)
    PVVBMaskColours(ot, e, pe);
}

}  // namespace

int32_t PVVBPolyVisit(Polygon *polygon, void *ot, void *mask) {
  UpdateOne((MeshOT *)ot, polygon, (const uint32_t *)mask);
  return 0;
}

/*
** MeshVBPolyUpdate: takes (octree, polygon); rewrites the polygon in the
** buffers of its bin at the places the build gave it (nothing for a
** polygon without a bin, hidden, or of fewer than 2 vertices); 0.  Takes
** no frame of its own: a failure passes to the caller's.
*/
int32_t MeshVBPolyUpdate(MeshOT *octree, Polygon *polygon) {
  if (octree && polygon)
    UpdateOne(octree, polygon, NULL);
  return 0;
}
