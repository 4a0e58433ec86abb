/*
** The private records of the polygon edit context (unit pvedit): the
** context, its mid-point entries, the vertex table and the nodes of the
** point tree.  The unit's tools read and change them directly.
*/
#ifndef TALMOR_PVEDIT_PVEDITINT_H
#define TALMOR_PVEDIT_PVEDITINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/axistest.h>
#include <brevik/bbox.h>
#include <brevik/hash.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>
#include <brevik/zone.h>

#include "talmor/pvedit.h"

/* Node flags: the low two bits are the axis (0 x, 1 y, 2 z); 0x100 marks a leaf. */
#define VERX_AXIS_MASK 0x3u
#define VERX_LEAF 0x100u
/* The entries a leaf holds. */
#define VERX_BUCKET 32

/*
** A node of the point tree.  Every node of a tree carries the tree's key.
** A leaf (VerxLeaf) holds up to 32 entries in ascending order of their
** coordinate on its axis, equal ones in order of insertion, with their
** coordinates read once, so that walks read no key; an inner node
** (VerxInner) sends the entries under its split value below, the others
** above.
*/
struct VerxNode {
  uint32_t flags;
  int32_t count; /* a leaf's entries, 0 to 32 */
  VerxKeyFunc key;
};

/* A leaf keeps its entries' coordinates as their keys gave them on entry. */
typedef struct VerxLeaf {
  VerxNode node;
  int32_t comps; /* the keys' component count (of the first entry) */
  void *bucket[VERX_BUCKET];
  float coords[VERX_BUCKET][3];
} VerxLeaf;

typedef struct VerxInner {
  VerxNode node;
  float split;
  VerxNode *below; /* coordinates under the split */
  VerxNode *above; /* coordinates at or above it */
} VerxInner;

/* A vertex table: its tree (never null), type list, key and absolute tolerance. */
struct VerxTable {
  VerxNode *root;
  const uint32_t *types; /* zero-ended, or null; a first code of 0: every map */
  uint32_t toleranceOn;
  double tolerance;
  VerxKeyFunc key;
};

/* An entry of the mid-point hash: an edge (a, b), a parameter along it and its point. */
typedef struct PolEditMidEntry {
  struct PolEditMidEntry *link; /* the hash chain */
  Vertex *a;
  Vertex *b;
  double t;
  Vertex *mid;
} PolEditMidEntry;

/*
** A grid over the search list, so that a search box visits the points near
** it and not the whole list: cells of one edge (set by the first box),
** hashed; slots chain the list positions of a cell.  indexed: the list's
** first entries the grid holds (the rest are added at the next query).
*/
typedef struct PolEditGridSlot {
  int32_t cell[3];
  uint32_t index; /* position in the search list */
  uint32_t next;  /* the next slot of the bucket, UINT32_MAX at the end */
} PolEditGridSlot;

typedef struct PolEditGrid {
  double edge; /* 0: not set up */
  uint32_t indexed;
  uint32_t *heads; /* bucket heads, headCount (a power of two) of them */
  uint32_t headCount;
  PolEditGridSlot *slots;
  uint32_t slotCount, slotCapacity;
  uint32_t *found; /* the query's list positions */
  uint32_t foundCapacity;
} PolEditGrid;

/* The polygon edit context, in this field order. */
struct PolEdit {
  Mesh *mesh;     /* edit mesh: where new elements and map copies go */
  Mesh *baseMesh; /* the mesh whose elements the tool reads */
  Polygon *polygon;
  BBox searchBox;
  AxisTest testAxis;
  double tolerance;
  uint32_t searchMode; /* 0 off; 0x10 made points stay out; 0x20 mid points by hash */
  PolEditNewPolygonFunc newPolygonFn;
  void *newPolygonData;
  PolEditDelPolygonFunc delPolygonFn;
  void *delPolygonData;
  Ord searchVerts; /* the search list */
  VPos *vpos;
  uint32_t vmapsStale;
  VerxTable *verxTable;
  uint32_t shared; /* points of other instance families may enter the table */
  VMap *morph;
  MeshPointPositions *pointPositions;
  Xtra *partSlot; /* 'VERX' part stamps (part + 1) on the edit mesh's root, or null */
  int32_t part;
  Ord displaceStores;
  int32_t displaceLayers;
  int32_t displaceFamily; /* what displaceStores holds: 0 nothing yet, 1 tables, 2 node stores */
  uint32_t xfrmMergeMark;
  Hash *midHash;
  BZ *midZone; /* 40-byte blocks of the mid-point entries */
  PolEditGrid grid; /* over searchVerts, for boxed rebuilds */
};

/* The match record of the transformed points' merge search. */
typedef struct PolEditXfrmTest {
  PolEdit *edit;
  double distance2; /* squared weld distance */
} PolEditXfrmTest;

#ifdef __cplusplus
static_assert(sizeof(PolEditMidEntry) == 40, "mid-point entries are 40-byte blocks");
#endif

/* ---- Convex hulls ---------------------------------------------------------------------- */

/* A point of a convex hull (zero-filled when made), in this field order. */
typedef struct ConvexHullPoint {
  struct ConvexHullPoint *next; /* the hull list */
  struct ConvexHullPoint *prev;
  double position[3]; /* z = 0 for 2-D points */
  double u, v;        /* plane coordinates */
  int32_t dropped;    /* behind a farther point on a ray from the pivot, or repeating one */
  int32_t index;      /* the number of points held when it came */
  void *payload;
  float key[3]; /* the search tree's key: the position as floats */
} ConvexHullPoint;

/* A convex hull: its points in arrival order (the pivot first after done), the hull list, the
** projection of 3-D points, whether done must fit their plane, and the search tree (start to
** done only). */
struct ConvexHull {
  Ord points;
  ConvexHullPoint *hull; /* the head of the hull list, or null */
  AxisTest projection;
  uint32_t needsPlane;
  VerxNode *tree;
};

/* The enclosing rectangle of a hull in plane coordinates (the rectangle search). */
typedef struct HullRect {
  int32_t found;
  double centre[2];
  double axis[2];
  double length;
  double width;
} HullRect;

/* ---- Straight skeletons ---------------------------------------------------------------- */

/* A 2-D point of the skeleton's point zone (16-byte blocks). */
typedef struct SkelPoint {
  double x, y;
} SkelPoint;

/* A wavefront edge: its ends are its vertices' own point records. */
typedef struct WaveEdge {
  SkelPoint *start;
  SkelPoint *end;
  double w;    /* speed */
  double u[2]; /* unit direction from start to end when made */
} WaveEdge;

/* The vertex indices of an edge (8-byte heap blocks, parallel to the edges). */
typedef struct WaveEdgeEnds {
  int32_t start, end;
} WaveEdgeEnds;

/* A half-line. */
typedef struct WaveRay {
  double dir[2];
  SkelPoint *origin;
} WaveRay;

/* A change of the wavefront: kind 0 none, 1 edge collapse, 2 split of edge by vertex. */
typedef struct WaveEvent {
  int32_t kind;
  double distance;
  SkelPoint *vertex;
  WaveEdge *edge;
} WaveEvent;

/* The region one edge sweeps: the rays at its ends, reflex flags and its earliest event. */
typedef struct WaveSector {
  WaveRay *h1;
  WaveRay *h2;
  WaveEdge *edge;
  int32_t reflex1, reflex2;
  WaveEvent *event;
} WaveSector;

/* The wavefront: edges with their ends and sectors (parallel arrays), vertices (only appended),
** one track (an Ord of SkelPoint copies) per vertex with the merge record, the no-event record
** and the zones of points, rays, edges, sectors and events. */
typedef struct SkeletonWavefront {
  Ord edges;
  Ord ends;
  Ord vertices;
  Ord sectors;
  Ord tracks;
  int32_t *merge;
  uint32_t mergeCapacity;
  int32_t trackCount;
  WaveEvent *noEvent;
  BZ *pointZone;
  BZ *rayZone;
  BZ *edgeZone;
  BZ *sectorZone;
  BZ *eventZone;
} SkeletonWavefront;

/* The builder: its wavefront, the first loop's plane and heap copies of the input positions. */
struct SkeletonBuilder {
  SkeletonWavefront *wave;
  AxisTest plane;
  Ord inputs; /* Vector * */
};

/* A node of a skeleton graph. */
struct SkeletonNode {
  SkelPoint *position; /* the builder's */
  uint32_t index;
  Ord arcs;
  Vector *input; /* the builder's copy of the input position, or null */
  double bisector[2];
  AxisTest *plane; /* the builder's, or null */
  uint32_t type;   /* 0 input vertex, 1 skeleton node */
  uint32_t mark;   /* 0x40: visited by the minimal-path search */
};

struct SkeletonArc {
  SkeletonNode *a;
  SkeletonNode *b;
  uint32_t type; /* 1 when both nodes have a non-zero type */
  uint32_t mark;
};

struct SkeletonGraph {
  Ord nodes;
  Ord arcs;
};

/* ---- Shortest paths between mesh elements ---------------------------------------------- */

/* A weighted link to a neighbour (16-byte heap blocks); weight -1 for a blocked pair. */
typedef struct PathLink {
  void *neighbour;
  double weight;
} PathLink;

/* The search record of one element, in the search's slot. */
typedef struct PathRecord {
  Ord links;
  void *predecessor; /* where the best distance came from, or null */
  double distance;   /* -1 until reached */
  uint32_t round;    /* the last round whose next frontier took the element */
} PathRecord;

/* One search: the mesh and its meta-data, the slot, the mark mode, the path's first element,
** the element the search starts from, the blocked pairs and the two frontiers. */
typedef struct PathSearch {
  Mesh *mesh;
  struct MeshIC *ic;
  struct MeshEdgeTable *edges;
  Xtra *slot;
  uint32_t mode;
  void *first;
  void *startElt;
  void *blocked[2][2];
  uint32_t capacity; /* of each frontier: the elements that pass the mark mode */
  void **front[2];
} PathSearch;

/* ---- Triangle pairing ------------------------------------------------------------------ */

/* A candidate pair (32-byte heap blocks): its edge and scores. */
typedef struct Tri2QuadCandidate {
  MeshEdge *edge;
  double flatness;
  double deviation; /* radians */
  double score;     /* flatness * deviation / pi */
} Tri2QuadCandidate;

/* One pairing: the mesh, its edge table and positions, the limits, tag flags and candidates. */
typedef struct Tri2QuadContext {
  Mesh *mesh;
  struct MeshEdgeTable *edgeTable;
  MeshPointPositions *positions;
  double flatness;
  double angle;
  uint32_t tags;
  Ord candidates;
} Tri2QuadContext;

/* ---- Parallel traversal of two regions -------------------------------------------------- */

/* A pending pair (24-byte heap blocks): vertex k of p is vertex (k + offset) mod n of q. */
typedef struct TraverseStep {
  Polygon *p;
  Polygon *q;
  uint32_t offset;
} TraverseStep;

#ifdef __cplusplus
static_assert(sizeof(Tri2QuadCandidate) == 32, "pairing candidates are 32-byte blocks");
static_assert(sizeof(TraverseStep) == 24, "traversal steps are 24-byte blocks");
#endif

/* ---- Spline patches -------------------------------------------------------------------- */

/* One side of a patch: its points in side order (null entries for a side made by offset), their
** positions (three doubles each, straightened when asked) and the spline through them. */
typedef struct SplinePatchSide {
  Ord vertices;
  double *positions;
  uint32_t count;
  Spline *spline;
} SplinePatchSide;

/* A patch: slot 0 bottom, 1 left, 2 top, 3 right; the weight caches (h00, h01, h10, h11 of the
** cached parameter) and the corners. */
struct SplinePatch {
  SplinePatchSide *sides[4];
  float cachedU;
  float cachedV;
  double uWeights[4];
  double vWeights[4];
  double p00[3];
  double p10[3];
  double p01[3];
  double p11[3];
};

/* ---- UV lock ------------------------------------------------------------------------------ */

/* A queued value: the map, the point, the polygon (null: the continuous value), the value. */
typedef struct UVLockQueued {
  VMap *map;
  Vertex *vertex;
  Polygon *polygon;
  float *value;
  int32_t dimension;
} UVLockQueued;

struct UVLock {
  Mesh *mesh;
  Mesh *root;
  struct MeshEdgeTable *edges;
  struct MeshIC *interconnect;
  uint32_t weightCount;
  double *weights;
  Ord queue;
  double oldPosition[3];
  double newPosition[3];
  double move[3];
};

/* ---- UV coverage ---------------------------------------------------------------------------- */

struct UVBitmap {
  uint8_t *cells; /* from the temporary-buffer pool */
  int32_t width;
  int32_t height;
  int32_t capacity;
  uint32_t covered; /* 0xFFFFFFFF: not counted */
  uint8_t *fullRows; /* from the temporary-buffer pool */
};

/* ---- Vertex symmetrize ---------------------------------------------------------------------- */

/* A recorded point (32-byte zone blocks): side 1 or -1, 0 on the plane. */
typedef struct VertSymPair {
  Vertex *vertex;
  Vertex *counterpart;
  int32_t side;
} VertSymPair;

struct VertSymmetrize {
  Mesh *mesh;
  BZ *zone;
  Ord pairs;
};

/* ---- Mesh maps ----------------------------------------------------------------------- */

/*
** A mesh map, in this field order: the source polygon -> map polygon slot
** (on the root of the vertex map's mesh), the map polygon -> source polygon
** and map vertex -> source vertex slots and the optional corner UV slot
** (two floats per map vertex; flag 0x20), all on the new mesh's root; the
** new mesh (owned), the vertex map, the source mesh and the new mesh's
** element index (null until MeshMapValidateIndex).
*/
struct MeshMap {
  Xtra *sourcePolygonLink;
  Xtra *mapPolygonLink;
  Xtra *mapVertexLink;
  Xtra *cornerUV;
  Mesh *mesh;
  VMap *map;
  Mesh *source;
  struct MeshIndexTable *index;
};

/* ---- Mesh and UV smoothing ------------------------------------------------------------ */

/* A neighbour of a smoothed point: the point, the edge length of this iteration, flags (bit 1:
** a border edge; bit 2: the length is 0 this iteration), the point's own place in the
** neighbour's list (-1: not there) and the neighbour's record (null: none). */
typedef struct SmoothNeighbour {
  Vertex *vertex;
  double length;
  uint32_t flags;
  int32_t back;
  struct SmoothVertex *record;
} SmoothNeighbour;

/*
** The record of one point, in the smoothing's 'VERX' slot: its neighbours
** in the adjacency's order, the move gathered this iteration, its smoothed
** and starting positions, flags (bit 1: on the border), and the sums of its
** own pull (U, S of the distribution) and whether it moves (it passes the
** mark mode and is not fixed).
*/
typedef struct SmoothVertex {
  int32_t count;
  SmoothNeighbour *neighbours;
  double displacement[3];
  double position[3];
  double start[3];
  uint32_t border;
  double pull[3];
  double lengthSum; /* 0 exactly when it is 0 by DCompare */
  uint32_t moving;
  uint32_t fixed;
} SmoothVertex;

/* ---- Displacement tables --------------------------------------------------------------- */

/* A displacement table: the mesh, the mark mode of the store, a 'POLY' slot on the mesh's root
** holding each stored polygon's PSUBDispTable (freed with the slot) and their number. */
struct DisplaceTable {
  Mesh *mesh;
  uint32_t mode;
  Xtra *slot;
  int32_t count;
};

/* ---- Displacement node and spin-quad stores ------------------------------------------ */

/* One node of the polygon being sampled: its place on the store's disc and its displacement. */
typedef struct DisplaceSample {
  float u, v;
  float disp[3];
} DisplaceSample;

/* A stored non-zero displacement: the node's position in the polygon's node list and its value. */
typedef struct DisplaceNodeSample {
  int32_t node;
  float disp[3];
} DisplaceNodeSample;

/*
** A quad of a corner's quad tree: four children (one block) or null, the
** parent, its corner samples (corner, midpoint towards the next corner,
** centre, midpoint from the previous corner), depth (roots 1) and flags
** (0x100: a corner here or below carries a non-zero displacement).
*/
typedef struct DisplaceQuad {
  struct DisplaceQuad *children;
  struct DisplaceQuad *parent;
  DisplaceSample *corners[4];
  int32_t depth;
  uint32_t flags;
} DisplaceQuad;

/*
** One stored polygon: the polygon, its store index, vertex count, stored
** samples (non-zero only) and node count, its node trace, and for pairs of
** a spin-quad store the pair's boundary length and the shared-edge offset.
*/
typedef struct DisplacePolyRecord {
  Polygon *polygon;
  uint32_t index;
  uint32_t vertexCount;
  int32_t sampleCount;
  int32_t nodeCount;
  DisplaceNodeSample *samples;
  uint16_t *trace;
  int32_t traceLength;
  int32_t boundary;
  int32_t offset;
} DisplacePolyRecord;

/*
** A node (kind 0) or spin-quad (kind 1) store: the mesh, the records in
** visiting order, the sample array, the level when stored, the build
** depth, the corner-quad count and the vertex count the corner quads are
** bound for, the corner quads, the mark mode, the trace buffer, the
** implicit UV map, the record whose tree is built, kind and layer index.
*/
struct DisplaceMesh {
  Mesh *mesh;
  Ord records;
  DisplaceSample *samples;
  int32_t sampleCapacity;
  int32_t level;
  int32_t buildDepth;
  int32_t cornerQuadCount;
  int32_t boundCount;
  DisplaceQuad *cornerQuads;
  uint32_t mode;
  int32_t traceCapacity;
  uint16_t *traceBuffer;
  VMap *uvMap;
  DisplacePolyRecord *built;
  int32_t kind;
  int32_t layer;
  /* the trace the corner quads are bound to (a copy), so polygons of one vertex count but another
  ** node order are bound again */
  uint16_t *boundTrace;
  int32_t boundTraceLength;
};

/* ---- UV overlap detection ------------------------------------------------------------- */

/*
** The overlap record, in this field order: the mesh, the UV map, the mesh
** map of the UV map (weld by source) with its box, adjacency, point
** position and element index data, the UV tree over the source polygons,
** the parts (UVOverlappingPart records), the mark mode and check mask, and
** the scan's state: the map polygon under test, its hit set and box, the
** part being filled, the UV wires (during a scan only), the island count
** and whether the current polygon is flipped.
*/
struct UVOverlapping {
  Mesh *mesh;
  VMap *map;
  MeshMap *meshMap;
  struct MeshOT *boxes;
  struct MeshIC *ic;
  MeshPointPositions *positions;
  struct MeshIndexTable *index;
  struct UVPolyTree *tree;
  Ord parts;
  uint32_t mode;
  uint32_t mask;
  Polygon *current;
  Ord hits;
  BBox query;
  UVOverlappingPart *part;
  struct UVPolyVBuf *wires;
  uint32_t islands;
  uint32_t flipped;
  Ord stack;   /* the flood's stack */
  Ord visited; /* the polygons the flood marked visited, cleared after it */
};

/* ---- Freezing --------------------------------------------------------------------------- */

/* What one frozen source polygon owns in its frozen mesh: the frozen points at generated points
** first .. first + count - 1 (null where it reused another polygon's). */
typedef struct FreezePolyRecord {
  ENode node;
  Polygon *polygon;
  Vertex **vertices;
  int16_t first;
  int16_t count;
} FreezePolyRecord;

/* A frozen mesh kept for reshaping: in the unit's process-wide list, with its polygon records. */
typedef struct FreezeRecord {
  ENode node;
  Mesh *mesh;
  EList polygons;
} FreezeRecord;

/* The type codes the edit operations treat apart. */
#define POLEDIT_FACE MESH_CODE('F', 'A', 'C', 'E')

#ifdef __cplusplus
extern "C" {
#endif

/*
** Within the unit.  PolEditVMapTranslate: the edit mesh's own copy of the
** map (made when missing; the map itself when it is the edit mesh's), null
** for a null map or a context without an edit mesh; raises 0x80000002.
** PolEditJoinSearch: a point made while searching joins the search (table,
** list, part stamp) unless the mode has bit 0x10 or is 0.  PolEditStamp:
** sets the point's part stamp while the part slot exists and the point is
** the edit mesh's.  PolEditRebuildTable: refills the vertex table from the
** search list (with a box: points strictly inside it).  PolEditMakeVertex:
** a new point of the edit mesh with mark 0x200 (0x80000003 without an edit
** mesh, 0x80000002 passed on).
*/
VMap *PolEditVMapTranslate(PolEdit *edit, VMap *map);
void PolEditJoinSearch(PolEdit *edit, Vertex *vertex);
void PolEditStamp(PolEdit *edit, Vertex *vertex);
/* PVEditFreezeRecords: the process-wide list of freeze records (set up by PVEditStartup). */
EList *PVEditFreezeRecords(void);
void PolEditRebuildTable(PolEdit *edit, const BBox *box);
Vertex *PolEditMakeVertex(PolEdit *edit, const double *position);
/* ConvexHullRect: the rectangle search of a finished hull (found 0: none, axis and extents 0,
** centre not written).  Raises nothing. */
void ConvexHullRect(ConvexHull *hull, HullRect *rect);
/* The shrink of a builder's wavefront (skeleton.cpp), for its graph.  WavefrontResetTracks: one
** track per vertex holding its position, identity merges.  WavefrontShrink: shrinks by 10000.0
** whatever limit is given.  WavefrontDump: the trace dump on channel "sskel".  All raise
** 0x80000002 into the caller's frame. */
void WavefrontResetTracks(SkeletonWavefront *wave);
void WavefrontShrink(SkeletonWavefront *wave, double limit);
void WavefrontDump(SkeletonWavefront *wave);
/* SkeletonTrace: one line on debug channel "sskel" when the channel is on. */
void SkeletonTrace(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* ---- Edge walks (peunwrap.cpp) ----------------------------------------------------- */

/*
** PolEditBridgeEdges: joins the list's outlines by bridge edges (see
** PolEditUnwrapPolygons); failures pass on.  PolEditWingPolygons: walks the
** loops into polygons; 0 or the walk's code (raised failures too).
** PolEditTinyJoinNeighbour: the one other node touching the point, else
** null.  PolEditTinyJoinPos: a point's position (base mesh points from the
** point-position data; PolEditContextPos, which the knives read too).
** PolEditUnTwistSplit: splits a node at a point.
*/
void PolEditBridgeEdges(PolEdit *edit, EList *list, const AxisTest *axis, double tolerance);
KxResult PolEditWingPolygons(PolEdit *edit, EList *list, Polygon *prototype,
                             const AxisTest *axis, uint32_t turnMode, Ord *out);
struct Edge *PolEditTinyJoinNeighbour(EList *list, struct Edge *edge, Vertex *v);
void PolEditTinyJoinPos(PolEdit *edit, Vertex *v, double *out);
void PolEditContextPos(PolEdit *edit, Vertex *v, double *out);
struct Edge *PolEditUnTwistSplit(EList *list, struct Edge *e, Vertex *v);

/* ---- Polygon slice and knives (peslice.cpp) -------------------------------------- */

/* Outline node state: the node's work record is shared with the node it was split from. */
#define SLICE_EDGE_SHARED 0x2u

/* A point a knife placed inside the polygon, with the end position it was asked for. */
typedef struct SliceInnerVertex {
  double position[3];
  Vertex *vertex;
} SliceInnerVertex;

/*
** The polygon slice.  The outline holds the polygon's edges (split where
** knives inserted points) and every cut edge (flags 3); its nodes' state
** word, pointer slot (work record) and scratch words (the two points of the
** polygon edge the node comes from) are the slice's.  newEdges holds the cut
** edges alone.
*/
struct PolySlice {
  PolEdit *edit;
  AxisTest axis;
  EList outline;
  EList newEdges;
  uint32_t cutCount;
  Vector normal;
  Vertex **cutVertices;
  uint32_t cutCapacity;
  uint64_t *cornerScratch;
  uint32_t cornerCapacity;
  Polygon *cuttingPolygon;
  Mesh *cuttingMesh;
  Polygon *polygon;
  uint32_t noCrossEdges;
  Ord innerVertices; /* SliceInnerVertex records */
};

/*
** SliceFreeOutline: frees the outline's owned work records and its nodes.
** SliceFreeInner: frees the inner-point records and empties their list.
*/
void SliceFreeOutline(PolySlice *slice);
void SliceFreeInner(PolySlice *slice);

/* ---- Solid drill (pedrill.cpp) ------------------------------------------------------ */

/* An operand: its mesh, its own copy of its transform (null: none or identity). */
typedef struct SolidDrillOperand {
  Mesh *mesh;
  struct TVXfrm *xfrm;
  const struct TVXfrm *preparedWith; /* the target transform of the last preparation */
} SolidDrillOperand;

/*
** The solid drill: the execute mesh (the target, or an instance over it,
** targetMesh then the target), the caller's target transform (not copied),
** the operands, the target's mark mode, the private-search flag, the
** last execution's result and the element group that receives the
** execution's lists (not owned; null: none).
*/
struct SolidDrill {
  Mesh *executeMesh;
  Mesh *targetMesh;
  const struct TVXfrm *targetTransform;
  Ord operands;
  uint32_t markMode;
  uint32_t privateSearch;
  KxResult result;
  struct PModelElementGroup *elementGroup;
};

/*
** One mesh taking part in an execution: the mesh, the temporary copy the
** query owns (null: none), the instance the query owns (an operand cut
** over its own mesh: then the mesh; else null), how its boxes are found:
** a private polygon box tree over the mesh, or (tree null) the mesh's
** cached polygon octree with its boxes and its polygon normals; whether
** the query holds an edit batch open on its mesh (a prepared operand, cut
** inside it), and the mesh's point-position meta-data while the mesh cuts
** or is tested against (null: positions are read from the mesh).
*/
typedef struct SolidDrillMeshQuery {
  Mesh *mesh;
  Mesh *copy;
  Mesh *instance;
  struct PolyTree *tree;
  struct MeshOT *octree;
  struct MeshGeoNormals *normals;
  uint32_t batch;
  struct MeshPointPositions *positions;
} SolidDrillMeshQuery;

/*
** A bent target polygon of a boolean drill, split into triangles before
** the cutting (the polygon itself is kept out of the cut by its marks): the
** polygon, the number of triangles made and the triangles.
*/
typedef struct SolidDrillSplitPolygon {
  Polygon *polygon;
  uint32_t count;
  Polygon **triangles;
} SolidDrillSplitPolygon;

/*
** The inside test's ray: an axis test whose depth axis is the ray
** (hasAxis 0: no ray), the operands' union box, the current origin, the
** crossing counter, the operand queries with their mark mode, and the
** current operand.
*/
typedef struct SolidDrillRay {
  AxisTest axis;
  int32_t hasAxis;
  float box[6];
  const double *origin;
  uint32_t count;
  Ord *operands;
  uint32_t operandMarkMode;
  SolidDrillMeshQuery *current;
} SolidDrillRay;

/* The state of one cutting pass. */
typedef struct SolidDrillPass {
  PolySlice *slice;
  SolidDrillRay ray;
  const char *material;
  uint32_t passMode; /* 0 keep inside, 1 keep outside, 2 stencil, 3 cut only */
  uint32_t keepInside;
  uint32_t targetMarkMode;
  uint32_t operandMarkMode;
  uint32_t deleteMark;
  Ord *targets;
  Ord *operands;
  double *crossings;
  uint32_t maxOperandPolygon;
  XObject monitor;
  struct PModelElementGroup *elementGroup; /* null: no lists kept */
  EList *intersectingEdges;                /* the cut edges, kept with elementGroup */
} SolidDrillPass;

/* ---- Spline patches (splinepatch.cpp) ----------------------------------------------------- */

/*
** SplinePatchCreateStraight: SplinePatchCreate with a straightening factor
** for the sides given (0: none).  SplinePatchFill: SplinePatchFillQuads with
** a position callback (null: none).  Both raise nothing; failures give null
** and 0.
*/
SplinePatch *SplinePatchCreateStraight(Mesh *mesh, Ord *c0, Ord *c1, Ord *c2, Ord *c3,
                                       double straighten);
uint32_t SplinePatchFill(SplinePatch *patch, Mesh *mesh, int32_t winding, PolyType *type,
                         SplinePatchPolygonFunc callback, void *data,
                         SplinePatchPosFunc position, void *positionData);

#ifdef __cplusplus
}
#endif

#endif
