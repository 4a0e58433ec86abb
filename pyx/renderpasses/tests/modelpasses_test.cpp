// The model, forward and wireframe passes on llvmpipe: a flat OBJ quad of
// known material seen at an angle, its depth, silhouette and shading
// against numpy's projection of the vertices and the Blinn-Phong closed
// form (directly in the forward pass, through the model pass's G-buffer
// and the model-deferred pass otherwise); the wireframe of a numpy id
// image against numpy's neighbour rule.
#include <cmath>
#include <sstream>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QDir>
#include <QTemporaryDir>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/gl/texture.h>
#include <pyx/model/objloader.h>
#include <pyx/renderer.h>
#include <pyx/renderpasses/blur.h>
#include <pyx/renderpasses/deferred.h>
#include <pyx/renderpasses/modelpasses.h>
#include <pyx/renderpasses/primitivebuilder.h>
#include <pyx/renderpasses/renderpass.h>
#include <pyx/renderpasses/texturedisplay.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 64, kH = 48;

// A unit quad (x, y in -1..1, z 0, normal +z) of one material with white
// maps.
struct QuadModel : ObjModel {
  explicit QuadModel(const char *material)
      : ObjModel(QByteArray("newmtl m\n") + material + "\nmap_Kd white.png\nmap_Ks white.png\n",
                 "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\n"
                 "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nusemtl m\nf 1/1/1 2/2/1 3/3/1 4/4/1\n") {}
};

QMatrix4x4 Projection() {
  QMatrix4x4 p;
  p.ortho(-2.0f, 2.0f, -1.5f, 1.5f, 1.0f, 10.0f);
  return p;
}

QMatrix4x4 Camera() {
  QMatrix4x4 c;
  c.translate(0.1f, 0.0f, -4.0f);
  c.rotate(35.0f, 0.0f, 1.0f, 0.0f);
  c.rotate(-20.0f, 1.0f, 0.0f, 0.0f);
  return c;
}

// Reads "w h", P and C (rows), the material "Kd Ks Ns d"; prints per
// pixel the coverage (1 inside by a margin, 0 outside by a margin, -1
// undecided), the window depth, then the lit colour and the eye normal.
const char kQuadOracle[] = R"(
import sys, numpy as np
v = [float(t) for t in sys.stdin.read().split()]
w, h = int(v[0]), int(v[1])
P, C = np.array(v[2:18]).reshape(4, 4), np.array(v[18:34]).reshape(4, 4)
Kd, Ks, Ns, d = np.array(v[34:37]), np.array(v[37:40]), v[40], v[41]
corners = np.array([[-1, -1, 0, 1], [1, -1, 0, 1], [1, 1, 0, 1], [-1, 1, 0, 1.0]]).T
clip = P @ C @ corners
ndc = clip[:3] / clip[3]
sx, sy = (ndc[0] + 1) * w / 2, (ndc[1] + 1) * h / 2
sz = (ndc[2] + 1) / 2
ys, xs = np.mgrid[0:h, 0:w] + 0.5
# Inside the convex quad: on the same side of all four edges, by a margin.
side = []
for i in range(4):
    j = (i + 1) % 4
    ex, ey = sx[j] - sx[i], sy[j] - sy[i]
    side.append(((xs - sx[i]) * ey - (ys - sy[i]) * ex) / np.hypot(ex, ey))
side = np.array(side)
s = np.sign(side.sum(0).mean())
inside, outside = (s * side > 0.75).all(0), (s * side < -0.75).any(0)
cover = np.where(inside, 1, np.where(outside, 0, -1))
# Depth is affine in the window position: the plane through three corners.
A = np.array([[sx[i], sy[i], 1] for i in range(3)])
a, b, c = np.linalg.solve(A, sz[:3])
depth = a * xs + b * ys + c
N = (np.linalg.inv(C).T @ np.array([0, 0, 1, 1.0]))[:3]
L = np.ones(3) / np.sqrt(3)
H = L + np.array([0, 0, 1.0]); H /= np.linalg.norm(H)
lit = max(0, N @ L) * Kd + max(0, N @ H) ** Ns * Ks
print(' '.join(str(int(x)) for x in cover.ravel()))
print(' '.join(repr(float(x)) for x in depth.ravel()))
print(' '.join(repr(float(x)) for x in list(lit) + [d] + list(N / np.linalg.norm(N))))
)";

struct QuadExpectation {
  std::vector<double> cover, depth;
  double lit[3], d, normal[3];
};

QuadExpectation Expect(const char *material) {
  std::string in = std::to_string(kW) + " " + std::to_string(kH) + " " + MatrixText(Projection()) +
                   " " + MatrixText(Camera()) + " " + material;
  const std::vector<double> v = Numbers(RunPython(kQuadOracle, in));
  const size_t n = size_t(kW * kH);
  QuadExpectation e;
  e.cover.assign(v.begin(), v.begin() + long(n));
  e.depth.assign(v.begin() + long(n), v.begin() + long(2 * n));
  for (int k = 0; k < 3; k++) e.lit[k] = v[2 * n + size_t(k)];
  e.d = v[2 * n + 3];
  for (int k = 0; k < 3; k++) e.normal[k] = v[2 * n + 4 + size_t(k)];
  return e;
}

template <typename Pass>
void PrepareFrame(Pass &pass, GPUModel *model) {
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, QVariant(Projection()));
  pass.setInput(2, QVariant(Camera()));
  pass.setInput(3, QVariant::fromValue(model));
  glViewport(0, 0, kW, kH);
}

const char kMaterial[] = "Kd 0.5 0.3 0.15\nKs 0.3 0.35 0.4\nNs 12\nd 0.75";
const char kMaterialNumbers[] = "0.5 0.3 0.15 0.3 0.35 0.4 12 0.75";

}  // namespace

class ModelPassesTest : public PassTest {};

TEST_F(ModelPassesTest, ModelPassWritesTheMaterialDepthAndIdsOfTheQuad) {
  QuadModel quad(kMaterial);
  ASSERT_TRUE(quad.model);
  const QuadExpectation e = Expect(kMaterialNumbers);
  for (double c : e.lit) ASSERT_TRUE(c > 0.05 && c < 0.95) << c;  // no channel saturates
  ModelRenderPass pass;
  PrepareFrame(pass, quad.model.get());
  pass.start(nullptr);
  ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 7);
  const std::vector<float> kd = ReadFloats(PublishedObject(pass, 0)), ks = ReadFloats(PublishedObject(pass, 1)),
                           normal = ReadFloats(PublishedObject(pass, 2)),
                           depth = ReadDepth(PublishedObject(pass, 3)), id = ReadFloats(PublishedObject(pass, 4));
  int inside = 0, agree = 0, decided = 0;
  for (size_t p = 0; p < size_t(kW * kH); p++) {
    if (e.cover[p] < 0) continue;
    decided++;
    const bool drawn = id[4 * p] > 0.0f;
    agree += drawn == (e.cover[p] > 0);
    if (!drawn || e.cover[p] <= 0) continue;
    inside++;
    ASSERT_NEAR(depth[p], e.depth[p], 1e-4) << p;
    ASSERT_TRUE(id[4 * p] == 1.0f || id[4 * p] == 2.0f) << id[4 * p];
    const float want[8] = {0.5f, 0.3f, 0.15f, 0.75f, 0.3f, 0.35f, 0.4f, 12.0f};
    for (int k = 0; k < 4; k++) {
      ASSERT_NEAR(kd[4 * p + size_t(k)], want[k], 1e-6);
      ASSERT_NEAR(ks[4 * p + size_t(k)], want[4 + k], 1e-6);
    }
    for (int k = 0; k < 3; k++) ASSERT_NEAR(normal[4 * p + size_t(k)], e.normal[k], 1e-5);
  }
  EXPECT_EQ(agree, decided);
  EXPECT_GT(inside, 200);

  // The deferred shading of that G-buffer is the Blinn-Phong term.
  ModelDeferredPass shade;
  ApplyDefaults(shade);
  shade.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  for (int k = 0; k < 3; k++) shade.setInput(3 + k, pass.output(k));
  shade.start(nullptr);
  const std::vector<uint8_t> frame = ReadRGBA8(PublishedObject(shade, 0));
  for (size_t p = 0; p < size_t(kW * kH); p++) {
    if (e.cover[p] <= 0) continue;
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(frame[4 * p + size_t(k)], std::min(1.0, e.lit[k]) * 255.0, 1.0) << p;
    ASSERT_NEAR(frame[4 * p + 3], e.d * 255.0, 1.0);
  }
}

TEST_F(ModelPassesTest, ForwardPassShadesTheQuadWithTheClosedForm) {
  QuadModel quad(kMaterial);
  ASSERT_TRUE(quad.model);
  const QuadExpectation e = Expect(kMaterialNumbers);
  ForwardRenderPass pass;
  PrepareFrame(pass, quad.model.get());
  pass.start(nullptr);
  ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 7);
  const std::vector<uint8_t> frame = ReadRGBA8(PublishedObject(pass, 0));
  const std::vector<uint8_t> id = ReadRGBA8(PublishedObject(pass, 1));
  int inside = 0;
  for (size_t p = 0; p < size_t(kW * kH); p++) {
    if (e.cover[p] < 0) continue;
    if (e.cover[p] == 0) {
      ASSERT_EQ(frame[4 * p + 3], 0) << p;
      continue;
    }
    inside++;
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(frame[4 * p + size_t(k)], std::min(1.0, e.lit[k]) * 255.0, 1.0) << p;
    ASSERT_NEAR(frame[4 * p + 3], e.d * 255.0, 1.0);
    ASSERT_GT(id[4 * p], 0);
  }
  EXPECT_GT(inside, 200);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

TEST_F(ModelPassesTest, PassesWithoutAModelPublishClearedTargets) {
  ModelRenderPass model;
  PrepareFrame(model, nullptr);
  model.setInput(3, QVariant());
  ForwardRenderPass forward;
  PrepareFrame(forward, nullptr);
  forward.setInput(3, QVariant());
  glClearColor(0.5f, 0.5f, 0.5f, 0.5f);
  model.start(nullptr);
  forward.start(nullptr);
  for (float v : ReadFloats(PublishedObject(model, 0))) ASSERT_EQ(v, 0.0f);
  for (uint8_t b : ReadRGBA8(PublishedObject(forward, 0))) ASSERT_EQ(b, 0);
  for (float v : ReadDepth(PublishedObject(model, 3))) ASSERT_EQ(v, 1.0f);
}

// A graph of the model and forward passes, a blur of the forward frame and
// its super-sampled display, run for three frames: the blur and the
// display leave depth writes off, and every frame of both model passes
// still covers the pixels numpy's projection of the quad covers.
TEST_F(ModelPassesTest, GraphFramesAfterPassesThatLeaveDepthWritesOffCoverTheQuad) {
  QuadModel quad(kMaterial);
  ASSERT_TRUE(quad.model);
  const QuadExpectation e = Expect(kMaterialNumbers);
  std::unique_ptr<Texture> screen = FloatTexture(kW, kH, GL_RGBA8, GL_RGBA, {});
  Renderer r;
  r.addParameter(QString::fromLatin1(Ports::kViewport), QVariant(QRect(0, 0, kW, kH)));
  r.addParameter(QString::fromLatin1(Ports::kProjectionMatrix), QVariant(Projection()));
  r.addParameter(QString::fromLatin1(Ports::kCameraMatrix), QVariant(Camera()));
  r.addParameter(QString::fromLatin1(Ports::kGPUModelGeometry), QVariant::fromValue(quad.model.get()));
  r.addParameter(QStringLiteral("Pyx_float_BlurRadius"), QVariant(3.0f));
  r.addParameter(QStringLiteral("Pyx_Bool_EnableSuperSampling"), QVariant(true));
  r.addParameter(QStringLiteral("Pyx_PyxTexture*_TextureOut"), textureVariant(screen.get()));
  auto *forward = new ForwardRenderPass;
  auto *model = new ModelRenderPass;
  auto *blur = new GaussianBlurRenderPass;
  auto *display = new TextureToScreenRenderPass;
  const int f = r.addPass("forward", forward), m = r.addPass("model", model),
            b = r.addPass("blur", blur), d = r.addPass("display", display);
  Graph *g = r.getGraph();
  for (int node : {f, m, b, d}) g->connectDownByName(node);
  ASSERT_GE(g->addEdgeByName(f, QString::fromLatin1(Ports::kTextureFrame), b,
                             QString::fromLatin1(Ports::kTextureInput)), 0);
  ASSERT_GE(g->addEdgeByName(b, QString::fromLatin1(Ports::kTextureOutput), d,
                             QStringLiteral("Pyx_PyxTexture*_Texture")), 0);
  const int forwardId = r.addOutput(QStringLiteral("forwardId")),
            modelId = r.addOutput(QStringLiteral("modelId"));
  ASSERT_GE(g->addUpEdge(forwardId, f, g->findOutput(f, QString::fromLatin1(Ports::kTextureId))), 0);
  ASSERT_GE(g->addUpEdge(modelId, m, g->findOutput(m, QString::fromLatin1(Ports::kTextureId))), 0);
  r.setTarget(d);
  glViewport(0, 0, kW, kH);
  r.setup(nullptr);
  for (int frame = 0; frame < 3; frame++) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    ASSERT_TRUE(r.render(nullptr));
    ASSERT_EQ(r.getNumPasses(), 4);
    const std::vector<uint8_t> forwardIds = ReadRGBA8(readTexture(r.output(forwardId)));
    const std::vector<float> modelIds = ReadFloats(readTexture(r.output(modelId)));
    int inside = 0, agree = 0, decided = 0;
    for (size_t p = 0; p < size_t(kW * kH); p++) {
      if (e.cover[p] < 0) continue;
      decided += 2;
      inside += e.cover[p] > 0;
      agree += (forwardIds[4 * p] > 0) == (e.cover[p] > 0);
      agree += (modelIds[4 * p] > 0.0f) == (e.cover[p] > 0);
    }
    EXPECT_GT(inside, 200);
    EXPECT_EQ(agree, decided);
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_EQ(mask, GL_FALSE);  // as the display left it
  }
  r.teardown(nullptr);
  glDepthMask(GL_TRUE);
}

namespace {

// Reads "w h r g b a" and prints the id image (RGBA floats, rows from the
// bottom: red the triangle of a split square, blue bands of four rows)
// then the expected wireframe bytes: the colour times the neighbour score
// over 8, neighbours clamped at the edges.
const char kWireOracle[] = R"(
import sys, numpy as np
v = sys.stdin.read().split()
w, h = int(v[0]), int(v[1])
colour = np.array([float(t) for t in v[2:6]])
ys, xs = np.mgrid[0:h, 0:w]
red = np.where((xs > 4) & (xs < w - 5) & (ys > 3) & (ys < h - 4), np.where(xs * h < ys * w, 1.0, 2.0), 0.0)
blue = np.floor(ys / 4.0)
img = np.stack([red, np.zeros_like(red), blue, np.ones_like(red)], -1)
R, B = np.floor(red + 0.1), np.floor(blue + 0.1)
score = np.zeros((h, w))
for dx, dy in [(-1, -1), (-1, 1), (1, -1), (1, 1), (-1, 0), (0, -1), (0, 1), (1, 0)]:
    yy, xx = np.clip(ys + dy, 0, h - 1), np.clip(xs + dx, 0, w - 1)
    score += np.where(R[yy, xx] != R, 1.0, np.where(np.abs(B[yy, xx] - B) > 1 / 256, 0.33, 0.0))
out = colour[None, None, :] * (score / 8)[..., None]
print(' '.join(repr(float(x)) for x in img.ravel()))
print(' '.join(repr(float(x)) for x in out.ravel()))
)";

}  // namespace

TEST_F(ModelPassesTest, WireframeFollowsTheNeighbourRule) {
  const QColor colour(255, 128, 64, 255);
  const std::vector<double> v = Numbers(
      RunPython(kWireOracle, "40 30 " + std::to_string(colour.redF()) + " " +
                                 std::to_string(colour.greenF()) + " " +
                                 std::to_string(colour.blueF()) + " 1"));
  const size_t n = 40 * 30 * 4;
  ASSERT_EQ(v.size(), 2 * n);
  auto id = FloatTexture(40, 30, GL_RGBA32F, GL_RGBA, std::vector<float>(v.begin(), v.begin() + long(n)));
  WireframeRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, 40, 30)));
  pass.setInput(1, QVariant::fromValue<QObject *>(id.get()));
  pass.setInput(2, QVariant(colour));
  pass.start(nullptr);
  ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 2);
  Texture *frame = PublishedObject(pass, 0);
  ASSERT_NE(frame, nullptr);
  const std::vector<uint8_t> got = ReadRGBA8(frame);
  releaseInputTexture(frame);
  for (size_t i = 0; i < n; i++) ASSERT_NEAR(got[i], v[n + i] * 255.0, 1.0) << i;

  // No id texture: the output becomes invalid.
  pass.setInput(1, QVariant());
  pass.start(nullptr);
  EXPECT_FALSE(pass.output(0).isValid());
}

namespace {

// Reads "w h" and prints the expected composite per pixel (RGBA, rows from
// the bottom) of an opaque quad A (|x|, |y| < 1.2, z -0.5, material
// "0.5 0.3 0.15 / 0.3 0.35 0.4 / Ns 12 / d 1") behind a translucent quad B
// (|x|, |y| < 0.6, z 0.5, "0.2 0.5 0.8 / 0.4 0.3 0.2 / Ns 8 / d 0.5"),
// seen through translate(0, 0, -4) and ortho(-2, 2, -1.5, 1.5, 1, 10);
// then a mask of pixels away from the quads' edges.
const char kTransparencyOracle[] = R"(
import sys, numpy as np
w, h = (int(t) for t in sys.stdin.read().split())
L = np.ones(3) / np.sqrt(3)
H = L + np.array([0, 0, 1.0]); H /= np.linalg.norm(H)
def lit(kd, ks, ns):  # N = (0, 0, 1) in eye space
    return max(0, L[2]) * np.array(kd) + max(0, H[2]) ** ns * np.array(ks)
cA, cB = lit([0.5, 0.3, 0.15], [0.3, 0.35, 0.4], 12), lit([0.2, 0.5, 0.8], [0.4, 0.3, 0.2], 8)
depth = lambda z: ((-(2 / 9) * (z - 4) - 11 / 9) + 1) / 2
zB = depth(0.5)
ys, xs = np.mgrid[0:h, 0:w] + 0.5
X, Y = (xs / w * 2 - 1) * 2, (ys / h * 2 - 1) * 1.5
inA = (abs(X) < 1.2) & (abs(Y) < 1.2)
inB = (abs(X) < 0.6) & (abs(Y) < 0.6)
px = 4.0 / w
sure = ~((abs(abs(X) - 1.2) < 2 * px) | (abs(abs(Y) - 1.2) < 2 * px) |
         (abs(abs(X) - 0.6) < 2 * px) | (abs(abs(Y) - 0.6) < 2 * px))
opaque = np.where(inA[..., None], np.append(cA, 1.0), 0.0)
wB = abs(zB) ** -5
acc_rgb = np.where(inB[..., None], cB * wB, 0.0)
reveal = np.where(inB, 1 - 0.5, 1.0)
weights = np.where(inB, 0.5 * wB, 0.0)
comp = np.concatenate([acc_rgb / np.clip(weights, 1e-4, 5e4)[..., None], reveal[..., None]], -1)
out = comp * (1 - reveal)[..., None] + opaque * reveal[..., None]
print(' '.join(repr(float(x)) for x in out.ravel()))
print(' '.join(str(int(x)) for x in sure.ravel()))
)";

}  // namespace

TEST_F(ModelPassesTest, TransparencyCompositesTheWeightedBlendOverTheOpaqueImage) {
  ObjModel scene(
      "newmtl a\nKd 0.5 0.3 0.15\nKs 0.3 0.35 0.4\nNs 12\nd 1\nmap_Kd white.png\nmap_Ks white.png\n"
      "newmtl b\nKd 0.2 0.5 0.8\nKs 0.4 0.3 0.2\nNs 8\nd 0.5\nmap_Kd white.png\nmap_Ks white.png\n",
      "v -1.2 -1.2 -0.5\nv 1.2 -1.2 -0.5\nv 1.2 1.2 -0.5\nv -1.2 1.2 -0.5\n"
      "v -0.6 -0.6 0.5\nv 0.6 -0.6 0.5\nv 0.6 0.6 0.5\nv -0.6 0.6 0.5\n"
      "vt 0 0\nvn 0 0 1\nusemtl a\nf 1/1/1 2/1/1 3/1/1 4/1/1\nusemtl b\nf 5/1/1 6/1/1 7/1/1 8/1/1\n");
  ASSERT_TRUE(scene.model);
  QMatrix4x4 camera;
  camera.translate(0, 0, -4);
  TransparencyRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(1, QVariant(Projection()));
  pass.setInput(2, QVariant(camera));
  pass.setInput(3, QVariant::fromValue(scene.model.get()));
  // A second frame of another size remakes the targets of both
  // framebuffers, which share the opaque depth.
  for (const QSize &size : {QSize(32, 24), QSize(kW, kH)}) {
    SCOPED_TRACE(size.width());
    pass.setInput(0, QVariant(QRect(QPoint(0, 0), size)));
    glViewport(0, 0, size.width(), size.height());
    glClearColor(0, 0, 0, 0);
    pass.start(nullptr);
    const std::vector<double> want = Numbers(RunPython(
        kTransparencyOracle, std::to_string(size.width()) + " " + std::to_string(size.height())));
    const size_t n = size_t(size.width() * size.height());
    ASSERT_EQ(want.size(), 5 * n);
    const std::vector<float> got = ReadFloats(PublishedObject(pass, 0));
    ASSERT_EQ(got.size(), 4 * n);
    for (size_t p = 0; p < n; p++) {
      if (want[4 * n + p] == 0.0) continue;
      for (int k = 0; k < 4; k++)
        ASSERT_NEAR(got[4 * p + size_t(k)], want[4 * p + size_t(k)], 2e-3) << p << " " << k;
    }
    EXPECT_EQ(TextureWidth(PublishedObject(pass, 1)), size.width());
  }
  ASSERT_EQ(ExpectStagesValidate(pass.shaderPrograms()), 16);
}

TEST_F(ModelPassesTest, DiscardVariantDropsFragmentsOfClearDiffuseAlpha) {
  // A 4 x 1 diffuse map: the left two texels clear, the right two opaque,
  // so the quad's left quarter-to-half reads alpha 0 however it filters.
  ObjModel scene("newmtl m\nKd 1 1 1\nKs 0 0 0\nNs 1\nd 1\nmap_Kd half.png\nmap_Ks half.png\n",
                 "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\n"
                 "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nusemtl m\nf 1/1/1 2/2/1 3/3/1 4/4/1\n");
  QImage half(4, 1, QImage::Format_RGBA8888);
  for (int x = 0; x < 4; x++) half.setPixelColor(x, 0, QColor(255, 255, 255, x < 2 ? 0 : 255));
  // The map is read when the model loads: write it, then load again.
  ASSERT_TRUE(half.save(scene.folder.filePath(QStringLiteral("half.png"))));
  QString error;
  scene.model.reset(loadModelFromOBJFile(scene.folder.filePath(QStringLiteral("model.obj")), error));
  ASSERT_TRUE(scene.model);
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard);
    ModelRenderPass pass;
    pass.setDiscardOnDiffuseAlpha(discard);
    PrepareFrame(pass, scene.model.get());
    QMatrix4x4 projection;
    projection.ortho(-2.0f, 2.0f, -2.0f, 2.0f, -1.0f, 1.0f);
    pass.setInput(1, QVariant(projection));  // the quad fills the middle half of the frame
    pass.setInput(2, QVariant(QMatrix4x4()));
    pass.start(nullptr);
    const std::vector<float> id = ReadFloats(PublishedObject(pass, 4));
    const std::vector<float> kd = ReadFloats(PublishedObject(pass, 0));
    // Window x of texture u: the quad spans kW / 4 .. 3 kW / 4.
    auto pixel = [](double u) { return size_t((kH / 2) * kW + int(kW / 4 + u * kW / 2)); };
    for (double u : {0.2, 0.3}) {
      EXPECT_EQ(id[4 * pixel(u)] > 0.0f, !discard) << u;
      if (discard) {
        EXPECT_EQ(kd[4 * pixel(u) + 3], 0.0f) << u;
      }
    }
    for (double u : {0.7, 0.8}) EXPECT_GT(id[4 * pixel(u)], 0.0f) << u;
  }
}

namespace {

// Rasterises triangles with PIL's ImageDraw (the silhouette at w x h) and,
// by numpy, takes at every pixel centre the nearest covering triangle's
// window depth, interpolated barycentrically in window space (exact for a
// projective map).  Reads "w h" and P C (rows) on the first line, then
// either the path of an OBJ file (parsed here: "v" lines and polygon faces
// split into fans) or the triangles' world positions.  Prints the
// silhouette (rows from the bottom), the depth (-1 where no triangle
// covers the centre, or the nearest one lies within 0.02 pixels of its
// edge) and the nearest triangle's number + 1 (0 none, -1 as for depth).
const char kSilhouetteOracle[] = R"(
import sys, numpy as np
from PIL import Image, ImageDraw
lines = sys.stdin.read().split('\n')
head = [float(t) for t in lines[0].split()]
w, h = int(head[0]), int(head[1])
P, C = np.array(head[2:18]).reshape(4, 4), np.array(head[18:34]).reshape(4, 4)
if lines[1].strip().endswith('.obj'):
    vs, tris = [], []
    for line in open(lines[1].strip()):
        t = line.split()
        if not t: continue
        if t[0] == 'v': vs.append([float(x) for x in t[1:4]])
        if t[0] == 'f':
            idx = [int(c.split('/')[0]) for c in t[1:]]
            idx = [i - 1 if i > 0 else len(vs) + i for i in idx]
            tris += [[vs[idx[0]], vs[idx[k]], vs[idx[k + 1]]] for k in range(1, len(idx) - 1)]
    tris = np.array(tris)
else:
    tris = np.array([float(t) for t in lines[1].split()]).reshape(-1, 3, 3)
clip = np.einsum('ij,tkj->tki', P @ C, np.concatenate([tris, np.ones(tris.shape[:2] + (1,))], 2))
ndc = clip[..., :3] / clip[..., 3:]
win = np.stack([(ndc[..., 0] + 1) * w / 2, (ndc[..., 1] + 1) * h / 2, (ndc[..., 2] + 1) / 2], -1)
# PIL fills the pixels its edges touch too: drawn 7 times finer, the
# sample at each pixel's centre is off the edge by at most 1/7 pixel.
S = 7
img = Image.new('1', (w * S, h * S), 0)
draw = ImageDraw.Draw(img)
for t in win:
    draw.polygon([(x * S - 0.5, (h - y) * S - 0.5) for x, y, _ in t], fill=1)
sil = np.array(img, dtype=int)[S // 2::S, S // 2::S][::-1]
ys, xs = np.mgrid[0:h, 0:w] + 0.5
depth = np.full((h, w), np.inf); near = np.zeros((h, w), int); edge = np.zeros((h, w))
for n, t in enumerate(win):
    (x0, y0, z0), (x1, y1, z1), (x2, y2, z2) = t
    area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
    if abs(area) < 1e-9: continue
    b1 = ((xs - x0) * (y2 - y0) - (x2 - x0) * (ys - y0)) / area
    b2 = ((x1 - x0) * (ys - y0) - (xs - x0) * (y1 - y0)) / area
    b0 = 1 - b1 - b2
    lens = [np.hypot(x2 - x1, y2 - y1), np.hypot(x2 - x0, y2 - y0), np.hypot(x1 - x0, y1 - y0)]
    d = np.minimum(np.minimum(b0 * abs(area) / lens[0], b1 * abs(area) / lens[1]), b2 * abs(area) / lens[2])
    z = b0 * z0 + b1 * z1 + b2 * z2
    win_here = (d >= 0) & (z < depth)
    depth[win_here], near[win_here], edge[win_here] = z[win_here], n + 1, d[win_here]
amb = np.isfinite(depth) & (edge < 0.02)
out_depth = np.where(np.isfinite(depth) & ~amb, depth, -1)
out_near = np.where(amb, -1, near)
print(' '.join(str(v) for v in sil.ravel()))
print(' '.join(repr(float(v)) for v in out_depth.ravel()))
print(' '.join(str(v) for v in out_near.ravel()))
)";

struct Silhouette {
  std::vector<double> inside, depth, nearest;
};

Silhouette ExpectSilhouette(int w, int h, const QMatrix4x4 &p, const QMatrix4x4 &c,
                            const std::string &geometry) {
  const std::string in = std::to_string(w) + " " + std::to_string(h) + " " + MatrixText(p) + " " +
                         MatrixText(c) + "\n" + geometry + "\n";
  const std::vector<double> v = Numbers(RunPython(kSilhouetteOracle, in));
  const size_t n = size_t(w * h);
  EXPECT_EQ(v.size(), 3 * n);
  Silhouette s;
  if (v.size() != 3 * n) return s;
  s.inside.assign(v.begin(), v.begin() + long(n));
  s.depth.assign(v.begin() + long(n), v.begin() + long(2 * n));
  s.nearest.assign(v.begin() + long(2 * n), v.end());
  return s;
}

QString Fixture(const char *name) {
  return QDir(QString::fromUtf8(std::getenv("ORVAN_SOURCE_DIR")))
      .filePath(QStringLiteral("pyx/model/tests/data/") + name);
}

}  // namespace

// The depth and silhouette of imported OBJ fixtures drawn by the model pass
// at 160 x 120, and the G-buffer of the primitive builder's cube, against
// PIL's rasterisation and numpy's depth of the same triangles.
TEST_F(ModelPassesTest, FixturesMatchAPILRasterisationAndNumpyDepth) {
  constexpr int w = 160, h = 120;
  struct Case {
    const char *fixture;  // null: the primitive builder's unit cube
    QVector3D eye;
  } cases[] = {
      {"sphere.obj", {0.8f, 1.5f, 3.2f}},
      {"torus.obj", {1.0f, 4.5f, 5.0f}},
      {nullptr, {1.5f, 1.2f, 2.5f}},
  };
  for (const Case &c : cases) {
    const char *what = c.fixture ? c.fixture : "cube";
    QMatrix4x4 projection, camera;
    projection.perspective(45.0f, float(w) / h, 0.5f, 20.0f);
    camera.lookAt(c.eye, QVector3D(0, 0, 0), QVector3D(0, 1, 0));
    std::vector<float> depth, ids;
    Silhouette want;
    std::unique_ptr<GPUModel> model;
    PrimitiveBuilderRenderPass builder;
    if (c.fixture) {
      QString error;
      model.reset(loadModelFromOBJFile(Fixture(c.fixture), error));
      ASSERT_TRUE(model) << what << ": " << error.toStdString();
      ModelRenderPass pass;
      ApplyDefaults(pass);
      pass.setInput(0, QVariant(QRect(0, 0, w, h)));
      pass.setInput(1, QVariant(projection));
      pass.setInput(2, QVariant(camera));
      pass.setInput(3, QVariant::fromValue(model.get()));
      glViewport(0, 0, w, h);
      glDepthFunc(GL_LESS);
      pass.start(nullptr);
      depth = ReadDepth(PublishedObject(pass, 3));
      ids = ReadFloats(PublishedObject(pass, 4));
      want = ExpectSilhouette(w, h, projection, camera, Fixture(c.fixture).toStdString());
    } else {
      builder.addCube(1.0f, QVector3D(0, 0, 0));
      builder.start(nullptr);
      DrawBuffers *cube = readDrawBuffers(builder.output(0));
      ASSERT_NE(cube, nullptr);
      GBufferRenderPass pass;
      ApplyDefaults(pass);
      pass.setInput(0, QVariant(QRect(0, 0, w, h)));
      pass.setInput(1, QVariant(projection));
      pass.setInput(2, QVariant(camera));
      pass.setInput(3, QVariant::fromValue<QObject *>(cube));
      glDepthFunc(GL_LESS);
      pass.start(nullptr);
      depth = ReadDepth(PublishedObject(pass, 2));
      ids = ReadFloats(PublishedObject(pass, 3));
      const std::vector<float> v = ReadBufferValues<float>(cube->VAO()->bo("va_Vertex")->getBO());
      const std::vector<uint32_t> idx = ReadBufferValues<uint32_t>(cube->indexBO()->getBO());
      std::ostringstream text;
      text.precision(9);
      for (uint32_t i : idx) text << v[3 * i] << ' ' << v[3 * i + 1] << ' ' << v[3 * i + 2] << ' ';
      want = ExpectSilhouette(w, h, projection, camera, text.str());
    }
    ASSERT_EQ(want.inside.size(), size_t(w * h)) << what;
    int both = 0, either = 0, compared = 0, sameTriangle = 0, named = 0;
    for (size_t p = 0; p < size_t(w * h); p++) {
      const bool drawn = ids[4 * p] > 0.0f, expected = want.inside[p] > 0;
      both += drawn && expected;
      either += drawn || expected;
      if (!drawn) {
        ASSERT_EQ(ids[4 * p], 0.0f) << what;
        continue;
      }
      ASSERT_EQ(ids[4 * p], std::floor(ids[4 * p])) << what;  // whole ids from 1.0
      if (want.depth[p] < 0) continue;
      compared++;
      ASSERT_NEAR(depth[p], want.depth[p], 1e-4) << what << " pixel " << p;
      if (!c.fixture) {
        named++;
        sameTriangle += double(ids[4 * p]) == want.nearest[p];
      }
    }
    EXPECT_GT(both, 1500) << what;
    EXPECT_GE(double(both) / either, 0.99) << what << ": silhouette IoU";
    EXPECT_GT(compared, both * 9 / 10) << what;
    if (!c.fixture) {
      EXPECT_GE(double(sameTriangle) / named, 0.99) << what << ": ids of the nearest triangle";
    }
  }
}
