/*
** Transform items and transform stacks.
**
** An owner's stack is the list of its reverse links in the scene's
** "xfrmCore" graph, first to last; a transform's owner is its first forward
** link there.  A transform's role is the integer of its channel `type` in
** the setup action (time 0).  A standard transform of a kind is the first
** transform of the stack whose item type and role match the kind's row of
** kKinds.  Walks read the graph by index: nothing here holds an object a
** raise from the item, graph or action operations could jump over.
*/
#include <string.h>

#include <atomic>

#include "iloc/ilocint.h"

namespace {

struct KindRow {
  const char *name;
  int32_t type;
  int32_t role;
};

const KindRow kKinds[8] = {
    {"scale", XFRM_TYPE_SCALE, XFRM_ROLE_CORE},
    {"rotation", XFRM_TYPE_ROTATION, XFRM_ROLE_CORE},
    {"translation", XFRM_TYPE_TRANSLATION, XFRM_ROLE_CORE},
    {"pivot", XFRM_TYPE_TRANSLATION, XFRM_ROLE_PIVOT},
    {"pivotComp", XFRM_TYPE_TRANSLATION, XFRM_ROLE_PIVOTC},
    {"shear", XFRM_TYPE_SHEAR, XFRM_ROLE_CORE},
    {"pivotRotation", XFRM_TYPE_ROTATION, XFRM_ROLE_PIVROT},
    {"pivotRotationComp", XFRM_TYPE_ROTATION, XFRM_ROLE_PIVROTC},
};

/* The order in which XfrmGetStdTransformByName compares the names. */
const XfrmStdKind kNameOrder[8] = {XFRM_STD_TRANSLATION, XFRM_STD_ROTATION, XFRM_STD_SCALE,
                                   XFRM_STD_PIVOT,       XFRM_STD_PIVOTCOMP, XFRM_STD_SHEAR,
                                   XFRM_STD_PIVOTROT,    XFRM_STD_PIVOTROTCOMP};

std::atomic<int32_t> gAutoTransforms{0};

HyGraph *GraphOf(CineItem *item, uint32_t number) {
  CinemaGraph *g = item ? CinemaGraphById(CineItemContext(item), number) : NULL;
  return g ? CinemaGraphHyGraph(g) : NULL;
}

/* Standard graph numbers. */
constexpr uint32_t kCoreGraph = 17;  /* "xfrmCore" */
constexpr uint32_t kLocalGraph = 18; /* "xfrmLocal" */

/* HyGraphSetLink raising its failure. */
void SetLink(HyGraph *hg, CineItem *source, int32_t sourcePos, CineItem *target, int32_t targetPos) {
  int32_t code = HyGraphSetLink(hg, source, sourcePos, target, targetPos);
  if (code != 0)
    CkptRecover(code < 0 ? code : KXe_FAILED);
}

int32_t StackCount(HyGraph *hg, CineItem *owner) { return hg ? HyGraphRevCount(hg, owner) : 0; }

CineItem *StackAt(HyGraph *hg, CineItem *owner, int32_t index) {
  return (CineItem *)HyGraphRevByIndex(hg, owner, index);
}

/* The first transform of the stack matching the kind's row, or null. */
CineItem *FindStd(CineItem *owner, XfrmStdKind kind) {
  if ((uint32_t)kind > 7u)
    return NULL;
  HyGraph *hg = GraphOf(owner, kCoreGraph);
  int32_t n = StackCount(hg, owner);
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = StackAt(hg, owner, i);
    if (x && CineItemType(x) == kKinds[kind].type && Xfrm_Role(x) == kKinds[kind].role)
      return x;
  }
  return NULL;
}

/* The index of the first transform of type (any role), or -1. */
int32_t FirstOfType(HyGraph *hg, CineItem *owner, int32_t type) {
  int32_t n = StackCount(hg, owner);
  for (int32_t i = 0; i < n; i++)
    if (CineItemType(StackAt(hg, owner, i)) == type)
      return i;
  return -1;
}

/* The placement target of the rotation's and position's last rule: the
** transform before the first one whose role is roleA or roleB (that one
** itself when it is first), else the last transform. */
CineItem *BeforeRole(HyGraph *hg, CineItem *owner, int32_t roleA, int32_t roleB) {
  int32_t n = StackCount(hg, owner);
  for (int32_t i = 0; i < n; i++) {
    int32_t role = Xfrm_Role(StackAt(hg, owner, i));
    if (role == roleA || role == roleB)
      return StackAt(hg, owner, i > 0 ? i - 1 : 0);
  }
  return n ? StackAt(hg, owner, n - 1) : NULL;
}

CineItem *CreateTransform(CineItem *owner, int32_t type, int32_t role) {
  CineItem *x = CineItemCreate(CineItemContext(owner), type);
  Xfrm_LinkLast(x, owner);
  if (role)
    CineActionSetConstantInt(CineActionGetDefault(CineItemContext(x), CINE_ACTION_SETUP), x,
                             XFRM_CHAN_TYPE, role);
  return x;
}

void Move(CineItem *x, CineItem *target, int32_t after) {
  if (target)
    XfrmMoveRelative(x, target, after);
}

/* Places a new standard transform (and the inverse of a pivot or pivot
** rotation) by the kind's rule. */
void Place(CineItem *owner, XfrmStdKind kind, CineItem *x, CineItem *inverse) {
  HyGraph *hg = GraphOf(owner, kCoreGraph);
  int32_t n = StackCount(hg, owner);
  switch (kind) {
  case XFRM_STD_SCALE: {
    if (!Xfrm_IsLocated(owner))
      return;
    CineItem *target = n ? StackAt(hg, owner, n - 1) : NULL;
    for (int32_t i = 0; i < n; i++)
      if (Xfrm_Role(StackAt(hg, owner, i)) != XFRM_ROLE_INVERSE) {
        target = StackAt(hg, owner, i);
        break;
      }
    Move(x, target, 0);
    return;
  }
  case XFRM_STD_ROTATION: {
    int32_t i = FirstOfType(hg, owner, XFRM_TYPE_SCALE);
    if (i >= 0) {
      Move(x, StackAt(hg, owner, i), 1);
      return;
    }
    i = FirstOfType(hg, owner, XFRM_TYPE_TRANSLATION);
    if (i >= 0) {
      Move(x, StackAt(hg, owner, i), 0);
      return;
    }
    Move(x, BeforeRole(hg, owner, XFRM_ROLE_PIVOT, XFRM_ROLE_PIVROT), 1);
    return;
  }
  case XFRM_STD_TRANSLATION:
    Move(x, BeforeRole(hg, owner, XFRM_ROLE_PIVOT, XFRM_ROLE_PIVOT), 1);
    return;
  case XFRM_STD_PIVOT:
    Move(x, XfrmGetLastTransform(owner), 1);
    Move(inverse, XfrmGetFirstTransform(owner), 0);
    return;
  case XFRM_STD_PIVOTROT: {
    CineItem *rotation = FindStd(owner, XFRM_STD_ROTATION);
    Move(x, rotation, 1);
    Move(inverse, rotation, 0);
    return;
  }
  case XFRM_STD_PIVOTCOMP:
    Move(x, XfrmGetLastTransform(owner), 1);
    return;
  case XFRM_STD_SHEAR:
    Move(x, FindStd(owner, XFRM_STD_SCALE), 1);
    return;
  case XFRM_STD_PIVOTROTCOMP:
    Move(x, FindStd(owner, XFRM_STD_PIVOTROT), 1);
    return;
  }
}

/* The kind's prerequisite: 1 when it holds (a missing standard rotation of
** a pivot or pivot rotation is created). */
int32_t Prerequisite(CineItem *owner, XfrmStdKind kind) {
  switch (kind) {
  case XFRM_STD_PIVOT:
    return FindStd(owner, XFRM_STD_TRANSLATION) || XfrmGetStdTransform(owner, XFRM_STD_ROTATION, 1);
  case XFRM_STD_PIVOTROT:
    return XfrmGetStdTransform(owner, XFRM_STD_ROTATION, 1) != NULL;
  case XFRM_STD_PIVOTCOMP:
    return FindStd(owner, XFRM_STD_PIVOT) != NULL;
  case XFRM_STD_SHEAR:
    return FindStd(owner, XFRM_STD_SCALE) != NULL;
  case XFRM_STD_PIVOTROTCOMP:
    return FindStd(owner, XFRM_STD_PIVOTROT) != NULL;
  default:
    return (uint32_t)kind <= 7u;
  }
}

}  // namespace

/* ---- Helpers of the unit ------------------------------------------------------------------ */

int32_t Xfrm_Role(CineItem *xfrm) {
  if (!xfrm)
    return 0;
  return CineActionValueInt(CineActionGetDefault(CineItemContext(xfrm), CINE_ACTION_SETUP), xfrm,
                            XFRM_CHAN_TYPE, 0.0);
}

int32_t Xfrm_ItemTypeOfKind(XfrmStdKind kind) {
  static const int32_t kTypes[4] = {XFRM_TYPE_SCALE, XFRM_TYPE_ROTATION, XFRM_TYPE_TRANSLATION,
                                    XFRM_TYPE_TRANSLATION};
  return kTypes[kind];
}

int32_t Xfrm_IsLocated(CineItem *item) { return item && CineItemTestType(item, XFRM_TYPE_CORE); }

int32_t Xfrm_IsTransform(CineItem *item) {
  return item && CineItemTestType(item, XFRM_TYPE_TRANSFORM);
}

void Xfrm_LinkLast(CineItem *xfrm, CineItem *owner) {
  HyGraph *hg = GraphOf(owner, kCoreGraph);
  if (hg)
    SetLink(hg, xfrm, -1, owner, -1);
}

/* ---- Graph access ----------------------------------------------------------------------------- */

/* XfrmCoreGraph / XfrmLocalGraph: the scene's "xfrmCore" / "xfrmLocal" link
** graph; null for a null scene or one without the graph. */
HyGraph *XfrmCoreGraph(Cinema *scene) {
  CinemaGraph *g = CinemaGraphById(scene, kCoreGraph);
  return g ? CinemaGraphHyGraph(g) : NULL;
}

HyGraph *XfrmLocalGraph(Cinema *scene) {
  CinemaGraph *g = CinemaGraphById(scene, kLocalGraph);
  return g ? CinemaGraphHyGraph(g) : NULL;
}

/* XfrmGetTransformArray: appends the item's stack, first to last, to out;
** nothing for a null item or array. */
void XfrmGetTransformArray(CineItem *item, Ord *out) {
  HyGraph *hg = GraphOf(item, kCoreGraph);
  int32_t n = out ? StackCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++)
    OrdAppend(out, StackAt(hg, item, i));
}

/* XfrmGetCoreTransformArray: the same list as XfrmGetTransformArray. */
void XfrmGetCoreTransformArray(CineItem *item, Ord *out) { XfrmGetTransformArray(item, out); }

/* XfrmGetPreTransformArray / XfrmGetPostTransformArray: append the item's
** reverse / forward links in "xfrmLocal" (the older pivot layout). */
void XfrmGetPreTransformArray(CineItem *item, Ord *out) {
  HyGraph *hg = GraphOf(item, kLocalGraph);
  int32_t n = hg && out ? HyGraphRevCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++)
    OrdAppend(out, (void *)HyGraphRevByIndex(hg, item, i));
}

void XfrmGetPostTransformArray(CineItem *item, Ord *out) {
  HyGraph *hg = GraphOf(item, kLocalGraph);
  int32_t n = hg && out ? HyGraphFwdCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++)
    OrdAppend(out, (void *)HyGraphFwdByIndex(hg, item, i));
}

/* XfrmGetFirstTransform / XfrmGetLastTransform: the first / last of the
** stack; null for items not of type 24 or without a stack. */
CineItem *XfrmGetFirstTransform(CineItem *item) {
  if (!Xfrm_IsLocated(item))
    return NULL;
  HyGraph *hg = GraphOf(item, kCoreGraph);
  return StackCount(hg, item) ? StackAt(hg, item, 0) : NULL;
}

CineItem *XfrmGetLastTransform(CineItem *item) {
  if (!Xfrm_IsLocated(item))
    return NULL;
  HyGraph *hg = GraphOf(item, kCoreGraph);
  int32_t n = StackCount(hg, item);
  return n ? StackAt(hg, item, n - 1) : NULL;
}

/* XfrmFindTransformOfType: the first (first non-zero) or last transform of
** exactly that item type; null when none or the item is not of type 24. */
CineItem *XfrmFindTransformOfType(CineItem *item, int32_t type, int32_t first) {
  if (!Xfrm_IsLocated(item))
    return NULL;
  HyGraph *hg = GraphOf(item, kCoreGraph);
  int32_t n = StackCount(hg, item);
  for (int32_t k = 0; k < n; k++) {
    CineItem *x = StackAt(hg, item, first ? k : n - 1 - k);
    if (CineItemType(x) == type)
      return x;
  }
  return NULL;
}

/* XfrmRootItem: the owner of a transform; null for items not of type 18 or
** without an owner. */
CineItem *XfrmRootItem(CineItem *xfrm) {
  if (!Xfrm_IsTransform(xfrm))
    return NULL;
  HyGraph *hg = GraphOf(xfrm, kCoreGraph);
  return hg ? (CineItem *)HyGraphFwdLink(hg, xfrm) : NULL;
}

/* ---- Standard transforms ------------------------------------------------------------------------ */

/* XfrmGetStdTransform: the standard transform of the kind, or null; with
** create non-zero a missing one is XfrmAddStdTransform's result (a kind
** above 7 then fails there). */
CineItem *XfrmGetStdTransform(CineItem *item, XfrmStdKind kind, int32_t create) {
  CineItem *x = FindStd(item, kind);
  if (!x && create)
    x = XfrmAddStdTransform(item, kind);
  return x;
}

/* XfrmGetStdTransformByName: the kind named exactly (case-sensitive), never
** created; null for any other name. */
CineItem *XfrmGetStdTransformByName(CineItem *item, const char *name) {
  if (!name)
    return NULL;
  for (XfrmStdKind kind : kNameOrder)
    if (strcmp(name, kKinds[kind].name) == 0)
      return XfrmGetStdTransform(item, kind, 0);
  return NULL;
}

/*
** XfrmAddStdTransform: creates the kind's standard transform (undoably),
** places it, links a pivot or pivot rotation to its new inverse in
** "xfrmLocal", and adds the kind to the item's source and instances, each
** new transform linked as source of the instance's.  The existing one (with
** the failed-check line) when the kind is assigned; null with the line when
** the prerequisite fails, the type cannot be created or the kind is above
** 7.  Raises the failures of the item, graph and action operations.
*/
CineItem *XfrmAddStdTransform(CineItem *item, XfrmStdKind kind) {
  CineItem *x = FindStd(item, kind);
  if (x) {
    Iloc_Fail(__LINE__, "XfrmAddStdTransform: ", "Standard transform already assigned");
    return x;
  }
  if (!item || !Prerequisite(item, kind)) {
    Iloc_Fail(__LINE__, "XfrmAddStdTransform: ", "Failed to create standard transform");
    return NULL;
  }
  int32_t pivotLike = kind == XFRM_STD_PIVOT || kind == XFRM_STD_PIVOTROT;
  if (!CineTypeName(kKinds[kind].type) || (pivotLike && !CineTypeName(XFRM_TYPE_TRANSFORM))) {
    Iloc_Fail(__LINE__, "XfrmAddTransformItem: ", "Unable to create transform item, unknown type");
    Iloc_Fail(__LINE__, "XfrmAddStdTransform: ", "Failed to create standard transform");
    return NULL;
  }
  x = CreateTransform(item, kKinds[kind].type, kKinds[kind].role);
  CineItem *inverse = pivotLike ? CreateTransform(item, XFRM_TYPE_TRANSFORM, XFRM_ROLE_INVERSE) : NULL;
  Place(item, kind, x, inverse);
  if (inverse)
    Graph_AddLinkOrRaise(GraphOf(item, kLocalGraph), x, inverse);

  CineItem *source = CineItemSource(item);
  if (source) {
    CineItem *s = XfrmAddStdTransform(source, kind);
    if (s && s != x && CineItemSource(x) != s)
      CineItemSetSource(x, s);
  }
  int32_t n = CineItemInstanceCount(item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *instance = CineItemInstanceByIndex(item, i);
    CineItem *t = instance ? XfrmAddStdTransform(instance, kind) : NULL;
    if (t && t != x && CineItemSource(t) != x)
      CineItemSetSource(t, x);
  }
  return x;
}

/* XfrmRemStdTransform: destroys the kind's standard transform (its inverse
** goes by the removal handling): 1; 0 when there is none. */
int32_t XfrmRemStdTransform(CineItem *item, XfrmStdKind kind) {
  CineItem *x = FindStd(item, kind);
  if (!x)
    return 0;
  CineItemDestroy(x);
  return 1;
}

int32_t XfrmIsStdTransform(CineItem *xfrm) {
  return Xfrm_IsTransform(xfrm) && Xfrm_Role(xfrm) == XFRM_ROLE_CORE;
}

int32_t XfrmStdTransformType(CineItem *xfrm) {
  if (!Xfrm_IsTransform(xfrm))
    return -1;
  switch (Xfrm_Role(xfrm)) {
  case XFRM_ROLE_CORE:
    switch (CineItemType(xfrm)) {
    case XFRM_TYPE_SCALE:
      return XFRM_STD_SCALE;
    case XFRM_TYPE_ROTATION:
      return XFRM_STD_ROTATION;
    case XFRM_TYPE_TRANSLATION:
      return XFRM_STD_TRANSLATION;
    default:
      return -1;
    }
  case XFRM_ROLE_PIVOT:
    return XFRM_STD_PIVOT;
  case XFRM_ROLE_PIVOTC:
    return XFRM_STD_PIVOTCOMP;
  case XFRM_ROLE_SHEAR:
    return XFRM_STD_SHEAR;
  case XFRM_ROLE_PIVROT:
    return XFRM_STD_PIVOTROT;
  case XFRM_ROLE_PIVROTC:
    return XFRM_STD_PIVOTROTCOMP;
  default:
    return -1;
  }
}

/* ---- Other transforms --------------------------------------------------------------------------- */

/* XfrmAddTransformItem: a new transform of the type appended to the stack
** (role 0); null with the failed-check line for a type the scene cannot
** create.  Raises the item and graph failures. */
CineItem *XfrmAddTransformItem(CineItem *item, int32_t type) {
  if (!item || !CineTypeName(type)) {
    Iloc_Fail(__LINE__, "XfrmAddTransformItem: ", "Unable to create transform item, unknown type");
    return NULL;
  }
  return CreateTransform(item, type, 0);
}

/*
** XfrmMoveRelative: the moved transform loses all its "xfrmCore" links and
** is linked to the target's owner at the target's index (after the
** removal), plus one with after.  1; 0 for the same item or a
** non-transform, and with the failed-check line when the target is not in
** its owner's stack.
*/
int32_t XfrmMoveRelative(CineItem *xfrm, CineItem *target, int32_t after) {
  if (xfrm == target || !Xfrm_IsTransform(xfrm) || !Xfrm_IsTransform(target))
    return 0;
  CineItem *owner = XfrmRootItem(target);
  HyGraph *hg = GraphOf(target, kCoreGraph);
  if (!owner || HyGraphRevTest(hg, owner, target) < 0) {
    Iloc_Fail(__LINE__, "XfrmMoveRelative: ", "Error - core transform not found");
    return 0;
  }
  HyGraphClearNode(hg, xfrm);
  int32_t index = HyGraphRevTest(hg, owner, target);
  SetLink(hg, xfrm, 0, owner, index + (after ? 1 : 0));
  return 1;
}

/* The xfrmLocal partner of a pivot (role 2) or pivot rotation (role 6). */
CineItem *XfrmGetInverseTransformItem(CineItem *xfrm) {
  int32_t role = Xfrm_Role(xfrm);
  HyGraph *hg = role == XFRM_ROLE_PIVOT || role == XFRM_ROLE_PIVROT ? GraphOf(xfrm, kLocalGraph) : NULL;
  return hg ? (CineItem *)HyGraphFwdLink(hg, xfrm) : NULL;
}

CineItem *XfrmGetPivotFromInverse(CineItem *inverse) {
  HyGraph *hg = GraphOf(inverse, kLocalGraph);
  return hg ? (CineItem *)HyGraphRevLink(hg, inverse) : NULL;
}

int32_t XfrmIsPivot(CineItem *xfrm) {
  HyGraph *hg = GraphOf(xfrm, kLocalGraph);
  return hg && HyGraphFwdCount(hg, xfrm) > 0;
}

int32_t XfrmIsPivotInverse(CineItem *xfrm) {
  HyGraph *hg = GraphOf(xfrm, kLocalGraph);
  return hg && HyGraphRevCount(hg, xfrm) > 0;
}

int32_t XfrmTransformType(CineItem *xfrm) {
  int32_t role = Xfrm_Role(xfrm);
  return role >= 1 && role <= 10 ? 10 : role;
}

/* XfrmSetTransformType: 10 and nothing changed for a role from 1 to 10;
** else the value becomes the role (setup action, constant) and 1. */
int32_t XfrmSetTransformType(CineItem *xfrm, int32_t value) {
  if (!xfrm)
    return 0;
  int32_t role = Xfrm_Role(xfrm);
  if (role >= 1 && role <= 10)
    return 10;
  CineActionSetConstantInt(CineActionGetDefault(CineItemContext(xfrm), CINE_ACTION_SETUP), xfrm,
                           XFRM_CHAN_TYPE, value);
  return 1;
}

int32_t XfrmAutoTransforms(void) { return gAutoTransforms.load(std::memory_order_relaxed); }

void XfrmSetAutoTransforms(int32_t flag) { gAutoTransforms.store(flag, std::memory_order_relaxed); }

/* Xfrm_ChannelLinked: 1 when (item, channel) is the target of a link in
** the scene's "chanLinks" graph. */
int32_t Xfrm_ChannelLinked(CineItem *item, int32_t channel) {
  CinemaGraph *g = item ? CinemaGraphById(CineItemContext(item), 3) : NULL; /* "chanLinks" */
  HyGraph *hg = g ? CinemaGraphHyGraph(g) : NULL;
  if (!hg)
    return 0;
  CineChanKey key;
  memset(&key, 0, sizeof key);
  key.item = item;
  key.channel = channel;
  return HyGraphRevCount(hg, &key) > 0;
}
