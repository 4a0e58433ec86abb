/*
** Fur layers of mesh bins: a mesh bin whose shader tree runs an enabled fur
** layer gets one fur record (shader type 2, the layer's index, mode 1) per
** layer that grows fur of a length above 0.  The layers are counted and
** read by evaluating the bin's fur shader on one sample vector: its
** "groupLayer" packet counts the layers, and for each layer its "fur"
** packet tells whether it grows fur (word 110 and a length, float word 1,
** above 0), whether it replaces the surface (word 40), whether it grows
** from guides (word 56) and its fur properties (words 58, 100 and 111,
** the vector map's name at byte 344).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "imesh/imeshint.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

namespace {

/* Packet words, counted in 32-bit words from the start of each packet. */
enum {
  FUR_LENGTH = 1, FUR_REPLACES = 40, FUR_GUIDES = 56, FUR_PROPS = 58, FUR_VECTOR = 100,
  FUR_RESET1 = 108, FUR_GROWS = 110, FUR_TAGS = 111, FUR_ONE = 113
};
#define FUR_VECTORNAME_BYTE 344
#define FUR_PACKET_BYTES 464

void DestroyVectorArm(void *v) { GVDestroy((GV *)v); }
void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

uint32_t *Words(void *packet) { return (uint32_t *)packet; }

/* A vector type of the category "sample" holding one packet written.  Raises. */
XObject TypeWith(const char *packet) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, type);
  VTypeAddPacket(type, packet, 1);
  return type;
}

/* Evaluates the shader's slice for the type on the vector; 1 when it could be sliced.  Raises. */
int32_t Run(XObject shader, XObject type, GV *sample) {
  XObject slice = NULL;
  if (KX_FAILED(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, NULL, &slice)) || !slice)
    return 0;
  CkptArm1(1, ReleaseArm, slice);
  KxResult r = TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample);
  if (KX_FAILED(r))
    CkptRecover(r);
  return 1;
}

/* The fur record of one layer, when it grows fur.  Raises. */
void FurLayer(MeshRenderRecord *r, MeshBin *bin, GV *sample, int32_t layer, int32_t hasCurves,
              int32_t *replaces) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  uint32_t *fur = Words(SVFurParms(sample));
  uint32_t *type = Words(SVShaderType(sample));
  fur[FUR_RESET1] = 0;
  fur[FUR_GROWS] = 0;
  fur[FUR_ONE] = 1;
  type[0] = 2;
  type[2] = (uint32_t)layer;
  XObject shader = TxConLookupShader(r->texCon, r->item, bin, 2, layer, r->dissolve);
  if (!shader) {
    CkptEnd();
    return;
  }
  LShaderDump(shader);
  Run(shader, TypeWith("fur"), sample);
  float length;
  memcpy(&length, &fur[FUR_LENGTH], sizeof length);
  if (fur[FUR_GROWS] && length > 0.0f) {
    SurfaceBinRecord *b = SurfaceBinRecordCreate(r, bin, shader);
    b->shaderType = 2;
    b->layerIndex = (uint32_t)layer;
    b->mode = 1;
    uint32_t state = 0;
    if (fur[FUR_PROPS])
      state |= SBR_FURPROPS;
    if (fur[FUR_VECTOR]) {
      state |= SBR_VECTORDISP;
      const char *name = (const char *)fur + FUR_VECTORNAME_BYTE;
      const size_t n = strnlen(name, FUR_PACKET_BYTES - FUR_VECTORNAME_BYTE - 1);
      b->vectorMapName = (char *)StdAlloc(n + 1);
      memcpy(b->vectorMapName, name, n);
      b->vectorMapName[n] = 0;
    }
    if (fur[FUR_TAGS])
      state |= SBR_FURTAGS;
    b->binState.fetch_or(state, std::memory_order_relaxed);
    if (fur[FUR_REPLACES])
      *replaces = 1;
    if (fur[FUR_GUIDES]) {
      b->guideElement = FurGuideElementCreate(r, bin, shader, fur, layer, hasCurves);
      if (b->guideElement) {
        r->meshFlags.fetch_or(MRRm_HASGUIDES, std::memory_order_relaxed);
        r->curveStart = 0.0f;
        r->curveEnd = 1.0f;
      }
    }
  }
  CkptEnd();
}

}  // namespace

/*
** MeshBinBuildFurRecords: appends the fur records of one mesh bin (see
** above); 1 when an enabled layer replaces the surface (no plain record is
** made then), else 0.  Raises.
*/
int32_t MeshBinBuildFurRecords(MeshRenderRecord *r, MeshBin *bin, int32_t hasCurves) {
  if (!MeshBinIsFurry(bin, 1))
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  XObject shader = TxConLookupShader(r->texCon, r->item, bin, 2, 0, r->dissolve);
  GV *sample = GVCreate("sample", RenderSampleVType(), 0);
  if (!sample)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyVectorArm, sample);
  uint32_t *group = Words(SVGroupLayer(sample));
  int32_t layers = 1;
  if (shader) {
    group[0] = 1;
    group[2] = 0;
    group[4] = 0;
    if (Run(shader, TypeWith("sample.mask"), sample))
      layers += (int32_t)group[2];
  }
  group[0] = group[3] = group[4] = 0;
  int32_t replaces = 0;
  for (int32_t i = 0; i < layers; i++)
    FurLayer(r, bin, sample, i, hasCurves, &replaces);
  CkptEnd();
  return replaces;
}

/*
** SurfaceBinReadFur (bin record): the fur state of a fur record read again
** from its shader on one sample vector: the fur bits of binState, the
** vector map's name, and, for fur grown from guides, a guide element when
** the record has none (the Tableau is rebuilt when that changes whether the
** item has guides).  Raises.
*/
void SurfaceBinReadFur(SurfaceBinRecord *b) {
  MeshRenderRecord *r = b->record;
  if (!r || !b->shader)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GV *sample = GVCreate("sample", RenderSampleVType(), 0);
  if (!sample)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyVectorArm, sample);
  b->binState.fetch_and(~(uint32_t)(SBR_FURTAGS | SBR_FURPROPS | SBR_VECTORDISP),
                        std::memory_order_relaxed);
  uint32_t *group = Words(SVGroupLayer(sample));
  uint32_t *fur = Words(SVFurParms(sample));
  uint32_t *type = Words(SVShaderType(sample));
  group[0] = group[3] = group[4] = 0;
  fur[FUR_RESET1] = 0;
  fur[FUR_GROWS] = 0;
  fur[FUR_ONE] = 1;
  type[0] = 2;
  type[2] = b->layerIndex;
  if (Run(b->shader, TypeWith("fur"), sample)) {
    uint32_t state = 0;
    if (fur[FUR_PROPS])
      state |= SBR_FURPROPS;
    if (fur[FUR_VECTOR])
      state |= SBR_VECTORDISP;
    if (fur[FUR_TAGS])
      state |= SBR_FURTAGS;
    b->binState.fetch_or(state, std::memory_order_relaxed);
  }
  if (fur[FUR_GUIDES] && b->meshBin) {
    Mesh *mesh = MeshRenderRecordMesh(r);
    if (mesh)
      MeshSmoothingValidate(mesh, r->item);
    const int32_t had = (r->meshFlags.load(std::memory_order_relaxed) & MRRm_HASGUIDES) != 0;
    if (!b->guideElement)
      b->guideElement = FurGuideElementCreate(r, b->meshBin, b->shader, fur, (int32_t)b->layerIndex,
                                              IMesh_BinHasCurves(r, b->meshBin));
    if (b->guideElement)
      r->meshFlags.fetch_or(MRRm_HASGUIDES, std::memory_order_relaxed);
    Tableau *t = r->texCon ? TxConGetTableau(r->texCon) : NULL;
    if (t && had != (b->guideElement != NULL))
      TableauUpdateAll(t);
  }
  if (fur[FUR_VECTOR]) {
    const char *name = (const char *)fur + FUR_VECTORNAME_BYTE;
    const size_t n = strnlen(name, FUR_PACKET_BYTES - FUR_VECTORNAME_BYTE - 1);
    char *copy = (char *)StdAlloc(n + 1);
    memcpy(copy, name, n);
    copy[n] = 0;
    if (b->vectorMapName)
      FreeHeap(b->vectorMapName, strlen(b->vectorMapName) + 1);
    b->vectorMapName = copy;
  }
  CkptEnd();
}
