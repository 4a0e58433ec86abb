/*
** Proxy scene loading and sharing: resolving a proxy item's references from
** its channels, the on-demand load of its render or preview item with an
** item filter, the search of the scene file on disk, sharing one loaded
** scene and one preview between proxy items, the item's scene-event
** listener that turns channel edits into pending clean-ups or reloads, and
** the operations that unload, purge, update and time the proxy scenes.
**
** Scene files are told apart by their bytes once aliases are resolved (two
** names differing in case are two files here); item names follow the
** language's comparison.  Every load runs in a checkpoint frame whose
** clean-ups always take the item's loading count back, so a failed load
** never blocks the next one.
**
** Main-thread scene code.  A load takes the render-scene lock (M, then R)
** for its length, as the proxy-data load that samples the placeholders
** holds them: the scene loaders' lock is then always taken under M, and the
** meshes a load makes take M again re-entrantly.
*/
#include <string.h>

#include <brevik/afile.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/opalfile.h>
#include <brevik/syspath.h>
#include <brevik/units.h>
#include <brevik/undo.h>
#include <parlo/compare.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/proxy.h"
#include "talmor/rlock.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"
#include "eval/evalint.h"
#include "proxy/proxyint.h"

namespace {

const KxResult kAbsent = (KxResult)0x80000017u;
const KxResult kFailed = (KxResult)0x80000000u;
const KxResult kTooLong = (KxResult)0x8000001eu;
const int32_t kLocatorType = 3, kSceneType = 48, kRenderType = 9, kFpsChannel = 8;
const int32_t kGlsurfChannel = 24, kPathSize = 1024;
const uint32_t kRenderFailed = 0x1e, kPreviewFailed = 0x1f;

typedef KxResult (*FindFunc)(XObject, const char *, int32_t *);
typedef int32_t (*CountFunc)(XObject);
typedef int32_t (*SubCountFunc)(XObject, int32_t);
typedef KxResult (*TextFunc)(XObject, int32_t, char *, uint32_t);
typedef KxResult (*TypeFunc)(XObject, int32_t, uint32_t *);
typedef KxResult (*AddFunc)(XObject, uint32_t, const char *, const char *);
typedef KxResult (*ItemBoxFunc)(XObject, int32_t, BBox *);
typedef KxResult (*SurfaceBoundFn)(XObject, BBox *);

int NonEmpty(const char *text) { return text && *text; }

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
void UnlockArm(void *l) { ((ProxyLocal *)l)->lock = 0; }
void SuspendEndArm(void) { UndoSuspendEnd(); }

void Drop(XObject *slot) {
  XObject object = *slot;
  *slot = NULL;
  if (object)
    XObjectRelease(object);
}

const GUID *QueryIID(void) { return GUIDLookup(TABLEAUITEMQUERY_IID_TEXT); }
const GUID *SurfaceItemIID(void) { return GUIDLookup(SURFACEITEM_IID_TEXT); }

CineAction *Setup(Cinema *scene) {
  return scene ? CineActionGetDefault(scene, CINE_ACTION_SETUP) : NULL;
}
CineAction *Edit(Cinema *scene) { return scene ? CineActionGetDefault(scene, CINE_ACTION_EDIT) : NULL; }

/* The path with its aliases resolved, into out (PATH_MAX bytes); the path as given when it does
** not resolve. */
void LocalPath(const char *path, char *out) {
  out[0] = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    SafeStrncpy(out, path, PATH_MAX);
    return;
  }
  NFileToLocalAlias(out, PATH_MAX, path);
  CkptEnd();
}

/* Whether two scene file names name one file: equal bytes once aliases are resolved. */
int SameFile(const char *a, const char *b) {
  if (!a || !b)
    return 0;
  if (!strcmp(a, b))
    return 1;
  char la[PATH_MAX], lb[PATH_MAX];
  LocalPath(a, la);
  LocalPath(b, lb);
  return la[0] && !strcmp(la, lb);
}

/* ---- Scene contents ------------------------------------------------------------------------- */

KxResult ContentsFind(XObject contents, int slot, const char *text, int32_t *index) {
  int32_t at = -1;
  KxResult r = contents ? XCOM_METHOD(contents, slot, FindFunc)(contents, text, &at) : kAbsent;
  if (index)
    *index = at;
  return r;
}

/* Looks name up by ident, exactly, then by name: the entry's index, or -1. */
int32_t ContentsLookup(XObject contents, const char *name) {
  int32_t at = -1;
  if (KX_SUCCEEDED(ContentsFind(contents, SCENECONTENTS_FINDBYIDENT, name, &at)))
    return at;
  if (KX_SUCCEEDED(ContentsFind(contents, SCENECONTENTS_FINDBYNAME, name, &at)))
    return at;
  return -1;
}

/* The contents object of the first other proxy item whose "scene" text is path, or null. */
XObject OthersContents(ProxyLocal *l, const char *path) {
  XObject found = NULL;
  Proxy_ForOthers(l, [&](ProxyLocal *o) {
    const char *text = Proxy_Text(o->item, PROXY_CHAN_SCENE);
    if (o->contents && text && path && !strcmp(text, path))
      found = o->contents;
    return found != NULL;
  });
  return found;
}

/* Makes sure the record holds a contents object of the file: shared from an item naming the
** same file, else a new one filled by the file's loader from file (when given).  Raises. */
XObject EnsureContents(ProxyLocal *l, const char *text, const char *file) {
  if (l->contents)
    return l->contents;
  XObject shared = OthersContents(l, text);
  if (shared) {
    l->contents = XObjectAddRef(shared);
    return l->contents;
  }
  XObject made = SceneContentsCreate();
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  l->contents = made;
  if (file)
    CinemaItemNameList(file, NULL, made);
  return made;
}

/* Whether any item the file's contents list has sub-items.  Raises. */
int HasSubItems(ProxyLocal *l, const char *path) {
  XObject contents = EnsureContents(l, path, path);
  const int32_t n = XCOM_METHOD(contents, SCENECONTENTS_ITEMCOUNT, CountFunc)(contents);
  for (int32_t i = 0; i < n; i++)
    if (XCOM_METHOD(contents, SCENECONTENTS_SUBITEMCOUNT, SubCountFunc)(contents, i) > 0)
      return 1;
  return 0;
}

/* Adds name to the filter: the listed entry (type, ident, name) when the record's contents know
** it, else an entry of unknown type under that name.  Raises. */
void FilterAdd(XObject filter, ProxyLocal *l, const char *name) {
  const int32_t at = ContentsLookup(l->contents, name);
  KxResult r;
  if (at >= 0) {
    char ident[kPathSize], text[kPathSize];
    uint32_t type = 0;
    XCOM_METHOD(l->contents, SCENECONTENTS_ITEMTYPE, TypeFunc)(l->contents, at, &type);
    const int hasIdent = KX_SUCCEEDED(
        XCOM_METHOD(l->contents, SCENECONTENTS_ITEMIDENT, TextFunc)(l->contents, at, ident, kPathSize));
    const int hasName = KX_SUCCEEDED(
        XCOM_METHOD(l->contents, SCENECONTENTS_ITEMNAME, TextFunc)(l->contents, at, text, kPathSize));
    r = XCOM_METHOD(filter, SCENECONTENTS_ADDITEM, AddFunc)(filter, type, hasIdent ? ident : NULL,
                                                            hasName ? text : NULL);
  } else {
    r = XCOM_METHOD(filter, SCENECONTENTS_ADDITEM, AddFunc)(filter, 0xFFFFFFFFu, name, name);
  }
  if (KX_FAILED(r))
    CkptRecover(r);
}

/* ---- Shared pieces -------------------------------------------------------------------------- */

/* Makes sure the scene has a scene item and a render item (undo suspended).  The render item.
** Raises. */
CineItem *EnsureSceneItems(Cinema *scene) {
  UndoSuspendBegin();
  CkptArm0(1, SuspendEndArm);
  if (!SceneItem(scene) && !CineItemCreate(scene, kSceneType))
    CkptRecover(KXe_FAILED);
  CineItem *render = CinemaAnyItem(scene, kRenderType);
  if (!render) {
    const int32_t type = CineLookupType("polyRender");
    render = type > 0 ? CineItemCreate(scene, type) : NULL;
    if (!render)
      CkptRecover(KXe_FAILED);
  }
  return render;
}

void EnsureSceneItemsFrame(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  EnsureSceneItems(scene);
  CkptEnd();
}

/* A new texture context on the scene, handed out as an object (one reference beside the
** context's own).  Raises. */
XObject MakeTexture(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *render = EnsureSceneItems(scene);
  TxCon *context = TxConCreateSpecial(render, Edit(scene), 2);
  CkptEnd();
  return TxConToExport(context);
}

/* The texture context: shared from an item holding one for the same scene, else made.  Raises. */
void EnsureTexture(ProxyLocal *l) {
  if (l->texture)
    return;
  XObject shared = NULL;
  Proxy_ForOthers(l, [&](ProxyLocal *o) {
    if (o->scene == l->scene && o->texture)
      shared = o->texture;
    return shared != NULL;
  });
  l->texture = shared ? XObjectAddRef(shared) : MakeTexture(l->scene);
}

/* The first other item holding an object for the same shown item (by the given fields). */
XObject SharedFrom(ProxyLocal *l, CineItem *ProxyLocal::*shown, XObject ProxyLocal::*field) {
  XObject found = NULL;
  Proxy_ForOthers(l, [&](ProxyLocal *o) {
    if (o->*shown == l->*shown && o->*field)
      found = o->*field;
    return found != NULL;
  });
  return found;
}

/* Makes sure of an interface of the shown item: shared, else asked of the item. */
void EnsureShownInterface(ProxyLocal *l, CineItem *ProxyLocal::*shown, XObject ProxyLocal::*field,
                          const GUID *iid) {
  if (l->*field || !(l->*shown))
    return;
  XObject shared = SharedFrom(l, shown, field);
  l->*field = shared ? XObjectAddRef(shared) : (iid ? CineItemInterface(l->*shown, iid) : NULL);
}

/* The first proxy item of the host scene (item order) holding the record's render item. */
int IsFirstToRender(ProxyLocal *l) {
  Cinema *host = CineItemContext(l->item);
  const int32_t type = ProxyItemType();
  const int32_t n = host ? CineItemCount(host, type) : 0;
  for (int32_t i = 0; i < n; i++) {
    ProxyLocal *o = Proxy_Local(CineItemByIndex(host, type, i));
    if (o && o->render == l->render)
      return o == l;
  }
  return 1;
}

/* The wanted preview (itemPreview when non-empty) differs from the loaded one. */
int PreviewDiffers(ProxyLocal *l) {
  const char *wanted = Proxy_Text(l->item, PROXY_CHAN_ITEMPREVIEW);
  const char *loaded = l->preview ? CineItemName(l->preview) : NULL;
  const int hasWanted = NonEmpty(wanted), hasLoaded = NonEmpty(loaded);
  if (!hasWanted && !hasLoaded)
    return 0;
  return !(hasWanted && hasLoaded && !ParloCompare(wanted, loaded));
}

/* Reloads the preview when the wanted one differs from the loaded one. */
void PreviewReload(ProxyLocal *l) {
  if (!PreviewDiffers(l))
    return;
  Drop(&l->previewQuery);
  l->failed &= ~0x1fu;
  ProxyItemLoad(l->item, 1);
}

/* Every proxy item of the root's sub-scenes other than scene: locked, given the scene clean-up
** with the unload bit, cleaned up and unlocked. */
void UnloadOtherScenes(Cinema *root, Cinema *scene) {
  const int32_t type = ProxyItemType();
  const int32_t scenes = CineSubCinemaCount(root, -1);
  for (int32_t s = 0; s < scenes; s++) {
    Cinema *host = CineSubCinemaByIndex(root, -1, s);
    if (!host || host == scene)
      continue;
    const int32_t n = CineItemCount(host, type);
    for (int32_t i = 0; i < n; i++) {
      ProxyLocal *o = Proxy_Local(CineItemByIndex(host, type, i));
      if (!o)
        continue;
      o->lock = 1;
      o->pending = IPROXYc_SCENE | IPROXYc_UNLOAD;
      ProxyLocal_Cleanup(o);
      o->lock = 0;
    }
  }
}

/* Unload steps of one item: locked, the pending code, the bins' cache, the clean-up, the purge. */
void UnloadItem(ProxyLocal *l, uint32_t pending) {
  l->lock = 1;
  l->pending = pending;
  MeshBinRemoveCache(l->item);
  ProxyLocal_Cleanup(l);
  ProxyScenePurge();
  l->lock = 0;
}

void LoadingDoneArm(void *l) { ((ProxyLocal *)l)->loading--; }

}  // namespace

/* ---- Lookups -------------------------------------------------------------------------------- */

const char *Proxy_Text(CineItem *item, int32_t channel) {
  CineAction *setup = item ? Setup(CineItemContext(item)) : NULL;
  const DString *text = setup ? (const DString *)CineActionValueCust(setup, item, channel) : NULL;
  return text ? DStringString(text) : NULL;
}

CineItem *ProxyFindShownItem(Cinema *scene, const char *name) {
  if (!scene || !name)
    return NULL;
  const GUID *query = QueryIID(), *surface = SurfaceItemIID();
  const int32_t n = CineItemCount(scene, kLocatorType);
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, kLocatorType, i);
    const char *ident = CineItemIdentString(item);
    const char *unique = CineItemUniqueName(item);
    if (!(ident && !strcmp(ident, name)) && !(unique && !ParloCompare(unique, name)))
      continue;
    XObject q = query ? CineItemInterface(item, query) : NULL;
    XObject s = surface ? CineItemInterface(item, surface) : NULL;
    const int both = q && s;
    if (q)
      XObjectRelease(q);
    if (s)
      XObjectRelease(s);
    if (both)
      return item;
  }
  return NULL;
}

Cinema *ProxyFindLoadedScene(const char *path) {
  if (!NonEmpty(path))
    return NULL;
  Cinema *root = CinemaRoot();
  const int32_t scenes = root ? CineSubCinemaCount(root, -1) : 0;
  for (int32_t s = 0; s < scenes; s++) {
    Cinema *scene = CineSubCinemaByIndex(root, -1, s);
    if (scene && SameFile(CinemaFilename(scene), path))
      return scene;
  }
  const int32_t n = Proxy_SceneCount();
  for (int32_t i = 0; i < n; i++) {
    int32_t shares = 0;
    Cinema *scene = Proxy_SceneByIndex(i, &shares);
    if (shares < 0)
      return NULL;
    if (SameFile(CinemaFilename(scene), path))
      return scene;
  }
  return NULL;
}

KxResult ProxyResolveScenePath(Cinema *host, const char *path, char *buffer) {
  if (!NonEmpty(path) || !buffer)
    return kFailed;
  if (strlen(path) >= (size_t)kPathSize)
    return kTooLong;
  char name[PATH_MAX], folder[PATH_MAX], candidate[PATH_MAX];
  FileParseName(path, name, folder);
  KxResult result = kFailed;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return kFailed;
  }
  const char *hostFile = host ? CinemaFilename(host) : NULL;
  char hostName[PATH_MAX], hostFolder[PATH_MAX];
  hostFolder[0] = 0;
  if (NonEmpty(hostFile))
    FileParseName(hostFile, hostName, hostFolder);
  const char *project = FileSystemPath(SYSPATH_PROJECT);
  for (int step = 0; step < 4; step++) {
    const char *at = NULL;
    if (step == 0) {
      at = path;
    } else if (step == 1 && hostFolder[0] && name[0]) {
      if (FilePathCompose(candidate, name, hostFolder) >= 0)
        at = candidate;
    } else if (step == 2 && NonEmpty(project) && name[0]) {
      if (FilePathCompose(candidate, name, project) >= 0)
        at = candidate;
    } else if (step == 3 && name[0]) {
      at = name;
    }
    if (at && FileTestType(at) == 1) {
      result = SafeStrncpy(buffer, at, kPathSize);
      break;
    }
  }
  CkptEnd();
  return result;
}

void ProxyItemBoxFromSurface(CineItem *shown, ProxyLocal *l) {
  CineAction *edit = shown ? Edit(CineItemContext(shown)) : NULL;
  XObject surface = edit ? CineItemGetActionSurface(shown, edit, 0.0) : NULL;
  if (!surface)
    return;
  BBox box;
  if (KX_SUCCEEDED(XCOM_METHOD(surface, 3, SurfaceBoundFn)(surface, &box)))
    l->box = box;
  XObjectRelease(surface);
}

void ProxySetSceneFPS(Cinema *scene, double fps) {
  CineItem *item = scene ? SceneItem(scene) : NULL;
  CineAction *setup = Setup(scene);
  if (!item || !setup || CineActionValue(setup, item, kFpsChannel, 0.0) == fps)
    return;
  UndoSuspendBegin();
  if (CKPT_BEGIN()) {
    UndoSuspendEnd();
    CkptPropagate();
    return;
  }
  CineActionSetConstant(setup, item, kFpsChannel, fps);
  CkptEnd();
  UndoSuspendEnd();
}

/* ---- Resolving ------------------------------------------------------------------------------ */

ProxyLocal *ProxyItemResolve(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  if (!l)
    return NULL;
  ProxyLocal_Cleanup(l);
  CineAction *edit = Edit(CineItemContext(item));
  l->previewMode = edit ? (uint32_t)CineActionValueInt(edit, item, PROXY_CHAN_PREVIEWRENDER, l->time) : 1;
  if (l->scene && l->renderQuery && l->texture && (l->previewQuery || l->previewMode != 1))
    return l;
  const char *sceneText = Proxy_Text(item, PROXY_CHAN_SCENE);
  const char *renderText = Proxy_Text(item, PROXY_CHAN_ITEMRENDER);
  const char *previewText = Proxy_Text(item, PROXY_CHAN_ITEMPREVIEW);
  if (!l->scene) {
    Cinema *found = ProxyFindLoadedScene(sceneText);
    if (found) {
      l->scene = found;
      ProxySceneRetain(found);
    }
  }
  if (!l->scene)
    return l;
  if (!l->contents)
    Proxy_ForOthers(l, [l](ProxyLocal *o) {
      if (o->scene != l->scene || !o->contents)
        return false;
      l->contents = XObjectAddRef(o->contents);
      return true;
    });
  l->render = ProxyFindShownItem(l->scene, renderText);
  l->preview = ProxyFindShownItem(l->scene, previewText);
  if (l->preview) {
    EnsureShownInterface(l, &ProxyLocal::preview, &ProxyLocal::previewSurf, SurfaceItemIID());
    if (l->previewMode == 1) {
      EnsureTexture(l);
      EnsureShownInterface(l, &ProxyLocal::preview, &ProxyLocal::previewQuery, QueryIID());
    }
    ProxyItemBoxFromSurface(l->preview, l);
  }
  if (!l->render)
    return l;
  EnsureTexture(l);
  EnsureShownInterface(l, &ProxyLocal::render, &ProxyLocal::renderQuery, QueryIID());
  if (!l->preview)
    ProxyItemBoxFromSurface(l->render, l);
  l->instanced = IsFirstToRender(l) ? 0 : 1;
  return l;
}

void ProxyItemPrepareEval(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  if (!l || !l->scene || !l->preview)
    return;
  EnsureShownInterface(l, &ProxyLocal::preview, &ProxyLocal::previewSurf, SurfaceItemIID());
  if (!l->evaluation) {
    XObject shared = NULL;
    Proxy_ForOthers(l, [&](ProxyLocal *o) {
      if (o->scene == l->scene && o->evaluation)
        shared = o->evaluation;
      return shared != NULL;
    });
    if (shared) {
      l->evaluation = XObjectAddRef(shared);
    } else {
      CineEval *evaluation = CineEvalCreateSpecial(l->scene, 2);
      l->evaluation = CineEvalToExport(evaluation, 1);
      CineEvalSetAction(evaluation, Edit(l->scene));
    }
  }
  CineEval *evaluation = CineEvalFromExport(l->evaluation);
  if (evaluation) {
    CineEvalSetTime(evaluation, l->time);
    CinemaEvaluate(evaluation);
  }
  l->pending &= ~0x1fu;
}

void ProxyItemSharePreview(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  if (!l)
    return;
  const char *sceneText = Proxy_Text(item, PROXY_CHAN_SCENE);
  const char *previewText = Proxy_Text(item, PROXY_CHAN_ITEMPREVIEW);
  if (!previewText || !NonEmpty(sceneText))
    return;
  ProxyItemPrepareEval(item);
  CineActionPurgeChannel(item, kGlsurfChannel);
  if (!l->preview)
    return;
  Proxy_ForOthers(l, [&](ProxyLocal *o) {
    const char *s = Proxy_Text(o->item, PROXY_CHAN_SCENE);
    const char *p = Proxy_Text(o->item, PROXY_CHAN_ITEMPREVIEW);
    if (!s || !p || strcmp(s, sceneText) || ParloCompare(p, previewText) || o->preview == l->preview)
      return false;
    Drop(&o->evaluation);
    Drop(&o->previewSurf);
    if (o->scene != l->scene) {
      if (o->scene)
        ProxySceneRelease(o->scene);
      o->scene = l->scene;
      ProxySceneRetain(o->scene);
    }
    o->preview = l->preview;
    o->evaluation = XObjectAddRef(l->evaluation);
    o->previewSurf = XObjectAddRef(l->previewSurf);
    CineEval *evaluation = o->evaluation ? CineEvalFromExport(o->evaluation) : NULL;
    if (evaluation) {
      CineEvalSetTime(evaluation, o->time);
      CinemaEvaluate(evaluation);
    }
    o->pending &= ~0x1fu;
    CineActionPurgeChannel(o->item, kGlsurfChannel);
    return false;
  });
}

/* ---- Loading -------------------------------------------------------------------------------- */

/* ProxyItemLoad: see proxy.h. */
CineItem *ProxyItemLoad(CineItem *item, int32_t previewFlag) {
  ProxyLocal *l = Proxy_Local(item);
  int preview = previewFlag != 0;
  if (!l || l->loading || (l->failed & (preview ? kPreviewFailed : kRenderFailed)))
    return NULL;
  CineItem *volatile result = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  /* A load runs under M and R wherever it is asked for (the proxy-data load samples the
  ** placeholders under them), so the scene loaders' lock always comes after M. */
  RenderSceneLockArmed();
  CineItem *remembered = l->preview;
  ProxyItemResolve(item);
  const char *ident = CineItemIdentString(item);
  Proxy_Trace("[ProxyItemLoad] (%d) item (%s) cine %p render %p preview %p surItem %p isLoading %x\n",
              (int)previewFlag, ident ? ident : "", (void *)l->scene, (void *)l->render,
              (void *)l->preview, (void *)l->previewSurf, (unsigned)l->loading);
  if (!preview && l->render && l->previewMode != 1) {
    CkptEnd();
    return l->render;
  }
  if (preview && l->preview) {
    if (l->preview != remembered)
      ProxyItemSharePreview(item);
    CkptEnd();
    return l->preview;
  }
  const char *sceneText = Proxy_Text(item, PROXY_CHAN_SCENE);
  const char *renderText = Proxy_Text(item, PROXY_CHAN_ITEMRENDER);
  const char *previewText = Proxy_Text(item, PROXY_CHAN_ITEMPREVIEW);
  const char *wanted = preview ? previewText : renderText;
  CineItem *current = preview ? l->preview : l->render;
  if (!NonEmpty(wanted)) {
    if (preview && l->preview != remembered)
      ProxyItemSharePreview(item);
    CkptEnd();
    return NULL;
  }
  if (l->contents && ContentsFind(l->contents, SCENECONTENTS_FINDBYNAME, wanted, NULL) == kAbsent) {
    l->failed |= preview ? kPreviewFailed : kRenderFailed;
    CkptEnd();
    return NULL;
  }
  if (!sceneText) {
    CkptEnd();
    return NULL;
  }
  char resolved[kPathSize];
  if (KX_FAILED(ProxyResolveScenePath(CineItemContext(item), sceneText, resolved))) {
    CkptEnd();
    return NULL;
  }
  const char *path = resolved;
  if (!l->scene) {
    Cinema *found = ProxyFindLoadedScene(path);
    if (found) {
      l->scene = found;
      ProxySceneRetain(found);
    }
  }
  if (l->scene && SameFile(CinemaFilename(l->scene), path)) {
    if (current && CineItemName(current) && !ParloCompare(CineItemName(current), wanted)) {
      CkptEnd();
      return current;
    }
    CineItem *found = ProxyFindShownItem(l->scene, wanted);
    if (found) {
      if (preview && !l->preview) {
        l->preview = found;
        ProxyItemSharePreview(item);
      }
      CkptEnd();
      return found;
    }
  }
  /* The import: the whole file when it has nested items, else what this and the mask-shaded
  ** proxies want. */
  l->loading++;
  CkptArm1(1, LoadingDoneArm, l);
  Cinema *held = l->scene;
  Cinema *scene;
  if (HasSubItems(l, path)) {
    scene = CineItemImport(path, held, NULL, NULL, 0);
  } else {
    XObject filter = SceneContentsCreate();
    if (!filter)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, ReleaseArm, filter);
    FilterAdd(filter, l, wanted);
    if (!preview && previewText && l->previewMode == 1)
      FilterAdd(filter, l, previewText);
    if (!held)
      Proxy_ForOthers(l, [&](ProxyLocal *o) {
        if (!ItemGetMaskShader(o->item, 0))
          return false;
        const char *p = Proxy_Text(o->item, PROXY_CHAN_ITEMPREVIEW);
        const char *r = Proxy_Text(o->item, PROXY_CHAN_ITEMRENDER);
        if (NonEmpty(p))
          FilterAdd(filter, l, p);
        if (NonEmpty(r))
          FilterAdd(filter, l, r);
        return false;
      });
    scene = CineItemImport(path, held, NULL, filter, held ? 0 : 1);
  }
  if (!scene) {
    result = current;
    CkptEnd();
    return result;
  }
  l->scene = scene;
  if (!held)
    ProxySceneRetain(scene);
  CineItem *found = ProxyFindShownItem(scene, wanted);
  if (!found) {
    l->failed |= preview ? kPreviewFailed : kRenderFailed;
    DB_CHECK_FAILED("proxy", kAbsent, "ProxyItemLoad - No item after loading.", wanted);
  }
  if (NonEmpty(previewText) && NonEmpty(renderText) && !ParloCompare(previewText, renderText)) {
    preview = 1;
    l->render = l->preview = found;
  } else if (preview) {
    l->preview = found;
  } else {
    l->render = found;
    if (NonEmpty(previewText) && l->previewMode == 1 && !l->preview)
      l->preview = ProxyFindShownItem(scene, previewText);
  }
  EnsureSceneItemsFrame(scene);
  if (preview && l->preview)
    ProxyItemBoxFromSurface(l->preview, l);
  else if (!preview && l->render && !l->preview)
    ProxyItemBoxFromSurface(l->render, l);
  ProxySetSceneFPS(scene, TimeGlobalFPS());
  if (preview)
    ProxyItemSharePreview(item);
  result = found;
  CkptEnd();
  return result;
}

/* ProxyItemValidate: see proxy.h. */
CineItem *ProxyItemValidate(CineItem *item) {
  return Proxy_Local(item) && NonEmpty(Proxy_Text(item, PROXY_CHAN_ITEMPREVIEW)) ? ProxyItemLoad(item, 1)
                                                                                 : NULL;
}

/* ProxyItemSceneContents: see proxy.h. */
XObject ProxyItemSceneContents(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  if (!l)
    return NULL;
  XObject volatile result = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return l->contents;
  }
  ProxyItemResolve(item);
  const char *sceneText = Proxy_Text(item, PROXY_CHAN_SCENE);
  if (!l->contents && NonEmpty(sceneText)) {
    char resolved[kPathSize];
    const int found = KX_SUCCEEDED(ProxyResolveScenePath(CineItemContext(item), sceneText, resolved));
    EnsureContents(l, sceneText, found ? resolved : NULL);
  }
  result = l->contents;
  CkptEnd();
  return result;
}

/* ---- Unloading and updates ------------------------------------------------------------------ */

/* ProxyItemUnload: see proxy.h. */
int32_t ProxyItemUnload(CineItem *item, uint32_t what) {
  ProxyLocal *l = Proxy_Local(item);
  if (!l || !(what & 7u))
    return 0;
  const int render = (what & 1u) != 0, preview = (what & 2u) != 0, unload = (what & 4u) != 0;
  uint32_t pending = l->pending;
  if (render && preview)
    pending = IPROXYc_SCENE;
  else if (render)
    pending = IPROXYc_RENDER;
  else if (preview)
    pending = IPROXYc_PREVIEW;
  if (unload)
    pending |= IPROXYc_UNLOAD;
  int32_t count = (render && l->render ? 1 : 0) + (preview && l->preview && l->preview != l->render ? 1 : 0);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return count;
  }
  l->lock = 1;
  CkptArm1(1, UnlockArm, l);
  UnloadItem(l, pending);
  l->lock = 1;
  if (preview && !unload) {
    CineAction *setup = Setup(CineItemContext(item));
    if (setup)
      CineActionSetString(setup, item, PROXY_CHAN_ITEMPREVIEW, "");
    CineActionPurgeChannel(item, kGlsurfChannel);
  }
  CkptEnd();
  return count;
}

/* ProxyCinemaUnload: see proxy.h. */
void ProxyCinemaUnload(Cinema *scene) {
  const int32_t type = ProxyItemType();
  if (type <= 0 || (scene && CinemaIsIndependent(scene)))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Cinema *root = scene ? NULL : CinemaGetRoot();
  const int32_t scenes = scene ? 1 : CineSubCinemaCount(root, -1);
  for (int32_t s = 0; s < scenes; s++) {
    Cinema *host = scene ? scene : CineSubCinemaByIndex(root, -1, s);
    const int32_t n = host ? CineItemCount(host, type) : 0;
    for (int32_t i = 0; i < n; i++) {
      ProxyLocal *l = Proxy_Local(CineItemByIndex(host, type, i));
      if (l)
        UnloadItem(l, IPROXYc_SCENE | IPROXYc_UNLOAD);
    }
  }
  CkptEnd();
}

/* ProxyItemUpdateCinema: see proxy.h. */
void ProxyItemUpdateCinema(Cinema *scene) {
  const int32_t type = ProxyItemType();
  if (type <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Cinema *root = CinemaRoot();
  if (Proxy_SceneCount() && (!scene || !CinemaIsIndependent(scene)) && root)
    UnloadOtherScenes(root, scene);
  int refreshed = 0;
  const int32_t n = scene ? CineItemCount(scene, type) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, type, i);
    ProxyLocal *l = Proxy_Local(item);
    const char *previewText = Proxy_Text(item, PROXY_CHAN_ITEMPREVIEW);
    const char *sceneText = Proxy_Text(item, PROXY_CHAN_SCENE);
    if (!l || !NonEmpty(sceneText))
      continue;
    if (!l->scene) {
      if (previewText) {
        PreviewReload(l);
        l->pending = 0;
      }
      continue;
    }
    Proxy_Trace("ProxyItem_Refresh: item %p filename (%p) preview (%s) cine (%p)\n", (void *)item,
                (const void *)sceneText, previewText ? previewText : "", (void *)l->scene);
    l->lock = 1;
    CkptArm1(1, UnlockArm, l);
    l->pending = IPROXYc_SCENE | IPROXYc_UNLOAD;
    if (!previewText) {
      ProxyLocal_Cleanup(l);
    } else {
      CineActionPurgeChannel(item, kGlsurfChannel);
      ProxyItemResolve(item);
      PreviewReload(l);
      l->pending = 0;
      ProxyItemPrepareEval(item);
    }
    l->lock = 0;
    refreshed = 1;
  }
  if (refreshed)
    ProxyScenePurge();
  CkptEnd();
}

/* ProxyCinemaSetTime: see proxy.h. */
void ProxyCinemaSetTime(Cinema *scene, double time) {
  const int32_t type = ProxyItemType();
  const int32_t n = scene && type > 0 ? CineItemCount(scene, type) : 0;
  for (int32_t i = 0; i < n; i++) {
    ProxyLocal *l = Proxy_Local(CineItemByIndex(scene, type, i));
    if (l)
      l->time = time;
  }
}

/* ProxyCinemaSetFPS: see proxy.h. */
void ProxyCinemaSetFPS(Cinema *scene, double fps) {
  const int32_t type = ProxyItemType();
  const int32_t n = scene && type > 0 ? CineItemCount(scene, type) : 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  for (int32_t i = 0; i < n; i++) {
    ProxyLocal *l = Proxy_Local(CineItemByIndex(scene, type, i));
    if (l && l->scene)
      ProxySetSceneFPS(l->scene, fps);
  }
  CkptEnd();
}

/* ProxyItemPurgeCinemas: see proxy.h. */
void ProxyItemPurgeCinemas(void) { ProxyScenePurge(); }

/* ---- The item's scene-event listener -------------------------------------------------------- */

namespace {

/* A proxy channel (29 on) was edited: pending codes, the preview reload, the box from the
** contents. */
void ChannelEdited(ProxyLocal *l, int32_t channel) {
  if (l->pending == 0 && channel >= PROXY_CHAN_SCENE)
    l->pending = (uint32_t)channel;
  else if (l->pending != (uint32_t)channel)
    l->pending = IPROXYc_SCENE;
  if (channel == PROXY_CHAN_ITEMPREVIEW) {
    PreviewReload(l);
    l->pending = 0;
  } else if (channel == PROXY_CHAN_ITEMRENDER) {
    const char *renderText = Proxy_Text(l->item, PROXY_CHAN_ITEMRENDER);
    if (NonEmpty(renderText)) {
      l->failed &= ~kRenderFailed;
      if (renderText == l->boxSource)
        return;
    }
    const char *sceneText = Proxy_Text(l->item, PROXY_CHAN_SCENE);
    if (!NonEmpty(sceneText) || !NonEmpty(renderText))
      return;
    XObject contents = EnsureContents(l, sceneText, sceneText);
    const int32_t at = ContentsLookup(contents, renderText);
    BBox box;
    if (at >= 0 && KX_SUCCEEDED(XCOM_METHOD(contents, SCENECONTENTS_ITEMBOX, ItemBoxFunc)(contents, at, &box))) {
      l->box = box;
      l->boxSource = renderText;
    }
  }
}

}  // namespace

/* Proxy_ItemEvent: see proxyint.h. */
void Proxy_ItemEvent(void *key, void *, uint32_t event, uint64_t data) {
  ProxyLocal *l = (ProxyLocal *)key;
  if (!l || l->lock)
    return;
  void *what = (void *)(uintptr_t)data;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == CINE_EV_SCENE_DESTROYED) {
    if (what && what == l->scene)
      l->pending = IPROXYc_SCENE;
  } else if (event == CINE_EV_ITEM_REMOVED) {
    if (what && what == l->render)
      l->pending = l->pending == IPROXYc_PREVIEW ? IPROXYc_SCENE : IPROXYc_RENDER;
    else if (what && what == l->preview)
      l->pending = l->pending == IPROXYc_RENDER ? IPROXYc_SCENE : IPROXYc_PREVIEW;
  } else if (event == CINE_EV_ITEM_ADDED) {
    CineItem *added = (CineItem *)what;
    if (added && added != l->item && Proxy_Local(added) && CineItemRootSource(added) == l->item)
      ProxyItemSharePreview(l->item);
  } else if (event == CINE_EV_ACTION_VALUE) {
    const CineActionEvent *ev = (const CineActionEvent *)what;
    if (ev && ev->item == l->item && !CinemaInFlux(CineItemContext(l->item)))
      ChannelEdited(l, ev->channel);
  }
  CkptEnd();
}
