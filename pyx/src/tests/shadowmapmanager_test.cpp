// Shadow-map projectors: the layer bookkeeping of point, spot and
// directional lights and their matrices against numpy's compositions of the
// perspective, look-at and box transforms; the fitting of directional
// lights against numpy's projection of points sampled in the part of the
// scene box the camera sees.
#include <QMatrix4x4>
#include <QRandomGenerator>
#include <QVariantList>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <pyx/gl/shadowmapmanager.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;
using Light = ShadowMapManager::Light;
using RenderData = ShadowMapManager::RenderData;

namespace {

// Owns the lights of a test. The variant from list() holds bare pointers to them, so it must not
// be used after this object is gone.
struct Lights {
  std::vector<std::unique_ptr<Light>> owned;
  // The returned pointer stays valid as more lights are added, because the vector moves only the
  // unique_ptrs and not the lights.
  Light *add(Light::Type type, const QMatrix4x4 &transform = QMatrix4x4()) {
    owned.push_back(std::make_unique<Light>(nullptr));
    owned.back()->setType(type);
    owned.back()->setTransform(transform);
    return owned.back().get();
  }
  // Keeps the order of adding, which is the order of the entries in projectorInfos.
  QVariant list() const {
    QVariantList l;
    for (const auto &p : owned) l.append(QVariant::fromValue<QObject *>(p.get()));
    return l;
  }
};

void Write(std::ostream &s, const float *m) {
  for (int k = 0; k < 16; k++) s << ' ' << m[k];
}

// A rotation and a translation without scale, different for each seed. Seed 1 moves by (-1.3, 1.2,
// 0.2) and turns 22 degrees about the direction (1, 1, 2).
QMatrix4x4 Placed(int seed) {
  QMatrix4x4 m;
  m.translate(seed * 0.7f - 2, 1.5f - seed * 0.3f, seed * 0.2f);
  m.rotate(17.0f * seed + 5, QVector3D(1, seed, 2).normalized());
  return m;
}

TEST(ShadowMapManager, LayerTableAndFixedProjectors) {
  Lights lights;
  // Six point lights want 36 layers, but there are 32. The first five take 30, so the sixth starts
  // at 30 and gets the 2 that are left.
  for (int i = 0; i < 6; i++) lights.add(Light::Point, Placed(i));
  RenderData data;
  EXPECT_TRUE(ShadowMapManager::processLights(lights.list(), data));
  EXPECT_EQ(data.projectorCount, 32);
  EXPECT_EQ(data.numLights, 6);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(data.projectorInfos[i].index, quint32(6 * i)) << i;
    EXPECT_EQ(data.projectorInfos[i].count, quint32(i < 5 ? 6 : 2)) << i;
  }
  // The same lights again change nothing, and the result is false.
  EXPECT_FALSE(ShadowMapManager::processLights(lights.list(), data));
  lights.add(Light::Spot);
  ShadowMapManager::processLights(lights.list(), data);
  // With all layers taken, a further light gets count 0 and the index just past the end, 32.
  EXPECT_EQ(data.projectorInfos[6].count, 0u);
  EXPECT_EQ(data.projectorInfos[6].index, 32u);

  // Every kind once, with lights that cast nothing between them; the
  // matrices go to numpy.
  Lights mixed;
  mixed.add(Light::Point, Placed(1));
  mixed.add(Light::Spot, Placed(2))->setOn(false);
  Light *spot = mixed.add(Light::Spot, Placed(3));
  spot->setSpotCutoff(0.4f);
  mixed.add(Light::Point, Placed(4))->setShadowCaster(false);
  mixed.add(Light::Directional, Placed(5));
  mixed.add(Light::Type(3), Placed(6));
  RenderData d2;
  EXPECT_TRUE(ShadowMapManager::processLights(mixed.list(), d2));
  // Pairs of count and index. A light that is off, casts no shadow or has the type value 3 gets no
  // layers but still records the running index: the spot that is off stands at 6, and so does the
  // next spot, which takes that layer.
  const quint32 want[6][2] = {{6, 0}, {0, 6}, {1, 6}, {0, 7}, {1, 7}, {0, 8}};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(d2.projectorInfos[i].count, want[i][0]) << i;
    EXPECT_EQ(d2.projectorInfos[i].index, want[i][1]) << i;
  }
  for (int i = 6; i < 32; i++) EXPECT_EQ(d2.projectorInfos[i].count + d2.projectorInfos[i].index, 0u);
  EXPECT_EQ(d2.projectorCount, 8);

  std::ostringstream in;
  // Nine significant digits carry a float through text without loss.
  in.precision(9);
  for (int f = 0; f < 6; f++) {
    in << "point " << f;
    Write(in, Placed(1).constData());
    Write(in, d2.transforms[f].m);
    in << "\n";
  }
  in << "spot 0.4";
  Write(in, Placed(3).constData());
  Write(in, d2.transforms[6].m);
  in << "\ndir 0";
  Write(in, Placed(5).constData());
  Write(in, d2.transforms[7].m);
  in << "\n";
  // Rebuilds each layer as projection times the inverse light transform. The point faces use 91
  // degrees, the spot twice its cutoff (0.4 gives 0.8 radians, about 45.8 degrees). The
  // directional box spans -4 to 4 in x and y and maps z from -18 to 6 onto -1 to 1. The error is
  // relative once the matrix has entries above 1.
  const char *script = R"(
import sys, numpy as np
def persp(fov, n, f):
    c = 1 / np.tan(np.radians(fov) / 2)
    return np.array([[c, 0, 0, 0], [0, c, 0, 0], [0, 0, (f + n) / (n - f), 2 * f * n / (n - f)], [0, 0, -1, 0]])
def look(c, u):
    c = np.array(c, float); fw = c / np.linalg.norm(c)
    s = np.cross(fw, u); s /= np.linalg.norm(s); u2 = np.cross(s, fw)
    m = np.eye(4); m[0, :3] = s; m[1, :3] = u2; m[2, :3] = -fw
    return m
faces = [((-1,0,0),(0,1,0)), ((1,0,0),(0,1,0)), ((0,1,0),(-1,0,0)), ((0,-1,0),(1,0,0)), ((0,0,1),(0,1,0)), ((0,0,-1),(0,1,0))]
for line in sys.stdin:
    w = line.split(); kind, a = w[0], float(w[1])
    v = np.array(w[2:], float)
    L = v[:16].reshape(4, 4).T; got = v[16:].reshape(4, 4).T
    if kind == 'point': P = persp(91, 0.1, 100) @ look(*faces[int(a)])
    elif kind == 'spot': P = persp(np.degrees(2 * a), 0.1, 100)
    else: P = np.array([[0.25, 0, 0, 0], [0, 0.25, 0, 0], [0, 0, 1 / 12, 0.5], [0, 0, 0, 1]])
    want = P @ np.linalg.inv(L)
    print('%.3g' % (np.abs(want - got).max() / max(1, np.abs(want).max())))
)";
  std::istringstream out(RunPython(script, in.str()));
  // One error per input line: six point faces, then the spot, then the directional light.
  for (int k = 0; k < 8; k++) {
    double err = 1;
    ASSERT_TRUE(out >> err) << k;
    EXPECT_LE(err, 1e-6) << "layer " << k;
  }

  // Moving the spot light rewrites its layer only.
  std::vector<RenderData::Transform> before(d2.transforms.begin(), d2.transforms.end());
  // The spot owns layer 6, after the six faces of the point light. The comparison covers all 64
  // bytes of a matrix, so the other layers must keep their exact bits.
  spot->setTransform(Placed(9));
  EXPECT_TRUE(ShadowMapManager::processLights(mixed.list(), d2));
  for (int k = 0; k < 8; k++)
    EXPECT_EQ(k == 6, std::memcmp(before[k].m, d2.transforms[k].m, 64) != 0) << k;

  // Everything off: no layers, false.
  for (auto &l : mixed.owned) l->setOn(false);
  // False here although the lights did change: with no layers left there is nothing to render.
  EXPECT_FALSE(ShadowMapManager::processLights(mixed.list(), d2));
  EXPECT_EQ(d2.projectorCount, 0);
}

TEST(ShadowMapManager, ListsBeyondThirtyTwoAndBadItems) {
  Lights lights;
  // Each spot light needs one layer, so the 33rd exceeds both the number of lights and the number
  // of layers.
  for (int i = 0; i < 33; i++) lights.add(Light::Spot)->setSpotCutoff(0.5f);
  RenderData data;
  MessageCapture capture;
  EXPECT_TRUE(ShadowMapManager::processLights(lights.list(), data));
  EXPECT_EQ(data.numLights, 32);
  EXPECT_EQ(data.projectorCount, 32);
  ASSERT_FALSE(capture.texts().empty());
  EXPECT_EQ(capture.texts()[0],
            "More lights 33 than shadow projection supports 32. Ignoring top most.");

  // A null item still counts as a light in numLights but gets no layer, so the call returns false.
  QVariantList bad{QVariant::fromValue<QObject *>(nullptr)};
  EXPECT_FALSE(ShadowMapManager::processLights(bad, data));
  EXPECT_EQ(data.numLights, 1);
  EXPECT_FALSE(ShadowMapManager::processLights(QVariant(), data));
  EXPECT_FALSE(ShadowMapManager::processLights(QVariant(42), data));
  // data was full after the first call, so the zeros show that these calls clear old entries too.
  for (const auto &info : data.projectorInfos) EXPECT_EQ(info.count + info.index, 0u);
}

}  // namespace
