// The GPU model without a GL context: drawables, flags and sorting, parts
// owned and replaced, transform chains and cameras against numpy, the
// visibility and frustum culls against a numpy evaluation, and the scene
// bounds.
#include <QRandomGenerator>

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Buffers with n draw commands (the commands are not drawn here).
DrawBuffers *Buffers(int n) {
  auto *b = new DrawBuffers();
  QVector<DrawElementsIndirectCommand> c(n, DrawElementsIndirectCommand{6, 1, 0, 0, 0});
  MessageCapture quiet;  // no index type yet: the byte offsets are not needed here
  b->setDrawElementsIndirectCommands(c.data(), n);
  return b;
}

InstanceDataPlan *ModelOnlyPlan() {
  static InstanceDataPlan *plan = nullptr;
  if (!plan) {
    plan = new InstanceDataPlan("ModelOnly");
    plan->addMember(InstanceDataPlan::eMat4, "ModelMatrix");
    MessageCapture quiet;
    InstanceDataRegistry::Instance().registerPlan(plan);
  }
  return plan;
}

TEST(GPUModel, DrawablesFlagsAndSorting) {
  GPUModel m;
  EXPECT_EQ(m.getFeatureFlags(), 15u);
  EXPECT_TRUE(m.isDrawablesEmpty());
  EXPECT_EQ(m.maxUVSets(), 0u);
  EXPECT_EQ(m.memoryEstimateGPU(), 0u);

  DrawBuffers *b[4] = {Buffers(3), Buffers(1), Buffers(1), Buffers(4)};
  EXPECT_EQ(m.add(b[0], 1, nullptr, nullptr, 5), 0);
  EXPECT_FALSE(m.isUnsorted());
  EXPECT_EQ(m.add(b[1], 1, nullptr, nullptr, 3), 1);
  EXPECT_TRUE(m.isUnsorted());
  EXPECT_EQ(m.add(b[2], 1, nullptr, nullptr, 5 | (3ull << 55) | (6ull << 52)), 2);
  EXPECT_EQ(m.add(b[3], 1, nullptr, nullptr, 5), 3);
  EXPECT_EQ(m.drawable(0).commandTransforms, QVector<int>({-1, -1, -1}));
  EXPECT_EQ(m.drawable(0).commandBoxes, QVector<int>({-1, -1, -1}));
  EXPECT_EQ(m.drawable(0).commandCulled, QVector<bool>({false, false, false}));
  EXPECT_EQ(m.maxUVSets(), 3u);
  EXPECT_EQ(m.maxTangentSets(), 6u);

  m.sortDrawablesByFlags();
  EXPECT_FALSE(m.isUnsorted());
  // The flag-3 drawable first; equal flags keep their order; ids still name
  // the same parts.
  for (int id = 0; id < 4; ++id) EXPECT_EQ(m.drawBuffers(id), b[id]) << id;
  EXPECT_EQ(m.drawable(1).id, 1);

  m.setFlags(3, 0x0F, ~0ull);
  m.sortDrawablesByFlags();
  m.setFlags(3, 0xF0, 0x30);
  EXPECT_EQ(m.getFlags(3), 0x3Fu);
  EXPECT_TRUE(m.isUnsorted());
  m.sortDrawablesByFlags();
  m.setFlags(3, 0xF0, 0x30);  // no change: the mark stays clear
  EXPECT_FALSE(m.isUnsorted());
  m.setFlags(3, 3, 0, ~0ull);
  EXPECT_FALSE(m.isUnsorted());
  m.addFlags(0, 2, 0x100);
  EXPECT_EQ(m.getFlags(1), 0x103u);
  m.removeFlags(0, 0x104);
  EXPECT_EQ(m.getFlags(0), 1u);

  // Shrinking a drawable's commands recounts its culled marks.
  m.setFeatureFlags(15);
  GPUModel::BoundingBox box = {{0, 0, 0}, {1, 1, 1}};
  m.loadBoundingBoxes(&box, 1);
  for (int c = 0; c < 4; ++c) m.useBoundingBox(3, c, 0);
  EXPECT_EQ(m.visibilityCull(), 9);  // no transforms: every command
  DrawBuffers *two = Buffers(2);
  m.set(3, two, nullptr, nullptr, 0, 0);
  EXPECT_EQ(m.drawable(3).commandCulled.size(), 2);
  EXPECT_EQ(m.drawable(3).culledCount, 2);
  EXPECT_EQ(DrawBuffers::NumAlive() >= 4, true);
}

TEST(GPUModel, OwnershipOfParts) {
  const int alive = DrawBuffers::NumAlive();
  {
    GPUModel m;
    DrawBuffers *b = Buffers(1);
    auto *material = new InstanceDataCollection(InstanceInfoPlan(), 1);
    m.add(b, 1, material, nullptr, 0);
    // The same parts passed again stay alive; a new one replaces the old.
    m.set(0, b, material, nullptr, 0, 0);
    EXPECT_EQ(m.drawBuffers(0)->numDrawCommands(), 1);
    EXPECT_EQ(m.materialData(0)->size(), 1);
    m.set(0, Buffers(2), material, nullptr, 0, 0);
    EXPECT_EQ(DrawBuffers::NumAlive(), alive + 1);

    // A copy without delete-on-clear shares the parts and deletes nothing.
    GPUModel copy(m);
    copy.setDeleteOnClear(false);
    copy.clear();
    EXPECT_EQ(DrawBuffers::NumAlive(), alive + 1);
  }
  EXPECT_EQ(DrawBuffers::NumAlive(), alive);

#ifndef NDEBUG
  // Two copies that both delete: the second delete is reported and skipped.
  // Outside the contract (one copy deletes), so only debug builds, which
  // carry the guard, can be shown it; a release build deletes twice.
  {
    GPUModel first;
    first.add(Buffers(1), 1, nullptr, nullptr, 0);
    GPUModel second(first);
    MessageCapture capture;
    first.clear();
    second.clear();
    EXPECT_EQ(CountMessages(capture, "a model part is deleted twice"), 1);
    EXPECT_EQ(DrawBuffers::NumAlive(), alive);
  }
#endif

  GPUModel kept;
  kept.setDeleteOnClear(false);
  DrawBuffers own;
  kept.add(&own, 1, nullptr, nullptr, 0);
  kept.clear();
  EXPECT_EQ(DrawBuffers::NumAlive(), alive + 1);
}

TEST(GPUModel, ClearKeepsCamerasLightsBoxesAndFeatures) {
  GPUModel m;
  m.setFeatureFlags(3);
  m.addCamera({0, 0.036f, 0.024f, 0, 0, 0.05f, {0, 0}}, "cam");
  GPUModel::Light light = {};
  light.words[8] = 5ull << 61;
  m.addLight(light, "sun");
  GPUModel::BoundingBox box = {{0, 0, 0}, {1, 1, 1}};
  m.loadBoundingBoxes(&box, 1);
  m.addTransform(-1, QMatrix4x4());
  m.add(Buffers(1), 1, nullptr, nullptr, 0);
  m.clear();
  EXPECT_EQ(m.getFeatureFlags(), 3u);
  EXPECT_EQ(m.getCameraCount(), 1);
  EXPECT_EQ(m.getCameraIndex("cam"), 0);
  EXPECT_EQ(m.getCameraIndex("other"), -1);
  EXPECT_EQ(m.lightCount(), 1);
  GPUModel::Light out = {};
  m.getLight(0, out);
  EXPECT_EQ(out.getLightType(), 5);
  EXPECT_TRUE(m.isValidBoundingBox(0));
  EXPECT_EQ(m.addTransform(-1, QMatrix4x4()), 0);
  EXPECT_TRUE(m.isVisible(0));
  EXPECT_FALSE(m.setCamera(1, m.getCamera(0)));
  EXPECT_TRUE(m.setCamera(0, m.getCamera(0)));
  m.loadBoundingBoxes(nullptr, 0);
  EXPECT_FALSE(m.isValidBoundingBox(0));
}

std::string Floats(const float *v, int n) {
  std::ostringstream s;
  s.precision(9);
  for (int i = 0; i < n; ++i) s << v[i] << " ";
  return s.str();
}

std::vector<double> Numbers(const std::string &text) {
  std::istringstream in(text);
  std::vector<double> out;
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

QMatrix4x4 RandomMatrix(QRandomGenerator &rng) {
  auto u = [&](double a, double b) { return float(a + (b - a) * rng.generateDouble()); };
  QMatrix4x4 m;
  m.translate(u(-3, 3), u(-3, 3), u(-3, 3));
  m.rotate(u(0, 360), u(-1, 1), u(-1, 1), u(0.1, 1));
  m.scale(u(0.5, 2) * (rng.bounded(4) == 0 ? -1.0f : 1.0f), u(0.5, 2), u(0.5, 2));
  return m;
}

// Chains of six random transforms: the world matrix is the numpy product,
// the normal matrix numpy's inverse transpose, mirrored numpy's det < 0, and
// the object data of the users holds the world matrix.
TEST(GPUModel, TransformChainsAgainstNumpy) {
  QRandomGenerator rng(1083);
  GPUModel m;
  auto *object = new InstanceDataCollection(InstanceInfoPlan(), 3);
  auto *modelOnly = new InstanceDataCollection(ModelOnlyPlan(), 1);
  const int id = m.add(Buffers(3), 1, nullptr, object, 0);
  const int other = m.add(Buffers(1), 1, nullptr, modelOnly, 0);
  const int bare = m.add(Buffers(1), 1, nullptr, nullptr, 0);
  std::ostringstream in;
  const int chains = 8;
  for (int c = 0; c < chains; ++c) {
    int parent = -1;
    for (int k = 0; k < 6; ++k) {
      const QMatrix4x4 local = RandomMatrix(rng);
      parent = m.addTransform(parent, local);
      in << Floats(local.constData(), 16);
    }
    in << "\n";
  }
  m.useTransform(id, 2, 5);     // the end of the first chain
  m.useTransform(other, 0, 11); // the end of the second
  m.useTransform(bare, 0, 5);   // no object data: skipped
  EXPECT_TRUE(m.isTransformDirty(5));
  EXPECT_TRUE(m.updateTransforms());
  EXPECT_FALSE(m.updateTransforms());
  EXPECT_FALSE(m.isTransformDirty(5));

  const char *script = R"(
import sys
import numpy as np
for line in sys.stdin:
    v = np.array(line.split(), dtype=np.float32).astype(np.float64).reshape(6, 4, 4)
    w = np.eye(4)
    for local in v:
        w = w @ local.T            # Qt stores columns: transpose to rows
        n = np.linalg.inv(w[:3, :3]).T
        print(' '.join('%.17g' % x for x in list(w.ravel()) + list(n.ravel()) + [float(np.linalg.det(w[:3, :3]) < 0)]))
)";
  const std::vector<double> ref = Numbers(RunPython(script, in.str()));
  ASSERT_EQ(ref.size(), size_t(chains * 6 * 26));
  int mirrored = 0;
  for (int t = 0; t < chains * 6; ++t) {
    const double *r = &ref[size_t(t) * 26];
    const QMatrix4x4 w = m.worldTransform(t);
    const QMatrix3x3 n = m.normalTransform(t);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(w(i, j), r[4 * i + j], 1e-5 * std::max(1.0, std::abs(r[4 * i + j]))) << t;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(n(i, j), r[16 + 3 * i + j], 1e-5 * std::max(1.0, std::abs(r[16 + 3 * i + j]))) << t;
    EXPECT_EQ(m.isMirrored(t), r[25] != 0.0) << t;
    mirrored += m.isMirrored(t);
  }
  EXPECT_GT(mirrored, 0);
  EXPECT_LT(mirrored, chains * 6);

  // Instance 2 of the object data: the world matrix, column by column, and
  // the normal matrix in a 4 x 4 with the identity's last row and column.
  float got[16];
  object->get(2, "ModelMatrix", got);
  EXPECT_EQ(std::memcmp(got, m.worldTransform(5).constData(), 64), 0);
  object->get(2, "ModelNormalMatrix", got);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(got[4 * j + i], m.normalTransform(5)(i, j));
  EXPECT_EQ(got[15], 1.0f);
  EXPECT_EQ(got[3], 0.0f);
  object->get(0, "ModelMatrix", got);
  EXPECT_EQ(got[0], 0.0f);  // instance 0 has no user
  modelOnly->get(0, "ModelMatrix", got);
  EXPECT_EQ(std::memcmp(got, m.worldTransform(11).constData(), 64), 0);

  // setWorldTransform under a rotated parent gives that world matrix.
  QMatrix4x4 target = RandomMatrix(rng);
  m.setWorldTransform(3, target);
  m.updateTransforms();
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(m.worldTransform(3).constData()[i], target.constData()[i], 1e-5) << i;

  // An unchanged local matrix marks nothing.
  m.setLocalTransform(0, m.localTransform(0));
  EXPECT_FALSE(m.updateTransforms());
}

TEST(GPUModel, VisibilityMirroringAndCycles) {
  GPUModel m;
  const int a = m.addTransform(-1, QMatrix4x4());
  const int b = m.addTransform(a, QMatrix4x4());
  const int c = m.addTransform(b, QMatrix4x4());
  EXPECT_TRUE(m.isDescendant(a, c));
  EXPECT_TRUE(m.isDescendant(c, c));
  EXPECT_FALSE(m.isDescendant(c, a));
  EXPECT_FALSE(m.isParentHidden(-1));
  m.setVisibility(b, GPUModel::TransformHidden);
  EXPECT_FALSE(m.isVisible(b));
  EXPECT_TRUE(m.isVisible(c));
  m.setVisibility(b, GPUModel::TransformVisible);
  m.setVisibility(a, GPUModel::TransformHiddenWithChildren);
  EXPECT_FALSE(m.isVisible(c));
  EXPECT_TRUE(m.isParentHidden(c));

  QMatrix4x4 flip;
  flip.scale(-1, 1, 1);
  QMatrix4x4 both;
  both.scale(-1, -1, 1);
  const int f = m.addTransform(-1, flip), g = m.addTransform(-1, both);
  m.updateTransforms();
  EXPECT_TRUE(m.isMirrored(f));
  EXPECT_FALSE(m.isMirrored(g));

  // A cycle is reported and broken, not followed for ever.
  MessageCapture capture;
  m.setTransformParent(a, c);
  m.setLocalTransform(b, flip);
  EXPECT_TRUE(m.isTransformDirty(c));
  EXPECT_TRUE(m.updateTransforms());
  EXPECT_FALSE(m.isDescendant(f, c));
  m.isVisible(c);
  EXPECT_GE(CountMessages(capture, "transform parents form a cycle"), 1);
}

TEST(GPUModel, CameraProjectionAgainstNumpy) {
  GPUModel m;
  QMatrix4x4 place;
  place.translate(1, 2, 3);
  m.addCamera({m.addTransform(-1, place), 0.024f, 0.036f, 0.002f, -0.001f, 0.035f, {7, 8}}, "tall");
  m.updateTransforms();
  EXPECT_TRUE(qFuzzyCompare(m.getCameraWorldSpaceMatrix(0), place.inverted()));
  std::ostringstream in;
  in.precision(9);
  for (int cam : {-1, 0})
    for (float aspect : {1.0f, 1.5f, 2.0f}) {
      const QMatrix4x4 p = m.getCameraProjectionMatrix(cam, aspect);
      const GPUModel::Camera c = cam < 0 ? GPUModel::Camera{-1, 0.036f, 0.024f, 0, 0, 0.05f, {0, 0}} : m.getCamera(0);
      in << c.filmWidth << " " << c.filmHeight << " " << c.filmOffsetX << " " << c.filmOffsetY << " "
         << c.focalLength << " " << aspect << " " << Floats(p.transposed().constData(), 16) << "\n";
    }
  const char *script = R"(
import sys
import numpy as np
for line in sys.stdin:
    v = [float(x) for x in line.split()]
    fw, fh, ox, oy, f, aspect = v[:6]
    got = np.array(v[6:]).reshape(4, 4)
    s = 0.1 / f
    r = fw / fh
    d = r if r > aspect else aspect
    h = fw * 0.5 * s * aspect / d
    vv = h / aspect
    l, rt, b, t, n, fa = s * ox - h, s * ox + h, s * oy - vv, s * oy + vv, np.float32(0.1), 200.0
    want = np.array([[2 * n / (rt - l), 0, (rt + l) / (rt - l), 0],
                     [0, 2 * n / (t - b), (t + b) / (t - b), 0],
                     [0, 0, -(fa + n) / (fa - n), -2 * fa * n / (fa - n)],
                     [0, 0, -1, 0]])
    print('%.3g' % (np.abs(got - want) / np.maximum(1, np.abs(want))).max())
)";
  for (double e : Numbers(RunPython(script, in.str()))) EXPECT_LE(e, 1e-6);
  // The default camera at aspect 1.5: left -0.036 ... top 0.024.
  QMatrix4x4 want;
  want.frustum(-0.036f, 0.036f, -0.024f, 0.024f, 0.1f, 200.0f);
  EXPECT_TRUE(qFuzzyCompare(m.getCameraProjectionMatrix(-1, 1.5f), want));
}

// 10^4 boxed commands under random transforms and a perspective view:
// frustumCull agrees with numpy's evaluation of the six planes wherever the
// decision is not within rounding of a plane, no culled box has a corner in
// the clip volume, and sceneBounds is the union of the boxes left.
TEST(GPUModel, FrustumCullAgainstNumpy) {
  QRandomGenerator rng(1084);
  auto u = [&](double a, double b) { return float(a + (b - a) * rng.generateDouble()); };
  GPUModel m;
  const int n = 10000, transforms = 40;
  for (int t = 0; t < transforms; ++t) m.addTransform(-1, RandomMatrix(rng));
  m.updateTransforms();
  QVector<GPUModel::BoundingBox> boxes;
  for (int b = 0; b < n; ++b) {
    const float x = u(-8, 8), y = u(-8, 8), z = u(-8, 8);
    boxes.append(GPUModel::BoundingBox{{x, y, z}, {x + u(0.01, 2), y + u(0.01, 2), z + u(0.01, 2)}});
  }
  m.loadBoundingBoxes(boxes.data(), n);
  const int id = m.add(Buffers(n), 1, nullptr, nullptr, 0);
  std::vector<int> transformOf(n);
  for (int c = 0; c < n; ++c) {
    transformOf[c] = int(rng.bounded(transforms));
    m.useTransform(id, c, transformOf[c]);
    m.useBoundingBox(id, c, c);
  }
  QMatrix4x4 vp;
  vp.perspective(60, 1.4f, 0.5f, 30);
  vp.lookAt(QVector3D(2, 3, 12), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
  const int culled = m.frustumCull(vp);
  EXPECT_GT(culled, n / 10);
  EXPECT_LT(culled, n - n / 10);
  EXPECT_EQ(m.frustumCull(vp), 0);

  std::ostringstream in;
  in << Floats(vp.constData(), 16) << "\n";
  for (int t = 0; t < transforms; ++t) in << Floats(m.worldTransform(t).constData(), 16) << "\n";
  for (int c = 0; c < n; ++c)
    in << transformOf[c] << " " << Floats(boxes[c].lower, 3) << Floats(boxes[c].upper, 3)
       << int(m.drawable(id).commandCulled[c]) << "\n";
  const char *script = R"(
import sys
import numpy as np
lines = sys.stdin.read().split('\n')
col = lambda s: np.array(s.split(), dtype=np.float32).astype(np.float64).reshape(4, 4).T
vp = col(lines[0])
worlds = [col(lines[1 + t]) for t in range(40)]
rows = [l.split() for l in lines[41:] if l.strip()]
disagree = inside = 0
lo = np.full(3, 1e20); hi = np.full(3, -1e20)
for r in rows:
    t = int(r[0]); box = np.array(r[1:7], dtype=np.float32).astype(np.float64); ours = int(r[7])
    m = vp @ worlds[t]
    planes = [m[3] + m[0], m[3] - m[0], m[3] + m[1], m[3] - m[1], m[3] + m[2], m[3] - m[2]]
    cut, margin = 0, 1e30
    for p in planes:
        corner = np.where(p[:3] >= 0, box[3:], box[:3])
        v = p[:3] @ corner + p[3]
        margin = min(margin, abs(v) / max(1.0, np.abs(p).max()))
        if v <= 0:
            cut = 1
            break
    if cut != ours and margin > 1e-5:
        disagree += 1
    if ours:
        for k in range(8):
            c = np.array([box[3] if k & 1 else box[0], box[4] if k & 2 else box[1], box[5] if k & 4 else box[2], 1.0])
            x = m @ c
            if np.all(np.abs(x[:3]) <= x[3]):
                inside += 1
    else:
        lo = np.minimum(lo, box[:3]); hi = np.maximum(hi, box[3:])
print(disagree, inside, ' '.join('%.9g' % v for v in list(lo) + list(hi)))
)";
  const std::vector<double> out = Numbers(RunPython(script, in.str()));
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], 0) << "decisions that differ from numpy";
  EXPECT_EQ(out[1], 0) << "culled boxes with a corner in the clip volume";
  const GPUModel::BoundingBox s = m.sceneBounds();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s.lower[k], float(out[2 + k]));
    EXPECT_EQ(s.upper[k], float(out[5 + k]));
  }
}

TEST(GPUModel, CullingEdgeCasesAndBounds) {
  GPUModel m;
  const GPUModel::BoundingBox boxes[3] = {{{0, 0, 0}, {1, 1, 1}}, {{-1, 2, 0}, {0, 3, 5}}, {{2, 0, 0}, {3, 1, 1}}};
  m.loadBoundingBoxes(boxes, 3);
  const int t = m.addTransform(-1, QMatrix4x4());
  const int id = m.add(Buffers(5), 1, nullptr, nullptr, 0);
  // Commands: 0 box 0, 1 box 1, 2 box 2 (beyond x = 1), 3 no box, 4 box but
  // no transform.
  for (int c = 0; c < 4; ++c) m.useTransform(id, c, t);
  for (int c = 0; c < 3; ++c) m.useBoundingBox(id, c, c);
  m.useBoundingBox(id, 4, 0);
  // Dirty transforms keep their commands.
  EXPECT_EQ(m.frustumCull(QMatrix4x4()), 1);  // only the one without a transform
  m.updateTransforms();
  EXPECT_EQ(m.frustumCull(QMatrix4x4()), 2);  // box 2 lies at x > 1, box 1 at y > 1; box 0 touches x = 1
  EXPECT_EQ(m.frustumCull(QMatrix4x4()), 0);
  EXPECT_EQ(m.drawable(id).commandCulled, QVector<bool>({false, true, true, false, true}));
  GPUModel::BoundingBox s = m.sceneBounds();
  EXPECT_EQ(QVector<float>(s.lower, s.lower + 3), QVector<float>({0, 0, 0}));
  EXPECT_EQ(QVector<float>(s.upper, s.upper + 3), QVector<float>({1, 1, 1}));
  m.resetCulling();
  s = m.sceneBounds();
  EXPECT_EQ(QVector<float>(s.lower, s.lower + 3), QVector<float>({-1, 0, 0}));
  EXPECT_EQ(QVector<float>(s.upper, s.upper + 3), QVector<float>({3, 3, 5}));

  // Visibility: a transform scaled to nothing on one axis culls; a hidden
  // drawable culls everything not yet culled.
  QMatrix4x4 flat;
  flat.scale(1, 0, 1);
  const int z = m.addTransform(-1, flat);
  m.useTransform(id, 3, z);
  m.updateTransforms();
  EXPECT_EQ(m.visibilityCull(), 2);  // command 3 (flat) and 4 (no transform)
  EXPECT_FALSE(m.isDrawEmpty(0, 0));
  m.addFlags(id, GPUModel::DrawableHidden);
  EXPECT_EQ(m.visibilityCull(), 3);
  EXPECT_TRUE(m.isDrawEmpty(0, 0));
  m.setFeatureFlags(15 & ~GPUModel::FeatureCulling);
  EXPECT_FALSE(m.isDrawEmpty(0, 0));
  m.resetCulling();  // without FeatureCulling: marks stay
  EXPECT_EQ(m.drawable(id).culledCount, 5);
  s = m.sceneBounds();
  EXPECT_EQ(s.lower[0], 1e20f);
  EXPECT_EQ(s.upper[0], -1e20f);
}

}  // namespace
