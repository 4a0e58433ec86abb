/*
** Falloff and particle shading: the "animDeform" and "sampleFalloff"
** packets, the vector types and texture effects of particles and falloffs,
** and the layered shaders whose slices evaluate only a falloff value or only
** a particle record.
**
** A caller evaluates a falloff or particle value by running the slice on a
** sample vector that holds the packet and reading the packet back; texture
** layers write it through the effects defined here.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>

#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/txtr.h"
#include "psysint.h"

/* ---- Effect accessors --------------------------------------------------------------------- */

template <uint32_t C>
static uint32_t Code() {
  return C;
}
static const char *Percent() { return "percent"; }
static const char *Float() { return "float"; }
static const char *Time() { return "time"; }

/* One float of the "particleSample" packet, read and written. */
template <size_t At>
static int32_t GetParticle(GV *v, float *value, void *) {
  memcpy(value, (const uint8_t *)SVParticleSample(v) + At, sizeof(float));
  return 1;
}
template <size_t At>
static int32_t SetParticle(GV *v, const float *value, void *) {
  memcpy((uint8_t *)SVParticleSample(v) + At, value, sizeof(float));
  return 1;
}

static int32_t GetNormal(GV *v, float *value, void *) {
  memcpy(value, SVParticleSample(v)->ptVectorA, 3 * sizeof(float));
  return 1;
}

static void Normalise(float v[3]) {
  const float n = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n > 0.0f)
    v[0] /= n, v[1] /= n, v[2] /= n;
}

static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/*
** The value is a tangent-space direction: x along dP/du, y along dP/dv
** (both normalised, then made orthogonal to the surface normal), z along
** the normal; it is added to the particle normal, which is normalised.  A
** zero value leaves the normal as it is.
*/
static int32_t SetNormal(GV *v, const float *value, void *) {
  if (value[0] == 0.0f && value[1] == 0.0f && value[2] == 0.0f)
    return 1;
  const SVPktSurfNormal *surface = SVSurfNormalPacket(v);
  const SVPktTxtrInput *input = SVTxtrInputPacket(v);
  float n[3];
  memcpy(n, surface->wNorm, sizeof n);
  Normalise(n);
  const float *d[2] = {input->dpdu, input->dpdv};
  float axes[2][3];
  for (int i = 0; i < 2; i++) {
    memcpy(axes[i], d[i], sizeof axes[i]);
    Normalise(axes[i]);
    const float k = Dot(axes[i], n);
    for (int c = 0; c < 3; c++)
      axes[i][c] -= k * n[c];
    Normalise(axes[i]);
  }
  float *out = SVParticleSample(v)->ptVectorA;
  for (int c = 0; c < 3; c++)
    out[c] += value[0] * axes[0][c] + value[1] * axes[1][c] + value[2] * n[c];
  Normalise(out);
  return 1;
}

static int32_t GetHairLength(GV *v, float *value, void *) {
  SVPktParticle *p = SVParticleSample(v);
  *value = p->length;
  p->lengthRead = 1;
  return 1;
}

static int32_t GetSpeed(GV *v, float *value, void *) {
  const float *w = SVParticleSample(v)->velocity;
  *value = sqrtf(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  return 1;
}

static int32_t GetFalloff(GV *v, float *value, void *) {
  *value = *(const float *)SVSampleFalloffPacket(v);
  return 1;
}
static int32_t SetFalloff(GV *v, const float *value, void *) {
  *(float *)SVSampleFalloffPacket(v) = *value;
  return 1;
}

#define AT(f) offsetof(SVPktParticle, f)
static const TextureEffectAccessors kDensity = {Code<0x30>, Percent, GetParticle<AT(particleDensity)>,
                                                SetParticle<AT(particleDensity)>};
static const TextureEffectAccessors kSize = {Code<0x30>, Percent, GetParticle<AT(size)>, SetParticle<AT(size)>};
static const TextureEffectAccessors kNormal = {Code<0x31>, Percent, GetNormal, SetNormal};
static const TextureEffectAccessors kDissolve = {Code<0x30>, Percent, GetParticle<AT(dissolve)>,
                                                 SetParticle<AT(dissolve)>};
static const TextureEffectAccessors kFalloff = {Code<0x30>, Percent, GetFalloff, SetFalloff};
static const TextureEffectAccessors kID = {Code<0x50>, Float, GetParticle<AT(ID)>, NULL};
static const TextureEffectAccessors kSpeed = {Code<0x50>, Float, GetSpeed, NULL};
static const TextureEffectAccessors kHair = {Code<0x50>, Percent, GetHairLength, NULL};
static const TextureEffectAccessors kAge = {Code<0x50>, Time, GetParticle<AT(age)>, NULL};
#undef AT

/* The effects, in definition order, with the vector type each is defined over. */
typedef struct EffectRow {
  const char *category, *name;
  int32_t type; /* PSYS_VT_* */
  const TextureEffectAccessors *accessors;
} EffectRow;

static const EffectRow kEffects[] = {
    {"surface", "surfParticleDensity", PSYS_VT_EFFECTS, &kDensity},
    {"surface", "surfParticleSize", PSYS_VT_EFFECTS, &kSize},
    {"surface", "surfParticleNormal", PSYS_VT_NORMAL, &kNormal},
    {"scene", "particleDensity", PSYS_VT_EFFECTS, &kDensity},
    {"scene", "particleSize", PSYS_VT_EFFECTS, &kSize},
    {"scene", "particleDissolve", PSYS_VT_EFFECTS, &kDissolve},
    {"scene", "falloffValue", PSYS_VT_FALLOFF, &kFalloff},
    {"procedural", "particleID", PSYS_VT_INPUTS, &kID},
    {"procedural", "particleVelocity", PSYS_VT_INPUTS, &kSpeed},
    {"surface", "hairLength", PSYS_VT_INPUTS, &kHair},
    {"procedural", "particleAge", PSYS_VT_INPUTS, &kAge},
};

/* ---- Start-up ------------------------------------------------------------------------------ */

static int32_t PacketKnown(const char *name) { return HostLookupServer("vectorPacket", name, 1) != NULL; }

static XObject NewType(const char *a, uint32_t fa, const char *b, uint32_t fb) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  const int32_t ok = VTypeAddPacket(type, a, fa) && (!b || VTypeAddPacket(type, b, fb));
  if (!ok) {
    XObjectRelease(type);
    CkptRecover(KXe_NOTFOUND);
  }
  return type;
}

/* PSys_FreeShading: see psysint.h. */
void PSys_FreeShading(void) {
  for (int i = 0; i < PSYS_VT_COUNT; i++) {
    XObjectRelease(gPSys.vtypes[i]);
    gPSys.vtypes[i] = NULL;
  }
}

/* PSys_DefineShading: see psysint.h. */
void PSys_DefineShading(void) {
  /* The packets live as long as the sample-vector unit: a later start finds them. */
  if (!PacketKnown("animDeform"))
    VPacketDefine("sample", "animDeform", NULL, 16);
  if (!PacketKnown("sampleFalloff"))
    VPacketDefine("sample", "sampleFalloff", NULL, (int32_t)sizeof(float));
  gPSys.animDeformIndex = VPacketOffset("sample", "animDeform");
  gPSys.falloffIndex = VPacketOffset("sample", "sampleFalloff");
  if (gPSys.animDeformIndex < 0 || gPSys.falloffIndex < 0)
    CkptRecover(KXe_NOTFOUND);
  gPSys.vtypes[PSYS_VT_SURFGEN] = NewType("particleSample", VTYPE_WRITE | VTYPE_READ, NULL, 0);
  gPSys.vtypes[PSYS_VT_EFFECTS] = NewType("texture.output", VTYPE_READ, "particleSample", VTYPE_WRITE);
  gPSys.vtypes[PSYS_VT_FALLOFF] = NewType("sampleFalloff", VTYPE_WRITE | VTYPE_READ, NULL, 0);
  gPSys.vtypes[PSYS_VT_INPUTS] = NewType("particleSample", VTYPE_READ, NULL, 0);
  /* The normal effect also reads the surface frame it turns its value by. */
  gPSys.vtypes[PSYS_VT_NORMAL] = NewType("surface.normal", VTYPE_READ, "texture.input", VTYPE_READ);
  VTypeMerge(gPSys.vtypes[PSYS_VT_NORMAL], gPSys.vtypes[PSYS_VT_EFFECTS]);
  for (const EffectRow &row : kEffects)
    TextureEffectDefine(row.category, row.name, gPSys.vtypes[row.type], row.accessors);
  TextureEffectSetDefault("scene", "falloffValue");
}

/* ---- Packets -------------------------------------------------------------------------------- */

/* SVSampleFalloffPacket, SVAnimDeformPacket: see psys.h. */
void *SVSampleFalloffPacket(GV *vector) { return GVTypePacketFast(vector, gPSys.falloffIndex); }
void *SVAnimDeformPacket(GV *vector) { return GVTypePacketFast(vector, gPSys.animDeformIndex); }

/* ---- Shaders -------------------------------------------------------------------------------- */

/* The slice of the item's layered shader over a type holding the packet as written. */
static XObject MakeShader(CineItem *item, EvalStack *layers, EvalStack *context, NodalEvaluator *nodal,
                          void *argument, const char *packet, XObject *shader) {
  *shader = NULL;
  XObject made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  made = TableauShaderCreate2(NULL, nodal, context ? context : layers, context ? layers : NULL, NULL, item,
                              NULL);
  CkptEnd();
  *shader = made;
  if (!made)
    return NULL;
  XObject type = VTypeAllocate("sample");
  XObject slice = NULL;
  if (type && VTypeAddPacket(type, packet, VTYPE_WRITE) &&
      TBX_CALL(TBXSHADER, TbxShader, made, Slice)(made, type, argument, &slice) < 0)
    slice = NULL;
  XObjectRelease(type);
  return slice;
}

/* SceneFalloffShader: see psys.h. */
XObject SceneFalloffShader(CineItem *item, EvalStack *layers, EvalStack *context, NodalEvaluator *nodal,
                           uint32_t unused, void *argument, XObject *shader) {
  (void)unused;
  return MakeShader(item, layers, context, nodal, argument, "sampleFalloff", shader);
}

/* SceneParticleShader: see psys.h. */
XObject SceneParticleShader(CineItem *item, EvalStack *context, NodalEvaluator *nodal, uint32_t unused,
                            void *argument, XObject *shader) {
  (void)unused;
  return MakeShader(item, NULL, context, nodal, argument, "particleSample", shader);
}

/* FalloffTextureItem: see psys.h. */
CineItem *FalloffTextureItem(CineItem *item, Ord *list) {
  HyGraph *graph = item ? TextureLayerHyGraph(CineItemContext(item)) : NULL;
  const int32_t count = graph ? HyGraphRevCount(graph, item) : 0;
  const int32_t layerType = count ? CineLookupType("textureLayer") : 0;
  CineItem *first = NULL;
  for (int32_t i = 0; i < count; i++) {
    CineItem *layer = (CineItem *)HyGraphRevByIndex(graph, item, i);
    if (!layer || !CineItemTestType(layer, layerType))
      continue;
    if (!first)
      first = layer;
    if (!list)
      break;
    OrdAppend(list, layer);
  }
  return first;
}
