/*
** The mesh-edit unit's start-up and its tools' records and objects: the
** polygon slice ("polygonSlice") and the solid drill ("solidDrill").
**
** The start count and the two method tables are process-wide: start-up and
** shut-down are called in pairs from one thread.  Interface methods run in
** checkpoint frames of their own and never raise: a failure is answered as
** its code (0x80000001 as 0x80000000).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>

#include "pvedit/pveditint.h"
#include "talmor/ikxmesh.h"
#include "talmor/imesh.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"
#include "talmor/tpipe.h"

namespace {

void FreeSliceRecordArm(void *s) { FreeHeap(s, sizeof(PolySlice)); }
void DestroyEditArm(void *e) { PolEditDestroy((PolEdit *)e); }

#define PVEDIT_SLICE_TYPE "polygonSlice"
#define PVEDIT_DRILL_TYPE "solidDrill"
const char *const kDrillIID = "0D6D30C6-0DEB-4848-A9F9-731472255BA9";
const char *const kSliceIID = "99C623EE-0873-4DB5-90DF-CC9460DA8FA8";
const char *const kMonitorIID = "2B514D4C-5142-4687-BCEF-B0FD44A33146";

/* The process-wide start state. */
struct {
  int32_t starts;
  XCOMMethod drillMethods[IKxSolidDrillSlots];
  XCOMMethod sliceMethods[IKxPolygonSliceSlots];
  EList freezeRecords;
} gPV;

/* A method's answer for a failure latched by its frame. */
KxResult MethodCode(void) {
  KxResult code = CkptLatchCode();
  return code == (KxResult)0x80000001u ? (KxResult)0x80000000u : code;
}

#define PVEDIT_METHOD_BEGIN() \
  if (CKPT_BEGIN())           \
    return MethodCode();
#define PVEDIT_METHOD_END(r) \
  CkptEnd();                 \
  return (r);

/* A tool transform from a row-vector matrix (the standard conversion). */
TVXfrm *MatrixXfrm(TVXfrm *x, const Matrix4 *m) {
  if (!m)
    return NULL;
  memset(x, 0, sizeof *x);
  return TVXfrmFromMatrix(x, m);
}

KxResult DrillClear(XObject self) {
  SolidDrill *d = SolidDrillFromExport(self);
  if (!d)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  SolidDrillClear(d);
  PVEDIT_METHOD_END(0)
}

KxResult DrillAddMesh(XObject self, XObject meshObject, const Matrix4 *matrix) {
  SolidDrill *d = SolidDrillFromExport(self);
  Mesh *mesh = meshObject ? MeshExtractNEW(meshObject) : NULL;
  if (!d || !mesh)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  TVXfrm x;
  KxResult r = SolidDrillAddMesh(d, mesh, MatrixXfrm(&x, matrix));
  PVEDIT_METHOD_END(r == (KxResult)0x80000001u ? (KxResult)0x80000000u : r)
}

void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

KxResult DrillExecute(XObject self, XObject meshObject, const Matrix4 *matrix, uint32_t markMode,
                      uint32_t mode, const char *material, XObject monitorObject) {
  SolidDrill *d = SolidDrillFromExport(self);
  Mesh *mesh = meshObject ? MeshExtractNEW(meshObject) : NULL;
  if (!d || !mesh || mode > 7)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  XObject monitor = NULL;
  if (monitorObject) {
    const GUID *iid = GUIDLookup(kMonitorIID);
    monitor = iid ? XObjectQuery(monitorObject, iid) : NULL;
    CkptArm1(1, ReleaseArm, monitor);
  }
  TVXfrm x;
  KxResult r = SolidDrillSetExecuteMesh(d, mesh, MatrixXfrm(&x, matrix), markMode);
  if (r)
    CkptRecover(r);
  d->privateSearch = !IMeshGetItem(mesh, NULL) || (UndoSysState() & 0x110) != 0x100;
  r = SolidDrillExecute(d, mode, material, monitor);
  SolidDrillFinalize(d);
  PVEDIT_METHOD_END(r == (KxResult)0x80000001u ? (KxResult)0x80000000u : r)
}

KxResult SliceSetAxisMethod(XObject self, int32_t axis) {
  PolySlice *s = SliceFromExport(self);
  if (!s)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  SliceSetAxis(s, axis);
  PVEDIT_METHOD_END(0)
}

KxResult SliceSetAxisVector(XObject self, const Vector *normal) {
  PolySlice *s = SliceFromExport(self);
  if (!s || !normal)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  AxisTest axis;
  AxisTestSetFromVector(&axis, &normal->x);
  SliceSetTestAxis(s, &axis);
  PVEDIT_METHOD_END(0)
}

KxResult SliceStartMethod(XObject self, XObject meshObject, Polygon *polygon, uint32_t ownAxis) {
  PolySlice *s = SliceFromExport(self);
  Mesh *mesh = meshObject ? MeshExtractNEW(meshObject) : NULL;
  Mesh *root = mesh ? MeshInstRoot(mesh) : NULL;
  if (!s || !mesh || !root || !polygon)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  SliceStart(s, mesh, root, polygon, (int32_t)ownAxis);
  PVEDIT_METHOD_END(0)
}

KxResult SliceKnifeByLineMethod(XObject self, const Vector *a, const Vector *b) {
  PolySlice *s = SliceFromExport(self);
  if (!s || !a || !b)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  SliceKnifeByLine(s, a, b);
  PVEDIT_METHOD_END(0)
}

KxResult SliceDoneMethod(XObject self) {
  PolySlice *s = SliceFromExport(self);
  if (!s)
    return (KxResult)0x80000000u;
  PVEDIT_METHOD_BEGIN()
  uint32_t cuts = SliceDone(s);
  PVEDIT_METHOD_END((KxResult)cuts)
}

void SliceReleaseLast(void *data, int32_t first) {
  if (!first)
    SliceDestroy((PolySlice *)data);
}

void SolidDrillReleaseLast(void *data, int32_t first) {
  if (!first)
    SolidDrillDestroy((SolidDrill *)data);
}

const GUID *Identifier(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover((KxResult)0x80000000u);
  return g;
}

void DefineType(const char *name, XCOMRefFunc ref, const char *iid, XCOMMethod *methods) {
  const GUID *g = Identifier(iid);
  if (!XCOMObjectDefined(name))
    XCOMDefineObject(name, ref);
  if (!XCOMInterfaceDefined(name, g))
    XCOMAddInterface(name, g, methods);
}

void StartFailedArm(void) { gPV.starts = 0; }

}  // namespace

extern "C" {

/* PVEditFreezeRecords: the list of kept freeze records. */
EList *PVEditFreezeRecords(void) {
  if (!gPV.freezeRecords.tailPred)
    NewList(&gPV.freezeRecords);
  return &gPV.freezeRecords;
}

/* PVEditStartup: counted start of the unit; 1.  See the header. */
int32_t PVEditStartup(void) {
  if (gPV.starts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, StartFailedArm);
  CkptStartUnit(PVMathStartup, PVMathShutdown);
  NewList(&gPV.freezeRecords);
  IKxSolidDrillClearFunc clear = DrillClear;
  IKxSolidDrillAddMeshFunc addMesh = DrillAddMesh;
  IKxSolidDrillExecuteFunc execute = DrillExecute;
  gPV.drillMethods[IKxSolidDrillClear] = (XCOMMethod)clear;
  gPV.drillMethods[IKxSolidDrillAddMesh] = (XCOMMethod)addMesh;
  gPV.drillMethods[IKxSolidDrillExecute] = (XCOMMethod)execute;
  DefineType(PVEDIT_DRILL_TYPE, SolidDrillReleaseLast, kDrillIID, gPV.drillMethods);
  IKxPolygonSliceSetAxisFunc setAxis = SliceSetAxisMethod;
  IKxPolygonSliceSetAxisVectorFunc setAxisVector = SliceSetAxisVector;
  IKxPolygonSliceStartFunc start = SliceStartMethod;
  IKxPolygonSliceKnifeByLineFunc knife = SliceKnifeByLineMethod;
  IKxPolygonSliceDoneFunc done = SliceDoneMethod;
  gPV.sliceMethods[IKxPolygonSliceSetAxis] = (XCOMMethod)setAxis;
  gPV.sliceMethods[IKxPolygonSliceSetAxisVector] = (XCOMMethod)setAxisVector;
  gPV.sliceMethods[IKxPolygonSliceStart] = (XCOMMethod)start;
  gPV.sliceMethods[IKxPolygonSliceKnifeByLine] = (XCOMMethod)knife;
  gPV.sliceMethods[IKxPolygonSliceDone] = (XCOMMethod)done;
  DefineType(PVEDIT_SLICE_TYPE, SliceReleaseLast, kSliceIID, gPV.sliceMethods);
  CkptEnd();
  return 1;
}

/* PVEditShutdown: counted stop; the last stops the meta-data server.  At 0 nothing changes. */
void PVEditShutdown(void) {
  if (gPV.starts <= 0)
    return;
  if (--gPV.starts == 0)
    PVMathShutdown();
}

/* SliceCreate: a new slice, or null; see the header. */
PolySlice *SliceCreate(void) {
  PolySlice *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolySlice *s = (PolySlice *)StdAlloc(sizeof(PolySlice));
  CkptArm1(0, FreeSliceRecordArm, s);
  s->edit = PolEditCreate();
  if (!s->edit)
    CkptRecover((KxResult)0x80000002u);
  CkptArm1(0, DestroyEditArm, s->edit);
  EdgeInitList(&s->outline);
  EdgeInitList(&s->newEdges);
  OrdInit(&s->innerVertices);
  AxisTestSet(&s->axis, 1);
  made = s;
  CkptEnd();
  return made;
}

/* SliceToExport: takes a slice; its "polygonSlice" object (one reference), or null. */
XObject SliceToExport(PolySlice *slice) {
  return slice ? XObjectAllocate(PVEDIT_SLICE_TYPE, slice, NULL) : NULL;
}

/* SliceFromExport: takes an interface; the slice of a "polygonSlice" object, else null. */
PolySlice *SliceFromExport(XObject object) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, PVEDIT_SLICE_TYPE))
    return NULL;
  return (PolySlice *)((XCOMInstance *)object->instance)->data;
}

/* SliceDestroy: takes a slice or null; frees it and all it owns. */
void SliceDestroy(PolySlice *s) {
  if (!s)
    return;
  PolEditDestroy(s->edit);
  SliceFreeOutline(s);
  EdgeFreeList(&s->newEdges);
  SliceFreeInner(s);
  OrdFree(&s->innerVertices);
  if (s->cutVertices)
    FreeHeap(s->cutVertices, s->cutCapacity * sizeof(Vertex *));
  if (s->cornerScratch)
    FreeHeap(s->cornerScratch, s->cornerCapacity * sizeof(uint64_t));
  FreeHeap(s, sizeof(PolySlice));
}

/* SolidDrillToExport: takes a drill; its "solidDrill" object (one reference), or null. */
XObject SolidDrillToExport(SolidDrill *drill) {
  return drill ? XObjectAllocate(PVEDIT_DRILL_TYPE, drill, NULL) : NULL;
}

/* SolidDrillFromExport: takes an interface; the drill of a "solidDrill" object, else null. */
SolidDrill *SolidDrillFromExport(XObject object) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, PVEDIT_DRILL_TYPE))
    return NULL;
  return (SolidDrill *)((XCOMInstance *)object->instance)->data;
}

/* SolidDrillCreate: a new drill with no operands, or null; see the header. */
SolidDrill *SolidDrillCreate(void) {
  SolidDrill *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SolidDrill *d = (SolidDrill *)StdAlloc(sizeof(SolidDrill));
  OrdInit(&d->operands);
  made = d;
  CkptEnd();
  return made;
}

/* SolidDrillDestroy: frees the drill, its operands and their transform copies (null: nothing). */
void SolidDrillDestroy(SolidDrill *d) {
  if (!d)
    return;
  SolidDrillClear(d);
  OrdFree(&d->operands);
  FreeHeap(d, sizeof *d);
}

}  // extern "C"
