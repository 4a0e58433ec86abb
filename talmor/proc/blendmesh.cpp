/*
** Blend meshes: the source stack's result with its points moved part of
** the way towards their equivalents in the target stack's result.  The
** copy starts without marks (MeshCopy copies none); mark 0x80 on a copied
** point says it has been moved, so a point shared by several polygons
** moves once, by the first polygon that reaches it.
*/
#include <brevik/ckpt.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "proc/procint.h"
#include "talmor/proc.h"
#include "talmor/pvmath.h"

namespace {

const uint16_t kMoved = 0x80;

struct Blend {
  Mesh *result;
  PModelEquivalence *own;
};

void BlendFree(void *data) {
  Blend *b = (Blend *)data;
  if (b->result)
    MeshDestroy(b->result);
  b->result = NULL;
}

void EquivalenceFree(void *data) {
  Blend *b = (Blend *)data;
  PModelEquivalenceDestroy(b->own);
  b->own = NULL;
}

struct Move {
  Mesh *a, *b, *result;
  MeshIndexTable *index;
  PModelEquivalence *eq;
  double weight;
  uint32_t moved;
};

int32_t MovePolygon(Polygon *pa, void *data, void *) {
  Move *m = (Move *)data;
  Polygon *pb = PModelEquivalentPol(m->eq, pa);
  if (!pb)
    return 0;
  Polygon *r = MeshPolByIndex(m->result, MeshPolygonIndex(m->index, pa));
  if (!r)
    return 0;
  for (uint32_t i = 0; i < r->vertexCount && i < pa->vertexCount && i < pb->vertexCount; i++) {
    Vertex *v = r->vertices[i];
    if (v->hdr.marks & kMoved)
      continue;
    double a[3], b[3], p[3];
    MeshVertexPos(m->a, pa->vertices[i], a);
    MeshVertexPos(m->b, pb->vertices[i], b);
    for (int j = 0; j < 3; j++)
      p[j] = a[j] + (b[j] - a[j]) * m->weight;
    MeshVertexSet(m->result, v, p);
    v->hdr.marks |= kMoved;
    m->moved++;
  }
  return 0;
}

/* The copy of the source's result into b, blended when there is an equivalence (or a target to
** make one from); raises. */
void Fill(Blend *b, MeshStack *source, MeshStack *target, PModelEquivalence *eq, double weight) {
  Mesh *a = MeshStackEvaluate(source);
  if (!a)
    CkptRecover(KXe_FAILED);
  b->result = MeshCreateTemp();
  if (!b->result)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshCopy(b->result, a, 0);
  weight = weight < 0 ? 0 : weight > 1 ? 1 : weight;
  if ((!eq && !target) || DCompare(weight, 0) == 0)
    return;
  if (!eq) {
    eq = b->own = PModelEquivalenceCreate(source, target);
    if (!eq)
      CkptRecover(KXe_FAILED);
  }
  Move m = {a, PModelEquivalentTargetMesh(eq), b->result, MeshIndexValidate(a), eq, weight, 0};
  if (m.b)
    MeshEnumeratePols(a, 0, NULL, MovePolygon, &m, NULL, NULL);
  if (m.moved)
    MeshChangeEvent(b->result, MESH_CHG_POSITIONS);
}

Mesh *Make(MeshStack *source, MeshStack *target, PModelEquivalence *eq, double weight) {
  Blend b = {NULL, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, BlendFree, &b);
  CkptArm1(1, EquivalenceFree, &b);
  Fill(&b, source, target, eq, weight);
  Mesh *made = b.result;
  CkptEnd();
  return made;
}

}  // namespace

extern "C" {

Mesh *PModelCreateBlendMesh(MeshStack *source, MeshStack *target, double weight) {
  if (!source)
    return NULL;
  Mesh *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  made = Make(source, target, NULL, weight);
  CkptEnd();
  return made;
}

Mesh *PModelCreateBlendMeshFromEquivalence(PModelEquivalence *eq, double weight) {
  if (!eq)
    return NULL;
  Mesh *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  made = Make(PModelEquivalenceSourceStack(eq), NULL, eq, weight);
  CkptEnd();
  return made;
}

void PModelDestroyBlendMesh(Mesh *mesh) {
  if (mesh)
    MeshDestroy(mesh);
}

}  // extern "C"
