// The mesh access objects, called only through their C method tables.
// Meshes are built from Wavefront OBJ text as tinyobjloader (Debian's
// python3-tinyobjloader) reads it; numpy gives the bounds and a Python set
// of undirected face edges gives the edge table, each edge with the number
// of faces on it and each point with its number of neighbours.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <brevik/guid.h>
#include <brevik/plug.h>

#include "faultinject.h"
#include "meshobj.h"
#include "meshtest.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "testfiles.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The tests expect this result for more than an index at or past the count. It also answers a
// lookup by name in a map type that lacks the name, and the creation of a map whose type is not
// known.
const KxResult kRange = (KxResult)0x80000015u;

// ---- The input and its oracle ------------------------------------------------------

// A jittered torus of quads, a pentagon, a fan of triangles round a centre,
// a quad that repeats a point, and a point that no face uses.
std::string Shapes() {
  std::ostringstream o;
  char b[128];
  const int nu = 12, nv = 7;
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      // The ring has radius 2 and the tube 0.7. The jitter moves x alone, by 0.01 times a
      // remainder from 0 to 4: i = 1, j = 0 gives 7 % 5 = 2 and a shift of 0.02. With the offsets
      // in y and z this keeps the bounds from being symmetric about the origin.
      double u = 2 * M_PI * i / nu, v = 2 * M_PI * j / nv, r = 2 + 0.7 * cos(v);
      // Rounding to seven digits costs nothing here. The mesh and the expected values are both
      // taken from the floats the oracle parsed out of this text, not from the doubles computed
      // above.
      snprintf(b, sizeof b, "v %.7g %.7g %.7g\n", r * cos(u) + 0.01 * ((i * 7 + j) % 5),
               r * sin(u) - 3.5, 0.7 * sin(v) + 0.25);
      o << b;
    }
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      // OBJ indices start at 1, and the remainders close the ring in both directions. The last
      // quad, i = 11 and j = 6, has a = 84, c = 7, c2 = 1 and a2 = 78.
      int a = i * nv + j + 1, c = ((i + 1) % nu) * nv + j + 1;
      int a2 = i * nv + (j + 1) % nv + 1, c2 = ((i + 1) % nu) * nv + (j + 1) % nv + 1;
      o << "f " << a << " " << c << " " << c2 << " " << a2 << "\n";
    }
  // base is the number of points written so far, so the next point is base + 1 in OBJ numbering.
  // It must grow with each group of points or the later faces refer to the wrong ones. Here it is
  // 84, which is also the number of quads, so the pentagon becomes face 84 counted from 0.
  int base = nu * nv;
  for (int k = 0; k < 5; k++) {
    snprintf(b, sizeof b, "v %.7g %.7g 4.5\n", 6 + cos(2 * M_PI * k / 5), sin(2 * M_PI * k / 5));
    o << b;
  }
  o << "f";
  for (int k = 1; k <= 5; k++)
    o << " " << base + k;
  o << "\n";
  base += 5;
  o << "v -7.25 0 0\n";
  for (int k = 0; k < 6; k++) {
    snprintf(b, sizeof b, "v %.7g %.7g 0\n", -7.25 + cos(2 * M_PI * k / 6), sin(2 * M_PI * k / 6));
    o << b;
  }
  for (int k = 0; k < 6; k++)
    o << "f " << base + 1 << " " << base + 2 + k << " " << base + 2 + (k + 1) % 6 << "\n";
  base += 7;
  o << "v 9 9 9\nv 10 9 9\nv 10 10 9\n";
  // The repeated point makes a face of four corners with three distinct edges, since the step from
  // the second corner to the third joins a point to itself. Both the oracle and the edge checks
  // leave that step out.
  o << "f " << base + 1 << " " << base + 2 << " " << base + 2 << " " << base + 3 << "\n";
  // This point sets the lowest z of the whole input, as the torus reaches down to only about
  // -0.45. Bounds taken from the faces' points alone would therefore fail, and the point also
  // tests an element with no edges.
  o << "v 0.5 0.5 -2.5\n";
  return o.str();
}

// Prints one flat list of numbers: the point and face counts, six bounds, the positions, each face
// with its length first, the edges as low, high and face count, then the neighbours per point.
// Triangulation is off so that polygons keep their corners. Faces on an edge are held in a set, so
// a face that runs along the same edge twice counts once. ReadOracle depends on this exact order.
const char kOracle[] = R"(import sys
import numpy as np
import tinyobjloader
r = tinyobjloader.ObjReader()
c = tinyobjloader.ObjReaderConfig()
c.triangulate = False
if not r.ParseFromString(sys.stdin.read(), '', c):
    sys.exit('tinyobjloader: ' + r.Error())
pos = np.array(r.GetAttrib().vertices, dtype=np.float32).reshape(-1, 3)
faces = []
for s in r.GetShapes():
    ind = s.mesh.numpy_indices().reshape(-1, 3)[:, 0]
    k = 0
    for n in s.mesh.num_face_vertices:
        faces.append([int(i) for i in ind[k:k + n]])
        k += n
edges = {}
for fi, f in enumerate(faces):
    for i in range(len(f)):
        a, b = f[i], f[(i + 1) % len(f)]
        if a != b:
            edges.setdefault(frozenset((a, b)), set()).add(fi)
degree = [0] * len(pos)
for e in edges:
    for p in e:
        degree[p] += 1
out = [len(pos), len(faces)]
out += list(pos.min(axis=0)) + list(pos.max(axis=0)) + list(pos.ravel())
for f in faces:
    out += [len(f)] + f
out += [len(edges)]
for e in sorted(edges, key=sorted):
    out += sorted(e) + [len(edges[e])]
out += degree
print(' '.join(repr(float(x)) for x in out))
)";

// What the mesh is expected to hold, with points and faces numbered from 0 in file order. pos is
// flat, three floats a point, so point i starts at 3 * i. An empty faces list means that the
// oracle gave no usable output.
struct Oracle {
  std::vector<float> pos;
  std::vector<std::vector<int>> faces;
  double lo[3], hi[3];
  std::map<std::pair<int, int>, int> edges;  // (low, high) -> faces on the edge
  std::vector<int> degree;
};

// Unpacks the script's list with a single cursor, k, so each read has to follow the order of the
// prints. Fewer than eight numbers cannot hold the two counts and six bounds. The result then has
// no faces, and Open stops the test on that.
Oracle ReadOracle(const std::string &obj) {
  std::vector<double> v = RunPythonOracle(kOracle, obj);
  Oracle o;
  if (v.size() < 8)
    return o;
  size_t k = 0;
  size_t np = (size_t)v[k++], nf = (size_t)v[k++];
  for (int i = 0; i < 3; i++)
    o.lo[i] = v[k++];
  for (int i = 0; i < 3; i++)
    o.hi[i] = v[k++];
  // The script printed 32-bit floats widened to double, with enough digits to read back the same
  // value, so narrowing them again is exact. The bitwise comparison of positions relies on this.
  for (size_t i = 0; i < 3 * np; i++)
    o.pos.push_back((float)v[k++]);
  for (size_t f = 0; f < nf; f++) {
    std::vector<int> face((size_t)v[k++]);
    for (int &i : face)
      i = (int)v[k++];
    o.faces.push_back(face);
  }
  size_t ne = (size_t)v[k++];
  for (size_t e = 0; e < ne; e++, k += 3)
    o.edges[{(int)v[k], (int)v[k + 1]}] = (int)v[k + 2];
  for (size_t i = 0; i < np; i++)
    o.degree.push_back((int)v[k++]);
  // Every number must have been used. A leftover or an overrun means that this reader and the
  // script no longer agree on the layout.
  EXPECT_EQ(k, v.size());
  return o;
}

// Element i of points and polygons is the mesh's object for point or face i of the oracle, which
// is how the tests translate between pointers and indices. The mesh owns the elements, so the
// pointers end with MeshDestroy.
struct Built {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
};

// The mesh of the oracle's points and faces, in their order.
Built Build(const Oracle &o) {
  Built b;
  b.mesh = MeshCreate();
  MeshBatchBegin(b.mesh);
  for (size_t i = 0; i < o.pos.size(); i += 3) {
    double p[3] = {o.pos[i], o.pos[i + 1], o.pos[i + 2]};
    b.points.push_back(MeshNewVertex(b.mesh, p));
  }
  for (const auto &f : o.faces) {
    // A point that a face repeats is passed twice rather than dropped, so the polygon keeps as
    // many corners as the oracle's face and can be compared corner by corner.
    std::vector<Vertex *> v;
    for (int i : f)
      v.push_back(b.points[i]);
    b.polygons.push_back(MeshNewPolygon(b.mesh, Face(), (uint32_t)v.size(), v.data(), 0));
  }
  MeshChangeEvent(b.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(b.mesh);
  return b;
}

// The OBJ texts the read interface is checked on: the shapes above and the
// mesh tests' common OBJ meshes.
struct ObjInput {
  const char *name;
  std::string (*text)();
};
// ObjInput holds a function without arguments, so the generators that take sizes need these
// wrappers. Cube and Shapes go into the table directly.
std::string SphereText() { return Sphere(12, 24); }
std::string FanText() { return Fan(64); }
std::string MixedText() { return Mixed(40); }
std::string GridText() { return Grid(40, 30); }
// The shapes must stay first, because AccessTest takes entry 0 and relies on its layout. The name
// is used both as the key of the oracle cache and as the test's suffix, so it has to be unique and
// made of letters, digits or underscores, as GoogleTest demands.
const ObjInput kInputs[] = {{"shapes", Shapes}, {"cube", Cube},   {"sphere", SphereText},
                            {"fan", FanText},   {"mixed", MixedText}, {"grid", GridText}};

// Each input's oracle, read once.
const Oracle &OracleOf(const ObjInput &in) {
  // The fixtures keep a pointer to the returned Oracle. That works because the cache is static and
  // a std::map does not move its entries when others are added. The script runs once for each
  // input, however many tests use it.
  static std::map<std::string, Oracle> cache;
  auto it = cache.find(in.name);
  if (it == cache.end())
    it = cache.emplace(in.name, ReadOracle(in.text())).first;
  return it->second;
}

// A mesh built from an oracle and a "mesh.ro" object over it.
class BuiltMesh {
 protected:
  // A failed assertion returns from this function only, leaving ro_ null if no object was made.
  // TearDown looks at ro_ for that reason and then skips Close. The check for faces comes before
  // Build, so a failed oracle leaves no mesh behind.
  void Open(const Oracle &o) {
    oracle_ = &o;
    ASSERT_FALSE(o.faces.empty());
    built_ = Build(o);
    ro_ = MeshToExport(built_.mesh, 0);
    ASSERT_NE(ro_, nullptr);
  }
  // The object goes first, while its mesh still exists. An object made by MeshToExport does not
  // own the mesh, so the mesh has to be destroyed separately.
  void Close() {
    XObjectRelease(ro_);
    MeshDestroy(built_.mesh);
  }
  // A pointer that is not among the points gives the number of points, one more than the highest
  // index. Such an element then shows up as a mismatch in the comparisons.
  int IndexOf(Vertex *v) const {
    return (int)(std::find(built_.points.begin(), built_.points.end(), v) - built_.points.begin());
  }
  // Puts the lower index first, as the oracle does with its sorted pairs. An edge from point 5 to
  // point 2 becomes {2, 5}, so the direction in which the mesh stores an edge does not matter.
  std::pair<int, int> Key(const MeshEdgeInfo &e) const {
    int a = IndexOf(e.a), b = IndexOf(e.b);
    return {std::min(a, b), std::max(a, b)};
  }
  void CheckBoundsCountsAndPositions();
  void CheckEdges();
  const Oracle *oracle_ = nullptr;
  Built built_;
  XObject ro_ = nullptr;
};

// The shapes above, for the checks that rely on their layout.
class AccessTest : public ::testing::Test, public BuiltMesh {
 protected:
  void SetUp() override { Open(OracleOf(kInputs[0])); }
  void TearDown() override {
    if (ro_)
      Close();
  }
};

class AccessObjTest : public ::testing::TestWithParam<ObjInput>, public BuiltMesh {
 protected:
  void SetUp() override { Open(OracleOf(GetParam())); }
  void TearDown() override {
    if (ro_)
      Close();
  }
};

// ---- Bounds, counts and positions ------------------------------------------------------

void BuiltMesh::CheckBoundsCountsAndPositions() {
  const Oracle &o = *oracle_;
  BBox box;
  // The number after the object is the method's position in the interface's table. The interfaces'
  // own methods start at 3.
  ASSERT_EQ(Call<KxResult>(ro_, 3, &box), 0);
  // The limits are floats widened to double, so they and their difference must match exactly. The
  // centre may be computed by steps that round differently, and is allowed a few units in the last
  // place.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(box.minimum[i], o.lo[i]) << i;
    EXPECT_EQ(box.maximum[i], o.hi[i]) << i;
    EXPECT_EQ(box.extent[i], o.hi[i] - o.lo[i]) << i;
    EXPECT_DOUBLE_EQ(box.centre[i], (o.hi[i] + o.lo[i]) / 2) << i;
  }
  uint32_t np = (uint32_t)o.pos.size() / 3, nf = (uint32_t)o.faces.size();
  EXPECT_EQ(Call<uint32_t>(ro_, 4), np);
  EXPECT_EQ(Call<uint32_t>(ro_, 5), nf);
  // Mismatches are summed and checked once, so a broken mesh gives one failure instead of one for
  // each point. The positions are compared as bytes, which also tells 0 from -0. Slot 39 is
  // checked as the inverse of slot 16: from the point back to its index.
  int mismatches = 0;
  for (uint32_t i = 0; i < np; i++) {
    float f[3];
    MeshPointInfo pi;
    ASSERT_EQ(Call<KxResult>(ro_, 17, i, f), 0);
    ASSERT_EQ(Call<KxResult>(ro_, 16, i, &pi), 0);
    mismatches += memcmp(f, &o.pos[3 * i], sizeof f) != 0 || memcmp(pi.position, f, sizeof f) != 0 ||
                  pi.point != built_.points[i] || Call<int32_t>(ro_, 39, pi.point) != (int32_t)i;
  }
  EXPECT_EQ(mismatches, 0);
  for (uint32_t i = 0; i < nf; i++) {
    MeshPolygonInfo info;
    ASSERT_EQ(Call<KxResult>(ro_, 18, i, &info), 0);
    EXPECT_EQ(info.polygon, built_.polygons[i]);
    EXPECT_STREQ(info.typeName, "face");
    // This has to stop the test when it fails, because the loop below indexes info.vertices by the
    // length of the oracle's face.
    ASSERT_EQ(info.vertexCount, o.faces[i].size());
    for (size_t k = 0; k < o.faces[i].size(); k++)
      EXPECT_EQ(IndexOf(info.vertices[k]), o.faces[i][k]);
    EXPECT_EQ(Call<int32_t>(ro_, 40, info.polygon), (int32_t)i);
  }
  // The sevens show whether a refused call writes to its output. The first index refused is the
  // count itself, and 0xFFFFFFFF checks that an index which would be -1 as a signed number is
  // refused as well.
  float f[3] = {7, 7, 7};
  MeshPointInfo pi;
  MeshPolygonInfo poly;
  EXPECT_EQ(Call<KxResult>(ro_, 17, np, f), kRange);
  EXPECT_EQ(f[0], 7.0f);
  EXPECT_EQ(Call<KxResult>(ro_, 16, np, &pi), kRange);
  EXPECT_EQ(Call<KxResult>(ro_, 18, nf, &poly), kRange);
  EXPECT_EQ(Call<KxResult>(ro_, 18, 0xFFFFFFFFu, &poly), kRange);
}

TEST(Access, CountsInsideAnOpenBatchAndBoundsOfNoPoint) {
  Mesh *m = MeshCreate();
  XObject ro = MeshToExport(m, 0);
  // Without points the call leaves the caller's minimum and maximum as they are, but still works
  // out the other two fields from them: the extent in y is 5 - 2 = 3 and the centre in x is (1 +
  // 4) / 2 = 2.5.
  BBox box = {{1, 2, 3}, {4, 5, 6}, {0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(Call<KxResult>(ro, 3, &box), 0);
  EXPECT_EQ(box.minimum[0], 1.0);
  EXPECT_EQ(box.maximum[2], 6.0);
  EXPECT_EQ(box.extent[1], 3.0);
  EXPECT_EQ(box.centre[0], 2.5);
  std::vector<Vertex *> v = AddLine(m, 5);
  MeshBatchBegin(m);
  // The counts and indices must follow the deletions at once, before the batch ends. With points 1
  // and 3 gone, three remain, index 2 means the old point 4 and index 3 is out of range.
  MeshDeleteElement(m, MESH_KIND_POINT, v[1]);
  MeshDeleteElement(m, MESH_KIND_POINT, v[3]);
  EXPECT_EQ(Call<uint32_t>(ro, 4), 3u);
  MeshPointInfo pi;
  ASSERT_EQ(Call<KxResult>(ro, 16, 2u, &pi), 0);
  EXPECT_EQ(pi.point, v[4]);
  EXPECT_EQ(Call<KxResult>(ro, 16, 3u, &pi), kRange);
  ASSERT_EQ(Call<KxResult>(ro, 3, &box), 0);
  EXPECT_EQ(box.maximum[0], 4.0);  // the live points 0, 2 and 4
  MeshBatchEnd(m);
  EXPECT_EQ(Call<uint32_t>(ro, 4), 3u);
  XObjectRelease(ro);
  MeshDestroy(m);
}

// ---- Edges ------------------------------------------------------------------------------

void BuiltMesh::CheckEdges() {
  const Oracle &o = *oracle_;
  EXPECT_EQ(Call<uint32_t>(ro_, 6), (uint32_t)o.edges.size());
  std::map<std::pair<int, int>, int> seen;
  MeshEdgeInfo e;
  // A record with a null edge asks for the first edge, and each call then replaces the record with
  // the one after it. The same record must therefore be passed back every time. The end is a
  // result of 0 with a null edge and cleared fields, not an error code.
  memset(&e, 0, sizeof e);
  int steps = 0;
  for (;;) {
    ASSERT_EQ(Call<KxResult>(ro_, 8, &e), 0);
    if (!e.edge)
      break;
    // The cap turns an iteration that runs in a circle into a failure instead of a hang.
    ASSERT_LT(++steps, 10000);
    seen[Key(e)]++;
    EXPECT_EQ(e.indexA, (uint32_t)IndexOf(e.a));
    EXPECT_EQ(e.indexB, (uint32_t)IndexOf(e.b));
    auto it = o.edges.find(Key(e));
    ASSERT_NE(it, o.edges.end());
    EXPECT_EQ(e.polygonCount, (uint32_t)it->second);
  }
  EXPECT_EQ(e.a, nullptr);
  EXPECT_EQ(e.polygonCount, 0u);
  // As many different edges as the oracle has, each one found in the oracle above and each seen
  // once, together prove that none is missed or repeated.
  ASSERT_EQ(seen.size(), o.edges.size());
  for (auto &s : seen)
    EXPECT_EQ(s.second, 1) << s.first.first << "-" << s.first.second;

  // By index, by points and from a record: the same records.
  std::set<std::pair<int, int>> byIndex;
  for (uint32_t i = 0; i < o.edges.size(); i++) {
    ASSERT_EQ(Call<KxResult>(ro_, 7, i, &e), 0);
    byIndex.insert(Key(e));
    MeshEdgeInfo again, info;
    // The ends are passed in reverse on purpose, since the lookup by points has to find the edge
    // in either direction. The comparison after it includes the polygons pointer, so both records
    // must refer to the same array and not to equal copies.
    ASSERT_EQ(Call<KxResult>(ro_, 12, e.b, e.a, &again), 0);
    EXPECT_EQ(again.edge, e.edge);
    ASSERT_EQ(Call<KxResult>(ro_, 11, e.edge, &info), 0);
    EXPECT_TRUE(info.edge == e.edge && info.a == e.a && info.b == e.b && info.indexA == e.indexA &&
                info.indexB == e.indexB && info.polygons == e.polygons &&
                info.polygonCount == e.polygonCount);
    for (uint32_t k = 0; k < e.polygonCount; k++) {
      Polygon *p = e.polygons[k];
      EXPECT_NE(std::find(p->vertices, p->vertices + p->vertexCount, e.a), p->vertices + p->vertexCount);
      EXPECT_NE(std::find(p->vertices, p->vertices + p->vertexCount, e.b), p->vertices + p->vertexCount);
    }
  }
  EXPECT_EQ(byIndex.size(), o.edges.size());
  // The record still holds the last edge here, so the null that follows shows that a refused index
  // clears the edge. The points call above behaves differently and leaves its output alone.
  EXPECT_EQ(Call<KxResult>(ro_, 7, (uint32_t)o.edges.size(), &e), kRange);
  EXPECT_EQ(e.edge, nullptr);
  // Searches down from the last point. In the shapes that point has no edges, so the search ends
  // at once. If the first point is joined to all the others, far reaches 0 and the check is left
  // out. The pair {0, far} is already in the oracle's low-to-high order.
  int far = (int)built_.points.size() - 1;  // a point not joined to the first
  while (far > 0 && o.edges.count({0, far}))
    far--;
  if (far > 0) {
    EXPECT_EQ(Call<KxResult>(ro_, 12, built_.points[0], built_.points[far], &e), KXe_NOTFOUND);
  }
  EXPECT_EQ(Call<KxResult>(ro_, 11, (MeshEdge *)nullptr, &e), KXe_NOTFOUND);

  // The edges at every point and of every polygon.
  int degreeMismatches = 0;
  for (size_t i = 0; i < built_.points.size(); i++) {
    MeshEdge **list = nullptr;
    // The result is the number of edges and the list comes back through the pointer. The number
    // must equal the point's neighbours, which is 0 for a point that no face uses, and each edge
    // listed must have the point at one end.
    uint32_t n = Call<uint32_t>(ro_, 13, built_.points[i], &list);
    degreeMismatches += n != (uint32_t)o.degree[i];
    for (uint32_t k = 0; k < n; k++)
      degreeMismatches += list[k]->a != built_.points[i] && list[k]->b != built_.points[i];
  }
  EXPECT_EQ(degreeMismatches, 0);
  for (size_t f = 0; f < o.faces.size(); f++) {
    // Built from the face's corners in turn, closing from the last to the first. For the quad that
    // repeats a point this gives three edges, which is what the mesh has to report for it.
    std::set<std::pair<int, int>> want;
    for (size_t k = 0; k < o.faces[f].size(); k++) {
      int a = o.faces[f][k], b = o.faces[f][(k + 1) % o.faces[f].size()];
      if (a != b)
        want.insert({std::min(a, b), std::max(a, b)});
    }
    MeshEdge **list = nullptr;
    uint32_t n = Call<uint32_t>(ro_, 14, built_.polygons[f], &list);
    std::set<std::pair<int, int>> got;
    for (uint32_t k = 0; k < n; k++) {
      int a = IndexOf(list[k]->a), b = IndexOf(list[k]->b);
      got.insert({std::min(a, b), std::max(a, b)});
    }
    EXPECT_EQ(got, want) << "face " << f;
  }
}

TEST_P(AccessObjTest, BoundsCountsAndPositionsMatchNumpyAndTinyObj) {
  CheckBoundsCountsAndPositions();
}
TEST_P(AccessObjTest, EdgeIterationVisitsEachUndirectedFaceEdgeOnce) { CheckEdges(); }
INSTANTIATE_TEST_SUITE_P(Obj, AccessObjTest, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<ObjInput> &i) { return i.param.name; });

TEST_F(AccessTest, EdgeVectorMidpointAndMarkedEdgeCounts) {
  MeshEdgeInfo e;
  ASSERT_EQ(Call<KxResult>(ro_, 7, 0u, &e), 0);
  const float *a = MeshVertexPosV(built_.mesh, e.a), *b = MeshVertexPosV(built_.mesh, e.b);
  double d[3];
  float mid[3];
  // The vector runs from a to b, so its sign depends on how the record orders the ends. The
  // expected value widens both floats before subtracting, because a subtraction in float could
  // round.
  ASSERT_EQ(Call<KxResult>(ro_, 9, (const MeshEdgeInfo *)&e, d), 0);
  ASSERT_EQ(Call<KxResult>(ro_, 10, (const MeshEdgeInfo *)&e, mid), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(d[i], (double)b[i] - (double)a[i]);
    // The comparison is exact, so it repeats the order of operations: the midpoint is worked out
    // in double, starting from b, and rounded to float once at the end.
    EXPECT_EQ(mid[i], (float)((double)b[i] + ((double)a[i] - (double)b[i]) * 0.5));
  }

  // Marks on every third edge; the counts of the three kinds of test.
  uint32_t total = (uint32_t)oracle_->edges.size(), marked = 0;
  // marked counts the edges as they are marked, which is a third of the total rounded up. The
  // shapes have 188 edges: 168 on the torus, 5 on the pentagon, 12 in the fan and 3 on the last
  // quad. That gives 63 marked and 125 unmarked.
  for (uint32_t i = 0; i < total; i += 3, marked++) {
    ASSERT_EQ(Call<KxResult>(ro_, 7, i, &e), 0);
    MeshMarkEdge(e.edge, 0x0001);
  }
  // The low half of the mask names marks that must be set, the high half marks that must be clear.
  // Zero asks for nothing and matches every edge, while 0x00010001 wants the same mark both set
  // and clear and so matches none.
  EXPECT_EQ(MeshNumMarkedEdges(built_.mesh, 0), total);
  EXPECT_EQ(MeshNumMarkedEdges(built_.mesh, 0x0001), marked);
  EXPECT_EQ(MeshNumMarkedEdges(built_.mesh, 0x00010000), total - marked);
  EXPECT_EQ(MeshNumMarkedEdges(built_.mesh, 0x00010001), 0u);

  // Deleting the pentagon drops its five edges; the marks of the rest stay.
  Polygon *pentagon = built_.polygons[12 * 7];
  ASSERT_EQ(pentagon->vertexCount, 5);
  uint32_t pentagonMarked = 0;
  MeshEdge **list = nullptr;
  uint32_t n = Call<uint32_t>(ro_, 14, pentagon, &list);
  ASSERT_EQ(n, 5u);
  // Counted before the polygon is deleted, as its edges go with it. The pentagon shares no edge
  // with another face, so the total falls by exactly five.
  for (uint32_t k = 0; k < n; k++)
    pentagonMarked += list[k]->marks & 1;
  MeshBatchBegin(built_.mesh);
  MeshDeleteElement(built_.mesh, MESH_KIND_POLYGON, pentagon);
  MeshChangeEvent(built_.mesh, MESH_CHG_POLYGONS);
  MeshBatchEnd(built_.mesh);
  EXPECT_EQ(Call<uint32_t>(ro_, 6), total - 5);
  EXPECT_EQ(MeshNumMarkedEdges(built_.mesh, 0x0001), marked - pentagonMarked);
}

// Every datum the methods read, built for an instance that a failure may
// interrupt anywhere: the partial data goes with the instance.  The
// instance's own topology change makes it build its own entries (an
// instance without one is served by its source's).
void OwnChanges(Mesh *inst) { MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS); }
void BuildDerived(Mesh *inst) {
  MeshEdgeIndexValidate(inst);
  MeshGNValidate(inst);
  MeshMPValidate(inst);
  // The octree's validation catches its own failure and answers null: passed on as the
  // allocation failure it was.
  if (!MeshOTValidatePCount(inst, nullptr))
    CkptThrow(KXe_OUTOFMEMORY);
}

TEST_F(AccessTest, EveryAllocationFailureOfTheDerivedDataIsTakenBack) {
  // The entry zones hold a block already, and the element slot arrays have
  // room for one instance's slots (a first instance's, whose indices the
  // runs reuse).
  Mesh *first = MeshInstCreate(built_.mesh, 0);
  OwnChanges(first);
  BuildDerived(first);
  Mesh *warm = MeshInstCreate(built_.mesh, 0);
  OwnChanges(warm);
  BuildDerived(warm);
  MeshDestroy(first);
  int64_t n = SweepAllocationFailures(
      [](void *base) {
        Mesh *inst = MeshInstCreate((Mesh *)base, 0);
        // Arms the cleanup straight after the instance is created. A failure in any later step
        // then destroys the instance along with whatever part of its data was built.
        CkptArm1(1, Arm1<Mesh *, MeshDestroy>, inst);
        OwnChanges(inst);
        BuildDerived(inst);
      },
      built_.mesh);
  // A small number would mean that the sweep found hardly any allocation to fail, and so had shown
  // little.
  EXPECT_GT(n, 8);
  // Built whole, the instance's table is the source's.
  Mesh *inst = MeshInstCreate(built_.mesh, 0);
  EXPECT_EQ(MeshGetEdgeIndexCount(inst, MeshEdgeIndexValidate(inst)), oracle_->edges.size());
  MeshDestroy(inst);
  MeshDestroy(warm);
}

// ---- Tags and names -------------------------------------------------------------------------

TEST_F(AccessTest, TagsMaterialsAndParts) {
  Polygon *p = built_.polygons[0];
  // MATR and PART come from the mesh's defaults.
  uint32_t n = Call<uint32_t>(ro_, 22, p);
  ASSERT_EQ(n, 2u);
  const char *text = "untouched";
  // The index just past the last tag returns 0 and leaves the text pointer as it was, so a caller
  // must look at the returned tag before using the text.
  EXPECT_EQ(Call<uint32_t>(ro_, 23, p, n, &text), 0u);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(Call<uint32_t>(ro_, 23, p, 0u, &text), PTAG_MATR);
  EXPECT_STREQ(text, "Default");
  EXPECT_EQ(Call<uint32_t>(ro_, 23, p, 1u, &text), PTAG_PART);
  EXPECT_STREQ(Call<const char *>(ro_, 24, p, PTAG_PART), "Default");
  EXPECT_EQ(Call<const char *>(ro_, 24, p, PTAG_PICK), nullptr);

  // The expected list shows the rules. Steel is used twice and listed once, glass sorts before
  // Rubber regardless of case, and Rubber 9 comes before Rubber 10 because digits are compared as
  // numbers. Default is there because the remaining polygons still carry it.
  const char *materials[] = {"Steel", "glass", "Rubber 10", "Rubber 9", "Steel"};
  for (int i = 0; i < 5; i++)
    PTagSet(built_.polygons[i], PTAG_MATR, materials[i]);
  PTagSet(built_.polygons[6], PTAG_MATR, "Hidden");
  // With this mark set, the polygon's material must not appear in the list, although no other
  // polygon uses it.
  MeshMarkPolygon(built_.polygons[6], 0x8000);
  PTagSet(built_.polygons[7], PTAG_PART, "Lid");
  MeshChangeEvent(built_.mesh, MESH_CHG_EDIT4);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < Call<uint32_t>(ro_, 25); i++)
    got.push_back(Call<const char *>(ro_, 26, i));
  EXPECT_EQ(got, (std::vector<std::string>{"Default", "glass", "Rubber 9", "Rubber 10", "Steel"}));
  EXPECT_EQ(Call<const char *>(ro_, 26, 5u), nullptr);
  ASSERT_EQ(Call<uint32_t>(ro_, 27), 2u);
  EXPECT_STREQ(Call<const char *>(ro_, 28, 0u), "Default");
  EXPECT_STREQ(Call<const char *>(ro_, 28, 1u), "Lid");
}

// ---- Maps -------------------------------------------------------------------------------

const float *Ramp(void *, void *first, void *second) {
  static thread_local float v[2];
  v[0] = second ? 2.0f : 1.0f;
  v[1] = (float)((uintptr_t)first & 0xF);
  return v;
}

TEST_F(AccessTest, MapsByIndexNameValueAndEdgeValue) {
  Mesh *m = built_.mesh;
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "Texture", 1);
  VMap *weight = VMapFindPublic(m, VMAP_WGHT, "Weight", 1);
  VMap *crease = VMapFindPublic(m, VMAP_SUBV, "Crease", 1);
  VMapCreateTemp(m, VMAP_WGHT, "Scratch");
  // Type 0 stands for all types, here and in the lookup by name below, where it finds Crease
  // although that is a VMAP_SUBV map. Asking for the same name as VMAP_TXUV must fail.
  EXPECT_EQ(Call<uint32_t>(ro_, 15, 0u), VMapCount(m, 0));
  EXPECT_EQ(Call<uint32_t>(ro_, 15, VMAP_WGHT), 1u);  // the temporary one is hidden
  MeshMapInfo info;
  ASSERT_EQ(Call<KxResult>(ro_, 31, VMAP_WGHT, 0u, &info), 0);
  EXPECT_EQ(info.map, weight);
  EXPECT_EQ(info.type, VMAP_WGHT);
  EXPECT_STREQ(info.name, "Weight");
  EXPECT_EQ(info.dimension, 1u);
  EXPECT_EQ(Call<KxResult>(ro_, 31, VMAP_WGHT, 1u, &info), kRange);
  ASSERT_EQ(Call<KxResult>(ro_, 32, 0u, "Crease", &info), 0);
  EXPECT_EQ(info.map, crease);
  ASSERT_EQ(Call<KxResult>(ro_, 32, VMAP_WGHT, "Scratch", &info), 0);  // found by name
  EXPECT_EQ(Call<KxResult>(ro_, 32, VMAP_TXUV, "Crease", &info), kRange);
  EXPECT_STREQ(Call<const char *>(ro_, 33, uv), "Texture");

  Vertex *v = built_.points[0];
  Polygon *p = built_.polygons[0];
  const float flat[2] = {0.25f, 0.5f}, corner[2] = {0.75f, 1.0f};
  VMapSet(uv, v, flat);
  VMapPSet(uv, v, p, corner);
  int32_t isCorner = -1;
  EXPECT_EQ(Call<const float *>(ro_, 34, uv, v)[0], 0.25f);
  EXPECT_EQ(Call<const float *>(ro_, 35, uv, p, v, &isCorner)[0], 0.75f);
  EXPECT_EQ(isCorner, 1);
  // Polygon 1 does not even use this point. The lookup falls back to the point's own value and
  // reports 0 through isCorner, and a null polygon is treated the same way.
  EXPECT_EQ(Call<const float *>(ro_, 35, uv, built_.polygons[1], v, &isCorner)[0], 0.25f);
  EXPECT_EQ(isCorner, 0);
  EXPECT_EQ(Call<const float *>(ro_, 35, uv, (Polygon *)nullptr, v, &isCorner)[0], 0.25f);
  EXPECT_EQ(isCorner, 0);
  EXPECT_EQ(Call<const float *>(ro_, 34, weight, v), nullptr);

  // Edge values through the write interface: a pair, and one point for both ends.
  XObject rw = MeshToExport(m, 1);
  // The query returns a reference of its own, so wr and rw are each released at the end.
  XObject wr = XObjectQuery(rw, MeshWriteInterface());
  ASSERT_NE(wr, nullptr);
  MeshEdgeInfo e;
  ASSERT_EQ(Call<KxResult>(ro_, 7, 0u, &e), 0);
  const float sharp = 0.5f, soft = 0.125f;
  ASSERT_EQ(Call<KxResult>(wr, 14, crease, (const MeshEdgeInfo *)&e, &sharp), 0);
  const float *got = Call<const float *>(ro_, 37, crease, (const MeshEdgeInfo *)&e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 0.5f);
  MeshEdgeInfo flipped = e;
  std::swap(flipped.a, flipped.b);
  // The value was stored for the pair in the order a, b and must also be found from b to a.
  ASSERT_NE(Call<const float *>(ro_, 37, crease, (const MeshEdgeInfo *)&flipped), nullptr);
  EXPECT_EQ(Call<const float *>(ro_, 37, weight, (const MeshEdgeInfo *)&e), nullptr);
  MeshEdgeInfo same = e;
  same.b = same.a;
  // With the same point at both ends there is no edge to hold the value, so it is stored as the
  // point's value. VMapGet then finds it without any edge.
  ASSERT_EQ(Call<KxResult>(wr, 14, crease, (const MeshEdgeInfo *)&same, &soft), 0);
  ASSERT_NE(VMapGet(crease, e.a), nullptr);
  EXPECT_EQ(*VMapGet(crease, e.a), 0.125f);

  // In an instance, a virtual map over a listed map stands in for it by index.
  Mesh *inst = MeshInstCreate(m, 0);
  XObject iro = MeshToExport(inst, 0);
  VMap *virt = VMapVirtualize(inst, weight, Ramp, nullptr);
  ASSERT_EQ(Call<KxResult>(iro, 31, VMAP_WGHT, 0u, &info), 0);
  EXPECT_EQ(info.map, virt);
  EXPECT_EQ(Call<const float *>(iro, 34, virt, v)[0], 1.0f);
  // The original map, asked for directly, still answers for itself: it has no value at this point,
  // even in the instance where the virtual map takes its place in the index.
  EXPECT_EQ(Call<const float *>(iro, 34, weight, v), nullptr);
  XObjectRelease(iro);
  MeshDestroy(inst);
  XObjectRelease(wr);
  XObjectRelease(rw);
}

// ---- Geometry ------------------------------------------------------------------------------

TEST(Access, NormalsCentresConvexityAndRays) {
  Mesh *m = MeshCreate();
  // A triangle in the XY plane, and an L-shaped hexagon listed from its reflex corner.
  std::vector<Vertex *> t = AddPoints(m, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  std::vector<Vertex *> l = AddPoints(m, {1, 1, 5, 0, 1, 5, 0, 2, 5, 2, 2, 5, 2, 0, 5, 1, 0, 5});
  Polygon *tri = MeshNewPolygon(m, Face(), 3, t.data(), 0);
  Polygon *hex = MeshNewPolygon(m, Face(), 6, l.data(), 0);
  // The same outline, started at (0, 2) instead of at the reflex corner (1, 1). Only the starting
  // corner and the last argument differ between the two hexagons.
  std::vector<Vertex *> l2(l.begin() + 2, l.end());
  l2.push_back(l[0]), l2.push_back(l[1]);
  Polygon *hex2 = MeshNewPolygon(m, Face(), 6, l2.data(), 1);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  XObject ro = MeshToExport(m, 0);
  const float *n = Call<const float *>(ro, 19, tri);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n[0], 0.0f);
  EXPECT_EQ(n[2], 1.0f);
  double pn[3], c[3];
  ASSERT_EQ(Call<KxResult>(ro, 20, t[0], pn), 0);
  EXPECT_EQ(pn[2], 1.0);
  // The point (1, 1, 5) is the mean of the six corners and also the middle of their bounds. The
  // centroid of the area would lie at about 1.17 in x and y, so that is not what this method
  // returns.
  ASSERT_EQ(Call<KxResult>(ro, 21, hex, c), 0);
  EXPECT_DOUBLE_EQ(c[0], 1.0);
  EXPECT_DOUBLE_EQ(c[1], 1.0);
  EXPECT_DOUBLE_EQ(c[2], 5.0);
  MeshPolygonInfo info = {tri, nullptr, nullptr, 0, 0};
  EXPECT_EQ(Call<int32_t>(ro, 36, (const MeshPolygonInfo *)&info), 1);
  info.polygon = hex;
  // The answer depends on how the polygon is listed. The L gives -1 when it begins at its reflex
  // corner, while the same shape in hex2 gives 1, so a result of 1 does not say that every corner
  // is convex.
  EXPECT_EQ(Call<int32_t>(ro, 36, (const MeshPolygonInfo *)&info), -1);
  info.polygon = hex2;
  EXPECT_EQ(Call<int32_t>(ro, 36, (const MeshPolygonInfo *)&info), 1);

  // A ray down through the triangle hits it at t = 2; one beside it misses.
  double origin[3] = {0.25, 0.25, 2}, down[3] = {0, 0, -1}, normal[3], hit = 0;
  MeshPolygonInfo found;
  ASSERT_EQ(Call<KxResult>(ro, 38, (const double *)origin, (const double *)down, normal, &hit, &found), 0);
  EXPECT_EQ(found.polygon, tri);
  EXPECT_DOUBLE_EQ(hit, 2.0);
  EXPECT_EQ(normal[2], 1.0);
  origin[2] = 10;  // from above, the hexagons (at z 5) come first where they cover the point
  origin[0] = origin[1] = 1.5;
  ASSERT_EQ(Call<KxResult>(ro, 38, (const double *)origin, (const double *)down, normal, &hit, &found), 0);
  // Both hexagons lie in the same plane over the same area, so either may be reported. The
  // distance is the same for both, 10 - 5 = 5.
  EXPECT_TRUE(found.polygon == hex || found.polygon == hex2);
  EXPECT_DOUBLE_EQ(hit, 5.0);
  origin[0] = 3;
  // A miss must leave the distance as the caller set it, which the -1 shows.
  hit = -1;
  EXPECT_EQ(Call<KxResult>(ro, 38, (const double *)origin, (const double *)down, normal, &hit, &found),
            KXe_NOTFOUND);
  EXPECT_EQ(hit, -1.0);

  // The polygons of a point and the points of a polygon.
  MeshPointInfo pi;
  // The index counts the polygons around the point, which come in the order of their creation.
  // Both hexagons use this point, so index 2 is the first to be refused.
  ASSERT_EQ(Call<KxResult>(ro, 29, 0u, l[0], &info), 0);
  EXPECT_EQ(info.polygon, hex);
  ASSERT_EQ(Call<KxResult>(ro, 29, 1u, l[0], &info), 0);
  EXPECT_EQ(info.polygon, hex2);
  EXPECT_EQ(Call<KxResult>(ro, 29, 2u, l[0], &info), kRange);
  ASSERT_EQ(Call<KxResult>(ro, 30, 2u, tri, &pi), 0);
  EXPECT_EQ(pi.point, t[2]);
  EXPECT_EQ(pi.polygonCount, 1u);
  EXPECT_EQ(pi.polygons[0], tri);
  EXPECT_EQ(pi.position[1], 1.0f);
  EXPECT_EQ(Call<KxResult>(ro, 30, 3u, tri, &pi), kRange);
  XObjectRelease(ro);
  MeshDestroy(m);
}

// ---- Writing ------------------------------------------------------------------------------

TEST(Access, WritingThroughTheWriteInterface) {
  Mesh *m = MeshCreate();
  XObject ro = MeshToExport(m, 0);
  EXPECT_STREQ(XObjectType(ro), "mesh.ro");
  EXPECT_EQ(XObjectQuery(ro, MeshWriteInterface()), nullptr);
  XObject rw = MeshToExport(m, 1);
  EXPECT_STREQ(XObjectType(rw), "mesh.rw");
  XObject wr = XObjectQuery(rw, MeshWriteInterface());
  ASSERT_NE(wr, nullptr);
  PortRecorder events((Port *)MeshEventPort(m));

  MeshPointInfo pts[4];
  const float at[4][3] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  for (int i = 0; i < 4; i++) {
    memset(&pts[i], 0, sizeof pts[i]);
    memcpy(pts[i].position, at[i], sizeof at[i]);
    // The method reads the position from the record and writes the new point back into it. The
    // record was cleared first, so a non-null pointer can only come from the call.
    ASSERT_EQ(Call<KxResult>(wr, 3, &pts[i]), 0);
    ASSERT_NE(pts[i].point, nullptr);
  }
  Vertex *quad[4] = {pts[0].point, pts[1].point, pts[2].point, pts[3].point};
  MeshPolygonInfo poly = {nullptr, "face", quad, 4, 0};
  ASSERT_EQ(Call<KxResult>(wr, 4, &poly), 0);
  ASSERT_NE(poly.polygon, nullptr);
  EXPECT_EQ(poly.polygon->vertices[1], quad[1]);  // not reversed
  // Four points and one polygon were made, and each edit must announce itself separately with the
  // same pair of codes. Edits joined into one batch would give a shorter list.
  std::vector<uint32_t> fiveEdits;
  for (int i = 0; i < 5; i++)
    fiveEdits.insert(fiveEdits.end(), {kMetaNote, 0x3});
  EXPECT_EQ(events.CodesFor(m), fiveEdits);
  MeshPolygonInfo bad = {nullptr, "nosuchtype", quad, 4, 0};
  EXPECT_EQ(Call<KxResult>(wr, 4, &bad), KXe_BADARG);
  bad = {nullptr, nullptr, quad, 4, 0};
  EXPECT_EQ(Call<KxResult>(wr, 4, &bad), KXe_BADARG);
  bad = {nullptr, "face", nullptr, 4, 0};
  EXPECT_EQ(Call<KxResult>(wr, 4, &bad), KXe_BADARG);
  // The array has just four entries, so this count, which does not fit in 16 bits, has to be
  // refused before the points are read. None of the refused records may leave a polygon behind:
  // the count checked below is still 1.
  bad = {nullptr, "face", quad, 70000, 0};
  EXPECT_EQ(Call<KxResult>(wr, 4, &bad), KXe_BADARG);
  EXPECT_EQ(bad.polygon, nullptr);
  EXPECT_EQ(Call<uint32_t>(ro, 5), 1u);

  const double to[3] = {1, 1, 1}, by[3] = {0.5, -1, 2};
  // Slot 5 sets the position and slot 10 adds to it: (1, 1, 1) plus (0.5, -1, 2) is (1.5, 0, 3).
  // These values are exact in floating point, so they can be compared for equality.
  ASSERT_EQ(Call<KxResult>(wr, 5, quad[2], to), 0);
  ASSERT_EQ(Call<KxResult>(wr, 10, quad[2], by), 0);
  double now[3];
  MeshVertexPos(m, quad[2], now);
  EXPECT_EQ(now[0], 1.5);
  EXPECT_EQ(now[1], 0.0);
  EXPECT_EQ(now[2], 3.0);

  ASSERT_EQ(Call<KxResult>(wr, 6, poly.polygon, PTAG_PICK, "top;rim"), 0);
  EXPECT_STREQ(Call<const char *>(ro, 24, poly.polygon, PTAG_PICK), "top;rim");
  ASSERT_EQ(Call<KxResult>(wr, 7, PTAG_MATR, "Brass"), 0);
  EXPECT_STREQ(MeshDefaultTag(m, PTAG_MATR), "Brass");
  Vertex *tri[3] = {quad[0], quad[1], quad[2]};
  MeshPolygonInfo second = {nullptr, "face", tri, 3, 0};
  ASSERT_EQ(Call<KxResult>(wr, 4, &second), 0);
  EXPECT_STREQ(TagText(second.polygon, PTAG_MATR), "Brass");
  // Copies the first polygon's tags over the second's. The new default reached only the polygon
  // made after it was set, so the first still has the material Default, and the copy replaces
  // Brass with it.
  ASSERT_EQ(Call<KxResult>(wr, 8, poly.polygon, second.polygon), 0);
  EXPECT_STREQ(TagText(second.polygon, PTAG_PICK), "top;rim");
  EXPECT_STREQ(TagText(second.polygon, PTAG_MATR), "Default");
  ASSERT_EQ(Call<KxResult>(wr, 9, second.polygon), 0);
  EXPECT_EQ(second.polygon->tagCount, 0);

  MeshMapInfo map;
  uint32_t before = Call<uint32_t>(ro, 15, VMAP_WGHT);
  ASSERT_EQ(Call<KxResult>(wr, 11, VMAP_WGHT, "Heat", &map), 0);
  EXPECT_EQ(Call<uint32_t>(ro, 15, VMAP_WGHT), before + 1);
  MeshMapInfo again;
  // Asking again for the same type and name returns the existing map, so a caller need not look
  // for it first.
  ASSERT_EQ(Call<KxResult>(wr, 11, VMAP_WGHT, "Heat", &again), 0);
  EXPECT_EQ(again.map, map.map);
  EXPECT_EQ(Call<KxResult>(wr, 11, 0x12345678u, "Nothing", &again), kRange);
  const float hot = 0.75f, hotter = 0.875f;
  ASSERT_EQ(Call<KxResult>(wr, 12, map.map, quad[0], &hot), 0);
  EXPECT_EQ(*VMapGet(map.map, quad[0]), 0.75f);
  // A different value seen from a polygon becomes that corner's value.
  ASSERT_EQ(Call<KxResult>(wr, 13, map.map, poly.polygon, quad[0], &hotter), 0);
  EXPECT_EQ(*VMapGet(map.map, quad[0]), 0.75f);
  // Setting the value from the polygon left the point's own value at 0.75, so other polygons at
  // this point go on seeing that.
  EXPECT_EQ(*VMapEGet(map.map, quad[0], poly.polygon), 0.875f);

  XObjectRelease(wr);
  XObjectRelease(rw);
  XObjectRelease(ro);
  MeshDestroy(m);
}

// ---- The objects ----------------------------------------------------------------------------

XCOMMethod gNoMethods[3] = {nullptr, nullptr, nullptr};

TEST(Access, ObjectsOwnershipExtractionAndQueries) {
  Mesh *m = MeshCreate();
  XObject ro = MeshToExport(m, 0), rw = MeshToExport(m, 1);
  EXPECT_EQ(MeshFromExport(ro), m);
  EXPECT_EQ(MeshFromExport(rw), m);
  MeshTracker *t = MeshTrackerForMesh(m);
  XObject tracker = MeshTrackerToExport(t);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(MeshFromExport(tracker), nullptr);
  EXPECT_EQ(MeshFromExport(nullptr), nullptr);
  // An object that answers only to an invented interface. MeshFromExport has to recognise objects
  // that are not its own and return null for them, as it does for the tracker.
  TestObject *foreign = new TestObject;
  GUID iid;
  GUIDDecode(&iid, "9E3B3E1C-2A4B-4C51-8B7D-0F1E2D3C4B5A");
  foreign->Add(&iid, gNoMethods);
  EXPECT_EQ(MeshFromExport(foreign->Ifc()), nullptr);
  XObjectRelease(foreign->Ifc());
  EXPECT_EQ(MeshToExport(nullptr, 0), nullptr);

  // Released, a plain object leaves its mesh alone.
  XObjectRelease(ro);
  XObjectRelease(rw);
  EXPECT_EQ(MeshNumVrts(m), 0u);
  AddLine(m, 2);
  EXPECT_EQ(MeshNumVrts(m), 2u);

  // The interfaces by their published identifiers.
  GUID read, write;
  GUIDDecode(&read, MESH_READ_IID_TEXT);
  GUIDDecode(&write, MESH_WRITE_IID_TEXT);
  EXPECT_EQ(memcmp(&read, MeshReadInterface(), sizeof read), 0);
  EXPECT_EQ(memcmp(&write, MeshWriteInterface(), sizeof write), 0);

  // Behind a translator that presents another interface on the read interface.
  // The translator stays registered after the test and keeps both pointers.
  static XCOMMethod translated[4] = {nullptr, nullptr, nullptr, nullptr};
  static GUID presented;
  GUIDDecode(&presented, "3C1D6E2A-7B44-4F0E-9D21-6A5B8C7D9E0F");
  ASSERT_EQ(Catch([&] { XCOMAddTranslator(MeshReadInterface(), &presented, translated, 0); }), 0);
  ro = MeshToExport(m, 0);
  XObject trans = XObjectQuery(ro, &presented);
  ASSERT_NE(trans, nullptr);
  // A different pointer shows that the query really went through the translator. MeshFromExport
  // must still find the mesh behind it.
  EXPECT_NE(trans, ro);
  EXPECT_EQ(MeshFromExport(trans), m);
  XObjectRelease(trans);
  XObjectRelease(ro);

  // Beyond its interfaces: no render surface yet, and the port's listener object.
  GUID surface, listener;
  GUIDDecode(&surface, MESH_SURFACE_IID_TEXT);
  GUIDDecode(&listener, "4FBF5E77-152D-4C4F-BFD4-3F6062CCF6BA");
  ro = MeshToExport(m, 0);
  EXPECT_EQ(XObjectQuery(ro, &surface), nullptr);
  XObject l = XObjectQuery(ro, &listener);
  EXPECT_NE(l, nullptr);
  XObjectRelease(l);
  XObjectRelease(ro);
  XObjectRelease(tracker);
  MeshTrackerRelease(t);

  // A scratch object owns its mesh: its last release destroys it.
  Mesh *scratch = MeshCreate();
  PortRecorder events((Port *)MeshEventPort(scratch));
  XObject s = MeshToExportScratch(scratch);
  // With two references held, the first release must send no event and the second must send the
  // destroy note. The test has no MeshDestroy for scratch, as that would destroy it a second time.
  XObject s2 = XObjectAddRef(s);
  EXPECT_EQ(MeshFromExport(s), scratch);
  XObjectRelease(s);
  EXPECT_TRUE(events.events.empty());
  XObjectRelease(s2);
  EXPECT_EQ(events.CodesFor(scratch), (std::vector<uint32_t>{MESH_NOTE_DESTROY}));
  MeshDestroy(m);
}

// ---- Tracker objects --------------------------------------------------------------------------

struct Walk {
  std::vector<void *> selected;
  int visits = 0;
  int stopAfter = -1;
  KxResult selectResult = 0;
};

KxResult AccSelect(XObject self, void *element) {
  Walk *w = (Walk *)TestObject::Of(self)->user;
  w->selected.push_back(element);
  return w->selectResult;
}
KxResult Visit(XObject self) {
  Walk *w = (Walk *)TestObject::Of(self)->user;
  // Success is answered with the running count rather than 0. A positive answer must not end the
  // walk, and the last one becomes its result: three added points give 3.
  return ++w->visits == w->stopAfter ? KXe_FAILED : (KxResult)w->visits;
}

XCOMMethod gAccessor[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           (XCOMMethod)AccSelect};
XCOMMethod gVisitor[4] = {nullptr, nullptr, nullptr, (XCOMMethod)Visit};

TEST(Access, TrackerObjectsGiveTheMeshAndWalkThroughAccessors) {
  Mesh *m = MeshCreate();
  MeshTracker *t = MeshTrackerForMesh(m);
  XObject obj = MeshTrackerToExport(t);
  GUID trackerIID, pointAcc, polygonAcc, visitorIID;
  GUIDDecode(&trackerIID, "8FAD284F-C289-40AB-97D2-63932385BAB6");
  GUIDDecode(&pointAcc, "37B477FE-ED3C-4EDC-A4A8-9BB24F58A4E6");
  GUIDDecode(&polygonAcc, "DD64141D-DC92-4348-B45B-F73FC64F1E52");
  GUIDDecode(&visitorIID, "C8FCAD70-DDDF-499E-A03B-A08B906D3E53");
  XObject meshObj = nullptr;
  ASSERT_EQ(Call<KxResult>(obj, 8, &meshObj), 0);
  EXPECT_STREQ(XObjectType(meshObj), "mesh.ro");
  EXPECT_EQ(MeshFromExport(meshObj), m);
  XObjectRelease(meshObj);

  std::vector<Vertex *> v = AddLine(m, 4);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  MeshTrackerSetLocked(t, 0);
  // Point 2 is recorded as removed, so a walk over the added points must skip it and visit 0, 1
  // and 3.
  for (int i = 0; i < 4; i++)
    MeshTrackerAddElement(t, v[i], 0, i == 2 ? MESH_TRACK_REMOVED : MESH_TRACK_ADDED);
  MeshTrackerAddElement(t, p, 1, MESH_TRACK_VERTICES);

  // Later steps assign a fresh Walk to this same variable, so the pointers held by the three
  // objects stay valid.
  Walk w;
  TestObject *acc = new TestObject, *vis = new TestObject, *pacc = new TestObject;
  acc->Add(&pointAcc, gAccessor), acc->user = &w;
  pacc->Add(&polygonAcc, gAccessor), pacc->user = &w;
  vis->Add(&visitorIID, gVisitor), vis->user = &w;
  ASSERT_EQ(Call<KxResult>(obj, 9, (int32_t)MESH_TRACK_ADDED, vis->Ifc(), acc->Ifc()), 3);
  // The walk's order is compared as it stands and only the expected list is sorted, so the tracker
  // has to give its points in order of address.
  std::vector<void *> want = {v[0], v[1], v[3]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(w.selected, want);
  // A visitor failure ends the walk and is the result.
  w = Walk();
  w.stopAfter = 2;
  EXPECT_EQ(Call<KxResult>(obj, 9, (int32_t)MESH_TRACK_ADDED, vis->Ifc(), acc->Ifc()), KXe_FAILED);
  // Each point is selected before its visit, so the one on which the visitor failed is counted
  // too.
  EXPECT_EQ(w.selected.size(), 2u);
  // A failed selection ends it before the visitor runs.
  w = Walk();
  w.selectResult = KXe_FAILED;
  EXPECT_EQ(Call<KxResult>(obj, 9, (int32_t)MESH_TRACK_ADDED, vis->Ifc(), acc->Ifc()), 0);
  EXPECT_EQ(w.visits, 0);
  // Polygons, through the polygon accessor; a point accessor offers no polygon interface.
  w = Walk();
  EXPECT_EQ(Call<KxResult>(obj, 10, (int32_t)MESH_TRACK_VERTICES, vis->Ifc(), pacc->Ifc()), 1);
  EXPECT_EQ(w.selected, std::vector<void *>{p});
  w = Walk();
  // An accessor without the interface needed ends the walk quietly, with 0 and nothing selected. A
  // missing visitor or accessor is an error instead, as the null arguments below show.
  EXPECT_EQ(Call<KxResult>(obj, 10, (int32_t)MESH_TRACK_VERTICES, vis->Ifc(), acc->Ifc()), 0);
  EXPECT_TRUE(w.selected.empty());
  EXPECT_EQ(Call<KxResult>(obj, 9, (int32_t)MESH_TRACK_ADDED, (XObject) nullptr, acc->Ifc()),
            KXe_FAILED);
  EXPECT_EQ(Call<KxResult>(obj, 10, (int32_t)MESH_TRACK_ADDED, vis->Ifc(), (XObject) nullptr),
            KXe_FAILED);
  XObjectRelease(acc->Ifc());
  XObjectRelease(pacc->Ifc());
  XObjectRelease(vis->Ifc());
  XObjectRelease(obj);
  MeshTrackerRelease(t);
  MeshDestroy(m);
}

// ---- Export through a saver -----------------------------------------------------------------

// The test saver writes the object's positions, read through the read
// interface, one point a line; "Failing Points" answers a failure.
KxResult SaverVerify(XObject, XObject, XObject) { return 0; }
// The open file is part of the loop's condition, so a failed fopen skips the loop, and the
// interface is released on that path as well. Nine significant digits are enough to give back any
// float exactly.
KxResult SaverWrite(XObject self, XObject object, const char *file, XObject) {
  if (TestObject::Of(self)->marker)
    return KXe_FAILED;
  XObject rd = XObjectQuery(object, MeshReadInterface());
  if (!rd)
    return KXe_NOINTERFACE;
  FILE *f = fopen(file, "w");
  for (uint32_t i = 0; f && i < Call<uint32_t>(rd, 4); i++) {
    float p[3];
    Call<KxResult>(rd, 17, i, p);
    fprintf(f, "%.9g %.9g %.9g\n", p[0], p[1], p[2]);
  }
  if (f)
    fclose(f);
  XObjectRelease(rd);
  return f ? 0 : KXe_FAILED;
}
XCOMMethod gSaver[5] = {nullptr, nullptr, nullptr, (XCOMMethod)SaverVerify, (XCOMMethod)SaverWrite};
// MakeSaver hands this out as the interface of each object it makes, so the test has to fill it in
// before a saver can be created.
GUID gSaverIID;

// The first argument is the pointer given at registration. It is used purely as a flag: null makes
// the working saver and anything else the failing one.
XObject MakeSaver(void *failing, Server *) {
  TestObject *s = new TestObject;
  s->Add(&gSaverIID, gSaver);
  s->marker = failing ? 1 : 0;
  return s->Ifc();
}

TEST(Access, ExportWritesThroughTheSaverOfTheFormat) {
  ASSERT_EQ(HostStartup(), 1);
  GUIDDecode(&gSaverIID, HOST_SAVER_GUID);
  ASSERT_EQ(Catch([] {
              HostAddTag(HostAddBuiltIn("saver", "Point List", MakeSaver, nullptr),
                         "saver.outClass", "mesh");
              HostAddBuiltIn("saver", "Failing Points", MakeSaver, (void *)1);
            }),
            0);
  HostNumServers("saver");
  Mesh *m = MeshCreate();
  AddPoints(m, {0.5, -1, 2, 3, 4.25, -5});
  ScratchDir dir("meshaccess");
  std::string path = dir.Path("points.txt");
  EXPECT_EQ(MeshExport(m, "Point List", path.c_str(), nullptr), 1);
  // The coordinates are all short binary fractions, so they print without rounding and the whole
  // text can be compared.
  EXPECT_EQ(ReadWholeFile(path), "0.5 -1 2\n3 4.25 -5\n");
  EXPECT_EQ(MeshExport(m, "No Such Format", dir.Path("none.txt").c_str(), nullptr), 0);
  // A saver that fails and a format that does not exist both give 0, so the caller cannot tell
  // them apart by the result. The mesh keeps its points in either case.
  EXPECT_EQ(MeshExport(m, "Failing Points", dir.Path("fail.txt").c_str(), nullptr), 0);
  EXPECT_EQ(MeshNumVrts(m), 2u);
  MeshDestroy(m);
  HostShutdown();
}

}  // namespace
