// Tracker queries: filters, element tests, the fast walks, and the edits an
// instance holds relative to its source, checked against a Python diff of
// the structural dumps before and after the edits.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <brevik/xcom.h>

#include "faultinject.h"
#include "meshdump.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The instance's tracker has the base's as its parent, so queries on below also see what top
// recorded, while queries on top see its own records only.
TEST(TrackerQuery, FiltersTestsAndFastWalksFollowTheChain) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  MeshInst *inst = MeshInstCreate(base, 0);
  MeshTracker *top = MeshTrackerForMesh(base);
  MeshTracker *below = MeshTrackerForMesh(inst);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(below->parent, top);
  MeshTrackerSetLocked(top, 0);
  MeshTrackerSetLocked(below, 0);
  // A filter of 0 is stored as 127, all kinds.
  MeshTrackerSetFilter(top, 0);
  EXPECT_EQ(top->filter, 127u);
  MeshTrackerSetFilter(below, 0x4);
  EXPECT_EQ(MeshTrackerFilter(below), 0x4u);
  EXPECT_EQ(MeshTrackerFilter(top), 127u);
  MeshTrackerSetActive(top, 0);
  EXPECT_EQ(MeshTrackerFilter(top), 0x4u);  // an inactive tracker gives its children's
  // Top must be active again before the records below, since an inactive tracker passes them to
  // its children and top would then hold nothing of v[0].
  MeshTrackerSetActive(top, 1);
  EXPECT_EQ(MeshTrackerFilter(nullptr), 0u);

  ASSERT_EQ(MeshTrackerAddElement(top, v[0], 0, 4), 0);
  // Kind 8 is recorded although below's filter is 0x4: the filter is an answer to those who ask,
  // not a gate on recording.
  ASSERT_EQ(MeshTrackerAddElement(below, v[0], 0, 8), 0);
  ASSERT_EQ(MeshTrackerAddElement(below, v[1], 0, 2), 0);
  // The kinds are joined up the chain: 8 from below and 4 from top give 12.
  EXPECT_EQ(MeshTrackerTestElement(below, v[0]), 12u);
  EXPECT_EQ(MeshTrackerTestElement(top, v[0]), 4u);
  EXPECT_EQ(MeshTrackerTestElement(below, v[2]), 0u);
  EXPECT_EQ(MeshTrackerTestElement(below, base), 0u);  // neither point nor polygon
  EXPECT_EQ(MeshTrackerTestElement(nullptr, v[0]), 0u);

  std::vector<std::pair<void *, uint32_t>> seen;
  auto visit = [](MeshTracker *, void *e, uint32_t f, void *d) -> int32_t {
    static_cast<std::vector<std::pair<void *, uint32_t>> *>(d)->push_back({e, f});
    return 0;
  };
  // The fast walk calls back once per entry, so v[0] comes twice, below's entry first, where the
  // element test gave one joined 12. v[1] has the removed kind 2 and is missing even under mask
  // 0xFF.
  EXPECT_EQ(MeshTrackerEnumerateVrtsFast(below, visit, &seen, 0xFF), 0);
  // Unmerged and in chain order; the removed entry is left out.
  EXPECT_EQ(seen, (std::vector<std::pair<void *, uint32_t>>{{v[0], 8}, {v[0], 4}}));
  seen.clear();
  // The mask is tested against the single entry, so only top's entry with kind 4 passes.
  EXPECT_EQ(MeshTrackerEnumerateVrtsFast(below, visit, &seen, 0x4), 0);
  EXPECT_EQ(seen.size(), 1u);
  // A nonzero answer ends the walk after the first of two entries. The 7 itself is not passed on;
  // the walk still returns 0.
  auto stop = [](MeshTracker *, void *, uint32_t, void *d) -> int32_t {
    ++*static_cast<int *>(d);
    return 7;
  };
  int calls = 0;
  EXPECT_EQ(MeshTrackerEnumerateVrtsFast(below, stop, &calls, 0xFF), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(MeshTrackerEnumerateVrtsFast(nullptr, visit, &seen, 0x55), 0x55);
  EXPECT_EQ(MeshTrackerEnumeratePolsFast(below, visit, &seen, 0xFF), 0);
  // MeshTrackerForMesh gave the test a reference to each tracker, to be released here.
  MeshTrackerRelease(top);
  MeshTrackerRelease(below);
  MeshDestroy(base);
}

// A tracker object that records what it is told and answers a filter.
struct Sink {
  // Kinds reported for one element, joined with OR, so several reports of it add up in one entry.
  std::map<void *, uint32_t> points, polygons;
  uint32_t filter = 127;
  bool filterFails = false;
};

// Leads from the object to the Sink given to XObjectAllocate.
Sink *Of(XObject self) { return (Sink *)((XCOMInstance *)self->instance)->data; }
KxResult SinkPoint(XObject self, void *e, uint32_t kinds) {
  Of(self)->points[e] |= kinds;
  return 0;
}
KxResult SinkPolygon(XObject self, void *e, uint32_t kinds) {
  Of(self)->polygons[e] |= kinds;
  return 0;
}
// On failure the output is left unset, so the caller has to supply its own filter.
KxResult SinkFilter(XObject self, uint32_t *out) {
  if (Of(self)->filterFails)
    return KXe_FAILED;
  *out = Of(self)->filter;
  return 0;
}

const GUID kSinkIID = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
// Slots 12 and 13 take points and polygons and slot 15 gives the filter, as in the mesh tracker's
// own object. The null entries mean that the collector must get by with these three.
XCOMMethod gSinkMethods[16] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               (XCOMMethod)SinkPoint, (XCOMMethod)SinkPolygon, nullptr,
                               (XCOMMethod)SinkFilter};

XObject SinkObject(Sink *sink) {
  if (!XCOMObjectDefined("test.editsink")) {  // once per life of the object model
    XCOMDefineObject("test.editsink", nullptr);
    XCOMAddInterface("test.editsink", &kSinkIID, gSinkMethods);
  }
  // The sink stays the test's own and must outlive the object, because the methods write through
  // this pointer.
  return XObjectAllocate("test.editsink", sink, &kSinkIID);
}

// The diff of two id dumps: for each category a list of ids.
//   1 added point, 2 removed point, 3 moved point, 4 added polygon,
//   5 removed polygon, 6 retagged polygon, 7 polygon with other points.
const char *kDiff = R"PY(
import sys
text = sys.stdin.read().split("====\n")
def parse(t):
    pts, pols = {}, {}
    for line in t.splitlines():
        f = line.split()
        if not f: continue
        if f[0] == "P": pts[int(f[1], 16)] = tuple(f[2:])
        elif f[0] == "F":
            a, b = line.index("["), line.index("]")
            pols[int(f[1], 16)] = (line[a+1:b].split(), sorted(line[b+1:].split()))
    return pts, pols
(p0, f0), (p1, f1) = parse(text[0]), parse(text[1])
out = []
out += [(1, k) for k in p1.keys() - p0.keys()]
out += [(2, k) for k in p0.keys() - p1.keys()]
out += [(3, k) for k in p0.keys() & p1.keys() if p0[k] != p1[k]]
out += [(4, k) for k in f1.keys() - f0.keys()]
out += [(5, k) for k in f0.keys() - f1.keys()]
out += [(6, k) for k in f0.keys() & f1.keys() if f0[k][1] != f1[k][1]]
out += [(7, k) for k in f0.keys() & f1.keys() if f0[k][0] != f1[k][0]]
for c, k in out: print(c, k)
)PY";

// Edits of all seven categories are made in an instance. The collector reports them to a sink, and
// the result is compared with what Python finds between the dump of the base and that of the
// edited instance.
TEST(TrackerQuery, CollectedEditsAreWhatADiffOfTheDumpsFinds) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v;
  for (int i = 0; i < 16; i++) {
    double p[3] = {double(i % 4), double(i / 4), 0};
    v.push_back(MeshNewVertex(base, p));
  }
  std::vector<Polygon *> f;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) {
      // Corners run around the cell. Cell 4 has points 5, 6, 10 and 9, and cell 8 has 10, 11, 15
      // and 14.
      Vertex *q[4] = {v[y * 4 + x], v[y * 4 + x + 1], v[y * 4 + x + 5], v[y * 4 + x + 4]};
      f.push_back(MeshNewPolygon(base, Face(), 4, q, 0));
    }
  // No polygon uses this point, so deleting it later adds a removed point without touching a
  // polygon.
  Vertex *spare = AddLine(base, 1)[0];
  // The ids in the dump are element addresses, which lets the diff's answer be turned back into
  // pointers.
  std::string before = MeshStructDump(base, true);
  MeshInst *inst = MeshInstCreate(base, 0);
  double to[3] = {9, 9, 9};
  for (int i : {1, 6, 11})
    MeshVertexSet(inst, v[i], to);
  Vertex *nv = MeshNewVertex(inst, to);
  Vertex *tri[3] = {v[3], nv, v[7]};
  MeshNewPolygon(inst, Face(), 3, tri, 0);
  MeshDeleteElement(inst, MESH_KIND_POLYGON, f[4]);
  MeshDeleteElement(inst, MESH_KIND_POINT, spare);
  PTagSet(MeshEditPolygon(inst, f[0]), PTAG_PART, "hand");
  Polygon *rev = MeshEditPolygon(inst, f[8]);
  // Swapping corners 1 and 3 turns cell 8 from 10, 11, 15, 14 into 10, 14, 15, 11. The points are
  // the same, but the diff compares them in order and reports category 7.
  std::swap(rev->vertices[1], rev->vertices[3]);
  std::string after = MeshStructDump(inst, true);

  std::vector<double> diff = RunPythonOracle(kDiff, before + "====\n" + after);
  // The oracle's numbers come in pairs of category and id. They pass through double, which holds
  // whole numbers exactly up to 2^53, enough for the addresses of common 64-bit platforms.
  std::map<int, std::set<void *>> want;
  for (size_t i = 0; i + 1 < diff.size(); i += 2)
    want[int(diff[i])].insert((void *)(uintptr_t)diff[i + 1]);
  // Without this check, a category missing on both sides would compare equal and test nothing.
  ASSERT_EQ(want.size(), 7u);  // every category of edit is there

  Sink sink;
  XObject obj = SinkObject(&sink);
  uint32_t bits = MeshTrackerCollectMeshEdits(inst, obj);
  // Only these four bits are compared; others may be set as well.
  EXPECT_EQ(bits & (0x1 | 0x2 | 0x4 | 0x20), 0x1u | 0x2u | 0x4u | 0x20u);
  std::map<int, std::set<void *>> got;
  for (auto &[e, k] : sink.points) {
    if (k & 1) got[1].insert(e);
    if (k & 2) got[2].insert(e);
    // A new point may carry the moved kind too, but the diff lists it as added only, so kind 1
    // takes precedence.
    if ((k & 4) && !(k & 1)) got[3].insert(e);
  }
  for (auto &[e, k] : sink.polygons) {
    // An edited polygon can be reported as the instance's own copy. Its link leads to the source
    // polygon, whose id both dumps print; without a link the element stands for itself.
    void *origin = ((Polygon *)e)->hdr.link ? ((Polygon *)e)->hdr.link : e;
    if (k & 1) got[4].insert(e);
    if (k & 2) got[5].insert(e);
    if (k & 32) got[6].insert(origin);
    if (k & 16) got[7].insert(origin);
  }
  EXPECT_EQ(got, want);

  // Moves alone answer 0x20; without kind 4 in the filter no point is named.
  MeshInst *mover = MeshInstCreate(base, 0);
  // This instance is made from the unedited base, so the edits in inst do not show in it.
  MeshVertexSet(mover, v[5], to);
  Sink quiet;
  quiet.filter = 0x1;
  XObject q = SinkObject(&quiet);
  // The sink's filter limits which elements are named, not the returned bits: the move still gives
  // 0x20.
  EXPECT_EQ(MeshTrackerCollectMeshEdits(mover, q), 0x20u);
  EXPECT_TRUE(quiet.points.empty());
  // A failing filter query asks for everything.
  Sink all;
  all.filterFails = true;
  XObject a = SinkObject(&all);
  EXPECT_EQ(MeshTrackerCollectMeshEdits(mover, a), 0x20u);
  EXPECT_EQ(all.points, (std::map<void *, uint32_t>{{v[5], 4}}));
  // A new weight map holding a value: the map list changed, and another map's values.
  VMap *w = VMapFindPublic(mover, VMAP_WGHT, "w", 1);
  float one = 1;
  VMapSet(w, v[2], &one);
  Sink maps;
  XObject m = SinkObject(&maps);
  // Bit 0x20 is still the earlier move of v[5]; the new map and its value add 0x8 and 0x800.
  EXPECT_EQ(MeshTrackerCollectMeshEdits(mover, m), 0x20u | 0x8u | 0x800u);
  EXPECT_EQ(maps.points[v[2]], 8u);
  // The base has no source to differ from, so it answers 0, as does a null mesh.
  EXPECT_EQ(MeshTrackerCollectMeshEdits(base, m), 0u);
  EXPECT_EQ(MeshTrackerCollectMeshEdits(nullptr, m), 0u);
  // The objects go before the sinks they point to leave scope.
  for (XObject o : {obj, q, a, m})
    XObjectRelease(o);
  MeshDestroy(base);
}

}  // namespace
