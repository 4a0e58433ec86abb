/*
** The pvmath unit's private records: the per-mesh store of derived data
** and the tables it holds.
**
** Not yet complete: the store stands in for the meta-data kinds; each
** datum below is one kind's data with its change mask.
*/
#ifndef TALMOR_PVMATH_PVINT_H
#define TALMOR_PVMATH_PVINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/mt.h>
#include <brevik/xtra.h>

#include "talmor/pvmath.h"

/* A read-only-after-build map from a pointer to a 32-bit value (open addressing). */
typedef struct PVPtrSlot {
  void *key; /* null: free */
  uint32_t value;
} PVPtrSlot;
typedef struct PVPtrMap {
  PVPtrSlot *slots; /* key and value side by side: one cache line a probe */
  uint32_t capacity; /* a power of 2, or 0 */
} PVPtrMap;

struct MeshIndexTable {
  Mesh *mesh;
  PVPtrMap points;
  PVPtrMap polygons;
  Vertex **pointList;    /* by index */
  Polygon **polygonList; /* by index */
  uint32_t pointCount;
  uint32_t polygonCount;
};

struct MeshIC {
  Mesh *mesh;
  MeshIndexTable *index;
  uint32_t pointCount;
  uint32_t *polyStart;  /* pointCount + 1 offsets into polys */
  uint32_t *polyCount;  /* after repeats were dropped */
  Polygon **polys;
  uint32_t *nbrStart;
  uint32_t *nbrCount;
  Vertex **nbrs;
};

struct MeshEdgeIndexTable {
  Mesh *mesh;
  PVPtrMap map;        /* edge -> index */
  Ord edges;           /* by index */
  uint32_t *polyStart; /* count + 1 offsets into polys */
  Polygon **polys;
  /* The edges at each point (in neighbour order) and of each polygon (in
  ** its edge order), by element index. */
  MeshIndexTable *index;
  uint32_t pointCount;
  uint32_t polygonCount;
  uint32_t *pointStart;
  MeshEdge **pointEdges;
  uint32_t *polygonStart;
  MeshEdge **polygonEdges;
};

struct MeshGeoNormals {
  Mesh *mesh;
  MeshIndexTable *index;
  float *normals; /* three per polygon index */
  uint32_t count;
};

struct MeshTagLists {
  Mesh *mesh;
  Ord materials; /* copies of the texts */
  Ord parts;
};

struct MeshOT {
  Mesh *mesh;
  uint32_t polyCount;
};

/* The kinds of the store, their bits in valid and their change masks. */
#define PV_INDEX 0x01
#define PV_IC    0x02
#define PV_EDGES 0x04
#define PV_EIDX  0x08
#define PV_GN    0x10
#define PV_TAGS  0x20
#define PV_OT    0x40

/* One mesh's entry, the value of the store's slot in the 'MESH' container. */
typedef struct PVMeta {
  uint32_t valid;
  MeshIndexTable *index;
  MeshIC *ic;
  MeshEdgeTable *edges;
  MeshEdgeIndexTable *edgeIndex;
  MeshGeoNormals *normals;
  MeshTagLists *tags;
  MeshOT *ot;
} PVMeta;

/*
** PVMetaStartup: makes the store's lock and slot (called by the mesh
** library's start-up once its containers exist); PVMetaShutdown frees them
** with every entry.  Both raise 0x80000002 / nothing.
*/
void PVMetaStartup(void);
void PVMetaShutdown(void);

/*
** PVMetaEnter: the store's lock for the rest of the caller's open frame
** (released by an armed action), and the mesh's entry (made on first use);
** null when the store is not started or the mesh takes no values.
*/
PVMeta *PVMetaEnter(Mesh *mesh);

/* Builders, called with the lock held (pvadj.cpp, pvgeom.cpp); each raises 0x80000002. */
MeshIndexTable *PVIndexBuild(PVMeta *meta, Mesh *mesh);
MeshIC *PVICBuild(PVMeta *meta, Mesh *mesh);
MeshEdgeTable *PVEdgesBuild(PVMeta *meta, Mesh *mesh);
MeshEdgeIndexTable *PVEdgeIndexBuild(PVMeta *meta, Mesh *mesh);
MeshGeoNormals *PVNormalsBuild(PVMeta *meta, Mesh *mesh);
MeshTagLists *PVTagsBuild(PVMeta *meta, Mesh *mesh);

/* Frees of each datum (null does nothing). */
void PVIndexFree(MeshIndexTable *t);
void PVICFree(MeshIC *ic);
void PVEdgesFree(MeshEdgeTable *t);
void PVEdgeIndexFree(MeshEdgeIndexTable *t);
void PVNormalsFree(MeshGeoNormals *n);
void PVTagsFree(MeshTagLists *l);

/* The polygons of an edge and their number (null and 0 for none); validates the edge indices. */
Polygon **PVEdgePolygons(Mesh *mesh, MeshEdge *edge, uint32_t *count);

/* Pointer maps: build with PVPtrMapInit(capacity for n keys) and PVPtrMapPut. */
void PVPtrMapInit(PVPtrMap *map, uint32_t n);
void PVPtrMapPut(PVPtrMap *map, void *key, uint32_t value);
/* The value of key, or 0xFFFFFFFF. */
uint32_t PVPtrMapGet(const PVPtrMap *map, const void *key);
void PVPtrMapFree(PVPtrMap *map);

/* Heap blocks of count entries of size bytes (zero-filled), and their release. */
void *PVAlloc(size_t count, size_t size);
void PVFree(void *block, size_t count, size_t size);

/*
** The edges of a polygon in its order, as pairs of point positions:
** closed types all n cyclic pairs, "bezier" anchor pairs (0, 3), (3, 6) ...,
** "curve" consecutive pairs less the first / last when the polygon's flag
** bit 0 / 1 is set, other open types the n - 1 consecutive pairs, other
** types none.  visit(data, polygon, from, to) for each, with the pair's
** positions in the polygon's point list.
*/
typedef void (*PVEdgePairFunc)(void *data, Polygon *polygon, uint32_t from, uint32_t to);
void PVPolygonEdges(Polygon *polygon, PVEdgePairFunc visit, void *data);
/* The same pairs; with ends 0 a "curve" keeps its first and last pair (the adjacency's joins). */
void PVPolygonPairs(Polygon *polygon, int32_t ends, PVEdgePairFunc visit, void *data);

#endif
