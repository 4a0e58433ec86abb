// Uniform buffers on a real context: the binding points handed out per GL
// buffer and per context, with the GL calls observed through recording
// wrappers (and the binding state GL reports), batches, refusals, and a
// std140 block whose bytes numpy lays out at the offsets glslangValidator
// reflects, read back through a shader.
//
// Binding state outlives a context (its handle may come back for the next
// one), so every case unbinds what it bound.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/uniformbufferobject.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The positions are used as clip coordinates without a matrix. Linked pairs this shader with each
// fragment shader, so its output vo_TexCoord may go unread.
const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nin vec2 va_TexCoord;\nout vec2 vo_TexCoord;\n"
    "void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }\n";
const char *kBlockFrag =
    "#version 150\nlayout(std140) uniform Block { vec4 value; };\nout vec4 out_FragColor;\n"
    "void main() { out_FragColor = value; }\n";

// Records the call as text and then passes it on, so the GL state really changes and BoundAt can
// confirm it. APIENTRY has to match the GL function's calling convention, since the wrapper is
// called through its pointer.
void APIENTRY recBindBufferBase(GLenum target, GLuint index, GLuint buffer) {
  CallRecorder::record("glBindBufferBase(" + Hex(target) + ", " + std::to_string(index) + ", " +
                       std::to_string(buffer) + ")");
  PointerSwap<&glBindBufferBase>::original()(target, index, buffer);
}
// The arguments are program, block index and binding point, in that order; the expected strings
// below rely on it.
void APIENTRY recUniformBlockBinding(GLuint program, GLuint index, GLuint binding) {
  CallRecorder::record("glUniformBlockBinding(" + std::to_string(program) + ", " +
                       std::to_string(index) + ", " + std::to_string(binding) + ")");
  PointerSwap<&glUniformBlockBinding>::original()(program, index, binding);
}

// Records the two calls that binding points cost while it lives.
class BindingCalls {
 public:
  const std::vector<std::string> &calls() const { return _recorder.calls(); }
  void clear() { _recorder.clear(); }

 private:
  // Has to stay the first member. Members are destroyed in reverse order, so the GL pointers are
  // put back before the recorder that the wrappers write to goes away.
  CallRecorder _recorder;
  PointerSwap<&glBindBufferBase> _base{&recBindBufferBase};
  PointerSwap<&glUniformBlockBinding> _block{&recUniformBlockBinding};
};

// Four floats make 16 bytes, the size the GPU memory estimate is checked against later. The buffer
// has to be bound for the upload, and the binder covers that until the function returns.
QSharedPointer<BufferObject> UniformBuffer() {
  QSharedPointer<BufferObject> b = OpenGLDeviceContext::current()->newBuffer();
  b->setTarget(GL_UNIFORM_BUFFER);
  const float value[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  AutoBinder binder(b.data());
  b->upload(value, 4, GL_DYNAMIC_DRAW);
  return b;
}

// name is the uniform block that bind looks for in a program; the default fits kBlockFrag.
QSharedPointer<UniformBufferObject> Ubo(QSharedPointer<BufferObject> buffer, const char *name = "Block") {
  return OpenGLDeviceContext::current()->newUniformBuffer(name, buffer);
}

// A failed link is reported with its log but does not end the test, because a function that
// returns a value cannot use the ASSERT macros.
std::unique_ptr<ShaderProgram> Linked(const char *frag) {
  auto p = std::make_unique<ShaderProgram>();
  p->addShader(GL_VERTEX_SHADER, kVert);
  p->addShader(GL_FRAGMENT_SHADER, frag);
  EXPECT_TRUE(p->link()) << p->log().toStdString();
  return p;
}

// Asks GL itself rather than the binding table. If the query fails, -1 turns into 4294967295,
// which cannot be mistaken for the 0 of an empty point.
GLuint BoundAt(unsigned point) {
  GLint name = -1;
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, point, &name);
  return GLuint(name);
}

std::string S(unsigned v) {
  return std::to_string(v);
}

}  // namespace

class UniformBuffers : public GLTest {};

// The steps form one sequence: each starts from the binding table the previous one left, so they
// cannot be reordered or run singly.
TEST_F(UniformBuffers, BindingPointsPerGLBuffer) {
  auto p1 = Linked(kBlockFrag);
  auto p2 = Linked(kBlockFrag);
  // The index of a block belongs to its program, so it is looked up in each, even though both are
  // built from the same source.
  const unsigned i1 = unsigned(p1->getUniformBlockIndex("Block"));
  const unsigned i2 = unsigned(p2->getUniformBlockIndex("Block"));
  const std::string P1 = S(p1->shaderProgramID()), P2 = S(p2->shaderProgramID());
  QSharedPointer<BufferObject> shared = UniformBuffer(), other = UniformBuffer();
  const std::string A = S(shared->getBO()), B = S(other->getBO());
  // first and second wrap the same GL buffer and so compete for one point, while third has a
  // buffer of its own.
  auto first = Ubo(shared), second = Ubo(shared), third = Ubo(other);

  // Uses are counted per bind. The first three steps bind three times (first once, second twice),
  // so the two unbinds of the fourth step free nothing and only the third unbind, in the fifth
  // step, releases point 0. calls must match exactly, in order; 0x8A11 is GL_UNIFORM_BUFFER.
  struct Step {
    const char *what;
    std::function<bool()> call;
    std::vector<std::string> calls;
  } steps[] = {
      {"two buffers over one BufferObject share the lowest point",
       [&] { return first->bind(p1.get()); },
       {"glBindBufferBase(0x8A11, 0, " + A + ")", "glUniformBlockBinding(" + P1 + ", " + S(i1) + ", 0)"}},
      {"the second only points its program's block at it",
       [&] { return second->bind(p2.get()); },
       {"glUniformBlockBinding(" + P2 + ", " + S(i2) + ", 0)"}},
      {"binding again costs nothing", [&] { return second->bind(p2.get()); }, {}},
      {"unbinds keep the point while a user is left", [&] { return first->unbind(p1.get()) && second->unbind(p2.get()); }, {}},
      {"the last unbind frees it", [&] { return second->unbind(nullptr); }, {"glBindBufferBase(0x8A11, 0, 0)"}},
      {"unbinding a buffer that holds no point does nothing", [&] { return third->unbind(nullptr); }, {}},
      // A block that already points at a free point keeps it.
      {"p1's own point 5", [&] {
         // These calls go through the recorded GL function too, so they appear in the step's list.
         // Afterwards both blocks ask for point 5: first gets it, and third has to move to point
         // 0.
         p1->setUniformBlockBinding(i1, 5);
         p2->setUniformBlockBinding(i2, 5);
         return true;
       },
       {"glUniformBlockBinding(" + P1 + ", " + S(i1) + ", 5)", "glUniformBlockBinding(" + P2 + ", " + S(i2) + ", 5)"}},
      {"is kept when free", [&] { return first->bind(p1.get()); }, {"glBindBufferBase(0x8A11, 5, " + A + ")"}},
      {"and when taken, the lowest free point serves and the block follows",
       [&] { return third->bind(p2.get()); },
       {"glBindBufferBase(0x8A11, 0, " + B + ")", "glUniformBlockBinding(" + P2 + ", " + S(i2) + ", 0)"}},
      {"release", [&] { return first->unbind(p1.get()) && third->unbind(p2.get()); },
       {"glBindBufferBase(0x8A11, 5, 0)", "glBindBufferBase(0x8A11, 0, 0)"}},
      {"without a program: the lowest free point, no block",
       [&] { return third->bind(nullptr) && third->uniformBlockBinding() == 0 && third->unbind(nullptr); },
       {"glBindBufferBase(0x8A11, 0, " + B + ")", "glBindBufferBase(0x8A11, 0, 0)"}},
  };
  // Created after linking and uploading, so the calls of the preparation are not recorded.
  BindingCalls watch;
  for (const Step &s : steps) {
    watch.clear();
    EXPECT_TRUE(s.call()) << s.what;
    EXPECT_EQ(watch.calls(), s.calls) << s.what;
    // Recognised by its text, so rewording that step also means rewording this comparison, or the
    // checks inside are skipped. It is the moment when both objects hold point 0.
    if (std::string(s.what) == "binding again costs nothing") {
      EXPECT_EQ(first->uniformBlockBinding(), 0);
      EXPECT_EQ(second->uniformBlockBinding(), 0);
      EXPECT_EQ(BoundAt(0), shared->getBO());
    }
  }
  // Both points used above have to be empty in GL as well, since binding state can reach the next
  // test.
  EXPECT_EQ(BoundAt(0), 0u);
  EXPECT_EQ(BoundAt(5), 0u);
  EXPECT_EQ(glGetError(), GLenum(0));
}

TEST_F(UniformBuffers, ExhaustionBatchesAndRefusals) {
  GLint max = 0;
  glGetIntegerv(GL_MAX_UNIFORM_BUFFER_BINDINGS, &max);
  // The batch below uses points up to 7, so at least eight have to exist.
  ASSERT_GT(max, 8);
  // Keeps the objects alive, and with them their points. Each gets a new buffer, because objects
  // over the same buffer would share one point and never use up the table.
  std::vector<QSharedPointer<UniformBufferObject>> all;
  for (int i = 0; i < max; i++) {
    all.push_back(Ubo(UniformBuffer()));
    ASSERT_TRUE(all.back()->bind(nullptr));
    // The lowest free point is handed out each time, so the points come in the order 0, 1, 2 and
    // so on up to max - 1.
    EXPECT_EQ(all.back()->uniformBlockBinding(), i);
  }
  {
    auto extra = Ubo(UniformBuffer());
    MessageCapture capture;
    EXPECT_FALSE(extra->bind(nullptr));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].type, QtWarningMsg);
    EXPECT_NE(capture.texts()[0].find("] There is no available uniformBlockBindings"), std::string::npos);
  }
  // Empties the table for the batch cases. Clearing the vector afterwards matters too: these
  // objects would otherwise be part of the NumAlive count at the end.
  for (auto &u : all) ASSERT_TRUE(u->unbind(nullptr));
  all.clear();

  // A batch: points 3 and 7 taken inside it cost no GL call; the flush
  // binds the whole range 3 to 7 to what the table holds (4 to 6: none).
  auto p3 = Linked(kBlockFrag), p7 = Linked(kBlockFrag);
  // Points each program's block at a free point, which bind then keeps. This is how the test
  // chooses 3 and 7 instead of getting 0 and 1.
  p3->setUniformBlockBinding(unsigned(p3->getUniformBlockIndex("Block")), 3);
  p7->setUniformBlockBinding(unsigned(p7->getUniformBlockIndex("Block")), 7);
  auto at3 = Ubo(UniformBuffer()), at7 = Ubo(UniformBuffer());
  QSharedPointer<BufferObject> stray = UniformBuffer();
  // Bound directly through GL, so the table knows nothing of it and the flush overwrites it with
  // 0.
  glBindBufferBase(GL_UNIFORM_BUFFER, 5, stray->getBO());  // outside the table
  {
    BindingCalls watch;
    UniformBufferObject::bindBatchStart();
    ASSERT_TRUE(at3->bind(p3.get()));
    ASSERT_TRUE(at7->bind(p7.get()));
    // The text after << is evaluated only when the check fails, and then there is a first call to
    // show; on an empty list the index is never reached.
    EXPECT_TRUE(watch.calls().empty()) << watch.calls()[0];
    // Until the flush, the table and GL differ: at3 has its point, but GL still has nothing bound
    // there.
    EXPECT_EQ(BoundAt(3), 0u);
    UniformBufferObject::bindBatchFlush();
    // The recorder wraps only the single-bind call, so an empty list here together with the
    // bindings found below shows that the flush took another route.
    EXPECT_TRUE(watch.calls().empty()) << "one multi-bind, no single binds: " << watch.calls()[0];
  }
  EXPECT_EQ(BoundAt(3), at3->bufferObject()->getBO());
  EXPECT_EQ(BoundAt(7), at7->bufferObject()->getBO());
  EXPECT_EQ(BoundAt(5), 0u) << "the flushed range covers the points between";
  {
    // An unbind inside a batch is made at once; an empty batch flushes
    // nothing.
    BindingCalls watch;
    UniformBufferObject::bindBatchStart();
    ASSERT_TRUE(at7->unbind(nullptr));
    EXPECT_EQ(watch.calls(), std::vector<std::string>{"glBindBufferBase(0x8A11, 7, 0)"});
    UniformBufferObject::bindBatchFlush();
    // This flush has no matching start and must add no call either.
    UniformBufferObject::bindBatchFlush();
    EXPECT_EQ(watch.calls().size(), 1u);
  }
  ASSERT_TRUE(at3->unbind(nullptr));

  // Refusals and reports.
  MessageCapture capture;
  // Without a buffer, bind and unbind refuse, but the binding query answers 0, which is also a
  // valid point. Only a bind that succeeded shows that a point is held.
  auto none = Ubo(QSharedPointer<BufferObject>(), "Nothing");
  EXPECT_FALSE(none->bind(nullptr));
  EXPECT_EQ(none->uniformBlockBinding(), 0);
  EXPECT_FALSE(none->unbind(nullptr));
  EXPECT_TRUE(HasAssertion(capture, "!this->_bufferObject.isNull()", "m_bufferObject is NULL on bind()"));
  EXPECT_TRUE(HasAssertion(capture, "!this->_bufferObject.isNull()",
                           "m_bufferObject is NULL on uniformBlockBinding()"));
  // at3 has a buffer but was unbound above, so it is no longer in the table: the answer is -1,
  // unlike the 0 of the object without a buffer.
  EXPECT_EQ(at3->uniformBlockBinding(), -1);
  EXPECT_TRUE(HasAssertion(capture,
                           "uboContextData._uniformBufferObjectToUniformBlockBindingMaps.contains(bufferObjectID)",
                           "UniformBufferObject has not been bound on uniformBlockBinding()"));
  // The form without arguments takes the program that is current, and none has been bound in this
  // test.
  EXPECT_FALSE(at3->bind()) << "the Bindable form needs a bound program";
  EXPECT_EQ(CountMessages(capture, "] No ShaderProgram is bound"), 1);

  // A buffer without data is reported and bound all the same.
  QSharedPointer<BufferObject> empty = OpenGLDeviceContext::current()->newBuffer();
  // Nothing is uploaded, so value count and value size are both 0, the (0,0) in the report.
  empty->setTarget(GL_UNIFORM_BUFFER);
  auto emptyUbo = Ubo(empty);
  EXPECT_TRUE(emptyUbo->bind(nullptr));
  EXPECT_TRUE(HasAssertion(capture, "_bufferObject->valueCount() * _bufferObject->valueSize() != 0",
                           "glBindBufferRange() cannot take 0 as a size (0,0)"));
  EXPECT_EQ(BoundAt(unsigned(emptyUbo->uniformBlockBinding())), empty->getBO());
  EXPECT_TRUE(emptyUbo->unbind(nullptr));

  // The count holds only because the vector above was cleared and extra went out of scope.
  EXPECT_EQ(UniformBufferObject::NumAlive(), 4) << "at3, at7, none and emptyUbo";
  EXPECT_EQ(at3->memoryEstimateGPU(), 16u);
  // The 5 is the length of the name Block; the estimate also includes that of the buffer it refers
  // to.
  EXPECT_EQ(at3->memoryEstimateCPU(),
            sizeof(UniformBufferObject) + 5 + at3->bufferObject()->memoryEstimateCPU());
  EXPECT_EQ(none->memoryEstimateGPU(), 0u);
}

TEST_F(UniformBuffers, ContextsHaveTheirOwnPoints) {
  auto here = Ubo(UniformBuffer());
  ASSERT_TRUE(here->bind(nullptr));
  EXPECT_EQ(here->uniformBlockBinding(), 0);
  std::string why;
  auto second = GLTestContext::create(&why);
  ASSERT_TRUE(second) << why;
  {
    // Lives in an inner block so that the object and its buffer are gone while their own context
    // is still current.
    auto there = Ubo(UniformBuffer());
    // Creating the second context also made it current, so the question is now put to that
    // context's table, where here has no entry.
    EXPECT_EQ(here->uniformBlockBinding(), -1) << "not bound in this context";
    ASSERT_TRUE(there->bind(nullptr));
    EXPECT_EQ(there->uniformBlockBinding(), 0) << "point 0 is free here";
    EXPECT_EQ(BoundAt(0), there->bufferObject()->getBO());
    ASSERT_TRUE(there->unbind(nullptr));
  }
  _context->makeCurrent();
  // The first context's table was not changed by the bind and unbind made in the other one.
  EXPECT_EQ(here->uniformBlockBinding(), 0);
  EXPECT_EQ(BoundAt(0), here->bufferObject()->getBO());
  ASSERT_TRUE(here->unbind(nullptr));
  second.reset();
  // Makes the fixture's context current once more, whatever destroying the other one left current,
  // so that clean-up finds it.
  _context->makeCurrent();
}

TEST_F(UniformBuffers, Std140BlockReachesTheShader) {
  // Each of the four pixels carries four of the block's values in its colour; gl_FragCoord.x is
  // 0.5 to 3.5, so x runs from 0 to 3. By the std140 rules a is at byte 0, b at 16, c at 32 (a
  // vec3 is aligned to 16), d at 48 with 16 bytes per element, e at 96 and u at 104.
  const std::string frag = R"(#version 150
layout(std140) uniform Params { vec4 a; float b; vec3 c; float d[3]; vec2 e; uint u; };
out vec4 out_FragColor;
void main() {
  int x = int(gl_FragCoord.x);
  if (x == 0) out_FragColor = a;
  else if (x == 1) out_FragColor = vec4(b, c);
  else if (x == 2) out_FragColor = vec4(d[0], d[1], d[2], float(u));
  else out_FragColor = vec4(e, 0.0, 0.0);
}
)";
  QTemporaryDir dir;
  {
    // The file has to be closed, and so written out, before the validator reads it. The validator
    // takes the shader stage from the .frag ending.
    QFile f(dir.filePath("params.frag"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(frag.c_str());
  }
  // numpy writes 1 to 14 at the offsets (and array stride) the reference
  // compiler reflects for the block; the block's size comes from it too.
  const char *script = R"(
import re, subprocess, sys
import numpy as np
out = subprocess.run(['glslangValidator', '-q', '-l', sys.stdin.read().strip()],
                     capture_output=True, text=True, check=True).stdout
members = {}
for line in out.splitlines():
    m = re.match(r'(\w+): offset (\d+),', line)
    if m:
        stride = re.search(r'\barrayStride (\d+)', line)
        members[m.group(1)] = (int(m.group(2)), int(stride.group(1)) if stride else 0)
size = int(re.search(r'^Params: .* size (\d+)', out, re.M).group(1))
data = np.zeros(size, np.uint8)
def put(offset, values, dtype=np.float32):
    raw = np.array(values, dtype).tobytes()
    data[offset:offset + len(raw)] = np.frombuffer(raw, np.uint8)
put(members['a'][0], [1, 2, 3, 4])
put(members['b'][0], [5])
put(members['c'][0], [6, 7, 8])
for i, v in enumerate([9, 10, 11]):
    put(members['d'][0] + i * members['d'][1], [v])
put(members['e'][0], [12, 13])
put(members['u'][0], [14], np.uint32)
print(data.tobytes().hex())
)";
  // The script gets only the path on its input and prints the block as hex; fromHex skips the
  // newline that print adds.
  const std::string hex = RunPython(script, dir.filePath("params.frag").toStdString());
  const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(hex));
  ASSERT_GT(bytes.size(), 0);

  auto p = Linked(frag.c_str());
  QSharedPointer<BufferObject> buffer = OpenGLDeviceContext::current()->newBuffer();
  buffer->setTarget(GL_UNIFORM_BUFFER);
  {
    AutoBinder binder(buffer.data());
    // Uploads the block as a single value of bytes.size() bytes, because its members differ in
    // type and have gaps between them.
    ASSERT_TRUE(buffer->uploadArbitraryData(bytes.constData(), 1, GL_STATIC_DRAW, uint64_t(bytes.size())));
  }
  auto params = Ubo(buffer, "Params");
  // A float target keeps values such as 14 as they are; a normalised format would clamp them to 1.
  OffscreenTarget target(4, 1, GL_RGBA32F);
  ASSERT_TRUE(p->bind());
  // Has to follow the program's bind, since this form looks for the block Params in the current
  // program.
  ASSERT_TRUE(params->bind()) << "for the program bound now";
  EXPECT_GE(params->uniformBlockBinding(), 0);
  EXPECT_TRUE(DrawFullscreenQuad(p.get()));
  EXPECT_TRUE(params->unbind(nullptr));
  // The 14 comes before 12 and 13 because the shader puts u in the last channel of the third pixel
  // and e in the fourth pixel.
  EXPECT_EQ(target.readFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 12, 13, 0, 0}));
  EXPECT_EQ(glGetError(), GLenum(0));
}
