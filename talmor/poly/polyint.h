/* The polygon type unit's private helpers, shared with the units that own built-in types. */
#ifndef TALMOR_POLY_POLYINT_H
#define TALMOR_POLY_POLYINT_H

#include <brevik/axistest.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "talmor/poly.h"
#include "talmor/pvmath.h"

/*
** PolyTypeBoundPositions: the bounds operation of the built-in types: the
** box (minimum x, y, z, then maximum) of the polygon's points' cached
** positions ("pntPos"); zeros for a polygon without points.
*/
void PolyTypeBoundPositions(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                            float *box);

/*
** PolyTypeStandIn: fills a built-in type's static record the way every
** builder does: cleared up to its callback table, then the name, code,
** flags, change mask, the callback table and the bounds operation.
*/
PolyType *PolyTypeStandIn(PolyType *record, const char *name, uint32_t code, uint32_t flags,
                          uint32_t changeMask, const void *callbacks);

/*
** The face type's per-mesh entry, fields in this order.  Buffers hold
** capacity vertices (the triangle buffer 3 * capacity - 6 entries): the
** positions, normals and weights (all 1.0) of a tessellation, its
** triangles and influence sources (entry i holds i), and the
** triangulator's ring and corner scratch.
*/
struct FaceMeshData {
  Mesh *mesh;
  Xtra *polygons; /* FacePolyData on the root's polygons */
  Xtra *vertices; /* FaceVertexData on the root's points (thread-safe) */
  MeshPointPositions *positions;
  MeshIC *adjacency;
  MeshGeoNormals *normals;
  uint32_t types[4]; /* the face types of the last validation, zero-terminated */
  VMap *normalMap;
  VMap *hardMap;
  void *materialContext;
  const SmoothingParms *material; /* the one material of a mesh of at most one bin */
  uint32_t materialCached;        /* 1: material holds it; 2: several bins, no cache */
  uint32_t binCount;
  float *positionBuf, *normalBuf, *weightBuf;
  uint32_t *triangleBuf;
  int32_t *sourceBuf;
  uint32_t *ring;
  const float **corners;
  int32_t capacity;
  int32_t nextCapacity;
  float segment[6];
  uint32_t smoothing;
  int32_t outputPosition;
  uint32_t pointValues; /* 1: every point has its value (made at once, on the first normal asked) */
  uint32_t pointsMade;  /* 1: point values have been made (before: none to clear) */
  /* 1 once a polygon value took a list of its own / a point value a normal node: blocks of the
     heap that only the values' free callbacks give back.  Before, the slots go whole. */
  uint32_t ownLists, ownNodes;
};

/* FaceNoteOwn: notes an entry's value taking a block of its own (ownLists, ownNodes); any thread. */
static inline void FaceNoteOwn(uint32_t *flag) {
  if (!__atomic_load_n(flag, __ATOMIC_RELAXED))
    __atomic_store_n(flag, 1u, __ATOMIC_RELAXED);
}

/* FaceEntry: the mesh's validated face entry; raises what validation raises. */
FaceMeshData *FaceEntry(Mesh *mesh);

/* FaceReserve: the entry's buffers hold at least n vertices.  Raises 0x80000002. */
void FaceReserve(FaceMeshData *entry, int32_t n);

/*
** FaceSmoothNormal: the smoothed normal of a face polygon at one of its
** points under the material's rules, cached per point: a lock-free read of
** the cache, else computed under MeshMetaLock.
*/
void FaceSmoothNormal(Mesh *mesh, FaceMeshData *entry, FacePolyData *polygonData,
                      Polygon *polygon, Vertex *vertex, float *out);

/*
** The per-mesh entry of the curve, bezier and BSpline types, fields in this
** order: the mesh; the polygons' splines (a "POLY" slot of the root mesh,
** each value a Spline destroyed with it); the point buffer (3 floats) and
** the pair buffer (2 indices) of capacity points, never shrinking; the
** points of the last sampling; the level and the modelling and render
** angles (radians); the BSpline type's weight map.
*/
typedef struct CurveMeshData {
  Mesh *mesh;
  Xtra *splines;
  float *points;
  uint32_t *pairs;
  int32_t capacity;
  int32_t counter;
  int32_t level;
  double angle;
  double renderAngle;
  VMap *weights;
} CurveMeshData;

/* CurveEntry: the mesh's curve (0), bezier (1) or BSpline (2) entry, validated; null for no mesh. */
CurveMeshData *CurveEntry(Mesh *mesh, int32_t which);
/* CurveEntryInvalidate: makes the family's kinds (bezier: bezier and BSpline) count again. */
void CurveEntryInvalidate(Mesh *mesh, int32_t bezier);
/* The angle of a level (clamped), and an angle held to 0.15 .. 89 degrees. */
double CurveLevelAngle(int32_t level);
double CurveClampAngle(double angle);

/*
** The vertex-buffer writers the polygon types share.  PolyVBufGrab: a run of
** count elements of the attribute's buffer at first, or null (no buffer, an
** empty run); PolyVBufDrop releases a run that PolyVBufGrab granted (null is
** ignored).  The writers below store one polygon's share at vertex cursor vc
** and leave the cursors to the caller:
**   PolyVBufWriteOutline: count lines k -> (k + 1) mod n, k = 0 .. count - 1.
**   PolyVBufWriteEdgePoint: the attribute's segment mod n as one line (edge)
**     or one point.
**   PolyVBufWritePositions: each vertex's position from positions, or from
**     fallback(data, vertex, out) where it has none (zeros without fallback).
**   PolyVBufWriteCorners: each vertex's vertex-map or value-callback value;
**     a missing one is zeros, and a map without zero defaults (flag 0x4)
**     writes the whole polygon as zeros.
*/
void *PolyVBufGrab(PolyVBufAttr *a, int32_t first, int32_t count);
void PolyVBufDrop(PolyVBufAttr *a, void *run);
void PolyVBufWriteOutline(PolyVBufAttr *a, int32_t count, int32_t n, int32_t vc);
void PolyVBufWriteEdgePoint(PolyVBufAttr *a, int32_t n, int32_t vc);
void PolyVBufWritePositions(PolyVBufAttr *a, Polygon *p, MeshPointPositions *positions, int32_t vc,
                            void (*fallback)(void *data, Vertex *vertex, float *out), void *data);
void PolyVBufWriteCorners(PolyVBufAttr *a, Polygon *p, int32_t vc);

/* PolyVBufFreeScratch: frees the edge generator's scratch arrays (the registry's shut-down). */
void PolyVBufFreeScratch(void);

/*
** Curve fills (crvfil.cpp).  A span: the curve polygon (or the fill polygon
** itself for a straight piece) joining two outline points, its start and
** end positions in that polygon's point list, and CRVFIL_SPAN_CLOSES when
** it closes an outline.  A fill: its spans (owned), the plane's normal and
** axis test, the fill points (model positions, mesh point or null), the
** triangles and outline edges as point indices, the points' bounds, the
** face size (3) and the points' arrays as the type's callbacks hand them out.  The type's per-mesh entry holds one fill per curve-fill
** polygon of three points or more, rebuilt by every validation.
*/
/*
** The per-point arrays through which the text and curve-fill types hand
** out their generated geometry (texttypes.cpp): positions and normals, and
** the influences of every point, the polygon's points 0, 1 and 2 at a
** third each.  Made with the geometry, read without a lock.
*/
struct OutlinePointArrays {
  float (*positions)[3];
  float (*normals)[3];
  int32_t *sources; /* 3 per point */
  float *weights;   /* 3 per point */
  uint32_t count;
};
/* OutlinePointArraysAlloc: room for count points, influences set; raises 0x80000002 (nothing
** kept).  OutlinePointArraysFree: frees them and zeroes the record. */
void OutlinePointArraysAlloc(OutlinePointArrays *a, uint32_t count);
void OutlinePointArraysFree(OutlinePointArrays *a);

#define CRVFIL_SPAN_CLOSES 0x1u
struct CurveFillSpan {
  Polygon *polygon;
  uint32_t start, end;
  uint16_t flags;
};
struct CurveFillPoint {
  uint32_t index;
  float position[3];
  Vertex *vertex;
};
struct CurveFillData {
  Ord spans;
  double normal[3];
  AxisTest plane;
  CurveFillPoint *points;
  uint32_t pointCount;
  uint32_t (*triangles)[3];
  uint32_t triangleCount;
  uint32_t (*edges)[2];
  uint32_t edgeCount;
  float bounds[6];
  uint32_t kind;
  OutlinePointArrays arrays; /* the points' positions and the fill normal at each */
};
struct CurveFillMeta {
  Mesh *mesh;
  MeshPointPositions *positions;
  MeshIC *adjacency;
  Xtra *fills; /* CurveFillData on the root's polygons */
  uint32_t valid;
};

/* The curve-fill kind's callbacks: entry made / freed; validation rebuilds the fills (1, or 0
** after a failure, which it absorbs, leaving valid 0). */
void *CurveFillMetaCreate(Mesh *mesh);
void CurveFillMetaFree(void *data);
int32_t CurveFillMetaValidate(void *data, Mesh *mesh, uint32_t changes);
/* CurveFillGet: the polygon's fill when the entry is valid and the polygon has one, else null. */
CurveFillData *CurveFillGet(CurveFillMeta *meta, Polygon *polygon);
/* CurveFillEntry: the mesh's validated curve-fill entry, or null. */
CurveFillMeta *CurveFillEntry(Mesh *mesh);

/*
** Text polygons (textdata.cpp).  The layout frame of a text: the origin,
** the normal of its triangles, the matrix whose columns are the baseline
** direction, the up direction and the frame normal (row major), the extra
** advance per character and the model units per font unit (both in model
** units), and the justification shift (layout units).  A glyph point of
** the outline: its index, glyph coordinates and pen (font units), flags
** (TEXT_POINT_BEGINS, TEXT_POINT_ENDS: a segment begins or ends there) and
** its character.  Layout coordinates: u = (x + pen) * scale + character *
** spacing + shift u, v = y * scale + shift v; the model position is
** frame * (u, v, 0) + origin.
*/
#define TEXT_POINT_BEGINS 0x1u
#define TEXT_POINT_ENDS   0x2u
typedef struct OFont OFont;
struct TextFrame {
  float origin[3];
  float normal[3];
  double matrix[9];
  float spacing;
  float scale;
  float shiftU, shiftV;
};
struct TextGlyphPoint {
  uint32_t index;
  float x, y;
  float pen;
  uint16_t flags;
  uint16_t character;
};
/*
** The text data of one text polygon: its font and the text, font name,
** flip and curve angle its glyph geometry was built from; the frame; the
** glyph points, the outline edges between them (an edge list over the
** points) and the triangles (newest first); and the read side the type's
** callbacks hand out, made by every refresh: the points' model positions
** and normals, and the outline edges as point pairs.
*/
struct TextData {
  OFont *font;
  char *text;
  TextFrame frame;
  Ord points; /* TextGlyphPoint */
  EList edges;
  uint32_t (*triangles)[3];
  uint32_t triangleCount, triangleCapacity;
  uint32_t flip;
  uint32_t justV, justH; /* 0 top, 1 middle, 2 baseline; 0 left, 1 centre, 2 right */
  double curveAngle;
  char *fontName;
  OutlinePointArrays arrays;
  uint32_t (*pairs)[2];
  uint32_t edgeCount;
};
/* The text type's per-mesh entry: the mesh, the polygons' text data, valid after a refresh. */
struct TextMeta {
  Mesh *mesh;
  Xtra *texts; /* TextData on the root's polygons */
  uint32_t valid;
};
/* The text kind's callbacks: entry made / freed; validation refreshes every text polygon's
** data (1, or 0 after a failure, which it absorbs, leaving valid 0). */
void *TextMetaCreate(Mesh *mesh);
void TextMetaFree(void *data);
int32_t TextMetaValidate(void *data, Mesh *mesh, uint32_t changes);
/* TextEntry: the mesh's validated text entry, or null.  TextDataRead: the polygon's text data
** when its refresh gave it geometry, else null (a pure read). */
TextMeta *TextEntry(Mesh *mesh);
TextData *TextDataRead(TextMeta *meta, Polygon *polygon);
/* TextUVFrame: the text's frame built from the UV map's values at the polygon's points 0, 2
** and 1 (no shift); the polygon's point count when the three were there, else 0.
** TextUVPoint: point i of the text in that frame (third coordinate 0). */
int32_t TextUVFrame(const TextData *text, VMap *map, Polygon *polygon, TextFrame *out);
void TextUVPoint(const TextData *text, const TextFrame *frame, uint32_t i, float out[3]);

#endif
