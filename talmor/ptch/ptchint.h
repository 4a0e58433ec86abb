/*
** The subdivision unit's private records: the per-mesh Catmull-Clark data
** (SUBDData) with its value channels and element records, the tessellation
** templates and scratch, the sector patch, the subdivision vertex-buffer
** state, and the multiresolution data as far as the settings reach it.
**
** Locks.  The meta-data lock (MeshMetaLock) is always taken before a
** SUBDData or PSUBData lock; nothing is validated under a data lock, and
** every unlock is armed to run always.  Template slots are read without a
** lock and freed only under the meta-data lock and then the data lock.
** The data's scratch (pairBuffer) serves one thread at a time.
*/
#ifndef TALMOR_PTCH_PTCHINT_H
#define TALMOR_PTCH_PTCHINT_H

#include <stdint.h>

#include <brevik/mt.h>
#include <brevik/xtra.h>
#include <brevik/zone.h>

#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

#define SUBD_MAX_LEVEL 24
#define SUBD_SLOTS 256

typedef struct SUBDData SUBDData;
typedef struct SUBDChannel SUBDChannel;
typedef struct SUBDEdgeRec SUBDEdgeRec;

/* One value of one vertex (the geometry channel has one per vertex; UV seams split them). */
typedef struct SUBDVertRec {
  struct SUBDVertRec *next; /* the vertex's next value */
  SUBDEdgeRec *edges;       /* on the vertex's first record only */
  Vertex *vertex;
  Polygon *polygon; /* whose value this record holds; null on the first record */
  float point[3];   /* vertex point of the first step */
  float corner[3];  /* limit corner position */
  Vertex *creaseA, *creaseB;
  float creaseWeight;
  uint32_t countFlags; /* low 24 bits: polygons using the record; high 8: SUBDV_* */
} SUBDVertRec;
#define SUBDV_FIXED 0x01u
#define SUBDV_SEAM  0x02u
#define SUBDV_COUNT(r) ((r)->countFlags & 0xFFFFFFu)
#define SUBDV_FLAGS(r) ((r)->countFlags >> 24)

/* One cage edge between two value records. */
struct SUBDEdgeRec {
  SUBDEdgeRec *next;
  SUBDVertRec *from, *to; /* from first in poly1's order */
  Polygon *poly1, *poly2; /* poly2 null on a boundary; both null on an edge of three polygons */
  float point[3];         /* edge point of the first step */
  float middle[3];
  float end1[3], end2[3]; /* second-step points next to from and to */
  float weight;           /* crease, -1 to 1 */
  uint8_t fromCorner1, fromCorner2, toCorner1, toCorner2;
};

typedef struct SUBDCornerRec {
  SUBDEdgeRec *edge; /* from this corner to the next */
  SUBDVertRec *vert;
  float middle[3];
  float sub[3]; /* second-step face point of the quadrant at this corner */
} SUBDCornerRec;

typedef struct SUBDPolyRec {
  SUBDCornerRec *corners;
  float face[3];
  float centre[3];
  uint8_t cornerCount;
} SUBDPolyRec;

typedef int32_t (*SUBDSeamFunc)(SUBDChannel *channel, Vertex *vertex, Polygon *polygon);
typedef const float *(*SUBDValueFunc)(SUBDChannel *channel, Vertex *vertex, Polygon *polygon);
typedef float (*SUBDWeightFunc)(SUBDChannel *channel, Vertex *a, Vertex *b);

struct SUBDChannel {
  SUBDChannel *next, *prev;
  SUBDData *data;
  Xtra *polySlot; /* SUBDPolyRec per polygon of the root */
  Xtra *vertSlot; /* the vertex's first SUBDVertRec */
  VMap *weightMap;
  VMap *map; /* null: geometry */
  BZ *edgeZone;
  BZ *vertZone;
  MeshIC *interconnect;
  MeshPointPositions *pointPositions;
  SUBDSeamFunc seamTest;
  SUBDValueFunc value;
  SUBDWeightFunc edgeWeight;
  char *mapName;
  float scratch[3];
  int32_t polyCount;
  int32_t valid;
};

/* Tessellation scratch: positions and normals of capacity vertices. */
typedef struct SUBDSampleBuf {
  float *positions;
  float *normals;
  uint32_t capacity;
} SUBDSampleBuf;

typedef struct SUBDSample {
  float u, v;
  int32_t sector;
} SUBDSample;

/* The layout of an n-gon's sectors cut into L x L grids. */
typedef struct SUBDTessTemplate {
  SUBDSample *samples;
  uint32_t (*quads)[4];
  uint32_t *cornerIndices;
  uint32_t *ring;
  float *cornerWeights;
  uint32_t numVerts;
  uint32_t numQuads;
  uint32_t weightsPerVert;
  uint32_t ringCount;
  uint32_t sampleRoom;
  uint32_t sides;
  uint32_t segments;
} SUBDTessTemplate;

struct SUBDData {
  Mesh *mesh;
  SUBDChannel *geometry;
  SUBDChannel *first, *last; /* channels, the geometry channel first */
  MTLock lock;
  SUBDTessTemplate *templates[SUBD_SLOTS];
  SUBDSampleBuf pairBuffer;
  int32_t level;
  int32_t linearUV;
  int32_t cage;
  int32_t scratchUsers; /* the scratch's one user, checked */
};

/* The biquadratic patch of one sector. */
typedef struct SUBDSectorPatch {
  float p[9][3];
  float rows[3][3];
  float cols[3][3];
  float crease;
  float crease2;
  float step;
  float threshold;
  float cachedU;
  float cachedV;
  int32_t cornerCode;
} SUBDSectorPatch;

/* The vertex-buffer state of one polygon vertex buffer. */
typedef struct SUBDVBuf {
  SUBDChannel *geometry;
  SUBDChannel **channels;
  Mesh *mesh;
  PolyVBufAttr *requests;
  SUBDTessTemplate *templates[SUBD_SLOTS];
  SUBDSampleBuf scratch;
  int32_t count;
  int32_t level;
  uint32_t positionNeeds;
  uint32_t normalNeeds;
  int32_t fullGrid;
  int32_t anyGeometry;
  void *faceState;
} SUBDVBuf;

/*
** The multiresolution data as the settings and the UV preparation reach
** it.  Not yet complete: no polygon has quad-tree records, channels or
** displacement values; layers are named records only.
*/
typedef struct PSUBLayer {
  char *name;
} PSUBLayer;
typedef struct PSUBData {
  Mesh *mesh;
  struct PSUBData *source; /* an instance's source data, or null */
  MTLock lock;
  SUBDTessTemplate *templates[SUBD_SLOTS];
  uint8_t flags;  /* low 4 bits boundary rule; 0x10|0x20 multiresolution; 0x40 editing */
  uint8_t flags2; /* 0x2 cage; bits 2 to 5 UV boundary rule */
  int32_t level;
  int32_t currentLevel;
  int32_t normCache;
  int32_t polyCount;
  Ord layers;
  int32_t currentLayer;
  Ord channels; /* PSUBChannelCreate's channels (their maps) */
  XObject subdivObj;
  int32_t objFailed;
} PSUBData;

/* ---- Subdivision data (subddata.cpp) ---- */

/* SUBDDataOf: the mesh's subdivision data (validated), or null; raises what validation raises. */
SUBDData *SUBDDataOf(Mesh *mesh);
/* SUBDChannelRemove: unlinks the channel and frees its slots, name, zones and record. */
void SUBDChannelRemove(SUBDChannel *channel);
/* SUBDFreeTemplates: frees every template of the 256 slots and clears them (caller locks). */
void SUBDFreeTemplates(SUBDTessTemplate **slots);
/* SUBDDiscardSlots: frees the slots' templates under the meta-data lock, then the given lock. */
void SUBDDiscardSlots(Mesh *mesh, MTLock lock, SUBDTessTemplate **slots);
/* SUBDDiscardTemplates: the data's shared templates, under the meta-data lock then the data lock. */
void SUBDDiscardTemplates(SUBDData *data);
/* SUBDChannelFor: the data's channel of the map (null: geometry), or null; nothing is made. */
SUBDChannel *SUBDChannelFor(SUBDData *data, VMap *map);
/* SUBDEdgeEnd: the edge's end point at the record (end1 at from, else end2). */
const float *SUBDEdgeEnd(const SUBDEdgeRec *edge, const SUBDVertRec *at);

/* ---- Templates (subdtess.cpp) ---- */

void SUBDTessTemplateFree(SUBDTessTemplate *t);
/* SUBDScratchFree: frees both arrays and zeroes the record. */
void SUBDScratchFree(SUBDSampleBuf *buf);
/* SUBDScratchReserve: the scratch holds at least n vertices.  Raises 0x80000002. */
void SUBDScratchReserve(SUBDSampleBuf *buf, uint32_t n);

/* SUBDSectorPatchPosition: the patch's position at (u, v), its rows cached per u (subdtype.cpp). */
void SUBDSectorPatchPosition(SUBDSectorPatch *patch, float u, float v, float *out);

/* ---- Subdivision vertex buffers (subdtype.cpp, subdvbuf.cpp) ---- */

/* What one polygon gives one request: vertices and primitives (both 0: nothing). */
typedef struct SUBDShare {
  int32_t verts;
  int32_t prims;
} SUBDShare;
SUBDShare SUBDVBufShare(const PolyVBufAttr *request, int32_t n, const SUBDTessTemplate *t);
/* PTCHVBufFloats: the floats per vertex of a value request (attributes 4 to 8), 0 for an index request. */
int32_t PTCHVBufFloats(const PolyVBufAttr *request);
/* PTCHVBufNeeds: the position and normal needs words of the requests (1 surface, 2 other kinds). */
void PTCHVBufNeeds(const PolyVBufAttr *requests, int32_t count, uint32_t *positions,
                   uint32_t *normals);
/* PTCHVBufGrab / PTCHVBufDrop: a request's run of count elements from first (null without buffer or count). */
void *PTCHVBufGrab(PolyVBufAttr *request, int32_t first, int32_t count);
void PTCHVBufDrop(PolyVBufAttr *request, void *run);
void PTCHVBufDegenerate(PolyVBufAttr *request, int32_t verts, int32_t prims);
/* SUBDVBufTemplate: the template the buffer writes an n-gon with; null when memory ran out. */
SUBDTessTemplate *SUBDVBufTemplate(SUBDVBuf *state, int32_t n);
/* SUBDVBufFaceState: the face type's state the buffer hands polygons to in cage mode, made on first use. */
void *SUBDVBufFaceState(SUBDVBuf *state);
/* SUBDVBufGenerate: SUBDVBufStore in the shape of the type record's vbufGenerate slot. */
void SUBDVBufGenerate(void *state, Polygon *polygon, MeshPointPositions *positions);

/* ---- Patch polygons (ptchpatch.cpp) ---- */

typedef struct PTCHVertex PTCHVertex;
typedef struct PTCHPatch PTCHPatch;

/* One directed edge from a point to a neighbour in some patch. */
typedef struct PTCHLink {
  struct PTCHLink *next;
  PTCHVertex *far;
  PTCHPatch *first, *second; /* both null on an edge of three or more patches */
  float handle[3];
  float edge[3];
} PTCHLink;

struct PTCHVertex {
  PTCHLink *links;
  float position[3]; /* the cage position, after validation the patch corner */
  float weight;
  float factor; /* handle factor */
};

struct PTCHPatch {
  PTCHVertex *corners[4];
  PTCHLink *forward[4];  /* in corner i's list, to corner i + 1 */
  PTCHLink *backward[4]; /* in corner i + 1's list, to corner i */
  float inner[4][3];     /* a triangle keeps its centre in the first */
  uint32_t count;
};

typedef struct PTCHData {
  Mesh *mesh;
  Xtra *patchSlot;
  Xtra *vertSlot;
  VMap *weightMap;
  BZ *linkZone;
  uint32_t valid;
  uint32_t level;
  uint32_t cells;
  uint32_t triVerts;
  uint32_t quadVerts;
  uint32_t *triIndices;
  uint32_t *quadIndices;
  uint32_t *cornerIndices;
  float *triWeights;
  float *quadWeights;
  float *positions;
  float *normals;
} PTCHData;

/* PTCHRecord: the patch record as PTCHPolyType last filled it (not filled again). */
PolyType *PTCHRecord(void);

/* ---- Spline patches (spchpatch.cpp) ---- */

typedef struct Spline Spline;
typedef struct MeshGeoNormals MeshGeoNormals;

typedef struct SPCHGridVertex {
  float u, v;
  float *position;
  float *normal;
} SPCHGridVertex;

/* The (nu + 1) x (nv + 1) grid of one corner count, i outer along u, j inner along v. */
typedef struct SPCHGrid {
  int32_t patchCount;
  int32_t corners;
  int32_t nu, nv;
  int32_t capNu, capNv;
  int32_t vertexCount;
  int32_t quadCount;
  int32_t boundaryCount;
  int32_t weightsPerVert;
  int32_t recordCount;
  uint32_t *quads;
  uint32_t *boundary;
  uint32_t *cornerIndices;
  float *cornerWeights;
  float *positions;
  float *normals;
  SPCHGridVertex *records;
} SPCHGrid;

typedef struct SPCHData {
  Mesh *mesh;
  MeshPointPositions *positions;
  MeshIC *interconnect;
  MeshGeoNormals *normals;
  SPCHGrid *grids[5];
  int32_t level;
  uint32_t valid;
} SPCHData;

/* One polygon's Coons patch: side splines (owned for one call), Hermite caches, corners. */
typedef struct SPCHPatch {
  Spline *sides[4];
  float lastU, lastV;
  double wu[4], wv[4];
  double P00[3], P10[3], P01[3], P11[3];
  int32_t corners;
} SPCHPatch;

/* SPCHVBufGenerate: SPCHVBufStore in the shape of the type record's vbufGenerate slot. */
void SPCHVBufGenerate(void *state, Polygon *polygon, MeshPointPositions *positions);

/* ---- Multiresolution data (psubdata.cpp) ---- */

/* PSUBDataOf: the mesh's multiresolution data (validated), or null. */
PSUBData *PSUBDataOf(Mesh *mesh);
/* PSUBLayerFirst: the first layer as the only one.  Raises 0x80000002.  PSUBLayersFree: none left. */
void PSUBLayerFirst(PSUBData *data);
void PSUBLayersFree(PSUBData *data);

/* ---- The mesh objects' corner interface (subdquery.cpp) ---- */
void SUBDAddCornerInterface(void);

#endif
