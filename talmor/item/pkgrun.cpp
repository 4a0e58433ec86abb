/*
** Runtime packages, the "pwrap.package" and "pwrap.inst" objects that
** present package definitions, and package instances on items.
**
** Not yet complete: the runtime-package issue completes this in place
** (adding and removing packages on items, "pkg.graphs", the older package
** interfaces' translators, sub-objects and the channel queries).  What is
** here is what items and types need: a runtime package per "package2"
** server, its initialisation (package object and channel definitions), and
** the package-instance calls of item creation and destruction.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/plug.h>

#include "item/itemint.h"

/* ---- Runtime packages ------------------------------------------------------------------------- */

static void PackageFreeArm(void *p) {
  CinePackage *package = (CinePackage *)p;
  StringFree(package->name);
  FreeHeap(package, sizeof(CinePackage));
}

/*
** Package_FromServer: the runtime package of a "package2" server, made on
** first use (types are resolved again afterwards; event 0x40001 on
** "cinema-db").  Raises 0x80000002 (nothing kept).
*/
CinePackage *Package_FromServer(Server *server) {
  const char *name = server ? ServerName(server) : NULL;
  if (!name)
    return NULL;
  CinePackage *package = (CinePackage *)StrHashLookup(gCine.packageNames, name);
  if (package)
    return package;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  package = (CinePackage *)StdAlloc(sizeof(CinePackage));
  CkptArm1(0, PackageFreeArm, package);
  package->server = server;
  package->name = StringCopy(name);
  if (StrHashAdd(gCine.packageNames, package->name, package, 0) != 1)
    CkptRecover(KXe_OUTOFMEMORY);
  AddTail(&gCine.packages, &package->node);
  gCine.typesResolved = 0;
  CkptEnd();
  /* Not yet complete: a package made after the root scene applies its
  ** "pkg.graphs" declarations here (runtime-package issue). */
  Event_Global(CINE_EV_PACKAGE_CREATED, package);
  return package;
}

/* The class manager of "package2": a runtime package per settled server. */
void Package_ClassManager(Server *server) {
  if (!server || !gCine.startCount)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Package_FromServer(server);
  CkptEnd();
}

/* CinePackageFind: the runtime package named so, made from its "package2"
** server when needed; null when there is no server.  Raises 0x80000002. */
CinePackage *CinePackageFind(const char *name) {
  CINE_THREAD("CinePackageFind");
  if (!name || !gCine.packageNames)
    return NULL;
  CinePackage *package = (CinePackage *)StrHashLookup(gCine.packageNames, name);
  if (package)
    return package;
  Server *server = HostLookupServer("package2", name, 0);
  return server ? Package_FromServer(server) : NULL;
}

const char *CinePackageName(CinePackage *package) { return package ? package->name : NULL; }

int32_t CinePackageItemType(CinePackage *package) {
  if (!package)
    return -1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  int32_t code = Type_Resolve(package);
  CkptEnd();
  return code;
}

XObject CinePackageQueryIfc(CinePackage *package, const GUID *iid) {
  if (!package || !package->object)
    return NULL;
  return XObjectQuery(package->object, iid);
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void ClearObjectArm(void *p) {
  CinePackage *package = (CinePackage *)p;
  XObjectRelease(package->object);
  package->object = NULL;
}

/*
** Package_Init: the package object, made on first use: the type code is
** resolved, the super package initialised first, the object made from the
** server, its channels collected through an "addChan" builder and the
** object attached to the ports it asks for.  Any failure prints "failed to
** add package %s" and gives null, for good (the package stays without an
** object).
*/
XObject Package_Init(CinePackage *package) {
  if (!package)
    return NULL;
  if (package->initialised)
    return package->object;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    DBLprintf(1, "failed to add package %s\n", package->name);
    return NULL;
  }
  Type_Resolve(package);
  if (package->super && !Package_Init(package->super))
    CkptRecover(KXe_FAILED);
  package->initialised = 1;
  package->object = ServerAllocateIfc(package->server, gCine.packageIID);
  CkptArm1(0, ClearObjectArm, package);
  AddChan *builder = AddChan_Create(NULL, package, &package->channels);
  XObject addChan = AddChan_Object(builder);
  CkptArm1(1, ReleaseArm, addChan);
  KxResult code = XCOM_METHOD(package->object, 3, KxResult (*)(XObject, XObject))(package->object,
                                                                                  addChan);
  if (KX_FAILED(code) && code != KXe_NOTIMPL)
    CkptRecover(code);
  code = AddChan_Begin(builder, NULL, NULL);
  if (KX_FAILED(code))
    CkptRecover(code);
  PortAttachAll(package->object);
  package->attachedAll = 1;
  Type_InvalidateLists();
  CkptEnd();
  return package->object;
}

/* 1 when the initialised package's object says its instances support iid. */
int32_t Package_SupportIfc(CinePackage *package, const GUID *iid) {
  if (!package || !package->object)
    return 0;
  KxResult code =
      XCOM_METHOD(package->object, 5, KxResult (*)(XObject, const GUID *))(package->object, iid);
  return code == 0;
}

void Package_FreeAll(void) {
  ENode *n;
  while ((n = RemHead(&gCine.packages)) != NULL) {
    CinePackage *package = (CinePackage *)n;
    if (package->attachedAll)
      PortDetachAll(package->object);
    XObjectRelease(package->object);
    for (uint32_t i = 0; i < package->channels.count; i++)
      ChannelDef_Free((CineChannelDef *)package->channels.elements[i]);
    OrdFree(&package->channels);
    OrdFree(&package->subtypes);
    StringFree(package->name);
    FreeHeap(package, sizeof(CinePackage));
  }
  StrHashDestroy(gCine.packageNames);
  gCine.packageNames = NULL;
}

/* ---- Package instances ----------------------------------------------------------------------------- */

static void InstFreeArm(void *p) { FreeHeap(p, sizeof(CinePackageInst)); }

/*
** Package_NewInst: an instance of the package for an item: the package is
** initialised (failing that, the failed-check line and 0x80000017), its
** NewInstance makes the object, whose package-instance interface is kept.
** Raises.
*/
CinePackageInst *Package_NewInst(CinePackage *package) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject object = Package_Init(package);
  if (!object)
    DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "", "");
  CinePackageInst *inst = (CinePackageInst *)StdAlloc(sizeof(CinePackageInst));
  CkptArm1(0, InstFreeArm, inst);
  XObject made = NULL;
  KxResult code = XCOM_METHOD(object, 4, KxResult (*)(XObject, XObject *))(object, &made);
  if (KX_FAILED(code) || !made) {
    XObjectRelease(made);
    CkptRecover(KX_FAILED(code) && code != KXe_NOTIMPL ? code : KXe_FAILED);
  }
  CkptArm1(0, ReleaseArm, made);
  inst->ifc = XObjectMorph(made, gCine.instIID);
  inst->object = made;
  inst->package = package;
  package->instanceCount++;
  CkptEnd();
  return inst;
}

void Package_FreeInst(CinePackageInst *inst) {
  if (!inst)
    return;
  if (inst->package)
    inst->package->instanceCount--;
  XObjectRelease(inst->ifc);
  XObjectRelease(inst->object);
  FreeHeap(inst, sizeof(CinePackageInst));
}

static void Raise(KxResult code) {
  if (KX_FAILED(code) && code != KXe_NOTIMPL)
    CkptRecover(code);
}

void Inst_Attach(CinePackageInst *inst, XObject item, XObject super) {
  KxResult code = ((CinePackageInstMethods *)inst->ifc->methods)->AttachItem(inst->ifc, item, super);
  inst->attached = 1;
  Raise(code);
}

void Inst_Notify(CinePackageInst *inst, int32_t slot) {
  KxResult code = XCOM_METHOD(inst->ifc, slot, KxResult (*)(XObject))(inst->ifc);
  if (slot != INST_DETACH && slot != INST_QUERY7)
    Raise(code);
}

void Inst_NewItem(CinePackageInst *inst, XObject other, int32_t mode) {
  Raise(((CinePackageInstMethods *)inst->ifc->methods)->NewItem(inst->ifc, other, mode));
}

int32_t Inst_DuplicateType(CinePackageInst *inst) {
  return ((CinePackageInstMethods *)inst->ifc->methods)->DuplicateType(inst->ifc);
}

/* ---- "pwrap.package": a package definition as a package object ----------------------------------- */

static const char kWrapType[] = "pwrap.package";
static const char kInstType[] = "pwrap.inst";

/* The instance record of a "pwrap.inst" object. */
typedef struct WrapInst {
  CinePackageDef *def;
  void *local;
  CineItem *item;
  XObject super;      /* the super instance's package-instance interface, one reference */
  XObject attached;   /* one reference, or null */
} WrapInst;

static CinePackageDef *DefOf(XObject self) { return (CinePackageDef *)XObjectCastTrans(self); }
static WrapInst *InstOf(XObject self) { return (WrapInst *)XObjectCastTrans(self); }

/* The allocate function of a definition's server. */
XObject Package_WrapperObject(void *data, Server *server) {
  (void)server;
  return XObjectAllocate(kWrapType, data, gCine.packageIID);
}

static KxResult W_AddChannels(XObject self, XObject addChan) {
  CinePackageDef *def = DefOf(self);
  if (!def)
    return KXe_BADARG;
  if (def->addChannels)
    return def->addChannels(def->addChannelsData, addChan);
  return AddChan_CopyDefs(addChan, &def->channels);
}

static void WrapInstFree(WrapInst *rec) {
  XObjectRelease(rec->super);
  XObjectRelease(rec->attached);
  if (rec->local)
    FreeHeap(rec->local, (size_t)rec->def->localSize);
  FreeHeap(rec, sizeof(WrapInst));
}

static void WrapInstFreeArm(void *rec) { WrapInstFree((WrapInst *)rec); }

static KxResult W_NewInstance(XObject self, XObject *out) {
  CinePackageDef *def = DefOf(self);
  if (out)
    *out = NULL;
  if (!def || !out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  WrapInst *rec = (WrapInst *)StdAlloc(sizeof(WrapInst));
  rec->def = def;
  CkptArm1(0, WrapInstFreeArm, rec);
  if (def->localSize > 0)
    rec->local = StdAlloc((size_t)def->localSize);
  *out = XObjectAllocate(kInstType, rec, gCine.instIID);
  CkptEnd();
  return 0;
}

static int32_t InQueryList(const Ord *list, const GUID *iid) {
  for (uint32_t i = 0; i < list->count; i++) {
    const CinePackageQuery *q = (const CinePackageQuery *)list->elements[i];
    if (q->iid && GUIDCompare(q->iid, iid) == 0)
      return 1;
  }
  return 0;
}

static KxResult W_SupportIfc(XObject self, const GUID *iid) {
  CinePackageDef *def = DefOf(self);
  if (!def || !iid)
    return 1;
  if (GUIDCompare(iid, gCine.instIID) == 0)
    return 0;
  if (def->testIfc && def->testIfc(NULL, iid))
    return 0;
  return InQueryList(&def->queries, iid) ? 0 : 1;
}

static KxResult W_PostLoad(XObject self, XObject scene) {
  CinePackageDef *def = DefOf(self);
  if (def && def->postLoad)
    def->postLoad((Cinema *)XObjectCastTrans(scene));
  return 0;
}

static KxResult W_Collect(XObject self, XObject collection, int32_t mode) {
  CinePackageDef *def = DefOf(self);
  if (!def || !def->collect)
    return KXe_NOTIMPL;
  def->collect(collection, mode);
  return 0;
}

static XCOMMethod gWrapMethods[] = {
    NULL, NULL, NULL, (XCOMMethod)W_AddChannels, (XCOMMethod)W_NewInstance,
    (XCOMMethod)W_SupportIfc, (XCOMMethod)W_PostLoad, (XCOMMethod)W_Collect,
};

/* ---- "pwrap.inst": a package instance of a definition ----------------------------------------------- */

static KxResult I_AttachItem(XObject self, XObject itemObject, XObject super) {
  WrapInst *rec = InstOf(self);
  if (!rec)
    return KXe_BADARG;
  const CinePackageDef *def = rec->def;
  rec->item = (CineItem *)XObjectCastTrans(itemObject);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (super && !rec->super)
    rec->super = XObjectQuery(super, gCine.instIID);
  if (!rec->attached) {
    if (def->attach)
      rec->attached = def->attach(rec->item);
    else if (def->attach2)
      rec->attached = def->attach2(rec->item, def->attach2Data);
  }
  XObjectSetMaster(self, itemObject);
  if (rec->attached)
    XObjectSetMaster(rec->attached, itemObject);
  if (def->funcs && def->funcs->attach)
    def->funcs->attach(rec->item, rec->local, rec->super);
  else if (def->msgB)
    def->msgB(rec->item, rec->local, CINE_MSG_ATTACH, rec->super);
  CkptEnd();
  return 0;
}

/* A notification: the table's callback (at offset slot of CinePackageFuncs)
** when set, else local message function B with the code; the callback's
** result when keep is set, else 0. */
typedef KxResult (*InstTableFunc)(CineItem *item, void *local, XObject inst);

static KxResult Notify(XObject self, size_t slot, int32_t code, int32_t keep) {
  WrapInst *rec = InstOf(self);
  if (!rec)
    return KXe_BADARG;
  const CinePackageDef *def = rec->def;
  KxResult result = 0;
  InstTableFunc fn = def->funcs ? *(const InstTableFunc *)((const char *)def->funcs + slot) : NULL;
  if (fn)
    result = fn(rec->item, rec->local, self);
  else if (def->msgB)
    result = def->msgB(rec->item, rec->local, code, NULL);
  return keep ? result : 0;
}

static KxResult I_DetachItem(XObject self) {
  return Notify(self, offsetof(CinePackageFuncs, detach), CINE_MSG_DETACH, 1);
}
static KxResult I_Notify5(XObject self) {
  return Notify(self, offsetof(CinePackageFuncs, notify5), CINE_MSG_NOTIFY5, 0);
}
static KxResult I_BatchEnd(XObject self) {
  return Notify(self, offsetof(CinePackageFuncs, batchEnd), CINE_MSG_BATCHEND, 0);
}
static KxResult I_Query7(XObject self) {
  return Notify(self, offsetof(CinePackageFuncs, query7), CINE_MSG_QUERY7, 1);
}
static KxResult I_Added(XObject self) {
  return Notify(self, offsetof(CinePackageFuncs, added), CINE_MSG_ADDED, 0);
}
static KxResult I_Removed(XObject self) {
  return Notify(self, offsetof(CinePackageFuncs, removed), CINE_MSG_REMOVED, 0);
}

static KxResult I_SynthName(XObject self, char *buffer, int32_t size) {
  WrapInst *rec = InstOf(self);
  if (!rec || !rec->def->synthName)
    return KXe_NOTIMPL;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &ds);
  KxResult code = rec->def->synthName(rec->item, &ds);
  if (KX_SUCCEEDED(code))
    code = DStringGet(&ds, buffer, size);
  CkptEnd();
  return code;
}

static int32_t I_DuplicateType(XObject self) {
  WrapInst *rec = InstOf(self);
  if (!rec)
    return 0;
  const CinePackageDef *def = rec->def;
  if (def->funcs && def->funcs->duplicateType)
    return def->funcs->duplicateType(rec->item, rec->local, self);
  if (def->msgA)
    return def->msgA(rec->item, rec->local, CINE_MSG_DUPTYPE, NULL);
  return 0;
}

static KxResult I_AllowParent(XObject self, XObject other) {
  WrapInst *rec = InstOf(self);
  if (!rec)
    return 0;
  const CinePackageDef *def = rec->def;
  const int32_t *list = NULL;
  if (def->funcs && def->funcs->parentTypes)
    list = def->funcs->parentTypes(rec->item, rec->local, self);
  else if (def->msgA)
    def->msgA(rec->item, rec->local, CINE_MSG_PARENTS, &list);
  else
    return 0;
  if (!list)
    return 0;
  CineItem *item = (CineItem *)XObjectCastTrans(other);
  for (; *list; list++)
    if (CineItemTestType(item, *list))
      return 0;
  return 1;
}

static KxResult I_NewItem(XObject self, XObject other, int32_t mode) {
  WrapInst *rec = InstOf(self);
  if (!rec)
    return KXe_BADARG;
  const CinePackageDef *def = rec->def;
  CineItem *from = other ? (CineItem *)XObjectCastTrans(other) : NULL;
  if (def->funcs && def->funcs->newItem)
    def->funcs->newItem(rec->item, rec->local, from, mode);
  else if (def->msgB)
    def->msgB(rec->item, rec->local, CINE_MSG_NEWITEM, from);
  return 0;
}

static XCOMMethod gInstMethods[] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)I_AttachItem,
    (XCOMMethod)I_DetachItem,
    (XCOMMethod)I_SynthName,
    (XCOMMethod)I_DuplicateType,
    (XCOMMethod)I_AllowParent,
    (XCOMMethod)I_NewItem,
    (XCOMMethod)I_Notify5,
    (XCOMMethod)I_BatchEnd,
    (XCOMMethod)I_Query7,
    (XCOMMethod)I_Added,
    (XCOMMethod)I_Removed,
};

static void InstRef(void *data, int32_t first) {
  if (!first && data)
    WrapInstFree((WrapInst *)data);
}

/* Interfaces of the instance beyond its own: the attached object's (when
** the test function says it offers them) and the query functions'. */
static XObject InstContainer(void *data, const GUID *iid, XObject self) {
  (void)self;
  WrapInst *rec = (WrapInst *)data;
  if (!rec || !iid)
    return NULL;
  const CinePackageDef *def = rec->def;
  if (rec->attached && def->testIfc && def->testIfc(NULL, iid))
    return XObjectQuery(rec->attached, iid);
  for (uint32_t i = 0; i < def->queries.count; i++) {
    const CinePackageQuery *q = (const CinePackageQuery *)def->queries.elements[i];
    if (q->fn && q->iid && GUIDCompare(q->iid, iid) == 0)
      return q->fn(rec->item, q->data, iid);
  }
  return NULL;
}

void Package_DefineObjects(void) {
  XCOMDefineObject(kWrapType, NULL);
  XCOMAddInterface(kWrapType, gCine.packageIID, gWrapMethods);
  XCOMDefineObject(kInstType, InstRef);
  XCOMAddInterface(kInstType, gCine.instIID, gInstMethods);
  XCOMSetContainer2(kInstType, InstContainer);
}
