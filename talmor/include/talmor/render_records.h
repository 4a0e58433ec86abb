/*
** The records the render jobs share: the render settings of one frame with
** its render outputs, and the bucket of one worker.  One header, one owner
** (unit rndjob); the runtime and the shading code read the same records.
**
** Not yet complete: the runtime's own words keep neutral names until the
** runtime is built; the bucket holds only the fields that shading code reads
** so far.  The fields named here keep their names.
*/
#ifndef TALMOR_RENDER_RECORDS_H
#define TALMOR_RENDER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/elist.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

/* ---- Flag bits of RenderSettings.renderFlags ----------------------------- */
#define RENDERf_STEREO_LEFT    0x00000001u /* bits 0, 1: the eyes of the frame */
#define RENDERf_STEREO_RIGHT   0x00000002u
#define RENDERf_DOF            0x00000004u /* depth of field */
#define RENDERf_INDIRECT       0x00000008u /* indirect illumination */
#define RENDERf_CAUSTICS       0x00000010u
#define RENDERf_GI_SSS         0x00000020u /* indirect affects subsurface */
#define RENDERf_SSS_GI         0x00000040u /* subsurface affects indirect */
#define RENDERf_GI_VOLUMES     0x00000080u
#define RENDERf_GI_BUMP        0x00000100u
#define RENDERf_UNBIASED       0x00000200u
#define RENDERf_BKT_REVERSE    0x00000400u
#define RENDERf_BKT_WRITE      0x00000800u /* buckets go to bucket files */
#define RENDERf_BKT_SKIP       0x00001000u
#define RENDERf_BKT_REFINE     0x00002000u
#define RENDERf_ADAPTIVE_REF   0x00004000u
#define RENDERf_MULTI_GEO      0x00008000u
#define RENDERf_PROXY_EXPAND   0x00010000u
#define RENDERf_FUR_MERGE      0x00020000u
#define RENDERf_SUBD_ADAPT     0x00040000u
#define RENDERf_DISPLACE       0x00080000u
#define RENDERf_DISP_SMOOTH    0x00100000u
#define RENDERf_DISP_SETTINGS  0x00200000u
#define RENDERf_EFFECT_HIDDEN  0x00800000u /* run the layers whose effect flags hold 0x80 */
#define RENDERf_LIGHT_SETTINGS 0x00C00000u /* bits 22, 23 */
#define RENDERf_NEED_SHADE     0x01000000u /* bit 24: an output needs shading */
#define RENDERf_NEED_SURFACE   0x02000000u /* bit 25 */
#define RENDERf_NEED_ALPHA     0x04000000u /* bit 26 */
#define RENDERf_NEED_LIGHTING  0x08000000u /* bit 27 */
#define RENDERf_NEED_IC        0x10000000u /* bit 28 */
#define RENDERf_NEED_MOTION    0x20000000u /* bit 29: motion vectors */
#define RENDERf_OUTPUT_MASKS   0x40000000u /* bit 30: output masking */
#define RENDERf_SUBPIXEL       0x80000000u /* bit 31: runtime bit (sub-pixel positions) */
/* The output bits cleared at every frame-settings update (24, 26 to 29). */
#define RENDERf_OUTPUT_CLEARED 0x3D000000u

#define RENDER_MAX_OUTPUTS 256
#define RENDER_NAME_CHARS  64
#define RENDER_FILTER_ENTRIES 4096 /* 64 x 64 sub-pixel positions */
#define RENDER_FILTER_TAPS    25   /* the 5 x 5 pixels around a sample */

/*
** The finishing settings of one render output (display levels, exposure,
** vignette, tone mapping, colour, output levels, gamma, bloom), as the
** evaluation of its output item stores them; RenderOutputInit sets the
** neutral values.  RenderOutputToRenderProcess copies them into the flat
** post-processing record.  colorMapping is the output's colour mapping
** (a ColorMapping object the runtime stores; not owned by the record).
*/
typedef struct RenderOutputProcess {
  int32_t enabled;          /* "saveProcessed": 0 passes every pixel through */
  int32_t unpremultiply;    /* "unpremul" */
  int32_t alphaBuffer;      /* the frame buffer's alpha buffer for un-premultiplying, -1 none */
  int32_t unnamed;          /* 1: the output item has no name of its own */
  int32_t itemIndex;        /* the output item's unique index */
  int32_t bloom;
  float bloomThreshold, bloomRadius;
  float vignette;
  float inputBlack, inputGray, invInputGray, white, exposure;
  float minRed, redGray, invRedGray, redWhite, invRedWhite;
  float minGreen, greenGray, invGreenGray, greenWhite, invGreenWhite;
  float minBlue, blueGray, invBlueGray, blueWhite, invBlueWhite;
  int32_t exposureType;     /* 0 "white", 1 "photo" */
  float iso, shutter, fStop;
  int32_t toneMap;          /* 0 luminance, else per channel */
  float toneAmount, hueOffset, saturation, colorization;
  float targetColor[3], targetHSV[3];
  float outputBlack, outputWhite;
  float outputMinRed, outputMaxRed, outputMinGreen, outputMaxGreen, outputMinBlue, outputMaxBlue;
  float gamma, invGamma;
  void *colorMapping;
  char identity[256];       /* the output item's identity text */
} RenderOutputProcess;

/*
** One render output of a frame.  Written by the evaluation of one render
** output item, or by the guide additions of the frame settings.
*/
typedef struct RenderOutput {
  Ord bins;                 /* mesh bins the output is limited to (entries may be null) */
  void *item;               /* the render output item (null for a guide); the mask key */
  /* Colour and display factors; a fresh output has gain 1, gammas 1, tolerance 0.02. */
  float gain;
  float displayGamma, displayGammaInverse;
  float tolerance;
  float exposure, sensitivity;
  int32_t exposureMode;
  int32_t type;             /* render output type, 0 ... 58 */
  int32_t components;       /* 1 or 3 */
  int32_t firstChannel;     /* channels before this output (outputChannels when added) */
  int32_t mode;             /* 1 for a guide */
  char name[RENDER_NAME_CHARS];
  char displayName[RENDER_NAME_CHARS];
  int32_t denoiserSelection; /* 0 none, 1 ... 4 */
  int32_t denoiserGuide;     /* which guide the output already is: 0 none, 1 albedo ... 4 surface */
  const char *fileName;      /* the output's file name, or null (scene data, not owned) */
  char colorSpace[RENDER_NAME_CHARS];      /* general; "auto" picks by the saver */
  char colorSpace8[RENDER_NAME_CHARS];     /* for 8-bit savers */
  char colorSpace16[RENDER_NAME_CHARS];    /* for 16-bit savers */
  char colorSpaceFloat[RENDER_NAME_CHARS]; /* for float savers */
  RenderOutputProcess process;             /* the finishing settings */
  /*
  ** What the bucket renderer reads of the output besides the item's
  ** settings below; a fresh output (all zero) has no clamp and no remap, is
  ** filtered and has no watermark.
  */
  void *binMask;            /* the output item the bin test reads (RenderOutputTestBinItem) */
  int32_t nodal;            /* the value comes from the output's nodal graph */
  void *nodalHandle;
  int32_t unfiltered;       /* 1: the output takes the value of one sample ("antialias" off) */
  float markerScale;        /* ic.position's marker colour scale */
  /* The item's further settings (RenderOutputEvalChannels). */
  int32_t bounce;            /* "bounce": the ray depth the output is filled at, -1 camera rays only */
  int32_t occlusionRays;     /* "occlRays" (occl.ambient) */
  float occlusionRange;      /* "occlRange" */
  int32_t antialias;         /* "antialias"; its evaluation sets unfiltered to match */
  float clampValue;          /* "clampThr" over the exposure; 0 no clamp */
  int32_t remap;
  float depthMax, motionMax;
  int32_t contour;
  float contourColor[3];
  float contourWidth, contourFade, contourStart, contourCosine;
  float parity;              /* -1 ... 1 */
  int32_t denoiseRadius, denoiseSamples;
  float denoiseBlur[4];      /* image, albedo, normal, depth */
  float denoiseWeights[4];   /* the edge-avoiding weights of colour, normal, depth, surface */
  float denoiseBandwidth;
  int32_t sampleDriven;      /* a colour or value channel follows the render item's samples */
  void *light;               /* the light linked to the output (CineItem), or null */
  int32_t scope;             /* RenderOutputToScope */
  float cameraValues[2];     /* the settings' two camera exposure values */
  int32_t locatorIndex;      /* geo.uv: its texture locator's place in uvLocators */
  int64_t textureIndex;      /* the layer's texture index */
  void *watermark;           /* the watermark image (Image), owned; null without one */
  int32_t watermarkTile;
  float watermarkOffset[2];
  const char *format;        /* the saver format named in the edit action, or null (scene data) */
  /* The path tracer's half-sample filter: 0 every sample, 1 even sample
     numbers only, 2 odd ones only (each kept one counts twice). */
  int32_t halfSample;
} RenderOutput;

/* ---- Bits of RenderProcess.flags: a set bit allows an operation ------------ */
#define RPROCf_STEREO        0x00000001u
#define RPROCf_SOURCE_GAMMA  0x00000004u
#define RPROCf_VIGNETTE      0x00000010u
#define RPROCf_INPUT_BLACK   0x00000080u
#define RPROCf_INPUT_GRAY    0x00000100u
#define RPROCf_EXPOSURE      0x00000200u
#define RPROCf_CHANNEL_MIN   0x00000400u /* per-channel minimums, input-stage whites */
#define RPROCf_CHANNEL_GRAY  0x00000800u
#define RPROCf_CHANNEL_WHITE 0x00001000u /* per-channel whites of the output stage */
#define RPROCf_TONE_MAP      0x00002000u
#define RPROCf_HUE           0x00004000u
#define RPROCf_SATURATION    0x00008000u
#define RPROCf_COLORIZE      0x00010000u
#define RPROCf_OUTPUT_BLACK  0x00020000u
#define RPROCf_OUTPUT_WHITE  0x00040000u
#define RPROCf_OUTPUT_MIN    0x00080000u
#define RPROCf_OUTPUT_MAX    0x00100000u
#define RPROCf_GAMMA         0x00200000u /* colours and single values */
#define RPROCf_DITHER        0x00400000u
#define RPROCf_GAMMA_COLOR   0x00800000u /* colours only */
#define RPROCf_COLOR_MAPPING 0x01000000u
#define RPROCf_DEFAULT       0xfefffffeu /* everything but stereo and colour mapping */

/*
** The flat post-processing record of one render output: what the pixel
** operations read.  Built by RenderOutputToRenderProcess or by an
** image-processing object; read-only while pixels are processed.
*/
typedef struct RenderProcess {
  uint32_t flags;           /* RPROCf_... */
  int32_t outputType, components;
  int32_t unpremultiply, alphaBuffer, unnamed;
  float sourceGamma;
  int32_t sideBySide, enabled, stereoEye, stereoComposition;
  int32_t bloom;
  float bloomThreshold, bloomRadius;
  float invWidth, invHeight;
  float vignette;
  float inputBlack, inputGray, invInputGray, white, exposure;
  float minRed, redGray, invRedGray, redWhite, invRedWhite;
  float minGreen, greenGray, invGreenGray, greenWhite, invGreenWhite;
  float minBlue, blueGray, invBlueGray, blueWhite, invBlueWhite;
  int32_t exposureType;
  float iso, shutter, fStop;
  int32_t toneMap;
  float toneAmount, hueOffset, saturation, colorization;
  double targetColor[3], targetHSV[3];
  float outputBlack, outputWhite;
  float outputMinRed, outputMaxRed, outputMinGreen, outputMaxGreen, outputMinBlue, outputMaxBlue;
  float gamma, invGamma;
  const char *colorSpaceName;
  void *colorMapping;
  char name[64];
  char identity[256];
  int32_t itemIndex;
} RenderProcess;

/*
** A work array: a table of row pointers whose rows are allocated on their
** own; a null row is allowed.  rows and rowBytes are those used at
** allocation, so the array is freed with the sizes it was made with.
*/
typedef struct RenderWorkArray {
  void **row;
  size_t rows;
  size_t rowBytes;
} RenderWorkArray;

/* The settings of one frame of a render, flattened for the workers. */
typedef struct RenderSettings {
  Matrix cameraOrient[2];   /* T0, T1 */
  Matrix cameraInverse[2];
  double cameraPos[2][3];
  double cameraPosMid[3];
  double cameraScale[2][3];
  float viewForward[3], viewRight[3], viewUp[3];
  float ambient[3];
  float runtimeF[6];
  float pixelAspect, frameAspect, dpi;
  float focalLength[2];
  float pixelSolidAngle, cosHalfDiagonal;
  float pixelAngle;          /* angular size of one pixel: the camera rays' footprint */
  float invWidth, invHeight;
  float filmWidth, filmHeight;
  float filmOffsetX, filmOffsetY, squeeze, filmRoll;
  float eyeSeparation, convergence, invConvergence;
  float focusDistance, fStop, invFocusDistance;
  float irisRotation, irisBias;
  float bladeAngle, bladeCos, bladeTan;
  float distortion[2];
  float blurLength, blurOffset;
  float shutterSeconds;
  float aaImportanceMin, coarseRate, fineRate, fineThreshold, subdivisionRate;
  float dispRate, dispRatio, dispJitter, dispEdgeMin, dispBump;
  float rayThreshold, rayClamp, rayOffset, sampleThreshold, causticsMultiplier;
  float indirectRange, irrRate, irrRatio, irrSmooth, irrRetrace;
  float targetDistance, overscan, clipDistance;
  float runtimeF2;
  float clipping;
  float unitScale;
  float pixelSpread, mipBias;
  float bakeU0, bakeU1, bakeV0, bakeV1;
  int32_t upAxis;            /* 0, 1 or 2: the scene's up axis */
  int32_t renderType;        /* 0 auto, 2 raytrace (1 is stored as 0) */
  int32_t projection;
  int32_t motionBlur;
  int32_t fieldRender;
  int32_t passCount;
  int32_t clipSeen, clipUsed;
  int32_t aaLevel, aaSamples;
  int32_t filter;
  int32_t runtimeI0;
  int32_t mergeRadius;
  int32_t threadCount;       /* worker threads; one bucket per worker */
  int32_t width, height;     /* frame size in pixels, 4 ... 100000 */
  int32_t region[4];         /* x0, x1, y0, y1, inclusive */
  int32_t renderMode;        /* runtime: below 5, displacement is clamped to maxDisp */
  int32_t cacheTangentBasis; /* runtime: non-zero, buckets carry the sample's tangent basis */
  int32_t runtimeI1[2];
  int32_t bucketWidth, bucketHeight;
  int32_t bucketOrder;
  int32_t filmFit;
  int32_t stereoComposition, stereoEye;
  int32_t runtimeI2[2];
  int32_t irisBlades;
  int32_t useMask;
  int32_t rayShadow, reflDepth, refrDepth, rayDepth;
  int32_t reflSamples, refrSamples, specSamples, subsSamples;
  int32_t indirectScope, indirectRays, indirectLimit;
  int32_t indirectSuper, indirectReject, indirectCaustics, indirectZero;
  int32_t irrUsage, irrDirect2, irrRays, irrRays2;
  int32_t irrValues, irrGradients, irrSampling, irrData, irrStart, irrEnd, irrWalk;
  int32_t irrFileMode;
  int32_t radianceCache, envSample, envRays, envMIS;
  int32_t causticsTotal, causticsLocal, causticsWalk;
  int32_t extraVertexFeatures;
  int32_t animatedNoise, noiseSeed;
  int32_t frame, firstFrame, runtimeFrame; /* runtime: frame numbers */
  int32_t rayAccel, batchSize, importanceBoost;
  int32_t directSamples, directMIS;
  int32_t outputChannels;    /* sum of the outputs' component counts */
  int32_t outputCount;       /* entries in outputs, at most 256 */
  int32_t runtimeI3[4];
  int32_t bakeDirection;
  int32_t runtimeI4;
  int32_t eye;               /* runtime: the eye being rendered, 0 left, 1 right */
  int32_t stereoActive;      /* non-zero while an eye of a stereo pair renders */
  int32_t framePass;         /* the frame pass being rendered, from 0 */
  RenderOutput outputs[RENDER_MAX_OUTPUTS];
  /*
  ** The pixel filter's weights: entry 64 x r + c for a sample at
  ** ((c - 31.5) / 64, (r - 31.5) / 64) from its pixel's centre holds the
  ** weights of the 5 x 5 pixels around it, weight 5 x (i + 2) + (j + 2) for
  ** the pixel i rows and j columns away.  Filled by RenderSettingsInitWeights.
  */
  float filterWeights[RENDER_FILTER_ENTRIES][RENDER_FILTER_TAPS];
  void *renderItem;
  void *cameraItem;
  void *foregroundStack, *backgroundStack; /* evaluation stacks of the camera's clips */
  void *mipMaps[4];          /* 0 foreground, 1 background; 2, 3 the runtime's */
  const char *irrLoadName, *irrSaveName;
  RenderWorkArray bucketWork; /* bucketHeight + 2 rows of bucketWidth + 2 floats */
  RenderWorkArray imageWork;  /* height rows of width floats */
  RenderWorkArray imageBytes; /* height rows of width bytes */
  uint32_t renderFlags;      /* RENDERf_... */
  /*
  ** Acceleration flags: 0x400 packs the cache-level hierarchy, 0x800 the
  ** surface-level ones, 0x1000 the segment-level ones (a clear bit keeps the
  ** build form).  Not yet complete: the frame's time settings do not fill it.
  */
  uint32_t accelFlags;
  /* Ray tracing switches: clip maps of surfaces with a clip shader, and
     every triangle tested from both sides. */
  int32_t clipMaps;
  int32_t twoSidedOverride;
  float slopeThreshold;      /* footprint slope above which power-lobe exponents are capped */
  /* Ray evaluation: the volumes switch (rays may evaluate volumes and
     clipping), the volume-off switch (no volume work at all), opaque
     shadows, and the backdrop (mipMaps[1]) mode (0: an image in front of
     the scene, else a luminance matte) and zoom (0: none). */
  int32_t volumesOn, volumesOff, opaqueShadows;
  int32_t backdropMode;
  int32_t bumpOn;            /* bump layers are evaluated (the time settings set it every frame) */
  /* The backdrop image (mipMaps[1]) behind camera rays: the pixel-to-image
     scales (the horizontal one also its filter width) and the zoom about
     the image centre, 0 for none. */
  float backdropScale[2];
  float backdropZoom;
  /*
  ** The default shading model's switches.  renderMode is its shading mode
  ** (3: material parameters only; 5 and up: view-independent lobes only at
  ** camera hits unless keepViewDependent).  shadeFlags: SHADEf_...;
  ** secondaryRayFlags 0x2: dissolve continuation rays also on indirect rays;
  ** indirectScope: INDSCOPE_... (which secondary rays indirect bounces
  ** trace); envFlags 0x2: environment samples feed blurred reflections;
  ** sqrtLuminance: importance sizes from sqrt(luminance) x 0.70710678;
  ** adaptiveThreshold: rough refraction stops early below it (1 or more:
  ** never); envShadowDistance: far limit of environment shadow rays (0: the
  ** ray stack's default); noBatch: rough refraction traces one ray at a time.
  */
  int32_t keepViewDependent;
  int32_t wavelengthSamples;
  int32_t secondaryRayFlags;
  int32_t envFlags;
  int32_t sqrtLuminance;
  uint32_t shadeFlags;
  float adaptiveThreshold;
  float envShadowDistance;
  int32_t noBatch;
  /* The light-geometry flags (RENDER_LGEO_...): how lights whose own
     geometry rays can see are lit and seen.  Not yet complete: the frame's
     settings leave them 0. */
  uint32_t lightGeometryFlags;
  /* Light evaluation: the indirect depth up to which full-sampling lights
     are sampled in full by the direct diffuse estimate, and the two
     clip-shading switches (either on: shadow rays shade the clip caps of
     surfaces that ask for it). */
  int32_t fullSampleNesting;
  int32_t clipShading[2];
  /* Reflection tracing: the RENDER_REFL_... option bits (batching and the
     adaptive threshold are noBatch and adaptiveThreshold, glossy importance
     from the luminance's square root sqrtLuminance). */
  uint32_t reflOptions;
  /* The render driver's frame words: motion evaluated over the shutter
     without blur, the lengthened shutter (0.5 + 0.5 x blurLength), the
     bucket renderer's shade mode (2: shade per sample), and the output
     file pattern (scene text, not owned; null or short: the default). */
  int32_t motionOnly, blurExtend;
  int32_t bucketShadeMode;
  const char *outputPattern;
  /* Surface shading: two terms that vary the sampling seeds (the first
     only while its switch is on), the tangent basis type of baked tangent
     bases (SHADE_BASIS_...), the bake ray's reach (0: no bake ray), pass-
     through surfaces marking indirect rays, the light-geometry factors
     seen by indirect (bit 1: diffuse) and reflection (bit 2: specular)
     rays, a camera set up again for every sample (BucketInitCamera), and
     the reflection-occlusion ray count that overrides the materials' (0:
     none). */
  int32_t seedTermOn, seedTerm1, seedTerm2;
  int32_t tangentBasisType;
  float bakeDistance;
  int32_t passThroughIndirect;
  int32_t visibleLightFlags;
  int32_t perSampleCamera;
  int32_t reflSampleOverride;
  /* The texture locators of the geo.uv outputs (CineItem, may be null), in
     the order the outputs were evaluated; RenderOutput.locatorIndex. */
  void *uvLocators[RENDER_MAX_OUTPUTS];
  int32_t uvLocatorCount;
  /* The path tracer (render type 3): the roulette threshold (0: none),
     diffuse demodulation, the indirect switch (diffuse and subsurface
     bounces), the bounce limits of the diffuse, specular and transparency
     lobes, and the current-element switch (non-zero: every hit element
     becomes the bucket's current element).  Its shadows, environment
     sampling and weighting bits are rayShadow, envSample, envMIS and
     directMIS.  Zero-filled settings trace camera hits without bounces;
     RenderGetTimeSettings sets the limits from the render item. */
  float pathRoulette;
  int32_t pathDemodulate;
  int32_t pathIndirect;
  int32_t pathDiffuseDepth, pathSpecularDepth, pathTransparencyDepth;
  float pathCurrentElement;
  /* Volume marches: the step detail value (a march's steps per unit of
     distance from the eye scale with it; 0: the default 0.01) and the
     switch that turns light evaluation off (non-zero: volume samples
     receive no light from the lights).  No render item channel sets them:
     zero-filled settings march at the default detail, lit. */
  float volumeStepDetail;
  int32_t lightEvaluationOff;
} RenderSettings;

/* Bits of RenderSettings.shadeFlags. */
#define SHADEf_ALPHA_THROUGH 0x4u /* alpha of what refraction sees folds into the sample's */
#define SHADEf_LIGHT_OUTPUTS 0x8u /* light outputs are wanted at camera hits */
/* Bits of RenderSettings.indirectScope. */
#define INDSCOPE_SPECULAR   0x1u  /* indirect bounces take environment reflections */
#define INDSCOPE_REFRACTION 0x2u  /* indirect bounces refract */

/* Bits of RenderSettings.lightGeometryFlags. */
#define RENDER_LGEO_REDUCE_DIFFUSE 0x1u /* less diffuse from lights visible to indirect rays */
#define RENDER_LGEO_KEEP_SPECULAR  0x2u /* lights visible in reflections keep their specular
                                           factor, and their discs seen in reflections take it */
/* Bits of RenderSettings.reflOptions. */
#define RENDER_REFL_INDIRECT    0x1u /* reflections are traced during indirect passes */
#define RENDER_REFL_BAKE_NO_ENV 0x2u /* bake modes sample the environment without importance */

#define BUCKET_DEPTHS 128     /* ray depths of a bucket, 0 ... 127 */
#define BUCKET_ENV_SLICES 4   /* camera, indirect, reflection, refraction rays */
#define BUCKET_ENV_SHAPE_BYTES 112
#define BUCKET_FOG_FLOATS 10
#define BUCKET_STATS_WORDS 16
/* The bytes of each of a bucket's two work buffers (not yet complete: the
   bucket renderer sets their layout). */
#define BUCKET_WORK_BYTES 16384
/* The stratum records of each of a bucket's two hemisphere-sample arrays. */
#define BUCKET_HEMI_SAMPLES 4112

/*
** One stratum of a gradient sampler's hemisphere gather: the weighted
** radiance its ray brought back, where the ray hit (the gather point plus
** 1000 x the direction for a miss), 1 / hit distance (0 for a miss, less
** behind see-through hits), the radiance's luminance and the largest
** luminance difference to a neighbouring stratum.  Scratch of one call.
*/
typedef struct HemiSample {
  float radiance[3];
  float hitPosition[3];
  float inverseDistance;
  float luminance;
  float contrast;
} HemiSample;

/* The places of Bucket.envSlices. */
enum { BUCKET_ENV_CAMERA, BUCKET_ENV_INDIRECT, BUCKET_ENV_REFLECTION, BUCKET_ENV_REFRACTION };

/*
** An output-mask entry of a bucket's mask list: the render output's item
** (the key, RenderOutput.item) and the amount a hit counts towards it.
** 16 bytes from StdAlloc, freed with their size.
*/
typedef struct BucketOutputMask {
  void *key;
  float value;
} BucketOutputMask;

/*
** What the light loop (talmor/shdr) keeps of a light alone in a bucket's
** list at the bucket's time: made by the first sample that draws it at that
** time, read by the later ones while light and time stay.  It is made of the
** light's place and motion, sample count, interface and shadow mode, the
** bucket's light table and the settings' ray shadows, which
** change only between renders: BucketForgetSoleLight (BucketInitRegion, at
** every tile, and the frame's set-up of the worker buckets) drops it.  light
** null: none kept (a zero-filled bucket's).
*/
typedef struct BucketSoleLight {
  const void *light;         /* the light it was made for, or null */
  uint32_t timeBits;         /* the bits of the bucket time it was made at */
  float centre[3];           /* the light's centre then: pos + motion x time */
  int32_t points;            /* the light places area samples (LightTakesPoint) */
  int32_t table;             /* the bucket has its light table */
  int32_t casts;             /* the light casts shadows and the render traces shadow rays */
} BucketSoleLight;

/*
** One render worker's state.  The runtime allocates it zero-filled, sets
** settings, geometryCache, lightCache, volumeCache, workerIndex and time;
** BucketAllocEnvSlice and BucketCreateSampleVectors fill the rest and
** BucketDestroySampleVectors and BucketFreeEnvSlice release it.  Not yet
** complete: the runtime's own words keep neutral names until it is built.
*/
typedef struct Bucket {
  RenderSettings *settings;  /* the render in force */
  int32_t pixelX, pixelY;    /* the pixel being rendered: column and row */
  float subPixelX, subPixelY; /* the sample's place in the pixel */
  int32_t rayDepth;          /* the current ray depth, 0 ... 127, moved by the ray stack;
                                -1 with no ray in flight */
  int32_t nestingCounters[4]; /* secondary-ray nesting of shading and sampling code (the
                                  fourth the indirect depth); cleared by a camera ray's push */
  int32_t vectorDepth;       /* depth of the sample-vector stack */
  float basisT[3], basisB[3], basisN[3]; /* the sample's tangent basis, when cached */
  int32_t basisSign;         /* the cached basis is left-handed */
  void *nodalEvaluator;      /* the nodal evaluator in force */
  Ord nodalEvaluators;       /* every nodal evaluator of the render */
  int32_t nodalDepth;        /* evaluation states pushed on the nodal evaluators */
  int32_t nodalSubKey;
  int32_t rayTag;            /* the tag of the ray in flight, as the bucket interface answers it */
  int32_t shadeNesting;      /* raised while an environment or light ray of a sample is shaded */
  /* The tile (BucketInitRegion): its row and column, and its pixel
     rectangle, inclusive, clipped to the render region. */
  int32_t row, column;
  int32_t x0, y0, x1, y1;
  /* Sample vectors per ray depth (BucketCreateSampleVectors). */
  XObject sampleType;        /* the vector type of every sample vector of the bucket */
  struct GV *depthVectors[BUCKET_DEPTHS];
  XObject depthExports[BUCKET_DEPTHS]; /* the same vectors as interface objects */
  void *depthScratch[BUCKET_DEPTHS];   /* slotCount zero-filled scratch records each */
  void *vectorBlock;         /* one block of vectorBlockBytes: the first levels of the vectors
                                (whole cache lines each), then depthScratch, workBuffers and
                                hemiSamples */
  size_t vectorBlockBytes;
  Ord outputMasks[BUCKET_DEPTHS];      /* BucketOutputMask entries sorted by key */
  int32_t slotCount;         /* the geometry cache's per-ray slot count, at least 1 */
  int32_t uvCount;           /* UV arrays of each position packet (extraVertexFeatures) */
  void *geometryCache;       /* the render geometry cache (runtime) */
  void *runtimeP[5];         /* runtime pointers, cleared by BucketCreateSampleVectors */
  void *lightCache, *volumeCache; /* (runtime) */
  void *workItem;            /* the runtime's work item this worker renders, or null; other
                                workers read it with acquire loads (runtime) */
  void *runtimeP2[2];
  Ord runtimeList;           /* initialised empty, freed at destruction */
  int32_t runtimeW[2];       /* cleared by BucketCreateSampleVectors */
  /* The camera at the bucket's time (BucketInitCamera). */
  Matrix cameraMatrix;       /* orientation, axes as columns */
  Matrix screenMatrix;       /* scanline projection */
  float cameraPos[3];
  float focalLength;
  float screenScaleX, screenScaleY;
  float frustumPlanes[4][3]; /* side-plane normals of the tile's view frustum */
  int32_t planeCorners[4][3]; /* box-corner selectors of the side planes */
  int32_t viewCorners[3];    /* box-corner selectors of the view direction */
  float lensRadius;          /* focalLength / (2 x fStop) */
  float lensOffset[3];       /* camera-space lens point of the last planar camera ray (z 0) */
  float lensOffsetWorld[3];  /* cameraMatrix x lensOffset */
  int32_t sampleIndex;       /* the camera sample's index within its pixel */
  float distortion;
  float time;                /* the worker's position in the shutter interval, 0 ... 1 */
  int32_t workerIndex;       /* the worker's index, copied into every ray packet */
  /* Counters: a count, one word BucketInitStats leaves, then the others. */
  int32_t stats[BUCKET_STATS_WORDS];
  int32_t lightCount;        /* lights of the light cache */
  int32_t runtimeW2;         /* cleared by BucketCreateSampleVectors */
  /* The camera environment's shape packet: words 0, 3, 2, 1, its three
     doubles and its matrix; zero while environment spheres are off. */
  uint8_t envShape[BUCKET_ENV_SHAPE_BYTES];
  int32_t facetRead;         /* envType reads "sample.facet" */
  int32_t lightFacetRead;    /* a light's or volume's shader reads "sample.facet" of the sample vectors */
  struct GV *envVector;      /* a sample vector for environment rays */
  XObject envExport;         /* the same vector as an interface object */
  XObject envSlices[BUCKET_ENV_SLICES]; /* BUCKET_ENV_... */
  XObject envType;           /* the environment colour type merged with the environments' types */
  void *cameraRayPacket, *envColorPacket; /* "camera.ray" and "environment.color" of envVector */
  float fog[BUCKET_FOG_FLOATS]; /* the camera environment's "shadeFog" */
  void *rayBatch;            /* RayBatchCreate */
  void *lightArray;          /* lightCount + 1 zero-filled light records */
  void *workBuffers[2];      /* two zero-filled work buffers of the bucket renderer */
  /* What the ray tracer reads of the bucket's rays. */
  struct GeoSurface *excludedSurface; /* no ray of the bucket may hit it, or null */
  void *shadowLight;         /* the light whose shadow rays are traced, or null */
  struct GeoSurface *lastHitSurface[5]; /* last occluder per ray depth (1 and 2 used) */
  struct GeoSegment *lastHitSegment[5];
  uint32_t lastHitGeneration; /* the geometry cache's generation the last occluders belong to */
  int32_t jitterCounter;     /* the ray-march jitter's seed, one step a call */
  int32_t randomState;       /* the worker's own random state (NextRandom), for ray roulette */
  int32_t randomOffset;      /* the random-sequence offset: 53 x frame with animated noise, else 0 */
  int32_t sampleCounter;     /* the sample counter: a path's sample number in the light
                                transport, the running random index of photon emission */
  /* Ray statistics: the id of the last ray traced, the rays traced by
     kind (the first kind flag of a ray counts), and the surface shadings
     of hits. */
  int32_t rayCounter;
  int32_t numCameraRays, numShadowRays, numIndirectRays;
  int32_t numReflectionRays, numRefractionRays, numOcclusionRays;
  int32_t numShaderEvals;
  /* Bump-layer records: per ray depth bumpRecordCount "sample.bump"-shaped
     records (88 bytes), filled by SurfaceSampleBump and taken in order by
     the material layers (ShaderUpdateNormal).  Allotting the sample vectors
     sets the count (the geometry cache's largest bump level, at least 1) and
     allocates the arrays zero-filled. */
  int32_t bumpRecordCount;
  void *bumpRecords[BUCKET_DEPTHS];
  /* The current path's secondary bounces: reflections, refractions, and the
     refractions that bent the ray (0 for a ray straight from the camera). */
  int32_t reflectionBounces, refractionBounces, bentRefractions;
  int32_t fogActive;         /* fog is evaluated along the rays */
  /* The default shading model: samples shaded, the shading switch (set per
     sample by surface shading; non-zero: only the material is resolved),
     the frame's photon map, environment map and irradiance cache (or null),
     and the per-depth 16-bit sequence counters of the wavelengths, the
     environment samples and the rough-refraction rays. */
  int32_t shadedSamples;
  int32_t shadingOff;
  void *photonMap, *envMap, *irrCache;
  uint16_t wavelengthCounters[BUCKET_DEPTHS];
  uint16_t envCounters[BUCKET_DEPTHS];
  uint16_t transmissionCounters[BUCKET_DEPTHS];
  /* Reflection tracing: a sample counter per ray depth that keeps
     advancing so that successive samples at a depth take fresh sequence
     indices. */
  uint16_t depthSamples[BUCKET_DEPTHS];
  /* The pixel's two sampling seeds (pass x 31 + pixel x and pass x 79 +
     pixel y, with the settings' further seed terms), set by sample
     shading; the per-pixel offset of light and lens samples. */
  int32_t sampleSeeds[2];
  /* Direct lighting: set while a sample's lights are gathered (no nested
     gathering), and per ray level the position in the light sequence of
     the pixel (16 bits, wrapping). */
  int32_t lightingActive;
  uint16_t lightCounters[BUCKET_DEPTHS];
  /*
  ** The bucket renderer's words (orvan's bucket unit; BucketAllocSamples
  ** makes the storage).  pixelRows: one array of BucketPixel records per
  ** row of the rectangle; counterRows: per-pixel sample counts of the
  ** path-traced render type (null otherwise); outputBuffers: one float
  ** raster per render output over the rectangle and a one-pixel apron,
  ** three floats a pixel, addressed by (x - x0 + 1, y - y0 + 1).
  */
  struct BucketPixel **pixelRows;
  uint32_t **counterRows;
  float *outputBuffers[RENDER_MAX_OUTPUTS];
  void *sampleStore;         /* the storage behind them */
  int32_t samplesPerPixel;   /* N */
  int32_t samplesAllPasses;  /* pass count x N */
  int32_t pixelCount;        /* pixels of the rectangle */
  int32_t shadedPixels;      /* coarse and fine shading add 1 per pixel visited */
  int32_t globalSample;      /* pass x N + sample index; -1 after a write-out */
  uint32_t visitStamp;
  int32_t subpixelCode;      /* the current sample's cell: cx + 64 cy */
  float importanceTotal;     /* importances of the samples shaded in the current pixel */
  struct GeoSurface *shadingSurface; /* the current shading surface, or null */
  int32_t irradianceCreated; /* shading created an irradiance value */
  const uint8_t *pixelMask;  /* the current pixel mask and its period */
  int32_t maskPeriod;
  float *outputTriples;      /* three floats per render output, cleared per pixel (the UVs) */
  float *scratchBlock;       /* cleared per pixel */
  /* Surface shading: the draw counter of the jittered patterns, and the
     flag that the cached tangent basis (basisT, basisB, basisN) came
     baked with the element. */
  int32_t drawCounter;
  int32_t basisBaked;
  /* The surface samplers.  The pixel of the camera sample that started the
     current path (copied from pixelX and pixelY where its camera ray is
     made and where its hit is shaded), and per ray level each sampler's
     position in its sample sequence (16 bits, wrapping): hemisphere
     gathering, occlusion and cavity sampling, subsurface sampling. */
  int32_t samplePixelX, samplePixelY;
  uint16_t gatherCounters[BUCKET_DEPTHS];
  uint16_t occlusionCounters[BUCKET_DEPTHS];
  uint16_t subsurfaceCounters[BUCKET_DEPTHS];
  /* The gradient samplers' stratum records: BUCKET_HEMI_SAMPLES for
     gathers at indirect depth 0, as many for depth 1
     (BucketCreateSampleVectors). */
  HemiSample *hemiSamples[2];
  /* The shadow-flag filter of volume lighting: 0 (the default), surface
     and self-shadows fall on every lit volume sample; non-zero, only on
     samples whose "surfFlags" flag word carries 0x20 (light volumes are
     always shadowed). */
  int32_t shadowFilter;
  BucketSoleLight soleLight; /* the light loop's (see BucketSoleLight) */
} Bucket;

/* Drops the bucket's record of its sole light (see BucketSoleLight). */
static inline void BucketForgetSoleLight(Bucket *bucket) { bucket->soleLight.light = NULL; }

/*
** One deferred camera sample of bucket rendering: what its camera ray hit,
** stored for a whole bucket and shaded later.  The camera-ray stage writes
** origin, direction, time, subPixelIndex and the ray word for every sample
** and the hit group (surface to backFacing, but for the shading words and
** the output block) for a hit; surface is 0 before the ray is traced, so 0
** marks a miss.  RayBatchHitToDeferredSample writes the hit group of a
** batched ray.  The shading stages own the shading words: leader (the
** sample whose output block holds this sample's values; null for a leader
** or an unmerged sample), chainNext (the next member of the leader's chain
** in the same pixel), hashNext (the next sample of the same miss-hash
** chain) and hashSlot (the miss-hash slot 0 ... 255, -1 until a hash is
** built; the write-out reuses it as the splat-done mark, splatMark).
*/
typedef struct DeferredSample {
  struct DeferredSample *leader;    /* shading link */
  struct DeferredSample *chainNext; /* next member of the leader's pixel chain */
  struct DeferredSample *hashNext;  /* next sample of the miss-hash chain */
  struct GeoSurface *surface;       /* the hit element, null for a miss */
  struct GeoSegment *segment;
  struct GeoVert *vertices[3]; /* all empty for an element surface */
  uint64_t clipWord;         /* first word of "sample.clip" */
  float weights[3];          /* the geometry packet's three values (barycentric weights) */
  float worldPosition[3];    /* wPos */
  float motionVector[3];     /* wVel */
  float objectPosition[3];   /* oPos */
  float restPosition[3];     /* uPos */
  float shadingPosition[3];  /* the position packet's last three doubles (smoothPos) */
  float smoothNormal[3];     /* wNorm0, the shading normal */
  float geometricNormal[3];  /* gNorm */
  float interpolatedNormal[3]; /* the three floats after gNorm */
  float tangent[3];          /* floats 12 to 14 of "surface.normal" */
  float origin[3];           /* the ray's origin */
  float direction[3];        /* the ray's direction */
  uint32_t particleValues[5]; /* the hit's element words: age, ID, dissolve, size, the float after
                                 the velocity */
  float particleVelocity[3];
  float driverValues[4];     /* "sample.driver" */
  uint32_t clipValue;        /* the 32-bit value after the clip word */
  float time;                /* the sample's time in the shutter, 0 ... 1 */
  float *mapValues;          /* the sample's per-hit value list (caller's array) */
  float *mapDerivativeLengths; /* the sample's pair list (caller's array) */
  float *outputValues;       /* the sample's output-value block (bucket storage) */
  uint32_t rayId;            /* the ray word after tracing */
  int16_t subPixelIndex;     /* the sample's SubpixelCode: cx + 64 cy */
  union {
    int16_t hashSlot;
    int16_t splatMark;
  };
  int16_t backFacing;        /* the normal flags: low 16 bits of "surface.normal"'s flag word */
} DeferredSample;

#ifdef __cplusplus
static_assert(offsetof(DeferredSample, surface) == 24, "the hit element follows three shading words");
static_assert(offsetof(DeferredSample, clipWord) == 64, "clip word after the geometry words");
static_assert(offsetof(DeferredSample, weights) == 72, "geometry values after the clip word");
static_assert(offsetof(DeferredSample, worldPosition) == 84, "positions after the geometry values");
static_assert(offsetof(DeferredSample, origin) == 192, "ray origin after the normal extra");
static_assert(offsetof(DeferredSample, time) == 268, "time after the clip value");
static_assert(offsetof(DeferredSample, mapValues) == 272, "the lists after the time");
static_assert(offsetof(DeferredSample, rayId) == 296, "ray word after the lists");
static_assert(offsetof(DeferredSample, subPixelIndex) == 300, "sub-pixel code after the ray word");
static_assert(offsetof(DeferredSample, hashSlot) == 302, "miss-hash slot after the code");
static_assert(offsetof(DeferredSample, backFacing) == 304, "normal flags last");
static_assert(sizeof(DeferredSample) == 312, "a deferred sample is 312 bytes");
#endif

/*
** One buffer of a frame buffer: one render output's render buffer object
** with the server it came from and the output's names.
*/
typedef struct RenderBufferServerEntry {
  char *name;               /* heap copy of the server name */
  void *server;             /* the host's Server record */
} RenderBufferServerEntry;

typedef struct Buffer {
  ENode link;               /* in the frame buffer's list */
  RenderBufferServerEntry *server;
  int32_t bucketsOnDisk;    /* the output's buckets go to bucket files */
  XObject vectorType;       /* the render buffer's vector type */
  int32_t mode;             /* the render buffer's mode word as set at allocation */
  int32_t vectorFlag;       /* 1: three channels */
  char name[256];
  char identity[256];       /* empty when none was given */
  void *item;               /* the output item (CineItem), or null */
  XObject renderBuffer;     /* one reference */
} Buffer;

/*
** The result of one render pass of one frame: one Buffer per render output
** in output order, the pixel size, the slot and pass indices, the pass
** name, the attached settings (the live record while rendering, its own
** deep copy afterwards) and a line buffer.  Reference-counted.
*/
typedef struct XFrameBuffer {
  EList buffers;
  int32_t refCount;         /* changed with atomic steps */
  uint32_t width, height;
  int32_t rendering;
  int32_t slotIndex, passIndex;
  int32_t word1, word2;     /* the creator's, not read here */
  char renderPassName[512];
  RenderSettings *settings;
  RenderSettings ownSettings;
  XObject attributes;       /* the dynamic attribute block of the last export, or null */
  void *exportSide;         /* colour space and mapping stored through the object, or null */
  float *lineBuffer;        /* width x 2 x outputChannels floats */
  size_t lineFloats;
  int32_t alphaKept;        /* alphaIndex holds the alpha outputs found at the render's end */
  int16_t alphaIndex[RENDER_MAX_OUTPUTS];
} XFrameBuffer;

/*
** A tile of a render buffer's tile tree: its key (four unsigned words, the
** first most significant) and a reference to its tile image.  Not yet
** complete: the tiles on disk add their fields.
*/
typedef struct RenderTile {
  uint32_t key[4];
  void *image; /* the tile image (an image interface), one reference */
  int32_t level;            /* 0 full resolution; level L covers 2^L x 256 frame pixels a side */
  int32_t tileX, tileY;     /* the tile's column and row at its level */
  uint32_t eye;             /* the settings' eye side when the tile was made */
  uint32_t inUse;           /* readers holding the tile (changed under the tree's lock) */
} RenderTile;

#define RENDER_TILE_SIZE 256

/*
** One tile of a buffer-to-image copy, filled by the region copy and
** processed by RegionTileProcess.  The process record, the bloom grid and
** the frame buffer are shared read-only by the jobs of one copy.
*/
typedef struct RegionTileJob {
  XFrameBuffer *frameBuffer;
  int32_t outputIndex;
  RenderTile *tile;         /* a tile without an image is read from the render buffer (level 0) */
  int32_t slotIndex, passIndex; /* where the tile's bucket files are */
  int32_t tileX, tileY;     /* the tile to load when the job holds none */
  XObject image;            /* the destination (writable image interface) */
  int32_t pixelFormat;      /* 3, 9, 11 or 12 */
  const RenderProcess *process;
  float invGamma;
  int32_t imageX0, imageX1, imageY0, imageY1; /* columns x0 ... x1 - 1, rows y0 ... y1 - 1 */
  int32_t level, shift, scale; /* shift: a positive one divides image coordinates; scale 2^level */
  int32_t originX, originY; /* the image origin in frame pixels */
  int32_t tilePixelX, tilePixelY; /* the tile's first pixel at its level */
  int32_t displayConversion; /* allows dithering */
  int32_t bloom;
  float bloomThreshold;
  int32_t gridFirstColumn, gridFirstRow, gridLastColumn, gridLastRow;
  const float *bloomGrid;   /* half resolution: per row, three floats per column from gridFirstColumn */
  int32_t gridStride;       /* floats per grid row */
  void *colorMapping;
  void (*hueSatOperation)(const RenderProcess *, const float *, float *);
  void (*outputLevelOperation)(const RenderProcess *, const float *, float *);
} RegionTileJob;

/*
** The "sample" packet "geometry": what the ray hit, 88 bytes; floats 15-17
** the surface vector, 18-20 the segment vector.
*/
typedef struct GeoSurface GeoSurface;
typedef struct SVPktGeometry {
  GeoSurface *surface;        /*  0 the render surface hit, null when none */
  void *segment;              /*  8 the segment hit */
  void *vertices[3];          /* 16 the hit triangle's vertices */
  float weights[3];           /* 40 their barycentric weights */
  uint32_t sideFlag;          /* 52 backFacing: the hit is on the surface's far side */
  uint32_t coarseTwinHit;     /* 56 */
  float surfaceVector[3];     /* 60: float 15 */
  float segmentVector[3];     /* 72: float 18 */
  uint32_t pad;               /* 84 */
} SVPktGeometry;

#ifdef __cplusplus
static_assert(sizeof(SVPktGeometry) == 88, "the geometry packet is 88 bytes");
static_assert(offsetof(SVPktGeometry, segment) == 8, "segment at 8");
static_assert(offsetof(SVPktGeometry, vertices) == 16, "vertices at 16");
static_assert(offsetof(SVPktGeometry, weights) == 40, "weights at 40");
static_assert(offsetof(SVPktGeometry, sideFlag) == 52, "backFacing at 52");
static_assert(offsetof(SVPktGeometry, coarseTwinHit) == 56, "coarseTwinHit at 56");
static_assert(offsetof(SVPktGeometry, surfaceVector) == 15 * 4, "surface vector is float 15");
static_assert(offsetof(SVPktGeometry, segmentVector) == 18 * 4, "segment vector is float 18");
#else
_Static_assert(sizeof(SVPktGeometry) == 88, "the geometry packet is 88 bytes");
#endif

#endif
