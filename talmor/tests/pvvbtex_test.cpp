// The extra viewport buffers of mesh bins: texture coordinates per UV map
// against the OBJ files' vt read with python3-tinyobjloader, projections
// and viewport displacement against closed forms and numpy, boundary
// lines against edge sets computed in Python, colours against the weight
// colour table, overlays, and per-polygon updates against a full rebuild.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <brevik/avb.h>
#include <brevik/bbox.h>
#include <talmor/imesh.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>

#include "../mbin/mbinint.h"
#include "../pvmath/pvint.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "testbins.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// The fake viewport host: the bin functions, a shaded client with normals, the
// invalidation, displacement and UV callbacks, a class-1 definition (flat buffers) and,
// when asked, a displacement feature client.
double gLift = 0.25;          // the displacement along the normal
// The default lies far below the fixtures, so all vertices move. Host does not reset this value,
// so a test that raises it has to put it back for the tests that follow.
float gLiftAbove = -1e30f;    // only vertices above this z move
int gBeginCalls, gVertexCalls;

// Mode 1 opens a displacement pass and reports the largest shift; other modes handle a single
// vertex and return 1 if it moved. The vertex counter goes up before the height test, so it
// includes vertices that stay. With the lift at 0.25 and normal (0, 0, 1), z = 1 becomes 1.25.
int32_t Displace(void *, DispSample *s, uint32_t, void *) {
  if (s->mode == 1) {
    gBeginCalls++;
    s->largestDisp = gLift;
    return 0;
  }
  gVertexCalls++;
  if (s->position[2] <= gLiftAbove)
    return 0;
  for (int k = 0; k < 3; k++)
    s->position[k] += (float)gLift * s->normal[k];
  return 1;
}

// Linear in the position, so a test can work out the expected pair from the vertex alone: (1, 2,
// 3) gives (5, 3).
void Project(void *, const float *p, const float *, const float *, float *uv, void *) {
  uv[0] = p[0] + 2 * p[1];
  uv[1] = p[2];
}

int32_t WantsDisplacement(void *, uint32_t feature) { return feature == MESHFEATURE_DISPLACEMENT; }

// FlatV and FlatI answer requests for the system buffer class with copies of the flat class; Host
// installs them as that class's definition.
AVB FlatV(uint32_t c, uint32_t n, const float *s, uint32_t k) {
  return AVBCreateVCopy(AVB_CLASS_FLAT, c, n, s, k);
}
AVB FlatI(uint32_t c, uint32_t n, const int32_t *s, uint32_t k) {
  return AVBCreateICopy(AVB_CLASS_FLAT, c, n, s, k);
}

// Installs the callbacks for the length of a test. A Host is declared ahead of the meshes, and the
// tests destroy their meshes before it goes out of scope, so the callbacks outlast them.
struct Host {
  MeshVBClient *client;
  MeshFeatureClient *feature = nullptr;
  explicit Host(bool displacement = false) {
    MeshSetBinFunctions(&kTestBins);
    client = MeshVBClientRegister(7, 0, 1, 3);
    MeshVBSetDispFunc(Displace);
    MeshVBSetUVFunc(Project, nullptr);
    // Static because only its address is passed on, and that has to stay valid while the
    // definition is installed.
    static const AVBDefinition kClassOne = {FlatV, FlatI};
    AVBSetDefinition(AVB_CLASS_SYSTEM, &kClassOne);
    if (displacement)
      feature = MeshFeatureAddClient(nullptr, WantsDisplacement);
    gBeginCalls = gVertexCalls = 0;
  }
  // Clears what the constructor installed, with the bin functions, which were set first, going
  // last. The lift settings and the bins' displaced flags are not touched here.
  ~Host() {
    if (feature)
      MeshFeatureRemoveClient(feature);
    AVBSetDefinition(AVB_CLASS_SYSTEM, nullptr);
    MeshVBSetDispFunc(nullptr);
    MeshVBSetUVFunc(nullptr, nullptr);
    MeshVBClientRemove(client);
    MeshSetBinFunctions(nullptr);
  }
};

// The bin's entry in the visible layer (the host reads the displaced copies from its set).
OTEntry *EntryOf(MeshOT *ot, MeshBin *bin) {
  // Searches the visible layer, index 1, and gives null for a bin without an entry there. Callers
  // follow the result without a check, so the mesh must have been validated with a polygon of that
  // bin.
  for (uint32_t i = 0; i < ot->byOrder[1].count; i++)
    if (((OTEntry *)ot->byOrder[1].elements[i])->bin == bin)
      return (OTEntry *)ot->byOrder[1].elements[i];
  return nullptr;
}

// The test bins are zeroed blocks: their records' fields are set directly.
void SetDisplaced(MeshBin *bin, uint32_t on) { bin->displaced = on; }

struct Bin {
  MeshBin *bin;
  AVB pos = nullptr, nrm = nullptr, tri = nullptr;
};

// Finds the polygon's bin and asks for its layout positions, normals and triangles in layer 1. The
// buffers belong to the whole bin; FirstVertex tells where the polygon starts in them.
Bin BinOf(MeshOT *ot, Host &h, Polygon *p) {
  Bin b{TestBinOf(nullptr, p)};
  MeshVBGet(ot, h.client, b.bin, 1, &b.pos, &b.nrm, nullptr, &b.tri);
  return b;
}

// The start is counted in vertices, so callers multiply it by the number of floats per vertex: by
// 3 for positions, by 2 for UVs.
uint32_t FirstVertex(MeshOT *ot, Polygon *p) {
  uint32_t first = 0;
  MeshVBGetPolyAVB(p, ot, &first, nullptr, nullptr);
  return first;
}

AVB TexInfo(MeshOT *ot, MeshBin *bin, void *user, const char *name, uint32_t flags = 0,
            void *projection = nullptr, int32_t *index = nullptr, AVB *replaced = nullptr,
            AVB **derivatives = nullptr, float *medians = nullptr, int32_t *dispDone = nullptr) {
  // Fixes the arguments that no test varies to null or zero. user serves as a key for the entry,
  // which is why the tests pass addresses of otherwise unused locals.
  return MeshVBValidateTexInfo(ot, bin, nullptr, user, nullptr, derivatives, medians, nullptr,
                               flags, projection, name, 0, 0, index, dispDone, replaced);
}

// Per face, per corner: x y z u v (python3-tinyobjloader).
const char kCornerOracle[] = R"(
path = sys.stdin.readline().strip()
pos, faces, _, _ = fixture(path)
tc, tfaces = uv_fixture(path)
out = []
for f, t in zip(faces, tfaces):
    for p, q in zip(f, t):
        out += list(pos[p]) + list(tc[q])
print(*out)
)";

// The fixture's corner UVs copied into a map of the name "Texture" (the fixture's has none).
const char *NameUVs(FixtureMesh &f) {
  // Values are copied per polygon and vertex, not per vertex, so a vertex on a seam keeps a
  // different UV in the faces around it. Corners without a value are left out.
  VMap *named = VMapFindPublic(f.mesh, VMAP_TXUV, "Texture", 1);
  for (Polygon *p : f.polygons)
    for (uint32_t k = 0; k < MeshNumVrtInPol(p); k++) {
      Vertex *v = MeshPolVrtByIndex(p, (int32_t)k);
      if (const float *uv = VMapEval(f.uv, v, p))
        VMapPSet(named, v, p, uv);
    }
  // Announces the added map; the callers run this before they validate the buffers.
  MeshChangeEvent(f.mesh, MESH_CHG_MAPLIST);
  return "Texture";
}

struct Corner {
  float x, y, z, u, v;
};

// The result runs parallel to f.polygons, with the corners in face order. A corner takes five
// numbers, so a quad uses 20. The loop stops at the end of short output, and the check after it
// catches output that is left over.
std::vector<std::vector<Corner>> CornerUVs(const char *name, const FixtureMesh &f) {
  std::vector<double> o =
      RunPythonOracle((std::string(kPyFixtures) + kCornerOracle).c_str(), FixturePath(name));
  std::vector<std::vector<Corner>> out;
  size_t at = 0;
  for (Polygon *p : f.polygons) {
    std::vector<Corner> c;
    for (uint32_t k = 0; k < MeshNumVrtInPol(p) && at + 5 <= o.size(); k++, at += 5)
      c.push_back({(float)o[at], (float)o[at + 1], (float)o[at + 2], (float)o[at + 3],
                   (float)o[at + 4]});
    out.push_back(c);
  }
  EXPECT_EQ(at, o.size());
  return out;
}

TEST(TexInfo, NamedMapBuffersHoldTheObjCornerUVsAndProjectionsTheUVFunction) {
  Host host;
  for (const char *name : {"cube", "sphere"}) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    const char *uvName = NameUVs(f);
    std::vector<std::vector<Corner>> corners = CornerUVs(name, f);
    MeshOT *ot = MeshVBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    // Only the two addresses matter: they act as distinct keys, so the named map and the
    // projection get separate entries in the same bin.
    int user = 0, projection = 0;
    for (size_t i = 0; i < f.polygons.size(); i++) {
      Bin b = BinOf(ot, host, f.polygons[i]);
      AVB uv = TexInfo(ot, b.bin, &user, uvName);
      AVB pr = TexInfo(ot, b.bin, &projection, nullptr, 0, &projection);
      ASSERT_NE(uv, nullptr);
      ASSERT_NE(pr, uv);
      std::vector<float> U = Contents<float>(uv), P = Contents<float>(pr), X = Contents<float>(b.pos);
      // Both sizes describe the same vertex count: two floats per vertex on the left, three on the
      // right, so U / 2 = X / 3.
      ASSERT_EQ(U.size() * 3, X.size() * 2);
      uint32_t first = FirstVertex(ot, f.polygons[i]);
      for (uint32_t k = 0; k < corners[i].size(); k++) {
        const float *x = &X[3 * (first + k)];
        // The bin may store a face's corners in another order than the face does, so the corner is
        // found by its exact position. That works because the corners of a face lie at different
        // points.
        auto c = std::find_if(corners[i].begin(), corners[i].end(), [&](const Corner &c) {
          return c.x == x[0] && c.y == x[1] && c.z == x[2];
        });
        ASSERT_NE(c, corners[i].end()) << "vertex " << k;
        EXPECT_EQ(U[2 * (first + k)], c->u);
        EXPECT_EQ(U[2 * (first + k) + 1], c->v);
        // u is computed and may round differently here and in Project, so it gets a few units of
        // slack; v is a plain copy of z and must match exactly.
        EXPECT_FLOAT_EQ(P[2 * (first + k)], x[0] + 2 * x[1]);
        EXPECT_EQ(P[2 * (first + k) + 1], x[2]);
      }
    }
    MeshDestroy(f.mesh);
  }
}

TEST(TexInfo, EntriesAreSharedByKeyReusedWhenUnusedAndDiscardedWithTheShading) {
  Host host;
  FixtureMesh f = LoadFixture("grid");
  MeshOT *ot = MeshVBValidate(f.mesh);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  int a, b, c, d;
  int32_t index = -1;
  // A non-null start value makes sure the call itself writes null when nothing was replaced.
  AVB replaced = (AVB)1;
  // The rows follow two entries. a and b share entry 0 under "one", and c opens entry 1 under
  // "two". Once a and b have both moved to "two", entry 0 has no user left, so d gets it for
  // "three" and the old buffer is reported. The repeated last request replaces nothing.
  struct Step {
    void *user;
    const char *name;
    int32_t index;
    bool replaces;
  } steps[] = {
      {&a, "one", 0, false},  {&b, "one", 0, false},   {&c, "two", 1, false},
      {&a, "two", 1, false},  {&b, "two", 1, false},   {&d, "three", 0, true},
      {&d, "three", 0, false},
  };
  std::map<int32_t, AVB> byIndex;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    AVB uv = TexInfo(ot, bin, s.user, s.name, 0, nullptr, &index, &replaced);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(index, s.index);
    EXPECT_EQ(replaced != nullptr, s.replaces);
    // The buffer of an index has to stay the same as long as no step reports a replacement; after
    // a replacement the map takes up the new one.
    if (!s.replaces && byIndex.count(index)) {
      EXPECT_EQ(byIndex[index], uv) << "a shared entry keeps its buffer";
    }
    byIndex[index] = uv;
  }
  // A projection whose object changes under the same keys is rebuilt and reports the old buffer.
  int p1, p2;
  // User and name stay the same for both calls and only the projection pointer differs, so the
  // second call cannot reuse the first buffer.
  AVB first = TexInfo(ot, bin, &a, nullptr, 0, &p1, &index, &replaced);
  AVB again = TexInfo(ot, bin, &a, nullptr, 0, &p2, &index, &replaced);
  EXPECT_EQ(replaced, first);
  EXPECT_NE(again, nullptr);
  // A shading change discards every entry: numbering starts again.
  MeshBinTCInvalidate(bin, nullptr, nullptr);
  // "two" had index 1 before the shading change. Getting 0 now shows that the old entries are gone
  // rather than merely marked unused.
  TexInfo(ot, bin, &c, "two", 0, nullptr, &index, &replaced);
  EXPECT_EQ(index, 0);
  // The address of a local stands for a bin that no entry of the layout holds, so the lookup must
  // end in null.
  EXPECT_EQ(MeshVBValidateTexInfo(ot, (MeshBin *)&index, nullptr, &a, nullptr, nullptr, nullptr,
                                  nullptr, 0, nullptr, "two", 0, 0, nullptr, nullptr, nullptr),
            nullptr)
      << "a bin without an entry";
  MeshDestroy(f.mesh);
}

// The grid's UVs are its positions over 10: dP/du = (10, 0, 0) and dP/dv = (0, 10, 0) at every
// corner, so the median lengths are 10 and the handed-out directions the unit axes.
TEST(TexInfo, DerivativesOfAnAffineMapAreUnitAxesWithMedianLengthsOfTheJacobian) {
  Host host;
  FixtureMesh f = LoadFixture("grid");
  const char *uvName = NameUVs(f);
  MeshOT *ot = MeshVBValidate(f.mesh);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  int user;
  AVB *d = nullptr;
  float medians[2] = {0, 0};
  // Bit 0 of the flags asks for the derivatives. A u step of 0.1 spans one unit of x, so the raw
  // length is 1 / 0.1 = 10; it comes back in the medians, while the vectors are handed out at unit
  // length.
  ASSERT_NE(TexInfo(ot, bin, &user, uvName, 0x1, nullptr, nullptr, nullptr, &d, medians), nullptr);
  EXPECT_FLOAT_EQ(medians[0], 10.0f);
  EXPECT_FLOAT_EQ(medians[1], 10.0f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[2], EntryOf(ot, bin)->vb->normalsCopy) << "the normals slot";
  std::vector<float> du = Contents<float>(d[0]), dv = Contents<float>(d[1]);
  // Three floats for four corners of all polygons, which also shows that the whole grid sits in
  // this one bin.
  ASSERT_EQ(du.size(), 3 * 4 * f.polygons.size());
  for (size_t k = 0; k < du.size(); k += 3) {
    EXPECT_NEAR(du[k], 1, 1e-6);
    EXPECT_NEAR(du[k + 1], 0, 1e-6);
    EXPECT_NEAR(dv[k + 1], 1, 1e-6);
    EXPECT_NEAR(dv[k], 0, 1e-6);
  }
  // Without bit 0 ever asked and no derivative client, nothing is handed out or made.
  FixtureMesh g = LoadFixture("grid");
  NameUVs(g);
  MeshOT *og = MeshVBValidate(g.mesh);
  // Starts as a non-null address, so the null found afterwards must have been written by the call.
  AVB *none = (AVB *)&user;
  TexInfo(og, bin, &user, uvName, 0, nullptr, nullptr, nullptr, &none);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(EntryOf(og, bin)->vb->dPdu, nullptr);
  MeshDestroy(g.mesh);
  MeshDestroy(f.mesh);
}

// numpy: per polygon, the displaced positions' triangle normals summed onto the normals the
// vertices start with (zero where displaced, the smooth normal elsewhere), normalised.
const char kNormalsOracle[] = R"(
import sys
import numpy as np
for line in sys.stdin:
    v = np.array(line.split(), float)
    n, t = int(v[0]), int(v[1])
    P = v[2:2 + 3 * n].reshape(n, 3)
    N = v[2 + 3 * n:2 + 6 * n].reshape(n, 3).copy()
    T = v[2 + 6 * n:].astype(int).reshape(t, 3)
    for a, b, c in T:
        f = np.cross(P[b] - P[a], P[c] - P[a])
        N[a] += f; N[b] += f; N[c] += f
    N /= np.linalg.norm(N, axis=1)[:, None]
    print(*N.ravel())
)";

TEST(Displacement, DisplacedCopiesMoveAlongTheNormalAndTheirNormalsAreRecomputed) {
  Host host(true);
  FixtureMesh f = LoadFixture("sphere");
  const char *uvName = NameUVs(f);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  // The flag is set before the first validation, so the layout is built for a displaced bin from
  // the start.
  SetDisplaced(bin, 1);
  EXPECT_NE(GLDisplacement(), 0);
  gLiftAbove = 0.2f;
  MeshOT *ot = MeshVBValidate(f.mesh);
  ASSERT_NE(ot, nullptr);
  Bin b = BinOf(ot, host, f.polygons[0]);
  std::vector<float> X = Contents<float>(b.pos), N = Contents<float>(b.nrm);
  std::vector<uint32_t> T = Contents<uint32_t>(b.tri);
  int user;
  int32_t done = 0;
  AVB *derivs = nullptr;
  float medians[2] = {-1, -1};
  // Flag bit 0 asks for derivatives and bit 1 for displacement. The medians start at -1, so a
  // positive value proves that they were filled in.
  ASSERT_NE(TexInfo(ot, bin, &user, uvName, 0x3, nullptr, nullptr, nullptr, &derivs, medians,
                    &done),
            nullptr);
  EXPECT_EQ(gBeginCalls, 1);
  EXPECT_EQ(done, 1);
  // The maximum is the figure that Displace reported in its opening call, not one measured on the
  // moved vertices.
  EXPECT_EQ(MeshVBGetMaxDisp(ot), gLift);
  ASSERT_NE(derivs, nullptr);
  ASSERT_NE(derivs[0], nullptr);
  EXPECT_GT(medians[0], 0);
  // A second entry in the same redraw neither begins nor displaces again.
  int other;
  // The counter is compared with its value after the first request, since the number of vertex
  // calls that request makes is not fixed here.
  int before = gVertexCalls;
  TexInfo(ot, bin, &other, "Other", 0x2, nullptr, nullptr, nullptr, nullptr, nullptr, &done);
  EXPECT_EQ(gBeginCalls, 1);
  EXPECT_EQ(gVertexCalls, before);

  // The displaced copies against the layout moved along its normals, the recomputed normals
  // against numpy, undisplaced polygons' normals unchanged; the bin's box holds them all.
  BinAVBSet *set = EntryOf(ot, bin)->vb;
  std::vector<float> D = Contents<float>(set->displacedPositionsCopy),
                     DN = Contents<float>(set->displacedNormalsCopy);
  ASSERT_EQ(D.size(), X.size());
  ASSERT_EQ(DN.size(), N.size());
  BBox box;
  // The box is asked for after the displacement has run, and the loop below holds the moved
  // positions against it, not the layout positions.
  MeshBBGroupBox(ot, &box, 2, bin);
  std::string input;
  std::vector<std::pair<uint32_t, uint32_t>> lifted;  // first vertex, count
  for (Polygon *p : f.polygons) {
    uint32_t first = FirstVertex(ot, p), n = MeshNumVrtInPol(p);
    bool any = false;
    for (uint32_t k = first; k < first + n; k++) {
      // Mirrors the test in Displace, which leaves a vertex at or below the limit in place. The
      // undisplaced z from the layout decides, as it does there.
      bool lifts = X[3 * k + 2] > gLiftAbove;
      any |= lifts;
      for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(D[3 * k + c], X[3 * k + c] + (lifts ? gLift * N[3 * k + c] : 0), 1e-6);
        EXPECT_GE(D[3 * k + c], box.minimum[c] - 1e-6);
        EXPECT_LE(D[3 * k + c], box.maximum[c] + 1e-6);
      }
    }
    // Without a lifted vertex the polygon must keep its normals bit for bit, so it is not sent to
    // the oracle, which would renormalise them.
    if (!any) {
      for (uint32_t k = 3 * first; k < 3 * (first + n); k++)
        EXPECT_EQ(DN[k], N[k]) << "an undisplaced polygon keeps its normals";
      continue;
    }
    uint32_t prim = 0;
    AVB idx = nullptr;
    // prim is the polygon's first triangle in the bin's index buffer. An n-corner polygon has n -
    // 2 of them, so its indices run from 3 * prim for 3 * (n - 2) entries.
    MeshVBGetPolyAVB(p, ot, &first, &idx, &prim);
    // One input line per lifted polygon: the two counts, displaced positions, starting normals,
    // then triangles. A quad makes 2 + 12 + 12 + 6 = 32 numbers.
    input += std::to_string(n) + " " + std::to_string(n - 2);
    for (uint32_t k = 3 * first; k < 3 * (first + n); k++)
      input += " " + std::to_string(D[k]);
    // Lifted vertices start from a zero normal, so their result comes from the moved triangles
    // alone; the others start from their smooth normal and have the triangle normals added.
    for (uint32_t k = first; k < first + n; k++)
      for (int c = 0; c < 3; c++)
        input += " " + std::to_string(X[3 * k + 2] > gLiftAbove ? 0.0f : N[3 * k + c]);
    // The buffer's indices count from the start of the bin. Subtracting the polygon's first vertex
    // makes them local, which is how the oracle indexes its points.
    for (uint32_t t = 3 * prim; t < 3 * (prim + n - 2); t++)
      input += " " + std::to_string(T[t] - first);
    input += "\n";
    lifted.push_back({first, n});
  }
  // Without a lifted polygon the oracle would get no input, and the comparison below would pass
  // without checking anything.
  ASSERT_FALSE(lifted.empty());
  std::vector<double> want = RunPythonOracle(kNormalsOracle, input);
  size_t at = 0;
  // The answers come in the order the lines were written, 3 numbers per vertex. std::to_string
  // keeps six decimals, so the oracle works on rounded input and the tolerance is wider than
  // above.
  for (auto &l : lifted)
    for (uint32_t k = 3 * l.first; k < 3 * (l.first + l.second); k++)
      EXPECT_NEAR(DN[k], want[at++], 1e-4);
  EXPECT_EQ(at, want.size());
  // Host resets neither the bin's flag nor the height limit, so both are put back here.
  SetDisplaced(bin, 0);
  gLiftAbove = -1e30f;
  MeshDestroy(f.mesh);
}


// ---- Boundaries --------------------------------------------------------------------------

// Edges as unordered pairs of float positions.
using Point3 = std::array<float, 3>;
using Edge = std::pair<Point3, Point3>;
// Puts the smaller end first, so an edge walked in either direction gives the same key:
// (1,0,0)-(0,0,0) is stored as (0,0,0)-(1,0,0).
Edge MakeEdge(Point3 a, Point3 b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// Turns index pairs into positions. Vertices that are split in the buffer but lie at the same
// point yield equal edges, so the set holds geometric edges and not pairs of indices.
std::set<Edge> LineEdges(AVB lines, AVB positions) {
  std::vector<uint32_t> ix = Contents<uint32_t>(lines);
  std::vector<float> x = Contents<float>(positions);
  std::set<Edge> out;
  for (size_t i = 0; i + 1 < ix.size(); i += 2) {
    Point3 a{x[3 * ix[i]], x[3 * ix[i] + 1], x[3 * ix[i] + 2]};
    Point3 b{x[3 * ix[i + 1]], x[3 * ix[i + 1] + 1], x[3 * ix[i + 1] + 2]};
    out.insert(MakeEdge(a, b));
  }
  return out;
}

// Six numbers make an edge. They are narrowed to float because the sets are compared exactly with
// edges read from float buffers.
std::set<Edge> OracleEdges(const std::vector<double> &o) {
  std::set<Edge> out;
  for (size_t i = 0; i + 6 <= o.size(); i += 6)
    out.insert(MakeEdge({(float)o[i], (float)o[i + 1], (float)o[i + 2]},
                        {(float)o[i + 3], (float)o[i + 4], (float)o[i + 5]}));
  return out;
}

// Border edges (one face) and UV seams (one face, or faces whose vt values differ at an end).
const char kEdgeOracle[] = R"(
path = sys.stdin.readline().strip()
pos, faces, _, _ = fixture(path)
tc, tfaces = uv_fixture(path)
use = collections.defaultdict(list)
for f, t in zip(faces, tfaces):
    for k in range(len(f)):
        a, b = f[k], f[(k + 1) % len(f)]
        ta, tb = tuple(tc[t[k]]), tuple(tc[t[(k + 1) % len(f)]])
        key = (min(a, b), max(a, b))
        use[key].append({a: ta, b: tb})
out = []
for (a, b), faces_ in sorted(use.items()):
    border = len(faces_) == 1
    seam = border or any(x != faces_[0] for x in faces_[1:])
    if (KIND == 1 and border) or (KIND == 0 and seam):
        out += list(pos[a]) + list(pos[b])
print(*out)
)";

TEST(Boundaries, LinesAreTheBorderEdgesTheUVSeamsAndTheEdgeMapEdges) {
  Host host;
  struct Case {
    const char *fixture;
    // Kind 0 asks for the UV seams of a map and kind 1 for the border edges; kind 2, used further
    // down, draws the edges of an edge map.
    int32_t kind;
  } cases[] = {{"holed", 1}, {"grid", 1}, {"sphere", 0}, {"cube", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.kind));
    FixtureMesh f = LoadFixture(c.fixture);
    const char *name = NameUVs(f);
    VMap *map = VMapFindPublic(f.mesh, VMAP_TXUV, name, 0);
    // The assignment to KIND goes between the shared fixture code and the edge script, which reads
    // it to choose between seams and borders.
    std::string script = std::string(kPyFixtures) + "KIND = " + std::to_string(c.kind) + "\n" +
                         kEdgeOracle;
    std::set<Edge> want = OracleEdges(RunPythonOracle(script.c_str(), FixturePath(c.fixture)));
    MeshOT *ot = MeshVBValidate(f.mesh);
    std::set<Edge> got;
    // Boundary lines are built per bin, while the oracle works on the whole mesh. Collecting the
    // distinct bins first lets the union of their lines be compared once at the end.
    std::set<MeshBin *> bins;
    for (Polygon *p : f.polygons)
      bins.insert(TestBinOf(nullptr, p));
    for (MeshBin *bin : bins) {
      Bin b{bin};
      MeshVBGet(ot, host.client, bin, 1, &b.pos, &b.nrm, nullptr, &b.tri);
      if (c.kind == 0) {
        // This request comes before any map was given, so there are no seams to find. The real
        // request follows on purpose: the earlier null result must not be kept as the answer.
        EXPECT_EQ(MeshVBValidateBoundary(ot, bin, 1, 0, nullptr), nullptr) << "no map yet";
      }
      AVB lines = MeshVBValidateBoundary(ot, bin, 1, c.kind, c.kind ? nullptr : map);
      ASSERT_NE(lines, nullptr) << "a request without the map does not hide the seams";
      // Asking again hands out the same buffer. For borders the first call passed no map and this
      // one does, so the map plays no part in that kind.
      EXPECT_EQ(MeshVBValidateBoundary(ot, bin, 1, c.kind, map), lines);
      std::set<Edge> e = LineEdges(lines, b.pos);
      got.insert(e.begin(), e.end());
    }
    EXPECT_EQ(got, want);
    MeshDestroy(f.mesh);
  }
  // Edge maps: exactly the edges given a value; a map without values draws nothing.
  FixtureMesh f = LoadFixture("grid");
  VMap *edges = VMapFindPublic(f.mesh, VMAP_SUBV, "creases", 1);
  ASSERT_NE(VMapFlags(edges) & 0x2, 0u) << "an edge map";
  MeshOT *ot = MeshVBValidate(f.mesh);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  // The map exists but has no edge values yet, so there is nothing to draw and no buffer.
  EXPECT_EQ(MeshVBValidateBoundary(ot, bin, 1, 2, edges), nullptr);
  EXPECT_EQ(MeshVBValidateBoundary(ot, bin, 1, 2, edges), nullptr) << "known to be empty";
  std::set<Edge> want;
  const float one = 1;
  for (int k : {0, 13, 27}) {
    Polygon *p = f.polygons[k];
    Vertex *a = MeshPolVrtByIndex(p, 0), *b = MeshPolVrtByIndex(p, 1);
    // The value belongs to the pair of vertices, so just the first side of three polygons is
    // marked and the other grid edges must stay out of the lines.
    VMapESet(edges, a, b, &one);
    double x[3], y[3];
    MeshVertexPos(f.mesh, a, x);
    MeshVertexPos(f.mesh, b, y);
    want.insert(MakeEdge({(float)x[0], (float)x[1], (float)x[2]},
                         {(float)y[0], (float)y[1], (float)y[2]}));
  }
  // The empty result is remembered, so the values set since would go unseen. Dropping kind 2 of
  // layer 1 makes the next request look at the map again.
  MeshVBInvalidateBoundary(ot, 1, 2);
  AVB pos = nullptr;
  MeshVBGet(ot, host.client, bin, 1, &pos, nullptr, nullptr, nullptr);
  AVB lines = MeshVBValidateBoundary(ot, bin, 1, 2, edges);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(LineEdges(lines, pos), want);
  EXPECT_EQ(MeshVBValidateBoundary(ot, bin, 1, 3, edges), nullptr) << "no such kind";
  MeshDestroy(f.mesh);
}

// ---- Colours ------------------------------------------------------------------------------

int gMakes, gReleases;
// Doubles as constructor and destructor: a null source means release. Otherwise the source itself
// is returned as the style object, which is how the colour map passed by the test reaches
// Evaluate.
void *Make(void *source, void *object, uint32_t) {
  if (!source) {
    gReleases++;
    return nullptr;
  }
  gMakes++;
  return source;
}
// The colour is the vertex position and the return value the fourth component, so a vertex at (1,
// 2, 0) must show up as (1, 2, 0, 0.5).
float Evaluate(void *object, Vertex *v, float *rgb) {
  double p[3];
  MeshVertexPos(VMapMesh((VMap *)object), v, p);
  for (int k = 0; k < 3; k++)
    rgb[k] = (float)p[k];
  return 0.5f;
}

TEST(Colours, WeightsFollowTheColourTableAndColourMapsAreCopied) {
  Host host;
  FixtureMesh f = LoadFixture("grid");
  const float inf = INFINITY, nan = NAN;
  // weight, style 0 colour, style 1 colour (the published colour table of weight maps).
  struct Row {
    // Style 0 is red or blue by sign, with |w| as the fourth component. The finite style 1 rows
    // fade (0.5, 0.55, 0.5) by 1 - |w|, no lower than 0, and add 2|w| to red or blue. For 0.5 that
    // is (0.25 + 1, 0.275, 0.25). Infinity and NaN have rows of their own.
    float w;
    float c0[4], c1[4];
  } rows[] = {
      {0, {1, 0, 0, 0}, {0.5f, 0.55f, 0.5f, 1}},
      {0.5f, {1, 0, 0, 0.5f}, {1.25f, 0.275f, 0.25f, 1}},
      {1.5f, {1, 0, 0, 1.5f}, {3, 0, 0, 1}},
      {-0.25f, {0, 0, 1, 0.25f}, {0.375f, 0.4125f, 0.875f, 1}},
      {-2, {0, 0, 1, 2}, {0, 0, 4, 1}},
      {inf, {1, 0, 1, 1}, {inf, 0, 0, 1}},
      {nan, {1, 0, 1, 1}, {0, 0, nan, 1}},
  };
  VMap *weights = VMapFindPublic(f.mesh, VMAP_WGHT, "weights", 1);
  // The buffer numbers its vertices differently from the mesh, so the expected row is found by
  // position. The key is cast to float to equal the buffer value exactly; at() throws if a vertex
  // is unknown.
  std::map<Point3, const Row *> byPoint;
  for (size_t i = 0; i < f.points.size(); i++) {
    // The seven rows repeat over the points, so point 7 has the weight of point 0 again.
    const Row &r = rows[i % (sizeof rows / sizeof rows[0])];
    VMapSet(weights, f.points[i], &r.w);
    double x[3];
    MeshVertexPos(f.mesh, f.points[i], x);
    byPoint[{(float)x[0], (float)x[1], (float)x[2]}] = &r;
  }
  MeshOT *ot = MeshVBValidate(f.mesh);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  AVB pos = nullptr;
  MeshVBGet(ot, host.client, bin, 1, &pos, nullptr, nullptr, nullptr);
  std::vector<float> X = Contents<float>(pos);
  for (uint32_t style : {0u, 1u}) {
    SCOPED_TRACE(style);
    AVB c = MeshVBValidateColorMap(ot, 1, nullptr, bin, weights, nullptr, nullptr, nullptr, style);
    ASSERT_NE(c, nullptr);
    std::vector<float> C = Contents<float>(c);
    // Four colour floats against three position floats per vertex, so both sides are the vertex
    // count.
    ASSERT_EQ(C.size() / 4, X.size() / 3);
    for (size_t k = 0; k < X.size() / 3; k++) {
      const Row *r = byPoint.at({X[3 * k], X[3 * k + 1], X[3 * k + 2]});
      const float *want = style ? r->c1 : r->c0;
      for (int i = 0; i < 4; i++) {
        // NaN is unequal to itself, so it needs its own test; a plain comparison would fail on a
        // correct value.
        if (isnan(want[i]))
          EXPECT_TRUE(isnan(C[4 * k + i]));
        else
          EXPECT_FLOAT_EQ(C[4 * k + i], want[i]) << "weight " << r->w << " component " << i;
      }
    }
    EXPECT_EQ(MeshVBValidateColorMap(ot, 1, nullptr, bin, weights, nullptr, nullptr, nullptr,
                                     style),
              c)
        << "reused";
  }
  // A colour map: its own values per vertex, one buffer for both styles; a UV map: none.
  VMap *rgb = VMapFindPublic(f.mesh, VMAP_RGB, "paint", 1);
  for (size_t i = 0; i < f.points.size(); i++) {
    // Red and blue change from point to point, so a colour copied to the wrong vertex shows.
    float v[3] = {0.01f * (float)i, 0.5f, 1 - 0.01f * (float)i};
    VMapSet(rgb, f.points[i], v);
  }
  AVB c0 = MeshVBValidateColorMap(ot, 1, nullptr, bin, rgb, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(MeshVBValidateColorMap(ot, 1, nullptr, bin, rgb, nullptr, nullptr, nullptr, 1), c0);
  std::vector<float> C = Contents<float>(c0);
  // A colour map gives three floats per vertex, as positions do, and not the four that weights
  // give.
  ASSERT_EQ(C.size(), X.size());
  for (size_t k = 0; k < X.size() / 3; k++) {
    // Goes back from the buffer position to the mesh vertex, whose own map value is the expected
    // colour.
    auto at = std::find_if(f.points.begin(), f.points.end(), [&](Vertex *v) {
      double x[3];
      MeshVertexPos(f.mesh, v, x);
      return (float)x[0] == X[3 * k] && (float)x[1] == X[3 * k + 1] && (float)x[2] == X[3 * k + 2];
    });
    ASSERT_NE(at, f.points.end());
    const float *v = VMapEval(rgb, *at, nullptr);
    EXPECT_EQ(std::vector<float>(C.begin() + 3 * k, C.begin() + 3 * k + 3),
              std::vector<float>(v, v + 3));
  }
  EXPECT_EQ(MeshVBValidateColorMap(ot, 1, nullptr, bin, f.uv, nullptr, nullptr, nullptr, 0), nullptr);
  // An evaluation function: every call releases the style objects and makes the one it needs.
  gMakes = gReleases = 0;
  AVB e1 = MeshVBValidateColorMap(ot, 1, nullptr, bin, nullptr, Evaluate, Make, rgb, 0);
  AVB e2 = MeshVBValidateColorMap(ot, 1, nullptr, bin, nullptr, Evaluate, Make, rgb, 0);
  EXPECT_EQ(e1, e2);
  // The first call has nothing to release and makes one object; the second releases it and makes
  // another, although the buffer is reused. That gives two makes and one release.
  EXPECT_EQ(gMakes, 2);
  EXPECT_EQ(gReleases, 1);
  std::vector<float> E = Contents<float>(e1);
  ASSERT_EQ(E.size() / 4, X.size() / 3);
  for (size_t k = 0; k < X.size() / 3; k++)
    EXPECT_EQ(std::vector<float>(E.begin() + 4 * k, E.begin() + 4 * k + 4),
              (std::vector<float>{X[3 * k], X[3 * k + 1], X[3 * k + 2], 0.5f}));
  // Dropping the colour buffers also releases the object still held from the second call, which
  // brings the releases to two.
  MeshVBInvalidateColorAVB(ot);
  EXPECT_EQ(gReleases, 2);
  MeshDestroy(f.mesh);
}

// ---- Overlays ------------------------------------------------------------------------------

// numpy: the point line of a vector (1, 0.5, -0.25) at point 0 of a triangle fan: the point
// and the point plus v in its frame (T towards its first neighbour, the last number of the
// input; N the averaged normal of its triangles).
const char kFrameOracle[] = R"(
import sys
import numpy as np
v = np.array(sys.stdin.readline().split(), float)
P = v[:-4].reshape(-1, 3)
val = v[-4:-1]
p, nb = P[0], P[int(v[-1])]
N = np.zeros(3)
for q in range(1, len(P) - 1):
    n = np.cross(P[q] - p, P[q + 1] - p)
    N += n / np.linalg.norm(n)
N /= np.linalg.norm(N)
T = nb - p
T -= T.dot(N) * N
T /= np.linalg.norm(T)
d = val[0] * T + val[1] * N + val[2] * np.cross(T, N)
print(*p, *(p + d), np.linalg.norm(d))
)";

TEST(Overlays, NormalsPointLinesAndEmptyCages) {
  Host host;
  FixtureMesh f = LoadFixture("cube");
  MeshOT *ot = MeshVBValidate(f.mesh);
  for (Polygon *p : f.polygons) {
    Bin b = BinOf(ot, host, p);
    AVB flip = MeshVBValidateFlipNormals(ot, 1, b.bin);
    std::vector<float> F = Contents<float>(flip), N = Contents<float>(b.nrm);
    ASSERT_EQ(F.size(), N.size());
    for (size_t k = 0; k < N.size(); k++)
      EXPECT_EQ(F[k], -N[k]);
    // Face normals: every vertex of a cube face holds its axis (the cross of its corners).
    std::vector<float> FN = Contents<float>(MeshVBValidateFlatNormals(ot, 1, b.bin));
    uint32_t first = FirstVertex(ot, p);
    double a[3], c1[3], c2[3];
    MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, 0), a);
    MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, 1), c1);
    MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, 2), c2);
    // Two edges from the face's first corner; their cross product is the face normal, because a
    // cube face is flat and its corners do not lie on one line.
    double e1[3] = {c1[0] - a[0], c1[1] - a[1], c1[2] - a[2]};
    double e2[3] = {c2[0] - a[0], c2[1] - a[1], c2[2] - a[2]};
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                   e1[0] * e2[1] - e1[1] * e2[0]};
    double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (uint32_t k = first; k < first + 4; k++)
      for (int c = 0; c < 3; c++)
        EXPECT_NEAR(FN[3 * k + c], n[c] / len, 1e-6);
    // The marker value shows which outputs are written: for a bin of plain faces the positions are
    // set to null and the lines stay as they were.
    AVB cagePos = (AVB)1, cageLines = (AVB)1;
    EXPECT_EQ(MeshVBValidateCage(ot, b.bin, 1, &cagePos, &cageLines), 0);
    EXPECT_EQ(cagePos, nullptr);
    EXPECT_EQ(cageLines, (AVB)1) << "lines untouched without cage positions";
    EXPECT_EQ(MeshVBValidatePSUBMasks(ot, 1, b.bin), nullptr) << "no multiresolution nodes";
    EXPECT_EQ(MeshVBValidateFlipNormals(ot, 0, b.bin), nullptr) << "no hidden-layer entry";
  }
  MeshDestroy(f.mesh);

  // Vector and morph lines on a fan around point 0, an isolated point 5 and a hidden point 6.
  Mesh *m = MeshCreate();
  // Seven points: 0 is the hub, 1 to 4 its rim, 5 and 6 belong to no polygon. The rim is not
  // level, so the triangles have different normals and the averaging at the hub counts.
  std::vector<Vertex *> v =
      AddPoints(m, {0, 0, 0, 1, 0, 0.2, 0.5, 1, 0, -0.5, 1, 0.1, -1, 0, 0, 4, 4, 4, 1, 2, 3});
  // Makes the triangles (0, 1, 2), (0, 2, 3) and (0, 3, 4). The fan stays open between points 4
  // and 1.
  for (int k = 1; k + 1 < 5; k++) {
    Vertex *t[3] = {v[0], v[k], v[k + 1]};
    MeshNewPolygon(m, Face(), 3, t, 0);
  }
  MeshMarkVertex(v[6], 0x8000);
  VMap *vec = VMapFindPublic(m, VMAP_VECT, "wind", 1);
  VMap *morph = VMapFindPublic(m, VMAP_MORF, "pose", 1);
  // All of these values are exact in binary, as is point 5, so the sums at the isolated point can
  // be compared without tolerance: 4 - 0.25 = 3.75.
  const float value[3] = {1, 0.5f, -0.25f}, offset[3] = {0.5f, -1, 2};
  for (int k : {0, 5, 6})
    VMapSet(vec, v[k], value);
  VMapSet(morph, v[1], offset);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST);
  std::string in;
  // The oracle gets the five fan points alone, as it takes all its points for one fan around the
  // first.
  for (int k = 0; k < 5; k++) {
    double x[3];
    MeshVertexPos(m, v[k], x);
    in += std::to_string(x[0]) + " " + std::to_string(x[1]) + " " + std::to_string(x[2]) + " ";
  }
  // The first neighbour is the first of the point's list in the mesh's adjacency.
  uint32_t nn = 0;
  // The frame's tangent points to this neighbour, so the oracle has to be told which one the
  // adjacency lists first. The count is checked before the list is read.
  Vertex **near = MeshICVertexList(MeshICValidate(m), v[0], &nn);
  ASSERT_GT(nn, 0u);
  int first = (int)(std::find(v.begin(), v.end(), near[0]) - v.begin());
  in += "1 0.5 -0.25 " + std::to_string(first) + "\n";
  std::vector<double> want = RunPythonOracle(kFrameOracle, in);
  MeshIndexTable *index = MeshIndexValidate(m);
  // Both settings of the copies argument have to give the same lines, indices and longest length.
  for (int32_t copies : {0, 1}) {
    AVB ix = nullptr, lines = nullptr;
    double longest = 0;
    ASSERT_EQ(MeshVectorMapAVB(m, "wind", &ix, &lines, &longest, copies), 1);
    std::vector<float> L = Contents<float>(lines);
    std::vector<uint32_t> I = Contents<uint32_t>(ix);
    // Every mesh point has a line, the hidden one and those without a vector included: two ends of
    // three floats, and two indices. Point i starts at float 6i and vertex 2i.
    ASSERT_EQ(L.size(), 6 * v.size());
    ASSERT_EQ(I.size(), 2 * v.size());
    int32_t i0 = MeshVertexIndex(index, v[0]), i5 = MeshVertexIndex(index, v[5]),
            i6 = MeshVertexIndex(index, v[6]);
    for (int c = 0; c < 6; c++)
      EXPECT_NEAR(L[6 * i0 + c], want[c], 1e-5);
    EXPECT_EQ(I[2 * i0], 2u * i0);
    EXPECT_EQ(I[2 * i0 + 1], 2u * i0 + 1);
    for (int c = 0; c < 3; c++) {
      EXPECT_EQ(L[6 * i5 + 3 + c], L[6 * i5 + c] + value[c]) << "an isolated point: v itself";
      // The hidden point has a vector, yet both ends of its line are zero, so nothing is drawn and
      // the numbering of the other points is kept.
      EXPECT_EQ(L[6 * i6 + c], 0);
      EXPECT_EQ(L[6 * i6 + 3 + c], 0);
    }
    // The frame's axes are perpendicular and of unit length, so turning the vector keeps its
    // length: both candidates are sqrt(1.3125), about 1.1456.
    EXPECT_NEAR(longest, std::max(want[6], sqrt(1 + 0.25 + 0.0625)), 1e-5);
  }
  AVB ix = nullptr, lines = nullptr;
  ASSERT_EQ(MeshMorphMapAVBVBO(m, "pose", &ix, &lines), 1);
  std::vector<float> L = Contents<float>(lines);
  int32_t i1 = MeshVertexIndex(index, v[1]), i2 = MeshVertexIndex(index, v[2]);
  for (int c = 0; c < 3; c++) {
    // A morph offset is added along the mesh axes and not in the point's frame, although this
    // point belongs to a triangle.
    EXPECT_EQ(L[6 * i1 + 3 + c], L[6 * i1 + c] + offset[c]);
    EXPECT_EQ(L[6 * i2 + 3 + c], L[6 * i2 + c]) << "no value: a zero-length line";
  }
  EXPECT_EQ(MeshVectorMapAVB(m, "pose", &ix, &lines, nullptr, 0), 0) << "not a vector map";
  EXPECT_EQ(MeshMorphMapAVBVBO(m, "none", &ix, &lines), 0);
  MeshDestroy(m);
}

// ---- UV clients ----------------------------------------------------------------------------

TEST(UVClients, ValuesAreTheObjCornerUVsOverSharedIndices) {
  Host host;
  FixtureMesh f = LoadFixture("cube");
  std::vector<std::vector<Corner>> corners = CornerUVs("cube", f);
  MeshOT *ot = MeshVBValidate(f.mesh);
  AVB lines = nullptr, tris = nullptr;
  AVB values = MeshVBUVClientValidate(f.uv, ot, &lines, &tris);
  ASSERT_NE(values, nullptr);
  EXPECT_NE(lines, nullptr);
  EXPECT_NE(tris, nullptr);
  EXPECT_EQ(MeshVBGetUVClientCount(ot), 1);
  std::vector<float> U = Contents<float>(values);
  for (size_t i = 0; i < f.polygons.size(); i++) {
    uint32_t first = 99;
    // Index 0 is the single client registered so far; the lookup gives the shared value buffer and
    // the polygon's first vertex in it.
    ASSERT_EQ(MeshVBUVClientGetPolyAVB(ot, 0, f.polygons[i], &first), values);
    // Multisets ignore the corner order but still count repeats, so a UV used by two corners has
    // to appear twice.
    std::multiset<std::pair<float, float>> got, want;
    for (uint32_t k = 0; k < corners[i].size(); k++) {
      got.insert({U[2 * (first + k)], U[2 * (first + k) + 1]});
      want.insert({corners[i][k].u, corners[i][k].v});
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(MeshVBUVClientValidate(f.uv, ot, &lines, nullptr), values) << "kept";
  // A changed UV value is rewritten in place at the polygon's own vertices.
  Polygon *p = f.polygons[2];
  Vertex *c0 = MeshPolVrtByIndex(p, 0);
  const float moved[2] = {0.875f, 0.125f};
  // Sets the value for this polygon's corner alone, so the other faces at the vertex keep their
  // UVs.
  VMapPSet(f.uv, c0, p, moved);
  MeshChangeEvent(f.mesh, MESH_CHG_UVBOUND);
  ot = MeshVBValidate(f.mesh);
  // The same handle must come back, with its contents rewritten. U is a copy from before the
  // change, so the buffer is read anew into V.
  ASSERT_EQ(MeshVBUVClientValidate(f.uv, ot, &lines, nullptr), values);
  uint32_t first = 0;
  MeshVBUVClientGetPolyAVB(ot, 0, p, &first);
  std::vector<float> V = Contents<float>(values);
  std::multiset<std::pair<float, float>> got, want;
  for (uint32_t k = 0; k < 4; k++) {
    got.insert({V[2 * (first + k)], V[2 * (first + k) + 1]});
    const float *x = VMapEval(f.uv, MeshPolVrtByIndex(p, (int32_t)k), p);
    want.insert({x[0], x[1]});
  }
  EXPECT_EQ(got, want);
  // Guards the comparison above: the moved pair is really among the polygon's values, and at one
  // corner only.
  EXPECT_EQ(want.count({moved[0], moved[1]}), 1u);
  // The address of a local is no client's map, so the removal has to leave the real client alone.
  MeshVBUVClientRemove((VMap *)&lines, f.mesh);
  EXPECT_EQ(MeshVBGetUVClientCount(ot), 1) << "no client of that map";
  MeshVBUVClientRemove(f.uv, f.mesh);
  EXPECT_EQ(MeshVBGetUVClientCount(ot), 0);
  MeshDestroy(f.mesh);
}

// ---- Per-polygon updates ------------------------------------------------------------------

// Every kept buffer of a bin, polygon by polygon (each polygon's run at its own first vertex:
// a rebuild may number the vertices in another order): layout positions and normals, face
// normals, colours, derivatives and the displaced copies.
std::vector<std::vector<float>> KeptBuffers(MeshOT *ot, Host &h, FixtureMesh &f, MeshBin *bin,
                                            VMap *weights, const char *uvName) {
  // The texture request runs before the set is read, because its flags 0x3 ask for the derivatives
  // and the displaced copies collected below.
  Bin b{bin};
  MeshVBGet(ot, h.client, bin, 1, &b.pos, &b.nrm, nullptr, &b.tri);
  int user;
  int32_t done = 0;
  AVB *d = nullptr;
  TexInfo(ot, bin, &user, uvName, 0x3, nullptr, nullptr, nullptr, &d, nullptr, &done);
  BinAVBSet *set = EntryOf(ot, bin)->vb;
  AVB colours = MeshVBValidateColorMap(ot, 1, nullptr, bin, weights, nullptr, nullptr, nullptr, 0);
  // dim is the number of floats per vertex, needed to cut a polygon's run out of a buffer. The
  // order of the list is the one the caller's names follow.
  struct Buf {
    AVB b;
    uint32_t dim;
  } bufs[] = {{b.pos, 3},
              {b.nrm, 3},
              {MeshVBValidateFlatNormals(ot, 1, bin), 3},
              {colours, 4},
              {d ? d[0] : nullptr, 3},
              {d ? d[1] : nullptr, 3},
              {d ? d[3] : nullptr, 6},
              {set->displacedPositionsCopy, 3},
              {set->displacedNormalsCopy, 3}};
  std::vector<std::vector<float>> out;
  for (const Buf &x : bufs) {
    std::vector<float> all = Contents<float>(x.b), runs;
    for (Polygon *p : f.polygons) {
      uint32_t first = FirstVertex(ot, p), n = MeshNumVrtInPol(p);
      // A buffer that does not reach the polygon's last vertex adds nothing. Copies that were not
      // made, such as the displaced ones in the plain case, thus give an empty run.
      if (all.size() >= (size_t)x.dim * (first + n))
        runs.insert(runs.end(), all.begin() + x.dim * first, all.begin() + x.dim * (first + n));
    }
    out.push_back(runs);
  }
  return out;
}

TEST(PolygonUpdates, ChangedPolygonsRewrittenInPlaceEqualAFullRebuild) {
  for (bool displaced : {false, true}) {
    SCOPED_TRACE(displaced ? "displaced" : "plain");
    Host host(displaced);
    FixtureMesh f = LoadFixture("sphere");
    const char *uvName = NameUVs(f);
    VMap *weights = VMapFindPublic(f.mesh, VMAP_WGHT, "w", 1);
    for (size_t i = 0; i < f.points.size(); i++) {
      float w = 0.01f * (float)i;
      VMapSet(weights, f.points[i], &w);
    }
    MeshChangeEvent(f.mesh, MESH_CHG_MAPLIST);
    MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
    SetDisplaced(bin, displaced);
    MeshOT *ot = MeshVBValidate(f.mesh);
    std::vector<std::vector<float>> before = KeptBuffers(ot, host, f, bin, weights, uvName);
    // Move a few points: they and their polygons carry the delta mark.
    uint32_t seed = 12345;
    // A fixed seed makes the moves repeatable. The low bits of such a generator repeat after short
    // periods, so they are shifted out before the remainder is taken.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int i = 0; i < 6; i++) {
      Vertex *v = f.points[next() % f.points.size()];
      double q[3];
      MeshVertexPos(f.mesh, v, q);
      // The step is between -0.1 and 0.1: a remainder of 0 gives -0.1, 20 gives 0.1.
      for (double &c : q)
        c += 0.01 * (double)(next() % 21) - 0.1;
      MeshVertexSet(f.mesh, v, q);
      MeshMarkVertex(v, MESH_MARK_DELTA);
      // The polygons around the point are marked as well, since it is the marked polygons whose
      // vertices get rewritten.
      for (Polygon *p : f.polygons)
        for (uint32_t k = 0; k < MeshNumVrtInPol(p); k++)
          if (MeshPolVrtByIndex(p, (int32_t)k) == v)
            MeshMarkPolygon(p, MESH_MARK_DELTA);
    }
    MeshChangeEvent(f.mesh, (MeshChangeMask)(MESH_CHG_POSITIONS | MESH_CHG_DELTA));
    ot = MeshVBValidate(f.mesh);
    std::vector<std::vector<float>> inPlace = KeptBuffers(ot, host, f, bin, weights, uvName);
    // If nothing had moved, the comparison with the rebuild would hold even for an update that
    // does nothing.
    EXPECT_NE(inPlace[0], before[0]) << "the points moved";
    // Frees the buffers so that the next validation has to build them from the present mesh; that
    // result is the reference for the ones updated in place.
    MeshVBFreeAVBs(f.mesh);
    ot = MeshVBValidate(f.mesh);
    std::vector<std::vector<float>> fresh = KeptBuffers(ot, host, f, bin, weights, uvName);
    const char *names[] = {"positions", "normals", "face normals", "colours", "dP/du",
                           "dP/dv", "extras", "displaced positions", "displaced normals"};
    for (size_t i = 0; i < fresh.size(); i++) {
      EXPECT_EQ(inPlace[i].size(), fresh[i].size()) << names[i];
      // Equality is exact: an update in place has to arrive at the same floats as the rebuild, not
      // just close ones.
      EXPECT_TRUE(inPlace[i] == fresh[i]) << names[i];
    }
    // Entry 7 holds the displaced positions, which exist just when the bin is displaced.
    EXPECT_EQ(fresh[7].empty(), !displaced);
    SetDisplaced(bin, 0);
    MeshDestroy(f.mesh);
  }
}

TEST(PolygonUpdates, TheExportRewritesOnlyTheVisibleMovedPolygon) {
  Host host;
  FixtureMesh f = LoadFixture("grid");
  MeshOT *ot = MeshVBValidate(f.mesh);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  Polygon *p = f.polygons[44], *hidden = f.polygons[0];
  Bin b = BinOf(ot, host, p);
  std::vector<float> before = Contents<float>(b.pos);
  double q[3];
  Vertex *moved = MeshPolVrtByIndex(p, 0), *other = MeshPolVrtByIndex(hidden, 0);
  // The grid lies flat, so both points start at the same z and the q[2] left by the second one is
  // the new height of both.
  for (Vertex *v : {moved, other}) {
    MeshVertexPos(f.mesh, v, q);
    q[2] += 0.5;
    MeshVertexSet(f.mesh, v, q);
    MeshMarkVertex(v, MESH_MARK_DELTA);
  }
  // The moved points' positions are taken again; no polygon carries the delta mark, so the
  // change itself rewrites nothing.
  MeshChangeEvent(f.mesh, (MeshChangeMask)(MESH_CHG_POSITIONS | MESH_CHG_DELTA));
  ot = MeshVBValidate(f.mesh);
  // The buffer must still hold the old positions here; otherwise the changes found below could not
  // be put down to the two polygon updates.
  ASSERT_EQ(Contents<float>(b.pos), before);
  MeshMarkPolygon(hidden, 0x8000);
  // Both calls return 0, so the return value does not tell a rewritten polygon from a hidden one;
  // the buffer contents do.
  EXPECT_EQ(MeshVBPolyUpdate(ot, p), 0);
  EXPECT_EQ(MeshVBPolyUpdate(ot, hidden), 0);
  std::vector<float> after = Contents<float>(b.pos);
  ASSERT_EQ(after.size(), before.size());
  uint32_t first = FirstVertex(ot, p), firstHidden = FirstVertex(ot, hidden);
  size_t changed = 0;
  for (size_t k = 0; k < after.size() / 3; k++) {
    bool same = std::equal(&after[3 * k], &after[3 * k + 3], &before[3 * k]);
    // The polygon has its own four vertices in the buffer. Neighbours that share the moved point
    // hold copies of it, and those have to keep the old height.
    bool inP = k >= first && k < first + 4;
    if (!same) {
      changed++;
      EXPECT_TRUE(inP) << "vertex " << k << " outside the rewritten polygon";
      EXPECT_EQ(after[3 * k + 2], (float)q[2]) << "moved to the new position";
    }
    if (k >= firstHidden && k < firstHidden + 4) {
      EXPECT_TRUE(same) << "a hidden polygon is left alone";
    }
  }
  // The checks in the loop also hold when nothing is written, so at least one changed vertex is
  // required.
  EXPECT_GE(changed, 1u);
  (void)bin;
  MeshDestroy(f.mesh);
}

// A subdivision cage: each polygon's cage vertices are its own points, kept current in place.
TEST(Overlays, CageVerticesAreThePolygonsPointsAndFollowAMove) {
  Host host;
  Mesh *m = MeshCreate();
  const int n = 4;
  std::vector<double> xyz;
  // Point (i, j) is at index j * 4 + i. The term 0.1ij bends the sheet, so the points differ in
  // height too.
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      xyz.insert(xyz.end(), {(double)i, (double)j, 0.1 * i * j});
  std::vector<Vertex *> v = AddPoints(m, xyz);
  std::vector<Polygon *> quads;
  PolyType *subd = PolyTypeCodeLookup(POLYTYPE_SUBD_CODE);
  for (int j = 0; j + 1 < n; j++)
    for (int i = 0; i + 1 < n; i++) {
      // Corners go around the quad: the first one uses points 0, 1, 5 and 4. The 4 by 4 points
      // give nine quads.
      Vertex *q[4] = {v[j * n + i], v[j * n + i + 1], v[(j + 1) * n + i + 1], v[(j + 1) * n + i]};
      quads.push_back(MeshNewPolygon(m, subd, 4, q, 0));
    }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshOT *ot = MeshVBValidate(m);
  MeshBin *bin = TestBinOf(nullptr, quads[0]);
  AVB pos = nullptr, lines = nullptr, gpos = nullptr, glines = nullptr;
  ASSERT_EQ(MeshVBValidateCage(ot, bin, 1, &pos, &lines), 1);
  ASSERT_EQ(MeshVBValidateGuide(ot, bin, 1, &gpos, &glines), 1);
  AVB again = nullptr;
  MeshVBValidateCage(ot, bin, 1, &again, nullptr);
  EXPECT_EQ(again, pos) << "built once";
  BinAVBSet *set = EntryOf(ot, bin)->vb;
  // Reads the buffers through the set on each call, so the same check serves before and after the
  // move.
  auto check = [&](const char *when) {
    SCOPED_TRACE(when);
    std::vector<float> P = Contents<float>(set->cagePositions.buffer);
    std::vector<uint32_t> L = Contents<uint32_t>(set->cageLines.buffer);
    // Every cage line joins two vertices that hold consecutive points of one polygon.
    std::set<Edge> got, want;
    for (size_t i = 0; i + 1 < L.size(); i += 2)
      got.insert(MakeEdge({P[3 * L[i]], P[3 * L[i] + 1], P[3 * L[i] + 2]},
                          {P[3 * L[i + 1]], P[3 * L[i + 1] + 1], P[3 * L[i + 1] + 2]}));
    // The nine quads have 36 sides; the set keeps one of each shared pair, which leaves 24 edges.
    // Lines across a quad or missing sides would both break the equality.
    for (Polygon *q : quads)
      for (uint32_t k = 0; k < 4; k++) {
        double a[3], b[3];
        MeshVertexPos(m, MeshPolVrtByIndex(q, (int32_t)k), a);
        MeshVertexPos(m, MeshPolVrtByIndex(q, (int32_t)((k + 1) % 4)), b);
        want.insert(MakeEdge({(float)a[0], (float)a[1], (float)a[2]},
                             {(float)b[0], (float)b[1], (float)b[2]}));
      }
    EXPECT_EQ(got, want);
  };
  check("built");
  // The handle is remembered so that an update in place can be told from a newly made buffer.
  AVB kept = set->cagePositions.buffer;
  double q[3];
  // Point 5 is at column 1, row 1, an inner point used by four quads. Its height goes from 0.1 to
  // 0.85, and all four quads are marked so that their cage vertices follow.
  MeshVertexPos(m, v[5], q);
  q[2] += 0.75;
  MeshVertexSet(m, v[5], q);
  MeshMarkVertex(v[5], MESH_MARK_DELTA);
  for (Polygon *p : quads)
    for (uint32_t k = 0; k < 4; k++)
      if (MeshPolVrtByIndex(p, (int32_t)k) == v[5])
        MeshMarkPolygon(p, MESH_MARK_DELTA);
  MeshChangeEvent(m, (MeshChangeMask)(MESH_CHG_POSITIONS | MESH_CHG_DELTA));
  ot = MeshVBValidate(m);
  EXPECT_EQ(set->cagePositions.buffer, kept) << "rewritten in place";
  check("moved");
  MeshDestroy(m);
}

}  // namespace
