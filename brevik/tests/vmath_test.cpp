// Math start-up (counting, failures, aliases), the polygon-loop edge-tree
// callbacks, sky-dataset cooking and the solar and black-body spectra.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/scratch.h>
#include <brevik/vmath.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

// ---- Start-up ----------------------------------------------------------------

void AcquireOp(void *) {
  TempRelease(TempAcquireFast(8));
}

// Whether the scratch pool exists (using it unstarted prints a failed-check
// line and raises).
bool Started() {
  DbCapture quiet(1);
  return RunInCkptFrame(AcquireOp, nullptr) == 0;
}

TEST(VMathStartup, OnlyTheFirstStartAndTheLastStopWork) {
  EnsureCkptBlock();
  ASSERT_FALSE(Started());
  ASSERT_EQ(VMathStartup(), 1);
  void *b = TempAcquireFast(50);
  TempRelease(b);
  ASSERT_EQ(VMathStartup(), 1);  // counts only
  TempPoolStats s;
  TempPoolGetStats(b, &s);
  EXPECT_EQ(s.capacity, 50u);  // the same pool
  {
    DbCapture capture(3);
    VMathShutdown();
    EXPECT_FALSE(capture.contains("temp buffers"));
  }
  EXPECT_TRUE(Started());
  {
    DbCapture capture(3);
    VMathShutdown();
    EXPECT_TRUE(capture.contains("1 temp buffers; 50 total bytes; 50 max bytes"));
  }
  EXPECT_FALSE(Started());
  VMathShutdown();  // one too many: nothing happens
  EXPECT_FALSE(Started());
}

TEST(VMathStartup, RegistersTheCloudAliases) {
  EnsureCkptBlock();
  ASSERT_EQ(VMathStartup(), 1);
  const GUID *cloud = GUIDLookup("cloudelement");
  const GUID *sample = GUIDLookup("samplecloud");
  ASSERT_NE(cloud, nullptr);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(cloud, GUIDLookup("D738AB9F-1D5F-4EF5-AEB0-689279604B24"));
  EXPECT_EQ(sample, GUIDLookup("813C9868-88AF-4169-8149-38BEAEAE5923"));
  VMathShutdown();
}

void StartStopOp(void *) {
  if (VMathStartup())
    VMathShutdown();
}

TEST(VMathStartup, AFailedFirstStartUndoesItselfAndCanBeRetried) {
  EnsureCkptBlock();
  // Every allocation of the first start in turn fails: each run must come
  // back as out of memory with the unit not started (the count lowered
  // again), until a run succeeds.  LeakSanitizer checks what is left.
  int64_t budget = 0;
  for (; budget < 2000; budget++) {
    FaultRun run = RunWithAllocationBudget(StartStopOp, nullptr, budget);
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0);
      break;
    }
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY) << budget;
    ASSERT_FALSE(Started()) << budget;
  }
  EXPECT_GT(budget, 3);
  EXPECT_LT(budget, 2000);
  ASSERT_EQ(VMathStartup(), 1);
  EXPECT_TRUE(Started());
  VMathShutdown();
  EXPECT_FALSE(Started());
}

// ---- Polygon-loop edge trees ----------------------------------------------

struct Node {
  ENode link;
  Vector p;
};

struct Loop {
  EList list;
  std::vector<Node> nodes;
  std::vector<GeoLoopEdgeElement> edges;
};

// A closed loop over the points; edge i runs from node i to node i + 1
// (the last back to the first).
void MakeLoop(Loop *loop, const std::vector<Vector> &points) {
  NewList(&loop->list);
  loop->nodes.resize(points.size());
  for (size_t i = 0; i < points.size(); i++) {
    loop->nodes[i] = Node{{nullptr, nullptr}, points[i]};
    AddTail(&loop->list, &loop->nodes[i].link);
  }
  loop->edges.resize(points.size());
  for (size_t i = 0; i < points.size(); i++) {
    GeoLoopEdgeElement &e = loop->edges[i];
    memset(&e, 0, sizeof e);
    e.node = reinterpret_cast<GeoLoopNode *>(&loop->nodes[i]);
    e.start = points[i];
    e.end = points[(i + 1) % points.size()];
  }
}

GeoLoopCrossingQuery QueryFor(Loop *loop, size_t edge, Ord *hits, int stop) {
  GeoLoopCrossingQuery q;
  memset(&q, 0, sizeof q);
  q.node = loop->edges[edge].node;
  q.start = loop->edges[edge].start;
  q.end = loop->edges[edge].end;
  q.hits = hits;
  q.stopAtFirst = stop;
  return q;
}

TEST(GeoLoopEdgeCrossing, FindsCrossingsAndSkipsNeighbouringEdgesAcrossTheWrap) {
  EnsureCkptBlock();
  // Edge i runs from node i to node i + 1, edge 5 back to node 0.  Edge 3
  // crosses edge 0; edge 4's line meets edge 0's line outside edge 0.
  Loop loop;
  MakeLoop(&loop, {{0, 0, 0}, {4, 4, 0}, {5, 4, 0}, {5, 0, 0}, {0, 4, 0}, {-1, 2, 0}});
  Ord hits;
  OrdInit(&hits);
  GeoLoopCrossingQuery q = QueryFor(&loop, 0, &hits, 0);
  int stops = 0;
  for (size_t i = 0; i < loop.edges.size(); i++)
    stops += GeoLoopEdgeCrossing(&q, &loop.edges[i]);
  EXPECT_EQ(stops, 0);
  ASSERT_EQ(hits.count, 1u);
  EXPECT_EQ(hits.elements[0], loop.edges[3].node);

  // The closing edge 5 ends at node 0 (the wrap): edge 0 starts there and
  // edge 4 ends where edge 5 starts.  Both lines meet edge 5, yet both are
  // neighbours and skipped.
  OrdFree(&hits);
  GeoLoopCrossingQuery last = QueryFor(&loop, 5, &hits, 1);
  EXPECT_EQ(GeoLoopEdgeCrossing(&last, &loop.edges[0]), 0);
  EXPECT_EQ(GeoLoopEdgeCrossing(&last, &loop.edges[4]), 0);
  // Edge 0's start node has the last node as its predecessor (the wrap the
  // other way): skipped for a query on edge 4, which ends at that node.
  GeoLoopCrossingQuery fourth = QueryFor(&loop, 4, &hits, 1);
  EXPECT_EQ(GeoLoopEdgeCrossing(&fourth, &loop.edges[0]), 0);
  EXPECT_EQ(hits.count, 0u);

  // With stop-at-first the crossing ends the search.
  GeoLoopCrossingQuery stop = QueryFor(&loop, 3, &hits, 1);
  EXPECT_EQ(GeoLoopEdgeCrossing(&stop, &loop.edges[0]), 1);
  ASSERT_EQ(hits.count, 1u);
  EXPECT_EQ(hits.elements[0], loop.edges[0].node);
  OrdFree(&hits);
}

TEST(GeoLoopEdgeCrossing, ParallelAndOutOfRangeEdgesDoNotCross) {
  EnsureCkptBlock();
  Loop a, b;
  MakeLoop(&a, {{0, 0, 0}, {4, 0, 0}, {4, 1, 0}});
  // b's edge 0 runs parallel to a's edge 0; b's edge 1 meets the line of
  // a's edge 0 beyond its end (x = 6).
  MakeLoop(&b, {{0, 2, 0}, {6, 2, 0}, {6, -1, 0}});
  Ord hits;
  OrdInit(&hits);
  GeoLoopCrossingQuery q = QueryFor(&a, 0, &hits, 0);
  EXPECT_EQ(GeoLoopEdgeCrossing(&q, &b.edges[0]), 0);
  EXPECT_EQ(GeoLoopEdgeCrossing(&q, &b.edges[1]), 0);
  EXPECT_EQ(hits.count, 0u);
  // The line of a's edge 0 (y = 0, from x 0 to 4) meets the line of b's
  // edge 2 ((6,-1) to (0,2)) at x = 4: an end counts.
  EXPECT_EQ(GeoLoopEdgeCrossing(&q, &b.edges[2]), 0);
  EXPECT_EQ(hits.count, 1u);
  OrdFree(&hits);
}

TEST(BoxTreeAxisOverlap, TestsTheTwoPlaneAxesOnlyWithTouchingCounted) {
  GeoLoopCrossingQuery q;
  memset(&q, 0, sizeof q);
  q.box.minimum[0] = 0;
  q.box.minimum[1] = 0;
  q.box.minimum[2] = 0;
  q.box.maximum[0] = 1;
  q.box.maximum[1] = 1;
  q.box.maximum[2] = 1;
  AxisTest yz;
  memset(&yz, 0, sizeof yz);
  yz.axis = 0;
  yz.uAxis = 1;
  yz.vAxis = 2;
  struct Case {
    float box[6];
    const AxisTest *at;
    int32_t expected;
  } cases[] = {
      {{1, 1, 5, 2, 2, 6}, nullptr, 1},      // touches at a corner in x, y; z ignored
      {{0.5f, 1.01f, 0, 0.7f, 2, 0}, nullptr, 0},  // clear of the box in y
      {{2, 2, 5, 1, 1, 6}, nullptr, 1},      // corners given the other way round
      {{5, 0.2f, 0.2f, 6, 0.3f, 0.3f}, &yz, 1},  // x is not a plane axis here
      {{0, 0.2f, 1.5f, 0, 0.3f, 2}, &yz, 0}, // clear in z
  };
  for (const Case &c : cases) {
    q.axisTest = c.at;
    EXPECT_EQ(BoxTreeAxisOverlap(&q, c.box), c.expected)
        << c.box[0] << " " << c.box[1] << " " << c.box[2];
  }
}

TEST(GeoLoopBoxElement, BoundsAreTheBoxAsFloatsAndFreeTakesTheElement) {
  EnsureCkptBlock();
  GeoLoopEdgeElement *e = static_cast<GeoLoopEdgeElement *>(StdAlloc(sizeof *e));
  double lo[3] = {-1.5, 0.1, 2}, hi[3] = {3, 4.25, 1e10};
  memcpy(e->box.minimum, lo, sizeof lo);
  memcpy(e->box.maximum, hi, sizeof hi);
  float box[6];
  EXPECT_EQ(GeoLoopBoxElementBounds(nullptr, e, box), box);
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(box[a], (float)lo[a]);
    EXPECT_EQ(box[a + 3], (float)hi[a]);
  }
  GeoLoopBoxElementFree(nullptr, e);  // LeakSanitizer checks the release
  GeoLoopBoxElementFree(nullptr, nullptr);
}

// ---- Sky datasets -------------------------------------------------------------

// A dataset whose every value tells where it sits: albedo a, turbidity
// block u (1..10), control set k, coefficient i -> 10000 a + 100 u + 10 k + i.
std::vector<double> LabelledConfig() {
  std::vector<double> d(1080);
  for (int a = 0; a < 2; a++)
    for (int u = 1; u <= 10; u++)
      for (int k = 0; k < 6; k++)
        for (int i = 0; i < 9; i++)
          d[540 * a + 54 * (u - 1) + 9 * k + i] = 10000.0 * a + 100.0 * u + 10.0 * k + i;
  return d;
}

TEST(HWSky, CookingPicksBlendsAndWeighsTheDatasetsSets) {
  std::vector<double> d = LabelledConfig();
  double c[9];
  // Elevation 0 weighs only set 0, elevation 1.5707965 only set 5.
  HWSkyCookConfiguration(d.data(), c, 3.0, 0.0, 0.0);
  for (int i = 0; i < 9; i++)
    EXPECT_DOUBLE_EQ(c[i], 300.0 + i);
  HWSkyCookConfiguration(d.data(), c, 3.0, 1.0, 1.5707965);
  EXPECT_DOUBLE_EQ(c[4], 10000.0 + 300 + 50 + 4);
  // Turbidity 1.5 blends blocks 1 and 2 half and half; albedo 0.25 a
  // quarter of albedo 1.
  HWSkyCookConfiguration(d.data(), c, 1.5, 0.25, 0.0);
  EXPECT_NEAR(c[2], 0.75 * 152 + 0.25 * 10152, 1e-9);
  // Turbidity 10 uses block 10 alone (there is no block 11).
  std::vector<double> r(120, NAN);
  for (int a = 0; a < 2; a++)
    for (int k = 0; k < 6; k++)
      r[60 * a + 54 + k] = a ? 2.0 : 1.0;
  EXPECT_DOUBLE_EQ(HWSkyCookRadiance(r.data(), 10.0, 0.5, 0.7), 1.5);
  // Middle elevation against the Bernstein weights of cbrt(e / 1.5707965).
  std::vector<double> lin(120);
  for (int i = 0; i < 120; i++)
    lin[i] = i % 6;  // set k holds k: the weights' mean is 5 x
  double x = cbrt(0.4 / 1.5707965);
  EXPECT_NEAR(HWSkyCookRadiance(lin.data(), 4.0, 0.0, 0.4), 5 * x, 1e-12);
}

TEST(HWSky, TurbidityOutsideTheDatasetsIsHeldToIt) {
  std::vector<double> d = LabelledConfig();
  double low[9], one[9], high[9], top[9];
  HWSkyCookConfiguration(d.data(), low, 0.2, 0.0, 0.0);
  HWSkyCookConfiguration(d.data(), one, 1.0, 0.0, 0.0);
  HWSkyCookConfiguration(d.data(), high, 50.0, 0.0, 0.0);
  HWSkyCookConfiguration(d.data(), top, 10.999, 0.0, 0.0);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(low[i], one[i]);
    EXPECT_EQ(high[i], top[i]);
  }
}

// ---- Spectra ------------------------------------------------------------------

TEST(Spectra, SolarValueInterpolatesTheTableAndClampsOnlyTheTableLookup) {
  FVector sun = {2.0f, 3.0f, 1.0f};
  EXPECT_DOUBLE_EQ(SolarSpectralValue(&sun, 300.0), 1.289f * SunTransmittance(300, 2, 3, 1));
  EXPECT_DOUBLE_EQ(SolarSpectralValue(&sun, 800.0), 1.188f * SunTransmittance(800, 2, 3, 1));
  EXPECT_NEAR(SolarSpectralValue(&sun, 385.0),
              0.5 * (1.289f + 1.223f) * SunTransmittance(385, 2, 3, 1), 1e-12);
  FVector vacuum = {0.0f, 3.0f, 1.0f};  // no air mass: the table itself
  EXPECT_NEAR(SolarSpectralValue(&vacuum, 550.0), 1.86399996, 1e-7);
}

TEST(Spectra, TransmittanceAndPlanckAgainstIndependentFormulas) {
  // The attenuation written out from its published form and tables, and
  // Planck's law with the CODATA constants.
  static const char *script = R"PY(
import sys, numpy as np
ko = dict(zip(range(450, 780, 10), [0.003,0.006,0.009,0.014,0.021,0.03,0.04,0.048,0.063,0.075,
      0.085,0.103,0.12,0.12,0.115,0.125,0.12,0.105,0.09,0.079,0.067,0.057,0.048,0.036,0.028,
      0.023,0.018,0.014,0.011,0.01,0.009,0.007,0.004]))
kwa = dict(zip(range(690, 810, 10), [0.016,0.024,0.0125,1.0,0.87,0.061,0.001,0.00001,0.00001,
      0.0006,0.0175,0.036]))
kg = dict(zip(range(690, 810, 10), [0.15,0,0,0,0,0,0,3.0,0.21,0,0,0]))
def k(t, l):
    xs = sorted(t); return float(np.interp(l, xs, [t[x] for x in xs], left=0.0, right=0.0))
def tau(l, m, T, oz):
    u = l / 1000.0; b = 0.04608 * T + 0.04586
    t1 = np.exp(-m * (b * u ** -1.3 + 0.35 * oz * k(ko, l) + 1 / (u ** 4 * (115.6406 - 1.335 / u ** 2))))
    w = k(kwa, l) * 1.4 * m
    t2 = np.exp(-0.2385 * w / (1 + 20.07 * w) ** 0.45)
    g = k(kg, l)
    t3 = np.exp(-1.41 * g * m / (1 + 118.3 * g * m) ** 0.45)
    return t1 * t2 * t3
h, c, kb = 6.62607015e-34, 299792458.0, 1.380649e-23
v = [float(x) for x in sys.stdin.read().split()]
for i in range(0, len(v), 5):
    l, m, T, oz, temp = v[i:i + 5]
    lm = l * 1e-9
    print(tau(l, m, T, oz), 4 * np.pi * 2 * h * c * c / lm ** 5 / np.expm1(h * c / (lm * kb * temp)))
)PY";
  struct Case {
    double wavelength, airMass, turbidity, ozone, temperature;
  } cases[] = {{380, 1, 2, 1, 5800},   {455, 2.5, 3, 1, 3000}, {550, 1, 2, 1, 6500},
               {694, 5, 4, 0.5, 2000}, {725, 1.2, 2, 2, 1000}, {760, 38, 10, 1, 10000},
               {770, 3, 1, 1, 1500},   {795, 1, 5, 1, 4000},  {300, 1, 2, 1, 800}};
  std::string input;
  for (const Case &c : cases)
    AppendNumbers(&input, &c.wavelength, 5);
  std::vector<double> expected = RunPythonOracle(script, input);
  ASSERT_EQ(expected.size(), 2 * (sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case &c = cases[i];
    double t = SunTransmittance(c.wavelength, c.airMass, c.turbidity, c.ozone);
    EXPECT_NEAR(t, expected[2 * i], 1e-12 + 1e-12 * expected[2 * i]) << c.wavelength;
    EXPECT_GE(t, 0.0);
    EXPECT_LE(t, 1.0);
    double p = PlanckRadiance(&c.temperature, c.wavelength);
    // The constants differ from CODATA in their fourth digit.
    EXPECT_NEAR(p / expected[2 * i + 1], 1.0, 2e-3) << c.temperature;
  }
  EXPECT_EQ(SunTransmittance(550, 0, 2, 1), 1.0);
}

}  // namespace
