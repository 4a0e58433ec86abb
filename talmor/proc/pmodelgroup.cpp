/*
** Element groups and element lists of procedural modelling.
**
** A list holds mesh elements by address (points, polygons or edge records
** of the mesh's edge table) in a pointer map that carries its own critical
** section, so workers may add to one list at once.  A group is an ordered
** array of lists that it owns; the array itself is touched by one thread.
**
** Positions into a group are either raw (the index into the array) or
** filled (the index among the lists that hold at least one element).
*/
#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/ord.h>

#include "talmor/proc.h"
#include "talmor/pvmath.h"

// Records which mesh elements belong to which named list and answers membership questions about
// them by address. Lists are built through the group, filled by raw position, then queried by raw
// or filled position, and the vertex and edge tests translate a question about one kind of element
// into lookups of the kind the list holds. Element pointers are borrowed from the mesh, so
// destroying or cloning a list leaves the elements alone. Construction runs inside checkpoints
// whose armed destroy functions free a half-built object when a step raises.
struct PModelElementList {
  DString name;
  DString userName;
  PMap *elements;
  uint32_t kind;
};

struct PModelElementGroup {
  Ord lists;
};

namespace {

// These codes have the top bit set, so they cannot collide with the 0 (held) and 1 (not held) that
// the group tests return.
const KxResult kMissing = (KxResult)0x80000000u;
const KxResult kNoUserName = (KxResult)0x80000001u;
const KxResult kNoPosition = (KxResult)0x80000015u;

void ListDestroyArm(void *list) { PModelElementListDestroy((PModelElementList *)list); }
void GroupDestroyArm(void *group) { PModelElementGroupDestroy((PModelElementGroup *)group); }

// Exactly 0 or 1, because PModelElementGroupCount adds the results up. A null entry counts as not
// filled.
int32_t Filled(PModelElementList *list) { return list && !PMapIsEmpty(list->elements); }

/* The list at a position: raw, the array's entry (possibly null) and 1;
** filled, the n-th list holding elements and 1; 0 when none has it. */
int32_t ListAt(PModelElementGroup *group, int32_t position, int32_t raw, PModelElementList **out) {
  *out = NULL;
  if (position < 0)
    return 0;
  if (raw) {
    if ((uint32_t)position >= group->lists.count)
      return 0;
    *out = (PModelElementList *)group->lists.elements[position];
    return 1;
  }
  // The short circuit lowers position only on filled lists. With {empty, A, null, B} and position
  // 1, A lowers it to 0 and B is returned; position 2 runs off the end and gives 0.
  for (uint32_t i = 0; i < group->lists.count; i++) {
    PModelElementList *list = (PModelElementList *)group->lists.elements[i];
    if (Filled(list) && position-- == 0) {
      *out = list;
      return 1;
    }
  }
  return 0;
}

// Presence of the key is the answer and the stored value is ignored. The list must not be null, so
// callers check first.
int32_t Holds(PModelElementList *list, const void *element) {
  void *value;
  return PMapGet(list->elements, element, &value);
}

/* 1 when the list holds a polygon around point that also has other among
** its points (any polygon around it when other is null). */
int32_t HoldsPolygonAt(PModelElementList *list, Mesh *mesh, Vertex *point, Vertex *other) {
  uint32_t n = 0;
  Polygon **polygons = MeshICPolygonList(MeshICValidate(mesh), point, &n);
  for (uint32_t i = 0; i < n; i++)
    if (Holds(list, polygons[i]) && (!other || PolygonVertexIndex(polygons[i], other) != -1))
      return 1;
  return 0;
}

// Copies addresses only: the clone refers to the same mesh elements as its source.
void CopyPair(void *data, void *key, void *value) {
  PMapSet(((PModelElementList *)data)->elements, key, value);
}

}  // namespace

PModelElementList *PModelElementListCreate(const char *name, const char *userName, uint32_t kind) {
  if (!name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelElementList *list = (PModelElementList *)StdAlloc(sizeof *list);
  DStringInit(&list->name);
  DStringInit(&list->userName);
  // The destroy arm may run before the map is created, so the field needs a defined value by then.
  list->elements = NULL;
  list->kind = kind;
  CkptArm1(0, ListDestroyArm, list);
  DStringSet(&list->name, name);
  if (userName)
    DStringSet(&list->userName, userName);
  list->elements = PMapCreate();
  PMapSetAsync(list->elements);
  CkptEnd();
  return list;
}

void PModelElementListDestroy(PModelElementList *list) {
  if (!list)
    return;
  DStringFree(&list->name);
  DStringFree(&list->userName);
  PMapDestroy(list->elements);
  FreeHeap(list, sizeof *list);
}

// The element is both key and value, so adding it twice leaves one entry.
void PModelElementListAdd(PModelElementList *list, void *element) {
  if (list && element)
    PMapSet(list->elements, element, element);
}

int32_t PModelElementListTest(PModelElementList *list, const void *element) {
  return list && element && Holds(list, element) ? 1 : 0;
}

void PModelElementListReset(PModelElementList *list) {
  if (list)
    PMapClear(list->elements);
}

int32_t PModelElementListIsEmpty(PModelElementList *list) { return Filled(list) ? 0 : 1; }

const char *PModelElementListName(PModelElementList *list) {
  return list ? DStringString(&list->name) : NULL;
}

// An empty user name reads as NULL, which lets the clone pass the result straight to
// PModelElementListCreate and leave the copy's name unset too.
const char *PModelElementListUserName(PModelElementList *list) {
  return list && DStringLength(&list->userName) ? DStringString(&list->userName) : NULL;
}

uint32_t PModelElementListKind(PModelElementList *list) { return list ? list->kind : 0; }

PModelElementList *PModelElementListClone(PModelElementList *list) {
  if (!list)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelElementList *copy = PModelElementListCreate(DStringString(&list->name),
                                                    PModelElementListUserName(list), list->kind);
  // Armed only once the create call has returned; until then the list is covered by that
  // function's own checkpoint.
  CkptArm1(0, ListDestroyArm, copy);
  PMapEnumerate(list->elements, CopyPair, copy);
  CkptEnd();
  return copy;
}

PModelElementGroup *PModelElementGroupCreate(void) {
  PModelElementGroup *group = (PModelElementGroup *)StdAlloc(sizeof *group);
  OrdInit(&group->lists);
  return group;
}

KxResult PModelElementGroupDestroy(PModelElementGroup *group) {
  if (!group)
    return 0;
  for (uint32_t i = 0; i < group->lists.count; i++)
    PModelElementListDestroy((PModelElementList *)group->lists.elements[i]);
  OrdFree(&group->lists);
  FreeHeap(group, sizeof *group);
  return 0;
}

PModelElementList *PModelElementGroupCreateList(PModelElementGroup *group, const char *name,
                                                const char *userName, uint32_t kind) {
  if (!group || !name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelElementList *list = PModelElementListCreate(name, userName, kind);
  // Nothing owns the list until the append succeeds, so a raise there must free it. Afterwards the
  // group owns it and the caller's pointer is borrowed.
  CkptArm1(0, ListDestroyArm, list);
  OrdAppend(&group->lists, list);
  CkptEnd();
  return list;
}

// With destroy 0 the list passes to the caller, who must free it. A list that is not in this group
// is left untouched, even when destroy is set.
void PModelElementGroupRemoveList(PModelElementGroup *group, PModelElementList *list,
                                  int32_t destroy) {
  if (!group || !list)
    return;
  for (uint32_t i = 0; i < group->lists.count; i++)
    if (group->lists.elements[i] == list) {
      OrdRemove(&group->lists, NULL, (int)i);
      if (destroy)
        PModelElementListDestroy(list);
      return;
    }
}

// The count bounds the matching positions: with all set, null entries count and raw positions run
// below it; otherwise it bounds the filled ones.
uint32_t PModelElementGroupCount(PModelElementGroup *group, int32_t all) {
  if (!group)
    return 0;
  if (all)
    return group->lists.count;
  uint32_t n = 0;
  for (uint32_t i = 0; i < group->lists.count; i++)
    n += (uint32_t)Filled((PModelElementList *)group->lists.elements[i]);
  return n;
}

/* A list's name (user 0) or user name (user 1) through out, see the header. */
static KxResult GroupText(PModelElementGroup *group, int32_t position, const char **out, int32_t raw,
                          int32_t user) {
  if (!group || !out)
    return kMissing;
  *out = NULL;
  PModelElementList *list;
  if (!ListAt(group, position, raw, &list))
    return kNoPosition;
  // Only a raw position can lead to a null entry; the filled search skips them.
  if (!list)
    return kMissing;
  const DString *text = user ? &list->userName : &list->name;
  if (!DStringLength(text))
    return user ? kNoUserName : kMissing;
  *out = DStringString(text);
  return 0;
}

KxResult PModelElementGroupName(PModelElementGroup *group, int32_t position, const char **out,
                                int32_t raw) {
  return GroupText(group, position, out, raw, 0);
}

KxResult PModelElementGroupUserName(PModelElementGroup *group, int32_t position, const char **out,
                                    int32_t raw) {
  return GroupText(group, position, out, raw, 1);
}

// The position is raw because a filled one could never reach an empty list to give it its first
// element, and filled positions move as lists fill.
void PModelElementGroupAdd(PModelElementGroup *group, int32_t position, void *element) {
  PModelElementList *list;
  if (group && element && ListAt(group, position, 1, &list))
    PModelElementListAdd(list, element);
}

// Note the sense: 0 means held and 1 not held, the reverse of PModelElementListTest.
KxResult PModelElementGroupTest(PModelElementGroup *group, int32_t position, const void *element,
                                int32_t raw) {
  if (!group || !element)
    return kMissing;
  PModelElementList *list;
  if (!ListAt(group, position, raw, &list))
    return kNoPosition;
  return list && Holds(list, element) ? 0 : 1;
}

// The lists stay in place, so raw positions remain usable while no filled position is left.
void PModelElementGroupReset(PModelElementGroup *group) {
  if (!group)
    return;
  for (uint32_t i = 0; i < group->lists.count; i++)
    PModelElementListReset((PModelElementList *)group->lists.elements[i]);
}

PModelElementGroup *PModelElementGroupClone(PModelElementGroup *group) {
  if (!group)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelElementGroup *copy = PModelElementGroupCreate();
  CkptArm1(0, GroupDestroyArm, copy);
  OrdSetMax(&copy->lists, group->lists.count);  // the appends below cannot fail
  for (uint32_t i = 0; i < group->lists.count; i++) {
    PModelElementList *list = (PModelElementList *)group->lists.elements[i];
    // Null entries are dropped, so filled positions match the source but raw ones may not: {A,
    // null, B} puts B at raw 1 instead of 2.
    if (!list)
      continue;
    OrdAppend(&copy->lists, PModelElementListClone(list));
  }
  CkptEnd();
  return copy;
}

KxResult PModelElementGroupTestVertex(PModelElementGroup *group, int32_t position, Mesh *mesh,
                                      Vertex *point) {
  if (!group || !mesh || !point || !MeshVrtCheck(mesh, point))
    return kMissing;
  PModelElementList *list;
  if (!ListAt(group, position, 0, &list))
    return kNoPosition;
  // The position is a filled one, so list cannot be null here. A point counts as held when it is
  // listed itself, or when a listed polygon or edge uses it.
  switch (list->kind) {
  case PMODEL_ELEMENTS_POINTS:
    return Holds(list, point) ? 0 : 1;
  case PMODEL_ELEMENTS_POLYGONS:
    return HoldsPolygonAt(list, mesh, point, NULL) ? 0 : 1;
  case PMODEL_ELEMENTS_EDGES: {
    int32_t n = 0;
    // Edges are matched by address, so the candidates have to come from the mesh's own edge table,
    // as the listed records do.
    MeshEdge **edges = MeshVertexEdgeList(mesh, MeshEdgesValidate(mesh), point, &n);
    for (int32_t i = 0; i < n; i++)
      if (Holds(list, edges[i]))
        return 0;
    return 1;
  }
  // An unknown kind reports the same code as a position that does not exist.
  default:
    return kNoPosition;
  }
}

KxResult PModelElementGroupTestEdge(PModelElementGroup *group, int32_t position, Mesh *mesh,
                                    MeshEdge *edge) {
  if (!group || !mesh || !edge || !MeshVrtCheck(mesh, edge->a))
    return kMissing;
  PModelElementList *list;
  if (!ListAt(group, position, 0, &list))
    return kNoPosition;
  switch (list->kind) {
  case PMODEL_ELEMENTS_EDGES:
    return Holds(list, edge) ? 0 : 1;
  case PMODEL_ELEMENTS_POLYGONS:
    // Looks through the polygons around a for a listed one that also has b. If only {a, c, d} is
    // listed, b is not found in it and the answer is 1; listing {a, b, c} as well makes it 0.
    return HoldsPolygonAt(list, mesh, edge->a, edge->b) ? 0 : 1;
  default:
    return kNoPosition;  // points and unknown kinds: no list for edges here
  }
}
