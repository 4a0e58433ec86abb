/*
** The "defaultShader" layer type's evaluator "sfilt.defShade": it switches
** the default shading model on for the surfaces it applies to and carries
** their shading settings.  Passes 0 to 7 call the shading model, passes 8
** to 10 copy the settings into "sample.bump", "surfFlags" and "shadeFog".
**
** The record is read only once made, so render workers share it; the one
** shared write is the evaluation counter (DefShadeEvalCount).
*/
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "svec/svecint.h"
#include "../rndjob/bucketpacket_private.h"
#include "../rndr/geopacket_private.h"

#include "shade/shadeint.h"
#include "shdr/shdrint.h"

/* Attributes of the type's own channels, counted from the first one. */
enum {
  A_SHADERATE, A_DIRMULT, A_INDMULT, A_INDSAT, A_INDSATOUT, A_INDTYPE, A_FOGTYPE, A_FOGENV,
  A_FOGCOLOR, A_FOGSTART = A_FOGCOLOR + 3, A_FOGEND, A_FOGDENSITY, A_ALPHATYPE, A_ALPHAVAL,
  A_LIGHTLINK, A_VISIBILITY, A_ENABLE = A_VISIBILITY + 7, A_END = A_ENABLE + 5
};
static const uint32_t kVisibilityBits[7] = {0x10, 0x20, 0x100, 0x200, 0x400, 0x800, 0x2000};
#define DS_QUALITY  0x1u
#define DS_VISIBLE  0x2u
#define DS_LIGHTS   0x4u
#define DS_FOG      0x8u
#define DS_SHADING  0x10u
#define DS_ALL      0x1Fu

typedef struct DefShadeEval {
  XObject vtype;     /* owned */
  XObject effect;    /* owned, may be null */
  CineItem *lightGroup;
  float fogColor[3];
  float shadingRate, directMult, indirectMult, indirectSat, indirectSatOut;
  float fogStart, fogEnd, fogDensity, alphaValue, opacity;
  int32_t indirectType, fogType, fogEnvironment, alphaType, lightLink;
  uint32_t visibility;
  char *effectName;  /* owned, may be null */
  int32_t flagsPass, fogPass, blend, opaque;
  uint32_t enable;
} DefShadeEval;

static void FreeDefShade(DefShadeEval *rec) {
  XObjectRelease(rec->vtype);
  XObjectRelease(rec->effect);
  StringFree(rec->effectName);
  FreeHeap(rec, sizeof *rec);
}

static void DefShadeRef(void *data, int32_t first) {
  if (!first && data)
    FreeDefShade((DefShadeEval *)data);
}

static void FreeDefShadeArm(void *data) { FreeDefShade((DefShadeEval *)data); }

static DefShadeEval *RecOf(XObject self) { return (DefShadeEval *)Shade_MethodData(self); }

/* ---- Evaluation ---------------------------------------------------------------------------------- */

static void FillFlags(const DefShadeEval *rec, SVPktSurfFlags *f) {
  if (rec->enable & DS_QUALITY) {
    f->shadingRate = rec->shadingRate;
    f->directMult = rec->directMult;
    f->indirectMult = rec->indirectMult;
    f->indirectSat = rec->indirectSat;
    f->indirectSatOut = rec->indirectSatOut;
    f->alphaValue = rec->alphaValue;
    f->indirectType = rec->indirectType;
    f->alphaType = rec->alphaType;
  }
  if (rec->enable & DS_LIGHTS) {
    f->lightLinkGroup = rec->lightGroup;
    f->lightLinkMode = rec->lightLink;
  }
  SafeStrncpy(f->effectName, rec->effectName ? rec->effectName : "", (int32_t)sizeof f->effectName);
  if (rec->flagsPass)
    f->surfFlagBits = (f->surfFlagBits & ~SVSURF_VISIBILITY) | rec->visibility;
}

static void FillFog(const DefShadeEval *rec, SVPktShadeFog *fog) {
  for (int i = 0; i < 3; i++)
    fog->fogColor[i] = rec->fogColor[i];
  fog->fogStart = rec->fogStart;
  fog->fogEnd = rec->fogEnd;
  fog->fogDensity = rec->fogDensity;
  fog->fogType = rec->fogType;
  fog->fogEnvironment = rec->fogEnvironment;
}

typedef void (*ShadeStep)(GV *vector);
static const ShadeStep kSteps[8] = {DefaultOpacity,   DefaultShader,    DefaultLumShader,
                                    DefaultDifShader, DefaultSssShader, DefaultSpeShader,
                                    DefaultMirShader, DefaultTrnShader};

static void DS_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  const DefShadeEval *rec = RecOf(self);
  Shade_CountDefShadeEval();
  if (!rec || !vector)
    return;
  if (pass >= 0 && pass <= 7) {
    SVPktGeometry *geo = SVGeometryPacketIn(vector);
    if (!(rec->enable & DS_SHADING) || !geo || !geo->surface)
      return;
    /* The bucket found once, for the normal and the shade. */
    Bucket *bucket = SVGetBucketIn(vector);
    ShaderUpdateNormalIn(vector, bucket);
    if (kSteps[pass] == DefaultShader)
      DefaultShaderIn(vector, bucket, geo);
    else
      kSteps[pass](vector);
  } else if (pass == 8) {
    SVPktBump *bump = SVBumpPacketIn(vector);
    if (bump)
      bump->bumpLayer++;
  } else if (pass == 9) {
    SVPktSurfFlags *flags = SVShadeFlagsIn(vector);
    if (flags)
      FillFlags(rec, flags);
  } else if (pass == 10 && rec->fogPass) {
    SVPktShadeFog *fog = SVShadeFogIn(vector);
    if (fog)
      FillFog(rec, fog);
  }
}

/*
** PassPackets: the packets the layer touches in the pass of passType: its
** own type for a shading pass (one writing "shade.output", or none of the
** settings packets), else the unit's type of the one settings packet.
** Merged into out when given; the result holds no reference.
*/
static XObject DS_PassPackets(XObject self, XObject passType, XObject out) {
  const DefShadeEval *rec = RecOf(self);
  if (!rec)
    return NULL;
  XObject type = rec->vtype;
  if (passType && !VTypeTestNameSet(passType, "shade.output")) {
    if (VTypeTestNameSet(passType, "surfFlags"))
      type = gShade.flagsOnlyType;
    else if (VTypeTestNameSet(passType, "shadeFog"))
      type = gShade.fogOnlyType;
    else if (VTypeTestNameSet(passType, "sample.bump"))
      type = gShade.bumpOnlyType;
  }
  if (out && type)
    VTypeMerge(out, type);
  return type;
}

static const char *const kShadingPackets[7] = {
    "shade.components", "shade.luminosity", "shade.diffuse",     "shade.subsurface",
    "shade.specular",   "shade.mirror",     "shade.transparency"};

static int32_t DS_Bind(XObject self, XObject passType, const char *context, MeshBin *bin,
                       int32_t surfaceKind) {
  (void)context, (void)bin, (void)surfaceKind;
  const DefShadeEval *rec = RecOf(self);
  if (!rec || !passType)
    return -1;
  if (VTypeTestNameSet(passType, "shade.opacity"))
    return 0;
  if (VTypeTestNameSet(passType, "shade.output")) {
    for (int32_t i = 0; i < 7; i++)
      if (VTypeTestNameSet(rec->vtype, kShadingPackets[i]))
        return i + 1;
    return -1;
  }
  if (VTypeTestNameSet(passType, "sample.bump"))
    return 8;
  if (VTypeTestNameSet(passType, "surfFlags"))
    return 9;
  if (VTypeTestNameSet(passType, "shadeFog"))
    return 10;
  return -1;
}

static int32_t DS_Opaque(XObject self) {
  const DefShadeEval *rec = RecOf(self);
  return rec ? rec->opaque : 0;
}

static KxResult DS_GetVType(XObject self, XObject *out) {
  const DefShadeEval *rec = RecOf(self);
  if (!out || !rec)
    return KXe_BADARG;
  *out = XObjectAddRef(rec->vtype);
  return 0;
}

static int32_t DS_Shader(XObject self) {
  (void)self;
  return 1;
}

static TextureEvalMethods gDefShadeMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, DS_Evaluate, DS_PassPackets, DS_Bind, NULL,
    Nil_Smoothing, NULL, DS_Opaque, DS_GetVType, NULL, NULL, NULL, DS_Shader, NULL, NULL, NULL};

/* ---- The layer type ------------------------------------------------------------------------------ */


/* The first "shadeLoc" link of the layer to an item group, or null. */
static CineItem *LightGroup(CineItem *item) {
  HyGraph *graph = Shade_LocGraph(item);
  int32_t n = graph ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, item, i);
    if (Shade_IsType(to, SHADE_T_GROUP))
      return to;
  }
  return NULL;
}

/* Where a new evaluator's settings come from: the layer's attributes from
** first on, or (attrs null) the defaults of the "defaultShader" channels. */
typedef struct DefShadeSource {
  CineModAttrs *attrs;
  int32_t first;
  const ShadeChanDef *defaults;
  int32_t count;
} DefShadeSource;

static double Setting(const DefShadeSource *src, int32_t index) {
  if (src->attrs)
    return CineEval2AttrGetFloat(src->attrs, src->first + index);
  return index < src->count ? src->defaults[index].deflt : 0.0;
}
static int32_t SettingInt(const DefShadeSource *src, int32_t index) {
  if (src->attrs)
    return CineEval2AttrGetInt(src->attrs, src->first + index);
  return (int32_t)Setting(src, index);
}

/* A new evaluator: settings from src, effect effectName (owned by the
** record; the default "output" effect when empty), the packets of layerType
** (may be null), the layer's opacity and blend mode.  Raises. */
static XObject NewDefShade(const DefShadeSource *src, CineItem *item, char *effectName, XObject layerType,
                           double opacity, int32_t blend) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, Shade_FreeTextArm, effectName);
  DefShadeEval *rec = (DefShadeEval *)StdAlloc(sizeof *rec);
  rec->effectName = effectName; /* the record owns it from here on */
  CkptEnd();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeDefShadeArm, rec);
  rec->shadingRate = (float)Setting(src, A_SHADERATE);
  rec->directMult = (float)Setting(src, A_DIRMULT);
  rec->indirectMult = (float)Setting(src, A_INDMULT);
  rec->indirectSat = (float)Setting(src, A_INDSAT);
  rec->indirectSatOut = (float)Setting(src, A_INDSATOUT);
  rec->indirectType = SettingInt(src, A_INDTYPE);
  rec->fogType = SettingInt(src, A_FOGTYPE);
  rec->fogEnvironment = SettingInt(src, A_FOGENV);
  /* The colour is one channel in the defaults table and three attributes. */
  for (int32_t i = 0; i < 3; i++)
    rec->fogColor[i] = (float)(src->attrs ? Setting(src, A_FOGCOLOR + i) : Setting(src, A_FOGCOLOR));
  int32_t shift = src->attrs ? 0 : -2;
  rec->fogStart = (float)Setting(src, A_FOGSTART + shift);
  rec->fogEnd = (float)Setting(src, A_FOGEND + shift);
  rec->fogDensity = (float)Setting(src, A_FOGDENSITY + shift);
  rec->alphaType = SettingInt(src, A_ALPHATYPE + shift);
  rec->alphaValue = (float)Setting(src, A_ALPHAVAL + shift);
  rec->lightLink = SettingInt(src, A_LIGHTLINK + shift);
  rec->lightGroup = item ? LightGroup(item) : NULL;
  for (int32_t i = 0; i < 7; i++)
    if (SettingInt(src, A_VISIBILITY + shift + i))
      rec->visibility |= kVisibilityBits[i];
  for (int32_t i = 0; i < 5; i++)
    if (SettingInt(src, A_ENABLE + shift + i))
      rec->enable |= 1u << i;

  if (!rec->effectName || !*rec->effectName) {
    const char *deflt = TextureEffectDefault("output");
    char *name = rec->effectName;
    rec->effectName = NULL; /* the record never holds a freed name */
    StringFree(name);
    rec->effectName = deflt ? StringCopy(deflt) : NULL;
  }
  rec->effect = TextureEffectAllocate(rec->effectName);

  rec->vtype = VTypeAllocate("sample");
  if (!rec->vtype)
    CkptRecover(KXe_OUTOFMEMORY);
  XObject effectType = rec->effect ? XObjectQuery(rec->effect, gShade.vtypeIID) : NULL;
  if (effectType) {
    CkptArm1(1, Shade_ReleaseArm, effectType);
    VTypeMerge(rec->vtype, effectType);
  }
  if (layerType)
    VTypeMerge(rec->vtype, layerType);

  rec->opacity = (float)(opacity < 0.0 ? 0.0 : opacity > 1.0 ? 1.0 : opacity);
  rec->blend = blend;
  rec->opaque = (rec->enable & DS_ALL) == DS_ALL ? TLayerIsOpaque(rec->opacity, rec->blend, item) : 0;
  rec->flagsPass = VTypeTestNameSet(rec->vtype, "surfFlags") && (rec->enable & DS_VISIBLE);
  rec->fogPass = VTypeTestNameSet(rec->vtype, "shadeFog") && (rec->enable & DS_FOG);

  XObject object = XObjectAllocate("sfilt.defShade", rec, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
}

/* alloc: the evaluator of a "defaultShader" layer.  Raises. */
static XObject DefShadeAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  DefShadeSource src = {attrs, first, NULL, 0};
  XObject layerType = NULL;
  if (view && ((const TextureLayerMethods *)view->methods)->GetVType(view, &layerType) < 0)
    layerType = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (layerType)
    CkptArm1(1, Shade_ReleaseArm, layerType);
  XObject object = NewDefShade(&src, item, Shade_AttrText(attrs, TLAYER_CHAN_EFFECT), layerType,
                               CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY),
                               CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND));
  CkptEnd();
  return object;
}

/* Shade_DefShadeDefault: see shadeint.h. */
XObject Shade_DefShadeDefault(void) {
  DefShadeSource src = {NULL, 0, NULL, 0};
  src.defaults = Shade_PackageChannels("defaultShader", &src.count);
  return NewDefShade(&src, NULL, NULL, gShade.defaultShaderType, 1.0, 0);
}

/* flags: "visCam" may be driven per camera (32); every other channel is per sample (2). */
static uint32_t DefShadeFlags(XObject view, const TextureLayerChanDesc *desc) {
  (void)view;
  return desc && desc->code == TLAYER_CHAN_FIRST + A_VISIBILITY + 2 ? 32u : 2u;
}

const TextureLayerTypeFuncs gShadeDefShadeFuncs = {
    NULL, NULL, DefShadeFlags, NULL, NULL, DefShadeAlloc, NULL, NULL, NULL, NULL};

void Shade_DefineDefShadeObject(void) {
  if (!XCOMObjectDefined("sfilt.defShade"))
    XCOMDefineObject("sfilt.defShade", DefShadeRef);
  XCOMAddInterface("sfilt.defShade", gShade.evalIID, (XCOMMethod *)&gDefShadeMethods);
}
