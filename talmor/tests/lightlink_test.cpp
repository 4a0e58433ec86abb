// Light links and light samples: both link tests over surfaces of real
// Tableau elements and instances and item groups (one table of cases), the
// linked lights by index, and the placing of light samples: a moving point
// light at a shutter time, a light with area samples through its own
// sample operation, a directional light (directions, distances and
// cosines against numpy).
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/jitter.h>
#include <brevik/xcom.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGeometryProgram, StopGeometryProgram, true);

class LightLink : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    ASSERT_EQ(TableauStartup(), 1);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    ASSERT_NE(scene, nullptr);
  }
  void TearDown() override {
    if (tableau)
      TableauDestroy(tableau);
    for (XObject o : objects)
      XObjectRelease(o);
    TableauShutdown();
    GroupShutdown();
    SceneTest::TearDown();
  }
  CineItem *Item() {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, 1); }), 0);
    return item;
  }
  // A surface element of the Tableau made for item (null: an element without one).
  TableauElt *Element(CineItem *item) {
    if (!tableau) {
      EXPECT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 0.0f); }), 0);
    }
    elements.emplace_back(new MockElt);
    objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, elements.back().get()));
    TableauElt *e = nullptr;
    TableauScanItem(tableau, item);
    EXPECT_EQ(Catch([&] { e = TableauAddElement(tableau, objects.back(), nullptr); }), 0);
    return e;
  }
  // An instance of the element (its object the last one made) for item.
  void Instance(CineItem *item) {
    objects.push_back(MakeInstance((const double[3]){0, 0, 0}, Identity()));
    TableauSetInstanceItem(tableau, item);
    EXPECT_EQ(Catch([&] { TableauAddInstance(tableau, objects.back(), objects[objects.size() - 2], nullptr); }),
              0);
  }

  Cinema *scene = nullptr;
  Tableau *tableau = nullptr;
  std::vector<std::unique_ptr<MockElt>> elements;
  std::vector<XObject> objects;
};

// Both sides of light linking, and what GetLightSourceByIndex makes of
// them, as one table.  The surface's group holds the lights it names, the
// light's group the surfaces' items; an instance copy is known by its
// instance's item (its element's item is outside every group), a negative
// instance index falls back to the element's.
TEST_F(LightLink, BothSidesAsOneTable) {
  CineItem *lit = Item(), *unlit = Item();                         // light items
  CineItem *inside = Item(), *outside = Item(), *copy = Item();    // surface items
  CineItem *lights = Item(), *surfaces = Item();                   // the two groups
  ASSERT_EQ(InBlock([&] {
              GroupAddItem(lights, lit);
              GroupAddItem(surfaces, inside);
              GroupAddItem(surfaces, copy);
            }),
            0);
  TableauElt *eltIn = Element(inside), *eltNone = Element(nullptr), *eltOut = Element(outside);
  Instance(copy);
  ASSERT_EQ(TableauInstItem(eltOut, 0), copy);
  enum { NONE, NO_ELT, IN, OUT, NO_ITEM, COPY, COPY_NEG };
  struct Case {
    int surface;
    bool surfaceGroup, exclude;
    int lightItem;  // 0 none, 1 in the surface's group, 2 not
    bool lightGroup;
    int32_t mode;
    bool wantLight, wantSrf;
  } cases[] = {
      // No surface: linked both ways, whatever the light.
      {NONE, false, false, 0, true, 0, true, true},
      // The surface's side, the light's group and mode neutral (no group, mode 1).
      {IN, false, true, 1, false, 1, true, true},     // no group, exclude: every light
      {IN, false, false, 1, false, 1, false, true},   // no group, include: none at all
      {IN, true, true, 1, false, 1, false, true},     // exclude the group's lights
      {IN, true, true, 2, false, 1, true, true},
      {IN, true, true, 0, false, 1, true, true},      // a light without an item is not listed
      {IN, true, false, 1, false, 1, true, true},     // include only the group's lights
      {IN, true, false, 2, false, 1, false, true},
      {IN, true, false, 0, false, 1, false, true},
      // The light's side (the surface excludes nothing).
      {IN, false, true, 1, true, 1, true, false},     // mode 1: the group's surfaces left out
      {OUT, false, true, 1, true, 1, true, true},
      {IN, false, true, 1, true, 0, true, true},      // any other mode: only the group's
      {OUT, false, true, 1, true, 0, true, false},
      {OUT, false, true, 1, true, 7, true, false},
      {IN, false, true, 1, false, 0, true, false},    // no group: mode 0 lights nothing
      {IN, false, true, 1, false, 2, true, true},     // ... any other mode everything
      {NO_ELT, false, true, 1, false, 0, true, true}, // no element: linked
      {NO_ITEM, false, true, 1, false, 0, true, true},  // an element without an item: linked
      {COPY, false, true, 1, true, 0, true, true},    // the instance's item is in the group
      {COPY, false, true, 1, true, 1, true, false},
      {COPY_NEG, false, true, 1, true, 0, true, false},  // the element's item is not
  };
  GeoSurface surface;
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(row++);
    memset(&surface, 0, sizeof surface);
    surface.sfPair = c.surfaceGroup ? (uint64_t)(uintptr_t)lights : 0;
    surface.flags3 = c.exclude ? GEOf3_OPTION : 0;
    surface.instIndex = -1;
    switch (c.surface) {
    case IN: surface.elt = eltIn; break;
    case OUT: surface.elt = eltOut; break;
    case NO_ITEM: surface.elt = eltNone; break;
    case COPY: case COPY_NEG:
      surface.elt = eltOut;
      surface.flags0 = GEOf0_INSTANCED;
      surface.instIndex = c.surface == COPY ? 0 : -1;
      break;
    default: break;
    }
    const GeoSurface *s = c.surface == NONE ? nullptr : &surface;
    LgtSource light{};
    light.item = c.lightItem == 1 ? lit : c.lightItem == 2 ? unlit : nullptr;
    light.linkGroup = c.lightGroup ? surfaces : nullptr;
    light.linkMode = c.mode;
    EXPECT_EQ(TestLightLink(s, &light) != 0, c.wantLight);
    EXPECT_EQ(TestSrfLink(s, &light) != 0, c.wantSrf);
    // The light loops' test of both sides, its shortcut for ungrouped sides included.
    EXPECT_EQ(LightLinked(s, &light) != 0, c.wantLight && c.wantSrf);
    // The same light ahead of a last one: found at index 0 only when both sides pass.
    LgtSource last{};
    last.linkMode = 1;
    light.next = &last;
    const bool both = c.wantLight && c.wantSrf;
    EXPECT_EQ(GetLightSourceByIndex(&light, s, 0), both ? &light : &last);
  }
}

// GetLightSourceByIndex counts only the linked lights in list order; an
// index at or past their number, a negative one, and any index into a list
// of one light give the last light, which is never tested.
TEST_F(LightLink, LightsByIndex) {
  LgtSource l[5] = {};
  for (int i = 0; i < 5; i++) {
    l[i].next = i < 4 ? &l[i + 1] : nullptr;
    l[i].linkMode = (i == 1 || i == 3) ? 0 : 1;  // 1 and 3 light no surface with an item
  }
  TableauElt *e = Element(Item());
  GeoSurface s{};
  s.elt = e;
  s.flags3 = GEOf3_OPTION;
  s.instIndex = -1;
  l[4].linkMode = 0;  // the last light is unlinked too, yet answers past the end
  const struct {
    int32_t index;
    int want;
  } cases[] = {{0, 0}, {1, 2}, {2, 4}, {3, 4}, {100, 4}, {-1, 4}};
  for (const auto &c : cases)
    EXPECT_EQ(GetLightSourceByIndex(l, &s, c.index), &l[c.want]) << c.index;
  // Without a surface every light is linked.
  for (int32_t i = 0; i < 5; i++)
    EXPECT_EQ(GetLightSourceByIndex(l, nullptr, i), &l[i]);
  LgtSource only{};  // include mode, unlinked
  for (int32_t i : {0, 1, 9})
    EXPECT_EQ(GetLightSourceByIndex(&only, &s, i), &only);
  EXPECT_EQ(GetLightSourceByIndex(nullptr, &s, 0), nullptr);
}

// The render's shadow rays at surfaces with light links: a shadow ray of the
// bucket's light stops at a surface both sides of the links let the light
// reach and passes one either side keeps it from, hitting what lies
// behind.  The surface's side is its group and mode, the light's its
// record's group and mode, which answers for every surface at once where
// it lets the light reach them all.  Then one bucket traces for two lights
// in turn, and for one light record whose links are read again at each of
// three frames (as the light cache reads them at a frame's set-up), the
// surface's own links changing at a fourth.  Every ray in the flat and the
// linked hierarchy; the closed form is where the ray ends: at the surface
// one unit below its start, or at the one three units below.
TEST_F(LightLink, ShadowRaysPassTheSurfacesTheirLightDoesNotReach) {
  CineItem *lit = Item(), *other = Item();       // light items
  CineItem *inside = Item(), *outside = Item();  // surface items
  CineItem *lights = Item(), *surfaces = Item(); // the groups {lit} and {inside}
  ASSERT_EQ(InBlock([&] {
              GroupAddItem(lights, lit);
              GroupAddItem(surfaces, inside);
            }),
            0);
  TableauElt *eltIn = Element(inside), *eltOut = Element(outside);
  // The surface's side: every light (exclude mode, no group), none (include
  // mode, no group), all but lit (exclude {lit}), lit only (include {lit}).
  enum { EVERY, NONE, ALL_BUT_LIT, ONLY_LIT };
  struct Links {
    CineItem *item;
    bool group;  // the group {inside}
    int32_t mode;
  };
  const Links every{lit, false, 1}, keepsInsideOut{other, true, 1}, onlyInside{lit, true, 0}, noSurface{lit, false, 0};
  struct Case {
    const char *name;
    Links light;
    int side;
    bool inside, blocked;
  };
  const Case cases[] = {
      {"every surface, the surface takes every light", every, EVERY, true, true},
      {"every surface, the surface takes none", every, NONE, true, false},
      {"every surface, the surface keeps the light out", every, ALL_BUT_LIT, true, false},
      {"every surface, the surface takes the light alone", every, ONLY_LIT, true, true},
      {"the light keeps the surface out", keepsInsideOut, EVERY, true, false},
      {"the light keeps another surface out", keepsInsideOut, EVERY, false, true},
      {"the surface keeps out another light", keepsInsideOut, ALL_BUT_LIT, false, true},
      {"the light reaches another surface alone", onlyInside, EVERY, false, false},
      {"the light reaches the surface alone", onlyInside, EVERY, true, true},
      {"the light reaches no surface", noSurface, EVERY, true, false},
  };
  const float blockerTri[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  const float behindTri[9] = {-2, -2, -2, 2, -2, -2, 0, 2, -2};
  size_t wrong = 0;
  for (bool flat : {true, false}) {
    TraceScene scene(flat);
    GeoSurface *blocker = scene.AddSurface(blockerTri, 1, 4);
    GeoSurface *behind = scene.AddSurface(behindTri, 1, 4);
    scene.Finish();
    blocker->instIndex = -1;
    std::unique_ptr<Bucket> b(new Bucket());
    auto setSide = [&](int side, bool in) {
      blocker->elt = in ? eltIn : eltOut;
      blocker->sfPair = side == ALL_BUT_LIT || side == ONLY_LIT ? (uint64_t)(uintptr_t)lights : 0;
      const bool exclude = side == EVERY || side == ALL_BUT_LIT;
      blocker->flags3 = (uint8_t)((blocker->flags3 & ~GEOf3_OPTION) | (exclude ? GEOf3_OPTION : 0u));
    };
    auto setLinks = [&](LgtSource *l, const Links &k) {
      l->item = k.item;
      LgtSourceSetLinks(l, k.group ? surfaces : nullptr, k.mode);
    };
    // A shadow ray of light l down onto the blocker: whether it ends there (else behind it, 3 below).
    auto trace = [&](LgtSource *l, bool blocked, const std::string &what) {
      b->shadowLight = l;
      const float o[3] = {0.0f, 0.0f, 1.0f}, d[3] = {0.0f, 0.0f, -1.0f};
      TraceRay q;
      InitTraceQuery(&q, o, d, RAYf_SHADOW);
      q.bucket = b.get();
      scene.Walk(&q);
      GeoSurface *want = blocked ? blocker : behind;
      const float t = blocked ? 1.0f : 3.0f;
      if ((q.hit.surface != want || fabsf(q.tFar - t) > 1e-5f) && wrong++ < 8)
        ADD_FAILURE() << (flat ? "flat: " : "linked: ") << what << ": ended at " << q.tFar << ", not " << t;
    };
    // Each case's light a record of its own, all alive to the end, as a light cache's are.
    LgtSource records[sizeof cases / sizeof cases[0]] = {};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      const Case &c = cases[i];
      setLinks(&records[i], c.light);
      setSide(c.side, c.inside);
      trace(&records[i], c.blocked, c.name);
    }
    // Two lights in turn in one bucket: each ray ends as its own light's links say.
    LgtSource a{}, k{};
    setLinks(&a, every);
    setLinks(&k, keepsInsideOut);
    setSide(EVERY, true);
    for (int i = 0; i < 4; i++)
      trace(i % 2 ? &k : &a, i % 2 == 0, "lights in turn, ray " + std::to_string(i));
    // One record, its links read again at each frame; then the surface's own change.
    LgtSource r{};
    const struct {
      const Links *links;
      int side;
      bool blocked;
    } frames[] = {{&every, EVERY, true}, {&keepsInsideOut, EVERY, false}, {&every, EVERY, true}, {&every, NONE, false}};
    for (size_t f = 0; f < sizeof frames / sizeof frames[0]; f++) {
      setLinks(&r, *frames[f].links);
      setSide(frames[f].side, true);
      for (int i = 0; i < 2; i++)
        trace(&r, frames[f].blocked, "frame " + std::to_string(f));
    }
    b->shadowLight = nullptr;
  }
  EXPECT_EQ(wrong, 0u);
}

// An area light's sample operation: records what it is asked and answers
// a point on the unit square at height 3 (its light-local coordinates
// (u, v, 0)) with the normal (0, 0, -1).
struct AreaLight {
  float u = -1, v = -1, time = -1, reference[3] = {0, 0, 0};
  int calls = 0;
};
KxResult AreaSample(XObject self, float u, float v, const float ref[3], float point[3], float b[3], float c[3],
                    float time) {
  AreaLight *a = (AreaLight *)((XCOMInstance *)self->instance)->data;
  a->calls++;
  a->u = u, a->v = v, a->time = time;
  memcpy(a->reference, ref, sizeof a->reference);
  point[0] = u, point[1] = v, point[2] = 3.0f;
  b[0] = u, b[1] = v, b[2] = 0.0f;
  c[0] = 0.0f, c[1] = 0.0f, c[2] = -1.0f;
  return 0;
}

// Light samples: a moving point light at shutter 0.5 sits at its position
// plus half its motion; an area light's point comes from its own sample
// operation at the Poisson-disk point offset by the pixel's seeds; a
// directional light gives the negated position at distance 1e16.  The
// directions, distances and cosines of points and normals all round are
// numpy's; a zero normal gives cosine 1, a surface facing away a negative one.
TEST_F(LightLink, LightSamplesMatchNumpy) {
  ObjectRef type = MakeType("sample", {{"renderBucket", 3}});
  GVRef vector(GVCreate("sample", type.get(), 0));
  Bucket bucket{};
  bucket.time = 0.5f;
  bucket.sampleSeeds[0] = 37, bucket.sampleSeeds[1] = 91;
  ASSERT_EQ(Catch([&] { SVSetBucket(vector.get(), &bucket); }), 0);
  ASSERT_EQ(SVGetBucket(vector.get()), &bucket);
  CineItem *item = Item();
  LgtSource point{};
  point.item = item;
  const float pos[3] = {1.0f, 2.0f, -3.0f}, motion[3] = {4.0f, -2.0f, 1.0f};
  memcpy(point.pos, pos, sizeof pos);
  memcpy(point.motion, motion, sizeof motion);
  AreaLight area;
  XCOMMethod table[TABLEAULIGHT_SLOTS] = {};
  table[TBXLIGHT_SLOT_Sample] = (XCOMMethod)AreaSample;
  LgtSource panel{};
  panel.samples = 16;
  panel.iface = MakeSlice("lightlink.area", table, &area);
  LgtSource sun{};
  sun.directional = 1;
  const float toSun[3] = {0.6f, 0.0f, 0.8f};
  memcpy(sun.pos, toSun, sizeof toSun);
  LgtSource *lights[3] = {&point, &panel, &sun};

  uint32_t seed = 81u;
  auto uni = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0;
  };
  std::string input;
  std::vector<double> got;
  const int n = 60;
  for (int i = 0; i < n; i++) {
    LgtSource *light = lights[i % 3];
    const double p[3] = {5 * uni(), 5 * uni(), 5 * uni()};
    float N[3] = {(float)uni(), (float)uni(), (float)uni()};
    if (i % 10 == 9)
      N[0] = N[1] = N[2] = 0.0f;
    LightSourcePacket out;
    memset(&out, 0xff, sizeof out);
    const int32_t index = i;
    LightSourceEvaluate(light, index, vector.get(), p, N, &out);
    EXPECT_EQ(out.source, light);
    EXPECT_EQ(out.item, light->item);
    EXPECT_EQ(out.sampleIndex, index);
    if (light == &panel) {
      float du, dv, u, v;
      SampleOffset2D(37, 91, &du, &dv);
      PoissonDiskOffsetSample(index, du, dv, &u, &v);
      EXPECT_EQ(area.u, u);
      EXPECT_EQ(area.v, v);
      EXPECT_EQ(area.time, 0.5f);
      EXPECT_TRUE(area.reference[0] == 0.0f && area.reference[1] == -1.0f && area.reference[2] == 0.0f);
      EXPECT_TRUE(out.local[0] == u && out.local[1] == v && out.local[2] == 0.0f);
      EXPECT_EQ(out.lightNormal[2], -1.0f);
    } else {
      EXPECT_TRUE(out.local[0] == 0.0f && out.local[1] == 0.0f && out.local[2] == 0.0f);
    }
    if (N[0] == 0.0f && N[1] == 0.0f && N[2] == 0.0f) {
      EXPECT_EQ(out.cosine, 1.0f);
    }
    got.insert(got.end(), out.position, out.position + 3);
    got.insert(got.end(), out.direction, out.direction + 3);
    got.push_back(out.distance);
    got.push_back(out.cosine);
    const double row[10] = {(double)(i % 3), p[0], p[1], p[2], N[0], N[1], N[2],
                            light == &panel ? (double)out.local[0] : 0.0,
                            light == &panel ? (double)out.local[1] : 0.0, 0.0};
    AppendNumbers(&input, row, 10);
  }
  EXPECT_EQ(area.calls, n / 3);
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 10)\n"
      "pos = np.array([1.0, 2.0, -3.0]); motion = np.array([4.0, -2.0, 1.0]); sun = np.array([0.6, 0.0, 0.8])\n"
      "out = []\n"
      "for kind, p0, p1, p2, n0, n1, n2, u, v, _ in a:\n"
      "  p = np.array([p0, p1, p2]); n = np.array([n0, n1, n2])\n"
      "  if kind == 2:\n"
      "    L = np.float32(sun); d = -L; dist = 1e16\n"
      "  else:\n"
      "    L = pos + 0.5 * motion if kind == 0 else np.array([u, v, 3.0])\n"
      "    d = p - L; dist = np.linalg.norm(d); d = d / dist\n"
      "  c = -(n @ d) if n @ n > 0 else 1.0\n"
      "  out += list(L) + list(d) + [dist, c]\n"
      "print(' '.join(repr(float(x)) for x in out))\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    const double tol = (i % 8) == 6 ? 1e-6 * fmax(1.0, fabs(want[i])) : 1e-6;
    EXPECT_NEAR(got[i], want[i], tol) << "sample " << i / 8 << " value " << i % 8;
  }
  int away = 0;
  for (size_t i = 7; i < got.size(); i += 8)
    away += got[i] < 0.0;
  EXPECT_GT(away, 0);  // some surfaces face away: their cosine is kept negative
  XObjectRelease(panel.iface);
}

}  // namespace
