// The shadow-map fitting of one frame: ShadowMapManager::processLights with
// 4 directional lights of 4 cascades and 8 point lights, a camera and a
// scene box, beside the fitting a user writes by hand: each cascade's
// orthographic box fitted to the 8 corners of the scene box in light space
// (no clipping against the camera's frustum), and the six 90-degree views
// of each point light.  At most 32 layers are handed out, as by the
// manager: the lights that do not fit get none in both.
#include <QList>
#include <QVariant>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <pyx/gl/shadowmapmanager.h>

using namespace Velmont::Pyx;
using ShadowMapManager::Light;

namespace {

struct Frame {
  std::vector<std::unique_ptr<Light>> lights;
  QVariant list;
  QMatrix4x4 projection, camera;
  QPair<QVector3D, QVector3D> bounds{QVector3D(-20, -1, -20), QVector3D(20, 8, 20)};

  Frame() {
    QVariantList objects;
    for (int i = 0; i < 4; i++) {
      auto light = std::make_unique<Light>();
      light->setType(Light::Directional);
      light->setCSMLevels(4);
      QMatrix4x4 t;
      t.rotate(-50.0f - 5.0f * i, 1, 0, 0);
      t.rotate(30.0f * i, 0, 1, 0);
      light->setTransform(t);
      lights.push_back(std::move(light));
    }
    for (int i = 0; i < 8; i++) {
      auto light = std::make_unique<Light>();
      light->setType(Light::Point);
      QMatrix4x4 t;
      t.translate(-14.0f + 4.0f * i, 4.0f, float(i % 3) * 3.0f - 3.0f);
      light->setTransform(t);
      lights.push_back(std::move(light));
    }
    for (const auto &light : lights) objects.push_back(QVariant::fromValue<QObject *>(light.get()));
    list = objects;
    projection.perspective(60.0f, 16.0f / 9.0f, 0.5f, 60.0f);
    camera.lookAt(QVector3D(0, 6, 25), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
  }
};

const Frame &TheFrame() {
  static Frame frame;
  return frame;
}

void BM_ProcessLights(benchmark::State &state) {
  const Frame &frame = TheFrame();
  ShadowMapManager::RenderData data;
  for (auto _ : state) {
    // Every call fits all layers again; only its answer depends on the last.
    benchmark::DoNotOptimize(ShadowMapManager::processLights(
        frame.list, data, &frame.projection, &frame.camera, &frame.bounds));
  }
  state.counters["layers"] = data.projectorCount;
}
BENCHMARK(BM_ProcessLights)->Unit(benchmark::kMicrosecond);

void BM_CornerFitting(benchmark::State &state) {
  const Frame &frame = TheFrame();
  std::vector<QMatrix4x4> layers;
  for (auto _ : state) {
    layers.clear();
    const QVector3D lo = frame.bounds.first, hi = frame.bounds.second;
    for (const auto &light : frame.lights) {
      if (light->type() == Light::Directional) {
        const QMatrix4x4 view = light->transform().inverted();
        for (int level = 0; level < light->csmLevels() && layers.size() < 32; level++) {
          QVector3D mn(FLT_MAX, FLT_MAX, FLT_MAX), mx(-FLT_MAX, -FLT_MAX, -FLT_MAX);
          for (int c = 0; c < 8; c++) {
            const QVector3D p = view.map(QVector3D(c & 1 ? hi.x() : lo.x(), c & 2 ? hi.y() : lo.y(),
                                                   c & 4 ? hi.z() : lo.z()));
            for (int k = 0; k < 3; k++) {
              mn[k] = std::min(mn[k], p[k]);
              mx[k] = std::max(mx[k], p[k]);
            }
          }
          QMatrix4x4 ortho;
          ortho.ortho(mn.x(), mx.x(), mn.y(), mx.y(), -mx.z(), -mn.z());
          layers.push_back(ortho * view);
        }
      } else if (layers.size() + 6 <= 32) {
        const QVector3D eye = light->transform().map(QVector3D());
        static const QVector3D dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                          {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        static const QVector3D ups[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1},
                                         {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
        for (int f = 0; f < 6; f++) {
          QMatrix4x4 m;
          m.perspective(90.0f, 1.0f, 0.05f, 100.0f);
          m.lookAt(eye, eye + dirs[f], ups[f]);
          layers.push_back(m);
        }
      }
    }
    benchmark::DoNotOptimize(layers.data());
  }
  state.counters["layers"] = double(layers.size());
}
BENCHMARK(BM_CornerFitting)->Unit(benchmark::kMicrosecond);

}  // namespace
