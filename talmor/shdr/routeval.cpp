/*
** The evaluation of a render output item into its output record: its
** identity, type and scope, its finishing settings with the reciprocals and
** clamped values the per-pixel processing reads, the denoiser guides and
** selections it brings, and the watermark image when watermarking is on.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/color.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"

/* The texture-layer interface of a layer item. */
static const char kTextureLayerIID[] = "42369FE7-869E-4c61-8D40-AC62E529DD15";

// Copies at most size - 1 characters and cuts longer text. strncpy writes no terminator when the
// text fills that space, so the last byte is set by hand. A null text gives an empty string. The
// size must be at least 1, since size - 1 would wrap at 0.
static void CopyText(char *to, size_t size, const char *text) {
  strncpy(to, text ? text : "", size - 1);
  to[size - 1] = 0;
}

// Neither test holds for a NaN, so ClampF and AtLeast hand a NaN back unchanged.
static float ClampF(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
static float AtLeast(float x, float lo) { return x < lo ? lo : x; }

/* Output types that are denoiser guides (1 albedo ... 4 surface). */
static int32_t GuideOf(int32_t type) {
  // The result selects the walk flag in the switch that ends RenderOutputEvalChannels, so a new
  // guide needs a case in both places. 0 means the output is not a guide.
  switch (type) {
    case 34: return 1;
    case 16: return 2;
    case 11: return 3;
    case 20: return 4;
    default: return 0;
  }
}

/* The channels of one output item in one evaluation context, by name. */
typedef struct Reader {
  // Null when there is no walk or the walk has no evaluation. The reading helpers below pass it on
  // unchecked, so callers test it before they use F, I, Color or Text.
  CineEval *eval;
  CineItem *item;
} Reader;

static int32_t Channel(const Reader *r, const char *name) { return CineItemLookupChannel(r->item, name); }
static float F(const Reader *r, const char *name) {
  const int32_t c = Channel(r, name);
  return c >= 0 ? (float)CineEvalChannel(r->eval, r->item, c) : 0.0f;
}
static int32_t I(const Reader *r, const char *name) {
  const int32_t c = Channel(r, name);
  return c >= 0 ? CineEvalChannelInt(r->eval, r->item, c) : 0;
}
/* A colour channel's three components, which the item holds as "<name>.R", ".G" and ".B"
** in that order; black when the item has no such channel. */
static void Color(const Reader *r, const char *name, float out[3]) {
  // Room for a name of up to 61 characters with its ".R"; a longer one would lose the suffix and
  // the lookup would miss.
  char red[64];
  snprintf(red, sizeof red, "%s.R", name);
  // Only the red component is looked up by name. Green and blue are taken as the next two indices,
  // so the three channels must stay adjacent.
  const int32_t c = Channel(r, red);
  for (int k = 0; k < 3; k++)
    out[k] = c >= 0 ? (float)CineEvalChannel(r->eval, r->item, c + k) : 0.0f;
}
static const char *Text(const Reader *r, const char *name) {
  const int32_t c = Channel(r, name);
  return c >= 0 ? (const char *)CineEvalChannelVal(r->eval, r->item, c) : NULL;
}

/* A string channel's value in the scene's edit action (null when unset or empty). */
static const char *EditText(CineAction *edit, CineItem *item, const char *name) {
  // Reads the value held in the edit action, not an evaluated one, so unlike Text it needs no
  // evaluation context.
  const int32_t c = CineItemLookupChannel(item, name);
  const DString *text = edit && c >= 0 ? (const DString *)CineActionValueCust(edit, item, c) : NULL;
  const char *s = text ? DStringString(text) : NULL;
  return s && s[0] ? s : NULL;
}

/* A grey level kept at least 0.0001 with its reciprocal. */
static void Gray(float value, float *level, float *reciprocal) {
  *level = AtLeast(value, 0.0001f);
  *reciprocal = 1.0f / *level;
}

static void Watermark(RenderOutput *o, const Reader *r, CineAction *edit) {
  // Cleared first, so that each early return below leaves a record with no watermark, no tiling
  // and no offset.
  o->watermark = NULL;
  o->watermarkTile = 0;
  o->watermarkOffset[0] = o->watermarkOffset[1] = 0.0f;
  if (!RenderWatermarkingIsEnabled())
    return;
  const char *name = EditText(edit, r->item, "wmFilename");
  if (!name)
    return;
  o->watermark = ImageLoad(name, NULL); /* a file that does not load leaves no image */
  // The image comes from the edit action alone, but the placement needs evaluated channels.
  // Without them the image stays at offset 0, untiled.
  if (!r->eval)
    return;
  o->watermarkOffset[0] = (float)I(r, "wmOffX");
  o->watermarkOffset[1] = (float)I(r, "wmOffY");
  o->watermarkTile = I(r, "wmTile");
}

static void Levels(RenderOutputProcess *p, const Reader *r) {
  p->inputBlack = F(r, "inputBlackLevel");
  Gray(F(r, "inputGrayLevel"), &p->inputGray, &p->invInputGray);
  // One row per colour channel, pairing the names to read with the fields to fill, so that red,
  // green and blue go through the same steps.
  struct {
    const char *min, *gray, *white;
    float *pMin, *pGray, *pInvGray, *pWhite, *pInvWhite;
  } channels[3] = {
      {"inputMinRedLevel", "inputRedGrayLevel", "red", &p->minRed, &p->redGray, &p->invRedGray, &p->redWhite,
       &p->invRedWhite},
      {"inputMinGreenLevel", "inputGreenGrayLevel", "green", &p->minGreen, &p->greenGray, &p->invGreenGray,
       &p->greenWhite, &p->invGreenWhite},
      {"inputMinBlueLevel", "inputBlueGrayLevel", "blue", &p->minBlue, &p->blueGray, &p->invBlueGray,
       &p->blueWhite, &p->invBlueWhite},
  };
  // Grey and white are guarded differently. A grey of 0 is stored as 0.0001 with reciprocal 10000,
  // while a white of 0 is stored as 0 and only its divisor is raised, giving a reciprocal of about
  // 1000000.
  for (auto &c : channels) {
    *c.pMin = F(r, c.min);
    Gray(F(r, c.gray), c.pGray, c.pInvGray);
    *c.pWhite = F(r, c.white);
    *c.pInvWhite = 1.0f / AtLeast(*c.pWhite, 0.000001f);
  }
  p->hueOffset = F(r, "hueOffset");
  p->saturation = F(r, "saturation");
  p->colorization = F(r, "colorization");
  Color(r, "targetColor", p->targetColor);
  const FVector rgb = {p->targetColor[0], p->targetColor[1], p->targetColor[2]};
  FVector hsv;
  FColorRGBtoHSVHDR(&rgb, &hsv);
  p->targetHSV[0] = hsv.x, p->targetHSV[1] = hsv.y, p->targetHSV[2] = hsv.z;
  p->outputBlack = F(r, "outputBlackLevel");
  p->outputWhite = F(r, "outputWhiteLevel");
  p->outputMinRed = F(r, "outputMinRedLevel");
  p->outputMaxRed = F(r, "outputMaxRedLevel");
  p->outputMinGreen = F(r, "outputMinGreenLevel");
  p->outputMaxGreen = F(r, "outputMaxGreenLevel");
  p->outputMinBlue = F(r, "outputMinBlueLevel");
  p->outputMaxBlue = F(r, "outputMaxBlueLevel");
}

/* The channels the table reads as they stand or clamped, after the exposure is known. */
static void Settings(RenderOutput *o, const Reader *r, RenderSettings *s) {
  RenderOutputProcess *p = &o->process;
  o->antialias = I(r, "antialias");
  o->unfiltered = o->antialias == 0; /* antialiasing off: the pixel takes one sample's value */
  p->exposureType = I(r, "expType");
  p->iso = F(r, "iso");
  p->white = F(r, "white");
  // Without render settings both camera values are 0, and the exposure below is computed from
  // those zeros.
  const float cameraA = s ? s->shutterSeconds : 0.0f, cameraB = s ? s->fStop : 0.0f;
  o->cameraValues[0] = cameraA, o->cameraValues[1] = cameraB;
  p->shutter = cameraA, p->fStop = cameraB;
  // Must come before clampValue, which divides by this exposure.
  p->exposure = RenderOutputExposure(p->exposureType, p->white, p->iso, cameraA, cameraB);
  o->exposure = p->exposure;
  p->toneMap = I(r, "toneMap");
  p->toneAmount = ClampF(F(r, "toneAmt"), 0.0f, 1.0f);
  p->gamma = AtLeast(F(r, "gamma"), 0.0001f);
  p->invGamma = 1.0f / p->gamma;
  /* An exposure of 0 or one that is not finite (ISO 0, f-number 0) gives no clamp. */
  const float clampThr = F(r, "clampThr");
  // The threshold is divided by the exposure so that it can be compared with values not yet
  // exposed: a threshold of 2 at exposure 4 gives 0.5. A NaN exposure also fails the test and
  // gives 0.
  o->clampValue = I(r, "clamp") && p->exposure > 0.0f && isfinite(p->exposure) ? clampThr / p->exposure : 0.0f;
  p->unpremultiply = I(r, "unpremul");
  o->remap = I(r, "remap");
  p->bloom = I(r, "bloom");
  p->bloomThreshold = F(r, "bloomThr");
  p->bloomRadius = F(r, "bloomRad");
  p->vignette = F(r, "vignAmt");
  // The limits for depth, motion and occlusion are written only for the types that use them; for
  // other types the fields keep what they held.
  if (o->type == 11 || o->type == 44)
    o->depthMax = AtLeast(F(r, "depthMax"), 0.0001f);
  if (o->type == 12)
    o->motionMax = AtLeast(F(r, "motionMax"), 0.0001f);
  if (o->type == 14) {
    o->occlusionRays = I(r, "occlRays");
    o->occlusionRange = F(r, "occlRange");
  }
  o->contour = I(r, "contour");
  Color(r, "contCol", o->contourColor);
  o->contourWidth = ClampF(F(r, "contWid"), 0.0f, 6.0f);
  o->contourFade = F(r, "contFade");
  o->contourStart = F(r, "contStart");
  // cosf takes radians. An absent angle channel reads as 0 and gives a cosine of 1.
  o->contourCosine = cosf(F(r, "contAngle"));
  p->enabled = I(r, "saveProcessed");
  Levels(p, r);
  o->bounce = I(r, "bounce");
  // Reduces any integer to its sign: -5 becomes -1, 0 stays 0 and 3 becomes 1.
  o->parity = ClampF((float)I(r, "parity"), -1.0f, 1.0f);
  o->denoiserSelection = I(r, "denoise");
  o->denoiseRadius = I(r, "denoiseRadius");
  const char *blur[4] = {"denoiseBlurImage", "denoiseBlurAlbedo", "denoiseBlurNormal", "denoiseBlurDepth"};
  const char *weights[4] = {"denoiseEAWcolorW", "denoiseEAWnormalW", "denoiseEAWdepthW", "denoiseEAWsurfW"};
  // The two arrays share the index but not its meaning: entry 1 is the albedo blur in one and the
  // normal weight in the other.
  for (int k = 0; k < 4; k++) {
    o->denoiseBlur[k] = F(r, blur[k]);
    o->denoiseWeights[k] = F(r, weights[k]);
  }
  o->denoiseBandwidth = F(r, "denoiseBandwidth");
  o->denoiseSamples = I(r, "denoiseSamples");
}

static void ColorSpaces(RenderOutput *o, const Reader *r) {
  const char *space = Text(r, "colorspace");
  // With no colour space chosen, none of the four names is written, the scene defaults included.
  if (!space || !space[0])
    return;
  CopyText(o->colorSpace, sizeof o->colorSpace, space);
  CopyText(o->colorSpace8, sizeof o->colorSpace8, SceneDefault8bitColorspaceName(r->eval));
  CopyText(o->colorSpace16, sizeof o->colorSpace16, SceneDefault16bitColorspaceName(r->eval));
  CopyText(o->colorSpaceFloat, sizeof o->colorSpaceFloat, SceneDefaultFloatColorspaceName(r->eval));
}

// Takes a null object because LayerFields arms it even when the item has no texture-layer
// interface.
static void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* Step 8: the layer's texture index and whether a colour or value channel is sample-driven. */
static void LayerFields(RenderOutput *o, CineItem *item) {
  // The branch taken on a failure passes it to the caller, so fields not yet reached keep their
  // earlier values.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const GUID *iid = GUIDLookup(kTextureLayerIID);
  XObject layer = iid ? CineItemInterface(item, iid) : NULL;
  // Armed before the texture lookup, so the interface has its release registered should that call
  // fail. Nothing below releases it by hand.
  CkptArm1(1, ReleaseArm, layer);
  o->textureIndex = layer ? TxtrIdxFromLayer(layer) : 0;
  const char *driven[2] = {"outputColor", "outputValue"};
  o->sampleDriven = 0;
  for (const char *name : driven) {
    const int32_t c = CineItemLookupChannel(item, name);
    // The colour is three adjacent channels and the value is one. A single sample-driven channel
    // among them sets the flag.
    const int32_t n = strcmp(name, "outputColor") == 0 ? 3 : 1;
    for (int32_t k = 0; c >= 0 && k < n; k++)
      if (CineChannelIsSampleDriven(item, c + k))
        o->sampleDriven = 1;
  }
  CkptEnd();
}

/* RenderOutputEvalChannels: see shdr.h. */
void RenderOutputEvalChannels(RenderOutput *o, RenderOutputWalk *walk, CineItem *item) {
  o->item = item;
  RenderSettings *settings = walk ? walk->settings : NULL;
  const char *effect = item ? TLayerEffect(item) : NULL;
  // Runs even for a null item, with an empty effect name, so type and components are set before
  // the early return. GuideOf and Settings both depend on the type.
  RenderEffectToType(effect ? effect : "", &o->type, &o->components, settings);
  if (!item)
    return;
  const char *unique = CineItemUniqueName(item);
  const char *own = CineItemName(item);
  CopyText(o->name, sizeof o->name, unique);
  CopyText(o->displayName, sizeof o->displayName, own && own[0] ? own : unique);
  // Records that displayName fell back to the unique name.
  o->process.unnamed = !(own && own[0]);
  o->process.itemIndex = CineItemUniqueIndex(item);
  CopyText(o->process.identity, sizeof o->process.identity, CineItemIdentString(item));
  o->light = RenderOutputLight(item);
  o->scope = RenderOutputToScope(item);
  o->denoiserGuide = GuideOf(o->type);
  CineAction *edit = CineActionGetDefault(CineItemContext(item), CINE_ACTION_EDIT);
  // Keeps the pointer EditText returns, whereas the names above are copied into the record's own
  // buffers. fileName is kept the same way.
  o->format = EditText(edit, item, "format");
  const Reader reader = {walk ? walk->eval : NULL, item};
  Watermark(o, &reader, edit);
  // Everything up to here works without an evaluation. Passing this test also proves that walk is
  // not null, which the guide switch below relies on.
  if (!reader.eval)
    return;
  o->fileName = Text(&reader, "filename");
  if (o->type == 24 && settings) {
    // The index is the count before it grows: the first locator gets 0 and leaves the count at 1.
    // Once the table is full, further outputs take index 0 and add nothing.
    if (settings->uvLocatorCount < RENDER_MAX_OUTPUTS) {
      o->locatorIndex = settings->uvLocatorCount;
      settings->uvLocators[settings->uvLocatorCount++] = RenderOutputLocator(item);
    } else {
      o->locatorIndex = 0;
    }
  }
  Settings(o, &reader, settings);
  ColorSpaces(o, &reader);
  // Needs denoiserSelection, which Settings has just read.
  switch (o->denoiserGuide) {
    case 1: walk->guideAlbedo = 1; break;
    case 2: walk->guideNormal = 1; break;
    case 3: walk->guideDepth = 1; break;
    case 4: walk->guideSurface = 1; break;
    default:
      // Only outputs that are neither guides nor types 12, 14 or 44 bring a denoiser. The
      // selection number itself, cast to a pointer, is the list entry, and 0 selects none.
      if (o->type != 12 && o->type != 14 && o->type != 44 && o->denoiserSelection != 0)
        OrdInsertUnique(&walk->denoisers, (void *)(intptr_t)o->denoiserSelection, NULL);
  }
  // Comes last, so a failure passed on from it finds the other fields and the walk already
  // updated.
  LayerFields(o, item);
}
