// Primitive solids: entry and exit distances of random rays against an
// independent solve (quadric and slab roots, classified by an inside
// predicate at the midpoints between them), the inside test against the
// parity of crossings, the records' kinds, normals and middle form, the
// bounds, the list form and the allocation failure of creation.
#include <brevik/matrix.h>
#include <brevik/prim.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "faultinject.h"

namespace {

// A unique_ptr does not call its deleter on a null pointer, so a Solid built from a failed
// creation is destroyed without reaching PrimObjDestroy.
struct SolidDeleter {
  void operator()(PrimObj *s) const { PrimObjDestroy(s); }
};
using Solid = std::unique_ptr<PrimObj, SolidDeleter>;

Solid Make(int type) { return Solid(PrimObjCreate(type, nullptr)); }

Vector V(double x, double y, double z) { return Vector{x, y, z}; }

// The input must not be the zero vector, which would give 0/0 and NaN components. Unit directions
// make the ray parameter t a plain distance.
Vector Unit(Vector v) {
  double l = sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return V(v.x / l, v.y / l, v.z / l);
}

// Rotation R_y(h) R_x(p) R_z(b) applied to column vectors, built here from
// the elementary rotations.
struct Rot {
  double m[3][3];
};

Rot Mul(const Rot &a, const Rot &b) {
  // The zero initialisation is needed because the loop accumulates with +=. For column vectors the
  // product applies b first, then a.
  Rot r{};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      for (int k = 0; k < 3; k++) r.m[i][j] += a.m[i][k] * b.m[k][j];
  return r;
}

// Angles are in radians. A vector is turned about z by b first, then about x by p, then about y by
// h. With h = pi/2 and the others zero, (0, 0, 1) goes to (sin h, 0, cos h) = (1, 0, 0).
Rot HPB(double h, double p, double b) {
  Rot ry = {{{cos(h), 0, sin(h)}, {0, 1, 0}, {-sin(h), 0, cos(h)}}};
  Rot rx = {{{1, 0, 0}, {0, cos(p), -sin(p)}, {0, sin(p), cos(p)}}};
  Rot rz = {{{cos(b), -sin(b), 0}, {sin(b), cos(b), 0}, {0, 0, 1}}};
  return Mul(ry, Mul(rx, rz));
}

// World to local: the transpose of the rotation.
Vector ToLocal(const Rot &r, const Vector &v) {
  // Each component is the dot product of v with one column of r. This inverts r only because r is
  // a pure rotation; a scaled or sheared matrix would need a real inverse.
  return V(r.m[0][0] * v.x + r.m[1][0] * v.y + r.m[2][0] * v.z,
           r.m[0][1] * v.x + r.m[1][1] * v.y + r.m[2][1] * v.z,
           r.m[0][2] * v.x + r.m[1][2] * v.y + r.m[2][2] * v.z);
}

// The solid as the oracle sees it, in local coordinates.
struct Shape {
  int type;
  // Semi-axes for the sphere, half extents for the cube, the radius in s[0] for the cylinder. The
  // cone does not read them.
  double s[3];       // sizes
  // Read for the cylinder and cone only; tan2 is the squared tangent of the cone's half angle, so
  // the cone's radius at height z is |z| sqrt(tan2).
  double zmin, zmax, tan2;
};

// Comparisons include the surface itself. Types without a case, such as the plane, have no inside
// here.
bool Inside(const Shape &sh, const Vector &d) {
  switch (sh.type) {
    case PRIM_SPHERE:
      return d.x * d.x / (sh.s[0] * sh.s[0]) + d.y * d.y / (sh.s[1] * sh.s[1]) +
                 d.z * d.z / (sh.s[2] * sh.s[2]) <=
             1;
    case PRIM_CUBE:
      return fabs(d.x) <= sh.s[0] && fabs(d.y) <= sh.s[1] && fabs(d.z) <= sh.s[2];
    case PRIM_CYLINDER:
      return d.x * d.x + d.y * d.y <= sh.s[0] * sh.s[0] && d.z >= sh.zmin && d.z <= sh.zmax;
    case PRIM_CONE:
      // Squaring z drops its sign, so with zmin below zero both nappes count as inside. With tan2
      // = 0.25 the radius is 1 at z = 2 and also at z = -2.
      return d.x * d.x + d.y * d.y <= d.z * d.z * sh.tan2 && d.z >= sh.zmin && d.z <= sh.zmax;
  }
  return false;
}

// Appends zero, one or two real roots of a t^2 + b t + c. When a is negative, as it can be for a
// cone, the larger root is pushed first, so the caller has to sort.
void QuadRoots(double a, double b, double c, std::vector<double> *out) {
  // The quadratic term vanishes for a ray along the cylinder's axis, where b is zero too and
  // nothing is added, or along a cone's slant, where a single root can remain.
  if (a == 0) {
    if (b != 0) out->push_back(-c / b);
    return;
  }
  double d = b * b - 4 * a * c;
  // A zero discriminant passes this test and pushes the same root twice; OracleSpan sees the zero
  // gap and declines to judge the ray.
  if (d < 0) return;
  out->push_back((-b - sqrt(d)) / (2 * a));
  out->push_back((-b + sqrt(d)) / (2 * a));
}

// Every t where the local ray o + t l meets a bounding surface of the shape.
std::vector<double> Breakpoints(const Shape &sh, const Vector &o, const Vector &l) {
  // The roots belong to the unbounded surfaces, so a cylinder's side may be met beyond its caps.
  // That is harmless, since OracleSpan tests the pieces between the roots and needs no surface
  // left out.
  std::vector<double> t;
  const double ov[3] = {o.x, o.y, o.z}, lv[3] = {l.x, l.y, l.z};
  auto planes = [&](int k, double a, double b) {
    // A ray parallel to the pair of planes never crosses them, and the division would be by zero.
    // Whether it runs between them is left to the midpoint test.
    if (lv[k] != 0) {
      t.push_back((a - ov[k]) / lv[k]);
      t.push_back((b - ov[k]) / lv[k]);
    }
  };
  switch (sh.type) {
    case PRIM_SPHERE: {
      // Substituting o + t l into the sum of (x_k / s_k)^2 = 1 gives A t^2 + B t + C = 0. For a
      // unit sphere, o = (-5, 0, 0) and l = (1, 0, 0) this is t^2 - 10 t + 24, with roots 4 and 6.
      double A = 0, B = 0, C = -1;
      for (int k = 0; k < 3; k++) {
        double w = 1 / (sh.s[k] * sh.s[k]);
        A += w * lv[k] * lv[k];
        B += 2 * w * ov[k] * lv[k];
        C += w * ov[k] * ov[k];
      }
      QuadRoots(A, B, C, &t);
      break;
    }
    case PRIM_CUBE:
      for (int k = 0; k < 3; k++) planes(k, -sh.s[k], sh.s[k]);
      break;
    case PRIM_CYLINDER:
      QuadRoots(l.x * l.x + l.y * l.y, 2 * (o.x * l.x + o.y * l.y),
                o.x * o.x + o.y * o.y - sh.s[0] * sh.s[0], &t);
      planes(2, sh.zmin, sh.zmax);
      break;
    case PRIM_CONE:
      // The leading coefficient is negative when the ray is steeper than the slant. Its two roots
      // then lie on different nappes, and the z planes cut the line down to the part that belongs
      // to the solid.
      QuadRoots(l.x * l.x + l.y * l.y - l.z * l.z * sh.tan2,
                2 * (o.x * l.x + o.y * l.y - o.z * l.z * sh.tan2),
                o.x * o.x + o.y * o.y - o.z * o.z * sh.tan2, &t);
      planes(2, sh.zmin, sh.zmax);
      break;
  }
  std::sort(t.begin(), t.end());
  return t;
}

// The oracle's [entry, exit] of the ray; false when it never enters or the
// case is too close to a tangency or a surface to judge.
bool OracleSpan(const Shape &sh, const Vector &o, const Vector &l, double *entry,
                double *exit, bool *judged) {
  std::vector<double> t = Breakpoints(sh, o, l);
  *judged = true;
  for (size_t i = 0; i < t.size(); i++) {
    // A root near zero puts the ray's origin almost on a bounding surface, where rounding could
    // turn an entering hit into an inside one.
    if (fabs(t[i]) < 1e-6) *judged = false;
    // Two roots this close mean a near tangency or a pass close to an edge, where the solver under
    // test and the oracle may fairly disagree about a hit.
    if (i && t[i] - t[i - 1] < 1e-6) *judged = false;
  }
  bool found = false;
  // No surface is crossed between neighbouring roots, so one midpoint settles the whole piece.
  // Take a cylinder of radius 1, z from -1 to 1, o = (-3, 0, 0), l = (3, 0, 1): the roots sort to
  // -1, 2/3, 1, 4/3, only the midpoint 5/6 is inside, and the span is [2/3, 1].
  for (size_t i = 0; i + 1 < t.size(); i++) {
    double m = (t[i] + t[i + 1]) / 2;
    Vector p = V(o.x + m * l.x, o.y + m * l.y, o.z + m * l.z);
    if (!Inside(sh, p)) continue;
    // Entry is kept from the first inside piece and exit moves on to the last, so adjoining pieces
    // merge. An outside gap between two inside pieces would be swallowed, which a cone with both
    // nappes can produce.
    if (!found) *entry = t[i];
    *exit = t[i + 1];
    found = true;
  }
  // A solid wholly behind the origin counts as a miss. A negative entry with a positive exit is a
  // hit and means that the ray starts inside. When no piece is inside, entry and exit are left
  // unwritten.
  return found && *exit > 0;
}

struct Case {
  // Owning the solid through a unique_ptr makes a Case movable but not copyable.
  Solid solid;
  Shape shape;
  Rot rot;
  bool rotated;
  Vector pos;
};

// deep: a cylinder or cone whose zmin lies below -zmax.
Case RandomCase(std::mt19937_64 &rng, int type, bool rotate, bool deep = false) {
  // The order in which a call's arguments are evaluated is unspecified, so the same seed may give
  // different solids with another compiler. Tests built on this must not depend on particular
  // values.
  std::uniform_real_distribution<double> size(0.5, 3), ang(-3, 3), at(-2, 2);
  Case c;
  c.solid = Make(type);
  PrimObj *s = c.solid.get();
  c.shape.type = type;
  switch (type) {
    case PRIM_SPHERE:
      PSphereSetSize(s, size(rng), size(rng), size(rng));
      break;
    case PRIM_CUBE:
      PCubeSetSize(s, size(rng), size(rng), size(rng));
      break;
    case PRIM_CYLINDER: {
      double zmax = size(rng), u = std::uniform_real_distribution<>(0, 1)(rng);
      // With zmax = 2 the ordinary zmin falls between -1.6 and 1.2, and the deep one between -6.2
      // and -2.2.
      PCylinderSetSize(s, size(rng), deep ? -zmax * (1.1 + 2 * u) : -zmax * 0.8 + zmax * 1.4 * u, zmax);
      break;
    }
    case PRIM_CONE: {
      double zmax = size(rng) + 1, u = std::uniform_real_distribution<>(0, 1)(rng);
      // The ordinary zmin of 0.3 zmax is positive, which keeps the cone on one nappe and its
      // inside span in one piece. A deep cone reaches through the apex into the lower nappe.
      PConeSetSize(s, std::uniform_real_distribution<>(0.2, 1.0)(rng), deep ? -zmax * (1.1 + 2 * u) : zmax * 0.3,
                   zmax);
      break;
    }
  }
  c.pos = V(at(rng), at(rng), at(rng));
  // The position is written and then read back into the same vector. Floats between 1 and 2 are
  // about 1e-7 apart, so comparing against the unrounded doubles would exceed the 1e-9 tolerance
  // on distances.
  PrimObjSetPos(s, &c.pos);
  PrimObjPos(s, &c.pos);  // the float position the solid keeps
  c.rotated = rotate;
  if (rotate) {
    Vector hpb = V(ang(rng), ang(rng), ang(rng));
    PrimObjSetRot(s, &hpb);
    // Built from the same angles but without the library's matrices, so a change in its angle
    // order or signs shows up as wrong distances.
    c.rot = HPB(hpb.x, hpb.y, hpb.z);
  } else {
    // Zero angles give an exact identity, so the later code needs no separate path for unrotated
    // solids.
    c.rot = HPB(0, 0, 0);
  }
  // The oracle takes the sizes the solid holds rather than the random draws, for the same reason
  // as the position. This has to follow the setters above.
  for (int k = 0; k < 3; k++) c.shape.s[k] = s->size[k];
  c.shape.zmin = s->zmin;
  c.shape.zmax = s->zmax;
  double a = s->halfAngle;
  c.shape.tan2 = tan(a) * tan(a);
  return c;
}

// Shoots rays at the solid (half of them aimed near its position, so most
// hit) and checks each judged one against the oracle; counts hits and misses.
void CheckRandomRays(const Case &c, std::mt19937_64 &rng, int rays, int *hits, int *misses) {
  std::uniform_real_distribution<double> at(-8, 8), dir(-1, 1);
  for (int ray = 0; ray < rays; ray++) {
    Vector o = V(at(rng), at(rng), at(rng)), d;
    if (ray % 2) {
      Vector aim = V(c.pos.x + dir(rng), c.pos.y + dir(rng), c.pos.z + dir(rng));
      d = Unit(V(aim.x - o.x, aim.y - o.y, aim.z - o.z));
    } else {
      d = Unit(V(dir(rng), dir(rng), dir(rng)));
    }
    // The origin is moved relative to the position before it is rotated; the direction is rotated
    // only. Rotation keeps lengths, so a local t equals the world t.
    Vector lo = ToLocal(c.rot, V(o.x - c.pos.x, o.y - c.pos.y, o.z - c.pos.z));
    Vector ll = ToLocal(c.rot, d);
    double entry = 0, exit = 0;
    bool judged;
    bool hit = OracleSpan(c.shape, lo, ll, &entry, &exit, &judged);
    // Rays left out here are in neither count, so the callers' lower limits on the counts also
    // guard against this filter discarding nearly everything.
    if (!judged) continue;
    PrimHit h[3];
    int n = PrimObjIntersect(c.solid.get(), &o, &d, h, 0);
    SCOPED_TRACE(testing::Message() << "ray " << ray);
    if (!hit) {
      EXPECT_EQ(n, 0);
      ++*misses;
      continue;
    }
    ++*hits;
    // A failed ASSERT returns from this helper only, dropping the solid's remaining rays while the
    // calling test goes on. It protects the reads of h[1] below.
    ASSERT_EQ(n, 2);
    if (entry > 0) {
      EXPECT_EQ(h[0].kind, PRIM_HIT_ENTER);
      EXPECT_NEAR(h[0].t, entry, 1e-9);
    } else {
      // Starting inside replaces the entry crossing, which lies behind the origin, with a record
      // at t = 0.
      EXPECT_EQ(h[0].kind, PRIM_HIT_INSIDE);
      EXPECT_EQ(h[0].t, 0);
    }
    EXPECT_EQ(h[1].kind, PRIM_HIT_LEAVE);
    EXPECT_NEAR(h[1].t, exit, 1e-9);
    for (int i = 0; i < 2; i++) {
      // The point is checked against the record's own t rather than the oracle's, which allows a
      // much tighter tolerance.
      EXPECT_NEAR(h[i].worldPos.x, o.x + h[i].t * d.x, 1e-12);
      EXPECT_EQ(h[i].solid, c.solid.get());
    }
  }
}

TEST(PrimIntersect, EntryAndExitMatchAnIndependentSolve) {
  std::mt19937_64 rng(7);
  const int types[] = {PRIM_SPHERE, PRIM_CUBE, PRIM_CYLINDER, PRIM_CONE};
  int judgedHits = 0, judgedMisses = 0;
  for (int type : types)
    for (int rotate = 0; rotate < 2; rotate++)
      for (int solid = 0; solid < 20; solid++) {
        Case c = RandomCase(rng, type, rotate);
        SCOPED_TRACE(testing::Message() << "type " << type << " rotated " << rotate << " solid " << solid);
        CheckRandomRays(c, rng, 200, &judgedHits, &judgedMisses);
      }
  // Out of 4 x 2 x 20 x 200 = 32000 rays, these minimums make sure both outcomes were really
  // exercised.
  EXPECT_GT(judgedHits, 3000);
  EXPECT_GT(judgedMisses, 1000);
}

// A cylinder or cone whose zmin lies below -zmax: its box and bounding
// radius cover every point of the solid, so no hit is rejected early.
TEST(PrimBounds, CoverSolidsReachingBelowMinusZmax) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> u(-1, 1);
  int hits = 0, misses = 0, sampled = 0;
  for (int type : {PRIM_CYLINDER, PRIM_CONE})
    for (int rotate = 0; rotate < 2; rotate++)
      for (int solid = 0; solid < 10; solid++) {
        Case c = RandomCase(rng, type, rotate, true);
        SCOPED_TRACE(testing::Message() << "type " << type << " rotated " << rotate << " solid " << solid);
        const PrimObj *s = c.solid.get();
        const float *box = PrimObjBBox(s);
        // The farthest the solid extends along local z from its position. For these solids that is
        // |zmin|, not zmax.
        double reach = std::max(fabs(c.shape.zmin), fabs(c.shape.zmax));
        // The cone is widest at its farthest end: reach 6 and tan2 0.25 give radius 3. Points are
        // drawn from the enclosing box and those outside the solid are dropped.
        double radius = type == PRIM_CYLINDER ? c.shape.s[0] : reach * sqrt(c.shape.tan2);
        for (int i = 0; i < 2000; i++) {
          Vector d = V(radius * u(rng), radius * u(rng), reach * u(rng));
          if (!Inside(c.shape, d)) continue;
          sampled++;
          // Local to world, the reverse of ToLocal: rows of the matrix are used here instead of
          // columns.
          Vector w = V(c.rot.m[0][0] * d.x + c.rot.m[0][1] * d.y + c.rot.m[0][2] * d.z,
                       c.rot.m[1][0] * d.x + c.rot.m[1][1] * d.y + c.rot.m[1][2] * d.z,
                       c.rot.m[2][0] * d.x + c.rot.m[2][1] * d.y + c.rot.m[2][2] * d.z);
          const double p[3] = {c.pos.x + w.x, c.pos.y + w.y, c.pos.z + w.z};
          for (int k = 0; k < 3; k++) {
            ASSERT_GE(p[k], box[k] - 1e-5) << "point " << i;
            ASSERT_LE(p[k], box[k + 3] + 1e-5) << "point " << i;
          }
          // w is still relative to the position, which is the centre of the bounding sphere, so
          // c.pos must not be added for this check. The slack is relative to allow for rounding at
          // different sizes.
          ASSERT_LE(w.x * w.x + w.y * w.y + w.z * w.z, s->radiusSq * (1 + 1e-6)) << "point " << i;
        }
        // The cone's lower nappe has no cap, so only the cylinder's rays are judged.
        if (type == PRIM_CYLINDER) CheckRandomRays(c, rng, 1000, &hits, &misses);
      }
  EXPECT_GT(sampled, 5000);
  EXPECT_GT(hits, 2000);
}

TEST(PrimInside, AgreesWithCrossingParityAndTheOracle) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> near(-3, 3), dir(-1, 1);
  // The cone is left out because InsidePrimObj reports 0 for it, as the next test expects.
  const int types[] = {PRIM_SPHERE, PRIM_CUBE, PRIM_CYLINDER};
  int inside = 0;
  for (int type : types)
    for (int rotate = 0; rotate < 2; rotate++)
      for (int solid = 0; solid < 10; solid++) {
        Case c = RandomCase(rng, type, rotate);
        for (int i = 0; i < 300; i++) {
          Vector p = V(c.pos.x + near(rng), c.pos.y + near(rng), c.pos.z + near(rng));
          Vector d = Unit(V(dir(rng), dir(rng), dir(rng)));
          Vector lp = ToLocal(c.rot, V(p.x - c.pos.x, p.y - c.pos.y, p.z - c.pos.z));
          double entry, exit;
          bool judged;
          // Just the judged flag is used, to skip points too near a surface along this ray; entry
          // and exit may stay unset.
          OracleSpan(c.shape, lp, ToLocal(c.rot, d), &entry, &exit, &judged);
          if (!judged) continue;
          PrimHit h[2];
          int n = PrimObjIntersect(c.solid.get(), &p, &d, h, 0);
          int crossingsAhead = 0;
          // An inside record is not a crossing. From within, the records are inside and leave,
          // giving one crossing and odd parity; from outside they are enter and leave, or none,
          // and parity is even.
          for (int k = 0; k < n; k++)
            if (h[k].kind == PRIM_HIT_ENTER || h[k].kind == PRIM_HIT_LEAVE) crossingsAhead++;
          int in = InsidePrimObj(c.solid.get(), &p);
          EXPECT_EQ(in, crossingsAhead % 2) << "type " << type << " point " << i;
          EXPECT_EQ(in, Inside(c.shape, lp) ? 1 : 0);
          inside += in;
        }
      }
  EXPECT_GT(inside, 500);
}

TEST(PrimInside, CylinderHonoursZminAndPlanesAndConesHaveNoInside) {
  Solid cyl = Make(PRIM_CYLINDER);
  PCylinderSetSize(cyl.get(), 1, 0.5, 2);
  // The point at 0.25 tells a real zmin test from one on |z| <= zmax, which would accept it. The
  // point at 0.5 lies exactly on the lower cap and counts as inside.
  Vector below = V(0, 0, -1), between = V(0, 0, 0.25), in = V(0, 0, 1), cap = V(0, 0, 0.5);
  EXPECT_EQ(InsidePrimObj(cyl.get(), &below), 0);
  EXPECT_EQ(InsidePrimObj(cyl.get(), &between), 0);  // below zmin, above -zmax
  EXPECT_EQ(InsidePrimObj(cyl.get(), &in), 1);
  EXPECT_EQ(InsidePrimObj(cyl.get(), &cap), 1);
  double r, zmax;
  PCylinderSize(cyl.get(), &r, &zmax);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(zmax, 2);

  // Creation accepts the unknown type 9, and the result behaves as an empty solid: nothing is
  // inside it and rays give no records.
  Solid cone = Make(PRIM_CONE), plane = Make(PRIM_PLANE), odd = Make(9);
  PConeSetSize(cone.get(), 0.5, 0.1, 2);
  Vector axis = V(0, 0, 1), origin = V(0, 0, 0);
  EXPECT_EQ(InsidePrimObj(cone.get(), &axis), 0);
  EXPECT_EQ(InsidePrimObj(plane.get(), &origin), 0);
  EXPECT_EQ(InsidePrimObj(odd.get(), &origin), 0);
  Vector o = V(0, 0, -5), d = V(0, 0, 1);
  PrimHit h[3];
  EXPECT_EQ(PrimObjIntersect(odd.get(), &o, &d, h, 0), 0);
}

TEST(PrimIntersect, PlaneRecords) {
  Solid p = Make(PRIM_PLANE);
  PPlaneSetAxis(p.get(), 2);
  PPlaneSetSize(p.get(), 2, 4, 1);
  // With axis 2 and offset 0.5 the plane is z = 0.5, so a ray from z = 3 along +z has t = 0.5 - 3
  // = -2.5.
  PPlaneSetOffset(p.get(), 0.5);
  Vector zero = V(0, 0, 0);
  PrimObjSetPos(p.get(), &zero);
  PrimHit h[3];
  // Behind the origin: negative t, kind 0, normal facing the ray.
  Vector o = V(1, 2, 3), down = V(0, 0, 1);
  ASSERT_EQ(PrimObjIntersect(p.get(), &o, &down, h, 0), 1);
  EXPECT_EQ(h[0].kind, PRIM_HIT_ENTER);
  EXPECT_DOUBLE_EQ(h[0].t, -2.5);
  EXPECT_EQ(h[0].localNormal.z, -1);
  EXPECT_DOUBLE_EQ(h[0].u, 0.75);   // (2 + 1) / 4
  EXPECT_DOUBLE_EQ(h[0].v, 0.75);   // (4 + 2) / 8
  // Parallel: nothing; outside the bounds: nothing.
  Vector side = V(1, 0, 0), far = V(3, 0, 3);
  EXPECT_EQ(PrimObjIntersect(p.get(), &o, &side, h, 0), 0);
  EXPECT_EQ(PrimObjIntersect(p.get(), &far, &down, h, 0), 0);
  // The middle form against the empty second record: two records.
  ASSERT_EQ(PrimObjIntersect(p.get(), &o, &down, h, 1), 2);
  EXPECT_EQ(h[1].kind, PRIM_HIT_MIDDLE);
  // Halfway between the hit at -2.5 and the empty record's zero.
  EXPECT_DOUBLE_EQ(h[1].t, -1.25);
}

TEST(PrimIntersect, StartingInsideSphereAndCube) {
  Solid s = Make(PRIM_SPHERE);
  PSphereSetSize(s.get(), 2, 2, 2);
  Vector c = V(1, 1, 1);
  PrimObjSetPos(s.get(), &c);
  // Locally the origin is at x = 0.5 in a sphere of radius 2, so the ray leaves after 1.5, at
  // world x = 3.
  Vector o = V(1.5, 1, 1), d = V(1, 0, 0);
  PrimHit h[3];
  ASSERT_EQ(PrimObjIntersect(s.get(), &o, &d, h, 0), 2);
  EXPECT_EQ(h[0].kind, PRIM_HIT_INSIDE);
  EXPECT_EQ(h[0].t, 0);
  EXPECT_DOUBLE_EQ(h[0].localPos.x, 0.5);
  EXPECT_EQ(h[0].localNormal.x, 0);
  EXPECT_EQ(h[1].kind, PRIM_HIT_LEAVE);
  EXPECT_DOUBLE_EQ(h[1].t, 1.5);
  EXPECT_DOUBLE_EQ(h[1].worldNormal.x, 1);
  EXPECT_DOUBLE_EQ(h[1].worldPos.x, 3);
  // Wholly behind: nothing.
  Vector beyond = V(10, 1, 1);
  EXPECT_EQ(PrimObjIntersect(s.get(), &beyond, &d, h, 0), 0);

  Solid cube = Make(PRIM_CUBE);
  PCubeSetSize(cube.get(), 1, 1, 1);
  Vector zero = V(0, 0, 0), start = V(0.25, 0, 0);
  PrimObjSetPos(cube.get(), &zero);
  // The cube's records differ from the sphere's: its inside record pairs the origin's world
  // position with a local position on the face behind, and its leaving normal faces the ray where
  // the sphere's points outward.
  ASSERT_EQ(PrimObjIntersect(cube.get(), &start, &d, h, 0), 2);
  EXPECT_EQ(h[0].kind, PRIM_HIT_INSIDE);
  EXPECT_EQ(h[0].t, 0);
  EXPECT_EQ(h[0].worldPos.x, 0.25);
  EXPECT_EQ(h[0].localPos.x, -1);  // the face behind the origin
  EXPECT_DOUBLE_EQ(h[1].t, 0.75);
  EXPECT_EQ(h[1].localNormal.x, -1);  // facing the ray
}

TEST(PrimIntersect, CylinderAxisRaysAndCaps) {
  Solid c = Make(PRIM_CYLINDER);
  PCylinderSetSize(c.get(), 1, -1, 1);
  Vector zero = V(0, 0, 0);
  PrimObjSetPos(c.get(), &zero);
  PrimHit h[3];
  Vector o = V(0.5, 0, -5), up = V(0, 0, 1);
  EXPECT_EQ(PrimObjIntersect(c.get(), &o, &up, h, 0), 0);  // parallel to the axis
  // In through the side, out through the top cap.
  Vector side = V(-3, 0, 0), d = Unit(V(3, 0, 1));
  ASSERT_EQ(PrimObjIntersect(c.get(), &side, &d, h, 0), 2);
  EXPECT_EQ(h[0].kind, PRIM_HIT_ENTER);
  EXPECT_DOUBLE_EQ(h[0].localNormal.x, -1);
  EXPECT_EQ(h[1].kind, PRIM_HIT_LEAVE);
  EXPECT_EQ(h[1].localNormal.z, 1);
  EXPECT_EQ(h[1].u, 0);
  EXPECT_EQ(h[1].v, 0);
  EXPECT_NEAR(h[1].localPos.z, 1, 1e-12);
  // Angle coordinate of the side point at (-1, 0): theta = pi, v = 1.
  EXPECT_NEAR(h[0].v, 1.0, 1e-12);
}

TEST(PrimIntersect, MiddleRecordsAndMotion) {
  Solid s = Make(PRIM_SPHERE);
  PSphereSetSize(s.get(), 1, 1, 1);
  Vector zero = V(0, 0, 0), vel = V(2, 0, 0);
  PrimObjSetPos(s.get(), &zero);
  PrimObjSetVel(s.get(), &vel);
  const float *box = PrimObjBBox(s.get());
  EXPECT_EQ(box[0], -1);
  EXPECT_EQ(box[3], 3);  // widened by the velocity
  PrimHit h[3];
  Vector o = V(-5, 0, 0), d = V(1, 0, 0);
  // The last argument asks for a middle record between entry at 4 and exit at 6, hence t = 5. All
  // three records carry the same span, 6 - 4 = 2.
  ASSERT_EQ(PrimObjIntersect(s.get(), &o, &d, h, 1), 3);
  EXPECT_EQ(h[0].kind, PRIM_HIT_ENTER);
  EXPECT_EQ(h[1].kind, PRIM_HIT_MIDDLE);
  EXPECT_EQ(h[2].kind, PRIM_HIT_LEAVE);
  EXPECT_DOUBLE_EQ(h[1].t, 5);
  EXPECT_EQ(h[1].worldNormal.x, 1);  // the ray direction
  for (int i = 0; i < 3; i++) EXPECT_DOUBLE_EQ(h[i].span, 2);
  // At time 1 the sphere sits at x = 2.
  ASSERT_EQ(PrimObjIntersectM(s.get(), &o, &d, 1.0f, h, 0), 2);
  EXPECT_DOUBLE_EQ(h[0].t, 6);
  EXPECT_DOUBLE_EQ(h[1].t, 8);
}

TEST(PrimTransform, RotationFlagsInverseAndBounds) {
  Solid s = Make(PRIM_CUBE);
  EXPECT_EQ(PrimObjType(s.get()), PRIM_CUBE);
  const float *b = PrimObjBBox(s.get());
  for (int k = 0; k < 6; k++) EXPECT_EQ(b[k], 0);  // never refreshed
  PrimHit h[3];
  // Before any size is set the bounds are a single point. This ray passes 0.5 away and is
  // rejected, while the one through the position still gets its two records.
  Vector o = V(-5, 0.5, 0), d = V(1, 0, 0);
  EXPECT_EQ(PrimObjIntersect(s.get(), &o, &d, h, 0), 0);
  Vector o2 = V(-5, 0, 0);  // exactly through the position
  EXPECT_EQ(PrimObjIntersect(s.get(), &o2, &d, h, 0), 2);

  Vector none = V(0, 0, 0);
  PrimObjSetRot(s.get(), &none);
  EXPECT_EQ(PrimObjRotated(s.get()), 0);
  EXPECT_EQ(MatrixIsIdent(PrimObjXfrm(s.get())), 1);

  Matrix almost;
  MatrixIdent(&almost);
  // A deviation of 1e-11 from the identity is still treated as no rotation.
  almost.m[0][1] = 1e-11;
  PrimObjSetXfrm(s.get(), &almost);
  EXPECT_EQ(PrimObjRotated(s.get()), 0);

  Vector hpb = V(M_PI / 2, 0, 0);  // heading: local z turns to world x
  PrimObjSetRot(s.get(), &hpb);
  EXPECT_EQ(PrimObjRotated(s.get()), 1);
  FVector facing;
  PrimObjDirection(s.get(), &facing);
  // Local z points to world +x after this heading, so the reported facing is the solid's local -z
  // axis.
  EXPECT_NEAR(facing.x, -1, 1e-6);
  // b was fetched before this call, yet the checks below see the new box through it: the pointer
  // refers to the solid's own storage. The heading swaps the half sizes 1 and 3 between world x
  // and z.
  PCubeSetSize(s.get(), 1, 2, 3);
  EXPECT_NEAR(b[0], -3, 1e-6);
  EXPECT_NEAR(b[3], 3, 1e-6);
  EXPECT_NEAR(b[2], -1, 1e-6);
  EXPECT_NEAR(s->radiusSq, 1 + 4 + 9, 1e-4);
  const Matrix *inv = PrimObjIXfrm(s.get());
  // A copy is taken because MatrixCompose writes its result into its first argument.
  Matrix prod = *PrimObjXfrm(s.get());
  MatrixCompose(&prod, inv);
  EXPECT_EQ(MatrixIsIdent(&prod), 1);

  // A singular transform keeps the previous inverse.
  Matrix before = *PrimObjIXfrm(s.get()), flat = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}};
  PrimObjSetXfrm(s.get(), &flat);
  EXPECT_EQ(memcmp(&before, PrimObjIXfrm(s.get()), sizeof before), 0);
  EXPECT_EQ(s->nxfrm.m[2][2], 0);

  // Type and index are kept in a signed byte: 0x1ff keeps its low bits 0xff, read as -1, and 130
  // wraps to 130 - 256 = -126.
  PrimObjSetType(s.get(), 0x1ff);
  EXPECT_EQ(PrimObjType(s.get()), -1);
  PrimObjSetIndex(s.get(), 130);
  EXPECT_EQ(PrimObjIndex(s.get()), -126);
}

TEST(PrimList, BoxModeUsesTheEntryBoxAndItsSolid) {
  Solid a = Make(PRIM_SPHERE), b = Make(PRIM_SPHERE);
  Vector pa = V(10, 0, 0), pb = V(4, 0, 0);
  PSphereSetSize(a.get(), 1, 1, 1);
  PSphereSetSize(b.get(), 1, 1, 1);
  PrimObjSetPos(a.get(), &pa);
  PrimObjSetPos(b.get(), &pb);
  PrimObjSetIndex(b.get(), 7);
  // The box holds the three minimums, then the three maximums. This entry has no solid behind it.
  SSubObj ea, eb, boxOnly = {{0, -1, -1, 2, 1, 1}, nullptr};
  PrimObjToSSubObj(&ea, a.get());
  PrimObjToSSubObj(&eb, b.get());
  EXPECT_EQ(ea.box[0], 9);
  EXPECT_EQ(ea.box[3], 11);
  // The array ends with a null pointer. Its order is far, middle, near, while the records come
  // back nearest first, so the checks also cover sorting.
  SSubObj *list[] = {&ea, &eb, &boxOnly, nullptr};
  // At y = z = 0.9 the ray is inside the boxes, which reach 1, but misses the unit spheres because
  // 0.81 + 0.81 = 1.62 is more than 1.
  Vector o = V(-5, 0.9, 0.9), d = V(1, 0, 0);
  PrimHit out[9];
  // Boxes: [0, 2], [3, 5] and [9, 11] along x, crossed at y = z = 0.9.
  ASSERT_EQ(SSubObjListIntersect(list, &o, &d, out, 0, 0), 6);
  const double expect[] = {5, 7, 8, 10, 14, 16};
  for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(out[i].t, expect[i]);
  EXPECT_EQ(out[0].solid, nullptr);
  EXPECT_EQ(out[2].solid, b.get());
  EXPECT_EQ(out[2].index, 7);
  EXPECT_EQ(out[4].solid, a.get());
  // Solids: the corner ray misses both spheres.
  EXPECT_EQ(SSubObjListIntersect(list, &o, &d, out, 0, 1), 0);
  Vector axis = V(-5, 0, 0);
  // Solid mode with middle records gives three for each sphere, 8, 9, 10 and 14, 15, 16; the entry
  // without a solid adds none.
  ASSERT_EQ(SSubObjListIntersect(list, &axis, &d, out, 1, 1), 6);
  EXPECT_DOUBLE_EQ(out[0].t, 8);
  EXPECT_EQ(out[1].kind, PRIM_HIT_MIDDLE);
  EXPECT_DOUBLE_EQ(out[5].t, 16);
}

void CreateAndDestroy(void *) {
  // When creation fails, s is null and goes straight to PrimObjDestroy, so the destroy call has to
  // accept null.
  PrimObj *s = PrimObjCreate(PRIM_SPHERE, nullptr);
  PrimObjDestroy(s);
}

TEST(PrimCreate, AllocationFailureIsPassedOn) {
  EXPECT_EQ(SweepAllocationFailures(CreateAndDestroy, nullptr), 1);
  HeapTestFailAfter(0);
  PrimObj *s = PrimObjCreate(PRIM_CUBE, nullptr);  // no frame: null
  // Reset before the expectation is evaluated, because gtest itself allocates memory when it
  // reports a failure.
  HeapTestFailAfter(-1);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
