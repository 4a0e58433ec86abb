// Planes, boxes and the clipping of a box against a frustum (see
// pyx/gl/bounds.h).
#include <pyx/gl/bounds.h>

#include <limits>

namespace Velmont::Pyx {

namespace {

// Cuts a box and a frustum against each other and supplies the plane and box arithmetic for it.
// Both solids become six four-cornered faces, which are clipped by one plane after another, and
// the surviving vertices are gathered as a point list. Two conventions hold this together: the
// kept side of a plane has signed distance <= 0, so normals point outwards, and corner numbers
// follow Bounds::corners(). Products are summed in double to limit rounding before the result goes
// back to float.
double Dot(const QVector3D &a, const QVector3D &b) {
  return double(a.x()) * b.x() + double(a.y()) * b.y() + double(a.z()) * b.z();
}

// The faces of a box (or a frustum given by its eight corners) as corner
// quadruples.
const int kFaces[6][4] = {{0, 1, 3, 2}, {1, 5, 7, 3}, {5, 4, 6, 7},
                          {4, 0, 2, 6}, {2, 3, 7, 6}, {4, 5, 1, 0}};

using Polygon = QVector<QVector3D>;

// Needs at least eight corners, numbered as in Bounds::corners(). Face {0, 1, 3, 2} walks round
// the lower z side, so neighbours in a polygon share an edge.
QVector<Polygon> Faces(const QVector<QVector3D> &corners) {
  QVector<Polygon> faces;
  faces.reserve(6);
  for (const auto &f : kFaces) faces.append({corners[f[0]], corners[f[1]], corners[f[2]], corners[f[3]]});
  return faces;
}

// Cuts every polygon by one plane, keeping the side of signed distance <= 0.
QVector<Polygon> ClipByPlane(const QVector<Polygon> &polygons, const Plane &plane) {
  QVector<Polygon> out;
  out.reserve(polygons.size());
  for (const Polygon &polygon : polygons) {
    if (polygon.size() < 2) continue;
    Polygon clipped;
    // Starting from the last vertex makes the first pass handle the closing edge.
    QVector3D prev = polygon.last();
    float d2 = plane.DistanceTo(prev);
    for (const QVector3D &cur : polygon) {
      const float d1 = plane.DistanceTo(cur);
      // A crossing is added only when the ends lie strictly on opposite sides; a vertex on the
      // plane is kept by the test below, and would otherwise appear twice. With d1 = -1 and d2 = 3
      // the factor is -1 / -4 = 0.25, a quarter of the way from cur to prev. It goes in before cur
      // to keep the order round the outline.
      if (d1 != 0.0f && d2 != 0.0f && (d1 < 0.0f) != (d2 < 0.0f))
        clipped.append(cur + (prev - cur) * (d1 / (d1 - d2)));
      if (d1 <= 0.0f) clipped.append(cur);
      prev = cur;
      d2 = d1;
    }
    if (!clipped.isEmpty()) out.append(clipped);
  }
  return out;
}

// The polygons are taken by value and replaced after each cut. Shared corners are not merged: an
// uncut box adds 6 * 4 = 24 points.
void ClipAndAppend(QVector<Polygon> polygons, const QVector<Plane> &first,
                   const QVector<Plane> &second, QVector<QVector3D> *points) {
  for (const Plane &plane : first) polygons = ClipByPlane(polygons, plane);
  for (const Plane &plane : second) polygons = ClipByPlane(polygons, plane);
  for (const Polygon &polygon : polygons) *points += polygon;
}

}  // namespace

Plane::Plane() : _normal(0.0f, 0.0f, 0.0f), _distance(0.0f) {}

Plane::Plane(const QVector3D &normal, float distance) : _normal(normal), _distance(distance) {}

// The normal is stored as given, so distances come out scaled by its length unless it is a unit
// vector.
Plane::Plane(const QVector3D &normal, const QVector3D &point)
    : _normal(normal), _distance(float(Dot(normal, point))) {}

// The points (0,0,0), (1,0,0), (0,1,0) give the normal (0,0,1). Collinear points give a zero
// normal. _distance reads _normal, so _normal must be declared first in the class.
Plane::Plane(const QVector3D &p0, const QVector3D &p1, const QVector3D &p2)
    : _normal(QVector3D::crossProduct(p1 - p0, p2 - p0).normalized()),
      _distance(float(Dot(_normal, p0))) {}

float Plane::DistanceTo(const QVector3D &p) const {
  return float(Dot(_normal, p) - double(_distance));
}

// The comparison with zero is exact, with no tolerance for rounding.
int Plane::WhichSide(const QVector3D &p) const {
  const float d = DistanceTo(p);
  return d < 0.0f ? -1 : (d > 0.0f ? 1 : 0);
}

Bounds::Bounds() : _lower(0.0f, 0.0f, 0.0f), _upper(0.0f, 0.0f, 0.0f) {}

Bounds::Bounds(const QVector3D &lower, const QVector3D &upper) : _lower(lower), _upper(upper) {}

// An empty list leaves lower at the largest float and upper at its negative, a box for which
// isInside() is false everywhere and isNull() is false as well.
Bounds::Bounds(const QVector<QVector3D> &points) {
  const float big = std::numeric_limits<float>::max();
  float lo[3] = {big, big, big}, hi[3] = {-big, -big, -big};
  for (const QVector3D &p : points) {
    for (int i = 0; i < 3; ++i) {
      if (p[i] < lo[i]) lo[i] = p[i];
      if (p[i] > hi[i]) hi[i] = p[i];
    }
  }
  _lower = QVector3D(lo[0], lo[1], lo[2]);
  _upper = QVector3D(hi[0], hi[1], hi[2]);
}

// True for a box shrunk to a single point anywhere, not just at the origin; a flat box is not
// null.
bool Bounds::isNull() const {
  return _lower.x() == _upper.x() && _lower.y() == _upper.y() && _lower.z() == _upper.z();
}

// Points on the faces count as inside.
bool Bounds::isInside(const QVector3D &p) const {
  for (int i = 0; i < 3; ++i)
    if (!(_lower[i] <= p[i] && p[i] <= _upper[i])) return false;
  return true;
}

bool Bounds::isInside(const float *p) const {
  return isInside(QVector3D(p[0], p[1], p[2]));
}

Bounds Bounds::transform(const QMatrix4x4 &m) const {
  QVector<QVector3D> points;
  for (const QVector3D &c : {_lower, _upper}) {
    const double v[4] = {c.x(), c.y(), c.z(), 1.0};
    double r[3];
    for (int j = 0; j < 3; ++j) {
      r[j] = 0.0;
      for (int k = 0; k < 4; ++k) r[j] += v[k] * double(m(k, j));
    }
    points.append(QVector3D(float(r[0]), float(r[1]), float(r[2])));
  }
  return Bounds(points);
}

// The bits of k choose upper over lower for x, y and z in turn: k = 5 gives upper x, lower y,
// upper z. kFaces and planes() depend on this order.
QVector<QVector3D> Bounds::corners() const {
  QVector<QVector3D> corners;
  corners.reserve(8);
  for (int k = 0; k < 8; ++k)
    corners.append(QVector3D(k & 1 ? _upper.x() : _lower.x(), k & 2 ? _upper.y() : _lower.y(),
                             k & 4 ? _upper.z() : _lower.z()));
  return corners;
}

// The normals point out of the box, as ClipByPlane() needs. For a lower z of -1 the first plane
// has distance 1, and a point at z = 0 lies at -1, inside.
QVector<Plane> Bounds::planes() const {
  const QVector<QVector3D> c = corners();
  return {Plane(QVector3D(0, 0, -1), c[3]), Plane(QVector3D(0, 0, 1), c[7]),
          Plane(QVector3D(-1, 0, 0), c[2]), Plane(QVector3D(0, 1, 0), c[3]),
          Plane(QVector3D(1, 0, 0), c[1]),  Plane(QVector3D(0, -1, 0), c[0])};
}

// Two passes are needed: when the frustum lies wholly inside the box, the box's faces are all cut
// away and only the frustum's own faces yield points. The result may hold duplicates, and is empty
// when nothing overlaps.
QVector<QVector3D> Bounds::frustrumClipped(const QVector<Plane> &frustumPlanes,
                                           const QVector<QVector3D> &frustumCorners,
                                           const QVector<Plane> &extraPlanes) const {
  QVector<QVector3D> points;
  ClipAndAppend(Faces(corners()), frustumPlanes, extraPlanes, &points);
  // A frustum is given by all eight corners or not at all.
  if (frustumCorners.size() >= 8) ClipAndAppend(Faces(frustumCorners), planes(), extraPlanes, &points);
  return points;
}

}  // namespace Velmont::Pyx
