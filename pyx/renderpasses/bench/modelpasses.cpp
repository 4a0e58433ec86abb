// Frames of the model, forward and visibility-buffer passes on llvmpipe at 640 x 480: a
// 200,000-triangle wavy grid read from an OBJ file (one material, white
// maps), beside the baseline a user writes first, a bare program drawing
// the same vertex array and index buffer with one glDrawElements into a
// framebuffer of the same size.  The ratio is the cost of the passes, the
// instance data and the texture manager.  Each frame ends with glFinish.
#include <cmath>
#include <memory>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <pyx/gl/bindable.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/model/objloader.h>
#include <pyx/renderpasses/modelpasses.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/visibilitybuffer.h>

#include "glbench.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 640, kH = 480;
constexpr int kGrid = 317;  // 317 x 317 quads: 200,978 triangles

struct Scene {
  QTemporaryDir folder;
  std::unique_ptr<GPUModel> model;
  QMatrix4x4 projection, camera;

  Scene() {
    QImage white(1, 1, QImage::Format_RGBA8888);
    white.fill(QColor(255, 255, 255, 255));
    white.save(folder.filePath(QStringLiteral("white.png")));
    QFile mtl(folder.filePath(QStringLiteral("grid.mtl")));
    mtl.open(QIODevice::WriteOnly);
    mtl.write("newmtl m\nKd 0.6 0.5 0.4\nKs 0.3 0.3 0.3\nNs 20\nd 1\n"
              "map_Kd white.png\nmap_Ks white.png\n");
    mtl.close();
    QFile obj(folder.filePath(QStringLiteral("grid.obj")));
    obj.open(QIODevice::WriteOnly | QIODevice::Text);
    QTextStream out(&obj);
    out << "mtllib grid.mtl\n";
    for (int j = 0; j <= kGrid; j++)
      for (int i = 0; i <= kGrid; i++) {
        const double x = -2.0 + 4.0 * i / kGrid, y = -1.5 + 3.0 * j / kGrid;
        out << "v " << x << ' ' << y << ' ' << 0.2 * std::sin(4 * x) * std::cos(3 * y) << '\n';
        out << "vt " << double(i) / kGrid << ' ' << double(j) / kGrid << '\n';
      }
    out << "vn 0 0 1\nusemtl m\n";
    for (int j = 0; j < kGrid; j++)
      for (int i = 0; i < kGrid; i++) {
        const int a = j * (kGrid + 1) + i + 1, b = a + 1, c = a + kGrid + 1, d = c + 1;
        out << "f " << a << '/' << a << "/1 " << b << '/' << b << "/1 " << d << '/' << d
            << "/1\nf " << a << '/' << a << "/1 " << d << '/' << d << "/1 " << c << '/' << c
            << "/1\n";
      }
    out.flush();
    obj.close();
    QString error;
    model.reset(loadModelFromOBJFile(folder.filePath(QStringLiteral("grid.obj")), error));
    projection.perspective(50.0f, float(kW) / kH, 0.5f, 20.0f);
    camera.translate(0, 0, -4);
  }
};

Scene *SharedScene() {
  static Scene scene;
  return scene.model ? &scene : nullptr;
}

// The scene in a current context, or null with the benchmark skipped.
Scene *ReadyScene(benchmark::State &state) {
  if (!MakeContext()) {
    state.SkipWithError("no GL context");
    return nullptr;
  }
  Scene *scene = SharedScene();
  if (!scene) state.SkipWithError("the model did not load");
  return scene;
}

template <typename Pass>
void BM_PassFrame(benchmark::State &state) {
  Scene *scene = ReadyScene(state);
  if (!scene) return;
  Pass pass;
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, QVariant(scene->projection));
  pass.setInput(2, QVariant(scene->camera));
  pass.setInput(3, QVariant::fromValue(scene->model.get()));
  glViewport(0, 0, kW, kH);
  pass.start(nullptr);  // the first frame builds the program and the targets
  glFinish();
  for (auto _ : state) {
    pass.start(nullptr);
    glFinish();
  }
}
BENCHMARK_TEMPLATE(BM_PassFrame, ModelRenderPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PassFrame, ForwardRenderPass)->Unit(benchmark::kMillisecond)->UseRealTime();
// The visibility-buffer geometry pass: its frame also clears the lists
// (in GL4 mode the 4096 x 4096 node buffer).
BENCHMARK_TEMPLATE(BM_PassFrame, VisibilityBufferRenderPass)->Unit(benchmark::kMillisecond)->UseRealTime();

const char kBareVertex[] = R"(#version 150
uniform mat4 u_MVP;
in vec3 va_Vertex;
void main() { gl_Position = u_MVP * vec4(va_Vertex, 1.0); }
)";
const char kBareFragment[] = R"(#version 150
out vec4 out_FragColor;
void main() { out_FragColor = vec4(0.6, 0.5, 0.4, 1.0); }
)";

void BM_BareDrawElements(benchmark::State &state) {
  Scene *scene = ReadyScene(state);
  if (!scene) return;
  DrawBuffers *drawable = scene->model->drawBuffers(0);
  ShaderProgram program;
  program.setFragDataLocations({QStringLiteral("out_FragColor")});
  program.addShader(GL_VERTEX_SHADER, QString::fromLatin1(kBareVertex));
  program.addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kBareFragment));
  program.compile();
  program.link();
  FramebufferObject framebuffer;
  std::vector<std::unique_ptr<Texture>> colour;
  std::unique_ptr<Texture> depth;
  AutoBinder framebufferBound(&framebuffer);
  remakeTargets(&framebuffer, colour, {GL_RGBA}, depth, kW, kH);
  framebuffer.setDrawBuffers();
  {
    AutoBinder vaoBound(drawable->VAO().data());
    drawable->VAO()->enableShaderProgramArrays(&program);
  }
  glViewport(0, 0, kW, kH);
  for (auto _ : state) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    AutoBinder programBound(&program);
    program.setUniform(QStringLiteral("u_MVP"), QVariant(scene->projection * scene->camera));
    AutoBinder vaoBound(drawable->VAO().data());
    AutoBinder indexBound(drawable->indexBO().data());
    glDrawElements(GL_TRIANGLES, drawable->numIndexes(), GL_UNSIGNED_INT, nullptr);
    glFinish();
  }
  glDisable(GL_DEPTH_TEST);
  framebuffer.detachAll();
  state.counters["indices"] = drawable->numIndexes();
}
BENCHMARK(BM_BareDrawElements)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
