/*
** IKxMeshService on the "global" object, and the "meshservice.sq" class
** with its script query interface.  Each method is a thin shell over an
** operation of another unit, run in its own checkpoint frame.
**
** Objects handed in are taken only for what they are: a mesh object is a
** "mesh.ro" or "mesh.rw" object (through translators), an item object a
** system-made "item" object; anything else is a bad argument (0x80000003),
** or the "no mesh" answer where the method has one.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/texthint.h>
#include <brevik/token.h>

#include "ikxmesh/ikxmeshint.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"
#include "talmor/tsurf.h"

namespace {

/* The mark names of mark modes. */
const TextHint kMarkNames[] = {
    {0x8000, "hide"},  {0x4000, "halo"},  {0x2000, "lock"},  {0x1000, "select"},
    {0x0400, "delta"}, {0x0080, "user0"}, {0x0040, "user1"}, {0x0020, "user2"},
    {0x0010, "user3"}, {0x0008, "user4"}, {0x0004, "user5"}, {0x0002, "user6"},
    {0x0001, "user7"}, {0, NULL},
};

/* The bits of a list of mark names into *bits: 0, or 0x80000017 for a name that decodes to 0. */
KxResult MarkBits(const char *text, uint32_t *bits) {
  *bits = 0;
  char word[256];
  // A null text skips the loop, so no list at all gives 0 bits and success.
  for (const char *p = text ? PullWhite(text) : NULL; p && *p;) {
    p = PullWordSized(p, word, sizeof word);
    if (!word[0])
      break;
    // Names combine by OR: "hide select" gives 0x8000, then 0x8000 | 0x1000 = 0x9000.
    int32_t v = TextHintDecode(word, kMarkNames);
    if (!v)
      return IKXM_E_NOTFOUND;
    *bits |= (uint32_t)v;
  }
  return IKXM_OK;
}

/* The item of a system-made "item" object, or null. */
CineItem *ItemOf(XObject object) {
  // The type name is compared before the cast, so the pointer is never read as a CineItem for an
  // object of another type.
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, "item") == 0 ? (CineItem *)XObjectCastTrans(object) : NULL;
}

/* The mesh of a mesh object; anything else raises 0x80000003. */
Mesh *NeedMesh(XObject object) {
  Mesh *m = IKxMesh_MeshOf(object);
  if (!m)
    CkptRecover(IKXM_E_BADARG);
  return m;
}

// The group behind an exported object; null or anything else raises 0x80000003. Like NeedMesh it
// reports by raising, so call it only inside a checkpoint frame.
TriGroup *NeedGroup(XObject object) {
  TriGroup *g = object ? TriGroupFromExport(object) : NULL;
  if (!g)
    CkptRecover(IKXM_E_BADARG);
  return g;
}

/* The IKxMesh3 interface of a new mesh object (the base reference given back). */
XObject AsMesh3(XObject base) {
  // Query before release: the base reference keeps the object alive until the new interface is
  // held. A failed query comes back as null, which the caller has to test.
  XObject m3 = XObjectQuery(base, gIKxMeshIIDs.mesh3);
  XObjectRelease(base);
  return m3;
}

// Adapters to the void pointer signature that CkptArm1 takes. They are armed with 0, for failure
// only, since after success the exported object still needs what it wraps; compare the 1 of a
// clean-up that must also run at a normal end.
void DestroyArm(void *mesh) { MeshDestroy((Mesh *)mesh); }
void SliceArm(void *slice) { SliceDestroy((PolySlice *)slice); }
void DrillArm(void *drill) { SolidDrillDestroy((SolidDrill *)drill); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

KxResult S_ScriptQueryStub(XObject self) { return IKXM_E_NOTIMPL; }

// Packs two name lists into one mode: names to set in the low 16 bits, names to clear in the high
// 16. Setting "hide" and clearing "lock" gives (0x2000 << 16) | 0x8000 = 0x20008000. A null list
// counts as empty, and *mode is written only when both lists decode.
KxResult S_ComposeMarkMode(XObject self, const char *setNames, const char *clearNames,
                           uint32_t *mode) {
  if (!mode)
    return IKXM_E_BADARG;
  uint32_t set = 0, clear = 0;
  KxResult r = MarkBits(setNames, &set);
  if (r == IKXM_OK)
    r = MarkBits(clearNames, &clear);
  if (r == IKXM_OK)
    *mode = (clear << 16) | set;
  return r;
}

KxResult S_MapTypeFromName(XObject self, const char *name, uint32_t *type) {
  if (!type)
    return IKXM_E_BADARG;
  // Type 0 stands for "unknown", so a null name and an unrecognised one get the same not-found
  // answer.
  uint32_t t = name ? VMapTypeByName(name) : 0;
  if (!t)
    return IKXM_E_NOTFOUND;
  *type = t;
  return IKXM_OK;
}

KxResult S_MapTypeToName(XObject self, uint32_t type, const char **name) {
  if (!name)
    return IKXM_E_BADARG;
  const char *n = VMapTypeName(type);
  if (!n)
    return IKXM_E_NOTFOUND;
  *name = n;
  return IKXM_OK;
}

KxResult S_MapTypeDimension(XObject self, uint32_t type, uint32_t *dimension) {
  if (!dimension)
    return IKXM_E_BADARG;
  int32_t d = VMapTypeDimension(type);
  // Only a negative dimension means an unknown type; 0 is passed on as a valid answer.
  if (d < 0)
    return IKXM_E_NOTFOUND;
  *dimension = (uint32_t)d;
  return IKXM_OK;
}

/* A flag test on a known type: 0 when the flag is set, 1 when not. */
KxResult FlagTest(uint32_t type, uint32_t flag) {
  // The name lookup tells an unknown type from a known one that merely lacks the flag.
  if (!VMapTypeName(type))
    return IKXM_E_NOTFOUND;
  return (VMapTypeFlags(type) & flag) ? IKXM_OK : IKXM_FALSE;
}

// These flag bits are the ones the vertex map accessor tests on its current map: 1 continuous, 2
// edge map, 4 zero default.
KxResult S_MapTypeIsEdgeMap(XObject self, uint32_t type) { return FlagTest(type, 0x2); }
KxResult S_MapTypeIsContinuous(XObject self, uint32_t type) { return FlagTest(type, 0x1); }
KxResult S_MapTypeIsZeroDefault(XObject self, uint32_t type) { return FlagTest(type, 0x4); }

KxResult S_CreateScratchMesh(XObject self, XObject *mesh) {
  if (!mesh)
    return IKXM_E_BADARG;
  *mesh = NULL;
  IKXM_BEGIN();
  Mesh *m = MeshCreateTemp();
  // Armed before the export, so a raise there destroys the mesh.
  CkptArm1(0, DestroyArm, m);
  XObject base = MeshToExportScratch(m);
  if (!base)
    CkptRecover(IKXM_E_FAILED);
  *mesh = AsMesh3(base);
  IKXM_END(*mesh ? IKXM_OK : IKXM_E_FAILED);
}

KxResult S_TriGroupFromMeshObject(XObject self, XObject group, XObject mesh) {
  IKXM_BEGIN();
  TriGroup *g = NeedGroup(group);
  KxResult r = TriGroupFromMesh(g, NeedMesh(mesh)) ? IKXM_OK : IKXM_E_FAILED;
  IKXM_END(r);
}

KxResult S_WrapMesh(XObject self, Mesh *mesh, XObject *object) {
  if (!object)
    return IKXM_E_BADARG;
  *object = NULL;
  if (!mesh)
    return IKXM_E_BADARG;
  IKXM_BEGIN();
  *object = MeshToExportNEW(mesh, 0);
  IKXM_END(*object ? IKXM_OK : IKXM_E_FAILED);
}

Mesh *S_UnwrapMesh(XObject self, XObject object) { return IKxMesh_MeshOf(object); }

KxResult S_TriGroupFromSurfaceObject(XObject self, XObject group, XObject surface) {
  // Volatile because it is assigned after the checkpoint is set and read again on the recovery
  // path, where an ordinary local could hold a stale value.
  XObject volatile morphed = NULL;
  // The frame is written out by hand because recovery must first release the morphed surface, if
  // the failure came after the morph.
  if (CKPT_BEGIN()) {
    if (morphed)
      XObjectRelease(morphed);
    return CkptLatchCode();
  }
  TriGroup *g = NeedGroup(group);
  morphed = XObjectMorph(surface, GUIDLookup(MESH_SURFACE_IID_TEXT));
  KxResult r = TriGroupFromSurf(NULL, morphed, g);
  // The frame is closed before the release, so a raise during the release cannot enter the
  // recovery branch and release the same object twice.
  CkptEnd();
  XObjectRelease(morphed);
  return r;
}

KxResult S_TriGroupToMeshObject(XObject self, XObject mesh, XObject group) {
  IKXM_BEGIN();
  Mesh *m = NeedMesh(mesh);
  KxResult r = TriGroupToMesh(NeedGroup(group), m);
  IKXM_END(r);
}

KxResult S_TransformTriGroup(XObject self, XObject group, const Matrix4 *matrix) {
  IKXM_BEGIN();
  TriGroup *g = NeedGroup(group);
  KxResult r = IKXM_OK;
  // Stops at the first surface that fails and returns its code; surfaces before it stay
  // transformed. An empty group succeeds.
  for (int32_t i = 0, n = TriGroupCount(g); i < n && r == IKXM_OK; i++)
    r = TriSurfTransform(TriGroupByIndex(g, i), matrix);
  IKXM_END(r);
}

KxResult S_CreateSlice(XObject self, XObject *object) {
  if (!object)
    return IKXM_E_BADARG;
  *object = NULL;
  IKXM_BEGIN();
  PolySlice *s = SliceCreate();
  if (!s)
    CkptRecover(IKXM_E_FAILED);
  // Armed only after the null test, so SliceDestroy is never handed null; the raise below for a
  // failed export then frees the slice.
  CkptArm1(0, SliceArm, s);
  *object = SliceToExport(s);
  if (!*object)
    CkptRecover(IKXM_E_FAILED);
  IKXM_END(IKXM_OK);
}

KxResult S_CreateSolidDrill(XObject self, XObject *object) {
  if (!object)
    return IKXM_E_BADARG;
  *object = NULL;
  IKXM_BEGIN();
  SolidDrill *d = SolidDrillCreate();
  if (!d)
    CkptRecover(IKXM_E_FAILED);
  CkptArm1(0, DrillArm, d);
  *object = SolidDrillToExport(d);
  if (!*object)
    CkptRecover(IKXM_E_FAILED);
  IKXM_END(IKXM_OK);
}

KxResult S_IsProceduralMeshItem(XObject self, XObject item) {
  CineItem *it = ItemOf(item);
  if (!it)
    return IKXM_E_BADARG;
  IKXM_BEGIN();
  // The type test comes first, so IMeshIsProcedural is asked only about items that pass it. Any
  // other item answers 1 (no), not an error.
  KxResult r = CineItemTestType(it, 4) && IMeshIsProcedural(it) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r);
}

KxResult S_ItemOfMesh(XObject self, XObject mesh, XObject *item) {
  Mesh *m = IKxMesh_MeshOf(mesh);
  if (!m || !item)
    return IKXM_E_FAILED;
  IKXM_BEGIN();
  CineItem *it = IMeshGetItem(m, NULL);
  XObject o = it ? CineItemToExport(it) : NULL;
  // On failure *item keeps the value the caller had there.
  if (o)
    *item = o;
  IKXM_END(o ? IKXM_OK : IKXM_E_FAILED);
}

KxResult S_CurveGroupOfMesh(XObject self, XObject mesh, const Matrix4 *matrix, XObject *curveGroup) {
  Mesh *m = IKxMesh_MeshOf(mesh);
  if (!m || !curveGroup)
    return IKXM_E_FAILED;
  IKXM_BEGIN();
  *curveGroup = MeshAllocateCurveGroup(m, NULL, matrix);
  IKXM_END(*curveGroup ? IKXM_OK : IKXM_E_FAILED);
}

KxResult S_MeshDataOfSurface(XObject self, XObject mesh, XObject surface, int32_t option) {
  IKXM_BEGIN();
  Mesh *m = NeedMesh(mesh);
  if (!surface)
    CkptRecover(IKXM_E_BADARG);
  KxResult r = MeshDataFromSurface(m, surface, NULL);
  IKXM_END(r);
}

KxResult S_SurfaceOfMesh(XObject self, XObject mesh, XObject item, XObject *surface) {
  if (!surface)
    return IKXM_E_BADARG;
  *surface = NULL;
  Mesh *m = IKxMesh_MeshOf(mesh);
  if (!m)
    return IKXM_E_FAILED;
  IKXM_BEGIN();
  // Only a null item falls back to the mesh's own item. An object that is not an item yields null
  // here and ends in the failed answer, with no fallback.
  CineItem *it = item ? ItemOf(item) : IMeshGetItem(m, NULL);
  if (it)
    *surface = MeshAllocateSurface(m, it);
  IKXM_END(*surface ? IKXM_OK : IKXM_E_FAILED);
}

KxResult S_MetaDataOfMesh(XObject self, XObject mesh, const char *server, XObject *data) {
  if (!data)
    return IKXM_E_BADARG;
  *data = NULL;
  // A null mesh is answered as failed here, while a non-null object that is no mesh raises
  // 0x80000003 in NeedMesh.
  if (!mesh || !server)
    return IKXM_E_FAILED;
  IKXM_BEGIN();
  *data = MeshMetaServerValidate(NeedMesh(mesh), server);
  IKXM_END(*data ? IKXM_OK : IKXM_E_FAILED);
}

#pragma GCC diagnostic pop

XCOMMethod gService[IKXMESHSERVICE_SLOTS];

/* The script query class: a block no method reads; its methods are not implemented. */
typedef struct ScriptQueryBlock {
  int32_t unused;
} ScriptQueryBlock;

KxResult SQ_NotImpl(XObject self) {
  (void)self;
  return IKXM_E_NOTIMPL;
}

// Frees the block when called with first equal to 0; a non-zero first needs no work.
void SQ_Ref(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(ScriptQueryBlock));
}

XCOMMethod gScriptQuery[7];

// Puts S_name in the slot the method list gives it. The cast drops the prototype, so the list and
// the function's signature must agree; the compiler will not notice a mismatch.
#define PUT_SERVICE(s, n, R, p, a) gService[s] = (XCOMMethod)S_##n;

}  // namespace

// Fills both method tables before registering them, and defines the "meshservice.sq" class before
// adding its interface. The interface ids in gIKxMeshIIDs must already be set when this runs.
void IKxMesh_DefineService(void) {
  IKXMESHSERVICE_METHODS(PUT_SERVICE)
  for (int i = XCOM_SLOT_FIRST; i < 7; i++)
    gScriptQuery[i] = (XCOMMethod)SQ_NotImpl;
  XCOMAddInterface("global", gIKxMeshIIDs.service, gService);
  XCOMDefineObject("meshservice.sq", SQ_Ref);
  XCOMAddInterface("meshservice.sq", gIKxMeshIIDs.scriptQuery, gScriptQuery);
}
