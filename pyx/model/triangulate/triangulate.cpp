// Ear-clipping triangulation (see pyx/model/triangulate.h).
#include <pyx/model/triangulate.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Holds both polygon corners projected into their own plane and the plain 2D points of
// FindDegenerateTriangle.
struct P2 {
  float x, y;
};

// A zero-length vector stays zero instead of dividing by zero, so its cross and dot products with
// anything are 0.
P2 unit(P2 w) {
  const float len = std::sqrt(w.x * w.x + w.y * w.y);
  if (len == 0.0f) return P2{0.0f, 0.0f};
  return P2{w.x / len, w.y / len};
}

P2 sub(P2 a, P2 b) { return P2{a.x - b.x, a.y - b.y}; }
float cross(P2 a, P2 b) { return a.x * b.y - a.y * b.x; }
float dot(P2 a, P2 b) { return a.x * b.x + a.y * b.y; }

QVector3D position(const float *positions, int32_t vertex) {
  // Widened before the multiplication, so that large vertex numbers don't overflow 32 bits.
  const float *p = positions + int64_t(vertex) * 3;
  return QVector3D(p[0], p[1], p[2]);
}

// Node of a ring linked by local corner numbers. Clipped corners stay in the array with active
// false, so numbers remain valid while next and prev skip over them.
struct Corner {
  int next, prev;
  float cross, cosine;
  bool active, ear;
};

// Recomputes one corner from its current neighbours. It is an ear if it is convex in ring
// direction and no other active corner lies in or on its triangle.
void evaluate(std::vector<Corner> &c, const std::vector<P2> &pts, int a) {
  Corner &k = c[a];
  const P2 e1 = unit(sub(pts[k.next], pts[a]));
  const P2 e2 = unit(sub(pts[k.prev], pts[a]));
  k.cross = cross(e1, e2);
  k.cosine = dot(e1, e2);
  k.ear = k.cross > 0.0f;
  if (!k.ear) return;
  const P2 pa = pts[a], pn = pts[k.next], pp = pts[k.prev];
  const P2 d1 = unit(sub(pn, pa)), d2 = unit(sub(pp, pn)), d3 = unit(sub(pa, pp));
  auto same = [](P2 u, P2 v) { return u.x == v.x && u.y == v.y; };
  for (int i = 0; i < int(c.size()); i++) {
    if (i == a || i == k.next || i == k.prev || !c[i].active) continue;
    const P2 q = pts[i];
    // Corners at the same place as a triangle corner don't block it; without this skip the >=
    // tests below would count them as inside.
    if (same(q, pa) || same(q, pn) || same(q, pp)) continue;
    const P2 t1 = unit(sub(q, pa)), t2 = unit(sub(q, pn)), t3 = unit(sub(q, pp));
    if (cross(d1, t1) >= 0.0f && cross(d2, t2) >= 0.0f && cross(d3, t3) >= 0.0f) {
      k.ear = false;
      return;
    }
  }
}

// The active ear of the smallest angle, the lowest corner on ties; -1 for
// none.
int findEar(const std::vector<Corner> &c) {
  int best = -1;
  // The cosine falls as the angle grows, so the largest cosine marks the sharpest corner.
  for (int i = 0; i < int(c.size()); i++)
    if (c[i].active && c[i].ear && (best < 0 || c[i].cosine > c[best].cosine)) best = i;
  return best;
}

// Triangles of local corner numbers; false when the polygon gives none.
bool clipEars(const std::vector<P2> &pts, bool reversed, std::vector<int> &tris) {
  const int n = int(pts.size());
  if (n < 3) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("Cannot triangulate a polygon with fewer than 3 vertices"));
    return false;
  }
  if (n == 3) {
    tris = reversed ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 1, 2};
    return true;
  }
  if (n == 4) {
    // The diagonal always joins corners 1 and 3; reversed only changes the winding of the two
    // triangles.
    tris = reversed ? std::vector<int>{0, 3, 1, 1, 3, 2} : std::vector<int>{0, 1, 3, 1, 2, 3};
    return true;
  }
  std::vector<Corner> c(n);
  for (int i = 0; i < n; i++) {
    c[i] = Corner{(i + 1) % n, (i - 1 + n) % n, 0.0f, 0.0f, true, false};
    // With the links swapped, a clockwise polygon is walked counterclockwise, so a positive cross
    // product means convex in both cases.
    if (reversed) std::swap(c[i].next, c[i].prev);
  }
  for (int i = 0; i < n; i++) evaluate(c, pts, i);
  tris.reserve(size_t(n - 2) * 3);
  for (int active = n; active > 3; active--) {
    const int best = findEar(c);
    if (best < 0) {
      pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("Unable to triangulate polygon."));
      tris.clear();
      return false;
    }
    const int p = c[best].prev, q = c[best].next;
    tris.insert(tris.end(), {p, best, q});
    c[p].next = q;
    c[q].prev = p;
    c[best].active = false;
    // Only p and q got new neighbours, so only they are evaluated again; the other corners keep
    // their flags.
    evaluate(c, pts, p);
    evaluate(c, pts, q);
  }
  // Three corners remain and form the last triangle, giving n - 2 in all: a pentagon has two ears
  // clipped and yields 9 entries.
  for (int i = 0; i < n; i++) {
    if (!c[i].active) continue;
    tris.insert(tris.end(), {c[i].prev, i, c[i].next});
    break;
  }
  return true;
}

// Sums the cross products of successive positions, which gives twice the area vector, so concave
// outlines work too and the normal sees the corners counterclockwise. A zero sum stays a zero
// normal.
QVector3D polygonNormal(int count, const int32_t *corners, const float *positions) {
  QVector3D sum;
  for (int i = 0; i < count; i++) {
    const QVector3D prev = position(positions, corners[(i - 1 + count) % count]);
    sum += QVector3D::crossProduct(prev, position(positions, corners[i]));
  }
  return sum.normalized();
}

template <typename T>
void triangulate(const QVector3D &normal, int count, const int32_t *corners,
                 const float *positions, QVector<T> &out) {
  std::vector<P2> pts(size_t(count > 0 ? count : 0));
  if (count >= 3) {
    QVector3D up(0.0f, 1.0f, 0.0f);
    // An up vector nearly parallel to the normal would make the cross product below almost vanish.
    if (std::fabs(QVector3D::dotProduct(normal, up)) > 0.9f) up = QVector3D(0.0f, 0.0f, 1.0f);
    // u, v and normal form a right-handed frame, so counterclockwise around the normal stays
    // counterclockwise in the plane. Normal (0, 0, 1) gives u = (1, 0, 0) and v = (0, 1, 0).
    const QVector3D u = QVector3D::crossProduct(up, normal).normalized();
    const QVector3D v = QVector3D::crossProduct(normal, u).normalized();
    const QVector3D p0 = position(positions, corners[0]);
    for (int i = 0; i < count; i++) {
      // Taken relative to the first corner, which keeps float precision for polygons far from the
      // origin.
      const QVector3D d = position(positions, corners[i]) - p0;
      pts[i] = P2{QVector3D::dotProduct(u, d), QVector3D::dotProduct(v, d)};
    }
  }
  // Minus twice the signed area: the counterclockwise unit square gives -2, and seen from behind
  // it gives 2, which selects the reversed order.
  float s = 0.0f;
  for (int i = 0; i < count; i++) {
    const P2 a = pts[(i - 1 + count) % count], b = pts[i];
    s += (b.x - a.x) * (b.y + a.y);
  }
  std::vector<int> tris;
  // On failure the caller's list is left untouched.
  if (!clipEars(pts, s > 0.0f, tris)) return;
  // Room for the new entries, growing geometrically: an exact reserve per
  // polygon would copy the whole list for every face of a model.
  const int needed = out.size() + int(tris.size());
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
  // Maps local corner numbers back to vertex numbers. For 16-bit lists the cast keeps the low
  // bits, so 70000 becomes 4464.
  for (int t : tris) out.append(T(uint32_t(corners[t])));
}

}  // namespace

// Uses the polygon's own normal, so the triangles keep the winding of the corners. Fewer than
// three corners pass on a zero normal and end in the warning of clipEars.
void Triangulate3D(int count, const int32_t *corners, const float *positions,
                   QVector<uint32_t> &out) {
  Triangulate3D(count >= 3 ? polygonNormal(count, corners, positions) : QVector3D(), count,
                corners, positions, out);
}

// The given normal decides the winding: a polygon that is clockwise around it comes out with its
// triangles turned.
void Triangulate3D(const QVector3D &normal, int count, const int32_t *corners,
                   const float *positions, QVector<uint32_t> &out) {
  triangulate(normal, count, corners, positions, out);
}

void Triangulate3D(int count, const int32_t *corners, const float *positions,
                   QVector<uint16_t> &out) {
  Triangulate3D(count >= 3 ? polygonNormal(count, corners, positions) : QVector3D(), count,
                corners, positions, out);
}

void Triangulate3D(const QVector3D &normal, int count, const int32_t *corners,
                   const float *positions, QVector<uint16_t> &out) {
  triangulate(normal, count, corners, positions, out);
}

// Returns the offset into corners of the first collapsed triangle at or after start, or -1. Points
// have two floats each here, not three. The range from start to end must hold whole triangles, as
// three corners are read per step.
int32_t FindDegenerateTriangle(uint32_t end, const uint32_t *corners, const float *points,
                               uint32_t start) {
  // The 64-bit offset can't wrap around when end is close to the 32-bit limit.
  for (uint64_t offset = start; offset < end; offset += 3) {
    const P2 p0{points[corners[offset] * 2], points[corners[offset] * 2 + 1]};
    const P2 p1{points[corners[offset + 1] * 2], points[corners[offset + 1] * 2 + 1]};
    const P2 p2{points[corners[offset + 2] * 2], points[corners[offset + 2] * 2 + 1]};
    const P2 e01 = unit(sub(p1, p0)), e12 = unit(sub(p2, p1)), e20 = unit(sub(p0, p2));
    // Two edges count as parallel when the cosine between them is within 0.00001 of 1 or -1, an
    // angle of about 0.26 degrees. All three pairs are tested because an edge between equal points
    // has a zero direction and only the remaining pair reveals the collapse.
    if (1.0f - std::fabs(dot(e01, e12)) < 0.00001f || 1.0f - std::fabs(dot(e12, e20)) < 0.00001f ||
        1.0f - std::fabs(dot(e20, e01)) < 0.00001f)
      return int32_t(offset);
  }
  return -1;
}

}  // namespace Velmont::Pyx
