/*
** Fur guide elements: a fur layer that grows its fur along guide curves
** takes them either from the mesh bin's own curve polygons (a strand
** record of the bin with the layer's shader) or from a guide item's curve
** polygons selected by one polygon tag, which the guide item's Tableau
** source gives as a surface element; the tag travels to it in a "fur.elt"
** tags object.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>

#include "imesh/imeshint.h"
#include "talmor/ikxitem.h"
#include "talmor/item.h"

namespace {

/* Words and bytes of the "fur" packet read here. */
enum { FUR_OWNCURVES = 57, FUR_TAGTYPE = 64 };
#define FUR_TAGVALUE_BYTE 248
#define FUR_GUIDEITEM_BYTE 264

const uint32_t kTypes[3] = {0x4D415452u /* MATR */, 0x50415254u /* PART */, 0x5049434Bu /* PICK */};

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* ---- "fur.elt" -------------------------------------------------------------------------------- */

/* The data of a "fur.elt" object: the material, part and pick values. */
struct FurTags {
  const char *values[3];
};

FurTags *TagsOf(XObject self) { return (FurTags *)XObjectCastTrans(self); }

KxResult F_Get(XObject self, uint32_t code, const char **text) {
  for (int i = 0; i < 3; i++)
    if (code == kTypes[i]) {
      if (text)
        *text = TagsOf(self)->values[i];
      return 0;
    }
  return KXe_NOTFOUND;
}
KxResult F_Set(XObject, uint32_t, const char *) { return 0; }
KxResult F_Count(XObject, int32_t *count) {
  if (count)
    *count = 3;
  return 0;
}
KxResult F_ByIndex(XObject self, int32_t index, uint32_t *code, const char **text) {
  if (index < 0 || index > 2)
    return (KxResult)0x80000015u;
  if (code)
    *code = kTypes[index];
  if (text)
    *text = TagsOf(self)->values[index];
  return 0;
}

XCOMMethod gFurTagMethods[IKXTAGS_SLOTS] = {NULL, NULL, NULL, (XCOMMethod)F_Get, (XCOMMethod)F_Set,
                                            (XCOMMethod)F_Count, (XCOMMethod)F_ByIndex};

void FurTagsRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(FurTags));
}

/* The Tableau source of the packet's guide item (null: the bin's item), or null. */
XObject GuideSource(const void *fur, MeshBin *bin) {
  CineItem *guide = NULL;
  memcpy(&guide, (const char *)fur + FUR_GUIDEITEM_BYTE, sizeof guide);
  if (!guide)
    guide = MeshBinGetItem(bin);
  return guide ? CineItemInterface(guide, GUIDLookup(TABLEAUITEMQUERY_IID_TEXT)) : NULL;
}

/* The surface element the guide source's bin callback makes for the fur's tags, or null; the
   query is released.  Kept apart so the checkpoint covers only its own locals.  Raises. */
XObject GuideElementQuery(MeshRenderRecord *record, XObject query, const char *value, uint32_t type) {
  XObject volatile element = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, ReleaseArm, query);
  XObject context = TxConToExport(record->texCon);
  CkptArm1(1, ReleaseArm, context);
  XObject tags = FurElt_Allocate(value, type);
  CkptArm1(1, ReleaseArm, tags);
  XObject ifc = XObjectQuery(tags, gIMesh.tagsIID);
  CkptArm1(1, ReleaseArm, ifc);
  void *output = NULL;
  const KxResult r = TBX_CALL(TBXQUERY, TbxQuery, query, BinValue)(query, context, ifc, &output);
  if (output)
    CkptArm1(1, ReleaseArm, output);
  if (r != KXe_NOTIMPL) /* a source without the callback adds nothing */
    IMesh_Raise(r);
  if (output)
    element = XObjectQuery((XObject)output, gIMesh.surfaceIID);
  CkptEnd();
  return element;
}

}  // namespace

/* FurElt_Allocate: see imesh.h. */
XObject FurElt_Allocate(const char *value, uint32_t type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  FurTags *t = (FurTags *)StdAlloc(sizeof *t);
  CkptArm2PS(0, FreeHeap, t, sizeof *t);
  for (int i = 0; i < 3; i++)
    if (type == kTypes[i])
      t->values[i] = value;
  XObject object = XObjectAllocate("fur.elt", t, gIMesh.tagsIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  DBprintf("FurElt_Allocate(): elt %p \n", (void *)object);
  CkptEnd();
  return object;
}

/* FurGuideElementCreate: see imeshint.h.  Raises. */
XObject FurGuideElementCreate(MeshRenderRecord *record, MeshBin *bin, XObject shader, void *fur,
                              int32_t layer, int32_t hasCurves) {
  const uint32_t *words = (const uint32_t *)fur;
  if (words[FUR_OWNCURVES]) {
    if (hasCurves) {
      SurfaceBinRecord *b = SurfaceBinRecordCreate(record, bin, shader);
      b->shaderType = 0;
      b->layerIndex = (uint32_t)layer;
      b->mode = 2;
      record->meshFlags.fetch_or(MRRm_HASGUIDES, std::memory_order_relaxed);
    }
    return NULL;
  }
  XObject query = GuideSource(fur, bin);
  if (!query)
    return NULL;
  const char *value = NULL;
  memcpy(&value, (const char *)fur + FUR_TAGVALUE_BYTE, sizeof value);
  return GuideElementQuery(record, query, value, words[FUR_TAGTYPE]);
}

/* IMesh_DefineFurTags: "fur.elt".  Raises. */
void IMesh_DefineFurTags(void) {
  XCOMDefineObject("fur.elt", FurTagsRef);
  XCOMAddInterface("fur.elt", gIMesh.tagsIID, gFurTagMethods);
}
