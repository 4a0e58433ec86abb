// The GPU model's per-frame work:
// - frustumCull and sceneBounds over 10^5 boxed commands, beside the test a
//   user writes by hand: six normalised planes per transform and a loop
//   over the boxes taking the union of the kept ones;
// - GPUModel::draw of 1,000 drawables of one command each on llvmpipe,
//   beside a loop of glDrawElementsBaseVertex over the same buffers (each
//   after setting "u_DrawID"), into a 1 x 1 target.
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>

#include "glbench.h"

using namespace Velmont::Pyx;

namespace {

// Times two jobs of GPUModel, each against a plain loop over the same data. The culling pair
// shares one random scene from Scene(), and the drawing pair shares the GL objects from Draws(),
// so a difference in time comes from the method and not from the input. Both scenes are built on
// first use, before the timed loop of the benchmark that asks for them. The drawing pair needs a
// GL context and is skipped without one.
constexpr int kBoxes = 100000, kTransforms = 64;

struct CullScene {
  std::vector<QMatrix4x4> worlds;
  std::vector<GPUModel::BoundingBox> boxes;
  std::vector<int> transformOf;
  QMatrix4x4 viewProjection;
  CullScene() {
    // The fixed seed gives the same sequence of random numbers in each run, which keeps timings
    // comparable.
    QRandomGenerator rng(7);
    auto u = [&](double a, double b) { return float(a + (b - a) * rng.generateDouble()); };
    for (int t = 0; t < kTransforms; ++t) {
      QMatrix4x4 m;
      m.translate(u(-3, 3), u(-3, 3), u(-3, 3));
      // The z component of 1 keeps the rotation axis from being the zero vector. QMatrix4x4
      // multiplies on the right, so a point is rotated first and then translated.
      m.rotate(u(0, 360), u(-1, 1), u(-1, 1), 1);
      worlds.push_back(m);
    }
    for (int b = 0; b < kBoxes; ++b) {
      const float x = u(-10, 10), y = u(-10, 10), z = u(-10, 10);
      // The upper corner adds at least 0.1 on each axis, so upper exceeds lower, which the corner
      // choice in the plain loop relies on.
      boxes.push_back({{x, y, z}, {x + u(0.1, 1), y + u(0.1, 1), z + u(0.1, 1)}});
      transformOf.push_back(int(rng.bounded(kTransforms)));
    }
    viewProjection.perspective(60, 1.5f, 0.5f, 40);
    viewProjection.lookAt(QVector3D(1, 2, 15), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
  }
};

const CullScene &Scene() {
  static CullScene scene;
  return scene;
}

void BM_ModelFrustumCullAndBounds(benchmark::State &state) {
  const CullScene &s = Scene();
  GPUModel model;
  model.setDeleteOnClear(true);
  for (const QMatrix4x4 &w : s.worlds) model.addTransform(-1, w);
  model.updateTransforms();
  model.loadBoundingBoxes(s.boxes.data(), kBoxes);
  auto *buffers = new DrawBuffers();
  std::vector<DrawElementsIndirectCommand> commands(kBoxes, DrawElementsIndirectCommand{6, 1, 0, 0, 0});
  buffers->setDrawElementsIndirectCommands(commands.data(), kBoxes);
  const int id = model.add(buffers, 1, nullptr, nullptr, 0);
  for (int c = 0; c < kBoxes; ++c) {
    // Command c takes box c and the transform at transformOf[c], the same pairing as in the plain
    // loop; it relies on the transforms having been added in the order of worlds.
    model.useTransform(id, c, s.transformOf[c]);
    model.useBoundingBox(id, c, c);
  }
  for (auto _ : state) {
    // Starts each iteration from the same state, so that one cull does not build on the result of
    // the last.
    model.resetCulling();
    benchmark::DoNotOptimize(model.frustumCull(s.viewProjection));
    benchmark::DoNotOptimize(model.sceneBounds());
  }
  // Counts boxes, so the reported rate is boxes per second and can be compared between the two
  // benchmarks.
  state.SetItemsProcessed(int64_t(state.iterations()) * kBoxes);
}
BENCHMARK(BM_ModelFrustumCullAndBounds)->Unit(benchmark::kMillisecond);

void BM_PlainLoopCullAndBounds(benchmark::State &state) {
  const CullScene &s = Scene();
  std::vector<char> culled(kBoxes);
  for (auto _ : state) {
    // Six normalised planes per transform, then the positive-vertex test.
    std::vector<std::array<QVector4D, 6>> planes(kTransforms);
    for (int t = 0; t < kTransforms; ++t) {
      // Planes drawn from the combined matrix lie in the space of the untransformed boxes, so 64
      // sets of planes are computed and no box corner is transformed.
      const QMatrix4x4 m = s.viewProjection * s.worlds[t];
      const QVector4D r3 = m.row(3);
      for (int p = 0; p < 6; ++p) {
        // Even p adds a row and odd p subtracts it: p = 0 and 1 give r3 + row 0 and r3 - row 0,
        // the left and right planes, and p = 4 and 5 use row 2 for near and far.
        QVector4D plane = (p % 2 == 0) ? r3 + m.row(p / 2) : r3 - m.row(p / 2);
        // Scales the normal to length 1, so that the test below yields a true distance; its sign
        // would be the same without it.
        plane /= plane.toVector3D().length();
        planes[t][p] = plane;
      }
    }
    // Inverted limits: the first kept box replaces them, and if no box is kept lo stays above hi.
    float lo[3] = {1e20f, 1e20f, 1e20f}, hi[3] = {-1e20f, -1e20f, -1e20f};
    for (int b = 0; b < kBoxes; ++b) {
      const GPUModel::BoundingBox &box = s.boxes[b];
      bool out = false;
      for (const QVector4D &p : planes[s.transformOf[b]]) {
        // Picks the corner farthest along the plane's normal; if even that one is behind, the
        // whole box is. With normal (1, 0, 0), w = 2 and x from -5 to -3, it takes -3, gets -1,
        // and the box is out. A box that just touches the plane, with 0, is out too.
        const float x = p.x() >= 0 ? box.upper[0] : box.lower[0];
        const float y = p.y() >= 0 ? box.upper[1] : box.lower[1];
        const float z = p.z() >= 0 ? box.upper[2] : box.lower[2];
        if (p.x() * x + p.y() * y + p.z() * z + p.w() <= 0) {
          out = true;
          break;
        }
      }
      culled[b] = out;
      if (!out)
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], box.lower[k]);
          hi[k] = std::max(hi[k], box.upper[k]);
        }
    }
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
    benchmark::DoNotOptimize(culled.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBoxes);
}
BENCHMARK(BM_PlainLoopCullAndBounds)->Unit(benchmark::kMillisecond);

constexpr int kDrawables = 1000;

// The shared geometry of the draw benchmarks: one triangle per drawable.
struct DrawScene {
  std::unique_ptr<ShaderProgram> program;
  QSharedPointer<VertexArrayObject> vao;
  QSharedPointer<BufferObject> index;
  GLuint texture = 0, framebuffer = 0;
  bool ok = false;
  DrawScene() {
    program = std::make_unique<ShaderProgram>();
    program->addShader(GL_VERTEX_SHADER,
                       "#version 150\nuniform uint u_DrawID;\nin vec3 va_Vertex;\nflat out uint vo_ID;\n"
                       "void main() { vo_ID = u_DrawID; gl_Position = vec4(va_Vertex, 1.0); }\n");
    program->addShader(GL_FRAGMENT_SHADER,
                       "#version 150\nflat in uint vo_ID;\nout vec4 o;\nvoid main() { o = vec4(float(vo_ID)); }\n");
    // Leaves ok false, which Draws() reports as a null scene.
    if (!program->link()) return;
    vao = OpenGLDeviceContext::current()->newVAO();
    QSharedPointer<BufferObject> vertices = OpenGLDeviceContext::current()->newBuffer();
    vertices->setTarget(GL_ARRAY_BUFFER);
    // Reaches past the clip square to 3 on two sides, so this one triangle covers the whole
    // target.
    const float triangle[9] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
    vao->upload("va_Vertex", vertices, triangle, 9, 3, GL_STATIC_DRAW);
    index = OpenGLDeviceContext::current()->newBuffer();
    index->setTarget(GL_ELEMENT_ARRAY_BUFFER);
    const unsigned indices[3] = {0, 1, 2};
    {
      AutoBinder bound(index.data());
      index->uploadGLuintData(indices, 3, GL_STATIC_DRAW);
    }
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer);
    // Stays bound after the constructor; both draw benchmarks render into it without binding it
    // again.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glViewport(0, 0, 1, 1);
    ok = true;
  }
  // Makes a new object that the caller has to own or pass on; the vertex array and index buffer
  // are shared between all of them. The command stands for 3 indices, 1 instance and zero offsets.
  DrawBuffers *newBuffers() const {
    auto *d = new DrawBuffers();
    d->setVAO(vao);
    d->setIndexedDraw(index, 3, GL_UNSIGNED_INT);
    d->setPrimitiveType(GL_TRIANGLES);
    const DrawElementsIndirectCommand command = {3, 1, 0, 0, 0};
    d->setDrawElementsIndirectCommands(&command, 1);
    return d;
  }
};

DrawScene *Draws() {
  // Runs once, so a failure is remembered as well: later calls return null without trying again.
  static DrawScene *scene = MakeContext() ? new DrawScene() : nullptr;
  return scene && scene->ok ? scene : nullptr;
}

void BM_ModelDraw(benchmark::State &state) {
  DrawScene *s = Draws();
  if (!s) return state.SkipWithError("no GL context");
  GPUModel model;
  for (int i = 0; i < kDrawables; ++i) model.add(s->newBuffers(), 1, nullptr, nullptr, 0);
  s->program->bind();
  for (auto _ : state) {
    model.draw(s->program.get(), nullptr, 0, 0, WindingNoCulling, false);
    // Waits for the software rasteriser, so the time covers the drawing and not only the
    // submission of the calls.
    glFinish();
  }
  s->program->unbind();
  state.SetItemsProcessed(int64_t(state.iterations()) * kDrawables);
}
BENCHMARK(BM_ModelDraw)->Unit(benchmark::kMicrosecond);

void BM_PlainDrawElementsLoop(benchmark::State &state) {
  DrawScene *s = Draws();
  if (!s) return state.SkipWithError("no GL context");
  s->program->bind();
  const GLint location = s->program->getUniformLocationNameID();
  std::unique_ptr<DrawBuffers> d(s->newBuffers());
  // Binding and array setup happen once, outside the timed loop, which leaves one uniform update
  // and one draw call per drawable as the measured cost.
  d->bind();
  s->vao->enableShaderProgramArrays(s->program.get());
  for (auto _ : state) {
    for (int i = 0; i < kDrawables; ++i) {
      glUniform1ui(location, GLuint(i));
      // With an index buffer bound, the null pointer is byte offset 0 into it.
      glDrawElementsBaseVertex(GL_TRIANGLES, 3, GL_UNSIGNED_INT, nullptr, 0);
    }
    glFinish();
  }
  d->unbind();
  s->program->unbind();
  state.SetItemsProcessed(int64_t(state.iterations()) * kDrawables);
}
BENCHMARK(BM_PlainDrawElementsLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
