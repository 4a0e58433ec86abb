/*
** The clip's interface object: "actionclip" objects over clip items, the
** answer of the "actionclip" package to ACTIONCLIP_IID_TEXT.
*/
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>

#include "nla2int.h"

// Defining the type, adding its interface and allocating objects must all use this one name.
#define CLIP_OBJECT_TYPE "actionclip"

// A null object gives a null clip, which the functions called with it answer as a failure or as 0.
static CineItem *ClipOf(XObject self) { return self ? (CineItem *)XObjectCastTrans(self) : NULL; }

static KxResult O_SetParenting(XObject self, XObject other) {
  CineItem *clip = ClipOf(self);
  if (!clip || !CineItemContext(clip) || !NLA2_Local(clip) || !other)
    return KXe_FAILED;
  // Raises are caught in the methods that change or export something, and come back as the latched
  // code instead of leaving through the interface.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t done = ActionClipSetParenting(clip, 1);
  CkptEnd();
  return done ? 0 : KXe_FAILED;
}

static KxResult O_SetActive(XObject self, int32_t mode) {
  CineItem *clip = ClipOf(self);
  // The object insists on a group, although ActionClipSetActive itself accepts none. The 0
  // returned at the end means that no raise occurred, not that the clip is now active: a missing
  // edit action is only logged.
  CineItem *group = clip ? GroupGet(clip, -1, 0) : NULL;
  if (!group)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ActionClipSetActive(clip, group, mode);
  CkptEnd();
  return 0;
}

// The result is the answer itself, 1 or 0, not a status code; O_IsEnabled works the same way.
static KxResult O_IsActive(XObject self) { return ActionClipIsActive(ClipOf(self)); }

static KxResult SetEnabled(CineItem *clip, int32_t state) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Null clips and unusable states are ignored in there, and the method still returns 0.
  ActionClipSetEnabled(clip, state);
  CkptEnd();
  return 0;
}

static KxResult O_SetEnabled(XObject self, int32_t state) { return SetEnabled(ClipOf(self), state); }

static KxResult O_IsEnabled(XObject self) { return ActionClipIsEnabled(ClipOf(self)); }

static KxResult O_ActionAt(XObject self, double time, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  CineAction *action = ActionClipAction(ClipOf(self));
  if (!action)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineActionToExport(action, time);
  CkptEnd();
  // A null export counts as a failure even when nothing was raised.
  return *out ? 0 : KXe_FAILED;
}

static KxResult O_Extents(XObject self, double *first, double *last) {
  ActionClipLocal *local = NLA2_Local(ClipOf(self));
  // Both outputs are required here, unlike in ActionClipAnimationRange, and the method doesn't set
  // them itself when it fails.
  if (!first || !last || !local || !local->action)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t found = CineActionExtents(local->action, first, last, 1);
  CkptEnd();
  return found ? 0 : KXe_FAILED;
}

// Methods are found by their slot, so the order must not change; the first three slots stay NULL
// and O_SetParenting sits at index 3. The casts hide the parameter lists, so the compiler won't
// notice a signature that no longer fits.
static XCOMMethod gClipMethods[] = {NULL,
                                    NULL,
                                    NULL,
                                    (XCOMMethod)O_SetParenting,
                                    (XCOMMethod)O_SetActive,
                                    (XCOMMethod)O_IsActive,
                                    (XCOMMethod)O_SetEnabled,
                                    (XCOMMethod)O_IsEnabled,
                                    (XCOMMethod)O_ActionAt,
                                    (XCOMMethod)O_Extents};

/* NLA2_DefineClipObject: see nla2int.h. */
void NLA2_DefineClipObject(void) {
  const GUID *iid = GUIDLookup(ACTIONCLIP_IID_TEXT);
  // Raises when the interface id can't be resolved, so the caller needs a checkpoint of its own.
  if (!iid)
    CkptRecover(KXe_FAILED);
  if (XCOMObjectDefined(CLIP_OBJECT_TYPE))
    return; /* defined while the object model lives */
  XCOMDefineObject(CLIP_OBJECT_TYPE, NULL);
  XCOMAddInterface(CLIP_OBJECT_TYPE, iid, gClipMethods);
}

/* NLA2_ClipQuery: see nla2int.h. */
XObject NLA2_ClipQuery(CineItem *item, void *, const GUID *) {
  // The item is stored as the object's data, which ClipOf later reads back. The GUID asked for is
  // ignored: the object is always built for the clip interface.
  return item ? XObjectAllocate(CLIP_OBJECT_TYPE, item, GUIDLookup(ACTIONCLIP_IID_TEXT)) : NULL;
}
