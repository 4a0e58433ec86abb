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

/* Checks the mesh interfaces in three ways. MeshPlugCallOlder drives a fake mesh through older
   interfaces while the fake's methods log what reaches them through Rec; the listener makers hand
   out objects that count notifications into the caller's variables; MeshPlugWalk turns a mesh into
   a flat list of numbers. MeshPlugRegister has to run before the fake or either listener is used.
   The log lives in file-wide variables that MeshPlugCallOlder sets anew, so only one such run can
   be under way at a time. */
static MeshPlugCall *gOut;
/* gCount goes on rising past gCapacity, so it tells how many calls arrived and not how many were
   stored. */
static int32_t gCapacity, gCount;

/* Always gives a record that can be written. With capacity 2, the third call lands in spare and is
   lost, yet gCount becomes 3. */
static MeshPlugCall *Rec(int32_t slot) {
  static MeshPlugCall spare;
  MeshPlugCall *c = gCount < gCapacity ? &gOut[gCount] : &spare;
  gCount++;
  /* Fields that a method does not fill read as zero, whatever the caller's array held before. */
  memset(c, 0, sizeof *c);
  c->slot = slot;
  return c;
}

/* ---- The recording object: the methods the older interfaces reach ---- */

static KxResult PointCount(XObject self, int32_t *count) {
  (void)self;
  /* Addresses are logged as 64-bit integers, so a pointer cut to 32 bits on the way would show. */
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
/* The older merge has no mode argument, so the logged mode is the one the translator supplied. */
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
  /* A success code other than 0, so that a translator answering 0 by itself is told apart from one
     that passes the code on. */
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
/* Logs one component of position, which shows that the array arrived and that maxDistance was not
   mixed up with it. The output arrays are left unwritten. */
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

/* Static storage starts as null, and MeshPlugRegister fills only the slots the older calls should
   reach. */
static XCOMMethod gMesh3[IKXMESH3_SLOTS], gPolygon2[IKXPOLYGON2_SLOTS];

/* ---- Listeners ---- */

typedef struct Counts {
  /* Pointers to the caller's counters, which must stay valid for as long as the listener can be
     notified. */
  int32_t *destroys, *changes;
  uint32_t *mask;
} Counts;

static KxResult NewDestroy(XObject self) {
  Counts *c = (Counts *)((XCOMInstance *)self->instance)->data;
  (*c->destroys)++;
  return 0;
}
/* Calls add up, but the mask is overwritten, so only the latest one can be read afterwards. */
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
/* The second word holds the caller's destroy counter, put there by MeshPlugOlderListener;
   references are counted apart, in gOlderRefs. */
static XObjectPair gOlder = {gOlderMethods, NULL};

/* Answers for its own older interface alone. Any other request gets a null pointer and a failure
   code, so users of the newer listener need a translator. A successful answer adds a reference. */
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
/* Reaching zero frees nothing, because the object is static. */
static int32_t OlderRelease(XObject self) {
  (void)self;
  return --gOlderRefs;
}
static KxResult OlderDestroy(XObject self) {
  (*(int32_t *)self->instance)++;
  return 0;
}

/* Can be called again: the tables are refilled with the same entries, and the early return keeps
   the object classes from being defined twice. */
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
  /* Only the newest mesh and polygon interfaces are added. The older ones that MeshPlugCallOlder
     asks for therefore have to come from the translators. */
  XCOMAddInterface("meshplug.fake", GUIDLookup("mesh3"), gMesh3);
  XCOMAddInterface("meshplug.fake", GUIDLookup("polygon2"), gPolygon2);
  XCOMDefineObject("meshplug.listener", NULL);
  /* The size must match the Counts that MeshPlugListener passes in and the listener methods read
     back. */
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
  /* Each absent interface adds one, so a missing mesh2 and polygon return -2. Negative results are
     thus kept apart from the record count. */
  int32_t missing = !m2 + !m1 + !p1;
  if (missing) {
    Release(m2), Release(m1), Release(p1), Release(fake);
    return -missing;
  }
  int32_t count = 0;
  XCOM_METHOD(m2, IKXMESH2_SLOT_PointCount, IKxMesh2_PointCountFunc)(m2, &count);
  XCOM_METHOD(m2, IKXMESH2_SLOT_SetDispLayerOpacity, IKxMesh2_SetDispLayerOpacityFunc)(m2, 7, 0.625);
  XCOM_METHOD(m2, IKXMESH2_SLOT_BatchEnd, IKxMesh2_BatchEndFunc)(m2);
  /* The fake is its own merge partner; its address is written to the last record to compare with
     the logged one. */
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
  /* The numbers used in these calls, such as 0.375 and -2.5, are exact in binary, so they can be
     compared for equality after the trip. */
  double position[3] = {0, 0, -2.5}, hit[3], normal[3], distance;
  XCOM_METHOD(p1, IKXPOLYGON1_SLOT_PickNearest, IKxPolygon1_PickNearestFunc)(p1, 0.375, position, hit,
                                                                           normal, &distance);
  double origin[3] = {1.25, 0, 0}, direction[3] = {0, -0.5, 0};
  XCOM_METHOD(p1, IKXPOLYGON1_SLOT_VisitAlongLine, IKxPolygon1_VisitAlongLineFunc)(p1, 0x10002u, fake,
                                                                                 origin, direction);
  /* Results come back unchanged: the count, the clear's 5, the map's 1, the polygon. */
  if (gCount < capacity) {
    /* This record follows the logged calls. If each of the twelve calls is forwarded once, it is
       out[12], the addresses are in out[13] and the function returns 14. */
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
    /* Negative slot values mark the two closing records, as no table slot has such a number. */
    r->slot = -2;
    r->ints[0] = (int64_t)(intptr_t)fake, r->ints[1] = (int64_t)(intptr_t)values;
    /* These are addresses of locals, good only for comparison once the function has returned. */
    r->ints[2] = (int64_t)(intptr_t)points, r->ints[3] = (int64_t)(intptr_t)&distance;
  }
  n++;
  Release(m2), Release(m1), Release(p1), Release(fake);
  /* The total includes records that did not fit, so a result above capacity means that the array
     was too short. */
  return n;
}

/* There is one such object for the whole program: a second call redirects its notifications to the
   new counter. Each call gives the caller one more reference. */
XObject MeshPlugOlderListener(int32_t *destroys) {
  gOlder.instance = destroys;
  gOlderRefs++;
  return &gOlder;
}

XObject MeshPlugListener(int32_t *destroys, int32_t *changes, uint32_t *mask) {
  Counts c = {destroys, changes, mask};
  return XObjectAllocate("meshplug.listener", &c, GUIDLookup(MESHLISTENER_IID_TEXT));
}

/* ---- A walk through the accessors ---- */

/* A four-character code as the mesh interfaces take it. */
#define CODE4(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

/* Joins a plain function and its context, so that one visitor class can serve every enumeration in
   the walk. */
typedef struct Step {
  int32_t (*fn)(void *ctx);
  void *ctx;
} Step;

static KxResult StepEvaluate(XObject self) {
  Step *s = (Step *)((XCOMInstance *)self->instance)->data;
  /* A nonzero return becomes a general failure code. MeshPlugWalk recognises that code and
     replaces it with the one kept in failed. */
  return s->fn(s->ctx) ? (KxResult)0x80004005u : 0;
}

static XObject StepVisitor(int32_t (*fn)(void *), void *ctx) {
  /* Static because the registered class goes on using the table after this function returns. Later
     calls skip the definition and only allocate a visitor with its own Step. */
  static XCOMMethod methods[4];
  if (!XCOMObjectDefined("meshplug.step")) {
    methods[3] = (XCOMMethod)StepEvaluate;
    XCOMDefineObject("meshplug.step", NULL);
    XCOMSetPacket("meshplug.step", sizeof(Step), NULL, NULL);
    XCOMAddInterface("meshplug.step", GUIDLookup(IKXVISITOR_IID_TEXT), methods);
  }
  Step s = {fn, ctx};
  return XObjectAllocate("meshplug.step", &s, GUIDLookup(IKXVISITOR_IID_TEXT));
}

/* State shared by all visitors of one walk: the output, the accessors they read through and the
   first UV map found. */
typedef struct WalkOut {
  double *out;
  int32_t capacity, count;
  XObject points, polygons, tags, edges, maps;
  KxMapID uv;
  int32_t maps_seen, edges_seen;
  KxResult failed;
} WalkOut;

/* Counts even what it cannot store: 25 numbers with capacity 10 fill ten places and leave count at
   25. */
static void Put(WalkOut *w, double v) {
  if (w->count < w->capacity)
    w->out[w->count] = v;
  w->count++;
}

/* Records the code and returns 1 from the enclosing function, so it fits only functions where a
   nonzero return means stop. The cast makes codes with the top bit set negative. */
#define CALL(w, expr)                 \
  do {                                \
    KxResult r_ = (expr);             \
    if ((int32_t)r_ < 0) {            \
      (w)->failed = r_;               \
      return 1;                       \
    }                                 \
  } while (0)

/* Builds slot and prototype from one name: Position gives IKXPOINT_SLOT_Position and
   IKxPoint_PositionFunc, so the two cannot drift apart. */
#define PTM(o, n) XCOM_METHOD(o, IKXPOINT_SLOT_##n, IKxPoint_##n##Func)
#define PLM(o, n) XCOM_METHOD(o, IKXPOLYGON2_SLOT_##n, IKxPolygon2_##n##Func)

/* Names no point: the enumeration runs on this same accessor, which stands on the point being
   visited. */
static int32_t WalkPoint(void *ctx) {
  WalkOut *w = (WalkOut *)ctx;
  float p[3];
  CALL(w, PTM(w->points, Position)(w->points, p));
  Put(w, p[0]), Put(w, p[1]), Put(w, p[2]);
  return 0;
}

static int32_t WalkTag(WalkOut *w, uint32_t type) {
  const char *text = NULL;
  KxResult r = XCOM_METHOD(w->tags, IKXTAGS_SLOT_TagGet, IKxTags_TagGetFunc)(w->tags, type, &text);
  /* Tested ahead of CALL, since this code is negative and would end the walk. The -1 differs from
     the 0 that an empty text gives. */
  if (r == (KxResult)0x80000017u || !text) {
    Put(w, -1);
    return 0;
  }
  CALL(w, r);
  /* The length comes first so that a reader knows where the text ends: "Oak" becomes 3, 79, 97,
     107. */
  Put(w, (double)strlen(text));
  /* Going through unsigned char keeps bytes above 127 positive, so 0xE9 is written as 233. */
  for (const char *c = text; *c; c++)
    Put(w, (double)(unsigned char)*c);
  return 0;
}

static int32_t WalkPolygon(void *ctx) {
  WalkOut *w = (WalkOut *)ctx;
  int32_t n = 0;
  CALL(w, PLM(w->polygons, VertexCount)(w->polygons, &n));
  Put(w, n);
  for (int32_t i = 0; i < n; i++) {
    KxPointID p = NULL;
    int32_t index = -1;
    CALL(w, PLM(w->polygons, VertexByIndex)(w->polygons, i, &p));
    /* Moves the shared point accessor, which does no harm because the point enumeration has ended
       before polygons are visited. */
    CALL(w, PTM(w->points, Select)(w->points, p));
    CALL(w, PTM(w->points, Index)(w->points, &index));
    Put(w, index);
  }
  if (WalkTag(w, CODE4('M', 'A', 'T', 'R')) || WalkTag(w, CODE4('P', 'A', 'R', 'T')))
    return 1;
  /* Runs only when a UV map was found. A triangle then adds six numbers, one pair for each corner
     in the order of the indices above. */
  for (int32_t i = 0; w->uv && i < n; i++) {
    KxPointID p = NULL;
    /* Preset so that a corner for which the map stores nothing, yet reports no failure, gives 0,
       0. */
    float uv[2] = {0, 0};
    CALL(w, PLM(w->polygons, VertexByIndex)(w->polygons, i, &p));
    CALL(w, PLM(w->polygons, EffectiveMapValue)(w->polygons, w->uv, p, uv));
    Put(w, uv[0]), Put(w, uv[1]);
  }
  return 0;
}

static int32_t WalkMap(void *ctx) {
  WalkOut *w = (WalkOut *)ctx;
  /* The first map visited wins; later ones only raise the count. */
  if (!w->uv)
    w->uv = XCOM_METHOD(w->maps, IKXMESHMAP_SLOT_Current, IKxMeshMap_CurrentFunc)(w->maps);
  w->maps_seen++;
  return 0;
}

static int32_t WalkEdge(void *ctx) {
  ((WalkOut *)ctx)->edges_seen++;
  return 0;
}

/* The mesh's count of one kind (a counting slot of IKxMesh3), as the next number. */
static KxResult PutCount(WalkOut *w, XObject mesh, int32_t slot) {
  int32_t n = 0;
  /* The point count prototype is used for the polygon slot too, so slot must be one with that same
     signature. */
  KxResult r = XCOM_METHOD(mesh, slot, IKxMesh3_PointCountFunc)(mesh, &n);
  Put(w, n);
  return r;
}

int32_t MeshPlugWalk(XObject mesh, double *out, int32_t capacity) {
  WalkOut w;
  /* Null accessors let the cleanup at done run from any step, however few were created. */
  memset(&w, 0, sizeof w);
  w.out = out, w.capacity = capacity;
  KxResult r = 0;
  XObject v = NULL;
/* Brings its own closing semicolon and jumps to done on a negative code, with r holding that code. */
#define STEP(expr)            \
  if ((int32_t)(r = (expr)) < 0) \
    goto done;
  STEP(XCOM_METHOD(mesh, IKXMESH3_SLOT_NewPointAccessor, IKxMesh3_NewPointAccessorFunc)(mesh, &w.points))
  STEP(XCOM_METHOD(mesh, IKXMESH3_SLOT_NewPolygonAccessor, IKxMesh3_NewPolygonAccessorFunc)(mesh, &w.polygons))
  STEP(XCOM_METHOD(mesh, IKXMESH3_SLOT_NewEdgeAccessor, IKxMesh3_NewEdgeAccessorFunc)(mesh, &w.edges))
  STEP(XCOM_METHOD(mesh, IKXMESH3_SLOT_NewMapAccessor, IKxMesh3_NewMapAccessorFunc)(mesh, &w.maps))
  w.tags = XObjectQuery(w.polygons, GUIDLookup(IKXMESHTAGS_IID_TEXT));
  if (!w.tags) {
    r = (KxResult)0x80000004u;
    goto done;
  }
  /* The UV maps first, so that the polygons can report their corners' UVs. */
  STEP(XCOM_METHOD(w.maps, IKXMESHMAP_SLOT_RestrictToType, IKxMeshMap_RestrictToTypeFunc)(
      w.maps, CODE4('T', 'X', 'U', 'V')))
  v = StepVisitor(WalkMap, &w);
  /* If this fails, v is still set and is released at done. After success it is released and
     cleared at once, so no visitor is released twice. */
  STEP(XCOM_METHOD(w.maps, IKXMESHMAP_SLOT_Enumerate, IKxMeshMap_EnumerateFunc)(w.maps, 0, v, NULL))
  Release(v), v = NULL;
  /* Each count goes out before its elements, so a reader knows how many entries follow. The map
     and edge totals come after the polygons. */
  STEP(PutCount(&w, mesh, IKXMESH3_SLOT_PointCount))
  v = StepVisitor(WalkPoint, &w);
  STEP(PTM(w.points, Enumerate)(w.points, 0, v, NULL))
  Release(v), v = NULL;
  STEP(PutCount(&w, mesh, IKXMESH3_SLOT_PolygonCount))
  v = StepVisitor(WalkPolygon, &w);
  STEP(PLM(w.polygons, Enumerate)(w.polygons, 0, v, NULL))
  Release(v), v = NULL;
  Put(&w, w.maps_seen);
  v = StepVisitor(WalkEdge, &w);
  STEP(XCOM_METHOD(w.edges, IKXEDGE_SLOT_Enumerate, IKxEdge_EnumerateFunc)(w.edges, 0, v))
  Put(&w, w.edges_seen);
done:
  /* The visitor's code says only that a step stopped; failed names the call that caused it. */
  if (r == (KxResult)0x80004005u && w.failed)
    r = w.failed;
  Release(v);
  Release(w.points), Release(w.polygons), Release(w.tags), Release(w.edges), Release(w.maps);
#undef STEP
  /* A negative value is a failure code, and anything else is the number of values produced, which
     may exceed capacity. */
  return (int32_t)r < 0 ? (int32_t)r : w.count;
}
