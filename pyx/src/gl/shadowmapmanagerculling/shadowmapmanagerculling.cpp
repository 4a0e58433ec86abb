// Fitting of directional-light projectors and cascades to the camera's view
// of the scene (see pyx/gl/shadowmapmanagerculling.h).
#include <pyx/gl/shadowmapmanagerculling.h>

#include <cmath>

namespace Velmont::Pyx {

namespace {

enum { kNear = 0, kFar = 1, kLeft = 2, kTop = 3, kRight = 4, kBottom = 5 };

// The point common to three planes (parallel planes are the caller's).
QVector3D intersectPlanes(const Plane &a, const Plane &b, const Plane &c) {
  // Planes are read as dot(normal, x) = distance with unit normals. l is the point nearest the
  // origin on the line shared by b and c, and t slides it along that line onto a. With b as x = 2,
  // c as y = 3 and a as z = 5, k is 0, l is (2, 3, 0), t is 5 and the result (2, 3, 5).
  const QVector3D nA = a.normal(), nB = b.normal(), nC = c.normal();
  const float dA = a.distance(), dB = b.distance(), dC = c.distance();
  const QVector3D dir = QVector3D::crossProduct(nB, nC).normalized();
  const float k = QVector3D::dotProduct(nB, nC);
  const float den = 1.0f - k * k;
  const QVector3D l = nB * ((dB - dC * k) / den) + nC * ((dC - dB * k) / den);
  const float t = QVector3D::dotProduct(nA, nA * dA - l) / QVector3D::dotProduct(nA, dir);
  return l + dir * t;
}

// Where the points begin as seen from plane a towards plane b, clamped to
// plane a.
QVector3D nearestScenePoint(const Plane &a, const Plane &b, const QVector<QVector3D> &points) {
  const QVector3D pa = a.normal() * a.distance();
  if (points.isEmpty()) return pa;
  // Distances are signed, negative on the inner side of a. The search starts from plane b and the
  // largest distance wins: with b at -100 and points at -60 and -30, the one at -30 is returned. A
  // point at 0 or above means the scene reaches a, hence pa.
  float best = a.DistanceTo(b.normal() * b.distance());
  QVector3D result(0, 0, 0);
  for (const QVector3D &point : points) {
    const float d = a.DistanceTo(point);
    if (d >= 0) return pa;
    if (d >= best) {
      best = d;
      result = point;
    }
  }
  return result;
}

// The box of the points mapped by m as an affine map (no division by w).
Bounds lightSpaceBounds(const QMatrix4x4 &m, const QVector<QVector3D> &points) {
  if (points.isEmpty()) return Bounds();
  QVector<QVector3D> mapped;
  mapped.reserve(points.size());
  for (const QVector3D &p : points) mapped.append(m.map(p));
  return Bounds(mapped);
}

bool positiveFinite(float extent) { return std::isfinite(extent) && extent > 0.0f; }

}  // namespace

// Bits 0, 1 and 2 of k choose the side in x, y and z, so corner 5 is (1, -1, 1): right, bottom,
// far. getWorldFrustrumPlanes picks corners by this numbering, and getFrustrumPoints returns the
// same order.
QVector<QVector3D> ShadowMapManagerCulling::getWorldFrustrumPoints(const QMatrix4x4 &projection,
                                                                   const QMatrix4x4 &camera) {
  const QMatrix4x4 toEye = projection.inverted(), toWorld = camera.inverted();
  QVector<QVector3D> corners;
  corners.reserve(8);
  for (int k = 0; k < 8; k++) {
    const QVector4D c((k & 1) ? 1.0f : -1.0f, (k & 2) ? 1.0f : -1.0f, (k & 4) ? 1.0f : -1.0f,
                      1.0f);
    const QVector4D q = toEye * c;
    // Undoing a perspective projection leaves w other than 1, so it is divided out before the
    // camera's inverse is applied.
    const QVector4D r = toWorld * QVector4D(q.toVector3D() / q.w(), 1.0f);
    corners.append(r.toVector3D());
  }
  return corners;
}

// The planes follow the kNear to kBottom indices. Under an ordinary perspective projection each
// triple of corners runs counter-clockwise seen from outside the frustum, which orients the six
// planes alike; keep the order within a triple.
QVector<Plane> ShadowMapManagerCulling::getWorldFrustrumPlanes(const QMatrix4x4 &projection,
                                                               const QMatrix4x4 &camera) {
  const QVector<QVector3D> c = getWorldFrustrumPoints(projection, camera);
  return {Plane(c[0], c[1], c[3]), Plane(c[4], c[6], c[7]), Plane(c[6], c[4], c[0]),
          Plane(c[7], c[6], c[2]), Plane(c[5], c[7], c[3]), Plane(c[4], c[5], c[1])};
}

QVector<QVector3D> ShadowMapManagerCulling::getFrustrumPoints(const QVector<Plane> &p) {
  return {intersectPlanes(p[kLeft], p[kBottom], p[kNear]),
          intersectPlanes(p[kRight], p[kBottom], p[kNear]),
          intersectPlanes(p[kLeft], p[kTop], p[kNear]),
          intersectPlanes(p[kRight], p[kTop], p[kNear]),
          intersectPlanes(p[kLeft], p[kBottom], p[kFar]),
          intersectPlanes(p[kRight], p[kBottom], p[kFar]),
          intersectPlanes(p[kLeft], p[kTop], p[kFar]),
          intersectPlanes(p[kRight], p[kTop], p[kFar])};
}

// A null argument leaves the earlier camera in place. New data reaches the receiver and caster
// points only through another setupPost.
bool ShadowMapManagerCulling::setupCameras(const QMatrix4x4 *projection,
                                           const QMatrix4x4 *camera) {
  if (!projection || !camera) return false;
  cameraFrustrumPlanes = getWorldFrustrumPlanes(*projection, *camera);
  cameraFrustrumPoints = getWorldFrustrumPoints(*projection, *camera);
  camerasSet = true;
  return true;
}

bool ShadowMapManagerCulling::setupScene(const QPair<QVector3D, QVector3D> *bounds) {
  if (!bounds) return false;
  sceneCorners = Bounds(bounds->first, bounds->second).corners();
  sceneSet = true;
  return true;
}

// With a scene, receivers are cut to the camera's view but casters keep the whole scene box, since
// something out of view can still throw a shadow into it. With a camera alone, its corners serve
// as both and postSet is left as it was.
bool ShadowMapManagerCulling::setupPost() {
  if (sceneSet) {
    receiverPoints = camerasSet ? Bounds(sceneCorners)
                                      .frustrumClipped(cameraFrustrumPlanes, cameraFrustrumPoints,
                                                       QVector<Plane>())
                                : sceneCorners;
    casterPoints = sceneCorners;
    postSet = true;
    return true;
  }
  if (camerasSet) {
    receiverPoints = casterPoints = cameraFrustrumPoints;
    return true;
  }
  return false;
}

void ShadowMapManagerCulling::setupLightCSMData(Light *light, ProcessCSMData &csm) {
  csm.enabled = false;
  csm.levels = 1;
  if (light->csmLevels() >= 2 && sceneSet && camerasSet) {
    csm.enabled = true;
    csm.levels = light->csmLevels();
    csm.start = nearestScenePoint(cameraFrustrumPlanes[kNear], cameraFrustrumPlanes[kFar],
                                  sceneCorners);
    csm.end = nearestScenePoint(cameraFrustrumPlanes[kFar], cameraFrustrumPlanes[kNear],
                                sceneCorners);
    csm.range = csm.end - csm.start;
    csm.sceneBox = Bounds(sceneCorners);
  }
}

// The split is quadratic, with thin slices near the camera: of 4 levels, level 0 covers 0 to
// 0.0625 of the range and level 3 covers 0.5625 to 1. The result refers to csm.points, which the
// next call overwrites, or to receiverPoints when cascades are off; level and extraPlanes then
// have no effect.
const QVector<QVector3D> &ShadowMapManagerCulling::getSceneCameraFrustrumPointsCSM(
    int level, ProcessCSMData &csm, const QVector<Plane> &extraPlanes) {
  if (!csm.enabled) return receiverPoints;
  const float a = float(level) / float(csm.levels), b = float(level + 1) / float(csm.levels);
  const float t0 = a * a, t1 = b * b;
  const QVector3D p0 = csm.start + csm.range * t0, p1 = csm.start + csm.range * t1;
  QVector<Plane> planes = cameraFrustrumPlanes;
  planes[kNear] = Plane(planes[kNear].normal(), p0);
  planes[kFar] = Plane(planes[kFar].normal(), p1);
  csm.points = csm.sceneBox.frustrumClipped(planes, getFrustrumPoints(planes), extraPlanes);
  return csm.points;
}

bool ShadowMapManagerCulling::processLightDirectional(RenderData &data,
                                                      RenderData::ProjectorInfo &info,
                                                      Light *light, bool &changed) {
  if (!postSet) return false;
  ProcessCSMData csm;
  setupLightCSMData(light, csm);
  const QMatrix4x4 &l = light->transform();
  const QMatrix4x4 li = l.inverted();
  // A skipped level takes no layer, so a layer's number need not be its level. changed is only
  // ever raised here; clearing it is up to the caller.
  for (int level = 0; level < csm.levels && info.index + info.count < 32; level++) {
    const QVector<QVector3D> &pts = getSceneCameraFrustrumPointsCSM(level, csm, QVector<Plane>());
    if (pts.isEmpty()) continue;
    const Bounds b1 = lightSpaceBounds(li, pts);
    const QVector3D lo = b1.boxLowerBounds(), hi = b1.boxUpperBounds();

    // Stretching the receiver box far towards lower z takes in the casters in front of it; the
    // clipped caster box then gives zmin, where depth has to begin.
    const Bounds b2(QVector3D(lo.x(), lo.y(), -1e20f), hi);
    const Bounds b3 = lightSpaceBounds(li, casterPoints);
    const Bounds b4(b3.frustrumClipped(b2.planes(), b2.corners(), QVector<Plane>()));
    const float zmin = b4.boxLowerBounds().z();
    // Receivers flat in light space, or no caster left after the clipping,
    // leave nothing to fit a projection to: the level gets no layer.
    if (!positiveFinite(hi.x() - lo.x()) || !positiveFinite(hi.y() - lo.y()) ||
        !positiveFinite(hi.z() - zmin))
      continue;

    QMatrix4x4 m;
    // The flip gives m * li a negative determinant whether or not the light's transform mirrors,
    // so winding stays the same from light to light.
    if (l.determinant() > 0) m.scale(1.0f, -1.0f, 1.0f);
    // The 0.99 margin shrinks the footprint about its centre: taken about
    // the light's axis it would push receivers far from that axis off the
    // layer.
    m.scale(2.0f / (hi.x() - lo.x()), 2.0f / (hi.y() - lo.y()), 1.0f);
    m.scale(0.99f, 0.99f, 1.0f / (hi.z() - zmin));
    // Receivers with x from 10 to 30 are centred on 20 and end at -0.99 and 0.99; depth runs from
    // 0 at zmin to 1 at hi.z.
    m.translate(-(hi.x() + lo.x()) / 2.0f, -(hi.y() + lo.y()) / 2.0f, -zmin);
    if (data.setTransform(int(info.index + info.count), m * li)) changed = true;
    info.count++;
  }
  return true;
}

bool ShadowMapManagerCulling::processLightPoint(RenderData &data,
                                                RenderData::ProjectorInfo &info, Light *light,
                                                bool &changed) {
  if (!postSet) return false;
  ProcessCSMData csm;
  setupLightCSMData(light, csm);
  // Columns: the images of the x, y and z axes.
  static const float faces[6][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},  {-1, 0, 0, 0, 1, 0, 0, 0, -1},
                                    {0, 1, 0, 0, 0, 1, 1, 0, 0},  {0, 1, 0, 0, 0, -1, -1, 0, 0},
                                    {0, 0, 1, 1, 0, 0, 0, 1, 0},  {0, 0, 1, 1, 0, 0, 0, -1, 0}};
  for (int f = 0; f < 6; f++) {
    const float *c = faces[f];
    // The constructor takes rows while the table holds columns, hence the steps of three.
    const QMatrix4x4 face(c[0], c[3], c[6], 0, c[1], c[4], c[7], 0, c[2], c[5], c[8], 0, 0, 0, 0,
                          1);
    const QMatrix4x4 w = light->transform() * face;
    const QMatrix4x4 wi = w.inverted();
    const QVector<Plane> facePlane{
        Plane((w * QVector4D(0, 0, 1, 0)).toVector3D().normalized(), w.map(QVector3D(0, 0, 0)))};
    for (int level = 0; level < csm.levels && info.index + info.count < 32; level++) {
      const QVector<QVector3D> &pts = getSceneCameraFrustrumPointsCSM(level, csm, facePlane);
      if (pts.isEmpty()) continue;
      const Bounds b = lightSpaceBounds(wi, pts);
      const QVector3D lo = b.boxLowerBounds(), hi = b.boxUpperBounds();
      if (hi.z() <= 0.001f) continue;
      // The near distance is at least a thousandth of the far one, which bounds the loss of depth
      // precision: for z from 0.1 to 500 it becomes 0.5, and the planes lie at 0.475 and 525 after
      // the margins.
      const float nearZ = std::max(lo.z(), std::max(hi.z() / 1000.0f, 0.001f));
      if (nearZ >= hi.z()) continue;
      QMatrix4x4 p;
      p.perspective(91.0f, 1.0f, nearZ * 0.95f, hi.z() * 1.05f);
      if (w.determinant() > 0) p.scale(1.0f, -1.0f, 1.0f);
      if (data.setTransform(int(info.index + info.count), p * wi)) changed = true;
      info.count++;
    }
  }
  return true;
}

}  // namespace Velmont::Pyx
