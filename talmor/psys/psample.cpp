/*
** Particle object sampling: any Tableau surface read particle by particle
** into a layout the caller chooses, with the features the surface lacks
** filled in (frame, colour, size, luminance, id, prototype selector), an
** optional source transform, and a callback per particle; the adaptors that
** hand out ParticleSampleRecord values; particle items evaluated into
** particle objects and sampled through one call.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/psys.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "psysint.h"

// Turns a surface's sampling stream into one callback per particle. ParticleObjectSample2 matches
// the caller's vertex description against what the surface offers, builds an index map between the
// two layouts and writes defaults into a buffer held by a SampleContext. It then samples the
// surface into a "particle.trisoup" receiver, whose ParticleSoupAddVertex fills that buffer and
// calls back. ParticleObjectSample wraps this with the standard layout and hands out records;
// ParticleItemSample evaluates an item first. PSys_DefineSampling has to run before any sampling,
// because the receiver is allocated by its object name.
typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*TvSizeFn)(XObject); /* size and count */
typedef KxResult (*TvIndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

/* KeyedRandom, RadicalInverse2: see psysint.h. */
float KeyedRandom(float key, uint32_t seed) {
  // The key is scaled by 2^31 and goes through a 64-bit integer, so a negative key or one of 1 and
  // above wraps to 32 bits instead of overflowing the conversion. With key 0.5 and seed 0x55AAA55A
  // the state is 0x40000000 ^ 0x55AAA55A = 0x15AAA55A. Equal keys and seeds give equal results.
  int32_t state = (int32_t)((uint32_t)(int64_t)((double)key * 2147483648.0) ^ seed);
  return NextRandom(&state);
}

double RadicalInverse2(uint32_t n) {
  double value = 0.0, weight = 0.5;
  // Mirrors the bits of n about the binary point, lowest bit first with weight 0.5. For n = 6
  // (binary 110) the sum is 0 + 0.25 + 0.125 = 0.375; n = 0 gives 0.
  for (; n; n >>= 1, weight *= 0.5)
    if (n & 1u)
      value += weight;
  return value;
}

/* ParticleItemHash: see psys.h. */
float ParticleItemHash(float id) { return KeyedRandom(id, 0x55AAA55Au); }

/* The sampling context of one call. */
typedef struct SampleContext {
  // One buffer serves all particles of a call, so a float that nothing overwrites keeps its
  // default from particle to particle. The map is indexed by the surface's float and holds the
  // caller's float.
  ParticleBufferFunc callback;
  void *data;
  float *buffer;
  int32_t *map;
  int32_t mapLength;
  size_t bufferBytes, mapBytes;
  Matrix frame;
  float translation[3];
  int32_t random;
  int32_t hasTransform;
  int32_t surfaceId; /* the surface's "id" offset for deriving "item", -1 none */
  int32_t transformFrame;
  int32_t pos, xfrm, id, item; /* the caller's offsets, -1 none */
  uint32_t counter;
  uint32_t synth; /* bit 2: "id" drawn, bit 3: "item" derived */
} SampleContext;

// The receiver's instance data is the SampleContext passed to XObjectAllocate in
// ParticleObjectSample2.
static SampleContext *ContextOf(XObject self) { return (SampleContext *)((XCOMInstance *)self->instance)->data; }

static void Raise(KxResult rc) {
  if (KX_FAILED(rc))
    CkptRecover(rc);
}

/* ParticleSoupAddVertex: one particle of the surface into the caller's layout. */
static KxResult ParticleSoupAddVertex(XObject self, const float *values, uint32_t *index) {
  // Order matters here: mapped floats are copied first, then position and frame are transformed in
  // place, then missing features are filled in, and the callback sees the finished buffer. The
  // surface calls this through a method table, so a raise, also one from the callback, is turned
  // into a result code instead of crossing the surface's code.
  SampleContext *c = ContextOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  for (int32_t i = 0; i < c->mapLength; i++)
    c->buffer[c->map[i]] = values[i];
  if (c->hasTransform) {
    float *p = c->buffer + c->pos;
    // The position is copied out before the multiply, as the result goes back into the same three
    // floats.
    FVector in = {p[0], p[1], p[2]}, out;
    MatrixMultiplyF(&out, &c->frame, &in);
    p[0] = out.x + c->translation[0], p[1] = out.y + c->translation[1], p[2] = out.z + c->translation[2];
  }
  if (c->transformFrame) {
    float *x = c->buffer + c->xfrm;
    Matrix f;
    // The buffer keeps the frame column by column: float 3 * col + r is row r of column col, so
    // m[2][1] is float 5. The same order is used to write the composed frame back.
    for (int col = 0; col < 3; col++)
      for (int r = 0; r < 3; r++)
        f.m[r][col] = x[3 * col + r];
    MatrixCompose(&f, &c->frame);
    for (int col = 0; col < 3; col++)
      for (int r = 0; r < 3; r++)
        x[3 * col + r] = (float)f.m[r][col];
  }
  // A drawn id comes from the running random state, so it depends on the seed and on the order in
  // which the surface delivers particles. The item value is hashed from that same id, which keeps
  // the two consistent within a particle.
  if (c->synth & 4u) {
    const float id = NextRandom(&c->random);
    c->buffer[c->id] = id;
    if (c->synth & 8u)
      c->buffer[c->item] = ParticleItemHash(id);
  } else if (c->synth & 8u) {
    // surfaceId is an offset into the surface's own values, not into the caller's buffer. Without
    // an id to hash, the item value is drawn from the random state.
    c->buffer[c->item] = c->surfaceId >= 0 ? ParticleItemHash(values[c->surfaceId]) : NextRandom(&c->random);
  }
  c->callback(c->data, c->buffer);
  // The index handed back counts from 0 in delivery order, and the caller may pass null for it.
  if (index)
    *index = c->counter;
  c->counter++;
  CkptEnd();
  return 0;
}

// Particles arrive as vertices alone, so segments and polygons are accepted with a success code
// and dropped.
static int32_t SoupBegin(XObject, const float *) { return 1; }
static KxResult SoupSegment(XObject, uint32_t, int32_t) { return 0; }
static KxResult SoupPolygon(XObject, uint32_t, uint32_t, uint32_t) { return 0; }
static void SoupEnd(XObject, int32_t) {}

static XCOMMethod gSoupMethods[TRIANGLESOUP_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)SoupBegin, (XCOMMethod)SoupSegment, (XCOMMethod)ParticleSoupAddVertex,
    (XCOMMethod)SoupPolygon, (XCOMMethod)SoupEnd};

/* PSys_DefineSampling: see psysint.h. */
void PSys_DefineSampling(void) {
  // A second call finds the object defined and changes nothing.
  if (XCOMObjectDefined("particle.trisoup"))
    return;
  XCOMDefineObject("particle.trisoup", NULL);
  XCOMAddInterface("particle.trisoup", gPSys.soupIID, gSoupMethods);
}

static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }
static void FreeContext(void *p) {
  // Buffer and map are tested because a raise can come before they are allocated; the context is
  // zeroed at the start for this. The sizes given to FreeHeap are those recorded at allocation.
  SampleContext *c = (SampleContext *)p;
  if (c->buffer)
    FreeHeap(c->buffer, c->bufferBytes);
  if (c->map)
    FreeHeap(c->map, c->mapBytes);
  FreeHeap(c, sizeof *c);
}

/* Whether the surface offers a feature of that code and name. */
static int32_t Offers(XObject surface, uint32_t code, const char *name) {
  // A feature whose query fails or whose name is null never matches, and a count of zero or less
  // answers 0.
  const int32_t n = XCOM_METHOD(surface, TBXKIND_SLOT_FeatureCount, TbxKindFeatureCountFunc)(surface, code);
  for (int32_t i = 0; i < n; i++) {
    const char *offered = NULL;
    if (!KX_FAILED(XCOM_METHOD(surface, TBXKIND_SLOT_FeatureByIndex, TbxKindFeatureByIndexFunc)(surface, code, i,
                                                                                               &offered)) &&
        offered && name && !strcmp(offered, name))
      return 1;
  }
  return 0;
}

static int32_t Lookup(XObject vertex, uint32_t code, const char *name) {
  // Folds the result code into the offset, so callers can test for absence with a sign check.
  uint32_t offset = 0;
  return KX_FAILED(XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(vertex, code, name, &offset)) ? -1
                                                                                                       : (int32_t)offset;
}

static void SetIntAttribute(XObject attrs, const char *name, int32_t value) {
  // An attribute the object does not have is skipped silently, so objects need not support all
  // four sampling settings.
  int32_t index = -1;
  if (!KX_FAILED(XCOM_METHOD(attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(attrs, name, &index)) && index >= 0)
    XCOM_METHOD(attrs, ATTR_SLOT_SETINT, AttrSetIntFunc)(attrs, index, value);
}

/* ParticleObjectSample2: see psys.h. */
void ParticleObjectSample2(XObject object, XObject vertex, int32_t mode, int32_t seed, int32_t deform,
                           int32_t upAxis, const Matrix4 *transform, ParticlePrepareFunc prepare,
                           ParticleBufferFunc callback, void *data) {
  // On a raise the armed releases run and the error is passed on to the caller's checkpoint.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SampleContext *c = (SampleContext *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  CkptArm1(1, FreeContext, c);
  c->callback = callback;
  c->data = data;
  c->random = seed;
  // The attributes interface is optional. Its settings are applied before the surface interface is
  // taken from the object.
  XObject attrs = XObjectQuery(object, gPSys.attributesIID);
  if (attrs) {
    CkptArm1(1, ReleaseObject, attrs);
    SetIntAttribute(attrs, "usePol", mode);
    SetIntAttribute(attrs, "seed", seed);
    SetIntAttribute(attrs, "upAxis", upAxis);
    SetIntAttribute(attrs, "deform", deform);
  }
  XObject surface = XObjectMorph(object, gPSys.tsurfIID);
  CkptArm1(1, ReleaseObject, surface);
  XObject caller = XObjectMorph(vertex, gPSys.tvertexIID);
  CkptArm1(1, ReleaseObject, caller);
  XObject shared = TableauVertexAllocate();
  if (!shared)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseObject, shared);
  const int32_t features = (int32_t)XCOM_METHOD(caller, TVERTEX_SLOT_COUNT, TvSizeFn)(caller);
  // The shared description becomes the intersection: features the caller wants and the surface
  // offers. Features the surface lacks stay out and are met by defaults or synthesis.
  for (int32_t i = 0; i < features; i++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    Raise(XCOM_METHOD(caller, TVERTEX_SLOT_INDEX, TvIndexFn)(caller, i, &code, &name, &offset));
    if (Offers(surface, code, name)) {
      int32_t added = 0;
      Raise(XCOM_METHOD(shared, TVERTEX_SLOT_ADD, TvAddFn)(shared, code, name, &added));
    }
  }
  /* Synthesis: "id" and "item" the surface does not give; "item" is derived from the
     surface's own "id" when it has one, which then joins the shared description. */
  c->id = c->item = c->surfaceId = -1;
  for (int32_t i = 0; i < features; i++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    Raise(XCOM_METHOD(caller, TVERTEX_SLOT_INDEX, TvIndexFn)(caller, i, &code, &name, &offset));
    // Only particle features missing from the shared description are candidates for synthesis; one
    // the surface delivers is left alone.
    if (code != PSYS_PRTI || !name || Lookup(shared, code, name) >= 0)
      continue;
    if (!strcmp(name, "id"))
      c->synth |= 4u, c->id = (int32_t)offset;
    else if (!strcmp(name, "item"))
      c->synth |= 8u, c->item = (int32_t)offset;
  }
  if ((c->synth & 8u) && !(c->synth & 4u) && Offers(surface, PSYS_PRTI, "id")) {
    int32_t added = 0;
    Raise(XCOM_METHOD(shared, TVERTEX_SLOT_ADD, TvAddFn)(shared, PSYS_PRTI, "id", &added));
    c->surfaceId = Lookup(shared, PSYS_PRTI, "id");
  }
  // The callback sees the shared description before its size is read and the map is built.
  // ParticleSampleFeatureMask uses this moment to note what the surface really delivers.
  if (prepare)
    prepare(data, shared);
  /* The index map: each float of the surface's vertex to its float in the caller's. */
  const int32_t sharedSize = (int32_t)XCOM_METHOD(shared, TVERTEX_SLOT_SIZE, TvSizeFn)(shared);
  const int32_t callerSize = (int32_t)XCOM_METHOD(caller, TVERTEX_SLOT_SIZE, TvSizeFn)(caller);
  // An empty layout still gets one element, so neither allocation has size zero.
  c->bufferBytes = sizeof(float) * (size_t)(callerSize > 0 ? callerSize : 1);
  c->buffer = (float *)StdAlloc(c->bufferBytes); /* zero-filled */
  c->mapBytes = sizeof(int32_t) * (size_t)(sharedSize > 0 ? sharedSize : 1);
  c->map = (int32_t *)StdAlloc(c->mapBytes);
  c->mapLength = sharedSize > 0 ? sharedSize : 0;
  const int32_t sharedCount = (int32_t)XCOM_METHOD(shared, TVERTEX_SLOT_COUNT, TvSizeFn)(shared);
  // Maps feature by feature, as the two layouts may order them differently. If "pos" starts at
  // float 0 in the shared layout and at float 9 in the caller's, map[0..2] becomes 9, 10, 11.
  for (int32_t i = 0; i < sharedCount; i++) {
    uint32_t code = 0, o = 0;
    const char *name = NULL;
    Raise(XCOM_METHOD(shared, TVERTEX_SLOT_INDEX, TvIndexFn)(shared, i, &code, &name, &o));
    uint32_t at = 0;
    Raise(XCOM_METHOD(caller, TVERTEX_SLOT_LOOKUP, TvLookupFn)(caller, code, name, &at));
    const int32_t d = VertexFeatureSize(code, name);
    for (int32_t k = 0; k < d && (int32_t)o + k < sharedSize; k++)
      c->map[o + (uint32_t)k] = (int32_t)at + k;
  }
  // Without a transform the frame stays the identity and the translation stays zero from the
  // memset.
  MatrixIdent(&c->frame);
  if (transform) {
    Matrix4GetSubMatrix(&c->frame, transform, 1);
    for (int k = 0; k < 3; k++)
      c->translation[k] = (float)transform->m[3][k];
    c->hasTransform = 1;
  }
  /* Defaults, written once: the copy of each particle overwrites only mapped floats. */
  c->xfrm = Lookup(caller, PSYS_PRTI, "xfrm");
  c->transformFrame = 1;
  // When the surface gives no frame, the transform's own frame is the default for all particles.
  // It is written once and per-particle composition is switched off, since the float range is
  // never refreshed and composing in place would pile the transform up from one particle to the
  // next.
  if (c->xfrm >= 0 && Lookup(shared, PSYS_PRTI, "xfrm") < 0) {
    for (int col = 0; col < 3; col++)
      for (int r = 0; r < 3; r++)
        c->buffer[c->xfrm + 3 * col + r] = (float)c->frame.m[r][col];
    c->transformFrame = 0;
  }
  const int32_t rgb = Lookup(caller, PSYS_PRTI, "rgb");
  const int32_t size = Lookup(caller, PSYS_PRTI, "size");
  const int32_t lum = Lookup(caller, PSYS_PRTI, "lum");
  if (rgb >= 0)
    c->buffer[rgb] = c->buffer[rgb + 1] = c->buffer[rgb + 2] = 1.0f;
  if (size >= 0)
    c->buffer[size] = 1.0f;
  if (lum >= 0)
    c->buffer[lum] = 1.0f;
  // Without a "pos" or "xfrm" in the caller's layout the offset is -1, so the matching transform
  // step must be off or it would write in front of the buffer.
  c->pos = Lookup(caller, PSYS_PRTI, "pos");
  if (c->pos < 0)
    c->hasTransform = 0;
  if (c->xfrm < 0)
    c->transformFrame = 0;
  // The object was defined without a reference callback, so the receiver does not own the context;
  // the FreeContext arm does.
  XObject receiver = XObjectAllocate("particle.trisoup", c, gPSys.soupIID);
  CkptArm1(1, ReleaseObject, receiver);
  // The surface must know the shared layout before it samples, because the index map reads its
  // values in exactly that layout.
  Raise(XCOM_METHOD(surface, TBXKIND_SLOT_SetVertex, TbxKindSetVertexFunc)(surface, shared));
  // The box spans 1e31 either way on each axis, so in practice it excludes no particle.
  const float box[6] = {-1e31f, -1e31f, -1e31f, 1e31f, 1e31f, 1e31f};
  Raise(XCOM_METHOD(surface, TBXSURF_SLOT_Sample, TbxSurfSampleFunc)(surface, box, -1.0f, receiver));
  CkptEnd();
}

/* ParticleSampleFeatureMask: see psysint.h. */
void ParticleSampleFeatureMask(void *context, XObject vertex) {
  ParticleSampleContext *c = (ParticleSampleContext *)context;
  // Runs as the prepare callback on the shared description, so a bit means the surface supplied
  // the feature; defaults and drawn values leave theirs clear.
  for (const PSysStandardFeature &f : gPSysStandard)
    if (Lookup(vertex, PSYS_PRTI, f.name) >= 0)
      c->mask |= f.maskBit;
}

/* ParticleSampleDeliver: see psysint.h. */
void ParticleSampleDeliver(void *context, float *p) {
  // Reads fixed PV_ offsets, so it fits only a buffer laid out by PVFAddStandardFeatures. The
  // record lives on this stack frame, so a callback that wants to keep it must copy it.
  ParticleSampleContext *c = (ParticleSampleContext *)context;
  ParticleSampleRecord r;
  // Unpacks the column-by-column buffer into rows: m[0][1] comes from float 3 of the frame.
  for (int row = 0; row < 3; row++)
    for (int col = 0; col < 3; col++)
      r.frame.m[row][col] = p[PV_XFRM + 3 * col + row];
  memcpy(r.position, p + PV_POS, sizeof r.position);
  memcpy(r.velocity, p + PV_VEL, sizeof r.velocity);
  r.age = p[PV_AGE], r.pathLength = p[PV_PATHLENGTH], r.id = p[PV_ID], r.size = p[PV_SIZE];
  r.item = p[PV_ITEM], r.dissolve = p[PV_DISSOLVE], r.luminance = p[PV_LUM];
  memcpy(r.color, p + PV_RGB, sizeof r.color);
  r.mask = c->mask;
  c->callback(c->data, &r);
}

/* ParticleObjectSample: see psys.h. */
void ParticleObjectSample(XObject object, int32_t mode, int32_t seed, int32_t deform, int32_t upAxis,
                          const Matrix4 *transform, ParticleSampleFunc callback, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject vertex = TableauVertexAllocate();
  if (!vertex)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseObject, vertex);
  PVFAddStandardFeatures(vertex);
  // The context can live on the stack because sampling finishes before ParticleObjectSample2
  // returns. The mask starts at 0 and is filled by the prepare callback before the first delivery.
  ParticleSampleContext context = {callback, data, 0};
  ParticleObjectSample2(object, vertex, mode, seed, deform, upAxis, transform, ParticleSampleFeatureMask,
                        ParticleSampleDeliver, &context);
  CkptEnd();
}

/* ParticleItemEvalObject: see psys.h. */
XObject ParticleItemEvalObject(CineItem *item, CineEval *eval) {
  typedef KxResult (*PrepareFn)(XObject, XObject, int32_t *);
  typedef KxResult (*EvaluateFn)(XObject, XObject, int32_t, XObject *);
  // A null item, a null evaluation or an item without the particle-item interface gives null, not
  // an error.
  XObject pitem = item && eval ? CineItemInterface(item, gPSys.pitemIID) : NULL;
  if (!pitem)
    return NULL;
  XObject result = NULL, prep = NULL;
  // A raise is swallowed here and becomes a null result, unlike in the sampling calls, which
  // propagate it.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, ReleaseObject, pitem);
  prep = CineEvalGeneratePrepObject(eval);
  CkptArm1(1, ReleaseObject, prep);
  int32_t index = -1;
  // Slot 3 prepares and yields the index that slot 4 then evaluates with; both use the same prep
  // object. For a simulation item these slots are PItemPrepare and PItemEvaluate in psim.cpp. A
  // successful result is a reference the caller must release.
  if (!KX_FAILED(XCOM_METHOD(pitem, 3, PrepareFn)(pitem, prep, &index)))
    if (KX_FAILED(XCOM_METHOD(pitem, 4, EvaluateFn)(pitem, prep, index, &result)))
      result = NULL;
  CkptEnd();
  return result;
}

/* ParticleItemSample: see psys.h. */
void ParticleItemSample(CineItem *item, CineEval *eval, int32_t mode, int32_t seed, int32_t deform,
                        ParticleSampleFunc callback, void *data) {
  XObject object = ParticleItemEvalObject(item, eval);
  // An item that yields no particle object ends the call quietly, with no callback made.
  if (!object)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseObject, object);
  // The up axis is taken from the evaluated scene, and no transform is passed, so positions arrive
  // as the surface gives them.
  ParticleObjectSample(object, mode, seed, deform, SceneUpAxis(eval), NULL, callback, data);
  CkptEnd();
}
