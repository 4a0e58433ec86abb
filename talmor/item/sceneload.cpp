/*
** Scene loading, importing and exporting: the one load routine behind every
** way of loading, the entry points for loading, importing, saving and
** exporting, the lookup of items by the ident they had in an imported file,
** and the scene's thumbnail.
*/
#include <string.h>
#include <brevik/heap.h>
#include <brevik/strmunit.h>

#include <brevik/log.h>
#include <brevik/opalfile.h>
#include <brevik/plug.h>
#include <brevik/undo.h>

#include "item/itemint.h"
#include "item/scenefile.h"
#include "talmor/proxy.h"


/* The load request of one call. */
typedef struct LoadState {
  Cinema *scene;              /* null: a new scene; on return the scene loaded */
  CinemaLoadFunc custom;
  void *customData;
  CinemaCheckFunc check;
  XObject options;
  uint32_t flags;             /* 1 finish the options, 2 referenced import, 4 undoable */
  uint32_t askCheck;          /* the request asks for the check */
} LoadState;

#define LOAD_FINISH_OPTIONS 1u
#define LOAD_XREF           2u
#define LOAD_UNDOABLE       4u

/* The proxy-loading interface that scene loaders' loads may offer
** ("proxyOptions"). */
#define PROXYOPTIONS_GUID PROXYOPTIONS_IID_TEXT

static XObject gSceneContents;

/* ---- Pieces of the routine ------------------------------------------------------------------ */

static void DropImportMaps(void *p) {
  Cinema *scene = (Cinema *)p;
  StrHashDestroy(scene->importMap);
  scene->importMap = NULL;
  LMapDestroy(scene->importReverse);
  scene->importReverse = NULL;
}

static void ResetFlux(void *p) {
  Cinema *scene = (Cinema *)p;
  scene->loading = 0;
  scene->import = 0;
  scene->quiet = 0;
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }
/* Aborts the load's undo block while it is open (the flag says so). */
static void AbortBlockArm(void *open) {
  if (*(volatile int32_t *)open)
    UndoBlockAbort(1);
}
static void SuspendEndArm(void) { UndoSuspendEnd(); }

/* Every item of the scene, in slot order. */
#define FOR_ITEMS(scene, item)                                                              \
  for (uint32_t s_ = 0; s_ < (scene)->itemSlots.count; s_++)                               \
    for (CineItemSlot *slot_ = (CineItemSlot *)(scene)->itemSlots.elements[s_]; slot_;     \
         slot_ = NULL)                                                                      \
      for (uint32_t i_ = 0; i_ < slot_->items.count; i_++)                                  \
        for (CineItem *item = (CineItem *)slot_->items.elements[i_]; item; item = NULL)

/* Root lists: a root that has a forward link is a root no more. */
static void RepairRoots(Cinema *scene) {
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    for (uint32_t r = graph->rootOrder.count; r > 0; r--) {
      CineItem *item = (CineItem *)graph->rootOrder.elements[r - 1];
      if (HyGraphFwdCount(graph->graph, item) > 0)
        CinemaGraphRootRemove(graph, item);
    }
  }
}

static void BatchEnds(Cinema *scene) {
  FOR_ITEMS(scene, item) {
    if (!(item->flags & CINE_ITEM_LOADED))
      continue;
    for (ENode *n = item->data->insts.tailPred; n->pred; n = n->pred)
      Inst_Notify((CinePackageInst *)n, INST_BATCHEND);
  }
}

static void AnnounceImport(Cinema *scene, const Ord *resolved) {
  for (uint32_t i = 0; i < resolved->count; i++) {
    Cinema_UndoableEvent(1, scene, CINE_EV_XREF_ADDED, resolved->elements[i]);
    Cinema_UndoableEvent(0, scene, CINE_EV_XREF_REMOVED, resolved->elements[i]);
  }
  Cinema_UndoableEvent(1, scene, CINE_EV_BATCH_BEGIN, scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_BATCH_END, scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_ITEMS_DELETED, scene);
  FOR_ITEMS(scene, item) {
    if (!(item->flags & CINE_ITEM_LOADED))
      continue;
    Cinema_UndoableEvent(1, scene, CINE_EV_ITEM_ADDED, item);
    Cinema_UndoableEvent(0, scene, CINE_EV_ITEM_REMOVED, item);
  }
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    Cinema_UndoableEvent(1, scene, CINE_EV_GRAPH_BULK, scene->graphs.elements[g]);
    Cinema_UndoableEvent(0, scene, CINE_EV_GRAPH_BULK, scene->graphs.elements[g]);
  }
  Cinema_UndoableEvent(1, scene, CINE_EV_BATCH_END, scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_BATCH_BEGIN, scene);
}

/* The proxy-loading interface the current loader's load offers, one
** reference; null when none (or no current loader). */
static XObject ProxyOptionsOf(void) {
  XObject loader = LoaderLoadCurrent();
  const GUID *iid = loader ? GUIDLookup(PROXYOPTIONS_GUID) : NULL;
  return iid ? XObjectQuery(loader, iid) : NULL;
}

typedef int32_t (*OptionCountFunc)(XObject self);
typedef KxResult (*OptionTextFunc)(XObject self, int32_t index, char *buffer, uint32_t size);
typedef KxResult (*OptionIdFunc)(XObject self, int32_t index, uint32_t *out);
typedef KxResult (*ProxyStartFunc)(XObject self);
typedef KxResult (*ProxyOptionFunc)(XObject self, uint32_t id, const char *name, const char *value);
typedef KxResult (*ProxyFinishFunc)(XObject self, uint32_t value);

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* Hands the option list to the loader's proxy-loading interface: start,
** one call per option (id, name, value), and with flag 1 the finish with 1.
** The loader's answers are its own business. */
static void PassOptions(XObject options, uint32_t flags) {
  XObject proxy = ProxyOptionsOf();
  if (!proxy)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, proxy);
  XCOM_METHOD(proxy, XCOM_SLOT_FIRST + 1, ProxyStartFunc)(proxy);
  int32_t count = XCOM_METHOD(options, XCOM_SLOT_FIRST + 3, OptionCountFunc)(options);
  for (int32_t i = 0; i < count; i++) {
    char name[512], value[512];
    uint32_t id = 0;
    name[0] = value[0] = 0;
    XCOM_METHOD(options, XCOM_SLOT_FIRST + 7, OptionIdFunc)(options, i, &id);
    XCOM_METHOD(options, XCOM_SLOT_FIRST + 4, OptionTextFunc)(options, i, name, sizeof name);
    XCOM_METHOD(options, XCOM_SLOT_FIRST + 5, OptionTextFunc)(options, i, value, sizeof value);
    name[sizeof name - 1] = value[sizeof value - 1] = 0;
    XCOM_METHOD(proxy, XCOM_SLOT_FIRST + 2, ProxyOptionFunc)(proxy, id, name, value);
  }
  if (flags & LOAD_FINISH_OPTIONS)
    XCOM_METHOD(proxy, XCOM_SLOT_FIRST + 3, ProxyFinishFunc)(proxy, 1);
  CkptEnd();
}

/* Every package object's after-load call; 0x80000001 is tolerated. */
static void PostLoads(Cinema *scene) {
  for (ENode *n = gCine.packages.head; n->succ; n = n->succ) {
    CinePackage *package = (CinePackage *)n;
    if (!package->object)
      continue;
    KxResult code =
        ((CinePackageMethods *)package->object->methods)->PostLoad(package->object, scene->object);
    if (code < 0 && code != KXe_NOTIMPL)
      CkptRecover(code);
  }
}

/* The items of an import's scene that carried the loaded flag before it:
** a failed import gives it back. */
static void RestoreLoadedArm(void *items) {
  const Ord *ord = (const Ord *)items;
  for (uint32_t i = 0; i < ord->count; i++)
    ((CineItem *)ord->elements[i])->flags |= CINE_ITEM_LOADED;
}

/*
** The load routine: fills the state's scene (a new one when none is given)
** through the custom function or the current loader.  0, or the failure.
**
** A failure anywhere leaves things as they were: a new scene is freed (out
** of the open list again when it was linked in), and an import's undo block
** stays open up to the after-load calls, so that its abort takes back
** whatever the import did, the repairs and announcements included.
*/
static KxResult LoadRoutine(LoadState *state, LoadJob *job) {
  Cinema *volatile made = NULL;
  volatile int32_t recordedLink = 0; /* undo recorded the new scene's link */
  volatile int32_t block = 0;        /* the load's undo block is open */
  DString path;
  DStringInit(&path);
  Ord resolved;               /* the scene references this load activated */
  OrdInit(&resolved);
  Ord wasLoaded;              /* an import's items that had the loaded flag */
  OrdInit(&wasLoaded);
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    Scene_Discard((Cinema *)made, recordedLink);
    return code;
  }
  CkptArm1(1, DStringFreeArm, &path);
  CkptArm1(1, OrdFreeArm, &resolved);
  CkptArm1(0, OrdFreeArm, &wasLoaded);
  if (state->check && state->askCheck)
    CkptRecover(state->check());
  if (state->options)
    PassOptions(state->options, state->flags);
  Cinema *volatile scene = state->scene;
  int32_t importing = scene != NULL;
  if (!importing) {
    scene = Scene_MakeUnlinked(0);
    made = scene;
    XObject options = StreamGetLoaderOptions();
    if (options)
      scene->loaderOptions = XObjectAddRef(options);
  } else {
    FOR_ITEMS(scene, item) {
      if (item->flags & CINE_ITEM_LOADED)
        OrdAppend(&wasLoaded, item);
    }
    CkptArm1(0, RestoreLoadedArm, &wasLoaded);
    FOR_ITEMS(scene, item) { item->flags &= ~CINE_ITEM_LOADED; }
    scene->importMap = StrHashCreate(1);
    if (!scene->importMap)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, DropImportMaps, scene);
  }
  CkptArm1(0, ResetFlux, scene);
  if (!(UndoSysState() & 0x10)) {
    if (state->flags & LOAD_UNDOABLE) {
      UndoBlock_Begin(0x100, NULL, NULL);
      block = 1;
      CkptArm1(0, AbortBlockArm, (void *)&block);
    } else {
      UndoSuspendBegin();
      CkptArm0(1, SuspendEndArm);
    }
  }
  scene->loading = importing ? 2 : 1;
  scene->import = importing ? 1 : 0;
  scene->quiet = 1;
  if (state->custom) {
    CkptRecover(state->custom(state->customData));
  } else {
    CkptRecover(LoaderLoadData(scene->object));
    const char *format = LoaderFormat();
    if (format)
      CinemaSetFileFormat(scene, format);
    if (job) {
      FileStringFromLocalDS(DStringString(&job->fileName), &path);
      CinemaSetFilename(scene, DStringString(&path));
      CineLoadTarget *target = File_TargetOf(job->targetObject);
      if (target) {
        scene->rootType = target->rootType;
        scene->loadFlags = target->loadFlags;
      }
    }
  }
  /* A new scene's link goes to the caller's block, as a created scene's. */
  if (block && !importing) {
    UndoBlock_End();
    block = 0;
  }
  scene->loading = 0;
  scene->import = importing ? 1 : 0; /* the last load's kind, for the after-load calls */
  scene->quiet = 0;
  Name_RepairLoaded(scene);
  Xref_ActivateLoaded(scene, &resolved);
  RepairRoots(scene);
  BatchEnds(scene);
  if (!importing) {
    recordedLink = (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE;
    Scene_LinkIn(scene);
  } else if (state->flags & LOAD_UNDOABLE) {
    AnnounceImport(scene, &resolved);
  }
  CkptEnd();
  /* The import maps answer during the after-load calls, then go.  A new
  ** scene whose after-load calls fail leaves the open list again; an
  ** import's block is aborted. */
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    if (block)
      UndoBlockAbort(1);
    RestoreLoadedArm(&wasLoaded);
    OrdFree(&wasLoaded);
    Scene_Discard((Cinema *)made, recordedLink);
    return code;
  }
  if (importing)
    CkptArm1(1, DropImportMaps, scene);
  PostLoads(scene);
  if (block) {
    UndoBlock_End();
    block = 0;
  }
  CkptEnd();
  OrdFree(&wasLoaded);
  state->scene = scene;
  return 0;
}

/* The client of LoaderFind: the routine over the current job. */
KxResult Load_JobClient(void *data, LoadJob *job) {
  if (job && (job->flags & 1))
    return KXe_NOTIMPL;
  return LoadRoutine((LoadState *)data, job);
}

/* ---- Entry points ------------------------------------------------------------------------- */

/*
** CinemaRawLoad: the file loaded into a new scene, marked unchanged; null
** when no loader took it or the load failed.  Failures are absorbed.
*/
Cinema *CinemaRawLoad(const char *path, XObject loaderArg, CinemaCheckFunc check) {
  CINE_THREAD("CinemaRawLoad");
  LoadState state;
  memset(&state, 0, sizeof state);
  state.check = check;
  state.askCheck = check != NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  int32_t found = LoaderFind(path, "scene", Load_JobClient, &state, loaderArg);
  CkptEnd();
  if (!found || !state.scene)
    return NULL;
  /* A scene that cannot be marked unchanged is no loaded scene (its link
  ** was not recorded: the load suspends undo). */
  Cinema *volatile scene = state.scene;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    Scene_Discard(scene, 0);
    return NULL;
  }
  CinemaChanged(scene, 0);
  CkptEnd();
  return scene;
}

/*
** CinemaRawImport: the file imported into scene (undoable, with events); a
** null scene loads a new scene, which is not returned.  1 imported; 0 when
** no loader took the file or the load failed (a failure is no success).
*/
int32_t CinemaRawImport(const char *path, Cinema *scene, XObject loaderArg, CinemaCheckFunc check) {
  CINE_THREAD("CinemaRawImport");
  LoadState state;
  memset(&state, 0, sizeof state);
  state.scene = scene;
  state.check = check;
  state.askCheck = check != NULL;
  state.flags = LOAD_UNDOABLE;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t found = LoaderFind(path, "scene", Load_JobClient, &state, loaderArg);
  CkptEnd();
  if (!found || !state.scene)
    return 0;
  /* The import stands, marked or not. */
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  CinemaChanged(state.scene, 1);
  CkptEnd();
  return 1;
}

/* CinemaLoadCustom: fn(data) fills scene (a new one when null); the scene,
** or null when the routine failed. */
Cinema *CinemaLoadCustom(Cinema *scene, CinemaLoadFunc fn, void *data) {
  CINE_THREAD("CinemaLoadCustom");
  if (!fn)
    return NULL;
  LoadState state;
  memset(&state, 0, sizeof state);
  state.scene = scene;
  state.custom = fn;
  state.customData = data;
  state.flags = LOAD_UNDOABLE;
  return LoadRoutine(&state, NULL) < 0 ? NULL : state.scene;
}

/* CinemaLoadAccess: the routine over a job a loader holds; the new scene or
** null. */
Cinema *CinemaLoadAccess(LoadJob *job, CinemaCheckFunc check) {
  LoadState state;
  memset(&state, 0, sizeof state);
  state.check = check;
  state.askCheck = check != NULL;
  return Load_JobClient(&state, job) < 0 ? NULL : state.scene;
}

static void DestroySceneArm(void *scene) { CinemaDestroy((Cinema *)scene); }

/* A new independent scene the failed import made: out of the list and
** freed (the load's undo block was aborted with it). */
static void DropIndependentArm(void *scene) {
  Remove(&((Cinema *)scene)->node);
  Scene_Free((Cinema *)scene);
}

/*
** CineItemImport: imports the file into scene, or into a new independent
** scene when none is given.  With flag 2 the file goes into a new ordinary
** scene that the given scene (required: 0x80000003 otherwise) references.
** Without flag 4 undo is suspended.  The scene that received the file, or
** null (0x80000017 when no loader took the file).
*/
Cinema *CineItemImport(const char *path, Cinema *scene, XObject loaderArg, XObject options,
                       uint32_t flags) {
  CINE_THREAD("CineItemImport");
  LoadState state;
  memset(&state, 0, sizeof state);
  state.options = options;
  state.flags = flags;
  Cinema *volatile target = scene;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Cinema *volatile holder = NULL;
  if (flags & LOAD_XREF) {
    /* The file goes into a new ordinary scene that the given scene
    ** references (the given scene itself would reference itself). */
    if (!scene)
      CkptThrow(KXe_BADARG);
    holder = scene;
    target = NULL;
  }
  if (!(flags & LOAD_UNDOABLE)) {
    UndoSuspendBegin();
    CkptArm0(1, SuspendEndArm);
  }
  if (!target && holder) {
    target = CinemaCreate(0);
    CkptArm1(0, DestroySceneArm, target);
  } else if (!target) {
    target = CinemaCreateIndependent(0);
    CkptArm1(0, DropIndependentArm, target);
  }
  state.scene = target;
  if (!LoaderFind(path, "scene", Load_JobClient, &state, loaderArg))
    CkptThrow(KXe_NOTFOUND);
  CinemaSetFilename(target, path);
  if (holder)
    CineXRefCreate(holder, target, NULL);
  CinemaChanged(target, 1);
  CkptEnd();
  return target;
}

/* The routine of CinemaItemNameList: the loader lists the items. */
static KxResult NameListClient(void *data, LoadJob *job) {
  (void)job;
  XObject receiver = (XObject)data;
  XObject proxy = receiver ? ProxyOptionsOf() : NULL;
  if (!proxy)
    return KXe_FAILED;
  KxResult code = XCOM_METHOD(proxy, XCOM_SLOT_FIRST, KxResult (*)(XObject))(proxy);
  XObjectRelease(proxy);
  return code < 0 ? code : LoaderLoadData(receiver);
}

/* CinemaItemNameList: 0 when the file's loader listed its items into the
** receiver, 0x80000000 otherwise. */
int32_t CinemaItemNameList(const char *path, XObject loaderArg, XObject receiver) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return (int32_t)KXe_FAILED;
  }
  int32_t found = LoaderFind(path, "scene", NameListClient, receiver, loaderArg);
  CkptEnd();
  return found ? 0 : (int32_t)KXe_FAILED;
}

/* CineLookupImported: during an import, the item that had ident in the
** file; null otherwise. */
CineItem *CineLookupImported(Cinema *scene, const char *ident) {
  if (!scene || !ident || !scene->importMap)
    return NULL;
  return (CineItem *)StrHashLookup(scene->importMap, ident);
}

static void AddReverse(void *data, const char *key, void *value) {
  LMapSet((LMap *)data, value, (void *)key);
}

/* CineItemGetImportedIdent: during an import, the ident the item had in the
** file; null when there is no import map or the item is not in it. */
const char *CineItemGetImportedIdent(CineItem *item) {
  Cinema *scene = item ? item->slot->scene : NULL;
  if (!scene || !scene->importMap)
    return NULL;
  if (!scene->importReverse) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      LMapDestroy(scene->importReverse);
      scene->importReverse = NULL;
      return NULL;
    }
    scene->importReverse = LMapCreate(4);
    StrHashEnumerate(scene->importMap, AddReverse, scene->importReverse);
    CkptEnd();
  }
  void *key = NULL;
  return LMapGet(scene->importReverse, item, &key) ? (const char *)key : NULL;
}

/* ---- Saving ---------------------------------------------------------------------------- */

/* The save through the format's saver: 1 saved, 0 failed (absorbed). */
static int32_t SaveRaw(XObject object, const char *path, const char *format, XObject monitor) {
  const char *volatile p = path;
  const char *volatile f = format;
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t saved = SaverSave(p, f, object, monitor, &code);
  CkptEnd();
  return saved && code >= 0;
}

static int32_t SaveWith(Cinema *scene, const char *format, const char *path, XObject monitor) {
  if (!scene)
    return 0;
  const char *f = format ? format : scene->format;
  const char *p = path ? path : scene->fileName;
  if (!f || !p || !*p)
    return 0;
  return SaveRaw(scene->object, p, f, monitor);
}

/*
** CinemaSave: saves under path and format (the scene's own where null); on
** success the new name and format are kept and the scene is unchanged.  1,
** or 0 when saving failed (nothing changed then).
*/
int32_t CinemaSave(Cinema *scene, const char *format, const char *path, XObject monitor,
                   void *extra) {
  (void)extra;
  CINE_THREAD("CinemaSave");
  if (!SaveWith(scene, format, path, monitor))
    return 0;
  const char *volatile newPath = path;
  const char *volatile newFormat = format;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  if (newPath)
    CinemaSetFilename(scene, newPath);
  if (newFormat)
    CinemaSetFileFormat(scene, newFormat);
  CinemaChanged(scene, 0);
  CkptEnd();
  return 1;
}

/* CinemaExport: the same save, the scene left as it is. */
int32_t CinemaExport(Cinema *scene, const char *format, const char *path, XObject monitor,
                     void *extra) {
  (void)extra;
  return SaveWith(scene, format, path, monitor);
}

/* CineItemExport: an export with the scene contents set for the time of
** the save (savers read them with CinemaGetSceneContents). */
int32_t CineItemExport(Cinema *scene, const char *format, const char *path, XObject monitor,
                       XObject contents, void *extra) {
  (void)extra;
  gSceneContents = contents;
  int32_t saved = SaveWith(scene, format, path, monitor);
  gSceneContents = NULL;
  return saved;
}

XObject CinemaGetSceneContents(void) { return gSceneContents; }

/* ---- Thumbnail -------------------------------------------------------------------------- */

XObject CinemaThumbnailImage(Cinema *scene) { return scene ? scene->thumbnail : NULL; }

typedef struct ThumbStep {
  Cinema *scene;
  XObject image;              /* the image the step puts in next */
} ThumbStep;

static void ThumbApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  ThumbStep *t = (ThumbStep *)data;
  XObject old = t->scene->thumbnail;
  t->scene->thumbnail = t->image;
  t->image = old;
  UndoNewCode(code ? 0 : 1);
}

static void ThumbFree(void *data, int32_t code) {
  (void)code;
  ThumbStep *t = (ThumbStep *)data;
  XObjectRelease(t->image);
  FreeHeap(t, sizeof *t);
}

static void ThumbUnwind(void *data) { ThumbFree(data, 0); }

/* CinemaSetThumbnailImage: stores the image (a reference added) with one
** undo step swapping the old and the new; marks the scene changed.  0. */
int32_t CinemaSetThumbnailImage(Cinema *scene, XObject image) {
  CINE_THREAD("CinemaSetThumbnailImage");
  if (!scene)
    return (int32_t)KXe_BADARG;
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    return (int32_t)code;
  }
  ThumbStep *t = (ThumbStep *)StdAlloc(sizeof *t);
  t->scene = scene;
  t->image = image ? XObjectAddRef(image) : NULL;
  Cine_ApplyOwned(0, ThumbApply, t, ThumbFree, ThumbUnwind);
  CinemaChanged(scene, 1);
  CkptEnd();
  return 0;
}
