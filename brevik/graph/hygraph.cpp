/*
** Link graphs (see hygraph.h).
**
** A graph keeps its local nodes in a node table (nodetable.h) hashed
** through the client's hash: each slot keeps its node's hash, so a lookup
** calls the client's compare only for a matching hash, and mostly visits a
** single node.  A key has at most one local node, which
** holds both its roles.  Link lists are Ords of node pointers: a local
** node's lists hold local nodes only, so links between local nodes are
** found by pointer.
**
** Derived nodes live in the cache of a subgraph relation, one per key, and
** have their list for a role filled on the first lookup in that role.  A
** fill reads the subgraph (which may fill its own caches) and, for each key
** mapped up, takes this graph's node in the same role: a local node, or a
** derived one made in the cache without being filled, so a fill never
** recurses along a chain of links and never takes the lock of another
** relation of the same graph.  All caches of a graph share its cache lock.
** Every change of which keys have local nodes, of roles, of subgraphs, and
** every "after" event flushes the caches: derived lists may point at local
** nodes and at other derived nodes, and neither may outlive them.
**
** Nodes and relations are counted: the table (or the subgraph arrays)
** holds one reference and every history entry that adds or removes them
** another, so whatever order the history releases its entries in, the
** record goes when the last holder does.
**
** Edits go through the undo system while undo is not suspended; while it is
** suspended they are made directly, with the same events, and without the
** records the history would release at once.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/hygraph.h"
#include "brevik/mt.h"
#include "brevik/undo.h"
#include "brevik/xcom.h"
#include "graph/nodetable.h"

namespace {

/* Node flags: the roles, a local node made over a derived one, a derived node. */
const int32_t kForward = HYGRAPH_FORWARD;
const int32_t kReverse = HYGRAPH_REVERSE;
const int32_t kOverDerived = 4;
const int32_t kDerived = 8;

/* Deeper nesting of graphs (subgraph of subgraph ...) is taken for a cycle. */
const int kMaxNesting = 64;

int32_t gStartCount;
int32_t gQuiet;

}  // namespace

struct HyGraphNode {
  uint32_t hash;
  int32_t flags;     /* changed through the undo system for local nodes */
  const void *key;   /* the copy after the record, or the client's pointer */
  Ord fwd, rev;      /* HyGraphNode pointers */
  int32_t refs;      /* the table's and the history's holds (local nodes) */
  int32_t inTable;
  HyGraph *graph;    /* null once the graph is destroyed */
  size_t size;       /* of the block, key copy included */
};

/* A subgraph relation: sub supplies derived links of graph under id. */
struct HyRelation {
  HyGraph *graph;
  HyGraph *sub;
  uintptr_t id;
  NodeTable cache; /* derived nodes */
  int32_t refs;
  int32_t linked; /* in graph->subgraphs and sub->users */
};

struct HyGraph {
  const HyGraphDef *def;
  void *client;
  size_t keySize;
  NodeTable nodes;
  Ord subgraphs; /* HyRelation *, address order */
  Ord users;     /* the relations this graph is the subgraph of, address order */
  XObject object;
  Port *port;
  void *scratch;
  MTCriticalSection cacheLock;
  size_t scratchSize; /* at least the key size of this graph and of those it meets */
  int32_t direct;     /* the edit under way is made directly (see Direct) */
};

namespace {

/* ---- Nodes ---------------------------------------------------------------------------- */

inline uint32_t KeyHash(const HyGraph *g, const void *key) { return g->def->hash(g->client, key); }

inline bool Same(const HyGraph *g, const void *key, const HyGraphNode *n) {
  return g->def->compare(g->client, key, n->key) == 0;
}

/* The node of key in table with the role (any node for role 0), or null. */
inline HyGraphNode *FindIn(const NodeTable *table, const HyGraph *g, const void *key, uint32_t h, int32_t role) {
  return NodeTableFind(table, h, [=](HyGraphNode *n) { return (!role || (n->flags & role)) && Same(g, key, n); });
}

inline HyGraphNode *FindLocal(const HyGraph *g, const void *key, uint32_t h) {
  return FindIn(&g->nodes, g, key, h, 0);
}

/* A new node of key with flags (one reference when local); raises. */
HyGraphNode *NewNode(HyGraph *g, const void *key, uint32_t h, int32_t flags) {
  size_t size = sizeof(HyGraphNode) + g->keySize;
  HyGraphNode *n = (HyGraphNode *)StdAlloc(size);
  n->size = size;
  n->hash = h;
  n->flags = flags;
  n->graph = g;
  if (g->keySize) {
    memcpy(n + 1, key, g->keySize);
    n->key = n + 1;
  } else {
    n->key = key;
  }
  return n;
}

void FreeNode(HyGraphNode *n) {
  OrdFree(&n->fwd);
  OrdFree(&n->rev);
  FreeHeap(n, n->size);
}

void DropNode(HyGraphNode *n) {
  if (--n->refs == 0)
    FreeNode(n);
}

inline Ord *List(HyGraphNode *n, int32_t role) { return role == kForward ? &n->fwd : &n->rev; }
inline HyGraphNode *At(const Ord *list, uint32_t i) { return (HyGraphNode *)list->elements[i]; }

/* The index of node in list (by pointer), or -1. */
int32_t IndexOf(const Ord *list, const HyGraphNode *node) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == node)
      return (int32_t)i;
  return -1;
}

/* The index of the first link of list whose key compares equal to key, or -1. */
int32_t IndexOfKey(const HyGraph *g, const Ord *list, const void *key) {
  for (uint32_t i = 0; i < list->count; i++)
    if (Same(g, key, At(list, i)))
      return (int32_t)i;
  return -1;
}

/*
** Whether s (a forward node) links to t (a reverse node of target).  Local
** nodes hold each other by pointer: the shorter list is searched.  A
** derived node's links are read by key.
*/
bool Linked(const HyGraph *g, const HyGraphNode *s, const HyGraphNode *t, const void *target) {
  if ((s->flags | t->flags) & kDerived)
    return IndexOfKey(g, &s->fwd, target) >= 0;
  return s->fwd.count <= t->rev.count ? IndexOf(&s->fwd, t) >= 0 : IndexOf(&t->rev, s) >= 0;
}

/* ---- Derived caches -------------------------------------------------------------------- */

HyRelation *RelationOf(const HyGraph *g, uintptr_t id) {
  for (uint32_t i = 0; i < g->subgraphs.count; i++) {
    HyRelation *r = (HyRelation *)g->subgraphs.elements[i];
    if (r->id == id)
      return r;
  }
  return nullptr;
}

/* The relation that supplies key in role, or null. */
HyRelation *SupplierOf(const HyGraph *g, const void *key, int32_t role) {
  if (!g->subgraphs.count || !g->def->subgraphOf)
    return nullptr;
  uintptr_t id = g->def->subgraphOf(g->client, key, role);
  return id ? RelationOf(g, id) : nullptr;
}

void Flush(HyRelation *r) {
  NodeTableEach(&r->cache, FreeNode);
  NodeTableClear(&r->cache);
}

void InvalidateAt(HyGraph *g, int depth) {
  if (depth > kMaxNesting || (!g->subgraphs.count && !g->users.count))
    return;
  if (g->subgraphs.count) {
    MTEnterCS(g->cacheLock);
    for (uint32_t i = 0; i < g->subgraphs.count; i++)
      Flush((HyRelation *)g->subgraphs.elements[i]);
    MTLeaveCS(g->cacheLock);
  }
  for (uint32_t i = 0; i < g->users.count; i++)
    InvalidateAt(((HyRelation *)g->users.elements[i])->graph, depth + 1);
}

HyGraphNode *Find(HyGraph *g, const void *key, uint32_t h, int32_t role);

/* The cached node of key in r, made (unfilled) when missing; under the cache lock; raises. */
HyGraphNode *CacheNode(HyGraph *g, HyRelation *r, const void *key, uint32_t h) {
  HyGraphNode *d = FindIn(&r->cache, g, key, h, 0);
  if (!d) {
    NodeTableReserve(&r->cache, r->cache.count + 1);
    d = NewNode(g, key, h, kDerived);
    NodeTableAdd(&r->cache, d, h);
  }
  return d;
}

/* The node of key here in role for a fill: local with the role, else cached unfilled. */
HyGraphNode *Present(HyGraph *g, const void *key, int32_t role) {
  uint32_t h = KeyHash(g, key);
  HyGraphNode *local = FindLocal(g, key, h);
  if (local && (local->flags & role))
    return local;
  HyRelation *r = SupplierOf(g, key, role);
  return r ? CacheNode(g, r, key, h) : nullptr;
}

void UnfillArm(void *node, void *role) {
  HyGraphNode *d = (HyGraphNode *)node;
  int32_t bit = (int32_t)(intptr_t)role;
  d->flags &= ~bit;
  List(d, bit)->count = 0;
}

/* Fills d's list for role from the subgraph of r; under the cache lock; raises. */
void Fill(HyGraph *g, HyRelation *r, HyGraphNode *d, int32_t role) {
  d->flags |= role; /* first: a fill that meets d again takes it as it is */
  CkptArm2(0, UnfillArm, d, (void *)(intptr_t)role);
  HyGraph *sub = r->sub;
  const void *down = sub->def->mapAcross ? sub->def->mapAcross(sub->client, r->id, d->key, g->scratch) : nullptr;
  HyGraphNode *from = down ? Find(sub, down, KeyHash(sub, down), role) : nullptr;
  if (!from || !sub->def->mapUp)
    return;
  const Ord *links = List(from, role);
  for (uint32_t i = 0; i < links->count; i++) {
    const void *up = sub->def->mapUp(sub->client, r->id, At(links, i)->key, g->scratch);
    HyGraphNode *n = up ? Present(g, up, role) : nullptr;
    if (n)
      OrdAppend(List(d, role), n);
  }
}

void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

/* The derived node of key in role (filled), or null; failures give null. */
HyGraphNode *Derived(HyGraph *g, const void *key, uint32_t h, int32_t role) {
  HyRelation *r = SupplierOf(g, key, role);
  if (!r)
    return nullptr;
  MTEnterCS(g->cacheLock);
  HyGraphNode *d = FindIn(&r->cache, g, key, h, 0);
  if (!d || (role && !(d->flags & role))) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(nullptr);
      MTLeaveCS(g->cacheLock);
      return nullptr;
    }
    d = CacheNode(g, r, key, h);
    if (role && !(d->flags & role))
      Fill(g, r, d, role);
    CkptEnd();
  }
  MTLeaveCS(g->cacheLock);
  return d;
}

/* The node of key in role (any for 0): local first, else derived; nothing made locally. */
HyGraphNode *Find(HyGraph *g, const void *key, uint32_t h, int32_t role) {
  HyGraphNode *local = FindLocal(g, key, h);
  if (local && (!role || (local->flags & role)))
    return local;
  return g->subgraphs.count ? Derived(g, key, h, role) : nullptr;
}

inline HyGraphNode *FindKey(HyGraph *g, const void *key, int32_t role) {
  return g && key ? Find(g, key, KeyHash(g, key), role) : nullptr;
}

/* ---- Undoable steps ------------------------------------------------------------------------ */

/*
** While undo is suspended edits are made directly.  Each editing call asks
** once and keeps the answer in its graph for the steps it makes (asking
** costs a look at the calling thread).
*/
inline bool Direct(void) { return (UndoSysState() & UNDO_STATE_SUSPENDED) != 0; }

/*
** Starts an editing call: false (with the failed-check line) inside a
** pending block, whose steps would only be made when it closes: the later
** steps of one call, and of the calls after it, must see the nodes the
** earlier ones make, or a key would get two nodes.
*/
bool BeginEdit(HyGraph *g) {
  int32_t state = UndoSysState();
  g->direct = (state & UNDO_STATE_SUSPENDED) != 0;
  if (!g->direct && state == UNDO_STATE_PENDING) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "hygraph", __LINE__, "link graph edits in a pending block:", "refused");
    return false;
  }
  return true;
}

void SetFlags(HyGraph *g, HyGraphNode *n, int32_t flags) {
  if (g->direct)
    n->flags = flags;
  else
    UndoableSetInt(&n->flags, flags);
  InvalidateAt(g, 0);
}

/* Inserts n at index at of list (out of 0 .. count: at the end). */
void ListInsert(Ord *list, HyGraphNode *n, int32_t at, bool direct) {
  if (at < 0 || (uint32_t)at > list->count)
    at = (int32_t)list->count;
  if (direct)
    OrdInsertX(list, n, at);
  else
    UndoableOrdInsert(list, n, nullptr, at, nullptr);
}

void ListRemove(Ord *list, int32_t at, bool direct) {
  if (at < 0)
    return;
  if (direct)
    OrdRemove(list, nullptr, at);
  else
    UndoableOrdRemove(list, at, nullptr);
}

void ListMove(Ord *list, int32_t from, int32_t to, bool direct) {
  if (direct)
    OrdExchange(list, from, to);
  else
    UndoableOrdExchange(list, from, to);
}

/* Puts a node into, or takes it out of, its graph's table (a toggle of the history). */
void TableToggle(void *data, int32_t, void *) {
  HyGraphNode *n = (HyGraphNode *)data;
  HyGraph *g = n->graph;
  if (n->inTable) {
    NodeTableRemove(&g->nodes, n, n->hash);
    n->inTable = 0;
    n->refs--;
  } else {
    NodeTableAdd(&g->nodes, n, n->hash); /* room was reserved when it was first added */
    n->inTable = 1;
    n->refs++;
  }
  UndoNewCode(n->inTable ? 0 : 1);
  InvalidateAt(g, 0);
}

void TableRelease(void *data, int32_t) { DropNode((HyGraphNode *)data); }

/*
** Adds a step to the history, which then owns data (release frees its
** part); when the history refuses it, data is released here and the failure
** raised on.
*/
void Record(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc release) {
  if (CKPT_BEGIN()) {
    release(data, code);
    CkptPropagate();
    return;
  }
  UndoApplyPending(code, apply, data, release);
  CkptEnd();
}

/*
** Runs a membership toggle (apply, with release for its step): through the
** history, whose step holds one reference of data until it is released, or
** directly while undo is suspended.  Raises the history's failures.
*/
void Toggle(bool direct, int32_t *refs, bool in, UndoApplyFunc apply, UndoFreeFunc release, void *data) {
  ++*refs;
  if (direct) {
    apply(data, 0, nullptr);
    release(data, 0);
    return;
  }
  Record(in ? 0 : 1, apply, data, release);
}

/* Adds n (new, no reference yet) to the table, or takes it out; raises (n is then released). */
void ToggleInTable(HyGraphNode *n) {
  if (!n->inTable) {
    NodeTable *table = &n->graph->nodes;
    if (CKPT_BEGIN()) {
      if (!n->refs)
        FreeNode(n);
      CkptPropagate();
      return;
    }
    NodeTableReserve(table, table->count + 1);
    CkptEnd();
  }
  Toggle(n->graph->direct, &n->refs, n->inTable, TableToggle, TableRelease, n);
}

/* The change record of a notification toggle; key copies follow it when keys are copied. */
struct Change {
  HyGraphChange pub;
  uint32_t current; /* the event the next call sends */
  size_t size;
};

void Send(HyGraphChange *c, uint32_t event) {
  HyGraph *g = c->graph;
  if (!c->quiet)
    PortNotify(g->port, g, event, (uint64_t)(uintptr_t)c);
  if (event & HYGRAPH_EV_AFTER)
    InvalidateAt(g, 0);
}

void NotifyToggle(void *data, int32_t, void *) {
  Change *c = (Change *)data;
  uint32_t event = c->current, other = c->pub.paired;
  Send(&c->pub, event); /* paired names the event of the next call meanwhile */
  c->current = other;
  c->pub.paired = event;
  UndoNewCode((int32_t)other);
}

void ChangeRelease(void *data, int32_t) {
  Change *c = (Change *)data;
  FreeHeap(c, c->size);
}

/* One notification step: sends event now (its pair on the way back); raises. */
void Notify(HyGraph *g, bool direct, uint32_t event, uint32_t paired, const HyGraphNode *s,
            const HyGraphNode *t) {
  int32_t quiet = __atomic_load_n(&gQuiet, __ATOMIC_RELAXED);
  if (direct) {
    HyGraphChange c = {g, s->key, t->key, paired, quiet};
    Send(&c, event);
    return;
  }
  size_t size = sizeof(Change) + 2 * g->keySize;
  Change *c = (Change *)StdAlloc(size);
  c->size = size;
  c->pub = {g, s->key, t->key, event, quiet};
  c->current = event;
  c->pub.paired = paired;
  if (g->keySize) {
    char *copies = (char *)(c + 1);
    memcpy(copies, s->key, g->keySize);
    memcpy(copies + g->keySize, t->key, g->keySize);
    c->pub.source = copies;
    c->pub.target = copies + g->keySize;
  }
  Record((int32_t)event, NotifyToggle, c, ChangeRelease);
}

/* ---- The three link edits ------------------------------------------------------------------ */

void Insert(HyGraph *g, HyGraphNode *s, HyGraphNode *t, int32_t sAt, int32_t tAt) {
  const bool direct = g->direct;
  if (s->fwd.count == s->fwd.capacity) /* room first: the lists change together or not at all */
    OrdIncrementMax(&s->fwd, 1);
  if (t->rev.count == t->rev.capacity)
    OrdIncrementMax(&t->rev, 1);
  Notify(g, direct, HYGRAPH_EV_ADDING, HYGRAPH_EV_REMOVED, s, t);
  ListInsert(&s->fwd, t, sAt, direct);
  ListInsert(&t->rev, s, tAt, direct);
  Notify(g, direct, HYGRAPH_EV_ADDED, HYGRAPH_EV_REMOVING, s, t);
}

void Remove(HyGraph *g, HyGraphNode *s, HyGraphNode *t, int32_t sAt, int32_t tAt) {
  const bool direct = g->direct;
  Notify(g, direct, HYGRAPH_EV_REMOVING, HYGRAPH_EV_ADDED, s, t);
  ListRemove(&s->fwd, sAt, direct);
  ListRemove(&t->rev, tAt, direct);
  Notify(g, direct, HYGRAPH_EV_REMOVED, HYGRAPH_EV_ADDING, s, t);
}

void Move(HyGraph *g, HyGraphNode *s, HyGraphNode *t, int32_t sFrom, int32_t sTo, int32_t tFrom, int32_t tTo) {
  const bool direct = g->direct;
  Notify(g, direct, HYGRAPH_EV_MOVING, HYGRAPH_EV_MOVED, s, t);
  ListMove(&s->fwd, sFrom, sTo, direct);
  ListMove(&t->rev, tFrom, tTo, direct);
  Notify(g, direct, HYGRAPH_EV_MOVED, HYGRAPH_EV_MOVING, s, t);
}

/* ---- Local nodes ------------------------------------------------------------------------------ */

void FreeArm(void *block, size_t size) { FreeHeap(block, size); }

HyGraphNode *Need(HyGraph *g, const void *key, int32_t role);

/*
** The keys of a derived node's links in role, copied (the caches are
** flushed as soon as the key gets its local node): count keys (copies, or
** the pointers themselves) in a block the caller frees with FreeKeys.
** Raises (then nothing is allocated).
*/
struct KeyCopies {
  char *keys;
  uint32_t count;
  size_t each;
};

KeyCopies CopyKeys(HyGraph *g, HyGraphNode *d, int32_t role) {
  KeyCopies c = {nullptr, 0, g->keySize ? g->keySize : sizeof(void *)};
  const Ord *links = d ? List(d, role) : nullptr;
  if (!links || !links->count)
    return c;
  c.keys = (char *)StdAlloc(c.each * links->count);
  c.count = links->count;
  for (uint32_t i = 0; i < c.count; i++) {
    const void *k = At(links, i)->key;
    memcpy(c.keys + i * c.each, g->keySize ? k : (const void *)&k, c.each);
  }
  return c;
}

void FreeKeys(const KeyCopies &c) {
  if (c.keys)
    FreeHeap(c.keys, c.each * c.count);
}

/*
** Links local node n in role to each key of c, which gets a local node in
** the other role.  That node takes over its own derived links, which hold n
** as a rule; when they do not (its list there was made local and empty
** before), n is added to it, so the two lists agree.
*/
void LinkCopies(HyGraph *g, HyGraphNode *n, int32_t role, const KeyCopies &c) {
  int32_t other = role == kForward ? kReverse : kForward;
  Ord *mine = List(n, role);
  for (uint32_t i = 0; i < c.count; i++) {
    const char *slot = c.keys + i * c.each;
    const void *k = g->keySize ? (const void *)slot : *(const void *const *)slot;
    HyGraphNode *m = Need(g, k, other);
    if (!m)
      continue;
    if (IndexOf(mine, m) < 0)
      ListInsert(mine, m, -1, g->direct);
    if (IndexOf(List(m, other), n) < 0)
      ListInsert(List(m, other), n, -1, g->direct);
  }
}

/* The local node of key given role, or a new one; null when the create hook refuses quietly; raises. */
HyGraphNode *MakeLocal(HyGraph *g, const void *key, uint32_t h, HyGraphNode *local, int32_t role, bool overDerived) {
  if (local) {
    SetFlags(g, local, local->flags | role);
    return local;
  }
  if (g->def->create) {
    int32_t answer = g->def->create(g->client, key);
    if (answer < 0)
      CkptThrow(answer);
    if (answer > 0)
      return nullptr;
  }
  HyGraphNode *n = NewNode(g, key, h, role | (overDerived ? kOverDerived : 0));
  ToggleInTable(n);
  return n;
}

/*
** The local node of key with role, made (or given the role) when needed,
** taking over the derived links of that role: each linked key gets a local
** node in the other role.  Null when the create hook refuses quietly;
** raises its negative answer and every other failure.
*/
HyGraphNode *Need(HyGraph *g, const void *key, int32_t role) {
  uint32_t h = KeyHash(g, key);
  HyGraphNode *local = FindLocal(g, key, h);
  if (local && (local->flags & role))
    return local;
  HyGraphNode *d = g->subgraphs.count ? Derived(g, key, h, role) : nullptr;
  const KeyCopies links = CopyKeys(g, d, role);
  if (!links.count)
    return MakeLocal(g, key, h, local, role, d != nullptr);
  if (CKPT_BEGIN()) {
    FreeKeys(links);
    CkptPropagate();
    return nullptr;
  }
  HyGraphNode *n = MakeLocal(g, key, h, local, role, d != nullptr);
  if (n)
    LinkCopies(g, n, role, links);
  CkptEnd();
  FreeKeys(links);
  return n;
}

/* Removes every link of the local node n (forward ones last to first, then reverse ones). */
void ClearLinks(HyGraph *g, HyGraphNode *n) {
  while (n->fwd.count) {
    int32_t at = (int32_t)n->fwd.count - 1;
    HyGraphNode *t = At(&n->fwd, (uint32_t)at);
    Remove(g, n, t, at, IndexOf(&t->rev, n));
  }
  while (n->rev.count) {
    int32_t at = (int32_t)n->rev.count - 1;
    HyGraphNode *s = At(&n->rev, (uint32_t)at);
    Remove(g, s, n, IndexOf(&s->fwd, n), at);
  }
}

inline bool HasLinks(const HyGraphNode *n) { return n && (n->fwd.count || n->rev.count); }

/* The clearing of HyGraphClearNode in the caller's frame; the local node or null. */
HyGraphNode *Clear(HyGraph *g, const void *key) {
  uint32_t h = KeyHash(g, key);
  HyGraphNode *local = FindLocal(g, key, h);
  HyGraphNode *fwd = Find(g, key, h, kForward), *rev = Find(g, key, h, kReverse);
  if (!HasLinks(fwd) && !HasLinks(rev))
    return local;
  if (fwd && fwd->fwd.count && fwd != local)
    fwd = Need(g, key, kForward);
  if (rev && rev->rev.count && rev != local)
    rev = Need(g, key, kReverse);
  local = FindLocal(g, key, h);
  if (local)
    ClearLinks(g, local);
  return local;
}

/* Enumerates a table's nodes into an Ord (the caller frees it); raises. */
void TableNodes(const NodeTable *table, Ord *out) {
  out->count = 0;
  OrdSetMax(out, table->count);
  NodeTableEach(table, [out](HyGraphNode *n) { OrdAppend(out, n); });
}

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* ---- Relations ------------------------------------------------------------------------------------ */

void FreeRelation(HyRelation *r) {
  Flush(r);
  NodeTableFree(&r->cache);
  FreeHeap(r, sizeof *r);
}

void DropRelation(HyRelation *r) {
  if (--r->refs == 0)
    FreeRelation(r);
}

void Unlink(HyRelation *r) {
  if (r->graph)
    OrdDeletePtr(&r->graph->subgraphs, r);
  if (r->sub)
    OrdDeletePtr(&r->sub->users, r);
  r->linked = 0;
  r->refs--;
}

void RelationToggle(void *data, int32_t, void *) {
  HyRelation *r = (HyRelation *)data;
  HyGraph *g = r->graph;
  if (r->linked) {
    Unlink(r);
    Flush(r);
  } else {
    OrdInsert(&g->subgraphs, r, nullptr); /* room was reserved when it was made */
    OrdInsert(&r->sub->users, r, nullptr);
    r->linked = 1;
    r->refs++;
  }
  UndoNewCode(r->linked ? 0 : 1);
  InvalidateAt(g, 0);
}

void RelationRelease(void *data, int32_t) { DropRelation((HyRelation *)data); }

void ToggleRelation(HyRelation *r) {
  Toggle(r->graph->direct, &r->refs, r->linked, RelationToggle, RelationRelease, r);
}

void CleanupAt(HyGraph *g, int depth);

}  // namespace

/* ---- Start-up ------------------------------------------------------------------------------------------ */

/*
** HyGraphStartup: counted; the first call starts the undo system and the
** ports.  1, or 0 when either failed (what was started is stopped again).
*/
int32_t HyGraphStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (!UndoSysStartup())
    return 0;
  if (!PortsStartup()) {
    UndoSysShutdown();
    return 0;
  }
  gStartCount = 1;
  return 1;
}

void HyGraphShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  PortsShutdown();
  UndoSysShutdown();
}

void HyGraphSetQuiet(int32_t quiet) { __atomic_store_n(&gQuiet, quiet ? 1 : 0, __ATOMIC_RELAXED); }

/* ---- Graphs ------------------------------------------------------------------------------------------------ */

namespace {
void DestroyParts(HyGraph *g) {
  if (g->port)
    PortDestroy(g->port);
  NodeTableFree(&g->nodes);
  if (g->cacheLock)
    MTDestroyCriticalSection(g->cacheLock);
  if (g->scratch)
    FreeHeap(g->scratch, g->scratchSize);
  FreeHeap(g, sizeof *g);
}
void DestroyPartsArm(void *g) { DestroyParts((HyGraph *)g); }
}  // namespace

/*
** HyGraphCreate: the graph, its node table, cache lock, port and scratch
** buffer, in a frame of its own.  Null for a def without hash or compare, or
** when anything fails (what was made is freed; nothing is raised).
*/
HyGraph *HyGraphCreate(const HyGraphDef *def, void *client) {
  if (!def || !def->hash || !def->compare)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  HyGraph *g = (HyGraph *)StdAlloc(sizeof *g);
  CkptArm1(0, DestroyPartsArm, g);
  g->def = def;
  g->client = client;
  g->keySize = def->keySize;
  g->cacheLock = MTCreateCriticalSection();
  if (!g->cacheLock)
    CkptThrow(KXe_OUTOFMEMORY);
  if (g->keySize) {
    g->scratch = StdAlloc(g->keySize);
    g->scratchSize = g->keySize;
  }
  g->port = PortCreateNamed(client, g, nullptr, "hygraph");
  if (!g->port)
    CkptThrow(KXe_OUTOFMEMORY);
  CkptEnd();
  return g;
}

void HyGraphDestroy(HyGraph *graph) {
  HyGraph *g = graph;
  if (!g)
    return;
  PortDestroy(g->port);
  g->port = nullptr;
  XObjectRelease(g->object);
  /* Out of the graphs this one supplies, whose caches may hold what it gave. */
  while (g->users.count) {
    HyRelation *r = (HyRelation *)g->users.elements[g->users.count - 1];
    HyGraph *parent = r->graph;
    Unlink(r);
    Flush(r);
    r->sub = nullptr;
    InvalidateAt(parent, 0);
    if (r->refs == 0)
      FreeRelation(r);
  }
  while (g->subgraphs.count) {
    HyRelation *r = (HyRelation *)g->subgraphs.elements[g->subgraphs.count - 1];
    Unlink(r);
    Flush(r);
    r->graph = nullptr;
    if (r->refs == 0)
      FreeRelation(r);
  }
  NodeTableEach(&g->nodes, [](HyGraphNode *n) {
    n->inTable = 0;
    n->graph = nullptr;
    DropNode(n);
  });
  OrdFree(&g->subgraphs);
  OrdFree(&g->users);
  DestroyParts(g);
}

Port *HyGraphPort(HyGraph *graph) { return graph ? graph->port : nullptr; }

void HyGraphSetObject(HyGraph *graph, XObject object) {
  if (!graph)
    return;
  XObject old = graph->object;
  graph->object = object;
  XObjectRelease(old);
}

namespace {
int32_t IsEmptyAt(HyGraph *g, int depth) {
  if (g->nodes.count)
    return 0;
  if (depth > kMaxNesting)
    return 1;
  for (uint32_t i = 0; i < g->subgraphs.count; i++)
    if (!IsEmptyAt(((HyRelation *)g->subgraphs.elements[i])->sub, depth + 1))
      return 0;
  return 1;
}
}  // namespace

int32_t HyGraphIsEmpty(HyGraph *graph) { return graph ? IsEmptyAt(graph, 0) : 1; }

/* ---- Edits ------------------------------------------------------------------------------------------------------ */

/*
** HyGraphAddLink: nothing when the source's forward node already links to
** the target.  Otherwise the add-link hook, then in a frame the source's
** and the target's local nodes (made when needed) and the link at the end
** of both lists, four undoable steps.  0, the hook's code, or 1.
*/
int32_t HyGraphAddLink(HyGraph *graph, const void *source, const void *target) {
  HyGraph *g = graph;
  if (!g || !source || !target)
    return 1;
  HyGraphNode *fs = FindKey(g, source, kForward);
  HyGraphNode *rt = FindKey(g, target, kReverse);
  if (fs && rt && Linked(g, fs, rt, target))
    return 0;
  if (g->def->addLink) {
    int32_t answer = g->def->addLink(g->client, source, target);
    if (answer < 0)
      return answer;
  }
  if (!BeginEdit(g))
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 1;
  }
  /* Local nodes found above stay valid; derived ones go with the next flush. */
  HyGraphNode *const localTarget = rt && !(rt->flags & kDerived) ? rt : nullptr;
  HyGraphNode *s = fs && !(fs->flags & kDerived) ? fs : Need(g, source, kForward);
  HyGraphNode *t = !s ? nullptr : localTarget ? localTarget : Need(g, target, kReverse);
  if (!s || !t)
    CkptThrow(KXe_FAILED);
  /* A link copied in from a subgraph on the way counts as present. */
  if (!Linked(g, s, t, target))
    Insert(g, s, t, (int32_t)s->fwd.count, (int32_t)t->rev.count);
  CkptEnd();
  return 0;
}

namespace {
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
}  // namespace

/*
** HyGraphSetLink: an existing link (seen through the lookups) is moved when
** a position differs, after its nodes are made local; a new one is inserted
** after the add-link hook.  The edits run in a frame.  0, the hook's code,
** or 1.
*/
int32_t HyGraphSetLink(HyGraph *graph, const void *source, int32_t sourcePos, const void *target,
                       int32_t targetPos) {
  HyGraph *g = graph;
  if (!g || !source || !target)
    return 1;
  HyGraphNode *fs = FindKey(g, source, kForward), *rt = FindKey(g, target, kReverse);
  int32_t l = fs ? IndexOfKey(g, &fs->fwd, target) : -1;
  int32_t o = rt ? IndexOfKey(g, &rt->rev, source) : -1;
  bool exists = l >= 0 && o >= 0;
  if (exists && (sourcePos == -1 || sourcePos == l) && (targetPos == -1 || targetPos == o))
    return 0;
  if (!exists && g->def->addLink) {
    int32_t answer = g->def->addLink(g->client, source, target);
    if (answer < 0)
      return answer;
  }
  if (!BeginEdit(g))
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 1;
  }
  HyGraphNode *s = Need(g, source, kForward);
  HyGraphNode *t = s ? Need(g, target, kReverse) : nullptr;
  if (!s || !t)
    CkptThrow(KXe_FAILED);
  l = IndexOf(&s->fwd, t);
  o = IndexOf(&t->rev, s);
  if (l >= 0 && o >= 0) {
    int32_t sTo = sourcePos == -1 ? l : Clamp(sourcePos, 0, (int32_t)s->fwd.count - 1);
    int32_t tTo = targetPos == -1 ? o : Clamp(targetPos, 0, (int32_t)t->rev.count - 1);
    if (sTo != l || tTo != o)
      Move(g, s, t, l, sTo, o, tTo);
  } else if (l < 0 && o < 0) {
    int32_t sAt = sourcePos == -1 ? (int32_t)s->fwd.count : Clamp(sourcePos, 0, (int32_t)s->fwd.count);
    int32_t tAt = targetPos == -1 ? (int32_t)t->rev.count : Clamp(targetPos, 0, (int32_t)t->rev.count);
    Insert(g, s, t, sAt, tAt);
  }
  CkptEnd();
  return 0;
}

/*
** HyGraphDeleteLink: the hook first; then, when the link is seen, its nodes
** are made local and the link removed from both lists (four undoable steps)
** in a frame.  0 deleted, 1 otherwise.
*/
int32_t HyGraphDeleteLink(HyGraph *graph, const void *source, const void *target, void *arg) {
  HyGraph *g = graph;
  if (!g || !source || !target)
    return 1;
  if (g->def->deleteLink && g->def->deleteLink(g->client, source, target, arg) == 1)
    return 1;
  HyGraphNode *fs = FindKey(g, source, kForward), *rt = FindKey(g, target, kReverse);
  if (!fs || !rt || (IndexOfKey(g, &fs->fwd, target) < 0 && IndexOfKey(g, &rt->rev, source) < 0))
    return 1;
  if (!BeginEdit(g))
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 1;
  }
  HyGraphNode *s = Need(g, source, kForward);
  HyGraphNode *t = s ? Need(g, target, kReverse) : nullptr;
  if (!s || !t)
    CkptThrow(KXe_FAILED);
  int32_t l = IndexOf(&s->fwd, t), o = IndexOf(&t->rev, s);
  if (l < 0 && o < 0)
    CkptThrow(KXe_FAILED);
  Remove(g, s, t, l, o);
  CkptEnd();
  return 0;
}

/* HyGraphClearNode: Clear in a frame; null on failure. */
HyGraphNode *HyGraphClearNode(HyGraph *graph, const void *key) {
  if (!graph || !key)
    return nullptr;
  if (!BeginEdit(graph))
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  HyGraphNode *n = Clear(graph, key);
  CkptEnd();
  return n;
}

/*
** HyGraphDeleteNode: in a frame: the links cleared (a key with only derived
** nodes that hold links flushes the caches instead), the key deleted in each
** graph using this one, then the local node taken out of the table
** (undoable).  Failures end the call.
*/
void HyGraphDeleteNode(HyGraph *graph, const void *key) {
  HyGraph *g = graph;
  if (!g || !key)
    return;
  if (!BeginEdit(g))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  Ord users = {};
  uint32_t h = KeyHash(g, key);
  if (!FindLocal(g, key, h) && (HasLinks(Find(g, key, h, kForward)) || HasLinks(Find(g, key, h, kReverse))))
    InvalidateAt(g, 0);
  else
    Clear(g, key);
  if (g->users.count) {
    CkptArm1(1, OrdFreeArm, &users);
    OrdCopy(&users, &g->users);
    for (uint32_t i = 0; i < users.count; i++) {
      HyRelation *r = (HyRelation *)users.elements[i];
      const void *up = g->def->mapAcross ? g->def->mapAcross(g->client, r->id, key, g->scratch) : nullptr;
      if (up && r->graph)
        HyGraphDeleteNode(r->graph, up);
    }
  }
  if (HyGraphNode *n = FindLocal(g, key, h))
    ToggleInTable(n);
  CkptEnd();
}

/* ---- Reading -------------------------------------------------------------------------------------------------------- */

namespace {
/* The local node of other, when n is local: its links hold local nodes only. */
inline HyGraphNode *LocalOther(HyGraph *g, const HyGraphNode *n, const void *other) {
  return FindLocal(g, other, KeyHash(g, other));
}

int32_t CountOf(HyGraph *g, const void *key, int32_t role) {
  HyGraphNode *n = FindKey(g, key, role);
  return n ? (int32_t)List(n, role)->count : 0;
}

const void *KeyAt(HyGraph *g, const void *key, int32_t role, int32_t index) {
  HyGraphNode *n = FindKey(g, key, role);
  if (!n || index < 0)
    return nullptr;
  const Ord *list = List(n, role);
  return (uint32_t)index < list->count ? At(list, (uint32_t)index)->key : nullptr;
}

void ListOf(HyGraph *g, const void *key, int32_t role, Ord *out) {
  if (!out)
    return;
  out->count = 0;
  HyGraphNode *n = FindKey(g, key, role);
  if (!n)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  const Ord *list = List(n, role);
  OrdSetMax(out, list->count);
  for (uint32_t i = 0; i < list->count; i++)
    OrdAppend(out, (void *)At(list, i)->key);
  CkptEnd();
}

const Ord *IterOf(HyGraph *g, const void *key, int32_t role) {
  HyGraphNode *n = FindKey(g, key, role);
  return n ? List(n, role) : nullptr;
}

/* A local node's links are local nodes, one per key: other is found by its node. */
int32_t TestOf(HyGraph *g, const void *key, const void *other, int32_t role) {
  HyGraphNode *n = other ? FindKey(g, key, role) : nullptr;
  if (!n)
    return -1;
  if (n->flags & kDerived)
    return IndexOfKey(g, List(n, role), other);
  HyGraphNode *o = LocalOther(g, n, other);
  return o ? IndexOf(List(n, role), o) : -1;
}
}  // namespace

int32_t HyGraphFwdCount(HyGraph *graph, const void *key) { return CountOf(graph, key, kForward); }
int32_t HyGraphRevCount(HyGraph *graph, const void *key) { return CountOf(graph, key, kReverse); }
const void *HyGraphFwdByIndex(HyGraph *graph, const void *key, int32_t index) {
  return KeyAt(graph, key, kForward, index);
}
const void *HyGraphRevByIndex(HyGraph *graph, const void *key, int32_t index) {
  return KeyAt(graph, key, kReverse, index);
}
const void *HyGraphFwdLink(HyGraph *graph, const void *key) { return KeyAt(graph, key, kForward, 0); }
const void *HyGraphRevLink(HyGraph *graph, const void *key) { return KeyAt(graph, key, kReverse, 0); }
void HyGraphFwdList(HyGraph *graph, const void *key, Ord *list) { ListOf(graph, key, kForward, list); }
void HyGraphRevList(HyGraph *graph, const void *key, Ord *list) { ListOf(graph, key, kReverse, list); }
const Ord *HyGraphFwdIter(HyGraph *graph, const void *key) { return IterOf(graph, key, kForward); }
const Ord *HyGraphRevIter(HyGraph *graph, const void *key) { return IterOf(graph, key, kReverse); }
int32_t HyGraphIterCount(const Ord *links) { return links ? (int32_t)links->count : 0; }
const void *HyGraphIterByIndex(const Ord *links, int32_t index) {
  if (!links || index < 0 || (uint32_t)index >= links->count)
    return nullptr;
  return At(links, (uint32_t)index)->key;
}
int32_t HyGraphFwdTest(HyGraph *graph, const void *key, const void *other) {
  return TestOf(graph, key, other, kForward);
}
int32_t HyGraphRevTest(HyGraph *graph, const void *key, const void *other) {
  return TestOf(graph, key, other, kReverse);
}

/* ---- Reachability ------------------------------------------------------------------------------------------------ */

namespace {
/* The nodes a walk has met: a node table over the nodes' addresses (its
** Fibonacci mix spreads their aligned low bits). */
inline uint32_t NodeHash(const HyGraphNode *n) { return (uint32_t)(uintptr_t)n; }

inline bool Met(const NodeTable *met, const HyGraphNode *n) {
  return NodeTableFind(met, NodeHash(n), [n](HyGraphNode *m) { return m == n; }) != nullptr;
}

/* Adds n to met and to the walk's stack; false when it was met before; raises. */
bool Meet(NodeTable *met, Ord *stack, HyGraphNode *n) {
  if (Met(met, n))
    return false;
  NodeTableAdd(met, n, NodeHash(n));
  OrdAppend(stack, n);
  return true;
}

void NodeTableFreeArm(void *table) { NodeTableFree((NodeTable *)table); }

/*
** One step of a walk over local nodes: the next node of the stack gives its
** links in role to the walk.  1 when one of them was met by the walk from
** the other end (a path joins the two ends), else 0; raises.
*/
int32_t Step(Ord *stack, NodeTable *mine, const NodeTable *theirs, int32_t role) {
  HyGraphNode *n = (HyGraphNode *)OrdPop(stack);
  if (!(n->flags & role))
    return 0;
  const Ord *links = List(n, role);
  for (uint32_t i = 0; i < links->count; i++) {
    if (Met(theirs, At(links, i)))
      return 1;
    Meet(mine, stack, At(links, i));
  }
  return 0;
}

/*
** The walk of a graph without subgraphs.  Every node is local and every
** link is in both its lists, so a path from f to t is searched from both
** ends at once, one node each in turn: it ends when the walks meet or
** either has nothing left, which bounds it by twice the smaller of the two
** regions (what t's sources reach backwards, what f reaches forwards).
** Raises.
*/
int32_t ReachesLocal(HyGraphNode *f, HyGraphNode *t, NodeTable met[2], Ord stacks[2]) {
  Meet(&met[0], &stacks[0], f);
  Meet(&met[1], &stacks[1], t);
  while (stacks[0].count && stacks[1].count)
    if (Step(&stacks[0], &met[0], &met[1], kForward) || Step(&stacks[1], &met[1], &met[0], kReverse))
      return 1;
  return 0;
}

/*
** The walk of a graph with subgraphs, forwards only: derived forward and
** reverse lists need not mirror each other (a local list hides the derived
** one of its role only), so only the forward ones answer.  Each key is
** visited once, through its node in the forward role.  Raises.
*/
int32_t ReachesForward(HyGraph *g, HyGraphNode *f, const void *to, NodeTable *met, Ord *stack) {
  Meet(met, stack, f);
  while (stack->count) {
    const Ord *links = &((HyGraphNode *)OrdPop(stack))->fwd;
    for (uint32_t i = 0; i < links->count; i++) {
      HyGraphNode *m = At(links, i);
      if (Same(g, to, m))
        return 1;
      HyGraphNode *next = Find(g, m->key, m->hash, kForward);
      if (next)
        Meet(met, stack, next);
    }
  }
  return 0;
}
}  // namespace

/*
** HyGraphReaches: in a frame of its own, with the walks' node sets and
** stacks armed: both ends at once without subgraphs, forwards only with
** them.  1, 0, or -1 when the walk failed.
*/
int32_t HyGraphReaches(HyGraph *graph, const void *from, const void *to) {
  HyGraph *g = graph;
  if (!g || !from || !to)
    return 0;
  HyGraphNode *f = FindKey(g, from, kForward);
  HyGraphNode *t = g->subgraphs.count ? nullptr : FindKey(g, to, kReverse);
  if (!f || !f->fwd.count || (!g->subgraphs.count && (!t || !t->rev.count)))
    return 0;
  NodeTable met[2] = {};
  Ord stacks[2] = {};
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return -1;
  }
  CkptArm1(1, NodeTableFreeArm, &met[0]);
  CkptArm1(1, NodeTableFreeArm, &met[1]);
  CkptArm1(1, OrdFreeArm, &stacks[0]);
  CkptArm1(1, OrdFreeArm, &stacks[1]);
  int32_t found = t ? ReachesLocal(f, t, met, stacks) : ReachesForward(g, f, to, &met[0], &stacks[0]);
  CkptEnd();
  return found;
}

/* ---- Local nodes ---------------------------------------------------------------------------------------------------------- */

namespace {
const Ord *LocalList(HyGraph *g, const void *key, int32_t forward) {
  HyGraphNode *n = g && key ? FindLocal(g, key, KeyHash(g, key)) : nullptr;
  return n ? List(n, forward ? kForward : kReverse) : nullptr;
}
}  // namespace

int32_t HyGraphLocalCount(HyGraph *graph, const void *key, int32_t forward) {
  const Ord *list = LocalList(graph, key, forward);
  return list ? (int32_t)list->count : -1;
}

const void *HyGraphLocalByIndex(HyGraph *graph, const void *key, int32_t forward, int32_t index) {
  return HyGraphIterByIndex(LocalList(graph, key, forward), index);
}

int32_t HyGraphLocalTest(HyGraph *graph, const void *key, const void *other, int32_t forward) {
  const Ord *list = LocalList(graph, key, forward);
  return list && other ? IndexOfKey(graph, list, other) : -1;
}

/*
** HyGraphLocalClear: in a frame, the key's local node gets the role
** (undoable), or a new local node with the role and flag 4 is added
** (undoable); nothing when it has the role already.  Failures end the call.
*/
void HyGraphLocalClear(HyGraph *graph, const void *key, int32_t forward) {
  HyGraph *g = graph;
  if (!g || !key)
    return;
  int32_t role = forward ? kForward : kReverse;
  uint32_t h = KeyHash(g, key);
  HyGraphNode *local = FindLocal(g, key, h);
  if (local && (local->flags & role))
    return;
  if (!BeginEdit(g))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  if (local)
    SetFlags(g, local, local->flags | role);
  else
    ToggleInTable(NewNode(g, key, h, role | kOverDerived));
  CkptEnd();
}

void HyGraphEnumLocalPackets(HyGraph *graph, HyGraphEnumFunc fn, void *data) {
  if (!graph || !fn)
    return;
  NodeTableEach(&graph->nodes, [fn, data](HyGraphNode *n) {
    fn(data, n->key);
    for (uint32_t i = 0; i < n->fwd.count; i++)
      fn(data, At(&n->fwd, i)->key);
    for (uint32_t i = 0; i < n->rev.count; i++)
      fn(data, At(&n->rev, i)->key);
  });
}

/*
** HyGraphPacketsToList: in a frame (under the cache lock while the
** subgraphs are read), the local keys in table order, then with the flag
** each subgraph node's key mapped up whose node here is derived.
*/
void HyGraphPacketsToList(HyGraph *graph, Ord *list, int32_t withSubgraphs) {
  HyGraph *g = graph;
  if (!list)
    return;
  list->count = 0;
  if (!g)
    return;
  Ord nodes = {};
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  CkptArm1(1, OrdFreeArm, &nodes);
  TableNodes(&g->nodes, &nodes);
  for (uint32_t i = 0; i < nodes.count; i++)
    OrdAppend(list, (void *)((HyGraphNode *)nodes.elements[i])->key);
  if (withSubgraphs && g->subgraphs.count) {
    MTEnterCS(g->cacheLock);
    CkptArm1(1, LeaveArm, g->cacheLock);
    for (uint32_t r = 0; r < g->subgraphs.count; r++) {
      HyRelation *rel = (HyRelation *)g->subgraphs.elements[r];
      HyGraph *sub = rel->sub;
      if (!sub->def->mapUp)
        continue;
      TableNodes(&sub->nodes, &nodes);
      for (uint32_t i = 0; i < nodes.count; i++) {
        const void *up = sub->def->mapUp(sub->client, rel->id, ((HyGraphNode *)nodes.elements[i])->key, g->scratch);
        HyGraphNode *n = up ? Find(g, up, KeyHash(g, up), HYGRAPH_ANY) : nullptr;
        if (n && (n->flags & kDerived))
          OrdAppend(list, (void *)n->key);
      }
    }
  }
  CkptEnd();
}

/* ---- Subgraphs ------------------------------------------------------------------------------------------------------------ */

namespace {
void GrowScratch(HyGraph *g, size_t size) {
  if (size <= g->scratchSize)
    return;
  void *bigger = StdAlloc(size);
  if (g->scratch)
    FreeHeap(g->scratch, g->scratchSize);
  g->scratch = bigger;
  g->scratchSize = size;
}
}  // namespace

/*
** HyGraphAddSubgraph: in a frame, the relation with its cache, room in both
** arrays, and the undoable step that links it.  Failures end the call.
*/
void HyGraphAddSubgraph(HyGraph *graph, HyGraph *subgraph, uintptr_t identifier) {
  if (!graph || !subgraph || !BeginEdit(graph))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  HyRelation *r = (HyRelation *)StdAlloc(sizeof *r);
  CkptArm2PS(0, FreeArm, r, sizeof *r);
  r->graph = graph;
  r->sub = subgraph;
  r->id = identifier;
  OrdIncrementMax(&graph->subgraphs, 1);
  OrdIncrementMax(&subgraph->users, 1);
  /* Keys of either graph are mapped into the other's scratch buffer. */
  GrowScratch(graph, subgraph->keySize);
  GrowScratch(subgraph, graph->keySize);
  CkptEnd();
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr); /* the failed step released the relation */
    return;
  }
  ToggleRelation(r);
  CkptEnd();
}

/* HyGraphRemSubgraph: the relation with the identifier unlinked by an undoable step, in a frame. */
void HyGraphRemSubgraph(HyGraph *graph, HyGraph *, uintptr_t identifier) {
  if (!graph)
    return;
  HyRelation *const r = RelationOf(graph, identifier);
  if (!r)
    return;
  if (!BeginEdit(graph))
    return;
  InvalidateAt(graph, 0);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  ToggleRelation(r);
  CkptEnd();
}

namespace {
/* Whether one of links (of a subgraph node) does not map up. */
bool Unmapped(HyGraph *g, HyRelation *r, const Ord *links) {
  HyGraph *sub = r->sub;
  for (uint32_t i = 0; i < links->count; i++)
    if (!sub->def->mapUp(sub->client, r->id, At(links, i)->key, g->scratch))
      return true;
  return false;
}

void CleanupAt(HyGraph *g, int depth) {
  if (depth > kMaxNesting)
    return;
  for (uint32_t i = 0; i < g->subgraphs.count; i++)
    CleanupAt(((HyRelation *)g->subgraphs.elements[i])->sub, depth + 1);
  if (!g->subgraphs.count)
    return;
  Ord nodes = {};
  Ord relations = {};
  void *key = nullptr;
  size_t keyBytes = g->keySize ? g->keySize : 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  CkptArm1(1, OrdFreeArm, &nodes);
  CkptArm1(1, OrdFreeArm, &relations);
  OrdCopy(&relations, &g->subgraphs);
  key = StdAlloc(keyBytes);
  CkptArm2PS(1, FreeArm, key, keyBytes);
  if (!BeginEdit(g))
    CkptThrow(KXe_FAILED);
  for (uint32_t r = 0; r < relations.count; r++) {
    HyRelation *rel = (HyRelation *)relations.elements[r];
    HyGraph *sub = rel->sub;
    if (!sub || !sub->def->mapUp)
      continue;
    TableNodes(&sub->nodes, &nodes);
    for (uint32_t i = 0; i < nodes.count; i++) {
      HyGraphNode *n = (HyGraphNode *)nodes.elements[i];
      const void *up = sub->def->mapUp(sub->client, rel->id, n->key, g->scratch);
      if (!up)
        continue;
      if (g->keySize) {
        memcpy(key, up, g->keySize); /* the link checks below reuse the scratch buffer */
        up = key;
      }
      bool fwd = Unmapped(g, rel, &n->fwd), rev = Unmapped(g, rel, &n->rev);
      if (fwd)
        Need(g, up, kForward);
      if (rev)
        Need(g, up, kReverse);
    }
  }
  CkptEnd();
}
}  // namespace

void HyGraphCleanupSublinks(HyGraph *graph) {
  if (graph)
    CleanupAt(graph, 0);
}

void HyGraphInvalidate(HyGraph *graph) {
  if (graph)
    InvalidateAt(graph, 0);
}
