/*
** Runtime packages, the "pwrap.package" and "pwrap.inst" objects that
** present package definitions, and package instances on items.
**
** A runtime package is made per "package2" server on first use and
** initialised once (package object and channel definitions); a failed
** initialisation is kept as a state of its own, so that every later use
** fails with 0x80000017 instead of taking a null object for a ready one.
** The older package and package-instance interfaces are presented by
** translators.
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
  if (gCine.root)
    Package_ApplyGraphTag(server);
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
  if (!package || !package->object || package->failed)
    return NULL;
  return XObjectQuery(package->object, iid);
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void ClearObjectArm(void *p) {
  CinePackage *package = (CinePackage *)p;
  XObjectRelease(package->object);
  package->object = NULL;
}

/* A failed package keeps none of the channel records its builder made (those
** past the first kept). */
static void DropChannelsArm(void *p, int32_t kept) {
  CinePackage *package = (CinePackage *)p;
  while (package->channels.count > (uint32_t)kept)
    ChannelDef_Free((CineChannelDef *)package->channels.elements[--package->channels.count]);
  if (!package->channels.count)
    OrdFree(&package->channels);
}

/*
** Package_Init: the package object, made on first use: the type code is
** resolved, the super package initialised first, the object made from the
** server, its channels collected through an "addChan" builder and the
** object attached to the ports it asks for.  Any failure (a failed super
** package included) prints "failed to add package %s" and gives null, for
** good: the package is marked failed and is never taken for a ready one.
*/
XObject Package_Init(CinePackage *package) {
  if (!package)
    return NULL;
  if (package->initialised)
    return package->failed ? NULL : package->object;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    package->initialised = 1;
    package->failed = 1;
    DBLprintf(1, "failed to add package %s\n", package->name);
    return NULL;
  }
  Type_Resolve(package);
  if (package->super && !Package_Init(package->super))
    CkptRecover(KXe_FAILED);
  package->initialised = 1;
  package->object = ServerAllocateIfc(package->server, gCine.packageIID);
  CkptArm1(0, ClearObjectArm, package);
  CkptArm2PI(0, DropChannelsArm, package, (int32_t)package->channels.count);
  AddChan *builder = AddChan_Create(NULL, package, &package->channels);
  if (!builder)
    CkptRecover(KXe_OUTOFMEMORY);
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
    Chan_ReleaseTable(package->typeChanTable);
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

/* Calls DetachItem, absorbing its failure (the instance is going anyway). */
void Inst_DetachQuietly(CinePackageInst *inst) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Inst_Notify(inst, INST_DETACH);
  CkptEnd();
}

/* A notification of undo or redo, whose failure is absorbed: undo and redo
** restore a state and must not stop half-way. */
static void NotifyQuietly(CinePackageInst *inst, int32_t slot) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Inst_Notify(inst, slot);
  CkptEnd();
}

/* ---- Channel definitions of a package ------------------------------------------------------------ */

int32_t CineItemPackageChannelCount(CinePackage *package) {
  return package ? (int32_t)package->channels.count : 0;
}

/* Package_ChanLookup: initialises the package; its channel definition with
** exactly that name, or null (also when the package failed). */
CineChannelDef *Package_ChanLookup(CinePackage *package, const char *name) {
  if (!name || !Package_Init(package))
    return NULL;
  for (uint32_t i = 0; i < package->channels.count; i++) {
    CineChannelDef *def = (CineChannelDef *)package->channels.elements[i];
    if (def->name && strcmp(def->name, name) == 0)
      return def;
  }
  return NULL;
}

const TextHint *CineItemPackageChannelHints(CinePackage *package, const char *name) {
  CineChannelDef *def = Package_ChanLookup(package, name);
  return def ? def->intHints : NULL;
}

/* ---- Package instances of an item ---------------------------------------------------------------- */

static CinePackageInst *FindInst(CineItem *item, CinePackage *package) {
  if (!item || !item->data || !package)
    return NULL;
  for (ENode *n = item->data->insts.head; n->succ; n = n->succ)
    if (((CinePackageInst *)n)->package == package)
      return (CinePackageInst *)n;
  return NULL;
}

int32_t CineItemTestPackage(CineItem *item, CinePackage *package) {
  return FindInst(item, package) != NULL;
}

XObject CineItemPackageObject(CineItem *item, CinePackage *package) {
  CinePackageInst *inst = FindInst(item, package);
  return inst ? inst->object : NULL;
}

/* The number of added packages: the instances before the own type's. */
int32_t CineItemPackageCount(CineItem *item) {
  if (!item || !item->data)
    return 0;
  int32_t count = 0;
  for (ENode *n = item->data->insts.head; n->succ && (CinePackageInst *)n != item->data->ownInst;
       n = n->succ)
    count++;
  return count;
}

/* The index-th added package from the head; null past the added ones. */
CinePackage *CineItemPackageByIndex(CineItem *item, int32_t index) {
  if (!item || !item->data || index < 0)
    return NULL;
  for (ENode *n = item->data->insts.head; n->succ; n = n->succ) {
    CinePackageInst *inst = (CinePackageInst *)n;
    if (inst == item->data->ownInst)
      return NULL;
    if (index-- == 0)
      return inst->package;
  }
  return NULL;
}

/* The item object's interface (one reference), or null. */
XObject CineItemInterface(CineItem *item, const GUID *iid) {
  if (!item || !item->object || !iid)
    return NULL;
  return XObjectQuery(item->object, iid);
}

/* ---- Adding and removing packages ---------------------------------------------------------------- */

static void AppendReference(CineItem *ref, void *out) { OrdAppend((Ord *)out, ref); }

/* The item's instance group: its root source, every item that instances an
** item of the group, and the reference items standing for items of the
** group in referencing scenes (each scene's own source graph).  Each item
** has one source and a reference item stands for one item, so nobody is
** reached twice. */
void Item_InstanceGroup(CineItem *item, Ord *out) {
  CineItem *root = CineItemRootSource(item);
  if (!root)
    root = item;
  uint32_t first = out->count;
  OrdAppend(out, root);
  for (uint32_t i = first; i < out->count; i++) {
    CineItem *x = (CineItem *)out->elements[i];
    HyGraph *hg = x->slot->scene->sourceHyGraph;
    int32_t n = hg ? HyGraphRevCount(hg, x) : 0;
    for (int32_t k = 0; k < n; k++)
      OrdAppend(out, (void *)HyGraphRevByIndex(hg, x, k));
    /* Direct references only: those standing for them come in their turn. */
    Item_EachReference(x, AppendReference, out);
  }
}

/* Announces a step's change: the shift (then negated for the next run),
** the item's channel table dropped, 0x1200B and 0x12011. */
/* Each application is announced as a whole change: it opens with 0x12000
** so that the 0x12011 closing it leaves the scene's batch depth as it was. */
static void AnnounceStep(CinePackageStep *step) {
  Cinema *scene = step->item->slot->scene;
  Cinema_OutEvent(scene, CINE_EV_BATCH_BEGIN, scene);
  if (step->shift.count) {
    Cinema_OutEvent(scene, CINE_EV_SHIFTED, &step->shift);
    step->shift.delta = -step->shift.delta;
  }
  Item_DropChannelTable(step->item);
  Cinema_OutEvent(scene, CINE_EV_PACKAGES_CHANGED, step->item);
  Cinema_OutEvent(scene, CINE_EV_BATCH_END, scene);
}

static void PutBack(CinePackageStep *step) {
  if (step->after)
    Insert(&step->item->data->insts, &step->inst->node, &step->after->node);
  else
    AddHead(&step->item->data->insts, &step->inst->node);
}

/* Code 0 puts an added instance in (the first time after AttachItem and
** Added, later after Added), code 1 takes it out after Removed and Query7.
** A removal step runs the other way round, without notifications. */
static void StepApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  CinePackageStep *step = (CinePackageStep *)data;
  CinePackageInst *inst = step->inst;
  int32_t in = step->removal ? code == 1 : code == 0;
  if (in) {
    if (!step->removal) {
      if (!step->applied) {
        Inst_Attach(inst, step->item->object, NULL);
        Inst_Notify(inst, INST_ADDED);
      } else {
        NotifyQuietly(inst, INST_ADDED);
      }
    }
    PutBack(step);
  } else {
    if (!step->removal) {
      NotifyQuietly(inst, INST_REMOVED);
      NotifyQuietly(inst, INST_QUERY7);
    }
    Remove(&inst->node);
  }
  step->applied = 1;
  UndoNewCode(code ? 0 : 1);
  AnnounceStep(step);
}

/* Frees a step; an instance out of its item is detached and released. */
static void StepFree(void *data, int32_t code) {
  CinePackageStep *step = (CinePackageStep *)data;
  int32_t out = step->removal ? code == 1 : code == 0;
  if (out) {
    if (step->inst->attached)
      Inst_DetachQuietly(step->inst);
    Package_FreeInst(step->inst);
  }
  FreeHeap(step, sizeof(CinePackageStep));
}

/* A step that failed on its first run: an added instance is the caller's
** no longer; it is detached when it was attached and freed. */
static void StepUnwind(void *data) {
  CinePackageStep *step = (CinePackageStep *)data;
  if (!step->removal) {
    if (step->inst->attached)
      Inst_DetachQuietly(step->inst);
    Package_FreeInst(step->inst);
  }
  FreeHeap(step, sizeof(CinePackageStep));
}

static void StepFreeArm(void *step) { FreeHeap(step, sizeof(CinePackageStep)); }

/* Adds the package to one item (1; also when it is there already).
** Raises: the package's failure to initialise (0x80000017), the instance
** calls' failures, 0x80000002. */
static int32_t AddOne(CineItem *item, CinePackage *package) {
  if (FindInst(item, package))
    return 1;
  Ord saved;
  OrdInit(&saved);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Chan_FreeLinksArm, &saved);
  if (!Package_Init(package))
    DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "", "");
  int32_t users = (int32_t)item->data->userChannels.count;
  int32_t delta = (int32_t)package->channels.count;
  int32_t first = Item_ChannelCount(item) - users;
  /* The user channels' links are saved before they move (the deletions
  ** are undo steps of their own: the caller's block takes them back). */
  if (users && delta)
    Chan_ShiftSave(item, first, first + users, delta, &saved);
  CinePackageStep *step = (CinePackageStep *)StdAlloc(sizeof(CinePackageStep));
  CinePackageStep *owned = step;
  CkptArm2(0, CkptFreeAndClearPtr, &owned, (void *)StepFreeArm);
  CinePackageInst *inst = Package_NewInst(package);
  step->item = item;
  step->inst = inst;
  if (users) {
    step->shift.item = item;
    step->shift.first = first;
    step->shift.count = users;
    step->shift.delta = delta;
  }
  owned = NULL; /* the step owns itself and the instance from here on */
  Cine_ApplyOwned(0, StepApply, step, StepFree, StepUnwind);
  /* Their stored values and links follow them. */
  if (users && delta)
    Chan_ShiftRestore(item, first, first + users, delta, &saved);
  Inst_NewItem(inst, NULL, 0);
  CkptEnd();
  return 1;
}

/* RemOne's step: drops the instance's own channels (from first) and shifts
** the following ones down.  1, or 0 when that failed. */
static int32_t RemAt(CineItem *item, CinePackageInst *inst, int32_t first, int32_t own, int32_t following) {
  Ord saved;
  OrdInit(&saved);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Chan_FreeLinksArm, &saved);
  for (int32_t c = 0; c < own; c++)
    CineActionPurgeChannel(item, first + c);
  Chan_DeleteNodes(item, first, first + own);
  if (following && own)
    Chan_ShiftSave(item, first + own, first + own + following, -own, &saved);
  CinePackageStep *step = (CinePackageStep *)StdAlloc(sizeof(CinePackageStep));
  step->item = item;
  step->inst = inst;
  step->removal = 1;
  step->after = inst->node.pred->pred ? (CinePackageInst *)inst->node.pred : NULL;
  if (following && own) {
    step->shift.item = item;
    step->shift.first = first + own;
    step->shift.count = following;
    step->shift.delta = -own;
  }
  Cine_ApplyOwned(0, StepApply, step, StepFree, StepUnwind);
  if (following && own)
    Chan_ShiftRestore(item, first + own, first + own + following, -own, &saved);
  CkptEnd();
  return 1;
}

/* Removes the package from one item: 0 when the item lacks it or when it is
** the own type's package or one of its super types'. */
static int32_t RemOne(CineItem *item, CinePackage *package) {
  CinePackageInst *inst = FindInst(item, package);
  if (!inst)
    return 0;
  int32_t first = 0;
  for (ENode *n = item->data->insts.tailPred; n->pred; n = n->pred) {
    CinePackageInst *k = (CinePackageInst *)n;
    if (k == inst)
      break;
    first += (int32_t)k->package->channels.count;
  }
  for (ENode *n = item->data->insts.tailPred; n->pred; n = n->pred) {
    if ((CinePackageInst *)n == inst)
      return 0; /* behind the own type's instance */
    if ((CinePackageInst *)n == item->data->ownInst)
      break;
  }
  const int32_t own = (int32_t)package->channels.count;
  return RemAt(item, inst, first, own, Item_ChannelCount(item) - first - own);
}

typedef int32_t (*GroupFn)(CineItem *item, CinePackage *package);

/* Runs fn over the item's instance group: 1 when it succeeded on all. */
static int32_t OverGroup(CineItem *item, CinePackage *package, GroupFn fn) {
  if (!item || !package)
    return 0;
  CINE_THREAD("CineItemAddPackage");
  if (Type_Resolve(package) > 0)
    return 0;
  Ord group;
  OrdInit(&group);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &group);
  Item_InstanceGroup(item, &group);
  int32_t all = 1;
  for (uint32_t i = 0; i < group.count; i++)
    if (!fn((CineItem *)group.elements[i], package))
      all = 0;
  CkptEnd();
  return all;
}

/*
** CineItemAddPackage: adds the package (not an item type) to every item of
** the item's instance group, undoably: AttachItem and Added, the user
** channels shifted behind the package's channels (0x12017), 0x1200B and
** 0x12011, then NewItem.  1 when every item has it, 0 for item types.
** Raises 0x80000017 for a package that failed to initialise, the
** instance's failures, 0x80000002; the undo block restores the state.
*/
int32_t CineItemAddPackage(CineItem *item, CinePackage *package) {
  return OverGroup(item, package, AddOne);
}

/*
** CineItemRemPackage: takes the package out of every item of the group,
** undoably, its channels' stored values purged and the channels behind it
** shifted down.  1 when it left every item; 0 for item types and for items
** that lack it or carry it as their type chain's.  Raises 0x80000002.
*/
int32_t CineItemRemPackage(CineItem *item, CinePackage *package) {
  return OverGroup(item, package, RemOne);
}

/* ---- "pkg.graphs" ------------------------------------------------------------------------------------ */

static const TextHint kGraphFlags[] = {{1, "+i"},  {2, "+c"},  {4, "+t"}, {8, "+a"},
                                       {16, "+N"}, {32, "+X"}, {0, NULL}};

static int32_t IsIdentChar(char c, int32_t first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.')
    return 1;
  return !first && c >= '0' && c <= '9';
}

/*
** Package_ApplyGraphTag: declares the graphs that the server's "pkg.graphs"
** tag lists: "name[flags]" entries separated by ';' or '+'; what follows a
** name up to the next ';' is its flag text ("+t", "+ca").  Flags without 2 (channel graph) gain 1 (item graph).
** A name that is not an identifier ends the list.  Raises 0x80000002.
*/
void Package_ApplyGraphTag(Server *server) {
  const char *text = server ? ServerGetInfoTag(server, "pkg.graphs") : NULL;
  if (!text)
    return;
  char name[128];
  char flags[128];
  const char *p = text;
  while (*p) {
    size_t n = 0;
    while (IsIdentChar(p[n], n == 0))
      n++;
    if (n == 0 || n >= sizeof name)
      return;
    memcpy(name, p, n);
    name[n] = 0;
    p += n;
    uint32_t type = 0;
    if (*p && *p != ';') {
      size_t f = 0;
      while (p[f] && p[f] != ';')
        f++;
      size_t k = f < sizeof flags ? f : sizeof flags - 1;
      memcpy(flags, p, k);
      flags[k] = 0;
      type = (uint32_t)TextHintDecode(flags, kGraphFlags);
      p += f;
    }
    if (!(type & 2))
      type |= 1;
    CinemaGraphDefault(name, type);
    if (*p == ';' || *p == '+')
      p++;
  }
}

/* The tags of every "package2" server, applied when the root scene is made. */
void Package_ApplyAllGraphTags(void) {
  Server *server;
  for (int32_t i = 0; (server = ServerByIndex("package2", i)) != NULL; i++)
    Package_ApplyGraphTag(server);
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

/* ---- The older interfaces ---------------------------------------------------------------------------
** "package" and "packageInstance" have the methods of the current ones in
** the same slots: their translators forward each call to the interface
** they wrap.
*/

static const CinePackageMethods *PM(XObject t) {
  return (const CinePackageMethods *)XTransOther(t)->methods;
}
static const CinePackageInstMethods *IM(XObject t) {
  return (const CinePackageInstMethods *)XTransOther(t)->methods;
}

static KxResult P_AddChannels(XObject t, XObject a) { return PM(t)->AddChannels(XTransOther(t), a); }
static KxResult P_NewInstance(XObject t, XObject *o) { return PM(t)->NewInstance(XTransOther(t), o); }
static KxResult P_SupportIfc(XObject t, const GUID *g) { return PM(t)->SupportIfc(XTransOther(t), g); }
static KxResult P_PostLoad(XObject t, XObject s) { return PM(t)->PostLoad(XTransOther(t), s); }
static KxResult P_Collect(XObject t, XObject c, int32_t m) {
  return PM(t)->Collect(XTransOther(t), c, m);
}

static XCOMMethod gPackageOldMethods[] = {
    NULL, NULL, NULL, (XCOMMethod)P_AddChannels, (XCOMMethod)P_NewInstance,
    (XCOMMethod)P_SupportIfc, (XCOMMethod)P_PostLoad, (XCOMMethod)P_Collect,
};

static KxResult N_AttachItem(XObject t, XObject i, XObject s) {
  return IM(t)->AttachItem(XTransOther(t), i, s);
}
static KxResult N_DetachItem(XObject t) { return IM(t)->DetachItem(XTransOther(t)); }
static KxResult N_SynthName(XObject t, char *b, int32_t n) {
  return IM(t)->SynthName(XTransOther(t), b, n);
}
static int32_t N_DuplicateType(XObject t) { return IM(t)->DuplicateType(XTransOther(t)); }
static KxResult N_AllowParent(XObject t, XObject o) { return IM(t)->AllowParent(XTransOther(t), o); }
static KxResult N_NewItem(XObject t, XObject o, int32_t m) {
  return IM(t)->NewItem(XTransOther(t), o, m);
}
static KxResult N_Notify5(XObject t) { return IM(t)->Notify5(XTransOther(t)); }
static KxResult N_BatchEnd(XObject t) { return IM(t)->BatchEnd(XTransOther(t)); }
static KxResult N_Query7(XObject t) { return IM(t)->Query7(XTransOther(t)); }
static KxResult N_Added(XObject t) { return IM(t)->Added(XTransOther(t)); }
static KxResult N_Removed(XObject t) { return IM(t)->Removed(XTransOther(t)); }

static XCOMMethod gInstOldMethods[] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)N_AttachItem,
    (XCOMMethod)N_DetachItem,
    (XCOMMethod)N_SynthName,
    (XCOMMethod)N_DuplicateType,
    (XCOMMethod)N_AllowParent,
    (XCOMMethod)N_NewItem,
    (XCOMMethod)N_Notify5,
    (XCOMMethod)N_BatchEnd,
    (XCOMMethod)N_Query7,
    (XCOMMethod)N_Added,
    (XCOMMethod)N_Removed,
};

void Package_DefineObjects(void) {
  Cine_DefineObject(kWrapType, NULL);
  XCOMAddInterface(kWrapType, gCine.packageIID, gWrapMethods);
  Cine_DefineObject(kInstType, InstRef);
  XCOMAddInterface(kInstType, gCine.instIID, gInstMethods);
  XCOMSetContainer2(kInstType, InstContainer);
  /* The older interfaces are presented on every object that offers the
  ** current ones. */
  GUID old;
  GUIDDecode(&old, CINE_PACKAGE_IID_TEXT);
  XCOMAddTranslator(gCine.packageIID, GUIDCannonical(&old), gPackageOldMethods, XCOM_TRANS_PLAIN);
  GUIDDecode(&old, CINE_PACKAGEINST_IID_TEXT);
  XCOMAddTranslator(gCine.instIID, GUIDCannonical(&old), gInstOldMethods, XCOM_TRANS_PLAIN);
}

/* ---- Attached objects and local data ------------------------------------------------------------- */

/* The record of an instance made by "pwrap.package", else null. */
static WrapInst *WrapOf(CinePackageInst *inst) {
  if (!inst || !inst->object || !XObjectType(inst->object) ||
      strcmp(XObjectType(inst->object), kInstType) != 0)
    return NULL;
  return InstOf(inst->object);
}

/* The attached object of the item's instance of the package; null when the
** item lacks the package or its instance is not a definition's. */
XObject CineItemPackagePeekAttached(CineItem *item, CinePackage *package) {
  WrapInst *rec = WrapOf(FindInst(item, package));
  return rec ? rec->attached : NULL;
}

/* The local data of that instance, null as above or without local data. */
void *CineItemPackageLocal(CineItem *item, CinePackage *package) {
  WrapInst *rec = WrapOf(FindInst(item, package));
  return rec ? rec->local : NULL;
}
