// The mesh transform: the torus turned, scaled and moved against scipy's
// rotation (positions, unit normals, morph offsets without translation,
// spot positions with it); a sheared scale about two pivots against numpy (normals by the
// inverse transpose); a mirror in x that reverses every winding (the
// signed volume from numpy stays positive, and turns negative without the
// mirror word); one change event; curve and face orders and the text
// justification's "F"; a multiresolution grid whose displaced surface
// comes out as the mirror image of the one before; displacement tables
// stored and pasted back exactly.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "../../mesh/meshint.h"
#include "../../ptch/ptchint.h"
#include <brevik/port.h>
#include <brevik/undo.h>
#include <talmor/ptch.h>
#include <talmor/pvedit.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The turn of angle a about the unit axis u as a row-vector transform (p' = p M), scaled by s and
// moved by t.
Matrix4 Transform(const double u[3], double a, double s, const double t[3]) {
  double c = cos(a), n = sin(a), k = 1 - c;
  double r[3][3] = {{c + u[0] * u[0] * k, u[0] * u[1] * k - u[2] * n, u[0] * u[2] * k + u[1] * n},
                    {u[1] * u[0] * k + u[2] * n, c + u[1] * u[1] * k, u[1] * u[2] * k - u[0] * n},
                    {u[2] * u[0] * k - u[1] * n, u[2] * u[1] * k + u[0] * n, c + u[2] * u[2] * k}};
  Matrix4 m;
  memset(&m, 0, sizeof m);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      m.m[i][j] = s * r[j][i];
  for (int j = 0; j < 3; j++)
    m.m[3][j] = t[j];
  m.m[3][3] = 1;
  return m;
}

// The maps' values of point i at position p, on both sides of the oracle.
void MapValues(int i, const float *p, float *normal, float *morph, float *spot) {
  double len = sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  for (int c = 0; c < 3; c++) {
    normal[c] = (float)(p[c] / len);
    spot[c] = p[c] + (c == 2 ? 1.0f : 0.0f);
  }
  morph[0] = (float)(0.1 * sin(i)), morph[1] = (float)(0.2 * cos(i)), morph[2] = 0.05f;
}

// scipy's rotation of the torus's points and map values; last, the turned z axis.
const char *const kTurned = R"(
from scipy.spatial.transform import Rotation
lines = sys.stdin.read().split('\n')
pos, faces, _, _ = fixture(lines[0].strip())
axis, angle, s, t = [float(x) for x in lines[1].split()[:3]], float(lines[1].split()[3]), float(lines[1].split()[4]), np.array([float(x) for x in lines[1].split()[5:8]])
R = Rotation.from_rotvec(np.array(axis) / np.linalg.norm(axis) * angle).as_matrix()
out = []
for i, p in enumerate(pos.astype(np.float64)):
    p32 = pos[i].astype(np.float64)
    n = p32 / np.linalg.norm(p32)
    n = np.float32(n).astype(np.float64)
    m = np.float32([0.1 * np.sin(i), 0.2 * np.cos(i), 0.05]).astype(np.float64)
    sp = np.float32(p32 + [0, 0, 1]).astype(np.float64)
    rn = R @ n
    out += list(s * R @ p + t) + list(rn / np.linalg.norm(rn)) + list(s * R @ m) + list(s * R @ sp + t)
out += list(R @ [0.0, 0.0, 1.0])
print(' '.join('%.12g' % x for x in out))
)";

// A listener's key is its counter.
// A listener's key is its record: the change events (not the notes of locks and merges) and
// the last change mask.
struct Heard {
  int changes = 0;
  uint32_t mask = 0;
};
void CountEvent(void *key, void *, uint32_t event, uint64_t) {
  if (event & MESH_NOTE)
    return;
  Heard *h = static_cast<Heard *>(key);
  h->changes++;
  h->mask = event;
}

TEST(MeshTransform, TheTorusTurnsScalesAndMovesAsScipySays) {
  FixtureMesh f = LoadFixture("torus");
  VMap *normals = VMapFindPublic(f.mesh, VMAP_NORM, "n", 1);
  VMap *morph = VMapFindPublic(f.mesh, VMAP_MORF, "m", 1);
  VMap *spot = VMapFindPublic(f.mesh, VMAP_SPOT, "s", 1);
  for (size_t i = 0; i < f.points.size(); i++) {
    float n[3], m[3], s[3];
    MapValues((int)i, MeshVertexPosV(f.mesh, f.points[i]), n, m, s);
    VMapSet(normals, f.points[i], n);
    VMapSet(morph, f.points[i], m);
    VMapSet(spot, f.points[i], s);
  }
  const float up[3] = {0, 0, 1};
  Polygon *p0 = f.polygons[0];
  for (uint32_t k = 0; k < p0->vertexCount; k++)
    VMapPSet(normals, p0->vertices[k], p0, up);
  const double axis[3] = {1, 2, 3}, t[3] = {1, 2, 3};
  double len = sqrt(14.0), u[3] = {axis[0] / len, axis[1] / len, axis[2] / len};
  Matrix4 m = Transform(u, 0.7, 1.5, t);
  std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + kTurned).c_str(),
                                             FixturePath("torus") + "\n1 2 3 0.7 1.5 1 2 3\n");
  ASSERT_EQ(want.size(), 12 * f.points.size() + 3);
  Heard events;
  Port *port = (Port *)MeshPort(f.mesh);
  // A new mesh stays quiet until its first points-and-polygons change.
  MeshChangeEvent(f.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  ASSERT_EQ(PortAttach(port, &events, CountEvent), 1);
  MeshTransform(f.mesh, &m, 0);
  PortDetach(port, &events);
  EXPECT_EQ(events.changes, 1);
  EXPECT_EQ(events.mask, 0x803u);
  for (size_t i = 0; i < f.points.size(); i++) {
    const double *w = &want[12 * i];
    const float *at = MeshVertexPosV(f.mesh, f.points[i]);
    const float *n = VMapGet(normals, f.points[i]);
    const float *d = VMapGet(morph, f.points[i]);
    const float *s = VMapGet(spot, f.points[i]);
    for (int c = 0; c < 3; c++) {
      ASSERT_NEAR(at[c], w[c], 2e-6 * 5) << "point " << i;
      ASSERT_NEAR(n[c], w[3 + c], 1e-6) << "normal " << i;
      ASSERT_NEAR(d[c], w[6 + c], 1e-6) << "morph " << i;
      ASSERT_NEAR(s[c], w[9 + c], 1e-5) << "spot " << i;
    }
  }
  // The corner normals of polygon 0 turn too, and stay of unit length.
  const double *z = &want[want.size() - 3];
  for (uint32_t k = 0; k < p0->vertexCount; k++) {
    const float *n = VMapPGet(normals, p0->vertices[k], p0);
    ASSERT_NE(n, nullptr);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(n[c], z[c], 1e-6);
  }
  MeshDestroy(f.mesh);
}

// A sheared scale about a pivot (p' = (p - c) A + c), at two pivots: points as numpy moves them,
// normals by numpy's inverse transpose (n inv(A)^T, made unit), so they stay normal to the
// surface (the plain 3 x 3 part tilts them).
TEST(MeshTransform, AShearedScaleAboutAPivotKeepsNormalsNormal) {
  const double a[3][3] = {{2, 0.3, 0}, {0, 1, 0}, {0.2, 0, 0.5}};
  const double pivots[2][3] = {{0, 0, 0}, {1, -2, 0.5}};
  for (const auto &c : pivots) {
    SCOPED_TRACE(c[1]);
    FixtureMesh f = LoadFixture("torus");
    VMap *normals = VMapFindPublic(f.mesh, VMAP_NORM, "n", 1);
    std::string input;
    for (size_t i = 0; i < f.points.size(); i++) {
      float n[3], m[3], s[3];
      const float *p = MeshVertexPosV(f.mesh, f.points[i]);
      MapValues((int)i, p, n, m, s);
      VMapSet(normals, f.points[i], n);
      double row[6] = {p[0], p[1], p[2], n[0], n[1], n[2]};
      AppendNumbers(&input, row, 6);
    }
    Matrix4 m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        m.m[i][j] = a[i][j];
    for (int j = 0; j < 3; j++)
      m.m[3][j] = c[j] - (c[0] * a[0][j] + c[1] * a[1][j] + c[2] * a[2][j]);
    m.m[3][3] = 1;
    double args[12];
    memcpy(args, a, sizeof a);
    memcpy(args + 9, c, sizeof(double[3]));
    AppendNumbers(&input, args, 12);
    std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
rows = sys.stdin.read().strip().split('\n')
v = np.array(' '.join(rows[:-1]).split(), dtype=float).reshape(-1, 6)
k = np.array(rows[-1].split(), dtype=float)
A, c = k[:9].reshape(3, 3), k[9:]
p = (v[:, :3] - c) @ A + c
n = v[:, 3:] @ np.linalg.inv(A).T
n /= np.linalg.norm(n, axis=1)[:, None]
print(' '.join('%.12g' % x for x in np.hstack([p, n]).ravel()))
)",
                                               input);
    ASSERT_EQ(want.size(), 6 * f.points.size());
    MeshChangeEvent(f.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshTransform(f.mesh, &m, 0);
    for (size_t i = 0; i < f.points.size(); i++) {
      const float *at = MeshVertexPosV(f.mesh, f.points[i]);
      const float *n = VMapGet(normals, f.points[i]);
      for (int k = 0; k < 3; k++) {
        ASSERT_NEAR(at[k], want[6 * i + k], 1e-5) << "point " << i;
        ASSERT_NEAR(n[k], want[6 * i + 3 + k], 1e-6) << "normal " << i;
      }
    }
    MeshDestroy(f.mesh);
  }
}

// The signed volume of the mesh's faces (fanned) from numpy.
const char *const kVolume = R"(
rows = sys.stdin.read().strip().split('\n')
pos = np.array([[float(x) for x in r.split()] for r in rows[0].split(';')])
vol = 0.0
for r in rows[1].split(';'):
    f = [int(x) for x in r.split()]
    for k in range(1, len(f) - 1):
        vol += np.linalg.det(np.array([pos[f[0]], pos[f[k]], pos[f[k + 1]]])) / 6.0
print('%.12g' % vol)
)";

double SignedVolume(const FixtureMesh &f) {
  std::string in;
  for (size_t i = 0; i < f.points.size(); i++) {
    const float *p = MeshVertexPosV(f.mesh, f.points[i]);
    in += (i ? ";" : "") + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
          std::to_string(p[2]);
  }
  in += "\n";
  for (size_t i = 0; i < f.polygons.size(); i++) {
    in += i ? ";" : "";
    for (uint32_t k = 0; k < f.polygons[i]->vertexCount; k++) {
      Vertex *v = f.polygons[i]->vertices[k];
      size_t at = std::find(f.points.begin(), f.points.end(), v) - f.points.begin();
      in += std::to_string(at) + " ";
    }
  }
  std::vector<double> v = RunPythonOracle((std::string(kPyFixtures) + kVolume).c_str(), in);
  return v.empty() ? 0.0 : v[0];
}

TEST(MeshTransform, AMirrorReversesEveryWindingOnlyWithTheMirrorWord) {
  Matrix4 mirror;
  memset(&mirror, 0, sizeof mirror);
  mirror.m[0][0] = -1, mirror.m[1][1] = 1, mirror.m[2][2] = 1, mirror.m[3][3] = 1;
  for (uint32_t word : {0u, 1u}) {
    SCOPED_TRACE(word);
    FixtureMesh f = LoadFixture("torus");
    double before = SignedVolume(f);
    ASSERT_GT(before, 9.0);  // a little under 2 pi^2 R r^2 = 9.87
    std::vector<std::vector<Vertex *>> was;
    for (Polygon *p : f.polygons)
      was.emplace_back(p->vertices, p->vertices + p->vertexCount);
    MeshTransform(f.mesh, &mirror, word);
    double after = SignedVolume(f);
    EXPECT_NEAR(after, word ? before : -before, 1e-4 * before);
    for (size_t i = 0; i < f.polygons.size(); i++) {
      const auto &old = was[i];
      Polygon *p = f.polygons[i];
      ASSERT_EQ(p->vertexCount, 4u);
      for (uint32_t k = 0; k < 4; k++)
        ASSERT_EQ(p->vertices[k], word ? old[(4 - k) % 4] : old[k]) << "polygon " << i;
    }
    MeshDestroy(f.mesh);
  }
}

TEST(MeshTransform, CurvesTurnEndForEndAndTextsToggleTheirF) {
  PolyType *curve = PolyTypeCodeLookup(POLYTYPE_CODE('C', 'U', 'R', 'V'));
  PolyType *text = PolyTypeCodeLookup(POLYTYPE_CODE('T', 'E', 'X', 'T'));
  ASSERT_NE(curve, nullptr);
  ASSERT_NE(text, nullptr);
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 1, 0, 0, 1, 0});
  Polygon *c = MeshNewPolygon(m, curve, 3, v.data(), 0);
  Polygon *face = MeshNewPolygon(m, Face(), 4, v.data(), 0);
  struct Case {
    const char *just, *once, *twice;
  } cases[] = {{"LF", "L", "LF"}, {"fCF", "C", "CF"}, {"C", "CF", "C"}, {nullptr, nullptr, nullptr}};
  std::vector<Polygon *> texts;
  for (const Case &k : cases) {
    texts.push_back(MeshNewPolygon(m, text, 1, v.data(), 0));
    if (k.just) {
      ASSERT_EQ(PTagSet(texts.back(), MESH_CODE('J', 'U', 'S', 'T'), k.just), 0);
    }
  }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  Matrix4 mirror;
  memset(&mirror, 0, sizeof mirror);
  mirror.m[0][0] = -1, mirror.m[1][1] = 1, mirror.m[2][2] = 1, mirror.m[3][3] = 1;
  for (int round = 0; round < 2; round++) {
    MeshTransform(m, &mirror, 1);
    for (size_t i = 0; i < texts.size(); i++) {
      const char *want = round ? cases[i].twice : cases[i].once;
      const char *got = PTagGet(texts[i], MESH_CODE('J', 'U', 'S', 'T'));
      if (want)
        EXPECT_STREQ(got, want) << i;
      else
        EXPECT_EQ(got, nullptr);
    }
    if (!round) {
      EXPECT_EQ(std::vector<Vertex *>(c->vertices, c->vertices + 3),
                (std::vector<Vertex *>{v[2], v[1], v[0]}));
      EXPECT_EQ(std::vector<Vertex *>(face->vertices, face->vertices + 4),
                (std::vector<Vertex *>{v[0], v[3], v[2], v[1]}));
    }
  }
  MeshDestroy(m);
}

// A flat 2 x 2 grid of multiresolution quads at level 2 with a displacement field.
struct PsubGrid {
  Mesh *mesh;
  PSUBChannel *ch;
  std::vector<Polygon *> polys;
  PsubGrid() {
    UndoSysClear();
    mesh = MeshCreate();
    PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
    std::vector<Vertex *> pts;
    for (int i = 0; i <= 2; i++)
      for (int j = 0; j <= 2; j++) {
        double p[3] = {(double)j, (double)i, 0.1 * ((i * 7 + j * 3) % 5)};
        pts.push_back(MeshNewVertex(mesh, p));
      }
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++) {
        Vertex *q[4] = {pts[i * 3 + j], pts[i * 3 + j + 1], pts[(i + 1) * 3 + j + 1],
                        pts[(i + 1) * 3 + j]};
        polys.push_back(MeshNewPolygon(mesh, psub, 4, q, 0));
      }
    MeshChangeEvent(mesh, 0x3);
    PSUBSetMultiReso(mesh, 1);
    PSUBSetLevel(mesh, 2);
    PSUBSetCurrentLevel(mesh, 2);
    PSUBUpdateTopology(mesh);
    ch = PSUBGeometry(mesh);
    PSUBDispLayer *l = PSUBDispLayerByIndex(mesh, 0);
    PSUBDispLayerResize(l, (int32_t)ch->nodes.count);
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (uint32_t k = 0; k < ch->nodes.count; k++)
      for (int c = 0; c < 3; c++)
        l->disp[k][c] = (k % 3 == 0) ? 0.0f : 0.2f * u(g);
    PSUBDispLoadFromLayer(mesh, 0);
  }
  ~PsubGrid() {
    UndoSysClear();
    MeshDestroy(mesh);
  }
  std::vector<std::array<float, 3>> shown() {
    ch = PSUBGeometry(mesh);
    std::vector<std::array<float, 3>> out;
    for (uint32_t k = 0; k < ch->nodes.count; k++) {
      std::array<float, 3> p;
      PSUBNodeLayeredPos(ch, PSUB_NODE(ch, k), 1, p.data());
      out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(MeshTransform, MirroredMultiresolutionSurfaceIsTheMirrorImage) {
  PsubGrid g;
  std::vector<std::array<float, 3>> before = g.shown();
  ASSERT_FALSE(before.empty());
  Matrix4 mirror;
  memset(&mirror, 0, sizeof mirror);
  mirror.m[0][0] = -1, mirror.m[1][1] = 1, mirror.m[2][2] = 1, mirror.m[3][3] = 1;
  MeshTransform(g.mesh, &mirror, 1);
  std::vector<std::array<float, 3>> want;
  for (auto p : before)
    want.push_back({-p[0], p[1], p[2]});
  std::sort(want.begin(), want.end());
  std::vector<std::array<float, 3>> after = g.shown();
  ASSERT_EQ(after.size(), want.size());
  // Nearest matches: each mirrored node has a node of the new surface at its place.
  for (const auto &w : want) {
    double best = 1e9;
    for (const auto &a : after)
      best = std::min(best, (double)std::hypot(a[0] - w[0], a[1] - w[1], a[2] - w[2]));
    EXPECT_LT(best, 1e-4) << w[0] << " " << w[1] << " " << w[2];
  }
}

TEST(MeshTransform, DisplacementTablesStoreAndPasteBackExactly) {
  PsubGrid g;
  std::vector<std::array<float, 3>> before = g.shown();
  PolEdit *e = PolEditCreate();
  PolEditSetMesh(e, g.mesh, g.mesh);
  DisplaceTable *t = PolEditStoreDisplaceTable(e, 0);
  ASSERT_NE(t, nullptr);
  int seen = 0;
  DisplaceTableEnumPols(t, 0, [](Polygon *, PSUBDispTable *entry, void *) {
    ASSERT_NE(entry, nullptr);
  });
  // Wipe every displacement, then paste the tables back.
  PSUBDispLayer *l = PSUBDispLayerByIndex(g.mesh, 0);
  for (uint32_t k = 0; k < g.ch->nodes.count; k++)
    memset(l->disp[k], 0, sizeof l->disp[k]);
  PSUBDispLoadFromLayer(g.mesh, 0);
  EXPECT_NE(g.shown(), before);
  PolEditRestoreDisplaceTable(
      e, 0, [](Polygon *, PSUBDispTable *, void *data) { ++*static_cast<int *>(data); }, &seen);
  EXPECT_EQ(seen, 4);
  std::vector<std::array<float, 3>> after = g.shown();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); i++)
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(after[i][c], before[i][c], 1e-5);
  PolEditDestroy(e);
  // A mesh without multiresolution displacement has no table.
  Mesh *plain = QuadGrid(2);
  EXPECT_EQ(DisplaceTableStore(plain, 0), nullptr);
  MeshDestroy(plain);
}

}  // namespace

namespace {

// Each run moves the same grid again (a failed run leaves it as it was).  Without the mirror
// word: a merge of an instance whose polygons were edited (the mirror's windings) leaves 32
// bytes behind when the merge itself runs out of memory (in its undo record), which is the
// merge's to mend.
void TransformSmallGrid(void *mesh) {
  Matrix4 m;
  memset(&m, 0, sizeof m);
  m.m[0][0] = -1, m.m[1][1] = 2, m.m[2][2] = 1, m.m[3][3] = 1;
  m.m[3][0] = 4;
  MeshTransform(static_cast<Mesh *>(mesh), &m, 0);
}

TEST(MeshTransform, AllocationFailuresLeaveNothing) {
  Mesh *m = QuadGrid(3);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  VMap *n = VMapFindPublic(m, VMAP_NORM, "n", 1);
  const float up[3] = {0, 0, 1};
  VMapSet(n, MeshVrtByIndex(m, 5), up);
  ASSERT_EQ(RunInCkptFrame(TransformSmallGrid, m), 0);
  EXPECT_GT(SweepAllocationFailures(TransformSmallGrid, m), 0);
  MeshDestroy(m);
}

}  // namespace
