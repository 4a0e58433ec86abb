/*
** The render geometry cache's records (unit rndr, private to the library):
** the cache, its allocation slots, surfaces, segments, vertices, polygons,
** hierarchy items and nodes, the "fur" packet's field layout, and the
** light and volume caches as the buckets read them.
**
** Fields read without a lock are changed atomically: a surface's flags5
** and a segment's flags by atomic or / and (release) and read with acquire
** loads (GeoFlagsLoad / GeoFlagsSet / GeoFlagsClear below).
*/
#ifndef TALMOR_GEOCACHE_PRIVATE_H
#define TALMOR_GEOCACHE_PRIVATE_H

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

#include <brevik/mt.h>
#include <brevik/octree.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>
#include <brevik/zone.h>

#include "talmor/export.h"
#include "talmor/render_records.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/rndr.h"
#include "../shade/shadelight.h"

typedef struct Tableau Tableau;
typedef struct TableauElt TableauElt;
typedef struct TableauThreads TableauThreads;
typedef struct TxCon TxCon;
typedef struct MeshBin MeshBin;
typedef struct GradStack GradStack;
typedef struct GeoGuideSet GeoGuideSet;
typedef struct GeoFurContext GeoFurContext;
typedef struct CineItem CineItem;
typedef struct LightQualityPacket LightQualityPacket;
typedef struct SVPktParticle SVPktParticle;

/* The empty box: minimum +1e16 and maximum -1e16 on every axis. */
#define GEO_EMPTY_MIN 1e16f
#define GEO_EMPTY_MAX (-1e16f)

/* Records per block of an allocation slot: a slot's first block of a kind
   holds GEO_BLOCK_FIRST records, each further one twice its predecessor's,
   up to GEO_BLOCK_RECORDS, so a thread that takes few records holds little. */
#define GEO_BLOCK_FIRST 1024
#define GEO_BLOCK_RECORDS 65536
/* A reserve of fewer records of a kind makes no block (GeoSlotReserve). */
#define GEO_RESERVE_FROM 8192

/* ---- Hierarchy nodes ---------------------------------------------------------------------------- */

/* A four-wide hierarchy node in build form (144 bytes, 16-aligned). */
typedef struct GeoMult {
  float minX[4], minY[4], minZ[4]; /* per lane: box minimum */
  float maxX[4], maxY[4], maxZ[4]; /* per lane: box maximum */
  void *child[4];                  /* child node, the leaf's primitives, or null */
  uint16_t count[4];               /* primitives of a leaf lane; 0 inner or empty */
  uint8_t order[8];                /* lane order for each ray direction octant */
} __attribute__((aligned(16))) GeoMult;

/* A four-wide hierarchy node in packed form (128 bytes, 64-aligned). */
typedef struct GeoPackedNode {
  float minX[4], minY[4], minZ[4];
  float maxX[4], maxY[4], maxZ[4];
  uint32_t child[4]; /* child index, leaf-table start, or the next index (empty lane) */
  uint16_t count[4];
  uint8_t order[8];
} __attribute__((aligned(64))) GeoPackedNode;

/* The small node record the cache counts (no operation makes one). */
typedef struct GeoNode {
  void *words[4];
} GeoNode;

/* A hierarchy leaf-list item: a surface, a segment or a child surface. */
typedef struct GeoItem {
  struct GeoItem *next;
  void *object;
} GeoItem;

/* ---- Vertices and polygons -------------------------------------------------------------------- */

typedef struct GeoVert {
  struct GeoVert *next; /* next vertex of the segment (or of a guide chain) */
  float pos[3];         /* position; displacement moves it */
  float base[3];        /* position before displacement */
  float normal[3];      /* shading normal (strand direction on fur vertices) */
  float *ref;           /* reference position: a refPool block or pos */
  float *motion;        /* motion over the shutter: a refPool block or the zero vector */
  float *features;      /* nFeat feature values, UVs first, or null */
  float *vf;            /* curve record (5 floats), a vfPool block, or null */
  float radius;         /* strand or point radius */
  uint32_t owned;       /* GEOVf_... */
} GeoVert;

#define GEOVf_REF      0x01u
#define GEOVf_MOTION   0x02u
#define GEOVf_FEATURES 0x04u
#define GEOVf_VF       0x08u
#define GEOVf_ROOT     0x10u
#define GEOVf_TIP      0x20u

typedef struct GeoPoly {
  struct GeoPoly *next;
  GeoVert *v[3];     /* corner vertices (vertex numbers while a segment is filled) */
  float box[6];      /* box of the polygon */
  float centroid[3]; /* centre of box */
} GeoPoly;

/* ---- Segments ---------------------------------------------------------------------------------- */

typedef struct GeoSurface GeoSurface;

typedef struct GeoSegment {
  float boxMin4[4], boxMax4[4]; /* the box as (x, y, z, 0) lanes */
  struct GeoSegment *next;
  float box[6];                 /* object-space box */
  GeoVert *firstVert, *lastVert;
  GeoPoly *firstPoly, *lastPoly;
  GeoMult *rootNode;
  GeoPackedNode *packedNodes;
  GeoVert **corners;            /* corner table in hierarchy leaf order */
  GeoSurface *surface;          /* the owning surface */
  float uvMin[2], uvMax[2];
  int32_t segID, nVrts, nPols, nFeat, vrtIdx, loadStamp;
  uint32_t flags;               /* GEOSf_...; atomic, a word a claim's waiters sleep on */
  uint32_t useCount;
} __attribute__((aligned(16))) GeoSegment;

#define GEOSf_VERTS_PER_POLY 0x0003u
#define GEOSf_TESSELLATED    0x0004u
#define GEOSf_DISPLACED      0x0008u
#define GEOSf_BOUNDS_READY   0x0010u
#define GEOSf_FUR_DONE       0x0040u
#define GEOSf_UV_EXTENTS     0x0180u
#define GEOSf_UV_EMPTY       0x0080u
#define GEOSf_UV_VALID       0x0100u
#define GEOSf_BOUNDS_GIVEN   0x0200u
#define GEOSf_LEAF_BLOCK     0x0400u /* the corner table carries the triangles' leaf block */
#define GEOSf_BUILDING       0x0800u /* a thread holds the segment's build claim */
#define GEOSf_RELEASE_DUE    0x1000u /* a build without the cache lock failed: release it */
#define GEOSf_LOADING        0x2000u /* a thread holds the segment's load claim (GeoSegmentReload) */
#define GEOSf_CLAIM_WAITED   0x4000u /* a thread sleeps on the flags for the build claim's end */

/*
** A segment's leaf block: its triangles as 32-bit floats, four to a group,
** triangle i (in corner-table order) in lane i % 4 of group i / 4: the
** positions of its three corners v0, v1, v2 (the vertices' own floats), each
** as x, y and z lanes.  The traversal's float test rejects misses with it,
** and the double kernel tests the candidates from it, reading the corner
** table only for a hit.  Lanes past the last triangle hold zeros.
*/
typedef struct GeoLeafGroup {
  float v0[3][4];
  float v1[3][4];
  float v2[3][4];
} __attribute__((aligned(16))) GeoLeafGroup;

/* ---- Surfaces ---------------------------------------------------------------------------------- */

struct GeoCache;

struct GeoSurface {
  GeoSurface *next, *prev;
  float worldBox[6];
  float localBox[6];
  GeoMult *rootNode;
  GeoPackedNode *packedNodes;
  void *segments;            /* GeoSegment list; for a group the first child GeoSurface */
  void **packedSegments;
  struct GeoCache *cache;
  BZ *refPool, *vfPool, *featurePool;
  RenderSettings *frame;
  GeoSurface *master;
  GeoSurface *shadingSource;
  GeoSurface *coarseTwin;
  GeoSurface *bakeTwin;
  GeoSurface *lastChild;
  GeoSurface *proxyParent;
  GeoGuideSet *guides;
  Matrix xfrm0, invXfrm0;
  Matrix xfrm1, invXfrm1;
  double scale0[3], scale1[3];
  double invScale0[3], invScale1[3];
  float pos0[3], pos1[3];
  TableauElt *elt;
  MeshBin *meshBin;
  void *uvSeamMap;
  uint64_t sfPair;
  void *light;
  void *lightRef;
  XObject displaceSlice;
  XObject stencilSlice;
  XObject outputSlice;
  XObject opacitySlice;
  XObject bumpSlice;
  XObject furSlice;
  XObject vtype;
  void *fog;
  float displaceDist;
  float sfScale;             /* the "surfFlags" packet's last value: the rounding angle */
  float furHalfWidth;
  float furReach;
  float furSpacing;
  float guideSpacing;
  float clumpCount;
  uint32_t sfValues[6];
  float lightScale;
  float lightParm;
  uint32_t sfLast;
  uint32_t srfId;
  int32_t nSegs, nVrts, nPols, nFeat;
  int32_t furSeed;
  int32_t shaderTypeKey;
  int32_t bumpLevel;
  const int32_t *uvGradient;
  uint64_t tangentFlags;
  int32_t nDerivPairs;
  int32_t radiusOffset, radiusUnit, paramLengthOffset, cageBakeOffset, radianceOffset;
  int32_t instIndex;
  int32_t shaderType;
  uint8_t flags0, flags1, flags2, flags3, flags4, flags5;
  uint16_t shadeBits; /* GEOsh_...: the shading flags and modes the flag bytes hold no room for */
};

/* flags0 */
#define GEOf0_HAS_XFRM  0x20u
#define GEOf0_MOVING    0x40u
#define GEOf0_INSTANCED 0x80u
/* flags1 */
#define GEOf1_SHARES_SHADING 0x01u
#define GEOf1_UNBOUNDED_HINT 0x02u
#define GEOf1_DISPLACED      0x04u
#define GEOf1_FUR            0x08u
#define GEOf1_VIEW_CULLED    0x10u
#define GEOf1_MERGED         0x20u
#define GEOf1_TWO_SIDED      0x40u /* triangles are hit from both sides */
/*
** flags2 and flags3: the seven ray visibility bits, the "surfFlags" flag
** word's bits 4 (casts shadows), 8 (camera), 9 (indirect), 10 (reflection),
** 11 (refraction), 12 (subsurface) and 13 (occlusion) in that order.
*/
#define GEOf2_VISIBILITY 0xF2u
#define GEOf3_VISIBILITY 0x03u
#define GEOf2_VIS_SHADOW     0x02u
#define GEOf2_VIS_CAMERA     0x10u
#define GEOf2_VIS_INDIRECT   0x20u
#define GEOf2_VIS_REFLECTION 0x40u
#define GEOf2_VIS_REFRACTION 0x80u
#define GEOf3_VIS_SUBSURFACE 0x01u
#define GEOf3_VIS_OCCLUSION  0x02u
/* flags2 bit 0: clip caps on shadow rays are shaded as points of the surface. */
#define GEOf2_CLIP_CAPS      0x01u
/* flags3 */
#define GEOf3_OPTION  0x04u /* the surface-flags option bit */
#define GEOf3_FACET_READ 0x08u /* a layer of the surface's own shader reads "sample.facet" */
#define GEOf3_GUIDED  0x10u
#define GEOf3_COARSE  0x80u
#define GEOf3_FACET        0x20u /* shading reads the hit's facet */
#define GEOf3_KEEP_TANGENT 0x40u /* strand normals are not turned square to the tangent */
/* flags4 */
#define GEOf4_UV_GEO_SRF  0x01u
#define GEOf4_BAKE_TARGET 0x02u
#define GEOf4_OWNS_FOG    0x20u
#define GEOf4_NO_FEATURES 0x40u
#define GEOf4_TRANSPARENT 0x04u /* possibly transparent: opacity queries go on through it */
#define GEOf4_CLIPPED     0x08u /* the material lets the render clip its hits (near clip, volumes) */
#define GEOf4_CLIP_SHADER 0x10u /* the surface has a clip shader: it holds a stencil slice */
#define GEOf4_OWN_NORMAL  0x80u /* hits carry their own normal: no vertex data is read */
/* flags5 (atomic) */
#define GEOf5_RELEASING 0x01u
#define GEOf5_VALIDATED 0x02u
#define GEOf5_INVISIBLE 0x04u
#define GEOf5_GROUP     0x08u
/* Every part of the surface's sampling was delivered right after the
   sampler tested a box holding all its points: a reload may refuse the
   boxes that do not hold its segment's box (or do not meet it). */
#define GEOf5_RELOAD_CULL 0x10u
/* A thread holding the cache lock is validating the surface: others wait for its end without
   queueing on the lock (GeoSurfaceValidate). */
#define GEOf5_VALIDATING 0x20u
/* The surface's packed hierarchy is a root whose one lane with a box is a
   leaf of one item (GeoPackedSoleLeaf): set or cleared for each hierarchy
   before it is published (GeoSurfaceMarkSole), cleared when it is dropped;
   read only after the hierarchy's pointer, so that it is the published
   hierarchy's. */
#define GEOf5_SOLE_LEAF 0x40u
/*
** shadeBits: the kept "surfFlags" flag-word bits without a flag-byte home
** (shading flags 5, 22, 24, 25, 26, 27), the fur's strand flag and the
** two shading modes (the low two bits of the packet's two mode words: the
** first its indirect mode, the second its alpha mode).  Shading flags 0
** (two-sided), 1 (possibly transparent), 4 and 8-13 (visibility), 21 (the
** material's clip enable: clipped) and 29 (invisible) live in the flag
** bytes; GeoSurfaceShadingFlag reads any of them.
*/
#define GEOsh_FLAG5      0x0001u
#define GEOsh_FLAG22     0x0004u
#define GEOsh_FLAG24     0x0008u
#define GEOsh_FLAG25     0x0010u
#define GEOsh_FLAG26     0x0020u
#define GEOsh_FLAG27     0x0040u
#define GEOsh_STRAND     0x0080u
#define GEOsh_MODE0      0x0300u
#define GEOsh_MODE1      0x0C00u
#define GEOsh_MODE0_SHIFT 8
#define GEOsh_MODE1_SHIFT 10
/*
** Rounded edges: the material's "round edges active" and "rndSame" bits of
** the flag word are shading flags 26 and 25; its "rndAngle" (radians) is
** the packet's last value, sfScale.
*/
#define GEOsh_ROUNDED    GEOsh_FLAG26
#define GEOsh_ROUND_SAME GEOsh_FLAG25

/* ---- Allocation slots and the cache ------------------------------------------------------------ */

typedef struct GeoAllocSlot {
  void *blocks;                     /* every heap block: link, byte size, records */
  void *vertBlocks, *polyBlocks, *itemBlocks;
  void *nodeBlocks;
  void *geoNodeBlocks;
  GeoVert *freeVerts;
  GeoPoly *freePolys, *freePolysTail;
  /* A reserve's records not yet taken, in address order up to the end: taken before the free
     lists' (GeoSlotReserve), linked in front of them when the slot's lists are returned. */
  char *freshVerts, *freshVertsEnd, *freshPolys, *freshPolysEnd;
  GeoItem *freeItems;
  GeoMult *freeNodes;
  GeoNode *freeGeoNodes;
  uint64_t owner;                   /* claiming thread; 0 unclaimed */
  uint32_t blockRecords[4];         /* records of the next block by kind; 0: the first block's */
} GeoAllocSlot;

typedef struct GeoCache {
  float bounds[6];
  GeoMult *rootNode;
  GeoPackedNode *packedNodes;
  GeoSurface *firstSurface, *lastSurface;
  GeoSurface **packedSurfaces;
  GeoSurface *memoSurface;
  Ord surfaces;
  Ord bakeSurfaces;
  Ord *watchList;
  XObject memoShader;
  XObject vtype;
  int32_t nSrfs;
  int32_t maxBump;
  double nSegs, nVrts, nPols;
  TxCon *txCon;
  Tableau *tableau;
  void *eltXtra;
  void *instXtra;
  int32_t listening;
  int32_t trackEvents;
  GeoAllocSlot sharedSlot;
  int32_t useSharedSlot;
  Ord threadSlots;
  MTSlot slotKey;
  int64_t vertBytes, polyBytes, itemBytes, nodeBytes, geoNodeBytes, cornerBytes;
  uint64_t memLimit;
  int32_t nNodes;
  int32_t nPackedNodes;
  int32_t nGeoNodes;
  int32_t loadClock;
  uint32_t generation;      /* counts the clears: what a bucket keeps of an older one is stale */
  int32_t complete;
  int32_t nonTriangles;
  int32_t viewDependent;
  int32_t viewUpdatePending;
  int32_t cacheLeafMin, cacheLeafMax, cacheDepthMax;
  int32_t buildDepth;
  int32_t surfaceBuildMs;
  int32_t surfaceSegMin, surfaceSegMax;
  int32_t surfaceLeafMin, surfaceLeafMax, surfaceDepthMax;
  int32_t segmentBuildMs;
  int32_t segmentPolyMin, segmentPolyMax;
  int32_t segmentLeafMin, segmentLeafMax, segmentDepthMax;
  RenderSettings *frame;
  int32_t *abortFlag;
  int32_t slotCount; /* per-ray scratch slots a bucket keeps for each depth */
  int32_t nPackedSurfaces; /* entries of packedSurfaces, the count it was made with */
  /* The packed hierarchy's root is a leaf of one surface (GeoPackedSoleLeaf): set or cleared
     before packedNodes is published (GeoCacheMarkSole), cleared when it goes; read only after
     packedNodes, so that it is the published hierarchy's. */
  int32_t soleRoot;
} GeoCache;

#ifdef __cplusplus
static_assert(sizeof(GeoSurface) == 864, "GeoSurface is 864 bytes");
static_assert(sizeof(GeoSegment) == 176 && alignof(GeoSegment) == 16, "GeoSegment 176, 16-aligned");
static_assert(sizeof(GeoVert) == 88, "GeoVert is 88 bytes");
static_assert(sizeof(GeoPoly) == 72, "GeoPoly is 72 bytes");
static_assert(sizeof(GeoItem) == 16, "GeoItem is 16 bytes");
static_assert(sizeof(GeoNode) == 32, "GeoNode is 32 bytes");
static_assert(sizeof(GeoMult) == 144 && alignof(GeoMult) == 16, "GeoMult 144, 16-aligned");
static_assert(sizeof(GeoPackedNode) == 128 && alignof(GeoPackedNode) == 64, "GeoPackedNode 128");
/* What traversal and bucket rendering read. */
static_assert(offsetof(GeoSegment, boxMax4) == 16 && offsetof(GeoSegment, next) == 32, "segment");
static_assert(offsetof(GeoSurface, worldBox) == 16 && offsetof(GeoSurface, xfrm0) == 192, "surface");
static_assert(offsetof(GeoSurface, pos0) == 576, "surface positions");
static_assert(offsetof(GeoSurface, flags0) == 856, "surface flag bytes");
static_assert(offsetof(GeoSurface, shadeBits) == 862, "shading bits in the record's last two bytes");
static_assert(offsetof(GeoMult, child) == 96 && offsetof(GeoMult, count) == 128, "node lanes");
static_assert(offsetof(GeoPackedNode, child) == 96 && offsetof(GeoPackedNode, order) == 120,
              "packed node lanes");
#endif

/* ---- The "fur" packet's field layout (464 bytes) ------------------------------------------------ */

typedef struct FurParms {
  float spacing;          /*   0 furScalarA */
  float length;           /*   4 furMaxLength */
  float width;            /*   8 furScalarB */
  float flex;             /*  12 furFlex */
  float density;          /*  16 furDensity */
  float bumpAmount;       /*  20 furWordsA */
  float unused24;         /*  24 furWordsA */
  float curls;            /*  28 furCurls */
  float clumps;           /*  32 furClumps */
  float clumpDensity;     /*  36 furClumpDensity */
  float clumpRange;       /*  40 furScalarC */
  float strays;           /*  44 furStrays */
  float strayFollow;      /*  48 furWordsB */
  float curlRadius;       /*  52 furWordsB */
  float curvatureCarry;   /*  56 furWordsB */
  float rootOffset;       /*  60 furWordsB */
  float twist;            /*  64 furWordsB */
  float unused68[3];      /*  68 furScalarD, furScalarE, furScalarF */
  float bend;             /*  80 furBend */
  int32_t bendReference;  /*  84 furWordsC */
  float lodScale;         /*  88 furWordsC */
  float guideAngle;       /*  92 furWordsC */
  float guideBlend;       /*  96 furWordsC */
  float rootJitter;       /* 100 furScalarG */
  float lengthJitter;     /* 104 furScalarH */
  float directionJitter;  /* 108 furScalarI */
  float growthJitter;     /* 112 furGrowthJitter */
  float kink;             /* 116 furKink */
  float kinkTip;          /* 120 furKinkTip */
  float kinkScale;        /* 124 furWordsD */
  float kinkFrequency;    /* 128 furWordsD */
  float kinkDirWeight;    /* 132 furWordsD */
  float frizz;            /* 136 furFrizz */
  float frizzTip;         /* 140 furFrizzTip */
  float frizzScale;       /* 144 furDirWords */
  float frizzDirWeight;   /* 148 furDirWords */
  int32_t maxSegments;    /* 152 furDirWords */
  int32_t lodEnable;      /* 156 furDirWords */
  int32_t lodFade;        /* 160 furDirWords */
  int32_t viewCull;       /* 164 furDirWords */
  int32_t style;          /* 168 furDirWords */
  int32_t absoluteWidth;  /* 172 furDirWords */
  float widthValue;       /* 176 furWordsE */
  int32_t seedOffset;     /* 180 furWordsE: added to the surface's fur seed */
  uint32_t strandOptions; /* 184 furWordsE: bit 0 the strand flag */
  uint32_t unused188[9];  /* 188 furWordsE */
  int32_t guideMode;      /* 224 furWordsE */
  float guideRange;       /* 228 furWordsE */
  float guideLength;      /* 232 furWordsE */
  float unused236[2];     /* 236 furScalarJ, furScalarK */
  uint32_t unused244;     /* 244 furWordsF */
  GradStack *taperProfile, *flexProfile, *jitterProfile, *clumpProfile; /* 248 furWordsF */
  GradStack *curlProfile, *frizzProfile, *kinkProfile;                  /* 280 furWordsF */
  uint32_t unused304[10]; /* 304 furWordsF */
  const char *vectorSource; /* 344 furWordsF */
  float bumpDelta[3];     /* 352 furWordsF */
  uint32_t unused364[16]; /* 364 furWordsF */
  float bump;             /* 428 furBump */
  float maxLength;        /* 432 furLengthBase */
  float lengthValue;      /* 436 furLengthAbs */
  int32_t grow;           /* 440 furWordsG */
  uint32_t unused444[2];  /* 444 furWordsG */
  int32_t clumpsLocked;   /* 452 furFixed */
  int32_t bumpActive;     /* 456 furWordsH */
  uint32_t unused460;     /* 460 furWordsH */
} FurParms;

#ifdef __cplusplus
static_assert(sizeof(FurParms) == 464, "the fur packet is 464 bytes");
static_assert(offsetof(FurParms, curls) == 28 && offsetof(FurParms, clumps) == 32 &&
                  offsetof(FurParms, clumpDensity) == 36 && offsetof(FurParms, strays) == 44,
              "fur 28-47");
static_assert(offsetof(FurParms, bend) == 80 && offsetof(FurParms, growthJitter) == 112 &&
                  offsetof(FurParms, kink) == 116 && offsetof(FurParms, kinkTip) == 120,
              "fur 80-123");
static_assert(offsetof(FurParms, frizz) == 136 && offsetof(FurParms, frizzTip) == 140 &&
                  offsetof(FurParms, guideMode) == 224 && offsetof(FurParms, vectorSource) == 344,
              "fur 136-351");
static_assert(offsetof(FurParms, bump) == 428 && offsetof(FurParms, maxLength) == 432 &&
                  offsetof(FurParms, lengthValue) == 436 && offsetof(FurParms, grow) == 440 &&
                  offsetof(FurParms, clumpsLocked) == 452,
              "fur 428-455");
#endif

/* ---- The light and volume caches ------------------------------------------------------------------- */

typedef struct LgtSource LgtSource;

/*
** The render light cache: the light sources of one Tableau, in the order of
** its light list.  A zero-filled record the caller owns (lgtcache.cpp).
*/
typedef struct LgtCache {
  Tableau *tableau;       /* the Tableau whose lights the cache holds */
  LgtSource *firstSource; /* sources linked through next */
  GeoCache *geoCache;     /* the geometry cache holding the light surfaces */
  XObject vtype;          /* "sample" type of the light shaders and the nine fixed packets */
  int32_t nSources;       /* sources in the list */
  int32_t nSamples;       /* sum over the sources of max(1, samples) */
  int32_t nLightSurfaces; /* geometry cache surfaces the lights appended */
  void *eltXtra;          /* 'TBLE' slot: element to its source; only while tracking */
  int32_t trackEvents;    /* attached with tracking: owns eltXtra */
  int32_t listening;      /* the Tableau listener is attached */
} LgtCache;

/*
** One light source: what shading reads of a light without running its
** shader again.  iface, elt, item, linkGroup and shadowMap are borrowed;
** colorSlice is owned (one reference).  surface is the last of the light's
** surfaces, which surfaces holds in order; every one of them names the
** source in its lightRef, and the geometry cache drops it from here when it
** destroys or releases one.  The memory statistics count 160 bytes a source.
*/
struct LgtSource {
  LgtSource *next;
  XObject iface;          /* the element's tableauLight interface */
  LgtCache *cache;
  TableauElt *elt;
  CineItem *item;         /* the light item, as the quality packet names it */
  void *linkGroup;
  XObject colorSlice;     /* slice for "light.color" only */
  void *shadowMap;        /* a DSMap, only when shadType is 2 */
  GeoSurface *surface;    /* the light surface, or null */
  float pos[3];           /* at shutter open */
  float motion[3];        /* shutter close minus pos */
  float dir[3];
  float radius;
  float coneCos;          /* -1 for a light emitting in every direction */
  float radiance;
  float power;
  float importance;
  int32_t directional;
  int32_t portal;
  int32_t photometric;
  int32_t fallType;
  int32_t shadType;       /* 0 none, 1 ray traced, 2 shadow map, 3 portal (ray traced) */
  int32_t samples;        /* below 1: the light's position instead of samples */
  int32_t linkMode;
  Ord surfaces;           /* every light surface of the source, in the order appended */
  int32_t placed;         /* colorSlice writes what depends only on "light.source"'s placement */
  ShadeLightRun colorRun; /* colorSlice's run without its walk, made and cleared with it */
  int32_t everySurface;   /* the light's side of the links lets it reach every surface (LgtSourceSetLinks) */
};

/* Sets the light's surface links, its group and mode as its quality packet
** gives them (see LgtSourceLinks), and with them everySurface: whether the
** light's side lets it reach every surface, as TestSrfLink answers without
** a group for any mode but 0.  The ray walk reads everySurface in place of
** that test, so the links are written here alone (a record zero-filled and
** linked by hand keeps it 0: tested in full). */
static inline void LgtSourceSetLinks(LgtSource *light, void *group, int32_t mode) {
  light->linkGroup = group;
  light->linkMode = mode;
  light->everySurface = !group && mode != 0;
}

/* Whether evaluating the light places an area sample at the caller's (u, v):
** area samples and a sample operation.  Any other light stands at its centre
** (LightCentreAt) and its evaluation does not read (u, v). */
static inline int32_t LightTakesPoint(const LgtSource *light) { return light->samples > 0 && light->iface; }

/* The bytes the memory statistics count for one light source. */
#define LGT_SOURCE_BYTES 160
#ifdef __cplusplus
static_assert(offsetof(LgtSource, surfaces) == LGT_SOURCE_BYTES, "the counted source fields");
#endif

/* The bytes of one light record of a bucket's light array (not yet complete). */
#define LGT_RECORD_BYTES 160

typedef struct BoxTree BoxTree;
typedef struct VolCache VolCache;
typedef struct GeoCollect GeoCollect;

/* Role and state bits of a volume record. */
#define VOLf_CLIPS          0x02 /* clipping volume: takes part in the point test */
#define VOLf_SURFACE_VOLUME 0x04 /* surface volume: its boundary can be hit */
#define VOLf_MARCHED        0x08 /* marched along rays */
#define VOLf_UNBOUNDED      0x10 /* no bounds: visited without a box test */
#define VOLf_RENDERED       0x20 /* marched or surface volume */

/* Bits of a ray packet's flag word: rays so marked are never clipped. */
#define VOL_RAY_NOCLIP 0x08000000u

/* The no-bounds answer of a volume element's bound. */
#define VOL_UNBOUNDED_RESULT 0x05500001

/* One volume element of the frame (96 bytes). */
typedef struct VolObject {
  void *treeLink;            /* the box tree's link word; null outside a tree */
  struct VolObject *next;    /* next record of the cache's list */
  VolCache *cache;           /* owning cache */
  GeoSurface *surface;       /* surface of a clipping or surface volume (owned by the cache's geo) */
  TableauElt *element;       /* the volume element (borrowed) */
  XObject densitySlice;      /* shader slice writing "sample.density" (one reference) */
  XObject volumeSlice;       /* shader slice writing "sample.volume" (one reference) */
  MeshBin *meshBin;          /* mesh bin of the element's shader (borrowed) */
  float box[6];              /* the element's bounds */
  uint8_t flags;             /* VOLf_... */
} VolObject;

/*
** The render volume cache: a whole geometry cache of its own first (the
** surfaces of clipping and surface volumes; passed as &cache->geo), then
** the volume records of the frame with a box tree over them.
*/
struct VolCache {
  GeoCache geo;
  Tableau *tableau;          /* the Tableau followed */
  void *eltMap;              /* 'TBLE' slot: element to record, with event tracking only */
  VolObject *objects;        /* records in collection order */
  XObject vtype;             /* "sample" type of the volume shaders and volume surfaces */
  BoxTree *boxTree;          /* over the records; bounds are their boxes */
  float bounds[6];           /* union of every record's box */
  float surfaceBounds[6];    /* union of the surface volumes' boxes */
  int32_t objectCount;
  uint32_t hasUnbounded;     /* a volume without bounds was collected */
  uint32_t hasClipping;      /* some record clips (VolCacheInit) */
  RenderSettings *frame;     /* the render frame record (borrowed) */
  uint32_t ownsEltMap;
  uint32_t listening;        /* the listener is on the Tableau's port */
};

/* 1 when the volume cache (a bucket's volumeCache, may be null) holds a
** volume record: without one no march, clip pass or volumetric evaluation
** has anything to meet, and its callers skip it. */
static inline int VolCacheHoldsRecords(const void *cache) {
  return cache && ((const VolCache *)cache)->objectCount > 0;
}

#ifdef __cplusplus
static_assert(sizeof(VolObject) == 96, "a volume record is 96 bytes");
static_assert(offsetof(VolCache, geo) == 0, "the volume cache begins with its geometry cache");
#endif

TALMOR_BEGIN_DECLS
/*
** VolCacheEvalClipping (cache, exported sample vector, world point, out
** element): 1 when a clipping volume removes the point, the first in
** collection order whose ClipAt answers a value above 0, its element in
** *out; 0 and *out untouched otherwise, or for a ray flagged
** VOL_RAY_NOCLIP.  Reads the cache only; allocates nothing.
** VolCacheEvalClippingIntersection (cache, exported sample vector, filter
** element or null, out surface): the nearest positive distance at which a
** clipping volume (only the filter's, when given) answers ClipIntersect,
** -1.0 for none; *out the volume's own surface or the sample's hit surface.
*/
TALMOR_API int32_t VolCacheEvalClipping(VolCache *cache, XObject vector, const double point[3],
                                        void **out);
/* VolCacheEvalClippingOthers: the same point test, the volume of element except not asked. */
TALMOR_API int32_t VolCacheEvalClippingOthers(VolCache *cache, XObject vector, const double point[3],
                                              TableauElt *except, void **out);
TALMOR_API double VolCacheEvalClippingIntersection(VolCache *cache, XObject vector,
                                                   TableauElt *filter, GeoSurface **out);

/*
** The volume cache's frame (the render driver's order): VolCacheClear,
** VolCacheAttachTableau, VolCacheGetAllObjects, VolCacheInit,
** VolCacheRenderInit.  Failures of collection and initialisation raise to
** the caller's frame with what the failing step made undone.
** VolCacheMemoryUsage: 96 bytes a record.
*/
TALMOR_API void VolCacheClear(VolCache *cache);
TALMOR_API void VolCacheAttachTableau(VolCache *cache, Tableau *tableau, int32_t track);
TALMOR_API void VolCacheGetAllObjects(VolCache *cache, RenderSettings *frame);
TALMOR_API void VolCacheInit(VolCache *cache);
TALMOR_API void VolCacheRenderInit(VolCache *cache, GV *sample);
TALMOR_API int64_t VolCacheMemoryUsage(const VolCache *cache);

/*
** VolCacheQueryShaderPackets (record): the record's density and volume
** slices made afresh; 1, or 0 when either cannot be made (a slice made
** stays).  Raises only for want of memory.
** TableauEltMergeShaderVType (type, element): the vector type of the
** element's shader merged into type; a shader without the vector-type
** interface raises 0x80000004.
*/
int32_t VolCacheQueryShaderPackets(VolObject *object);
void TableauEltMergeShaderVType(void *type, TableauElt *element);

/*
** GeoCollectElementSurface (context, element): the geometry cache's
** surface callback for one element: the surface made (appended to the
** context's cache), or null when the element is refused.  Raises.
*/
GeoSurface *GeoCollectElementSurface(GeoCollect *context, TableauElt *element);

/*
** GeoCollectInstanceSurface (context, master, index): the instance surface
** of instance index of master, placed after it, in the cache's 'TBLI'
** slot, sharing or slicing its shading.  GeoElementExtraFeatures
** (element): the float components of its vertex description less the
** twelve standard ones (-12 without one).  Raise 0x80000002.
*/
void GeoCollectInstanceSurface(GeoCollect *context, GeoSurface *master, int32_t index);

/*
** The border strips of bake segments (geobake.cpp).  GeoUVEdgeIsBorder
** (mesh bin, seam map, two vertices): 1 when the map has an edge at the
** mean of their UVs (the first two feature values), else 0.
** GeoVertCloneWithUV (segment, vertex, UV): a copy of the vertex with its
** own reference and motion blocks and zero features but the UV, appended
** to the segment; raises 0x80000002.
*/
int32_t GeoUVEdgeIsBorder(MeshBin *bin, void *seamMap, const GeoVert *a, const GeoVert *b);
GeoVert *GeoVertCloneWithUV(GeoSegment *segment, const GeoVert *vertex, const float uv[2]);
int32_t GeoElementExtraFeatures(TableauElt *element);

/* GeoSurfaceUpdateShaders (surface): the surface's shading set up again from its element's shader. */
TALMOR_API void GeoSurfaceUpdateShaders(GeoSurface *surface);
TALMOR_END_DECLS

/* ---- Atomic flag words -------------------------------------------------------------------------- */

static inline uint8_t GeoFlags5(const GeoSurface *s) {
  return __atomic_load_n(&s->flags5, __ATOMIC_ACQUIRE);
}
static inline void GeoFlags5Set(GeoSurface *s, uint8_t bits) {
  __atomic_fetch_or(&s->flags5, bits, __ATOMIC_RELEASE);
}
static inline void GeoFlags5Clear(GeoSurface *s, uint8_t bits) {
  __atomic_fetch_and(&s->flags5, (uint8_t)~bits, __ATOMIC_RELEASE);
}

/*
** The lane of a packed root that is its one lane with a box (the others
** have an empty or NaN x extent, which no ray enters), a leaf of one item
** with a box that is not empty, or -1.
*/
static inline int GeoPackedSoleLeaf(const GeoPackedNode *n) {
  const int live = _mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(n->minX), _mm_load_ps(n->maxX)));
  if (live == 0 || (live & (live - 1)) != 0)
    return -1;
  const int l = __builtin_ctz((unsigned)live);
  if (n->count[l] != 1 || !(n->minY[l] <= n->maxY[l]) || !(n->minZ[l] <= n->maxZ[l]))
    return -1;
  return l;
}

/* Sets or clears surface s's GEOf5_SOLE_LEAF for packed, the hierarchy
   about to be published as its packedNodes. */
static inline void GeoSurfaceMarkSole(GeoSurface *s, const GeoPackedNode *packed) {
  if (GeoPackedSoleLeaf(packed) >= 0)
    GeoFlags5Set(s, GEOf5_SOLE_LEAF);
  else
    GeoFlags5Clear(s, GEOf5_SOLE_LEAF);
}

/* Sets cache c's soleRoot for packed, the hierarchy about to be published as its packedNodes. */
static inline void GeoCacheMarkSole(GeoCache *c, const GeoPackedNode *packed) {
  __atomic_store_n(&c->soleRoot, GeoPackedSoleLeaf(packed) >= 0, __ATOMIC_RELAXED);
}

/* GeoSurfaceValidate in line for a validated surface (what a walk mostly
   meets): the same answer, 0 while the preview is aborted, else 1, without
   the call; any other surface is handed to it. */
static inline int32_t GeoSurfaceValidateIn(GeoSurface *s) {
  if (s && (GeoFlags5(s) & GEOf5_VALIDATED))
    return PreviewIsAborted() ? 0 : 1;
  return GeoSurfaceValidate(s);
}

/* Whether shading may read the facet (the "sample.facet" packet) of a hit on s in bucket: its
   bump, displacement or fur layers, a layer of its own shader, or the shaders of the lights,
   volumes and environment and the nodal evaluators run on the bucket's sample vectors.  (The
   surface's GEOf3_FACET flag is no answer: its type holds every packet.)  Camera and secondary
   hits load the facet only where this holds. */
static inline int32_t GeoFacetRead(const Bucket *bucket, const GeoSurface *s) {
  return s->bumpSlice || s->displaceSlice || s->furSlice || (s->flags3 & GEOf3_FACET_READ) ||
         bucket->lightFacetRead || bucket->facetRead || bucket->nodalEvaluator;
}
/*
** A surface's localBox and worldBox: ray threads test them without the lock
** while a validation under it refreshes them, so each float is stored and
** loaded whole (relaxed: a reader sees every component old or new).
*/
static inline void GeoBoxStore(float box[6], const float value[6]) {
  for (int i = 0; i < 6; i++) {
    float v = value[i]; /* the value's address is of a float that may be written (clang) */
    __atomic_store(&box[i], &v, __ATOMIC_RELAXED);
  }
}
static inline float GeoBoxLoad(const float *box, int i) {
  float v;
  __atomic_load(&box[i], &v, __ATOMIC_RELAXED);
  return v;
}
/*
** The cache's segment count: workers read it for the memory usage without
** a lock while validation changes it under the render lock (one writer at
** a time), so it is loaded and stored whole.
*/
static inline double GeoCountLoad(const double *count) {
  double v;
  __atomic_load(count, &v, __ATOMIC_RELAXED);
  return v;
}
static inline void GeoCountAdd(double *count, double delta) {
  double v = GeoCountLoad(count) + delta;
  __atomic_store(count, &v, __ATOMIC_RELAXED);
}
/*
** GeoSmoothLiftReach (surface, longest edge, largest normal length): how
** far refinement can carry vertices beyond the box of the unrefined ones
** when its frame smooths displacement, else 0.  A split lifts a midpoint
** by 0.12 (nb - na) . (pb - pa), at most 0.24 |n| L, and the lifts of a
** vertex's ancestry shrink with its edges: for unit normals their sum
** stays below 0.2 L over adversarial meshes, cameras and split patterns.
** Half the longest edge, scaled by longer normals, leaves room over that.
*/
static inline float GeoSmoothLiftReach(const GeoSurface *s, float longestEdge, float normalLength) {
  if (!s->frame || !(s->frame->renderFlags & RENDERf_DISP_SMOOTH) || !(longestEdge > 0.0f))
    return 0.0f;
  return 0.5f * longestEdge * (normalLength > 1.0f ? normalLength : 1.0f);
}
/* The lift reach of a surface whose edges lie in the box (its diagonal the longest). */
static inline float GeoSmoothLiftReachInBox(const GeoSurface *s, const float box[6]) {
  float d2 = 0.0f;
  for (int i = 0; i < 3; i++) {
    const float e = box[i + 3] - box[i];
    d2 += e > 0.0f ? e * e : 0.0f;
  }
  return GeoSmoothLiftReach(s, __builtin_sqrtf(d2), 1.0f);
}
static inline uint16_t GeoSegFlags(const GeoSegment *g) {
  return (uint16_t)__atomic_load_n(&g->flags, __ATOMIC_ACQUIRE);
}
static inline void GeoSegFlagsSet(GeoSegment *g, uint16_t bits) {
  __atomic_fetch_or(&g->flags, bits, __ATOMIC_RELEASE);
}
static inline void GeoSegFlagsClear(GeoSegment *g, uint16_t bits) {
  __atomic_fetch_and(&g->flags, ~(uint32_t)bits, __ATOMIC_RELEASE);
}

/* ---- Internal operations ------------------------------------------------------------------------ */

TALMOR_BEGIN_DECLS

/* ---- Allocation slots (geomem.cpp) ---- */

/* The calling thread's slot (claims one on first use; raises 0x80000002). */
TALMOR_API GeoAllocSlot *GeoSlotFor(GeoCache *cache);
/* GeoSlotOwn (cache): 1 when the calling thread's slot is its own, found without the cache lock:
   with GeoSlotKeepOwn on, its records are then taken without the lock. */
int32_t GeoSlotOwn(GeoCache *cache);
/*
** GeoSlotStock (cache, vertices, polygons): under the cache lock, up to
** that many free vertices and polygons moved from the shared slot to the
** calling thread's own slot; 1 when the thread has a slot of its own (not
** the shared one), else 0 (nothing moved).  GeoSlotKeepOwn (on): while on,
** this thread's records come from its own slot or new blocks, never from
** the shared slot, so that no allocation takes the cache lock; the setting
** it replaces comes back.
*/
int32_t GeoSlotStock(GeoCache *cache, int32_t vertices, int32_t polygons);
int32_t GeoSlotKeepOwn(int32_t on);
/*
** GeoSlotReserve (cache, slot, vertices, polygons, threads or null): a
** sampling about to take about that many vertices and polygons has them
** put in front of the free lists of slot, the calling thread's GeoSlotFor
** (less the free records of the kind the slot holds already, in its free
** list or left by a reserve before),
** each kind of a few thousand records and more in one block whose pages
** are populated at once (4 KB pages, in pieces of 2 MB), so that the
** sampling's takes find them there, not faulted in one at a time as
** written; the pieces, each its own pages, are populated on the sampler's
** lent threads when it lends them (the blocks join the slot once every
** piece is done).  The slot's takes of each kind then come from its block
** in address order, before its free list's records (a block a reserve
** before left goes in front of the free list first); what is left is
** linked in front of the free list when the slots' lists are returned
** (GeoSlotsReturn).  1 when slot is a thread's own, else 0 (nothing made:
** the shared slot).  A block that cannot be had, or pages the system does not
** populate at once, leave the records to come as they are taken: raises
** nothing.  GeoSetPopulateForTest (populate or null; tests only): the
** population of a piece's pages, 1 when done.
*/
TALMOR_API int32_t GeoSlotReserve(GeoCache *cache, GeoAllocSlot *slot, int64_t vertices, int64_t polygons,
                                  const TableauThreads *threads);
TALMOR_API void GeoSetPopulateForTest(int32_t (*populate)(void *start, size_t bytes));
/* Zeroed records from the calling thread's slot, counted; raise 0x80000002. */
TALMOR_API GeoPoly *GeoPolyAlloc(GeoCache *cache);
TALMOR_API GeoItem *GeoItemAlloc(GeoCache *cache);
TALMOR_API GeoMult *GeoMultAlloc(GeoCache *cache);
/* Give records back to the calling thread's slot: whole lists linked through next, one node. */
TALMOR_API void GeoPolyListFree(GeoCache *cache, GeoPoly *first);
TALMOR_API void GeoItemListFree(GeoCache *cache, GeoItem *first);
TALMOR_API void GeoMultFree(GeoCache *cache, GeoMult *node);

/* GeoVertAlloc: a zeroed vertex (vertBytes +88).  GeoVertListFree: a vertex list back, blocks kept. */
TALMOR_API GeoVert *GeoVertAlloc(GeoCache *cache);
/* The same from slot, the calling thread's GeoSlotFor kept by a caller that allocates many. */
TALMOR_API GeoVert *GeoVertAllocIn(GeoCache *cache, GeoAllocSlot *slot);
TALMOR_API GeoPoly *GeoPolyAllocIn(GeoCache *cache, GeoAllocSlot *slot);
/* GeoVertsTakeIn, GeoPolysTakeIn (cache, slot, out, count): up to count zeroed records from
   slot into out, in the order that many GeoVertAllocIn or GeoPolyAllocIn calls take them, the
   bytes counted once; the number taken, fewer only when a new block cannot be allocated
   (the caller raises 0x80000002 once it has kept those taken). */
TALMOR_API uint32_t GeoVertsTakeIn(GeoCache *cache, GeoAllocSlot *slot, GeoVert **out, uint32_t count);
TALMOR_API uint32_t GeoPolysTakeIn(GeoCache *cache, GeoAllocSlot *slot, GeoPoly **out, uint32_t count);
TALMOR_API void GeoVertListFree(GeoCache *cache, GeoVert *first);
/*
** GeoVertRelease (cache, surface, vertex): one vertex back to the slot and
** its owned blocks to the surface's pools (owned bits cleared).
*/
TALMOR_API void GeoVertRelease(GeoCache *cache, GeoSurface *surface, GeoVert *vertex);
/* GeoSlotFreeBlocks: frees every heap block of a slot and empties it (its records go with them). */
TALMOR_API void GeoSlotFreeBlocks(GeoAllocSlot *slot);
/* GeoSlotsReturn: every thread slot's free lists to the shared slot, under the cache lock. */
TALMOR_API void GeoSlotsReturn(GeoCache *cache);

/*
** Segment eviction.  GeoSegmentDropCorners: the corner table (with its leaf
** block) freed with the size it was made with (cornerBytes lowered,
** GEOSf_LEAF_BLOCK cleared).  GeoSegmentDropGeometry:
** corner table, hierarchy in both forms, polygons and vertices; the record,
** box and flags stay.  GeoSegmentEvict: that, the surface's counts lowered
** and the load flags cleared; a merged surface also loses the segment
** record, its hierarchy and its validation.  GeoCacheOldestSegment: the
** loaded segment with the smallest loadStamp (first of equals; none a reload holds), or null.
** GeoSurfaceDropHierarchy: a surface's hierarchy in both forms, its
** leaf table and its GEOf5_SOLE_LEAF, under the cache lock.  GeoSurfaceLeafEntries: the entries of
** a surface's packedSegments (its segments, or a group's children).
*/
TALMOR_API void GeoSegmentDropCorners(GeoSegment *segment);
TALMOR_API void GeoSegmentDropGeometry(GeoSegment *segment);
TALMOR_API void GeoSegmentEvict(GeoSegment *segment);
TALMOR_API GeoSegment *GeoCacheOldestSegment(GeoCache *cache);
TALMOR_API void GeoSurfaceDropHierarchy(GeoSurface *surface);
TALMOR_API int32_t GeoSurfaceLeafEntries(const GeoSurface *surface);

/* The boxes a reload's sampling refuses: none, those that do not meet the segment's box, those
   that do not hold it. */
#define GEO_RELOAD_ALL     0
#define GEO_RELOAD_MEETING 1
#define GEO_RELOAD_HOLDING 2

/* The context of one sampling call (the callbacks' data). */
typedef struct GeoSampleCtx {
  RenderSettings *frame;
  GeoCache *cache;
  GeoSurface *surface;
  GeoSegment *current; /* the segment being filled, or null */
  GeoSegment *tail;    /* the surface's last segment once one was linked, or null */
  GeoVert *lastVert;
  GeoPoly *lastPoly;
  GeoSegment *reload;  /* reload: the one segment whose part is taken */
  int32_t taking;      /* reload: the current part is the segment's */
  int32_t cull;        /* reload: the boxes refused (GEO_RELOAD_...) */
  /* Whether the parts fit the boxes the sampler tested before them: the box
     tested last (since the last part began or point came), the open part's
     box and the box of its points, the parts begun and those that did not fit. */
  int32_t boxTested, partBoxed, parts, unfit;
  float testedBox[6], partBox[6], pointBox[6];
  GeoAllocSlot *slot; /* the sampling thread's slot, found at its first record (null before) */
  /* Reload: the reload's own hold of the cache lock is taken; the sampler may send without
     the lock; the reload has ended (published, or given back after a failure); the sampler
     let the lock go but found it needed it after all, before it sent anything (the claim is
     let go: the reload is made again holding the lock throughout). */
  int32_t held, detachable, ended, relock;
} GeoSampleCtx;

/*
** Segment generation (geosample.cpp): the sampling callbacks of
** TableauSampleSurface (the context is the sampler's own) and the begin-part
** callback of a reload.
*/
TALMOR_API int32_t GeoSampleTestBox(void *data, const float box[6]);
TALMOR_API int32_t GeoSampleAcceptElement(void *data, TableauElt *element);
TALMOR_API int32_t GeoSampleBeginSegment(void *data, XObject iface, uint32_t part, int32_t perPrim);
TALMOR_API void GeoSampleAddVertex(void *data, const float *values);
TALMOR_API void GeoSampleAddPrimitive(void *data, uint32_t i, uint32_t j, uint32_t k);
/* The same for runs: count vertices (values[n] each one's values) and count primitives (three
   corners each), received as that many single calls would receive them. */
TALMOR_API void GeoSampleAddVertices(void *data, const float *const *values, uint32_t count);
TALMOR_API void GeoSampleAddPrimitives(void *data, const uint32_t *corners, uint32_t count);
TALMOR_API void GeoSampleReserve(void *data, uint64_t vertices, uint64_t primitives,
                                 const TableauThreads *threads);
TALMOR_API int32_t GeoSegmentStampLoad(void *data, XObject iface, uint32_t part, int32_t perPrim);
/*
** GeoSegmentLoaded (segment): 1 when the segment has its geometry and no
** thread holds its load claim (no lock needed).  GeoSetReloadHook (hook or
** null; tests only): called by a reload with GEO_RELOAD_WAIT before it
** waits for another thread's claim (the cache lock let go unless its caller
** holds it), with GEO_RELOAD_PART by the claim's holder as its segment's
** part begins (the lock let go when the sampler sends without it), and with
** GEO_RELOAD_BOX at each box test its sampler asks (the lock let go when the
** sampler records its walk without it).
*/
#define GEO_RELOAD_WAIT 1
#define GEO_RELOAD_PART 2
#define GEO_RELOAD_BOX  3
TALMOR_API int32_t GeoSegmentLoaded(const GeoSegment *segment);
TALMOR_API void GeoSetReloadHook(void (*hook)(GeoSegment *segment, int32_t event));
/* The clean-ups a validation's sampling leaves until the surface is handed out: this thread's
   list opened (1 when this call opened it) and run (TableauDeferOpen, TableauDeferRun). */
TALMOR_API int32_t GeoSampleDeferOpen(void);
TALMOR_API void GeoSampleDeferRun(void);

/* GeoSurfaceCentreMotion: the mean vertex motion moved into pos1 (the surface's and its instances'). */
TALMOR_API void GeoSurfaceCentreMotion(GeoSurface *surface);

/*
** Refinement of displaced triangle segments (geotess.cpp), under the cache
** lock.  GeoSegmentSplitPass (segment, frame settings, cursor): one pass;
** 1 when it added a vertex, else 0 (at once for anything but triangles).
** GeoPolySplitEdges (segment, triangle, frame settings, cursor): one
** triangle split by the current pass's edge table.  New vertices go behind
** *cursor (advanced).  Both raise 0x80000002 from the allocators.
*/
TALMOR_API int32_t GeoSegmentSplitPass(GeoSegment *segment, RenderSettings *frame, GeoVert **cursor);
TALMOR_API void GeoPolySplitEdges(GeoSegment *segment, GeoPoly *polygon, RenderSettings *frame,
                                  GeoVert **cursor);

/*
** Segment displacement (geodisp.cpp).  GeoVertSetSample (vertex, surface,
** sample vector, thread index, footprint): the ray, position and normal
** packets of the vector describe the vertex as a shading sample.
** GeoIterator walks the surfaces related to a root: mode 0 the run of
** instances directly following it, mode 1 every surface whose master or
** shading source it is; after none a further step starts again.
*/
TALMOR_API void GeoVertSetSample(const GeoVert *vertex, const GeoSurface *surface, GV *sample,
                                 int32_t threadIndex, float footprint);
typedef struct GeoIterator {
  GeoSurface *root;
  GeoSurface *current;
  int32_t index;
  int32_t mode;
} GeoIterator;
TALMOR_API void GeoIteratorInit(GeoIterator *iterator, GeoSurface *root, int32_t mode);
TALMOR_API GeoSurface *GeoIteratorNext(GeoIterator *iterator);
/* GeoSurfaceAddCounts (surface, vertices, polygons): count changes for it, its instances and the cache. */
TALMOR_API void GeoSurfaceAddCounts(GeoSurface *surface, int32_t vertices, int32_t polygons);

/*
** Fur guides: GeoGuidesScatter (context, surface) the clump guides of a
** surface; GeoGuidesFromCurves (segment, surface) the guide curves of one
** segment of a guide surface; GeoGuidesAnchor (guide surface, vector,
** interface form) every guide moved onto the nearest furred vertex of the
** mesh bin and measured.
*/
TALMOR_API void GeoGuidesScatter(GeoFurContext *context, GeoSurface *surface);
TALMOR_API void GeoGuidesFromCurves(GeoSegment *segment, GeoSurface *surface);
TALMOR_API void GeoGuidesAnchor(GeoSurface *surface, GV *sample, XObject form);

/* A two-point curve piece of the source geometry: its first and third corners are one vertex. */
static inline int GeoPolyIsCurvePiece(const GeoPoly *p) { return p->v[0] == p->v[2]; }

/* Corner-table entries of one polygon: 3 for a triangle segment, else 2. */
static inline int32_t GeoCornersPerPoly(int32_t vertsPerPoly) { return vertsPerPoly == 3 ? 3 : 2; }

/* Where a corner table of n entries ends and a leaf block after it begins (16-aligned). */
static inline size_t GeoLeafBlockOffset(size_t entries) {
  return (entries * sizeof(GeoVert *) + 15u) & ~(size_t)15u;
}

/* The bytes of a segment's corner table for n polygons, with its leaf block when it carries one. */
static inline size_t GeoCornerTableBytes(uint16_t segFlags, int32_t n) {
  const size_t entries = (size_t)GeoCornersPerPoly(segFlags & GEOSf_VERTS_PER_POLY) * (size_t)n;
  if (!(segFlags & GEOSf_LEAF_BLOCK))
    return entries * sizeof(GeoVert *);
  return GeoLeafBlockOffset(entries) + ((size_t)n + 3u) / 4u * sizeof(GeoLeafGroup);
}

/* A segment's leaf block, or null: valid once its hierarchy is published. */
static inline const GeoLeafGroup *GeoSegmentLeafBlock(const GeoSegment *g, uint16_t segFlags) {
  if (!(segFlags & GEOSf_LEAF_BLOCK) || !g->corners)
    return NULL;
  return (const GeoLeafGroup *)((const char *)g->corners + GeoLeafBlockOffset(3u * (size_t)g->nPols));
}

/*
** GeoSegmentAllocCorners (segment): the corner table for the segment's
** nPols polygons, with room for a leaf block after it when the segment is of
** triangles on a surface that is not UV-space (GEOSf_LEAF_BLOCK set);
** cornerBytes raised by its size.  Raises what StdAlloc raises (nothing is
** then changed).  GeoSegmentFillLeafBlock (segment): writes the leaf block
** from the filled corner table (nothing without one); call it before the
** hierarchy is published.
*/
TALMOR_API GeoVert **GeoSegmentAllocCorners(GeoSegment *segment);
TALMOR_API void GeoSegmentFillLeafBlock(GeoSegment *segment);

/* ---- Four-wide hierarchies (geobvh.cpp) ---- */

/* The hierarchy levels: over root surfaces, over a surface's segments or children, over polygons. */
enum { GEO_LEVEL_CACHE = 0, GEO_LEVEL_SURFACE = 1, GEO_LEVEL_SEGMENT = 2 };

/* Weight of a node visit against one primitive test in the build's cost (process-wide). */
extern int32_t traversalCost;

/*
** GeoBoxTreeBuild (level, owner, list, count slot, depth): builds the node
** for a primitive list: the GeoCache and a GeoItem list of root surfaces, a
** GeoSurface and a GeoItem list of its segments (child surfaces of a
** group), or a GeoSegment and its GeoPoly list.  The count slot is the
** parent lane's count (a dummy 1 for the root); depth counts only at the
** segment level (root 1; the others keep the cache's buildDepth, 0 before
** the root call).  Result: the new node (the count slot then holds 0), the
** list unchanged (no split pays below the root), or null (segment level: the
** render is being aborted, the polygons are given back).  Segment leaves are
** written at the segment's vrtIdx in its corners (sized by the caller for
** every polygon of the list) and their polygons given back.  Raises
** 0x80000002: then every node and every primitive record of the list has
** been given back.
*/
TALMOR_API void *GeoBoxTreeBuild(int32_t level, void *owner, void *list, uint16_t *countSlot,
                                 int32_t depth);

/*
** GeoBoxTreePack (root, packed, leaf table, node counter, leaf counter,
** corners): writes a build tree in preorder into packed (GeoBoxTreeCount
** nodes); cache and surface levels append the leaves' objects to the leaf
** table, the segment level (null leaf table) stores the leaves' positions in
** corners.  Both counters start at 0 and end at the numbers written.
*/
TALMOR_API void GeoBoxTreePack(const GeoMult *root, GeoPackedNode *packed, void **leafTable,
                               uint32_t *nodeCounter, uint32_t *leafCounter, GeoVert **corners);
/* GeoBoxTreeCount (root): the nodes of a build tree (0 for null). */
TALMOR_API uint32_t GeoBoxTreeCount(const GeoMult *root);

/*
** GeoBoxTreeFree (cache, root): gives back a cache- or surface-level build
** tree, its nodes and its leaves' items, under the cache lock.
** GeoSegmentTreeFree (cache, root): gives back a segment-level build tree's
** nodes in one chain.  Null does nothing.
*/
TALMOR_API void GeoBoxTreeFree(GeoCache *cache, GeoMult *root);
TALMOR_API void GeoSegmentTreeFree(GeoCache *cache, GeoMult *root);

/*
** The collection context the surface callbacks (and the light items'
** geometry calls) receive.
*/
typedef struct GeoCollect {
  RenderSettings *frame;
  GeoCache *cache;
  GeoSurface *last;    /* the last surface made */
  GeoSurface *group;   /* the group parent, or null */
  GeoSegment *pending; /* a segment still to be welded, or null */
  void *reserved;      /* the caller's reserved pointer (read by nothing here) */
  int32_t aborted;
  int32_t noFeatures;
} GeoCollect;

/*
** GeoFrameBegin (cache, frame): the allocation slots on the first
** call, the memory limit, the frame, a fresh "sample" vector type; raises.
** Also the volume cache's.
*/
void GeoFrameBegin(GeoCache *cache, RenderSettings *frame);

/* GeoCollectGroupChildren (group surface): its children collected; 0 on a preview abort. */
int32_t GeoCollectGroupChildren(GeoSurface *group);

/* GeoSurfacePrepareFurGuides (surface): the surface's fur guide set made or completed. */
TALMOR_API void GeoSurfacePrepareFurGuides(GeoSurface *surface);

/*
** The purpose vector types: "sample" types holding only the packets one
** shading purpose writes.  GeoPurposeVType (purpose): the type, all eight
** made together on the first call (raises; none is left made on failure).
** GeoPurposeVTypesRelease: releases them (the render system's last stop,
** or the vector unit's when they were made outside a render life).
*/
enum {
  GEO_PURPOSE_DISPLACE,
  GEO_PURPOSE_STENCIL,
  GEO_PURPOSE_BUMP,
  GEO_PURPOSE_OUTPUT,
  GEO_PURPOSE_OPACITY,
  GEO_PURPOSE_DISSOLVE,
  GEO_PURPOSE_SURF_FLAGS,
  GEO_PURPOSE_FOG,
  GEO_PURPOSES
};
TALMOR_API XObject GeoPurposeVType(int32_t purpose);
void GeoPurposeVTypesRelease(void);
/* VolCacheReleaseSliceTypes: releases the two slice types the volume caches
** share (the render system's last stop, or the vector unit's when they were
** made outside a render life); the next collection makes them. */
void VolCacheReleaseSliceTypes(void);

/* The motion vector of vertices that do not move (shared, never written). */
extern const float kGeoZeroMotion[3];

/* The abort test of building: the cache's abort word (when set) or RenderAborted. */
TALMOR_API int32_t GeoBuildAborted(const GeoCache *cache);

/* ---- Fur guide sets and surface release --------------------------------------------------------- */

/*
** A surface's fur guides: each root starts a chain of GeoVert records linked
** through next, taken from an allocation slot and owning their blocks in
** the surface's pools.
*/
struct GeoGuideSet {
  GeoSurface *source;     /* guide surface the set was built from; null for clump guides */
  GeoVert **roots;        /* capacity entries; the first count in use */
  Octree *octree;         /* roots by reference position */
  float maxGuideLength;
  int32_t count, builtCount, capacity;
  uint8_t flags;          /* 0x01 anchored, 0x02 complete */
};

/* The owned fog record: the ten words of the "shadeFog" packet. */
#define GEO_FOG_BYTES 40

/*
** The context of one fur placement or guide scatter, zero-filled before
** each.  Corner arrays hold 12 + nFeat values: position, reference
** position, normal, motion, then the features.  The last fields are the
** guide search's working state.
*/
struct GeoFurContext {
  GV *gv;                       /* the sample vector of this placement */
  XObject gvExport;             /* gv in interface form, handed to the fur slice */
  GeoSegment *segment;          /* segment being furred (or scattered for guides) */
  GeoSurface *surface;
  GeoPoly *triangle;            /* triangle being scattered */
  GeoPoly *polyHead, *polyTail; /* the strand polygons made so far */
  GeoVert **vertTail;           /* the slot holding the tail strand vertices go behind */
  GeoGuideSet *guides;          /* guides the strands follow, or null */
  float faceNormal[3];          /* unit flat normal of the triangle (displaced surfaces) */
  float rootDir[3], noiseDir[3];
  float densityScale;           /* 1 / spacing^2: density to strands per unit area */
  float work[2];
  float *cornerF[3];
  double *cornerD[3];
  int32_t threadIndex;
  int32_t randomCounter;        /* running number of the fur random draws; 123 at the start */
  int32_t buildingGuides;
  int32_t triangleActive;
  int32_t ownRef;
  float searchRadius;           /* guide search: the radius of the current scan */
  float bestDist2;              /* the nearest root's squared distance; 0 none found yet */
  float searchPoint[3];         /* the strand root's reference position */
  GeoVert *bestGuide;           /* the nearest guide root found */
  GeoVert **excludedGuides;     /* the guides already chosen, or null */
  int32_t excludedCount;        /* 0 to 2 */
};

/*
** The guide state of one strand (cleared before the guide search): the
** chosen guides with the vertex each has reached, their rotations onto the
** strand's root direction, first-step directions, weights and relative
** lengths, and the step state the guide following reads.
*/
typedef struct FurGuideState {
  GeoVert *clumpGuide;          /* the clump guide's root, or null */
  GeoVert *clumpNode;           /* the guide vertex the strand has reached */
  GeoVert *guide[3];            /* chosen guides; while following, the vertex each reached */
  double rotation[3][3][3];     /* per guide: its root direction onto the strand's */
  float guideDir[3][3];         /* per guide: unit direction of its first step */
  float refRail[3], worldRail[3];
  float refPoint[3], worldPoint[3];
  float weight[3];
  float relLength[3];
  int32_t count;
  int32_t best;
  float stepFraction, stepLength, lengthScale, curlRadius;
  float bestWeight;
  float clumpWeight;
  float t, dt;
} FurGuideState;

/*
** Fur placement and strands (geofur.cpp, geostrand.cpp), under the cache
** lock.  GeoSegmentPlaceFur (segment, surface, sample vector, thread index,
** vertex-tail slot): the placement worker.  GeoFurDensity and GeoFurPoint:
** the surface cloud's callbacks over a GeoFurContext.  GeoFurCorners,
** GeoFurFaceNormal: the current triangle's corner values and flat normal
** into the context.  GeoFurInView: whether the triangle's fur may be seen.
** GeoPolyRelease: one polygon back to the calling thread's slot.
** GeoFurEvaluate: the surface's fur slice on the vector (none: nothing).
** FurGrowStrand (context, segment, surface, vector, point values, tail):
** one strand (or, building guides, one guide chain) appended; raises
** 0x80000002.  FurStrandVertexNew, FurStrandPolysAdd, FurStrandFrame and
** FurRootDirection are its steps; FurFindGuides, FurGuideCandidate,
** FurBlendGuides and FurFollowGuides its guide search and following.
*/
TALMOR_BEGIN_DECLS
TALMOR_API void GeoSegmentPlaceFur(GeoSegment *segment, GeoSurface *surface, GV *sample,
                                   int32_t threadIndex, GeoVert **tail);
TALMOR_API float GeoFurDensity(void *context, const float values[]);
TALMOR_API int32_t GeoFurPoint(void *context, const double values[]);
TALMOR_API void GeoFurCorners(GeoSurface *surface, GeoPoly *triangle, GeoFurContext *context);
TALMOR_API void GeoFurFaceNormal(GeoSurface *surface, GeoPoly *triangle, GeoFurContext *context);
TALMOR_API int32_t GeoFurInView(GeoSurface *surface, GeoPoly *triangle);
TALMOR_API void GeoPolyRelease(GeoCache *cache, GeoPoly *polygon);
TALMOR_API void GeoFurEvaluate(GeoSurface *surface, GV *sample);
TALMOR_API void FurGrowStrand(GeoFurContext *context, GeoSegment *segment, GeoSurface *surface, GV *sample,
                              const double values[], GeoVert **tail);
TALMOR_API GeoVert *FurStrandVertexNew(GeoFurContext *context, GeoSegment *segment, const double values[],
                                       GeoVert **tail, GeoVert *root);
TALMOR_API void FurStrandPolysAdd(GeoFurContext *context, GeoSegment *segment, GeoVert *const previous[2],
                                  GeoVert *const current[2]);
TALMOR_API void FurStrandFrame(const FurParms *fur, const float reference[3], const float direction[3],
                               float a[3], float b[3]);
TALMOR_API void FurRootDirection(GeoFurContext *context, GeoSurface *surface, GV *sample,
                                 const float normal[3], const float bendReference[3], float direction[3],
                                 const float upAxis[3], const float key[3]);
TALMOR_API int32_t FurFindGuides(GeoFurContext *context, FurGuideState *state, FurParms *fur,
                                 SVPktParticle *particle, GeoVert *root, float *length, int32_t *stop,
                                 int32_t *guided);
TALMOR_API int32_t FurGuideCandidate(void *context, const FVector *position, void *root);
TALMOR_API void FurBlendGuides(FurGuideState *state, const FurParms *fur, const float direction[3]);
TALMOR_API void FurFollowGuides(GeoFurContext *context, FurGuideState *state, FurParms *fur, GeoVert *vertex,
                                float refStep[3], float worldStep[3], float *curlRadius);
/*
** Fur guides (geoguide.cpp).  GeoGuidesScatterSegment (context, cloud,
** segment, surface): one segment's triangles to the guide cloud.
** GeoGuidePoint: the guide cloud's point callback.  GeoGuideAddRoot
** (surface, 12 point values): a new root appended to the surface's set.
*/
TALMOR_API void GeoGuidesScatterSegment(GeoFurContext *context, SurfaceCloud *cloud, GeoSegment *segment,
                                        GeoSurface *surface);
TALMOR_API int32_t GeoGuidePoint(void *context, const double values[]);
TALMOR_API GeoVert *GeoGuideAddRoot(GeoSurface *surface, const double values[]);
TALMOR_END_DECLS

/* The guide set flags. */
#define GEO_GUIDES_ANCHORED 0x01u
#define GEO_GUIDES_COMPLETE 0x02u

/*
** GeoSurfaceFindGuideSurface (guided surface, sample vector, its interface
** form): the guide set the surface follows, built now on the first guided
** surface of its mesh bin that has none; null when there is none or the
** surface is not guided.  Raises 0x80000002 (the candidate is then left
** without a set).  GeoSameObject: a == b.
*/
TALMOR_API GeoGuideSet *GeoSurfaceFindGuideSurface(GeoSurface *surface, GV *sample, XObject form);
TALMOR_API int32_t GeoSameObject(const void *a, const void *b);

/*
** GeoSurfaceElementBound (surface): the element's bound into localBox
** (unboundedHint when it answers 0x05500002), widened by 0.0001 unless a
** group; raises a failing bound's code.
*/
TALMOR_API void GeoSurfaceElementBound(GeoSurface *surface);

/*
** GeoSurfaceProbeVector (surface, further type or null, out interface form
** or null): a sample vector of a "sample" type merged from the surface's
** vtype and the further type, and its interface form, both released when
** the caller's frame ends.  Raises 0x80000002.
*/
TALMOR_API GV *GeoSurfaceProbeVector(GeoSurface *surface, XObject also, XObject *form);

/* GeoFurStrandWidth (fur packet): widthValue when absoluteWidth is set, else width x spacing. */
TALMOR_API float GeoFurStrandWidth(const FurParms *fur);

/*
** GeoSurfaceShadingFlag (surface, n): non-zero when the surface holds
** shading flag n (bit n of the "surfFlags" flag word it kept: 0, 1, 4, 5,
** 8-13, 21, 22, 24-27, 29; 0 for any other n).  GeoSurfaceShadingMode
** (surface, which 0 or 1): the first (indirect) or second (alpha) mode.
*/
TALMOR_API int32_t GeoSurfaceShadingFlag(const GeoSurface *surface, int32_t n);
TALMOR_API int32_t GeoSurfaceShadingMode(const GeoSurface *surface, int32_t which);

/*
** Small callbacks of the render core.  GeoMaxFeatureVisitor (pointer to a
** 32-bit maximum, element): raises the maximum to the element's vertex
** size minus 12; 1.  ComparePointedKey (key, pointer to an element
** pointer), ComparePointed (two such pointers): ComparePointers of the key
** and the pointed element, of the two pointed elements.  FreeSmallBlock: a
** block of two pointers (16 bytes) back to the heap.
*/
TALMOR_API int32_t GeoMaxFeatureVisitor(void *maximum, TableauElt *element);
TALMOR_API int ComparePointedKey(const void *key, const void *pointed);
TALMOR_API int ComparePointed(const void *a, const void *b);
TALMOR_API void FreeSmallBlock(void *block);

/* GeoGuideSetFree (surface, set): the set with its guide vertices and their blocks; null nothing. */
TALMOR_API void GeoGuideSetFree(GeoSurface *surface, GeoGuideSet *set);

/*
** LgtSourceForgetSurface (source, surface): the surface leaves the source's
** surfaces, and its surface when it is that one.  Null does nothing.
*/
TALMOR_API void LgtSourceForgetSurface(void *source, GeoSurface *surface);

/*
** The light cache's own operations (lgtcache.cpp), which its event
** handling shares.  The scan record is what one collection's sources share.
*/
typedef struct LgtScan {
  LgtCache *cache;
  LgtSource *last;        /* the last source appended by this scan */
  GeoCollect collect;     /* what the lights' AddGeometry receives */
  XObject qualityType;    /* "light.quality" only */
  XObject colorType;      /* "light.color" only */
  GV *sample;             /* a vector of the cache's type */
  const LightQualityPacket *quality; /* its "light.quality" packet */
} LgtScan;

/*
** LgtSourceMake (scan, element): the element's source made and appended,
** its surfaces linked; 1, or 0 when the light gives no quality or colour
** slice.  LgtSourceReadShading (scan, source): the quality values, the
** colour slice, the position and shadow map; 1, or 0 without one of the
** slices.  LgtSourceUpdatePosition: pos and motion from the light's Sample
** at shutter open and close.  All raise.  LgtSourceRemove (source): its
** surfaces out of the geometry cache and destroyed, the source unlinked
** and freed.  LgtSourceReleaseColor: the colour slice released.
*/
int32_t LgtSourceMake(LgtScan *scan, TableauElt *element);
int32_t LgtSourceReadShading(LgtScan *scan, LgtSource *source);
void LgtSourceUpdatePosition(LgtSource *source);
void LgtSourceRemove(LgtSource *source);
void LgtSourceReleaseColor(LgtSource *source);

/*
** The pieces of a collection that the event listener repeats for one
** element.  LgtCacheMergeShaderType (cache, element): the element's shader
** type merged into the cache's vtype (nothing without a shader; raises
** 0x80000004 when the shader has no type).  LgtCacheAddFixedPackets: the
** nine packets every light type holds.  LgtScanPrepare (scan): the scan's
** working objects over its cache's vtype, armed in the caller's frame to
** be released when it closes; 1, or 0 when the type is empty or holds no
** "light.quality" packet (then no light can have a source).  Raises
** 0x80000002.
*/
void LgtCacheMergeShaderType(LgtCache *cache, TableauElt *element);
void LgtCacheAddFixedPackets(LgtCache *cache);
int32_t LgtScanPrepare(LgtScan *scan);

/*
** What the light cache's listener does for one element (lgtevent.cpp).
** LgtCacheAddElement (cache, element): the collection of one light, its
** source appended at the end.  LgtSourceMove (source): the position read
** again and the light surface moved there.  LgtSourceRefreshShading
** (source): the shading read again; 0 when the source had to go (no
** quality or colour slice), 1 when kept.  All raise.
*/
void LgtCacheAddElement(LgtCache *cache, TableauElt *element);
void LgtSourceMove(LgtSource *source);
int32_t LgtSourceRefreshShading(LgtSource *source);

TALMOR_END_DECLS

#endif
