// The intersection kernels on one leaf of 4 or 16 triangles (static
// two-sided, one-sided, moving), counted in triangle tests per second,
// beside a plain scalar Moller-Trumbore loop and Embree's rtcIntersect1 on
// a scene of the same one leaf, on 1 and 8 threads.  Camera rays:
// PixelToRay in ns per ray, perspective with and without depth of field,
// beside the plain pinhole loop that a numpy model computes.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <random>
#include <vector>

#include "../raytrace/raytrace_private.h"

namespace {

// Rays traced in each benchmark iteration; a single leaf test would be too short beside the loop's
// own cost.
constexpr int kRays = 1024;

// A leaf of n triangles around the origin and kRays rays through the box.
struct Leaf {
  // Three vertices a triangle, with none shared. The entries point into verts, and each vertex
  // points into motion, so the vectors are sized up front and must not grow; a copied Leaf would
  // still point into the original.
  std::vector<GeoVert> verts;
  std::vector<float> motion;
  std::vector<GeoVert *> entries;
  std::vector<float> rays;  // origin, direction
  // The seed depends only on n, so every benchmark and every thread with the same n gets the same
  // triangles and rays.
  explicit Leaf(int n) : verts(3 * n), motion(9 * n), rays(6 * kRays) {
    std::mt19937 rng(4 + n);
    std::uniform_real_distribution<float> at(-1.0f, 1.0f);
    for (int i = 0; i < 3 * n; i++) {
      verts[i] = GeoVert{};
      for (int k = 0; k < 3; k++)
        verts[i].pos[k] = at(rng), motion[3 * i + k] = 0.1f * at(rng);
      verts[i].motion = &motion[3 * i];
      entries.push_back(&verts[i]);
    }
    for (int r = 0; r < kRays; r++)
      for (int k = 0; k < 3; k++) {
        // The origin lies within 3 of the centre on each axis, and the direction runs to a target
        // within 0.5 of it. It is not normalised: an origin of 3 and a target of -0.5 give -3.5,
        // and the target is reached at t = 1.
        rays[6 * r + k] = 3.0f * at(rng);
        rays[6 * r + 3 + k] = 0.5f * at(rng) - rays[6 * r + k];
      }
  }
};

GeoSurface gSurface{};

template <RayKernel K>
void BM_Kernel(benchmark::State &state) {
  // Each thread builds its own leaf before the loop, so nothing is shared there and the setup is
  // not timed.
  Leaf leaf((int)state.range(0));
  TraceRay ray = {};
  ray.hitSurface = ray.surface = &gSurface;
  for (auto _ : state) {
    for (int r = 0; r < kRays; r++) {
      const float *q = &leaf.rays[6 * r];
      for (int k = 0; k < 3; k++)
        ray.origin[k] = q[k], ray.direction[k] = q[3 + k];
      // The same ray object is used throughout, so its interval is opened again for each ray; a
      // hit distance left from the previous one would cut the search short.
      ray.tNear = 1e-4f;
      ray.tFar = INFINITY;
      ray.time = 0.5f;
      K(&ray, leaf.entries.data(), (int32_t)state.range(0));
      benchmark::DoNotOptimize(ray.tFar);
    }
  }
  // The value is for one iteration, 1024 * 4 = 4096 tests for a leaf of 4, and the flag has the
  // library multiply it by the iterations and divide by the time.
  state.counters["tests/s"] = benchmark::Counter((double)kRays * (double)state.range(0),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The textbook scalar Moller-Trumbore loop in double, nearest hit only.
void BM_PlainMollerTrumbore(benchmark::State &state) {
  int n = (int)state.range(0);
  Leaf leaf(n);
  for (auto _ : state) {
    for (int r = 0; r < kRays; r++) {
      const float *q = &leaf.rays[6 * r];
      double best = INFINITY;
      for (int i = 0; i < n; i++) {
        const float *a = leaf.verts[3 * i].pos, *b = leaf.verts[3 * i + 1].pos,
                    *c = leaf.verts[3 * i + 2].pos;
        // Differences are taken after widening to double, so subtracting close coordinates adds no
        // float rounding.
        double e1[3], e2[3], s[3], p[3], qv[3];
        for (int k = 0; k < 3; k++)
          e1[k] = (double)b[k] - a[k], e2[k] = (double)c[k] - a[k], s[k] = (double)q[k] - a[k];
        p[0] = q[4] * e2[2] - q[5] * e2[1];
        p[1] = q[5] * e2[0] - q[3] * e2[2];
        p[2] = q[3] * e2[1] - q[4] * e2[0];
        // The determinant is near zero when the ray runs parallel to the triangle or the triangle
        // has no area. Taking fabs accepts both signs, so both sides are hit.
        double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
        if (fabs(det) < 1e-12)
          continue;
        double inv = 1.0 / det;
        // First barycentric coordinate. A value outside 0 to 1 ends the test before the second
        // cross product is computed.
        double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) * inv;
        if (u < 0.0 || u > 1.0)
          continue;
        qv[0] = s[1] * e1[2] - s[2] * e1[1];
        qv[1] = s[2] * e1[0] - s[0] * e1[2];
        qv[2] = s[0] * e1[1] - s[1] * e1[0];
        double v = (q[3] * qv[0] + q[4] * qv[1] + q[5] * qv[2]) * inv;
        // With u already in range, u + v > 1 means the point lies beyond the edge opposite the
        // first vertex.
        if (v < 0.0 || u + v > 1.0)
          continue;
        double t = (e2[0] * qv[0] + e2[1] * qv[1] + e2[2] * qv[2]) * inv;
        // Keeps the nearest hit beyond the same 1e-4 start the other benchmarks use; a ray that
        // misses everything leaves best at infinity.
        if (t > 1e-4 && t < best)
          best = t;
      }
      benchmark::DoNotOptimize(best);
    }
  }
  state.counters["tests/s"] = benchmark::Counter((double)kRays * n,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// rtcIntersect1 on a scene of the same one leaf.
void BM_EmbreeIntersect1(benchmark::State &state) {
  int n = (int)state.range(0);
  Leaf leaf(n);
  // Device and scene belong to the calling thread and are built before the loop, so the build is
  // not part of the rate.
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = rtcNewScene(device);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                               3 * sizeof(float), 3 * n);
  for (int i = 0; i < 3 * n; i++)
    for (int k = 0; k < 3; k++)
      vb[3 * i + k] = leaf.verts[i].pos[k];
  unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                     3 * sizeof(unsigned), n);
  // Indices simply count up, since no two triangles share a vertex.
  for (int i = 0; i < 3 * n; i++)
    ib[i] = (unsigned)i;
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  // The scene holds its own reference after the attach, so this one can go. The scene commit that
  // follows builds the structure and must come before any ray.
  rtcReleaseGeometry(g);
  rtcCommitScene(scene);
  for (auto _ : state) {
    for (int r = 0; r < kRays; r++) {
      const float *q = &leaf.rays[6 * r];
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      RTCRayHit rh = {};
      rh.ray.org_x = q[0], rh.ray.org_y = q[1], rh.ray.org_z = q[2];
      rh.ray.dir_x = q[3], rh.ray.dir_y = q[4], rh.ray.dir_z = q[5];
      rh.ray.tnear = 1e-4f;
      rh.ray.tfar = INFINITY;
      rh.ray.mask = 0xFFFFFFFF;
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(scene, &ctx, &rh);
      benchmark::DoNotOptimize(rh.ray.tfar);
    }
  }
  // Every ray counts as n tests even if Embree's traversal rules some triangles out, which keeps
  // the unit equal to that of the kernels.
  state.counters["tests/s"] = benchmark::Counter((double)kRays * n,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
}

// A 640 x 480 perspective camera.
struct CameraBench {
  // The bucket points at the settings in the same object, so a CameraBench must not be copied.
  RenderSettings s{};
  Bucket b{};
  CameraBench() {
    // The frame is 640 / 480 = 4 / 3, and the film has the same shape, 0.036 by 0.027.
    s.invWidth = 1.0f / 640, s.invHeight = 1.0f / 480, s.frameAspect = 4.0f / 3.0f;
    s.filmWidth = 0.036f, s.filmHeight = 0.027f, s.squeeze = 1.0f;
    s.focusDistance = 4.0f, s.invFocusDistance = 0.25f, s.irisBias = 0.5f, s.aaSamples = 1;
    s.irisBlades = 6;
    // Half the 60 degrees that each of six blades spans; cosine and tangent are stored with it and
    // have to follow any change of the blade count.
    s.bladeAngle = 3.14159265f / 6, s.bladeCos = cosf(s.bladeAngle), s.bladeTan = tanf(s.bladeAngle);
    b.settings = &s;
    b.focalLength = 0.05f, b.lensRadius = 0.01f;
    // Ones on the diagonal line the camera axes up with the world's. With a focal length of 0.05,
    // the half width of 0.018 gives about 19.8 degrees to either side.
    for (int k = 0; k < 3; k++)
      b.cameraMatrix.m[k][k] = 1.0;
  }
};

void BM_PixelToRay(benchmark::State &state) {
  CameraBench cam;
  int32_t dof = (int32_t)state.range(0);
  int x = 0, y = 0;
  for (auto _ : state) {
    SVPktRay ray;
    cam.b.pixelX = x, cam.b.pixelY = y;
    PixelToRay(&cam.b, (float)x, (float)y, &ray, dof);
    benchmark::DoNotOptimize(ray.direction[0]);
    // Walks the image row by row and starts over after the last one, so the pixel changes on every
    // iteration.
    if (++x == 640)
      x = 0, y = (y + 1) % 480;
  }
}
BENCHMARK(BM_PixelToRay)->Arg(0)->Arg(1);

// The pinhole model: film point through the camera matrix, normalised.
void BM_PlainPinhole(benchmark::State &state) {
  CameraBench cam;
  int x = 0, y = 0;
  for (auto _ : state) {
    // Pixel centres map to -1 to 1, with y turned over so that row 0 is at the top: pixel (0, 0)
    // gives about -0.998 and 0.999.
    float nx = 2.0f * (x + 0.5f) * cam.s.invWidth - 1.0f, ny = 1.0f - 2.0f * (y + 0.5f) * cam.s.invHeight;
    // The film point lies at minus the focal length, so the camera looks down -z. Only the 3 x 3
    // part of the matrix is applied, as a direction takes no translation.
    float f[3] = {0.5f * cam.s.filmWidth * nx, 0.5f * cam.s.filmHeight * ny, -cam.b.focalLength};
    double d[3];
    for (int r = 0; r < 3; r++)
      d[r] = cam.b.cameraMatrix.m[r][0] * f[0] + cam.b.cameraMatrix.m[r][1] * f[1] +
             cam.b.cameraMatrix.m[r][2] * f[2];
    double n = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    float out[3] = {(float)(d[0] / n), (float)(d[1] / n), (float)(d[2] / n)};
    benchmark::DoNotOptimize(out[0]);
    if (++x == 640)
      x = 0, y = (y + 1) % 480;
  }
}
BENCHMARK(BM_PlainPinhole);

// Appended to a registration, it gives four runs: leaves of 4 and 16 triangles, each on 1 and 8
// threads, with rates over wall time.
#define LEAVES ->Arg(4)->Arg(16)->Threads(1)->Threads(8)->UseRealTime()
BENCHMARK_TEMPLATE(BM_Kernel, RayKernelTriangle) LEAVES;
BENCHMARK_TEMPLATE(BM_Kernel, RayKernelTriangleOneSided) LEAVES;
BENCHMARK_TEMPLATE(BM_Kernel, RayKernelTriangleMoving) LEAVES;
BENCHMARK(BM_PlainMollerTrumbore) LEAVES;
BENCHMARK(BM_EmbreeIntersect1) LEAVES;

}  // namespace
