/*
** Mesh items in the Tableau: the render record of a (Tableau, item) pair,
** its surface bin records with their boxes, the "imesh.proxy" element that
** adds the bins' surface elements when a sample box first overlaps them,
** and the record's teardown.  A record renders the evaluated stack of the
** item's "mesh" channel, with the stack's base as reference and its end of
** shutter evaluation when it deforms; replicas and sampled meshes get
** records of their own.  The proxy carries the "proxy.shader" of its bins.
**
*/
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/poly.h"
#include "talmor/proxy.h"
#include "talmor/pvmath.h"
#include "talmor/svec.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }
static void ClearInstanceItemArm(void *t, void *item) { TableauSetInstanceItem((Tableau *)t, (CineItem *)item); }

IMeshUnit gIMesh;

namespace {

/* out = m v (m as the column-vector Matrix). */
void MulVec(const Matrix *m, const double v[3], double out[3]) {
  for (int i = 0; i < 3; i++)
    out[i] = m->m[i][0] * v[0] + m->m[i][1] * v[1] + m->m[i][2] * v[2];
}

/* world box of a local box: transformed by m, then moved by p. */
void WorldBox(const BBox *local, const Matrix *m, const double p[3], BBox *out) {
  BBoxCopy(out, local);
  BBoxTransform(out, m);
  Vector v = {p[0], p[1], p[2]};
  BBoxOffset(out, &v);
  BBoxSetExtent(out);
}

void MoveBox(BBox *box, const double offset[3]) {
  Vector v = {offset[0], offset[1], offset[2]};
  BBoxOffset(box, &v);
}

/* Transforms of the item at one evaluation: matrix, pivot and offset. */
void ItemTransform(CineEval *eval, CineItem *item, Matrix *m, double pivot[3], double offset[3]) {
  Vector world = {0, 0, 0}, piv = {0, 0, 0};
  XfrmWorldTransform3Off(eval, item, m, &world);
  XfrmWorldPivotPosition(eval, item, &piv);
  const double d[3] = {world.x - piv.x, world.y - piv.y, world.z - piv.z};
  Matrix inv;
  if (!MatrixInvert(&inv, m))
    MatrixIdent(&inv);
  MulVec(&inv, d, offset);
  pivot[0] = piv.x;
  pivot[1] = piv.y;
  pivot[2] = piv.z;
}

/* The dissolve of a locator-derived item combined along its locator parents. */
double ItemDissolve(CineEval *eval, CineItem *item) {
  if (!CineItemTestType(item, IMESH_TYPE_LOCATOR))
    return 0.0;
  double d = CineEvalChannel(eval, item, IMESH_CHAN_DISSOLVE);
  for (CineItem *p = CineItemParent(item); p && CineItemTestType(p, IMESH_TYPE_LOCATOR);
       p = CineItemParent(p))
    d = 1.0 - (1.0 - d) * (1.0 - CineEvalChannel(eval, p, IMESH_CHAN_DISSOLVE));
  return d < 0.0 ? 0.0 : d > 1.0 ? 1.0 : d;
}

/* The mesh stack of a mesh (38) or mesh instance (30) item's channel at an evaluation, or
** null (other items, no evaluation, no value). */
MeshStack *ChannelStack(CineEval *eval, CineItem *item) {
  if (!eval)
    return NULL;
  const int32_t channel = CineItemTestType(item, IMESH_TYPE_MESHINST) ? IMESHINST_CHAN_MESH
                          : CineItemTestType(item, IMESH_TYPE_MESH)   ? IMESH_CHAN_MESH
                                                                      : -1;
  if (channel < 0 || CineChannelCount(item) <= channel)
    return NULL;
  return (MeshStack *)CineEvalChannelVal(eval, item, channel);
}

MeshStack *CopyStack(MeshStack *stack) {
  MeshStack *copy = MeshStackCopy(stack);
  if (stack && !copy)
    CkptRecover(KXe_OUTOFMEMORY);
  return copy;
}

#define ROBJ_CODE 0x724F424Au /* 'rOBJ' */

/* The record's stacks: the start stack copied from the channel, the reference stack of a
** deformed or procedural mesh, and the end-of-shutter stack of a moving one.  Raises. */
void RecordStacks(MeshRenderRecord *r, CineEval *start, CineEval *end, CineItem *item) {
  MeshStack *chan = ChannelStack(start, item);
  if (!chan)
    return;
  r->meshStack = CopyStack(chan);
  Mesh *mesh = MeshStackEvaluate(r->meshStack);
  const int32_t deformed = MeshStackHasDeform(r->meshStack);
  MeshStack *chanEnd = end ? ChannelStack(end, item) : NULL;
  const int32_t procedural =
      MeshStackHasProcedural(r->meshStack) || (chanEnd && MeshStackHasProcedural(chanEnd));
  if (mesh && VMapByIndex(mesh, ROBJ_CODE, 0)) {
    /* the map holds the reference positions */
  } else if (procedural) {
    r->refStack = r->meshStack;
  } else if (deformed) {
    r->refStack = CopyStack(MeshStackBasis(r->meshStack));
  }
  if ((deformed || procedural) && chanEnd)
    r->meshStackEnd = CopyStack(chanEnd);
  if (mesh && !(r->stateFlags.load(std::memory_order_relaxed) & MRR_DRAFT)) {
    uint32_t delta = MeshInstDelta(mesh);
    if (delta == 0xFFFFFFFFu)
      delta = 0x20;
    if (!(delta & 0x120))
      MeshChangeEvent(mesh, (MeshChangeMask)0x100);
  }
}

/* The pivot, matrix pair of an instance object's Transform for which = 0 and 1.  Raises. */
void ObjectTransforms(MeshRenderRecord *r, XObject object) {
  CkptMethodThrow(TBX_CALL(TBXINST, TbxInst, object, Transform)(object, 0, r->pivot, &r->xfrm));
  CkptMethodThrow(
      TBX_CALL(TBXINST, TbxInst, object, Transform)(object, 1, r->pivotEnd, &r->xfrmEnd));
}

void FreeRecordArm(void *p) { MeshRenderRecordFree((MeshRenderRecord *)p); }
void ResetContextArm(void) { MeshBinSetContext(NULL); }
void ReleaseArm(void *p) { XObjectRelease((XObject)p); }

/* ---- Polygon walks ------------------------------------------------------------------------ */

int32_t AnyBox(void *, const float *, const float *) { return 1; }
int32_t AnyNode(void *, uint32_t) { return 1; }

struct Bounds {
  Mesh *mesh;
  MeshPointPositions *positions;
  BBox *box;
  int32_t first, subdivision;
};
int32_t BoundsVisit(void *data, Polygon *p);

/* A bin's classification: whether it has polygons and curves.  With bounds
   set the walk also takes the bin's box and so visits every polygon; without,
   the first curve ends it. */
struct Classify {
  int32_t polygons, curves;
  Bounds *bounds;
};
int32_t ClassifyVisit(void *data, Polygon *p) {
  Classify *c = (Classify *)data;
  if (c->bounds)
    BoundsVisit(c->bounds, p);
  else if (c->curves)
    return 0;
  c->polygons = 1;
  if (!c->curves && p->type && (p->type->flags & POLYTYPE_CURVE)) {
    c->curves = 1;
    return c->bounds != NULL;
  }
  return 1;
}

int32_t BoundsVisit(void *data, Polygon *p) {
  Bounds *b = (Bounds *)data;
  if (!p->type || !p->type->bound)
    return 1;
  if (p->type->code == POLYTYPE_SUBD_CODE)
    b->subdivision = 1;
  float box[6];
  ((PolyTypeBoundFunc)p->type->bound)(p, b->mesh, b->positions, box);
  FVector lo = {box[0], box[1], box[2]}, hi = {box[3], box[4], box[5]};
  if (b->first) {
    BBoxInitF(b->box, &lo);
    b->first = 0;
  } else {
    BBoxExpandF(b->box, &lo);
  }
  BBoxExpandF(b->box, &hi);
  return 1;
}

}  // namespace

/* IMesh_BinHasCurves: see imeshint.h (the classifying walk, stopped at the first curve). */
int32_t IMesh_BinHasCurves(MeshRenderRecord *r, MeshBin *bin) {
  Mesh *mesh = IMesh_RefMesh(r);
  if (!mesh)
    return 0;
  SurfaceBinRecord probe;
  memset((void *)&probe, 0, sizeof probe);
  probe.record = r;
  probe.meshBin = bin;
  Classify c = {0, 0, NULL};
  IMesh_WalkBin(&probe, mesh, NULL, ClassifyVisit, &c);
  return c.curves;
}

/* IMesh_ItemTransform, IMesh_ItemDissolve, IMesh_RecordStacks, IMesh_ObjectTransforms: see
** imeshint.h. */
void IMesh_ItemTransform(CineEval *eval, CineItem *item, Matrix *m, double pivot[3],
                         double offset[3]) {
  ItemTransform(eval, item, m, pivot, offset);
}
double IMesh_ItemDissolve(CineEval *eval, CineItem *item) { return ItemDissolve(eval, item); }
void IMesh_RecordStacks(MeshRenderRecord *r, CineEval *start, CineEval *end, CineItem *item) {
  RecordStacks(r, start, end, item);
}
void IMesh_ObjectTransforms(MeshRenderRecord *r, XObject object) { ObjectTransforms(r, object); }
void IMesh_WorldBox(const BBox *local, const Matrix *m, const double p[3], BBox *out) {
  WorldBox(local, m, p, out);
}

/* SurfaceBinRecordCreate: a zero-filled bin record listed in the record's bins.  Raises. */
SurfaceBinRecord *SurfaceBinRecordCreate(MeshRenderRecord *r, MeshBin *bin, XObject shader) {
  OrdIncrementMax(&r->bins, 1); /* room first: the record is listed the moment it exists */
  SurfaceBinRecord *b = (SurfaceBinRecord *)StdAlloc(sizeof *b);
  memset((void *)b, 0, sizeof *b);
  b->record = r;
  b->meshBin = bin;
  OrdAppend(&r->bins, b); /* listed at once: the record's teardown frees it on failure */
  b->vertexFeatures = VertexFeatureTableCreate();
  if (shader)
    b->shader = XObjectAddRef(shader);
  return b;
}

/* ---- Meshes of a record ------------------------------------------------------------------- */

/* MeshRenderRecordMesh: the sampled mesh, else the evaluation of the start stack.  Raises. */
Mesh *MeshRenderRecordMesh(MeshRenderRecord *r) {
  if (r->sampledMesh)
    return r->sampledMesh;
  if (r->evaluated)
    return r->evaluated;
  return r->meshStack ? MeshStackEvaluate(r->meshStack) : NULL;
}

/* IMesh_RefMesh: the reference mesh (override, reference stack, else the mesh).  Raises. */
Mesh *IMesh_RefMesh(MeshRenderRecord *r) {
  if (r->refMeshOverride)
    return r->refMeshOverride;
  if (r->evaluatedRef)
    return r->evaluatedRef;
  if (r->refStack)
    return MeshStackEvaluate(r->refStack);
  return MeshRenderRecordMesh(r);
}

/* IMesh_EndMesh: the end-of-shutter mesh, or null.  Raises. */
Mesh *IMesh_EndMesh(MeshRenderRecord *r) {
  if (r->evaluatedEnd)
    return r->evaluatedEnd;
  return r->meshStackEnd ? MeshStackEvaluate(r->meshStackEnd) : NULL;
}

/* IMesh_WalkBin: see imeshint.h.  The mesh-bin context is the record's item for the walk. */
void IMesh_WalkBin(SurfaceBinRecord *b, Mesh *reference, OTBoxTestFunc boxTest, OTVisitFunc visit,
                   void *data) {
  if (!b->meshBin) {
    for (uint32_t i = 0; b->polygons && i < b->polygons->count; i++)
      if (!visit(data, (Polygon *)b->polygons->elements[i]))
        break;
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshBinSetContext(b->record->item);
  CkptArm0(1, ResetContextArm);
  MeshOT *tree = MeshOTValidateItem(reference, b->record->item);
  if (tree)
    MeshOTEnumerateMBinCull(tree, 14, b->meshBin, boxTest ? boxTest : AnyBox, AnyNode, visit, data);
  CkptEnd();
}

/* ---- Bin records -------------------------------------------------------------------------- */

/* A record's box from the box over its bin's polygons: curve modes grow it by the radius. */
static void FinishBinBox(SurfaceBinRecord *b, int32_t subdivision, BBox *box) {
  b->hasSubdivision = (uint32_t)subdivision;
  if (b->mode == 2 || b->mode == 3)
    BBoxInflate(box, b->record->radius);
  BBoxSetExtent(box);
}

/* SurfaceBinBounds: the bin record's box over its polygons in mesh (hasSubdivision set). */
void SurfaceBinBounds(Mesh *reference, Mesh *mesh, SurfaceBinRecord *b, BBox *box) {
  Bounds s = {mesh, MeshPPValidate(mesh), box, 1, 0};
  IMesh_WalkBin(b, mesh == reference ? reference : mesh, NULL, BoundsVisit, &s);
  FinishBinBox(b, s.subdivision, box);
}

/* A new record of the classified bin takes the box its walk made (marked SBR_BOXMADE). */
static void TakeBinBox(SurfaceBinRecord *b, const Classify *c) {
  if (!c->bounds)
    return;
  BBoxCopy(&b->box, c->bounds->box);
  FinishBinBox(b, c->bounds->subdivision, &b->box);
  b->binState.fetch_or(SBR_BOXMADE, std::memory_order_relaxed);
}

/*
** MeshBinBuildRecords: the MeshBinVisitor that appends the bin records of
** one mesh bin: a plain surface record when the bin has surface polygons
** and a shader comes back for it.  When the record's mesh is the reference
** mesh, the classifying walk also makes the box of the records it appends
** (SBR_BOXMADE), so that the bin is walked once; the octree's summary of
** the bin stands for the walk when it has one.  0 (the enumeration goes
** on).  Raises.
*/
int32_t MeshBinBuildRecords(void *data, MeshBin *bin) {
  MeshRenderRecord *r = (MeshRenderRecord *)data;
  Mesh *mesh = IMesh_RefMesh(r);
  if (!mesh)
    return 0;
  MeshSmoothingValidate(mesh, r->item);
  SurfaceBinRecord probe;
  memset((void *)&probe, 0, sizeof probe);
  probe.record = r;
  probe.meshBin = bin;
  BBox box;
  memset(&box, 0, sizeof box); /* as a new record's box: kept when no polygon has a bound */
  Bounds bounds = {mesh, NULL, &box, 1, 0};
  Classify c = {0, 0, NULL};
  if (MeshRenderRecordMesh(r) == mesh) {
    bounds.positions = MeshPPValidate(mesh);
    c.bounds = &bounds;
  }
  /* The octree keeps what the walk would find while the bin's polygon boxes stand: a record
     made again for an unchanged mesh does not walk its polygons. */
  uint32_t summary = 0;
  if (MeshBBBinSummary(MeshOTValidateItem(mesh, r->item), mesh, 14, bin, &summary, &box)) {
    c.polygons = (summary & MESHBB_POLYGONS) != 0;
    c.curves = (summary & MESHBB_CURVES) != 0;
    bounds.first = !(summary & MESHBB_BOX);
  } else {
    memset(&box, 0, sizeof box);
    IMesh_WalkBin(&probe, mesh, NULL, ClassifyVisit, &c);
  }
  if (!c.polygons)
    return 0;
  XObject shader = MeshBinBuildFurRecords(r, bin, c.curves)
                       ? NULL /* a fur layer replaces the surface */
                       : TxConLookupShader(r->texCon, r->item, bin, 1, 0, r->dissolve);
  if (shader) {
    SurfaceBinRecord *b = SurfaceBinRecordCreate(r, bin, shader);
    b->shaderType = 1;
    TakeBinBox(b, &c);
  }
  /* Curves: strands (shader type 0, mode 2), or curve polygons when "polygons" is on (3, 3). */
  const uint8_t state = r->stateFlags.load(std::memory_order_relaxed);
  if ((state & MRR_CURVES) && c.curves) {
    const uint32_t type = (state & MRR_CURVEPOLYGONS) ? 3 : 0;
    shader = TxConLookupShader(r->texCon, r->item, bin, (int32_t)type, 0, r->dissolve);
    if (shader) {
      SurfaceBinRecord *b = SurfaceBinRecordCreate(r, bin, shader);
      b->shaderType = type;
      b->mode = type ? 3 : 2;
      TakeBinBox(b, &c);
    }
  }
  return 0;
}

/*
** IMesh_BinBoxes (record, first bin, marked only): from the first bin on,
** each bin record's box and end box (only for those with binFlags 0x10
** when marked only), its local box (moved by the offsets, united over the
** shutter) and world box, united into the record's boxes (copied at bin 0),
** and its binIndex numbered on from binCount.  Raises.
*/
void IMesh_BinBoxes(MeshRenderRecord *r, uint32_t first, int32_t markedOnly) {
  Mesh *mesh = MeshRenderRecordMesh(r);
  if (!mesh)
    return;
  Mesh *ref = IMesh_RefMesh(r);
  Mesh *endMesh = IMesh_EndMesh(r);
  const uint8_t state = r->stateFlags.load(std::memory_order_relaxed);
  for (uint32_t i = first; i < r->bins.count; i++) {
    SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[i];
    const int32_t recompute = !markedOnly || (b->binFlags.load(std::memory_order_relaxed) & 0x10);
    if (recompute) {
      if (!(b->binState.fetch_and(~(uint32_t)SBR_BOXMADE, std::memory_order_relaxed) & SBR_BOXMADE) ||
          mesh != ref)
        SurfaceBinBounds(ref, mesh, b, &b->box);
    }
    BBoxCopy(&b->localBox, &b->box);
    MoveBox(&b->localBox, r->offset);
    WorldBox(&b->localBox, &r->xfrm, r->pivot, &b->worldBox);
    if (state & MRR_MOTION) {
      if (recompute) {
        if (endMesh)
          SurfaceBinBounds(ref, endMesh, b, &b->boxEnd);
        else
          BBoxCopy(&b->boxEnd, &b->box);
      }
      BBox e, w;
      BBoxCopy(&e, &b->boxEnd);
      MoveBox(&e, r->offsetEnd);
      BBoxUnifon(&b->localBox, &e);
      BBoxSetExtent(&b->localBox);
      WorldBox(&e, &r->xfrmEnd, r->pivotEnd, &w);
      BBoxUnifon(&b->worldBox, &w);
      BBoxSetExtent(&b->worldBox);
    }
    if (i == 0) {
      BBoxCopy(&r->localBox, &b->localBox);
      BBoxCopy(&r->worldBox, &b->worldBox);
    } else {
      BBoxUnifon(&r->localBox, &b->localBox);
      BBoxUnifon(&r->worldBox, &b->worldBox);
    }
    b->binIndex = r->binCount++;
  }
  BBoxSetExtent(&r->localBox);
  BBoxSetExtent(&r->worldBox);
}

/* MeshBinAddElements: the bin record's "imesh.surface" element.  Raises. */
void MeshBinAddElements(Tableau *t, SurfaceBinRecord *b) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRenderRecord *r = b->record;
  XObject object = XObjectAllocate("imesh.surface", b, gIMesh.surfaceIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, object);
  XObject shader = b->shader;
  if (!(r->stateFlags.load(std::memory_order_relaxed) & MRR_SHOWSSURFACE) && b->shader) {
    shader = HideShaderAllocate(b->meshBin);
    CkptArm1(1, ReleaseArm, shader);
    LShaderAddShader(shader, 100, b->shader);
  }
  b->element = TableauAddElement(t, object, shader);
  b->binState.fetch_or(SBR_ADDED, std::memory_order_relaxed);
  if (r->stateFlags.load(std::memory_order_relaxed) & MRR_CURVES)
    TableauEltSetRadiusUnit(b->element, r->radiusUnit);
  if (r->instances.count) {
    CkptArm2(1, ClearInstanceItemArm, t, NULL);
    for (uint32_t i = 0; i < r->instances.count; i++) {
      MeshInstanceRecord *m = (MeshInstanceRecord *)r->instances.elements[i];
      TableauSetInstanceItem(t, m->item);
      m->tableauInsts[b->binIndex] = TableauAddInstance(t, m->object, object, m->shaders[b->binIndex]);
    }
  }
  CkptEnd();
}

/* ---- Teardown ----------------------------------------------------------------------------- */

/* MeshRenderRecordFreeBins: frees every bin and instance record of the record. */
void MeshRenderRecordFreeBins(MeshRenderRecord *r) {
  for (uint32_t i = 0; i < r->bins.count; i++) {
    SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[i];
    XObjectRelease(b->shader);
    XObjectRelease(b->slice);
    XObjectRelease(b->vertexObject);
    XObjectRelease(b->guideElement);
    if (b->vectorMapName)
      FreeHeap(b->vectorMapName, strlen(b->vectorMapName) + 1);
    if (b->polygons) {
      OrdFree(b->polygons);
      FreeHeap(b->polygons, sizeof(Ord));
    }
    if (b->vertexFeatures)
      VertexFeatureTableDestroy(b->vertexFeatures);
    FreeHeap(b, sizeof *b);
  }
  OrdFree(&r->bins);
  for (uint32_t i = 0; i < r->instances.count; i++) {
    MeshInstanceRecord *m = (MeshInstanceRecord *)r->instances.elements[i];
    r->instanceCount--;
    if (r->binCount) {
      for (uint32_t k = 0; m->shaders && k < r->binCount; k++)
        XObjectRelease(m->shaders[k]);
      if (m->shaders)
        FreeHeap(m->shaders, r->binCount * sizeof(XObject));
      if (m->tableauInsts)
        FreeHeap(m->tableauInsts, r->binCount * sizeof(TableauInst *));
    }
    XObjectRelease(m->object);
    FreeHeap(m, sizeof *m);
  }
  OrdFree(&r->instances);
}

/* MeshRenderRecordFree: the bins, the stacks, the feature table, the vector type, the record. */
void MeshRenderRecordFree(MeshRenderRecord *r) {
  if (!r)
    return;
  MeshRenderRecordFreeBins(r);
  if (r->meshStack)
    MeshStackDestroy(r->meshStack);
  if (r->meshStackEnd)
    MeshStackDestroy(r->meshStackEnd);
  if (r->refStack && r->refStack != r->meshStack)
    MeshStackDestroy(r->refStack);
  if (r->vertexFeatures)
    VertexFeatureTableDestroy(r->vertexFeatures);
  XObjectRelease(r->vectorType);
  FreeHeap(r, sizeof *r);
}

/* ---- Vertex features ---------------------------------------------------------------------- */

#define BASE_FEATURE 0x20767274u
#define TXUV_CODE    0x54585556u

static void SetupBin(MeshRenderRecord *r, SurfaceBinRecord *b) {
  VertexFeatureTableMerge(b->vertexFeatures, r->vertexFeatures);
  if ((r->stateFlags.load(std::memory_order_relaxed) & MRR_CURVES) && (b->mode == 2 || b->mode == 3))
    for (const char *name : {"rad", "plen"}) {
      VertexFeatureTableAdd(b->vertexFeatures, BASE_FEATURE, name);
      VertexFeatureTableAdd(r->vertexFeatures, BASE_FEATURE, name);
    }
  if (b->shader) {
    XObject vt = XObjectMorph(b->shader, gIMesh.vtypeIID);
    if (vt) {
      VTypeMerge(r->vectorType, vt);
      XObjectRelease(vt);
    }
  }
}

/* MeshRenderRecordSetupFeatures: the record's features and those of one or every bin.  Raises. */
void MeshRenderRecordSetupFeatures(MeshRenderRecord *r, SurfaceBinRecord *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  for (const char *name : {"pos", "opos", "vel", "norm"})
    VertexFeatureTableAdd(r->vertexFeatures, BASE_FEATURE, name);
  Mesh *mesh = MeshRenderRecordMesh(r);
  Ord maps;
  OrdInit(&maps);
  CkptArm1(1, OrdFreeArm, &maps);
  if (mesh) {
    VMapGetList(&maps, mesh, NULL);
    for (uint32_t i = 0; i < maps.count; i++) {
      VMap *map = (VMap *)maps.elements[i];
      VertexFeatureTableAdd(r->vertexFeatures, VMapType(map), VMapPublicName(map));
      if (VMapType(map) == TXUV_CODE)
        VertexFeatureTableAdd(r->vertexFeatures, 0x64706475u /* 'dpdu' */, VMapPublicName(map));
    }
  }
  if (bin)
    SetupBin(r, bin);
  else
    for (uint32_t i = 0; i < r->bins.count; i++)
      SetupBin(r, (SurfaceBinRecord *)r->bins.elements[i]);
  CkptEnd();
}

/* ---- The proxy element -------------------------------------------------------------------- */

namespace {

MeshRenderRecord *RecordOf(XObject self) { return (MeshRenderRecord *)XObjectCastTrans(self); }

void BoxFloats(const BBox *b, float out[6]) {
  for (int i = 0; i < 3; i++) {
    out[i] = (float)b->minimum[i];
    out[i + 3] = (float)b->maximum[i];
  }
}

int32_t Overlaps(const float box[6], const BBox *b) {
  for (int i = 0; i < 3; i++)
    if (box[i] > b->maximum[i] || box[i + 3] < b->minimum[i])
      return 0;
  return 1;
}

KxResult P_Bound(XObject self, float box[6]) {
  BoxFloats(&RecordOf(self)->worldBox, box);
  return 0;
}
int32_t P_FeatureCount(XObject self, uint32_t type) {
  return VertexFeatureTableCount(RecordOf(self)->vertexFeatures, type);
}
KxResult P_FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  return VertexFeatureTableByIndex(RecordOf(self)->vertexFeatures, type, index, name);
}
KxResult P_SetVertex(XObject, XObject) { return KXe_NOTIMPL; }

/* Once per record: polygon types, display data and face polygons made ready. */
void Prepare(MeshRenderRecord *r) {
  if (r->stateFlags.load(std::memory_order_acquire) & MRR_PREPARED)
    return;
  Mesh *mesh = MeshRenderRecordMesh(r);
  if (mesh) {
    if (FACEMetaHeld(mesh))
      r->meshFlags.fetch_or(MRRm_FACEKEPT, std::memory_order_relaxed);
    PolyTypeValidate(mesh);
  }
  if (r->refStack) {
    Mesh *ref = IMesh_RefMesh(r);
    if (ref)
      MeshOTValidateItem(ref, r->item);
  }
  r->stateFlags.fetch_or(MRR_PREPARED, std::memory_order_release);
}

/* Sample: adds the elements of the bins the box overlaps to the sink's Tableau. */
KxResult P_Sample(XObject self, const float box[6], XObject sink) {
  MeshRenderRecord *r = RecordOf(self);
  if ((r->stateFlags.load(std::memory_order_acquire) & MRR_EXPANDED) || !Overlaps(box, &r->worldBox))
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Tableau *t = (Tableau *)XObjectCastTrans(sink);
  Prepare(r);
  uint8_t expanded = MRR_EXPANDED;
  for (uint32_t i = 0; i < r->bins.count; i++) {
    SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[i];
    if (!(b->binState.load(std::memory_order_relaxed) & SBR_ADDED) && Overlaps(box, &b->worldBox))
      MeshBinAddElements(t, b);
    if (!(b->binState.load(std::memory_order_relaxed) & SBR_ADDED))
      expanded = 0;
  }
  if (expanded)
    r->stateFlags.fetch_or(MRR_EXPANDED, std::memory_order_release);
  CkptEnd();
  return 0;
}

/* The proxy's last reference tears the record down. */
void ProxyRef(void *data, int32_t first) {
  if (!first)
    MeshRenderRecordFree((MeshRenderRecord *)data);
}

#define PROXY_ENTRY_(s, n, r, p) (XCOMMethod)P_##n,
XCOMMethod gProxyMethods[TABLEAUPROXY_SLOTS] = {NULL, NULL, NULL, TABLEAUPROXY_METHODS(PROXY_ENTRY_)};
#undef PROXY_ENTRY_

/* Record set-up of MeshProxyAdd past the allocation.  Raises. */
void Build(MeshRenderRecord *r, TxCon *context, CineItem *item, int32_t filter) {
  Tableau *t = TxConGetTableau(context);
  float duration = 0;
  TableauGetTime(t, &duration);
  uint8_t state = 0;
  if (TxConIsPreview(context)) {
    state |= MRR_PREVIEW;
    if (TxConIsDraft(context))
      state |= MRR_DRAFT;
  }
  if (duration != 0)
    state |= MRR_MOTION;
  r->rendered = filter;
  CineEval *start = TxConGetEvalStart(context);
  CineEval *end = (state & MRR_MOTION) ? TxConGetEvalEnd(context) : NULL;
  if (CineItemTestType(item, IMESH_TYPE_MESH)) {
    if (CineEvalChannelInt(start, item, IMESH_CHAN_CURVES) & 1)
      state |= MRR_CURVES;
    if (CineEvalChannelInt(start, item, IMESH_CHAN_POLYGONS) & 1)
      state |= MRR_CURVEPOLYGONS;
    r->radiusUnit = CineEvalChannelInt(start, item, IMESH_CHAN_RADUNIT);
    r->radius = (float)CineEvalChannel(start, item, IMESH_CHAN_RADIUS);
    int32_t sides = CineEvalChannelInt(start, item, IMESH_CHAN_SIDES);
    r->sides = sides < 2 ? 3 : sides >= 8191 ? 8192 : sides + 1;
    r->curveStart = (float)CineEvalChannel(start, item, IMESH_CHAN_START);
    r->curveEnd = (float)CineEvalChannel(start, item, IMESH_CHAN_END);
  }
  const double d = ItemDissolve(start, item);
  r->dissolve = (float)d;
  if (r->rendered && d != 1.0)
    state |= MRR_SHOWSSURFACE;
  if (CineItemTestType(item, IMESH_TYPE_LOCATOR))
    r->particleValue = CineEvalChannel(start, item, IMESH_CHAN_PARTICLE);
  r->stateFlags.store(state, std::memory_order_relaxed);

  XObject replica = TxConReplicaInstance(context);
  if (replica) {
    r->instanceDissolve = TbxInstanceGetDissolve(replica);
    r->particleValue = TbxInstanceGetParticleID(replica, r->particleValue);
  }
  Mesh *sampled = (Mesh *)TxConSampleMesh(context, &r->sampledXfrm);
  if (sampled) {
    r->sampledMesh = sampled;
  } else {
    MeshBinSetContext(item);
    CkptArm0(1, ResetContextArm);
    RecordStacks(r, start, end, item);
  }
  Mesh *mesh = r->evaluated = MeshRenderRecordMesh(r);
  r->evaluatedRef = IMesh_RefMesh(r);
  r->evaluatedEnd = IMesh_EndMesh(r);

  XObject proxyObject = NULL;
  if (replica) {
    ObjectTransforms(r, replica);
    r->meshFlags.fetch_or(MRRm_REPLICA, std::memory_order_relaxed);
  } else if (ProxyCinemaIsProxy(CineItemContext(item))) {
    if ((proxyObject = TxConInstanceObject(context)) != NULL)
      ObjectTransforms(r, proxyObject);
  } else if (sampled) {
    r->xfrm = r->xfrmEnd = r->sampledXfrm;
  } else {
    ItemTransform(start, item, &r->xfrm, r->pivot, r->offset);
    if (end) {
      ItemTransform(end, item, &r->xfrmEnd, r->pivotEnd, r->offsetEnd);
    } else {
      r->xfrmEnd = r->xfrm;
      memcpy(r->pivotEnd, r->pivot, sizeof r->pivot);
      memcpy(r->offsetEnd, r->offset, sizeof r->offset);
    }
  }
  r->instanceCount = 0;
  if (!mesh)
    return;
  Mesh *ref = IMesh_RefMesh(r);
  if (!CineItemTestType(item, IMESH_TYPE_MESH))
    MeshOTInvalidate(ref);
  /* An octree this record makes is the render's own: its sampling may give it back. */
  const int32_t made = ref == mesh && !MeshOTHeld(mesh);
  MeshBBValidateItem(mesh, item);
  MeshOTValidateItem(ref, item);
  if (made)
    MeshOTMarkRendered(mesh);
  if (sampled)
    PreviewMeshBinEnumerate(NULL, ref, MeshBinBuildRecords, r, 1);
  else
    MeshBinEnumerate(ref, MeshBinBuildRecords, r, 1);
  IMesh_BinBoxes(r, 0, 0);
}

MeshRenderRecord *MakeRecord(TxCon *context, Tableau *t, CineItem *item, int32_t rendered);

/* MeshProxyAdd: the record of (context's Tableau, item), made and added as one proxy. */
MeshRenderRecord *MeshProxyAdd(TxCon *context, CineItem *item, int32_t filter) {
  Tableau *t = TxConGetTableau(context);
  if (!t || !item || !gIMesh.map)
    return NULL; /* nothing to add to, or the unit is not started */
  if (!TxConReplicaInstance(context)) {
    MeshRenderRecord *found = (MeshRenderRecord *)TableauMapFind(gIMesh.map, t, item);
    if (found)
      return found;
  }
  return MakeRecord(context, t, item, filter ? filter : TxConFilterItem(context, item));
}

/* The new record of MeshProxyAdd.  Raises. */
MeshRenderRecord *MakeRecord(TxCon *context, Tableau *t, CineItem *item, int32_t rendered) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshRenderRecord *r = (MeshRenderRecord *)StdAlloc(sizeof *r);
  memset((void *)r, 0, sizeof *r);
  r->item = item;
  r->texCon = context;
  MatrixIdent(&r->xfrm);
  MatrixIdent(&r->xfrmEnd);
  MatrixIdent(&r->sampledXfrm);
  CkptArm1(0, FreeRecordArm, r);
  r->vertexFeatures = VertexFeatureTableCreate();
  r->vectorType = VTypeAllocate("sample");
  Build(r, context, item, rendered);
  MeshRenderRecordSetupFeatures(r, NULL);
  XObject proxy = XObjectAllocate("imesh.proxy", r, gIMesh.proxyIID);
  if (!proxy)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  /* From here the proxy owns the record: its release tears it down. */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, ReleaseArm, proxy);
  XObject shader = IMesh_ProxyShaderAllocate(r);
  CkptArm1(1, ReleaseArm, shader);
  if (!TxConAddElement(context, proxy, shader))
    r = NULL; /* not taken (a kind restriction): the release below frees it */
  else if (!(r->meshFlags.load(std::memory_order_relaxed) & MRRm_REPLICA))
    TableauMapStore(gIMesh.map, t, item, r);
  CkptEnd();
  return r;
}

}  // namespace

/* MeshProxyAllocate: see imesh.h. */
MeshRenderRecord *MeshProxyAllocate(TxCon *context, CineItem *item) {
  return MeshProxyAdd(context, item, 1);
}

/* MeshProxyAllocateOptional: see imesh.h. */
MeshRenderRecord *MeshProxyAllocateOptional(TxCon *context, CineItem *item) {
  return MeshProxyAdd(context, item, 0);
}

/* ---- Instances ----------------------------------------------------------------------------- */

namespace {

/* "imesh.dummyInst": an instance object whose positions cancel the record's offsets. */
struct DummyInst {
  XObject inner;
  MeshRenderRecord *record;
};
DummyInst *DummyOf(XObject self) { return (DummyInst *)XObjectCastTrans(self); }

KxResult D_InitParticleSample(XObject self, GV *sample) {
  XObject in = DummyOf(self)->inner;
  return TBX_CALL(TBXINST, TbxInst, in, InitParticleSample)(in, sample);
}
KxResult D_Transform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  DummyInst *d = DummyOf(self);
  Matrix m;
  KxResult r = TBX_CALL(TBXINST, TbxInst, d->inner, Transform)(d->inner, which, position, &m);
  if (KX_FAILED(r))
    return r;
  double moved[3];
  MulVec(&m, which == 0 ? d->record->offset : d->record->offsetEnd, moved);
  for (int i = 0; i < 3; i++)
    position[i] -= moved[i];
  if (matrix)
    *matrix = m;
  return r;
}
KxResult D_Dissolve(XObject self, double *value) {
  XObject in = DummyOf(self)->inner;
  return TBX_CALL(TBXINST, TbxInst, in, Dissolve)(in, value);
}
KxResult D_VertexDescription(XObject self, XObject *vertex) {
  XObject in = DummyOf(self)->inner;
  return TBX_CALL(TBXINST, TbxInst, in, VertexDescription)(in, vertex);
}
KxResult D_CopyVertex(XObject self, float *values) {
  XObject in = DummyOf(self)->inner;
  return TBX_CALL(TBXINST, TbxInst, in, CopyVertex)(in, values);
}
#define DUMMY_ENTRY_(s, n, r, p) (XCOMMethod)D_##n,
XCOMMethod gDummyMethods[TABLEAUINSTANCE_SLOTS] = {NULL, NULL, NULL,
                                                   TABLEAUINSTANCE_METHODS(DUMMY_ENTRY_)};
#undef DUMMY_ENTRY_

void DummyRef(void *data, int32_t first) {
  if (first)
    return;
  DummyInst *d = (DummyInst *)data;
  XObjectRelease(d->inner);
  FreeHeap(d, sizeof *d);
}

int32_t ZeroOffsets(const MeshRenderRecord *r) {
  for (int i = 0; i < 3; i++)
    if (r->offset[i] != 0.0 || r->offsetEnd[i] != 0.0)
      return 0;
  return 1;
}

/* MeshProxyAddInstance: an instance record of the source's record, with Tableau instances
** of the elements made so far.  Raises. */
void MeshProxyAddInstance(TxCon *context, XObject instance, CineItem *source, CineItem *instItem) {
  MeshRenderRecord *r = MeshProxyAdd(context, source, 0);
  if (!r || !instance)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshInstanceRecord *m = (MeshInstanceRecord *)StdAlloc(sizeof *m);
  memset((void *)m, 0, sizeof *m);
  m->item = instItem;
  m->record = r;
  OrdAppend(&r->instances, m); /* from here the record's teardown frees it */
  r->instanceCount++;
  if (ZeroOffsets(r)) {
    m->object = XObjectAddRef(instance);
  } else {
    DummyInst *d = (DummyInst *)StdAlloc(sizeof *d);
    d->inner = XObjectAddRef(instance);
    d->record = r;
    m->object = XObjectAllocate("imesh.dummyInst", d, gIMesh.instanceIID);
    if (!m->object) {
      XObjectRelease(d->inner);
      FreeHeap(d, sizeof *d);
      CkptRecover(KXe_OUTOFMEMORY);
    }
  }
  m->dissolve = TbxInstanceGetDissolve(instance);
  for (int k = 0; k < 2; k++) {
    CkptMethodThrow(TBX_CALL(TBXINST, TbxInst, instance, Transform)(instance, k, m->positions[k],
                                                                     &m->rotations[k]));
    BBox w;
    WorldBox(&r->localBox, &m->rotations[k], m->positions[k], &w);
    BBoxUnifon(&r->worldBox, &w);
  }
  BBoxSetExtent(&r->worldBox);
  if (r->binCount) {
    m->shaders = (XObject *)StdAlloc(r->binCount * sizeof(XObject));
    memset(m->shaders, 0, r->binCount * sizeof(XObject));
    m->tableauInsts = (TableauInst **)StdAlloc(r->binCount * sizeof(TableauInst *));
    memset(m->tableauInsts, 0, r->binCount * sizeof(TableauInst *));
    Tableau *t = TxConGetTableau(context);
    CkptArm2(1, ClearInstanceItemArm, t, NULL);
    TableauSetInstanceItem(t, instItem);
    const int32_t shows = (r->stateFlags.load(std::memory_order_relaxed) & MRR_SHOWSSURFACE) != 0;
    for (uint32_t i = 0; i < r->bins.count; i++) {
      SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[i];
      XObject s = TxConLookupShader(context, instItem, b->meshBin, (int32_t)b->shaderType,
                                    (int32_t)b->layerIndex, m->dissolve);
      if (!s && !shows)
        s = b->shader; /* the element carries the hiding shader, which the instance must not */
      m->shaders[b->binIndex] = s ? XObjectAddRef(s) : NULL;
      if (b->element)
        m->tableauInsts[b->binIndex] =
            TableauAddInstance(t, m->object, TableauEltObject(b->element), m->shaders[b->binIndex]);
    }
  }
  CkptEnd();
}

}  // namespace

/* ---- The mesh package's Tableau source ---------------------------------------------------- */

namespace {

void SourceAdd(void *, CineItem *item, TxCon *context) { MeshProxyAdd(context, item, 1); }
void SourceIndexQuery(void *, CineItem *, int32_t, int32_t *) {}
void SourceInstance(void *, CineItem *item, TxCon *context, XObject instance, CineItem *instItem) {
  MeshProxyAddInstance(context, instance, item, instItem);
}
int32_t SourceTest(void *, CineItem *, int32_t value) {
  return value >= 1 && value <= 3 ? 0 : (int32_t)0xFFFFFFFF;
}
const TableauItemFuncs kMeshSource = {SourceAdd,        NULL,               SourceInstance, NULL,
                                      SourceIndexQuery, IMesh_CurveElement, SourceTest};

}  // namespace

/* IMesh_DefineProxyObjects: "imesh.proxy" and the mesh package's Tableau source.  Raises. */
void IMesh_DefineProxyObjects(void) {
  XCOMDefineObject("imesh.proxy", ProxyRef);
  XCOMAddInterface("imesh.proxy", gIMesh.proxyIID, gProxyMethods);
  XCOMDefineObject("imesh.dummyInst", DummyRef);
  XCOMAddInterface("imesh.dummyInst", gIMesh.instanceIID, gDummyMethods);
  TableauItemPackage("mesh", &kMeshSource, NULL);
}
