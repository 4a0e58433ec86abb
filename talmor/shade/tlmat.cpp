/*
** The "advancedMaterial" layer type and its evaluator
** "sfilt.advancedMaterial": every material parameter of a surface, written
** whole into the sample's material packets.
**
** The evaluator reads its channels once when it is made and pre-builds the
** packet images it writes; shading copies the images.  When the nodal
** graph drives the layer per sample, a copy of the record on the shading
** thread's stack re-reads every channel through the sample-channel service
** (the creation values as defaults) and rebuilds the images.  The record
** is only read once made, so render workers share it.
*/
#include <math.h>
#include <string.h>

#include <emmintrin.h>

#include <atomic>
#include <utility>

#include <brevik/dstring.h>
#include <brevik/heap.h>

#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "svec/svecint.h"

#include "shade/shadeint.h"

/* Channels: floats 7 to 86, integers 87 to 107, the UV map and its kind. */
enum {
  // A colour takes three consecutive channels and its enumerator names the first: C_DIFFCOL 7
  // covers 7, 8 and 9, and the amount follows at 10. Color() depends on this layout.
  C_DIFFCOL = 7, C_DIFFAMT = 10, C_SPECCOL = 11, C_SPECAMT = 14, C_REFLCOL = 15, C_REFLAMT = 18,
  C_TRANCOL = 19, C_TRANAMT = 22, C_SUBSCOL = 23, C_SUBSAMT = 26, C_LUMICOL = 27, C_RADIANCE = 30,
  C_EXITCOL = 31, C_COATAMT = 34, C_DISSAMT = 35, C_DIFFROUGH = 36, C_ROUGH = 37, C_COATROUGH = 38,
  C_COATBUMP = 39, C_ANISO = 40, C_SPECFRES = 41, C_REFLFRES = 42, C_REFINDEX = 43, C_DISPERSE = 44,
  C_TRANROUGH = 45, C_TRANDIST = 46, C_SUBSDIST = 47, C_SUBSDEPTH = 48, C_SUBSPHASE = 49, C_BUMP = 50,
  C_BUMPAMP = 51, C_DISPLACE = 52, C_SMOOTH = 53, C_SMANGLE = 54, C_RNDWIDTH = 55, C_RNDANGLE = 56,
  C_CLIPCOL = 57, C_CLIPVALUE = 60, C_IMPORTANCE = 61, C_SCATTERAMT = 62, C_SCATTERCOL = 63,
  C_ABSORBAMT = 66, C_ABSORBCOL = 67, C_DENSITY = 70, C_REDSHIFT = 71, C_LUMINOUSAMT = 72,
  C_LUMINOUSCOL = 73, C_SHEEN = 76, C_SHEENTINT = 77, C_SPECTINT = 78, C_FLATNESS = 79,
  C_METALLIC = 80, C_BUMPVAL = 81, C_DISPVAL = 82, C_STENVAL = 83, C_GLCOLOR = 84,
  C_FLOAT_END = 87,
  // The unnumbered entries count on from 87, so their order is their channel number (C_BRDFTYPE is
  // 88, C_PERRAYFRES 107). An entry inserted in the middle would shift the channels after it and
  // upset the literal numbers in kLinked.
  C_DBLSIDED = 87, C_BRDFTYPE, C_USEREFIDX, C_REFLSPEC, C_REFLTYPE, C_REFLBLUR, C_REFLRAYS,
  C_TRANRAYS, C_SUBSSMPS, C_SAMESURF, C_RNDSAME, C_CLEARBUMP, C_CLIPMATTE, C_CLIPENABLE, C_RADINTER,
  C_GLOVERRIDE, C_SMOOTHWEIGHT, C_NORMALMETHOD, C_SMOOTHCREASE, C_SPECREFIDX, C_PERRAYFRES,
  C_INT_END, C_UVMAP = 108, C_ISVECTORMAP = 109
};
// The stored ranges are half open: 87 - 7 gives 80 floats and 108 - 87 gives 21 integers, which
// size the arrays in MaterialEval.
#define NFLOAT (C_FLOAT_END - 7)
#define NINT (C_INT_END - C_DBLSIDED)

/* Passes and their vector types (pass 10 shares pass 1's). */
enum { P_OUTPUT, P_OPACITY, P_FLAGS, P_DISPLACE, P_STENCIL, P_FUR, P_BUMP, P_VOLUME, P_DENSITY, P_TYPES };

/* Which channels are driven per sample. */
#define D_STENCIL 0x1u
// C_RNDWIDTH raises this bit as well as D_RNDWIDTH: BumpPass looks at this one, MaterialFlags at
// the other.
#define D_BUMP    0x2u  /* "bumpVal", "bumpAmp" or "rndWidth" */
#define D_DISP    0x4u
#define D_DENSITY 0x8u
#define D_DISSOLVE 0x10u
#define D_RNDWIDTH 0x20u
#define D_VOLUME  0x40u /* any of 57 to 72 */

// Taken from the effect's name alone, so a kind can be set while the record has no effect object.
// The passes therefore test r->effect first and look at the kind only in effect mode.
enum { K_NONE, K_BUMP, K_DISPLACE, K_TRANSPARENCY, K_STENCIL };

// Packet contents worked out ahead of shading. BuildImages is the one writer; a pass copies from
// here and then patches whatever depends on the sample.
typedef struct MaterialImages {
  SVPktParms parms;
  SVPktVolume volume;
  SVPktDensity density;
  float dissolve;
  float opacity[3];
} MaterialImages;

// Plain data throughout, so that EvaluateNodal can copy it by assignment. Such a copy borrows the
// pointers of the original and must not go to FreeMaterial.
typedef struct MaterialEval {
  // Held without a reference being taken here, unlike the view.
  CineItem *item;
  XObject view;   /* the layer's "textureLayer" view (referenced): its channel map */
  XObject effect; /* effect mode: the effect object (owned), else null */
  // Filled once by ReadEffect while the record is made; a per-sample copy reuses it and does not
  // ask the effect again.
  float effectValue[4];
  int32_t effectKind;
  int32_t enable, blend, invert;
  double opacity;
  // Indexed from zero, not by channel number; go through F and I, which subtract the base.
  double f[NFLOAT]; /* channels 7 to 86 */
  int32_t i[NINT];  /* channels 87 to 107 */
  char *uvMap;      /* null: none */
  int32_t isVectorMap;
  // flags is recomputed by each BuildImages, while driven is settled at creation and carried
  // unchanged into per-sample copies.
  uint32_t flags, driven;
  int32_t opaque;
  XObject types[P_TYPES]; /* owned */
  MaterialImages img;
} MaterialEval;

#define F(rec, c) ((rec)->f[(c) - 7])
#define I(rec, c) ((rec)->i[(c) - C_DBLSIDED])

/* ---- Flags and images ---------------------------------------------------------------------------- */

static float Clamp01(double v) { return (float)(v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v); }

// Gathers the surface flag word, which goes both into the parameters' parmFlags and into the
// packet of pass 2. It reads r->driven, so DrivenFlags has to have run. A bit added here must also
// be taken out of the keep mask in pass 2, or a bit set by an earlier layer would survive an
// opaque one.
static uint32_t MaterialFlags(const MaterialEval *r) {
  uint32_t fl = 0;
  int32_t brdf3 = I(r, C_BRDFTYPE) == 3;
  if (I(r, C_DBLSIDED)) fl |= 0x1u;
  if (F(r, C_TRANAMT) > 0.0 || F(r, C_DISSAMT) > 0.0) fl |= 0x2u;
  if (I(r, C_BRDFTYPE)) fl |= 0x10000u;
  if (I(r, C_REFLSPEC) || brdf3) fl |= 0x20000u;
  if (I(r, C_REFLBLUR)) fl |= 0x40000u;
  if (I(r, C_SAMESURF)) fl |= 0x80000u;
  if (I(r, C_CLIPENABLE)) fl |= 0x200000u;
  if (I(r, C_CLIPMATTE)) fl |= 0x1000000u;
  if (I(r, C_RNDSAME)) fl |= 0x2000000u;
  // A driven width raises the flag even when the stored width is 0, since the value at a sample
  // may still be positive.
  if (F(r, C_RNDWIDTH) > 0.0 || (r->driven & D_RNDWIDTH)) fl |= 0x4000000u;
  if (I(r, C_RADINTER)) fl |= 0x8000000u;
  if (I(r, C_USEREFIDX)) fl |= 0x10000000u;
  // BuildImages tests this bit to decide whether the refractive index is derived from the specular
  // amount, so the three conditions are spelled out only here.
  if (brdf3 && I(r, C_USEREFIDX) && I(r, C_SPECREFIDX)) fl |= 0x40000000u;
  if (I(r, C_PERRAYFRES)) fl |= 0x80000000u;
  return fl;
}

// Reads channels c, c + 1 and c + 2, so c must be the first channel of a colour.
static void Color(float out[3], const MaterialEval *r, int32_t c) {
  for (int k = 0; k < 3; k++)
    out[k] = (float)F(r, c + k);
}

// Derives the flags and all the images from the channel values in the record. It runs once at
// creation and again on each per-sample copy, so it must depend on nothing but the record and must
// not allocate.
static void BuildImages(MaterialEval *r) {
  // Comes first, because parmFlags and the refractive index branch below read the new word.
  r->flags = MaterialFlags(r);
  MaterialImages *img = &r->img;
  // Fields not assigned below, such as the sheen and metallic values of the ordinary types, reach
  // the packet as zeros, because the image is copied whole.
  memset(img, 0, sizeof *img);
  SVPktParms *p = &img->parms;
  Color(p->diffColor, r, C_DIFFCOL);
  Color(p->specColor, r, C_SPECCOL);
  Color(p->reflColor, r, C_REFLCOL);
  Color(p->tranColor, r, C_TRANCOL);
  Color(p->subsColor, r, C_SUBSCOL);
  Color(p->lumiColor, r, C_LUMICOL);
  Color(p->exitColor, r, C_EXITCOL);
  Color(p->clipColor, r, C_CLIPCOL);
  // Colour and amount are multiplied ahead of time: a component of 0.5 with an amount of 0.8
  // stores 0.4.
  for (int k = 0; k < 3; k++) {
    p->diffColorAmt[k] = (float)(F(r, C_DIFFCOL + k) * F(r, C_DIFFAMT));
    p->subsColorAmt[k] = (float)(F(r, C_SUBSCOL + k) * F(r, C_SUBSAMT));
  }
  p->diffAmount = (float)F(r, C_DIFFAMT);
  p->specAmount = (float)F(r, C_SPECAMT);
  p->reflAmount = (float)F(r, C_REFLAMT);
  p->tranAmount = (float)F(r, C_TRANAMT);
  p->subsAmount = (float)F(r, C_SUBSAMT);
  p->lumiAmount = (float)F(r, C_RADIANCE);
  // The coat amount is held to 0 to 1; the other amounts pass through as they were read.
  p->coatAmount = Clamp01(F(r, C_COATAMT));
  p->matDissolve = (float)F(r, C_DISSAMT);
  p->heightScale = (float)F(r, C_BUMP);
  p->parmBumpAmp = (float)F(r, C_BUMPAMP);
  p->diffRough = (float)F(r, C_DIFFROUGH);
  p->clipValue = (float)F(r, C_CLIPVALUE);
  p->rough = (float)F(r, C_ROUGH);
  p->anisotropic = (float)F(r, C_ANISO);
  // The default anisotropy direction is along U; the type 3 branch below turns it to V.
  p->anisoVecU = 1.0f, p->anisoVecV = 0.0f;
  p->specFresnel = (float)F(r, C_SPECFRES);
  p->reflFresnel = (float)F(r, C_REFLFRES);
  p->refIndex = (float)F(r, C_REFINDEX);
  p->disperse = (float)F(r, C_DISPERSE);
  p->tranRough = (float)F(r, C_TRANROUGH);
  p->tranDist = (float)F(r, C_TRANDIST);
  p->subsDist = (float)F(r, C_SUBSDIST);
  p->subsDepth = (float)F(r, C_SUBSDEPTH);
  p->subsPhase = (float)F(r, C_SUBSPHASE);
  // Values outside 0 to 1 are pulled to the nearer end, so -2 becomes 0 and 5 becomes 1.
  p->reflType = I(r, C_REFLTYPE) < 0 ? 0 : I(r, C_REFLTYPE) > 1 ? 1 : I(r, C_REFLTYPE);
  // Ray and sample counts are at least 1, so a channel value of 0 or below still gives one.
  p->reflRays = I(r, C_REFLRAYS) < 1 ? 1 : I(r, C_REFLRAYS);
  p->tranRays = I(r, C_TRANRAYS) < 1 ? 1 : I(r, C_TRANRAYS);
  p->subsSmps = I(r, C_SUBSSMPS) < 1 ? 1 : I(r, C_SUBSSMPS);
  p->parmFlags = r->flags;
  // -1 stands for no basis; OutputPassAs puts in the sample's own index when a UV map is named.
  p->parmIndex = p->parmWordB = -1;
  p->clearBump = (uint32_t)I(r, C_CLEARBUMP);
  p->clipEnable = (uint32_t)I(r, C_CLIPENABLE);
  p->clipMatte = (uint32_t)I(r, C_CLIPMATTE);
  p->radInter = (uint32_t)I(r, C_RADINTER);
  // Held to 0 to 2. Type 3 is also cut to 2 here, and the branch below tells it apart through
  // materialModel.
  p->shadingModel = I(r, C_BRDFTYPE) < 0 ? 0 : I(r, C_BRDFTYPE) > 2 ? 2 : I(r, C_BRDFTYPE);
  p->materialModel = 0;
  p->coatRough = (float)F(r, C_COATROUGH);
  p->coatBump = (float)F(r, C_COATBUMP);
  p->matImportance = (float)F(r, C_IMPORTANCE);
  // Type 3 overrides part of what was stored above, so this branch has to stay after the general
  // assignments. The diffuse amount is forced to 1 and the premultiplied colour becomes the plain
  // colour, which keeps the two consistent.
  if (I(r, C_BRDFTYPE) == 3) {
    p->shadingModel = 2;
    p->materialModel = 3;
    p->metallic = (float)F(r, C_METALLIC);
    p->sheen = (float)F(r, C_SHEEN);
    p->sheenTint = (float)F(r, C_SHEENTINT);
    p->specularTint = (float)F(r, C_SPECTINT);
    p->flatness = (float)F(r, C_FLATNESS);
    Color(p->diffColorAmt, r, C_DIFFCOL);
    p->diffAmount = 1.0f;
    p->specColor[0] = p->specColor[1] = p->specColor[2] = 1.0f;
    p->anisoVecU = 0.0f, p->anisoVecV = 1.0f;
    p->specFresnel = p->reflFresnel = 1.0f;
    // The flag is set only for type 3 with both index switches on. It replaces the channel's
    // refractive index with one derived from the specular amount already stored in p.
    if (r->flags & 0x40000000u)
      p->refIndex = SpecAmtToRefIndex(p->specAmount);
  }
  // Called after the type 3 overrides so that it works on the final parameters.
  SampleParms_UpdateSpecExp(p);

  SVPktVolume *v = &img->volume;
  Color(v->volScatteringColor, r, C_SCATTERCOL);
  Color(v->volAbsorptionColor, r, C_ABSORBCOL);
  // No channel feeds the ambient colour, so it is fixed at white.
  v->volAmbientColor[0] = v->volAmbientColor[1] = v->volAmbientColor[2] = 1.0f;
  Color(v->volLuminosityColor, r, C_LUMINOUSCOL);
  v->volScattering = (float)F(r, C_SCATTERAMT);
  v->volAbsorption = (float)F(r, C_ABSORBAMT);
  v->volLuminosity = (float)F(r, C_LUMINOUSAMT);
  v->volScalarC = 0.0f;
  v->volRedShift = (float)F(r, C_REDSHIFT);
  // Both density words take the same channel; pass 8 keeps them equal too when the density is
  // driven.
  img->density.volDensity = img->density.densityB = (float)F(r, C_DENSITY);
  img->density.volLevel = 1.0f;
  // Kept apart from the parameters for pass 9, which writes only the dissolve packet.
  img->dissolve = (float)F(r, C_DISSAMT);
  for (int k = 0; k < 3; k++)
    img->opacity[k] = 1.0f - Clamp01(F(r, C_TRANAMT) * F(r, C_TRANCOL + k));
}

/* ---- Creation ------------------------------------------------------------------------------------ */

static void FreeMaterial(MaterialEval *r) {
  XObjectRelease(r->view);
  // Null for a layer without an effect, and the type slots are null where creation stopped early;
  // the calls are made regardless.
  XObjectRelease(r->effect);
  for (int k = 0; k < P_TYPES; k++)
    XObjectRelease(r->types[k]);
  StringFree(r->uvMap);
  FreeHeap(r, sizeof *r);
}

// Frees the record only on a call with first equal to zero; any other call leaves it alone.
static void MaterialRef(void *data, int32_t first) {
  if (!first && data)
    FreeMaterial((MaterialEval *)data);
}

// Gives FreeMaterial the signature that a checkpoint arm takes.
static void FreeMaterialArm(void *data) { FreeMaterial((MaterialEval *)data); }

static void DestroyGVArm(void *vector) { GVDestroy((GV *)vector); }

// Indexed by the P_ enumerators, so the rows must keep the order of that enum. A NULL second name
// ends a row early.
static const char *const kPassPackets[P_TYPES][2] = {
    {"sample.parms", "surface.normal"}, {"sample.parms", NULL}, {"surfFlags", NULL},
    {"displace", NULL}, {"sample.stencil", NULL}, {"fur", NULL}, {"sample.bump", NULL},
    {"sample.volume", NULL}, {"sample.density", NULL}};

// Each type goes into the record as soon as it is made, so when a later allocation raises, the arm
// on the record releases the earlier ones.
static void MakeTypes(MaterialEval *r) {
  for (int k = 0; k < P_TYPES; k++) {
    XObject t = r->types[k] = VTypeAllocate("sample");
    if (!t)
      CkptRecover(KXe_OUTOFMEMORY);
    for (int j = 0; j < 2 && kPassPackets[k][j]; j++)
      VTypeAddPacket(t, kPassPackets[k][j], VTYPE_WRITE);
    // The passes before P_VOLUME also read the sample's transform when a UV map is named; volume
    // and density do not.
    if (r->uvMap && k < 7)
      VTypeAddPacket(t, "sample.xfrm", VTYPE_READ);
  }
}

/* Effect mode: the effect's value read from a sample holding the "sample.parms" image.  Raises. */
static void ReadEffect(MaterialEval *r) {
  // The effect need not offer a packet type of its own; the merge below is then left out.
  XObject effectType = XObjectQuery(r->effect, gShade.vtypeIID);
  if (effectType)
    CkptArm1(1, Shade_ReleaseArm, effectType);
  // The shared render type is copied before packets are added, so the additions stay out of it.
  XObject base = RenderSampleVType();
  XObject type = base ? VTypeCopy(base) : VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  // This function opens no checkpoint, so its arms belong to the caller's: it has to be called
  // between CKPT_BEGIN and CkptEnd.
  CkptArm1(1, Shade_ReleaseArm, type);
  if (effectType)
    VTypeMerge(type, effectType);
  VTypeAddPacket(type, "sample.parms", VTYPE_READ | VTYPE_WRITE);
  GV *vector = GVCreate("sample", type, 0);
  if (!vector)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyGVArm, vector);
  // The effect reads the finished parameters from this packet, which is why BuildImages must have
  // run before.
  SVPktParms *parms = SVParmsPacketIn(vector);
  if (parms)
    *parms = r->img.parms;
  // Read into a local first, so that a failing effect leaves effectValue untouched instead of half
  // written.
  float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (XCOM_METHOD(r->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(r->effect, vector, value, r->item) >= 0)
    memcpy(r->effectValue, value, sizeof value);
}

/* 1 when the nodal graph drives the item's channel per sample (the
** service's test answers 0 then; no service: 0). */
static int32_t ChannelDriven(CineItem *item, int32_t channel) {
  // Without the service or an item no channel counts as driven, and the passes stay with the
  // stored values.
  XObject service = Shade_Channels();
  if (!service || !item)
    return 0;
  SChanTestMethod test = XCOM_METHOD(service, SCHAN_SLOT_TEST, SChanTestMethod);
  return test(service, CineItemAsXObject(item), channel) == 0 ? 1 : 0;
}

// Tests from first up to but not including end, and stops at the first driven channel.
static int32_t Driven(CineItem *item, int32_t first, int32_t end) {
  for (int32_t c = first; c < end; c++)
    if (ChannelDriven(item, c))
      return 1;
  return 0;
}

static uint32_t DrivenFlags(CineItem *item) {
  uint32_t d = 0;
  if (ChannelDriven(item, C_STENVAL)) d |= D_STENCIL;
  if (ChannelDriven(item, C_BUMPVAL) || ChannelDriven(item, C_BUMPAMP) ||
      ChannelDriven(item, C_RNDWIDTH))
    d |= D_BUMP;
  if (ChannelDriven(item, C_DISPVAL)) d |= D_DISP;
  if (ChannelDriven(item, C_DENSITY)) d |= D_DENSITY;
  if (ChannelDriven(item, C_DISSAMT)) d |= D_DISSOLVE;
  if (ChannelDriven(item, C_RNDWIDTH)) d |= D_RNDWIDTH;
  // The end is exclusive, so the + 1 is what takes in channel 72.
  if (Driven(item, C_CLIPCOL, C_LUMINOUSAMT + 1)) d |= D_VOLUME;
  return d;
}

// Makes the evaluator in a fixed order: channels, driven bits, images, effect, opacity test, pass
// types, and last the object that takes the record over. Each step uses results of those before
// it. first is the attribute index at which channel 7 was stored.
static XObject MaterialAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  // A raise further down comes back into this branch and is passed on to the caller.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MaterialEval *r = (MaterialEval *)StdAlloc(sizeof *r);
  // Armed before any field is filled, so a raise at any later step releases what is there; this
  // counts on unset pointers being null. The 0, where the temporaries have 1, goes with the record
  // outliving CkptEnd.
  CkptArm1(0, FreeMaterialArm, r);
  r->item = item;
  r->view = XObjectAddRef(view);
  r->enable = CineEval2AttrGetInt(attrs, TLAYER_CHAN_ENABLE);
  // Clamped, so the opacity < 1.0 test in pass 2 cleanly parts a partial layer from a full one.
  r->opacity = Clamp01(CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY));
  r->blend = CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND);
  r->invert = CineEval2AttrGetInt(attrs, TLAYER_CHAN_INVERT);
  // Attributes lie side by side from first: channel 7 is at first, channel 87 at first + 80 and
  // the UV map at first + 101.
  for (int32_t c = 7; c < C_FLOAT_END; c++)
    F(r, c) = CineEval2AttrGetFloat(attrs, first + c - 7);
  for (int32_t c = C_DBLSIDED; c < C_INT_END; c++)
    I(r, c) = CineEval2AttrGetInt(attrs, first + c - 7);
  r->uvMap = Shade_AttrText(attrs, first + C_UVMAP - 7);
  // An empty name, or one opening with a parenthesis such as "(none)", counts as no map. Null then
  // becomes the single test for it everywhere else.
  if (r->uvMap && (!*r->uvMap || *r->uvMap == '(')) {
    StringFree(r->uvMap);
    r->uvMap = NULL;
  }
  r->isVectorMap = CineEval2AttrGetInt(attrs, first + C_ISVECTORMAP - 7);
  // Has to precede BuildImages, because MaterialFlags looks at D_RNDWIDTH.
  r->driven = DrivenFlags(item);

  char *effect = Shade_AttrText(attrs, TLAYER_CHAN_EFFECT);
  CkptArm1(1, Shade_FreeTextArm, effect);
  if (effect && IsKXsEffectBump(effect))
    r->effectKind = K_BUMP;
  else if (effect && strcmp(effect, "displace") == 0)
    r->effectKind = K_DISPLACE;
  else if (effect && strcmp(effect, "transparency") == 0)
    r->effectKind = K_TRANSPARENCY;
  else if (effect && strcmp(effect, "sample.stencil") == 0)
    r->effectKind = K_STENCIL;
  BuildImages(r);
  int32_t noEffect = !effect || !*effect || strcmp(effect, "(all)") == 0;
  // A name for which no effect can be made leaves r->effect null, and the passes then treat the
  // layer as a plain material. noEffect is still 0 in that case, so the layer does not report
  // itself opaque.
  if (!noEffect && (r->effect = TextureEffectAllocate(effect)) != NULL)
    ReadEffect(r);
  // Settled once for all samples, so a driven opacity channel rules it out. Clear bump must be on
  // as well: without it the layer lets earlier bump through.
  r->opaque = TLayerIsOpaque(r->opacity, r->blend, item) && noEffect && I(r, C_CLEARBUMP) &&
              !ChannelDriven(item, TLAYER_CHAN_OPACITY);
  MakeTypes(r);

  // From here to CkptEnd nothing may raise: the object and the arm would both free the record.
  XObject object = XObjectAllocate("sfilt.advancedMaterial", r, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
}

/* ---- Evaluation ---------------------------------------------------------------------------------- */

static const MaterialEval *RecOf(XObject self) { return (const MaterialEval *)Shade_MethodData(self); }

/* The layer's channel map for Shade_Channel*: none without the sample-channel
** service, which then answers every channel's stored value whatever the map. */
static int32_t *MapOf(const MaterialEval *r) {
  if (!Shade_Channels())
    return NULL;
  TextureLayerWrapper *w = Shade_Wrapper(r->view);
  return w ? w->channelMap : NULL;
}

/* The per-sample copy of a nodal layer: every channel re-read, the images rebuilt. */
static void Reread(MaterialEval *copy, XObject nodal, int32_t *map) {
  // Each stored value is the default for its own channel, so a channel the graph leaves alone
  // keeps its creation value. The UV map, the effect's value and the driven bits are not read
  // again.
  for (int32_t c = 7; c < C_FLOAT_END; c++)
    F(copy, c) = Shade_ChannelFloat(nodal, map, c, F(copy, c));
  for (int32_t c = C_DBLSIDED; c < C_INT_END; c++)
    I(copy, c) = Shade_ChannelInt(nodal, map, c, I(copy, c));
  // Flags and images still hold the creation values at this point and have to follow the new
  // channels.
  BuildImages(copy);
}

static double DrivenValue(const MaterialEval *r, XObject nodal, int32_t *map, int32_t c, double deflt) {
  (void)r;
  return Shade_ChannelFloat(nodal, map, c, deflt);
}

/* The parameters' image into the packet in 16-byte moves, in line: the library copy's call and
   size dispatch cost more than the copy on every shaded sample.  Two moves a step keep the
   steps few enough for the compiler to lay them all out. */
static inline void CopyParms(SVPktParms *to, const SVPktParms *from) {
  static_assert(sizeof(SVPktParms) >= 32, "the last move overlaps the ones before it");
  char *d = (char *)to;
  const char *s = (const char *)from;
  size_t k = 0;
  // Takes the whole 32-byte steps and leaves fewer than 32 bytes for the loop below.
  for (; k + 32 <= sizeof(SVPktParms); k += 32) {
    const __m128i a = _mm_loadu_si128((const __m128i *)(s + k)), b = _mm_loadu_si128((const __m128i *)(s + k + 16));
    _mm_storeu_si128((__m128i *)(d + k), a);
    _mm_storeu_si128((__m128i *)(d + k + 16), b);
  }
  for (; k < sizeof(SVPktParms); k += 16) {
    // A last piece shorter than 16 bytes is moved back to end exactly at the end of the struct.
    // With a size of 40 the first loop covers 0 to 31 and this one copies 24 to 39, rewriting 8
    // bytes with the same values and never running past the packet.
    const size_t at = k + 16 <= sizeof(SVPktParms) ? k : sizeof(SVPktParms) - 16;
    _mm_storeu_si128((__m128i *)(d + at), _mm_loadu_si128((const __m128i *)(s + at)));
  }
}

/* The same copy in 32-byte moves (SVec_Move32), laid out in full, the last one overlapping the
   one before it: single 32-byte moves in a function built for AVX (OutputPassWide). */
template <size_t... K>
static inline __attribute__((always_inline)) void CopyChunks(uint8_t *d, const uint8_t *s, std::index_sequence<K...>) {
  (SVec_Move32(d + 32 * K, s + 32 * K), ...);
}
static inline __attribute__((always_inline)) void CopyParmsWide(SVPktParms *to, const SVPktParms *from) {
  static_assert(sizeof(SVPktParms) >= 32, "the last move overlaps the ones before it");
  uint8_t *d = (uint8_t *)to;
  const uint8_t *s = (const uint8_t *)from;
  // One move for each whole 32 bytes. For a size of 72 that is offsets 0 and 32, and the tail move
  // below starts at 40 and covers 40 to 71.
  CopyChunks(d, s, std::make_index_sequence<sizeof(SVPktParms) / 32>{});
  if (sizeof(SVPktParms) % 32)
    SVec_Move32(d + sizeof(SVPktParms) - 32, s + sizeof(SVPktParms) - 32);
}

/* Whether the processor has 32-byte moves; the wide output pass runs while gWideParms is set,
** at first where it has them. */
static const int32_t gWideMoves = SVec_HasWideMoves();
// Initialised from gWideMoves, which must stay above it in the file. Relaxed access is enough: the
// flag guards no other data, and both forms of the pass store the same bytes, so a thread may act
// on an old value.
static std::atomic<int32_t> gWideParms{gWideMoves};

/* ShadeWideParmsSetEnable, ShadeWideParmsInUse: see shade.h. */
void ShadeWideParmsSetEnable(int32_t flag) {
  // A request to switch on is ignored where the processor lacks the moves; this keeps the AVX
  // function from being reached there.
  gWideParms.store(flag && gWideMoves ? 1 : 0, std::memory_order_relaxed);
}
int32_t ShadeWideParmsInUse(void) { return gWideParms.load(std::memory_order_relaxed); }

/* fmax(v, 0.0) as the library answers it (a NaN gives 0), without its call. */
static inline double AtLeastZero(double v) { return v > 0.0 ? v : 0.0; }

/* The output pass, which reads no channel (wide: the parameters in 32-byte moves). */
template <bool Wide>
static inline __attribute__((always_inline)) void OutputPassAs(const MaterialEval *r, GV *vector) {
  // In effect mode p stays null, so neither the image nor the basis index at the end is written;
  // the effect's value goes to the texture output instead.
  int32_t plain = !r->effect;
  SVPktParms *p = plain ? SVParmsPacketIn(vector) : NULL;
  if (plain) {
    if (p) {
      if constexpr (Wide)
        CopyParmsWide(p, &r->img.parms);
      else
        CopyParms(p, &r->img.parms);
    }
  } else {
    SVPktTxtrOutput *out = SVTxtrOutputPacketIn(vector);
    if (out) {
      out->outKind = 1;
      // The effect's first value serves both as the scalar and as the first colour component.
      out->outValue0 = r->effectValue[0];
      for (int k = 0; k < 3; k++)
        out->outColor0[k] = r->effectValue[k];
      out->outAlpha0 = 1.0;
    }
  }
  SVPktDisplace *disp = plain || r->effectKind == K_DISPLACE ? SVDisplaceIn(vector) : NULL;
  if (disp) {
    // A negative or NaN distance counts as 0.
    float d = (float)AtLeastZero(F(r, C_DISPLACE));
    // The limit only grows, and only while dispVectorLock is set. With a limit of 0.2 and a
    // distance of 0.5 it becomes 0.5 when locked and stays 0.2 otherwise; dispDist is 0.5 either
    // way.
    if (d > disp->maxDisp && disp->dispVectorLock)
      disp->maxDisp = d;
    disp->dispDist = d;
  }
  SVPktBump *bump = SVBumpPacketIn(vector);
  // Bump is touched only outside count mode and for a layer within the packet's limit.
  if (bump && bump->bumpCountMode == 0 && bump->bumpLayer <= bump->bumpLayerLimit) {
    bump->bumpScale = (float)F(r, C_BUMPAMP);
    if (I(r, C_CLEARBUMP))
      bump->bumpAmp = 0.0f;
  }
  if (p) {
    // The basis index belongs to the sample and cannot be in the shared image, so it is patched
    // after the copy. Without a UV map or an input packet both stay -1; a vector map sets both
    // words.
    p->parmIndex = p->parmWordB = -1;
    const SVPktTxtrInput *in = r->uvMap ? SVTxtrInputPacketIn(vector) : NULL;
    if (in) {
      p->parmIndex = in->basisIndex;
      if (r->isVectorMap)
        p->parmWordB = in->basisIndex;
    }
  }
}

/* Out of line, so that the evaluation goes to it without the other passes' channel map and
** registers; the wide form where the processor has 32-byte moves. */
static __attribute__((noinline)) void OutputPass(const MaterialEval *r, GV *vector) { OutputPassAs<false>(r, vector); }
// Holds AVX instructions, so it may be called only while gWideParms is set. The always_inline
// helpers are what let the moves compile under this target.
static __attribute__((noinline, target("avx"))) void OutputPassWide(const MaterialEval *r, GV *vector) {
  OutputPassAs<true>(r, vector);
}

// With dispVectorLock set, only the distance and the limit are updated. Otherwise the height and
// vector are set too, and the working normal goes back to wNorm0.
static void DisplacePass(const MaterialEval *r, XObject nodal, int32_t *map, GV *vector) {
  SVPktDisplace *disp = SVDisplaceIn(vector);
  if (!disp)
    return;
  float d = (float)fmax(DrivenValue(r, nodal, map, C_DISPLACE, F(r, C_DISPLACE)), 0.0);
  int32_t driven = (r->driven & D_DISP) != 0;
  if (d <= disp->maxDisp) {
    disp->dispDist = d;
  } else if (!disp->dispVectorLock) {
    disp->dispDist = d;
  } else {
    // The locked case with a larger distance raises the limit to match; dispSet tells that a
    // driven displacement is present.
    disp->maxDisp = disp->dispDist = d;
    if (driven)
      disp->dispSet = 1;
    return;
  }
  // With the lock set, the height, the vector and the normals stay as they are.
  if (disp->dispVectorLock)
    return;
  SVPktSurfNormal *normal = SVSurfNormalPacketIn(vector);
  // An undriven layer displaces nothing and clears what earlier layers left.
  if (!driven) {
    disp->dispHeight = 0.0f;
    disp->dispVector[0] = disp->dispVector[1] = disp->dispVector[2] = 0.0f;
  } else {
    disp->dispSet = 1;
    float v = (float)DrivenValue(r, nodal, map, C_DISPVAL, 0.0);
    float h = v * disp->dispDist;
    // Limited to the bound in both directions: a value of 0.5 at distance 2 gives 1.0, which a
    // limit of 0.6 cuts to 0.6.
    h = h < -disp->maxDisp ? -disp->maxDisp : h > disp->maxDisp ? disp->maxDisp : h;
    // Only the change in height is added along wNorm0, so the layer replaces the earlier height
    // instead of stacking on it. Going from 0.2 to 0.6 adds 0.4 times the normal; dispHeight must
    // therefore be stored after this loop.
    for (int k = 0; normal && k < 3; k++)
      disp->dispVector[k] += (h - disp->dispHeight) * normal->wNorm0[k];
    disp->dispHeight = h;
  }
  if (normal)
    for (int k = 0; k < 3; k++)
      normal->wNorm[k] = normal->wNorm0[k];
}

static void BumpPass(const MaterialEval *r, XObject nodal, int32_t *map, GV *vector) {
  SVPktBump *bump = SVBumpPacketIn(vector);
  if (!bump)
    return;
  int32_t driven = (r->driven & D_BUMP) != 0;
  // When bumpExtraB is set the packet receives the rounding width, and scale and amplitude are
  // left alone.
  if (bump->bumpExtraB) {
    bump->rndWidth = (float)DrivenValue(r, nodal, map, C_RNDWIDTH, F(r, C_RNDWIDTH));
  } else if (bump->bumpCountMode == 0 && bump->bumpLayer <= bump->bumpLayerLimit) {
    bump->bumpScale = (float)(driven ? DrivenValue(r, nodal, map, C_BUMPAMP, F(r, C_BUMPAMP)) : F(r, C_BUMPAMP));
    float amp = (float)DrivenValue(r, nodal, map, C_BUMPVAL, F(r, C_BUMPVAL));
    // A zero amplitude keeps the bump of earlier layers unless the clear bump channel is on, in
    // which case the 0 is stored.
    if (amp != 0.0f || I(r, C_CLEARBUMP))
      bump->bumpAmp = amp;
  }
  // In count mode the pass only counts the layers that can contribute, either through a driven
  // channel or a positive rounding width.
  if (bump->bumpCountMode && (driven || F(r, C_RNDWIDTH) > 0.0))
    bump->bumpCount++;
}

// Starts from the image and re-reads channels only when one of the D_VOLUME range is driven, so
// the usual sample costs a single struct copy.
static void VolumePass(const MaterialEval *r, XObject nodal, int32_t *map, GV *vector) {
  SVPktVolume *v = SVVolumePacketIn(vector);
  if (!v)
    return;
  *v = r->img.volume;
  if (!(r->driven & D_VOLUME))
    return;
  // The defaults are the values just copied from the image, so a channel without a per-sample
  // value comes out unchanged.
  for (int k = 0; k < 3; k++) {
    v->volScatteringColor[k] = (float)DrivenValue(r, nodal, map, C_SCATTERCOL + k, v->volScatteringColor[k]);
    v->volAbsorptionColor[k] = (float)DrivenValue(r, nodal, map, C_ABSORBCOL + k, v->volAbsorptionColor[k]);
    v->volLuminosityColor[k] = (float)DrivenValue(r, nodal, map, C_LUMINOUSCOL + k, v->volLuminosityColor[k]);
  }
  v->volScattering = (float)DrivenValue(r, nodal, map, C_SCATTERAMT, v->volScattering);
  v->volAbsorption = (float)DrivenValue(r, nodal, map, C_ABSORBAMT, v->volAbsorption);
  v->volLuminosity = (float)DrivenValue(r, nodal, map, C_LUMINOUSAMT, v->volLuminosity);
  v->volRedShift = (float)DrivenValue(r, nodal, map, C_REDSHIFT, v->volRedShift);
}

/* The pass on the record r (the layer's own or a sample's copy). */
static inline __attribute__((always_inline)) void EvaluatePass(const MaterialEval *r, XObject nodal, int32_t *map,
                                                               GV *vector, int32_t pass) {
  int32_t plain = !r->effect;
  // The numbers are those M_Bind hands out. Numbers without a case do nothing.
  switch (pass) {
  case 0:
  case 10:
    // Reached only from EvaluateNodal, since M_Evaluate sends these two passes straight on for the
    // layer's own record. A per-sample copy thus takes the 16-byte form.
    OutputPass(r, vector);
    break;
  case 1:
    if (plain || r->effectKind == K_TRANSPARENCY) {
      SVPktParms *p = SVParmsPacketIn(vector);
      const SVPktParms *img = &r->img.parms;
      if (p) {
        // Unlike the output pass, this stores only the fields it names and leaves the rest of the
        // packet as it was.
        p->shadingModel = img->shadingModel;
        p->parmFlags = img->parmFlags;
        p->specAmount = img->specAmount;
        memcpy(p->specColor, img->specColor, sizeof p->specColor);
        p->tranAmount = img->tranAmount;
        memcpy(p->tranColor, img->tranColor, sizeof p->tranColor);
        p->specFresnel = img->specFresnel;
        p->reflFresnel = img->reflFresnel;
        p->refIndex = img->refIndex;
        p->rough = img->rough;
        p->tranRough = img->tranRough;
        p->tranDist = img->tranDist;
      }
      SVPktDissolve *dis = SVDissolvePacketIn(vector);
      // Combines with the dissolve already there by multiplying what remains: 0.5 over an existing
      // 0.2 gives 1 - 0.5 * 0.8 = 0.6. Pass 9 overwrites instead.
      if (dis)
        dis->dissolve = (float)(1.0 - (1.0 - F(r, C_DISSAMT)) * (1.0 - dis->dissolve));
    }
    break;
  case 2: {
    SVPktSurfFlags *f = SVShadeFlagsIn(vector);
    if (f) {
      // A partial layer adds its flags to the earlier ones. A full layer replaces them: the mask
      // keeps exactly the bits that MaterialFlags cannot set. An earlier double-sided bit 0x1, for
      // example, survives only under a partial layer or when this one sets it too.
      f->surfFlagBits = r->opacity < 1.0 ? f->surfFlagBits | r->flags
                                         : (f->surfFlagBits & 0x20D0FFFCu) | r->flags;
      f->surfScalarB = r->img.parms.refIndex;
      f->surfScalarC = (float)F(r, C_RNDANGLE);
    }
    break;
  }
  case 3:
    if (plain || r->effectKind == K_DISPLACE)
      DisplacePass(r, nodal, map, vector);
    break;
  case 4:
    if (plain || r->effectKind == K_STENCIL) {
      SVPktStencil *s = SVStencilPacketIn(vector);
      if (s) {
        int32_t driven = (r->driven & D_STENCIL) != 0;
        // The stored stencil value serves only as the default of a driven channel; an undriven
        // layer writes 0 and is not counted.
        s->stencilValue = driven ? (float)DrivenValue(r, nodal, map, C_STENVAL, F(r, C_STENVAL)) : 0.0f;
        if (s->stencilCountMode && driven)
          s->stencilCount++;
      }
    }
    break;
  case 5: {
    SVPktFur *fur = SVFurParmsIn(vector);
    if (fur)
      memset(fur->furWordsG, 0, 4);
    break;
  }
  case 6:
    BumpPass(r, nodal, map, vector);
    break;
  case 7:
    if (plain)
      VolumePass(r, nodal, map, vector);
    break;
  case 8:
    if (plain) {
      SVPktDensity *d = SVDensityPacketIn(vector);
      if (d) {
        *d = r->img.density;
        // Both words are written together so that they stay equal, as in the image.
        if (r->driven & D_DENSITY)
          d->volDensity = d->densityB = (float)DrivenValue(r, nodal, map, C_DENSITY, F(r, C_DENSITY));
      }
    }
    break;
  case 9: {
    SVPktDissolve *dis = SVDissolvePacketIn(vector);
    if (dis)
      dis->dissolve = (r->driven & D_DISSOLVE) ? (float)DrivenValue(r, nodal, map, C_DISSAMT, r->img.dissolve)
                                               : r->img.dissolve;
    break;
  }
  default:
    break;
  }
}

/* A pass at a sample whose texture input carries a nodal state: on the record's
** per-sample copy.  Out of line, so that the common pass keeps no room for the copy. */
static __attribute__((noinline)) void EvaluateNodal(const MaterialEval *r, XObject nodal, GV *vector, int32_t pass) {
  int32_t *map = MapOf(r);
  // A shallow copy: the effect, the types and the UV map name still belong to the shared record,
  // which outlives the call.
  MaterialEval copy = *r; /* plain data: a raise may jump over it */
  Reread(&copy, nodal, map);
  EvaluatePass(&copy, nodal, map, vector, pass);
}

/* Any pass but the output pass on the layer's own record. */
static __attribute__((noinline)) void OtherPass(const MaterialEval *r, XObject nodal, GV *vector, int32_t pass) {
  EvaluatePass(r, nodal, MapOf(r), vector, pass);
}

static void M_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  const MaterialEval *r = RecOf(self);
  if (!r || !vector)
    return;
  const SVPktTxtrInput *in = SVTxtrInputPacketIn(vector);
  // The nodal state is tested before the pass number, because even the output pass would otherwise
  // write the creation values at a sample the graph drives.
  if (in && in->nodalState)
    EvaluateNodal(r, nodal, vector, pass);
  else if ((pass == 0 || pass == 10) && gWideParms.load(std::memory_order_relaxed))
    OutputPassWide(r, vector);
  else if (pass == 0 || pass == 10)
    OutputPass(r, vector);
  else
    OtherPass(r, nodal, vector, pass);
}

// Runs parallel to kBindPass, and the first name found in the type wins. A type holding both
// "surfFlags" and "shade.output" gives pass 2; "sample.parms" stands last, so it gives pass 10
// only when nothing more specific is there.
static const char *const kBindOrder[] = {"surfFlags", "shade.output", "shade.opacity", "displace",
                                         "sample.stencil", "fur", "sample.bump", "sample.volume",
                                         "sample.density", "sample.dissolve", "sample.parms"};
static const int32_t kBindPass[] = {2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10};

static int32_t M_Bind(XObject self, XObject passType, const char *context, MeshBin *bin,
                      int32_t surfaceKind) {
  (void)self, (void)context, (void)bin, (void)surfaceKind;
  for (int32_t k = 0; passType && k < 11; k++)
    if (VTypeTestNameSet(passType, kBindOrder[k]))
      return kBindPass[k];
  // No known packet, or no type at all: the evaluator has no pass to offer.
  return -1;
}

// Runs parallel to kTypeIndex and has its own order, apart from kBindOrder. "shade.opacity" and
// "sample.parms" share one type.
static const char *const kTypeOrder[] = {"surfFlags", "shade.output", "shade.opacity", "sample.parms",
                                         "displace", "sample.stencil", "fur", "sample.bump",
                                         "sample.volume", "sample.density"};
static const int32_t kTypeIndex[] = {P_FLAGS, P_OUTPUT, P_OPACITY, P_OPACITY, P_DISPLACE,
                                     P_STENCIL, P_FUR, P_BUMP, P_VOLUME, P_DENSITY};

/* PassPackets: the pass's own type (no reference), merged into out when given; null for no pass. */
static XObject M_PassPackets(XObject self, XObject passType, XObject out) {
  const MaterialEval *r = RecOf(self);
  for (int32_t k = 0; r && passType && k < 10; k++)
    if (VTypeTestNameSet(passType, kTypeOrder[k])) {
      XObject type = r->types[kTypeIndex[k]];
      if (out)
        VTypeMerge(out, type);
      // Borrowed from the record, so it stays valid only as long as the evaluator; the caller must
      // not release it.
      return type;
    }
  return NULL;
}

// Each output is optional. These values come from the record and never from a sample; without a
// record the outputs stay untouched and the answer is 0.
static int32_t M_Smoothing(XObject self, double *a, double *b, int32_t *c, int32_t *d, int32_t *e) {
  const MaterialEval *r = RecOf(self);
  if (!r)
    return 0;
  if (a) *a = F(r, C_SMOOTH);
  if (b) *b = F(r, C_SMANGLE);
  if (c) *c = I(r, C_SMOOTHWEIGHT);
  if (d) *d = I(r, C_NORMALMETHOD);
  if (e) *e = I(r, C_SMOOTHCREASE);
  return 1;
}

static int32_t M_Opaque(XObject self) {
  // Gives the answer settled at creation.
  const MaterialEval *r = RecOf(self);
  return r ? r->opaque : 0;
}

static KxResult M_GetVType(XObject self, XObject *out) {
  const MaterialEval *r = RecOf(self);
  if (!out || !r)
    return KXe_BADARG;
  *out = NULL;
  // The packet type is the layer's own, so the question goes on to the view the record holds.
  return ((const TextureLayerMethods *)r->view->methods)->GetVType(r->view, out);
}

static int32_t M_Material(XObject self) {
  (void)self;
  return 1;
}

// Filled by position, so an entry must stay in its slot; the slots left NULL are not implemented
// here.
static TextureEvalMethods gMaterialMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, M_Evaluate, M_PassPackets, M_Bind, NULL, M_Smoothing,
    NULL, M_Opaque, M_GetVType, NULL, NULL, NULL, NULL, M_Material, NULL, NULL};

/* Shade_MaterialCovers: see shadeint.h.  OutputPass stores the parameters
** image whole when the material has no effect. */
int32_t Shade_MaterialCovers(XObject evaluator, int32_t pass, int32_t index, size_t size) {
  // The type name is checked before RecOf, whose cast is valid only for this object type.
  const char *type = evaluator ? XObjectType(evaluator) : NULL;
  if (!type || strcmp(type, "sfilt.advancedMaterial") != 0 || (pass != 0 && pass != 10) || index < 0)
    return 0;
  const MaterialEval *r = RecOf(evaluator);
  // True only when the range starts exactly at the parameters packet and is no longer than it. An
  // effect rules it out, as the output pass then skips the packet.
  return r && !r->effect && size <= sizeof(SVPktParms) && index == VPacketOffset("sample", "sample.parms");
}

/* ---- "textureVMap" ------------------------------------------------------------------------------- */

static int32_t MV_Count(XObject self) {
  // Zero to two maps: the UV map if named, then radiance if C_RADINTER is on. MV_Name and MV_Type
  // must number them the same way.
  const MaterialEval *r = RecOf(self);
  return r ? (r->uvMap ? 1 : 0) + (I(r, C_RADINTER) ? 1 : 0) : 0;
}

// With both maps, index 0 is the UV map and 1 is "radiance"; without a UV map, "radiance" moves to
// index 0. The UV name belongs to the record and must not be freed by the caller.
static KxResult MV_Name(XObject self, int32_t index, const char **out) {
  const MaterialEval *r = RecOf(self);
  if (!r || !out || index < 0 || index >= MV_Count(self))
    return KXe_BADARG;
  *out = r->uvMap && index == 0 ? r->uvMap : "radiance";
  return 0;
}

static uint32_t MV_Type(XObject self, int32_t index) {
  const MaterialEval *r = RecOf(self);
  if (!r || index < 0 || index >= MV_Count(self))
    return 0;
  if (r->uvMap && index == 0)
    return r->isVectorMap ? 0x56454354u /* 'VECT' */ : 0x54585556u /* 'TXUV' */;
  return 0x20767274u; /* a vertex feature */
}

static TextureVMapMethods gMaterialVMapMethods = {NULL, NULL, NULL, MV_Count, MV_Name, MV_Type};

/* ---- The layer type ------------------------------------------------------------------------------ */

static uint32_t MaterialFlagsOf(XObject view, const TextureLayerChanDesc *desc) {
  (void)view;
  // A missing descriptor becomes -1, matches none of the tests and gets the general answer 2.
  int32_t c = desc ? desc->code : -1;
  if (c == 0 || c == C_DISPLACE || c == C_SMOOTH || c == C_SMANGLE || c == C_UVMAP)
    return 1;
  if (c == C_DBLSIDED)
    return 32;
  // Covers the transparency colour and its amount, channels 19 to 22.
  if (c >= C_TRANCOL && c <= C_TRANAMT)
    return 6;
  return 2;
}

// The first three entries are linked before the float block and the rest after it, so the split at
// 3 in MaterialLinkSample must move if entries are added at the front. Channels 98 and 102 to 105
// are not listed.
static const int32_t kLinked[] = {0, 1, 3, 81, 82, 83, 87, 89, 90, 92, 96, 97, 100, 99, 101, 106, 107,
                                  88, 91, 93, 94, 95};

static KxResult MaterialLinkSample(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  for (int32_t k = 0; k < 3; k++)
    Shade_LinkChannels(context, item, kLinked[k], 1, map);
  // The 80 float channels go in as one run; the integer channels are linked singly because only
  // some of them take part.
  Shade_LinkChannels(context, item, 7, C_FLOAT_END - 7, map);
  for (int32_t k = 3; k < (int32_t)(sizeof kLinked / sizeof kLinked[0]); k++)
    Shade_LinkChannels(context, item, kLinked[k], 1, map);
  return 0;
}

static int32_t MaterialIsConstant(XObject view, int32_t *map) {
  (void)view;
  // Without a map nothing can vary, so the layer is constant. 108 is C_INT_END, just past the last
  // integer channel, and has to follow if channels are added.
  return map ? Shade_Unmapped(map, 108) : 1;
}

// Filled by position; the NULL entries are functions this layer type does not supply.
const TextureLayerTypeFuncs gShadeMaterialFuncs = {
    NULL, NULL, MaterialFlagsOf, NULL, NULL, MaterialAlloc, MaterialLinkSample, MaterialIsConstant,
    NULL, NULL};

void Shade_DefineMaterialObject(void) {
  // A second call does not define the type again. MaterialRef is the hook through which the
  // records get freed.
  if (!XCOMObjectDefined("sfilt.advancedMaterial"))
    XCOMDefineObject("sfilt.advancedMaterial", MaterialRef);
  // The interface ids are read from gShade here, so they must be filled in before this runs.
  XCOMAddInterface("sfilt.advancedMaterial", gShade.evalIID, (XCOMMethod *)&gMaterialMethods);
  XCOMAddInterface("sfilt.advancedMaterial", gShade.vmapIID, (XCOMMethod *)&gMaterialVMapMethods);
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef F
