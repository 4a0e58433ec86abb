/*
** The mesh plug-in interfaces' test module: C against the public headers.
** "meshplug.fake" offers IKxMesh3 and IKxPolygon2 and records the calls it
** gets; the module calls it through the older interfaces the translators
** present.  Its listeners are a system-made IKxMeshListener object and a
** foreign IKxMeshListener1 object.
*/
#include <string.h>

#include <brevik/guid.h>

#include "meshplugin.h"

static MeshPlugCall *gOut;
static int32_t gCapacity, gCount;

static MeshPlugCall *Rec(int32_t slot) {
  static MeshPlugCall spare;
  MeshPlugCall *c = gCount < gCapacity ? &gOut[gCount] : &spare;
  gCount++;
  memset(c, 0, sizeof *c);
  c->slot = slot;
  return c;
}

/* ---- The recording object: the methods the older interfaces reach ---- */

static KxResult PointCount(XObject self, int32_t *count) {
  (void)self;
  Rec(IKXMESH3_SLOT_PointCount)->ints[0] = (int64_t)(intptr_t)count;
  *count = 17;
  return 0;
}
static KxResult SetMultiresCurrentLevel(XObject self, int32_t level) {
  (void)self;
  Rec(IKXMESH3_SLOT_SetMultiresCurrentLevel)->ints[0] = level;
  return 0;
}
static KxResult SetDispLayerOpacity(XObject self, int32_t index, double opacity) {
  (void)self;
  MeshPlugCall *c = Rec(IKXMESH3_SLOT_SetDispLayerOpacity);
  c->ints[0] = index;
  c->doubles[0] = opacity;
  return 0;
}
static KxResult BatchBegin(XObject self) {
  (void)self;
  Rec(IKXMESH3_SLOT_BatchBegin);
  return 0;
}
static KxResult BatchEnd(XObject self) {
  (void)self;
  Rec(IKXMESH3_SLOT_BatchEnd);
  return 0;
}
static KxResult Merge(XObject self, XObject other, uint32_t mode) {
  (void)self;
  MeshPlugCall *c = Rec(IKXMESH3_SLOT_Merge);
  c->ints[0] = (int64_t)(intptr_t)other;
  c->ints[1] = mode;
  return 0;
}
static KxResult Clear(XObject self) {
  (void)self;
  Rec(IKXMESH3_SLOT_Clear);
  return 5;
}
static KxResult EffectiveMapValue(XObject self, KxMapID map, KxPointID point, float *values) {
  (void)self;
  MeshPlugCall *c = Rec(IKXPOLYGON2_SLOT_EffectiveMapValue);
  c->ints[0] = (int64_t)(intptr_t)map;
  c->ints[1] = (int64_t)(intptr_t)point;
  c->ints[2] = (int64_t)(intptr_t)values;
  return 1;
}
static KxResult New(XObject self, uint32_t type, const KxPointID *points, int32_t count,
                    int32_t reversed, KxPolyID *polygon) {
  (void)self;
  MeshPlugCall *c = Rec(IKXPOLYGON2_SLOT_New);
  c->ints[0] = type;
  c->ints[1] = (int64_t)(intptr_t)points;
  c->ints[2] = count;
  c->ints[3] = reversed;
  *polygon = (KxPolyID)(intptr_t)0x5150;
  return 0;
}
static KxResult PickNearest(XObject self, double maxDistance, const double *position, double *hit,
                            double *normal, double *distance) {
  (void)self;
  (void)hit;
  (void)normal;
  MeshPlugCall *c = Rec(IKXPOLYGON2_SLOT_PickNearest);
  c->doubles[0] = maxDistance;
  c->doubles[1] = position[2];
  c->ints[0] = (int64_t)(intptr_t)distance;
  return 0;
}
static KxResult VisitAlongLine(XObject self, uint32_t mode, XObject visitor, const double *origin,
                               const double *direction) {
  (void)self;
  MeshPlugCall *c = Rec(IKXPOLYGON2_SLOT_VisitAlongLine);
  c->ints[0] = mode;
  c->ints[1] = (int64_t)(intptr_t)visitor;
  c->doubles[0] = origin[0];
  c->doubles[1] = direction[1];
  return 0;
}

static XCOMMethod gMesh3[IKXMESH3_SLOTS], gPolygon2[IKXPOLYGON2_SLOTS];

/* ---- Listeners ---- */

typedef struct Counts {
  int32_t *destroys, *changes;
  uint32_t *mask;
} Counts;

static KxResult NewDestroy(XObject self) {
  Counts *c = (Counts *)((XCOMInstance *)self->instance)->data;
  (*c->destroys)++;
  return 0;
}
static KxResult NewChanges(XObject self, uint32_t mask) {
  Counts *c = (Counts *)((XCOMInstance *)self->instance)->data;
  (*c->changes)++;
  *c->mask = mask;
  return 0;
}
static XCOMMethod gListener[MESHLISTENER_SLOTS];

/* The foreign older listener: one static object, its count kept in the pair's second word. */
static int32_t gOlderRefs;
static XCOMMethod gOlderMethods[MESHLISTENER1_SLOTS];
static XObjectPair gOlder = {gOlderMethods, NULL};

static KxResult OlderQuery(XObject self, const GUID *iid, XObject *out) {
  if (iid && GUIDCompare(iid, GUIDLookup(MESHLISTENER1_IID_TEXT)) == 0) {
    gOlderRefs++;
    *out = self;
    return 0;
  }
  *out = NULL;
  return (KxResult)0x80000004u;
}
static int32_t OlderAddRef(XObject self) {
  (void)self;
  return ++gOlderRefs;
}
static int32_t OlderRelease(XObject self) {
  (void)self;
  return --gOlderRefs;
}
static KxResult OlderDestroy(XObject self) {
  (*(int32_t *)self->instance)++;
  return 0;
}

int32_t MeshPlugRegister(void) {
  gMesh3[IKXMESH3_SLOT_PointCount] = (XCOMMethod)PointCount;
  gMesh3[IKXMESH3_SLOT_SetMultiresCurrentLevel] = (XCOMMethod)SetMultiresCurrentLevel;
  gMesh3[IKXMESH3_SLOT_SetDispLayerOpacity] = (XCOMMethod)SetDispLayerOpacity;
  gMesh3[IKXMESH3_SLOT_BatchBegin] = (XCOMMethod)BatchBegin;
  gMesh3[IKXMESH3_SLOT_BatchEnd] = (XCOMMethod)BatchEnd;
  gMesh3[IKXMESH3_SLOT_Merge] = (XCOMMethod)Merge;
  gMesh3[IKXMESH3_SLOT_Clear] = (XCOMMethod)Clear;
  gPolygon2[IKXPOLYGON2_SLOT_EffectiveMapValue] = (XCOMMethod)EffectiveMapValue;
  gPolygon2[IKXPOLYGON2_SLOT_New] = (XCOMMethod)New;
  gPolygon2[IKXPOLYGON2_SLOT_PickNearest] = (XCOMMethod)PickNearest;
  gPolygon2[IKXPOLYGON2_SLOT_VisitAlongLine] = (XCOMMethod)VisitAlongLine;
  gListener[MESHLISTENER_SLOT_Destroy] = (XCOMMethod)NewDestroy;
  gListener[MESHLISTENER_SLOT_Changes] = (XCOMMethod)NewChanges;
  gOlderMethods[XCOM_SLOT_QUERY] = (XCOMMethod)OlderQuery;
  gOlderMethods[XCOM_SLOT_ADDREF] = (XCOMMethod)OlderAddRef;
  gOlderMethods[XCOM_SLOT_RELEASE] = (XCOMMethod)OlderRelease;
  gOlderMethods[MESHLISTENER1_SLOT_Destroy] = (XCOMMethod)OlderDestroy;
  if (XCOMObjectDefined("meshplug.fake"))
    return 1;
  XCOMDefineObject("meshplug.fake", NULL);
  XCOMAddInterface("meshplug.fake", GUIDLookup("mesh3"), gMesh3);
  XCOMAddInterface("meshplug.fake", GUIDLookup("polygon2"), gPolygon2);
  XCOMDefineObject("meshplug.listener", NULL);
  XCOMSetPacket("meshplug.listener", sizeof(Counts), NULL, NULL);
  XCOMAddInterface("meshplug.listener", GUIDLookup(MESHLISTENER_IID_TEXT), gListener);
  return 1;
}

static void Release(XObject o) {
  if (o)
    XCOM_METHOD(o, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(o);
}

/*
** The calls, in order: IKxMesh2 point count (slot 3), display layer
** opacity (37, index 7 and 0.625), batch end (39), merge (40, no mode),
** clear (41); IKxMesh1 current multiresolution level (28, 5), batch begin
** and end (29, 30); IKxPolygon1 effective map value (18), new (19), pick
** nearest (32, 0.375 and a position whose z is -2.5), visit along a line
** (44, mode 0x10002, origin x 1.25, direction y -0.5).
*/
int32_t MeshPlugCallOlder(MeshPlugCall *out, int32_t capacity) {
  gOut = out, gCapacity = capacity, gCount = 0;
  XObject fake = XObjectAllocate("meshplug.fake", NULL, GUIDLookup("mesh3"));
  XObject m2 = XObjectQuery(fake, GUIDLookup("mesh2"));
  XObject m1 = XObjectQuery(fake, GUIDLookup("mesh"));
  XObject p1 = XObjectQuery(fake, GUIDLookup("polygon"));
  int32_t missing = !m2 + !m1 + !p1;
  if (missing) {
    Release(m2), Release(m1), Release(p1), Release(fake);
    return -missing;
  }
  int32_t count = 0;
  XCOM_METHOD(m2, IKXMESH2_SLOT_PointCount, IKxMesh2_PointCountFunc)(m2, &count);
  XCOM_METHOD(m2, IKXMESH2_SLOT_SetDispLayerOpacity, IKxMesh2_SetDispLayerOpacityFunc)(m2, 7, 0.625);
  XCOM_METHOD(m2, IKXMESH2_SLOT_BatchEnd, IKxMesh2_BatchEndFunc)(m2);
  XCOM_METHOD(m2, IKXMESH2_SLOT_Merge, IKxMesh2_MergeFunc)(m2, fake);
  KxResult cleared = XCOM_METHOD(m2, IKXMESH2_SLOT_Clear, IKxMesh2_ClearFunc)(m2);
  XCOM_METHOD(m1, IKXMESH1_SLOT_SetMultiresCurrentLevel, IKxMesh1_SetMultiresCurrentLevelFunc)(m1, 5);
  XCOM_METHOD(m1, IKXMESH1_SLOT_BatchBegin, IKxMesh1_BatchBeginFunc)(m1);
  XCOM_METHOD(m1, IKXMESH1_SLOT_BatchEnd, IKxMesh1_BatchEndFunc)(m1);
  float values[4];
  KxResult mapped = XCOM_METHOD(p1, IKXPOLYGON1_SLOT_EffectiveMapValue,
                                IKxPolygon1_EffectiveMapValueFunc)(
      p1, (KxMapID)(intptr_t)0x11, (KxPointID)(intptr_t)0x22, values);
  KxPointID points[3] = {0};
  KxPolyID made = NULL;
  XCOM_METHOD(p1, IKXPOLYGON1_SLOT_New, IKxPolygon1_NewFunc)(p1, 0x46414345u, points, 3, 1, &made);
  double position[3] = {0, 0, -2.5}, hit[3], normal[3], distance;
  XCOM_METHOD(p1, IKXPOLYGON1_SLOT_PickNearest, IKxPolygon1_PickNearestFunc)(p1, 0.375, position, hit,
                                                                           normal, &distance);
  double origin[3] = {1.25, 0, 0}, direction[3] = {0, -0.5, 0};
  XCOM_METHOD(p1, IKXPOLYGON1_SLOT_VisitAlongLine, IKxPolygon1_VisitAlongLineFunc)(p1, 0x10002u, fake,
                                                                                 origin, direction);
  /* Results come back unchanged: the count, the clear's 5, the map's 1, the polygon. */
  if (gCount < capacity) {
    MeshPlugCall *r = &out[gCount];
    memset(r, 0, sizeof *r);
    r->slot = -1;
    r->ints[0] = count, r->ints[1] = cleared, r->ints[2] = mapped, r->ints[3] = (int64_t)(intptr_t)made;
  }
  int32_t n = gCount + 1;
  /* The addresses the calls passed, for the caller to compare. */
  if (n < capacity) {
    MeshPlugCall *r = &out[n];
    memset(r, 0, sizeof *r);
    r->slot = -2;
    r->ints[0] = (int64_t)(intptr_t)fake, r->ints[1] = (int64_t)(intptr_t)values;
    r->ints[2] = (int64_t)(intptr_t)points, r->ints[3] = (int64_t)(intptr_t)&distance;
  }
  n++;
  Release(m2), Release(m1), Release(p1), Release(fake);
  return n;
}

XObject MeshPlugOlderListener(int32_t *destroys) {
  gOlder.instance = destroys;
  gOlderRefs++;
  return &gOlder;
}

XObject MeshPlugListener(int32_t *destroys, int32_t *changes, uint32_t *mask) {
  Counts c = {destroys, changes, mask};
  return XObjectAllocate("meshplug.listener", &c, GUIDLookup(MESHLISTENER_IID_TEXT));
}
