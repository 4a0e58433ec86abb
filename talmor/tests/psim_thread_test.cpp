// ctest label: thread (also run under ThreadSanitizer)
// A particle frame used from eight worker threads at once: each adds
// particles and asks for neighbours while the others add, so that octree
// rebuilds, buffer growth and queries interleave; every add gets a slot of
// its own and every query's hits are particles within the radius.  Eight
// threads that touch one texture locator's sprites first build them once.
#include <math.h>

#include <array>
#include <atomic>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/mt.h>
#include <brevik/xcom.h>
#include <brevik/cache.h>
#include <brevik/heap.h>
#include <new>
#include <talmor/mesh.h>
#include <talmor/psys.h>
#include <talmor/txtr.h>
#include <talmor/vertex.h>

#include "../psys/psysint.h"
#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Method signatures for calls through XCOM_METHOD, which takes a slot number and a function type:
// Count is used with slot 5, Add with 6 and Neighbour with 13, so number and type must stay
// paired.
typedef KxResult (*AddFn)(XObject, const float *, int32_t *);
typedef KxResult (*NeighbourFn)(XObject, const float *, double, int32_t, int32_t *, double *, int32_t *);
typedef int32_t (*CountFn)(XObject);

// Workers only bump the atomic counters; the test thread checks the totals once all eight have
// been waited for.
struct Shared {
  XObject frame;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::atomic<int> farHits{0};
  // One vector per worker, so push_back needs no lock. The test thread reads them only after the
  // waits.
  std::vector<int32_t> slots[8];
};
constexpr int kPerThread = 600;

// The position of particle k of thread t (spread over a cube of side 2).
void Position(int t, int k, float p[3]) {
  // For t = 1, k = 2, h is 217377, giving x = 377/500 - 1 = -0.246 and y = 217/500 - 1 = -0.566.
  const unsigned h = (unsigned)(t * 7919 + k * 104729);
  p[0] = (float)((h % 1000) / 500.0 - 1.0);
  p[1] = (float)(((h / 1000) % 1000) / 500.0 - 1.0);
  // Keeps all positions distinct: k adds at most 0.0599, less than the 0.25 between two threads'
  // layers, and each k has its own z within a layer. The zero-radius queries at the end of the
  // test rely on this.
  p[2] = (float)((t - 4) / 4.0 + k * 0.0001);
}

struct Arg {
  Shared *shared;
  int index;
};

int32_t Worker(MTThread thread, void *) {
  Arg *a = static_cast<Arg *>(MTThreadGetArg(thread, 0));
  Shared *s = a->shared;
  // Start barrier: nobody adds until all eight have arrived, so the adds overlap instead of
  // running thread after thread. The 8 must equal the number of threads started.
  s->ready++;
  while (s->ready.load() < 8) {
  }
  int32_t hits[64];
  double dist[64];
  for (int k = 0; k < kPerThread; k++) {
    // The add takes four floats with the position in the last three; the neighbour query takes the
    // position alone, hence v + 1 there.
    float v[4] = {0.0f};
    Position(a->index, k, v + 1);
    int32_t slot = -1;
    if (XCOM_METHOD(s->frame, 6, AddFn)(s->frame, v, &slot) != 0)
      s->failures++;
    s->slots[a->index].push_back(slot);
    if (k % 10 == 0) {
      int32_t n = -1;
      if (XCOM_METHOD(s->frame, 13, NeighbourFn)(s->frame, v + 1, 0.25, 64, hits, dist, &n) != 0 || n < 1)
        s->failures++; // the particle just added is its own nearest neighbour
      // The limit of 64 passed to the query matches the size of hits and dist. If n is still -1
      // the loop does not run.
      for (int i = 0; i < n; i++)
        if (dist[i] > 0.25 + 1e-9)
          s->farHits++;
    }
  }
  return 0;
}

class PSimThreadTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(PSysStartup(), 1);
  }
  void TearDown() override {
    PSysShutdown();
    ShadeSceneTest::TearDown();
  }
};

TEST_F(PSimThreadTest, EightThreadsAddAndQueryAtOnce) {
  PVFrame *frame = PVFrameCreate();
  ASSERT_NE(frame, nullptr);
  PVFrameInitFeatures(frame);
  frame->stepDuration = 1.0;
  Shared shared;
  shared.frame = PVFrameToExport(frame);
  ASSERT_NE(shared.frame, nullptr);
  Arg args[8];
  MTThread threads[8];
  for (int t = 0; t < 8; t++) {
    args[t] = {&shared, t};
    ASSERT_EQ(Catch([&] {
                threads[t] = MTThreadCreate(Worker, nullptr, 0);
                MTThreadSetArgs(threads[t], 1, &args[t]);
                MTThreadRun(threads[t]);
              }),
              0);
  }
  for (int t = 0; t < 8; t++) {
    MTThreadWait(threads[t]);
    MTThreadDestroy(threads[t]);
  }
  EXPECT_EQ(shared.failures.load(), 0);
  EXPECT_EQ(shared.farHits.load(), 0);
  std::set<int32_t> all;
  for (auto &v : shared.slots)
    all.insert(v.begin(), v.end());
  // The set drops duplicates, so this size means no slot was handed out twice. With lowest 0 and
  // highest 4799, the slots are also without gaps; an add that left slot at -1 would show up as
  // the lowest.
  EXPECT_EQ(all.size(), (size_t)(8 * kPerThread));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), 8 * kPerThread - 1);
  EXPECT_EQ(XCOM_METHOD(shared.frame, 5, CountFn)(shared.frame), 8 * kPerThread);
  // After the adds: every particle's nearest neighbour is itself.
  int32_t hit = -1, n = 0;
  double d = 1.0;
  for (int t = 0; t < 8; t++)
    for (int k = 0; k < kPerThread; k += 97) {
      // Position yields the same floats as during the adds, so a radius of 0 still finds the
      // particle and the distance is exactly 0. The step of 97 samples seven particles per thread.
      float p[3];
      Position(t, k, p);
      ASSERT_EQ(XCOM_METHOD(shared.frame, 13, NeighbourFn)(shared.frame, p, 0.0, 1, &hit, &d, &n), 0);
      ASSERT_EQ(n, 1);
      EXPECT_EQ(d, 0.0);
    }
  XObjectRelease(shared.frame);
  PVFrameDestroy(frame);
}


struct SpriteShared {
  TLocStack *stack;
  XObject type;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  // Written before the threads start and only read by them, so it needs no lock.
  const std::vector<float> *bounds; // per sprite: 6 floats, in point order
};

int32_t SpriteWorker(MTThread thread, void *) {
  SpriteShared *s = static_cast<SpriteShared *>(MTThreadGetArg(thread, 0));
  const int index = (int)(intptr_t)MTThreadGetArg(thread, 1);
  // Each worker has its own sample, since wPos is overwritten for every point. It is created
  // before the barrier so that the first evaluations, which trigger the sprite build, come close
  // together.
  GV *v = GVCreate("sample", s->type, 0);
  s->ready++;
  while (s->ready.load() < 8) {
  }
  for (int k = 0; k < 50; k++) {
    // For index 1, k = 3 this is (11/10 - 1, 3/3.5 - 1, 1/2.5 - 1) = (0.1, -0.143, -0.6).
    double p[3] = {((index * 50 + k) % 21) / 10.0 - 1.0, (k % 7) / 3.5 - 1.0, (index % 5) / 2.5 - 1.0};
    memcpy(SVPositionPacket(v)->wPos, p, sizeof p);
    const int32_t n = TLocStackCountEvaluate(s->stack, nullptr, v);
    int32_t expect = 0;
    const float q[3] = {(float)p[0], (float)p[1], (float)p[2]};
    // Brute-force reference: counts the boxes holding the point, faces included. The point is
    // narrowed to float first because the bounds are floats.
    for (size_t i = 0; i < s->bounds->size() / 6; i++) {
      const float *b = &(*s->bounds)[6 * i];
      expect += b[0] <= q[0] && q[0] <= b[3] && b[1] <= q[1] && q[1] <= b[4] && b[2] <= q[2] && q[2] <= b[5];
    }
    if (n != expect)
      s->wrong++;
  }
  GVDestroy(v);
  return 0;
}

TEST_F(PSimThreadTest, EightThreadsFirstTouchingALocatorBuildItsSpritesOnce) {
  // Starts the texture unit only if it is not already running, and the end of the test shuts it
  // down only in that case.
  const bool started = TxtrStartCount() == 0;
  if (started) {
    ASSERT_EQ(TxtrStartup(), 1);
  }
  Mesh *mesh = MeshCreate();
  std::vector<std::array<double, 3>> points;
  MeshBatchBegin(mesh);
  for (int i = 0; i < 250; i++) {
    // 37, 91 and 13 share no factor with 250, so each coordinate takes all 250 values from -1 to
    // 0.992 once and no two points coincide.
    const double p[3] = {((i * 37) % 250) / 125.0 - 1.0, ((i * 91) % 250) / 125.0 - 1.0, ((i * 13) % 250) / 125.0 - 1.0};
    MeshNewVertex(mesh, p);
    points.push_back({p[0], p[1], p[2]});
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS);
  MeshBatchEnd(mesh);
  TLocInputs in;
  memset(&in, 0, sizeof in);
  in.world = in.worldXfrm = 1;
  // Identity matrices and unit scale leave the points where they are, so each expected box is
  // simply the point plus and minus 0.3.
  in.m[0] = in.m[4] = in.m[8] = 1.0;
  in.scale[0] = in.scale[1] = in.scale[2] = 1.0;
  for (int k = 0; k < 4; k++)
    in.world4.m[k][k] = in.local4.m[k][k] = in.projector4.m[k][k] = 1.0;
  in.psize = 0.3; // no size variation: the bounds are known before the build
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  TLocFilterData *data = new (raw) TLocFilterData();
  OrdInit(&data->falloffs);
  ASSERT_EQ(Catch([&] { TLocFilterDataFill(data, &in); }), 0);
  ASSERT_EQ(Catch([&] { data->particleData = MeshAsParticleObject(mesh, 0, nullptr); }), 0);
  SpriteShared shared;
  shared.stack = TLocStackCreate();
  XObject filter = XObjectAllocate("tfilt.locator", data, GUIDLookup(EVALFILTER_IID_TEXT));
  ASSERT_EQ(Catch([&] { EXPECT_EQ(TLocStackAddFilter(shared.stack, filter), 1); }), 0);
  ObjectRef type = MakeType("sample", {{"texture.input", 3}, {"sample.position", 3}, {"surface.normal", 3}});
  shared.type = type.get();
  // Six floats per point, the low corner and then the high one, as SpriteWorker indexes them.
  // Point 0 at (-1, -1, -1) gives -1.3 three times, then -0.7 three times.
  std::vector<float> bounds;
  for (const auto &p : points)
    for (int side = 0; side < 2; side++)
      for (int k = 0; k < 3; k++)
        bounds.push_back((float)p[k] + (side ? 0.3f : -0.3f));
  shared.bounds = &bounds;
  MTThread threads[8];
  for (int t = 0; t < 8; t++)
    ASSERT_EQ(Catch([&] {
                threads[t] = MTThreadCreate(SpriteWorker, nullptr, 0);
                // The index travels by value inside the pointer argument, so no per-thread struct
                // has to outlive the loop.
                MTThreadSetArgs(threads[t], 2, &shared, (void *)(intptr_t)t);
                MTThreadRun(threads[t]);
              }),
              0);
  for (int t = 0; t < 8; t++) {
    MTThreadWait(threads[t]);
    MTThreadDestroy(threads[t]);
  }
  EXPECT_EQ(shared.wrong.load(), 0);
  // One sprite per mesh point; builds repeated by several threads and appended would give a
  // multiple of 250. Read before the stack holding the filter made from data is destroyed.
  EXPECT_EQ(data->spriteCount, 250);
  EXPECT_EQ(data->spriteCapacity, 400);
  TLocStackDestroy(shared.stack);
  type.reset();
  // The mesh goes after the stack because the filter's particleData was made from it.
  MeshDestroy(mesh);
  if (started)
    TxtrShutdown();
}

}  // namespace
