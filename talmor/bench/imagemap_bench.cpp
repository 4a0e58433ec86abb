// Image-map sampling per sample: the "imageMap" layer's evaluator (a
// 256 x 256 still clip, "aa" off, its MIP map and base image already
// made, so each sample takes the cached path) beside MIPmapSample2 called
// directly on a MIP map of the same image with the same settings, on one
// thread and on eight.  The ratio of the two is the evaluator's own cost.
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include <brevik/colormgmt.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/hygraph.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <talmor/clip.h>
#include <talmor/eval.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "scenebench.h"

namespace {

constexpr int kSize = 256;
constexpr int kPositions = 4096;

// The layer modifiers: "$shader" left without items, and one writing the
// image map type's own evaluator into "filter".
int32_t NoItems(void *, CineItem *) { return 0; }
int32_t OnImageMap(void *, CineItem *item) { return CineItemType(item) == CineLookupType("imageMap"); }
const TextureLayerMethods *LayerOf(XObject view) { return (const TextureLayerMethods *)view->methods; }
void *AllocLayer(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  for (int32_t c = 0; c < TLAYER_CHAN_FILTER; c++)
    CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, TLAYER_CHAN_FILTER, CINE_MODCHAN_OUTPUT);
  XObject view = CineItemInterface(item, GUIDLookup("textureLayer"));
  LayerOf(view)->AddInputs(view, eval);
  return view;
}
void EvaluateLayer(void *, void *instance, CineModAttrs *attrs, void *) {
  XObject view = (XObject)instance, evaluator = nullptr;
  LayerOf(view)->Alloc(view, attrs, TLAYER_CHAN_FIRST, &evaluator);
  XObject *slot = (XObject *)CineEval2AttrWriteVal(attrs, TLAYER_CHAN_FILTER);
  XObjectRelease(*slot);
  *slot = evaluator;
}
void FreeLayer(void *, void *instance) { XObjectRelease((XObject)instance); }
const CineMod2Callbacks kHeld = {NoItems, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const CineMod2Callbacks kLayer = {OnImageMap, AllocLayer, EvaluateLayer, nullptr, FreeLayer, nullptr,
                                  nullptr,    nullptr,    nullptr,       nullptr, nullptr,   nullptr};

struct Bench {
  XObject evaluator = nullptr;
  MIPmap *mip = nullptr;
  float u[kPositions], v[kPositions];
};

Bench &Start() {
  static Bench b;
  static bool started = false;
  if (started)
    return b;
  started = true;
  StartSceneBench();
  if (ShadeStartup() != 1 || ClipStartup() != 1 || ColorMappingStartup() != 1 || IUtilStartup() != 1)
    return b;
  ConfigMasterEnable();
  PortProcessQueued();
  // A Targa of a smooth gradient, written by the image system.
  Image image = ImageCreate(IMAGE_RGBA, kSize, kSize);
  XObject writable = XObjectQuery(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  for (int y = 0; y < kSize; y++)
    for (int x = 0; x < kSize; x++) {
      const uint8_t p[4] = {(uint8_t)x, (uint8_t)y, (uint8_t)(x ^ y), 255};
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, p);
    }
  XObjectRelease(writable);
  static char file[64];
  snprintf(file, sizeof file, "/tmp/orvan-imagemap-bench-%d.tga", (int)getpid());
  ImageSave(image, IMAGE_TARGA_FORMAT, file, nullptr);
  XObjectRelease(image);
  CineMod2Define("$shader", "textureLayer", nullptr, &kHeld, nullptr, 0);
  CineMod2Define("bench.imageMap", "imageMap", nullptr, &kLayer, nullptr, 0);
  PortProcessQueued();
  Cinema *scene = CinemaCreate(0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  CineItem *layer = CineItemCreate(scene, CineLookupType("imageMap"));
  CineItem *locator = CineItemCreate(scene, CineLookupType("txtrLocator"));
  CineItem *clip = CineItemCreate(scene, CineLookupType("videoStill"));
  CineActionSetString(setup, clip, CineItemLookupChannel(clip, "filename"), file);
  CineActionSetString(setup, clip, CineItemLookupChannel(clip, "colorspace"), "(none)");
  CineActionSetValueInt(setup, layer, CineItemLookupChannel(layer, "aa"), 0, 0.0, 0);
  HyGraph *links = TextureLayerHyGraph(scene);
  HyGraphAddLink(links, layer, locator);
  HyGraphAddLink(links, layer, clip);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  CinemaEvaluate(eval);
  b.evaluator = XObjectAddRef((XObject)CineEvalChannelVal(eval, layer, TLAYER_CHAN_FILTER));
  EvalStack *stack = (EvalStack *)CineEvalChannelVal(eval, clip, CineItemLookupChannel(clip, "imageStack"));
  // The layer's own settings (locator tiles repeat, linear blend, no
  // filter, minimum spot 1), so the lookup shares the layer's MIP map.
  b.mip = stack ? MIPmapCreateStack(stack, 1, 1, 1, 0.0f, 1.0f) : nullptr;
  uint32_t seed = 12345;
  for (int i = 0; i < kPositions; i++) {
    seed = seed * 1664525u + 1013904223u;
    b.u[i] = (seed >> 8) / 16777216.0f;
    seed = seed * 1664525u + 1013904223u;
    b.v[i] = (seed >> 8) / 16777216.0f;
  }
  // The first sample makes the base image and the MIP map (on this thread,
  // which has a thread record): the benchmarks time the cached path.
  GV *warm = GVCreate("sample", RenderSampleVType(), 0);
  if (b.evaluator && warm)
    ((const TextureEvalMethods *)b.evaluator->methods)->Evaluate(b.evaluator, nullptr, warm, 0);
  GVDestroy(warm);
  unlink(file);
  return b;
}

// Each benchmark thread gets its own checkpoint block.
void EnsureCkpt() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

void BM_ImageMapEvaluate(benchmark::State &state) {
  Bench &b = Start();
  EnsureCkpt();
  if (!b.evaluator) {
    state.SkipWithError("no image map evaluator");
    return;
  }
  GV *sample = GVCreate("sample", RenderSampleVType(), 0);
  SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  const SVPktTxtrOutput *out = SVTxtrOutputPacket(sample);
  const TextureEvalMethods *m = (const TextureEvalMethods *)b.evaluator->methods;
  // On every thread the layer must give what the MIP map gives.
  for (int k = 0; k < 16; k++) {
    in->uvw[0] = in->uvw0[0] = b.u[k];
    in->uvw[1] = in->uvw0[1] = b.v[k];
    m->Evaluate(b.evaluator, nullptr, sample, 0);
    float rgba[4];
    MIPmapSample2(b.mip, b.u[k], 1.0 - b.v[k], 0.0, 0.0, rgba);
    if (!b.mip || fabs(out->outColor0[0] - rgba[0]) > 1e-5 || fabs(out->outAlpha0 - rgba[3]) > 1e-5) {
      state.SkipWithError("the image map does not give the MIP map's texels");
      GVDestroy(sample);
      return;
    }
  }
  int i = (int)state.thread_index() * 97;
  for (auto _ : state) {
    in->uvw[0] = in->uvw0[0] = b.u[i & (kPositions - 1)];
    in->uvw[1] = in->uvw0[1] = b.v[i & (kPositions - 1)];
    m->Evaluate(b.evaluator, nullptr, sample, 0);
    benchmark::DoNotOptimize(out->outColor0[0]);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
  GVDestroy(sample);
}
BENCHMARK(BM_ImageMapEvaluate)->Threads(1)->Threads(8)->UseRealTime();

void BM_MIPmapSample2(benchmark::State &state) {
  Bench &b = Start();
  EnsureCkpt();
  if (!b.mip) {
    state.SkipWithError("no MIP map");
    return;
  }
  float rgba[4];
  int i = (int)state.thread_index() * 97;
  for (auto _ : state) {
    MIPmapSample2(b.mip, b.u[i & (kPositions - 1)], 1.0 - b.v[i & (kPositions - 1)], 0.0, 0.0, rgba);
    benchmark::DoNotOptimize(rgba[0]);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MIPmapSample2)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
