/*
** The mesh particle source: "mesh.particles", a Tableau surface that emits
** one particle per mesh vertex, per polygon, per isolated vertex or per
** quad of connected quad patches, with a position, a frame, an id and, for
** vertices, the size, dissolve and colour of the mesh's vertex maps.
*/
#include <math.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "talmor/pvmath.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "../mesh/meshint.h"
#include "psysint.h"

// Packs four characters into a map type code, the first in the top byte: 'X', 'F', 'R', 'M' gives
// 0x5846524D.
#define MCODE(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define QUAD_MARK 0x80u /* the polygon mark bit the quad walk sets (edit mode 0x800000 clears it) */

// These values index kNames, kFloats and MeshParticles.offset alike, so the three must keep one
// order. F_RGB has to stay last among the features: FeatureCount hides it by returning 5 in place
// of 6.
enum { F_POS, F_XFRM, F_ID, F_SIZE, F_DISSOLVE, F_RGB, F_COUNT };
static const char *const kNames[F_COUNT] = {"pos", "xfrm", "id", "size", "dissolve", "rgb"};
static const int32_t kFloats[F_COUNT] = {3, 9, 1, 1, 1, 3};

// The data record behind a "mesh.particles" object. It owns its attribute block and one reference
// to the stack, which Free gives back; the mesh and the vertex maps are borrowed and are not
// released here.
typedef struct MeshParticles {
  Mesh *mesh;
  VMap *xfrm, *norm, *size, *dissolve, *color;
  XObject attributes;
  EvalStack *stack; /* the evaluation stack the mesh came from, held while the object lives */
  // Indices into the attribute block. A negative one means the attribute was not added, and GetInt
  // then returns its fallback.
  int32_t aSeed, aUsePol, aUpAxis, aDeform, aSpacing;
  int32_t allowPolygons;
  /* sampling state */
  float *buffer;
  Vector up;
  Matrix base;
  float idOffset;
  uint32_t counter;
  // Where each feature goes in buffer, counted in floats; -1 when the receiver's vertex has no
  // such feature, which makes Put skip it.
  int32_t offset[F_COUNT];
  int32_t vertexSize;
  int32_t random;
  int32_t mode, deform;
  // Like buffer, set only while Sample runs; both are cleared on its way out, whether it succeeds
  // or fails.
  XObject soup;
} MeshParticles;

static double Dot(const Vector *a, const Vector *b) { return a->x * b->x + a->y * b->y + a->z * b->z; }
static double Length(const Vector *v) { return sqrt(Dot(v, v)); }
// The product is built in a local first, so out may be the same vector as a or b.
static void Cross(Vector *out, const Vector *a, const Vector *b) {
  const Vector c = {a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
  *out = c;
}
static void Scale(Vector *v, double k) { v->x *= k, v->y *= k, v->z *= k; }
// A zero vector is left as it is, which avoids a division by zero; callers that need a direction
// test the length themselves.
static void Normalize(Vector *v) {
  const double l = Length(v);
  if (l > 0.0)
    Scale(v, 1.0 / l);
}
static void ReleaseTemp(void *buffer) { TempRelease(buffer); }
static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

static MeshParticles *DataOf(XObject self) { return (MeshParticles *)((XCOMInstance *)self->instance)->data; }

// Turns a failed result into a jump to the innermost checkpoint, so the code that emits particles
// needs no error returns of its own.
static void Raise(KxResult rc) {
  if (KX_FAILED(rc))
    CkptRecover(rc);
}

static int32_t GetInt(MeshParticles *d, int32_t index, int32_t fallback) {
  int32_t v = fallback;
  if (index >= 0)
    XCOM_METHOD(d->attributes, ATTR_SLOT_GETINT, AttrGetIntFunc)(d->attributes, index, &v);
  return v;
}

/* ---- Particles ----------------------------------------------------------------------------- */

/* The mesh an element is read from: the wrapped one, or its undeformed root. */
static Mesh *MeshUsed(MeshParticles *d) {
  // With deform off the particles come from the root mesh. Strokes, and meshes for which no root
  // is returned, still use the wrapped mesh.
  if (!d->deform && !MeshIsStroke(d->mesh)) {
    Mesh *root = MeshInstRoot(d->mesh);
    if (root)
      return root;
  }
  return d->mesh;
}

/* The frame that turns the up axis onto n (normalised here), scaled by scale. */
static void NormalFrame(MeshParticles *d, Vector n, double scale, Matrix *frame) {
  // n is a copy, so the caller's vector keeps its length. The cross product of up and n gives the
  // axis and, by its length, the sine; the dot product gives the cosine. With up (0,1,0) and n
  // (0,0,1) the axis is (1,0,0), the sine 1 and the cosine 0: a quarter turn about X. When n
  // equals up the axis has no length, so X stands in and the sine of 0 leaves no rotation.
  Normalize(&n);
  Vector axis;
  Cross(&axis, &d->up, &n);
  const double s = Length(&axis);
  if (s > 0.0)
    Scale(&axis, 1.0 / s);
  else
    axis.x = 1.0, axis.y = 0.0, axis.z = 0.0;
  MatrixAxisRotation(frame, &axis, s, Dot(&d->up, &n));
  const Vector k = {scale, scale, scale};
  MatrixScale(frame, &k);
}

static void Put(MeshParticles *d, int32_t feature, const float *values) {
  if (d->offset[feature] >= 0)
    memcpy(d->buffer + d->offset[feature], values, sizeof(float) * (size_t)kFloats[feature]);
}

/* Writes the frame, position and id, hands the particle to the receiver. */
static void Emit(MeshParticles *d, const Matrix *frame, const float pos[3]) {
  // The frame is flattened column by column, m[r][c] going to x[3 * c + r]. VisitVertex unpacks
  // the XFRM map with the same formula, so a map's frame comes out in the layout it was stored in.
  float x[9];
  for (int c = 0; c < 3; c++)
    for (int r = 0; r < 3; r++)
      x[3 * c + r] = (float)frame->m[r][c];
  Put(d, F_POS, pos);
  Put(d, F_XFRM, x);
  // The id depends on the particle's place in the sequence and the seed's offset, so the same seed
  // and order repeat the same ids. One subtraction brings the sum back below 1 as long as both
  // terms are below 1: 0.5 + 0.7 = 1.2 becomes 0.2.
  double id = RadicalInverse2(d->counter) + d->idOffset;
  if (id >= 1.0)
    id -= 1.0;
  const float fid = (float)id;
  Put(d, F_ID, &fid);
  d->counter++;
  uint32_t index = 0;
  // The vertex must go first, since the polygon call refers to it by the index this call returns.
  // A failure in either leaves through the checkpoint and ends the sampling.
  Raise(XCOM_METHOD(d->soup, TBXSOUP_SLOT_Vertex, TbxSoupVertexFunc)(d->soup, d->buffer, &index));
  Raise(XCOM_METHOD(d->soup, TBXSOUP_SLOT_Polygon, TbxSoupPolygonFunc)(d->soup, index, 0, 0));
}

/* A polygon's particle, its first edge running from corner s to s + 1. */
static void EmitPolygon(MeshParticles *d, Polygon *p, int32_t s) {
  Mesh *mesh = MeshUsed(d);
  Vector n;
  // A polygon with no average normal emits nothing and uses up no id.
  if (!PolygonAverageNormal(mesh, p, &n))
    return;
  const int32_t count = MeshNumVrtInPol(p);
  Vector a, b;
  MeshVertexPos(mesh, MeshPolVrtByIndex(p, s % count), &a.x);
  MeshVertexPos(mesh, MeshPolVrtByIndex(p, (s + 1) % count), &b.x);
  Vector e = {b.x - a.x, b.y - a.y, b.z - a.z};
  // The edge direction is made perpendicular to the normal so that the two can serve as axes of
  // one frame. If nothing is left of it, as when the two corners coincide, the frame is built from
  // the normal alone.
  VOrthogonalize(&e, &n);
  Matrix frame;
  if (Length(&e) > 0.0) {
    Normalize(&e);
    Vector z;
    Cross(&z, &n, &e);
    Matrix axes;
    MatrixFromXYZ(&axes, &n, &e, &z);
    frame = d->base;
    MatrixCompose(&frame, &axes); /* the base first, then the axes: Y is the normal */
  } else {
    NormalFrame(d, n, 1.0, &frame);
  }
  Vector c;
  PolygonGetCentroid(mesh, p, &c);
  const float pos[3] = {(float)c.x, (float)c.y, (float)c.z};
  const float one = 1.0f;
  Put(d, F_SIZE, &one);
  Emit(d, &frame, pos);
}

static int32_t VisitPolygon(Polygon *p, void *data, void *) {
  EmitPolygon((MeshParticles *)data, p, 0);
  return 0;
}

static int32_t VisitVertex(Vertex *v, void *data, void *) {
  MeshParticles *d = (MeshParticles *)data;
  Mesh *mesh = MeshUsed(d);
  // Mode 2 keeps isolated vertices: one that has a polygon in its list is skipped. If no
  // connectivity record comes back, the vertex is emitted.
  if (d->mode == 2) {
    MeshIC *ic = MeshICValidate(mesh);
    uint32_t n = 0;
    if (ic && MeshICPolygonList(ic, v, &n) && n > 0)
      return 0;
  }
  Matrix frame;
  // The frame's sources in order of preference: the vertex's XFRM value, its NORM value, the
  // normal computed from the mesh, then the identity. A map that exists but has no value for this
  // vertex falls through to the next source.
  const float *value = d->xfrm ? VMapGet(d->xfrm, v) : NULL;
  if (value) {
    for (int c = 0; c < 3; c++)
      for (int r = 0; r < 3; r++)
        frame.m[r][c] = value[3 * c + r];
  } else if ((value = d->norm ? VMapGet(d->norm, v) : NULL) != NULL) {
    // The stored normal's length becomes the particle's scale: (0,2,0) with Y up gives an unturned
    // frame scaled by 2.
    const Vector n = {value[0], value[1], value[2]};
    NormalFrame(d, n, Length(&n), &frame);
  } else {
    Vector n;
    if (VertexVirtualNormal(mesh, v, &n.x))
      NormalFrame(d, n, 1.0, &frame);
    else
      MatrixIdent(&frame);
  }
  float pos[3];
  VertexCornerPosition(mesh, v, pos);
  /* A vertex without a map value gets the neutral values, not the previous particle's. */
  const float *size = d->size ? VMapGet(d->size, v) : NULL;
  const float *dissolve = d->dissolve ? VMapGet(d->dissolve, v) : NULL;
  const float *rgb = d->color ? VMapGet(d->color, v) : NULL;
  static const float kOne = 1.0f, kZero = 0.0f, kWhite[3] = {1.0f, 1.0f, 1.0f};
  Put(d, F_SIZE, size ? size : &kOne);
  Put(d, F_DISSOLVE, dissolve ? dissolve : &kZero);
  // Colour is written only with a colour map, in step with FeatureCount, which lists "rgb" only
  // then.
  if (d->color)
    Put(d, F_RGB, rgb ? rgb : kWhite);
  Emit(d, &frame, pos);
  return 0;
}

static int32_t IsQuad(Polygon *p) { return MeshNumVrtInPol(p) == 4 && (p->type->flags & 1u); }

// A quad waiting to be emitted, with the corner at which its first edge starts.
typedef struct QuadEntry {
  Polygon *polygon;
  int32_t start;
} QuadEntry;

/* Connected quads from p on, each turned so that its first edge follows its neighbour's. */
static int32_t VisitQuadChain(Polygon *p, void *data, void *) {
  MeshParticles *d = (MeshParticles *)data;
  // The enumeration also reaches quads that an earlier chain has already emitted; the mark keeps
  // them from being emitted twice.
  if (p->hdr.marks & QUAD_MARK)
    return 0;
  if (!IsQuad(p)) {
    MeshMarkPolygon(p, QUAD_MARK);
    EmitPolygon(d, p, 0);
    return 0;
  }
  // This inner checkpoint frees the stack if emitting fails, then passes the failure on to the one
  // in Sample.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Mesh *mesh = MeshUsed(d);
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  // Polygons are marked as they are pushed, so none is pushed twice and one entry per polygon is
  // enough room.
  QuadEntry *stack = (QuadEntry *)TempAcquire(sizeof(QuadEntry) * (MeshNumPols(mesh) + 1));
  CkptArm1(1, ReleaseTemp, stack);
  int32_t start = 0;
  // The chain's first quad is turned to start on a border edge, one with a single polygon, if it
  // has one; otherwise it starts at corner 0.
  for (int32_t k = 0; k < 4; k++) {
    MeshEdge *e = MeshGetEdge(mesh, edges, MeshPolVrtByIndex(p, k), MeshPolVrtByIndex(p, (k + 1) % 4));
    if (e && MeshEdgePolyCount(mesh, e) == 1) {
      start = k;
      break;
    }
  }
  uint32_t top = 0;
  stack[top++] = {p, start};
  MeshMarkPolygon(p, QUAD_MARK);
  while (top > 0) {
    const QuadEntry q = stack[--top];
    EmitPolygon(d, q.polygon, q.start);
    for (int32_t k = 0; k < 4; k++) {
      Vertex *vk = MeshPolVrtByIndex(q.polygon, k);
      MeshEdge *e = MeshGetEdge(mesh, edges, vk, MeshPolVrtByIndex(q.polygon, (k + 1) % 4));
      // The walk crosses edges shared by exactly two polygons, so borders and edges where three or
      // more meet end a patch.
      if (!e || MeshEdgePolyCount(mesh, e) != 2)
        continue;
      for (int32_t j = 0; j < 2; j++) {
        Polygon *o = MeshEdgePolyByIndex(mesh, e, j);
        if (!o || o == q.polygon || !IsQuad(o) || (o->hdr.marks & QUAD_MARK))
          continue;
        const int32_t n = MeshNumVrtInPol(o);
        // Picks the neighbour's corner so that its first edge runs the same way as this quad's,
        // given that both wind alike. With start 0, crossing edge k = 1 and vk at corner 2 of the
        // neighbour, s = (2 + 0 + 0) % 4 = 2: its edge from vk continues ours. Crossing k = 0 with
        // vk at corner 3, s = (3 + 0 + 1) % 4 = 0, the edge opposite the shared one.
        const int32_t s = (PolygonVertexIndex(o, vk) + q.start + ((5 - k) % 4)) % n;
        stack[top++] = {o, s < 0 ? s + n : s};
        MeshMarkPolygon(o, QUAD_MARK);
      }
    }
  }
  CkptEnd();
  return 0;
}

/* ---- The surface interface ----------------------------------------------------------------- */

static KxResult Bound(XObject, float *) { return KXe_NOTIMPL; }

static int32_t FeatureCount(XObject self, uint32_t type) {
  MeshParticles *d = DataOf(self);
  return type == PSYS_PRTI ? (d->color ? 6 : 5) : 0;
}

static KxResult FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  // Without a colour map, index 5 is refused here, because the count is then 5.
  if (index < 0 || index >= FeatureCount(self, type))
    return (KxResult)0x80000015u;
  if (name)
    *name = kNames[index];
  return 0;
}

// Records where the receiver wants each feature, and must run before Sample: until then the
// offsets are -1 and Put writes nothing. A failed lookup just means the feature is not wanted.
static KxResult SetVertex(XObject self, XObject vertex) {
  MeshParticles *d = DataOf(self);
  typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
  XObject v = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  v = XObjectMorph(vertex, gPSys.tvertexIID);
  // Armed with 1, the release also runs at CkptEnd, so success needs no release of its own; an arm
  // of 0 acts on failure alone.
  CkptArm1(1, ReleaseObject, v);
  d->vertexSize = 0;
  for (int32_t f = 0; f < F_COUNT; f++) {
    uint32_t offset = 0;
    d->offset[f] = -1;
    if (!KX_FAILED(XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, LookupFn)(v, PSYS_PRTI, kNames[f], &offset))) {
      d->offset[f] = (int32_t)offset;
      // The size is the furthest end of any feature found: pos at 0, xfrm at 3 and id at 12 end at
      // 3, 12 and 13, so 13 floats.
      if ((int32_t)offset + kFloats[f] > d->vertexSize)
        d->vertexSize = (int32_t)offset + kFloats[f];
    }
  }
  CkptEnd();
  return 0;
}

/* MeshParticleSample: the sample method; the box and the level are not used. */
static KxResult Sample(XObject self, const float *, float, XObject receiver) {
  MeshParticles *d = DataOf(self);
  if (CKPT_BEGIN()) {
    d->soup = NULL;
    d->buffer = NULL;
    return CkptLatchCode();
  }
  d->soup = XObjectMorph(receiver, gPSys.soupIID);
  CkptArm1(1, ReleaseObject, d->soup);
  // At least one float is acquired, even when no feature was matched.
  d->buffer = (float *)TempAcquire(sizeof(float) * (size_t)(d->vertexSize > 0 ? d->vertexSize : 1));
  CkptArm1(1, ReleaseTemp, d->buffer);
  d->random = GetInt(d, d->aSeed, 137);
  // usePol selects 1 for polygons, 2 for isolated vertices, 3 for quad chains, and anything else
  // for all vertices. It is ignored when the creator did not allow polygons.
  d->mode = d->allowPolygons ? GetInt(d, d->aUsePol, 0) : 0;
  const int32_t axis = GetInt(d, d->aUpAxis, 1);
  d->up.x = axis == 0, d->up.y = axis == 1, d->up.z = axis == 2;
  // An axis outside 0 to 2 matched none of the tests above and left up at zero, so Y is used.
  if (axis < 0 || axis > 2)
    d->up.y = 1.0;
  d->deform = GetInt(d, d->aDeform, 1);
  d->counter = 0;
  d->idOffset = NextRandom(&d->random);
  Raise(XCOM_METHOD(d->soup, TBXSOUP_SLOT_Segment, TbxSoupSegmentFunc)(d->soup, 1, 1));
  MatrixIdent(&d->base);
  MatrixRotate(&d->base, -M_PI / 2, 2);
  if (d->mode == 3) {
    // Marks left by an earlier sampling would make VisitQuadChain skip those polygons, so they are
    // cleared first.
    MeshMarkPols(MeshUsed(d), 0, QUAD_MARK << 16, NULL, NULL, NULL, NULL);
    MeshEnumeratePols(MeshUsed(d), 0, NULL, VisitQuadChain, d, NULL, NULL);
  } else if (d->mode == 1) {
    MeshEnumeratePols(MeshUsed(d), 0, NULL, VisitPolygon, d, NULL, NULL);
  } else {
    MeshEnumerateVrts(MeshUsed(d), 0, VisitVertex, d, NULL, NULL);
  }
  CkptEnd();
  d->soup = NULL;
  d->buffer = NULL;
  return 0;
}

typedef KxResult (*ReservedFn)(XObject);
static XCOMMethod gSurfaceMethods[TABLEAUSURFACE_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)Bound,
    (XCOMMethod)FeatureCount,
    (XCOMMethod)FeatureByIndex,
    (XCOMMethod)SetVertex,
    (XCOMMethod)Sample,
    XCOM_NOTIMPL(TbxSurfMaxDisplacementFunc),
    XCOM_NOTIMPL(ReservedFn)};

// Lends the attribute block to callers asking for the attributes interface, with a reference added
// that they must release; other interfaces get null.
static XObject Container(void *data, const GUID *iid) {
  MeshParticles *d = (MeshParticles *)data;
  return d && iid && GUIDCompare(iid, gPSys.attributesIID) == 0 ? XObjectAddRef(d->attributes) : NULL;
}

// Serves both the last release and a failed creation, which may stop before the attributes exist;
// hence the null tests.
static void Free(MeshParticles *d) {
  if (d->stack)
    EvalStackRelease(d->stack);
  if (d->attributes)
    XObjectRelease(d->attributes);
  FreeHeap(d, sizeof *d);
}

static void Ref(void *data, int32_t first) {
  if (!first)
    Free((MeshParticles *)data);
}

/* PSys_DefineMeshParticles: see psysint.h. */
void PSys_DefineMeshParticles(void) {
  if (XCOMObjectDefined("mesh.particles"))
    return;
  XCOMDefineObject("mesh.particles", Ref);
  XCOMAddInterface("mesh.particles", gPSys.tsurfIID, gSurfaceMethods);
  XCOMSetContainer("mesh.particles", Container);
}

/* PSys_MeshParticlesHoldStack: see psysint.h. */
void PSys_MeshParticlesHoldStack(XObject object, EvalStack *stack) {
  const char *type = XObjectType(object);
  // The type is checked before DataOf, which would otherwise cast another class's data to
  // MeshParticles.
  if (!stack || !type || strcmp(type, "mesh.particles"))
    return;
  MeshParticles *d = DataOf(object);
  if (d->stack)
    EvalStackRelease(d->stack);
  d->stack = EvalStackAddRef(stack);
}

static int32_t AddAttribute(XObject block, const char *name, const char *type) {
  int32_t index = -1;
  Raise(DynAttrAddAttribute(block, name, type, &index));
  return index;
}

static void FreeArm(void *d) { Free((MeshParticles *)d); }

/* MeshAsParticleObject: see psys.h. */
XObject MeshAsParticleObject(Mesh *mesh, int32_t allowPolygons, const float *spacing) {
  if (!mesh)
    CkptRecover(KXe_BADARG);
  MeshParticles *d = (MeshParticles *)StdAlloc(sizeof *d);
  // Zeroed before FreeArm is armed, so that Free finds null rather than garbage in the members not
  // yet set.
  memset(d, 0, sizeof *d);
  XObject object = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeArm, d);
  d->mesh = mesh;
  d->xfrm = VMapByIndex(mesh, MCODE('X', 'F', 'R', 'M'), 0);
  d->norm = VMapByIndex(mesh, MCODE('N', 'O', 'R', 'M'), 0);
  d->size = VMapByIndex(mesh, MCODE('P', 'S', 'I', 'Z'), 0);
  d->dissolve = VMapByIndex(mesh, MCODE('P', 'D', 'I', 'S'), 0);
  d->color = VMapFindPublic(mesh, MCODE('R', 'G', 'B', ' '), "Color", 0);
  d->allowPolygons = allowPolygons;
  d->attributes = DynAttrSubAlloc(NULL);
  if (!d->attributes)
    CkptRecover(KXe_OUTOFMEMORY);
  d->aSeed = AddAttribute(d->attributes, "seed", "integer");
  d->aUsePol = AddAttribute(d->attributes, "usePol", "integer");
  d->aUpAxis = AddAttribute(d->attributes, "upAxis", "integer");
  d->aDeform = AddAttribute(d->attributes, "deform", "integer");
  d->aSpacing = spacing ? AddAttribute(d->attributes, "spacing", "float") : -1;
  typedef KxResult (*SetIntFn)(XObject, int32_t, int32_t);
  typedef KxResult (*SetFltFn)(XObject, int32_t, double);
  XCOM_METHOD(d->attributes, ATTR_SLOT_SETINT, SetIntFn)(d->attributes, d->aSeed, 137);
  XCOM_METHOD(d->attributes, ATTR_SLOT_SETINT, SetIntFn)(d->attributes, d->aUpAxis, 1);
  XCOM_METHOD(d->attributes, ATTR_SLOT_SETINT, SetIntFn)(d->attributes, d->aDeform, 1);
  if (spacing)
    XCOM_METHOD(d->attributes, ATTR_SLOT_SETFLT, SetFltFn)(d->attributes, d->aSpacing, *spacing);
  // Zero would be a valid offset, so the cleared record needs -1 here to mean "not wanted" until
  // SetVertex is called.
  for (int32_t f = 0; f < F_COUNT; f++)
    d->offset[f] = -1;
  object = XObjectAllocate("mesh.particles", d, gPSys.tsurfIID);
  CkptEnd();
  return object;
}
