// Benchmark support: the two scenes the ray benchmarks trace, each as our
// geometry cache (flat form; segments of whole octree cells of at most
// 4096 triangles, as a mesh's sampler sends whole subtrees of its octree)
// and as an Embree scene (scene flag none, build quality medium) over the
// same triangles, and the pinhole camera looking at them.  Scene 0: the
// cube on a plane; scene 1: a soup of 10^6 small triangles in a 4 x 4 x 2
// box; scene 2: the cube on the plane under a canopy of 4000 leaves (small
// triangles between 3 and 5 above the plane).
// Needs the checkpoint frames set up.
#ifndef TALMOR_TESTS_TRACEBENCH_H
#define TALMOR_TESTS_TRACEBENCH_H

#include <embree3/rtcore.h>
#include <math.h>

#include <random>
#include <vector>

#include "tracescene.h"

struct TraceBenchScene {
  std::vector<float> tri;
  TraceScene *ours = nullptr;
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  float cam[3];
  // The camera's forward, right and up axes and the half-width tan(25 deg).
  float f[3], r[3], v[3], h;

  static void AddQuad(std::vector<float> &t, const float a[3], const float b[3], const float c[3],
                      const float d[3]) {
    for (const float *p : {a, b, c, a, c, d})
      t.insert(t.end(), p, p + 3);
  }

  // perSegment: the most triangles of a segment (a cell of the Morton
  // order's octree); embree: the Embree device's configuration, or null.
  void Build(int which, size_t perSegment = 4096, const char *embree = nullptr) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    if (which == 0 || which == 2) {
      const float P[4][3] = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
      AddQuad(tri, P[0], P[1], P[2], P[3]);
      float c[8][3];
      for (int i = 0; i < 8; i++)
        c[i][0] = i & 1 ? 1.0f : -1.0f, c[i][1] = i & 2 ? 1.0f : -1.0f, c[i][2] = i & 4 ? 2.0f : 0.0f;
      const int q[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
      for (auto &k : q)
        AddQuad(tri, c[k[0]], c[k[1]], c[k[2]], c[k[3]]);
      for (int i = 0; which == 2 && i < 4000; i++) {
        const float m[3] = {4.5f * u(rng), 4.5f * u(rng), 4.0f + u(rng)};
        for (int k = 0; k < 9; k++)
          tri.push_back(m[k % 3] + 0.08f * u(rng));
      }
      cam[0] = 6, cam[1] = -8, cam[2] = 5;
    } else {
      tri.reserve(9000000);
      for (int i = 0; i < 1000000; i++) {
        float m[3] = {2 * u(rng), 2 * u(rng), u(rng)};
        for (int k = 0; k < 9; k++)
          tri.push_back(m[k % 3] + 0.02f * u(rng));
      }
      cam[0] = 0, cam[1] = -7, cam[2] = 3;
    }
    const size_t n = tri.size() / 9;
    ours = new TraceScene(true);
    ours->AddSurface(tri.data(), n, perSegment, true, TraceScene::Cut::kCells);
    ours->Finish();
    device = rtcNewDevice(embree);
    scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_NONE);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, 3 * n);
    memcpy(vb, tri.data(), tri.size() * sizeof(float));
    unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, n);
    for (size_t i = 0; i < 3 * n; i++)
      ib[i] = (unsigned)i;
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
    // A pinhole camera at cam looking at the origin, 50 degrees across.
    const float up[3] = {0, 0, 1};
    for (int k = 0; k < 3; k++)
      f[k] = -cam[k];
    float fl = sqrtf(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float &x : f)
      x /= fl;
    r[0] = f[1] * up[2] - f[2] * up[1], r[1] = f[2] * up[0] - f[0] * up[2], r[2] = f[0] * up[1] - f[1] * up[0];
    float rl = sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    for (float &x : r)
      x /= rl;
    v[0] = r[1] * f[2] - r[2] * f[1], v[1] = r[2] * f[0] - r[0] * f[2], v[2] = r[0] * f[1] - r[1] * f[0];
    h = tanf(25.0f * 3.14159265f / 180.0f);
  }

  // Our scene as a bucket's ray stack traces it (once, after Build): the
  // cache's top level its packed one; ray offset 1e-5, ray depths 4,
  // sample threshold 1.
  RenderSettings *ReadyForBuckets() {
    ours->cache.packedNodes = ours->topNodes;
    ours->cache.packedSurfaces = (GeoSurface **)ours->topItems.data();
    RenderSettings *rs = ours->settings;
    rs->rayOffset = 1e-5f;
    rs->refrDepth = rs->reflDepth = rs->rayDepth = 4;
    rs->sampleThreshold = 1.0f;
    return rs;
  }

  // A bucket over our scene with its sample vectors (may raise); the caller keeps it.
  Bucket *NewBucket(LgtCache *lights, VolCache *volumes) {
    Bucket *b = new Bucket();
    b->settings = ours->settings;
    b->geometryCache = &ours->cache;
    b->lightCache = lights;
    b->volumeCache = volumes;
    BucketCreateSampleVectors(b);
    return b;
  }

  // The direction of the camera ray through pixel (x, y) of a side x side image.
  void Pixel(int side, int x, int y, float d[3]) const {
    float sx = h * (2.0f * (x + 0.5f) / side - 1.0f), sy = h * (1.0f - 2.0f * (y + 0.5f) / side);
    for (int k = 0; k < 3; k++)
      d[k] = f[k] + sx * r[k] + sy * v[k];
  }
};

#endif
