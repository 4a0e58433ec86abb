/*
** Polygon types (unit poly).
**
** Every polygon of a mesh points to a polygon type record (PolyType): a
** four-character code held as a 32-bit number (first character in the most
** significant byte, "FACE" is 0x46414345), capability flags, a name and the
** type's operation slots.  Records are static data owned by the unit that
** defines each type; callers hold them by pointer.
**
** The registry (PolyTypeStartup, run by PVMathStartup) holds the ten
** built-in types in a fixed order: face, subdiv, curve, bezier, spatch,
** text, psubdiv, line, curveFill, BSpline.  It is filled once during the
** single-threaded start-up and read without locks afterwards.  Each type
** with meta-data callbacks has a meta-data kind of its own name; the kind
** "polyTypeList" holds the types present in a mesh.
**
** Each mesh family (a base mesh and its instances) keeps one record of type
** settings (PolyTypeLevels) on its root, made on first use under the
** meta-data lock.
**
** A type's operations turn its polygons into drawable geometry: bounds,
** tessellation, curve segments and the four vertex-buffer operations that
** count and write a polygon into a polygon vertex buffer (PolyVBuf).
**
** Not yet complete: the types but face, the subdivision, text and curve-fill types are
** stand-ins with the name, code, flags, change mask and a bounds operation
** only (their tessellation, curve segments and vertex buffers come with
** their own units).
**
** Mesh initialisers: subdiv and psubdiv ensure the public "Subdivision"
** weight map, BSpline the "B-Spline" map, in every mesh made while the
** types are registered (MeshCreate calls PolyTypeMeshInitialize before it
** makes the position map, so those maps precede it in the mesh's list).
*/
#ifndef TALMOR_POLY_H
#define TALMOR_POLY_H

#include <stdint.h>

#include <brevik/elist.h>
#include <brevik/ord.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct VMap VMap;

/* Capability flags of a polygon type. */
#define POLYTYPE_SURFACE 0x1  /* has an area and a normal; closed when reversed */
#define POLYTYPE_FACE    0x2  /* plain face */
#define POLYTYPE_CURVE   0x4  /* drawn as lines */
#define POLYTYPE_SPLINE  0x8
#define POLYTYPE_MULTIRES 0x20
#define POLYTYPE_INUSE   0x80 /* PolyTypeMarkInUse's mark (the type-list rebuild keeps its own) */

/* Four-character codes. */
#define POLYTYPE_CODE(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define POLYTYPE_FACE_CODE POLYTYPE_CODE('F', 'A', 'C', 'E')
#define POLYTYPE_PTCH_CODE POLYTYPE_CODE('P', 'T', 'C', 'H')
#define POLYTYPE_SUBD_CODE POLYTYPE_CODE('S', 'U', 'B', 'D')

typedef void (*PolyTypeOp)(void);
typedef struct Polygon Polygon;
typedef struct Vertex Vertex;
typedef struct VMap VMap;
typedef struct MeshPointPositions MeshPointPositions;
typedef struct AVBRec *AVB;

/* ---- Polygon vertex buffers ---------------------------------------------------------- */

/*
** One attribute of a polygon vertex buffer.  The caller owns the array and
** fills the first seven fields; the counting and generating passes keep the
** two cursors.  mode: POLYVB_FILL (the tessellated surface), POLYVB_WIRE
** (outline, edges or curve segments), POLYVB_GUIDE, POLYVB_CAGE.  kind:
** POLYVB_* below.  buffer: null until PolyVBufAllocate (or the caller) makes
** it.  value(valueData, vertex, polygon): kind 8's dimension floats of a
** corner, null for none (zeros are written).  segment: kinds 2 and 3 the
** edge (fill) or curve segment (wire) to emit, kind 8 the floats per vertex.
** Index values number the attribute's own vertices: a polygon's indices are
** offset by the vertex cursor when it is written; the primitive cursor
** counts primitives (triangles, lines or points), not indices.
*/
typedef const float *(*PolyVBufValueFunc)(void *data, Vertex *vertex, Polygon *polygon);
typedef struct PolyVBufAttr {
  uint32_t mode;
  uint32_t kind;
  VMap *vmap;
  AVB buffer;
  PolyVBufValueFunc value;
  void *valueData;
  int32_t segment; /* or the dimension of kind 8 */
  int32_t vertexCursor;
  int32_t primCursor;
} PolyVBufAttr;

#define POLYVB_FILL  0
#define POLYVB_WIRE  1
#define POLYVB_GUIDE 2
#define POLYVB_CAGE  3

#define POLYVB_TRIANGLES   0  /* index buffer, 3 per primitive */
#define POLYVB_OUTLINE     1  /* index buffer, 2 per primitive: every edge or segment */
#define POLYVB_EDGE        2  /* index buffer, 2 per primitive: the numbered edge or segment */
#define POLYVB_POINT       3  /* index buffer, 1 per primitive: its first vertex */
#define POLYVB_POSITION    4  /* 3 floats per vertex */
#define POLYVB_NORMAL      5  /* 3 floats: smoothed vertex normals */
#define POLYVB_FACENORMAL  6  /* 3 floats: the polygon's geometric normal */
#define POLYVB_VMAP        7  /* the vertex map's dimension */
#define POLYVB_VALUE       8  /* the value callback's dimension */
#define POLYVB_TRIANGLES2  9  /* index buffer, 3 per primitive, counted like kind 0 */
#define POLYVB_MASK       10  /* 1 float, made by the caller, written by the multiresolution type */

/*
** What a type's tessellate operation fills (zeroed by the caller, who sets
** only request): primSize 3 triangles, 4 quads (the vertex count itself
** below three vertices); indices primSize per primitive numbering the
** tessellated vertices from 0; positions and normals 3 floats per vertex;
** influences (K per vertex) as positions in the polygon's vertex list with
** their weights.  The arrays belong to the type (valid until its next call).
*/
#define POLYTESS_NORMALS    0x1
#define POLYTESS_INFLUENCES 0x2
#define POLYTESS_ADAPTIVE   0x4
#define POLYTESS_RENDER     0x8
typedef struct PolyTess {
  uint32_t request;
  uint32_t primSize;
  int32_t vertexCount;
  int32_t primCount;
  int32_t influences;
  uint32_t *indices;
  float *positions;
  float *normals;
  int32_t *sources;
  float *weights;
} PolyTess;

/* What a type's curveSegment operation fills for the segment the caller names. */
typedef struct PolyCurveSeg {
  int32_t segment;
  int32_t count; /* points; 0 when the segment gives none */
  int32_t count2;
  float *positions;
  void *second;
} PolyCurveSeg;

/* The buffer record of PolyVBufCreate, fields in this order. */
typedef struct PolyVBuf {
  PolyVBufAttr *attributes;
  Mesh *mesh;
  Ord typeData; /* one slot per registered type, by registry index */
  MeshPointPositions *positions;
  int32_t count;
} PolyVBuf;

/* The store context of PolygonVBAlloc, fields in this order. */
typedef struct PolygonVB {
  Mesh *mesh;
  PolyVBufAttr *attributes;
  uint32_t request; /* 0xFFFFFFFF: no fill attribute needs the tessellation */
  int32_t count;
} PolygonVB;

/* The result of PolygonVBGenEdge. */
typedef struct PolyEdgeVerts {
  int32_t edge; /* in */
  int32_t vertexCount;
  int32_t lineCount;
  float *positions;
  int32_t *lines;
} PolyEdgeVerts;

/* The operations of a type record's slots. */
/* The bounds operation (slot 1): the box (minimum x, y, z, then maximum) of the polygon's points. */
typedef void (*PolyTypeBoundFunc)(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                                  float *box);
typedef void (*PolyTypeTessFunc)(Polygon *polygon, Mesh *mesh, PolyTess *tess);
typedef void (*PolyTypeCurveSegFunc)(Polygon *polygon, Mesh *mesh, PolyCurveSeg *segment);
typedef int32_t (*PolyTypeIsValidFunc)(Polygon *polygon);
typedef int32_t (*PolyTypeEdgeVisibleFunc)(Polygon *polygon, Mesh *mesh, int32_t edge);
typedef void *(*PolyTypeVBufCreateFunc)(Mesh *mesh, PolyVBufAttr *attributes, int32_t count);
typedef void (*PolyTypeVBufDestroyFunc)(void *data);
typedef void (*PolyTypeVBufCountFunc)(void *data, Polygon *polygon);
typedef void (*PolyTypeVBufGenerateFunc)(void *data, Polygon *polygon,
                                         MeshPointPositions *positions);

/* A polygon type record, fields in this order. */
typedef struct PolyType {
  struct PolyType *next, *prev; /* the registry list */
  uint32_t code;
  uint32_t flags;
  const char *name;
  uint32_t marks;
  PolyTypeOp bound, tessellate, tessSize, curveSegment, isValid, edgeVisible;
  PolyTypeOp undoSave, undoRestore; /* multiresolution displacement undo, else null */
  PolyTypeOp vbufCreate, vbufDestroy, vbufCount, vbufGenerate;
  uint32_t index;
  void *group;
  void *metaKind;
  void (*meshInit)(Mesh *mesh);
  void *metaCallbacks;
  uint32_t changeMask;
  uint32_t metaFlags;
  PolyTypeOp hasGeometry; /* (polygon, mesh): 1 when the type made geometry for it, else 0 */
} PolyType;

/* The per-mesh settings record: 23 32-bit fields (angles as floats). */
typedef struct PolyTypeLevels {
  int32_t patchLevel, patchRenderLevel;
  int32_t subdLevel, subdDefaultRenderLevel;
  int32_t spchLevel, spchRenderLevel;
  int32_t psubLevel, psubDefaultRenderLevel;
  float curvAngle, curvRenderAngle;
  float bezrAngle, bezrRenderAngle;
  int32_t subdLinearUV;
  int32_t psubBoundRule;
  int32_t psubCurrentLevel, psubRenderLevel;
  int32_t psubMultiReso;
  int32_t psubNormCache;
  int32_t subdRenderLevel;
  int32_t subdCageMode;
  int32_t psubCageMode;
  int32_t psubUVBoundRule;
  int32_t faceSmoothing;
} PolyTypeLevels;

TALMOR_BEGIN_DECLS

/*
** PolyTypeStartup: counted; the first call builds the registry: the "PTYP"
** container (a group per type), the ten built-in types, the settings slot
** and the "polyTypeList" kind.  1 when running; 0 when the first start
** failed (everything undone, the count lowered again).  Needs the meta-data
** kinds (PVMathStartup calls it).  PolyTypeShutdown: the count after the
** call; the call at count 1 frees the settings slot and every type's group
** (the records stay linked, their kinds defined).
** PolyTypeRegister: start-up's registration of one record: its group, its
** kind when it has meta-data callbacks, the tail of the list and the next
** index.  Raises 0x80000002 (the group is removed again).
*/
TALMOR_API int32_t PolyTypeStartup(void);
TALMOR_API int32_t PolyTypeShutdown(void);
TALMOR_API void PolyTypeRegister(PolyType *type);

/*
** Lookups (no lock; never fail hard).  PolyTypeCount: the number of types.
** PolyTypeByIndex: the record at that position, null at or beyond the
** count.  PolyTypeIndex: its position, -1 for a record not registered.
** PolyTypeCodeLookup: the record with that code (PTCH gives SUBD's), or
** null.  PolyTypeLookup: the record with that name (exact; "patch" gives
** "subdiv"'s), or null; an unknown or null name is a failed check of unit
** "poly" ("Unknown Poly Type").  PolyTypeGetID: the code; 0 for null.
*/
TALMOR_API uint32_t PolyTypeCount(void);
TALMOR_API PolyType *PolyTypeByIndex(uint32_t index);
TALMOR_API int32_t PolyTypeIndex(const PolyType *type);
TALMOR_API uint32_t PolyTypeGetID(const PolyType *type);
TALMOR_API PolyType *PolyTypeLookup(const char *name);
TALMOR_API PolyType *PolyTypeCodeLookup(uint32_t code);

/*
** PolyTypeList: the number of types (with a zero-terminated filter of
** codes, of those whose code is in it: an empty filter counts none); with
** codes set, their codes in registry order and a 0 after them (room for
** the count plus one).
*/
TALMOR_API uint32_t PolyTypeList(uint32_t *codes, const uint32_t *filter);

/*
** PolyTypeMarkType: marks = (marks & ~(markMode >> 16)) | (markMode & 0xFFFF).
** PolyTypeMarkTypes: the same on every type (mode 0), or on those whose
** marks hold every bit of mode's low half and none of its high half.
*/
TALMOR_API void PolyTypeMarkType(PolyType *type, uint32_t markMode);
TALMOR_API void PolyTypeMarkTypes(uint32_t mode, uint32_t markMode);

/*
** PolyTypeValidate: validates the mesh's "polyTypeList" entry, then the
** kind of every listed type that has one.  Raises what they raise.
*/
TALMOR_API void PolyTypeValidate(Mesh *mesh);

/*
** PolyTypeVisibleList: the mesh's "polyTypeList" entry: an Ord of the type
** records its polygons use (those without mark 0x8000 counted), in registry
** order; null for a null mesh.  Raises 0x80000002.
*/
typedef struct Ord Ord;
TALMOR_API Ord *PolyTypeVisibleList(Mesh *mesh);

/*
** PolyTypeMeshInitialize: calls meshInit of every type that has one, in
** order, while the registry runs; nothing once its last stop was made.
*/
TALMOR_API void PolyTypeMeshInitialize(Mesh *mesh);

/*
** PolyTypeGetLevels: the settings record of the mesh's root, made with the
** process defaults on first use.  PolyTypeSetLevels: copies the whole
** record into the root's (a missing one is made zero-filled first) and
** returns it; no change event.  Both raise 0x80000002 into the caller's
** frame; a null mesh, or a registry not running, gives null.
*/
TALMOR_API PolyTypeLevels *PolyTypeGetLevels(Mesh *mesh);
TALMOR_API PolyTypeLevels *PolyTypeSetLevels(Mesh *mesh, const PolyTypeLevels *levels);

/*
** The builders of the types this unit owns: each fills its static record
** (and keeps its meta-data callbacks beside it) and returns it.
*/
TALMOR_API PolyType *FACEPolyType(void);
TALMOR_API PolyType *CURVPolyType(void);
TALMOR_API PolyType *BEZRPolyType(void);
TALMOR_API PolyType *LINEPolyType(void);
TALMOR_API PolyType *BSPLPolyType(void);
TALMOR_API PolyType *TEXTPolyType(void);
TALMOR_API PolyType *CFILPolyType(void);

/*
** Text polygons: a line of text set in an outline font.  Point 0 is the
** origin, point 1 gives the baseline direction (its distance from point 0
** beyond the height is the extra advance after every character), point 2
** the up direction and the em height.  Tags: TEXT the text (UTF-8), FONT
** a cache name of the installed font list (an unknown one falls back to
** the list's first font), JUST justification letters (B baseline, M
** middle, T top; L left, C centre, R right; F flips the triangles).  The
** glyph geometry is made when the type's kind is validated; the calls
** below work on it and give 0 (or nothing) for a polygon without it: no
** TEXT or FONT tag, no font, or a text without outlines.
**
** TEXTScanGlyphs: takes (mesh, polygon, line, curve, user); hands every
** glyph segment in model space to the callbacks (either may be null):
** continues is 0 on a contour's first segment; the number of characters.
** Raises what the font raises.
** TEXTGetPolyInfo: takes (mesh, polygon, info); 1 with info filled.
** TEXTGetCorners: takes (mesh, polygon, c0, c1, c2, c3); the corners
** (three floats each) of the text's box as it stands left and baseline
** aligned, counter-clockwise from the lower left; 1.
** TEXTGetUVCorners: takes (mesh, UV map, polygon, c0, c1, c2, c3); the
** same box in the text's frame made from the map's values at points 0, 1
** and 2 (third coordinate 0); 1.
** TEXTFreeze: takes (mesh, polygon, hook, user); builds the glyph geometry
** again, apart from the geometry drawn (which it leaves as it is), handing
** every face of every character to the hook before it is cut: its n model
** positions and its character; 1, or 0 without text data.  Raises what the
** build or the hook raised (0 when no frame takes it).
*/
typedef void (*TextLineFunc)(void *user, const double *p0, const double *p1, int32_t continues,
                             int32_t character);
typedef void (*TextCurveFunc)(void *user, const double *p0, const double *p1, const double *p2,
                              const double *p3, int32_t continues, int32_t character);
typedef void (*TextFaceHook)(void *user, Polygon *polygon, int32_t n, const float (*positions)[3],
                             int32_t character);
typedef struct TextPolyInfo {
  const char *fontName;
  const char *fontCacheName;
  const char *text;
  double origin[3];
  double up[3];       /* unit, towards point 2 */
  double baseline[3]; /* unit, towards point 1 */
  double spacing;
  double height;
  uint32_t justV;     /* 0 top, 1 middle, 2 baseline */
  uint32_t justH;     /* 0 left, 1 centre, 2 right */
  uint32_t flip;
} TextPolyInfo;
TALMOR_API int32_t TEXTScanGlyphs(Mesh *mesh, Polygon *polygon, TextLineFunc line,
                                  TextCurveFunc curve, void *user);
TALMOR_API int32_t TEXTGetPolyInfo(Mesh *mesh, Polygon *polygon, TextPolyInfo *info);
TALMOR_API int32_t TEXTGetCorners(Mesh *mesh, Polygon *polygon, float *c0, float *c1, float *c2,
                                  float *c3);
TALMOR_API int32_t TEXTGetUVCorners(Mesh *mesh, VMap *map, Polygon *polygon, float *c0, float *c1,
                                    float *c2, float *c3);
TALMOR_API int32_t TEXTFreeze(Mesh *mesh, Polygon *polygon, TextFaceHook hook, void *user);

/*
** Process defaults of the curve and Bezier families (render non-zero: the
** render angle; 6 and 5 degrees at start): the setters clamp to 0.15 .. 89
** degrees and return what they stored; levels 2, 1 and others are 3, 5 and
** 6 degrees, and the level of an angle is 2 up to 3 degrees, 1 up to 5,
** else 0.  Meshes whose settings record is made later take them.
*/
TALMOR_API double CURVGetDefaultAngle(int32_t render);
TALMOR_API double BEZRGetDefaultAngle(int32_t render);
TALMOR_API double CURVSetDefaultAngle(double angle, int32_t render);
TALMOR_API double BEZRSetDefaultAngle(double angle, int32_t render);
TALMOR_API void CURVSetDefaultLevel(int32_t level, int32_t render);
TALMOR_API void BEZRSetDefaultLevel(int32_t level, int32_t render);
TALMOR_API int32_t CURVGetDefaultLevel(int32_t render);
TALMOR_API int32_t BEZRGetDefaultLevel(int32_t render);

/*
** Curve and Bezier settings of a mesh (the Bezier ones serve the BSpline
** type too): the level and the maximum angles (radians) of the type's
** entry.  The level setters clamp to 0 .. 2, store the level and write its
** angle to both settings fields of the family; the angle setters clamp to
** 0.15 .. 89 degrees and set both working angles and both fields.  Each
** sends 0x140000 before and 0x100 after, returns the previous value (of the
** kind render names) and raises 0x80000002 as PolyTypeGetLevels does.
*/
TALMOR_API int32_t CURVGetLevel(Mesh *mesh);
TALMOR_API int32_t CURVSetLevel(Mesh *mesh, int32_t level);
TALMOR_API double CURVGetMaxAngle(Mesh *mesh, int32_t render);
TALMOR_API double CURVSetMaxAngle(Mesh *mesh, int32_t render, double angle);
TALMOR_API int32_t BEZRGetLevel(Mesh *mesh);
TALMOR_API int32_t BEZRSetLevel(Mesh *mesh, int32_t level);
TALMOR_API double BEZRGetMaxAngle(Mesh *mesh, int32_t render);
TALMOR_API double BEZRSetMaxAngle(Mesh *mesh, int32_t render, double angle);
/* CURVSpline, BEZRSpline, BSPLSpline: the polygon's spline kept by its
** type's entry (owned by it), or null for a polygon of another type. */
TALMOR_API struct Spline *CURVSpline(Mesh *mesh, Polygon *polygon);
TALMOR_API struct Spline *BEZRSpline(Mesh *mesh, Polygon *polygon);
TALMOR_API struct Spline *BSPLSpline(Mesh *mesh, Polygon *polygon);

/* ---- Polygon vertex buffers -------------------------------------------------------- */

/*
** PolyVBuf: a buffer bound to one mesh whose polygon types count and write
** their polygons themselves.  Calling order: PolyVBufCreate, ResetCount,
** CountPoly for every polygon, Allocate, ResetCount, GenPoly for the same
** polygons in the same order; use the buffers; PolyVBufFree, Destroy.
** PolyVBufCreate: the record over the caller's attribute array (kept, not
** copied), with the data vbufCreate makes for every type the mesh uses and
** the mesh's point positions.  Raises 0x80000002 and what a type's
** vbufCreate raises, after destroying the type data made so far and the
** record; null when no frame takes it.
** PolyVBufResetCount / PolyVBufSetCount: set every attribute's cursors to
** 0 / to the given counts.
** PolyVBufCountPoly / PolyVBufGenPoly: the polygon's type counts / writes it
** at the cursors when it made data for this buffer (else nothing); 0.
** PolyVBufAllocate: a buffer of the given class for every attribute that
** has none, sized by its cursors (kinds 0 and 9 three indices per
** primitive, 1 and 2 two, 3 one; kinds 4 to 6 three floats per vertex, 7
** the map's dimension, 8 the attribute's; kind 10 is left alone); 1.
** Raises what AVBCreateVCopy / AVBCreateICopy raise (0 when no frame takes
** it); the buffers made stay in the attributes.
** PolyVBufGetData: the type's data slot.  PolyVBufFree: destroys every
** attribute buffer (the record stays usable).  PolyVBufDestroy: the types'
** vbufDestroy on their data, then the record; attribute buffers are left.
*/
TALMOR_API PolyVBuf *PolyVBufCreate(Mesh *mesh, PolyVBufAttr *attributes, int32_t count);
TALMOR_API void PolyVBufResetCount(PolyVBuf *buf);
TALMOR_API void PolyVBufSetCount(PolyVBuf *buf, int32_t primitives, int32_t vertices);
TALMOR_API int32_t PolyVBufCountPoly(Polygon *polygon, PolyVBuf *buf);
TALMOR_API int32_t PolyVBufAllocate(PolyVBuf *buf, int32_t bufferClass);
TALMOR_API int32_t PolyVBufGenPoly(Polygon *polygon, PolyVBuf *buf);
TALMOR_API void *PolyVBufGetData(PolyVBuf *buf, PolyType *type);
TALMOR_API void PolyVBufFree(PolyVBuf *buf);
TALMOR_API void PolyVBufDestroy(PolyVBuf *buf);

/*
** PolygonVB: a store context for clients outside the engine, which writes a
** polygon's tessellation (fill mode) or curve segments (wire mode) into the
** attributes itself; the client makes the buffers between the passes.
** PolygonVBAlloc: the context with its tessellation request (0xFFFFFFFF
** when no fill attribute needs the surface; bit 0 normals, bit 1
** influences).  Raises 0x80000002 (null when no frame takes it).
** PolygonVBCount: adds the polygon's counts to the cursors.
** PolygonVBStore: writes the polygon at the cursors and advances them; it
** writes exactly where counting counted (fill-mode values of surface
** types of primitive size 3 or 4; a vertex map value missing at a corner,
** or a null kind-8 value, reads as zeros).  Raises what the buffers raise.
** PolygonVBFree: frees the context (not the attributes).
** PolygonVBGenEdge: the line vertices of edge (or curve segment)
** edgeVerts->edge of the polygon: the polygon's positions in the octree's
** viewport buffers from its first vertex, and the lines that join them;
** the line count, 0 on any failure (an edge without vertices, a polygon
** without a position buffer), with the record then unchanged.  The arrays
** are process-wide scratch, valid until the next call; one thread at a time.
*/
typedef struct MeshOT MeshOT;
TALMOR_API PolygonVB *PolygonVBAlloc(Mesh *mesh, PolyVBufAttr *attributes, int32_t count);
TALMOR_API void PolygonVBFree(PolygonVB *vb);
TALMOR_API void PolygonVBCount(PolygonVB *vb, Polygon *polygon);
TALMOR_API void PolygonVBStore(PolygonVB *vb, Polygon *polygon);
TALMOR_API int32_t PolygonVBGenEdge(Polygon *polygon, Mesh *mesh, MeshOT *octree,
                                    PolyEdgeVerts *edgeVerts);

/* ---- Face polygons ------------------------------------------------------------------- */

/*
** The face type's per-mesh entry (FaceMeshData, the data of its kind
** "face") keeps, for every face polygon, a FacePolyData: its triangle index
** list (3(n - 2) 16-bit vertex numbers), the list's capacity in entries
** (0: the shared {0, 1, 2} of triangles, never freed) and a flags byte:
** FACE_AXIS_MASK the dominant axis of the geometric normal (0 to 2, 3 for a
** zero normal), FACE_FLAT or FACE_SMOOTH the smoothing class (neither: not
** known yet), FACE_TRIANGLES_VALID the list holds the triangulation.  For
** every point it keeps a FaceVertexData: state 0 nothing cached, 1 one
** shared normal for every face at the point, 2 a normal node per polygon in
** the list.  Scratch buffers are sized for the largest face of the face
** types (FACE, and PSUB and SUBD while their surfaces are shown as cage).
**
** Threads.  Triangles and normals are read without a lock and made under
** MeshMetaLock, which a thread takes before anything a smoothed normal may
** validate: the valid bit and the point state are stored with release after
** what they publish.  The tessellation buffers, the segment scratch and the
** material cache serve one thread per mesh at a time (tessellate,
** curveSegment and the vertex-buffer operations).
*/
#define FACE_AXIS_MASK       0x03
#define FACE_FLAT            0x04
#define FACE_SMOOTH          0x08
#define FACE_CLASS_MASK      0x0C
#define FACE_TRIANGLES_VALID 0x10
typedef struct FaceMeshData FaceMeshData;
typedef struct FacePolyData {
  uint16_t *list;
  uint32_t capacity;
  uint8_t flags;
  uint8_t reserved[3];
} FacePolyData;
typedef struct FaceNormalNode {
  struct FaceNormalNode *next;
  float normal[3];
  Polygon *polygon;
} FaceNormalNode;
typedef struct FaceVertexData {
  FaceNormalNode *nodes;
  float normal[3];
  uint32_t state;
} FaceVertexData;
#define FACE_VERTEX_NONE   0
#define FACE_VERTEX_SHARED 1
#define FACE_VERTEX_NODES  2

/*
** What the material lookup returns for a polygon: amount (0 flat, 1 full,
** between: partial), cosine limit (the smallest dot product of neighbouring
** face normals the angle limit allows), weighting bits (0x1 area, 0x2 with
** 0x1 coplanar area, 0x4 corner angle), Newell flag (1: Newell normals of
** polygons of three points or more) and option bits (0x1 angle limit, 0x2
** smoothing groups, 0x4 with 0x2 groups lift the angle limit, 0x8 respect
** hard edges when the mesh has a HARD map).  Lookups are compared by
** pointer: two polygons smooth together only when given the same record.
*/
typedef struct SmoothingParms {
  double amount;
  double cosLimit;
  double weighting;
  double newell;
  double options;
} SmoothingParms;
typedef void *(*FaceMaterialCreateFunc)(Mesh *mesh);
typedef void (*FaceMaterialFreeFunc)(void *context);
typedef const SmoothingParms *(*FaceMaterialLookupFunc)(void *context, Mesh *mesh,
                                                       Polygon *polygon);

/*
** FACEMetaCreate: the entry of a mesh (material context from the installed
** create callback, the face smoothing); null on failure, nothing kept.
** FACEMetaValidate: brings it up to date for a change mask (0x8 alone with
** the same NORM and HARD maps changes nothing; 0x80 without 0x1 or 0x2
** prepares only the delta polygons); 1.  Raises 0x80000002.
** FACEMetaFree: frees the entry, its slots' values and its buffers, and
** hands the material context to the free callback.
** FACEPolygonData / FACEVertexData: a polygon's / point's value, or null
** before its first use.  FACEScratchSize: the buffers' capacity in
** vertices.  FACETypeList: the zero-terminated face type list of the
** entry's last validation.
** FACEGetSmoothing: the face smoothing mode of the mesh family's settings
** (0 smooth, 1 smooth except on a deformation instance, 2 never).
** FACESetSmoothing: sends 0x140000, stores the mode in the entry and the
** settings, then sends 0x100.
** FACESetMaterials: installs the material callbacks (the render meshes'
** start-up).
** FACEPolyValidate: for a face polygon, its entry, triangles and vertex
** normals made current (the normals in the entry's normals buffer); 1.
** FACEVertexNormal: the normal map's value of the corner, else its
** smoothed normal; FACEComputeVertexNormal: always the smoothed normal.
** Both 1, or 0 (normal untouched) for a polygon of another type or a point
** not in the polygon.  They raise 0x80000002 into the caller's frame.
** FaceTriangulate: makes the polygon's triangle list valid (three points
** or more).
** PolyTypeMarkInUse: a polygon visitor setting POLYTYPE_INUSE on the
** polygon's type.
*/
TALMOR_API FaceMeshData *FACEMetaCreate(Mesh *mesh);
TALMOR_API int32_t FACEMetaValidate(FaceMeshData *data, Mesh *mesh, uint32_t mask);
TALMOR_API void FACEMetaFree(FaceMeshData *data);
/*
** FACEMetaDiscard: takes a mesh; its face data freed, and with it the
** polygon normals and interconnect the data was made from, unless a polygon
** type of another kind with meta-data is on the mesh (its data may hold
** them too).  For a reader done with the mesh until it changes (the
** render, once the mesh is sampled): everything is made anew when next
** asked for.  Raises 0x80000002.
*/
TALMOR_API void FACEMetaDiscard(Mesh *mesh);
/*
** FACEMetaTake: takes (mesh, out); what FACEMetaDiscard frees taken from
** the mesh instead, under the meta-data lock (MeshMetaTake), into out
** (null pointers for what was not there), the face data's material
** context released there: FACEMetaFreeTaken then frees it holding no
** lock (all of it reaches only the heap and the extra-data containers of
** the mesh's points and polygons), before the mesh changes or is destroyed.
** Everything is made anew when next asked for.  FACEMetaFreeTaken: takes
** what FACEMetaTake filled; each part freed once and its pointer cleared
** (also when a free fails: the rest is freed as the failure unwinds).
** Both raise 0x80000002.
*/
typedef struct FACETaken {
  void *face, *normals, *adjacency;
} FACETaken;
TALMOR_API void FACEMetaTake(Mesh *mesh, FACETaken *out);
TALMOR_API void FACEMetaFreeTaken(FACETaken *taken);
/*
** FACEMetaDiscardInterconnect: takes a mesh whose points' normals are all
** cached (the render, once it has validated every polygon it samples); the
** interconnect freed while the face data stays, unless another polygon type
** with meta-data, UV derivatives or UV parts may hold it.  A normal asked
** for later that the caches do not hold makes the interconnect anew.  1
** when it went.  Under the meta-data lock; raises 0x80000002.
*/
TALMOR_API int32_t FACEMetaDiscardInterconnect(Mesh *mesh);
/* FACEMetaHeld: takes a mesh; 1 when it holds any of the data FACEMetaDiscard gives back. */
TALMOR_API int32_t FACEMetaHeld(Mesh *mesh);
TALMOR_API const FacePolyData *FACEPolygonData(FaceMeshData *data, Polygon *polygon);
TALMOR_API const FaceVertexData *FACEVertexData(FaceMeshData *data, Vertex *vertex);
TALMOR_API uint32_t FACEScratchSize(FaceMeshData *data);
TALMOR_API const uint32_t *FACETypeList(FaceMeshData *data);
TALMOR_API void FACESetMaterials(FaceMaterialCreateFunc create, FaceMaterialFreeFunc free,
                                 FaceMaterialLookupFunc lookup);
TALMOR_API uint32_t FACEGetSmoothing(Mesh *mesh);
TALMOR_API void FACESetSmoothing(Mesh *mesh, uint32_t mode);
TALMOR_API int32_t FACEPolyValidate(Mesh *mesh, Polygon *polygon);
/*
** FACEPolygonsValidate: takes (mesh, polygons, count), the mesh's meta-data
** lock held; FACEPolyValidate of each polygon in turn, leaving what those
** calls leave.  The shared normal of a point that whichever of its faces
** asks first would make alike (the mesh of one set of rules, amount 1, no
** area weighting, no hard-edge map, no smoothing groups around the point
** when the rules use them) is made first, on the walk workers (MeshWalkWorkers), which read
** only validated data and take no lock.  Raises 0x80000002.
*/
TALMOR_API void FACEPolygonsValidate(Mesh *mesh, Polygon *const *polygons, uint32_t count);
/*
** The two halves of FACEPolygonsValidate, each with the lock held:
** FACEPolygonsPrefill makes the shared normals on the walk workers,
** FACEPolygonsValidateEach validates each face in turn.  Raise 0x80000002.
*/
TALMOR_API void FACEPolygonsPrefill(Mesh *mesh, Polygon *const *polygons, uint32_t count);
TALMOR_API void FACEPolygonsValidateEach(Mesh *mesh, Polygon *const *polygons, uint32_t count);
/*
** Which faces a validation would leave as they are, asked by other threads
** while the holder of the meta-data lock waits for them.  FACEFillCheckBegin
** (mesh, check), with the lock held: 1 with check filled when the mesh's
** faces may be asked so (no normal map, not fast meta-data), else 0.
** FACEFillCheck (check, polygons, count, made), on any thread, reading
** only validated data, taking no lock and writing only made: made[k] 1
** when polygon k is no face or has its value, its triangles and every
** corner normal its validation would make, else 0.  Valid while the holder
** keeps the lock, or while the mesh's face data stays and its caches only
** grow (no discard runs: a reload under a cache limit, which asks after
** letting the lock go).  Since those caches only grow under it, a face
** marked 1 needs nothing of FACEPolygonsValidateEach: the holder may leave
** it out.
*/
typedef struct FaceFillCheck {
  FaceMeshData *entry;
  int32_t allowed;
} FaceFillCheck;
TALMOR_API int32_t FACEFillCheckBegin(Mesh *mesh, FaceFillCheck *check);
TALMOR_API void FACEFillCheck(const FaceFillCheck *check, Polygon *const *polygons, uint32_t count,
                              uint8_t *made);
TALMOR_API int32_t FACEVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex, float *normal);
TALMOR_API int32_t FACEComputeVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex,
                                           float *normal);
TALMOR_API void FaceTriangulate(FaceMeshData *entry, FacePolyData *polygonData, Polygon *polygon);
TALMOR_API int32_t PolyTypeMarkInUse(Polygon *polygon, void *data1, void *data2);

/*
** CrvFilCreateFromPols: takes (mesh, count, polygons); the curve polygons
** among them chained end to end into the point list of a new "curveFill"
** polygon (outlines one after the other, each but the last closed by
** repeating its first point; at most 65535 points), or null with fewer
** than one polygon or three points.  Raises 0x80000002.
** CrvFilMakeUVs: takes (mesh, UV map, polygon); planar UVs of the
** polygon's points from its normal's plane, the box's smaller side
** spanning 0 to 1 with the aspect ratio kept.  Raises 0x80000002.
*/
TALMOR_API Polygon *CrvFilCreateFromPols(Mesh *mesh, int32_t count, Polygon *const *curves);
TALMOR_API void CrvFilMakeUVs(Mesh *mesh, VMap *map, Polygon *polygon);

/*
** Fills of curve-fill polygons, kept in the "curveFill" kind's entry of
** the mesh (CurveFillMeta) and rebuilt when it is validated.
** CurveFillRebuild: takes (entry, polygon); frees the polygon's previous
** fill and builds it again: the spans joining its points along the curves
** through them, sampled into loops in the polygon's plane, nested into
** outlines and holes and triangulated.  Polygons of another type or of
** fewer than three points are left alone.  Raises 0x80000002 (the polygon
** then has no fill).
** CurveFillUVPoints: takes (entry, copy, UV map, polygon); samples the
** polygon's spans again with the points' UV values in place of their
** positions, writing the UV of fill point i into copy->points[i] (its
** first two coordinates; the copy's pointCount entries, zeroed first;
** points beyond them are dropped).  1, or 0 when the polygon has no fill.
** Raises 0x80000002.
** CrvFilGetCurves: takes (mesh, polygon, out); initialises out and lists
** the distinct polygons of the fill's spans in span order (the fill
** polygon itself for straight pieces); their number, 0 without a fill.
** Raises 0x80000002 (out is then empty).
*/
typedef struct CurveFillMeta CurveFillMeta;
typedef struct CurveFillData CurveFillData;
typedef struct CurveFillSpan CurveFillSpan;
typedef struct CurveFillPoint CurveFillPoint;
TALMOR_API void CurveFillRebuild(CurveFillMeta *meta, Polygon *polygon);
TALMOR_API int32_t CurveFillUVPoints(CurveFillMeta *meta, CurveFillData *copy, VMap *map,
                                     Polygon *polygon);
TALMOR_API int32_t CrvFilGetCurves(Mesh *mesh, Polygon *polygon, Ord *out);

typedef struct AxisTest AxisTest;
typedef struct Edge Edge;

/*
** The outline triangulator of the text and curve-fill types (outline.cpp).
**
** Outlines are held as an edge list over the caller's point records, which
** begin with their 32-bit index (OutlinePointHead) and are known by their
** address: the nodes' points are those records.  Outline edges carry one
** direction bit, bridges both and the mark OUTLINE_BRIDGE (in the node's
** state word).  Holes are bridged to their outer contour, the graph is
** walked face by face taking the sharpest turn, and each face is cut into
** triangles by ear clipping.  Outer contours must run clockwise with v up,
** holes counter-clockwise.  A context belongs to one call at a time; its
** face arrays stay allocated between calls (OutlineFreeArrays frees them).
*/
#define OUTLINE_REACHED 0x1u
#define OUTLINE_BRIDGE  0x10u

typedef struct OutlinePointHead {
  uint32_t index;
} OutlinePointHead;

/* A loop of the loop mode: its points in outline order (closed), its plane
** bounds (min u, v, depth, max u, v, depth) and its enclosing loop. */
typedef struct OutlineLoop {
  Ord points;
  double area;
  float bounds[6];
  uint32_t hole;
  struct OutlineLoop *enclosing;
} OutlineLoop;

typedef struct OutlineContext {
  EList edges;
  double tolerance;
  /* The point's plane coordinates (u, v, depth). */
  void (*coords)(void *user, const void *point, double out[3]);
  /* A triangle, clockwise in the plane, by point indices. */
  void (*emit)(void *user, uint32_t a, uint32_t b, uint32_t c);
  /* Before each face is cut: its n points, starting at its first convex corner, reversed. */
  void (*faceHook)(void *user, uint32_t n, void *const *points);
  void *user;
  int32_t loopMode;       /* 0 components (text), 1 nested loops (curve fill) */
  Ord *loops;             /* loop mode: OutlineLoop records in order */
  Ord bridges;            /* loop mode: the bridges made so far */
  int32_t depthInArea;    /* the failure test's area takes the depth too */
  const char *failHeader; /* "...axis %d flags [%x]\n" */
  /* Face arrays, capacity entries each, in one block. */
  uint32_t capacity;
  void *block;
  void **points;
  Edge **stepEdges;
  uint32_t *stepDirs;
  uint32_t *indices;
  double (*positions)[3];  /* the face's plane coordinates */
  void **order;            /* the face as handed to the hook */
} OutlineContext;

/*
** OutlineTriangulate: takes the context (edges, callbacks and, in loop
** mode, its loops), the axis test whose in-plane pair the crossing tests
** use, and the crossing tolerance. drops zero-length and doubled edges, bridges, walks
** every face and cuts it; 1 when every face was walked (also for an empty
** list).  Raises 0x80000002 with the walked bits as they were.
** OutlineFreeArrays: frees the face arrays and the bridges array.
*/
TALMOR_API int32_t OutlineTriangulate(OutlineContext *ctx, const AxisTest *axis,
                                      double tolerance);
TALMOR_API void OutlineFreeArrays(OutlineContext *ctx);


TALMOR_END_DECLS

#endif
