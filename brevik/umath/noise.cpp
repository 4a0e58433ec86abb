/*
** Noise: improved gradient noise (double and float), its octave sums, flow
** noise (simplex noise with rotating gradients) and its octave sum, and
** cellular noise fields over a Poisson-distributed feature-point set.
**
** The tables, hashes, constants and the order of the arithmetic below fix
** the values exactly: textures must come out the same on every machine.
*/
#include <brevik/noise.h>
#include <brevik/db.h>

#include <atomic>
#include <math.h>
#include <stdint.h>

/* Ken Perlin's permutation of 0..255 (improved noise), twice in a row so
** that an index up to 511 needs no wrap. */
#define PERM_256                                                              \
  151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, \
      36, 103, 30, 69, 142, 8, 99, 37, 240, 21, 10, 23, 190, 6, 148, 247,    \
      120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11, 32, 57,  \
      177, 33, 88, 237, 149, 56, 87, 174, 20, 125, 136, 171, 168, 68, 175,   \
      74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231, 83, 111, 229,   \
      122, 60, 211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102,   \
      143, 54, 65, 25, 63, 161, 1, 216, 80, 73, 209, 76, 132, 187, 208, 89,  \
      18, 169, 200, 196, 135, 130, 116, 188, 159, 86, 164, 100, 109, 198,    \
      173, 186, 3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118,    \
      126, 255, 82, 85, 212, 207, 206, 59, 227, 47, 16, 58, 17, 182, 189, 28, \
      42, 223, 183, 170, 213, 119, 248, 152, 2, 44, 154, 163, 70, 221, 153,  \
      101, 155, 167, 43, 172, 9, 129, 22, 39, 253, 19, 98, 108, 110, 79, 113, \
      224, 232, 178, 185, 112, 104, 218, 246, 97, 228, 251, 34, 242, 193,    \
      238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14, 239, \
      107, 49, 192, 214, 31, 181, 199, 106, 157, 184, 84, 204, 176, 115, 121, \
      50, 45, 127, 4, 150, 254, 138, 236, 205, 93, 222, 114, 67, 29, 24, 72, \
      243, 141, 128, 195, 78, 66, 215, 61, 156, 180

static const int32_t P[512] = {PERM_256, PERM_256};

/* Gradients of gradient noise, by the low four bits of a hash. */
static const double G[16][3] = {
    {1, 1, 0},  {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
    {1, 0, -1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, 1},  {0, 1, -1}, {0, -1, -1},
    {1, 1, 0},  {-1, 1, 0}, {0, -1, 1}, {0, -1, -1}};

/* ---- gradient noise ------------------------------------------------------------ */

/* Lattice cell (low eight bits) of v and the fraction v - floor(v).  A value
** without an integer floor (not a number, or beyond 2^63) takes cell 0. */
static inline int Cell(double v, double *frac) {
  double f = floor(v);
  *frac = v - f;
  if (!(f > -9.2e18 && f < 9.2e18))
    return 0;
  return (int)((int64_t)f & 255);
}

static inline int CellF(float v, float *frac) {
  float f = floorf(v);
  *frac = v - f;
  if (!(f > -9.2e18f && f < 9.2e18f))
    return 0;
  return (int)((int64_t)f & 255);
}

static inline double Fade(double t) {
  return t * t * t * ((6.0 * t - 15.0) * t + 10.0);
}

static inline double Lerp(double t, double a, double b) {
  return a + t * (b - a);
}

static inline double Grad(int h, double x, double y, double z) {
  const double *g = G[h & 15];
  return g[0] * x + g[1] * y + g[2] * z;
}

/* The eight corner hashes of cell (X, Y, Z): (0,0,0), (1,0,0), (0,1,0),
** (1,1,0), then the same four one step up in z. */
static inline void CornerHashes(int X, int Y, int Z, int h[8]) {
  int A = P[X] + Y, B = P[X + 1] + Y;
  int AA = P[A] + Z, AB = P[A + 1] + Z, BA = P[B] + Z, BB = P[B + 1] + Z;
  h[0] = P[AA];
  h[1] = P[BA];
  h[2] = P[AB];
  h[3] = P[BB];
  h[4] = P[AA + 1];
  h[5] = P[BA + 1];
  h[6] = P[AB + 1];
  h[7] = P[BB + 1];
}

/* Interpolated gradient noise at fraction (x, y, z) of the cell with corner
** hashes h, fade weights u, v, w. */
static inline double Blend(const int h[8], double x, double y, double z,
                           double u, double v, double w) {
  double x1 = x - 1.0, y1 = y - 1.0, z1 = z - 1.0;
  double a = Lerp(u, Grad(h[0], x, y, z), Grad(h[1], x1, y, z));
  double b = Lerp(u, Grad(h[2], x, y1, z), Grad(h[3], x1, y1, z));
  double c = Lerp(u, Grad(h[4], x, y, z1), Grad(h[5], x1, y, z1));
  double d = Lerp(u, Grad(h[6], x, y1, z1), Grad(h[7], x1, y1, z1));
  return Lerp(w, Lerp(v, a, b), Lerp(v, c, d));
}

double PNoise3D(double x, double y, double z) {
  double fx, fy, fz;
  int X = Cell(x, &fx), Y = Cell(y, &fy), Z = Cell(z, &fz);
  int h[8];
  CornerHashes(X, Y, Z, h);
  double n = Blend(h, fx, fy, fz, Fade(fx), Fade(fy), Fade(fz));
  return (n + 1.0) * 0.5;
}

float FNoise3D(float x, float y, float z) {
  float fx, fy, fz;
  int X = CellF(x, &fx), Y = CellF(y, &fy), Z = CellF(z, &fz);
  int h[8];
  CornerHashes(X, Y, Z, h);
  float u = (float)Fade(fx), v = (float)Fade(fy), w = (float)Fade(fz);
  return (float)Blend(h, fx, fy, fz, u, v, w);
}

/* ---- octave sums ---------------------------------------------------------------- */

/* Whole number of octaves to run: ceil(octaves), limited to the int range
** (0 for not a number). */
static int OctaveCount(double octaves) {
  double c = ceil(octaves);
  if (!(c > -2147483648.0))
    return c < 0.0 ? -2147483647 - 1 : 0;
  if (c > 2147483647.0)
    return 2147483647;
  return (int)c;
}

static inline int BeyondLimit(double x, double y, double z) {
  return fabs(x) > 1000000.0 || fabs(y) > 1000000.0 || fabs(z) > 1000000.0;
}

static inline double Clamp01(double v) {
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

static float Flow(float px, float py, float pz, float sa, float ca);

/* The octave sum: the first octave PNoise3D, further octaves PNoise3D or,
** with flow (the angle's sine and cosine), flow noise; with weighted set,
** each further octave is weighted by the running value raised to exponent. */
static double Fractal(double x, double y, double z, double gain,
                      double lacunarity, double octaves, int weighted,
                      double exponent, const float *flow) {
  if (octaves == 0.0)
    return 0.5;
  double sum = PNoise3D(x, y, z);
  double m = sum;
  double weightSum = 1.0, amplitude = gain;
  int count = OctaveCount(octaves);
  double frac = count > octaves ? octaves - (count - 1) : 1.0;
  for (int i = 1; i < count; i++) {
    x *= lacunarity;
    y *= lacunarity;
    z *= lacunarity;
    if (BeyondLimit(x, y, z))
      break;
    double f = flow ? (double)Flow((float)x, (float)y, (float)z, flow[0], flow[1])
                    : PNoise3D(x, y, z);
    double n = f * amplitude;
    if (weighted)
      n *= exponent > 0.0 ? pow(m, exponent) : 1.0;
    if (i == count - 1)
      n *= frac;
    sum += n;
    if (weighted)
      m = Clamp01(sum / 0.75);
    weightSum += amplitude;
    amplitude *= gain;
  }
  return sum / weightSum;
}

double PNoiseFractal(double x, double y, double z, double gain,
                     double lacunarity, double octaves) {
  return Fractal(x, y, z, gain, lacunarity, octaves, 0, 0.0, nullptr);
}

double PNoiseFractalSV(double x, double y, double z, double gain,
                       double lacunarity, double octaves, double exponent) {
  return Fractal(x, y, z, gain, lacunarity, octaves, 1, exponent, nullptr);
}

float FNoiseFractal(float x, float y, float z, float gain, int octaves) {
  if (octaves == 0)
    return 0.0f;
  x *= 0.5f;
  y *= 0.5f;
  z *= 0.5f;
  float sum = FNoise3D(x, y, z);
  float amplitude = gain;
  for (int i = 1; i < octaves; i++) {
    x *= 2.0f;
    y *= 2.0f;
    z *= 2.0f;
    sum += FNoise3D(x, y, z) * amplitude;
    amplitude *= gain;
  }
  return sum;
}

/* ---- flow noise ------------------------------------------------------------------- */

#define FA 0.81649655f /* sqrt(2/3) */

/* Gradient pairs of flow noise; a corner's gradient is U cos a + V sin a. */
static const float FU[16][3] = {
    {1, 0, 1},      {0, 1, 1},       {-1, 0, 1},     {0, -1, 1},
    {1, 0, -1},     {0, 1, -1},      {-1, 0, -1},    {0, -1, -1},
    {FA, FA, FA},   {-FA, FA, -FA},  {-FA, -FA, FA}, {FA, -FA, -FA},
    {-FA, FA, FA},  {FA, -FA, FA},   {FA, -FA, -FA}, {-FA, FA, -FA}};
static const float FV[16][3] = {
    {-FA, FA, FA},  {-FA, -FA, FA}, {FA, -FA, FA},   {FA, FA, FA},
    {-FA, -FA, -FA}, {FA, -FA, -FA}, {FA, FA, -FA},  {-FA, FA, -FA},
    {1, -1, 0},     {1, 1, 0},      {-1, 1, 0},      {-1, -1, 0},
    {1, 0, 1},      {-1, 0, 1},     {0, 1, -1},      {0, -1, -1}};

/* The largest flow-noise result so far; only its debug line depends on it. */
static std::atomic<float> flowMax{0.0f};

/* The truncated integer of v when v > 0, else that minus 1 (so 0 and
** negative whole numbers go one lower than floor). */
static inline int FastFloor(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f))
    return 0; /* no cell for a value without an integer part */
  return v > 0.0f ? (int)v : (int)v - 1;
}

static inline float FlowCorner(int h, float x, float y, float z, float sa,
                               float ca) {
  float r = 0.6f - (x * x + y * y + z * z);
  if (r < 0.0f)
    return 0.0f;
  float gx = FU[h][0] * ca + FV[h][0] * sa;
  float gy = FU[h][1] * ca + FV[h][1] * sa;
  float gz = FU[h][2] * ca + FV[h][2] * sa;
  float r2 = r * r;
  return r2 * r2 * (gx * x + gy * y + gz * z);
}

/* Flow noise of the point (already in float) for the angle's sine and
** cosine, remapped to about [0, 1]; keeps the diagnostic maximum. */
static float Flow(float px, float py, float pz, float sa, float ca) {
  float x = px * 0.3333f, y = py * 0.3333f, z = pz * 0.3333f;

  float s = (float)((x + y + z) * 0.333333333);
  int i = FastFloor(x + s), j = FastFloor(y + s), k = FastFloor(z + s);
  float t = (float)((double)(i + j + k) * 0.166666667);
  float x0 = x - (i - t), y0 = y - (j - t), z0 = z - (k - t);

  int i1, j1, k1, i2, j2, k2;
  if (x0 >= y0) {
    if (y0 >= z0) {
      i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
    } else if (x0 >= z0) {
      i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 0, k2 = 1;
    } else {
      i1 = 0, j1 = 0, k1 = 1, i2 = 1, j2 = 0, k2 = 1;
    }
  } else {
    if (y0 < z0) {
      i1 = 0, j1 = 0, k1 = 1, i2 = 0, j2 = 1, k2 = 1;
    } else if (x0 < z0) {
      i1 = 0, j1 = 1, k1 = 0, i2 = 0, j2 = 1, k2 = 1;
    } else {
      i1 = 0, j1 = 1, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
    }
  }

  float x1 = (float)((x0 - i1) + 0.166666667);
  float y1 = (float)((y0 - j1) + 0.166666667);
  float z1 = (float)((z0 - k1) + 0.166666667);
  float x2 = (float)((x0 - i2) + 0.333333334);
  float y2 = (float)((y0 - j2) + 0.333333334);
  float z2 = (float)((z0 - k2) + 0.333333334);
  float x3 = (float)((x0 - 1) + 0.500000001);
  float y3 = (float)((y0 - 1) + 0.500000001);
  float z3 = (float)((z0 - 1) + 0.500000001);

  int ii = i & 255, jj = j & 255, kk = k & 255;
  int h0 = P[ii + P[jj + P[kk]]] & 15;
  int h1 = P[ii + i1 + P[jj + j1 + P[kk + k1]]] & 15;
  int h2 = P[ii + i2 + P[jj + j2 + P[kk + k2]]] & 15;
  int h3 = P[ii + 1 + P[jj + 1 + P[kk + 1]]] & 15;

  float n = FlowCorner(h0, x0, y0, z0, sa, ca);
  n += FlowCorner(h1, x1, y1, z1, sa, ca);
  n += FlowCorner(h2, x2, y2, z2, sa, ca);
  n += FlowCorner(h3, x3, y3, z3, sa, ca);
  float result = (float)(((double)(n * 28.0f) + 1.0) * 0.5);

  if (result > flowMax.load(std::memory_order_relaxed)) {
    flowMax.store(result, std::memory_order_relaxed);
    DBprintf("Max noise = %lf \n", (double)result);
  }
  return result;
}

double FlowNoise3D(double x, double y, double z, double angle) {
  float a = (float)angle;
  return Flow((float)x, (float)y, (float)z, sinf(a), cosf(a));
}

float FlowNoise3D_FP(float x, float y, float z, float angle) {
  return Flow(x, y, z, sinf(angle), cosf(angle));
}

double FlowNoiseFractal(double x, double y, double z, double gain,
                        double lacunarity, int octaves, double exponent,
                        double angle) {
  /* A whole number of octaves: the last one takes its full weight. */
  float a = (float)angle;
  const float flow[2] = {sinf(a), cosf(a)};
  return Fractal(x, y, z, gain, lacunarity, octaves, 1, exponent, flow);
}

/* ---- cellular fields --------------------------------------------------------------- */

/* Feature points per cube (Steven Worley's cellular texture basis, 1996),
** indexed by the top eight bits of the cube's seed. */
static const int32_t Poisson[256] = {
    4, 3, 1, 1, 1, 2, 4, 2, 2, 2, 5, 1, 0, 2, 1, 2, 2, 0, 4, 3, 2, 1, 2, 1, 3,
    2, 2, 4, 2, 2, 5, 1, 2, 3, 2, 2, 2, 2, 2, 3, 2, 4, 2, 5, 3, 2, 2, 2, 5, 3,
    3, 5, 2, 1, 3, 3, 4, 4, 2, 3, 0, 4, 2, 2, 2, 1, 3, 2, 2, 2, 3, 3, 3, 1, 2,
    0, 2, 1, 1, 2, 2, 2, 2, 5, 3, 2, 3, 2, 3, 2, 2, 1, 0, 2, 1, 1, 2, 1, 2, 2,
    1, 3, 4, 2, 2, 2, 5, 4, 2, 4, 2, 2, 5, 4, 3, 2, 2, 5, 4, 3, 3, 3, 5, 2, 2,
    2, 2, 2, 3, 1, 1, 4, 2, 1, 3, 3, 4, 3, 2, 4, 3, 3, 3, 4, 5, 1, 4, 2, 4, 3,
    1, 2, 3, 5, 3, 2, 1, 3, 1, 3, 3, 3, 2, 3, 1, 5, 5, 4, 2, 2, 4, 1, 3, 4, 1,
    5, 3, 3, 5, 3, 4, 3, 2, 2, 1, 1, 1, 1, 1, 2, 4, 5, 4, 5, 4, 2, 1, 5, 1, 1,
    2, 3, 3, 3, 2, 5, 2, 3, 3, 2, 0, 2, 1, 1, 4, 2, 1, 3, 2, 1, 2, 2, 3, 2, 5,
    5, 3, 4, 5, 5, 2, 4, 4, 5, 3, 2, 2, 2, 1, 4, 2, 3, 3, 4, 2, 5, 4, 2, 4, 2,
    2, 2, 4, 5, 3, 2};

/* Neighbour cubes in visiting order (after the home cube): faces, edges,
** corners. */
static const int8_t Neighbours[26][3] = {
    {-1, 0, 0},  {0, -1, 0},  {0, 0, -1},  {1, 0, 0},   {0, 1, 0},
    {0, 0, 1},   {-1, -1, 0}, {-1, 0, -1}, {0, -1, -1}, {1, 1, 0},
    {1, 0, 1},   {0, 1, 1},   {-1, 1, 0},  {-1, 0, 1},  {0, -1, 1},
    {1, -1, 0},  {1, 0, -1},  {0, 1, -1},  {-1, -1, -1}, {-1, -1, 1},
    {-1, 1, -1}, {-1, 1, 1},  {1, -1, -1}, {1, -1, 1},  {1, 1, -1},
    {1, 1, 1}};

enum { FieldNearest, FieldRegion, FieldTwo };

typedef struct CellSearch {
  int kind;
  Vector p;
  Vector centre;     /* FieldRegion */
  double radiusSq;   /* FieldRegion; 0 accepts every point */
  double best[2];    /* squared distances */
  unsigned id[2];
  int found[2];      /* a point holds place 0 / place 1 */
} CellSearch;

static inline uint32_t Churn(uint32_t s) {
  return 1402024253u * s + 586950981u;
}

static inline double Unit(uint32_t s) {
  return (s + 0.5) / 4294967296.0;
}

static void SearchCube(CellSearch *cs, int32_t X, int32_t Y, int32_t Z) {
  uint32_t seed = 702395077u * (uint32_t)X + 915488749u * (uint32_t)Y +
                  2120969693u * (uint32_t)Z;
  int count = Poisson[seed >> 24];
  uint32_t s = Churn(seed);
  for (int n = 0; n < count; n++) {
    unsigned id = s;
    s = Churn(s);
    double fx = Unit(s);
    s = Churn(s);
    double fy = Unit(s);
    s = Churn(s);
    double fz = Unit(s);
    s = Churn(s);

    double dx, dy, dz;
    if (cs->kind == FieldTwo) {
      dx = (X - cs->p.x) + fx;
      dy = (Y - cs->p.y) + fy;
      dz = (Z - cs->p.z) + fz;
    } else {
      dx = (X + fx) - cs->p.x;
      dy = (Y + fy) - cs->p.y;
      dz = (Z + fz) - cs->p.z;
    }
    double d2 = dx * dx + dy * dy + dz * dz;

    if (cs->kind == FieldTwo) {
      if (d2 < cs->best[1]) {
        if (d2 < cs->best[0]) {
          cs->best[1] = cs->best[0];
          cs->id[1] = cs->id[0];
          cs->found[1] = cs->found[0];
          cs->best[0] = d2;
          cs->id[0] = id;
          cs->found[0] = 1;
        } else {
          cs->best[1] = d2;
          cs->id[1] = id;
          cs->found[1] = 1;
        }
      }
      continue;
    }
    if (!(d2 < cs->best[0]))
      continue;
    if (cs->kind == FieldRegion && cs->radiusSq != 0.0) {
      double cx = (X + fx) - cs->centre.x;
      double cy = (Y + fy) - cs->centre.y;
      double cz = (Z + fz) - cs->centre.z;
      if (!(cx * cx + cy * cy + cz * cz <= cs->radiusSq))
        continue;
    }
    cs->best[0] = d2;
    cs->id[0] = id;
    cs->found[0] = 1;
  }
}

/* The cube coordinate of v: the truncated integer of floor(v); a value
** without one (not a number, or beyond the 32-bit range) takes cube 0. */
static inline int32_t CubeOf(double v) {
  double f = floor(v);
  if (!(f >= -2147483648.0 && f <= 2147483647.0))
    return 0;
  return (int32_t)f;
}

static void Search(CellSearch *cs) {
  int32_t c[3] = {CubeOf(cs->p.x), CubeOf(cs->p.y), CubeOf(cs->p.z)};
  const double pc[3] = {cs->p.x, cs->p.y, cs->p.z};
  double lo[3], hi[3]; /* squared distances to the lower and upper faces */
  for (int a = 0; a < 3; a++) {
    double d = pc[a] - c[a];
    double u = 1.0 - d;
    lo[a] = d * d;
    hi[a] = u * u;
  }
  const int bound = cs->kind == FieldTwo ? 1 : 0;

  SearchCube(cs, c[0], c[1], c[2]);
  for (int n = 0; n < 26; n++) {
    const int8_t *o = Neighbours[n];
    /* The lower bound of the distance to the neighbour, summed in axis
    ** order over the axes it is offset on. */
    double b = 0.0;
    int first = 1;
    for (int a = 0; a < 3; a++) {
      if (o[a] == 0)
        continue;
      double t = o[a] < 0 ? lo[a] : hi[a];
      b = first ? t : b + t;
      first = 0;
    }
    if (b < cs->best[bound])
      SearchCube(cs, (int32_t)((uint32_t)c[0] + (uint32_t)o[0]),
                 (int32_t)((uint32_t)c[1] + (uint32_t)o[1]),
                 (int32_t)((uint32_t)c[2] + (uint32_t)o[2]));
  }
}

static void SearchInit(CellSearch *cs, int kind, const Vector *p) {
  cs->kind = kind;
  cs->p = *p;
  cs->centre = *p;
  cs->radiusSq = 0.0;
  cs->best[0] = cs->best[1] = 999999.9;
  cs->id[0] = cs->id[1] = 0;
  cs->found[0] = cs->found[1] = 0;
}

double NField1(const Vector *p, unsigned *id, const void *unused) {
  CellSearch cs;
  SearchInit(&cs, FieldNearest, p);
  Search(&cs);
  if (cs.found[0])
    *id = cs.id[0];
  return sqrt(cs.best[0]);
}

double NField1Region(const Vector *p, unsigned *id, const void *unused,
                     const Vector *centre, double radius) {
  CellSearch cs;
  SearchInit(&cs, FieldRegion, p);
  cs.centre = *centre;
  cs.radiusSq = radius * radius;
  Search(&cs);
  if (cs.found[0])
    *id = cs.id[0];
  return sqrt(cs.best[0]);
}

void NField2(const Vector *p, double f[2], unsigned id[2]) {
  CellSearch cs;
  SearchInit(&cs, FieldTwo, p);
  Search(&cs);
  for (int k = 0; k < 2; k++)
    if (cs.found[k])
      id[k] = cs.id[k];
  f[0] = sqrt(cs.best[0]);
  f[1] = sqrt(cs.best[1]);
}
