/*
** Scene graphs: graph declarations, one graph per declaration in every
** scene, the three kinds of link keys with their checks, the link events,
** the standard numbers, root enumeration and gog links.
**
** Keys are zero-filled before use: the link graph copies their bytes.  The
** tree and acyclic checks walk iteratively with a visited set, so shared
** descendants are visited once and deep chains need no stack.
**
** Not yet complete: undoable graph lists (creation is not undoable yet,
** CinemaGraphDestroy), explicit root orders (CinemaGraphRootSetPos and
** CinemaGraphRootRemove) and scene references' subgraphs.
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

static int32_t ItemCreate(void *client, const void *key) {
  return NodeCheck((CinemaGraph *)client, (CineItem *)key);
}

static void LTabFreeArm(void *tab) { LTabDestroy((LTab *)tab); }

/* 1 when to is reached from `from` through forward links (also when the
** walk fails, so that a failure refuses the link). */
static int32_t Reaches(HyGraph *hg, const void *from, const void *to) {
  Ord stack = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  CkptArm1(1, Cine_OrdFreeArm, &stack);
  LTab *seen = LTabCreate();
  if (!seen)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, LTabFreeArm, seen);
  int32_t found = 0;
  OrdAppend(&stack, (void *)from);
  while (stack.count && !found) {
    const void *node = OrdPop(&stack);
    int32_t n = HyGraphFwdCount(hg, node);
    for (int32_t i = 0; i < n && !found; i++) {
      const void *next = HyGraphFwdByIndex(hg, node, i);
      if (next == to)
        found = 1;
      else if (next && !LTabTest(seen, (void *)next)) {
        LTabAdd(seen, (void *)next);
        OrdAppend(&stack, (void *)next);
      }
    }
  }
  CkptEnd();
  return found;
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

static const HyGraphDef kGogDef = {sizeof(CineGogKey), GogHash, NULL, GogCompare, NULL,
                                   NULL, NULL, NULL, NULL, NULL};

static const HyGraphDef kItemDef = {0, ItemHash, NULL, ItemCompare, ItemCreate,
                                    ItemAddLink, ItemDeleteLink, NULL, NULL, NULL};
static const HyGraphDef kChanDef = {sizeof(CineChanKey), ChanHash, NULL, ChanCompare, ChanCreate,
                                    ChanAddLink, NULL, NULL, NULL, NULL};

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

/*
** CinemaGraphCreate: a new graph of the scene named name, of the kind the
** type chooses (item graph unless the channel bit is set), inserted at its
** sorted place; null when the scene has one of that name.  Raises
** 0x80000002 (nothing kept).  (Not yet complete: the insertion is not
** undoable and sends no 0x10000 yet.)
*/
CinemaGraph *CinemaGraphCreate(Cinema *scene, const char *name, uint32_t type) {
  if (!scene || !name)
    return NULL;
  int32_t at = GraphSearch(scene, name);
  if (at >= 0)
    return NULL;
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
  OrdInsertX(&scene->graphs, graph, ~at);
  CkptEnd();
  return graph;
}

/* CinemaGraphDefault: declares the graph for every scene, made now in each
** open scene.  Raises 0x80000002. */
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
  CkptEnd();
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ)
    CinemaGraphCreate((Cinema *)n, name, type);
}

void Graph_FreeDecls(void) {
  ENode *n;
  while ((n = RemHead(&gCine.graphDecls)) != NULL) {
    CinemaGraphDecl *decl = (CinemaGraphDecl *)n;
    StringFree(decl->name);
    FreeHeap(decl, sizeof(CinemaGraphDecl));
  }
}

/* Every declared graph in a new scene, then its "parent" and "source". */
void Graph_CreateDefaults(Cinema *scene) {
  for (ENode *n = gCine.graphDecls.head; n->succ; n = n->succ) {
    CinemaGraphDecl *decl = (CinemaGraphDecl *)n;
    CinemaGraphCreate(scene, decl->name, decl->type);
  }
  scene->parentGraph = CinemaGraphLookup(scene, "parent");
  scene->parentHyGraph = scene->parentGraph ? scene->parentGraph->graph : NULL;
  CinemaGraph *source = CinemaGraphLookup(scene, "source");
  scene->sourceHyGraph = source ? source->graph : NULL;
}

/*
** Graph_PreOrderRev: appends the nodes reached from top through reverse
** links, depth first in link order (a node before its sources): with top
** itself when withTop is set, each node once when unique is set (its
** sources still visited).  An explicit stack: deep chains need no C stack.
** Raises 0x80000002.
*/
void Graph_PreOrderRev(HyGraph *hg, void *top, Ord *out, int32_t withTop, int32_t unique) {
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
    int32_t present = 0;
    for (uint32_t i = 0; unique && !present && i < out->count; i++)
      present = out->elements[i] == x;
    if ((x != top || withTop) && !present)
      OrdAppend(out, x);
    int32_t n = hg ? HyGraphRevCount(hg, x) : 0;
    for (int32_t k = n; k-- > 0;)
      OrdAppend(&stack, (void *)HyGraphRevByIndex(hg, x, k));
  }
  CkptEnd();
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

/*
** Graph_RemoveItem: takes the item out of every graph of its scene: in a
** tree its children move to its parent (unless the scene is remodelling),
** then its node goes; in a channel graph the nodes of every channel and of
** the item as a whole.  (Not yet complete: root orders and gog graphs come
** with the scene-graph issue.)
*/
void Graph_RemoveItem(Cinema *scene, CineItem *item) {
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    HyGraph *hg = graph->graph;
    if (graph->type & CINE_GRAPH_ITEMS) {
      if (graph->type & CINE_GRAPH_TREE) {
        const void *parent = HyGraphFwdLink(hg, item);
        if (parent && !scene->remodeling)
          for (int32_t i = HyGraphRevCount(hg, item) - 1; i >= 0; i--)
            HyGraphAddLink(hg, HyGraphRevByIndex(hg, item, i), parent);
      }
      HyGraphDeleteNode(hg, item);
    } else if (graph->type & CINE_GRAPH_GOG) {
      continue;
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
