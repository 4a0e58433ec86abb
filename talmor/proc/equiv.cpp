/*
** Element equivalences between two meshes and blend meshes.  Not yet
** complete: elements are paired by their index among the live elements.
*/
#include <string.h>

#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "talmor/proc.h"

struct PModelEquivalence {
  Mesh *source;
  Mesh *target;
  void **pairs[2];  /* per kind: source, target, source, target, ... */
  uint32_t count[2];
};

namespace {

void FreeArm(void *eq) { PModelEquivalenceDestroy((PModelEquivalence *)eq); }
void DestroyArm(void *mesh) { MeshDestroy((Mesh *)mesh); }

void *ByIndex(Mesh *mesh, int32_t kind, uint32_t i) {
  return kind ? (void *)MeshPolByIndex(mesh, (int32_t)i) : (void *)MeshVrtByIndex(mesh, (int32_t)i);
}

void *Equivalent(PModelEquivalence *eq, int32_t kind, void *element) {
  if (!eq || !element)
    return NULL;
  void **p = eq->pairs[kind];
  for (uint32_t i = 0; i < 2 * eq->count[kind]; i++)
    if (p[i] == element)
      return p[i ^ 1u];
  return NULL;
}

}  // namespace

PModelEquivalence *PModelEquivalenceCreate(Mesh *source, Mesh *target) {
  if (!source || !target)
    return NULL;
  PModelEquivalence *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelEquivalence *eq = (PModelEquivalence *)StdAlloc(sizeof *eq);
  CkptArm1(0, FreeArm, eq);
  eq->source = source;
  eq->target = target;
  uint32_t n[2] = {MeshNumVrts(source) < MeshNumVrts(target) ? MeshNumVrts(source) : MeshNumVrts(target),
                   MeshNumPols(source) < MeshNumPols(target) ? MeshNumPols(source) : MeshNumPols(target)};
  for (int32_t k = 0; k < 2; k++) {
    if (!n[k])
      continue;
    eq->pairs[k] = (void **)StdAlloc(sizeof(void *) * 2 * n[k]);
    eq->count[k] = n[k];
    for (uint32_t i = 0; i < n[k]; i++) {
      eq->pairs[k][2 * i] = ByIndex(source, k, i);
      eq->pairs[k][2 * i + 1] = ByIndex(target, k, i);
    }
  }
  if (eq->count[0] || eq->count[1])
    made = eq;
  else
    PModelEquivalenceDestroy(eq);
  CkptEnd();
  return made;
}

void PModelEquivalenceDestroy(PModelEquivalence *eq) {
  if (!eq)
    return;
  for (int32_t k = 0; k < 2; k++)
    if (eq->pairs[k])
      FreeHeap(eq->pairs[k], sizeof(void *) * 2 * eq->count[k]);
  FreeHeap(eq, sizeof *eq);
}

Mesh *PModelEquivalenceSource(PModelEquivalence *eq) { return eq ? eq->source : NULL; }
Mesh *PModelEquivalenceTarget(PModelEquivalence *eq) { return eq ? eq->target : NULL; }

uint32_t PModelEquivalenceCount(PModelEquivalence *eq, int32_t kind) {
  return eq && (kind == 0 || kind == 1) ? eq->count[kind] : 0;
}

int32_t PModelEquivalencePair(PModelEquivalence *eq, int32_t kind, uint32_t index, void **first,
                              void **second) {
  if (index >= PModelEquivalenceCount(eq, kind))
    return 0;
  if (first)
    *first = eq->pairs[kind][2 * index];
  if (second)
    *second = eq->pairs[kind][2 * index + 1];
  return 1;
}

/* PModelCreateBlendMeshFromEquivalence: takes (equivalence, factor); the blend, or null (absorbed). */
Mesh *PModelCreateBlendMeshFromEquivalence(PModelEquivalence *eq, double factor) {
  if (!eq)
    return NULL;
  Mesh *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Mesh *blend = MeshClone(eq->source);
  if (!blend)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyArm, blend);
  for (uint32_t i = 0; i < eq->count[0]; i++) {
    double a[3], b[3], p[3];
    MeshVertexPos(eq->source, (Vertex *)eq->pairs[0][2 * i], a);
    MeshVertexPos(eq->target, (Vertex *)eq->pairs[0][2 * i + 1], b);
    for (int j = 0; j < 3; j++)
      p[j] = a[j] + factor * (b[j] - a[j]);
    MeshVertexSet(blend, MeshVrtByIndex(blend, (int32_t)i), p);
  }
  MeshChangeEvent(blend, MESH_CHG_POSITIONS);
  made = blend;
  CkptEnd();
  return made;
}

Vertex *PModelEquivalentVrt(PModelEquivalence *eq, Vertex *point) {
  return (Vertex *)Equivalent(eq, 0, point);
}

Polygon *PModelEquivalentPol(PModelEquivalence *eq, Polygon *polygon) {
  return (Polygon *)Equivalent(eq, 1, polygon);
}
