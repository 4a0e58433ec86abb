/*
** Scene graphs: the least form the scenes and items need.
**
** Not yet complete: the scene-graph issue completes this in place (graph
** events on link changes, root orders, gog graphs, the standard-number
** cache, graph destruction, undoable graph lists and scene references'
** subgraphs).  What is here: graph declarations, one graph per declaration
** in every scene, the link checks of item and channel graphs, and taking an
** item out of every graph of its scene when it is removed.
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
  HyGraphDestroy(graph->graph);
  LTabDestroy(graph->rootSet);
  OrdFree(&graph->rootOrder);
  StringFree(graph->name);
  FreeHeap(graph, sizeof(CinemaGraph));
}

static void GraphFreeArm(void *graph) { Graph_Free((CinemaGraph *)graph); }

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
  const HyGraphDef *def = (type & CINE_GRAPH_ITEMS) || !(type & CINE_GRAPH_CHANNELS) ? &kItemDef
                                                                                   : &kChanDef;
  graph->graph = HyGraphCreate(def, graph);
  if (!graph->graph)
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

const char *CinemaGraphName(CinemaGraph *graph) { return graph ? graph->name : NULL; }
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
        CineChanKey key = {item, c, 0};
        HyGraphDeleteNode(hg, &key);
      }
    }
  }
}
