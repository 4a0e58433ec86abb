// Vertex arrays and the vertex array builder: the checks and their report
// texts as tables, the GL calls of enabling a program's arrays observed
// through recording wrappers, and a triangle gathered by the builder,
// uploaded and drawn, whose covered pixels equal numpy's edge-function test.
#include <QSharedPointer>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/vertexarraybuilder.h>
#include <pyx/gl/vertexarrayobject.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

using Checks = std::vector<std::pair<std::string, std::string>>;

// The failed checks of a capture, as (condition, message) pairs.
Checks Reported(const MessageCapture &capture) {
  Checks out;
  // Messages without this mark are skipped, so other warnings do not disturb the comparison with
  // the expected list.
  const std::string mark = "[ !! ] Assertion '";
  for (const auto &m : capture.messages()) {
    const std::string text = m.text.toStdString();
    const size_t start = text.find(mark);
    if (start == std::string::npos) continue;
    const size_t condition = start + mark.size();
    const size_t end = text.find("' failed: ", condition);
    // The 10 is the length of the separator "' failed: ". For "Assertion 'x' failed: y" the pair
    // is x and y.
    out.emplace_back(text.substr(condition, end - condition), text.substr(end + 10));
  }
  return out;
}

// Has a target but no storage yet; the uploads in the tests give it that.
QSharedPointer<BufferObject> ArrayBuffer() {
  QSharedPointer<BufferObject> b = OpenGLDeviceContext::current()->newBuffer();
  b->setTarget(GL_ARRAY_BUFFER);
  return b;
}

const char *kNotBound = "Vertex Array Object is not bound on unbind";

// Stride and offset are passed on but not recorded, so the expected strings check only location,
// size, type and normalisation.
void APIENTRY recPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                         const void *offset) {
  CallRecorder::record("glVertexAttribPointer(" + std::to_string(index) + ", " + std::to_string(size) +
                       ", " + Hex(type) + ", " + std::to_string(int(normalized)) + ")");
  PointerSwap<&glVertexAttribPointer>::original()(index, size, type, normalized, stride, offset);
}
// The integer form has no normalisation flag. Its values reach the shader as integers, which an
// ivec2 input requires.
void APIENTRY recIPointer(GLuint index, GLint size, GLenum type, GLsizei stride, const void *offset) {
  CallRecorder::record("glVertexAttribIPointer(" + std::to_string(index) + ", " + std::to_string(size) +
                       ", " + Hex(type) + ")");
  PointerSwap<&glVertexAttribIPointer>::original()(index, size, type, stride, offset);
}
void APIENTRY recEnable(GLuint index) {
  CallRecorder::record("glEnableVertexAttribArray(" + std::to_string(index) + ")");
  PointerSwap<&glEnableVertexAttribArray>::original()(index);
}
void APIENTRY recDisable(GLuint index) {
  CallRecorder::record("glDisableVertexAttribArray(" + std::to_string(index) + ")");
  PointerSwap<&glDisableVertexAttribArray>::original()(index);
}
// The values are cut to whole numbers for a short text, which is enough for the zeros expected
// here.
void APIENTRY recAttrib3f(GLuint index, GLfloat x, GLfloat y, GLfloat z) {
  CallRecorder::record("glVertexAttrib3f(" + std::to_string(index) + ", " + std::to_string(int(x)) + ", " +
                       std::to_string(int(y)) + ", " + std::to_string(int(z)) + ")");
  PointerSwap<&glVertexAttrib3f>::original()(index, x, y, z);
}
void APIENTRY recBindVertexArray(GLuint name) {
  CallRecorder::record("glBindVertexArray(" + std::to_string(name) + ")");
  PointerSwap<&glBindVertexArray>::original()(name);
}

class ArrayCalls {
 public:
  const std::vector<std::string> &calls() const { return _recorder.calls(); }
  void clear() { _recorder.clear(); }

 private:
  // Declared first so that it is destroyed last, after the members below have put the GL pointers
  // back and no wrapper can write to it any more.
  CallRecorder _recorder;
  PointerSwap<&glVertexAttribPointer> _p{&recPointer};
  PointerSwap<&glVertexAttribIPointer> _i{&recIPointer};
  PointerSwap<&glEnableVertexAttribArray> _e{&recEnable};
  PointerSwap<&glDisableVertexAttribArray> _d{&recDisable};
  PointerSwap<&glVertexAttrib3f> _a{&recAttrib3f};
  PointerSwap<&glBindVertexArray> _b{&recBindVertexArray};
};

}  // namespace

class VertexArrays : public GLTest {};

// The cases share a, b and buffer and run in order, so each one starts from the bindings and
// registrations left by those before it. A new case can change what a later one reports.
TEST_F(VertexArrays, ChecksAndTheirReports) {
  OpenGLDeviceContext &device = *OpenGLDeviceContext::current();
  // Counts from what is alive already, so the test does not depend on arrays that exist before it.
  const int alive = VertexArrayObject::NumAlive();
  QSharedPointer<VertexArrayObject> a = device.newVAO(), b = device.newVAO();
  EXPECT_EQ(VertexArrayObject::NumAlive(), alive + 2);
  // The GL name is made only by the first bind, so a new array has the name 0 and takes no GPU
  // memory.
  EXPECT_EQ(a->getVAO(), 0u);
  EXPECT_EQ(a->memoryEstimateCPU(), 56u);
  EXPECT_EQ(a->memoryEstimateGPU(), 0u);
  EXPECT_EQ(a->getContextTracker(), nullptr);
  QSharedPointer<BufferObject> buffer = ArrayBuffer();
  // Six of the values make two vertices of three components. All seven leave a remainder of 1,
  // which the uploads below must refuse.
  const float seven[7] = {1, 2, 3, 4, 5, 6, 7};
  const char *program =
      "#version 150\nin vec3 va_Position;\nvoid main() { gl_Position = vec4(va_Position, 1.0); }\n";
  ShaderProgram shader;
  shader.addShader(GL_VERTEX_SHADER, program);
  shader.addShader(GL_FRAGMENT_SHADER, "#version 150\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
  ASSERT_TRUE(shader.link());

  // call gathers its whole check into one bool; reports lists each failed assertion in order, and
  // an empty list means that nothing may be reported.
  struct Case {
    const char *what;
    std::function<bool()> call;
    bool result;
    Checks reports;
  } cases[] = {
      {"isBound without a name", [&] { return a->isBound(); }, false,
       {{"0u != this->_vao", "Vertex Array Object is NULL on isBound"}}},
      {"unbind without a name", [&] { return a->unbind(); }, false,
       {{"0u != this->_vao", "Vertex Array Object is NULL on unbind"}}},
      {"the first bind names and binds", [&] { return a->bind() && a->getVAO() != 0 && a->isBound(); }, true, {}},
      {"a second bind", [&] { return a->bind(); }, false,
       {{"false == this->_vaoBound", "Vertex Array Object is already bound on bind"}}},
      {"rebind with itself", [&] {
         // Set to the opposite of the expected value, so a rebind that forgets to write its output
         // is caught.
         bool rebound = true;
         return a->rebind(a.data(), rebound) && !rebound;
       }, true, {}},
      {"rebind takes the binding over (naming the array)", [&] {
         bool rebound = false;
         return b->rebind(a.data(), rebound) && rebound && b->getVAO() != 0 && b->isBound();
       }, true, {}},
      {"the previous array lost the binding", [&] { return a->unbind(); }, false,
       {{"true == this->_vaoBound", kNotBound}}},
      {"rebind from one not bound", [&] {
         // The unbind comes first and must succeed, so that b has a name but is not bound when a
         // tries to take over from it.
         bool rebound = false;
         return b->unbind() && a->rebind(b.data(), rebound);
       }, false,
       {{"true == vertexArrayObjectBound->_vaoBound", "Vertex Array Object is not already bound on rebind"}}},
      {"rebind with null binds", [&] {
         bool rebound = false;
         return a->rebind(nullptr, rebound) && rebound && a->isBound() && !b->isBound();
       }, true, {}},
      {"enabling with the array unbound", [&] { return a->unbind() && a->enableShaderProgramArrays(&shader); },
       false, {{"true == this->_vaoBound", "Vertex Array Object is not bound on enable array"}}},
      {"a null program", [&] { return a->enableShaderProgramArrays(nullptr); }, true, {}},
      {"an unsupported type is registered all the same", [&] {
         // The report does not stop the registration. va_Int therefore stays in a for the rest of
         // the test and counts in the memory estimates further down.
         a->registerBO("va_Int", buffer, 2, GL_INT);
         return a->bo("va_Int") == buffer;
       }, true, {{"true == isTypeSupported(type)", "Unsupported type 0x1404"}}},
      {"a null buffer is refused", [&] {
         a->registerBO("va_Null", QSharedPointer<BufferObject>(), 3, GL_FLOAT);
         return a->bo("va_Null").isNull();
       }, true, {{"!bo.isNull()", "Must Supply a valid BO pointer"}}},
      {"upload of a null buffer", [&] { return a->upload("va_X", QSharedPointer<BufferObject>(), seven, 6, 3, GL_STATIC_DRAW); },
       false, {{"NULL != bufferObj", "Must Supply a valid BO pointer"}}},
      {"register form of upload with a null buffer", [&] { return a->upload("va_X", QSharedPointer<BufferObject>(), 3, GL_FLOAT); },
       false, {{"!bufferObj.isNull()", "Must Supply a valid BO pointer"}}},
      {"7 values with 3 per vertex", [&] { return a->upload("va_X", buffer, seven, 7, 3, GL_STATIC_DRAW) || a->bo("va_X"); },
       false, {{"0 == (valueCount \\% valuesPerVertex)", "Data size (7) must be a multi of the values per vertex (3)"}}},
      {"0 values per vertex", [&] { return a->upload("va_X", buffer, seven, 6, 0, GL_STATIC_DRAW) || a->bo("va_X"); },
       false, {{"0 == (valueCount \\% valuesPerVertex)", "Data size (6) must be a multi of the values per vertex (0)"}}},
      {"no values: the buffer refuses, nothing is registered",
       [&] { return a->upload("va_X", buffer, seven, 0, 3, GL_STATIC_DRAW) || a->bo("va_X"); }, false,
       {{"0 < count", "Buffer Object needs more and 0 values during upload"}}},
      {"upload then a sub-upload", [&] {
         // Six floats take 24 bytes, and the two names that refer to this buffer make 48. The
         // sub-upload replaces values inside the existing storage, so it adds nothing.
         return a->upload("va_X", buffer, seven, 6, 3, GL_STATIC_DRAW) && a->subUpload("va_X", seven, 3, 3, 3) &&
                a->memoryEstimateGPU() == 24 * 2;  // va_Int shares the buffer: counted twice
       }, true, {}},
      {"a sub-upload of an unknown name", [&] { return a->subUpload("va_Y", seven, 3, 3, 0); }, false,
       {{"_attributesData.contains(attrName)", "Must Supply an existing BO attribute name"}}},
      {"a sub-upload with other values per vertex", [&] { return a->subUpload("va_X", seven, 2, 2, 0); }, false,
       {{"_attributesData[attrName]._valuesPerVertex == valuesPerVertex",
         "Values per vertex must match (Current 3 != New 2)"}}},
      {"a sub-upload of 7 values", [&] { return a->subUpload("va_X", seven, 7, 3, 0); }, false,
       {{"0 == (valueCount \\% valuesPerVertex)", "Data size (7) must be a multi of the values per vertex (3)"}}},
      {"mapping an unknown name", [&] { return a->mapBO("va_Y") == nullptr; }, true, {}},
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps its reports apart from those of the others.
    MessageCapture capture;
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(Reported(capture), c.reports) << c.what;
  }
  // Two registrations at 48 bytes each, the name lengths 6 (va_Int) and 4 (va_X), and the shared
  // buffer's own estimate once for each name. Nothing is added for the refused names.
  EXPECT_EQ(a->memoryEstimateCPU(),
            56u + 48 * 2 + 6 + 4 + 2 * buffer->memoryEstimateCPU());

  // Mapping writes the registered buffer.
  float *mapped = static_cast<float *>(a->mapBO("va_X"));
  ASSERT_NE(mapped, nullptr);
  mapped[0] = 42;
  // GL does not allow glGetBufferSubData on a buffer that is mapped in the ordinary way, so the
  // unmap has to come before the reading.
  a->unmapBO("va_X");
  float first = 0;
  // The copy target is used only for reading back, which leaves the array buffer binding alone.
  glBindBuffer(GL_COPY_READ_BUFFER, buffer->getBO());
  glGetBufferSubData(GL_COPY_READ_BUFFER, 0, 4, &first);
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  EXPECT_EQ(first, 42.0f);

  // Destroyed while bound: three reports, in order.
  ASSERT_TRUE(b->bind());
  // Saved beforehand, because the GL array outlives its object in this case and can then be
  // reached only by name.
  const GLuint leaked = b->getVAO();
  {
    MessageCapture capture;
    // Drops the last reference, so the destructor runs while the capture is still listening.
    b.reset();
    EXPECT_EQ(Reported(capture),
              (Checks{{"false == this->_vaoBound", "Vertex Array Object is already bound on destroy"},
                      {"false == this->_vaoBound", "Vertex Array Object is bound during class destructor"},
                      {"0u == this->_vao", "Vertex Array Object needs to be destroied before class destructor"}}));
  }
  // The destructor did not delete the array that was bound, so the test unbinds and deletes it
  // itself.
  EXPECT_TRUE(glIsVertexArray(leaked));
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &leaked);
  const GLuint name = a->getVAO();
  // The opposite case: a is not bound here, so its destructor deletes the GL array without a
  // report.
  a.reset();
  EXPECT_FALSE(glIsVertexArray(name));
  EXPECT_EQ(VertexArrayObject::NumAlive(), alive);
}

TEST_F(VertexArrays, EnablingCostsGLCallsOnlyForWhatChanged) {
  // The locations are fixed so that the expected calls can name them. Every input goes into an
  // output, since the linker may drop an unused one, and then no calls would be made for it.
  const char *vert = R"(#version 150
#extension GL_ARB_explicit_attrib_location : require
layout(location = 0) in vec3 va_Vertex;
layout(location = 1) in vec2 va_TexCoord;
layout(location = 2) in vec3 va_Normal;
layout(location = 3) in ivec2 va_Index;
out vec4 vo_Sum;
void main() {
  vo_Sum = vec4(va_TexCoord, va_Normal.x, float(va_Index.x + gl_VertexID));
  gl_Position = vec4(va_Vertex, 1.0);
}
)";
  ShaderProgram p;
  p.addShader(GL_VERTEX_SHADER, vert);
  p.addShader(GL_FRAGMENT_SHADER,
              "#version 150\nin vec4 vo_Sum;\nout vec4 o;\nvoid main() { o = vo_Sum; }\n");
  ASSERT_TRUE(p.link()) << p.log().toStdString();
  QSharedPointer<VertexArrayObject> vao = OpenGLDeviceContext::current()->newVAO();
  QSharedPointer<BufferObject> positions = ArrayBuffer(), coords = ArrayBuffer(), normals = ArrayBuffer(),
                               indices = ArrayBuffer();
  // The same six floats serve as two vertices of three components or three of two.
  const float values[6] = {0, 1, 2, 3, 4, 5};
  ASSERT_TRUE(vao->upload("va_Vertex", positions, values, 6, 3, GL_STATIC_DRAW));
  ASSERT_TRUE(vao->upload("va_TexCoord", coords, values, 6, 2, GL_STATIC_DRAW));
  ASSERT_TRUE(vao->upload("va_Normal", normals, values, 6, 3, GL_STATIC_DRAW));
  {
    MessageCapture capture;
    // The capture only keeps the report about GL_INT out of the output; the array is registered
    // all the same and must be set up with the integer call below.
    vao->registerBO("va_Index", indices, 2, GL_INT);  // reported, registered: integers
  }
  ASSERT_TRUE(vao->bind());
  // Starts recording after the uploads and the bind, so the first list holds just the calls of
  // enabling.
  ArrayCalls watch;
  ASSERT_TRUE(vao->enableShaderProgramArrays(&p));
  std::vector<std::string> calls = watch.calls();
  // Sorted because the order in which the locations are visited is no part of what is tested.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "glEnableVertexAttribArray(0)", "glEnableVertexAttribArray(1)",
                       "glEnableVertexAttribArray(2)", "glEnableVertexAttribArray(3)",
                       "glVertexAttribIPointer(3, 2, 0x1404)", "glVertexAttribPointer(0, 3, 0x1406, 0)",
                       "glVertexAttribPointer(1, 2, 0x1406, 0)", "glVertexAttribPointer(2, 3, 0x1406, 0)"}));
  // Confirms through GL that location 3 really is an integer array, beyond the recorded call.
  GLint integer = 0;
  glGetVertexAttribiv(3, GL_VERTEX_ATTRIB_ARRAY_INTEGER, &integer);
  EXPECT_EQ(integer, 1);

  watch.clear();
  // Program and registrations are the same as before, and the array keeps its attribute setup, so
  // there is nothing to tell GL.
  ASSERT_TRUE(vao->enableShaderProgramArrays(&p));
  EXPECT_TRUE(watch.calls().empty()) << "the same program again: " << watch.calls()[0];

  // Registering a name again re-specifies exactly its location; normalised
  // unsigned bytes reach the shader as floats.
  vao->registerBO("va_TexCoord", coords, 2, GL_UNSIGNED_BYTE, true, 0, 0);
  watch.clear();
  ASSERT_TRUE(vao->enableShaderProgramArrays(&p));
  // Location 1 alone is set up again. 0x1401 is GL_UNSIGNED_BYTE and the last 1 turns on
  // normalisation, by which a byte of 255 reads as 1.0.
  EXPECT_EQ(watch.calls(), (std::vector<std::string>{"glEnableVertexAttribArray(1)",
                                                     "glVertexAttribPointer(1, 2, 0x1401, 1)"}));

  // A location whose name is not registered is disabled and its current
  // value set to as many zeros as its array had components, every time.
  ShaderProgram q;
  // Location 2 held the three-component va_Normal under the first program and now belongs to a
  // name that was never registered. Location 0 keeps its name and costs nothing, and locations 1
  // and 3, which this program does not use, get no calls.
  q.addShader(GL_VERTEX_SHADER, R"(#version 150
#extension GL_ARB_explicit_attrib_location : require
layout(location = 0) in vec3 va_Vertex;
layout(location = 2) in vec3 va_Missing;
void main() { gl_Position = vec4(va_Vertex + va_Missing, 1.0); }
)");
  q.addShader(GL_FRAGMENT_SHADER, "#version 150\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
  ASSERT_TRUE(q.link()) << q.log().toStdString();
  // The current value of an attribute belongs to the context and not to the vertex array, so other
  // code may change it in between. That is why the second pass has to repeat the calls.
  for (int pass = 0; pass < 2; pass++) {
    watch.clear();
    ASSERT_TRUE(vao->enableShaderProgramArrays(&q));
    EXPECT_EQ(watch.calls(), (std::vector<std::string>{"glDisableVertexAttribArray(2)",
                                                       "glVertexAttrib3f(2, 0, 0, 0)"}))
        << "pass " << pass;
  }

  // rebind hands the binding over with one GL call, none between equals.
  QSharedPointer<VertexArrayObject> other = OpenGLDeviceContext::current()->newVAO();
  // Gives other its GL name beforehand, so the rebind has only to bind. The object vao still
  // counts as bound, since it was not told of this, and rebind requires that of the array it takes
  // over from.
  ASSERT_TRUE(other->bind() && other->unbind());
  watch.clear();
  bool rebound = false;
  ASSERT_TRUE(other->rebind(vao.data(), rebound));
  EXPECT_TRUE(rebound);
  EXPECT_EQ(watch.calls(), std::vector<std::string>{"glBindVertexArray(" + std::to_string(other->getVAO()) + ")"});
  // The unbind goes to other, which holds the binding after the rebind.
  EXPECT_TRUE(other->unbind());
  EXPECT_EQ(glGetError(), GLenum(0));
}

// A plain TEST without the GL fixture: the builder only gathers values in memory, and its gl
// methods are members of its own, not calls into GL.
TEST(VertexArrayBuilder, ChecksFillsAndCounts) {
  struct Case {
    const char *what;
    std::function<void(VertexArrayBuilder &)> build;
    std::vector<float> vertex, color;
    int count;
    Checks reports;
  } cases[] = {
      {"one value in a three-component array",
       [](VertexArrayBuilder &b) {
         // The arguments are the components per vertex and the number of vertices expected.
         b.setVertexSpec(3, 1);
         b.glVertex3f(1, 2, 3);
         b.setTexCoordSpec(3, 1);
         b.glTexCoord1f(1);
       },
       {1, 2, 3}, {}, 1, {}},
      {"three colour values in a four-component array get alpha 0",
       [](VertexArrayBuilder &b) {
         b.setVertexSpec(2, 2);
         b.setColorSpec(4, 2);
         // Positions and colours go into separate arrays, so each can be pushed in any order
         // relative to the other as long as the totals agree.
         b.glVertex2f(0, 1);
         b.glColor3f(0.5f, 0.25f, 1);
         b.glVertex2f(2, 3);
         b.glColor4f(1, 1, 1, 1);
       },
       {0, 1, 2, 3}, {0.5f, 0.25f, 1, 0, 1, 1, 1, 1}, 2, {}},
      {"three values in a two-component array",
       [](VertexArrayBuilder &b) {
         // Both values of the spec and the data are kept as given: three values over two
         // components count as one vertex, and the remainder of 1 brings the second report when
         // the count is asked for.
         b.setVertexSpec(2, 1);
         b.glVertex3f(1, 2, 3);
       },
       {1, 2, 3}, {}, 1,
       {{"3 <= this->_componentCount", "Component Count is not large enough for the data being pushed"},
        {"0 == (this->_data.size() \\% this->_componentCount)", "Component Count and array Size do not match."}}},
      {"a second spec",
       [](VertexArrayBuilder &b) {
         // The second spec is reported but takes effect: the three values then fit and make one
         // vertex, with no further report.
         b.setVertexSpec(2, 1);
         b.setVertexSpec(3, 1);
         b.glVertex3f(1, 2, 3);
       },
       {1, 2, 3}, {}, 1, {{"0 == this->_componentCount", "Component Count already set to 2. Try to reset to 3"}}},
      {"four positions, three colours",
       [](VertexArrayBuilder &b) {
         b.setVertexSpec(2, 4);
         b.setColorSpec(3, 4);
         // Each array is compared with the number of positions. Three colours against four are
         // reported, and so are no normals against four, because a spec alone makes an array count
         // as used. The result stays 4.
         for (int i = 0; i < 4; i++) b.glVertex2f(float(i), 0);
         for (int i = 0; i < 3; i++) b.glColor3f(1, 0, 0);
         b.setNormalSpec(3, 4);  // a spec and no values
       },
       {0, 0, 1, 0, 2, 0, 3, 0}, {1, 0, 0, 1, 0, 0, 1, 0, 0}, 4,
       {{"this->_color.getComponentCount() == 0 || count == this->_color.getSize()",
         "Color count must match vertex count"},
        {"this->_normal.getComponentCount() == 0 || count == this->_normal.getSize()",
         "Normal count must match vertex count"}}},
      {"no spec at all",
       [](VertexArrayBuilder &b) { b.glVertex2f(1, 2); },
       {1, 2}, {}, 0,
       {{"0 != this->_componentCount", "Component Count must be setup before data is pushed"},
        {"2 <= this->_componentCount", "Component Count is not large enough for the data being pushed"},
        {"0 != this->_componentCount", "Component Count must be setup before size is obtained"}}},
      {"a zero spec",
       [](VertexArrayBuilder &b) { b.setVertexSpec(0, 4); },
       {}, {}, 0,
       {{"0 != componentCount", "Component Count may not be 0."},
        {"0 != this->_componentCount", "Component Count must be setup before size is obtained"}}},
  };
  for (const Case &c : cases) {
    VertexArrayBuilder b;
    // Covers the building and the count, as some of the checks run only when the count is asked
    // for. getVertexCount is therefore called before the reports are compared.
    MessageCapture capture;
    c.build(b);
    EXPECT_EQ(b.getVertexCount(), c.count) << c.what;
    // Values are kept even when a check fails: without a spec, the two pushed floats are still
    // there although the count is 0.
    EXPECT_EQ(std::vector<float>(b.getVertexData().begin(), b.getVertexData().end()), c.vertex) << c.what;
    EXPECT_EQ(std::vector<float>(b.getColorData().begin(), b.getColorData().end()), c.color) << c.what;
    EXPECT_EQ(Reported(capture), c.reports) << c.what;
  }

  // Generic attributes: a value without a spec makes a storage with none.
  VertexArrayBuilder b;
  {
    MessageCapture capture;
    // The first argument is the attribute index; pushing to an index that is not yet known creates
    // its storage.
    b._ptrc_glVertexAttrib2f(4, 1, 2);
    EXPECT_EQ(Reported(capture),
              (Checks{{"0 != this->_componentCount", "Component Count must be setup before data is pushed"},
                      {"2 <= this->_componentCount", "Component Count is not large enough for the data being pushed"}}));
  }
  EXPECT_EQ(b.getVertexAttribStorage(4).getComponentCount(), 0u);
  // The values are stored despite both reports.
  EXPECT_EQ(b.getVertexAttribData(4), (QVector<float>{1, 2}));
  // Index 6, three components, ten vertices expected: 3 * 10 = 30 floats, the capacity checked
  // below.
  b.setVertexAttribSpec(6, 3, 10);
  b._ptrc_glVertexAttrib3f(6, 1, 2, 3);
  EXPECT_EQ(b.getVertexAttribStorage(6).getSize(), 1);
  EXPECT_GE(b.getVertexAttribData(6).capacity(), 30) << "the spec reserves the expected vertices";
  // An index that was never used reads as an empty storage, so callers need not ask first whether
  // it exists.
  EXPECT_TRUE(b.getVertexAttribData(9).isEmpty());
  EXPECT_EQ(b.getVertexAttribStorage(9).getComponentCount(), 0u);
  // Copies change independently.
  VertexArrayBuilder copy = b;
  // Adds one vertex to the copy alone, which then has six floats while the original keeps its
  // three.
  copy._ptrc_glVertexAttrib3f(6, 4, 5, 6);
  EXPECT_EQ(b.getVertexAttribData(6).size(), 3);
  EXPECT_EQ(copy.getVertexAttribData(6).size(), 6);
}

TEST_F(VertexArrays, BuiltTriangleCoversWhatTheEdgeFunctionsSay) {
  // Width and height differ, so swapping them would show in the comparison.
  const int W = 40, H = 30;
  // The corners run counterclockwise. The script's edge function is positive to the left of an
  // edge, so clockwise corners would leave its mask without a single 1.
  const float tri[3][2] = {{-0.83f, -0.71f}, {0.77f, -0.26f}, {-0.12f, 0.91f}};
  VertexArrayBuilder builder;
  builder.setVertexSpec(2, 3);
  builder.setColorSpec(3, 3);
  for (const auto &v : tri) {
    builder.glVertex2f(v[0], v[1]);
    builder.glColor3f(0.25f, 0.5f, 0.75f);
  }
  ASSERT_EQ(builder.getVertexCount(), 3);

  OpenGLDeviceContext &device = *OpenGLDeviceContext::current();
  QSharedPointer<VertexArrayObject> vao = device.newVAO();
  // The component count is taken from the storage, so it follows the spec above. The buffer is a
  // temporary here, and it is the registration in vao that keeps it for the draw.
  ASSERT_TRUE(vao->upload("va_Vertex", ArrayBuffer(), builder.getVertexData(),
                          int(builder.getVertexStorage().getComponentCount()), GL_STATIC_DRAW));
  ASSERT_TRUE(vao->upload("va_Color", ArrayBuffer(), builder.getColorData(),
                          int(builder.getColorStorage().getComponentCount()), GL_STATIC_DRAW));
  DrawBuffers triangle;
  triangle.setVAO(vao);
  triangle.setVertexCount(unsigned(builder.getVertexCount()));
  triangle.setPrimitiveType(GL_TRIANGLES);
  ShaderProgram p;
  p.addShader(GL_VERTEX_SHADER,
              "#version 150\nin vec2 va_Vertex;\nin vec3 va_Color;\nout vec3 vo_Color;\n"
              "void main() { vo_Color = va_Color; gl_Position = vec4(va_Vertex, 0.0, 1.0); }\n");
  p.addShader(GL_FRAGMENT_SHADER,
              "#version 150\nin vec3 vo_Color;\nout vec4 out_FragColor;\n"
              "void main() { out_FragColor = vec4(vo_Color, 1.0); }\n");
  ASSERT_TRUE(p.link());

  OffscreenTarget target(W, H, GL_RGBA32F);
  ASSERT_TRUE(p.bind());
  // Binds the vertex array too, which enableShaderProgramArrays requires; the order is program,
  // bind, enable, draw.
  ASSERT_TRUE(triangle.bind());
  ASSERT_TRUE(vao->enableShaderProgramArrays(&p));
  ASSERT_TRUE(triangle.draw(&p));
  ASSERT_TRUE(triangle.unbind());
  p.unbind();
  const std::vector<float> pixels = target.readFloats();

  // 1 inside, 0 outside, ? within a thousandth of a pixel of an edge.
  const char *script = R"(
import sys
import numpy as np
w, h, *v = sys.stdin.read().split()
w, h = int(w), int(h)
p = np.array(v, dtype=np.float64).reshape(3, 2)
p = (p + 1) / 2 * [w, h]
ys, xs = np.mgrid[0:h, 0:w] + 0.5
inside = np.ones((h, w), bool)
near = np.zeros((h, w), bool)
for i in range(3):
    a, b = p[i], p[(i + 1) % 3]
    e = (b[0] - a[0]) * (ys - a[1]) - (b[1] - a[1]) * (xs - a[0])
    inside &= e > 0
    near |= np.abs(e) / np.hypot(*(b - a)) < 1e-3
mask = np.where(near, '?', np.where(inside, '1', '0'))
print(''.join(mask.ravel()))
)";
  // Width, height and then the six coordinates, separated by spaces as the script splits them.
  std::string input = std::to_string(W) + " " + std::to_string(H);
  // std::to_string keeps six decimals. On a target 40 pixels wide that moves a corner by about a
  // hundred-thousandth of a pixel at most, far less than the margin the script leaves around an
  // edge.
  for (const auto &v : tri) input += " " + std::to_string(v[0]) + " " + std::to_string(v[1]);
  std::string mask = RunPython(script, input);
  // Removes the newline that print adds. With nothing but newlines, npos + 1 wraps to 0 and the
  // whole string is erased.
  mask.erase(mask.find_last_not_of('\n') + 1);
  // One character for each of the 1200 pixels. Without this check, a failed script would have the
  // loop read past the end of the mask.
  ASSERT_EQ(mask.size(), size_t(W * H));
  int mismatches = 0, covered = 0;
  for (int i = 0; i < W * H; i++) {
    // The fragment shader writes alpha 1, so alpha tells a covered pixel from the background.
    // Pixel i and character i are the same place, as both run row by row from the bottom.
    const bool drawn = pixels[4 * i + 3] == 1.0f;
    if (drawn) {
      covered++;
      // All three corners have the same colour, so interpolation must give green 0.5 everywhere
      // inside.
      EXPECT_EQ(pixels[4 * i + 1], 0.5f);
    }
    // Pixels marked ? are left out, since the rasteriser's own rounding of positions may decide
    // them either way.
    if (mask[i] != '?' && drawn != (mask[i] == '1')) mismatches++;
  }
  EXPECT_EQ(mismatches, 0);
  // Guards against an empty picture that agrees with an empty mask. The triangle covers about 28
  // percent of the target, some 341 of 1200 pixels, well above the 240 asked for.
  EXPECT_GT(covered, W * H / 5);
}
