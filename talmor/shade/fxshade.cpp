/*
** The effect-shade evaluator "sfilt.fxShade": the value of one texture
** effect shown as the surface colour, with flat, fully visible shading.
**
** The object's data is the texture-effect object itself; the object holds
** a reference of its own on it while it lives.  Evaluate only reads the
** effect and writes the sample, so render workers share the object.
*/
#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"

#include "shade/shadeint.h"

static void FxShadeRef(void *data, int32_t first) {
  if (!data)
    return;
  if (first)
    XObjectAddRef((XObject)data);
  else
    XObjectRelease((XObject)data);
}

static XObject EffectOf(XObject self) { return (XObject)XObjectCastTrans(self); }

/* Pass 0: the effect's value as the colour. */
static void ShowValue(XObject effect, GV *vector) {
  SVPktShadeOutput *out = SVShadeOutputPacket(vector);
  if (!out)
    return;
  float v[4] = {0.0f, 0.0f, 0.0f, 0.0f}; /* "RGBA" effects fill all four */
  if (XCOM_METHOD(effect, TXFX_SLOT_GET, TextureEffectGetMethod)(effect, vector, v, NULL) < 0)
    return;
  uint32_t type = XCOM_METHOD(effect, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(effect);
  uint32_t kind = type & ~0xF0u;
  if (kind == 1) {
    out->color[0] = v[0], out->color[1] = v[1], out->color[2] = v[2];
    return;
  }
  if ((type & 0x10u) && !(type & 0x20u) && (!(type & 0x80u) || kind != 0)) {
    float k = 1.0f - v[0]; /* towards red by the value */
    out->color[0] = v[0] + k * out->color[0];
    out->color[1] = k * out->color[1];
    out->color[2] = k * out->color[2];
  } else {
    out->color[0] = out->color[1] = out->color[2] = v[0];
  }
  out->alpha = 1.0f;
}

static void FX_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  XObject effect = EffectOf(self);
  if (!effect || !vector)
    return;
  switch (pass) {
  case 0:
    ShowValue(effect, vector);
    break;
  case 1: {
    SVPktSurfFlags *flags = SVShadeFlags(vector);
    if (!flags)
      break;
    /* The outgoing saturation too: the packet starts zeroed, and at 0 indirect rays would see
       the effect grey. */
    flags->shadingRate = flags->directMult = flags->indirectMult = flags->indirectSat = 1.0f;
    flags->indirectSatOut = 1.0f;
    flags->indirectType = 2;
    flags->surfFlagBits |= SVSURF_VISIBILITY;
    break;
  }
  case 2:
    DefaultOpacity(vector);
    break;
  case 3: {
    SVPktShadeFog *fog = SVShadeFog(vector);
    if (fog)
      fog->fogType = 0;
    break;
  }
  default:
    break;
  }
}

/* Bind: the pass by what the pass type writes (0 when none of the three). */
static int32_t FX_Bind(XObject self, XObject passType, const char *context, MeshBin *bin,
                       int32_t surfaceKind) {
  (void)self, (void)context, (void)bin, (void)surfaceKind;
  if (!passType)
    return 0;
  if (VTypeTestNameSet(passType, "surfFlags"))
    return 1;
  if (VTypeTestNameSet(passType, "shade.opacity"))
    return 2;
  if (VTypeTestNameSet(passType, "shadeFog"))
    return 3;
  return 0;
}

static KxResult FX_GetVType(XObject self, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(gShade.fxShadeType);
  return 0;
}

static TextureEvalMethods gFxShadeMethods = {
    NULL, NULL, NULL, (KxResult(*)(XObject, int32_t))Nil_Setup, Nil_Cleanup, FX_Evaluate,
    NULL, FX_Bind, NULL, Nil_Smoothing, NULL, Nil_Opaque, FX_GetVType, NULL, NULL, NULL, NULL,
    NULL, NULL, NULL};

void Shade_DefineFxShadeObject(void) {
  if (!XCOMObjectDefined("sfilt.fxShade"))
    XCOMDefineObject("sfilt.fxShade", FxShadeRef);
  XCOMAddInterface("sfilt.fxShade", gShade.evalIID, (XCOMMethod *)&gFxShadeMethods);
}

/* ShadeFxShadeAllocate: see shade.h. */
XObject ShadeFxShadeAllocate(XObject effect) {
  if (!effect || !gShade.evalIID)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject object = XObjectAllocate("sfilt.fxShade", effect, gShade.evalIID);
  CkptEnd();
  return object;
}
