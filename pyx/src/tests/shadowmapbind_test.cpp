// Binding the shadow-map data to a shading program on llvmpipe: the lookup
// library compiles only with the defines of setup, bind refuses what is not
// a usable RenderData with the failed-check reports, and the arrays the
// shader reads are the RenderData's records as they stand.
#include <stdio.h>
#include <unistd.h>

#include <QVariant>

#include <memory>
#include <string>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/shadowmapmanager.h>
#include <pyx/gl/texture.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;
using RenderData = ShadowMapManager::RenderData;

namespace {

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nout vec3 v_Pos;\n"
    "void main() { v_Pos = va_Vertex; gl_Position = vec4(va_Vertex, 1.0); }\n";
// Calls both forms of shadowMapGetVisibility as well as shadowMapGetVisibilitySingle and
// shadowMapGetDebug, so the link succeeds only if all of them are defined.
const char *kFrag = R"(#version 150
#include "ShadowMapManager.glslh"
in vec3 v_Pos;
out vec4 out_FragColor;
void main() {
  out_FragColor = vec4(shadowMapGetVisibility(0u, v_Pos), shadowMapGetVisibility(1u, v_Pos, v_Pos, v_Pos),
                       shadowMapGetVisibilitySingle(40u, v_Pos), 1.0) + shadowMapGetDebug(v_Pos.xy);
}
)";

// The macro processor is set before any source is added. The library goes in as a second fragment
// shader beside kFrag. Linking is left to the caller, since one test expects it to fail; callers
// declare the processor first, so it outlives the program.
std::unique_ptr<ShaderProgram> Program(GLSLMacroProcessor *p) {
  auto program = std::make_unique<ShaderProgram>();
  program->setMacroProcessor(p);
  program->addShader(GL_VERTEX_SHADER, kVert, QString());
  program->addShader(GL_FRAGMENT_SHADER, kFrag, QString());
  program->addShaderFromFile(GL_FRAGMENT_SHADER, ShadowMapManager::getShaderFile());
  return program;
}

// What f writes to standard output.
template <typename F>
std::string Stdout(F f) {
  // Empties the stdio buffer first; otherwise text printed earlier would land in the temporary
  // file and be taken for output of f.
  fflush(stdout);
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char name[] = "/tmp/pyxstdoutXXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(1);
  // Redirects descriptor 1 itself, so both stdio and direct writes are caught.
  dup2(fd, 1);
  f();
  // Must come before descriptor 1 is restored, or text still buffered would go to the real output
  // and be missing from the result.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  char buf[256];
  // Descriptor 1 shared this file's offset while redirected, so the offset now stands behind the
  // text written. Without the seek, read would return nothing.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fd);
  unlink(name);
  return text;
}

class ShadowMapBind : public GLTest {};

TEST_F(ShadowMapBind, LibraryNeedsTheDefinesOfSetup) {
  GLSLMacroProcessor p;
  ShadowMapManager::setup(&p);
  // A null processor is accepted, and the program set up through p must still link after it.
  ShadowMapManager::setup(nullptr);
  auto program = Program(&p);
  EXPECT_TRUE(program->link()) << program->log().toStdString();

  GLSLMacroProcessor bare;
  // Opened before the shaders are added, so the #error line is caught whether it is reported while
  // adding or while linking.
  MessageCapture capture;
  auto missing = Program(&bare);
  EXPECT_FALSE(missing->link());
  bool stopped = false;
  for (const std::string &m : capture.texts())
    stopped |= m.find("error: #error Missing SHADOW_MAP_MANAGER_INFO_ARRAY_SIZE define.") !=
               std::string::npos;
  EXPECT_TRUE(stopped);
}

TEST_F(ShadowMapBind, RefusesWhatIsNotAUsableRenderData) {
  GLSLMacroProcessor p;
  ShadowMapManager::setup(&p);
  auto program = Program(&p);
  ASSERT_TRUE(program->link()) << program->log().toStdString();
  // Keeps the program bound for the rest of the test, so the refusals below come from the data and
  // not from an unbound program.
  AutoBinder bound(program.get());

  MessageCapture capture;
  // A QObject that is not a RenderData: it passes the null and conversion checks on the variant
  // and is refused only once its actual type matters.
  ShadowMapManager::Light light(nullptr);
  bool result = true;
  // The type name goes to standard output, not through Qt's messages, hence the redirection. The
  // lambda stores the return value in result, which starts as true so that a false must come from
  // bind.
  EXPECT_EQ(Stdout([&] {
              result = ShadowMapManager::bind(program.get(), QVariant::fromValue<QObject *>(&light));
            }),
            "Type 'Velmont::Pyx::ShadowMapManager::Light'\n");
  EXPECT_FALSE(result);
  EXPECT_TRUE(HasAssertion(capture, "NULL != renderData", "NULL render data used"));

  EXPECT_FALSE(ShadowMapManager::bind(program.get(), QVariant()));
  EXPECT_TRUE(HasAssertion(capture, "false == dataVariant.isNull()", "NULL render data variant used"));
  EXPECT_FALSE(ShadowMapManager::bind(program.get(), QVariant(3.5)));
  EXPECT_TRUE(HasAssertion(capture, "true == dataVariant.canConvert<QObject*>()",
                           "render data is not a 'QObject*' type is 'double'"));
  // Qt 5 counts a variant holding a null object pointer as null.
  EXPECT_FALSE(ShadowMapManager::bind(program.get(), QVariant::fromValue<QObject *>(nullptr)));
  // The same text was already captured for the empty variant, so searching all messages would
  // prove nothing. Only the last one is examined.
  ASSERT_FALSE(capture.texts().empty());
  EXPECT_NE(capture.texts().back().find("NULL render data variant used"), std::string::npos);

  // The right type at last, but without a projection texture. Both bind and unbind refuse it, and
  // unbind refuses the light too.
  RenderData data;
  const QVariant v = QVariant::fromValue<QObject *>(&data);
  EXPECT_FALSE(ShadowMapManager::bind(program.get(), v));
  EXPECT_TRUE(HasAssertion(capture, "NULL != texture", "NULL render data texture used"));
  EXPECT_FALSE(ShadowMapManager::unbind(program.get(), v));
  EXPECT_FALSE(ShadowMapManager::unbind(program.get(), QVariant::fromValue<QObject *>(&light)));
}

TEST_F(ShadowMapBind, UploadsTheRecordsAsTheyStand) {
  GLSLMacroProcessor p;
  ShadowMapManager::setup(&p);
  auto program = Program(&p);
  ASSERT_TRUE(program->link()) << program->log().toStdString();
  AutoBinder bound(program.get());

  Texture texture(nullptr);
  texture.create3D(GL_TEXTURE_2D_ARRAY, GL_RG32F, 4, 4, 3);
  RenderData data;
  data.setProjectionTexture(&texture);
  // Filled in by hand, without processLights, so the values read back can come only from these
  // records.
  data.projectorInfos[0] = {2, 0};
  data.projectorInfos[1] = {1, 2};
  QMatrix4x4 m;
  // An off-centre box gives translations of -0.2 in x, from -(3 - 2) / 5, and -0.6 in y. A
  // transposed upload would move them out of the last column and fail the comparison.
  m.ortho(-2, 3, -1, 4, 0.5f, 9);
  data.setTransform(2, m);
  // A static setting that belongs to no RenderData, so it has to be made before the bind that
  // uploads it.
  ShadowMapManager::setVarianceClamping(0.25f);
  const QVariant v = QVariant::fromValue<QObject *>(&data);

  MessageCapture capture;
  EXPECT_FALSE(ShadowMapManager::bind(nullptr, v));
  EXPECT_TRUE(HasAssertion(capture, "NULL != program", "NULL program used"));
  // Unlike bind, unbind accepts a null program as long as the data is usable.
  EXPECT_TRUE(ShadowMapManager::unbind(nullptr, v));

  ASSERT_TRUE(ShadowMapManager::bind(program.get(), v));
  const GLuint id = program->shaderProgramID();
  GLint sampler = -1, info[2] = {-1, -1};
  GLfloat clamp = 0, got[16] = {};
  glGetUniformiv(id, program->getUniformLocation("u_ShadowMapDepthSampler"), &sampler);
  // A sampler uniform holds a texture unit, not a texture name.
  EXPECT_EQ(sampler, texture.unit());
  glGetUniformfv(id, program->getUniformLocation("u_VarianceClamp"), &clamp);
  EXPECT_EQ(clamp, 0.25f);
  glGetUniformiv(id, program->getUniformLocation("u_ShadowMapProjectionInfos[1]"), info);
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(info[1], 2);
  glGetUniformfv(id, program->getUniformLocation("u_ShadowMapProjectionTransforms[2]"), got);
  // constData() is column by column, the order in which GL returns a matrix, so the elements
  // compare one to one and exactly.
  for (int k = 0; k < 16; k++) EXPECT_EQ(got[k], m.constData()[k]) << k;
  EXPECT_TRUE(ShadowMapManager::unbind(program.get(), v));
}

}  // namespace
