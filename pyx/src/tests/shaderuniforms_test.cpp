// Uniforms, uniform blocks and vertex attributes of linked programs: the
// QVariant forms read back from GL, the location cache, block bindings
// with their GL calls counted, and the attribute and block tables compared
// with the reflection of the reference compiler (glslangValidator -q).
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGenericMatrix>
#include <QMatrix4x4>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVector2D>
#include <QVector3D>
#include <QVector4D>

#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The parameter editor's ranged values: a value, then its range.
struct RangedFloatRecord {
  // The maximum stands before the minimum, so the initialiser {0.625f, 2.0f, 0.0f} used below
  // means 0.625 in the range 0 to 2. Only the value may reach the shader.
  float value, maximum, minimum;
};
struct RangedDoubleRecord {
  // Same member order in double precision: {-1.25, 4.0, -4.0} is -1.25 between -4 and 4. The
  // uniform it goes to is a GLSL float, so the value is narrowed; -1.25 survives that exactly.
  double value, maximum, minimum;
};

// Serves the tests that look only at fragment uniforms, so it declares none of its own.
const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n";

// Every uniform feeds into s because a linker may drop unused ones, and a dropped uniform has
// location -1. Reading u_Array[2] keeps the array active up to its last element. u_Double, the
// ranged uniforms and u_String are plain floats here; their names refer to the type of the
// QVariant that is sent to them.
const char *kUniformsFrag = R"(#version 150
uniform bool u_Bool;
uniform int u_Int;
uniform uint u_UInt;
uniform float u_Double;
uniform float u_Float;
uniform vec4 u_Color;
uniform mat4 u_M4;
uniform vec2 u_V2;
uniform vec3 u_V3;
uniform vec4 u_V4;
uniform mat3 u_M3;
uniform mat4x2 u_M42;
uniform float u_RangedF;
uniform float u_RangedD;
uniform float u_String;
uniform float u_Array[3];
uniform uint u_DrawID;
out vec4 out_FragColor;
void main() {
  float s = float(u_Bool) + float(u_Int) + float(u_UInt) + u_Double + u_Float + u_Color.x +
            u_M4[1][2] + u_V2.y + u_V3.z + u_V4.w + u_M3[2][1] + u_M42[3][1] + u_RangedF +
            u_RangedD + u_String + u_Array[0] + u_Array[2] + float(u_DrawID);
  out_FragColor = vec4(s);
}
)";

// A failed link is recorded with the program's log but does not stop the test, and the program is
// returned all the same. It comes back unbound, so tests that set uniforms bind it themselves.
std::unique_ptr<ShaderProgram> Linked(const char *vert, const char *frag) {
  auto p = std::make_unique<ShaderProgram>();
  p->addShader(GL_VERTEX_SHADER, vert);
  p->addShader(GL_FRAGMENT_SHADER, frag);
  EXPECT_TRUE(p->link()) << p->log().toStdString();
  return p;
}

// GL writes as many floats as the uniform has, whatever n is, so the buffer has room for the
// largest one, a mat4 of 16. The -99 filler shows up in a comparison if GL wrote fewer than n
// values, for instance after a failed query.
std::vector<float> GetFloats(GLuint program, GLint location, int n) {
  std::vector<float> v(16, -99.0f);
  glGetUniformfv(program, location, v.data());
  v.resize(n);
  return v;
}

// A global, because a GL entry point has no argument through which a test could pass its own
// counter. The test resets it before use.
int g_locationQueries = 0;
// Stands in for the GL function while a PointerSwap is alive. It forwards through original(),
// since a call through the swapped pointer would come straight back here.
GLint APIENTRY countLocation(GLuint program, const GLchar *name) {
  g_locationQueries++;
  return PointerSwap<&glGetUniformLocation>::original()(program, name);
}
int g_blockBindingCalls = 0;
// Counts and forwards in the same way, so the binding really changes in GL and can be read back
// afterwards.
void APIENTRY countBlockBinding(GLuint program, GLuint index, GLuint binding) {
  g_blockBindingCalls++;
  PointerSwap<&glUniformBlockBinding>::original()(program, index, binding);
}

// Names listed by glslangValidator under a reflection heading.
std::set<std::string> Reflected(const std::string &reflection, const std::string &heading) {
  std::set<std::string> names;
  // The newline is part of the search, so the heading must end its line; text that merely starts
  // with the same words does not match.
  const size_t start = reflection.find(heading + "\n");
  // A missing heading gives an empty set, not an error. Callers therefore check the size or
  // content of the result before they rely on it.
  if (start == std::string::npos) return names;
  // Starts just behind the heading's newline. The section runs to the first empty line, and of
  // each line the part before the first colon is the name: "va_Color: offset 0" gives "va_Color".
  std::istringstream lines(reflection.substr(start + heading.size() + 1));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) names.insert(line.substr(0, line.find(':')));
  return names;
}

}  // namespace

class Uniforms : public GLTest {};

TEST_F(Uniforms, VariantTypesReadBackFromGL) {
  auto p = Linked(kVert, kUniformsFrag);
  // GL's glUniform calls write to the program in use, so binding comes before the first
  // setUniform. Reading back needs only the program's id.
  ASSERT_TRUE(p->bind());
  const GLuint id = p->shaderProgramID();
  // The local records are registered under the names of the library's ranged types. Variants built
  // from rf and rd thus carry those type names, while their bytes come from the structs above.
  const int rf = qRegisterMetaType<RangedFloatRecord>("Velmont::Pyx::RangedFloat");
  const int rd = qRegisterMetaType<RangedDoubleRecord>("Velmont::Pyx::RangedDouble");
  const RangedFloatRecord rangedF{0.625f, 2.0f, 0.0f};
  const RangedDoubleRecord rangedD{-1.25, 4.0, -4.0};

  // Matrices written row by row; GL answers column by column.
  const float rows4[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const float rows3[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const float rows42[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 rows of 4 columns
  // Reorders a row-major array into the column-major order GL returns. For rows42 with 4 columns
  // and 2 rows, column 0 takes rows[0] and rows[4], and the whole result is 1, 5, 2, 6, 3, 7, 4,
  // 8. A transposed upload would therefore not compare equal.
  auto columns = [](const float *rows, int nColumns, int nRows) {
    std::vector<float> v;
    for (int c = 0; c < nColumns; c++)
      for (int r = 0; r < nRows; r++) v.push_back(rows[r * nColumns + c]);
    return v;
  };

  // Each case pairs a uniform with a variant and the floats GL must hold afterwards, compared
  // exactly. Colours arrive as fractions of 255, so 51 becomes 0.2. The unsigned value 4000000000
  // lies above the largest signed int, so a route through int would have to preserve its bits.
  struct Case {
    const char *name;
    QVariant value;
    std::vector<float> expected;  // read with glGetUniformfv
  } cases[] = {
      {"u_Bool", QVariant(true), {1}},
      {"u_Int", QVariant(-7), {-7}},
      {"u_UInt", QVariant(4000000000u), {4000000000.0f}},
      {"u_Double", QVariant(0.1), {0.1f}},
      {"u_Float", QVariant(2.5f), {2.5f}},
      {"u_Color", QVariant(QColor(255, 0, 51, 128)), {1.0f, 0.0f, 0.2f, float(128 / 255.0)}},
      {"u_M4", QVariant(QMatrix4x4(rows4)), columns(rows4, 4, 4)},
      {"u_V2", QVariant(QVector2D(1.5f, -2)), {1.5f, -2}},
      {"u_V3", QVariant(QVector3D(1, 2, 3)), {1, 2, 3}},
      {"u_V4", QVariant(QVector4D(4, 3, 2, 1)), {4, 3, 2, 1}},
      {"u_M3", QVariant::fromValue(QMatrix3x3(rows3)), columns(rows3, 3, 3)},
      {"u_M42", QVariant::fromValue(QMatrix4x2(rows42)), columns(rows42, 4, 2)},
      {"u_RangedF", QVariant(rf, &rangedF), {0.625f}},
      {"u_RangedD", QVariant(rd, &rangedD), {-1.25f}},
  };
  for (const Case &c : cases) {
    // A fresh capture for each case, so a message is charged to the uniform that caused it.
    MessageCapture capture;
    ASSERT_TRUE(p->setUniform(QString(c.name), c.value)) << c.name;
    EXPECT_TRUE(capture.texts().empty()) << c.name;
    const int location = p->getUniformLocation(c.name);
    // Integer and bool uniforms are read with the integer queries, which avoids rounding in a
    // float; a true bool reads as 1. The unsigned case compares with its constant directly and
    // leaves its expected entry unused.
    if (std::string(c.name) == "u_UInt" || std::string(c.name) == "u_Bool" ||
        std::string(c.name) == "u_Int") {
      GLint i = 0;
      GLuint u = 0;
      if (std::string(c.name) == "u_UInt") {
        glGetUniformuiv(id, location, &u);
        EXPECT_EQ(u, 4000000000u);
      } else {
        glGetUniformiv(id, location, &i);
        EXPECT_EQ(float(i), c.expected[0]) << c.name;
      }
      // Skips the float comparison below, which is meant for the other uniforms.
      continue;
    }
    EXPECT_EQ(GetFloats(id, location, int(c.expected.size())), c.expected) << c.name;
  }
  // GL holds an error flag until it is read, so this one check covers all the calls of the loop,
  // such as an upload whose type does not fit the uniform.
  EXPECT_EQ(glGetError(), GLenum(0));

  // An unsupported type: one critical line, nothing set, still true.
  {
    MessageCapture capture;
    // The true result shows that it does not prove an upload: the location exists, but the value
    // was not sent. The false results further down belong to location -1 and to an absent name.
    EXPECT_TRUE(p->setUniform(p->getUniformLocation("u_String"), QVariant(QString("x"))));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].type, QtCriticalMsg);
    EXPECT_NE(capture.texts()[0].find("] PyxShaderProgram::setUniform is not implemented for type : QString"),
              std::string::npos);
    // Uniforms start at zero after a link and nothing earlier wrote to this one, so zero means it
    // was left alone.
    EXPECT_EQ(GetFloats(id, p->getUniformLocation("u_String"), 1), std::vector<float>{0});
  }
  // The float-array forms.
  EXPECT_TRUE(p->setUniform("u_Array", QVector<float>{0.5f, 1.5f, 2.5f}));
  // The array's plain name yields the location of element 0, and glGetUniformfv returns one
  // element per location. The last element therefore needs its own query by the name "u_Array[2]".
  const int array = p->getUniformLocation("u_Array");
  EXPECT_EQ(GetFloats(id, array, 1), std::vector<float>{0.5f});
  EXPECT_EQ(GetFloats(id, p->getUniformLocation("u_Array[2]"), 1), std::vector<float>{2.5f});
  EXPECT_FALSE(p->setUniform(-1, QVector<float>{1}));
  EXPECT_FALSE(p->setUniform("u_Missing", QVector<float>{1}));
  // The name ID location is that of u_DrawID. It is compared with GL's own answer and then used
  // for an unsigned upload.
  EXPECT_EQ(p->getUniformLocationNameID(), glGetUniformLocation(id, "u_DrawID"));
  EXPECT_TRUE(p->setUniform(p->getUniformLocationNameID(), 12u));
  GLuint drawID = 0;
  glGetUniformuiv(id, p->getUniformLocationNameID(), &drawID);
  EXPECT_EQ(drawID, 12u);
  EXPECT_EQ(glGetError(), GLenum(0));
  p->unbind();
}

TEST_F(Uniforms, LocationsAreAskedOncePerNameAndProgram) {
  auto p = Linked(kVert, kUniformsFrag);
  ASSERT_TRUE(p->bind());
  // Reset after the link and bind, so that any lookups made there are not counted.
  g_locationQueries = 0;
  {
    // The counting function is in place only inside this block; the swap ends with the scope.
    PointerSwap<&glGetUniformLocation> swap(&countLocation);
    // Five calls follow but only two distinct names: u_Missing three times and u_V3 twice. A cache
    // that forgot negative answers would ask again for u_Missing and raise the count above 2.
    EXPECT_FALSE(p->hasUniform("u_Missing"));
    EXPECT_FALSE(p->hasUniform("u_Missing"));
    EXPECT_FALSE(p->setUniform("u_Missing", QVariant(1)));
    EXPECT_TRUE(p->hasUniform("u_V3"));
    EXPECT_TRUE(p->setUniform("u_V3", QVariant(QVector3D(1, 1, 1))));
  }
  EXPECT_EQ(g_locationQueries, 2) << "one query per name, absent names included";
  p->unbind();

  // Relinked from other sources, the program answers with the new locations.
  const char *other = "#version 150\nuniform vec4 u_A;\nuniform vec4 u_V3b;\nout vec4 out_FragColor;\n"
                      "void main() { out_FragColor = u_A + u_V3b; }\n";
  // Asked before clear, so the old program has surely answered for u_V3. If that answer outlived
  // the relink, the check for -1 below would fail. The new source has u_V3b, which must not pass
  // for u_V3.
  const int before = p->getUniformLocation("u_V3");
  p->clear();
  p->addShader(GL_VERTEX_SHADER, kVert);
  p->addShader(GL_FRAGMENT_SHADER, other);
  ASSERT_TRUE(p->link());
  EXPECT_GE(before, 0);
  EXPECT_EQ(p->getUniformLocation("u_V3"), -1);
  EXPECT_EQ(p->getUniformLocation("u_A"), glGetUniformLocation(p->shaderProgramID(), "u_A"));
  EXPECT_EQ(p->getUniformLocationNameID(), -1) << "this program has no u_DrawID";
}

TEST_F(Uniforms, AttributeAndBlockTablesMatchTheReferenceCompiler) {
  // The locations 3, 0, 5 and 7 are out of declaration order and leave gaps, so numbering by order
  // cannot match by chance. All attributes and blocks are used, which keeps them active, and
  // gl_VertexID and gl_InstanceID are read to show that they stay out of the table.
  const std::string vert = R"(#version 150
#extension GL_ARB_explicit_attrib_location : require
layout(location = 3) in vec3 va_Vertex;
layout(location = 0) in vec2 va_TexCoord;
layout(location = 5) in vec4 va_Color;
layout(location = 7) in uint va_Index;
layout(std140) uniform Lights { vec4 color; float power; } lights;
uniform Camera { mat4 view; };
out vec2 vo_TexCoord;
void main() {
  vo_TexCoord = va_TexCoord + va_Color.xy + float(va_Index);
  gl_Position = lights.color * vec4(va_Vertex, float(gl_VertexID + gl_InstanceID)) * view[0][0] * lights.power;
}
)";
  const std::string frag = R"(#version 150
in vec2 vo_TexCoord;
out vec4 out_FragColor;
layout(std140) uniform Material { vec4 albedo; };
void main() { out_FragColor = albedo * vo_TexCoord.x; }
)";
  QTemporaryDir dir;
  // The extension tells glslangValidator the shader stage. Each QFile is closed at the end of its
  // pass, so the text is on disk before the command runs.
  for (const auto &[name, text] : {std::pair{"s.vert", vert}, std::pair{"s.frag", frag}}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.c_str());
  }
  const std::string command = "glslangValidator -q -l " + dir.filePath("s.vert").toStdString() + " " +
                              dir.filePath("s.frag").toStdString();
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string reflection;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) reflection.append(buf, n);
  // The output is read to its end before pclose, which waits for the command and returns its
  // status. On failure the collected output is shown.
  ASSERT_EQ(pclose(pipe), 0) << reflection;

  // Locations from the layout qualifiers of the source, names from glslang.
  std::map<std::string, int> layout;
  // Group 1 is the location and group 2 the name: "layout(location = 3) in vec3 va_Vertex;" gives
  // layout["va_Vertex"] = 3. The std140 block line does not match.
  const QRegularExpression qualifier("layout\\(location = (\\d+)\\) in \\w+ (\\w+);");
  for (auto it = qualifier.globalMatch(QString::fromStdString(vert)); it.hasNext();) {
    const auto m = it.next();
    layout[m.captured(2).toStdString()] = m.captured(1).toInt();
  }
  std::map<std::string, int> expectedAttributes;
  // Built-in inputs are skipped by their gl_ prefix. For any other name without a layout
  // qualifier, at() throws, so a gap between the two sources cannot pass unnoticed.
  for (const std::string &name : Reflected(reflection, "Pipeline input reflection:"))
    if (name.rfind("gl_", 0) != 0) expectedAttributes[name] = layout.at(name);
  // Guards against an empty reflection, with which the comparison of the tables would say little.
  ASSERT_EQ(expectedAttributes.size(), 4u) << reflection;
  const std::set<std::string> expectedBlocks = Reflected(reflection, "Uniform block reflection:");
  ASSERT_EQ(expectedBlocks, (std::set<std::string>{"Camera", "Lights", "Material"})) << reflection;

  MessageCapture capture;
  auto p = Linked(vert.c_str(), frag.c_str());
  EXPECT_TRUE(capture.texts().empty()) << "gl_VertexID and gl_InstanceID pass in silence";
  // Copied into an ordered std::map so that both tables compare as a whole, whatever the order of
  // the program's own map.
  std::map<std::string, int> attributes;
  for (auto it = p->getVertexAttributeNameLocationMap().cbegin();
       it != p->getVertexAttributeNameLocationMap().cend(); ++it)
    attributes[it.key().toStdString()] = it.value();
  EXPECT_EQ(attributes, expectedAttributes);
  EXPECT_EQ(p->getVertexAttributeNames().size(), 4);
  EXPECT_EQ(p->getVertexAttributeLocation("va_Color"), 5);
  EXPECT_EQ(p->getVertexAttributeLocation("gl_VertexID"), -1);
  std::set<std::string> blocks;
  for (const std::string &name : expectedBlocks) {
    const int index = p->getUniformBlockIndex(QString::fromStdString(name));
    EXPECT_EQ(GLuint(index), glGetUniformBlockIndex(p->shaderProgramID(), name.c_str())) << name;
    // The equality above is not enough: GL reports an absent block as 0xFFFFFFFF, which equals -1
    // cast to GLuint. Only non-negative indices count as found.
    if (index >= 0) blocks.insert(name);
  }
  EXPECT_EQ(blocks, expectedBlocks);
  EXPECT_EQ(p->getUniformBlockIndex("NoSuchBlock"), -1);

  // A built-in input other than the three known ones is reported and left
  // out of the table.
  const char *drawParameters =
      "#version 150\n#extension GL_ARB_shader_draw_parameters : require\nin vec3 va_Vertex;\n"
      "void main() { gl_Position = vec4(va_Vertex, float(gl_DrawIDARB + gl_BaseInstanceARB)); }\n";
  MessageCapture builtIns;
  auto q = Linked(drawParameters, "#version 150\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
  EXPECT_TRUE(HasAssertion(builtIns, "false",
                           "[ !! ] Shader Contains GL attribute 'gl_DrawIDARB'. This is illigal"));
  // The shader reads both built-ins, yet only gl_DrawIDARB is expected in the messages.
  EXPECT_EQ(CountMessages(builtIns, "gl_BaseInstanceARB"), 0);
  EXPECT_EQ(q->getVertexAttributeNames(), QList<QString>{"va_Vertex"});
}

TEST_F(Uniforms, BlockBindingsChangeOnlyWhenDifferent) {
  const char *frag =
      "#version 150\nlayout(std140) uniform Material { vec4 albedo; };\nout vec4 out_FragColor;\n"
      "void main() { out_FragColor = albedo; }\n";
  auto p = Linked(kVert, frag);
  const int index = p->getUniformBlockIndex("Material");
  ASSERT_GE(index, 0);
  // All bits set is the value for a binding not yet known, so the first set below differs from it
  // whatever number it asks for.
  EXPECT_EQ(p->getUniformBlockBinding(unsigned(index)), 0xFFFFFFFFu) << "unknown after a link";
  g_blockBindingCalls = 0;
  {
    PointerSwap<&glUniformBlockBinding> swap(&countBlockBinding);
    // The first call goes from unknown to 2 and reaches GL; the second finds 2 already recorded
    // and makes no GL call.
    p->setUniformBlockBinding(unsigned(index), 2);
    p->setUniformBlockBinding(unsigned(index), 2);
  }
  EXPECT_EQ(g_blockBindingCalls, 1);
  EXPECT_EQ(p->getUniformBlockBinding(unsigned(index)), 2u);
  GLint binding = -1;
  // Asks GL itself, because getUniformBlockBinding could be right about its own record while GL
  // holds something else.
  glGetActiveUniformBlockiv(p->shaderProgramID(), GLuint(index), GL_UNIFORM_BLOCK_BINDING, &binding);
  EXPECT_EQ(binding, 2);

  MessageCapture capture;
  // The program has a single block, so index 9 does not exist. The set and the get each report
  // once, which makes the two messages counted at the end, and the get returns the unknown value.
  p->setUniformBlockBinding(9, 1);
  EXPECT_EQ(p->getUniformBlockBinding(9), 0xFFFFFFFFu);
  const std::string id = std::to_string(p->shaderProgramID());
  EXPECT_TRUE(HasAssertion(capture, "itFind != this->_uniformBlockBindingIndices.end()",
                           "Trying to set uniformBlockIndex 9 on shader " + id + ". Does not exist."));
  EXPECT_TRUE(HasAssertion(capture, "itFind != this->_uniformBlockBindingIndices.end()",
                           "Trying to get uniformBlockIndex 9 on shader " + id + ". Does not exist."));
  EXPECT_EQ(capture.messages().size(), 2u);
}
