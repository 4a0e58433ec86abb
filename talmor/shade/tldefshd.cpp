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

#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

#include "shade/shadeint.h"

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

static DefShadeEval *RecOf(XObject self) { return (DefShadeEval *)XObjectCastTrans(self); }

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
    const SVPktGeometry *geo = SVGeometryPacket(vector);
    if (!(rec->enable & DS_SHADING) || !geo || !geo->surface)
      return;
    ShaderUpdateNormal(vector);
    kSteps[pass](vector);
  } else if (pass == 8) {
    SVPktBump *bump = SVBumpPacket(vector);
    if (bump)
      bump->bumpLayer++;
  } else if (pass == 9) {
    SVPktSurfFlags *flags = SVShadeFlags(vector);
    if (flags)
      FillFlags(rec, flags);
  } else if (pass == 10 && rec->fogPass) {
    SVPktShadeFog *fog = SVShadeFog(vector);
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

static float Float(CineModAttrs *attrs, int32_t index) { return (float)CineEval2AttrGetFloat(attrs, index); }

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

/* alloc: the evaluator of a "defaultShader" layer.  Raises. */
static XObject DefShadeAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DefShadeEval *rec = (DefShadeEval *)StdAlloc(sizeof *rec);
  CkptArm1(0, FreeDefShadeArm, rec);
  rec->shadingRate = Float(attrs, first + A_SHADERATE);
  rec->directMult = Float(attrs, first + A_DIRMULT);
  rec->indirectMult = Float(attrs, first + A_INDMULT);
  rec->indirectSat = Float(attrs, first + A_INDSAT);
  rec->indirectSatOut = Float(attrs, first + A_INDSATOUT);
  rec->indirectType = CineEval2AttrGetInt(attrs, first + A_INDTYPE);
  rec->fogType = CineEval2AttrGetInt(attrs, first + A_FOGTYPE);
  rec->fogEnvironment = CineEval2AttrGetInt(attrs, first + A_FOGENV);
  for (int32_t i = 0; i < 3; i++)
    rec->fogColor[i] = Float(attrs, first + A_FOGCOLOR + i);
  rec->fogStart = Float(attrs, first + A_FOGSTART);
  rec->fogEnd = Float(attrs, first + A_FOGEND);
  rec->fogDensity = Float(attrs, first + A_FOGDENSITY);
  rec->alphaType = CineEval2AttrGetInt(attrs, first + A_ALPHATYPE);
  rec->alphaValue = Float(attrs, first + A_ALPHAVAL);
  rec->lightLink = CineEval2AttrGetInt(attrs, first + A_LIGHTLINK);
  rec->lightGroup = LightGroup(item);
  for (int32_t i = 0; i < 7; i++)
    if (CineEval2AttrGetInt(attrs, first + A_VISIBILITY + i))
      rec->visibility |= kVisibilityBits[i];
  for (int32_t i = 0; i < 5; i++)
    if (CineEval2AttrGetInt(attrs, first + A_ENABLE + i))
      rec->enable |= 1u << i;

  rec->effectName = Shade_AttrText(attrs, TLAYER_CHAN_EFFECT);
  if (!rec->effectName || !*rec->effectName) {
    const char *deflt = TextureEffectDefault("output");
    StringFree(rec->effectName);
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
  XObject layerType = NULL;
  if (view && ((const TextureLayerMethods *)view->methods)->GetVType(view, &layerType) >= 0 && layerType) {
    CkptArm1(1, Shade_ReleaseArm, layerType);
    VTypeMerge(rec->vtype, layerType);
  }

  double opacity = CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY);
  rec->opacity = (float)(opacity < 0.0 ? 0.0 : opacity > 1.0 ? 1.0 : opacity);
  rec->blend = CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND);
  rec->opaque = (rec->enable & DS_ALL) == DS_ALL ? TLayerIsOpaque(rec->opacity, rec->blend, item) : 0;
  rec->flagsPass = VTypeTestNameSet(rec->vtype, "surfFlags") && (rec->enable & DS_VISIBLE);
  rec->fogPass = VTypeTestNameSet(rec->vtype, "shadeFog") && (rec->enable & DS_FOG);

  XObject object = XObjectAllocate("sfilt.defShade", rec, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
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
