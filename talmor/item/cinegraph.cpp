/*
** Scene graphs: graph declarations, one graph per declaration in every
** scene, the three kinds of link keys with their checks, the link events,
** the standard numbers, root enumeration and gog links.
**
** Keys are zero-filled before use: the link graph copies their bytes.  The
** tree and acyclic checks are the link graph's reachability walk: shared
** descendants are visited once and deep chains need no stack.
**
** Graphs enter and leave a scene's list undoably (0x10000 and 0x10001
** before the change in both directions); explicit root orders change in
** undo steps that swap the whole order (0x10002 after the change).  Keys
** of referencing scenes map to the referenced scene's graphs through the
** scene reference record, whose activation adds them as subgraphs
** (xref.cpp).
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/log.h>

#include "item/itemint.h"

/* ---- Link-graph clients -------------------------------------------------------------------- */

static int32_t InScene(CinemaGraph *graph, const CineItem *item) {
  return item && item->slot && item->slot->scene == graph->scene;
}

static int32_t Incompatible(void) {
  Scene_SetIncompatibleMessage();
  return CINE_E_INCOMPATIBLE;
}

/* The node check: the item is in the graph's scene, and a manager of its
** scene reference lets it take part in the graph. */
static int32_t NodeCheck(CinemaGraph *graph, CineItem *item) {
  if (!InScene(graph, item))
    return Incompatible();
  const CineXRefManager *m = gCine.manager;
  if (item->xref && item->xref->managerData && m && m->allowGraph &&
      !m->allowGraph(item->xref->managerData, item, graph->name)) {
    if (m->refused)
      m->refused();
    return CINE_E_REFUSED;
  }
  return 0;
}

static uint32_t ItemHash(void *client, const void *key) {
  (void)client;
  return HashPointerIndex(key);
}

static int32_t ItemCompare(void *client, const void *key, const void *nodeKey) {
  (void)client;
  return key == nodeKey ? 0 : 1;
}

/* The key checks: the node a key names may exist in the graph. */
static int32_t ItemKeyCheck(void *client, const void *key) {
  return InScene((CinemaGraph *)client, (const CineItem *)key);
}

static int32_t ChanKeyCheck(void *client, const void *key) {
  const CineChanKey *k = (const CineChanKey *)key;
  if (!InScene((CinemaGraph *)client, k->item)) {
    Scene_SetIncompatibleMessage();
    CkptRecover(CINE_E_INCOMPATIBLE);
  }
  return k->channel >= 0 && k->channel < Item_ChannelCount(k->item);
}

static int32_t ItemCreate(void *client, const void *key) {
  return NodeCheck((CinemaGraph *)client, (CineItem *)key);
}

/* 1 when to is reached from `from` through forward links (also when the
** walk fails, so that a failure refuses the link).  The link graph walks
** from both ends at once where it can: linking a new item under a deep
** chain visits the new item's side only. */
static int32_t Reaches(HyGraph *hg, const void *from, const void *to) {
  return HyGraphReaches(hg, from, to) != 0;
}

/* The link check of item graphs: same scene; no cycle in a tree or an
** acyclic graph; a tree replaces the source's forward link. */
static int32_t ItemAddLink(void *client, const void *source, const void *target) {
  CinemaGraph *graph = (CinemaGraph *)client;
  if (!InScene(graph, (const CineItem *)source) || !InScene(graph, (const CineItem *)target))
    return Incompatible();
  if (graph->type & (CINE_GRAPH_TREE | CINE_GRAPH_ACYCLIC)) {
    if (source == target || Reaches(graph->graph, target, source))
      return CINE_E_CYCLE;
  }
  if ((graph->type & CINE_GRAPH_TREE) && HyGraphFwdCount(graph->graph, source) > 0)
    HyGraphDeleteLink(graph->graph, source, HyGraphFwdLink(graph->graph, source), NULL);
  return 0;
}

static int32_t ItemDeleteLink(void *client, const void *source, const void *target, void *arg) {
  (void)arg;
  CinemaGraph *graph = (CinemaGraph *)client;
  if (!InScene(graph, (const CineItem *)source) || !InScene(graph, (const CineItem *)target)) {
    Scene_SetIncompatibleMessage();
    return 1;
  }
  return 0;
}

static uint32_t ChanHash(void *client, const void *key) {
  (void)client;
  const CineChanKey *k = (const CineChanKey *)key;
  return HashPointerIndex(k->item) + (uint32_t)k->channel;
}

static int32_t ChanCompare(void *client, const void *key, const void *nodeKey) {
  (void)client;
  const CineChanKey *a = (const CineChanKey *)key;
  const CineChanKey *b = (const CineChanKey *)nodeKey;
  return a->item == b->item && a->channel == b->channel ? 0 : 1;
}

static int32_t ChanCreate(void *client, const void *key) {
  return NodeCheck((CinemaGraph *)client, ((const CineChanKey *)key)->item);
}

static int32_t ChanAddLink(void *client, const void *source, const void *target) {
  CinemaGraph *graph = (CinemaGraph *)client;
  if (!InScene(graph, ((const CineChanKey *)source)->item) ||
      !InScene(graph, ((const CineChanKey *)target)->item))
    return Incompatible();
  return 0;
}

/* The key of a gog graph node: a node (item, index) of another graph. */
static uint32_t GogHash(void *client, const void *key) {
  (void)client;
  const CineGogKey *k = (const CineGogKey *)key;
  return HashPointerIndex(k->graph) + HashPointerIndex(k->item) + (uint32_t)k->index;
}

static int32_t GogCompare(void *client, const void *key, const void *nodeKey) {
  (void)client;
  const CineGogKey *a = (const CineGogKey *)key;
  const CineGogKey *b = (const CineGogKey *)nodeKey;
  return a->graph == b->graph && a->item == b->item && a->index == b->index ? 0 : 1;
}

/* ---- Scene references: subgraph selection and key mapping ------------------------------------ */

/* The local item standing for a referenced scene's item, or null. */
static CineItem *MapUpItem(uintptr_t xref, const CineItem *item) {
  CineXRef *x = (CineXRef *)xref;
  void *ref = NULL;
  if (!x || !x->itemMap || !item || !PMapGet(x->itemMap, item, &ref))
    return NULL;
  return (CineItem *)ref;
}

/* Across: a key of the client's own scene (a referenced scene's graph, a
** node deleted there) maps up to the referencing scene; any other key
** maps down to its reference target. */
static CineItem *MapAcrossItem(CinemaGraph *client, uintptr_t xref, const CineItem *item) {
  if (item && item->slot && item->slot->scene == client->scene)
    return MapUpItem(xref, item);
  return item ? item->refTarget : NULL;
}

static uintptr_t ItemSubgraph(void *client, const void *key, int32_t direction) {
  (void)direction;
  const CineItem *item = (const CineItem *)key;
  if (((CinemaGraph *)client)->scene->loading || !item)
    return 0;
  return (uintptr_t)item->xref;
}

static const void *ItemMapUp(void *client, uintptr_t xref, const void *key, void *scratch) {
  (void)client;
  (void)scratch;
  return MapUpItem(xref, (const CineItem *)key);
}

static const void *ItemMapAcross(void *client, uintptr_t xref, const void *key, void *scratch) {
  (void)scratch;
  return MapAcrossItem((CinemaGraph *)client, xref, (const CineItem *)key);
}

static uintptr_t ChanSubgraph(void *client, const void *key, int32_t direction) {
  return ItemSubgraph(client, ((const CineChanKey *)key)->item, direction);
}

static const void *ChanMapped(CineItem *item, const void *key, void *scratch) {
  if (!item)
    return NULL;
  CineChanKey *out = (CineChanKey *)scratch;
  memset(out, 0, sizeof *out);
  out->item = item;
  out->channel = ((const CineChanKey *)key)->channel;
  return out;
}

static const void *ChanMapUp(void *client, uintptr_t xref, const void *key, void *scratch) {
  (void)client;
  return ChanMapped(MapUpItem(xref, ((const CineChanKey *)key)->item), key, scratch);
}

static const void *ChanMapAcross(void *client, uintptr_t xref, const void *key, void *scratch) {
  return ChanMapped(MapAcrossItem((CinemaGraph *)client, xref, ((const CineChanKey *)key)->item), key,
                    scratch);
}

static uintptr_t GogSubgraph(void *client, const void *key, int32_t direction) {
  (void)client;
  (void)direction;
  const CineItem *item = ((const CineGogKey *)key)->item;
  return item ? (uintptr_t)item->xref : 0;
}

static const void *GogMapped(CineItem *item, const void *key, void *scratch) {
  if (!item)
    return NULL;
  const CineGogKey *in = (const CineGogKey *)key;
  CineGogKey *out = (CineGogKey *)scratch;
  memset(out, 0, sizeof *out);
  out->graph = in->graph;
  out->item = item;
  out->index = in->index;
  return out;
}

static const void *GogMapUp(void *client, uintptr_t xref, const void *key, void *scratch) {
  (void)client;
  return GogMapped(MapUpItem(xref, ((const CineGogKey *)key)->item), key, scratch);
}

static const void *GogMapAcross(void *client, uintptr_t xref, const void *key, void *scratch) {
  return GogMapped(MapAcrossItem((CinemaGraph *)client, xref, ((const CineGogKey *)key)->item), key,
                   scratch);
}

/* A gog node naming a channel graph's node needs the channel; others are valid. */
static int32_t GogKeyCheck(void *client, const void *key) {
  (void)client;
  const CineGogKey *k = (const CineGogKey *)key;
  if (!k->graph || !(k->graph->type & CINE_GRAPH_CHANNELS))
    return 1;
  return k->index >= 0 && k->item && k->index < Item_ChannelCount(k->item);
}

static const HyGraphDef kGogDef = {sizeof(CineGogKey), GogHash, GogKeyCheck, GogCompare, NULL,
                                   NULL, NULL, GogSubgraph, GogMapUp, GogMapAcross};

static const HyGraphDef kItemDef = {0, ItemHash, ItemKeyCheck, ItemCompare, ItemCreate,
                                    ItemAddLink, ItemDeleteLink, ItemSubgraph, ItemMapUp, ItemMapAcross};
static const HyGraphDef kChanDef = {sizeof(CineChanKey), ChanHash, ChanKeyCheck, ChanCompare, ChanCreate,
                                    ChanAddLink, NULL, ChanSubgraph, ChanMapUp, ChanMapAcross};

/* ---- Declarations and graphs ---------------------------------------------------------------- */

static int CompareGraphName(const void *name, const void *graph) {
  return strcmp((const char *)name, ((const CinemaGraph *)graph)->name);
}

static int32_t GraphSearch(Cinema *scene, const char *name) {
  return OrdSearch(&scene->graphs, name, CompareGraphName);
}

CinemaGraph *CinemaGraphLookup(Cinema *scene, const char *name) {
  if (!scene || !name)
    return NULL;
  int32_t i = GraphSearch(scene, name);
  return i >= 0 ? (CinemaGraph *)scene->graphs.elements[i] : NULL;
}

void Graph_Free(CinemaGraph *graph) {
  if (!graph)
    return;
  if (graph->graph)
    PortDetach(HyGraphPort(graph->graph), graph);
  HyGraphDestroy(graph->graph);
  LTabDestroy(graph->rootSet);
  OrdFree(&graph->rootOrder);
  StringFree(graph->name);
  FreeHeap(graph, sizeof(CinemaGraph));
}

static void GraphFreeArm(void *graph) { Graph_Free((CinemaGraph *)graph); }

/* The kind: the first of flags 1 (items), 2 (channels), 64 (gog) that is
** set; none of them: an item graph. */
static const HyGraphDef *Graph_Def(uint32_t type) {
  if (type & CINE_GRAPH_ITEMS)
    return &kItemDef;
  if (type & CINE_GRAPH_CHANNELS)
    return &kChanDef;
  if (type & CINE_GRAPH_GOG)
    return &kGogDef;
  return &kItemDef;
}

static int32_t IsItemGraph(const CinemaGraph *graph) { return Graph_Def(graph->type) == &kItemDef; }

void Graph_AddLinkOrRaise(HyGraph *hg, const void *source, const void *target) {
  int32_t code = HyGraphAddLink(hg, source, target);
  if (code != 0)
    CkptRecover(code < 0 ? code : KXe_FAILED);
}

/* 1 for a channel graph (keys {item, index}). */
int32_t Graph_IsChannels(const CinemaGraph *graph) {
  return graph && Graph_Def(graph->type) == &kChanDef;
}

/* Fills a link event from the link graph's keys. */
static void LinkEvent(CinemaGraph *graph, const HyGraphChange *change, CinemaGraphLinkEvent *ev) {
  memset(ev, 0, sizeof *ev);
  ev->graph = graph;
  const HyGraphDef *def = Graph_Def(graph->type);
  if (def == &kItemDef) {
    ev->source = (CineItem *)change->source;
    ev->target = (CineItem *)change->target;
    ev->sourceChannel = ev->targetChannel = -1;
  } else if (def == &kChanDef) {
    const CineChanKey *a = (const CineChanKey *)change->source;
    const CineChanKey *b = (const CineChanKey *)change->target;
    ev->source = a->item;
    ev->sourceChannel = a->channel;
    ev->target = b->item;
    ev->targetChannel = b->channel;
  } else {
    const CineGogKey *a = (const CineGogKey *)change->source;
    const CineGogKey *b = (const CineGogKey *)change->target;
    ev->source = a->item;
    ev->sourceChannel = a->index;
    ev->target = b->item;
    ev->targetChannel = b->index;
  }
}

/* The graph's listener on its link graph: each link change as scene
** events, bracketed by 0x12000 and 0x12011; the "parent" graph also tells
** the items (0x12005 the parent, 0x12004 the child). */
static void GraphListen(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  CinemaGraph *graph = (CinemaGraph *)key;
  const HyGraphChange *change = (const HyGraphChange *)(uintptr_t)data;
  if (!change || !graph || !graph->scene)
    return;
  Cinema *scene = graph->scene;
  CinemaGraphLinkEvent ev;
  LinkEvent(graph, change, &ev);
  int32_t parent = graph == scene->parentGraph;
  if (event & 0x100u)
    Cinema_OutEvent(scene, CINE_EV_BATCH_BEGIN, scene);
  switch (event) {
    case HYGRAPH_EV_ADDED:
      /* An item that gains a forward link in a tree leaves the root order. */
      if (IsItemGraph(graph) && (graph->type & CINE_GRAPH_TREE) &&
          (UndoSysState() & UNDO_STATE_UNDOING) != UNDO_STATE_UNDOING &&
          (UndoSysState() & UNDO_STATE_REDOING) != UNDO_STATE_REDOING && ev.source &&
          HyGraphFwdCount(graph->graph, ev.source) > 0)
        CinemaGraphRootRemove(graph, ev.source);
      Cinema_OutEvent(scene, CINE_EV_LINK_ADDED, &ev);
      break;
    case HYGRAPH_EV_REMOVED:
      Cinema_OutEvent(scene, CINE_EV_LINK_REMOVED, &ev);
      break;
    case HYGRAPH_EV_REMOVING:
      Cinema_OutEvent(scene, CINE_EV_LINK_REMOVING, &ev);
      break;
    case HYGRAPH_EV_MOVED:
      Cinema_OutEvent(scene, CINE_EV_LINK_MOVED, &ev);
      break;
    default:
      break;
  }
  if (parent && (event == HYGRAPH_EV_ADDED || event == HYGRAPH_EV_REMOVED ||
                 event == HYGRAPH_EV_MOVED)) {
    Cinema_OutEvent(scene, CINE_EV_ITEM_CHILDREN, ev.target);
    Cinema_OutEvent(scene, CINE_EV_ITEM_PARENT, ev.source);
  }
  if (event & HYGRAPH_EV_AFTER)
    Cinema_OutEvent(scene, CINE_EV_BATCH_END, scene);
}

/* The scene's fields that name graphs, after the list changed: the
** "parent" graph and link graph, the "source" link graph, and the
** standard-number cache (a graph that left is never returned). */
static void SceneGraphFields(Cinema *scene) {
  scene->parentGraph = CinemaGraphLookup(scene, "parent");
  scene->parentHyGraph = scene->parentGraph ? scene->parentGraph->graph : NULL;
  CinemaGraph *source = CinemaGraphLookup(scene, "source");
  scene->sourceHyGraph = source ? source->graph : NULL;
  memset(scene->standardGraphs, 0, sizeof scene->standardGraphs);
}

/* An undoable insertion or removal of a graph in its scene's list; the
** graph is the step's while it is out. */
typedef struct GraphListStep {
  CinemaGraph *graph;
  uint32_t removal;
} GraphListStep;

static void ListApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  GraphListStep *step = (GraphListStep *)data;
  CinemaGraph *graph = step->graph;
  Cinema *scene = graph->scene;
  int32_t in = step->removal ? code == 1 : code == 0;
  if (in) {
    int32_t at = GraphSearch(scene, graph->name);
    if (at < 0)
      OrdInsertX(&scene->graphs, graph, ~at);
  } else {
    OrdRemoveElt(&scene->graphs, graph);
  }
  SceneGraphFields(scene);
  UndoNewCode(code ? 0 : 1);
}

static void ListFree(void *data, int32_t code) {
  GraphListStep *step = (GraphListStep *)data;
  int32_t out = step->removal ? code == 1 : code == 0;
  if (out)
    Graph_Free(step->graph);
  FreeHeap(step, sizeof(GraphListStep));
}

/* A step that failed on its first run: a new graph is freed. */
static void ListUnwind(void *data) {
  GraphListStep *step = (GraphListStep *)data;
  if (!step->removal)
    Graph_Free(step->graph);
  FreeHeap(step, sizeof(GraphListStep));
}

/* Applies the list step, with the events before the change in both
** directions: this code now and on redo, the other one on undo.  A new
** graph's owner pointer is cleared when the step takes it.  Raises. */
static void ListStep(CinemaGraph *graph, uint32_t removal, CinemaGraph **owner) {
  Cinema *scene = graph->scene;
  Cinema_UndoableEvent(1, scene, removal ? CINE_EV_GRAPH_REMOVING : CINE_EV_GRAPH_ADDING, graph);
  GraphListStep *step = (GraphListStep *)StdAlloc(sizeof(GraphListStep));
  step->graph = graph;
  step->removal = removal;
  if (owner)
    *owner = NULL;
  Cine_ApplyOwned(0, ListApply, step, ListFree, ListUnwind);
  Cinema_UndoableEvent(0, scene, removal ? CINE_EV_GRAPH_ADDING : CINE_EV_GRAPH_REMOVING, graph);
}

/* A new graph record of the scene (in no list); raises 0x80000002,
** nothing kept. */
static CinemaGraph *GraphMake(Cinema *scene, const char *name, uint32_t type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CinemaGraph *graph = (CinemaGraph *)StdAlloc(sizeof(CinemaGraph));
  CkptArm1(0, GraphFreeArm, graph);
  graph->scene = scene;
  graph->type = type;
  graph->rootPosition = -1;
  graph->rootScan.position = -2;
  graph->name = StringCopy(name);
  graph->rootSet = LTabCreate();
  if (!graph->rootSet)
    CkptRecover(KXe_OUTOFMEMORY);
  graph->graph = HyGraphCreate(Graph_Def(type), graph);
  if (!graph->graph)
    CkptRecover(KXe_OUTOFMEMORY);
  if (PortAttach(HyGraphPort(graph->graph), graph, GraphListen) != 1)
    CkptRecover(KXe_OUTOFMEMORY);
  OrdIncrementMax(&scene->graphs, 1);
  CkptEnd();
  return graph;
}

/*
** CinemaGraphCreate: a new graph of the scene named name, of the kind the
** type chooses (item graph unless the channel bit is set), inserted
** undoably at its sorted place (0x10000 now and on redo, 0x10001 on undo);
** null when the scene has one of that name.  Needs an open undo block or
** suspended undo.  Raises 0x80000002 or the undo system's failure (nothing
** kept).
*/
CinemaGraph *CinemaGraphCreate(Cinema *scene, const char *name, uint32_t type) {
  if (!scene || !name || GraphSearch(scene, name) >= 0)
    return NULL;
  CinemaGraph *graph = GraphMake(scene, name, type);
  CinemaGraph *owned = graph;
  if (CKPT_BEGIN()) {
    Graph_Free(owned);
    CkptPropagate();
    return NULL;
  }
  ListStep(graph, 0, &owned);
  CkptEnd();
  return graph;
}

/*
** CinemaGraphDestroy: removes the scene's graph of the graph's name
** undoably (0x10001 now and on redo, 0x10000 on undo); the record is freed
** when the removal can no longer be undone.  1, also when the scene has no
** graph of that name; 0 when a failure was caught.
*/
int32_t CinemaGraphDestroy(Cinema *scene, CinemaGraph *graph) {
  CINE_THREAD("CinemaGraphDestroy");
  CinemaGraph *found = graph ? CinemaGraphLookup(scene, graph->name) : NULL;
  if (!found)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  ListStep(found, 1, NULL);
  CkptEnd();
  return 1;
}

static void SuspendEndArm(void) { UndoSuspendInThreadEnd(); }

/* CinemaGraphDefault: declares the graph for every scene, made now in each
** open scene (not undoably; 0x10000 is sent).  Raises 0x80000002. */
void CinemaGraphDefault(const char *name, uint32_t type) {
  if (!name)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CinemaGraphDecl *decl = (CinemaGraphDecl *)StdAlloc(sizeof(CinemaGraphDecl));
  CkptArm2PS(0, StdFreeArm, decl, sizeof(CinemaGraphDecl));
  decl->name = StringCopy(name);
  decl->type = type;
  AddTail(&gCine.graphDecls, &decl->node);
  /* A declaration is not undone, so neither are the graphs it gives the
  ** open scenes. */
  UndoSuspendInThreadBegin();
  CkptArm0(1, SuspendEndArm);
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ)
    CinemaGraphCreate((Cinema *)n, name, type);
  CkptEnd();
}

int32_t CinemaGraphIsDefault(const char *name) {
  if (!name || !gCine.graphDecls.head)
    return 0;
  for (ENode *n = gCine.graphDecls.head; n->succ; n = n->succ)
    if (strcmp(((CinemaGraphDecl *)n)->name, name) == 0)
      return 1;
  return 0;
}

void Graph_FreeDecls(void) {
  ENode *n;
  while ((n = RemHead(&gCine.graphDecls)) != NULL) {
    CinemaGraphDecl *decl = (CinemaGraphDecl *)n;
    StringFree(decl->name);
    FreeHeap(decl, sizeof(CinemaGraphDecl));
  }
}

/* Every declared graph in a new scene record (which owns them at once: no
** undo step, no event, the scene is in no list yet), then its "parent" and
** "source".  Raises 0x80000002. */
void Graph_CreateDefaults(Cinema *scene) {
  for (ENode *n = gCine.graphDecls.head; n->succ; n = n->succ) {
    CinemaGraphDecl *decl = (CinemaGraphDecl *)n;
    int32_t at = GraphSearch(scene, decl->name);
    if (at < 0)
      OrdInsertX(&scene->graphs, GraphMake(scene, decl->name, decl->type), ~at);
  }
  SceneGraphFields(scene);
}

/* Up to this many listed nodes a walk scans the list for membership; past
** them it keeps the listed nodes in a set, so a long walk stays n log n. */
static const uint32_t kListedScanMax = 16;

static void ListedDestroyArm(void *tab) { LTabDestroy((LTab *)tab); }

/* 1 when x is to be appended to out: not listed yet, as the scan or the
** listed set (made from out once it outgrows the scan) tells; a node
** reported new is in the set from then on.  Arms the set's release, run
** on success and failure alike, in the caller's frame.  Raises 0x80000002. */
static int32_t ListNew(Ord *out, LTab **listed, void *x) {
  if (!*listed && out->count > kListedScanMax) {
    LTab *tab = LTabCreate();
    CkptArm1(1, ListedDestroyArm, tab);
    *listed = tab;
    for (uint32_t i = 0; i < out->count; i++)
      if (LTabAdd(tab, out->elements[i]) < 0)
        CkptRecover(KXe_OUTOFMEMORY);
  }
  if (!*listed) {
    for (uint32_t i = 0; i < out->count; i++)
      if (out->elements[i] == x)
        return 0;
    return 1;
  }
  int32_t added = LTabAdd(*listed, x);
  if (added < 0)
    CkptRecover(KXe_OUTOFMEMORY);
  return added;
}

/*
** Graph_PreOrderRev: appends the nodes reached from top through reverse
** links, depth first in link order (a node before its sources): with top
** itself when withTop is set, each node once when unique is set (its
** sources still visited; nodes out already held count as listed).  An
** explicit stack: deep chains need no C stack.  Raises 0x80000002 (out
** keeps what was appended).
*/
static void PreOrderRevListed(HyGraph *hg, void *top, Ord *out, int32_t withTop, int32_t unique,
                              LTab **listed) {
  Ord stack;
  OrdInit(&stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Cine_OrdFreeArm, &stack);
  OrdAppend(&stack, top);
  while (stack.count) {
    void *x = stack.elements[--stack.count];
    if ((x != top || withTop) && (!unique || ListNew(out, listed, x)))
      OrdAppend(out, x);
    int32_t n = hg ? HyGraphRevCount(hg, x) : 0;
    for (int32_t k = n; k-- > 0;)
      OrdAppend(&stack, (void *)HyGraphRevByIndex(hg, x, k));
  }
  CkptEnd();
}

void Graph_PreOrderRev(HyGraph *hg, void *top, Ord *out, int32_t withTop, int32_t unique) {
  LTab *listed = NULL; /* made by the walk once it outgrows the scan; released by its checkpoint */
  PreOrderRevListed(hg, top, out, withTop, unique, &listed);
}

const char *CinemaGraphName(CinemaGraph *graph) { return graph ? graph->name : NULL; }
Cinema *CinemaGraphContext(CinemaGraph *graph) { return graph ? graph->scene : NULL; }

/* ---- Standard numbers ------------------------------------------------------------------------- */

static constexpr const char *kStandardNames[CINE_GRAPH_COUNT] = {
    "pickWalkUD",     "pickWalkLR",     "select",          "chanLinks",        "weightLinks",
    "chanRefs",       "targets",        "chanMods",        "assemblyItems",    "assemblyChans",
    "assemblyRoot",   "assemblyDeform", "schmItem",        "schmChan",         "groups",
    "itemGroups",     "chanGroups",     "xfrmCore",        "xfrmLocal",        "parent",
    "source",         "particle",       "deformers",       "deformTree",       "shadeLoc",
    "localShader",    "sgenSource",     "particleSim",     "currentGroups",    "assemblyInputs",
    "assemblyOutputs", "assemblyLinks", "widgetLinks",     "itemConnect",      "polyExec",
    "chanLock",       "tool",           "selops",          "aliasItems",       "aliasChans",
    "elbowGraph",     "backdropSchmGraph", "disabledSchmGraph"};

/* The name of a standard number, null past them. */
const char *CinemaGraphStandardName(uint32_t number) {
  return number < CINE_GRAPH_COUNT ? kStandardNames[number] : NULL;
}

/* CinemaGraphById: the scene's graph of a standard number (cached; a miss
** is not cached, so a graph declared later is found), null from 43 on. */
CinemaGraph *CinemaGraphById(Cinema *scene, uint32_t number) {
  if (!scene || number >= CINE_GRAPH_COUNT)
    return NULL;
  if (!scene->standardGraphs[number])
    scene->standardGraphs[number] = CinemaGraphLookup(scene, kStandardNames[number]);
  return scene->standardGraphs[number];
}

int32_t CinemaGraphCount(Cinema *scene) { return scene ? (int32_t)scene->graphs.count : 0; }

/* The index-th graph of the name-sorted list; null for any index that is
** not below the count. */
CinemaGraph *CinemaGraphByIndex(Cinema *scene, int32_t index) {
  if (!scene || index < 0 || (uint32_t)index >= scene->graphs.count)
    return NULL;
  return (CinemaGraph *)scene->graphs.elements[index];
}

/* ---- Root enumeration ------------------------------------------------------------------------- */

/* The next implicit root of the scan: no forward link, not in the root set. */
static CineItem *NextImplicit(CinemaGraph *graph, int32_t first) {
  CineItemEnum *e = &graph->rootScan;
  for (CineItem *item = first ? CineItemEnumCinemaFirst(graph->scene, e) : CineItemEnumNext(e);
       item; item = CineItemEnumNext(e))
    if (HyGraphFwdCount(graph->graph, item) == 0 && !LTabTest(graph->rootSet, item))
      return item;
  graph->rootPosition = -1;
  return NULL;
}

CineItem *CinemaGraphFirstRoot(CinemaGraph *graph) {
  if (!graph || !IsItemGraph(graph))
    return NULL;
  memset(&graph->rootScan, 0, sizeof graph->rootScan);
  graph->rootScan.type = -1;
  graph->rootScan.position = -2;
  graph->rootPosition = 1;
  if (graph->rootOrder.count)
    return (CineItem *)graph->rootOrder.elements[0];
  return NextImplicit(graph, 1);
}

CineItem *CinemaGraphNextRoot(CinemaGraph *graph) {
  if (!graph || graph->rootPosition < 0)
    return NULL;
  int32_t p = graph->rootPosition, n = (int32_t)graph->rootOrder.count;
  if (p < n) {
    graph->rootPosition++;
    return (CineItem *)graph->rootOrder.elements[p];
  }
  if (p == n) {
    graph->rootPosition = n + 1;
    return NextImplicit(graph, 1);
  }
  return NextImplicit(graph, 0);
}

void CinemaGraphAbortEnum(CinemaGraph *graph) {
  if (!graph)
    return;
  if (graph->rootPosition > (int32_t)graph->rootOrder.count)
    graph->rootScan.position = -2;
  graph->rootPosition = -1;
}

/* The number of roots: a whole enumeration (every item of the scene). */
int32_t CinemaGraphRootCount(CinemaGraph *graph) {
  int32_t n = 0;
  for (CineItem *item = CinemaGraphFirstRoot(graph); item; item = CinemaGraphNextRoot(graph))
    n++;
  return n;
}

CineItem *CinemaGraphRootByIndex(CinemaGraph *graph, int32_t index) {
  if (!graph || index < 0)
    return NULL;
  if ((uint32_t)index < graph->rootOrder.count)
    return (CineItem *)graph->rootOrder.elements[index];
  CineItem *item = CinemaGraphFirstRoot(graph);
  for (int32_t i = 0; item && i < index; i++)
    item = CinemaGraphNextRoot(graph);
  CinemaGraphAbortEnum(graph);
  return item;
}

/* ---- Explicit root orders ----------------------------------------------------------------------- */

/* An undoable change of a root order: the step holds the other order and
** swaps it in; the root set follows the order. */
typedef struct RootStep {
  CinemaGraph *graph;
  Ord order;
} RootStep;

static void RootSetFromOrder(CinemaGraph *graph) {
  LTabClear(graph->rootSet);
  for (uint32_t i = 0; i < graph->rootOrder.count; i++)
    LTabAdd(graph->rootSet, graph->rootOrder.elements[i]);
}

static void RootApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  RootStep *step = (RootStep *)data;
  CinemaGraph *graph = step->graph;
  Ord other = graph->rootOrder;
  graph->rootOrder = step->order;
  step->order = other;
  RootSetFromOrder(graph);
  graph->rootPosition = -1;
  UndoNewCode(code ? 0 : 1);
}

static void RootFree(void *data, int32_t code) {
  (void)code;
  RootStep *step = (RootStep *)data;
  OrdFree(&step->order);
  FreeHeap(step, sizeof(RootStep));
}

static void RootUnwind(void *data) { RootFree(data, 0); }

static void RootStepArm(void *step) {
  if (step)
    RootFree(step, 0);
}

/* Makes the new order the graph's in one undoable step, with 0x10002 after
** the change on do, undo and redo.  The order is the step's from the
** start.  Raises. */
static void RootChange(CinemaGraph *graph, RootStep *step) {
  RootStep *volatile owned = step; /* read after a longjmp */
  if (CKPT_BEGIN()) {
    RootStepArm(owned);
    CkptPropagate();
    return;
  }
  Cinema_UndoableEvent(0, graph->scene, CINE_EV_GRAPH_ROOTORDER, graph);
  owned = NULL;
  Cine_ApplyOwned(0, RootApply, step, RootFree, RootUnwind);
  Cinema_UndoableEvent(1, graph->scene, CINE_EV_GRAPH_ROOTORDER, graph);
  CkptEnd();
}

static RootStep *NewRootStep(CinemaGraph *graph, void *without) {
  RootStep *step = (RootStep *)StdAlloc(sizeof(RootStep));
  step->graph = graph;
  if (CKPT_BEGIN()) {
    RootStepArm(step);
    CkptPropagate();
    return NULL;
  }
  OrdIncrementMax(&step->order, graph->rootOrder.count + 1);
  for (uint32_t i = 0; i < graph->rootOrder.count; i++)
    if (graph->rootOrder.elements[i] != without)
      OrdAppend(&step->order, graph->rootOrder.elements[i]);
  CkptEnd();
  return step;
}

/* The new order with the item at position; raises (nothing kept). */
static void RootSetPos(CinemaGraph *graph, CineItem *item, int32_t wanted) {
  volatile int32_t position = wanted;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RootStep *step = NewRootStep(graph, item);
  RootStep *owned = step;
  CkptArm2(0, CkptFreeAndClearPtr, &owned, (void *)RootStepArm);
  Ord *order = &step->order;
  if (position > (int32_t)order->count) {
    /* The roots before the position, as an enumeration gives them. */
    int32_t i = 0;
    for (CineItem *root = CinemaGraphFirstRoot(graph); root; root = CinemaGraphNextRoot(graph)) {
      if (root == item)
        continue;
      if (i >= (int32_t)order->count)
        OrdAppend(order, root);
      if (++i == position) {
        CinemaGraphAbortEnum(graph);
        break;
      }
    }
  }
  if (position < 0)
    position = 0;
  if (position > (int32_t)order->count)
    position = (int32_t)order->count;
  OrdInsertX(order, item, position);
  owned = NULL;
  RootChange(graph, step);
  CinemaChanged(graph->scene, 1);
  CkptEnd();
}

/*
** CinemaGraphRootSetPos: puts a root of an item graph at position of the
** explicit root order, undoably; the implicit roots before the position
** become explicit first.  0; -2 when the item has a forward link (nothing
** is sent); -1 when a failure was caught (or not an item graph).
*/
int32_t CinemaGraphRootSetPos(CinemaGraph *graph, CineItem *item, int32_t position) {
  CINE_THREAD("CinemaGraphRootSetPos");
  if (!graph || !item || !IsItemGraph(graph))
    return -1;
  if (HyGraphFwdCount(graph->graph, item) > 0)
    return -2;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  RootSetPos(graph, item, position);
  CkptEnd();
  return 0;
}

/* CinemaGraphRootRemove: takes the item out of the explicit root order,
** undoably (0x10002 after the change).  0; -2 when it is not in the order;
** -1 when a failure was caught.  The scene is not marked changed. */
int32_t CinemaGraphRootRemove(CinemaGraph *graph, CineItem *item) {
  if (!graph || !item || !LTabTest(graph->rootSet, item))
    return -2;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  RootChange(graph, NewRootStep(graph, item));
  CkptEnd();
  return 0;
}

/* ---- Gog links ---------------------------------------------------------------------------------- */

static void GogKeys(CineGogKey *a, CineGogKey *b, CinemaGraph *graph, CineItem *source,
                    CineItem *target, int32_t sourceIndex, int32_t targetIndex) {
  memset(a, 0, sizeof *a);
  memset(b, 0, sizeof *b);
  a->graph = b->graph = graph;
  a->item = source;
  a->index = sourceIndex;
  b->item = target;
  b->index = targetIndex;
}

int32_t CineGogAddLink(HyGraph *hg, CinemaGraph *graph, CineItem *source, CineItem *target,
                       int32_t sourceIndex, int32_t targetIndex) {
  if (!hg)
    return KXe_FAILED;
  CineGogKey a, b;
  GogKeys(&a, &b, graph, source, target, sourceIndex, targetIndex);
  return HyGraphAddLink(hg, &a, &b);
}

int32_t CineGogRemoveLink(HyGraph *hg, CinemaGraph *graph, CineItem *source, CineItem *target,
                          int32_t sourceIndex, int32_t targetIndex) {
  if (!hg)
    return 1;
  CineGogKey a, b;
  GogKeys(&a, &b, graph, source, target, sourceIndex, targetIndex);
  return HyGraphDeleteLink(hg, &a, &b, NULL);
}

int32_t CineGogTestLink(HyGraph *hg, CinemaGraph *graph, CineItem *source, CineItem *target,
                        int32_t sourceIndex, int32_t targetIndex) {
  if (!hg)
    return -1;
  CineGogKey a, b;
  GogKeys(&a, &b, graph, source, target, sourceIndex, targetIndex);
  return HyGraphFwdTest(hg, &a, &b);
}
uint32_t CinemaGraphType(CinemaGraph *graph) { return graph ? graph->type : 0; }
HyGraph *CinemaGraphHyGraph(CinemaGraph *graph) { return graph ? graph->graph : NULL; }

static void GogKeysFreeArm(void *p) {
  Ord *copies = (Ord *)p;
  for (uint32_t i = 0; i < copies->count; i++)
    FreeHeap(copies->elements[i], sizeof(CineGogKey));
  OrdFree(copies);
}

/* Deletes every local node of a gog graph that names the item. */
static void GogRemoveItem(HyGraph *hg, CineItem *item) {
  Ord keys = {NULL, 0, 0};
  Ord copies = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Cine_OrdFreeArm, &keys);
  CkptArm1(1, GogKeysFreeArm, &copies);
  HyGraphPacketsToList(hg, &keys, 0);
  /* Copies first: the listed keys point into nodes that deletions free. */
  for (uint32_t i = 0; i < keys.count; i++) {
    const CineGogKey *key = (const CineGogKey *)keys.elements[i];
    if (key->item != item)
      continue;
    OrdIncrementMax(&copies, 1);
    CineGogKey *copy = (CineGogKey *)StdAlloc(sizeof(CineGogKey));
    *copy = *key;
    OrdAppend(&copies, copy);
  }
  for (uint32_t i = 0; i < copies.count; i++)
    HyGraphDeleteNode(hg, copies.elements[i]);
  CkptEnd();
}

/*
** Graph_RemoveItem: takes the item out of every graph of its scene: out of
** explicit root orders; in a tree its children move to its parent (unless
** the scene is remodelling), then its node goes; in a channel graph the
** nodes of every channel and of the item as a whole; in a gog graph every
** node naming it.
*/
void Graph_RemoveItem(Cinema *scene, CineItem *item) {
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    HyGraph *hg = graph->graph;
    if (graph->type & CINE_GRAPH_ITEMS) {
      if (LTabTest(graph->rootSet, item) && CinemaGraphRootRemove(graph, item) == -1)
        CkptRecover(KXe_FAILED);
      if (graph->type & CINE_GRAPH_TREE) {
        const void *parent = HyGraphFwdLink(hg, item);
        if (parent && !scene->remodeling)
          for (int32_t i = HyGraphRevCount(hg, item) - 1; i >= 0; i--)
            HyGraphAddLink(hg, HyGraphRevByIndex(hg, item, i), parent);
      }
      HyGraphDeleteNode(hg, item);
    } else if (graph->type & CINE_GRAPH_GOG) {
      GogRemoveItem(hg, item);
    } else if (graph->type & CINE_GRAPH_CHANNELS) {
      int32_t count = Item_ChannelCount(item);
      for (int32_t c = -1; c < count; c++) {
        CineChanKey key;
        memset(&key, 0, sizeof key);
        key.item = item;
        key.channel = c;
        HyGraphDeleteNode(hg, &key);
      }
    }
  }
}
