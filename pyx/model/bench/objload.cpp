// OBJ import of a 200k-triangle sphere: the reader alone (no context, so no
// upload) and with the upload, beside tinyobjloader's LoadObj and assimp's
// ReadFile (triangulated, identical vertices joined) on the same file; and
// triangulation of 10^5 hexagons and of 100 polygons of 500 corners.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <tiny_obj_loader.h>

#include <EGL/egl.h>
#include <QDir>
#include <QString>
#include <QVector>

#include <pyx/gl/gpumodel.h>
#include <pyx/model/objloader.h>
#include <pyx/model/triangulate.h>

#include "glbench.h"

using namespace Velmont::Pyx;

namespace {

// 317 x 316 quads, caps of triangles: about 200k triangles.
const std::string &SphereFile() {
  // The file is written on the first call in a process, replacing any left by an earlier run;
  // later calls return the stored path.
  static std::string path;
  if (!path.empty()) return path;
  path = QDir::temp().filePath("pyxmodel_bench_sphere.obj").toStdString();
  FILE *f = std::fopen(path.c_str(), "w");
  const int stacks = 317, slices = 316;
  // The upper bound is inclusive: 317 bands need 318 rows of 316 vertices, 100,488 in all. The
  // first and last rows shrink to the poles.
  for (int i = 0; i <= stacks; i++)
    for (int j = 0; j < slices; j++) {
      const double th = M_PI * i / stacks, ph = 2 * M_PI * j / slices;
      std::fprintf(f, "v %.7f %.7f %.7f\nvn %.7f %.7f %.7f\nvt %.6f %.6f\n",
                   std::sin(th) * std::cos(ph), std::cos(th), std::sin(th) * std::sin(ph),
                   std::sin(th) * std::cos(ph), std::cos(th), std::sin(th) * std::sin(ph),
                   double(j) / slices, double(i) / stacks);
    }
  for (int i = 0; i < stacks; i++)
    for (int j = 0; j < slices; j++) {
      // OBJ numbers start at 1, hence the + 1, and the modulo joins the last column to the first.
      // For i = 0, j = 315 the corners are 316, 1, 317 and 632.
      const int a = i * slices + j + 1, b = i * slices + (j + 1) % slices + 1;
      const int c = (i + 1) * slices + (j + 1) % slices + 1, d = (i + 1) * slices + j + 1;
      // One number serves position, texture coordinate and normal, because each vertex wrote one
      // of each.
      std::fprintf(f, "f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, c, c, c, d, d,
                   d);
    }
  std::fclose(f);
  return path;
}

void BM_LoadObjNoUpload(benchmark::State &state) {
  // The default material's white texture is made once, in the context;
  // without a current context the upload is skipped.
  if (!MakeContext()) {
    state.SkipWithError("no GL context");
    return;
  }
  makeDefaultMaterial();
  const QString path = QString::fromStdString(SphereFile());
  const EGLContext context = eglGetCurrentContext();
  // The display must be read before the context is released, since afterwards there is no current
  // display to ask for.
  EGLDisplay display = eglGetCurrentDisplay();
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  for (auto _ : state) {
    QString error;
    delete loadModelFromOBJFile(path, error);
  }
  // Gives the context back to the benchmarks that run after this one.
  if (context != EGL_NO_CONTEXT) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

void BM_LoadObjWithUpload(benchmark::State &state) {
  if (!MakeContext()) {
    state.SkipWithError("no GL context");
    return;
  }
  const QString path = QString::fromStdString(SphereFile());
  for (auto _ : state) {
    QString error;
    GPUModel *model = loadModelFromOBJFile(path, error);
    // Also checks that the whole sphere ends up in a single drawable; a failed load still reaches
    // the delete, which accepts null.
    if (!model || model->numDrawables() != 1) state.SkipWithError("the load failed");
    delete model;
  }
}

void BM_TinyObjLoader(benchmark::State &state) {
  const std::string &path = SphereFile();
  for (auto _ : state) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // The last argument asks for triangulation, so the quads are split here as in the other
    // readers.
    tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr, true);
    benchmark::DoNotOptimize(shapes.data());
  }
}

void BM_Assimp(benchmark::State &state) {
  const std::string &path = SphereFile();
  for (auto _ : state) {
    // The importer owns the scene, so each iteration also pays for freeing it.
    Assimp::Importer importer;
    const aiScene *scene =
        importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    benchmark::DoNotOptimize(scene);
  }
}

void Polygons(int count, int corners, std::vector<float> &positions, std::vector<int32_t> &index) {
  positions.clear();
  index.clear();
  for (int p = 0; p < count; p++)
    for (int k = 0; k < corners; k++) {
      // Radii alternate between 0.8 and 1. With 500 corners the inner ones are notches, as the
      // chord between their neighbours lies at cos(2 pi / 500), about 0.9999; with 6 it lies at
      // 0.5, so the hexagon stays convex.
      const double a = 2 * M_PI * k / corners, r = k % 2 ? 1.0 : 0.8;
      positions.insert(positions.end(), {float(r * std::cos(a) + p), float(r * std::sin(a)), 0.0f});
      index.push_back(p * corners + k);
    }
}

void BM_Triangulate(benchmark::State &state) {
  const int count = int(state.range(0)), corners = int(state.range(1));
  std::vector<float> positions;
  std::vector<int32_t> index;
  // The polygons are built outside the timed loop.
  Polygons(count, corners, positions, index);
  QVector<uint32_t> out;
  for (auto _ : state) {
    // Emptied each time, or the triangles of all iterations would pile up.
    out.clear();
    for (int p = 0; p < count; p++)
      Triangulate3D(corners, index.data() + p * corners, positions.data(), out);
    benchmark::DoNotOptimize(out.data());
  }
  // An item is one polygon, not one triangle, so the rates of the two sizes are not directly
  // comparable.
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK(BM_LoadObjNoUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadObjWithUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyObjLoader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assimp)->Unit(benchmark::kMillisecond);
// A polygon of n corners splits into n - 2 triangles: about 400,000 for the hexagons and 49,800
// for the large polygons.
BENCHMARK(BM_Triangulate)->Args({100000, 6})->Args({100, 500})->Unit(benchmark::kMillisecond);
