// The curve accessor: a "crv.spline" object over a copy of a spline, checked
// against the closed-form geometry of straight Bezier segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/cubicops.h>
#include <brevik/value.h>
#include <talmor/ikxmesh.h>
#include <talmor/mbin.h>
#include <talmor/poly.h>
#include <talmor/spline.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Tag types for the tag test. No entry handed to the accessor has kPick, so a lookup by it has to
// miss.
constexpr uint32_t kMatr = 0x4D415452, kPart = 0x50415254, kPick = 0x5049434B;

// An L of two straight segments with evenly spaced control points, so the
// curve runs at constant speed: (0,0,0) -> (3,0,0) -> (3,3,0), length 6.
Spline *LSpline() {
  // The three corners of the L; segment k runs from pts[k] to pts[k + 1], which is why the loop
  // below stops at 2.
  const double pts[3][3] = {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}};
  Spline *s = nullptr;
  for (int k = 0; k < 2; k++) {
    Vector b[4];
    // Control points sit at the thirds of the leg: for k = 0 the x values are 0, 1, 2, 3. Uneven
    // spacing would bend the speed, and the tests that equate length fraction with parameter would
    // fail.
    for (int i = 0; i < 4; i++)
      for (int c = 0; c < 3; c++)
        (&b[i].x)[c] = pts[k][c] + (pts[k + 1][c] - pts[k][c]) * i / 3.0;
    Cubic cubic;
    CubicBezier(&cubic, &b[0], &b[1], &b[2], &b[3]);
    // The first call starts from null and gets a new spline back; the second extends it, so the
    // result has to be carried over each time.
    s = SplineAddCubic(s, &cubic);
  }
  return s;
}
// Views the object's method table as the full curve interface. The older interfaces number their
// slots differently, so objects queried for those go through Slot instead.
const CurveMethods *CurveOps(XObject o) { return (const CurveMethods *)o->methods; }
// Calls a method by its place in the table. Nothing checks F against the slot's real signature, so
// a wrong type or number compiles and then misbehaves at run time.
template <typename F>
F Slot(XObject o, int slot) {
  return (F)o->methods[slot];
}

// What a scan's visitor records. The curve is held here because the visitor reads the parameter
// back from it.
struct ScanProbe {
  XObject curve;
  std::vector<double> parameters;
  size_t failAt = 0;  // 0: never
};
// Takes the parameter from the curve itself, which shows that Scan moved the curve before the
// visit. The sample is stored before the failure test, so with failAt = 2 the list ends with two
// entries, the refused one included.
KxResult ProbeSample(void *d1, void *) {
  ScanProbe *p = (ScanProbe *)d1;
  p->parameters.push_back(CurveOps(p->curve)->GetParameter(p->curve));
  return p->failAt && p->parameters.size() == p->failAt ? (KxResult)0x80000000u : 0;
}


// The curve interface against the L's closed-form geometry.
TEST(CurveAccessor, TheCurveInterfaceFollowsTheSplinesGeometry) {
  Spline *l = LSpline();
  // Points are row vectors here, so the translation by 10 along x stands in the last row.
  Matrix4 shift = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {10, 0, 0, 1}}};
  XObject c = CurveAccessorAlloc(l, nullptr, nullptr, 0);
  XObject moved = CurveAccessorAlloc(l, &shift, nullptr, 0);
  SplineDestroy(l);  // the objects hold copies
  ASSERT_TRUE(c && moved);
  const CurveMethods *m = CurveOps(c);
  BBox box;
  EXPECT_EQ(m->Bounds(c, &box), 0);
  EXPECT_EQ(std::vector<double>(box.minimum, box.minimum + 3), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(std::vector<double>(box.maximum, box.maximum + 3), (std::vector<double>{3, 3, 0}));
  EXPECT_EQ(std::vector<double>(box.centre, box.centre + 3), (std::vector<double>{1.5, 1.5, 0}));
  EXPECT_NEAR(m->Length(c), 6.0, 1e-6);
  int32_t n = 0;
  EXPECT_EQ(m->SegmentCount(c, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(m->SampleCount(c), 4);
  Vector b0, b1, b2, b3;
  EXPECT_EQ(m->Segment(c, 1, &b0, &b1, &b2, &b3), 0);
  EXPECT_NEAR(b0.x, 3, 1e-12);
  EXPECT_NEAR(b3.y, 3, 1e-12);
  // Segments count from 0, so with two of them index 2 is the first one out of range.
  EXPECT_EQ(m->Segment(c, 2, &b0, &b1, &b2, &b3), (KxResult)0x80000015u);
  // A parameter outside 0 to 1 is stored clamped: 1.5 becomes 1 and -1 becomes 0. The whole curve
  // spans 0 to 1, so each leg takes half of it, and a leg of length 3 over a width of 0.5 gives a
  // tangent of length 6. Parameter 0.25 is halfway along the first leg, at x = 1.5.
  const struct {
    double set, stored;
    double position[3], tangent[3];
  } rows[] = {{1.5, 1.0, {3, 3, 0}, {0, 6, 0}},
              {-1.0, 0.0, {0, 0, 0}, {6, 0, 0}},
              {0.25, 0.25, {1.5, 0, 0}, {6, 0, 0}},
              {0.75, 0.75, {3, 1.5, 0}, {0, 6, 0}}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.set);
    EXPECT_EQ(m->SetParameter(c, r.set), 0);
    EXPECT_EQ(m->GetParameter(c), r.stored);
    EXPECT_NEAR(m->GetFraction(c), r.stored, 1e-3);  // constant speed: fraction = parameter
    double p[3], t[3];
    m->Position(c, p);
    m->Tangent(c, t);
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(p[k], r.position[k], 1e-9);
      EXPECT_NEAR(t[k], r.tangent[k], 1e-9);
    }
  }
  // Half of the length 6 is 3, which is the corner, where the first segment ends at parameter 0.5.
  EXPECT_EQ(m->SetFraction(c, 0.5), 0);
  EXPECT_NEAR(m->GetParameter(c), 0.5, 1e-3);
  m->SetParameter(moved, 0.0);
  double p[3];
  CurveOps(moved)->Position(moved, p);
  EXPECT_NEAR(p[0], 10.0, 1e-12);
  // Closest: below the first leg (direction straight up), and before its
  // start (the direction (1,1,0) made orthogonal to the x tangent).
  const struct {
    // In the first row the nearest point (1,0,0) lies a third of the way along the first leg; that
    // leg covers half the parameter range, so the result is 1/3 * 1/2 = 1/6. Directions have unit
    // length and point from the given position to the curve.
    double position[3], parameter, point[3], direction[3];
  } near[] = {{{1, -1, 0}, 1.0 / 6, {1, 0, 0}, {0, 1, 0}}, {{-1, -1, 0}, 0.0, {0, 0, 0}, {0, 1, 0}}};
  for (const auto &r : near) {
    double t = -1, q[3], d[3];
    EXPECT_EQ(m->Closest(c, r.position, &t, q, d), 0);
    EXPECT_NEAR(t, r.parameter, 1e-6);
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(q[k], r.point[k], 1e-6);
      EXPECT_NEAR(d[k], r.direction[k], 1e-6);
    }
  }
  EXPECT_EQ(m->Open(c), 1);
  XObjectRelease(moved);
  XObjectRelease(c);
}

// Scanning a range sets the parameter per sample, from start to end, and a
// failing visitor ends it; bad ranges, steps or visitors refuse.
TEST(CurveAccessor, AScanSetsTheParameterPerSample) {
  Spline *l = LSpline();
  XObject c = CurveAccessorAlloc(l, nullptr, nullptr, 0);
  SplineDestroy(l);
  ScanProbe probe;
  probe.curve = c;
  // The visitor holds only the probe's address, so the probe has to live as long as scans may run.
  XObject visitor = SpawnVisitor(ProbeSample, &probe, nullptr);
  const CurveMethods *m = CurveOps(c);
  // The start of -0.5 is clamped, so the first sample is exactly 0; the last one lands exactly on
  // 0.5 whatever the step adds up to.
  EXPECT_EQ(m->Scan(c, -0.5, 0.5, 0.1, visitor), 0);
  ASSERT_GE(probe.parameters.size(), 2u);
  EXPECT_EQ(probe.parameters.front(), 0.0);
  EXPECT_EQ(probe.parameters.back(), 0.5);
  EXPECT_TRUE(std::is_sorted(probe.parameters.begin(), probe.parameters.end()));
  // Emptied first because ProbeSample compares failAt with the list's size; with old entries left
  // in, the count would not pass through 2 and the scan would run to its end.
  probe.parameters.clear();
  probe.failAt = 2;
  // The visitor's failure stops the scan but is not passed on: Scan still returns 0.
  EXPECT_EQ(m->Scan(c, 0.0, 1.0, 0.1, visitor), 0);
  EXPECT_EQ(probe.parameters.size(), 2u);
  // One reason per row: an empty range, a reversed range, a zero step and a null visitor.
  const struct {
    double start, end, step;
    bool visitor;
  } refused[] = {{0.5, 0.5, 0.1, true}, {0.6, 0.2, 0.1, true}, {0.0, 1.0, 0.0, true}, {0.0, 1.0, 0.1, false}};
  for (const auto &r : refused)
    EXPECT_EQ(m->Scan(c, r.start, r.end, r.step, r.visitor ? visitor : nullptr), (KxResult)0x80000000u);
  // The older forms: the first lacks the fraction (0.0), open and scan, the second the scan.
  XObject older = XObjectQuery(c, GUIDLookup(CURVE1_IID_TEXT));
  // Each query yields a reference of its own, released separately at the end of the test.
  XObject second = XObjectQuery(c, GUIDLookup(CURVE2_IID_TEXT));
  ASSERT_TRUE(older && second);
  // Set through the newest interface and read through the oldest: the forms share one object and
  // its current parameter.
  m->SetParameter(c, 0.25);
  EXPECT_EQ(Slot<double (*)(XObject)>(older, 10)(older), 0.0);
  EXPECT_NEAR(Slot<double (*)(XObject)>(older, 11)(older), 0.25, 1e-3);
  EXPECT_EQ(Slot<KxResult (*)(XObject)>(older, 15)(older), (KxResult)0x80000001u);
  // Slot 15 answers here, though the same number in the first form gives an error: a slot number
  // means something only together with its interface.
  EXPECT_EQ(Slot<int32_t (*)(XObject)>(second, 15)(second), 1);
  EXPECT_EQ(Slot<KxResult (*)(XObject)>(second, 16)(second), (KxResult)0x80000001u);
  XObjectRelease(second);
  XObjectRelease(older);
  XObjectRelease(visitor);
  XObjectRelease(c);
}

// Tags are a read-only copy of the entries; attributes come from the spline's source.
TEST(CurveAccessor, TagsAndAttributesOfTheCurve) {
  Spline *l = LSpline();
  // Two entries share the type kMatr, to show which one a lookup by type picks.
  CurveAccessorTag entries[] = {{"red", kMatr}, {"sides", kPart}, {"blue", kMatr}};
  XObject c = CurveAccessorAlloc(l, nullptr, entries, 3);
  SplineDestroy(l);
  entries[0].type = kPick;  // the object kept its own copy
  XObject tags = XObjectQuery(c, GUIDLookup(IKXMESHTAGS_IID_TEXT));
  ASSERT_NE(tags, nullptr);
  const char *text = nullptr;
  // The first match wins, so "red" hides "blue". Had the object read the caller's changed array,
  // this lookup would give "blue" and the one for kPick below would succeed.
  EXPECT_EQ(Slot<KxResult (*)(XObject, uint32_t, const char **)>(tags, 3)(tags, kMatr, &text), 0);
  EXPECT_STREQ(text, "red");
  EXPECT_EQ(Slot<KxResult (*)(XObject, uint32_t, const char **)>(tags, 3)(tags, kPick, &text), (KxResult)0x80000017u);
  EXPECT_EQ(Slot<KxResult (*)(XObject, uint32_t, const char *)>(tags, 4)(tags, kMatr, "x"), (KxResult)0x80000009u);
  int32_t count = 0;
  // The count covers entries, not distinct types, so the repeated kMatr counts twice; "blue" is
  // reached by its index 2.
  EXPECT_EQ(Slot<KxResult (*)(XObject, int32_t *)>(tags, 5)(tags, &count), 0);
  EXPECT_EQ(count, 3);
  uint32_t code = 0;
  EXPECT_EQ(Slot<KxResult (*)(XObject, int32_t, uint32_t *, const char **)>(tags, 6)(tags, 2, &code, &text), 0);
  EXPECT_EQ(code, kMatr);
  EXPECT_STREQ(text, "blue");
  EXPECT_EQ(Slot<KxResult (*)(XObject, int32_t, uint32_t *, const char **)>(tags, 6)(tags, 3, &code, &text), (KxResult)0x80000015u);
  XObjectRelease(tags);
  EXPECT_EQ(AttribCount(c), 0);  // no source mesh
  XObjectRelease(c);

  // B-spline polygons: closed when the first and the last vertex are the same point.
  ASSERT_EQ(IKxMeshStartup(), 1);  // mesh objects
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> v;
  for (double x : {0.0, 1.0, 2.0, 3.0}) {
    double pos[3] = {x, x * x, 0};
    v.push_back(MeshNewVertex(mesh, pos));
  }
  // Starts and ends on the same Vertex pointer, which is what makes the polygon closed.
  std::vector<Vertex *> ring = {v[0], v[1], v[2], v[0]};
  Polygon *open = MeshNewPolygon(mesh, BSPLPolyType(), 4, v.data(), 0);
  Polygon *closed = MeshNewPolygon(mesh, BSPLPolyType(), 4, ring.data(), 0);
  // Announced once, after both polygons exist and before SplineEncode reads them.
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  for (auto [polygon, isOpen] : {std::pair<Polygon *, int>{open, 1}, {closed, 0}}) {
    Spline *s = SplineEncode(mesh, polygon);
    ASSERT_NE(s, nullptr);
    XObject curve = CurveAccessorAlloc(s, nullptr, nullptr, 0);
    // The attributes are queried after this, so the accessor's own copy has to carry the link to
    // the mesh and polygon.
    SplineDestroy(s);
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(CurveOps(curve)->Open(curve), isOpen);
    XObject attrs = XObjectQuery(curve, GUIDLookup(ATTRIBUTES_IID_TEXT));
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(Slot<AttrCountFunc>(attrs, ATTR_SLOT_COUNT)(attrs), 2);
    const char *name = nullptr;
    int32_t index = -1, storage = -1;
    EXPECT_EQ(Slot<AttrNameFunc>(attrs, ATTR_SLOT_NAME)(attrs, 0, &name), 0);
    EXPECT_STREQ(name, "mesh");
    EXPECT_EQ(Slot<AttrNameFunc>(attrs, ATTR_SLOT_TYPENAME)(attrs, 0, &name), 0);
    EXPECT_STREQ(name, "mesh");
    EXPECT_EQ(Slot<AttrLookupFunc>(attrs, ATTR_SLOT_LOOKUP)(attrs, "mesh", &index), 0);
    EXPECT_EQ(index, 0);
    // Names are matched by case: "Mesh" is not found.
    EXPECT_EQ(Slot<AttrLookupFunc>(attrs, ATTR_SLOT_LOOKUP)(attrs, "Mesh", &index), (KxResult)0x80000000u);
    EXPECT_EQ(Slot<AttrTypeFunc>(attrs, ATTR_SLOT_TYPE)(attrs, 0, &storage), 0);
    EXPECT_EQ(storage, 0);
    XObject value = nullptr;
    // The value comes back as a new reference that the caller releases, as the next lines do.
    EXPECT_EQ(Slot<AttrValueFunc>(attrs, ATTR_SLOT_VALUE)(attrs, 0, &value, 0), 0);
    EXPECT_EQ(MeshExtractNEW(value), mesh);
    if (value)
      XObjectRelease(value);
    // "polygon": an accessor of the source mesh whose current polygon is the source polygon.
    EXPECT_EQ(Slot<AttrNameFunc>(attrs, ATTR_SLOT_NAME)(attrs, 1, &name), 0);
    EXPECT_STREQ(name, "polygon");
    EXPECT_EQ(Slot<AttrNameFunc>(attrs, ATTR_SLOT_TYPENAME)(attrs, 1, &name), 0);
    EXPECT_STREQ(name, "objref");
    value = nullptr;
    EXPECT_EQ(Slot<AttrValueFunc>(attrs, ATTR_SLOT_VALUE)(attrs, 1, &value, 0), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ((Polygon *)XCOM_METHOD(value, IKXPOLYGON2_SLOT_Current, IKxPolygon2_CurrentFunc)(value), polygon);
    XObjectRelease(value);
    int32_t i = 0;
    // Two different refusals: attribute 0 exists but holds no integer, while index 2 lies past the
    // two attributes. Writing gets a third code, since the attributes are read-only.
    EXPECT_EQ(Slot<AttrGetIntFunc>(attrs, ATTR_SLOT_GETINT)(attrs, 0, &i), (KxResult)0x80000000u);
    EXPECT_EQ(Slot<AttrGetIntFunc>(attrs, ATTR_SLOT_GETINT)(attrs, 2, &i), (KxResult)0x80000015u);
    EXPECT_EQ(Slot<AttrSetIntFunc>(attrs, ATTR_SLOT_SETINT)(attrs, 0, 1), (KxResult)0x80000001u);
    XObjectRelease(attrs);
    XObjectRelease(curve);
  }
  // The mesh goes last, after the curves and attribute objects that refer to it were released in
  // the loop.
  MeshDestroy(mesh);
  IKxMeshShutdown();
}

}  // namespace
