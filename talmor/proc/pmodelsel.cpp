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
** Not yet complete: selection stacks, their layers and the selection-state
** objects come with the selection-stack part of this unit.
*/
#include <string.h>

#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/xtra.h>

#include "proc/procint.h"
#include "talmor/item.h"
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

}  // extern "C"
