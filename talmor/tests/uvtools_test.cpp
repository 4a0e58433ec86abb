// The UV lock and the UV coverage bitmap.  On the planar grid fixture (u =
// x / 10, v = y / 10) points moved by random in-plane offsets, small ones
// (their moved position inside a polygon of theirs) and large ones (beyond
// it: the corner replay), get UV changes of exactly the offset / 10; a seam
// point keeps both islands' values offset alike; points without UVs and
// zero moves queue nothing.  Coverage of axis-aligned UV squares against a
// Python model of the row rule (shapely cuts each row's centre line), the
// exported image read with PIL, the union of a list, and the mends: a grid
// without cells gives 0, a bitmap without a map counts its own cells only.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <brevik/image.h>
#include <talmor/pvedit.h>

#include "../../pvedit/pveditint.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

// The images the coverage exports need their unit.
int32_t Start() {
  return StartInOrder({{StartMeshGeometryUnits, StopMeshGeometryUnits},
                       {ImageStartup, ImageShutdown}});
}
void Stop() {
  ImageShutdown();
  StopMeshGeometryUnits();
}

::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// ---- UV lock ------------------------------------------------------------------------------

Vertex *GridPoint(const FixtureMesh &fx, int x, int y) { return fx.points[(size_t)y * 11 + x]; }

std::vector<Polygon *> PolygonsOf(const FixtureMesh &fx, Vertex *v) {
  std::vector<Polygon *> out;
  for (Polygon *p : fx.polygons)
    for (int k = 0; k < p->vertexCount; k++)
      if (p->vertices[k] == v)
        out.push_back(p);
  return out;
}

// A UV seam down column 5 of the grid: the polygons left of it become an island of their own,
// its per-polygon values shifted by 0.5 in u.  Gives those polygons.
std::vector<Polygon *> SplitAtColumnFive(const FixtureMesh &fx) {
  std::vector<Polygon *> left;
  for (Polygon *p : fx.polygons) {
    bool isLeft = true;
    for (int k = 0; k < p->vertexCount; k++) {
      double c[3];
      MeshVertexPos(fx.mesh, p->vertices[k], c);
      isLeft = isLeft && c[0] <= 5;
    }
    if (!isLeft)
      continue;
    left.push_back(p);
    for (int k = 0; k < p->vertexCount; k++) {
      float uv[2];
      memcpy(uv, VMapEval(fx.uv, p->vertices[k], p), sizeof uv);
      uv[0] += 0.5f;
      VMapPSet(fx.uv, p->vertices[k], p, uv);
    }
  }
  return left;
}

TEST(UVLock, MovedPointsCarryTheirUVsOnAPlanarGrid) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (double reach : {0.45, 1.6}) {
    SCOPED_TRACE(testing::Message() << "reach " << reach);
    FixtureMesh fx = LoadFixture("grid");
    ASSERT_NE(fx.uv, nullptr);
    UVLock *lock = UVLockCreate();
    UVLockInit(lock, fx.mesh);
    struct Moved {
      Vertex *v;
      double to[2];
    };
    std::vector<Moved> moved;
    // Points two apart: no moved point is a neighbour or a polygon corner of another.
    for (int y = 1; y <= 9; y += 2)
      for (int x = 1; x <= 9; x += 2) {
        double d[2];
        if (reach > 1) {  // mostly along an axis, past the polygon, inside the grid
          int axis = (int)(rng() % 2);
          double sign = unit(rng) < 0 ? -1 : 1;
          double at[2] = {(double)x, (double)y};
          if (at[axis] + sign * reach < 0 || at[axis] + sign * reach > 10)
            sign = -sign;
          d[axis] = sign * (1.1 + 0.5 * fabs(unit(rng)));
          d[1 - axis] = 0.3 * unit(rng);
        } else {
          d[0] = reach * unit(rng), d[1] = reach * unit(rng);
        }
        Vertex *v = GridPoint(fx, x, y);
        Moved m = {v, {x + d[0], y + d[1]}};
        const double to[3] = {m.to[0], m.to[1], 0.0};
        UVLockMove(lock, v, to);
        MeshVertexSet(fx.mesh, v, to);
        moved.push_back(m);
      }
    EXPECT_EQ(lock->queue.count, moved.size() * 4);  // one value per corner of each point
    // Nothing is written before the apply.
    EXPECT_FLOAT_EQ(VMapEval(fx.uv, GridPoint(fx, 1, 1), PolygonsOf(fx, GridPoint(fx, 1, 1))[0])[0],
                    0.1f);
    UVLockApply(lock, fx.mesh);
    EXPECT_EQ(lock->queue.count, 0u);
    for (const Moved &m : moved)
      for (Polygon *p : PolygonsOf(fx, m.v)) {
        const float *uv = VMapEval(fx.uv, m.v, p);
        ASSERT_NE(uv, nullptr);
        EXPECT_NEAR(uv[0], m.to[0] / 10, 1e-6);
        EXPECT_NEAR(uv[1], m.to[1] / 10, 1e-6);
      }
    UVLockDestroy(lock);
    MeshDestroy(fx.mesh);
  }
}

TEST(UVLock, CornersOffsetsSeamsAndPointsWithoutValues) {
  FixtureMesh fx = LoadFixture("grid");
  // A corner of the grid lies in one polygon: its next and previous points, the one better
  // aligned with the move as a.
  Vertex *corner = GridPoint(fx, 0, 0), *a = nullptr, *b = nullptr;
  Polygon *found = nullptr;
  const double alongX[3] = {1, 0.2, 0}, alongY[3] = {0.2, 1, 0};
  Polygon *only = PolygonsOf(fx, corner)[0];
  ASSERT_EQ(UVLockFindBestCorner(fx.mesh, alongX, corner, only, &a, &b, &found), 1);
  EXPECT_EQ(a, GridPoint(fx, 1, 0));
  EXPECT_EQ(b, GridPoint(fx, 0, 1));
  EXPECT_EQ(found, only);
  ASSERT_EQ(UVLockFindBestCorner(fx.mesh, alongY, corner, only, &a, &b, &found), 1);
  EXPECT_EQ(a, GridPoint(fx, 0, 1));
  // Half way towards a along the edge: s = 0, t = 0.5.
  Vertex *v = GridPoint(fx, 4, 4);
  const double half[3] = {0.5, 0, 0};
  ASSERT_EQ(UVLockFindBestCorner(fx.mesh, half, v, nullptr, &a, &b, &found), 1);
  EXPECT_EQ(a, GridPoint(fx, 5, 4));
  double s = -1, t = -1;
  ASSERT_EQ(UVLockOffsetCorner(fx.mesh, half, v, a, b, &s, &t), 1);
  EXPECT_EQ(s, 0.0);
  EXPECT_DOUBLE_EQ(t, 0.5);
  // A diagonal move meets the line a-b: s and t replay it.
  const double diagonal[3] = {0.25, 0.25, 0};
  ASSERT_EQ(UVLockFindBestCorner(fx.mesh, diagonal, v, nullptr, &a, &b, &found), 1);
  ASSERT_EQ(UVLockOffsetCorner(fx.mesh, diagonal, v, a, b, &s, &t), 1);
  EXPECT_DOUBLE_EQ(s, 0.5);
  EXPECT_DOUBLE_EQ(t, 0.5);
  const double zero[3] = {0, 0, 0};
  EXPECT_EQ(UVLockOffsetCorner(fx.mesh, zero, v, a, b, &s, &t), 0);

  // A seam down column 5: the polygons left of it form an island shifted by 0.5 in u.
  SplitAtColumnFive(fx);
  Vertex *seam = GridPoint(fx, 5, 3);
  const double to[3] = {5.3, 3.2, 0};
  UVLock *lock = UVLockCreate();
  UVLockInit(lock, fx.mesh);
  double at[3];
  MeshVertexPos(fx.mesh, seam, at);
  UVLockMove(lock, seam, at);  // a zero move queues nothing
  EXPECT_EQ(lock->queue.count, 0u);
  UVLockMove(lock, seam, to);
  MeshVertexSet(fx.mesh, seam, to);
  UVLockApply(lock, fx.mesh);
  for (Polygon *p : PolygonsOf(fx, seam)) {
    double c[3] = {0, 0, 0};
    for (int k = 0; k < p->vertexCount; k++) {
      double q[3];
      MeshVertexPos(fx.mesh, p->vertices[k], q);
      c[0] += q[0] / p->vertexCount;
    }
    const float *uv = VMapEval(fx.uv, seam, p);
    EXPECT_NEAR(uv[0], 0.53 + (c[0] < 5.3 ? 0.5 : 0.0), 1e-6) << c[0];
    EXPECT_NEAR(uv[1], 0.32, 1e-6);
  }
  UVLockDestroy(lock);
  MeshDestroy(fx.mesh);

  // A lock destroyed unapplied leaves the UVs as they were.
  fx = LoadFixture("grid");
  lock = UVLockCreate();
  UVLockInit(lock, fx.mesh);
  Vertex *inner = GridPoint(fx, 2, 2);
  const double away[3] = {2.3, 2.1, 0};
  UVLockMove(lock, inner, away);
  EXPECT_EQ(lock->queue.count, 4u);
  UVLockDestroy(lock);
  for (Polygon *p : PolygonsOf(fx, inner))
    EXPECT_FLOAT_EQ(VMapEval(fx.uv, inner, p)[0], 0.2f);
  MeshDestroy(fx.mesh);

  // Points without texture values queue nothing, and no map is made.
  Mesh *plain = QuadGrid(3);
  lock = UVLockCreate();
  UVLockInit(lock, plain);
  const double moveTo[3] = {1.2, 1.1, 0};
  UVLockMove(lock, MeshVrtByIndex(plain, 5), moveTo);
  EXPECT_EQ(lock->queue.count, 0u);
  UVLockApply(lock, plain);
  EXPECT_EQ(VMapCount(plain, MESH_CODE('T', 'X', 'U', 'V')), 0u);
  UVLockDestroy(lock);
  MeshDestroy(plain);
}

// A tilted plane of random triangles (and of quads, some jittered) with UVs an oblique affine
// map of the in-plane coordinates: points moved in the plane, near (inside a polygon) and far
// (the corner replay), get the map's value at their new place, in a first lock and in a second
// one after the first moves were made.
TEST(UVLock, AffineUVsOnATiltedPlaneOverTwoPasses) {
  const int N = 8;
  const double e1[3] = {0.8, 0.0, 0.6}, e2[3] = {0.0, 1.0, 0.0}, o[3] = {1, 2, 3};
  auto At = [&](double x, double y, double *p) {
    for (int k = 0; k < 3; k++)
      p[k] = o[k] + x * e1[k] + y * e2[k];
  };
  auto Map = [](double x, double y, float *uv) {
    uv[0] = float(0.1 * x + 0.03 * y + 0.2), uv[1] = float(-0.02 * x + 0.12 * y + 0.5);
  };
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> d(-1, 1);
  for (int kind = 0; kind < 3; kind++) {  // quads, triangles, triangles of a jittered grid
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    Mesh *m = MeshCreate();
    std::vector<double> xyz, gx, gy;
    for (int y = 0; y < N; y++)
      for (int x = 0; x < N; x++) {
        gx.push_back(x + (kind == 2 ? 0.3 * d(rng) : 0.0));
        gy.push_back(y + (kind == 2 ? 0.3 * d(rng) : 0.0));
        double p[3];
        At(gx.back(), gy.back(), p);
        xyz.insert(xyz.end(), p, p + 3);
      }
    std::vector<Vertex *> v = AddPoints(m, xyz);
    for (int y = 0; y + 1 < N; y++)
      for (int x = 0; x + 1 < N; x++) {
        Vertex *a = v[y * N + x], *b = v[y * N + x + 1], *c = v[(y + 1) * N + x + 1],
               *e = v[(y + 1) * N + x];
        Vertex *quad[4] = {a, b, c, e}, *t[4][3] = {{a, b, c}, {a, c, e}, {a, b, e}, {b, c, e}};
        int split = 2 * int(rng() % 2);
        if (kind == 0) {
          MeshNewPolygon(m, Face(), 4, quad, 0);
        } else {
          MeshNewPolygon(m, Face(), 3, t[split], 0);
          MeshNewPolygon(m, Face(), 3, t[split + 1], 0);
        }
      }
    VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
    for (size_t i = 0; i < v.size(); i++) {
      float value[2];
      Map(gx[i], gy[i], value);
      VMapSet(uv, v[i], value);
    }
    for (double reach : {0.3, 1.7}) {
      UVLock *lock = UVLockCreate();
      UVLockInit(lock, m);
      std::vector<size_t> moved;
      std::vector<double> to;
      for (int y = 0; y < N; y += 3)  // three apart: no moved point is a corner of another
        for (int x = 0; x < N; x += 3) {
          size_t i = (size_t)(y * N + x);
          double nx = gx[i] + reach * d(rng), ny = gy[i] + reach * d(rng), p[3];
          At(nx, ny, p);
          UVLockMove(lock, v[i], p);
          moved.push_back(i);
          to.insert(to.end(), {nx, ny});
        }
      UVLockApply(lock, m);
      UVLockDestroy(lock);
      for (size_t k = 0; k < moved.size(); k++) {
        size_t i = moved[k];
        gx[i] = to[2 * k], gy[i] = to[2 * k + 1];
        float want[2];
        Map(gx[i], gy[i], want);
        const float *got = VMapGet(uv, v[i]);
        ASSERT_NE(got, nullptr);
        EXPECT_NEAR(got[0], want[0], 1e-6) << "reach " << reach << " point " << i;
        EXPECT_NEAR(got[1], want[1], 1e-6) << "reach " << reach << " point " << i;
        double p[3];
        At(gx[i], gy[i], p);
        MeshVertexSet(m, v[i], p);
      }
      MeshChangeEvent(m, MESH_CHG_POSITIONS);
    }
    MeshDestroy(m);
  }
}

// A seam point moved past its polygons (the corner replay, not the polygon weights): each
// island's values follow its own map, u = x / 10 (+ 0.5 left of the seam) and v = y / 10.
TEST(UVLock, SeamPointMovedPastItsPolygons) {
  const double targets[][3] = {{6.4, 3.3, 0}, {3.7, 2.6, 0}, {5.0, 4.6, 0}, {5.2, 1.1, 0}};
  for (const double *to : targets) {
    SCOPED_TRACE(testing::Message() << "to " << to[0] << " " << to[1]);
    FixtureMesh fx = LoadFixture("grid");
    std::vector<Polygon *> left = SplitAtColumnFive(fx);
    Vertex *seam = GridPoint(fx, 5, 3);
    UVLock *lock = UVLockCreate();
    UVLockInit(lock, fx.mesh);
    UVLockMove(lock, seam, to);
    MeshVertexSet(fx.mesh, seam, to);
    UVLockApply(lock, fx.mesh);
    std::vector<Polygon *> around = PolygonsOf(fx, seam);
    ASSERT_EQ(around.size(), 4u);
    for (Polygon *p : around) {
      bool isLeft = std::find(left.begin(), left.end(), p) != left.end();
      const float *uv = VMapEval(fx.uv, seam, p);
      EXPECT_NEAR(uv[0], to[0] / 10 + (isLeft ? 0.5 : 0.0), 1e-6) << isLeft;
      EXPECT_NEAR(uv[1], to[1] / 10, 1e-6) << isLeft;
    }
    UVLockDestroy(lock);
    MeshDestroy(fx.mesh);
  }
}

// ---- UV coverage ---------------------------------------------------------------------------

// Input per case: the box (4 numbers), the cell size, the square count, then each square
// (u0, v0, u1, v1).  Prints per case the grid's width, height and each cell's 0 or 1 (row by
// row): a cell is covered when its row's centre line, cut by a square (shapely), leaves a
// span whose columns floor(u / s) run over it (held to the grid; lines on a square's border
// count), the squares' corners rounded to floats as the map holds them.
const char *const kRowRule = R"(
import sys, math
import numpy as np
from shapely.geometry import box as Box, LineString
f = [float(x) for x in sys.stdin.read().split()]
i = 0
out = []
while i < len(f):
    u0, v0, us, vs, s = f[i:i + 5]
    n = int(f[i + 5])
    # The map holds its values as floats.
    squares = [[float(np.float32(x)) for x in f[i + 6 + 4 * k:i + 10 + 4 * k]] for k in range(n)]
    i += 6 + 4 * n
    w, h = int(us / s + 0.5), int(vs / s + 0.5)
    fu, fv = math.floor(u0 / s), math.floor(v0 / s)
    grid = [[0] * w for _ in range(h)]
    for a, b, c, d in squares:
        if u0 >= c or a >= u0 + us or v0 >= d or b >= v0 + vs:
            continue
        sq = Box(a, b, c, d)
        j0 = math.floor(max(v0, b) / s)
        j1 = math.floor(min(v0 + vs, d) / s)
        for j in range(j0, j1 + 1):
            r = j - fv
            if r < 0 or r >= h:
                continue
            y = (j + 0.5) * s
            cut = LineString([(a - 1, y), (c + 1, y)]).intersection(sq)
            if cut.is_empty:
                continue
            lo, hi = cut.bounds[0], cut.bounds[2]
            c0 = min(max(math.floor(lo / s) - fu, 0), w)
            c1 = min(max(math.floor(hi / s) - fu, 0), w)
            for col in range(c0, c1 + 1):
                grid[r][min(col, w - 1)] = 1
    out += [w, h] + [x for row in grid for x in row]
print(' '.join(str(x) for x in out))
)";

// A mesh of one quad per square with the square's corners as its UVs.
struct UVSquares {
  Mesh *m = MeshCreate();
  VMap *uv = VMapCreate(m, MESH_CODE('T', 'X', 'U', 'V'));
  explicit UVSquares(const std::vector<std::array<double, 4>> &squares) {
    for (const auto &q : squares) {
      const double c[4][2] = {{q[0], q[1]}, {q[2], q[1]}, {q[2], q[3]}, {q[0], q[3]}};
      std::vector<Vertex *> v =
          AddPoints(m, {c[0][0], c[0][1], 0, c[1][0], c[1][1], 0, c[2][0], c[2][1], 0, c[3][0],
                        c[3][1], 0});
      Polygon *p = MeshNewPolygon(m, Face(), 4, v.data(), 0);
      for (int k = 0; k < 4; k++) {
        float f[2] = {(float)c[k][0], (float)c[k][1]};
        VMapPSet(uv, v[k], p, f);
      }
    }
  }
  ~UVSquares() { MeshDestroy(m); }
};

struct CoverCase {
  std::array<double, 4> box;
  double cell;
  std::vector<std::array<double, 4>> squares;
};

const std::vector<CoverCase> &CoverCases() {
  static const std::vector<CoverCase> cases = {
      // A square exactly filling the box.
      {{0, 0, 1, 1}, 0.125, {{0, 0, 1, 1}}},
      // Two squares inside, one of them on cell borders.
      {{0, 0, 1, 1}, 0.1, {{0.12, 0.21, 0.43, 0.58}, {0.5, 0.0, 0.9, 0.3}}},
      // A box away from the origin, squares across its left and right edges, one left of it.
      {{0.25, 0.5, 0.5, 0.5}, 0.0625, {{0.1, 0.55, 0.4, 0.7}, {0.6, 0.8, 0.95, 1.3}, {0.0, 0.5, 0.25, 0.9}}},
      // A sliver between two rows' centre lines, and one across them.
      {{0, 0, 1, 1}, 0.25, {{0.1, 0.13, 0.8, 0.36}, {0.3, 0.4, 0.35, 0.6}}},
  };
  return cases;
}

TEST(UVBitmap, CoverageFollowsTheRowRuleAndTheImageShowsTheCells) {
  std::string in;
  for (const CoverCase &c : CoverCases()) {
    PutNumbers(&in, c.box.data(), 4);
    PutNumbers(&in, &c.cell, 1);
    double n = (double)c.squares.size();
    PutNumbers(&in, &n, 1);
    for (const auto &q : c.squares)
      PutNumbers(&in, q.data(), 4);
    in += "\n";
  }
  std::vector<double> want = RunPythonOracle(kRowRule, in);
  ASSERT_FALSE(want.empty());
  size_t at = 0;
  for (const CoverCase &c : CoverCases()) {
    SCOPED_TRACE(testing::Message() << "box " << c.box[0] << " " << c.box[1] << " cell " << c.cell);
    int w = (int)want[at], h = (int)want[at + 1];
    at += 2;
    std::vector<int> cells(want.begin() + (long)at, want.begin() + (long)at + w * h);
    at += (size_t)(w * h);
    int covered = 0;
    for (int x : cells)
      covered += x;
    UVSquares sq(c.squares);
    UVBitmap *b = UVBitmapCreate(sq.uv, 0, c.box.data(), c.cell);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, w);
    ASSERT_EQ(b->height, h);
    EXPECT_DOUBLE_EQ(UVBitmapCoverage(b), (double)covered / (w * h));
    for (int i = 0; i < w * h; i++)
      EXPECT_EQ(b->cells[i], cells[i]) << "cell " << i % w << ", " << i / w;
    // The image: 255 on exactly the covered cells, read back with PIL.
    XObject image = UVBitmapCreateImage(b);
    ASSERT_NE(image, nullptr);
    std::string bytes = ImageBytes(image, IMAGE_RGB), hex;
    XObjectRelease(image);
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char ch : bytes)
      hex += kDigits[ch >> 4], hex += kDigits[ch & 15];
    std::vector<double> px = RunPythonOracle(R"(
import sys
from PIL import Image
w, h, data = sys.stdin.read().split()
img = Image.frombytes('RGB', (int(w), int(h)), bytes.fromhex(data))
print(' '.join('%d' % (sum(img.getpixel((x, y))) // 3) for y in range(int(h)) for x in range(int(w))))
)", std::to_string(w) + " " + std::to_string(h) + " " + hex);
    ASSERT_EQ(px.size(), cells.size());
    for (int i = 0; i < w * h; i++)
      EXPECT_EQ(px[i], cells[i] ? 255 : 0) << "pixel " << i % w << ", " << i / w;
    UVBitmapDestroy(b);
  }
}

TEST(UVBitmap, UpdatesListsAndGridsWithoutCells) {
  const double box[4] = {0, 0, 1, 1};
  UVSquares left({{0, 0, 0.5, 1}}), right({{0.5, 0, 1, 1}}), middle({{0.3, 0.3, 0.7, 0.7}});
  UVBitmap *a = UVBitmapCreate(left.uv, 0, box, 0.125);
  UVBitmap *b = UVBitmapCreate(right.uv, 0, box, 0.125);
  // Left: columns 0..4 (the border line at 0.5 counts); right: 4..7.
  EXPECT_DOUBLE_EQ(UVBitmapCoverage(a), 5.0 / 8);
  EXPECT_DOUBLE_EQ(UVBitmapCoverage(b), 4.0 / 8);
  Ord list;
  OrdInit(&list);
  OrdAppend(&list, a);
  OrdAppend(&list, b);
  EXPECT_DOUBLE_EQ(UVBitmapCoverageFromList(&list), 1.0);  // column 4 counted once
  const double small[4] = {0, 0, 0.5, 0.5};
  UVBitmap *other = UVBitmapCreate(right.uv, 0, small, 0.125);
  list.count = 1;
  OrdAppend(&list, other);
  EXPECT_DOUBLE_EQ(UVBitmapCoverageFromList(&list), 5.0 / 8);  // another size changes nothing
  OrdFree(&list);
  EXPECT_EQ(UVBitmapCoverageFromList(&list), 0.0);
  OrdAppend(&list, nullptr);
  EXPECT_EQ(UVBitmapCoverageFromList(&list), 0.0);
  OrdFree(&list);

  // Keep with the same size adds the new layout; without it, or at another size, it starts
  // from an empty grid.
  EXPECT_EQ(UVBitmapUpdate(a, middle.uv, 0, box, 0.125, 1), a);
  EXPECT_DOUBLE_EQ(UVBitmapCoverage(a), (5.0 * 8 + 4) / 64);  // column 5 of rows 2 to 5
  EXPECT_EQ(UVBitmapUpdate(a, middle.uv, 0, box, 0.125, 0), a);
  EXPECT_DOUBLE_EQ(UVBitmapCoverage(a), 4.0 * 4 / 64);
  const double wide[4] = {0, 0, 2, 1};
  EXPECT_EQ(UVBitmapUpdate(a, left.uv, 0, wide, 0.125, 1), a);
  EXPECT_EQ(a->width, 16);
  EXPECT_DOUBLE_EQ(UVBitmapCoverage(a), 5.0 * 8 / 128);
  // Without a map the grid's own cells count, though the reused buffer is larger.
  EXPECT_EQ(UVBitmapUpdate(a, nullptr, 0, small, 0.125, 0), a);
  EXPECT_GT(a->capacity, a->width * a->height);
  EXPECT_EQ(UVBitmapCoverage(a), 1.0);
  XObject image = UVBitmapCreateImage(a);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageBytes(image, IMAGE_RGB), std::string(4 * 4 * 3, '\xff'));
  XObjectRelease(image);
  // Grids without cells: a zero box, a cell size of 0; coverage 0, never NaN.
  const double flat[4] = {0, 0, 1, 0};
  for (double cell : {0.125, 0.0, -1.0}) {
    const double *bx = cell == 0.125 ? flat : box;
    UVBitmap *z = UVBitmapCreate(left.uv, 0, bx, cell);
    ASSERT_NE(z, nullptr) << cell;
    EXPECT_EQ(UVBitmapCoverage(z), 0.0) << cell;
    EXPECT_EQ(UVBitmapUpdate(z, nullptr, 0, bx, cell, 0), z);
    EXPECT_EQ(UVBitmapCoverage(z), 0.0) << cell;
    Ord one;
    OrdInit(&one);
    OrdAppend(&one, z);
    OrdAppend(&one, z);
    EXPECT_EQ(UVBitmapCoverageFromList(&one), 0.0);
    OrdFree(&one);
    UVBitmapDestroy(z);
  }
  UVBitmapDestroy(nullptr);
  UVBitmapDestroy(a);
  UVBitmapDestroy(b);
  UVBitmapDestroy(other);
}

TEST(UVTools, AllocationFailuresKeepNothing) {
  FixtureMesh fx = LoadFixture("grid");
  struct Ctx {
    FixtureMesh *fx;
  } ctx = {&fx};
  auto lock = [](void *c) {
    FixtureMesh *f = static_cast<Ctx *>(c)->fx;
    UVLock *l = UVLockCreate();
    CkptArm1(1, Arm1<UVLock *, UVLockDestroy>, l);  // the lock is the caller's to end
    UVLockInit(l, f->mesh);
    const double to[3] = {4.3, 5.2, 0};
    UVLockMove(l, f->points[5 * 11 + 4], to);
  };
  auto bitmap = [](void *c) {
    FixtureMesh *f = static_cast<Ctx *>(c)->fx;
    const double box[4] = {0, 0, 1, 1};
    UVBitmapDestroy(UVBitmapCreate(f->uv, 0, box, 0.1));
  };
  // A first run of each makes the mesh's meta-data and fills the buffer pool: they stay.
  EXPECT_EQ(RunInCkptFrame(lock, &ctx), 0);
  EXPECT_EQ(RunInCkptFrame(bitmap, &ctx), 0);
  EXPECT_GT(SweepAllocationFailures(lock, &ctx), 0);
  EXPECT_GT(SweepAllocationFailures(bitmap, &ctx), 0);
  MeshDestroy(fx.mesh);
}

}  // namespace
