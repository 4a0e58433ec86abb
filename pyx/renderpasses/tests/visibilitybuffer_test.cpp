// The visibility-buffer passes on llvmpipe, in the mode of the program's
// context: ctest runs this program twice, on the driver's extensions (GL4
// mode) and with "PYX_NO_GL_EXTENSIONS" set (non-GL4 mode).  An OBJ scene
// of three materials at three depths, seen through an orthographic camera:
// the per-pixel lists, read back as integers, against numpy's coverage of
// the pixel centres; the sorted lists against numpy's depth order; the
// deferred pass's output against numpy's evaluation of the compositing
// steps over the lists read back (barycentric normals from numpy's own
// projection of the triangles).
#include <algorithm>
#include <cstring>
#include <sstream>

#include <QSet>

#include <pyx/gl/bindable.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/renderpasses/visibilitybuffer.h>

#include "gltest.h"
#include "passtest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kW = 64, kH = 48;
constexpr uint32_t kNodeCapacity = 4096u * 4096u;

struct Material {
  const char *name;
  float kd[3], ks[3], ns, d;
};

// Front to back: C (d 0.6), A (d 0.5), then the opaque quad B behind.
const Material kMaterials[] = {
    {"m0", {0.20f, 0.15f, 0.10f}, {0.10f, 0.12f, 0.08f}, 8.0f, 0.5f},
    {"m1", {0.10f, 0.20f, 0.25f}, {0.05f, 0.10f, 0.10f}, 16.0f, 1.0f},
    {"m2", {0.25f, 0.10f, 0.20f}, {0.12f, 0.06f, 0.10f}, 4.0f, 0.6f},
};

// A triangle of a material (its draw id); every triangle's corners carry
// the three distinct normals kN.
struct Triangle {
  int material;
  float p[3][3];
};

const float kN[3][3] = {{0.2f, -0.1f, 1.0f}, {-0.15f, 0.2f, 0.9f}, {0.05f, 0.1f, 1.1f}};

const Triangle kScene[] = {
    {0, {{-1.2f, -0.9f, 0.0f}, {0.9f, -0.6f, 0.0f}, {-0.3f, 1.0f, 0.0f}}},
    {1, {{-1.6f, -1.2f, -0.5f}, {1.6f, -1.2f, -0.5f}, {1.6f, 1.2f, -0.5f}}},
    {1, {{-1.6f, -1.2f, -0.5f}, {1.6f, 1.2f, -0.5f}, {-1.6f, 1.2f, -0.5f}}},
    {2, {{-0.6f, -1.0f, 0.5f}, {1.3f, 0.2f, 0.5f}, {-0.9f, 0.8f, 0.5f}}},
};

QMatrix4x4 Projection() {
  QMatrix4x4 p;
  p.ortho(-2.0f, 2.0f, -1.5f, 1.5f, 1.0f, 10.0f);
  return p;
}

QMatrix4x4 Camera() {
  QMatrix4x4 c;
  c.translate(0.0f, 0.0f, -4.0f);
  return c;
}

// The scene as OBJ and MTL texts: one group per material, in draw order.
struct Scene : ObjModel {
  Scene() : ObjModel(Mtl(), Obj()) {}
  static QByteArray Mtl() {
    std::ostringstream s;
    for (const Material &m : kMaterials) {
      s << "newmtl " << m.name << "\nKd " << m.kd[0] << ' ' << m.kd[1] << ' ' << m.kd[2] << "\nKs "
        << m.ks[0] << ' ' << m.ks[1] << ' ' << m.ks[2] << "\nNs " << m.ns << "\nd " << m.d
        << "\nmap_Kd white.png\nmap_Ks white.png\n";
    }
    return QByteArray::fromStdString(s.str());
  }
  static QByteArray Obj() {
    std::ostringstream s;
    int k = 1;
    for (int m = 0; m < 3; m++) {
      s << "usemtl " << kMaterials[m].name << "\n";
      for (const Triangle &t : kScene) {
        if (t.material != m) continue;
        for (int v = 0; v < 3; v++) {
          s << "v " << t.p[v][0] << ' ' << t.p[v][1] << ' ' << t.p[v][2] << "\n";
          s << "vn " << kN[v][0] << ' ' << kN[v][1] << ' ' << kN[v][2] << "\n";
        }
        s << "f " << k << "//" << k << ' ' << k + 1 << "//" << k + 1 << ' ' << k + 2 << "//" << k + 2
          << "\n";
        k += 3;
      }
    }
    return QByteArray::fromStdString(s.str());
  }
};

// The draw id of each material: the model's order of its draw commands.
std::vector<int> DrawsOfMaterials(GPUModel *model) {
  std::vector<int> draws;
  for (const Material &m : kMaterials) {
    const QList<GPUModel::InstanceRef> refs = model->materialInstances(QString::fromLatin1(m.name));
    draws.push_back(refs.isEmpty() ? -1 : refs[0].instance);
  }
  return draws;
}

// The header every oracle reads: "w h", P and C (rows), the materials
// (Kd Ks Ns d) in draw order, then per triangle, in draw order, its draw
// id, its primitive id within the draw, positions and normals.
std::string SceneText(int w, int h, const std::vector<int> &drawOf) {
  std::ostringstream s;
  s.precision(9);
  s << w << ' ' << h << ' ' << MatrixText(Projection()) << ' ' << MatrixText(Camera());
  for (int draw = 0; draw < 3; draw++) {
    for (int k = 0; k < 3; k++) {
      if (drawOf[size_t(k)] != draw) continue;
      const Material &m = kMaterials[k];
      s << ' ' << m.kd[0] << ' ' << m.kd[1] << ' ' << m.kd[2] << ' ' << m.ks[0] << ' ' << m.ks[1]
        << ' ' << m.ks[2] << ' ' << m.ns << ' ' << m.d;
    }
  }
  s << ' ' << (sizeof kScene / sizeof kScene[0]);
  for (int draw = 0; draw < 3; draw++) {
    int prim = 0;
    for (const Triangle &t : kScene) {
      if (drawOf[size_t(t.material)] != draw) continue;
      s << ' ' << draw << ' ' << prim++;
      for (const auto &p : t.p) s << ' ' << p[0] << ' ' << p[1] << ' ' << p[2];
      for (const auto &n : kN) s << ' ' << n[0] << ' ' << n[1] << ' ' << n[2];
    }
  }
  return s.str();
}

const char kReadScene[] = R"(
import sys, numpy as np
v = [float(t) for t in sys.stdin.read().split()]
w, h = int(v[0]), int(v[1])
P, C = np.array(v[2:18]).reshape(4, 4), np.array(v[18:34]).reshape(4, 4)
mats = [np.array(v[34 + 8 * i:42 + 8 * i]) for i in range(3)]
T = int(v[58]); o = 59
tris = []
for i in range(T):
    draw, prim = int(v[o]), int(v[o + 1])
    pos = np.array(v[o + 2:o + 11]).reshape(3, 3); nor = np.array(v[o + 11:o + 20]).reshape(3, 3)
    tris.append((draw, prim, pos, nor)); o += 20
rest = v[o:]
def window(p):
    c = P @ C @ np.append(p, 1.0)
    n = c[:3] / c[3]
    return np.array([(n[0] + 1) * w / 2, (n[1] + 1) * h / 2, (n[2] + 1) / 2])
def bary(t, x, y):
    a, b, c = (window(p) for p in t[2])
    m = np.array([[b[0] - a[0], c[0] - a[0]], [b[1] - a[1], c[1] - a[1]]])
    s, u = np.linalg.solve(m, [x - a[0], y - a[1]])
    return np.array([1 - s - u, s, u]), a[2]
def margin(t, x, y):
    # Signed distance (pixels) of the point inside the triangle's edges.
    q = [window(p)[:2] for p in t[2]]
    area = np.cross(q[1] - q[0], q[2] - q[0])
    d = []
    for i in range(3):
        e = q[(i + 1) % 3] - q[i]
        d.append(np.sign(area) * np.cross(e, np.array([x, y]) - q[i]) / np.linalg.norm(e))
    return min(d)
)";

// Per pixel (rows from the bottom) one line: -1 when a pixel centre lies
// within 0.05 pixels of an edge, else the count of covering triangles and,
// nearest first, their draw id, primitive id and window depth.
const char kListsOracle[] = R"(
for y in range(h):
    for x in range(w):
        cx, cy = x + 0.5, y + 0.5
        ms = [margin(t, cx, cy) for t in tris]
        if any(abs(m) < 0.05 for m in ms):
            print(-1); continue
        cov = sorted((bary(t, cx, cy)[1], t[0], t[1]) for t, m in zip(tris, ms) if m > 0)
        print(len(cov), ' '.join('%d %d %.9g' % (d, p, z) for z, d, p in cov))
)";

// After the header: head pointers (w h), W, the node rows read (first row,
// count) and their nodes.  Walks every list as the deferred stage does and
// prints the expected RGBA8 bytes (the cleared 0 where a pixel has none).
const char kCompositeOracle[] = R"(
heads = np.array(rest[:w * h], dtype=np.int64); W = int(rest[w * h])
first, rows = int(rest[w * h + 1]), int(rest[w * h + 2])
nodes = np.array(rest[w * h + 3:], dtype=np.int64).reshape(-1, 4)
L = np.ones(3) / np.sqrt(3); H = L + np.array([0, 0, 1.0]); H /= np.linalg.norm(H)
M = np.linalg.inv(C).T
out = []
for y in range(h):
    for x in range(w):
        ptr = heads[y * w + x]
        if ptr == 0:
            out += [0, 0, 0, 0]; continue
        rgb, alpha = np.zeros(3), 1.0
        while ptr != 0:
            k = ptr - 1
            node = nodes[(k // W - first) * W + k % W]
            ptr = node[0]
            # The draw's command gives the triangle, the draw's material
            # the colour (in non-GL4 mode every node names draw 0).
            first_of = [sum(1 for u in tris if u[0] < d) for d in range(3)]
            t = tris[first_of[node[3]] + node[1] - 1]
            b, _ = bary(t, x + 0.5, y + 0.5)
            n = b @ t[3]
            N = (M @ np.append(n, 1.0))[:3]
            m = mats[node[3]]
            c = max(0, N @ L) * m[0:3] + max(0, N @ H) ** m[6] * m[3:6]
            a = m[7]
            rgb = rgb + (c - rgb) * a
            alpha = min(max(a + (1 - a) * alpha, 0), 1)
            rgb = alpha * a * c + rgb
            alpha = (1 - a) * alpha
            if a >= 1: break
        out += [int(round(min(max(q, 0), 1) * 255)) for q in list(rgb) + [alpha]]
print(' '.join(str(q) for q in out))
)";

std::vector<uint32_t> ReadHeads(Texture *texture) {
  std::vector<uint32_t> values(size_t(TextureWidth(texture)) * size_t(TextureHeight(texture)));
  AutoBinder bound(texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, values.data());
  return values;
}

// Rows [first, first + rows) of the node texture, four integers a node.
std::vector<uint32_t> ReadNodeRows(Texture *texture, int first, int rows) {
  const int width = TextureWidth(texture);
  std::vector<uint32_t> values(size_t(width) * size_t(rows) * 4);
  FramebufferObject framebuffer;
  AutoBinder bound(&framebuffer);
  framebuffer.attach(texture, GL_COLOR_ATTACHMENT0, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, first, width, rows, GL_RGBA_INTEGER, GL_UNSIGNED_INT, values.data());
  framebuffer.detach(GL_COLOR_ATTACHMENT0);
  return values;
}

struct Node {
  uint32_t draw, primitive;
  float depth;
};

// The lists of a frame: head pointers, the width W and the node rows from
// 0 up to the highest node any head names.
struct Lists {
  int w = 0, h = 0, width = 0, rows = 0;
  std::vector<uint32_t> heads, nodes;
  Lists(RenderPass &pass, int w_, int h_) : w(w_), h(h_) {
    heads = ReadHeads(PublishedObject(pass, 0));
    width = pass.output(2).toInt();
    uint32_t top = 0;
    for (uint32_t p : heads) top = std::max(top, p);
    rows = top ? int((top - 1) / uint32_t(width)) + 1 : 1;
    nodes = ReadNodeRows(PublishedObject(pass, 1), 0, rows);
  }
  std::vector<Node> at(int x, int y) const {
    std::vector<Node> list;
    for (uint32_t p = heads[size_t(y * w + x)]; p != 0 && list.size() < 64;) {
      const uint32_t *n = &nodes[size_t(p - 1) * 4];
      float depth;
      memcpy(&depth, &n[2], 4);
      list.push_back({n[3], n[1], depth});
      p = n[0];
    }
    return list;
  }
};

void PrepareGeometry(RenderPass &pass, GPUModel *model, int w, int h) {
  ApplyDefaults(pass);
  pass.setInput(0, QVariant(QRect(0, 0, w, h)));
  pass.setInput(1, QVariant(Projection()));
  pass.setInput(2, QVariant(Camera()));
  pass.setInput(3, QVariant::fromValue(model));
  glViewport(0, 0, w, h);
}

void Sort(VisibilitySortRenderPass &sort, VisibilityBufferRenderPass &geometry, int w, int h) {
  ApplyDefaults(sort);
  sort.setInput(0, QVariant(QRect(0, 0, w, h)));
  for (int k = 0; k < 3; k++) sort.setInput(1 + k, geometry.output(k));
  sort.start(nullptr);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

class VisibilityBufferTest : public PassTest {};

TEST_F(VisibilityBufferTest, ListsHoldTheFragmentsOfEachPixelAndSortNearestFirst) {
  Scene scene;
  ASSERT_TRUE(scene.model);
  const std::vector<int> drawOf = DrawsOfMaterials(scene.model.get());
  ASSERT_EQ(QSet<int>(drawOf.begin(), drawOf.end()), QSet<int>({0, 1, 2}));
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, scene.model.get(), kW, kH);
  geometry.start(nullptr);
  const bool gl4 = geometry.isGL4Mode();
  EXPECT_EQ(geometry.output(2).toInt(), gl4 ? 4096 : kW);
  EXPECT_FALSE(geometry.output(3).isValid());
  const std::vector<std::string> want =
      Lines(RunPython((std::string(kReadScene) + kListsOracle).c_str(), SceneText(kW, kH, DrawsOfMaterials(scene.model.get()))));
  ASSERT_EQ(want.size(), size_t(kW * kH));

  // The probe pixel holds all three depths; unsorted, its GL4 list runs in
  // reverse drawing order (C, the quad B, A).
  const int probe = 24 * kW + 32;
  ASSERT_EQ(Numbers(want[size_t(probe)])[0], 3.0);
  const Lists unsorted(geometry, kW, kH);
  if (gl4) {
    const std::vector<Node> list = unsorted.at(32, 24);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].draw, 2u);
    EXPECT_EQ(list[1].draw, 1u);
    EXPECT_EQ(list[2].draw, 0u);
  }

  VisibilitySortRenderPass sort;
  Sort(sort, geometry, kW, kH);
  for (int k = 0; k < 3; k++) EXPECT_EQ(sort.output(k), geometry.output(k)) << k;
  EXPECT_EQ(sort.outputName(2), QString::fromLatin1(Ports::kIntNodeBufferWidth));
  const Lists sorted(sort, kW, kH);
  int decided = 0, layered = 0;
  for (int y = 0; y < kH; y++) {
    for (int x = 0; x < kW; x++) {
      const size_t p = size_t(y * kW + x);
      const std::vector<double> v = Numbers(want[p]);
      if (v[0] < 0) continue;
      decided++;
      const size_t count = size_t(v[0]);
      const std::vector<Node> list = sorted.at(x, y);
      if (!gl4) {
        // The nearest fragment, in the pixel's own texel, under draw 0.
        ASSERT_EQ(sorted.heads[p], count ? uint32_t(x + y * kW + 1) : 0u) << x << "," << y;
        if (!count) continue;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].draw, 0u);
        EXPECT_EQ(list[0].primitive, uint32_t(v[2]) + 1);
        EXPECT_NEAR(list[0].depth, v[3], 1e-6);
        continue;
      }
      ASSERT_EQ(list.size(), count) << x << "," << y;
      layered += count > 1;
      for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(list[i].draw, uint32_t(v[1 + 3 * i])) << x << "," << y << " " << want[p] << " i " << i << " depth " << list[i].depth << " prim " << list[i].primitive;
        EXPECT_EQ(list[i].primitive, uint32_t(v[2 + 3 * i]) + 1);
        EXPECT_NEAR(list[i].depth, v[3 + 3 * i], 1e-6);
      }
    }
  }
  EXPECT_GT(decided, kW * kH * 9 / 10);
  if (gl4) {
    EXPECT_GT(layered, 300);
  }
}

TEST_F(VisibilityBufferTest, DeferredPassCompositesTheListsAsNumpyDoes) {
  Scene scene;
  ASSERT_TRUE(scene.model);
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, scene.model.get(), kW, kH);
  geometry.start(nullptr);
  VisibilitySortRenderPass sort;
  Sort(sort, geometry, kW, kH);
  VisibilityDeferredRenderPass deferred;
  ApplyDefaults(deferred);
  deferred.setInput(0, QVariant(QRect(0, 0, kW, kH)));
  deferred.setInput(1, QVariant(Projection()));
  deferred.setInput(2, QVariant(Camera()));
  for (int k = 0; k < 3; k++) deferred.setInput(3 + k, sort.output(k));
  deferred.setInput(6, QVariant::fromValue(scene.model.get()));
  glClearColor(0, 0, 0, 0);
  deferred.start(nullptr);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));

  std::vector<ShaderProgram *> programs = {geometry.shaderProgram(), deferred.shaderProgram()};
  if (sort.shaderProgram()) programs.push_back(sort.shaderProgram());
  EXPECT_EQ(ExpectStagesValidate(programs), geometry.isGL4Mode() ? 12 : 10);

  const Lists lists(sort, kW, kH);
  std::ostringstream in;
  in << SceneText(kW, kH, DrawsOfMaterials(scene.model.get()));
  for (uint32_t p : lists.heads) in << ' ' << p;
  in << ' ' << lists.width << " 0 " << lists.rows;
  for (uint32_t n : lists.nodes) in << ' ' << n;
  const std::vector<double> want =
      Numbers(RunPython((std::string(kReadScene) + kCompositeOracle).c_str(), in.str()));
  const std::vector<uint8_t> frame = ReadRGBA8(PublishedObject(deferred, 0));
  ASSERT_EQ(want.size(), frame.size());
  for (size_t i = 0; i < frame.size(); i++) ASSERT_NEAR(frame[i], want[i], 2.0) << i / 4 << ":" << i % 4;

  // Where only the opaque quad lies, the one fragment gives (2c, 0) (in
  // non-GL4 mode when the quad's material is that of draw 0).
  const size_t corner = size_t(6 * kW + 8) * 4;
  const std::vector<Node> alone = lists.at(8, 6);
  ASSERT_EQ(alone.size(), 1u);
  if (int(alone[0].draw) == DrawsOfMaterials(scene.model.get())[1]) {
    EXPECT_EQ(frame[corner + 3], 0);
    for (int k = 0; k < 3; k++) EXPECT_GT(frame[corner + size_t(k)], 20);
  }
}

TEST_F(VisibilityBufferTest, DeferredPassWithoutListsOrGeometryOnlyClears) {
  Scene scene;
  ASSERT_TRUE(scene.model);
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, scene.model.get(), kW, kH);
  geometry.start(nullptr);
  GPUModel empty;
  struct Case {
    const char *what;
    bool head, nodes, model;
    GPUModel *use;
  } cases[] = {
      {"no head pointers", false, true, true, scene.model.get()},
      {"no node buffer", true, false, true, scene.model.get()},
      {"no model", true, true, false, nullptr},
      {"a model without drawables", true, true, true, &empty},
  };
  for (const Case &c : cases) {
    VisibilityDeferredRenderPass deferred;
    ApplyDefaults(deferred);
    deferred.setInput(0, QVariant(QRect(0, 0, kW, kH)));
    if (c.head) deferred.setInput(3, geometry.output(0));
    if (c.nodes) deferred.setInput(4, geometry.output(1));
    deferred.setInput(5, geometry.output(2));
    if (c.model) deferred.setInput(6, QVariant::fromValue(c.use));
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    deferred.start(nullptr);
    glClearColor(0, 0, 0, 0);
    const std::vector<uint8_t> frame = ReadRGBA8(PublishedObject(deferred, 0));
    ASSERT_EQ(frame.size(), size_t(kW * kH * 4)) << c.what;
    const uint8_t cleared[4] = {51, 102, 153, 204};
    int differ = 0;
    for (size_t i = 0; i < frame.size(); i++) differ += std::abs(frame[i] - cleared[i % 4]) > 1;
    EXPECT_EQ(differ, 0) << c.what;
  }
}

// Non-GL4 mode at 640 x 480: pixel (3, 2) is node 1283 in its own texel.
// GL4 mode: a larger second frame keeps the node buffer and remakes only
// the head pointers.
TEST_F(VisibilityBufferTest, HeadPointersFollowTheViewportAndTheNodeBufferStays) {
  ObjModel cover("newmtl m\nd 1\n", "v -3 -3 0\nv 5 -3 0\nv -3 5 0\nf 1 2 3\n");
  ASSERT_TRUE(cover.model);
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, cover.model.get(), kW, kH);
  geometry.start(nullptr);
  Texture *nodes = PublishedObject(geometry, 1);
  ASSERT_NE(nodes, nullptr);
  const unsigned nodeName = nodes->textureID();
  PrepareGeometry(geometry, cover.model.get(), 640, 480);
  geometry.start(nullptr);
  Texture *head = PublishedObject(geometry, 0);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(TextureWidth(head), 640);
  EXPECT_EQ(TextureHeight(head), 480);
  const Lists lists(geometry, 640, 480);
  const std::vector<Node> list = lists.at(3, 2);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].primitive, 1u);
  EXPECT_FLOAT_EQ(list[0].depth, 3.0f / 9.0f);
  if (geometry.isGL4Mode()) {
    EXPECT_EQ(PublishedObject(geometry, 1), nodes);
    EXPECT_EQ(nodes->textureID(), nodeName);
    EXPECT_EQ(TextureWidth(nodes), 4096);
    EXPECT_EQ(TextureHeight(nodes), 4096);
    EXPECT_EQ(lists.width, 4096);
  } else {
    EXPECT_EQ(lists.heads[2 * 640 + 3], 1284u);
    EXPECT_EQ(lists.width, 640);
    const std::vector<uint32_t> own = ReadNodeRows(PublishedObject(geometry, 1), 2, 1);
    EXPECT_EQ(own[3 * 4 + 1], 1u);  // green of texel (3, 2)
    EXPECT_EQ(TextureWidth(PublishedObject(geometry, 1)), 640);
  }
  glViewport(0, 0, kW, kH);
}

// GL4 mode: with the node buffer all but full, only the fragments that
// still fit are linked; every head pointer names a stored node.
GLvoid APIENTRY NearlyFullCounter(GLenum target, GLintptr offset, GLsizeiptr size, const void *data) {
  const GLuint start = kNodeCapacity - 2;
  PointerSwap<&glBufferSubData>::original()(
      target, offset, size, target == GL_ATOMIC_COUNTER_BUFFER && size == 4 ? &start : data);
}

TEST_F(VisibilityBufferTest, FragmentsPastTheNodeBufferAreNotLinked) {
  Scene scene;
  ASSERT_TRUE(scene.model);
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, scene.model.get(), kW, kH);
  {
    PointerSwap<&glBufferSubData> swap(&NearlyFullCounter);
    geometry.start(nullptr);
  }
  if (!geometry.isGL4Mode()) GTEST_SKIP() << "non-GL4 mode keeps one node per pixel";
  const std::vector<uint32_t> heads = ReadHeads(PublishedObject(geometry, 0));
  const std::vector<uint32_t> last = ReadNodeRows(PublishedObject(geometry, 1), 4095, 1);
  QSet<uint32_t> linked;
  for (uint32_t p : heads) {
    while (p != 0) {
      ASSERT_GE(p, kNodeCapacity - 1) << "names a node that was never stored";
      ASSERT_LE(p, kNodeCapacity);
      const uint32_t *n = &last[size_t(p - 1 - 4095u * 4096u) * 4];
      ASSERT_NE(n[1], 0u);
      linked.insert(p);
      p = n[0];
    }
  }
  EXPECT_EQ(linked.size(), 2);
}

// GL4 mode: 60 layers at every pixel, drawn out of depth order.  The sort
// orders the first 50 nodes of each list as std::sort orders their depths
// and leaves the last 10 as they were.
TEST_F(VisibilityBufferTest, SortOrdersTheFirstFiftyNodesOfALongList) {
  std::ostringstream obj;
  for (int i = 0; i < 60; i++) {
    const float z = -2.0f + 4.0f * float((i * 37) % 60) / 60.0f;
    obj << "v -10 -10 " << z << "\nv 20 -10 " << z << "\nv -10 20 " << z << "\n";
  }
  for (int i = 0; i < 60; i++) obj << "f " << 3 * i + 1 << ' ' << 3 * i + 2 << ' ' << 3 * i + 3 << "\n";
  ObjModel layers("newmtl m\nd 1\n", QByteArray::fromStdString(obj.str()));
  ASSERT_TRUE(layers.model);
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, layers.model.get(), kW, kH);
  geometry.start(nullptr);
  if (!geometry.isGL4Mode()) GTEST_SKIP() << "non-GL4 mode keeps one node per pixel";
  const Lists unsorted(geometry, kW, kH);
  VisibilitySortRenderPass sort;
  Sort(sort, geometry, kW, kH);
  const Lists sorted(sort, kW, kH);
  for (const auto &[x, y] : {std::pair{0, 0}, std::pair{32, 24}, std::pair{63, 47}}) {
    std::vector<Node> before = unsorted.at(x, y);
    const std::vector<Node> after = sorted.at(x, y);
    ASSERT_EQ(before.size(), 60u);
    ASSERT_EQ(after.size(), 60u);
    std::sort(before.begin(), before.begin() + 50,
              [](const Node &a, const Node &b) { return a.depth < b.depth; });
    for (size_t i = 0; i < 60; i++) {
      EXPECT_EQ(after[i].depth, before[i].depth) << x << "," << y << " node " << i;
      EXPECT_EQ(after[i].primitive, before[i].primitive) << i;
      EXPECT_EQ(after[i].draw, before[i].draw) << i;
    }
  }
}

// A first frame without a viewport has no lists to publish and draws
// nothing; the next frame of a real size makes them.
TEST_F(VisibilityBufferTest, AFirstFrameWithoutAViewportPublishesNoLists) {
  Scene scene;
  ASSERT_TRUE(scene.model);
  VisibilityBufferRenderPass geometry;
  PrepareGeometry(geometry, scene.model.get(), kW, kH);
  geometry.setInput(0, QVariant());
  geometry.start(nullptr);
  EXPECT_EQ(PublishedObject(geometry, 0), nullptr);
  PrepareGeometry(geometry, scene.model.get(), kW, kH);
  geometry.start(nullptr);
  ASSERT_NE(PublishedObject(geometry, 0), nullptr);
  EXPECT_EQ(Lists(geometry, kW, kH).at(32, 24).size(), geometry.isGL4Mode() ? 3u : 1u);
}
