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

#include <brevik/elist.h>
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
** Multiresolution surfaces.  Every record is a plain block of one of the
** channel's zones (or a heap block where a size varies) so that a channel
** is freed with its zones and slots.
**
** A node's owner word is a tagged union chosen by its state bits: without
** 0x80 it is the record that made the node (a PSQuad, PSUBPolyRec or
** PSUBVertRec); with 0x80 it points to a displacement record whose first
** field holds that owner, a PSUBEditRec when 0x40 is set too, else a
** PSUBDispRec.  Only the displacement-record accessors touch it.
**
** Locks: the meta-data lock, then the data's lock (templates and the
** registration and computation of regular-quad grids); nothing is
** validated under the data's lock.
*/
typedef struct PSUBChannel PSUBChannel;
typedef struct PSUBEdgeRec PSUBEdgeRec;
typedef struct PSUBVertRec PSUBVertRec;
typedef struct PSQuad PSQuad;

#define PSUB_MAX_STEPS 8 /* descents through an attached subdivision object */

/* Node state bits. */
#define PSUBN_LEVEL   0x000Fu
#define PSUBN_CLAIMED 0x0010u
#define PSUBN_DONE    0x0020u
#define PSUBN_EDIT    0x0040u
#define PSUBN_DISP    0x0080u
#define PSUBN_VERTEX  0x0100u
#define PSUBN_EDGE    0x0200u
#define PSUBN_FACE    0x0400u
#define PSUBN_CREASE  0x0800u

typedef struct PSUBNode {
  float pos[3];
  float sharpness;
  void *owner; /* see above */
  uint16_t state;
  uint16_t flags; /* tool flags; low byte the weight */
  uint32_t index; /* in the channel's nodes */
} PSUBNode;

/* A node's displacement records (the owner they replace comes first). */
typedef struct PSUBDispRec {
  void *owner;
  float disp[3];
} PSUBDispRec;
typedef struct PSUBEditRec {
  void *owner;
  float disp[3];
  float normal[3];
  float editOffset[3];
} PSUBEditRec;

/* Quad level flags. */
#define PSQ_LEVEL   0x00FFu
#define PSQ_REGULAR 0x0100u /* vectors: the 4x4 control net */
#define PSQ_THREE   0x0200u /* vectors: three points */
#define PSQ_SNAPPED 0x0400u /* vectors: the net and its snapshot (two nets) */
#define PSQ_OWNS(k) (0x1000u << (k))

struct PSQuad {
  PSUBEdgeRec *edge;
  PSUBVertRec *vert;
  PSUBNode *centre;
  PSUBNode *corner[4];
  PSUBNode *edgeNode[4];
  PSQuad *parent;
  PSQuad *children; /* a block of four */
  PSQuad *nbr[4];
  PSQuad *next;
  uint16_t levelFlags;
  float *vectors;
};

typedef struct PSUBPolyRec {
  PSQuad *quads; /* count base quads, heap */
  PSQuad *ringStart;
  PSUBNode *centre;
  uint8_t count;
  float bbox[6];
  float *aux; /* six floats, heap */
  uint16_t flags;
  uint32_t boxGeneration; /* the channel's generation when bbox was taken */
} PSUBPolyRec;
/* A polygon record whose quads are another record's (an undo copy's): freeing it leaves them alone. */
#define PSUBPOLY_LENT 0x20u

struct PSUBVertRec {
  PSUBVertRec *next;
  PSUBEdgeRec *edges; /* first record only */
  PSUBNode *node;
  Vertex *vertex;
  Polygon *polygon; /* null on the first record */
  uint32_t uses;    /* low 24 bits */
  uint16_t flags;   /* 0x1 frame valid, 0x2 UV fixed, 0x4 on a UV seam */
  float *frame;
  float normal[3];
};
#define PSUBV_USES(r) ((r)->uses & 0xFFFFFFu)

struct PSUBEdgeRec {
  PSUBEdgeRec *next;
  PSUBVertRec *a, *b;
  Polygon *poly1, *poly2;
  PSUBNode *node;
  float sharpness;
  uint8_t aCorner1, aCorner2, bCorner1, bCorner2;
};

typedef int32_t (*PSUBSeamFunc)(PSUBChannel *channel, Vertex *vertex, Polygon *polygon);
typedef const float *(*PSUBValueFunc)(PSUBChannel *channel, Vertex *vertex, Polygon *polygon);
typedef float (*PSUBEdgeSharpFunc)(PSUBChannel *channel, Vertex *a, Vertex *b);
typedef float (*PSUBVertSharpFunc)(PSUBChannel *channel, Vertex *vertex);

typedef struct PSUBData PSUBData;

struct PSUBChannel {
  PSUBChannel *next, *prev;
  PSUBData *state;
  Xtra *polySlot;
  Xtra *vertSlot;
  Xtra *saveSlot;
  VMap *weightMap;
  VMap *map; /* null: geometry */
  BZ *edgeZone, *vertZone, *polyZone, *nodeZone;
  MeshIC *icData;
  MeshPointPositions *ppData;
  MeshPointNormals *vnData;
  struct Octree *symTree;
  PSUBSeamFunc seamTest;
  PSUBValueFunc value;
  PSUBEdgeSharpFunc edgeSharpness;
  PSUBVertSharpFunc vertexSharpness;
  char *mapName;
  float uvValue[3];
  uint32_t edgedPolys, touchedPolys, corners;
  uint32_t weightedCount;
  Ord nodes; /* PSUBNode pointers; count is the node count */
  uint32_t lastCount;
  uint32_t passLevel;
  uint8_t flags; /* 0x1 built, 0x2 lastCount at the current level, 0x4 weightedCount, 0x8 plain face points */
  uint32_t generation; /* raised by every full rebuild and level change */
  /* Across a full rebuild: one kept copy per displacement layer, the live one's index. */
  Xtra **layerSlots;
  int32_t layerSlotCount;
  int32_t layerSlotLive;
  /* The symmetric search's node list, kept for (symPolygon, symGeneration). */
  Polygon *symPolygon;
  uint32_t symGeneration;
  int32_t symCount;
  PSUBNode **symNodes;
  PSQuad **symQuads;
  uint32_t *symCorners;
};
#define PSUB_NODE_COUNT(ch) ((ch)->nodes.count)
#define PSUB_NODE(ch, i) ((PSUBNode *)(ch)->nodes.elements[i])

/* One displacement layer (named in talmor/ptch.h). */
struct PSUBDispLayer {
  char *name;
  int32_t count;
  float (*disp)[3];
  double opacity;
  int32_t enable;
  int32_t refs; /* references beyond the first (the list's or an undo record's) */
};

/* A compact copy of a layer: its count and its non-zero vectors with their indices. */
typedef struct PSUBDispCompactEntry {
  int32_t index;
  float v[3];
} PSUBDispCompactEntry;
struct PSUBDispCompactLayer {
  int32_t count;
  int32_t stored;
  PSUBDispCompactEntry *entries;
};

/* A regular quad's grid as one thread last asked for it. */
typedef struct PSQuadGrid {
  PSQuad *quad;
  float (*points)[3];
  int32_t capacity;
  int32_t count; /* (2^n + 1)^2 */
  int32_t side;  /* 2^n + 1 */
  const void *thread; /* the thread the entry serves */
  const PSUBChannel *channel;
  uint32_t generation; /* the channel's when computed */
} PSQuadGrid;

typedef struct PSUBPending {
  PSUBNode *node;
  float pos[3];
} PSUBPending;

/* The flag-edit undo record: the channel, its generation and node count when made. */
typedef struct PSUBFlagUndo {
  PSUBChannel *channel;
  uint16_t *oldFlags;
  uint32_t *indices;
  uint32_t count;
  uint32_t generation;
  uint32_t nodeCount;
} PSUBFlagUndo;

struct PSUBData {
  Mesh *mesh;
  PSUBChannel *geometry;
  PSUBData *source;
  EList channels; /* every channel, the geometry channel first */
  MTLock lock;
  SUBDTessTemplate *templates[SUBD_SLOTS];
  SUBDSampleBuf *sampleBuf;
  int32_t level;
  int32_t currentLevel;
  int32_t builtLevel, builtCurrentLevel;
  PSQuad **quadRing;
  int32_t quadRingSize;
  float (*basePositions)[3];
  int32_t basePositionCount;
  PSUBPending *pending;
  uint32_t pendingCount;
  int32_t polygonCount;
  PSQuad *ringTail;
  PSUBPolyRec *ringPolygon;
  BZ *frameZone;
  float (*normals)[3];
  int32_t normalCount;
  int32_t normalCache;
  PSQuadGrid **gridCaches; /* entry 0 the main thread's; one per thread that asked */
  int32_t gridCacheCount;
  uint16_t *flagSnapshot;
  uint8_t flags;  /* low 4 bits boundary rule; 0x10 multiresolution; 0x20 uniform; 0x40 editing */
  uint8_t flags2; /* 0x1 morph stroke; 0x2 cage; bits 2..5 UV boundary rule; 0x40 object refused */
  Ord layers; /* PSUBDispLayer pointers */
  int32_t currentLayer;
  XObject subdivObject; /* one reference held while attached */
  Xtra *vertexIds;
  Xtra *objectPolygons;
  GoPool *objectPool;
  uint32_t objectFailed;
  /* Kept beside the fields above. */
  uint32_t pendingRoom;
  uint32_t flagSnapshotCount; /* nodes the snapshot covers */
  uint64_t serial;            /* unique per record: the grid caches' key */
  int32_t gridCacheRoom;
  PSQuadGrid *mainGrid; /* entry 0, read by the main thread without the lock */
};

/* The effective flags: the source's when there is one. */
#define PSUB_FLAGS(d) ((d)->source ? (d)->source->flags : (d)->flags)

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
/* PTCHUVValue: a map's value at a polygon corner as (u, v, 0) in out, or null without one. */
const float *PTCHUVValue(VMap *map, Vertex *vertex, Polygon *polygon, float *out);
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
/* One step of a corner walk of the smooth-edge passes: a polygon and its corner at the walked vertex. */
typedef struct PTCHWalkEntry {
  Polygon *polygon;
  int32_t corner;
} PTCHWalkEntry;
/* PTCHDropRunArm: the clean-up dropping a grabbed run of an AVB buffer (subdvbuf.cpp). */
void PTCHDropRunArm(void *buffer);
/* PTCHFlatNormal: the unit normal (a - o) x (b - o) (subdvbuf.cpp). */
void PTCHFlatNormal(const float *a, const float *b, const float *o, float *out);
/* PTCHVBufStoreIndices / PTCHVBufStoreWeighted: an index request's share, corner-weighted map values (subdvbuf.cpp). */
void PTCHVBufStoreIndices(PolyVBufAttr *request, const SUBDShare &share, const SUBDTessTemplate *t, int32_t n);
void PTCHVBufStoreWeighted(PolyVBufAttr *request, float *out, int32_t count, int32_t d, const SUBDTessTemplate *t,
                           Polygon *polygon, int32_t custom);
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

/*
** ---- Multiresolution quad trees (psubquad.cpp, psublink.cpp, psubstep.cpp, psubgrid.cpp) ----
** The passes and records below are exported with C linkage for the rebuild
** driver's tests and the grid benchmark; they are not part of the public
** headers.
*/
TALMOR_BEGIN_DECLS

TALMOR_API PSUBNode *PSUBNodeAlloc(PSUBChannel *channel, void *owner);
TALMOR_API int32_t PSQuad_BuildPoly(Polygon *polygon, void *channel, void *);
TALMOR_API PSUBVertRec *PSQuad_VertRec(PSUBChannel *channel, Vertex *vertex, Polygon *polygon, const float *uv);
TALMOR_API int32_t PSQuad_PolyCentre(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_BuildEdges(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_Free(PSUBChannel *channel, PSQuad **block, int32_t count, int32_t keepLevel);
TALMOR_API void PSQuad_FreeBase(PSUBChannel *channel, PSUBPolyRec *record, int32_t count);
TALMOR_API void PSQuad_FreePoly(void *record, void *channel);
TALMOR_API int32_t PSQuad_CountValid(Polygon *polygon, void *channel, void *counter);
TALMOR_API int32_t PSQuad_MarkAroundVertex(Vertex *vertex, void *channel, void *);
TALMOR_API int32_t PSQuad_MarkAroundPolygon(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_MarkRing(Vertex *vertex, void *channel, void *);
/* PSUBPolyRecOf / PSUBVertRecOf: an element's record in the channel, or null. */
TALMOR_API PSUBPolyRec *PSUBPolyRecOf(PSUBChannel *channel, Polygon *polygon);
TALMOR_API PSUBVertRec *PSUBVertRecOf(PSUBChannel *channel, Vertex *vertex);
/* PSUBNodeOwner: the record that made the node, through its displacement record. */
TALMOR_API void *PSUBNodeOwner(const PSUBNode *node);

TALMOR_API int32_t PSQuad_LinkBase(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_SplitLevel(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_MarkRegularPoly(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_Split(PSUBChannel *channel, PSQuad *quad);
TALMOR_API PSQuad *PSQuad_Child(PSQuad *quad, int32_t k);
TALMOR_API PSUBNode *PSQuad_NbrEdgeNode(PSQuad *neighbour, PSUBNode *a, PSUBNode *b);
TALMOR_API PSQuad *PSQuad_NbrChild(PSQuad *neighbour, PSUBNode *a, PSUBNode *b, int32_t *edge);
TALMOR_API int32_t PSQuad_RegularAround(PSUBChannel *channel, PSQuad *quad);
TALMOR_API int32_t PSQuad_MarkRegularDown(PSUBChannel *channel, PSQuad *quad);
TALMOR_API int32_t PSQuad_MarkRegular(PSUBChannel *channel, PSQuad *quad);
TALMOR_API float PSQuad_EdgeCrease(PSUBChannel *channel, PSQuad *quad, int32_t e);
TALMOR_API float PSQuad_VertexCrease(PSUBChannel *channel, PSQuad *quad, int32_t k);
TALMOR_API int32_t PSQuad_MixedCorner(PSUBChannel *channel, PSQuad *quad, int32_t k);
TALMOR_API int32_t PSQuad_CornerValence(PSUBChannel *channel, PSQuad *quad, int32_t k);
TALMOR_API PSUBVertRec *PSQuad_CornerVertRec(PSUBChannel *channel, PSQuad *quad, PSUBNode *node);
/* PSQuad_Base: the level-1 quad above the quad. */
TALMOR_API PSQuad *PSQuad_Base(PSQuad *quad);
/* PSQuad_Index: the index of the node among the quad's corners, or -1. */
TALMOR_API int32_t PSQuad_Index(const PSQuad *quad, const PSUBNode *node);

TALMOR_API int32_t PSUBFacePoints(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSUBEdgePoints(Vertex *vertex, void *channel, void *);
TALMOR_API void PSUBEdgePointSmooth(PSUBChannel *channel, const float *va, const float *vb, Polygon *poly1,
                         Polygon *poly2, float *out);
TALMOR_API int32_t PSUBVertexPoints(Vertex *vertex, void *channel, void *mesh);

/* The edge fan of a corner (at most 256 entries). */
typedef struct PSQuadFan {
  PSUBEdgeRec *edge;
  PSUBNode *node;
  PSUBNode *far;
  float sharpness;
} PSQuadFan;
TALMOR_API int32_t PSQuad_FacePoints(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_EdgePoints(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_VertexPoints(Polygon *polygon, void *channel, void *);
TALMOR_API void PSQuad_GatherNet(PSQuad *quad);
TALMOR_API PSQuad **PSQuad_QuadIC(PSUBChannel *channel, PSQuad *quad, int32_t k, int32_t *count,
                       int32_t *allocated);
TALMOR_API int32_t PSQuad_CornerQuads(PSUBChannel *channel, PSQuad *quad, int32_t k, PSQuad **across,
                           int32_t *acrossIndex, PSQuad **before, int32_t *beforeIndex);
TALMOR_API int32_t PSQuad_EdgeFan(PSUBChannel *channel, PSQuad *quad, int32_t k, PSQuadFan *entries);
/* PSQuad_PassReset / PSQuad_PassApply: the pass driver's ends of one refinement level. */
TALMOR_API void PSQuad_PassReset(PSUBChannel *channel, uint32_t level);
TALMOR_API void PSQuad_PassApply(PSUBChannel *channel);

TALMOR_API void PSQuad_RefineWindow(const float (*grid)[3], int32_t col, int32_t row, int32_t width,
                         int32_t stride, double (*faces)[3], double (*edges)[3],
                         double (*verts)[3], uint32_t mask);
TALMOR_API void PSQuad_BlockIO(float (*grid)[3], int32_t col, int32_t row, int32_t stride, int32_t width,
                    double (*faces)[3], double (*edges)[3], double (*verts)[3], int32_t read);
TALMOR_API PSQuadGrid *PSQuad_GridCache(PSUBData *state);
TALMOR_API PSQuadGrid *PSQuad_Grid(PSUBChannel *channel, PSQuad *quad);
/* PSUBGridCachesFree: frees every registered grid entry of the state. */
TALMOR_API void PSUBGridCachesFree(PSUBData *state);

/* ---- Node displacement records and frames (psubnode.cpp) ---- */
TALMOR_API PSUBDispRec *PSUBNodeDispRec(PSUBNode *node, int32_t create);
TALMOR_API PSUBEditRec *PSUBNodeEditRec(PSUBNode *node, int32_t create);
TALMOR_API PSUBEditRec *PSUBNodeDispToEdit(PSUBNode *node);
TALMOR_API PSUBDispRec *PSUBNodeEditToDisp(PSUBNode *node);
/* PSUBNodeDropRec: frees the node's record (sized by its own bit 0x40), the owner word restored. */
TALMOR_API void PSUBNodeDropRec(PSUBNode *node);
TALMOR_API PSUBNode *PSUBSourceNode(PSUBChannel *channel, PSUBNode *node);
/* PSUBNodeFrame: the node's frame (tangent, bitangent, normal); 1 when made, else the identity and 0. */
TALMOR_API int32_t PSUBNodeFrame(PSUBChannel *channel, PSUBNode *node, int32_t useCache, float *t, float *b,
                                 float *n);
TALMOR_API void PSUBFrameToObject(PSUBChannel *channel, PSUBNode *node, const float *local, float *out);
TALMOR_API void PSUBClearNodeNormal(PSUBChannel *channel, PSUBNode *node);
TALMOR_API void PSUBFlagUndoApply(void *record, int32_t code, void *block);
TALMOR_API void PSUBFlagUndoFree(void *record, int32_t code);
/* PSUBQuadLocate: the leaf below a quad at (s, t), the coordinates made local to it. */
TALMOR_API PSQuad *PSUBQuadLocate(PSUBChannel *channel, PSQuad *quad, float *s, float *t);
/* PSQuad_WeightSplit: polygon visitor carrying node weights down the pass level (uniform refinement). */
TALMOR_API int32_t PSQuad_WeightSplit(Polygon *polygon, void *channel, void *);
/* PSUBTessTemplateGet: the template of n-gons at the current level; null on failure. */
TALMOR_API SUBDTessTemplate *PSUBTessTemplateGet(PSUBChannel *channel, SUBDSampleBuf *buffer, int32_t n);
TALMOR_API void PSUBTessSample(PSUBChannel *channel, SUBDTessTemplate *t, SUBDSampleBuf *buffer,
                    Polygon *polygon, const uint32_t *list, uint32_t count);
TALMOR_API void PSUBSampleTemplate(PSUBChannel *channel, SUBDTessTemplate *t, SUBDSampleBuf *buffer,
                        Polygon *polygon, const uint32_t *list, uint32_t count);


/* ---- Node lists (psubdata.cpp) ---- */
/*
** The node lists' collect record: a pass with nodes null counts corners,
** a pass with nodes set lists distinct nodes.  positions (positionCount
** entries, indexed by node index) holds each listed node's list position
** for the index map.
*/
typedef struct PSUBNodeCollect {
  PSUBNode **nodes;
  PSQuad **quads;
  uint32_t *corners;
  uint16_t *indexMap;
  int32_t count;
  int32_t capacity;
  int32_t indexCount;
  uint32_t flags;
  int32_t indexRoom;
  uint32_t *positions;
  uint32_t positionCount;
} PSUBNodeCollect;
TALMOR_API int32_t PSUBCollectQuadNodes(PSUBChannel *channel, PSQuad *quad, PSUBNodeCollect *collect);
TALMOR_API void PSUBCollectPoly(PSUBChannel *channel, PSUBPolyRec *record, PSUBNodeCollect *collect);

/* ---- Node walks (psubwalk.cpp) ---- */
typedef int32_t (*PSUBPreVisitFunc)(void *user, PSUBChannel *channel, Polygon *polygon, PSUBNode *node,
                                    PSQuad *quad, uint32_t corner, float *pos, float *disp, float *weight);
typedef int32_t (*PSUBNodeVisitFunc)(void *user, PSUBChannel *channel, Polygon *polygon, PSUBNode *node,
                                     PSQuad *quad, uint32_t corner, float *pos, float *disp, float *normal,
                                     float weight);
/* The node walk's record; threaded marks a worker's copy (nothing but the visit's result is written back). */
typedef struct PSUBNodeEnum {
  PSUBPreVisitFunc preVisit;
  PSUBNodeVisitFunc visit;
  PSUBChannel *channel;
  void *userData;
  Polygon *polygon;
  uint32_t mask;
  uint32_t markMode;
  uint32_t wantNormal;
  uint32_t wantPos;
  uint32_t counter;
  uint32_t normalOption;
  uint32_t flags;
  int32_t levelLimit;
  int32_t result;
  int32_t threaded;
} PSUBNodeEnum;
/* A neighbour of a node: the node, its shown position and its normal. */
typedef struct PSUBNodeNbr {
  PSUBNode *node;
  float position[3];
  float normal[3];
} PSUBNodeNbr;
TALMOR_API void PSUBNodeVisit(PSQuad *quad, int32_t k, PSUBNodeEnum *record);
TALMOR_API int32_t PSUBNodeQuadWalk(PSUBChannel *channel, PSQuad *quad, PSUBNodeEnum *record);
TALMOR_API int32_t PSUBNodeVisitPoly(Polygon *polygon, void *record, void *mesh);
TALMOR_API void PSUBClearVisited(PSUBChannel *channel, int32_t all, uint16_t bits);
TALMOR_API int32_t PSUBEnumerateNodes(Mesh *mesh, uint32_t markMode, PSUBNodeVisitFunc visitor, int32_t flags,
                                      void *user, XObject monitor);
TALMOR_API int32_t PSUBMarkPolyNodes(Mesh *mesh, Polygon *polygon, int32_t flags, uint32_t markMode);
TALMOR_API void PSUBQuadListFree(void *word, PSQuad **list, int32_t count);
TALMOR_API PSUBNodeNbr *PSUBICNodeList(Mesh *mesh, PSQuad *quad, int32_t k, int32_t *count);
/*
** The type's undo slots and the outside-an-edit case of the first
** (psubpolyundo.cpp): steps of the mesh undo context that put node
** displacements back.
*/
TALMOR_API int32_t PSUBPolyUndoSave(Polygon *saved, void *word, Polygon *copy, Mesh *mesh, MeshUndoRecord *undo);
TALMOR_API int32_t PSUBPolyUndoRestore(Polygon *polygon, void *word, Mesh *mesh, MeshUndoRecord *undo);
TALMOR_API int32_t PSUBPolyUndoUnedited(PSUBChannel *channel, Polygon *polygon, Mesh *mesh, MeshUndoRecord *undo);
/* PSUBEnumeratePolyNodes: the nodes of one polygon through a record of its own (psubpolyundo.cpp). */
TALMOR_API int32_t PSUBEnumeratePolyNodes(Mesh *mesh, Polygon *polygon, uint32_t mask, PSUBNodeVisitFunc visitor,
                                          int32_t flags, uint32_t *count, void *user, int32_t levelLimit);
typedef int32_t (*PSUBUVNodeVisitFunc)(void *user, PSUBChannel *channel, Polygon *polygon, PSUBNode *node,
                                       float *uv, float *disp);
TALMOR_API void PSUBEnumeratePolyUVNodes(Mesh *mesh, VMap *map, Polygon *polygon, PSUBUVNodeVisitFunc visitor,
                                         int32_t flags, void *user);

/* ---- Multiresolution vertex buffers (psubvbuf.cpp) ---- */
/* The vertex-buffer state of one polygon vertex buffer. */
typedef struct PSUBVBuf {
  PSUBChannel *geometry;
  PSUBChannel **channels; /* one per request */
  Mesh *mesh;
  PolyVBufAttr *requests;
  SUBDSampleBuf samples;   /* the template's positions and normals */
  SUBDSampleBuf uvSamples; /* a UV channel's values */
  int32_t count;
  uint32_t positionNeeds;
  uint32_t normalNeeds;
  int32_t surface;  /* every template vertex sampled, else the ring */
  int32_t sampling; /* anything sampled */
  void *faceState;
} PSUBVBuf;
TALMOR_API PSUBChannel *PSUBUVChannel(Mesh *mesh, VMap *map);
TALMOR_API void *PSUBVBufAlloc(Mesh *mesh, PolyVBufAttr *requests, int32_t count);
TALMOR_API void PSUBVBufFree(void *state);
TALMOR_API void PSUBVBufCount(void *state, Polygon *polygon);
TALMOR_API void PSUBVBufStore(void *state, Polygon *polygon, MeshPointPositions *positions, PolyType *type);
TALMOR_API void PSUBVBufGenerate(void *state, Polygon *polygon, MeshPointPositions *positions);
TALMOR_API void PSUBVBufSmoothEdge(PolyVBuf *buffer, Polygon *polygon, AVB run, int32_t first);

/* ---- Limit evaluation, bounds and edge curves (psubeval.cpp) ---- */
/* The quad evaluation's context: the channel and the base quad a sample lies in. */
typedef struct PSUBEvalContext {
  PSUBChannel *channel;
  PSQuad *quad;
} PSUBEvalContext;
TALMOR_API int32_t PSUBNodeNormalStore(PSUBChannel *channel, PSUBNode *node, const float *normal);
/* PSUBNodeNormalReserve: sizes the node-normal cache for every node where it applies (before a threaded walk). */
TALMOR_API void PSUBNodeNormalReserve(PSUBChannel *channel);
TALMOR_API int32_t PSUBNodeNormal(PSUBChannel *channel, PSQuad *quad, int32_t k, int32_t followSource,
                                  float *out);
TALMOR_API void PSUBRegularQuadNormal(PSUBChannel *channel, PSQuad *quad, float u, float v, float *out);
TALMOR_API void PSUBQuadSurfacePoint(PSUBChannel *channel, PSQuad *base, float u, float v, float *out);
TALMOR_API void PSUBQuadEval(PSUBEvalContext *context, float *position, float *normal, float u, float v);
TALMOR_API void PSUBQuadBound(PSUBChannel *channel, PSQuad *quad, float *box);
TALMOR_API void PSUBBound(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions, float *box);
TALMOR_API void PSUBEdgeCurve(Polygon *polygon, Mesh *mesh, PolyCurveSeg *segment);
TALMOR_API int32_t PSUBEdgeIsHard(Polygon *polygon, Mesh *mesh, int32_t edge);
TALMOR_API int32_t PSUBGLCount(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBObjectInCharge(PSUBChannel *channel);
TALMOR_API PSUBChannel *PSUBMapChannel(Mesh *mesh, Polygon *polygon, VMap *map);
TALMOR_API int32_t PSUBObjectSampleVertex(PSUBChannel *channel, Polygon *polygon, int32_t corner, float u,
                                          float v);

/* ---- Displaced positions (psubdispos.cpp) ---- */
TALMOR_API void PSUBNodeWeightedPos(PSUBChannel *channel, PSUBNode *node, int32_t followSource, double weight,
                                    float *out);
TALMOR_API int32_t PSUBNodeLinearPos(PSUBChannel *channel, PSUBNode *node, float *out);
TALMOR_API int32_t PSUBNodeLinearBasePos(PSUBChannel *channel, PSUBNode *node, float *out);
TALMOR_API void PSUBNodeDisplace(PSUBChannel *channel, PSUBNode *node);
TALMOR_API int32_t PSUBNodeHasDisp(PSUBChannel *channel, PSUBNode *node);
TALMOR_API void PSUBNodeBake(PSUBChannel *channel, PSUBNode *node);
TALMOR_API int32_t PSUBPolyFlagNodes(Polygon *polygon, void *channel, void *bits);
TALMOR_API int32_t PSUBPolyUpdateDispFlag(Polygon *polygon, void *channel, void *);
TALMOR_API void PSUBDispSave(PSUBChannel *channel, PSUBDispLayer *layer);
TALMOR_API void PSUBDispToFrame(PSUBChannel *channel, PSUBNode *node, const float *v, float *out);
TALMOR_API int32_t PSUBDispLayerResize(PSUBDispLayer *layer, int32_t count);
TALMOR_API void PSUBNodeStrokePos(PSUBChannel *channel, PSUBNode *node, int32_t followSource, float *out);
TALMOR_API void PSUBNodeLayeredPos(PSUBChannel *channel, PSUBNode *node, int32_t followSource, float *out);

/* ---- Layer lifetime (psublayer.cpp) ---- */
TALMOR_API void PSUBDispLayerRetain(PSUBDispLayer *layer);
TALMOR_API void PSUBDispLayerRelease(PSUBDispLayer *layer);
/* PSUBDispAppendCopy: appends a copy of the layer (name, vectors, opacity, enable) to the state's list, undoably.  Raises. */
TALMOR_API void PSUBDispAppendCopy(PSUBData *state, const PSUBDispLayer *layer);

/* ---- Quad-level edits (psubedit.cpp) ---- */
typedef struct PSUBPolySave {
  int32_t count;
  int32_t cursor;
  int32_t written;
  int32_t *corners;
  float (*values)[3];
  uint16_t *flags;
} PSUBPolySave;
TALMOR_API int32_t PSQuad_SaveDisp(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_RestoreDisp(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_DispCorners(PSUBChannel *channel, PSQuad *quad, PSUBPolySave *save, int32_t restore);
TALMOR_API int32_t PSQuad_SaveMatches(PSUBChannel *channel, Polygon *polygon, PSUBPolyRec *record);
TALMOR_API PSQuad *PSQuad_FirstAtLevel(PSUBPolyRec *record, int32_t level);
TALMOR_API void PSQuad_FreeSave(void *save, void *);
TALMOR_API int32_t PSQuad_SnapSave(Polygon *polygon, void *channel, void *);
TALMOR_API int32_t PSQuad_SnapRestore(Polygon *polygon, void *channel, void *);
TALMOR_API void PSQuad_SnapQuad(PSUBChannel *channel, PSQuad *quad, int32_t save);
TALMOR_API int32_t PSQuad_LinearSplit(Polygon *polygon, void *channel, void *);

/* ---- Rebuild, level carry and validation (psubbuild.cpp) ---- */
TALMOR_API int32_t PSUBUpdateKind(uint32_t bits, PSUBChannel *channel, Mesh *mesh);
TALMOR_API void PSUBPassBegin(PSUBChannel *channel, uint32_t bits);
TALMOR_API void PSUBPassApply(PSUBChannel *channel);
TALMOR_API void PSUBPassEnd(PSUBChannel *channel);
TALMOR_API void PSUBNodesClearBits(PSUBChannel *channel, uint16_t bits);
TALMOR_API int32_t PSUBSaveForRebuild(PSUBChannel *channel);
TALMOR_API void PSUBRestoreAfterRebuild(PSUBChannel *channel);
TALMOR_API void PSUBNodesFree(PSUBChannel *channel);
TALMOR_API void PSUBNodesReserve(PSUBChannel *channel);
TALMOR_API void PSUBFindFirstFine(PSUBChannel *channel);
TALMOR_API int32_t PSUBCopyFromSource(PSUBChannel *channel);
TALMOR_API void PSUBStoreBase(PSUBChannel *channel, int32_t onlyComputed);
TALMOR_API void PSUBRedisplaceMarked(PSUBChannel *channel, uint32_t mode);
TALMOR_API void PSUBRedisplaceAll(PSUBChannel *channel);
TALMOR_API int32_t PSUBVertexNormalVisit(Vertex *vertex, void *channel, void *mesh);
TALMOR_API void PSUBLevelCarry(PSUBChannel *channel, int32_t oldLevel);
TALMOR_API void PSUBResubdivide(PSUBChannel *channel, int32_t oldLevel);
TALMOR_API int32_t PSUBValidate(PSUBData *data, Mesh *mesh, uint32_t bits);
TALMOR_API KxResult PSUBObjectUpdate(PSUBData *data, Mesh *mesh, uint32_t bits);
TALMOR_API void PSUBChannelFree(PSUBChannel *channel);
TALMOR_API void PSUBObjectClear(PSUBData *data);

TALMOR_END_DECLS

/* The rebuild's steps (psubbuild.cpp): the first step and level passes over the elements passing the modes. */
void PSUBFirstStep(PSUBChannel *channel, MarkMode polyMode, MarkMode vertMode);
void PSUBLevels(PSUBChannel *channel, int32_t from, int32_t to, MarkMode mode, int32_t weights);
/* PSUBDeepen: splits the finest quads from level from down to the data's level. */
void PSUBDeepen(PSUBChannel *channel, int32_t from);
void PSUBFreeLayerSlots(PSUBChannel *channel);
/* PSUBRedisplace: every node (of mode's elements) displaced from its base position, stored first with store. */
void PSUBRedisplace(PSUBChannel *channel, int32_t store, uint32_t mode);
/* PSUBRestoreLayers: after a rebuild's position pass, every kept layer restored, displaced and saved back. */
void PSUBRestoreLayers(PSUBChannel *channel);
/* PSUBChannelReset: the failure clean-up: records, nodes and slots released, the channel invalid.  0. */
int32_t PSUBChannelReset(PSUBChannel *channel);

TALMOR_BEGIN_DECLS

TALMOR_END_DECLS

/* ---- The mesh objects' corner interface (subdquery.cpp) ---- */
void SUBDAddCornerInterface(void);

#endif
