// Shader programs on a real context: stages from text and files, the build
// paths (one call and three steps, failures with their reports), the link
// inputs as GL reports them back, binding per context, and source dumps.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/core.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nin vec2 va_TexCoord;\nout vec2 vo_TexCoord;\n"
    "void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }\n";
const char *kFrag =
    "#version 150\nin vec2 vo_TexCoord;\nout vec4 out_FragColor;\n"
    "void main() { out_FragColor = vec4(vo_TexCoord, 0.0, 1.0); }\n";
// Links only with a stage that defines tint().
const char *kFragUsesTint =
    "#version 150\nin vec2 vo_TexCoord;\nout vec4 out_FragColor;\nvec4 tint();\n"
    "void main() { out_FragColor = tint() * vo_TexCoord.x; }\n";
// Fails on the undeclared name "nothing", which a test then looks for in the program's log.
const char *kBrokenFrag = "#version 150\nout vec4 out_FragColor;\nvoid main() { out_FragColor = nothing; }\n";

// The marker equals no stage text, so a dump that was not written fails a comparison and cannot
// pass for an empty one.
QString ReadFile(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
  return QString::fromLatin1(f.readAll());
}

int g_completionQueries = 0;
// Counts only queries for the completion status. Other parameters pass straight through, so the
// program still gets true answers from GL.
void APIENTRY countCompletion(GLuint program, GLenum name, GLint *value) {
  if (name == GL_COMPLETION_STATUS_ARB) g_completionQueries++;
  PointerSwap<&glGetProgramiv>::original()(program, name, value);
}

}  // namespace

class Programs : public GLTest {};

TEST_F(Programs, StagesFromTextAndFilesAreDumpedPerKind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The built-in file, then one of that name below the resources path.
  QDir().mkpath(dir.filePath("res/GLSL/src"));
  const QString override = "#version 150\nvec4 tint() { return vec4(0.25); }\n";
  {
    // The block closes the file, so its text is on disk before the program reads it.
    QFile f(dir.filePath("res/GLSL/src/Tint.glslc"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(override.toLatin1());
  }
  // Holds for the whole process, not for one program, so the end of the test sets it back.
  setResourcesPath(dir.filePath("res"));
  QFile builtIn(":/GLSL/src/PyxUtilities.glslc");
  ASSERT_TRUE(builtIn.open(QIODevice::ReadOnly));

  ShaderProgram p;
  p.addShader(GL_VERTEX_SHADER, kVert, dir.filePath("vertex.glsl"));
  p.addShader(GL_FRAGMENT_SHADER, kFragUsesTint);
  p.addShaderFromFile(GL_FRAGMENT_SHADER, "Tint.glslc");
  p.addShaderFromFile(GL_FRAGMENT_SHADER, "PyxUtilities.glslc");
  {
    MessageCapture capture;
    // A file that is not found gives a warning and adds no stage; the count of attached stages
    // below relies on that.
    p.addShaderFromFile(GL_FRAGMENT_SHADER, "NoSuchStage.glslc");
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Couldn't find shader source file 'NoSuchStage.glslc'"});
  }
  EXPECT_EQ(ReadFile(dir.filePath("vertex.glsl")), kVert) << "a dump file name writes the stage";

  // %1 becomes the stage kind and %2 a number that starts at 0 for each kind, so the vertex stage
  // is prog_VS_0 although there are three fragment stages.
  p.dumpShaderSources(dir.filePath("prog_%1_%2.glsl"));
  EXPECT_EQ(ReadFile(dir.filePath("prog_VS_0.glsl")), kVert);
  QStringList fragments;
  for (int i = 0; i < 3; i++) fragments << ReadFile(dir.filePath(QString("prog_FS_%1.glsl").arg(i)));
  // Both lists are sorted, so the test asks for each text once and not for a certain numbering.
  fragments.sort();
  QStringList expected = {kFragUsesTint, override,
                          GLSLMacroProcessor::process(QString::fromLatin1(builtIn.readAll()), nullptr)};
  expected.sort();
  EXPECT_EQ(fragments.join("\n====\n").toStdString(), expected.join("\n====\n").toStdString()) << "three fragment stages, numbered 0 to 2, the file below the "
                                    "resources path taken over nothing built in";
  EXPECT_FALSE(QFile::exists(dir.filePath("prog_FS_3.glsl")));

  ASSERT_TRUE(p.compile());
  // Succeeds only because Tint.glslc supplies the tint() that kFragUsesTint merely declares.
  ASSERT_TRUE(p.link()) << p.log().toStdString();
  EXPECT_TRUE(p.isLinked());
  GLint attached = 0;
  glGetProgramiv(p.shaderProgramID(), GL_ATTACHED_SHADERS, &attached);
  // One vertex stage, kFragUsesTint, Tint.glslc and PyxUtilities.glslc.
  EXPECT_EQ(attached, 4) << "every stage is attached, the two of one kind included";
  setResourcesPath(QString());
}

TEST_F(Programs, BuildPathsAndTheirFailures) {
  // compile then link twice: the second link finds the program and reads
  // its status again.
  {
    ShaderProgram p;
    p.addShader(GL_VERTEX_SHADER, kVert);
    p.addShader(GL_FRAGMENT_SHADER, kFrag);
    EXPECT_FALSE(p.isLinked());
    EXPECT_FALSE(p.validate()) << "no program yet";
    ASSERT_TRUE(p.compile());
    ASSERT_TRUE(p.link());
    const unsigned id = p.shaderProgramID();
    EXPECT_TRUE(p.link());
    EXPECT_EQ(p.shaderProgramID(), id);
    EXPECT_TRUE(p.validate());
    // compile() abandons the program: deleted, and the next link makes a
    // new one.
    ASSERT_TRUE(p.compile());
    EXPECT_EQ(p.shaderProgramID(), 0u);
    // The program is not in use, so GL deletes it at once and the old id stops being valid.
    EXPECT_FALSE(glIsProgram(id));
    ASSERT_TRUE(p.link());
    // Only compared with 0, not with the old id: GL may hand out a freed name again.
    EXPECT_NE(p.shaderProgramID(), 0u);
    EXPECT_TRUE(p.getVertexAttributeNames().size() == 2) << "the tables describe the new program";
  }
  // A stage that does not compile: compile() gives its log; link() alone
  // keeps the program log it had.
  {
    ShaderProgram p;
    p.addShader(GL_VERTEX_SHADER, kVert);
    p.addShader(GL_FRAGMENT_SHADER, kBrokenFrag);
    MessageCapture capture;
    // No compile() comes first, so link() meets the broken stage itself and must stop without
    // leaving a program.
    EXPECT_FALSE(p.link());
    EXPECT_EQ(p.shaderProgramID(), 0u);
    EXPECT_TRUE(p.log().isEmpty()) << "link() leaves the program log as it was";
    EXPECT_FALSE(p.compile());
    EXPECT_NE(p.log().indexOf("nothing"), -1) << p.log().toStdString();
    // Both link() and compile() try the broken stage and each may report it, hence a lower bound.
    EXPECT_GE(CountMessages(capture, "Failed to compile GL shader"), 1);
  }
  // A link failure (a function declared, defined nowhere): the program
  // log, then each stage's numbered source as GL holds it, numbered from 1
  // in every stage.
  {
    ShaderProgram p;
    p.addShader(GL_VERTEX_SHADER, kVert);
    p.addShader(GL_FRAGMENT_SHADER, kFragUsesTint);
    MessageCapture capture;
    // Calling a function that is only declared is legal within one stage, so the fault shows up
    // only at the link.
    ASSERT_TRUE(p.compile());
    EXPECT_FALSE(p.link());
    EXPECT_EQ(p.shaderProgramID(), 0u);
    EXPECT_NE(p.log().indexOf("tint"), -1) << p.log().toStdString();
    const std::vector<std::string> lines = capture.texts();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Failed to link GL shader");
    EXPECT_EQ(lines[1], " =======Log=========");
    // Counts whole lines, so the checks below do not depend on which stage is reported first.
    auto find = [&](const std::string &line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(find("########### 0x8b31"), 1);
    EXPECT_EQ(find("########### 0x8b30"), 1);
    // Both stages open with this line. Numbering that ran on would give the second stage's copy
    // the number 6, and the count would be 1.
    EXPECT_EQ(find("   1 : #version 150"), 2) << "numbering restarts in each stage";
    EXPECT_EQ(find("   4 : vec4 tint();"), 1);
    EXPECT_EQ(find("   5 : void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }"), 1);
    for (const auto &m : capture.messages()) EXPECT_EQ(m.type, QtWarningMsg);
  }
}

TEST_F(Programs, LinkStepsWaitOnTheParallelCompiler) {
  ASSERT_TRUE(hasGLExtension("GL_ARB_parallel_shader_compile")) << "llvmpipe offers it";
  ShaderProgram p;
  p.addShader(GL_VERTEX_SHADER, kVert);
  p.addShader(GL_FRAGMENT_SHADER, kFrag);
  // The three steps belong in this order: linkPre() starts the link, linkPreWait() waits for it,
  // and linkPost() brings the program to its linked state.
  ASSERT_TRUE(p.linkPre());
  g_completionQueries = 0;
  {
    // Swapped in only around the wait, so queries made by the other two steps are not counted.
    PointerSwap<&glGetProgramiv> swap(&countCompletion);
    EXPECT_TRUE(p.linkPreWait());
  }
  // The number of queries depends on how quickly the driver finishes, so only one is required.
  EXPECT_GE(g_completionQueries, 1) << "the parallel branch asks for the completion status";
  ASSERT_TRUE(p.linkPost());
  EXPECT_TRUE(p.isLinked());
  EXPECT_EQ(p.getVertexAttributeLocation("va_TexCoord") >= 0, true);
}

TEST_F(Programs, LinkInputsReachGL) {
  const char *twoOutputs =
      "#version 150\nout vec4 out_A;\nout vec4 out_B;\n"
      "void main() { out_A = vec4(1.0); out_B = vec4(2.0); }\n";
  // Looked up by name at run time, so the pointer has to be checked before use.
  auto getIndex = reinterpret_cast<PFNGLGETFRAGDATAINDEXPROC>(getGLProcAddress("glGetFragDataIndex"));
  ASSERT_TRUE(getIndex);
  // A name's place in the locations list is its colour number: {"out_B", "out_A"} puts out_B on 0
  // and out_A on 1. In the indices, the outer place is the colour number and the inner place the
  // index.
  struct Case {
    QStringList locations;
    QList<QStringList> indices;
    int locationA, locationB, indexA, indexB;  // -1: GL's own choice
  } cases[] = {
      {{"out_A", "out_B"}, {}, 0, 1, 0, 0},
      {{"out_B", "out_A"}, {}, 1, 0, 0, 0},
      // Dual-source blending: both outputs on colour 0, indices 0 and 1.
      {{"out_A"}, {{"out_A", "out_B"}}, 0, 0, 0, 1},
      // Indices without locations bind nothing: out_B keeps index 0.
      {{}, {{"out_A", "out_B"}}, -1, -1, 0, 0},
  };
  for (const Case &c : cases) {
    ShaderProgram p;
    p.addShader(GL_VERTEX_SHADER, kVert);
    p.addShader(GL_FRAGMENT_SHADER, twoOutputs);
    // Both lists must be set before link(), because GL applies such bindings only when a program
    // is linked.
    p.setFragDataLocations(c.locations);
    p.setFragDataIndexs(c.indices);
    // Works without a compile() before it: link() compiles the stages that still need it.
    ASSERT_TRUE(p.link()) << p.log().toStdString();
    const GLuint id = p.shaderProgramID();
    // Where the row says -1 the driver picks the locations, so only the indices are compared.
    if (c.locationA >= 0) {
      EXPECT_EQ(glGetFragDataLocation(id, "out_A"), c.locationA) << c.locations.join(",").toStdString();
      EXPECT_EQ(glGetFragDataLocation(id, "out_B"), c.locationB);
    }
    EXPECT_EQ(getIndex(id, "out_A"), c.indexA);
    EXPECT_EQ(getIndex(id, "out_B"), c.indexB);
  }

  const char *feedback =
      "#version 150\nin vec3 va_Vertex;\nout float vo_A;\nout vec2 vo_B;\n"
      "void main() { vo_A = va_Vertex.x; vo_B = va_Vertex.yz; gl_Position = vec4(va_Vertex, 1.0); }\n";
  ShaderProgram p;
  p.addShader(GL_VERTEX_SHADER, feedback);
  // Lists vo_B first although the shader declares vo_A first, so finding vo_B at index 0 below
  // shows that the order of this list counts.
  p.setTransformFeedbackVaryings({"vo_B", "vo_A"}, GL_INTERLEAVED_ATTRIBS);
  ASSERT_TRUE(p.link()) << p.log().toStdString();
  GLint count = 0, mode = 0;
  glGetProgramiv(p.shaderProgramID(), GL_TRANSFORM_FEEDBACK_VARYINGS, &count);
  glGetProgramiv(p.shaderProgramID(), GL_TRANSFORM_FEEDBACK_BUFFER_MODE, &mode);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mode, GL_INTERLEAVED_ATTRIBS);
  char name[32] = {};
  GLsizei size = 0;
  GLenum type = 0;
  glGetTransformFeedbackVarying(p.shaderProgramID(), 0, sizeof name, nullptr, &size, &type, name);
  EXPECT_STREQ(name, "vo_B");
  EXPECT_EQ(type, GLenum(GL_FLOAT_VEC2));
}

TEST_F(Programs, CurrentProgramPerContext) {
  std::string why;
  auto second = GLTestContext::create(&why);
  ASSERT_TRUE(second) << why;
  // The test goes on in the fixture's context, whichever one was current after the second was
  // created.
  _context->makeCurrent();

  // On the heap, so that the test can destroy it while the contexts live on.
  auto a = std::make_unique<ShaderProgram>();
  ShaderProgram b;
  for (ShaderProgram *p : {a.get(), &b}) {
    p->addShader(GL_VERTEX_SHADER, kVert);
    p->addShader(GL_FRAGMENT_SHADER, kFrag);
  }
  {
    MessageCapture capture;
    EXPECT_FALSE(a->bind());
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].type, QtWarningMsg);
    // The place and the message are checked apart, so the line number between them may change
    // freely.
    EXPECT_NE(capture.texts()[0].find("shaderprogram.cpp:"), std::string::npos);
    EXPECT_NE(capture.texts()[0].find("] Shader program is not linked"), std::string::npos);
  }
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), nullptr) << "a refused bind records nothing";
  ASSERT_TRUE(a->link());
  // The second context shares nothing: it links its own program object.
  second->makeCurrent();
  // Linked while the second context is current, so the program object behind b exists only there.
  ASSERT_TRUE(b.link());
  ASSERT_TRUE(b.bind());
  _context->makeCurrent();
  ASSERT_TRUE(a->bind());
  GLint used = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &used);
  // Asks GL itself, so the class's record and the real state are both checked.
  EXPECT_EQ(GLuint(used), a->shaderProgramID());
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), a.get());
  second->makeCurrent();
  // The same static call now answers differently, with no bind in between: the record follows the
  // current context.
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), &b);

  // Unbinding in one context leaves the other's record.
  EXPECT_TRUE(b.unbind());
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), nullptr);
  _context->makeCurrent();
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), a.get());
  // A destroyed program leaves every record that names it.
  a.reset();
  EXPECT_EQ(ShaderProgram::currentShaderProgram(), nullptr);
  second->makeCurrent();
  // b's GL objects belong to the second context, so they are released while it is current and
  // before it is destroyed. b itself lives until the end of the test, when another context is
  // current.
  b.clear();
  second.reset();
  // Leaves the fixture's own context current for whatever runs after the test body.
  _context->makeCurrent();
}
