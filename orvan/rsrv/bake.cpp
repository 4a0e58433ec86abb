/*
** Bake jobs: job kind 4 bakes the shading of the bake item into its UV
** space and saves the result like a rendered frame; job kind 5 bakes into
** the image of a texture layer (a normal, displacement or vector
** displacement map among them).  Both render one frame through BakeFrame;
** the borders of the baked outputs are then grown into the empty texels
** round the UV islands.
**
** Everything here runs on the job's thread; the bake state below is the
** running job's.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/opalfile.h>

#include <brevik/guid.h>
#include <brevik/sysinfo.h>
#include <brevik/umath.h>
#include <brevik/units.h>
#include <talmor/ikxitem.h>
#include <talmor/raytrace.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include <brevik/xtra.h>
#include <talmor/mbin.h>
#include <talmor/shade.h>
#include <talmor/svec.h>

#include "orvan/bucket.h"
#include "orvan/rdriver.h"
#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"
#include "session/netstubs.h"

/* The bake state of the running job. */
static struct {
  // BorderExpand reads this after the render, so VectorDisplacementBake_Start clears it only once
  // BakeFrame has returned, and clears it on failure too, so that a later scene bake does not
  // inherit it.
  int32_t normalMap;    /* kind 5: the bake effect is a normal-map effect */
  int32_t tangentBasis; /* kind 5, normal-map bake: the tangent basis of the layer's locator */
} gBake;

// Both signatures take the buffer itself as first argument, since the calls go through numbered
// slots of its method table and not through a C++ class.
typedef float *(*PixelFn)(XObject, int32_t, int32_t);
typedef int32_t (*IsVectorFn)(XObject);

// The pointer leads to the texel's first float inside the buffer, so a write through it changes
// the buffer. Channels tells how many floats may be used there.
static inline float *Pixel(XObject buffer, int32_t x, int32_t y) {
  return XCOM_METHOD(buffer, RENDERBUFFER_SLOT_PIXEL, PixelFn)(buffer, x, y);
}

static inline int32_t Channels(XObject buffer) {
  return XCOM_METHOD(buffer, RENDERBUFFER_SLOT_ISVECTOR, IsVectorFn)(buffer) ? 3 : 1;
}

void BakeSetNormalMapForTest(int32_t on) { gBake.normalMap = on; }

/* ---- Border expansion -------------------------------------------------------------------------- */

#define BAKE_COVERED 0.99951171875f /* 1 - 1/2048: an alpha from here on covers its texel */

// Grows the filled texels of buffer outwards, one ring per generation, with alphaBuffer telling
// which texels start as filled. The dimensions come from the current settings, not from the
// buffers, so both must hold at least that many texels. A size of 3 runs generations 1 and 2 and
// so grows two rings; a size of 1 grows none but still empties the partly covered texels. The two
// buffers may be the same one.
void BorderExpand(XObject buffer, XObject alphaBuffer, int32_t size) {
  const RenderSettings *s = gRSrv.settings;
  if (!buffer || !alphaBuffer || !s || s->width < 1 || s->height < 1)
    return;
  const int32_t W = s->width, H = s->height, n = Channels(buffer);
  const size_t count = (size_t)W * (size_t)H;
  // A failure further down comes back here with a true result and is passed on to the caller's
  // checkpoint.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // One byte per texel: 0 is empty, 1 is covered by the render, and i + 1 is a texel filled in
  // generation i.
  uint8_t *state = (uint8_t *)StdAlloc(count);
  // The arm is the only release of state in this function, so it has to come right after the
  // allocation.
  CkptArm2PS(1, StdFreeArm, state, count);
  /* Generation 0: covered texels are filled, partly covered ones emptied. */
  size_t empty = 0;
  for (int32_t y = 0; y < H && !RenderAborted(); y++) {
    RenderStubVoidA();
    for (int32_t x = 0; x < W; x++) {
      // The alpha is copied before anything is written, because buffer and alphaBuffer may be the
      // same and the zeroing below would then change it.
      const float a = Pixel(alphaBuffer, x, y)[0];
      // An alpha of 0.9996 counts as covered, while 0.999 does not: that texel is emptied and
      // refilled from its neighbours.
      if (a >= BAKE_COVERED) {
        state[(size_t)y * W + x] = 1;
        continue;
      }
      empty++;
      // A partly covered texel holds a colour mixed with the background, which would otherwise
      // stay as a seam if the growth does not reach it. Texels of alpha 0 keep what they held
      // until the growth overwrites them.
      if (a > 0.0f) {
        float *p = Pixel(buffer, x, y);
        for (int32_t k = 0; k < n; k++)
          p[k] = 0.0f;
      }
    }
  }
  static const int32_t kStep[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
  // The limit of 255 keeps i + 1 within the byte of state. Growth also stops as soon as no empty
  // texel is left, so a large size costs nothing on a full map.
  for (int32_t i = 1; i < size && i < 255 && empty > 0 && !RenderAborted(); i++) {
    for (int32_t y = 0; y < H && !RenderAborted(); y++) {
      RenderStubVoidA();
      for (int32_t x = 0; x < W; x++) {
        // Only the texels of the previous generation spread. Those filled in this pass carry i + 1
        // and wait for the next one, so that a ring stays one texel wide whatever the scan order.
        if (state[(size_t)y * W + x] != i)
          continue;
        const float *c = Pixel(buffer, x, y);
        for (const auto &d : kStep) {
          const int32_t nx = x + d[0], ny = y + d[1];
          // A filled neighbour is left alone, so where two islands meet the first texel in scan
          // order to reach the gap decides its value.
          if (nx < 0 || nx >= W || ny < 0 || ny >= H || state[(size_t)ny * W + nx] != 0)
            continue;
          // The texel on the far side of the centre gives the slope along the step, which the new
          // texel continues.
          const int32_t ox = x - d[0], oy = y - d[1];
          float *q = Pixel(buffer, nx, ny);
          if (ox >= 0 && ox < W && oy >= 0 && oy < H && state[(size_t)oy * W + ox] > 0) {
            const float *o = Pixel(buffer, ox, oy);
            // The first ring continues the full slope and later rings half of it, so the change
            // dies away. With o = 0.2 and c = 0.4 the first ring gets 0.6, the second 0.6 + 0.2 *
            // 0.5 = 0.7 and the third 0.75.
            const float f = i > 1 ? 0.5f : 1.0f;
            for (int32_t k = 0; k < n; k++)
              q[k] = c[k] + (c[k] - o[k]) * f;
          } else {
            // No filled texel lies opposite, as with an island one texel wide or a centre at the
            // frame's edge, so there is no slope and the value is copied.
            for (int32_t k = 0; k < n; k++)
              q[k] = c[k];
          }
          state[(size_t)ny * W + nx] = (uint8_t)(i + 1);
          empty--;
        }
      }
    }
  }
  /* A normal map has no texel of length 0: an empty one points straight out. */
  if (gBake.normalMap && buffer != alphaBuffer && n == 3 && !RenderAborted())
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++) {
        // This runs after the growth, so it reaches just the texels that are still exactly zero in
        // all three components. The values are the packed form of the vector (0, 0, 1): 0.5 stands
        // for 0.
        float *p = Pixel(buffer, x, y);
        if (p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f)
          p[0] = 0.5f, p[1] = 0.5f, p[2] = 1.0f;
      }
  CkptEnd();
}

/* ---- Alpha outputs ----------------------------------------------------------------------------- */

int32_t FindAlphaOutput(const RenderSettings *s, int32_t matchAntialias, int32_t antialias, int32_t exact) {
  // Returns the index of an output of type 1, or -1. Without matchAntialias the first one wins.
  // With it, one of the same antialiasing kind is looked for, and exact decides whether another
  // kind may stand in. If the only alpha is antialiased and sits at index 2, a request for a plain
  // one gives -1 with exact and 2 without.
  if (!s)
    return -1;
  int32_t candidate = -1;
  for (int32_t i = 0; i < s->outputCount; i++) {
    if (s->outputs[i].type != 1)
      continue;
    if (!matchAntialias)
      return i;
    // Overwritten on each alpha passed, so the fallback is the last one in the list, not the
    // first.
    candidate = i;
    if ((s->outputs[i].antialias != 0) == (antialias != 0))
      return i;
  }
  return exact ? -1 : candidate;
}

/* ---- Writing the target image ------------------------------------------------------------------ */

/* The baked colour and alpha of texel (x, y), dithered for an image of integer pixels. */
static void BakedTexel(XObject value, XObject alpha, int32_t dither, int32_t x, int32_t y, float out[4]) {
  // One random shift, scaled by 1/255, serves all the components of the texel, so a grey stays
  // grey. It breaks up the bands that rounding to 8 bits would leave in smooth gradients.
  const float d = dither ? (FRandom() - 0.5f) * 0.003921568859368563f : 0.0f;
  const float *v = Pixel(value, x, y);
  // A one-channel buffer is spread over red, green and blue, so the writers below can treat each
  // bake as RGBA.
  if (Channels(value) == 3)
    out[0] = v[0] + d, out[1] = v[1] + d, out[2] = v[2] + d;
  else
    out[0] = out[1] = out[2] = v[0] + d;
  // Without an alpha buffer the texel is fully opaque and gets no shift.
  out[3] = alpha ? Pixel(alpha, x, y)[0] + d : 1.0f;
}

/* The texels both the frame and the image hold. */
static void BakeArea(Image image, int32_t *W, int32_t *H) {
  // Takes the smaller extent on each axis: a frame 1024 wide and an image 512 wide give 512.
  // Without settings both are 0 and the loops of the callers write nothing.
  const RenderSettings *s = gRSrv.settings;
  *W = s ? s->width : 0, *H = s ? s->height : 0;
  if (ImageWidth(image) < *W)
    *W = ImageWidth(image);
  if (ImageHeight(image) < *H)
    *H = ImageHeight(image);
}

// Writes the whole baked RGBA over the image, texel by texel. Texels outside the common area are
// left as they are.
void WriteBakeImage(XObject value, XObject alpha, Image image, XObject writable) {
  if (!value || !image || !writable)
    return;
  int32_t W, H;
  BakeArea(image, &W, &H);
  // Bit 0x8 of the format turns the dithering off; it marks the formats whose pixels need no
  // rounding to integers.
  const int32_t dither = !(ImageGetFormat(image) & 0x8);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      float px[4];
      BakedTexel(value, alpha, dither, x, y, px);
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px);
    }
}

/* The component a channel selector names (2 red ... 5 alpha), or -1. */
static inline int32_t Component(int32_t selector) { return selector >= 2 && selector <= 5 ? selector - 2 : -1; }

// Like WriteBakeImage, but source first picks what is taken from the bake, and destination then
// what is replaced in the image. With source 2 and destination 5 the baked red goes into the
// image's alpha and the image's colour stays.
void WriteBakeImageChannels(XObject value, XObject alpha, Image image, XObject writable, int32_t source,
                            int32_t destination) {
  if (!value || !image || !writable)
    return;
  int32_t W, H;
  BakeArea(image, &W, &H);
  const int32_t dither = !(ImageGetFormat(image) & 0x8);
  const int32_t from = Component(source), to = Component(destination);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      float px[4];
      BakedTexel(value, alpha, dither, x, y, px);
      // Selector 0 keeps the texel whole. A selector that names a component copies it into all
      // four, so any destination finds it: source 3 turns (0.1, 0.2, 0.3, 1) into 0.2 throughout.
      // One that names none, such as 1, keeps the colour and makes it opaque.
      if (source != 0) {
        if (from < 0)
          px[3] = 1.0f;
        else
          px[0] = px[1] = px[2] = px[3] = px[from];
      }
      if (destination != 0) {
        // The image's present pixel is the base, so that the components not selected survive the
        // write. The initial opaque black stands if the read stores nothing.
        float old[4] = {0, 0, 0, 1};
        ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, old);
        if (to < 0)
          old[0] = px[0], old[1] = px[1], old[2] = px[2];
        else
          old[to] = px[to];
        memcpy(px, old, sizeof px);
      }
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px);
    }
}

/* ---- The bake frame ---------------------------------------------------------------------------- */

static const RenderJobMethods *J(XObject job) { return (const RenderJobMethods *)(const void *)job->methods; }

// Slaves report no status, and a missing text becomes an empty one, so the result of a dictionary
// lookup can be passed on unchecked.
static void Status(XObject job, const char *key, const char *text) {
  if (job && !RenderSlaveMode())
    J(job)->SetStatus(job, key, text ? text : "");
}

/* An output of a bake's own: no item, neutral finishing, named by the dictionary text of key. */
static void NeutralOutput(RenderSettings *s, int32_t type, int32_t components, int32_t antialias,
                          const char *identity, const char *key) {
  // The output is written straight to the next entry without a check against RENDER_MAX_OUTPUTS;
  // the caller must make sure there is room.
  RenderOutput *o = &s->outputs[s->outputCount];
  RenderOutputInit(o);
  o->type = type;
  o->components = components;
  o->antialias = antialias;
  o->unfiltered = antialias == 0;
  // The outputs' channels lie one after another. In a layer bake the colour starts at 0 with 3
  // components, the alpha at 3 with 1, and the total ends at 4.
  o->firstChannel = s->outputChannels;
  const char *name = key ? MessageDictLookup("frame.material", key) : NULL;
  snprintf(o->name, sizeof o->name, "%s", name ? name : "");
  RenderOutputProcess *p = &o->process;
  snprintf(p->identity, sizeof p->identity, "%s", identity ? identity : "");
  // With these values the finishing leaves the baked numbers unchanged: exposure, gamma, gain and
  // saturation are 1, black levels 0, and bloom and vignette off.
  p->exposure = 1.0f;
  p->inputBlack = 0.0f, p->inputGray = p->invInputGray = 1.0f, p->white = 1.0f;
  p->hueOffset = 0.0f, p->saturation = 1.0f, p->colorization = 0.0f;
  p->targetColor[0] = p->targetColor[1] = p->targetColor[2] = 1.0f;
  p->outputBlack = 0.0f, p->outputWhite = 1.0f;
  p->gamma = p->invGamma = 1.0f;
  p->bloom = 0, p->bloomThreshold = 1.0f, p->bloomRadius = 0.02f;
  p->vignette = 0.0f;
  p->alphaBuffer = -1;
  o->clampValue = 0.0f;
  s->outputCount++;
  s->outputChannels += components;
}

/* The temporary alpha outputs a bake with borders needs: no-AA first, then AA. */
static void AddTemporaryAlphas(RenderSettings *s) {
  // First notes which antialiasing kinds the outputs other than alpha use, as each kind has to
  // grow from an alpha whose edges were sampled the same way.
  int32_t noAA = 0, aa = 0;
  for (int32_t i = 0; i < s->outputCount; i++) {
    if (s->outputs[i].type == 1)
      continue;
    if (s->outputs[i].antialias == 0)
      noAA = 1;
    else
      aa = 1;
  }
  // The exact search ignores an alpha of the other kind, so a temporary one is added even if such
  // an alpha exists. A bake of one antialiased colour with no alpha gets just the AA output.
  noAA = noAA && FindAlphaOutput(s, 1, 0, 1) < 0;
  aa = aa && FindAlphaOutput(s, 1, 1, 1) < 0;
  if (noAA && s->outputCount < RENDER_MAX_OUTPUTS)
    NeutralOutput(s, 1, 1, 0, "tempAlphaOutputNoAA", "shade.alpha");
  if (aa && s->outputCount < RENDER_MAX_OUTPUTS)
    NeutralOutput(s, 1, 1, 1, "tempAlphaOutputAA", "shade.alpha");
}

/* The borders of the baked outputs grown from their alpha outputs. */
static void ExpandBorders(XObject job, const RenderSettings *s, int32_t size) {
  // The search is not exact here, so either kind falls back on the other's alpha. That covers a
  // layer bake, which has a single antialiased one, and a list too full for the temporaries.
  const int32_t K = FindAlphaOutput(s, 1, 0, 0), L = FindAlphaOutput(s, 1, 1, 0);
  if (K < 0 && L < 0)
    return;
  Status(job, "expandingBorders", "Expanding borders...");
  for (int32_t j = 0; j < s->outputCount; j++) {
    // The outputs grow first and the two alphas are skipped, because growing an alpha marks the
    // new border texels as covered. An output done after that would take its empty border for
    // baked texels.
    const int32_t a = s->outputs[j].antialias == 0 ? K : L;
    if (a >= 0 && a != j && gRSrv.outputBuffers[j] && gRSrv.outputBuffers[a])
      BorderExpand(gRSrv.outputBuffers[j], gRSrv.outputBuffers[a], size);
  }
  // Now that nothing else depends on them, the alphas grow from themselves. K and L can be the
  // same output, which must grow only once.
  if (K >= 0 && gRSrv.outputBuffers[K])
    BorderExpand(gRSrv.outputBuffers[K], gRSrv.outputBuffers[K], size);
  if (L >= 0 && L != K && gRSrv.outputBuffers[L])
    BorderExpand(gRSrv.outputBuffers[L], gRSrv.outputBuffers[L], size);
}

typedef struct BakeFrameState {
  RenderSettings *fresh; /* the new settings until they become the job's */
  // gRSrv.current points to this record while the frame runs. It lives on BakeFrame's stack, so
  // the pointer has to be cleared before that function is left.
  PendingFrame record;
} BakeFrameState;

// Cleanup armed by BakeFrame. A fresh that is not null still owns its outputs; once the settings
// have been copied into the job's, it is null and nothing is freed here.
static void BakeFrameEnd(void *data) {
  BakeFrameState *b = (BakeFrameState *)data;
  if (b->fresh) {
    RenderFreeOutputs(b->fresh);
    FreeHeap(b->fresh, sizeof(RenderSettings));
    b->fresh = NULL;
  }
  if (gRSrv.current == &b->record)
    gRSrv.current = NULL;
  gRSrv.rendering = 0;
}

/*
** One bake frame (kind 4 with width -1, kind 5 with the image's size):
** settings, frame buffer and caches, one pass over the bake surfaces,
** border expansion and (kind 4) the saved outputs.  A failure aborts the
** render and keeps its code as the job's.
*/
static void BakeFrame(XObject job, TxCon *txcon, int32_t frame, int32_t width, int32_t height, double distance,
                      int32_t tile) {
  BakeFrameState state = {NULL, {frame, RSRV_EYE_MONO, 1, NULL}};
  const int32_t slave = RenderSlaveMode();
  // Failures end here and are not passed on: the callers carry on after BakeFrame and have to ask
  // RenderAborted() before they use the buffers, as both do.
  if (CKPT_BEGIN()) {
    const KxResult code = CkptLatchCode();
    RenderAbort(1);
    gRSrv.abortCode = code;
    if (job && !slave)
      J(job)->NotifyAbort(job);
    return;
  }
  // Armed while fresh is still null, so a failure before the allocation has nothing to free.
  CkptArm1(1, BakeFrameEnd, &state);
  gRSrv.rendering = 1;
  gRSrv.frameFinished = 0;
  gRSrv.frameFailure = 0;
  gRSrv.current = &state.record;
  const double time = FrameToTime((double)frame);
  if (txcon)
    TxConSetFrame(txcon, time);
  state.fresh = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  RenderSettings *fs = state.fresh;
  if (txcon)
    RenderGetFrameSettings(txcon, fs, time);
  /* The file names of the saved outputs follow the render item's pattern, as a frame's do. */
  fs->outputPattern = RenderGetOutputPattern(gRSrv.renderItem, txcon ? TxConGetEval(txcon) : NULL);
  fs->frame = fs->firstFrame = frame;
  // The width alone tells the two bakes apart from here on: type 5 is the scene bake, which keeps
  // the settings' own size and outputs, type 6 the layer bake.
  fs->renderType = width == -1 ? 5 : 6;
  if (fs->renderType == 5 && fs->outputCount < 1)
    CkptRecover(RDRVe_NOOUTPUT);
  RenderViewGammaSet(fs);
  fs->bakeDistance = (float)distance;
  if (width != -1) {
    fs->width = width;
    // The region is inclusive at both ends: a width of 512 gives 0 to 511.
    fs->region[0] = 0, fs->region[1] = width - 1;
  }
  if (height != -1) {
    fs->height = height;
    fs->region[2] = 0, fs->region[3] = height - 1;
  }
  if (width > 0 && height > 0)
    fs->invWidth = 1.0f / (float)width, fs->invHeight = 1.0f / (float)height;
  if (fs->renderType == 6 && gBake.normalMap)
    fs->tangentBasisType = gBake.tangentBasis;
  // Tiles are numbered in UDIM fashion, ten to a row from 1001. Tile 1012 gives t = 11 and so U
  // from 1 to 2 and V from 1 to 2. Any other number, such as the -1 of a scene bake, leaves the UV
  // range of the settings.
  if (fs->renderType == 6 && tile >= 1001 && tile <= 9999) {
    const int32_t t = tile - 1001;
    fs->bakeU0 = (float)(t % 10), fs->bakeV0 = (float)(t / 10);
    fs->bakeU1 = fs->bakeU0 + 1.0f, fs->bakeV1 = fs->bakeV0 + 1.0f;
  }
  if (NetRegionFromFile())
    fs->renderFlags |= RENDERf_BKT_WRITE;
  else
    fs->renderFlags &= ~RENDERf_BKT_WRITE;
  fs->renderFlags &= ~RENDERf_BKT_SKIP;
  if (fs->renderType == 6) {
    // The render item's outputs are dropped for a fixed pair, colour at index 0 and alpha at index
    // 1. VectorDisplacementBake_Start reads the output buffers by these two indices, so their
    // order must stay.
    RenderFreeOutputs(fs);
    fs->outputCount = 0, fs->outputChannels = 0;
    const char *effect = NULL;
    if (job)
      J(job)->GetBakeEffect(job, &effect);
    NeutralOutput(fs, 0, 3, 1, "", effect);
    NeutralOutput(fs, 1, 1, 1, "", "shade.alpha");
    /* The two outputs need shading and alpha, no lighting or irradiance outputs; mono. */
    fs->renderFlags |= RENDERf_NEED_SHADE | RENDERf_NEED_ALPHA;
    fs->renderFlags &= ~(RENDERf_NEED_LIGHTING | RENDERf_NEED_IC | RENDERf_STEREO_LEFT | RENDERf_STEREO_RIGHT);
    fs->stereoActive = 0;
  }
  // The temporaries must be in the list before the settings are copied and the frame buffer is
  // created from them, or they would have no buffers to grow from. A layer bake already has its
  // alpha.
  const int32_t border = RenderBakeBorderSize();
  if (fs->renderType == 5 && border > 0)
    AddTemporaryAlphas(fs);

  /* The new settings become the job's, with fresh worker states and frame buffer. */
  RenderBucketStatesFree();
  if (gRSrv.frameBuffer) {
    XFrameBufferDestroy(gRSrv.frameBuffer);
    gRSrv.frameBuffer = NULL;
    // The pointers go with the frame buffer, so that later tests of outputBuffers cannot find one
    // of the previous job.
    memset(gRSrv.outputBuffers, 0, sizeof gRSrv.outputBuffers);
  }
  if (!gRSrv.settings)
    gRSrv.settings = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  RenderSettings *s = gRSrv.settings;
  // What the old settings own is released before the copy overwrites the pointers to it.
  RenderSettingsFreeState(s);
  RenderFreeOutputs(s);
  RenderSettingsDestroyMIPmaps(s);
  // A plain memory copy: s now owns the lists that fs points to, which is why only the block of fs
  // is freed below and not its outputs.
  memcpy(s, fs, sizeof *s);
  // The work areas must start empty in the job's settings, before the bucket states are created
  // from them.
  memset(&s->bucketWork, 0, sizeof s->bucketWork);
  memset(&s->imageWork, 0, sizeof s->imageWork);
  memset(&s->imageBytes, 0, sizeof s->imageBytes);
  FreeHeap(fs, sizeof *fs); /* the outputs' lists moved with the copy */
  // Without this BakeFrameEnd would free the outputs a second time, now that they belong to the
  // job's settings.
  state.fresh = NULL;
  RenderBucketStatesCreate(s);

  if (job && !slave) {
    const KxResult rc = RSrv_RefreshProgressImageMetrics();
    RenderViewGammaSet(s);
    // Without a usable progress image the size is set to 0 by 0, and a slave gets the same.
    if (rc == RDRV_NOPROGRESS || gRSrv.pendingWidth <= 0 || gRSrv.pendingHeight <= 0 || KX_FAILED(rc))
      gRSrv.progressWidth = gRSrv.progressHeight = 0;
  } else if (slave) {
    gRSrv.progressWidth = gRSrv.progressHeight = 0;
  }
  // Slaves use the fixed slot 9999. A master asks the job and falls back to slot 0 on failure or a
  // negative index; BakeScene_Start picks its bucket folder by the same rule, and the two must
  // agree.
  int32_t index = 9999;
  if (!slave) {
    index = 0;
    if (job && (KX_FAILED(J(job)->GetFrameStoreIndex(job, &index)) || index < 0))
      index = 0;
  }
  gRSrv.storeIndex = index;
  gRSrv.activePass = 0;
  FrameBufferCreate(job, s, index, 0, 0, index, 0, &gRSrv.frameBuffer);
  XFrameBufferRenderBegin(gRSrv.frameBuffer, s);
  RenderSettings *fbs = XFrameBufferRenderSettings(gRSrv.frameBuffer);
  // Outputs that come from an item take its identity string. Those made by NeutralOutput have no
  // item and keep the one they were given.
  for (int32_t i = 0; fbs && i < fbs->outputCount && i < RENDER_MAX_OUTPUTS; i++) {
    RenderOutputProcess *p = &fbs->outputs[i].process;
    if (fbs->outputs[i].item)
      snprintf(p->identity, sizeof p->identity, "%s", CineItemIdentString((CineItem *)fbs->outputs[i].item));
  }

  RenderSettingsInitWeights(s);
  FrameBufferClear(s, 1);
  // A bake is one pass at one time sample, hence the single zero offset pair given to the context
  // below.
  s->passCount = 1;
  const double offsets[2] = {0.0, 0.0};
  if (txcon) {
    TxConSetMultiples(txcon, 1, offsets);
    TxConSetFrame(txcon, time);
  }
  const int32_t now = MSRuntime();
  gRSrv.frameStart = gRSrv.frameStamp = gRSrv.passStart = gRSrv.passStamp = gRSrv.sampleStart = now;
  // Bit 2 marks the frame's stamps as set and bit 1 the job's. The start functions clear both, so
  // the job's start is taken from its first frame only.
  gRSrv.stampsSet |= 2;
  if (!(gRSrv.stampsSet & 1)) {
    gRSrv.jobStart = gRSrv.jobStamp = now;
    gRSrv.stampsSet |= 1;
  }

  Status(job, "initTableau", MessageDictLookup("render.view", "InitTab"));
  Tableau *tableau = txcon ? TxConUpdate(txcon, 0) : NULL;
  if (tableau)
    RenderGetTimeSettings(tableau, s);
  gRSrv.currentSample = s->framePass = 0;
  if (!RenderAborted()) {
    // The sample is prepared first, because the bake surfaces are then taken from the geometry
    // cache.
    PrepareSample(job, txcon, s, tableau);
    GeoCacheGetBakeSurfaces(gRSrv.geoCache);
  }
  if (!RenderAborted()) {
    if (NetRegionFromFile()) {
      RenderFramePassSlave(s);
    } else {
      if (job) {
        J(job)->FrameBegin(job, frame, s->width, s->height);
        J(job)->PassBegin(job, frame, 0, NULL, 0);
      }
      RenderFramePass(job, s);
      if (job) {
        RenderPassEndReport(job, frame);
        RenderFrame_CallJobProgressFrameEnd(job, frame);
      }
    }
  }
  // A cache that walks over frames is kept and only its passes are reset; otherwise the next frame
  // has to rebuild the irradiance. Photons are rebuilt in either case.
  if (gRSrv.irrCache && s->irrWalk)
    IrrCacheResetPasses(gRSrv.irrCache);
  else
    gRSrv.irradianceRebuild = 1;
  gRSrv.photonRebuild = 1;
  // An abort with a recorded failure is raised to the checkpoint above, so its code becomes the
  // job's. An abort without one runs on to the end, where each remaining step tests
  // RenderAborted().
  if (RenderAborted() && gRSrv.frameFailure)
    CkptRecover(gRSrv.frameFailure);
  // The borders grow before the outputs are saved below and before a layer bake writes its image,
  // so both receive them.
  if (!RenderAborted() && !NetRegionFromFile() && border > 0)
    ExpandBorders(job, s, border);
  gRSrv.rendering = 0;
  gRSrv.frameFinished = 1;
  if (!RenderAborted()) {
    if ((s->irrFileMode & 2) && s->irrSaveName && *s->irrSaveName && gRSrv.irrCache) {
      Status(job, "savingIrradianceCache", MessageDictLookup("render.view", "SaveIrrad"));
      IrrCacheSave(gRSrv.irrCache, s->irrSaveName);
    }
    // The result of a layer bake goes into the texture's image instead, once this function has
    // returned.
    if (gRSrv.jobKind != 5)
      RenderSaveOutputs(job);
  }
  CkptEnd();
}

/* ---- The jobs ---------------------------------------------------------------------------------- */

/* The bake item of the job (its item interface), or null. */
CineItem *BakeItemFromJob(XObject job) {
  XObject object = NULL;
  if (!job || KX_FAILED(J(job)->GetBakeItem(job, &object)) || !object)
    return NULL;
  CineItem *item = NULL;
  const GUID *iid = GUIDLookup(IKXITEM_IID_TEXT);
  XObject ikx = iid ? XObjectQuery(object, iid) : NULL;
  if (ikx)
    item = (CineItem *)XObjectCastTrans(ikx);
  XObjectRelease(ikx);
  XObjectRelease(object);
  return item;
}

/*
** The surfaces a bake renders: the bake item's target surfaces for a bake
** item, the item itself for any other item, every mesh without one.
*/
static void AddBakeSurfaces(TxCon *txcon, Cinema *scene, CineItem *bake) {
  const int32_t mesh = CineLookupType("mesh");
  const int32_t n = mesh > 0 ? CineItemCount(scene, mesh) : 0;
  const int32_t bakeType = CineLookupType("bakeItemRO"), textureType = CineLookupType("bakeItemTexture");
  // A type that is not known gives no positive number and is left out of the test, so the item
  // then counts as an ordinary one.
  const int32_t isBake = bake && ((bakeType > 0 && CineItemTestType(bake, bakeType)) ||
                                  (textureType > 0 && CineItemTestType(bake, textureType)));
  if (bake && !isBake) {
    TxConAddBakeSurfaceItem(txcon, bake);
    return;
  }
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, mesh, i);
    if (item && (!bake || BakeTestSurfaceItem(bake, item)))
      TxConAddBakeSurfaceItem(txcon, item);
  }
}

/* The bake's texture context for the job's scene and action; its shade
   filter gets the job's per-item extra data. */
static TxCon *BakeContext(XObject job, const char *uvMap, const char *cageMap, CineItem *bake, Xtra *extra) {
  // The context of an earlier job goes first. The new one is stored in gRSrv before anything else
  // can fail, so it is not lost if a later call throws.
  if (gRSrv.txcon) {
    TxConDestroy(gRSrv.txcon);
    gRSrv.txcon = NULL;
  }
  TxCon *txcon = TxConCreate(gRSrv.renderItem, gRSrv.action);
  gRSrv.txcon = txcon;
  if (!txcon)
    CkptRecover(KXe_OUTOFMEMORY);
  TxConSetBakeVMap(txcon, uvMap);
  if (cageMap && *cageMap)
    TxConSetBakeCageVMap(txcon, cageMap);
  TxConSetBakeItem(txcon, bake);
  AddBakeSurfaces(txcon, CineItemContext(gRSrv.renderItem), bake);
  TxConSetShadeFilter(txcon, NULL, RenderShadeFilter, extra);
  TxConSetItemFilter(txcon, RenderItemFilter, job);
  return txcon;
}

/* The job's start: fresh statistics, live settings and, on a master, the job told. */
static void BeginBake(XObject job) {
  RenderStatsReset();
  RenderSaveJobBegin();
  // The failure paths of both start functions set this back to 0, as they do not reach BakeJobEnd.
  gRSrv.running = 1;
  if (!RenderSlaveMode()) {
    J(job)->RenderBegin(job, gRSrv.stats);
    RenderProgressSendEvent(1, 0);
  }
}

/* The job's end: its state released as a scene job's. */
static void BakeJobEnd(XObject job) {
  RenderJobFinish(job);
  RenderCleanup(job);
  XObjectRelease(gRSrv.progressAttrs);
  // Cleared after the release, so that the reference is not dropped twice.
  gRSrv.progressAttrs = NULL;
}

// Runs a whole scene bake. It returns 1 if the job cannot be read or a step outside the frame
// fails, and 0 otherwise, even after an aborted frame, because BakeFrame keeps its failures to
// itself and leaves them in abortCode.
int32_t BakeScene_Start(XObject job) {
  RSrv_Trace("BakeScene_Start enter\n");
  gRSrv.abortCode = RSRV_ABORTED;
  const char *uvMap = NULL, *cageMap = NULL;
  double distance = 0.0, time = 0.0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  RenderJobReadScene(job);
  // The UV map and the distance are required; the cage map is optional and becomes null if the job
  // has none.
  if (KX_FAILED(J(job)->GetBakeUVMap(job, &uvMap)) || !uvMap || KX_FAILED(J(job)->GetBakeDistance(job, &distance)))
    CkptThrow(RSRVe_FAILED);
  if (KX_FAILED(J(job)->GetBakeCageUVMap(job, &cageMap)))
    cageMap = NULL;
  time = RenderJobTime(job);
  CkptEnd();
  CineItem *bake = BakeItemFromJob(job);
  // Seconds to the nearest whole frame: 2.0 s at 24 frames per second is frame 48.
  const int32_t frame = Dnint(TimeGlobalFPS() * time);

  // Volatile, because the handler below reads a value that is assigned after the checkpoint was
  // set.
  Xtra *volatile extra = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    gRSrv.running = 0;
    if (extra)
      XtraFree(extra);
    return 1;
  }
  gRSrv.frameBufferDirty = 1;
  gRSrv.photonRebuild = gRSrv.irradianceRebuild = 1;
  gRSrv.stampsSet = 0;
  gRSrv.jobKind = 4;
  BeginBake(job);
  /* Nested bucket files: the stored-frame index's bucket folder afresh.  A
     folder that cannot be made aborts the bake (the abort stays set). */
  int32_t folderFailed = 0;
  if (RenderWithNestedBucketFilesIsEnabled()) {
    int32_t index = 9999;
    if (!RenderSlaveMode() && (KX_FAILED(J(job)->GetFrameStoreIndex(job, &index)) || index < 0))
      index = 0;
    char folder[RENDER_BUCKET_DIR_BYTES];
    RenderBucketDirBySlot(index, folder);
    const int32_t cleared = FileTestType(folder) != 2 || DirDelete(folder);
    FileMakeDir(folder);
    // Both tests are needed: if the old folder could not be deleted, it still exists and would
    // pass the second one with its stale bucket files inside.
    if (!cleared || FileTestType(folder) != 2) {
      if (CmdSysIsGlobalInteractionOK())
        CompStandardMessageCompose("@render@@17@", 0, RSRVe_FAILED, "render");
      RenderWriteFailed(RDRVe_NOTAVAILABLE, "the bucket folder \"%s\" could not be made afresh", folder);
      RenderAbort(1);
      folderFailed = 1;
    }
  }
  extra = CineItemAllocXtra(CineItemContext(gRSrv.renderItem), 0);
  TxCon *txcon = BakeContext(job, uvMap, cageMap, bake, extra);
  Status(job, "", "");
  // RenderAbort(0) would wipe out the abort set for the folder. BakeFrame is still called then,
  // and its own tests skip the passes and the saving while the cleanup stays the same.
  if (!folderFailed) {
    RenderAbort(0);
    PreviewAbort(0);
  }
  BakeFrame(job, txcon, frame, -1, -1, distance, -1);
  if (!RenderSlaveMode() && gRSrv.frameBuffer && !RenderAborted()) {
    RenderSettings *own = XFrameBufferRenderSettings(gRSrv.frameBuffer);
    // The frame buffer's own settings are preferred to the job's, and the store uses the slot that
    // BakeFrame chose.
    FrameStore(job, gRSrv.frameBuffer, own ? own : gRSrv.settings, gRSrv.storeIndex, 0, gRSrv.storeIndex, 1, 1);
  }
  XtraFree(extra);
  // Cleared so that the handler does not free it again if a later step throws.
  extra = NULL;
  BakeJobEnd(job);
  CkptEnd();
  RSrv_Trace("BakeScene_Start exit\n");
  return 0;
}

/* ---- The layer bake ---------------------------------------------------------------------------- */

/* The target layer of a layer bake and its place, for the shader marks. */
static struct {
  CineItem *layer;
  int32_t index;
  intptr_t after; /* the mark of the items met from here on */
  Xtra *slot;
} gLayer;

/* Queries an object of the job for an interface: the interface (one reference) or null; the object is released. */
static XObject QueryReleased(XObject object, const char *iidText) {
  // Either way the caller's reference to object is used up, so it must not be touched after the
  // call.
  const GUID *iid = object ? GUIDLookup(iidText) : NULL;
  XObject out = iid ? XObjectQuery(object, iid) : NULL;
  XObjectRelease(object);
  return out;
}

// Returns the layer without a reference. The index is left untouched if the job gives no layer
// object, so the caller should set it beforehand.
CineItem *BakeLayerFromJob(XObject job, int32_t *index) {
  XObject object = NULL;
  int32_t at = 0;
  if (!job || KX_FAILED(J(job)->GetBakeLayer(job, &object, &at)) || !object)
    return NULL;
  XObject ikx = QueryReleased(object, IKXITEM_IID_TEXT);
  CineItem *item = ikx ? (CineItem *)XObjectCastTrans(ikx) : NULL;
  XObjectRelease(ikx);
  if (index)
    *index = at;
  return item;
}

// Unlike the items, the image comes with one reference, which VectorDisplacementBake_Start drops
// on each of its ways out.
Image BakeImageFromJob(XObject job) {
  XObject object = NULL;
  if (!job || KX_FAILED(J(job)->GetBakeImage(job, &object)) || !object)
    return NULL;
  return (Image)QueryReleased(object, IMAGE_IID_TEXT);
}

static void SetMark(CineItem *item, intptr_t mark) {
  intptr_t *value = (intptr_t *)XtraGetAlloc(gLayer.slot, item);
  if (value)
    *value = mark;
}

// Walks the item tree depth first and marks the items that come after the target layer and share a
// bin with it. With A, L, B in that order, all sharing a bin, and L the layer, index 0 marks L and
// B, any other index B alone. The state in gLayer carries over between the recursive calls, so
// after must be 0 before the first.
void BakeShaderMark(CineItem *item, Xtra *slot) {
  gLayer.slot = slot;
  if (!item || !slot)
    return;
  if (gLayer.index == 0 && item == gLayer.layer)
    gLayer.after = 1;
  const int32_t shader = CineLookupType("defaultShader");
  const int32_t plain = shader > 0 && CineItemTestType(item, shader);
  // A default shader gets 0 wherever it stands.
  SetMark(item, !plain && gLayer.layer && ShadersHaveSharedBin(item, gLayer.layer) ? gLayer.after : 0);
  if (gLayer.index != 0 && item == gLayer.layer)
    gLayer.after = 1;
  const int32_t n = CineSubItemCountType(NULL, item, 12);
  for (int32_t i = 0; i < n; i++)
    BakeShaderMark(CineSubItemByIndexType(NULL, item, 12, i), slot);
}

// Adapter to the context's filter signature: data is the Xtra that BakeShaderMark filled, and
// BakeShadeFilter is given it for the item.
static int32_t LayerShade(void *data, CineItem *item) { return BakeShadeFilter(item, (Xtra *)data); }

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

// Runs a layer bake: reads the job, marks the shaders, renders the layer's effect at the image's
// size and writes the result into the image. Like BakeScene_Start it returns 0 after an aborted
// frame, but then leaves the image unwritten.
int32_t VectorDisplacementBake_Start(XObject job) {
  RSrv_Trace("VectorDisplacementBake_Start enter\n");
  gRSrv.abortCode = RSRV_ABORTED;
  const char *uvMap = NULL, *cageMap = NULL, *effect = NULL;
  double distance = 0.0, time = 0.0;
  int32_t source = 0, destination = 0, index = 0, tile = -1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  RenderJobReadScene(job);
  if (KX_FAILED(J(job)->GetBakeDistance(job, &distance)))
    CkptThrow(RSRVe_FAILED);
  time = RenderJobTime(job);
  if (KX_FAILED(J(job)->GetBakeUVMap(job, &uvMap)) || !uvMap || KX_FAILED(J(job)->GetBakeEffect(job, &effect)) ||
      !effect || KX_FAILED(J(job)->GetBakeDestChannel(job, &destination)) ||
      KX_FAILED(J(job)->GetBakeSourceChannel(job, &source)))
    CkptThrow(RSRVe_FAILED);
  if (KX_FAILED(J(job)->GetBakeCageUVMap(job, &cageMap)))
    cageMap = NULL;
  CkptEnd();
  const int32_t frame = Dnint(TimeGlobalFPS() * time);
  CineItem *bake = BakeItemFromJob(job);
  CineItem *layer = BakeLayerFromJob(job, &index);
  // The first checkpoint is closed and the second not yet open, so a plain return is enough here.
  // After the second one opens, each early return has to call CkptEnd first.
  if (!layer)
    return 1;

  Image volatile image = NULL;
  Xtra *volatile slot = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    // These flags outlast the job, so a failed bake must clear them as a finished one does.
    gBake.normalMap = 0;
    gRSrv.vdFlags = 0;
    gRSrv.running = 0;
    if (slot)
      XtraFree(slot);
    XObjectRelease((XObject)image);
    return 1;
  }
  image = BakeImageFromJob(job);
  if (!image || KX_FAILED(J(job)->GetBakeTile(job, &tile))) {
    XObjectRelease((XObject)image);
    image = NULL;
    CkptEnd();
    return 1;
  }
  gRSrv.frameBufferDirty = 1;
  gRSrv.photonRebuild = gRSrv.irradianceRebuild = 1;
  gRSrv.stampsSet = 0;
  const int32_t imageMap = CineLookupType("imageMap");
  const int32_t isImageMap = imageMap > 0 && CineItemTestType(layer, imageMap);
  // Baked displacement can be negative, so the layer's two channels are set to -1 and 1 in the
  // job's action. The count test keeps index 12 within the item's channels.
  if (distance != 0.0 && isImageMap && CineChannelCount(layer) > 12 &&
      (!strcmp(effect, "displace") || !strcmp(effect, "vectorDisplace"))) {
    CineActionSetConstant(gRSrv.action, layer, 11, -1.0);
    CineActionSetConstant(gRSrv.action, layer, 12, 1.0);
  }
  gBake.normalMap = IsKXsEffectNormal(effect) != 0;
  gBake.tangentBasis = 0;
  if (gBake.normalMap) {
    CineItem *locator = TLayerLocator(layer);
    if (locator && CineChannelCount(locator) > 65)
      gBake.tangentBasis = CineActionValueInt(gRSrv.action, locator, 65, time);
  }
  // Channels 15 to 17 become bits 0 to 2: if 15 and 17 are on and 16 is off, the value is 1 | 4 =
  // 5.
  gRSrv.vdFlags = 0;
  if (isImageMap && CineChannelCount(layer) > 17)
    for (int32_t k = 0; k < 3; k++)
      if (CineActionValueInt(gRSrv.action, layer, 15 + k, time))
        gRSrv.vdFlags |= 1 << k;
  gRSrv.jobKind = 5;
  // Each item's extra data has room for one intptr_t, the mark that SetMark stores.
  slot = CineItemAllocXtra(CineItemContext(gRSrv.renderItem), (int32_t)sizeof(intptr_t));
  TxCon *txcon = BakeContext(job, uvMap, cageMap, bake, slot);
  // Has to be set before BakeShaderMark, which compares items with the layer and starts from an
  // after of 0.
  gLayer.layer = layer, gLayer.index = index, gLayer.after = 0;
  MeshBinPreviewStateValidate(NULL, NULL);
  BakeShaderMark(gRSrv.renderItem, slot);
  // Replaces the general filter that BakeContext installed, now that the marks are in the slot.
  TxConSetShadeFilter(txcon, layer, LayerShade, slot);
  TxConSetShadeEffect(txcon, effect);
  BeginBake(job);
  RenderAbort(0);
  PreviewAbort(0);
  BakeFrame(job, txcon, frame, ImageWidth(image), ImageHeight(image), distance, tile);
  // Not earlier: BakeFrame uses the flag for the tangent basis and, through BorderExpand, for the
  // empty texels.
  gBake.normalMap = 0;
  gRSrv.vdFlags = 0;
  if (gRSrv.outputBuffers[0] && !RenderAborted()) {
    XObject writable = ImageToWritable(image);
    // The writable view is released through the arm, whether the writing succeeds or throws.
    CkptArm1(1, ReleaseArm, writable);
    /* A selector other than 0 (all channels) picks what the image takes, one naming no component too. */
    if (source != 0 || destination != 0)
      WriteBakeImageChannels(gRSrv.outputBuffers[0], gRSrv.outputBuffers[1], image, writable, source, destination);
    else
      WriteBakeImage(gRSrv.outputBuffers[0], gRSrv.outputBuffers[1], image, writable);
  }
  if (!RenderSlaveMode() && gRSrv.frameBuffer && !RenderAborted()) {
    RenderSettings *own = XFrameBufferRenderSettings(gRSrv.frameBuffer);
    FrameStore(job, gRSrv.frameBuffer, own ? own : gRSrv.settings, gRSrv.storeIndex, 0, gRSrv.storeIndex, 1, 1);
  }
  gLayer.layer = NULL;
  BakeJobEnd(job);
  if (slot)
    XtraFree(slot);
  slot = NULL;
  // Drops the reference that BakeImageFromJob returned; the handler would drop it again if image
  // were not cleared next.
  XObjectRelease((XObject)image);
  image = NULL;
  CkptEnd();
  RSrv_Trace("VectorDisplacementBake_Start exit\n");
  return 0;
}
