// Oriented planes and axis-aligned boxes, for fitting shadow projections to
// what a camera sees.
//
// Vectors are single precision; the arithmetic is done in double and
// rounded to float where a result is stored.  Plain values: any thread.
#ifndef PYX_GL_BOUNDS_H
#define PYX_GL_BOUNDS_H

#include <QMatrix4x4>
#include <QVector3D>
#include <QVector>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

// The plane of the points p with dot(normal, p) = distance; the signed
// distance of p is dot(normal, p) - distance, positive on the side the
// normal points to.  The normal is normalised only by the three-point form.
class PYXGL_EXPORT Plane {
 public:
  // Normal (0, 0, 0), distance 0.
  Plane();
  Plane(const QVector3D &normal, float distance);
  // The plane through point with that normal.
  Plane(const QVector3D &normal, const QVector3D &point);
  // The plane through three points, normal along (p1 - p0) x (p2 - p0),
  // normalised; collinear points give a zero normal (every point on it).
  Plane(const QVector3D &p0, const QVector3D &p1, const QVector3D &p2);

  const QVector3D &normal() const { return _normal; }
  float distance() const { return _distance; }
  float DistanceTo(const QVector3D &p) const;
  // -1, 0 or +1: the sign of DistanceTo(p).
  int WhichSide(const QVector3D &p) const;

 private:
  QVector3D _normal;
  float _distance;
};

// The box from lower to upper corner (lower <= upper is not enforced).
// Corner k takes x, y and z from the upper corner where bits 0, 1 and 2 of
// k are set, from the lower corner otherwise.
class PYXGL_EXPORT Bounds {
 public:
  // Both corners (0, 0, 0).
  Bounds();
  Bounds(const QVector3D &lower, const QVector3D &upper);
  // The componentwise minimum and maximum of the points; for no points the
  // lower corner is the largest float in every component and the upper
  // corner its negation (the empty box that any union replaces).
  explicit Bounds(const QVector<QVector3D> &points);

  // The corners are equal in all three components.
  bool isNull() const;
  QVector3D boxLowerBounds() const { return _lower; }
  QVector3D boxUpperBounds() const { return _upper; }
  // lower <= p <= upper in every component; the pointer form reads three
  // floats.
  bool isInside(const QVector3D &p) const;
  bool isInside(const float *p) const;
  // The box of the two stored corners taken as row vectors (x, y, z, 1)
  // times m, the fourth component dropped without dividing: translations
  // go in m's last row.  Only the two stored corners are mapped.
  Bounds transform(const QMatrix4x4 &m) const;
  // The eight corners, in corner order.
  QVector<QVector3D> corners() const;
  // The six outward planes: -z through corner 3, +z through 7, -x through
  // 2, +y through 3, +x through 1, -y through 0.  Points inside have signed
  // distance <= 0 to each.
  QVector<Plane> planes() const;
  // The points spanning the intersection of the box with a frustum: the
  // box's faces clipped by frustumPlanes then extraPlanes (outward normals,
  // distance <= 0 kept), followed, when frustumCorners holds the frustum's
  // eight corners in corner order, by the frustum's faces clipped by the
  // box's planes then extraPlanes.  Points may repeat.
  QVector<QVector3D> frustrumClipped(const QVector<Plane> &frustumPlanes,
                                     const QVector<QVector3D> &frustumCorners,
                                     const QVector<Plane> &extraPlanes) const;

 private:
  QVector3D _lower;
  QVector3D _upper;
};

}  // namespace Velmont::Pyx

#endif
