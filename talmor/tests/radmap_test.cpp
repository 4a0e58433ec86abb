// Radiance maps.  Cells: named directions land on their cells, every
// cell's centre comes back to the cell, random directions lie within a
// cell's angular radius of their cell's centre; directions without a cell
// change nothing.  Sums: adding, reading and merging under the sum and
// weight convention.  Sampling: in a uniform environment L the rays fill
// exactly the half of the cells facing the normal, and read L after one
// call and after two; under a sky of a colour per direction each reads
// the sky at its cell's centre by the cube's table.
#include <math.h>
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include <talmor/raytrace.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "girig.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

struct Cell {
  int32_t face, u, v;
};

Cell CellOf(float x, float y, float z) {
  const float d[3] = {x, y, z};
  Cell c{9, 9, 9};
  RadMapDirectionToIndices(d, &c.face, &c.u, &c.v);
  return c;
}

TEST(RadMapCells, DirectionsFindTheirCells) {
  struct Case {
    float d[3];
    Cell want;
  } cases[] = {
      {{0, 0, 1}, {4, 4, 4}},
      {{0, 0, -1}, {5, 4, 4}},
      {{1, 0, 0}, {0, 4, 4}},
      {{0, -2, 0}, {3, 4, 4}},
      {{1, 1, 0}, {2, 4, 7}},        // a tie of x and y goes to y; the edge index 8 is held to 7
      {{0, 1, 1}, {4, 7, 4}},        // a tie of y and z goes to z
      {{-1, -1, -1}, {5, 0, 0}},     // the corner
      {{1, 0.9f, -0.3f}, {0, 7, 2}},  // u from y, v from z on the x faces
      {{0.6f, -1, 0.1f}, {3, 4, 6}},  // u from z, v from x on the y faces
      {{-0.6f, 0.3f, 1}, {4, 5, 1}},  // u from y, v from x on the z faces
      {{0, 0, 0}, {-1, -1, -1}},
      {{NAN, 0, 1}, {-1, -1, -1}},
      {{0, INFINITY, 0}, {-1, -1, -1}},
      {{1e-30f, 0, 0}, {0, 4, 4}},
  };
  for (const Case &c : cases) {
    const Cell got = CellOf(c.d[0], c.d[1], c.d[2]);
    EXPECT_EQ(got.face, c.want.face) << c.d[0] << " " << c.d[1] << " " << c.d[2];
    EXPECT_EQ(got.u, c.want.u) << c.d[0] << " " << c.d[1] << " " << c.d[2];
    EXPECT_EQ(got.v, c.want.v) << c.d[0] << " " << c.d[1] << " " << c.d[2];
  }
  // Every cell's centre is a unit direction that comes back to the cell.
  for (int32_t f = 0; f < 6; f++)
    for (int32_t u = 0; u < 8; u++)
      for (int32_t v = 0; v < 8; v++) {
        float d[3];
        RadMapIndicesToDirection(f, u, v, d);
        EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0f, 1e-6f);
        const Cell back = CellOf(d[0], d[1], d[2]);
        ASSERT_TRUE(back.face == f && back.u == u && back.v == v) << f << " " << u << " " << v;
      }
  float d[3] = {5, 5, 5};
  RadMapIndicesToDirection(6, 0, 0, d);
  EXPECT_TRUE(d[0] == 0 && d[1] == 0 && d[2] == 0);
  RadMapIndicesToDirection(0, 8, 0, d);
  EXPECT_TRUE(d[0] == 0 && d[1] == 0 && d[2] == 0);
  // A random direction lies within a cell's angular radius (the centre
  // cells' half diagonal, atan(sqrt(2) / 8), is the largest) of its
  // cell's centre.
  const double radius = atan(sqrt(2.0) / 8.0) + 1e-5;
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  for (int i = 0; i < 20000; i++) {
    float r[3] = {g(rng), g(rng), g(rng)};
    const Cell c = CellOf(r[0], r[1], r[2]);
    ASSERT_GE(c.face, 0);
    float centre[3];
    RadMapIndicesToDirection(c.face, c.u, c.v, centre);
    const double len = sqrt((double)r[0] * r[0] + (double)r[1] * r[1] + (double)r[2] * r[2]);
    const double cosine = (r[0] * centre[0] + r[1] * centre[1] + r[2] * centre[2]) / len;
    ASSERT_GE(cosine, cos(radius)) << r[0] << " " << r[1] << " " << r[2];
  }
}

// A cell's radiance is its sum over its weight: two samples read their
// mean; a merge with weight w of single samples reads them unchanged and
// leaves the target's other cells alone; directions without a cell and
// empty cells change nothing.
TEST(RadMapCells, SumsAddReadAndMerge) {
  static RadMap map, other;
  RadMapClear(&map);
  const float up[3] = {0, 0, 1}, side[3] = {1, 0.2f, 0.1f};
  float out[3] = {-1, -1, -1};
  EXPECT_EQ(RadMapGetRadiance(&map, up, out), 0);
  EXPECT_EQ(out[0], -1.0f);
  const float a[3] = {1, 2, 3}, b[3] = {3, 0, 1};
  RadMapAddRadiance(&map, up, a);
  RadMapAddRadiance(&map, up, b);
  ASSERT_EQ(RadMapGetRadiance(&map, up, out), 1);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 2.0f);
  EXPECT_EQ(map.weight[4][4][4], 2.0f);
  // Directions without a cell: the map stays as it was, bit for bit.
  memcpy(&other, &map, sizeof map);
  const float zero[3] = {0, 0, 0}, bad[3] = {NAN, 1, 0}, far[3] = {-INFINITY, 0, 0};
  for (const float *d : {zero, bad, far}) {
    RadMapAddRadiance(&map, d, a);
    EXPECT_EQ(RadMapGetRadiance(&map, d, out), 0);
  }
  EXPECT_EQ(memcmp(&other, &map, sizeof map), 0);
  // Merging single samples with weight 0.25 and 4: each reads back as added.
  for (float w : {0.25f, 4.0f}) {
    SCOPED_TRACE(w);
    static RadMap source, target;
    RadMapClear(&source);
    RadMapClear(&target);
    RadMapAddRadiance(&source, side, a);
    RadMapAddRadiance(&target, up, b);
    RadMapAddMap(&target, &source, w);
    ASSERT_EQ(RadMapGetRadiance(&target, side, out), 1);
    for (int k = 0; k < 3; k++)
      EXPECT_FLOAT_EQ(out[k], a[k]);
    ASSERT_EQ(RadMapGetRadiance(&target, up, out), 1);  // a cell the source left empty
    EXPECT_EQ(out[0], b[0]);
    EXPECT_EQ(target.weight[4][4][4], 1.0f);
  }
}

// The cells facing the normal: n . centre > 0.
int Facing(const float n[3], int32_t f, int32_t u, int32_t v) {
  float d[3];
  RadMapIndicesToDirection(f, u, v, d);
  return n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > 0.0f;
}

// The centre of cell (f, u, v) by the cube's table: the face's axis at
// +-4, u - 3.5 and v - 3.5 along the face's u and v axes (x faces: y, z;
// y faces: z, x; z faces: y, x), normalised.
void TableCentre(int32_t f, int32_t u, int32_t v, double d[3]) {
  const double a = u - 3.5, b = v - 3.5, s = f & 1 ? -4.0 : 4.0;
  const double faces[3][3] = {{s, a, b}, {b, s, a}, {b, a, s}};
  const double l = sqrt(s * s + a * a + b * b);
  for (int k = 0; k < 3; k++)
    d[k] = faces[f >> 1][k] / l;
}

// A sky of a colour per direction: (1 + d . (0.3, -0.5, 0.7)) x (1, 2, 3).
void SlantedSky(const double d[3], float c[3]) {
  const double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double s = 1.0 + (0.3 * d[0] - 0.5 * d[1] + 0.7 * d[2]) / l;
  for (int k = 0; k < 3; k++)
    c[k] = (float)(s * (k + 1));
}

// Under a uniform environment L, and under a sky of a colour per
// direction, for normals +z and a tilted one: exactly the cells facing the
// normal are traced (192 for +z: all of face 4, half of each side face),
// each reads L, or the sky at the centre of its cell by the cube's table,
// after one call and after a second; the other cells stay empty; a full
// ray stack changes nothing.
TEST(RadMapSampling, EnvironmentFillsTheCellsFacingTheNormal) {
  GiRig rig;
  gGiUniform[0] = 0.25f, gGiUniform[1] = 0.5f, gGiUniform[2] = 2.0f;
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  const float up[3] = {0, 0, 1}, tilted[3] = {0.48f, -0.6f, 0.64f};
  for (int sky = 0; sky < 2; sky++) {
    for (const float *n : {up, tilted}) {
      SCOPED_TRACE(testing::Message() << "sky " << sky << ", normal " << n[0]);
      gGiSky = sky ? SlantedSky : nullptr;
      static RadMap map;
      RadMapClear(&map);
      for (int call = 1; call <= 2; call++) {
        rig.Reset();
        gGiEnvRays = 0;
        RaySampleRadMap(rig.b, origin, n, &map);
        int facing = 0;
        for (int32_t f = 0; f < 6; f++)
          for (int32_t u = 0; u < 8; u++)
            for (int32_t v = 0; v < 8; v++) {
              const int on = Facing(n, f, u, v);
              facing += on;
              ASSERT_EQ(map.weight[f][u][v], on ? (float)call : 0.0f) << f << " " << u << " " << v;
              if (!on)
                continue;
              float d[3], L[3], want[3];
              RadMapIndicesToDirection(f, u, v, d);
              ASSERT_EQ(RadMapGetRadiance(&map, d, L), 1);
              double centre[3];
              TableCentre(f, u, v, centre);
              if (sky)
                SlantedSky(centre, want);
              else
                memcpy(want, gGiUniform, sizeof want);
              for (int k = 0; k < 3; k++)
                ASSERT_NEAR(L[k], want[k], 1e-5f * want[k]) << f << " " << u << " " << v;
            }
        EXPECT_EQ(gGiEnvRays, facing);
        if (n == up) {
          EXPECT_EQ(facing, 192);
          EXPECT_EQ(map.weight[4][0][0], (float)call);
          EXPECT_EQ(map.weight[0][0][4], (float)call);  // v from z on the x faces
          EXPECT_EQ(map.weight[0][4][3], 0.0f);
          EXPECT_EQ(map.weight[2][4][0], (float)call);  // u from z on the y faces
          EXPECT_EQ(map.weight[5][4][4], 0.0f);
        }
        EXPECT_EQ(rig.b->rayDepth, 0);
        EXPECT_EQ(rig.b->nestingCounters[3], 0);
      }
    }
  }
  gGiSky = nullptr;
  // A full ray stack: nothing traced, the map as it was.
  static RadMap map, before;
  RadMapClear(&map);
  memcpy(&before, &map, sizeof map);
  rig.Reset();
  rig.b->rayDepth = BUCKET_DEPTHS - 2;
  gGiEnvRays = 0;
  RaySampleRadMap(rig.b, origin, up, &map);
  EXPECT_EQ(gGiEnvRays, 0);
  EXPECT_EQ(memcmp(&before, &map, sizeof map), 0);
  EXPECT_EQ(rig.b->nestingCounters[3], 0);
  rig.Reset();
  gGiUniform[0] = gGiUniform[1] = gGiUniform[2] = 1.0f;
}

}  // namespace
