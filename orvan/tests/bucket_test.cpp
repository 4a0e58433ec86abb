// The bucket renderer end to end: a frame pass played by a work queue over
// RenderWork, one work item per bucket, into a frame buffer; pixels are
// judged against numpy/shapely projections of the scene through the same
// pinhole camera, and against renders with other bucket sizes, filters,
// passes and batch sizes.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/workq.h>
#include <orvan/bucket.h>
#include <orvan/renderjob.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>

#include "../rsrv/rsrvint.h"
#include "faultinject.h"
#include "headless.h"
#include "pyoracle.h"
#include "tracescene.h"

namespace {

const int W = 160, H = 120;

// A camera at eye looking at target (up +y): the columns of M are the
// right, up and backward axes, as the bucket camera takes them.
struct Pinhole {
  double eye[3], m[3][3];
  Pinhole(const double e[3], const double at[3]) {
    double f[3], len = 0;
    for (int k = 0; k < 3; k++)
      eye[k] = e[k], f[k] = at[k] - e[k], len += f[k] * f[k];
    for (double &x : f)
      x /= sqrt(len);
    double rt[3] = {-f[2], 0, f[0]};
    len = sqrt(rt[0] * rt[0] + rt[2] * rt[2]);
    if (len < 1e-9)
      rt[0] = 1, rt[2] = 0, len = 1;
    rt[0] /= len, rt[2] /= len;
    double up[3] = {rt[1] * f[2] - rt[2] * f[1], rt[2] * f[0] - rt[0] * f[2], rt[0] * f[1] - rt[1] * f[0]};
    for (int k = 0; k < 3; k++)
      m[k][0] = rt[k], m[k][1] = up[k], m[k][2] = -f[k];
  }
};

// The render job: bucket-begin and bucket-end counted, bucket-end answering
// abortAt's call with 0x80000007.
struct CountingJob {
  XObjectPair pair;
  RenderJobMethods table{};
  std::atomic<int> begins{0}, ends{0};
  int abortAt = -1;
  std::vector<std::pair<int, int>> finished;  // (row, column) of the buckets ended with 0
  static CountingJob *Of(XObject self) { return static_cast<CountingJob *>(self->instance); }
  static KxResult Begin(XObject self, int32_t, int32_t) {
    Of(self)->begins++;
    return 0;
  }
  static KxResult End(XObject self, int32_t row, int32_t column, KxResult code) {
    CountingJob *j = Of(self);
    const int n = ++j->ends;
    if (code == 0)
      j->finished.push_back({row, column});
    return n == j->abortAt ? (KxResult)0x80000007u : 0;
  }
  CountingJob() {
    table.BucketBegin = (XCOMMethod)Begin;
    table.BucketEnd = (XCOMMethod)End;
    pair.methods = reinterpret_cast<XCOMMethod *>(&table);
    pair.instance = this;
  }
  XObject Object() { return &pair; }
};

// The surface-shading calls counted (the least shading's test hook).
std::atomic<int> gShadeCalls{0};
void CountShade(const GeoSurface *, GV *, float color[3]) {
  gShadeCalls++;
  color[0] = color[1] = color[2] = 1.0f;
}

struct Output {
  int32_t type, components;
};

// One render: the scene's settings (160 x 120), its outputs, and a pool of
// workers, each with its own bucket, over one item per bucket.
class BucketRender {
 public:
  TraceScene &scene;
  RenderSettings *s;
  LgtCache lights{};
  VolCache volumes{};
  std::vector<Bucket *> workers;
  std::unique_ptr<BucketWorkItem[]> items;
  int32_t itemCount = 0;
  XFrameBuffer *fb = nullptr;
  std::vector<Output> outputs;
  KxResult failure = 0;  // the frame's failure code after Run

  BucketRender(TraceScene &sc, const Pinhole &cam, std::vector<Output> outs) : scene(sc), s(sc.settings), outputs(outs) {
    s->width = W, s->height = H;
    s->invWidth = 1.0f / W, s->invHeight = 1.0f / H;
    s->frameAspect = (float)W / H;
    s->filmWidth = 0.036f, s->filmHeight = 0.027f, s->squeeze = 1.0f;
    s->fStop = 2.8f;
    for (int t = 0; t < 2; t++) {
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
          s->cameraOrient[t].m[i][j] = cam.m[i][j];
      for (int k = 0; k < 3; k++)
        s->cameraPos[t][k] = cam.eye[k];
      s->focalLength[t] = 0.05f;
    }
    s->pixelAngle = 0.036f / 0.05f / W;
    const int32_t region[4] = {0, W - 1, 0, H - 1};
    memcpy(s->region, region, sizeof region);
    s->renderType = 2;
    s->passCount = 1;
    s->batchSize = 1;
    s->fineRate = 1.0f;
    s->fineThreshold = 0.1f;
    s->rayOffset = 1e-5f;
    s->outputCount = (int32_t)outputs.size();
    int32_t channel = 0;
    for (size_t i = 0; i < outputs.size(); i++) {
      RenderOutput *o = &s->outputs[i];
      RenderOutputInit(o);
      o->type = outputs[i].type;
      o->components = outputs[i].components;
      o->firstChannel = channel;
      snprintf(o->name, sizeof o->name, "out%zu", i);
      channel += o->components;
    }
    s->outputChannels = channel;
    Samples(0);
    Buckets(32);
  }
  ~BucketRender() { Release(); }
  void Samples(int level) {
    s->aaLevel = level;
    s->aaSamples = 1 << level;
  }
  void Buckets(int size) { s->bucketWidth = s->bucketHeight = size; }

  void Release() {
    BucketSetWorkersForTest(nullptr, 0, nullptr, nullptr, 0);
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    for (Bucket *b : workers) {
      BucketFreeSamples(b);
      EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
      delete b;
    }
    workers.clear();
    if (fb)
      XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderSettingsFreeState(s);
  }

  // Renders every pass of the frame with threads workers; 0 when the frame
  // failed to start.  The frame's items are kept for inspection.
  bool Run(int threads, XObject job = nullptr) {
    Release();
    RenderAbort(0);
    RenderSettingsInitWeights(s);
    if (Catch([&] { FrameBufferCreate(nullptr, s, 0, 0, 0, 0, 0, &fb); }) != 0)
      return false;
    RSrvSetFrameStateForTest(s, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
    for (int i = 0; i < threads; i++) {
      Bucket *b = new Bucket();
      b->settings = s;
      b->geometryCache = &scene.cache;
      b->lightCache = &lights;
      b->volumeCache = &volumes;
      b->workerIndex = i;
      workers.push_back(b);
      if (Catch([&] {
            BucketCreateSampleVectors(b);
            BucketAllocSamples(b);
          }) != 0)
        return false;
    }
    const int cols = (W + s->bucketWidth - 1) / s->bucketWidth, rows = (H + s->bucketHeight - 1) / s->bucketHeight;
    itemCount = cols * rows;
    items.reset(new BucketWorkItem[itemCount]);
    RWorker queue = nullptr;
    if (Catch([&] { queue = RWorkerCreate(job, RenderWork, nullptr); }) != 0)
      return false;
    BucketSetWorkersForTest(workers.data(), threads, queue, items.get(), itemCount);
    for (int pass = 0; pass < s->passCount && !RenderAborted(); pass++) {
      s->framePass = pass;
      for (int r = 0, i = 0; r < rows; r++)
        for (int c = 0; c < cols; c++, i++) {
          BucketWorkItem &it = items[i];
          it.column = c, it.row = r, it.memoryStream = 0, it.stream = nullptr, it.networkAssignment = nullptr;
          it.state.store(0);
        }
      EXPECT_EQ(Catch([&] {
                  RWorkerBatchAddWorkBegin(queue);
                  for (int i = 0; i < itemCount; i++)
                    RWorkerBatchAddWork(queue, &items[i]);
                  RWorkerBatchAddWorkEnd(queue);
                  RWorkerProcessWork(queue, threads);
                }),
                0);
    }
    failure = BucketFrameFailureForTest();
    BucketSetWorkersForTest(workers.data(), threads, nullptr, items.get(), itemCount);
    RWorkerDestroy(queue);
    return true;
  }

  // The frame buffer's values of output i, components per pixel.
  std::vector<float> Image(int i) {
    const int n = outputs[i].components;
    std::vector<float> v((size_t)W * H * n);
    XObject rb = RSrvOutputBufferForTest(i);
    EXPECT_NE(rb, nullptr);
    if (!rb)
      return v;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        const float *p = XCOM_METHOD(rb, RENDERBUFFER_SLOT_PIXEL, float *(*)(XObject, int32_t, int32_t))(rb, x, y);
        for (int k = 0; k < n; k++)
          v[((size_t)y * W + x) * n + k] = p[k];
      }
    return v;
  }
};

// The cube [-1, 1] x [0, 2] x [-1, 1], 12 triangles, and its corners.
const float kCorners[8][3] = {{-1, 0, -1}, {1, 0, -1}, {1, 2, -1}, {-1, 2, -1},
                              {-1, 0, 1},  {1, 0, 1},  {1, 2, 1},  {-1, 2, 1}};
std::vector<float> CubeTriangles() {
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {3, 6, 2}, {3, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  std::vector<float> t;
  for (auto &tri : f)
    for (int v : tri)
      for (int k = 0; k < 3; k++)
        t.push_back(kCorners[v][k]);
  return t;
}

// Hands the scene's cache-level hierarchy to its cache, as the cache's own build would.
void Publish(TraceScene &scene) {
  scene.cache.packedNodes = scene.flat ? scene.topNodes : nullptr;
  scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
  scene.cache.rootNode = scene.flat ? nullptr : scene.topRoot;
  scene.settings->rayOffset = 1e-5f;
}

// Every vertex takes its triangle's normal, turned away from the point inside.
void FaceNormals(TraceScene &scene, const float inside[3]) {
  for (std::vector<GeoVert> &v : scene.verts)
    for (size_t t = 0; t + 2 < v.size(); t += 3) {
      float e1[3], e2[3], n[3], c[3], len = 0, side = 0;
      for (int k = 0; k < 3; k++) {
        e1[k] = v[t + 1].pos[k] - v[t].pos[k];
        e2[k] = v[t + 2].pos[k] - v[t].pos[k];
        c[k] = (v[t].pos[k] + v[t + 1].pos[k] + v[t + 2].pos[k]) / 3 - inside[k];
      }
      n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
      for (int k = 0; k < 3; k++)
        len += n[k] * n[k], side += n[k] * c[k];
      len = (side < 0 ? -1.0f : 1.0f) / sqrtf(len);
      for (int j = 0; j < 3; j++)
        for (int k = 0; k < 3; k++)
          v[t + j].normal[k] = n[k] * len;
    }
}

// Every surface's own coarse-rate limit ("surfFlags" shading rate).
void SurfaceRates(TraceScene &scene, float rate) {
  for (GeoSurface *g : scene.all)
    memcpy(&g->sfValues[0], &rate, sizeof rate);
}

// The silhouette oracle: per pixel, the number of the sample cells inside
// the projected cube's hull, or -1 when a cell lies within 1e-5 pixel of
// its outline.  Input: eye, M (9), then the cells as (cx, cy) pairs.
const char *const kPySilhouette = R"PY(
import sys, numpy as np
from shapely.geometry import MultiPoint, Point
d = np.array(sys.stdin.read().split(), dtype=np.float64)
eye = d[0:3]; M = d[3:12].reshape(3, 3); cells = d[12:].reshape(-1, 2)
W, H, fw, fh, focal = 160, 120, 0.036, 0.027, 0.05
C = np.array([[-1,0,-1],[1,0,-1],[1,2,-1],[-1,2,-1],[-1,0,1],[1,0,1],[1,2,1],[-1,2,1]], dtype=np.float64)
pts = []
for p in C:
    c = M.T @ (p - eye)
    f = c * (-focal / c[2])
    nx, ny = f[0] / (0.5 * fw), f[1] / (0.5 * fh)
    pts.append(((nx + 1) * W / 2, (1 - ny) * H / 2))
hull = MultiPoint(pts).convex_hull
edge = hull.exterior
out = []
for y in range(H):
    for x in range(W):
        k = 0
        for cx, cy in cells:
            q = Point(x + 0.5 + (cx - 31.5) / 64, y + 0.5 + (cy - 31.5) / 64)
            if edge.distance(q) < 1e-5:
                k = -1
                break
            k += hull.contains(q)
        out.append(k)
print(' '.join(str(v) for v in out))
)PY";

// One engine session for the cases of this file (the render units start once).
struct Session {
  ScratchDir dir{"bucket"};
  HeadlessClient client;
  XObject global = nullptr;
};
Session *gSession = nullptr;
int32_t StartSession() {
  gSession = new Session;
  SessionFolders(gSession->dir, gSession->client);
  gSession->global = orvan_Startup(gSession->client.Object(), 0);
  return gSession->global != nullptr;
}
void StopSession() {
  XObjectRelease(gSession->global);
  orvan_Shutdown();
  delete gSession;
  gSession = nullptr;
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartSession, StopSession, true);

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gShadeCalls = 0;
    ShadeTestHooks hooks{CountShade, nullptr};
    ShadeSetTestHooks(&hooks);
  }
  void TearDown() override {
    ShadeSetTestHooks(nullptr);
    RenderAbort(0);
  }
};

// 1. The silhouette of a cube: at one sample per pixel every pixel clear of
// the outline is exactly 0 or 1; at 16 samples each pixel holds k / 16, k
// the cells of the fixed pattern inside the outline.
TEST_F(BucketTest, CubeSilhouetteMatchesTheProjectedHull) {
  TraceScene scene(true);
  std::vector<float> cube = CubeTriangles();
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(cube.data(), 12, 4);
              scene.Finish();
            }),
            0);
  Publish(scene);
  SurfaceRates(scene, 1.0f);
  const double eye[3] = {4, 5, 7}, at[3] = {0, 0.6, 0};
  Pinhole cam(eye, at);
  const int kCells16[16][2] = {{22, 30}, {50, 22}, {58, 54}, {26, 62}, {2, 26},  {34, 18}, {46, 50}, {10, 58},
                               {6, 10},  {38, 2},  {42, 34}, {14, 42}, {18, 14}, {54, 6},  {62, 38}, {30, 46}};
  struct Case {
    int level;
    float coarseRate;
    int batch;
  } cases[] = {{0, 0.0f, 1}, {4, 1.0f, 1}, {4, 1.0f, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "aa " << c.level << " batch " << c.batch);
    BucketRender r(scene, cam, {{1, 1}});
    r.Samples(c.level);
    r.s->coarseRate = c.coarseRate;
    r.s->batchSize = c.batch;
    ASSERT_TRUE(r.Run(2));
    EXPECT_EQ(r.failure, 0);
    std::string in;
    AppendNumbers(&in, cam.eye, 3);
    AppendNumbers(&in, &cam.m[0][0], 9);
    const int n = 1 << c.level;
    for (int i = 0; i < n; i++) {
      const double cell[2] = {n == 1 ? 32.0 : kCells16[i][0], n == 1 ? 32.0 : kCells16[i][1]};
      AppendNumbers(&in, cell, 2);
    }
    std::vector<double> want = RunPythonOracle(kPySilhouette, in);
    ASSERT_EQ(want.size(), (size_t)W * H);
    std::vector<float> alpha = r.Image(0);
    size_t judged = 0, bad = 0, inside = 0;
    for (size_t p = 0; p < want.size(); p++) {
      if (want[p] < 0)
        continue;
      judged++;
      inside += want[p] > 0;
      if (alpha[p] != (float)(want[p] / n)) {
        if (bad++ < 5)
          ADD_FAILURE() << "pixel " << p % W << "," << p / W << ": " << alpha[p] << " want " << want[p] << "/" << n;
      }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(judged, want.size() * 9 / 10);
    EXPECT_GT(inside, 1500u);  // the cube covers a good part of the frame
  }
}

// 2. No seams: a plane filling the view gives alpha 1 at every pixel two
// or more pixels inside the frame (its edge pixels also take the weight
// that falls outside it) for every filter, bucket size and pass count; per
// filter, the images of every bucket size and pass count agree, alpha and
// world position (a smooth field; not for the two filters normalised per
// bucket).
TEST_F(BucketTest, BucketBordersLeaveNoSeams) {
  TraceScene scene(true);
  const float plane[18] = {-50, -50, 0, 50, -50, 0, 50, 50, 0, -50, -50, 0, 50, 50, 0, -50, 50, 0};
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(plane, 2, 2);
              scene.Finish();
            }),
            0);
  Publish(scene);
  const double eye[3] = {0.3, -0.2, 5}, at[3] = {0.3, 0.4, 0};
  Pinhole cam(eye, at);
  for (int filter = 0; filter <= 4; filter++) {
    std::vector<float> first[2];
    for (int size : {16, 37, 64})
      for (int passes : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "filter " << filter << " buckets " << size << " passes " << passes);
        BucketRender r(scene, cam, {{1, 1}, {23, 3}});
        r.Samples(2);
        r.s->filter = filter;
        r.s->passCount = passes;
        r.Buckets(size);
        ASSERT_TRUE(r.Run(3));
        std::vector<float> img[2] = {r.Image(0), r.Image(1)};
        float worst = 0;
        for (int y = 2; y < H - 2; y++)
          for (int x = 2; x < W - 2; x++)
            worst = std::max(worst, fabsf(img[0][(size_t)y * W + x] - 1.0f));
        EXPECT_LE(worst, 1e-6f);
        for (int i = 0; i < (filter >= 3 ? 1 : 2); i++) {
          if (first[i].empty()) {
            first[i] = img[i];
            continue;
          }
          float diff = 0;
          for (size_t p = 0; p < img[i].size(); p++)
            diff = std::max(diff, fabsf(img[i][p] - first[i][p]) / (1.0f + fabsf(first[i][p])));
          EXPECT_LE(diff, 1e-6f) << "output " << i;
        }
      }
  }
}

// 6. Outputs of misses and of a plane: the world position at each pixel's
// sample point is numpy's ray-plane intersection, and a miss gives depth 0,
// motion (0, 0, 0) and ambient occlusion 1.
const char *const kPyPlaneHits = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
eye = d[0:3]; M = d[3:12].reshape(3, 3)
W, H, fw, fh, focal = 160, 120, 0.036, 0.027, 0.05
out = []
for y in range(H):
    for x in range(W):
        nx = 2 * (x + 0.5 + 1 / 128) / W - 1; ny = 1 - 2 * (y + 0.5 + 1 / 128) / H
        v = M @ np.array([0.5 * fw * nx, 0.5 * fh * ny, -focal])
        v /= np.linalg.norm(v)
        t = -eye[2] / v[2]
        p = eye + t * v
        inside = t > 0 and abs(p[0]) <= 2 and abs(p[1]) <= 2
        out += list(p) + [1 if inside else 0]
print(' '.join(repr(float(x)) for x in out))
)PY";

TEST_F(BucketTest, PlaneWorldPositionAndMissValuesMatchClosedForms) {
  TraceScene scene(true);
  const float plane[18] = {-2, -2, 0, 2, -2, 0, 2, 2, 0, -2, -2, 0, 2, 2, 0, -2, 2, 0};
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(plane, 2, 2);
              scene.Finish();
            }),
            0);
  Publish(scene);
  const double eye[3] = {0.5, -3, 4}, at[3] = {0, 0, 0};
  Pinhole cam(eye, at);
  BucketRender r(scene, cam, {{23, 3}, {11, 1}, {12, 3}, {14, 1}});
  ASSERT_TRUE(r.Run(2));
  std::string in;
  AppendNumbers(&in, cam.eye, 3);
  AppendNumbers(&in, &cam.m[0][0], 9);
  std::vector<double> want = RunPythonOracle(kPyPlaneHits, in);
  ASSERT_EQ(want.size(), (size_t)W * H * 4);
  std::vector<float> world = r.Image(0), depth = r.Image(1), motion = r.Image(2), occl = r.Image(3);
  size_t hits = 0, misses = 0, bad = 0;
  for (size_t p = 0; p < (size_t)W * H; p++) {
    const double *w = &want[4 * p];
    // Pixels whose sample point lies within a hair of the plane's edge are not judged.
    const double edge = std::min(fabs(fabs(w[0]) - 2), fabs(fabs(w[1]) - 2));
    if (edge < 1e-3)
      continue;
    if (w[3] > 0) {
      hits++;
      for (int k = 0; k < 3; k++)
        if (fabs(world[3 * p + k] - w[k]) > 1e-5 * (1 + fabs(w[k])))
          bad++;
    } else {
      misses++;
      EXPECT_EQ(depth[p], 0.0f);
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(world[3 * p + k], 0.0f);
        EXPECT_EQ(motion[3 * p + k], 0.0f);
      }
      EXPECT_EQ(occl[p], 1.0f);
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(hits, 2000u);
  EXPECT_GT(misses, 500u);
}

// 3 and 4. Batches and merging: batch sizes 1, 7 (partial batches), 64 and
// 256 give bit-identical frame buffers with one worker; a coarse rate of 1
// gives the same silhouette as 0 with at least 4 times fewer shading calls.
TEST_F(BucketTest, BatchSizesAgreeAndMergingSavesShadingCalls) {
  TraceScene scene(true);
  std::vector<float> cube = CubeTriangles();
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(cube.data(), 12, 4);
              scene.Finish();
            }),
            0);
  Publish(scene);
  SurfaceRates(scene, 2.0f);
  const float centre[3] = {0, 1, 0};
  FaceNormals(scene, centre);
  const double eye[3] = {3, 3.5, 5}, at[3] = {0, 0.8, 0};
  Pinhole cam(eye, at);
  std::vector<float> reference;
  for (int batch : {1, 7, 64, 256}) {
    SCOPED_TRACE(batch);
    BucketRender r(scene, cam, {{1, 1}, {23, 3}});
    r.Samples(2);
    r.s->batchSize = batch;
    r.s->coarseRate = 1.0f;
    ASSERT_TRUE(r.Run(1));
    std::vector<float> img = r.Image(0), world = r.Image(1);
    img.insert(img.end(), world.begin(), world.end());
    if (reference.empty())
      reference = img;
    else
      EXPECT_EQ(memcmp(img.data(), reference.data(), img.size() * sizeof(float)), 0);
  }
  int calls[2];
  std::vector<float> alpha[2];
  const float rates[2] = {0.0f, 1.0f};
  for (int i = 0; i < 2; i++) {
    BucketRender r(scene, cam, {{1, 1}});
    r.Samples(4);
    r.s->coarseRate = rates[i];
    r.s->mergeRadius = 1;
    gShadeCalls = 0;
    ASSERT_TRUE(r.Run(2));
    calls[i] = gShadeCalls;
    alpha[i] = r.Image(0);
  }
  EXPECT_GT(calls[0], 0);
  EXPECT_GE(calls[0], 4 * calls[1]) << calls[0] << " against " << calls[1];
  for (size_t p = 0; p < alpha[0].size(); p++)
    ASSERT_NEAR(alpha[0][p], alpha[1][p], 1.0f / 255) << p;
}

// 5. Abort and failure: a job answering 0x80000007 at the third bucket-end
// stops the render with three buckets written and the rest of the frame
// black; a write-out that raises ends the render with its code (the bucket
// work lock is released: every worker finishes).
TEST_F(BucketTest, AbortAndFailureStopTheRender) {
  TraceScene scene(true);
  const float plane[18] = {-50, -50, 0, 50, -50, 0, 50, 50, 0, -50, -50, 0, 50, 50, 0, -50, 50, 0};
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(plane, 2, 2);
              scene.Finish();
            }),
            0);
  Publish(scene);
  const double eye[3] = {0, 0, 5}, at[3] = {0, 0.01, 0};
  Pinhole cam(eye, at);
  {
    CountingJob job;
    job.abortAt = 3;
    BucketRender r(scene, cam, {{1, 1}});
    r.Buckets(32);
    ASSERT_TRUE(r.Run(1, job.Object()));
    EXPECT_TRUE(RenderAborted());
    EXPECT_EQ(job.ends.load(), 3);
    ASSERT_EQ(job.finished.size(), 3u);
    std::vector<float> alpha = r.Image(0);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        bool near = false;
        for (auto &b : job.finished)
          near |= x >= b.second * 32 - 2 && x <= b.second * 32 + 33 && y >= b.first * 32 - 2 && y <= b.first * 32 + 33;
        if (!near) {
          ASSERT_EQ(alpha[(size_t)y * W + x], 0.0f) << x << "," << y;
        } else if (x >= job.finished[0].second * 32 + 1 && x <= job.finished[0].second * 32 + 30 &&
                   y >= job.finished[0].first * 32 + 1 && y <= job.finished[0].first * 32 + 30) {
          ASSERT_EQ(alpha[(size_t)y * W + x], 1.0f) << x << "," << y;
        }
      }
    int done = 0, rendering = 0;
    for (int i = 0; i < r.itemCount; i++) {
      done += r.items[i].state.load() == 2;
      rendering += r.items[i].state.load() == 1;
    }
    EXPECT_EQ(done, 3);
    EXPECT_EQ(done + rendering, r.itemCount);
  }
  {
    // Buckets to bucket files: the write-out raises 0x80000001 under the lock.
    BucketRender r(scene, cam, {{1, 1}});
    r.s->renderFlags |= RENDERf_BKT_WRITE;
    r.Buckets(16);
    ASSERT_TRUE(r.Run(4));
    EXPECT_TRUE(RenderAborted());
    EXPECT_EQ(r.failure, (KxResult)0x80000000u);  // 0x80000001 is latched as 0x80000000
    for (int i = 0; i < r.itemCount; i++)
      EXPECT_NE(r.items[i].state.load(), 2) << i;  // nothing was written
  }
}

}  // namespace
