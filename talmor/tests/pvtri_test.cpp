// Polygon test axes, orientation and triangulation.  A table of small cases
// with known answers, and 1,000 random simple polygons (convex, star-shaped,
// combs, keyholes that list their bridge points twice; 3 to 300 points) on
// random tilted planes, triangulated in modes 0, 1 and 2 and checked by
// python3-shapely: n - 2 triangles, their union equals the polygon, no
// triangle holds another point of it inside, and each keeps the winding the
// method promises.  Mode 2 cuts every polygon the same way in a second
// process and on 8 threads.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <unordered_map>

#include <brevik/axistest.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Holds list positions rather than vertex pointers, so cuts made on different meshes, threads or
// processes can be compared directly. AppendTris copies the struct as raw bytes and the Python
// checks read it back as three int32 values, so its layout must stay exactly these three ints in
// this order.
struct Tri {
  int a, b, c;
  // Equality is positional: {0, 1, 3} differs from {1, 3, 0} although both are the same triangle
  // with the same winding. The known cases therefore fix the starting corner of a triangle too.
  bool operator==(const Tri &o) const { return a == o.a && b == o.b && c == o.c; }
};

// Collects triangles as positions of their points in the polygon's list (first occurrence).
struct Collect {
  Polygon *polygon;
  std::vector<Tri> tris;
  // Searches by pointer from the front, so a point listed twice maps to its earlier place. In a
  // keyhole list 0..5, 0, 6, 7, 8, 6 the second 0 gives 0 and the last 6 gives 7. kRuleCheck maps
  // its own triangles the same way before comparing.
  static int Index(Polygon *p, Vertex *v) {
    for (int i = 0; i < p->vertexCount; i++)
      if (p->vertices[i] == v)
        return i;
    // Reached when the vertex is not in the polygon's list; no expected triangle holds -1, so such
    // a result fails the comparison.
    return -1;
  }
  // The client pointer must be the Collect that Triangulate or the strip test passes in. Corners
  // are stored in the order received, since both their winding and their sequence are checked
  // later.
  static void Visit(void *client, Polygon *p, Vertex *a, Vertex *b, Vertex *c) {
    Collect *k = (Collect *)client;
    k->tris.push_back({Index(p, a), Index(p, b), Index(p, c)});
  }
};

// The Collect lives on this call's stack, so concurrent calls share the mesh and the polygons but
// not the output. An empty result means that the visitor was not called, which is how the cases
// below recognise a refused polygon or mode.
std::vector<Tri> Triangulate(Mesh *mesh, Polygon *p, int mode) {
  Collect k{p, {}};
  PolygonTriangulate(mesh, p, Collect::Visit, &k, mode);
  return k.tris;
}

// A polygon of the face type over points at the positions, each point listed by index.
Polygon *FaceOf(Mesh *mesh, const std::vector<Vertex *> &pts, const std::vector<int> &order) {
  // Indices may repeat, and then the same Vertex pointer goes into the list twice. The keyholes
  // depend on this: their bridge ends are one shared point listed again, not a second point at the
  // same place.
  std::vector<Vertex *> list;
  for (int i : order)
    list.push_back(pts[i]);
  return MeshNewPolygon(mesh, Face(), (uint32_t)list.size(), list.data(), 0);
}

std::vector<int> Iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; i++)
    v[i] = i;
  return v;
}

TEST(PolygonTriangles, KnownCases) {
  Mesh *mesh = MeshCreate();
  // A convex quad, a triangle, a regular hexagon, a quad with a corner
  // folded against its normal, and an open curve.
  auto quad = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  Polygon *q = FaceOf(mesh, quad, Iota(4));
  auto tri = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  Polygon *t = FaceOf(mesh, tri, Iota(3));
  std::vector<double> hex;
  // Corners at steps of 60 degrees on the unit circle, counter-clockwise seen from +z, with corner
  // 0 at (1, 0, 0).
  for (int i = 0; i < 6; i++)
    hex.insert(hex.end(), {cos(i * M_PI / 3), sin(i * M_PI / 3), 0});
  Polygon *h = FaceOf(mesh, AddPoints(mesh, hex), Iota(6));
  // Corner 2 points down (reflex seen from the normal), so the strip refuses.
  Polygon *dart = FaceOf(mesh, AddPoints(mesh, {0, 0, 0, 2, 0, 0, 1, 0.5, 0, 2, 2, 0}), Iota(4));
  auto line = AddLine(mesh, 4);
  // Has four points like the quad but the open type, so the empty results expected below come from
  // its type and not from its point count.
  Polygon *curve = MeshNewPolygon(mesh, OpenType(), 4, line.data(), 0);

  // The wanted list fixes the order of emission as well as the triangles. For the quad, clipping
  // corner 0 emits {0, 1, 3} and leaves 1, 2, 3 as the last triangle. For the hexagon strip, the
  // cut moves inwards from both sides of corner 0: after {0, 1, 5} the open side is 1-5, then 1-4,
  // then 2-4, and {3, 4, 2} closes it.
  struct Case {
    const char *what;
    Polygon *p;
    int mode;
    std::vector<Tri> want;
  } cases[] = {
      {"quad by ear clipping", q, 0, {{0, 1, 3}, {1, 2, 3}}},
      {"triangle, mode 0", t, 0, {{0, 1, 2}}},
      {"triangle, mode 2", t, 2, {{0, 1, 2}}},
      {"triangle, unknown mode", t, 7, {{0, 1, 2}}},
      {"quad, unknown mode", q, 7, {}},
      {"hexagon strip from corner 0", h, 1, {{0, 1, 5}, {4, 5, 1}, {1, 2, 4}, {3, 4, 2}}},
      {"curve", curve, 0, {}},
      {"curve, mode 2", curve, 2, {}},
  };
  // The mode 7 cases show that an unknown mode still passes a triangle through, since it needs no
  // cutting, but emits nothing for a quad.
  for (const Case &c : cases)
    EXPECT_EQ(Triangulate(mesh, c.p, c.mode), c.want) << c.what;

  // The refused strip: nothing emitted, and mode 1 gives the mode 2 cut.
  Collect k{dart, {}};
  // The strip is called directly here because Triangulate in mode 1 would hide the refusal behind
  // its fallback.
  EXPECT_EQ(PolygonTriangulateStrip(mesh, dart, Collect::Visit, &k), 0);
  EXPECT_TRUE(k.tris.empty());
  EXPECT_EQ(Triangulate(mesh, dart, 1), Triangulate(mesh, dart, 2));
  // The comparison above would also hold for two empty lists; the count rules that out, as four
  // points must give 4 - 2 = 2 triangles.
  EXPECT_EQ(Triangulate(mesh, dart, 1).size(), 2u);

  // Orientation and axes.
  AxisTest at;
  // The orientation calls read the axis already set in the test, so it has to be set first. With
  // axis 2 the points are judged by x and y, and counter-clockwise gives 1.
  AxisTestSet(&at, 2);
  EXPECT_EQ(PolygonOrientation(mesh, q, &at), 1);
  // The same four points walked backwards from the same corner, so nothing but the direction
  // changes and the answer must turn from 1 to 0.
  Polygon *cw = FaceOf(mesh, quad, {0, 3, 2, 1});
  EXPECT_EQ(PolygonOrientation(mesh, cw, &at), 0);
  // The quad's first corner has a proper normal along z, so the call returns 1 and picks axis 2;
  // compare the 0 returned for the collinear corner below.
  EXPECT_EQ(PolygonSetTestAxis(mesh, q, &at), 1);
  EXPECT_EQ(at.axis, 2);
  // Takes the corner around point 0 as previous, corner, next: (0, 1), (0, 0), (1, 0). The cross
  // product is 0 * -1 - 1 * -1 = 1, which is positive, hence 1. Every point comes with its own
  // mesh argument.
  EXPECT_EQ(TriangleOrientMesh(&at, mesh, quad[3], mesh, quad[0], mesh, quad[1]), 1);
  // Collinear first corner: the box's flat axis, no rotation.
  Polygon *flat = FaceOf(mesh, AddPoints(mesh, {0, 0, 5, 1, 0, 5, 2, 0, 5, 1, 1, 5}), {0, 1, 3, 2});
  // The neighbours of corner 0 in the list are (1, 0, 5) and (-1, 0, 5), on opposite sides along
  // x, so their cross product is zero and the corner has no normal. All the points have z = 5,
  // which makes z the flat side of the box.
  Polygon *straight = FaceOf(mesh, AddPoints(mesh, {0, 0, 5, 1, 0, 5, 2, 1, 5, -1, 0, 5}),
                             Iota(4));
  (void)flat;
  EXPECT_EQ(PolygonSetTestAxis(mesh, straight, &at), 0);
  EXPECT_EQ(at.axis, 2);
  EXPECT_EQ(at.flags & AXISTEST_ROTATED, 0);

  // Corner angles.
  EXPECT_NEAR(PVert_Angle(mesh, q, quad[2]), M_PI / 2, 1e-12);
  // Points 0 and 1 are separate vertices at the same position, so one side at corner 0 has no
  // length and no angle can be measured there. The expected answer is exactly 0, not NaN.
  Polygon *dup = FaceOf(mesh, AddPoints(mesh, {0, 0, 0, 0, 0, 0, 1, 1, 0}), Iota(3));
  EXPECT_EQ(PVert_Angle(mesh, dup, dup->vertices[0]), 0.0);

  // A list of 49 points is never split, and its outputs stay as they were.
  std::vector<double> ring;
  // Sixty points at steps of 6 degrees on the unit circle; the first 49 serve as the list that is
  // too short and all 60 as the one that is split.
  for (int i = 0; i < 60; i++)
    ring.insert(ring.end(), {cos(i * 2 * M_PI / 60), sin(i * 2 * M_PI / 60), 0});
  auto rp = AddPoints(mesh, ring);
  // The 7s are markers: 4 * 7 = 28 after the refused call shows that the outputs were not written.
  int32_t s1 = 7, s2 = 7, c1 = 7, c2 = 7;
  EXPECT_EQ(VertexSplitList(&at, mesh, 49, rp.data(), &s1, &s2, &c1, &c2), 0);
  EXPECT_EQ(s1 + s2 + c1 + c2, 28);
  // The axis test was last written by PolygonSetTestAxis on another polygon, so it is set again
  // for this ring, which lies in z = 0.
  AxisTestSet(&at, 2);
  // An ASSERT, because the counts below mean something only after a split.
  ASSERT_EQ(VertexSplitList(&at, mesh, 60, rp.data(), &s1, &s2, &c1, &c2), 1);
  // Both ends of the cut belong to both parts, so the two counts add up to 60 + 2. Each part must
  // also hold more than three points.
  EXPECT_EQ(c1 + c2, 62);
  EXPECT_GT(c1, 3);
  EXPECT_GT(c2, 3);
  MeshDestroy(mesh);
}

// Equal corners below the quality threshold: the earlier one is chosen.
TEST(PolygonTriangles, BestEarKeepsTheFirstOfEqualCorners) {
  Mesh *mesh = MeshCreate();
  // By the quality used in kRuleCheck, twice the area over the longest side squared, an octagon's
  // corner scores sin 135 / (2 + 2 cos 45), about 0.207. That is under the 0.5 at which the search
  // stops early, so all eight corners are compared with each other.
  std::vector<double> oct;
  for (int i = 0; i < 8; i++)
    oct.insert(oct.end(), {cos(i * M_PI / 4), sin(i * M_PI / 4), 0});
  auto pts = AddPoints(mesh, oct);
  // Starting the list at another point changes which vertex comes first and how rounding falls on
  // the nearly equal scores. The answer must stay list position 0, so differences in the last bits
  // must not count as better.
  for (int start = 0; start < 3; start++) {
    std::vector<Vertex *> list;
    for (int i = 0; i < 8; i++)
      list.push_back(pts[(start + i) % 8]);
    EXPECT_EQ(VertexGoodPoint(list.data(), 8, mesh), 0) << start;
  }
  MeshDestroy(mesh);
}

// ---- Random polygons against shapely ------------------------------------------------

const char kGenerate[] = R"PY(
import sys, numpy as np
rng = np.random.default_rng(5301)
out = open(sys.argv[1], 'wb'); plane = []
def star(n, r0, r1):
    # Evenly spread angles, jittered: no gap wider than 1.6 steps (the hole stays clear).
    a = (np.arange(n) + rng.uniform(-0.3, 0.3, n)) * 2 * np.pi / n; a[0] = 0.0
    r = rng.uniform(r0, r1, n)
    return np.stack([r * np.cos(a), r * np.sin(a)], 1)
def size(lo, hi):
    return int(round(np.exp(rng.uniform(np.log(lo), np.log(hi)))))
polys = []
for i in range(1000):
    kind = i % 4
    if kind == 0:    # convex: an ellipse
        n = size(3, 300); a = (np.arange(n) + rng.uniform(-0.3, 0.3, n)) * 2 * np.pi / n
        pts = np.stack([np.cos(a), rng.uniform(0.3, 1) * np.sin(a)], 1); holes = []
        order = list(range(n))
    elif kind == 1:  # star-shaped
        n = size(4, 300); pts = star(n, 0.3, 1.0); holes = []; order = list(range(n))
    elif kind == 2:  # comb: a bar with teeth
        t = max(1, size(1, 74)); L = float(t); p = [(0, 0), (L, 0)]
        for k in reversed(range(t)):
            x0, x1 = float(k), k + 1.0; xm = x0 + rng.uniform(0.3, 0.7)
            top, base = rng.uniform(2, 5), rng.uniform(0.3, 1.0)
            p += [(x1, top), (xm, top), (xm, base), (x0, base)]
        pts = np.array(p); holes = []
        order = list(range(len(pts)))
    else:            # keyhole: a star with a star-shaped hole, joined at angle 0
        n = size(6, 150); m = size(3, 140)
        outer = star(n, 0.7, 1.0); inner = star(m, 0.1, 0.25)
        inner = np.concatenate([inner[:1], inner[:0:-1]])  # clockwise, from angle 0
        pts = np.concatenate([outer, inner]); no = len(outer); ni = len(inner)
        order = list(range(no)) + [0] + list(range(no, no + ni)) + [no]
        holes = [inner]
    e = np.linalg.qr(rng.normal(size=(3, 3)))[0]
    scale = np.exp(rng.uniform(np.log(0.1), np.log(100))); origin = rng.uniform(-50, 50, 3)
    xyz = (origin + scale * (pts[:, :1] * e[0] + pts[:, 1:2] * e[1])).astype(np.float32)
    out.write(np.array([len(pts), len(order)], np.int32).tobytes())
    out.write(xyz.tobytes()); out.write(np.array(order, np.int32).tobytes())
)PY";

// Reads both files in step: per polygon, three blocks of triangles in mode order 0, 1, 2. A list
// with repeated points is split at the first repeat: in 0..5, 0, 6, 7, 8, 6 that is position 6, so
// the first six entries are the outer ring and entries 7 to 9 the hole; its 11 entries need 9
// triangles. The fitted plane may face either way, so windings are compared with the list's own
// sign, not with a fixed one. Tolerances scale with the polygon's area.
const char kCheck[] = R"PY(
import sys, numpy as np
from shapely.geometry import Polygon
from shapely import wkb
pb = open(sys.argv[1], 'rb').read(); tb = open(sys.argv[2], 'rb').read()
pp = 0; tp = 0; bad = []
def Triangles(P):
    # A MultiPolygon of the triangles, built as WKB (one C call instead of a Polygon each).
    head = np.zeros(len(P), dtype=[('o', 'u1'), ('t', '<u4'), ('r', '<u4'), ('n', '<u4'), ('xy', '<f8', (8,))])
    head['o'] = 1; head['t'] = 3; head['r'] = 1; head['n'] = 4
    head['xy'] = np.concatenate([P, P[:, :1]], 1).reshape(-1, 8)
    return wkb.loads(np.array([1], 'u1').tobytes() + np.array([6, len(P)], '<u4').tobytes() + head.tobytes())
def take(buf, pos, dtype, n):
    a = np.frombuffer(buf, dtype, n, pos); return a, pos + a.nbytes
for i in range(1000):
    (npts, nlist), pp = take(pb, pp, np.int32, 2)
    xyz, pp = take(pb, pp, np.float32, 3 * npts); xyz = xyz.reshape(-1, 3).astype(np.float64)
    order, pp = take(pb, pp, np.int32, nlist)
    # The plane of the points (they are coplanar up to float rounding).
    c = xyz.mean(0); u, s, vt = np.linalg.svd(xyz - c); uv = (xyz - c) @ vt[:2].T
    lst = uv[order]
    # The outline, or outer ring and hole of a keyhole (its bridge points repeat).
    at = {}
    rep = [k for k, x in enumerate(order.tolist()) if at.setdefault(x, k) != k]
    if rep:
        cut = rep[0]; outer = lst[:cut]; hole = lst[cut + 1:-1]
        poly = Polygon(outer, [hole])
    else:
        poly = Polygon(lst)
    area = poly.area; sgn = np.sign(np.sum(lst[:, 0] * np.roll(lst[:, 1], -1) - np.roll(lst[:, 0], -1) * lst[:, 1]))
    first = np.cross(lst[1] - lst[0], lst[-1] - lst[0])
    seen = []; cuts = []
    for mode in range(3):
        (nt,), tp = take(tb, tp, np.int32, 1)
        tri, tp = take(tb, tp, np.int32, 3 * nt); tri = tri.reshape(-1, 3)
        cuts.append(tri)
    for mode in (2, 1, 0):
        tri = cuts[mode]; nt = len(tri)
        what = 'polygon %d mode %d' % (i, mode)
        # Mode 1 often falls back to mode 2, and mode 0 may agree: a cut is checked whole once,
        # its winding (which the modes promise differently) every time.
        same = any(np.array_equal(tri, t) for t in seen); seen.append(tri)
        if not poly.is_valid: bad.append(what + ': invalid oracle polygon'); continue
        if nt != nlist - 2: bad.append(what + ': %d triangles for %d points' % (nt, nlist)); continue
        P = lst[tri]  # nt x 3 x 2
        e1, e2 = P[:, 1] - P[:, 0], P[:, 2] - P[:, 0]
        d = e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]
        # Winding: mode 0 keeps the polygon's; modes 1 and 2 too unless its first corner is reflex.
        want = sgn if mode == 0 or np.sign(first) == sgn else -sgn
        big = np.abs(d) > 1e-9 * area
        if np.any(np.sign(d[big]) != want): bad.append(what + ': a triangle winds the other way')
        if same: continue
        un = Triangles(P[d != 0]).buffer(0)  # one GEOS union
        sd = un.symmetric_difference(poly).area
        if not sd < 1e-9 * area: bad.append(what + ': union differs by %g of %g' % (sd, area))
        if abs(np.abs(d).sum() / 2 - area) > 1e-9 * area: bad.append(what + ': triangles overlap')
        # No point of the polygon strictly inside a triangle.
        pts = uv[np.unique(order)]
        x, y = pts[None, :, 0], pts[None, :, 1]
        ax, ay, bx, by, cx, cy = (P[:, k, j][:, None] for k in range(3) for j in range(2))
        den = d[:, None]
        with np.errstate(divide='ignore', invalid='ignore'):
            l1 = ((bx - x) * (cy - y) - (by - y) * (cx - x)) / den
            l2 = ((cx - x) * (ay - y) - (cy - y) * (ax - x)) / den
            l3 = 1 - l1 - l2
        eps = 1e-9
        inside = big[:, None] & (l1 > eps) & (l2 > eps) & (l3 > eps)
        if inside.any(): bad.append(what + ': a point inside a triangle')
print('%d problems' % len(bad))
for b in bad[:20]: print(b)
)PY";

// A plain holder that frees nothing: copies share one mesh, and the test that reads the polygons
// destroys it once, after the last use of them. The polygons stay in file order, which the Python
// checks rely on to pair them with the results.
struct RandomPolygons {
  Mesh *mesh = nullptr;
  std::vector<Polygon *> polygons;
};

// A record is int32 point count n, int32 list length m, 3n float32 coordinates and m int32
// indices. A triangle takes 8 + 36 + 12 = 56 bytes. The reader must match the writes at the end of
// both generator scripts.
RandomPolygons ReadPolygons(const std::string &path) {
  RandomPolygons r;
  r.mesh = MeshCreate();
  std::string b = ReadWholeFile(path);
  const char *p = b.data(), *end = p + b.size();
  // Stops when no full header is left. An empty buffer gives no polygons, which the size asserts
  // in the two shapely tests report.
  while (p + 8 <= end) {
    int32_t n, m;
    // The fields are copied out with memcpy because a char buffer may not be read through int or
    // float pointers.
    memcpy(&n, p, 4), memcpy(&m, p + 4, 4);
    p += 8;
    std::vector<double> xyz(3 * (size_t)n);
    // The pointer moves along with the index, so after the loop it stands on the first list index.
    for (int32_t i = 0; i < 3 * n; i++, p += 4) {
      float f;
      memcpy(&f, p, 4);
      // Float to double is exact, so the coordinates passed on are the very values the Python
      // checks get from the same bytes.
      xyz[i] = f;
    }
    auto pts = AddPoints(r.mesh, xyz);
    std::vector<int> order(m);
    memcpy(order.data(), p, 4 * (size_t)m);
    // Leaves the pointer on the next record's header; a wrong step here would misread everything
    // after it.
    p += 4 * (size_t)m;
    r.polygons.push_back(FaceOf(r.mesh, pts, order));
  }
  return r;
}

// The count goes first, and an empty cut still writes its 0, so a reader stays in step when a
// polygon gave no triangles. Two triangles take 4 + 2 * 12 = 28 bytes.
void AppendTris(std::string &out, const std::vector<Tri> &t) {
  int32_t n = (int32_t)t.size();
  out.append((const char *)&n, 4);
  for (const Tri &x : t)
    out.append((const char *)&x, sizeof x);
}

// Must produce the same bytes as the mode 2 part collected in RandomPolygonsAgainstShapely: same
// polygon order, same AppendTris format and nothing in between, since the two are compared whole.
std::string Mode2Bytes(const RandomPolygons &r) {
  std::string out;
  for (Polygon *p : r.polygons)
    AppendTris(out, Triangulate(r.mesh, p, 2));
  return out;
}

// The child process of the test below writes its mode 2 cut of the polygons.
TEST(PolygonTriangles, ChildWritesMode2) {
  // Both variables are set by the parent test when it starts this one in a child process. In an
  // ordinary run they are absent and the test skips itself.
  const char *in = getenv("PVTRI_POLYGONS"), *out = getenv("PVTRI_OUT");
  if (!in || !out)
    GTEST_SKIP() << "run by RandomPolygonsAgainstShapely";
  // The child builds its own mesh from the same file, so vertex addresses may differ from the
  // parent's. A cut that depended on them would show up as different bytes.
  RandomPolygons r = ReadPolygons(in);
  WriteWholeFile(out, Mode2Bytes(r));
  MeshDestroy(r.mesh);
}

// Writes the generator and the check into dir and reads the polygons the generator writes
// to dir's "polygons.bin".
RandomPolygons Generated(ScratchDir &dir, const char *generate, const char *check) {
  // Both scripts are written before the generator runs, so Checked later needs just the results.
  // The seeds are fixed inside the scripts, so a failing polygon number can be found again.
  WriteWholeFile(dir.Path("gen.py"), generate);
  WriteWholeFile(dir.Path("check.py"), check);
  RunCommand("/usr/bin/python3 " + dir.Path("gen.py") + " " + dir.Path("polygons.bin"));
  return ReadPolygons(dir.Path("polygons.bin"));
}

// The check's report on the polygons and our results, written to dir's "ours.bin".
std::string Checked(ScratchDir &dir, const std::string &ours) {
  // Generated must have run on the same directory first, as this uses the check.py and
  // polygons.bin it left there. The polygon file is the first argument and the results the second.
  WriteWholeFile(dir.Path("ours.bin"), ours);
  return RunCommand("/usr/bin/python3 " + dir.Path("check.py") + " " + dir.Path("polygons.bin") +
                    " " + dir.Path("ours.bin"));
}

TEST(PolygonTriangles, RandomPolygonsAgainstShapely) {
  ScratchDir dir("pvtri");
  RandomPolygons r = Generated(dir, kGenerate, kCheck);
  std::string polys = dir.Path("polygons.bin");
  // The check loops over exactly 1000 records, so a short read has to stop the test here.
  ASSERT_EQ(r.polygons.size(), 1000u);
  // The first string collects all three modes for the Python check; the second keeps mode 2 alone
  // as the reference for the thread and process comparisons.
  std::string tris, one;
  for (Polygon *p : r.polygons)
    for (int mode = 0; mode < 3; mode++) {
      // The loop order, polygon outside and mode inside, is the file format: kCheck reads modes 0,
      // 1 and 2 of one polygon before it goes on to the next.
      std::vector<Tri> t = Triangulate(r.mesh, p, mode);
      AppendTris(tris, t);
      if (mode == 2)
        AppendTris(one, t);
    }
  std::string report = Checked(dir, tris);
  // The compared text is exactly ten characters. A report of "10 problems" starts with "10
  // problem" and does not match. On failure the whole report is shown, with up to twenty of the
  // problems.
  EXPECT_EQ(report.substr(0, 10), "0 problems") << report;

  // Mode 2 is the same on 8 threads, each taking every eighth polygon, and in another process.
  std::vector<std::vector<Tri>> cut(r.polygons.size());
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it; the polygons and
  // the result vector are captured by reference and must outlive the join below.
  for (int t = 0; t < 8; t++)
    threads.push_back(EngineThread([&, t] {
      // Thread 3 takes polygons 3, 11, 19 and so on up to 995, 125 in all. No two threads write
      // the same element and the vector was sized beforehand, so the results need no lock.
      for (size_t i = t; i < r.polygons.size(); i += 8)
        cut[i] = Triangulate(r.mesh, r.polygons[i], 2);
    }));
  for (auto &th : threads)
    th.join();
  // Joined together in polygon order after all the threads have ended, so the order in which they
  // finished cannot change the bytes.
  std::string eight;
  for (auto &c : cut)
    AppendTris(eight, c);
  // Comparing inside EXPECT_TRUE reports a plain failure instead of printing the binary strings.
  EXPECT_TRUE(eight == one);
  std::string other = dir.Path("child.bin");
  // The name must match the suite and test above, and the variable names must match its getenv
  // calls; otherwise the child would skip and write no output.
  RunTestInChild("PolygonTriangles.ChildWritesMode2",
                 {"PVTRI_POLYGONS=" + polys, "PVTRI_OUT=" + other});
  EXPECT_TRUE(ReadWholeFile(other) == one);
  MeshDestroy(r.mesh);
}

// ---- Long lists against the rule itself ------------------------------------------------

// 120 polygons of 32 to 400 points in planes z = c (stars, combs, keyholes, outlines snapped to
// a grid with straight runs and repeated coordinates, self-crossing ones), each started at a
// corner whose normal is +z so that the test plane needs no rotation.
const char kRuleGenerate[] = R"PY(
import sys, numpy as np
rng = np.random.default_rng(6113)
out = open(sys.argv[1], 'wb')
def star(n, r0, r1):
    a = (np.arange(n) + rng.uniform(-0.3, 0.3, n)) * 2 * np.pi / n; a[0] = 0.0
    r = rng.uniform(r0, r1, n)
    return np.stack([r * np.cos(a), r * np.sin(a)], 1)
def size(lo, hi):
    return int(round(np.exp(rng.uniform(np.log(lo), np.log(hi)))))
for i in range(120):
    kind = i % 6
    if kind == 0:
        n = size(32, 400); pts = star(n, 0.3, 1.0); order = list(range(n))
    elif kind == 1:
        n = size(32, 400); pts = np.stack([np.where(np.arange(n) % 2, 0.5, 1.0)] * 2, 1) * \
            np.stack([np.cos(2 * np.pi * np.arange(n) / n), np.sin(2 * np.pi * np.arange(n) / n)], 1)
        order = list(range(n))
    elif kind == 2:
        t = size(8, 100); p = [(0, 0), (float(t), 0)]
        for k in reversed(range(t)):
            x0, x1 = float(k), k + 1.0; xm = x0 + rng.uniform(0.3, 0.7)
            p += [(x1, rng.uniform(2, 5)), (xm, rng.uniform(2, 5)), (xm, rng.uniform(0.3, 1)), (x0, rng.uniform(0.3, 1))]
        pts = np.array(p); order = list(range(len(pts)))
    elif kind == 3:
        n = size(24, 200); m = size(8, 200)
        outer = star(n, 0.7, 1.0); inner = star(m, 0.1, 0.25)
        inner = np.concatenate([inner[:1], inner[:0:-1]])
        pts = np.concatenate([outer, inner]); no = len(outer); ni = len(inner)
        order = list(range(no)) + [0] + list(range(no, no + ni)) + [no]
    elif kind == 4:
        n = size(32, 200); a = np.sort(rng.uniform(0, 2 * np.pi, n)); r = rng.integers(3, 9, n)
        pts = np.round(np.stack([r * np.cos(a), r * np.sin(a)], 1)); order = list(range(n))
    else:
        n = size(32, 150); pts = rng.uniform(-1, 1, (n, 2)); order = list(range(n))
    scale = np.exp(rng.uniform(np.log(0.1), np.log(100)))
    xyz = np.zeros((len(pts), 3), np.float32)
    xyz[:, :2] = rng.uniform(-50, 50, 2) + scale * pts; xyz[:, 2] = rng.uniform(-50, 50)
    P = xyz.astype(np.float64)
    def up(o):  # the first corner's normal (second - first) x (last - first) along +z
        a, b, c = P[o[0]], P[o[1]], P[o[-1]]
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) > 0
    for flip in (0, 1):
        o = order[::-1] if flip else order
        k = next((k for k in range(len(o)) if up(o[k:] + o[:k])), None)
        if k is not None:
            order = o[k:] + o[:k]; break
    out.write(np.array([len(pts), len(order)], np.int32).tobytes())
    out.write(xyz.tobytes()); out.write(np.array(order, np.int32).tobytes())
)PY";

// The rule in plain Python: ear clipping (the first ear from the start of the list, every other
// point tested, else the last corner) and the corner chooser of the representative point, in
// the same double arithmetic; and shapely's area of each simple polygon.
const char kRuleCheck[] = R"PY(
import sys, math, numpy as np
from shapely.geometry import Polygon
pb = open(sys.argv[1], 'rb').read(); ob = open(sys.argv[2], 'rb').read()
def take(buf, pos, dtype, n):
    a = np.frombuffer(buf, dtype, n, pos); return a, pos + a.nbytes
def cross(au, av, bu, bv, cu, cv):
    return (bu - au) * (cv - av) - (cu - au) * (bv - av)
def earclip(h, u, v, o):
    # The corners are tested 32 at a time, each against every point of the list.
    H = np.array(h); L = list(range(len(h))); tris = []
    while len(L) > 3:
        n = len(L); A = np.array(L); i = n - 1
        for i0 in range(0, n - 1, 32):
            I = np.arange(i0, min(i0 + 32, n - 1))
            p, c, x = A[I - 1], A[I], A[(I + 1) % n]
            ok = (cross(u[p], v[p], u[c], v[c], u[x], v[x]) >= 0) == o
            if not ok.any(): continue
            p, c, x = p[:, None], c[:, None], x[:, None]
            w = A[None, :]
            skip = (H[w] == H[p]) | (H[w] == H[c]) | (H[w] == H[x])
            c1 = cross(u[c], v[c], u[p], v[p], u[w], v[w])
            c2 = cross(u[p], v[p], u[x], v[x], u[w], v[w])
            c3 = cross(u[x], v[x], u[c], v[c], u[w], v[w])
            out = ((c1 != 0) & ((c1 > 0) == o)) | ((c2 != 0) & ((c2 > 0) == o)) | ((c3 != 0) & ((c3 > 0) == o))
            ear = ok & (out | skip).all(1)
            if ear.any():
                i = int(I[np.argmax(ear)]); break
        p, c, x = L[i - 1], L[i], L[(i + 1) % n]
        tris.append((c, x, p)); del L[i]
    tris.append(tuple(L)); return tris
def quality(P, a, b, c):
    A, B, C = P[a], P[b], P[c]
    ab, bc, ca = B - A, C - B, A - C
    l0 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]
    l1 = bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2]
    l2 = ca[0] * ca[0] + ca[1] * ca[1] + ca[2] * ca[2]
    if l0 == 0 or l1 == 0 or l2 == 0: return -1.0
    n = (ab[1] * ca[2] - ab[2] * ca[1], ab[2] * ca[0] - ab[0] * ca[2], ab[0] * ca[1] - ab[1] * ca[0])
    area = 0.5 * math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2])
    l = max(max(l0, l1), l2); return 2 * area / l
def segnear(pu, pv, au, av, bu, bv):
    # The distances of the points to the segment where its span holds them, else infinity.
    abu, abv, apu, apv = bu - au, bv - av, pu - au, pv - av
    q = abu * abu + abv * abv
    if q == 0: return np.sqrt(apu * apu + apv * apv)
    t = (apu * abu + apv * abv) / q
    du, dv = apu - abu * t, apv - abv * t
    return np.where((t >= 0) & (t <= 1), np.sqrt(du * du + dv * dv), np.inf)
def different(a, b):
    return abs(a - b) >= max(max(abs(a), abs(b)) / 3360000.0, 1e-10)
def bestear(h, P, u, v, o, tol):
    n = len(h); H = np.array(h); best = -1.0; chosen = 0
    for i in range(n):
        p, c, x = (i - 1) % n, i, (i + 1) % n
        if (cross(u[p], v[p], u[c], v[c], u[x], v[x]) >= 0) != o: continue
        w = np.nonzero((H != h[p]) & (H != h[c]) & (H != h[x]))[0]
        c1 = cross(u[c], v[c], u[p], v[p], u[w], v[w])
        c2 = cross(u[p], v[p], u[x], v[x], u[w], v[w])
        c3 = cross(u[x], v[x], u[c], v[c], u[w], v[w])
        if np.any(((c1 >= 0) != o) & ((c2 >= 0) != o) & ((c3 >= 0) != o)): continue
        q = quality(P, h[p], h[c], h[x])
        if q > 0.5: return i
        r2 = np.zeros(len(w))
        for e in (p, c, x):
            r2 = np.maximum(r2, (u[w] - u[e]) * (u[w] - u[e]) + (v[w] - v[e]) * (v[w] - v[e]))
        d = np.sqrt(r2).min() if len(w) else -1.0
        for a, b in ((p, c), (c, x), (x, p)):
            if len(w): d = min(d, segnear(u[w], v[w], u[a], v[a], u[b], v[b]).min())
        if d < tol: q /= 1000
        if q > best and different(q, best): best = q; chosen = i
    return chosen
pp = op = 0; bad = []
for i in range(120):
    (npts, nlist), pp = take(pb, pp, np.int32, 2)
    xyz, pp = take(pb, pp, np.float32, 3 * npts); P = xyz.reshape(-1, 3).astype(np.float64)
    order, pp = take(pb, pp, np.int32, nlist); h = [int(k) for k in order]
    u = np.array([P[k][0] for k in h]); v = np.array([P[k][1] for k in h])
    s = 0.0; pu, pv = u[-1], v[-1]
    for k in range(nlist):
        s += pu * v[k] - u[k] * pv; pu, pv = u[k], v[k]
    o = s >= 0
    first = {}
    for k, x in enumerate(h): first.setdefault(x, k)
    want = [tuple(first[h[k]] for k in t) for t in earclip(h, u, v, o)]
    (nt,), op = take(ob, op, np.int32, 1)
    got, op = take(ob, op, np.int32, 3 * nt); got = [tuple(t) for t in got.reshape(-1, 3)]
    (rx, ry, rz, area), op = take(ob, op, np.float64, 4)
    if got != want: bad.append('polygon %d: other triangles' % i)
    box = np.abs(P).max()
    c = bestear(h, P, u, v, o, max(box / 3360000.0, 1e-10))
    rep = sum(P[h[(c + d) % nlist]] / 3 for d in (-1, 0, 1))
    if np.abs(rep - (rx, ry, rz)).max() > 1e-9 * (1 + np.abs(rep).max()): bad.append('polygon %d: another corner' % i)
    poly = Polygon(np.stack([u, v], 1)) if nlist == len(set(h)) else None
    if poly is not None and poly.is_valid and abs(area - poly.area) > 1e-5 * poly.area:
        bad.append('polygon %d: area %g, shapely %g' % (i, area, poly.area))
print('%d problems' % len(bad))
for b in bad[:20]: print(b)
)PY";

// Long lists (where ear clipping and the corner chooser find nearby points through a tree of
// the list) cut the triangles and choose the corners that the plain rule, run in Python, does;
// their areas are shapely's.
TEST(PolygonTriangles, LongListsCutAsThePlainRuleCuts) {
  // The Python rule always ends with n - 2 triangles, even for self-crossing lists: when no corner
  // is an ear it clips the last one, and it goes on until three points are left. A list of 32
  // gives 29 clipped corners and the final triangle, 30 in all.
  ScratchDir dir("pvtrirule");
  RandomPolygons r = Generated(dir, kRuleGenerate, kRuleCheck);
  ASSERT_EQ(r.polygons.size(), 120u);
  MeshChangeEvent(r.mesh, MESH_CHG_POLYGONS);
  // Per polygon this holds the triangle block of AppendTris and then four doubles, in the order
  // kRuleCheck takes them.
  std::string ours;
  for (Polygon *p : r.polygons) {
    // Mode 0 is the ear clipping that the script restates. The lists are compared exactly, so a
    // right set of triangles in another order, or started at another corner, still counts as a
    // problem.
    AppendTris(ours, Triangulate(r.mesh, p, 0));
    Vector at;
    // The script expects the mean of the chosen corner and its two neighbours in the list. For
    // corner 0 these are the last point, point 0 and point 1. Choosing another corner moves the
    // mean, which is how the choice is checked from outside.
    PolygonRepresentativePoint(r.mesh, p, &at);
    // The area is compared, within 1e-5 of its size, just for lists without repeated points that
    // shapely finds valid. For keyholes and self-crossing outlines the value is written, to keep
    // the format, but not judged.
    double values[4] = {at.x, at.y, at.z, PolygonArea(r.mesh, p, nullptr)};
    ours.append((const char *)values, sizeof values);
  }
  std::string report = Checked(dir, ours);
  EXPECT_EQ(report.substr(0, 10), "0 problems") << report;
  MeshDestroy(r.mesh);
}

}  // namespace
