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
** Not yet complete: the types but face and the subdivision types are
** stand-ins with the name, code, flags, change mask and a bounds operation
** only (their tessellation, curve segments and vertex buffers come with
** their own units), the face type has no operation but its bounds yet, and
** no type has a mesh initialiser (the B-spline weight map and the
** subdivision types' preparation come with those types).
*/
#ifndef TALMOR_POLY_H
#define TALMOR_POLY_H

#include <stdint.h>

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
typedef struct MeshPointPositions MeshPointPositions;
/* The bounds operation (slot 1): the box (minimum x, y, z, then maximum) of the polygon's points. */
typedef void (*PolyTypeBoundFunc)(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                                  float *box);

/* A polygon type record, fields in this order. */
typedef struct PolyType {
  struct PolyType *next, *prev; /* the registry list */
  uint32_t code;
  uint32_t flags;
  const char *name;
  uint32_t marks;
  PolyTypeOp bound, tessellate, tessSize, curveSegment, isValid, edgeVisible;
  PolyTypeOp reserved7, reserved8;
  PolyTypeOp vbufCreate, vbufDestroy, vbufCount, vbufGenerate;
  uint32_t index;
  void *group;
  void *metaKind;
  void (*meshInit)(Mesh *mesh);
  void *metaCallbacks;
  uint32_t changeMask;
  uint32_t metaFlags;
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

/* PolyTypeMeshInitialize: calls meshInit of every type that has one, in order. */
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
** TEXTGetUVCorners: the four UV corners (three floats each, the third 0)
** of a text polygon's layout box, 1; 0 without text data.  Not yet
** complete: no polygon has text data yet (0).
*/
TALMOR_API int32_t TEXTGetUVCorners(Mesh *mesh, VMap *map, Polygon *polygon, float *c0, float *c1,
                                    float *c2, float *c3);

/*
** CURVGetDefaultAngle / BEZRGetDefaultAngle: the process default maximum
** angle (radians) of slot 0 (editing: 6 degrees) or 1 (rendering: 5
** degrees).
*/
TALMOR_API double CURVGetDefaultAngle(int32_t slot);
TALMOR_API double BEZRGetDefaultAngle(int32_t slot);

/*
** Curve and Bezier settings of a mesh: the level, and the maximum angle
** (radians) of slot 0 (editing) or 1 (rendering).  They raise 0x80000002
** as PolyTypeGetLevels does.
*/
TALMOR_API int32_t CURVGetLevel(Mesh *mesh);
TALMOR_API void CURVSetLevel(Mesh *mesh, int32_t level);
TALMOR_API double CURVGetMaxAngle(Mesh *mesh, int32_t slot);
TALMOR_API void CURVSetMaxAngle(Mesh *mesh, int32_t slot, double angle);
TALMOR_API void BEZRSetLevel(Mesh *mesh, int32_t level);
TALMOR_API void BEZRSetMaxAngle(Mesh *mesh, int32_t slot, double angle);

/* ---- The face type's per-mesh preparation data ---------------------------------- */

/*
** The face data record of a mesh keeps, for every face polygon, a 16-byte
** slot: its triangle index list (16-bit entries), the list's capacity and
** a flags byte (FACE_AXIS_MASK: the dominant axis of the geometric normal,
** 0 to 2, 3 for a zero normal; 0x4 and 0x8 cleared at every preparation;
** FACE_SHARED_TRIANGLES: the list is the shared {0, 1, 2} of triangles,
** capacity 0); for every point a list of records; scratch arrays for the
** largest face of the face types (FACE, and PSUB and SUBD while their
** surfaces are shown as cage).
** FACEMetaCreate: the record of a mesh (material data from the first
** material callback, the face smoothing); null on failure, nothing kept.
** FACEMetaValidate: brings it up to date for a change mask (0x8 alone with
** the same NORM and HARD maps changes nothing; 0x80 without 0x1 or 0x2
** prepares only the delta polygons); 1.  Raises 0x80000002.
** FACEMetaFree: frees the record and its slots' values.
** FACEPolygonData: a polygon's slot, or null before its first preparation.
** FACEScratchSize: the scratch arrays' size in entries.
** FACETypeList: the zero-terminated face type list of the record's last
** validation.
** FACESetMaterials: installs the material callbacks.  FACEGetSmoothing:
** the face smoothing of the mesh family's settings.
** PolyTypeMarkInUse: a polygon visitor setting POLYTYPE_INUSE on the
** polygon's type.
** The record is the data of the face type's kind ("face"), whose
** callbacks call these three.
** Not yet complete: the triangulation that fills the lists and the point
** records comes with the face type's evaluation.
*/
#define FACE_AXIS_MASK 0x03
#define FACE_SHARED_TRIANGLES 0x10
typedef struct FaceData FaceData;
typedef struct FacePolygonData {
  uint16_t *list;
  uint32_t capacity;
  uint8_t flags;
  uint8_t reserved[3];
} FacePolygonData;
typedef void *(*FaceMaterialCreateFunc)(Mesh *mesh);
typedef void (*FaceMaterialFreeFunc)(void *materials);
typedef void (*FaceMaterialUpdateFunc)(void *materials, Mesh *mesh);
TALMOR_API FaceData *FACEMetaCreate(Mesh *mesh);
TALMOR_API int32_t FACEMetaValidate(FaceData *data, Mesh *mesh, uint32_t mask);
TALMOR_API void FACEMetaFree(FaceData *data);
TALMOR_API const FacePolygonData *FACEPolygonData(FaceData *data, Polygon *polygon);
TALMOR_API uint32_t FACEScratchSize(FaceData *data);
TALMOR_API const uint32_t *FACETypeList(FaceData *data);
TALMOR_API void FACESetMaterials(FaceMaterialCreateFunc create, FaceMaterialFreeFunc free,
                                 FaceMaterialUpdateFunc update);
TALMOR_API uint32_t FACEGetSmoothing(Mesh *mesh);
TALMOR_API int32_t PolyTypeMarkInUse(Polygon *polygon, void *data1, void *data2);

TALMOR_END_DECLS

#endif
