/*
** Vertex symmetrize: one half of a mesh made the mirror image of the other
** under the global symmetry.  Creation records, for the points of a mark
** mode, each point's counterpart and its side of the symmetry plane (points
** without a counterpart only when they lie on the plane); applying copies
** the mirrored positions of the chosen side onto the counterparts and
** projects points of the plane onto it, into the positions or into a morph
** or absolute-position map.  The record keeps points and sides, not
** positions, so it can be applied again and again (a drag).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/zone.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kMorph = MESH_CODE('M', 'O', 'R', 'F');
const uint32_t kSpot = MESH_CODE('S', 'P', 'O', 'T');
const size_t kPairBlock = 32;
static_assert(sizeof(VertSymPair) <= kPairBlock, "pairs are 32-byte blocks");

struct Visit {
  VertSymmetrize *record;
  MeshPointPositions *positions;
};

int32_t Record(Vertex *v, void *data, void *) {
  Visit *visit = (Visit *)data;
  VertSymmetrize *r = visit->record;
  Vertex *other = SymVertex(r->mesh, v);
  int32_t side;
  if (other) {
    FVector p;
    MeshPPositionF(visit->positions, v, &p.x);
    side = SymTestSideF(&p, 0);
  } else if (SymVertexOnCenter(r->mesh, v)) {
    side = 0;
  } else {
    return 0;
  }
  OrdSetMax(&r->pairs, r->pairs.count + 1);
  VertSymPair *pair = (VertSymPair *)BZAlloc(r->zone);
  pair->vertex = v, pair->counterpart = other, pair->side = side;
  OrdAppend(&r->pairs, pair);
  return 0;
}

void DestroyArm(void *p) { VertSymmetrizeDestroy((VertSymmetrize *)p); }

}  // namespace

/*
** VertSymmetrizeCreate: takes (mesh, mark mode); the record of the points
** that pass (see the header), or null while the global symmetry is off.
** Runs in a checkpoint frame: out of memory frees the record, its array
** and its zone and passes 0x80000002 to the caller's frame (null).
*/
VertSymmetrize *VertSymmetrizeCreate(Mesh *mesh, uint32_t markMode) {
  if (!mesh || !SymActive())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VertSymmetrize *r = (VertSymmetrize *)StdAlloc(sizeof *r);
  CkptArm1(0, DestroyArm, r);
  r->mesh = mesh;
  OrdInit(&r->pairs);
  r->zone = BZCreate(kPairBlock);
  Visit visit = {r, MeshPPValidate(mesh)};
  if (!visit.positions)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshEnumerateVrts(mesh, markMode, Record, &visit, NULL, NULL);
  CkptEnd();
  return r;
}

/*
** VertSymmetrizeApply: takes (record, mesh, map or null, from-negative
** flag); writes the symmetric positions (see the header); nothing while
** the symmetry is off.  Raises what the mesh and the map raise.
*/
void VertSymmetrizeApply(VertSymmetrize *r, Mesh *mesh, VMap *map, int32_t fromNegative) {
  if (!r || !mesh || !SymActive())
    return;
  uint32_t type = map ? VMapType(map) : 0;
  for (uint32_t i = 0; i < r->pairs.count; i++) {
    const VertSymPair *pair = (const VertSymPair *)r->pairs.elements[i];
    if ((fromNegative && pair->side == 1) || (!fromNegative && pair->side == -1))
      continue;
    FVector p;
    MeshVertexPosF(mesh, pair->vertex, &p.x);
    const float *value = type == kMorph || type == kSpot ? VMapGet(map, pair->vertex) : NULL;
    if (value && type == kMorph)
      p.x += value[0], p.y += value[1], p.z += value[2];
    else if (value)
      p.x = value[0], p.y = value[1], p.z = value[2];
    FVector out = p;
    Vertex *target;
    if (pair->side) {
      if (!pair->counterpart)
        continue;
      SymPositionF(&p, &out);
      target = pair->counterpart;
    } else {
      SymCenterF(&p, &out);
      target = pair->vertex;
    }
    if (type == kMorph) {
      FVector base;
      MeshVertexPosF(mesh, target, &base.x);
      const float offset[3] = {out.x - base.x, out.y - base.y, out.z - base.z};
      VMapSet(map, target, offset);
    } else if (type == kSpot) {
      VMapSet(map, target, &out.x);
    } else {
      MeshVertexSetF(mesh, target, &out.x);
    }
  }
}

/* VertSymmetrizeDestroy: takes a record or null; destroys its zone, frees its array and it. */
void VertSymmetrizeDestroy(VertSymmetrize *r) {
  if (!r)
    return;
  BZDestroy(r->zone);
  OrdFree(&r->pairs);
  FreeHeap(r, sizeof *r);
}
