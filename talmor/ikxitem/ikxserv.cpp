/*
** The scene services on the global object: IKxSceneService3 and its older
** form IKxSceneService2, with their script query objects.  Each method is a
** thin layer over one operation of the scene core, the transform system or
** the clip unit; it runs in its own checkpoint frame and returns the code
** of a failure raised inside.
**
** Image loading converts the caller's name into a growing text before it
** is searched, so a name of any length is safe.
*/
#include <limits.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/filesearch.h>
#include <brevik/matrix4.h>
#include <brevik/opalfile.h>
#include <brevik/heap.h>

#include "ikxitem/ikxitemint.h"
#include "iloc/ilocint.h"
#include "item/itemint.h"
#include "psys/psysint.h"
#include "talmor/clip.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/imesh.h"

// These are filled in by IKx_DefineServiceObjects, which refuses to go on while one of them is
// null.
static const GUID *gSvc3IID, *gSvc2IID, *gScriptQueryIID;

/* ---- Script query objects ------------------------------------------------------------ */

static KxResult SQ_NotImpl(XObject self) {
  (void)self;
  return IKX_E_NOTIMPL;
}

// The record is freed only when first is zero; any other value leaves it alone. The size given to
// FreeHeap has to agree with the size of the allocation, so the data must be an IKxScriptQueryRec.
static void SQ_Ref(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(IKxScriptQueryRec));
}

// Both ".sq" object types share this table. Its seven slots are three null base entries and four
// methods, which all answer IKX_E_NOTIMPL.
static XCOMMethod gScriptQueryMethods[7] = {
    NULL, NULL, NULL,
    (XCOMMethod)SQ_NotImpl,
    (XCOMMethod)SQ_NotImpl,
    (XCOMMethod)SQ_NotImpl,
    (XCOMMethod)SQ_NotImpl,
};

/* ---- Slots common to both services --------------------------------------------------- */

static KxResult S_NotImpl(XObject self) {
  (void)self;
  return IKX_E_NOTIMPL;
}

static KxResult S_Zero(XObject self) {
  (void)self;
  // Slot 29 of the older service answers success without doing anything, unlike S_NotImpl, so a
  // caller cannot tell that no work was done.
  return IKX_OK;
}

/* A scene for the caller, or a null object and 0x80000000. */
static KxResult SceneOut(Cinema *scene, XObject *out) {
  *out = CinemaToExport(scene);
  // The exported object decides the result, so the scene out-argument and the code always agree: a
  // null object comes with IKX_E_FAILED.
  return *out ? IKX_OK : IKX_E_FAILED;
}

static KxResult S_Root(XObject self, XObject *scene) {
  (void)self;
  // The out-argument is cleared before the frame opens, so it is null on any failure that follows.
  // A null pointer is only skipped here; IKX_CHECK then reports it as an ordinary failure of the
  // method. Other methods with an object out-argument follow the same two steps.
  if (scene)
    *scene = NULL;
  IKX_BEGIN();
  IKX_CHECK(scene, "scene");
  KxResult r = SceneOut(CinemaRoot(), scene);
  IKX_END(r);
}

static int32_t S_TypeCount(XObject self) {
  (void)self;
  return CineTypeCount();
}

static KxResult S_TypeByIndex(XObject self, int32_t index, int32_t *code) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(code, "code");
  *code = CineTypeByIndex(index);
  // The code is stored even when the index finds nothing, so the caller then holds -1 together
  // with IKX_E_NOTFOUND.
  IKX_END(*code == -1 ? IKX_E_NOTFOUND : IKX_OK);
}

static KxResult S_TypeByName(XObject self, const char *name, int32_t *code) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(name && code, "name");
  *code = CineLookupType(name);
  IKX_END(*code < 0 ? IKX_E_NOTFOUND : IKX_OK);
}

static KxResult S_TypeName(XObject self, int32_t code, const char **name) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(name, "name");
  *name = CineTypeName(code);
  IKX_END(IKX_OK);
}

static KxResult S_TypeTest(XObject self, int32_t code, int32_t superCode) {
  (void)self;
  // Both answers are success codes: IKX_OK means yes and IKX_FALSE means no. A caller that only
  // tests for failure learns nothing from this.
  return CineTypeTest(code, superCode) ? IKX_OK : IKX_FALSE;
}

static KxResult S_SuperType(XObject self, int32_t code, int32_t *superCode) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(superCode, "super");
  *superCode = CineLookupSuper(code);
  // Here zero is the value that means no result, whereas S_TypeByIndex uses -1. It is answered as
  // IKX_FALSE, not as an error.
  IKX_END(*superCode ? IKX_OK : IKX_FALSE);
}

static KxResult S_CommonChannels(XObject self, XObject a, XObject b, int32_t *count) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(count, "count");
  *count = CineItemCommonChannels(IKx_ItemOf(a), IKx_ItemOf(b));
  // Having no channels in common is a normal answer, so it gives a count of 0 with IKX_FALSE.
  // Errors are left for arguments that are not items.
  IKX_END(*count ? IKX_OK : IKX_FALSE);
}

static KxResult S_SubTypeCount(XObject self, int32_t code, int32_t *count) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(count, "count");
  *count = CineSubTypeCount(code);
  IKX_END(IKX_OK);
}

static KxResult S_SubTypeName(XObject self, int32_t code, int32_t index, const char **name) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(name, "name");
  *name = CineSubTypeName(code, index);
  IKX_END(*name ? IKX_OK : IKX_E_NOTFOUND);
}

static KxResult S_VectorSize(XObject self, int32_t mode, int32_t *count) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(count, "count");
  *count = CineChannelVectorSize(mode);
  IKX_END(IKX_OK);
}

static KxResult S_VectorHints(XObject self, const TextHint **hints) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(hints, "hints");
  *hints = CineChannelVectorTextHints();
  IKX_END(IKX_OK);
}

static KxResult S_CreateScene(XObject self, XObject *scene) {
  (void)self;
  if (scene)
    *scene = NULL;
  IKX_BEGIN();
  IKX_CHECK(scene, "scene");
  KxResult r = SceneOut(CinemaCreate(9), scene);
  IKX_END(r);
}

static KxResult S_DestroyScene(XObject self, XObject scene) {
  (void)self;
  IKX_BEGIN();
  // IKx_SceneOf runs inside the frame, so an argument it rejects comes back as a result code and
  // nothing is destroyed.
  CinemaDestroy(IKx_SceneOf(scene));
  IKX_END(IKX_OK);
}

/* Without a scene a new one is made (and kept by the root); else the
** sub-scene is referenced inside it.  Nothing is handed to the caller. */
static KxResult S_CreateRef(XObject self, XObject scene, XObject subScene, int32_t withItems) {
  (void)self;
  IKX_BEGIN();
  void *made;
  // When scene is null, subScene and withItems are not looked at, so a caller may pass anything
  // for them. Otherwise both arguments must be scenes, and a is the one that receives the
  // reference to b.
  if (!scene) {
    made = CinemaCreate(9);
  } else {
    Cinema *a = IKx_SceneOf(scene), *b = IKx_SceneOf(subScene);
    made = withItems ? CineXRefCreateWithItems(a, b, NULL, NULL) : CineXRefCreate(a, b, NULL);
  }
  IKX_END(made ? IKX_OK : IKX_E_FAILED);
}

static KxResult S_RawLoad(XObject self, int32_t mode, const char *fileName, XObject options,
                          XObject *scene) {
  (void)self;
  if (scene)
    *scene = NULL;
  // Only mode 0 is served. The test follows the clearing, so a refused mode still leaves scene
  // null, and it comes before the frame opens, so a plain return is correct.
  if (mode != 0)
    return IKX_E_NOTIMPL;
  IKX_BEGIN();
  IKX_CHECK(fileName && scene, "file name");
  KxResult r = SceneOut(CinemaRawLoad(fileName, options, NULL), scene);
  // When the load gives no scene, SceneOut answers IKX_E_FAILED and this line turns it into
  // IKX_E_NOTFOUND. A failure raised during the load does not pass here and keeps its own code.
  IKX_END(r ? IKX_E_NOTFOUND : IKX_OK);
}

static KxResult S_InstSource(XObject self, XObject item, XObject *source) {
  (void)self;
  if (source)
    *source = NULL;
  IKX_BEGIN();
  IKX_CHECK(source, "source");
  KxResult r = IKx_ItemOut(IInstGetSource(IKx_ItemOf(item)), source, IKX_E_NOTFOUND);
  IKX_END(r);
}

static int32_t S_MeshInstCount(XObject self, XObject item) {
  (void)self;
  IKX_BEGIN();
  // The count and the frame's failure code share one return value, so a caller has to treat a
  // negative number as a failure and not as a count.
  int32_t n = IMeshInstCount(IKx_ItemOf(item));
  IKX_END(n);
}

static KxResult S_MeshInstByIndex(XObject self, XObject item, int32_t index, XObject *instance) {
  (void)self;
  if (instance)
    *instance = NULL;
  IKX_BEGIN();
  IKX_CHECK(instance, "instance");
  KxResult r = IKx_ItemOut(IMeshInstByIndex(IKx_ItemOf(item), index), instance, IKX_E_NOTFOUND);
  IKX_END(r);
}

/* IKx_LoadImage: see ikxitemint.h.  The name is searched for when it is no
** regular file and the mode is not 0; bit 1 of the mode allows a second
** search in the "image" folder.  The mode comes back as 0 (as given or
** found in place), 1 (found elsewhere) or 2 (found elsewhere in "image");
** a clip loaded answers 0 wherever its file was found (the mode tells). */
KxResult IKx_LoadImage(Cinema *scene, const char *fileName, int32_t *mode, XObject monitor,
                       XObject *out) {
  if (out)
    *out = NULL;
  IKX_BEGIN();
  IKX_CHECK(fileName && mode, "file name");
  DString neutral;
  DStringInit(&neutral);
  // The text is initialised first and armed before anything can grow it, so each way out of the
  // function frees it. portable may point into it and must not be used after that.
  CkptArm1(1, DStringFreeArm, &neutral);
  // found is declared at this level, not inside the search branch, because name points to it when
  // the clip is loaded further down.
  char found[PATH_MAX];
  const char *name = fileName;
  KxResult r = IKX_OK;
  // An existing regular file wins whatever the mode is, and the caller's name is then used
  // unconverted. With mode 0 the name is also taken as given, so a missing file shows up only when
  // the load fails.
  if (FileTestType(fileName) == 1 || *mode == 0) {
    *mode = 0;
  } else {
    const char *portable = NFileFromLocalDS(&neutral, fileName);
    r = NFileLocate(found, portable, NULL);
    if (r >= 0) {
      *mode = r == IKX_S_ELSEWHERE ? 1 : 0;
    } else {
      // The mode still holds the caller's value here, since it is written only after a find. With
      // 1 given, a failed first search ends the call with that search's code. With 3 given, the
      // "image" folder is tried next, and a file found elsewhere there changes the mode to 2.
      if (!(*mode & 2))
        CkptRecover(r);
      r = NFileLocate(found, portable, "image");
      if (r < 0)
        CkptRecover(r);
      *mode = r == IKX_S_ELSEWHERE ? 2 : 0;
    }
    name = found;
  }
  // The mode has been updated by this point, so after a failed load it still tells where the file
  // was found. A missing clip is raised as IKX_E_NOTFOUND, the same code whichever way the name
  // was settled.
  CineItem *clip = ImageCinemaLoad(scene, name, monitor);
  if (!clip)
    CkptRecover(IKX_E_NOTFOUND);
  // A null out is allowed: the clip is then loaded into the scene and no object is made for it.
  if (out)
    *out = CineItemToExport(clip);
  IKX_END(IKX_OK);
}

static KxResult S_LoadImage(XObject self, XObject scene, const char *fileName, XObject monitor,
                            XObject *clip) {
  (void)self;
  if (clip)
    *clip = NULL;
  IKX_BEGIN();
  Cinema *s = IKx_SceneOf(scene);
  // The value 2 is not 0, so searching is allowed, and it has bit 1 set, so the "image" folder is
  // tried as well. What comes back in mode is dropped, as this slot has no argument for it.
  int32_t mode = 2;
  KxResult r = IKx_LoadImage(s, fileName, &mode, monitor, clip);
  IKX_END(r);
}

/* Slot 24: a new "replicator.enum" object over the item. */
static KxResult S_ReplicatorEnum(XObject self, XObject item, XObject *out) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(out, "out");
  *out = ReplicatorEnumAllocate(IKx_ItemOf(item), NULL, NULL);
  IKX_END(*out ? IKX_OK : IKX_E_FAILED);
}

static KxResult S_TypeTag(XObject self, int32_t code, const char *tag, const char **text) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(text, "text");
  *text = CineTypeGetTag(code, tag, 0);
  IKX_END(*text ? IKX_OK : IKX_E_NOTFOUND);
}

static KxResult S_CollectGraph(XObject self, XObject collection, int32_t type, const char *graph,
                               int32_t forward) {
  (void)self;
  // Null arguments are answered with a plain IKX_E_FAILED before any frame exists, unlike most
  // methods here, which raise a check failure inside one.
  if (!collection || !graph)
    return IKX_E_FAILED;
  IKX_BEGIN();
  KxResult r = ItemCollectionCollectGraph(collection, type, graph, forward);
  IKX_END(r);
}

static KxResult S_SpawnCollection(XObject self, XObject *collection) {
  (void)self;
  if (collection)
    *collection = NULL;
  IKX_BEGIN();
  IKX_CHECK(collection, "collection");
  *collection = ItemCollectionSpawn();
  IKX_END(*collection ? IKX_OK : IKX_E_FAILED);
}

static KxResult S_CloseCollection(XObject self, XObject collection, int32_t mode) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(collection, "collection");
  Ord items;
  OrdInit(&items);
  CkptArm1(1, Cine_OrdFreeArm, &items);
  // The collection is copied into a working list, the list is closed under mode, and the result is
  // put back into the same collection object. A failure before ItemCollectionReset therefore
  // leaves the caller's collection as it was, and the working list is freed in either case.
  ItemCollectionCoalesce(collection, &items);
  CineItemCloseCollection(&items, mode);
  ItemCollectionReset(collection, &items);
  IKX_END(IKX_OK);
}

static KxResult S_TypeSupports(XObject self, int32_t code, const GUID *iid) {
  (void)self;
  return CineTypeSupportIfc(code, iid) ? IKX_OK : IKX_FALSE;
}

/* ---- Service 2: import and the legacy transforms ------------------------------------- */

static KxResult S_RawImport(XObject self, XObject scene, const char *source, XObject options) {
  (void)self;
  IKX_BEGIN();
  Cinema *s = IKx_SceneOf(scene);
  IKX_CHECK(source, "source");
  // Unlike the import slot of IKxScene2, this one does not call the front end's import cleanup
  // hook after a successful import.
  int32_t done = CinemaRawImport(source, s, options, NULL);
  IKX_END(done ? IKX_OK : IKX_E_FAILED);
}

static void EvalDestroyArm(void *eval) { CineEvalDestroy((CineEval *)eval); }

/* The item's world matrix at time in the scene's "scene" action: its
** rotation part and its translation. */
static KxResult S_WorldTransform(XObject self, XObject item, double time, Matrix *rotation,
                                 Vector *position) {
  (void)self;
  IKX_BEGIN();
  IKX_CHECK(rotation && position, "matrix");
  CineItem *it = IKx_ItemOf(item);
  Cinema *scene = CineItemContext(it);
  CineEval *eval = CineEvalCreate(scene);
  if (!eval)
    CkptRecover(IKX_E_FAILED);
  // No object takes over this evaluation, so its destroy is armed as soon as it is known to exist.
  // It is needed until the world matrix has been read.
  CkptArm1(1, EvalDestroyArm, eval);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SCENE));
  CineEvalSetTime(eval, time);
  // The evaluation must have its action and time before this call, and the matrix can be read only
  // after it. Since a negative code is raised here, rotation and position are written only after a
  // successful evaluation.
  KxResult r = CinemaEvaluate(eval);
  if (r < 0)
    CkptRecover(r);
  Matrix4 world;
  XfrmWorldTransform4(eval, it, &world);
  Matrix4GetSubMatrix(rotation, &world, 1);
  Matrix4GetTranslation(position, &world);
  IKX_END(IKX_OK);
}

static XfrmStdKind KindOf(int32_t kind) {
  // Kinds 0 to 3 pass unchanged; -1 or 4 raises IKX_E_BADARG. As it raises and does not return a
  // code, it may be called only where a frame is open.
  if (kind < 0 || kind > 3)
    DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, "kind", "out of range");
  return kind;
}


static KxResult S_StdTransform(XObject self, XObject item, int32_t kind, XObject *transform) {
  (void)self;
  if (transform)
    *transform = NULL;
  IKX_BEGIN();
  IKX_CHECK(transform, "transform");
  CineItem *it = IKx_ItemOf(item);
  // The last argument is 0 here and 1 in S_StdTransformMake. This slot reports a missing transform
  // as IKX_E_NOTFOUND, and the other reports one that could not be made as IKX_E_NOTMADE.
  KxResult r = IKx_ItemOut(XfrmGetStdTransform(it, KindOf(kind), 0), transform, IKX_E_NOTFOUND);
  IKX_END(r);
}

static KxResult S_StdTransformMake(XObject self, XObject item, int32_t kind, XObject *transform,
                                   int32_t *channel) {
  (void)self;
  if (transform)
    *transform = NULL;
  IKX_BEGIN();
  IKX_CHECK(transform, "transform");
  CineItem *it = IKx_ItemOf(item);
  KxResult r = IKx_ItemOut(XfrmGetStdTransform(it, KindOf(kind), 1), transform, IKX_E_NOTMADE);
  // The caller gets the first of three consecutive channels and reaches the other two by adding 1
  // and 2, as SetValues does. It is stored even if no transform came back, so the result code has
  // to be tested first.
  if (channel)
    *channel = XFRM_CHAN_X;
  IKX_END(r);
}

/* The action behind an action object, or the scene's setup action. */
static CineAction *ActionOf(XObject action, CineItem *item) {
  double time = 0.0;
  // The time held by an action object is read only because the call asks for a place to put it,
  // and it is then dropped. Values are written at time 0.0 whatever time the object carries.
  CineAction *a = action ? CineActionExportExtract(action, &time)
                         : CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
  if (!a)
    DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, "action", "none");
  return a;
}

/* Channels 2 to 4 of the transform, at time 0. */
static void SetValues(CineAction *action, CineItem *xfrm, const double v[3]) {
  // v[0], v[1] and v[2] go to XFRM_CHAN_X, XFRM_CHAN_X + 1 and XFRM_CHAN_X + 2, so the three
  // channels must stay next to each other.
  for (int32_t i = 0; i < 3; i++)
    CineActionSetValue(action, xfrm, XFRM_CHAN_X + i, v[i], 0.0, 0x100);
}

static KxResult S_SetStdTransform(XObject self, XObject item, XObject action, int32_t kind,
                                  double x, double y, double z) {
  (void)self;
  IKX_BEGIN();
  CineItem *it = IKx_ItemOf(item);
  // The action is settled before the transform is asked for, so an unusable action ends the call
  // without a transform having been made. The kind is likewise checked before XfrmGetStdTransform
  // starts.
  CineAction *a = ActionOf(action, it);
  CineItem *xfrm = XfrmGetStdTransform(it, KindOf(kind), 1);
  if (!xfrm)
    CkptRecover(IKX_E_NOTMADE);
  const double v[3] = {x, y, z};
  SetValues(a, xfrm, v);
  IKX_END(IKX_OK);
}

/* Slots 24, 25, 30 and 31: a new transform of the kind's item type next to
** the standard one (place 0 before, 1 after; nothing is done without a
** standard transform), before the first transform (2) or last (3). */
static KxResult AddTransform(XObject item, XObject action, int32_t kind, const double *values,
                             XObject *transform, int32_t *channel, int32_t place) {
  if (transform)
    *transform = NULL;
  IKX_BEGIN();
  CineItem *it = IKx_ItemOf(item);
  // Kind and action are both checked before anything is added, so a bad argument leaves the item's
  // transforms as they were.
  XfrmStdKind k = KindOf(kind);
  CineAction *a = ActionOf(action, it);
  CineItem *target = NULL;
  if (place <= 1) {
    target = XfrmGetStdTransform(it, k, 1);
    if (!target) {
      // This early return leaves the frame by hand, so it must end it first. The caller sees
      // IKX_OK with a null transform and an unwritten channel, and should test the transform to
      // know whether one was added.
      CkptEnd();
      return IKX_OK;
    }
  } else if (place == 2) {
    // The first transform is looked up before the new one is added; afterwards the lookup could
    // find the new item itself. An item without transforms gives null, and then no move is needed.
    target = XfrmGetFirstTransform(it);
  }
  CineItem *xfrm = XfrmAddTransformItem(it, Xfrm_ItemTypeOfKind(k));
  if (!xfrm)
    CkptRecover(IKX_E_NOTMADE);
  // For place 3 target is still null, so the new transform stays where XfrmAddTransformItem put
  // it. For places 0 and 2 the last argument is 0 and the new item goes before target; only place
  // 1 asks for after.
  if (target)
    XfrmMoveRelative(xfrm, target, place == 1);
  // The values are optional. Without them the transform keeps what it was created with, and the
  // action, although already checked, is not written to.
  if (values)
    SetValues(a, xfrm, values);
  if (transform)
    *transform = CineItemToExport(xfrm);
  if (channel)
    *channel = XFRM_CHAN_X;
  IKX_END(IKX_OK);
}

static KxResult S_AddBefore(XObject self, XObject item, XObject action, int32_t kind,
                            const double *values, XObject *transform, int32_t *channel) {
  (void)self;
  return AddTransform(item, action, kind, values, transform, channel, 0);
}
static KxResult S_AddAfter(XObject self, XObject item, XObject action, int32_t kind,
                           const double *values, XObject *transform, int32_t *channel) {
  (void)self;
  return AddTransform(item, action, kind, values, transform, channel, 1);
}
static KxResult S_AddFirst(XObject self, XObject item, XObject action, int32_t kind,
                           const double *values, XObject *transform, int32_t *channel) {
  (void)self;
  return AddTransform(item, action, kind, values, transform, channel, 2);
}
static KxResult S_AddLast(XObject self, XObject item, XObject action, int32_t kind,
                          const double *values, XObject *transform, int32_t *channel) {
  (void)self;
  return AddTransform(item, action, kind, values, transform, channel, 3);
}

/* ---- Method tables ----------------------------------------------------------------------- */

static XCOMMethod gSvc3Methods[IKXSVC3_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)S_NotImpl,
    (XCOMMethod)S_Root,
    (XCOMMethod)S_TypeCount,
    (XCOMMethod)S_TypeByIndex,
    (XCOMMethod)S_TypeByName,
    (XCOMMethod)S_TypeName,
    (XCOMMethod)S_TypeTest,
    (XCOMMethod)S_SuperType,
    (XCOMMethod)S_CommonChannels,
    (XCOMMethod)S_SubTypeCount,
    (XCOMMethod)S_SubTypeName,
    (XCOMMethod)S_VectorSize,
    (XCOMMethod)S_VectorHints,
    (XCOMMethod)S_CreateScene,
    (XCOMMethod)S_DestroyScene,
    (XCOMMethod)S_CreateRef,
    (XCOMMethod)S_RawLoad,
    (XCOMMethod)S_InstSource,
    (XCOMMethod)S_MeshInstCount,
    (XCOMMethod)S_MeshInstByIndex,
    (XCOMMethod)S_LoadImage,
    (XCOMMethod)S_ReplicatorEnum,
    (XCOMMethod)S_TypeTag,
    (XCOMMethod)S_CollectGraph,
    (XCOMMethod)S_SpawnCollection,
    (XCOMMethod)S_CloseCollection,
    (XCOMMethod)S_TypeSupports,
};

// The two services share most methods but not their positions: S_TypeCount is slot 5 in the newer
// table and slot 6 here. A method added to one table must not shift the other, and callers must
// use the numbers of the interface they asked for.
static XCOMMethod gSvc2Methods[IKXSVC2_SLOTS] = {
    NULL, NULL, NULL,
    (XCOMMethod)S_NotImpl,
    (XCOMMethod)S_Root,
    (XCOMMethod)S_NotImpl,
    (XCOMMethod)S_TypeCount,
    (XCOMMethod)S_TypeByIndex,
    (XCOMMethod)S_TypeByName,
    (XCOMMethod)S_TypeName,
    (XCOMMethod)S_TypeTest,
    (XCOMMethod)S_SuperType,
    (XCOMMethod)S_CommonChannels,
    (XCOMMethod)S_SubTypeCount,
    (XCOMMethod)S_SubTypeName,
    (XCOMMethod)S_VectorSize,
    (XCOMMethod)S_VectorHints,
    (XCOMMethod)S_CreateRef,
    (XCOMMethod)S_RawLoad,
    (XCOMMethod)S_RawImport,
    (XCOMMethod)S_WorldTransform,
    (XCOMMethod)S_StdTransform,
    (XCOMMethod)S_StdTransformMake,
    (XCOMMethod)S_SetStdTransform,
    (XCOMMethod)S_AddBefore,
    (XCOMMethod)S_AddAfter,
    (XCOMMethod)S_InstSource,
    (XCOMMethod)S_MeshInstCount,
    (XCOMMethod)S_MeshInstByIndex,
    (XCOMMethod)S_Zero,
    (XCOMMethod)S_AddFirst,
    (XCOMMethod)S_AddLast,
};

/* IKx_DefineServiceObjects: see ikxitemint.h. */
void IKx_DefineServiceObjects(void) {
  // The identifiers are needed by every call below, so they are fetched and tested first, and no
  // service is added when one is missing. That failure is raised, so the caller must have a frame
  // open.
  gSvc3IID = GUIDLookup(IKXSCENESERVICE3_IID_TEXT);
  gSvc2IID = GUIDLookup(IKXSCENESERVICE2_IID_TEXT);
  gScriptQueryIID = GUIDSetAlias("scriptquery", IKXSCRIPTQUERY_IID_TEXT);
  if (!gSvc3IID || !gSvc2IID || !gScriptQueryIID)
    CkptRecover(IKX_E_FAILED);
  XCOMAddInterface("global", gSvc3IID, gSvc3Methods);
  // The object type is defined before an interface is added to it by name. SQ_Ref comes in here as
  // its reference callback and frees the record.
  XCOMDefineObject("sceneservice3.sq", SQ_Ref);
  XCOMAddInterface("sceneservice3.sq", gScriptQueryIID, gScriptQueryMethods);
  XCOMAddInterface("global", gSvc2IID, gSvc2Methods);
  XCOMDefineObject("sceneservice2.sq", SQ_Ref);
  XCOMAddInterface("sceneservice2.sq", gScriptQueryIID, gScriptQueryMethods);
}
