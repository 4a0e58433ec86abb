// The G-buffer and deferred lighting passes on llvmpipe: the G-buffer of
// the primitive builder's quads against numpy's rasterisation of the two
// triangles of each (ids restart per drawable, depth 0.5, the interpolated
// texture coordinate), the camera-space and deferred unprojections and the
// Blinn-Phong term of the model-deferred pass against numpy's closed forms.
#include <cmath>
#include <sstream>

#include <QVariantList>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/gl/texture.h>
#include <pyx/renderpasses/deferred.h>
#include <pyx/renderpasses/primitivebuilder.h>
#include <pyx/renderpasses/renderpass.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Renders small scenes and synthetic images through the G-buffer and lighting passes and compares
// each pixel with a numpy script that gets the same numbers as text. Inputs go in as decimal text
// with enough digits to restore each float, and the scripts print their images in the texture's
// row order, from the bottom. Pixels on edges, where two rasterisers may differ, are masked out or
// allowed for by a ratio. The odd size 41 x 31 matters: pixel (20, 15) then has its centre exactly
// on the middle of the screen.
constexpr int kW = 41, kH = 31;

// Wraps the pointer as a plain QObject pointer, the encoding in which the G-buffer, deferred and
// model-deferred passes take drawables and textures here. The camera-space pass takes its depth
// through textureVariant instead, and the two are not interchangeable.
QVariant Object(QObject *object) { return QVariant::fromValue<QObject *>(object); }

// Nine significant digits are enough for a 32-bit float to survive the trip through text
// unchanged. The trailing space does no harm, because the scripts split on whitespace.
std::string Join(const std::vector<float> &values) {
  std::ostringstream s;
  s.precision(9);
  for (float v : values) s << v << ' ';
  return s.str();
}

// Reads "w h" and quads "size cx cy" (one drawable each); prints per pixel
// the id (primitive + 1 within its drawable, 0 outside), the depth (0.5
// inside, the clear depth 1 outside) and the texture coordinate, and a
// mask of pixels far enough from every edge to be decided.  Triangle 0 of
// a quad is (-,-), (-,+), (+,-): the half below the anti-diagonal.
const char kGBufferOracle[] = R"(
import sys, numpy as np
v = sys.stdin.read().split()
w, h = int(v[0]), int(v[1])
quads = np.array([float(t) for t in v[2:]]).reshape(-1, 3)
ys, xs = np.mgrid[0:h, 0:w]
X, Y = (xs + 0.5) / w * 2 - 1, (ys + 0.5) / h * 2 - 1
ids, depth = np.zeros((h, w)), np.ones((h, w))
tex = np.zeros((h, w, 2)); sure = np.ones((h, w), bool)
for size, cx, cy in quads:
    lx, ly = (X - cx) / size, (Y - cy) / size
    inside = (abs(lx) < 1) & (abs(ly) < 1)
    ids[inside] = np.where(lx + ly < 0, 1, 2)[inside]
    depth[inside] = 0.5
    tex[inside] = np.stack([(lx + 1) / 2, (ly + 1) / 2], -1)[inside]
    margin = 1.5 * 2 / min(w, h) / size
    sure &= (abs(abs(lx) - 1) > margin) | (abs(ly) > 1 + margin)
    sure &= (abs(abs(ly) - 1) > margin) | (abs(lx) > 1 + margin)
    sure &= ~inside | (abs(lx + ly) > margin)
for a in (ids, depth, tex[..., 0], tex[..., 1], sure):
    print(' '.join(repr(float(x)) for x in a.ravel()))
)";

}  // namespace

class DeferredTest : public PassTest {};

// Each quad gets a builder of its own and so becomes a drawable of its own, which is why both
// quads of the list case carry the ids 1 and 2 rather than 1 to 4. The quads lie at z = 0, which
// the default depth range maps to 0.5.
TEST_F(DeferredTest, GBufferOfQuadsMatchesNumpyRasterisation) {
  struct Case {
    const char *name;
    std::vector<std::array<float, 3>> quads;  // size, cx, cy
    bool asList;
    // A pass before (a blur, the camera-space pass) left depth writes off:
    // the pass clears and writes depth all the same, and puts the mask back.
    bool depthWritesOff;
  };
  const std::vector<Case> cases = {
      {"one drawable value", {{0.5f, 0.0f, 0.0f}}, false, false},
      {"a list of two drawables, ids restart", {{0.4f, -0.5f, 0.1f}, {0.3f, 0.5f, -0.2f}}, true, false},
      {"after a pass that left depth writes off", {{0.5f, 0.1f, 0.0f}}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The list of drawables holds bare pointers, so the builders that published them are kept
    // alive until the pass has drawn and been read.
    std::vector<std::unique_ptr<PrimitiveBuilderRenderPass>> builders;
    QVariantList drawables;
    std::ostringstream in;
    in << kW << ' ' << kH;
    for (const auto &q : c.quads) {
      builders.push_back(std::make_unique<PrimitiveBuilderRenderPass>());
      builders.back()->addQuad(q[0], QVector3D(q[1], q[2], 0.0f));
      builders.back()->start(nullptr);
      drawables << Object(readDrawBuffers(builders.back()->output(0)));
      in << ' ' << q[0] << ' ' << q[1] << ' ' << q[2];
    }
    GBufferRenderPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
    // Port 3 accepts a single drawable as well as a list, and the cases cover both forms.
    pass.setInput(3, c.asList ? QVariant(drawables) : drawables.front());
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    // glClear leaves the depth buffer alone while the depth mask is off, so the pass has to switch
    // the mask on itself. The query after the frame checks that it put back the state it found.
    glDepthMask(c.depthWritesOff ? GL_FALSE : GL_TRUE);
    pass.start(nullptr);
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_EQ(mask, c.depthWritesOff ? GL_FALSE : GL_TRUE);
    // Undoes the case's setting, so that it does not leak into later drawing in the same context.
    glDepthMask(GL_TRUE);
    ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 2);
    Texture *normal = PublishedObject(pass, 0), *texCoord = PublishedObject(pass, 1),
            *depth = PublishedObject(pass, 2), *id = PublishedObject(pass, 3);
    ASSERT_TRUE(normal && texCoord && depth && id);
    const std::vector<double> want = Numbers(RunPython(kGBufferOracle, in.str()));
    const size_t n = size_t(kW * kH);
    // The script prints five planes of n values one after another: ids at 0, depth at n, the
    // texture coordinate at 2 n and 3 n, and the mask at 4 n. The textures read back with four
    // floats per pixel, except the depth with one.
    ASSERT_EQ(want.size(), 5 * n);
    const std::vector<float> ids = ReadFloats(id), normals = ReadFloats(normal),
                             coords = ReadFloats(texCoord), depths = ReadDepth(depth);
    int decided = 0;
    for (size_t p = 0; p < n; p++) {
      // Pixels within about one and a half pixels of a quad's border or diagonal are skipped,
      // since rounding may put them on either side.
      if (want[4 * n + p] == 0.0) continue;
      decided++;
      ASSERT_EQ(ids[4 * p], float(want[p])) << "pixel " << p;
      ASSERT_NEAR(depths[p], want[n + p], 1e-6) << "pixel " << p;
      // Outside the quads only the id and the depth are defined by the oracle, so the remaining
      // checks apply to covered pixels.
      if (want[p] == 0.0) continue;
      EXPECT_NEAR(coords[4 * p], want[2 * n + p], 1e-5) << "pixel " << p;
      EXPECT_NEAR(coords[4 * p + 1], want[3 * n + p], 1e-5) << "pixel " << p;
      EXPECT_EQ(normals[4 * p + 2], -1.0f) << "pixel " << p;
    }
    // Guards against a mask that rejects nearly everything, which would let the loop pass without
    // comparing much: more than 635 of the 1271 pixels must count.
    EXPECT_GT(decided, int(n) / 2);
  }
}

namespace {

// Reads "w h", the view-projection (rows) and the triangles' vertices
// (9 floats each); prints per pixel the id of the nearest triangle (its
// number + 1, 0 for none) from a numpy z-buffer over barycentric
// coordinates at the pixel centres.
const char kZBufferOracle[] = R"(
import sys, numpy as np
v = [float(t) for t in sys.stdin.read().split()]
w, h = int(v[0]), int(v[1])
M = np.array(v[2:18]).reshape(4, 4)
tris = np.array(v[18:]).reshape(-1, 3, 3)
ys, xs = np.mgrid[0:h, 0:w] + 0.5
best, ids = np.full((h, w), np.inf), np.zeros((h, w))
for k, t in enumerate(tris):
    c = M @ np.vstack([t.T, np.ones(3)])
    n = c[:3] / c[3]
    sx, sy, sz = (n[0] + 1) * w / 2, (n[1] + 1) * h / 2, n[2]
    d = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0])
    if abs(d) < 1e-12: continue
    b1 = ((xs - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (ys - sy[0])) / d
    b2 = ((sx[1] - sx[0]) * (ys - sy[0]) - (xs - sx[0]) * (sy[1] - sy[0])) / d
    b0 = 1 - b1 - b2
    z = b0 * sz[0] + b1 * sz[1] + b2 * sz[2]
    hit = (b0 >= 0) & (b1 >= 0) & (b2 >= 0) & (z < best) & (abs(z) <= 1)
    best[hit], ids[hit] = z[hit], k + 1
print(' '.join(str(int(x)) for x in ids.ravel()))
)";

}  // namespace

// Checks occlusion, which the flat quads cannot: several faces of the cube overlap on screen and
// the nearest triangle must win. No edge mask is used here, so agreement is measured as a share of
// pixels instead of pixel by pixel.
TEST_F(DeferredTest, GBufferOfTheBuilderCubeMatchesANumpyZBuffer) {
  PrimitiveBuilderRenderPass builder;
  builder.addCube(1.0f, QVector3D(0, 0, 0));
  builder.start(nullptr);
  DrawBuffers *cube = readDrawBuffers(builder.output(0));
  ASSERT_NE(cube, nullptr);
  QMatrix4x4 projection, camera;
  projection.perspective(45.0f, float(kW) / kH, 0.5f, 10.0f);
  camera.lookAt(QVector3D(1.5f, 1.2f, 2.5f), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
  GBufferRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, QVariant(projection));
  pass.setInput(2, QVariant(camera));
  pass.setInput(3, Object(cube));
  glClearColor(0, 0, 0, 0);
  // Strictly less, like the z < best of the oracle, so that on equal depth both keep the triangle
  // drawn first.
  glDepthFunc(GL_LESS);
  pass.start(nullptr);
  // The triangles as drawn: the builder's vertices through its indices.
  const std::vector<float> p = ReadBufferValues<float>(cube->VAO()->bo("va_Vertex")->getBO());
  const std::vector<uint32_t> idx = ReadBufferValues<uint32_t>(cube->indexBO()->getBO());
  std::ostringstream in;
  in.precision(9);
  in << kW << ' ' << kH << ' ' << MatrixText(projection * camera);
  // Writes three vertices per triangle in index order, so the oracle's triangle number k + 1
  // follows the order of drawing and can be compared with the id in the texture.
  for (uint32_t i : idx) in << ' ' << p[3 * i] << ' ' << p[3 * i + 1] << ' ' << p[3 * i + 2];
  const std::vector<double> want = Numbers(RunPython(kZBufferOracle, in.str()));
  const std::vector<float> ids = ReadFloats(PublishedObject(pass, 3));
  ASSERT_EQ(want.size(), size_t(kW * kH));
  int both = 0, either = 0, same = 0;
  for (size_t q = 0; q < want.size(); q++) {
    const bool a = want[q] > 0, b = ids[4 * q] > 0;
    both += a && b;
    either += a || b;
    // Counts a pixel when both images are covered and name the same triangle; the id is the first
    // of the four floats read per pixel.
    same += a && b && want[q] == double(ids[4 * q]);
  }
  // Makes sure that neither ratio divides by zero or rests on a handful of pixels.
  ASSERT_GT(both, 100);
  EXPECT_GE(double(both) / either, 0.95);  // silhouette IoU at 41 x 31
  EXPECT_GE(double(same) / both, 0.95);    // the same triangle wins
}

// Runs one pass over three frames: the first creates the targets, the second has the same size and
// must keep them, the third has a new size.
TEST_F(DeferredTest, GBufferRemakesItsTargetsOnlyOnASizeChange) {
  GBufferRenderPass pass;
  ApplyDefaults(pass);
  const std::vector<std::pair<QRect, bool>> frames = {
      {QRect(0, 0, 64, 48), true}, {QRect(0, 0, 64, 48), false}, {QRect(0, 0, 80, 60), true}};
  std::vector<Texture *> last(4, nullptr);
  glClearColor(0, 0, 0, 0);
  for (const auto &[viewport, remade] : frames) {
    pass.setInput(0, QVariant(viewport));
    pass.start(nullptr);
    for (int o = 0; o < 4; o++) {
      Texture *t = PublishedObject(pass, o);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(TextureWidth(t), viewport.width());
      EXPECT_EQ(TextureHeight(t), viewport.height());
      // Pointers are compared just for the kept frame. A new texture may be given the address of a
      // freed one, so for a remade target the size is the evidence. The first frame counts as
      // remade, so the null entries in last are never compared.
      if (!remade) {
        EXPECT_EQ(t, last[size_t(o)]) << "output " << o;
      }
      last[size_t(o)] = t;
    }
    // Nothing drawn: ids are 0 everywhere (red; the other channels read
    // back as (0, 0, 1)).
    const std::vector<float> ids = ReadFloats(last[3]);
    for (size_t i = 0; i < ids.size(); i += 4) ASSERT_EQ(ids[i], 0.0f);
  }
}

// The list holds a number, a null object and one real quad. The first two must be passed over
// without ending the loop, or the quad behind them would be missing.
TEST_F(DeferredTest, GBufferSkipsElementsHoldingNoDrawable) {
  PrimitiveBuilderRenderPass builder;
  builder.addQuad(0.5f, QVector3D(0, 0, 0));
  builder.start(nullptr);
  GBufferRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(3, QVariant(QVariantList{QVariant(7), Object(nullptr),
                                         Object(readDrawBuffers(builder.output(0)))}));
  pass.start(nullptr);
  // The pixel tested is (18, 13), whose centre is at about (-0.098, -0.129) in clip space. The sum
  // is negative, so it lies below the anti-diagonal, in triangle 0, with id 1. The corner pixel
  // lies outside the quad, which spans -0.5 to 0.5.
  const std::vector<float> ids = ReadFloats(PublishedObject(pass, 3));
  // The centre lies on the quad's diagonal; one pixel left and down is
  // triangle 0.
  EXPECT_EQ(ids[4 * size_t((kH / 2 - 2) * kW + kW / 2 - 2)], 1.0f);
  EXPECT_EQ(ids[0], 0.0f);
}

namespace {

// A smooth field of RGBA floats.
std::vector<float> Field(double a, double b, double offset) {
  // Values stay within 0.5 of the offset, so offset 0 gives signed normals and 0.5 gives colours
  // in 0 to 1. The shift of 1.3 per channel keeps the channels different, so that a swapped
  // channel shows.
  std::vector<float> v;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++)
      for (int k = 0; k < 4; k++)
        v.push_back(float(offset + 0.5 * std::sin(a * x + b * y + k * 1.3)));
  return v;
}

// A slanted plane from 0.2 to about 0.78, clear of the near and far ends. It rises twice as fast
// per row as per column, so exchanged axes would show.
std::vector<float> Depths() {
  std::vector<float> d;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) d.push_back(float(0.2 + 0.6 * (x + 2 * y) / (kW + 2 * kH)));
  return d;
}

QMatrix4x4 Perspective() {
  QMatrix4x4 p;
  p.perspective(50.0f, float(kW) / kH, 0.5f, 20.0f);
  return p;
}

QMatrix4x4 Camera() {
  QMatrix4x4 c;
  c.lookAt(QVector3D(1.0f, 2.0f, 5.0f), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
  return c;
}

// Reads "w h", the mode, the matrices (rows) and the images; prints the
// expected RGBA per pixel, rows from the bottom.
const char kShadingOracle[] = R"(
import sys, numpy as np
v = sys.stdin.read().split()
w, h, mode = int(v[0]), int(v[1]), v[2]
f = np.array([float(t) for t in v[3:]])
P, C = f[:16].reshape(4, 4), f[16:32].reshape(4, 4)
rest = f[32:]
n = w * h
ys, xs = np.mgrid[0:h, 0:w]
u, vv = ((xs + 0.5) / w).ravel(), ((ys + 0.5) / h).ravel()
if mode == 'camera':
    d = rest[:n]
    q = np.stack([2 * u - 1, 2 * vv - 1, 2 * d - 1, np.ones(n)])
    p = np.linalg.inv(P) @ q
    out = (p / p[3]).T
elif mode == 'deferred':
    nrm, d = rest[:4 * n].reshape(n, 4), rest[4 * n:5 * n]
    q = np.stack([2 * u - 1, 2 * vv - 1, d, np.ones(n)])
    p = np.linalg.inv(P).T @ q
    p = p / p[3]
    lp = C @ np.array([100, 100, 100, 1.0])
    e = C @ p
    ne = np.linalg.inv(C).T @ nrm.T
    l = lp[:3, None] - e[:3]
    val = (l / np.linalg.norm(l, axis=0) * ne[:3]).sum(0)
    out = np.stack([val, val, val, np.ones(n)], -1)
else:
    kd, ks, nrm = (rest[i * 4 * n:(i + 1) * 4 * n].reshape(n, 4) for i in range(3))
    L = np.ones(3) / np.sqrt(3)
    H = L + np.array([0, 0, 1.0]); H /= np.linalg.norm(H)
    N = nrm[:, :3]
    c = (np.maximum(0, N @ L)[:, None] * kd[:, :3] +
         (np.maximum(0, N @ H)[:, None] ** ks[:, 3:4]) * ks[:, :3])
    out = np.concatenate([c, kd[:, 3:4]], 1)
print(' '.join(repr(float(x)) for x in out.ravel()))
)";

// The script expects the size, the mode, both matrices and then the images in a fixed order: the
// depth for camera; normals and depth for deferred; diffuse, specular and normals for model. Both
// matrices must be passed even where a mode ignores them, because the images are found 32 numbers
// further on.
std::vector<double> Shading(const char *mode, const QMatrix4x4 &p, const QMatrix4x4 &c,
                            const std::vector<std::vector<float>> &images) {
  std::string in = std::to_string(kW) + " " + std::to_string(kH) + " " + mode + " " +
                   MatrixText(p) + " " + MatrixText(c);
  for (const auto &image : images) in += " " + Join(image);
  return Numbers(RunPython(kShadingOracle, in));
}

// The largest difference of bytes against the expected values clamped to
// 0..1.
int MaxLSB(const std::vector<uint8_t> &got, const std::vector<double> &want) {
  int worst = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const double e = std::min(1.0, std::max(0.0, want[i])) * 255.0;
    // Half a step is allowed for rounding to a byte. An expected 0.5 is 127.5, so 127 and 128 both
    // count as 0 and 129 counts as 1. The loop runs over want, so got must be at least as long.
    worst = std::max(worst, int(std::ceil(std::abs(double(got[i]) - e) - 0.5)));
  }
  return worst;
}

}  // namespace

// The identity case checks the mapping from 0..1 to -1..1 alone; the perspective case adds the
// inverse projection and the divide by w, and gets a wider tolerance. With near 0.5 and far 20,
// the depths 0.2 to 0.78 unproject to distances of about 0.62 to 2.1.
TEST_F(DeferredTest, CameraSpacePositionsUnprojectTheDepth) {
  struct Case {
    const char *name;
    QMatrix4x4 projection;
    double tolerance;
  };
  const std::vector<Case> cases = {{"identity", QMatrix4x4(), 1e-3},
                                   {"perspective", Perspective(), 3e-3}};
  const std::vector<float> depths = Depths();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto depth = FloatTexture(kW, kH, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, depths);
    CameraSpaceZBufferRenderPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
    pass.setInput(1, textureVariant(depth.get()));
    pass.setInput(2, QVariant(c.projection));
    const std::vector<float> got = StartAndReadFloats(pass);
    ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 2);
    const std::vector<double> want = Shading("camera", c.projection, QMatrix4x4(), {depths});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      if (i % 4 == 3) continue;  // three channels: alpha reads 1 whatever was written
      // The tolerance is absolute up to magnitude 1 and relative above it.
      ASSERT_NEAR(got[i], want[i], c.tolerance * std::max(1.0, std::abs(want[i]))) << i;
    }
  }
  // Identity projection, depth 0.5 at the centre of the screen: the origin.
  auto half = FloatTexture(kW, kH, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT,
                           std::vector<float>(size_t(kW * kH), 0.5f));
  CameraSpaceZBufferRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, textureVariant(half.get()));
  const std::vector<float> got = StartAndReadFloats(pass);
  // This is pixel (20, 15), where (20 + 0.5) / 41 is exactly one half, so the unprojected x and y
  // can be compared with 0 without a tolerance.
  const size_t centre = 4 * size_t((kH / 2) * kW + kW / 2);
  EXPECT_EQ(got[centre], 0.0f);
  EXPECT_EQ(got[centre + 1], 0.0f);
  EXPECT_EQ(got[centre + 2], 0.0f);
  EXPECT_EQ(got[centre + 3], 1.0f);
}

TEST_F(DeferredTest, CameraSpaceWithoutADepthTexturePublishesAClearedTarget) {
  // Taken before any pass runs; the passes die at the end of each turn of the loop, so the count
  // at the end shows whether a target stayed in use.
  const PoolCounts before = CountPool();
  auto depth = FloatTexture(kW, kH, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT,
                            std::vector<float>(size_t(kW * kH), 0.25f));
  for (const QVariant &value : {QVariant(), Object(depth.get())}) {
    CameraSpaceZBufferRenderPass pass;
    ApplyDefaults(pass);
    pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
    pass.setInput(1, value);  // the QObject encoding is not read here
    // A colour unlike black makes two errors visible: clearing the target with the caller's
    // colour, and failing to restore that colour afterwards. The green value 0.6 stands for the
    // whole colour in the second check.
    glClearColor(0.3f, 0.6f, 0.9f, 1.0f);
    const std::vector<float> got = StartAndReadFloats(pass);
    ASSERT_EQ(got.size(), size_t(4 * kW * kH));
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], i % 4 == 3 ? 1.0f : 0.0f) << i;
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_FLOAT_EQ(clear[1], 0.6f);
  }
  glClearColor(0, 0, 0, 0);
  EXPECT_EQ(CountPool().active, before.active);
}

// Normals come in on port 3 and depth on port 5. The expected grey is the dot product of the
// normal with the unit direction to a light at (100, 100, 100), both taken through the camera
// matrix. Negative values are expected as 0, and one byte step of error is allowed.
TEST_F(DeferredTest, DeferredPassShadesTheUnprojectedDepthAsNumpyDoes) {
  const std::vector<float> normals = Field(0.21, 0.17, 0.0), depths = Depths();
  auto normal = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, normals);
  auto depth = FloatTexture(kW, kH, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, depths);
  const QMatrix4x4 projection = Perspective(), camera = Camera();
  DeferredRenderPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(1, QVariant(projection));
  pass.setInput(2, QVariant(camera));
  pass.setInput(3, Object(normal.get()));
  pass.setInput(5, Object(depth.get()));
  glViewport(0, 0, kW, kH);
  pass.start(nullptr);
  ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 2);
  Texture *frame = PublishedObject(pass, 0);
  ASSERT_NE(frame, nullptr);
  const std::vector<double> want = Shading("deferred", projection, camera, {normals, depths});
  EXPECT_LE(MaxLSB(ReadRGBA8(frame), want), 1);
}

// The oracle uses a light along (1, 1, 1) and a viewer along +z: diffuse colour times N.L plus
// specular colour times N.H raised to the specular alpha, with both dot products cut off at 0. The
// output alpha is the diffuse texture's.
TEST_F(DeferredTest, ModelDeferredPassIsTheBlinnPhongTerm) {
  std::vector<float> kd = Field(0.3, 0.1, 0.5), ks = Field(0.05, 0.4, 0.3),
                     normals = Field(0.2, 0.25, 0.0);
  // The fourth specular channel is the exponent, spread from 1 to about 40.6. Keeping it at 1 or
  // more avoids raising 0 to the power 0 where the surface faces away.
  for (size_t p = 0; p < ks.size(); p += 4) ks[p + 3] = float(1.0 + 40.0 * (p % 97) / 97.0);
  for (size_t p = 0; p < kd.size(); p += 4) kd[p + 3] = std::min(1.0f, std::max(0.0f, kd[p + 3]));
  auto kdTexture = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, kd);
  auto ksTexture = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, ks);
  auto normalTexture = FloatTexture(kW, kH, GL_RGBA32F, GL_RGBA, normals);
  ModelDeferredPass pass;
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  pass.setInput(3, Object(kdTexture.get()));
  pass.setInput(4, Object(ksTexture.get()));
  pass.setInput(5, Object(normalTexture.get()));
  glViewport(0, 0, kW, kH);
  pass.start(nullptr);
  ASSERT_EQ(ExpectStagesValidate({pass.shaderProgram()}), 2);
  // The model mode uses no matrices; the identities just fill their place in the script's input.
  const std::vector<double> want = Shading("model", QMatrix4x4(), QMatrix4x4(), {kd, ks, normals});
  EXPECT_LE(MaxLSB(ReadRGBA8(PublishedObject(pass, 0)), want), 1);

  // Inputs under the texture meta-type read as missing: transparent black.
  pass.setInput(3, textureVariant(kdTexture.get()));
  // The other two ports are emptied as well, since the textures from the frame before would
  // otherwise still be set.
  pass.setInput(4, QVariant());
  pass.setInput(5, QVariant());
  pass.start(nullptr);
  for (uint8_t b : ReadRGBA8(PublishedObject(pass, 0))) ASSERT_EQ(b, 0);
}
