/*
** The game-engine material layers ("unrealShader", "unityShader",
** "glTFShader"): their evaluators translate the layer's channels into the
** renderer's material parameters ("sample.parms") and into the engine's
** own packet ("sample.parmsUE", "sample.parmsUT", "sample.parmsGLTF").
** The three share one record and one set of operations; the kind decides
** the translation.  Everything is read when the evaluator is made.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/svpacket.h"

#include "shade/shadeint.h"

// Turns the channels of one layer into an evaluator object whose single pass fills the parameter
// packets of a sample. The inputs function of a kind requests a run of channels and its alloc
// function reads the same run back by position into a GameEval, so both must agree on order and
// count. Bind offers pass 0 or refuses; Evaluate then writes defaults, lets the kind's translator
// override them, and sets the model codes and ray counts last. One method table serves the three
// object names, because the kind travels in the record.
enum { GAME_UNREAL, GAME_UNITY, GAME_GLTF };

/* The channel counts from channel 7 on, and the model codes. */
static const int32_t kChannelCount[3] = {14, 16, 15};
// Indexed by kind like the tables around it, so the order of the GAME_ values must not change
// alone: GAME_GLTF is 2 and picks 6 here.
static const int32_t kModel[3] = {1, 2, 6};
static const char *const kPacket[3] = {"sample.parmsUE", "sample.parmsUT", "sample.parmsGLTF"};
static const char *const kObject[3] = {"sfilt.unrealShade", "sfilt.unityShade", "sfilt.glTFShade"};

typedef struct GameEval {
  XObject vtype; /* first: the shared own-type operations read it */
  CineItem *item;
  int32_t kind;
  // Sized for the largest count in kChannelCount, the 16 of Unity; a longer channel list needs a
  // larger array.
  double v[16];  /* the channels in package order (integers among them) */
  int32_t reflRays, tranRays, subsSmps, shadeModel;
} GameEval;

// Releases the one reference the record owns; item is only a borrowed pointer and is left alone.
static void FreeGame(GameEval *e) {
  XObjectRelease(e->vtype);
  FreeHeap(e, sizeof *e);
}

// The record goes when first is 0; a call with first nonzero changes nothing.
static void GameRef(void *data, int32_t first) {
  if (!first && data)
    FreeGame((GameEval *)data);
}

static void FreeGameArm(void *data) { FreeGame((GameEval *)data); }

static void AddGameInputs(CineModEvalObj *eval, CineItem *item, int32_t kind) {
  for (int32_t c = 0; c < kChannelCount[kind]; c++)
    CineEval2AddChannel(eval, item, TLAYER_CHAN_FIRST + c, CINE_MODCHAN_INPUT);
}

static XObject AllocGame(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first, int32_t kind) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GameEval *e = (GameEval *)StdAlloc(sizeof *e);
  // Zeroed before the clean-up is armed, so a failure in the reads below finds a null vtype in
  // FreeGame. It also leaves shadeModel 0 for the kinds that do not read it.
  memset(e, 0, sizeof *e);
  // Armed with 0, the clean-up runs on a failure only; on success the record lives on in the
  // object.
  CkptArm1(0, FreeGameArm, e);
  e->item = item;
  e->kind = kind;
  for (int32_t c = 0; c < kChannelCount[kind]; c++)
    e->v[c] = CineEval2AttrGetFloat(attrs, first + c);
  /* The ray and sample counts stand at 10, 11, 12 (unreal), 13, 14, 15 (unity) and 11, 12, 13 (glTF). */
  static const int32_t kRays[3] = {10, 13, 11};
  // Read again as integers, since the evaluator takes the counts from these fields and not from v.
  // For Unity the three come from first + 13, first + 14 and first + 15.
  e->reflRays = CineEval2AttrGetInt(attrs, first + kRays[kind]);
  e->tranRays = CineEval2AttrGetInt(attrs, first + kRays[kind] + 1);
  e->subsSmps = CineEval2AttrGetInt(attrs, first + kRays[kind] + 2);
  if (kind == GAME_GLTF)
    e->shadeModel = CineEval2AttrGetInt(attrs, first + 14);
  e->vtype = Shade_LayerTypeVType(view);
  VTypeAddPacket(e->vtype, kPacket[kind], VTYPE_WRITE); /* the engine packet it fills */
  // From here the object holds the record, and GameRef frees it. If no object comes back, the
  // recovery below runs the armed clean-up instead.
  XObject object = XObjectAllocate(kObject[kind], e, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

// The test is written as a negation so that a NaN yields lo; with x < lo it would pass through
// unchanged.
static double Clamp(double x, double lo, double hi) { return !(x > lo) ? lo : x > hi ? hi : x; }

static void Copy3(float out[3], const double *in) {
  for (int k = 0; k < 3; k++)
    out[k] = (float)in[k];
}

static void Fill3(float out[3], float value) { out[0] = out[1] = out[2] = value; }

// Channels 0 to 2 are the base colour, 3 to 5 single values, 6 to 8 the emission and 9 the
// opacity. Roughness goes to the shared parameters and replaces the default of 0.4.
static void Unreal(const GameEval *e, GV *vector, SVPktParms *p) {
  SVPktParmsUE *ue = SVParmsUnrealPacket(vector);
  Copy3(ue->baseUE, &e->v[0]);
  Copy3(ue->emisUE, &e->v[6]);
  ue->specUE = (float)e->v[4];
  ue->opacUE = (float)e->v[9];
  p->metallic = (float)e->v[3];
  p->rough = (float)Clamp(e->v[5], 0.0, 1.0);
}

static void Unity(const GameEval *e, GV *vector, SVPktParms *p) {
  SVPktParmsUT *ut = SVParmsUnityPacket(vector);
  Copy3(ut->utAlbedo, &e->v[0]);
  Copy3(ut->emisUT, &e->v[8]);
  Fill3(ut->albedoUT, 1.0f);
  /* The detail albedo is doubled where the mask lets it through (a detail map's mid grey
     leaves the albedo as it is), so the material's own detail is that grey: 1.0 would
     double the albedo of every Unity material without a detail map. */
  Fill3(ut->albedo2UT, 0.5f);
  ut->detailMaskUT = 1.0f;
  ut->emisScaleUT = (float)e->v[11];
  ut->smoothUT = (float)Clamp(e->v[4], 0.0, 1.0);
  ut->fresnel0UT = (float)Clamp(e->v[12], 0.0, 1.0);
  ut->normalScaleUT = (float)e->v[5];
  ut->normalScale2UT = (float)e->v[6];
  // The engine packet gets the limited height and the shared parameters below get the raw one: a
  // channel value of 0.2 gives 0.08 here and 0.2 there.
  ut->heightScaleUT = (float)Clamp(e->v[7], 0.005, 0.08);
  p->metallic = (float)e->v[3];
  p->heightScale = (float)e->v[7];
  p->normalScale = (float)e->v[5];
}

static void GLTF(const GameEval *e, GV *vector, SVPktParms *p) {
  SVPktParmsGLTF *g = SVParmsGLTFPacket(vector);
  Copy3(g->gltfBaseColor, &e->v[0]);
  Copy3(g->gltfEmissive, &e->v[7]);
  // No channel feeds these factors, so they are constants; the layer's own colours and values go
  // into the gltf fields.
  Fill3(g->baseColorGLTF, 1.0f);
  Fill3(g->gltfColorA, 1.0f);
  Fill3(g->emisGLTF, 1.0f);
  g->roughnessGLTF = g->metallicGLTF = 1.0f;
  g->gltfEmisStrength = (float)e->v[10];
  g->gltfRoughness = (float)Clamp(e->v[4], 0.0, 1.0);
  g->gltfMetallic = (float)Clamp(e->v[3], 0.0, 1.0);
  g->gltfNormalScale = (float)e->v[5];
  g->gltfAoScale = (float)e->v[6];
  g->gltfShadeModel = e->shadeModel;
  p->normalScale = (float)e->v[5];
}

static void GM_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  const GameEval *e = (const GameEval *)XObjectCastTrans(self);
  // Bind hands out no pass but 0, and its -1 for a refused pass type ends here too.
  if (pass != 0)
    return;
  SVPktParms *p = SVParmsPacket(vector);
  // Defaults come before the translators, which override some of them. Moved below, the 0.4 would
  // overwrite the roughness that Unreal sets.
  p->parmBumpAmp = 0.005f;
  p->diffRough = 0.0f;
  p->rough = 0.4f;
  p->specFresnel = 1.0f;
  p->reflType = 0;
  p->reflRays = p->tranRays = p->subsSmps = 64;
  p->clearBump = 1;
  p->clipEnable = 1;
  p->coatBump = 1.0f;
  p->matImportance = 1.0f;
  if (e->kind == GAME_UNREAL)
    Unreal(e, vector, p);
  else if (e->kind == GAME_UNITY)
    Unity(e, vector, p);
  else
    GLTF(e, vector, p);
  p->shadingModel = 2;
  p->materialModel = kModel[e->kind];
  p->reflRays = e->reflRays;
  p->tranRays = e->tranRays;
  p->subsSmps = e->subsSmps;
}

static int32_t GM_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)self, (void)context, (void)bin, (void)kind;
  // Pass 0 when the pass type writes the shared parameters, otherwise -1 for no pass.
  return Shade_Writes(passType, "sample.parms") ? 0 : -1;
}

static TextureEvalMethods gGameMethods = {
    NULL,    NULL, NULL,          Nil_Setup, Nil_Cleanup, GM_Evaluate,       Shade_OwnPassPackets,
    GM_Bind, NULL, Nil_Smoothing, NULL,      Nil_Opaque,  Shade_OwnGetVType, NULL,
    NULL,    NULL, Shade_Shades,  NULL,      NULL,        NULL};

// Makes the two callbacks that carry the kind, which the layer-type signatures have no room for:
// GAME_KIND(Unity, GAME_UNITY) defines UnityInputs and UnityAlloc.
#define GAME_KIND(Name, kind)                                                                       \
  static void Name##Inputs(XObject view, CineModEvalObj *eval, CineItem *item) {                    \
    (void)view;                                                                                     \
    AddGameInputs(eval, item, kind);                                                                \
  }                                                                                                 \
  static XObject Name##Alloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {    \
    return AllocGame(view, attrs, item, first, kind);                                               \
  }
GAME_KIND(Unreal, GAME_UNREAL)
GAME_KIND(Unity, GAME_UNITY)
GAME_KIND(GLTF, GAME_GLTF)

const TextureLayerTypeFuncs gUnrealFuncs = {NULL, NULL, Shade_TypeFlags, UnrealInputs, NULL, UnrealAlloc,
                                            NULL, NULL, NULL, NULL};
const TextureLayerTypeFuncs gUnityFuncs = {NULL, NULL, Shade_TypeFlags, UnityInputs, NULL, UnityAlloc,
                                           NULL, NULL, NULL, NULL};
const TextureLayerTypeFuncs gGLTFFuncs = {NULL, NULL, Shade_TypeFlags, GLTFInputs, NULL, GLTFAlloc,
                                          NULL, NULL, NULL, NULL};

void Shade_DefineGameObjects(void) {
  for (const char *name : kObject) {
    // A name already defined is not defined twice, but its interface is added on each call.
    // gShade.evalIID must be set by then, as AllocGame allocates with the same one.
    if (!XCOMObjectDefined(name))
      XCOMDefineObject(name, GameRef);
    XCOMAddInterface(name, gShade.evalIID, (XCOMMethod *)&gGameMethods);
  }
}
