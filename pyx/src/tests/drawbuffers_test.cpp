// Drawables and the device context on a real context: the full-screen quad
// drawn into a 64 x 48 texture against numpy's pixel centres, the gamma
// utility against numpy, draw IDs of instances and draw commands read from
// an integer texture (plain and base-instance drawing), and the GL calls,
// counters, checks and binding hand-over observed through recording
// wrappers.
#include <QSharedPointer>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>

#include "drawid.h"
#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Positions are taken as clip coordinates with w = 1, so corners at -1 and 1 cover the whole
// viewport. The input names must equal the names under which the quad's vertex array holds its
// buffers.
const char *kQuadVert =
    "#version 150\nin vec3 va_Vertex;\nin vec2 va_TexCoord;\nout vec2 vo_TexCoord;\n"
    "void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }\n";

// With utilities set, a second fragment shader is linked in that defines the functions the first
// one merely declares. The link check is non-fatal because a fatal gtest assertion cannot be used
// in a function that returns a value; on failure the log is printed and the unlinked program
// returned.
std::unique_ptr<ShaderProgram> QuadProgram(const char *frag, bool utilities = false) {
  auto p = std::make_unique<ShaderProgram>();
  p->addShader(GL_VERTEX_SHADER, kQuadVert);
  p->addShader(GL_FRAGMENT_SHADER, frag);
  if (utilities) p->addShaderFromFile(GL_FRAGMENT_SHADER, "PyxUtilities.glslc");
  EXPECT_TRUE(p->link()) << p->log().toStdString();
  return p;
}

// Stops at the first text that is not a number, so broken script output gives a short vector,
// which the size check in MaxDifference then reports.
std::vector<float> ParseFloats(const std::string &text) {
  std::vector<float> v;
  std::istringstream in(text);
  float f;
  while (in >> f) v.push_back(f);
  return v;
}

// Returns the largest absolute difference per element. Different lengths are a test failure of
// their own, and the loop stays within the shorter vector.
float MaxDifference(const std::vector<float> &a, const std::vector<float> &b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

void APIENTRY recDrawArrays(GLenum mode, GLint first, GLsizei count) {
  CallRecorder::record("glDrawArrays(" + std::to_string(mode) + ", " + std::to_string(first) + ", " +
                       std::to_string(count) + ")");
  PointerSwap<&glDrawArrays>::original()(mode, first, count);
}
// With an index buffer bound, GL takes the pointer argument as a byte offset into it, so it is
// logged as a plain number. The mode is left out of the text.
void APIENTRY recDrawElements(GLenum mode, GLsizei count, GLenum type, const void *offset) {
  CallRecorder::record("glDrawElements(" + std::to_string(count) + ", " + Hex(type) + ", " +
                       std::to_string(reinterpret_cast<uintptr_t>(offset)) + ")");
  PointerSwap<&glDrawElements>::original()(mode, count, type, offset);
}
void APIENTRY recDrawElementsBaseVertex(GLenum mode, GLsizei count, GLenum type, const void *offset,
                                        GLint baseVertex) {
  CallRecorder::record("glDrawElementsBaseVertex(" + std::to_string(count) + ", " + Hex(type) + ", " +
                       std::to_string(reinterpret_cast<uintptr_t>(offset)) + ", " +
                       std::to_string(baseVertex) + ")");
  PointerSwap<&glDrawElementsBaseVertex>::original()(mode, count, type, offset, baseVertex);
}
// The index type is left out here, so an entry reads count, byte offset, instances.
void APIENTRY recDrawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const void *offset,
                                       GLsizei instances) {
  CallRecorder::record("glDrawElementsInstanced(" + std::to_string(count) + ", " +
                       std::to_string(reinterpret_cast<uintptr_t>(offset)) + ", " +
                       std::to_string(instances) + ")");
  PointerSwap<&glDrawElementsInstanced>::original()(mode, count, type, offset, instances);
}
// The location is ignored and the entry is labelled u_DrawID whatever uniform was set, so code run
// under the watch should set no other unsigned uniform.
void APIENTRY recUniform1ui(GLint location, GLuint value) {
  CallRecorder::record("u_DrawID=" + std::to_string(value));
  PointerSwap<&glUniform1ui>::original()(location, value);
}
void APIENTRY recBindVertexArray(GLuint name) {
  CallRecorder::record("glBindVertexArray(" + std::to_string(name) + ")");
  PointerSwap<&glBindVertexArray>::original()(name);
}
void APIENTRY recBindBuffer(GLenum target, GLuint name) {
  CallRecorder::record("glBindBuffer(" + Hex(target) + ", " + std::to_string(name) + ")");
  PointerSwap<&glBindBuffer>::original()(target, name);
}

// Installs the recording wrappers for as long as the object lives. Anything called before its
// construction, such as a case's setup, stays out of the log.
class DrawCalls {
 public:
  const std::vector<std::string> &calls() const { return _recorder.calls(); }
  void clear() { _recorder.clear(); }

 private:
  // Declared first, so the recorder exists before the first wrapper is installed and is destroyed
  // after the last one is gone.
  CallRecorder _recorder;
  PointerSwap<&glDrawArrays> _a{&recDrawArrays};
  PointerSwap<&glDrawElements> _e{&recDrawElements};
  PointerSwap<&glDrawElementsBaseVertex> _b{&recDrawElementsBaseVertex};
  PointerSwap<&glDrawElementsInstanced> _i{&recDrawElementsInstanced};
  PointerSwap<&glUniform1ui> _u{&recUniform1ui};
  PointerSwap<&glBindVertexArray> _v{&recBindVertexArray};
  PointerSwap<&glBindBuffer> _f{&recBindBuffer};
};

struct Counters {
  uint64_t calls, batches, indices;
  bool operator==(const Counters &o) const {
    return calls == o.calls && batches == o.batches && indices == o.indices;
  }
};
// Reading resets the counters, which are shared by the drawables. A test calls this once at the
// start to drop what earlier draws left behind, and later results then cover just the draws in
// between.
Counters TakeCounters() {
  return {DrawBuffers::getAndResetTotalDrawCalls(), DrawBuffers::getAndResetTotalDrawBatches(),
          DrawBuffers::getAndResetTotalDrawIndices()};
}

// The indices are zeros, which makes each triangle degenerate: these buffers are for watching
// calls, not pixels. GL keeps the element array binding in the bound vertex array, so call this
// with no vertex array bound, or the bind and unbind here would change that array's index buffer.
QSharedPointer<BufferObject> IndexBuffer(int count, unsigned type) {
  QSharedPointer<BufferObject> b = OpenGLDeviceContext::current()->newBuffer();
  b->setTarget(GL_ELEMENT_ARRAY_BUFFER);
  std::vector<unsigned> uints(size_t(count), 0u);
  std::vector<unsigned short> shorts(size_t(count), 0);
  // A new buffer needs a bind for its first upload. The guard is declared after b and so unbinds
  // while the buffer is still alive.
  AutoBinder binder(b.data());
  if (type == GL_UNSIGNED_SHORT)
    b->uploadGLushortData(shorts.data(), count, GL_STATIC_DRAW);
  else
    b->uploadGLuintData(uints.data(), count, GL_STATIC_DRAW);
  return b;
}

}  // namespace

class Drawables : public GLTest {};

TEST_F(Drawables, DeviceContextQuadAndFactories) {
  QSharedPointer<OpenGLDeviceContext> device = OpenGLDeviceContext::current();
  ASSERT_TRUE(device);
  QSharedPointer<DrawBuffers> quad = device->fullscreenQuad();
  // The quad is cached: asking again returns the same object, while newFullscreenQuad() below
  // builds another one with its own vertex array.
  EXPECT_EQ(device->fullscreenQuad(), quad);
  OpenGLDeviceContext copy = *device;
  EXPECT_EQ(copy.fullscreenQuad(), quad) << "a copy shares the quad";
  // Two triangles with three vertices each and no shared corners, hence no index buffer.
  EXPECT_EQ(quad->numVerts(), 6);
  EXPECT_EQ(quad->numIndexes(), 0);
  EXPECT_TRUE(quad->indexBO().isNull());
  EXPECT_EQ(quad->numDrawCommands(), 0);
  // The quad's arrays as GL holds them.
  const std::vector<std::pair<const char *, std::vector<float>>> arrays = {
      {"va_Vertex", {-1, 1, -1, -1, -1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1}},
      {"va_TexCoord", {0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1}}};
  // The texture coordinate is (position + 1) / 2 on both axes, so corner (-1, 1) gets (0, 1).
  // valueCount counts floats, 18 and 12 here, not the six vertices.
  for (const auto &[name, values] : arrays) {
    QSharedPointer<BufferObject> b = quad->VAO()->bo(name);
    ASSERT_TRUE(b) << name;
    EXPECT_EQ(b->valueCount(), int(values.size()));
    std::vector<float> held(values.size());
    glBindBuffer(GL_COPY_READ_BUFFER, b->getBO());
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, GLsizeiptr(held.size() * 4), held.data());
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    EXPECT_EQ(held, values) << name;
  }
  QSharedPointer<DrawBuffers> fresh = device->newFullscreenQuad();
  EXPECT_NE(fresh, quad);
  EXPECT_NE(fresh->VAO(), quad->VAO());

  // The quad draws every pixel centre's texture coordinate.
  auto coords = QuadProgram(
      "#version 150\nin vec2 vo_TexCoord;\nout vec4 out_FragColor;\n"
      "void main() { out_FragColor = vec4(vo_TexCoord, 0.0, 1.0); }\n");
  // Row 0 is the bottom one, where the texture coordinate starts at 0. The first pixel is 0.5 / 64
  // = 0.0078125 and 0.5 / 48, about 0.0104. Nine significant digits carry a float through text
  // without loss.
  const char *centres = R"(
import numpy as np
y, x = np.mgrid[0:48, 0:64]
rgba = np.stack([(x + 0.5) / 64, (y + 0.5) / 48, 0 * x, 1 + 0 * x], -1)
print(' '.join('%.9g' % v for v in rgba.ravel()))
)";
  const std::vector<float> expected = ParseFloats(RunPython(centres, ""));
  {
    // A float format keeps the coordinates from being rounded to 8 bits, so the tolerance of 1/255
    // covers interpolation and not storage.
    OffscreenTarget target(64, 48, GL_RGBA32F);
    ASSERT_TRUE(DrawFullscreenQuad(coords.get()));
    EXPECT_LE(MaxDifference(target.readFloats(), expected), 1.0f / 255);
  }

  // gammaCorrect of the utility stage: c ** (1 / g), alpha kept.
  auto gamma = QuadProgram(
      "#version 150\nin vec2 vo_TexCoord;\nout vec4 out_FragColor;\n"
      "vec4 gammaCorrect(vec4 color, float gamma);\n"
      "void main() { out_FragColor = gammaCorrect(vec4(vo_TexCoord, 0.3, vo_TexCoord.x), 2.2); }\n",
      true);
  // Alpha repeats u uncorrected, so a shader that also raised alpha would show: at u = 0.0078125
  // red becomes about 0.110 while alpha stays 0.0078.
  const char *corrected = R"(
import numpy as np
y, x = np.mgrid[0:48, 0:64]
u, v = (x + 0.5) / 64, (y + 0.5) / 48
rgba = np.stack([u ** (1 / 2.2), v ** (1 / 2.2), 0.3 ** (1 / 2.2) + 0 * x, u], -1)
print(' '.join('%.9g' % v for v in rgba.ravel()))
)";
  {
    OffscreenTarget target(64, 48, GL_RGBA32F);
    ASSERT_TRUE(DrawFullscreenQuad(gamma.get()));
    EXPECT_LE(MaxDifference(target.readFloats(), ParseFloats(RunPython(corrected, ""))), 2.0f / 255);
  }

  // A new device context builds its own quad; the old one stays usable.
  OpenGLDeviceContext::resetContext();
  // The test still holds the old context and quad, so the new ones cannot reuse their addresses
  // and the pointer comparisons mean something.
  EXPECT_NE(OpenGLDeviceContext::current(), device);
  EXPECT_NE(OpenGLDeviceContext::current()->fullscreenQuad(), quad);
  {
    OffscreenTarget target(64, 48, GL_RGBA32F);
    // The steps are written out to draw the old quad and not the new context's. Program and quad
    // are bound first, then the arrays are enabled for this program's inputs, and just then is the
    // draw valid.
    ASSERT_TRUE(coords->bind());
    ASSERT_TRUE(quad->bind());
    ASSERT_TRUE(quad->VAO()->enableShaderProgramArrays(coords.get()));
    ASSERT_TRUE(quad->draw(coords.get()));
    ASSERT_TRUE(quad->unbind());
    coords->unbind();
    EXPECT_LE(MaxDifference(target.readFloats(), expected), 1.0f / 255);
  }

  // Buffers: a fresh owned name without target, or a wrapped one kept.
  const int managed = BufferObject::NumAliveManaged();
  QSharedPointer<BufferObject> owned = device->newBuffer();
  EXPECT_NE(owned->getBO(), 0u);
  EXPECT_EQ(owned->target(), 0u);
  EXPECT_EQ(BufferObject::NumAliveManaged(), managed + 1);
  GLuint name = 0;
  glGenBuffers(1, &name);
  // One bind makes the generated name a real buffer object; without it glIsBuffer would be false
  // whatever the wrapper did.
  glBindBuffer(GL_ARRAY_BUFFER, name);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // The temporary wrapper is destroyed at once, and the name must survive it.
  device->newBuffer(name).reset();
  EXPECT_TRUE(glIsBuffer(name));
  glDeleteBuffers(1, &name);
  // Dropped by hand so that objects held by these references alone are deleted before the GL error
  // check.
  quad.clear();
  fresh.clear();
  device.clear();
  EXPECT_EQ(glGetError(), GLenum(0));
}

TEST_F(Drawables, DrawIDsOfInstancesAndCommands) {
  // The counters carry over from earlier draws, so they are emptied before the first comparison.
  TakeCounters();
  EXPECT_EQ(DrawIDScene::Instances(), DrawIDScene::ExpectedInstances());
  EXPECT_EQ(TakeCounters(), (Counters{3, 3, 0})) << "one call and batch per instance";
  EXPECT_EQ(DrawIDScene::Commands(GL_UNSIGNED_SHORT), DrawIDScene::ExpectedCommands());
  EXPECT_EQ(TakeCounters(), (Counters{3, 3, 12})) << "every command counted as a call, the drawn ones' indices";
  EXPECT_EQ(DrawIDScene::Commands(GL_UNSIGNED_INT), DrawIDScene::ExpectedCommands());
  // Discards the counts of the unsigned int run, which would otherwise add to the base-instance
  // numbers.
  TakeCounters();

  // Base-instance drawing (llvmpipe has the draw parameters) gives the
  // same image with one call.
  ASSERT_TRUE(DrawBuffers::isBaseInstanceDrawingSupported());
  // A setting shared by the drawables, not tied to one of them. It has to be switched off again
  // below, or later draws in the process would issue other calls and counts than their tests
  // expect.
  DrawBuffers::useBaseInstanceDrawing(true);
  EXPECT_EQ(DrawIDScene::Instances(), DrawIDScene::ExpectedInstances());
  // The three instances now go out as one call and one batch, where the plain path needed three.
  EXPECT_EQ(TakeCounters(), (Counters{1, 1, 0}));
  {
    MessageCapture capture;
    // Starts as true so that the false checked below must come from the refused draw. The image
    // stays at zero throughout, so nothing was drawn before the refusal.
    bool drawn = true;
    EXPECT_EQ(DrawIDScene::Commands(GL_UNSIGNED_INT, &drawn), std::vector<unsigned>(30 * 8, 0u));
    EXPECT_FALSE(drawn) << "commands are not drawn by base instance";
    EXPECT_EQ(CountMessages(capture, "##### COMMAND COUNT"), 1);
  }
  DrawBuffers::useBaseInstanceDrawing(false);
  EXPECT_EQ(glGetError(), GLenum(0));
}

TEST_F(Drawables, CallsCountersAndChecks) {
  OpenGLDeviceContext &device = *OpenGLDeviceContext::current();
  auto program = QuadProgram(
      "#version 150\nuniform uint u_DrawID;\nout vec4 out_FragColor;\n"
      "void main() { out_FragColor = vec4(float(u_DrawID)); }\n");
  OffscreenTarget target(4, 4, GL_RGBA32F);  // surfaceless: no default framebuffer
  TakeCounters();
  // A baseline, since the device context's quad and other drawables may be alive too.
  const int alive = DrawBuffers::NumAlive();
  DrawBuffers d;
  EXPECT_EQ(DrawBuffers::NumAlive(), alive + 1);
  EXPECT_EQ(d.numVerts(), 0);
  EXPECT_EQ(d.numIndexes(), 0);
  EXPECT_EQ(d.indexType(), 0u);
  EXPECT_EQ(d.numDrawCommands(), 0);
  EXPECT_EQ(d.memoryEstimateCPU(), sizeof(DrawBuffers));
  QSharedPointer<VertexArrayObject> vao = device.newVAO();
  {
    MessageCapture capture;
    // The checks in draw() run in a fixed order: vertex array set, array bound, primitive type,
    // vertex count. The test satisfies them one at a time, so each refusal names the next
    // condition.
    EXPECT_FALSE(d.draw());
    EXPECT_TRUE(HasAssertion(capture, "!this->_vao.isNull()", "Vertex Array Object is NULL on draw"));
    EXPECT_FALSE(d.unbind()) << "nothing to unbind";
  }
  d.setVAO(vao);
  ASSERT_TRUE(vao->bind() && vao->unbind());
  {
    MessageCapture capture;
    EXPECT_FALSE(d.draw());
    ASSERT_EQ(capture.messages().size(), 1u) << "unbound: refused before the primitive type is looked at";
    EXPECT_TRUE(HasAssertion(capture, "true == this->_vao->isBound()", "Vertex Array Object is not bound on draw"));
  }
  {
    MessageCapture capture;
    // The drawable stays bound from here on; cases that change its index buffer unbind and bind it
    // again themselves.
    ASSERT_TRUE(d.bind());
    EXPECT_FALSE(d.draw());
    EXPECT_TRUE(HasAssertion(capture, "GLenum(-1) != this->_primitiveType", "Primitive type is not setup on draw"));
    // 7 is the value of GL_QUADS, which the setter reports. A permitted type follows, so that the
    // next draw gets as far as the vertex count.
    d.setPrimitiveType(7);
    EXPECT_TRUE(HasAssertion(capture, "GL_QUADS != primitiveType", "GL_QUADS is not allowed"));
    d.setPrimitiveType(GL_TRIANGLES);
    EXPECT_FALSE(d.draw());
    EXPECT_TRUE(HasAssertion(capture, "0 != this->_vertexCount", "Vertex count is not setup on draw"));
    // The vertex array can be set once; a second call is reported even when it passes the same
    // array.
    d.setVAO(vao);
    EXPECT_TRUE(HasAssertion(capture, "true == this->_vao.isNull()", "Vertex Array Object is already set"));
  }
  EXPECT_EQ(glGetError(), GLenum(0)) << "no program in use: no location asked for";
  vao->registerBO("va_Vertex", device.newBuffer(), 3, GL_FLOAT);  // never read: no vertex attribute access
  ASSERT_TRUE(program->bind());
  // The draw ID entries expected below depend on the linked program having an active u_DrawID.
  ASSERT_GE(program->getUniformLocationNameID(), 0);

  QSharedPointer<BufferObject> shorts = IndexBuffer(18, GL_UNSIGNED_SHORT);
  // The fields are count, instanceCount, firstIndex, baseVertex and baseInstance. Command 1
  // therefore draws 6 indices from index 3 with base vertex 2, and the highest index position used
  // is 8, well inside the 18.
  const DrawElementsIndirectCommand commands[3] = {{3, 1, 0, 0, 0}, {6, 1, 3, 2, 0}, {3, 1, 6, 5, 0}};
  // The cases share d and run in order, and setUp changes just what differs from the case before.
  // Moving or removing one changes the state of those after it.
  struct Case {
    const char *what;
    std::function<void()> setUp;
    std::function<bool()> draw;
    std::vector<std::string> calls;
    Counters counters;
  } cases[] = {
      {"three instances from draw ID 10",
       [&] { d.setVertexCount(3); d.setInstanceCount(3); d.setDrawIDBase(10); },
       [&] { return d.draw(program.get()); },
       {"u_DrawID=10", "glDrawArrays(4, 0, 3)", "u_DrawID=11", "glDrawArrays(4, 0, 3)", "u_DrawID=12",
        "glDrawArrays(4, 0, 3)"},
       {3, 3, 0}},
      {"no instance", [&] { d.setInstanceCount(0); }, [&] { return d.draw(program.get()); }, {}, {0, 0, 0}},
      {"without a program the current one's u_DrawID",
       [&] { d.setInstanceCount(1); d.setDrawIDBase(4); }, [&] { return d.draw(); },
       {"u_DrawID=4", "glDrawArrays(4, 0, 3)"}, {1, 1, 0}},
      {"indexed, base vertex 0",
       [&] { d.unbind(); d.setIndexedDraw(shorts, 6, GL_UNSIGNED_SHORT); d.setIndexBufferOffset(4); d.bind(); },
       [&] { return d.draw(program.get()); },
       {"u_DrawID=4", "glDrawElements(6, 0x1403, 4)"}, {1, 1, 6}},
      {"indexed with a base vertex", [&] { d.setBaseVertex(3); }, [&] { return d.draw(program.get()); },
       {"u_DrawID=4", "glDrawElementsBaseVertex(6, 0x1403, 4, 3)"}, {1, 1, 6}},
      {"instanced: from index 0, no draw ID, no counter", [] {}, [&] { return d.drawInstanced(2); },
       {"glDrawElementsInstanced(6, 0, 2)"}, {0, 0, 0}},
      {"commands 2 and 0, firstIndex 6 of shorts at byte 12",
       [&] { d.setDrawElementsIndirectCommands(commands, 3); d.setDrawIDBase(10); },
       [&] {
         // The list gives the order too: command 2 goes first with draw ID 10 + 2 = 12 and byte
         // offset 6 * 2 = 12. The index buffer offset 4 and base vertex 3 from earlier cases do
         // not show up in the commands. The counters take three calls but 3 + 3 = 6 indices.
         const QVector<int> ids = {2, 0};
         return d.draw(program.get(), &ids);
       },
       {"u_DrawID=12", "glDrawElementsBaseVertex(3, 0x1403, 12, 5)", "u_DrawID=10",
        "glDrawElementsBaseVertex(3, 0x1403, 0, 0)"},
       {3, 3, 6}},
      {"every command without ids", [] {}, [&] { return d.draw(program.get()); },
       {"u_DrawID=10", "glDrawElementsBaseVertex(3, 0x1403, 0, 0)", "u_DrawID=11",
        "glDrawElementsBaseVertex(6, 0x1403, 6, 2)", "u_DrawID=12", "glDrawElementsBaseVertex(3, 0x1403, 12, 5)"},
       {3, 3, 12}},
      {"empty ids draw nothing and still count the commands", [] {},
       [&] {
         // An empty list is not the same as no list: a null pointer draws the three commands, an
         // empty one draws none.
         const QVector<int> ids;
         return d.draw(program.get(), &ids);
       },
       {}, {3, 3, 0}},
      {"an id past the commands is skipped", [] {},
       [&] {
         // Valid ids are 0 to 2. The two others are reported and skipped without failing the draw,
         // and id 1 still goes out with draw ID 11 at byte 3 * 2 = 6.
         const QVector<int> ids = {5, -1, 1};
         return d.draw(program.get(), &ids);
       },
       {"u_DrawID=11", "glDrawElementsBaseVertex(6, 0x1403, 6, 2)"}, {3, 3, 6}},
      {"firstIndex 6 of ints at byte 24",
       [&] {
         // Unbound first, because IndexBuffer binds and unbinds the element array target, which
         // would otherwise alter the bound vertex array.
         d.unbind();
         d.setIndexedDraw(IndexBuffer(18, GL_UNSIGNED_INT), 6, GL_UNSIGNED_INT);
         d.setDrawElementsIndirectCommands(commands, 3);
         d.bind();
       },
       [&] {
         // The same command as before now starts at byte 6 * 4 = 24, since the offset is scaled by
         // the size of the index type.
         const QVector<int> ids = {2};
         return d.draw(program.get(), &ids);
       },
       {"u_DrawID=12", "glDrawElementsBaseVertex(3, 0x1405, 24, 5)"}, {3, 3, 3}},
  };
  for (const Case &c : cases) {
    // Runs before the watch and the capture exist, so binds and messages of the setup are not held
    // against the draw.
    c.setUp();
    DrawCalls watch;
    MessageCapture capture;
    EXPECT_TRUE(c.draw()) << c.what;
    std::vector<std::string> draws;
    // Drops entries that start with "glBind"; a case describes draws and draw IDs, and whether a
    // draw also binds something is left open.
    for (const std::string &call : watch.calls())
      if (call.rfind("glBind", 0) != 0) draws.push_back(call);
    EXPECT_EQ(draws, c.calls) << c.what;
    // Also empties the counters for the next case, and so for the zero check after the loop.
    EXPECT_EQ(TakeCounters(), c.counters) << c.what;
    EXPECT_EQ(glGetError(), GLenum(0)) << c.what;
    if (std::string(c.what) == "an id past the commands is skipped") {
      EXPECT_EQ(CountMessages(capture, "Draw command 5 out of range"), 1);
      EXPECT_EQ(CountMessages(capture, "Draw command -1 out of range"), 1);
    } else {
      EXPECT_TRUE(capture.texts().empty()) << c.what << ": " << capture.texts()[0];
    }
  }
  EXPECT_EQ(DrawBuffers::getAndResetTotalDrawCalls(), 0u);
  ASSERT_TRUE(d.unbind());
  program->unbind();
  // Three commands add 32 bytes each on top of the vertex array and the index buffer. The GPU side
  // counts the index buffer set last, 18 unsigned ints, not the shorts.
  EXPECT_EQ(d.memoryEstimateCPU(), sizeof(DrawBuffers) + vao->memoryEstimateCPU() +
                                       d.indexBO()->memoryEstimateCPU() + 3 * (20 + 8 + 4));
  EXPECT_EQ(d.memoryEstimateGPU(), vao->memoryEstimateGPU() + 18 * 4);

  // The commands as a uniform block: built once, 32 bytes per command.
  QSharedPointer<UniformBufferObject> block = d.getDrawElementsIndirectCommandsUniformBufferObject();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->name(), QString("u_DrawElementsIndirectCommandsUniform"));
  // Setting two commands does not rebuild the block: the same object comes back, still holding the
  // three from the first request. Code that changes commands later cannot expect to see them
  // there.
  d.setDrawElementsIndirectCommands(commands, 2);
  EXPECT_EQ(d.getDrawElementsIndirectCommandsUniformBufferObject(), block);
  QSharedPointer<BufferObject> words = block->bufferObject();
  EXPECT_EQ(words->target(), unsigned(GL_UNIFORM_BUFFER));
  EXPECT_EQ(words->memoryEstimateGPU(), 3u * 32);
  // 24 words are 96 bytes, three commands of eight words. A command has five words, 20 bytes, and
  // uniform block arrays round that up to 32, so the loop steps by eight and compares the first
  // five.
  std::vector<uint32_t> held(24);
  glBindBuffer(GL_COPY_READ_BUFFER, words->getBO());
  glGetBufferSubData(GL_COPY_READ_BUFFER, 0, 96, held.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  for (int i = 0; i < 3; i++) {
    const uint32_t *w = held.data() + 8 * i;
    EXPECT_EQ(std::vector<uint32_t>(w, w + 5),
              (std::vector<uint32_t>{commands[i].count, commands[i].instanceCount, commands[i].firstIndex,
                                     commands[i].baseVertex, commands[i].baseInstance}));
  }
  {
    // Without commands the block object is still created; what fails is the upload of zero values,
    // which is reported.
    DrawBuffers none;
    MessageCapture capture;
    EXPECT_TRUE(none.getDrawElementsIndirectCommandsUniformBufferObject());
    EXPECT_TRUE(HasAssertion(capture, "0 < count", "Buffer Object needs more and 0 values during upload"));
  }
  EXPECT_EQ(glGetError(), GLenum(0));
}

TEST_F(Drawables, RebindHandsTheBindingOver) {
  OpenGLDeviceContext &device = *OpenGLDeviceContext::current();
  auto drawable = [&](bool indexed) {
    auto d = QSharedPointer<DrawBuffers>::create();
    d->setVAO(device.newVAO());
    if (indexed) d->setIndexedDraw(IndexBuffer(3, GL_UNSIGNED_INT), 3, GL_UNSIGNED_INT);
    d->setPrimitiveType(GL_TRIANGLES);
    return d;
  };
  auto a = drawable(true), b = drawable(true), plain = drawable(false);
  // A separate drawable on a's vertex array and index buffer, so a hand-over between the two
  // changes the objects' records but nothing in GL.
  auto sameArrays = QSharedPointer<DrawBuffers>::create();
  sameArrays->setVAO(a->VAO());
  sameArrays->setIndexedDraw(a->indexBO(), 3, GL_UNSIGNED_INT);
  // One bind and unbind before the watch starts keeps whatever a first bind does out of the log.
  ASSERT_TRUE(a->bind() && a->unbind() && b->bind() && b->unbind() && plain->bind() && plain->unbind());
  const std::string A = std::to_string(a->VAO()->getVAO()), B = std::to_string(b->VAO()->getVAO());
  const std::string IA = std::to_string(a->indexBO()->getBO()), IB = std::to_string(b->indexBO()->getBO());
  const std::string P = std::to_string(plain->VAO()->getVAO());

  DrawCalls watch;
  // The vertex array comes first and the index buffer second: GL stores the element array binding
  // in the bound array, so the reverse order would attach the buffer to the wrong one.
  ASSERT_TRUE(a->rebind(nullptr));
  EXPECT_EQ(watch.calls(), (std::vector<std::string>{"glBindVertexArray(" + A + ")", "glBindBuffer(0x8893, " + IA + ")"}))
      << "from nothing: a bind";
  watch.clear();
  ASSERT_TRUE(a->rebind(a.data()));
  EXPECT_TRUE(watch.calls().empty());
  // The hand-over goes straight to b's objects, with no bind to 0 for those of a.
  ASSERT_TRUE(b->rebind(a.data()));
  EXPECT_EQ(watch.calls(), (std::vector<std::string>{"glBindVertexArray(" + B + ")", "glBindBuffer(0x8893, " + IB + ")"}));
  watch.clear();
  // Puts the binding on the shared array and buffer; its calls are cleared because just the next
  // step is of interest.
  ASSERT_TRUE(sameArrays->rebind(b.data()));
  watch.clear();
  ASSERT_TRUE(a->rebind(sameArrays.data()));
  EXPECT_TRUE(watch.calls().empty()) << "the same vertex array and index buffer: no GL call";
  // plain has no index buffer, so the element target is set to 0 once its vertex array is bound.
  ASSERT_TRUE(plain->rebind(a.data()));
  EXPECT_EQ(watch.calls(), (std::vector<std::string>{"glBindVertexArray(" + P + ")", "glBindBuffer(0x8893, 0)"}))
      << "the previous index buffer is let go";
  watch.clear();
  {
    // plain holds the binding now: a's buffer and array refuse, no GL call.
    MessageCapture capture;
    // The result is true because a does have a vertex array; that its parts were no longer bound
    // shows in the two messages alone. plain's binding must come through untouched.
    EXPECT_TRUE(a->unbind());
    EXPECT_TRUE(HasAssertion(capture, "0u != this->_boBountTarget", "Buffer Object is not bound on unbind"));
    EXPECT_TRUE(HasAssertion(capture, "true == this->_vaoBound", "Vertex Array Object is not bound on unbind"));
    EXPECT_TRUE(watch.calls().empty());
  }
  ASSERT_TRUE(plain->unbind());
  // No index buffer call here, since plain has none and the hand-over already cleared the target.
  EXPECT_EQ(watch.calls(), std::vector<std::string>{"glBindVertexArray(0)"});
  EXPECT_EQ(glGetError(), GLenum(0));
}
