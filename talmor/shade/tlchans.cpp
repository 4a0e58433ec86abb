/*
** The channel packages of the built-in layer types, as data: one table per
** package, channels in index order, read by the start-up's channel
** builder (Shade_AddPackageChannels).  Colours are "color1" channels with
** vector mode RGB and one default for the three components; angle
** defaults are in radians; bounds are the channels' "&min"/"&max" (or the
** soft "%min"/"%max") hints, names their text hints.  Packages with the
** same channels share one table.
*/
#include <math.h>
#include <string.h>

#include "shade/shadeint.h"

// Turns degrees into radians for the default column, so an angle row can be written in degrees:
// DEG(40.0) gives about 0.698 and DEG(180.0) gives pi. An angle default written without it would
// be taken as radians.
#define DEG(d) ((d) * M_PI / 180.0)
// Marks a channel that has no numeric default, used here for the string, filepath and texFilter
// rows. Zero cannot do this job because it is a real default in many rows. NaN never compares
// equal, not even to itself, so code that looks for it must use isnan and not ==.
#define NONE NAN

// In a bounds list the number is the limit and the text says which limit it is. A null text closes
// the list, and a list without a "&max" entry sets no upper limit. Many rows in several packages
// point at this one list, so changing it changes all of them.
static const TextHint kMin0[] = {{0, "&min"}, {-1, NULL}};
// Closed range from 0 to 1, for rows such as coatRough, metallic and toneAmt. Rows that use kMin0
// instead stay open above 1.
static const TextHint kMin0Max1[] = {{0, "&min"}, {1, "&max"}, {-1, NULL}};
// Choice names for brdfType. The default there is 2.0, which picks "gtr", so the first name in the
// list is not the default one.
static const TextHint kAdvancedMaterialBrdfTypeNames[] = {{0, "blinn"}, {1, "ashikhmin"}, {2, "gtr"}, {3, "principled"}, {-1, NULL}};
// Choice names for reflType; its default of 0.0 picks "full".
static const TextHint kAdvancedMaterialReflTypeNames[] = {{0, "full"}, {1, "environ"}, {-1, NULL}};
// Lower limit for the ray and sample counts, so that a count of 0 lies outside the hinted range.
// The shader packages and the render output further down use it too.
static const TextHint kMin1[] = {{1, "&min"}, {-1, NULL}};
// The numbers after "none" are separate bits (1, 2, 4) and their names carry a plus sign, so a
// value can combine several: 3 is "+r" with "+s". A new entry needs the next free bit, 8, and not
// the next number.
static const TextHint kAdvancedMaterialSmoothWeightNames[] = {{0, "none"}, {1, "+r"}, {2, "+s"}, {4, "+n"}, {-1, NULL}};
// A plain choice, unlike the bit lists on either side of it: exactly one of the two values
// applies, and the default of 0.0 picks "fast".
static const TextHint kAdvancedMaterialNormalMethodNames[] = {{0, "fast"}, {1, "newell"}, {-1, NULL}};
// Another list of bits that add up. The default of smoothCrease is 11, which is 1 + 2 + 8, so
// "+a", "+g" and "+h" are set and "+f" (4) is not. No single entry has the value 11, so a lookup
// of the whole number would find no name.
static const TextHint kAdvancedMaterialSmoothCreaseNames[] = {{0, "none"}, {1, "+a"}, {2, "+g"}, {4, "+f"}, {8, "+h"}, {-1, NULL}};
// Each row gives name, type, default, choice names, bounds and a final flag. Row order fixes the
// channel indices, so a row added or moved in the middle shifts everything after it. Row number
// and channel index also differ, because a color1 row takes three indices: counted from the first
// layer channel, diffCol takes 0 to 2, diffAmt is 3, specCol takes 4 to 6 and specAmt is 7.
static const ShadeChanDef kAdvancedMaterialChannels[] = {
    {"diffCol", "color1", 0.6, NULL, NULL, 0},
    {"diffAmt", "percent", 0.8, NULL, kMin0, 0},
    {"specCol", "color1", 1.0, NULL, NULL, 0},
    {"specAmt", "percent", 0.04, NULL, kMin0, 0},
    {"reflCol", "color1", 1.0, NULL, NULL, 0},
    {"reflAmt", "percent", 0.0, NULL, kMin0, 0},
    {"tranCol", "color1", 1.0, NULL, NULL, 0},
    {"tranAmt", "percent", 0.0, NULL, kMin0, 0},
    {"subsCol", "color1", 0.8, NULL, NULL, 0},
    {"subsAmt", "percent", 0.0, NULL, kMin0, 0},
    {"lumiCol", "color1", 1.0, NULL, NULL, 0},
    {"radiance", "light", 0.0, NULL, kMin0, 0},
    {"exitCol", "color1", 0.0, NULL, NULL, 0},
    {"coatAmt", "percent", 0.0, NULL, kMin0, 0},
    {"dissAmt", "percent", 0.0, NULL, kMin0, 0},
    {"diffRough", "percent", 0.0, NULL, kMin0, 0},
    {"rough", "percent", 0.4, NULL, kMin0, 0},
    {"coatRough", "percent", 0.0, NULL, kMin0Max1, 0},
    {"coatBump", "percent", 1.0, NULL, NULL, 0},
    {"aniso", "percent", 0.0, NULL, NULL, 0},
    {"specFres", "percent", 1.0, NULL, kMin0, 0},
    {"reflFres", "percent", 0.0, NULL, kMin0, 0},
    {"refIndex", "float", 1.0, NULL, kMin0, 0},
    {"disperse", "float", 0.0, NULL, NULL, 0},
    {"tranRough", "percent", 0.0, NULL, kMin0, 0},
    {"tranDist", "distance", 0.0, NULL, kMin0, 0},
    {"subsDist", "distance", 0.005, NULL, kMin0, 0},
    {"subsDepth", "distance", 1.0, NULL, kMin0, 0},
    {"subsPhase", "percent", 0.5, NULL, NULL, 0},
    {"bump", "percent", -666.0, NULL, NULL, 1},
    {"bumpAmp", "distance", 0.005, NULL, NULL, 0},
    {"displace", "distance", 0.02, NULL, kMin0, 0},
    {"smooth", "percent", 1.0, NULL, NULL, 0},
    {"smAngle", "angle", DEG(40.0), NULL, NULL, 0},
    {"rndWidth", "distance", 0.0, NULL, kMin0, 0},
    {"rndAngle", "angle", DEG(40.0), NULL, NULL, 0},
    {"clipCol", "color1", 0.0, NULL, NULL, 0},
    {"clipValue", "percent", 1.0, NULL, NULL, 0},
    {"importance", "percent", 1.0, NULL, kMin0, 0},
    {"scatterAmt", "percent", 1.0, NULL, NULL, 0},
    {"scatterCol", "color1", 1.0, NULL, NULL, 0},
    {"absorbAmt", "percent", 1.0, NULL, NULL, 0},
    {"absorbCol", "color1", 1.0, NULL, NULL, 0},
    {"density", "percent", 1.0, NULL, NULL, 0},
    {"redShift", "percent", 0.0, NULL, NULL, 0},
    {"luminousAmt", "percent", 0.0, NULL, NULL, 0},
    {"luminousCol", "color1", 1.0, NULL, NULL, 0},
    {"sheen", "percent", 0.0, NULL, kMin0, 0},
    {"sheenTint", "percent", 0.0, NULL, kMin0, 0},
    {"specTint", "percent", 0.0, NULL, kMin0, 0},
    {"flatness", "percent", 0.0, NULL, kMin0, 0},
    {"metallic", "percent", 0.0, NULL, kMin0Max1, 0},
    {"bumpVal", "percent", 0.0, NULL, NULL, 0},
    {"dispVal", "percent", 0.0, NULL, NULL, 0},
    {"stenVal", "percent", 0.0, NULL, NULL, 0},
    {"glColor", "color1", 1.0, NULL, NULL, 0},
    {"dblSided", "boolean", 0.0, NULL, NULL, 0},
    {"brdfType", "integer", 2.0, kAdvancedMaterialBrdfTypeNames, NULL, 0},
    {"useRefIdx", "boolean", 0.0, NULL, NULL, 0},
    {"reflSpec", "boolean", 1.0, NULL, NULL, 0},
    {"reflType", "integer", 0.0, kAdvancedMaterialReflTypeNames, NULL, 0},
    {"reflBlur", "boolean", 1.0, NULL, NULL, 0},
    {"reflRays", "integer", 64.0, NULL, kMin1, 0},
    {"tranRays", "integer", 64.0, NULL, kMin1, 0},
    {"subsSmps", "integer", 64.0, NULL, kMin1, 0},
    {"sameSurf", "boolean", 0.0, NULL, NULL, 0},
    {"rndSame", "boolean", 0.0, NULL, NULL, 0},
    {"clearBump", "boolean", 1.0, NULL, NULL, 0},
    {"clipMatte", "boolean", 0.0, NULL, NULL, 0},
    {"clipEnable", "boolean", 1.0, NULL, NULL, 0},
    {"radInter", "boolean", 0.0, NULL, NULL, 0},
    {"glOverride", "boolean", 0.0, NULL, NULL, 0},
    {"smoothWeight", "integer", 0.0, kAdvancedMaterialSmoothWeightNames, NULL, 0},
    {"normalMethod", "integer", 0.0, kAdvancedMaterialNormalMethodNames, NULL, 0},
    {"smoothCrease", "integer", 11.0, kAdvancedMaterialSmoothCreaseNames, NULL, 0},
    {"specRefIdx", "boolean", 0.0, NULL, NULL, 0},
    {"perRayFres", "boolean", 0.0, NULL, NULL, 0},
    {"uvMap", "string", NONE, NULL, NULL, 0},
    {"isVectorMap", "boolean", 0.0, NULL, NULL, 1},
};

// Choice names for surfType; the default of 0.0 picks "all".
static const TextHint kMaskSurfTypeNames[] = {{0, "all"}, {1, "surface"}, {2, "fur"}, {-1, NULL}};
// Four of the eight rows have no numeric default: the two strings and the two texFilter rows.
// There is no colour here, so row number and channel offset agree.
static const ShadeChanDef kMaskChannels[] = {
    {"ptag", "string", NONE, NULL, NULL, 0},
    {"ptyp", "string", NONE, NULL, NULL, 0},
    {"submask", "boolean", 0.0, NULL, NULL, 0},
    {"surfType", "integer", 0.0, kMaskSurfTypeNames, NULL, 0},
    {"addLayer", "boolean", 1.0, NULL, NULL, 0},
    {"instApply", "boolean", 1.0, NULL, NULL, 0},
    {"binFilter", "texFilter", NONE, NULL, NULL, 0},
    {"spgFilter", "texFilter", NONE, NULL, NULL, 0},
};

// Two rows but four channels: value at offset 0 and the colour components at 1 to 3. The
// "sfilt.constant" evaluator reads exactly this layout, and its linking and constancy test both
// count 4 channels from TLAYER_CHAN_FIRST, so a change here must be made there as well.
static const ShadeChanDef kConstantChannels[] = {
    {"value", "percent", 1.0, NULL, NULL, 0},
    {"color", "color1", 0.0, NULL, NULL, 0},
};

// Choice names for pixBlend; the default of 1.0 picks "bilinear", not the first entry.
static const TextHint kImageMapPixBlendNames[] = {{0, "nearest"}, {1, "bilinear"}, {2, "bicubic"}, {-1, NULL}};
// The same first three choices as the rgba list below, kept apart because that list goes on with
// single components, which the alpha channel does not offer.
static const TextHint kImageMapAlphaNames[] = {{0, "ignore"}, {1, "use"}, {2, "only"}, {-1, NULL}};
// Values 3 to 5 pick one component. The default of 1.0 is "use", as it is for alpha.
static const TextHint kImageMapRgbaNames[] = {{0, "ignore"}, {1, "use"}, {2, "only"}, {3, "red"}, {4, "green"}, {5, "blue"}, {-1, NULL}};
// No row here has a bounds list, so the table itself does not keep min below max or gamma above
// zero. The defaults of sourceLow and sourceHigh are 0 and -1, so the high value starts out below
// the low one and code that reads the pair must expect that order.
static const ShadeChanDef kImageMapChannels[] = {
    {"aa", "boolean", 1.0, NULL, NULL, 0},
    {"aaVal", "percent", 1.0, NULL, NULL, 0},
    {"pixBlend", "integer", 1.0, kImageMapPixBlendNames, NULL, 0},
    {"minSpot", "float", 1.0, NULL, NULL, 0},
    {"min", "percent", 0.0, NULL, NULL, 0},
    {"max", "percent", 1.0, NULL, NULL, 0},
    {"sourceLow", "float", 0.0, NULL, NULL, 0},
    {"sourceHigh", "float", -1.0, NULL, NULL, 0},
    {"redInv", "boolean", 0.0, NULL, NULL, 0},
    {"greenInv", "boolean", 0.0, NULL, NULL, 0},
    {"blueInv", "boolean", 0.0, NULL, NULL, 0},
    {"gamma", "float", 1.0, NULL, NULL, 0},
    {"swizzling", "boolean", 0.0, NULL, NULL, 0},
    {"alpha", "integer", 1.0, kImageMapAlphaNames, NULL, 0},
    {"rgba", "integer", 1.0, kImageMapRgbaNames, NULL, 0},
    {"brightness", "percent", 1.0, NULL, NULL, 0},
    {"contrast", "percent", 1.0, NULL, NULL, 0},
    {"clamp", "boolean", 0.0, NULL, NULL, 0},
};

// The percent sign makes these limits soft ones, where the ampersand lists set firm ones. Only
// shadeRate uses this list.
static const TextHint kSoftMin0SoftMax20000[] = {{0, "%min"}, {20000, "%max"}, {-1, NULL}};
// Choice names for indType; the default of 2.0 picks "ic".
static const TextHint kDefaultShaderIndTypeNames[] = {{0, "none"}, {1, "mc"}, {2, "ic"}, {-1, NULL}};
// Choice names for fogType; the default of 0.0 is "none", even though the fogEnable row starts at
// 1.
static const TextHint kDefaultShaderFogTypeNames[] = {{0, "none"}, {1, "linear"}, {2, "exp"}, {3, "water"}, {4, "layer"}, {-1, NULL}};
// Choice names for alphaType; the default of 0.0 picks "opacity".
static const TextHint kDefaultShaderAlphaTypeNames[] = {{0, "opacity"}, {1, "constant"}, {2, "shadow"}, {-1, NULL}};
// Choice names for lightLink. Its default is 1.0, "exclude", so a zero-filled value means
// "include" and not the default.
static const TextHint kDefaultShaderLightLinkNames[] = {{0, "include"}, {1, "exclude"}, {-1, NULL}};
// Apart from fogEnv, every boolean in this table starts at 1, so a reader that falls back to 0 for
// a missing channel would turn shadows, visibility and the enable switches off. fogColor is the
// only colour; it takes three indices, so each row after it sits two further on than its row
// number.
static const ShadeChanDef kDefaultShaderChannels[] = {
    {"shadeRate", "fpixel", 1.0, NULL, kSoftMin0SoftMax20000, 0},
    {"dirMult", "percent", 1.0, NULL, NULL, 0},
    {"indMult", "percent", 1.0, NULL, NULL, 0},
    {"indSat", "percent", 1.0, NULL, NULL, 0},
    {"indSatOut", "percent", 1.0, NULL, NULL, 0},
    {"indType", "integer", 2.0, kDefaultShaderIndTypeNames, NULL, 0},
    {"fogType", "integer", 0.0, kDefaultShaderFogTypeNames, NULL, 0},
    {"fogEnv", "boolean", 0.0, NULL, NULL, 0},
    {"fogColor", "color1", 0.5, NULL, NULL, 0},
    {"fogStart", "distance", 0.0, NULL, NULL, 0},
    {"fogEnd", "distance", 10.0, NULL, NULL, 0},
    {"fogDensity", "percent", 0.1, NULL, NULL, 0},
    {"alphaType", "integer", 0.0, kDefaultShaderAlphaTypeNames, NULL, 0},
    {"alphaVal", "percent", 1.0, NULL, NULL, 0},
    {"lightLink", "integer", 1.0, kDefaultShaderLightLinkNames, NULL, 0},
    {"shadCast", "boolean", 1.0, NULL, NULL, 0},
    {"shadRecv", "boolean", 1.0, NULL, NULL, 0},
    {"visCam", "boolean", 1.0, NULL, NULL, 0},
    {"visInd", "boolean", 1.0, NULL, NULL, 0},
    {"visRefl", "boolean", 1.0, NULL, NULL, 0},
    {"visRefr", "boolean", 1.0, NULL, NULL, 0},
    {"visOccl", "boolean", 1.0, NULL, NULL, 0},
    {"quaEnable", "boolean", 1.0, NULL, NULL, 0},
    {"visEnable", "boolean", 1.0, NULL, NULL, 0},
    {"lgtEnable", "boolean", 1.0, NULL, NULL, 0},
    {"fogEnable", "boolean", 1.0, NULL, NULL, 0},
    {"shdEnable", "boolean", 1.0, NULL, NULL, 0},
};

// Three single-value rows, so row number and channel offset agree.
static const ShadeChanDef kMatcapShaderChannels[] = {
    {"gamma", "float", 1.0, NULL, NULL, 0},
    {"glOnly", "boolean", 0.0, NULL, NULL, 0},
    {"lighting", "percent", 0.0, NULL, NULL, 0},
};

// Choice names for shadeMode; the default of 0.0 picks "standard".
static const TextHint kUnrealShaderShadeModeNames[] = {{0, "standard"}, {1, "clearcoat"}, {-1, NULL}};
// Ten rows make fourteen channels because base and emissive take three each: base is at offsets 0
// to 2, metallic at 3, emissive at 6 to 8, opacityUE at 9 and shadeMode at 13.
static const ShadeChanDef kUnrealShaderChannels[] = {
    {"base", "color1", 0.0, NULL, NULL, 0},
    {"metallic", "percent", 0.0, NULL, NULL, 0},
    {"specular", "percent", 0.5, NULL, NULL, 0},
    {"roughness", "percent", 0.5, NULL, NULL, 0},
    {"emissive", "color1", 0.0, NULL, NULL, 0},
    {"opacityUE", "percent", 1.0, NULL, NULL, 0},
    {"reflRays", "integer", 64.0, NULL, kMin1, 0},
    {"tranRays", "integer", 64.0, NULL, kMin1, 0},
    {"subsSmps", "integer", 64.0, NULL, kMin1, 0},
    {"shadeMode", "integer", 0.0, kUnrealShaderShadeModeNames, NULL, 0},
};

// Twelve rows make sixteen channels, with albedo at offsets 0 to 2 and emissive at 8 to 10.
// emissivelevel starts at 1 while the emissive colour starts at black.
static const ShadeChanDef kUnityShaderChannels[] = {
    {"albedo", "color1", 1.0, NULL, NULL, 0},
    {"metallic", "percent", 0.0, NULL, NULL, 0},
    {"smoothness", "percent", 0.5, NULL, NULL, 0},
    {"normalscale", "percent", 1.0, NULL, NULL, 0},
    {"normalscale2", "percent", 1.0, NULL, NULL, 0},
    {"heightscale", "percent", 0.02, NULL, NULL, 0},
    {"emissive", "color1", 0.0, NULL, NULL, 0},
    {"emissivelevel", "percent", 1.0, NULL, NULL, 0},
    {"fresrel0", "float", 0.04, NULL, NULL, 0},
    {"reflRays", "integer", 64.0, NULL, kMin1, 0},
    {"tranRays", "integer", 64.0, NULL, kMin1, 0},
    {"subsSmps", "integer", 64.0, NULL, kMin1, 0},
};

// Choice names for shadeModel; the default of 0.0 picks "pbr".
static const TextHint kGlTFShaderShadeModelNames[] = {{0, "pbr"}, {1, "unlit"}, {-1, NULL}};
// Similar names do not mean similar defaults: metallic and roughness both start at 1 here, but at
// 0 and 0.5 in the unreal table, so the two tables cannot share rows.
static const ShadeChanDef kGlTFShaderChannels[] = {
    {"baseColor", "color1", 1.0, NULL, NULL, 0},
    {"metallic", "percent", 1.0, NULL, NULL, 0},
    {"roughness", "percent", 1.0, NULL, NULL, 0},
    {"normalscale", "percent", 1.0, NULL, NULL, 0},
    {"aoscale", "percent", 1.0, NULL, NULL, 0},
    {"emissive", "color1", 0.0, NULL, NULL, 0},
    {"emissivelevel", "percent", 1.0, NULL, NULL, 0},
    {"reflRays", "integer", 64.0, NULL, kMin1, 0},
    {"tranRays", "integer", 64.0, NULL, kMin1, 0},
    {"subsSmps", "integer", 64.0, NULL, kMin1, 0},
    {"shadeModel", "integer", 0.0, kGlTFShaderShadeModelNames, NULL, 0},
};

// Serves both "projectShader" and "projectTexture" in the package table, so an edit changes the
// channels of both. shadowColor takes offsets 4 to 6, which puts falloff at 7.
static const ShadeChanDef kProjectShaderChannels[] = {
    {"gamma", "float", 1.0, NULL, NULL, 0},
    {"overscan", "percent", 1.0, NULL, NULL, 0},
    {"culling", "boolean", 0.0, NULL, NULL, 0},
    {"setShadow", "boolean", 0.0, NULL, NULL, 0},
    {"shadowColor", "color1", 0.0, NULL, NULL, 0},
    {"falloff", "percent", 0.0, NULL, NULL, 0},
};

// The first entry is real although its number is -1, the same number as in the closing entry. Only
// the null text marks the end; a loop that stopped at -1 would miss this hint.
static const TextHint kRenderOutputFilenameNames[] = {{-1, "@>image"}, {-1, NULL}};
// Choice names for expType; the default of 0.0 picks "white".
static const TextHint kRenderOutputExpTypeNames[] = {{0, "white"}, {1, "photo"}, {-1, NULL}};
// Same limit as kMin1 but soft. It serves iso, white, red, green and blue, so swapping the two
// lists would change how firmly the limit holds.
static const TextHint kSoftMin1[] = {{1, "%min"}, {-1, NULL}};
// Choice names for toneMap; the default of 0.0 picks "lum".
static const TextHint kRenderOutputToneMapNames[] = {{0, "lum"}, {1, "rgb"}, {-1, NULL}};
// Choice names for contour; the default of 0.0 picks "none".
static const TextHint kRenderOutputContourNames[] = {{0, "none"}, {1, "surface"}, {2, "segment"}, {-1, NULL}};
// Range for contWid alone.
static const TextHint kMin0Max6[] = {{0, "&min"}, {6, "&max"}, {-1, NULL}};
// Soft range for hueOffset, with equal reach on both sides of zero. Its lower limit is another
// negative number ahead of the closing entry.
static const TextHint kSoftMinNeg3600000SoftMax3600000[] = {{-3600000, "%min"}, {3600000, "%max"}, {-1, NULL}};
// Here -1 is a choice in its own right, "all", and it is the default of parity. As with the
// filename hint, the list ends at the null text and not at the first -1.
static const TextHint kRenderOutputParityNames[] = {{-1, "all"}, {0, "even"}, {1, "odd"}, {-1, NULL}};
// The numbers are out of order and 3 has no name, so the stored value must be matched against the
// number and never used as a position: the third entry is "amd-eaw" with value 4, while value 2 is
// "amd-bilat" in the fourth.
static const TextHint kRenderOutputDenoiseNames[] = {{0, "none"}, {1, "optix"}, {4, "amd-eaw"}, {2, "amd-bilat"}, {5, "amd-median"}, {-1, NULL}};
// Range for denoiseRadius, whose default is 2.
static const TextHint kMin1Max10[] = {{1, "&min"}, {10, "&max"}, {-1, NULL}};
// The longest mix of kinds in one table: text rows without a numeric default, counts, angles and
// levels. bounce and parity default to -1, so their defaults must stay signed when they are turned
// into integers. The output level pairs start at 0 and 1, the full width of their hinted range.
// The watermark rows are kept in a table of their own, so they do not shift any index here.
static const ShadeChanDef kRenderOutputChannels[] = {
    {"filename", "filepath", NONE, kRenderOutputFilenameNames, NULL, 0},
    {"format", "string", NONE, NULL, NULL, 0},
    {"antialias", "boolean", 1.0, NULL, NULL, 0},
    {"expType", "integer", 0.0, kRenderOutputExpTypeNames, NULL, 0},
    {"iso", "float", 100.0, NULL, kSoftMin1, 0},
    {"white", "light", 1.0, NULL, kSoftMin1, 0},
    {"toneMap", "integer", 0.0, kRenderOutputToneMapNames, NULL, 0},
    {"toneAmt", "percent", 0.0, NULL, kMin0Max1, 0},
    {"gamma", "float", 1.0, NULL, kMin0, 0},
    {"colorspace", "string", NONE, NULL, NULL, 0},
    {"clamp", "boolean", 0.0, NULL, NULL, 0},
    {"clampThr", "percent", 1.0, NULL, kMin0, 0},
    {"unpremul", "boolean", 0.0, NULL, NULL, 0},
    {"bloom", "boolean", 0.0, NULL, NULL, 0},
    {"bloomThr", "percent", 1.0, NULL, kMin0, 0},
    {"bloomRad", "percent", 0.02, NULL, kMin0, 0},
    {"vignAmt", "percent", 0.0, NULL, NULL, 0},
    {"remap", "boolean", 0.0, NULL, NULL, 0},
    {"depthMax", "distance", 10.0, NULL, kMin0, 0},
    {"motionMax", "fpixel", 32.0, NULL, kMin0, 0},
    {"occlRays", "integer", 64.0, NULL, kMin1, 0},
    {"occlRange", "distance", 0.0, NULL, kMin0, 0},
    {"contour", "integer", 0.0, kRenderOutputContourNames, NULL, 0},
    {"contCol", "color1", 0.0, NULL, NULL, 0},
    {"contWid", "fpixel", 1.0, NULL, kMin0Max6, 0},
    {"contFade", "boolean", 0.0, NULL, NULL, 0},
    {"contStart", "distance", 1.0, NULL, kMin0, 0},
    {"contAngle", "angle", DEG(180.0), NULL, kMin0, 0},
    {"saveProcessed", "boolean", 1.0, NULL, NULL, 0},
    {"inputBlackLevel", "light", 0.0, NULL, kMin0Max1, 0},
    {"inputGrayLevel", "float", 1.0, NULL, kMin0, 0},
    {"inputMinRedLevel", "light", 0.0, NULL, kMin0Max1, 0},
    {"inputRedGrayLevel", "float", 1.0, NULL, kMin0, 0},
    {"red", "light", 1.0, NULL, kSoftMin1, 0},
    {"inputMinGreenLevel", "light", 0.0, NULL, kMin0Max1, 0},
    {"inputGreenGrayLevel", "float", 1.0, NULL, kMin0, 0},
    {"green", "light", 1.0, NULL, kSoftMin1, 0},
    {"inputMinBlueLevel", "light", 0.0, NULL, kMin0Max1, 0},
    {"inputBlueGrayLevel", "float", 1.0, NULL, kMin0, 0},
    {"blue", "light", 1.0, NULL, kSoftMin1, 0},
    {"hueOffset", "angle", DEG(0.0), NULL, kSoftMinNeg3600000SoftMax3600000, 0},
    {"saturation", "percent", 1.0, NULL, kMin0, 0},
    {"colorization", "percent", 0.0, NULL, kMin0Max1, 0},
    {"targetColor", "color1", 1.0, NULL, NULL, 0},
    {"outputBlackLevel", "percent", 0.0, NULL, kMin0Max1, 0},
    {"outputWhiteLevel", "percent", 1.0, NULL, kMin0Max1, 0},
    {"outputMinRedLevel", "percent", 0.0, NULL, kMin0Max1, 0},
    {"outputMaxRedLevel", "percent", 1.0, NULL, kMin0Max1, 0},
    {"outputMinGreenLevel", "percent", 0.0, NULL, kMin0Max1, 0},
    {"outputMaxGreenLevel", "percent", 1.0, NULL, kMin0Max1, 0},
    {"outputMinBlueLevel", "percent", 0.0, NULL, kMin0Max1, 0},
    {"outputMaxBlueLevel", "percent", 1.0, NULL, kMin0Max1, 0},
    {"outputColor", "color1", 0.0, NULL, NULL, 0},
    {"outputValue", "percent", 0.0, NULL, NULL, 0},
    {"bounce", "integer", -1.0, NULL, NULL, 0},
    {"parity", "integer", -1.0, kRenderOutputParityNames, NULL, 0},
    {"denoise", "integer", 0.0, kRenderOutputDenoiseNames, NULL, 0},
    {"denoiseRadius", "integer", 2.0, NULL, kMin1Max10, 0},
    {"denoiseBlurImage", "float", 0.7, NULL, kMin0, 0},
    {"denoiseBlurAlbedo", "float", 0.7, NULL, kMin0, 0},
    {"denoiseBlurNormal", "float", 0.1, NULL, kMin0, 0},
    {"denoiseBlurDepth", "float", 0.1, NULL, kMin0, 0},
    {"denoiseEAWcolorW", "float", 2.0, NULL, kMin0, 0},
    {"denoiseEAWnormalW", "float", 4.0, NULL, kMin0, 0},
    {"denoiseEAWdepthW", "float", 0.5, NULL, kMin0, 0},
    {"denoiseEAWsurfW", "float", 1.0, NULL, kMin0, 0},
    {"denoiseBandwidth", "float", 0.1, NULL, kMin0, 0},
    {"denoiseSamples", "integer", 4.0, NULL, kMin1, 0},
};

/* Channels a render output gets while watermarking is on. */
static const ShadeChanDef kWatermarkChannels[] = {
    {"wmFilename", "string", NONE, NULL, NULL, 1},
    {"wmTile", "boolean", 1.0, NULL, NULL, 1},
    {"wmOffX", "integer", 0.0, NULL, NULL, 1},
    {"wmOffY", "integer", 0.0, NULL, NULL, 1},
};

// Takes the row count from the array at compile time, since the channel tables have no closing row
// and the count is the only thing that bounds a loop over them. It must be given the array itself;
// a pointer would yield a wrong count. For kConstantChannels it gives 2, and a row added later is
// counted without further edits.
#define ENTRY(name, table) {name, table, (int32_t)(sizeof table / sizeof table[0])}
// Maps a package name to its table. The search takes the first match, so names must be unique,
// while two names may point at one table.
static const struct {
  // Matched exactly, including case.
  const char *package;
  const ShadeChanDef *defs;
  // Rows and not channels: "constant" has 2 here although its colour makes it 4 channels.
  int32_t count;
} kPackages[] = {
    ENTRY("advancedMaterial", kAdvancedMaterialChannels),
    ENTRY("mask", kMaskChannels),
    ENTRY("constant", kConstantChannels),
    ENTRY("imageMap", kImageMapChannels),
    ENTRY("defaultShader", kDefaultShaderChannels),
    ENTRY("matcapShader", kMatcapShaderChannels),
    ENTRY("unrealShader", kUnrealShaderChannels),
    ENTRY("unityShader", kUnityShaderChannels),
    ENTRY("glTFShader", kGlTFShaderChannels),
    ENTRY("projectShader", kProjectShaderChannels),
    ENTRY("projectTexture", kProjectShaderChannels),
    ENTRY("renderOutput", kRenderOutputChannels),
    ENTRY("renderOutput.watermark", kWatermarkChannels),
};

/* Shade_PackageChannels: see shadeint.h. */
const ShadeChanDef *Shade_PackageChannels(const char *package, int32_t *count) {
  // Walks the table in order until a name matches. Neither argument is checked: package goes
  // straight to strcmp and count is written on both ways out, so both must be non-null.
  for (const auto &p : kPackages)
    if (strcmp(p.package, package) == 0) {
      *count = p.count;
      // The table is static, so the pointer stays valid for the whole run and the caller must not
      // free it.
      return p.defs;
    }
  *count = 0;
  // An unknown name gives null with a count of 0, so a caller that loops up to the count does
  // nothing and never touches the pointer.
  return NULL;
}
