// UV overlap detection against shapely on a layout of UV islands (two that
// overlap, a flipped quad, a bow-tie, one across u = 1, a triangle of no
// area, a strip with an exact copy on another island), one check bit at a
// time; parts and their boxes; the tile rule's closed cases; the stack
// check alone (no flood); updates after an edit; the index look-ups; and
// allocation-failure sweeps of create and update.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

using Ring = std::vector<std::array<float, 2>>;

// Islands of polygons: within an island neighbours share their points (and UVs); islands
// share none.  Each polygon's corners in UV, in their order.
struct Island {
  std::vector<Ring> polygons;
};

const std::vector<Island> kLayout = {
    // 0: two quads side by side
    {{{{0.05f, 0.05f}, {0.25f, 0.05f}, {0.25f, 0.25f}, {0.05f, 0.25f}},
      {{0.25f, 0.05f}, {0.45f, 0.05f}, {0.45f, 0.25f}, {0.25f, 0.25f}}}},
    // 1: a quad over part of island 0's second quad
    {{{{0.35f, 0.1f}, {0.55f, 0.1f}, {0.55f, 0.3f}, {0.35f, 0.3f}}}},
    // 2: a flipped quad (clockwise)
    {{{{0.6f, 0.05f}, {0.6f, 0.15f}, {0.7f, 0.15f}, {0.7f, 0.05f}}}},
    // 3: a bow-tie (its two lobes of unequal area)
    {{{{0.75f, 0.05f}, {0.85f, 0.15f}, {0.85f, 0.05f}, {0.72f, 0.17f}}}},
    // 4: a quad across u = 1
    {{{{0.95f, 0.3f}, {1.05f, 0.3f}, {1.05f, 0.4f}, {0.95f, 0.4f}}}},
    // 5: a triangle of no area
    {{{{0.1f, 0.6f}, {0.2f, 0.6f}, {0.3f, 0.6f}}}},
    // 6 and 7: a strip of two quads and its exact copy
    {{{{0.4f, 0.6f}, {0.5f, 0.6f}, {0.5f, 0.7f}, {0.4f, 0.7f}},
      {{0.5f, 0.6f}, {0.6f, 0.6f}, {0.6f, 0.7f}, {0.5f, 0.7f}}}},
    {{{{0.4f, 0.6f}, {0.5f, 0.6f}, {0.5f, 0.7f}, {0.4f, 0.7f}},
      {{0.5f, 0.6f}, {0.6f, 0.6f}, {0.6f, 0.7f}, {0.5f, 0.7f}}}},
};

struct Layout {
  Mesh *mesh = nullptr;
  VMap *uv = nullptr;
  std::vector<Polygon *> polygons;  // in layout order
};

// Points are made per island, one per distinct UV of the island, at (u, v, island).
Layout MakeLayout(const std::vector<Island> &islands) {
  Layout l;
  l.mesh = MeshCreate();
  l.uv = VMapFindPublic(l.mesh, VMAP_TXUV, "uv", 1);
  for (size_t i = 0; i < islands.size(); i++) {
    std::vector<std::pair<std::array<float, 2>, Vertex *>> made;
    for (const Ring &ring : islands[i].polygons) {
      std::vector<Vertex *> corners;
      for (const auto &uv : ring) {
        Vertex *v = nullptr;
        for (auto &m : made)
          if (m.first == uv)
            v = m.second;
        if (!v) {
          double at[3] = {uv[0], uv[1], (double)i};
          v = MeshNewVertex(l.mesh, at);
          VMapSet(l.uv, v, uv.data());
          made.push_back({uv, v});
        }
        corners.push_back(v);
      }
      l.polygons.push_back(MeshNewPolygon(l.mesh, Face(), (uint32_t)corners.size(), corners.data(), 0));
    }
  }
  MeshChangeEvent(l.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return l;
}

std::string OracleInput(const std::vector<Island> &islands) {
  std::string in;
  for (const Island &island : islands)
    for (const Ring &ring : island.polygons) {
      for (const auto &uv : ring)
        in += std::to_string(uv[0]) + "," + std::to_string(uv[1]) + " ";
      in += "\n";
    }
  return in;
}

// Per polygon, one line of six flags in check order 0x01, 0x02, 0x04, 0x08, 0x10, 0x20.
const char *const kShapely = R"(
import sys, math
from shapely.geometry import Polygon, LinearRing
from shapely.validation import make_valid
rings = []
for line in sys.stdin.read().strip().split('\n'):
    rings.append([tuple(float(c) for c in p.split(',')) for p in line.split()])
polys = [make_valid(Polygon(r)) if len(r) >= 3 else None for r in rings]
def signed(r):
    return 0.5 * sum(r[i][0] * r[(i + 1) % len(r)][1] - r[(i + 1) % len(r)][0] * r[i][1] for i in range(len(r)))
out = []
for i, r in enumerate(rings):
    overlap = any(j != i and polys[i] is not None and polys[j] is not None and
                  polys[i].intersection(polys[j]).area > 1e-12 for j in range(len(rings)))
    # a triangle has no two edges that do not meet at a point
    simple = len(r) < 4 or LinearRing(r).is_simple
    flipped = len(r) >= 3 and signed(r) < 0
    stacked = any(j != i and Polygon(rings[j]).exterior.equals(Polygon(r).exterior) for j in range(len(rings)))
    tile = any(math.floor(r[k][c]) != math.floor(r[k + 1][c]) for k in range(len(r) - 1) for c in (0, 1))
    zero = len(r) >= 3 and abs(signed(r)) < 1e-12
    out += [int(overlap), int(not simple), int(flipped), int(stacked), int(tile), int(zero)]
print(' '.join(str(x) for x in out))
)";

std::set<Polygon *> Reported(UVOverlapping *r) {
  std::set<Polygon *> out;
  for (uint32_t i = 0; i < UVOverlappingNumParts(r); i++) {
    UVOverlappingPart part;
    EXPECT_EQ(UVOverlappingPartByIndex(r, (int32_t)i, &part), (int32_t)i);
    for (uint32_t k = 0; k < part.polygons.count; k++)
      out.insert((Polygon *)part.polygons.elements[k]);
  }
  return out;
}

TEST(UVOverlap, EachCheckReportsWhatShapelyFinds) {
  // The overlap check compares outlines: an exact copy crosses nothing and is the stack
  // check's to find, so the overlap check runs on the layout without the copy.
  std::vector<Island> noCopy(kLayout.begin(), kLayout.end() - 1);
  struct Case {
    uint32_t bit;
    int column;
    const std::vector<Island> *islands;
  } cases[] = {{0x01, 0, &noCopy},  {0x02, 1, &kLayout}, {0x04, 2, &kLayout},
               {0x08, 3, &kLayout}, {0x10, 4, &kLayout}, {0x20, 5, &kLayout}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bit);
    std::vector<double> want = RunPythonOracle(kShapely, OracleInput(*c.islands));
    Layout l = MakeLayout(*c.islands);
    ASSERT_EQ(want.size(), 6 * l.polygons.size());
    UVOverlapping *r = UVOverlappingCreate(l.mesh, l.uv, 0, c.bit);
    ASSERT_NE(r, nullptr);
    std::set<Polygon *> got = Reported(r);
    size_t failing = 0;
    for (size_t i = 0; i < l.polygons.size(); i++) {
      bool fails = want[6 * i + c.column] != 0;
      failing += fails;
      EXPECT_EQ(got.count(l.polygons[i]) != 0, fails) << "polygon " << i;
    }
    EXPECT_GT(failing, 0u);
    EXPECT_EQ(UVOverlappingNumPols(r), failing);
    UVOverlappingDestroy(r);
    MeshDestroy(l.mesh);
  }
}

TEST(UVOverlap, PartsHoldTheOverlappingPairWithTheUnionOfTheirBoxes) {
  Layout l = MakeLayout(kLayout);
  UVOverlapping *r = UVOverlappingCreate(l.mesh, l.uv, 0, 0x01);
  ASSERT_NE(r, nullptr);
  // The pair of islands 0 and 1 is one part; the stacked copies are none of this check's.
  ASSERT_EQ(UVOverlappingNumParts(r), 1u);
  UVOverlappingPart part;
  ASSERT_EQ(UVOverlappingPartByIndex(r, 0, &part), 0);
  EXPECT_EQ(part.mesh, l.mesh);
  EXPECT_EQ(part.map, l.uv);
  ASSERT_EQ(part.polygons.count, 2u);
  std::set<Polygon *> in = {(Polygon *)part.polygons.elements[0],
                            (Polygon *)part.polygons.elements[1]};
  EXPECT_EQ(in, (std::set<Polygon *>{l.polygons[1], l.polygons[2]}));
  EXPECT_NEAR(part.box.minimum[0], 0.25, 1e-6);
  EXPECT_NEAR(part.box.maximum[0], 0.55, 1e-6);
  EXPECT_NEAR(part.box.minimum[1], 0.05, 1e-6);
  EXPECT_NEAR(part.box.maximum[1], 0.3, 1e-6);
  EXPECT_NEAR(part.box.centre[0], 0.4, 1e-6);
  EXPECT_NEAR(part.box.extent[1], 0.25, 1e-6);
  // Out of range: -1 and nothing written.
  UVOverlappingPart untouched;
  memset(&untouched, 0x5A, sizeof untouched);
  UVOverlappingPart probe = untouched;
  EXPECT_EQ(UVOverlappingPartByIndex(r, -1, &probe), -1);
  EXPECT_EQ(UVOverlappingPartByIndex(r, 1, &probe), -1);
  EXPECT_EQ(memcmp(&probe, &untouched, sizeof probe), 0);
  UVOverlappingDestroy(r);

  // The stack check alone: no flood, each part one polygon and its copy.
  r = UVOverlappingCreate(l.mesh, l.uv, 0, 0x08);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(UVOverlappingNumParts(r), 2u);
  EXPECT_EQ(UVOverlappingNumPols(r), 4u);
  for (uint32_t i = 0; i < 2; i++) {
    ASSERT_EQ(UVOverlappingPartByIndex(r, (int32_t)i, &part), (int32_t)i);
    EXPECT_EQ(part.polygons.count, 2u);
  }
  UVOverlappingDestroy(r);
  MeshDestroy(l.mesh);

  // One island alone: the stack check never fails, even over itself.
  std::vector<Island> one = {kLayout[6]};
  Layout single = MakeLayout(one);
  r = UVOverlappingCreate(single.mesh, single.uv, 0, 0x08);
  EXPECT_EQ(UVOverlappingNumParts(r), 0u);
  EXPECT_EQ(UVOverlappingNumPols(r), 0u);
  UVOverlappingDestroy(r);
  MeshDestroy(single.mesh);
}

TEST(UVOverlap, TileRuleAtUnitTiles) {
  struct Case {
    float u0, u1;
    bool fails;
  } cases[] = {{0.5f, 1.0f, false}, {0.5f, 1.5f, true}, {-0.2f, 0.2f, true},
               {1.0f, 1.5f, false}, {2.5f, 2.0f, false}, {1.0f, 2.5f, true},
               {-1.5f, -1.2f, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.u0) + " " + std::to_string(c.u1));
    // A triangle whose first edge runs from u0 to u1 (the closing edge is not tested).
    std::vector<Island> tri = {{{{{c.u0, 0.1f}, {c.u1, 0.1f}, {c.u1, 0.2f}}}}};
    Layout l = MakeLayout(tri);
    UVOverlapping *r = UVOverlappingCreate(l.mesh, l.uv, 0, 0x10);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(UVOverlappingNumPols(r), c.fails ? 1u : 0u);
    UVOverlappingDestroy(r);
    MeshDestroy(l.mesh);
  }
}

TEST(UVOverlap, UpdateFollowsAnEditAndTheMarkModeLimitsTheScan) {
  Layout l = MakeLayout(kLayout);
  UVOverlapping *r = UVOverlappingCreate(l.mesh, l.uv, 0, 0x04);
  ASSERT_EQ(UVOverlappingNumPols(r), 1u);
  // Unflip the flipped quad: turn its UVs round.
  Polygon *flipped = l.polygons[3];
  std::vector<std::array<float, 2>> uvs;
  for (uint32_t k = 0; k < 4; k++)
    uvs.push_back({VMapGet(l.uv, flipped->vertices[k])[0], VMapGet(l.uv, flipped->vertices[k])[1]});
  for (uint32_t k = 0; k < 4; k++)
    VMapSet(l.uv, flipped->vertices[k], uvs[(4 - k) % 4].data());
  MeshChangeEvent(l.mesh, MESH_CHG_UVBOUND);
  UVOverlappingUpdate(r);
  EXPECT_EQ(UVOverlappingNumParts(r), 0u);
  UVOverlappingDestroy(r);
  // Only marked polygons are checked: the overlapping pair unmarked, nothing overlaps.
  for (size_t i = 0; i < l.polygons.size(); i++)
    if (i != 1 && i != 2)
      MeshMarkPolygon(l.polygons[i], 0x4);
  r = UVOverlappingCreate(l.mesh, l.uv, 0x4, 0x01);
  EXPECT_EQ(UVOverlappingNumParts(r), 0u);
  UVOverlappingDestroy(r);
  UVOverlappingDestroy(nullptr);
  EXPECT_EQ(UVOverlappingCreate(nullptr, l.uv, 0, 1), nullptr);
  MeshDestroy(l.mesh);
}

struct SweepRun {
  Layout *layout;
};

void CreateUpdateDestroy(void *data) {
  Layout *l = static_cast<SweepRun *>(data)->layout;
  UVOverlapping *r = UVOverlappingCreate(l->mesh, l->uv, 0, 0x3F);
  if (!r)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, [](void *p) { UVOverlappingDestroy(static_cast<UVOverlapping *>(p)); }, r);
  UVOverlappingUpdate(r);
}

TEST(UVOverlap, AllocationFailuresLeaveNothing) {
  Layout l = MakeLayout(kLayout);
  SweepRun run{&l};
  ASSERT_EQ(RunInCkptFrame(CreateUpdateDestroy, &run), 0);
  EXPECT_GT(SweepAllocationFailures(CreateUpdateDestroy, &run), 0);
  MeshDestroy(l.mesh);
}

}  // namespace
