/*
** Surface generators: the "surfGen" texture layer type with its
** shader-tree evaluator ("sfilt.surfGen"), the "surfGenLoc" locator type,
** their packages and channels, the "sgenSource" graph of their sources and
** masks, their particle-item interfaces, the queries on sources, and the
** "$surfGen" / "$surfGenLoc" modifiers, which scatter points over the
** source surfaces through their "surfGen.trisoup" receiver.
*/
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <brevik/btree.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/log.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/octree.h>
#include <brevik/texthint.h>

#include "talmor/eval.h"
#include "talmor/grad.h"
#include "talmor/iloc.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "../eval/evalint.h"
#include "psysint.h"

static struct {
  int32_t surfGenType, locType;
  XObject layerVType; /* the unit's "particleSample" type (read and written), not held here */
  const GUID *evalIID, *surfaceItemIID;
} gGen;

/* Item channels of a "surfGen" layer: the texture layer's seven, then its package. */
enum { SG_ENABLE = 0, SG_OPACITY = 1, SG_BLEND = 2, SG_INVERT = 3, SG_EFFECT = 4, SG_MESH = 7, SG_SPACING = 8,
       SG_DENSITY = 9, SG_SCALE = 10 };
#define LOC_MESH 29

/* ---- Types and sources --------------------------------------------------------------------- */

/* SurfGenLocIType, SurfGenIType: see psys.h. */
int32_t SurfGenLocIType(void) { return gGen.locType; }
int32_t SurfGenIType(void) { return gGen.surfGenType; }

static HyGraph *SourceGraph(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "sgenSource") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

/* SurfGenSource: see psys.h. */
CineItem *SurfGenSource(CineItem *item) {
  HyGraph *g = SourceGraph(item);
  return g && HyGraphRevCount(g, item) > 0 ? (CineItem *)HyGraphRevByIndex(g, item, 0) : NULL;
}

/* SurfGenSetSource: see psys.h. */
void SurfGenSetSource(CineItem *item, CineItem *source) {
  HyGraph *g = SourceGraph(item);
  if (!g || source == item)
    return;
  for (int32_t n = HyGraphRevCount(g, item); n > 0; n--)
    HyGraphDeleteLink(g, HyGraphRevByIndex(g, item, n - 1), item, NULL);
  if (source && CineItemContext(source) == CineItemContext(item))
    HyGraphAddLink(g, source, item);
}

/* SurfGenTestSource: see psys.h. */
int32_t SurfGenTestSource(int32_t type) {
  return type > 0 && gGen.surfaceItemIID && CineTypeSupportIfc(type, gGen.surfaceItemIID) ? 1 : 0;
}

/* SurfGenLocTestMask: see psys.h. */
int32_t SurfGenLocTestMask(CineItem *item, CineItem *candidate) {
  HyGraph *g = SourceGraph(item);
  return g && candidate && HyGraphRevTest(g, item, candidate) >= 0 ? 1 : 0;
}

/* ---- "sfilt.surfGen" ----------------------------------------------------------------------- */

/* The data of a "sfilt.surfGen" object. */
typedef struct LayerEvaluatorSurfGen {
  CineItem *item;
  XObject vtype, passVType;
  float opacity, density, spacing, scale;
  int32_t enable, invert, blend, opaque;
  XObject effect;
} LayerEvaluatorSurfGen;

static LayerEvaluatorSurfGen *RecOf(XObject self) { return (LayerEvaluatorSurfGen *)XObjectCastTrans(self); }

static void FreeRec(LayerEvaluatorSurfGen *rec) {
  XObjectRelease(rec->vtype);
  XObjectRelease(rec->passVType);
  XObjectRelease(rec->effect);
  FreeHeap(rec, sizeof *rec);
}
static void FreeRecArm(void *rec) { FreeRec((LayerEvaluatorSurfGen *)rec); }
static void RecRef(void *data, int32_t first) {
  if (!first && data)
    FreeRec((LayerEvaluatorSurfGen *)data);
}

static KxResult SgSetup(XObject, int32_t) { return 0; }
static void SgCleanup(XObject) {}

/* Per sample: the first pass carries the layer's spacing, density and scale into the sample. */
static void SgEvaluate(XObject self, XObject, GV *vector, int32_t pass) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  if (!rec || !vector || pass != 0)
    return;
  SVPktParticle *p = SVParticleSample(vector);
  if (!p)
    return;
  p->length = rec->spacing;
  p->particleDensity = rec->density;
  p->size = rec->scale;
}

static XObject SgPassPackets(XObject self, XObject passType, XObject out) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  if (!rec || !passType || !VTypeTestNameSet(passType, "particleSample"))
    return out;
  if (out)
    VTypeMerge(out, rec->passVType);
  return out ? out : rec->passVType;
}

static int32_t SgBind(XObject, XObject passType, const char *, MeshBin *, int32_t) {
  return passType && VTypeTestNameSet(passType, "particleSample") ? 0 : -1;
}
static void SgRequest(XObject, XObject, XObject, MeshBin *, int32_t) {}
static int32_t SgSmoothing(XObject, double *, double *, int32_t *, int32_t *, int32_t *) { return 0; }
static int32_t SgBlend(XObject, double *, int32_t *, int32_t *) { return 0; }
static int32_t SgOpaque(XObject self) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  return rec ? rec->opaque : 0;
}
static KxResult SgGetVType(XObject self, XObject *out) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  if (!out || !rec)
    return KXe_BADARG;
  *out = XObjectAddRef(rec->vtype);
  return 0;
}
static KxResult SgNotImpl(XObject, XObject *) { return KXe_NOTIMPL; }
static KxResult SgNotImplItem(XObject, CineItem **) { return KXe_NOTIMPL; }
static int32_t SgZero(XObject) { return 0; }

static TextureEvalMethods gSgMethods = {NULL,        NULL,          NULL,     SgSetup,   SgCleanup,  SgEvaluate,
                                        SgPassPackets, SgBind,      SgRequest, SgSmoothing, SgBlend,  SgOpaque,
                                        SgGetVType,  SgNotImpl,     SgNotImplItem, SgZero, SgZero,   SgZero,
                                        NULL,        NULL};

static uint32_t SgTest(XObject, const TextureLayerChanDesc *) { return 1; }

static void SgAddInputs(XObject, CineModEvalObj *eval, CineItem *item) {
  static const int32_t kChannels[] = {SG_ENABLE, SG_OPACITY, SG_INVERT, SG_BLEND, SG_EFFECT,
                                      SG_SPACING, SG_DENSITY, SG_SCALE};
  for (size_t i = 0; i < sizeof kChannels / sizeof kChannels[0]; i++)
    CineEval2AddChannel(eval, item, kChannels[i], CINE_MODCHAN_INPUT);
}

static float Clamp01(double v) { return v < 0.0 ? 0.0f : v > 1.0 ? 1.0f : (float)v; }

static XObject SgAlloc(XObject, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  LayerEvaluatorSurfGen *rec = (LayerEvaluatorSurfGen *)StdAlloc(sizeof *rec);
  memset(rec, 0, sizeof *rec);
  CkptArm1(0, FreeRecArm, rec);
  rec->item = item;
  rec->enable = CineEval2AttrGetInt(attrs, first);
  rec->opacity = Clamp01(CineEval2AttrGetFloat(attrs, first + 1));
  rec->invert = CineEval2AttrGetInt(attrs, first + 2);
  rec->blend = CineEval2AttrGetInt(attrs, first + 3);
  DString *text = (DString *)CineEval2AttrReadVal(attrs, first + 4);
  const char *effect = text ? DStringString(text) : NULL;
  if (effect && *effect)
    rec->effect = TextureEffectAllocate(effect);
  const int32_t all = !effect || !*effect || !strcmp(effect, TXFX_ALL);
  rec->opaque = TLayerIsOpaque(rec->opacity, rec->blend, item) && all ? 1 : 0;
  rec->spacing = (float)CineEval2AttrGetFloat(attrs, first + 5);
  rec->density = (float)CineEval2AttrGetFloat(attrs, first + 6);
  rec->scale = (float)CineEval2AttrGetFloat(attrs, first + 7);
  rec->vtype = VTypeAllocate("sample");
  VTypeMerge(rec->vtype, gGen.layerVType);
  rec->passVType = VTypeAllocate("sample");
  VTypeMerge(rec->passVType, gGen.layerVType);
  XObject object = XObjectAllocate("sfilt.surfGen", rec, gGen.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

static const TextureLayerTypeFuncs gSgFuncs = {NULL, NULL, SgTest, SgAddInputs, NULL, SgAlloc, NULL, NULL, NULL, NULL};

/* ---- Packages ------------------------------------------------------------------------------ */

static const TextHint kMinZero[] = {{0, "&min"}, {0, NULL}};

static void Added(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* A new "mesh" value: an empty evaluation stack of the mesh kind. */
static void *NewMeshStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "meshStack");
  return value;
}

/* The channels both generators share; the locator's "ptag" and "display" behind "useBase". */
static void AddChannels(const char *package, int32_t locator) {
  Added(CinePackageAddChannel(package, CINE_CHANNEL("mesh", 0, "evalstack"), CINE_VALUETYPE(0, NULL),
                              CINE_FUNCS(NewMeshStack, NULL), CINE_CHANNEL("spacing", 0, "distance"),
                              CINE_DEFAULT(0.1), CINE_CHANNEL("density", 0, "percent"), CINE_DEFAULT(1.0),
                              CINE_CHANNEL("scale", 0, "percent"), CINE_DEFAULT(1.0),
                              CINE_CHANNEL("maxCount", 0, "integer"), CINE_DEFINT(100000),
                              CINE_INTHINTS(kMinZero, 0), CINE_CHANNEL("minDist", 0, "distance"), CINE_DEFAULT(0.0),
                              CINE_CHANNEL("seed", 0, "integer"), CINE_DEFINT(151),
                              CINE_CHANNEL("useBase", 0, "boolean"), CINE_DEFINT(0), CINE_CHANNEL_END));
  if (locator)
    Added(CinePackageAddChannel(package, CINE_CHANNEL("ptag", 0, "string"), CINE_VALUETYPE(0, "string"),
                                CINE_CHANNEL("display", 0, "percent"), CINE_DEFAULT(1.0), CINE_CHANNEL_END));
  Added(CinePackageAddChannel(
      package, CINE_CHANNEL("densInput", 0, "string"), CINE_VALUETYPE(0, "string"),
      CINE_CHANNEL("densGrad", 0, "percent"), CINE_VALUETYPE(0, "percent"), CINE_DEFAULT(1.0),
      CINE_CHANNEL("densVMap", 0, "vertmapname"), CINE_VALUETYPE(0, "vertmapname"),
      CINE_CHANNEL("sizeInput", 0, "string"), CINE_VALUETYPE(0, "string"), CINE_CHANNEL("sizeGrad", 0, "percent"),
      CINE_VALUETYPE(0, "percent"), CINE_DEFAULT(1.0), CINE_CHANNEL("sizeVMap", 0, "vertmapname"),
      CINE_VALUETYPE(0, "vertmapname"), CINE_CHANNEL("dirVMap", 0, "vertmapname"),
      CINE_VALUETYPE(0, "vertmapname"), CINE_CHANNEL_END));
}

/* The "surfGenLoc" package callback: notification 6 seeds the gradient channels' keys. */
static KxResult LocNotify(CineItem *item, void *, int32_t code, void *) {
  if (code == 6 && item)
    CineItemAddDefaultGradients(item);
  return 0;
}

/* ---- Particle items ------------------------------------------------------------------------ */

static KxResult GenPrepare(XObject self, XObject eval, int32_t *index) {
  return ParticleItemPrepare(self, eval, index, SG_MESH);
}
static KxResult LocPrepare(XObject self, XObject eval, int32_t *index) {
  return ParticleItemPrepare(self, eval, index, LOC_MESH);
}
static XCOMMethod gGenPItem[5] = {NULL, NULL, NULL, (XCOMMethod)GenPrepare, (XCOMMethod)ParticleItemEvaluate};
static XCOMMethod gLocPItem[5] = {NULL, NULL, NULL, (XCOMMethod)LocPrepare, (XCOMMethod)ParticleItemEvaluate};

static XObject GenQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("surfGen.pItem", item, gPSys.pitemIID);
}
static XObject LocQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("surfGenLoc.pItem", item, gPSys.pitemIID);
}

/* ---- "$surfGen", "$surfGenLoc" and "surfGen.trisoup" ---------------------------------------- */

/*
** One callback table drives both items.  An instance keeps the item's
** sources; each evaluation reads the settings into a new generator record
** (SurfGenBuild) and puts it on the item's "mesh" stack as a filter whose
** build scatters the points into a new mesh when someone evaluates that
** stack.  A point's density, size and direction come from the item's
** channels, the three vertex maps it names and, for density and size, the
** value of a texture effect ("densInput", "sizeInput"; "slope" when empty)
** at the point mapped through the gradient ("densGrad", "sizeGrad").  The
** density and size a point starts from are the particle slice's: the slice
** of the particle shader over the layer stack (the render item's
** "spgStack" for the texture layer, the scene's shader stack for the
** locator) whose first layer writes the item's "minDist", "density" and
** "scale"; a texture layer's own evaluator in that stack writes its values
** again, other particle layers change them.  For the texture layer, each
** bin's layered shader over that stack displaces the sampled surface when
** its "displace" slice reports an amount.
**
** A source's surface is read with mesh smoothing suspended on the
** evaluating thread.
*/

#define VECT_CODE 0x56454354u /* 'VECT' */
#define XFRM_CODE 0x5846524Du /* 'XFRM' */
#define PSIZ_CODE 0x5053495Au /* 'PSIZ' */
#define SURFGEN_CEILING ((int32_t)0x80000015u)

/* Attributes of an instance, in the order they are declared. */
enum { A_MESH, A_SPACING, A_MAXCOUNT, A_MINDIST, A_SEED, A_USEBASE, A_SCALE, A_DENSITY, A_ENABLE, A_PTAG, A_UPAXIS,
       A_STACK, A_INPUTS, A_COUNT = A_INPUTS + 7 };
/* The inputs' channels from "densInput" on: effect, gradient, map for density and size, then the direction map. */
enum { IN_DENSMAP = 2, IN_SIZEMAP = 5, IN_DIRMAP = 6 };

/* A source of an instance. */
typedef struct SurfGenSourceRecord {
  CineItem *item;
  XObject ifc;     /* its "surfaceItem" interface, one reference */
  int32_t hidden;  /* attribute of "hVisible" (channel 23) */
  int32_t world;   /* attribute of the world matrix (channel 7) */
  int32_t surface; /* the source's own prepared inputs */
} SurfGenSourceRecord;

typedef struct SurfGenInstance {
  CineItem *item, *sceneItem, *render, *source;
  CineModEvalObj *eval;
  NodalEvaluator *nodal; /* for the render item's channels that drive layers, or null */
  int32_t locator;
  int32_t attr[A_COUNT]; /* -1: not declared */
  SurfGenSourceRecord *records;
  uint32_t count;
  size_t recordBytes; /* allocated */
  BT *used; /* the "used" flags the last evaluation kept in its cache, or null */
} SurfGenInstance;

/* A "used" flag, keyed by the source item. */
typedef struct SurfGenUsed {
  CineItem *item;
  int32_t used;
} SurfGenUsed;

/* A source surface to scatter on. */
typedef struct SurfGenSurface {
  CineItem *source;
  XObject surface;       /* one reference */
  Matrix frame, normals; /* the world 3x3 (column vectors) and its inverse transpose */
  double offset[3];
} SurfGenSurface;

/* The input of density (0), size (1) or direction (2): the vertex map it reads and, but for the
   direction, the effect whose value at the point the gradient maps to a factor. */
typedef struct SurfGenInput {
  char *vmap;          /* null: none */
  XObject effect;      /* one reference, or null */
  GradStack *gradient; /* a copy, or null */
  int32_t kind;
} SurfGenInput;

/* The generator record, the data of the mesh-stack filter. */
typedef struct SurfGenBuild {
  CineItem *item, *sceneItem, *source;
  SurfGenSurface *surfaces;
  uint32_t surfaceCount, surfaceCapacity;
  SurfGenInput inputs[3];
  double spacing, minDistance, density, scale, pointDensity;
  int32_t maxCount, seed, useBase, enabled, upAxis, locator;
  char *ptag;       /* null: every bin */
  EvalStack *stack; /* the layer stack (one reference), or null: the render item's "spgStack" for
                       the texture layer, the scene's shader stack for the locator */
  NodalEvaluator *nodal; /* the instance's evaluator, held by one reference on its object, or null */
} SurfGenBuild;

/* The particle values every generation starts from: the minimum distance, density and scale. */
typedef struct ParticleRecord {
  float length, density, size;
} ParticleRecord;

/* The state of one generation; the per-bin part is reset for every bin. */
typedef struct SurfGenContext {
  const SurfGenBuild *build;
  const SurfGenSurface *surface;
  Mesh *mesh;
  VMap *normals, *xfrm, *size;
  XObject soup;
  GV *sample;            /* filled at each candidate for the input effects and the particle slice */
  XObject shader, slice; /* the particle shader and its slice over "particleSample", or null */
  ParticleRecord record; /* what the particle shader's first layer writes */
  int32_t random, created;
  /* Per bin. */
  XObject binShader, displace; /* the texture layer's shader of the bin and its slice over
                                  "displace" (null without displacement) */
  float amount;                /* the displacement amount */
  int32_t vertexSize;
  int32_t words[3]; /* per input its vertex word, -1 none */
  float *vertices;  /* vertexSize floats each */
  uint32_t vertexCount, base;
  size_t vertexBytes;  /* allocated */
  uint32_t *triangles; /* three vertex indices each */
  uint32_t triangleCount;
  size_t triangleBytes; /* allocated */
} SurfGenContext;

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static SurfGenContext *ContextOf(XObject self) { return (SurfGenContext *)XObjectCastTrans(self); }

/* The array grown to hold at least need bytes (*bytes: what it holds now, updated).  Raises. */
static void *Room(void *array, size_t *bytes, size_t need) {
  if (need <= *bytes)
    return array;
  size_t grown = *bytes ? 2 * *bytes : 4096;
  if (grown < need)
    grown = need;
  array = StdRealloc(array, *bytes, grown);
  *bytes = grown;
  return array;
}

/* ---- Receiver ---- */

static void FillSample(SurfGenContext *c, const double position[3], const double normal[3]);

/* Moves the vertex (its first three words) by the displacement the bin's slice gives at it, in
   world space, taken back to the object's.  Raises what the slice raises. */
static void DisplaceVertex(SurfGenContext *c, float *vertex) {
  const double position[3] = {vertex[0], vertex[1], vertex[2]}, normal[3] = {vertex[6], vertex[7], vertex[8]};
  FillSample(c, position, normal);
  SVPktDisplace *d = SVDisplace(c->sample);
  if (!d)
    return;
  memset(d, 0, sizeof *d);
  d->maxDisp = c->amount;
  CkptMethodThrow(TBX_CALL(TBXSLICE, TbxSlice, c->displace, Evaluate)(c->displace, c->sample));
  d = SVDisplace(c->sample);
  if (!d)
    return;
  /* The inverse of the world 3x3 is the transpose of the normal matrix. */
  const Matrix *n = &c->surface->normals;
  for (int r = 0; r < 3; r++)
    vertex[r] += (float)(n->m[0][r] * d->dispVector[0] + n->m[1][r] * d->dispVector[1] +
                         n->m[2][r] * d->dispVector[2]);
}

static int32_t GenSoupTestBox(XObject, const float *) { return 1; }

/* A block of triangles starts: its indices count from the vertices sent so far. */
static KxResult GenSoupSegment(XObject self, uint32_t, int32_t type) {
  SurfGenContext *c = ContextOf(self);
  c->base = c->vertexCount;
  return type == 3 ? 0 : 1;
}

static KxResult GenSoupVertex(XObject self, const float *values, uint32_t *index) {
  SurfGenContext *c = ContextOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const size_t size = sizeof(float) * (size_t)c->vertexSize;
  c->vertices = (float *)Room(c->vertices, &c->vertexBytes, size * ((size_t)c->vertexCount + 1));
  float *vertex = c->vertices + (size_t)c->vertexCount * (size_t)c->vertexSize;
  memcpy(vertex, values, size);
  if (c->displace)
    DisplaceVertex(c, vertex);
  if (index)
    *index = c->vertexCount - c->base;
  c->vertexCount++;
  CkptEnd();
  return 0;
}

static KxResult GenSoupPolygon(XObject self, uint32_t i, uint32_t j, uint32_t k) {
  SurfGenContext *c = ContextOf(self);
  const uint32_t at[3] = {c->base + i, c->base + j, c->base + k};
  if (at[0] >= c->vertexCount || at[1] >= c->vertexCount || at[2] >= c->vertexCount)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  c->triangles = (uint32_t *)Room(c->triangles, &c->triangleBytes, sizeof at * ((size_t)c->triangleCount + 1));
  memcpy(c->triangles + 3 * (size_t)c->triangleCount, at, sizeof at);
  c->triangleCount++;
  CkptEnd();
  if (c->displace) {
    /* Displaced, the three corners take the face's normal. */
    float *v[3];
    for (int k = 0; k < 3; k++)
      v[k] = c->vertices + (size_t)at[k] * (size_t)c->vertexSize;
    double e1[3], e2[3];
    for (int a = 0; a < 3; a++)
      e1[a] = v[1][a] - v[0][a], e2[a] = v[2][a] - v[0][a];
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length > 0.0)
      for (int k = 0; k < 3; k++)
        for (int a = 0; a < 3; a++)
          v[k][6 + a] = (float)(n[a] / length);
  }
  return 0;
}

static void GenSoupConnect(XObject, int32_t) {}

static XCOMMethod gGenSoup[TRIANGLESOUP_SLOTS] = {NULL,
                                                  NULL,
                                                  NULL,
                                                  (XCOMMethod)GenSoupTestBox,
                                                  (XCOMMethod)GenSoupSegment,
                                                  (XCOMMethod)GenSoupVertex,
                                                  (XCOMMethod)GenSoupPolygon,
                                                  (XCOMMethod)GenSoupConnect};

/* ---- Points ---- */

static double Clamp01d(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

/* The sample filled from a point of the current surface: world and object position, and the
   world normal as geometric and shading normal. */
static void FillSample(SurfGenContext *c, const double position[3], const double normal[3]) {
  const SurfGenSurface *s = c->surface;
  double n[3], length = 0.0;
  SVPktPosition *pos = c->sample ? SVPositionPacket(c->sample) : NULL;
  if (!pos)
    return;
  for (int r = 0; r < 3; r++) {
    pos->oPos[r] = pos->uPos[r] = position[r];
    pos->wPos[r] = s->offset[r];
    n[r] = 0.0;
    for (int k = 0; k < 3; k++) {
      pos->wPos[r] += s->frame.m[r][k] * position[k];
      n[r] += s->normals.m[r][k] * normal[k];
    }
    length += n[r] * n[r];
  }
  length = sqrt(length);
  /* A packet's address holds only until the next access that may grow the vector. */
  SVPktSurfNormal *sn = SVSurfNormalPacket(c->sample);
  if (sn)
    for (int r = 0; r < 3; r++)
      sn->gNorm[r] = sn->uNorm[r] = sn->wNorm0[r] = sn->wNorm[r] = (float)(length > 0.0 ? n[r] / length : 0.0);
}

/* The factor an input's effect and gradient give at the filled sample: the gradient at the
   effect's value, shifted by the locator's texture offset; 1 without effect or sample. */
static double InputFactor(const SurfGenContext *c, const SurfGenInput *in) {
  if (!in->effect || !c->sample)
    return 1.0;
  float value[16] = {0.0f};
  if (KX_FAILED(XCOM_METHOD(in->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(in->effect, c->sample, value,
                                                                                 c->build->item))) {
    return 1.0;
  }
  double x = value[0];
  const SVPktTxtrLocator *loc = SVTxtrLocatorPacket(c->sample);
  if (loc)
    x += (0.3 * loc->textureOffset[0] + 0.59 * loc->textureOffset[1] + 0.11 * loc->textureOffset[2] - 0.5) * 0.1 *
         loc->textureOffsetAmp;
  return in->gradient ? GradStackEvaluate(in->gradient, x) : 1.0;
}

/* Runs the particle slice on the filled sample: the particle record cleared, with the next
   random value as its id, the shading normal, density and size 1.  The slice's first layer
   writes the generator's minimum distance, density and scale, the shader tree's layers then
   theirs.  The density and size the slice leaves (without a slice, those of its first layer).
   Raises what the slice raises. */
static void ParticleFactors(SurfGenContext *c, double *density, double *size) {
  *density = c->record.density, *size = c->record.size;
  if (!c->slice)
    return;
  float normal[3];
  const SVPktSurfNormal *sn = SVSurfNormalPacket(c->sample);
  if (!sn)
    return;
  memcpy(normal, sn->wNorm, sizeof normal);
  SVPktParticle *p = SVParticleSample(c->sample);
  if (!p)
    return;
  memset(p, 0, sizeof *p);
  p->ID = NextRandom(&c->random);
  memcpy(p->ptVectorA, normal, sizeof normal);
  p->particleDensity = p->size = 1.0f;
  CkptMethodThrow(TBX_CALL(TBXSLICE, TbxSlice, c->slice, Evaluate)(c->slice, c->sample));
  p = SVParticleSample(c->sample);
  if (p)
    *density = p->particleDensity, *size = p->size;
}

/* The density of a point before the point density: the particle slice's, its weight map and its
   input. */
static double PointDensity(SurfGenContext *c, double weight, int32_t hasWeight) {
  double density = 1.0, unused = 1.0;
  ParticleFactors(c, &density, &unused);
  if (hasWeight)
    density *= Clamp01d(weight);
  return density * InputFactor(c, &c->build->inputs[0]);
}

/* The density at a candidate point (the interpolated vertex words). */
static float GenDensity(void *user, const float data[]) {
  SurfGenContext *c = (SurfGenContext *)user;
  const double position[3] = {data[0], data[1], data[2]}, normal[3] = {data[6], data[7], data[8]};
  FillSample(c, position, normal);
  const double density = PointDensity(c, c->words[0] >= 0 ? data[c->words[0]] : 0.0, c->words[0] >= 0);
  return (float)(density * c->build->pointDensity);
}

/* The rotation that turns the up axis onto the unit vector n, as the nine floats of its transpose. */
static void UpFrame(int32_t upAxis, const double n[3], float out[9]) {
  double up[3] = {0.0, 0.0, 0.0};
  up[upAxis >= 0 && upAxis <= 2 ? upAxis : 1] = 1.0;
  double axis[3] = {up[1] * n[2] - up[2] * n[1], up[2] * n[0] - up[0] * n[2], up[0] * n[1] - up[1] * n[0]};
  const double s = sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double cs = up[0] * n[0] + up[1] * n[1] + up[2] * n[2];
  if (s > 0.0) {
    for (double &a : axis)
      a /= s;
  } else {
    axis[0] = 1.0, axis[1] = axis[2] = 0.0;
  }
  /* Rodrigues: R = cos I + sin [axis]x + (1 - cos) axis axis^T. */
  const double k[3][3] = {{0.0, -axis[2], axis[1]}, {axis[2], 0.0, -axis[0]}, {-axis[1], axis[0], 0.0}};
  for (int r = 0; r < 3; r++)
    for (int col = 0; col < 3; col++) {
      const double value = (r == col ? cs : 0.0) + s * k[r][col] + (1.0 - cs) * axis[r] * axis[col];
      out[3 * col + r] = (float)value; /* the transpose, row by row */
    }
}

/* Each accepted point: a vertex of the output mesh, or 0x80000015 once the ceiling is reached. */
static int32_t GenPoint(void *user, const double data[]) {
  SurfGenContext *c = (SurfGenContext *)user;
  const SurfGenBuild *b = c->build;
  if (c->created >= b->maxCount)
    return SURFGEN_CEILING;
  double n[3] = {data[6], data[7], data[8]};
  FillSample(c, data, n);
  double density = 1.0, size = 1.0;
  ParticleFactors(c, &density, &size);
  if (c->words[1] >= 0)
    size *= Clamp01d(data[c->words[1]]);
  size *= InputFactor(c, &b->inputs[1]);
  double dir[3] = {0.0, 0.0, 0.0};
  if (c->words[2] >= 0)
    for (int a = 0; a < 3; a++)
      dir[a] = data[c->words[2] + a];
  const double dirLength = sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  if (dirLength > 0.0) {
    for (int a = 0; a < 3; a++)
      n[a] = dir[a] / dirLength;
    size *= dirLength;
  } else {
    const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length > 0.0)
      for (double &v : n)
        v /= length;
  }
  const SurfGenSurface *s = c->surface;
  double position[3], normal[3];
  for (int r = 0; r < 3; r++) {
    position[r] = s->offset[r];
    normal[r] = 0.0;
    for (int k = 0; k < 3; k++) {
      position[r] += s->frame.m[r][k] * data[k];
      normal[r] += s->normals.m[r][k] * n[k] * size;
    }
  }
  Vertex *v = MeshNewVertex(c->mesh, position);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  const float normalF[3] = {(float)normal[0], (float)normal[1], (float)normal[2]};
  const float sizeF = (float)size;
  VMapSet(c->normals, v, normalF);
  VMapSet(c->size, v, &sizeF);
  const double length = sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  double unit[3] = {0.0, 1.0, 0.0};
  if (length > 0.0)
    for (int a = 0; a < 3; a++)
      unit[a] = normal[a] / length;
  float frame[9];
  UpFrame(b->upAxis, unit, frame);
  VMapSet(c->xfrm, v, frame);
  c->created++;
  return 0;
}

/* ---- Bins ---- */

typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef int32_t (*TvSizeFn)(XObject);

/* 1 when the element lists the feature of that code and name. */
static int32_t HasFeature(XObject element, uint32_t code, const char *name) {
  const int32_t n = TBX_CALL(TBXKIND, TbxKind, element, FeatureCount)(element, code);
  for (int32_t i = 0; i < n; i++) {
    const char *other = NULL;
    if (!KX_FAILED(TBX_CALL(TBXKIND, TbxKind, element, FeatureByIndex)(element, code, i, &other)) && other &&
        !strcmp(other, name))
      return 1;
  }
  return 0;
}

/* Adds a feature to the description; its word, or -1.  Raises. */
static int32_t AddFeature(XObject vertex, uint32_t code, const char *name) {
  int32_t index = -1;
  uint32_t offset = 0;
  CkptMethodThrow(XCOM_METHOD(vertex, TVERTEX_SLOT_ADD, TvAddFn)(vertex, code, name, &index));
  return KX_FAILED(XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(vertex, code, name, &offset))
             ? -1
             : (int32_t)offset;
}

/* Whether a bin of the source qualifies: the layer applies to it, or its material is the tag. */
static int32_t BinQualifies(const SurfGenBuild *b, CineItem *source, XObject bin) {
  if (!b->locator) {
    MeshBin *meshBin = MeshBinLookupObj(source, bin);
    return meshBin && TextureLayerTestBinItem(b->item, meshBin, source) ? 1 : 0;
  }
  if (!b->ptag)
    return 1;
  MeshBin *meshBin = MeshBinLookupObj(source, bin);
  const char *material = meshBin ? MeshBinMaterialPTag(meshBin) : NULL;
  if (!material && meshBin && MeshBinGetMesh(meshBin))
    material = MeshDefaultTag(MeshBinGetMesh(meshBin), PTAG_MATR);
  return material && !strcmp(material, b->ptag) ? 1 : 0;
}

static void ClearBinArm(void *p) {
  SurfGenContext *c = (SurfGenContext *)p;
  c->vertexCount = c->triangleCount = c->base = 0;
  if (c->displace)
    XObjectRelease(c->displace);
  if (c->binShader)
    XObjectRelease(c->binShader);
  c->displace = c->binShader = NULL;
  c->amount = 0.0f;
}

/* The shader's slice over a type that writes the packet, or null. */
static XObject SliceOver(XObject shader, const char *packet) {
  XObject type = VTypeAllocate("sample");
  XObject slice = NULL;
  if (type && VTypeAddPacket(type, packet, VTYPE_WRITE) &&
      TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, NULL, &slice) < 0)
    slice = NULL;
  XObjectRelease(type);
  return slice;
}

/* The texture layer's bin: its layered shader over the layer stack (with the zeroed "shaderType"
   a bin's shader gets) and, when one evaluation of its "displace" slice reports an amount, that
   slice and amount for the receiver.  Raises. */
static void PrepareDisplacement(SurfGenContext *c, CineItem *source, XObject bin) {
  const SurfGenBuild *b = c->build;
  MeshBin *meshBin = b->stack && !b->locator ? MeshBinLookupObj(source, bin) : NULL;
  if (!meshBin || !c->sample)
    return;
  c->binShader = TableauShaderCreate2(NULL, b->nodal, b->stack, NULL, meshBin, source, NULL);
  c->displace = c->binShader ? SliceOver(c->binShader, "displace") : NULL;
  SVPktDisplace *d = c->displace ? SVDisplace(c->sample) : NULL;
  if (d) {
    memset(d, 0, sizeof *d);
    d->dispVectorLock = 1; /* asks for the distance alone */
    CkptMethodThrow(TBX_CALL(TBXSLICE, TbxSlice, c->displace, Evaluate)(c->displace, c->sample));
    d = SVDisplace(c->sample);
  }
  if (d && d->dispSet && d->maxDisp > 0.0f) {
    c->amount = d->maxDisp;
    return;
  }
  if (c->displace)
    XObjectRelease(c->displace);
  c->displace = NULL;
}

/* Samples one bin of the current surface and scatters its triangles.  Raises. */
static void ScatterBin(SurfGenContext *c, XObject bin) {
  const SurfGenBuild *b = c->build;
  XObject element = XObjectQuery(bin, gPSys.tsurfIID);
  if (!element)
    return;
  CkptArm1(1, ReleaseArm, element);
  CkptArm1(1, ClearBinArm, c);
  XObject vertex = TableauVertexAllocate();
  if (!vertex)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, vertex);
  for (const char *name : {"pos", "opos", "norm", "vel"})
    AddFeature(vertex, TBX_FEATURE_BASE, name);
  static const uint32_t kCodes[3] = {VMAP_WGHT, VMAP_WGHT, VECT_CODE};
  for (int32_t k = 0; k < 3; k++) {
    const char *name = b->inputs[k].vmap;
    c->words[k] = name && HasFeature(element, kCodes[k], name) ? AddFeature(vertex, kCodes[k], name) : -1;
  }
  c->vertexSize = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, TvSizeFn)(vertex);
  if (c->vertexSize < 12)
    CkptRecover(KXe_FAILED);
  PrepareDisplacement(c, c->surface->source, bin);
  CkptMethodThrow(TBX_CALL(TBXKIND, TbxKind, element, SetVertex)(element, vertex));
  float box[6];
  CkptMethodThrow(TBX_CALL(TBXKIND, TbxKind, element, Bound)(element, box));
  CkptMethodThrow(TBX_CALL(TBXSURF, TbxSurf, element, Sample)(element, box, -1.0f, c->soup));
  if (!c->triangleCount)
    return;
  /* Edges are refined down to a quarter of the spacing where the density changes, and always
     below twice the spacing: each triangle then receives a couple of points at most, from a
     hash of its own centre, which spreads them evenly. */
  SurfaceCloud *cloud = SurfaceCloudCreate(c->vertexSize, b->useBase ? 3 : 0, 2.0 * b->spacing, 0.25 * b->spacing,
                                           GenDensity, GenPoint, c);
  if (!cloud)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, (CkptFn1)SurfaceCloudDestroy, cloud);
  NextRandom(&c->random);
  SurfaceCloudSetSeed(cloud, c->random);
  if (b->minDistance > 0.0)
    SurfaceCloudSetCollision(cloud, b->minDistance);
  for (uint32_t t = 0; t < c->triangleCount && c->created < b->maxCount; t++) {
    const uint32_t *at = c->triangles + 3 * (size_t)t;
    const size_t words = (size_t)c->vertexSize;
    SurfaceCloudTriangle(cloud, c->vertices + at[0] * words, c->vertices + at[1] * words,
                         c->vertices + at[2] * words);
  }
}

static void FreeContextArm(void *p) {
  SurfGenContext *c = (SurfGenContext *)p;
  if (c->vertices)
    FreeHeap(c->vertices, c->vertexBytes);
  if (c->triangles)
    FreeHeap(c->triangles, c->triangleBytes);
  if (c->soup)
    XObjectRelease(c->soup);
  if (c->sample)
    GVDestroy(c->sample);
  if (c->slice)
    XObjectRelease(c->slice);
  if (c->shader)
    XObjectRelease(c->shader);
}

/* One bin of the current surface, when it qualifies; a failure ends the bin (the points made
** stay), running out of memory ends the generation.  Raises that. */
static void TryBin(SurfGenContext *c, int32_t n) {
  const SurfGenSurface *s = c->surface;
  XObject bin = NULL;
  if (KX_FAILED(IMESH_CALL(IMSURF, ImSurf, s->surface, BinByIndex)(s->surface, n, &bin)) || !bin)
    return;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    if (code == KXe_OUTOFMEMORY)
      CkptRecover(code);
    return;
  }
  CkptArm1(1, ReleaseArm, bin);
  if (BinQualifies(c->build, s->source, bin))
    ScatterBin(c, bin);
  CkptEnd();
}

/* Every bin of every surface while fewer points than the maximum exist.  Raises. */
static void ScatterSurfaces(SurfGenContext *c) {
  const SurfGenBuild *b = c->build;
  for (uint32_t i = 0; i < b->surfaceCount && c->created < b->maxCount; i++) {
    c->surface = &b->surfaces[i];
    int32_t bins = 0;
    if (KX_FAILED(IMESH_CALL(IMSURF, ImSurf, c->surface->surface, BinCount)(c->surface->surface, &bins)))
      continue;
    for (int32_t n = 0; n < bins && c->created < b->maxCount; n++)
      TryBin(c, n);
  }
}

/* The particle shader's first layer: the record's minimum distance, density and scale. */
static void RecordEvaluate(void *data, GV *sample, int32_t) {
  const ParticleRecord *r = (const ParticleRecord *)data;
  SVPktParticle *p = SVParticleSample(sample);
  if (p)
    p->length = r->length, p->particleDensity = r->density, p->size = r->size;
}
static const LShaderLayerFuncs kRecordFuncs = {NULL, RecordEvaluate, NULL, NULL, NULL, NULL};

/* Scatters the points of every surface into the mesh.  Raises. */
static void Generate(const SurfGenBuild *b, Mesh *mesh) {
  SurfGenContext c;
  memset(&c, 0, sizeof c);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  c.build = b;
  c.mesh = mesh;
  c.random = b->seed;
  CkptArm1(1, FreeContextArm, &c);
  c.normals = VMapFindPublic(mesh, VMAP_NORM, "normals", 1);
  c.xfrm = VMapFindPublic(mesh, XFRM_CODE, "xfrm", 1);
  c.size = VMapFindPublic(mesh, PSIZ_CODE, "size", 1);
  if (!c.normals || !c.xfrm || !c.size)
    CkptRecover(KXe_FAILED);
  c.soup = XObjectAllocate("surfGen.trisoup", &c, gPSys.soupIID);
  if (!c.soup)
    CkptRecover(KXe_OUTOFMEMORY);
  c.record.length = (float)b->minDistance;
  c.record.density = (float)b->density;
  c.record.size = (float)b->scale;
  if (b->stack) {
    /* The particle shader takes the record as its first layer, so its slice is made again. */
    XObject slice = SceneParticleShader(b->item, b->stack, b->nodal, 0, NULL, &c.shader);
    if (slice)
      XObjectRelease(slice);
    if (c.shader) {
      LShaderAddLayer(c.shader, 1, &kRecordFuncs, "particleSample", 0, &c.record);
      LShaderAddPacket(c.shader, "particleSample", VTYPE_WRITE);
      c.slice = SliceOver(c.shader, "particleSample");
    }
  }
  XObject type = RenderSampleVType();
  c.sample = type ? GVCreate("sample", type, 0) : NULL;
  if (!c.sample)
    CkptRecover(KXe_OUTOFMEMORY);
  ScatterSurfaces(&c);
  const int32_t created = c.created;
  CkptEnd();
  LogSubSystem log = LogSubSystemLookup("surfGen");
  if (log) {
    const char *name = CineItemUniqueName(b->item);
    if (created < b->maxCount)
      LogMessage((XObject)log, 1, "Generator '%s': %d particles created\n", name ? name : "", created);
    else
      LogMessage((XObject)log, 2, "Generator '%s': particle ceiling exceeded\n", name ? name : "");
    XObjectRelease((XObject)log);
  }
}

/* ---- The generator record as a mesh-stack filter ---- */

static void FreeBuild(SurfGenBuild *b) {
  for (uint32_t i = 0; i < b->surfaceCount; i++)
    if (b->surfaces[i].surface)
      XObjectRelease(b->surfaces[i].surface);
  if (b->surfaces)
    FreeHeap(b->surfaces, sizeof(SurfGenSurface) * b->surfaceCapacity);
  for (SurfGenInput &in : b->inputs) {
    StringFree(in.vmap);
    if (in.effect)
      XObjectRelease(in.effect);
    GradStackDestroy(in.gradient);
  }
  StringFree(b->ptag);
  if (b->stack)
    EvalStackRelease(b->stack);
  if (b->nodal)
    XObjectRelease(NodalEvaluatorObject(b->nodal));
  FreeHeap(b, sizeof *b);
}
static void FreeBuildArm(void *b) { FreeBuild((SurfGenBuild *)b); }
static void BuildFree(void *data, int32_t) { FreeBuild((SurfGenBuild *)data); }

static void DestroyMeshArm(void *mesh) { MeshDestroy((Mesh *)mesh); }

/* The filter's build: a new mesh, with the points when the generator is on and has surfaces. */
static Mesh *BuildGenerate(void *data, void *, const MeshFilterTable *) {
  const SurfGenBuild *b = (const SurfGenBuild *)data;
  Mesh *volatile mesh = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  mesh = MeshCreate();
  if (!mesh)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyMeshArm, mesh);
  if (b->enabled && b->surfaceCount)
    Generate(b, mesh);
  CkptEnd();
  return mesh;
}

static int32_t BuildSize(void *) { return 200; }

static const MeshFilterTable kBuildTable = {BuildFree, BuildSize, NULL, NULL, NULL, NULL, BuildGenerate, NULL};

/* ---- The modifier ---- */

static void FreeInstance(SurfGenInstance *m) {
  for (uint32_t i = 0; i < m->count; i++)
    if (m->records[i].ifc)
      XObjectRelease(m->records[i].ifc);
  if (m->records)
    FreeHeap(m->records, m->recordBytes);
  NodalEvaluatorDestroy(m->nodal);
  FreeHeap(m, sizeof *m);
}
static void FreeInstanceArm(void *m) { FreeInstance((SurfGenInstance *)m); }

static int32_t Declare(CineModEvalObj *eval, CineItem *item, int32_t channel, int32_t flags) {
  const int32_t at = CineEval2AddChannel(eval, item, channel, flags);
  if (at < 0)
    CkptRecover(KXe_FAILED);
  return at;
}

/* Whether the item may be a source: it offers "surfaceItem". */
static int32_t IsSurfaceItem(CineItem *item) { return item && SurfGenTestSource(CineItemType(item)); }

/* Adds a source record for the item (one that offers "surfaceItem").  Raises. */
static void AddRecord(SurfGenInstance *m, CineItem *item) {
  m->records = (SurfGenSourceRecord *)Room(m->records, &m->recordBytes, sizeof(SurfGenSourceRecord) * (m->count + 1));
  SurfGenSourceRecord *r = &m->records[m->count];
  memset(r, 0, sizeof *r);
  r->item = item;
  r->hidden = Declare(m->eval, item, 23, CINE_MODCHAN_INPUT);
  r->world = Declare(m->eval, item, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT);
  r->ifc = CineItemInterface(item, gGen.surfaceItemIID);
  if (!r->ifc)
    CkptRecover(KXe_NOINTERFACE);
  m->count++;
  XObject e = CineModEvalToExport(m->eval);
  if (!e)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, e);
  CkptMethodThrow(IMESH_CALL(IMSITEM, ImSItem, r->ifc, AddEvaluationInputs)(r->ifc, e, &r->surface));
}

static int32_t GenModTest(void *, CineItem *) { return 1; }

static void *GenModAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  SurfGenInstance *m = (SurfGenInstance *)StdAlloc(sizeof *m);
  memset(m, 0, sizeof *m);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeInstanceArm, m);
  Cinema *scene = CineItemContext(item);
  m->item = item;
  m->eval = eval;
  m->locator = CineItemType(item) == gGen.locType;
  m->sceneItem = SceneItem(scene);
  m->render = CineRenderItem(scene);
  m->source = SurfGenSource(item);
  for (int32_t &a : m->attr)
    a = -1;
  const int32_t first = m->locator ? LOC_MESH : SG_MESH;
  m->attr[A_MESH] = Declare(eval, item, first, CINE_MODCHAN_OUTPUT);
  static const int32_t kOffsets[] = {1, 4, 5, 6, 7, 3, 2}; /* spacing, maxCount, minDist, seed, useBase, scale, density */
  for (int32_t k = 0; k < 7; k++)
    m->attr[A_SPACING + k] = Declare(eval, item, first + kOffsets[k], CINE_MODCHAN_INPUT);
  m->attr[A_ENABLE] = Declare(eval, item, m->locator ? 12 : SG_ENABLE, CINE_MODCHAN_INPUT);
  if (m->locator)
    m->attr[A_PTAG] = Declare(eval, item, LOC_MESH + 8, CINE_MODCHAN_INPUT);
  m->attr[A_UPAXIS] = SceneAddUpAxisChannel(scene, eval);
  if (m->locator && m->sceneItem)
    m->attr[A_STACK] = Declare(eval, m->sceneItem, 12, CINE_MODCHAN_INPUT); /* the scene's shader stack */
  else if (!m->locator && m->render)
    m->attr[A_STACK] = Declare(eval, m->render, RENDER_SPGSTACK, CINE_MODCHAN_INPUT);
  if (m->render)
    m->nodal = NodalEvaluatorCreate(m->render);
  const int32_t inputs = m->locator ? LOC_MESH + 10 : SG_MESH + 8;
  for (int32_t k = 0; k < 7; k++)
    m->attr[A_INPUTS + k] = Declare(eval, item, inputs + k, CINE_MODCHAN_INPUT);
  if (m->source) {
    if (IsSurfaceItem(m->source)) {
      AddRecord(m, m->source);
    } else if (CineItemTestType(m->source, 1)) {
      HyGraph *members = GroupItemGraph(scene);
      const int32_t n = members ? HyGraphFwdCount(members, m->source) : 0;
      for (int32_t i = 0; i < n; i++) {
        CineItem *member = (CineItem *)HyGraphFwdByIndex(members, m->source, i);
        if (IsSurfaceItem(member))
          AddRecord(m, member);
      }
    }
  } else if (!m->locator) {
    CineItemEnum *cursor = CineItemEnumCreate(scene, 3);
    if (cursor) {
      CkptArm1(1, (CkptFn1)CineItemEnumDestroy, cursor);
      for (CineItem *other = CineItemEnumFirst(cursor); other; other = CineItemEnumNext(cursor))
        if (IsSurfaceItem(other))
          AddRecord(m, other);
    }
  }
  CkptEnd();
  return m;
}

/* With a source, the first record must be it; without, the scene's surface items must be the records. */
static int32_t GenModStillValid(void *, void *instance, CineItem *item, void *) {
  const SurfGenInstance *m = (const SurfGenInstance *)instance;
  CineItem *source = SurfGenSource(item);
  if (source)
    return !IsSurfaceItem(source) || (m->count > 0 && m->records[0].item == source);
  if (m->locator)
    return m->count == 0;
  uint32_t seen = 0;
  int32_t same = 1;
  CineItemEnum *cursor = CineItemEnumCreate(CineItemContext(item), 3);
  if (!cursor)
    return 0;
  for (CineItem *other = CineItemEnumFirst(cursor); same && other; other = CineItemEnumNext(cursor))
    if (IsSurfaceItem(other))
      same = seen < m->count && m->records[seen++].item == other;
  CineItemEnumDestroy(cursor);
  return same && seen == m->count;
}

static void GenModFree(void *, void *instance) { FreeInstance((SurfGenInstance *)instance); }

/* The instance behind the attributes being evaluated, or null. */
static CineModInst *InstanceOfAttrs(CineModAttrs *attrs) {
  return attrs && attrs->ops->isInstance ? (CineModInst *)(void *)((char *)attrs - offsetof(CineModInst, source))
                                         : NULL;
}

/* The "used" flags of the cache being evaluated, all cleared (made on first use).  Raises. */
static BT *UsedFlags(CineModAttrs *attrs, int32_t *kept) {
  CineModInst *inst = InstanceOfAttrs(attrs);
  BT *used = inst ? (BT *)Mod_CacheData(inst) : NULL;
  *kept = inst != NULL;
  if (used) {
    BTPosition at;
    for (SurfGenUsed *u = (SurfGenUsed *)BTFirst(used, &at); u; u = (SurfGenUsed *)BTNext(used, &at))
      u->used = 0;
    return used;
  }
  used = BTCreate(8, sizeof(SurfGenUsed), NULL, NULL);
  if (!used)
    CkptRecover(KXe_OUTOFMEMORY);
  if (inst) {
    if (CKPT_BEGIN()) {
      BTDestroy(used);
      CkptPropagate();
      return NULL;
    }
    Mod_SetCacheData(inst, used);
    CkptEnd();
    *kept = 1;
  } else {
    CkptArm1(1, (CkptFn1)BTDestroy, used);
  }
  return used;
}

static void MarkUsed(BT *used, CineItem *item) {
  BTPosition at;
  SurfGenUsed key = {item, 1};
  SurfGenUsed *found = (SurfGenUsed *)BTSearch(used, item, &at); /* keyed by the item's address */
  if (found)
    found->used = 1;
  else
    BTInsert(used, &key, &at);
}

static const char *Text(CineModAttrs *attrs, int32_t attribute) {
  const DString *ds = attribute >= 0 ? (const DString *)CineEval2AttrReadVal(attrs, attribute) : NULL;
  const char *text = ds ? DStringString((DString *)ds) : NULL;
  return text && *text ? text : NULL;
}

/* Whether any bin of the surface qualifies. */
static int32_t AnyBin(const SurfGenBuild *b, CineItem *source, XObject surface) {
  int32_t bins = 0;
  if (KX_FAILED(IMESH_CALL(IMSURF, ImSurf, surface, BinCount)(surface, &bins)))
    return 0;
  for (int32_t n = 0; n < bins; n++) {
    XObject bin = NULL;
    if (KX_FAILED(IMESH_CALL(IMSURF, ImSurf, surface, BinByIndex)(surface, n, &bin)) || !bin)
      continue;
    const int32_t ok = BinQualifies(b, source, bin);
    XObjectRelease(bin);
    if (ok)
      return 1;
  }
  return 0;
}

/* The source's surface object, read with mesh smoothing off on this thread.  Raises what the
   read raises (smoothing back on then too). */
static KxResult ReadSurface(const SurfGenSourceRecord *r, XObject exported, XObject *surface) {
  KxResult rc = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MeshSmoothingSuspendArmed();
  rc = IMESH_CALL(IMSITEM, ImSItem, r->ifc, SurfaceFromAttributes)(r->ifc, exported, r->surface, surface);
  CkptEnd();
  return rc;
}

/* Step 2 for one source: its surface entry when it is shown and has a qualifying bin.  Raises. */
static void AddSurface(SurfGenBuild *b, const SurfGenSourceRecord *r, CineModAttrs *attrs, XObject exported,
                       BT *used) {
  if (CineEval2AttrGetInt(attrs, r->hidden) & 2)
    return;
  XObject surface = NULL;
  const KxResult rc = ReadSurface(r, exported, &surface);
  if (KX_FAILED(rc) || !surface) {
    if (surface)
      XObjectRelease(surface);
    if (rc == KXe_OUTOFMEMORY)
      CkptRecover(rc);
    return;
  }
  SurfGenSurface *s = &b->surfaces[b->surfaceCount++]; /* the record holds the surface from here on */
  s->source = r->item;
  s->surface = surface;
  if (!AnyBin(b, r->item, surface)) {
    XObjectRelease(surface);
    s->surface = NULL;
    b->surfaceCount--;
    return;
  }
  MatrixIdent(&s->frame);
  const Matrix4 *world = (const Matrix4 *)CineEval2AttrReadVal(attrs, r->world);
  if (world) {
    Matrix4GetSubMatrix(&s->frame, world, 1);
    for (int k = 0; k < 3; k++)
      s->offset[k] = world->m[3][k];
  }
  s->normals = s->frame;
  if (!MatrixInvert(&s->normals, &s->frame))
    s->normals = s->frame;
  MatrixTranspose(&s->normals);
  MarkUsed(used, r->item);
}

static void GenModEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  SurfGenInstance *m = (SurfGenInstance *)instance;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* Every input is read before anything can fail, so that a failed run still depends on them
     all and runs again when one changes. */
  for (int32_t k = A_SPACING; k < A_COUNT; k++)
    if (m->attr[k] >= 0)
      CineEval2AttrReadVal(attrs, m->attr[k]);
  for (uint32_t i = 0; i < m->count; i++) {
    CineEval2AttrReadVal(attrs, m->records[i].hidden);
    CineEval2AttrReadVal(attrs, m->records[i].world);
    CineEval2AttrReadVal(attrs, m->records[i].surface);
  }
  SurfGenBuild *b = (SurfGenBuild *)StdAlloc(sizeof *b);
  memset(b, 0, sizeof *b);
  CkptArm1(0, FreeBuildArm, b);
  b->item = m->item;
  b->sceneItem = m->sceneItem;
  b->source = m->source;
  b->locator = m->locator;
  const double spacing = CineEval2AttrGetFloat(attrs, m->attr[A_SPACING]);
  b->spacing = spacing >= 0.001 ? spacing : 0.001; /* also for a spacing that is not a number */
  const double minDist = CineEval2AttrGetFloat(attrs, m->attr[A_MINDIST]);
  b->minDistance = minDist < b->spacing ? minDist : b->spacing;
  b->density = CineEval2AttrGetFloat(attrs, m->attr[A_DENSITY]);
  b->scale = CineEval2AttrGetFloat(attrs, m->attr[A_SCALE]);
  b->pointDensity = SpacingToDensity(b->spacing);
  b->maxCount = CineEval2AttrGetInt(attrs, m->attr[A_MAXCOUNT]);
  b->seed = CineEval2AttrGetInt(attrs, m->attr[A_SEED]);
  b->useBase = m->locator || CineEval2AttrGetInt(attrs, m->attr[A_USEBASE]) ? 1 : 0;
  const int32_t enable = CineEval2AttrGetInt(attrs, m->attr[A_ENABLE]);
  b->enabled = m->locator ? !(enable & 2) : enable != 0;
  b->upAxis = m->attr[A_UPAXIS] >= 0 ? CineEval2AttrGetInt(attrs, m->attr[A_UPAXIS]) : 1;
  const char *ptag = Text(attrs, m->attr[A_PTAG]);
  if (ptag && strcmp(ptag, "(all)"))
    b->ptag = StringCopy(ptag);
  void *stackValue = m->attr[A_STACK] >= 0 ? CineEval2AttrReadVal(attrs, m->attr[A_STACK]) : NULL;
  if ((b->stack = stackValue ? EvalStackExoExtract(stackValue) : NULL) != NULL)
    EvalStackAddRef(b->stack);
  if (m->nodal) {
    NodalEvaluatorSetAttr(attrs, m->nodal);
    XObjectAddRef(NodalEvaluatorObject(m->nodal));
    b->nodal = m->nodal;
  }
  static const int32_t kMaps[3] = {IN_DENSMAP, IN_SIZEMAP, IN_DIRMAP};
  for (int32_t k = 0; k < 3; k++) {
    SurfGenInput *in = &b->inputs[k];
    const char *name = Text(attrs, m->attr[A_INPUTS + kMaps[k]]);
    in->kind = k;
    in->vmap = name ? StringCopy(name) : NULL;
    if (k == 2)
      continue; /* the direction has no effect */
    /* The effect channel, then the gradient channel, sit just before the map's. */
    const char *effect = Text(attrs, m->attr[A_INPUTS + kMaps[k] - 2]);
    GradStack **gradient = (GradStack **)CineEval2AttrReadVal(attrs, m->attr[A_INPUTS + kMaps[k] - 1]);
    if (gradient && *gradient) {
      in->gradient = GradStackCopy(*gradient);
      if (!in->gradient)
        CkptRecover(KXe_OUTOFMEMORY);
    }
    in->effect = TextureEffectAllocate(effect ? effect : "slope");
  }
  int32_t kept = 0;
  BT *used = UsedFlags(attrs, &kept);
  m->used = kept ? used : NULL;
  if (m->count) {
    b->surfaces = (SurfGenSurface *)StdAlloc(sizeof(SurfGenSurface) * m->count);
    memset(b->surfaces, 0, sizeof(SurfGenSurface) * m->count);
    b->surfaceCapacity = m->count;
    XObject exported = CineModAttrsToExport(attrs);
    if (!exported)
      CkptRecover(KXe_FAILED);
    CkptArm1(1, ReleaseArm, exported);
    for (uint32_t i = 0; i < m->count; i++)
      AddSurface(b, &m->records[i], attrs, exported, used);
  }
  void *value = CineEval2AttrWriteVal(attrs, m->attr[A_MESH]);
  MeshStack *stack = value ? EvalStackExoExtract(value) : NULL;
  if (!stack || !MeshStackAddFilter(stack, &kBuildTable, b, 0))
    CkptRecover(KXe_FAILED);
  CkptEnd();
}

/* A moved surface item counts when the last evaluation placed points on it; any other change counts. */
static int32_t GenModInputChanged(void *, void *instance, CineItem *item, int32_t channel) {
  const SurfGenInstance *m = (const SurfGenInstance *)instance;
  if (channel != XFRM_CHAN_WORLD || !IsSurfaceItem(item) || !m->used)
    return 1;
  const SurfGenUsed *found = (const SurfGenUsed *)BTSearch(m->used, item, NULL);
  return found ? found->used : 0;
}

/* The cache data of an instance is its tree of "used" flags. */
static void GenModReleaseCache(void *, void *instance, void *cacheData) {
  SurfGenInstance *m = (SurfGenInstance *)instance;
  if (m && m->used == (BT *)cacheData)
    m->used = NULL;
  BTDestroy((BT *)cacheData);
}

static const CineMod2Callbacks kGenMod = {GenModTest, GenModAlloc,        GenModEvaluate, GenModStillValid,
                                          GenModFree, GenModInputChanged, NULL,           NULL,
                                          GenModReleaseCache, NULL,       NULL,           NULL};

/* ---- Start-up ------------------------------------------------------------------------------ */

/* PSys_DefineSurfGen: see psysint.h. */
void PSys_DefineSurfGen(void) {
  gGen.evalIID = GUIDLookup(TEXTUREEVAL_IID_TEXT);
  gGen.surfaceItemIID = GUIDLookup(SURFACEITEM_IID_TEXT);
  if (!gGen.evalIID || !gGen.surfaceItemIID)
    CkptRecover(KXe_NOTFOUND);
  gGen.layerVType = gPSys.vtypes[PSYS_VT_SURFGEN];
  if (!gGen.layerVType)
    CkptRecover(KXe_NOTFOUND);
  if (!XCOMObjectDefined("sfilt.surfGen")) {
    XCOMDefineObject("sfilt.surfGen", RecRef);
    XCOMAddInterface("sfilt.surfGen", gGen.evalIID, (XCOMMethod *)&gSgMethods);
  }
  /* The layer type defines the package; its channels follow unless the scene core kept the type. */
  int32_t code = CineLookupType("surfGen");
  TextureLayerDefine("surface", "surfGen", gGen.layerVType, 0x200u, &gSgFuncs);
  if (code <= 0) {
    AddChannels("surfGen", 0);
    code = CineDefineType(0, 12, "surfGen");
    if (code <= 0)
      CkptRecover(KXe_FAILED);
  }
  gGen.surfGenType = code;
  code = CineLookupType("surfGenLoc");
  if (code <= 0) {
    if (CinePackageDefineOnce("surfGenLoc")) {
      CinePackageSetLocal("surfGenLoc", LocNotify, NULL, 0);
      AddChannels("surfGenLoc", 1);
    }
  }
  CinemaGraphDefault("sgenSource", CINE_GRAPH_ITEMS);
  if (code <= 0) {
    code = CineDefineType(0, 3, "surfGenLoc");
    if (code <= 0)
      CkptRecover(KXe_FAILED);
    CineTypeAddTag(code, "isMaskItem", ".");
    CineTypeAddTag(code, "shaderContext", "FX");
  }
  gGen.locType = code;
  if (!XCOMObjectDefined("surfGen.pItem")) {
    XCOMDefineObject("surfGen.pItem", NULL);
    XCOMAddInterface("surfGen.pItem", gPSys.pitemIID, gGenPItem);
  }
  if (!XCOMObjectDefined("surfGenLoc.pItem")) {
    XCOMDefineObject("surfGenLoc.pItem", NULL);
    XCOMAddInterface("surfGenLoc.pItem", gPSys.pitemIID, gLocPItem);
  }
  if (!XCOMObjectDefined("surfGen.trisoup")) {
    XCOMDefineObject("surfGen.trisoup", NULL);
    XCOMAddInterface("surfGen.trisoup", gPSys.soupIID, gGenSoup);
  }
  if (!CineTypeSupportIfc(gGen.surfGenType, gPSys.pitemIID))
    CinePackageAddQueryFunc("surfGen", GenQuery, NULL, gPSys.pitemIID);
  if (!CineTypeSupportIfc(gGen.locType, gPSys.pitemIID))
    CinePackageAddQueryFunc("surfGenLoc", LocQuery, NULL, gPSys.pitemIID);
  if (gPSys.particleItems)
    CineTypeListInvalidate(gPSys.particleItems);
}

/* PSys_DefineSurfGenModifiers: see psysint.h. */
void PSys_DefineSurfGenModifiers(void) {
  if (!Mod_IsDefined("$surfGen"))
    CineMod2Define("$surfGen", "surfGen", "parent shadeLoc", &kGenMod, NULL, 0);
  if (!Mod_IsDefined("$surfGenLoc"))
    CineMod2Define("$surfGenLoc", "surfGenLoc", "parent shadeLoc sgenSource", &kGenMod, NULL, 0);
}

/* PSys_FreeSurfGen: see psysint.h. */
void PSys_FreeSurfGen(void) {
  gGen.layerVType = NULL;
  gGen.surfGenType = gGen.locType = 0;
}
