/*
** Displaced copies of mesh bins' buffers and the full refresh in place.
**
** A bin whose shaders displace the surface is drawn from copies of its
** positions and normals, which the host's displacement function moves;
** the copies are smoothed along subdivision edges.  A full refresh
** rewrites every position-dependent buffer of the visible bins through the
** generators kept at the build, without counting or allocating again.
*/
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvvbint.h"
#include "talmor/mbin.h"
#include "talmor/ptch.h"

int32_t PVVBDisplaced(OTEntry *entry) {
  return GLDisplacement() && entry->bin && MeshBinIsDisplaced(entry->bin, 1);
}

namespace {

/* A new buffer holding the values of an attribute's buffer (null without one). */
AVB CopyValues(PolyVBufAttr *a) {
  if (!a || !a->buffer)
    return NULL;
  uint32_t count = 0, dim = 0;
  const float *values = (const float *)AVBGetSystemData(a->buffer, NULL, &count, &dim, NULL);
  if (!values || !count)
    return NULL;
  return AVBCreateVCopy(AVB_CLASS_HYBRID, dim, count, values, 0);
}

struct CopiesState {
  BinAVBSet *set;
  int32_t fromRefresh;
};

void FailedCopiesArm(void *data) {
  CopiesState *c = (CopiesState *)data;
  if (c->fromRefresh)
    PVVBDestroyBuffer(&c->set->normalsCopy);
  PVVBDestroyBuffer(&c->set->displacedPositionsCopy);
  PVVBDestroyBuffer(&c->set->displacedNormalsCopy);
  c->set->displacedPositions.buffer = c->set->displacedNormals.buffer = NULL;
}

/* Smooths the displaced normals of every surface polygon along its subdivision edges. */
void SmoothCopies(OTEntry *e) {
  BinAVBSet *set = e->vb;
  PolyVBuf *g = e->generators[OT_GEN_DISPLACED];
  AVBUpdateBegin(set->displacedNormalsCopy, 0);
  auto smooth = [&](OTPolyEntry *pe) {
    if (!(pe->polygon->hdr.flags & PV_POLY_CURVE))
      SUBDVBufSmoothEdge(g, pe->polygon, set->displacedNormalsCopy, (int32_t)pe->firstVertex);
  };
  PVVBWalk(e->root, smooth, 0, NULL);
  AVBUpdateEnd(set->displacedNormalsCopy);
}

void EndUpdateArm(void *b) { AVBUpdateEnd((AVB)b); }

/* The displaced values rewritten in place: every surface polygon through the displaced generator. */
void DisplacedValues(OTEntry *e) {
  BinAVBSet *set = e->vb;
  PolyVBuf *g = e->generators[OT_GEN_DISPLACED];
  if (!set->displacedPositionsCopy || !set->displacedNormalsCopy || !g)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  AVBUpdateBegin(set->displacedPositionsCopy, 0);
  CkptArm1(1, EndUpdateArm, set->displacedPositionsCopy);
  AVBUpdateBegin(set->displacedNormalsCopy, 0);
  CkptArm1(1, EndUpdateArm, set->displacedNormalsCopy);
  auto write = [&](OTPolyEntry *pe) {
    if (pe->polygon->hdr.flags & PV_POLY_CURVE)
      return;
    set->displacedPositions.vertexCursor = (int32_t)pe->firstVertex;
    set->displacedNormals.vertexCursor = (int32_t)pe->firstVertex;
    PolyVBufGenPoly(pe->polygon, g);
    SUBDVBufSmoothEdge(g, pe->polygon, set->displacedNormalsCopy, (int32_t)pe->firstVertex);
  };
  PVVBWalk(e->root, write, 0, NULL);
  CkptEnd();
}

/* Rewrites one attribute through its generator; where(pe) is the write position, or -1 to skip. */
template <class Where>
void Regenerate(PolyVBufAttr *a, PolyVBuf *g, OTEntry *e, Where where) {
  if (!a || !g || !a->buffer)
    return;
  int32_t vertices = a->vertexCursor, prims = a->primCursor;
  AVBUpdateBegin(a->buffer, 0);
  auto write = [&](OTPolyEntry *pe) {
    int64_t at = where(pe);
    if (at < 0)
      return;
    a->vertexCursor = (int32_t)at;
    a->primCursor = (int32_t)pe->firstPrim;
    PolyVBufGenPoly(pe->polygon, g);
  };
  PVVBWalk(e->root, write, 0, NULL);
  AVBUpdateEnd(a->buffer);
  a->vertexCursor = vertices, a->primCursor = prims;
}

void RefreshEntry(MeshOT *ot, OTEntry *e) {
  BinAVBSet *set = e->vb;
  int32_t displaced = PVVBDisplaced(e);
  if (displaced && !set->displacedNormalsCopy && PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_POSITION))
    PVVBDisplacedCopies(ot, e, 1);
  auto surface = [](OTPolyEntry *pe) -> int64_t {
    return pe->polygon->hdr.flags & PV_POLY_CURVE ? -1 : (int64_t)pe->firstVertex;
  };
  for (int32_t i = 0; i < set->layoutCount; i++) {
    PolyVBufAttr *a = &set->layout[i];
    if (a->kind != POLYVB_TRIANGLES && a->kind != POLYVB_OUTLINE && a->vertexCursor)
      Regenerate(a, e->generators[i], e, surface);
  }
  Regenerate(&set->curvePositions, set->curveBuffer, e, [](OTPolyEntry *pe) -> int64_t {
    return pe->polygon->hdr.flags & PV_POLY_CURVE ? (int64_t)pe->firstVertex : -1;
  });
  if (displaced)
    DisplacedValues(e);
  Regenerate(&set->faceNormals, e->generators[OT_GEN_FACENORMALS], e, surface);
  if (ot->auxPolyXtra) {
    Regenerate(&set->cagePositions, e->generators[OT_GEN_CAGE], e, [&](OTPolyEntry *pe) {
      return (int64_t)PVVBCageSlot(ot, pe->polygon)->firstCage;
    });
    Regenerate(&set->guidePositions, e->generators[OT_GEN_GUIDE], e, [&](OTPolyEntry *pe) {
      return (int64_t)PVVBCageSlot(ot, pe->polygon)->firstGuide;
    });
  }
  /* The normals copy keeps its buffer (a derivative set may refer to it): values in place. */
  PolyVBufAttr *n = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_NORMAL);
  if (set->normalsCopy && n && n->buffer) {
    uint32_t count = 0, dim = 0, have = 0;
    const float *values = (const float *)AVBGetSystemData(n->buffer, NULL, &count, &dim, NULL);
    AVBGetSystemData(set->normalsCopy, NULL, &have, NULL, NULL);
    if (values && count == have) {
      AVBUpdateBegin(set->normalsCopy, 1);
      AVBSet(set->normalsCopy, values, 0, count);
      AVBUpdateEnd(set->normalsCopy);
    }
  }
}

int32_t BoundsVisit(Polygon *p, void *ot, void *) { return OTPolyBoundsUpdate(p, (MeshOT *)ot); }

}  // namespace

/* The copies of the bin's positions and normals that displacement writes
** into, with their generator (and a fresh copy of the normals from a
** refresh).  1, or 0 when that failed.  Raises 0x80000002. */
static int32_t MakeCopies(MeshOT *ot, OTEntry *e, PolyVBufAttr *positions, PolyVBufAttr *normals,
                          int32_t fromRefresh) {
  BinAVBSet *set = e->vb;
  CopiesState c = {set, fromRefresh};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FailedCopiesArm, &c);
  if (fromRefresh) {
    PVVBDestroyBuffer(&set->normalsCopy);
    set->normalsCopy = CopyValues(normals);
  }
  PVVBDestroyBuffer(&set->displacedPositionsCopy);
  PVVBDestroyBuffer(&set->displacedNormalsCopy);
  set->displacedPositionsCopy = CopyValues(positions);
  set->displacedNormalsCopy = CopyValues(normals);
  PVVBDestroyGenerator(&e->generators[OT_GEN_DISPLACED]);
  set->displacedPositions.buffer = set->displacedPositionsCopy;
  set->displacedNormals.buffer = set->displacedNormalsCopy;
  e->generators[OT_GEN_DISPLACED] = PolyVBufCreate(ot->mesh, &set->displacedPositions, 2);
  CkptEnd();
  return 1;
}

void PVVBDisplacedCopies(MeshOT *ot, OTEntry *e, int32_t fromRefresh) {
  BinAVBSet *set = e->vb;
  PolyVBufAttr *positions = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_POSITION);
  PolyVBufAttr *normals = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_NORMAL);
  /* Without both attributes there is nothing to displace. */
  if (!positions || !positions->buffer || !normals || !normals->buffer)
    return;
  if (MakeCopies(ot, e, positions, normals, fromRefresh) && set->displacedNormalsCopy)
    SmoothCopies(e);
}

void PVVBFullRefresh(MeshOT *ot) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshEnumeratePols(ot->mesh, 0, NULL, BoundsVisit, ot, NULL, NULL);
  for (uint32_t i = 0; i < ot->byOrder[1].count; i++)
    RefreshEntry(ot, (OTEntry *)ot->byOrder[1].elements[i]);
  CkptEnd();
}

/* MeshVBGetMaxDisp: takes an octree (null: 0); the largest displacement of its bins, both layers. */
double MeshVBGetMaxDisp(MeshOT *octree) {
  double most = 0.0;
  if (!octree)
    return most;
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < octree->byOrder[layer].count; i++) {
      OTEntry *e = (OTEntry *)octree->byOrder[layer].elements[i];
      if (e->maxDisp > most)
        most = e->maxDisp;
    }
  return most;
}
