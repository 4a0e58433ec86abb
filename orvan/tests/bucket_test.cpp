// The bucket renderer end to end: a frame pass played by a work queue over
// RenderWork, one work item per bucket, into a frame buffer; pixels are
// judged against numpy/shapely projections of the scene through the same
// pinhole camera, and against renders with other bucket sizes, filters,
// passes and batch sizes.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/strm.h>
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
#include "testfiles.h"
#include "testframe.h"
#include "tblxtest.h"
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
  std::atomic<int> begins{0}, ends{0}, changes{0};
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
  static KxResult Changed(XObject self) {
    Of(self)->changes++;
    return 0;
  }
  CountingJob() {
    table.ProgressImageChanged = Changed;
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

// One render: the scene's settings (160 x 120 unless the case asks for
// another frame), its outputs, and a pool of workers, each with its own
// bucket, over one item per bucket.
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
  std::function<void(std::vector<Bucket *> &)> prepare;  // called on the workers before the frame's passes
  int32_t memoryStreams = 0;  // the items ask for memory-stream write-outs
  const int w, h;             // the frame's size in pixels

  BucketRender(TraceScene &sc, const Pinhole &cam, std::vector<Output> outs, int width = W, int height = H)
      : scene(sc), s(sc.settings), outputs(outs), w(width), h(height) {
    s->width = w, s->height = h;
    s->invWidth = 1.0f / w, s->invHeight = 1.0f / h;
    s->frameAspect = (float)w / h;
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
    s->pixelAngle = 0.036f / 0.05f / w;
    const int32_t region[4] = {0, w - 1, 0, h - 1};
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
    for (int32_t i = 0; items && i < itemCount; i++) {
      StrmReadDestroy((StrmRead *)items[i].stream);
      items[i].stream = nullptr;
    }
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
    if (prepare)
      prepare(workers);
    const int cols = (w + s->bucketWidth - 1) / s->bucketWidth, rows = (h + s->bucketHeight - 1) / s->bucketHeight;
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
          if (pass > 0)
            StrmReadDestroy((StrmRead *)it.stream);
          it.column = c, it.row = r, it.memoryStream = memoryStreams, it.stream = nullptr, it.networkAssignment = nullptr;
          it.state.store(0);
          it.writing.store(0);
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
    std::vector<float> v((size_t)w * h * n);
    XObject rb = RSrvOutputBufferForTest(i);
    EXPECT_NE(rb, nullptr);
    if (!rb)
      return v;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const float *p = XCOM_METHOD(rb, RENDERBUFFER_SLOT_PIXEL, float *(*)(XObject, int32_t, int32_t))(rb, x, y);
        for (int k = 0; k < n; k++)
          v[((size_t)y * w + x) * n + k] = p[k];
      }
    return v;
  }
};

// The cube [-1, 1] x [0, 2] x [-1, 1] as 12 triangles: each of its six
// faces (axis a at side -1 or +1) as two halves of its square.
std::vector<float> CubeTriangles() {
  std::vector<float> t;
  for (int a = 0; a < 3; a++)
    for (int side = -1; side <= 1; side += 2) {
      const int u = (a + 1) % 3, v = (a + 2) % 3;
      const int corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      const int order[6] = {0, 1, 2, 0, 2, 3};
      for (int i : order) {
        float p[3];
        p[a] = (float)side, p[u] = (float)corner[i][0], p[v] = (float)corner[i][1];
        p[1] += 1.0f;  // y runs over [0, 2]
        t.insert(t.end(), p, p + 3);
      }
    }
  return t;
}

// A scene of one surface of n triangles, its hierarchy handed to its cache
// as the cache's own build would.
bool Build(TraceScene &scene, const float *triangles, size_t n) {
  if (Catch([&] {
        scene.AddSurface(triangles, n, 4);
        scene.Finish();
      }) != 0)
    return false;
  scene.cache.packedNodes = scene.topNodes;
  scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
  return true;
}

// The square [-half, half]^2 at z = 0, two triangles.
std::vector<float> Square(float h) { return {-h, -h, 0, h, -h, 0, h, h, 0, -h, -h, 0, h, h, 0, -h, h, 0}; }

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
from shapely.geometry import MultiPoint
from shapely.vectorized import contains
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
# Every sample point of every pixel at once: shapely's containment, and the
# distance to the outline as the least distance to its edge segments.
X, Y = np.meshgrid(np.arange(W) + 0.5, np.arange(H) + 0.5)
qx = X.ravel()[:, None] + (cells[None, :, 0] - 31.5) / 64
qy = Y.ravel()[:, None] + (cells[None, :, 1] - 31.5) / 64
inside = contains(hull, qx.ravel(), qy.ravel()).reshape(qx.shape)
ring = np.array(hull.exterior.coords)
near = np.zeros(qx.shape, dtype=bool)
for (ax, ay), (bx, by) in zip(ring[:-1], ring[1:]):
    ex, ey = bx - ax, by - ay
    s = np.clip(((qx - ax) * ex + (qy - ay) * ey) / (ex * ex + ey * ey), 0, 1)
    near |= np.hypot(qx - ax - s * ex, qy - ay - s * ey) < 1e-5
out = np.where(near.any(1), -1, inside.sum(1))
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
  ASSERT_TRUE(Build(scene, CubeTriangles().data(), 12));
  SurfaceRates(scene, 1.0f);
  const double eye[3] = {4, 5, 7}, at[3] = {0, 0.6, 0};
  Pinhole cam(eye, at);
  const int kCells16[16][2] = {{22, 30}, {50, 22}, {58, 54}, {26, 62}, {2, 26},  {34, 18}, {46, 50}, {10, 58},
                               {6, 10},  {38, 2},  {42, 34}, {14, 42}, {18, 14}, {54, 6},  {62, 38}, {30, 46}};
  // The last case refines the pixels whose alpha differs from a neighbour's
  // sample by sample: more shading calls than the coarse groups alone, the
  // same exact coverage.
  struct Case {
    int level;
    float coarseRate, fineRate;
    int batch;
  } cases[] = {{0, 0.0f, 1.0f, 1}, {4, 1.0f, 1.0f, 1}, {4, 1.0f, 1.0f, 64}, {4, 1.0f, 0.25f, 1}};
  int coarseCalls = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "aa " << c.level << " batch " << c.batch << " fine " << c.fineRate);
    BucketRender r(scene, cam, {{1, 1}});
    r.Samples(c.level);
    r.s->coarseRate = c.coarseRate;
    r.s->fineRate = c.fineRate;
    r.s->renderFlags |= RENDERf_ADAPTIVE_REF;
    r.s->batchSize = c.batch;
    gShadeCalls = 0;
    ASSERT_TRUE(r.Run(2));
    if (c.level == 4 && c.fineRate == 1.0f) {
      coarseCalls = gShadeCalls;
    } else if (c.fineRate < 1.0f) {
      EXPECT_GT(gShadeCalls.load(), coarseCalls);
    }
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
// bucket).  A frame of 96 x 72 has bucket borders inside it in both
// directions and partial buckets at its edges for every size, as 160 x 120.
TEST_F(BucketTest, BucketBordersLeaveNoSeams) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, Square(50).data(), 2));
  const double eye[3] = {0.3, -0.2, 5}, at[3] = {0.3, 0.4, 0};
  Pinhole cam(eye, at);
  for (int filter = 0; filter <= 4; filter++) {
    std::vector<float> first[2];
    for (int size : {16, 37, 64})
      for (int passes : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "filter " << filter << " buckets " << size << " passes " << passes);
        BucketRender r(scene, cam, {{1, 1}, {23, 3}}, 96, 72);
        r.Samples(2);
        r.s->filter = filter;
        r.s->passCount = passes;
        r.Buckets(size);
        ASSERT_TRUE(r.Run(3));
        std::vector<float> img[2] = {r.Image(0), r.Image(1)};
        float worst = 0;
        for (int y = 2; y < r.h - 2; y++)
          for (int x = 2; x < r.w - 2; x++)
            worst = std::max(worst, fabsf(img[0][(size_t)y * r.w + x] - 1.0f));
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

// The oracles' pinhole: eye and M (9) are the input's first 12 numbers (the
// rest is d[12:]); rays() gives each pixel's unit sample ray (its centre +
// 1/128 in x and y), row by row.
const std::string kPyPixelRays = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
eye = d[0:3]; M = d[3:12].reshape(3, 3)
W, H, fw, fh, focal = 160, 120, 0.036, 0.027, 0.05
def rays():
    for y in range(H):
        for x in range(W):
            nx = 2 * (x + 0.5 + 1 / 128) / W - 1; ny = 1 - 2 * (y + 0.5 + 1 / 128) / H
            v = M @ np.array([0.5 * fw * nx, 0.5 * fh * ny, -focal])
            yield v / np.linalg.norm(v)
out = []
)PY";

// 6. Outputs of misses and of a plane: the world position at each pixel's
// sample point is numpy's ray-plane intersection, and a miss gives depth 0,
// motion (0, 0, 0) and ambient occlusion 1.
const std::string kPyPlaneHits = kPyPixelRays + R"PY(
for v in rays():
    t = -eye[2] / v[2]
    p = eye + t * v
    inside = t > 0 and abs(p[0]) <= 2 and abs(p[1]) <= 2
    out += list(p) + [1 if inside else 0]
print(' '.join(repr(float(x)) for x in out))
)PY";

TEST_F(BucketTest, PlaneWorldPositionAndMissValuesMatchClosedForms) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, Square(2).data(), 2));
  const double eye[3] = {0.5, -3, 4}, at[3] = {0, 0, 0};
  Pinhole cam(eye, at);
  BucketRender r(scene, cam, {{23, 3}, {11, 1}, {12, 3}, {14, 1}});
  ASSERT_TRUE(r.Run(2));
  std::string in;
  AppendNumbers(&in, cam.eye, 3);
  AppendNumbers(&in, &cam.m[0][0], 9);
  std::vector<double> want = RunPythonOracle(kPyPlaneHits.c_str(), in);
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

// 5b. The one-tap splat (the box filter at one sample a pixel) of a frame
// whose only output is a colour still lays each output's own colour over
// its value: with the plane of case 5 in view, the shading-count colour is
// the ramp's red at every pixel (its one sample shaded, hit or miss);
// irradiance marks give the marker colour at
// its scale; a watermark blends its pixel, tiled from its offset, into each
// shaded pixel with the image's alpha, and leaves black pixels black.
void TintShade(const GeoSurface *, GV *, float color[3]) {
  gShadeCalls++;
  color[0] = 0.8f, color[1] = 0.4f, color[2] = 0.2f;
}

TEST_F(BucketTest, OneTapSplatKeepsDiagnosticAndWatermarkColours) {
  ShadeTestHooks hooks{TintShade, nullptr};
  ShadeSetTestHooks(&hooks);
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, Square(2).data(), 2));
  const double eye[3] = {0.5, -3, 4}, at[3] = {0, 0, 0};
  Pinhole cam(eye, at);
  std::string in;
  AppendNumbers(&in, cam.eye, 3);
  AppendNumbers(&in, &cam.m[0][0], 9);
  const std::vector<double> want = RunPythonOracle(kPyPlaneHits.c_str(), in);
  ASSERT_EQ(want.size(), (size_t)W * H * 4);
  // The pixels judged: sample points clear of the plane's edge; 1 hit, 0 miss.
  std::vector<int> hit((size_t)W * H, -1);
  for (size_t p = 0; p < hit.size(); p++) {
    const double *w = &want[4 * p];
    if (std::min(fabs(fabs(w[0]) - 2), fabs(fabs(w[1]) - 2)) >= 1e-3)
      hit[p] = w[3] > 0 ? 1 : 0;
  }
  auto expectImage = [&](BucketRender &r, const std::function<std::array<float, 3>(int, int, bool)> &colour) {
    const std::vector<float> img = r.Image(0);
    size_t judged = 0, bad = 0;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        const size_t p = (size_t)y * W + x;
        if (hit[p] < 0)
          continue;
        judged++;
        const std::array<float, 3> c = colour(x, y, hit[p] == 1);
        for (int k = 0; k < 3; k++)
          if (fabsf(img[3 * p + k] - c[k]) > 1e-6f && bad++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << img[3 * p + k]
                          << " against " << c[k];
      }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(judged, 18000u);
  };
  {
    SCOPED_TRACE("shading count");
    BucketRender r(scene, cam, {{41, 3}});
    ASSERT_TRUE(r.Run(2));
    expectImage(r, [](int, int, bool) { return std::array<float, 3>{1, 0, 0}; });
  }
  for (float scale : {0.5f, 3.0f}) {
    SCOPED_TRACE(testing::Message() << "irradiance marks at scale " << scale);
    BucketRender r(scene, cam, {{27, 3}});
    r.s->outputs[0].markerScale = scale;
    r.prepare = [&](std::vector<Bucket *> &) {
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          ((uint8_t *)r.s->imageBytes.row[y])[x] = (uint8_t)((x + 2 * y) % 3 == 0 ? 0 : 1 + (x + 2 * y) % 3);
    };
    ASSERT_TRUE(r.Run(2));
    const std::vector<float> img = r.Image(0);
    size_t marked = 0;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        const int mark = (x + 2 * y) % 3 == 0 ? 0 : 1 + (x + 2 * y) % 3;
        if (mark == 0)
          continue;
        marked++;
        const float *v = &img[3 * ((size_t)y * W + x)];
        const float c[3] = {mark == 3 ? scale : 0.0f, mark == 2 ? scale : 0.0f, 0.0f};
        ASSERT_TRUE(v[0] == c[0] && v[1] == c[1] && v[2] == c[2])
            << "pixel " << x << "," << y << ": " << v[0] << " " << v[1] << " " << v[2];
      }
    EXPECT_EQ(marked, (size_t)W * H * 2 / 3);
  }
  // The watermark: 3 x 2 pixels of the colours below, at two alphas and offsets.
  const float mark[6][3] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0, 1}, {0.25f, 0.75f, 0}, {1, 0, 0.5f}, {0, 0.5f, 0.25f}};
  struct Case {
    float alpha, offset[2];
  } cases[] = {{0.5f, {0, 0}}, {0.25f, {5, -1}}};
  RenderWatermarkingEnable(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "watermark alpha " << c.alpha << " offset " << c.offset[0]);
    Image image = ImageCreate(IMAGE_RGBAFP, 3, 2);
    ASSERT_NE(image, nullptr);
    XObject writable = ImageToWritable(image);
    for (uint32_t y = 0; y < 2; y++)
      for (uint32_t x = 0; x < 3; x++) {
        const float *m = mark[3 * y + x];
        const float px[4] = {m[0], m[1], m[2], c.alpha};
        ImageSetPixel(writable, x, y, IMAGE_RGBAFP, px);
      }
    XObjectRelease(writable);
    BucketRender r(scene, cam, {{0, 3}});
    RenderOutput *o = &r.s->outputs[0];
    o->watermark = image;
    o->watermarkTile = 1;
    memcpy(o->watermarkOffset, c.offset, sizeof c.offset);
    const bool ran = r.Run(2);
    XObjectRelease((XObject)image);
    o->watermark = nullptr;
    ASSERT_TRUE(ran);
    const float tint[3] = {0.8f, 0.4f, 0.2f};
    expectImage(r, [&](int x, int y, bool h) {
      std::array<float, 3> v{0, 0, 0};
      if (!h)
        return v;
      const int wx = (((x - (int)c.offset[0]) % 3) + 3) % 3, wy = (((y - (int)c.offset[1]) % 2) + 2) % 2;
      for (int k = 0; k < 3; k++)
        v[k] = tint[k] + (mark[3 * wy + wx][k] - tint[k]) * c.alpha;
      return v;
    });
  }
  RenderWatermarkingEnable(0);
}

// 6. Depth and normals through the shading: per pixel, numpy's slab
// intersection of the pixel's sample ray with the axis-aligned box lo..hi
// (a flat box is a plane): the hit's depth along the camera's view axis,
// -(P - eye) . back, the outward normal of the face it enters, and its
// distance from that face's border.  Input: eye, M (9), lo, hi.
const std::string kPyBoxHits = kPyPixelRays + R"PY(
lo = d[12:15]; hi = d[15:18]
for v in rays():
    with np.errstate(divide='ignore', invalid='ignore'):
        t0 = (lo - eye) / v; t1 = (hi - eye) / v
    near = np.minimum(t0, t1); far = np.maximum(t0, t1)
    a = int(np.argmax(near)); tn = near[a]; tf = far.min()
    if not (tn <= tf and tn > 0):
        out += [0] * 6
        continue
    p = eye + tn * v
    n = np.zeros(3); n[a] = -np.sign(v[a])
    border = min(min(p[k] - lo[k], hi[k] - p[k]) for k in range(3) if k != a)
    out += [-(p - eye) @ M[:, 2]] + list(n) + [1, border]
print(' '.join(repr(float(x)) for x in out))
)PY";

TEST_F(BucketTest, DepthAndNormalsMatchTheRayBoxHits) {
  struct Case {
    const char *name;
    std::vector<float> triangles;
    double lo[3], hi[3], eye[3], at[3];
    float inside[3];  // a point the normals face away from
    int faces;        // the faces the view sees
  } cases[] = {
      {"plane", Square(2), {-2, -2, 0}, {2, 2, 0}, {0.5, -3, 4}, {0, 0, 0}, {0, 0, -1}, 1},
      {"cube", CubeTriangles(), {-1, 0, -1}, {1, 2, 1}, {3, 3.5, 5}, {0, 0.8, 0}, {0, 1, 0}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TraceScene scene(true);
    ASSERT_TRUE(Build(scene, c.triangles.data(), c.triangles.size() / 9));
    scene.FaceNormals(c.inside);
    Pinhole cam(c.eye, c.at);
    BucketRender r(scene, cam, {{11, 1}, {16, 3}, {1, 1}});
    r.s->outputs[1].remap = 1;
    ASSERT_TRUE(r.Run(2));
    EXPECT_EQ(r.failure, 0);
    std::string in;
    AppendNumbers(&in, cam.eye, 3);
    AppendNumbers(&in, &cam.m[0][0], 9);
    AppendNumbers(&in, c.lo, 3);
    AppendNumbers(&in, c.hi, 3);
    const std::vector<double> want = RunPythonOracle(kPyBoxHits.c_str(), in);
    ASSERT_EQ(want.size(), (size_t)W * H * 6);
    const std::vector<float> depth = r.Image(0), normal = r.Image(1), alpha = r.Image(2);
    size_t hits = 0, bad = 0;
    std::vector<int> seen(6, 0);
    for (size_t p = 0; p < (size_t)W * H; p++) {
      const double *w = &want[6 * p];
      // Sample rays within a hair of a face's border are not judged.
      if (w[4] == 0 || w[5] < 1e-3)
        continue;
      hits++;
      bool ok = alpha[p] == 1.0f && fabs(depth[p] - w[0]) <= 1e-5 * w[0];
      for (int k = 0; k < 3; k++) {
        ok = ok && fabsf(normal[3 * p + k] - (float)(0.5 * w[1 + k] + 0.5)) <= 1e-6f;
        if (w[1 + k] != 0)
          seen[2 * k + (w[1 + k] > 0)] = 1;
      }
      if (!ok && bad++ < 5)
        ADD_FAILURE() << "pixel " << p % W << "," << p / W << ": depth " << depth[p] << " want " << w[0]
                      << ", normal " << normal[3 * p] << " " << normal[3 * p + 1] << " " << normal[3 * p + 2]
                      << " want the remap of " << w[1] << " " << w[2] << " " << w[3];
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(hits, 1500u);
    int faces = 0;
    for (int f : seen)
      faces += f;
    EXPECT_EQ(faces, c.faces);
  }
}

// A hit's facet reaches its readers: with "sample.facet" read by the lights' shaders, by a
// layer of the surface's own shader or by the environment's, every shaded sample of a cube
// finds in the facet packet the corners of one of the cube's own triangles, the one its hit
// lies on (the corners from the scene's list, not from the loader).  The shading hook turns
// the case's reader on at a bucket's first sample and judges the rest.
enum class FacetReader { kLights, kSurface, kEnvironment };
FacetReader gFacetReader;
std::vector<float> gFacetTriangles;
std::atomic<int> gFacetJudged{0}, gFacetBad{0};

// The render case in progress, and the last case whose surface flag this thread set or saw.
std::atomic<int> gFacetCase{0};
thread_local int tFacetCaseSeen = -1;

// Turns the case's reader on for the sample's bucket (or surface); false when it was off.  The
// surface's flag is shared by every worker: one worker may set it while another's sample is
// between its hit load and its shading, so each worker judges only the samples after its own
// first, whose loads follow its own sight of the flag.
bool FacetReaderOn(Bucket *b, const GeoSurface *surface) {
  GeoSurface *s = const_cast<GeoSurface *>(surface);
  if (gFacetReader == FacetReader::kSurface) {
    const int round = gFacetCase.load();
    if (tFacetCaseSeen == round)
      return true;
    tFacetCaseSeen = round;
    __atomic_fetch_or(&s->flags3, GEOf3_FACET_READ, __ATOMIC_SEQ_CST);
    return false;
  }
  int32_t *on = gFacetReader == FacetReader::kLights ? &b->lightFacetRead : &b->facetRead;
  if (*on)
    return true;
  *on = 1;
  return false;
}

// Whether the sample's facet is one of gFacetTriangles, corner for corner, and its world
// position lies inside it (barycentric weights in double, each above -1e-4).
bool FacetHoldsTheHit(GV *sample) {
  const SVPktFacet *f = SVFacetPacket(sample);
  const double *p = SVPositionPacket(sample)->wPos;
  for (size_t t = 0; t + 9 <= gFacetTriangles.size(); t += 9) {
    const float *c = &gFacetTriangles[t];
    bool same = true;
    for (int i = 0; i < 3; i++)
      for (int k = 0; k < 3; k++)
        same = same && f->facetPos[i][k] == (double)c[3 * i + k];
    if (!same)
      continue;
    double e1[3], e2[3], q[3];
    for (int k = 0; k < 3; k++)
      e1[k] = c[3 + k] - c[k], e2[k] = c[6 + k] - c[k], q[k] = p[k] - c[k];
    const double d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const double d22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
    const double d12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
    const double q1 = q[0] * e1[0] + q[1] * e1[1] + q[2] * e1[2], q2 = q[0] * e2[0] + q[1] * e2[1] + q[2] * e2[2];
    const double den = d11 * d22 - d12 * d12, u = (d22 * q1 - d12 * q2) / den, v = (d11 * q2 - d12 * q1) / den;
    if (u > -1e-4 && v > -1e-4 && u + v < 1 + 1e-4)
      return true;
  }
  return false;
}

void JudgeFacet(const GeoSurface *surface, GV *sample, float color[3]) {
  color[0] = color[1] = color[2] = 1.0f;
  if (!FacetReaderOn(SVGetBucket(sample), surface))
    return;
  gFacetJudged++;
  if (!FacetHoldsTheHit(sample))
    gFacetBad++;
}

TEST_F(BucketTest, AHitsFacetReachesItsReaders) {
  gFacetTriangles = CubeTriangles();
  ShadeTestHooks hooks{JudgeFacet, nullptr};
  ShadeSetTestHooks(&hooks);
  for (FacetReader reader : {FacetReader::kLights, FacetReader::kSurface, FacetReader::kEnvironment}) {
    SCOPED_TRACE((int)reader);
    gFacetReader = reader;
    gFacetCase++;
    gFacetJudged = gFacetBad = 0;
    TraceScene scene(true);
    ASSERT_TRUE(Build(scene, gFacetTriangles.data(), 12));
    const double eye[3] = {3, 3.5, 5}, at[3] = {0, 0.8, 0};
    Pinhole cam(eye, at);
    BucketRender r(scene, cam, {{1, 1}});
    ASSERT_TRUE(r.Run(2));
    EXPECT_EQ(r.failure, 0);
    EXPECT_GT(gFacetJudged.load(), 1500);
    EXPECT_EQ(gFacetBad.load(), 0);
  }
}

// A secondary hit's facet reaches the same readers, and only them.  A cube floats over a floor
// (one surface); every camera hit sends a mirror ray off its geometric normal, once as a single
// ray (its hit shaded at the next level, where the hook judges it) and once in a ray batch (its
// hit written into the next level's vector by the batch's conversion and judged there).  The
// level's facet is cleared before each ray, so a facet left by an earlier ray cannot pass for
// this one's; with no reader it must stay cleared.  The batch's conversion also clears the
// normal map offset, reader or not.
std::atomic<int> gMirrorJudged[2], gMirrorBad[2];  // [0] single rays, [1] the batch's
bool gMirrorRead;                                  // the case has a reader
void JudgeMirrorHit(GV *sample, int path) {
  gMirrorJudged[path]++;
  const SVPktFacet *f = SVFacetPacket(sample);
  const SVPktFacet zero{};
  if (gMirrorRead ? !FacetHoldsTheHit(sample) : memcmp(f, &zero, sizeof zero) != 0)
    gMirrorBad[path]++;
}
void MirrorFacet(const GeoSurface *surface, GV *sample, float color[3]) {
  color[0] = color[1] = color[2] = 1.0f;
  Bucket *b = SVGetBucket(sample);
  if (b->rayDepth > 0) {
    JudgeMirrorHit(sample, 0);
    return;
  }
  if (gMirrorRead)
    FacetReaderOn(b, surface);
  const float *d = SVRayPacket(sample)->direction, *n = SVSurfNormalPacket(sample)->gNorm;
  const double *p = SVPositionPacket(sample)->wPos;
  const float dn = d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
  float r[3];
  double origin[3];
  for (int k = 0; k < 3; k++) {
    r[k] = d[k] - 2 * dn * n[k];
    origin[k] = p[k] + 1e-4 * r[k];
  }
  GV *child = RayPush(b);
  if (!child) {
    gMirrorBad[0]++;
    return;
  }
  SVPktRay *cr = SVRayPacket(child);
  SVPktFacet *facet = SVFacetPacket(child);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(child);
  memcpy(cr->origin, origin, sizeof origin);
  memcpy(cr->direction, r, sizeof r);
  cr->rayFlags = RAYf_SURFACES | RAYf_SHADE | RAYf_REFLECTION;
  memset(facet, 0, sizeof *facet);
  RayEvaluate(b, child);
  RayBatch *batch = (RayBatch *)b->rayBatch;
  RayBatchInitRay(batch, 0, origin, r, 0.0f);
  RayBatchEvaluate(b, batch, 1, child);
  memset(facet, 0, sizeof *facet);
  nrm->nmapOffset[0] = nrm->nmapOffset[1] = nrm->nmapOffset[2] = 1.0f;
  if (RayBatchHitToSampleVector(b, batch, 0, cr, SVPositionPacket(child), nrm, SVParticleSample(child), facet,
                                SVGeometryPacket(child))) {
    JudgeMirrorHit(child, 1);
    if (nrm->nmapOffset[0] != 0.0f || nrm->nmapOffset[1] != 0.0f || nrm->nmapOffset[2] != 0.0f)
      gMirrorBad[1]++;
  }
  RayPop(b);
}

TEST_F(BucketTest, ASecondaryHitsFacetReachesItsReadersAlone) {
  gFacetTriangles = CubeTriangles();
  const float floor[18] = {-4, -0.5f, -4, 4, -0.5f, 4, 4, -0.5f, -4, -4, -0.5f, -4, -4, -0.5f, 4, 4, -0.5f, 4};
  gFacetTriangles.insert(gFacetTriangles.end(), floor, floor + 18);
  ShadeTestHooks hooks{MirrorFacet, nullptr};
  ShadeSetTestHooks(&hooks);
  for (int reader = 0; reader < 4; reader++) {
    SCOPED_TRACE(reader < 3 ? reader : -1);
    gMirrorRead = reader < 3;
    if (gMirrorRead)
      gFacetReader = (FacetReader)reader;
    gFacetCase++;
    for (int path = 0; path < 2; path++)
      gMirrorJudged[path] = gMirrorBad[path] = 0;
    TraceScene scene(true);
    ASSERT_TRUE(Build(scene, gFacetTriangles.data(), gFacetTriangles.size() / 9));
    for (GeoSurface *g : scene.all)
      g->flags3 |= GEOf3_FACET;  // its shader's type holds the facet, as nearly every one does
    const double eye[3] = {3, 3.5, 5}, at[3] = {0, 0.5, 0};
    Pinhole cam(eye, at);
    BucketRender r(scene, cam, {{1, 1}});
    ASSERT_TRUE(r.Run(2));
    EXPECT_EQ(r.failure, 0);
    for (int path = 0; path < 2; path++) {
      SCOPED_TRACE(path ? "batch" : "single");
      EXPECT_GT(gMirrorJudged[path].load(), 1500);
      EXPECT_EQ(gMirrorBad[path].load(), 0);
    }
  }
}

// 3 and 4. Batches and merging: batch sizes 1, 7 (partial batches), 64 and
// 256 give bit-identical frame buffers with one worker; a coarse rate of 1
// gives the same silhouette as 0 with at least 4 times fewer shading calls,
// and with one sample a pixel a rate of 2 merges neighbours: half the calls.
TEST_F(BucketTest, BatchSizesAgreeAndMergingSavesShadingCalls) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, CubeTriangles().data(), 12));
  SurfaceRates(scene, 2.0f);
  const float centre[3] = {0, 1, 0};
  scene.FaceNormals(centre);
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
  {
    // Eight workers share the frame: the same image up to the order of the apron sums.
    BucketRender r(scene, cam, {{1, 1}, {23, 3}});
    r.Samples(2);
    r.s->coarseRate = 1.0f;
    ASSERT_TRUE(r.Run(8));
    std::vector<float> img = r.Image(0), world = r.Image(1);
    img.insert(img.end(), world.begin(), world.end());
    for (size_t p = 0; p < img.size(); p++)
      ASSERT_NEAR(img[p], reference[p], 1e-6f * (1.0f + fabsf(reference[p]))) << p;
  }
  // Merging within pixels of 16 samples, and with one sample a pixel across
  // the neighbours alone.
  struct MergeCase {
    int level;
    float rate;
    int fewer; /* at least this many times fewer shading calls */
  } merges[] = {{4, 1.0f, 4}, {0, 2.0f, 2}};
  for (const MergeCase &m : merges) {
    SCOPED_TRACE(testing::Message() << "aa " << m.level << " rate " << m.rate);
    int calls[2];
    std::vector<float> alpha[2];
    const float rates[2] = {0.0f, m.rate};
    for (int i = 0; i < 2; i++) {
      BucketRender r(scene, cam, {{1, 1}});
      r.Samples(m.level);
      r.s->coarseRate = rates[i];
      r.s->mergeRadius = 1;
      gShadeCalls = 0;
      ASSERT_TRUE(r.Run(2));
      calls[i] = gShadeCalls;
      alpha[i] = r.Image(0);
    }
    EXPECT_GT(calls[0], 0);
    EXPECT_GE(calls[0], m.fewer * calls[1]) << calls[0] << " against " << calls[1];
    for (size_t p = 0; p < alpha[0].size(); p++)
      ASSERT_NEAR(alpha[0][p], alpha[1][p], 1.0f / 255) << p;
  }
}

// 5. Abort and failure: a job answering 0x80000007 at the third bucket-end
// stops the render with three buckets written and the rest of the frame
// black; a write-out that raises ends the render with its code (the bucket
// work lock is released: every worker finishes).
TEST_F(BucketTest, AbortAndFailureStopTheRender) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, Square(50).data(), 2));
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
    // Bucket files that cannot be written (as on a full disk): the write-out
    // raises under the lock, the render is aborted with the frame's failure
    // code, bucket-end hears 0x80000007, no bucket is marked done and no
    // temporary file is left behind.
    ScratchDir dir("bktfail");
    RenderSetBucketDir(dir.path().c_str());
    CountingJob job;
    BucketRender r(scene, cam, {{1, 1}});
    r.s->renderFlags |= RENDERf_BKT_WRITE;
    r.Buckets(16);
    {
      WritesFail full;
      ASSERT_TRUE(r.Run(4, job.Object()));
    }
    RenderSetBucketDir(nullptr);
    EXPECT_TRUE(RenderAborted());
    EXPECT_EQ(r.failure, (KxResult)0x84000001u);
    EXPECT_GE(job.ends.load(), 1);
    EXPECT_TRUE(job.finished.empty());
    for (int i = 0; i < r.itemCount; i++)
      EXPECT_NE(r.items[i].state.load(), 2) << i;
    EXPECT_EQ(RunCommand("ls " + dir.path() + " | grep -c part || true"), "0\n");
  }
}

// Bucket files, read by numpy as big-endian floats: each file holds every
// output's (h + 2) x (w + 2) rows of the bucket and its apron (18,496 bytes
// for a 32 x 32 bucket of a 3- and a 1-channel output), and the files placed
// at their buckets and summed are the frame the same render writes into the
// frame buffer, for a filter that spreads samples over neighbours and one
// that normalises by the weight plane.  talmor's reader gives back the
// pixels of a bucket that no neighbour writes, and the memory-stream
// write-out read back with BucketReadToFrame rebuilds the frame; a short
// file fails its reader.
const char *const kPyBucketFiles = R"PY(
import sys, os, re, numpy as np
folder, W, H, bw, bh = sys.stdin.read().split()
W, H, bw, bh = int(W), int(H), int(bw), int(bh)
comps = [3, 1]
frame = [np.zeros((H + 2, W + 2, c)) for c in comps]  # one pixel of margin round the frame
sizes = []
for name in sorted(os.listdir(folder)):
    m = re.fullmatch(r'bkt(\d{4})(\d{4})(\d{4})(\d{4})\.tmp', name)
    if not m:
        continue
    row, col = int(m.group(3)), int(m.group(4))
    x0, y0 = col * bw, row * bh
    w, h = min(bw, W - x0), min(bh, H - y0)
    v = np.fromfile(os.path.join(folder, name), dtype='>f4')
    sizes += [row, col, v.size * 4, 4 * (w + 2) * (h + 2) * sum(comps)]
    at = 0
    for i, c in enumerate(comps):
        n = (h + 2) * (w + 2) * c
        frame[i][y0:y0 + h + 2, x0:x0 + w + 2] += v[at:at + n].reshape(h + 2, w + 2, c)
        at += n
out = np.concatenate([f[1:H + 1, 1:W + 1].reshape(H * W, -1) for f in frame], axis=1)
print(len(sizes) // 4, ' '.join(str(s) for s in sizes), ' '.join(repr(float(x)) for x in out.ravel()))
)PY";

TEST_F(BucketTest, BucketFilesHoldEachBucketsShareOfTheFrame) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, CubeTriangles().data(), 12));
  const double eye[3] = {4, 5, 7}, at[3] = {0, 0.6, 0};
  Pinhole cam(eye, at);
  const std::vector<Output> outs = {{23, 3}, {1, 1}};
  for (int filter : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "filter " << filter);
    // The frame the buckets add into the frame buffer.
    std::vector<float> want[2];
    {
      BucketRender r(scene, cam, outs);
      r.Samples(2);
      r.s->filter = filter;
      ASSERT_TRUE(r.Run(3));
      want[0] = r.Image(0), want[1] = r.Image(1);
    }
    ScratchDir dir("bktfiles");
    RenderSetBucketDir(dir.path().c_str());
    // The files are named by the service's stored frame and pass, which an
    // earlier job leaves as it ended: the ones the reader below asks for.
    RSrvSetTempStateForTest(0, 0, 0);
    BucketRender r(scene, cam, outs);
    r.Samples(2);
    r.s->filter = filter;
    r.s->renderFlags |= RENDERf_BKT_WRITE;
    ASSERT_TRUE(r.Run(3));
    EXPECT_FALSE(RenderAborted());
    const std::vector<double> got =
        RunPythonOracle(kPyBucketFiles, dir.path() + " " + std::to_string(W) + " " + std::to_string(H) + " 32 32");
    ASSERT_GE(got.size(), 1u);
    const size_t files = (size_t)got[0];
    ASSERT_EQ(files, 20u);
    ASSERT_EQ(got.size(), 1 + 4 * files + (size_t)W * H * 4);
    for (size_t f = 0; f < files; f++) {
      const double *e = &got[1 + 4 * f];
      EXPECT_EQ(e[2], e[3]) << "bucket " << e[0] << "," << e[1];
      if (e[0] < 3) {
        EXPECT_EQ(e[2], 18496) << "bucket " << e[0] << "," << e[1];
      }
    }
    const double *sum = &got[1 + 4 * files];
    double worst = 0;
    for (size_t p = 0; p < (size_t)W * H; p++) {
      for (int k = 0; k < 3; k++)
        worst = std::max(worst, fabs(sum[4 * p + k] - want[0][3 * p + k]) / (1 + fabs(want[0][3 * p + k])));
      worst = std::max(worst, fabs(sum[4 * p + 3] - want[1][p]));
    }
    EXPECT_LE(worst, 1e-6);

    // talmor's reader: bucket (1, 2) as an image; its pixels that only it writes are the frame's.
    Image image = nullptr;
    ASSERT_EQ(BucketReadFromFileIntoImage(r.fb, 1, 0, 0, 1, 2, &image), 0);
    ASSERT_NE(image, nullptr);
    for (int y = 33; y < 63; y++)
      for (int x = 65; x < 95; x++) {
        float px[4] = {0, 0, 0, 0};
        ASSERT_EQ(ImageGetPixel(image, (uint32_t)(x - 64), (uint32_t)(y - 32), IMAGE_RGBAFP, px), 0);
        ASSERT_NEAR(px[0], want[1][(size_t)y * W + x], 1e-6) << x << "," << y;
      }
    XObjectRelease((XObject)image);

    // The readers' edge cases over a network cache folder: a file one float
    // short reads as a failure and is deleted by the reader that opened it
    // (BucketReadFromFile deletes only after a short read too); a missing
    // file fails; a cell outside the region reads nothing and succeeds.
    if (filter == 1) {
      ScratchDir cache("bktcache");
      OrvanNetworkForTest net{};
      net.cacheFolder = cache.path().c_str();
      OrvanSetNetworkForTest(&net);
      const std::string whole = ReadWholeFile(dir.Path("bkt0000000000010002.tmp"));
      ASSERT_EQ(whole.size(), 18496u);
      const std::string shortFile = cache.Path("bkt00010002.tmp");
      WriteWholeFile(shortFile, whole.substr(0, whole.size() - 4));
      EXPECT_EQ(BucketReadToFrame(nullptr, 1, 2, nullptr), 0);
      EXPECT_NE(access(shortFile.c_str(), F_OK), 0);
      WriteWholeFile(shortFile, whole);
      EXPECT_EQ(BucketReadToFrame(nullptr, 1, 2, nullptr), 1);  // on disk: nothing to add into
      EXPECT_NE(access(shortFile.c_str(), F_OK), 0);
      EXPECT_EQ(BucketReadToFrame(nullptr, 1, 2, nullptr), 0);  // gone
      const std::string local = dir.Path("bkt0000000000010002.tmp");
      EXPECT_EQ(BucketReadFromFile(nullptr, r.s, 1, 2, 1, nullptr), 1);
      EXPECT_EQ(access(local.c_str(), F_OK), 0);  // kept
      WriteWholeFile(local, whole.substr(0, whole.size() - 4));
      EXPECT_EQ(BucketReadFromFile(nullptr, r.s, 1, 2, 1, nullptr), 0);
      EXPECT_NE(access(local.c_str(), F_OK), 0);
      StrmRead *none = nullptr;
      ASSERT_EQ(Catch([&] { none = MemStrmReadCreate("", 0, 1); }), 0);
      EXPECT_EQ(BucketReadToFrame(nullptr, 40, 40, none), 1);  // outside the region: the stream is taken
      OrvanSetNetworkForTest(nullptr);
    }
    RenderSetBucketDir(nullptr);

    // Memory streams, read back into a cleared frame buffer.
    BucketRender m(scene, cam, outs);
    m.Samples(2);
    m.s->filter = filter;
    m.s->renderFlags |= RENDERf_BKT_WRITE;
    m.memoryStreams = 1;
    ASSERT_TRUE(m.Run(3));
    // A frame buffer in memory to read them into.
    m.s->renderFlags &= ~RENDERf_BKT_WRITE;
    XFrameBufferDestroy(m.fb);
    m.fb = nullptr;
    ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, m.s, 0, 0, 0, 0, 0, &m.fb); }), 0);
    RSrvSetFrameStateForTest(m.s, m.fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
    for (int i = 0; i < m.itemCount; i++) {
      ASSERT_NE(m.items[i].stream, nullptr) << i;
      EXPECT_EQ(BucketReadToFrame(nullptr, m.items[i].row, m.items[i].column, (StrmRead *)m.items[i].stream), 1);
      m.items[i].stream = nullptr;
    }
    std::vector<float> back[2] = {m.Image(0), m.Image(1)};
    worst = 0;
    for (size_t p = 0; p < (size_t)W * H; p++) {
      for (int k = 0; k < 3; k++)
        worst = std::max(worst, (double)fabsf(back[0][3 * p + k] - want[0][3 * p + k]) / (1 + fabs(want[0][3 * p + k])));
      worst = std::max(worst, (double)fabsf(back[1][p] - want[1][p]));
    }
    EXPECT_LE(worst, 1e-6);
  }
}

// A bucket file laid out by Python's struct (each output, rows y0 - 1 ...
// y1 + 1, columns x0 - 1 ... x1 + 1, big-endian floats) whose value tells
// its pixel, output and channel, cut or grown by delta bytes.
const char *const kPyBucketFileOf = R"PY(
import sys, struct
path, x0, x1, y0, y1, delta = sys.stdin.read().split()
x0, x1, y0, y1, delta = int(x0), int(x1), int(y0), int(y1), int(delta)
values = []
for o, comps in enumerate([3, 1]):
    for y in range(y0 - 1, y1 + 2):
        for x in range(x0 - 1, x1 + 2):
            values += [(x + 2) + 200 * (y + 2) + 40000 * (3 * o + ch) for ch in range(comps)]
data = struct.pack('>%df' % len(values), *values)
data = data[:len(data) + delta] if delta < 0 else data + bytes(delta)
open(path, 'wb').write(data)
print(len(data))
)PY";

// Both readers of bucket (1, 2) of a 160 x 120 frame of 32 x 32 buckets,
// over the whole frame or a region that cuts the bucket (x from 70, y to
// 50): a file of exactly the cut cell's rasters places every value at its
// pixel (the apron too, inside the region); one a float or a row short, or
// a float or an output long, is refused whole: the frame keeps nothing of
// it and the reader that opened it deletes it.
TEST_F(BucketTest, BucketFileReadersPlaceAWholeFileAndRefuseAnyOtherSize) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, CubeTriangles().data(), 12));
  const double eye[3] = {4, 5, 7}, at[3] = {0, 0.6, 0};
  Pinhole cam(eye, at);
  BucketRender r(scene, cam, {{23, 3}, {1, 1}});
  ASSERT_TRUE(r.Run(1));
  ScratchDir cache("bktcache"), folder("bktdir");
  OrvanNetworkForTest net{};
  net.cacheFolder = cache.path().c_str();
  RenderSetBucketDir(folder.path().c_str());
  RSrvSetTempStateForTest(0, 0, 0);
  struct Case {
    bool cut;
    int delta;  // bytes beyond the cell's rasters
  } cases[] = {{false, 0}, {true, 0}, {false, -4}, {true, -4 * 28 * 3}, {false, 4}, {true, 4 * 28 * 21}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "cut " << c.cut << " delta " << c.delta);
    const int32_t region[4] = {c.cut ? 70 : 0, W - 1, 0, c.cut ? 50 : H - 1};
    memcpy(r.s->region, region, sizeof region);
    const int x0 = c.cut ? 70 : 64, x1 = 95, y0 = 32, y1 = c.cut ? 50 : 63;
    const bool whole = c.delta == 0;
    for (int reader = 0; reader < 2; reader++) {
      SCOPED_TRACE(reader ? "BucketReadFromFile" : "BucketReadToFrame");
      for (int i = 0; i < 2; i++)
        for (int y = 0; y < H; y++)
          for (int x = 0; x < W; x++)
            memset(RenderBufferPixel(RSrvOutputBufferForTest(i), x, y), 0, (size_t)(i ? 1 : 3) * sizeof(float));
      const std::string file = reader ? folder.Path("bkt0000000000010002.tmp") : cache.Path("bkt00010002.tmp");
      const std::vector<double> made = RunPythonOracle(
          kPyBucketFileOf, file + " " + std::to_string(x0) + " " + std::to_string(x1) + " " + std::to_string(y0) +
                               " " + std::to_string(y1) + " " + std::to_string(c.delta));
      ASSERT_EQ(made.size(), 1u);
      ASSERT_EQ(made[0], 16.0 * (x1 - x0 + 3) * (y1 - y0 + 3) + c.delta);
      OrvanSetNetworkForTest(&net);
      const int32_t ok = reader ? BucketReadFromFile(nullptr, r.s, 1, 2, 1, nullptr)
                                : BucketReadToFrame(nullptr, 1, 2, nullptr);
      OrvanSetNetworkForTest(nullptr);
      EXPECT_EQ(ok, whole ? 1 : 0);
      EXPECT_EQ(access(file.c_str(), F_OK) == 0, reader == 1 && whole) << "kept";
      int wrong = 0;
      for (int i = 0; i < 2; i++)
        for (int y = 0; y < H; y++)
          for (int x = 0; x < W; x++)
            for (int ch = 0; ch < (i ? 1 : 3); ch++) {
              const bool placed = reader == 0 && whole && x >= x0 - 1 && x <= x1 + 1 && y >= y0 - 1 &&
                                  y <= y1 + 1 && x >= region[0] && y <= region[3];
              const float want = placed ? (float)((x + 2) + 200 * (y + 2) + 40000 * (3 * i + ch)) : 0.0f;
              wrong += RenderBufferPixel(RSrvOutputBufferForTest(i), x, y)[ch] != want;
            }
      EXPECT_EQ(wrong, 0);
    }
  }
  RenderSetBucketDir(nullptr);
}

// Edge marking over a row of three pixels of two samples each: colour sums
// (1, 1, 1), (1.5, 1, 1), (1.5, 1, 1) and alpha sums a0, a1, a2; a pixel is
// marked when it differs from a neighbour by more than 2 x fineThresh
// relative to their sum (here 0.5 / 2.5001 = 0.199992) and has fewer
// shaded samples than 1 / (2 fineRate^2).
TEST_F(BucketTest, EdgeMarksFollowTheThresholdAndTheSampleLimit) {
  RenderSettings *s = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  s->bucketWidth = 3, s->bucketHeight = 1, s->aaSamples = 2, s->aaLevel = 1;
  s->outputCount = 2, s->outputChannels = 4;
  RenderOutputInit(&s->outputs[0]);
  RenderOutputInit(&s->outputs[1]);
  s->outputs[0].type = 0, s->outputs[0].components = 3, s->outputs[0].firstChannel = 0;
  s->outputs[1].type = 1, s->outputs[1].components = 1, s->outputs[1].firstChannel = 3;
  Bucket b{};
  b.settings = s;
  ASSERT_EQ(Catch([&] { BucketAllocSamples(&b); }), 0);
  b.x0 = 0, b.x1 = 2, b.y0 = b.y1 = 0, b.samplesPerPixel = 2;
  struct Case {
    const char *name;
    float thresh, coarse, fine;
    uint32_t flags;
    float alpha[3];
    int16_t shaded0;
    uint16_t want[3];
  } cases[] = {
      {"just below the threshold", 0.0999f, 1.0f, 0.25f, 0, {1, 1, 1}, 1, {1, 1, 0}},
      {"just above it", 0.1001f, 1.0f, 0.25f, 0, {1, 1, 1}, 1, {0, 0, 0}},
      {"two shaded samples reach the limit of fineRate 0.5", 0.0999f, 1.0f, 0.5f, 0, {1, 1, 1}, 2, {0, 1, 0}},
      // 1 / (2 x 1e-5^2) = 5e9 lies beyond the integer range: the limit is the two samples.
      {"a fineRate of 1e-5 asks for every sample", 0.0999f, 1.0f, 1e-5f, 0, {1, 1, 1}, 1, {1, 1, 0}},
      {"a fineRate of 0 limits to one sample", 0.0999f, 1.0f, 0.0f, 0, {1, 1, 1}, 1, {0, 0, 0}},
      {"fineRate not below coarseRate keeps the marks", 0.0999f, 0.5f, 0.5f, 0, {1, 1, 1}, 1, {7, 7, 7}},
      {"border pixels of the bucket", 0.5f, 1.0f, 0.25f, RENDERf_BKT_REFINE, {1, 1, 1}, 1, {1, 1, 1}},
      {"alpha compared on request", 0.15f, 1.0f, 0.25f, RENDERf_ADAPTIVE_REF, {1, 1, 0.5f}, 1, {0, 1, 1}},
      {"alpha not compared", 0.15f, 1.0f, 0.25f, 0, {1, 1, 0.5f}, 1, {0, 0, 0}},
  };
  const float red[3] = {1.0f, 1.5f, 1.5f};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    s->fineThreshold = c.thresh, s->coarseRate = c.coarse, s->fineRate = c.fine, s->renderFlags = c.flags;
    for (int x = 0; x < 3; x++) {
      BucketPixel *p = &b.pixelRows[0][x];
      p->refine = 7;
      p->shadedCount = x == 0 ? c.shaded0 : 1;
      for (int k = 0; k < 2; k++) {
        DeferredSample *d = &p->samples[k];
        d->leader = nullptr;
        const float v[4] = {red[x] / 2, 0.5f, 0.5f, c.alpha[x] / 2};
        memcpy(d->outputValues, v, sizeof v);
      }
    }
    BucketMarkEdges(&b);
    for (int x = 0; x < 3; x++)
      EXPECT_EQ(b.pixelRows[0][x].refine, c.want[x]) << "pixel " << x;
  }
  BucketFreeSamples(&b);
  free(s);
}

// The running mean of the path-traced render type: C samples of a pixel
// blend into the frame with weight C over all samples so far; a pixel that
// took no samples keeps its value; a clamp limits the bucket's mean.
TEST_F(BucketTest, BlendKeepsARunningMeanPerPixel) {
  RenderSettings *s = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  s->width = 8, s->height = 4, s->bucketWidth = 4, s->bucketHeight = 4, s->aaSamples = 1;
  const int32_t region[4] = {0, 7, 0, 3};
  memcpy(s->region, region, sizeof region);
  s->renderType = 3, s->outputCount = 1, s->outputChannels = 3;
  RenderOutputInit(&s->outputs[0]);
  s->outputs[0].type = 0, s->outputs[0].components = 3, s->outputs[0].clampValue = 2.0f;
  snprintf(s->outputs[0].name, sizeof s->outputs[0].name, "colour");
  XFrameBuffer *fb = nullptr;
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, s, 0, 0, 0, 0, 0, &fb); }), 0);
  RSrvSetFrameStateForTest(s, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  Bucket b{};
  b.settings = s;
  ASSERT_EQ(Catch([&] { BucketAllocSamples(&b); }), 0);
  ASSERT_EQ(BucketInitRegion(&b, 0, 1), 1);  // pixels 4 ... 7 of each row
  ASSERT_NE(b.counterRows, nullptr);
  XObject rb = RSrvOutputBufferForTest(0);
  ASSERT_NE(rb, nullptr);
  auto frame = [&](int x, int y) {
    return XCOM_METHOD(rb, RENDERBUFFER_SLOT_PIXEL, float *(*)(XObject, int32_t, int32_t))(rb, x, y);
  };
  auto buffer = [&](int x, int y) { return b.outputBuffers[0] + 3 * ((size_t)(y - b.y0 + 1) * 6 + (x - b.x0 + 1)); };
  // Pass 1: (4, 0) takes 4 samples summing to 2 (mean 0.5); (5, 0) none;
  // (6, 0) 2 samples of mean (-1, 1, 3), clamped to (0, 1, 2).
  struct Pass {
    uint32_t count[3];
    float sum[3][3];
  } passes[] = {{{4, 0, 2}, {{2, 2, 2}, {9, 9, 9}, {-2, 2, 6}}}, {{4, 0, 0}, {{4, 4, 4}, {9, 9, 9}, {0, 0, 0}}}};
  const float want[2][3][3] = {{{0.5f, 0.5f, 0.5f}, {0, 0, 0}, {0, 1, 2}}, {{0.75f, 0.75f, 0.75f}, {0, 0, 0}, {0, 1, 2}}};
  for (int p = 0; p < 2; p++) {
    SCOPED_TRACE(p);
    for (int x = 4; x < 7; x++) {
      b.counterRows[0][x - 4] = passes[p].count[x - 4];
      memcpy(buffer(x, 0), passes[p].sum[x - 4], 3 * sizeof(float));
    }
    ASSERT_EQ(Catch([&] { BucketBlendToFrame(nullptr, &b); }), 0);
    for (int x = 4; x < 7; x++)
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(frame(x, 0)[k], want[p][x - 4][k]) << x << " channel " << k;
    EXPECT_EQ(b.globalSample, -1);
  }
  RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
  BucketFreeSamples(&b);
  XFrameBufferDestroy(fb);
  RenderSettingsFreeState(s);
  free(s);
}

// The outline of a starting bucket in the progress image (scale 0.5), in
// the display colour 4100 (yellow, linear), only for a bucket meeting the
// render region; the job hears of each drawing.
TEST_F(BucketTest, StartingBucketsAreOutlinedInTheProgressImage) {
  RenderSettings *s = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  s->width = 32, s->height = 24, s->bucketWidth = s->bucketHeight = 8;
  const int32_t region[4] = {0, 15, 0, 23};
  memcpy(s->region, region, sizeof region);
  Image image = ImageCreate(IMAGE_RGBFP, 16, 12);
  ASSERT_NE(image, nullptr);
  XObject writable = ImageToWritable(image);
  const float black[3] = {0, 0, 0};
  for (uint32_t y = 0; y < 12; y++)
    for (uint32_t x = 0; x < 16; x++)
      ImageSetPixel(writable, x, y, IMAGE_RGBFP, black);
  XObjectRelease(writable);
  RSrvSetFrameStateForTest(s, nullptr, image, 0.5, 0, 0, nullptr, 0, 0);
  CountingJob job;
  Bucket b{};
  b.settings = s;
  struct Case {
    int row, column;
    bool drawn;
  } cases[] = {{1, 1, true}, {0, 3, false}};  // columns 24-31 lie outside the region
  for (const Case &c : cases) {
    SCOPED_TRACE(c.column);
    const int before = job.changes;
    BucketInitRegion(&b, c.row, c.column);
    b.x0 = c.column * 8, b.x1 = b.x0 + 7, b.y0 = c.row * 8, b.y1 = b.y0 + 7;  // the unclipped tile
    ASSERT_EQ(Catch([&] { ProgressImageOutlineBucket(job.Object(), &b); }), 0);
    EXPECT_EQ(job.changes - before, c.drawn ? 1 : 0);
  }
  for (uint32_t y = 0; y < 12; y++)
    for (uint32_t x = 0; x < 16; x++) {
      float p[3];
      ASSERT_EQ(ImageGetPixel(image, x, y, IMAGE_RGBFP, p), 0);
      const bool edge = x >= 4 && x <= 7 && y >= 4 && y <= 7 && (x == 4 || x == 7 || y == 4 || y == 7);
      const float want[3] = {edge ? 1.0f : 0.0f, edge ? 1.0f : 0.0f, 0.0f};
      for (int k = 0; k < 3; k++)
        ASSERT_EQ(p[k], want[k]) << x << "," << y;
    }
  RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
  XObjectRelease(image);
  free(s);
}

// After a write-out the buckets the workers are rendering are outlined again
// (yellow, scale 1): a worker's item in state 1 is, a done item and a worker
// without an item are not.
TEST_F(BucketTest, AWriteOutOutlinesTheBucketsStillInFlight) {
  RenderSettings *s = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  s->width = 16, s->height = 8, s->bucketWidth = 4, s->bucketHeight = 4, s->aaSamples = 1;
  const int32_t region[4] = {0, 15, 0, 7};
  memcpy(s->region, region, sizeof region);
  s->renderType = 3, s->outputCount = 1, s->outputChannels = 3;
  RenderOutputInit(&s->outputs[0]);
  s->outputs[0].type = 0, s->outputs[0].components = 3;
  snprintf(s->outputs[0].name, sizeof s->outputs[0].name, "colour");
  XFrameBuffer *fb = nullptr;
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, s, 0, 0, 0, 0, 0, &fb); }), 0);
  Image image = ImageCreate(IMAGE_RGBFP, 16, 8);
  ASSERT_NE(image, nullptr);
  XObject writable = ImageToWritable(image);
  const float black[3] = {0, 0, 0};
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 16; x++)
      ImageSetPixel(writable, x, y, IMAGE_RGBFP, black);
  XObjectRelease(writable);
  RSrvSetFrameStateForTest(s, fb, image, 1.0, 0, 0, nullptr, 0, 0);
  BucketWorkItem items[8] = {};
  for (int i = 0; i < 8; i++)
    items[i].column = i % 4, items[i].row = i / 4;
  items[6].state.store(BUCKET_ITEM_RENDERING);  // row 1, columns 8 ... 11
  items[4].state.store(BUCKET_ITEM_DONE);       // row 1, columns 0 ... 3
  Bucket workers[3] = {};
  workers[0].workItem = &items[6];
  workers[1].workItem = &items[4];
  Bucket *list[3] = {&workers[0], &workers[1], &workers[2]};
  BucketSetWorkersForTest(list, 3, nullptr, items, 8);
  Bucket b{};
  b.settings = s;
  ASSERT_EQ(Catch([&] { BucketAllocSamples(&b); }), 0);
  ASSERT_EQ(BucketInitRegion(&b, 0, 1), 1);
  CountingJob job;
  ASSERT_EQ(Catch([&] { BucketBlendToFrame(job.Object(), &b); }), 0);
  for (uint32_t y = 4; y < 8; y++)
    for (uint32_t x = 0; x < 16; x++) {
      float p[3];
      ASSERT_EQ(ImageGetPixel(image, x, y, IMAGE_RGBFP, p), 0);
      const bool edge = x >= 8 && x <= 11 && (x == 8 || x == 11 || y == 4 || y == 7);
      const float want[3] = {edge ? 1.0f : 0.0f, edge ? 1.0f : 0.0f, 0.0f};
      for (int k = 0; k < 3; k++)
        ASSERT_EQ(p[k], want[k]) << x << "," << y;
    }
  BucketSetWorkersForTest(nullptr, 0, nullptr, nullptr, 0);
  RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
  BucketFreeSamples(&b);
  XFrameBufferDestroy(fb);
  XObjectRelease(image);
  RenderSettingsFreeState(s);
  free(s);
}

// Sample shading by output type: the shading state of a vector's packets
// into one output's values, for a hit and for a miss.
TEST_F(BucketTest, SampleShadeGivesEachOutputItsValue) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, Square(1).data(), 2));
  GeoSurface *surface = scene.roots[0];
  RenderSettings *s = scene.settings;
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = new Bucket();
  b->settings = s;
  b->geometryCache = &scene.cache;
  b->lightCache = &lights;
  b->volumeCache = &volumes;
  ASSERT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
  b->rayDepth = 0;
  GV *v = b->depthVectors[0];
  SVPktShadeOutput *so = SVShadeOutputPacket(v);
  SVPktShadeComponents *sc = SVShadeComponentsPacket(v);
  int bin = 0, otherBin = 0;  // two mesh bins: only their addresses matter
  float block[3];
  DeferredSample d{};
  d.outputValues = block;
  struct Case {
    const char *name;
    int32_t type, components, remap;
    float clamp, depthMax;
    bool hit, binned, masked;
    int32_t renderType, vdFlags;
    float want[3];
  } cases[] = {
      {"colour unclamped", 0, 3, 0, 0, 0, true, false, false, 2, 0, {-1, 3, 1}},
      {"colour clamped to 2", 0, 3, 0, 2, 0, true, false, false, 2, 0, {0, 2, 1}},
      {"colour inverted by the displacement bake", 0, 3, 0, 2, 0, true, false, false, 2, 5, {1, 2, 0}},
      {"alpha", 1, 1, 0, 0, 0, true, false, false, 2, 0, {1}},
      {"depth", 11, 1, 0, 0, 0, true, false, false, 2, 0, {4}},
      {"depth remapped at its maximum", 11, 1, 1, 0, 4, true, false, false, 2, 0, {0}},
      {"depth remapped at twice its maximum", 11, 1, 1, 0, 8, true, false, false, 2, 0, {0.5f}},
      {"depth of a miss", 11, 1, 0, 0, 0, false, false, false, 2, 0, {0}},
      {"motion of a miss", 12, 3, 0, 0, 0, false, false, false, 2, 0, {0, 0, 0}},
      {"ambient occlusion of a miss", 14, 1, 0, 0, 0, false, false, false, 2, 0, {1}},
      {"ambient occlusion of a miss in a bake", 14, 1, 0, 0, 0, false, false, false, 5, 0, {0}},
      {"ambient occlusion of a hit", 14, 1, 0, 0, 0, true, false, false, 2, 0, {0.25f}},
      {"normal of an upward plane remapped", 16, 3, 1, 0, 0, true, false, false, 2, 0, {0.5f, 1, 0.5f}},
      {"normal of a miss", 16, 3, 1, 0, 0, false, false, false, 2, 0, {0, 0, 0}},
      {"irradiance at half weight", 28, 3, 0, 0, 0, true, false, true, 2, 0, {0.25f, 0.5f, 1}},
      {"specular lobe clamped", 6, 3, 0, 1, 0, true, false, false, 2, 0, {0.5f, 1, 0}},
      {"a hit outside the output's bins", 0, 3, 0, 0, 0, true, true, false, 2, 0, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    s->renderType = c.renderType;
    s->renderFlags = c.masked ? RENDERf_OUTPUT_MASKS : 0;
    s->outputCount = 1;
    RenderOutput *o = &s->outputs[0];
    RenderOutputInit(o);
    o->type = c.type, o->components = c.components, o->remap = c.remap, o->clampValue = c.clamp;
    o->depthMax = c.depthMax;
    o->item = &bin;  // the mask key
    if (c.binned)
      OrdAppend(&o->bins, &bin);
    surface->meshBin = (MeshBin *)&otherBin;
    if (c.masked) {
      ASSERT_EQ(Catch([&] { BucketSetOutputMask(b, &bin, 0.5f); }), 0);
    }
    memset(so, 0, sizeof *so);
    memset(sc, 0, sizeof *sc);
    const float colour[3] = {-1, 3, 1}, normal[3] = {0, 1, 0}, irr[3] = {1, 2, 4}, spec[3] = {0.5f, 3, -2};
    memcpy(so->color, colour, sizeof colour);
    memcpy(so->shadeNormal, normal, sizeof normal);
    memcpy(so->icValue, irr, sizeof irr);
    memcpy(sc->specular, spec, sizeof spec);
    so->alpha = 1, so->depth = 4, so->occlAmbient = 0.25f, so->motion[0] = 3;
    d.surface = c.hit ? surface : nullptr;
    block[0] = block[1] = block[2] = 7;
    SampleShade(b, v, s, &d, c.vdFlags);
    for (int k = 0; k < c.components; k++)
      EXPECT_FLOAT_EQ(block[k], c.want[k]) << "channel " << k;
    OrdFree(&o->bins);
    if (c.masked)
      BucketFreeOutputMasks(&b->outputMasks[0]);
  }
  s->renderType = 2, s->renderFlags = 0, s->outputCount = 0;
  b->rayDepth = -1;
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
}

// Loading stored hits: a triangle whose corners share a particle id keeps it
// exactly (a weighted sum otherwise); a strand hit at either end takes the
// first vertex's direction as tangent and keeps the shading normal, inside
// it the normal is turned square to the blended tangent; a surface that
// swaps its normals loads the shading normal before the geometric one.
// The path-traced render type inside a closed box whose walls emit L and
// scatter diffusely with albedo a: a path that takes k diffuse bounces sees
// L (1 + a + ... + a^k), L / (1 - a) in the limit (the white furnace).
float gFurnaceAlbedo = 0.5f, gFurnaceEmission = 1.0f;
void FurnaceShade(const GeoSurface *, GV *vector, float color[3]) {
  SVPktParms *p = SVParmsPacket(vector);
  for (int k = 0; k < 3; k++) {
    p->diffColor[k] = gFurnaceAlbedo;
    p->lumiColor[k] = gFurnaceEmission;
    p->specColor[k] = p->subsColor[k] = 0.0f;
  }
  p->diffAmount = 1.0f, p->lumiAmount = 1.0f;
  p->specAmount = p->subsAmount = p->tranAmount = 0.0f;
  (&p->coatAmount)[1] = 0.0f;
  color[0] = color[1] = color[2] = 0.0f;
}

TEST_F(BucketTest, PathTracedFurnaceMatchesTheClosedForm) {
  ShadeTestHooks hooks{FurnaceShade, nullptr};
  ShadeSetTestHooks(&hooks);
  TraceScene scene(true);
  // The box's triangles wound and shaded facing its inside.
  std::vector<float> cube = CubeTriangles();
  const float inside[3] = {0, 1, 0};
  for (size_t t = 0; t + 9 <= cube.size(); t += 9) {
    float *v = &cube[t], e1[3], e2[3], c[3];
    for (int k = 0; k < 3; k++)
      e1[k] = v[3 + k] - v[k], e2[k] = v[6 + k] - v[k], c[k] = (v[k] + v[3 + k] + v[6 + k]) / 3 - inside[k];
    const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    if (n[0] * c[0] + n[1] * c[1] + n[2] * c[2] > 0)
      for (int k = 0; k < 3; k++)
        std::swap(v[3 + k], v[6 + k]);
  }
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(cube.data(), cube.size() / 9, 4);
              scene.FaceNormals(inside);
              for (auto &vs : scene.verts)
                for (GeoVert &g : vs)
                  for (float &x : g.normal)
                    x = -x;
              scene.Finish();
            }),
            0);
  scene.cache.packedNodes = scene.topNodes;
  scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
  const double eye[3] = {0.2, 1.1, 0.3}, at[3] = {-0.3, 0.8, -1};
  Pinhole cam(eye, at);
  struct Case {
    float albedo, roulette;
    int depth;       // diffuse bounce limit
    int bounceKey;   // the depth key of the diffuse output (kinds 3 and 4, every bounce's after the first)
    double colour;   // mean of "shade.color" over L
    double keyed;    // mean of the keyed output over L
    bool exact;      // every pixel holds it (no roulette)
  } cases[] = {
      {0.5f, 0.0f, 64, 1, 2.0, 0.5, true},
      {0.8f, 0.0f, 64, 2, 5.0, 0.64, true},
      {0.5f, 0.0f, 1, 1, 1.5, 0.5, true},
      {0.5f, 0.0f, 3, 3, 1.875, 0.125, true},
      {0.5f, 0.5f, 64, 1, 2.0, 0.5, false},
      {0.8f, 1.0f, 64, 1, 5.0, 0.8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "albedo " << c.albedo << " roulette " << c.roulette << " depth " << c.depth);
    gFurnaceAlbedo = c.albedo, gFurnaceEmission = 0.75f;
    BucketRender r(scene, cam, {{0, 3}, {2, 3}});
    const int32_t region[4] = {40, 55, 30, 41};  // 16 x 12 pixels
    memcpy(r.s->region, region, sizeof region);
    r.s->renderType = 3;
    r.s->batchSize = 16;
    r.s->twoSidedOverride = 1;
    r.s->pathIndirect = 1;
    r.s->pathDiffuseDepth = c.depth;
    r.s->pathRoulette = c.roulette;
    r.s->outputs[0].bounce = -1;
    r.s->outputs[1].bounce = c.bounceKey;
    r.Samples(c.exact ? 0 : 5);
    r.Buckets(8);
    ASSERT_TRUE(r.Run(2));
    ASSERT_EQ(r.failure, 0u);
    std::vector<float> colour = r.Image(0), keyed = r.Image(1);
    double sum = 0, sumKeyed = 0, lo = 1e9, hi = -1e9;
    int n = 0;
    for (int y = region[2]; y <= region[3]; y++)
      for (int x = region[0]; x <= region[1]; x++, n++) {
        const float *v = &colour[((size_t)y * W + x) * 3];
        sum += v[0], sumKeyed += keyed[((size_t)y * W + x) * 3];
        lo = std::min(lo, (double)v[0]), hi = std::max(hi, (double)v[0]);
        EXPECT_EQ(v[0], v[1]);
      }
    const double L = gFurnaceEmission;
    if (c.exact) {
      // (a path that slips out through a seam of the box after some dozens
      // of bounces loses a little)
      EXPECT_NEAR(lo, c.colour * L, 1e-3 * c.colour) << "every path sees the same sum";
      EXPECT_NEAR(hi, c.colour * L, 1e-4 * c.colour);
      EXPECT_NEAR(sumKeyed / n, c.keyed * L, 1e-5);
    } else {
      EXPECT_GT(hi - lo, 0.05 * L) << "roulette ends paths at random";
      EXPECT_NEAR(sum / n, c.colour * L, 0.03 * c.colour * L) << "and stays unbiased";
      EXPECT_NEAR(sumKeyed / n, c.keyed * L, 0.05 * c.keyed * L);
    }
    EXPECT_EQ(colour[((size_t)region[2] * W + region[0] - 1) * 3], 0.0f) << "nothing outside the region";
  }
}

// A Lambertian sphere of albedo rho under a uniform environment L seen by
// the path-traced render type: a path leaves the convex sphere after its
// one diffuse bounce, so every pixel on it sees rho L (the white furnace).
// Without environment sampling each path brings exactly that back; with it,
// the environment is the only light of the light samples, weighed against
// the diffuse bounces' misses by the weighting bit (off: the light samples
// alone count), and the mean over the sphere's pixels stays rho L.
float gSkyRadiance = 1.0f;
KxResult SkyEvaluate(XObject, GV *sample) {
  const float c[3] = {gSkyRadiance, gSkyRadiance, gSkyRadiance};
  WriteEnvColor(sample, c);
  return 0;
}
XCOMMethod gSkyMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)SkyEvaluate};

// The unit icosahedron's faces split levels times, on the sphere of radius r
// about the origin, each triangle wound counter-clockwise seen from outside.
std::vector<float> Icosphere(int levels, float r) {
  const float t = (1.0f + sqrtf(5.0f)) / 2;
  std::vector<std::array<float, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                         {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                       {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                       {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                       {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  auto unit = [](std::array<float, 3> p) {
    const float l = sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return std::array<float, 3>{p[0] / l, p[1] / l, p[2] / l};
  };
  for (auto &p : v)
    p = unit(p);
  for (int l = 0; l < levels; l++) {
    std::vector<std::array<int, 3>> next;
    for (const auto &q : f) {
      int m[3];
      for (int e = 0; e < 3; e++) {
        const auto &a = v[q[e]], &b = v[q[(e + 1) % 3]];
        v.push_back(unit({a[0] + b[0], a[1] + b[1], a[2] + b[2]}));
        m[e] = (int)v.size() - 1;
      }
      next.push_back({q[0], m[0], m[2]});
      next.push_back({q[1], m[1], m[0]});
      next.push_back({q[2], m[2], m[1]});
      next.push_back({m[0], m[1], m[2]});
    }
    f.swap(next);
  }
  std::vector<float> out;
  for (const auto &q : f) {
    const auto &a = v[q[0]], &b = v[q[1]], &c = v[q[2]];
    const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const bool outward = n[0] * a[0] + n[1] * a[1] + n[2] * a[2] > 0;
    for (const auto *p : {&a, outward ? &b : &c, outward ? &c : &b})
      for (int k = 0; k < 3; k++)
        out.push_back((*p)[k] * r);
  }
  return out;
}

TEST_F(BucketTest, PathTracedSphereUnderAUniformSkyIsItsAlbedoTimesTheSky) {
  ShadeTestHooks hooks{FurnaceShade, nullptr};
  ShadeSetTestHooks(&hooks);
  TraceScene scene(true);
  const std::vector<float> sphere = Icosphere(3, 1.0f);
  const float centre[3] = {0, 0, 0};
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(sphere.data(), sphere.size() / 9, 4);
              scene.FaceNormals(centre);
              scene.Finish();
            }),
            0);
  scene.cache.packedNodes = scene.topNodes;
  scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
  const double eye[3] = {0, 0, 5}, at[3] = {0, 0, 0};
  Pinhole cam(eye, at);
  struct Sky {
    XObject slice = MakeSlice("bucket.sky", gSkyMethods, nullptr);
    EnvMap *map = nullptr;
    ~Sky() {
      EnvMapDestroy(map);
      XObjectRelease(slice);
    }
  } sky;
  ASSERT_NE(sky.slice, nullptr);
  EnvMap *&map = sky.map;
  struct Case {
    float albedo, sky;
    int envSample, envMIS, level;  // level: 2^level samples per pixel
    bool exact;                    // every pixel holds rho L
  } cases[] = {
      {0.5f, 1.0f, 0, 0, 0, true},  {1.0f, 0.75f, 0, 0, 0, true}, {0.5f, 1.0f, 1, 0, 8, false},
      {0.5f, 1.0f, 1, 1, 8, false}, {1.0f, 0.75f, 1, 3, 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "albedo " << c.albedo << " sky " << c.sky << " envSample " << c.envSample
                                    << " envMIS " << c.envMIS);
    gFurnaceAlbedo = c.albedo, gFurnaceEmission = 0.0f;
    gSkyRadiance = c.sky;
    BucketRender r(scene, cam, {{0, 3}});
    // The sphere covers the pixels within 45 of the centre: 16 x 16 inside it.
    const int32_t region[4] = {72, 87, 52, 67};
    memcpy(r.s->region, region, sizeof region);
    r.s->renderType = 3;
    r.s->batchSize = 64;
    r.s->pathIndirect = 1;
    r.s->pathDiffuseDepth = 4;
    r.s->rayShadow = 1;
    r.s->envSample = c.envSample;
    r.s->envMIS = c.envMIS;
    r.s->outputs[0].bounce = -1;  // every bounce's light
    r.Samples(c.level);
    r.Buckets(16);
    r.prepare = [&](std::vector<Bucket *> &workers) {
      for (Bucket *b : workers)
        for (XObject &k : b->envSlices)
          k = sky.slice;
      if (!map) {
        ASSERT_EQ(Catch([&] { map = EnvMapCreate(); }), 0);
      }
      EnvMapInit(map, workers[0]);
      for (Bucket *b : workers)
        b->envMap = c.envSample ? map : nullptr;
    };
    const bool ran = r.Run(2);
    for (Bucket *b : r.workers) {
      for (XObject &k : b->envSlices)
        k = nullptr;
      b->envMap = nullptr;
    }
    ASSERT_TRUE(ran);
    ASSERT_EQ(r.failure, 0u);
    const std::vector<float> colour = r.Image(0);
    const double want = (double)c.albedo * c.sky;
    double sum = 0;
    int n = 0;
    for (int y = region[2]; y <= region[3]; y++)
      for (int x = region[0]; x <= region[1]; x++, n++) {
        const float *v = &colour[((size_t)y * W + x) * 3];
        sum += v[0];
        EXPECT_EQ(v[0], v[2]);
        if (c.exact) {
          ASSERT_NEAR(v[0], want, 1e-5 * want) << "pixel " << x << ", " << y;
        }
      }
    EXPECT_NEAR(sum / n, want, 0.02 * want);
  }
}

// Contour lines of a cube against the background (contour mode 1, no
// creases): per pixel, numpy/shapely give the distance of the pixel's
// centre from the projected outline and from its nearest corner.
const char *const kPyOutline = R"PY(
import sys, numpy as np
from shapely.geometry import MultiPoint, Point
d = np.array(sys.stdin.read().split(), dtype=np.float64)
eye = d[0:3]; M = d[3:12].reshape(3, 3)
W, H, fw, fh, focal = 160, 120, 0.036, 0.027, 0.05
C = np.array([[-1,0,-1],[1,0,-1],[1,2,-1],[-1,2,-1],[-1,0,1],[1,0,1],[1,2,1],[-1,2,1]], dtype=np.float64)
pts = []
for p in C:
    c = M.T @ (p - eye)
    f = c * (-focal / c[2])
    pts.append(((f[0] / (0.5 * fw) + 1) * W / 2, (1 - f[1] / (0.5 * fh)) * H / 2))
hull = MultiPoint(pts).convex_hull
edge = hull.exterior
corners = [Point(q) for q in edge.coords]
out = []
for y in range(H):
    for x in range(W):
        q = Point(x + 0.5, y + 0.5)
        out.append(edge.distance(q))
        out.append(min(q.distance(k) for k in corners))
print(' '.join('%.6f' % v for v in out))
)PY";

TEST_F(BucketTest, ContourLinesFollowTheProjectedOutline) {
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, CubeTriangles().data(), 12));
  const double eye[3] = {4, 5, 7}, at[3] = {0, 0.6, 0};
  Pinhole cam(eye, at);
  std::string in;
  AppendNumbers(&in, cam.eye, 3);
  AppendNumbers(&in, &cam.m[0][0], 9);
  std::vector<double> oracle = RunPythonOracle(kPyOutline, in);
  ASSERT_EQ(oracle.size(), (size_t)W * H * 2);
  for (float width : {1.0f, 4.0f}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    BucketRender r(scene, cam, {{0, 3}});
    RenderOutput *o = &r.s->outputs[0];
    o->contour = 1;
    o->contourColor[0] = 1, o->contourColor[1] = o->contourColor[2] = 0;
    o->contourWidth = width;
    o->contourCosine = -2.0f;  // no creases
    ASSERT_TRUE(r.Run(2));
    ASSERT_EQ(r.failure, 0u);
    const float reach = std::max(width / 2, 0.5f) + 0.25f;  // the probe ring's radius
    std::vector<float> v = r.Image(0);
    int marked = 0, missed = 0, stray = 0;
    for (int p = 0; p < W * H; p++) {
      const float *c = &v[(size_t)p * 3];
      const bool mark = !((c[0] == 0 && c[1] == 0) || (c[0] == 1 && c[1] == 1));
      const double edge = oracle[2 * p], corner = oracle[2 * p + 1];
      marked += mark;
      if (mark && edge > reach + 0.25)
        stray++;
      if (!mark && edge < reach - 0.25 && corner > reach + 2)
        missed++;
    }
    EXPECT_GT(marked, 200);
    EXPECT_EQ(stray, 0) << "every contour pixel lies on the outline";
    EXPECT_EQ(missed, 0) << "every outline pixel clear of the corners is marked";
  }
}

// A cancelled bucket stops at its first bounce with its camera samples
// counted and nothing written; an allocation failure leaves nothing behind.
struct TransportRun {
  Bucket *bucket;
  BucketWorkItem *item;
};
void RunTransport(void *c) {
  TransportRun *t = (TransportRun *)c;
  RenderLightTransport(t->bucket, t->item);
}

TEST_F(BucketTest, PathTracingCancelledOrFailingFreesItsPaths) {
  ShadeTestHooks hooks{FurnaceShade, nullptr};
  ShadeSetTestHooks(&hooks);
  gFurnaceAlbedo = 0.5f, gFurnaceEmission = 1.0f;
  TraceScene scene(true);
  ASSERT_TRUE(Build(scene, Square(50).data(), 2));
  const double eye[3] = {0, 0, 5}, at[3] = {0, 0.01, 0};
  Pinhole cam(eye, at);
  BucketRender r(scene, cam, {{0, 3}});
  r.s->renderType = 3, r.s->pathIndirect = 1, r.s->pathDiffuseDepth = 4, r.s->batchSize = 8;
  r.Buckets(8);
  r.Samples(2);
  ASSERT_TRUE(r.Run(1));
  Bucket *b = r.workers[0];
  ASSERT_EQ(BucketInitRegion(b, 2, 3), 1);
  b->samplesPerPixel = 4;
  auto buffer = [&](int x, int y) { return b->outputBuffers[0][3 * ((size_t)(y - b->y0 + 1) * 10 + (x - b->x0 + 1))]; };
  BucketWorkItem item;
  item.state.store(BUCKET_ITEM_DONE);
  TransportRun t{b, &item};
  BucketResetPixels(b);
  FaultRun cancelled = RunWithAllocationBudget(RunTransport, &t, 1000);
  EXPECT_EQ(cancelled.code, 0u);
  EXPECT_EQ(cancelled.counts.liveBytes, 0) << "the path array is freed";
  for (int y = b->y0; y <= b->y1; y++)
    for (int x = b->x0; x <= b->x1; x++) {
      EXPECT_EQ(b->counterRows[y - b->y0][x - b->x0], 4u);
      EXPECT_EQ(buffer(x, y), 0.0f) << "nothing shaded after the cancellation";
    }
  item.state.store(0);
  EXPECT_GT(SweepAllocationFailures(RunTransport, &t), 0);
  EXPECT_GT(buffer(b->x0, b->y0), 0.0f) << "the completed run shaded its paths";
}

TEST(LoadSample, ParticlesTangentsAndNormals) {
  GeoVert v[3];
  memset(v, 0, sizeof v);
  float vf[3][5] = {{0, 0, 7, 1, 0.5f}, {1, 0, 7, 1, 0.5f}, {0, 1, 7, 1, 0.5f}};  // t, s, id, length, w
  for (int i = 0; i < 3; i++)
    v[i].vf = vf[i], v[i].ref = v[i].pos;
  const float pos[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  for (int i = 0; i < 3; i++)
    memcpy(v[i].pos, pos[i], sizeof pos[i]);
  GeoSegment triangle{}, strand{};
  triangle.flags = 3;
  strand.flags = 2;
  GeoSurface surface{};
  DeferredSample d{};
  d.surface = &surface;
  d.segment = &triangle;
  for (int i = 0; i < 3; i++)
    d.vertices[i] = &v[i];
  d.weights[0] = 0.2f, d.weights[1] = 0.3f, d.weights[2] = 0.5f;
  SVPktParticle ps{};
  LoadParticlePacket(&ps, &d);
  EXPECT_EQ(ps.ID, 7.0f);
  EXPECT_FLOAT_EQ(ps.implicitU, 0.3f);  // t = sum of b_i t_i
  EXPECT_FLOAT_EQ(ps.implicitV, 0.5f);  // s likewise, also the length
  EXPECT_FLOAT_EQ(ps.length, 0.5f);
  vf[2][2] = 9;
  LoadParticlePacket(&ps, &d);
  EXPECT_FLOAT_EQ(ps.ID, 0.2f * 7 + 0.3f * 7 + 0.5f * 9);

  // A strand along x; the vertices' directions are its tangents.
  d.segment = &strand;
  const float dir0[3] = {1, 0, 0}, dir1[3] = {0, 0, 1};
  memcpy(v[0].normal, dir0, sizeof dir0);
  memcpy(v[1].normal, dir1, sizeof dir1);
  d.weights[0] = 0.5f, d.weights[1] = 0.5f;
  struct Case {
    float s;
    float tangent[3];
    bool turned;
  } cases[] = {{0.0f, {1, 0, 0}, false}, {1.0f, {1, 0, 0}, false}, {0.5f, {0.70710677f, 0, 0.70710677f}, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.s);
    SVPktParticle q{};
    q.implicitV = c.s;
    SVPktSurfNormal n{};
    const float shading[3] = {0, 0.6f, 0.8f};
    memcpy(n.wNorm0, shading, sizeof shading);
    ComputeStrandTangent(&q, &d, 0, &n);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(n.strandTangent[k], c.tangent[k], 1e-6) << k;
    const float dot = n.wNorm0[0] * n.strandTangent[0] + n.wNorm0[1] * n.strandTangent[1] + n.wNorm0[2] * n.strandTangent[2];
    if (c.turned) {
      EXPECT_NEAR(dot, 0.0f, 1e-6);
    } else {
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(n.wNorm0[k], shading[k]);
    }
  }

  // Normals: the geometric normal first; with swapped normals the shading
  // normal comes before the geometric one, else the shading normal last, unit length.
  const float g[3] = {0, 0, 1}, second[3] = {0, 1, 0}, shade[3] = {0, 3, 4};
  memcpy(d.geometricNormal, g, sizeof g);
  memcpy(d.interpolatedNormal, second, sizeof second);
  memcpy(d.smoothNormal, shade, sizeof shade);
  for (int swapped = 0; swapped < 2; swapped++) {
    surface.flags1 = swapped ? 0x04 : 0;
    SVPktSurfNormal n{};
    LoadNormalPacket(&n, &d);
    const float wantU[3] = {swapped ? 0.0f : 0.0f, swapped ? 3.0f : 1.0f, swapped ? 4.0f : 0.0f};
    const float wantW[3] = {0, swapped ? 0.0f : 0.6f, swapped ? 1.0f : 0.8f};
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(n.gNorm[k], g[k]);
      EXPECT_FLOAT_EQ(n.uNorm[k], wantU[k]) << swapped;
      EXPECT_FLOAT_EQ(n.wNorm0[k], wantW[k]) << swapped;
    }
  }
}

// A stored hit's shading normal is loaded at unit length, the root and the quotients in double
// and each component then rounded to a float, whatever way the loader divides: bit for bit the
// plain rule over normals with zero and negative-zero components, denormals, lengths far from 1
// (squares that leave the float range), a zero vector and a NaN (both kept as they were).
// The camera ray of a shaded hit takes the same care in single precision: its direction is the
// difference of hit and origin over its length, each component its own quotient.
TEST(LoadSample, UnitNormalsAndDirectionsRoundAsThePlainRule) {
  const float tiny = 1e-40f, nan = NAN;
  const float vectors[][3] = {{0, 3, 4},       {1, 1, 1},         {-0.0f, 0, 2},      {1e30f, -2e30f, 3e30f},
                              {tiny, -tiny, tiny}, {tiny, 0, 1},  {0.3f, -0.7f, 0.1f}, {1e-20f, 3e-21f, -7e-20f},
                              {0, 0, 0},       {-0.0f, -0.0f, 0}, {nan, 1, 0},        {5, 0, -1e-38f},
                              {-3e38f, 3e38f, 1}, {0.1f, 0.2f, 0.3f}, {7, -1e-5f, 2e-7f}};
  const float origins[][3] = {{0, 0, 0}, {-1.5f, 2.25f, 1e-3f}, {3e38f, -3e38f, 0}};
  auto bits = [](float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
  };
  GeoSurface surface{};
  DeferredSample d{};
  d.surface = &surface;
  for (const auto &c : vectors) {
    // Through a volatile copy: folded at compile time, the reference could differ in a NaN's sign.
    volatile float opaque[3] = {c[0], c[1], c[2]};
    const float v[3] = {opaque[0], opaque[1], opaque[2]};
    SCOPED_TRACE(testing::Message() << v[0] << " " << v[1] << " " << v[2]);
    memcpy(d.smoothNormal, v, sizeof d.smoothNormal);
    SVPktSurfNormal n{};
    LoadNormalPacket(&n, &d);
    double w[3] = {v[0], v[1], v[2]};
    const double l = sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    for (int k = 0; k < 3; k++) {
      const float want = l > 0 ? (float)(w[k] / l) : v[k];
      EXPECT_EQ(bits(n.wNorm0[k]), bits(want)) << "normal " << k;
    }
    for (const auto &o : origins) {
      SCOPED_TRACE(testing::Message() << "from " << o[0] << " " << o[1] << " " << o[2]);
      float to[3], e[3];
      for (int k = 0; k < 3; k++)
        to[k] = v[k] + o[k], e[k] = to[k] - o[k];
      const float r = sqrtf(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
      float got[3] = {-9, -9, -9};
      EXPECT_EQ(bits(BucketUnitDirection(to, o, got)), bits(r));
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(bits(got[k]), bits(r > 0.0f ? e[k] / r : -9.0f)) << "direction " << k;
    }
  }
}

// The sub-pixel cell of a sample by the anti-aliasing level: the centre
// cell at level 0, the fixed tables up to 32 samples, the Poisson sequence
// above; an index beyond the level's count wraps.
TEST(SampleCells, FollowTheLevelsTables) {
  RenderSettings *s = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  Bucket b{};
  b.settings = s;
  struct Case {
    int level, index, cx, cy;
  } cases[] = {{0, 0, 32, 32}, {1, 1, 48, 48}, {2, 0, 24, 8},  {2, 3, 8, 40},  {3, 6, 52, 60},
               {4, 15, 30, 46}, {5, 31, 17, 37}, {5, 33, 59, 31}, {2, 6, 40, 56}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " sample " << c.index);
    s->aaLevel = c.level, s->aaSamples = 1 << c.level;
    b.sampleIndex = c.index;
    SetSampleSubpixel(&b);
    EXPECT_EQ(b.subpixelCode, c.cx + 64 * c.cy);
    EXPECT_EQ(b.subPixelX, (c.cx - 31.5f) / 64);
    EXPECT_EQ(b.subPixelY, (c.cy - 31.5f) / 64);
  }
  // Level 6: 64 distinct cells from the Poisson sequence, the 65th again the first.
  s->aaLevel = 6, s->aaSamples = 64;
  std::vector<int> codes;
  for (int i = 0; i <= 64; i++) {
    b.sampleIndex = i;
    SetSampleSubpixel(&b);
    ASSERT_GE(b.subpixelCode, 0);
    ASSERT_LT(b.subpixelCode, 4096);
    codes.push_back(b.subpixelCode);
  }
  EXPECT_EQ(codes[64], codes[0]);
  std::sort(codes.begin(), codes.end() - 1);
  EXPECT_EQ(std::unique(codes.begin(), codes.end() - 1) - codes.begin(), 64);
  free(s);
}

// The frame row's add of packed pixels, four floats at a time: every float
// of the row is row + value x scale rounded as that expression alone, for
// counts that leave every remainder after the groups of four, rows that
// start off a 16-byte boundary, a pass share that rounds (1/3) and values
// with signed zeros, denormals, infinities and NaNs (one operand at most a
// NaN); the floats outside the count stay as they were.
// A shaded sample's packets are cleared for the next one, with 32-byte stores where the
// processor has them: every byte of the block zeroed whatever its size and alignment (the
// five packet sizes among them), and not one byte on either side.
TEST(SamplePacketClear, EveryByteOfTheBlockAndNoOther) {
  const bool wideStores = __builtin_cpu_supports("avx");
  const size_t sizes[] = {0, 1, 31, 32, 33, 48, 63, 64, 65, 88, 95, 124, 180, 180 + 4, 360, 361, 400};
  std::vector<unsigned char> area(512 + 64);
  for (int wide = 0; wide < (wideStores ? 2 : 1); wide++)
    for (size_t n : sizes)
      for (size_t at = 8; at < 8 + 33; at += 4) {
        SCOPED_TRACE(testing::Message() << "wide " << wide << " size " << n << " at " << at);
        for (size_t i = 0; i < area.size(); i++)
          area[i] = (unsigned char)(0x5a ^ i);
        BucketZeroBlock(area.data() + at, n, wide);
        size_t wrong = 0;
        for (size_t i = 0; i < area.size(); i++)
          wrong += area[i] != (i >= at && i < at + n ? 0 : (unsigned char)(0x5a ^ i));
        EXPECT_EQ(wrong, 0u);
      }
}

TEST(FrameRowAdd, EveryFloatIsTheScalarSum) {
  const float inf = INFINITY, nan = NAN, tiny = 1e-40f;
  const float values[] = {0.5f, -0.0f, 0.0f, 3.25e7f, -1.75f, tiny, -tiny, inf, nan, 1.0f / 3, -2.5e-6f,
                          7.0f, 0.1f, -inf, 65504.0f, 1e-30f, -0.3f};
  const float starts[] = {-0.0f, 0.25f, 1e30f, -1.0f / 7, tiny, 2.0f, nan, 0.0f, -3.5f, 1e-38f, 9.0f,
                          -inf, 0.75f, 4.0f, -0.0f, 6.5f, 0.125f};
  const int n = (int)(sizeof values / sizeof values[0]);
  for (float scale : {1.0f, 1.0f / 3, 0.5f, -2.0f})
    for (int offset = 0; offset < 3; offset++)
      for (int count = 0; count + offset <= n; count++) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " offset " << offset << " count " << count);
        float row[sizeof starts / sizeof starts[0] + 1];
        memcpy(row, starts, sizeof starts);
        row[n] = 42.0f;
        BucketAddScaledFloats(row + offset, values + offset, count, scale);
        for (int k = 0; k <= n; k++) {
          float want = k < n ? starts[k] : 42.0f;
          if (k >= offset && k < offset + count)
            want = starts[k] + values[k] * scale;
          uint32_t got, expect;
          memcpy(&got, &row[k], 4), memcpy(&expect, &want, 4);
          EXPECT_EQ(got, expect) << "float " << k;
        }
      }
}

}  // namespace
