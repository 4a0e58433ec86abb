/*
** Scene interfaces (unit ikxitem): IKxScene2, its older form IKxScene1 and
** IKxTags on the scene object.
**
** Each method works on the scene behind the object it is called on, runs in
** its own checkpoint frame and forwards to one scene-core operation; a
** failure comes back as its result code and an object out-argument stays
** null.  Scenes, items, actions and evaluations handed out carry one
** reference for the caller.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/matrix.h>
#include <brevik/ord.h>
#include <brevik/polytest.h>
#include <brevik/port.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/ikxitem.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"

#include "ikxitem/ikxitemint.h"

/* The scene behind the called object (the table is only reached through one). */
static Cinema *SceneOf(XObject self) { return (Cinema *)IKx_ObjectData(self); }

/* Clears an object out-argument (which must not be null). */
#define OUT_CLEAR(out)           \
  do {                           \
    IKX_CHECK((out), "out");     \
    *(out) = NULL;               \
  } while (0)

/* Hands out the item's object, or answers none when there is no item. */
static KxResult ItemOut(CineItem *item, XObject *out, KxResult none) {
  // With no item, out is left alone, so the null that the callers' OUT_CLEAR stored is what the
  // caller sees next to the none code. Each caller picks its own none code, such as CINE_E_RANGE
  // for an index or KXe_NOTFOUND for a name.
  if (!item)
    return none;
  *out = CineItemToExport(item);
  return 0;
}

/* Ends the method's frame and returns rc. */
static KxResult Done(KxResult rc) {
  // The argument rc is worked out before this body runs, so a call written inside Done(...) still
  // runs in the method's frame and a failure raised there is caught. Use it only after IKX_BEGIN
  // has opened a frame; without one, CkptEnd would end a frame that belongs to a caller.
  CkptEnd();
  return rc;
}

/* The item behind an item argument; a check failure for null or a non-item. */
static CineItem *ItemArg(XObject object) { return IKx_ItemOf(object); }

/* ---- IKxScene2 ------------------------------------------------------------------------------------ */

static uint32_t S2RootType(XObject self) { return CinemaItemRootType(SceneOf(self)); }

/* Slots 4 to 6: a text of the scene, 1 when there is none. */
static KxResult TextOut(const char *text, const char **out) {
  // A null out is allowed, so a caller can ask just whether the text exists. When there is none,
  // out receives null and the result is 1, which is no failure: failures are negative, as the rc <
  // 0 test in EvaluationOut shows.
  if (out)
    *out = text;
  return text ? 0 : 1;
}

// No frame is opened here, so the result is returned directly and not through Done.
// S2FriendlyFilename does open one and therefore has to leave through Done.
static KxResult S2Filename(XObject self, const char **name) {
  return TextOut(CinemaFilename(SceneOf(self)), name);
}

static KxResult S2FriendlyFilename(XObject self, int32_t mode, const char **name) {
  IKX_BEGIN()
  return Done(TextOut(CinemaFriendlyFilename(SceneOf(self), mode), name));
}

static KxResult S2FileFormat(XObject self, const char **name) {
  return TextOut(CinemaFileFormat(SceneOf(self)), name);
}

static KxResult S2Changed(XObject self, int32_t code) {
  IKX_BEGIN()
  CinemaChanged(SceneOf(self), code);
  return Done(0);
}

static KxResult S2HasChanged(XObject self, uint32_t *flag) {
  // The flag receives the scene core's value as it is, while the result turns it round. A value of
  // 5 stores 5 and answers 0, and a value of 0 stores 0 and answers 1. The flag pointer may be
  // null when the result is enough.
  uint32_t changed = CinemaHasChanged(SceneOf(self));
  if (flag)
    *flag = changed;
  return changed ? 0 : 1;
}

/* Slot 9: refused for a scene that other scenes reference; the root
** scene's hold on an open scene is not a reference. */
static KxResult S2ParentScene(XObject self, XObject *out) {
  // No path hands out a scene: out is set to null and the result is one of two error codes. With
  // the root as the only parent the answer is KXe_NOTFOUND; with the root and one other scene as
  // parents the loop meets the other scene and answers CINE_E_REFUSED.
  if (out)
    *out = NULL;
  Cinema *scene = SceneOf(self);
  Cinema *root = CinemaRoot();
  int32_t parents = CineSubCinemaParentCount(scene);
  for (int32_t i = 0; i < parents; i++)
    if (CineSubCinemaParentByIndex(scene, i) != root)
      return CINE_E_REFUSED;
  return KXe_NOTFOUND;
}

static KxResult S2SubCount(XObject self, int32_t kind, int32_t *count) {
  IKX_BEGIN()
  IKX_CHECK(count, "count");
  *count = CineSubCinemaCount(SceneOf(self), kind);
  return Done(0);
}

static KxResult S2SubByIndex(XObject self, int32_t kind, int32_t index, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  // A null sub-scene is answered as CINE_E_RANGE and leaves out null. The test has to come before
  // the export, so that an object is made only for a sub-scene that was found.
  Cinema *sub = CineSubCinemaByIndex(SceneOf(self), kind, index);
  if (!sub)
    return Done(CINE_E_RANGE);
  *out = CinemaToExport(sub);
  return Done(0);
}

static uint32_t S2LoadFlags(XObject self) { return CinemaLoadFlags(SceneOf(self)); }

/*
** A new evaluation of scene over action at time, evaluated once, as an
** object that owns it.
*/
static void EvalDestroyArm(void *eval) { CineEvalDestroy((CineEval *)eval); }

/* The object that owns eval; eval is destroyed when it cannot be made. */
static XObject EvaluationExport(CineEval *eval) {
  // This branch is taken when something below raises. CkptPropagate passes the failure on to the
  // enclosing frame, so the method that asked for the evaluation reports it and no null object is
  // taken for success.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The destroy is armed before the export, because until the object exists nothing else owns
  // eval. Once the export succeeds the object is the owner, and EvaluationOut goes on using eval
  // through its raw pointer, so eval must stay alive on that path.
  CkptArm1(0, EvalDestroyArm, eval);
  XObject object = CineEvalToExport(eval, 1);
  CkptEnd();
  return object;
}

static XObject EvaluationOut(Cinema *scene, CineAction *action, double time) {
  // The object is made before the action and time are set. From then on eval has an owner, and
  // releasing that one object is all the cleanup a later failure needs.
  CineEval *eval = CineEvalCreate(scene);
  XObject object = EvaluationExport(eval);
  // The frame opens only after object has been assigned, so the failure branch has a reference to
  // release. Releasing it gives up eval as well, after which the failure goes on to the method's
  // own frame.
  if (CKPT_BEGIN()) {
    XObjectRelease(object);
    CkptPropagate();
    return NULL;
  }
  // Action and time have to be in place before CinemaEvaluate, which works on what eval holds at
  // that moment. A caller who wants another time has to evaluate again.
  CineEvalSetAction(eval, action);
  CineEvalSetTime(eval, time);
  KxResult rc = CinemaEvaluate(eval);
  // A negative code is turned into a raised failure, so it takes the same route as any other and
  // the branch above releases the object. Codes of zero and above count as success and are
  // dropped.
  if (rc < 0)
    CkptRecover(rc);
  CkptEnd();
  return object;
}

// The kind of object handed out depends on name. A null name gives an evaluation that has already
// been run, and any other name gives an action object that carries time. Callers must know which
// of the two they asked for before they use the result.
static KxResult S2EvalOrAction(XObject self, const char *name, double time, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  Cinema *scene = SceneOf(self);
  if (!name) {
    *out = EvaluationOut(scene, CineActionGetDefault(scene, 9), time);
    return Done(0);
  }
  CineAction *action;
  // The three fixed names are tested before the scene is searched, so an action of the scene that
  // is itself called "edit" cannot be reached by this route. They map to default actions 0, 9 and
  // 1, the same numbers that the IKxScene1 slots 12 to 14 use.
  if (strcmp(name, "setup") == 0)
    action = CineActionGetDefault(scene, 0);
  else if (strcmp(name, "edit") == 0)
    action = CineActionGetDefault(scene, 9);
  else if (strcmp(name, "anim") == 0)
    action = CineActionGetDefault(scene, 1);
  else
    action = CineActionLookup(scene, name);
  // A missing action is raised, not returned, so the failure carries the name asked for. The
  // method's frame turns it into the result code, and out is still null from OUT_CLEAR.
  if (!action)
    DB_CHECK_FAILED("ikxitem", KXe_NOTFOUND, "no action named", name);
  *out = CineActionToExport(action, time);
  return Done(0);
}

static KxResult S2ItemCount(XObject self, int32_t type, int32_t *count) {
  IKX_BEGIN()
  IKX_CHECK(count, "count");
  *count = CineItemCount(SceneOf(self), type);
  return Done(0);
}

static KxResult S2ItemByIndex(XObject self, int32_t type, int32_t index, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  // A miss here is CINE_E_RANGE, while S1ItemByIndex answers KXe_NOTFOUND for the same miss.
  // Callers of the two interfaces may test for these codes, so keep them apart.
  return Done(ItemOut(CineItemByIndex(SceneOf(self), type, index), out, CINE_E_RANGE));
}

static KxResult S2ItemByName(XObject self, const char *name, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKX_CHECK(name, "name");
  return Done(ItemOut(CineLookupItem(SceneOf(self), name), out, KXe_NOTFOUND));
}

static KxResult S2CountByTypes(XObject self, const int32_t *codes, int32_t *count) {
  IKX_BEGIN()
  IKX_CHECK(codes && count, "type list");
  *count = CineItemCountByTypes(SceneOf(self), codes);
  return Done(0);
}

static KxResult S2ByIndexByTypes(XObject self, const int32_t *codes, int32_t index, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKX_CHECK(codes, "type list");
  return Done(ItemOut(CineItemByIndexByTypes(SceneOf(self), codes, index), out, KXe_NOTFOUND));
}

static KxResult S2AnyItem(XObject self, int32_t type, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  return Done(ItemOut(CinemaAnyItem(SceneOf(self), type), out, KXe_NOTFOUND));
}

static KxResult NotImplemented(XObject self) {
  (void)self;
  return KXe_NOTIMPL;
}

static KxResult S2CreateItem(XObject self, int32_t type, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  return Done(ItemOut(CineItemCreate(SceneOf(self), type), out, KXe_FAILED));
}

static KxResult S2DuplicateItem(XObject self, XObject item, XObject *out) {
  (void)self;
  IKX_BEGIN()
  OUT_CLEAR(out);
  // Only the item argument decides what is duplicated; the called scene takes no part. To get a
  // duplicate in the called scene, S2DuplicateIntoScene is the method to use.
  return Done(ItemOut(CineItemDuplicate(ItemArg(item), 1), out, KXe_FAILED));
}

static KxResult S2ReferenceItem(XObject self, XObject item, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  CineItem *source = ItemArg(item);
  // The item's own scene must already be referenced by the called scene. Index 0 picks the first
  // such reference. With no reference nothing is created, made stays null and the result is
  // KXe_FAILED.
  CineXRef *xref = CineXRefByIndex(SceneOf(self), CineItemContext(source), 0);
  CineItem *made = xref ? CineItemCreateReference(xref, source) : NULL;
  return Done(ItemOut(made, out, KXe_FAILED));
}

/* Graph slots: the graph as an object, or null and 0x80000015. */
static KxResult GraphOut(CinemaGraph *graph, XObject *out) {
  return IKx_GraphToExport(graph, out);
}

static KxResult S2GraphByName(XObject self, const char *name, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKX_CHECK(name, "name");
  return Done(GraphOut(CinemaGraphLookup(SceneOf(self), name), out));
}

static KxResult S2GraphCount(XObject self, int32_t *count) {
  IKX_BEGIN()
  IKX_CHECK(count, "count");
  *count = CinemaGraphCount(SceneOf(self));
  return Done(0);
}

static KxResult S2GraphByIndex(XObject self, int32_t index, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  return Done(GraphOut(CinemaGraphByIndex(SceneOf(self), index), out));
}

static KxResult S2DestroyItem(XObject self, XObject item) {
  (void)self;
  IKX_BEGIN()
  CineItemDestroy(ItemArg(item));
  return Done(0);
}

static KxResult S2Import(XObject self, const char *source, XObject loaderArg) {
  IKX_BEGIN()
  IKX_CHECK(source, "source");
  Cinema *scene = SceneOf(self);
  // The import's own result decides: zero means failure and skips the cleanup hook, so the hook
  // sees only a scene whose import succeeded.
  if (!CinemaRawImport(source, scene, loaderArg, NULL))
    return Done(KXe_FAILED);
  ImportCleanupFunc cleanup = gIKx.importCleanup;
  // The hook is optional. It runs inside this method's frame, so a failure raised in it becomes
  // the result of the call even though the items have been imported by then.
  if (cleanup)
    cleanup(scene, source);
  return Done(0);
}

static KxResult S2InvalidateMod(XObject self, const char *name) {
  IKX_BEGIN()
  IKX_CHECK(name, "server name");
  CineMod2Invalidate(SceneOf(self), name);
  return Done(0);
}

static KxResult S2ResetMod(XObject self, const char *name) {
  IKX_BEGIN()
  IKX_CHECK(name, "server name");
  CineMod2Reset(SceneOf(self), name);
  return Done(0);
}

static KxResult S2ReplaceItem(XObject self, XObject item, int32_t type, XObject *out) {
  (void)self;
  IKX_BEGIN()
  OUT_CLEAR(out);
  return Done(ItemOut(CineItemReplace(ItemArg(item), type), out, KXe_FAILED));
}

// The result is a turned-round truth value: 0 when the scene core says yes and 1 when it says no.
// Testing it as a plain boolean gives the opposite answer.
static KxResult S2SetupState(XObject self) { return CinemaSetupState(SceneOf(self)) ? 0 : 1; }

static KxResult S2Evaluation(XObject self, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  // This uses default action 0 at time 0.0. S2EvalOrAction with a null name also hands out an
  // evaluation, but over default action 9 and at the caller's time, so the two are not
  // interchangeable.
  Cinema *scene = SceneOf(self);
  *out = EvaluationOut(scene, CineActionGetDefault(scene, 0), 0.0);
  return Done(0);
}

static KxResult S2ItemByIdent(XObject self, const char *ident, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKX_CHECK(ident, "identity");
  return Done(ItemOut(CineLookupItemIdent(SceneOf(self), ident), out, KXe_NOTFOUND));
}

static KxResult S2ImportedItem(XObject self, const char *ident, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKX_CHECK(ident, "identity");
  return Done(ItemOut(CineLookupImported(SceneOf(self), ident), out, KXe_NOTFOUND));
}

static KxResult S2CameraCount(XObject self, int32_t *count) {
  IKX_BEGIN()
  IKX_CHECK(count, "count");
  *count = RenderCameraCount(SceneOf(self));
  return Done(0);
}

static KxResult S2CameraByIndex(XObject self, int32_t index, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  return Done(ItemOut(RenderCameraByIndex(SceneOf(self), index), out, CINE_E_RANGE));
}

static KxResult S2CameraIndex(XObject self, XObject evaluation, int32_t *index) {
  IKX_BEGIN()
  IKX_CHECK(index, "index");
  *index = RenderCameraIndex(SceneOf(self), CineEvalFromExport(evaluation));
  return Done(0);
}

static KxResult S2CopyItem(XObject self, XObject item, XObject *out) {
  (void)self;
  IKX_BEGIN()
  OUT_CLEAR(out);
  return Done(ItemOut(CineItemCopy(ItemArg(item), 1), out, KXe_FAILED));
}

// The batch state lives in the scene and not in this method's frame, which has ended by the time
// the call returns. A caller that begins a batch must therefore finish it with S2BatchEnd or
// S2BatchAbort itself, also when a step in between fails.
static KxResult S2BatchBegin(XObject self) {
  IKX_BEGIN()
  CinemaBatchCreateBegin(SceneOf(self));
  return Done(0);
}

static KxResult S2BatchEnd(XObject self) {
  IKX_BEGIN()
  CinemaBatchCreateEnd(SceneOf(self));
  return Done(0);
}

static KxResult S2BatchAbort(XObject self) {
  IKX_BEGIN()
  CinemaBatchCreateAbort(SceneOf(self));
  return Done(0);
}

// A null source is accepted and passed on as a null scene, unlike the item arguments, which fail
// their check when null. As with batches, the copy spans several calls and is finished by
// S2CopyEnd or S2CopyAbort.
static KxResult S2CopyBegin(XObject self, XObject source) {
  IKX_BEGIN()
  Cinema *from = source ? (Cinema *)XObjectCastTrans(source) : NULL;
  CinemaCopyBegin(SceneOf(self), from);
  return Done(0);
}

static KxResult S2CopyEnd(XObject self) {
  IKX_BEGIN()
  CinemaCopyEnd(SceneOf(self));
  return Done(0);
}

static KxResult S2CopyAbort(XObject self) {
  IKX_BEGIN()
  CinemaCopyAbort(SceneOf(self));
  return Done(0);
}

/*
** The work plane of the scene item's "workplane" value in the setup action:
** a 3-vector at its start and a 3x3 matrix 96 bytes in.  Null when any step
** finds nothing.  The view object is only checked for its interface.
*/
static const unsigned char *WorkPlane(Cinema *scene, XObject view, KxResult *rc) {
  *rc = KXe_FAILED;
  // The result code tells the cases apart: KXe_BADARG for a null view, KXe_NOINTERFACE for a view
  // without the interface, and the KXe_FAILED set above when a later step finds nothing.
  XObject ifc = view ? XObjectQuery(view, GUIDLookup(IKXSCENEVIEW_IID_TEXT)) : NULL;
  if (!ifc) {
    *rc = view ? KXe_NOINTERFACE : KXe_BADARG;
    return NULL;
  }
  // Only the answer to the query matters, so the reference it gave is released at once. Nothing
  // below uses the view.
  XObjectRelease(ifc);
  CineItem *item = SceneItem(scene);
  // Without a scene item the channel becomes -1. The test for channel >= 0 below thus also keeps a
  // null item away from CineActionValueCust.
  int32_t channel = item ? CineItemLookupChannel(item, "workplane") : -1;
  CineAction *setup = CineActionGetDefault(scene, 0);
  const unsigned char *value =
      channel >= 0 && setup ? (const unsigned char *)CineActionValueCust(setup, item, channel) : NULL;
  if (value)
    *rc = 0;
  return value;
}

static KxResult S2WorkPlaneMatrix(XObject self, XObject view, Matrix *out) {
  IKX_BEGIN()
  IKX_CHECK(out, "matrix");
  // rc may start unset because WorkPlane stores a code on every path before it returns. When plane
  // is null, the caller's matrix is left as it was and only the code tells of it.
  KxResult rc;
  const unsigned char *plane = WorkPlane(SceneOf(self), view, &rc);
  if (plane) {
    Matrix m;
    // The value is reached through a plain byte pointer, so its bytes are copied into a typed
    // local first and no Matrix is read in place.
    memcpy(&m, plane + 96, sizeof m);
    MatrixCopy(out, &m);
  }
  return Done(rc);
}

static KxResult S2WorkPlanePos(XObject self, XObject view, Vector *out) {
  IKX_BEGIN()
  IKX_CHECK(out, "position");
  KxResult rc;
  const unsigned char *plane = WorkPlane(SceneOf(self), view, &rc);
  if (plane) {
    Matrix m;
    Vector v, p;
    memcpy(&v, plane, sizeof v);
    memcpy(&m, plane + 96, sizeof m);
    // The stored vector is multiplied by the matrix and the product is negated. With an identity
    // matrix and a stored vector of (1, 2, 3), p is (1, 2, 3) and the caller receives (-1, -2,
    // -3).
    MatrixMultiply(&p, &m, &v);
    out->x = -p.x;
    out->y = -p.y;
    out->z = -p.z;
  }
  return Done(rc);
}

/* Slots 48 and 49: the front end's list cache, when it set one. */
static KxResult CachedList(XObject self, int32_t first, int32_t second, XObject item, XObject *out,
                           int32_t flag) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKxListCacheFunc hook = gIKx.listCache;
  if (!hook)
    return Done(KXe_NOTIMPL);
  // The result starts at 0, so a hook that does not touch it reports success. A negative code from
  // the hook is returned as it stands and is not raised.
  int32_t result = 0;
  // The reference added below is the caller's own. The hook's list is handed on without giving up
  // any reference that the hook's side holds. The item may be absent, which is why IKx_ItemOrNull
  // is used here and not ItemArg.
  XObject list = hook(SceneOf(self), first, second, IKx_ItemOrNull(item), flag, &result);
  *out = XObjectAddRef(list);
  return Done((KxResult)result);
}

static KxResult S2CachedList(XObject self, int32_t first, int32_t second, XObject item, XObject *out) {
  // This slot and the next differ only in the last argument, 0 here and 1 there, which goes to the
  // hook unchanged.
  return CachedList(self, first, second, item, out, 0);
}

static KxResult S2CachedList2(XObject self, int32_t first, int32_t second, XObject item, XObject *out) {
  return CachedList(self, first, second, item, out, 1);
}

static KxResult S2Assets(XObject self, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  *out = IKx_AssetsCreate(SceneOf(self));
  return Done(0);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static KxResult S2DestroyCollection(XObject self, XObject collection, int32_t mode) {
  Ord items;
  // The list is initialised before the frame opens and armed before the first check, so even the
  // failure for a null collection finds a valid list to free.
  OrdInit(&items);
  IKX_BEGIN()
  CkptArm1(1, OrdFreeArm, &items);
  IKX_CHECK(collection, "collection");
  // The order matters. The collection is first gathered into the local list, the closing step then
  // works on that list under mode, and the destroy takes the list as the closing step left it. The
  // list, not the collection object, is what is destroyed.
  ItemCollectionCoalesce(collection, &items);
  CineItemCloseCollection(&items, mode);
  CinemaDestroyItems(SceneOf(self), &items);
  return Done(0);
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The scene core's custom-load callback: the loader object's slot 3. */
static KxResult LoadThroughLoader(void *data) {
  // data is the interface that S2LoadCustom passed to CinemaLoadCustom. The method called is the
  // first one after the three base slots, and the loader receives itself as its only argument.
  XObject loader = (XObject)data;
  if (!loader)
    return KXe_FAILED;
  return XCOM_METHOD(loader, XCOM_SLOT_FIRST, IKxSceneLoaderLoadFunc)(loader);
}

static KxResult S2LoadCustom(XObject self, XObject loader) {
  Cinema *scene = SceneOf(self);
  // These checks come before IKX_BEGIN, so they return directly. From the next step on, every exit
  // has to go through Done.
  if (!scene || !loader)
    return KXe_BADARG;
  IKX_BEGIN()
  XObject ifc = XObjectQuery(loader, GUIDLookup(IKXSCENELOADER_IID_TEXT));
  if (!ifc)
    return Done(KXe_BADARG);
  // The queried interface has to live until CinemaLoadCustom is finished, because the callback
  // uses it during that call. Arming the release covers a raised failure as well as the normal
  // end.
  CkptArm1(1, ReleaseArm, ifc);
  return Done(CinemaLoadCustom(scene, LoadThroughLoader, ifc) ? 0 : KXe_FAILED);
}

static KxResult S2DuplicateIntoScene(XObject self, XObject item, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  CineItem *source = ItemArg(item);
  Cinema *scene = SceneOf(self);
  // Two scenes are involved: the source action comes from the item's own scene and the target
  // action from the called one, both of default kind 9. The new item gets the source's type first,
  // and its layers are then filled from the source.
  CineAction *from = CineActionGetDefault(CineItemContext(source), 9);
  CineItem *made = CineItemCreate(scene, CineItemType(source));
  if (made)
    TLayerDuplicateItem(CineActionGetDefault(scene, 9), from, made, source);
  return Done(ItemOut(made, out, KXe_FAILED));
}

// An entry's position is its slot number, which callers have built in, so entries must not be
// moved or removed. The casts hide each method's real parameters from the compiler; a changed
// signature has to be matched by hand at the callers. Slots 0 to 2 are null because no scene
// method belongs there.
static XCOMMethod gScene2Methods[IKXSCENE2_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)S2RootType,           /* 3 */
    (XCOMMethod)S2Filename,           /* 4 */
    (XCOMMethod)S2FriendlyFilename,   /* 5 */
    (XCOMMethod)S2FileFormat,         /* 6 */
    (XCOMMethod)S2Changed,            /* 7 */
    (XCOMMethod)S2HasChanged,         /* 8 */
    (XCOMMethod)S2ParentScene,        /* 9 */
    (XCOMMethod)S2SubCount,           /* 10 */
    (XCOMMethod)S2SubByIndex,         /* 11 */
    (XCOMMethod)S2LoadFlags,          /* 12 */
    (XCOMMethod)S2EvalOrAction,       /* 13 */
    (XCOMMethod)S2ItemCount,          /* 14 */
    (XCOMMethod)S2ItemByIndex,        /* 15 */
    (XCOMMethod)S2ItemByName,         /* 16 */
    (XCOMMethod)S2CountByTypes,       /* 17 */
    (XCOMMethod)S2ByIndexByTypes,     /* 18 */
    (XCOMMethod)S2AnyItem,            /* 19 */
    (XCOMMethod)NotImplemented,       /* 20 */
    (XCOMMethod)S2CreateItem,         /* 21 */
    (XCOMMethod)S2DuplicateItem,      /* 22 */
    (XCOMMethod)S2ReferenceItem,      /* 23 */
    (XCOMMethod)S2GraphByName,        /* 24 */
    (XCOMMethod)S2GraphCount,         /* 25 */
    (XCOMMethod)S2GraphByIndex,       /* 26 */
    (XCOMMethod)S2DestroyItem,        /* 27 */
    (XCOMMethod)S2Import,             /* 28 */
    (XCOMMethod)S2InvalidateMod,      /* 29 */
    (XCOMMethod)S2ResetMod,           /* 30 */
    (XCOMMethod)S2ReplaceItem,        /* 31 */
    (XCOMMethod)S2SetupState,         /* 32 */
    (XCOMMethod)S2Evaluation,         /* 33 */
    (XCOMMethod)S2ItemByIdent,        /* 34 */
    (XCOMMethod)S2ImportedItem,       /* 35 */
    (XCOMMethod)S2CameraCount,        /* 36 */
    (XCOMMethod)S2CameraByIndex,      /* 37 */
    (XCOMMethod)S2CameraIndex,        /* 38 */
    (XCOMMethod)S2CopyItem,           /* 39 */
    (XCOMMethod)S2BatchBegin,         /* 40 */
    (XCOMMethod)S2BatchEnd,           /* 41 */
    (XCOMMethod)S2BatchAbort,         /* 42 */
    (XCOMMethod)S2CopyBegin,          /* 43 */
    (XCOMMethod)S2CopyEnd,            /* 44 */
    (XCOMMethod)S2CopyAbort,          /* 45 */
    (XCOMMethod)S2WorkPlaneMatrix,    /* 46 */
    (XCOMMethod)S2WorkPlanePos,       /* 47 */
    (XCOMMethod)S2CachedList,         /* 48 */
    (XCOMMethod)S2CachedList2,        /* 49 */
    (XCOMMethod)S2Assets,             /* 50 */
    (XCOMMethod)S2DestroyCollection,  /* 51 */
    (XCOMMethod)S2LoadCustom,         /* 52 */
    (XCOMMethod)S2DuplicateIntoScene, /* 53 */
};

/* ---- IKxScene1 ------------------------------------------------------------------------------------ */

static KxResult S1ItemByName(XObject self, const char *name, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  IKX_CHECK(name, "name");
  return Done(ItemOut(CineLookupItem(SceneOf(self), name), out, KXe_NOTFOUND));
}

// The return value is a plain count, so there is no room for an error code. An unknown type name
// and a raised failure both read as 0. A null type name is passed on as type -1.
static int32_t S1ItemCount(XObject self, const char *typeName) {
  int32_t type = typeName ? CineLookupType(typeName) : -1;
  if (typeName && type < 0)
    return 0;
  // CKPT_BEGIN is used directly, as a result code returned by this method would be read as a
  // count.
  if (CKPT_BEGIN())
    return 0;
  int32_t count = CineItemCount(SceneOf(self), type);
  CkptEnd();
  return count;
}

static KxResult S1ItemByIndex(XObject self, const char *typeName, int32_t index, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  // A null name is valid here and becomes -1, while a name that is not a known type is refused as
  // KXe_BADARG. The test on typeName keeps these two uses of a negative type apart.
  int32_t type = typeName ? CineLookupType(typeName) : -1;
  if (typeName && type < 0)
    return Done(KXe_BADARG);
  return Done(ItemOut(CineItemByIndex(SceneOf(self), type, index), out, KXe_NOTFOUND));
}

static KxResult S1ItemByName2(XObject self, int32_t ignored, const char *name, XObject *out) {
  (void)ignored;
  return S1ItemByName(self, name, out);
}

static KxResult S1CreateItem(XObject self, const char *typeName, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  // Creation needs a definite type, so null and unknown names both end up negative and are refused
  // together. This is stricter than S1ItemByIndex, where a null name is accepted.
  int32_t type = typeName ? CineLookupType(typeName) : -1;
  if (type < 0)
    return Done(KXe_NOTFOUND);
  return Done(ItemOut(CineItemCreate(SceneOf(self), type), out, KXe_FAILED));
}

static KxResult DoNothing(XObject self) {
  (void)self;
  return 0;
}

static const char *S1Tag(XObject self, uint32_t code) { return CinemaGetTag(SceneOf(self), code); }

static KxResult S1SetTag(XObject self, uint32_t code, const char *text) {
  // The scene core's own result is handed on here. TagSet makes the same call but answers 0 unless
  // a failure is raised.
  IKX_BEGIN()
  return Done((KxResult)CinemaSetTag(SceneOf(self), code, text));
}

/* Slots 12 to 14: a default action of the scene as an object. */
static KxResult ActionOut(XObject self, int32_t kind, double time, XObject *out) {
  IKX_BEGIN()
  OUT_CLEAR(out);
  CineAction *action = CineActionGetDefault(SceneOf(self), kind);
  if (!action)
    return Done(KXe_NOTFOUND);
  *out = CineActionToExport(action, time);
  return Done(0);
}

// The kinds 0, 9 and 1 in these three slots match "setup", "edit" and "anim" in S2EvalOrAction.
// Only the last one lets the caller choose the time; the other two export at 0.0.
static KxResult S1SetupAction(XObject self, XObject *out) { return ActionOut(self, 0, 0.0, out); }
static KxResult S1EditAction(XObject self, XObject *out) { return ActionOut(self, 9, 0.0, out); }
static KxResult S1SceneAction(XObject self, double time, XObject *out) {
  return ActionOut(self, 1, time, out);
}

static KxResult S1ListenSetup(XObject self, XObject listener) {
  IKX_BEGIN()
  IKX_CHECK(listener, "listener");
  CineAction *setup = CineActionGetDefault(SceneOf(self), 0);
  // The setup action is tested first, so its port is asked for only when the action exists. A
  // missing action and a refused listener both answer KXe_FAILED.
  if (!setup || !PortAttachObject(CineActionPort(setup), listener))
    return Done(KXe_FAILED);
  return Done(0);
}

static KxResult S1LoadImage(XObject self, const char *name, int32_t *mode, XObject monitor,
                            XObject *out) {
  // IKx_LoadImage opens its own frame, clears out and does the checks, so nothing is added here.
  // mode is read and written: it sets how far the search may go and comes back telling where the
  // file was found.
  return IKx_LoadImage(SceneOf(self), name, mode, monitor, out);
}

static XCOMMethod gScene1Methods[IKXSCENE1_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)S1ItemByName,  /* 3 */
    (XCOMMethod)S1ItemCount,   /* 4 */
    (XCOMMethod)S1ItemByIndex, /* 5 */
    (XCOMMethod)S1ItemByName2, /* 6 */
    (XCOMMethod)S1CreateItem,  /* 7 */
    (XCOMMethod)DoNothing,     /* 8 */
    (XCOMMethod)DoNothing,     /* 9 */
    (XCOMMethod)S1Tag,         /* 10 */
    (XCOMMethod)S1SetTag,      /* 11 */
    (XCOMMethod)S1SetupAction, /* 12 */
    (XCOMMethod)S1EditAction,  /* 13 */
    (XCOMMethod)S1SceneAction, /* 14 */
    (XCOMMethod)S1ListenSetup, /* 15 */
    (XCOMMethod)S1LoadImage,   /* 16 */
};

/* ---- IKxTags on scenes ------------------------------------------------------------------------------ */

static KxResult TagGet(XObject self, uint32_t code, const char **text) {
  // A null text pointer turns the call into a test for the tag's presence. A missing tag stores
  // null and answers KXe_NOTFOUND.
  const char *tag = CinemaGetTag(SceneOf(self), code);
  if (text)
    *text = tag;
  return tag ? 0 : KXe_NOTFOUND;
}

static KxResult TagSet(XObject self, uint32_t code, const char *text) {
  IKX_BEGIN()
  CinemaSetTag(SceneOf(self), code, text);
  return Done(0);
}

static KxResult TagCount(XObject self, int32_t *count) {
  IKX_BEGIN()
  IKX_CHECK(count, "count");
  *count = CinemaNumTags(SceneOf(self));
  return Done(0);
}

static KxResult TagByIndex(XObject self, int32_t index, uint32_t *code, const char **text) {
  IKX_BEGIN()
  const char *value = NULL;
  // value starts as null, so a call that leaves it alone gives the caller a null text. Both
  // out-arguments may be null, letting a caller read just the code or just the text.
  uint32_t tag = CinemaTagByIndex(SceneOf(self), index, &value);
  if (code)
    *code = tag;
  if (text)
    *text = value;
  return Done(0);
}

static XCOMMethod gSceneTagMethods[IKXTAGS_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)TagGet, (XCOMMethod)TagSet, (XCOMMethod)TagCount,
    (XCOMMethod)TagByIndex};

/*
** IKx_DefineSceneObjects: adds IKxScene1 to the object type "scene", makes
** "scene2" its own class with "scene1" a member, and adds IKxScene2 and
** IKxTags.  Raises what the object model raises.
*/
void IKx_DefineSceneObjects(void) {
  // All three interfaces go on the same object type "scene", so one object answers to each of them
  // and SceneOf serves every method here. The aliases must be set before GUIDSetClass, which
  // refers to them by name.
  XCOMAddInterface("scene", GUIDLookup(IKXSCENE1_IID_TEXT), gScene1Methods);
  GUIDSetAlias("scene2", IKXSCENE2_IID_TEXT);
  GUIDSetAlias("scene1", IKXSCENE1_IID_TEXT);
  GUIDSetClass("scene1", "scene2");
  XCOMAddInterface("scene", GUIDLookup(IKXSCENE2_IID_TEXT), gScene2Methods);
  XCOMAddInterface("scene", GUIDLookup(IKXTAGS_IID_TEXT), gSceneTagMethods);
}
