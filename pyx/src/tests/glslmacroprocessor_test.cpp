// The GLSL preprocessor: a table of inputs and their exact outputs, include
// folders in their order, macros, per-instance data layouts and nesting.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/core.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/instancedata.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Makes the parent folder first, so that a nested path such as GLSL/include/Both.glslh opens
// inside an empty temporary folder. The ASSERT leaves only this function: after a failed open the
// test is marked as failed, but SetUp carries on with the next file.
void WriteFile(const QString &path, const QString &text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toLatin1());
}

// Reads the bundled file itself, so the expected text in a row follows any edit of that resource.
// EXPECT is used because an ASSERT cannot return from a function that has a result; after a failed
// open the text is empty.
QString BuiltIn(const QString &name) {
  QFile f(":/GLSL/include/" + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return QString::fromLatin1(f.readAll());
}

// A plan whose declarations are given, standing in for a finalised one.
class TextPlan : public InstanceDataPlan {
 public:
  // The name is what an #instancedata line looks up. The text may hold directives of its own: the
  // "registered layout" row expects the #include inside it to be expanded as well.
  TextPlan(const QString &name, const QString &text) : InstanceDataPlan(name) {
    _glslh = text;
    _finalised = true;  // the text stands as given
  }
};

// Three include folders: the one below the resources path, the added one,
// and (between them) the built-in resources.
class Preprocessor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_resources.isValid() && _added.isValid());
    setResourcesPath(_resources.path());
    WriteFile(_added.filePath("Probe.glslh"), "probe from the added folder");
    // Probe.glslh exists in the added folder alone. The names below it exist in two places with
    // different texts, so the output of an include tells which folder was searched first.
    WriteFile(_added.filePath("PyxUtilities.glslh"), "added copy");
    WriteFile(_added.filePath("Both.glslh"), "added copy of Both");
    WriteFile(_resources.filePath("GLSL/include/Both.glslh"), "resources copy of Both");
    WriteFile(_resources.filePath("GLSL/include/TextureManager.glslh"), "resources override");
    WriteFile(_added.filePath("self.glslh"), "#include \"self.glslh\"");
    WriteFile(_added.filePath("twice.glslh"), "#include \"twice.glslh\"\n#include \"twice.glslh\"");
    // Each file includes the next: chain01 pulls in chain02, and so on up to chain40. The chain is
    // longer than the 32 levels that get expanded, so processing stops at the line for chain33
    // because of the depth and not because a file is missing.
    for (int i = 1; i <= 40; i++)
      WriteFile(_added.filePath(QString::asprintf("chain%02d.glslh", i)),
                QString::asprintf("#include \"chain%02d.glslh\"", i + 1));
    _processor = GLSLMacroProcessor();  // its first folder is below the resources path set here
    _processor.addIncludePath(_added.path());
  }
  // The resources path is set through a free function and outlasts the fixture, while the
  // temporary folder is deleted with it. Resetting the path keeps later tests from searching a
  // folder that is gone.
  void TearDown() override { setResourcesPath(""); }

  QTemporaryDir _resources, _added;
  GLSLMacroProcessor _processor;
};

}  // namespace

TEST_F(Preprocessor, Table) {
  // The registry outlives a single run of the test. The static flag keeps the plan from being
  // registered again when the test is repeated within one process.
  static bool registered = false;
  if (!registered) {
    InstanceDataRegistry::Instance().registerPlan(
        new TextPlan("ProbePlan", "uniform vec4 u_Probe;\n#include \"Probe.glslh\""));
    registered = true;
  }
  // Expected texts follow from one newline being added per processed line, at each level of
  // nesting. For self.glslh the top text and 32 expanded files each add one, which gives the 33
  // newlines after the line left unexpanded. A text with neither directives nor defines comes back
  // without the added newline.
  struct Case {
    const char *what;
    QString text;
    std::vector<std::pair<QString, QString>> defines;
    // Replacement bodies for #macro lines, by name. A line whose name is not listed here falls
    // back to the default text written after the name.
    std::vector<std::pair<QString, QString>> macros;
    QString expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no directive, no defines: byte for byte", "#version 150\nvoid main() {}", {}, {},
       "#version 150\nvoid main() {}", {}},
      {"one define after #version", "#version 150\nvoid main() {}", {{"A", "1"}}, {},
       "#version 150\n#define A 1\nvoid main() {}\n", {}},
      {"defines in name order, an empty value keeps its space", "x\n#version 400\ny\n",
       {{"B", "2"}, {"A", "1"}, {"E", ""}}, {},
       "x\n#version 400\n#define A 1\n#define B 2\n#define E \ny\n\n", {}},
      {"no #version: no define line", "a\nb", {{"A", "1"}}, {}, "a\nb\n", {}},
      {"the added folder's copy when neither default folder holds the file",
       "#include \"Probe.glslh\"", {}, {}, "probe from the added folder\n", {}},
      {"the built-in copy before the added folder's", "#include \"PyxUtilities.glslh\"", {}, {},
       BuiltIn("PyxUtilities.glslh") + "\n", {}},
      {"the resources folder before the built-in copy", "#include \"TextureManager.glslh\"", {},
       {}, "resources override\n", {}},
      {"the resources folder before the added one", "#include \"Both.glslh\"", {}, {},
       "resources copy of Both\n", {}},
      {"angle brackets", "#include <Probe.glslh>", {}, {}, "#include <Probe.glslh>\n",
       {"Cannot extract include filename from '#include <Probe.glslh>'"}},
      {"a missing file", "#include \"Nowhere.glslh\"", {}, {}, "#include \"Nowhere.glslh\"\n",
       {"Failed to open include file 'Nowhere.glslh'"}},
      {"leading spaces keep #include and #instancedata, not #macro",
       " #include \"Probe.glslh\"\n  #instancedata \"ProbePlan\"\n\t#macro M default text", {}, {},
       " #include \"Probe.glslh\"\n  #instancedata \"ProbePlan\"\ndefault text\n", {}},
      {"macro default text, then defines after it", "#macro VERSION #version 150\nvoid main() {}",
       {{"A", "1"}}, {}, "#version 150\n#define A 1\nvoid main() {}\n", {}},
      {"macro body, preprocessed, with its own define block",
       "#macro VERSION #version 150\nvoid main() {}", {{"A", "1"}},
       {{"VERSION", "#version 330\n#include \"Probe.glslh\""}},
       "#version 330\n#define A 1\nprobe from the added folder\n\n\n#define A 1\nvoid main() {}\n", {}},
      {"registered layout", "#instancedata \"ProbePlan\"", {}, {},
       "uniform vec4 u_Probe;\nprobe from the added folder\n\n", {}},
      {"unknown layout", "#instancedata \"NoSuchPlan\"", {}, {}, "#instancedata \"NoSuchPlan\"\n",
       {"InstanceDataRegistry::getPlan() : Specified instanceData plan does not exist : NoSuchPlan"}},
      {"a file that includes itself stops", "#include \"self.glslh\"", {}, {},
       "#include \"self.glslh\"" + QString(33, '\n'),
       {"Include depth exceeded at '#include \"self.glslh\"'"}},
      {"a 33-deep chain expands 32 files", "#include \"chain01.glslh\"", {}, {},
       "#include \"chain33.glslh\"" + QString(33, '\n'),
       {"Include depth exceeded at '#include \"chain33.glslh\"'"}},
      {"a macro naming itself stops", "#macro LOOP x", {}, {{"LOOP", "#macro LOOP y"}},
       "#macro LOOP y" + QString(33, '\n'), {"Include depth exceeded at '#macro LOOP y'"}},
  };
  for (const Case &c : cases) {
    // Each row works on its own copy, which brings the added include folder along but keeps the
    // defines and macros of one row out of the next.
    GLSLMacroProcessor p(_processor);
    for (const auto &d : c.defines) p.addDefine(d.first, d.second);
    for (const auto &m : c.macros) p.addMacro(m.first, m.second);
    MessageCapture capture;
    EXPECT_EQ(GLSLMacroProcessor::process(c.text, &p).toStdString(), c.expected.toStdString())
        << c.what;
    // This has to be an ASSERT, since the loop below indexes the captured messages by the number
    // of expected ones.
    ASSERT_EQ(capture.messages().size(), c.warnings.size()) << c.what;
    for (size_t i = 0; i < c.warnings.size(); i++) {
      EXPECT_EQ(capture.messages()[i].type, QtWarningMsg) << c.what;
      const std::string text = capture.texts()[i];
      // Only the end of a message is compared, so whatever precedes the expected text is left
      // open. The size test comes first because the subtraction would wrap for a shorter message.
      EXPECT_TRUE(text.size() >= c.warnings[i].size() &&
                  text.compare(text.size() - c.warnings[i].size(), std::string::npos, c.warnings[i]) == 0)
          << c.what << ": " << text;
    }
  }
}

TEST_F(Preprocessor, ExpansionsAreBoundedInBreadthToo) {
  // Two self-includes per file would make 2^32 texts at depth 32.
  MessageCapture capture;
  const QString out = GLSLMacroProcessor::process("#include \"twice.glslh\"", &_processor);
  // Ties the output to the log: a directive that was dropped silently, or a warning without its
  // line in the output, would make the two counts differ.
  EXPECT_EQ(out.count("#include \"twice.glslh\""), int(capture.messages().size()))
      << "every line left unexpanded is reported";
  EXPECT_GT(capture.messages().size(), 0u);
  // A generous ceiling of 1,048,576 characters. It pins no exact budget, only that the doubling
  // was cut off long before the full tree.
  EXPECT_LT(out.size(), 1 << 20);
  // The budget is per top-level call: the next text expands normally.
  EXPECT_EQ(GLSLMacroProcessor::process("#include \"Probe.glslh\"", &_processor),
            "probe from the added folder\n");
}

TEST_F(Preprocessor, NullProcessorAndEditing) {
  // Without a processor the two default folders still serve includes.
  EXPECT_EQ(GLSLMacroProcessor::process("#include \"TextureManager.glslh\"", nullptr),
            "resources override\n");
  EXPECT_EQ(GLSLMacroProcessor::process("#include \"noise2D.glslh\"", nullptr),
            BuiltIn("noise2D.glslh") + "\n");
  EXPECT_EQ(GLSLMacroProcessor::process("plain\n", nullptr), "plain\n");

  GLSLMacroProcessor p;
  p.addDefine("A", "1");
  // The second value for a name replaces the first, so the output below holds a single line,
  // "#define A 2".
  p.addDefine("A", "2");
  p.addMacro("M", "body");
  // Copied before the removals, so that the two processors can be told apart: the copy must still
  // know A and M after p has lost them.
  GLSLMacroProcessor copy(p);
  p.removeDefine("A");
  p.removeMacro("M");
  // The macro body is processed as a text of its own and gets a newline there, then the #macro
  // line adds another, hence "body" with two. The default text in the next check gets just one.
  EXPECT_EQ(GLSLMacroProcessor::process("#version 150\n#macro M dflt", &copy),
            "#version 150\n#define A 2\nbody\n\n") << "the copy keeps its fields";
  EXPECT_EQ(GLSLMacroProcessor::process("#version 150\n#macro M dflt", &p), "#version 150\ndflt\n");
  // Assignment has to replace the old fields and not merge into them. If A had survived in copy,
  // the last check would see a define line after #version.
  copy = p;
  EXPECT_EQ(GLSLMacroProcessor::process("#version 150", &copy), "#version 150");
}
