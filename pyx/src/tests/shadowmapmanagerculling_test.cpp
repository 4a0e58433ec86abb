// Directional-light fitting and cascades, against numpy: points sampled in
// the part of the scene box a random camera sees must land on their
// level's layer (x, y in [-0.99, 0.99], depth in [0, 1]), the level being
// found from the quadratic split of the scene's depth range along the view.
#include <QMatrix4x4>
#include <QRandomGenerator>
#include <QVariantList>

#include <sstream>

#include <gtest/gtest.h>

#include <pyx/gl/shadowmapmanager.h>
#include <pyx/gl/shadowmapmanagerculling.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;
using Light = ShadowMapManager::Light;
using RenderData = ShadowMapManager::RenderData;

namespace {

// Runs the light fitting on 24 random cameras, lights and scene boxes, has numpy judge the
// matrices it produced, and then checks the inputs that should give fewer layers or none. The
// first test collects a line of numbers per case and runs the Python script once over all lines,
// which answers with a line per case in the same order. The field order written in C++ must
// therefore match the slices read in the script. The second test needs no Python: it goes through
// processLights first and then calls the culling object's steps itself.
void Write(std::ostream &s, const float *m, int n) {
  for (int k = 0; k < n; k++) s << ' ' << m[k];
}

TEST(ShadowMapManagerCulling, FittedLayersHoldTheirReceivers) {
  QRandomGenerator rng(1234);
  auto uni = [&](double a, double b) { return a + (b - a) * rng.generateDouble(); };
  std::ostringstream in;
  // Nine significant digits are enough for a float to survive the trip through text unchanged.
  in.precision(9);
  const int cases = 24;
  for (int c = 0; c < cases; c++) {
    QMatrix4x4 projection, camera, toLight;
    projection.perspective(float(uni(35, 70)), float(uni(1, 1.8)), 0.5f, float(uni(20, 40)));
    // The eye's z is at least 8 and the box ends before z = 6, so the camera stands outside the
    // box.
    const QVector3D eye(float(uni(-12, 12)), float(uni(2, 8)), float(uni(8, 14)));
    camera.lookAt(eye, QVector3D(float(uni(-1, 1)), 0, float(uni(-1, 1))), QVector3D(0, 1, 0));
    const QVector3D dir = QVector3D(float(uni(-1, 1)), float(uni(1.5, 3)), float(uni(-1, 1)));
    // The light sits at least 15 above the plane it looks at, so its view direction is never
    // parallel to the z axis passed as up vector.
    toLight.lookAt(QVector3D(float(uni(-9, 9)), 0, float(uni(-9, 9))) + dir * 10,
                   QVector3D(0, 0, 0) + QVector3D(float(uni(-9, 9)), 0, 0), QVector3D(0, 0, 1));
    // Cases 2, 5, 8 and so on mirror the light's z axis, which covers light transforms of the
    // opposite handedness.
    if (c % 3 == 2) toLight = QMatrix4x4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1) * toLight;
    const QPair<QVector3D, QVector3D> box(
        QVector3D(float(uni(-6, -2)), float(uni(-1, 0)), float(uni(-6, -2))),
        QVector3D(float(uni(2, 6)), float(uni(1, 3)), float(uni(2, 6))));
    Light light(nullptr);
    light.setType(Light::Directional);
    // lookAt gives world to light, while the light takes its own placement in the world, hence the
    // inverse.
    light.setTransform(toLight.inverted());
    const int levels = c % 2 ? 4 : 1;
    light.setCSMLevels(levels);
    RenderData data;
    QVariantList list{QVariant::fromValue<QObject *>(&light)};
    EXPECT_TRUE(ShadowMapManager::processLights(list, data, &projection, &camera, &box)) << c;
    // The same inputs a second time must report no change; the return value tells whether data was
    // altered, not whether the fitting worked.
    EXPECT_FALSE(ShadowMapManager::processLights(list, data, &projection, &camera, &box)) << c;
    const int count = int(data.projectorInfos[0].count);
    EXPECT_GE(count, 1) << c;
    EXPECT_LE(count, levels) << c;
    in << levels << ' ' << count;
    Write(in, projection.constData(), 16);
    Write(in, camera.constData(), 16);
    in << " " << box.first.x() << " " << box.first.y() << " " << box.first.z();
    in << " " << box.second.x() << " " << box.second.y() << " " << box.second.z();
    // Just the fitted layers are written, so a line's length depends on count, which the script
    // reads before it slices the matrices.
    for (int k = 0; k < count; k++) Write(in, data.transforms[k].m, 16);
    in << "\n";
  }
  // QMatrix4x4 stores columns first, so the script transposes each reshaped block. The split is
  // quadratic: with four levels and a depth range of 2 to 18, the borders lie at 2, 3, 6, 11 and
  // 18. Points within 1e-4 of a border are left out, as rounding could put them in either level.
  const char *script = R"(
import sys, numpy as np
rng = np.random.default_rng(7)
for line in sys.stdin:
    v = np.array(line.split(), float)
    levels, count = int(v[0]), int(v[1])
    P = v[2:18].reshape(4, 4).T; C = v[18:34].reshape(4, 4).T
    lo, hi = v[34:37], v[37:40]
    Ms = [v[40 + 16 * k:56 + 16 * k].reshape(4, 4).T for k in range(count)]
    pts = lo + (hi - lo) * rng.random((40000, 3))
    h = np.hstack([pts, np.ones((len(pts), 1))])
    clip = h @ (P @ C).T
    ndc = clip[:, :3] / clip[:, 3:]
    seen = (clip[:, 3] > 0) & (np.abs(ndc) <= 1).all(1)
    pts, h = pts[seen], h[seen]
    # Depth along the view: the scene's range, clamped to the frustum.
    Ci = np.linalg.inv(C); eye = Ci[:3, 3]; fwd = -Ci[:3, 2]
    n = P[2, 3] / (P[2, 2] - 1); f = P[2, 3] / (P[2, 2] + 1)
    corners = np.array([[(hi if k >> a & 1 else lo)[a] for a in range(3)] for k in range(8)])
    dc = (corners - eye) @ fwd
    s, e = max(n, dc.min()), min(f, dc.max())
    d = (pts - eye) @ fwd
    worst = 0.0
    if count == levels:
        for i in range(levels):
            t0, t1 = (i / levels) ** 2, ((i + 1) / levels) ** 2
            a, b = s + (e - s) * t0, s + (e - s) * t1
            sel = (d > a + 1e-4) & (d < b - 1e-4)
            q = h[sel] @ Ms[i].T
            q = q[:, :3] / q[:, 3:]
            if len(q):
                worst = max(worst, np.abs(q[:, :2]).max() - 0.99, -q[:, 2].min(), q[:, 2].max() - 1)
    print('%d %.3g' % (count == levels, worst))
)";
  std::istringstream out(RunPython(script, in.str()));
  int complete = 0;
  for (int c = 0; c < cases; c++) {
    int full = 0;
    double worst = 1;
    ASSERT_TRUE(out >> full >> worst) << c;
    complete += full;
    EXPECT_LE(worst, 1e-5) << "case " << c;
  }
  // A case with fewer layers than levels prints a worst value of 0 and passes the loop unmeasured,
  // so at least 18 of the 24 must be complete for the test to mean something.
  EXPECT_GE(complete, cases * 3 / 4);
}

TEST(ShadowMapManagerCulling, EmptyAndDegenerateReceivers) {
  QMatrix4x4 projection, camera;
  projection.perspective(50, 1, 0.5f, 20);
  camera.lookAt(QVector3D(0, 2, 10), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
  Light light(nullptr);
  light.setType(Light::Directional);
  QMatrix4x4 down;  // looking straight down -y
  down.rotate(-90, 1, 0, 0);
  light.setTransform(down);
  QVariantList list{QVariant::fromValue<QObject *>(&light)};
  RenderData data;

  // A box behind the camera: no receivers, no layer, no fixed box either.
  const QPair<QVector3D, QVector3D> behind(QVector3D(-1, -1, 20), QVector3D(1, 1, 22));
  EXPECT_FALSE(ShadowMapManager::processLights(list, data, &projection, &camera, &behind));
  EXPECT_EQ(data.projectorInfos[0].count, 0u);
  EXPECT_EQ(data.projectorCount, 0);

  // A flat ground plane under a light along its normal: zero extent in
  // light-space depth gives no layer rather than an infinite projection.
  const QPair<QVector3D, QVector3D> ground(QVector3D(-3, 0, -3), QVector3D(3, 0, 3));
  EXPECT_FALSE(ShadowMapManager::processLights(list, data, &projection, &camera, &ground));
  EXPECT_EQ(data.projectorCount, 0);

  // Cascades of a light starting at layer 30 stop at the last layer.
  ShadowMapManagerCulling culling;
  const QPair<QVector3D, QVector3D> box(QVector3D(-3, -1, -3), QVector3D(3, 1, 3));
  // The three setup steps run in this order before any light is processed; a failure ends the
  // test, since the later checks build on them.
  ASSERT_TRUE(culling.setupCameras(&projection, &camera));
  ASSERT_TRUE(culling.setupScene(&box));
  ASSERT_TRUE(culling.setupPost());
  light.setCSMLevels(4);
  RenderData::ProjectorInfo info;
  info.index = 30;
  bool changed = false;
  EXPECT_TRUE(culling.processLightDirectional(data, info, &light, changed));
  // Four levels from index 30 would need layers 30 to 33; the expected count of 2 keeps 30 and 31.
  EXPECT_EQ(info.count, 2u);
  EXPECT_TRUE(changed);

  // The point-light fitting keeps nothing in front of a face.
  RenderData::ProjectorInfo point;
  // The directional call above left the flag true, so it is cleared to show that the point call
  // does not set it.
  changed = false;
  EXPECT_TRUE(culling.processLightPoint(data, point, &light, changed));
  EXPECT_EQ(point.count, 0u);
  EXPECT_FALSE(changed);
  // An object that was given neither cameras nor scene must refuse both calls.
  ShadowMapManagerCulling bare;
  EXPECT_FALSE(bare.setupPost());
  EXPECT_FALSE(bare.processLightPoint(data, point, &light, changed));
}

}  // namespace
