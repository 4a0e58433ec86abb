/*
** Records of the triangle-surface unit, shared by its sources.
*/
#ifndef TALMOR_TSURF_TSURFINT_H
#define TALMOR_TSURF_TSURFINT_H

#include <stdint.h>

#include <brevik/avb.h>
#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/boxtree.h>
#include <brevik/elist.h>
#include <brevik/mt.h>
#include <brevik/octree.h>
#include <brevik/ord.h>
#include <brevik/zone.h>

#include "talmor/tsurf.h"

#define TSURF_CODE(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define TSURF_OPOS TSURF_CODE('O', 'P', 'O', 'S')
#define TSURF_NORM TSURF_CODE('N', 'O', 'R', 'M')
#define TSURF_TXUV TSURF_CODE('T', 'X', 'U', 'V')
#define TSURF_WGHT TSURF_CODE('W', 'G', 'H', 'T')
#define TSURF_MATR TSURF_CODE('M', 'A', 'T', 'R')
#define TSURF_PART TSURF_CODE('P', 'A', 'R', 'T')
#define TSURF_PICK TSURF_CODE('P', 'I', 'C', 'K')
#define TSURF_SMGP TSURF_CODE('S', 'M', 'G', 'P')
#define TSURF_PRTI TSURF_CODE('p', 'r', 't', 'i')

/* The failed-check line of the unit. */
#define TSURF_FAIL(what, why) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "tsurf", __LINE__, (what), (why))

/* One named per-vertex vector of a surface. */
typedef struct TriVector {
  AVB values;          /* dimension floats per vertex, class 3 */
  AVB gradient;        /* TXUV only: dP/du, dP/dv per vertex, or null */
  char *name;          /* own copy */
  uint32_t type;       /* four-character code */
  uint32_t dimension;  /* floats per vertex */
} TriVector;

/* A tag node. */
typedef struct TriTag {
  ENode node;
  uint32_t type;
  char *text;          /* own copy, or null */
} TriTag;

/* A hit-index element: the tree's link, then the triangle. */
typedef struct TriElement {
  void *link;
  uint32_t triangle;
} TriElement;

struct TriSurf {
  XObject object;              /* the "trisurf" object; its user data is this record */
  AVB triangles;               /* 3 indices per triangle, class 3 */
  AVB edges;                   /* 2 indices per edge, or null */
  AVB points;                  /* 1 index per vertex, or null */
  Ord vectors;                 /* TriVector records; 0 is the position */
  EList tags;                  /* TriTag nodes */
  BBox bound;                  /* valid while boundValid is set */
  BoxTree *hitIndex;           /* published with release; null until built */
  TriElement *hitElements;     /* one per triangle of hitCount */
  uint32_t vertexCount;
  uint32_t triangleCount;
  uint32_t explicitEdgeCount;  /* 0: an edge buffer was built from the triangles */
  uint32_t boundValid;         /* read with acquire, set with release */
  uint32_t hitCount;           /* the triangle count the hit index was made for */
  MTCriticalSection lock;      /* leaf: guards the lazy builds of the caches */
};

struct TriGroup {
  XObject object;              /* the "trigroup" object; its user data is this record */
  Ord surfaces;                /* TriSurf records, one reference each */
  AVB boxVertices;             /* the bound's eight corners, or null */
  BBox bound;
  uint32_t vertexTotal;        /* 0: the bound is not computed */
};

/* Generator records, all from the generator's pool. */
typedef struct TriGenVector {
  char *name;
  uint32_t type;
  uint32_t first;      /* component index of its first float */
  uint32_t dimension;  /* VMapTypeDimension of the type */
} TriGenVector;

typedef struct TriGenVertex {
  uint32_t index;
  float values[1];     /* component count floats */
} TriGenVertex;

#define TRIGEN_BLOCK 1000
typedef struct TriGenBlock {
  struct TriGenBlock *next;
  uint32_t triangles[TRIGEN_BLOCK][3];
  uint32_t count;
} TriGenBlock;

struct TriGen {
  Octree *octree;              /* vertices by position, 8 per leaf */
  Ord vertices;                /* TriGenVertex records in creation order */
  Ord components;              /* per float component: its TriGenVector at the first, else null */
  TriGenBlock *blocks;         /* the block being filled first */
  float *current;              /* the current vertex */
  uint32_t currentCapacity;    /* floats */
  GoPool *pool;
  uint32_t vertexCount;
  uint32_t triangleCount;
  uint32_t match;
};

/* tsurf.cpp */
extern const GUID *gTriSurfIID;
extern const GUID *gTriGroupIID;
extern const GUID *gTriGroup1IID;
extern const GUID *gTriTagsIID;
void TriSurf_DefineObjects(void);
void TriSurf_FreeBoxEdges(void);
/* Marks the bound stale and the hit index's boxes for refitting. */
void TriSurf_Touch(TriSurf *surface);
/* Removes every vector but the position. */
void TriSurf_RemoveVectors(TriSurf *surface);
/* The hit index of a query, built when missing or stale (a debug build
** prints the failed-check line then); null for no triangles. */
BoxTree *TriSurf_HitIndex(TriSurf *surface);
/* The box of a triangle. */
void TriSurf_TriangleBox(const TriSurf *surface, uint32_t triangle, float box[6]);

/* tsurfconv.cpp: the "soup.triSurf" receiver. */
void TriSurf_DefineSoup(void);

/* tsurfitem.cpp: the item's surface objects; the "triSurf" package and type. */
void TriSurf_DefineItemObjects(void);
void TriSurf_DefineItemType(void);

/* tsurfelt.cpp: render elements and the map of per-item render records. */
void TriSurf_DefineElementObjects(void);
void TriSurf_CreateElementMap(void);
void TriSurf_DestroyElementMap(void);
void TriSurf_DefineElementSource(void);
XObject TriSurf_BinElement(TriSurf *surface, MeshBin *bin);

/* tsurfval.cpp */
void TriSurf_DefineValueType(void);

/* tsurfblk.cpp: a group below a record store's current record. */
void TriGroup_Save(TriGroup *group, XObject store);
TriGroup *TriGroup_Load(XObject store);

#endif
