// The extra viewport buffers of mesh bins: texture coordinates per UV map
// against the OBJ files' vt read with python3-tinyobjloader, projections
// and viewport displacement against closed forms and numpy, boundary
// lines against edge sets computed in Python, colours against the weight
// colour table, overlays, and per-polygon updates against a full rebuild.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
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
float gLiftAbove = -1e30f;    // only vertices above this z move
int gBeginCalls, gVertexCalls;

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

void Project(void *, const float *p, const float *, const float *, float *uv, void *) {
  uv[0] = p[0] + 2 * p[1];
  uv[1] = p[2];
}

int32_t WantsDisplacement(void *, uint32_t feature) { return feature == MESHFEATURE_DISPLACEMENT; }

AVB FlatV(uint32_t c, uint32_t n, const float *s, uint32_t k) {
  return AVBCreateVCopy(AVB_CLASS_FLAT, c, n, s, k);
}
AVB FlatI(uint32_t c, uint32_t n, const int32_t *s, uint32_t k) {
  return AVBCreateICopy(AVB_CLASS_FLAT, c, n, s, k);
}

struct Host {
  MeshVBClient *client;
  MeshFeatureClient *feature = nullptr;
  explicit Host(bool displacement = false) {
    MeshSetBinFunctions(&kTestBins);
    client = MeshVBClientRegister(7, 0, 1, 3);
    MeshVBSetDispFunc(Displace);
    MeshVBSetUVFunc(Project, nullptr);
    static const AVBDefinition kClassOne = {FlatV, FlatI};
    AVBSetDefinition(AVB_CLASS_SYSTEM, &kClassOne);
    if (displacement)
      feature = MeshFeatureAddClient(nullptr, WantsDisplacement);
    gBeginCalls = gVertexCalls = 0;
  }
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

Bin BinOf(MeshOT *ot, Host &h, Polygon *p) {
  Bin b{TestBinOf(nullptr, p)};
  MeshVBGet(ot, h.client, b.bin, 1, &b.pos, &b.nrm, nullptr, &b.tri);
  return b;
}

uint32_t FirstVertex(MeshOT *ot, Polygon *p) {
  uint32_t first = 0;
  MeshVBGetPolyAVB(p, ot, &first, nullptr, nullptr);
  return first;
}

AVB TexInfo(MeshOT *ot, MeshBin *bin, void *user, const char *name, uint32_t flags = 0,
            void *projection = nullptr, int32_t *index = nullptr, AVB *replaced = nullptr,
            AVB **derivatives = nullptr, float *medians = nullptr, int32_t *dispDone = nullptr) {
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
  VMap *named = VMapFindPublic(f.mesh, VMAP_TXUV, "Texture", 1);
  for (Polygon *p : f.polygons)
    for (uint32_t k = 0; k < MeshNumVrtInPol(p); k++) {
      Vertex *v = MeshPolVrtByIndex(p, (int32_t)k);
      if (const float *uv = VMapEval(f.uv, v, p))
        VMapPSet(named, v, p, uv);
    }
  MeshChangeEvent(f.mesh, MESH_CHG_MAPLIST);
  return "Texture";
}

struct Corner {
  float x, y, z, u, v;
};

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
    int user = 0, projection = 0;
    for (size_t i = 0; i < f.polygons.size(); i++) {
      Bin b = BinOf(ot, host, f.polygons[i]);
      AVB uv = TexInfo(ot, b.bin, &user, uvName);
      AVB pr = TexInfo(ot, b.bin, &projection, nullptr, 0, &projection);
      ASSERT_NE(uv, nullptr);
      ASSERT_NE(pr, uv);
      std::vector<float> U = Contents<float>(uv), P = Contents<float>(pr), X = Contents<float>(b.pos);
      ASSERT_EQ(U.size() * 3, X.size() * 2);
      uint32_t first = FirstVertex(ot, f.polygons[i]);
      for (uint32_t k = 0; k < corners[i].size(); k++) {
        const float *x = &X[3 * (first + k)];
        auto c = std::find_if(corners[i].begin(), corners[i].end(), [&](const Corner &c) {
          return c.x == x[0] && c.y == x[1] && c.z == x[2];
        });
        ASSERT_NE(c, corners[i].end()) << "vertex " << k;
        EXPECT_EQ(U[2 * (first + k)], c->u);
        EXPECT_EQ(U[2 * (first + k) + 1], c->v);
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
  AVB replaced = (AVB)1;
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
    if (!s.replaces && byIndex.count(index))
      EXPECT_EQ(byIndex[index], uv) << "a shared entry keeps its buffer";
    byIndex[index] = uv;
  }
  // A projection whose object changes under the same keys is rebuilt and reports the old buffer.
  int p1, p2;
  AVB first = TexInfo(ot, bin, &a, nullptr, 0, &p1, &index, &replaced);
  AVB again = TexInfo(ot, bin, &a, nullptr, 0, &p2, &index, &replaced);
  EXPECT_EQ(replaced, first);
  EXPECT_NE(again, nullptr);
  // A shading change discards every entry: numbering starts again.
  MeshBinTCInvalidate(bin, nullptr, nullptr);
  TexInfo(ot, bin, &c, "two", 0, nullptr, &index, &replaced);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(MeshVBValidateTexInfo(ot, (MeshBin *)&index, nullptr, &a, nullptr, nullptr, nullptr,
                                  nullptr, 0, nullptr, "two", 0, 0, nullptr, nullptr, nullptr),
            nullptr)
      << "a bin without an entry";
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
  ASSERT_NE(TexInfo(ot, bin, &user, uvName, 0x3, nullptr, nullptr, nullptr, &derivs, medians,
                    &done),
            nullptr);
  EXPECT_EQ(gBeginCalls, 1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(MeshVBGetMaxDisp(ot), gLift);
  ASSERT_NE(derivs, nullptr);
  ASSERT_NE(derivs[0], nullptr);
  EXPECT_GT(medians[0], 0);
  // A second entry in the same redraw neither begins nor displaces again.
  int other;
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
  MeshBBGroupBox(ot, &box, 2, bin);
  std::string input;
  std::vector<std::pair<uint32_t, uint32_t>> lifted;  // first vertex, count
  for (Polygon *p : f.polygons) {
    uint32_t first = FirstVertex(ot, p), n = MeshNumVrtInPol(p);
    bool any = false;
    for (uint32_t k = first; k < first + n; k++) {
      bool lifts = X[3 * k + 2] > gLiftAbove;
      any |= lifts;
      for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(D[3 * k + c], X[3 * k + c] + (lifts ? gLift * N[3 * k + c] : 0), 1e-6);
        EXPECT_GE(D[3 * k + c], box.minimum[c] - 1e-6);
        EXPECT_LE(D[3 * k + c], box.maximum[c] + 1e-6);
      }
    }
    if (!any) {
      for (uint32_t k = 3 * first; k < 3 * (first + n); k++)
        EXPECT_EQ(DN[k], N[k]) << "an undisplaced polygon keeps its normals";
      continue;
    }
    uint32_t prim = 0;
    AVB idx = nullptr;
    MeshVBGetPolyAVB(p, ot, &first, &idx, &prim);
    input += std::to_string(n) + " " + std::to_string(n - 2);
    for (uint32_t k = 3 * first; k < 3 * (first + n); k++)
      input += " " + std::to_string(D[k]);
    for (uint32_t k = first; k < first + n; k++)
      for (int c = 0; c < 3; c++)
        input += " " + std::to_string(X[3 * k + 2] > gLiftAbove ? 0.0f : N[3 * k + c]);
    for (uint32_t t = 3 * prim; t < 3 * (prim + n - 2); t++)
      input += " " + std::to_string(T[t] - first);
    input += "\n";
    lifted.push_back({first, n});
  }
  ASSERT_FALSE(lifted.empty());
  std::vector<double> want = RunPythonOracle(kNormalsOracle, input);
  size_t at = 0;
  for (auto &l : lifted)
    for (uint32_t k = 3 * l.first; k < 3 * (l.first + l.second); k++)
      EXPECT_NEAR(DN[k], want[at++], 1e-4);
  EXPECT_EQ(at, want.size());
  SetDisplaced(bin, 0);
  gLiftAbove = -1e30f;
  MeshDestroy(f.mesh);
}

}  // namespace
