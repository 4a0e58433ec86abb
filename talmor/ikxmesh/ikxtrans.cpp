/*
** The translators of the mesh plug-in interfaces.  Each forwarder fetches
** the wrapped interface (XTransOther) and calls the method of the same name
** there through its typed prototype, so every argument travels as its own
** type (doubles in their registers).
**
**   IKxMesh2 on IKxMesh3 (kind 2): the same slots; the merge without a mode
**     passes 0x3FF07F.
**   IKxMesh1 on IKxMesh3 (kind 2): slots 3 to 28, then the batch pair at 29, 30.
**   IKxPolygon1 on IKxPolygon2 (kind 2): slots 3 to 18, then 19 to 44 reach 20 to 45.
**   IKxMeshListener on IKxMeshListener1 (kind 1): destroy; changes do nothing.
**   IKxMeshOperation2 on IKxMeshOperation1 (kind 1): 3 to 7; 8 and 9 not implemented.
**   IKxMeshFilter on IKxMeshFilter1 (kind 1): the extra argument of 4 is dropped.
**   IKxMeshFilter1 on IKxMeshFilter (kind 2): 4 passes an extra argument 0.
*/
#include "ikxmesh/ikxmeshint.h"

namespace {

#define FWD_MESH3(s, n, R, p, a)                                                               \
  R FwdMesh3_##n p {                                                                          \
    self = XTransOther(self);                                                                 \
    return XCOM_METHOD(self, IKXMESH3_SLOT_##n, IKxMesh3_##n##Func) a;                        \
  }
#define FWD_POLYGON2(s, n, R, p, a)                                                            \
  R FwdPolygon2_##n p {                                                                       \
    self = XTransOther(self);                                                                 \
    return XCOM_METHOD(self, IKXPOLYGON2_SLOT_##n, IKxPolygon2_##n##Func) a;                  \
  }
#define FWD_OPERATION1(s, n, R, p, a)                                                          \
  R FwdOperation1_##n p {                                                                     \
    self = XTransOther(self);                                                                 \
    return XCOM_METHOD(self, IKXMESHOPERATION1_SLOT_##n, IKxMeshOperation1_##n##Func) a;      \
  }

IKXMESH_METHODS_COMMON(FWD_MESH3)
IKXMESH_METHODS_LAYERS(FWD_MESH3)
IKXMESH_METHODS_BATCH(FWD_MESH3, 38)
IKXMESH_METHODS_CLEAR(FWD_MESH3)
IKXPOLYGON_METHODS_HEAD(FWD_POLYGON2)
IKXPOLYGON_METHODS_BODY(FWD_POLYGON2)
IKXMESHOPERATION1_METHODS(FWD_OPERATION1)

KxResult FwdMesh3_Merge(XObject self, XObject other) {
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESH3_SLOT_Merge, IKxMesh3_MergeFunc)(self, other, IKXMESH2_MERGE_MODE);
}

KxResult ListenerDestroy(XObject self) {
  self = XTransOther(self);
  return XCOM_METHOD(self, MESHLISTENER1_SLOT_Destroy, IKxMeshListener1_DestroyFunc)(self);
}

KxResult ListenerChanges(XObject self, uint32_t mask) {
  (void)self;
  (void)mask;
  return IKXM_OK;
}

KxResult NotImplemented(XObject self) {
  (void)self;
  return IKXM_E_NOTIMPL;
}

uint32_t FilterKind(XObject self) {
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESHFILTER1_SLOT_Kind, IKxMeshFilter1_KindFunc)(self);
}

KxResult FilterEvaluate(XObject self, void *mesh, int32_t extra) {
  (void)extra;
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESHFILTER1_SLOT_Evaluate, IKxMeshFilter1_EvaluateFunc)(self, mesh);
}

KxResult FilterOther(XObject self, void *p) {
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESHFILTER1_SLOT_Other, IKxMeshFilter1_OtherFunc)(self, p);
}

uint32_t Filter1Kind(XObject self) {
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESHFILTER_SLOT_Kind, IKxMeshFilter_KindFunc)(self);
}

KxResult Filter1Evaluate(XObject self, void *mesh) {
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESHFILTER_SLOT_Evaluate, IKxMeshFilter_EvaluateFunc)(self, mesh, 0);
}

KxResult Filter1Other(XObject self, void *p) {
  self = XTransOther(self);
  return XCOM_METHOD(self, IKXMESHFILTER_SLOT_Other, IKxMeshFilter_OtherFunc)(self, p);
}

XCOMMethod gMesh2[IKXMESH2_SLOTS], gMesh1[IKXMESH1_SLOTS], gPolygon1[IKXPOLYGON1_SLOTS];
XCOMMethod gListener[MESHLISTENER_SLOTS], gOperation2[IKXMESHOPERATION2_SLOTS];
XCOMMethod gFilter[IKXMESHFILTER_SLOTS], gFilter1[IKXMESHFILTER1_SLOTS];

/* Table fillers: the presented slot gets the forwarder of the method's name. */
#define PUT_MESH2(s, n, R, p, a) gMesh2[s] = (XCOMMethod)FwdMesh3_##n;
#define PUT_MESH1(s, n, R, p, a) gMesh1[s] = (XCOMMethod)FwdMesh3_##n;
#define PUT_POLYGON1(s, n, R, p, a) gPolygon1[(s) > 18 ? (s) - 1 : (s)] = (XCOMMethod)FwdPolygon2_##n;
#define PUT_OPERATION2(s, n, R, p, a) gOperation2[s] = (XCOMMethod)FwdOperation1_##n;

void FillTables(void) {
  IKXMESH2_METHODS(PUT_MESH2)
  IKXMESH1_METHODS(PUT_MESH1)
  IKXPOLYGON1_METHODS(PUT_POLYGON1)
  IKXMESHOPERATION1_METHODS(PUT_OPERATION2)
  gOperation2[IKXMESHOPERATION2_SLOT_Op8] = (XCOMMethod)NotImplemented;
  gOperation2[IKXMESHOPERATION2_SLOT_Op9] = (XCOMMethod)NotImplemented;
  gListener[MESHLISTENER_SLOT_Destroy] = (XCOMMethod)ListenerDestroy;
  gListener[MESHLISTENER_SLOT_Changes] = (XCOMMethod)ListenerChanges;
  gFilter[IKXMESHFILTER_SLOT_Kind] = (XCOMMethod)FilterKind;
  gFilter[IKXMESHFILTER_SLOT_Evaluate] = (XCOMMethod)FilterEvaluate;
  gFilter[IKXMESHFILTER_SLOT_Other] = (XCOMMethod)FilterOther;
  gFilter1[IKXMESHFILTER1_SLOT_Kind] = (XCOMMethod)Filter1Kind;
  gFilter1[IKXMESHFILTER1_SLOT_Evaluate] = (XCOMMethod)Filter1Evaluate;
  gFilter1[IKXMESHFILTER1_SLOT_Other] = (XCOMMethod)Filter1Other;
}

}  // namespace

void IKxMesh_DefineTranslators(void) {
  const IKxMeshIIDs &g = gIKxMeshIIDs;
  FillTables();
  XCOMAddTranslator(g.mesh2, g.mesh3, gMesh2, XCOM_TRANS_EXPORT);
  XCOMAddTranslator(g.mesh1, g.mesh3, gMesh1, XCOM_TRANS_EXPORT);
  XCOMAddTranslator(g.polygon1, g.polygon2, gPolygon1, XCOM_TRANS_EXPORT);
  XCOMAddTranslator(g.listener1, g.listener, gListener, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(g.operation1, g.operation2, gOperation2, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(g.filter1, g.filter, gFilter, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(g.filter1, g.filter, gFilter1, XCOM_TRANS_EXPORT);
}
