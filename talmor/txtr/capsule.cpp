/*
** Item capsules: a named block of opaque bytes on any scene item, held by
** the instance of the built-in package "data.capsule" ("inst.capsule"
** objects), and the translator that presents the older texture-locator
** interface on the locator filters' map path.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "talmor/item.h"
#include "txtrint.h"

#define INST_CAPSULE_IID_TEXT CINE_PACKAGEINST2_IID_TEXT
#define DATA_CAPSULE_IID_TEXT CINE_PACKAGE2_IID_TEXT
/* The translator presents the older locator interface on filters that have the map path. */
#define CAPSULE_MAP_IID_TEXT  "81F4F08A-7A37-42DE-ACDE-FC5490E519C6"
#define TXTR_MAP_PATH_IID_TEXT "3DC4AA9C-DEF6-4794-B0BE-F23D2869BCDC"

/* One item's capsule: an owned name, an owned block of size bytes (or none). */
typedef struct ItemCapsule {
  char *name;
  void *data;
  int32_t size;
} ItemCapsule;

static void FreeName(char *name) {
  if (name)
    FreeHeap(name, strlen(name) + 1);
}

static void FreeBlock(void *data, int32_t size) {
  if (data)
    FreeHeap(data, (size_t)size);
}

/* The capsule goes with its instance's last reference. */
static void CapsuleRef(void *data, int32_t first) {
  ItemCapsule *c = (ItemCapsule *)data;
  if (first || !c)
    return;
  FreeName(c->name);
  FreeBlock(c->data, c->size);
  FreeHeap(c, sizeof *c);
}

/* ---- "inst.capsule": a package instance that does nothing else --------------------------------- */

static KxResult NotImpl(XObject) { return KXe_NOTIMPL; }
static KxResult AttachItem(XObject, XObject, XObject) { return KXe_NOTIMPL; }
static KxResult DetachItem(XObject) { return 0; }
static KxResult SynthName(XObject, char *, int32_t) { return KXe_NOTIMPL; }
static int32_t DuplicateType(XObject) { return 0; }
static KxResult AllowParent(XObject, XObject) { return 0; }
static KxResult NewItem(XObject, XObject, int32_t) { return KXe_NOTIMPL; }
static KxResult Query7(XObject) { return 0; }

static XCOMMethod gInstMethods[14] = {NULL,
                                      NULL,
                                      NULL,
                                      (XCOMMethod)AttachItem,
                                      (XCOMMethod)DetachItem,
                                      (XCOMMethod)SynthName,
                                      (XCOMMethod)DuplicateType,
                                      (XCOMMethod)AllowParent,
                                      (XCOMMethod)NewItem,
                                      (XCOMMethod)NotImpl,
                                      (XCOMMethod)NotImpl,
                                      (XCOMMethod)Query7,
                                      (XCOMMethod)NotImpl,
                                      (XCOMMethod)NotImpl};

/* ---- "data.capsule": the package ---------------------------------------------------------------- */

static KxResult AddChannels(XObject, XObject) { return KXe_NOTIMPL; }
static KxResult NewInstance(XObject, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  ItemCapsule *c = (ItemCapsule *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  if (CKPT_BEGIN()) {
    FreeHeap(c, sizeof *c);
    return CkptLatchCode();
  }
  *out = XObjectAllocate("inst.capsule", c, GUIDLookup(INST_CAPSULE_IID_TEXT));
  CkptEnd();
  return 0;
}
static KxResult SupportIfc(XObject, const GUID *) { return 1; }
static KxResult PostLoad(XObject, XObject) { return KXe_NOTIMPL; }
static KxResult Collect(XObject, XObject, int32_t) { return KXe_NOTIMPL; }

static XCOMMethod gDataMethods[8] = {NULL,
                                     NULL,
                                     NULL,
                                     (XCOMMethod)AddChannels,
                                     (XCOMMethod)NewInstance,
                                     (XCOMMethod)SupportIfc,
                                     (XCOMMethod)PostLoad,
                                     (XCOMMethod)Collect};

static void NoData(void *, int32_t) {}

/* Defines the object type with its one interface, each step once. */
static void DefineObject(const char *name, const char *iidText, XCOMMethod *methods, XCOMRefFunc ref) {
  const GUID *iid = GUIDLookup(iidText);
  if (!XCOMObjectDefined(name) && !XCOMDefineObject(name, ref))
    CkptRecover(KXe_FAILED);
  if (!XCOMInterfaceDefined(name, iid) && !XCOMAddInterface(name, iid, methods))
    CkptRecover(KXe_FAILED);
}

/* The "package2" server's object. */
static XObject NewDataCapsule(void *, Server *) {
  return XObjectAllocate("data.capsule", NULL, GUIDLookup(DATA_CAPSULE_IID_TEXT));
}

/* Txtr_DefineCapsules: see txtrint.h.  The object types and the translator stay for the
   process; the built-in server is made again when the host has lost it. */
void Txtr_DefineCapsules(void) {
  static int32_t translated;
  DefineObject("inst.capsule", INST_CAPSULE_IID_TEXT, gInstMethods, CapsuleRef);
  if (!translated) {
    XCOMAddTranslator(GUIDLookup(CAPSULE_MAP_IID_TEXT), GUIDLookup(TXTR_MAP_PATH_IID_TEXT), gTxtrTranslatorMethods,
                      XCOM_TRANS_EXPORT);
    translated = 1;
  }
  DefineObject("data.capsule", DATA_CAPSULE_IID_TEXT, gDataMethods, NoData);
  if (!HostLookupServer("package2", "data.capsule", 0) &&
      !HostAddBuiltIn("package2", "data.capsule", NewDataCapsule, NULL))
    CkptRecover(KXe_FAILED);
}

/* ---- The exports ------------------------------------------------------------------------------------ */

/* The item's capsule, or null when it has none. */
static ItemCapsule *CapsuleOf(CineItem *item) {
  CinePackage *package = (CinePackage *)gTxtr.dataCapsule;
  XObject instance = item && package ? CineItemPackageObject(item, package) : NULL;
  return instance ? (ItemCapsule *)XObjectCastTrans(instance) : NULL;
}

static void FreeNameArm(void *name) { FreeName((char *)name); }

/*
** ItemCapsuleSetData: see txtr.h.  The new name and bytes are copied
** first (each copy armed), then the old ones are freed and the new put in
** their place: a failure leaves the capsule as it was.
*/
int32_t ItemCapsuleSetData(CineItem *item, const char *name, int32_t size, const void *data) {
  CinePackage *package = (CinePackage *)gTxtr.dataCapsule;
  if (!item || !package)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  if (!CineItemTestPackage(item, package))
    CineItemAddPackage(item, package);
  ItemCapsule *c = CapsuleOf(item);
  if (!c) {
    CkptEnd();
    return 0;
  }
  char *copy = NULL;
  if (name) {
    const size_t n = strlen(name) + 1;
    copy = (char *)StdAlloc(n);
    memcpy(copy, name, n);
    CkptArm1(0, FreeNameArm, copy);
  }
  void *block = NULL;
  const int32_t keep = size > 0 && data ? size : 0;
  if (keep) {
    block = StdAlloc((size_t)keep);
    memcpy(block, data, (size_t)keep);
  }
  CkptEnd();
  FreeName(c->name);
  FreeBlock(c->data, c->size);
  c->name = copy, c->data = block, c->size = keep;
  return 1;
}

/* ItemCapsuleData, ItemCapsuleName, ItemCapsuleSize: see txtr.h. */
int32_t ItemCapsuleData(CineItem *item, void **data) {
  const ItemCapsule *c = CapsuleOf(item);
  if (data)
    *data = c ? c->data : NULL;
  return c ? c->size : 0;
}

const char *ItemCapsuleName(CineItem *item) {
  const ItemCapsule *c = CapsuleOf(item);
  return c ? c->name : NULL;
}

int32_t ItemCapsuleSize(CineItem *item) {
  const ItemCapsule *c = CapsuleOf(item);
  return c ? c->size : 0;
}
