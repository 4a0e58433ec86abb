// Cube maps on llvmpipe (EGL surfaceless, software): a 2048 x 1024 float
// panorama rendered into a cube of 256 x 256 faces, mipmaps included, time
// per cube.
#include <math.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/zelimagecubemaputils.h>

#include "glbench.h"

using namespace Velmont::Pyx;
using namespace Velmont::Pyx::ZelImageCubemapUtils;

namespace {

// Uploads one synthetic RGBA float panorama before timing starts, then renders it into a new cube
// map in each iteration, so that the time holds the creation, rendering and release of the cube
// but not the making of the panorama.
void BM_CubemapFromPanorama(benchmark::State &state) {
  if (!MakeContext()) return state.SkipWithError("no GL context");
  const int w = 2048, h = 1024;
  std::vector<float> texels;
  // Room for 2048 * 1024 * 4 floats, 32 MiB, so the loop does not reallocate.
  texels.reserve(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      texels.insert(texels.end(), {float(x) / w, float(y) / h, 0.5f + 0.5f * sinf(0.01f * float(x + y)), 1.0f});
  auto source = std::make_unique<Texture>();
  source->setTarget(GL_TEXTURE_2D);
  source->bind();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, texels.data());
  source->unbind();
  for (auto _ : state) {
    ZelRenderCubemap_LatLongSphere renderer;
    renderer._sourceTexture = source.get();
    std::unique_ptr<Texture> cube(renderToNewCubemap(&renderer, 256, GL_RGBA32F, GL_TEXTURE_CUBE_MAP));
    if (!cube) return state.SkipWithError("no cube map");
    // GL calls may return before their work is done; without this wait, rendering could fall
    // outside the iteration that asked for it.
    glFinish();
  }
}
BENCHMARK(BM_CubemapFromPanorama)->Unit(benchmark::kMillisecond);

}  // namespace
