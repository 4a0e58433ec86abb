/*
** Link graphs (unit graph): directed links between client keys, kept in
** order at both ends, with links derived from subgraphs, every edit
** undoable and announced on the graph's change port.
**
** Every key that takes part has a node ("packet") with two ordered link
** lists: forward (the targets of its links, in link order) and reverse (the
** sources of the links to it).  A node has the forward role, the reverse
** role or both; lookups ask for one role (1 forward, 2 reverse) or any (0).
** The client describes its keys with a definition record of callbacks
** (HyGraphDef), owned by the client and read by slot.
**
** Subgraphs.  A graph may be given subgraphs (HyGraphAddSubgraph), each
** under an identifier.  For a key the graph has no local node for, the
** client's subgraphOf names the subgraph that supplies it; the graph then
** derives the key's links: the key is mapped down into the subgraph
** (mapAcross), the subgraph's links of that key are read (deeper subgraphs
** take part), and each linked key that maps up (mapUp) and has a node here
** in the same role is a link here, in the subgraph's order.  Derived nodes
** are made on first read and cached until a change flushes the caches
** (every "after" event below, and every change of which keys have local
** nodes or subgraphs).  A key with a local node in a role hides the derived
** links of that role.
**
** Undo.  Every edit goes through the undo system (undo.h): inside an open
** block it is recorded and can be undone and redone; while undo is
** suspended it is made directly.  With neither, the edit fails with
** 0x87000001 and the call answers its failure.  Inside a pending block
** edits are refused (the call answers its failure): their steps would wait
** for the block's close, while later steps must see the nodes earlier ones
** make.  A graph must outlive the
** history entries of its edits that are still to be undone or redone
** (clear the history, or undo nothing past a destruction); releasing such
** entries after the graph is gone is safe.
**
** Change events on the graph's port (HyGraphPort), each with a HyGraphChange
** as its data (valid during the delivery): HYGRAPH_EV_* below.  A link edit
** sends a "before" event and an "after" event, and so does its undo and its
** redo, so a listener always sees a matching pair.  Events with the bit
** 0x200 also flush the derived caches of the graph's subgraph relations and
** of every graph that uses it as a subgraph.  While the global quiet flag is
** set (HyGraphSetQuiet) edits record no events (their flushes still happen).
**
** Threads.  Edits and their lookups belong to the thread that owns the
** graph.  Reads (counts, by-index, tests, iterators) may come from several
** threads at once while no edit runs: the derived caches of a graph are
** filled under the graph's cache lock, taken alone or followed only by the
** locks of its subgraphs (so graphs whose subgraphs form no cycle cannot
** deadlock).  Failures travel by checkpoints: each editing call runs in its
** own frame and answers its failure as documented.
*/
#ifndef BREVIK_HYGRAPH_H
#define BREVIK_HYGRAPH_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/ord.h"
#include "brevik/port.h"

typedef struct HyGraph HyGraph;
/* A node (opaque). */
typedef struct HyGraphNode HyGraphNode;

/* Roles and directions. */
#define HYGRAPH_ANY     0
#define HYGRAPH_FORWARD 1
#define HYGRAPH_REVERSE 2

/* Change events (HyGraphPort). */
#define HYGRAPH_EV_ADDING    257 /* before a link is added */
#define HYGRAPH_EV_REMOVING  258 /* before a link is removed */
#define HYGRAPH_EV_MOVING    260 /* before a link is moved */
#define HYGRAPH_EV_ADDED     513 /* after a link was added */
#define HYGRAPH_EV_REMOVED   514 /* after a link was removed */
#define HYGRAPH_EV_MOVED     516 /* after a link was moved */
#define HYGRAPH_EV_AFTER     0x200u /* the bit of the "after" events */

/* The data of every change event: the graph, the link's keys, the event
** its undo or redo will send next, and the quiet flag of the edit. */
typedef struct HyGraphChange {
  HyGraph *graph;
  const void *source;
  const void *target;
  uint32_t paired;
  int32_t quiet;
} HyGraphChange;

/* Client callbacks; client is the graph's client data. */
typedef uint32_t (*HyGraphHashFunc)(void *client, const void *key);
/* 0 when key equals the node's key. */
typedef int32_t (*HyGraphCompareFunc)(void *client, const void *key, const void *nodeKey);
/* Before a local node is made: negative refuses with that failure code,
** positive refuses silently, 0 allows. */
typedef int32_t (*HyGraphCreateFunc)(void *client, const void *key);
/* Before a link is added: a negative result refuses it and is returned. */
typedef int32_t (*HyGraphAddLinkFunc)(void *client, const void *source, const void *target);
/* Before a link is deleted: 1 when the hook has dealt with it. */
typedef int32_t (*HyGraphDeleteLinkFunc)(void *client, const void *source, const void *target,
                                         void *arg);
/* Non-zero when key names a valid node of the client's graph (for the
** client's own callers: the link graph never calls it). */
typedef int32_t (*HyGraphKeyCheckFunc)(void *client, const void *key);
/* The identifier of the subgraph that supplies key in a direction, or 0. */
typedef uintptr_t (*HyGraphSubgraphFunc)(void *client, const void *key, int32_t direction);
/* A key mapped between a subgraph and its parent (see HyGraphDef), or null;
** the result may point into scratch (key size bytes). */
typedef const void *(*HyGraphMapFunc)(void *client, uintptr_t subgraph, const void *key,
                                      void *scratch);

/*
** The client definition, a table of words read by slot:
**   0 keySize: 0 keys are opaque pointers kept as they are; else each node
**     keeps a copy of that many bytes
**   1 hash (required)   2 keyCheck (not called here)   3 compare (required)
**   4 create, 5 addLink, 6 deleteLink: hooks, each may be null
**   7 subgraphOf (may be null: no derived links), read from the parent
**   8 mapUp (subgraph key -> parent key) and 9 mapAcross (parent key ->
**     subgraph key, and for a node deleted in a subgraph its key in each
**     parent): read from the subgraph's definition with the subgraph's
**     client data
*/
typedef struct HyGraphDef {
  uintptr_t keySize;
  HyGraphHashFunc hash;
  HyGraphKeyCheckFunc keyCheck;
  HyGraphCompareFunc compare;
  HyGraphCreateFunc create;
  HyGraphAddLinkFunc addLink;
  HyGraphDeleteLinkFunc deleteLink;
  HyGraphSubgraphFunc subgraphOf;
  HyGraphMapFunc mapUp;
  HyGraphMapFunc mapAcross;
} HyGraphDef;

/* Called by HyGraphEnumLocalPackets. */
typedef void (*HyGraphEnumFunc)(void *data, const void *key);

BREVIK_BEGIN_DECLS

/* ---- Start-up ------------------------------------------------------------- */

/* Counted start of the unit (the undo system and the ports): 1, 0 on failure.
** HyGraphShutdown: the last call stops them. */
BREVIK_API int32_t HyGraphStartup(void);
BREVIK_API void HyGraphShutdown(void);

/* ---- Graphs ----------------------------------------------------------------- */

/*
** HyGraphCreate: a new empty graph over def (kept by pointer: the client
** keeps it alive) and client data; null for a def without hash or compare,
** or when memory runs out (nothing raised).
** HyGraphDestroy: destroys the port, releases the object set with
** HyGraphSetObject, frees the nodes (a node still held by history entries
** lives until they are released) and the graph's subgraph relations, and
** unhooks the graph from the graphs it is a subgraph of (their caches are
** flushed).  Null does nothing.
*/
BREVIK_API HyGraph *HyGraphCreate(const HyGraphDef *def, void *client);
BREVIK_API void HyGraphDestroy(HyGraph *graph);

/* The change port of the graph (its source is the graph). */
BREVIK_API Port *HyGraphPort(HyGraph *graph);

/* Stores an object reference (taken over) that destruction releases. */
BREVIK_API void HyGraphSetObject(HyGraph *graph, XObject object);

/* Sets the process-wide quiet flag: edits made while it is set send no events. */
BREVIK_API void HyGraphSetQuiet(int32_t quiet);

/* 1 when the graph and all its subgraphs (recursively) have no local node. */
BREVIK_API int32_t HyGraphIsEmpty(HyGraph *graph);

/* ---- Edits ------------------------------------------------------------------------
** Each runs in its own checkpoint frame; see the results below.
*/

/*
** HyGraphAddLink: links source to target at the end of both lists.  0 when
** added or already linked (nothing recorded then); the add-link hook's
** negative code when it refuses; 1 on failure (a create hook's refusal
** included).
*/
BREVIK_API int32_t HyGraphAddLink(HyGraph *graph, const void *source, const void *target);

/*
** HyGraphSetLink: places the link source -> target at sourcePos in the
** source's forward list and targetPos in the target's reverse list.  An
** existing link is moved (-1 keeps a list's index; positions are clamped
** to the lists, negative ones to 0); a new one is inserted (-1 the end;
** clamped to 0 .. count), after the add-link hook.  0 done or unchanged;
** the hook's negative code; 1 for a null key or on failure.
*/
BREVIK_API int32_t HyGraphSetLink(HyGraph *graph, const void *source, int32_t sourcePos,
                                  const void *target, int32_t targetPos);

/*
** HyGraphDeleteLink: removes the link source -> target.  The delete-link
** hook is asked first (arg is passed to it unchanged).  0 deleted; 1 when
** not linked, the hook took it over, or on failure.
*/
BREVIK_API int32_t HyGraphDeleteLink(HyGraph *graph, const void *source, const void *target,
                                     void *arg);

/*
** HyGraphClearNode: removes every link of key (forward links last to first,
** then reverse ones), making its nodes local first.  The key's local node,
** or null when it has no node or on failure.
*/
BREVIK_API HyGraphNode *HyGraphClearNode(HyGraph *graph, const void *key);

/*
** HyGraphDeleteNode: clears key's links (a key with only derived nodes
** that hold links only flushes the caches), deletes the key's node in every
** graph that uses this one as a subgraph (mapped with mapAcross), then
** removes the local node from the graph.
*/
BREVIK_API void HyGraphDeleteNode(HyGraph *graph, const void *key);

/* ---- Reading ------------------------------------------------------------------------
** The node of a key is found in the role of the call (forward calls: the
** forward role), deriving it when needed; nothing is created.
*/

/* The number of forward / reverse links of key; 0 without a node. */
BREVIK_API int32_t HyGraphFwdCount(HyGraph *graph, const void *key);
BREVIK_API int32_t HyGraphRevCount(HyGraph *graph, const void *key);
/* The key of the index-th target / source; null out of range. */
BREVIK_API const void *HyGraphFwdByIndex(HyGraph *graph, const void *key, int32_t index);
BREVIK_API const void *HyGraphRevByIndex(HyGraph *graph, const void *key, int32_t index);
/* The first target / source, or null. */
BREVIK_API const void *HyGraphFwdLink(HyGraph *graph, const void *key);
BREVIK_API const void *HyGraphRevLink(HyGraph *graph, const void *key);
/* Empties list, then appends the linked keys in order. */
BREVIK_API void HyGraphFwdList(HyGraph *graph, const void *key, Ord *list);
BREVIK_API void HyGraphRevList(HyGraph *graph, const void *key, Ord *list);
/* The node's link array itself (read-only, valid until the next edit or
** flush), or null; read it with HyGraphIterCount and HyGraphIterByIndex. */
BREVIK_API const Ord *HyGraphFwdIter(HyGraph *graph, const void *key);
BREVIK_API const Ord *HyGraphRevIter(HyGraph *graph, const void *key);
BREVIK_API int32_t HyGraphIterCount(const Ord *links);
BREVIK_API const void *HyGraphIterByIndex(const Ord *links, int32_t index);
/* The index of the first link whose key compares equal to other, or -1. */
BREVIK_API int32_t HyGraphFwdTest(HyGraph *graph, const void *key, const void *other);
BREVIK_API int32_t HyGraphRevTest(HyGraph *graph, const void *key, const void *other);
/*
** HyGraphReaches: 1 when to is reached from from through one or more
** forward links (from itself only through a cycle), 0 when not (or for a
** null argument), -1 when the walk failed (out of memory).  Each node is
** visited once; in a graph without subgraphs the path is searched from both
** ends at once, so the walk stays within twice the smaller of what from
** reaches forwards and what reaches to.  Derived nodes may be filled.
*/
BREVIK_API int32_t HyGraphReaches(HyGraph *graph, const void *from, const void *to);

/* ---- Local nodes ----------------------------------------------------------------------
** These look at local nodes only; forward non-zero: the forward list.
*/

/* The link count of key's local node in the direction; -1 without a local node. */
BREVIK_API int32_t HyGraphLocalCount(HyGraph *graph, const void *key, int32_t forward);
/* The key of the local node's index-th link, or null. */
BREVIK_API const void *HyGraphLocalByIndex(HyGraph *graph, const void *key, int32_t forward,
                                           int32_t index);
/* The index of other among the local node's links, or -1. */
BREVIK_API int32_t HyGraphLocalTest(HyGraph *graph, const void *key, const void *other,
                                    int32_t forward);
/*
** HyGraphLocalClear: gives key an empty local list in the direction, which
** hides its derived links there (nothing when it has a local node with the
** role already).  Undoable.
*/
BREVIK_API void HyGraphLocalClear(HyGraph *graph, const void *key, int32_t forward);
/* Calls fn(data, key) for each local node, then for each of its forward and
** then reverse linked keys. */
BREVIK_API void HyGraphEnumLocalPackets(HyGraph *graph, HyGraphEnumFunc fn, void *data);
/*
** HyGraphPacketsToList: empties list and appends the keys of all local
** nodes; with withSubgraphs, also the keys mapped up from every subgraph's
** nodes that have a derived node here (keys that do not map are skipped).
** Copied keys point into the nodes: valid until the next edit or flush.
*/
BREVIK_API void HyGraphPacketsToList(HyGraph *graph, Ord *list, int32_t withSubgraphs);

/* ---- Subgraphs ---------------------------------------------------------------------------- */

/*
** HyGraphAddSubgraph: adds subgraph under identifier (undoable).
** HyGraphRemSubgraph: removes the graph's relation with that identifier
** (undoable; the subgraph argument is not consulted; nothing when absent).
** Both flush the graph's derived caches.
*/
BREVIK_API void HyGraphAddSubgraph(HyGraph *graph, HyGraph *subgraph, uintptr_t identifier);
BREVIK_API void HyGraphRemSubgraph(HyGraph *graph, HyGraph *subgraph, uintptr_t identifier);

/*
** HyGraphCleanupSublinks: cleans every subgraph first; then each subgraph
** key that maps up, one of whose forward (reverse) links does not map up,
** gets a local forward (reverse) node here.
*/
BREVIK_API void HyGraphCleanupSublinks(HyGraph *graph);

/* Flushes the derived caches of the graph and, recursively, of every graph using it. */
BREVIK_API void HyGraphInvalidate(HyGraph *graph);

BREVIK_END_DECLS

#endif
