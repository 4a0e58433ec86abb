/*
** The frame-level fields of a render settings record: the frame's Tableau
** and its global packets, the clamps the workers rely on, the thread
** count, and the render outputs found in the shader tree with the
** denoiser guides they need.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/units.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shade.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

#include "rndjob/rndjobint.h"

namespace {

/* The "render" state of "uistate" groups (0 visible, 1 render, 2 select, 3 lock). */
constexpr int32_t kRenderState = 1;
// The one state value that switches an item off here. GroupedOff and RenderTestItemVisibility
// compare with it, so a group state of 1 does not hide an item.
constexpr int32_t kStateOff = 2;
/* Floats of the vertex features every element has (position, reference position, normal,
** velocity); the rest are extra. */
constexpr int32_t kBaseFeatures = 12;

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
/* Float bounds; a NaN takes the lower bound. */
float ClampFloat(float v, float lo, float hi) { return !(v >= lo) ? lo : v > hi ? hi : v; }
// The test is negated so that a NaN, for which every comparison is false, also gives lo. There is
// no upper bound: positive infinity passes unchanged.
float AtLeast(float v, float lo) { return !(v >= lo) ? lo : v; }

/* A packet's float pixel bound as an integer, truncated (NaN and overflow clamp). */
int32_t Truncate(float v) {
  // Casting a float outside the 32-bit range to an integer is undefined, so both ends are tested
  // before the cast. The negated form sends a NaN here as well.
  if (!(v > -2147483648.0f))
    return INT32_MIN;
  // 2147483647 has no exact float and rounds up to 2147483648, so >= catches the first value that
  // would not fit. The largest float below it, 2147483520, is still cast.
  return v >= 2147483647.0f ? INT32_MAX : (int32_t)v;
}

// Clears the bit as well as setting it, so a record reused for another frame does not keep a flag
// from the last one. Any non-zero value of on counts as set.
void SetFlag(RenderSettings *s, uint32_t bit, int32_t on) {
  s->renderFlags = on ? (s->renderFlags | bit) : (s->renderFlags & ~bit);
}

/* ---- The Tableau of the frame ------------------------------------------------------------- */

typedef int32_t (*VertexSizeFn)(XObject self);

/* Keeps the largest count of vertex floats less the twelve of the base features. */
void CountFeatures(void *data, TableauElt *element) {
  // data is the caller's running maximum, which lives across several scans. It starts at 0, so a
  // vertex of 15 floats raises it to 3 and one of 12 or fewer leaves it alone.
  int32_t *most = (int32_t *)data;
  XObject vertex = TableauEltVertex(element);
  if (!vertex)
    return;
  const int32_t extra = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, VertexSizeFn)(vertex) - kBaseFeatures;
  if (extra > *most)
    *most = extra;
}

// Sets the time before the update, and updates before asking for the Tableau. A failure is passed
// on to the caller's checkpoint, so a normal return gives a non-NULL Tableau.
Tableau *BuildTableau(TxCon *txcon, double time) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TxConSetMultiples(txcon, 1, NULL);
  TxConSetFrame(txcon, time);
  TxConUpdate(txcon, 0);
  Tableau *tableau = TxConLoadProxyData(txcon, 0, NULL);
  // When loading the proxy data yields nothing, the context's own Tableau is taken; a raise
  // follows if that is missing too.
  if (!tableau)
    tableau = TxConGetTableau(txcon);
  if (!tableau)
    CkptRecover(KXe_FAILED);
  TableauSetEltForceUVs(tableau, TxConGetForceEltUVs(txcon));
  CkptEnd();
  return tableau;
}

// settings may be NULL, in which case the surfaces are still scanned but nothing is recorded.
void ScanFrame(TxCon *txcon, Tableau *tableau, RenderSettings *settings) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  int32_t extra = 0;
  if (settings && !(settings->renderFlags & RENDERf_PROXY_EXPAND)) {
    // Unexpanded proxies are scanned as elements of their own, so that their vertices count
    // towards the same maximum as those of the surfaces scanned next.
    TableauSetExplode(tableau, 0);
    TableauScan(tableau, TABLEAU_PROXY, NULL, NULL, CountFeatures, &extra);
  }
  TableauScan(tableau, TABLEAU_SURFACE, NULL, NULL, CountFeatures, &extra);
  MeshBinPreviewStateValidate(NULL, NULL);
  if (settings) {
    settings->extraVertexFeatures = extra;
    settings->renderItem = TxConGetRender(txcon);
    RenderUpdateFrameSettings(txcon, tableau, settings);
  }
  CkptEnd();
}

/* ---- Packets into the record --------------------------------------------------------------- */

void CopyRendering(const GlobalRenderingPacket &p, RenderSettings *s) {
  // Copies the values as they come, with no range checks; Clamp does those afterwards. It must run
  // before CopyFrustum, which reads the motionBlur set here.
  s->subdivisionRate = p.subdRate;
  s->coarseRate = p.coarseRate;
  s->fineRate = p.fineRate;
  s->fineThreshold = p.fineThresh;
  s->aaImportanceMin = p.aaImpMin;
  s->renderType = p.rendType;
  s->aaLevel = p.aa;
  s->filter = p.aaFilter;
  s->motionBlur = p.camMotionBlur;
  s->fieldRender = p.field;
  s->passCount = p.frmPasses;
  s->upAxis = p.upAxis;
  s->bucketWidth = p.bucketX;
  s->bucketHeight = p.bucketY;
  s->bucketOrder = p.bktOrder;
  s->mergeRadius = p.mergeRad;
  s->bakeDirection = p.bakeDir;
  SetFlag(s, RENDERf_DOF, p.camDof);
  SetFlag(s, RENDERf_BKT_REVERSE, p.bktReverse);
  SetFlag(s, RENDERf_BKT_WRITE, p.bktWrite);
  // Skipping depends on writing: with bktWrite 0 and bktSkip 1 the flag ends up cleared.
  SetFlag(s, RENDERf_BKT_SKIP, p.bktWrite && p.bktSkip);
  SetFlag(s, RENDERf_BKT_REFINE, p.bktRefine);
  SetFlag(s, RENDERf_ADAPTIVE_REF, p.aRefine);
  SetFlag(s, RENDERf_MULTI_GEO, p.multiGeo);
  SetFlag(s, RENDERf_PROXY_EXPAND, p.proxyExp);
  SetFlag(s, RENDERf_FUR_MERGE, p.allowFurMerge);
  SetFlag(s, RENDERf_SUBD_ADAPT, p.subdAdapt);
  SetFlag(s, RENDERf_OUTPUT_MASKS, p.outputMasking);
}

void CopyResolution(const CameraResolutionPacket &p, RenderSettings *s) {
  s->width = p.width;
  s->height = p.height;
  s->pixelAspect = p.pAspect;
  s->dpi = p.dpi;
  // The bounds lose their fraction towards zero, 10.9 becoming 10 and -0.5 becoming 0. They are
  // fitted later by RndJob_ClampRegion, called from Clamp.
  for (int i = 0; i < 4; i++)
    s->region[i] = Truncate(p.region[i]);
}

void CopyFrustum(const CameraFrustumPacket &p, RenderSettings *s) {
  s->projection = p.projType;
  s->fStop = p.fStop;
  s->filmFit = p.filmFit;
  s->useMask = p.useMask;
  s->cameraItem = p.camera;
  // Without motion blur both values are zeroed in the record. RenderUpdateFrameSettings goes back
  // to the packet when an output needs motion all the same.
  s->blurLength = s->motionBlur ? p.blurLen : 0.0f;
  s->blurOffset = s->motionBlur ? p.blurOff : 0.0f;
  const double fps = TimeGlobalFPS();
  // Taken from the packet and not from s->blurLength, so it holds even when motion blur is off. A
  // length of 0.5 at 25 frames per second gives 0.02; a rate of zero or less gives 0 instead of a
  // division by it.
  s->shutterSeconds = fps > 0.0 ? (float)(p.blurLen / fps) : 0.0f;
}

// Brings the copied values into range, then derives frameAspect and aaSamples from the results. It
// needs all three packets copied first, and a new derived field belongs after the clamp of its
// source.
void Clamp(RenderSettings *s) {
  s->renderType = ClampInt(s->renderType, 0, 4);
  // Type 1 is folded into 0, so the types that leave here are 0, 2, 3 and 4.
  if (s->renderType == 1)
    s->renderType = 0;
  if (s->passCount < 1)
    s->passCount = 1;
  /* Orders 0 to 4 (rows, columns, spiral, Hilbert, random): another lists no bucket, so it
     takes the default, Hilbert. */
  if (s->bucketOrder < 0 || s->bucketOrder > 4)
    s->bucketOrder = 3;
  // The bound also protects the shift at the end of this function: levels 0 to 10 give 1 to 1024
  // samples, level 3 giving 8.
  s->aaLevel = ClampInt(s->aaLevel, 0, 10);
  s->filter = ClampInt(s->filter, 0, 4);
  s->aaImportanceMin = ClampFloat(s->aaImportanceMin, 0.0f, 1.0f);
  s->coarseRate = ClampFloat(s->coarseRate, 0.0f, 2.0f);
  s->fineRate = ClampFloat(s->fineRate, 0.0f, 2.0f);
  s->fineThreshold = AtLeast(s->fineThreshold, 0.01f);
  s->width = ClampInt(s->width, RENDER_SIZE_MIN, RENDER_SIZE_MAX);
  s->height = ClampInt(s->height, RENDER_SIZE_MIN, RENDER_SIZE_MAX);
  // Called once width and height have their final values, so the region is not fitted to a size
  // that changes afterwards.
  RndJob_ClampRegion(s);
  s->pixelAspect = AtLeast(s->pixelAspect, 0.0001f);
  s->bucketWidth = ClampInt(s->bucketWidth, 4, 256);
  s->bucketHeight = ClampInt(s->bucketHeight, 4, 256);
  s->mergeRadius = ClampInt(s->mergeRadius, 0, 2);
  // Uses the clamped size and pixel aspect: 1920 by 1080 with square pixels gives about 1.78.
  s->frameAspect = (float)s->width * s->pixelAspect / (float)s->height;
  s->aaSamples = 1 << s->aaLevel;
}

// Automatic mode and a setting of 0 both mean one thread per processor. Otherwise the setting is
// kept within the processor count: 16 on 8 processors gives 8, and a negative number gives 1.
int32_t ThreadCount(void) {
  const int32_t processors = RenderProcessorCount();
  int32_t n = RenderThreads();
  if (RenderAutoThreads() || n == 0)
    n = processors;
  return ClampInt(n, 1, processors);
}

void DestroyEvalArm(void *eval) { CineEvalDestroy((CineEval *)eval); }

// An item without the channel reads as 0.0 and does not raise, unlike a failed evaluation.
double RenderChannel(CineEval *eval, CineItem *render, const char *name) {
  const int32_t channel = CineItemLookupChannel(render, name);
  return channel >= 0 ? CineEvalChannel(eval, render, channel) : 0.0;
}

/* Step 10: the outputs of the render item, or those a bake item names. */
void AddFrameOutputs(TxCon *txcon, CineItem *render, CineEval *eval, double time,
                     RenderSettings *s) {
  CineItem *bake = TxConGetBakeItem(txcon);
  if (!bake) {
    RenderAddOutputs(s, render, eval, time, 0);
    return;
  }
  // The bake item's setting becomes the walk's includeDisabled; with no bake item that argument is
  // 0 and disabled outputs are left out.
  const int32_t hidden = CineEvalChannelInt(eval, bake, BAKE_HIDDENOUTPUT);
  // A bake item that names no outputs falls back to the whole render item, still with its own
  // hidden setting.
  Ord *list = BakeRenderOutputsEmpty(bake) ? NULL : BakeOutputList(bake);
  if (!list || list->count == 0) {
    RenderAddOutputs(s, render, eval, time, hidden);
    return;
  }
  // Every listed item is the root of a separate walk, and the outputs found are appended to the
  // same record in list order.
  for (uint32_t i = 0; i < list->count; i++)
    RenderAddOutputs(s, (CineItem *)list->elements[i], eval, time, hidden);
}

}  // namespace

/* RenderGetFrameSettings: see rndjob.h.  The Tableau is built in one frame and scanned in another. */
Tableau *RenderGetFrameSettings(TxCon *txcon, RenderSettings *settings, double time) {
  // A NULL context gives NULL, while a failure in either step raises to the caller. settings may
  // be NULL when just the Tableau is wanted.
  if (!txcon)
    return NULL;
  Tableau *tableau = BuildTableau(txcon, time);
  ScanFrame(txcon, tableau, settings);
  return tableau;
}

/* RenderUpdateFrameSettings: see rndjob.h. */
void RenderUpdateFrameSettings(TxCon *txcon, Tableau *tableau, RenderSettings *s) {
  // Rebuilds the frame fields from the Tableau's packets, then evaluates the scene and collects
  // the outputs. The record can be reused from frame to frame, because its old outputs are freed
  // on the way.
  if (!txcon || !tableau || !s)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GlobalRenderingPacket rendering;
  CameraResolutionPacket resolution;
  CameraFrustumPacket frustum;
  // The packets start zeroed so that one the Tableau does not fill has defined contents. Clamp
  // then turns the zeros into usable values, for example a bucket width of 0 into 4 and a pass
  // count of 0 into 1.
  memset(&rendering, 0, sizeof rendering);
  memset(&resolution, 0, sizeof resolution);
  memset(&frustum, 0, sizeof frustum);
  TableauEnvironmentPacket(tableau, "global.rendering", &rendering);
  TableauEnvironmentPacket(tableau, "camera.resolution", &resolution);
  TableauEnvironmentPacket(tableau, "camera.frustum", &frustum);
  CopyRendering(rendering, s);
  CopyResolution(resolution, s);
  CopyFrustum(frustum, s);
  Clamp(s);
  // Field rendering turns motion blur on with a zero length. Because motionBlur is then non-zero,
  // the motion-vector case further down does not replace that length.
  if (s->fieldRender != 0 && s->motionBlur == 0) {
    s->motionBlur = 1;
    s->blurLength = 0.0f;
  }
  s->runtimeI2[0] = 0;
  s->runtimeI3[1] = 0;
  s->renderFlags &= ~(RENDERf_STEREO_LEFT | RENDERf_STEREO_RIGHT);
  s->runtimeF2 = 0.0f;
  s->threadCount = ThreadCount();
  s->runtimeI0 = 0;
  s->clipMaps = 1; /* no channel turns clip maps off: a layer's own enable does */
  // The old outputs are released while outputCount still has its old value. Resetting the count
  // first would lose track of how many there were.
  RenderFreeOutputs(s);
  s->renderFlags &= ~RENDERf_OUTPUT_CLEARED;
  s->outputChannels = 0;
  s->outputCount = 0;
  s->runtimeI3[0] = 0;

  CineItem *render = TxConGetRender(txcon);
  CineEval *eval = CineEvalCreate(TxConGetCinema(txcon));
  if (!eval)
    CkptRecover(KXe_OUTOFMEMORY);
  // Armed with 1, the evaluator is destroyed by CkptEnd as well as by a raise, so there is no
  // explicit destroy below.
  CkptArm1(1, DestroyEvalArm, eval);
  // The evaluator is set to the Tableau's own time, so that channel values match the geometry.
  // Action and time must both be set before CinemaEvaluate, and channels are read after it.
  const double time = TableauGetTime(tableau, NULL);
  CineEvalSetAction(eval, TxConGetAction(txcon));
  CineEvalSetTime(eval, time);
  const KxResult evaluated = CinemaEvaluate(eval);
  if (KX_FAILED(evaluated))
    CkptRecover(evaluated);
  if (render)
    AddFrameOutputs(txcon, render, eval, time, s);

  s->runtimeI4 = 0;
  // Tested after the outputs have been added. CopyFrustum zeroed the blur length because blur is
  // off, so it is taken from the packet again; a length of 0.5 gets an offset of 0.25.
  if ((s->renderFlags & RENDERf_NEED_MOTION) && s->motionBlur == 0) {
    s->blurLength = frustum.blurLen;
    s->blurOffset = frustum.blurLen * 0.5f;
    /* The scene is still taken at the shutter's two ends, so that the motion vectors see what
       moves over it, without blurring the image. */
    s->motionOnly = 1;
  }
  if (render) {
    s->bakeU0 = (float)RenderChannel(eval, render, "bakeU0");
    s->bakeU1 = (float)RenderChannel(eval, render, "bakeU1");
    s->bakeV0 = (float)RenderChannel(eval, render, "bakeV0");
    s->bakeV1 = (float)RenderChannel(eval, render, "bakeV1");
  }
  CkptEnd();
}

/* ---- The output walk ---------------------------------------------------------------------- */

namespace {

// The state of one walk, shared by all levels of the WalkNode recursion. The entered list belongs
// to RenderOutputWalkTree, which frees it; the other pointers are borrowed.
struct OutputWalker {
  RenderOutputWalk *walk;
  RenderOutputVisitFunc visit;
  void *data;
  int32_t outputType;
  Cinema *scene;
  CineItem *skip;  /* the local folder, walked at the end */
  Ord entered;     /* groups and folders entered, so a loop is not followed */
};

// A type lookup that gave no positive number matches no item, so the walk then visits nothing.
int32_t IsOutput(const OutputWalker *w, CineItem *item) {
  return w->outputType > 0 && CineItemTestType(item, w->outputType);
}

// includeDisabled overrides the channel. With it off and no evaluator, every item counts as
// disabled.
int32_t Enabled(const OutputWalker *w, CineItem *item) {
  return w->walk->includeDisabled ||
         (w->walk->eval && CineEvalChannelInt(w->walk->eval, item, TLAYER_CHAN_ENABLE) != 0);
}

// Separate from Enabled and not overridden by includeDisabled: a child whose group state is off is
// left out even when disabled outputs are wanted. Without an evaluator nothing is off.
int32_t GroupedOff(const OutputWalker *w, CineItem *item) {
  int32_t state = 0;
  return w->walk->eval && GroupFindState(w->walk->eval, item, kRenderState, &state) &&
         state == kStateOff;
}

int32_t IsContainer(CineItem *item) { return TLayerIsGroup(item) || TLayerIsFolder(item); }

// Visits the outputs directly under start before it enters any nested container. For children G (a
// group holding B) and A, in that order, the visits are A, then B. parent is what the visitor gets
// as the enclosing group, and may be NULL.
void WalkNode(OutputWalker *w, CineItem *start, CineItem *parent) {
  // The entered list spans the whole walk, so a container reachable by two paths is walked once,
  // at the first.
  if (OrdLookup(&w->entered, start, NULL) >= 0)
    return;
  OrdAppend(&w->entered, start);
  if (IsOutput(w, start) && Enabled(w, start))
    w->visit(w->walk, start, w->data, NULL);
  const int32_t count = CineSubItemCount(w->scene, start);
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(w->scene, start, i);
    if (!child || !IsOutput(w, child) || !Enabled(w, child) || GroupedOff(w, child))
      continue;
    w->visit(w->walk, child, w->data, parent);
  }
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(w->scene, start, i);
    // A disabled container cuts off its whole subtree, including enabled outputs inside it.
    if (child && child != w->skip && IsContainer(child) && Enabled(w, child))
      WalkNode(w, child, child);
  }
}

void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

}  // namespace

/* RenderOutputWalkTree: see rndjob.h. */
void RenderOutputWalkTree(RenderOutputWalk *walk, CineItem *root, RenderOutputVisitFunc visit,
                          void *data) {
  if (!walk || !root || !visit)
    return;
  OutputWalker w;
  memset(&w, 0, sizeof w);
  w.walk = walk;
  w.visit = visit;
  w.data = data;
  w.outputType = CineLookupType("renderOutput");
  w.scene = CineItemContext(root);
  // Initialised before the checkpoint begins, so the armed release finds a valid list.
  OrdInit(&w.entered);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Armed with 0, the release covers a raise; the normal path frees the list itself after CkptEnd.
  CkptArm1(0, FreeOrdArm, &w.entered);
  // A render item is not walked directly: its global folder is the start and its local folder
  // follows. Any other root is walked itself and is handed to the visitor as the group of its
  // direct outputs.
  const int32_t fromRender = CineItemTestType(root, RENDER_TYPE);
  CineItem *start = fromRender ? ShaderGetGlobalFolder(root) : root;
  CineItem *local = fromRender ? ShaderGetLocalFolder(root) : NULL;
  w.skip = local;
  /* The global folder's own outputs have no enclosing group. */
  WalkNode(&w, start, fromRender ? NULL : start);
  // Just the containers inside the local folder are walked; outputs lying directly in it are not
  // visited. Those already entered from the global folder are passed over.
  if (local) {
    const int32_t count = CineSubItemCount(w.scene, local);
    for (int32_t i = 0; i < count; i++) {
      CineItem *child = CineSubItemByIndex(w.scene, local, i);
      if (child && IsContainer(child) && Enabled(&w, child))
        WalkNode(&w, child, child);
    }
  }
  CkptEnd();
  OrdFree(&w.entered);
}

/* ---- Outputs and guides ------------------------------------------------------------------- */

void RenderOutputInit(RenderOutput *o) {
  // Overwrites the record without releasing anything it held, so it must be given a fresh or
  // already freed output. Fields not set below stay zero.
  memset(o, 0, sizeof *o);
  OrdInit(&o->bins);
  o->gain = 1.0f;
  o->displayGamma = o->displayGammaInverse = 1.0f;
  o->tolerance = 0.02f;
  o->type = RENDER_OUTPUT_COLOR;
  o->components = 3;
  RenderOutputProcess *p = &o->process; /* neutral finishing: every pixel operation passes */
  p->enabled = 1;
  p->alphaBuffer = -1;
  p->bloomThreshold = 1.0f;
  p->bloomRadius = 0.02f;
  // Each value and its stored inverse are set together and must agree; here both are 1.
  p->inputGray = p->invInputGray = p->white = p->exposure = 1.0f;
  p->redGray = p->invRedGray = p->redWhite = p->invRedWhite = 1.0f;
  p->greenGray = p->invGreenGray = p->greenWhite = p->invGreenWhite = 1.0f;
  p->blueGray = p->invBlueGray = p->blueWhite = p->invBlueWhite = 1.0f;
  p->iso = 100.0f;
  p->saturation = 1.0f;
  p->targetColor[0] = p->targetColor[1] = p->targetColor[2] = 1.0f;
  // Hue 0, saturation 0 and value 1 is white, the same colour as targetColor.
  p->targetHSV[2] = 1.0f;
  p->outputWhite = p->outputMaxRed = p->outputMaxGreen = p->outputMaxBlue = 1.0f;
  p->gamma = p->invGamma = 1.0f;
}

namespace {

/* The denoiser guides, in the order they are added. */
struct Guide {
  // A pointer to the walk's flag for this guide, so that one loop can test a different member for
  // each table row.
  int32_t RenderOutputWalk::*present;
  uint32_t selections; /* bit n: added for selection n */
  const char *name, *displayName;
  int32_t type, components;
};
// Read the masks by bit: 0x0E has bits 1 to 3, so albedo is added for selections 1, 2 and 3 but
// not 4, while 0x18 adds surface for 3 and 4.
const Guide kGuides[] = {
    {&RenderOutputWalk::guideAlbedo, 0x0E, "@mat.diffuse", "albedo", 34, 3},
    {&RenderOutputWalk::guideNormal, 0x1E, "@shade.normal", "normal", 16, 3},
    {&RenderOutputWalk::guideDepth, 0x1C, "@depth", "depth", 11, 1},
    {&RenderOutputWalk::guideSurface, 0x18, "@geo.surface", "surface", 20, 3},
};

/* The selection bits the walk recorded. */
uint32_t SelectionBits(const RenderOutputWalk *walk) {
  // Selections 2 and 4 give 0x14. Repeats fall on the same bit, and values outside 1 to 4 are
  // ignored, which also keeps the shift in range.
  uint32_t bits = 0;
  for (uint32_t i = 0; i < walk->denoisers.count; i++) {
    const intptr_t v = (intptr_t)walk->denoisers.elements[i];
    if (v >= 1 && v <= 4)
      bits |= 1u << v;
  }
  return bits;
}

void Copy(char *to, const char *text) {
  strncpy(to, text, RENDER_NAME_CHARS - 1);
  // strncpy leaves no terminator when the text fills the space, so the last character is set by
  // hand. The destination must hold RENDER_NAME_CHARS characters.
  to[RENDER_NAME_CHARS - 1] = 0;
}

void AddGuides(RenderSettings *s, const RenderOutputWalk *walk) {
  const uint32_t bits = SelectionBits(walk);
  if (!bits)
    return;
  for (const Guide &g : kGuides) {
    // A guide is skipped when the walk already met an output that supplies it, when no recorded
    // selection asks for it, or when the record is full.
    if (walk->*g.present || !(bits & g.selections) || s->outputCount >= RENDER_MAX_OUTPUTS)
      continue;
    RenderOutput *o = &s->outputs[s->outputCount++];
    RenderOutputInit(o);
    o->mode = 1;
    o->type = g.type;
    o->components = g.components;
    // Guides take the channels right after those in use. With 4 channels used and selection 4
    // alone, normal gets 4 to 6, depth 7 and surface 8 to 10.
    o->firstChannel = s->outputChannels;
    s->outputChannels += g.components;
    Copy(o->name, g.name);
    Copy(o->displayName, g.displayName);
  }
}

/* Counting: one more output per visit, up to the limit; the output's guide and selection noted. */
struct Counter {
  int32_t count;
};

void CountVisit(RenderOutputWalk *walk, CineItem *output, void *data, CineItem *group) {
  (void)group;
  Counter *c = (Counter *)data;
  // Outputs beyond the limit are not evaluated either, so they add no guide or selection to the
  // walk.
  if (c->count >= RENDER_MAX_OUTPUTS)
    return;
  c->count++;
  RenderOutput scratch;
  RenderOutputInit(&scratch);
  // Evaluated for what it notes in the walk; the scratch output itself is thrown away, which is
  // why its watermark is released next.
  RenderOutputEvalChannels(&scratch, walk, output);
  if (scratch.watermark)
    XObjectRelease((XObject)scratch.watermark);
}

void InitWalk(RenderOutputWalk *walk, RenderSettings *s, CineEval *eval, double time,
              int32_t includeDisabled) {
  memset(walk, 0, sizeof *walk);
  walk->settings = s;
  walk->eval = eval;
  walk->time = time;
  walk->includeDisabled = includeDisabled;
  OrdInit(&walk->denoisers);
}

}  // namespace

/* RenderAddOutputs: see rndjob.h. */
void RenderAddOutputs(RenderSettings *settings, CineItem *root, CineEval *eval, double time,
                      int32_t includeDisabled) {
  if (!settings || !root)
    return;
  RenderOutputWalk walk;
  // Prepared before the checkpoint so that the denoiser list is valid when its release is armed.
  InitWalk(&walk, settings, eval, time, includeDisabled);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, FreeOrdArm, &walk.denoisers);
  RenderOutputWalkTree(&walk, root, RenderOutputRecordAdd, NULL);
  // Must follow the walk, which is what fills in the guide flags and the selections.
  AddGuides(settings, &walk);
  CkptEnd();
  OrdFree(&walk.denoisers);
}

/* RenderCountOutputs: see rndjob.h.  The outputs are evaluated into a scratch record. */
int32_t RenderCountOutputs(RenderSettings *settings, CineItem *root, CineEval *eval, double time,
                           int32_t includeDisabled) {
  (void)settings;
  if (!root)
    return 0;
  RenderOutputWalk walk;
  // The walk gets no settings record, so code run from CountVisit has to cope with walk->settings
  // being NULL.
  InitWalk(&walk, NULL, eval, time, includeDisabled);
  Counter counter = {0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FreeOrdArm, &walk.denoisers);
  RenderOutputWalkTree(&walk, root, CountVisit, &counter);
  const uint32_t bits = SelectionBits(&walk);
  // Repeats the conditions of AddGuides without adding anything. The two must change together, or
  // the count will differ from the outputs really added.
  for (const Guide &g : kGuides)
    if (bits && !(walk.*g.present) && (bits & g.selections) && counter.count < RENDER_MAX_OUTPUTS)
      counter.count++;
  CkptEnd();
  OrdFree(&walk.denoisers);
  return counter.count;
}

/* ---- Visibility ------------------------------------------------------------------------------ */

int32_t RenderTestItemVisibility(CineEval *eval, CineItem *item) {
  // For locators the first source with an opinion decides: the hidden test, the item's own
  // channel, its group, then the viewport state. Other items depend on their group alone.
  if (!eval || !item)
    return 0;
  int32_t group = 0;
  if (!CineItemTestType(item, ILOC_TYPE_LOCATOR))
    return !(GroupFindState(eval, item, kRenderState, &group) && group == kStateOff);
  if (CineItemHidden(item))
    return 0;
  const int32_t channel = CineItemLookupChannel(item, "render");
  // A missing channel reads as 0, which means no decision. A value of 1 shows the item even if its
  // group is off, and 2 hides it.
  const int32_t render = channel >= 0 ? CineEvalChannelInt(eval, item, channel) : 0;
  if (render > 0)
    return render != kStateOff;
  // A group state of 0 does not decide either and falls through to the viewport state.
  if (GroupFindState(eval, item, kRenderState, &group) && group > 0)
    return group != kStateOff;
  const ILocGLState *state = (const ILocGLState *)CineEvalChannelVal(eval, item, ILOC_CHAN_GLSTATE);
  // With no viewport state stored, the item is visible.
  return !(state && (state->flags & ILOC_GLSTATE_HIDDEN));
}
