// Frames of the shadow-map pass on llvmpipe: a 100,000-triangle ground grid
// under five point lights and two directional lights (32 layers of 256 x 256)
// drawn in each of the three layer strategies (eight layers per draw
// through the geometry stage, the viewport-layer-array extension, and one
// layer at a time attached alone, the form a user writes first), each frame
// dirty and finished with glFinish; beside them the first form, which draws
// every layer on its own each frame straight into the moments and then
// filters them (the 7-tap Gaussian, its default, or the 3 x 3 gap fill).
#include <QSharedPointer>

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shadowmapmanager.h>
#include <pyx/renderpasses/shadowmap.h>

#include "../tests/support/passmodel.h"
#include "glbench.h"

using namespace Velmont::Pyx;
using ShadowMapManager::Light;

namespace {

constexpr int kGrid = 224;  // 224 x 224 quads: 100,352 triangles

struct Scene {
  std::unique_ptr<GPUModel> model;
  std::vector<std::unique_ptr<Light>> lights;
  QVariantList list;

  Scene() {
    auto *plan = new InstanceDataPlan("TaviInstance");
    plan->addMember(InstanceDataPlan::eMat4, "ModelMatrix");
    InstanceDataRegistry::Instance().registerPlan(plan);
    std::vector<float> v;
    std::vector<unsigned> idx;
    for (int j = 0; j <= kGrid; j++)
      for (int i = 0; i <= kGrid; i++) {
        const float x = -4.0f + 8.0f * i / kGrid, z = -4.0f + 8.0f * j / kGrid;
        for (float c : {x, 0.3f * std::sin(3.0f * x) * std::cos(2.0f * z), z}) v.push_back(c);
      }
    for (int j = 0; j < kGrid; j++)
      for (int i = 0; i < kGrid; i++) {
        const unsigned a = unsigned(j * (kGrid + 1) + i), b = a + 1, c = a + kGrid + 1, d = c + 1;
        for (unsigned k : {a, b, d, a, d, c}) idx.push_back(k);
      }
    model = TriangleModel(v, idx, {unsigned(idx.size())}, {{{-4, -0.3f, -4}, {4, 0.3f, 4}}}, plan,
                          GPUModel::DrawableDoubleSided);
    for (int i = 0; i < 7; i++) {
      lights.push_back(std::make_unique<Light>());
      QMatrix4x4 t;
      if (i < 5) {
        t.translate(-3.0f + 1.5f * i, 2.0f, 0.5f);
      } else {
        lights.back()->setType(Light::Directional);
        t.rotate(i == 5 ? 70.0f : 110.0f, 1, 0, 0);
      }
      lights.back()->setTransform(t);
      list.push_back(QVariant::fromValue<QObject *>(lights.back().get()));
    }
  }
};

// One scene for every benchmark: it registers the plan once.
Scene &SharedScene() {
  static Scene scene;
  return scene;
}

void BM_ShadowMapFrame(benchmark::State &state) {
  if (!MakeContext()) {
    state.SkipWithError("no GL context");
    return;
  }
  Scene &scene = SharedScene();
  struct Way {
    const char *vendor;
    int extension;
  } ways[3] = {{"ATI Technologies Inc.", 0}, {"Mesa", 1}, {"Mesa", 0}};
  const Way &way = ways[state.range(0)];
  setShadowMapDriverOverride(way.vendor, way.extension);
  ShadowMapRenderPass2 pass;
  setShadowMapDriverOverride(nullptr, -1);
  pass.setInput(0, QVariant::fromValue(scene.model.get()));
  pass.setInput(2, QVariant(scene.list));
  pass.setInput(6, QVariant(QVector3D(-4, -0.3f, -4)));
  pass.setInput(7, QVariant(QVector3D(4, 0.3f, 4)));
  pass.setInput(8, QVariant(3));
  pass.setInput(9, QVariant(QSize(256, 256)));
  for (auto _ : state) {
    pass.start(nullptr);
    glFinish();
  }
  state.counters["layers"] = pass.renderData().projectorCount;
  state.SetLabel(state.range(0) == 0 ? "batches of 8" : state.range(0) == 1 ? "layer array"
                                                                           : "one layer at a time");
}
BENCHMARK(BM_ShadowMapFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShadowMapFirstFormFrame(benchmark::State &state) {
  if (!MakeContext()) {
    state.SkipWithError("no GL context");
    return;
  }
  Scene &scene = SharedScene();
  ShadowMapRenderPass pass;
  pass.setInput(0, QVariant::fromValue(scene.model.get()));
  pass.setInput(2, QVariant(scene.list));
  pass.setInput(5, QVariant(QVector3D(-4, -0.3f, -4)));
  pass.setInput(6, QVariant(QVector3D(4, 0.3f, 4)));
  pass.setInput(7, QVariant(int(state.range(0))));
  pass.setInput(8, QVariant(QSize(256, 256)));
  for (auto _ : state) {
    pass.start(nullptr);
    glFinish();
  }
  state.counters["layers"] = pass.renderData().projectorCount;
  state.SetLabel(state.range(0) == 1 ? "first form, Gaussian" : "first form, gap fill");
}
BENCHMARK(BM_ShadowMapFirstFormFrame)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
