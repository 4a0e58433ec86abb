/*
** Point position sources.  A VPos stack lets a tool read a point's current
** position without knowing whether a morph map, an absolute-position map
** or plain base positions are in force: the tool pushes an entry, makes it
** a morph, absolute or plain map entry, reads through the stack and pops
** the entry again.  The base positions are always at the bottom (entry 0).
**
** Only the top entry is read.  The evaluators write into a scratch position
** of the calling thread, which stays valid until that thread's next read
** through any stack; VPosPositionV and VPosPositionPV hand it out.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"

/* One entry: its evaluator (null: none) and its map (null: none). */
struct VPosSource {
  VPosEvalFunc evaluator;
  VMap *map;
};

/* The stack: the entries, the index of the top one, and the morph map. */
struct VPos {
  VPosSource sources[VPOS_DEPTH];
  int32_t top;
  VMap *morph;
};

namespace {

/* The calling thread's scratch position of the evaluators. */
thread_local float tScratch[3];

/* The top entry's evaluator result, or null when it has none or gives none. */
const float *Evaluate(VPos *stack, Mesh *mesh, Vertex *point) {
  const VPosSource &s = stack->sources[stack->top];
  return s.evaluator ? s.evaluator(mesh, s.map, point, tScratch) : NULL;
}

}  // namespace

extern "C" {

/*
** VPosMorphPosition: the morph evaluator.  Takes (mesh, 'MORF' map, point,
** scratch); with the point's continuous value in the map, writes its base
** position plus that offset into the scratch and returns it; null when the
** point has no value.  Raises nothing.
*/
const float *VPosMorphPosition(Mesh *mesh, VMap *map, Vertex *point, float *scratch) {
  const float *offset = VMapGet(map, point);
  if (!offset)
    return NULL;
  float base[3];
  MeshVertexPosF(mesh, point, base);
  for (int k = 0; k < 3; k++)
    scratch[k] = base[k] + offset[k];
  return scratch;
}

/*
** VPosAbsolutePosition: the absolute evaluator.  Takes (mesh, 'SPOT' map,
** point, scratch); copies the point's continuous value into the scratch
** and returns it; null when the point has none.  Raises nothing.
*/
const float *VPosAbsolutePosition(Mesh *, VMap *map, Vertex *point, float *scratch) {
  const float *value = VMapGet(map, point);
  if (!value)
    return NULL;
  memcpy(scratch, value, 3 * sizeof(float));
  return scratch;
}

/*
** VPosCreate: a new stack whose only entry is the base (top 0, no morph
** map).  Raises 0x80000002.
*/
VPos *VPosCreate(void) {
  VPos *stack = (VPos *)StdAlloc(sizeof(VPos));
  memset(stack, 0, sizeof *stack);
  return stack;
}

/* VPosDestroy: frees the stack; null does nothing. */
void VPosDestroy(VPos *stack) {
  if (stack)
    FreeHeap(stack, sizeof(VPos));
}

/*
** VPosPush: raises the top by one and returns the new top entry, cleared to
** a base entry.  A full stack (top at VPOS_DEPTH - 1) is refused: it stays
** as it was, the call logs a line at level 2 and returns null, so that
** pushes and pops keep matching.  Null stack: null.
*/
VPosSource *VPosPush(VPos *stack) {
  if (!stack)
    return NULL;
  if (stack->top >= VPOS_DEPTH - 1) {
    DBLprintf(2, "PVMATH: position source stack full, push refused\n");
    return NULL;
  }
  VPosSource *s = &stack->sources[++stack->top];
  s->evaluator = NULL;
  s->map = NULL;
  return s;
}

/* VPosPop: lowers the top by one; the base entry is never popped. */
void VPosPop(VPos *stack) {
  if (stack && stack->top > 0)
    stack->top--;
}

/* VPosBase / VPosMORF / VPosSPOT / VPosVMap: make the entry a base, morph, absolute or plain
** map entry (the last three reading map).  A null entry does nothing. */
void VPosBase(VPos *, VPosSource *entry) {
  if (entry)
    entry->evaluator = NULL, entry->map = NULL;
}

void VPosMORF(VPos *, VPosSource *entry, VMap *map) {
  if (entry)
    entry->evaluator = VPosMorphPosition, entry->map = map;
}

void VPosSPOT(VPos *, VPosSource *entry, VMap *map) {
  if (entry)
    entry->evaluator = VPosAbsolutePosition, entry->map = map;
}

void VPosVMap(VPos *, VPosSource *entry, VMap *map) {
  if (entry)
    entry->evaluator = NULL, entry->map = map;
}

/* VPosSetMorph: sets the stack's morph map (null: none). */
void VPosSetMorph(VPos *stack, VMap *map) {
  if (stack)
    stack->morph = map;
}

/*
** VPosIsBase: 1 when the top entry reads base positions: without a morph
** map when it has no evaluator, with one when it reads that map; else 0.
*/
int32_t VPosIsBase(VPos *stack) {
  if (!stack)
    return 1;
  const VPosSource &s = stack->sources[stack->top];
  return stack->morph ? s.map == stack->morph : !s.evaluator;
}

/* VPosPosition / VPosPositionF: the point's position through the top entry as three doubles /
** floats: the evaluator's result, else the base position. */
void VPosPosition(VPos *stack, Mesh *mesh, Vertex *point, double *out) {
  if (const float *f = stack ? Evaluate(stack, mesh, point) : NULL) {
    for (int k = 0; k < 3; k++)
      out[k] = f[k];
    return;
  }
  MeshVertexPos(mesh, point, out);
}

void VPosPositionF(VPos *stack, Mesh *mesh, Vertex *point, float *out) {
  if (const float *f = stack ? Evaluate(stack, mesh, point) : NULL) {
    memcpy(out, f, 3 * sizeof(float));
    return;
  }
  MeshVertexPosF(mesh, point, out);
}

/* VPosPositionV: the evaluator's result (the thread's scratch), else the point's stored base
** position (null when it has none). */
const float *VPosPositionV(VPos *stack, Mesh *mesh, Vertex *point) {
  if (const float *f = stack ? Evaluate(stack, mesh, point) : NULL)
    return f;
  return MeshVertexPosV(mesh, point);
}

/*
** VPosPositionPV: with an evaluator on top, its result or the base position;
** with a plain map entry, the point's value in that polygon (VMapEval: a
** corner value, else the continuous one; null when it has none); otherwise
** the base position.
*/
const float *VPosPositionPV(VPos *stack, Mesh *mesh, Vertex *point, Polygon *polygon) {
  if (stack) {
    const VPosSource &s = stack->sources[stack->top];
    if (!s.evaluator && s.map)
      return VMapEval(s.map, point, polygon);
  }
  return VPosPositionV(stack, mesh, point);
}

/* VPosDimension: the dimension of the top entry's map, or 3 without one. */
uint32_t VPosDimension(VPos *stack) {
  if (!stack || !stack->sources[stack->top].map)
    return 3;
  return (uint32_t)VMapDimension(stack->sources[stack->top].map);
}

}  // extern "C"
