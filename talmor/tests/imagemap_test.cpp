// ctest label: thread
// The image map layer's evaluator over images Pillow writes from numpy
// arrays: texel centres, without filtering and with nearest pixels,
// against numpy's texel after the
// layer's gamma, inversion, range, brightness, contrast, clamp and channel
// mode, a table of settings; a filtered ramp against the line through the
// texel centres; the tiles of an image folder by UDIM number; the source
// range of the "CUE " tag in the displacement bounds; eight threads on one
// fresh evaluator while the main thread drops the image from the cache.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/image.h>
#include <brevik/mt.h>
#include <talmor/clip.h>

#include "faultinject.h"
#include "layerkindtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartLayerKindProgram, StopLayerKindProgram, true);

class ImageMap : public LayerKindTest {
 protected:
  ImageMap() { types = {"imageMap"}; }
  // An image map layer with a texture locator over the clip (or folder).
  CineItem *MapOf(CineItem *source) {
    CineItem *layer = Item("imageMap");
    LinkLoc(layer, Item("txtrLocator"));
    LinkLoc(layer, source);
    return layer;
  }
  // The layer's output at (u, v) in pass 0 (uvw and uvw0 alike).
  static const SVPktTxtrOutput *At(XObject e, GV *v, double u, double w, float fw = 0.0f) {
    SVPktTxtrInput *in = SVTxtrInputPacket(v);
    in->uvw[0] = in->uvw0[0] = (float)u;
    in->uvw[1] = in->uvw0[1] = (float)w;
    in->filterWidthU = in->filterWidthV = fw;
    M(e)->Evaluate(e, nullptr, v, 0);
    return SVTxtrOutputPacket(v);
  }
};

// The settings of a row and numpy's texel after them, row by row.
struct Settings {
  const char *what;
  double gamma = 1, min = 0, max = 1, brightness = 1, contrast = 1;
  int32_t inv[3] = {0, 0, 0}, clamp = 0, swizzle = 0, alpha = 1, rgba = 1;
};

TEST_F(ImageMap, TexelCentresAreNumpysTexelAfterTheSettings) {
  // 5 x 4 RGBA, alpha never 0 (colours blend by alpha); white at (0, 0), black at (1, 0).
  const char *kPixels =
      "np.random.default_rng(3).integers(0, 256, (4, 5, 4))\n"
      "a[..., 3] = np.maximum(a[..., 3], 1); a[0, 0, :3] = 255; a[0, 1, :3] = 0; a = a.astype(np.uint8)";
  std::string file = WriteImage("texels.tga", kPixels);
  CineItem *clip = Still(file);
  CineItem *layer = MapOf(clip);
  ASSERT_EQ(CineItemLookupChannel(layer, "aa"), TLAYER_CHAN_FIRST);
  std::vector<Settings> rows(9);
  rows[0].what = "defaults";
  rows[1].what = "gamma 2.2", rows[1].gamma = 2.2;
  rows[2].what = "gamma 0 as 0.01", rows[2].gamma = 0.0;
  rows[3].what = "red and blue inverted", rows[3].inv[0] = rows[3].inv[2] = 1;
  rows[4].what = "range 0.2 to 0.8", rows[4].min = 0.2, rows[4].max = 0.8;
  rows[5].what = "brightness, contrast, clamp", rows[5].brightness = 1.4, rows[5].contrast = 1.7, rows[5].clamp = 1;
  rows[6].what = "range -0.5 to 1.5 clamped", rows[6].min = -0.5, rows[6].max = 1.5, rows[6].clamp = 1;
  rows[7].what = "alpha only", rows[7].alpha = 2;
  rows[8].what = "swizzled red", rows[8].swizzle = 1, rows[8].rgba = 3;
  std::string cases;
  std::vector<float> got;
  for (const Settings &r : rows) {
    SetInt(layer, "aa", 0);
    SetInt(layer, "pixBlend", 0);  // nearest: the map's linear blend weighs colours by alpha
    Set(layer, "gamma", r.gamma);
    Set(layer, "min", r.min);
    Set(layer, "max", r.max);
    Set(layer, "brightness", r.brightness);
    Set(layer, "contrast", r.contrast);
    SetInt(layer, "redInv", r.inv[0]);
    SetInt(layer, "greenInv", r.inv[1]);
    SetInt(layer, "blueInv", r.inv[2]);
    SetInt(layer, "clamp", r.clamp);
    SetInt(layer, "swizzling", r.swizzle);
    SetInt(layer, "alpha", r.alpha);
    SetInt(layer, "rgba", r.rgba);
    XObject e = Evaluator(layer);
    ASSERT_NE(e, nullptr) << r.what;
    GVRef v = NewSample();
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 5; x++) {
        const SVPktTxtrOutput *out = At(e, v.get(), (x + 0.5) / 5, 1.0 - (y + 0.5) / 4);
        EXPECT_EQ(out->outKind, 1u);
        EXPECT_EQ(out->outRangeMin, r.min);
        for (double c : {out->outColor0[0], out->outColor0[1], out->outColor0[2], out->outAlpha0, out->outValue0})
          got.push_back((float)c);
      }
    const int32_t mode = r.swizzle ? r.rgba : r.alpha;
    const double row[10] = {r.gamma, (double)r.inv[0], (double)r.inv[1], (double)r.inv[2], r.min, r.max,
                            r.brightness, r.contrast, (double)r.clamp, (double)mode};
    for (double x : row) {
      char text[32];
      snprintf(text, sizeof text, " %.17g", x);
      cases += text;
    }
  }
  std::string script = std::string(
                           "import sys, numpy as np\nfrom PIL import Image\n"
                           "lines = sys.stdin.read().split('\\n')\n"
                           "a = np.asarray(Image.open(lines[0]).convert('RGBA'), np.float64) / 255\n"
                           "v = np.array(lines[1].split(), float).reshape(-1, 10)\n"
                           "out = []\n"
                           "for g, i0, i1, i2, lo, hi, br, co, cl, mode in v:\n"
                           "  c = a.copy()\n"
                           "  if mode == 0: c[..., 3] = 1\n"
                           "  if mode == 2: c = np.dstack([a[..., 3]] * 3 + [np.ones(a.shape[:2])])\n"
                           "  if mode >= 3: c = np.dstack([a[..., int(mode) - 3]] * 3 + [np.ones(a.shape[:2])])\n"
                           "  rgb = c[..., :3].copy()\n"
                           "  ig = 1 / max(g, 0.01)\n"
                           "  if ig != 1: rgb = np.maximum(rgb, 0) ** ig\n"
                           "  for k, f in enumerate((i0, i1, i2)):\n"
                           "    if f: rgb[..., k] = 1 - rgb[..., k]\n"
                           "  r = float(np.float32(hi - lo))\n"
                           "  val = (0.3 * rgb[..., 0] + 0.59 * rgb[..., 1] + 0.11 * rgb[..., 2]) * r + lo\n"
                           "  rgb = rgb * r + lo\n"
                           "  if br != 1 or co != 1:\n"
                           "    off = (br - 1) + 0.5; rgb = (rgb - 0.5) * co + off; val = (val - 0.5) * co + off\n"
                           "  if cl: rgb = np.clip(rgb, 0, 1); val = np.clip(val, 0, 1)\n"
                           "  out.append(np.dstack([rgb, c[..., 3], val]).reshape(-1))\n"
                           "print(' '.join(repr(float(x)) for x in np.concatenate(out)))\n");
  std::vector<double> want = RunPythonOracle(script.c_str(), file + "\n" + cases);
  ASSERT_EQ(want.size(), got.size());
  int bad = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (fabs(got[i] - want[i]) > 1e-6 && bad++ < 8)
      ADD_FAILURE() << rows[i / 100].what << " texel " << (i % 100) / 5 << " field " << i % 5 << ": " << got[i]
                    << " vs " << want[i];
  // The white and black texels under the 0.2 to 0.8 range.
  EXPECT_NEAR(got[4 * 100 + 0], 0.8f, 1e-6);
  EXPECT_NEAR(got[4 * 100 + 4], 0.8f, 1e-6);
  EXPECT_NEAR(got[4 * 100 + 5], 0.2f, 1e-6);

  // A disabled layer keeps no image: colour 0 everywhere.
  SetInt(layer, "enable", 0);
  XObject off = Evaluator(layer);
  GVRef v = NewSample();
  EXPECT_EQ(At(off, v.get(), 0.1, 0.9)->outColor0[0], 0.0);
  EXPECT_EQ(M(off)->Bind(off, nullptr, nullptr, nullptr, 0), -1);
}

TEST_F(ImageMap, AFilteredRampFollowsTheLineThroughItsTexelCentres) {
  std::string file = WriteImage("ramp.tga", "np.tile(np.arange(256, dtype=np.uint8)[None, :, None], (8, 1, 3))");
  CineItem *layer = MapOf(Still(file));
  SetInt(layer, "aa", 1);
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  GVRef v = NewSample();
  std::string input;
  std::vector<double> got;
  for (double fw : {1.0 / 256, 1.0 / 128, 1.0 / 64, 1.0 / 32, 1.0 / 16})
    for (double u = 0.2; u < 0.8; u += 0.0173) {
      got.push_back(At(e, v.get(), u, 0.5, (float)fw)->outColor0[0]);
      const double uv[1] = {(float)u};
      AppendNumbers(&input, uv, 1);
    }
  std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\n"
      "u = np.array(sys.stdin.read().split(), float)\n"
      "x = np.arange(256); c = (x + 0.5) / 256; y = x / 255.0\n"
      "k, b = np.polyfit(c, y, 1)\n"
      "print(' '.join(repr(float(z)) for z in k * u + b))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 2.0 / 255) << "sample " << i;
}

TEST_F(ImageMap, FolderTilesAreChosenByTheirUdimNumbers) {
  CineItem *folder = Item("imageFolder");
  const struct {
    int32_t udim;
    const char *color;
  } tiles[] = {{1001, "[255, 0, 0]"}, {1002, "[0, 255, 0]"}, {1011, "[0, 0, 255]"}};
  for (const auto &t : tiles) {
    std::string name = "tile" + std::to_string(t.udim) + ".tga";
    CineItem *clip = Still(WriteImage(name.c_str(), std::string("np.full((4, 4, 3), ") + t.color + ", np.uint8)"));
    SetInt(clip, "udim", t.udim);
    ASSERT_EQ(InBlock([&] { CineItemSetParent(clip, folder, -1); }), 0);
  }
  CineItem *layer = MapOf(folder);
  Set(layer, "min", 0.2);  // a sample taken outside an image reads 0.2, a cleared one 0
  SetInt(TLayerLocator(layer), "tileU", 0);  // "reset": beyond the tiles no image repeats
  SetInt(TLayerLocator(layer), "tileV", 0);
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  GVRef v = NewSample();
  SVTxtrInputPacket(v.get())->udimEnable = 1;
  const struct {
    double u, w;
    double color[3];
  } rows[] = {{0.5, 0.5, {1, 0.2, 0.2}},    // 1001
              {1.5, 0.5, {0.2, 1, 0.2}},    // 1002
              {0.5, 1.5, {0.2, 0.2, 1}},    // 1011
              {2.3, 1.6, {0.2, 0.2, 0.2}},  // 1013: no tile, the main image (1001), outside it
              // Far off or not a number: no tile either (the number is not wrapped onto one).
              {0.5, -3e9, {0.2, 0.2, 0.2}},
              {0.5, 3e9, {0.2, 0.2, 0.2}},
              {0.5, NAN, {0.2, 0.2, 0.2}}};
  for (const auto &row : rows) {
    const SVPktTxtrOutput *out = At(e, v.get(), row.u, row.w);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(out->outColor0[k], row.color[k], 1e-4) << row.u << "," << row.w << " channel " << k;
  }
  // By tile index: 1 and 2 pick those tiles, 3 (0 modulo the count) the main image.
  SVTxtrInputPacket(v.get())->udimEnable = 0;
  const double index[4][3] = {{1, 0.2, 0.2}, {0.2, 1, 0.2}, {0.2, 0.2, 1}, {1, 0.2, 0.2}};
  for (int t = 1; t <= 3; t++) {
    SVTxtrInputPacket(v.get())->tileIndex = t;
    const SVPktTxtrOutput *out = At(e, v.get(), 0.5, 0.5);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(out->outColor0[k], index[t][k], 1e-4) << "tile index " << t;
  }
}

TEST_F(ImageMap, ACueTagOverridesTheSourceRangeOnlyWhenItRises) {
  std::string file = WriteImage("grey.tga", "np.full((4, 4, 3), 128, np.uint8)");
  const struct {
    const char *cue;
    float want;
  } rows[] = {{"0.1;0.9", 1.8f}, {"0.9;0.1", 2.0f}, {nullptr, 2.0f}};  // measured: 0 .. 1
  for (const auto &row : rows) {
    CineItem *layer = MapOf(Still(file));
    SetText(layer, TLAYER_CHAN_EFFECT, "displace");
    if (row.cue) {
      ASSERT_EQ(InBlock([&] { CineItemSetTag(layer, 0x43554520u, row.cue); }), 0);
    }
    XObject e = Evaluator(layer);
    ASSERT_NE(e, nullptr);
    GVRef v = NewSample();
    SVPktDisplace *d = SVDisplace(v.get());
    d->dispVectorLock = 1;
    d->dispDist = 2.0f;
    M(e)->Evaluate(e, nullptr, v.get(), 1);
    EXPECT_NEAR(d->maxDisp, row.want, 1e-6) << (row.cue ? row.cue : "no tag");
    ObjectRef pass(VTypeAllocate("sample"));
    VTypeAddPacket(pass.get(), "displace", VTYPE_WRITE);
    EXPECT_EQ(M(e)->Bind(e, pass.get(), nullptr, nullptr, 0), 1);
  }
}

TEST_F(ImageMap, WorkersShareOneFreshEvaluatorWhileTheImageLeavesTheCache) {
  std::string file = WriteImage("shared.tga", "np.tile(np.arange(64, dtype=np.uint8)[None, :, None] * 4, (16, 1, 3))");
  CineItem *layer = MapOf(Still(file));
  SetInt(layer, "aa", 0);
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  std::atomic<int> bad{0}, done{0}, purged{0};
  struct Work {
    XObject e;
    std::atomic<int> *bad, *done, *purged;
    int worker;
  } work[8];
  // Threads of the thread layer, as render workers are: they may hold image-cache entries.
  MTThreadFunc body = [](MTThread, void *argument) -> int32_t {
    Work *w = static_cast<Work *>(argument);
    GVRef v = NewSample();
    for (int i = 0; i < 400; i++) {
      // Half the lookups come after the image left the cache at least once, however the threads run.
      while (i == 200 && w->purged->load() == 0)
        std::this_thread::yield();
      int x = (i * 7 + w->worker) % 64;
      if (Catch([&] {
            double c = At(w->e, v.get(), (x + 0.5) / 64, 0.5)->outColor0[0];
            if (fabs(c - x * 4 / 255.0) > 1e-4)
              (*w->bad)++;
          }) != 0)
        (*w->bad)++;
    }
    (*w->done)++;
    return 0;
  };
  std::vector<MTThread> threads;
  for (int t = 0; t < 8; t++) {
    work[t] = {e, &bad, &done, &purged, t};
    threads.push_back(MTThreadCreate(body, &work[t], MT_PRIORITY_NORMAL));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (MTThread t : threads)
    MTThreadRun(t);
  // The cache drops the image on this thread, where "images" events are delivered at once.
  int purges = 0;
  while (done.load() < 8) {
    ImageCachePurgeByName(file.c_str());
    purges++;
    purged.store(purges);
  }
  for (MTThread t : threads) {
    MTThreadWait(t);
    MTThreadDestroy(t);
  }
  EXPECT_GT(purges, 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
