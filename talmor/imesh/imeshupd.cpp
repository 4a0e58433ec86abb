/*
** Mesh render record updates: the records of a Tableau follow the scene
** while the Tableau lives.  Four listeners per Tableau (its own port,
** "meshes", "mbinPort" and "cinema-db") turn changes of channels, meshes,
** mesh bins and items into flags on the records, their bin records and
** instance records, and queue one update per record; the Tableau runs the
** updates between frames (TableauUpdate, holding the render-scene lock,
** which takes the mesh meta-data lock first), and the updates tell it which
** elements changed by element events 2 (geometry), 3 (transform) and 4
** (shader), which reach the render caches inside the call.  Changes the
** updates cannot absorb (a removed mesh bin, curve settings, fur coming or
** going, fur guides) ask for a rebuild of the whole Tableau.
**
** Pending work lives only in the flag bytes (relaxed atomic bytes);
** listeners only set flags and queue.  Failures travel by checkpoints.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/xtra.h>

#include "imesh/imeshint.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/proxy.h"

#define IMESH_TYPE_XFRM    18
#define IMESH_TYPE_TLAYER  12

namespace {

void ResetContextArm(void) { MeshBinSetContext(NULL); }

uint8_t BinFlags(const SurfaceBinRecord *b) { return b->binFlags.load(std::memory_order_relaxed); }
void MarkBin(SurfaceBinRecord *b, uint8_t bits) { b->binFlags.fetch_or(bits, std::memory_order_relaxed); }
SurfaceBinRecord *BinAt(MeshRenderRecord *r, uint32_t i) {
  return (SurfaceBinRecord *)r->bins.elements[i];
}
MeshInstanceRecord *InstAt(MeshRenderRecord *r, uint32_t i) {
  return (MeshInstanceRecord *)r->instances.elements[i];
}

MeshRenderRecord *RecordOf(Tableau *t, CineItem *item) {
  return item && gIMesh.map ? (MeshRenderRecord *)TableauMapFind(gIMesh.map, t, item) : NULL;
}

int32_t Motion(MeshRenderRecord *r) {
  Tableau *t = r->texCon ? TxConGetTableau(r->texCon) : NULL;
  float duration = 0;
  if (t)
    TableauGetTime(t, &duration);
  return duration != 0;
}

/* A bin record's shaders dropped from the texture context's cache (the record keeps its own
** references until the lookup replaces them) and marked shader-dirty. */
void ReleaseBinShaders(MeshRenderRecord *r, SurfaceBinRecord *b) {
  if (r->texCon) {
    if (b->shader)
      TxConReleaseShader(r->texCon, b->shader);
    for (uint32_t i = 0; i < r->instances.count; i++) {
      MeshInstanceRecord *m = InstAt(r, i);
      if (m->shaders && b->binIndex < r->binCount && m->shaders[b->binIndex])
        TxConReleaseShader(r->texCon, m->shaders[b->binIndex]);
    }
  }
  MarkBin(b, SBRf_SHADER);
}

/* ---- Evaluation --------------------------------------------------------------------------- */

void MeshRenderRecordFreeStacks(MeshRenderRecord *r) {
  if (r->refStack && r->refStack != r->meshStack)
    MeshStackDestroy(r->refStack);
  if (r->meshStack)
    MeshStackDestroy(r->meshStack);
  if (r->meshStackEnd)
    MeshStackDestroy(r->meshStackEnd);
  r->meshStack = r->meshStackEnd = r->refStack = NULL;
  r->evaluated = r->evaluatedRef = r->evaluatedEnd = NULL;
}

void MeshRenderRecordFreeStacksArm(void *r) { MeshRenderRecordFreeStacks((MeshRenderRecord *)r); }

/* The record's meshes evaluated again from the item's channel (or sampled again). */
void MeshRenderRecordEvaluate(MeshRenderRecord *r) {
  if (!r->texCon) {
    IMESH_FAIL("", "");
    return;
  }
  if ((r->updateFlags.load(std::memory_order_relaxed) & MRRu_DELETED) || !r->item)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const int32_t motion = Motion(r);
  if (motion)
    r->stateFlags.fetch_or(MRR_MOTION, std::memory_order_relaxed);
  else
    r->stateFlags.fetch_and((uint8_t)~MRR_MOTION, std::memory_order_relaxed);
  CineEval *start = TxConGetEvalStart(r->texCon);
  CineEval *end = motion ? TxConGetEvalEnd(r->texCon) : NULL;
  MeshRenderRecordFreeStacks(r);
  CineItem *item = r->item;
  if (CineItemTestType(item, IMESH_TYPE_MESH) || CineItemTestType(item, IMESH_TYPE_MESHINST)) {
    CkptArm1(0, MeshRenderRecordFreeStacksArm, r);
    MeshBinSetContext(item);
    CkptArm0(1, ResetContextArm);
    IMesh_RecordStacks(r, start, end, item);
  } else {
    r->sampledMesh = (Mesh *)TxConSampleMesh(r->texCon, &r->sampledXfrm);
  }
  Mesh *mesh = r->evaluated = MeshRenderRecordMesh(r);
  r->evaluatedRef = IMesh_RefMesh(r);
  r->evaluatedEnd = IMesh_EndMesh(r);
  if (mesh) {
    Mesh *ref = IMesh_RefMesh(r);
    MeshOTValidateItem(ref, item);
    MeshBBValidateItem(mesh, item);
    MeshOTValidateItem(mesh, item);
    PolyTypeValidate(mesh);
  }
  CkptEnd();
  r->updateFlags.fetch_or(MRRu_SHADERS | MRRu_BOUNDS, std::memory_order_relaxed);
  for (uint32_t i = 0; i < r->bins.count; i++)
    MarkBin(BinAt(r, i), SBRf_SEND_GEOMETRY);
}

void MeshRenderRecordValidate(MeshRenderRecord *r) {
  if ((r->updateFlags.load(std::memory_order_relaxed) & MRRu_DELETED) || !r->item)
    return;
  Mesh *mesh = MeshRenderRecordMesh(r);
  if (!mesh)
    return;
  MeshOTValidateItem(IMesh_RefMesh(r), r->item);
  MeshBBValidateItem(mesh, r->item);
  MeshBinPreviewStateValidate(r->item, NULL);
}

/* ---- Transforms --------------------------------------------------------------------------- */

int32_t SameVector(const double *a, const double *b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; /* a NaN differs */
}

/* Exactly equal matrices (no tolerance; a NaN differs). */
int32_t SameMatrix(const Matrix *a, const Matrix *b) {
  for (int i = 0; i < 3; i++)
    if (!SameVector(a->m[i], b->m[i]))
      return 0;
  return 1;
}

/* The transforms of r into the scratch record s (its transform fields only): the
   start evaluation's, and under motion the end's. */
void MeshRenderRecordComputeXfrm(MeshRenderRecord *r, MeshRenderRecord *s, int32_t motion) {
  MatrixIdent(&s->xfrm);
  MatrixIdent(&s->xfrmEnd);
  memset(s->pivot, 0, sizeof s->pivot);
  memset(s->pivotEnd, 0, sizeof s->pivotEnd);
  memset(s->offset, 0, sizeof s->offset);
  memset(s->offsetEnd, 0, sizeof s->offsetEnd);
  CineEval *start = TxConGetEvalStart(r->texCon);
  CineEval *end = motion ? TxConGetEvalEnd(r->texCon) : NULL;
  if (ProxyCinemaIsProxy(CineItemContext(r->item))) {
    XObject object = TxConInstanceObject(r->texCon);
    if (object)
      IMesh_ObjectTransforms(s, object);
  } else if (r->sampledMesh) {
    s->xfrm = s->xfrmEnd = r->sampledXfrm;
  } else {
    IMesh_ItemTransform(start, r->item, &s->xfrm, s->pivot, s->offset);
    if (end) {
      IMesh_ItemTransform(end, r->item, &s->xfrmEnd, s->pivotEnd, s->offsetEnd);
    } else {
      s->xfrmEnd = s->xfrm;
      memcpy(s->pivotEnd, s->pivot, sizeof s->pivot);
      memcpy(s->offsetEnd, s->offset, sizeof s->offset);
    }
  }
}

/* The transforms computed again; bins marked for the events the changes ask for. */
void MeshRenderRecordUpdateXfrm(MeshRenderRecord *r) {
  if (r->meshFlags.load(std::memory_order_relaxed) & MRRm_REPLICA)
    return;
  MeshRenderRecord s; /* the scratch record: only the transform fields are written */
  const int32_t motion = Motion(r);
  MeshRenderRecordComputeXfrm(r, &s, motion);
  const int32_t moved = !SameVector(s.pivot, r->pivot) || !SameVector(s.pivotEnd, r->pivotEnd) ||
                        !SameMatrix(&s.xfrm, &r->xfrm) ||
                        !SameMatrix(&s.xfrmEnd, &r->xfrmEnd);
  const int32_t offset = !SameVector(s.offset, r->offset) || !SameVector(s.offsetEnd, r->offsetEnd);
  if (moved) {
    r->xfrm = s.xfrm, r->xfrmEnd = s.xfrmEnd;
    memcpy(r->pivot, s.pivot, sizeof r->pivot);
    memcpy(r->pivotEnd, s.pivotEnd, sizeof r->pivotEnd);
  }
  if (offset) {
    memcpy(r->offset, s.offset, sizeof r->offset);
    memcpy(r->offsetEnd, s.offsetEnd, sizeof r->offsetEnd);
  }
  if (motion)
    r->stateFlags.fetch_or(MRR_MOTION, std::memory_order_relaxed);
  else
    r->stateFlags.fetch_and((uint8_t)~MRR_MOTION, std::memory_order_relaxed);
  if (!moved && !offset)
    return;
  /* The emitted positions carry the offset: an offset change alone is new geometry and boxes. */
  r->updateFlags.fetch_or(MRRu_BOUNDS, std::memory_order_relaxed);
  for (uint32_t i = 0; i < r->bins.count; i++)
    MarkBin(BinAt(r, i), (uint8_t)((moved ? SBRf_SEND_XFRM : 0) | (offset ? SBRf_SEND_GEOMETRY : 0)));
}

/* ---- Dissolve and shaders ----------------------------------------------------------------- */

void MeshRenderRecordUpdateDissolve(MeshRenderRecord *r) {
  const double d = IMesh_ItemDissolve(TxConGetEvalStart(r->texCon), r->item);
  if (r->rendered && d != 1.0)
    r->stateFlags.fetch_or(MRR_SHOWSSURFACE, std::memory_order_relaxed);
  else
    r->stateFlags.fetch_and((uint8_t)~MRR_SHOWSSURFACE, std::memory_order_relaxed);
  if ((float)d != r->dissolve) {
    for (uint32_t i = 0; i < r->bins.count; i++)
      ReleaseBinShaders(r, BinAt(r, i));
    r->updateFlags.fetch_or(MRRu_SHADERS, std::memory_order_relaxed);
  }
  r->dissolve = (float)d;
}

/* Every shader-dirty bin record's shaders looked up again. */
void MeshRenderRecordRelookupShaders(MeshRenderRecord *r) {
  if (!r->rendered && r->instanceCount < 1)
    return;
  for (uint32_t i = 0; i < r->bins.count; i++) {
    SurfaceBinRecord *b = BinAt(r, i);
    if (!(BinFlags(b) & SBRf_SHADER))
      continue;
    XObject s = TxConLookupShader(r->texCon, r->item, b->meshBin, (int32_t)b->shaderType,
                                  (int32_t)b->layerIndex, r->dissolve);
    if (!s || !b->shader)
      IMESH_FAIL("", "");
    /* Without a new shader the element keeps the one it has. */
    if (s && s != b->shader) {
      XObjectAddRef(s);
      if (b->shader)
        XObjectRelease(b->shader);
      b->shader = s;
      if (b->element)
        TableauEltSetShader(b->element, s);
    }
    for (uint32_t k = 0; k < r->instances.count; k++) {
      MeshInstanceRecord *m = InstAt(r, k);
      if (!m->shaders || b->binIndex >= r->binCount)
        continue;
      XObject t = TxConLookupShader(r->texCon, m->item, b->meshBin, (int32_t)b->shaderType,
                                    (int32_t)b->layerIndex, m->dissolve);
      if (t)
        XObjectAddRef(t);
      if (m->shaders[b->binIndex])
        XObjectRelease(m->shaders[b->binIndex]);
      m->shaders[b->binIndex] = t;
      if (m->tableauInsts && m->tableauInsts[b->binIndex])
        TableauInstSetShader(m->tableauInsts[b->binIndex], t);
    }
    if (BinFlags(b) & SBRf_FUR)
      SurfaceBinReadFur(b);
    MarkBin(b, SBRf_SEND_SHADER);
  }
}

}  // namespace

/* ---- Queueing and the update ------------------------------------------------------------------ */

/* MeshRenderRecordQueueUpdate (Tableau, record): one update of the record queued; nothing when
** one is queued already (it sees the flags set since). */
void MeshRenderRecordQueueUpdate(Tableau *t, MeshRenderRecord *r) {
  if (r->updateFlags.fetch_or(MRRu_QUEUED, std::memory_order_relaxed) & MRRu_QUEUED)
    return;
  TableauUpdateElements(t, MeshRenderRecordUpdate, MeshRenderRecordUpdateDone, r, 0);
}

/*
** MeshRenderRecordUpdate (Tableau, record): the queued work of the record,
** in order: the meshes evaluated again (or validated again), transforms,
** fur and displacement marks, dissolve, shaders, boxes; then per bin
** element the vertex data dropped when asked and events 3, 2 and 4 as the
** bin's marks say.  Raises.
*/
void MeshRenderRecordUpdate(Tableau *t, void *data) {
  MeshRenderRecord *r = (MeshRenderRecord *)data;
  if (!r->texCon)
    return;
  const uint8_t mesh = r->meshFlags.load(std::memory_order_relaxed);
  if (mesh & MRRm_REEVALUATE)
    MeshRenderRecordEvaluate(r);
  else if (mesh & MRRm_REVALIDATE)
    MeshRenderRecordValidate(r);
  if (mesh & MRRm_RETRANSFORM)
    MeshRenderRecordUpdateXfrm(r);
  uint8_t update = r->updateFlags.load(std::memory_order_relaxed);
  const uint8_t dirty[2][2] = {{MRRu_FURCHANGED, SBRf_FUR}, {MRRu_DISPLACEMENT, SBRf_DISPLACEMENT}};
  for (const auto &d : dirty) {
    if (!(update & d[0]))
      continue;
    for (uint32_t i = 0; i < r->bins.count; i++)
      if (BinFlags(BinAt(r, i)) & d[1])
        MarkBin(BinAt(r, i), SBRf_SHADER | SBRf_SEND_GEOMETRY);
    r->updateFlags.fetch_or(MRRu_SHADERS | MRRu_BOUNDS, std::memory_order_relaxed);
  }
  if (r->updateFlags.load(std::memory_order_relaxed) & MRRu_DISSOLVE)
    MeshRenderRecordUpdateDissolve(r);
  update = r->updateFlags.load(std::memory_order_relaxed);
  if ((update & MRRu_SHADERS) || (mesh & MRRm_DROPVERTEX))
    MeshRenderRecordRelookupShaders(r);
  if (update & MRRu_BOUNDS) {
    r->binCount = 0;
    IMesh_BinBoxes(r, 0, 1);
  }
  for (uint32_t i = 0; i < r->bins.count; i++) {
    SurfaceBinRecord *b = BinAt(r, i);
    if (!b->element)
      continue;
    if (mesh & MRRm_DROPVERTEX) {
      if (b->vertexObject)
        XObjectRelease(b->vertexObject);
      b->vertexObject = NULL;
      TableauEltFreeVertex(b->element);
      MarkBin(b, SBRf_SEND_SHADER | SBRf_SEND_GEOMETRY);
    }
    const uint8_t f = BinFlags(b);
    if (f & SBRf_SEND_XFRM)
      TableauEltEvent(t, b->element, TBXe_XFRM);
    if (f & SBRf_SEND_GEOMETRY)
      TableauEltEvent(t, b->element, TBXe_GEOMETRY);
    if (f & SBRf_SEND_SHADER)
      TableauEltEvent(t, b->element, TBXe_SHADERS);
  }
}

/* MeshRenderRecordUpdateDone (record): the pending marks cleared (the lasting bits stay). */
void MeshRenderRecordUpdateDone(void *data) {
  MeshRenderRecord *r = (MeshRenderRecord *)data;
  r->meshFlags.fetch_and(MRRm_REPLICA | MRRm_HASGUIDES | MRRm_SLICESMADE, std::memory_order_relaxed);
  for (uint32_t i = 0; i < r->bins.count; i++)
    BinAt(r, i)->binFlags.fetch_and(SBRf_DELETED, std::memory_order_relaxed);
  r->updateFlags.fetch_and(MRRu_DELETED, std::memory_order_relaxed);
}

/* ---- Instance records ------------------------------------------------------------------------- */

/*
** MeshInstanceRecordUpdate (Tableau, instance record): a changed transform
** stored, the record's world box grown by it and event 2 sent for the
** instance in every bin; a changed dissolve releases the record's shaders
** and queues the record.  Raises.
*/
void MeshInstanceRecordUpdate(Tableau *t, void *data) {
  MeshInstanceRecord *m = (MeshInstanceRecord *)data;
  MeshRenderRecord *r = m->record;
  if (!r)
    return;
  const uint8_t f = m->instFlags.load(std::memory_order_relaxed);
  if ((f & MIRf_XFRM) && m->object) {
    double p[2][3];
    Matrix rot[2];
    for (int32_t k = 0; k < 2; k++)
      CkptMethodThrow(TBX_CALL(TBXINST, TbxInst, m->object, Transform)(m->object, k, p[k], &rot[k]));
    int32_t same = 1;
    for (int32_t k = 0; k < 2 && same; k++)
      same = SameVector(p[k], m->positions[k]) && SameMatrix(&rot[k], &m->rotations[k]);
    if (!same) {
      for (int32_t k = 0; k < 2; k++) {
        memcpy(m->positions[k], p[k], sizeof p[k]);
        m->rotations[k] = rot[k];
        BBox w;
        IMesh_WorldBox(&r->localBox, &rot[k], p[k], &w);
        BBoxUnifon(&r->worldBox, &w);
      }
      BBoxSetExtent(&r->worldBox);
      for (uint32_t i = 0; m->tableauInsts && i < r->binCount; i++)
        if (m->tableauInsts[i])
          TableauInstEvent(t, m->tableauInsts[i], TBXe_INST_XFRM);
    }
  }
  if ((f & MIRf_DISSOLVE) && m->item && r->texCon) {
    const double d = CineEvalChannel(TxConGetEvalStart(r->texCon), m->item, IMESH_CHAN_DISSOLVE);
    if ((float)d != (float)m->dissolve) {
      for (uint32_t i = 0; i < r->bins.count; i++)
        ReleaseBinShaders(r, BinAt(r, i));
      m->dissolve = (float)d;
      r->updateFlags.fetch_or(MRRu_SHADERS, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    }
  }
}

void MeshInstanceRecordUpdateDone(void *data) {
  ((MeshInstanceRecord *)data)
      ->instFlags.fetch_and((uint8_t)~(MIRf_XFRM | MIRf_DISSOLVE | MIRf_QUEUED), std::memory_order_relaxed);
}

namespace {

/* The first instance record of item in r without bit gets it; queued once. */
void MarkInstance(Tableau *t, MeshRenderRecord *r, CineItem *item, uint8_t bit) {
  for (uint32_t i = 0; i < r->instances.count; i++) {
    MeshInstanceRecord *m = InstAt(r, i);
    if (m->item != item || (m->instFlags.load(std::memory_order_relaxed) & bit))
      continue;
    if (!(m->instFlags.fetch_or(bit, std::memory_order_relaxed) & MIRf_QUEUED)) {
      m->instFlags.fetch_or(MIRf_QUEUED, std::memory_order_relaxed);
      TableauUpdateElements(t, MeshInstanceRecordUpdate, MeshInstanceRecordUpdateDone, m, 0);
    }
    return;
  }
}

}  // namespace

/* ---- New mesh bins -------------------------------------------------------------------------------- */

namespace {

struct NewBin {
  MeshRenderRecord *record;
  MeshBin *bin;
};

void FreeNewBin(void *data) { FreeHeap(data, sizeof(NewBin)); }

/* The bin records of a mesh bin added to the record's mesh, with their boxes, instance entries
** and, on an expanded record, their elements. */
void MeshRenderRecordAddBin(Tableau *t, void *data) {
  NewBin *q = (NewBin *)data;
  MeshRenderRecord *r = q->record;
  if (!r->texCon || !r->item) {
    IMESH_FAIL("", "");
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* The meshes as the update's evaluation makes them, without its marks. */
  const uint8_t before = r->updateFlags.load(std::memory_order_relaxed);
  MeshRenderRecordEvaluate(r);
  r->updateFlags.store(before, std::memory_order_relaxed);
  for (uint32_t i = 0; i < r->bins.count; i++)
    BinAt(r, i)->binFlags.fetch_and((uint8_t)~SBRf_SEND_GEOMETRY, std::memory_order_relaxed);
  const uint32_t first = r->bins.count, oldCount = r->binCount;
  MeshBinSetContext(r->item);
  CkptArm0(1, ResetContextArm);
  MeshBinBuildRecords(r, q->bin);
  TableauScanItem(t, r->item);
  r->binCount = oldCount;
  IMesh_BinBoxes(r, first, 0);
  /* Every instance record's arrays grow to the new count, the old entries kept. */
  for (uint32_t k = 0; r->binCount > oldCount && k < r->instances.count; k++) {
    MeshInstanceRecord *m = InstAt(r, k);
    XObject *shaders = (XObject *)StdAlloc(r->binCount * sizeof(XObject));
    TableauInst **insts = (TableauInst **)StdAlloc(r->binCount * sizeof(TableauInst *));
    if (oldCount) {
      memcpy(shaders, m->shaders, oldCount * sizeof(XObject));
      memcpy(insts, m->tableauInsts, oldCount * sizeof(TableauInst *));
      FreeHeap(m->shaders, oldCount * sizeof(XObject));
      FreeHeap(m->tableauInsts, oldCount * sizeof(TableauInst *));
    }
    m->shaders = shaders;
    m->tableauInsts = insts;
  }
  if (r->stateFlags.load(std::memory_order_relaxed) & MRR_EXPANDED) {
    const int32_t shows = (r->stateFlags.load(std::memory_order_relaxed) & MRR_SHOWSSURFACE) != 0;
    for (uint32_t i = first; i < r->bins.count; i++) {
      SurfaceBinRecord *b = BinAt(r, i);
      for (uint32_t k = 0; k < r->instances.count; k++) {
        MeshInstanceRecord *m = InstAt(r, k);
        XObject s = TxConLookupShader(r->texCon, m->item, b->meshBin, (int32_t)b->shaderType,
                                      (int32_t)b->layerIndex, m->dissolve);
        if (!s && !shows)
          s = b->shader;
        m->shaders[b->binIndex] = s ? XObjectAddRef(s) : NULL;
      }
      MeshBinAddElements(t, b);
    }
  }
  CkptEnd();
}

}  // namespace

/* MeshRenderRecordQueueNewBin (Tableau, record, mesh bin): the bin's records made at the next
** update (and queued, with the record's re-evaluation).  Raises 0x80000002. */
void MeshRenderRecordQueueNewBin(Tableau *t, MeshRenderRecord *r, MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  NewBin *q = (NewBin *)StdAlloc(sizeof *q);
  CkptArm1(0, FreeNewBin, q);
  q->record = r;
  q->bin = bin;
  TableauUpdateElements(t, MeshRenderRecordAddBin, FreeNewBin, q, 0);
  CkptEnd();
  r->meshFlags.fetch_or(MRRm_REEVALUATE, std::memory_order_relaxed);
  MeshRenderRecordQueueUpdate(t, r);
}

/* ---- The listeners ---------------------------------------------------------------------------------- */

/*
** RenderMeshTableauEvent (listener, port, event, data): on the Tableau's
** port.  A flush of the proxy list clears the Tableau's render-mesh map;
** a channel change marks the record of the item (a transform item stands
** for its root item): its transform, dissolve or mesh; curve settings and
** particle values, the mesh of an item with fur guides, and fur materials
** rebuild the Tableau; an instance item's transform or dissolve marks its
** instance record.
*/
void RenderMeshItemChange(Tableau *t, CineItem *item, int32_t channel);

void RenderMeshTableauEvent(void *listener, void *, uint32_t event, uint64_t data) {
  Tableau *t = RenderMeshListenerTableau(listener);
  if (!t || !data)
    return;
  if (event == TABLEAUe_KIND) {
    if (*(const int32_t *)(uintptr_t)data == TABLEAU_PROXY && gIMesh.map)
      TableauMapClear(gIMesh.map, t);
    return;
  }
  if (event != TABLEAUe_CHANNEL)
    return;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  RenderMeshItemChange(t, (CineItem *)rec->object, rec->code);
}

/* A channel change of an item seen by the Tableau t: what it marks and queues. */
void RenderMeshItemChange(Tableau *t, CineItem *item, int32_t channel) {
  while (item && CineItemTestType(item, IMESH_TYPE_XFRM)) {
    if (channel >= 12)
      return;
    item = XfrmRootItem(item);
    channel = -1;
  }
  if (!item)
    return;
  if (CineItemTestType(item, IMESH_TYPE_MESH)) {
    MeshRenderRecord *r = RecordOf(t, item);
    if (channel == IMESH_CHAN_PARTICLE || (channel >= IMESH_CHAN_CURVES && channel <= IMESH_CHAN_END)) {
      TableauUpdateAll(t);
    } else if (!r) {
    } else if (channel < 12) {
      r->meshFlags.fetch_or(MRRm_RETRANSFORM, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    } else if (channel == IMESH_CHAN_DISSOLVE) {
      r->updateFlags.fetch_or(MRRu_DISSOLVE, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    } else if (channel == IMESH_CHAN_MESH) {
      if (r->meshFlags.load(std::memory_order_relaxed) & MRRm_HASGUIDES) {
        TableauUpdateAll(t);
      } else {
        r->meshFlags.fetch_or(MRRm_REEVALUATE, std::memory_order_relaxed);
        MeshRenderRecordQueueUpdate(t, r);
      }
    }
    return;
  }
  if (CineItemTestType(item, IMESH_TYPE_MESHINST)) {
    CineItem *root = CineItemRootSource(item);
    if (!root || !CineItemTestType(root, IMESH_TYPE_MESH))
      return;
    if (channel == IMESH_CHAN_PARTICLE) {
      TableauUpdateAll(t);
      return;
    }
    MeshRenderRecord *r = RecordOf(t, root);
    if (r && channel < 12)
      MarkInstance(t, r, item, MIRf_XFRM);
    else if (r && channel == IMESH_CHAN_DISSOLVE)
      MarkInstance(t, r, item, MIRf_DISSOLVE);
    return;
  }
  if (CineItemTestType(item, IMESH_TYPE_TLAYER)) {
    const int32_t fur = CineLookupType("furMaterial");
    if (fur > 0 && CineItemTestType(item, fur))
      TableauUpdateAll(t);
  }
}

namespace {

struct BinEvent {
  Tableau *tableau;
  MeshBin *bin;
  uint32_t event;
};

/* One mesh-bin event applied to the record of item. */
void RenderMeshBinEventForItem(const BinEvent *e, CineItem *item) {
  Tableau *t = e->tableau;
  MeshRenderRecord *r = RecordOf(t, item);
  if (!r)
    return;
  if (e->event == 0) {
    MeshRenderRecordQueueNewBin(t, r, e->bin);
    return;
  }
  int32_t any = 0;
  if (e->event == 1) {
    for (uint32_t i = 0; i < r->bins.count; i++)
      if (BinAt(r, i)->meshBin == e->bin)
        MarkBin(BinAt(r, i), SBRf_DELETED), any = 1;
    if (any)
      TableauUpdateAll(t);
    return;
  }
  const uint32_t bits = e->event;
  if (bits & 0x80000000u)
    return; /* for the viewport's display only */
  /* Marks the bin's records lacking test (fur records only with furOnly) with mark. */
  auto mark = [&](uint8_t test, uint8_t bit, int32_t furOnly) {
    int32_t marked = 0;
    for (uint32_t i = 0; i < r->bins.count; i++) {
      SurfaceBinRecord *b = BinAt(r, i);
      if (b->meshBin != e->bin || (BinFlags(b) & test) || (furOnly && b->shaderType != 2))
        continue;
      ReleaseBinShaders(r, b);
      MarkBin(b, bit);
      marked = 1;
    }
    return marked;
  };
  if (bits & 0x300) { /* shading or texture coordinates */
    if (mark(SBRf_SHADER, SBRf_SHADER, 0)) {
      r->updateFlags.fetch_or(MRRu_SHADERS, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    }
  }
  if (bits & 0x400) { /* displacement */
    if (mark(SBRf_FUR, SBRf_DISPLACEMENT, 0)) {
      r->updateFlags.fetch_or(MRRu_DISPLACEMENT, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    }
  }
  if (bits & 0x1000) { /* fur */
    int32_t furRecords = 0;
    for (uint32_t i = 0; i < r->bins.count; i++)
      furRecords |= BinAt(r, i)->meshBin == e->bin && BinAt(r, i)->shaderType == 2;
    const int32_t marked = mark(SBRf_FUR, SBRf_FUR, 1);
    if (!furRecords) {
      r->updateFlags.fetch_or(MRRu_FURCHANGED, std::memory_order_relaxed);
      TableauUpdateAll(t);
      return;
    }
    if (marked) {
      r->updateFlags.fetch_or(MRRu_FURCHANGED, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    }
  }
  if (bits & 0x800) { /* vertex maps */
    r->meshFlags.fetch_or(MRRm_REEVALUATE | MRRm_DROPVERTEX, std::memory_order_relaxed);
    if (mark(SBRf_SHADER, SBRf_SHADER, 0)) {
      r->updateFlags.fetch_or(MRRu_SHADERS, std::memory_order_relaxed);
      MeshRenderRecordQueueUpdate(t, r);
    }
  }
  if (bits & 0x2000) { /* smoothing */
    r->meshFlags.fetch_or(MRRm_REEVALUATE, std::memory_order_relaxed);
    MeshRenderRecordQueueUpdate(t, r);
  }
}

int32_t RefItemVisit(void *data, CineItem *item) {
  if (item && CineItemTestType(item, IMESH_TYPE_MESH))
    RenderMeshBinEventForItem((const BinEvent *)data, item);
  return 0;
}

}  // namespace

/*
** RenderMeshBinEvent (listener, port, event, mesh bin): on "mbinPort".
** Events 2 and 3 announce an update; 0 queues the records of an added bin,
** 1 marks a removed bin's records deleted and rebuilds the Tableau, other
** events are masks of update bits (shading, texture coordinates,
** displacement, fur, vertex maps, smoothing).  A bin of an item standing
** for a referenced scene's item acts on the items the scene's
** cross-references map it to.
*/
void RenderMeshBinEvent(void *listener, void *, uint32_t event, uint64_t data) {
  Tableau *t = RenderMeshListenerTableau(listener);
  MeshBin *bin = (MeshBin *)(uintptr_t)data;
  if (!t || !bin)
    return;
  if (event == 2 || event == 3) {
    TableauUpdateElements(t, NULL, NULL, NULL, 0);
    return;
  }
  if ((event & 0xFFFF) == 0 && event > 1)
    return;
  CineItem *item = MeshBinGetItem(bin);
  if (!item || !CineItemTestType(item, IMESH_TYPE_MESH))
    return;
  BinEvent e = {t, bin, event};
  if (CineItemReference(item))
    MeshBinEnumerateRefItems(bin, RefItemVisit, &e);
  else
    RenderMeshBinEventForItem(&e, item);
}

/* RenderMeshSceneEvent (listener, port, event, data): on "cinema-db"; an item being deleted
** (0x12003, the item in the data's second word) marks its record deleted. */
void RenderMeshSceneEvent(void *listener, void *, uint32_t event, uint64_t data) {
  Tableau *t = RenderMeshListenerTableau(listener);
  if (!t || event != 0x12003 || !data)
    return;
  MeshRenderRecord *r = RecordOf(t, (CineItem *)((void *const *)(uintptr_t)data)[1]);
  if (r)
    r->updateFlags.fetch_or(MRRu_DELETED, std::memory_order_relaxed);
}

/*
** RenderMeshMeshEvent (listener, port, event, mesh): on "meshes"; a change
** of an expanded record's managed mesh item's mesh: a settings notice asks
** for validation, a vertex-map change for dropping vertex data, any other
** for re-evaluation; with fur guides the Tableau is rebuilt instead.
*/
void RenderMeshMeshEvent(void *listener, void *, uint32_t event, uint64_t data) {
  Tableau *t = RenderMeshListenerTableau(listener);
  Mesh *mesh = (Mesh *)(uintptr_t)data;
  if (!t || !mesh || !(event & 0x140E0Bu) || MeshIsTemp(mesh))
    return;
  CineItem *item = (CineItem *)MeshGetUndoContext(mesh);
  if (!item || !XtraItemIsManaged(item) || !CineItemTestType(item, IMESH_TYPE_MESH))
    return;
  MeshRenderRecord *r = RecordOf(t, item);
  if (!r || !(r->stateFlags.load(std::memory_order_relaxed) & MRR_EXPANDED))
    return;
  if (r->meshFlags.load(std::memory_order_relaxed) & MRRm_HASGUIDES) {
    TableauUpdateAll(t);
  } else if (event == 0x140000u) {
    MeshMetaLock(mesh);
    r->meshFlags.fetch_or(MRRm_REVALIDATE, std::memory_order_relaxed);
    MeshMetaUnlock(mesh);
    MeshRenderRecordQueueUpdate(t, r);
  } else if (event & 0x808u) {
    r->meshFlags.fetch_or(MRRm_DROPVERTEX, std::memory_order_relaxed);
    MeshRenderRecordQueueUpdate(t, r);
  } else {
    r->meshFlags.fetch_or(MRRm_REEVALUATE, std::memory_order_relaxed);
    MeshRenderRecordQueueUpdate(t, r);
  }
}
