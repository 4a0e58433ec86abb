/*
** The shader of a mesh item's proxy element ("proxy.shader") and its slice
** ("proxy.slice"): one shader standing for every bin's shader, answering
** for the packets "displace", "sample.bump" and "fur" the largest values
** over the bins, so that the render geometry cache can bound what the
** bins' displacement, bump and fur may reach before it expands the proxy.
**
** Also the attach callbacks of the "mesh" and "meshInst" packages, which
** make the items' surface items ("meshSurf.item", "surfItem.instance").
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>

#include "imesh/imeshint.h"
#include "talmor/item.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

namespace {

MeshRenderRecord *RecordOf(XObject self) { return (MeshRenderRecord *)XObjectCastTrans(self); }

/* ---- "proxy.shader" ---------------------------------------------------------------------- */

KxResult PS_SetupLayers(XObject self, void *a, void *b) {
  MeshRenderRecord *r = RecordOf(self);
  for (uint32_t i = 0; i < r->bins.count; i++) {
    XObject shader = ((SurfaceBinRecord *)r->bins.elements[i])->shader;
    if (!shader)
      continue;
    const KxResult result = TBX_CALL(TBXSHADER, TbxShader, shader, SetupLayers)(shader, a, b);
    if (KX_FAILED(result) && result != KXe_NOTIMPL)
      return result;
  }
  return 0;
}

/* The bins' slices for the proxy vector type, made once per record.  Raises. */
void MakeBinSlices(MeshRenderRecord *r, void *context) {
  if (r->meshFlags.fetch_or(MRRm_SLICESMADE, std::memory_order_acq_rel) & MRRm_SLICESMADE)
    return;
  for (uint32_t i = 0; i < r->bins.count; i++) {
    SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[i];
    if (!b->shader || b->slice)
      continue;
    XObject made = NULL;
    const KxResult result =
        TBX_CALL(TBXSHADER, TbxShader, b->shader, Slice)(b->shader, gIMesh.proxyType, context, &made);
    if (KX_FAILED(result) || !made)
      continue;
    b->slice = XObjectQuery(made, gIMesh.sliceIID);
    XObjectRelease(made);
  }
}

KxResult PS_Slice(XObject self, XObject type, void *context, XObject *slice) {
  MeshRenderRecord *r = RecordOf(self);
  *slice = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MakeBinSlices(r, context);
  KxResult result = (KxResult)0x80000017u;
  if (type && gIMesh.proxyType && VTypeIntersect(type, gIMesh.proxyType, 0)) {
    *slice = XObjectAllocate("proxy.slice", r, gIMesh.sliceIID);
    if (!*slice)
      CkptRecover(KXe_OUTOFMEMORY);
    result = 0;
  }
  CkptEnd();
  return result;
}

#define SHADER_ENTRY_(s, n, r, p) (XCOMMethod)PS_##n,
XCOMMethod gShaderMethods[TABLEAUSHADER_SLOTS] = {NULL, NULL, NULL,
                                                  TABLEAUSHADER_METHODS(SHADER_ENTRY_)};
#undef SHADER_ENTRY_

/* The vector-type query of the proxy shader answers the record's vector type. */
XObject ShaderContainer(void *data, const GUID *iid, XObject) {
  MeshRenderRecord *r = (MeshRenderRecord *)data;
  if (!r || !r->vectorType || !gIMesh.vtypeIID || GUIDCompare(iid, gIMesh.vtypeIID) != 0)
    return NULL;
  return XObjectQuery(r->vectorType, iid);
}

/* ---- "proxy.slice" ----------------------------------------------------------------------- */

/* The words of the three packets the proxy answers for. */
enum { DISPLACE_WORDS = 11, BUMP_WORDS = 22, FUR_WORDS = 116 };

void MaxFloat(uint32_t *into, const uint32_t *from, int word) {
  float a, b;
  memcpy(&a, into + word, 4);
  memcpy(&b, from + word, 4);
  if (b > a)
    memcpy(into + word, &b, 4);
}
void MaxInt(uint32_t *into, const uint32_t *from, int word) {
  if ((int32_t)from[word] > (int32_t)into[word])
    into[word] = from[word];
}

KxResult SL_Evaluate(XObject self, GV *sample) {
  MeshRenderRecord *r = RecordOf(self);
  uint32_t *displace = (uint32_t *)SVDisplace(sample), *bump = (uint32_t *)SVBumpPacket(sample);
  uint32_t *fur = (uint32_t *)SVFurParms(sample);
  uint32_t keepD[DISPLACE_WORDS] = {0}, keepB[BUMP_WORDS] = {0}, keepF[FUR_WORDS] = {0};
  if (displace)
    memcpy(keepD, displace, sizeof keepD);
  if (bump)
    memcpy(keepB, bump, sizeof keepB);
  if (fur)
    memcpy(keepF, fur, sizeof keepF);
  for (uint32_t i = 0; i < r->bins.count; i++) {
    XObject slice = ((SurfaceBinRecord *)r->bins.elements[i])->slice;
    if (!slice)
      continue;
    if (bump)
      bump[18] = bump[19] = 0;
    if (KX_FAILED(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample)))
      continue;
    if (displace) {
      MaxFloat(keepD, displace, 6);
      MaxFloat(keepD, displace, 7);
      MaxInt(keepD, displace, 9);
    }
    if (bump) {
      MaxInt(keepB, bump, 18);
      MaxInt(keepB, bump, 19);
    }
    if (fur) {
      for (int w : {0, 1, 2, 18, 25, 55, 108})
        MaxFloat(keepF, fur, w);
      MaxInt(keepF, fur, 110);
    }
  }
  if (displace) {
    float a, b;
    memcpy(&a, keepD + 6, 4);
    memcpy(&b, keepD + 7, 4);
    const float m = a > b ? a : b;
    memcpy(keepD + 6, &m, 4);
    memcpy(keepD + 7, &m, 4);
    memcpy(displace, keepD, sizeof keepD);
  }
  if (bump)
    memcpy(bump, keepB, sizeof keepB);
  if (fur)
    memcpy(fur, keepF, sizeof keepF);
  return 0;
}

#define SLICE_ENTRY_(s, n, r, p) (XCOMMethod)SL_##n,
XCOMMethod gSliceMethods[LSHADERSLICE_SLOTS] = {NULL, NULL, NULL,
                                                LSHADERSLICE_METHODS(SLICE_ENTRY_)};
#undef SLICE_ENTRY_

/* ---- The surface items of mesh and instance items ----------------------------------------- */

XObject MeshSurfaceItem(CineItem *item) {
  return XObjectAllocate("meshSurf.item", item, gIMesh.viewItemIID);
}
XObject InstanceSurfaceItem(CineItem *item) {
  return XObjectAllocate("surfItem.instance", item, gIMesh.viewItemIID);
}
int32_t TestSurfaceItem(void *, const GUID *iid) {
  return iid && gIMesh.viewItemIID && GUIDCompare(iid, gIMesh.viewItemIID) == 0;
}

}  // namespace

/* IMesh_DefineShaderObjects: "proxy.shader" and "proxy.slice".  Raises. */
void IMesh_DefineShaderObjects(void) {
  XCOMDefineObject("proxy.shader", NULL);
  XCOMAddInterface("proxy.shader", gIMesh.shaderIID, gShaderMethods);
  XCOMSetContainer2("proxy.shader", ShaderContainer);
  XCOMDefineObject("proxy.slice", NULL);
  XCOMAddInterface("proxy.slice", gIMesh.sliceIID, gSliceMethods);
}

/* IMesh_AttachSurfaceItems: see imeshint.h.  Raises. */
void IMesh_AttachSurfaceItems(void) {
  CinePackageAttachFunc("mesh", MeshSurfaceItem, TestSurfaceItem);
  CinePackageAttachFunc("meshInst", InstanceSurfaceItem, TestSurfaceItem);
}

/* IMesh_ProxyShaderAllocate: the proxy element's shader over the record (one reference).
** Raises. */
XObject IMesh_ProxyShaderAllocate(MeshRenderRecord *record) {
  XObject shader = XObjectAllocate("proxy.shader", record, gIMesh.shaderIID);
  if (!shader)
    CkptRecover(KXe_OUTOFMEMORY);
  return shader;
}
