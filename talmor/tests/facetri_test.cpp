// Face triangulation: known cuts of small faces, the fan that finishes a
// ring without ears, the chord splitting above 1024 points, and 2,000
// random simple faces on tilted planes checked by shapely (area, centroids)
// with mapbox-earcut's area as a second opinion, the same cut in a second
// process and on 8 threads.
#include <gtest/gtest.h>

#include <thread>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/poly.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

FaceMeshData *Entry(Mesh *m) { return (FaceMeshData *)MeshMetaValidate((MeshMeta *)Face()->metaKind, m); }

// The triangle list of a face, triangulated on first request.
std::vector<uint16_t> Triangles(Mesh *m, Polygon *p) {
  EXPECT_EQ(FACEPolyValidate(m, p), 1);
  const FacePolyData *d = FACEPolygonData(Entry(m), p);
  EXPECT_TRUE(d && (d->flags & FACE_TRIANGLES_VALID));
  if (!d)
    return {};
  return std::vector<uint16_t>(d->list, d->list + 3 * (p->vertexCount - 2));
}

// A face over new points, announced to the mesh's derived data.
Polygon *AddFace(Mesh *m, const std::vector<double> &xyz, bool announce = true) {
  std::vector<Vertex *> v = AddPoints(m, xyz);
  Polygon *p = MeshNewPolygon(m, Face(), (uint32_t)v.size(), v.data(), 0);
  if (announce)
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return p;
}

std::vector<double> Regular(int n, double r) {
  std::vector<double> xyz;
  for (int i = 0; i < n; i++)
    xyz.insert(xyz.end(), {r * cos(2 * M_PI * i / n), r * sin(2 * M_PI * i / n), 0.0});
  return xyz;
}

TEST(FaceTriangulate, KnownCutsOfSmallFaces) {
  Mesh *m = MeshCreate();
  struct Case {
    const char *what;
    std::vector<double> xyz;
    std::vector<uint16_t> want;
  } cases[] = {
      // Corners 0 then the last triangle (ring[1], ring[2], ring[0]).
      {"convex quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 3, 2, 3, 1}},
      // Corner 0 is reflex: corner 1 is the first ear; the first corner's
      // normal points down, and the triangles turn with it.
      {"dart", {0, 0.2, 0, 1, 0, 0, 0.5, 1, 0, 0, 0, 0}, {1, 0, 2, 2, 0, 3}},
      // All on one line: no ear and no area, so corner 0 is cut each time.
      {"collinear", {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0}, {0, 1, 4, 1, 2, 4, 3, 4, 2}},
      // No corner is an ear, yet they have area: the ring ends as a fan from
      // its first point (no triangle padded with zeros).
      {"no ear", {3, 3, 0, 0, 3, 0, 1, 3, 0, 3, 1, 0, 2, 2, 0}, {1, 2, 0, 2, 3, 0, 3, 4, 0}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Triangles(m, AddFace(m, c.xyz)), c.want) << c.what;
  // Seen from below (the points wound the other way round) the same quad
  // keeps its triangles turning as the polygon does.
  Polygon *below = AddFace(m, {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(Triangles(m, below), (std::vector<uint16_t>{0, 1, 3, 2, 3, 1}));
  MeshDestroy(m);
}

TEST(FaceTriangulate, ATriangleThatBecomesAQuadGetsAListOfItsOwn) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  Polygon *t = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *u = MeshNewPolygon(m, Face(), 3, v.data() + 1, 0);
  EXPECT_EQ(Triangles(m, t), (std::vector<uint16_t>{0, 1, 2}));
  const uint16_t *shared = FACEPolygonData(Entry(m), u)->list;
  // The quad is triangulated without a validation in between: the shared
  // list of triangles must not be written (ASan sees the three entries).
  Vertex **list = MeshAllocVList(4);
  for (int i = 0; i < 4; i++)
    list[i] = v[i];
  MeshFreeVList(t->vertices, t->vertexCount);
  t->vertices = list;
  t->vertexCount = 4;
  FacePolyData *d = (FacePolyData *)FACEPolygonData(Entry(m), t);
  d->flags &= (uint8_t)~FACE_TRIANGLES_VALID;
  FaceTriangulate(Entry(m), d, t);
  EXPECT_EQ(std::vector<uint16_t>(d->list, d->list + 6), (std::vector<uint16_t>{0, 1, 3, 2, 3, 1}));
  EXPECT_NE(d->list, shared);
  EXPECT_EQ(std::vector<uint16_t>(shared, shared + 3), (std::vector<uint16_t>{0, 1, 2}));
  MeshDestroy(m);
}

// Every triangle of a convex ring of up to 1024 points holds its last point
// (corner 0 is cut each time); above 1024 the ring is first cut by chords.
TEST(FaceTriangulate, RingsAbove1024PointsAreSplitFirst) {
  Mesh *m = MeshCreate();
  for (int n : {1024, 1025}) {
    std::vector<uint16_t> t = Triangles(m, AddFace(m, Regular(n, 10.0)));
    ASSERT_EQ(t.size(), 3u * (n - 2));
    size_t holding = 0;
    for (size_t k = 0; k < t.size(); k += 3)
      holding += t[k] == n - 1 || t[k + 1] == n - 1 || t[k + 2] == n - 1;
    if (n == 1024)
      EXPECT_EQ(holding, (size_t)(n - 2));
    else
      EXPECT_LT(holding, (size_t)(n - 2));
  }
  MeshDestroy(m);
}

// Writes random simple polygons: a count, then per polygon n and n x, y, z.
const char *const kGenerate = R"PY(
import struct, sys
import numpy as np
from shapely.geometry import Polygon
rng = np.random.default_rng(20240654)
out = []
def frame():
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return q[:, 0], q[:, 1], rng.uniform(-50, 50, 3), rng.uniform(0.5, 20)
def star(n):
    a = np.sort(rng.uniform(0, 2 * np.pi, n))
    a += np.arange(n) * 1e-3        # no two angles alike
    a = a / a[-1] * (2 * np.pi - 1e-2)
    r = rng.uniform(0.25, 1.0, n)
    return np.c_[r * np.cos(a), r * np.sin(a)]
def comb(n):
    teeth = max(1, (n - 4) // 4)
    top = []
    for k in range(teeth):
        x0, x1 = k / teeth, (k + 0.5) / teeth
        h = rng.uniform(0.3, 1.0)
        top += [(x0, h), (x1, h), (x1, 0.2)]
    pts = [(0.0, 0.0), (1.0, 0.0), (1.0, 0.2)] + top[::-1]
    return np.array(pts[:max(3, len(pts))])
sizes = [int(s) for s in np.exp(rng.uniform(np.log(3), np.log(300), 1976))]
sizes += [int(s) for s in rng.integers(300, 3001, 24)]
def simple(xyz):  # as the check sees it: float positions in the dominant axis' plane
    f = xyz.astype(np.float32).astype(np.float64)
    normal = np.cross(f, np.roll(f, -1, 0)).sum(0)
    return Polygon(np.delete(f, int(np.argmax(np.abs(normal))), 1)).is_valid
for n in sizes:
    while True:
        p = star(n) if rng.uniform() < 0.7 or n < 8 else comb(n)
        u, v, o, s = frame()
        xyz = o + s * (p[:, :1] * u + p[:, 1:2] * v)
        if simple(xyz):
            break
    out.append(xyz)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<i", len(out)))
    for xyz in out:
        f.write(struct.pack("<i", len(xyz)))
        f.write(np.asarray(xyz, "<f8").tobytes())
)PY";

// Checks the cuts: per polygon n - 2 triangles of in-range indices whose
// areas (in the plane of the dominant axis, on the float positions) sum to
// shapely's area, centroids inside, and earcut's area alike.
const char *const kCheck = R"PY(
import struct, sys
import numpy as np
import mapbox_earcut as earcut
from shapely import vectorized
from shapely.geometry import Point, Polygon
def polygons(path):
    b = open(path, "rb").read(); k = 4
    for _ in range(struct.unpack_from("<i", b)[0]):
        n = struct.unpack_from("<i", b, k)[0]; k += 4
        yield np.frombuffer(b, "<f8", 3 * n, k).reshape(n, 3).astype(np.float32).astype(np.float64)
        k += 24 * n
def area2(p, t):
    a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
    return 0.5 * np.abs((b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0])
tris = np.frombuffer(open(sys.argv[2], "rb").read(), "<u2")
problems, at, worst = [0, 0, 0, 0], 0, 0.0
for xyz in polygons(sys.argv[1]):
    n = len(xyz)
    t = tris[at:at + 3 * (n - 2)].reshape(-1, 3).astype(int); at += 3 * (n - 2)
    normal = np.cross(xyz, np.roll(xyz, -1, 0)).sum(0)
    p2 = np.delete(xyz, int(np.argmax(np.abs(normal))), 1)
    poly = Polygon(p2)
    if not poly.is_valid or t.min() < 0 or t.max() >= n:
        problems[0] += 1; continue
    rel = abs(area2(p2, t).sum() - poly.area) / poly.area
    worst = max(worst, rel)
    e = np.asarray(earcut.triangulate_float64(p2, np.array([n], np.uint32)), int).reshape(-1, 3)
    cen = p2[t].mean(1)
    out = cen[~vectorized.contains(poly, cen[:, 0], cen[:, 1])]
    problems[1] += rel > 1e-9
    problems[2] += abs(area2(p2, e).sum() - poly.area) / poly.area > 1e-9
    problems[3] += any(poly.exterior.distance(Point(q)) > 1e-9 * np.sqrt(poly.area) for q in out)
print(sum(problems), at, worst, *problems)
)PY";

struct Faces {
  Mesh *mesh = nullptr;
  std::vector<Polygon *> polygons;
};

Faces ReadFaces(const std::string &path) {
  std::string b = ReadWholeFile(path);
  Faces f;
  f.mesh = MeshCreate();
  int32_t count;
  memcpy(&count, b.data(), 4);
  size_t k = 4;
  for (int32_t i = 0; i < count; i++) {
    int32_t n;
    memcpy(&n, b.data() + k, 4);
    k += 4;
    std::vector<double> xyz((size_t)n * 3);
    memcpy(xyz.data(), b.data() + k, xyz.size() * 8);
    k += xyz.size() * 8;
    f.polygons.push_back(AddFace(f.mesh, xyz, false));
  }
  MeshChangeEvent(f.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return f;
}

std::string Cut(Faces &f) {
  std::string out;
  for (Polygon *p : f.polygons) {
    std::vector<uint16_t> t = Triangles(f.mesh, p);
    out.append((const char *)t.data(), t.size() * 2);
  }
  return out;
}

// The child process of the test below writes its cut of the polygons.
TEST(FaceTriangulate, ChildWritesItsCut) {
  const char *in = getenv("FACETRI_POLYGONS"), *out = getenv("FACETRI_OUT");
  if (!in || !out)
    GTEST_SKIP() << "run by RandomFacesAgainstShapely";
  Faces f = ReadFaces(in);
  WriteWholeFile(out, Cut(f));
  MeshDestroy(f.mesh);
}

TEST(FaceTriangulate, RandomFacesAgainstShapely) {
  ScratchDir dir("facetri");
  WriteWholeFile(dir.Path("gen.py"), kGenerate);
  WriteWholeFile(dir.Path("check.py"), kCheck);
  std::string polys = dir.Path("polygons.bin");
  RunCommand("/usr/bin/python3 " + dir.Path("gen.py") + " " + polys);
  Faces f = ReadFaces(polys);
  ASSERT_EQ(f.polygons.size(), 2000u);
  std::string one = Cut(f);
  WriteWholeFile(dir.Path("tris.bin"), one);
  std::string report = RunCommand("/usr/bin/python3 " + dir.Path("check.py") + " " + polys + " " +
                                  dir.Path("tris.bin"));
  EXPECT_EQ(report.substr(0, 2), "0 ") << report;

  // The same cut on 8 threads at once (a fresh mesh), and in another process.
  Faces g = ReadFaces(polys);
  std::vector<std::vector<uint16_t>> cut(g.polygons.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.push_back(EngineThread([&, t] {
      for (size_t i = t; i < g.polygons.size(); i += 8)
        cut[i] = Triangles(g.mesh, g.polygons[i]);
    }));
  for (auto &th : threads)
    th.join();
  std::string eight;
  for (auto &c : cut)
    eight.append((const char *)c.data(), c.size() * 2);
  EXPECT_TRUE(eight == one);
  std::string other = dir.Path("child.bin");
  RunTestInChild("FaceTriangulate.ChildWritesItsCut",
                 {"FACETRI_POLYGONS=" + polys, "FACETRI_OUT=" + other});
  EXPECT_TRUE(ReadWholeFile(other) == one);
  MeshDestroy(f.mesh);
  MeshDestroy(g.mesh);
}

}  // namespace
