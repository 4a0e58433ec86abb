/*
** The built-in texture effects: their accessor tables, the vector types of
** their groups, and TextureEffectsDefineBuiltIn, which defines the 131
** effects in five categories and then the packet effects of plug-ins.
**
** A plain accessor copies one float or a triple between the value and a
** field of a standard packet (SVecFX_Packet: one table read plus an
** addition); the others are in svfxcalc.cpp.  Each effect's type lists
** every packet its accessors read or write, so a sample vector typed with
** just that type serves them: where an accessor reaches beyond the packets
** its group names (the material fields of the real-time effects, the
** texture frame of normal maps and displacement, the locator transform of
** object distances and so on), the group is completed with them.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/db.h>
#include <brevik/log.h>

#include "svec/svfxint.h"

/* ---- Accessor parts ---------------------------------------------------------------------- */

template <uint32_t C>
static uint32_t Code() {
  // Turns the code into a function, since the first member of an accessor table is called rather
  // than read. Entries with the same code share one instance.
  return C;
}

// The value types are functions for the same reason as Code: the table stores the function. Each
// returns a string literal, so the pointer stays valid for the whole run and must not be freed.
static const char *Float() { return "float"; }
static const char *Percent() { return "percent"; }
static const char *Distance() { return "distance"; }
static const char *Angle() { return "angle"; }

// Slot picks the entry of gSV.index, At is the byte offset in the packet and N the number of
// floats. All three are template arguments because the accessor signature has no room for them;
// the last parameter is ignored. Each combination becomes a function of its own.
template <int Slot, size_t At, int N>
static int32_t GetField(GV *v, float *value, void *) {
  // gSV.index is read on every call, so the static tables can be built before the packet indices
  // are known. The result of SVec_TypeFast is used without a test: the packet must be part of the
  // vector's type.
  memcpy(value, (const uint8_t *)SVec_TypeFast(v, gSV.index[Slot]) + At, N * sizeof(float));
  // A plain copy has no failing path, so the result is the constant 1.
  return 1;
}

// The mirror of GetField with the same template arguments. It writes N floats and nothing else in
// the packet; an effect whose write goes through another function, such as bump, pairs GetField
// with that setter instead.
template <int Slot, size_t At, int N>
static int32_t SetField(GV *v, const float *value, void *) {
  // The copy goes by bytes and knows nothing of the field's type, so the field must really hold N
  // consecutive floats. With N = 3 it fills the named field and no neighbour only if that field is
  // a triple.
  memcpy((uint8_t *)SVec_TypeFast(v, gSV.index[Slot]) + At, value, N * sizeof(float));
  return 1;
}

/* A field read and written, or only read; a triple when the code's kind is 1. */
#define FLOATS(code) (1 + 2 * ((code) & 1))
// The low bit of the code sets the size of the copy: 0x31 gives 1 + 2 * 1 = 3 floats, while 0x30
// and 0x70 give 1. The code and the field must therefore agree, as a 0x31 on a single float would
// also touch the floats after it.
#define RW(code, vt, slot, T, f)                                                      \
  {Code<code>, vt, GetField<slot, offsetof(T, f), FLOATS(code)>,                      \
   SetField<slot, offsetof(T, f), FLOATS(code)>}
// The same getter as RW with NULL in the setter's place, for stored fields that an effect offers
// only for reading.
#define RO(code, vt, slot, T, f) {Code<code>, vt, GetField<slot, offsetof(T, f), FLOATS(code)>, NULL}
// For tables with at least one accessor given by name. A GetField<...> passed here needs its own
// parentheses, because the preprocessor would otherwise split the macro's arguments at the commas
// between the angle brackets.
#define GET_SET(code, vt, get, set) {Code<code>, vt, get, set}
// Ties the slot to its struct, so that an entry can't take an offset from one packet and apply it
// to another. The value type stays an argument because it varies: diffAmount is a Distance,
// specAmount a Percent.
#define PARM(code, vt, f) RW(code, vt, SV_IDX_PARMS, SVPktParms, f)
// This macro and the two after it do for the real-time packets what PARM does for SVPktParms, with
// the value type fixed to Percent. A field of another value type needs RW directly.
#define UE(code, f) RW(code, Percent, SV_IDX_PARMSUE, SVPktParmsUE, f)
#define UT(code, f) RW(code, Percent, SV_IDX_PARMSUT, SVPktParmsUT, f)
#define GLTF(code, f) RW(code, Percent, SV_IDX_PARMSGLTF, SVPktParmsGLTF, f)
// The code is fixed too, so this serves single floats only. The fur effects that carry a triple go
// through FURDIR.
#define FUR(f) RW(0x30, Percent, SV_IDX_FUR, SVPktFur, f)

/* ---- Groups --------------------------------------------------------------------------------- */

enum {
  // These values index kGroups and the types array, and the initialisers of kGroups are matched by
  // position alone. A new group must go in at the same place in both lists, before G_COUNT; a
  // shift in one of them would give effects the packets of another group without an error from the
  // compiler.
  G_MATERIAL, G_ANISOTROPY, G_RECOLOR, G_UE, G_UE_PARMS, G_UT, G_UT_PARMS, G_GLTF,
  G_TRANSPARENCY, G_BUMP, G_DISPLACEMENT, G_LAYERMASK, G_GROUPMASK, G_PARTICLE, G_NORMALMAP,
  G_VECDISPLACE, G_OFFSET, G_STENCIL, G_RGBA, G_DISSOLVE, G_CULLING, G_FUR, G_FURVECTOR,
  G_FULLSHADE, G_DIFFSHADE, G_SPECSHADE, G_REFLSHADE, G_TRANSHADE, G_SUBSSHADE, G_LUMISHADE,
  G_FOG, G_DRIVER, G_TEXVALUE, G_BUMPINPUT, G_INCIDENCE, G_DISPINPUT, G_RAY, G_TEXCOORD,
  G_DISTANCE, G_OBJDISTANCE, G_SCREEN, G_LOCINCIDENCE, G_NORMAL, G_THICKNESS, G_CLIP,
  G_SURFACE, G_FLUID, G_COUNT
};

// Short names for the flags, valid just for the table below and undefined after it, since single
// letters would clash with ordinary identifiers.
#define W VTYPE_WRITE
#define R VTYPE_READ
// For packets an effect both reads and writes. The partial shades and the fog mark "shade.output"
// this way, while G_FULLSHADE marks it as written only.
#define RWF (VTYPE_READ | VTYPE_WRITE)

// One packet of a group, by name. A NULL name marks an unused place.
struct GroupPacket {
  const char *name;
  // VTYPE_READ, VTYPE_WRITE or both, passed unchanged to VTypeAddPacket.
  uint32_t flags;
};
struct Group {
  // Groups with fewer packets leave the rest zero-initialised, so their names are NULL and
  // MakeGroupTypes skips them. G_NORMALMAP and G_FURVECTOR fill all five places; a longer group
  // needs a larger array.
  GroupPacket packets[5];
};

/* "renderBucket" and "geometry" are the render core's; a type made before they exist lacks them. */
static const Group kGroups[G_COUNT] = {
    /* G_MATERIAL */ {{{"sample.parms", W}}},
    /* G_ANISOTROPY */ {{{"sample.parms", W}, {"texture.input", R}}},
    /* G_RECOLOR */ {{{"sample.parms", W}, {"sample.parmsRecolor", W}}},
    /* G_UE */ {{{"sample.parmsUE", W}}},
    /* G_UE_PARMS */ {{{"sample.parmsUE", W}, {"sample.parms", W}}},
    /* G_UT */ {{{"sample.parmsUT", W}}},
    /* G_UT_PARMS */ {{{"sample.parmsUT", W}, {"sample.parms", W}}},
    /* G_GLTF */ {{{"sample.parmsGLTF", W}}},
    /* G_TRANSPARENCY */ {{{"sample.parms", W}, {"surfFlags", W}}},
    /* G_BUMP */ {{{"texture.value", R}, {"sample.bump", W}}},
    /* G_DISPLACEMENT */ {{{"surface.normal", R}, {"displace", W}}},
    /* G_LAYERMASK */ {{{"sample.mask", W}}},
    /* G_GROUPMASK */ {{{"sample.mask", W}, {"sample.groupMask", W}}},
    /* G_PARTICLE */ {{{"texture.input", R}}},
    /* G_NORMALMAP */
    {{{"sample.position", R}, {"surface.normal", W}, {"sample.parmsUT", W},
      {"sample.parmsGLTF", W}, {"texture.input", R}}},
    /* G_VECDISPLACE */
    {{{"sample.position", R}, {"displace", W}, {"surface.normal", R}, {"texture.input", R}}},
    /* G_OFFSET */ {{{"texture.locator", W}}},
    /* G_STENCIL */ {{{"sample.stencil", W}}},
    /* G_RGBA */
    {{{"sample.parms", W}, {"sample.stencil", W}, {"texture.value", R}, {"texture.input", W}}},
    /* G_DISSOLVE */ {{{"sample.dissolve", W}, {"surfFlags", W}}},
    /* G_CULLING */ {{{"sample.parms", W}}},
    /* G_FUR */ {{{"fur", W}, {"particleSample", W}}},
    /* G_FURVECTOR */
    {{{"fur", W}, {"particleSample", W}, {"displace", W}, {"surface.normal", R},
      {"texture.input", R}}},
    /* G_FULLSHADE */
    {{{"shade.components", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", W}}},
    /* G_DIFFSHADE */
    {{{"shade.diffuse", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", RWF}}},
    /* G_SPECSHADE */
    {{{"shade.specular", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", RWF}}},
    /* G_REFLSHADE */
    {{{"shade.mirror", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", RWF}}},
    /* G_TRANSHADE */
    {{{"shade.transparency", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", RWF}}},
    /* G_SUBSSHADE */
    {{{"shade.subsurface", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", RWF}}},
    /* G_LUMISHADE */
    {{{"shade.luminosity", W}, {"surfFlags", W}, {"shadeFog", W}, {"shade.output", RWF}}},
    /* G_FOG */ {{{"shadeFog", W}, {"shade.output", RWF}}},
    /* G_DRIVER */ {{{"sample.driver", RWF}}},
    /* G_TEXVALUE */ {{{"texture.value", R}}},
    /* G_BUMPINPUT */ {{{"surface.normal", R}, {"sample.bump", R}, {"renderBucket", R}}},
    /* G_INCIDENCE */ {{{"surface.normal", R}, {"sample.ray", R}}},
    /* G_DISPINPUT */ {{{"displace", R}}},
    /* G_RAY */ {{{"sample.ray", R}}},
    /* G_TEXCOORD */ {{{"texture.input", R}}},
    /* G_DISTANCE */ {{{"sample.position", R}, {"texture.locator", R}}},
    /* G_OBJDISTANCE */ {{{"sample.position", R}, {"texture.locator", R}, {"sample.xfrm", R}}},
    /* G_SCREEN */ {{{"renderBucket", R}}},
    /* G_LOCINCIDENCE */ {{{"surface.normal", R}, {"sample.position", R}, {"texture.locator", R}}},
    /* G_NORMAL */ {{{"surface.normal", R}}},
    /* G_THICKNESS */
    {{{"sample.ray", R}, {"sample.position", R}, {"renderBucket", R}, {"geometry", R}}},
    /* G_CLIP */ {{{"sample.clip", R}}},
    /* G_SURFACE */ {{{"geometry", R}}},
    /* G_FLUID */ {{{"sample.fluid", R}}},
};

#undef W
#undef R
#undef RWF

/* ---- The effects ------------------------------------------------------------------------------ */

enum { C_SURFACE, C_PROCEDURAL, C_OUTPUT, C_SCENE, C_SURFGEN };
// Indexed by the C_ values above, so both lists must keep the same order. For example, C_SCENE is
// 3 and picks "scene".
static const char *const kCategories[] = {"surface", "procedural", "output", "scene", "surfGen"};

/* After an entry: set a context's default. */
enum { AFTER_NOTHING, AFTER_SURFACE_DEFAULT, AFTER_OUTPUT_DEFAULT };

// One row of the effect table. Rows are constant and static, which lets the definition pass the
// address of a row's accessors instead of a copy.
struct BuiltIn {
  // Must be unique within kEffects: Find stops at the first match, so a second row of the same
  // name could not be reached from kExtras.
  const char *name;
  // Indices into kCategories and types, and one of the AFTER_ values; the 0 in most rows is
  // AFTER_NOTHING. Being bytes, they hold values up to 255.
  uint8_t category, group, after;
  TextureEffectAccessors accessors;
};

// Pastes the common prefix onto an accessor's name: SF(BumpSet) becomes SVecFX_BumpSet.
#define SF(f) SVecFX_##f
// The eight shading outputs share this one table and read and write the same colour. What tells
// them apart is their group, which names a different shading packet for each, such as
// "shade.diffuse" for diffShade.
#define OUTPUT_FIELD RW(0x31, Float, SV_IDX_SHADEOUTPUT, SVPktShadeOutput, color)
// Shared by normal, normalUE, normalUT and normalGLTF, which also share G_NORMALMAP. A change to
// either function therefore reaches all four; normalCoat and objectNormal have accessors of their
// own.
#define NORMAL_MAP GET_SET(0x31, Angle, SF(NormalGet), SF(NormalSet))
// Reads the stored amplitude directly but writes through a function. Used by bump, bumpUE and
// bumpUT, all typed with G_BUMP.
#define BUMP GET_SET(0x30, Percent, (GetField<SV_IDX_BUMP, offsetof(SVPktBump, bumpAmp), 1>), SF(BumpSet))
// Used by rough and roughUE. Both address SVPktParms, so roughUE takes G_UE_PARMS, which adds
// "sample.parms", and not the plain G_UE.
#define ROUGH GET_SET(0x30, Percent, (GetField<SV_IDX_PARMS, offsetof(SVPktParms, rough), 1>), SF(RoughSet))
// One pair of functions for aoUE, aoUT and aoGLTF, whose groups differ.
#define AO GET_SET(0x30, Percent, SF(NothingGet), SF(NothingSet))
// furDirection and furVector read the same triple and differ only in the setter. That triple lies
// in the displacement packet, not in the fur packet, which is why G_FURVECTOR also lists
// "displace".
#define FURDIR(set) \
  GET_SET(0x31, Percent, (GetField<SV_IDX_DISPLACE, offsetof(SVPktDisplace, dispVectorDir), 3>), set)
// For values that a function works out from the sample, with no setter. The low bit of 0x50 is 0,
// so the getter delivers a single float; a value that is simply stored in a packet uses RO.
#define INPUT(vt, get) GET_SET(0x50, vt, get, NULL)

/* In the order of definition. */
static const BuiltIn kEffects[] = {
    /* Material effects ("surface"). */
    {"diffColor", C_SURFACE, G_MATERIAL, 0, PARM(0x31, Percent, diffColor)},
    {"specColor", C_SURFACE, G_MATERIAL, 0, PARM(0x31, Percent, specColor)},
    {"reflColor", C_SURFACE, G_MATERIAL, 0, PARM(0x31, Percent, reflColor)},
    {"tranColor", C_SURFACE, G_TRANSPARENCY, 0, PARM(0x31, Percent, tranColor)},
    {"subsColor", C_SURFACE, G_MATERIAL, 0, PARM(0x31, Percent, subsColor)},
    {"lumiColor", C_SURFACE, G_MATERIAL, 0, PARM(0x31, Percent, lumiColor)},
    {"diffAmount", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Distance, diffAmount)},
    {"specAmount", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, specAmount)},
    {"reflAmount", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, reflAmount)},
    {"tranAmount", C_SURFACE, G_TRANSPARENCY, 0,
     GET_SET(0x30, Percent, (GetField<SV_IDX_PARMS, offsetof(SVPktParms, tranAmount), 1>),
             SF(TranAmountSet))},
    {"subsAmount", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, subsAmount)},
    {"lumiAmount", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, lumiAmount)},
    {"coatAmount", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, coatAmount)},
    {"specFresnel", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, specFresnel)},
    {"reflFresnel", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, reflFresnel)},
    {"diffRough", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, diffRough)},
    {"rough", C_SURFACE, G_MATERIAL, 0, ROUGH},
    {"coatRough", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, coatRough)},
    {"tranRough", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, tranRough)},
    {"anisoDir", C_SURFACE, G_ANISOTROPY, 0,
     GET_SET(0x31, Percent, (GetField<SV_IDX_PARMS, offsetof(SVPktParms, anisoDir), 3>),
             SF(AnisoDirSet))},
    {"bump", C_SURFACE, G_BUMP, 0, BUMP},
    {"coatBump", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, coatBump)},
    {"rndWidth", C_SURFACE, G_BUMP, 0,
     GET_SET(0x30, Percent, (GetField<SV_IDX_BUMP, offsetof(SVPktBump, rndWidth), 1>),
             SF(RndWidthSet))},
    {"normal", C_SURFACE, G_NORMALMAP, 0, NORMAL_MAP},
    {"normalCoat", C_SURFACE, G_NORMALMAP, 0,
     GET_SET(0x31, Angle, SF(NormalCoatGet), SF(NormalCoatSet))},
    {"objectNormal", C_SURFACE, G_NORMALMAP, 0,
     GET_SET(0x31, Angle, SF(ObjectNormalGet), SF(ObjectNormalSet))},
    {"stencil", C_SURFACE, G_STENCIL, 0,
     GET_SET(0x30, Percent, (GetField<SV_IDX_STENCIL, offsetof(SVPktStencil, stencilValue), 1>),
             SF(StencilSet))},
    {"RGBA", C_SURFACE, G_RGBA, 0, GET_SET(0x31, Percent, SF(RGBAGet), SF(RGBASet))},
    {"dissolve", C_SURFACE, G_DISSOLVE, 0,
     GET_SET(0x30, Percent, (GetField<SV_IDX_DISSOLVE, offsetof(SVPktDissolve, dissolve), 1>),
             SF(DissolveSet))},
    {"projectionCulling", C_SURFACE, G_CULLING, 0, PARM(0x30, Percent, projectionCulling)},
    {"metallic", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, metallic)},
    {"specularTint", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, specularTint)},
    {"sheen", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, sheen)},
    {"sheenTint", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, sheenTint)},
    {"flatness", C_SURFACE, G_MATERIAL, 0, PARM(0x30, Percent, flatness)},
    {"anisotropic", C_SURFACE, G_MATERIAL, 0,
     GET_SET(0x30, Percent, (GetField<SV_IDX_PARMS, offsetof(SVPktParms, anisotropic), 1>),
             SF(AnisotropicSet))},
    {"recolorOriginal", C_SURFACE, G_RECOLOR, 0,
     RW(0x31, Percent, SV_IDX_PARMSRECOLOR, SVPktParmsRecolor, recolorOriginal)},
    {"recolorFrom", C_SURFACE, G_RECOLOR, 0,
     GET_SET(0x31, Percent,
             (GetField<SV_IDX_PARMSRECOLOR, offsetof(SVPktParmsRecolor, recolorFrom), 3>),
             SF(RecolorFromSet))},
    {"recolorTo", C_SURFACE, G_RECOLOR, 0,
     GET_SET(0x31, Percent,
             (GetField<SV_IDX_PARMSRECOLOR, offsetof(SVPktParmsRecolor, recolorTo), 3>),
             SF(RecolorToSet))},
    {"materialMap", C_SURFACE, G_RECOLOR, 0,
     RW(0x31, Percent, SV_IDX_PARMSRECOLOR, SVPktParmsRecolor, materialMap)},

    /* The real-time material packets ("surface"). */
    {"metallicUE", C_SURFACE, G_UE_PARMS, 0, PARM(0x30, Percent, metallic)},
    {"baseUE", C_SURFACE, G_UE, 0, UE(0x31, baseUE)},
    {"roughUE", C_SURFACE, G_UE_PARMS, 0, ROUGH},
    {"specUE", C_SURFACE, G_UE, 0, UE(0x30, specUE)},
    {"emisUE", C_SURFACE, G_UE, 0, UE(0x31, emisUE)},
    {"normalUE", C_SURFACE, G_NORMALMAP, 0, NORMAL_MAP},
    {"bumpUE", C_SURFACE, G_BUMP, 0, BUMP},
    {"aoUE", C_SURFACE, G_UE, 0, AO},
    {"sssUE", C_SURFACE, G_UE_PARMS, 0, PARM(0x31, Percent, subsColor)},
    {"ccUE", C_SURFACE, G_UE_PARMS, 0, PARM(0x30, Percent, coatAmount)},
    {"ccrUE", C_SURFACE, G_UE_PARMS, 0, PARM(0x30, Percent, coatRough)},
    {"opacUE", C_SURFACE, G_UE, 0, UE(0x30, opacUE)},
    {"metallicUT", C_SURFACE, G_UT_PARMS, 0, PARM(0x30, Percent, metallic)},
    {"albedoUT", C_SURFACE, G_UT, 0, UT(0x31, albedoUT)},
    {"smoothUT", C_SURFACE, G_UT, 0,
     GET_SET(0x30, Percent, SF(SmoothUTGet), SF(SmoothUTSet))},
    {"emisUT", C_SURFACE, G_UT, 0, UT(0x31, emisUT)},
    {"normalUT", C_SURFACE, G_NORMALMAP, 0, NORMAL_MAP},
    {"bumpUT", C_SURFACE, G_BUMP, 0, BUMP},
    {"aoUT", C_SURFACE, G_UT, 0, AO},
    {"detailMaskUT", C_SURFACE, G_UT, 0,
     GET_SET(0x31, Percent, SF(DetailMaskUTGet), SF(DetailMaskUTSet))},
    {"albedo2UT", C_SURFACE, G_UT, 0, UT(0x31, albedo2UT)},
    {"normal2UT", C_SURFACE, G_NORMALMAP, 0, GET_SET(0x31, Angle, SF(FailGet), SF(FailSet))},
    {"metallicGLTF", C_SURFACE, G_GLTF, 0, GLTF(0x30, metallicGLTF)},
    {"baseColorGLTF", C_SURFACE, G_GLTF, 0, GLTF(0x31, baseColorGLTF)},
    {"roughnessGLTF", C_SURFACE, G_GLTF, 0,
     GET_SET(0x30, Percent, SF(RoughnessGLTFGet), SF(RoughnessGLTFSet))},
    {"emisGLTF", C_SURFACE, G_GLTF, 0, GLTF(0x31, emisGLTF)},
    {"normalGLTF", C_SURFACE, G_NORMALMAP, 0, NORMAL_MAP},
    {"aoGLTF", C_SURFACE, G_GLTF, 0, AO},

    /* Displacement and fur ("surface"). */
    {"displace", C_SURFACE, G_DISPLACEMENT, 0,
     GET_SET(0x30, Distance, SF(DisplaceGet), SF(DisplaceSet))},
    {"vectorDisplace", C_SURFACE, G_VECDISPLACE, 0,
     GET_SET(0x31, Distance, SF(VectorDisplaceGet), SF(VectorDisplaceSet))},
    {"furLength", C_SURFACE, G_FUR, 0,
     GET_SET(0x30, Distance, SF(FurLengthGet), SF(FurLengthSet))},
    {"furDirection", C_SURFACE, G_FURVECTOR, 0, FURDIR(SF(FurDirectionSet))},
    {"furVector", C_SURFACE, G_FURVECTOR, 0, FURDIR(SF(FurVectorSet))},
    {"furFlex", C_SURFACE, G_FUR, 0, FUR(furFlex)},
    {"furGrowthJitter", C_SURFACE, G_FUR, 0, FUR(furGrowthJitter)},
    {"furBump", C_SURFACE, G_FUR, 0, FUR(furBump)},
    {"furDensity", C_SURFACE, G_FUR, 0, FUR(furDensity)},
    {"furCurls", C_SURFACE, G_FUR, 0, FUR(furCurls)},
    {"furClumps", C_SURFACE, G_FUR, 0,
     GET_SET(0x30, Percent, (GetField<SV_IDX_FUR, offsetof(SVPktFur, furClumps), 1>),
             SF(FurClumpsSet))},
    {"furClumpDensity", C_SURFACE, G_FUR, 0, FUR(furClumpDensity)},
    {"furBend", C_SURFACE, G_FUR, 0, FUR(furBend)},
    {"furKink", C_SURFACE, G_FUR, 0, FUR(furKink)},
    {"furFrizz", C_SURFACE, G_FUR, 0, FUR(furFrizz)},
    {"furKinkTip", C_SURFACE, G_FUR, 0, FUR(furKinkTip)},
    {"furFrizzTip", C_SURFACE, G_FUR, 0, FUR(furFrizzTip)},
    {"furStrays", C_SURFACE, G_FUR, AFTER_SURFACE_DEFAULT, FUR(furStrays)},

    /* Masks ("procedural"). */
    {"layerMask", C_PROCEDURAL, G_LAYERMASK, 0,
     GET_SET(0x70, Percent, SF(LayerMaskGet), SF(LayerMaskSet))},
    {"groupMask", C_PROCEDURAL, G_GROUPMASK, 0,
     GET_SET(0x70, Percent, (GetField<SV_IDX_MASK, offsetof(SVPktMask, groupMaskValue), 1>),
             SF(GroupMaskSet))},

    /* Shading outputs ("output"). */
    {"fullShade", C_OUTPUT, G_FULLSHADE, 0, OUTPUT_FIELD},
    {"diffShade", C_OUTPUT, G_DIFFSHADE, 0, OUTPUT_FIELD},
    {"specShade", C_OUTPUT, G_SPECSHADE, 0, OUTPUT_FIELD},
    {"reflShade", C_OUTPUT, G_REFLSHADE, 0, OUTPUT_FIELD},
    {"tranShade", C_OUTPUT, G_TRANSHADE, 0, OUTPUT_FIELD},
    {"subsShade", C_OUTPUT, G_SUBSSHADE, 0, OUTPUT_FIELD},
    {"lumiShade", C_OUTPUT, G_LUMISHADE, 0, OUTPUT_FIELD},
    {"fogShade", C_OUTPUT, G_FOG, AFTER_OUTPUT_DEFAULT, OUTPUT_FIELD},

    /* Drivers ("procedural"). */
    {"driverA", C_PROCEDURAL, G_DRIVER, 0, RW(0x70, Percent, SV_IDX_DRIVER, SVPktDriver, driverA)},
    {"driverB", C_PROCEDURAL, G_DRIVER, 0, RW(0x70, Percent, SV_IDX_DRIVER, SVPktDriver, driverB)},
    {"driverC", C_PROCEDURAL, G_DRIVER, 0, RW(0x70, Percent, SV_IDX_DRIVER, SVPktDriver, driverC)},
    {"driverD", C_PROCEDURAL, G_DRIVER, 0, RW(0x70, Percent, SV_IDX_DRIVER, SVPktDriver, driverD)},

    /* Inputs ("procedural") and the texture offset. */
    {"textureValue", C_PROCEDURAL, G_TEXVALUE, 0, INPUT(Percent, SF(TextureValueGet))},
    {"cameraDistance", C_PROCEDURAL, G_RAY, 0, INPUT(Distance, SF(CameraDistanceGet))},
    {"distance", C_PROCEDURAL, G_DISTANCE, 0, INPUT(Distance, SF(DistanceGet))},
    {"distanceX", C_PROCEDURAL, G_DISTANCE, 0, INPUT(Distance, SVecFX_DistanceAxisGet<0>)},
    {"distanceY", C_PROCEDURAL, G_DISTANCE, 0, INPUT(Distance, SVecFX_DistanceAxisGet<1>)},
    {"distanceZ", C_PROCEDURAL, G_DISTANCE, 0, INPUT(Distance, SVecFX_DistanceAxisGet<2>)},
    {"objDistance", C_PROCEDURAL, G_OBJDISTANCE, 0, INPUT(Distance, SF(ObjDistanceGet))},
    {"objDistanceX", C_PROCEDURAL, G_OBJDISTANCE, 0,
     INPUT(Distance, SVecFX_ObjDistanceAxisGet<0>)},
    {"objDistanceY", C_PROCEDURAL, G_OBJDISTANCE, 0,
     INPUT(Distance, SVecFX_ObjDistanceAxisGet<1>)},
    {"objDistanceZ", C_PROCEDURAL, G_OBJDISTANCE, 0,
     INPUT(Distance, SVecFX_ObjDistanceAxisGet<2>)},
    {"screenX", C_PROCEDURAL, G_SCREEN, 0, INPUT(Float, SF(ScreenXGet))},
    {"screenY", C_PROCEDURAL, G_SCREEN, 0, INPUT(Float, SF(ScreenYGet))},
    {"screenR", C_PROCEDURAL, G_SCREEN, 0, INPUT(Float, SF(ScreenRGet))},
    {"textureOffset", C_PROCEDURAL, G_OFFSET, 0,
     RW(0x31, Percent, SV_IDX_TXTRLOCATOR, SVPktTxtrLocator, textureOffset)},

    /* Inputs ("surface"). */
    {"displaceHeight", C_SURFACE, G_DISPINPUT, 0, INPUT(Percent, SF(DisplaceGet))},
    {"bumpHeight", C_SURFACE, G_BUMPINPUT, 0, RO(0xd0, Percent, SV_IDX_BUMP, SVPktBump, bumpAmp)},
    {"slope", C_SURFACE, G_BUMPINPUT, 0, INPUT(Angle, SF(SlopeGet))},
    {"slopeUndisplaced", C_SURFACE, G_BUMPINPUT, 0, INPUT(Angle, SF(SlopeUndisplacedGet))},
    {"incidenceAngle", C_SURFACE, G_INCIDENCE, 0, INPUT(Percent, SF(IncidenceAngleGet))},
    {"incidenceNobump", C_SURFACE, G_INCIDENCE, 0, INPUT(Percent, SF(IncidenceNobumpGet))},
    {"textureU", C_SURFACE, G_TEXCOORD, 0, RO(0x50, Float, SV_IDX_TXTRINPUT, SVPktTxtrInput, uvw[0])},
    {"textureV", C_SURFACE, G_TEXCOORD, 0, RO(0x50, Float, SV_IDX_TXTRINPUT, SVPktTxtrInput, uvw[1])},
    {"locatorIncAngle", C_SURFACE, G_LOCINCIDENCE, 0, INPUT(Percent, SF(LocatorIncAngleGet))},
    {"backFacing", C_SURFACE, G_NORMAL, 0, INPUT(Percent, SF(BackFacingGet))},
    {"thickness", C_SURFACE, G_THICKNESS, 0, INPUT(Distance, SF(ThicknessGet))},
    {"clipDist", C_SURFACE, G_CLIP, 0, RO(0x50, Distance, SV_IDX_CLIP, SVPktClip, clipDist)},
    {"textureParticleID", C_SURFACE, G_PARTICLE, 0,
     RO(0x50, Float, SV_IDX_TXTRINPUT, SVPktTxtrInput, particleID)},
    {"surfaceID", C_SURFACE, G_SURFACE, 0, INPUT(Float, SF(SurfaceIDGet))},
    {"fluPressure", C_SURFACE, G_FLUID, 0, RO(0x50, Float, SV_IDX_FLUID, SVPktFluid, fluPressure)},
    {"fluTemperature", C_SURFACE, G_FLUID, 0,
     RO(0x50, Float, SV_IDX_FLUID, SVPktFluid, fluTemperature)},
    {"fluFuel", C_SURFACE, G_FLUID, 0, RO(0x50, Float, SV_IDX_FLUID, SVPktFluid, fluFuel)},
};
// Adding or removing a row means changing this number too, so that a row lost or doubled in an
// edit stops the build. The entries of kExtras are not counted.
static_assert(sizeof kEffects / sizeof kEffects[0] == 131, "131 built-in effects");

/* Effects that also belong to a further category (the same table and type). */
struct Extra {
  // Must spell the name of a row in kEffects exactly, including case, because the definition loop
  // uses the row that Find returns without testing it.
  const char *name;
  uint8_t category;
};
// Eleven more definitions, which brings the calls of SVecFX_Define to 131 + 11 = 142 when nothing
// fails. slope is listed twice and so ends up in three categories: "surface", "scene" and
// "surfGen". All of these effects are read-only.
static const Extra kExtras[] = {
    {"displaceHeight", C_SCENE}, {"slope", C_SCENE},     {"incidenceAngle", C_SCENE},
    {"textureU", C_SCENE},       {"textureV", C_SCENE},  {"locatorIncAngle", C_SCENE},
    {"slope", C_SURFGEN},        {"distance", C_SURFGEN}, {"distanceX", C_SURFGEN},
    {"distanceY", C_SURFGEN},    {"distanceZ", C_SURFGEN},
};

/* ---- Definition ------------------------------------------------------------------------------------- */

void SVecFX_ReleaseGroupTypes(void) {
  // Works after a partial start as well: the list holds just the types that were made, and an
  // empty list makes the loop do nothing.
  for (uint32_t i = 0; i < gFX.groupTypes.count; i++)
    XObjectRelease((XObject)gFX.groupTypes.elements[i]);
  // Comes last, because the loop still reads the elements.
  OrdFree(&gFX.groupTypes);
}

/* The groups' types, kept until shut-down (raises). */
static void MakeGroupTypes(XObject types[G_COUNT]) {
  // Fills types in the order of kGroups, so types[g] belongs to group g. If a call raises midway,
  // the later entries stay unset; the caller's recovery branch does not read them.
  for (int g = 0; g < G_COUNT; g++) {
    // Makes room in the list before the type exists, so that a failure to grow it happens while
    // there is nothing to lose.
    OrdIncrementMax(&gFX.groupTypes, 1);
    XObject t = VTypeAllocate("sample");
    // Turns a NULL result into a raise, so the caller's frame sees this failure in the same way as
    // those raised by the calls themselves.
    if (!t)
      CkptRecover(KXe_FAILED);
    // The type joins the list before its packets are added. If VTypeAddPacket raises, the
    // half-built type already has an owner and SVecFX_ReleaseGroupTypes releases it.
    OrdAppend(&gFX.groupTypes, t);
    // Goes over all five places and skips the unused ones. For G_BUMP it adds "texture.value" as
    // read and "sample.bump" as written, then passes over three NULL names.
    for (const GroupPacket &p : kGroups[g].packets)
      if (p.name)
        VTypeAddPacket(t, p.name, p.flags);
    // A borrowed pointer: the reference stays with gFX.groupTypes, so the caller must not release
    // it.
    types[g] = t;
  }
}

// A linear search that returns the first row of that name, or NULL if there is none. It looks at
// the static table, not at what has been defined, so it doesn't depend on how far the definitions
// have come.
static const BuiltIn *Find(const char *name) {
  for (const BuiltIn &e : kEffects)
    if (strcmp(e.name, name) == 0)
      return &e;
  return NULL;
}

/*
** TextureEffectsDefineBuiltIn: the built-in definitions run in one frame; a
** failure ends them (those made stay), is logged with its code and passes
** to the caller's frame once the packet-effect servers, read in any case,
** were read: a start that goes on without them renders without them.
*/
void TextureEffectsDefineBuiltIn(void) {
  // Without a running gSV nothing is defined, and the packet-effect servers are not read either.
  if (!gSV.running)
    return;
  // Holds no valid entries until MakeGroupTypes returns, so the loops that index it must come
  // after that call.
  XObject types[G_COUNT];
  // Stays 0 unless the first frame fails, and is needed again after the second frame. It is
  // volatile because a raise jumps back into this function, where a value kept in a register might
  // be stale.
  volatile KxResult code = 0;
  // The condition is false on the first pass, which runs the else branch, and true when a raise
  // comes back here. The recovery branch has no CkptEnd, as the raise has already left the frame.
  if (CKPT_BEGIN()) {
    KxResult failed;
    // The code goes through a plain local because the address of the volatile variable would not
    // fit the parameter's type.
    CkptSuckCode(&failed);
    code = failed;
    DBLprintf(1, "texture effects: the built-in definitions failed (%08x)\n", (unsigned)code);
    LogMessage(gSV.sampleLog, 1, "Built-in texture effects failed: %08x\n", (unsigned)code);
  } else {
    // Must precede both loops, which take their types from this array.
    MakeGroupTypes(types);
    for (const BuiltIn &e : kEffects) {
      // The accessors are passed by address into the static table. The last argument is true only
      // for the group of thickness. As an example, driverA is defined as "procedural", "driverA"
      // with types[G_DRIVER].
      SVecFX_Define(kCategories[e.category], e.name, types[e.group], &e.accessors,
                    e.group == G_THICKNESS);
      // The defaults are set from inside the loop, at marked rows. furStrays triggers the one for
      // "surface" and fogShade the one for "output"; both rows come after the effect that is
      // named, so that effect is already defined. Keep this order when moving rows.
      if (e.after == AFTER_SURFACE_DEFAULT)
        TextureEffectSetDefault("surface", "diffColor");
      else if (e.after == AFTER_OUTPUT_DEFAULT)
        TextureEffectSetDefault("output", "fullShade");
    }
    // Runs after the main loop, so each of these effects has its first definition by then.
    for (const Extra &x : kExtras) {
      const BuiltIn *e = Find(x.name);
      // The name, type and accessors come from the row that was found and only the category from
      // the extra entry, so both definitions of an effect stay alike.
      SVecFX_Define(kCategories[x.category], e->name, types[e->group], &e->accessors,
                    e->group == G_THICKNESS);
    }
    // Closes the first frame on the normal path. It has to happen before the second one begins, or
    // the frames would no longer be paired.
    CkptEnd();
  }
  // A frame of its own, entered whether or not the built-in definitions failed, so a failure there
  // doesn't keep the plug-ins' effects from being read.
  if (CKPT_BEGIN()) {
    KxResult failed;
    CkptSuckCode(&failed);
    LogMessage(gSV.sampleLog, 1, "Packet effect servers failed: %08x\n", (unsigned)failed);
    // Passes on one code only, and the earlier failure wins: if both frames failed, the caller
    // gets the first code and this one is found just in the log. If code is 0, the servers'
    // failure is raised.
    CkptRecover(code ? code : failed);
    return;
  }
  // With no servers the loop does nothing. A raise from one server ends the loop, so those after
  // it are not read.
  int32_t n = HostNumServers("packetEffect");
  for (int32_t i = 0; i < n; i++)
    PacketEffectServerDefine(ServerByIndex("packetEffect", i));
  CkptEnd();
  // Stands outside both frames, so a kept failure of the built-in definitions goes to the caller's
  // frame and not to one of those above. After a start without failures, code is 0 here.
  CkptRecover(code);
}
