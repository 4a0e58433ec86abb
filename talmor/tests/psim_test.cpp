// Particle frames and simulation stages: slot reuse, ids, neighbour queries
// (against scipy's k-d tree), the step's stages against closed-form
// explicit Euler (masses, paths, orientations, particles born during a
// step, settings keyed over time), ageing, drag and gravity settings, a
// force item pushing the particles, filters that emit and kill, and equal
// results on one and on many threads.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <brevik/xcom.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/tsurf.h>
#include <talmor/psys.h>
#include <talmor/txtr.h>
#include <talmor/vertex.h>

#include "../psys/psysint.h"
#include "../txtr/txtrint.h"
#include "pyoracle.h"
#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// These types give a signature to a slot called by number: on the exported frame, slots 4 and 5
// count all and living slots, 6 adds, 7 kills, 8 asks whether a slot is alive, 9 reads, 11 returns
// a state run and 13 finds neighbours. The number and the type are paired by hand at each call, so
// changing the frame's method table means changing both here.
typedef int32_t (*CountFn)(XObject);
typedef KxResult (*AddFn)(XObject, const float *, int32_t *);
typedef KxResult (*KillFn)(XObject, int32_t);
typedef int32_t (*AliveFn)(XObject, int32_t);
typedef KxResult (*ReadFn)(XObject, int32_t, float *);
typedef KxResult (*StateRunFn)(XObject, int32_t, int32_t **, int32_t *);
typedef KxResult (*NeighbourFn)(XObject, const float *, double, int32_t, int32_t *, double *, int32_t *);
typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);

// Drives a particle frame directly, with no simulation around it. A test builds the frame with
// MakeFrame, or by hand in the same order, and opens a step by setting stepDuration before it adds
// anything.
class PSimTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(PSysStartup(), 1);
  }
  // Undoes the set-up in reverse: the exported object goes before the frame it was made from, and
  // both go before the particle unit that made them is stopped.
  void TearDown() override {
    XObjectRelease(object);
    PVFrameDestroy(frame);
    PSysShutdown();
    ShadeSceneTest::TearDown();
  }
  // A frame with the 'prti' features named (beside "id" and "pos"), initialised.
  void MakeFrame(std::vector<const char *> features) {
    frame = PVFrameCreate();
    ASSERT_NE(frame, nullptr);
    for (const char *name : features)
      ASSERT_EQ(XCOM_METHOD(frame->vertex, TVERTEX_SLOT_ADD, TvAddFn)(frame->vertex, PSYS_PRTI, name, nullptr), 0)
          << name;
    // The features named have to be on the vertex by now, because this call settles the record: it
    // brings in what others depend on, such as "vel" for "force". Word offsets and wordCount are
    // read only after it.
    PVFrameInitFeatures(frame);
    object = PVFrameToExport(frame);
    ASSERT_NE(object, nullptr);
  }
  // Offset of a feature within a particle's record, counted in floats, or -1 when the frame has no
  // such feature. The code separates features by family, so "time" is looked up under PSYS_COLL
  // while the default is PSYS_PRTI. With no extra features "id" is word 0 and "pos" words 1 to 3.
  int32_t Word(const char *name, uint32_t code = PSYS_PRTI) {
    uint32_t offset = 0;
    if (XCOM_METHOD(frame->vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(frame->vertex, code, name, &offset) != 0)
      return -1;
    return (int32_t)offset;
  }
  // Null values ask for a particle made of the defaults. The local slot starts at -1, so a refused
  // add that writes no slot reports -1 to the caller instead of a stale number.
  KxResult Add(const float *values, int32_t *slot = nullptr) {
    int32_t s = -1;
    KxResult code = XCOM_METHOD(object, 6, AddFn)(object, values, &s);
    if (slot)
      *slot = s;
    return code;
  }
  // A particle's words in frame order.
  std::vector<float> Read(int32_t slot) {
    // The read fills a whole record, so the buffer has to hold wordCount floats; callers then
    // index it with Word.
    std::vector<float> v(frame->wordCount);
    EXPECT_EQ(XCOM_METHOD(object, 9, ReadFn)(object, slot, v.data()), 0);
    return v;
  }
  int32_t Alive(int32_t slot) { return XCOM_METHOD(object, 8, AliveFn)(object, slot); }
  int32_t Live() { return XCOM_METHOD(object, 5, CountFn)(object); }
  int32_t Slots() { return XCOM_METHOD(object, 4, CountFn)(object); }
  PVFrame *frame = nullptr;
  XObject object = nullptr;
};

TEST_F(PSimTest, SlotsAreReusedLowestFirstAndIdsAreRadicalInverses) {
  MakeFrame({"force", "age"});
  // "force" without "vel" gains "vel".
  EXPECT_GE(Word("vel"), 0);
  EXPECT_GE(Word("force"), 0);
  // Outside a step nothing is added and no counter moves.
  EXPECT_EQ(Add(nullptr), (KxResult)0x80000009u);
  EXPECT_EQ(Slots(), 0);
  // The serial number feeds the ids. Had the refused add used one up, the first particle below
  // would get 0.25 instead of 0.5.
  EXPECT_EQ(frame->serial, 0u);
  // A nonzero step length is what opens the frame for adding. It also bounds the birth ages
  // checked further down, which must lie in [0, 0.5].
  frame->stepDuration = 0.5;
  for (int i = 0; i < 10; i++) {
    int32_t slot = -1;
    ASSERT_EQ(Add(nullptr, &slot), 0);
    EXPECT_EQ(slot, i);
  }
  // An id is the particle's emission number, counted from 1, with its binary digits mirrored
  // behind the point: 1 gives 0.1b = 0.5, 2 = 10b gives 0.01b = 0.25 and 3 = 11b gives 0.11b =
  // 0.75.
  EXPECT_FLOAT_EQ(Read(0)[Word("id")], 0.5f);
  EXPECT_FLOAT_EQ(Read(1)[Word("id")], 0.25f);
  EXPECT_FLOAT_EQ(Read(2)[Word("id")], 0.75f);
  // Particles added during a step get ages spread over it.
  std::set<float> ages;
  for (int i = 0; i < 10; i++) {
    const float age = Read(i)[Word("age")];
    EXPECT_GE(age, 0.0f);
    EXPECT_LE(age, 0.5f);
    ages.insert(age);
  }
  // Asks for spread without demanding ten distinct values. A frame that gave each newcomer the
  // same age would leave one element in the set.
  EXPECT_GT(ages.size(), 5u);
  // Slot 7 is killed before slot 3, so a queue that handed slots back in the order they were freed
  // would offer 7 first. The adds below expect 3 and then 7.
  ASSERT_EQ(XCOM_METHOD(object, 7, KillFn)(object, 7), 0);
  ASSERT_EQ(XCOM_METHOD(object, 7, KillFn)(object, 3), 0);
  ASSERT_EQ(XCOM_METHOD(object, 7, KillFn)(object, 3), 0); // a dead slot: nothing changes
  // Ten were added and two distinct slots killed. The repeated kill of slot 3 must not lower the
  // count a second time, or this would read 7.
  EXPECT_EQ(Live(), 8);
  EXPECT_EQ(Alive(3), 0);
  EXPECT_EQ(Alive(4), 1);
  int32_t *state = nullptr, run = 0;
  ASSERT_EQ(XCOM_METHOD(object, 11, StateRunFn)(object, 3, &state, &run), 0);
  EXPECT_EQ(state[0], 2); // dead, changed
  // Slots 0 to 9 exist here, so asking for the run at slot 10 is refused with an error code, not
  // answered with an empty run.
  EXPECT_EQ(XCOM_METHOD(object, 11, StateRunFn)(object, 10, &state, &run), (KxResult)0x80000015u);
  int32_t slot = -1;
  ASSERT_EQ(Add(nullptr, &slot), 0);
  EXPECT_EQ(slot, 3);
  ASSERT_EQ(Add(nullptr, &slot), 0);
  EXPECT_EQ(slot, 7);
  // Both freed slots are taken again, so this add has to open a new one at the end. That makes 8 +
  // 3 = 11 living particles in 11 slots, with no hole left.
  ASSERT_EQ(Add(nullptr, &slot), 0);
  EXPECT_EQ(slot, 10);
  EXPECT_EQ(Live(), 11);
  EXPECT_EQ(Slots(), 11);
  // Slot 3's new particle is the eleventh: its id is the radical inverse of 11.
  EXPECT_FLOAT_EQ(Read(3)[Word("id")], 0.8125f /* 11 = 1011b mirrored: 0.1101b */);
  // Defaults: a slot's words start from them; a mass word is 1.
  EXPECT_EQ(Read(10)[Word("vel")], 0.0f);
  // Bad slots are refused, not read.
  std::vector<float> v(frame->wordCount);
  EXPECT_EQ(XCOM_METHOD(object, 9, ReadFn)(object, 11, v.data()), KXe_BADARG);
  EXPECT_EQ(XCOM_METHOD(object, 9, ReadFn)(object, -1, v.data()), KXe_BADARG);
  EXPECT_EQ(Alive(-5), 0);
}

// The frame is built by hand because MakeFrame adds only PSYS_PRTI features and this record also
// needs the collision time. The order is the same: features, initialisation, export, step length,
// and then the particle whose words are read.
TEST_F(PSimTest, DefaultsOfMassSizeFrameAndCollisionTime) {
  frame = PVFrameCreate();
  ASSERT_NE(frame, nullptr);
  for (const char *name : {"mass", "size", "torque"})
    ASSERT_EQ(XCOM_METHOD(frame->vertex, TVERTEX_SLOT_ADD, TvAddFn)(frame->vertex, PSYS_PRTI, name, nullptr), 0);
  ASSERT_EQ(XCOM_METHOD(frame->vertex, TVERTEX_SLOT_ADD, TvAddFn)(frame->vertex, PSYS_COLL, "time", nullptr), 0);
  PVFrameInitFeatures(frame);
  object = PVFrameToExport(frame);
  // "torque" brings "angVel" and "xfrm".
  ASSERT_GE(Word("angVel"), 0);
  ASSERT_GE(Word("xfrm"), 0);
  frame->stepDuration = 1.0;
  ASSERT_EQ(Add(nullptr), 0);
  std::vector<float> v = Read(0);
  EXPECT_EQ(v[Word("mass")], 1.0f);
  EXPECT_EQ(v[Word("size")], 0.001f);
  EXPECT_EQ(v[Word("time", PSYS_COLL)], -1.0f);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int k = 0; k < 9; k++)
    EXPECT_EQ(v[Word("xfrm") + k], identity[k]) << k;
}

// Reads the number of points, the number of queries and the radius, then the coordinates of both.
// For each query it prints the number of hits followed by an index and a distance per hit, in
// index order. The reader has to walk that stream in step, since its length depends on the counts.
const char *const kBallQuery = R"PY(
import sys
import numpy as np
from scipy.spatial import cKDTree
d = sys.stdin.read().split()
n, q = int(d[0]), int(d[1]); r = float(d[2])
a = np.array(d[3:], dtype=float)
pts = a[:3 * n].reshape(n, 3); qs = a[3 * n:3 * n + 3 * q].reshape(q, 3)
tree = cKDTree(pts)
out = []
for p in qs:
    hits = sorted(tree.query_ball_point(p, r))
    out.append(len(hits))
    for h in hits:
        out += [h, float(np.linalg.norm(pts[h] - p))]
print(' '.join(repr(float(x)) for x in out))
)PY";

TEST_F(PSimTest, NeighboursEqualScipyBallQueriesAlsoRightAfterAdds) {
  MakeFrame({});
  frame->stepDuration = 1.0;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> pts;
  // Nothing is killed before the comparisons, so the slot a point lands in equals its index in
  // pts. That is why slot numbers can be compared directly with the indices scipy returns. The
  // four words of v fit only a frame without extra features.
  auto AddPoints = [&](int n) {
    for (int i = 0; i < n; i++) {
      float v[4] = {0, u(rng), u(rng), u(rng)}; // id, pos
      ASSERT_EQ(Add(v), 0);
      pts.insert(pts.end(), v + 1, v + 4);
    }
  };
  const double radius = 0.3;
  // Draws fresh query points, asks scipy once for all of them and then compares query by query,
  // with k as the read position in its answer. The literal 0.3 in the input has to stay equal to
  // radius, or the two sides search different balls.
  auto Check = [&](int queries) {
    std::vector<float> qs;
    std::string in = std::to_string(pts.size() / 3) + " " + std::to_string(queries) + " 0.3 ";
    std::vector<double> all(pts.begin(), pts.end());
    for (int i = 0; i < 3 * queries; i++)
      qs.push_back(u(rng));
    all.insert(all.end(), qs.begin(), qs.end());
    AppendNumbers(&in, all.data(), all.size());
    std::vector<double> o = RunPythonOracle(kBallQuery, in);
    ASSERT_FALSE(o.empty());
    size_t k = 0;
    // pts holds three floats per point, so these arrays have room for three times as many hits as
    // there are points. The capacity passed to the query can therefore not cut an answer short.
    std::vector<int32_t> slots(pts.size());
    std::vector<double> dist(pts.size());
    for (int i = 0; i < queries; i++) {
      int32_t count = -1;
      ASSERT_EQ(XCOM_METHOD(object, 13, NeighbourFn)(object, &qs[3 * i], radius, (int32_t)slots.size(), slots.data(),
                                                     dist.data(), &count),
                0);
      const int expect = (int)o[k++];
      ASSERT_EQ(count, expect) << "query " << i;
      std::vector<std::pair<int32_t, double>> got;
      for (int j = 0; j < count; j++)
        got.push_back({slots[j], dist[j]});
      // Sorted by slot to line up with the oracle's index order. The copy is sorted and not dist
      // itself, because the check below still needs the distances in the order the query gave
      // them.
      std::sort(got.begin(), got.end());
      for (int j = 0; j < count; j++, k += 2) {
        EXPECT_EQ(got[j].first, (int32_t)o[k]);
        EXPECT_NEAR(got[j].second, o[k + 1], 1e-6);
      }
      // Nearest first.
      for (int j = 1; j < count; j++)
        EXPECT_LE(dist[j - 1], dist[j]);
    }
  };
  AddPoints(2000);
  Check(25);
  AddPoints(1); // the query right after an add sees it
  Check(25);
  // With a capacity of 0 no array is needed: the call succeeds with null pointers and reports 0
  // hits, although a particle sits exactly at the point asked for.
  int32_t count = -1;
  EXPECT_EQ(XCOM_METHOD(object, 13, NeighbourFn)(object, &pts[0], radius, 0, nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 0);
  // A killed particle leaves the index.
  ASSERT_EQ(XCOM_METHOD(object, 7, KillFn)(object, 0), 0);
  // Slot 0 was placed at pts[0]. A radius of 1e-9 leaves room for hardly anything but that
  // particle, so a count of 0 means the killed one is no longer found.
  int32_t slot = -1;
  double d = 0;
  ASSERT_EQ(XCOM_METHOD(object, 13, NeighbourFn)(object, &pts[0], 1e-9, 1, &slot, &d, &count), 0);
  EXPECT_EQ(count, 0);
}

// The explicit-Euler closed form of n steps under constant gravity.
const char *const kEuler = R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
n, dt, g = int(d[0]), d[1], d[2:5]
a = d[5:].reshape(-1, 6)
x0, v0 = a[:, :3], a[:, 3:]
t = n * dt
x = x0 + v0 * t + g * t * t / 2 - g * t * dt / 2
v = v0 + g * t
print(' '.join(repr(float(z)) for z in np.hstack([x, v]).ravel()))
)PY";


// ---- The simulation of "particleSim" items ------------------------------------------------------

#define PFILTER_IID "04A3C0C5-1C5C-43F5-8559-ACF3BAE79C0B"

// A particle filter as a plug-in writes one.  An emitter (kind 0, phase 0x40)
// adds its records in its first step through the frame object it was given;
// a killer (kind 2, phase 0x10) kills particles whose id is below a bound.
struct Filter {
  XObject vertex = nullptr; // the filter's features
  XObject frame = nullptr;  // given at begin
  // Particles to emit, packed one after another with the words of the vertex in its own order. A
  // filter over "age" alone has one word per particle, so three floats are three particles; over
  // "vel" and "age" it has four.
  std::vector<float> records;
  uint32_t flags = 0x40;
  // Ids are greater than 0, so the default of -1 kills nothing. A test may raise the bound between
  // two steps to start the killing later.
  float killBelow = -1.0f;
  // Chunk operations may arrive from several worker threads at once, and each appends to chunks,
  // so the append is done under this lock.
  std::mutex chunkLock;
  std::vector<std::pair<uint32_t, uint32_t>> chunks; // (first, count) of each chunk operation
  int begins = 0, ends = 0;
  std::vector<double> steps; // the step lengths
};

// The object carries a bare pointer to its Filter as instance data. The fixture owns the Filter
// and keeps it longer than the object, so the callbacks can use it without counting references.
Filter *FilterOf(XObject self) { return static_cast<Filter *>(((XCOMInstance *)self->instance)->data); }
// Returns the filter's own vertex without taking another reference; the fixture holds the one that
// TearDown releases.
XObject FilterFeatures(XObject self, XObject) { return FilterOf(self)->vertex; }
uint32_t FilterFlags(XObject self) { return FilterOf(self)->flags; }
// The frame object is kept because the frame operation receives none. It offers the same add in
// slot 6 that PSimTest calls directly.
KxResult FilterBegin(XObject self, XObject, XObject frame, double) {
  FilterOf(self)->frame = frame;
  FilterOf(self)->begins++;
  return 0;
}
// Logging the length here also numbers the steps: FilterFrameOp takes a log with exactly one entry
// to mean the first step, so this must run before the frame operation does.
KxResult FilterStepBegin(XObject self, XObject, double dt) {
  FilterOf(self)->steps.push_back(dt);
  return 0;
}
KxResult FilterEnd(XObject self) {
  FilterOf(self)->ends++;
  return 0;
}
// Emits the stored records through the kept frame, cutting them up by the vertex's own size. The
// first add that fails ends the emission, and its code is passed on to the simulation.
KxResult FilterFrameOp(XObject self, uint32_t) {
  Filter *f = FilterOf(self);
  typedef uint32_t (*SizeFn)(XObject);
  const uint32_t stride = XCOM_METHOD(f->vertex, TVERTEX_SLOT_SIZE, SizeFn)(f->vertex);
  // One logged step means this is the first, so the records are added once and not again on each
  // step. The bound at + stride <= size() leaves out an incomplete record at the end instead of
  // reading past it.
  if (f->steps.size() == 1)
    for (size_t at = 0; at + stride <= f->records.size(); at += stride) {
      KxResult code = XCOM_METHOD(f->frame, 6, AddFn)(f->frame, &f->records[at], nullptr);
      if (code != 0)
        return code;
    }
  return 0;
}
// Changes no particle and only notes which slots it was handed, so that the chunk test can check
// the coverage afterwards.
KxResult FilterChunkOp(XObject self, uint32_t, float **, int32_t *, uint32_t first, uint32_t count) {
  Filter *f = FilterOf(self);
  std::lock_guard<std::mutex> g(f->chunkLock);
  f->chunks.push_back({first, count});
  return 0;
}
// record[0] is the id only because the killing tests give this filter the single feature "id";
// another first feature would put its first word there. The comparison is strict, so with a bound
// of 0.5 the particle with id 0.25 dies and the one with id 0.5 lives.
KxResult FilterParticleOp(XObject self, uint32_t, float *record) {
  return record[0] < FilterOf(self)->killBelow ? (KxResult)0x06900001 : 0;
}
// Each method of the type its slot's field has: the build stops on another.
#define FILTER_SLOT(field, f) (XCOMMethod) static_cast<decltype(ParticleFilterMethods::field)>(f)
// The position in the array is the slot number, with the first three left null: the feature list
// is slot 3 and the particle operation slot 10. An entry moved or left out would shift the methods
// after it, and two with equal signatures would still pass the type check.
XCOMMethod gFilterMethods[11] = {nullptr,
                                 nullptr,
                                 nullptr,
                                 FILTER_SLOT(FeatureList, FilterFeatures),
                                 FILTER_SLOT(Flags, FilterFlags),
                                 FILTER_SLOT(Begin, FilterBegin),
                                 FILTER_SLOT(StepBegin, FilterStepBegin),
                                 FILTER_SLOT(End, FilterEnd),
                                 FILTER_SLOT(FrameOperation, FilterFrameOp),
                                 FILTER_SLOT(ChunkOperation, FilterChunkOp),
                                 FILTER_SLOT(ParticleOperation, FilterParticleOp)};
#undef FILTER_SLOT

// Channel indices of the simulation item, counted up from 29: kSamples is 30, kGravity 40 and
// kDrag 42. The count jumps to 46 at kTGroup and ends with kCacheMem at 49. A name inserted in the
// middle renumbers those after it up to the next explicit value.
enum { kEnable = 29, kSamples, kAddAge, kAddPath, kStoreForce, kStoreMass, kAgeKill, kAgeMax, kAgeExtend,
       kGravEnable, kGravAxis, kGravity, kDragEnable, kDrag, kTGroup = 46, kPCount, kNThread, kCacheMem };

// Runs a "particleSim" item through an evaluation. A test adds filters, sets channels, calls Start
// and then Advance once per frame, and reads Output. Many tests call TearDown and SetUp themselves
// to give each case a new scene, so both have to work repeatedly on one fixture object.
class PSimRunTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(PSysStartup(), 1);
    Settle();
    ASSERT_EQ(Catch([&] {
                // The object class and the item type outlive a scene, while SetUp runs many times
                // in one process. Each definition is therefore made only when its lookup finds
                // nothing.
                if (!XCOMObjectDefined("test.pfilter")) {
                  XCOMDefineObject("test.pfilter", nullptr);
                  XCOMAddInterface("test.pfilter", GUIDLookup(PFILTER_IID), gFilterMethods);
                }
                filterType = CineLookupType("test.pfilterItem");
                if (filterType <= 0) {
                  // Guards the channels separately from the type: should the package exist while
                  // the type does not, the channels are not added a second time.
                  if (CinePackageDefineOnce("test.pfilterItem")) {
                    CinePackageAddChannel("test.pfilterItem", CINE_CHANNEL("filterObj", 0, "objref"),
                                          CINE_VALUETYPE(0, nullptr), CINE_CHANNEL_END);
                    CinePackageAddChannel("test.pfilterItem", CINE_CHANNEL("pfiltEnable", 0, "boolean"),
                                          CINE_DEFINT(1), CINE_CHANNEL_END);
                  }
                  filterType = CineDefineType(0, 3, "test.pfilterItem");
                  // The tag's value is the name of the channel holding the filter object, so it
                  // has to match the name given to the channel above.
                  CineTypeAddTag(filterType, "particleFilter.channel", "filterObj");
                }
              }),
              0);
    ASSERT_GT(filterType, 0);
    sim = Make(CineLookupType("particleSim"));
    ASSERT_NE(sim, nullptr);
  }
  void TearDown() override {
    // The evaluation goes first because ending the bake can still call the filters, whose End
    // method reads its Filter. Setting e to null lets a test end its own run and keeps a second
    // TearDown from ending it again.
    if (e) {
      CineEvalEndBake(e);
      CineEvalDestroy(e);
      e = nullptr;
    }
    for (auto &f : filters) {
      XObjectRelease(f.second);
      XObjectRelease(f.first->vertex);
    }
    // Emptied because TearDown may run again on the same fixture, and entries left here would have
    // their references released twice.
    filters.clear();
    PSysShutdown();
    ShadeSceneTest::TearDown();
  }
  // A filter over the 'prti' features named, linked to the simulation.
  Filter *AddFilter(std::vector<const char *> features, uint32_t flags, int32_t enabled = 1,
                    CineItem *to = nullptr) {
    Filter *f = new Filter;
    // The Filter stays in owned until the fixture itself is destroyed, so the pointer returned
    // remains valid after TearDown, when the object and the vertex are gone.
    owned.emplace_back(f);
    f->flags = flags;
    f->vertex = TableauVertexAllocate();
    for (const char *name : features)
      EXPECT_EQ(XCOM_METHOD(f->vertex, TVERTEX_SLOT_ADD, TvAddFn)(f->vertex, PSYS_PRTI, name, nullptr), 0);
    XObject object = XObjectAllocate("test.pfilter", f, GUIDLookup(PFILTER_IID));
    filters.push_back({f, object});
    CineItem *item = Make(filterType);
    EXPECT_EQ(InBlock([&] {
                const int32_t channel = CineItemLookupChannel(item, "filterObj");
                ExoType *objref = ExoTypeLookup(0, "objref");
                void *v = objref->alloc(objref);
                objref->method(objref, v, EXO_M_SET, object);
                CineActionSetCustom(SceneAction(), item, channel, v);
                CineActionSetValue(SceneAction(), item, CineItemLookupChannel(item, "pfiltEnable"), enabled, 0.0, 0);
                // The link in the "particleSim" graph is what attaches the filter to a simulation.
                // By default it leads to the fixture's own; passing another item in to gives the
                // filter to that one instead.
                HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "particleSim")), item,
                               to ? to : sim);
              }),
              0);
    return f;
  }
  CineAction *SceneAction() { return CineActionGetDefault(scene, CINE_ACTION_SCENE); }
  // Writes the value at time 0, which with no other key holds for the whole run. Used between two
  // Advance calls it changes an input of a simulation already under way.
  void Set(int32_t channel, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(SceneAction(), sim, channel, value, 0.0, 0); }), 0);
  }
  // Starts a simulation at rate over [0, 100 s].
  void Start(double rate) {
    e = CineEvalCreate(scene);
    CineEvalSetAction(e, SceneAction());
    // The bake is opened with its rate before the simulation's range is set, and the step length
    // follows from the rate: 25 gives 0.04 s. The range of 100 s lies far beyond the few dozen
    // steps the tests take.
    ASSERT_EQ(CineEvalBeginBake(e, rate), 0);
    ASSERT_EQ(Catch([&] { CineEvalBakeSimulation(e, 0.0, 100.0); }), 0);
  }
  void Advance() {
    // Starts at -1 so that a call which raised an error before returning cannot be mistaken for
    // the 1 expected of a successful step.
    int32_t r = -1;
    ASSERT_EQ(Catch([&] { r = CineEvalAdvanceSimulation(e, 1); }), 0);
    ASSERT_EQ(r, 1);
  }
  // Starts at rate and runs the step that emits and steps more.
  void Simulate(double rate, int32_t steps) {
    Start(rate);
    // Runs steps + 1 times: the pass with s = 0 is the one that emits, and the remaining ones
    // integrate. The oracles are given steps, not the number of calls.
    for (int32_t s = 0; s <= steps; s++)
      Advance();
  }
  // Per channel of the item, its value at the end of each of those steps, as an evaluation of
  // the scene reads it: what each step reads.
  std::vector<std::vector<double>> AtStepEnds(CineItem *item, std::vector<int32_t> channels, double rate,
                                              int32_t steps) {
    std::vector<std::vector<double>> read(channels.size());
    // A separate evaluation, so that moving its time does not disturb the simulation run by e. It
    // reads steps + 1 values, the first at 1 / rate: at a rate of 20 those are 0.05, 0.10 and so
    // on.
    CineEval *at = CineEvalCreate(scene);
    CineEvalSetAction(at, SceneAction());
    for (int32_t k = 0; k <= steps; k++)
      EXPECT_EQ(Catch([&] {
                  CineEvalSetTime(at, (k + 1) / rate);
                  for (size_t c = 0; c < channels.size(); c++)
                    read[c].push_back(CineEvalChannel(at, item, channels[c]));
                }),
                0);
    CineEvalDestroy(at);
    // Should the keys not take effect, simulation and oracle could agree on a constant setting and
    // prove little. Differing first and last values show that the setting did move during the run.
    for (const std::vector<double> &values : read)
      EXPECT_NE(values.front(), values.back()) << "keyed to change";
    return read;
  }
  // The first surface of the "tgroup" output at the simulation's time.
  TriSurf *Output() {
    // Null covers both a missing group and one without surfaces. A simulation with no living
    // particles still has a surface, with 0 vertices, so the tests treat null as a failure.
    TriGroup *group = TriGroupExoExtract(CineEvalChannelVal(e, sim, kTGroup));
    return group && TriGroupCount(group) > 0 ? TriGroupByIndex(group, 0) : nullptr;
  }
  // Index of a named output vector, negative when the output does not carry it. Several tests rely
  // on the negative answer to show that a store flag is off.
  int32_t Vector(TriSurf *s, const char *name) { return TriSurfLookupVec(s, PSYS_PRTI, name); }

  int32_t filterType = 0;
  CineItem *sim = nullptr;
  CineEval *e = nullptr;
  std::vector<std::pair<Filter *, XObject>> filters;
  // Separate from filters on purpose: that list is emptied with each scene, while this one keeps
  // the records behind the test's pointers.
  std::vector<std::unique_ptr<Filter>> owned;
};

TEST_F(PSimRunTest, GravityFollowsExplicitEulerWithAndWithoutMassAndAnAxisOutsideGivesNone) {
  struct Case {
    const char *name;
    bool mass;
    int32_t axis;
    double g[3];
  } const cases[] = {{"massless", false, 1, {0, -9.8, 0}}, {"mass 1", true, 1, {0, -9.8, 0}},
                     {"axis 2", false, 2, {0, 0, -9.8}},   {"axis 7", false, 7, {0, 0, 0}}};
  const int count = 10000, steps = 20;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> records;
  std::vector<double> start;
  for (int i = 0; i < count; i++) {
    float r[8];
    for (int c = 0; c < 6; c++)
      r[c] = u(rng);
    // An age of 0 keeps the emitting step from moving the particle, since newcomers are advanced
    // by their age. The closed form can then start from these very positions and velocities.
    r[6] = 0.0f; // age
    r[7] = 1.0f; // mass
    records.insert(records.end(), r, r + 8);
    start.insert(start.end(), r, r + 6);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Filter *f = c.mass ? AddFilter({"pos", "vel", "age", "mass"}, 0x40) : AddFilter({"pos", "vel", "age"}, 0x40);
    // The stored rows are 8 words wide with the mass last. The cases without mass copy 7 of them,
    // which matches their feature list, so all cases start from the same positions and velocities.
    for (int i = 0; i < count; i++)
      f->records.insert(f->records.end(), &records[8 * i], &records[8 * i] + (c.mass ? 8 : 7));
    Set(kGravEnable, 1);
    Set(kGravAxis, c.axis);
    Set(kGravity, -9.8);
    Start(25.0); // dt 0.04
    for (int s = 0; s <= steps; s++) // the first step emits
      Advance();
    // The closed form differs from a continuous fall by g t dt / 2, as each step moves with the
    // velocity from before it. For 20 steps of 0.04 s that is 9.8 x 0.8 x 0.04 / 2 = 0.157, far
    // more than the tolerance below, so an integrator of another kind would not pass.
    std::string in = std::to_string(steps) + " 0.04 ";
    AppendNumbers(&in, c.g, 3);
    in += " ";
    AppendNumbers(&in, start.data(), start.size());
    std::vector<double> o = RunPythonOracle(kEuler, in);
    ASSERT_EQ(o.size(), (size_t)count * 6);
    TriSurf *out = Output();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(TriSurfNumVrts(out), (uint32_t)count);
    const float *pos = TriSurfVectorData(out, 0);
    const int32_t vel = Vector(out, "vel");
    ASSERT_GE(vel, 0);
    const float *v = TriSurfVectorData(out, (uint32_t)vel);
    EXPECT_LT(Vector(out, "mass"), 0) << "\"storeMass\" is off";
    // No particle is killed here, so vertex i is the i-th record emitted and the rows can be
    // compared by index. The tolerance grows with the value because the results are single
    // precision.
    for (int i = 0; i < count; i++)
      for (int k = 0; k < 3; k++) {
        ASSERT_NEAR(pos[3 * i + k], o[6 * i + k], 1e-4 * (1 + fabs(o[6 * i + k]))) << i;
        ASSERT_NEAR(v[3 * i + k], o[6 * i + 3 + k], 1e-5 * (1 + fabs(o[6 * i + 3 + k]))) << i;
      }
  }
}


TEST_F(PSimRunTest, AgeKillPCountAndTheStoreFlagsOfTheOutput) {
  // Run with the age output on and off to show that killing by age does not depend on the age
  // being written out.
  for (int addAge = 1; addAge >= 0; addAge--) {
    SCOPED_TRACE(addAge ? "addAge on" : "addAge off");
    TearDown();
    SetUp();
    Filter *f = AddFilter({"age"}, 0x40);
    f->records = {3.0f, 3.0f, 3.0f}; // ids 0.5, 0.25, 0.75
    Set(kAgeKill, 1);
    Set(kAgeExtend, 1.0);
    Set(kAddAge, addAge);
    Start(4.0); // dt 0.25: before each later step the ages are 3.0, 3.25, 3.5
    // Killed when age - id > 2.5 ("ageMax" default): 0.25 at 3.0, 0.5 at 3.25, 0.75 at 3.5.
    const std::vector<std::vector<float>> alive = {{0.5f, 0.25f, 0.75f}, {0.5f, 0.75f}, {0.75f}, {}};
    for (size_t step = 0; step < alive.size(); step++) {
      Advance();
      TriSurf *out = Output();
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(TriSurfNumVrts(out), alive[step].size()) << "step " << step;
      EXPECT_EQ(CineEvalChannelInt(e, sim, kPCount), (int32_t)alive[step].size());
      const int32_t id = Vector(out, "id"), age = Vector(out, "age");
      ASSERT_GE(id, 0);
      EXPECT_EQ(age >= 0, addAge == 1);
      EXPECT_LT(Vector(out, "pathLength"), 0) << "\"addPath\" is off";
      for (size_t k = 0; k < alive[step].size(); k++) {
        EXPECT_EQ(TriSurfVectorData(out, (uint32_t)id)[k], alive[step][k]);
        // The first output still shows the emitted 3.0, and each later one adds a quarter second.
        // These values are exact in binary, which is why they are compared without a tolerance.
        if (age >= 0) {
          EXPECT_EQ(TriSurfVectorData(out, (uint32_t)age)[k], 3.0f + 0.25f * (float)step);
        }
      }
    }
  }
}

// Two simulations of one scene, each adding its own particles: each output holds a group of
// its own with only its particles (added on the first step), from step to step.
// An input of a running simulation changed between steps: the modifier asks the simulation's
// node whether the change matters (its slot 5, not implemented, so it does) through that
// slot's type, and the run goes on reading the new value.
TEST_F(PSimRunTest, AnInputChangedDuringARunIsTakenAndTheRunGoesOn) {
  AddFilter({"age"}, 0x40)->records = {1.0f, 1.0f, 1.0f};
  Start(4.0);
  Advance();
  // The run is already under way, so these edits reach an evaluation that has read the old values.
  // The next Advance has to succeed, the new gravity has to be visible through e, and the three
  // particles must still be there.
  Set(kGravEnable, 1);
  Set(kGravity, -3.0);
  Advance();
  EXPECT_EQ(CineEvalChannel(e, sim, kGravity), -3.0);
  Advance();
  TriSurf *s = Output();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(TriSurfNumVrts(s), 3u);
}

TEST_F(PSimRunTest, TwoSimulationsWriteGroupsOfTheirOwn) {
  CineItem *other = Make(CineLookupType("particleSim"));
  ASSERT_NE(other, nullptr);
  // The two simulations emit different numbers, three and two, so that swapped or merged outputs
  // show up in the vertex counts. One evaluation advances both.
  AddFilter({"age"}, 0x40)->records = {1.0f, 1.0f, 1.0f};
  AddFilter({"age"}, 0x40, 1, other)->records = {1.0f, 1.0f};
  Start(4.0);
  for (int step = 0; step < 3; step++) {
    Advance();
    TriGroup *mine = TriGroupExoExtract(CineEvalChannelVal(e, sim, kTGroup));
    TriGroup *theirs = TriGroupExoExtract(CineEvalChannelVal(e, other, kTGroup));
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine, theirs) << "step " << step;
    ASSERT_EQ(TriGroupCount(mine), 1) << "step " << step;
    ASSERT_EQ(TriGroupCount(theirs), 1) << "step " << step;
    EXPECT_EQ(TriSurfNumVrts(TriGroupByIndex(mine, 0)), 3u) << "step " << step;
    EXPECT_EQ(TriSurfNumVrts(TriGroupByIndex(theirs, 0)), 2u) << "step " << step;
  }
}

TEST_F(PSimRunTest, SamplesCutAFrameIntoSubStepsAndDisabledFiltersAddNothing) {
  struct Case {
    int32_t samples, enabled;
    size_t steps;
    double dt;
  } const cases[] = {{4, 1, 8, 1.0 / 96.0}, {0, 1, 2, 1.0 / 24.0}, {1, 0, 2, 1.0 / 24.0}};
  // Two frames are run per case. Four samples at 24 frames a second give 2 x 4 = 8 steps of 1/96
  // s, and a setting of 0 behaves like 1, giving 2 steps of 1/24 s.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.samples);
    TearDown();
    SetUp();
    Filter *f = AddFilter({"age"}, 0x40, c.enabled);
    f->records = {0.0f, 0.0f};
    Set(kSamples, c.samples);
    Start(24.0);
    Advance();
    Advance();
    // Holds for the disabled filter too: it is still begun once and told of both steps, and only
    // its particles are missing from the output.
    EXPECT_EQ(f->begins, 1);
    ASSERT_EQ(f->steps.size(), c.steps);
    for (double dt : f->steps)
      EXPECT_NEAR(dt, c.dt, 1e-12);
    ASSERT_NE(Output(), nullptr);
    EXPECT_EQ(TriSurfNumVrts(Output()), c.enabled ? 2u : 0u);
  }
}

TEST_F(PSimRunTest, DragAtTwoSettingsAndAKillingFilter) {
  struct Case {
    int32_t enable;
    double drag, vel; // one step of dt 0.5 without mass: v - drag v dt
  } const cases[] = {{0, 1.0, 2.0}, {1, 1.0, 1.0}, {1, 0.5, 1.5}};
  // With the velocity 2 and a step of 0.5 s, a drag of 1 leaves 2 - 1 x 2 x 0.5 = 1 and a drag of
  // 0.5 leaves 1.5. The first case keeps the drag value but switches it off, so the velocity stays
  // 2.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.drag);
    TearDown();
    SetUp();
    Filter *f = AddFilter({"vel", "age"}, 0x40);
    f->records = {2.0f, 0.0f, 0.0f, 0.0f, -4.0f, 0.0f, 0.0f, 0.0f};
    // Kills particles of id below 0.5 in the first phase of every step: the second (0.25).
    Filter *killer = AddFilter({"id"}, 0x10 | 2);
    killer->killBelow = 0.5f;
    Set(kDragEnable, c.enable);
    Set(kDrag, c.drag);
    Start(2.0);
    Advance(); // emits
    Advance();
    TriSurf *out = Output();
    ASSERT_NE(out, nullptr);
    // The survivor is the first particle, with id 0.5, which moves along x. Had the wrong one been
    // killed, the y mover would remain and the x velocity below would be 0.
    ASSERT_EQ(TriSurfNumVrts(out), 1u);
    const int32_t vel = Vector(out, "vel");
    ASSERT_GE(vel, 0);
    EXPECT_FLOAT_EQ(TriSurfVectorData(out, (uint32_t)vel)[0], (float)c.vel);
    EXPECT_FLOAT_EQ(TriSurfVectorData(out, 0)[0], 1.0f) << "x += v dt before the drag acts";
  }
}

// The step's stages in full, each step under the keyed settings it reads (the values at the
// step's end, given per step): age kill, gravity along an axis and drag on massed particles,
// explicit Euler with the path walked and the previous position, the orientation turned by the
// angular velocity, and particles born during the first step moved on by their age.  Ids are
// the radical inverses of the emission order.  Per particle: kept, then pos, vel, age, path,
// posPrev and the nine orientation words.
const char *const kKeyedSteps = R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
n, dt, ext, axis = int(d[0]), d[1], d[2], int(d[3])
g, c, top = d[4:5 + n], d[5 + n:6 + 2 * n] * 0.001, d[6 + 2 * n:7 + 3 * n]
a = d[7 + 3 * n:].reshape(-1, 20)
pos, vel, age, m, w = a[:, 0:3].copy(), a[:, 3:6].copy(), a[:, 6].copy(), a[:, 7:8], a[:, 8:11]
M = a[:, 11:20].reshape(-1, 3, 3).copy()
def rot(i, t):
    r = np.eye(3)
    j, k = [(1, 2), (2, 0), (0, 1)][i]
    r[j, j], r[j, k], r[k, j], r[k, k] = np.cos(t), -np.sin(t), np.sin(t), np.cos(t)
    return r
def ri(k):
    r, b = 0.0, 0.5
    while k:
        r += b * (k & 1); k >>= 1; b /= 2
    return r
ids = np.array([ri(k + 1) for k in range(len(a))])
def force(k):
    gk = np.zeros(3); gk[axis] = g[k]
    return gk * m - c[k] * vel
alive = np.ones(len(a), bool)
prev = pos.copy()
f = force(0)  # born in the first step
step = vel * age[:, None]
pos += step
path = np.linalg.norm(step, axis=1)
vel += f * age[:, None] / m
for k in range(1, n + 1):
    alive &= ~(age - ids * ext > top[k])
    f = force(k)
    prev = pos.copy()
    step = vel * dt
    pos += step
    path += np.linalg.norm(step, axis=1)
    vel += f * dt / m
    for i in range(len(M)):
        M[i] = rot(2, w[i, 2] * dt) @ rot(1, w[i, 1] * dt) @ rot(0, w[i, 0] * dt) @ M[i]
    age += dt
out = np.hstack([alive[:, None], pos, vel, age[:, None], path[:, None], prev, M.reshape(-1, 9)])
print(' '.join(repr(float(z)) for z in out.ravel()))
)PY";

TEST_F(PSimRunTest, EveryStepFollowsExplicitEulerUnderItsKeyedSettings) {
  struct Case {
    double rate, mass, ext, g[2], drag[2], top[2];
    int32_t axis, steps;
  } const cases[] = {{20.0, 0.004, 0.5, {-3.0, 2.0}, {4.0, 1.0}, {3.0, 0.8}, 0, 15},
                     {50.0, 0.0008, 0.0, {6.0, -8.0}, {12.0, 6.0}, {0.4, 2.0}, 2, 8}};
  // Each case keys its settings at 0 s and 1 s, and its run ends inside that second: 16 steps at
  // rate 20 reach 0.8 s, and 9 at rate 50 reach 0.18 s. The settings therefore change on every
  // step.
  const int count = 64;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    TearDown();
    SetUp();
    Filter *f = AddFilter({"pos", "vel", "age", "mass", "angVel", "xfrm", "posPrev"}, 0x40);
    const char *names[] = {"pos", "vel", "age", "mass", "angVel", "xfrm"};
    const int dims[] = {3, 3, 1, 1, 3, 9};
    typedef uint32_t (*SizeFn)(XObject);
    const uint32_t stride = XCOM_METHOD(f->vertex, TVERTEX_SLOT_SIZE, SizeFn)(f->vertex);
    std::mt19937 rng(29 + c.axis);
    std::uniform_real_distribution<double> u(-1.0, 1.0), half(0.5, 1.5), born(0.0, 1.0);
    std::vector<double> start; // per particle, the oracle's 20 numbers
    for (int i = 0; i < count; i++) {
      // Zero-filled at the vertex's full size, because "posPrev" is a feature of the record that
      // gets no start value here.
      std::vector<float> r(stride, 0.0f);
      double v[20];
      // The ranges by index: 0 to 5 position and velocity within 2, 6 an age below 1 s, 7 the
      // mass, 8 to 10 an angular velocity within 6, then nine orientation words that need not form
      // a rotation. Each number passes through float so that the oracle starts from exactly what
      // the record stores.
      for (int k = 0; k < 20; k++)
        v[k] = (double)(float)(k < 6 ? 2.0 * u(rng) : k == 6 ? born(rng) : k == 7 ? c.mass * half(rng)
                                                       : k < 11 ? 6.0 * u(rng) : u(rng));
      start.insert(start.end(), v, v + 20);
      // Each feature's offset is looked up, so the test does not depend on the order in which the
      // vertex lays out its features. Only at, the position in v, follows the order of names,
      // which is the order the oracle reads.
      for (int n = 0, at = 0; n < 6; at += dims[n++]) {
        uint32_t offset = 0;
        ASSERT_EQ(XCOM_METHOD(f->vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(f->vertex, PSYS_PRTI, names[n], &offset), 0);
        for (int k = 0; k < dims[n]; k++)
          r[offset + k] = (float)v[at + k];
      }
      f->records.insert(f->records.end(), r.begin(), r.end());
    }
    for (int32_t channel : {kGravEnable, kDragEnable, kAgeKill, kAddPath, kStoreMass})
      Set(channel, 1);
    Set(kGravAxis, c.axis);
    Set(kAgeExtend, c.ext);
    const int32_t keyed[3] = {kGravity, kDrag, kAgeMax};
    const double *values[3] = {c.g, c.drag, c.top};
    ASSERT_EQ(InBlock([&] {
                for (int s = 0; s < 3; s++)
                  for (int k = 0; k < 2; k++)
                    CineActionSetValue(SceneAction(), sim, keyed[s], values[s][k], k, 0);
              }),
              0);
    const std::vector<std::vector<double>> read = AtStepEnds(sim, {kGravity, kDrag, kAgeMax}, c.rate, c.steps);
    Simulate(c.rate, c.steps);
    // The order is fixed by the script: steps, step length, age extension and axis, then steps + 1
    // values for each of gravity, drag and maximum age, then 20 numbers per particle.
    // std::to_string writes six decimals, enough for 1/20 and 1/50; a rate such as 30 would hand
    // over a rounded 0.033333.
    std::string in = std::to_string(c.steps) + " " + std::to_string(1.0 / c.rate) + " " + std::to_string(c.ext) +
                     " " + std::to_string(c.axis) + " ";
    for (const std::vector<double> &values : read) {
      AppendNumbers(&in, values.data(), values.size());
      in += " ";
    }
    AppendNumbers(&in, start.data(), start.size());
    const std::vector<double> o = RunPythonOracle(kKeyedSteps, in);
    ASSERT_EQ(o.size(), (size_t)count * 21);
    TriSurf *out = Output();
    ASSERT_NE(out, nullptr);
    const char *outputs[] = {"vel", "age", "pathLength", "posPrev", "xfrm"};
    std::vector<const float *> data = {TriSurfVectorData(out, 0)};
    for (const char *name : outputs) {
      const int32_t vec = Vector(out, name);
      ASSERT_GE(vec, 0) << name;
      data.push_back(TriSurfVectorData(out, (uint32_t)vec));
    }
    // The particles are known by their masses.
    const int32_t mass = Vector(out, "mass");
    ASSERT_GE(mass, 0);
    // Killed particles leave the output, so vertex numbers no longer match emission order. Masses
    // do not change during the run and are compared as the same floats that were emitted, so they
    // identify the survivors; -1 marks a particle that is gone.
    std::vector<int> seen(count, -1);
    for (uint32_t j = 0; j < TriSurfNumVrts(out); j++)
      for (int i = 0; i < count; i++)
        if (TriSurfVectorData(out, (uint32_t)mass)[j] == (float)start[20 * i + 7])
          seen[i] = (int)j;
    const int allDims[] = {3, 3, 1, 1, 3, 9};
    int kept = 0;
    for (int i = 0; i < count; i++) {
      // The oracle prints 21 numbers per particle: the survival flag, then position, velocity,
      // age, path, previous position and nine orientation words. That is why at starts at 1
      // further down.
      const double *w = &o[21 * i];
      ASSERT_EQ(seen[i] >= 0, w[0] == 1.0) << "particle " << i;
      if (seen[i] < 0)
        continue;
      kept++;
      for (int n = 0, at = 1; n < 6; at += allDims[n++])
        for (int k = 0; k < allDims[n]; k++)
          ASSERT_NEAR(data[n][allDims[n] * seen[i] + k], w[at + k], 2e-4 * (1 + fabs(w[at + k])))
              << "particle " << i << " " << (n ? outputs[n - 1] : "pos") << "[" << k << "]";
    }
    // Keeps the cases meaningful: of 64 particles more than 8 have to survive and more than 8 have
    // to die. A changed setting that kills all or none would otherwise leave part of the
    // comparison idle.
    EXPECT_GT(kept, count / 8);
    EXPECT_LT(kept, count - count / 8);
  }
}

// ---- A force item driving the simulation ----------------------------------------------------

// A spring towards the plane x = 0 and a constant push along z: f = (-2 x, 0, 1), batch forms
// only; made with the torque flag as its data, it also turns with t = (0.5, 0, 1).
KxResult SpringBatch(XObject, const VFarray *p, const VFarray *, const float *, VFarray *f, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    f->x[i] = -2.0f * p->x[i], f->y[i] = 0.0f, f->z[i] = 1.0f;
  return 0;
}
// The instance data is the flag word itself cast to a pointer, not an address, so it must not be
// dereferenced.
uint32_t SpringFlags(XObject self) { return (uint32_t)(uintptr_t)XObjectCastTrans(self); }
// The forms for a single particle refuse, so a simulation that used them would get no force and
// miss the oracle's path. Passing results show that the batch forms were used.
KxResult SpringOne(XObject, const FVector *, FVector *) { return KXe_NOTIMPL; }
KxResult SpringVel(XObject, const FVector *, const FVector *, FVector *) { return KXe_NOTIMPL; }
KxResult SpringMass(XObject, const FVector *, float, FVector *) { return KXe_NOTIMPL; }
KxResult SpringVelMass(XObject, const FVector *, const FVector *, float, FVector *) { return KXe_NOTIMPL; }
KxResult SpringTorque(XObject self, const VFarray *p, const VFarray *, const VFarray *, const float *, VFarray *f,
                      VFarray *t, int32_t n) {
  // Refuses when the object was made without the flag, so the same method table serves both kinds
  // of spring. With the flag it fills the torque and leaves the force to SpringBatch, so both ways
  // give the same push.
  if (!(SpringFlags(self) & FORCE_MAKES_TORQUE))
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++)
    t->x[i] = 0.5f, t->y[i] = 0.0f, t->z[i] = 1.0f;
  return SpringBatch(self, p, nullptr, nullptr, f, n);
}
// Filled by position, so the order has to match the fields of IKxForceMethods; the first three
// stay null.
IKxForceMethods gSpring = {nullptr,    nullptr,   nullptr,    SpringFlags,   SpringOne,
                           SpringVel,  SpringMass, SpringVelMass, SpringBatch, SpringTorque};

// The spring under a keyed strength (per step, at the step's end), with invert, on particles
// born during the first step; each step adds a hundredth of the force to "force" and sets
// "torque" to the torque scaled by "torque" (q), which turns the orientation from the next
// step on.  Per particle: pos, vel, angVel and the nine orientation words.
const char *const kSpringSteps = R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
n, dt, sign, q = int(d[0]), d[1], d[2], d[3]
s = d[4:4 + n + 1] * sign
a = d[5 + n:].reshape(-1, 8)
tau = sign * q * np.array([0.5, 0.0, 1.0])
w = np.zeros((len(a), 3))
M = np.tile(np.eye(3), (len(a), 1, 1))
def rot(i, t):
    r = np.eye(3)
    j, k = [(1, 2), (2, 0), (0, 1)][i]
    r[j, j], r[j, k], r[k, j], r[k, k] = np.cos(t), -np.sin(t), np.sin(t), np.cos(t)
    return r
pos, vel, age, m = a[:, 0:3].copy(), a[:, 3:6].copy(), a[:, 6], a[:, 7:8]
def push(p, k):
    return 0.01 * s[k] * np.stack([-2 * p[:, 0], 0 * p[:, 0], 1 + 0 * p[:, 0]], axis=1)
f = push(pos, 0)
pos += vel * age[:, None]
vel += f * age[:, None] / m
for k in range(1, n + 1):
    f = push(pos, k)
    pos += vel * dt
    vel += f * dt / m
    for i in range(len(M)):
        M[i] = rot(2, w[i, 2] * dt) @ rot(1, w[i, 1] * dt) @ rot(0, w[i, 0] * dt) @ M[i]
    w += tau * dt
print(' '.join(repr(float(z)) for z in np.hstack([pos, vel, w, M.reshape(-1, 9)]).ravel()))
)PY";

TEST_F(PSimRunTest, AForceItemPushesAndTurnsParticlesByItsKeyedStrengthAndTorque) {
  struct Case {
    double rate, strength[2], mass, torque;  // mass 0: particles without mass (0.001); torque 0: none
    int32_t invert, steps;
  } const cases[] = {{20.0, {0.5, 2.0}, 0.05, 0.0, 0, 12},
                     {10.0, {1.5, 0.25}, 0.0, 0.0, 1, 8},
                     {25.0, {1.0, 0.5}, 0.0, 2.0, 0, 10},
                     {25.0, {1.0, 1.5}, 0.2, 0.75, 1, 10}};
  // Started once for all cases, outside the fixture's own set-up and tear-down, and stopped after
  // the loop. The scenes made anew for each case all run under this one start.
  ASSERT_EQ(ForceStartup(), 1);
  Settle();
  ASSERT_EQ(Catch([&] {
              if (!XCOMObjectDefined("test.spring")) {
                XCOMDefineObject("test.spring", nullptr);
                XCOMAddInterface("test.spring", GUIDLookup(IKX_FORCE_IID_TEXT), (XCOMMethod *)&gSpring);
              }
            }),
            0);
  const int count = 50;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    TearDown();
    SetUp();
    Filter *f = c.mass > 0 ? AddFilter({"pos", "vel", "age", "mass"}, 0x40) : AddFilter({"pos", "vel", "age"}, 0x40);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), born(0.0f, 1.0f);
    std::vector<double> start;
    for (int i = 0; i < count; i++) {
      // The birth age is scaled to less than one step, so a particle takes only part of the first
      // step. The mass factor 1.5 + u lies between 0.5 and 2.5, which keeps the mass above zero
      // since the oracle divides by it.
      const float r[8] = {u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), born(rng) / (float)c.rate,
                          (float)c.mass * (1.5f + u(rng))};
      f->records.insert(f->records.end(), r, r + (c.mass > 0 ? 8 : 7));
      // Particles without a mass feature are integrated as if they weighed 0.001, so the oracle is
      // given that number in place of the 0 in the row.
      for (int k = 0; k < 8; k++)
        start.push_back(k < 7 || c.mass > 0 ? (double)r[k] : 0.001);
    }
    CineItem *force = Make(25);
    ASSERT_NE(force, nullptr);
    XObject spring = XObjectAllocate("test.spring", (void *)(uintptr_t)(c.torque > 0 ? FORCE_MAKES_TORQUE : 0u),
                                     GUIDLookup(IKX_FORCE_IID_TEXT));
    ASSERT_EQ(InBlock([&] {
                ExoType *objref = ExoTypeLookup(0, "objref");
                void *v = objref->alloc(objref);
                objref->method(objref, v, EXO_M_SET, spring);
                CineActionSetCustom(SceneAction(), force, CineItemLookupChannel(force, "forceObj"), v);
                CineActionSetConstantInt(SceneAction(), force, CineItemLookupChannel(force, "invert"), c.invert);
                CineActionSetConstant(SceneAction(), force, CineItemLookupChannel(force, "torque"), c.torque);
                for (int k = 0; k < 2; k++)
                  CineActionSetValue(SceneAction(), force, CineItemLookupChannel(force, "strength"), c.strength[k],
                                     k, 0);
                HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "particleSim")), force, sim);
              }),
              0);
    // Given up before the run, which then reaches the spring only through the item's "forceObj"
    // value.
    XObjectRelease(spring);
    const std::vector<double> strength =
        AtStepEnds(force, {CineItemLookupChannel(force, "strength")}, c.rate, c.steps)[0];
    Simulate(c.rate, c.steps);
    // Inverting is one sign for the whole item: the script applies it to the strength and to the
    // torque alike. The torque is scaled by its own channel and not by the keyed strength.
    std::string in = std::to_string(c.steps) + " " + std::to_string(1.0 / c.rate) + (c.invert ? " -1 " : " 1 ") +
                     std::to_string(c.torque) + " ";
    AppendNumbers(&in, strength.data(), strength.size());
    in += " ";
    AppendNumbers(&in, start.data(), start.size());
    const std::vector<double> o = RunPythonOracle(kSpringSteps, in);
    ASSERT_EQ(o.size(), (size_t)count * 18);
    TriSurf *out = Output();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(TriSurfNumVrts(out), (uint32_t)count);
    std::vector<const char *> names = {"vel"};
    // Only a spring with torque adds these outputs, and the comparison loop runs over the vectors
    // collected here, so the oracle's last twelve columns go unread for the others. With a torque
    // of 2 at rate 25, each step adds (0.5, 0, 1) x 2 x 0.04 = (0.04, 0, 0.08) to the angular
    // velocity.
    if (c.torque > 0)
      names.insert(names.end(), {"angVel", "xfrm"});
    else
      EXPECT_LT(Vector(out, "angVel"), 0) << "a force without torque turns nothing";
    std::vector<const float *> data = {TriSurfVectorData(out, 0)};
    for (const char *name : names) {
      ASSERT_GE(Vector(out, name), 0) << name;
      data.push_back(TriSurfVectorData(out, (uint32_t)Vector(out, name)));
    }
    const int dims[] = {3, 3, 3, 9};
    for (int i = 0; i < count; i++)
      for (size_t n = 0, at = 0; n < data.size(); at += dims[n++])
        for (int k = 0; k < dims[n]; k++) {
          const double want = o[18 * i + at + k];
          ASSERT_NEAR(data[n][dims[n] * i + k], want, 1e-4 * (1 + fabs(want))) << "particle " << i << " " << n;
        }
  }
  ForceShutdown();
}

TEST_F(PSimRunTest, OneAndEightThreadsGiveTheSameParticles) {
  std::vector<std::vector<float>> results;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> records;
  for (int i = 0; i < 5000; i++)
    for (int c = 0; c < 7; c++)
      records.push_back(c < 6 ? u(rng) : 0.0f);
  // The 5,000 particles fill ten runs of 512 slots, so eight threads have several pieces to share.
  // Both passes use the same records and settings.
  for (int32_t threads : {1, 8}) {
    TearDown();
    SetUp();
    Filter *f = AddFilter({"pos", "vel", "age"}, 0x40);
    f->records = records;
    Set(kNThread, threads);
    Set(kGravEnable, 1);
    Set(kDragEnable, 1);
    Set(kDrag, 30.0);
    Set(kAddPath, 1);
    Start(24.0);
    for (int s = 0; s < 6; s++)
      Advance();
    TriSurf *out = Output();
    ASSERT_NE(out, nullptr);
    std::vector<float> all;
    // Collects every output vector, not just the positions, so a difference in ids or path lengths
    // would be found too.
    for (uint32_t v = 0; v < TriSurfNumVectors(out); v++) {
      const float *d = TriSurfVectorData(out, v);
      all.insert(all.end(), d, d + TriSurfNumVrts(out) * TriSurfVecDimension(out, v));
    }
    results.push_back(all);
  }
  // The sizes have to agree before the bytes are compared, since memcmp uses the length of the
  // first result for both. The comparison has no tolerance: the order of the particles and the
  // last bit of each number must not depend on the number of threads.
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}


// A chunk operation sees every slot once per step, in chunks of at most 512 slots that never
// cross a 512-slot run of the state buffer, however many threads run them.
TEST_F(PSimRunTest, ChunksCoverEverySlotOnceWithinTheBufferRuns) {
  for (int32_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    TearDown();
    SetUp();
    Filter *emitter = AddFilter({"age"}, 0x40);
    emitter->records.assign(3000, 0.0f);
    Filter *chunked = AddFilter({"age"}, 0x10 | 1);
    Set(kNThread, threads);
    Start(24.0);
    Advance(); // emits 3,000
    Advance(); // one chunked pass over them
    std::vector<std::pair<uint32_t, uint32_t>> c = chunked->chunks;
    // Threads log their chunks in whatever order they finish, so they are sorted by first slot.
    // The loop can then require each one to begin where the last ended, which rules out gaps and
    // overlaps.
    std::sort(c.begin(), c.end());
    uint32_t next = 0;
    for (const auto &chunk : c) {
      EXPECT_EQ(chunk.first, next);
      EXPECT_GE(chunk.second, 1u);
      EXPECT_LE(chunk.second, 512u);
      // A chunk may start inside a run but has to end within it: one from slot 500 with 20 slots
      // would give 500 + 20 = 520 and fail. The last run of the 3,000 slots begins at 2560 and
      // holds 440.
      EXPECT_LE(chunk.first % 512 + chunk.second, 512u) << chunk.first;
      next = chunk.first + chunk.second;
    }
    EXPECT_EQ(next, 3000u);
  }
}


// "cacheMem" bounds the particles written: cacheMem / (4 x output words), then steps stop.
// A point cache that keeps what the simulation hands it: its input (the simulation's "enable"),
// the run's feature count, and per step the time and the particles.
struct PointCache {
  // beginIndex starts at -2, a value that is neither a channel index nor the usual -1, so a begin
  // call that never came can be told apart.
  int32_t index = -1, begins = 0, ends = 0, features = 0, beginIndex = -2;
  std::vector<std::pair<double, size_t>> steps;
};
PointCache *CacheOf(XObject self) { return static_cast<PointCache *>(((XCOMInstance *)self->instance)->data); }
// The query for the cache's inputs brings no simulation item with it, so the test leaves the item
// here before the run starts.
CineItem *gCachedSim = nullptr;
// Registers the simulation's "enable" channel as an input of the cache and hands the resulting
// index back through index. The test later wants CacheBegin to be given an index of at least 0.
KxResult CacheInputs(XObject self, XObject eval, int32_t *index) {
  return XCOM_METHOD(eval, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc)(eval, CineItemAsXObject(gCachedSim), 29,
                                                                          CINE_MODCHAN_INPUT, index);
}
KxResult CacheBegin(XObject self, XObject features, XObject, int32_t index) {
  typedef uint32_t (*CountFn)(XObject);
  PointCache *c = CacheOf(self);
  c->begins++;
  c->features = (int32_t)XCOM_METHOD(features, TVERTEX_SLOT_COUNT, CountFn)(features);
  c->beginIndex = index;
  return 0;
}
void CountParticle(void *n, const ParticleSampleRecord *) { ++*static_cast<size_t *>(n); }
// Counts by walking the particles through the sampling call, so the number can be held against the
// vertices of the same step's output.
KxResult CacheStep(XObject self, XObject particles, double time) {
  size_t n = 0;
  ParticleObjectSample(particles, 0, 1, 1, 1, nullptr, CountParticle, &n);
  CacheOf(self)->steps.push_back({time, n});
  return 0;
}
KxResult CacheEnd(XObject self) {
  CacheOf(self)->ends++;
  return 0;
}
XCOMMethod gCacheMethods[7] = {nullptr, nullptr, nullptr, (XCOMMethod)CacheInputs, (XCOMMethod)CacheBegin,
                               (XCOMMethod)CacheStep, (XCOMMethod)CacheEnd};
PointCache gCache;
const char *const kCacheIID = "10930C44-62D3-42D1-BD6B-8FE015D9C566";
// Each query makes a new object, but all of them point at the one gCache, so the counts add up
// whichever object is called.
XObject CacheQuery(CineItem *, void *, const GUID *iid) { return XObjectAllocate("test.pcache", &gCache, iid); }

// A point cache linked to the simulation takes every step's particles at its time and the
// output is no longer bounded by "cacheMem" (which alone stops the same run after two steps).
TEST_F(PSimRunTest, APointCacheTakesEveryStepInsteadOfTheBudget) {
  // Being global, the record still holds whatever an earlier run left, so it is cleared before
  // anything is counted.
  gCache = PointCache();
  gCachedSim = sim;
  int32_t cacheType = 0;
  ASSERT_EQ(Catch([&] {
              if (!XCOMObjectDefined("test.pcache")) {
                XCOMDefineObject("test.pcache", nullptr);
                XCOMAddInterface("test.pcache", GUIDLookup(kCacheIID), gCacheMethods);
              }
              cacheType = CineLookupType("test.pcacheItem");
              if (cacheType <= 0) {
                if (CinePackageDefineOnce("test.pcacheItem"))
                  CinePackageAddQueryFunc("test.pcacheItem", CacheQuery, nullptr, GUIDLookup(kCacheIID));
                cacheType = CineDefineType(0, 3, "test.pcacheItem");
              }
            }),
            0);
  ASSERT_GT(cacheType, 0);
  CineItem *cacheItem = Make(cacheType);
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "pointCache")), cacheItem, sim); }),
            0);
  Filter *f = AddFilter({"age"}, 0x40);
  f->records = {0.0f, 0.0f, 0.0f};
  // The same limit and the same three particles as in the budget test below, where the run stops
  // after two steps. Here all four have to run, so the cache is the only difference.
  Set(kCacheMem, 120.0);
  Start(24.0);
  std::vector<size_t> live;
  for (int s = 0; s < 4; s++) {
    Advance();
    ASSERT_NE(Output(), nullptr);
    live.push_back(TriSurfNumVrts(Output()));
  }
  EXPECT_EQ(f->steps.size(), 4u);
  EXPECT_EQ(gCache.begins, 1);
  EXPECT_GE(gCache.beginIndex, 0);
  EXPECT_GE(gCache.features, 3) << "the frame's features: id, pos, age";
  ASSERT_EQ(gCache.steps.size(), 4u);
  for (size_t k = 0; k < 4; k++) {
    EXPECT_NEAR(gCache.steps[k].first, (k + 1) / 24.0, 1e-9) << k;
    EXPECT_EQ(gCache.steps[k].second, live[k]) << k;
    EXPECT_GT(live[k], 0u) << k;
  }
  // Ended by hand so that the cache's end call can be counted before the test finishes. TearDown
  // then finds e null and does not end the bake again.
  CineEvalEndBake(e);
  CineEvalDestroy(e);
  e = nullptr;
  EXPECT_EQ(gCache.ends, 1);
}

int32_t CollectReplicaAt(void *data, const Vector *p, const Matrix *, const ReplicaInfo *info, CineItem *) {
  static_cast<std::vector<std::array<float, 4>> *>(data)->push_back(
      {info->id, (float)p->x, (float)p->y, (float)p->z});
  return 0;
}

// A replicator over a simulation's particles: after each step one replica per living particle,
// on it, with its id (the radical inverse of its emission order), as the particles move at
// their velocities (x0 + v n dt) and as a filter starts to kill some of them; at two rates.
// A texture locator driven by the same simulation places its sprites from the particles of
// that step: its record holds them, with no sprites kept from an earlier step.
TEST_F(PSimRunTest, AReplicatorAndSpritesFollowTheSimulatedParticlesFromStepToStep) {
  // The texture unit is started only if nothing else has started it, and txtr remembers this so
  // that the stop at the end matches a start made here.
  const bool txtr = TxtrStartCount() == 0;
  if (txtr) {
    ASSERT_EQ(TxtrStartup(), 1);
  }
  for (double rate : {4.0, 10.0}) {
    SCOPED_TRACE(rate);
    TearDown();
    SetUp();
    Filter *f = AddFilter({"pos", "vel", "age"}, 0x40);
    const float start[5][6] = {{0, 0, 0, 1, 0, 0},      {1, 2, 3, 0, -2, 0.5f}, {-1, 0.5f, 2, 0.25f, 0.25f, -1},
                               {4, -3, 0, -1.5f, 2, 0}, {0, 0, -2, 0, 0, 3}};
    for (const auto &r : start) {
      f->records.insert(f->records.end(), r, r + 6);
      f->records.push_back(0.0f); // age
    }
    Filter *killer = AddFilter({"id"}, 0x10 | 2);
    CineItem *replicator = Make(ReplicatorItemType()), *proto = Make(3);
    CineItem *locator = Make(CineLookupType("txtrLocator"));
    ASSERT_TRUE(replicator && proto && locator);
    ASSERT_EQ(InBlock([&] {
                // One call ties both items to the same simulation: the replicator takes its
                // positions from the particles, and the texture locator its sprites.
                ReplicatorSetParticle(replicator, sim);
                ReplicatorAddSource(replicator, proto);
                ReplicatorSetParticle(locator, sim);
              }),
              0);
    ObjectRef type = MakeType("sample", {{"texture.input", 3}, {"sample.position", 3}, {"surface.normal", 3},
                                         {"texture.locator", 3}});
    GV *sample = GVCreate("sample", type.get(), 0);
    ASSERT_NE(sample, nullptr);
    // Destroys the sample vector at the end of each rate, also when an assertion returns early. It
    // is declared after type and so is destroyed before it.
    std::unique_ptr<GV, void (*)(GV *)> hold(sample, GVDestroy);
    Start(rate);
    for (int32_t step = 0; step <= 6; step++) {
      if (step == 4)
        killer->killBelow = 0.3f; // from now on the second (0.25) and fourth (0.125) go
      Advance();
      std::vector<std::array<float, 4>> got;
      ASSERT_EQ(Catch([&] { ReplicatorEnumerate(replicator, e, 0, CollectReplicaAt, &got, nullptr); }), 0);
      const float ids[5] = {0.5f, 0.25f, 0.75f, 0.125f, 0.625f};
      std::vector<std::array<float, 4>> want;
      for (int i = 0; i < 5; i++) {
        if (step >= 4 && ids[i] < 0.3f)
          continue;
        std::array<float, 4> w = {ids[i], 0, 0, 0};
        for (int k = 0; k < 3; k++)
          w[1 + k] = (float)(start[i][k] + start[i][3 + k] * step / rate);
        want.push_back(w);
      }
      // Neither the replicas nor the sprites promise an order, so all three lists are sorted by
      // id. The five ids differ, which makes the match one to one.
      auto byId = [](const std::array<float, 4> &a, const std::array<float, 4> &b) { return a[0] < b[0]; };
      std::sort(got.begin(), got.end(), byId);
      std::sort(want.begin(), want.end(), byId);
      void *value = nullptr;
      ASSERT_EQ(Catch([&] { value = TLocEvalStackChannel(e, locator); }), 0);
      EvalFilterNode *node = value ? EvalStackFirstFilter((EvalStack *)value) : nullptr;
      ASSERT_NE(node, nullptr) << "step " << step;
      XObject filter = EvalStackFilterGetFilter(node);
      ASSERT_NE(filter, nullptr);
      const TLocFilterData *d = (const TLocFilterData *)((XCOMInstance *)filter->instance)->data;
      // Counted at each particle, the sprites are built (on the first count) and each particle
      // is under its own.
      for (const auto &w : want) {
        // Step 0 only emits, so the expected place after step n is x0 + v n / rate: at rate 4 the
        // first particle stands at x = 0.5 after step 2. The sample is moved to each of these
        // places in turn.
        const double at[3] = {w[1], w[2], w[3]};
        memcpy(SVPositionPacket(sample)->wPos, at, sizeof at);
        EXPECT_GE(TLocStackCountEvaluate((TLocStack *)value, nullptr, sample), 1) << "step " << step;
      }
      // Checked only after the counts above, since the sprites do not exist until the first of
      // them. The list read next would otherwise be empty or unset.
      ASSERT_EQ(d->spritesBuilt.load(), 1) << "step " << step;
      std::vector<std::array<float, 4>> sprites;
      for (int32_t i = 0; i < d->spriteCount; i++) {
        const TLocSprite &sp = ((const TLocSprite *)d->sprites)[i];
        // A sprite's random number is the id of the particle it came from, which lets sprites be
        // matched in the same way as replicas.
        sprites.push_back({sp.random, sp.position[0], sp.position[1], sp.position[2]});
      }
      std::sort(sprites.begin(), sprites.end(), byId);
      for (const auto *seen : {&got, &sprites}) {
        ASSERT_EQ(seen->size(), want.size()) << "step " << step;
        // Ids have to match exactly, while positions may differ by 1e-5, as they are summed step
        // by step in the simulation and computed in one go here.
        for (size_t i = 0; i < want.size(); i++) {
          EXPECT_EQ((*seen)[i][0], want[i][0]) << "step " << step;
          for (int k = 1; k < 4; k++)
            EXPECT_NEAR((*seen)[i][k], want[i][k], 1e-5) << "step " << step << " particle " << want[i][0];
        }
      }
    }
  }
  if (txtr)
    TxtrShutdown();
}

TEST_F(PSimRunTest, TheCacheBudgetStopsStepsOnceReached) {
  Filter *f = AddFilter({"age"}, 0x40);
  f->records = {0.0f, 0.0f, 0.0f};
  // Output words: "id", "pos" (3) and "age": 5, so 120 bytes hold 6 particles: two steps' worth.
  Set(kCacheMem, 120.0);
  Start(24.0);
  // Each of the four calls still has to succeed: reaching the limit is not an error, and the later
  // frames simply pass without a step for the filters.
  for (int s = 0; s < 4; s++)
    Advance();
  EXPECT_EQ(f->steps.size(), 2u) << "the third and fourth steps did nothing";
}

}  // namespace
