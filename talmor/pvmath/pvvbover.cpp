/*
** Overlay buffers of mesh bins and of whole meshes: cage and guide lines,
** flipped and face normals, the multiresolution mask colours, the curve
** and point buffer getters, and the morph and vector map lines.
**
** Bin overlays are counted, allocated once and written at each polygon's
** first vertex in the order of the bin's tree, so they share the bin's
** vertex numbering; the cage and guide first vertices are kept per polygon
** so that one polygon can be rewritten in place.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvvbint.h"
#include "talmor/ptch.h"

namespace {

float gMaskColour[3] = {1.0f, 0.3f, 0.3f};

void DestroyGeneratorArm(void *g) { PVVBDestroyGenerator((PolyVBuf **)g); }
void DestroyBufferArm(void *b) { PVVBDestroyBuffer((AVB *)b); }
void EndUpdateArm(void *b) { AVBUpdateEnd((AVB)b); }

/* One pass of the cage or guide buffers: lines and positions of every polygon, first vertices kept. */
void LinesPass(MeshOT *ot, OTEntry *e, PolyVBufAttr *pair, int32_t guide) {
  PolyVBuf *g = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyGeneratorArm, &g);
  g = PolyVBufCreate(ot->mesh, pair, 2);
  PolyVBufResetCount(g);
  auto count = [&](OTPolyEntry *pe) { PolyVBufCountPoly(pe->polygon, g); };
  PVVBWalk(e->root, count, 0, NULL);
  if (pair[1].vertexCursor) {
    PolyVBufAllocate(g, AVB_CLASS_HYBRID);
    PolyVBufResetCount(g);
    for (int i = 0; i < 2; i++)
      if (pair[i].buffer) {
        AVBUpdateBegin(pair[i].buffer, 0);
        CkptArm1(1, EndUpdateArm, pair[i].buffer);
      }
    auto write = [&](OTPolyEntry *pe) {
      OTCageSlot *slot = PVVBCageSlot(ot, pe->polygon);
      uint32_t first = (uint32_t)pair[0].vertexCursor;
      if (guide)
        slot->firstGuide = first;
      else
        slot->firstCage = first;
      PolyVBufGenPoly(pe->polygon, g);
    };
    PVVBWalk(e->root, write, 0, NULL);
  }
  CkptEnd();
}

void CageAndGuide(MeshOT *ot, OTEntry *e) {
  BinAVBSet *set = e->vb;
  if (!ot->auxPolyXtra)
    ot->auxPolyXtra = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(ot->mesh),
                                (int32_t)sizeof(OTCageSlot), NULL, NULL);
  LinesPass(ot, e, &set->cageLines, 0);
  LinesPass(ot, e, &set->guideLines, 1);
}

int32_t LinesPair(PolyVBufAttr *lines, PolyVBufAttr *positions, AVB *outPositions,
                  AVB *outLines) {
  if (outPositions)
    *outPositions = positions->buffer;
  if (!positions->buffer)
    return 0;
  if (outLines)
    *outLines = lines->buffer;
  return 1;
}

int32_t ValidateLines(MeshOT *ot, MeshBin *bin, int32_t layer, AVB *outPositions, AVB *outLines,
                      int32_t guide) {
  if (!ot || layer < 0 || layer > 1)
    return 0;
  OTEntry *e = OTEntryFindBin(ot, layer, bin);
  if (!e)
    return 0;
  BinAVBSet *set = e->vb;
  PolyVBufAttr *lines = guide ? &set->guideLines : &set->cageLines;
  if (!lines->buffer)
    CageAndGuide(ot, e);
  return guide ? LinesPair(&set->guideLines, &set->guidePositions, outPositions, outLines)
               : LinesPair(&set->cageLines, &set->cagePositions, outPositions, outLines);
}

OTEntry *EntryOf(MeshOT *ot, int32_t layer, MeshBin *bin) {
  return ot && layer >= 0 && layer <= 1 ? OTEntryFindBin(ot, layer, bin) : NULL;
}


/* ---- Point lines of morph and vector maps ------------------------------------------------ */

struct LineWalk {
  Mesh *mesh;
  VMapAVBRecord *record;
  MeshIndexTable *index;
  MeshIC *ic;
  uint32_t *indices;
  float *positions;
  uint32_t points;
  int32_t vector;
};

/* The offset of a vector map's value in the point's frame (the value itself without one). */
void VectorFrame(LineWalk *w, Vertex *v, const float *value, float *d) {
  uint32_t nn = 0, np = 0;
  Vertex **near = MeshICVertexList(w->ic, v, &nn);
  Polygon **pols = MeshICPolygonList(w->ic, v, &np);
  if (!nn || !np) {
    memcpy(d, value, 3 * sizeof(float));
    return;
  }
  float p[3], q[3];
  MeshVertexPosF(w->mesh, v, p);
  MeshVertexPosF(w->mesh, near[0], q);
  FVector T = {q[0] - p[0], q[1] - p[1], q[2] - p[2]}, N = {0, 0, 0};
  for (uint32_t k = 0; k < np; k++) {
    Polygon *poly = pols[k];
    uint32_t m = poly->vertexCount;
    if (m < 3)
      continue;
    float a[3], b[3], c[3];
    MeshVertexPosF(w->mesh, poly->vertices[0], a);
    MeshVertexPosF(w->mesh, poly->vertices[1], b);
    MeshVertexPosF(w->mesh, poly->vertices[m - 1], c);
    FVector e1 = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2 = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    FVector n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    VNormalizeF(&n);
    N.x += n.x, N.y += n.y, N.z += n.z;
  }
  VNormalizeF(&N);
  VOrthogonalizeF(&T, &N);
  VNormalizeF(&T);
  FVector B = {T.y * N.z - T.z * N.y, T.z * N.x - T.x * N.z, T.x * N.y - T.y * N.x};
  d[0] = value[0] * T.x + value[1] * N.x + value[2] * B.x;
  d[1] = value[0] * T.y + value[1] * N.y + value[2] * B.y;
  d[2] = value[0] * T.z + value[1] * N.z + value[2] * B.z;
}

int32_t LinePoint(Vertex *v, void *data, void *) {
  LineWalk *w = (LineWalk *)data;
  int32_t i = MeshVertexIndex(w->index, v);
  if (i < 0 || (uint32_t)i >= w->points)
    return 0;
  w->indices[2 * i] = 2 * (uint32_t)i;
  w->indices[2 * i + 1] = 2 * (uint32_t)i + 1;
  float *out = w->positions + 6 * i;
  if (v->hdr.marks & 0x8000) {
    memset(out, 0, 6 * sizeof(float));
    return 0;
  }
  MeshVertexPosF(w->mesh, v, out);
  const float *value = VMapEval(w->record->map, v, NULL);
  static const float kZero[3] = {0, 0, 0};
  float d[3];
  if (w->vector) {
    VectorFrame(w, v, value ? value : kZero, d);
    double length = sqrt((double)d[0] * d[0] + (double)d[1] * d[1] + (double)d[2] * d[2]);
    if (length > w->record->maxLength) {
      w->record->maxLength = length;
      for (int k = 0; k < 3; k++)
        w->record->maxVector[k] = d[k];
    }
  } else {
    memcpy(d, value ? value : kZero, sizeof d);
  }
  for (int k = 0; k < 3; k++)
    out[3 + k] = out[k] + d[k];
  return 0;
}

AVB ClassOneCopy(AVB from, int32_t indices) {
  uint32_t count = 0, dim = 0;
  void *data = from ? AVBGetSystemData(from, NULL, &count, &dim, NULL) : NULL;
  if (!data)
    return NULL;
  return indices ? AVBCreateICopy(AVB_CLASS_SYSTEM, dim, count, (const int32_t *)data, 0)
                 : AVBCreateVCopy(AVB_CLASS_SYSTEM, dim, count, (const float *)data, 0);
}

/* Makes a record's buffers current (the class-1 copies remade when asked). */
void PointLines(Mesh *mesh, VMapAVBSet *s, VMapAVBRecord *r, int32_t vector, int32_t copies) {
  if (r->valid) {
    if (vector && copies) {
      if (!s->indicesCopy)
        s->indicesCopy = ClassOneCopy(s->indices, 1);
      if (!r->copy)
        r->copy = ClassOneCopy(r->buffer, 0);
    }
    return;
  }
  uint32_t n = MeshNumVrts(mesh);
  if (!s->indices)
    s->indices = AVBCreateICopy(AVB_CLASS_HYBRID, 2, n, NULL, 0);
  if (!r->buffer)
    r->buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, 2 * n, NULL, 0);
  LineWalk w;
  memset(&w, 0, sizeof w);
  w.mesh = mesh;
  w.record = r;
  w.index = MeshIndexValidate(mesh);
  w.ic = vector ? MeshICValidate(mesh) : NULL;
  w.indices = (uint32_t *)AVBGetSystemData(s->indices, NULL, NULL, NULL, NULL);
  w.positions = (float *)AVBGetSystemData(r->buffer, NULL, NULL, NULL, NULL);
  w.points = n;
  w.vector = vector;
  if (n && w.indices && w.positions && w.index)
    MeshEnumerateVrts(mesh, 0, LinePoint, &w, NULL, NULL);
  if (!vector || copies) {
    PVVBDestroyBuffer(&s->indicesCopy);
    PVVBDestroyBuffer(&r->copy);
    s->indicesCopy = ClassOneCopy(s->indices, 1);
    r->copy = ClassOneCopy(r->buffer, 0);
  }
  r->valid = 1;
}

void UnlockArm(void) { MeshMetaUnlock(NULL); }

/* The record of a map in a set, made when missing and allowed. */
VMapAVBRecord *RecordOf(VMapAVBSet *s, Mesh *mesh, VMap *map, int32_t make) {
  for (uint32_t i = 0; i < s->records.count; i++) {
    VMapAVBRecord *r = (VMapAVBRecord *)s->records.elements[i];
    if (r->map == map)
      return r;
  }
  if (!make)
    return NULL;
  VMapAVBRecord *r = (VMapAVBRecord *)PVAlloc(1, sizeof(VMapAVBRecord));
  memset(r, 0, sizeof *r);
  r->map = map;
  r->mesh = mesh;
  OrdAppend(&s->records, r);
  return r;
}

/* The common path of the two getters, under the meta-data lock; 1 with the buffers written. */
int32_t MapLines(MeshMeta *kind, Mesh *mesh, VMap *map, int32_t vector, int32_t copies,
                 AVB *outIndices, AVB *outPositions, double *outLength) {
  if (CKPT_BEGIN())
    return 0;
  MeshMetaLock(NULL);
  CkptArm0(1, UnlockArm);
  VMapAVBSet *s = (VMapAVBSet *)MeshMetaValidate(kind, mesh);
  VMapAVBRecord *r = s ? RecordOf(s, mesh, map, !vector || VMapType(map) == VMAP_VECT) : NULL;
  if (!r) {
    CkptEnd();
    return 0;
  }
  PointLines(mesh, s, r, vector, copies);
  int32_t copy = !vector || copies;
  if (outIndices)
    *outIndices = copy ? s->indicesCopy : s->indices;
  if (outPositions)
    *outPositions = copy ? r->copy : r->buffer;
  if (outLength)
    *outLength = r->maxLength;
  CkptEnd();
  return 1;
}

VMap *FindMap(Mesh *mesh, uint32_t type, const char *name) {
  return mesh && name ? VMapFindPublic(mesh, type, name, 0) : NULL;
}

}  // namespace

OTCageSlot *PVVBCageSlot(MeshOT *ot, Polygon *polygon) {
  return (OTCageSlot *)XtraGetAlloc(ot->auxPolyXtra, polygon);
}

void PVVBMaskColour(float strength, float *rgba) {
  rgba[0] = gMaskColour[0], rgba[1] = gMaskColour[1], rgba[2] = gMaskColour[2];
  rgba[3] = strength;
}

/*
** MeshVBValidateCage / MeshVBValidateGuide: take (octree, bin, layer,
** positions out, lines out); 1 with the bin's cage (guide) positions and
** lines, 0 when the bin has no entry in the layer or no such positions
** (lines out then untouched).  Either builds both pairs when its lines are
** missing.  Raise 0x80000002.
*/
int32_t MeshVBValidateCage(MeshOT *octree, MeshBin *bin, int32_t layer, AVB *outPositions,
                           AVB *outLines) {
  return ValidateLines(octree, bin, layer, outPositions, outLines, 0);
}

int32_t MeshVBValidateGuide(MeshOT *octree, MeshBin *bin, int32_t layer, AVB *outPositions,
                            AVB *outLines) {
  return ValidateLines(octree, bin, layer, outPositions, outLines, 1);
}

/*
** MeshVBValidateFlipNormals: takes (octree, layer, bin); the bin's normals
** negated (made on first request), null without an entry or without a
** normals attribute.  Raises 0x80000002.
*/
AVB MeshVBValidateFlipNormals(MeshOT *octree, int32_t layer, MeshBin *bin) {
  OTEntry *e = EntryOf(octree, layer, bin);
  if (!e)
    return NULL;
  BinAVBSet *set = e->vb;
  if (set->flippedNormals)
    return set->flippedNormals;
  PolyVBufAttr *n = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_NORMAL);
  uint32_t count = 0;
  const float *values =
      n && n->buffer ? (const float *)AVBGetSystemData(n->buffer, NULL, &count, NULL, NULL) : NULL;
  if (!values || !e->vertexCount)
    return NULL;
  if (count > e->vertexCount)
    count = e->vertexCount;
  set->flippedNormals = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, e->vertexCount, NULL, 0);
  AVBUpdateBegin(set->flippedNormals, 0);
  float *out = (float *)AVBGrab(set->flippedNormals, 0, e->vertexCount);
  memset(out, 0, 3 * sizeof(float) * e->vertexCount);
  for (uint32_t i = 0; i < 3 * count; i++)
    out[i] = -values[i];
  AVBDrop(set->flippedNormals);
  AVBUpdateEnd(set->flippedNormals);
  return set->flippedNormals;
}

/*
** MeshVBValidateFlatNormals: takes (octree, layer, bin); the bin's face
** normals, every vertex holding its polygon's normal (made on first
** request), null without an entry or vertices.  Raises 0x80000002.
*/
AVB MeshVBValidateFlatNormals(MeshOT *octree, int32_t layer, MeshBin *bin) {
  OTEntry *e = EntryOf(octree, layer, bin);
  if (!e)
    return NULL;
  BinAVBSet *set = e->vb;
  PolyVBufAttr *a = &set->faceNormals;
  PolyVBuf *g = e->generators[OT_GEN_FACENORMALS];
  if (a->buffer || !e->vertexCount || !g)
    return a->buffer;
  a->buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, e->vertexCount, NULL, 0);
  PolyVBufResetCount(g);
  AVBUpdateBegin(a->buffer, 0);
  auto write = [&](OTPolyEntry *pe) {
    if (pe->polygon->hdr.flags & PV_POLY_CURVE)
      return;
    a->vertexCursor = (int32_t)pe->firstVertex;
    PolyVBufGenPoly(pe->polygon, g);
  };
  PVVBWalk(e->root, write, 16465, "OTAVB_VMAPEnumerate: loop in octree");
  AVBUpdateEnd(a->buffer);
  a->vertexCursor = (int32_t)e->vertexCount;
  return a->buffer;
}

/* MeshVBSetPSUBMaskColor: takes three floats; the colour of multiresolution masks. */
void MeshVBSetPSUBMaskColor(const float *rgb) {
  if (rgb)
    memcpy(gMaskColour, rgb, sizeof gMaskColour);
}

/*
** MeshVBValidatePSUBMasks: takes (octree, layer, bin); the bin's polygon
** colours showing the multiresolution mask, rewritten when not valid; null
** for a mesh without multiresolution nodes, a bin without an entry, or a
** failure caught by its frame.
*/
AVB MeshVBValidatePSUBMasks(MeshOT *octree, int32_t layer, MeshBin *bin) {
  if (!octree || !PSUBGetNumNodes(octree->mesh, 255))
    return NULL;
  OTEntry *e = EntryOf(octree, layer, bin);
  if (!e)
    return NULL;
  if (e->vb->polygonColours && e->polyColourValid)
    return e->vb->polygonColours;
  if (CKPT_BEGIN())
    return NULL;
  PVVBMaskColours(octree, e, NULL);
  CkptEnd();
  e->polyColourValid = 1;
  return e->vb->polygonColours;
}

/* MeshVBInvalidatePSUBMasks: takes (octree, layer, bin); the next validation rewrites the colours. */
void MeshVBInvalidatePSUBMasks(MeshOT *octree, int32_t layer, MeshBin *bin) {
  if (OTEntry *e = EntryOf(octree, layer, bin))
    e->polyColourValid = 0;
}

/*
** MeshVBGetCurves: takes (octree, bin, layer, positions out, lines out); 1
** with the curve buffers of the bin's set (the cached copy at the current
** time when there is one), 0 without an entry or curve positions.
*/
int32_t MeshVBGetCurves(MeshOT *octree, MeshBin *bin, int32_t layer, AVB *outPositions,
                        AVB *outLines) {
  OTEntry *e = EntryOf(octree, layer, bin);
  if (!e)
    return 0;
  BinAVBSet *set = BinAVBSetOf(e);
  if (!set->curvePositions.buffer)
    return 0;
  if (outPositions)
    *outPositions = set->curvePositions.buffer;
  if (outLines)
    *outLines = set->curveLines.buffer;
  return 1;
}

/*
** MeshVBGetPoints: takes (octree, positions out, indices out); the point
** index buffer of the mesh's visible points (built when missing), null for
** a mesh whose points are all hidden.  Raises 0x80000002.
*/
AVB MeshVBGetPoints(MeshOT *octree, AVB *outPositions, AVB *outIndices) {
  if (!octree)
    return NULL;
  MeshVBGetVrtAVB(NULL, octree, NULL);
  if (outPositions)
    *outPositions = octree->pointAVB;
  if (outIndices)
    *outIndices = octree->pointIndexAVB;
  return octree->pointIndexAVB;
}

/*
** MeshMorphMapAVBVBO: takes (mesh, map name, indices out, positions out);
** 1 with the class-1 copies of the map's point lines (each point to its
** morphed position), 0 when the mesh has no morph map of that name or a
** failure was caught.  Holds the meta-data lock while it builds.
*/
int32_t MeshMorphMapAVBVBO(Mesh *mesh, const char *mapName, AVB *outIndices, AVB *outPositions) {
  VMap *map = FindMap(mesh, VMAP_MORF, mapName);
  if (!map)
    map = FindMap(mesh, VMAP_SPOT, mapName);
  if (!map)
    return 0;
  return MapLines(gPVKinds.mmAVB, mesh, map, 0, 1, outIndices, outPositions, NULL);
}

/*
** MeshVectorMapAVB: takes (mesh, map name, indices out, positions out,
** largest length out or null, copies); 1 with the map's point lines (each
** point along its vector in the point's frame): the class-1 copies with
** copies 1, else the class-3 buffers; 0 when there is no vector map of
** that name or a failure was caught.  Holds the meta-data lock while it
** builds.
*/
int32_t MeshVectorMapAVB(Mesh *mesh, const char *mapName, AVB *outIndices, AVB *outPositions,
                         double *outLength, int32_t copies) {
  VMap *map = FindMap(mesh, VMAP_VECT, mapName);
  if (!map)
    return 0;
  return MapLines(gPVKinds.vmAVB, mesh, map, 1, copies == 1, outIndices, outPositions,
                  outLength);
}

/* PVVBMaskColours: see pvvbint.h. */
void PVVBMaskColours(MeshOT *ot, OTEntry *e, OTPolyEntry *only) {
  BinAVBSet *set = e->vb;
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = POLYVB_FILL;
  a.kind = POLYVB_MASK;
  PolyVBuf *g = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyBufferArm, &a.buffer);
  CkptArm1(1, DestroyGeneratorArm, &g);
  uint32_t room = e->maxPolyVertices ? e->maxPolyVertices : 1;
  a.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 1, room, NULL, 0);
  g = PolyVBufCreate(ot->mesh, &a, 1);
  if (!set->polygonColours)
    set->polygonColours = AVBCreateVCopy(AVB_CLASS_HYBRID, 4, e->vertexCount, NULL, 0);
  AVBUpdateBegin(set->polygonColours, only ? 1 : 0);
  CkptArm1(1, EndUpdateArm, set->polygonColours);
  AVBUpdateBegin(a.buffer, 0);
  CkptArm1(1, EndUpdateArm, a.buffer);
  auto write = [&](OTPolyEntry *pe) {
    PolyVBufResetCount(g);
    PolyVBufGenPoly(pe->polygon, g);
    uint32_t n = (uint32_t)a.vertexCursor;
    if (n > room)
      n = room;
    if (!n || pe->firstVertex + n > e->vertexCount)
      return;
    const float *strength = (const float *)AVBGrab(a.buffer, 0, n);
    float *out = (float *)AVBGrab(set->polygonColours, pe->firstVertex, n);
    for (uint32_t i = 0; i < n; i++)
      PVVBMaskColour(strength[i], out + 4 * i);
    AVBDrop(set->polygonColours);
    AVBDrop(a.buffer);
  };
  if (only)
    write(only);
  else
    PVVBWalk(e->root, write, 0, NULL);
  CkptEnd();
}
