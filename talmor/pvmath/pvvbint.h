/*
** The helpers the files of the bin buffers share: buffer and generator
** clean-ups, layout lookups, the depth-first walk of a bin's tree, and the
** operations one file offers the others.
*/
#ifndef TALMOR_PVMATH_PVVBINT_H
#define TALMOR_PVMATH_PVVBINT_H

#include <stdint.h>

#include <brevik/avb.h>
#include <brevik/db.h>

#include "pvmath/pvint.h"

/* The generators kept after the layout's twenty (OTEntry generators). */
#define OT_GEN_CAGE        (BIN_LAYOUT_MAX + 0)
#define OT_GEN_GUIDE       (BIN_LAYOUT_MAX + 1)
#define OT_GEN_BOUNDARY    (BIN_LAYOUT_MAX + 2) /* three of them */
#define OT_GEN_FACENORMALS (BIN_LAYOUT_MAX + 5)
#define OT_GEN_DISPLACED   (BIN_LAYOUT_MAX + 6) /* over the displaced positions and normals */

/* A polygon's first vertices in its bin's cage and guide positions (the octree's second polygon slot). */
typedef struct OTCageSlot {
  uint32_t firstCage;
  uint32_t firstGuide;
} OTCageSlot;

static inline void PVVBDestroyBuffer(AVB *b) {
  if (*b)
    AVBDestroy(*b);
  *b = NULL;
}

static inline void PVVBDestroyGenerator(PolyVBuf **g) {
  if (*g)
    PolyVBufDestroy(*g);
  *g = NULL;
}

/* The first layout attribute of a mode and kind, null for none. */
static inline PolyVBufAttr *PVVBLayoutAttr(BinAVBSet *set, uint32_t mode, uint32_t kind) {
  for (int32_t i = 0; i < set->layoutCount; i++)
    if (set->layout[i].mode == mode && set->layout[i].kind == kind)
      return &set->layout[i];
  return NULL;
}

/* The failed-check line of a walker (the unit and the fixed line of the walk). */
static inline void PVVBLoopReport(int32_t line, const char *message) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", line, message, "");
}

/*
** Visits every polygon entry of a bin's tree depth-first: a node's own
** list, then its children 0 to 7.  A list linked to itself is left (with
** the failed-check line when a message is given).
*/
template <class Visit>
void PVVBWalk(OTNode *n, Visit &visit, int32_t line, const char *message) {
  if (!n)
    return;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    visit(pe);
    if (pe->next == pe) {
      if (message)
        PVVBLoopReport(line, message);
      break;
    }
  }
  for (int i = 0; i < 8; i++)
    PVVBWalk(n->child[i], visit, line, message);
}

/* Recomputes an entry's box with its type's bound operation. */
static inline void PVVBPolyBounds(MeshOT *ot, OTPolyEntry *pe) {
  Polygon *p = pe->polygon;
  if (p->type && p->type->bound)
    ((PolyTypeBoundFunc)p->type->bound)(p, ot->mesh, ot->positions, pe->min);
}

/* Widens a float box {min x, y, z, max x, y, z} by a point. */
static inline void PVVBBoxWiden(float *box, const float *p) {
  for (int k = 0; k < 3; k++) {
    if (p[k] < box[k])
      box[k] = p[k];
    else if (p[k] > box[3 + k])
      box[3 + k] = p[k];
  }
}

/* ---- Between the files (pvvbuf.cpp, pvvbdisp.cpp, pvvbpoly.cpp, pvvbover.cpp) ---------- */

/* The host's displacement and UV functions (null for none). */
MeshVBDispFunc PVVBDispFunc(void);
MeshVBUVFunc PVVBUVFunc(void);
/* Non-zero when the viewport shows displacement and the entry's bin is displaced. */
int32_t PVVBDisplaced(OTEntry *entry);
/* The displaced copies of an entry (from a full refresh: the normals copy remade first). */
void PVVBDisplacedCopies(MeshOT *ot, OTEntry *entry, int32_t fromRefresh);
/* The mask colours of a bin's polygons (only that one when only is set, the others kept):
** each vertex's strength in the mask colour.  Raises. */
void PVVBMaskColours(MeshOT *ot, OTEntry *e, OTPolyEntry *only);
/* Every layer-1 bin's position-dependent buffers regenerated in place. */
void PVVBFullRefresh(MeshOT *ot);
/* The octree-validation visitor: one polygon rewritten in place (data1 the octree, data2 the change mask). */
int32_t PVVBPolyVisit(Polygon *polygon, void *ot, void *mask);
/* A polygon's cage and guide slot, made with the octree's slot when missing. */
OTCageSlot *PVVBCageSlot(MeshOT *ot, Polygon *polygon);
/* A texture-information entry freed with its buffer, name and users (null does nothing). */
void PVVBTexInfoFree(TexInfoEntry *t);
/* An entry's derivative samples freed (store and both lists). */
void PVVBSamplesFree(OTEntry *e);
/* Widens a node's box by its children's and its polygons' boxes (children first). */
void PVVBNodeBounds(OTNode *n);
/* The UV map refills of a mesh change (bits 0xE00 with delta: the delta polygons only). */
void PVVBTexInfoChanges(MeshOT *ot, uint32_t mask);
/* The colour-map style objects released (with style 0) and forgotten. */
void PVVBColourRelease(MeshOT *ot);
/* The multiresolution mask colour of a strength. */
void PVVBMaskColour(float strength, float *rgba);

#endif
