// Noise: gradient noise against a transcription of Ken Perlin's improved
// noise reference (2002), the octave sums' stated cases, the flow-noise
// diagnostic line, and the cellular fields against an exhaustive search of
// a transcription of Steven Worley's feature-point generator (1996).
#include <brevik/db.h>
#include <brevik/noise.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- Ken Perlin's improved noise, as published ------------------------------

const int kPermutation[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,
    225, 140, 36,  103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190,
    6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203, 117,
    35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136,
    171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158,
    231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,
    245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209,
    76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,
    202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,
    58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,
    154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,
    228, 251, 34,  242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,
    145, 235, 249, 14,  239, 107, 49,  192, 214, 31,  181, 199, 106, 157, 184,
    84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156,
    180};

// Both forms of the reference live here: with engineGradients set it is the expected value for the
// engine, without it the published noise. The object holds just its tables, so a const instance
// gives the same result for the same point on each call.
struct Perlin {
  // Two copies of the permutation back to back. A table value plus a cell index reaches 255 + 255
  // = 510, and the neighbour lookup adds 1 more, so index 511 is the highest used and no sum has
  // to be wrapped.
  int p[512];
  // This engine's gradient table exchanges the directions of hashes 13 and
  // 14 against the reference; everything else is the reference.
  bool engineGradients;

  explicit Perlin(bool engine) : engineGradients(engine) {
    for (int i = 0; i < 256; i++)
      p[256 + i] = p[i] = kPermutation[i];
  }
  // Blend weight 6t^5 - 15t^4 + 10t^3: fade(0) = 0, fade(0.5) = 0.5, fade(1) = 1. Its first and
  // second derivatives vanish at both ends, so neighbouring cells join without a crease.
  static double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
  static double lerp(double t, double a, double b) { return a + t * (b - a); }
  // Dot product of the offset with one of the gradient directions chosen by the low four bits of
  // the hash. Each direction uses two of the three coordinates with a sign of their own, so no
  // multiplication is needed.
  double grad(int hash, double x, double y, double z) const {
    int h = hash & 15;
    // 27 - h turns 13 into 14 and 14 into 13. The reference gives z - y for 13 and y - x for 14;
    // with the exchange 13 gives y - x and 14 gives z - y.
    if (engineGradients && (h == 13 || h == 14))
      h = 27 - h;
    // The conditional for v nests to the right: y below 4, x for 12 and 14, z for the rest.
    double u = h < 8 ? x : y, v = h < 4 ? y : h == 12 || h == 14 ? x : z;
    // Bit 0 of h negates u and bit 1 negates v. For h = 6 that is x - z.
    return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
  }
  double noise(double x, double y, double z) const {
    // The floor must come before the mask so that negative coordinates go to the cell below: -0.5
    // gives -1, and -1 & 255 is 255, where a plain cast would give cell 0. The mask makes the
    // pattern repeat every 256 cells.
    int X = (int)std::floor(x) & 255, Y = (int)std::floor(y) & 255,
        Z = (int)std::floor(z) & 255;
    // From here on x, y and z are the offsets inside the cell. The cell indices above need the
    // full coordinates, so the two steps cannot change places.
    x -= std::floor(x);
    y -= std::floor(y);
    z -= std::floor(z);
    double u = fade(x), v = fade(y), w = fade(z);
    // Hash chain over the cell's corners: A and B are the two x sides, the second letter picks the
    // y side, and adding 1 to AA, BA, AB or BB moves to the far z side.
    int A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z, B = p[X + 1] + Y,
        BA = p[B] + Z, BB = p[B + 1] + Z;
    // Blends along x first, then y, then z. The tests compare this result bit for bit, so
    // regrouping the terms, even in a mathematically equal way, can make them fail.
    return lerp(w,
                lerp(v, lerp(u, grad(p[AA], x, y, z), grad(p[BA], x - 1, y, z)),
                     lerp(u, grad(p[AB], x, y - 1, z), grad(p[BB], x - 1, y - 1, z))),
                lerp(v,
                     lerp(u, grad(p[AA + 1], x, y, z - 1),
                          grad(p[BA + 1], x - 1, y, z - 1)),
                     lerp(u, grad(p[AB + 1], x, y - 1, z - 1),
                          grad(p[BB + 1], x - 1, y - 1, z - 1))));
  }
};

// A slip in the typed table would show up as one value missing and another doubled. Sorting brings
// either to light, since entry i must then be i.
TEST(GradientNoise, ReferenceTableIsAPermutation) {
  std::vector<int> v(kPermutation, kPermutation + 256);
  std::sort(v.begin(), v.end());
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(v[i], i);
}

TEST(GradientNoise, EqualsPerlinReference) {
  const Perlin ref(true), plain(false);
  std::mt19937_64 rng(2002);
  std::uniform_real_distribution<double> u(-300.0, 300.0);
  // Number of points at which the exchange of hashes 13 and 14 changes the result. Without this
  // count the test could pass with points that never touch those two rows.
  int differFromPlain = 0;
  for (int n = 0; n < 10000; n++) {
    double x = u(rng), y = u(rng), z = u(rng);
    double r = ref.noise(x, y, z);
    // The double form is the reference moved from -1..1 to 0..1, so r = 0 becomes 0.5. Equality is
    // exact, with no tolerance for a different order of operations.
    ASSERT_EQ(PNoise3D(x, y, z), (r + 1.0) * 0.5) << x << " " << y << " " << z;
    // The reference gets the coordinates already rounded to float, so the tolerance covers the
    // float arithmetic and not the rounding of the input.
    EXPECT_NEAR(FNoise3D((float)x, (float)y, (float)z),
                ref.noise((float)x, (float)y, (float)z), 2e-6);
    differFromPlain += plain.noise(x, y, z) != r;
  }
  // The two rows that differ from the reference are really in use.
  EXPECT_GT(differFromPlain, 1000);
}

// On a lattice point the offsets and all three fade weights are 0. Just the cell's own corner
// counts, and its gradient times a zero offset is 0, which the double form shows as 0.5.
TEST(GradientNoise, LatticePointsAreExact) {
  // The steps of 7 end exactly on x = 256, where the table starts over; z has values on both sides
  // of 0 and of 256, and one far out.
  for (int x = -3; x <= 260; x += 7)
    for (int y = -300; y <= 300; y += 97)
      for (int z : {-1, 0, 1, 255, 256, 1000000}) {
        ASSERT_EQ(PNoise3D(x, y, z), 0.5);
        ASSERT_EQ(FNoise3D((float)x, (float)y, (float)z), 0.0f);
      }
}

TEST(GradientNoise, OctaveSums) {
  const double x = 1.3, y = -2.7, z = 0.45, gain = 0.6, lac = 2.1;
  double first = PNoise3D(x, y, z), second = PNoise3D(x * lac, y * lac, z * lac);
  // With no octaves there is nothing to average, and the result is the middle of the range.
  EXPECT_EQ(PNoiseFractal(x, y, z, gain, lac, 0.0), 0.5);
  EXPECT_EQ(PNoiseFractal(x, y, z, gain, lac, 1.0), first);
  // Below one octave the first is not faded: 0.5 octaves give the same value as 1.
  EXPECT_EQ(PNoiseFractal(x, y, z, gain, lac, 0.5), first);
  // The half octave scales the second term but not its weight in the divisor: (first + 0.3 *
  // second) / 1.6. At 2.0 the same divisor applies to the full term.
  EXPECT_DOUBLE_EQ(PNoiseFractal(x, y, z, gain, lac, 1.5),
                   (first + 0.5 * gain * second) / (1 + gain));
  EXPECT_DOUBLE_EQ(PNoiseFractal(x, y, z, gain, lac, 2.0),
                   (first + gain * second) / (1 + gain));

  // The octaves stop once a coordinate passes 1e6 (1e6 itself still counts).
  double px = 1000.0, py = 999.123456, pz = 998.654321;
  // Expected value built by hand: the largest coordinate runs through 1e3, 1e4, 1e5 and 1e6, which
  // makes four octaves. The next would be 1e7, so the eight octaves asked for below are cut to
  // four.
  double sum = 0, weights = 0, amp = 1;
  for (int i = 0; i < 4; i++) {
    sum += PNoise3D(px, py, pz) * (i ? amp : 1.0);
    // Octaves that are dropped must not count in the divisor either: here it is 1 + 0.6 + 0.36 +
    // 0.216 = 2.176.
    weights += amp;
    amp *= gain;
    px *= 10, py *= 10, pz *= 10;
  }
  EXPECT_DOUBLE_EQ(PNoiseFractal(1000.0, 999.123456, 998.654321, gain, 10, 8),
                   sum / weights);

  // Value weighting with exponent 0 is the plain sum.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  for (int n = 0; n < 200; n++) {
    double a = u(rng), b = u(rng), c = u(rng);
    EXPECT_EQ(PNoiseFractalSV(a, b, c, 0.5, 2.0, 5.5, 0.0),
              PNoiseFractal(a, b, c, 0.5, 2.0, 5.5));
    double v = PNoiseFractalSV(a, b, c, 0.5, 2.0, 5.5, 1.5);
    // Only a loose bound, as no independent value exists here for a nonzero exponent. Both
    // comparisons are false for NaN, so that fails too.
    EXPECT_TRUE(v > -0.5 && v < 1.5);
  }

  // The float sum starts at half the point and is not normalised.
  EXPECT_EQ(FNoiseFractal(1.3f, 2.2f, 3.1f, 0.5f, 0), 0.0f);
  EXPECT_EQ(FNoiseFractal(1.3f, 2.2f, 3.1f, 0.5f, 1), FNoise3D(0.65f, 1.1f, 1.55f));
  // The second octave is taken at the point itself, twice the first one's frequency, with weight
  // 0.5; there is no division by 1.5.
  EXPECT_EQ(FNoiseFractal(1.3f, 2.2f, 3.1f, 0.5f, 2),
            FNoise3D(0.65f, 1.1f, 1.55f) + FNoise3D(1.3f, 2.2f, 3.1f) * 0.5f);
}

// ---- flow noise -------------------------------------------------------------------

std::vector<std::string> captured;
// Receives the printed lines through a plain function pointer, so the lines go to a variable at
// file scope. The text is copied into a string and need not outlive the call.
void Capture(const char *, const char *line) { captured.push_back(line); }

TEST(FlowNoise, RangeAndMaximumLine) {
  DBenable(2);
  captured.clear();
  DBcapture(Capture);
  std::mt19937_64 rng(42);
  // The angles reach past a full turn in both directions, as 7 is more than 2 pi.
  std::uniform_real_distribution<double> u(-100.0, 100.0), a(-7.0, 7.0);
  // Starts below the lowest accepted value, so the first result becomes the maximum.
  double best = -1.0;
  double bx = 0, by = 0, bz = 0, ba = 0;
  for (int n = 0; n < 5000; n++) {
    double x = u(rng), y = u(rng), z = u(rng), ang = a(rng);
    // Taken before both calls below, so the pair together may add one line at most: the float form
    // repeats the same value, which is not above the maximum just set.
    size_t before = captured.size();
    double v = FlowNoise3D(x, y, z, ang);
    EXPECT_GE(v, -0.05);
    EXPECT_LE(v, 1.05);
    // The double form must equal the float form at the rounded arguments exactly.
    EXPECT_EQ(v, (double)FlowNoise3D_FP((float)x, (float)y, (float)z, (float)ang));
    if (captured.size() != before) {
      // A line only for a result above every earlier one, showing it.
      ASSERT_EQ(captured.size(), before + 1);
      EXPECT_GT(v, best);
      char want[64];
      // Formats the number as the engine does. The search for it as a substring leaves room for
      // other text around the message.
      std::snprintf(want, sizeof want, "Max noise = %lf \n", v);
      EXPECT_NE(captured.back().find(want), std::string::npos) << captured.back();
    }
    // Must follow the check above, which compares v with the maximum of the earlier points.
    if (v > best)
      best = v, bx = x, by = y, bz = z, ba = ang;
  }
  // The same maximum again prints nothing.
  size_t before = captured.size();
  FlowNoise3D(bx, by, bz, ba);
  EXPECT_EQ(captured.size(), before);
  // Ends the capture, so lines printed by the calls below are not stored.
  DBcapture(nullptr);

  // The octave sum starts with gradient noise.
  EXPECT_EQ(FlowNoiseFractal(1.5, 2.5, 3.5, 0.5, 2.0, 0, 1.0, 0.3), 0.5);
  EXPECT_EQ(FlowNoiseFractal(1.5, 2.5, 3.5, 0.5, 2.0, 1, 1.0, 0.3),
            PNoise3D(1.5, 2.5, 3.5));
  // The second octave is flow noise at the doubled point with weight 0.5, hence the division by
  // 1.5. With 0.0 as the seventh argument its angle stays at the 0.3 passed in.
  double two = FlowNoiseFractal(1.5, 2.5, 3.5, 0.5, 2.0, 2, 0.0, 0.3);
  EXPECT_DOUBLE_EQ(two, (PNoise3D(1.5, 2.5, 3.5) + FlowNoise3D(3, 5, 7, 0.3) * 0.5) / 1.5);
}

// ---- cellular fields ------------------------------------------------------------

// Steven Worley's feature points per cube.
const int kPoisson[256] = {
    4, 3, 1, 1, 1, 2, 4, 2, 2, 2, 5, 1, 0, 2, 1, 2, 2, 0, 4, 3, 2, 1, 2, 1, 3, 2,
    2, 4, 2, 2, 5, 1, 2, 3, 2, 2, 2, 2, 2, 3, 2, 4, 2, 5, 3, 2, 2, 2, 5, 3, 3, 5,
    2, 1, 3, 3, 4, 4, 2, 3, 0, 4, 2, 2, 2, 1, 3, 2, 2, 2, 3, 3, 3, 1, 2, 0, 2, 1,
    1, 2, 2, 2, 2, 5, 3, 2, 3, 2, 3, 2, 2, 1, 0, 2, 1, 1, 2, 1, 2, 2, 1, 3, 4, 2,
    2, 2, 5, 4, 2, 4, 2, 2, 5, 4, 3, 2, 2, 5, 4, 3, 3, 3, 5, 2, 2, 2, 2, 2, 3, 1,
    1, 4, 2, 1, 3, 3, 4, 3, 2, 4, 3, 3, 3, 4, 5, 1, 4, 2, 4, 3, 1, 2, 3, 5, 3, 2,
    1, 3, 1, 3, 3, 3, 2, 3, 1, 5, 5, 4, 2, 2, 4, 1, 3, 4, 1, 5, 3, 3, 5, 3, 4, 3,
    2, 2, 1, 1, 1, 1, 1, 2, 4, 5, 4, 5, 4, 2, 1, 5, 1, 1, 2, 3, 3, 3, 2, 5, 2, 3,
    3, 2, 0, 2, 1, 1, 4, 2, 1, 3, 2, 1, 2, 2, 3, 2, 5, 5, 3, 4, 5, 5, 2, 4, 4, 5,
    3, 2, 2, 2, 1, 4, 2, 3, 3, 4, 2, 5, 4, 2, 4, 2, 2, 2, 4, 5, 3, 2};

// Keeps the position both as a sum and as cube plus fraction, because the two searches below add
// the parts in a different order and round differently.
struct Feature {
  double x, y, z;  // position
  // Offsets inside the cube. Adding 0.5 before scaling by 2^-32 keeps them strictly between 0 and
  // 1, so a point never lies on the border of its cube.
  double fx, fy, fz;
  int cx, cy, cz;
  // Generator state before the point's coordinates were drawn.
  unsigned id;
};

// Every feature point of the 27 cubes around p, as Worley's generator makes
// them.
std::vector<Feature> Features(const Vector &p) {
  std::vector<Feature> out;
  // Floor, not a cast, so that negative coordinates find their own cube.
  int hx = (int)std::floor(p.x), hy = (int)std::floor(p.y), hz = (int)std::floor(p.z);
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = -1; k <= 1; k++) {
        int xi = hx + i, yi = hy + j, zi = hz + k;
        // Unsigned arithmetic wraps modulo 2^32, which makes negative cube numbers well defined.
        // The seed depends on the cube alone, so a cube yields the same points whichever query
        // reaches it.
        unsigned seed = 702395077u * xi + 915488749u * yi + 2120969693u * zi;
        // The top eight bits give an index from 0 to 255; the table holds counts from 0 to 5, so a
        // cube may be empty.
        int count = kPoisson[seed >> 24];
        seed = 1402024253u * seed + 586950981u;
        for (int n = 0; n < count; n++) {
          Feature f;
          f.id = seed;
          seed = 1402024253u * seed + 586950981u;
          f.fx = (seed + 0.5) * (1.0 / 4294967296.0);
          seed = 1402024253u * seed + 586950981u;
          f.fy = (seed + 0.5) * (1.0 / 4294967296.0);
          seed = 1402024253u * seed + 586950981u;
          f.fz = (seed + 0.5) * (1.0 / 4294967296.0);
          // Fourth step for this point: one for each coordinate and one to reach the next point's
          // id. Leaving one out would shift all later points of the cube.
          seed = 1402024253u * seed + 586950981u;
          f.cx = xi, f.cy = yi, f.cz = zi;
          f.x = xi + f.fx, f.y = yi + f.fy, f.z = zi + f.fz;
          out.push_back(f);
        }
      }
  return out;
}

double Sq(double v) { return v * v; }

TEST(CellularNoise, NearestPointsMatchExhaustiveSearch) {
  std::mt19937_64 rng(1996);
  std::uniform_real_distribution<double> u(-40.0, 40.0);
  for (int n = 0; n < 3000; n++) {
    Vector p = {u(rng), u(rng), u(rng)};
    std::vector<Feature> fs = Features(p);

    // Same starting bound as the engine's, seen in the test for empty regions. It is what remains
    // if the 27 cubes hold no point, with id 0.
    double best = 999999.9;
    unsigned bestId = 0;
    double two[2] = {999999.9, 999999.9};
    unsigned twoId[2] = {0, 0};
    for (const Feature &f : fs) {
      // NField1 is matched by subtracting from the finished position. The NField2 search below
      // subtracts from the cube first and adds the fraction afterwards; exact equality needs each
      // to keep its own order.
      double d = Sq(f.x - p.x) + Sq(f.y - p.y) + Sq(f.z - p.z);
      if (d < best)
        best = d, bestId = f.id;
      double e = Sq((f.cx - p.x) + f.fx) + Sq((f.cy - p.y) + f.fy) +
                 Sq((f.cz - p.z) + f.fz);
      // Keeps the two smallest distances in ascending order. A new nearest point pushes the old
      // one to second place, so that copy has to come before the overwrite. Ties keep the point
      // found first.
      if (e < two[1]) {
        if (e < two[0]) {
          two[1] = two[0], twoId[1] = twoId[0];
          two[0] = e, twoId[0] = f.id;
        } else {
          two[1] = e, twoId[1] = f.id;
        }
      }
    }

    unsigned id = 0;
    ASSERT_EQ(NField1(&p, &id, nullptr), std::sqrt(best));
    EXPECT_EQ(id, bestId);
    double f[2];
    unsigned ids[2];
    NField2(&p, f, ids);
    EXPECT_EQ(f[0], std::sqrt(two[0]));
    EXPECT_EQ(f[1], std::sqrt(two[1]));
    EXPECT_EQ(ids[0], twoId[0]);
    EXPECT_EQ(ids[1], twoId[1]);
    EXPECT_LE(f[0], f[1]);

    // The region form with radius 0 is the plain field; with a radius it
    // only takes points near the centre.
    unsigned rid = 0;
    EXPECT_EQ(NField1Region(&p, &rid, nullptr, &p, 0.0), std::sqrt(best));
    EXPECT_EQ(rid, bestId);
    if (!fs.empty()) {
      // Using one of the points as the centre ensures that the region holds at least one; n varies
      // which.
      const Feature &c = fs[n % fs.size()];
      Vector centre = {c.x, c.y, c.z};
      double inRegion = 999999.9;
      unsigned inId = 0;
      for (const Feature &g : fs) {
        double d = Sq(g.x - p.x) + Sq(g.y - p.y) + Sq(g.z - p.z);
        double dc = Sq(g.x - c.x) + Sq(g.y - c.y) + Sq(g.z - c.z);
        // Both distances are squared, so the radius 0.5 is compared as 0.25, and a point exactly
        // on the edge counts.
        if (d < inRegion && dc <= 0.25)
          inRegion = d, inId = g.id;
      }
      rid = 0;
      EXPECT_EQ(NField1Region(&p, &rid, nullptr, &centre, 0.5), std::sqrt(inRegion));
      EXPECT_EQ(rid, inId);
    }
  }
}

TEST(CellularNoise, FeaturePointsAndEmptyRegions) {
  Vector p = {3.3, -7.2, 12.9};
  std::vector<Feature> fs = Features(p);
  ASSERT_FALSE(fs.empty());
  const Feature &f = fs.front();
  // A query placed on a feature point. Its cube produces the same point again, so the distance is
  // exactly 0.
  Vector at = {f.x, f.y, f.z};
  unsigned id = 0;
  EXPECT_EQ(NField1(&at, &id, nullptr), 0.0);
  EXPECT_EQ(id, f.id);

  // A region with no feature point: the starting bound, id untouched.
  Vector far = {f.x + 0.5e-3, f.y, f.z};
  // A value that tells an untouched id from one set to 0.
  id = 12345;
  Vector centre = {1e6, 1e6, 1e6};
  EXPECT_DOUBLE_EQ(NField1Region(&far, &id, nullptr, &centre, 1e-3),
                   std::sqrt(999999.9));
  EXPECT_EQ(id, 12345u);

  double d[2];
  unsigned ids[2];
  NField2(&at, d, ids);
  // The fraction has at most 33 binary places, so cube plus fraction is exact in a double here and
  // this search also reaches exactly 0.
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(ids[0], f.id);
}

}  // namespace
