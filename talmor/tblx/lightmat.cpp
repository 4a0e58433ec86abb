/*
** The "lightMaterial" layer type: a light's colour, shadow colour,
** diffuse, specular, caustics and subsurface amounts and its volume
** scattering.  Its evaluator ("sfilt.light") reads the layer's channels
** once when it is made and per sample writes the "light.color",
** "sample.volume" and "sample.density" packets, or, when the layer names
** one effect, only the texture output with that effect's value.  The
** record is never written after it is made, so render workers share it.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"

#include "tblx/tblxint.h"

namespace {

/* The evaluator record: the three packets as the sample holds them, then
** the effect and its value. */
typedef struct LightRec {
  LightColorPacket color;
  SVPktVolume volume;
  SVPktDensity density;
  XObject effect;   /* the layer's effect, null for none or "(all)" */
  float value[4];   /* the effect's value read from the packets above */
} LightRec;
static_assert(sizeof(LightColorPacket) == TBLX_LIGHT_COLOR_BYTES && sizeof(SVPktVolume) == TBLX_LIGHT_VOLUME_BYTES &&
                  sizeof(SVPktDensity) == TBLX_LIGHT_DENSITY_BYTES,
              "the record's packet parts");
static_assert(offsetof(LightRec, volume) == TBLX_LIGHT_COLOR_BYTES &&
                  offsetof(LightRec, density) == TBLX_LIGHT_COLOR_BYTES + TBLX_LIGHT_VOLUME_BYTES,
              "the record's packets in one block");

/* The item channels in the order the setup adds them: colour, shadow
** colour, diffuse, specular, caustics, subsurface, scattering colour,
** scattering, attenuate, shift, density, then the effect. */
const int32_t kSetupOrder[] = {7, 8, 9, 14, 15, 16, 10, 11, 12, 13, 18, 19, 20, 17, 22, 23, 21,
                               TLAYER_CHAN_EFFECT};
const int32_t kFloats = 17;

void FreeLight(LightRec *rec) {
  XObjectRelease(rec->effect);
  FreeHeap(rec, sizeof *rec);
}
void FreeLightArm(void *rec) { FreeLight((LightRec *)rec); }
void LightRef(void *data, int32_t first) {
  if (!first && data)
    FreeLight((LightRec *)data);
}

const GUID *EvalIID(void) { return GUIDLookup(TEXTUREEVAL_IID_TEXT); }

/* Copies the record's light colour and volume parts, and with density its
** density part, into the vector's packets. */
void CopyPackets(const LightRec *rec, GV *vector, int32_t density) {
  void *color = SVLightColorPacket(vector);
  SVPktVolume *volume = SVVolumePacketIn(vector);
  SVPktDensity *dens = density ? SVDensityPacketIn(vector) : NULL;
  if (color)
    memcpy(color, &rec->color, sizeof rec->color);
  if (volume)
    memcpy(volume, &rec->volume, sizeof rec->volume);
  if (dens)
    memcpy(dens, &rec->density, sizeof rec->density);
}

void L_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal, (void)pass;
  /* A method of its own object: the record read in place (see XCOMInstance). */
  const LightRec *rec = self ? (const LightRec *)((XCOMInstance *)self->instance)->data : NULL;
  if (!rec || !vector)
    return;
  if (!rec->effect) {
    CopyPackets(rec, vector, 1);
    return;
  }
  SVPktTxtrOutput *out = SVTxtrOutputPacketIn(vector);
  if (!out)
    return;
  out->outKind = 1;
  out->outValue0 = rec->value[0];
  for (int i = 0; i < 3; i++)
    out->outColor0[i] = rec->value[i];
  out->outAlpha0 = 1.0;
}

KxResult L_GetVType(XObject self, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(Tblx_MaterialVType(0));
  return 0;
}

KxResult L_Setup(XObject, int32_t) { return 0; }
void L_Cleanup(XObject) {}

TextureEvalMethods gLightMethods = {NULL, NULL, NULL, L_Setup, L_Cleanup, L_Evaluate,
                                    NULL, NULL, NULL, NULL, NULL, NULL, L_GetVType,
                                    NULL, NULL, NULL, NULL, NULL, NULL, NULL};

/* Channel setup: the layer's channels as inputs, in the record's order
** (they follow the seven texture-layer channels, the effect among them). */
void LightAddInputs(XObject view, CineModEvalObj *eval, CineItem *item) {
  (void)view;
  for (int32_t channel : kSetupOrder)
    if (CineEval2AddChannel(eval, item, channel, CINE_MODCHAN_INPUT) < 0)
      CkptRecover(KXe_FAILED);
}

/* The effect's value read from a sample vector holding the record's
** packets.  Raises. */
void ReadEffect(LightRec *rec) {
  GV *volatile vector = NULL;
  if (CKPT_BEGIN()) {
    if (vector)
      GVDestroy(vector);
    CkptPropagate();
    return;
  }
  vector = GVCreate("sample", Tblx_MaterialVType(0), 0);
  if (!vector)
    CkptRecover(KXe_OUTOFMEMORY);
  CopyPackets(rec, vector, 0);
  XCOM_METHOD(rec->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(rec->effect, vector, rec->value,
                                                                  NULL);
  GVDestroy(vector);
  vector = NULL;
  CkptEnd();
}

/* Evaluator maker.  Raises (the record freed). */
XObject LightAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)view, (void)item;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LightRec *rec = (LightRec *)StdAlloc(sizeof *rec);
  memset(rec, 0, sizeof *rec);
  CkptArm1(0, FreeLightArm, rec);
  float v[kFloats];
  for (int32_t i = 0; i < kFloats; i++)
    v[i] = (float)CineEval2AttrGetFloat(attrs, first + i);
  memcpy(rec->color.color, v, 3 * sizeof(float));
  memcpy(rec->color.shadowColor, v + 3, 3 * sizeof(float));
  rec->color.diffuse = v[6];
  rec->color.specular = v[7];
  rec->color.caustics = v[8];
  rec->color.subsurface = v[9];
  memcpy(rec->volume.volScatteringColor, v + 10, 3 * sizeof(float));
  rec->volume.volScattering = v[13];
  rec->volume.volScalarC = v[14];
  rec->volume.volRedShift = v[15];
  rec->density.volDensity = rec->density.densityB = v[16];
  for (int i = 0; i < 3; i++)
    rec->volume.volAbsorptionColor[i] = 1.0f;
  rec->volume.volAbsorption = 0.0f;
  /* The effect channel is one of the layer's own inputs already, so its
  ** attribute is the one registered with them. */
  DString *text = (DString *)CineEval2AttrReadVal(attrs, TLAYER_CHAN_EFFECT);
  const char *effect = text ? DStringString(text) : NULL;
  if (effect && *effect && strcmp(effect, TXFX_ALL) != 0) {
    rec->effect = TextureEffectAllocate(effect);
    if (rec->effect)
      ReadEffect(rec);
  }
  XObject object = XObjectAllocate("sfilt.light", rec, EvalIID());
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
}

const TextureLayerTypeFuncs gLightFuncs = {NULL, NULL, NULL, LightAddInputs, NULL,
                                           LightAlloc, NULL, NULL, NULL, NULL};

void Added(int32_t ok) {
  if (!ok) {
    TBLX_FAIL_LINE("channel refused:", "lightMaterial");
    CkptRecover(KXe_FAILED);
  }
}

}  // namespace

/* Tblx_LightMaterialPlaced: see tblxint.h. */
int32_t Tblx_LightMaterialPlaced(XObject evaluator) {
  const char *type = evaluator ? XObjectType(evaluator) : NULL;
  if (!type || strcmp(type, "sfilt.light") != 0)
    return 0;
  const LightRec *rec = (const LightRec *)XObjectCastTrans(evaluator);
  return rec && !rec->effect;
}

/* Tblx_LightMaterialPackets: see tblxint.h. */
const uint8_t *Tblx_LightMaterialPackets(XObject evaluator) {
  if (!Tblx_LightMaterialPlaced(evaluator))
    return NULL;
  return (const uint8_t *)&((const LightRec *)XObjectCastTrans(evaluator))->color;
}

/* Tblx_LightMaterialCovers: see tblxint.h.  CopyPackets writes the three
** packets whole at the cursor, density included in the evaluation. */
int32_t Tblx_LightMaterialCovers(XObject evaluator, int32_t index, size_t size) {
  if (!Tblx_LightMaterialPlaced(evaluator) || index < 0)
    return 0;
  const struct {
    const char *packet;
    size_t size;
  } kWritten[] = {{"light.color", sizeof(LightColorPacket)},
                  {"sample.volume", sizeof(SVPktVolume)},
                  {"sample.density", sizeof(SVPktDensity)}};
  for (const auto &w : kWritten)
    if (size <= w.size && VPacketOffset("sample", w.packet) == index)
      return 1;
  return 0;
}

/* Tblx_DefineLightMaterial: see tblxint.h. */
void Tblx_DefineLightMaterial(void) {
  Tblx_DefineClass("sfilt.light", LightRef);
  XCOMAddInterface("sfilt.light", EvalIID(), (XCOMMethod *)&gLightMethods);
  /* The layer type defines the package; its channels follow, unless the
     scene core kept the type from an earlier start. */
  const int32_t kept = CineLookupType("lightMaterial") > 0;
  TextureLayerDefine("light", "lightMaterial", Tblx_MaterialVType(0), 0x400280u, &gLightFuncs);
  if (!kept)
    Added(CinePackageAddChannel(
        "lightMaterial", CINE_CHANNEL("lightCol", 0, "color1"), CINE_VECTOR(CINE_VEC_RGB),
        CINE_DEFAULT(1.0), CINE_CHANNEL("diffuse", 0, "percent"), CINE_DEFAULT(1.0),
        CINE_CHANNEL("specular", 0, "percent"), CINE_DEFAULT(1.0),
        CINE_CHANNEL("caustics", 0, "percent"), CINE_DEFAULT(1.0),
        CINE_CHANNEL("subsurface", 0, "percent"), CINE_DEFAULT(1.0),
        CINE_CHANNEL("shadCol", 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(0.0),
        CINE_CHANNEL("scattering", 0, "percent"), CINE_DEFAULT(1.0),
        CINE_CHANNEL("scatteringColor", 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(1.0),
        CINE_CHANNEL("density", 0, "percent"), CINE_DEFAULT(0.5),
        CINE_CHANNEL("attenuate", 0, "percent"), CINE_DEFAULT(0.1),
        CINE_CHANNEL("shift", 0, "percent"), CINE_DEFAULT(0.0), CINE_CHANNEL_END));
  if (CineDefineType(0, 12, "lightMaterial") <= 0) {
    TBLX_FAIL_LINE("item type not defined:", "lightMaterial");
    CkptRecover(KXe_FAILED);
  }
}
