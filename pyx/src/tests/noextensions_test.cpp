// ctest program: own (it sets or fakes the extension answers kept per context handle)
// The plain paths, taken where the driver offers no extension: every
// context of this program is made with "PYX_NO_GL_EXTENSIONS" set, so it
// answers no to every extension for the life of the process (a program of
// its own for that reason).  Programs build from source with no binary
// cache and no parallel wait, draw IDs come from the uniform, base-instance
// drawing stays off, and a context without the multi-bind call flushes a
// batch point by point.
#include <stdlib.h>

#include <QDir>
#include <QTemporaryDir>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shadercachemanager.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/uniformbufferobject.h>

#include "drawid.h"
#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n";
const char *kBlockFrag =
    "#version 150\nlayout(std140) uniform Block { vec4 value; };\nout vec4 out_FragColor;\n"
    "void main() { out_FragColor = value; }\n";

int g_completionQueries = 0;
void APIENTRY countCompletion(GLuint program, GLenum name, GLint *value) {
  if (name == GL_COMPLETION_STATUS_ARB) g_completionQueries++;
  PointerSwap<&glGetProgramiv>::original()(program, name, value);
}

// Answers GL 3.2 to version queries.
void APIENTRY version32(GLenum name, GLint *value) {
  if (name == GL_MAJOR_VERSION) {
    *value = 3;
  } else if (name == GL_MINOR_VERSION) {
    *value = 2;
  } else {
    PointerSwap<&glGetIntegerv>::original()(name, value);
  }
}

void APIENTRY recBindBufferBase(GLenum target, GLuint index, GLuint buffer) {
  CallRecorder::record("glBindBufferBase(" + std::to_string(index) + ", " + std::to_string(buffer) + ")");
  PointerSwap<&glBindBufferBase>::original()(target, index, buffer);
}

}  // namespace

class NoExtensions : public GLTest {
 protected:
  void SetUp() override {
    setenv("PYX_NO_GL_EXTENSIONS", "1", 1);
    GLTest::SetUp();
  }
};

TEST_F(NoExtensions, BatchesFlushPointByPointWithoutMultiBind) {
  // A context of its own, whose binding record is made while it claims
  // GL 3.2 (which has no glBindBuffersBase).
  std::string why;
  auto old = GLTestContext::create(&why);
  ASSERT_TRUE(old) << why;
  auto program3 = std::make_unique<ShaderProgram>(), program7 = std::make_unique<ShaderProgram>();
  for (ShaderProgram *p : {program3.get(), program7.get()}) {
    p->addShader(GL_VERTEX_SHADER, kVert);
    p->addShader(GL_FRAGMENT_SHADER, kBlockFrag);
    ASSERT_TRUE(p->link());
  }
  program3->setUniformBlockBinding(unsigned(program3->getUniformBlockIndex("Block")), 3);
  program7->setUniformBlockBinding(unsigned(program7->getUniformBlockIndex("Block")), 7);
  {
    MessageCapture capture;
    PointerSwap<&glGetIntegerv> swap(&version32);
    UniformBufferObject::bindBatchStart();
    EXPECT_EQ(CountMessages(capture, "Failed to obtain 'glBindBuffersBase'"), 1);
  }
  QSharedPointer<BufferObject> a = OpenGLDeviceContext::current()->newBuffer(),
                               b = OpenGLDeviceContext::current()->newBuffer();
  const float value[4] = {1, 2, 3, 4};
  for (auto &buffer : {a, b}) {
    buffer->setTarget(GL_UNIFORM_BUFFER);
    AutoBinder binder(buffer.data());
    buffer->upload(value, 4, GL_STATIC_DRAW);
  }
  auto at3 = OpenGLDeviceContext::current()->newUniformBuffer("Block", a);
  auto at7 = OpenGLDeviceContext::current()->newUniformBuffer("Block", b);
  CallRecorder recorder;
  {
    PointerSwap<&glBindBufferBase> swap(&recBindBufferBase);
    ASSERT_TRUE(at3->bind(program3.get()));
    ASSERT_TRUE(at7->bind(program7.get()));
    EXPECT_TRUE(recorder.calls().empty());
    UniformBufferObject::bindBatchFlush();
    const std::string A = std::to_string(a->getBO()), B = std::to_string(b->getBO());
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"glBindBufferBase(3, " + A + ")", "glBindBufferBase(4, 0)",
                                        "glBindBufferBase(5, 0)", "glBindBufferBase(6, 0)",
                                        "glBindBufferBase(7, " + B + ")"}));
    ASSERT_TRUE(at3->unbind(nullptr));
    ASSERT_TRUE(at7->unbind(nullptr));
  }
  at3.clear();
  at7.clear();
  a.clear();
  b.clear();
  program3.reset();
  program7.reset();
  old.reset();
  _context->makeCurrent();
}

TEST_F(NoExtensions, ProgramsBuildFromSourceWithoutWaiting) {
  ASSERT_FALSE(hasGLExtension("GL_ARB_get_program_binary"));
  QTemporaryDir dir;
  ShaderCacheManager::Instance().setCacheParentDirectory(QDir(dir.path()));
  const QDir folder(dir.filePath("ShaderCache_NOT_FOR_PERSONAL_FILES"));
  for (int run = 0; run < 2; run++) {
    ShaderProgram p;
    p.addShader(GL_VERTEX_SHADER, kVert);
    p.addShader(GL_FRAGMENT_SHADER, "#version 150\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    EXPECT_FALSE(p.cachedLoadLink()) << "run " << run << ": no binaries, always from source";
    EXPECT_TRUE(p.isLinked());
    EXPECT_TRUE(folder.entryList(QDir::Files | QDir::Hidden).isEmpty()) << "nothing is written";
  }
  ShaderProgram p;
  p.addShader(GL_VERTEX_SHADER, kVert);
  ASSERT_TRUE(p.linkPre());
  g_completionQueries = 0;
  {
    PointerSwap<&glGetProgramiv> swap(&countCompletion);
    EXPECT_TRUE(p.linkPreWait());
  }
  EXPECT_EQ(g_completionQueries, 0) << "without parallel compilation there is nothing to wait for";
  EXPECT_TRUE(p.linkPost());
}

TEST_F(NoExtensions, DrawIDsComeFromTheUniform) {
  EXPECT_FALSE(DrawBuffers::isBaseInstanceDrawingSupported());
  {
    MessageCapture capture;
    DrawBuffers::useBaseInstanceDrawing(true);
    EXPECT_EQ(CountMessages(capture, "] Base instance drawing is not supported"), 1);
  }
  DrawBuffers::getAndResetTotalDrawCalls();
  EXPECT_EQ(DrawIDScene::Instances(), DrawIDScene::ExpectedInstances());
  EXPECT_EQ(DrawBuffers::getAndResetTotalDrawCalls(), 3u) << "drawn per instance: the switch stayed off";
  EXPECT_EQ(DrawIDScene::Commands(GL_UNSIGNED_INT), DrawIDScene::ExpectedCommands());
  EXPECT_EQ(glGetError(), GLenum(0));
}
