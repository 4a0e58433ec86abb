/*
** Selection types: the element kinds an operation item supports (a mask:
** 1 points, 2 edges, 4 polygons) and the kind an operation works on.
**
** A type says what it supports in its "selectionoperation" tag: tokens
** separated by commas, "VERX", "EDGE" and "POLY" adding their bits; no
** known token (or no tag) means all kinds, and a "-" means none and lets
** the kind choice keep the requested kind.  A type may instead register a
** callback that answers per item; an item's answer is cached in the unit's
** per-item slot for the item's life.
**
** A selection stack holds one node per selection-operation item linked to
** its owner (reverse "selops" links, in link order), bottom first, with the
** layer's settings and its result maps.
**
** Not yet complete: feeding the stacks from channels, evaluating their
** layers on a mesh and the selection-state objects come with the rest of
** the selection stacks.
*/
#include <string.h>

#include <brevik/btree.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ckpt.h>
#include <brevik/xtra.h>

#include "proc/procint.h"
#include "talmor/item.h"
#include <brevik/matrix4.h>
#include "talmor/proc.h"

namespace {

const uint32_t kAll = 7;
const uint32_t kActor = 0x41435452u;

PMap *gDynamic; /* type code + 1 -> PModelSelKindsFunc */

/* The tag's mask; *none set by a "-" (mask 0). */
uint32_t TagMask(int32_t type, int32_t *none) {
  *none = 0;
  const char *tag = type >= 0 ? CineTypeGetTag(type, "selectionoperation", 1) : NULL;
  if (!tag)
    return kAll;
  uint32_t mask = 0;
  for (const char *p = tag; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',')
      p++;
    const char *start = p;
    while (*p && *p != ',')
      p++;
    const char *end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
      end--;
    size_t n = (size_t)(end - start);
    if (n == 1 && *start == '-') {
      *none = 1;
      return 0;
    }
    if (n == 4 && !memcmp(start, "VERX", 4))
      mask |= 1;
    else if (n == 4 && !memcmp(start, "EDGE", 4))
      mask |= 2;
    else if (n == 4 && !memcmp(start, "POLY", 4))
      mask |= 4;
  }
  return mask ? mask : kAll;
}

int32_t IsPassiveTool(int32_t type) {
  return type >= 0 && CineTypeTest(type, PMODEL_TYPE_TOOLOP) && PModelToolTypeTask(type) != kActor;
}

uint32_t Choose(int32_t type, uint32_t requested) {
  if (type < 0 || IsPassiveTool(type))
    return requested ? requested : PMODEL_KIND_VERX;
  int32_t none;
  uint32_t mask = TagMask(type, &none);
  if (none)
    return requested ? requested : PMODEL_KIND_VERX;
  const uint32_t kinds[3] = {PMODEL_KIND_VERX, PMODEL_KIND_EDGE, PMODEL_KIND_POLY};
  for (int i = 0; i < 3; i++)
    if (requested == kinds[i] && (mask & (1u << i)))
      return requested;
  for (int i = 0; i < 3; i++)
    if (mask & (1u << i))
      return kinds[i];
  return PMODEL_KIND_VERX;
}

}  // namespace

struct PModelSelNode {
  PModelSelStack *stack;
  CineItem *item;
  XObject operation;
  int32_t enable;
  int32_t blendMode;
  int32_t invert;
  uint32_t supported;
  PMap *primary;
  PMap *other;
  uint32_t evaluated;
  uint32_t results;
  int32_t needsTransform;
};

struct PModelSelStack {
  CineItem *owner;
  Ord nodes;
  uint32_t type;
  uint32_t valid;
  Matrix4 transform;
  XObject meshObject;
};

namespace {

void NodeFree(void *data) {
  PModelSelNode *n = (PModelSelNode *)data;
  if (!n)
    return;
  if (n->operation)
    XObjectRelease(n->operation);
  PMapDestroy(n->primary);
  PMapDestroy(n->other);
  FreeHeap(n, sizeof *n);
}

void NodeFreeArm(void *n) { NodeFree(n); }

/* A node of the item with fresh maps and its kinds and transform need. */
PModelSelNode *NewNode(PModelSelStack *stack, CineItem *item) {
  PModelSelNode *n = (PModelSelNode *)StdAlloc(sizeof *n);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, NodeFreeArm, n);
  n->stack = stack, n->item = item, n->enable = 1;
  n->supported = PModelSupportedSelTypes(item, CineItemType(item));
  n->needsTransform = CineTypeGetTag(CineItemType(item), "pmodel.noXfrm", 1) ? 0 : 1;
  n->primary = PMapCreate();
  PMapSetAsync(n->primary);
  n->other = PMapCreate();
  PMapSetAsync(n->other);
  OrdAppend(&stack->nodes, n);
  CkptEnd();
  return n;
}

HyGraph *SelOps(CineItem *owner) {
  Cinema *scene = owner ? CineItemContext(owner) : NULL;
  return scene ? PModelSelOpGraph(scene) : NULL;
}

/* The owner's selection operations in link order: visit(item, data) for each. */
template <typename F>
void EachLayerItem(CineItem *owner, F visit) {
  HyGraph *g = SelOps(owner);
  int32_t n = g ? HyGraphRevCount(g, owner) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = (CineItem *)HyGraphRevByIndex(g, owner, i);
    if (item && CineItemTestType(item, PMODEL_TYPE_SELOP))
      visit(item);
  }
}

void StackFreeArm(void *s) { PModelSelStackDestroy((PModelSelStack *)s); }

}  // namespace

void PModelSelKindsStop(void) {
  PMapDestroy(gDynamic);
  gDynamic = NULL;
}

extern "C" {

void PModelSelRegisterDynamicType(int32_t type, PModelSelKindsFunc fn) {
  if (type < 0 || !fn)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!gDynamic)
    gDynamic = PMapCreate();
  PMapSet(gDynamic, (void *)(intptr_t)(type + 1), (void *)fn);
  CkptEnd();
}

uint32_t PModelSupportedSelTypes(CineItem *item, int32_t type) {
  if (item) {
    AssemblyAliasResolveSource(&item);
    type = CineItemType(item);
  }
  if (IsPassiveTool(type))
    return 0;
  int32_t none;
  if (!item)
    return TagMask(type, &none);
  void *fn = NULL;
  if (gDynamic && PMapGet(gDynamic, (const void *)(intptr_t)(type + 1), &fn) && fn)
    return ((PModelSelKindsFunc)fn)(item);
  Xtra *slot = PModelItemSlot();
  uint32_t *cached = slot ? (uint32_t *)XtraOptGetDB(slot, item) : NULL;
  if (cached)
    return *cached;
  uint32_t mask = TagMask(type, &none);
  if (slot) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return mask;
    }
    *(uint32_t *)XtraGetAlloc(slot, item) = mask;
    CkptEnd();
  }
  return mask;
}

uint32_t PModelSelGetTypeByType(int32_t type, uint32_t requested) { return Choose(type, requested); }

uint32_t PModelSelGetType(CineItem *item, uint32_t requested) {
  if (!item)
    return 0;
  AssemblyAliasResolveSource(&item);
  return Choose(CineItemType(item), requested);
}

uint32_t PModelSelCompatible(CineItem *a, CineItem *b) {
  return PModelSupportedSelTypes(a, a ? CineItemType(a) : -1) &
         PModelSupportedSelTypes(b, b ? CineItemType(b) : -1);
}

uint32_t PModelSelCompatibleTypes(int32_t a, int32_t b) {
  return PModelSupportedSelTypes(NULL, a) & PModelSupportedSelTypes(NULL, b);
}

PModelSelStack *PModelSelStackCreate(CineItem *owner) {
  if (!owner)
    return NULL;
  PModelSelStack *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelSelStack *s = (PModelSelStack *)StdAlloc(sizeof *s);
  CkptArm1(0, StackFreeArm, s);
  s->owner = owner;
  s->type = PMODEL_KIND_NULL;
  Matrix4Ident(&s->transform);
  EachLayerItem(owner, [s](CineItem *item) { NewNode(s, item); });
  made = s;
  CkptEnd();
  return made;
}

void PModelSelStackDestroy(PModelSelStack *stack) {
  if (!stack)
    return;
  OrdFreeAll(&stack->nodes, NodeFree);
  FreeHeap(stack, sizeof *stack);
}

PModelSelStack *PModelSelStackCopy(PModelSelStack *stack) {
  if (!stack)
    return NULL;
  PModelSelStack *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelSelStack *s = (PModelSelStack *)StdAlloc(sizeof *s);
  CkptArm1(0, StackFreeArm, s);
  s->owner = stack->owner, s->type = stack->type, s->valid = stack->valid;
  s->transform = stack->transform;
  for (uint32_t i = 0; i < stack->nodes.count; i++) {
    const PModelSelNode *from = (const PModelSelNode *)stack->nodes.elements[i];
    PModelSelNode *n = NewNode(s, from->item);
    n->operation = from->operation ? XObjectAddRef(from->operation) : NULL;
    n->enable = from->enable, n->blendMode = from->blendMode, n->invert = from->invert;
  }
  made = s;
  CkptEnd();
  return made;
}

int32_t PModelSelStackValid(PModelSelStack *stack) {
  if (!stack)
    return 1;
  uint32_t k = 0;
  int32_t same = 1;
  EachLayerItem(stack->owner, [&](CineItem *item) {
    same = same && k < stack->nodes.count && ((PModelSelNode *)stack->nodes.elements[k])->item == item;
    k++;
  });
  return same && k == stack->nodes.count;
}

uint32_t PModelSelStackType(PModelSelStack *stack) {
  return stack && stack->valid ? stack->type : PMODEL_KIND_NULL;
}

void PModelSelStackCompress(PModelSelStack *stack) {
  for (uint32_t i = 0; stack && i < stack->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)stack->nodes.elements[i];
    PMapClear(n->primary);
    PMapClear(n->other);
    n->evaluated = n->results = 0;
  }
}

PModelSelNode *PModelSelStackNodeFromItem(PModelSelStack *stack, CineItem *item) {
  for (uint32_t i = 0; stack && i < stack->nodes.count; i++)
    if (((PModelSelNode *)stack->nodes.elements[i])->item == item)
      return (PModelSelNode *)stack->nodes.elements[i];
  return NULL;
}

int32_t PModelSelStackHasItem(PModelSelStack *stack, CineItem *item) {
  return PModelSelStackNodeFromItem(stack, item) != NULL;
}

int32_t PModelSelStackNeedsTransform(PModelSelStack *stack) {
  for (uint32_t i = 0; stack && i < stack->nodes.count; i++) {
    const PModelSelNode *n = (const PModelSelNode *)stack->nodes.elements[i];
    if (!n || !n->item || n->needsTransform)
      return 1;
  }
  return 0;
}

}  // extern "C"
