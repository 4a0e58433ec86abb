// The built-in GLSL files: present as resources, and every stage file,
// preprocessed with the defines each of its users sets, accepted by the
// reference compiler (glslangValidator) and by the driver.
#include <stdio.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/shader.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// A failed open is recorded without ending the test, and the caller then gets an empty text. The
// bundle test reports that a second time through its own check for empty files.
QString Resource(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromLatin1(f.readAll());
}

using Defines = std::vector<std::pair<QString, QString>>;

struct Use {
  const char *file;
  const char *stage;  // glslangValidator's stage name
  // Defines end up as #define lines after #version, while macros replace the text of #macro lines.
  // The two lists have the same type, so swapping them in a row would still compile.
  Defines defines;
  Defines macros;
  bool driver;  // the driver here offers what the text needs
  // glslang knows GL_ARB_shader_draw_parameters only from GLSL 4.50 on: that
  // use is left to the driver.
  bool glslang = true;
};

// The defines and macros each user of a file sets: the draw buffers, the
// texture managers, the environment-map and cube-map work, and (for the
// files the later passes complete) their required sizes.
std::vector<Use> Uses() {
  const Defines sampler = {{"TEXTURE_MANAGER_SAMPLER", "1"}, {"TEXTURE_MANAGER_SLOT_COUNT", "8"}};
  const Defines array = {{"TEXTURE_MANAGER_ARRAY2D", "1"},
                         {"TEXTURE_MANAGER_SLOT_COUNT", "16"},
                         {"TEXTURE_MANAGER_ARRAY2D_UNIFORMS_SIZE", "64"}};
  // The array texture file opens with a #macro line that defaults to version 150; this entry turns
  // it into version 400. Each row that sets the texture-query define passes it too.
  const Defines v400 = {{"TEXTURE_MANAGER_ARRAY2D_GLSL_VERSION", "#version 400"}};
  // Takes the first list by value, so the shared base lists stay unchanged and calls can be
  // nested. The order of the pairs does not matter for different names, since the processor writes
  // defines in name order.
  auto with = [](Defines d, Defines more) {
    d.insert(d.end(), more.begin(), more.end());
    return d;
  };
  const Defines query = {{"TEXTURE_MANAGER_ARRAY2D_SUPPORTS_TEXTURE_QUERY_LOD", "1"}};
  const Defines uniforms = {{"TEXTURE_MANAGER_ARRAY2D_SLOT_MAP_USE_UNIFORMS", "1"}};
  const Defines texture = {{"TEXTURE_MANAGER_ARRAY2D_SLOT_MAP_USE_TEXTURE", "1"}};
  const Defines explicitAccess = {{"TEXTURE_ARRAY_ARRAY2D_EXPLICIT_ARRAY_ACCESS", "1"}};
  // Rows that leave out the last value keep glslang at true; one row, the base-instance vertex
  // use, turns it off. The three bindless rows set driver to false and are checked by glslang
  // alone.
  std::vector<Use> uses = {
      {"PyxUtilities.glslc", "frag", {}, {}, true},
      {"PyxUtilities.glslc", "frag", {{"DRAW_BUFFER_USE_BASE_INSTANCE", "1"}}, {}, true},
      {"PyxUtilities.vert", "vert", {}, {}, true},
      {"PyxUtilities.vert", "vert", {{"DRAW_BUFFER_USE_BASE_INSTANCE", "1"}}, {}, true, false},
      {"PyxUtilities.frag", "frag", {}, {}, true},
      {"TextureManager.glslc", "frag", sampler, {}, true},
      {"TextureManager.glslc", "frag", with(sampler, {{"DEBUG", "1"}}), {}, true},
      {"TextureManager.glslc", "frag", {}, {}, true},
      {"Array2DTextureManager.glslc", "frag", with(with(array, query), texture), v400, true},
      {"Array2DTextureManager.glslc", "frag", with(with(array, query), with(uniforms, texture)), v400, true},
      {"Array2DTextureManager.glslc", "frag", with(with(array, uniforms), with(explicitAccess, {{"DEBUG", "1"}})), {}, true},
      {"Array2DTextureManager.glslc", "frag", with(array, explicitAccess), {}, true},
      {"Array2DTextureManagerBindless.glslc", "frag", with(with(array, query), texture), v400, false},
      {"Array2DTextureManagerBindless.glslc", "frag", with(array, uniforms), {}, false},
      {"BindlessTextureManager.glslc", "frag",
       {{"TEXTURE_MANAGER_BINDLESS", "1"}, {"TEXTURE_MANAGER_SLOT_COUNT", "8"}, {"TEXTURE_MANAGER_BINDLESS_ARB", "1"}},
       {}, false},
      {"passthroughVS.glslc", "vert", {}, {}, true},
      {"CubeRender.vert", "vert", {}, {}, true},
      {"CubeRender_Color.frag", "frag", {}, {}, true},
      {"CubeRender_Cross.frag", "frag", {}, {}, true},
      {"CubeRender_Sphere.frag", "frag", {}, {}, true},
      {"CubeRender_LatLongSphere.frag", "frag", {}, {}, true},
      // A host that defines the conversion macro: each renderer declares
      // the function it names.
      {"CubeRender_Color.frag", "frag", {{"ZEL_CUBERENDER_CONVERT_COLORSPACE", "zelConvert_Linear_To_sRGB"}}, {}, true},
      {"CubeRender_Cross.frag", "frag", {{"ZEL_CUBERENDER_CONVERT_COLORSPACE", "zelConvert_sRGB_To_Linear"}}, {}, true},
      {"CubeRender_Sphere.frag", "frag", {{"ZEL_CUBERENDER_CONVERT_COLORSPACE", "zelConvert_Linear_To_Gamma22"}}, {}, true},
      {"CubeRender_LatLongSphere.frag", "frag", {{"ZEL_CUBERENDER_CONVERT_COLORSPACE", "zelConvert_Gamma22_To_Linear"}}, {}, true},
      {"Func_ColorSpace.glslc", "frag", {}, {}, true},
      {"ShadowMapManager.glslc", "frag",
       {{"SHADOW_MAP_MANAGER_USE_VARIANCE_MAPS", "1"},
        {"SHADOW_MAP_MANAGER_INFO_ARRAY_SIZE", "32"},
        {"SHADOW_MAP_MANAGER_TRANSFORM_ARRAY_SIZE", "32"}},
       {}, true},
      {"ShadowMapManager.glslc", "frag",
       {{"SHADOW_MAP_MANAGER_INFO_ARRAY_SIZE", "16"}, {"SHADOW_MAP_MANAGER_TRANSFORM_ARRAY_SIZE", "96"}}, {}, true},
      {"VisibilityBuffer.glslc", "frag", {}, {}, true},
      {"FXAA.glslc", "frag", {}, {}, true},
      {"FXAA.glslc", "frag", {{"FXAA_QUALITY__PRESET", "20"}}, {}, true},
  };
  // Five values of PYX_BRDF, each with two vertex and four fragment files, add 30 uses.
  for (int brdf = 0; brdf <= 4; brdf++) {
    const Defines d = {{"PYX_BRDF", QString::number(brdf)}};
    for (const char *f : {"prefilteredEnvMapVS.glslc", "preintegratedBRDFTableVS.glslc"})
      uses.push_back({f, "vert", d, {}, true});
    for (const char *f : {"noise2D.glslc", "ImportanceSample.glslc", "prefilteredEnvMapFS.glslc",
                          "preintegratedBRDFTableFS.glslc"})
      uses.push_back({f, "frag", d, {}, true});
  }
  // Four batch sizes for two files add 8 uses. Together with the 31 rows of the list and the 30
  // above that makes 69, numbered 0 to 68 in failure messages.
  for (const char *batch : {"1", "2", "4", "8"}) {
    uses.push_back({"CubeRender_Blur.frag", "frag", {{"ZEL_CUBERENDER_BLUR_BATCH_SIZE", batch}}, {}, true});
    uses.push_back({"CubeRender_NDotL.frag", "frag", {{"ZEL_CUBERENDER_NDOT_BATCH_SIZE", batch}}, {}, true});
  }
  return uses;
}

}  // namespace

TEST(GLSLResources, TheBundleHoldsEveryFile) {
  QStringList files;
  for (const char *folder : {":/GLSL/src", ":/GLSL/include"}) {
    // Without the subdirectories flag the iterator lists only files directly in the folder. A file
    // placed in a nested folder would not be counted or checked here.
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) files << it.next();
  }
  // The number covers both folders together, so adding or removing a bundled file means changing
  // it here.
  EXPECT_EQ(files.size(), 35);
  for (const QString &f : files) {
    const QString text = Resource(f);
    EXPECT_FALSE(text.isEmpty()) << f.toStdString();
    // Include files are pasted into a stage file, where #version has to come before the code. A
    // second #version would also bring a second define block, because the processor writes one
    // after each such line. The search covers the whole text, comments included.
    if (!f.startsWith(":/GLSL/src/")) {
      EXPECT_FALSE(text.contains("#version")) << f.toStdString();
      continue;
    }
    const QString first = text.section('\n', 0, 0);
    if (f.endsWith("/Array2DTextureManager.glslc"))
      EXPECT_EQ(first, "#macro TEXTURE_MANAGER_ARRAY2D_GLSL_VERSION #version 150");
    else if (f.endsWith("Bindless.glslc") || f.endsWith("BindlessTextureManager.glslc"))
      EXPECT_EQ(first, "#version 400") << f.toStdString();
    else
      EXPECT_EQ(first, "#version 150") << f.toStdString();
  }
}

// Compiling a shader needs a current context, so this test uses the GL fixture. The bundle test
// above only reads resources and does without one.
class GLSLStages : public GLTest {};

TEST_F(GLSLStages, EveryUseIsAcceptedByGlslangAndTheDriver) {
  // Has to run before the loop: a layout name that the registry does not know leaves its
  // #instancedata line in the text and logs a warning, which would fail the check for an empty
  // capture.
  InstanceInfoPlan();  // the plan the visibility-buffer file names
  int n = 0;
  for (const Use &use : Uses()) {
    GLSLMacroProcessor p;
    for (const auto &d : use.defines) p.addDefine(d.first, d.second);
    for (const auto &m : use.macros) p.addMacro(m.first, m.second);
    MessageCapture capture;
    const QString text = GLSLMacroProcessor::process(Resource(QString(":/GLSL/src/") + use.file), &p);
    // Indexing the first message is fine here, because the streamed part is evaluated only when
    // the expectation fails, and then at least one message exists.
    EXPECT_TRUE(capture.texts().empty()) << use.file << ": " << capture.texts()[0];
    // The counter advances before any part of the loop is skipped, so the number in a message is
    // the position in the list from Uses(), counted from 0. It tells apart the rows that share a
    // file name.
    const std::string what = std::string(use.file) + " #" + std::to_string(n++);
    if (use.glslang) {
      // An empty string means that the compiler accepted the text. Otherwise the failure prints
      // the refusal along with the fully expanded source, to which its line numbers refer.
      const std::string refusal = GlslangRefusal(use.stage, text.toStdString());
      EXPECT_EQ(refusal, "") << what << ":\n" << text.toStdString();
    }

    if (!use.driver) continue;  // llvmpipe has no bindless textures
    // Any stage name other than "vert" is compiled as a fragment shader. A row for another stage
    // would need a further case here.
    Shader s(std::string(use.stage) == "vert" ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER, text);
    MessageCapture driver;
    EXPECT_TRUE(s.compile()) << what << ":\n" << s.log().toStdString();
  }
}
