// The shadow-map pass on llvmpipe: a box above a ground square under a
// light looking straight down gives moments equal to numpy's light-clip
// depth of the top faces, the three layer strategies draw the same maps,
// an unchanged frame that is not dirty draws nothing, and every stage
// passes glslangValidator.
#include <QSharedPointer>

#include <sstream>
#include <type_traits>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/shadowmapmanager.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/model/objloader.h>
#include <pyx/renderpasses/shadowmap.h>

#include "gltest.h"
#include "passmodel.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;
using ShadowMapManager::Light;

namespace {

constexpr int kMap = 128;

InstanceDataPlan *TaviPlan() {
  static InstanceDataPlan *plan = nullptr;
  if (!plan) {
    plan = new InstanceDataPlan("TaviInstance");
    plan->addMember(InstanceDataPlan::eMat4, "ModelMatrix");
    InstanceDataRegistry::Instance().registerPlan(plan);
  }
  return plan;
}

// The ground square [-4, 4]^2 at y = 0 and the box [-0.5, 0.5] x [1, 2] x
// [-0.5, 0.5], one double-sided drawable of two commands.
std::unique_ptr<GPUModel> BoxOverGround(InstanceDataPlan *plan = TaviPlan()) {
  std::vector<float> v = {-4, 0, -4, 4, 0, -4, 4, 0, 4, -4, 0, 4};
  std::vector<unsigned> idx = {0, 1, 2, 0, 2, 3};
  const unsigned base = 4;
  for (int c = 0; c < 8; c++)
    for (float x : {c & 1 ? 0.5f : -0.5f, c & 2 ? 2.0f : 1.0f, c & 4 ? 0.5f : -0.5f})
      v.push_back(x);
  const unsigned faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
  for (const auto &f : faces)
    for (unsigned k : {f[0], f[1], f[2], f[0], f[2], f[3]}) idx.push_back(base + k);
  return TriangleModel(v, idx, {6, 36},
                       {{{-4, 0, -4}, {4, 0, 4}}, {{-0.5f, 1, -0.5f}, {0.5f, 2, 0.5f}}}, plan,
                       GPUModel::DrawableDoubleSided);
}

// All layers of a GL_RG32F array, layer after layer.
std::vector<float> ReadArray(Texture *array, int layers, int mapSize = kMap) {
  std::vector<float> out(size_t(mapSize) * mapSize * 2 * size_t(layers));
  AutoBinder bound(array);
  glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RG, GL_FLOAT, out.data());
  return out;
}

struct Scene {
  std::unique_ptr<GPUModel> model = BoxOverGround();
  std::vector<std::unique_ptr<Light>> lights;
  QVariantList list;
  void addLight(Light::Type type, const QMatrix4x4 &transform) {
    lights.push_back(std::make_unique<Light>());
    lights.back()->setType(type);
    lights.back()->setTransform(transform);
    list.push_back(QVariant::fromValue<QObject *>(lights.back().get()));
  }
  // The first form's ports after the lights are those of the second one
  // less the Dirty input.
  template <class Pass>
  void feed(Pass &pass, int filter, int mapSize = kMap) {
    const int o = std::is_same_v<Pass, ShadowMapRenderPass2> ? 1 : 0;
    pass.setInput(0, QVariant::fromValue(model.get()));
    pass.setInput(2, QVariant(list));
    QMatrix4x4 projection, camera;
    projection.perspective(60.0f, 1.0f, 0.5f, 40.0f);
    camera.lookAt(QVector3D(0, 9, 9), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
    pass.setInput(3 + o, QVariant(projection));
    pass.setInput(4 + o, QVariant(camera));
    pass.setInput(5 + o, QVariant(QVector3D(-4, 0, -4)));
    pass.setInput(6 + o, QVariant(QVector3D(4, 2, 4)));
    pass.setInput(7 + o, QVariant(filter));
    pass.setInput(8 + o, QVariant(QSize(mapSize, mapSize)));
  }
};

// For a light-clip matrix (row by row) and a map size: per texel, the
// light-clip depth + 0.0005 of the nearest of the box's top (y = 2) and the
// ground (y = 0) along the texel's ray, 1e9 where neither lies; -1 for
// texels within 1.5 texels of either outline (left out).
const char kTopDepths[] = R"(
import sys, numpy as np
vals = [float(t) for t in sys.stdin.read().split()]
M, n = np.array(vals[:16]).reshape(4, 4), int(vals[16])
c = (np.arange(n) + 0.5) / n * 2 - 1
X, Y = np.meshgrid(c, c)  # rows of the map from the bottom
out = np.full((n, n), 1e9)
best = np.full((n, n), np.inf)
for height, half in ((0.0, 4.0), (2.0, 0.5)):
    # M (px, height, pz, 1) = (X, Y, z, 1): rows 0 and 1 give px and pz.
    A = M[:2][:, [0, 2]]
    rhs = np.stack([X - M[0, 1] * height - M[0, 3], Y - M[1, 1] * height - M[1, 3]])
    p = np.linalg.solve(A, rhs.reshape(2, -1)).reshape(2, n, n)
    z = M[2, 0] * p[0] + M[2, 1] * height + M[2, 2] * p[1] + M[2, 3]
    inside = (np.abs(p[0]) <= half) & (np.abs(p[1]) <= half)
    near = inside & (z < best)
    best[near] = z[near]
    texel = 2.0 / n / np.hypot(A[0, 0], A[0, 1])  # one texel in world units
    edge = np.abs(np.maximum(np.abs(p[0]), np.abs(p[1])) - half) < 1.5 * texel
    out[near] = z[near] + 0.0005
    out[edge] = -1
print(' '.join('%.7g' % v for v in out.ravel()))
)";

// For a light direction: per pixel of a 128 x 128 view of the ground
// square from above (column x, row z, rows from z = -4), 1 where the
// pixel's centre lies in the box's shadow: the convex hull of its corners
// moved along the light onto y = 0.
const char kShadowRegion[] = R"(
import sys, numpy as np
d = np.array([float(t) for t in sys.stdin.read().split()])
pts = []
for c in range(8):
    p = np.array([0.5 if c & 1 else -0.5, 2.0 if c & 2 else 1.0, 0.5 if c & 4 else -0.5])
    q = p - d * (p[1] / d[1])
    pts.append((q[0], q[2]))
pts = sorted(set(pts))
def half(points):
    h = []
    for p in points:
        while len(h) >= 2 and (h[-1][0] - h[-2][0]) * (p[1] - h[-2][1]) - (h[-1][1] - h[-2][1]) * (p[0] - h[-2][0]) <= 0:
            h.pop()
        h.append(p)
    return h
hull = half(pts)[:-1] + half(pts[::-1])[:-1]  # counter-clockwise
c = (np.arange(128) + 0.5) / 128 * 8 - 4
X, Z = np.meshgrid(c, c)
inside = np.ones_like(X, bool)
for i in range(len(hull)):
    (x0, z0), (x1, z1) = hull[i], hull[(i + 1) % len(hull)]
    inside &= (x1 - x0) * (Z - z0) - (z1 - z0) * (X - x0) >= 0
print(''.join('1' if v else '0' for v in inside.ravel()))
)";

// The first form's filters in float64: input the filter type, the layer
// count, the map size and the unfiltered moments (layer after layer, rows
// from the bottom, red and green); prints the filtered moments.  Reads
// clamp at the edges; the Gaussian weights are exp(-i^2 / (2 4.5^2)).
const char kFirstFormFilter[] = R"(
import sys, numpy as np
vals = sys.stdin.read().split()
kind, layers, n = int(vals[0]), int(vals[1]), int(vals[2])
a = np.array([float(v) for v in vals[3:]]).reshape(layers, n, n, 2)
w = np.exp(-np.arange(4) ** 2 / (2 * 4.5 ** 2))
def shift(m, dx, dy):  # m at (x + dx, y + dy), clamped
    ys = np.clip(np.arange(n) + dy, 0, n - 1)
    xs = np.clip(np.arange(n) + dx, 0, n - 1)
    return m[:, ys][:, :, xs]
def along(m, k, horizontal):
    return shift(m, k, 0) if horizontal else shift(m, 0, k)
def gaussian(m, horizontal, skip_empty):
    s, t = m * w[0], np.full(m.shape[:3] + (1,), w[0])
    for i in range(1, 4):
        for k in (i, -i):
            q = along(m, k, horizontal)
            use = (q[..., :1] <= 1) if skip_empty else np.ones_like(t, bool)
            s = s + np.where(use, q * w[i], 0)
            t = t + np.where(use, w[i], 0)
    return s / t
def edge_aware(m, horizontal):
    p1, p2 = along(m, 1, horizontal), along(m, 2, horizontal)
    m1, m2 = along(m, -1, horizontal), along(m, -2, horizontal)
    pos = (p1[..., :1] < 1) & (p2[..., :1] < 1)
    neg = (m1[..., :1] < 1) & (m2[..., :1] < 1)
    fill = np.where(pos, 2 * p1 - p2, np.where(neg, 2 * m1 - m2, m))
    return np.where(m[..., :1] >= 1, fill, gaussian(m, horizontal, True))
def gap_fill(m):
    fill = m.copy()
    done = np.zeros(m.shape[:3] + (1,), bool)
    for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        near, far = shift(m, dx, dy), shift(m, 2 * dx, 2 * dy)
        ok = ~done & (near[..., :1] < 1) & (far[..., :1] < 1)
        fill = np.where(ok, 2 * near - far, fill)
        done |= ok
    s, c = m.copy(), np.ones(done.shape)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            if dx or dy:
                q = shift(m, dx, dy)
                use = q[..., :1] <= 1
                s, c = s + np.where(use, q, 0), c + use
    return np.where(m[..., :1] >= 1, fill, s / c)
if kind == 3:
    out = gap_fill(a)
elif kind == 2:
    out = edge_aware(edge_aware(a, True), False)
else:
    out = gaussian(gaussian(a, True, False), False, False)
print(' '.join('%.9g' % v for v in out.ravel()))
)";

// The ground seen from above, shaded by the shadow lookup library.
const char kVisibilityFragment[] = R"(#version 150
#include "ShadowMapManager.glslh"
in vec2 vo_TexCoord;
out vec4 out_FragColor;
void main() {
  vec3 pos = vec3(vo_TexCoord.x * 8.0 - 4.0, 0.0, vo_TexCoord.y * 8.0 - 4.0);
  out_FragColor = vec4(shadowMapGetVisibility(0u, pos), 0.0, 0.0, 1.0);
}
)";

// A box above the ground under a light looking straight down: the
// unfiltered moments hold numpy's light-clip depth + 0.0005 of the nearest
// top face, the box's own included, and 1e9 where nothing lies.
// With a plan name given that no one registers, the pass draws with the
// model's own plan: the imported models' "InstanceInfo".
template <class Pass>
void ExpectTopFaceMoments(const char *unregisteredPlanName = nullptr) {
  TaviPlan();
  Scene scene;
  if (unregisteredPlanName) {
    registerInstanceInfoPlan();
    scene.model = BoxOverGround(InstanceDataRegistry::Instance().getPlan("InstanceInfo"));
  }
  QMatrix4x4 down;
  down.rotate(90.0f, 1, 0, 0);  // a directional light shines along its +Z: here -Y
  scene.addLight(Light::Directional, down);
  Pass pass;
  ApplyDefaults(pass);
  if (unregisteredPlanName) pass.setInstanceDataPlanName(unregisteredPlanName);
  scene.feed(pass, Pass::FilterNone);
  pass.start(nullptr);
  auto *data = qobject_cast<ShadowMapManager::RenderData *>(pass.output(0).template value<QObject *>());
  ASSERT_EQ(data, &pass.renderData());
  ASSERT_EQ(data->projectorCount, 1);
  ASSERT_NE(pass.momentArray(), nullptr);
  EXPECT_EQ(data->projectionTexture(), pass.momentArray());
  const std::vector<float> got = ReadArray(pass.momentArray(), 1);
  const std::vector<double> want = Numbers(
      RunPython(kTopDepths, MatrixText(data->transforms[0].toMatrix()) + std::to_string(kMap)));
  ASSERT_EQ(want.size(), size_t(kMap * kMap));
  int compared = 0, top = 0;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] < 0) continue;
    compared++;
    if (want[i] > 1) {
      EXPECT_EQ(got[2 * i], 1e9f) << i;
      continue;
    }
    top += want[i] < 0.001;  // the nearest caster lies on z/w = 0
    EXPECT_NEAR(got[2 * i], want[i], 1e-4) << i;
    EXPECT_NEAR(got[2 * i + 1], want[i] * want[i], 2e-4) << i;
  }
  EXPECT_GT(compared, kMap * kMap / 2);
  EXPECT_GT(top, 100) << "the box's top face is drawn";
}

}  // namespace

TEST(ShadowLayerStrategy, VendorAndExtensionChooseTheWay) {
  struct Row {
    const char *vendor;
    bool extension;
    int batch;
    bool layered, viaExtension;
  } rows[] = {{"ATI Technologies Inc.", false, 8, true, false},
              {"Advanced Micro Devices, Inc. (amd)", true, 8, true, false},
              {"NVIDIA Corporation", true, 8, true, false},  // "Corporation" holds "ati"
              {"Mesa", true, 1, true, true},
              {"Mesa", false, 1, false, false},
              {nullptr, false, 1, false, false}};
  for (const Row &row : rows) {
    const ShadowLayerStrategy s = chooseShadowLayerStrategy(row.vendor, row.extension);
    EXPECT_EQ(s.batchSize, row.batch) << (row.vendor ? row.vendor : "null");
    EXPECT_EQ(s.layered, row.layered) << (row.vendor ? row.vendor : "null");
    EXPECT_EQ(s.extension, row.viaExtension) << (row.vendor ? row.vendor : "null");
  }
}

TEST_F(PassTest, ShadowMomentsHoldTheLightClipDepthOfTheTopFaces) {
  ExpectTopFaceMoments<ShadowMapRenderPass2>();
}

TEST_F(PassTest, ShadowFirstFormMomentsHoldTheLightClipDepthOfTheTopFaces) {
  ExpectTopFaceMoments<ShadowMapRenderPass>();
}

TEST_F(PassTest, ShadowPassesDrawWithTheModelsPlanWhenTheirsIsNotRegistered) {
  {
    SCOPED_TRACE("second form");
    ExpectTopFaceMoments<ShadowMapRenderPass2>("NotRegistered");
  }
  {
    SCOPED_TRACE("first form");
    ExpectTopFaceMoments<ShadowMapRenderPass>("NotRegistered");
  }
  // Neither the name nor the model's drawables give a plan: one error, no
  // program, the maps cleared (no caster) and still published.
  auto planless = [](auto &pass) {
    Scene scene;
    scene.model = BoxOverGround(nullptr);
    QMatrix4x4 down;
    down.rotate(90.0f, 1, 0, 0);
    scene.addLight(Light::Directional, down);
    ApplyDefaults(pass);
    pass.setInstanceDataPlanName("NotRegistered");
    scene.feed(pass, 0);
    MessageCapture capture;
    pass.start(nullptr);
    pass.start(nullptr);
    EXPECT_EQ(CountMessages(capture, "No instance-data plan for the shadow depth program"), 1);
    EXPECT_EQ(pass.output(0).template value<QObject *>(), &pass.renderData());
    const std::vector<float> got = ReadArray(pass.momentArray(), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 1e9f), std::ptrdiff_t(got.size()));
  };
  ShadowMapRenderPass2 second;
  planless(second);
  EXPECT_EQ(second.shadowProgram(), nullptr);
  ShadowMapRenderPass first;
  planless(first);
  EXPECT_EQ(first.depthProgram(), nullptr);
}

TEST_F(PassTest, ShadowStrategiesDrawTheSameMapsAndCleanFramesDrawNothing) {
  TaviPlan();
  Scene scene;
  for (float x : {-1.5f, 1.5f}) {
    QMatrix4x4 t;
    t.translate(x, 4.0f, 0.5f);
    scene.addLight(Light::Point, t);
  }
  struct Way {
    const char *vendor;
    int extension;
    int batch;
    bool viaExtension;
  } ways[] = {{"ATI Technologies Inc.", 0, 8, false}, {"Mesa", 1, 1, true}, {"Mesa", 0, 1, false}};
  std::vector<float> first;
  std::vector<ShaderProgram *> programs;
  std::vector<std::unique_ptr<ShadowMapRenderPass2>> passes;
  for (const Way &way : ways) {
    setShadowMapDriverOverride(way.vendor, way.extension);
    passes.push_back(std::make_unique<ShadowMapRenderPass2>());
    setShadowMapDriverOverride(nullptr, -1);
    ShadowMapRenderPass2 &pass = *passes.back();
    EXPECT_EQ(pass.strategy().batchSize, way.batch);
    EXPECT_EQ(pass.strategy().extension, way.viaExtension);
    ApplyDefaults(pass);
    scene.feed(pass, ShadowMapRenderPass2::FilterGapFill);
    pass.start(nullptr);
    ASSERT_EQ(pass.renderData().projectorCount, 12) << way.vendor;
    const std::vector<float> maps = ReadArray(pass.momentArray(), 12);
    if (first.empty()) {
      first = maps;
      size_t drawn = 0;
      for (size_t i = 0; i < maps.size(); i += 2) drawn += maps[i] < 1.0f;
      EXPECT_GT(drawn, maps.size() / 20) << "some layers see the scene";
    } else {
      float worst = 0;
      for (size_t i = 0; i < maps.size(); i++) worst = std::max(worst, std::abs(maps[i] - first[i]));
      EXPECT_LE(worst, 1e-6f) << way.vendor << " " << way.extension;
    }
    programs.push_back(pass.shadowProgram());
    programs.push_back(pass.filterProgram(ShadowMapRenderPass2::FilterGapFill));
  }

  // Not dirty and nothing changed: no draw, the same array.
  ShadowMapRenderPass2 &pass = *passes.front();
  pass.setInput(3, QVariant(false));
  Texture *array = pass.momentArray();
  const int redraws = pass.redraws();
  DrawBuffers::getAndResetTotalDrawCalls();
  pass.start(nullptr);
  EXPECT_EQ(DrawBuffers::getAndResetTotalDrawCalls(), 0u);
  EXPECT_EQ(pass.redraws(), redraws);
  EXPECT_EQ(pass.renderData().projectionTexture(), array);
  // Moving a light makes the fitting report a change: drawn again.
  QMatrix4x4 moved;
  moved.translate(-1.0f, 4.0f, 0.5f);
  scene.lights[0]->setTransform(moved);
  pass.start(nullptr);
  EXPECT_EQ(pass.redraws(), redraws) << "not dirty: the fitting does not run";
  pass.setInput(3, QVariant(true));
  pass.start(nullptr);
  EXPECT_EQ(pass.redraws(), redraws + 1);

  ShadowMapRenderPass2 plain;
  ApplyDefaults(plain);
  scene.feed(plain, ShadowMapRenderPass2::FilterNone);
  plain.start(nullptr);
  programs.push_back(plain.filterProgram(ShadowMapRenderPass2::FilterNone));
  EXPECT_GE(ExpectStagesValidate(programs), 14);
}

TEST_F(PassTest, ShadowLookupsDarkenTheBoxsShadowOnTheGround) {
  TaviPlan();
  Scene scene;
  const QVector3D d = QVector3D(-0.3f, -1.0f, -0.2f).normalized();
  QMatrix4x4 view;  // the light's +Z along d
  view.lookAt(QVector3D(), -d, QVector3D(0, 0, 1));
  scene.addLight(Light::Directional, view.inverted());
  ShadowMapRenderPass2 pass;
  ApplyDefaults(pass);
  scene.feed(pass, ShadowMapRenderPass2::FilterGapFill, 512);
  pass.start(nullptr);
  ASSERT_EQ(pass.renderData().projectorCount, 1);
  GLSLMacroProcessor macros;
  ShadowMapManager::setup(&macros);
  ShaderProgram program;
  program.setMacroProcessor(&macros);
  program.setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program.addShader(GL_VERTEX_SHADER, QString::fromLatin1(kFullscreenVertexShader), QString());
  program.addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kVisibilityFragment), QString());
  program.addShaderFromFile(GL_FRAGMENT_SHADER, ShadowMapManager::getShaderFile());
  ASSERT_TRUE(program.link()) << program.log().toStdString();
  auto target = FloatTexture(128, 128, GL_RGBA32F, GL_RGBA, {});
  {
    FramebufferObject framebuffer;
    AutoBinder framebufferBound(&framebuffer);
    framebuffer.attach(target.get(), GL_COLOR_ATTACHMENT0, 0);
    framebuffer.setDrawBuffers();
    glViewport(0, 0, 128, 128);
    glDisable(GL_DEPTH_TEST);
    AutoBinder programBound(&program);
    ASSERT_TRUE(ShadowMapManager::bind(&program, pass.output(0)));
    QSharedPointer<DrawBuffers> quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(quad.data(), &program);
    {
      AutoBinder quadBound(quad.data());
      quad->draw();
    }
    framebuffer.detach(GL_COLOR_ATTACHMENT0);
  }
  const std::vector<float> got = ReadFloats(target.get());
  const std::string want = RunPython(
      kShadowRegion, std::to_string(d.x()) + " " + std::to_string(d.y()) + " " + std::to_string(d.z()));
  ASSERT_GE(want.size(), size_t(128 * 128));
  int both = 0, either = 0, shadowed = 0;
  for (int p = 0; p < 128 * 128; p++) {
    const bool dark = got[size_t(p) * 4] < 0.5f, inside = want[size_t(p)] == '1';
    both += dark && inside;
    either += dark || inside;
    shadowed += inside;
  }
  EXPECT_GT(shadowed, 200);
  EXPECT_GE(double(both) / std::max(either, 1), 0.97) << both << " of " << either;
}

TEST_F(PassTest, ShadowFirstFormFiltersMatchNumpy) {
  TaviPlan();
  Scene scene;
  QMatrix4x4 t;
  t.translate(0.5f, 3.0f, 0.25f);
  scene.addLight(Light::Point, t);
  constexpr int kSmall = 64;
  ShadowMapRenderPass pass;
  ApplyDefaults(pass);
  scene.feed(pass, ShadowMapRenderPass::FilterNone, kSmall);
  pass.start(nullptr);
  const int layers = pass.renderData().projectorCount;
  ASSERT_EQ(layers, 6);
  EXPECT_EQ(pass.renderData().projectionTexture(), pass.momentArray());
  const std::vector<float> raw = ReadArray(pass.momentArray(), layers, kSmall);
  size_t empty = 0;
  for (size_t i = 0; i < raw.size(); i += 2) empty += raw[i] >= 1.0f;
  ASSERT_GT(empty, raw.size() / 20) << "some texels see no caster";
  ASSERT_LT(empty, raw.size() / 2 - raw.size() / 20) << "some texels see one";
  std::ostringstream rawText;
  rawText.precision(9);
  for (float v : raw) rawText << v << ' ';

  std::vector<ShaderProgram *> programs = {pass.depthProgram()};
  for (int type : {ShadowMapRenderPass::FilterGaussian, ShadowMapRenderPass::FilterEdgeAware,
                   ShadowMapRenderPass::FilterGapFill}) {
    pass.setInput(7, QVariant(type));
    pass.start(nullptr);
    Texture *result = pass.renderData().projectionTexture();
    EXPECT_EQ(result, type == 3 ? pass.blurArray() : pass.momentArray()) << type;
    const std::vector<float> got = ReadArray(result, layers, kSmall);
    const std::vector<double> want = Numbers(RunPython(
        kFirstFormFilter, std::to_string(type) + " 6 " + std::to_string(kSmall) + " " + rawText.str()));
    ASSERT_EQ(want.size(), got.size()) << type;
    int bad = 0;
    for (size_t i = 0; i < got.size(); i++)
      if (std::abs(got[i] - want[i]) > 1e-4 + 1e-5 * std::abs(want[i]) && bad++ < 5)
        ADD_FAILURE() << "type " << type << " value " << i << ": " << got[i] << " want " << want[i];
    EXPECT_EQ(bad, 0) << type;
    programs.push_back(pass.blurProgram(type));
  }
  EXPECT_GE(ExpectStagesValidate(programs), 8);
}

TEST_F(PassTest, ShadowFirstFormWithoutLightsOrGeometryAndOnResize) {
  TaviPlan();
  Scene scene;
  QMatrix4x4 down;
  down.rotate(90.0f, 1, 0, 0);
  // No lights: no layer, and the RenderData still goes out with its array.
  {
    ShadowMapRenderPass pass;
    ApplyDefaults(pass);
    Scene none;
    none.feed(pass, ShadowMapRenderPass::FilterGaussian, 32);
    pass.start(nullptr);
    EXPECT_EQ(pass.renderData().projectorCount, 0);
    EXPECT_EQ(pass.output(0).value<QObject *>(), &pass.renderData());
    ASSERT_NE(pass.momentArray(), nullptr);
    EXPECT_EQ(pass.renderData().projectionTexture(), pass.momentArray());
  }
  scene.addLight(Light::Directional, down);
  ShadowMapRenderPass pass;
  ApplyDefaults(pass);
  scene.feed(pass, ShadowMapRenderPass::FilterGaussian, 32);
  pass.start(nullptr);
  // Another map size: new arrays of that size.
  pass.setInput(8, QVariant(QSize(48, 40)));
  pass.start(nullptr);
  ASSERT_NE(pass.momentArray(), nullptr);
  for (Texture *array : {pass.momentArray(), pass.blurArray()}) {
    ASSERT_NE(array, nullptr);
    AutoBinder bound(array);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_HEIGHT, &h);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 40);
  }
  // A map size that is not a size draws into empty arrays and still
  // publishes.
  pass.setInput(8, QVariant(QStringLiteral("large")));
  pass.start(nullptr);
  EXPECT_EQ(pass.output(0).value<QObject *>(), &pass.renderData());
  EXPECT_EQ(pass.renderData().projectionTexture(), pass.momentArray());
  // No geometry: every layer holds no caster, still published.
  pass.setInput(0, QVariant());
  pass.setInput(8, QVariant(QSize(kMap, kMap)));
  pass.start(nullptr);
  ASSERT_EQ(pass.renderData().projectorCount, 1);
  EXPECT_EQ(pass.output(0).value<QObject *>(), &pass.renderData());
  EXPECT_EQ(pass.renderData().projectionTexture(), pass.momentArray());
  const std::vector<float> got = ReadArray(pass.momentArray(), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), 1e9f), std::ptrdiff_t(got.size()));
}
