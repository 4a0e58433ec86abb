/*
** The "imesh.surface" element of a surface bin record: its bound, vertex
** features, vertex description and Sample, which tessellates the bin's
** polygons through polygon vertex buffers and sends their vertices and
** triangles to a triangle soup, with the element's own transform and
** dissolve through the instance interface.
**
** The vertex layout: floats 0-2 the position plus the record's start
** offset, 3-5 the reference position, 6-8 the unit normal, 9-11 the motion
** over the shutter, then the features of the description that name a
** vertex map of the mesh (the map's values) and the "partID" feature.
**
** Curve bins (modes 2 and 3) send strands and tubes (imeshcurve.cpp).
**
** Not yet complete: the computed features ("tension", "torsion", 'VECT', 'TBAS',
** 'dpdu'), 'rOBJ' reference positions, end-of-shutter and blend meshes,
** adaptive subdivision levels and the cage switches: the mesh's render
** level is used.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

namespace {

#define HIDE_TAG 0x48494445u
#define BASE_FEATURE 0x20767274u
#define MAX_DESCRIPTORS 40

SurfaceBinRecord *BinOf(XObject self) { return (SurfaceBinRecord *)XObjectCastTrans(self); }

void UnlockArm(void *p) { MeshMetaUnlock((Mesh *)p); }

/* One Sample call's state. */
struct SampleContext {
  SurfaceBinRecord *bin;
  MeshRenderRecord *record;
  XObject soup;
  Mesh *mesh;
  PolyVBuf *indexBuf, *allBuf;
  PolyVBufAttr indexAttr[1];
  PolyVBufAttr attr[MAX_DESCRIPTORS];
  int32_t offsets[MAX_DESCRIPTORS], dims[MAX_DESCRIPTORS];
  void *grabbed[MAX_DESCRIPTORS];
  int32_t count;
  int32_t maxPrims, maxVerts;
  int32_t partIDOffset;
  uint32_t vertexSize;
  float *scratch;
  uint32_t running;
  int32_t motion;
  MeshIndexTable *index;
};

/* Pass B: the largest primitive and vertex counts of the selected polygons. */
int32_t SizeVisit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  PolyVBufResetCount(c->indexBuf);
  PolyVBufCountPoly(p, c->indexBuf);
  if (c->indexAttr[0].primCursor > c->maxPrims)
    c->maxPrims = c->indexAttr[0].primCursor;
  if (c->indexAttr[0].vertexCursor > c->maxVerts)
    c->maxVerts = c->indexAttr[0].vertexCursor;
  return 1;
}

int32_t SoupBox(void *data, const float *min, const float *max) {
  SampleContext *c = (SampleContext *)data;
  const float box[6] = {min[0], min[1], min[2], max[0], max[1], max[2]};
  return TBX_CALL(TBXSOUP, TbxSoup, c->soup, TestBox)(c->soup, box);
}

/* The segment filter of pass C: the soup takes triangles of the segment or skips it. */
int32_t SoupSegment(void *data, uint32_t node) {
  SampleContext *c = (SampleContext *)data;
  KxResult r = TBX_CALL(TBXSOUP, TbxSoup, c->soup, Segment)(c->soup, node, 3);
  if (r != 0)
    return 0;
  c->running = 0;
  return 1;
}

void Raise(KxResult r) {
  if (KX_FAILED(r))
    CkptRecover(r);
}

/* Sends one surface polygon's vertices and triangles; 1 (the walk goes on). */
int32_t SurfacePolygonEmit(void *data, Polygon *p) {
  SampleContext *c = (SampleContext *)data;
  if (PTagGet(p, HIDE_TAG))
    return 1;
  PolyVBufResetCount(c->indexBuf);
  PolyVBufCountPoly(p, c->indexBuf);
  const int32_t n = c->indexAttr[0].vertexCursor, prims = c->indexAttr[0].primCursor;
  if (!n || !prims)
    return 1;
  if (prims > c->maxPrims || n > c->maxVerts) {
    /* The buffers were sized by the counting pass: such a polygon does not fit them. */
    IMESH_FAIL("SurfacePolygonEmit:", "poly too large");
    return 1;
  }
  PolyVBufResetCount(c->allBuf);
  PolyVBufGenPoly(p, c->allBuf);
  for (int32_t d = 0; d < c->count; d++) {
    const uint32_t items = d == 0 ? (uint32_t)prims : (uint32_t)n;
    c->grabbed[d] = c->attr[d].buffer ? AVBGrab(c->attr[d].buffer, 0, items) : NULL;
    if (c->attr[d].buffer)
      AVBDrop(c->attr[d].buffer);
  }
  float partID = 0;
  if (c->partIDOffset && c->index)
    partID = (float)Jitter(12, 34, MeshPolygonPart(c->index, p));
  MeshRenderRecord *r = c->record;
  float *v = c->scratch;
  for (int32_t i = 0; i < n; i++) {
    memset(v, 0, c->vertexSize * sizeof(float));
    for (int32_t d = 1; d < c->count; d++)
      if (c->grabbed[d] && c->offsets[d] >= 0)
        memcpy(v + c->offsets[d], (const float *)c->grabbed[d] + (size_t)i * c->dims[d],
               (size_t)c->dims[d] * sizeof(float));
    const double l2 = (double)v[6] * v[6] + (double)v[7] * v[7] + (double)v[8] * v[8];
    if (l2 == 0.0) {
      v[6] = v[7] = 0.0f;
      v[8] = 1.0f;
    } else if (l2 < 0.999 || l2 > 1.001) {
      const double l = sqrt(l2);
      for (int k = 6; k < 9; k++)
        v[k] = (float)(v[k] / l);
    }
    for (int k = 0; k < 3; k++) {
      v[k] = (float)((double)v[3 + k] + r->offset[k]);
      v[9 + k] = c->motion ? (float)(r->offsetEnd[k] - r->offset[k]) : 0.0f;
    }
    if (c->partIDOffset)
      v[c->partIDOffset] = partID;
    uint32_t index = 0;
    Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Vertex)(c->soup, v, &index));
  }
  const int32_t *ix = (const int32_t *)c->grabbed[0];
  for (int32_t j = 0; ix && j < prims; j++)
    Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Polygon)(c->soup, c->running + (uint32_t)ix[3 * j],
                                                        c->running + (uint32_t)ix[3 * j + 1],
                                                        c->running + (uint32_t)ix[3 * j + 2]));
  c->running += (uint32_t)n;
  return 1;
}

void DestroyBufArm(void *p) { PolyVBufDestroy((PolyVBuf *)p); }
void EndBuffersArm(void *p) {
  SampleContext *c = (SampleContext *)p;
  for (int32_t d = 0; d < c->count; d++)
    if (c->attr[d].buffer) {
      AVBUpdateEnd(c->attr[d].buffer);
      AVBDestroy(c->attr[d].buffer);
      c->attr[d].buffer = NULL;
    }
  if (c->indexAttr[0].buffer) {
    AVBDestroy(c->indexAttr[0].buffer);
    c->indexAttr[0].buffer = NULL;
  }
}
void FreeScratchArm(void *p, size_t size) { FreeHeap(p, size); }

/* Adds a map descriptor for a named feature of the description when the mesh has the map. */
void AddFeature(SampleContext *c, uint32_t code, const char *name, uint32_t offset) {
  if (!name || !*name || c->count >= MAX_DESCRIPTORS)
    return;
  if (code == BASE_FEATURE) {
    if (!strcmp(name, "partID"))
      c->partIDOffset = (int32_t)offset;
    return;
  }
  VMap *map = VMapFindPublic(c->mesh, code, name, 0);
  if (!map || VMapDimension(map) <= 0 || offset + (uint32_t)VMapDimension(map) > c->vertexSize)
    return;
  PolyVBufAttr *a = &c->attr[c->count];
  a->mode = POLYVB_FILL;
  a->kind = POLYVB_VMAP;
  a->vmap = map;
  c->offsets[c->count] = (int32_t)offset;
  c->dims[c->count] = VMapDimension(map);
  c->count++;
}

/* ---- tableauSurface ----------------------------------------------------------------------- */

KxResult S_Bound(XObject self, float box[6]) {
  SurfaceBinRecord *b = BinOf(self);
  Mesh *lockMesh = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  lockMesh = b->mesh ? b->mesh : MeshRenderRecordMesh(b->record);
  MeshMetaLock(lockMesh);
  CkptArm1(1, UnlockArm, lockMesh);
  if (b->binState.load(std::memory_order_relaxed) & SBR_BOXSTALE) {
    SurfaceBinBounds(b->mesh, b->mesh, b, &b->localBox);
    b->binState.fetch_and(~(uint32_t)SBR_BOXSTALE, std::memory_order_relaxed);
  }
  for (int i = 0; i < 3; i++) {
    box[i] = (float)b->localBox.minimum[i];
    box[i + 3] = (float)b->localBox.maximum[i];
  }
  CkptEnd();
  return b->hasSubdivision ? (KxResult)0x05500002 : 0;
}
int32_t S_FeatureCount(XObject self, uint32_t type) {
  return VertexFeatureTableCount(BinOf(self)->vertexFeatures, type);
}
KxResult S_FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  return VertexFeatureTableByIndex(BinOf(self)->vertexFeatures, type, index, name);
}
KxResult S_SetVertex(XObject self, XObject vertex) {
  SurfaceBinRecord *b = BinOf(self);
  XObject old = b->vertexObject;
  b->vertexObject = vertex ? XObjectAddRef(vertex) : NULL;
  XObjectRelease(old);
  return 0;
}

typedef uint32_t (*TvSizeF)(XObject);
typedef KxResult (*TvByIndexF)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

KxResult S_Sample(XObject self, const float *, float, XObject soup) {
  SurfaceBinRecord *b = BinOf(self);
  MeshRenderRecord *r = b->record;
  SampleContext *c = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = b->mesh ? b->mesh : MeshRenderRecordMesh(r);
  if (!mesh) {
    CkptEnd();
    return 0;
  }
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockArm, mesh);
  if (r->meshFlags.load(std::memory_order_relaxed) & (MRRm_REEVALUATE | MRRm_REVALIDATE))
    CkptRecover((KxResult)0x80000007u);
  Mesh *ref = b->mesh ? b->mesh : IMesh_RefMesh(r);
  MeshPPValidate(mesh);
  MeshOTValidateItem(ref, r->item);
  if (b->mode == 2 || b->mode == 3) {
    IMesh_SampleCurves(b, mesh, ref, soup);
    CkptEnd();
    return 0;
  }

  c = (SampleContext *)StdAlloc(sizeof *c);
  memset((void *)c, 0, sizeof *c);
  CkptArm2PS(1, FreeScratchArm, c, sizeof *c);
  c->bin = b;
  c->record = r;
  c->soup = soup;
  c->mesh = mesh;
  c->motion = (r->stateFlags.load(std::memory_order_relaxed) & MRR_MOTION) != 0;
  c->vertexSize = 12;
  XObject desc = b->vertexObject;
  uint32_t features = 0;
  if (desc) {
    const uint32_t size = XCOM_METHOD(desc, TVERTEX_SLOT_SIZE, TvSizeF)(desc);
    if (size > c->vertexSize)
      c->vertexSize = size;
    features = XCOM_METHOD(desc, TVERTEX_SLOT_COUNT, TvSizeF)(desc);
  }
  /* Descriptors: triangles, positions (reference slot), normals, then the features' maps. */
  const uint32_t kinds[3] = {POLYVB_TRIANGLES, POLYVB_POSITION, POLYVB_NORMAL};
  const int32_t offsets[3] = {-1, 3, 6};
  for (int32_t d = 0; d < 3; d++) {
    c->attr[d].mode = POLYVB_FILL;
    c->attr[d].kind = kinds[d];
    c->offsets[d] = offsets[d];
    c->dims[d] = 3;
  }
  c->count = 3;
  for (uint32_t f = 4; f < features; f++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    if (KX_FAILED(XCOM_METHOD(desc, TVERTEX_SLOT_INDEX, TvByIndexF)(desc, (int32_t)f, &code, &name,
                                                                     &offset)))
      continue;
    AddFeature(c, code, name, offset);
  }
  if (c->partIDOffset)
    c->index = MeshIndexValidate(mesh);
  c->scratch = (float *)StdAlloc(c->vertexSize * sizeof(float));
  CkptArm2PS(1, FreeScratchArm, c->scratch, c->vertexSize * sizeof(float));

  c->indexAttr[0].mode = POLYVB_FILL;
  c->indexAttr[0].kind = POLYVB_TRIANGLES;
  CkptArm1(1, EndBuffersArm, c);
  c->indexBuf = PolyVBufCreate(mesh, c->indexAttr, 1);
  CkptArm1(1, DestroyBufArm, c->indexBuf);
  c->allBuf = PolyVBufCreate(mesh, c->attr, c->count);
  CkptArm1(1, DestroyBufArm, c->allBuf);
  const int32_t level = SUBDGetRenderLevel(mesh);
  SUBDVBufSetLevel(c->indexBuf, level);
  SUBDVBufSetLevel(c->allBuf, level);

  IMesh_WalkBin(b, ref, SoupBox, SizeVisit, c);
  if (c->maxPrims > 0 && c->maxVerts > 0) {
    PolyVBufSetCount(c->allBuf, c->maxPrims, c->maxVerts);
    PolyVBufAllocate(c->allBuf, AVB_CLASS_HYBRID);
    for (int32_t d = 0; d < c->count; d++)
      if (c->attr[d].buffer)
        AVBUpdateBegin(c->attr[d].buffer, 0);
    if (b->meshBin) {
      MeshBinSetContext(r->item);
      MeshOT *tree = MeshOTValidateItem(ref, r->item);
      if (tree)
        MeshOTEnumerateMBinCull(tree, 14, b->meshBin, SoupBox, SoupSegment, SurfacePolygonEmit, c);
      MeshBinSetContext(NULL);
    } else if (SoupSegment(c, 1)) {
      IMesh_WalkBin(b, ref, NULL, SurfacePolygonEmit, c);
    }
  }
  CkptEnd();
  return 0;
}

KxResult S_MaxDisplacement(XObject self, float *value) {
  SurfaceBinRecord *b = BinOf(self);
  *value = (b->binState.load(std::memory_order_relaxed) & (SBR_FURPROPS | SBR_VECTORDISP))
               ? b->furReach
               : 0.0f;
  return 0;
}
KxResult S_Reserved(XObject) { return KXe_NOTIMPL; }

#define SURF_ENTRY_(s, n, r, p) (XCOMMethod)S_##n,
XCOMMethod gSurfaceMethods[TABLEAUSURFACE_SLOTS] = {NULL, NULL, NULL,
                                                    TABLEAUSURFACE_METHODS(SURF_ENTRY_)};
#undef SURF_ENTRY_

/* ---- tableauInstance ---------------------------------------------------------------------- */

KxResult I_InitParticleSample(XObject, GV *) { return 0; }
KxResult I_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  MeshRenderRecord *r = BinOf(self)->record;
  const int32_t end = which == 1 && (r->stateFlags.load(std::memory_order_relaxed) & MRR_MOTION);
  if (matrix)
    *matrix = end ? r->xfrmEnd : r->xfrm;
  if (position)
    memcpy(position, end ? r->pivotEnd : r->pivot, 3 * sizeof(double));
  return 0;
}
KxResult I_Dissolve(XObject self, double *value) {
  *value = BinOf(self)->record->instanceDissolve;
  return 0;
}
KxResult I_VertexDescription(XObject, XObject *) { return KXe_NOTIMPL; }
KxResult I_CopyVertex(XObject, float *) { return KXe_NOTIMPL; }

#define INST_ENTRY_(s, n, r, p) (XCOMMethod)I_##n,
XCOMMethod gInstanceMethods[TABLEAUINSTANCE_SLOTS] = {NULL, NULL, NULL,
                                                      TABLEAUINSTANCE_METHODS(INST_ENTRY_)};
#undef INST_ENTRY_

/* The object marks its bin record while it exists. */
void SurfaceRef(void *data, int32_t first) {
  SurfaceBinRecord *b = (SurfaceBinRecord *)data;
  if (first) {
    b->binState.fetch_or(SBR_OBJECT, std::memory_order_relaxed);
    return;
  }
  const uint32_t state = b->binState.fetch_and(~(uint32_t)SBR_OBJECT, std::memory_order_relaxed);
  if (state & SBR_OWNSRECORD)
    MeshRenderRecordFree(b->record);
}

}  // namespace

/* IMesh_DefineSurfaceObjects: "imesh.surface" with its two interfaces.  Raises. */
void IMesh_DefineSurfaceObjects(void) {
  XCOMDefineObject("imesh.surface", SurfaceRef);
  XCOMAddInterface("imesh.surface", gIMesh.surfaceIID, gSurfaceMethods);
  XCOMAddInterface("imesh.surface", gIMesh.instanceIID, gInstanceMethods);
}
