/*
** The library's start-up and shut-down, its item packages, the scene
** listener that keeps links and channel-modify items consistent, and the
** exports that stand in for the interactive front end.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/undo.h>

#include "chanmod/chanmodint.h"

ChanModSys gChanMod;

/* The library's interfaces by text form (registered on first use). */
const GUID *ChanMod_IID(const char *text) { return GUIDLookup(text); }

/* ---- The front end's placeholders ------------------------------------------------------------- */

/* FrameCurrentCinema, FrameCurrentEval: there is no current scene or
** evaluation in this deliverable; null. */
Cinema *FrameCurrentCinema(void) { return NULL; }
CineEval *FrameCurrentEval(void) { return NULL; }

/* ArgTypeOptionUserName: no option user names exist here; null. */
const char *ArgTypeOptionUserName(const char *argType) {
  (void)argType;
  return NULL;
}

/* View3DItemDraw: no view draws here; 0. */
int32_t View3DItemDraw(void) { return 0; }

/* VModelCreate: no view models exist here; null. */
XObject VModelCreate(void *view, int32_t mode, void *callback, void *data) {
  (void)view;
  (void)mode;
  (void)callback;
  (void)data;
  return NULL;
}

/* UIRegChannelSetUIHintsFuncs: 1; nothing is stored (no user interface). */
int32_t UIRegChannelSetUIHintsFuncs(const char *package, ChanModUIHintsFunc callback, void *data) {
  (void)package;
  (void)callback;
  (void)data;
  return 1;
}

/* UIRegItemUserName: no user names exist here; null. */
const char *UIRegItemUserName(const char *typeName, void *a, void *b) {
  (void)typeName;
  (void)a;
  (void)b;
  return NULL;
}

/* UIRegChannelArgType: no argument types exist here; 0. */
const char *UIRegChannelArgType(const char *typeName, const char *channel) {
  (void)typeName;
  (void)channel;
  return NULL;
}

/* ---- Packages ---------------------------------------------------------------------------------- */

static const TextHint kDrawHints[] = {{0, "off"}, {1, "on"}, {2, "sel"}, {0, NULL}};
static const TextHint kEffectHints[] = {{0, "copy"}, {1, "add"}, {2, "sub"},
                                        {3, "mul"},  {4, "div"}, {0, NULL}};
static const TextHint kMatrixHints[] = {{0, "pos"}, {1, "rot"}, {2, "scl"}, {0, NULL}};

/* Drops the item's first run of "weight." channels. */
static void DropWeights(CineItem *item) {
  int32_t n = CineChannelCount(item), first = -1;
  for (int32_t i = 0; i < n && first < 0; i++) {
    const char *name = CineChannelName(item, i);
    if (name && strncmp(name, "weight.", 7) == 0)
      first = i;
  }
  while (first >= 0 && first < CineChannelCount(item)) {
    const char *name = CineChannelName(item, first);
    if (!name || strncmp(name, "weight.", 7) != 0)
      break;
    CineItemRemChannel(item, first);
  }
}

/* Copies of chanModify items, told they are new before the scene core has
** given them their user channels: their "weight." channels go when the
** scene announces them added (by address; never read through). */
static Ord gNewCopies;

/* The chanModify item-event callback: a new item drops its first run of
** "weight." channels (4; a copy again once it holds the copied user
** channels); a finished load calls the type's load callback (6).  0. */
static KxResult ModifyItemEvent(CineItem *item, void *local, int32_t code, void *argument) {
  (void)local;
  if (code == CINE_MSG_NEWITEM) {
    DropWeights(item);
    if (argument)
      OrdInsertUnique(&gNewCopies, item, NULL);
  } else if (code == CINE_MSG_BATCHEND && gChanMod.types.count) {
    ChannelModType *type = ChanMod_FindType(CineItemType(item));
    if (type && type->callbacks && type->callbacks->load)
      type->callbacks->load(item);
  }
  return 0;
}

/* A copy announced added (0x12002) now has its user channels. */
static void CopyAdded(CineItem *item) {
  if (!item || !OrdDelete(&gNewCopies, item, NULL))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  DropWeights(item);
  CkptEnd();
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* The chanModify collect callback: in modes 1 and 2, every item of a
** registered type with a depends callback that depends on a collected item
** joins the collection. */
static void ModifyCollect(XObject collection, int32_t mode) {
  if ((mode != 1 && mode != 2) || !collection || !gChanMod.types.count)
    return;
  const CineItemCollMethods *m = (const CineItemCollMethods *)collection->methods;
  int32_t count = 0;
  if (KX_FAILED(m->Count(collection, -1, &count)) || count <= 0)
    return;
  Ord collected, result;
  OrdInit(&collected);
  OrdInit(&result);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &collected);
  CkptArm1(1, OrdFreeArm, &result);
  for (int32_t i = 0; i < count; i++) {
    XObject object = NULL;
    if (KX_FAILED(m->ByIndex(collection, -1, i, &object)) || !object)
      continue;
    CineItem *item = (CineItem *)XObjectCastTrans(object);
    XObjectRelease(object);
    if (item)
      OrdAppend(&collected, item);
  }
  Cinema *scene = collected.count ? CineItemContext((CineItem *)collected.elements[0]) : NULL;
  for (uint32_t t = 0; scene && t < gChanMod.types.count; t++) {
    ChannelModType *type = (ChannelModType *)gChanMod.types.elements[t];
    if (!type->callbacks || !type->callbacks->depends)
      continue;
    int32_t n = CineItemCount(scene, type->typeCode);
    for (int32_t k = 0; k < n; k++) {
      CineItem *typeItem = CineItemByIndex(scene, type->typeCode, k);
      for (uint32_t c = 0; typeItem && c < collected.count; c++)
        if (type->callbacks->depends(typeItem, (CineItem *)collected.elements[c], &result, 0))
          OrdInsertUnique(&result, typeItem, ComparePointers);
    }
  }
  for (uint32_t i = 0; i < result.count; i++)
    m->Add(collection, CineItemAsXObject((CineItem *)result.elements[i]));
  CkptEnd();
}

static void DefinePackages(void) {
  CinePackageDefine("chanModify");
  CinePackageSetLocal("chanModify", NULL, ModifyItemEvent, 0);
  CinePackageCollectFunc("chanModify", ModifyCollect);
  CinePackageAddChannel("chanModify", CINE_CHANNEL("enable", CHANMOD_CODE_BOOLEAN, "boolean"),
                        CINE_DEFINT(1), CINE_INTERNAL,
                        CINE_CHANNEL("draw", CHANMOD_CODE_INT, "integer"), CINE_DEFINT(2),
                        CINE_INTHINTS(kDrawHints, 0), CINE_CHANNEL_END);
  CineDefineType(CHANMOD_TYPE_MODIFY, 0, "chanModify");
}

static void DefineEffectPackages(void) {
  CinePackageDefine("chanEffect");
  CinePackageAddChannel("chanEffect", CINE_CHANNEL("enable", CHANMOD_CODE_BOOLEAN, "boolean"),
                        CINE_DEFINT(1), CINE_INTERNAL, CINE_CHANNEL_END);
  CineDefineType(CHANMOD_TYPE_EFFECT, 0, "chanEffect");
  CinePackageDefine("ceFloat");
  CinePackageAddChannel("ceFloat", CINE_CHANNEL("opacity", CHANMOD_CODE_PERCENT, "percent"),
                        CINE_DEFAULT(1.0), CINE_CHANNEL("effect", CHANMOD_CODE_INT, "integer"),
                        CINE_DEFINT(0), CINE_INTHINTS(kEffectHints, 0),
                        CINE_CHANNEL("input", CHANMOD_CODE_FLOAT, "float"),
                        CINE_CHANNEL("output", CHANMOD_CODE_FLOAT, "float"), CINE_CHANNEL_END);
  CineDefineType(0, CHANMOD_TYPE_EFFECT, "ceFloat");
  CinePackageDefine("ceMatrix");
  CinePackageAddChannel("ceMatrix", CINE_CHANNEL("matrixType", CHANMOD_CODE_INT, "integer"),
                        CINE_INTHINTS(kMatrixHints, 0),
                        CINE_CHANNEL("opacity", CHANMOD_CODE_PERCENT, "percent"),
                        CINE_VECTOR(CINE_VEC_XYZ), CINE_DEFAULT(1.0),
                        CINE_CHANNEL("local", CHANMOD_CODE_MATRIX4, "matrix4"),
                        CINE_VALUETYPE(CHANMOD_CODE_MATRIX4, "matrix4"),
                        CINE_CHANNEL("input", CHANMOD_CODE_MATRIX4, "matrix4"),
                        CINE_VALUETYPE(CHANMOD_CODE_MATRIX4, "matrix4"),
                        CINE_CHANNEL("output", CHANMOD_CODE_MATRIX4, "matrix4"),
                        CINE_VALUETYPE(CHANMOD_CODE_MATRIX4, "matrix4"), CINE_CHANNEL_END);
  CineDefineType(0, CHANMOD_TYPE_EFFECT, "ceMatrix");
  UIRegChannelSetUIHintsFuncs("ceFloat", ChanMod_EffectHints, NULL);
  UIRegChannelSetUIHintsFuncs("ceMatrix", ChanMod_MatrixHints, NULL);
}

static void DefineItemModifyPackage(void) {
  CinePackageDefine("itemModify");
  CinePackageAddChannel("itemModify", CINE_CHANNEL("enable", CHANMOD_CODE_BOOLEAN, "boolean"),
                        CINE_DEFINT(1), CINE_INTERNAL,
                        CINE_CHANNEL("draw", CHANMOD_CODE_INT, "integer"), CINE_DEFINT(2),
                        CINE_INTHINTS(kDrawHints, 0), CINE_CHANNEL_END);
  CineDefineType(CHANMOD_TYPE_ITEM, 0, "itemModify");
}

/* ---- The scene listener ------------------------------------------------------------------------- */

static int32_t IsModify(CineItem *item) { return item && CineItemTestType(item, CHANMOD_TYPE_MODIFY); }

static void LinkEvent(uint32_t event, const CinemaGraphLinkEvent *link) {
  if (!link || !link->graph)
    return;
  Cinema *scene = CinemaGraphContext(link->graph);
  if (!scene || CinemaGraphById(scene, CHANMOD_GRAPH_LINKS) != link->graph)
    return;
  CineItem *subject = IsModify(link->target) ? link->target
                      : IsModify(link->source) ? link->source
                                               : NULL;
  if (!subject)
    return;
  if (event != CINE_EV_LINK_MOVED) {
    ChannelModType *type = ChanMod_FindType(CineItemType(subject));
    if (type && type->callbacks && type->callbacks->linkChanged)
      type->callbacks->linkChanged(link, event == CINE_EV_LINK_ADDED);
  }
  CineItemInvalidateName(subject);
}

/* Items replaced (0x12025): the links of each old item move to its new
** item, as ChannelLinksTransfer moves them.  The scene core's record lists
** the replaced items; it is sent while the copies are being committed, so
** each one's replacement is its copy in that commit (an item the commit
** did not copy redirects to itself and is left alone). */
static void Replaced(const Ord *replaced) {
  for (uint32_t i = 0; replaced && i < replaced->count; i++) {
    CineItem *from = (CineItem *)replaced->elements[i];
    CineItem *to = CineItemRedirectCopy(from);
    Cinema *scene = from ? CineItemContext(from) : NULL;
    if (scene && to && to != from && CineItemContext(to) == scene)
      ChanMod_Transfer(scene, from, to);
  }
}

static void RestoreReentry(int32_t old) { gChanMod.reentry = old; }

static void EnumDestroyArm(void *cursor) { CineItemEnumDestroy((CineItemEnum *)cursor); }

/* The chanModify items of the scene that depend on the destroyed item go
** with it, in one removal. */
static void Removed(CineItem *item) {
  if (gChanMod.reentry || (UndoSysState() & UNDO_STATE_UNDOING) || !gChanMod.types.count)
    return;
  Cinema *scene = item ? CineItemContext(item) : NULL;
  if (!scene || CinemaIsRemodeling(scene))
    return;
  Ord doomed;
  OrdInit(&doomed);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1I(1, RestoreReentry, gChanMod.reentry);
  CkptArm1(1, OrdFreeArm, &doomed);
  gChanMod.reentry = 1;
  CineItemEnum *cursor = CineItemEnumCreate(scene, CHANMOD_TYPE_MODIFY);
  CkptArm1(1, EnumDestroyArm, cursor);
  for (CineItem *m = CineItemEnumFirst(cursor); m; m = CineItemEnumNext(cursor)) {
    ChannelModType *type = ChanMod_FindType(CineItemType(m));
    if (m != item && type && type->callbacks && type->callbacks->depends &&
        type->callbacks->depends(m, item, &doomed, 1))
      OrdInsertUnique(&doomed, m, ComparePointers);
  }
  if (doomed.count)
    CinemaDestroyItems(scene, &doomed);
  CkptEnd();
}

static void Listener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  void *ptr = (void *)(uintptr_t)data;
  switch (event) {
  case CINE_EV_LINK_ADDED:
  case CINE_EV_LINK_REMOVING:
  case CINE_EV_LINK_MOVED:
    LinkEvent(event, (const CinemaGraphLinkEvent *)ptr);
    break;
  case CINE_EV_COPY_ENDED:
    if (CKPT_BEGIN())
      CkptSuckCode(NULL);
    else {
      Replaced((const Ord *)ptr);
      CkptEnd();
    }
    break;
  case CINE_EV_ITEM_ADDED:
    CopyAdded((CineItem *)ptr);
    break;
  case CINE_EV_ITEM_REMOVED:
    OrdDelete(&gNewCopies, ptr, NULL);
    Removed((CineItem *)ptr);
    break;
  default:
    break;
  }
}

/* ---- Start-up and shut-down --------------------------------------------------------------------- */

static void DetachListener(void) { GlobalPortDetach(CINE_DB_PORT, &gChanMod.starts); }

static void DestroyPackages(void) {
  if (gChanMod.packages) {
    HashDestroy(gChanMod.packages);
    gChanMod.packages = NULL;
  }
}

static void DestroyTypeList(void) {
  if (gChanMod.typeList) {
    CineTypeListDestroy(gChanMod.typeList);
    gChanMod.typeList = NULL;
  }
}

static uint32_t PackageHash(const void *entry) {
  return (uint32_t)((const ChanModPackage *)entry)->typeCode;
}

static int32_t TypeCode(const char *name) {
  ExoType *type = ExoTypeLookup(0, name);
  return type ? type->code : -1;
}

/*
** ChanModSysStartup: see chanmod.h.  A failure runs the armed clean-ups
** and lowers the count again, so a later call starts afresh.
*/
int32_t ChanModSysStartup(void) {
  if (gChanMod.starts > 0) {
    gChanMod.starts++;
    return 1;
  }
  gChanMod.starts = 1;
  if (CKPT_BEGIN()) {
    gChanMod.starts = 0;
    CkptSuckCode(NULL);
    return 0;
  }
  if (!GlobalPortAttach(CINE_DB_PORT, &gChanMod.starts, Listener))
    CkptRecover(KXe_FAILED);
  CkptArm0(0, DetachListener);
  int32_t fresh = GUIDClass("chanModSetup") == NULL;
  GUIDSetAlias("chanModSetup", IKX_CHANMODSETUP_IID_TEXT);
  GUIDSetClass(NULL, "chanModSetup");
  ChanMod_DefineLinkObjects(fresh);
  Server *server = HostAddBuiltIn("evalModifier", "$channelLink", ChanMod_LinkServerFactory, NULL);
  if (!server)
    CkptRecover(KXe_FAILED);
  HostAddTag(server, "modifier.graphList", "chanLinks");
  DefinePackages();
  gChanMod.packages = HashCreate(PackageHash);
  if (!gChanMod.packages)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm0(0, DestroyPackages);
  OrdInit(&gChanMod.types);
  gChanMod.typeList = CineTypeListCreate(ChanMod_TypeListTest, NULL, 0);
  CkptArm0(0, DestroyTypeList);
  CineMod2Define("$channelModify", "chanModify", "chanLinks weightLinks", &gChanModifyCallbacks, NULL,
                 127);
  DefineEffectPackages();
  CineMod2Define("$channelEffect", "chanEffect", "chanLinks", &gChanEffectCallbacks, NULL, 127);
  DefineItemModifyPackage();
  CinemaGraphDefault("chanLinks", CINE_GRAPH_CHANNELS);
  CinemaGraphDefault("weightLinks", CINE_GRAPH_CHANNELS);
  CinemaGraphDefault("chanMods", 17);
  ChanMod_DefineModifyObjects(fresh);
  gChanMod.evalStackCode = TypeCode("evalstack");
  gChanMod.meshCode = TypeCode("mesh");
  gChanMod.reentry = 0;
  CkptEnd();
  return 1;
}

/* ChanModSysShutdown: see chanmod.h. */
void ChanModSysShutdown(void) {
  if (gChanMod.starts <= 0)
    return;
  if (--gChanMod.starts > 0)
    return;
  ChanMod_FreePackages();
  DestroyPackages();
  ChanMod_FreeTypes();
  DestroyTypeList();
  DetachListener();
  OrdFree(&gNewCopies);
  gChanMod.typesLooked = 0;
  gChanMod.evalStackType = gChanMod.gradStackType = NULL;
}
