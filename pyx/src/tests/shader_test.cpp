// Shader stages on a real context: compile reports, no second compile,
// preprocessed sources and source dumps.
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/shader.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Shared by the three counting wrappers below; a global, because GL calls carry no user data. A
// test zeroes it just before swapping the wrappers in, so the total covers only the calls made in
// that scope.
int g_shaderCalls = 0;
// Stands in for glCreateShader, so it must keep that signature and calling convention. It forwards
// to the replaced pointer, so a counted call still does its work.
GLuint APIENTRY countCreateShader(GLenum type) {
  g_shaderCalls++;
  return PointerSwap<&glCreateShader>::original()(type);
}
void APIENTRY countCompileShader(GLuint shader) {
  g_shaderCalls++;
  PointerSwap<&glCompileShader>::original()(shader);
}
void APIENTRY countShaderSource(GLuint shader, GLsizei count, const GLchar *const *text,
                                const GLint *length) {
  g_shaderCalls++;
  PointerSwap<&glShaderSource>::original()(shader, count, text, length);
}

const char *kGood = "#version 150\nout vec4 out_FragColor;\nvoid main() { out_FragColor = vec4(1.0); }";
// undefinedThing is declared nowhere, so compilation fails, and a test searches the driver's log
// for that name.
const char *kBad =
    "#version 150\nout vec4 out_FragColor;\nvoid main() { out_FragColor = vec4(1.0) + undefinedThing; }";

}  // namespace

class Shaders : public GLTest {};

TEST_F(Shaders, GoodStageCompilesOnce) {
  Shader s(GL_FRAGMENT_SHADER, kGood);
  EXPECT_FALSE(s.isCompiled());
  EXPECT_EQ(s.sourceCode(), kGood) << "no directive, no defines: the text as given";
  MessageCapture capture;
  ASSERT_TRUE(s.compile());
  EXPECT_TRUE(capture.texts().empty());
  EXPECT_TRUE(s.isCompiled());
  // Kept to compare after the second compile(): the same id means that the GL object was not
  // replaced.
  const GLuint id = s.shaderID();
  EXPECT_TRUE(glIsShader(id));
  EXPECT_EQ(s.shaderType(), GL_FRAGMENT_SHADER);
  EXPECT_TRUE(s.log().isEmpty());

  g_shaderCalls = 0;
  {
    PointerSwap<&glCreateShader> a(&countCreateShader);
    PointerSwap<&glCompileShader> b(&countCompileShader);
    PointerSwap<&glShaderSource> c(&countShaderSource);
    // With its text gone, the stage can only answer true from its compiled state.
    s.clearSource();
    EXPECT_TRUE(s.compile());
  }
  EXPECT_EQ(g_shaderCalls, 0) << "a compiled stage is never compiled again";
  EXPECT_EQ(s.shaderID(), id);
  EXPECT_TRUE(s.sourceCode().isEmpty());
}

TEST_F(Shaders, FailedStageReportsNumberedSourceAndLog) {
  // Each row pairs a stage type with the name its report prints. The last row shows that a type
  // reported as "unknown" still gets the full report.
  struct Case {
    unsigned type;
    const char *source;
    const char *name;
  } cases[] = {
      {GL_FRAGMENT_SHADER, kBad, "GL_FRAGMENT_SHADER"},
      {GL_VERTEX_SHADER, "#version 150\nvoid main() { gl_Position = nothing; }", "GL_VERTEX_SHADER"},
      {0x91B9, "#version 430\nlayout(local_size_x = 1) in;\nvoid main() { broken }", "unknown"},
  };
  for (const Case &c : cases) {
    Shader s(c.type, c.source);
    MessageCapture capture;
    EXPECT_FALSE(s.compile()) << c.name;
    EXPECT_FALSE(s.isCompiled());
    EXPECT_EQ(s.shaderID(), 0u);
    EXPECT_FALSE(s.log().isEmpty());

    // The expected report is compared as a whole, so a missing, extra or reordered message fails
    // the case.
    std::vector<std::string> expected = {"Failed to compile GL shader",
                                         std::string(" Shader Type = ") + c.name,
                                         " =======Source======"};
    const QStringList lines = QString(c.source).split('\n');
    // Numbers start at 1 and are padded to four places: i = 0 gives "   1 : #version 150".
    for (int i = 0; i < lines.size(); i++)
      expected.push_back(QString("%1 : %2").arg(i + 1, 4).arg(lines[i]).toStdString());
    expected.push_back(" =======Log=========");
    // split() keeps empty pieces, so a log that ends in a newline is expected to end in an empty
    // message.
    for (const QString &l : s.log().split('\n')) expected.push_back(l.toStdString());
    EXPECT_EQ(capture.texts(), expected) << c.name;
    EXPECT_EQ(capture.texts()[3].substr(0, 7), "   1 : ");
    for (const auto &m : capture.messages()) EXPECT_EQ(m.type, QtWarningMsg);
  }
  Shader bad(GL_FRAGMENT_SHADER, kBad);
  MessageCapture quiet;
  EXPECT_FALSE(bad.compile());
  EXPECT_NE(bad.log().toStdString().find("undefinedThing"), std::string::npos)
      << "the driver's log names the fault: " << bad.log().toStdString();
  EXPECT_FALSE(bad.compile()) << "a failed stage tries again";
}

TEST_F(Shaders, PreprocessedSourceIsCompiledReportedAndDumped) {
  GLSLMacroProcessor p;
  p.addDefine("VALUE", "0.25");
  p.addMacro("BODY", "out_FragColor = vec4(VALUE);");
  const QString source = "#version 150\nout vec4 out_FragColor;\nvoid main() {\n#macro BODY missing;\n}";
  Shader s(GL_FRAGMENT_SHADER, source, &p);
  // The define goes in after #version, and the macro body replaces the text "missing;". VALUE
  // stays a name in the body, left for the GLSL compiler to expand. The result ends in a newline
  // that the input lacks.
  const QString expected =
      "#version 150\n#define VALUE 0.25\nout vec4 out_FragColor;\nvoid main() {\n"
      "out_FragColor = vec4(VALUE);\n\n}\n";
  EXPECT_EQ(s.sourceCode(), expected);
  EXPECT_TRUE(s.compile());

  Shader broken(GL_FRAGMENT_SHADER, source);  // without the processor: the default text
  MessageCapture capture;
  EXPECT_FALSE(broken.compile());
  ASSERT_GE(capture.texts().size(), 8u);
  EXPECT_EQ(capture.texts()[6], "   4 : missing;") << "the report shows the preprocessed text";

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  s.dumpSourceCode(dir.filePath("stage.frag"));
  QFile f(dir.filePath("stage.frag"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromLatin1(f.readAll()), expected);
  // A dump into a folder that does not exist must not create the path.
  s.dumpSourceCode(dir.filePath("no/such/folder/stage.frag"));
  EXPECT_FALSE(QFile::exists(dir.filePath("no/such/folder/stage.frag")));
}

TEST_F(Shaders, DestructorDeletesTheStage) {
  GLuint id = 0;
  {
    Shader s(GL_VERTEX_SHADER, "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }");
    ASSERT_TRUE(s.compile());
    id = s.shaderID();
    EXPECT_TRUE(glIsShader(id));
  }
  // The stage was attached to no program, so GL deletes it at once instead of only marking it for
  // deletion.
  EXPECT_FALSE(glIsShader(id));
}
