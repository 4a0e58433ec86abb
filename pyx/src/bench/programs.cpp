// Shader programs and draws on llvmpipe (EGL surfaceless, software):
// - building a program from its cached binary (cachedLoadLink on a hit)
//   beside compiling and linking it from source, the path a user without
//   the cache takes (each baseline source differs by a comment line, so
//   that Mesa's own shader cache, which program binaries need, misses);
// - 64 instances drawn with draw IDs, one plain call per instance after
//   setting "u_DrawID", beside the base-instance call that draws them all,
//   into a 1 x 1 target so that the per-call cost shows.
#include <memory>

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shadercachemanager.h>
#include <pyx/gl/shaderprogram.h>

#include "glbench.h"

using namespace Velmont::Pyx;

namespace {

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nin vec2 va_TexCoord;\nout vec2 vo_TexCoord;\n"
    "void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }\n";
// A fragment stage with some work in it, and the utility stage beside it.
const char *kFrag = R"(#version 150
in vec2 vo_TexCoord;
out vec4 out_FragColor;
uniform vec4 u_Tint;
vec4 gammaCorrect(vec4 color, float gamma);
vec2 directionToLatLong(vec3 dir);
void main() {
  vec3 dir = normalize(vec3(vo_TexCoord * 2.0 - 1.0, 1.0));
  vec4 c = vec4(0.0);
  for (int i = 0; i < 8; i++) c += vec4(directionToLatLong(dir + float(i) * 0.01), 0.5, 1.0);
  out_FragColor = gammaCorrect(c * u_Tint / 8.0, 2.2);
}
)";

// The program; a serial number other than 0 makes its sources unique.
std::unique_ptr<ShaderProgram> NewProgram(int serial = 0) {
  auto p = std::make_unique<ShaderProgram>();
  const QString mark = serial ? QStringLiteral("// %1\n").arg(serial) : QString();
  p->addShader(GL_VERTEX_SHADER, kVert + mark);
  p->addShader(GL_FRAGMENT_SHADER, kFrag + mark);
  p->addShaderFromFile(GL_FRAGMENT_SHADER, "PyxUtilities.glslc");
  return p;
}

void BM_LinkFromSource(benchmark::State &state) {
  if (!MakeContext()) return state.SkipWithError("no GL context");
  static int serial = 0;
  for (auto _ : state) {
    auto p = NewProgram(++serial);
    if (!p->link()) return state.SkipWithError("link failed");
    glFinish();
  }
}
BENCHMARK(BM_LinkFromSource)->Unit(benchmark::kMillisecond);

void BM_LoadFromCache(benchmark::State &state) {
  if (!MakeContext()) return state.SkipWithError("no GL context");
  QTemporaryDir dir;
  ShaderCacheManager::Instance().setCacheParentDirectory(QDir(dir.path()));
  NewProgram()->cachedLoadLink();  // writes the entry
  for (auto _ : state) {
    auto p = NewProgram();
    if (!p->cachedLoadLink()) return state.SkipWithError("the entry did not load");
    glFinish();
  }
}
BENCHMARK(BM_LoadFromCache)->Unit(benchmark::kMillisecond);

// Draws 64 instances of a point into a 1 x 1 target, by draw ID or by base
// instance.
void DrawInstances(benchmark::State &state, bool baseInstance) {
  if (!MakeContext()) return state.SkipWithError("no GL context");
  if (baseInstance && !DrawBuffers::isBaseInstanceDrawingSupported())
    return state.SkipWithError("no base-instance drawing");
  DrawBuffers::useBaseInstanceDrawing(baseInstance);
  GLSLMacroProcessor processor;
  DrawBuffers::setup(&processor);
  ShaderProgram p;
  p.setMacroProcessor(&processor);
  p.addShader(GL_VERTEX_SHADER, R"(#version 150
#ifdef DRAW_BUFFER_USE_BASE_INSTANCE
uint getDrawID();
#else
uniform uint u_DrawID;
uint getDrawID() { return u_DrawID; }
#endif
in vec3 va_Vertex;
flat out uint vo_ID;
void main() { vo_ID = getDrawID(); gl_Position = vec4(va_Vertex, 1.0); }
)");
  p.addShaderFromFile(GL_VERTEX_SHADER, "PyxUtilities.vert");
  p.addShader(GL_FRAGMENT_SHADER,
              "#version 150\nflat in uint vo_ID;\nout vec4 o;\nvoid main() { o = vec4(float(vo_ID)); }\n");
  if (!p.link()) return state.SkipWithError("link failed");

  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glViewport(0, 0, 1, 1);
  {
    QSharedPointer<VertexArrayObject> vao = OpenGLDeviceContext::current()->newVAO();
    QSharedPointer<BufferObject> points = OpenGLDeviceContext::current()->newBuffer();
    points->setTarget(GL_ARRAY_BUFFER);
    const float point[3] = {0, 0, 0};
    vao->upload("va_Vertex", points, point, 3, 3, GL_STATIC_DRAW);
    DrawBuffers d;
    d.setVAO(vao);
    d.setVertexCount(1);
    d.setPrimitiveType(GL_POINTS);
    d.setInstanceCount(64);
    d.setDrawIDBase(100);
    p.bind();
    d.bind();
    vao->enableShaderProgramArrays(&p);
    for (auto _ : state) {
      d.draw(&p);
      glFinish();
    }
    d.unbind();
    p.unbind();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
  DrawBuffers::useBaseInstanceDrawing(false);
  DrawBuffers::getAndResetTotalDrawCalls();
  DrawBuffers::getAndResetTotalDrawBatches();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
}

void BM_DrawIDInstances(benchmark::State &state) {
  DrawInstances(state, false);
}
BENCHMARK(BM_DrawIDInstances)->Unit(benchmark::kMicrosecond);

void BM_BaseInstanceInstances(benchmark::State &state) {
  DrawInstances(state, true);
}
BENCHMARK(BM_BaseInstanceInstances)->Unit(benchmark::kMicrosecond);

}  // namespace
