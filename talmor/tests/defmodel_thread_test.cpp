// ctest label: thread
// The vertex cache of indirect light under four render workers: each on
// its own bucket shades samples of one shared mesh of large triangles, the
// corners' entries are filled by whichever worker comes first, and every
// sample reads whole entries: its indirect diffuse light is the closed form
// ambient x diffuse colour, and every entry ends filled with the reference
// colour's value.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "scenetest.h"
#include "tblxtest.h"

namespace {

int32_t Start() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {StartRenderProgram, StopRenderProgram},
                       {RenderStartup, RenderShutdown}});
}
void Stop() {
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// A worker's bucket over an empty scene, ambient light 0.5 and no other.
struct Worker {
  LgtCache lights{};
  VolCache volumes{};
  GeoCache geometry{};
  Bucket *b;
  explicit Worker(RenderSettings *rs, int32_t index) {
    b = new Bucket();
    b->settings = rs;
    b->geometryCache = &geometry;
    b->lightCache = &lights;
    b->volumeCache = &volumes;
    b->workerIndex = index;
    EXPECT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
  }
  ~Worker() {
    EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
    delete b;
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
};

TEST(DefaultModelThreads, FourWorkersShareTheVertexCache) {
  const int kGrid = 8, kFeatures = 8, kAt = 2;  // two map values, then the six-float entry
  const int n = kGrid + 1;
  std::vector<GeoVert> verts((size_t)n * n);
  std::vector<float> features(verts.size() * kFeatures, 0.0f);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      GeoVert &v = verts[(size_t)j * n + i];
      memset(&v, 0, sizeof v);
      v.pos[0] = 10.0f * i, v.pos[1] = 10.0f * j;
      v.normal[2] = 1.0f;
      v.features = &features[((size_t)j * n + i) * kFeatures];
    }
  struct Tri {
    GeoVert *v[3];
  };
  std::vector<Tri> tris;
  for (int j = 0; j < kGrid; j++)
    for (int i = 0; i < kGrid; i++) {
      GeoVert *a = &verts[(size_t)j * n + i], *b = a + 1, *c = a + n, *d = c + 1;
      tris.push_back({{a, b, d}}), tris.push_back({{a, d, c}});
    }
  GeoSegment *segment = (GeoSegment *)aligned_alloc(16, sizeof(GeoSegment));
  memset(segment, 0, sizeof *segment);
  segment->flags = 3;
  GeoSurface *surface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  surface->radianceOffset = kAt + 12;
  surface->nFeat = kFeatures;
  const float one = 1.0f;  // direct and indirect multipliers, indirect saturations
  for (int i = 1; i <= 4; i++)
    memcpy(&surface->sfValues[i], &one, sizeof one);
  RenderSettings *rs = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  rs->ambient[0] = rs->ambient[1] = rs->ambient[2] = 0.5f;
  rs->refrDepth = rs->reflDepth = rs->rayDepth = 4;
  const float ref[3] = {0.5f, 0.25f, 1.0f}, rho[3] = {0.9f, 0.3f, 0.6f};

  const int kWorkers = 4, kSamples = 2000;
  std::vector<Worker *> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.push_back(new Worker(rs, w));
  std::vector<int> bad(kWorkers, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&, w] {
      // All four start together, so that corners are filled and read at once.
      ready.fetch_add(1);
      while (ready.load() < kWorkers) {
      }
      Bucket *b = workers[w]->b;
      GV *v = b->depthVectors[0];
      std::mt19937 rng(100 + w);
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      for (int s = 0; s < kSamples; s++) {
        b->rayDepth = 0;
        memset(SVParmsPacket(v), 0, sizeof(SVPktParms));
        memset(SVShadeComponentsPacket(v), 0, sizeof(SVPktShadeComponents));
        SVPktParms *p = SVParmsPacket(v);
        memcpy(p->diffColor, rho, sizeof rho);
        memcpy(p->diffColorAmt, ref, sizeof ref);
        p->diffAmount = 1.0f;
        p->matImportance = 1.0f;
        const Tri &t = tris[(size_t)(u(rng) * tris.size()) % tris.size()];
        float a = u(rng), c = u(rng);
        if (a + c > 1.0f)
          a = 1.0f - a, c = 1.0f - c;
        SVPktGeometry *g = SVGeometryPacket(v);
        memset(g, 0, sizeof *g);
        g->surface = surface, g->segment = segment;
        for (int k = 0; k < 3; k++)
          g->vertices[k] = t.v[k];
        g->weights[0] = 1.0f - a - c, g->weights[1] = a, g->weights[2] = c;
        SVPktRay *r = SVRayPacket(v);
        r->origin[0] = r->origin[1] = 40.0, r->origin[2] = 30.0;
        r->direction[0] = r->direction[1] = 0.0f, r->direction[2] = -1.0f;
        r->mediumIndex = 1.0f, r->importance = 1.0f;
        r->rayFlags = 0;
        SVPktSurfNormal *nrm = SVSurfNormalPacket(v);
        const float up[3] = {0.0f, 0.0f, 1.0f};
        memcpy(nrm->gNorm, up, sizeof up), memcpy(nrm->wNorm0, up, sizeof up), memcpy(nrm->wNorm, up, sizeof up);
        SVPktPosition *pos = SVPositionPacket(v);
        pos->spot = 0.01f, pos->bias = 0.0f;
        DefaultShader(v);
        const float *I = SVShadeComponentsPacket(v)->diffInd;
        for (int k = 0; k < 3; k++)
          bad[w] += fabsf(I[k] - 0.5f * rho[k]) > 1e-5f;
      }
    });
  for (std::thread &t : threads)
    t.join();
  for (int w = 0; w < kWorkers; w++)
    EXPECT_EQ(bad[w], 0) << "worker " << w;
  size_t filled = 0;
  for (size_t i = 0; i < verts.size(); i++) {
    const float *e = verts[i].features + kAt;
    if (e[0] == 0.0f)
      continue;  // a corner no sample touched
    filled++;
    EXPECT_NEAR(e[0], 0.5f * ref[0], 1e-6) << i;
    EXPECT_NEAR(e[1], 0.5f * ref[1], 1e-6) << i;
    EXPECT_NEAR(e[2], 0.5f * ref[2], 1e-6) << i;
  }
  EXPECT_EQ(filled, verts.size());  // 8000 samples over 128 triangles reach every corner
  for (Worker *w : workers)
    delete w;
  free(rs);
  free(surface);
  free(segment);
}

}  // namespace
