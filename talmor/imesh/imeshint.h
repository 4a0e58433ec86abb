/*
** Render meshes: the records a mesh item keeps in one Tableau and what the
** unit's files share.  Records are zero-filled heap blocks (no destructors);
** the flag bytes are relaxed atomic bytes, written by listeners while the
** render threads read them.
*/
#ifndef TALMOR_IMESH_IMESHINT_H
#define TALMOR_IMESH_IMESHINT_H

#include <atomic>

#include <brevik/bbox.h>
#include <brevik/db.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

typedef struct SurfaceBinRecord SurfaceBinRecord;
typedef struct MeshInstanceRecord MeshInstanceRecord;

/* stateFlags */
#define MRR_PREVIEW        0x01
#define MRR_DRAFT          0x02
#define MRR_CURVES         0x04
#define MRR_SHOWSSURFACE   0x08
#define MRR_CURVEPOLYGONS  0x10
#define MRR_MOTION         0x20
#define MRR_EXPANDED       0x40
#define MRR_PREPARED       0x80
/* meshFlags */
#define MRRm_REPLICA       0x01
#define MRRm_HASGUIDES     0x02
#define MRRm_SLICESMADE    0x04
#define MRRm_REEVALUATE    0x08
#define MRRm_REVALIDATE    0x10
#define MRRm_FACEKEPT      0x20 /* the mesh's face data stays: given back once, or not the record's */
#define MRRm_DROPVERTEX    0x40
#define MRRm_RETRANSFORM   0x80
/* binState */
#define SBR_ADDED          0x01
#define SBR_OBJECT         0x02
#define SBR_FURTAGS        0x04
#define SBR_BOXSTALE       0x08
#define SBR_FURPROPS       0x10
#define SBR_VECTORDISP     0x20
#define SBR_OWNSRECORD     0x40
#define SBR_BOXMADE        0x80 /* the box came with the record's classification */
#define SBR_SAMPLED        0x100 /* sampled at least once */

/* The mesh item channels the render code reads by index (the mesh package follows the
** 29 channels of the locator types). */
enum {
  IMESH_CHAN_CURVES = 29, IMESH_CHAN_RADUNIT, IMESH_CHAN_RADIUS, IMESH_CHAN_RADGRAD,
  IMESH_CHAN_ROTGRAD, IMESH_CHAN_POLYGONS, IMESH_CHAN_SIDES, IMESH_CHAN_START, IMESH_CHAN_END,
  IMESH_CHAN_MESH, IMESH_CHAN_CRVGROUP, IMESH_CHAN_PCRENABLE
};
#define IMESH_CHAN_DISSOLVE 21
#define IMESH_CHAN_PARTICLE 28
#define IMESHINST_CHAN_ALLOWDEFORM 29
#define IMESHINST_CHAN_MESH 30
#define IMESH_TYPE_MESH     4
#define IMESH_TYPE_MESHINST 7
#define IMESH_TYPE_LOCATOR  3

struct MeshRenderRecord {
  CineItem *item;
  TxCon *texCon;
  MeshStack *meshStack, *meshStackEnd, *refStack;
  void *radiusGrad, *rotationGrad;
  Mesh *sampledMesh, *refMeshOverride;
  Matrix sampledXfrm;
  Matrix xfrm, xfrmEnd;
  double pivot[3], pivotEnd[3];
  double offset[3], offsetEnd[3];
  Ord bins;      /* SurfaceBinRecord, in creation order */
  Ord instances; /* MeshInstanceRecord */
  int32_t instanceCount;
  BBox localBox, worldBox;
  VertexFeatureTable *vertexFeatures;
  XObject vectorType;
  float radius, dissolve, curveStart, curveEnd;
  uint32_t binCount;
  double particleValue, instanceDissolve;
  int32_t radiusUnit, rendered, sides;
  std::atomic<uint8_t> stateFlags, meshFlags, updateFlags;
  /* The stacks' meshes as evaluated when the record was made (or last re-evaluated):
  ** the render threads read these, as evaluating a stack under MeshMetaLock would
  ** take the stack's evaluation lock below it. */
  Mesh *evaluated, *evaluatedRef, *evaluatedEnd;
};

struct SurfaceBinRecord {
  MeshRenderRecord *record;
  Mesh *mesh;
  MeshBin *meshBin;
  VertexFeatureTable *vertexFeatures;
  Ord *polygons;
  XObject shader, vertexObject, guideElement, slice;
  TableauElt *element;
  BBox box, boxEnd, localBox, worldBox;
  char *vectorMapName;
  float furReach;
  std::atomic<uint32_t> binState;
  uint32_t binIndex, shaderType, layerIndex, mode, hasSubdivision;
  std::atomic<uint8_t> binFlags;
};

struct MeshInstanceRecord {
  CineItem *item;
  XObject *shaders;
  TableauInst **tableauInsts;
  XObject object;
  Matrix rotations[2];
  double positions[2][3];
  double dissolve;
  MeshRenderRecord *record;
  std::atomic<uint8_t> instFlags;
};

/* The unit's process-wide state made by IMeshStartup. */
typedef struct IMeshUnit {
  TableauMap *map;       /* the render-mesh Tableau map */
  XObject proxyType;     /* "displace", "sample.bump", "fur" */
  const GUID *surfaceIID, *instanceIID, *proxyIID, *shaderIID, *sliceIID, *soupIID,
      *vtypeIID, *vertexIID;
  /* The surface views: "surface", "surfaceBin", "surfaceItem", the mesh filter, IKxTags, the
  ** channel read, evaluation and Attributes interfaces. */
  const GUID *viewIID, *viewBinIID, *viewItemIID, *filterIID, *tagsIID, *chanReadIID,
      *evaluationIID, *attributesIID;
} IMeshUnit;
extern IMeshUnit gIMesh;

/* IMesh_Lookup: the interface identifier of the text (imeshstart.cpp).  Raises 0x80000000
** when there is none. */
const GUID *IMesh_Lookup(const char *text);
/* The instance interface's methods 4 and 5, not implemented by the unit's instances
** (imeshsurf.cpp). */
KxResult IMesh_NoVertexDescription(XObject self, XObject *vertex);
KxResult IMesh_NoCopyVertex(XObject self, float *values);
/* IMesh_ShutterEnd, IMesh_PlaceVertex: the end-of-shutter mesh (a blend mesh the caller
** destroys when *blend is set), and a vertex's placed position (floats 0-2) and motion
** (floats 9-11) (imeshsurf.cpp).  IMesh_ShutterEnd raises. */
/*
** IMesh_SetFaceDataKept (on): 1 keeps every mesh's face data for the
** geometry cache's reloads whatever the render's cache size (a small test
** mesh stands for one the cache cannot hold), 0 goes by the size again;
** the setting it replaces.
*/
extern "C" TALMOR_API int32_t IMesh_SetFaceDataKept(int32_t on);
Mesh *IMesh_ShutterEnd(MeshRenderRecord *record, int32_t *blend);
void IMesh_PlaceVertex(float *v, const MeshRenderRecord *record, int32_t noRefPos,
                       const float *end, int32_t blendEnd, int32_t motion);
/* IMesh_EndBuffer: ends the update of a descriptor's channel buffer (when update is set)
** and destroys it (imeshsurf.cpp). */
void IMesh_EndBuffer(PolyVBufAttr *a, int32_t update);
/* IMesh_Raise: raises r when it is a failure (imeshsurf.cpp). */
void IMesh_Raise(KxResult r);
/*
** IMesh_PolyFill (polygon, counting buffer with its attribute, full buffer,
** the largest primitive and vertex counts the buffers were sized for, the
** caller's name for the report, out vertex count): counts the polygon into
** the counting buffer, then generates it into the full buffer; 1 with
** *vertices set, 0 when it sends nothing or does not fit the buffers (then
** reported, and the polygon is skipped).  (imeshsurf.cpp)
*/
int32_t IMesh_PolyFill(Polygon *p, PolyVBuf *indexBuf, const PolyVBufAttr *indexAttr,
                       PolyVBuf *allBuf, int32_t maxPrims, int32_t maxVerts, const char *who,
                       int32_t *vertices);

/* Failed internal checks of the unit. */
#define IMESH_FAIL(what, why) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "imesh", __LINE__, (what), (why))

/* Records (imeshrec.cpp).  Raise. */
Mesh *MeshRenderRecordMesh(MeshRenderRecord *record);
Mesh *IMesh_RefMesh(MeshRenderRecord *record);
Mesh *IMesh_EndMesh(MeshRenderRecord *record);
void SurfaceBinBounds(Mesh *reference, Mesh *mesh, SurfaceBinRecord *bin, BBox *box);
int32_t MeshBinBuildRecords(void *record, MeshBin *bin);
SurfaceBinRecord *SurfaceBinRecordCreate(MeshRenderRecord *record, MeshBin *bin, XObject shader);
/* Fur records of a mesh bin (imeshfur.cpp); 1 when a layer replaces the surface.  Raises. */
int32_t MeshBinBuildFurRecords(MeshRenderRecord *record, MeshBin *bin, int32_t hasCurves);
/* The fur state of a fur record read again (imeshfur.cpp); IMesh_BinHasCurves: whether the
** record's mesh bin holds curve polygons (imeshrec.cpp).  Raise. */
void SurfaceBinReadFur(SurfaceBinRecord *bin);
int32_t IMesh_BinHasCurves(MeshRenderRecord *record, MeshBin *bin);
/* The "fur.elt" class (imeshguide.cpp, with FurGuideElementCreate of imesh.h).  Raises. */
void IMesh_DefineFurTags(void);
void MeshBinAddElements(Tableau *tableau, SurfaceBinRecord *bin);
/* What the record's updates share with its making (imeshrec.cpp).  IMesh_ItemTransform: the
** item's world matrix, pivot and offset at an evaluation; IMesh_ItemDissolve: its dissolve
** combined along its locator parents, 0 to 1; IMesh_RecordStacks: the record's start,
** reference and end stacks from the item's "mesh" channel; IMesh_ObjectTransforms: pivots and
** matrices from an instance object; IMesh_WorldBox: a local box transformed, then moved;
** IMesh_BinBoxes (record, first bin, marked only): see imeshrec.cpp.  All raise. */
void IMesh_ItemTransform(CineEval *eval, CineItem *item, Matrix *m, double pivot[3],
                         double offset[3]);
double IMesh_ItemDissolve(CineEval *eval, CineItem *item);
void IMesh_RecordStacks(MeshRenderRecord *record, CineEval *start, CineEval *end, CineItem *item);
void IMesh_ObjectTransforms(MeshRenderRecord *record, XObject object);
void IMesh_WorldBox(const BBox *local, const Matrix *m, const double p[3], BBox *out);
void IMesh_BinBoxes(MeshRenderRecord *record, uint32_t first, int32_t markedOnly);
/* Record updates (imeshupd.cpp): queueing and the four per-Tableau listener callbacks, which
** RenderMeshListenerCreate attaches (imeshstart.cpp).  See imeshupd.cpp. */
void MeshRenderRecordQueueUpdate(Tableau *tableau, MeshRenderRecord *record);
void MeshRenderRecordUpdate(Tableau *tableau, void *record);
void MeshRenderRecordUpdateDone(void *record);
void MeshInstanceRecordUpdate(Tableau *tableau, void *instance);
void MeshInstanceRecordUpdateDone(void *instance);
void MeshRenderRecordQueueNewBin(Tableau *tableau, MeshRenderRecord *record, MeshBin *bin);
void RenderMeshTableauEvent(void *listener, void *port, uint32_t event, uint64_t data);
void RenderMeshMeshEvent(void *listener, void *port, uint32_t event, uint64_t data);
void RenderMeshBinEvent(void *listener, void *port, uint32_t event, uint64_t data);
void RenderMeshSceneEvent(void *listener, void *port, uint32_t event, uint64_t data);
/* The listener's Tableau (imeshstart.cpp). */
Tableau *RenderMeshListenerTableau(void *listener);
/* updateFlags */
#define MRRu_FURCHANGED    0x01
#define MRRu_SHADERS       0x02
#define MRRu_DISPLACEMENT  0x04
#define MRRu_DISSOLVE      0x08
#define MRRu_QUEUED        0x10
#define MRRu_BOUNDS        0x20
#define MRRu_DELETED       0x40
/* binFlags */
#define SBRf_SHADER        0x01
#define SBRf_FUR           0x02
#define SBRf_DISPLACEMENT  0x04
#define SBRf_SEND_SHADER   0x08
#define SBRf_SEND_GEOMETRY 0x10
#define SBRf_SEND_XFRM     0x20
#define SBRf_DELETED       0x40
/* instFlags */
#define MIRf_XFRM          0x01
#define MIRf_DISSOLVE      0x02
#define MIRf_QUEUED        0x04
void MeshRenderRecordFreeBins(MeshRenderRecord *record);
void MeshRenderRecordFree(MeshRenderRecord *record);
void MeshRenderRecordSetupFeatures(MeshRenderRecord *record, SurfaceBinRecord *bin);
/* Walks a bin record's polygons (see Sample): the octree of the reference mesh for a mesh
** bin (boxes through boxTest, may be null) or the listed polygons. */
void IMesh_WalkBin(SurfaceBinRecord *bin, Mesh *reference, OTBoxTestFunc boxTest,
                   OTVisitFunc visit, void *data);
/* The Sample of a curve bin (imeshcurve.cpp), under the mesh's meta-data lock.  Raises. */
void IMesh_SampleCurves(SurfaceBinRecord *bin, Mesh *mesh, Mesh *reference, XObject soup);
/* Material smoothing (imeshsmooth.cpp): the scenes' lists and the "face" callbacks.  Raise. */
void IMesh_StartSmoothing(void);
void IMesh_StopSmoothing(void);
/* The scene file's "mesh" client (imeshblock.cpp).  Raises. */
void IMesh_RegisterFileClient(void);
/* Object registrations (imeshrec.cpp, imeshsurf.cpp, imeshcgrp.cpp). */
void IMesh_DefineCurveGroupObject(void);
/* The curve-group channel modifiers (imeshcgrp.cpp).  Raises. */
void IMesh_DefineCurveModifiers(void);
void IMesh_DefineProxyObjects(void);
void IMesh_DefineSurfaceObjects(void);
/* The surface views "surface.imesh", "surfBin.imesh", "meshSurf.item" and "surfItem.instance"
** (imesh.cpp); the packages' attach callbacks that make the last two (imeshproxy.cpp). */
void IMesh_DefineSurfaceViews(void);
void IMesh_AttachSurfaceItems(void);
/* The mesh package's curve element of a tag set (Tableau source slot 5, imesh.cpp): a new
** element of the item's curve polygons carrying every tag of the set.  Raises. */
void *IMesh_CurveElement(CineItem *item, TxCon *context, XObject tags);
/* Surfaces into meshes (imeshsoup.cpp): the "imesh.trisoup" class, the conversion of the
** surface into mesh (see imesh.h), and the mesh package's new-item callback. */
void IMesh_DefineTriangleSoup(void);
void IMesh_SurfaceToMesh(CineItem *item, XObject surface, Mesh *mesh, MeshSurfaceFilterFunc filter,
                         void *data, uint32_t mode);
KxResult IMesh_NewMeshItem(CineItem *item, void *local, CineItem *other, int32_t flags);
/* The feature client list and the graph caches of baked features and resolution levels
** (imesh.cpp): their start (the "cinema-db" listener) and stop (leftover clients freed). */
void IMesh_StartFeatureGraphs(void);
void IMesh_StopFeatureGraphs(void);
/* UV seam maps (imeshseam.cpp): the semaphore, the registry and the "meshes" listener. */
void IMesh_StartSeams(void);
void IMesh_StopSeams(void);
void IMesh_DefineInstanceObjects(void);
/* The proxy element's shader and slice (imeshproxy.cpp). */
void IMesh_DefineShaderObjects(void);
XObject IMesh_ProxyShaderAllocate(MeshRenderRecord *record);
/* The primary morph's slot, name and "meshes" listener (imeshmorph.cpp).  IMesh_MorphStart
** raises. */
void IMesh_MorphStart(void);
void IMesh_MorphStop(void);
/* The per-item change tracker and emptiness slots with the emptiness listeners
** (imeshinst.cpp).  The start and attach functions raise. */
void IMesh_StartItemSlots(void);
void IMesh_StopItemSlots(void);
void IMesh_AttachEmptyListeners(void);
void IMesh_DetachEmptyListeners(void);
/* The scene listener and the packages' item callbacks (imeshlisten.cpp). */
void IMesh_AttachSceneListener(void);
void IMesh_DetachSceneListener(void);
KxResult IMesh_MeshItemMessage(CineItem *item, void *local, int32_t code, void *argument);
KxResult IMesh_InstItemMessage(CineItem *item, void *local, int32_t code, void *argument);
/* The stack callbacks of the "mesh" channels (imeshinst.cpp): the base filter of a mesh item's
** stack and of an instance item's. */
int32_t IMesh_MeshStackBase(CineItem *item, int32_t channel, void *value, CineAction *action);
int32_t IMesh_InstStackBase(CineItem *item, int32_t channel, void *value, CineAction *action);

#endif
