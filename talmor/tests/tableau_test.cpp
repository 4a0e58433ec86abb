// The Tableau: elements of several kinds, instances, removal, queued
// updates and destruction as seen by a listener on its port; element and
// instance boxes against numpy; scans with proxy expansion; many Tableaus
// with maps built and torn down.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/port.h>

#include "faultinject.h"
#include "pyoracle.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

using Strings = std::vector<std::string>;

// Owns one Tableau and the object references made for it. The destructor destroys the Tableau
// before it releases the objects, so whatever an element points at outlives the element. A test
// that destroys the Tableau itself must set t to nullptr, or it would be destroyed a second time
// here.
struct Scene {
  Tableau *t = nullptr;
  std::vector<XObject> objects;
  ~Scene() {
    if (t) {
      EXPECT_EQ(Catch([&] { TableauDestroy(t); }), 0);
    }
    for (XObject o : objects)
      XObjectRelease(o);
  }
  // Takes over the caller's reference and returns the same pointer, so a Make call can be nested
  // inside an add call; the caller must not release the object again.
  XObject Keep(XObject o) {
    objects.push_back(o);
    return o;
  }
};

const double kOrigin[3] = {0, 0, 0};

// Each script runs against a fresh Tableau with a recorder attached and
// gives the events it must have caused, in order.
struct Script {
  const char *name;
  // Runs inside Catch with events still off. It may leave s.t null, and the caller then skips the
  // closing destroy.
  void (*run)(Scene &s, TableauRecorder &r, MockElt &m);
  // One string per event: the event number, then its arguments, with a pointer shown by the name
  // given to the recorder.
  Strings expected;
};

// One object that answers two kinds gets one element of each kind, and each is announced by its
// own event: the surface with code 0, the light with code 5.
void SurfaceAndLight(Scene &s, TableauRecorder &r, MockElt &m) {
  TableauEnableEvents(s.t, 1);
  XObject o = s.Keep(MakeElementObject(1u << TABLEAU_SURFACE | 1u << TABLEAU_LIGHT, &m));
  TableauElt *e = TableauAddElement(s.t, o, NULL);
  ASSERT_EQ(TableauEltCount(s.t, TABLEAU_SURFACE), 1);
  ASSERT_EQ(TableauEltCount(s.t, TABLEAU_LIGHT), 1);
  // The elements are named after their events were sent; this works because the names are put in
  // when the texts are read.
  r.Name(TableauEltByIndex(s.t, TABLEAU_SURFACE, 0), "surf");
  r.Name(TableauEltByIndex(s.t, TABLEAU_LIGHT, 0), "light");
  // The add returns the last element it made, here the light.
  EXPECT_EQ(e, TableauEltByIndex(s.t, TABLEAU_LIGHT, 0));
}

// Two instances of one object go to the same element and are numbered in the order of adding, 0
// then 1; each sends event 6 with code 0.
void TwoInstances(Scene &s, TableauRecorder &r, MockElt &m) {
  TableauEnableEvents(s.t, 1);
  XObject o = s.Keep(MakeElementObject(1u << TABLEAU_SURFACE, &m));
  TableauElt *e = TableauAddElement(s.t, o, NULL);
  r.Name(e, "surf");
  for (int i = 0; i < 2; i++) {
    TableauInst *inst = TableauAddInstance(s.t, s.Keep(MakeInstance(kOrigin, Identity())), o, NULL);
    ASSERT_TRUE(inst);
    EXPECT_EQ(TableauInstIndex(inst), i);
    r.Name(inst, "inst" + std::to_string(i));
  }
}

// Removing an element takes its instance along, and the instance's event 6 comes before the
// element's event 5, both with code 1.
void Remove(Scene &s, TableauRecorder &r, MockElt &m) {
  XObject o = s.Keep(MakeElementObject(1u << TABLEAU_VOLUME, &m));
  TableauElt *e = TableauAddElement(s.t, o, NULL);  // events off: nothing sent
  TableauInst *inst = TableauAddInstance(s.t, s.Keep(MakeInstance(kOrigin, Identity())), o, NULL);
  // Both are named while they are alive, as the pointers are only good for comparing once the
  // element is gone.
  r.Name(e, "vol");
  r.Name(inst, "inst");
  TableauEnableEvents(s.t, 1);
  TableauRemoveElement(s.t, e);
  EXPECT_EQ(TableauEltCount(s.t, TABLEAU_VOLUME), 0);
}

int gVisits, gReleases;
// The data pointer carries a plain number, so the sum tells which entries were visited: 1 and 10
// give 11, and a wrong visit of the last entry would add 100.
void Visit(Tableau *, void *data) { gVisits += (int)(intptr_t)data; }
void Release(void *) { gReleases++; }

// Follows the queue through both settings. With events on, each queued entry sends event 1 with
// its last argument (-3, 4, 0); the 7 queued with events off is never sent. Event 2 comes from
// TableauUpdateAll alone, since TableauUpdate adds nothing to the list.
void UpdateOffOn(Scene &s, TableauRecorder &, MockElt &) {
  gVisits = gReleases = 0;
  TableauUpdateElements(s.t, Visit, Release, (void *)1, 7);  // events off: released at once
  EXPECT_EQ(gReleases, 1);
  TableauUpdate(s.t);
  EXPECT_EQ(gVisits, 0);
  TableauEnableEvents(s.t, 1);
  TableauUpdateElements(s.t, Visit, Release, (void *)1, -3);
  TableauUpdateElements(s.t, Visit, Release, (void *)10, 4);
  // Still 1: with events on, the two new entries wait in the queue and keep their data until the
  // update.
  EXPECT_EQ(gReleases, 1);
  TableauUpdate(s.t);
  EXPECT_EQ(gVisits, 11);
  // One release from the entry refused at the start and one for each of the two visited.
  EXPECT_EQ(gReleases, 3);
  TableauUpdateElements(s.t, Visit, Release, (void *)100, 0);
  TableauUpdateAll(s.t);  // released unvisited
  EXPECT_EQ(gVisits, 11);
  EXPECT_EQ(gReleases, 4);
}

// A visit that queues itself again runs four times (four times the one
// entry the pass started with); then the rest is dropped and event 2 sent.
void Requeue(Tableau *t, void *) {
  gVisits++;
  TableauUpdateElements(t, Requeue, Release, NULL, 0);
}

// Five entries are queued in all, the first and one from each of four visits. The fifth is
// released without a visit, which gives 4 visits, 5 releases, five events 1 and a closing event 2.
void SelfQueueing(Scene &s, TableauRecorder &, MockElt &) {
  gVisits = gReleases = 0;
  TableauEnableEvents(s.t, 1);
  TableauUpdateElements(s.t, Requeue, Release, NULL, 0);
  TableauUpdate(s.t);
  EXPECT_EQ(gVisits, 4);
  EXPECT_EQ(gReleases, 5);
  // The updating mark must be cleared even when the pass ends by dropping entries.
  EXPECT_EQ(TableauIsUpdating(s.t), 0);
}

// The element's add is silent because events are off, but destruction still sends one event 3 per
// kind, 0 to 4, and then event 4 with the Tableau.
void Destroy(Scene &s, TableauRecorder &r, MockElt &m) {
  TableauAddElement(s.t, s.Keep(MakeElementObject(1u << TABLEAU_FILTER, &m)), NULL);
  r.Name(s.t, "tableau");
  TableauDestroy(s.t);  // events off, still sent
  // Keeps both the test loop and the Scene from destroying it again.
  s.t = nullptr;
}

TEST(TableauEvents, ScriptsSendTheirEventsInOrder) {
  const Script scripts[] = {
      {"surface and light", SurfaceAndLight, {"5 surf 0", "5 light 5"}},
      {"two instances", TwoInstances, {"5 surf 0", "6 inst0 0", "6 inst1 0"}},
      {"remove", Remove, {"6 inst 1", "5 vol 1"}},
      {"update, events off then on", UpdateOffOn, {"1 -3", "1 4", "1 0", "2 0"}},
      {"self-queueing update", SelfQueueing, {"1 0", "1 0", "1 0", "1 0", "1 0", "2 0"}},
      {"destroy", Destroy, {"3 0", "3 1", "3 2", "3 3", "3 4", "4 tableau"}},
  };
  for (const Script &script : scripts) {
    SCOPED_TRACE(script.name);
    Scene s;
    MockElt m;
    ASSERT_EQ(Catch([&] { s.t = TableauCreate(2.5f, 0.5f); }), 0);
    // Attached before the script runs, so nothing the script causes is missed.
    TableauRecorder r(s.t);
    // Catch gives 0 when no error was raised; an error in a script therefore fails here instead of
    // ending the loop.
    EXPECT_EQ(Catch([&] { script.run(s, r, m); }), 0);
    EXPECT_EQ(r.Texts(), script.expected);
    // The script has destroyed the Tableau itself, and its expected list already held the closing
    // events.
    if (!s.t)
      continue;
    // Destroying any Tableau closes with the five kind events and event 4.
    r.events.clear();
    r.Name(s.t, "tableau");
    EXPECT_EQ(Catch([&] { TableauDestroy(s.t); }), 0);
    s.t = nullptr;
    EXPECT_EQ(r.Texts(), (Strings{"3 0", "3 1", "3 2", "3 3", "3 4", "4 tableau"}));
  }
}

// The code passed to EltEvent selects a kind, and the object's element of that kind gets the
// event: 7 reaches the light. A kind the object has no element for is no error, while a code
// outside the known ones returns KXe_NOTFOUND.
TEST(TableauEvents, SinkEventMethodPicksTheKindByCodeAndReportsBadCodes) {
  Scene s;
  MockElt m;
  ASSERT_EQ(Catch([&] { s.t = TableauCreate(0, 0); }), 0);
  XObject o = s.Keep(MakeElementObject(1u << TABLEAU_LIGHT, &m));
  XObject sink = nullptr;
  ASSERT_EQ(Catch([&] {
              TableauAddElement(s.t, o, NULL);
              sink = TableauToExport(s.t);
            }),
            0);
  // Switched on after the add, so that only the EltEvent calls can reach the recorder.
  TableauEnableEvents(s.t, 1);
  TableauRecorder r(s.t);
  r.Name(TableauEltByIndex(s.t, TABLEAU_LIGHT, 0), "light");
  EXPECT_EQ(TBX_CALL(TBXSINK, TbxSink, sink, EltEvent)(sink, o, 7), 0);
  EXPECT_EQ(TBX_CALL(TBXSINK, TbxSink, sink, EltEvent)(sink, o, 2), 0);  // no surface: nothing
  EXPECT_EQ(TBX_CALL(TBXSINK, TbxSink, sink, EltEvent)(sink, o, 15), KXe_NOTFOUND);
  EXPECT_EQ(r.Texts(), Strings{"5 light 7"});
  XObjectRelease(sink);
}

TEST(TableauElements, FailedAddsLeaveTheTableauAsItWas) {
  Scene s;
  MockElt m;
  ASSERT_EQ(Catch([&] { s.t = TableauCreate(0, 0); }), 0);
  XObject shader = s.Keep(MakeShader());
  XObject plain = s.Keep(MakeInstance(kOrigin, Identity()));  // answers no kind
  XObject both = s.Keep(MakeElementObject(1u << TABLEAU_SURFACE | 1u << TABLEAU_PROXY, &m));
  TableauElt *first = nullptr;
  // The object makes a surface and a proxy element; first is the proxy, the later of the two.
  ASSERT_EQ(Catch([&] { first = TableauAddElement(s.t, both, shader); }), 0);
  // Three ways to fail, each with its own code: an object of no kind, a shader argument that is no
  // shader, and neither object nor shader given.
  EXPECT_EQ(Catch([&] { TableauAddElement(s.t, plain, NULL); }), KXe_NOTFOUND);
  EXPECT_EQ(Catch([&] { TableauAddElement(s.t, both, plain); }), KXe_NOINTERFACE);
  EXPECT_EQ(Catch([&] { TableauAddElement(s.t, NULL, NULL); }), KXe_BADARG);
  // The comparison yields 1 for the two kinds of the successful add and 0 for the rest, so an
  // element left by a failed add would show.
  for (int k = 0; k < TABLEAU_KINDS; k++)
    EXPECT_EQ(TableauEltCount(s.t, k), k == TABLEAU_SURFACE || k == TABLEAU_PROXY) << k;
  // The instance goes to the last element made; the failed adds left it alone.
  TableauInst *inst = nullptr;
  ASSERT_EQ(Catch([&] { inst = TableauAddInstance(s.t, s.Keep(MakeInstance(kOrigin, Identity())), both, NULL); }), 0);
  EXPECT_EQ(TableauInstElt(inst), first);
  EXPECT_EQ(TableauEltType(first), (uint32_t)TABLEAU_PROXY);
  // An instance added without a shader uses that of its element.
  EXPECT_EQ(TableauInstShader(inst), TableauEltShader(first));
  EXPECT_EQ(Catch([&] { TableauAddInstance(s.t, plain, shader, NULL); }), 0);  // not an element
  // A null object makes the shader an environment.
  ASSERT_EQ(Catch([&] { TableauAddElement(s.t, NULL, shader); }), 0);
  EXPECT_EQ(TableauEnvironmentCount(s.t), 1);
}

// The box tests of the element (bound [-1, 2] x [0.5, 3] x [-4, -0.25])
// and of 200 random instance transforms, against numpy.
const char *const kBoxOracle = R"PY(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
lo, hi = v[0:3], v[3:6]
n = int(v[6])
corners = np.array([[(hi if (c >> a) & 1 else lo)[a] for a in range(3)] for c in range(8)])
rest = v[7:].reshape(n, 12)
boxes = []
for row in rest:
    p, M = row[:3], row[3:].reshape(3, 3)
    w = corners @ M.T + p
    boxes.append(np.concatenate([w.min(0), w.max(0)]))
boxes = np.array(boxes)
for b in boxes:
    print(*b)
print(*boxes[:, :3].min(0), *boxes[:, 3:].max(0))
)PY";

TEST(TableauBoxes, InstanceBoxesMatchNumpy) {
  Scene s;
  MockElt m;
  // Minimum x, y, z, then maximum. All six values are exact in binary, so the float to double
  // comparison below can ask for equality.
  const float box[6] = {-1.f, 0.5f, -4.f, 2.f, 3.f, -0.25f};
  memcpy(m.box, box, sizeof box);
  ASSERT_EQ(Catch([&] { s.t = TableauCreate(0, 0); }), 0);
  XObject o = s.Keep(MakeElementObject(1u << TABLEAU_SURFACE, &m));
  TableauElt *e = nullptr;
  ASSERT_EQ(Catch([&] { e = TableauAddElement(s.t, o, NULL); }), 0);

  // With no instances the element's own box, 1.
  BBox b;
  ASSERT_EQ(TableauEltBoxWithInst(e, &b), 1);
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(b.minimum[a], box[a]);
    EXPECT_EQ(b.maximum[a], box[3 + a]);
  }

  // The fixed seed repeats the same transforms on every run, so a failure can be reproduced.
  std::mt19937 rng(65);
  std::uniform_real_distribution<double> u(-3, 3);
  const int n = 200;
  std::string input;
  // The oracle's input begins with these seven numbers, the box and the row count; twelve numbers
  // per instance follow.
  std::vector<double> head = {box[0], box[1], box[2], box[3], box[4], box[5], (double)n};
  AppendNumbers(&input, head.data(), head.size());
  for (int i = 0; i < n; i++) {
    // Three numbers of position, then the 3 x 3 matrix row by row. The oracle reads the same
    // layout, so the two must change together.
    double row[12];
    Matrix mtx;
    for (int j = 0; j < 12; j++)
      row[j] = u(rng);
    memcpy(mtx.m, row + 3, sizeof mtx.m);
    const double other[3] = {99, 99, 99};  // the end transform takes no part
    ASSERT_EQ(Catch([&] { TableauAddInstance(s.t, s.Keep(MakeInstance(row, mtx, other, Identity())), o, NULL); }), 0);
    AppendNumbers(&input, row, 12);
  }
  const std::vector<double> want = RunPythonOracle(kBoxOracle, input);
  // Six numbers for each of the 200 instances and six for their union, 1206 in all.
  ASSERT_EQ(want.size(), (size_t)(n + 1) * 6);
  for (int i = 0; i <= n; i++) {
    BBox got;
    // The last turn, i = 200, asks for the union over all instances and compares it with
    // want[1200] to want[1205].
    ASSERT_EQ(i < n ? TableauInstBox(e, i, &got) : TableauEltBoxWithInst(e, &got), 1);
    for (int a = 0; a < 3; a++) {
      EXPECT_NEAR(got.minimum[a], want[6 * i + a], 1e-9) << i;
      EXPECT_NEAR(got.maximum[a], want[6 * i + 3 + a], 1e-9) << i;
      EXPECT_NEAR(got.extent[a], want[6 * i + 3 + a] - want[6 * i + a], 1e-9) << i;
    }
  }

  // Unbounded and failing bounds give the far box and 0.
  for (KxResult code : {TBX_UNBOUNDED, KXe_FAILED}) {
    // Changed after the boxes were already read once, so an element that kept its earlier bound
    // would fail here.
    m.bound = code;
    for (int which = 0; which < 3; which++) {
      BBox far;
      int32_t r = which == 0 ? TableauEltBox(e, &far)
                  : which == 1 ? TableauInstBox(e, 3, &far)
                               : TableauEltBoxWithInst(e, &far);
      EXPECT_EQ(r, 0);
      for (int a = 0; a < 3; a++) {
        EXPECT_FLOAT_EQ(far.minimum[a], 1e-10);
        EXPECT_FLOAT_EQ(far.maximum[a], 1e10);
      }
    }
  }
}

// Scans: explode expands each passing proxy once (its children become
// sub-elements with the proxy's item); failing bounds are skipped and
// unbounded ones always visited.
void Collect(void *data, TableauElt *e) { ((std::vector<TableauElt *> *)data)->push_back(e); }

// Four children differ only in their bounds: near overlaps the scan box, far misses it, none is
// unbounded and failing returns an error. The proxy makes no elements until the first scan.
TEST(TableauScans, ExplodeExpandsProxiesOnceAndBoundsDecideVisits) {
  Scene s;
  MockElt proxy, near, far, none, failing;
  far.box[0] = far.box[1] = far.box[2] = 10;
  far.box[3] = far.box[4] = far.box[5] = 11;
  none.bound = TBX_UNBOUNDED;
  failing.bound = KXe_FAILED;
  ASSERT_EQ(Catch([&] { s.t = TableauCreate(0, 0); }), 0);
  for (MockElt *c : {&near, &far, &none, &failing})
    proxy.children.push_back(s.Keep(MakeElementObject(1u << TABLEAU_SURFACE, c)));
  XObject p = s.Keep(MakeElementObject(1u << TABLEAU_PROXY, &proxy));
  TableauElt *pe = nullptr;
  ASSERT_EQ(Catch([&] { pe = TableauAddElement(s.t, p, NULL); }), 0);
  EXPECT_EQ(TableauProxyEltWasSampled(pe), 0);

  BBox box = {{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, {1, 1, 1}, {0, 0, 0}};
  std::vector<TableauElt *> seen;
  // The scan asks for surfaces only, yet it must expand the proxy first, because the surfaces are
  // the proxy's children.
  ASSERT_EQ(Catch([&] { TableauScanBox(s.t, TABLEAU_SURFACE, &box, Collect, &seen); }), 0);
  EXPECT_EQ(proxy.samples, 1);
  EXPECT_EQ(TableauProxyEltWasSampled(pe), 1);
  ASSERT_EQ(TableauEltSubCount(pe), 4);
  ASSERT_EQ(TableauEltCount(s.t, TABLEAU_SURFACE), 4);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(TableauEltParent(TableauEltSubByIndex(pe, i)), pe);
  // Sub-elements are made in the order of the children list, so surface 0 is near, 1 is far and 2
  // is none.
  TableauElt *nearE = TableauEltByIndex(s.t, TABLEAU_SURFACE, 0);
  TableauElt *farE = TableauEltByIndex(s.t, TABLEAU_SURFACE, 1);
  TableauElt *noneE = TableauEltByIndex(s.t, TABLEAU_SURFACE, 2);
  EXPECT_EQ(seen, (std::vector<TableauElt *>{nearE, noneE}));

  seen.clear();
  const float origin[3] = {0, 0, 0}, dir[3] = {1, 0, 0};
  ASSERT_EQ(Catch([&] { TableauScanRay(s.t, TABLEAU_SURFACE, origin, dir, Collect, &seen); }), 0);
  // A visit is not a hit: far lies at 10 to 11 on each axis, off a ray along x, and is still
  // visited. Only the failing bound is left out.
  EXPECT_EQ(seen, (std::vector<TableauElt *>{nearE, farE, noneE}));
  EXPECT_EQ(proxy.samples, 1);  // expanded once only

  // Removing the parent, then a child, then the last element leaves no
  // reference to any of them behind (AddressSanitizer watches).
  EXPECT_EQ(Catch([&] { TableauRemoveElement(s.t, pe); }), 0);
  // The children outlive the proxy element and just lose their parent, so nearE may still be used.
  EXPECT_EQ(TableauEltParent(nearE), nullptr);
  EXPECT_EQ(Catch([&] { TableauRemoveElement(s.t, nearE); }), 0);
  // With near gone the surfaces are far, none and failing, so index 2 is the element of
  // children[3].
  TableauElt *last = TableauEltByIndex(s.t, TABLEAU_SURFACE, 2);
  EXPECT_EQ(Catch([&] { TableauRemoveElement(s.t, last); }), 0);
  XObject child = proxy.children[3];
  // That object has no element any more, so the add gives nullptr without an error; children[1]
  // below still has one.
  EXPECT_EQ(Catch([&] { EXPECT_EQ(TableauAddInstance(s.t, s.Keep(MakeInstance(kOrigin, Identity())), child, NULL), nullptr); }), 0);
  EXPECT_EQ(Catch([&] { ASSERT_TRUE(TableauAddInstance(s.t, s.Keep(MakeInstance(kOrigin, Identity())), proxy.children[1], NULL)); }), 0);
}

// Many Tableaus with sub-elements, instances and two maps: every stored
// value is released once (LeakSanitizer checks the rest at exit).
void ReleaseObject(void *o) { XObjectRelease((XObject)o); }
int gMade, gDataReleased, gValuesReleased;
// Returns the address of a counter as a recognizable value that needs no freeing.
void *MakeData(Tableau *) {
  gMade++;
  return &gMade;
}
void ReleaseData(void *) { gDataReleased++; }
void ReleaseValue(void *, TableauMap *) { gValuesReleased++; }

// Values leave the maps by replacement, removal, clearing, and destruction of the Tableau or of
// the map. Each way must call the value's release exactly once, so the count at the end has to
// equal the number of stores.
TEST(TableauMaps, ManyTableausWithMapsReleaseEveryEntry) {
  gMade = gDataReleased = gValuesReleased = 0;
  TableauMap *withData = nullptr, *plain = nullptr;
  ASSERT_EQ(Catch([&] {
              withData = TableauMapCreate(MakeData, ReleaseData, ReleaseValue);
              plain = TableauMapCreate(NULL, NULL, ReleaseValue);
            }),
            0);
  int stores = 0;
  MockElt m, child;
  XObject childObj = MakeElementObject(1u << TABLEAU_SURFACE | 1u << TABLEAU_LIGHT, &child);
  m.children = {childObj};
  XObject proxy = MakeElementObject(1u << TABLEAU_PROXY, &m);
  Tableau *source = nullptr;
  for (int i = 0; i < 1000; i++) {
    Tableau *t = nullptr;
    ASSERT_EQ(Catch([&] {
                t = TableauCreate((float)i, 0);
                TableauElt *pe = TableauAddElement(t, proxy, NULL);
                // Expands the proxy so that childObj has elements in this Tableau before an
                // instance of it is added.
                TableauProxyEltSample(pe);
                XObject inst = MakeInstance(kOrigin, Identity());
                // The armed call gives up the test's own reference to the instance; nothing else
                // here does.
                CkptArm1(1, ReleaseObject, inst);
                TableauAddInstance(t, inst, childObj, NULL);
                TableauMapStore(withData, t, t, (void *)1);
                TableauMapStore(withData, t, proxy, (void *)2);
                TableauMapStore(withData, t, proxy, (void *)3);  // replaces 2
                TableauMapStore(plain, t, t, (void *)4);
              }),
              0);
    stores += 4;
    EXPECT_EQ(TableauMapFind(withData, t, proxy), (void *)3);
    EXPECT_EQ(TableauMapData(withData, t), &gMade);
    // The first Tableau stays alive to serve as a source below and to leave entries for the clear
    // and the map destruction.
    if (i == 0) {
      source = t;
      continue;
    }
    if (i == 1) {
      Tableau *other = nullptr;
      ASSERT_EQ(Catch([&] { other = TableauCreate(0, 0); }), 0);
      EXPECT_EQ(TableauMapFind(plain, other, source), nullptr);
      // A lookup that finds nothing in other now goes on to source. The value stays with source,
      // so destroying other must not release it.
      TableauMapSetSource(other, source);
      EXPECT_EQ(TableauMapFind(plain, other, source), (void *)4);
      ASSERT_EQ(Catch([&] { TableauDestroy(other); }), 0);
    }
    // Odd Tableaus lose this entry by hand, even ones when they are destroyed.
    if (i % 2) {
      ASSERT_EQ(Catch([&] { TableauMapRemove(plain, t, t); }), 0);
    }
    ASSERT_EQ(Catch([&] { TableauDestroy(t); }), 0);
  }
  // NULL in place of a Tableau clears the entries of every one; only source has any left by now.
  ASSERT_EQ(Catch([&] { TableauMapClear(withData, NULL); }), 0);
  EXPECT_EQ(TableauMapFind(withData, source, proxy), nullptr);
  ASSERT_EQ(Catch([&] {
              // The maps go before the last Tableau, so its remaining entry in plain is released
              // by the map, and the Tableau must not release it again.
              TableauMapDestroy(withData);
              TableauMapDestroy(plain);
              TableauDestroy(source);
            }),
            0);
  // Four stores for each of 1000 Tableaus, 4000 releases; the value 2 that was replaced counts as
  // well.
  EXPECT_EQ(gValuesReleased, stores);
  // One data block per Tableau, although each stores into withData three times.
  EXPECT_EQ(gMade, 1000);
  EXPECT_EQ(gDataReleased, 1000);
  XObjectRelease(proxy);
  XObjectRelease(childObj);
}

}  // namespace
