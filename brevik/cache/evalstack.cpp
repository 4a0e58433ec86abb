/*
** Evaluation stacks (unit cache): stack types with their shared filter
** nodes and limbo, stacks and views, the "eval.stack" objects, the value
** type "evalstack" and the translator of older filters.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/sysinfo.h"
#include "cache/cacheint.h"

static const GUID kFilterIID = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
static const GUID kOldFilterIID = {0xB79CF5D3, 0xC630, 0x401B, {0x82, 0xA5, 0xAD, 0x86, 0x6B, 0xC0, 0x5B, 0x6F}};
static const GUID kStackIID = {0x47F3BF05, 0xB64A, 0x49D9, {0xA2, 0xC1, 0x08, 0xB0, 0xD3, 0x6A, 0xB7, 0x87}};

#define STACK_OBJECT "eval.stack"

typedef struct QueryHandler {
  GUID iid;
  EvalStackQueryFunc handler;
  void *data;
} QueryHandler;

typedef struct EvalStackType {
  ENode link;
  const char *name; /* the caller's */
  Cache *cache;     /* its lock guards the type */
  Ord queries;      /* QueryHandler * */
  Ord paths;        /* GUID * copies */
  EList stacks;
  Hash *bottom;     /* nodes standing on no node, by the hash of their kind */
  Ord limbo;        /* nodes without references; room for every node */
  int32_t nodes;    /* the type's nodes */
  int32_t purged;
} EvalStackType;

struct EvalStack {
  ENode link;       /* in the type's list (not for views) */
  EvalFilterNode *top;
  EvalStackType *type;
  int32_t refs;
  int32_t view;     /* 1: a node's view, never freed as a stack */
};

struct EvalFilterNode {
  EvalFilterNode *hashNext; /* first: the bottom hash's chain link */
  EvalStack view;
  EvalStack *below;         /* the view of the node beneath */
  XObject filter;           /* one reference */
  XObject *paths;           /* pathCount answers, one reference each */
  int32_t pathCount;
  Ord above;                /* nodes standing on this one, by address */
  const char *typeName;
  uint32_t kindHash;        /* of its filter's kind, fixed at creation */
  CacheSlot *slot;          /* one reference */
  EvalStackObitFunc obit;
  void *obitData;
  int32_t refs;             /* stacks whose chain holds the node */
  int32_t limboAge;
  int32_t inLimbo;
  int32_t stale;
  int32_t locked;
};

static MTLock gTypesLock;
static EList gTypes;

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void LeaveArm(void *cache) { CacheLeaveCS((Cache *)cache); }

static EvalFilterNode *Below(EvalFilterNode *n) { return n->below ? n->below->top : NULL; }

/* Bottom nodes are filed by kind: a search for a filter walks only the
** chain its kind falls in, and every candidate must be of that kind. */
static uint32_t NodeHash(const void *entry) { return ((const EvalFilterNode *)entry)->kindHash; }

/* ---- Types --------------------------------------------------------------------------------- */

static EvalStackType *FindType(const char *name) {
  for (ENode *n = gTypes.head; n->succ; n = n->succ)
    if (strcmp(((EvalStackType *)n)->name, name) == 0)
      return (EvalStackType *)n;
  return NULL;
}

static void FreeType(EvalStackType *t) {
  for (uint32_t i = 0; i < t->queries.count; i++)
    FreeHeap(t->queries.elements[i], sizeof(QueryHandler));
  OrdFree(&t->queries);
  for (uint32_t i = 0; i < t->paths.count; i++)
    FreeHeap(t->paths.elements[i], sizeof(GUID));
  OrdFree(&t->paths);
  if (t->bottom)
    HashDestroy(t->bottom);
  OrdFree(&t->limbo);
  FreeHeap(t, sizeof *t);
}

static void FreeTypeArm(void *t) { FreeType((EvalStackType *)t); }
static void TypesUnlockArm(void) { MTLockUnlock(gTypesLock); }

/* The type of that name, made on first use.  Raises. */
static EvalStackType *TypeNamed(const char *name) {
  if (!gTypesLock || !name)
    DB_CHECK_FAILED("cache", KXe_BADARG, "evaluation stack type:", name ? name : "(null)");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTLockLock(gTypesLock);
  CkptArm0(1, TypesUnlockArm);
  EvalStackType *t = FindType(name);
  if (!t) {
    t = (EvalStackType *)StdAlloc(sizeof *t);
    CkptArm1(0, FreeTypeArm, t);
    t->name = name;
    NewList(&t->stacks);
    t->bottom = HashCreate(NodeHash);
    t->cache = CacheCreate(name, NULL, NULL);
    if (!t->bottom || !t->cache)
      CkptRecover(KXe_OUTOFMEMORY);
    AddTail(&gTypes, &t->link);
  }
  CkptEnd();
  return t;
}

static void Lock(EvalStackType *t) { CacheEnterCS(t->cache); }
static void Unlock(EvalStackType *t) { CacheLeaveCS(t->cache); }

int32_t EvalStackTypeAddPath(const char *typeName, const GUID *iid) {
  if (!iid)
    return -1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  EvalStackType *t = TypeNamed(typeName);
  GUID *copy = (GUID *)StdAlloc(sizeof *copy);
  CkptArm2PS(0, StdFreeArm, copy, sizeof *copy);
  *copy = *iid;
  Lock(t);
  CkptArm1(1, LeaveArm, t->cache);
  int32_t index = (int32_t)t->paths.count;
  OrdAppend(&t->paths, copy);
  CkptEnd();
  return index;
}

/* The type of that name, or null (also before start-up); it is not made. */
static EvalStackType *ExistingType(const char *name) {
  if (!gTypesLock || !name)
    return NULL;
  MTLockLock(gTypesLock);
  EvalStackType *t = FindType(name);
  MTLockUnlock(gTypesLock);
  return t;
}

int32_t EvalStackTypeFindPath(const char *typeName, const GUID *iid) {
  EvalStackType *t = iid ? ExistingType(typeName) : NULL;
  if (!t)
    return -1;
  int32_t index = -1;
  Lock(t);
  for (uint32_t i = 0; index < 0 && i < t->paths.count; i++)
    if (GUIDCompare((const GUID *)t->paths.elements[i], iid) == 0)
      index = (int32_t)i;
  Unlock(t);
  return index;
}

void EvalStackTypeAddQuery(const char *typeName, const GUID *iid, EvalStackQueryFunc handler,
                           void *data) {
  if (!iid || !handler)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  EvalStackType *t = TypeNamed(typeName);
  QueryHandler *q = (QueryHandler *)StdAlloc(sizeof *q);
  CkptArm2PS(0, StdFreeArm, q, sizeof *q);
  q->iid = *iid;
  q->handler = handler;
  q->data = data;
  Lock(t);
  CkptArm1(1, LeaveArm, t->cache);
  OrdAppend(&t->queries, q);
  CkptEnd();
}

int32_t EvalStackTypeLimboSize(const char *typeName) {
  EvalStackType *t = ExistingType(typeName);
  if (!t)
    return -1;
  Lock(t);
  int32_t n = (int32_t)t->limbo.count;
  Unlock(t);
  return n;
}

/* ---- Nodes (with the type's lock held) ------------------------------------------------------------ */

/* 1 when the node's slot holds data; the slot is touched like a get. */
static int SlotHasData(EvalFilterNode *n) { return n->slot && CacheSlotGetData(n->slot, 0) != NULL; }

static void FreeNode(EvalStackType *t, EvalFilterNode *n) {
  if (n->slot)
    CacheSlotRelease(n->slot);
  EvalFilterNode *below = Below(n);
  if (below)
    OrdDeletePtr(&below->above, n);
  else
    HashRemove(t->bottom, n);
  if (n->inLimbo)
    OrdRemoveElt(&t->limbo, n);
  for (int32_t i = 0; i < n->pathCount; i++)
    XObjectRelease(n->paths[i]);
  if (n->paths)
    FreeHeap(n->paths, (size_t)n->pathCount * sizeof(XObject));
  if (n->obit)
    n->obit(n->obitData);
  XObjectRelease(n->filter);
  OrdFree(&n->above);
  FreeHeap(n, sizeof *n);
  t->nodes--;
}

static void Revive(EvalStackType *t, EvalFilterNode *n) {
  if (n->inLimbo) {
    OrdRemoveElt(&t->limbo, n);
    n->inLimbo = 0;
    n->limboAge = 0;
  }
  n->refs++;
}

static void ChainAddRef(EvalFilterNode *top) {
  for (EvalFilterNode *n = top; n; n = Below(n))
    n->refs++;
}

/* One stack lets go of the chain from top: a node left without stacks is
** freed, or waits in limbo while others stand on it or its slot holds data.
** Allocates nothing (the limbo has room for every node), so a release on a
** path that frees never raises. */
static void ChainRelease(EvalStackType *t, EvalFilterNode *top) {
  EvalFilterNode *n = top;
  while (n) {
    EvalFilterNode *below = Below(n);
    if (--n->refs == 0) {
      if (!n->above.count && !SlotHasData(n)) {
        FreeNode(t, n);
      } else if (!n->inLimbo) {
        OrdAppend(&t->limbo, n);
        n->inLimbo = 1;
        n->limboAge = 0;
        t->purged = 0;
      }
    }
    n = below;
  }
}

static const char *Kind(XObject filter) {
  const char *kind = XCOM_METHOD(filter, EVALFILTER_SLOT_KIND, EvalFilterKindFunc)(filter);
  return kind ? kind : "";
}

static int32_t Compare(XObject node, XObject other) {
  return XCOM_METHOD(node, EVALFILTER_SLOT_COMPARE, EvalFilterCompareFunc)(node, other);
}

/* The candidates for reuse on top (the bottom nodes of the kind's chain for
** an empty stack). */
static EvalFilterNode *Candidate(EvalStackType *t, EvalFilterNode *top, const char *kind, uint32_t i,
                                 EvalFilterNode **cursor) {
  if (top)
    return i < top->above.count ? (EvalFilterNode *)top->above.elements[i] : NULL;
  *cursor = i == 0 ? (EvalFilterNode *)HashLookupDB(t->bottom, HashStringIndex(kind))
                   : (*cursor ? (*cursor)->hashNext : NULL);
  return *cursor;
}

/* A node to reuse for filter f on top: the same filter, else a compatible
** one in limbo whose slot holds data (*compatible set).  Only a compatible
** candidate's slot is touched, so that the search leaves the use order of
** the others alone. */
static EvalFilterNode *FindReuse(EvalStackType *t, EvalFilterNode *top, XObject f, int *compatible) {
  const char *kind = Kind(f);
  EvalFilterNode *cursor = NULL, *n;
  for (uint32_t i = 0; (n = Candidate(t, top, kind, i, &cursor)); i++)
    if (strcmp(Kind(n->filter), kind) == 0 && Compare(n->filter, f) == EVALFILTER_SAME) {
      *compatible = 0;
      return n;
    }
  cursor = NULL;
  for (uint32_t i = 0; (n = Candidate(t, top, kind, i, &cursor)); i++)
    if (n->refs == 0 && strcmp(Kind(n->filter), kind) == 0 &&
        Compare(n->filter, f) == EVALFILTER_COMPATIBLE && SlotHasData(n)) {
      *compatible = 1;
      return n;
    }
  return NULL;
}

static void FreeUnlinkedNode(void *node) {
  EvalFilterNode *n = (EvalFilterNode *)node;
  for (int32_t i = 0; i < n->pathCount; i++)
    XObjectRelease(n->paths[i]);
  if (n->paths)
    FreeHeap(n->paths, (size_t)n->pathCount * sizeof(XObject));
  FreeHeap(n, sizeof *n);
}

/* A new node of filter f (its reference taken on success) on top.  Raises. */
static EvalFilterNode *NewNode(EvalStackType *t, XObject f, EvalFilterNode *top) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OrdSetMax(&t->limbo, (uint32_t)t->nodes + 1);
  EvalFilterNode *n = (EvalFilterNode *)StdAlloc(sizeof *n);
  CkptArm1(0, FreeUnlinkedNode, n);
  n->view.top = n;
  n->view.type = t;
  n->view.view = 1;
  n->below = top ? &top->view : NULL;
  n->typeName = t->name;
  n->kindHash = HashStringIndex(Kind(f));
  int32_t count = (int32_t)t->paths.count;
  if (count) {
    n->paths = (XObject *)StdAlloc((size_t)count * sizeof(XObject));
    n->pathCount = count;
    for (int32_t i = 0; i < count; i++)
      n->paths[i] = XObjectQuery(f, (const GUID *)t->paths.elements[i]);
  }
  if (top)
    OrdInsert(&top->above, n, NULL);
  else
    HashAdd(t->bottom, n);
  n->filter = f;
  n->refs = 1;
  t->nodes++;
  CkptEnd();
  return n;
}

/* ---- Stacks ---------------------------------------------------------------------------------------- */

EvalStack *EvalStackCreate(void) {
  EvalStack *s = (EvalStack *)StdAlloc(sizeof *s);
  if (s)
    s->refs = 1;
  return s;
}

EvalStack *EvalStackAddRef(EvalStack *stack) {
  if (stack && !stack->view)
    stack->refs++;
  return stack;
}

int32_t EvalStackRelease(EvalStack *stack) {
  if (!stack || stack->view)
    return stack ? 1 : 0;
  if (--stack->refs > 0)
    return stack->refs;
  EvalStackType *t = stack->type;
  if (t) {
    Lock(t);
    ChainRelease(t, stack->top);
    Remove(&stack->link);
    Unlock(t);
  }
  FreeHeap(stack, sizeof *stack);
  return 0;
}

static void Join(EvalStack *stack, EvalStackType *t) {
  Lock(t);
  stack->type = t;
  AddTail(&t->stacks, &stack->link);
  Unlock(t);
}

void EvalStackSetType(EvalStack *stack, const char *typeName) {
  if (!stack || stack->view || stack->type)
    return;
  Join(stack, TypeNamed(typeName));
}

EvalFilterNode *EvalStackAddFilter(EvalStack *stack, XObject filter) {
  if (!filter)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, ReleaseArm, filter);
  if (!stack || stack->view || !stack->type)
    DB_CHECK_FAILED("cache", KXe_BADARG, "EvalStackAddFilter():", "not a typed stack");
  EvalStackType *t = stack->type;
  XObject f = XObjectMorph(filter, &kFilterIID);
  CkptArm1(0, ReleaseArm, f);
  Lock(t);
  CkptArm1(1, LeaveArm, t->cache);
  EvalFilterNode *top = stack->top, *made = NULL;
  int compatible = 0;
  EvalFilterNode *reuse = top && top->stale ? NULL : FindReuse(t, top, f, &compatible);
  if (reuse) {
    Revive(t, reuse);
    stack->top = reuse;
    if (compatible) {
      XCOM_METHOD(reuse->filter, EVALFILTER_SLOT_UPDATE, EvalFilterUpdateFunc)(reuse->filter, f);
      reuse->stale = 1;
    }
    /* The new filter is not kept. */
    XObjectRelease(f);
  } else {
    made = NewNode(t, f, top);
    stack->top = made;
  }
  CkptEnd();
  return made;
}

static EvalStack *NewStackOn(EvalStackType *t, EvalFilterNode *top) {
  EvalStack *copy = EvalStackCreate();
  if (!copy)
    return NULL;
  if (t) {
    Lock(t);
    copy->type = t;
    AddTail(&t->stacks, &copy->link);
    copy->top = top;
    ChainAddRef(top);
    Unlock(t);
  }
  return copy;
}

EvalStack *EvalStackCopy(EvalStack *stack) {
  return stack ? NewStackOn(stack->type, stack->top) : NULL;
}

EvalStack *EvalStackCopyIdent(EvalStack *stack, const char *ident) {
  if (!stack || !ident || !stack->type)
    return NULL;
  EvalStackType *t = stack->type;
  Lock(t);
  EvalFilterNode *found = NULL;
  for (EvalFilterNode *n = stack->top; n && !found; n = Below(n)) {
    const char *text = NULL;
    if (XCOM_METHOD(n->filter, EVALFILTER_SLOT_IDENT, EvalFilterIdentFunc)(n->filter, &text) >= 0 &&
        text && strcmp(text, ident) == 0)
      found = n;
  }
  EvalStack *copy = found ? NewStackOn(t, found) : NULL;
  Unlock(t);
  return copy;
}

EvalStack *EvalStackSource(EvalStack *stack) {
  return stack && stack->top ? stack->top->below : NULL;
}

EvalFilterNode *EvalStackFirstFilter(EvalStack *stack) { return stack ? stack->top : NULL; }

int32_t EvalStackIsEmpty(EvalStack *stack) { return !stack || !stack->top; }

XObject EvalStackPath(EvalStack *stack, int32_t index) {
  EvalFilterNode *top = stack ? stack->top : NULL;
  if (!top || index < 0 || index >= top->pathCount)
    return NULL;
  return top->paths[index];
}

EvalStack *EvalStackLockNodes(EvalStack *stack) {
  if (stack && stack->type) {
    Lock(stack->type);
    for (EvalFilterNode *n = stack->top; n; n = Below(n))
      n->locked = 1;
    Unlock(stack->type);
  }
  return NULL;
}

int32_t EvalStackOldFilterOK(EvalStack *stack, EvalFilterNode *node) {
  if (!stack || !node || !stack->top || !stack->type)
    return 0;
  Lock(stack->type);
  int ok = SlotHasData(node) && node->below == &stack->top->view && !node->locked;
  Unlock(stack->type);
  return ok;
}

int32_t EvalStackAddOldFilter(EvalStack *stack, EvalFilterNode *node, int32_t stale) {
  if (!stack || !node || stack->view || !stack->type)
    return 0;
  EvalStackType *t = stack->type;
  Lock(t);
  Revive(t, node);
  stack->top = node;
  node->stale = stale ? 1 : 0;
  int32_t refs = node->refs;
  Unlock(t);
  return refs;
}

void EvalStackFilterNodeSetObit(EvalFilterNode *node, EvalStackObitFunc obit, void *data) {
  if (!node)
    return;
  node->obit = obit;
  node->obitData = data;
}

XObject EvalStackFilterGetFilter(EvalFilterNode *node) { return node ? node->filter : NULL; }

int32_t EvalFilterNodeRefs(EvalFilterNode *node) { return node ? node->refs : 0; }
int32_t EvalFilterNodeInLimbo(EvalFilterNode *node) { return node ? node->inLimbo : 0; }

/* ---- The top's cached result ------------------------------------------------------------------------ */

/* The top of a typed stack, with the type's lock held; raises for an empty stack. */
static EvalFilterNode *LockedTop(EvalStack *stack) {
  if (!stack || !stack->top || !stack->type) {
    DB_CHECK_FAILED("cache", KXe_NOTFOUND, "", "");
    return NULL;
  }
  Lock(stack->type);
  return stack->top;
}

CacheSlot *EvalStackAddCache(EvalStack *stack) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvalFilterNode *top = LockedTop(stack);
  if (!top) {
    CkptEnd();
    return NULL;
  }
  CkptArm1(1, LeaveArm, stack->type->cache);
  if (!top->slot)
    top->slot = CacheSlotAllocate(stack->type->cache);
  CkptEnd();
  return top->slot;
}

CacheSlot *EvalStackFilterCache(EvalStack *stack) {
  EvalFilterNode *top = LockedTop(stack);
  if (!top)
    return NULL;
  CacheSlot *slot = top->slot;
  Unlock(stack->type);
  return slot;
}

int32_t EvalStackFilterCacheIsStale(EvalStack *stack) {
  EvalFilterNode *top = LockedTop(stack);
  if (!top)
    return 0;
  int32_t stale = top->stale;
  Unlock(stack->type);
  return stale;
}

void EvalStackFilterRefreshCache(EvalStack *stack, int32_t state) {
  EvalFilterNode *top = LockedTop(stack);
  if (!top)
    return;
  top->stale = 0;
  if (top->slot) {
    top->slot->state = state;
    top->slot->setTime = MSRuntime();
  }
  Unlock(stack->type);
}

/* Holding the slot a node has already is no second reference. */
CacheSlot *EvalStackFilterRefCache(EvalStack *stack, CacheSlot *slot) {
  EvalFilterNode *top = LockedTop(stack);
  if (!top)
    return NULL;
  if (top->slot != slot) {
    CacheSlot *old = top->slot;
    top->slot = CacheSlotAddRef(slot);
    if (old)
      CacheSlotRelease(old);
  }
  Unlock(stack->type);
  return slot;
}

/* ---- Purging the limbo -------------------------------------------------------------------------------- */

static int32_t AgeLimit(uint32_t n, int immediate) {
  int32_t limit = n < 9 ? 5 : n < 33 ? 4 : n < 257 ? 3 : n < 1025 ? 2 : n < 4097 ? 1 : 0;
  return immediate ? limit - 5 : limit;
}

/* Frees the limbo nodes nobody stands on that are older than limit or keep
** no data (every one, without a limit), until a scan frees nothing. */
static int32_t PurgeType(EvalStackType *t, int hasLimit, int32_t limit) {
  int32_t freed = 0;
  int again = 1;
  while (again) {
    again = 0;
    for (int32_t i = (int32_t)t->limbo.count - 1; i >= 0; i--) {
      EvalFilterNode *n = (EvalFilterNode *)t->limbo.elements[i];
      if (!n || n->above.count)
        continue;
      if (!hasLimit || n->limboAge > limit || !SlotHasData(n)) {
        t->limbo.elements[i] = NULL;
        n->inLimbo = 0;
        FreeNode(t, n);
        freed++;
        again = 1;
      }
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < t->limbo.count; i++)
    if (t->limbo.elements[i])
      t->limbo.elements[kept++] = t->limbo.elements[i];
  t->limbo.count = kept;
  return freed;
}

/* The types, taken under the list lock. */
static void TypesNow(Ord *out) {
  MTLockLock(gTypesLock);
  CkptArm0(0, TypesUnlockArm);
  for (ENode *n = gTypes.head; n->succ; n = n->succ)
    OrdAppend(out, n);
  MTLockUnlock(gTypesLock);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static int32_t Purge(int immediate) {
  if (!gTypesLock)
    return 0;
  Ord types;
  OrdInit(&types);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &types);
  TypesNow(&types);
  int32_t purged = 0;
  for (uint32_t i = 0; i < types.count; i++) {
    EvalStackType *t = (EvalStackType *)types.elements[i];
    Lock(t);
    if (immediate || !t->purged) {
      int32_t limit = AgeLimit(t->limbo.count, immediate);
      for (uint32_t k = 0; k < t->limbo.count; k++)
        ((EvalFilterNode *)t->limbo.elements[k])->limboAge++;
      PurgeType(t, 1, limit);
      t->purged = 1;
      purged++;
    }
    Unlock(t);
  }
  CkptEnd();
  return purged;
}

int32_t EvalStackPurge(void) { return Purge(0); }
int32_t EvalStackPurgeImmediate(void) { return Purge(1); }

void EvalStackPurgeLimbo(void) {
  if (!gTypesLock)
    return;
  Ord types;
  OrdInit(&types);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, OrdFreeArm, &types);
  TypesNow(&types);
  for (uint32_t i = 0; i < types.count; i++) {
    EvalStackType *t = (EvalStackType *)types.elements[i];
    Lock(t);
    DBLprintf(3, "CacheShutdown() %s: %d filters purged in limbo\n", t->name, (int)t->limbo.count);
    PurgeType(t, 0, 0);
    Unlock(t);
  }
  CkptEnd();
}

/* ---- "eval.stack" objects ------------------------------------------------------------------------------ */

static EvalStack *StackOf(XObject self) { return (EvalStack *)((XCOMInstance *)self->instance)->data; }

static void StackObjectReference(void *data, int32_t first) {
  if (!first)
    EvalStackRelease((EvalStack *)data);
}

static KxResult ObjectTypeName(XObject self, const char **out) {
  EvalStack *s = StackOf(self);
  *out = s->type ? s->type->name : NULL;
  return *out ? 0 : KXe_FAILED;
}

static KxResult ObjectReserved(XObject self) { return KXe_NOTIMPL; }

static KxResult ObjectAddFilter(XObject self, XObject filter) {
  if (!filter)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EvalStackAddFilter(StackOf(self), XObjectAddRef(filter));
  CkptEnd();
  return 0;
}

static XCOMMethod gStackMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)ObjectTypeName, (XCOMMethod)ObjectReserved, (XCOMMethod)ObjectAddFilter,
};

/* Other interfaces: the first of the type's handlers for the identifier. */
static XObject StackContainer(void *data, const GUID *iid, XObject self) {
  EvalStack *s = (EvalStack *)data;
  EvalStackType *t = s ? s->type : NULL;
  if (!t)
    return NULL;
  QueryHandler found = {{0, 0, 0, {0}}, NULL, NULL};
  Lock(t);
  for (uint32_t i = 0; i < t->queries.count && !found.handler; i++) {
    QueryHandler *q = (QueryHandler *)t->queries.elements[i];
    if (GUIDCompare(&q->iid, iid) == 0)
      found = *q;
  }
  Unlock(t);
  if (!found.handler)
    return NULL;
  XObject object = found.handler(found.data, iid, self);
  if (object)
    XObjectSetMaster(object, self);
  return object;
}

static void StackReleaseArm(void *stack) { EvalStackRelease((EvalStack *)stack); }

XObject EvalStackToExport(EvalStack *stack) {
  if (!stack)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvalStackAddRef(stack);
  CkptArm1(0, StackReleaseArm, stack);
  XObject object = XObjectAllocate(STACK_OBJECT, stack, &kStackIID);
  CkptEnd();
  return object;
}

/* ---- The value type "evalstack" --------------------------------------------------------------------------- */

typedef struct EvalValue {
  EvalStack *stack;
} EvalValue;

/* A value over a new empty stack.  Raises 0x80000002 (nothing kept): the
** stack is armed for release while the value record is taken. */
static void *ValueAlloc(ExoType *type) {
  EvalStack *stack = EvalStackCreate();
  if (!stack)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, StackReleaseArm, stack);
  EvalValue *v = (EvalValue *)StdAlloc(sizeof *v);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  v->stack = stack;
  CkptEnd();
  return v;
}

static void ValueFree(ExoType *type, void *value) {
  EvalValue *v = (EvalValue *)value;
  if (!v)
    return;
  EvalStackRelease(v->stack);
  FreeHeap(v, sizeof *v);
}

static void *ValueInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  EvalValue *v = (EvalValue *)value;
  if (!v)
    return NULL;
  if (op == EXO_I_RAWPTR)
    return v->stack;
  if (op == EXO_I_OBJECT)
    return EvalStackToExport(v->stack);
  return NULL;
}

/* The stack shares the chain of from (taking its type when it has none). */
static int32_t ShareChain(EvalStack *stack, EvalStack *from) {
  if (!from || stack->view)
    return 0;
  if (!stack->type && from->type)
    Join(stack, from->type);
  if (stack->type != from->type)
    return 0;
  EvalStackType *t = stack->type;
  if (!t)
    return 1;
  Lock(t);
  ChainAddRef(from->top);
  ChainRelease(t, stack->top);
  stack->top = from->top;
  Unlock(t);
  return 1;
}

static int32_t ValueMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  EvalValue *v = (EvalValue *)value;
  if (!v)
    return -1;
  switch (op) {
  case EXO_M_COPY:
    return arg ? ShareChain(v->stack, ((EvalValue *)arg)->stack) : 0;
  case EXO_M_SET:
    return ShareChain(v->stack, (EvalStack *)arg);
  case EXO_M_CLEAR:
    if (v->stack->type) {
      Lock(v->stack->type);
      ChainRelease(v->stack->type, v->stack->top);
      v->stack->top = NULL;
      Unlock(v->stack->type);
    }
    return 1;
  default:
    return -1;
  }
}

static ExoType gValueType = {"evalstack", 0, sizeof(EvalValue), ValueAlloc, ValueFree, ValueInfo,
                             ValueMethod};

EvalStack *EvalStackExoExtract(void *value) { return value ? ((EvalValue *)value)->stack : NULL; }

/* ---- The translator of older filters --------------------------------------------------------------------- */

static const char *OldKind(XObject self) {
  XObject old = XTransOther(self);
  return XCOM_METHOD(old, 3, EvalFilterKindFunc)(old);
}

static int32_t OldCompare(XObject self, XObject other) {
  XObject old = XTransOther(self);
  return XCOM_METHOD(old, 4, EvalFilterCompareFunc)(old, other);
}

static KxResult OldUpdate(XObject self, XObject from) {
  XObject old = XTransOther(self);
  return XCOM_METHOD(old, 5, EvalFilterUpdateFunc)(old, from);
}

static KxResult OldIdent(XObject self, const char **out) {
  if (out)
    *out = NULL;
  return KXe_NOTIMPL;
}

static XCOMMethod gOldMethods[] = {NULL, NULL, NULL, (XCOMMethod)OldKind, (XCOMMethod)OldCompare,
                                   (XCOMMethod)OldUpdate, (XCOMMethod)OldIdent};

/* ---- Start and stop ---------------------------------------------------------------------------------------- */

void EvalStackDefineTypes(void) {
  /* The value type once per registry: a second definition is refused. */
  ExoTypeDefine(&gValueType);
  /* The object type and the translator once per object model: the
  ** interface is its own class from then on. */
  if (GUIDClass(EVALSTACK_IID_TEXT))
    return;
  XCOMDefineObject(STACK_OBJECT, StackObjectReference);
  XCOMAddInterface(STACK_OBJECT, &kStackIID, gStackMethods);
  XCOMSetContainer2(STACK_OBJECT, StackContainer);
  XCOMAddTranslator(&kOldFilterIID, &kFilterIID, gOldMethods, XCOM_TRANS_EQUIVALENT);
  DataCacheDefineTypes();
  GUIDSetClass(NULL, EVALSTACK_IID_TEXT);
}

void EvalStackTypesStart(void) {
  NewList(&gTypes);
  gTypesLock = MTCreateLock();
}

void EvalStackTypesStop(void) {
  if (!gTypesLock)
    return;
  ENode *n;
  while ((n = gTypes.head)->succ) {
    Remove(n);
    FreeType((EvalStackType *)n);
  }
  MTDestroyLock(gTypesLock);
  gTypesLock = NULL;
}
